// Fills: surface fills with their planar and packed YUV rewrites, and metadata-buffer fills.
#include <cstring>
#include "blt_ops.h"

namespace {

// dBltOpFill refuses a request that selects none of these.
constexpr uint32_t kFillTargets = BLT_FILL_COLOR | BLT_FILL_DEPTH | BLT_FILL_STENCIL;

uint32_t FillOpFlags(const BltFillDesc& r) {
    const uint32_t f = r.Flags;
    uint32_t of = f & 0xBF;  // bits 0 to 5 and 7 keep their places
    if (f & BLT_FILL_PER_PATTERN) of |= 1u << 30;
    if (f & (1u << 9)) of |= 1u << 18;
    // Any non-zero rotation turns the option on; the request has no separate flag tested for it.
    if (r.Rotation) of |= BLT_OP_ROTATE_DST;
    return of;
}

uint32_t FloatBits(float f) {
    // Copies the representation instead of converting the value: 1.0f gives 0x3F800000.
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// 4:2:0 fills: the luma plane, then the chroma plane or planes at half size.
uint32_t PlanarFill(BltOpState* op, const BltFillDesc& request) {
    const uint32_t* c = request.FillColor;
    BltSurfaceDesc d = request.Color;
    // Must be computed before the pitch and height are halved, since it is the distance from luma
    // to chroma.
    const uint64_t plane = (uint64_t)d.Pitch * d.Height;
    uint32_t words[4] = {c[0], 0, 0, 0};
    d.Format = BLT_FMT_R8_UNORM;
    op->Targets = &d;
    // The state points at the local descriptor and words, so the later passes only edit these two
    // and execute again, without setting the pointers anew.
    op->FillColor = op->FillColor2 = words;
    uint32_t status = dBltExecute(op);
    if (status != BLT_OK) return status;

    // Built after the luma pass, which needs the full-size rectangles, and kept until the last
    // chroma pass. Edges round down, so 3 to 7 becomes 1 to 3.
    BltRectScratch rects(op->RectCount);
    if (rects.Rects() == nullptr) return BLT_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < op->RectCount; ++i) {
        const BltRect& r = op->DstRects[i];
        rects.Rects()[i] = {r.left >> 1, r.top >> 1, r.right >> 1, r.bottom >> 1};
    }
    op->DstRects = rects.Rects();
    d.Width /= 2;
    d.Pitch /= 2;
    d.Height /= 2;
    d.PaddedHeight /= 2;
    vBltAddAddress(&d, plane);
    if (request.Color.Format != BLT_FMT_YV12) {
        // FillColor holds Y, U, V in this order. NV12 stores U first in each chroma pair; the
        // other interleaved case gets V first.
        const bool uFirst = request.Color.Format == BLT_FMT_NV12;
        words[0] = uFirst ? c[1] : c[2];
        words[1] = uFirst ? c[2] : c[1];
        d.Format = BLT_FMT_RG8_UNORM;
        return dBltExecute(op);
    }
    // YV12 stores the V plane before the U plane, so the third word is drawn first. The U plane
    // follows a quarter of the luma size later.
    words[0] = c[2];
    status = dBltExecute(op);
    if (status != BLT_OK) return status;
    vBltAddAddress(&d, plane / 4);
    words[0] = c[1];
    return dBltExecute(op);
}

// Packed YUV fills: x in elements, the (Y, U, V) words in the format's byte order.
uint32_t PackedYuvFill(BltOpState* op, const BltFillDesc& request) {
    const uint32_t format = request.Color.Format;
    BltSurfaceDesc views[3];
    vBltPlaneViews(request.Color, 0, true, views);
    // One AYUV element is one pixel, while an element of the other formats covers two: x from 0 to
    // 640 becomes 0 to 320.
    const int32_t perElement = format == BLT_FMT_AYUV ? 1 : 2;
    BltRectScratch rects(op->RectCount);
    if (rects.Rects() == nullptr) return BLT_OUT_OF_MEMORY;
    for (uint32_t i = 0; i < op->RectCount; ++i) {
        const BltRect& r = op->DstRects[i];
        rects.Rects()[i] = {r.left / perElement, r.top, r.right / perElement, r.bottom};
    }
    const uint32_t y = request.FillColor[0], u = request.FillColor[1], v = request.FillColor[2];
    uint32_t words[4];
    // A four-byte element holds two pixels with one U and one V, so Y appears twice. The default
    // case, which takes in AYUV, uses the caller's four words as they are.
    switch (format) {
        case BLT_FMT_YUY2: words[0] = y, words[1] = u, words[2] = y, words[3] = v; break;
        case BLT_FMT_UYVY: words[0] = u, words[1] = y, words[2] = v, words[3] = y; break;
        case BLT_FMT_YVYU: words[0] = y, words[1] = v, words[2] = y, words[3] = u; break;
        case BLT_FMT_VYUY: words[0] = v, words[1] = y, words[2] = u, words[3] = y; break;
        default: std::memcpy(words, request.FillColor, sizeof(words)); break;
    }
    op->Targets = views;
    op->DstRects = rects.Rects();
    op->FillColor = op->FillColor2 = words;
    return dBltExecute(op);
}

uint32_t FillPass(BltOpState* op, const BltFillDesc& request) {
    // The YUV rewrites concern the colour target only; a fill of just depth or stencil goes
    // straight to execution.
    if (request.Flags & BLT_FILL_COLOR) {
        if (bBltIs420Format(request.Color.Format)) return PlanarFill(op, request);
        if (bBltIsPlanarFormat(request.Color.Format)) return PackedYuvFill(op, request);
    }
    return dBltExecute(op);
}

}  // namespace

