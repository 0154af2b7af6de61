// The GDI operations: gradient fills, anti-aliased text, desktop composition and the display
// product's encode and palette translation.
#include <algorithm>
#include <cstring>
#include "blt_ops.h"

namespace {

// Turns gradient, text, composition, encode and palette requests into one BltOpState each and
// hands it to dBltExecute as a single pass. Most entries first reject inconsistent requests, then
// start from vBltInitOpState and fill in the fields their operation kind uses. The state holds
// pointers to the request and to rectangles and descriptor arrays on the entry's own stack, so
// these have to outlive the dBltExecute call. Gradient and text finish through dBltComplete, which
// also fills the request's not-done count; the other three return the pass status directly.
BltRect WholeRect(const BltSurfaceDesc& d) { return {0, 0, (int32_t)d.Width, (int32_t)d.Height}; }

// Stores a float's bit pattern so that the integer layout rows can carry float words; F(1.0f)
// would be 0x3F800000.
constexpr uint32_t F(float f) { return __builtin_bit_cast(uint32_t, f); }

// Composition layouts: pixels per element, single-channel, word 2, maximum level, its reciprocal,
// 26 packing words (byte masks and shift counts per pixel) and word 31.
constexpr uint32_t kLayouts[11][32] = {
    {1, 1, 0, F(255.0f), F(1.0f / 255)},
    {2, 0, 1, F(1023.0f), F(1.0f / 1023), 0, 0, 0, 255, 0, 2, 0, 0, 48, 4, 255, 0, 0, 2, 0, 0, 3},
    {2, 0, 1, F(1023.0f), F(1.0f / 1023), 0, 0, 0, 0, 255, 2, 0, 3, 0, 0, 255, 0, 0, 2, 0, 192, 0, 6},
    {2, 0, 0, F(1023.0f), F(1.0f / 1023), 0, 0, 0, 255, 0, 2, 0, 0, 48, 4, 255, 0, 0, 2, 0, 0, 3},
    {2, 0, 0, F(1023.0f), F(1.0f / 1023), 0, 0, 0, 0, 255, 2, 12, 0, 0, 2, 0, 255, 0, 2, 192, 0, 0, 6},
    {2, 0, 0, F(4095.0f), F(1.0f / 4095), 0, 0, 0, 0, 255, 4, 15, 0, 0, 0, 0, 255, 0, 4, 240, 0, 0, 4},
    {3, 0, 0, F(255.0f), F(1.0f / 255), 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255},
    {1, 0, 0, F(1023.0f), F(1.0f / 1023), 0, 0, 255, 0, 0, 2, 0, 192, 0, 6},
    {1, 0, 0, F(1023.0f), F(1.0f / 1023), 0, 0, 0, 255, 0, 2, 0, 0, 48, 4},
    {2, 0, 0, F(1023.0f), F(1.0f / 1023), 0, 0, 255, 0, 0, 2, 0, 12, 0, 2, 0, 0, 255, 2, 0, 6, 0, 1},
    {1, 1, 0, F(1023.0f), F(1.0f / 1023), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0, F(1.55f)},
};
// Column numbers within a kLayouts row. Words a row does not list are zero, so a short row still
// fills its 32 entries.
constexpr uint32_t kLayoutPixels = 0, kLayoutSingleChannel = 1;

// Builds the window that places the reference area in units of the plane's size. With a reference
// width of 1920, x0 = 480 and w = 960, Window[0] is -0.5 and Window[2] is 1.5. The divisions need
// w and h to be non-zero, which the caller checks beforehand.
BltCoordMap CoordMap(uint32_t refWidth, uint32_t refHeight, int32_t x0, int32_t y0, uint32_t w, uint32_t h) {
    BltCoordMap m = {refWidth, refHeight, x0, y0, w, h, {0, 0}, {}};
    // Widening to 64 bits before the sign change keeps the most negative position from
    // overflowing. The subtractions below are widened too, because unsigned minus signed in 32
    // bits would wrap.
    m.Window[0] = (float)(-(int64_t)x0) / (float)w;
    m.Window[1] = (float)(-(int64_t)y0) / (float)h;
    m.Window[2] = (float)((int64_t)refWidth - x0) / (float)w;
    m.Window[3] = (float)((int64_t)refHeight - y0) / (float)h;
    return m;
}

}  // namespace

