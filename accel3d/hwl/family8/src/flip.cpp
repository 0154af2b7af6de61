// Family-8 flips: each selected head gets its scan-out address as type-0 register writes, so the
// flip happens when the GPU reaches it; the flip mode is switched first when it differs.
#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "hwl/packets.h"
#include "hwl8/flip.h"
#include "hwl8/writers.h"
#include "surface_internal.h"

using namespace hwl8;

ULONG g_ulHwl8FlipFirstUse = 3;
ULONG g_ulHwl8VRetraceMask = 0;

namespace {
ULONG g_ulVBlankToggle = 0;

constexpr ULONG kRegAddrLow[2] = {0x1A04, 0x1D04}, kRegAddrHigh[2] = {0x1A07, 0x1D07};
constexpr ULONG kRegUpdateStatus[2] = {0x1A11, 0x1D11}, kRegFlipControl[2] = {0x1A12, 0x1D12};
constexpr ULONG kRegDisplayStatus[2] = {0x1BA3, 0x1EA3}, kRegPosition[2] = {0x1BA4, 0x1EA4};
constexpr ULONG kRegMasterUpdate[2] = {0x1BBE, 0x1EBE};
constexpr ULONG kRegLineWindow = 0x1AC2, kRegLineWindowStatus = 0x1AEE;
constexpr ULONG kRelocFlipLow = 4, kRelocFlipHigh = 97;
constexpr ULONG kWaitRegister = 3;  // compare equal, register space

bool bDisplayOff(DeviceRecord* device) {
  return bHwl8NoRegisterAccess(device) || (ulSettingOf(device, SET_TCoreDxFlags) & 2);
}
ULONG ulReadReg(DeviceRecord* device, ULONG index) {
  ULONG v = 0;
  bHwReadReg(device, &v, index);
  return v;
}
bool bAfr(const DeviceRecord* device) { return device->ulAfrMode == 1; }

void vType0(ULONG*& at, ULONG reg, ULONG value) {
  at[0] = reg & 0xFFFF;
  at[1] = value;
  at += 2;
}
void vEmitType0(CmdBuf* cmdbuf, ULONG reg, ULONG value) {
  bCmdBufWritePacketWith(cmdbuf, 2, 0, FALSE, [&](ULONG* at) { vType0(at, reg, value); });
}
void vWaitReg(ULONG*& at, ULONG reg, ULONG reference, ULONG mask, ULONG interval) {
  at[0] = Type3Header(PKT3_WAIT_REG_MEM, 6);
  at[1] = kWaitRegister;
  at[2] = reg;
  at[3] = 0;
  at[4] = reference;
  at[5] = mask;
  at[6] = interval;
  at += 7;
}
}  // namespace

ULONG ulHwl8SetFlipMode(DeviceRecord* device, ULONG head, ULONG immediate) {
  if (head > 1) return 0;
  const bool afr = bAfr(device);
  if (afr) vMgpuPushMask(device, ulMgpuMask(device, 1));
  CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
  if (g_ulHwl8FlipFirstUse & (1u << head)) {
    vCmdBufKick(device);
    const ULONG mode = ulReadReg(device, kRegMasterUpdate[head]);
    vEmitType0(cmdbuf, kRegMasterUpdate[head], (mode & ~6u) | 1);
    g_ulHwl8FlipFirstUse &= ~(1u << head);
  }
  vEmitType0(cmdbuf, kRegFlipControl[head], immediate ? 1 : 0);
  if (immediate) {
    g_ulHwl8VRetraceMask &= ~(1u << head);
  } else {
    g_ulHwl8VRetraceMask |= 1u << head;
  }
  if (afr) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  return ulEscMgpuState(0, device, 2, immediate ? 0 : 1);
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
  const ULONG heads = ulHwl8HeadMask(device) & 3;
  const bool pred = bMgpuModeOn(device) && device->lLinkWord == 0;
  const ULONG per = 6 + (pred ? 2 : 0);
  const ULONG n = per * ((heads & 1) + (heads >> 1));
  if (!n) return;
  const ULONG interval = ulTail(device, &Hwl8Settings::ulPendingFlipWaitInterval);
  bCmdBufWritePacketWith(device->CmdBufs.pCmdBufCur, n, 0, FALSE, [&](ULONG* at) {
    for (ULONG head = 0; head < 2; ++head) {
      if (!(heads & (1u << head))) continue;
      if (pred) {
        at[0] = Type3Header(PKT3_PRED_EXEC, 1);
        at[1] = 0x01000006;
        at += 2;
      }
      vType0(at, 0x2012, 4);
      vType0(at, 0x2013, 4);
      vType0(at, 0x2011, interval << 20 | (kRegUpdateStatus[head] & 0xFFFF) | 0x30000);
    }
  });
}

