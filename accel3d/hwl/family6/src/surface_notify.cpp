// Family-6 render-target marks and the coherency writes they decide (slot 26), query events and the
// metadata expand through the blit library. A surface bound as a target keeps the address it was
// bound at; a later reader flushes the caches over that range and waits for the flush.
#include "hwl6/mgpu.h"
#include "hwl6/surface_notify.h"

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "hwl/marks.h"
#include "hwl6/blits.h"
#include "hwl6/writers.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"

using namespace hwl6;

namespace {
// Cap on the chain walks here and in the shared mark reset, so a chain whose links lead back to an
// earlier member still ends.
constexpr ULONG kChainWalkLimit = 84;
constexpr ULONG kFlags3GpuWritten = 0x1;
constexpr ULONG kFlags3MsSurface = 0x10;
constexpr ULONG kFlags2Split = 0x2;  // second flags word: split-frame blits treat it apart
constexpr ULONG kCaps4DepthAsColour = 0x100;
constexpr ULONG kActColor = 1, kActTexture = 2, kActDepth = 4, kActWaitIdle = 32;
constexpr ULONG kSyncInterval = 10;  // the family's default poll interval
constexpr ULONG kRegCohControl = 0x217C, kRegCohSize = 0x217D, kRegCohBase = 0x217E, kRegCohStatus = 0x217F;

// [mode][mark state]
constexpr ULONG kMarkAction[4][2] = {{0, 7}, {0, 0}, {0, 3}, {kActWaitIdle, 1}};

// A surface without an owner is its own head, so callers never get null for a valid surface.
SurfRecord* pHead(SurfRecord* s) { return s->pMemOwner ? s->pMemOwner : s; }
// The tile word is merged in from bit 8 up, so after the sync callers shift right by 8 it sits in
// the lowest bits of the base: address 0x10000 with tile word 3 gives 0x10300, then base 0x103.
ULONG ulAddressWord(const SurfRecord* s) { return static_cast<ULONG>(s->ullSurfGpuAddr) | s->ulTileWord << 8; }
ULONG ulAddressHigh(const SurfRecord* s) { return static_cast<ULONG>(s->ullSurfGpuAddr >> 32); }
ULONG ulHandle(const SurfRecord* s) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem)); }
// Rounds up to 256-byte units, so 257 bytes give 2 and 0 gives 0. The sum is 64-bit because adding
// 255 to a size near 4 GB would wrap.
ULONG ulUnits(ULONG bytes) { return static_cast<ULONG>((ULONGLONG{bytes} + 255) >> 8); }

// Fills exactly three dwords, which is why callers step by 3. The register is passed as an
// absolute index and stored relative to CONFIG_REG_BASE.
void vConfigReg(ULONG* at, ULONG reg, ULONG value) {
  at[0] = Type3Header(PKT3_SET_CONFIG_REG, 2);
  at[1] = reg - CONFIG_REG_BASE;
  at[2] = value;
}

void vSync(DeviceRecord* device, ULONG base, ULONG size, ULONG hAlloc, ULONG coherency) {
  vHwl6EmitSurfaceSync(device->CmdBufs.pCmdBufCur, base, size, hAlloc, coherency, kSyncInterval);
}

// Views the words from ulMarkState onward as the shared mark layout, so the common reset code can
// work on them. Both structs must keep matching offsets from that field.
HwlMarkWords* pMarks(SurfRecord* s) { return reinterpret_cast<HwlMarkWords*>(&pHwl6Words(s)->ulMarkState); }
static_assert(offsetof(Hwl6SurfWords, pPendingMember) - offsetof(Hwl6SurfWords, ulMarkState) ==
                  offsetof(HwlMarkWords, pPendingMember) &&
              offsetof(Hwl6SurfWords, ulRecordedHigh) - offsetof(Hwl6SurfWords, ulMarkState) ==
                  offsetof(HwlMarkWords, ulRecordedHigh));

void vBind(SurfRecord* s, DeviceRecord* device) {
  if (!s) return;
  // Runs before the new address is recorded, because the mark action works from the old mark and
  // the old recorded address.
  vHwl6SurfaceMarkAction(1, device, s);
  vHwl6RecordTargetUse(s, device, ulAddressWord(s), ulAddressHigh(s));
  pHwl6Words(s)->ulMarkState = 1;
}
}  // namespace

// ---- writers ----

