// The format table: the layout of every code, the planar plane layouts, and the pack and unpack
// routines made from each format's row and the numeric rules.
#include "blt_format.h"
#include <array>
#include <cmath>
#include <cstring>
#include <utility>
#include "blt_alloc.h"
#include "blt_device.h"

// ---- numeric rules ----

namespace {

// Copying the bytes reads the representation without breaking the aliasing rules, which a pointer
// cast would do.
uint32_t Bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}
float FromBits(uint32_t b) {
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}
// The test for 32 is needed because shifting a 32-bit value by 32 is undefined in C++. Full-width
// fields of the rows depend on it.
uint32_t LowMask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

}  // namespace

// Clamps to 0..1, scales to the field's top value and rounds halves up; NaN gives 0. With 8 bits,
// 0.5 becomes 127.5, then 128.0, and stores 128. With 1 bit, 0.5 reaches 1.0 and sets the bit,
// while 0.49 gives 0.99 and leaves it clear. The work is in double because a float can't hold the
// top value of a 32-bit field exactly.
uint32_t ulBltFloatToUnorm(float v, uint32_t bits) {
    if (std::isnan(v)) return 0;
    const double top = (double)LowMask(bits);
    double x = v < 0.0f ? 0.0 : v > 1.0f ? 1.0 : (double)v;
    x *= top;
    x += x > 0.0 ? 0.5 : -0.5;
    if (x <= 0.0) return 0;
    return x >= top ? (uint32_t)top : (uint32_t)x;
}

uint32_t ulBltFloatToSnorm(float v, uint32_t bits) {
    const double top = (double)LowMask(bits - 1);
    double x = std::isnan(v) ? -1.0 : v < -1.0f ? -1.0 : v > 1.0f ? 1.0 : (double)v;
    x *= top;
    x += x > 0.0 ? 0.5 : -0.5;
    x = std::trunc(x);
    if (x > top) x = top;
    if (x < -top) x = -top;
    return (uint32_t)(int32_t)x & LowMask(bits);
}

// Drops the fraction and saturates: with 8 bits, 2.9 stores 2 and 300 stores 255. The limits are
// tested before the cast because converting a float outside the target's range is undefined.
uint32_t ulBltFloatToUint(float v, uint32_t bits) {
    if (std::isnan(v) || v <= 0.0f) return 0;
    const double top = (double)LowMask(bits);
    return v >= top ? (uint32_t)top : (uint32_t)(double)v;
}

// Truncates towards zero and saturates at both ends, the lower one being one further from zero:
// -128..127 for 8 bits. For example, -3.7 becomes -3 and is stored as 0xFD. NaN gives 0.
uint32_t ulBltFloatToSint(float v, uint32_t bits) {
    if (std::isnan(v)) return 0;
    const double top = (double)LowMask(bits - 1);
    const double low = -top - 1.0;
    const double x = v >= top ? top : v <= low ? low : std::trunc((double)v);
    return (uint32_t)(int32_t)(int64_t)x & LowMask(bits);
}

float fBltUnormToFloat(uint32_t v, uint32_t bits) { return (float)((double)(v & LowMask(bits)) / LowMask(bits)); }

// Extends the sign by subtracting 2^bits when the field's top bit is set: 0xFD in 8 bits is 253 -
// 256 = -3. A 32-bit field already has its sign in place and only needs the cast.
float fBltSintToFloat(uint32_t v, uint32_t bits) {
    v &= LowMask(bits);
    if (bits < 32 && (v >> (bits - 1))) return (float)((int64_t)v - ((int64_t)1 << bits));
    return (float)(int32_t)v;
}

// Divides by the largest positive code, the scale used when packing, so with 8 bits 0x81 reads as
// -127 / 127 = -1.0.
float fBltSnormToFloat(uint32_t v, uint32_t bits) {
    return (float)((double)fBltSintToFloat(v, bits) / LowMask(bits - 1));
}

namespace {
// The shape of a float with a 5-bit exponent. The shift is 23 minus the mantissa width, the number
// of low mantissa bits lost from a 32-bit float, and maxFiniteBits is the largest finite value
// written as 32-bit float bits.
struct SmallFloat {
    uint32_t mantissaBits, shift, maxFiniteBits;
    bool hasSign;
};
// Widths other than 16 and 11 are taken as the 10-bit form.
SmallFloat SmallForm(uint32_t bits) {
    if (bits == 16) return {10, 13, 0x477FE000u, true};  // 65504.0
    if (bits == 11) return {6, 17, 0x477E0000u, false};  // 65024.0
    return {5, 18, 0x477C0000u, false};                  // 64512.0
}
}  // namespace

