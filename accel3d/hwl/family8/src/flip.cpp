// Family-8 flips: each selected head gets its scan-out address as type-0 register writes, so the
// flip happens when the GPU reaches it; the flip mode is switched first when it differs.
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "core/packet_writers.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "hwl/flip_common.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/flip.h"
#include "hwl8/mgpu.h"
#include "hwl8/writers.h"
#include "surface_internal.h"

using namespace hwl8;

// Shared by all devices rather than kept per device: ulHwlSetFlipMode gets the address of this
// variable and of the mask below on each mode change.
ULONG g_ulHwl8FlipFirstUse = 3;
// Bit n set means head n currently flips at retrace; dHwl8Flip reads it to decide whether a mode
// switch is needed.
ULONG g_ulHwl8VRetraceMask = 0;

namespace {
ULONG g_ulVBlankToggle = 0;

// Each pair is indexed by head, and head 1's register lies 0x300 above head 0's, as in 0x1A04 and
// 0x1D04. A head above 1 would index past the pair, so callers must bound it first.
constexpr HwlFlipRegs kRegs = {{0x1A04, 0x1D04}, {0x1A07, 0x1D07}, {0x1A11, 0x1D11}, {0x1A12, 0x1D12},
                               {0x1BA3, 0x1EA3}, {0x1BA4, 0x1EA4}, {0x1BBE, 0x1EBE}, 0x1AC2, 0x1AEE, 0x7FFE};
constexpr ULONG kRelocFlipLow = 4, kRelocFlipHigh = 97;

// True when registers can't be reached or when bit 1 of the TCoreDxFlags setting is set; the entry
// points below then skip display registers and flip packets.
bool bDisplayOff(DeviceRecord* device) {
  return bHwl8NoRegisterAccess(device) || (ulSettingOf(device, SET_TCoreDxFlags) & 2);
}
ULONG ulReadReg(DeviceRecord* device, ULONG index) {
  // Starts at 0 because the read's result is ignored: a read that stores nothing then yields 0,
  // not an indeterminate value.
  ULONG v = 0;
  bHwReadReg(device, &v, index);
  return v;
}
bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == 1; }
}  // namespace

ULONG ulHwl8HeadMask(DeviceRecord* device) { return ulHwlHeadMask(device); }
BOOL bHwl8NoRegisterAccess(DeviceRecord* device) { return device->Regs.ulNoRegisterAccess != 0; }

ULONG ulHwl8SetFlipMode(DeviceRecord* device, ULONG head, ULONG immediate) {
  return ulHwlSetFlipMode(device, kRegs, {&g_ulHwl8FlipFirstUse, &g_ulHwl8VRetraceMask}, head, immediate);
}

// Every head of the primary flips together: the vertical-sync setting decides how.
void vHwl8SetHeadsFlipMode(DeviceRecord* device, SurfRecord* s) {
  if (!(s->ulCaps & DDSCAPS_FLIP) || device->Ks.bEmuActive || (ulSettingOf(device, SET_TCoreDxFlags) & 2)) return;
  const ULONG immediate = ulSettingOf(device, SET_VSync) ? 1 : 0;
  for (ULONG head = 0; head < 2; ++head)
    if (ulHwl8HeadMask(device) & (1u << head)) ulHwl8SetFlipMode(device, head, immediate);
}

void pHwl8EmitPendingFlipWait(DeviceRecord* device) {
  if (bDisplayOff(device)) return;
  vHwlEmitPendingFlipWait(device, kRegs, ulHwl8HeadMask(device), ulTail(device, &Hwl8Settings::ulPendingFlipWaitInterval));
}

