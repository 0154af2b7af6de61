// Format decoder: depth-stencil clear-value packing and the colour-format channel range test.
#include <cmath>
#include <cstring>
#include "addrlib/surfaddr_calc.h"
#include "surfaddr_bits.h"

using namespace surfaddr;

// A destroying delete, so it must run the destructor itself and return the memory through the
// client's callback instead of the global heap. The client value is read first because the
// object's fields cannot be used once the destructor has run.
void SurfAddrFormatDecoder::operator delete(SurfAddrFormatDecoder* p, std::destroying_delete_t) {
    uint32_t owner = p->client;
    p->~SurfAddrFormatDecoder();
    Free(p, owner);
}

#if SURFADDR_REVISION == 1

namespace {

// The numbers matter, not just their being distinct: bSurfAddrChannelsInRange compares kinds
// against 18, 21 and the span 31 to 34, and kDepthFormats repeats them as literals.
constexpr uint32_t KIND_UNORM = 13;
constexpr uint32_t KIND_UNORM24 = 14;
constexpr uint32_t KIND_FLOAT24 = 18;
constexpr uint32_t KIND_UINT = 25;
constexpr uint32_t KIND_FLOAT32 = 30;
constexpr uint32_t KIND_FLOAT16 = 31;
constexpr uint32_t KIND_FLOAT_SMALL = 33;

// Four slots with widths and offsets in bits; a width of zero marks an absent channel, and count
// is the number of present ones.
struct ChannelRecord {
    uint32_t width[4];
    uint32_t kind[4];
    uint32_t offset[4];
    uint32_t count;
    uint32_t spare;
};

// Packs the channels upward from bit 0. Widths 5, 6, 5 give offsets 0, 5, 11 and a count of 3,
// with the fourth slot left at zero.
void SetWidths(ChannelRecord* pRec, uint32_t w0, uint32_t w1 = 0, uint32_t w2 = 0, uint32_t w3 = 0) {
    *pRec = {};
    uint32_t w[4] = {w0, w1, w2, w3};
    uint32_t at = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        pRec->width[i] = w[i];
        pRec->offset[i] = w[i] ? at : 0;
        at += w[i];
        if (w[i]) ++pRec->count;
    }
}

uint32_t FloatBits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

// Scales to the channel maximum with eight extra fraction bits, then rounds. For 0.5 in 8 bits:
// 0.5 * 255 * 256 = 32640, plus 128 is 32768, divided by 256 gives 128.
uint32_t ConvertUnorm(float v, uint32_t kind, uint32_t w) {
    // The general path would turn exactly this value into 0: it scales to just under 128, floors
    // to 127, and 127 + 128 stays below 256.
    if (kind == KIND_UNORM24 && w == 24 && v == std::ldexp(1.0f, -25)) return 1;
    // Written as a negated test so that NaN gives 0 along with zero and negative values.
    if (!(v > 0.0f)) return 0;
    uint64_t maxv = (w >= 32) ? 0xFFFFFFFFull : ((1ull << w) - 1);
    if (v >= 1.0f) return static_cast<uint32_t>(maxv);
    float f = static_cast<float>(static_cast<double>(v) * static_cast<double>(maxv) * 256.0);
    if (f < std::ldexp(1.0f, -29)) return 0;
    uint64_t fl = static_cast<uint64_t>(std::floor(static_cast<double>(f)));
    return static_cast<uint32_t>((fl + 128) / 256);
}

// Packs a float into a four-bit exponent and w - 4 mantissa bits, dropping excess bits without
// rounding. Negative values and NaN become 0, and values from 1.0 upward are held at exponent 15
// with an empty mantissa.
uint32_t ConvertFloat24(float v, uint32_t w) {
    if (std::isinf(v)) return v > 0 ? 0xF00000u : 0;
    if (std::isnan(v) || !(v > 0.0f)) return 0;
    if (v >= 1.0f) return 15u << (w - 4);
    uint32_t bits = FloatBits(v);
    // For exponent fields 113 to 126 the low four bits equal the field minus 112, so masking
    // rebases the exponent. With w = 24, 0.5 is 0x3F000000, masked to 0x07000000 and shifted right
    // by 3 to 0xE00000.
    if (((bits >> 23) & 0xFF) > 112) return (bits & 0x7FFFFFFu) >> (27 - w);
    // Smaller values are scaled into the denormal range so that the mantissa shifts into place.
    // With w = 24, 2^-15 becomes 2^-127, whose bits 0x400000 shift to 0x080000.
    float scaled = static_cast<float>(static_cast<double>(v) * std::ldexp(1.0, -112));
    return FloatBits(scaled) >> (27 - w);
}

