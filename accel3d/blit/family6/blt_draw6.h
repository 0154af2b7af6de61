// Family-6 3D-engine draw path: a pass is prepared (fill substitution, row splitting, format and
// source adjustments), cut into batches of rectangles that each reserve their whole command space
// first, and drawn with the per-kind state; and the three helper passes it runs through Execute.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"

class BltDevice6;
class BltContext6;
struct BltOpState;

constexpr uint32_t BLT6_MAX_ROW = 8192;

uint32_t RunDrawPath(BltDevice6& device, BltOpState* op);
uint32_t CreateDitherTexture(BltDevice6& device, BltOpState* op);
uint32_t RefillSampleMask(BltDevice6& device, BltOpState* op, const BltSurfaceDesc& target);
uint32_t RewriteMeta2(BltDevice6& device, BltOpState* op, const BltSurfaceDesc& target);

// The pieces of the path, for tests.
uint32_t PackColor6(uint32_t format, const uint32_t color[4]);
uint32_t PackSmallFloat6(float f, bool isSigned, uint32_t exponentBits, uint32_t mantissaBits);
void SubstituteFill(BltContext6& ctx, BltOpState* op);
uint32_t PrepareDraw(BltContext6& ctx, BltOpState* op);
uint32_t BuildRects(BltContext6& ctx, BltOpState* op);
uint32_t CheckSupport(BltContext6& ctx, const BltOpState& op);
bool IsRowSplitPass(const BltOpState& op);
