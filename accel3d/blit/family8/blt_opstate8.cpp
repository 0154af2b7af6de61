// Family-8 operation state, constants and draws.
#include "blt_opstate8.h"
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include "../family6/blt_format6.h"
#include "../src/blt_format.h"
#include "../src/blt_kind_consts.h"
#include "../src/blt_opstate.h"
#include "../src/blt_views.h"
#include "blt_device8.h"
#include "blt_draw8.h"
#include "blt_packets8.h"
#include "blt_state8.h"
#include "blt_targets8.h"

namespace {

// Turns an operation into registers, constants and draws. PrepareDraw runs once and rewrites the
// operation, pointing it at descriptor copies held in the context. For each batch KindState stages
// what the kind needs in the register shadow and constants, and FinishState adds the common state
// and flushes the shadow, so it must come last. Each rectangle then passes through
// UpdateLinearRect, RectVertices, RectTexCoords, SetClipRects and DrawOne, which flushes the
// constants. CheckDmaCopy is separate and tells whether the copy engine can take an operation
// instead.
constexpr uint32_t kOne = 0x3F800000;
// Elements in one row of a buffer pass. PrepareDraw, BufferPassRows and UpdateLinearRect must
// agree on it, as row count, row length and address offset all derive from it.
constexpr uint32_t kRowElements = 16384;

uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
bool Has(uint32_t word, uint32_t n) { return (word >> n) & 1; }
// Replaces width bits of v from bit lo and keeps the others. A value too large for the field is
// cut, not spilled into its neighbour: Field(v, 8, 3, 9) stores 1. The width must stay below 32.
uint32_t Field(uint32_t v, uint32_t lo, uint32_t width, uint32_t value) {
    const uint32_t mask = ((1u << width) - 1) << lo;
    return (v & ~mask) | ((value << lo) & mask);
}

// Null stands for both a zero count and a missing array, so callers need a single test.
const BltSurfaceDesc* FirstSource(const BltOpState& op) { return op.SourceCount && op.Sources ? &op.Sources[0] : nullptr; }
const BltSurfaceDesc* FirstTarget(const BltOpState& op) { return op.TargetCount && op.Targets ? &op.Targets[0] : nullptr; }
bool HasMeta(const BltSurfaceDesc* d) { return d && d->MetaAllocation; }
uint32_t Copies(const BltOpState& op) { return Has(op.OpFlags, 25) ? 4 : 1; }
// With flag bit 25 each of the four copies is staged under its own mask bit, copy 2 under mask 4;
// otherwise one copy goes out under mask 15.
uint32_t CopyMask(const BltOpState& op, uint32_t i) { return Has(op.OpFlags, 25) ? 1u << i : 15; }

// Lists shorter than four words are filled up with zeros; a longer one would run past the array.
void StagePs(BltContext8& c, uint32_t n, std::initializer_list<uint32_t> v, uint32_t mask = 15) {
    uint32_t words[4] = {};
    std::copy(v.begin(), v.end(), words);
    c.StagePixelConsts(n, 1, words, mask);
}
void StagePsF(BltContext8& c, uint32_t n, float a, float b, float cc, float d) { StagePs(c, n, {F(a), F(b), F(cc), F(d)}); }

// Writes just the third word of each corner. RectVertices later fills the x, y and w words around
// it, so a depth set here holds for each rectangle of the batch.
void SetVertexZ(BltContext8& c, uint32_t z) {
    if (uint32_t* v = c.StageVertexConsts(0, 4))
        for (uint32_t k = 0; k < 4; ++k) v[4 * k + 2] = z;
}

const BltFormatTable& Table(const BltContext8& c) { return *c.Device8().FormatTable; }

// ---- per-kind constant steps ----

void FillColor(BltContext8& c, const BltOpState& op) {
    if (op.FillColor == nullptr) return;
    const BltSurfaceDesc* t = FirstTarget(op);
    // Without a target the type is 0, so the colour is staged as floats.
    const uint32_t type = t ? NumberType6(Table(c), t->Format) : 0;
    const bool integer = type == 4 || type == 5;
    // FillColor2 already holds integers and is staged as it stands, with no conversion from float.
    if (integer && Has(op.OpFlags2, 4) && op.FillColor2) {
        c.StagePixelConsts(0, 1, op.FillColor2, 15);
        return;
    }
    uint32_t v[4];
    // The conversion below works on a copy; FillColor is needed unchanged by the next batch.
    std::memcpy(v, op.FillColor, sizeof(v));
    if (integer) {
        // Integer targets take the colour as integers of the widest channel.
        const uint32_t bits = Table(c).MaxChannelBits(t->Format);
        for (uint32_t& word : v) {
            const float f = std::bit_cast<float>(word);
            word = type == 4 ? ulBltFloatToUint(f, bits) : ulBltFloatToSint(f, bits);
        }
    }
    c.StagePixelConsts(0, 1, v, 15);
}

void DepthStencilClear(BltContext8& c, const BltOpState& op) {
    BltRegShadow8& s = c.RegShadow;
    const BltSurfaceDesc* z = op.DepthTarget;
    // Each half needs both its operation flag and its write-mask bit: a depth clear with
    // write-mask bit 0 off leaves the depth state alone.
    if (Has(op.OpFlags, 4) && (op.WriteMask & 1)) {
        SetVertexZ(c, F(op.DepthValue));
        // The depth value travels as vertex z, with writes on. The clear bit is asked for just
        // when flag bit 1 is set and the target has metadata.
        DepthTest8(s, 1, 7, Has(op.OpFlags, 1) && HasMeta(z));
    }
    if (Has(op.OpFlags, 5) && (op.WriteMask & 2)) {
        s.DepthControl = (s.DepthControl & ~0xB6800u) | 0x49701;
        // The top byte is kept, the low byte takes the stencil value, and the two bytes between
        // are set to 0xFF.
        s.StencilRefMask = (s.StencilRefMask & 0xFF000000u) | (op.StencilValue & 0xFF) | 0xFFFF00;
        if (Has(op.OpFlags, 2) && HasMeta(z)) s.DepthRender |= 2;
        if (HasMeta(z) && Has(z->Flags, 4)) {
            s.DepthInfo[0] = (s.DepthInfo[0] & ~5u) | 0x10FF002;
            s.DepthInfo[1] = (s.DepthInfo[1] & 0xFEF0000Fu) | 7;
        }
    }
}

void GradientColors(BltContext8& c, const BltOpState& op) {
    if (op.GradientColors == nullptr) return;
    // Sixteen words, one four-word colour for each corner, go to vertex constants 4 to 7.
    if (uint32_t* v = c.StageVertexConsts(4, 4)) std::memcpy(v, op.GradientColors, 16 * sizeof(uint32_t));
}

// The stencil record of a masked gradient: flags, w1 to w5, three bytes, then the front and the
// back group as one packed word each (at byte 28, as family 6 reads them).
void MaskedGradient(BltContext8& c, const BltOpState& op) {
    GradientColors(c, op);
    if (op.StencilState == nullptr) return;
    uint32_t w[6];
    uint8_t bytes[3];
    uint32_t groups[2];
    const auto* rec = static_cast<const uint8_t*>(op.StencilState);
    // The parts are copied out by byte offset, so the record needs no particular alignment. The
    // six words end at byte 24, the three bytes fill 24 to 26, and byte 27 is skipped.
    std::memcpy(w, rec, sizeof(w));
    std::memcpy(bytes, rec + sizeof(w), sizeof(bytes));
    std::memcpy(groups, rec + 28, sizeof(groups));
    BltRegShadow8& s = c.RegShadow;
    // Bit 0 of the flags turns on the depth test and bit 2 its writes; bit 1 turns on the stencil
    // part below. A flags word of 5 gives depth test and depth writes without stencil.
    if (w[0] & 1) DepthTest8(s, (w[0] >> 2) & 1, w[1], 0);
    if (w[0] & 2) {
        uint32_t v = s.DepthControl | 1;
        v = Field(v, 8, 3, w[2]);
        v = Field(v, 11, 3, w[3]);
        // The record's order is not the register's: w[4] goes to bits 17 to 19 and w[5] to bits 14
        // to 16.
        v = Field(v, 17, 3, w[4]);
        v = Field(v, 14, 3, w[5]);
        s.DepthControl = v;
        s.StencilRefMask = (s.StencilRefMask & 0xFF000000u) | bytes[0] | bytes[1] << 8 | (uint32_t)bytes[2] << 16;
    }
    if (HasMeta(op.DepthTarget) && Has(op.DepthTarget->Flags, 4)) {
        // A 3-bit field, two bytes and a bit of each group.
        constexpr uint32_t kFields = 0x7u | 0xFFu << 4 | 0xFFu << 12 | 1u << 24;
        // Just the listed fields come from the record; the other bits of each register stay as
        // shadowed.
        for (uint32_t g = 0; g < 2; ++g) s.DepthInfo[g] = (s.DepthInfo[g] & ~kFields) | (groups[g] & kFields);
    }
}

void BlendState(BltContext8& c, const BltOpState& op) {
    BltRegShadow8& s = c.RegShadow;
    if (Has(op.OpFlags, 24)) {
        // An alpha of exactly 1.0 needs no constant. Any other value is repeated in all four
        // channels of pixel constant 0.
        if (op.ExtraBlock && op.ExtraBlock[3] != kOne) {
            const uint32_t a = op.ExtraBlock[3];
            StagePs(c, 0, {a, a, a, a});
        }
        s.BlendControl[0] = (s.BlendControl[0] & ~0x1A1Eu) | 0x501 | 0x40000000;
        return;
    }
    // The two factors sit in five-bit fields, ExtraWord1 from bit 8 and ExtraWord0 from bit 0, so
    // both are cleared before the translated codes go in.
    s.BlendControl[0] = (s.BlendControl[0] & ~0x1F1Fu) | HardwareBlendFactor8(op.ExtraWord1) << 8 |
                        HardwareBlendFactor8(op.ExtraWord0) | 0x40000000;
    if (op.ExtraBlock) std::memcpy(s.BlendColor, op.ExtraBlock, sizeof(s.BlendColor));
}

void TextConsts(BltContext8& c, const BltOpState& op) {
    if (op.TextColors) c.StagePixelConsts(0, 2, reinterpret_cast<const uint32_t*>(op.TextColors), 15);
    // 0x3D888889 is 1/15: level 15 reads as 1.0.
    StagePs(c, 2, {F((float)op.ExtraSelect * std::bit_cast<float>(0x3D888889u)), 0, 0, 0});
}

void ColorMatrix(BltContext8& c, const BltOpState& op) {
    if (!Has(op.OpFlags, 14) || op.BlendParams == nullptr) return;
    // A 4 x 4 matrix: the offsets in row 0, then the three rows, each of four words.
    const float* o = reinterpret_cast<const float*>(op.BlendParams);
    for (uint32_t i = 0; i < 3; ++i) {
        const float* r = o + 4 * (i + 1);
        // The offsets apply before the matrix, and M(x + o) equals Mx + Mo, so the row's dot
        // product with the offsets becomes its constant term. Offsets (-0.5, 0, 0) with row (2, 0,
        // 0) give (2, 0, 0, -1). The fourth word of each row is not read.
        StagePsF(c, i, r[0], r[1], r[2], o[0] * r[0] + o[1] * r[1] + o[2] * r[2]);
    }
}

void PlanarConsts(BltContext8& c, const BltOpState& op) {
    const BltSurfaceDesc* t = FirstTarget(op);
    const BltSurfaceDesc* s = FirstSource(op);
    // The sizes divide below, so a zero one ends the step with no constants staged.
    if (!t || !s || !op.SrcRects || t->Width == 0 || s->Width == 0 || s->Height == 0) return;
    const uint32_t f = t->Format;
    if (f != 145 && f != 146 && f != 151 && f != 152) return;
    const BltRect& r = op.SrcRects[0];
    const float W = (float)s->Width, H = (float)s->Height;
    StagePsF(c, 0, 0.25f / t->Width, 0, 0, 0);
    // Constants 1 and 2 hold the source window pulled in by half a texel, in normalized units. For
    // columns 0 to 50 of a source 100 wide they run from 0.005 to 0.495, the centres of the first
    // and last texel.
    StagePsF(c, 1, (r.left + 0.5f) / W, (r.top + 0.5f) / H, 0, 0);
    StagePsF(c, 2, (r.right - 0.5f) / W, (r.bottom - 0.5f) / H, 0, 0);
}

void ColorKeyConsts(BltContext8& c, const BltOpState& op) {
    const BltSurfaceDesc* s = FirstSource(op);
    const BltSurfaceDesc* t = FirstTarget(op);
    if (!s || !t) return;
    const BltFormatTable& table = Table(c);
    float key[2][4] = {};
    table.UnpackPixel(s->Format, &op.SrcColorKey, 0, key[0], 0);
    table.UnpackPixel(t->Format, &op.DstColorKey, 0, key[1], 0);
    // The finer of the two formats sets the precision for both keys.
    const uint32_t m = std::max(table.MaxChannelBits(s->Format), table.MaxChannelBits(t->Format));
    // A little less than the square of one step at that precision: for 8 bits, 2^-16 minus 2^-40.
    // A squared difference of one full step therefore exceeds it.
    const float tolerance = (float)(std::ldexp(1.0, -2 * (int)m) - std::ldexp(1.0, -2 * (int)m - 24));
    for (uint32_t k = 0; k < 2; ++k) {
        // Key and tolerance alternate, the source key in constants 0 and 1 and the target key in 2
        // and 3; the channel masks follow in 4 and 5.
        StagePsF(c, 2 * k, key[k][0], key[k][1], key[k][2], key[k][3]);
        StagePsF(c, 2 * k + 1, tolerance, 0, 0, 0);
    }
    // Formats whose alpha is ignored get weight 0 there, so leftover bits in that channel cannot
    // decide a match.
    auto alpha = [&](uint32_t f) { return bBltAlphaIgnored(f) ? 0.0f : 1.0f; };
    // A key that is off reads as a zero mask, which the program takes as the test turned off;
    // staged either way so no earlier pass's words stand in for it.
    if (Has(op.OpFlags, 9)) StagePsF(c, 4, 1, 1, 1, alpha(s->Format));
    else StagePs(c, 4, {0, 0, 0, 0});
    if (Has(op.OpFlags, 10)) StagePsF(c, 5, 1, 1, 1, alpha(t->Format));
    else StagePs(c, 5, {0, 0, 0, 0});
}

void DitherConsts(BltContext8& c, const BltOpState& op) {
    float sx = 1, sy = 1;
    if (op.SrcRects) {
        const BltRect& r = op.SrcRects[0];
        // The scale counts how many 16-texel dither tiles the first source rectangle spans, with 1
        // as the least: 64 x 8 gives 4 and 1.
        if (r.right - r.left > 16) sx = (float)(r.right - r.left) / 16;
        if (r.bottom - r.top > 16) sy = (float)(r.bottom - r.top) / 16;
    }
    StagePsF(c, 0, sx, sy, 1, 1);
    // Sampler 1 belongs to the dither texture, which PrepareDraw puts in source slot 1.
    SetClamp8(c.RegShadow, 1, 0);
}

void DepthCopyState(BltContext8& c, const BltOpState& op) {
    BltRegShadow8& s = c.RegShadow;
    s.DepthControl = (s.DepthControl | 0x72) & ~4u;
    // Bit 2 enables depth writes. It was cleared just above, so a copy without write-mask bit 0
    // leaves the depth values alone.
    if (op.WriteMask & 1) s.DepthControl |= 4;
    if (op.DepthTarget && HasStencil8(op.DepthTarget->Format)) {
        s.DepthControl = (s.DepthControl & ~0xB6800u) | 0x49701;
        s.StencilRefMask |= 0xFF00;
        // Bits 16 to 23 are the stencil write mask and follow write-mask bit 1. A stencil format
        // copied for depth alone therefore keeps its stencil values.
        s.StencilRefMask = (op.WriteMask & 2) ? s.StencilRefMask | 0xFF0000 : s.StencilRefMask & ~0xFF0000u;
    }
    if (op.SampleCount > 1 && !Has(op.OpFlags2, 0)) s.ModeWords[1] |= 0x10000;
}

void DepthExpandState(BltRegShadow8& s, const BltOpState& op) {
    s.DepthRender |= 0x60;
    // Bits 0 and 1 enable the stencil and depth tests; the expansion runs with both off.
    s.DepthControl &= ~3u;
    s.DepthControl2 |= 0x4000200;
    // The five top bits are added just when the second depth target is a different one from the
    // first.
    if (op.DepthTarget2 != op.DepthTarget) s.DepthControl2 |= 0xF8000000;
}

void DepthInPlaceState(BltRegShadow8& s, const BltOpState& op) {
    s.DepthControl &= ~3u;
    s.DepthRender = (s.DepthRender & ~0xF00u) | 0x8C;
    if (op.SampleCount > 1 && !Has(op.OpFlags2, 0)) s.ModeWords[1] |= 0x10000;
}

void ResolvePassConsts(BltContext8& c, const BltOpState& op) {
    // The order counts: StencilPassState8 clears the depth-test bit, and DepthTest8 sets it again
    // with writes off.
    StencilPassState8(c.RegShadow, op);
    DepthTest8(c.RegShadow, 0, 1, 0);
    SetVertexZ(c, F(0.5f));
    if (op.Kind == 18) {
        StagePs(c, 0, {0, 0, 0, 0});
        for (uint32_t i = 0; i < Copies(op); ++i) {
            const uint32_t m = CopyMask(op, i);
            if (op.FilterMoments[i]) c.StagePixelConsts(1, 1, reinterpret_cast<const uint32_t*>(op.FilterMoments[i]), m);
            if (op.FilterInverse[i]) c.StagePixelConsts(2, 1, reinterpret_cast<const uint32_t*>(op.FilterInverse[i]), m);
            // Fills constants 3 to 6, so it must come before the four-sample branch, which
            // replaces 5 and 6 with its own values. The other branch uses 7 and 8 and leaves all
            // four offset constants in place.
            if (op.FilterOffsets[i]) c.StagePixelConsts(3, 4, reinterpret_cast<const uint32_t*>(op.FilterOffsets[i]), m);
        }
        if (op.ResolveSamples == 4) {
            StagePsF(c, 5, 0.5f, 3.0f, 0, -1.0f);
            StagePsF(c, 6, 4.0f, 1.0f / 36, 0.25f, -10000.0f);
        } else {
            StagePsF(c, 7, 4.0f, 1.0f / 72, 0.25f, -10000.0f);
            StagePsF(c, 8, 0.5f, 3.0f, 0, -1.0f);
        }
        const uint32_t loop[3] = {3, 0, 0};
        c.StageLoopConst(0, 1, loop);
        return;
    }
    // The remaining resolve kinds take the offsets from constant 0, one set per copy; a copy with
    // no offsets is skipped.
    for (uint32_t i = 0; i < Copies(op); ++i)
        if (op.FilterOffsets[i])
            c.StagePixelConsts(0, 4, reinterpret_cast<const uint32_t*>(op.FilterOffsets[i]), CopyMask(op, i));
}

void CompositionConsts(BltContext8& c, const BltOpState& op) {
    if (op.CompositionLayout == nullptr) return;
    if (!Has(op.OpFlags2, 6)) {
        for (uint32_t k : {2u, 3u}) {
            // Samplers 2 and 3 are set up here just when operation flag bit 6 of the second word
            // is clear.
            SetClamp8(c.RegShadow, k, 6);
            SetSamplerMode2_8(c.RegShadow, k, 0);
        }
    }
    StageCompositionConsts(c, op);
}

void EncodeConsts(BltContext8& c, const BltOpState& op) {
    BltRegShadow8& s = c.RegShadow;
    SetClamp8(s, 0, 2);
    SetClamp8(s, 1, 2);
    SetClamp8(s, 2, 6);
    SetSamplerMode2_8(s, 2, 1);
    StageEncodeConsts(c, op);
}

void PaletteConsts(BltContext8& c) {
    SetClamp8(c.RegShadow, 1, 2);
    // An index is scaled by 255/256 and moved by half a texel onto its palette entry's centre.
    StagePs(c, 0, {0x3F7F0000, 0, 0, 0});
    StagePs(c, 1, {0x3B000000, 0x3F000000, 0, 0});
}

// The rows of one batch of a buffer pass.
void BufferPassRows(BltContext8& c, BltOpState* op) {
    const uint32_t left = op->RectCount - std::min(op->RectCount, op->RectsDone);
    const uint32_t n = std::min<uint32_t>(64, left);
    // A local copy is counted down, since DrawRects lowers op->Remaining itself as rows are drawn.
    // An operation of 40000 elements gets rows of 16384, 16384 and 7232.
    uint32_t remaining = op->Remaining;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t len = std::min(remaining, kRowElements);
        // Each row starts at 0 on both sides because UpdateLinearRect moves the addresses to it
        // instead.
        c.BufferRows[0][j] = c.BufferRows[1][j] = {0, 0, (int32_t)len, 1};
        remaining -= len;
    }
    op->DstRects = c.BufferRows[0];
    // SrcRects stays null if it was, so that a pass without source rectangles does not gain them.
    if (op->SrcRects) op->SrcRects = c.BufferRows[1];
}