bool ConvertChannel(float depth, int32_t stencil, uint32_t kind, uint32_t w, uint32_t* pValue) {
    switch (kind) {
    case KIND_UNORM:
    case KIND_UNORM24: *pValue = ConvertUnorm(depth, kind, w); return true;
    case KIND_FLOAT24: *pValue = ConvertFloat24(depth, w); return true;
    case KIND_UINT: {
        // Stencil values are clamped to the channel: in 8 bits, 300 gives 255, and a negative
        // value also gives the maximum.
        uint32_t maxv = w >= 32 ? 0xFFFFFFFFu : ((1u << w) - 1);
        *pValue = stencil < 0 ? maxv : (static_cast<uint32_t>(stencil) > maxv ? maxv : static_cast<uint32_t>(stencil));
        return true;
    }
    case KIND_FLOAT32: *pValue = FloatBits(depth); return true;
    default: return false;
    }
}

struct DepthRow {
    uint32_t depthBits, depthKind, stencilBits, stencilKind;
};

// Indexed by the decoded format code. Rows 4 and 5 hold 24-bit float depth and rows 6 and 7 the
// 32-bit counterparts, which lets DepthStencilInfo switch by adding 2.
constexpr DepthRow kDepthFormats[8] = {
    {0, 0, 0, 0}, {16, 13, 0, 2}, {24, 14, 0, 2}, {24, 14, 8, 25},
    {24, 18, 0, 2}, {24, 18, 8, 25}, {32, 30, 0, 2}, {32, 30, 8, 25},
};

// Depth and stencil sizes reported by the code as given.
constexpr uint32_t kReportedBits[8][2] = {{0, 0}, {16, 0}, {24, 8}, {24, 8}, {24, 8}, {24, 8}, {32, 0}, {32, 8}};

void ColorWidths(uint32_t format, ChannelRecord* pRec) {
    switch (format) {
    case 1: SetWidths(pRec, 8); break;
    case 2: SetWidths(pRec, 4, 4); break;
    case 3: SetWidths(pRec, 2, 3, 3); break;
    case 5: case 6: SetWidths(pRec, 16); break;
    case 7: SetWidths(pRec, 8, 8); break;
    case 8: SetWidths(pRec, 5, 6, 5); break;
    case 9: SetWidths(pRec, 5, 5, 6); break;
    case 10: SetWidths(pRec, 5, 5, 5, 1); break;
    case 11: SetWidths(pRec, 4, 4, 4, 4); break;
    case 12: SetWidths(pRec, 1, 5, 5, 5); break;
    case 13: case 14: SetWidths(pRec, 32); break;
    case 15: case 16: SetWidths(pRec, 16, 16); break;
    case 17: case 18: SetWidths(pRec, 24, 8); break;
    case 19: case 20: SetWidths(pRec, 8, 24); break;
    case 21: case 22: SetWidths(pRec, 11, 11, 10); break;
    case 23: case 24: SetWidths(pRec, 10, 11, 11); break;
    case 25: SetWidths(pRec, 10, 10, 10, 2); break;
    case 26: SetWidths(pRec, 8, 8, 8, 8); break;
    case 27: SetWidths(pRec, 2, 10, 10, 10); break;
    case 28: SetWidths(pRec, 32, 8); break;
    case 29: case 30: SetWidths(pRec, 32, 32); break;
    case 31: case 32: SetWidths(pRec, 16, 16, 16, 16); break;
    case 34: case 35: SetWidths(pRec, 32, 32, 32, 32); break;
    default: SetWidths(pRec, 0); break;
    }
}

// Absent channels get kinds 1 to 3, which pass the range test, so they cannot make a format fail.
uint32_t KindOf(uint32_t i, uint32_t width, uint32_t numberFormat) {
    if (width == 0) {
        if (i < 3) return 2;
        return (numberFormat == 4 || numberFormat == 5) ? 1 : 3;
    }
    uint32_t nf = numberFormat;
    // A one-bit channel is treated as an integer for number formats 4 and 5 and as number format 0
    // otherwise.
    if (width == 1) nf = (numberFormat == 4 || numberFormat == 5) ? 4 : 0;
    switch (nf) {
    case 0: return KIND_UNORM;
    case 1: return 15;
    case 2: return 21;
    case 3: return 22;
    case 4: return KIND_UINT;
    case 5: return 26;
    case 6: return i < 3 ? 16 : KIND_UNORM;
    case 7:
        if (width == 32) return KIND_FLOAT32;
        if (width == 16) return KIND_FLOAT16;
        // Floats narrower than 10 bits are taken as the small-float kind as well.
        return KIND_FLOAT_SMALL;
    default: return 0;
    }
}

// Exchanges width and offset; the kinds stay with their slots.
void SwapChannels(ChannelRecord* pRec, uint32_t a, uint32_t b) {
    uint32_t w = pRec->width[a], o = pRec->offset[a];
    pRec->width[a] = pRec->width[b];
    pRec->offset[a] = pRec->offset[b];
    pRec->width[b] = w;
    pRec->offset[b] = o;
}

