#include "blt_dma6.h"
#include "blt_device6.h"

uint32_t RunCpDmaPath(BltDevice6&, BltOpState*) { return BLT_UNSUPPORTED; }
uint32_t RunDmaLinearPath(BltDevice6&, BltOpState*) { return BLT_UNSUPPORTED; }
uint32_t RunDmaTiledPath(BltDevice6&, BltOpState*) { return BLT_UNSUPPORTED; }