// The rows of one batch of a row-by-row or banded pass, so every rectangle a batch draws is
// one the pass has: a row of the kept rectangles (at row 0 of a side rebound per row), or a band.
void SplitRows(BltContext8& c, BltOpState* op) {
    const uint32_t done = std::min(op->RectCount, op->RectsDone);
    const uint32_t n = std::min<uint32_t>(64, op->RectCount - done);
    const bool rows = Has(op->OpFlags, 17);
    const BltSurfaceDesc* t = FirstTarget(*op);
    const BltSurfaceDesc* s = FirstSource(*op);
    for (uint32_t j = 0; j < n; ++j) {
        // Rows are numbered over the whole pass while the arrays restart at 0 for each batch.
        const int32_t k = (int32_t)(done + j);
        if (rows) {
            for (uint32_t side = 0; side < 2; ++side) {
                const BltRect& kept = c.KeptRects[side];
                const BltSurfaceDesc* d = side ? s : t;
                // A side in tile mode 0 has its address moved to the row by UpdateLinearRect, so
                // its rectangle stays at row 0; a tiled side is addressed by the real row.
                const int32_t y = d && d->TileMode == 0 ? 0 : kept.top + k;
                c.BufferRows[side][j] = {kept.left, y, kept.right, y + 1};
            }
        } else {
            const int32_t band = (int32_t)c.BandRows;
            const int32_t height = t ? (int32_t)t->Height : 0;
            // The last band is cut at the target's height: ten rows in bands of four give 0 to 4,
            // 4 to 8 and 8 to 10.
            c.BufferRows[0][j] = c.BufferRows[1][j] = {0, k * band, t ? (int32_t)t->Width : 0,
                                                       std::min(height, (k + 1) * band)};
        }
    }
    op->DstRects = c.BufferRows[0];
    if (op->SrcRects) op->SrcRects = c.BufferRows[1];
}

}  // namespace