// Reorders by channel count; swap 0 or above 3 changes nothing. With four channels, swap 3
// rotates: widths 2, 10, 10, 10 become 10, 10, 10, 2 and offsets 0, 2, 12, 22 become 2, 12, 22, 0.
void ApplySwap(ChannelRecord* pRec, uint32_t swap) {
    if (swap < 1 || swap > 3) return;
    switch (pRec->count) {
    case 1:
        SwapChannels(pRec, 0, swap);
        break;
    case 2:
        if (swap == 1) SwapChannels(pRec, 1, 3);
        else if (swap == 2) SwapChannels(pRec, 0, 1);
        else SwapChannels(pRec, 0, 1), SwapChannels(pRec, 1, 3);
        break;
    case 3:
        if (swap == 1) SwapChannels(pRec, 2, 3);
        else if (swap == 2) SwapChannels(pRec, 0, 2);
        else SwapChannels(pRec, 0, 3), SwapChannels(pRec, 0, 2);
        break;
    case 4:
        if (swap == 1) SwapChannels(pRec, 0, 2);
        else if (swap == 2) SwapChannels(pRec, 0, 3), SwapChannels(pRec, 1, 2);
        else SwapChannels(pRec, 0, 3), SwapChannels(pRec, 0, 2), SwapChannels(pRec, 0, 1);
        break;
    default:
        break;
    }
}

}  // namespace

uint32_t SurfAddrCalc::DepthStencilInfo(const SurfAddrDepthStencilIn* pIn, SurfAddrDepthStencilOut* pOut) {
    if (ChecksSizes() &&
        (pIn->size != sizeof(SurfAddrDepthStencilIn) || pOut->size != sizeof(SurfAddrDepthStencilOut)))
        return SURFADDR_BADSIZE;
    // Codes above 7 fall back to row 0, which has no channels, so the buffer stays untouched and
    // the reported sizes are zero.
    uint32_t code = pIn->format <= 7 ? pIn->format : 0;
    uint32_t decoded = code;
    if (pDecoder->modeWord2 == 2 && (code == 4 || code == 5)) decoded = code + 2;
    const DepthRow& row = kDepthFormats[decoded];
    if (pOut->pBuffer != nullptr) {
        // Stencil follows depth directly. Code 3 fills bytes 0 to 2 with depth and byte 3 with
        // stencil; code 5 decoded as 7 needs five bytes.
        struct {
            uint32_t width, kind, offset;
        } channels[2] = {{row.depthBits, row.depthKind, 0}, {row.stencilBits, row.stencilKind, row.depthBits}};
        for (const auto& ch : channels) {
            uint32_t value = 0;
            if (ch.width == 0 || !ConvertChannel(pIn->depth, pIn->stencil, ch.kind, ch.width, &value)) continue;
            // Writes the low byte first by shifting, so the layout does not depend on the host's
            // byte order.
            for (uint32_t i = 0; i < ch.width / 8; ++i) pOut->pBuffer[ch.offset / 8 + i] = uint8_t(value >> (8 * i));
        }
    }
    pOut->stencilOffset = pDecoder->modeWord2 == 1 ? kReportedBits[code][1] * 64 : 0;
    pOut->zero = 0;
    pOut->depthBits = kReportedBits[code][0];
    pOut->stencilBits = kReportedBits[code][1];
    return SURFADDR_OK;
}

// Returns 1 when all four slots pass, after number format and channel order are resolved. The
// first failing slot ends the test with 0.
uint32_t bSurfAddrChannelsInRange(const SurfAddrFormatDecoder* pDecoder, uint32_t colorFormat, uint32_t numberFormat,
                                  uint32_t swap) {
    ChannelRecord rec;
    ColorWidths(colorFormat, &rec);
    uint32_t nf = numberFormat;
    switch (colorFormat) {
    // These colour formats are evaluated with number format 7 whatever the caller passes.
    case 6: case 14: case 16: case 22: case 24: case 30: case 32: case 35: nf = 7; break;
    default: break;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t w = rec.width[i];
        if (colorFormat == 17 || colorFormat == 19) rec.kind[i] = w == 8 ? KIND_UINT : w == 24 ? KIND_UNORM : 0;
        else if (colorFormat == 18 || colorFormat == 20 || colorFormat == 28)
            rec.kind[i] = w == 8 ? KIND_UINT : w == 24 ? KIND_FLOAT24 : w == 32 ? KIND_FLOAT32 : 0;
        else rec.kind[i] = KindOf(i, w, nf);
    }
    ApplySwap(&rec, swap);
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t k = rec.kind[i];
        // Channels up to 11 bits with a kind up to 21 pass at once, so 8-bit unorm passes. A
        // 16-bit unorm channel fails here and below, while a 16-bit float passes only when
        // modeWord1 is nonzero.
        if (rec.width[i] <= 11 && k <= 21) continue;
        bool wideKind = k == 18 || (k >= 31 && k <= 34);
        if (pDecoder->modeWord1 != 0 && wideKind) continue;
        return 0;
    }
    return 1;
}

#endif