// Metadata is expanded first, even with the display off, where the call ends there with S_OK.
// Otherwise the surface is synchronised, head modes are corrected, the address writes are
// recorded, linked GPUs are paced, and the metadata clear supplies the return value.
extern "C" HRESULT APIENTRY dHwl8Flip(DeviceRecord* device, SurfRecord* s, ULONG headMask, ULONG immediate) {
  if (!s) return D3DERR_INVALIDCALL;
  HRESULT hr = dHwl8ExpandMetadata(device, s);
  if (hr != S_OK || bDisplayOff(device)) return hr;
  vHwl8SyncSurface(s, device, 1);
  // The tile word shares the low address dword from bit 8 up, so the address bits it covers must
  // be zero. Address 0x123400000 with tile word 1 gives low 0x23400100 and high 1.
  const ULONG low = static_cast<ULONG>(s->ullSurfGpuAddr) | s->ulTileWord << 8;
  const ULONG high = static_cast<ULONG>(s->ullSurfGpuAddr >> 32);
  const bool pred = ulTail(device, &Hwl8Settings::ulGemelEnable) == 1 && bMgpuModeOn(device) && device->lLinkWord == 0;
  // Outside alternate-frame mode the select is 1; within it, it is 1 only if mask 4 is current. It
  // is used only when pred is set.
  const ULONG select = bAfr(device) ? (bMgpuMaskIsCurrent(device, 4) ? 1 : 0) : 1;
  ULONG n = 0, relocs = 0;
  for (ULONG head = 0; head < 2; ++head) {
    if (!(headMask & (1u << head))) continue;
    // Two register writes of two dwords per head, plus two for the predicate: both heads with pred
    // give n = 12 and relocs = 4. The relocation count is an upper bound, since high-part entries
    // are optional.
    n += 4 + (pred ? 2 : 0);
    relocs += 2;
    const bool atRetrace = (g_ulHwl8VRetraceMask & (1u << head)) != 0;
    // Equality here means disagreement: the head flips at retrace but an immediate flip is wanted,
    // or the reverse. A head already in the right mode is left alone.
    if (atRetrace == (immediate != 0)) ulHwl8SetFlipMode(device, head, immediate);
  }
  // With no head selected no packet is written, yet the pacing and metadata steps below still run.
  if (n) {
    CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
    const ULONG highPart = ulHwlHighPartRelocs(cmdbuf);
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem));
    bCmdBufWritePacketWith(cmdbuf, n, relocs, FALSE, [&](ULONG* at) {
      for (ULONG head = 0; head < 2; ++head) {
        if (!(headMask & (1u << head))) continue;
        // Relocations are relative to the register writes, so base steps over the predicate. Dword
        // 1 is the high value and dword 3 the low value, which ties these offsets to the write
        // order below.
        ULONG* base = at + (pred ? 2 : 0);
        if (cmdbuf->ulRelocMode && handle) {
          vHwlAddReloc(cmdbuf, base, 3, handle, low, kRelocFlipLow, head, highPart);
          if (highPart) pCmdBufAddReloc(0, head, cmdbuf, base, handle, high, kRelocFlipHigh, 1);
        }
        if (pred) {
          at[0] = Type3Header(PKT3_PRED_EXEC, 1);
          at[1] = select << 24 | 2;
          at += 2;
        }
        vHwlType0(at, kRegs.aulAddrHigh[head], high);
        vHwlType0(at, kRegs.aulAddrLow[head], low);
      }
    });
  }
  // Needs a nonzero link word, while pred needs zero, so one call never does both. The wait
  // depends on the flip kind and its own setting; the GPU block is emitted either way.
  if (ulTail(device, &Hwl8Settings::ulGemelEnable) == 1 && bAfr(device) && device->lLinkWord != 0) {
    ulSurfBusy(device, nullptr);
    if (!immediate && ulTail(device, &Hwl8Settings::ulGemelAFRVLineWAR)) {
      lHwl8AfrVLineWait(device);
    } else if (immediate && ulTail(device, &Hwl8Settings::ulGemelAFRHLineWAR)) {
      vHwl8AfrHLineWait(4, device);
    }
    vHwl8EmitFlipGpuBlock(ulMgpuMask(device, 2), device);
  }
  return dHwl8FlipClearMetadata(s, device);
}