// ---- shadow steps ----

void SetClamp8(BltRegShadow8& s, uint32_t k, uint32_t m) {
    if (k >= BLT8_SAMPLERS) return;
    uint32_t& v = s.Samplers[k][0];
    // The same three-bit mode goes to all three axes; mode 6 sets the low nine bits to 0x1B6.
    v = (v & ~0x1FFu) | (m & 7) | (m & 7) << 3 | (m & 7) << 6;
}

void SetSamplerMode2_8(BltRegShadow8& s, uint32_t k, uint32_t m) {
    if (k < BLT8_SAMPLERS) s.Samplers[k][0] = Field(s.Samplers[k][0], 20, 2, m);
}

void SetColorControlMode8(BltRegShadow8& s, uint32_t mode) { s.ColorControl = Field(s.ColorControl, 4, 3, mode); }

void DepthTest8(BltRegShadow8& s, uint32_t write, uint32_t function, uint32_t clear) {
    // Bit 1 enables the test, bit 2 the writes, and bits 4 to 6 hold the function; writes on with
    // function 7 add up to 0x76. Bit 7 is cleared as well, and the stencil bits are kept.
    s.DepthControl = (s.DepthControl & ~0xF4u) | 2 | (write & 1) << 2 | (function & 7) << 4;
    s.DepthRender = (s.DepthRender & ~1u) | (clear ? 1 : 0);
}

