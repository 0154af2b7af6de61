// Family-6 3D-engine draw path.
#include "blt_draw6.h"
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include "../src/blt_layout_common.h"
#include "../src/blt_views.h"
#include "blt_device6.h"
#include "blt_format6.h"
#include "blt_kinds6.h"
#include "blt_packets6.h"
#include "blt_surface6.h"

namespace {

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
float AsFloat(uint32_t w) { return std::bit_cast<float>(w); }
// Takes a bit number, not a mask: Has(flags, 17) tests bit 17. The flag tests below are written
// this way, while code that sets or clears flags uses shifted masks.
bool Has(uint32_t word, uint32_t n) { return (word >> n) & 1; }
bool DepthStencilFormat(uint32_t f) { return f == 15 || f == 16 || f == 38 || f == 112; }

// The shared operation state holds its context untyped, and the cast is unchecked, so an operation
// reaching this path must carry a BltContext6. RunDrawPath rejects a null one before it calls
// this.
BltContext6& Ctx(const BltOpState& op) { return *static_cast<BltContext6*>(op.Context); }
uint32_t Bytes(const BltDevice6& d, uint32_t format) { return d.FormatTable->ElementBytes(format, 0); }

bool IsBufferPass6(const BltOpState& op) { return IsBufferPass(op) != 0; }

// ---- packing ----

uint32_t PackUnorm(float f, uint32_t bits) {
    // Scales to the largest code and rounds to nearest: 0.5 in 10 bits gives 0.5 * 1023 + 0.5 =
    // 512. NaN needs its own test, because it passes both range comparisons and converting it to
    // an integer is undefined.
    const uint32_t m = (1u << bits) - 1;
    if (std::isnan(f)) return 0;
    if (f > 1.0f) return m;
    if (f < 0.0f) return 0;
    return (uint32_t)(f * m + 0.5f);
}

}  // namespace

// Rebuilds a 32-bit float with e exponent and m mantissa bits by re-biasing the exponent and
// cutting off the low mantissa bits, without rounding. For 1.0 with e = 5 and m = 10, the exponent
// 127 becomes 127 - 127 + 15 = 15, which gives 0x3C00. A negative finite value in an unsigned
// format becomes zero.
uint32_t PackSmallFloat6(float f, bool isSigned, uint32_t e, uint32_t m) {
    const uint32_t bits = F(f);
    const uint32_t sign = bits >> 31, exp = (bits >> 23) & 0xFF, frac = bits & 0x7FFFFF;
    const uint32_t maxExp = (1u << e) - 1, bias = (1u << (e - 1)) - 1;
    const uint32_t signBit = isSigned && sign ? 1u << (e + m) : 0;
    if (exp == 0xFF) return signBit | maxExp << m | frac >> (23 - m);  // NaN and infinity
    if (sign && !isSigned) return 0;
    const int32_t target = (int32_t)exp - 127 + (int32_t)bias;
    // A finite value too large for the format becomes the largest finite one, not infinity. With e
    // = 5 and m = 10, 65536.0 has target 16 + 15 = 31, which reaches maxExp and gives 0x7BFF.
    if (target >= (int32_t)maxExp) return signBit | (maxExp - 1) << m | ((1u << m) - 1);
    // Below the normal range the hidden leading one is made explicit and shifted down into a
    // denormal. With e = 5 and m = 10, 2^-15 has target 0 and shift 14, so 0x800000 >> 14 = 0x200.
    if (target <= 0) {
        if (exp == 0) return signBit;
        const int32_t shift = 23 - (int32_t)m + 1 - target;
        // The significand has 24 bits, so nothing is left after such a shift. Returning here also
        // keeps the count below 32, beyond which the shift is undefined.
        if (shift > 24) return signBit;
        return signBit | (frac | 0x800000) >> shift;
    }
    return signBit | (uint32_t)target << m | frac >> (23 - m);
}

// Builds the element's bit pattern from four channels given as float bits, lowest field first. For
// format 18, red 1, green 0, blue 0 and alpha 1 give 0x3FF | 3 << 30 = 0xC00003FF. A format not
// listed gives 0, so a fill rule with ColorMode 3 needs its format here.
uint32_t PackColor6(uint32_t format, const uint32_t c[4]) {
    const float r = AsFloat(c[0]), g = AsFloat(c[1]), b = AsFloat(c[2]), a = AsFloat(c[3]);
    switch (format) {
        case 18: return PackUnorm(r, 10) | PackUnorm(g, 10) << 10 | PackUnorm(b, 10) << 20 | PackUnorm(a, 2) << 30;
        case 20: return PackUnorm(b, 10) | PackUnorm(g, 10) << 10 | PackUnorm(r, 10) << 20 | PackUnorm(a, 2) << 30;
        case 22: return PackUnorm(a, 2) | PackUnorm(r, 10) << 2 | PackUnorm(g, 10) << 12 | PackUnorm(b, 10) << 22;
        case 23: return PackUnorm(a, 2) | PackUnorm(b, 10) << 2 | PackUnorm(g, 10) << 12 | PackUnorm(r, 10) << 22;
        case 24:
            return PackSmallFloat6(r, false, 5, 6) | PackSmallFloat6(g, false, 5, 6) << 11 |
                   PackSmallFloat6(b, false, 5, 5) << 22;
        case 25: case 83: return PackUnorm(r, 8) | PackUnorm(g, 8) << 8 | PackUnorm(b, 8) << 16 | PackUnorm(a, 8) << 24;
        case 81: case 82: return PackUnorm(b, 8) | PackUnorm(g, 8) << 8 | PackUnorm(r, 8) << 16 | PackUnorm(a, 8) << 24;
        case 29: return PackSmallFloat6(r, true, 5, 10) | PackSmallFloat6(g, true, 5, 10) << 16;
        default: return 0;
    }
}

// ---- preparation ----

