// Control-flow generators: per-lane counters in the batch record decide which lanes run; real branches are
// taken only when all four lanes agree.
#pragma once
#include "swvertex/swv_codegen.h"

constexpr LONG SWV_BR_IF = 0x7E0, SWV_BR_BREAK = 0x7F0, SWV_BR_CONTINUE = 0x800, SWV_BR_RETURN = 0x810;
constexpr DWORD SWV_LOOP_COUNT_MAX = 255;  // counted loops run at most this often
constexpr DWORD SWV_WHILE_ITERATIONS_MAX = 255;  // and while loops whose break never fires
constexpr DWORD SWV_CALL_DEPTH_MAX = 64;  // calls nested deeper (or recursing) are refused

void lSwvGenCounterPush(SwvCodegenOps* pOps, LONG lCounter);
void lSwvGenCounterPop(SwvCodegenOps* pOps, LONG lCounter);
// Mode bit 0: the lanes where source 0 compares true with 0.0 (cmpps predicate in the control field) return;
// mode bit 2: a real return, as the end of a function; neither bit: the RETURN-counter pop at the end of a
// group.
void lSwvGenReturnLanes(SwvCodegenOps* pOps, const SwvIlInstr* pInstr, DWORD ulMode);
DWORD lSwvInnermostLoopKind(const SwvBuffer* pLoopStack);
// Makes a source the constant the selector names (4: 0.0, 5: 1.0) in all four components: temporary 0,
// modifiers cleared.
void vSwvSetZeroSource(DWORD ulSelector, DWORD* pSource);
// At the end of generation: status 2 for an if, loop or function left open, a call whose function never
// came, and calls that recurse or nest past SWV_CALL_DEPTH_MAX.
void vSwvGenFlowEnd(SwvCodegenOps* pOps);