void StencilPassState8(BltRegShadow8& s, const BltOpState& op) {
    s.DepthControl2 &= ~0x380u;
    uint32_t v = (s.DepthControl & ~2u) | 1;
    // Flag bit 6 picks the stencil compare function in bits 8 to 10: 5 when it is set, 2 when it
    // is clear. Both arms drop the bits of the other value, so nothing of an earlier function
    // remains.
    v = Has(op.OpFlags, 6) ? (v & ~0x202u) | 0x500 : (v & ~0x502u) | 0x200;
    s.DepthControl = (v & ~0xB6800u) | 0x49000;
    // The compare mask is full and the write mask zero, so the pass tests stencil against the
    // given value without changing it.
    s.StencilRefMask = (s.StencilRefMask & 0xFF000000u) | (op.StencilValue & 0xFF) | 0xFF00;
    s.StencilClear &= ~0xFFu;
    s.DepthInfo[0] = (s.DepthInfo[0] & ~0xFF5u) | 0x10FF002;
    s.DepthInfo[1] = (s.DepthInfo[1] & ~0xFE3u) | 0x10FF014;
}

uint32_t RasterOp8(uint32_t option) {
    // The codes are truth tables with the source as 0xCC and the destination as 0xAA: exclusive-or
    // gives 0x66, and 0x88, or 0xEE, inverted destination 0x55. An unknown option falls back to a
    // plain source copy.
    switch (option) {
        case 1: return 0x55;
        case 2: return 0x66;
        case 3: return 0x88;
        case 4: return 0xEE;
        case 5: return 0x99;
        default: return 0xCC;
    }
}

// Codes 0 to 14 pass unchanged, 15 and 16 move to 19 and 20, and anything above becomes factor 0.
uint32_t HardwareBlendFactor8(uint32_t code) { return code <= 14 ? code : code == 15 ? 19 : code == 16 ? 20 : 0; }

// ---- preparation ----