namespace {

// Tests just the channels the format is listed with, so for format 24 a nonzero fourth value does
// not matter. Negative zero counts as zero and NaN does not. An unlisted format answers false,
// which keeps zero-only fill rules away from it.
bool ZeroChannels(uint32_t format, const uint32_t* c) {
    uint32_t n;
    switch (format) {
        case 7: case 25: case 81: n = 4; break;
        case 12: case 29: n = 2; break;
        case 24: case 82: case 83: case 120: n = 3; break;
        default: return false;
    }
    for (uint32_t k = 0; k < n; ++k)
        if (AsFloat(c[k]) != 0.0f) return false;
    return true;
}

// Accepts zero and normal numbers, and refuses infinity, NaN and denormals. SubstituteFill passes
// a colour's bit pattern on as a float depth value, so the pattern has to be a number whose bits
// survive that trip: 0x3F800000 passes, 0xFFFFFFFF and 0x00000001 do not.
bool PlainFloat(uint32_t w) {
    const uint32_t exp = (w >> 23) & 0xFF;
    return exp != 0xFF && (exp != 0 || (w & 0x7FFFFF) == 0);
}

bool DepthViewTileMode(uint32_t t) { return t == 2 || (t >= 4 && t <= 6) || (t >= 8 && t <= 10); }

// A fill of half the width in a format of twice the element covers the same bytes only when the
// two layouts of the target have the same size; the pitch of the second is answered.
bool HalvesToTheSameSize(const BltDevice6& d, const BltOpState& op, const BltSurfaceDesc& t, uint32_t newFormat,
                         uint32_t* halfPitch) {
    // An odd width has no whole number of double elements. The caller rewrites a single rectangle,
    // and the row-split passes count RectCount in pieces of their own, so neither several
    // rectangles nor a split can be halved.
    if (op.RectCount != 1 || (t.Width & 1) || IsRowSplitPass(op) || op.PatternMode == 1 || op.PatternMode == 2)
        return false;
    BltLayout a = {}, b = {};
    const uint32_t oldBits = 8 * Bytes(d, t.Format), newBits = 8 * Bytes(d, newFormat);
    if (dBltLayOut(d.AddrLibHandle, t.Format, oldBits, t.TileMode, t.Pitch, t.PaddedHeight, BLT_LAYOUT_COLOR, nullptr,
                   &a) != BLT_OK)
        return false;
    if (dBltLayOut(d.AddrLibHandle, newFormat, newBits, t.TileMode, t.Width / 2, t.PaddedHeight, BLT_LAYOUT_COLOR,
                   nullptr, &b) != BLT_OK)
        return false;
    if (a.Size != b.Size) return false;
    *halfPitch = b.Pitch;
    return true;
}

}  // namespace

// In these three passes PrepareDraw turns RectCount into a number of pieces, and BuildRects makes
// the rectangles of each batch afresh in the scratch area. Code that indexes DstRects must ask
// this first, since the array then starts at the batch and not at the operation.
bool IsRowSplitPass(const BltOpState& op) {
    return IsBufferPass6(op) || Has(op.OpFlags, 17) || Has(op.OpFlags2, 7);
}

