// Family-6 format questions over the shared format table.
#include "blt_format6.h"

namespace {

// Answers format questions with hardware register codes. Single-plane codes are looked up in a
// range table and planar codes 145 to 153 in a per-plane table, while number type, blending and
// channel order come from the shared format table. A code missing from the shared table reads as
// having no flags, so the answers built on flags still have a defined result. Some answers rest on
// others: SourceFormat6 asks BlendClamp6, which asks BlendBypass6, so a change to the last moves
// all three. There is no state and no required call order.
struct HwRange {
    uint8_t first, last, hw;
};

// Hardware format numbers of the single-plane codes; codes not listed have none.
constexpr HwRange kHwFormats[] = {
    {1, 1, 35},     {2, 3, 34},     {4, 4, 48},     {5, 6, 47},     {7, 7, 32},     {8, 11, 31},
    {12, 12, 30},   {13, 14, 29},   {15, 15, 28},   {17, 17, 28},   {18, 21, 25},   {22, 23, 27},
    {24, 24, 22},   {25, 28, 26},   {29, 29, 16},   {30, 33, 15},   {34, 35, 14},   {36, 37, 13},
    {38, 39, 17},   {40, 43, 7},    {44, 44, 6},    {45, 49, 5},    {50, 54, 1},    {55, 55, 37},
    {56, 56, 1},    {57, 57, 5},    {58, 58, 6},    {59, 59, 14},   {60, 60, 1},    {61, 61, 5},
    {62, 62, 6},    {63, 63, 14},   {64, 64, 5},    {65, 65, 6},    {66, 66, 14},   {67, 67, 43},
    {68, 68, 39},   {69, 69, 40},   {70, 70, 49},   {71, 71, 50},   {72, 72, 51},   {73, 74, 52},
    {75, 76, 53},   {77, 77, 8},    {78, 80, 10},   {81, 83, 26},   {84, 85, 8},    {86, 89, 12},
    {90, 91, 3},    {92, 99, 11},   {100, 101, 2},  {102, 106, 26}, {107, 107, 35}, {108, 108, 34},
    {109, 109, 32}, {110, 111, 31}, {112, 112, 18}, {113, 113, 2},  {114, 114, 7},  {115, 115, 15},
    {116, 116, 16}, {117, 117, 30}, {118, 118, 23}, {119, 119, 24}, {120, 120, 23}, {121, 122, 13},
    {123, 124, 5},  {125, 126, 1},  {127, 128, 13}, {129, 130, 5},  {131, 132, 1},  {133, 134, 13},
    {135, 136, 5},  {137, 138, 1},  {139, 140, 29}, {141, 142, 15}, {143, 144, 7},
};

// Planar codes 145..153 by plane; 148 has none.
constexpr uint8_t kPlanarHw[9][3] = {
    {7, 26, 0}, {7, 26, 0}, {1, 1, 1}, {0, 0, 0}, {1, 7, 0}, {1, 7, 0}, {7, 26, 0}, {7, 26, 0}, {26, 26, 0},
};

uint32_t Flags(const BltFormatTable& table, uint32_t code) {
    const BltFormatEntry* e = table.FormatEntry(code, 0);
    return e ? e->TypeFlags : 0;
}

}  // namespace

uint32_t IsRenderable6(uint32_t code) {
    return !((code >= 4 && code <= 6) || code == 55 || (code >= 67 && code <= 76));
}

// The ranges do not overlap, so the first match is the answer: code 82 falls in 81 to 83 and gives
// 26. Codes 0 and 16 lie in no range and give 0, as does a planar slot above 2.
uint32_t HwTexFormat6(uint32_t code, uint32_t slot) {
    if (code >= 145 && code <= 153) return slot < 3 ? kPlanarHw[code - 145][slot] : 0;
    for (const HwRange& r : kHwFormats)
        if (code >= r.first && code <= r.last) return r.hw;
    return 0;
}

// A code that cannot be a target gives 0 even when it has a texture number: code 5 samples as 47
// but has no surface format.
uint32_t HwFormat6(uint32_t code, uint32_t slot) {
    if (!IsRenderable6(code)) return 0;
    // As targets these four codes use 26 for each slot, although HwTexFormat6 gives 7 for their
    // plane 0.
    if (code == 145 || code == 146 || code == 151 || code == 152) return 26;
    return HwTexFormat6(code, slot);
}

uint32_t DepthFormat6(uint32_t code) {
    if (code == 15) return 7;
    if (code >= 34 && code <= 37) return 6;
    if (code == 38 || code == 39) return 3;
    if (code == 45 || code == 46) return 1;
    if (code == 112) return 5;
    return 0;
}

uint32_t IsSigned6(const BltFormatTable& table, uint32_t code, uint32_t) { return Flags(table, code) & 1; }

