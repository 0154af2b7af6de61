// The pixel-format table every device owns: one entry per code 0..144, three per planar code,
// with the pack and unpack routines the CPU paths convert through.
#pragma once
#include <cstdint>

class BltDevice;

typedef void (*PFN_BLT_PACK)(const float* color, uint32_t bitIndex, void* element, uint32_t writeMask);
typedef void (*PFN_BLT_UNPACK)(const void* element, uint32_t bitIndex, float* color);

struct BltFormatEntry {
    uint32_t TypeFlags;  // bit 0 signed, 1 normalised, 2 integer, 3 float
    uint32_t BitsPerElement;
    uint32_t ChannelCount;
    uint32_t ChannelSource[4];  // stored position, 4 constant 0, 5 constant 1
    uint32_t ChannelBits[4];
    PFN_BLT_PACK Pack;
    PFN_BLT_UNPACK Unpack;
};
static_assert(sizeof(BltFormatEntry) == 52);

constexpr uint32_t BLT_FORMAT_PLAIN_CODES = 145;  // 0..144
constexpr uint32_t BLT_FORMAT_PLANAR_CODES = 8;   // 145, 146, 147, 149, 150, 151, 152, 153
constexpr uint32_t BLT_FORMAT_LAST = 153;

constexpr uint32_t BLT_TYPE_UNORM = 2;
constexpr uint32_t BLT_TYPE_SNORM = 3;
constexpr uint32_t BLT_TYPE_UINT = 4;
constexpr uint32_t BLT_TYPE_SINT = 5;
constexpr uint32_t BLT_TYPE_DEPTH_STENCIL = 6;  // unorm depth with uint stencil
constexpr uint32_t BLT_TYPE_FLOAT = 8;

// Format codes the library names.
constexpr uint32_t BLT_FMT_RGBA32_UINT = 2;
constexpr uint32_t BLT_FMT_D32F_S8 = 15;
constexpr uint32_t BLT_FMT_D32F_S8_PACKED = 16;
constexpr uint32_t BLT_FMT_R32_FLOAT_DEPTH = 34;
constexpr uint32_t BLT_FMT_R32_FLOAT = 35;
constexpr uint32_t BLT_FMT_RG8_UNORM = 40;
constexpr uint32_t BLT_FMT_RG8_UINT = 41;
constexpr uint32_t BLT_FMT_R8_UNORM = 50;
constexpr uint32_t BLT_FMT_R8_UINT = 51;
constexpr uint32_t BLT_FMT_BGRA8_UINT = 102;
constexpr uint32_t BLT_FMT_YUY2 = 145;  // Y0 U Y1 V
constexpr uint32_t BLT_FMT_UYVY = 146;  // U Y0 V Y1
constexpr uint32_t BLT_FMT_YV12 = 147;  // three 8-bit planes
constexpr uint32_t BLT_FMT_NV12 = 149;  // luma, then U V pairs
constexpr uint32_t BLT_FMT_NV21 = 150;  // luma, then V U pairs
constexpr uint32_t BLT_FMT_YVYU = 151;  // Y0 V Y1 U
constexpr uint32_t BLT_FMT_VYUY = 152;  // V Y0 U Y1
constexpr uint32_t BLT_FMT_AYUV = 153;  // V U Y A

bool bBltIsPlanarFormat(uint32_t format);  // 145..153 but 148
bool bBltIs420Format(uint32_t format);     // 147, 149, 150
bool bBltHasAlpha(uint32_t format);
bool bBltAlphaIgnored(uint32_t format);    // 79, 82, 83, 97
// Where the format's alpha field lies in its element (lowest bit and width); false without one.
bool bBltAlphaField(uint32_t format, uint32_t* offset, uint32_t* width);
bool bBltIsDepthStencilFormat(uint32_t format);  // 15, 16, 38, 112

// The numeric rules every routine is made of; results are truncated after the half-step.
uint32_t ulBltFloatToUnorm(float v, uint32_t bits);
uint32_t ulBltFloatToSnorm(float v, uint32_t bits);  // two's complement in the low `bits`
uint32_t ulBltFloatToUint(float v, uint32_t bits);
uint32_t ulBltFloatToSint(float v, uint32_t bits);   // two's complement in the low `bits`
float fBltUnormToFloat(uint32_t v, uint32_t bits);
float fBltSnormToFloat(uint32_t v, uint32_t bits);
float fBltSintToFloat(uint32_t v, uint32_t bits);
// Small floats: 16 (sign, 5, 10), 11 (5, 6) and 10 (5, 5) bits.
uint32_t ulBltFloatToSmall(float v, uint32_t bits);
float fBltSmallToFloat(uint32_t v, uint32_t bits);

float SrgbDecode(float x);
float SrgbEncode(float x);
float Power(float x, float y);
uint32_t Log2OfPowerOfTwo(uint32_t v);
uint32_t RawUintFormat(uint32_t format);

// Family subclasses own only their destructor.
class BltFormatTable {
public:
    virtual void Destroy(uint32_t deleteFlag);  // slot 0

    const BltFormatEntry* FormatEntry(uint32_t format, uint32_t plane) const;
    uint32_t ElementBytes(uint32_t format, uint32_t plane) const;
    uint32_t MaxChannelBits(uint32_t format) const;  // 0 without an entry
    uint32_t PackPixel(uint32_t format, const float* color, uint32_t bitIndex, void* element, uint32_t writeMask,
                       uint32_t srgb) const;
    uint32_t UnpackPixel(uint32_t format, const void* element, uint32_t bitIndex, float* color, uint32_t srgb) const;
    bool Fill(const BltDevice& device);

    BltFormatEntry Plain[BLT_FORMAT_PLAIN_CODES];
    BltFormatEntry Planar[BLT_FORMAT_PLANAR_CODES][3];

protected:
    ~BltFormatTable() = default;
};