// Replaces a colour fill of one whole surface by an equivalent fill in another format, or by a
// depth fill, using the first device rule that passes its tests. The operation is then pointed at
// copies in ctx.Scratch, so the caller's descriptors stay as they were and the scratch must
// outlive the draw. With no fitting rule the operation is unchanged.
void SubstituteFill(BltContext6& ctx, BltOpState* op) {
    const BltDevice6& d = ctx.Device6();
    if (!(d.Flags & 0x8) || op->Kind != BLT_KIND_FILL || !Has(op->OpFlags, 3)) return;
    if (op->OpFlags & (1u | 1u << 7 | 1u << 31)) return;
    if (op->WriteMask != 15 || op->TargetCount != 1 || !op->Targets || op->Option != 0 || op->ClipCount != 0) return;
    if (!op->DstRects || op->RectCount == 0 || !op->FillColor) return;
    const BltSurfaceDesc& t = op->Targets[0];
    const BltRect& r = op->DstRects[0];
    // The substitutes write whole elements of another layout, or the padded area as well, so the
    // rectangle must cover the full width and height of the target.
    if (r.left > 0 || r.top > 0 || r.right < (int32_t)t.Width || r.bottom < (int32_t)t.Height) return;
    const uint32_t n = t.SampleCount ? t.SampleCount : 1;
    for (uint32_t i = 0; i < d.FillRuleCount; ++i) {
        const BltFillRule6& row = d.FillRules[i];
        if (row.Format != t.Format || row.Samples != n) continue;
        if (row.ZeroOnly && !ZeroChannels(t.Format, op->FillColor)) continue;
        uint32_t halfPitch = 0;
        if (row.HalveWidth && !HalvesToTheSameSize(d, *op, t, row.NewFormat, &halfPitch)) continue;
        uint32_t word = 0;
        if (row.ViaDepth) {
            // ColorMode 3 packs the four channels into the element, 1 takes the first channel's
            // bits as they are, and other modes clear to zero. The result becomes the depth value
            // whose bits land in the surface.
            word = row.ColorMode == 3 ? PackColor6(t.Format, op->FillColor) : row.ColorMode == 1 ? op->FillColor[0] : 0;
            if (!PlainFloat(word)) continue;
            if (!DepthViewTileMode(t.TileMode) || op->DepthTarget) continue;
        }
        // Nothing in the operation or the scratch is written before this point, so a rule that
        // fails a test above can simply be passed over for the next.
        BltDrawScratch6& s = ctx.Scratch;
        s.Target = t;
        s.Target.Format = row.NewFormat;
        s.DstRect = r;
        op->DstRects = &s.DstRect;
        if (row.ViaDepth) {
            // Bit 3 goes out and bit 4 comes in together with the change from colour target to
            // depth target. The rectangle is then widened to the pitch and padded height, so the
            // padding is filled too.
            op->OpFlags = (op->OpFlags & ~(1u << 3)) | 1u << 4;
            op->DepthTarget = &s.Target;
            op->Targets = nullptr;
            op->TargetCount = 0;
            op->DepthValue = AsFloat(word);
            s.DstRect.right = (int32_t)s.Target.Pitch;
            s.DstRect.bottom = (int32_t)s.Target.PaddedHeight;
            return;
        }
        op->Targets = &s.Target;
        std::memcpy(s.FillColor, op->FillColor, sizeof(s.FillColor));
        // With the width halved, one wide element covers two neighbouring pixels of two channels,
        // so the first pair of channels is repeated in the second.
        if (row.ColorMode == 2) {
            s.FillColor[2] = s.FillColor[0];
            s.FillColor[3] = s.FillColor[1];
        } else if (row.ColorMode == 4) {
            // Two half floats are packed into one 32-bit word, which is then written as four 8-bit
            // channels. For first channel 1.0 and second 0 the word is 0x00003C00, so the channels
            // are 0, 60/255, 0, 0. Dividing by 255 lets the 8-bit conversion give back the same
            // bytes.
            const uint32_t w = PackSmallFloat6(AsFloat(s.FillColor[1]), true, 5, 10) << 16 |
                               PackSmallFloat6(AsFloat(s.FillColor[0]), true, 5, 10);
            const float k = AsFloat(0x3B808081);  // 1/255
            const uint32_t bytes[4] = {(w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF, w >> 24};
            for (uint32_t c = 0; c < 4; ++c) s.FillColor[c] = F((float)bytes[c] * k);
        } else if (row.ColorMode == 0) {
            std::memset(s.FillColor, 0, sizeof(s.FillColor));
        }
        op->FillColor = s.FillColor;
        if (row.HalveWidth) {
            s.DstRect.right /= 2;
            s.Target.Width /= 2;
            s.Target.Pitch = halfPitch;
            // For these tile modes the fill takes in the whole pitch and padded height, not just
            // the halved width.
            if (s.Target.TileMode > 3) {
                s.DstRect.right = (int32_t)halfPitch;
                s.DstRect.bottom = (int32_t)s.Target.PaddedHeight;
            }
        }
        return;
    }
}

// Runs once per operation, before the first batch. It rewrites the operation to point at surface
// copies in the scratch area, folds offsets into addresses, and turns RectCount into a count of
// pieces for the split passes. The substitution comes first because it can replace the target,
// rectangle and colour that the rest works from.
uint32_t PrepareDraw(BltContext6& ctx, BltOpState* op) {
    const BltDevice6& d = ctx.Device6();
    BltDrawScratch6& s = ctx.Scratch;
    SubstituteFill(ctx, op);
    const BltSurfaceDesc* src = op->SourceCount && op->Sources ? &op->Sources[0] : nullptr;
    const BltSurfaceDesc* dst = op->TargetCount && op->Targets ? &op->Targets[0] : nullptr;
    if (op->RectCount == 1 && op->DstRects) {
        // Kept before the formats below are swapped for raw ones, and recorded just for operations
        // of a single rectangle.
        s.FirstSourceFormat = src ? src->Format : 0;
        s.FirstTargetFormat = dst ? dst->Format : 0;
        const BltRect r = op->DstRects[0];
        if (IsBufferPass6(*op)) {
            if (r.left < 0 || r.right < r.left) return BLT_INVALID;
            const uint64_t b = Bytes(d, dst->Format);
            s.Target = *dst;
            // The left edge moves into the base address, in 64 bits so that a large offset cannot
            // overflow. BuildRects can then start its pieces at x = 0. The source is shifted in
            // the same way with the target's element size.
            s.Target.GpuAddress.Set(dst->GpuAddress.Value() + (uint64_t)r.left * b);
            op->Targets = &s.Target;
            if (src) {
                const int32_t sx = op->SrcRects ? op->SrcRects[0].left : r.left;
                if (sx < 0) return BLT_INVALID;
                s.Sources[0] = *src;
                s.Sources[0].GpuAddress.Set(src->GpuAddress.Value() + (uint64_t)sx * b);
                op->Sources = s.Sources;
            }
            op->Remaining = BufferPassElements(*op, r, src && op->SrcRects ? op->SrcRects[0].left : r.left);
            // Rounds up, so one element more than BLT6_MAX_ROW makes two pieces. An empty run
            // makes none, and the batch loop then draws nothing.
            op->RectCount = (op->Remaining + BLT6_MAX_ROW - 1) / BLT6_MAX_ROW;
        } else if (Has(op->OpFlags, 17)) {
            if (!dst || r.bottom < r.top) return BLT_INVALID;
            s.DstRect = r;
            s.SrcRect = op->SrcRects ? op->SrcRects[0] : r;
            if (s.SrcRect.bottom < s.SrcRect.top) return BLT_INVALID;
            // One piece per row, limited by the shorter side: 10 target rows and 8 source rows
            // make 8 pieces. The original rectangles are kept in the scratch because BuildRects
            // derives every batch's rows from them.
            op->RectCount = (uint32_t)std::min(r.bottom - r.top, s.SrcRect.bottom - s.SrcRect.top);
            s.Target = *dst;
            op->Targets = &s.Target;
            if (src) {
                s.Sources[0] = *src;
                op->Sources = s.Sources;
                // If the source is linear or the target is tiled, the source is viewed as linear
                // and both sides take raw integer formats. In the remaining case, a tiled source
                // with a linear target, the target alone is viewed as linear and the formats stay.
                if (src->TileMode == 0 || dst->TileMode != 0) {
                    s.Sources[0].TileMode = 0;
                    s.Sources[0].Format = RawUintFormat(src->Format);
                    s.Target.Format = RawUintFormat(dst->Format);
                } else {
                    s.Target.TileMode = 0;
                }
            }
        } else if (Has(op->OpFlags2, 7)) {
            if (!dst) return BLT_INVALID;
            const uint64_t b = (uint64_t)Bytes(d, dst->Format) * dst->Width;
            // A band is as many whole rows as fit in one allocation granule, and at least one row
            // when a row is empty or fills the granule. With a granule of 65536 bytes and rows of
            // 4000, a band has 16 rows, and a height of 100 takes (100 + 15) / 16 = 7 bands.
            s.BandRows = b && b < d.SysAllocGranule ? (uint32_t)(d.SysAllocGranule / b) : 1;
            op->RectCount = (dst->Height + s.BandRows - 1) / s.BandRows;
        }
    }
    // Fetched again because the substitution and the branches above may have pointed the operation
    // at the scratch copies.
    src = op->SourceCount && op->Sources ? &op->Sources[0] : nullptr;
    dst = op->TargetCount && op->Targets ? &op->Targets[0] : nullptr;
    // A source key compares the texel with the key's channels as numbers of the format: read raw,
    // the texel would never match and every keyed pixel would be written. The dither, added to a
    // raw texel, would land in its bit pattern.
    if (op->Kind == BLT_KIND_COPY && !Has(op->OpFlags, 15) && !Has(op->OpFlags, 9) && !Has(op->OpFlags, 16) && src && dst &&
        op->TargetCount == 1 && op->SourceCount == 1 && src->Format == dst->Format && IsRenderable6(dst->Format)) {
        // A surface already in the scratch is left there, since it may carry a shifted address or
        // another tile mode. One still owned by the caller is copied first, so that the raw format
        // is not written into the caller's descriptor.
        if (dst != &s.Target) s.Target = *dst;
        if (src != &s.Sources[0]) s.Sources[0] = *src;
        s.Target.Format = s.Sources[0].Format = RawUintFormat(dst->Format);
        op->Targets = &s.Target;
        op->Sources = s.Sources;
    }
    if (op->Kind == BLT_KIND_AA_TEXT && Has(op->OpFlags, 12) && src && op->SourceCount == 1 && src->Format == 114) {
        if (src != &s.Sources[0]) s.Sources[0] = *src;
        s.Sources[0].Format = 40;
        op->Sources = s.Sources;
    }
    src = op->SourceCount && op->Sources ? &op->Sources[0] : nullptr;
    if (op->SourceCount == 1 && src && DepthStencilFormat(src->Format)) {
        // The depth and the stencil are read as two textures of the one surface.
        const BltSurfaceDesc copy = *src;
        // The copy is taken by value because src may already point at s.Sources[0], one of the two
        // places written here.
        s.Sources[0] = s.Sources[1] = copy;
        op->Sources = s.Sources;
        op->SourceCount = 2;
    }
    return BLT_OK;
}

// ---- batches ----

uint32_t CheckSupport(BltContext6& ctx, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    const BltFormatTable& table = *d.FormatTable;
    uint32_t status = CheckKindInput6(ctx, op);
    if (status != BLT_OK) return status;
    // A linear surface is limited by its width, and a tiled one by its pitch and padded height.
    // Format 16 is refused at any size, as a target and as a source.
    auto sizeOrFormat = [](const BltSurfaceDesc& t) {
        if (t.TileMode == 0 ? t.Width > BLT6_MAX_ROW : (t.Pitch > BLT6_MAX_ROW || t.PaddedHeight > BLT6_MAX_ROW))
            return true;
        return t.Format == 16;
    };
    const BltSurfaceDesc* dst = op.TargetCount && op.Targets ? &op.Targets[0] : nullptr;
    if (dst) {
        // Set when one of the first tests has settled the answer, so that the size and metadata
        // tests below do not replace it with a different status.
        bool decided = false;
        if (!IsRenderable6(dst->Format)) status = BLT_UNSUPPORTED, decided = true;
        if (!decided && op.DepthTarget && op.SampleCount > 1) {
            if (op.Kind == BLT_KIND_DEPTH_EXPAND) status = BLT_UNSUPPORTED, decided = true;
            else if (op.Kind == BLT_KIND_DEPTH_STENCIL_EXPAND && d.C(2) && !Has(op.OpFlags2, 0))
                status = BLT_UNSUPPORTED, decided = true;
            else if (op.Kind == BLT_KIND_DEPTH_STENCIL_EXPAND && dst->MetaAllocation == op.DepthTarget->MetaAllocation &&
                     dst->MetaAddress.Value() == op.DepthTarget->MetaAddress.Value())
                status = BLT_INVALID, decided = true;
        }
        if (!decided) {
            if (op.TargetCount > 8) {
                status = BLT_INVALID;
            } else if (sizeOrFormat(*dst)) {
                status = BLT_UNSUPPORTED;
            } else if ((Has(dst->Flags, 2) || Has(op.OpFlags, 0)) && (!dst->MetaAllocation || !dst->MetaPitch)) {
                status = BLT_FAILED;
            } else if (Has(dst->Flags, 2) && (!dst->Meta2Allocation || !dst->Meta2Size)) {
                status = BLT_FAILED;
            }
        }
        if (Has(op.OpFlags, 7) && op.Kind != BLT_KIND_COPY && !CanReadSrgb6(table, dst->Format)) status = BLT_UNSUPPORTED;
    }
    if (op.Kind == BLT_KIND_DEPTH_COPY && d.C(2) && op.SampleCount > 1) return BLT_UNSUPPORTED;
    for (uint32_t i = 0; i < op.SourceCount && op.Sources && status == BLT_OK; ++i) {
        const BltSurfaceDesc& s = op.Sources[i];
        if (sizeOrFormat(s)) status = BLT_UNSUPPORTED;
        else if (WantsSrgbRead(op, i) && !CanReadSrgb6(table, s.Format)) status = BLT_UNSUPPORTED;
    }
    if (status != BLT_OK) return status;
    if (d.C(15) ? Has(op.OpFlags, 0) : Has(op.OpFlags2, 1)) return BLT_UNSUPPORTED;
    if (op.Kind == BLT_KIND_RESOLVE && !dst) return BLT_UNSUPPORTED;
    if (op.Kind == BLT_KIND_DEPTH_EXPAND && op.DepthTarget != op.DepthTarget2) return BLT_UNSUPPORTED;
    return BLT_OK;
}

// Prepares the next batch from RectsDone and Remaining. Split passes get new rectangles in the
// scratch area, at most BLT6_BATCH_RECTS of them, while other operations keep the caller's array.
// The support check comes last because it has to see the sizes set here.
uint32_t BuildRects(BltContext6& ctx, BltOpState* op) {
    BltDrawScratch6& s = ctx.Scratch;
    const uint32_t left = op->RectCount - std::min(op->RectCount, op->RectsDone);
    const uint32_t n = std::min(BLT6_BATCH_RECTS, left);
    const bool hasSource = op->SourceCount && op->Sources;
    if (IsBufferPass6(*op)) {
        // Counted down in a local copy, because op->Remaining is reduced by DrawRects as pieces
        // are drawn. A batch that stops early is therefore rebuilt from what is really left.
        uint32_t remaining = op->Remaining;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t c = std::min(BLT6_MAX_ROW, remaining);
            s.DstRects[i] = s.SrcRects[i] = {0, 0, (int32_t)c, 1};
            remaining -= c;
        }
        // The view becomes one full row wide whatever the buffer's length, which also keeps it
        // within the width limit that CheckSupport tests for linear surfaces.
        s.Target.Width = s.Target.Pitch = BLT6_MAX_ROW;
        if (hasSource) s.Sources[0].Width = s.Sources[0].Pitch = BLT6_MAX_ROW;
        op->DstRects = s.DstRects;
        if (hasSource) op->SrcRects = s.SrcRects;
    } else if (Has(op->OpFlags, 17)) {
        const bool dstLinear = op->Targets && op->Targets[0].TileMode == 0;
        const bool srcLinear = hasSource && op->Sources[0].TileMode == 0;
        for (uint32_t i = 0; i < n; ++i) {
            // A linear side stays at row 0, since its address is moved for each row by
            // UpdateRowAddresses. A tiled side keeps its base and names the row itself: with
            // RectsDone 64, i = 2 and top 10 it draws row 76.
            const int32_t dy = dstLinear ? 0 : (int32_t)(op->RectsDone + i) + s.DstRect.top;
            const int32_t sy = srcLinear ? 0 : (int32_t)(op->RectsDone + i) + s.SrcRect.top;
            s.DstRects[i] = {s.DstRect.left, dy, s.DstRect.right, dy + 1};
            s.SrcRects[i] = {s.SrcRect.left, sy, s.SrcRect.right, sy + 1};
        }
        op->DstRects = s.DstRects;
        op->SrcRects = s.SrcRects;
    } else if (Has(op->OpFlags2, 7) && op->Targets) {
        const int32_t w = (int32_t)op->Targets[0].Width, c = (int32_t)s.BandRows;
        for (uint32_t i = 0; i < n; ++i) {
            // Bands are numbered across the whole operation, not the batch: with 16 rows to a
            // band, RectsDone 3 and i = 1 give rows 64 to 80.
            const int32_t r = (int32_t)(op->RectsDone + i) * c;
            s.DstRects[i] = s.SrcRects[i] = {0, r, w, r + c};
        }
        op->DstRects = s.DstRects;
        if (hasSource) op->SrcRects = s.SrcRects;
    }
    return CheckSupport(ctx, *op);
}

