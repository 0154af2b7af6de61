// Compiling one variant: the steps of the compile driver built so far.
#pragma once
#include "swvertex/swv_compile_state.h"

// Top level (label SWV_LABEL_MAIN): walks the list to its first function, tracking branch nesting in the
// emitter's if and loop stacks; a call whose function the emitter's function table has not marked scans the
// list for that function, which records {label, 1 when called inside a nesting level}; any other label
// scans for that function alone. 0 or 3.
DWORD dSwvScanBranchNesting(SwvEmitter* pEmitter, const SwvIlInstr* pList, DWORD ulCount, DWORD ulLabel, DWORD ulDepth);