// Works on the bits of the float and truncates the mantissa instead of rounding. NaN becomes all
// ones without a sign, and the forms without a sign turn negative input, minus infinity included,
// into 0. Infinity is kept, but a finite value that is too large stops at the largest finite one,
// so 70000.0 packs to 65504 in 16 bits.
uint32_t ulBltFloatToSmall(float v, uint32_t bits) {
    const SmallFloat f = SmallForm(bits);
    const uint32_t b = Bits(v);
    const uint32_t sign = f.hasSign ? (b >> 31) << 15 : 0;
    const uint32_t mag = b & 0x7FFFFFFFu;
    const uint32_t expOnes = 0x1Fu << f.mantissaBits;
    const uint32_t mantOnes = (1u << f.mantissaBits) - 1;
    if (mag > 0x7F800000u) return expOnes | mantOnes;
    if (!f.hasSign && (b >> 31)) return 0;
    if (mag == 0x7F800000u) return sign | expOnes;
    if (mag > f.maxFiniteBits) return sign | (0x1Eu << f.mantissaBits) | mantOnes;
    // From 2^-14 upwards the result is a normal number. The addition wraps around and so subtracts
    // 112 from the exponent, the difference between the biases 127 and 15. For 1.0, 0x3F800000
    // becomes 0x07800000, and the shift by 13 gives 0x3C00.
    if (mag >= 0x38800000u) return sign | ((mag + 0xC8000000u) >> f.shift);
    // Smaller values become denormals: the hidden leading 1 is made explicit and shifted down by
    // the missing exponent. For 2^-15 in 16 bits, s is 113 - 112 = 1 and the result is 0x200.
    const uint32_t s = 113 - (mag >> 23);
    // From 24 on, the shift would push out all mantissa bits, and from 32 on it would be
    // undefined, so the value ends here as a signed zero.
    if (s >= 24) return sign;
    return sign | ((((mag & 0x7FFFFFu) | 0x800000u) >> s) >> f.shift);
}

float fBltSmallToFloat(uint32_t v, uint32_t bits) {
    const SmallFloat f = SmallForm(bits);
    const uint32_t sign = f.hasSign ? ((v >> 15) & 1) << 31 : 0;
    uint32_t exp = (v >> f.mantissaBits) & 0x1F;
    uint32_t mant = v & ((1u << f.mantissaBits) - 1);
    const uint32_t up = 23 - f.mantissaBits;
    if (exp == 0x1F) return FromBits(sign | 0x7F800000u | mant << up);
    // Adding 112 moves the exponent from bias 15 to bias 127; 0x3C00 has exponent 15, which
    // becomes 127 and reads as 1.0.
    if (exp != 0) return FromBits(sign | (exp + 112) << 23 | mant << up);
    // Zero has to leave before the loop below, which would otherwise never find a leading bit and
    // not end.
    if (mant == 0) return FromBits(sign);
    int e = -14;
    // A denormal of the small form is a normal 32-bit float, so the mantissa is shifted up until
    // its leading 1 reaches the hidden position, lowering the exponent each time. For 0x200 in 16
    // bits that is one step, giving e = -15 and the value 2^-15.
    while (!(mant & (1u << f.mantissaBits))) {
        mant <<= 1;
        --e;
    }
    mant &= (1u << f.mantissaBits) - 1;
    return FromBits(sign | (uint32_t)(e + 127) << 23 | mant << up);
}

float Power(float x, float y) { return (float)std::pow((double)x, (double)y); }

// Zero and negative input take the linear branch, so the power is not evaluated on a negative
// base.
float SrgbDecode(float x) {
    if (x <= 0.04045f) return x * FromBits(0x3D9E8391u);
    return Power((x + 0.055f) * FromBits(0x3F72A76Fu), 2.4f);
}

// Does not clamp: input above 1 stays above 1, and the limit is applied later by the field's own
// encoding. Negative input stays on the linear branch.
float SrgbEncode(float x) {
    if (x <= 0.0031308f) return x * 12.92f;
    return 1.055f * Power(x, FromBits(0x3ED55555u)) - 0.055f;
}

// Answers 0 for 0, for 1 and for anything that isn't a power of two, so a caller can't tell these
// apart from the result. For 64 it gives 6.
uint32_t Log2OfPowerOfTwo(uint32_t v) {
    if (v < 2 || (v & (v - 1))) return 0;
    uint32_t n = 0;
    while (v >>= 1) ++n;
    return n;
}

// ---- the rows ----

