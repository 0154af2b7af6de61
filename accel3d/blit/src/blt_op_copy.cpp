// Copies: surface copies with their YUV and clip-list rewrites, buffer copies and transfers.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include "blt_ops.h"
#include "blt_views.h"

namespace {

// Builds the pass options bit by bit from the request's flags. Bit 11 of the result comes from the
// source format, not from a flag. Flag bits that no line tests, such as 0 and 6, leave no trace
// here.
uint32_t CopyOpFlags(uint32_t f, uint32_t srcFormat) {
    uint32_t of = 0;
    if (f & (1u << 1)) of |= 1u << 7;
    if (f & (1u << 7)) of |= 1u << 8;
    if (f & (1u << 2)) of |= 1u << 9;
    if (f & (1u << 3)) of |= 1u << 10;
    if (bBltHasAlpha(srcFormat)) of |= 1u << 11;
    if (f & (1u << 4)) of |= 1u << 14;
    if (f & (1u << 5)) of |= 1u << 15;
    // Flag bits 8 to 14 move as one group to bits 16 to 22, so a flag word of 0x4100 contributes
    // 0x410000.
    of |= ((f >> 8) & 0x7F) << 16;
    if (f & (1u << 15)) of |= 1u << 24;
    return of;
}

// Only the padded row count decides; Height is not looked at.
bool IsLinearBuffer(const BltSurfaceDesc& d) { return d.TileMode == 0 && d.PaddedHeight == 1; }

// Comparing bytes equals comparing coordinates only while BltRect holds nothing but its
// coordinates and has no padding.
bool SameRect(const BltRect& a, const BltRect& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// The destination of a pass sits in Targets or, for depth destinations, in DepthTarget.
void SetDestination(BltOpState* op, const BltSurfaceDesc* dst) {
    // A non-null DepthTarget marks a depth pass, and dBltOpCopy sets just one of the two pointers,
    // so replacing the one in use keeps the kind of destination. The state stores the bare
    // pointer: the caller's descriptor must stay in scope until the pass has executed.
    if (op->DepthTarget) {
        op->DepthTarget = dst;
    } else {
        op->Targets = dst;
    }
}

// A null source list means that the source uses the destination's rectangles.
const BltRect* SourceRects(const BltOpState& op) { return op.SrcRects ? op.SrcRects : op.DstRects; }

// One rectangle with a clip list draws the clip rectangles, each clipped by that rectangle.
void ClipSwap(BltOpState* op) {
    // After the swap the same clip rectangles serve both sides, which holds only when source and
    // destination are both rotated or both unrotated.
    const bool rotationsAgree = ((op->OpFlags & BLT_OP_ROTATE_DST) != 0) == ((op->OpFlags & BLT_OP_ROTATE_SRC) != 0);
    if (op->RectCount != 1 || op->ClipCount == 0 || !rotationsAgree) return;
    // Clip rectangles are in destination coordinates. With a source rectangle at another place
    // they would read the wrong pixels, so the swap needs both rectangles to be equal.
    if (op->SrcRects && !SameRect(op->SrcRects[0], op->DstRects[0])) return;
    const BltRect* requestRect = op->DstRects;
    // The order matters: ClipCount and ClipRects are read before they are overwritten. One
    // rectangle (0, 0, 100, 100) with three clips becomes three rectangles with the single clip
    // (0, 0, 100, 100).
    op->RectCount = op->ClipCount;
    op->DstRects = op->ClipRects;
    if (op->SrcRects) op->SrcRects = op->ClipRects;
    op->ClipCount = 1;
    op->ClipRects = requestRect;
}

// Copies the rectangle list with every coordinate shifted right by one (chroma planes).
bool HalveRects(const BltRect* in, uint32_t count, BltRect* out) {
    // A null output is a scratch list that could not be allocated; the caller turns false into
    // BLT_OUT_OF_MEMORY.
    if (out == nullptr) return false;
    // Odd edges round down: left 3 and right 7 become 1 and 3.
    for (uint32_t i = 0; i < count; ++i)
        out[i] = {in[i].left >> 1, in[i].top >> 1, in[i].right >> 1, in[i].bottom >> 1};
    return true;
}

// Copies the rectangle list with the x coordinates divided by two (4:2:2 pixel pairs).
bool HalveX(const BltRect* in, uint32_t count, BltRect* out) {
    if (out == nullptr) return false;
    // Division rounds toward zero, so an x of -3 becomes -1, and 7 becomes 3. The y coordinates
    // stay, because 4:2:2 halves the chroma in x alone.
    for (uint32_t i = 0; i < count; ++i) out[i] = {in[i].left / 2, in[i].top, in[i].right / 2, in[i].bottom};
    return true;
}

// The padded height is taken from the halved height, not from its own old value. A luma plane of
// 1920 by 1080 with pitch 2048 becomes 960 by 540 with pitch 1024 and 540 padded rows.
void HalveLumaToChroma(BltSurfaceDesc* d) {
    d->Width /= 2;
    d->Pitch /= 2;
    d->Height /= 2;
    d->PaddedHeight = d->Height;
}

// Every copy program samples its sources as textures, the linear-source, keyed and dithered ones
// included, but a tile-mode-0 source is bound as a buffer read by element, which none can read:
// such a pass is refused before it writes a word. Single rows reach the draw as byte copies,
// whose pieces the row split lays out as textures.
uint32_t ExecutePass(BltOpState* op) {
    for (uint32_t k = 0; k < op->SourceCount; ++k)
        if (op->Sources[k].TileMode == 0) return BLT_UNSUPPORTED;
    return dBltExecute(op);
}

// Works in one of two ways: a copy that covers both surfaces moves all planes in a single byte
// pass, and any other copy draws luma first and then chroma with halved rectangles. The offsets so
// and dOff are already part of the two addresses and are passed only to place the YV12 chroma
// planes.
uint32_t PlanarToPlanar(BltOpState* op, const BltSurfaceDesc& src, const BltSurfaceDesc& dst, int64_t so, int64_t dOff) {
    if (src.Format != dst.Format) return BLT_UNSUPPORTED;  // a plain copy cannot reorder planes
    BltSurfaceDesc s = src, d = dst;
    if (op->RectCount == 1 && RectCoversSurface(SourceRects(*op)[0], src) && RectCoversSurface(op->DstRects[0], dst)) {
        for (BltSurfaceDesc* x : {&s, &d}) {
            // The chroma of a 4:2:0 surface takes half as many bytes as its luma, so 1080 padded
            // rows become 1620 rows of single bytes. Width becomes the pitch, which lets one
            // rectangle span the row padding as well.
            x->PaddedHeight = x->PaddedHeight * 3 / 2;
            x->Width = x->Pitch;
            x->Height = x->PaddedHeight;
            x->Format = BLT_FMT_R8_UINT;
        }
        const BltRect sr = {0, 0, (int32_t)s.Pitch, (int32_t)s.PaddedHeight};
        const BltRect dr = {0, 0, (int32_t)d.Pitch, (int32_t)d.PaddedHeight};
        op->Sources = &s;
        SetDestination(op, &d);
        op->SrcRects = &sr;
        op->DstRects = &dr;
        return ExecutePass(op);
    }

    // Seen as R8, each element is one luma byte, so the request's rectangles apply to this pass
    // unchanged.
    s.Format = d.Format = BLT_FMT_R8_UINT;
    op->Sources = &s;
    SetDestination(op, &d);
    uint32_t status = ExecutePass(op);
    if (status != BLT_OK) return status;

    // The state keeps pointers into these lists, so they have to live until the last chroma pass.
    // Both are filled before the state is changed, since SourceRects may fall back on the
    // destination list.
    BltRectScratch srcRects(op->RectCount), dstRects(op->RectCount);
    if (!HalveRects(SourceRects(*op), op->RectCount, srcRects.Rects()) ||
        !HalveRects(op->DstRects, op->RectCount, dstRects.Rects()))
        return BLT_OUT_OF_MEMORY;
    op->SrcRects = srcRects.Rects();
    op->DstRects = dstRects.Rects();
    // Taken from the unhalved descriptors: this is the luma plane's size, and so the distance to
    // the chroma data.
    const uint64_t srcPlane = (uint64_t)src.Pitch * src.Height, dstPlane = (uint64_t)dst.Pitch * dst.Height;
    HalveLumaToChroma(&s);
    HalveLumaToChroma(&d);
    if (src.Format != BLT_FMT_YV12) {
        // Interleaved chroma goes in one pass with two bytes per element. Pitch counts elements,
        // so a luma pitch of 2048 bytes becomes 1024 pairs, the same number of bytes per row.
        s.Format = d.Format = BLT_FMT_RG8_UINT;
        vBltAddAddress(&s, srcPlane);
        vBltAddAddress(&d, dstPlane);
        return ExecutePass(op);
    }
    // The address already includes the whole offset, while a chroma plane takes half of it. With
    // so = 4096, adding the plane size less 2048 leaves the pass at the plane's start plus 2048.
    vBltAddAddress(&s, srcPlane - (uint64_t)(so >> 1));
    vBltAddAddress(&d, dstPlane - (uint64_t)(dOff >> 1));
    status = ExecutePass(op);
    if (status != BLT_OK) return status;
    // Each chroma plane has half the pitch and half the rows, a quarter of the luma plane: for
    // 2048 by 1080 the second one lies 552960 bytes after the first.
    vBltAddAddress(&s, srcPlane / 4);
    vBltAddAddress(&d, dstPlane / 4);
    return ExecutePass(op);
}

// Kind 11: planes of the source drawn into a packed destination, x in pixel pairs.
uint32_t TwoPlaneConversion(BltOpState* op, const BltSurfaceDesc& src, int64_t so, const BltSurfaceDesc* dstViews,
                            uint32_t sourceCount) {
    BltSurfaceDesc srcViews[3];
    vBltPlaneViews(src, so, false, srcViews);
    BltRectScratch dstRects(op->RectCount);
    // Only the destination list is halved, because one destination element holds two pixels: x
    // from 0 to 640 becomes 0 to 320. A source list stays as the request gave it.
    if (!HalveX(op->DstRects, op->RectCount, dstRects.Rects())) return BLT_OUT_OF_MEMORY;
    op->Kind = BLT_KIND_YUV_PLANES;
    op->Sources = srcViews;
    op->SourceCount = sourceCount;
    SetDestination(op, dstViews);
    op->DstRects = dstRects.Rects();
    return ExecutePass(op);
}

bool RectsSameSize(const BltOpState& op) {
    // Without a source list the destination is compared with itself, and the answer is true.
    const BltRect* s = SourceRects(op);
    for (uint32_t i = 0; i < op.RectCount; ++i) {
        // Widening to 64 bits first keeps the difference of two extreme coordinates from
        // overflowing.
        if ((int64_t)s[i].right - s[i].left != (int64_t)op.DstRects[i].right - op.DstRects[i].left) return false;
        if ((int64_t)s[i].bottom - s[i].top != (int64_t)op.DstRects[i].bottom - op.DstRects[i].top) return false;
    }
    return true;
}

// AYUV has four bytes per pixel and the other packed formats two. Integer formats of the same size
// carry the bytes over without conversion.
uint32_t PackedAsRaw(uint32_t format) { return format == BLT_FMT_AYUV ? BLT_FMT_BGRA8_UINT : BLT_FMT_RG8_UINT; }

// One pass of a copy, by the formats of its two sides.
uint32_t CopyPass(BltOpState* op, const BltSurfaceDesc& src, const BltSurfaceDesc& dst, int64_t so, int64_t dOff) {
    // bBltIsPlanarFormat also accepts the packed YUV formats, as the YUY2 and AYUV cases below
    // show. The truly 4:2:0 formats are told apart by the second pair of tests, and the branches
    // depend on that order.
    const bool sp = bBltIsPlanarFormat(src.Format), dp = bBltIsPlanarFormat(dst.Format);
    const bool s420 = bBltIs420Format(src.Format), d420 = bBltIs420Format(dst.Format);
    if (sp && dp) {
        if (s420 && d420) return PlanarToPlanar(op, src, dst, so, dOff);
        if (s420) {
            if (dst.Format != BLT_FMT_YUY2) return BLT_UNSUPPORTED;
            BltSurfaceDesc dstViews[3];
            vBltPlaneViews(dst, dOff, false, dstViews);
            return TwoPlaneConversion(op, src, so, dstViews, src.Format == BLT_FMT_YV12 ? 3 : 2);
        }
        if (d420) return BLT_UNSUPPORTED;
        // A raw copy of two-byte elements suits only an unscaled copy, since two neighbouring
        // elements share one pair of chroma values and scaling would tear them apart. AYUV keeps
        // its own chroma in every pixel, so it is copied raw at any size.
        if (RectsSameSize(*op) || src.Format == BLT_FMT_AYUV) {
            BltSurfaceDesc s = src, d = dst;
            s.Format = PackedAsRaw(src.Format);
            d.Format = PackedAsRaw(dst.Format);
            op->Sources = &s;
            SetDestination(op, &d);
            return ExecutePass(op);
        }
        return TwoPlaneConversion(op, src, so, &dst, 2);
    }
    if (sp) {
        BltSurfaceDesc srcViews[3];
        vBltPlaneViews(src, so, false, srcViews);
        op->Kind = BLT_KIND_YUV_MATRIX;
        op->Sources = srcViews;
        // YV12 keeps its two chroma planes apart and needs three sources; the other formats bind
        // two views.
        op->SourceCount = src.Format == BLT_FMT_YV12 ? 3 : 2;
        // A request that already asks for a matrix keeps its own BlendParams; otherwise the
        // device's matrix goes in through the same pointer. The state is this pass's own copy, so
        // the change does not reach the next sample's pass.
        if (!(op->OpFlags & BLT_OP_YUV_MATRIX)) {
            op->OpFlags |= BLT_OP_YUV_MATRIX;
            op->BlendParams = reinterpret_cast<const uint32_t*>(op->Context->Device->YuvMatrix);
        }
        return ExecutePass(op);
    }
    // There is no conversion from other formats into YUV.
    if (dp) return BLT_UNSUPPORTED;
    return ExecutePass(op);
}

// A raw copy blends its source in with the request's factors (source, destination). Blending with
// one and zero, writing every channel between equal formats with no other option, it leaves the
// source's bytes, as a byte copy does.
constexpr uint32_t kBlendZero = 0, kBlendOne = 1;
bool IsPlainRawCopy(const BltCopyDesc& r, const BltSurfaceDesc& src, const BltSurfaceDesc& dst) {
    // The predication flag is masked out because CopyAsBuffer can pass it on. Any other flag
    // beside the raw one, a partial write mask or a clip list rules the byte copy out.
    return (r.Flags & ~BLT_COPY_PREDICATED) == BLT_COPY_RAW && r.ExtraWord0 == kBlendOne &&
           r.ExtraWord1 == kBlendZero && ulBltWriteMask(r.WriteMask) == 15 && r.ClipCount == 0 &&
           src.Format == dst.Format;
}

// A copy between two one-row buffers with no options is a byte copy of the rectangles' span.
uint32_t CopyAsBuffer(BltContext* context, BltOpState* op, BltCopyDesc* request, const BltSurfaceDesc& src,
                      const BltSurfaceDesc& dst) {
    // Here the source list is required; the fallback to the destination's rectangles does not
    // apply.
    if (request->SrcRects == nullptr) return BLT_INVALID;
    const BltRect& sr = request->SrcRects[0];
    const BltRect& dr = request->DstRects[0];
    const int64_t width = (int64_t)dr.right - dr.left;
    // A byte copy cannot scale, so both widths must match. Zero width passes and ends as a copy of
    // size 0, and the refusal of negative left edges keeps the unsigned casts below exact.
    if ((int64_t)sr.right - sr.left != width || width < 0 || sr.left < 0 || dr.left < 0) return BLT_INVALID;
    const uint32_t s = context->Device->FormatTable->ElementBytes(dst.Format, 0);
    // The size field has 32 bits: with 4-byte elements, a width of 0x40000000 would already need
    // 33.
    if (s == 0 || (uint64_t)width * s > 0xFFFFFFFFu) return BLT_UNSUPPORTED;
    // The byte copy knows no row ends: a rectangle past either row moves only what both rows hold.
    const int64_t fits = std::min<int64_t>((int64_t)dst.Width - dr.left, (int64_t)src.Width - sr.left);
    // With a destination 100 wide, a left edge of 90 and a width of 20, at most 10 elements move.
    // A left edge beyond the row makes the room negative, which becomes 0.
    const int64_t moved = std::max<int64_t>(0, std::min<int64_t>(width, fits));

    BltBufferCopyRequest buffer = {};
    buffer.Flags = (dst.Flags & BLT_DESC_BUFFER_OPTION) ? 1u << 5 : 0;
    // dBltOpBufferCopy sets the context's predication again from this bit, so leaving it out would
    // undo what dBltOpCopy has set.
    if (request->Flags & BLT_COPY_PREDICATED) buffer.Flags |= 1;
    buffer.DstAllocation = dst.Allocation;
    buffer.DstAddress.Set(dst.GpuAddress.Value() + (uint64_t)s * (uint32_t)dr.left);
    buffer.SrcAllocation = src.Allocation;
    buffer.SrcAddress.Set(src.GpuAddress.Value() + (uint64_t)s * (uint32_t)sr.left);
    buffer.Size = (uint32_t)(moved * s);
    const uint32_t status = dBltOpBufferCopy(context, &buffer);
    // A refused byte copy reports no bytes left, yet moved nothing.
    op->RectsDone = status == BLT_OK && buffer.BytesNotDone == 0 ? 1 : 0;
    return dBltComplete(*op, status, &request->RectsNotDone);
}

// Per-sample destinations run one pass per selected sample; the first failing pass ends the loop.
template <class Pass>
uint32_t RunSamplePasses(BltOpState* op, bool perSample, uint32_t sampleMask, Pass pass, BltOpState* last) {
    *last = *op;
    // A mask of 5 runs samples 0 and 2. A mask without any of the low four bits runs no pass and
    // returns BLT_OK. Without per-sample access the mask is ignored and one pass runs with index
    // 0.
    for (uint32_t k = 0; k < (perSample ? 4u : 1u); ++k) {
        if (perSample && !(sampleMask & (1u << k))) continue;
        // A pass rewrites rectangle lists, formats and descriptor pointers in its state, so each
        // sample starts again from the untouched one.
        BltOpState p = *op;
        p.SampleIndex = k;
        p.RectsDone = p.ClipRectsDone = 0;
        const uint32_t status = pass(&p);
        *last = p;
        if (status != BLT_OK) return status;
    }
    return BLT_OK;
}

}  // namespace

uint32_t dBltOpCopy(BltContext* context, BltCopyDesc* request) {
    const uint32_t rectCount = ulBltCount(request->RectCount);
    // Refused before the context is changed, so a bad request leaves no state behind.
    if (request->DstRects == nullptr || (request->ClipCount && request->ClipRects == nullptr)) return BLT_INVALID;
    if (!bBltRectsOrdered(request->DstRects, rectCount) || !bBltRectsOrdered(request->SrcRects, rectCount))
        return BLT_INVALID;
    const uint32_t f = request->Flags;
    // Written on every call, so that predication from an earlier operation does not carry over.
    context->Predicated = (f & BLT_COPY_PREDICATED) ? 1 : 0;

    // The offsets are applied to local copies; the request's descriptors keep their addresses.
    BltSurfaceDesc src = request->Src, dst = request->Dst;
    vBltAddAddress(&src, request->SrcOffset.Value());
    vBltAddAddress(&dst, request->DstOffset.Value());

    BltOpState op;
    vBltInitOpState(&op, context);
    // A depth destination takes precedence: the raw flag then has no influence on the kind.
    if (dst.IsDepth == 1) {
        op.Kind = BLT_KIND_DEPTH_COPY;
        op.DepthTarget = &dst;
    } else {
        op.Kind = (f & BLT_COPY_RAW) ? BLT_KIND_RAW_COPY : BLT_KIND_COPY;
        op.Targets = &dst;
        op.TargetCount = 1;
    }
    op.Sources = &src;
    op.SourceCount = 1;
    op.OpFlags = CopyOpFlags(f, src.Format);
    op.Param = request->Param;
    // The source order is always computed, with rotation 0 unless the source flag is set, whereas
    // the destination order is touched only on request. Both read the same RotationOrSwizzle
    // field.
    vBltSourceCornerOrder(op.SrcCornerOrder, (f & BLT_COPY_ROTATE_SRC) ? request->RotationOrSwizzle : 0,
                          (f & BLT_COPY_MIRROR_A) != 0, (f & BLT_COPY_MIRROR_B) != 0);
    if (f & BLT_COPY_ROTATE_DST) vBltDestCornerOrder(op.CornerOrder, request->RotationOrSwizzle);
    vBltSetSampleInfo(&op, dst);
    op.RectCount = rectCount;
    op.SrcRects = request->SrcRects;
    op.DstRects = request->DstRects;
    op.ClipCount = request->ClipCount;
    op.ClipRects = request->ClipRects;
    op.SrcColorKey = request->SrcColorKey;
    op.DstColorKey = request->DstColorKey;
    op.Rotation = request->RotationOrSwizzle;
    op.WriteMask = ulBltWriteMask(request->WriteMask);
    op.BlendParams = request->BlendParams;
    op.ExtraWord0 = request->ExtraWord0;
    op.ExtraWord1 = request->ExtraWord1;
    op.ExtraBlock = request->ExtraBlock;
    op.Option = request->Option;
    vBltSetPattern(&op, request->PatternCount, request->Pattern);

    // A pair of linear buffers that fails this test goes on to the draw path, where ExecutePass
    // refuses a non-YUV source because of its tile mode 0.
    if (IsLinearBuffer(src) && IsLinearBuffer(dst) && (f == 0 || IsPlainRawCopy(*request, src, dst)))
        return CopyAsBuffer(context, &op, request, src, dst);

    // The YUV rewrites rescale the rectangle list but leave the clip list alone, so the two lists
    // cannot trade places there.
    if (!bBltIsPlanarFormat(src.Format) && !bBltIsPlanarFormat(dst.Format)) ClipSwap(&op);
    const int64_t so = (int64_t)request->SrcOffset.Value(), dOff = (int64_t)request->DstOffset.Value();
    BltOpState last;
    const uint32_t status = RunSamplePasses(&op, (dst.Flags & BLT_DESC_PER_SAMPLE) != 0, request->SampleMask,
                                            [&](BltOpState* p) { return CopyPass(p, src, dst, so, dOff); }, &last);
    return dBltComplete(last, status, &request->RectsNotDone);
}

uint32_t dBltOpBufferCopy(BltContext* context, BltBufferCopyRequest* request) {
    const uint32_t f = request->Flags;
    // Bit 3 belongs to engine 2 and DmaOption to engine 1; with another engine they are refused,
    // while bit 4 below is simply ignored.
    if ((f & (1u << 3)) && request->Engine != 2) return BLT_INVALID;
    if (request->DmaOption && request->Engine != 1) return BLT_INVALID;
    context->Predicated = f & 1;
    if (request->Size == 0) {
        request->BytesNotDone = 0;
        return BLT_OK;
    }

    const uint64_t dstAddress = request->DstAddress.Value(), srcAddress = request->SrcAddress.Value();
    // Size and both addresses must be multiples of 16 for wide elements: 4096 aligned bytes become
    // 256 elements, while 4100 bytes are copied as 4100 single ones.
    const bool wide = request->Size % 16 == 0 && dstAddress % 16 == 0 && srcAddress % 16 == 0;
    const uint32_t elementBytes = wide ? 16 : 1;
    BltSurfaceDesc src = {}, dst = {};
    const uint32_t width = request->Size / elementBytes;
    for (BltSurfaceDesc* d : {&src, &dst}) {
        d->Format = wide ? BLT_FMT_RGBA32_UINT : BLT_FMT_R8_UINT;
        d->Width = d->Pitch = width;
        d->Height = d->PaddedHeight = 1;
        d->SampleCount = 1;
    }
    src.Allocation = request->SrcAllocation;
    src.GpuAddress = request->SrcAddress;
    dst.Allocation = request->DstAllocation;
    dst.GpuAddress = request->DstAddress;
    if (f & (1u << 5)) dst.Flags |= BLT_DESC_BUFFER_OPTION;
    const BltRect rect = {0, 0, (int32_t)width, 1};

    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_COPY;
    op.EnginePath = request->Engine;
    if (f & (1u << 1)) op.OpFlags |= BLT_OP_BUFFER_BIT1;
    if (f & (1u << 3)) op.OpFlags2 |= BLT_OP2_COPY_ENGINE_OPTION;
    if (request->Engine == 1 && (f & (1u << 4))) op.OpFlags2 |= BLT_OP2_DMA_OPTION;
    op.WriteMask = 15;
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.SampleCount = 1;
    op.RectCount = 1;
    op.SrcRects = op.DstRects = &rect;
    for (uint32_t i = 0; i < 3; ++i) op.Blocks[i] = request->Blocks[i];
    op.BufferOption = request->Option;
    op.DmaOption = request->DmaOption;

    // Declared outside the branch because dBltExecute runs after it, and the state may then refer
    // to the pieces stored here.
    BltRect split[8];
    if (request->Engine == 0) {
        const uint32_t status = dBltRowSplit(&op, &dst, &src, split);
        if (status != BLT_OK) return status;
    }
    const uint32_t status = dBltExecute(&op);
    // Remaining counts elements: 3 left in a wide copy are reported as 48 bytes.
    request->BytesNotDone = op.Remaining * elementBytes;
    return status;
}

uint32_t dBltOpTransfer(BltContext* context, const BltTransferRequest* request) {
    const BltSurfaceDesc& rs = request->Src;
    const BltSurfaceDesc& rd = request->Dst;
    const uint32_t engine = request->Engine;
    // Only engines 0 and 2 get past this line, and the later branches rely on it.
    if (engine == 1 || engine > 2) return BLT_UNSUPPORTED;
    if (rs.SampleCount > 1 || rd.SampleCount > 1 || rs.Format != rd.Format || rs.IsDepth || rd.IsDepth)
        return BLT_UNSUPPORTED;
    if (engine == 2) {
        if ((rd.Flags & BLT_DESC_PER_SAMPLE) || request->PatternCount || request->Reserved || request->SampleMask ||
            request->Pattern.PatternMode || (request->Flags & (1u << 1)))
            return BLT_UNSUPPORTED;
        if (rs.TileMode >= 2 && rd.TileMode >= 2) return BLT_UNSUPPORTED;  // the copy engine needs a linear side
    }
    // The 3D engine's copy programs sample their source as a texture, which a tile-mode-0 source
    // bound as a buffer is not (see ExecutePass). Its rows lie as a linear-aligned surface's do, so
    // one whose pitch and base a texture can take is sampled as one; any other is refused.
    if (engine == 0 && rs.TileMode == 0 && (rs.Pitch % 8 || rs.GpuAddress.Value() % 256)) return BLT_UNSUPPORTED;

    BltSurfaceDesc src = rs, dst = rd;
    if (engine == 0 && src.TileMode == 0) src.TileMode = 1;
    // The source's full size serves as the rectangle on both sides, so a transfer does not scale.
    const BltRect rect = {0, 0, (int32_t)src.Width, (int32_t)src.Height};
    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_COPY;
    op.EnginePath = engine;
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.RectCount = 1;
    op.SrcRects = op.DstRects = &rect;
    op.WriteMask = 15;
    if (request->Flags & (1u << 1)) op.OpFlags2 |= BLT_OP2_TRANSFER_BIT1;
    vBltSetPattern(&op, request->PatternCount, request->Pattern);
    op.FilterWords[0] = request->FilterWord0;
    op.FilterWords[1] = request->FilterWord1;
    op.FilterWords[2] = request->FilterWord2;

    BltOpState last;
    const uint32_t status = RunSamplePasses(&op, (dst.Flags & BLT_DESC_PER_SAMPLE) != 0, request->SampleMask,
                                            [](BltOpState* p) { return dBltExecute(p); }, &last);
    if (status != BLT_OK) return status;
    // Engine 2 shows an incomplete copy through Remaining alone. For engine 0 dBltComplete
    // decides, and any failure it finds is reported as BLT_NO_CMD_SPACE; errors of the passes
    // themselves have already been returned.
    if (engine == 2) return last.Remaining ? BLT_NO_CMD_SPACE : BLT_OK;
    uint32_t notDone = 0;
    return dBltComplete(last, BLT_OK, &notDone) != BLT_OK ? BLT_NO_CMD_SPACE : BLT_OK;
}
