// The routines generated once per engine: primitive walks, index range scans and the clipper's distances,
// interpolations and outcode; their offsets go to the execution context's 80-entry table.
#pragma once
#include "swvertex/swv_exec_context.h"

// Table entries.
constexpr DWORD SWV_ROUTINE_TRI = 0, SWV_ROUTINE_LINE = 44, SWV_ROUTINE_INDEXED_POINT = 60,
                SWV_ROUTINE_POINT_LIST = 64, SWV_ROUTINE_MANDATORY = 68, SWV_ROUTINE_SCAN16 = 69,
                SWV_ROUTINE_SCAN32 = 70;
constexpr DWORD SWV_ISA_NO_GENERATION_BIT = 0x100000;  // cleared while the routines are generated
constexpr DWORD SWV_PREGEN_RESERVE = 16200;

// Save-mask bits: pushed registers and the 16-byte stack alignment.
constexpr DWORD SWV_SAVE_EBX = 1u << 1, SWV_SAVE_ESI = 1u << 4, SWV_SAVE_EDI = 1u << 5, SWV_SAVE_EBP = 1u << 6,
                SWV_SAVE_ALIGN = 1u << 15, SWV_SAVE_ALIGN_MASK = 0x7FFF8000;

struct SwvPregenWork {
  SwvBuffer ir;
  SwvBuffer code;
  DWORD ulSerial;
  DWORD flSave;
  DWORD cjPushed;
  DWORD cjLocal;
};

// Index range scan record: minimum and maximum out, the indices and their count.
struct SwvScanJob {
  DWORD* pulMin;
  DWORD* pulMax;
  const void* pvIndices;
  DWORD ulCount;
};

DWORD dSwvPregenRoutines(SwvExecContext* pContext);
DWORD dSwvPregenBegin(SwvPregenWork* pWork, SwvExecContext* pContext, DWORD cjLocal);
LONG lSwvPregenEnd(SwvPregenWork* pWork, SwvExecContext* pContext);
void vSwvPregenPushRegs(SwvPregenWork* pWork, SwvEmitter* pEmitter);
void vSwvPregenAlignStack(SwvPregenWork* pWork, SwvEmitter* pEmitter);
void vSwvPregenRestoreStack(SwvPregenWork* pWork, SwvEmitter* pEmitter);
void vSwvPregenPopRegs(SwvPregenWork* pWork, SwvEmitter* pEmitter);

LONG lSwvGenTriRoutine(SwvExecContext* pContext, SwvPregenWork* pWork, DWORD ulIndexSize, DWORD bCull,
                       DWORD bDrop, DWORD bKeepOnly, DWORD bPrimBytes, DWORD bMark);
LONG lSwvGenLineRoutine(SwvExecContext* pContext, SwvPregenWork* pWork, DWORD bIndex32, DWORD bMark,
                        DWORD bCountClipped, DWORD bDrop);
LONG lSwvGenPointRoutine(SwvExecContext* pContext, SwvPregenWork* pWork, DWORD bList, DWORD bIndex32, DWORD bDrop);
LONG lSwvGenIndexScanRoutine(SwvExecContext* pContext, SwvPregenWork* pWork, DWORD ulIndexSize);
LONG lSwvGenDepthDistRoutine(SwvExecContext* pContext, SwvPregenWork* pWork, DWORD bFar);
LONG lSwvGenGuardDistRoutine(SwvExecContext* pContext, SwvPregenWork* pWork, DWORD ulAxis, DWORD ulSide);
LONG lSwvGenColourLerpRoutine(SwvExecContext* pContext, SwvPregenWork* pWork);
LONG lSwvGenPositionLerpRoutine(SwvExecContext* pContext, SwvPregenWork* pWork);
LONG lSwvGenOutcodeRoutine(SwvExecContext* pContext, SwvPregenWork* pWork);