uint32_t PrepareDraw(BltContext8& c, BltOpState* op) {
    const BltFormatTable& table = Table(c);
    // The reshaping branches take just a single rectangle. They replace op->Targets and
    // op->Sources with copies in the context, so the caller's descriptors keep their addresses and
    // formats.
    if (op->RectCount == 1 && IsBufferPass(*op) && op->DstRects && FirstTarget(*op)) {
        const BltRect& r = op->DstRects[0];
        // An inverted range would turn into a huge count, and a negative left would move the
        // address before the buffer.
        if (r.right < r.left || r.left < 0) return BLT_INVALID;
        const int32_t sourceLeft = FirstSource(*op) && op->SrcRects ? op->SrcRects[0].left : 0;
        const uint32_t elements = BufferPassElements(*op, r, sourceLeft);
        op->Remaining = elements;
        // Rounds up to whole rows: 40000 elements need three. An empty range gives zero rows and
        // returns early below.
        op->RectCount = (elements + kRowElements - 1) / kRowElements;
        const uint32_t b = table.ElementBytes(op->Targets[0].Format, 0);
        c.TargetSlot = op->Targets[0];
        // The start offset goes into the address, which lets the rows count from 0.
        c.TargetSlot.GpuAddress.Set(c.TargetSlot.GpuAddress.Value() + (uint64_t)b * r.left);
        c.TargetSlot.Width = c.TargetSlot.Pitch = kRowElements;
        op->Targets = &c.TargetSlot;
        op->TargetCount = 1;
        if (FirstSource(*op) && op->SrcRects) {
            const BltRect& sr = op->SrcRects[0];
            if (sr.left < 0) return BLT_INVALID;
            c.SourceSlots[0] = op->Sources[0];
            c.SourceSlots[0].GpuAddress.Set(c.SourceSlots[0].GpuAddress.Value() + (uint64_t)b * sr.left);
            c.SourceSlots[0].Width = c.SourceSlots[0].Pitch = kRowElements;
            op->Sources = c.SourceSlots;
            op->SourceCount = 1;
        }
        if (op->RectCount == 0) return BLT_OK;
    } else if (op->RectCount == 1 && Has(op->OpFlags, 17) && op->DstRects && FirstTarget(*op)) {
        const BltRect& r = op->DstRects[0];
        const BltRect& sr = op->SrcRects ? op->SrcRects[0] : r;
        if (r.bottom < r.top || sr.bottom < sr.top) return BLT_INVALID;
        // RectCount is about to count rows, so the real rectangles are kept here for SplitRows and
        // UpdateLinearRect.
        c.KeptRects[0] = r;
        c.KeptRects[1] = sr;
        // The shorter side sets the row count, so neither side is addressed past its rectangle.
        op->RectCount = (uint32_t)std::min(r.bottom - r.top, sr.bottom - sr.top);
        c.TargetSlot = op->Targets[0];
        op->Targets = &c.TargetSlot;
        if (const BltSurfaceDesc* s = FirstSource(*op)) {
            c.SourceSlots[0] = *s;
            op->Sources = c.SourceSlots;
            // One side is rebound row by row in tile mode 0. It is the source if that is linear or
            // the target is not, with raw integer formats on both sides; otherwise it is the
            // target, and the formats stay.
            if (IsLinearCode(s->TileMode) || !IsLinearCode(c.TargetSlot.TileMode)) {
                c.SourceSlots[0].TileMode = 0;
                c.SourceSlots[0].Format = RawUintFormat(s->Format);
                c.TargetSlot.Format = RawUintFormat(c.TargetSlot.Format);
            } else {
                c.TargetSlot.TileMode = 0;
            }
        }
    } else if (op->RectCount == 1 && Has(op->OpFlags2, 7) && FirstTarget(*op)) {
        const BltSurfaceDesc& t = op->Targets[0];
        const uint64_t row = (uint64_t)table.ElementBytes(t.Format, 0) * t.Width;
        const uint32_t granule = c.Device8().SysAllocGranule;
        // A band holds as many whole rows as fit in one allocation granule. With 4096-byte rows
        // and a 65536-byte granule that is 16, so a height of 100 takes seven bands. Empty rows
        // and rows of a granule or more give bands of one row.
        c.BandRows = row && row < granule ? (uint32_t)(granule / row) : 1;
        op->RectCount = (t.Height + c.BandRows - 1) / c.BandRows;
        if (op->RectCount == 0) return BLT_OK;
    }
    // Fetched anew, as the branches above may have moved both descriptors into the context.
    const BltSurfaceDesc* s = FirstSource(*op);
    const BltSurfaceDesc* t = FirstTarget(*op);
    // Colour keying reads the target too, so it is bound as a second source beside the real one.
    if (s && t && (op->OpFlags & (3u << 9))) {
        c.SourceSlots[0] = *s;
        c.SourceSlots[1] = *t;
        op->Sources = c.SourceSlots;
        op->SourceCount = 2;
    }
    // Dithering selects the dither program, which reads the dither texture and no key: it takes
    // slot 1 after a key has.
    if (s && Has(op->OpFlags, 16) && c.Device8().DitherTexture.Allocation) {
        c.SourceSlots[0] = *s;
        c.SourceSlots[1] = c.Device8().DitherTexture;
        op->Sources = c.SourceSlots;
        op->SourceCount = 2;
    }
    if (op->Kind == BLT_KIND_AA_TEXT && Has(op->OpFlags, 12) && FirstSource(*op) && op->Sources[0].Format == 114) {
        // The format is changed below, so a descriptor still owned by the caller is copied first;
        // at most two fit the slots.
        if (op->Sources != c.SourceSlots) {
            const uint32_t n = std::min<uint32_t>(op->SourceCount, 2);
            std::copy(op->Sources, op->Sources + n, c.SourceSlots);
            op->Sources = c.SourceSlots;
        }
        c.SourceSlots[0].Format = 40;
    }
    // A lone depth-stencil source is bound twice, so that a program can read both planes. For a
    // descriptor with IsDepth 1 the second slot is turned to the auxiliary plane.
    if (op->SourceCount == 1 && FirstSource(*op) && bBltIsDepthStencilFormat(op->Sources[0].Format)) {
        c.SourceSlots[0] = c.SourceSlots[1] = op->Sources[0];
        if (c.SourceSlots[0].IsDepth == 1) {
            BltSurfaceDesc& st = c.SourceSlots[1];
            st.Allocation = st.AuxAllocation;
            st.GpuAddress = st.AuxAddress;
            st.BaseTileSwizzle = st.AuxTileSwizzle;
            st.Format = 51;
            if (c.SourceSlots[0].Format == 15 || c.SourceSlots[0].Format == 16) c.SourceSlots[0].Format = 34;
        }
        op->Sources = c.SourceSlots;
        op->SourceCount = 2;
    }
    return BLT_OK;
}

