// The family-6 blit programs written as IL.
#include "blt_il_programs.h"
#include <bit>
#include <initializer_list>
#include "il/il_tokens.h"
#include "il_writer.h"

namespace {

using ilw::Dst;
using ilw::Operand;
using ilw::Src;

// Vertex programs: the corner's position from VS constants 0-3, then one coordinate set from
// 4-7 and one from 8-11, the corner chosen by the vertex index.
constexpr BltIlRole kVertexRoles[BLT_IL_VERTEX_PROGRAMS] = {
    {"position only", 0, 0, 0, 0, 4, 0, 0, BLT_IL_PASS},
    {"position and one coordinate set", 1, 0, 0, 0, 8, 0, 0, BLT_IL_PASS},
    {"position and two coordinate sets", 2, 0, 0, 0, 12, 0, 0, BLT_IL_PASS},
};

// Name, coordinate sets, position, samplers, first constant, constants, colours, depth, body.
constexpr BltIlRole kPixelRoles[BLT_IL_PIXEL_PROGRAMS] = {
    {"copy", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},                                // 0
    {"copy of a volume slice", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},              // 1
    // The key of the formats that take program 2 is compared by the sampler's chroma key, on the
    // whole element; its constants hold black at no tolerance, so comparing with them too would
    // drop every black texel as well.
    {"keyed copy through the sampler's key", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},  // 2
    {"keyed copy of a packed key format", 1, 0, 1, 0, 2, 1, 0, BLT_IL_KEYED_COPY},
    {"fill", 0, 0, 0, 0, 1, 1, 0, BLT_IL_FILL},                                // 4
    {"copy with constant alpha", 1, 0, 1, 0, 1, 1, 0, BLT_IL_SCALED_COPY},     // 5
    {"text, one source", 1, 0, 1, 0, 3, 1, 0, BLT_IL_COLOR_MATRIX},            // 6
    {"text, two sources", 2, 0, 2, 0, 3, 1, 0, BLT_IL_COLOR_MATRIX},
    {"text, three sources", 2, 0, 3, 0, 3, 1, 0, BLT_IL_COLOR_MATRIX},
    {"copy into depth", 1, 0, 1, 0, 0, 0, 1, BLT_IL_DEPTH},                    // 9
    {"copy into multisampled depth", 2, 0, 1, 0, 0, 0, 1, BLT_IL_DEPTH},
    {"depth-stencil copy", 1, 0, 2, 0, 0, 1, 0, BLT_IL_COPY},                  // 11
    {"gradient", 1, 0, 0, 0, 0, 1, 0, BLT_IL_PASS},
    {"copy", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},                                // 13
    {"colour matrix", 1, 0, 1, 0, 3, 1, 0, BLT_IL_YUV_MATRIX},               // 14
    {"colour matrix of planes", 1, 0, 3, 0, 3, 1, 0, BLT_IL_COLOR_MATRIX},
    {"packed 4:2:2 planes", 1, 0, 1, 0, 3, 1, 0, BLT_IL_COLOR_MATRIX},         // 16
    {"packed 4:2:2 from planes", 1, 0, 3, 0, 3, 1, 0, BLT_IL_COLOR_MATRIX},
    {"resolve of one sample", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},               // 18
    {"box resolve of 2 samples", 1, 0, 1, 0, 0, 1, 0, BLT_IL_BOX_RESOLVE},
    {"box resolve of 4 samples", 1, 0, 1, 0, 0, 1, 0, BLT_IL_BOX_RESOLVE},
    {"box resolve of 8 samples", 1, 0, 1, 0, 0, 1, 0, BLT_IL_BOX_RESOLVE},
    {"depth-stencil resolve", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},               // 22
    {"fill", 0, 0, 0, 0, 1, 1, 0, BLT_IL_FILL},
    {"fill", 0, 0, 0, 0, 1, 1, 0, BLT_IL_FILL},
    {"fill", 0, 0, 0, 0, 1, 1, 0, BLT_IL_FILL},
    {"copy from a linear source", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},           // 26
    {"metadata decode", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},
    {"filtered resolve, 2 samples", 1, 0, 1, 0, 9, 1, 0, BLT_IL_FILTERED},     // 28
    {"wide filtered resolve, 2 samples", 1, 0, 1, 0, 9, 1, 0, BLT_IL_FILTERED},
    {"filtered resolve, 4 samples", 1, 0, 1, 0, 9, 1, 0, BLT_IL_FILTERED},
    {"wide filtered resolve, 4 samples", 1, 0, 1, 0, 9, 1, 0, BLT_IL_FILTERED},
    {"filtered resolve, 8 samples", 1, 0, 1, 0, 9, 1, 0, BLT_IL_FILTERED},
    {"wide filtered resolve, 8 samples", 1, 0, 1, 0, 9, 1, 0, BLT_IL_FILTERED},
    {"dithered copy", 1, 0, 2, 0, 1, 1, 0, BLT_IL_DITHER},                     // 34
    {"copy encoding sRGB", 1, 0, 1, 0, 0, 1, 0, BLT_IL_SRGB},
    {"copy of format 67", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},
    {"copy of format 67, other order", 1, 0, 1, 0, 0, 1, 0, BLT_IL_COPY},
    {"metadata expand", 0, 0, 0, 0, 0, 1, 0, BLT_IL_FILL},                     // 38
    {"composition", 2, 0, 4, 0, 16, 1, 0, BLT_IL_COLOR_MATRIX},
    {"resolve and edge marks", 1, 1, 1, 0, 1, 2, 0, BLT_IL_BOX_RESOLVE},      // 40
    {"per-sample gather, 4 samples", 1, 1, 1, 0, 1, 3, 0, BLT_IL_BOX_RESOLVE},
    {"per-sample gather", 1, 1, 1, 0, 1, 3, 0, BLT_IL_BOX_RESOLVE},
    {"edge pass", 1, 1, 1, 0, 0, 0, 1, BLT_IL_DEPTH},                          // 43
    {"edge pass with colour", 1, 1, 1, 0, 0, 1, 1, BLT_IL_DEPTH},
    {"filter fit, 4 samples", 1, 1, 1, 0, 7, 1, 0, BLT_IL_WEIGHTED},           // 45
    {"filter fit, 4 samples", 1, 1, 1, 0, 7, 1, 0, BLT_IL_WEIGHTED},
    {"filter fit", 1, 1, 1, 0, 9, 1, 0, BLT_IL_WEIGHTED},
    {"filter fit", 1, 1, 1, 0, 9, 1, 0, BLT_IL_WEIGHTED},
    {"final filter, 4 samples", 1, 1, 1, 0, 4, 1, 0, BLT_IL_WEIGHTED},        // 49
    {"final filter, 4 samples", 1, 1, 1, 0, 4, 1, 0, BLT_IL_WEIGHTED},
    {"final filter", 1, 1, 1, 0, 4, 1, 0, BLT_IL_WEIGHTED},
    {"final filter", 1, 1, 1, 0, 4, 1, 0, BLT_IL_WEIGHTED},
    {"second-metadata rewrite", 1, 1, 0, 0, 2, 1, 0, BLT_IL_COLOR_MATRIX},     // 53
    {"encode", 1, 0, 3, 0, 5, 1, 0, BLT_IL_ENCODE},
    {"encode of a rectangle", 1, 0, 3, 0, 5, 1, 0, BLT_IL_ENCODE},
    {"palette", 1, 0, 2, 0, 2, 1, 0, BLT_IL_PALETTE},                     // 56
};

// Samples a box resolve or weighted program reads, by pixel program.
uint32_t SamplesOf(uint32_t p) {
    switch (p) {
        case 19: case 28: case 29: return 2;
        case 20: case 30: case 31: case 40: case 41: case 45: case 46: case 49: case 50: return 4;
        case 21: case 32: case 33: case 42: case 47: case 48: case 51: case 52: return 8;
        default: return 1;
    }
}

constexpr DWORD kTexCoordUsage = 5;

class Gen {
public:
    explicit Gen(IlTokenBuffer* b) : w_(b) {}
    void Op(DWORD opcode, DWORD control, const Operand& d, std::initializer_list<Operand> s) {
        if (!w_.Reserve()) return;
        w_.Instr(opcode, control);
        w_.PutDst(d);
        for (const Operand& o : s) w_.PutSrc(o);
    }
    void Literal(LONG n, float a, float b, float c, float d) {
        if (!w_.Reserve()) return;
        w_.Instr(il::kOpLiteral);
        w_.PutDst(Dst(il::kRegLiteral, n));
        for (float f : {a, b, c, d}) w_.Put(std::bit_cast<DWORD>(f));
    }
    ilw::Writer& W() { return w_; }

private:
    ilw::Writer w_;
};

Operand Temp(LONG n, DWORD modes = il::kModesAll) { return Dst(il::kRegTemp, n, modes); }
Operand T(LONG n, DWORD sel = il::kSelIdentity) { return Src(il::kRegTemp, n, sel); }
Operand C(LONG n, DWORD sel = il::kSelIdentity) { return Src(il::kRegConstFloat, n, sel); }
Operand Coord(LONG n) { return Src(il::kRegTexCoord, n); }
Operand Lit(LONG n, DWORD sel = il::kSelIdentity) { return Src(il::kRegLiteral, n, sel); }

// A second sampler of a resolve is its mask: the result is scaled by the mask's first channel.
void MaskResult(Gen& g, const BltIlRole& r, const Operand& coord) {
    if (r.Samplers < 2) return;
    g.Op(il::kOpSample, 1, Temp(5), {coord});
    g.Op(il::kOpMul, 0, Temp(0), {T(0), T(5, il::SelReplicate(il::kSelX))});
}

// Temps: r0 the result, r1 a coordinate, r2 a texel, r3 a sum.
void Body(Gen& g, const BltIlRole& r, uint32_t n) {
    const Operand coord = r.CoordSets ? Coord(0) : Src(il::kRegWinCoord, 0);
    switch (r.Body) {
        case BLT_IL_FILL:
            if (r.ConstCount) {
                g.Op(il::kOpMov, 0, Temp(0), {C(r.ConstFirst)});
            } else {
                g.Literal(0, 0, 0, 0, 0);
                g.Op(il::kOpMov, 0, Temp(0), {Lit(0)});
            }
            break;
        case BLT_IL_PASS: g.Op(il::kOpMov, 0, Temp(0), {coord}); break;
        case BLT_IL_COPY:
        case BLT_IL_DEPTH:
            g.Op(il::kOpSample, 0, Temp(0), {coord});
            // A second sampler (the stencil of a depth-stencil surface) fills the second channel.
            if (r.Samplers > 1) {
                g.Op(il::kOpSample, 1, Temp(2), {coord});
                g.Op(il::kOpMov, 0, Temp(0, il::Modes(0, 1, 0, 0)), {T(2, il::SelReplicate(il::kSelX))});
            }
            break;
        case BLT_IL_SCALED_COPY:
            g.Op(il::kOpSample, 0, Temp(2), {coord});
            g.Op(il::kOpMul, 0, Temp(0), {T(2), C(r.ConstFirst)});
            break;
        case BLT_IL_KEYED_COPY: {
            // Discard (a negative operand) where the largest |texel.rgb - key.rgb| is within the
            // key's tolerance; half an 8-bit step more keeps an exact match of a zero tolerance.
            g.Literal(0, 1.0f / 512, 0, 0, 0);
            g.Op(il::kOpSample, 0, Temp(0), {coord});
            g.Op(il::kOpSub, 0, Temp(2), {T(0), C(r.ConstFirst)});
            g.Op(il::kOpAbs, 0, Temp(2), {T(2)});
            g.Op(il::kOpMax, 0, Temp(2, il::Modes(1, 0, 0, 0)), {T(2, il::SelReplicate(il::kSelX)), T(2, il::SelReplicate(il::kSelY))});
            g.Op(il::kOpMax, 0, Temp(2, il::Modes(1, 0, 0, 0)), {T(2, il::SelReplicate(il::kSelX)), T(2, il::SelReplicate(il::kSelZ))});
            g.Op(il::kOpSub, 0, Temp(2, il::Modes(1, 0, 0, 0)), {T(2), C(r.ConstFirst + 1, il::SelReplicate(il::kSelX))});
            g.Op(il::kOpSub, 0, Temp(2, il::Modes(1, 0, 0, 0)), {T(2), Lit(0, il::SelReplicate(il::kSelX))});
            if (!g.W().Reserve()) return;
            g.W().Instr(il::kOpDiscard);
            g.W().PutSrc(Src(il::kRegTemp, 2, il::SelReplicate(il::kSelX)));
            break;
        }
        case BLT_IL_BOX_RESOLVE: {
            // Sample k of the pixel is read at the coordinate's sample component (its fourth) k.
            g.Literal(0, 0, 0, 0, 0);
            g.Op(il::kOpMov, 0, Temp(3), {Lit(0)});
            for (uint32_t k = 0; k < n; ++k) {
                g.Literal(1 + (LONG)k, 0, 0, 0, (float)k);
                g.Op(il::kOpAdd, 0, Temp(1), {coord, Lit(1 + (LONG)k)});
                g.Op(il::kOpSample, 0, Temp(2), {T(1)});
                g.Op(il::kOpAdd, 0, Temp(3), {T(3), T(2)});
            }
            g.Literal(20, 1.0f / n, 1.0f / n, 1.0f / n, 1.0f / n);
            g.Op(il::kOpMul, 0, Temp(0), {T(3), Lit(20)});
            MaskResult(g, r, coord);
            if (r.ConstCount) {
                // The further targets take the edge mark: how far the last sample lies from the
                // mean, in the steps the constant gives.
                g.Op(il::kOpSub, 0, Temp(4), {T(2), T(0)});
                g.Op(il::kOpAbs, 0, Temp(4), {T(4)});
                g.Op(il::kOpMul, 0, Temp(4), {T(4), C(r.ConstFirst, il::SelReplicate(il::kSelX))});
            }
            break;
        }
        case BLT_IL_WEIGHTED: {
            // Every constant but the last holds four tap weights; tap k reads sample k mod n; the
            // last constant's first word is 1 / the sum of the weights.
            g.Literal(0, 0, 0, 0, 0);
            g.Op(il::kOpMov, 0, Temp(3), {Lit(0)});
            const uint32_t taps = r.ConstCount > 1 ? 4 * (r.ConstCount - 1u) : n;
            for (uint32_t k = 0; k < taps; ++k) {
                g.Literal(1 + (LONG)k, 0, 0, 0, (float)(k % n));
                g.Op(il::kOpAdd, 0, Temp(1), {coord, Lit(1 + (LONG)k)});
                g.Op(il::kOpSample, 0, Temp(2), {T(1)});
                g.Op(il::kOpMad, 0, Temp(3), {T(2), C(r.ConstFirst + (LONG)(k / 4), il::SelReplicate(k % 4)), T(3)});
            }
            g.Op(il::kOpMul, 0, Temp(0), {T(3), C(r.ConstFirst + r.ConstCount - 1, il::SelReplicate(il::kSelX))});
            MaskResult(g, r, coord);
            break;
        }
        case BLT_IL_DITHER:
            g.Op(il::kOpSample, 0, Temp(2), {coord});
            g.Op(il::kOpMul, 0, Temp(1), {coord, C(r.ConstFirst)});
            g.Op(il::kOpSample, 1, Temp(3), {T(1)});
            g.Op(il::kOpAdd, 0, Temp(0), {T(2), T(3)});
            break;
        case BLT_IL_ENCODE: {
            // Luma of the source texel (weights in constant 1) through a two-row curve in source 1
            // (rows at constant 2's x and y, the index scaled and centred by its z and w), the
            // rows blended by source 2's mask. The coordinate is the source's own; the mask
            // belongs to the sub-rectangle whose origin constant 0 holds, so it is read at the
            // coordinate less that origin, scaled by constant 3 and moved by constant 4.
            g.Op(il::kOpSample, 0, Temp(2), {coord});
            g.Op(il::kOpMul, 0, Temp(3), {T(2, il::SelReplicate(il::kSelX)), C(r.ConstFirst + 1, il::SelReplicate(il::kSelX))});
            g.Op(il::kOpMad, 0, Temp(3), {T(2, il::SelReplicate(il::kSelY)), C(r.ConstFirst + 1, il::SelReplicate(il::kSelY)), T(3)});
            g.Op(il::kOpMad, 0, Temp(3), {T(2, il::SelReplicate(il::kSelZ)), C(r.ConstFirst + 1, il::SelReplicate(il::kSelZ)), T(3)});
            g.Op(il::kOpMad, 0, Temp(4, il::Modes(1, 0, 0, 0)), {T(3), C(r.ConstFirst + 2, il::SelReplicate(il::kSelZ)), C(r.ConstFirst + 2, il::SelReplicate(il::kSelW))});
            g.Op(il::kOpMov, 0, Temp(4, il::Modes(0, 1, 0, 0)), {C(r.ConstFirst + 2, il::SelReplicate(il::kSelX))});
            g.Op(il::kOpSample, 1, Temp(5), {T(4)});
            g.Op(il::kOpMov, 0, Temp(4, il::Modes(0, 1, 0, 0)), {C(r.ConstFirst + 2, il::SelReplicate(il::kSelY))});
            g.Op(il::kOpSample, 1, Temp(6), {T(4)});
            g.Op(il::kOpSub, 0, Temp(1), {coord, C(r.ConstFirst)});
            g.Op(il::kOpMad, 0, Temp(1), {T(1), C(r.ConstFirst + 3), C(r.ConstFirst + 4)});
            g.Op(il::kOpSample, 2, Temp(7), {T(1)});
            g.Op(il::kOpSub, 0, Temp(6), {T(6), T(5)});
            g.Op(il::kOpMad, 0, Temp(0), {T(6), T(7, il::SelReplicate(il::kSelX)), T(5)});
            break;
        }
        case BLT_IL_KEYED_PAIR: {
            // Source texel (sampler 0, set 0) and destination texel (sampler 1, set 1). Constant 4
            // (staged with the source key) discards a source within its key's tolerance;
            // constant 5 (with the destination key) keeps only a destination within its own.
            // An unstaged mask reads 0 and turns its test off. Channels weigh by the mask, so a
            // format whose alpha does not count has it at 0.
            g.Literal(0, 1.0f / 512, 1.0f, 0, 0);
            g.Op(il::kOpSample, 0, Temp(0), {coord});
            g.Op(il::kOpSample, 1, Temp(2), {Coord(1)});
            for (uint32_t side = 0; side < 2; ++side) {
                const LONG key = 2 * (LONG)side, mask = 4 + (LONG)side;
                g.Op(il::kOpSub, 0, Temp(3), {T(side ? 2 : 0), C(key)});
                g.Op(il::kOpAbs, 0, Temp(3), {T(3)});
                g.Op(il::kOpMul, 0, Temp(3), {T(3), C(mask)});
                g.Op(il::kOpMax, 0, Temp(3, il::Modes(1, 0, 0, 0)), {T(3, il::SelReplicate(il::kSelX)), T(3, il::SelReplicate(il::kSelY))});
                g.Op(il::kOpMax, 0, Temp(3, il::Modes(1, 0, 0, 0)), {T(3, il::SelReplicate(il::kSelX)), T(3, il::SelReplicate(il::kSelZ))});
                g.Op(il::kOpMax, 0, Temp(3, il::Modes(1, 0, 0, 0)), {T(3, il::SelReplicate(il::kSelX)), T(3, il::SelReplicate(il::kSelW))});
                // d = distance - tolerance - half a step: negative within the key.
                g.Op(il::kOpSub, 0, Temp(3, il::Modes(1, 0, 0, 0)), {T(3), C(key + 1, il::SelReplicate(il::kSelX))});
                g.Op(il::kOpSub, 0, Temp(3, il::Modes(1, 0, 0, 0)), {T(3), Lit(0, il::SelReplicate(il::kSelX))});
                // The destination test discards outside its key: -d.
                if (side) g.Op(il::kOpSub, 0, Temp(3, il::Modes(1, 0, 0, 0)), {Lit(0, il::SelReplicate(il::kSelZ)), T(3)});
                // Off (mask 0) reads 1: d x m.x + (1 - m.x).
                g.Op(il::kOpSub, 0, Temp(4, il::Modes(1, 0, 0, 0)), {Lit(0, il::SelReplicate(il::kSelY)), C(mask, il::SelReplicate(il::kSelX))});
                g.Op(il::kOpMad, 0, Temp(3, il::Modes(1, 0, 0, 0)), {T(3), C(mask, il::SelReplicate(il::kSelX)), T(4)});
                if (!g.W().Reserve()) return;
                g.W().Instr(il::kOpDiscard);
                g.W().PutSrc(Src(il::kRegTemp, 3, il::SelReplicate(il::kSelX)));
            }
            break;
        }
        case BLT_IL_PALETTE:
            // The index (source 0's first channel) scaled by constant 0 and moved by constant 1
            // onto its entry's centre in the palette (source 1).
            g.Op(il::kOpSample, 0, Temp(2), {coord});
            g.Op(il::kOpMad, 0, Temp(1), {T(2, il::SelReplicate(il::kSelX)), C(r.ConstFirst), C(r.ConstFirst + 1)});
            g.Op(il::kOpSample, 1, Temp(0), {T(1)});
            break;
        case BLT_IL_FILTERED: {
            // The staged tap table: the pixel's own samples m < n weigh by constants 0-1 word m;
            // neighbour j (0-3) lies at the offset in constant 4 + j / 2 (words 2 (j % 2) and
            // 2 (j % 2) + 1, in samples' units) and gives two taps, sample index and weight at word
            // 2 (j % 2) + t of constants 6 + j / 2 (an integer) and 2 + j / 2; a tap past the
            // table has weight 0. Constant 8's first word is 1 / the sum of the weights.
            g.Literal(0, 0, 0, 0, 0);
            g.Op(il::kOpMov, 0, Temp(3), {Lit(0)});
            for (uint32_t m = 0; m < n; ++m) {
                g.Literal(1 + (LONG)m, 0, 0, 0, (float)m);
                g.Op(il::kOpAdd, 0, Temp(1), {coord, Lit(1 + (LONG)m)});
                g.Op(il::kOpSample, 0, Temp(2), {T(1)});
                g.Op(il::kOpMad, 0, Temp(3), {T(2), C(r.ConstFirst + (LONG)(m / 4), il::SelReplicate(m % 4)), T(3)});
            }
            for (uint32_t j = 0; j < 4; ++j) {
                const DWORD ox = 2 * (j % 2), oy = ox + 1;
                const LONG half = (LONG)(j / 2);
                g.Op(il::kOpMov, 0, Temp(1), {coord});
                g.Op(il::kOpAdd, 0, Temp(1, il::Modes(1, 1, 0, 0)), {coord, C(r.ConstFirst + 4 + half, il::Sel(ox, oy, ox, oy))});
                for (DWORD t = 0; t < 2; ++t) {
                    const DWORD word = ox + t;
                    g.Op(il::kOpUtof, 0, Temp(1, il::Modes(0, 0, 0, 1)), {C(r.ConstFirst + 6 + half, il::SelReplicate(word))});
                    g.Op(il::kOpSample, 0, Temp(2), {T(1)});
                    g.Op(il::kOpMad, 0, Temp(3), {T(2), C(r.ConstFirst + 2 + half, il::SelReplicate(word)), T(3)});
                }
            }
            g.Op(il::kOpMul, 0, Temp(0), {T(3), C(r.ConstFirst + 8, il::SelReplicate(il::kSelX))});
            break;
        }
        case BLT_IL_SRGB: {
            // Each colour channel c: c x 12.92 up to 0.0031308, else 1.055 c^0.41666666 - 0.055
            // (taken of max(c, 0), so a negative channel cannot bring a NaN into the blend);
            // alpha is the texel's.
            g.Literal(0, 0.0031308f, 12.92f, 1.055f, 0.055f);
            g.Literal(1, std::bit_cast<float>(0x3ED55555u), 0, 0, 0);
            g.Op(il::kOpSample, 0, Temp(2), {coord});
            g.Op(il::kOpMul, 0, Temp(4), {T(2), Lit(0, il::SelReplicate(il::kSelY))});
            g.Op(il::kOpMax, 0, Temp(7), {T(2), Lit(1, il::SelReplicate(il::kSelY))});
            for (DWORD k = 0; k < 3; ++k)
                g.Op(il::kOpPow, 0, Temp(5, il::WithMode(0, k, il::kModeWrite)), {T(7, il::SelReplicate(k)), Lit(1, il::SelReplicate(il::kSelX))});
            g.Op(il::kOpMad, 0, Temp(5), {T(5), Lit(0, il::SelReplicate(il::kSelZ)), Lit(0, il::SelReplicate(il::kSelW | il::kSelNegate))});
            g.Op(il::kOpSet, il::kRelGt, Temp(6), {T(2), Lit(0, il::SelReplicate(il::kSelX))});
            g.Op(il::kOpLrp, 0, Temp(0, il::Modes(1, 1, 1, 0)), {T(6), T(5), T(4)});
            g.Op(il::kOpMov, 0, Temp(0, il::Modes(0, 0, 0, 1)), {T(2)});
            break;
        }
        case BLT_IL_YUV_MATRIX:
            // Colour channel i = row i . (Y, U, V) + the row's fourth word (the row applied to
            // the offsets): a dot product with the texel's fourth channel read as 1. Alpha 1.
            g.Op(il::kOpSample, 0, Temp(2), {coord});
            g.Op(il::kOpMov, 0, Temp(2, il::Modes(0, 0, 0, il::kModeOne)), {T(2)});
            for (DWORD i = 0; i < 3; ++i)
                g.Op(il::kOpDp4, 0, Temp(0, il::WithMode(0, i, il::kModeWrite)), {T(2), C(r.ConstFirst + (LONG)i)});
            g.Op(il::kOpMov, 0, Temp(0, il::Modes(0, 0, 0, il::kModeOne)), {T(2)});
            break;
        case BLT_IL_COLOR_MATRIX:
        default: {
            // Each sampler's texel (or the position) through the constants: one dot product per
            // constant row, accumulated into the result.
            g.Literal(0, 0, 0, 0, 0);
            g.Op(il::kOpMov, 0, Temp(0), {Lit(0)});
            const uint32_t sources = r.Samplers ? r.Samplers : 1;
            for (uint32_t s = 0; s < sources; ++s) {
                const Operand from = r.CoordSets > 1 && s > 0 ? Coord(1) : coord;
                if (r.Samplers) {
                    g.Op(il::kOpSample, s, Temp(2), {from});
                } else {
                    g.Op(il::kOpMov, 0, Temp(2), {from});
                }
                for (uint32_t c = 0; c < r.ConstCount; ++c) {
                    const DWORD component = c % 4;
                    g.Op(il::kOpDp4, 0, Temp(1, il::WithMode(0, component, il::kModeWrite)), {T(2), C(r.ConstFirst + (LONG)c)});
                }
                g.Op(il::kOpAdd, 0, Temp(0), {T(0), r.ConstCount ? T(1) : T(2)});
            }
            break;
        }
    }
}

void Declare(Gen& g, const BltIlRole& r) {
    ilw::Writer& w = g.W();
    for (uint32_t s = 0; s < r.Samplers; ++s) {
        if (!w.Reserve()) return;
        w.Instr(il::kOpDclSampler, s | il::kSamplerDim2D << il::kSamplerDimShift);
    }
    for (uint32_t k = 0; k < r.CoordSets; ++k) {
        if (!w.Reserve()) return;
        w.Instr(il::kOpDclPsInput, il::kModesAll | il::kPsInputInterpolate);
        w.PutBare(il::kRegTexCoord, (LONG)k);
    }
    if (r.Position) {
        if (!w.Reserve()) return;
        w.Instr(il::kOpDclPsInput, il::Modes(1, 1, 0, 0) | il::kPsInputPosition);
        w.PutBare(il::kRegWinCoord, 0);
    }
}


// The pixel program of a role reading n samples: declarations, body, one export per target.
uint32_t WritePixel(IlTokenBuffer* buffer, const BltIlRole& r, uint32_t n) {
    Gen g(buffer);
    ilw::Writer& w = g.W();
    if (!w.Reserve()) return 0;
    w.Put(il::kLanguageDefault);
    w.Put(il::kVersionPixel);
    Declare(g, r);
    Body(g, r, n);
    const bool marks = r.Body == BLT_IL_BOX_RESOLVE && r.ConstCount;
    for (uint32_t c = 0; c < r.Colors; ++c) g.Op(il::kOpMov, 0, Dst(il::kRegPColor, (LONG)c), {T(c && marks ? 4 : 0)});
    if (r.Depth) g.Op(il::kOpMov, 0, Dst(il::kRegDepth, 0, il::Modes(1, 0, 0, 0)), {T(0, il::SelReplicate(il::kSelX))});
    if (!w.Reserve()) return 0;
    w.Instr(il::kOpEnd);
    w.Finish();
    return w.Failed() ? 0 : 1;
}

// Vertex program with `sets` coordinate sets after the position.
uint32_t WriteVertex(IlTokenBuffer* buffer, uint32_t sets) {
    Gen g(buffer);
    ilw::Writer& w = g.W();
    if (!w.Reserve()) return 0;
    w.Put(il::kLanguageDefault);
    w.Put(il::kVersionVertex);
    for (uint32_t k = 0; k <= sets; ++k) {
        const DWORD control = k == 0 ? il::SemanticControl(il::kSemanticPosition, 0, 0)
                                     : il::SemanticControl(il::kSemanticOther, kTexCoordUsage, k - 1);
        w.Put(il::Instr(il::kOpDclVOutput, control) | il::kInstrModeToken);
        w.Put(il::kModesAll);
        w.PutBare(il::kRegVOutput, (LONG)k);
    }
    // The corner's index selects its constant: position at 0-3, coordinates at 4-7 and 8-11. The
    // programs have no vertex inputs: the index is the one the hardware hands every vertex program
    // (an unsigned integer, made a float for the address move).
    g.Op(il::kOpUtof, 0, Temp(0), {Src(il::kRegIndex, 0, il::SelReplicate(il::kSelX))});
    g.Op(il::kOpMova, 1, Dst(il::kRegAddr, 0, il::Modes(1, 0, 0, 0)), {T(0, il::SelReplicate(il::kSelX))});
    for (uint32_t k = 0; k <= sets; ++k) {
        Operand c = C(4 * (LONG)k);
        c.relative = true;
        c.relToken = il::RelAddrComponent(0);
        g.Op(il::kOpMov, 0, Dst(il::kRegVOutput, (LONG)k), {c});
    }
    if (!w.Reserve()) return 0;
    w.Instr(il::kOpEnd);
    w.Finish();
    return w.Failed() ? 0 : 1;
}

// A rectangle-list corner: the index holds x in its high and y in its low half. The high half is
// masked rather than shifted so that it converts exactly, then scaled down; z 0 and w 1 as the
// constant-fed corners have them.
uint32_t WriteRectListVertex(IlTokenBuffer* buffer) {
    Gen g(buffer);
    ilw::Writer& w = g.W();
    if (!w.Reserve()) return 0;
    w.Put(il::kLanguageDefault);
    w.Put(il::kVersionVertex);
    w.Put(il::Instr(il::kOpDclVOutput, il::SemanticControl(il::kSemanticPosition, 0, 0)) | il::kInstrModeToken);
    w.Put(il::kModesAll);
    w.PutBare(il::kRegVOutput, 0);
    g.Literal(0, std::bit_cast<float>(0xFFFF0000u), std::bit_cast<float>(0xFFFFu), 1.0f / 65536, 0);
    const DWORD xy = il::Modes(1, 1, 0, 0);
    g.Op(il::kOpAnd, 0, Temp(0, xy), {Src(il::kRegIndex, 0, il::SelReplicate(il::kSelX)), Lit(0)});
    g.Op(il::kOpUtof, 0, Temp(0, xy), {T(0)});
    g.Op(il::kOpMul, 0, Temp(0, il::Modes(1, 0, 0, 0)), {T(0), Lit(0, il::SelReplicate(il::kSelZ))});
    g.Op(il::kOpMov, 0, Dst(il::kRegVOutput, 0), {T(0, il::Sel(il::kSelX, il::kSelY, il::kSelZero, il::kSelOne))});
    if (!w.Reserve()) return 0;
    w.Instr(il::kOpEnd);
    w.Finish();
    return w.Failed() ? 0 : 1;
}

// ---- family 8: the roles it shares with family 6 are taken from that table ----

// A family-8 pixel program: a family-6 role by number, or a role of its own; and the samples
// its resolve reads.
struct Role8 {
    int8_t Shared;  // family-6 pixel program, or -1
    BltIlRole Own;
    uint8_t Samples;
};
constexpr Role8 S(int8_t p6, uint8_t samples = 1) { return {p6, {}, samples}; }
constexpr Role8 O(BltIlRole r, uint8_t samples = 1) { return {-1, r, samples}; }

constexpr Role8 kPixelRoles8[BLT_IL_PIXEL_PROGRAMS8] = {
    S(38),                                                                          // 0 no source
    S(4),                                                                           // 1 fill
    S(12),                                                                          // 2 gradient
    S(0), S(1), S(5),                                                               // 3-5 copies
    O({"keyed copy against both keys", 2, 0, 2, 0, 6, 1, 0, BLT_IL_KEYED_PAIR}),  // 6
    S(26),                                                                          // 7 linear source
    S(11),                                                                          // 8 depth and stencil
    S(9),                                                                           // 9 into depth
    O({"copy into multisampled depth", 1, 0, 1, 0, 0, 0, 1, BLT_IL_DEPTH}),         // 10
    S(14), S(15), S(16), S(17),                                                     // 11-14
    S(6), S(7), S(8),                                                               // 15-17 text
    S(34), S(35),                                                                   // 18 dither, 19 sRGB
    S(18),                                                                          // 20 one sample
    S(9),                                                                           // 21 depth resolve
    S(19, 2), S(20, 4), S(21, 8),                                                   // 22-24 box
    S(28, 2), S(29, 2), S(30, 4), S(31, 4), S(32, 8), S(33, 8),                     // 25-30 filtered
    S(19, 2), S(20, 4), S(21, 8),                                                   // 31-33 mask, plain
    S(28, 2), S(29, 2), S(30, 4), S(31, 4), S(32, 8), S(33, 8),                     // 34-39 mask, filtered
    S(39),                                                                          // 40 composition
    S(27),                                                                          // 41 metadata decode
    O({"resolve and edge marks", 0, 1, 1, 0, 1, 2, 0, BLT_IL_BOX_RESOLVE}, 4),     // 42
    O({"per-sample gather, 4 samples", 0, 1, 1, 0, 1, 3, 0, BLT_IL_BOX_RESOLVE}, 4),
    O({"per-sample gather", 0, 1, 1, 0, 1, 3, 0, BLT_IL_BOX_RESOLVE}, 8),
    O({"never selected", 0, 0, 0, 0, 0, 0, 0, BLT_IL_FILL}),                        // 45
    O({"edge pass", 0, 1, 1, 0, 0, 1, 1, BLT_IL_DEPTH}),                            // 46
    O({"filter fit, 4 samples", 0, 1, 1, 0, 7, 1, 0, BLT_IL_WEIGHTED}, 4),         // 47
    O({"filter fit", 0, 1, 1, 0, 9, 1, 0, BLT_IL_WEIGHTED}, 8),
    O({"final filter, 4 samples", 0, 1, 1, 0, 4, 1, 0, BLT_IL_WEIGHTED}, 4),       // 49
    O({"final filter", 0, 1, 1, 0, 4, 1, 0, BLT_IL_WEIGHTED}, 8),
    O({"gather with the mask, 4 samples", 0, 1, 2, 0, 1, 3, 0, BLT_IL_BOX_RESOLVE}, 4),  // 51
    O({"gather with the mask", 0, 1, 2, 0, 1, 3, 0, BLT_IL_BOX_RESOLVE}, 8),
    O({"final filter with the mask, 4 samples", 0, 1, 2, 0, 4, 1, 0, BLT_IL_WEIGHTED}, 4),  // 53
    O({"final filter with the mask", 0, 1, 2, 0, 4, 1, 0, BLT_IL_WEIGHTED}, 8),
    S(54), S(55),                                                                   // 55-56 encode
    S(56),                                                                          // 57 palette
};
// Family 8's vertex program 1 draws rectangle lists: its corners come as indices, not constants.
constexpr uint8_t kVertexSets8[BLT_IL_VERTEX_PROGRAMS8] = {0, 0, 1, 2};
constexpr uint32_t kRectListVertex8 = 1;
constexpr BltIlRole kRectListRole8 = {"position from the index", 0, 0, 0, 0, 0, 0, 0, BLT_IL_PASS};
constexpr uint32_t kNeverSelected8 = 45;

}  // namespace

