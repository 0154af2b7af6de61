// Family-8 texture resources: the descriptor slot 35 builds once per texture, its per-sampler copy
// written at validation, the sampler emitters and the whole-resource write of a fresh buffer.
#include <bit>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/draw.h"
#include "hwl8/samplers.h"
#include "hwl8/writers.h"
#include "surface_internal.h"
#include "validate_parts.h"

using namespace hwl8;

namespace {

constexpr ULONG kDepthSurface = 0x20000;        // fourth flag word (DirectDraw caps)
constexpr ULONG kCompanionHolder = 0x40;        // first flag word's low byte
constexpr ULONG kCompareSelects = 0x06880000;   // destination selects x, y, z, w
constexpr ULONG kNullSelects = 0x0B240000;      // the sampler reads (0, 0, 0, 1)
constexpr ULONG kFirstVertexBlock = 17;         // the front end's sampler block of vertex sampler 0

// The mask cuts value to the field's width and leaves the other bits of the word alone, so an
// oversized value can't spill into a neighbour. Shift 6 with 12 bits gives the mask 0x3FFC0. Width
// 32 has its own case because shifting a 32-bit one by 32 is undefined.
void vField(ULONG* word, ULONG shift, ULONG bits, ULONG value) {
  const ULONG mask = (bits == 32 ? ~0u : ((1u << bits) - 1)) << shift;
  *word = (*word & ~mask) | ((value << shift) & mask);
}
ULONG ulBits(ULONG word, ULONG shift, ULONG bits) { return (word >> shift) & ((1u << bits) - 1); }
ULONG ulHandle(const AllocRecord& a) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a.hMem)); }
// The address is kept in units of 256 bytes and shares its word with the low 24 tile bits:
// 0x12345600 becomes 0x123456. The two are merged with OR, so the tile bits must fall where the
// shifted address is zero.
ULONG ulAddressWord(const SurfRecord* s) { return static_cast<ULONG>(s->ullSurfGpuAddr >> 8) | (s->ulTileWord & 0xFFFFFF); }

// The record keeps the surface pointer in one 32-bit word. A zero word gives a null pointer, which
// callers must test.
SurfRecord* pTexture(const ULONG* record) {
  return reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(record[SS_TEXTURE]));
}
// Both sampler kinds live in one context array, with the vertex samplers from entry 17 on: vertex
// sampler 2 is entry 19, pixel sampler 2 is entry 2.
const ULONG* pSamplerRecord(const D3dContext* c, ULONG kind, ULONG i) {
  return c->aulSampler[kind == HWL8_SAMPLER_VERTEX_KIND ? kFirstVertexBlock + i : i];
}

// Texture optimisation: "SorrelAI" 2 on chip codes 90 and 91 and on the early chip-100 revisions,
// any non-zero value on the others.
bool bTextureOptimisation(const DeviceRecord* d) {
  const ULONG ai = ulSettingOf(d, SET_SorrelAI);
  const ULONG chip = ulChipCode(d);
  const bool strict = chip == 90 || chip == 91 || (chip == 100 && ulChipRevision(d) < 20);
  return strict ? ai == 2 : ai != 0;
}

Hwl8SamplerState StateOf(const ULONG* r) {
  Hwl8SamplerState s{};
  s.aulAddress[0] = r[SS_ADDRESS_U];
  s.aulAddress[1] = r[SS_ADDRESS_V];
  s.aulAddress[2] = r[SS_ADDRESS_W];
  s.ulMagFilter = r[SS_MAG_FILTER];
  s.ulMinFilter = r[SS_MIN_FILTER];
  s.ulMipFilter = r[SS_MIP_FILTER];
  // The word already holds float bits, so it is reinterpreted, not converted: 0x3F800000 reads as
  // 1.0.
  s.fLodBias = std::bit_cast<FLOAT>(r[SS_LOD_BIAS]);
  s.ulMaxMipLevel = r[SS_MAX_MIP_LEVEL];
  s.ulMaxAnisotropy = r[SS_MAX_ANISOTROPY];
  s.ulBorderColor = r[SS_BORDER_COLOR];
  // Reduced to 0 or 1 because the emitter stores it in a one-bit field, where a raw 2 would be cut
  // to 0.
  s.bSrgb = r[SS_STATE29] ? 1 : 0;
  return s;
}

// False for a null surface or one without a texture record, so an unbound sampler can be passed
// straight in.
bool bCube(const SurfRecord* s) {
  const TexRecord* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
  return t && (t->ulFlags & TEX_FLAG_CUBE);
}

void vSetBit(ULONG* mask, ULONG i, bool on) { *mask = on ? *mask | (1u << i) : *mask & ~(1u << i); }

}  // namespace

