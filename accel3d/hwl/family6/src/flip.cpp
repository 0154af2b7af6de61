// Family-6 flips: the scan-out address of each selected head as type-0 register writes in the command
// stream; head 0's flip control is written on every flip, head 1's only when its mode changes.
// Without register access the flip is posted through the mapped register block instead.
#include "hwl6/flip.h"

#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "hwl/flip_common.h"
#include "hwl/packets.h"
#include "hwl6/blits.h"
#include "hwl6/context_state.h"
#include "hwl6/surface_notify.h"
#include "mgpu/mgpu.h"
#include "surface_internal.h"

using namespace hwl6;

// Shows a surface on the selected heads and reports retrace and scan line. When the display is off
// for the driver, dHwl6Flip hands over to lHwl6FlipIndirect, which posts an offset in the register
// window, and returns its result at once. Otherwise it sets the flip modes, writes the addresses
// into the command buffer, adds the waits for linked devices and finally moves the owner context
// on to its next frame. The globals carry the flip modes and the last posted offset from one flip
// to the next and are not kept per device.
ULONG g_ulHwl6FlipFirstUse = 3;
ULONG g_ulHwl6VRetraceMask = 0;
// All ones means that nothing has been posted yet, so the first indirect flip has no earlier
// offset to wait for.
ULONG g_ulHwl6LastPostedOffset = 0xFFFFFFFF;
ULONG g_ulHwl6IndirectTimeouts = 0;

namespace {
constexpr ULONG kCapsMetadata = 0x2000;        // fourth flags word
constexpr ULONG kCaps2FlipCleared = 0x10000000;  // fifth flags word
ULONG g_ulVBlankToggle = 0;

constexpr HwlFlipRegs kRegs = {{0x1844, 0x1A44}, {0x1A45, 0x1845}, {0x1851, 0x1A51}, {0x1852, 0x1A52},
                               {0x1827, 0x1A27}, {0x1828, 0x1A28}, {0x1839, 0x1A39}, 0x194E, 0x194F, 0x3FFE};
constexpr ULONG kRelocFlipLow = 4, kRelocFlipHigh = 97;
constexpr ULONG kPollInterval = 10;  // the family's default
constexpr ULONG kIndirectControl = 0x228 / 4, kIndirectOffset = 0x224 / 4;
constexpr ULONG kIndirectImmediate = 1u << 16;
// A display that never takes the posted offset must not hold the device lock for ever.
constexpr ULONG kIndirectPollLimit = 100000;

// With no window, or an index past its end, the read gives 0; the write below drops its value in
// the same cases.
ULONG ulWindowRead(DeviceRecord* device, ULONG index) {
  const RegisterAccess& r = device->Regs;
  return r.pulWindow && index < r.ulWindowWords ? r.pulWindow[index] : 0;
}
void vWindowWrite(DeviceRecord* device, ULONG index, ULONG value) {
  RegisterAccess& r = device->Regs;
  if (r.pulWindow && index < r.ulWindowWords) r.pulWindow[index] = value;
}

bool bDisplayOff(DeviceRecord* device) {
  return bHwl6NoRegisterAccess(device) || (ulSettingOf(device, SET_TCoreDxFlags) & 2);
}
ULONG ulReadReg(DeviceRecord* device, ULONG index) {
  ULONG v = 0;
  bHwReadReg(device, &v, index);
  return v;
}
bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == 1; }

}  // namespace

// The poll for the posted offset reads through this pointer, so the read can be replaced without
// touching the loop.
ULONG (*g_pfnHwl6IndirectRead)(DeviceRecord* device, ULONG index) = ulWindowRead;

ULONG ulHwl6ActiveHeads(const DeviceRecord* device) { return ulHwlHeadMask(device); }

// A nonzero result makes the flip write the high address word as well; without a settings record
// only the low word is written.
ULONG ulHwl6InterfaceMode(const DeviceRecord* device) {
  const Hwl6Settings* t = pHwl6Settings(device);
  return t ? t->ulHighPartRelocs : 0;
}

ULONG ulHwl6SetFlipMode(DeviceRecord* device, ULONG head, ULONG immediate) {
  return ulHwlSetFlipMode(device, kRegs, {&g_ulHwl6FlipFirstUse, &g_ulHwl6VRetraceMask}, head, immediate);
}

