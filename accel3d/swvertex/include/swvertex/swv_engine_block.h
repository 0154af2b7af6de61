// The engine instance: one block from allocate slot 0 behind an SwvBlockHeader; callers hold its data address.
// Records of the engine's other layers join this block in their place as they are built: the program key
// slots lead it; the compile state, analysis state, code-generator record and register allocator sit
// between the execution context and the emitter.
#pragma once
#include "swvertex/swv_exec_context.h"

// Request records kept pre-seeded in the block: creation writes the engine into the first word of each.
struct SwvEngineRequests {
  SwvCopyElementsRequest copyElements;
  SwvFreeRequest free;
};

struct SwvEngine {
  SwvEngineRequests requests;
  DWORD ulModeFlags;
  SwvExecContext execContext;
  SwvEmitter emitter;
  SwvCallbacks callbacks;  // every sub-record points at this copy
};
