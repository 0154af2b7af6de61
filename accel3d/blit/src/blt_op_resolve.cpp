// Resolves, metadata expansions and the depth self copy.
#include "blt_ops.h"

namespace {
// Prepares resolves, metadata expansions and the depth copy as a single operation state over whole
// surfaces, or over one given rectangle for an expansion. The resolve entry settles the effective
// sample count and sub-mode first, because these decide which requests are refused and which of
// four execution routes is taken. The expansion entry maps the request kind to an operation kind
// and decides whether the surface is bound as colour target, depth target or both. As the state
// points at a rectangle on the stack, it is valid only until the entry returns.
BltRect WholeRect(const BltSurfaceDesc& d) { return {0, 0, (int32_t)d.Width, (int32_t)d.Height}; }
}  // namespace

uint32_t dBltOpResolve(BltContext* context, const BltResolveRequest* request) {
    const BltSurfaceDesc& src = request->Src;
    const BltSurfaceDesc& dst = request->Dst;
    const uint32_t mode = request->Mode;
    if (mode == 0) return BLT_OK;
    if (mode > 4) return BLT_INVALID;
    // A count of 0 means all of the source's samples.
    const uint32_t n = request->SampleCount ? request->SampleCount : src.SampleCount;
    // The sub-mode counts only when every source sample takes part. Asking for 4 samples of an
    // 8-sample source resets it to 0, so that request takes the plain route even if it named
    // sub-mode 3 or 4.
    const uint32_t subMode = n == src.SampleCount ? request->SubMode : 0;
    const bool filtered = mode == 2 && (subMode == 3 || subMode == 4);
    if (filtered && n != 4 && n != 8) return BLT_UNSUPPORTED;
    if ((mode == 1 || mode == 3) && !context->Device->CanResolve(&src, &dst)) return BLT_UNSUPPORTED;
    // Depth needs mode 2 and an explicit count of 1. The request's own field is tested, so a 0
    // that stands for a single-sample source is still refused.
    if ((src.IsDepth || dst.IsDepth) && !(mode == 2 && request->SampleCount == 1)) return BLT_UNSUPPORTED;

    const uint32_t f = request->Flags;
    // This is written to the context, not the state, so it stays set after the call. It comes
    // after the checks: a refused request leaves the earlier value in place.
    context->Predicated = (f >> 1) & 1;
    const BltRect rect = WholeRect(dst);
    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_RESOLVE;
    if (f & 1) op.OpFlags |= (1u << 7) | (1u << 8);
    if (f & (1u << 2)) op.OpFlags |= 1u << 27;
    if (f & (1u << 3)) op.OpFlags |= 1u << 28;
    if (src.Flags & BLT_DESC_PASS_BIT7) op.OpFlags |= BLT_OP_DESC_BIT7;
    op.Sources = &src;
    op.SourceCount = 1;
    vBltSetSampleInfo(&op, src);
    op.ResolveSamples = n;
    op.ResolveMode = mode;
    op.ResolveSubMode = subMode;
    op.WriteMask = 15;
    op.RectCount = 1;
    // Source and destination share one rectangle sized by the destination, so the resolve does not
    // scale.
    op.SrcRects = op.DstRects = &rect;
    if (dst.IsDepth) {
        op.DepthTarget = &dst;
    } else {
        op.Targets = &dst;
        op.TargetCount = 1;
    }
    op.PatternCount = request->PatternCount;
    op.PatternMode = request->PatternMode;
    op.PatternData = request->PatternData;
    op.PatternWidth = request->PatternWidth;
    op.PatternHeight = request->PatternHeight;
    op.PatternPositions = request->PatternPositions;

    // The filtered route requires mode 2, so these tests exclude one another and their order does
    // not matter. Modes 1 and unfiltered 2 fall through to the plain pass.
    if (mode == 3) return dBltResolveThroughMetadata(&op);
    if (filtered) return dBltFilteredResolve(&op);
    if (mode == 4) return dBltResolveThroughMask(&op);
    return dBltExecute(&op);
}

uint32_t dBltOpDecompress(BltContext* context, const BltDecompressRequest* request) {
    const BltSurfaceDesc& s = request->Surface;
    const uint32_t f = request->Flags;
    const bool inPlace = (f & 1) != 0;
    if (request->Kind > 3) return BLT_INVALID;
    // Kinds 0 and 3 bind just the surface itself and have no place for a separate target, so they
    // are accepted in place only.
    if ((request->Kind == 0 || request->Kind == 3) && !inPlace) return BLT_UNSUPPORTED;

    BltOpState op;
    vBltInitOpState(&op, context);
    // In place, the second binding of kinds 1 and 2 is the surface itself.
    const BltSurfaceDesc* other = inPlace ? &s : &request->Target;
    switch (request->Kind) {
        case 0:
            // Both metadata allocations must exist for the mask expansion. A multisampled surface
            // lacking one can still get the colour expansion below if its flag is set.
            if (s.SampleCount > 1 && (s.Flags & BLT_DESC_BOTH_META) && s.MetaAllocation && s.Meta2Allocation) {
                op.Kind = BLT_KIND_MASK_EXPAND;
            } else if (s.Flags & BLT_DESC_COLOR_META) {
                op.Kind = BLT_KIND_META_EXPAND;
            } else {
                return BLT_OK;  // no metadata in use: nothing to expand
            }
            op.Targets = &s;
            op.TargetCount = 1;
            break;
        case 1:
            op.Kind = BLT_KIND_DEPTH_EXPAND;
            op.DepthTarget = &s;
            op.DepthTarget2 = other;
            break;
        case 2:
            op.Kind = BLT_KIND_DEPTH_STENCIL_EXPAND;
            op.Targets = &s;
            op.TargetCount = 1;
            op.DepthTarget = other;
            break;
        // Only kind 3 gets here, since larger values were refused above.
        default:
            op.Kind = BLT_KIND_THIRD_EXPAND;
            op.Targets = &s;
            op.TargetCount = 1;
            break;
    }
    if (f & (1u << 1)) op.OpFlags2 |= 1u << 0;
    if (f & (1u << 2)) op.OpFlags2 |= 1u << 1;
    if (s.Flags & BLT_DESC_PASS_BIT7) op.OpFlags |= BLT_OP_DESC_BIT7;
    vBltSetSampleInfo(&op, s);
    op.WriteMask = 15;
    // Bit 2 does two things that belong together: it sets the state's option bit above and
    // replaces the whole surface with the request's rectangle.
    const BltRect rect = (f & (1u << 2)) ? request->Rect : WholeRect(s);
    op.RectCount = 1;
    op.SrcRects = op.DstRects = &rect;
    vBltSetPattern(&op, request->PatternCount, request->Pattern);
    return dBltExecute(&op);
}

uint32_t dBltOpSelfCopy(BltContext* context, const BltSelfCopyRequest* request) {
    // Each side gets its own full rectangle, so the sizes may differ and no equality is checked
    // here. The sample info below follows the depth target, the surface being written.
    const BltRect srcRect = WholeRect(request->Src), dstRect = WholeRect(request->DepthTarget);
    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_DEPTH_COPY;
    op.Sources = &request->Src;
    op.SourceCount = 1;
    op.DepthTarget = &request->DepthTarget;
    vBltSetSampleInfo(&op, request->DepthTarget);
    op.WriteMask = 15;
    op.RectCount = 1;
    op.SrcRects = &srcRect;
    op.DstRects = &dstRect;
    return dBltExecute(&op);
}
