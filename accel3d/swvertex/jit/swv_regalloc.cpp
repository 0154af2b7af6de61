// Register allocator. Only the hooks the instruction list calls exist so far; with no allocator linked to
// an emitter they leave the appended instruction as it is.
#include "swv_jit_links.h"

SwvRegAlloc* pSwvEmitterRegAlloc(SwvEmitter*) { return nullptr; }

void vSwvRegNote(SwvRegAlloc*, SwvIrInstr*) {}

bool bSwvInConditionalRegion(SwvRegAlloc*) { return false; }