uint32_t CheckKindInput8(const BltOpState& op) {
    // KindState refuses this kind as well, but by then the preamble is written; here the refusal
    // comes first.
    if (op.Kind == 20) return BLT_UNSUPPORTED;
    // Without its constants an encode would read whatever the staging held.
    if ((op.Kind == BLT_KIND_ENCODE || op.Kind == BLT_KIND_ENCODE_RECT) && !EncodeSourcesUsable(op))
        return BLT_UNSUPPORTED;
    return BLT_OK;
}

// ---- per-kind state ----

uint32_t KindState(BltContext8& c, BltPacketWriter8&, BltOpState* op) {
    BltRegShadow8& s = c.RegShadow;
    // The batch's rectangles are built before any kind's state, and they replace op->DstRects,
    // which later steps read.
    if (IsBufferPass(*op)) {
        if (op->Remaining) BufferPassRows(c, op);
    } else if (Has(op->OpFlags, 17) || Has(op->OpFlags2, 7)) {
        SplitRows(c, op);
    }
#ifdef BLTLIB_CLIENT_ORRINMGR
    // The command manager's build has no state for the kinds of the entries it lacks.
    switch (op->Kind) {
        case 13: case 15: case 16: case 17: case 18: case 19: case 22: case 23: case 26: case 27: case 28:
            return BLT_OK;
        default: break;
    }
#endif
    switch (op->Kind) {
        case 0: break;
        case 1:
            // Colour and depth-stencil parts are independent, so one fill may set up both.
            if (Has(op->OpFlags, 3)) FillColor(c, *op);
            if (op->OpFlags & (3u << 4)) DepthStencilClear(c, *op);
            break;
        case 2: SetColorControlMode8(s, 2); break;
        case 3: SetColorControlMode8(s, 4); break;
        case 4:
            if (op->ResolveMode == 1) SetColorControlMode8(s, 3);
            if (op->ResolveMode == 2 && (op->ResolveSubMode == 1 || op->ResolveSubMode == 2)) StageFilterWeights(c, *op);
            if (op->DepthTarget) DepthCopyState(c, *op);
            break;
        case 5: GradientColors(c, *op); break;
        case 6: BlendState(c, *op); break;
        case 7: TextConsts(c, *op); break;
        case 8: DepthExpandState(s, *op); break;
        case 9: DepthInPlaceState(s, *op); break;
        case 10: DepthCopyState(c, *op); break;
        case 11: PlanarConsts(c, *op); break;
        case 12: ColorMatrix(c, *op); break;
        case 13: break;
        case 14: CompositionConsts(c, *op); break;
        case 15:
            StencilPassState8(s, *op);
            StagePsF(c, 0, (float)op->SampleCount, 0, 0, 0);
            break;
        case 16: case 22:
            StencilPassState8(s, *op);
            StagePs(c, 0, {0x3C40C0C1, 0, 0, 0});
            break;
        case 17:
            StencilPassState8(s, *op);
            // Must follow StencilPassState8, which switches the depth test off; this turns it back
            // on with writes.
            DepthTest8(s, 1, 7, 0);
            break;
        case 18: case 19: case 23: ResolvePassConsts(c, *op); break;
        case 21: SetColorControlMode8(s, 5); break;
        case 24:
            if (op->ResolveSubMode == 1 || op->ResolveSubMode == 2) StageFilterWeights(c, *op);
            break;
        case 25: MaskedGradient(c, *op); break;
        case 26: case 27: EncodeConsts(c, *op); break;
        case 28: PaletteConsts(c); break;
        default: return BLT_UNSUPPORTED;  // kind 20 and any unknown kind
    }
    return BLT_OK;
}

void FinishState(BltContext8& c, BltPacketWriter8& w, BltOpState* op) {
    BltRegShadow8& s = c.RegShadow;
    const BltFormatTable& table = Table(c);
    const BltSurfaceDesc* t = FirstTarget(*op);
    SetMultisampleConfig(c, *op);
    if (Has(op->OpFlags, 7) && t && IsSrgbCapable8(table, t->Format)) s.ColorControl |= 8;
    if (op->OpFlags & (3u << 9)) ColorKeyConsts(c, *op);
    // Comes after the keys because both stage constant 0. A pass with both flags ends with the
    // dither scale there, in line with the source slots PrepareDraw chose.
    if (Has(op->OpFlags, 16)) DitherConsts(c, *op);
    if (op->DepthTarget && Has(op->OpFlags, 31)) StencilPassState8(s, *op);
    SetSampleLocations(c, w, *op);
    // Each target owns four bits of the mask words. Write mask 15 with two targets gives 0xFF, a
    // gradient 0x77 since its alpha is dropped, and a resolve of mode 1 gives 0x0F, as just target
    // 0 is written.
    for (uint32_t i = 0; i < op->TargetCount && i < 8; ++i) {
        uint32_t mask = op->WriteMask & 0xF;
        if (op->Kind == BLT_KIND_GRADIENT) mask &= ~8u;
        if (op->Kind == BLT_KIND_RESOLVE && op->ResolveMode == 1 && i > 0) mask = 0;
        const uint32_t shift = 4 * i;
        s.TargetMask[0] |= mask << shift;
        s.TargetMask[1] |= mask << shift;
    }
    s.ColorControl = Field(s.ColorControl, 16, 8, RasterOp8(op->Option));
    if (Has(op->OpFlags2, 5) && t && IsThinTiledCode(t->TileMode)) s.ModeWords[1] |= 3;
    SelectPrograms(c, w, *op);
    c.FlushSamplers(w, std::min<uint32_t>(op->SourceCount, BLT8_SAMPLERS), Has(op->OpFlags, 15));
    // Writes out the shadow, so a register changed there after this point would miss the batch.
    c.FlushShadow(w);
}