namespace {

// Bits of Row::Routines: kP lets PackFor supply a pack routine and kU lets UnpackFor supply an
// unpack routine.
constexpr uint8_t kP = 1, kU = 2, kPU = 3;

// One format as data. The widths in Layout need not add up to Bits: "R32 G8" sits in a 64-bit
// element with the remaining bits unnamed. Type goes unchanged into the table's TypeFlags and
// selects the numeric rule in KindOf.
struct Row {
    uint8_t Type;
    uint8_t Bits;
    uint8_t Count;
    const char* Layout;  // stored channels from the lowest bits up: letter and width
    uint8_t Routines;
};

// The position of a row is its format code, so a row inserted or removed in the middle renumbers
// all those after it, while the switches below use literal codes. A row with Routines 0 still
// supplies sizes and channels to Fill, but its pixels can't be packed or unpacked.
constexpr Row kRows[BLT_FORMAT_PLAIN_CODES] = {
    {0, 0, 0, "", 0},
    {8, 128, 4, "R32 G32 B32 A32", kPU},  // 1
    {4, 128, 4, "R32 G32 B32 A32", kPU},
    {5, 128, 4, "R32 G32 B32 A32", kPU},
    {8, 96, 3, "R32 G32 B32", kPU},
    {4, 96, 3, "R32 G32 B32", kPU},  // 5
    {5, 96, 3, "R32 G32 B32", kPU},
    {8, 64, 4, "R16 G16 B16 A16", kPU},
    {2, 64, 4, "R16 G16 B16 A16", kPU},
    {4, 64, 4, "R16 G16 B16 A16", kPU},
    {3, 64, 4, "R16 G16 B16 A16", kPU},  // 10
    {5, 64, 4, "R16 G16 B16 A16", kPU},
    {8, 64, 2, "R32 G32", kPU},
    {4, 64, 2, "R32 G32", kPU},
    {5, 64, 2, "R32 G32", kPU},
    {8, 64, 2, "R32 G8", kPU},  // 15
    {8, 40, 2, "R32 G8", 0},
    {4, 64, 1, "G8", kP},
    {2, 32, 4, "R10 G10 B10 A2", kPU},
    {4, 32, 4, "R10 G10 B10 A2", kPU},
    {2, 32, 4, "B10 G10 R10 A2", kPU},  // 20
    {4, 32, 4, "B10 G10 R10 A2", 0},
    {2, 32, 4, "A2 R10 G10 B10", 0},
    {2, 32, 4, "A2 B10 G10 R10", 0},
    {8, 32, 3, "R11 G11 B10", kPU},
    {2, 32, 4, "R8 G8 B8 A8", kPU},  // 25
    {4, 32, 4, "R8 G8 B8 A8", kPU},
    {3, 32, 4, "R8 G8 B8 A8", kPU},
    {5, 32, 4, "R8 G8 B8 A8", kPU},
    {8, 32, 2, "R16 G16", kPU},
    {2, 32, 2, "R16 G16", kPU},  // 30
    {4, 32, 2, "R16 G16", kPU},
    {3, 32, 2, "R16 G16", kPU},
    {5, 32, 2, "R16 G16", kPU},
    {8, 32, 1, "R32", kPU},
    {8, 32, 1, "R32", kPU},  // 35
    {4, 32, 1, "R32", kPU},
    {5, 32, 1, "R32", kPU},
    {6, 32, 2, "R24 G8", kPU},
    {4, 32, 2, "R24 G8", kPU},
    {2, 16, 2, "R8 G8", kPU},  // 40
    {4, 16, 2, "R8 G8", kPU},
    {3, 16, 2, "R8 G8", kPU},
    {5, 16, 2, "R8 G8", kPU},
    {8, 16, 1, "R16", kPU},
    {2, 16, 1, "R16", kPU},  // 45
    {2, 16, 1, "R16", kPU},
    {4, 16, 1, "R16", kPU},
    {3, 16, 1, "R16", kPU},
    {5, 16, 1, "R16", kPU},
    {2, 8, 1, "R8", kPU},  // 50
    {4, 8, 1, "R8", kPU},
    {3, 8, 1, "R8", kPU},
    {5, 8, 1, "R8", kPU},
    {2, 8, 1, "A8", kPU},
    {2, 1, 1, "R1", kPU},  // 55
    {2, 8, 1, "L8", kU},
    {2, 16, 1, "L16", 0},
    {8, 16, 1, "L16", 0},
    {8, 32, 1, "L32", 0},
    {2, 8, 1, "I8", 0},  // 60
    {2, 16, 1, "I16", 0},
    {8, 16, 1, "I16", 0},
    {8, 32, 1, "I32", 0},
    {2, 16, 1, "A16", 0},
    {8, 16, 1, "A16", 0},  // 65
    {8, 32, 1, "A32", 0},
    {8, 32, 3, "R9 G9 B9", kU},
    {2, 16, 3, "R8 G8 B8", 0},
    {2, 16, 3, "R8 G8 B8", 0},
    {2, 8, 4, "R0 G0 B0 A0", 0},  // 70
    {2, 8, 4, "R0 G0 B0 A0", 0},
    {2, 8, 4, "R0 G0 B0 A0", 0},
    {2, 8, 1, "R0", 0},
    {3, 8, 1, "R0", 0},
    {2, 8, 2, "R0 G0", 0},  // 75
    {3, 8, 2, "R0 G0", 0},
    {2, 16, 3, "B5 G6 R5", kPU},
    {2, 16, 4, "B5 G5 R5 A1", kPU},
    {2, 16, 4, "B5 G5 R5 A1", kPU},
    {2, 16, 4, "R5 G5 B5 A1", 0},  // 80
    {2, 32, 4, "B8 G8 R8 A8", kPU},
    {2, 32, 4, "B8 G8 R8 A8", kPU},
    {2, 32, 4, "R8 G8 B8 A8", kPU},
    {2, 16, 3, "R5 G6 B5", 0},
    {4, 16, 3, "R5 G6 B5", 0},  // 85
    {2, 16, 4, "A1 R5 G5 B5", 0},
    {4, 16, 4, "A1 R5 G5 B5", 0},
    {2, 16, 4, "A1 B5 G5 R5", 0},
    {4, 16, 4, "A1 B5 G5 R5", 0},
    {2, 8, 3, "B2 G3 R3", 0},  // 90
    {4, 8, 3, "B2 G3 R3", 0},
    {2, 16, 4, "A4 R4 G4 B4", 0},
    {4, 16, 4, "A4 R4 G4 B4", 0},
    {2, 16, 4, "R4 G4 B4 A4", 0},
    {4, 16, 4, "R4 G4 B4 A4", 0},  // 95
    {2, 16, 4, "B4 G4 R4 A4", kPU},
    {2, 16, 4, "B4 G4 R4 A4", kPU},
    {4, 16, 4, "B4 G4 R4 A4", 0},
    {2, 16, 4, "A4 B4 G4 R4", 0},
    {2, 8, 2, "R4 A4", 0},  // 100
    {4, 8, 2, "R4 A4", 0},
    {4, 32, 4, "B8 G8 R8 A8", 0},
    {2, 32, 4, "A8 B8 G8 R8", 0},
    {4, 32, 4, "A8 B8 G8 R8", 0},
    {2, 32, 4, "A8 R8 G8 B8", 0},  // 105
    {4, 32, 4, "A8 R8 G8 B8", 0},
    {8, 128, 4, "B32 G32 R32 A32", 0},
    {4, 128, 4, "B32 G32 R32 A32", 0},
    {8, 64, 4, "B16 G16 R16 A16", 0},
    {2, 64, 4, "B16 G16 R16 A16", 0},  // 110
    {4, 64, 4, "B16 G16 R16 A16", 0},
    {8, 32, 2, "R24 G8", 0},
    {2, 8, 2, "L4 A4", 0},
    {2, 16, 2, "L8 A8", 0},
    {2, 32, 2, "L16 A16", 0},  // 115
    {8, 32, 2, "L16 A16", 0},
    {8, 64, 2, "L32 A32", 0},
    {3, 32, 3, "R10 G11 B11", 0},
    {8, 32, 3, "R10 G11 B11", 0},
    {2, 32, 3, "R10 G11 B11", 0},  // 120
    {4, 32, 1, "A32", kPU},
    {5, 32, 1, "A32", kPU},
    {4, 16, 1, "A16", kPU},
    {5, 16, 1, "A16", kPU},
    {4, 8, 1, "A8", kPU},  // 125
    {5, 8, 1, "A8", kPU},
    {4, 32, 1, "L32", kPU},
    {5, 32, 1, "L32", kPU},
    {4, 16, 1, "L16", kPU},
    {5, 16, 1, "L16", kPU},  // 130
    {4, 8, 1, "L8", kPU},
    {5, 8, 1, "L8", kPU},
    {4, 32, 1, "I32", kPU},
    {5, 32, 1, "I32", kPU},
    {4, 16, 1, "I16", kPU},  // 135
    {5, 16, 1, "I16", kPU},
    {4, 8, 1, "I8", kPU},
    {5, 8, 1, "I8", kPU},
    {4, 64, 2, "L32 A32", kPU},
    {5, 64, 2, "L32 A32", kPU},  // 140
    {4, 32, 2, "L16 A16", kPU},
    {5, 32, 2, "L16 A16", kPU},
    {4, 16, 2, "L8 A8", kPU},
    {5, 16, 2, "L8 A8", kPU},
};

// ---- a row parsed into its stored channels ----

enum ChanKind : uint8_t { kUnorm, kSnorm, kUint, kSint, kF32, kF16, kF11, kF10 };
// Stored indices run from 0 to 3, so these two values can share a byte with them.
constexpr uint8_t kConst0 = 0xFE, kConst1 = 0xFF;

struct Chan {
    uint8_t Letter;  // 'R', 'G', 'B', 'A', 'L', 'I'
    uint8_t Offset;  // bits from the element's start
    uint8_t Width;
    uint8_t Kind;
    uint8_t From;  // the colour channel it is packed from
};

struct Layout {
    uint32_t Count = 0;
    Chan Ch[4] = {};
    uint8_t UnpackFrom[4] = {kConst0, kConst0, kConst0, kConst1};  // stored index or a constant
};

constexpr uint8_t KindOf(const Row& row, uint32_t index, uint32_t width) {
    switch (row.Type) {
        // B5G5R5A1's alpha bit is rounded like any unorm field (set from 0.5), as the GPU writes
        // it: setting it for any alpha above 0 made the CPU paths' pixels differ from the GPU's.
        case 2: return kUnorm;
        case 3: return kSnorm;
        case 4: return kUint;
        case 5: return kSint;
        // Type 6 mixes two rules in one element: the first channel is a unorm and the second an
        // integer, as in "R24 G8" of format 38.
        case 6: return index == 0 ? kUnorm : kUint;
        // For floats the width alone picks the form. Other widths, such as the G8 of format 15 or
        // the R9 of format 67, also land on kF10, but those rows have their own routines or none,
        // so the result isn't used to convert pixels.
        default: return width == 32 ? kF32 : width == 16 ? kF16 : width == 11 ? kF11 : kF10;
    }
}

// Turns the layout text into offsets by adding up the widths. "B5 G6 R5" puts B at 0, G at 5 and R
// at 11, and UnpackFrom becomes {2, 1, 0, kConst1}. A layout may name at most four channels, the
// size of Ch. It is constexpr so the generic routines can parse their row at compile time; Fill
// and bBltAlphaField also call it at run time.
constexpr Layout Parse(const Row& row) {
    Layout l;
    uint32_t offset = 0;
    for (const char* p = row.Layout; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char letter = *p++;
        uint32_t width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (uint32_t)(*p++ - '0');
        const uint32_t i = l.Count++;
        const uint8_t from = letter == 'G' ? 1 : letter == 'B' ? 2 : letter == 'A' ? 3 : 0;
        l.Ch[i] = {(uint8_t)letter, (uint8_t)offset, (uint8_t)width, KindOf(row, i, width), from};
        offset += width;
        if (letter == 'L' || letter == 'I') {
            l.UnpackFrom[0] = l.UnpackFrom[1] = l.UnpackFrom[2] = (uint8_t)i;
            if (letter == 'I') l.UnpackFrom[3] = (uint8_t)i;
        } else {
            l.UnpackFrom[from] = (uint8_t)i;
        }
    }
    return l;
}

// Integer channels also arrive as floats, which hold whole numbers exactly only up to 2^24, so
// larger 32-bit integers may be rounded on their way through a colour.
uint32_t Encode(uint8_t kind, uint32_t width, float v) {
    switch (kind) {
        case kUnorm: return ulBltFloatToUnorm(v, width);
        case kSnorm: return ulBltFloatToSnorm(v, width);
        case kUint: return ulBltFloatToUint(v, width);
        case kSint: return ulBltFloatToSint(v, width);
        case kF32: return Bits(v);
        case kF16: return ulBltFloatToSmall(v, 16);
        case kF11: return ulBltFloatToSmall(v, 11);
        default: return ulBltFloatToSmall(v, 10);
    }
}

float Decode(uint8_t kind, uint32_t width, uint32_t bits) {
    switch (kind) {
        case kUnorm: return fBltUnormToFloat(bits, width);
        case kSnorm: return fBltSnormToFloat(bits, width);
        case kUint: return (float)bits;
        case kSint: return fBltSintToFloat(bits, width);
        case kF32: return FromBits(bits);
        case kF16: return fBltSmallToFloat(bits, 16);
        case kF11: return fBltSmallToFloat(bits, 11);
        default: return fBltSmallToFloat(bits, 10);
    }
}

// No generic field crosses a 32-bit word, so an element is handled as up to four words.
uint32_t Field(const uint32_t* words, const Chan& c) {
    return (words[c.Offset / 32] >> (c.Offset % 32)) & LowMask(c.Width);
}
void SetField(uint32_t* words, const Chan& c, uint32_t v) {
    // Both the old word and the new value are masked, so neighbouring channels keep their bits
    // even if v has bits above the field.
    const uint32_t mask = LowMask(c.Width) << (c.Offset % 32);
    uint32_t& w = words[c.Offset / 32];
    w = (w & ~mask) | ((v << (c.Offset % 32)) & mask);
}

// Each bit of writeMask stands for a colour channel, not for a stored position: for "B5 G6 R5",
// mask 1 changes red in bits 11 to 15. The second parameter, the bit index, has no use in elements
// of whole bytes.
template <uint32_t Code>
void PackGeneric(const float* color, uint32_t, void* element, uint32_t writeMask) {
    static constexpr Layout l = Parse(kRows[Code]);
    constexpr uint32_t bytes = kRows[Code].Bits / 8;
    uint32_t words[4] = {};
    // The element is read first so that channels outside writeMask, and bits no channel covers,
    // are written back unchanged. The layouts count from the lowest bit, which matches this copy
    // on a little-endian CPU.
    std::memcpy(words, element, bytes);
    for (uint32_t i = 0; i < l.Count; ++i) {
        const Chan& c = l.Ch[i];
        if (writeMask & (1u << c.From)) SetField(words, c, Encode(c.Kind, c.Width, color[c.From]));
    }
    std::memcpy(element, words, bytes);
}

template <uint32_t Code>
void UnpackGeneric(const void* element, uint32_t, float* color) {
    static constexpr Layout l = Parse(kRows[Code]);
    constexpr uint32_t bytes = kRows[Code].Bits / 8;
    uint32_t words[4] = {};
    std::memcpy(words, element, bytes);
    // Walks the colour channels, not the stored ones, so all four results are written and a
    // channel the format lacks receives its constant.
    for (uint32_t k = 0; k < 4; ++k) {
        const uint8_t from = l.UnpackFrom[k];
        if (from == kConst0) color[k] = 0.0f;
        else if (from == kConst1) color[k] = 1.0f;
        else color[k] = Decode(l.Ch[from].Kind, l.Ch[from].Width, Field(words, l.Ch[from]));
    }
}

// ---- the members that differ from the rule ----

// Format 15: depth float in the first word, stencil in the top byte of the second. Pack and unpack
// both use the top byte, so what is packed reads back.
void PackDepthStencil32(const float* color, uint32_t, void* element, uint32_t writeMask) {
    uint32_t* w = static_cast<uint32_t*>(element);
    // The depth is stored as its raw float bits, without clamping. The two mask bits act on
    // separate words, so depth or stencil can be written alone; element must be aligned for 32-bit
    // access.
    if (writeMask & 1) w[0] = Bits(color[0]);
    if (writeMask & 2) w[1] = ulBltFloatToUint(color[1], 8) << 24;
}
void UnpackDepthStencil32(const void* element, uint32_t, float* color) {
    uint32_t w[2];
    std::memcpy(w, element, 8);
    color[0] = 0.0f;
    color[1] = (float)(w[1] >> 24);
    color[2] = 0.0f;
    color[3] = 1.0f;
}
// Format 17: only the stencil word of format 15.
void PackStencilOf32(const float* color, uint32_t, void* element, uint32_t writeMask) {
    // The first word is left alone, so a depth value already there survives a stencil write.
    if (writeMask & 2) static_cast<uint32_t*>(element)[1] = ulBltFloatToUint(color[1], 8) << 24;
}
// Format 39: the stencil view of format 38 writes the whole element.
void PackStencilOf24(const float* color, uint32_t, void* element, uint32_t writeMask) {
    if (!(writeMask & 2)) return;
    // The stencil value comes from green and goes into the top byte; the 24 bits below it are
    // written as zero.
    const uint32_t w = ulBltFloatToUint(color[1], 8) << 24;
    std::memcpy(element, &w, 4);
}
void UnpackStencilOf24(const void* element, uint32_t, float* color) {
    uint32_t w;
    std::memcpy(&w, element, 4);
    color[0] = 0.0f;
    color[1] = (float)(w >> 24);
    color[2] = 0.0f;
    color[3] = 1.0f;
}
// Format 55: one bit per pixel, `bitIndex` within the byte.
void PackOneBit(const float* color, uint32_t bitIndex, void* element, uint32_t writeMask) {
    // Only red counts, and any non-zero value sets the bit, with no rounding at 0.5. Just the low
    // three bits of bitIndex are used, counted from the lowest bit of the byte (index 3 is 0x08),
    // so the caller must already point element at the right byte.
    if (!(writeMask & 1)) return;
    uint8_t* b = static_cast<uint8_t*>(element);
    const uint8_t bit = (uint8_t)(1u << (bitIndex & 7));
    *b = color[0] != 0.0f ? (uint8_t)(*b | bit) : (uint8_t)(*b & ~bit);
}
void UnpackOneBit(const void* element, uint32_t bitIndex, float* color) {
    const uint8_t b = *static_cast<const uint8_t*>(element);
    color[0] = (b >> (bitIndex & 7)) & 1 ? 1.0f : 0.0f;
    color[1] = color[2] = 0.0f;
    color[3] = 1.0f;
}
// Format 67: three 9-bit mantissas read as unorm 9 and one shared 5-bit exponent.
void UnpackSharedExponent(const void* element, uint32_t, float* color) {
    uint32_t w;
    std::memcpy(&w, element, 4);
    // The exponent has a bias of 15, so a field of 15 scales by 1 and a field of 16 by 2.
    const double scale = std::ldexp(1.0, (int)((w >> 27) & 0x1F) - 15);
    for (uint32_t k = 0; k < 3; ++k) color[k] = (float)((double)((w >> (9 * k)) & 0x1FF) / 511.0 * scale);
    color[3] = 1.0f;
}

// Formats that share a routine name the code whose routine they use.
constexpr uint32_t SharedRoutineCode(uint32_t code, bool pack) {
    // The paired rows agree in type, size and layout, so one instantiation serves both without
    // changing a result. If one row of a pair is edited, its case here has to go.
    switch (code) {
        case 35: return 34;
        case 46: return 45;
        case 79: return 78;
        case 82: return 81;
        case 97: return 96;
        case 83: return 25;
        default: break;
    }
    if (pack && code >= 133 && code <= 138) return code - 6;  // I packs as L of the same width
    return code;
}

// Chooses the routine at compile time; a null result later makes PackPixel answer BLT_UNSUPPORTED.
// The special codes must be tested before the generic case: format 55, for instance, has 1 bit,
// which the generic routine would turn into an element of 0 bytes.
template <uint32_t Code>
constexpr PFN_BLT_PACK PackFor() {
    if constexpr (!(kRows[Code].Routines & kP)) return nullptr;
    else if constexpr (Code == 15) return &PackDepthStencil32;
    else if constexpr (Code == 17) return &PackStencilOf32;
    else if constexpr (Code == 39) return &PackStencilOf24;
    else if constexpr (Code == 55) return &PackOneBit;
    else return &PackGeneric<SharedRoutineCode(Code, true)>;
}

// Format 17 has no case here because its row carries only kP, so its entry is null. Format 67 is
// the opposite: it can be unpacked but not packed.
template <uint32_t Code>
constexpr PFN_BLT_UNPACK UnpackFor() {
    if constexpr (!(kRows[Code].Routines & kU)) return nullptr;
    else if constexpr (Code == 15) return &UnpackDepthStencil32;
    else if constexpr (Code == 39) return &UnpackStencilOf24;
    else if constexpr (Code == 55) return &UnpackOneBit;
    else if constexpr (Code == 67) return &UnpackSharedExponent;
    else return &UnpackGeneric<SharedRoutineCode(Code, false)>;
}

// Expands the index sequence in order, so slot n holds the routine of code n, just as kRows is
// indexed.
template <size_t... I>
constexpr std::array<PFN_BLT_PACK, sizeof...(I)> PackTable(std::index_sequence<I...>) {
    return {PackFor<(uint32_t)I>()...};
}
template <size_t... I>
constexpr std::array<PFN_BLT_UNPACK, sizeof...(I)> UnpackTable(std::index_sequence<I...>) {
    return {UnpackFor<(uint32_t)I>()...};
}
constexpr auto kPack = PackTable(std::make_index_sequence<BLT_FORMAT_PLAIN_CODES>());
constexpr auto kUnpack = UnpackTable(std::make_index_sequence<BLT_FORMAT_PLAIN_CODES>());

// ---- planar formats ----

struct PlanarPlane {
    // A plane with Bits 0 doesn't exist; the empty braces in kPlanar rely on this.
    uint8_t Bits, Count;
    uint8_t Bytes[4];
};
struct PlanarRow {
    uint32_t Code;
    PlanarPlane Planes[3];
};
// The order must agree with kPlanarIndex, which skips 148: code 147 is slot 2 and code 149 is slot
// 3.
constexpr PlanarRow kPlanar[BLT_FORMAT_PLANAR_CODES] = {
    {145, {{16, 1, {0, 0, 0, 0}}, {32, 2, {1, 1, 3, 3}}, {}}},
    {146, {{16, 1, {1, 1, 1, 1}}, {32, 2, {0, 0, 2, 2}}, {}}},
    {147, {{8, 1, {0, 0, 0, 0}}, {8, 1, {0, 0, 0, 0}}, {8, 1, {0, 0, 0, 0}}}},
    {149, {{8, 1, {0, 0, 0, 0}}, {16, 2, {0, 0, 1, 1}}, {}}},
    {150, {{8, 1, {0, 0, 0, 0}}, {16, 2, {1, 1, 0, 0}}, {}}},
    {151, {{16, 1, {0, 0, 0, 0}}, {32, 2, {3, 3, 1, 1}}, {}}},
    {152, {{16, 1, {1, 1, 1, 1}}, {32, 2, {2, 2, 0, 0}}, {}}},
    {153, {{32, 1, {2, 2, 2, 2}}, {32, 2, {1, 1, 0, 0}}, {}}},
};

// Codes 145..153 map straight onto their planar slot; 148 has none.
constexpr int8_t kPlanarIndex[9] = {0, 1, 2, -1, 3, 4, 5, 6, 7};

}  // namespace

