// Family-8 bindings of a batch: format questions, the support check, target, depth and resource
// words, program choice and binding, and sample locations.
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>
#include "family8/blt_targets8.h"
#include "family8_fixture.h"
#include "src/blt_opstate.h"

namespace {

using Family8Bind = Family8Fixture;

// Sets the sampling number of a code beside its number as a target. Both calls take the same code
// and slot, and the table picks codes where the answers part: 145 in slot 0 samples as 7 but is
// written as 26, while 90 samples as 3 and gives 0 as a target.
TEST(Family8Formats, RenderabilityAndHardwareNumbers) {
    // Code 55 cannot be a target but samples as hardware format 37.
    EXPECT_EQ(IsRenderable8(55), 0u);
    EXPECT_EQ(HwFormat8(55, 0), 0u);
    EXPECT_EQ(HwTexFormat8(55, 0), 37u);
    // A row is asked twice, once through each mapping, so tex and target are both stated even
    // where they agree. The slot matters for codes 145 to 153; the other rows stay in slot 0.
    struct Case {
        uint32_t code, slot, tex, target;
    } cases[] = {
        {16, 0, 28, 28},   // beside 15 and 17
        {90, 0, 3, 0},     // a texture-only code
        {119, 0, 24, 0},
        {145, 0, 7, 26},   // packed 4:2:2 targets are always 26
        {145, 1, 26, 26},
        {147, 2, 1, 1},
        {149, 1, 7, 7},
        {148, 1, 26, 26},  // no row: 26 in slot 1
        {148, 0, 0, 0},
        {153, 0, 26, 26},
        {1, 0, 35, 35},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HwTexFormat8(c.code, c.slot), c.tex) << c.code << " slot " << c.slot;
        EXPECT_EQ(HwFormat8(c.code, c.slot), c.target) << c.code << " slot " << c.slot;
    }
    // Depth numbers are separate from the colour numbers: code 16 samples as 28 in the table
    // above, yet is 3 as a depth format.
    EXPECT_EQ(DepthFormat8(16), 3u);
    EXPECT_EQ(DepthFormat8(38), 2u);
    EXPECT_EQ(HasStencil8(38), 1u);
    EXPECT_EQ(HasStencil8(34), 0u);
}