void UpdateLinearRect(BltContext8& c, BltPacketWriter8& w, BltOpState* op, uint32_t rect) {
    const BltSurfaceDesc* t = FirstTarget(*op);
    if (t == nullptr) return;
    const uint64_t b = Table(c).ElementBytes(t->Format, 0);
    if (Has(op->OpFlags2, 5) && !IsBufferPass(*op) && op->DstRects) {
        // Rectangles packed one after another: the target moves past the areas drawn so far,
        // the source past the rectangles it has given.
        auto area = [](const BltRect& r) {
            return (uint64_t)std::max(0, r.bottom - r.top) * (uint64_t)std::max(0, r.right - r.left);
        };
        const uint32_t done = std::min(op->RectsDone, op->RectCount);
        // The sums are rebuilt from the first rectangle each time, so a new batch needs no saved
        // offset. After rectangles of 16 x 4 and 8 x 8 with four-byte elements the target stands
        // at byte 512. Empty or inverted rectangles add nothing.
        uint64_t dstBytes = 0, srcElements = 0;
        for (uint32_t i = 0; i < done; ++i) {
            dstBytes += area(op->DstRects[i]) * b;
            srcElements += area(op->SrcRects ? op->SrcRects[i] : op->DstRects[i]);
        }
        SetLinearTarget(c, w, *op, 0, dstBytes);
        if (const BltSurfaceDesc* s = FirstSource(*op)) {
            // The address is moved on a copy; moving the operation's own descriptor would add the
            // offset again for the next rectangle.
            BltSurfaceDesc moved = *s;
            moved.GpuAddress.Set(s->GpuAddress.Value() + srcElements * Table(c).ElementBytes(s->Format, 0));
            SetTextureResource(c, w, *op, moved, 0);
        }
        return;
    }
    if (!IsBufferPass(*op)) {
        // A row-by-row pass moves its linear side to the row being drawn.
        if (!Has(op->OpFlags, 17)) return;
        const uint64_t row = (uint64_t)std::max(0, c.KeptRects[0].top) + op->RectsDone;
        // With a kept top of 10 and two rows done, row 12 is next; at pitch 256 and four bytes an
        // element it starts at byte 12288.
        if (t->TileMode == 0) SetLinearTarget(c, w, *op, 0, row * t->Pitch * b);
        const BltSurfaceDesc* s = FirstSource(*op);
        if (s && s->TileMode == 0) {
            const uint64_t srow = (uint64_t)std::max(0, c.KeptRects[1].top) + op->RectsDone;
            SetBufferResource(c, w, *s, 0, srow * s->Pitch * b);
        }
        return;
    }
    // Row 3 of a pass with four-byte elements starts at byte 196608. The product is taken in 64
    // bits, since large buffers would overflow 32.
    const uint64_t offset = b * ((uint64_t)op->RectsDone) * kRowElements;
    (void)rect;
    SetLinearTarget(c, w, *op, 0, offset);
    if (const BltSurfaceDesc* s = FirstSource(*op)) SetBufferResource(c, w, *s, 0, offset);
}

// ---- per-rectangle constants ----

namespace {

void StageCorners(uint32_t* v, const uint32_t order[4], float x0, float y0, float x1, float y1, uint32_t z,
                  uint32_t w3) {
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (uint32_t i = 0; i < 4; ++i) {
        // The corners run clockwise from the top left, and order names the vertex each one goes
        // to, so rotation and mirroring need no change to the coordinates. The mask keeps a bad
        // entry inside the four staged constants.
        uint32_t* corner = v + 4 * (order[i] & 3);
        corner[0] = F(xs[i]);
        corner[1] = F(ys[i]);
        corner[2] = z;
        corner[3] = w3;
    }
}

}  // namespace

void RectVertices(BltContext8& c, const BltOpState& op, uint32_t a) {
    uint32_t* v = c.StageVertexConsts(0, 4);
    if (v == nullptr || op.DstRects == nullptr || op.RectCount == 0) return;
    if (Has(op.OpFlags, 23)) {
        // A vertex list of (x, y, z, w) floats.
        const float* p = reinterpret_cast<const float*>(op.DstRects);
        for (uint32_t i = 0; i < (op.IsTriangle == 1 ? 3u : 4u); ++i) {
            v[4 * i] = F(p[4 * i]);
            v[4 * i + 1] = F(p[4 * i + 1]);
            // Other kinds ignore the list's z and keep the one staged for the batch. The list's w
            // is not used either: 1.0 is written.
            if (op.Kind == BLT_KIND_STENCIL_GRADIENT) v[4 * i + 2] = F(p[4 * i + 2]);
            v[4 * i + 3] = kOne;
        }
        return;
    }
    // An index past the end reuses the last rectangle. The third word of each corner is not
    // written below, which keeps the z set by BeginBatch or KindState.
    BltRect r = op.DstRects[std::min(a, op.RectCount - 1)];
    const BltSurfaceDesc* t = FirstTarget(op);
    if (Has(op.OpFlags, 18) && Has(op.OpFlags, 19) && t)
        r = RotateRect(op.Rotation, (int32_t)t->Width, (int32_t)t->Height, r);
    // Gradient corners are moved by half a pixel.
    const float add = op.Kind == BLT_KIND_GRADIENT ? 0.5f : 0.0f;
    const float xs[4] = {(float)r.left, (float)r.right, (float)r.right, (float)r.left};
    const float ys[4] = {(float)r.top, (float)r.top, (float)r.bottom, (float)r.bottom};
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t* corner = v + 4 * (op.CornerOrder[i] & 3);
        corner[0] = F(xs[i] + add);
        corner[1] = F(ys[i] + add);
        corner[3] = kOne;
    }
}

void RectTexCoords(BltContext8& c, const BltOpState& op, uint32_t a) {
    if (op.RectCount == 0) return;
    const BltSurfaceDesc* src = FirstSource(op);
    const BltSurfaceDesc* t = FirstTarget(op);
    a = std::min(a, op.RectCount - 1);
    if (op.SrcRects && src) {
        BltRect r = op.SrcRects[a];
        if (Has(op.OpFlags, 18) && Has(op.OpFlags, 20))
            r = RotateRect(op.Rotation, (int32_t)src->Width, (int32_t)src->Height, r);
        float x0 = (float)r.left, x1 = (float)r.right, y0 = (float)r.top, y1 = (float)r.bottom;
        // A one-texel span samples that texel's centre.
        if (r.right - r.left == 1) x0 = x1 = r.left + 0.5f;
        if (r.bottom - r.top == 1) y0 = y1 = r.top + 0.5f;
        // Single-sampled tiled sources take normalized coordinates: column 64 of 256 becomes 0.25.
        // Multisampled sources and those in tile mode 0 keep texel units. The size test avoids
        // dividing by zero.
        if (src->SampleCount < 2 && src->TileMode != 0 && src->Width && src->Height) {
            x0 /= src->Width, x1 /= src->Width, y0 /= src->Height, y1 /= src->Height;
        }
        // Addresses the middle of the slice: slice 1 of 4 gives 0.375.
        const float z = src->Depth >= 2 ? (src->SliceIndex + 0.5f) / src->Depth : 0.0f;
        if (uint32_t* v = c.StageVertexConsts(4, 4)) StageCorners(v, op.SrcCornerOrder, x0, y0, x1, y1, F(z), 0);
    }
    const bool keyed = op.Kind == BLT_KIND_COPY && (op.OpFlags & (3u << 9));
    const bool text = op.Kind == BLT_KIND_AA_TEXT && Has(op.OpFlags, 12);
    // These passes need the place in the target as well, so a second, normalized set goes to
    // constants 8 to 11, in the corner order of the target.
    if ((keyed || text) && t && t->Width && t->Height && op.DstRects) {
        const BltRect& r = op.DstRects[a];
        const float W = (float)t->Width, H = (float)t->Height;
        if (uint32_t* v = c.StageVertexConsts(8, 4))
            StageCorners(v, op.CornerOrder, r.left / W, r.top / H, r.right / W, r.bottom / H, 0, 0);
    }
    if (op.Kind == BLT_KIND_COMPOSITION && !Has(op.OpFlags2, 6)) {
        const float* m = op.CompositionDstMap.Window;
        if (uint32_t* v = c.StageVertexConsts(8, 4))
            StageCorners(v, op.CompositionCornerOrder, m[0], m[1], m[2], m[3], 0, 0);
    }
}