ULONG* pHwl6EmitPendingFlipWait(DeviceRecord* device) {
  if (bHwl6NoRegisterAccess(device)) return nullptr;
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  // Taken before the wait is emitted, so the caller learns where the new packets begin. It is null
  // when there is no current buffer.
  ULONG* start = cb ? cb->pulCur : nullptr;
  vHwlEmitPendingFlipWait(device, kRegs, ulHwl6ActiveHeads(device), ulTail(device, &Hwl6Settings::ulPFWI));
  return start;
}

LONG lHwl6FlipIndirect(SurfRecord* s, DeviceRecord* device, ULONG headMask, ULONG immediate) {
  if (ulSettingOf(device, SET_IFH) == 1) return 0;
  // The post goes straight to the registers and not through the command stream, so work already
  // recorded has to be submitted first.
  vCmdBufSubmitIfWork(device);
  // The tile word is merged into the low half only. Address 0x100100000 with tile word 1 and a
  // heap base of 0x100000000 gives the offset 0x100100.
  const ULONGLONG address = ((s->ullSurfGpuAddr & 0xFFFFFFFF00000000ull) |
                             (static_cast<ULONG>(s->ullSurfGpuAddr) | s->ulTileWord << 8));
  const ULONG offset = static_cast<ULONG>(address - device->ullHeapBase[0]);
  // Only head 0 can be posted this way; the submit above has taken place whatever the mask.
  if (!(headMask & 1)) return 0;
  const ULONG control = ulWindowRead(device, kIndirectControl);
  const ULONG wanted = immediate ? control | kIndirectImmediate : control & ~kIndirectImmediate;
  if (wanted != control) vWindowWrite(device, kIndirectControl, wanted);
  if (g_ulHwl6LastPostedOffset != 0xFFFFFFFF) {
    ULONG polls = 0;
    // The previous offset has to show up before a new one replaces it. After 100000 reads the wait
    // is counted as a timeout and the new offset is posted all the same.
    while (g_pfnHwl6IndirectRead(device, kIndirectOffset) != g_ulHwl6LastPostedOffset) {
      if (++polls >= kIndirectPollLimit) {
        ++g_ulHwl6IndirectTimeouts;
        break;
      }
    }
  }
  vWindowWrite(device, kIndirectOffset, offset);
  g_ulHwl6LastPostedOffset = offset;
  return 0;
}