// Bit 1 of the flags wins over bit 2, and bit 0 then adds the sign: flags 4 give 4, flags 5 give
// 5. The fill in SetKindState relies on 4 meaning unsigned integer and 5 signed integer.
uint32_t NumberType6(const BltFormatTable& table, uint32_t code) {
    const uint32_t f = Flags(table, code);
    if (f & 2) return f & 1;
    if (f & 4) return 4 + (f & 1);
    return 7;
}

uint32_t NumberFormat6(const BltFormatTable& table, uint32_t code) {
    const uint32_t f = Flags(table, code);
    return (f & 2) ? 0 : (f & 4) ? 1 : 2;
}

uint32_t NotNormalised6(const BltFormatTable& table, uint32_t code) { return (Flags(table, code) & 2) ? 0 : 1; }

// The listed codes bypass blending before the table is consulted, so they do so even without an
// entry; any other code without one gives 0.
uint32_t BlendBypass6(const BltFormatTable& table, uint32_t code) {
    if (code == 15 || code == 55 || (code >= 67 && code <= 76) || code == 112) return 1;
    if (table.FormatEntry(code, 0) == nullptr) return 0;
    return (Flags(table, code) >> 2) & 1;
}

// Here a missing entry gives 1, unlike the 0 BlendBypass6 gives for an unlisted code.
uint32_t BlendClamp6(const BltFormatTable& table, uint32_t code) {
    if (table.FormatEntry(code, 0) == nullptr) return 1;
    return (BlendBypass6(table, code) != 1 && (Flags(table, code) & 2)) ? 1 : 0;
}

uint32_t BlendFloat32_6(const BltFormatTable& table, uint32_t code, bool c15) {
    if (c15) return 0;
    const uint32_t f = Flags(table, code), w = table.MaxChannelBits(code);
    // Formats with flag 8 may have channels of up to 16 bits and still give 0; others only up to
    // 11, so a 16-bit channel without that flag gives 1.
    if ((f & 8) ? w <= 16 : w <= 11) return 0;
    return 1;
}

uint32_t SourceFormat6(const BltFormatTable& table, uint32_t code, bool c15) {
    const uint32_t f = Flags(table, code), w = table.MaxChannelBits(code);
    if (c15) return (((f & 2) && w < 12) || ((f & 8) && w <= 16)) ? 1 : 0;
    // Without C15 the format must also pass BlendClamp6, which shuts out the codes that bypass
    // blending. An 11-bit channel qualifies, a 12-bit one does not.
    return ((f & 2) && BlendClamp6(table, code) && w < 12) ? 1 : 0;
}

uint32_t ComponentSwap6(const BltFormatTable& table, uint32_t code) {
    if (code >= 145 && code <= 153) return code == 153 ? 1 : 0;
    const BltFormatEntry* e = table.FormatEntry(code, 0);
    if (e == nullptr) return 0;
    // The order of channel sources is matched against the patterns of each channel count: four
    // channels in order 2, 1, 0, 3 give swap 1. With two to four channels an unmatched order falls
    // to 3, with one channel to 0.
    const uint32_t* s = e->ChannelSource;
    switch (e->ChannelCount) {
    case 1:
        if (s[0] == 0 || s[1] == 1) return 0;
        if (s[1] == 0) return 1;
        if (s[2] == 0) return 2;
        if (s[3] == 0) return 3;
        return 0;
    case 2:
        if (s[0] == 0 && s[1] == 1) return 0;
        if (s[0] == 0 && s[3] == 1) return 1;
        if (s[0] == 1 && s[1] == 0) return 2;
        return 3;
    case 3:
        if (s[0] == 0 && s[1] == 1 && s[2] == 2) return 0;
        if (s[0] == 0 && s[1] == 1 && s[3] == 2) return 1;
        if (s[0] == 2 && s[1] == 1 && s[2] == 0) return 2;
        return 3;
    case 4:
        if (s[0] == 0 && s[1] == 1 && s[2] == 2 && s[3] == 3) return 0;
        if (s[0] == 2 && s[1] == 1 && s[2] == 0 && s[3] == 3) return 1;
        if (s[0] == 3 && s[1] == 2 && s[2] == 1 && s[3] == 0) return 2;
        return 3;
    default:
        return 0;
    }
}

uint32_t ChannelSelect6(const BltFormatTable& table, uint32_t code, uint32_t channel, uint32_t slot) {
    const BltFormatEntry* e = table.FormatEntry(code, slot);
    // A missing entry or a channel above 3 gives 4, one past the last real channel index.
    return (e && channel < 4) ? e->ChannelSource[channel] : 4;
}

uint32_t EndianCode6(uint32_t word) { return word <= 3 ? word : 0; }

uint32_t CanReadSrgb6(const BltFormatTable& table, uint32_t code) {
    // CopyProgram6 and SetCommonState both ask this, so that the pixel program and the target's
    // register bit agree on who does the sRGB conversion.
    return ((Flags(table, code) & 2) && HwTexFormat6(code, 0) == 26) ? 1 : 0;
}