// Every code in both sampling slots against the hardware-number table, written out row by row.
TEST(Family8Formats, EveryCodeTakesItsRowOfTheHardwareNumberTable) {
    // A row holds one hardware number and the codes that share it. A lone code is a range whose
    // ends are equal, such as {55, 55}.
    struct Row {
        uint32_t value;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive code ranges, any slot
    };
    // The ranges cover codes 1 to 144 once, and the nine codes of the map below take 145 to 153. A
    // new code needs a place in one of the two tables, or the loop expects the no-row answer for
    // it: 0 in slot 0 and 26 in slot 1.
    const Row rows[] = {
        {1, {{50, 54}, {56, 56}, {60, 60}, {125, 126}, {131, 132}, {137, 138}}},
        {2, {{100, 101}, {113, 113}}},
        {3, {{90, 91}}},
        {5, {{45, 49}, {57, 57}, {61, 61}, {64, 64}, {123, 124}, {129, 130}, {135, 136}}},
        {6, {{44, 44}, {58, 58}, {62, 62}, {65, 65}}},
        {7, {{40, 43}, {114, 114}, {143, 144}}},
        {8, {{77, 77}, {84, 85}}},
        {10, {{78, 80}}},
        {11, {{92, 99}}},
        {12, {{86, 89}}},
        {13, {{36, 37}, {121, 122}, {127, 128}, {133, 134}}},
        {14, {{34, 35}, {59, 59}, {63, 63}, {66, 66}}},
        {15, {{30, 33}, {115, 115}, {141, 142}}},
        {16, {{29, 29}, {116, 116}}},
        {17, {{38, 39}}},
        {18, {{112, 112}}},
        {22, {{24, 24}}},
        {23, {{118, 118}, {120, 120}}},
        {24, {{119, 119}}},
        {25, {{18, 21}}},
        {26, {{25, 28}, {81, 83}, {102, 106}}},
        {27, {{22, 23}}},
        {28, {{15, 17}}},
        {29, {{13, 14}, {139, 140}}},
        {30, {{12, 12}, {117, 117}}},
        {31, {{8, 11}, {110, 111}}},
        {32, {{7, 7}, {109, 109}}},
        {34, {{2, 3}, {108, 108}}},
        {35, {{1, 1}, {107, 107}}},
        {37, {{55, 55}}},
        {39, {{68, 68}}},
        {40, {{69, 69}}},
        {43, {{67, 67}}},
        {47, {{5, 6}}},
        {48, {{4, 4}}},
        {49, {{70, 70}}},
        {50, {{71, 71}}},
        {51, {{72, 72}}},
        {52, {{73, 74}}},
        {53, {{75, 76}}},
    };
    // The slot-dependent codes: slots 0 and 1 (145 to 153).
    const std::map<uint32_t, std::pair<uint32_t, uint32_t>> planar = {
        {145, {7, 26}}, {146, {7, 26}}, {147, {1, 1}}, {148, {0, 26}}, {149, {1, 7}},
        {150, {1, 7}},  {151, {7, 26}}, {152, {7, 26}}, {153, {26, 26}},
    };
    // These codes have a sampling number but must answer 0 as a target. Code 148 is not among
    // them: it counts as renderable although its number in slot 0 is 0, so a zero from HwFormat8
    // alone does not say that a code cannot be a target.
    const std::set<uint32_t> notTargets = {4, 5, 6, 55, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 90, 91, 118, 119, 120};
    std::map<uint32_t, uint32_t> plain;
    for (const Row& r : rows)
        for (const auto& [lo, hi] : r.ranges)
            for (uint32_t code = lo; code <= hi; ++code) {
                // The check has to come before the assignment, because afterwards the entry exists
                // whatever the table says.
                EXPECT_EQ(plain.count(code), 0u) << "code " << code << " in two rows";
                plain[code] = r.value;
            }
    for (uint32_t code = 1; code <= 153; ++code) {
        for (uint32_t slot = 0; slot < 2; ++slot) {
            uint32_t tex;
            // The slot-dependent map is asked first, and a slot other than 0 takes its second
            // number: 149 gives 1 in slot 0 and 7 in slot 1.
            if (planar.count(code)) {
                tex = slot ? planar.at(code).second : planar.at(code).first;
            } else if (plain.count(code)) {
                tex = plain.at(code);
            } else {
                tex = slot ? 26 : 0;  // no row
            }
            EXPECT_EQ(HwTexFormat8(code, slot), tex) << "code " << code << " slot " << slot;
            const bool target = notTargets.count(code) == 0;
            EXPECT_EQ(IsRenderable8(code), target ? 1u : 0u) << code;
            const bool packed = code == 145 || code == 146 || code == 151 || code == 152;
            // The order of the conditions matters: a code that is no target gives 0 whatever it
            // samples as, the four packed codes give 26 in both slots, and the rest reuse the
            // sampling number. So 55 gives 0 and not 37, and 146 in slot 0 gives 26 and not 7.
            EXPECT_EQ(HwFormat8(code, slot), !target ? 0u : packed ? 26u : tex) << "code " << code << " slot " << slot;
        }
    }
    EXPECT_EQ(HwTexFormat8(147, 2), 1u);
}