ULONG* pHwl6EmitSurfaceSync(CmdBuf* cb, ULONG base, ULONG size, ULONG hAlloc, ULONG coherency, ULONG interval) {
  if (!cb) return nullptr;
  DeviceRecord* device = cb->pDev;
  const ULONG db = device ? ulTail(device, &Hwl6Settings::ulDbWorkArounds) : 0;
  if ((db & 0x300) == 0x300 && (coherency & 0x4000000)) {
    vHwl6EmitEvent22Wait(device ? device->CmdBufs.pCmdBufCur : cb, TRUE);
    // The event and idle wait stand in for both of these action bits; the remaining bits still go
    // out below. For example, 0x60043C0 becomes 0x43C0.
    coherency &= ~0x6000000u;
  }
  ULONG split = 0;
  if (device && (ulTail(device, &Hwl6Settings::ulBrillDbWorkArounds) & 0x8)) {
    // Moves the depth bits into a second packet of their own: 0x60043C0 splits into 0x20003C0
    // first and 0x4004000 second. Without this setting, split stays 0 and the second part is
    // skipped.
    split = coherency & 0x4004000;
    coherency &= ~0x4004000u;
  }
  const ULONG high = ulHwlHighPartRelocs(cb);
  const bool relocs = cb->ulRelocMode != 0;
  const struct {
    ULONG word, size;
  } parts[2] = {{coherency, size}, {split, size - 1}};
  for (const auto& p : parts) {
    // A zero word writes no coherency packet, but the status wait below is still emitted.
    if (!p.word) continue;
    bCmdBufWritePacketWith(cb, 9, relocs ? 1 : 0, TRUE, [&](ULONG* at) {
      vConfigReg(at, kRegCohControl, p.word);
      vConfigReg(at + 3, kRegCohSize, p.size);
      // Dword 8 is the value of the third register write, the base, so the relocation must move
      // with it if the packet layout changes.
      if (relocs) vHwlAddReloc(cb, at, 8, hAlloc, base, RELOC_SURFACE_SYNC, 2, high);
      vConfigReg(at + 6, kRegCohBase, base);
    });
  }
  ULONG* wait = nullptr;
  // The engine waits until the coherency status register's busy bit clears.
  bCmdBufWritePacketWith(cb, 7, 0, FALSE, [&](ULONG* at) {
    wait = at;
    at[0] = Type3Header(PKT3_WAIT_REG_MEM, 6);
    at[1] = 3;
    at[2] = kRegCohStatus;
    at[3] = 0;
    at[4] = 0;
    at[5] = 0x80000000;
    at[6] = interval;
  });
  return wait;
}

void vHwl6EmitSurfaceSync(CmdBuf* cb, ULONG base, ULONG size, ULONG hAlloc, ULONG coherency, ULONG interval) {
  pHwl6EmitSurfaceSync(cb, base, size, hAlloc, coherency, interval);
}

void vHwl6EmitEvent(ULONG type, CmdBuf* cb, ULONG addressHigh, ULONG addressLow, ULONG hAlloc, ULONG predicated,
                    ULONG gpuSelect, ULONG reemit) {
  if (!cb) return;
  // Type 21 writes to a memory address and needs relocations; the other accepted types are a bare
  // two-dword event, and an unlisted type emits nothing.
  if (type == 21) {
    const ULONG n = predicated ? 6 : 4;
    const ULONG high = ulHwlHighPartRelocs(cb);
    bCmdBufWritePacketWith(cb, n, 2, TRUE, [&](ULONG* at) {
      if (predicated) {
        at[0] = Type3Header(PKT3_PRED_EXEC, 1);
        // The low part counts the four dwords of the event packet that follows, and the GPU
        // selection starts at bit 24: a selection of 2 gives 0x02000004.
        at[1] = (gpuSelect << 24) + 4;
        // Steps past the prefix so the relocation indexes 2 and 3 below refer to the event packet
        // in both layouts.
        at += 2;
      }
      vHwlAddReloc(cb, at, 2, hAlloc, addressLow, RELOC_EVENT, 0, high);
      if (high) pCmdBufAddReloc(0, 0, cb, at, hAlloc, addressHigh, RELOC_EVENT_HIGH, 3);
      at[0] = Type3Header(PKT3_EVENT_WRITE, 3);
      at[1] = 0x115;
      at[2] = addressLow;
      at[3] = addressHigh;
    });
    return;
  }
  if (type != 22 && type != 23 && type != 24 && type != 27 && type != 44) return;
  bCmdBufWritePacketWith(cb, 2, 0, reemit ? TRUE : FALSE, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_EVENT_WRITE, 1);
    at[1] = type;
  });
}

