// What the instruction list needs of the layers above it: the register allocator that watches every
// append, and the conditional-region test of the per-lane access layer.
#pragma once
#include "swvertex/swv_emit.h"

struct SwvRegAlloc;

// The engine's register allocator, reached through the emitter's owner; null while the emitter has none.
SwvRegAlloc* pSwvEmitterRegAlloc(SwvEmitter* pEmitter);
void vSwvRegNote(SwvRegAlloc* pAlloc, SwvIrInstr* pStaged);
bool bSwvInConditionalRegion(SwvRegAlloc* pAlloc);