namespace {

bool TilingWordApplies(const BltDevice6& d, const BltOpState& op) {
    if (!op.TargetCount || !op.Targets || !(d.TilingConfig >> 16)) return false;
    return !(d.Flags & (1u << 8)) || Has(op.Targets[0].Flags, 8);
}

void WriteTilingWord(BltPacketWriter6& w, const BltSurfaceDesc& t, uint32_t value) {
    // A target without flag bit 8 gets the write inside a skip block opened on its allocation. The
    // flag is tested again below so that EndSkip is called exactly when BeginSkip was.
    uint32_t* skip = Has(t.Flags, 8) ? nullptr : w.BeginSkip(t.Allocation, 0, 1, 1);
    w.WriteConfigReg(0x263C, value);
    if (!Has(t.Flags, 8)) w.EndSkip(skip);
}

// Used both to reserve command space and to bound the drawing loop, so the two agree. A plain
// operation takes one rectangle per batch, one with OpFlags2 bit 5 takes what is left, and a split
// pass is capped by the size of the scratch arrays.
uint32_t BatchSize(const BltOpState& op) {
    if (IsRowSplitPass(op)) return std::min(BLT6_BATCH_RECTS, op.RectCount - std::min(op.RectCount, op.RectsDone));
    return Has(op.OpFlags2, 5) ? op.RectCount - std::min(op.RectCount, op.RectsDone) : 1;
}

// The constants are staged after the batch is reserved, so it reserves for the most any kind
// stages.
constexpr uint32_t kMostConstantDwords = (16 * BLT_PS_CONSTS + 16) + (4 * BLT_VS_CONSTS + 2) + 3;

// The dwords allowed for one rectangle, summed from the features this operation uses. BeginBatch
// reserves by it and DrawRects compares the space left with it, so whatever is added to the
// drawing of a rectangle must be added here too.
uint32_t RectDwords(const BltDevice6& d, const BltOpState& op) {
    const bool clips = op.ClipCount != 0;
    uint32_t n = 55 + 9 + 6 * op.TargetCount + 3;
    if (clips) n += 30;
    if (op.Kind == BLT_KIND_RESOLVE && op.ResolveMode == 1 && d.W(9)) n += 36;
    if (d.W(18) && clips) n += 3;
    if (op.Param & 0x15) n += 3;
    if (op.Param & 0x2A) n += 3;
    if (TilingWordApplies(d, op)) n += 6;
    if (Has(op.OpFlags2, 7)) n += 4;
    n += kMostConstantDwords;
    return n + (d.W(26) ? 18 : 5);
}

uint32_t RectRelocs(const BltDevice6& d, const BltOpState& op) {
    const bool pairs = (d.Flags & BLT_CREATE_RELOC_PAIRS) != 0;
    uint32_t r = 0;
    if (IsBufferPass6(op)) {
        // With relocation pairs a source costs two entries and a target still one, and the same
        // holds for the row-split case below.
        r += op.SourceCount * (pairs ? 2 : 1) + op.TargetCount;
    } else if (Has(op.OpFlags, 17)) {
        if (op.SourceCount && op.Sources && op.Sources[0].TileMode == 0) r += pairs ? 2 : 1;
        if (op.TargetCount && op.Targets && op.Targets[0].TileMode == 0) r += 1;
    }
    // Each clip group draws the rectangle again, with its skip blocks and condition.
    uint32_t perDraw = 0;
    if (op.Param & 0x15) perDraw += 1;
    if (op.Param & 0x2A) perDraw += 1;
    if (Has(op.OpFlags2, 7)) perDraw += pairs ? 2 : 1;
    // Clip rectangles are drawn in groups of four, rounded up: 9 of them make (9 + 3) / 4 = 3
    // groups, and none at all still makes one draw.
    const uint32_t groups = op.ClipCount ? (op.ClipCount + 3) / 4 : 1;
    r += perDraw * groups;
    if (d.W(26)) r += pairs ? 6 : 3;
    return r;
}

// Reserves space for the whole batch before its first word, so a refusal leaves no half-written
// batch behind. It then writes the opening packets, applies the tiling word and opens the
// context's state for the setters that RunDrawPath calls next.
uint32_t BeginBatch(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    const uint32_t n = BatchSize(op);
    BltDrawScratch6& s = ctx.Scratch;
    s.RectDwords = RectDwords(d, op);
    s.RectRelocs = RectRelocs(d, op);
    const uint32_t status =
        ctx.Device->EnsureCmdSpace(ctx.MainCmdBuf, n * (s.RectDwords + 16) + 633 + 256, n * s.RectRelocs + 22);
    if (status != BLT_OK) return status;
    w.WriteContextControl(1, 0, 1, 0);
    if (!d.C(15)) w.WriteStart3d();
    w.WriteEndOfPipeFlush();
    w.WriteCoherenceSync(0x19800000);
    w.WriteEvent(26);
    w.WriteEvent(24);
    if (TilingWordApplies(d, op)) {
        // Keeps the low 18 bits and repeats the two bits at 16 and 17 through bits 18 to 31. A
        // TilingConfig of 0x20000 has the pair 2 and gives 0xAAAA0000. WriteEndOfOperation puts
        // the device's own value back.
        uint32_t v = d.TilingConfig & 0x3FFFF;
        const uint32_t pair = (d.TilingConfig >> 16) & 3;
        for (uint32_t k = 1; k <= 7; ++k) v |= pair << (16 + 2 * k);
        WriteTilingWord(w, op.Targets[0], v);
    }
    ctx.BeginState(w);
    // Nothing of the last batch's positions may leak into this one's corners.
    if (uint32_t* v = ctx.StageVertexConsts(0, 4))
        for (uint32_t k = 0; k < 4; ++k) v[4 * k + 2] = v[4 * k + 3] = 0;
    return BLT_OK;
}

// Draws the batch's rectangles; answers how many clip groups or rectangles were drawn.
uint32_t DrawRects(BltContext6& ctx, BltPacketWriter6& w, BltOpState* op) {
    const BltDevice6& d = ctx.Device6();
    const bool split = IsRowSplitPass(*op);
    const uint32_t a = ctx.Scratch.RectDwords;
    // A split pass has its rectangles rebuilt from index 0 for each batch, while other operations
    // index the caller's array by their overall progress.
    uint32_t i = split ? 0 : op->RectsDone;
    // A batch draws no more rectangles than it reserved for.
    const uint32_t end = split ? BatchSize(*op) : std::min(op->RectCount, op->RectsDone + BatchSize(*op));
    uint32_t drawn = 0;
    // Drawing stops while there is still room for one whole rectangle's worth and 16 dwords more.
    // Progress stays in RectsDone and ClipRectsDone, so the caller's loop can open another batch
    // and go on from there.
    auto room = [&] { return ctx.Device->CmdSpaceLeft(ctx.MainCmdBuf) >= a + 16 && !w.Failed; };
    while ((i < end || op->ClipRectsDone < op->ClipCount) && room()) {
        // The pieces of a surface row split lie one after another, so they move their addresses too.
        if (split || Has(op->OpFlags2, 5)) UpdateRowAddresses(ctx, w, *op);
        WritePositions(ctx, *op, i);
        WriteTexCoords(ctx, *op, i);
        do {
            uint32_t group = 0;
            // ClipRectsDone runs on across rectangles, and its remainder is the place within the
            // current one. With 6 clip rectangles the groups are 4 and 2; the count is then 6, the
            // remainder is 0, and the next rectangle starts at the first clip again.
            if (op->ClipCount) group = std::min<uint32_t>(4, op->ClipCount - op->ClipRectsDone % op->ClipCount);
            const uint32_t first = op->ClipCount ? op->ClipRectsDone % op->ClipCount : 0;
            op->ClipRectsDone += group;
            WriteClipGroup(ctx, w, *op, first, group);
            DrawOne(ctx, w, *op);
            ++drawn;
            if (d.W(18) && op->ClipCount) w.WriteWaitIdle3d();
        } while (op->ClipCount && op->ClipRectsDone % op->ClipCount && room());
        if (IsBufferPass6(*op) && op->DstRects) {
            const BltRect& r = op->DstRects[std::min(op->RectCount - 1, i)];
            op->Remaining -= std::min<uint32_t>(op->Remaining, (uint32_t)std::max(0, r.right - r.left));
        }
        if (op->TargetCount && op->Targets && op->Targets[0].TileMode == 0) w.WriteEndOfPipeFlush();
        // Space ran out between clip groups, so the rectangle is not counted as done. The next
        // batch draws it again with the groups that remain.
        if (op->ClipCount && op->ClipRectsDone % op->ClipCount) break;
        ++op->RectsDone;
        ++i;
    }
    return drawn;
}

void WriteEndOfOperation(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    // Finishes with either a wait on the device's sync word or a pipeline flush. The tiling word
    // is put back after that, so the draws before it ran under the value BeginBatch wrote.
    if (d.W(26)) {
        w.WriteMemoryWait(d.SyncWord);
    } else {
        w.WriteEndOfPipeFlush();
    }
    if (TilingWordApplies(d, op)) WriteTilingWord(w, op.Targets[0], d.TilingConfig);
}

// A helper pass runs through Execute on this context: the scratch area it reuses is the pass's own.
uint32_t RunHelperPass(BltDevice6& device, BltOpState* helper) {
    BltContext6& ctx = Ctx(*helper);
    // The outer operation may hold pointers into ctx.Scratch, and the nested pass overwrites that
    // area. The contents are put back in place whatever the pass returns, so those pointers stay
    // good. The copy lives on the heap just for the length of the call.
    BltDrawScratch6* saved = static_cast<BltDrawScratch6*>(pBltLibAlloc(sizeof(BltDrawScratch6)));
    if (saved == nullptr) return BLT_OUT_OF_MEMORY;
    *saved = ctx.Scratch;
    const uint32_t status = device.Execute(helper);
    ctx.Scratch = *saved;
    vBltLibFree(saved);
    return status;
}

// The output stage's destination key compares every bit of the element, with no mask: on a format
// whose alpha is unused, a pixel of the key's colour whose unused bits differ from the key's (a
// device fill sets them all) would be left. Those bits carry nothing, so a fill of the alpha
// channel alone first gives them the key's over the rectangles the copy draws, clipped alike, and
// the whole-element compare becomes the compare of the used bits.
uint32_t MatchUnusedBitsToKey(BltDevice6& device, const BltOpState& copy, const BltSurfaceDesc& target,
                              const BltRect* rects, uint32_t count) {
    uint32_t shift = 0, width = 0;
    // A format whose alpha is used, or one without an alpha field to fill, needs no such pass, and
    // neither does an empty rectangle list. These cases succeed without drawing.
    if (!bBltAlphaIgnored(target.Format) || !bBltAlphaField(target.Format, &shift, &width) || count == 0) return BLT_OK;
    const uint32_t most = (1u << width) - 1;
    // The key's alpha field is turned into the 0 to 1 value that packs back to the same bits. For
    // an 8-bit field at bit 24, the key 0xFF00FF00 gives 255 / 255 = 1.0.
    const uint32_t fill[4] = {0, 0, 0, F((float)((copy.DstColorKey >> shift) & most) / (float)most)};
    BltOpState pass;
    vBltInitOpState(&pass, copy.Context);
    pass.Kind = BLT_KIND_FILL;
    // The rotation bits and the per-copy sample places, so the fill covers the pixels the copy does.
    pass.OpFlags = 1u << 3 | (copy.OpFlags & (1u << 18 | 1u << 19 | 1u << 25));
    pass.Rotation = copy.Rotation;
    // Alpha alone is written, so the colour the key is compared with stays intact. A mask other
    // than 15 also makes SubstituteFill leave this pass as it is.
    pass.WriteMask = 8;
    pass.Targets = &target;
    pass.TargetCount = 1;
    pass.DstRects = rects;
    pass.RectCount = count;
    pass.ClipCount = copy.ClipCount;
    pass.ClipRects = copy.ClipRects;
    pass.SampleCount = copy.SampleCount;
    std::memcpy(pass.SampleWords, copy.SampleWords, sizeof(pass.SampleWords));
    pass.SampleCode = copy.SampleCode;
    pass.PatternCount = copy.PatternCount;
    pass.SampleIndex = copy.SampleIndex;
    pass.PatternMode = copy.PatternMode;
    pass.PatternData = copy.PatternData;
    pass.PatternIndex = copy.PatternIndex;
    pass.PatternWidth = copy.PatternWidth;
    pass.PatternHeight = copy.PatternHeight;
    pass.PatternPositions = copy.PatternPositions;
    pass.FillColor = fill;
    return RunHelperPass(device, &pass);
}

}  // namespace