extern "C" ULONG APIENTRY dHwl8GetVBlankStatus(DeviceRecord* device, ULONG head) {
  // The head test also guards the two-entry register table below.
  if (bDisplayOff(device) || head > 1) {
    // Callers that wait for a change of state see one on every call.
    g_ulVBlankToggle ^= 1;
    return g_ulVBlankToggle;
  }
  return ulReadReg(device, kRegs.aulDisplayStatus[head]) & 1;
}

ULONG ulHwl8RawScanLine(DeviceRecord* device, ULONG head) { return ulHwlRawScanLine(device, kRegs, head); }

extern "C" ULONG APIENTRY dHwl8GetScanLine(DeviceRecord* device, ULONG head) {
  if (bDisplayOff(device) || head > 1) return 0;
  return ulHwl8RawScanLine(device, head);
}

LONG lHwl8AfrVLineWait(DeviceRecord* device) {
  vHwlAfrVLineWait(device, kRegs, ulTail(device, &Hwl8Settings::ulSyncWaitInterval));
  return 0;
}

void vHwl8AfrHLineWait(ULONG count, DeviceRecord* device) {
  vHwlAfrHLineWait(count, device, kRegs, ulTail(device, &Hwl8Settings::ulSyncWaitInterval));
}

namespace {
constexpr ULONG kCapsHasMetadata = 0x2000;         // fourth flags word
constexpr ULONG kCaps2FlipClearsMetadata = 0x10000000;  // fifth flags word

// The hardware record is tested first because Meta is read through it; depth surfaces and surfaces
// without a Cmask allocation are rejected.
bool bHasColorMetadata(SurfRecord* s) {
  const SurfHwRecord* hw = pHwl8Hw(s);
  return hw && (s->ulSurfFlags & HWL8_SURF_METADATA) && !(s->ulCaps & DDSCAPS_ZBUFFER) && hw->Meta.Color.Cmask.pvDriver;
}
}  // namespace

// The owning context asks for it (its copy of the flip-clear setting). While it draws through
// multisample companions, their surfaces' metadata is reset rather than the flipped surface's.
HRESULT dHwl8FlipClearMetadata(SurfRecord* s, DeviceRecord* device) {
  const auto* owner = static_cast<const D3dContext*>(s->pOwnerContext);
  const HwlContextState* st = pHwl8State(owner);
  if (!st || !st->ulFlipClearsCMask) return S_OK;
  const ObjPool& companions = owner->CompanionPool;
  if (!companions.pHead) {
    // Without companions the flipped surface's own Cmask is filled with 0xFF; the companions below
    // get 0xCC instead, and an Fmask, where present, gets 0.
    return bHasColorMetadata(s) ? dHwl8FillMetadata(device, &pHwl8Hw(s)->Meta.Color.Cmask, 0xFF) : S_OK;
  }
  HRESULT hr = S_OK;
  // The walk stops at the first failed fill and returns its code; companions that don't qualify
  // are skipped without affecting the result.
  for (PVOID e = companions.pHead; e && hr == S_OK; e = pPoolTrailer(&companions, e)->pNext) {
    SurfRecord* ms = static_cast<MsaaCompanion*>(e)->pMsaaSurface;
    if (!ms || !(ms->ulCaps & kCapsHasMetadata) || !(ms->ulCaps2 & kCaps2FlipClearsMetadata) || !pHwl8Hw(ms)) continue;
    hr = dHwl8FillMetadata(device, &pHwl8Hw(ms)->Meta.Color.Cmask, 0xCC);
    if (hr == S_OK && (ms->ulSurfFlags & HWL8_SURF_FMASK)) hr = dHwl8FillMetadata(device, &pHwl8Hw(ms)->Fmask, 0);
  }
  return hr;
}
