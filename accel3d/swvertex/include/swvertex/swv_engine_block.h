// The engine instance: one block from allocate slot 0 behind an SwvBlockHeader; callers hold its data address.
#pragma once
#include "swvertex/swv_analysis.h"
#include "swvertex/swv_codegen.h"
#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_program.h"
#include "swvertex/swv_regalloc.h"

// The draw request: 71 parameter words, then primitives emitted and kept primitives that need clipping.
struct SwvRunParams {
  DWORD aulWords[SWV_RUN_PARAM_WORDS];
  DWORD aulResults[2];
};
static_assert(sizeof(SwvRunParams) == 73 * 4);

// Request records kept pre-seeded in the block: creation writes the engine into the first word of each.
struct SwvEngineRequests {
  SwvConstantWrite constants;
  SwvBindRequest bind;
  SwvRunParams run;
  SwvExecContext* pExecContext;
  SwvProgramDesc registration;
  SwvReleaseDesc release;
  SwvCopyElementsRequest copyElements;
  SwvFreeRequest free;
  SwvDrawDesc bindRange;  // its first word is the engine
  SwvDrawReleaseDesc drawRelease;
};

struct SwvEngine {
  SwvProgramKey aProgramKeys[SWV_PROGRAM_KEYS];  // one per key slot, folded by every registration
  SwvEngineRequests requests;
  DWORD ulModeFlags;
  SwvExecContext execContext;
  SwvCompileState compileState;
  SwvAnalysisState analysis;
  SwvCodegen codegen;
  SwvRegAlloc regAlloc;
  SwvEmitter emitter;
  SwvCallbacks callbacks;  // every sub-record points at this copy
};
static_assert(offsetof(SwvEngine, aProgramKeys) == 0);
