// Pixel constants both family layers stage the same way.
#include "blt_kind_consts.h"
#include <algorithm>
#include <bit>
#include <initializer_list>
#include "blt_views.h"

namespace {

// Turns an operation state into the pixel constants of three separate passes: the encode, the
// composition and the filtered resolve. Each stager reads only the state it is given and writes
// only through the constant stage, so they share no data and need no order among themselves.
// Floats travel as their bit patterns, since the stage takes 32-bit words. A stager whose input is
// missing or unsupported returns without staging anything.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }
bool Has(uint32_t word, uint32_t n) { return (word >> n) & 1; }
// With bit 25 set the caller loops four times with masks 1, 2, 4 and 8; otherwise it loops once
// with mask 15, which covers all four copies.
uint32_t Copies(const BltOpState& op) { return Has(op.OpFlags, 25) ? 4 : 1; }
uint32_t CopyMask(const BltOpState& op, uint32_t i) { return Has(op.OpFlags, 25) ? 1u << i : 15; }

// A list shorter than four leaves the remaining words zero; a longer one would write past the
// array.
void StagePs(BltConstStage& c, uint32_t n, std::initializer_list<uint32_t> v, uint32_t mask = 15) {
    uint32_t words[4] = {};
    std::copy(v.begin(), v.end(), words);
    c.StagePixelConsts(n, 1, words, mask);
}
void StagePsF(BltConstStage& c, uint32_t n, float a, float b, float cc, float d, uint32_t mask = 15) {
    StagePs(c, n, {F(a), F(b), F(cc), F(d)}, mask);
}

}  // namespace

bool EncodeSourcesUsable(const BltOpState& op) {
    if (op.SourceCount < 3 || op.Sources == nullptr) return false;
    for (uint32_t k = 0; k < 3; ++k)
        if (op.Sources[k].Width == 0 || op.Sources[k].Height == 0) return false;
    return true;
}

void StageEncodeConsts(BltConstStage& c, const BltOpState& op) {
    if (!EncodeSourcesUsable(op)) return;
    const BltSurfaceDesc* s = op.Sources;
    const float w0 = (float)s[0].Width, h0 = (float)s[0].Height, w1 = (float)s[1].Width;
    const float w2 = (float)s[2].Width, h2 = (float)s[2].Height;
    StagePsF(c, 0, op.DstX / w0, op.DstY / h0, 1 / w2, 1 / w0);
    StagePsF(c, 1, 0.299f, 0.587f, 0.114f, 0);
    // The last two act as scale and offset from 0..1 to texel centres: for a width of 4 they are
    // 0.75 and 0.125, so 0 lands on 0.125 and 1 on 0.875.
    StagePsF(c, 2, 0.25f, 0.75f, (w1 - 1) / w1, 0.5f / w1);
    StagePsF(c, 3, w0 / w2, h0 / h2, 0, 0);
    StagePsF(c, 4, -0.5f / w0, -0.5f / h0, 0, 0);
}

// Both vectors hold two factors, then two offsets. Quarter turns move the varying pair to the
// second axis and take the plane's height; rotations 1 and 2 also swap which vector gets a and
// which b. Scaled with a window of 0..1, a is 0 and b is 0.5, one per half.
void RotationTransform(const BltCoordMap& m, uint32_t r, uint32_t scaled, uint32_t p, uint32_t t0[4], uint32_t t1[4]) {
    r &= 3;
    const bool across = r == 1 || r == 3;
    float g, a, b;
    if (scaled) {
        g = 0.5f;
        a = m.Window[across ? 1 : 0] * 0.5f;
        b = m.Window[across ? 3 : 2] * 0.5f;
    } else {
        g = 1.0f;
        const float t = TexelStep(across ? m.PlaneHeight : m.PlaneWidth, p);
        a = -t;
        b = t;
    }
    const float rows[4][2][4] = {
        {{g, 1, a, 0}, {g, 1, b, 0}},
        {{1, g, 0, b}, {1, g, 0, a}},
        {{g, 1, b, 0}, {g, 1, a, 0}},
        {{1, g, 0, a}, {1, g, 0, b}},
    };
    for (uint32_t k = 0; k < 4; ++k) {
        t0[k] = F(rows[r][0][k]);
        t1[k] = F(rows[r][1][k]);
    }
}