namespace {
// Reserves the event and the idle-wait register write as one block of 2 + 3 dwords, so the wait
// directly follows its event.
void vEventWait(CmdBuf* cb, BOOL reemit, ULONG type, ULONG value) {
  if (!cb) return;
  bCmdBufWritePacketWith(cb, 5, 0, reemit, [&](ULONG* at) {
    at[0] = Type3Header(PKT3_EVENT_WRITE, 1);
    at[1] = type;
    vConfigReg(at + 2, HWL6_REG_WAIT_IDLE, value);
  });
}
}  // namespace

void vHwl6EmitEvent22Wait(CmdBuf* cb, BOOL reemit) { vEventWait(cb, reemit, 22, 0x20000); }
void vHwl6EmitEvent44Wait(CmdBuf* cb, BOOL reemit) { vEventWait(cb, reemit, 44, 0x8000); }
void vHwl6EmitEvent22Wait(DeviceRecord* device) { vHwl6EmitEvent22Wait(device->CmdBufs.pCmdBufCur, TRUE); }

// ---- slot 26 and the marks ----

extern "C" HRESULT APIENTRY dHwl6SurfaceNotify(DeviceRecord* device, SurfRecord* s, ULONG flags) {
  // The flip wait takes precedence: with flags 5 the surface is not synchronised.
  if (flags & 4) {
    pHwl6EmitPendingFlipWait(device);
  } else if ((flags & 1) && s) {
    vHwl6SurfaceChainSync(s, device);
  }
  return S_OK;
}

void vHwl6MarkColorTargets(D3dContext* context) {
  for (ULONG i = 0; i < 4; ++i) vBind(context->apTarget[i], context->pDevice);
}
void vHwl6MarkDepthTarget(D3dContext* context) { vBind(context->pDepth, context->pDevice); }

// Stores the address as it is at bind time; vHwl6SyncSurface later compares it with the current
// one to see whether the surface has moved.
void vHwl6RecordTargetUse(SurfRecord* s, DeviceRecord* device, ULONG addressWord, ULONG addressHigh) {
  SurfRecord* head = pHead(s);
  s->ulSurfFlags3 |= kFlags3GpuWritten;
  head->ulSurfFlags3 |= kFlags3GpuWritten;
  Hwl6SurfWords* w = pHwl6Words(s);
  w->ulRecordedAddr = addressWord;
  w->ulRecordedHigh = addressHigh;
  // A context that samples the chain it renders into must fetch its textures again.
  if (auto* user = static_cast<D3dContext*>(s->pOwnerContext); user && bHwlSampledBy(user, head))
    user->ulStageDirtyMask |= 1u << 31;
  bMgpuSwAfrSync(device, s, 0);
  // The head holds one pending member per chain, so binding another member replaces the earlier
  // one.
  pHwl6Words(head)->pPendingMember = s;
  if (head != s) bMgpuSwAfrSync(device, head, 0);
}

// First makes each member readable, by depth preparation or metadata expand, then flushes for the
// member last bound as a target.
void vHwl6SurfaceChainSync(SurfRecord* s, DeviceRecord* device) {
  SurfRecord* head = pHead(s);
  ULONG n = 0;
  for (SurfRecord* m = head; m && n < kChainWalkLimit; m = m->pChainNext, ++n) {
    if (m->ulCaps & DDSCAPS_ZBUFFER) {
      vHwl6DepthPrepareForRead(device, m);
    } else {
      m->ulSurfFlags &= ~HWL6_SURF_META_DIRTY;
      if (m->ulSurfFlags3 & kFlags3MsSurface) dHwl6ExpandSurfaceMetadata(device, m);
    }
  }
  SurfRecord* pending = pHwl6Words(head)->pPendingMember;
  if (!pending) return;
  n = 0;
  for (SurfRecord* m = head; m && n < kChainWalkLimit; m = m->pChainNext, ++n) {
    // Drops the other members' marks, leaving the pending member's mark to decide the flush.
    if (m != pending) pHwl6Words(m)->ulMarkState = 0;
  }
  vHwl6SurfaceMarkAction(0, device, pending);
  // With the mark cleared, another read before a new bind looks up action 0 and adds no flush
  // here.
  pHwl6Words(pending)->ulMarkState = 0;
}

void vHwl6SurfaceMarkAction(ULONG mode, DeviceRecord* device, SurfRecord* s) {
  if (mode > 3) return;
  // In mode 0 a marked surface gets 7, meaning colour, texture and depth, while an unmarked one
  // gets 0 and returns with its marks untouched.
  ULONG action = kMarkAction[mode][pHwl6Words(s)->ulMarkState ? 1 : 0];
  if (!action) return;
  if (action == kActWaitIdle) {
    vHwl6WaitIdle(device->CmdBufs.pCmdBufCur);
  } else {
    const bool depth = (s->ulCaps & DDSCAPS_ZBUFFER) && !(s->ulCaps4 & kCaps4DepthAsColour);
    // Keeps the one target type that applies: 7 becomes 6 for depth and 3 for colour. Depth
    // surfaces flagged as colour take the colour path.
    action &= depth ? ~kActColor : ~kActDepth;
    vHwl6SyncSurface(s, device, action);
  }
  vHwl6ResetGpuMarks(device, s);
}