// Guards each use of kPlanarIndex in this code. Without the exception for 148, that lookup would
// yield -1 and index in front of the tables.
bool bBltIsPlanarFormat(uint32_t format) { return format >= 145 && format <= 153 && format != 148; }
bool bBltIs420Format(uint32_t format) { return format == 147 || format == 149 || format == 150; }

// A fixed list kept apart from kRows, so a new row with an alpha channel doesn't join it by
// itself. bBltAlphaField is the one that answers from the rows.
bool bBltHasAlpha(uint32_t format) {
    switch (format) {
        case 1: case 2: case 3: case 7: case 8: case 9: case 10: case 11: case 18: case 19:
        case 25: case 26: case 27: case 28: case 54: case 78: case 81:
            return true;
        default:
            return false;
    }
}

// These rows do store an A field, and the pack routines still write it when the mask asks for it;
// bBltAlphaField also reports it.
bool bBltAlphaIgnored(uint32_t format) { return format == 79 || format == 82 || format == 83 || format == 97; }

// Writes the outputs only when it answers true. Format 18 gives offset 30 and width 2. Formats 70
// to 72 name "A0", so they answer true with a width of 0, which a caller must be ready for.
bool bBltAlphaField(uint32_t format, uint32_t* offset, uint32_t* width) {
    // Keeps the index inside kRows; planar codes lie beyond it and have no alpha field here.
    if (format == 0 || format >= BLT_FORMAT_PLAIN_CODES) return false;
    const Layout l = Parse(kRows[format]);
    for (uint32_t i = 0; i < l.Count; ++i)
        if (l.Ch[i].Letter == 'A') {
            *offset = l.Ch[i].Offset, *width = l.Ch[i].Width;
            return true;
        }
    return false;
}
bool bBltIsDepthStencilFormat(uint32_t format) { return format == 15 || format == 16 || format == 38 || format == 112; }