uint32_t dBltOpGradientFill(BltContext* context, BltGradientRequest* request) {
    // A clip count without a list is refused here, before the pointer reaches the pass.
    if (request->IsTriangle > 1 || (request->ClipCount && request->ClipRects == nullptr)) return BLT_INVALID;
    const BltPoint* v = request->Vertices;
    // A rectangle is given by vertices 0 and 2 as opposite corners. Vertex 1 matters only for a
    // triangle, although the loop below converts all three in either case.
    const BltRect rect = {v[0].x, v[0].y, v[2].x, v[2].y};
    float positions[12];
    for (uint32_t i = 0; i < 3; ++i) {
        positions[4 * i] = (float)v[i].x;
        positions[4 * i + 1] = (float)v[i].y;
        positions[4 * i + 2] = 0.0f;
        positions[4 * i + 3] = 1.0f;
    }

    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_GRADIENT;
    op.Targets = &request->Dst;
    op.TargetCount = 1;
    op.SampleCount = request->Dst.SampleCount;
    op.SampleCode = request->Dst.SampleCode;
    op.WriteMask = 15;
    op.RectCount = 1;
    if (request->IsTriangle) {
        op.OpFlags |= BLT_OP_TRIANGLE;
        op.IsTriangle = 1;
        // The float positions travel through the rectangle pointer, so IsTriangle must be set
        // along with it: it tells the reader of DstRects that these are floats and not integer
        // corners.
        op.DstRects = reinterpret_cast<const BltRect*>(positions);
    } else {
        op.DstRects = &rect;
    }
    op.GradientColors = request->Colors;
    op.ClipCount = request->ClipCount;
    op.ClipRects = request->ClipRects;
    const uint32_t status = dBltExecute(&op);
    return dBltComplete(op, status, &request->RectsNotDone);
}

uint32_t dBltOpAATextOut(BltContext* context, BltAATextRequest* request) {
    const uint32_t f = request->Flags;
    // Bit 1 adds a third source and bit 0 the second. The sources are passed as a prefix of one
    // array, so the third cannot be used without the second.
    if ((f & 2) && !(f & 1)) return BLT_INVALID;
    if (request->ExtraSelect > 15 || (request->ClipCount && request->ClipRects == nullptr)) return BLT_INVALID;

    // The destination is also listed as a source, so with bit 0 the pass can read what it draws
    // over. SourceCount decides how much of the array is in use: 1, 2 or 3.
    BltSurfaceDesc sources[3] = {request->Glyphs, request->Dst, request->Extra};
    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_AA_TEXT;
    op.Sources = sources;
    op.SourceCount = 1;
    if (f & 1) {
        op.OpFlags |= BLT_OP_TWO_SOURCES;
        op.SourceCount = 2;
    }
    if (f & 2) {
        op.OpFlags |= BLT_OP_THREE_SOURCES;
        op.SourceCount = 3;
        op.ExtraSelect = request->ExtraSelect;
    }
    op.Targets = &request->Dst;
    op.TargetCount = 1;
    op.RectCount = 1;
    op.SrcRects = &request->SrcRect;
    op.DstRects = &request->DstRect;
    op.TextColors = request->Colors;
    // A request mask of 0 means all four channels, which keeps the state's rule that WriteMask is
    // never 0.
    op.WriteMask = ulBltWriteMask(request->WriteMask);
    op.ClipCount = request->ClipCount;
    op.ClipRects = request->ClipRects;
    op.SampleCount = 1;
    const uint32_t status = dBltExecute(&op);
    return dBltComplete(op, status, &request->RectsNotDone);
}