const BltIlRole* pBltIlVertexRole6(uint32_t v) { return v < BLT_IL_VERTEX_PROGRAMS ? &kVertexRoles[v] : nullptr; }
const BltIlRole* pBltIlPixelRole6(uint32_t p) { return p < BLT_IL_PIXEL_PROGRAMS ? &kPixelRoles[p] : nullptr; }

uint32_t ulBltWriteVertexIl6(uint32_t v, IlTokenBuffer* buffer) {
    const BltIlRole* r = pBltIlVertexRole6(v);
    if (r == nullptr || buffer == nullptr) return 0;
    return WriteVertex(buffer, r->CoordSets);
}

uint32_t ulBltWritePixelIl6(uint32_t p, IlTokenBuffer* buffer) {
    const BltIlRole* r = pBltIlPixelRole6(p);
    if (r == nullptr || buffer == nullptr) return 0;
    return WritePixel(buffer, *r, SamplesOf(p));
}

const BltIlRole* pBltIlVertexRole8(uint32_t v) {
    if (v == kRectListVertex8) return &kRectListRole8;
    return v < BLT_IL_VERTEX_PROGRAMS8 ? &kVertexRoles[kVertexSets8[v]] : nullptr;
}

const BltIlRole* pBltIlPixelRole8(uint32_t p) {
    if (p >= BLT_IL_PIXEL_PROGRAMS8 || p == kNeverSelected8) return nullptr;
    const Role8& r = kPixelRoles8[p];
    return r.Shared >= 0 ? &kPixelRoles[r.Shared] : &r.Own;
}


uint32_t ulBltWriteVertexIl8(uint32_t v, IlTokenBuffer* buffer) {
    if (v >= BLT_IL_VERTEX_PROGRAMS8 || buffer == nullptr) return 0;
    if (v == kRectListVertex8) return WriteRectListVertex(buffer);
    return WriteVertex(buffer, kVertexSets8[v]);
}

uint32_t ulBltWritePixelIl8(uint32_t p, IlTokenBuffer* buffer) {
    const BltIlRole* r = pBltIlPixelRole8(p);
    if (r == nullptr || buffer == nullptr) return 0;
    return WritePixel(buffer, *r, kPixelRoles8[p].Samples);
}