// Finds an unsigned integer format with the same element size, so format 25 with its 32 bits gives
// 36. Planar formats are judged by plane 0 alone: 149 has 8 bits there and gives 51. Sizes without
// a match, such as the 40 bits of format 16 or the single bit of format 55, give 0.
uint32_t RawUintFormat(uint32_t format) {
    uint32_t bits = 0;
    if (format < BLT_FORMAT_PLAIN_CODES) bits = kRows[format].Bits;
    else if (bBltIsPlanarFormat(format)) bits = kPlanar[kPlanarIndex[format - 145]].Planes[0].Bits;
    switch (bits) {
        case 8: return 51;
        case 16: return 47;
        case 32: return 36;
        case 64: return 13;
        case 96: return 5;
        case 128: return 2;
        default: return 0;
    }
}

void BltFormatTable::Destroy(uint32_t deleteFlag) {
    // The destructor is called by hand because the memory goes back through the library allocator,
    // not through delete. The object must not be touched after this.
    this->~BltFormatTable();
    if (deleteFlag) vBltLibFree(this);
}

bool BltFormatTable::Fill(const BltDevice& device) {
    // The mode is read once, here, so it has to be set on the device before the table is filled; a
    // later change has no effect until the next Fill. Sources 0 to 3 name stored channels, and 4
    // and 5 mark defaults.
    const uint32_t d = device.ChannelDefaultMode == 1 ? 5 : 4;
    Plain[0] = {};
    for (uint32_t code = 1; code < BLT_FORMAT_PLAIN_CODES; ++code) {
        const Row& row = kRows[code];
        const Layout l = Parse(row);
        BltFormatEntry& e = Plain[code];
        e = {};
        e.TypeFlags = row.Type;
        e.BitsPerElement = row.Bits;
        e.ChannelCount = row.Count;
        bool colour = false;
        for (uint32_t i = 0; i < l.Count; ++i) colour |= l.Ch[i].Letter != 'A';
        // Missing colour channels take the device's default, except in the alpha-only formats.
        e.ChannelSource[0] = e.ChannelSource[1] = e.ChannelSource[2] = colour ? d : 4;
        e.ChannelSource[3] = 5;
        // Replaces the defaults for the channels the format stores. Format 77, "B5 G6 R5", ends
        // with sources {2, 1, 0, 5} and bits 5, 6 and 5 for red, green and blue; format 114, "L8
        // A8", ends with sources {0, 0, 0, 1}.
        for (uint32_t i = 0; i < l.Count; ++i) {
            const Chan& c = l.Ch[i];
            if (c.Letter == 'L' || c.Letter == 'I') {
                for (uint32_t k = 0; k < (c.Letter == 'I' ? 4u : 3u); ++k) {
                    e.ChannelSource[k] = i;
                    e.ChannelBits[k] = c.Width;
                }
            } else {
                e.ChannelSource[c.From] = i;
                e.ChannelBits[c.From] = c.Width;
            }
        }
        e.Pack = kPack[code];
        e.Unpack = kUnpack[code];
    }
    for (uint32_t i = 0; i < BLT_FORMAT_PLANAR_CODES; ++i) {
        for (uint32_t plane = 0; plane < 3; ++plane) {
            const PlanarPlane& p = kPlanar[i].Planes[plane];
            BltFormatEntry& e = Planar[i][plane];
            e = {};
            // A plane the format lacks keeps its cleared entry, which FormatEntry still returns as
            // a valid pointer.
            if (p.Bits == 0) continue;
            e.TypeFlags = BLT_TYPE_UNORM;
            e.BitsPerElement = p.Bits;
            e.ChannelCount = p.Count;
            for (uint32_t k = 0; k < 4; ++k) e.ChannelSource[k] = p.Bytes[k];
        }
    }
    return true;
}