void StageCompositionConsts(BltConstStage& c, const BltOpState& op) {
    const uint32_t* L = op.CompositionLayout;
    if (L == nullptr) return;
    const bool single = Has(op.OpFlags2, 6);
    if (!single) {
        const BltCoordMap& dm = op.CompositionDstMap;
        if (Has(op.OpFlags2, 9) && dm.PlaneWidth && dm.PlaneHeight) {
            StagePsF(c, 15, -1.0f / dm.PlaneWidth, -1.0f / dm.PlaneHeight, 0, 0);
        } else {
            StagePs(c, 15, {0, 0, 0, 0});
        }
    }
    c.StagePixelConsts(5, 3, reinterpret_cast<const uint32_t*>(op.CompositionMatrix), 15);
    const uint32_t p = L[0];
    // Rows with a nonzero second word stage no matrix words here. The case of 3 reads words 7 to
    // 30, so such a row needs at least 31 words.
    if (L[1] == 0) {
        if (p == 1) {
            c.StagePixelConsts(10, 2, L + 7, 15);
        } else if (p == 2) {
            c.StagePixelConsts(8, 2, L + 7, 15);
            c.StagePixelConsts(12, 2, L + 15, 15);
        } else if (p == 3) {
            c.StagePixelConsts(8, 6, L + 7, 15);
        }
    }
    c.StagePixelConsts(14, 1, L + 3, 15);
    // These four are integers, not float bit patterns.
    StagePs(c, 4, {L[1], p > 1 ? 1u : 0u, p != 2 ? 1u : 0u, single ? 1u : 0u});
    if (p >= 2) {
        uint32_t t[2][4];
        RotationTransform(op.CompositionSrcMap, op.Rotation, L[2], p, t[0], t[1]);
        // Eight words are read from t[0] on, so both vectors must stay adjacent in one array.
        c.StagePixelConsts(0, 2, t[0], 15);
        if (!single) {
            RotationTransform(op.CompositionDstMap, Has(op.OpFlags2, 8) ? 0 : op.Rotation, L[2], p, t[0], t[1]);
            c.StagePixelConsts(2, 2, t[0], 15);
        }
    }
}

// The taps of a filtered resolve: per pattern copy the pixel's own samples first, then its
// neighbours', packed as weights, positions and sample indices.
void StageFilterWeights(BltConstStage& c, const BltOpState& op) {
    const uint32_t n = op.SampleCount, sub = op.ResolveSubMode;
    // Sample counts other than 2, 4 and 8 get column 3, which the next line refuses before kTaps
    // is indexed.
    const uint32_t column = n == 2 ? 0 : n == 4 ? 1 : n == 8 ? 2 : 3;
    if (column > 2 || (sub != 1 && sub != 2)) return;
    static constexpr uint32_t kTaps[2][3] = {{4, 6, 12}, {6, 8, 16}};
    const uint32_t taps = kTaps[sub - 1][column];
    const bool narrow = n == 2 && !Has(op.OpFlags, 27);
    const float radius = op.SampleCode * (sub == 1 ? (narrow ? 1.4375f : 1.5f) : (narrow ? 1.55f : 2.0f));
    for (uint32_t i = 0; i < Copies(op); ++i) {
        uint32_t t[16][4] = {};
        OrderFilterTaps(op, taps, radius, t[0], i & 1);
        auto wt = [&](uint32_t j) { return j < 16 ? t[j][3] : 0u; };
        // The position goes through int32_t so that a neighbour to the left stays negative:
        // 0xFFFFFFFF becomes -1.0.
        auto x = [&](uint32_t j) { return j < 16 ? F((float)(int32_t)t[j][0]) : 0u; };
        auto y = [&](uint32_t j) { return j < 16 ? F((float)(int32_t)t[j][1]) : 0u; };
        auto k = [&](uint32_t j) { return j < 16 ? t[j][2] : 0u; };
        float sum = 0;
        for (uint32_t j = 0; j < taps; ++j) sum += std::bit_cast<float>(t[j][3]);
        const uint32_t m = CopyMask(op, i);
        StagePs(c, 0, {wt(0), wt(1), wt(2), wt(3)}, m);
        StagePs(c, 1, {wt(4), wt(5), wt(6), wt(7)}, m);
        // Rows from n on are packed in pairs four apart: for n = 4 this is 4, 8, 5, 9, and the
        // next constant takes 6, 10, 7, 11.
        StagePs(c, 2, {wt(n), wt(n + 4), wt(n + 1), wt(n + 5)}, m);
        StagePs(c, 3, {wt(n + 2), wt(n + 6), wt(n + 3), wt(n + 7)}, m);
        StagePs(c, 4, {x(n), y(n), x(n + 1), y(n + 1)}, m);
        StagePs(c, 5, {x(n + 2), y(n + 2), x(n + 3), y(n + 3)}, m);
        StagePs(c, 6, {k(n), k(n + 4), k(n + 1), k(n + 5)}, m);
        StagePs(c, 7, {k(n + 2), k(n + 6), k(n + 3), k(n + 7)}, m);
        // The reciprocal of the sum over all taps lets the weights be normalised; a zero sum
        // stages 0 instead of dividing.
        StagePs(c, 8, {sum != 0 ? F(1.0f / sum) : 0u, 0, 0, 0}, m);
    }
}