extern "C" HRESULT APIENTRY dHwl6Flip(DeviceRecord* device, SurfRecord* s, ULONG headMask, ULONG immediate) {
  if (!s) return S_OK;
  s->ulSurfFlags &= ~HWL6_SURF_META_DIRTY;
  if (bDisplayOff(device)) return lHwl6FlipIndirect(s, device, headMask, immediate);
  vHwl6SyncSurface(s, device, 1);
  const ULONG low = static_cast<ULONG>(s->ullSurfGpuAddr) | s->ulTileWord << 8;
  const ULONG high = static_cast<ULONG>(s->ullSurfGpuAddr >> 32);
  const bool pred = bMgpuModeOn(device) && device->lLinkWord == 0;
  const ULONG select = bAfr(device) ? (bMgpuMaskIsCurrent(device, 4) ? 1 : 0) : 1;
  const bool both = ulHwl6InterfaceMode(device) != 0;
  if (headMask & 1) ulHwl6SetFlipMode(device, 0, immediate);
  if (headMask & 2) {
    const bool atRetrace = (g_ulHwl6VRetraceMask & 2) != 0;
    // True when the request differs from the recorded mode: with head 1's retrace bit set, an
    // immediate flip changes the mode and a synchronised one leaves it alone.
    if (atRetrace == (immediate != 0)) ulHwl6SetFlipMode(device, 1, immediate);
  }
  // These counts must match what the writer below emits. Two heads with high parts and predication
  // need 2 * (4 + 2) = 12 words and 4 relocations; with neither, 4 words and 2 relocations.
  ULONG n = 0, relocs = 0;
  for (ULONG head = 0; head < 2; ++head) {
    if (!(headMask & (1u << head))) continue;
    n += (both ? 4 : 2) + (pred ? 2 : 0);
    relocs += both ? 2 : 1;
  }
  if (n) {
    CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
    const ULONG highPart = ulHwlHighPartRelocs(cmdbuf);
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem));
    bCmdBufWritePacketWith(cmdbuf, n, relocs, FALSE, [&](ULONG* at) {
      for (ULONG head = 0; head < 2; ++head) {
        if (!(headMask & (1u << head))) continue;
        // Relocations count from the first word after the predication pair. With both parts the
        // words are header, high, header, low, so high is word 1 and low is word 3; without the
        // high part, low is word 1.
        ULONG* base = at + (pred ? 2 : 0);
        if (cmdbuf->ulRelocMode && handle) {
          vHwlAddReloc(cmdbuf, base, both ? 3 : 1, handle, low, kRelocFlipLow, head, highPart);
          if (both) pCmdBufAddReloc(0, head, cmdbuf, base, handle, high, kRelocFlipHigh, 1);
        }
        if (pred) {
          at[0] = Type3Header(PKT3_PRED_EXEC, 1);
          at[1] = select << 24 | 2;
          at += 2;
        }
        if (both) vHwlType0(at, kRegs.aulAddrHigh[head], high);
        vHwlType0(at, kRegs.aulAddrLow[head], low);
      }
    });
  }
  if (bAfr(device) && device->lLinkWord != 0) {
    ulSurfBusy(device, nullptr);
    // The choice of wait follows the flip: a synchronised one may take the first, an immediate one
    // the second, each only if its setting is on. It goes in ahead of the GPU block.
    if (!immediate && ulTail(device, &Hwl6Settings::ulGemelAFRVLineWAR)) {
      lHwl6AfrVLineWait(device);
    } else if (immediate && ulTail(device, &Hwl6Settings::ulGemelAFRHLineWAR)) {
      vHwl6AfrHLineWait(4, device);
    }
    vHwl6EmitFlipGpuBlock(ulMgpuMask(device, 2), device);
  }
  auto* owner = static_cast<D3dContext*>(s->pOwnerContext);
  if (ContextState* st = pHwl6ContextState(owner)) {
    // The old value has to be saved before the next line sets the frame back to 0.
    st->ulPrevFrame = st->ulFrame;
    st->ulFrame = 0;
  }
  // The flip starts the owner's companions' next frame from cleared metadata.
  if (Hwl6ContextState* st = pHwl6Block(owner); st && st->ulFlipClear) {
    const ObjPool& pool = owner->CompanionPool;
    // The count bounds the walk: a damaged link cannot loop.
    ULONG left = pool.ulCount;
    for (PVOID c = pool.pHead; c && left; c = pPoolTrailer(&pool, c)->pNext, --left) {
      SurfRecord* m = static_cast<MsaaCompanion*>(c)->pMsaaSurface;
      hwl6::SurfHwRecord* hw = m ? pHwl6Hw(m) : nullptr;
      // A companion is cleared only if it has a surface, a hardware record and both capability
      // bits. One that is passed over still uses up the count.
      if (!hw || !(m->ulCaps & kCapsMetadata) || !(m->ulCaps2 & kCaps2FlipCleared)) continue;
      vHwl6FillMetadataRows(0xCC, device, &hw->Meta);
      vHwl6FillMetadataRows(0, device, &hw->Fmask);
    }
  }
  return S_OK;
}

extern "C" ULONG APIENTRY dHwl6GetVBlankStatus(DeviceRecord* device, ULONG head) {
  if (bDisplayOff(device) || head > 1) {
    // Callers that wait for a change of state see one on every call.
    g_ulVBlankToggle ^= 1;
    return g_ulVBlankToggle;
  }
  return ulReadReg(device, kRegs.aulDisplayStatus[head]) & 1;
}

ULONG ulHwl6RawScanLine(ULONG head, DeviceRecord* device) {
  // The head is not range-checked at this level; dHwl6GetScanLine turns away heads above 1 with 0
  // before it calls here.
  return bDisplayOff(device) ? 0 : ulHwlRawScanLine(device, kRegs, head);
}

extern "C" ULONG APIENTRY dHwl6GetScanLine(DeviceRecord* device, ULONG head) {
  if (bDisplayOff(device) || head > 1) return 0;
  return ulHwl6RawScanLine(head, device);
}

LONG lHwl6AfrVLineWait(DeviceRecord* device) {
  vHwlAfrVLineWait(device, kRegs, kPollInterval);
  return 0;
}

void vHwl6AfrHLineWait(ULONG count, DeviceRecord* device) { vHwlAfrHLineWait(count, device, kRegs, kPollInterval); }