// Starts each case from one target and one source that pass the check and lets the case's set
// function alter them, so the expected status follows from that alteration. The first case alters
// nothing and proves that the starting point is accepted.
TEST_F(Family8Bind, SupportCheckCases) {
    const uint32_t srgb = FindFormat([&](uint32_t f) { return IsSrgbCapable8(*device->FormatTable, f) == 1; });
    // The plain format must be renderable but unable to take sRGB. With an sRGB-capable one, the
    // degamma and sRGB-write cases that expect BLT_UNSUPPORTED would have nothing to refuse.
    const uint32_t plain = FindFormat([&](uint32_t f) {
        return IsRenderable8(f) && !IsSrgbCapable8(*device->FormatTable, f) && device->FormatTable->ElementBytes(f, 0) == 4;
    });
    ASSERT_NE(srgb, 0u);
    ASSERT_NE(plain, 0u);
    BltSurfaceDesc meta = Surface(plain, 64, 64);
    // This allocation is all that sets meta apart from the plain target. It is enough for the fast
    // clear, while the resolve case is still refused because it wants a second set of metadata.
    meta.MetaAllocation = Alloc(0x77);
    // The linear width is tried on both sides of its limit: 16384 passes and 16385 is refused.
    // Flag bit 7 is also tried twice, refused with Kind 1 and accepted with the copy kind.
    struct Case {
        const char* what;
        std::function<void(BltOpState&, BltSurfaceDesc*, BltSurfaceDesc&)> set;
        uint32_t expected;
    } cases[] = {
        {"plain target", [](BltOpState&, BltSurfaceDesc*, BltSurfaceDesc&) {}, BLT_OK},
        {"nine targets", [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc&) { op.TargetCount = 9; }, BLT_INVALID},
        {"not renderable", [](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0].Format = 55; }, BLT_UNSUPPORTED},
        {"fast clear without metadata", [](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0].Flags |= 1u << 5; },
         BLT_UNSUPPORTED},
        {"fast clear a metadata clear can take",
         [&](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) {
             // The whole descriptor is assigned before the flag is raised, since the assignment
             // replaces Flags as well.
             t[0] = meta;
             t[0].Flags |= 1u << 5;
         },
         BLT_OK},
        {"multisample in tile mode 3",
         [](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0].SampleCount = 4, t[0].TileMode = 3; },
         BLT_UNSUPPORTED},
        {"linear wider than 16384",
         [](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0].TileMode = 0, t[0].Width = 16385; },
         BLT_UNSUPPORTED},
        {"linear of 16384", [](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0].TileMode = 0, t[0].Width = 16384; },
         BLT_OK},
        {"tiled taller than 16384", [](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0].PaddedHeight = 16385; },
         BLT_UNSUPPORTED},
        {"colour-unit resolve bit without second metadata",
         [&](BltOpState&, BltSurfaceDesc* t, BltSurfaceDesc&) { t[0] = meta, t[0].Flags |= 1u << 2; }, BLT_UNSUPPORTED},
        {"degamma of a source that cannot",
         [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc&) { op.OpFlags |= 1u << 8; }, BLT_UNSUPPORTED},
        {"degamma of an sRGB-capable source",
         [&](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc& s) { op.OpFlags |= 1u << 8, s.Format = srgb; }, BLT_OK},
        {"sRGB write to a target that cannot",
         [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc&) { op.Kind = 1, op.OpFlags |= 1u << 7; }, BLT_UNSUPPORTED},
        {"sRGB write of a copy", [](BltOpState& op, BltSurfaceDesc*, BltSurfaceDesc&) { op.OpFlags |= 1u << 7; }, BLT_OK},
    };
    for (const Case& c : cases) {
        // Nine descriptors back the case that raises TargetCount to 9, so the count stays within
        // the array. They are rebuilt for each case, so a flag set by one does not reach the next.
        BltSurfaceDesc targets[9];
        for (BltSurfaceDesc& t : targets) t = Surface(plain, 64, 64);
        BltSurfaceDesc source = Surface(plain, 64, 64);
        BltOpState op = Op(BLT_KIND_COPY);
        op.Targets = targets;
        op.TargetCount = 1;
        op.Sources = &source;
        op.SourceCount = 1;
        // Runs after the defaults above; placed earlier, the nine-target case would have its
        // TargetCount set back to 1.
        c.set(op, targets, source);
        EXPECT_EQ(CheckSupport(*context, op), c.expected) << c.what;
    }
}