// ---- slot 35 ----

HRESULT APIENTRY dHwl8BuildTextureDesc(DeviceRecord* device, SurfRecord* s) {
  // A surface without a texture record has nowhere to keep a descriptor; that counts as success,
  // not as an error.
  if (!device || !s || !s->pTexRecord) return S_OK;
  TexRecord* t = static_cast<TexRecord*>(s->pTexRecord);
  ULONG* d = pHwl8TexResource(t);
  const Hwl8SurfWords* w = pHwl8Words(s);
  const bool variant = bVariant(device);
  const bool depth = (s->ulCaps & kDepthSurface) != 0;
  const bool block = ulBlockFormatBytes(ulFourccOf(s)) != 0;
  // The cube flag is tested first and wins if the volume flag is set too.
  const ULONG dimension = (t->ulFlags & TEX_FLAG_CUBE) ? 3 : (t->ulFlags & TEX_FLAG_VOLUME) ? 2 : 1;
  // Block formats divide the library pitch by 2 instead of 8. The field holds the result less one,
  // so a pitch of 256 is stored as 127 for a block format and 31 for the others.
  const ULONG pitch = block ? w->ulLibPitch / 2 : w->ulLibPitch / 8;
  vField(&d[0], 0, 3, dimension);
  vField(&d[0], 3, 1, 0);
  vField(&d[0], 4, 1, variant && (depth || bHwl8NonDisplayOrder(s, device, FALSE)) ? 1 : 0);
  vField(&d[0], 5, 1, !variant && depth ? 1 : 0);
  vField(&d[0], 6, 12, pitch - 1);
  // Sizes are stored less one: a width of 1024 goes in as 1023, and 14 bits reach up to 16384.
  vField(&d[0], 18, 14, s->ulWidth - 1);
  vField(&d[1], 0, 14, s->ulHeight - 1);
  // A slice count of zero is taken as one; otherwise the subtraction would wrap and fill the field
  // with ones.
  vField(&d[1], 14, 13, (s->ulSlices ? s->ulSlices : 1) - 1);
  // An address mode of 19 or more falls back to row 0, which keeps the lookup inside the rows this
  // code expects.
  vField(&d[1], 28, 4, Hwl8ArrayModeTable[w->ulAddrMode < 19 ? w->ulAddrMode : 0][0]);
  d[2] = ulAddressWord(s);
  // The second level is looked up only when the texture has at least two levels; with one level
  // the word for it is 0.
  const SurfRecord* next = t->ulLevelCount >= 2 ? t->apLevel[1] : nullptr;
  d[3] = next ? static_cast<ULONG>(next->ullSurfGpuAddr >> 8) : 0;
  d[4] = w->ulTexComponent;
  vField(&d[5], 0, 4, t->ulLevelCount ? t->ulLevelCount - 1 : 0);
  vField(&d[5], 4, 13, 0);
  // A cube's last slice is 5, for faces 0 to 5; other textures get 0.
  vField(&d[5], 17, 13, dimension == 3 ? 5 : 0);
  vField(&d[6], 0, 3, 4);
  // This three-bit value is the unscaled one. The per-sampler copy multiplies it by the target
  // size scale when it is emitted.
  vField(&d[6], 3, 3, bTextureOptimisation(device) ? 7 : 0);
  vField(&d[6], 6, 1, 0);
  vField(&d[6], 8, 12, 0);
  vField(&d[6], 29, 3, ulBits(s->ulTileParams, 12, 3));
  const ULONG tiling = s->ulTileParams;
  vField(&d[7], 0, 6, w->ulTexFormat);
  vField(&d[7], 6, 2, ulBits(tiling, 9, 2));
  vField(&d[7], 8, 2, ulBits(tiling, 3, 2));
  vField(&d[7], 10, 2, ulBits(tiling, 6, 2));
  vField(&d[7], 15, 1, depth ? 1 : 0);
  vField(&d[7], 16, 2, ulBits(tiling, 0, 2));
  vField(&d[7], 30, 2, 2);
  return S_OK;
}

// ---- per-sampler resources ----

// The writer makes room for its ten dwords and two relocations: a buffer whose relocation list is
// that close to full is submitted first.
void vHwl8EmitResourceWithRelocs(ULONG base, CmdBuf* cb, ULONG hAlloc, const ULONG* descriptor, ULONG index) {
  vHwl8EmitResource(base, cb, hAlloc, descriptor, index);
}

