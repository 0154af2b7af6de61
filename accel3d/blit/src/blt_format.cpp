// The format table: element sizes of every code and the planar plane layouts. The channel
// layouts and the conversion routines join with the format work.
#include "blt_format.h"
#include "blt_alloc.h"
#include "blt_device.h"

namespace {

// BitsPerElement of codes 0..144 (block formats 70 to 76 hold 8, whatever their block size).
constexpr uint8_t kBits[BLT_FORMAT_PLAIN_CODES] = {
    0,                                                   // 0
    128, 128, 128, 96, 96, 96, 64, 64, 64, 64,           // 1..10
    64, 64, 64, 64, 64, 40, 64, 32, 32, 32,              // 11..20
    32, 32, 32, 32, 32, 32, 32, 32, 32, 32,              // 21..30
    32, 32, 32, 32, 32, 32, 32, 32, 32, 16,              // 31..40
    16, 16, 16, 16, 16, 16, 16, 16, 16, 8,               // 41..50
    8, 8, 8, 8, 1, 8, 16, 16, 32, 8,                     // 51..60
    16, 16, 32, 16, 16, 32, 32, 16, 16, 8,               // 61..70
    8, 8, 8, 8, 8, 8, 16, 16, 16, 16,                    // 71..80
    32, 32, 32, 16, 16, 16, 16, 16, 16, 8,               // 81..90
    8, 16, 16, 16, 16, 16, 16, 16, 16, 8,                // 91..100
    8, 32, 32, 32, 32, 32, 128, 128, 64, 64,             // 101..110
    64, 32, 8, 16, 32, 32, 64, 32, 32, 32,               // 111..120
    32, 32, 16, 16, 8, 8, 32, 32, 16, 16,                // 121..130
    8, 8, 32, 32, 16, 16, 8, 8, 64, 64,                  // 131..140
    32, 32, 16, 16,                                      // 141..144
};

struct PlanarRow {
    uint32_t Code;
    uint8_t Bits[3];
};
constexpr PlanarRow kPlanar[BLT_FORMAT_PLANAR_CODES] = {
    {145, {16, 32, 0}}, {146, {16, 32, 0}}, {147, {8, 8, 8}},   {149, {8, 16, 0}},
    {150, {8, 16, 0}},  {151, {16, 32, 0}}, {152, {16, 32, 0}}, {153, {32, 32, 0}},
};

int PlanarIndex(uint32_t format) {
    for (uint32_t i = 0; i < BLT_FORMAT_PLANAR_CODES; ++i)
        if (kPlanar[i].Code == format) return (int)i;
    return -1;
}

}  // namespace

bool bBltIsPlanarFormat(uint32_t format) { return format >= 145 && format <= 153 && format != 148; }
bool bBltIs420Format(uint32_t format) { return format == 147 || format == 149 || format == 150; }

bool bBltHasAlpha(uint32_t format) {
    switch (format) {
        case 1: case 2: case 3: case 7: case 8: case 9: case 10: case 11: case 18: case 19:
        case 25: case 26: case 27: case 28: case 54: case 78: case 81:
            return true;
        default:
            return false;
    }
}

void BltFormatTable::Destroy(uint32_t deleteFlag) {
    this->~BltFormatTable();
    if (deleteFlag) vBltLibFree(this);
}

bool BltFormatTable::Fill(const BltDevice& device) {
    const uint32_t d = device.ChannelDefaultMode == 1 ? 5 : 4;
    for (uint32_t code = 1; code < BLT_FORMAT_PLAIN_CODES; ++code) {
        BltFormatEntry& e = Plain[code];
        e.ChannelSource[0] = e.ChannelSource[1] = e.ChannelSource[2] = d;
        e.ChannelSource[3] = 5;
        e.BitsPerElement = kBits[code];
    }
    for (uint32_t i = 0; i < BLT_FORMAT_PLANAR_CODES; ++i) {
        for (uint32_t plane = 0; plane < 3; ++plane) {
            Planar[i][plane].TypeFlags = kPlanar[i].Bits[plane] ? 2 : 0;
            Planar[i][plane].BitsPerElement = kPlanar[i].Bits[plane];
        }
    }
    return true;
}

const BltFormatEntry* BltFormatTable::FormatEntry(uint32_t format, uint32_t plane) const {
    if (format < BLT_FORMAT_PLAIN_CODES) return &Plain[format];
    const int i = PlanarIndex(format);
    if (i < 0 || plane > 2) return nullptr;
    return &Planar[i][plane];
}

uint32_t BltFormatTable::ElementBytes(uint32_t format, uint32_t plane) const {
    const BltFormatEntry* e = FormatEntry(format, plane);
    return e ? e->BitsPerElement / 8 : 0;
}