// Prepares the operation once, then draws it in batches until every rectangle and clip group is
// done. A batch builds its rectangles, checks support and programs, reserves space, writes the
// state and draws. Progress lives in the operation itself, so a batch cut short is continued by
// the next one, which writes its state anew.
uint32_t RunDrawPath(BltDevice6& device, BltOpState* op) {
    if (op == nullptr || op->Context == nullptr) return BLT_INVALID;
    if (op->TargetCount && !op->Targets) return BLT_INVALID;
    if (op->SourceCount && !op->Sources) return BLT_INVALID;
    if (op->RectCount && !op->DstRects) return BLT_INVALID;
    if (op->ClipCount && !op->ClipRects) return BLT_INVALID;
    // Clip rectangles clip rectangles: without one there is nothing to draw.
    if (op->RectCount == 0) return BLT_OK;
    BltContext6& ctx = Ctx(*op);
    // The target and rectangles as asked: the preparation may give the copy others.
    const bool keyedUnused = Has(op->OpFlags, 10) && op->TargetCount && bBltAlphaIgnored(op->Targets[0].Format);
    const BltSurfaceDesc keyed = op->TargetCount ? op->Targets[0] : BltSurfaceDesc{};
    const BltRect* keyedRects = op->DstRects + std::min(op->RectsDone, op->RectCount);
    const uint32_t keyedCount = op->RectCount - std::min(op->RectsDone, op->RectCount);
    uint32_t s = PrepareDraw(ctx, op);
    if (s != BLT_OK) return s;
    BltPacketWriter6 w(&device, ctx.MainCmdBuf);
    bool began = false;
    while (s == BLT_OK && (op->RectsDone < op->RectCount || op->ClipRectsDone < op->ClipCount)) {
        // The checks run before BeginBatch, so an operation refused here has no opening packets of
        // its batch in the command buffer.
        s = BuildRects(ctx, op);
        if (s == BLT_OK) s = CheckPrograms6(ctx, *op);
        // Once the copy is known to run, and before its first word.
        if (s == BLT_OK && keyedUnused && !began) s = MatchUnusedBitsToKey(device, *op, keyed, keyedRects, keyedCount);
        if (s != BLT_OK) break;
        s = BeginBatch(ctx, w, *op);
        if (s != BLT_OK) break;
        began = true;
        WriteColorTargets(ctx, w, *op);
        WriteDepthTarget(ctx, w, *op);
        WriteSources(ctx, w, *op);
        SetKindState(ctx, w, *op);
        SetCommonState(ctx, w, *op);
        SetPatternScissors(ctx, w, *op);
        s = SetMultisampleState(ctx, *op);
        if (s != BLT_OK) break;
        ChoosePrograms(ctx, w, *op);
        WriteSamplers(ctx, w, *op);
        ctx.EmitShadow(w, *op);
        ResolveExtras(ctx, w, *op);
        // A batch that drew nothing made no progress, and repeating it would loop forever. It is
        // reported as lack of command space instead.
        if (DrawRects(ctx, w, op) == 0 || w.Failed) {
            s = BLT_NO_CMD_SPACE;
            break;
        }
        if (device.W(25) && op->Kind == BLT_KIND_RESOLVE && op->ResolveMode == 1 && device.DeviceIdOver4)
            w.WriteRegViaOp74(true, 0xA202, 0);
        if (op->Kind == BLT_KIND_MASK_EXPAND && op->SampleCount > 1 && device.W(22) && op->TargetCount) {
            // Copied by value because op->Targets may point into the scratch area, which the two
            // helper passes reuse while they run.
            const BltSurfaceDesc target = op->Targets[0];
            if (target.MetaAllocation) RefillSampleMask(device, op, target);
            if (target.Meta2Allocation) RewriteMeta2(device, op, target);
        }
    }
    // Runs even when a later batch failed, so that what was already written is closed and the
    // tiling word restored. Once the writer itself has failed, nothing more is written.
    if (began && !w.Failed) WriteEndOfOperation(ctx, w, *op);
    if (w.Failed && s == BLT_OK) s = BLT_NO_CMD_SPACE;
    return s;
}