void vHwl6SyncSurface(SurfRecord* s, DeviceRecord* device, ULONG action) {
  const Hwl6SurfWords* w = pHwl6Words(s);
  const bool color = (action & kActColor) != 0, depth = (action & kActDepth) != 0;
  // An unowned surface still at its recorded address needs one combined flush. Otherwise the
  // target bits go to the recorded address and the cache action bits to the head's current
  // allocation.
  if (!s->pMemOwner && ulAddressWord(s) == w->ulRecordedAddr && ulAddressHigh(s) == w->ulRecordedHigh) {
    vSync(device, w->ulRecordedAddr >> 8, ulUnits(s->ulSize), ulHandle(s),
          (color ? 0x20003C0u : 0) | (depth ? 0x4004000u : 0));
    // Comes after the target flush, whose own wait must finish first, so that textures are not
    // fetched again from data still in the target caches.
    if (action & kActTexture) vSync(device, ulAddressWord(s) >> 8, ulUnits(s->ulSize), ulHandle(s), 0x800000);
    return;
  }
  vSync(device, w->ulRecordedAddr >> 8, ulUnits(s->ulSize), ulHandle(s), (color ? 0x3C0u : 0) | (depth ? 0x4000u : 0));
  SurfRecord* h = pHead(s);
  // Prefers the size of the whole allocation and falls back to the surface size when that is zero.
  const ULONG size = ulUnits(h->Alloc.ulSize ? h->Alloc.ulSize : h->ulSize);
  vSync(device, ulAddressWord(h) >> 8, size, ulHandle(h), (color ? 0x2000000u : 0) | (depth ? 0x4000000u : 0));
  if (action & kActTexture) vSync(device, ulAddressWord(h) >> 8, size, ulHandle(h), 0x800000);
}

void vHwl6ResetGpuMarks(DeviceRecord* device, SurfRecord* s) {
  vHwlResetGpuMarksWith(device, s, pMarks, kChainWalkLimit);
}

void vHwl6SyncMemoryRange(DeviceRecord* device, ULONG addressLow, ULONG addressHigh, ULONG size, ULONG hAlloc) {
  (void)addressHigh;
  const ULONG chip = device->ulChipFamily, rev = device->ulChipRevision;
  // Picks which of two cache bits joins the base word: chip 75 qualifies at any revision and gets
  // 0x2800040, while a chip that does not qualify gets 0x3000040.
  const bool textureFlush = ((chip == 71 || chip == 72) && (rev <= 20 || bHwl6Rev(rev, 61, 80))) || chip == 75 ||
                            ((chip == 81 || chip == 82) && bHwl6Rev(rev, 41, 60)) || (chip == 85 && bHwl6Rev(rev, 1, 254));
  vSync(device, addressLow >> 8, ulUnits(size), hAlloc, 0x2000040u | (textureFlush ? 0x800000u : 0x1000000u));
}

// ---- the metadata expand ----

namespace {
HRESULT dExpand(DeviceRecord* device, SurfRecord* s) {
  BltDecompressRequest r{};
  r.Flags = 1;
  vHwl6FillBltSurfaceDesc(s, &r.Surface, device, 0, 0);
  // The multi-GPU block is filled only when the surface carries the split flag and the setting is
  // on; otherwise it stays zero.
  if ((s->ulSurfFlags2 & kFlags2Split) && ulSettingOf(device, SET_GemelSFRSplitBlts))
    vHwl6FillMgpuBlitInfo(pHwl6MgpuBlock(&r), device, s, 0);
  return ulHwl6BltDecompress(device, &r) ? E_FAIL : S_OK;
}
}  // namespace

HRESULT dHwl6ExpandSurfaceMetadata(DeviceRecord* device, SurfRecord* s) {
  const HRESULT hr = dExpand(device, s);
  // Requested even when the blit fails, so state is emitted again after any attempt.
  vHwl6RequestReemit(device);
  return hr;
}
// Drops the result and requests no re-emit, which is left to the caller.
void vHwl6ExpandSurfaceMetadataOnly(SurfRecord* s, DeviceRecord* device) { dExpand(device, s); }
void vHwl6ClearPendingFlag(SurfRecord* s) { s->ulSurfFlags &= ~HWL6_SURF_META_DIRTY; }
