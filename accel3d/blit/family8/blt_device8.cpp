#include "blt_device8.h"

BltSurfaceLayout* BltDevice8::CreateSurfaceLayout(BltContext*) {
    return pBltLibNewSurfaceLayout<BltSurfaceLayout8>(this);
}