TEST_F(Family8Bind, ColorTargetWordsAndTheirRelocations) {
    BltSurfaceDesc t = Surface(25, 256, 128, 0x12345600);
    t.Allocation = Alloc(0x41);
    t.MetaAllocation = Alloc(0x42);
    t.MetaAddress.Set(0x88000000);
    t.MetaPitch = 0x4123;  // 14 bits kept
    t.Flags = 1u << 5;
    t.ClearValue[0] = 0x11, t.ClearValue[1] = 0x22, t.ClearValue[2] = 0x33, t.ClearValue[3] = 0x44;
    t.TilingParams[4] = 2;
    BltOpState op = Op(BLT_KIND_COPY);
    op.Targets = &t;
    op.TargetCount = 1;
    // The scissor check at the end reads this shadow, so it is reset before the binding.
    context->ResetShadow();
    BltPacketWriter8 w = Writer();
    SetColorTargets(*context, w, op);
    ASSERT_FALSE(w.Failed);
    auto regs = ContextRegs();
    // Addresses are stored in units of 256 bytes, so 0x12345600 becomes 0x123456. Pitch and slice
    // size are stored less one, in units of 8 and 64: 256 / 8 - 1 = 31 and 256 x 128 / 64 - 1 =
    // 511.
    EXPECT_EQ(regs[0xA318], 0x123456u);
    EXPECT_EQ(regs[0xA319], 256u / 8 - 1);
    EXPECT_EQ(regs[0xA31A], 256u * 128 / 64 - 1);
    // Format code 25 lies in the table row of hardware number 26, which sits in bits 2 to 7 of
    // this word.
    EXPECT_EQ((regs[0xA31C] >> 2) & 0x3F, 26u) << "hardware format";
    EXPECT_EQ((regs[0xA31C] >> 17) & 1, 1u) << "fast-clear words written";
    EXPECT_EQ(regs[0xA31E], 127u << 16 | 255u);
    EXPECT_EQ(regs[0xA31F], 0x880000u);
    // 0x4123 has bit 14 set; keeping the 14 bits below it leaves 0x0123.
    EXPECT_EQ(regs[0xA320], 0x0123u);
    // No second metadata: the FMASK words repeat the base and slice size, attrib 22-23 = 16-17.
    EXPECT_EQ(regs[0xA321], regs[0xA318]);
    EXPECT_EQ(regs[0xA322], regs[0xA31A]);
    EXPECT_EQ((regs[0xA31D] >> 22) & 3, 2u);
    EXPECT_EQ(regs[0xA323], 0x11u);
    EXPECT_EQ(regs[0xA326], 0x44u);
    std::vector<uint32_t> kinds;
    // The kinds are compared in the order the relocations were requested, so a change in the order
    // of address writes in SetColorTargets shows up here.
    for (const BltRelocRequest& r : client.main.relocs) kinds.push_back(r.Kind);
    EXPECT_EQ(kinds, (std::vector<uint32_t>{1, 55, 54}));
    ExpectRelocationsOnTheirWords();
    // The scissor keeps the smallest target.
    EXPECT_EQ(context->RegShadow.ScissorBottomRight, 128u << 16 | 256u);
}

// A linear target rebound at an offset lands in its own fifteen registers: rebinding the second
// target leaves the first target's words as they were.
TEST_F(Family8Bind, RebindingTheSecondLinearTargetWritesItsOwnRegisters) {
    BltSurfaceDesc targets[2] = {Surface(25, 256, 1, 0x10000000), Surface(25, 256, 1, 0x20000000)};
    // Both targets share one allocation, so their base words differ by address alone.
    for (BltSurfaceDesc& t : targets) t.TileMode = 0, t.Allocation = Alloc(0x41);
    BltOpState op = Op(BLT_KIND_COPY);
    op.Targets = targets;
    op.TargetCount = 2;
    context->ResetShadow();
    BltPacketWriter8 w = Writer();
    SetColorTargets(*context, w, op);
    // Taken between the two bindings, so the loop below can tell whether the rebind touched the
    // first target.
    const auto before = ContextRegs();
    SetLinearTarget(*context, w, op, 1, 0x1234);
    ASSERT_FALSE(w.Failed);
    auto regs = ContextRegs();
    // A target takes fifteen registers, 0xA318 to 0xA326 for the first, so the second block begins
    // at 0xA327.
    constexpr uint32_t kSecond = 0xA318 + 15;
    // 0x20001234 >> 8 is 0x200012, which loses the low byte 0x34 because the base counts in
    // 256-byte steps. The view word three registers on carries that byte.
    EXPECT_EQ(regs[kSecond], (0x20000000u + 0x1234) >> 8);
    EXPECT_EQ(regs[kSecond + 3], 0x34u | 0xFFE000) << "the view word keeps the byte offset";
    for (uint32_t r = 0xA318; r < kSecond; ++r) EXPECT_EQ(regs[r], before.at(r)) << "register " << std::hex << r;
    ExpectRelocationsOnTheirWords();
}

