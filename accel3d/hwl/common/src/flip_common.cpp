// The flip mechanism both layers share (hwl/flip_common.h).
#include "hwl/flip_common.h"

#include "core/device_core.h"
#include "core/packet_writers.h"
#include "hwl/packets.h"

// Builds the command packets that set a head's flip mode, hold back work until pending flips are
// done, and wait on scan lines. The two packet builders write at a cursor and advance it, by two
// dwords for a register write and seven for a wait, so each reservation must equal the sum of what
// its callback writes. Register numbers come from HwlFlipRegs, and the masks reached through
// HwlFlipModes hold one bit per head and are updated in place.
void vHwlType0(ULONG*& at, ULONG reg, ULONG value) {
  at[0] = reg & 0xFFFF;
  at[1] = value;
  at += 2;
}

void vHwlWaitRegPacket(ULONG*& at, ULONG reg, ULONG reference, ULONG mask, ULONG interval) {
  at[0] = Type3Header(PKT3_WAIT_REG_MEM, 6);
  at[1] = 3;  // compare equal, register space
  at[2] = reg;
  at[3] = 0;
  at[4] = reference;
  at[5] = mask;
  at[6] = interval;
  at += 7;
}

void vHwlEmitType0(CmdBuf* cmdbuf, ULONG reg, ULONG value) {
  bCmdBufWritePacketWith(cmdbuf, 2, 0, FALSE, [&](ULONG* at) { vHwlType0(at, reg, value); });
}

ULONG ulHwlSetFlipMode(DeviceRecord* device, const HwlFlipRegs& regs, const HwlFlipModes& modes, ULONG head,
                       ULONG immediate) {
  if (head > 1) return 0;
  const bool afr = device->ulAfrMode == 1;
  // This push is matched by the pop near the end, so no return may be added between them.
  if (afr) vMgpuPushMask(device, ulMgpuMask(device, 1));
  CmdBuf* cmdbuf = device->CmdBufs.pCmdBufCur;
  // On a head's first use the queued commands are kicked before the register is read back. The
  // rewrite clears bits 1 and 2 and sets bit 0, so 0xE becomes 9, and clearing the head's bit
  // keeps this from running again.
  if (*modes.pulFirstUse & (1u << head)) {
    vCmdBufKick(device);
    ULONG mode = 0;
    bHwReadReg(device, &mode, regs.aulMasterUpdate[head]);
    vHwlEmitType0(cmdbuf, regs.aulMasterUpdate[head], (mode & ~6u) | 1);
    *modes.pulFirstUse &= ~(1u << head);
  }
  vHwlEmitType0(cmdbuf, regs.aulFlipControl[head], immediate ? 1 : 0);
  if (immediate) {
    *modes.pulRetraceMask &= ~(1u << head);
  } else {
    *modes.pulRetraceMask |= 1u << head;
  }
  if (afr) vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
  return ulEscMgpuState(0, device, 2, immediate ? 0 : 1);
}

void vHwlEmitPendingFlipWait(DeviceRecord* device, const HwlFlipRegs& regs, ULONG heads, ULONG interval) {
  heads &= 3;
  const bool pred = bMgpuModeOn(device) && device->lLinkWord == 0;
  // Three register writes take six dwords a head, and the predicate adds two, so both heads with
  // predication need 16.
  const ULONG per = 6 + (pred ? 2 : 0);
  const ULONG n = per * ((heads & 1) + (heads >> 1));
  if (!n) return;
  bCmdBufWritePacketWith(device->CmdBufs.pCmdBufCur, n, 0, FALSE, [&](ULONG* at) {
    for (ULONG head = 0; head < 2; ++head) {
      if (!(heads & (1u << head))) continue;
      if (pred) {
        at[0] = Type3Header(PKT3_PRED_EXEC, 1);
        at[1] = 0x01000006;
        at += 2;
      }
      vHwlType0(at, 0x2012, 4);
      vHwlType0(at, 0x2013, 4);
      vHwlType0(at, 0x2011, interval << 20 | (regs.aulUpdateStatus[head] & 0xFFFF) | 0x30000);
    }
  });
}

ULONG ulHwlHeadMask(const DeviceRecord* device) {
  return reinterpret_cast<const ULONG*>(device->abDisplayEvent160a)[11] & 3;
}

// Shifts the raw counter so that it reads 0 at C - B, with lower readings carried up by T. With T
// 1125, B 5 and C 41, raw 36 gives 0, raw 100 gives 64 and raw 10 gives 1094.
ULONG ulHwlRawScanLine(DeviceRecord* device, const HwlFlipRegs& regs, ULONG head) {
  ULONG v = 0;
  bHwReadReg(device, &v, regs.aulPosition[head & 1]);
  v &= 0x1FFF;
  const BYTE* t = reinterpret_cast<const BYTE*>(device->aulHeadInfo[head & 1]);
  const ULONG T = *reinterpret_cast<const ULONG*>(t + 12);
  const ULONG B = *reinterpret_cast<const USHORT*>(t + 34);
  const ULONG C = *reinterpret_cast<const ULONG*>(t + 52);
  return v < C - B ? v + T - C : v + B - C;
}

void vHwlAfrVLineWait(DeviceRecord* device, const HwlFlipRegs& regs, ULONG interval) {
  const SurfRecord* primary = device->pSurfCurrentPrimary;
  const ULONG h = primary ? primary->ulHeight : 0;
  const ULONG m = h < 8 ? h : 8;
  // The h < 4 test comes first because h - 4 would wrap. Heights up to 12 leave no room between
  // the two bounds and emit nothing; 1080 gives a window from 8 to 1076.
  if (h < 4 || m >= h - 4) return;
  bCmdBufWritePacketWith(device->CmdBufs.pCmdBufCur, 9, 0, FALSE, [&](ULONG* at) {
    vHwlType0(at, regs.ulLineWindow, ((h - 4) & regs.ulLineWindowHighMask) << 16 | (m & 0x3FFE));
    vHwlWaitRegPacket(at, regs.ulLineWindowStatus, 0x1000, 0x1000, interval);
  });
}

void vHwlAfrHLineWait(ULONG count, DeviceRecord* device, const HwlFlipRegs& regs, ULONG interval) {
  if (!count || count > 64) return;
  bCmdBufWritePacketWith(device->CmdBufs.pCmdBufCur, 7 * count, 0, FALSE, [&](ULONG* at) {
    // Waiting in turn for the low position bit to be 0, then 1, makes each wait after the first
    // need a line change. A count above 64 is dropped whole, not clamped.
    for (ULONG i = 0; i < count; ++i) vHwlWaitRegPacket(at, regs.aulPosition[0], i & 1, 1, interval);
  });
}