uint32_t dBltOpFill(BltContext* context, BltFillDesc* request) {
    const uint32_t f = request->Flags;
    if (request->Rects == nullptr || (request->ClipCount && request->ClipRects == nullptr)) return BLT_INVALID;
    if (!(f & kFillTargets)) return BLT_INVALID;
    if (!bBltRectsOrdered(request->Rects, ulBltCount(request->RectCount))) return BLT_INVALID;
    // The flag alone is not enough: with another pattern mode the fill runs as one ordinary pass.
    const bool perPattern = (f & BLT_FILL_PER_PATTERN) && request->Pattern.PatternMode == 2;
    // The pass count is PatternCount - 1, so a count of 1 would draw nothing and a count of 0
    // would wrap around to 4294967295 passes.
    if (perPattern && request->PatternCount < 2) return BLT_INVALID;
    context->Predicated = (f & BLT_FILL_PREDICATED) ? 1 : 0;

    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = FillOpFlags(*request);
    if (f & (1u << 11)) op.OpFlags2 |= BLT_OP2_FILL_OPTION;
    if (f & BLT_FILL_COLOR) {
        op.Targets = &request->Color;
        op.TargetCount = 1;
        vBltSetSampleInfo(&op, request->Color);
    }
    if (f & (BLT_FILL_DEPTH | BLT_FILL_STENCIL)) {
        op.DepthTarget = &request->Depth;
        // Runs after the colour branch, so for a combined fill the depth surface has the last word
        // on the sample info.
        vBltSetSampleInfo(&op, request->Depth);
        if (request->Depth.Flags & BLT_DESC_PASS_BIT7) op.OpFlags |= BLT_OP_DESC_BIT7;
    }
    op.RectCount = ulBltCount(request->RectCount);
    op.DstRects = request->Rects;
    op.ClipCount = request->ClipCount;
    op.ClipRects = request->ClipRects;
    op.DepthValue = request->DepthValue;
    op.StencilValue = request->StencilValue;
    op.FillColor = op.FillColor2 = request->FillColor;
    op.Rotation = request->Rotation;
    vBltDestCornerOrder(op.CornerOrder, request->Rotation);
    op.Option = request->Option;
    op.WriteMask = ulBltWriteMask(request->WriteMask);
    vBltSetPattern(&op, request->PatternCount, request->Pattern);

    // Index 0 is left to ordinary fills: a PatternCount of 4 gives three passes with indices 1, 2
    // and 3.
    const uint32_t passes = perPattern ? request->PatternCount - 1 : 1;
    BltOpState last = op;
    uint32_t status = BLT_OK;
    for (uint32_t i = 0; i < passes && status == BLT_OK; ++i) {
        // FillPass may replace rectangles, targets and colours, so every pass starts from the
        // unchanged state. The loop stops at the first failure, and last then describes the
        // failing pass.
        BltOpState p = op;
        p.PatternIndex = perPattern ? i + 1 : 0;
        p.RectsDone = p.ClipRectsDone = 0;
        status = FillPass(&p, *request);
        last = p;
    }
    return dBltComplete(last, status, &request->RectsNotDone);
}

