// Family-8 operation state: per-kind shadow bits and constants, clip rectangles, the copy-engine
// test, and whole operations of every kind through the device entry.
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include "family8/blt_opstate8.h"
#include "family8/blt_targets8.h"
#include "addrlib_test_support.h"
#include "family8_fixture.h"
#include "src/blt_format.h"
#include "src/blt_opstate.h"

namespace {

using Family8Kinds = Family8Fixture;

// Staged constants are raw 32-bit words, so a float is read by reinterpreting its bits: 0x3F800000
// comes back as 1.0f. Nothing is converted numerically.
float AsFloat(uint32_t bits) { return std::bit_cast<float>(bits); }
// The inverse of AsFloat, for building expected vectors that are then compared bit for bit.
uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
// Each comparison adds 0 or 1. The tests below pass 0x2D, the opcode their draws leave in the
// stream, so the result is the number of rectangles drawn.
uint32_t Count(const sim::DecodedStream& d, uint32_t opcode) {
    uint32_t n = 0;
    for (const sim::Packet3& p : d.packets) n += p.opcode == opcode;
    return n;
}

// The operation after its per-kind step, on freshly reset staging.
struct Staged {
    BltContext8* c;
    // Returns vector k of pixel-constant set 0. A vector is four words, which is why the checks
    // compare 16 bytes at a time. The index is not range-checked.
    const uint32_t* Ps(uint32_t k) const { return c->PsConsts[0][k]; }
};

// KindState is called directly here, not through Execute, so the checks read the context's
// constant staging and register shadow instead of a decoded stream. Each case changes only the
// fields its kind needs, on top of the operation the loop at the end prepares.
TEST_F(Family8Kinds, KindConstantsAndState) {
    // The fill case needs a target whose type bits equal 4, with four channels, and with at least
    // 8 bits in its widest channel so that values such as 200 and 255 fit.
    const uint32_t uintFormat = FindFormat([&](uint32_t f) {
        const BltFormatEntry* e = device->FormatTable->FormatEntry(f, 0);
        return (e->TypeFlags & 7) == 4 && e->ChannelCount == 4 && device->FormatTable->MaxChannelBits(f) >= 8;
    });
    ASSERT_NE(uintFormat, 0u);
    const BltPoint twoSamples[2] = {{0, 0}, {1, -1}};
    static uint32_t layout[32];
    layout[0] = 2;  // two pixels per element, single-channel word 0, scaling word 0
    // Whole numbers held as floats, so the fill case can show that they reach the constants as
    // integers.
    const float fill[4] = {200.0f, 3.0f, 0.0f, 255.0f};
    const float text[8] = {};

    struct Case {
        const char* what;
        uint32_t kind;
        // Runs after the loop has filled in its defaults and before KindState, so whatever it
        // writes wins. Data it points the operation at must outlive the call, because KindState
        // reads it later.
        std::function<void(BltOpState&, BltSurfaceDesc*, BltSurfaceDesc*)> set;
        std::function<void(const Staged&)> check;
    } cases[] = {
        {"fill of an unsigned-integer target", 1,
         [&](BltOpState& op, BltSurfaceDesc* t, BltSurfaceDesc*) {
             op.OpFlags = 1u << 3;
             op.FillColor = reinterpret_cast<const uint32_t*>(fill);
             t[0].Format = uintFormat;
         },
         [](const Staged& s) {
             // The words must be the integers themselves: 200 is 0x000000C8, whereas the bits of
             // 200.0f would be 0x43480000.
             const uint32_t expected[4] = {200, 3, 0, 255};
             EXPECT_EQ(std::memcmp(s.Ps(0), expected, 16), 0);
         }},
        {"text level 15", 7, [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) { op.ExtraSelect = 15; },
         [](const Staged& s) { EXPECT_EQ(AsFloat(s.Ps(2)[0]), 1.0f); }},
        {"palette index 255 reaches the last texel's centre", 28, [](BltOpState&, BltSurfaceDesc*, BltSurfaceDesc*) {},
         [](const Staged& s) {
             // The expected sum is what a scale of 255/256 and a bias of 1/512 give. With that
             // pair an input of 1.0 lands on 255/256 + 1/512 = 511/512, the middle of the last of
             // 256 texels.
             const float coordinate = 255.0f * AsFloat(s.Ps(0)[0]) + AsFloat(s.Ps(1)[0]);
             EXPECT_FLOAT_EQ(coordinate, 255.0f * 255.0f / 256.0f + 1.0f / 512.0f);
             // Three 3-bit clamp fields, each holding 2, which together make 0x92. Sampler 1
             // serves the second source.
             EXPECT_EQ(s.c->RegShadow.Samplers[1][0] & 0x1FF, 2u | 2u << 3 | 2u << 6);
         }},
        {"encode whose third source has no width", 26,
         [](BltOpState&, BltSurfaceDesc*, BltSurfaceDesc* s) { s[2].Width = 0; },
         [](const Staged& s) { EXPECT_EQ(s.c->PsConstCount, 0u); }},
        {"encode", 26, [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) { op.DstX = 16; },
         [](const Staged& s) {
             // The preceding case stages no constant at all when a source has no width, yet
             // KindState still returns BLT_OK there. A nonzero count is therefore the sign that
             // the encode was really set up.
             EXPECT_EQ(s.c->PsConstCount, 5u);
             // DstX is passed as a fraction of a 64-pixel width: 16 / 64 = 0.25.
             EXPECT_FLOAT_EQ(AsFloat(s.Ps(0)[0]), 16.0f / 64);
             // These are the BT.601 luma weights for red, green and blue; they add up to 1.
             EXPECT_FLOAT_EQ(AsFloat(s.Ps(1)[0]), 0.299f);
             EXPECT_FLOAT_EQ(AsFloat(s.Ps(1)[1]), 0.587f);
             EXPECT_FLOAT_EQ(AsFloat(s.Ps(1)[2]), 0.114f);
         }},
        {"two-sample filter of sub-mode 1", 24,
         [&](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) {
             op.SampleCount = 2, op.ResolveSubMode = 1, op.SampleCode = 1;
             op.SampleWords[0] = (uint32_t)reinterpret_cast<uintptr_t>(twoSamples);
         },
         [](const Staged& s) {
             EXPECT_GT(AsFloat(s.Ps(0)[0]), 0.0f) << "the pixel's own samples weigh";
             for (uint32_t k : {1u, 3u})
                 for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(s.Ps(k)[j], 0u) << k;
             // Vector 2 repeats the last two weights of vector 0, spread over its first and third
             // words with zeros between them.
             const uint32_t c2[4] = {s.Ps(0)[2], 0, s.Ps(0)[3], 0};
             EXPECT_EQ(std::memcmp(s.Ps(2), c2, 16), 0);
             // Vector 8 starts with the reciprocal of the four weights' sum, so multiplying by it
             // normalises the weighted samples without a division.
             const float sum = AsFloat(s.Ps(0)[0]) + AsFloat(s.Ps(0)[1]) + AsFloat(s.Ps(0)[2]) + AsFloat(s.Ps(0)[3]);
             EXPECT_FLOAT_EQ(AsFloat(s.Ps(8)[0]), 1.0f / sum);
         }},
        {"composition of two pixels per element", 14,
         [&](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) {
             op.CompositionLayout = layout;
             // The source plane is twice as wide as the destination plane, matching two pixels per
             // element.
             op.CompositionSrcMap.PlaneWidth = 64;
             op.CompositionDstMap.PlaneWidth = 32;
         },
         [](const Staged& s) {
             // The two vectors differ only in the sign of the third word, half a pixel of the
             // 64-wide source: -0.5 / 64 = -0.0078125 here and +0.0078125 in the next one.
             const uint32_t c0[4] = {Bits(1), Bits(1), Bits(-0.5f / 64), 0};
             const uint32_t c1[4] = {Bits(1), Bits(1), Bits(0.5f / 64), 0};
             EXPECT_EQ(std::memcmp(s.Ps(0), c0, 16), 0);
             EXPECT_EQ(std::memcmp(s.Ps(1), c1, 16), 0);
             // These two are plain integers: 1 is expected as the word 1, not as the bits of 1.0f.
             EXPECT_EQ(s.Ps(4)[1], 1u);
             EXPECT_EQ(s.Ps(4)[2], 0u);
         }},
        {"masked gradient from its record", 25,
         [&](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) {
             // The record is 36 bytes: six words at offsets 0 to 23, three single bytes at 24 to
             // 26, a byte left zero, then two words at 28 to 35. It is static because KindState
             // reads it after this lambda has returned.
             static uint8_t record[36];
             const uint32_t words[6] = {3 | 4, 5, 1, 2, 3, 4};  // flags: depth test with write, stencil
             std::memcpy(record, words, sizeof(words));
             record[24] = 0x11, record[25] = 0x22, record[26] = 0x33;
             // All ones in the first word and a sparse pattern in the second show that each word
             // reaches its own DepthInfo entry.
             const uint32_t groups[2] = {0xFFFFFFFF, 0x01000005};
             std::memcpy(record + 28, groups, sizeof(groups));
             op.StencilState = record;
             // Static for the same reason as the record: the operation keeps a pointer to it.
             // Being static it is built once, and the assignments after it are simply repeated on
             // any later call.
             static BltSurfaceDesc z = Surface(34, 64, 64);
             z.MetaAllocation = Alloc(0x99);
             z.Flags = 1u << 4;
             op.DepthTarget = &z;
         },
         [](const Staged& s) {
             const BltRegShadow8& r = s.c->RegShadow;
             // The first record word, 7, supplies the three low bits and the second supplies
             // function 5 at bits 4 to 6, which gives 0x57. The mask leaves bit 3 out of the
             // comparison.
             EXPECT_EQ(r.DepthControl & 0xF7, 2u | 4u | 5u << 4 | 1u) << "test, write, function 5, stencil on";
             EXPECT_EQ((r.DepthControl >> 8) & 7, 1u);
             EXPECT_EQ((r.DepthControl >> 11) & 7, 2u);
             // The last two record words do not follow the register's bit order: the fifth goes to
             // bits 17 to 19 and the sixth to bits 14 to 16. Four different values make a swap
             // visible.
             EXPECT_EQ((r.DepthControl >> 17) & 7, 3u);
             EXPECT_EQ((r.DepthControl >> 14) & 7, 4u);
             // Bytes 24, 25 and 26 fill the register from its low byte upwards, so 0x11, 0x22,
             // 0x33 read as 0x332211.
             EXPECT_EQ(r.StencilRefMask & 0xFFFFFF, 0x332211u);
             // The same mask serves both entries. Bits outside it are not compared, so the
             // all-ones word is expected to equal the mask itself.
             EXPECT_EQ(r.DepthInfo[0] & 0x10FFFF7, 0x10FFFF7u);
             EXPECT_EQ(r.DepthInfo[1] & 0x10FFFF7, 0x01000005u);
         }},
        {"filter fit of 4 samples", 18, [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) { op.ResolveSamples = 4; },
         [](const Staged& s) {
             // With 4 samples the pair sits in vectors 5 and 6. The second word of the other
             // vector is 1/36, that is 1 / (9 * 4); the 8-sample case has 1/72, or 1 / (9 * 8).
             const uint32_t b[4] = {Bits(0.5f), Bits(3.0f), 0, Bits(-1.0f)};
             const uint32_t a[4] = {Bits(4.0f), Bits(1.0f / 36), Bits(0.25f), Bits(-10000.0f)};
             EXPECT_EQ(std::memcmp(s.Ps(5), b, 16), 0);
             EXPECT_EQ(std::memcmp(s.Ps(6), a, 16), 0);
             EXPECT_EQ(s.c->LoopConst[0], 3u);
             EXPECT_EQ(s.c->VsConsts[2][2], Bits(0.5f)) << "the corners' depth";
         }},
        {"filter fit of 8 samples", 18, [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) { op.ResolveSamples = 8; },
         [](const Staged& s) {
             // With 8 samples the pair moves to vectors 7 and 8 and its order turns round: the
             // vector starting with 4.0 comes first. Only its second word differs from the
             // 4-sample values.
             const uint32_t a[4] = {Bits(4.0f), Bits(1.0f / 72), Bits(0.25f), Bits(-10000.0f)};
             const uint32_t b[4] = {Bits(0.5f), Bits(3.0f), 0, Bits(-1.0f)};
             EXPECT_EQ(std::memcmp(s.Ps(7), a, 16), 0);
             EXPECT_EQ(std::memcmp(s.Ps(8), b, 16), 0);
         }},
        {"depth and stencil clear", 1,
         [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) {
             op.OpFlags = 1u << 4 | 1u << 5;
             op.WriteMask = 3;
             op.DepthValue = 0.25f;
             op.StencilValue = 0x42;
         },
         [](const Staged& s) {
             const BltRegShadow8& r = s.c->RegShadow;
             // The clear depth travels as the third component of all four corner vectors, so the
             // whole rectangle is drawn at depth 0.25.
             for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(s.c->VsConsts[k][2], Bits(0.25f));
             // Under the mask the expected value comes to 0x777: the three enable bits, 7 in bits
             // 4 to 6 and 7 in bits 8 to 10.
             EXPECT_EQ(r.DepthControl & 0xB6FF7, (0x49701u | 2 | 4 | 7u << 4) & 0xB6FF7) << "depth test with write, then stencil";
             // The low byte is the stencil value of the clear; the two bytes above it are fully
             // set.
             EXPECT_EQ(r.StencilRefMask & 0xFFFFFF, 0xFFFF42u);
             EXPECT_EQ(r.DepthRender & 1, 0u) << "no metadata: no clear bit";
         }},
        {"blend factors", 6,
         [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) {
             // The factors are given in the operation's own numbering, which KindState translates:
             // 15 becomes 19 in the low field and 16 becomes 20 in the field at bit 8.
             op.ExtraWord0 = 15, op.ExtraWord1 = 16;
             // Static because ExtraBlock is read only after this lambda has returned.
             static const uint32_t color[4] = {1, 2, 3, 4};
             op.ExtraBlock = color;
         },
         [](const Staged& s) {
             const BltRegShadow8& r = s.c->RegShadow;
             EXPECT_EQ(r.BlendControl[0] & 0x1F1F, 19u | 20u << 8);
             // The shift leaves the two top bits, so this wants bit 30 set and bit 31 clear.
             EXPECT_EQ(r.BlendControl[0] >> 30, 1u);
             // The colour words are copied as they are; the fourth stays the integer 4.
             EXPECT_EQ(r.BlendColor[3], 4u);
         }},
        // The front end points at the device's 4 x 4 matrix: the offsets in row 0, then the
        // red, green and blue rows, each four words.
        {"planar conversion through the device's colour matrix", 12,
         [&](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) {
             op.OpFlags = 1u << 14;
             op.BlendParams = reinterpret_cast<const uint32_t*>(device->YuvMatrix);
         },
         [&](const Staged& s) {
             const float* m = device->YuvMatrix;
             // Without this guard an all-zero matrix would give all-zero expected rows, and the
             // comparison would prove nothing.
             ASSERT_NE(m[4], 0.0f) << "the device made its matrix";
             for (uint32_t k = 0; k < 3; ++k) {
                 const float* row = m + 4 * (k + 1);
                 // Each row folds the offsets into its fourth word: row * (colour + offset) equals
                 // row * colour + row * offset, so the sum of the three products can be worked out
                 // once, ahead of the draw.
                 const float expected[4] = {row[0], row[1], row[2], row[0] * m[0] + row[1] * m[1] + row[2] * m[2]};
                 for (uint32_t j = 0; j < 4; ++j) EXPECT_FLOAT_EQ(AsFloat(s.Ps(k)[j]), expected[j]) << "row " << k;
             }
         }},
        {"colour-control modes", 3, [](BltOpState&, BltSurfaceDesc*, BltSurfaceDesc*) {},
         [](const Staged& s) { EXPECT_EQ((s.c->RegShadow.ColorControl >> 4) & 7, 4u); }},
        {"stencil pass of the gather", 16, [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc*) { op.StencilValue = 0x5A; },
         [](const Staged& s) {
             EXPECT_EQ(s.Ps(0)[0], 0x3C40C0C1u);
             // The reference byte is 0x5A and the byte above it is 0xFF, but unlike in the depth
             // and stencil clear the third byte is zero.
             EXPECT_EQ(s.c->RegShadow.StencilRefMask & 0xFFFFFF, 0xFF5Au);
         }},
    };
    for (const Case& c : cases) {
        // Built anew for each case because the setters alter formats and sizes; a width of 0 must
        // not leak into the next case.
        BltSurfaceDesc targets[1] = {Surface(25, 64, 64)};
        BltSurfaceDesc sources[3] = {Surface(25, 64, 64), Surface(25, 32, 32), Surface(25, 16, 16)};
        BltOpState op = Op(c.kind);
        op.Targets = targets;
        op.TargetCount = 1;
        op.Sources = sources;
        op.SourceCount = 3;
        op.TextColors = text;
        // Called after the defaults are in place, since it overrides some of them.
        c.set(op, targets, sources);
        // The context is shared by all cases. Without the reset and the cleared staging, a check
        // could pass on values left by the case before, and the encode without width could not
        // expect a count of 0.
        context->ResetShadow();
        context->ClearStaging();
        BltPacketWriter8 w = Writer();
        // An assertion, because the checks would otherwise read staging that a refused kind never
        // filled.
        ASSERT_EQ(KindState(*context, w, &op), BLT_OK) << c.what;
        SCOPED_TRACE(c.what);
        c.check(Staged{context});
    }
    // Kind 20 has no per-kind step and is turned down; the whole-operation test below expects the
    // same answer from Execute.
    BltOpState twenty = Op(20);
    BltPacketWriter8 w = Writer();
    EXPECT_EQ(KindState(*context, w, &twenty), BLT_UNSUPPORTED);
}

TEST_F(Family8Kinds, ClipRectanglesAreClampedIntoRange) {
    // The first rectangle exceeds the range on every side, the second is well inside it and must
    // come through unchanged.
    const BltRect clips[2] = {{0x5000, -3, 0x5000, 0x5000}, {1, 2, 3, 4}};
    BltOpState op = Op(BLT_KIND_COPY);
    op.ClipRects = clips;
    op.ClipCount = 2;
    BltPacketWriter8 w = Writer();
    EXPECT_EQ(SetClipRects(*context, w, op, 0), 2u);
    auto regs = ContextRegs();
    EXPECT_EQ(regs[0xA083], 0xEEEEu);
    // Left 0x5000 is held to 0x3FFF and top -3 to 0. The start corner stops one below the limit of
    // the end corner, which the next register shows as 0x4000 in both halves.
    EXPECT_EQ(regs[0xA084], 0x3FFFu);
    EXPECT_EQ(regs[0xA085], 0x40004000u);
    EXPECT_EQ(regs[0xA086], 1u | 2u << 16);
    EXPECT_EQ(regs[0xA087], 3u | 4u << 16);
}

// CheckDmaCopy only answers whether the copy engine can take the operation. Too many rectangles
// give BLT_FAILED, while a pair or an address it cannot handle gives BLT_UNSUPPORTED, so callers
// can tell the two apart.
TEST_F(Family8Kinds, CopyEngineTest) {
    BltSurfaceDesc s = Surface(25, 64, 64, 0x10000), t = Surface(25, 64, 64, 0x20000);
    const BltRect rects[2] = {{0, 0, 8, 8}, {8, 8, 16, 16}};
    // One row taller than the 8 x 8 source rectangle, so the pair no longer matches in size.
    const BltRect other = {0, 0, 8, 9};
    struct Case {
        const char* what;
        uint32_t rects;
        const BltRect* dst;
        uint64_t srcAddress;
        uint32_t expected;
    } cases[] = {
        {"one equal pair", 1, rects, 0x10000, BLT_OK},
        {"two rectangles", 2, rects, 0x10000, BLT_FAILED},
        {"sizes differ", 1, &other, 0x10000, BLT_UNSUPPORTED},
        {"tiled side off its 256-byte grain", 1, rects, 0x10040, BLT_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        // The source surface is shared by the cases, so its address is set each time. 0x10040 lies
        // 64 bytes past a multiple of 256, which is what the last case needs.
        s.GpuAddress.Set(c.srcAddress);
        BltOpState op = Op(BLT_KIND_COPY);
        op.Sources = &s, op.SourceCount = 1;
        op.Targets = &t, op.TargetCount = 1;
        op.SrcRects = rects, op.DstRects = c.dst, op.RectCount = c.rects;
        EXPECT_EQ(CheckDmaCopy(*device, op), c.expected) << c.what;
    }
}

TEST_F(Family8Kinds, ResolveOfModeOneDrawsWithColorControlThreeAndTheFirstPrograms) {
    BltSurfaceDesc src = Surface(25, 64, 64), dst = Surface(25, 64, 64);
    src.Allocation = Alloc(0x81), dst.Allocation = Alloc(0x82);
    // Only the source is multisampled; the destination keeps the sample count it was built with.
    src.SampleCount = 4, src.TileMode = 4;
    const BltRect rect = {0, 0, 64, 64};
    BltOpState op = Op(BLT_KIND_RESOLVE);
    op.ResolveMode = 1;
    op.SampleCount = 4;
    op.Sources = &src, op.SourceCount = 1;
    op.Targets = &dst, op.TargetCount = 1;
    op.DstRects = op.SrcRects = &rect;
    op.RectCount = 1;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    auto regs = ContextRegs();
    // Bits 4 to 6 hold the colour-control mode. The reset value of this register, 0xCC0010,
    // carries 1 there, so 3 must have come from the resolve.
    EXPECT_EQ((regs[0xA202] >> 4) & 7, 3u);
    // Program addresses go into their registers in units of 256 bytes, hence the shift by 8.
    EXPECT_EQ(regs[0xA217], (uint32_t)(device->ProgramSet.Entries[0].GpuAddress.Value() >> 8));
    // Entries holds the vertex programs first and the pixel programs behind them, so this index is
    // the first pixel program.
    EXPECT_EQ(regs[0xA210], (uint32_t)(device->ProgramSet.Entries[BLT8_VERTEX_PROGRAMS].GpuAddress.Value() >> 8));
    // Each target owns four bits of the mask, one per channel; 0xF enables all four of target 0
    // and nothing else.
    EXPECT_EQ(regs[0xA08E], 0xFu) << "only target 0 is written";
    ExpectRelocationsOnTheirWords();
}

// Every kind through the device entry: a clean stream, relocations on their words, every word
// inside its batch's reservation (the fake fails the test otherwise), one draw.
TEST_F(Family8Kinds, EveryKindRunsThroughTheEntry) {
    static uint32_t layout[32] = {1};
    static const uint32_t fill[4] = {};
    static const float text[8] = {};
    static const uint32_t gradient[16] = {};
    static const uint32_t extra[4] = {0, 0, 0, 0x3F800000};
    static const uint32_t matrix[12] = {};
    static const float offsets[16] = {};
    // The second variant's table holds the programs of these kinds only; the others decline.
    const std::set<uint32_t> secondVariant = {0, 1, 2, 3, 4, 5, 6, 8, 9, 21, 24, 25};
    // With revision 10, chip 90 selects the first register layout and chip 100 the second, so both
    // program tables are exercised.
    for (uint32_t chip : {90u, 100u})
    for (uint32_t kind = 0; kind <= 28; ++kind) {
        // A new device, context and client for each pass; the checks on an empty buffer and on a
        // single draw depend on starting from nothing.
        Make(chip, 10);
        SCOPED_TRACE(testing::Message() << "chip " << chip);
        BltSurfaceDesc target = Surface(25, 64, 64, 0x100000);
        target.Allocation = Alloc(0x91);
        BltSurfaceDesc sources[3] = {Surface(25, 64, 64, 0x200000), Surface(25, 64, 64, 0x300000),
                                     Surface(25, 64, 64, 0x400000)};
        for (BltSurfaceDesc& s : sources) s.Allocation = Alloc(0x92);
        BltSurfaceDesc depth = Surface(34, 64, 64, 0x500000);
        depth.Allocation = Alloc(0x93);
        depth.IsDepth = 1;
        const BltRect rect = {0, 0, 32, 32};
        BltOpState op = Op(kind);
        op.Targets = &target, op.TargetCount = 1;
        // Kinds 26 and 27 read three sources. The others get one, though the array holds three in
        // every pass.
        op.Sources = sources, op.SourceCount = kind == 26 || kind == 27 ? 3 : 1;
        op.SrcRects = op.DstRects = &rect;
        op.RectCount = 1;
        // All parameter blocks are supplied whatever the kind, so no pass is refused merely
        // because its own block was left null.
        op.FillColor = fill;
        op.OpFlags = kind == 1 ? 1u << 3 : 0;
        op.TextColors = text;
        op.GradientColors = gradient;
        op.ExtraBlock = extra;
        op.BlendParams = matrix;
        op.CompositionLayout = layout;
        // The loop variable is a reference to the pointer, so this fills the operation's own
        // array; all entries share one block of zeros.
        for (const float*& f : op.FilterOffsets) f = offsets;
        if (kind == 8 || kind == 9 || kind == 10 || kind == 17) op.DepthTarget = op.DepthTarget2 = &depth;
        // A kind whose program did not compile is refused before anything is written.
        const BltProgramChoice8 programs = ProgramsOf8(*device->FormatTable, op);
        // Either index may lie outside its range, and the bounds test comes first so that Entries
        // is not read there. Pixel indices are shifted past the vertex programs.
        const bool placeholder =
            (programs.Vertex < BLT8_VERTEX_PROGRAMS && IsPlaceholderProgram(device->ProgramSet.Entries[programs.Vertex])) ||
            (programs.Pixel < BLT8_PIXEL_PROGRAMS &&
             IsPlaceholderProgram(device->ProgramSet.Entries[BLT8_VERTEX_PROGRAMS + programs.Pixel]));
        const uint32_t status = device->Execute(&op);
        // A refusal is expected for three reasons: kind 20 on both chips, a kind whose vertex or
        // pixel program is a placeholder, and on chip 100 a kind outside the set above.
        if (kind == 20 || placeholder || (chip == 100 && !secondVariant.count(kind))) {
            EXPECT_EQ(status, BLT_UNSUPPORTED) << "kind " << kind;
            // A refused operation must leave no word behind, not even the start of a batch.
            EXPECT_EQ(client.main.used, 0u);
            continue;
        }
        ASSERT_EQ(status, BLT_OK) << "kind " << kind;
        EXPECT_EQ(op.RectsDone, 1u) << "kind " << kind;
        const sim::DecodedStream d = Decoded();
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << "kind " << kind << ": " << d.error;
        EXPECT_EQ(Count(d, 0x2D), 1u) << "kind " << kind;
        SCOPED_TRACE(kind);
        ExpectRelocationsOnTheirWords();
        // An empty list would satisfy the relocation check without testing anything.
        EXPECT_FALSE(client.main.relocs.empty());
    }
}

// A row-by-row copy and a buffer copy draw every row, each inside its batch, the linear side
// moved to the row it draws.
TEST_F(Family8Kinds, RowPassesDrawEveryRow) {
    BltSurfaceDesc src = Surface(25, 64, 16, 0x200000), dst = Surface(25, 64, 16, 0x100000);
    src.Allocation = Alloc(0xA1), dst.Allocation = Alloc(0xA2);
    src.TileMode = 0;
    // The source spans rows 2 to 6 and the target rows 8 to 11: five against four, so four rows
    // can be drawn. Both are 32 wide.
    const BltRect srcRect = {0, 2, 32, 7}, dstRect = {4, 8, 36, 12};
    BltOpState op = Op(BLT_KIND_COPY);
    // Bit 17 asks for the copy to go row by row.
    op.OpFlags = 1u << 17;
    op.Sources = &src, op.SourceCount = 1;
    op.Targets = &dst, op.TargetCount = 1;
    op.SrcRects = &srcRect, op.DstRects = &dstRect;
    op.RectCount = 1;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    // Execute rewrites the operation: the single rectangle given is replaced by the number of rows
    // it was split into.
    EXPECT_EQ(op.RectCount, 4u) << "the shorter rectangle's rows";
    EXPECT_EQ(op.RectsDone, 4u);
    sim::DecodedStream d = Decoded();
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    EXPECT_EQ(Count(d, 0x2D), 4u);
    // The linear source is rebound per row: its buffer base moves by a row's bytes each time.
    std::vector<uint32_t> bases;
    for (const BltRelocRequest& r : client.main.relocs)
        if (r.Kind == 48) bases.push_back(r.Value);
    ASSERT_EQ(bases.size(), 4u);
    // A row is 64 elements of 4 bytes, 256 in all, and the copy starts at row 2: the bases run
    // 0x200200, 0x200300, 0x200400, 0x200500.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bases[k], 0x200000u + (2 + k) * 64 * 4) << k;
    ExpectRelocationsOnTheirWords();

    // A one-row buffer of 40000 elements: three rows of at most 16384.
    Make();
    BltSurfaceDesc from = Surface(25, 50000, 1, 0x300000), to = Surface(25, 50000, 1, 0x400000);
    from.TileMode = to.TileMode = 0;
    from.Allocation = Alloc(0xA3), to.Allocation = Alloc(0xA4);
    // From 100 to 40100 is 40000 elements, which split into 16384 + 16384 + 7232.
    const BltRect row = {100, 0, 40100, 1};
    BltOpState buffer = Op(BLT_KIND_COPY);
    buffer.Sources = &from, buffer.SourceCount = 1;
    buffer.Targets = &to, buffer.TargetCount = 1;
    buffer.SrcRects = buffer.DstRects = &row;
    buffer.RectCount = 1;
    ASSERT_EQ(device->Execute(&buffer), BLT_OK);
    EXPECT_EQ(buffer.RectCount, 3u);
    EXPECT_EQ(buffer.Remaining, 0u);
    d = Decoded();
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    EXPECT_EQ(Count(d, 0x2D), 3u);
    std::vector<uint32_t> targets;
    for (const BltRelocRequest& r : client.main.relocs)
        if (r.Kind == 1) targets.push_back(r.Value);
    // The batch binds the target once (kind 1), then each row rebinds it: the start moved by
    // x0, then by 16384 elements per row done.
    ASSERT_EQ(targets.size(), 4u);
    targets.erase(targets.begin());
    // The start is 100 elements * 4 = 400 bytes in, and a full row adds 65536 bytes. In the
    // 256-byte units of the register that gives 0x4001, 0x4101 and 0x4201.
    const std::vector<uint32_t> expected = {(0x400000u + 400) >> 8, (0x400000u + 400 + 16384 * 4) >> 8,
                                            (0x400000u + 400 + 2 * 16384 * 4) >> 8};
    EXPECT_EQ(targets, expected);
    ExpectRelocationsOnTheirWords();
}

// Execute refuses what the per-kind step alone accepts: there KindState returned BLT_OK for a
// source of width 0 and merely staged no constants.
TEST_F(Family8Kinds, AnEncodeWithASourceOfNoWidthDrawsNothing) {
    BltSurfaceDesc target = Surface(25, 64, 64);
    target.Allocation = Alloc(0xB1);
    BltSurfaceDesc sources[3] = {Surface(25, 64, 64), Surface(25, 16, 2), Surface(25, 8, 8)};
    for (BltSurfaceDesc& s : sources) s.Allocation = Alloc(0xB2);
    sources[2].Width = 0;
    const BltRect rect = {0, 0, 8, 8};
    BltOpState op = Op(BLT_KIND_ENCODE);
    op.Targets = &target, op.TargetCount = 1;
    op.Sources = sources, op.SourceCount = 3;
    op.SrcRects = op.DstRects = &rect;
    op.RectCount = 1;
    EXPECT_EQ(device->Execute(&op), BLT_UNSUPPORTED);
    EXPECT_EQ(client.main.used, 0u);
    // The operation points at this array, so restoring the width is enough. Running the same
    // operation again shows that the width was the only obstacle and that the refusal left the
    // operation usable.
    sources[2].Width = 8;
    EXPECT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_EQ(Count(Decoded(), 0x2D), 1u);
}

TEST_F(Family8Kinds, SourcesAreFilteredOnlyWhenTheOperationAsks) {
    for (bool filtering : {false, true}) {
        Make();
        BltSurfaceDesc target = Surface(25, 64, 64), source = Surface(25, 32, 32, 0x200000);
        target.Allocation = Alloc(0xC1), source.Allocation = Alloc(0xC2);
        // The copy doubles the size both ways, so the unfiltered pass shows that stretching by
        // itself does not turn filtering on.
        const BltRect dst = {0, 0, 64, 64}, src = {0, 0, 32, 32};
        BltOpState op = Op(BLT_KIND_COPY);
        // Bit 15 is the request for filtering.
        op.OpFlags = filtering ? 1u << 15 : 0;
        op.Targets = &target, op.TargetCount = 1;
        op.Sources = &source, op.SourceCount = 1;
        op.DstRects = &dst, op.SrcRects = &src, op.RectCount = 1;
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        const sim::DecodedStream d = Decoded();
        ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
        uint32_t samplers = 0;
        for (const sim::Packet3& p : d.packets) {
            // Opcode 0x6E writes sampler words. The first payload word is the offset, so 0 picks
            // out sampler 0, and its first register word follows.
            if (p.opcode != 0x6E || p.payload[0] != 0) continue;
            ++samplers;
            // The filter selection sits in bits 9 to 12; filtering sets bits 9 and 11, and without
            // it all four are zero.
            EXPECT_EQ(p.payload[1] & 0x1E00, filtering ? 0xA00u : 0u);
            EXPECT_EQ(p.payload[1] & 0x1FF, 0x92u) << "the clamp modes the reset left";
        }
        // Counted so that the loop cannot pass by finding no sampler packet.
        EXPECT_EQ(samplers, 1u);
    }
}

// Rectangles packed one after another: each draw rebinds the target past the areas drawn and
// the source past the rectangles given.
TEST_F(Family8Kinds, PackedRectanglesMoveBothSides) {
    BltSurfaceDesc target = Surface(25, 64, 64, 0x100000), source = Surface(25, 64, 64, 0x200000);
    target.Allocation = Alloc(0xD1), source.Allocation = Alloc(0xD2);
    // The shapes differ but the areas agree: 16 * 4, 8 * 8 and 32 * 2 are 64 elements each, or 256
    // bytes, so each step moves a base by exactly one 256-byte unit.
    const BltRect rects[3] = {{0, 0, 16, 4}, {0, 0, 8, 8}, {0, 0, 32, 2}};
    BltOpState op = Op(BLT_KIND_COPY);
    op.OpFlags2 = BLT_OP2_ROW_SPLIT;
    op.Targets = &target, op.TargetCount = 1;
    op.Sources = &source, op.SourceCount = 1;
    op.DstRects = op.SrcRects = rects;
    op.RectCount = 3;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_EQ(op.RectsDone, 3u);
    const sim::DecodedStream d = Decoded();
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    EXPECT_EQ(Count(d, 0x2D), 3u);
    std::vector<uint32_t> targets, sources;
    for (const BltRelocRequest& r : client.main.relocs) {
        // Kind 1 marks a target address and kind 5 a texture address; both values are in 256-byte
        // units.
        if (r.Kind == 1) targets.push_back(r.Value);
        if (r.Kind == 5) sources.push_back(r.Value);
    }
    // One binding by the batch, then one per rectangle at 0, 64 and 128 elements of 4 bytes.
    const std::vector<uint32_t> bases = {0x100000u >> 8, 0x100000u >> 8, (0x100000u + 64 * 4) >> 8,
                                         (0x100000u + 128 * 4) >> 8};
    EXPECT_EQ(targets, bases);
    const std::vector<uint32_t> from = {0x200000u >> 8, 0x200000u >> 8, (0x200000u + 64 * 4) >> 8,
                                        (0x200000u + 128 * 4) >> 8};
    EXPECT_EQ(sources, from);
    ExpectRelocationsOnTheirWords();
}

// A dithered copy samples the device's dither texture as its second source, also when a colour
// key is asked as well (the dither program reads no key and no destination).
TEST_F(Family8Kinds, ADitheredCopyBindsTheDitherTextureAsItsSecondSource) {
    // The texture is laid out by the address library.
    SurfAddrHandle lib = CreateTestAddrLib8();
    ASSERT_NE(lib, nullptr);
    // The device's own handle is kept so that it can be put back before the test's library is
    // destroyed.
    void* const ownLib = device->AddrLibHandle;
    device->AddrLibHandle = lib;
    for (uint32_t keys : {0u, 1u << 9, 1u << 10}) {
        SCOPED_TRACE(keys);
        // A new buffer for each pass, so the relocations examined come from this operation alone.
        client.main = FakeCmdBuf();
        BltSurfaceDesc target = Surface(25, 64, 64, 0x100000), source = Surface(25, 64, 64, 0x200000);
        target.Allocation = Alloc(0xE1), source.Allocation = Alloc(0xE2);
        source.TileMode = target.TileMode = 4;
        const BltRect rect = {0, 0, 32, 32};
        BltOpState op = Op(BLT_KIND_COPY);
        // Bit 16 asks for dithering; bits 9 and 10 are the colour-key requests that must not
        // change the bindings.
        op.OpFlags = 1u << 16 | keys;
        op.Targets = &target, op.TargetCount = 1;
        op.Sources = &source, op.SourceCount = 1;
        op.DstRects = op.SrcRects = &rect;
        op.RectCount = 1;
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        const BltSurfaceDesc& dither = device->DitherTexture;
        ASSERT_NE(dither.Allocation, nullptr);
        // Sets, because a texture may be bound more than once: repeats collapse, while a foreign
        // allocation would still show as an extra member.
        std::set<void*> slot0, slot1;
        for (const BltRelocRequest& r : client.main.relocs)
            if (r.Kind == 5) (r.Slot == 0 ? slot0 : slot1).insert(r.Allocation);
        EXPECT_EQ(slot0, std::set<void*>{source.Allocation});
        // Anything bound outside slot 0 ends up in this set, so the equality also rules out the
        // target being bound as a texture for the key in bit 10.
        EXPECT_EQ(slot1, std::set<void*>{dither.Allocation});
    }
    // Restored before the library goes away, so the device is not left holding a destroyed handle
    // when the fixture tears it down.
    device->AddrLibHandle = ownLib;
    DestroyTestAddrLib(lib);
}

TEST_F(Family8Kinds, CommonStepsAfterTheKind) {
    // Alpha must count in this format. Otherwise the missing alpha bit in the gradient case could
    // come from the format and not from the kind.
    const uint32_t bits8 = FindFormat([&](uint32_t f) {
        return device->FormatTable->MaxChannelBits(f) == 8 && device->FormatTable->FormatEntry(f, 0)->ChannelCount == 4 &&
               !bBltAlphaIgnored(f);
    });
    ASSERT_NE(bits8, 0u);
    struct Case {
        const char* what;
        uint32_t kind, opFlags, option;
        std::function<void(const BltContext8&)> check;
    } cases[] = {
        {"source colour key", 0, 1u << 9, 0,
         [](const BltContext8& c) {
             // This is the largest float below 2^-16. The subtraction is done in double, and its
             // result, 24 one-bits, fits a float exactly.
             const float t = (float)(std::ldexp(1.0, -16) - std::ldexp(1.0, -40));
             EXPECT_EQ(c.PsConsts[0][1][0], Bits(t));
             EXPECT_EQ(c.PsConsts[0][3][0], Bits(t));
             // A key is switched by a whole vector: four times 1.0 turns it on, four zeros turn it
             // off. Vector 4 belongs to the source key and vector 5 to the destination key.
             const uint32_t on[4] = {Bits(1), Bits(1), Bits(1), Bits(1)}, off[4] = {};
             EXPECT_EQ(std::memcmp(c.PsConsts[0][4], on, 16), 0);
             EXPECT_EQ(std::memcmp(c.PsConsts[0][5], off, 16), 0) << "the destination key is off";
         }},
        {"raster operation 3", 0, 0, 3, [](const BltContext8& c) { EXPECT_EQ((c.RegShadow.ColorControl >> 16) & 0xFF, 0x88u); }},
        {"any other raster operation", 0, 0, 9,
         [](const BltContext8& c) { EXPECT_EQ((c.RegShadow.ColorControl >> 16) & 0xFF, 0xCCu); }},
        {"a gradient writes no alpha", 5, 0, 0, [](const BltContext8& c) {
             // Bits 0 to 2 are the colour channels; the fourth bit, alpha, stays clear.
             EXPECT_EQ(c.RegShadow.TargetMask[0], 0x7u);
             EXPECT_EQ(c.RegShadow.TargetMask[1], 0x7u);
         }},
    };
    for (const Case& c : cases) {
        BltSurfaceDesc target = Surface(bits8, 64, 64), source = Surface(bits8, 64, 64);
        BltOpState op = Op(c.kind);
        op.OpFlags = c.opFlags;
        // Option carries the raster operation: 3 is expected as 0x88 and 9 as 0xCC, the usual
        // codes for source AND destination and for a plain source copy.
        op.Option = c.option;
        op.Targets = &target, op.TargetCount = 1;
        op.Sources = &source, op.SourceCount = 1;
        context->ResetShadow();
        context->ClearStaging();
        BltPacketWriter8 w = Writer();
        ASSERT_EQ(KindState(*context, w, &op), BLT_OK);
        // Runs after KindState on the same writer and operation, since these steps complete what
        // the kind has staged.
        FinishState(*context, w, &op);
        EXPECT_FALSE(w.Failed);
        SCOPED_TRACE(c.what);
        c.check(*context);
    }
}

}  // namespace