// ---- helper passes ----

uint32_t RefillSampleMask(BltDevice6& device, BltOpState* op, const BltSurfaceDesc& target) {
    BltSurfaceDesc view = {};
    // The mask is filled through a plain view one row high: a MetaPitch of 9 gives (9 + 1) * 128 /
    // 4 = 320 elements.
    const uint32_t width = ((target.MetaPitch + 1) * 128) / 4;
    vBltPlainView(view, 35, 1, width, width, 1, 1);
    view.SampleCount = 1;
    view.Allocation = target.MetaAllocation;
    view.GpuAddress = target.MetaAddress;
    const uint32_t n = target.SampleCount;
    // The fill word depends on the sample count, and counts other than 2, 4 and 8 share the last
    // value. It is repeated in all four channels.
    const uint32_t word = n == 2 ? 0xDDDDDDDD : n == 4 ? 0xEEEEEEEE : n == 8 ? 0xFFFFFFFF : 0xCCCCCCCC;
    const uint32_t fill[4] = {word, word, word, word};
    const BltRect rect = {0, 0, (int32_t)width, 1};
    BltOpState pass;
    vBltInitOpState(&pass, op->Context);
    pass.Kind = BLT_KIND_FILL;
    pass.OpFlags = 1u << 3 | (op->OpFlags & (1u << 25));
    pass.SampleCode = op->SampleCode;
    pass.WriteMask = 15;
    pass.Targets = &view;
    pass.TargetCount = 1;
    pass.DstRects = &rect;
    pass.RectCount = 1;
    pass.FillColor = fill;
    return RunHelperPass(device, &pass);
}