uint32_t dBltOpDesktopComposition(BltContext* context, const BltCompositionRequest* r) {
    const uint32_t f = r->Flags;
    // The layout limit protects the index into the eleven rows of kLayouts.
    if (r->Layout > 10 || r->Rotation > 3) return BLT_INVALID;
    const uint32_t* layout = kLayouts[r->Layout];
    const uint32_t pixels = layout[kLayoutPixels];
    const bool odd = r->Rotation == 1 || r->Rotation == 3;
    if ((f & 1) && (r->AltSrc.Width != r->Src.Width || r->AltSrc.Height != r->Src.Height)) return BLT_INVALID;
    // One destination element packs several source pixels, so the source side that runs along the
    // destination's width must be exactly that many times longer. Layout 6 packs three: a 640 wide
    // destination needs a 1920 wide source, or a 1920 high one for rotations 1 and 3. The 64-bit
    // product cannot wrap and match by accident.
    if ((uint64_t)(odd ? r->Src.Height : r->Src.Width) != (uint64_t)r->Dst.Width * pixels) return BLT_INVALID;
    // Bit 3 passes two sources only, while bit 5 puts a buffer in the fifth slot, so the two
    // cannot be combined.
    if ((f & (1u << 3)) && (f & (1u << 5))) return BLT_INVALID;
    const bool singlePlane = (f & (1u << 3)) != 0;
    // The coordinate maps divide by these sizes.
    if (r->Src.Width == 0 || r->Src.Height == 0) return BLT_INVALID;
    if (!singlePlane && (r->Plane1.Width == 0 || r->Plane1.Height == 0)) return BLT_INVALID;

    // The slot order is fixed. Without an alternate source, slot 1 repeats the main one, and slot
    // 4 repeats Plane2 unless the buffer replaces it below.
    BltSurfaceDesc sources[5] = {r->Src, (f & 1) ? r->AltSrc : r->Src, r->Plane1, r->Plane2, r->Plane2};
    if (f & (1u << 5)) {
        BltSurfaceDesc& buffer = sources[4];
        // Clearing first drops what was copied from Plane2, so the buffer view carries just the
        // fields set here and looks like a 1x1 surface.
        buffer = {};
        buffer.Allocation = r->BufferAllocation;
        buffer.GpuAddress = r->BufferAddress;
        buffer.Format = BLT_FMT_RGBA32_UINT;
        buffer.Width = buffer.Height = buffer.Pitch = buffer.PaddedHeight = 1;
        buffer.SampleCount = 1;
    }
    const BltRect srcRect = WholeRect(r->Src), dstRect = WholeRect(r->Dst);
    // Swapping 1 and 3 gives the opposite turn; 0 and 2 are their own inverse.
    const uint32_t working = r->Rotation == 1 ? 3 : r->Rotation == 3 ? 1 : r->Rotation;

    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_COMPOSITION;
    if (f & 1) op.OpFlags |= BLT_OP_ALT_SOURCE;
    if (singlePlane) op.OpFlags2 |= BLT_OP2_SINGLE_PLANE;
    if (f & (1u << 4)) op.OpFlags2 |= 1u << 8;
    if (f & (1u << 5)) op.OpFlags2 |= 1u << 9;
    op.WriteMask = 15;
    op.Rotation = r->Rotation;
    op.CompositionLayout = layout;
    op.DstX = (f & (1u << 5)) ? 0 : r->DstX;
    op.DstY = (f & (1u << 5)) ? 0 : r->DstY;
    // For a request rotation of 1, working is 3, so entry 3 becomes 0 and the order is 1, 2, 3, 0.
    vBltDestCornerOrder(op.SrcCornerOrder, working);
    op.Sources = sources;
    op.SourceCount = singlePlane ? 2 : 5;
    op.Targets = &r->Dst;
    op.TargetCount = 1;
    op.RectCount = 1;
    op.SrcRects = &srcRect;
    op.DstRects = &dstRect;

    // The source is mapped onto itself, so its window is 0, 0, 1, 1.
    op.CompositionSrcMap = CoordMap(r->Src.Width, r->Src.Height, 0, 0, r->Src.Width, r->Src.Height);
    if (!singlePlane) {
        const bool dstReference = (f & (1u << 4)) != 0;
        // With bit 4 the second map is measured against the destination, scaled back to source
        // pixels. For an unturned request the 32-bit product cannot overflow, since the width
        // check found it equal to the source width.
        const uint32_t refWidth = dstReference ? r->Dst.Width * pixels : r->Src.Width;
        const uint32_t refHeight = dstReference ? r->Dst.Height : r->Src.Height;
        op.CompositionDstMap = CoordMap(refWidth, refHeight, op.DstX, op.DstY, r->Plane1.Width, r->Plane1.Height);
        // A destination reference needs no turning, and 0 gives the identity order.
        vBltDestCornerOrder(op.CompositionCornerOrder, dstReference ? 0 : working);
    }

    static constexpr float kLuma[3] = {0.2126f, 0.7152f, 0.0722f};
    for (uint32_t row = 0; row < 3; ++row) {
        float* m = &op.CompositionMatrix[4 * row];
        // Single-channel layouts keep the colour channels apart with an identity matrix unless bit
        // 1 is set. Otherwise all three rows get the same weights, from the request with bit 2 or
        // else the Rec. 709 luma weights, so each output is the same weighted sum. The fourth
        // column stays 0: no offset is added.
        if (layout[kLayoutSingleChannel] && !(f & (1u << 1))) {
            for (uint32_t c = 0; c < 3; ++c) m[c] = c == row ? 1.0f : 0.0f;
        } else if (f & (1u << 2)) {
            std::memcpy(m, r->Matrix, 3 * sizeof(float));
        } else {
            std::memcpy(m, kLuma, sizeof(kLuma));
        }
        m[3] = 0.0f;
    }
    return dBltExecute(&op);
}