TEST_F(Family8Bind, HtileWordsFollowThePreloadBudget) {
    BltSurfaceDesc p = Surface(34, 256, 256);
    p.MetaBlockWidth = 8;
    p.MetaFlags = 1;
    uint32_t h = 0, w = 0;
    // The first argument is the budget. With 0 the preload word is 0 and bit 5 of the first word
    // stays clear.
    HtileWords8(0, p, &h, &w);
    EXPECT_EQ(h, 1u | 4u | 8u);
    EXPECT_EQ(w, 0u);
    HtileWords8(1, p, &h, &w);  // 65536 / 1 fits 0x80000: the whole surface
    EXPECT_EQ(h & 0x20, 0x20u);
    // Window edges count in blocks of 32 pixels: 255 >> 5 = 7 for both ends and 0 for both starts,
    // which makes 0x07070000.
    EXPECT_EQ(w, (255u >> 5) << 16 | (255u >> 5) << 24);
    BltSurfaceDesc big = Surface(34, 4096, 4096);
    HtileWords8(16, big, &h, &w);  // a centred window
    // 4096 x 4096 / 16 = 1048576 exceeds 0x80000, so a square of v = 2896 is centred with a margin
    // of mx = 600. The start rounds up to 631 >> 5 = 19 and the end rounds down to 3496 >> 5 =
    // 109, which keeps the window inside that square.
    const uint32_t v = (uint32_t)std::sqrt(16.0 * 0x80000), mx = (4096 - v) >> 1;
    EXPECT_EQ(w, ((mx + 31) >> 5) | ((mx + 31) >> 5) << 8 | ((4096 - mx) >> 5) << 16 | ((4096 - mx) >> 5) << 24);
    // A wide surface, worked by hand: v = floor(sqrt(8 x 0x80000 / 2)) = 1448, u = 2896,
    // mx = 600, my = 300.
    BltSurfaceDesc wide = Surface(34, 4096, 2048);
    HtileWords8(8, wide, &h, &w);
    EXPECT_EQ(w, 19u | 10u << 8 | 109u << 16 | 54u << 24);

    // Through the depth binding with no budget: bit 5 clear and preload 0.
    p.Allocation = Alloc(0x51);
    p.MetaAllocation = Alloc(0x52);
    p.MetaAddress.Set(0x4000);
    BltOpState op = Op(BLT_KIND_DEPTH_COPY);
    op.DepthTarget = &p;
    BltPacketWriter8 wr = Writer();
    SetDepthTarget(*context, wr, op);
    ASSERT_FALSE(wr.Failed);
    auto regs = ContextRegs();
    EXPECT_EQ(regs[0xA2AF] & 0x20, 0u);
    EXPECT_EQ(regs[0xA2B2], 0u);
    // The metadata address is stored in 256-byte units as well: 0x4000 >> 8 = 0x40.
    EXPECT_EQ(regs[0xA005], 0x40u);
    EXPECT_EQ(regs[0xA010] & 3, 3u) << "32-bit float depth";
    EXPECT_EQ((regs[0xA010] >> 29) & 1, 1u) << "has metadata";
    ExpectRelocationsOnTheirWords();
}

