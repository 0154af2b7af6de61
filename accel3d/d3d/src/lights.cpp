// Fixed-function lights: every light the application defined, found by its index through the light
// table, and the eight active slots with their mask.
#include <cstring>

#include "core/hash_cache.h"
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {

constexpr ULONG kDirtyALights = 0x8;
constexpr ULONG kTableLog2 = 9;

D3dLightState& Lights(D3dContext* ctx) { return ctx->Lights; }

// An index above LIGHT_MAX_INDEX and a table that does not exist both give null, so callers see
// them as a light that was not defined.
LightRecord* pLightFind(D3dContext* ctx, ULONG index) {
  if (!Lights(ctx).pTable || index > LIGHT_MAX_INDEX) return nullptr;
  return static_cast<LightRecord*>(pHashCacheFind(&index, Lights(ctx).pTable, ctx->pDevice));
}

// Runs for an entry the table drops, with the context handed over at creation as `user`. The
// record leaves the pool's list before it is freed, so that a walk with pLightListNext cannot
// reach it afterwards.
void vLightTableEvict(PVOID, PVOID user, PVOID value) {
  auto* ctx = static_cast<D3dContext*>(user);
  vPoolListUnlink(&Lights(ctx).Pool, value);
  pPoolFree(&Lights(ctx).Pool, value);
}

// On entry the slot must be assigned and its mask bit clear, or the light would be counted twice.
// LIGHT_POSITIONAL records that ulPositional includes this light; disabling goes by that flag, not
// by the type. Slot 3 sets mask bit 0x8.
void vLightMarkEnabled(D3dContext* ctx, LightRecord* light) {
  D3dLightState& l = Lights(ctx);
  if (light->ulType != LIGHT_TYPE_DIRECTIONAL) {
    light->ulState |= LIGHT_POSITIONAL;
    l.ulPositional++;
  }
  l.ulEnabled++;
  light->ulState |= LIGHT_CHANGED | LIGHT_ENABLED;
  l.ulSlotMask |= 1u << light->ulSlot;
  ctx->ulDirtyA |= kDirtyALights;
}

// A disabled light keeps its slot number, so only the mask bit tells whether it is on. The range
// test keeps LIGHT_NO_SLOT out of the shift.
bool bLightIsActive(const D3dLightState& l, const LightRecord* light) {
  return light->ulSlot < LIGHT_SLOTS && (l.ulSlotMask >> light->ulSlot & 1);
}

}  // namespace

HRESULT dLightTableCreate(D3dContext* ctx) {
  D3dLightState& l = Lights(ctx);
  vPoolInit(FALSE, sizeof(LightRecord), &l.Pool, 0);
  for (ULONG& slot : l.aulSlot) slot = LIGHT_SLOT_EMPTY;
  HashCacheCreate create{0, HASH_KIND_SIMPLE_MASK, 1, 0, 0, kTableLog2, vLightTableEvict, ctx};
  l.pTable = pHashCacheCreate(&create, ctx->pDevice);
  return l.pTable ? S_OK : E_OUTOFMEMORY;
}

void vLightTableDestroy(D3dContext* ctx) {
  D3dLightState& l = Lights(ctx);
  // The table goes before the pool because its callback unlinks and frees records there.
  if (l.pTable) vHashCacheDestroy(l.pTable, ctx->pDevice);
  l.pTable = nullptr;
  vPoolDestroy(&l.Pool);
}

// Creating an index that exists returns S_OK and leaves its data alone. A new light starts as a
// white directional one without a slot.
HRESULT dLightCreate(D3dContext* ctx, ULONG index) {
  if (index > LIGHT_MAX_INDEX) return E_INVALIDARG;
  if (pLightFind(ctx, index)) return S_OK;
  D3dLightState& l = Lights(ctx);
  if (!l.pTable) return E_OUTOFMEMORY;
  auto* light = static_cast<LightRecord*>(pPoolAlloc(&l.Pool));
  if (!light) return E_OUTOFMEMORY;
  light->ulIndex = index;
  light->ulState = LIGHT_EXISTS;
  light->ulSlot = LIGHT_NO_SLOT;
  light->ulType = LIGHT_TYPE_DIRECTIONAL;
  light->afDiffuse[0] = light->afDiffuse[1] = light->afDiffuse[2] = 1.0f;
  light->afDirection[2] = 1.0f;
  const HRESULT hr = dHashCacheInsert(ctx->pDevice, l.pTable, light, &index);
  if (hr != S_OK) {
    // The record is not in the pool's list yet, so it is freed without an unlink.
    pPoolFree(&l.Pool, light);
    return hr;
  }
  vPoolListInsert(&l.Pool, nullptr, light);
  return S_OK;
}

