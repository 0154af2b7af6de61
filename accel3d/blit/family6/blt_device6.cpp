#include "blt_device6.h"

// Family 6 uses the base context class.
BltContext* BltDevice6::CreateContext() { return pBltLibNew<BltContext>(); }

BltSurfaceLayout* BltDevice6::CreateSurfaceLayout(BltContext*) {
    return pBltLibNewSurfaceLayout<BltSurfaceLayout6>(this);
}