TEST_F(Family8Bind, TextureAndBufferResourceWords) {
    BltSurfaceDesc q = Surface(25, 128, 64, 0x20000100);
    q.Allocation = Alloc(0x61);
    q.TileMode = 4;
    q.Depth = 4;
    q.TilingParams[0] = 5;
    BltOpState op = Op(BLT_KIND_COPY);
    uint32_t t[8];
    // The words go to a plain array, so their fields can be checked without decoding a packet.
    TextureResourceWords8(*context, op, q, 0, t);
    EXPECT_EQ(t[0] & 7, 2u) << "3D";
    // Sizes are stored less one: the pitch gives 128 / 8 - 1 = 15, the width 127, the height 63
    // and the depth 3. The tile mode, 4, goes unchanged into the top four bits of the second word.
    EXPECT_EQ((t[0] >> 6) & 0xFFF, 128u / 8 - 1);
    EXPECT_EQ(t[0] >> 18, 127u);
    EXPECT_EQ(t[1], 63u | 3u << 14 | 4u << 28);
    EXPECT_EQ(t[2], 0x200001u);
    EXPECT_EQ(t[6] >> 29, 5u);
    EXPECT_EQ(t[7] & 0x3F, 26u);
    EXPECT_EQ(t[7] >> 31, 1u);
    // A depth-stencil format bound as slot 1 reads its stencil.
    q.Format = 38;
    TextureResourceWords8(*context, op, q, 1, t);
    EXPECT_EQ(t[4] & 0x3FF, 0x100u);

    BltSurfaceDesc b = Surface(25, 100, 1, 0x300000040ull);
    b.Allocation = Alloc(0x62);
    b.TileMode = 0;
    BltPacketWriter8 w = Writer();
    // Writes the resource into the stream for the relocation check at the end. The call after it
    // builds the words again with the same offset, so the fields can be read directly.
    SetBufferResource(*context, w, b, 2, 0x40);
    ASSERT_FALSE(w.Failed);
    BufferResourceWords8(*context, b, 0x40, t);
    // The offset is added to the base: 0x300000040 + 0x40 leaves 0x80 in the low word and 3 in the
    // high bits of word 2. The size stays that of the whole surface, 4 x 100 - 1 = 399.
    EXPECT_EQ(t[0], 0x80u);
    EXPECT_EQ(t[1], 4u * 100 - 1);
    EXPECT_EQ(t[2] & 0xFF, 3u);
    EXPECT_EQ((t[2] >> 8) & 0x7FF, 4u);
    EXPECT_EQ(t[7], 0xC0000000u);
    ExpectRelocationsOnTheirWords();
}

// One row of the choice table: the operation's inputs first, then the vertex and pixel program
// expected for them. The depth flag says whether a depth target is attached.
struct ChoiceCase {
    uint32_t kind, samples, resolveSamples, subMode, opFlags, vertex, pixel;
    bool depth;
};

TEST_F(Family8Bind, ProgramChoicePerKindSamplesAndSubMode) {
    constexpr uint32_t N = BLT8_NO_PROGRAM;
    // Some rows differ in a single input to show what decides. Kind 4 at four samples takes pixel
    // program 23, but 21 with a depth target; a resolve count of 3 falls to program 20, as does
    // sub-mode 3 of kind 24. Kind 20 has no program at all.
    const ChoiceCase cases[] = {
        {0, 1, 0, 0, 0, 2, 3, false},
        {0, 1, 0, 0, 1u << 9, 3, 6, false},
        {0, 1, 0, 0, 1u << 16, 2, 18, false},
        {1, 1, 0, 0, 0, 0, 1, false},
        {2, 1, 0, 0, 0, 0, 0, false},
        {4, 1, 0, 0, 0, 0, 0, false},  // resolve mode 1 below
        {4, 4, 4, 0, 0, 2, 23, false},
        {4, 4, 8, 1, 0, 2, 29, false},
        {4, 4, 2, 2, 0, 2, 26, false},
        {4, 4, 4, 0, 0, 2, 21, true},
        {4, 4, 3, 0, 0, 2, 20, false},
        {7, 1, 0, 0, 1u << 12 | 1u << 13, 3, 17, false},
        {7, 1, 0, 0, 0, 2, 15, false},
        {10, 4, 0, 0, 0, 2, 10, false},
        {16, 4, 0, 0, 0, 0, 43, false},
        {16, 8, 0, 0, 0, 0, 44, false},
        {19, 4, 0, 0, 0, 0, 49, false},
        {23, 8, 0, 0, 0, 0, 54, false},
        {24, 4, 2, 0, 0, 2, 31, false},
        {24, 4, 4, 1, 0, 2, 36, false},
        {24, 4, 8, 2, 0, 2, 39, false},
        {24, 4, 8, 3, 0, 2, 20, false},
        {26, 1, 0, 0, 0, 2, 55, false},
        {28, 1, 0, 0, 0, 2, 57, false},
        {20, 1, 0, 0, 0, N, N, false},
    };
    BltSurfaceDesc z = Surface(34, 8, 8);
    BltSurfaceDesc s = Surface(25, 8, 8);
    for (const ChoiceCase& c : cases) {
        BltOpState op = Op(c.kind);
        op.SampleCount = c.samples;
        op.ResolveSamples = c.resolveSamples;
        op.ResolveSubMode = c.subMode;
        // Kind 4 with one sample is the row that runs in resolve mode 1, where program 0 is
        // expected in both stages.
        op.ResolveMode = c.kind == 4 && c.samples == 1 ? 1 : 0;
        op.OpFlags = c.opFlags;
        op.Sources = &s;
        op.SourceCount = 1;
        if (c.depth) op.DepthTarget = &z;
        const BltProgramChoice8 p = ProgramsOf8(*device->FormatTable, op);
        EXPECT_EQ(p.Vertex, c.vertex) << "kind " << c.kind << " samples " << c.samples;
        EXPECT_EQ(p.Pixel, c.pixel) << "kind " << c.kind << " samples " << c.samples << " sub-mode " << c.subMode;
    }
    // Pixel program 45 is never chosen.
    for (uint32_t kind = 0; kind < 32; ++kind)
        for (uint32_t n : {1u, 2u, 4u, 8u})
            for (uint32_t sub = 0; sub < 4; ++sub)
                for (uint32_t flags : {0u, 1u << 9, 1u << 12, 1u << 13 | 1u << 12, 1u << 16, 1u << 24, 1u << 7}) {
                    BltOpState op = Op(kind);
                    op.SampleCount = op.ResolveSamples = n;
                    op.ResolveSubMode = sub;
                    op.OpFlags = flags;
                    // Entry 45 has no code in either program table, so choosing it would leave the
                    // pass with nothing to bind.
                    EXPECT_NE(ProgramsOf8(*device->FormatTable, op).Pixel, 45u) << kind;
                }
}

