// The engine instance: one block from allocate slot 0 behind an SwvBlockHeader; callers hold its data address.
// Records of the engine's other layers join this block in their place as they are built: the program key
// slots lead it; the compile state, analysis state and code-generator record sit between the
// execution context and the register allocator.
#pragma once
#include "swvertex/swv_program.h"
#include "swvertex/swv_regalloc.h"

// Request records kept pre-seeded in the block: creation writes the engine into the first word of each.
struct SwvEngineRequests {
  SwvCopyElementsRequest copyElements;
  SwvFreeRequest free;
};

struct SwvEngine {
  SwvProgramKey aProgramKeys[SWV_PROGRAM_KEYS];  // one per key slot, folded by every registration
  SwvEngineRequests requests;
  DWORD ulModeFlags;
  SwvExecContext execContext;
  SwvRegAlloc regAlloc;
  SwvEmitter emitter;
  SwvCallbacks callbacks;  // every sub-record points at this copy
};
static_assert(offsetof(SwvEngine, aProgramKeys) == 0);