HRESULT dLightEnable(D3dContext* ctx, ULONG index) {
  LightRecord* light = pLightFind(ctx, index);
  if (!light) {
    const HRESULT hr = dLightCreate(ctx, index);
    light = pLightFind(ctx, index);
    if (!light) return hr;
  }
  D3dLightState& l = Lights(ctx);
  if (light->ulSlot >= LIGHT_SLOTS) {
    if (l.ulSlotMask == 0xFF) return S_OK;  // eight lights are on: the ninth stays off
    // The lowest clear bit wins: mask 0x0B (slots 0, 1 and 3) gives slot 2. The loop ends because
    // a full mask has already returned.
    ULONG i = 0;
    while (l.ulSlotMask >> i & 1) ++i;
    // A disabled light may still name the slot; it is judged by its record, since the empty marker
    // is itself a valid light index.
    if (LightRecord* previous = pLightFind(ctx, l.aulSlot[i]); previous && previous->ulSlot == i) {
      previous->ulSlot = LIGHT_NO_SLOT;
    }
    l.aulSlot[i] = index;
    light->ulSlot = i;
    vLightMarkEnabled(ctx, light);
  } else if (!(l.ulSlotMask >> light->ulSlot & 1)) {
    // The light was disabled but no other light took its slot, so aulSlot still names it and only
    // the mask and counts need restoring.
    vLightMarkEnabled(ctx, light);
  }
  return S_OK;
}

// ulSlot and aulSlot stay as they are, which lets a later enable return to the same slot.
// Disabling a light that is off changes nothing.
HRESULT dLightDisable(D3dContext* ctx, ULONG index) {
  LightRecord* light = pLightFind(ctx, index);
  if (!light) return D3DERR_NOTFOUND;
  D3dLightState& l = Lights(ctx);
  if (!bLightIsActive(l, light)) return S_OK;
  if (light->ulState & LIGHT_POSITIONAL) {
    light->ulState &= ~LIGHT_POSITIONAL;
    l.ulPositional--;
  }
  l.ulEnabled--;
  light->ulState = (light->ulState & ~LIGHT_ENABLED) | LIGHT_CHANGED;
  l.ulSlotMask &= ~(1u << light->ulSlot);
  ctx->ulDirtyA |= kDirtyALights;
  return S_OK;
}

HRESULT dLightSetData(D3dContext* ctx, ULONG index, const BYTE* data) {
  LightRecord* light = pLightFind(ctx, index);
  if (!light) return E_INVALIDARG;
  D3dLightState& l = Lights(ctx);
  ULONG type;
  std::memcpy(&type, data, 4);
  // The positional count covers active lights only, so it is corrected here for a type change; an
  // inactive light is counted when it is enabled.
  if (bLightIsActive(l, light)) {
    const bool was = light->ulState & LIGHT_POSITIONAL, now = type != LIGHT_TYPE_DIRECTIONAL;
    if (now && !was) {
      light->ulState |= LIGHT_POSITIONAL;
      l.ulPositional++;
    } else if (!now && was) {
      light->ulState &= ~LIGHT_POSITIONAL;
      l.ulPositional--;
    }
  }
  std::memcpy(&light->ulType, data, LIGHT_DATA_WORDS * 4);
  light->ulState |= LIGHT_CHANGED | LIGHT_SPOT_DIRTY;
  ctx->ulDirtyA |= kDirtyALights;
  return S_OK;
}

const LightRecord* pLightForSlot(D3dContext* ctx, ULONG slot) {
  const D3dLightState& l = Lights(ctx);
  if (slot >= LIGHT_SLOTS || !(l.ulSlotMask >> slot & 1)) return nullptr;
  const LightRecord* light = pLightFind(ctx, l.aulSlot[slot]);
  return light && light->ulSlot == slot && (light->ulState & LIGHT_ENABLED) ? light : nullptr;
}

const LightRecord* pLightByIndex(D3dContext* ctx, ULONG index) { return pLightFind(ctx, index); }

// Null starts at the head and a null result ends the walk. Disabled lights are in the list too.
const LightRecord* pLightListNext(D3dContext* ctx, const LightRecord* light) {
  const ObjPool& pool = Lights(ctx).Pool;
  if (!light) return static_cast<const LightRecord*>(pool.pHead);
  return static_cast<const LightRecord*>(pPoolTrailer(&pool, const_cast<LightRecord*>(light))->pNext);
}