uint32_t RewriteMeta2(BltDevice6& device, BltOpState* op, const BltSurfaceDesc& target) {
    const uint32_t n = target.SampleCount;
    const uint32_t k = n == 4 ? 2 : n == 8 ? 3 : 1;
    const uint32_t b = Bytes(device, 2);
    if (b == 0) return BLT_INVALID;
    // The size in bytes divided by the element size of format 2. For 8 samples k is 3, so a unit
    // is 8 * 3 * 64 / 8 = 192 bytes; a Meta2Size of 99 makes 19200 bytes, or 1200 elements if b is
    // 16. The 64-bit product is checked before narrowing because rectangle edges are signed
    // 32-bit.
    const uint64_t a64 = (uint64_t)(n * k * 64 / 8) * ((uint64_t)target.Meta2Size + 1) / b;
    if (a64 > 0x7FFFFFFF) return BLT_INVALID;
    const uint32_t a = (uint32_t)a64;
    BltSurfaceDesc view = {};
    vBltPlainView(view, 2, 1, BLT6_MAX_ROW, BLT6_MAX_ROW, a / BLT6_MAX_ROW + 1, a / BLT6_MAX_ROW + 1);
    view.SampleCount = 1;
    view.Allocation = target.Meta2Allocation;
    view.GpuAddress = target.Meta2Address;
    BltRect rects[2];
    uint32_t count = 0;
    // The run is cut into a block of full rows and one partial row below it. For two full rows and
    // 5 elements the rectangles are rows 0 to 2 at full width, then row 2 with width 5. A part
    // that would be empty is not added.
    const int32_t rows = (int32_t)(a / BLT6_MAX_ROW);
    if (a >= BLT6_MAX_ROW) rects[count++] = {0, 0, (int32_t)BLT6_MAX_ROW, rows};
    if (a % BLT6_MAX_ROW) rects[count++] = {0, rows, (int32_t)(a % BLT6_MAX_ROW), rows + 1};
    if (count == 0) return BLT_OK;
    BltOpState pass;
    vBltInitOpState(&pass, op->Context);
    pass.Kind = 20;
    // The target is read for its sample count and tile mode only, never bound as a texture.
    pass.Sources = &target;
    pass.SourceCount = 0;
    pass.Targets = &view;
    pass.TargetCount = 1;
    pass.SampleCount = 1;
    pass.DstRects = rects;
    pass.RectCount = count;
    pass.WriteMask = 15;
    // Not a row split: the second rectangle carries its own row, so the view's base stays put.
    return RunHelperPass(device, &pass);
}

