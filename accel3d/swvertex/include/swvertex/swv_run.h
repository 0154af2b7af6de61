// Batch run over the worker parts, the fork-join with the context's worker threads, and the per-draw clip
// state that reaches batch record 0 and the clipper.
#pragma once
#include "swvertex/swv_exec_context.h"

// Run flags (the context word the batch processors set; copied into the batch record).
constexpr DWORD SWV_RUN_OUTPUTS = 0x01;        // outputs go to the bound output streams
constexpr DWORD SWV_RUN_REBIND_TAIL = 0x02;    // the remainder runs variant 0 with its own pointers
constexpr DWORD SWV_RUN_BIND_POSITION = 0x04;  // the position output too; no remainder run
constexpr DWORD SWV_RUN_AUX_POSITIONS = 0x08;  // clip-space positions, 16 bytes per vertex
constexpr DWORD SWV_RUN_BOX = 0x20;
constexpr DWORD SWV_RUN_PACKED = 0x40;
// Context flags read by the run.
constexpr DWORD SWV_CTX_INPUT_STRIDE_0 = 0x400;
constexpr DWORD SWV_CTX_OUTPUT_STRIDE_0 = 0x800;
constexpr DWORD SWV_CTX_OUTPUT0_AUX = 0x8000;
constexpr DWORD SWV_DRAW_VIEWPORT = 0x20;  // draw flag: the position writer maps to the viewport

constexpr DWORD SWV_LANES = 4;
constexpr DWORD SWV_MAX_OUTPUT_STRIDE = 256;  // one lane of the part's local output area
constexpr LONG SWV_BR_GROUP_STRIDES = 0x080, SWV_BR_RESERVED = 0x840, SWV_BR_FETCH = 0x858,
               SWV_BR_SPECIAL_INPUT = 0x95C;
constexpr DWORD SWV_BOX_START_MIN = 0x7DCCCCCE, SWV_BOX_START_MAX = 0xFDCCCCCE;

// Run parameter words of the run (SwvRunParams, by position).
constexpr DWORD SWV_RP_DRAW_FLAGS = 1, SWV_RP_KIND = 2, SWV_RP_INDEX_SIZE = 8, SWV_RP_INDEX_DATA = 9,
                SWV_RP_BASE_VERTEX = 13, SWV_RP_FIRST_VERTEX = 14, SWV_RP_LAST_VERTEX = 15,
                SWV_RP_SPECIAL_INPUT = 18;

// The generated program: ECX the part's register-file copy, EDX the vertex count, its batch record on the
// stack, removed by the program.
using PFN_SwvProgram = void(__attribute__((fastcall)) *)(BYTE* pbCopy, DWORD ulVertices, BYTE* pbRecord);

// The per-draw output state the draw set-up fills.
struct SwvOutputState {
  void* pEngine;
  float afGuardBand[4];  // in the order gR, gL, gT, gB
  float afViewport[6];   // scale x, y, z, offset x, y, z
  float aafUserPlanes[SWV_MAX_USER_PLANES][4];
  DWORD ulUserPlanes;
  void* pvContext;
  PFN_SwvClipRange pfnDrawInternal;
  PFN_SwvClipPolygonOut pfnDrawClipped;
  void* pfnClipIndexed;
  DWORD aulReserved[2];
  DWORD ulOutputMode;
};
static_assert(sizeof(SwvOutputState) == 4 * (1 + 4 + 6 + 24 + 1 + 4 + 2 + 1));

// Runs the current program over the context's vertex count: 0; 1 no routine for the second stage; 2 no
// entry point, an input to replace that needs more than 256 bytes, or sizes past 32 bits; 3 out of memory.
DWORD dSwvRunBatch(SwvExecContext* pContext);
// Runs job 0 on the calling thread and jobs 1..n-1 on the engine's worker threads, then joins.
void vSwvForkJoin(DWORD ulParts, SwvJob* pFirstJob, SwvExecContext* pContext, PFN_WORKER_JOB pfnRoutine,
                  DWORD cjJobStride);
void APIENTRY vSwvRunJob(PVOID pvJob);
// 0; 2 for more than six user planes.
DWORD vSwvSetClipState(const SwvOutputState* pState, SwvExecContext* pContext);
