// The chip's operation table: 105 slots on lines B and C, the first 103 on line A. Every slot
// takes two argument words (a record pointer where an operation needs more) and answers a word.
#pragma once
#include "cmmqs_objects.h"

struct CmmqsChip;
using CmmqsChipOp = ULONG_PTR (*)(CmmqsChip* chip, ULONG_PTR a, ULONG_PTR b);

enum CmmqsChipSlot : ULONG {
  kChipDestroy, kChipGetMicrocodeInfo, kChipGetMaxContextIndex, kChipCheckCode, kChipReserved4,
  kChipIsCapsFlagClear, kChipCheckPoolKind, kChipCheckPoolKindIndex, kChipReturnsOne, kChipGetTileAlignment,
  kChipGetValueA, kChipGetValueB, kChipWriteRegister8554, kChipEncodeApertureWord, kChipSetQueueThresholds,
  kChipCreateAddressLibrary, kChipDestroyAddressLibrary, kChipReserved17, kChipReserved18, kChipInitMicroEngine,
  kChipStartRing, kChipStopRing, kChipFlushHostPath, kChipReserved23, kChipWaitScanlineHead1,
  kChipWaitScanlineHead2, kChipWriteScratchTimestamp, kChipReserved27, kChipCompleteDeferred, kChipWriteCacheFlush,
  kChipWriteContextControl, kChipComputeSurfaceLayout, kChipSetClientRecord40, kChipSetClientRecord64,
  kChipPrepareCrossGpuStreams, kChipReleaseCrossGpuStreams, kChipRunCrossGpuStreams, kChipSetApertureWindow,
  kChipReportSurfaceA, kChipReportSurfaceB, kChipFillSurface, kChipCopySurface, kChipWriteRingWritePointer,
  kChipEnableReadPointerWriteBack, kChipDisableReadPointerWriteBack, kChipWaitGuiIdle, kChipWaitCpIdle,
  kChipRefreshReadPointer, kChipReserved48, kChipGetPacketOverhead, kChipWriteRegisterWord, kChipWriteRectPair,
  kChipWriteScreenScissor, kChipWriteIndirectBufferPacket, kChipReserved54, kChipReserved55, kChipReserved56,
  kChipReserved57, kChipGetWriteBackBlock, kChipSaveTimestampScratch, kChipForwardToService,
  kChipRestoreTimestampScratch, kChipEnableScratchWriteBack, kChipDisableScratchWriteBack, kChipSaveThrottleScratch,
  kChipRestoreThrottleScratch, kChipCheckRingPlacement, kChipReserved67, kChipCreateRing, kChipRunPinned,
  kChipWaitIdle, kChipReserved71, kChipWaitDisplayStatus, kChipIsAligned, kChipReserved74, kChipReserved75,
  kChipReserved76, kChipCreateEngineQueues, kChipSetClientCopyCallback, kChipCallClientCopyCallback,
  kChipCopyMemoryByRegisters, kChipReserved81, kChipReserved82, kChipComputeSurfaceRegisters,
  kChipCopySurfaceRegisterSets, kChipReserved85, kChipGetRegisterSetAddress, kChipGetRecordAddress,
  kChipPostingRead, kChipProgramSurfaceRegisterSet, kChipReserved90, kChipReserved91, kChipReserved92,
  kChipReserved93, kChipLoadMicrocode, kChipRefreshTileConfig, kChipAdjustSurfaceFlags, kChipHaltMicroEngine,
  kChipWriteSurfaceSetFlags, kChipWriteMeInitialize, kChipComputeMaxContextIndex, kChipIsAtOrBeyondLimit,
  kChipEmitTimestampAndRetire, kChipFlushHostPathDirect, kChipWriteHostPathFlushPacket,
  CMMQS_CHIP_SLOTS
};
static_assert(CMMQS_CHIP_SLOTS == 105);
constexpr ULONG CMMQS_CHIP_SLOTS_LINE_A = 103;

// The table of a chip line, and the base table of the common part (unset slots break into the
// debugger and answer 0; its slot 76 answers 7).
const CmmqsChipOp* pCmmqsChipOps(ULONG line);
const CmmqsChipOp* pCmmqsChipBaseOps();
// How many breaks the base table's unset slots took.
extern ULONG g_ulCmmqsChipDebugBreaks;

// Calls a slot of the chip's table; a slot beyond the chip's line answers 0.
ULONG_PTR ulCmmqsChipCall(CmmqsChip* chip, ULONG slot, ULONG_PTR a = 0, ULONG_PTR b = 0);
