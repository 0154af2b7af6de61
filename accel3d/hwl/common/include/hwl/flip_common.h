// The flip mechanism both layers share: scan-out addresses and flip modes as type-0 register writes
// per head, display state read from the display registers; each family supplies its register table.
#pragma once
#include "core/cmdbuf.h"
#include "win/types.h"

struct HwlFlipRegs {
  ULONG aulAddrLow[2], aulAddrHigh[2];
  ULONG aulUpdateStatus[2], aulFlipControl[2];
  ULONG aulDisplayStatus[2], aulPosition[2];
  ULONG aulMasterUpdate[2];
  ULONG ulLineWindow, ulLineWindowStatus;
  ULONG ulLineWindowHighMask;  // the mask of the window's high field
};

// The flip-mode word of both families: heads never set yet, heads last set to flip at retrace.
struct HwlFlipModes {
  ULONG* pulFirstUse;
  ULONG* pulRetraceMask;
};

// One type-0 register write at `at`, which moves past it; a WAIT_REG_MEM on a register.
void vHwlType0(ULONG*& at, ULONG reg, ULONG value);
void vHwlWaitRegPacket(ULONG*& at, ULONG reg, ULONG reference, ULONG mask, ULONG interval);
void vHwlEmitType0(CmdBuf* cmdbuf, ULONG reg, ULONG value);

// The head's flip control (and on its first use its master-update mode); the multi-GPU state answer.
ULONG ulHwlSetFlipMode(DeviceRecord* device, const HwlFlipRegs& regs, const HwlFlipModes& modes, ULONG head,
                       ULONG immediate);
// The wait on each present head's surface-update status (heads: bit per head).
void vHwlEmitPendingFlipWait(DeviceRecord* device, const HwlFlipRegs& regs, ULONG heads, ULONG interval);
// The heads the display drives (bit 0 head 0, bit 1 head 1): word 11 of the first display-event area.
ULONG ulHwlHeadMask(const DeviceRecord* device);
// The raw line counter of a head mapped through its timing words.
ULONG ulHwlRawScanLine(DeviceRecord* device, const HwlFlipRegs& regs, ULONG head);
// The vertical-line window wait on the first primary's height, and `count` line-toggle waits.
void vHwlAfrVLineWait(DeviceRecord* device, const HwlFlipRegs& regs, ULONG interval);
void vHwlAfrHLineWait(ULONG count, DeviceRecord* device, const HwlFlipRegs& regs, ULONG interval);