// The plane is ignored for plain formats. Null comes back for 148, for codes past the planar range
// and for planes above 2. The pointer leads into this table and lives only as long as it does.
const BltFormatEntry* BltFormatTable::FormatEntry(uint32_t format, uint32_t plane) const {
    if (format < BLT_FORMAT_PLAIN_CODES) return &Plain[format];
    if (!bBltIsPlanarFormat(format) || plane > 2) return nullptr;
    return &Planar[kPlanarIndex[format - 145]][plane];
}

uint32_t BltFormatTable::ElementBytes(uint32_t format, uint32_t plane) const {
    const BltFormatEntry* e = FormatEntry(format, plane);
    // The division rounds down, so the 1-bit format 55 gives 0, the same answer as an unknown
    // format.
    return e ? e->BitsPerElement / 8 : 0;
}

uint32_t BltFormatTable::MaxChannelBits(uint32_t format) const {
    const BltFormatEntry* e = FormatEntry(format, 0);
    if (e == nullptr) return 0;
    uint32_t m = 0;
    for (uint32_t b : e->ChannelBits) m = b > m ? b : m;
    return m;
}

// When it answers BLT_UNSUPPORTED, the element has not been touched.
uint32_t BltFormatTable::PackPixel(uint32_t format, const float* color, uint32_t bitIndex, void* element,
                                   uint32_t writeMask, uint32_t srgb) const {
    const BltFormatEntry* e = FormatEntry(format, 0);
    if (e == nullptr || e->Pack == nullptr) return BLT_UNSUPPORTED;
    // Works on a copy so that the sRGB step leaves the caller's colour as it was. Alpha is not
    // converted.
    float c[4] = {color[0], color[1], color[2], color[3]};
    if (srgb)
        for (uint32_t k = 0; k < 3; ++k) c[k] = SrgbEncode(c[k]);
    e->Pack(c, bitIndex, element, writeMask);
    return BLT_OK;
}

uint32_t BltFormatTable::UnpackPixel(uint32_t format, const void* element, uint32_t bitIndex, float* color,
                                     uint32_t srgb) const {
    const BltFormatEntry* e = FormatEntry(format, 0);
    if (e == nullptr || e->Unpack == nullptr) return BLT_UNSUPPORTED;
    // The routine fills all four channels first, then the colours are made linear in place. On
    // BLT_UNSUPPORTED the caller's array keeps its old contents.
    e->Unpack(element, bitIndex, color);
    if (srgb)
        for (uint32_t k = 0; k < 3; ++k) color[k] = SrgbDecode(color[k]);
    return BLT_OK;
}