uint32_t dBltOpFillMetadata(BltContext* context, BltMetadataFillRequest* request) {
    const uint32_t f = request->Flags;
    const bool dwords = (f & (1u << 2)) != 0;
    if (request->DmaOption && request->Engine != 1) return BLT_INVALID;
    // 0x3FFFFFFF dwords are 0xFFFFFFFC bytes; one more would wrap the 32-bit byte count to 0.
    if (dwords && request->Count > 0x3FFFFFFF) return BLT_INVALID;
    context->Predicated = f & 1;
    if (request->Count == 0) {
        request->CountNotDone = 0;
        return BLT_OK;
    }

    const uint32_t bytes = dwords ? request->Count * 4 : request->Count;
    const uint64_t address = request->GpuAddress.Value();
    uint32_t format = BLT_FMT_R8_UINT, elementBytes = 1;
    // Takes the widest element that divides both size and address: 40 bytes at an address
    // divisible by 16 become ten 4-byte elements. A byte fill that fits neither width stays at
    // single bytes, but a dword fill cannot and is refused.
    if (bytes % 16 == 0 && address % 16 == 0) {
        format = 1, elementBytes = 16;
    } else if (bytes % 4 == 0 && address % 4 == 0) {
        format = BLT_FMT_R32_FLOAT, elementBytes = 4;
    } else if (dwords) {
        return BLT_INVALID;
    }

    uint32_t words[4] = {};
    // The value is spread over all four words, so a byte fill with 0x1AB writes 0xABABABAB. Engine
    // 1 gets this form even for one-byte elements.
    if (elementBytes >= 4 || request->Engine == 1) {
        const uint32_t v = dwords ? request->Value : (request->Value & 0xFF) * 0x01010101u;
        words[0] = words[1] = words[2] = words[3] = v;
    } else {
        // A byte fill repeats only the low byte of the value, also when drawn as one float channel.
        words[0] = FloatBits((float)(request->Value & 0xFF));
    }

    BltSurfaceDesc desc = {};
    desc.Allocation = request->Allocation;
    desc.GpuAddress = request->GpuAddress;
    desc.Format = format;
    desc.Width = desc.Pitch = bytes / elementBytes;
    desc.Height = desc.PaddedHeight = 1;
    desc.SampleCount = 1;
    const BltRect rect = {0, 0, (int32_t)desc.Width, 1};

    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_FILL;
    op.EnginePath = request->Engine;
    op.OpFlags = BLT_OP_FILL_COLOR | ((f & (1u << 1)) ? BLT_OP_BUFFER_BIT1 : 0);
    if (request->Engine == 1 && (f & (1u << 4))) op.OpFlags2 |= BLT_OP2_DMA_OPTION;
    op.WriteMask = 15;
    op.Targets = &desc;
    op.TargetCount = 1;
    op.RectCount = 1;
    op.DstRects = &rect;
    op.FillColor = words;
    op.SampleCount = 1;
    op.DmaOption = request->DmaOption;

    BltRect split[8];
    // A fill has no source to split, hence the null. If the split fails, CountNotDone keeps its
    // former value.
    if (request->Engine == 0) {
        const uint32_t status = dBltRowSplit(&op, &desc, nullptr, split);
        if (status != BLT_OK) return status;
    }
    const uint32_t status = dBltExecute(&op);
    const uint32_t notDone = op.Remaining * elementBytes;
    // The result is in the caller's unit: 2 remaining elements of 16 bytes are 32 bytes, or 8 for
    // a dword fill.
    request->CountNotDone = dwords ? notDone / 4 : notDone;
    return status;
}
