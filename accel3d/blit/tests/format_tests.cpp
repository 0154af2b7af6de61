// The format table: the conversion rules, round trips, write masks and the table's layout words.
#include <cmath>
#include <cstring>
#include <limits>
#include "blt_test_support.h"

namespace {

// These tests check the device's format table: packing four floats into an element, unpacking them
// again, and the words that describe each format's layout. Chosen values pin down rounding,
// clamping and write masks, an exhaustive loop covers the narrow formats, and the last two tests
// hold the table against literal lists. The fixture's device uses channel default mode 1; tests
// that need mode 0 create a second device and tear it down themselves.
class BltFormats : public BltOps {
protected:
    const BltFormatTable& Table() const { return *device->FormatTable; }
    // The buffer holds 16 bytes because elements can be 128 bits wide, but only the first 8 are
    // returned. It starts at zero, so channels left out by the mask read as zero. The 0 after the
    // colours is the bit index, used by the one-bit format, and the last 0 turns sRGB off.
    uint64_t Pack(uint32_t format, float r, float g = 0, float b = 0, float a = 0, uint32_t mask = 15) {
        uint64_t e[2] = {};
        const float c[4] = {r, g, b, a};
        EXPECT_EQ(Table().PackPixel(format, c, 0, e, mask, 0), BLT_OK) << format;
        return e[0];
    }
    // The element is passed as the address of a single 64-bit value, so this helper suits only
    // formats of up to 64 bits. Narrower elements sit in its low bytes.
    float Unpack(uint32_t format, uint64_t element, uint32_t channel) {
        float c[4] = {};
        EXPECT_EQ(Table().UnpackPixel(format, &element, 0, c, 0), BLT_OK) << format;
        return c[channel];
    }
};

float Nan() { return std::numeric_limits<float>::quiet_NaN(); }
float Inf() { return std::numeric_limits<float>::infinity(); }

// Normalised values are clamped, scaled and rounded: 0.5 x 255 is 127.5 and becomes 128. Integer
// formats clamp too but drop the fraction, so 3.9 gives 3. NaN becomes 0 for unorm and the integer
// formats, but 0x81, the code for -1, for snorm. Snorm's lowest code 0x80 is not produced even for
// minus infinity, while the signed integer format does reach 0x80.
TEST_F(BltFormats, PackingFollowsTheConversionRules) {
    const float denormal = std::numeric_limits<float>::denorm_min();
    struct Case {
        uint32_t format;
        float value;
        uint64_t element;
    } cases[] = {
        {50, 1.0f, 255}, {50, 0.5f, 128}, {50, -0.2f, 0}, {50, Nan(), 0}, {50, Inf(), 255}, {50, denormal, 0},
        {52, -1.0f, 0x81}, {52, 1.0f, 0x7F}, {52, Nan(), 0x81}, {52, -Inf(), 0x81},
        {51, 300.7f, 255}, {51, 3.9f, 3}, {51, -5.0f, 0}, {51, Nan(), 0},
        {53, -300.0f, 0x80}, {53, 127.9f, 127}, {53, Nan(), 0},
        {36, 5e9f, 0xFFFFFFFF}, {36, -1.0f, 0}, {36, Nan(), 0},
        {37, -5e9f, 0x80000000}, {37, Inf(), 0x7FFFFFFF},
        {44, 70000.0f, 0x7BFF}, {44, 1.0009765f, 0x3C00}, {44, -Inf(), 0xFC00}, {44, Nan(), 0x7FFF},
        {44, std::ldexp(1.0f, -15), 0x200}, {44, denormal, 0}, {44, -2.0f, 0xC000},
        {45, 1.0f, 0xFFFF},
    };
    // Half floats (format 44) treat overflow and infinity differently: 70000 becomes 0x7BFF, the
    // largest finite half, while minus infinity stays infinite as 0xFC00. Extra mantissa bits are
    // cut off, so a value just below 1 + 1/1024 gives 0x3C00, exactly 1. Small values become half
    // denormals: 2^-15 is 512 steps of 2^-24, or 0x200.
    for (const Case& c : cases) EXPECT_EQ(Pack(c.format, c.value), c.element) << c.format << " " << c.value;
    // The 11-bit float of R11G11B10 takes no sign.
    EXPECT_EQ(Pack(24, -1.0f, 1.0f) & 0x7FF, 0u);
    // Green starts at bit 11. Its 1.0 is exponent 15 above a 6-bit mantissa, 15 x 64 = 0x3C0, and
    // red's clamped value must not leak into it.
    EXPECT_EQ((Pack(24, -1.0f, 1.0f) >> 11) & 0x7FF, 0x3C0u);
    // Blue has 5 exponent and 5 mantissa bits. Exponent 30 with a full mantissa is 30 x 32 + 31 =
    // 0x3DF; one step more would be infinity.
    EXPECT_EQ(Pack(24, 0, 0, 1e9f) >> 22, 0x3DFu) << "the largest finite 10-bit float";
}

TEST_F(BltFormats, UnpackingFollowsTheConversionRules) {
    // Code 0x80 is -128 / 127 and is not clamped to -1. Packing would turn it into 0x81, which is
    // why the round trip below leaves this code out.
    EXPECT_FLOAT_EQ(Unpack(52, 0x80, 0), -1.007874f);
    EXPECT_FLOAT_EQ(Unpack(52, 0x81, 0), -1.0f);
    EXPECT_FLOAT_EQ(Unpack(53, 0x80, 0), -128.0f);
    EXPECT_FLOAT_EQ(Unpack(37, 0x80000000u, 0), -2147483648.0f);
    // A float cannot hold 4294967295; the literal and the result both round to 2^32.
    EXPECT_FLOAT_EQ(Unpack(36, 0xFFFFFFFFu, 0), 4294967295.0f);
    EXPECT_FLOAT_EQ(Unpack(44, 0x0001, 0), std::ldexp(1.0f, -24)) << "a half denormal is exact";
    EXPECT_TRUE(std::isinf(Unpack(44, 0xFC00, 0)));
    EXPECT_TRUE(std::isnan(Unpack(44, 0x7E00, 0)));
    // Shared exponent: mantissas of 511 and exponent 15 are one.
    const uint64_t shared = 511u | 511u << 9 | 511u << 18 | 15u << 27;
    // The mantissa counts as a fraction of 511, so 511 / 511 at exponent 15 is exactly 1; dividing
    // by 512 would give about 0.998. Channel 3 is not stored and reads as the constant 1.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(Unpack(67, shared, k), 1.0f);
    // Format 20: blue low, red at bit 20, alpha in the top two bits.
    const uint64_t w = 1023u << 20 | 0u << 10 | 341u | 1u << 30;
    EXPECT_FLOAT_EQ(Unpack(20, w, 0), 1.0f);
    // The blue field holds 341 of 1023 and alpha 1 of 3, both one third, but at different widths.
    EXPECT_FLOAT_EQ(Unpack(20, w, 2), 341.0f / 1023.0f);
    EXPECT_FLOAT_EQ(Unpack(20, w, 3), 1.0f / 3.0f);
    // Constants of the rows: R8 gives green and blue 0 and alpha 1; L and I spread their channel.
    EXPECT_EQ(Unpack(50, 0xFF, 1), 0.0f);
    EXPECT_EQ(Unpack(50, 0xFF, 3), 1.0f);
    // Formats 131 and 137 hold an unsigned integer, so 7 reads as 7.0 and is not scaled. They
    // differ in alpha: 131 gives the constant 1, 137 repeats the stored value.
    EXPECT_EQ(Unpack(131, 7, 2), 7.0f);
    EXPECT_EQ(Unpack(131, 7, 3), 1.0f);
    EXPECT_EQ(Unpack(137, 7, 3), 7.0f);
    EXPECT_EQ(Unpack(54, 0x80, 0), 0.0f);
    EXPECT_FLOAT_EQ(Unpack(54, 0xFF, 3), 1.0f);
}

// Every element of the 8- and 16-bit formats with both routines survives unpack then pack,
// except snorm's lowest code (it reads below -1) and the NaN codes of the half float.
TEST_F(BltFormats, NarrowElementsRoundTrip) {
    for (uint32_t format = 1; format < BLT_FORMAT_PLAIN_CODES; ++format) {
        const BltFormatEntry* e = Table().FormatEntry(format, 0);
        // Both routines are needed for a round trip, and only 8 and 16 bits are few enough to try
        // every value, at most 65536 per format. The one-bit format is left out as well.
        if (!e->Pack || !e->Unpack || (e->BitsPerElement != 8 && e->BitsPerElement != 16)) continue;
        const uint32_t count = 1u << e->BitsPerElement;
        for (uint32_t v = 0; v < count; ++v) {
            // count / 2 is the code with only the sign bit set, 0x80 or 0x8000. It unpacks to
            // slightly less than -1, is clamped on the way back, and returns as the next code up.
            if (e->TypeFlags == BLT_TYPE_SNORM && e->ChannelCount == 1 && v == count / 2) continue;
            // With two 8-bit channels, either byte may hold that lowest code.
            if (e->TypeFlags == BLT_TYPE_SNORM && e->ChannelCount == 2 && ((v & 0xFF) == 0x80 || (v >> 8) == 0x80)) continue;
            // All exponent bits set with a nonzero mantissa is NaN. Every NaN packs to one code,
            // so the others cannot return. The infinities have a zero mantissa and stay in the
            // test.
            if (e->TypeFlags == BLT_TYPE_FLOAT && (v & 0x7C00) == 0x7C00 && (v & 0x3FF)) continue;
            float c[4];
            uint64_t in = v, out = 0;
            // The table entry's routines are called directly and take their arguments in a
            // different order: Unpack ends with the output colours, Pack with the write mask.
            // Neither takes an sRGB choice; that belongs to the table's own calls.
            e->Unpack(&in, 0, c);
            e->Pack(c, 0, &out, 15);
            // Fatal on purpose in effect: one broken routine would otherwise report up to 65536
            // failures.
            ASSERT_EQ(out, in) << "format " << format << " element " << v;
        }
    }
}

TEST_F(BltFormats, WriteMasksKeepTheOtherFieldsOfNarrowFormats) {
    const float c[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // Mask bits 1, 2, 4 and 8 stand for red, green, blue and alpha, whatever their place in the
    // element. Mask 1 writes bits 20 to 29 in format 20 but bits 8 to 11 in format 96. All colours
    // are 1.0, so a written normalised field becomes all ones.
    struct Case {
        uint32_t format, mask;
        uint64_t before, after;
    } cases[] = {
        {20, 1, 0, 0x3FFu << 20},           // red only
        {20, 8, 0x12345, 0xC0012345u},      // alpha only
        {77, 2, 0xF81F, 0xFFFF},            // green of B5G6R5
        {78, 8, 0x7FFF, 0xFFFF},            // the alpha bit
        {96, 4, 0xF0FF, 0xF0FF | 0x0000},   // blue of B4G4R4A4 already set
        {96, 1, 0x0000, 0x0F00},
        {38, 2, 0x00ABCDEF, 0x01ABCDEF},  // stencil is an integer: 1.0 is 1
        {25, 4, 0x11223344, 0x11FF3344},
    };
    for (const Case& k : cases) {
        // The element starts with known contents, since packing has to read it and replace only
        // the masked fields. Green of 0xF81F fills bits 5 to 10 (0x07E0) and gives 0xFFFF.
        uint64_t e = k.before;
        ASSERT_EQ(Table().PackPixel(k.format, c, 0, &e, k.mask, 0), BLT_OK);
        EXPECT_EQ(e, k.after) << "format " << k.format << " mask " << k.mask;
    }
    // B5G5R5A1's alpha bit is rounded as the GPU rounds it: set from one half on.
    EXPECT_EQ(Pack(78, 0, 0, 0, 0.1f) >> 15, 0u);
    EXPECT_EQ(Pack(78, 0, 0, 0, 0.49f) >> 15, 0u);
    // The threshold is inclusive: 0.5 sets the bit and 0.49 does not.
    EXPECT_EQ(Pack(78, 0, 0, 0, 0.5f) >> 15, 1u);
}

TEST_F(BltFormats, SpecialMembers) {
    // Format 15 keeps the stencil in the top byte of its second word, and reads it back there.
    const uint64_t d = Pack(15, 0.25f, 7.0f);
    // The low word is the depth as a plain 32-bit float, bit for bit.
    EXPECT_EQ((uint32_t)d, FloatBits(0.25f));
    EXPECT_EQ(d >> 32, 7u << 24);
    // Depth does not come back: 0.25 was packed, but unpacking this format gives 0 in channel 0.
    EXPECT_EQ(Unpack(15, d, 0), 0.0f);
    EXPECT_EQ(Unpack(15, d, 1), 7.0f);
    // Format 39 writes the whole element; format 38 reads its depth and stencil.
    EXPECT_EQ(Pack(39, 0, 9.0f, 0, 0, 2), 9ull << 24);
    // The 24 depth bits are normalised, so all ones read as 1.0.
    EXPECT_FLOAT_EQ(Unpack(38, 0xFFFFFFFF, 0), 1.0f);
    // One bit per pixel at the given bit index.
    uint8_t byte = 0x01;
    const float on[4] = {1, 0, 0, 0}, off[4] = {0, 0, 0, 0};
    // Setting bit 5 turns 0x01 into 0x21, and clearing bit 0 leaves 0x20. Each call has to keep
    // the byte's other seven bits.
    ASSERT_EQ(Table().PackPixel(55, on, 5, &byte, 1, 0), BLT_OK);
    ASSERT_EQ(Table().PackPixel(55, off, 0, &byte, 1, 0), BLT_OK);
    EXPECT_EQ(byte, 0x20);
    float c[4];
    ASSERT_EQ(Table().UnpackPixel(55, &byte, 5, c, 0), BLT_OK);
    EXPECT_EQ(c[0], 1.0f);
    // sRGB: pack encodes the colour channels, not alpha; unpack decodes them.
    uint32_t e = 0;
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    ASSERT_EQ(Table().PackPixel(25, half, 0, &e, 15, 1), BLT_OK);
    // Linear 0.5 encodes to about 0.7354, and times 255 that rounds to 188. Alpha skips the curve:
    // 0.5 x 255 rounds to 128.
    EXPECT_EQ(e & 0xFF, 188u);
    EXPECT_EQ(e >> 24, 128u);
    ASSERT_EQ(Table().UnpackPixel(25, &e, 0, c, 1), BLT_OK);
    // The tolerance covers the 8-bit rounding: 188 decodes to about 0.5029.
    EXPECT_NEAR(c[0], 0.5f, 0.003f);
}

TEST_F(BltFormats, LookupsAndRefusals) {
    // Codes 148 and 154 have no entry. The lookup answers null, which callers must check, and the
    // element size is then 0 bytes.
    EXPECT_EQ(Table().FormatEntry(148, 0), nullptr);
    EXPECT_EQ(Table().FormatEntry(154, 0), nullptr);
    EXPECT_EQ(Table().ElementBytes(148, 0), 0u);
    // Plane 1 of format 149 stores two 8-bit chroma channels side by side, and blue is read from
    // the second of them.
    const BltFormatEntry* chroma = Table().FormatEntry(149, 1);
    ASSERT_NE(chroma, nullptr);
    EXPECT_EQ(chroma->BitsPerElement, 16u);
    EXPECT_EQ(chroma->ChannelCount, 2u);
    EXPECT_EQ(chroma->ChannelSource[2], 1u);
    EXPECT_EQ(Table().ElementBytes(153, 1), 4u);
    // No routine: 4, and nothing written.
    uint64_t e = 0x55;
    const float c[4] = {1, 1, 1, 1};
    float out[4];
    // The list mixes codes that have an entry without a pack routine, such as 16, 57 and 70, with
    // codes that have no entry, such as 148. Both kinds get the same answer.
    for (uint32_t format : {0u, 16u, 57u, 70u, 148u, 200u}) EXPECT_EQ(Table().PackPixel(format, c, 0, &e, 15, 0), BLT_UNSUPPORTED);
    // Format 17 can be packed but not unpacked; 21 and 84 have neither routine.
    for (uint32_t format : {17u, 21u, 84u}) EXPECT_EQ(Table().UnpackPixel(format, &e, 0, out, 0), BLT_UNSUPPORTED);
    EXPECT_EQ(e, 0x55u);
    // Shared routines.
    EXPECT_EQ(Table().FormatEntry(35, 0)->Pack, Table().FormatEntry(34, 0)->Pack);
    EXPECT_EQ(Table().FormatEntry(83, 0)->Unpack, Table().FormatEntry(25, 0)->Unpack);
    EXPECT_EQ(Table().FormatEntry(133, 0)->Pack, Table().FormatEntry(127, 0)->Pack);
    // Both formats store one channel, so packing is the same. Unpacking differs in alpha: format
    // 127 gives the constant 1, format 133 repeats the channel.
    EXPECT_NE(Table().FormatEntry(133, 0)->Unpack, Table().FormatEntry(127, 0)->Unpack);
    // Small helpers.
    EXPECT_EQ(RawUintFormat(81), 36u);
    // The answer is a code of the same element size: 128-bit format 1 gives 2, and 32-bit format
    // 81 gives 36. The one-bit format has no counterpart and gives 0.
    EXPECT_EQ(RawUintFormat(1), 2u);
    EXPECT_EQ(RawUintFormat(55), 0u);
    EXPECT_EQ(Table().MaxChannelBits(20), 10u);
    EXPECT_EQ(Log2OfPowerOfTwo(64), 6u);
    // Zero is the answer both for 1 and for values that are no power of two, so a caller cannot
    // tell the two apart by the result.
    EXPECT_EQ(Log2OfPowerOfTwo(48), 0u);
    EXPECT_EQ(Log2OfPowerOfTwo(1), 0u);
}

TEST_F(BltFormats, ChannelSourcesFollowTheDefaultMode) {
    // This fixture's device asks for mode 1: missing colour channels read the constant 1.
    ASSERT_EQ(device->ChannelDefaultMode, 1u);
    const BltFormatEntry* r8 = Table().FormatEntry(50, 0);
    // Source codes 0 to 3 pick a stored channel, 4 reads the constant 0 and 5 the constant 1. Here
    // only red is stored; green and blue follow the default mode, and alpha is 1 in either mode.
    const uint32_t expect[4] = {0, 5, 5, 5};
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(r8->ChannelSource[k], expect[k]);
    EXPECT_EQ(Unpack(50, 0x80, 1), 0.0f) << "the routine is not affected";
    const BltFormatEntry* a8 = Table().FormatEntry(54, 0);
    EXPECT_EQ(a8->ChannelSource[0], 4u) << "alpha-only formats keep 0";
    const BltFormatEntry* bgra = Table().FormatEntry(81, 0);
    // Blue is stored first, so red comes from stored channel 2 and blue from channel 0.
    const uint32_t bgraSource[4] = {2, 1, 0, 3};
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(bgra->ChannelSource[k], bgraSource[k]);

    BltLibCreateInfo other = info;
    other.ChannelDefaultMode = 0;
    RecordingDevice* d0 = CreateRecordingDevice(other);
    ASSERT_NE(d0, nullptr);
    // The same format under mode 0: missing green now reads the constant 0.
    EXPECT_EQ(d0->FormatTable->FormatEntry(50, 0)->ChannelSource[1], 4u);
    d0->Teardown();
}

// Every plain code's type, element size, channel count and routines, as the format list gives
// them (routines: bit 0 pack, bit 1 unpack), and every plane of the planar codes.
TEST_F(BltFormats, EveryEntryFollowsTheFormatList) {
    // The routine bits show one-way formats: 17 has only pack (1), while 56 and 67 have only
    // unpack (2). A format given or losing a routine must have its row changed here.
    struct Row {
        uint32_t format, type, bits, count, routines;
    } rows[] = {
        {1,8,128,4,3}, {2,4,128,4,3}, {3,5,128,4,3}, {4,8,96,3,3}, {5,4,96,3,3}, {6,5,96,3,3}, {7,8,64,4,3}, {8,2,64,4,3},
        {9,4,64,4,3}, {10,3,64,4,3}, {11,5,64,4,3}, {12,8,64,2,3}, {13,4,64,2,3}, {14,5,64,2,3}, {15,8,64,2,3}, {16,8,40,2,0},
        {17,4,64,1,1}, {18,2,32,4,3}, {19,4,32,4,3}, {20,2,32,4,3}, {21,4,32,4,0}, {22,2,32,4,0}, {23,2,32,4,0}, {24,8,32,3,3},
        {25,2,32,4,3}, {26,4,32,4,3}, {27,3,32,4,3}, {28,5,32,4,3}, {29,8,32,2,3}, {30,2,32,2,3}, {31,4,32,2,3}, {32,3,32,2,3},
        {33,5,32,2,3}, {34,8,32,1,3}, {35,8,32,1,3}, {36,4,32,1,3}, {37,5,32,1,3}, {38,6,32,2,3}, {39,4,32,2,3}, {40,2,16,2,3},
        {41,4,16,2,3}, {42,3,16,2,3}, {43,5,16,2,3}, {44,8,16,1,3}, {45,2,16,1,3}, {46,2,16,1,3}, {47,4,16,1,3}, {48,3,16,1,3},
        {49,5,16,1,3}, {50,2,8,1,3}, {51,4,8,1,3}, {52,3,8,1,3}, {53,5,8,1,3}, {54,2,8,1,3}, {55,2,1,1,3}, {56,2,8,1,2},
        {57,2,16,1,0}, {58,8,16,1,0}, {59,8,32,1,0}, {60,2,8,1,0}, {61,2,16,1,0}, {62,8,16,1,0}, {63,8,32,1,0}, {64,2,16,1,0},
        {65,8,16,1,0}, {66,8,32,1,0}, {67,8,32,3,2}, {68,2,16,3,0}, {69,2,16,3,0}, {70,2,8,4,0}, {71,2,8,4,0}, {72,2,8,4,0},
        {73,2,8,1,0}, {74,3,8,1,0}, {75,2,8,2,0}, {76,3,8,2,0}, {77,2,16,3,3}, {78,2,16,4,3}, {79,2,16,4,3}, {80,2,16,4,0},
        {81,2,32,4,3}, {82,2,32,4,3}, {83,2,32,4,3}, {84,2,16,3,0}, {85,4,16,3,0}, {86,2,16,4,0}, {87,4,16,4,0}, {88,2,16,4,0},
        {89,4,16,4,0}, {90,2,8,3,0}, {91,4,8,3,0}, {92,2,16,4,0}, {93,4,16,4,0}, {94,2,16,4,0}, {95,4,16,4,0}, {96,2,16,4,3},
        {97,2,16,4,3}, {98,4,16,4,0}, {99,2,16,4,0}, {100,2,8,2,0}, {101,4,8,2,0}, {102,4,32,4,0}, {103,2,32,4,0}, {104,4,32,4,0},
        {105,2,32,4,0}, {106,4,32,4,0}, {107,8,128,4,0}, {108,4,128,4,0}, {109,8,64,4,0}, {110,2,64,4,0}, {111,4,64,4,0}, {112,8,32,2,0},
        {113,2,8,2,0}, {114,2,16,2,0}, {115,2,32,2,0}, {116,8,32,2,0}, {117,8,64,2,0}, {118,3,32,3,0}, {119,8,32,3,0}, {120,2,32,3,0},
        {121,4,32,1,3}, {122,5,32,1,3}, {123,4,16,1,3}, {124,5,16,1,3}, {125,4,8,1,3}, {126,5,8,1,3}, {127,4,32,1,3}, {128,5,32,1,3},
        {129,4,16,1,3}, {130,5,16,1,3}, {131,4,8,1,3}, {132,5,8,1,3}, {133,4,32,1,3}, {134,5,32,1,3}, {135,4,16,1,3}, {136,5,16,1,3},
        {137,4,8,1,3}, {138,5,8,1,3}, {139,4,64,2,3}, {140,5,64,2,3}, {141,4,32,2,3}, {142,5,32,2,3}, {143,4,16,2,3}, {144,5,16,2,3},
    };
    // One row for each plain code except 0. A code added to the table without a row here stops the
    // test instead of going unchecked.
    ASSERT_EQ(sizeof(rows) / sizeof(rows[0]), BLT_FORMAT_PLAIN_CODES - 1u);
    for (const Row& r : rows) {
        const BltFormatEntry* e = Table().FormatEntry(r.format, 0);
        ASSERT_NE(e, nullptr) << r.format;
        EXPECT_EQ(e->TypeFlags, r.type) << r.format;
        EXPECT_EQ(e->BitsPerElement, r.bits) << r.format;
        EXPECT_EQ(e->ChannelCount, r.count) << r.format;
        // Folds the two pointers into the list's two bits: pack alone is 1, unpack alone 2, both
        // 3.
        EXPECT_EQ((e->Pack ? 1u : 0u) | (e->Unpack ? 2u : 0u), r.routines) << r.format;
    }
    // Code 148 does not appear because it has no entry. Format 147 has three planes of one
    // channel; the other codes have two, the second holding a pair of channels. Swapped pairs,
    // such as 149 and 150, differ only in their sources: {0, 0, 1, 1} against {1, 1, 0, 0}.
    struct Plane {
        uint32_t format, plane, bits, count, source[4];
    } planes[] = {
        {145, 0, 16, 1, {0}}, {145, 1, 32, 2, {1, 1, 3, 3}}, {146, 0, 16, 1, {1}}, {146, 1, 32, 2, {0, 0, 2, 2}},
        {147, 0, 8, 1, {0}},  {147, 1, 8, 1, {0}},           {147, 2, 8, 1, {0}},  {149, 0, 8, 1, {0}},
        {149, 1, 16, 2, {0, 0, 1, 1}}, {150, 0, 8, 1, {0}},  {150, 1, 16, 2, {1, 1, 0, 0}}, {151, 0, 16, 1, {0}},
        {151, 1, 32, 2, {3, 3, 1, 1}}, {152, 0, 16, 1, {1}}, {152, 1, 32, 2, {2, 2, 0, 0}}, {153, 0, 32, 1, {2}},
        {153, 1, 32, 2, {1, 1, 0, 0}},
    };
    for (const Plane& p : planes) {
        const BltFormatEntry* e = Table().FormatEntry(p.format, p.plane);
        ASSERT_NE(e, nullptr) << p.format << " plane " << p.plane;
        EXPECT_EQ(e->TypeFlags, BLT_TYPE_UNORM) << p.format;
        EXPECT_EQ(e->BitsPerElement, p.bits) << p.format << " plane " << p.plane;
        EXPECT_EQ(e->ChannelCount, p.count) << p.format << " plane " << p.plane;
        EXPECT_EQ(e->ChannelSource[0], p.source[0]) << p.format << " plane " << p.plane;
        // Rows with one channel list only their first source. The zeros that fill the rest of the
        // array are not expectations, so they are not compared.
        if (p.count == 2) {
            for (uint32_t k = 1; k < 4; ++k) {
                EXPECT_EQ(e->ChannelSource[k], p.source[k]) << p.format << " plane " << p.plane;
            }
        }
        // Planes are described by the table but have no conversion routines of their own.
        EXPECT_TRUE(!e->Pack && !e->Unpack) << p.format;
    }
}

// Where each channel of every plain code comes from and how wide it is, from the stored-channel
// column of the format list (d: the default-mode constant; the block formats give no widths).
TEST_F(BltFormats, EveryEntryTakesItsChannelsFromTheFormatList) {
    // Both markers can be 99 because they stand in different columns, d among the sources and
    // kNone among the widths. The value lies outside the source codes 0 to 5 and is wider than any
    // channel.
    constexpr uint32_t d = 99, kNone = 99;
    // Both columns run in the order red, green, blue, alpha, not in storage order. Format 22 has
    // sources {1, 2, 3, 0} and widths {10, 10, 10, 2}: alpha is stored first, yet its 2 bits are
    // listed last. A stored channel read by several colours repeats its width, and a constant has
    // width 0.
    struct Row {
        uint32_t format, source[4], bits[4];
    } rows[] = {
        {1, {0, 1, 2, 3}, {32, 32, 32, 32}}, {2, {0, 1, 2, 3}, {32, 32, 32, 32}}, {3, {0, 1, 2, 3}, {32, 32, 32, 32}},
        {4, {0, 1, 2, 5}, {32, 32, 32, 0}}, {5, {0, 1, 2, 5}, {32, 32, 32, 0}}, {6, {0, 1, 2, 5}, {32, 32, 32, 0}},
        {7, {0, 1, 2, 3}, {16, 16, 16, 16}}, {8, {0, 1, 2, 3}, {16, 16, 16, 16}}, {9, {0, 1, 2, 3}, {16, 16, 16, 16}},
        {10, {0, 1, 2, 3}, {16, 16, 16, 16}}, {11, {0, 1, 2, 3}, {16, 16, 16, 16}}, {12, {0, 1, d, 5}, {32, 32, 0, 0}},
        {13, {0, 1, d, 5}, {32, 32, 0, 0}}, {14, {0, 1, d, 5}, {32, 32, 0, 0}}, {15, {0, 1, d, 5}, {32, 8, 0, 0}},
        {16, {0, 1, d, 5}, {32, 8, 0, 0}}, {17, {d, 0, d, 5}, {0, 8, 0, 0}}, {18, {0, 1, 2, 3}, {10, 10, 10, 2}},
        {19, {0, 1, 2, 3}, {10, 10, 10, 2}}, {20, {2, 1, 0, 3}, {10, 10, 10, 2}}, {21, {2, 1, 0, 3}, {10, 10, 10, 2}},
        {22, {1, 2, 3, 0}, {10, 10, 10, 2}}, {23, {3, 2, 1, 0}, {10, 10, 10, 2}}, {24, {0, 1, 2, 5}, {11, 11, 10, 0}},
        {25, {0, 1, 2, 3}, {8, 8, 8, 8}}, {26, {0, 1, 2, 3}, {8, 8, 8, 8}}, {27, {0, 1, 2, 3}, {8, 8, 8, 8}},
        {28, {0, 1, 2, 3}, {8, 8, 8, 8}}, {29, {0, 1, d, 5}, {16, 16, 0, 0}}, {30, {0, 1, d, 5}, {16, 16, 0, 0}},
        {31, {0, 1, d, 5}, {16, 16, 0, 0}}, {32, {0, 1, d, 5}, {16, 16, 0, 0}}, {33, {0, 1, d, 5}, {16, 16, 0, 0}},
        {34, {0, d, d, 5}, {32, 0, 0, 0}}, {35, {0, d, d, 5}, {32, 0, 0, 0}}, {36, {0, d, d, 5}, {32, 0, 0, 0}},
        {37, {0, d, d, 5}, {32, 0, 0, 0}}, {38, {0, 1, d, 5}, {24, 8, 0, 0}}, {39, {0, 1, d, 5}, {24, 8, 0, 0}},
        {40, {0, 1, d, 5}, {8, 8, 0, 0}}, {41, {0, 1, d, 5}, {8, 8, 0, 0}}, {42, {0, 1, d, 5}, {8, 8, 0, 0}},
        {43, {0, 1, d, 5}, {8, 8, 0, 0}}, {44, {0, d, d, 5}, {16, 0, 0, 0}}, {45, {0, d, d, 5}, {16, 0, 0, 0}},
        {46, {0, d, d, 5}, {16, 0, 0, 0}}, {47, {0, d, d, 5}, {16, 0, 0, 0}}, {48, {0, d, d, 5}, {16, 0, 0, 0}},
        {49, {0, d, d, 5}, {16, 0, 0, 0}}, {50, {0, d, d, 5}, {8, 0, 0, 0}}, {51, {0, d, d, 5}, {8, 0, 0, 0}},
        {52, {0, d, d, 5}, {8, 0, 0, 0}}, {53, {0, d, d, 5}, {8, 0, 0, 0}}, {54, {4, 4, 4, 0}, {0, 0, 0, 8}},
        {55, {0, d, d, 5}, {1, 0, 0, 0}}, {56, {0, 0, 0, 5}, {8, 8, 8, 0}}, {57, {0, 0, 0, 5}, {16, 16, 16, 0}},
        {58, {0, 0, 0, 5}, {16, 16, 16, 0}}, {59, {0, 0, 0, 5}, {32, 32, 32, 0}}, {60, {0, 0, 0, 0}, {8, 8, 8, 8}},
        {61, {0, 0, 0, 0}, {16, 16, 16, 16}}, {62, {0, 0, 0, 0}, {16, 16, 16, 16}}, {63, {0, 0, 0, 0}, {32, 32, 32, 32}},
        {64, {4, 4, 4, 0}, {0, 0, 0, 16}}, {65, {4, 4, 4, 0}, {0, 0, 0, 16}}, {66, {4, 4, 4, 0}, {0, 0, 0, 32}},
        {67, {0, 1, 2, 5}, {9, 9, 9, 0}}, {68, {0, 1, 2, 5}, {8, 8, 8, 0}}, {69, {0, 1, 2, 5}, {8, 8, 8, 0}},
        {70, {0, 1, 2, 3}, {kNone, kNone, kNone, kNone}}, {71, {0, 1, 2, 3}, {kNone, kNone, kNone, kNone}}, {72, {0, 1, 2, 3}, {kNone, kNone, kNone, kNone}},
        {73, {0, d, d, 5}, {kNone, kNone, kNone, kNone}}, {74, {0, d, d, 5}, {kNone, kNone, kNone, kNone}}, {75, {0, 1, d, 5}, {kNone, kNone, kNone, kNone}},
        {76, {0, 1, d, 5}, {kNone, kNone, kNone, kNone}}, {77, {2, 1, 0, 5}, {5, 6, 5, 0}}, {78, {2, 1, 0, 3}, {5, 5, 5, 1}},
        {79, {2, 1, 0, 3}, {5, 5, 5, 1}}, {80, {0, 1, 2, 3}, {5, 5, 5, 1}}, {81, {2, 1, 0, 3}, {8, 8, 8, 8}},
        {82, {2, 1, 0, 3}, {8, 8, 8, 8}}, {83, {0, 1, 2, 3}, {8, 8, 8, 8}}, {84, {0, 1, 2, 5}, {5, 6, 5, 0}},
        {85, {0, 1, 2, 5}, {5, 6, 5, 0}}, {86, {1, 2, 3, 0}, {5, 5, 5, 1}}, {87, {1, 2, 3, 0}, {5, 5, 5, 1}},
        {88, {3, 2, 1, 0}, {5, 5, 5, 1}}, {89, {3, 2, 1, 0}, {5, 5, 5, 1}}, {90, {2, 1, 0, 5}, {3, 3, 2, 0}},
        {91, {2, 1, 0, 5}, {3, 3, 2, 0}}, {92, {1, 2, 3, 0}, {4, 4, 4, 4}}, {93, {1, 2, 3, 0}, {4, 4, 4, 4}},
        {94, {0, 1, 2, 3}, {4, 4, 4, 4}}, {95, {0, 1, 2, 3}, {4, 4, 4, 4}}, {96, {2, 1, 0, 3}, {4, 4, 4, 4}},
        {97, {2, 1, 0, 3}, {4, 4, 4, 4}}, {98, {2, 1, 0, 3}, {4, 4, 4, 4}}, {99, {3, 2, 1, 0}, {4, 4, 4, 4}},
        {100, {0, d, d, 1}, {4, 0, 0, 4}}, {101, {0, d, d, 1}, {4, 0, 0, 4}}, {102, {2, 1, 0, 3}, {8, 8, 8, 8}},
        {103, {3, 2, 1, 0}, {8, 8, 8, 8}}, {104, {3, 2, 1, 0}, {8, 8, 8, 8}}, {105, {1, 2, 3, 0}, {8, 8, 8, 8}},
        {106, {1, 2, 3, 0}, {8, 8, 8, 8}}, {107, {2, 1, 0, 3}, {32, 32, 32, 32}}, {108, {2, 1, 0, 3}, {32, 32, 32, 32}},
        {109, {2, 1, 0, 3}, {16, 16, 16, 16}}, {110, {2, 1, 0, 3}, {16, 16, 16, 16}}, {111, {2, 1, 0, 3}, {16, 16, 16, 16}},
        {112, {0, 1, d, 5}, {24, 8, 0, 0}}, {113, {0, 0, 0, 1}, {4, 4, 4, 4}}, {114, {0, 0, 0, 1}, {8, 8, 8, 8}},
        {115, {0, 0, 0, 1}, {16, 16, 16, 16}}, {116, {0, 0, 0, 1}, {16, 16, 16, 16}}, {117, {0, 0, 0, 1}, {32, 32, 32, 32}},
        {118, {0, 1, 2, 5}, {10, 11, 11, 0}}, {119, {0, 1, 2, 5}, {10, 11, 11, 0}}, {120, {0, 1, 2, 5}, {10, 11, 11, 0}},
        {121, {4, 4, 4, 0}, {0, 0, 0, 32}}, {122, {4, 4, 4, 0}, {0, 0, 0, 32}}, {123, {4, 4, 4, 0}, {0, 0, 0, 16}},
        {124, {4, 4, 4, 0}, {0, 0, 0, 16}}, {125, {4, 4, 4, 0}, {0, 0, 0, 8}}, {126, {4, 4, 4, 0}, {0, 0, 0, 8}},
        {127, {0, 0, 0, 5}, {32, 32, 32, 0}}, {128, {0, 0, 0, 5}, {32, 32, 32, 0}}, {129, {0, 0, 0, 5}, {16, 16, 16, 0}},
        {130, {0, 0, 0, 5}, {16, 16, 16, 0}}, {131, {0, 0, 0, 5}, {8, 8, 8, 0}}, {132, {0, 0, 0, 5}, {8, 8, 8, 0}},
        {133, {0, 0, 0, 0}, {32, 32, 32, 32}}, {134, {0, 0, 0, 0}, {32, 32, 32, 32}}, {135, {0, 0, 0, 0}, {16, 16, 16, 16}},
        {136, {0, 0, 0, 0}, {16, 16, 16, 16}}, {137, {0, 0, 0, 0}, {8, 8, 8, 8}}, {138, {0, 0, 0, 0}, {8, 8, 8, 8}},
        {139, {0, 0, 0, 1}, {32, 32, 32, 32}}, {140, {0, 0, 0, 1}, {32, 32, 32, 32}}, {141, {0, 0, 0, 1}, {16, 16, 16, 16}},
        {142, {0, 0, 0, 1}, {16, 16, 16, 16}}, {143, {0, 0, 0, 1}, {8, 8, 8, 8}}, {144, {0, 0, 0, 1}, {8, 8, 8, 8}},
    };
    BltLibCreateInfo other = info;
    // The fixture's own table covers mode 1, so a second device is needed to see mode 0.
    other.ChannelDefaultMode = 0;
    RecordingDevice* d0 = CreateRecordingDevice(other);
    ASSERT_NE(d0, nullptr);
    const struct {
        const BltFormatTable* table;
        uint32_t constant;
    } modes[] = {{&Table(), 5}, {d0->FormatTable, 4}};
    for (const auto& m : modes) {
        for (const Row& r : rows) {
            const BltFormatEntry* e = m.table->FormatEntry(r.format, 0);
            ASSERT_NE(e, nullptr) << r.format;
            for (uint32_t k = 0; k < 4; ++k) {
                // Only sources marked d follow the mode. The 4s of the alpha-only formats and the
                // 5s in the alpha column are fixed and must be equal in both tables.
                EXPECT_EQ(e->ChannelSource[k], r.source[k] == d ? m.constant : r.source[k])
                    << "format " << r.format << " channel " << k << " default " << m.constant;
                // Formats 70 to 76 have sources but no listed widths, so their ChannelBits are
                // left unchecked.
                if (r.bits[k] != kNone) {
                    EXPECT_EQ(e->ChannelBits[k], r.bits[k]) << "format " << r.format << " channel " << k;
                }
            }
        }
    }
    // This device belongs to the test, not to the fixture, and its table is in use until the loops
    // above end.
    d0->Teardown();
}

}  // namespace