// ---- clip rectangles and the draw ----

uint32_t SetClipRects(BltContext8&, BltPacketWriter8& w, const BltOpState& op, uint32_t first) {
    // Bit i of a rule says whether to draw a pixel whose set of enclosing clip rectangles is i.
    // The values accept a pixel inside at least one of the n in use: 0xEEEE for two leaves out
    // just the indexes with bits 0 and 1 clear. With none in use everything passes.
    static constexpr uint32_t kRules[5] = {0xFFFF, 0xAAAA, 0xEEEE, 0xFEFE, 0xFFFE};
    const uint32_t left = op.ClipRects && op.ClipCount > first ? op.ClipCount - first : 0;
    const uint32_t n = std::min<uint32_t>(left, 4);
    // Written for zero rectangles too, so clipping left from an earlier draw is lifted.
    w.WriteContextReg(0xA083, kRules[n]);
    if (n == 0) return 0;
    const BltSurfaceDesc* t = FirstTarget(op);
    uint32_t words[8];
    for (uint32_t j = 0; j < n; ++j) {
        BltRect r = op.ClipRects[first + j];
        if (Has(op.OpFlags, 18) && Has(op.OpFlags, 19) && t)
            r = RotateRect(op.Rotation, (int32_t)t->Width, (int32_t)t->Height, r);
        auto clamp = [](int32_t v, int32_t hi) { return (uint32_t)std::clamp(v, 0, hi); };
        // Coordinates share a dword, so each is clamped first; a negative one would otherwise
        // spill into the other half.
        words[2 * j] = clamp(r.left, 0x3FFF) | clamp(r.top, 0x3FFF) << 16;
        words[2 * j + 1] = clamp(r.right, 0x4000) | clamp(r.bottom, 0x4000) << 16;
    }
    w.WriteContextRegs(0xA084, words, 2 * n);
    // The count lets the caller move on to the next group.
    return n;
}

void DrawOne(BltContext8& c, BltPacketWriter8& w, const BltOpState& op) {
    c.FlushConsts(w);
    w.WriteIndexType(1);
    const bool triangle = Has(op.OpFlags, 23) && op.IsTriangle == 1;
    const BltSurfaceDesc* src = FirstSource(op);
    const BltSurfaceDesc* dst = FirstTarget(op);
    const bool reads = (op.Param & 0x15) && src, writes = (op.Param & 0x2A) && dst;
    // Bits 0, 2 and 4 of Param govern the source's skip block, and bits 1, 3 and 5 the target's.
    // The target's block is opened inside the source's and closed first.
    uint32_t* srcSkip = reads ? w.BeginSkip(src->Allocation, op.Param & 1, op.Param & 4, op.Param & 16) : nullptr;
    uint32_t* dstSkip = writes ? w.BeginSkip(dst->Allocation, op.Param & 2, op.Param & 8, op.Param & 32) : nullptr;
    w.WriteConfigReg(0x2256, triangle ? 4 : 17);
    if (Has(op.OpFlags2, 7)) {
        void* allocation = reinterpret_cast<void*>((uintptr_t)op.FilterWords[0]);
        // Placed right before the draw it makes conditional; the address is joined from a high and
        // a low word.
        w.WriteCondExec(allocation, (uint64_t)op.FilterWords[2] << 32 | op.FilterWords[1], 0, 3);
    }
    w.WriteDrawAuto(triangle ? 3 : 4, c.Predicated != 0);
    if (writes) w.EndSkip(dstSkip);
    if (reads) w.EndSkip(srcSkip);
}

// ---- the copy engine's test ----

uint32_t CheckDmaCopy(BltDevice8& d, const BltOpState& op) {
    const BltSurfaceDesc* s = FirstSource(op);
    const BltSurfaceDesc* t = FirstTarget(op);
    if (!s || !t || !op.SrcRects || !op.DstRects) return BLT_FAILED;
    // Anything but a single rectangle ends as a failure, while a single one whose sizes differ is
    // unsupported: the engine copies and does not scale.
    uint32_t answer = BLT_FAILED;
    if (op.RectCount == 1) {
        const BltRect& a = op.SrcRects[0];
        const BltRect& b = op.DstRects[0];
        const bool same = a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
        answer = same ? BLT_OK : BLT_UNSUPPORTED;
    }
    if (answer != BLT_OK) return answer;
    const bool convert = Has(op.OpFlags2, 2);
    const uint64_t bytes = d.FormatTable->ElementBytes(s->Format, 0);
    const uint64_t rows = (uint64_t)std::max(0, op.DstRects[0].bottom - op.DstRects[0].top);
    // With equal pitches the copy counts as one run of whole rows, padding included; otherwise a
    // single row's width must fit the unit. Ten one-byte elements are refused with different
    // pitches, but pass with a shared pitch of 64.
    const uint64_t span = s->Pitch == t->Pitch ? (uint64_t)s->Pitch * rows : s->Width;
    if ((bytes * span) % (convert ? 8 : 4)) return BLT_UNSUPPORTED;
    const uint64_t sa = s->GpuAddress.Value(), ta = t->GpuAddress.Value();
    // Tile modes from 2 up need a base on a 256-byte boundary.
    if ((s->TileMode >= 2 && (sa & 0xFF)) || (t->TileMode >= 2 && (ta & 0xFF))) return BLT_UNSUPPORTED;
    if (bytes == 16 && ((sa | ta) & 0xF)) return BLT_UNSUPPORTED;
    if (bytes == 12 && !IsBufferPass(op)) return BLT_UNSUPPORTED;
    // Both addresses must be aligned to a dword, or to 64 bytes when flag bit 2 of the second word
    // is set.
    if ((sa | ta) & (convert ? 0x3F : 0x3)) return BLT_UNSUPPORTED;
    return BLT_OK;
}