namespace {

// The 16 x 16 ordered-dither matrix: each level of two bits adds the 2 x 2 pattern 0 2 / 3 1,
// the finest level the most significant.
uint32_t DitherValue(uint32_t i, uint32_t j) {
    static constexpr uint32_t kPattern[2][2] = {{0, 2}, {3, 1}};
    uint32_t v = 0;
    // The lowest bits of i and j go in first and so end up weighing most: i = 1, j = 0 gives 3 *
    // 64 = 192, and i = 0, j = 1 gives 128. Over the 16 x 16 cells each value from 0 to 255
    // appears once.
    for (uint32_t k = 0; k < 4; ++k) v = v * 4 + kPattern[(i >> k) & 1][(j >> k) & 1];
    return v;
}

}  // namespace

uint32_t CreateDitherTexture(BltDevice6& device, BltOpState*) {
    BltSurfaceDesc& t = device.DitherTexture;
    // The texture is made on first use and kept in the device. Allocation marks it as made and is
    // set only after the layout and the memory request succeed, so a failure before that lets a
    // later call try again.
    if (t.Allocation) return BLT_OK;
    t = {};
    t.Width = t.Height = 16;
    t.SampleCount = 1;
    t.Format = BLT_FMT_R32_FLOAT;
    t.TileMode = 1;
    BltLayout l = {};
    const uint32_t bytes = Bytes(device, BLT_FMT_R32_FLOAT);
    uint32_t status =
        dBltLayOut(device.AddrLibHandle, BLT_FMT_R32_FLOAT, 8 * bytes, 1, 16, 16, BLT_LAYOUT_ASPECT, nullptr, &l);
    if (status != BLT_OK) return status;
    t.Pitch = l.Pitch;
    t.PaddedHeight = l.Height;
    BltVidAllocation a = {};
    status = device.VidMemAlloc({BLT6_ALLOC_DEVICE, l.Size, l.BaseAlign}, &a);
    if (status != BLT_OK) return status;
    t.Allocation = a.Allocation;
    t.GpuAddress = a.GpuAddress;
    auto* texels = static_cast<float*>(device.LockStart(a));
    if (texels == nullptr) return BLT_OK;  // left unfilled; the pass goes on
    // Maps the levels 0 to 255 to small offsets on both sides of zero, from about -0.0155 to
    // 0.0156, so that the dither hardly shifts the average colour.
    const float scale = AsFloat(0x3B7F8040), bias = AsFloat(0x3EFD70A4), step = AsFloat(0x3D000000);
    // Rows are l.Pitch texels apart, which the layout may make wider than the 16 that are filled.
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t j = 0; j < 16; ++j) texels[j + i * l.Pitch] = ((float)DitherValue(i, j) * scale - bias) * step;
    device.Unlock(a.Allocation);
    return BLT_OK;
}