TEST_F(Family8Bind, BindingAProgramWritesItsAddressAndLists) {
    // Pixel programs follow the vertex programs in one array, so this is pixel program 6.
    const BltProgramEntry& ps = device->ProgramSet.Entries[BLT8_VERTEX_PROGRAMS + 6];
    ASSERT_NE(ps.Allocation, nullptr);
    BltPacketWriter8 w = Writer();
    BindProgram(w, ps);
    ASSERT_FALSE(w.Failed);
    auto regs = ContextRegs();
    // The register holds the address in 256-byte units, which is why programs have to start on
    // such a boundary.
    EXPECT_EQ(regs[0xA210], (uint32_t)(ps.GpuAddress.Value() >> 8));
    EXPECT_EQ(regs[0xA211], 4u);
    EXPECT_EQ(regs[0xA203], 0x4250u);
    EXPECT_EQ(regs[0xA192], 1u);
    ASSERT_EQ(client.main.relocs.size(), 1u);
    EXPECT_EQ(client.main.relocs[0].Kind, 36u);
    // The address is the third dword of the stream, after the packet header and the register
    // index, so it must be the first value BindProgram writes.
    EXPECT_EQ(client.main.relocs[0].DwordOffset, 2u);
    ExpectRelocationsOnTheirWords();
}

TEST_F(Family8Bind, SecondVariantDeclinesAProgramItsTableLacks) {
    Make(100, 10);
    // Stops here if the chip does not select the second program table, since the refusal below
    // depends on it.
    ASSERT_TRUE(device->LayoutB());
    BltSurfaceDesc target = Surface(25, 8, 8);
    target.Allocation = Alloc(0x71);
    const BltRect rect = {0, 0, 8, 8};
    const float colors[8] = {};
    BltOpState op = Op(BLT_KIND_AA_TEXT);  // pixel program 15, absent from the second table
    op.Targets = &target;
    op.TargetCount = 1;
    op.DstRects = &rect;
    op.RectCount = 1;
    op.TextColors = colors;
    EXPECT_EQ(device->Execute(&op), BLT_UNSUPPORTED);
    // The refusal has to come before the first word is written, or the client would be left with
    // part of a pass in its buffer.
    EXPECT_EQ(client.main.used, 0u) << "nothing written";
    // A program it holds still draws.
    op.Kind = BLT_KIND_META_EXPAND;
    EXPECT_EQ(device->Execute(&op), BLT_OK);
    EXPECT_GT(client.main.used, 0u);
}