void vHwl8EmitTextureResource(HwlContextState* st, D3dContext* c, const ULONG* record, ULONG* d, ULONG* w,
                              ULONG i, ULONG base) {
  const bool pixel = base == HWL8_PIXEL_RESOURCE_BASE;
  SurfRecord* s = pTexture(record);
  const TexRecord* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
  ULONG hAlloc = 0;
  if (t) {
    const ULONG* built = pHwl8TexResource(t);
    // The sampler works on its own copy, because one texture may sit in several samplers and the
    // compare and scale changes below must not reach the shared descriptor.
    for (ULONG k = 0; k < HWL8_RESOURCE_WORDS; ++k) d[k] = built[k];
    // The base address word is taken again from the surface record, replacing the one stored when
    // the descriptor was built.
    d[2] = ulAddressWord(s);
    const FLOAT scale = st->fTargetSizeScale;
    // The product is truncated: 7 at a scale of 0.5 gives 3. Since the copy starts from the built
    // value each time, repeated validation doesn't scale it twice.
    vField(&d[6], 3, 3, static_cast<ULONG>(static_cast<FLOAT>(ulBits(d[6], 3, 3)) * scale));
    const bool compare = record[SS_FETCH4] && bHwl8IsCompareFormat(s->ulFormatCode);
    // The AND keeps only bits that are also set in the new selects and the OR adds the rest, so
    // bits 16 to 27 end up as 0x688 whatever they held.
    if (compare) d[4] = (d[4] & 0xF688FFFF) | kCompareSelects;
    if (pixel) {
      const ULONG before = st->ulCompareMask;
      vSetBit(&st->ulCompareMask, i, compare);
      if (st->ulCompareMask != before) st->ulValidation |= 1;
    }
    // Bit 29 of the sampler's third word is set for a cube unless all three address modes are 1.
    // It lands in the words the caller sends later, so this must run before the sampler packet.
    vField(&w[2], 29, 1, (t->ulFlags & TEX_FLAG_CUBE) && !(record[SS_ADDRESS_U] == 1 && record[SS_ADDRESS_V] == 1 &&
                                                          record[SS_ADDRESS_W] == 1));
    if (pixel) {
      vSetBit(&st->ulColorKeyMask, i, (t->ulFlags & TEX_FLAG_COLOR_KEY) != 0);
      vSetBit(&st->ulSurfFlagMask, i, (s->ulSurfFlags & kCompanionHolder) != 0);
    }
    hAlloc = ulHandle(s->Alloc);
  } else {
    // With no texture the descriptor is zero apart from its selects, and it is emitted with handle
    // 0.
    for (ULONG k = 0; k < HWL8_RESOURCE_WORDS; ++k) d[k] = 0;
    d[4] = (d[4] & 0xFB24FFFF) | kNullSelects;
    if (pixel) {
      vSetBit(&st->ulColorKeyMask, i, false);
      vSetBit(&st->ulSurfFlagMask, i, false);
    }
  }
  // Bits 0 to 2 ask the pixel side to look again at its program variant, fixed-function program
  // and colour key. Vertex samplers raise none of them.
  if (pixel) st->ulValidation |= 7;
  vHwl8EmitResourceWithRelocs(base, c->pCmdBuf, hAlloc, d, i);
}

// ---- the sampler emitters ----

