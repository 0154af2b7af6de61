// Family-6 format questions and surface register words, over the real format table.
#include "blt_test_support.h"
#include "family6/blt_surface6.h"
#include "src/blt_layout_common.h"

namespace {

// Checks the pure functions that turn a surface description into family-6 register and resource
// words. The format questions come first: hardware numbers, number types, blending, component
// order. The later tests build colour, depth, texture, buffer and sampler words from them and
// compare the packed fields. Nothing is written to a command buffer; the fixture's device is
// needed for its real format table. Expected values are mostly spelled out as shifts, so a failing
// field can be found by its bit position.
class Family6Words : public BltOps {
protected:
    const BltFormatTable& Table() const { return *device->FormatTable; }
    // Hides the support header's function of the same name. The fourth argument here is the tile
    // mode and not an address, and pitch equals width, so a test wanting padding changes them
    // afterwards.
    static BltSurfaceDesc Surface(uint32_t format, uint32_t pitch, uint32_t height, uint32_t tileMode = 2) {
        BltSurfaceDesc s = {};
        s.Format = format;
        s.Width = s.Pitch = pitch;
        s.Height = s.PaddedHeight = height;
        s.TileMode = tileMode;
        s.SampleCount = 1;
        s.Depth = 1;
        return s;
    }
};

// The slot picks a plane for multi-plane codes, and texture and colour numbers can differ: code
// 145 in slot 0 is 7 as a texture but 26 as a target. Codes such as 55 can be sampled but have no
// colour number, so they give 0. Code 50 with slot 3 shows a plain code ignoring the slot.
TEST_F(Family6Words, HardwareFormatNumbersByCodeAndPlane) {
    struct Case {
        uint32_t code, slot, tex, colour;
    } cases[] = {
        {145, 0, 7, 26}, {145, 1, 26, 26}, {151, 0, 7, 26}, {147, 2, 1, 1}, {149, 1, 7, 7}, {150, 0, 1, 1},
        {153, 1, 26, 26}, {153, 2, 0, 0}, {148, 0, 0, 0},  {16, 0, 0, 0},  {55, 0, 37, 0}, {70, 0, 49, 0},
        {4, 0, 48, 0},    {1, 0, 35, 35}, {112, 0, 18, 18}, {144, 0, 7, 7}, {154, 0, 0, 0}, {50, 3, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HwTexFormat6(c.code, c.slot), c.tex) << c.code << " slot " << c.slot;
        EXPECT_EQ(HwFormat6(c.code, c.slot), c.colour) << c.code << " slot " << c.slot;
    }
    // Every plain code but 0 and 16 has a hardware number.
    for (uint32_t code = 1; code <= 144; ++code) {
        if (code != 16) {
            EXPECT_NE(HwTexFormat6(code, 0), 0u) << code;
        }
    }
}

// The hardware number of every code 1 to 153 in slots 0 to 2, from the number table; plain codes
// ignore the slot.
TEST_F(Family6Words, EveryCodeHasTheHardwareNumberOfTheTable) {
    // One row per code, ten to a line, with slots 0 to 2 across. Code 145 is row 144, {7, 26, 0}:
    // its third slot has no plane and must answer 0.
    const uint32_t numbers[153][3] = {
        {35,35,35}, {34,34,34}, {34,34,34}, {48,48,48}, {47,47,47}, {47,47,47}, {32,32,32}, {31,31,31}, {31,31,31}, {31,31,31},
        {31,31,31}, {30,30,30}, {29,29,29}, {29,29,29}, {28,28,28}, {0,0,0}, {28,28,28}, {25,25,25}, {25,25,25}, {25,25,25},
        {25,25,25}, {27,27,27}, {27,27,27}, {22,22,22}, {26,26,26}, {26,26,26}, {26,26,26}, {26,26,26}, {16,16,16}, {15,15,15},
        {15,15,15}, {15,15,15}, {15,15,15}, {14,14,14}, {14,14,14}, {13,13,13}, {13,13,13}, {17,17,17}, {17,17,17}, {7,7,7},
        {7,7,7}, {7,7,7}, {7,7,7}, {6,6,6}, {5,5,5}, {5,5,5}, {5,5,5}, {5,5,5}, {5,5,5}, {1,1,1},
        {1,1,1}, {1,1,1}, {1,1,1}, {1,1,1}, {37,37,37}, {1,1,1}, {5,5,5}, {6,6,6}, {14,14,14}, {1,1,1},
        {5,5,5}, {6,6,6}, {14,14,14}, {5,5,5}, {6,6,6}, {14,14,14}, {43,43,43}, {39,39,39}, {40,40,40}, {49,49,49},
        {50,50,50}, {51,51,51}, {52,52,52}, {52,52,52}, {53,53,53}, {53,53,53}, {8,8,8}, {10,10,10}, {10,10,10}, {10,10,10},
        {26,26,26}, {26,26,26}, {26,26,26}, {8,8,8}, {8,8,8}, {12,12,12}, {12,12,12}, {12,12,12}, {12,12,12}, {3,3,3},
        {3,3,3}, {11,11,11}, {11,11,11}, {11,11,11}, {11,11,11}, {11,11,11}, {11,11,11}, {11,11,11}, {11,11,11}, {2,2,2},
        {2,2,2}, {26,26,26}, {26,26,26}, {26,26,26}, {26,26,26}, {26,26,26}, {35,35,35}, {34,34,34}, {32,32,32}, {31,31,31},
        {31,31,31}, {18,18,18}, {2,2,2}, {7,7,7}, {15,15,15}, {16,16,16}, {30,30,30}, {23,23,23}, {24,24,24}, {23,23,23},
        {13,13,13}, {13,13,13}, {5,5,5}, {5,5,5}, {1,1,1}, {1,1,1}, {13,13,13}, {13,13,13}, {5,5,5}, {5,5,5},
        {1,1,1}, {1,1,1}, {13,13,13}, {13,13,13}, {5,5,5}, {5,5,5}, {1,1,1}, {1,1,1}, {29,29,29}, {29,29,29},
        {15,15,15}, {15,15,15}, {7,7,7}, {7,7,7}, {7,26,0}, {7,26,0}, {1,1,1}, {0,0,0}, {1,7,0}, {1,7,0},
        {7,26,0}, {7,26,0}, {26,26,0},
    };
    // Codes start at 1 and rows at 0, hence the code - 1.
    for (uint32_t code = 1; code <= 153; ++code)
        for (uint32_t slot = 0; slot < 3; ++slot)
            EXPECT_EQ(HwTexFormat6(code, slot), numbers[code - 1][slot]) << code << " slot " << slot;
}

// Most answers follow from the type. Types 0 and 1 are normalised and clamp, type 4 is integer and
// bypasses blending, and type 7 is float. Width matters as well, as the 16-bit unorm and 32-bit
// float rows show.
TEST_F(Family6Words, NumberAndBlendQuestionsFollowTheTypeFlags) {
    struct Case {
        // In these rows source is 1 exactly where clamp is 1 and float32 is 0: code 50 qualifies,
        // while code 45 clamps but is too wide.
        uint32_t code, signedness, type, number, notNorm, bypass, clamp, float32, source, swap;
    } cases[] = {
        {50, 0, 0, 0, 0, 0, 1, 0, 1, 0},   // unorm 8
        {52, 1, 1, 0, 0, 0, 1, 0, 1, 0},   // snorm 8
        {51, 0, 4, 1, 1, 1, 0, 0, 0, 0},   // uint 8
        {35, 0, 7, 2, 1, 0, 0, 1, 0, 0},   // float 32: beyond the 16-bit blender
        {45, 0, 0, 0, 0, 0, 1, 1, 0, 0},   // unorm 16: wider than 11 bits
        {15, 0, 7, 2, 1, 1, 0, 1, 0, 0},   // depth-stencil: blending bypassed
        {54, 0, 0, 0, 0, 0, 1, 0, 1, 3},   // alpha only
        {102, 0, 4, 1, 1, 1, 0, 0, 0, 1},  // B G R A
        {103, 0, 0, 0, 0, 0, 1, 0, 1, 2},  // A B G R
        {105, 0, 0, 0, 0, 0, 1, 0, 1, 3},  // A R G B
        {153, 0, 0, 0, 0, 0, 1, 0, 1, 1},
        {146, 0, 0, 0, 0, 0, 1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(IsSigned6(Table(), c.code, 3), c.signedness);
        EXPECT_EQ(NumberType6(Table(), c.code), c.type);
        EXPECT_EQ(NumberFormat6(Table(), c.code), c.number);
        EXPECT_EQ(NotNormalised6(Table(), c.code), c.notNorm);
        EXPECT_EQ(BlendBypass6(Table(), c.code), c.bypass);
        EXPECT_EQ(BlendClamp6(Table(), c.code), c.clamp);
        EXPECT_EQ(BlendFloat32_6(Table(), c.code, false), c.float32);
        // With the last argument true the answer is 0 for all listed codes, even 35, 45 and 15,
        // which give 1 without it.
        EXPECT_EQ(BlendFloat32_6(Table(), c.code, true), 0u);
        EXPECT_EQ(SourceFormat6(Table(), c.code, false), c.source);
        EXPECT_EQ(ComponentSwap6(Table(), c.code), c.swap);
    }
    // With C15 a 16-bit float feeds the source path; without an entry blending clamps and never bypasses.
    EXPECT_EQ(SourceFormat6(Table(), 58, true), 1u);
    EXPECT_EQ(SourceFormat6(Table(), 58, false), 0u);
    EXPECT_EQ(BlendClamp6(Table(), 148), 1u);
    EXPECT_EQ(BlendBypass6(Table(), 148), 0u);
    EXPECT_EQ(DepthFormat6(15), 7u);
    EXPECT_EQ(DepthFormat6(36), 6u);
    EXPECT_EQ(DepthFormat6(112), 5u);
    // Code 16 has no depth number, so the answer is 0 rather than that of a neighbour. An endian
    // value outside the known ones, 7 below, falls back to 0 in the same way.
    EXPECT_EQ(DepthFormat6(16), 0u);
    EXPECT_EQ(EndianCode6(2), 2u);
    EXPECT_EQ(EndianCode6(7), 0u);
    EXPECT_EQ(CanReadSrgb6(Table(), 103), 1u);
    EXPECT_EQ(CanReadSrgb6(Table(), 102), 0u);  // integer
    // Code 50 is normalised too, so being normalised is not enough for an sRGB read.
    EXPECT_EQ(CanReadSrgb6(Table(), 50), 0u);
}

TEST_F(Family6Words, ColourTargetWords) {
    // Pitch 8 x 12 is not a whole number of tiles: the slice field goes all ones.
    EXPECT_EQ(ColorSizeWord6(8, 12), 0x3FFFFC00u);
    // The largest size that still fits: 8192 / 8 - 1 = 1023 in the pitch field and 8192 * 8192 /
    // 64 - 1 = 0xFFFFF in the slice field. That is also the all-ones pattern of the case above.
    EXPECT_EQ(ColorSizeWord6(8192, 8192), 0xFFFFFu << 10 | 1023);
    // 64 / 8 - 1 = 7 and 64 * 64 / 64 - 1 = 63, both counted in 8 x 8 tiles less one.
    EXPECT_EQ(ColorSizeWord6(64, 64), 63u << 10 | 7);

    BltSurfaceDesc linear = Surface(50, 256, 16, 0);
    linear.GpuAddress.Set(0x123456740ull);
    linear.BaseTileSwizzle = 0;
    // A linear surface need not start on a 256-byte boundary. The base word holds address >> 8,
    // here 0x1234567, and the view word carries the remaining 0x40. An extra offset of 0x10
    // therefore shows up as 0x50.
    EXPECT_EQ(ColorViewWord6(linear, 0), 0xFFE040u);
    EXPECT_EQ(SurfaceBaseWord6(linear, 0), 0x23456740u >> 8 | 0x1000000u);
    EXPECT_EQ(ColorViewWord6(linear, 0x10), 0xFFE050u);

    BltSurfaceDesc tiled = Surface(103, 256, 16, 4);
    tiled.SliceIndex = 3;
    // 8193 is 1 << 13 | 1, so slice 3 is stored as both first and last slice and the view covers
    // that slice alone.
    EXPECT_EQ(ColorViewWord6(tiled, 0), 3u * 8193);
    tiled.EndianSwap = 2;
    tiled.Flags = 0x24;
    // Bits 0-1 hold the endian code, 2-7 the hardware format, 8-11 the tile mode and 16-17 the
    // component swap. The 26 and the swap of 2 for code 103 agree with the format tests above.
    const uint32_t info = ColorInfoWord6(Table(), tiled, {0, false, false});
    EXPECT_EQ(info & 3, 2u);
    EXPECT_EQ(info >> 2 & 0x3F, 26u);
    EXPECT_EQ(info >> 8 & 0xF, 4u);
    EXPECT_EQ(info >> 16 & 3, 2u);
    EXPECT_EQ(info & (1u << 19 | 1u << 21), 0u);  // no metadata
    EXPECT_EQ(info >> 20 & 1, 1u);
    // The third option forces the standard component order, so the swap of 2 drops to 0.
    EXPECT_EQ(ColorInfoWord6(Table(), tiled, {0, false, true}) >> 16 & 3, 0u);
    int meta = 0, meta2 = 0;
    // Addresses of locals serve as handles. Setting both turns on bits 19 and 21, which were clear
    // just before with the same surface otherwise.
    tiled.MetaAllocation = &meta;
    tiled.Meta2Allocation = &meta2;
    EXPECT_EQ(ColorInfoWord6(Table(), tiled, {0, false, false}) & (1u << 19 | 1u << 21), 1u << 19 | 1u << 21);
}

// Follows the preload decision across its threshold. The budget is 0x80000 elements per unit: a
// surface within it is preloaded whole, a larger one gets a centred window, and the result goes to
// the two output words.
TEST_F(Family6Words, DepthMetadataWordsAndPreloadWindow) {
    int htile = 0;
    BltSurfaceDesc d = Surface(38, 1024, 512, 4);
    d.MetaAllocation = &htile;
    d.MetaBlockWidth = d.MetaBlockHeight = 8;
    d.MetaFlags = 3;
    EXPECT_EQ(DepthInfoWord6(d), 3u | 4u << 15 | 1u << 25 | 1u << 31);

    uint32_t s = 0, p = 0;
    // Exactly 0x80000 elements per unit: the whole surface is preloaded.
    DepthMetaWords6(d, 1, false, &s, &p);
    EXPECT_EQ(s, 0x2Fu);
    // 1024 * 512 is 0x80000, just within budget. The window ends at column 1023 and row 511,
    // stored in steps of 32 as 31 and 15, and its start fields stay 0.
    EXPECT_EQ(p, (511u >> 5) << 24 | (1023u >> 5) << 16);
    EXPECT_EQ(MetaIsLinear(1024, 512, 1), 0u);
    // One row less falls below 0x80000 and counts as linear. The same size with 0 units does not,
    // so the unit count has to be nonzero for a linear answer.
    EXPECT_EQ(MetaIsLinear(1024, 511, 1), 1u);
    EXPECT_EQ(MetaIsLinear(1024, 511, 0), 0u);
    // One row more: the prefetch bits for the pitch and the centred window.
    d.PaddedHeight = 513;
    DepthMetaWords6(d, 1, false, &s, &p);
    EXPECT_EQ(s, 0x2Fu | 0x2400);
    EXPECT_NE(p, (511u >> 5) << 24 | (1023u >> 5) << 16);

    // Block sizes and MetaFlags are left unset here, and the low three bits of s come out clear,
    // unlike the 0x2F above.
    BltSurfaceDesc wide = Surface(38, 2048, 1024, 4);
    wide.MetaAllocation = &htile;
    DepthMetaWords6(wide, 2, false, &s, &p);
    EXPECT_EQ(s, 0x28u | 0x400);
    // P = 724 rows of a 2:1 window 1448 wide, centred at (300, 150).
    EXPECT_EQ(p, 27u << 24 | 54u << 16 | 5u << 8 | 10u);
    // The flag turns preloading off: the window word is 0 and just 0x08 remains in s.
    DepthMetaWords6(wide, 2, true, &s, &p);
    EXPECT_EQ(s, 0x08u);
    EXPECT_EQ(p, 0u);
    // Without a metadata allocation both words must be 0; the OR checks them together.
    wide.MetaAllocation = nullptr;
    DepthMetaWords6(wide, 2, false, &s, &p);
    EXPECT_EQ(s | p, 0u);
}

TEST_F(Family6Words, TextureAndBufferResourceWords) {
    // Reused by the calls below without clearing, so a word that a function failed to set would
    // still hold the previous surface's value.
    uint32_t w[BLT6_TEXTURE_WORDS];
    BltSurfaceDesc t = Surface(103, 256, 64, 4);
    t.Width = 200;
    t.Height = 50;
    t.GpuAddress.Set(0x1'0000'4500ull);
    t.BaseTileSwizzle = 2;
    TextureResourceWords6(Table(), t, {0, 0, true}, w);
    // Pitch and width are separate fields: 256 / 8 - 1 = 31 tiles, and 200 - 1 = 199 texels.
    // Sampling is bounded by the width while addressing follows the pitch.
    EXPECT_EQ(w[0], 1u | 4u << 3 | 31u << 8 | 199u << 19);
    EXPECT_EQ(w[1], 49u | 26u << 26);
    // The address shifted by 8 leaves low bits free for the tile swizzle: 0x1000045 | 2 is
    // 0x1000047. The second address word repeats the first.
    EXPECT_EQ(w[2], 0x1000045u | 2);
    EXPECT_EQ(w[3], w[2]);
    // The four 3-bit selects from bit 16 up read 3, 2, 1, 0, which reverses the channels for the A
    // B G R order of code 103.
    EXPECT_EQ(w[4], 1u << 11 | 1u << 14 | 3u << 16 | 2u << 19 | 1u << 22 | 0u << 25);
    EXPECT_EQ(w[5], 1u);
    EXPECT_EQ(w[6], 0x80000030u);

    t.SampleCount = 4;
    t.SliceIndex = 5;
    TextureResourceWords6(Table(), t, {0, 2, false}, w);
    EXPECT_EQ(w[0] & 7, 6u);
    // Slice 5 is written at bit 4 and again at bit 17 as first and last slice, so the view sees
    // one slice.
    EXPECT_EQ(w[5], 2u | 5u << 4 | 5u << 17);
    EXPECT_EQ(w[4] >> 14 & 3, 3u);

    // A linear 1-byte source asks for the smaller request size.
    BltSurfaceDesc r8 = Surface(50, 64, 4, 1);
    TextureResourceWords6(Table(), r8, {0, 1, false}, w);
    // The two-bit request size normally follows the middle option: 0, 1, 2 and 3 give 1, 2, 3 and
    // 0. This linear surface gets 1 where the same option gives 2 once it is tiled.
    EXPECT_EQ(w[4] >> 14 & 3, 1u);
    r8.TileMode = 4;
    TextureResourceWords6(Table(), r8, {0, 1, false}, w);
    EXPECT_EQ(w[4] >> 14 & 3, 2u);
    r8.Depth = 3;
    TextureResourceWords6(Table(), r8, {0, 3, false}, w);
    EXPECT_EQ(w[0] & 7, 2u);
    // Depth is stored less one, so 3 becomes 2, and the dimension field changes to 2 for a volume.
    EXPECT_EQ(w[1] >> 13 & 0x1FFF, 2u);
    EXPECT_EQ(w[4] >> 14 & 3, 0u);

    // A depth-stencil format read as the second source reads its stencil as integer.
    BltSurfaceDesc ds = Surface(38, 64, 64, 4);
    TextureResourceWords6(Table(), ds, {1, 0, false}, w);
    EXPECT_EQ(w[4] & 0x3FF, 0x100u);

    BltSurfaceDesc buf = Surface(52, 8192, 1, 0);
    // Chosen so that adding 0x200 carries out of the low word: 0x2FFFFFF00 becomes 0x300000100,
    // giving 0x100 in the first word and 3 in the high bits of the third.
    buf.GpuAddress.Set(0x2'FFFF'FF00ull);
    buf.EndianSwap = 1;
    BufferResourceWords6(Table(), buf, 0x200, w);
    EXPECT_EQ(w[0], 0x100u);
    EXPECT_EQ(w[1], 8191u);
    EXPECT_EQ(w[2], 3u | 1u << 8 | 1u << 20 | 0u << 26 | 1u << 28 | 1u << 30);
    EXPECT_EQ(w[3], 1u);
    EXPECT_EQ(w[6], 0xC0000000u);

    // The first three arguments go into 3-bit fields at 0, 3 and 6. The last one adds bits 9 and
    // 12 together.
    EXPECT_EQ(SamplerWord6(2, 2, 2, true), 2u | 2u << 3 | 2u << 6 | 1u << 9 | 1u << 12);
    EXPECT_EQ(SamplerWord6(2, 2, 2, false), 2u | 2u << 3 | 2u << 6);
}

}  // namespace