extern "C" HRESULT APIENTRY dHwl8Flip(DeviceRecord* device, SurfRecord* s, ULONG headMask, ULONG immediate) {
  if (!s) return D3DERR_INVALIDCALL;
  HRESULT hr = dHwl8ExpandMetadata(device, s);
  if (hr != S_OK || bDisplayOff(device)) return hr;
  vHwl8SyncSurface(s, device, 1);
  const ULONG low = static_cast<ULONG>(s->ullSurfGpuAddr) | s->ulTileWord << 8;
  const ULONG high = static_cast<ULONG>(s->ullSurfGpuAddr >> 32);
  const bool pred = ulTail(device, &Hwl8Settings::ulGemelEnable) == 1 && bMgpuModeOn(device) && device->lLinkWord == 0;
  const ULONG select = bAfr(device) ? (bMgpuMaskIsCurrent(device, 4) ? 1 : 0) : 1;
  ULONG n = 0, relocs = 0;
  for (ULONG head = 0; head < 2; ++head) {
    if (!(headMask & (1u << head))) continue;
    n += 4 + (pred ? 2 : 0);
    relocs += 2;
    const bool atRetrace = (g_ulHwl8VRetraceMask & (1u << head)) != 0;
    if (atRetrace == (immediate != 0)) ulHwl8SetFlipMode(device, head, immediate);
  }
  if (n) {
    CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
    const ULONG highPart = ulHwlHighPartRelocs(cmdbuf);
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->Alloc.hMem));
    bCmdBufWritePacketWith(cmdbuf, n, relocs, FALSE, [&](ULONG* at) {
      for (ULONG head = 0; head < 2; ++head) {
        if (!(headMask & (1u << head))) continue;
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
        vType0(at, kRegAddrHigh[head], high);
        vType0(at, kRegAddrLow[head], low);
      }
    });
  }
  if (ulTail(device, &Hwl8Settings::ulGemelEnable) == 1 && bAfr(device) && device->lLinkWord != 0) {
    ulSurfBusy(device, nullptr);
    if (!immediate && ulTail(device, &Hwl8Settings::ulGemelAFRVLineWAR)) {
      lHwl8AfrVLineWait(device);
    } else if (immediate && ulTail(device, &Hwl8Settings::ulGemelAFRHLineWAR)) {
      vHwl8AfrHLineWait(4, device);
    }
  }
  return dHwl8FlipClearMetadata(s, device);
}

extern "C" ULONG APIENTRY dHwl8GetVBlankStatus(DeviceRecord* device, ULONG head) {
  if (bDisplayOff(device) || head > 1) {
    // Callers that wait for a change of state see one on every call.
    g_ulVBlankToggle ^= 1;
    return g_ulVBlankToggle;
  }
  return ulReadReg(device, kRegDisplayStatus[head]) & 1;
}

ULONG ulHwl8RawScanLine(DeviceRecord* device, ULONG head) {
  const ULONG v = ulReadReg(device, kRegPosition[head & 1]) & 0x1FFF;
  const BYTE* t = reinterpret_cast<const BYTE*>(device->aulHeadInfo[head & 1]);
  const ULONG T = *reinterpret_cast<const ULONG*>(t + 12);
  const ULONG B = *reinterpret_cast<const USHORT*>(t + 34);
  const ULONG C = *reinterpret_cast<const ULONG*>(t + 52);
  return v < C - B ? v + T - C : v + B - C;
}

extern "C" ULONG APIENTRY dHwl8GetScanLine(DeviceRecord* device, ULONG head) {
  if (bDisplayOff(device) || head > 1) return 0;
  return ulHwl8RawScanLine(device, head);
}

LONG lHwl8AfrVLineWait(DeviceRecord* device) {
  const SurfRecord* primary = device->pSurfCurrentPrimary;
  const ULONG h = primary ? primary->ulHeight : 0;
  const ULONG m = h < 8 ? h : 8;
  if (m >= h - 4) return 0;
  const ULONG interval = ulTail(device, &Hwl8Settings::ulSyncWaitInterval);
  bCmdBufWritePacketWith(device->CmdBufs.pCmdBufCur, 9, 0, FALSE, [&](ULONG* at) {
    vType0(at, kRegLineWindow, ((h - 4) & 0x7FFE) << 16 | (m & 0x3FFE));
    vWaitReg(at, kRegLineWindowStatus, 0x1000, 0x1000, interval);
  });
  return 0;
}

void vHwl8AfrHLineWait(ULONG count, DeviceRecord* device) {
  if (!count || count > 64) return;
  const ULONG interval = ulTail(device, &Hwl8Settings::ulSyncWaitInterval);
  bCmdBufWritePacketWith(device->CmdBufs.pCmdBufCur, 7 * count, 0, FALSE, [&](ULONG* at) {
    for (ULONG i = 0; i < count; ++i) vWaitReg(at, kRegPosition[0], i & 1, 1, interval);
  });
}

// Only the owning context's flip-clear word asks for it; companions are not reachable yet.
HRESULT dHwl8FlipClearMetadata(SurfRecord* s, DeviceRecord* device) {
  if (!ulTail(device, &Hwl8Settings::ulFlipClearsCMask)) return S_OK;
  SurfHwRecord* hw = pHwl8Hw(s);
  if (!hw || !(s->ulSurfFlags & HWL8_SURF_METADATA) || (s->ulCaps & DDSCAPS_ZBUFFER) || !hw->Meta.Color.Cmask.pvDriver)
    return S_OK;
  return dHwl8FillMetadata(device, &hw->Meta.Color.Cmask, 0xFF);
}