void vHwl8EmitSamplers(D3dContext* c, HwlContextState* st, ULONG kind) {
  const bool vertex = kind == HWL8_SAMPLER_VERTEX_KIND;
  // A reference, so clearing a bit here clears it in the context, and the loop ends as soon as no
  // sampler is left.
  ULONG& dirty = vertex ? c->ulVertexSamplerDirtyMask : c->ulSamplerDirtyMask;
  ULONG* flagsOf = vertex ? c->aulVertexSamplerDirty : c->aulSamplerDirty;
  const ULONG count = vertex ? HWL8_VERTEX_SAMPLERS : HWL8_PIXEL_SAMPLERS;
  // The state keeps pixel samplers first and vertex samplers behind them in the same arrays.
  const ULONG first = vertex ? HWL8_PIXEL_SAMPLERS : 0;
  const ULONG base = vertex ? HWL8_VERTEX_RESOURCE_BASE : HWL8_PIXEL_RESOURCE_BASE;
  const bool ase = c->Settings.ulAse != 0;
  for (ULONG i = 0; i < count && dirty; ++i) {
    if (!(dirty & (1u << i))) continue;
    const ULONG f = flagsOf[i];
    const ULONG* r = pSamplerRecord(c, kind, i);
    ULONG* w = st->aulSampler[first + i];
    const Hwl8SamplerState ss = StateOf(r);
    if (f & 0x1) vHwl8EmitTextureResource(st, c, r, st->aulResource[first + i], w, i, base);
    if (f & 0x4) {
      const bool border = bHwl8SetAddressModes(w, ss, kind, bCube(pTexture(r)));
      vSetBit(&st->aulBorderMask[vertex ? 1 : 0], i, border);
    }
    if (f & 0x8) {
      const FLOAT bias = eHwl8LodBias(ss.fLodBias, ase, c->ulSampleCount, (c->ulFlags & CTX_FLAG_SUPER_SAMPLE) != 0,
                                      c->Settings.ulAfterAse);
      vHwl8SetFiltersAndLod(w, ss, bias, c->ulAppId);
    }
    // Flag 0x20 also changes the sRGB bit, and the border colour is worked out from the state that
    // carries it, so either flag recomputes it.
    if (f & 0x30) {
      FLOAT rgba[4];
      const ULONG type = vertex ? 1 : 0;
      // Only the result 3 needs the colour in registers; the other results drop the pending mark.
      if (ulHwl8SetBorderColor(w, ss, rgba) == 3) {
        ULONG* colour = st->aulBorderColor[type][i];
        for (ULONG k = 0; k < 4; ++k) colour[k] = std::bit_cast<ULONG>(rgba[k]);
        st->aulBorderPending[type] |= 1u << i;
        vHwl8EmitBorderColor(c->pCmdBuf, type, colour, i);
      } else {
        st->aulBorderPending[type] &= ~(1u << i);
      }
    }
    if (f & 0x20) vField(&w[2], 21, 1, ss.bSrgb);
    if ((f & 0x2) && !vertex) st->ulValidation |= 7;
    // Sent after every step that edits the words, three registers per sampler. Vertex samplers
    // start at 54, so vertex sampler 1 goes to 57.
    if (f) bHwlEmitRegs(c->pCmdBuf, PKT3_SET_SAMPLER, (vertex ? 54 : 0) + 3 * i, w, HWL8_SAMPLER_WORDS, TRUE);
    flagsOf[i] = 0;
    dirty &= ~(1u << i);
  }
  // Clears bits above the sampler count, which the loop never visits and which would otherwise
  // keep the mask non-zero.
  dirty = 0;
}

void vHwl8EmitPixelSamplers(D3dContext* context, HwlContextState* state) { vHwl8EmitSamplers(context, state, 0); }
void vHwl8EmitVertexSamplers(D3dContext* context, HwlContextState* state) {
  vHwl8EmitSamplers(context, state, HWL8_SAMPLER_VERTEX_KIND);
}
void vHwl8EmitTextureStages(D3dContext* context, HwlContextState* state) {
  lHwl8NoteStageChanges(context, &state->ulValidation);
}

// ---- a fresh buffer's resources ----

void vHwl8EmitAllResources(D3dContext* c, HwlContextState* st) {
  // When resources are shadowed, unbound samplers are skipped; otherwise their stored descriptors
  // go out with handle 0.
  const bool shadowed = (st->Shadow.ulKindMask & HWL8_SHADOW_RESOURCE) != 0;
  CmdBuf* cb = c->pCmdBuf;
  for (ULONG i = 0; i < HWL8_PIXEL_SAMPLERS; ++i) {
    const SurfRecord* s = pTexture(c->aulSampler[i]);
    if (!s && shadowed) continue;
    // The words come from the state as validation left them; nothing is rebuilt here, only written
    // with the surface's current handle.
    vHwl8EmitResource(HWL8_PIXEL_RESOURCE_BASE, cb, s ? ulHandle(s->Alloc) : 0, st->aulResource[i], i);
  }
  // Counts the used streams still to find, so the scan can stop early. A used slot without a
  // buffer is counted as well, but writes nothing.
  ULONG n = c->ulStreamsUsed;
  for (ULONG i = 0; i < HWL8_STREAM_SLOTS && n > 0; ++i) {
    const D3dStreamRecord& r = c->aStreams[i];
    if (!(r.ulFlags & STREAM_FLAG_USED)) continue;
    --n;
    if (!r.pBuffer) continue;
    vHwl8EmitFetchResource(cb, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r.pBuffer->Alloc.hKmm)),
                           st->aulStreamFetch[i], i);
  }
  for (ULONG i = 0; i < HWL8_VERTEX_SAMPLERS; ++i) {
    const SurfRecord* s = pTexture(c->aulSampler[kFirstVertexBlock + i]);
    if (!s && shadowed) continue;
    vHwl8EmitResource(HWL8_VERTEX_RESOURCE_BASE, cb, s ? ulHandle(s->Alloc) : 0,
                      st->aulResource[HWL8_PIXEL_SAMPLERS + i], i);
  }
}
