// Compiling one variant: the steps of the compile driver built so far.
#pragma once
#include "swvertex/swv_compile_state.h"

// Top level (label SWV_LABEL_MAIN): walks the list to its first function, tracking branch nesting in the
// emitter's if and loop stacks; a call whose function the emitter's function table has not marked scans the
// list for that function, which records {label, 1 when called inside a nesting level}; any other label
// scans for that function alone. 0 or 3.
DWORD dSwvScanBranchNesting(SwvEmitter* pEmitter, const SwvIlInstr* pList, DWORD ulCount, DWORD ulLabel, DWORD ulDepth);

// The current variant's set-up code (input defaults, broadcast constants, per-batch words, index vector,
// bounding-box seeds, 64-byte pad): the emitter status, or 2 for a table naming no register slot.
DWORD dSwvEmitVariantSetup(SwvCompileState* pState, const DWORD* pulDescription, BOOL bHoist);
// Phase 1: special input 11 once per batch; phase 0: the vertex index into special input 10 or 9, per group.
DWORD dSwvEmitSpecialInputs(SwvCompileState* pState, DWORD ulPhase);
// The current variant's list into its IR list, passes included: 0, 2, 3 or the emitter's error status.
DWORD dSwvCompileVariant(SwvCompileState* pState);
// The IR list into bytes with its branches resolved; the compile state's code totals grow.
DWORD dSwvEncodeProgram(SwvBuffer* pOut, SwvCompileState* pState, SwvBuffer* pIrList);
// Shader type 2: finds or generates the variant's four input routines (offsets into description words
// 192-195): 0, 1 for a routine that could not be generated, or 3.
DWORD dSwvRegisterInputRoutines(SwvCompileState* pState);