TEST_F(Family8Bind, SampleLocationsOfBothLayouts) {
    const BltPoint own[4] = {{-2, 1}, {3, -4}, {7, -8}, {0, 5}};
    // Packs a position as two signed 4-bit values, x in the low nibble: (-2, 1) becomes 0x1E and
    // (3, -4) becomes 0xC3. The range is therefore -8 to 7, and both ends occur in the positions
    // above.
    auto nibble = [](BltPoint p) { return (uint32_t)((p.x & 0xF) | (p.y & 0xF) << 4); };
    for (uint32_t chip : {90u, 100u}) {
        Make(chip, 10);
        BltOpState op = Op(BLT_KIND_COPY);
        op.SampleCount = 4;
        // The sample word carries the address of the positions, so the array must stay alive until
        // SetSampleLocations has read it.
        op.SampleWords[0] = (uint32_t)reinterpret_cast<uintptr_t>(own);
        BltPacketWriter8 w = Writer();
        SetSampleLocations(*context, w, op);
        ASSERT_FALSE(w.Failed);
        auto regs = ContextRegs();
        const uint32_t packed = nibble(own[0]) | nibble(own[1]) << 8 | nibble(own[2]) << 16 | nibble(own[3]) << 24;
        // This chip has four groups of four registers, with the samples in the first of a group
        // and 0 in the second. The other chip has eight registers in a row that repeat the same
        // word.
        if (chip == 100) {
            for (uint32_t g = 0; g < 4; ++g) {
                EXPECT_EQ(regs[0xA2FE + 4 * g], packed) << g;
                EXPECT_EQ(regs[0xA2FF + 4 * g], 0u) << g;
            }
        } else {
            for (uint32_t j = 0; j < 8; ++j) EXPECT_EQ(regs[0xA307 + j], packed) << j;  // samples taken modulo 4
        }
    }
}

// Per-GPU copies: the surface's two position sets alternate; words 2 and 3 of the operation's
// sample words are the surface's plain family words and are never read as positions.
TEST_F(Family8Bind, PerGpuSampleLocationsAlternateTheTwoSetsAndNeverReadTheFamilyWords) {
    const BltPoint first[2] = {{-2, 1}, {3, -4}}, second[2] = {{5, 6}, {-7, -1}}, decoy[2] = {{1, 1}, {2, 2}};
    auto nibble = [](BltPoint p) { return (uint32_t)((p.x & 0xF) | (p.y & 0xF) << 4); };
    BltOpState op = Op(BLT_KIND_COPY);
    op.SampleCount = 2;
    op.OpFlags = 1u << 25;
    op.SampleWords[0] = (uint32_t)reinterpret_cast<uintptr_t>(first);
    op.SampleWords[1] = (uint32_t)reinterpret_cast<uintptr_t>(second);
    // Family words whose values happen to be an address: read as positions they would show.
    op.SampleWords[2] = op.SampleWords[3] = (uint32_t)reinterpret_cast<uintptr_t>(decoy);
    BltPacketWriter8 w = Writer();
    SetSampleLocations(*context, w, op);
    ASSERT_FALSE(w.Failed);
    // The packets are read in order here, because the same register is written once per GPU and a
    // map of final values would keep one of the four.
    const sim::DecodedStream d = Decoded();
    ASSERT_EQ(d.status, sim::DecodeStatus::ok) << d.error;
    std::vector<uint32_t> selects, firstWords;
    for (const sim::Packet3& p : d.packets) {
        if (p.opcode == 0x23) selects.push_back(p.payload[0] >> 24);
        // Payload word 0 is the register's offset from 0xA000, so 0x307 means 0xA307, the first of
        // the eight sample words.
        if (p.opcode == 0x69 && p.payload[0] == 0x307) firstWords.push_back(p.payload[1]);
    }
    EXPECT_EQ(selects, (std::vector<uint32_t>{1, 2, 4, 8}));
    // Gives a = 0xC31E and b = 0xF965. The decoy positions would pack to 0x2211, so reading them
    // would show up in the comparison.
    const uint32_t a = nibble(first[0]) | nibble(first[1]) << 8, b = nibble(second[0]) | nibble(second[1]) << 8;
    // Two samples repeat over the four bytes of a word.
    EXPECT_EQ(firstWords, (std::vector<uint32_t>{a | a << 16, b | b << 16, a | a << 16, b | b << 16}));
}

}  // namespace
