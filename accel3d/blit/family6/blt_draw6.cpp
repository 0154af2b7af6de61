#include "blt_draw6.h"
#include "blt_device6.h"

uint32_t RunDrawPath(BltDevice6&, BltOpState*) { return BLT_UNSUPPORTED; }
uint32_t CreateDitherTexture(BltDevice6&, BltOpState*) { return BLT_OK; }
uint32_t RefillSampleMask(BltDevice6&, BltOpState*, const BltSurfaceDesc&) { return BLT_OK; }
uint32_t RewriteMeta2(BltDevice6&, BltOpState*, const BltSurfaceDesc&) { return BLT_OK; }