uint32_t dBltOpEncode(BltContext* context, const BltEncodeRequest* request) {
    const BltSurfaceDesc& src = request->Src;
    // Each destination element holds two source pixels. This also makes the source width even,
    // which the rectangle clamping below relies on.
    if ((uint64_t)src.Width != 2ull * request->Dst.Width || request->Rotation != 0) return BLT_INVALID;

    BltSurfaceDesc sources[3] = {src, request->Src2, request->Src3};
    BltRect srcRect = WholeRect(src), dstRect = WholeRect(request->Dst);
    const bool subRect = (request->Flags & 1) != 0;
    if (subRect) {
        // Two source pixels make one element: the span is widened to whole pairs.
        const int64_t x = request->X, y = request->Y;
        // X = 5 with a Src3 width of 4 covers pixels 5 to 9; left drops to 4 and right rises to
        // 10, giving destination elements 2 to 5. For a negative odd x the remainder is negative
        // and left moves towards zero, but the clamp then makes it 0 anyway.
        int64_t left = x - x % 2;
        int64_t right = x + request->Src3.Width;
        if (right % 2 != 0) ++right;
        // Clamping comes after the widening and in 64 bits, so a position far outside cannot
        // overflow. The limits 0 and the even source width leave both edges even, and the halving
        // below is exact.
        auto clamp = [](int64_t v, uint32_t limit) { return (int32_t)std::clamp<int64_t>(v, 0, limit); };
        srcRect = {clamp(left, src.Width), clamp(y, src.Height), clamp(right, src.Width),
                   clamp(y + request->Src3.Height, src.Height)};
        dstRect = {srcRect.left / 2, srcRect.top, srcRect.right / 2, srcRect.bottom - 1};
    }

    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = subRect ? BLT_KIND_ENCODE_RECT : BLT_KIND_ENCODE;
    op.WriteMask = 15;
    op.Sources = sources;
    op.SourceCount = 3;
    op.Targets = &request->Dst;
    op.TargetCount = 1;
    op.RectCount = 1;
    op.SrcRects = &srcRect;
    op.DstRects = &dstRect;
    op.DstX = request->X;
    op.DstY = request->Y;
    op.Rotation = request->Rotation;
    return dBltExecute(&op);
}

// The palette travels as the second source beside the indexed surface. Both rectangles are taken
// from the request unchanged, with no check in this function.
uint32_t dBltOpTranslatePalette(BltContext* context, const BltPaletteRequest* request) {
    BltSurfaceDesc sources[2] = {request->Src, request->Palette};
    BltOpState op;
    vBltInitOpState(&op, context);
    op.Kind = BLT_KIND_PALETTE;
    op.Sources = sources;
    op.SourceCount = 2;
    op.Targets = &request->Dst;
    op.TargetCount = 1;
    op.WriteMask = 15;
    op.RectCount = 1;
    op.SrcRects = &request->SrcRect;
    op.DstRects = &request->DstRect;
    return dBltExecute(&op);
}
