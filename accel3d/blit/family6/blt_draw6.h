// Family-6 3D-engine draw path. Not built yet: RunDrawPath declines every pass (4) so callers
// fall back, and the pre-draw steps of a pass have nothing to do.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"

class BltDevice6;
struct BltOpState;

uint32_t RunDrawPath(BltDevice6& device, BltOpState* op);
uint32_t CreateDitherTexture(BltDevice6& device, BltOpState* op);
uint32_t RefillSampleMask(BltDevice6& device, BltOpState* op, const BltSurfaceDesc& target);
uint32_t RewriteMeta2(BltDevice6& device, BltOpState* op, const BltSurfaceDesc& target);
