// Family-6 draw path and per-kind state: program choice, kind constants, clip groups, colour keys,
// fill substitution, batches that stay inside their reservation, the helper passes, and fills,
// copies and resolves end to end through the library entries.
#include <bit>
#include <cmath>
#include <random>
#include "addrlib_test_support.h"
#include "family6/blt_draw6.h"
#include "family6/blt_kinds6.h"
#include "family6_fixture.h"

namespace {

// Registers and shader constants hold floats as raw 32-bit words. These two convert without
// rounding, so a check can compare exact bits through Fb or go by value through Fl.
uint32_t Fb(float f) { return std::bit_cast<uint32_t>(f); }
float Fl(uint32_t w) { return std::bit_cast<float>(w); }

// The helpers below read back what a pass wrote. Each call decodes the main buffer anew, so the
// answer covers everything since the buffer was last emptied; tests that check several passes in a
// row set used to 0 or replace the buffer between them.
class Family6Draw : public Family6Fixture {
protected:
    BltContext6& Ctx() { return *static_cast<BltContext6*>(ctx); }
    std::vector<Cmd> Main() const { return DecodeMixed(Words(client.main)); }
    // Every draw packet's vertex count, in order.
    std::vector<uint32_t> Draws() const {
        std::vector<uint32_t> n;
        for (const Cmd& c : Main())
            if (!c.reg && c.number == 0x2D) n.push_back(c.payload[0]);
        return n;
    }
    // Values written to a config (0x68) or context (0x69) register, in order.
    std::vector<uint32_t> Reg(uint32_t reg) const {
        // A write packet names its first register as an offset from the base of its opcode, and
        // the words after it go to consecutive registers. Opcode 0x69 with payload {0x86, a, b}
        // writes a to 0xA086 and b to 0xA087. A register written twice appears twice, which lets a
        // test check the order and number of writes.
        std::vector<uint32_t> v;
        for (const Cmd& c : Main()) {
            const uint32_t base = c.number == 0x68 ? 0x2000 : c.number == 0x69 ? 0xA000 : 0;
            if (c.reg || base == 0) continue;
            for (size_t k = 1; k < c.payload.size(); ++k)
                if (base + c.payload[0] + k - 1 == reg) v.push_back(c.payload[k]);
        }
        return v;
    }
    BltSurfaceDesc Tiled(uint32_t format, uint32_t w, uint32_t h, void* alloc, uint32_t samples = 1) {
        BltSurfaceDesc s = Surface(format, w, h, 0x200000);
        s.TileMode = 4;
        s.Allocation = alloc;
        s.SampleCount = samples;
        s.Depth = 1;
        return s;
    }
};

// Asks for the choice alone, so no command space is reserved. Some rows differ in one field to
// show what decides: a source key picks pixel program 3 for format 82 but 2 for format 25, and the
// same fill of format 26 moves from program 25 to 4 when OpFlags2 bit 4 is set.
TEST_F(Family6Draw, ProgramChoiceFollowsKindsAndFlags) {
    struct Case {
        const char* name;
        uint32_t chip, revision;
        uint32_t kind, opFlags, opFlags2, samples;
        uint32_t srcFormat, srcSamples, srcTile, dstFormat;
        uint32_t resolveMode, subMode;
        uint32_t vs, ps;
    } cases[] = {
        {"4-sample copy", 71, 10, 0, 0, 0, 0, 25, 4, 4, 25, 0, 0, 1, 20},
        {"4-sample depth-stencil copy", 71, 10, 0, 0, 0, 0, 15, 4, 4, 25, 0, 0, 1, 22},
        {"8-sample copy, sub-mode 2", 71, 10, 0, 0, 0, 0, 25, 8, 4, 25, 0, 2, 1, 33},
        {"plain copy", 71, 10, 0, 0, 0, 0, 25, 1, 4, 25, 0, 0, 1, 0},
        {"keyed copy of format 82", 71, 10, 0, 1u << 9, 0, 0, 82, 1, 4, 25, 0, 0, 1, 3},
        {"keyed copy of format 25", 71, 10, 0, 1u << 9, 0, 0, 25, 1, 4, 25, 0, 0, 1, 2},
        {"dithered copy", 71, 10, 0, 1u << 16, 0, 0, 25, 1, 4, 25, 0, 0, 1, 34},
        {"copy from a linear source", 71, 10, 0, 0, 0, 0, 25, 1, 0, 25, 0, 0, 1, 26},
        {"copy from depth-stencil", 71, 10, 0, 0, 0, 0, 16, 1, 4, 25, 0, 0, 1, 11},
        {"fill of format 26", 71, 10, 1, 0, 0, 0, 0, 0, 0, 26, 0, 0, 0, 25},
        {"fill of format 7", 71, 10, 1, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 4},
        {"fill of format 3", 71, 10, 1, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 23},
        {"fill of format 2", 71, 10, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 24},
        {"fill with OpFlags2 bit 4", 71, 10, 1, 0, 1u << 4, 0, 0, 0, 0, 26, 0, 0, 0, 4},
        {"resolve mode 2", 71, 10, 4, 0, 0, 4, 25, 4, 4, 25, 2, 1, 1, 30},
        {"resolve mode 1", 71, 10, 4, 0, 0, 4, 25, 4, 4, 25, 1, 0, 0, 38},
        {"two-source text", 71, 10, 7, 1u << 12, 0, 0, 25, 1, 4, 25, 0, 0, 2, 7},
        {"three-source text", 71, 10, 7, 3u << 12, 0, 0, 25, 1, 4, 25, 0, 0, 2, 8},
        {"depth copy, 4 samples", 71, 10, 10, 0, 0, 4, 25, 1, 4, 25, 0, 0, 1, 10},
        {"planar kind 11", 71, 10, 11, 0, 0, 0, 148, 1, 4, 25, 0, 0, 1, 17},
        {"kind 18 with W23 on 4 samples", 81, 5, 18, 0, 0, 4, 25, 4, 4, 25, 0, 0, 0, 46},
        {"kind 18 without W23 on 8 samples", 71, 10, 18, 0, 0, 8, 25, 8, 4, 25, 0, 0, 0, 47},
        {"kind 19 with W23 on 8 samples", 81, 5, 19, 0, 0, 8, 25, 8, 4, 25, 0, 0, 0, 52},
        {"encode rectangle", 71, 10, 27, 0, 0, 0, 25, 1, 4, 25, 0, 0, 1, 55},
        {"kind 22 draws nothing", 71, 10, 22, 0, 0, 0, 25, 1, 4, 25, 0, 0, BLT6_NO_PROGRAM, BLT6_NO_PROGRAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.chip, c.revision, 1);
        // A zero source format means a pass without a source. Format 25 then serves just to build
        // the descriptor, which is not handed to the op.
        BltSurfaceDesc src = Tiled(c.srcFormat ? c.srcFormat : 25, 64, 64, &srcAlloc, c.srcSamples);
        src.TileMode = c.srcTile;
        const BltSurfaceDesc dst = Tiled(c.dstFormat, 64, 64, &dstAlloc);
        op.Kind = c.kind;
        op.OpFlags = c.opFlags;
        op.OpFlags2 = c.opFlags2;
        op.SampleCount = c.samples;
        op.ResolveMode = c.resolveMode;
        op.ResolveSubMode = c.subMode;
        op.Sources = c.srcFormat ? &src : nullptr;
        op.SourceCount = c.srcFormat ? 1 : 0;
        op.Targets = &dst;
        op.TargetCount = 1;
        const BltProgramChoice6 p = ProgramsOf6(Ctx(), op);
        EXPECT_EQ(p.Vertex, c.vs);
        EXPECT_EQ(p.Pixel, c.ps);
    }
}

TEST_F(Family6Draw, BindingWritesTheProgramAddressAndItsRegisterLists) {
    Make(71, 10, 1);  // C0 = 8, C1 set, no W16
    op.Kind = BLT_KIND_AA_TEXT;  // binds the pixel program first
    const BltSurfaceDesc src = Tiled(25, 64, 64, &srcAlloc), dst = Tiled(25, 64, 64, &dstAlloc);
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    ASSERT_EQ(device->EnsureCmdSpace(ctx->MainCmdBuf, 200, 4), BLT_OK);
    BltPacketWriter6 w(device, ctx->MainCmdBuf);
    ChoosePrograms(Ctx(), w, op);
    EXPECT_FALSE(w.Failed);
    // The program table lists the vertex programs first, so pixel program 6 sits at
    // BLT6_VERTEX_PROGRAMS + 6. Both addresses go to their registers shifted right by 8, in units
    // of 256 bytes, so lower address bits would be lost.
    const BltProgramEntry& vs = device->ProgramSet.Entries[1];
    const BltProgramEntry& ps = device->ProgramSet.Entries[BLT6_VERTEX_PROGRAMS + 6];
    EXPECT_EQ(Reg(0xA210), std::vector<uint32_t>{(uint32_t)(ps.GpuAddress.Value() >> 8)});
    EXPECT_EQ(Reg(0xA216), std::vector<uint32_t>{(uint32_t)(vs.GpuAddress.Value() >> 8)});
    EXPECT_EQ(Reg(0xA214), std::vector<uint32_t>{0x10000001});
    // This value and the next follow from C0 = 8: the first register takes C0 - 2 and the second
    // C0. A device with another C0 needs other values here.
    EXPECT_EQ(Reg(0xA316), std::vector<uint32_t>{8 - 2});
    EXPECT_EQ(Reg(0xA317), std::vector<uint32_t>{8});
    EXPECT_EQ(Reg(0xA185), std::vector<uint32_t>{0});
    EXPECT_EQ(Reg(0xA191), std::vector<uint32_t>{0});
    ASSERT_EQ(client.main.relocs.size(), 2u);
    EXPECT_EQ(client.main.relocs[0].Kind, 36u) << "pixel program first";
    EXPECT_EQ(client.main.relocs[1].Kind, 35u);
    ExpectRelocationsHitTheirWords(client.main);
}

// Two constants are staged, A = {4, k, 0.25, w} and B = {0.5, 3, 0, -1}, and the rows check which
// entry each goes to. On 4 samples they use entries 5 and 6, on 8 samples 7 and 8, and W23 swaps
// the pair in both cases. The scale k is 1/36 for 4 samples and 1/72 for 8.
TEST_F(Family6Draw, Kind18ConstantsFollowTheWorkaroundAndTheSampleCount) {
    struct Case {
        uint32_t chip, revision, samples;
        uint32_t aAt, bAt;
        float w;
    } cases[] = {
        {81, 5, 4, 6, 5, -10000.0f},  // W23 on 4 samples: B, A
        {71, 10, 4, 5, 6, 0.0f},      // without W23 on 4 samples: A, B with w 0
        {71, 10, 8, 8, 7, -10000.0f}, // without W23 on other counts: B, A
        {81, 5, 8, 7, 8, -10000.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip " << c.chip << ", " << c.samples << " samples");
        Make(c.chip, c.revision, 1);
        const BltSurfaceDesc src = Tiled(25, 64, 32, &srcAlloc, c.samples), dst = Tiled(25, 64, 32, &dstAlloc);
        op.Kind = 18;
        op.SampleCount = c.samples;
        op.Sources = &src;
        op.SourceCount = 1;
        op.Targets = &dst;
        op.TargetCount = 1;
        BltPacketWriter6 w(device, ctx->MainCmdBuf);
        // The constants are staged in the context and read back there, so the test reserves no
        // command space.
        SetKindState(Ctx(), w, op);
        const uint32_t(&ps)[BLT_PS_CONSTS][4] = Ctx().PsConsts[0];
        const float k = c.samples == 4 ? 1.0f / 36 : 1.0f / 72;
        EXPECT_EQ(std::vector<uint32_t>(ps[c.aAt], ps[c.aAt] + 4),
                  (std::vector<uint32_t>{Fb(4.0f), Fb(k), Fb(0.25f), Fb(c.w)}));
        EXPECT_EQ(std::vector<uint32_t>(ps[c.bAt], ps[c.bAt] + 4),
                  (std::vector<uint32_t>{Fb(0.5f), Fb(3.0f), 0, Fb(-1.0f)}));
        EXPECT_EQ(Ctx().LoopConstCount, 1u);
        EXPECT_EQ(Ctx().LoopConst[0], 3u);
        EXPECT_EQ(Ctx().VsConsts[2][2], Fb(0.5f)) << "z of the corners";
    }
}

// The rule has one bit for each of the sixteen in-or-out combinations of four rectangles, and a
// pixel passes if it lies in at least one rectangle of the group. Rectangle 0 gives 0xAAAA,
// rectangle 1 adds 0xCCCC for 0xEEEE, and rectangle 2 adds 0xF0F0 for 0xFEFE. An empty group uses
// 0xFFFF, which lets everything through.
TEST_F(Family6Draw, ClipGroupsCarryTheirRuleAndClampToTheDrawingSpace) {
    Make(71, 10, 1);
    const BltRect clips[3] = {{0, 0, 10, 10}, {9000, 20, 9500, 30}, {-5, -5, 4, 4}};
    op.ClipRects = clips;
    op.ClipCount = 3;
    struct Case {
        uint32_t first, count, rule;
    } cases[] = {{0, 0, 0xFFFF}, {0, 1, 0xAAAA}, {0, 2, 0xEEEE}, {0, 3, 0xFEFE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        // A fresh buffer per case holds that group's words alone, and the words of the last case
        // stay for the checks after the loop.
        client.main = FakeCmdBuf();
        BltPacketWriter6 w(device, ctx->MainCmdBuf);
        WriteClipGroup(Ctx(), w, op, c.first, c.count);
        EXPECT_EQ(Reg(0xA083), std::vector<uint32_t>{c.rule});
        EXPECT_EQ(Reg(0xA293).back() & 2, c.count ? 2u : 0u) << "clip rectangles on in the mode word";
    }
    // Of the last group: the second rectangle reaches x 9000.
    EXPECT_EQ(Reg(0xA086), std::vector<uint32_t>{8191u | 20u << 16});
    // Each corner word has x in the low half and y in the high half. The second rectangle lies
    // outside the drawing space, so its left edge is clamped to 8191 and its right edge to 8192, a
    // column one pixel wide. The third loses its negative corner and starts at (0, 0).
    EXPECT_EQ(Reg(0xA087), std::vector<uint32_t>{8192u | 30u << 16});
    EXPECT_EQ(Reg(0xA088), std::vector<uint32_t>{0u});
    EXPECT_EQ(Reg(0xA089), std::vector<uint32_t>{4u | 4u << 16});
}

// The channels come out as values from 0 to 1 by the bit layout of the format: 0x0F80 in format 97
// has the 4-bit fields 15, 8 and 0, hence 1, 8/15 and 0. Formats 82 and 83 place red and blue at
// opposite ends, so 0x00336699 gives red 0x99 in format 83. Format 25 is not unpacked and leaves
// the channels 0, but the raw key still goes out in word 3.
TEST_F(Family6Draw, ColorKeysUnpackPerFormat) {
    struct Case {
        uint32_t format, key;
        float r, g, b;
        uint32_t tolerance;
    } cases[] = {
        {83, 0x00336699, 0x99 / 255.0f, 0x66 / 255.0f, 0x33 / 255.0f, 0},
        {82, 0x00FF8000, 1.0f, 128 / 255.0f, 0.0f, 0x377FFFFF},
        {79, 0x7C1F, 1.0f, 0.0f, 1.0f, 0x3A7FFFFF},
        {97, 0x0F80, 1.0f, 8 / 15.0f, 0.0f, 0x3B7FFFFF},
        {25, 0x12345678, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        uint32_t out[8];
        UnpackColorKey(c.format, c.key, out);
        EXPECT_FLOAT_EQ(Fl(out[0]), c.r);
        EXPECT_FLOAT_EQ(Fl(out[1]), c.g);
        EXPECT_FLOAT_EQ(Fl(out[2]), c.b);
        EXPECT_EQ(out[3], c.key);
        EXPECT_EQ(out[4], c.tolerance);
        EXPECT_EQ(out[5] | out[6] | out[7], 0u);
    }
}

// Checks both sides of the workaround: without W9 the call writes nothing at all; with it six
// draws of one vertex go out along with six writes of 0xA02C, while the primitive type is set
// once.
TEST_F(Family6Draw, APlainResolveWithW9DrawsSixSingleVertices) {
    for (uint32_t revision : {10u, 22u}) {  // W9 only on the second
        Make(71, revision, 1);
        op.Kind = BLT_KIND_RESOLVE;
        op.ResolveMode = 1;
        ASSERT_EQ(device->EnsureCmdSpace(ctx->MainCmdBuf, 64, 0), BLT_OK);
        BltPacketWriter6 w(device, ctx->MainCmdBuf);
        ResolveExtras(Ctx(), w, op);
        if (revision == 10) {
            EXPECT_EQ(client.main.used, 0u);
            continue;
        }
        EXPECT_EQ(Draws(), std::vector<uint32_t>(6, 1));
        EXPECT_EQ(Reg(0x2256), std::vector<uint32_t>{0}) << "primitive type 0";
        EXPECT_EQ(Reg(0xA02C), std::vector<uint32_t>(6, 0));
    }
}

// A depth clear takes over when the whole target is filled and the colour word is not a denormal
// float. In format 25, red and blue at 1 pack to 0x00FF00FF, whose exponent field is 1, so it
// passes. For format 120 the row with 0.7 in the fourth channel passes too, so that channel does
// not count as a nonzero colour there.
TEST_F(Family6Draw, FillsAreSubstitutedWhereMemoryEndsTheSame) {
    struct Case {
        const char* name;
        uint32_t format, tileMode;
        uint32_t color[4];
        bool whole;
        // expected
        bool depthClear;
        uint32_t newFormat;
    } cases[] = {
        {"format 35 on tile mode 4 becomes a depth clear", 35, 4, {0x3F000000, 0, 0, 0}, true, true, 35},
        {"a denormal colour stays a colour fill", 35, 4, {0x00000001, 0, 0, 0}, true, false, 35},
        {"part of the target stays", 35, 4, {0x3F000000, 0, 0, 0}, false, false, 35},
        {"format 25 packs into the depth word", 25, 4, {Fb(1.0f), 0, Fb(1.0f), 0}, true, true, 35},
        {"format 29 on tile mode 1 becomes format 81", 29, 1, {Fb(1.0f), Fb(0.5f), 0, 0}, true, false, 81},
        {"a zero-only row needs zeros", 120, 4, {Fb(0.5f), 0, 0, 0}, true, false, 120},
        {"a zero-only row takes zeros", 120, 4, {0, 0, 0, Fb(0.7f)}, true, true, 35},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(71, 10, 1, 0x8);
        BltSurfaceDesc t = Tiled(c.format, 64, 32, &dstAlloc);
        t.TileMode = c.tileMode;
        const BltRect r = {0, 0, c.whole ? 64 : 63, 32};
        op.Kind = BLT_KIND_FILL;
        op.OpFlags = BLT_OP_FILL_COLOR;
        op.Targets = &t;
        op.TargetCount = 1;
        op.DstRects = &r;
        op.RectCount = 1;
        op.FillColor = c.color;
        SubstituteFill(Ctx(), &op);
        if (c.depthClear) {
            ASSERT_NE(op.DepthTarget, nullptr);
            EXPECT_EQ(op.TargetCount, 0u);
            // Bit 4 has taken the place of bit 3: the op now fills depth and has no colour
            // targets.
            EXPECT_EQ(op.OpFlags & (1u << 3 | 1u << 4), 1u << 4);
            EXPECT_EQ(op.DepthTarget->Format, c.newFormat);
            const uint32_t word = c.format == 35 ? c.color[0] : c.format == 25 ? 0x00FF00FFu : 0u;
            // DepthValue is a float but carries the colour's raw bits, so the check goes through
            // Fb; a numeric conversion would put other bytes into memory.
            EXPECT_EQ(Fb(op.DepthValue), word);
            EXPECT_EQ(op.DstRects[0].right, 64);
            EXPECT_EQ(op.DstRects[0].bottom, 32);
            continue;
        }
        EXPECT_EQ(op.DepthTarget, nullptr);
        ASSERT_EQ(op.TargetCount, 1u);
        EXPECT_EQ(op.Targets[0].Format, c.newFormat);
        if (c.newFormat == 81) {
            // The bytes of 0x38003C00 (green and red as 16-bit floats) over 255, in the order 2, 1, 0, 3.
            EXPECT_NEAR(Fl(op.FillColor[0]), 0x00 / 255.0f, 1e-6);
            EXPECT_NEAR(Fl(op.FillColor[1]), 0x3C / 255.0f, 1e-6);
            EXPECT_NEAR(Fl(op.FillColor[2]), 0x00 / 255.0f, 1e-6);
            EXPECT_NEAR(Fl(op.FillColor[3]), 0x38 / 255.0f, 1e-6);
        } else {
            EXPECT_EQ(op.FillColor, c.color) << "the colour is the caller's";
        }
        EXPECT_EQ(t.Format, c.format) << "the caller's descriptor is not written";
    }
}

// Format 25 puts red in the low byte and rounds 0.5 x 255 = 127.5 up to 0x80; format 81 swaps red
// and blue. Format 18 has 10-bit colour channels and clamps 2.0 to 0x3FF and -1.0 to 0. Format 29
// keeps the sign and limits 1e10 to 0x7BFF, the largest finite half. Format 24 has no sign, so a
// negative channel becomes 0. Format 7 gives 0 even for a colour of ones.
TEST_F(Family6Draw, ColorsPackPerFormat) {
    struct Case {
        uint32_t format;
        float c[4];
        uint32_t word;
    } cases[] = {
        {25, {1.0f, 0.0f, 0.5f, 1.0f}, 0xFF8000FF},
        {81, {1.0f, 0.0f, 0.5f, 1.0f}, 0xFFFF0080},
        {18, {1.0f, 2.0f, -1.0f, 1.0f}, 0xC00FFFFF},
        {29, {1.0f, 0.5f, 0, 0}, 0x38003C00},
        {29, {-2.0f, 1e10f, 0, 0}, 0x7BFFC000},
        {24, {1.0f, 1.0f, 1.0f, 0}, 0x781E03C0},
        {24, {-1.0f, 0, 0, 0}, 0},
        {7, {1.0f, 1.0f, 1.0f, 1.0f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const uint32_t words[4] = {Fb(c.c[0]), Fb(c.c[1]), Fb(c.c[2]), Fb(c.c[3])};
        EXPECT_EQ(PackColor6(c.format, words), c.word);
    }
    EXPECT_EQ(PackSmallFloat6(NAN, true, 5, 10) & 0x7C00, 0x7C00u) << "NaN keeps an all-ones exponent";
    // 1e-6 is about 16.8 steps of the smallest half, 2^-24; cutting off the fraction leaves 16 =
    // 0x10.
    EXPECT_EQ(PackSmallFloat6(1e-6f, true, 5, 10), 0x0010u) << "a denormal half, truncated";
}

// The 20000 elements are wider than the 8192 of the drawing space, so Execute replaces the single
// rectangle by three, of 8192, 8192 and 3616. RectCount and RectsDone then count the pieces, not
// the caller's rectangle.
TEST_F(Family6Draw, ALinearBufferCopyIsOneBatchOfRowsOf8192) {
    Make(71, 10, 1);
    client.main.capacity = 65536;
    const BltSurfaceDesc dst = Linear(25, 20000, 1, 0x100000, &dstAlloc);
    const BltSurfaceDesc src = Linear(25, 20000, 1, 0x400000, &srcAlloc);
    const BltRect r = {0, 0, 20000, 1};
    op.Kind = BLT_KIND_COPY;
    op.Targets = &dst;
    op.Sources = &src;
    op.TargetCount = op.SourceCount = 1;
    op.DstRects = op.SrcRects = &r;
    op.RectCount = 1;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_EQ(op.RectCount, 3u);
    EXPECT_EQ(op.RectsDone, 3u);
    EXPECT_EQ(op.Remaining, 0u);
    EXPECT_EQ(client.main.ensures.size(), 1u) << "one reservation for the batch";
    EXPECT_EQ(Draws(), (std::vector<uint32_t>{4, 4, 4}));
    // The right edge of each rectangle: vertex constant 1 (corner x1, y0) of the constants sent
    // before each draw.
    std::vector<float> rights;
    // Packet 0x6A sends constants, and its first word is the start offset: 1024 for the vertex
    // constants, 0 for the pixel constants. Constant 1 begins at payload[5], after that offset
    // word and the four words of constant 0.
    for (const Cmd& c : Main())
        if (!c.reg && c.number == 0x6A && c.payload[0] == 1024) rights.push_back(Fl(c.payload[1 + 4]));
    EXPECT_EQ(rights, (std::vector<float>{8192, 8192, 3616}));
    ExpectRelocationsHitTheirWords(client.main);
    EXPECT_EQ(dst.Width, 20000u) << "the caller's descriptor is not written";
}

TEST_F(Family6Draw, EveryBatchStaysInsideItsReservation) {
    // The seed is fixed and the raw generator output is reduced by modulo, so the same forty
    // rounds come back on each run and a failing round can be replayed. The order of the pick
    // calls is part of the sequence: adding or moving one changes the rounds that follow.
    std::mt19937 rng(56);
    auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
    for (uint32_t round = 0; round < 40; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const bool pairs = pick(2);
        Make(71, pick(2) ? 10 : 22, 1, pairs ? BLT_CREATE_RELOC_PAIRS : 0);
        client.main.capacity = 1 << 20;
        const uint32_t form = pick(4);  // tiled rectangles, rows (bit 17), a buffer, a multi-rectangle batch
        BltSurfaceDesc dst = Tiled(25, 512, 256, &dstAlloc), src = Tiled(25, 512, 256, &srcAlloc);
        std::vector<BltRect> rects, clips;
        const uint32_t nRects = form == 1 || form == 2 ? 1 : 1 + pick(5);
        for (uint32_t i = 0; i < nRects; ++i) {
            // The ranges keep the rectangle inside the 512 x 256 surface: the right edge is at
            // most 399 + 1 + 99 = 499 and the bottom 199 + 1 + 49 = 249.
            const int32_t x = (int32_t)pick(400), y = (int32_t)pick(200);
            rects.push_back({x, y, x + 1 + (int32_t)pick(100), y + 1 + (int32_t)pick(50)});
        }
        if (form == 2) {
            dst = Linear(25, 30000, 1, 0x100000, &dstAlloc);
            src = Linear(25, 30000, 1, 0x200000, &srcAlloc);
            rects = {{0, 0, 1 + (int32_t)pick(30000), 1}};
        }
        const uint32_t nClips = form == 2 ? 0 : pick(10);
        for (uint32_t i = 0; i < nClips; ++i) {
            // Clips may start beyond the 8192 of the drawing space and may be empty, and there can
            // be nine of them, more than one rule word covers.
            const int32_t x = (int32_t)pick(9000), y = (int32_t)pick(300);
            clips.push_back({x, y, x + (int32_t)pick(200), y + (int32_t)pick(100)});
        }
        const uint32_t fill[4] = {Fb(0.25f), 0, 0, Fb(1.0f)};
        op.Kind = pick(2) ? BLT_KIND_COPY : BLT_KIND_FILL;
        op.OpFlags = op.Kind == BLT_KIND_FILL ? BLT_OP_FILL_COLOR : 0;
        if (form == 1) op.OpFlags |= 1u << 17;
        op.OpFlags2 = form == 3 ? BLT_OP2_ROW_SPLIT : 0;
        // 0x15 sets bits 0, 2 and 4, 0x2A bits 1, 3 and 5, and 0x3F both groups. The skip blocks
        // that such bits put around a draw take words and relocations, which the reservation has
        // to count.
        op.Param = std::vector<uint32_t>{0, 0x15, 0x2A, 0x3F}[pick(4)];
        op.Targets = &dst;
        op.TargetCount = 1;
        if (op.Kind == BLT_KIND_COPY) {
            op.Sources = &src;
            op.SourceCount = 1;
            op.SrcRects = rects.data();
        }
        op.FillColor = fill;
        op.DstRects = rects.data();
        op.RectCount = (uint32_t)rects.size();
        op.ClipRects = clips.empty() ? nullptr : clips.data();
        op.ClipCount = (uint32_t)clips.size();
        const uint32_t status = device->Execute(&op);
        ASSERT_EQ(status, BLT_OK);
        uint32_t notDone = 0;
        EXPECT_EQ(dBltComplete(op, status, &notDone), BLT_OK);
        EXPECT_EQ(notDone, 0u);
        EXPECT_FALSE(Draws().empty());
        ExpectRelocationsHitTheirWords(client.main);
    }
}

// Calls the library entries instead of Execute. Setting used to 0 before the next call rewinds the
// buffer, so Draws and Reg see that call's words alone.
TEST_F(Family6Draw, FillCopyAndResolveRunThroughTheEntries) {
    Make(71, 10, 1);
    client.main.capacity = 65536;
    const BltRect r = {0, 0, 64, 32};
    BltFillDesc fill = {};
    fill.Flags = 0x8;  // a colour fill
    fill.Rects = &r;
    fill.Color = Tiled(25, 64, 32, &dstAlloc);
    fill.FillColor[0] = Fb(1.0f);
    EXPECT_EQ(dBltLibFill(ctx, &fill), BLT_OK);
    EXPECT_EQ(fill.RectsNotDone, 0u);
    EXPECT_EQ(Draws(), std::vector<uint32_t>{4});

    client.main.used = 0;
    BltCopyDesc copy = {};
    copy.Src = Tiled(25, 64, 32, &srcAlloc);
    copy.Dst = Tiled(25, 64, 32, &dstAlloc);
    copy.SrcRects = copy.DstRects = &r;
    EXPECT_EQ(dBltLibCopy(ctx, &copy), BLT_OK);
    EXPECT_EQ(Draws(), std::vector<uint32_t>{4});

    client.main.used = 0;
    BltResolveRequest resolve = {};
    resolve.Mode = 1;
    resolve.Src = Tiled(25, 64, 32, &srcAlloc, 4);
    resolve.Dst = Tiled(25, 64, 32, &dstAlloc);
    EXPECT_EQ(dBltLibResolve(ctx, &resolve), BLT_OK);
    EXPECT_FALSE(Draws().empty());
    EXPECT_EQ(Reg(0xA312), std::vector<uint32_t>{0x0F0F0F0F}) << "the 4-sample mask";
}

// Each row gives RunDrawPath one thing it cannot take. For kind 20 three fields of the tiling word
// matter, at bits 1, 4 and 6, and each of its rows sets a value in one of them. The last row is
// checked for its status alone, as nothingWritten is false there.
TEST_F(Family6Draw, PassesTheKindsCannotTakeAreDeclinedWithNothingWritten) {
    struct Case {
        const char* name;
        uint32_t kind, samples, resolveMode, targets, tiling, patternMode, patternCount;
        uint32_t status;
        bool nothingWritten;
    } cases[] = {
        {"kind 21", 21, 0, 0, 1, 0, 0, 0, BLT_UNSUPPORTED, true},
        {"kind 24", 24, 0, 0, 1, 0, 0, 0, BLT_UNSUPPORTED, true},
        {"kind 20 with pipe code 5", 20, 0, 0, 1, 5u << 1, 0, 0, BLT_UNSUPPORTED, true},
        {"kind 20 with bank code 2", 20, 0, 0, 1, 2u << 4, 0, 0, BLT_UNSUPPORTED, true},
        {"kind 20 with group code 3", 20, 0, 0, 1, 3u << 6, 0, 0, BLT_UNSUPPORTED, true},
        {"a plain resolve of 16 samples", 4, 16, 1, 1, 0, 0, 0, BLT_UNSUPPORTED, true},
        {"nine targets", 1, 0, 0, 9, 0, 0, 0, BLT_INVALID, true},
        {"a super-sampling pattern of 3", 1, 0, 0, 1, 0, 2, 3, BLT_INVALID, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(71, 10, 1);
        device->TilingConfig = c.tiling;
        std::vector<BltSurfaceDesc> targets(c.targets, Tiled(25, 64, 32, &dstAlloc));
        const BltSurfaceDesc src = Tiled(25, 64, 32, &srcAlloc, c.samples);
        const BltRect r = {0, 0, 64, 32};
        const uint32_t fill[4] = {};
        const BltPoint positions[4] = {};
        op.Kind = c.kind;
        op.OpFlags = c.kind == 1 ? BLT_OP_FILL_COLOR : 0;
        op.SampleCount = c.samples;
        op.ResolveMode = c.resolveMode;
        op.Targets = targets.data();
        op.TargetCount = c.targets;
        op.Sources = &src;
        op.SourceCount = c.kind == 1 ? 0 : 1;
        op.DstRects = op.SrcRects = &r;
        op.RectCount = 1;
        op.FillColor = fill;
        op.PatternMode = c.patternMode;
        op.PatternCount = c.patternCount;
        op.PatternWidth = op.PatternHeight = 16;
        op.PatternPositions = positions;
        EXPECT_EQ(RunDrawPath(*device, &op), c.status);
        if (c.nothingWritten) {
            EXPECT_EQ(client.main.used, 0u);
        }
    }
    // Missing lists are refused; clip rectangles without a rectangle draw nothing.
    client.main.used = 0;
    const BltSurfaceDesc dst = Tiled(25, 64, 32, &dstAlloc);
    const BltRect clip = {0, 0, 8, 8};
    const uint32_t fill[4] = {};
    vBltInitOpState(&op, ctx);
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = BLT_OP_FILL_COLOR;
    op.WriteMask = 15;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.FillColor = fill;
    op.RectCount = 1;
    // A count without its list is refused, for rectangles and for clips alike. With the clip list
    // in place and no rectangle, the pass succeeds and writes nothing, so an empty job is not an
    // error.
    EXPECT_EQ(RunDrawPath(*device, &op), BLT_INVALID);
    op.RectCount = 0;
    op.ClipCount = 1;
    EXPECT_EQ(RunDrawPath(*device, &op), BLT_INVALID);
    op.ClipRects = &clip;
    EXPECT_EQ(RunDrawPath(*device, &op), BLT_OK);
    EXPECT_EQ(client.main.used, 0u);
}

// The second reservation is refused, so one rectangle is out and two are left. Unlike the linear
// path of the DMA engine, the draw path answers BLT_NO_CMD_SPACE even after it got something done,
// and RectsDone tells how much.
TEST_F(Family6Draw, NoCommandSpaceEndsThePassAndTellsHowFarItGot) {
    Make(71, 10, 1);
    client.main.capacity = 65536;
    const BltSurfaceDesc dst = Tiled(25, 64, 64, &dstAlloc);
    const BltRect rects[3] = {{0, 0, 8, 8}, {8, 8, 16, 16}, {16, 16, 24, 24}};
    const uint32_t fill[4] = {};
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = BLT_OP_FILL_COLOR;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.DstRects = rects;
    op.RectCount = 3;
    op.FillColor = fill;
    client.main.ensureFailAt = 1;
    EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
    EXPECT_EQ(op.RectsDone, 1u) << "one batch of one rectangle went out";
    EXPECT_EQ(Draws().size(), 1u);
    // A client that ensures but then has no words: nothing torn, the pass ends with 5.
    Make(71, 10, 1);
    // Reservations are not enforced here, so the writer itself has to notice the 40-word limit and
    // stop.
    client.main.enforce = false;
    client.main.capacity = 40;
    vBltInitOpState(&op, ctx);
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = BLT_OP_FILL_COLOR;
    op.WriteMask = 15;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.DstRects = rects;
    op.RectCount = 1;
    op.FillColor = fill;
    EXPECT_EQ(device->Execute(&op), BLT_NO_CMD_SPACE);
    EXPECT_EQ(op.RectsDone, 0u);
}

TEST_F(Family6Draw, HelperPassesFillTheMetadataBuffers) {
    Make(71, 10, 1);
    client.main.capacity = 65536;
    int meta = 0, meta2 = 0;
    BltSurfaceDesc t = Tiled(25, 64, 64, &dstAlloc, 4);
    t.MetaAllocation = &meta;
    t.MetaAddress.Set(0x700000);
    t.MetaPitch = 7;
    t.Meta2Allocation = &meta2;
    t.Meta2Address.Set(0x900000);
    // The field holds the size less one: the sum below works with 8191 + 1 = 8192.
    t.Meta2Size = 8191;
    ASSERT_EQ(RefillSampleMask(*device, &op, t), BLT_OK);
    bool sawFillWord = false;
    for (const Cmd& c : Main())
        if (!c.reg && c.number == 0x6A && c.payload[0] == 0)
            sawFillWord = c.payload[1] == 0xEEEEEEEE && c.payload[4] == 0xEEEEEEEE;
    EXPECT_TRUE(sawFillWord) << "the 4-sample fill word in every channel";
    bool metaBound = false;
    for (const BltRelocRequest& rr : client.main.relocs) metaBound |= rr.Allocation == &meta;
    EXPECT_TRUE(metaBound);
    EXPECT_EQ(Draws(), std::vector<uint32_t>{4});

    client.main = FakeCmdBuf();
    client.main.capacity = 65536;
    client.main.enforce = true;
    // 4 samples: (4 x 2 x 64 / 8) x 8192 / 16 (format 2's element) = 32768 elements: 4 whole rows.
    ASSERT_EQ(RewriteMeta2(*device, &op, t), BLT_OK);
    bool meta2Bound = false;
    for (const BltRelocRequest& rr : client.main.relocs) meta2Bound |= rr.Allocation == &meta2;
    EXPECT_TRUE(meta2Bound);
    EXPECT_EQ(Draws(), std::vector<uint32_t>{4});
    std::vector<float> corner;
    // payload[9] and payload[10] are x and y of vertex constant 2, the corner opposite the origin,
    // so with an origin of 0 they are the width and height drawn.
    for (const Cmd& c : Main())
        if (!c.reg && c.number == 0x6A && c.payload[0] == 1024) corner = {Fl(c.payload[9]), Fl(c.payload[10])};
    EXPECT_EQ(corner, (std::vector<float>{8192, 4})) << "the rectangle (0, 0, 8192, 4)";
}

TEST_F(Family6Draw, TheDitherTextureHoldsTheOrderedMatrix) {
    // The address library is created before Make and destroyed after Drop, so it outlives the
    // device that was made with it. In the other order the device would be left with a dead
    // handle.
    addrLib = CreateTestAddrLib();
    ASSERT_NE(addrLib, nullptr);
    Make(71, 10, 1);
    ASSERT_EQ(CreateDitherTexture(*device, &op), BLT_OK);
    const BltSurfaceDesc& t = device->DitherTexture;
    ASSERT_NE(t.Allocation, nullptr);
    EXPECT_EQ(t.Width, 16u);
    const auto* texels = static_cast<const float*>(device->LockStart({t.Allocation, 0, t.GpuAddress}));
    ASSERT_NE(texels, nullptr);
    // Every level of the matrix appears once: the 256 values are distinct steps of one spacing.
    std::vector<float> v;
    for (uint32_t i = 0; i < 16; ++i)
        for (uint32_t j = 0; j < 16; ++j) v.push_back(texels[j + i * t.Pitch]);
    // Copied while the texture is still locked, because the pointer must not be read after Unlock.
    const float origin = texels[0];
    device->Unlock(t.Allocation);
    std::sort(v.begin(), v.end());
    const float step = v[1] - v[0];
    EXPECT_GT(step, 0.0f);
    // A doubled level would show as a gap of 0 and a missing one as a gap of two steps.
    for (size_t k = 1; k < v.size(); ++k) EXPECT_NEAR(v[k] - v[k - 1], step, 1e-6f);
    EXPECT_NEAR(v[0], -0.495f / 32, 1e-5f) << "level 0 sits just below zero";
    EXPECT_EQ(origin, v[0]) << "element (0, 0) holds level 0";
    void* first = t.Allocation;
    EXPECT_EQ(CreateDitherTexture(*device, &op), BLT_OK);
    EXPECT_EQ(device->DitherTexture.Allocation, first) << "made once";
    Drop();
    DestroyTestAddrLib(static_cast<SurfAddrHandle>(addrLib));
    addrLib = nullptr;
}

}  // namespace

namespace {

// The compare states follow the depth surface's own bit 4, whatever the chip's vertex cache.
TEST_F(Family6Draw, StencilWritesSetTheCompareStatesOfACompressedStencilOnly) {
    struct Case {
        uint32_t chip, revision, deviceId;
        bool noVertexCache, compressedStencil;
    };
    const Case cases[] = {
        {81, 5, 1, false, true}, {81, 5, 1, false, false}, {71, 10, 1, true, true}, {71, 10, 1, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip " << c.chip << " depth flags bit 4 " << c.compressedStencil);
        Make(c.chip, c.revision, c.deviceId);
        // Bit 4 exists in two words, the device's flags and the surface's flags. The rows cover
        // the four combinations, so code that reads the wrong word fails in two of them. The
        // assert makes sure that the chosen chips still have the device bit as the table assumes.
        ASSERT_EQ((device->Flags & 0x10) != 0, c.noVertexCache);
        int depthAlloc = 0, metaAlloc = 0;
        BltSurfaceDesc depth = Tiled(34, 64, 32, &depthAlloc);
        depth.MetaAllocation = &metaAlloc;
        depth.Flags = c.compressedStencil ? 0x10 : 0;
        op.DepthTarget = &depth;
        BltPacketWriter6 w(device, ctx->MainCmdBuf);

        // A stencil clear.
        op.Kind = BLT_KIND_FILL;
        op.OpFlags = 1u << 5;
        op.WriteMask = 2;
        Ctx().RegShadow = {};
        SetKindState(Ctx(), w, op);
        EXPECT_EQ(Ctx().RegShadow.CompareState[0], c.compressedStencil ? 0x10FF002u : 0u);

        // A masked gradient whose record carries the two compare states at byte 28.
        uint32_t record[13] = {};
        record[0] = 2;  // stencil from the record
        // Index 7 is byte 28 of the record, the first of the two states; a compressed stencil
        // takes this word over unchanged.
        record[7] = 0x01234567;
        record[8] = 0x0089ABCD;
        op.Kind = 25;
        op.OpFlags = 0;
        op.StencilState = record;
        // Zeroed again, so a value left by the stencil clear cannot pass for the gradient's.
        Ctx().RegShadow = {};
        SetKindState(Ctx(), w, op);
        EXPECT_EQ(Ctx().RegShadow.CompareState[0], c.compressedStencil ? record[7] : 0u);
        // Both pointers lead to locals of this loop body, so they are dropped before the locals go
        // away.
        op.StencilState = nullptr;
        op.DepthTarget = nullptr;
    }
}

TEST_F(Family6Draw, CommonStateSetsKeysRasterOperationsAndDither) {
    Make(81, 5, 1);  // W24
    BltSurfaceDesc src = Tiled(82, 64, 32, &srcAlloc), dst = Tiled(25, 64, 32, &dstAlloc);
    const BltRect r = {0, 0, 64, 8};
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.SrcRects = op.DstRects = &r;
    op.RectCount = 1;
    // Bit 9 turns on the source key and bit 10 the target key. They travel differently: the source
    // key is unpacked by the source's format 82 into pixel constants 0 and 1, while the target key
    // goes raw into a register.
    op.OpFlags = 1u << 9 | 1u << 10;
    op.SrcColorKey = 0x00FF8000;
    op.DstColorKey = 0x1234;
    // The option picks the raster operation from a table: 3 gives 0x88, and the value past the
    // table further down falls back to 0xCC.
    op.Option = 3;
    BltPacketWriter6 w(device, ctx->MainCmdBuf);
    Ctx().RegShadow = {};
    SetCommonState(Ctx(), w, op);
    const BltRegShadow6& s = Ctx().RegShadow;
    EXPECT_EQ(s.Samplers[0].ChromaKey, 1u);
    EXPECT_EQ(s.Samplers[0].ClampX, 6u);
    EXPECT_EQ(s.Samplers[0].BorderType, 0u) << "a nonzero key";
    uint32_t key[8];
    UnpackColorKey(82, op.SrcColorKey, key);
    EXPECT_EQ(std::vector<uint32_t>(&Ctx().PsConsts[0][0][0], &Ctx().PsConsts[0][0][0] + 8),
              std::vector<uint32_t>(key, key + 8));
    EXPECT_EQ(s.ColorKeyControl & 0x700, 0x500u);
    EXPECT_EQ(s.ColorKeyRef, 0x1234u);
    EXPECT_EQ((s.ColorControl >> 16) & 0xFF, 0x88u);

    // The second call starts with empty staging, so the key constants of the first cannot be
    // mistaken for its own. s is a reference into the same context and shows the new state.
    Ctx().ClearStaging();
    op.OpFlags = 1u << 16;  // dither
    op.Option = 9;          // outside the table: copy
    SetCommonState(Ctx(), w, op);
    EXPECT_EQ(std::vector<uint32_t>(Ctx().PsConsts[0][0], Ctx().PsConsts[0][0] + 4),
              (std::vector<uint32_t>{Fb(4.0f), Fb(1.0f), Fb(1.0f), Fb(1.0f)}));
    EXPECT_EQ(s.Samplers[1].ClampX, 0u) << "the dither texture repeats";
    EXPECT_EQ((s.ColorControl >> 16) & 0xFF, 0xCCu);
}

// Mode 2 sets bits 3 and 12 of the mode word and builds four GPU words; mode 1 succeeds but clears
// both bits, which the start value 0xFFFF makes visible. The refused rows each spoil one thing in
// a pattern of 4 positions and size 32: a coordinate of 2, a count of 3, a size of 48.
TEST_F(Family6Draw, SuperSamplingPatternsBecomeGpuWords) {
    Make(71, 10, 1);
    const BltPoint four[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const BltPoint eight[8] = {};
    const BltPoint wide[4] = {{2, 0}, {0, 0}, {0, 0}, {0, 0}};
    struct Case {
        uint32_t mode, count, size, index;
        const BltPoint* positions;
        uint32_t status;
        std::vector<uint32_t> words;
    } cases[] = {
        {2, 4, 32, 1, four, BLT_OK, {0x2A, 0x10A, 0x12A, 0x0A}},
        {2, 8, 16, 0, eight, BLT_OK, {3, 3 | 1u << 11, 3, 3 | 1u << 11}},
        {2, 4, 32, 0, wide, BLT_INVALID, {}},
        {2, 3, 32, 0, four, BLT_INVALID, {}},
        {2, 4, 48, 0, four, BLT_INVALID, {}},
        {1, 4, 32, 0, four, BLT_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << " size " << c.size);
        Ctx().RegShadow = {};
        Ctx().RegShadow.ModeWord = 0xFFFF;
        op.PatternMode = c.mode;
        op.PatternCount = c.count;
        op.PatternWidth = op.PatternHeight = c.size;
        op.PatternIndex = c.index;
        op.PatternPositions = c.positions;
        EXPECT_EQ(SetMultisampleState(Ctx(), op), c.status);
        if (c.status != BLT_OK) continue;
        const uint32_t bits = Ctx().RegShadow.ModeWord & (1u << 3 | 1u << 12);
        if (c.mode != 2) {
            EXPECT_EQ(bits, 0u);
            continue;
        }
        EXPECT_EQ(bits, 1u << 3 | 1u << 12);
        EXPECT_EQ(std::vector<uint32_t>(Ctx().RegShadow.GpuWord, Ctx().RegShadow.GpuWord + 4), c.words);
    }
}

// A sample takes two nibbles, one for x and one for y. Four samples fill the 32-bit word; two fill
// half of it and the half is repeated, as in 0xC44CC44C. With OpFlags bit 25 the word is written
// four times and four predicates go with the writes.
TEST_F(Family6Draw, SampleLocationsPackTheirNibbles) {
    struct Case {
        uint32_t chip, revision, samples, opFlags;
        uint32_t reg, value;
        size_t writes;
    } cases[] = {
        {71, 10, 4, 0, 0xA307, 0x26A26EEA, 1},
        {71, 10, 4, 0, 0xA308, 0x26A26EEA, 1},
        {71, 10, 2, 0, 0xA307, 0xC44CC44C, 1},
        {71, 10, 4, 1u << 25, 0xA307, 0x26A26EEA, 4},
        {70, 0, 4, 0, 0x22D1, 0x26A26EEA, 1},  // C2: the config registers
        {70, 0, 4, 0, 0x22D0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chip " << c.chip << " register " << std::hex << c.reg);
        Make(c.chip, c.revision, 1);
        ASSERT_EQ(device->EnsureCmdSpace(ctx->MainCmdBuf, 200, 0), BLT_OK);
        op.SampleCount = c.samples;
        op.OpFlags = c.opFlags;
        BltPacketWriter6 w(device, ctx->MainCmdBuf);
        SetSampleLocations(Ctx(), w, op);
        const std::vector<uint32_t> v = Reg(c.reg);
        ASSERT_EQ(v.size(), c.writes);
        EXPECT_EQ(v[0], c.value);
        size_t predicates = 0;
        for (const Cmd& k : Main()) predicates += !k.reg && k.number == 0x23;
        EXPECT_EQ(predicates, c.opFlags ? 4u : 0u);
    }
}

// DrawOne opens a skip block for the source, then one for the target, then writes the condition
// packet 0x22 and the draw, so the relocations come in that same order.
TEST_F(Family6Draw, TheDrawSitsInsideItsSkipBlocksAndCondition) {
    Make(71, 10, 1);
    int cond = 0;
    const BltSurfaceDesc src = Tiled(25, 64, 32, &srcAlloc), dst = Tiled(25, 64, 32, &dstAlloc);
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.Param = 0x3F;
    op.OpFlags2 = BLT_OP2_TRANSFER_BIT1;
    op.FilterWords[0] = (uint32_t)(uintptr_t)&cond;
    op.FilterWords[1] = 0x5000;
    op.FilterWords[2] = 0x1;
    ASSERT_EQ(device->EnsureCmdSpace(ctx->MainCmdBuf, 100, 4), BLT_OK);
    BltPacketWriter6 w(device, ctx->MainCmdBuf);
    DrawOne(Ctx(), w, op);
    EXPECT_FALSE(w.Failed);
    std::vector<uint32_t> opcodes;
    for (const Cmd& k : Main()) opcodes.push_back(k.number);
    EXPECT_EQ(opcodes, (std::vector<uint32_t>{0x2A, 0x68, 0x22, 0x2D}));
    EXPECT_EQ(Main().back().payload[0], 4u);
    ASSERT_EQ(client.main.relocs.size(), 3u);
    EXPECT_EQ(client.main.relocs[0].Allocation, &srcAlloc) << "the source block opens first";
    EXPECT_EQ(client.main.relocs[1].Allocation, &dstAlloc);
    EXPECT_EQ(client.main.relocs[2].Allocation, &cond);
    EXPECT_EQ(client.main.relocs[2].Value, 0x5000u);
    EXPECT_EQ(Main()[2].payload, (std::vector<uint32_t>{0x5000, 0x1, 3})) << "the condition's address and extent";
    EXPECT_EQ(client.main.relocs[0].Flags >> 7 & 7, 7u) << "read bits 0, 2 and 4";
    // The target block closes first: its no-op is the inner one.
    const std::vector<uint32_t> words = Words(client.main);
    std::vector<size_t> noops;
    // DecodeMixed does not list no-ops, as the opcodes above show, so the raw words are searched
    // for a header of type 3 with opcode 0x10.
    for (size_t i = 0; i < words.size(); ++i)
        if ((words[i] >> 30) == 3 && ((words[i] >> 8) & 0xFF) == 0x10)
            noops.push_back(i);
    ASSERT_EQ(noops.size(), 2u);
    // Bits 16 to 29 hold the payload length less one, so at + span is the block's last word. The
    // outer no-op has to end behind the inner one; if the source block were closed first, the two
    // would overlap instead of nesting.
    const auto span = [&](size_t at) { return ((words[at] >> 16) & 0x3FFF) + 1; };
    EXPECT_GT(noops[0] + span(noops[0]), noops[1] + span(noops[1]));
}

// The six taps are the pixel's four own samples, then two from neighbouring pixels. Their weights
// lie in constants 0 and 1, and constant 8 holds 1 / sum, which scales the weighted samples back
// to a total weight of 1 whatever the radius.
TEST_F(Family6Draw, FilteredResolvesStageTheirTaps) {
    Make(71, 10, 1);
    const BltSurfaceDesc src = Tiled(25, 64, 32, &srcAlloc, 4), dst = Tiled(25, 64, 32, &dstAlloc);
    op.Kind = BLT_KIND_RESOLVE;
    op.ResolveMode = 2;
    op.ResolveSubMode = 1;  // 6 taps for 4 samples
    op.SampleCount = 4;
    op.SampleCode = 8;  // radius 12 in sample-position units: the pixel's own samples all weigh
    op.Sources = &src;
    op.SourceCount = 1;
    op.Targets = &dst;
    op.TargetCount = 1;
    BltPacketWriter6 w(device, ctx->MainCmdBuf);
    SetKindState(Ctx(), w, op);
    const auto& ps = Ctx().PsConsts[0];
    ASSERT_GE(Ctx().PsConstCount, 9u);
    const float taps[6] = {Fl(ps[0][0]), Fl(ps[0][1]), Fl(ps[0][2]), Fl(ps[0][3]), Fl(ps[1][0]), Fl(ps[1][1])};
    float sum = 0;
    for (uint32_t j = 0; j < 6; ++j) {
        if (j < 4) {
            EXPECT_GT(taps[j], 0.0f) << "own sample " << j;
        }
        EXPECT_GE(taps[j], 0.0f);
        sum += taps[j];
    }
    EXPECT_EQ(ps[1][2] | ps[1][3], 0u) << "entries past the tap count are 0";
    EXPECT_NEAR(Fl(ps[8][0]), 1.0f / sum, 1e-6f);
    // The neighbour taps (entries 4 and 5) name samples of the pixel and whole-pixel offsets.
    EXPECT_LT(ps[6][0], 4u);
    EXPECT_LT(ps[6][2], 4u);
    // Constant 4 starts with the offset of the first neighbour tap. With whole-pixel offsets,
    // absolute values that add up to 1 mean one step along a single axis, not a diagonal.
    EXPECT_EQ(std::fabs(Fl(ps[4][0])) + std::fabs(Fl(ps[4][1])), 1.0f);
}

TEST_F(Family6Draw, TextureCoordinatesNormaliseAndCentreOneTexelSpans) {
    Make(71, 10, 1);
    BltSurfaceDesc src = Tiled(25, 64, 32, &srcAlloc);
    src.Depth = 4;
    src.SliceIndex = 1;
    const BltRect r = {5, 3, 6, 11};
    op.Sources = &src;
    op.SourceCount = 1;
    op.SrcRects = &r;
    op.RectCount = 1;
    WriteTexCoords(Ctx(), op, 0);
    const auto& vs = Ctx().VsConsts;
    // Corner 0 (x0, y0) and corner 2 (x1, y1) in the identity order.
    EXPECT_FLOAT_EQ(Fl(vs[4][0]), 5.5f / 64);
    EXPECT_FLOAT_EQ(Fl(vs[6][0]), 5.5f / 64);
    EXPECT_FLOAT_EQ(Fl(vs[4][1]), 3.0f / 32);
    EXPECT_FLOAT_EQ(Fl(vs[6][1]), 11.0f / 32);
    EXPECT_FLOAT_EQ(Fl(vs[5][3]), 1.5f / 4) << "the slice's centre";
    // The op points at src, so the second call sees these changes. The linear source keeps y = 11
    // undivided, and with a depth of 1 the slice coordinate becomes 0.
    src.TileMode = 0;
    src.Depth = 1;
    WriteTexCoords(Ctx(), op, 0);
    EXPECT_FLOAT_EQ(Fl(vs[6][1]), 11.0f) << "a linear source is addressed in texels";
    EXPECT_EQ(vs[6][3], 0u);
}

}  // namespace

namespace {

TEST_F(Family6Draw, ABatchStartsInItsOrderAndTheTilingWordFramesThePass) {
    for (bool c15 : {false, true}) {
        SCOPED_TRACE(c15 ? "C15" : "without C15");
        Make(c15 ? 81 : 71, c15 ? 5 : 10, 1);
        client.main.capacity = 65536;
        device->TilingConfig = 0x00020000 | 0x12;  // bits 16-17 = 2
        const BltSurfaceDesc dst = Tiled(25, 64, 32, &dstAlloc);
        const BltRect r = {0, 0, 64, 32};
        const uint32_t fill[4] = {};
        op.Kind = BLT_KIND_FILL;
        op.OpFlags = BLT_OP_FILL_COLOR;
        op.Targets = &dst;
        op.TargetCount = 1;
        op.DstRects = &r;
        op.RectCount = 1;
        op.FillColor = fill;
        ASSERT_EQ(device->Execute(&op), BLT_OK);
        const std::vector<Cmd> cmds = Main();
        std::vector<uint32_t> head;
        for (size_t i = 0; i < cmds.size() && head.size() < 12; ++i) head.push_back(cmds[i].number);
        // The head of the batch is compared by opcode, in order, so moving one state packet past
        // another fails here. A C15 device leaves out the second one, 0x24.
        std::vector<uint32_t> expected = {0x28, 0x24, 0x46, 0x68, 0x68, 0x68, 0x68, 0x3C, 0x46, 0x46};
        if (c15) expected.erase(expected.begin() + 1);
        ASSERT_GE(head.size(), expected.size());
        EXPECT_EQ(std::vector<uint32_t>(head.begin(), head.begin() + (long)expected.size()), expected);
        EXPECT_EQ(Reg(0x217C).at(0), 0x19800000u) << "the coherence sync";
        // The 2-bit field at bits 16-17 is copied into the seven fields above it: the value 2
        // eight times makes 0xAAAA, so 0x00020012 becomes 0xAAAA0012 for the pass. The plain word
        // goes back afterwards, so later work finds the register in its usual state.
        uint32_t replicated = 0x12 | 0x20000;
        for (uint32_t k = 1; k <= 7; ++k) replicated |= 2u << (16 + 2 * k);
        EXPECT_EQ(Reg(0x263C), (std::vector<uint32_t>{replicated, 0x00020012})) << "at the start and after the pass";
        EXPECT_EQ(Draws(), std::vector<uint32_t>{4});
    }
}

TEST_F(Family6Draw, BandedPassesDrawTheTargetInBandsUnderTheirCondition) {
    Make(71, 10, 1);
    client.main.capacity = 1 << 20;
    // A row takes 64 x 4 = 256 bytes, so 1024 bytes hold 4 rows and the 100 rows make 25 bands.
    // Execute rewrites RectCount to the number of bands, RectsDone counts bands too, and each draw
    // gets its own condition packet.
    device->SysAllocGranule = 1024;  // four rows of 64 four-byte elements a band
    int cond = 0;
    const BltSurfaceDesc dst = Tiled(25, 64, 100, &dstAlloc);
    const BltRect r = {0, 0, 64, 100};
    const uint32_t fill[4] = {};
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = BLT_OP_FILL_COLOR;
    op.OpFlags2 = BLT_OP2_TRANSFER_BIT1;
    op.FilterWords[0] = (uint32_t)(uintptr_t)&cond;
    op.FilterWords[1] = 0x8000;
    op.Targets = &dst;
    op.TargetCount = 1;
    op.DstRects = &r;
    op.RectCount = 1;
    op.FillColor = fill;
    ASSERT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_EQ(op.RectCount, 25u);
    EXPECT_EQ(op.RectsDone, 25u);
    EXPECT_EQ(client.main.ensures.size(), 1u) << "25 bands in one batch";
    EXPECT_EQ(Draws().size(), 25u);
    size_t conditions = 0;
    std::vector<float> bottoms;
    for (const Cmd& c : Main()) {
        conditions += !c.reg && c.number == 0x22;
        // payload[10] is y of vertex constant 2, the bottom edge of the band.
        if (!c.reg && c.number == 0x6A && c.payload[0] == 1024) bottoms.push_back(Fl(c.payload[1 + 9]));
    }
    EXPECT_EQ(conditions, 25u);
    ASSERT_EQ(bottoms.size(), 25u);
    EXPECT_EQ(bottoms.front(), 4.0f);
    EXPECT_EQ(bottoms.back(), 100.0f);
}

}  // namespace

namespace {

// Two neighbouring elements of format 12 are filled as one element of format 1, so the width
// halves from 64 to 32 and the colour pair is repeated to {0.5, 0.25, 0.5, 0.25}. The same bytes
// reach memory with half as many elements.
TEST_F(Family6Draw, TwoChannelFillsBecomeFillsOfHalfTheWidth) {
    addrLib = CreateTestAddrLib();
    ASSERT_NE(addrLib, nullptr);
    Make(81, 5, 1, 0x8);  // C10: the longer rule table
    BltSurfaceDesc t = Tiled(12, 64, 32, &dstAlloc);
    const BltRect r = {0, 0, 64, 32};
    const uint32_t color[4] = {Fb(0.5f), Fb(0.25f), 0, 0};
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = BLT_OP_FILL_COLOR;
    op.Targets = &t;
    op.TargetCount = 1;
    op.DstRects = &r;
    op.RectCount = 1;
    op.FillColor = color;
    SubstituteFill(Ctx(), &op);
    ASSERT_EQ(op.TargetCount, 1u);
    EXPECT_EQ(op.Targets[0].Format, 1u);
    EXPECT_EQ(op.Targets[0].Width, 32u);
    EXPECT_GE(op.Targets[0].Pitch, 32u);
    // The narrower surface may have a pitch above 32, and the rectangle runs up to it, so padding
    // at the row ends is overwritten as well.
    EXPECT_EQ(op.DstRects[0].right, (int32_t)op.Targets[0].Pitch) << "a tiled target is filled to its pitch";
    EXPECT_EQ(op.DstRects[0].bottom, 32);
    EXPECT_EQ(std::vector<uint32_t>(op.FillColor, op.FillColor + 4),
              (std::vector<uint32_t>{Fb(0.5f), Fb(0.25f), Fb(0.5f), Fb(0.25f)}));
    // An odd width cannot be halved: the fill stays as it was.
    vBltInitOpState(&op, ctx);
    // 63 elements cannot be paired. The pointer check below shows that the op still names the
    // caller's descriptor and not a substitute.
    t.Width = t.Pitch = 63;
    const BltRect odd = {0, 0, 63, 32};
    op.Kind = BLT_KIND_FILL;
    op.OpFlags = BLT_OP_FILL_COLOR;
    op.WriteMask = 15;
    op.Targets = &t;
    op.TargetCount = 1;
    op.DstRects = &odd;
    op.RectCount = 1;
    op.FillColor = color;
    SubstituteFill(Ctx(), &op);
    EXPECT_EQ(op.Targets, &t);
    Drop();
    DestroyTestAddrLib(static_cast<SurfAddrHandle>(addrLib));
    addrLib = nullptr;
}

}  // namespace
