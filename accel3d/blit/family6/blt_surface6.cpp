// Family-6 surface register words.
#include "blt_surface6.h"
#include <cmath>
#include "blt_packets6.h"

namespace {

uint64_t Address(const BltSurfaceDesc& s, uint64_t offset) { return s.GpuAddress.Value() + offset; }

uint32_t Field(uint32_t v, uint32_t bits, uint32_t shift) { return (v & ((1u << bits) - 1)) << shift; }

}  // namespace

uint32_t MetaIsLinear6(uint32_t pitch, uint32_t paddedHeight, uint32_t setting2) {
    return setting2 != 0 && pitch * paddedHeight / setting2 < 0x80000 ? 1 : 0;
}

uint32_t ColorSizeWord6(uint32_t pitch, uint32_t paddedHeight) {
    const uint64_t elements = (uint64_t)pitch * paddedHeight;
    const uint32_t slice = (uint32_t)(elements / 64 - 1) & 0xFFFFF;
    uint32_t word = slice << 10 | ((pitch / 8 - 1) & 0x3FF);
    if (elements != ((uint64_t)slice + 1) * 64) word |= 0x3FFFFC00;
    return word;
}

uint32_t SurfaceBaseWord6(const BltSurfaceDesc& s, uint64_t offset) {
    return (uint32_t)(Address(s, offset) >> 8) | s.BaseTileSwizzle;
}

uint32_t SliceWord6(uint32_t sliceIndex) { return (sliceIndex & 0x7FF) * 8193; }

uint32_t ColorViewWord6(const BltSurfaceDesc& s, uint64_t offset) {
    if (s.TileMode != 0) return SliceWord6(s.SliceIndex);
    return ((uint32_t)Address(s, offset) & 0xFF) | 0xFFE000;
}

uint32_t ColorInfoWord6(const BltFormatTable& table, const BltSurfaceDesc& t, const BltColorInfo6& how) {
    const uint32_t f = t.Format;
    uint32_t w = EndianCode6(t.EndianSwap) | Field(HwFormat6(f, how.Slot), 6, 2) | Field(t.TileMode, 4, 8) |
                 Field(NumberType6(table, f), 3, 12);
    if (!how.FirstSourceLinear) w |= Field(ComponentSwap6(table, f), 2, 16);
    if ((t.Flags & 4) && t.MetaAllocation && t.Meta2Allocation) w |= 1u << 19;
    w |= BlendClamp6(table, f) << 20;
    if (t.MetaAllocation && (t.Flags & 0x20)) w |= 1u << 21;
    w |= BlendBypass6(table, f) << 22 | BlendFloat32_6(table, f, how.C15) << 23 | NotNormalised6(table, f) << 25 |
         SourceFormat6(table, f, how.C15) << 27;
    return w;
}

uint32_t DepthInfoWord6(const BltSurfaceDesc& d) {
    uint32_t w = (DepthFormat6(d.Format) & 7) | d.TileMode << 15;
    if (d.MetaAllocation) {
        w |= 1u << 25;
        if (d.MetaFlags & 2) w |= 1u << 31;
    }
    return w;
}

uint32_t DepthPreloadWindow6(const BltSurfaceDesc& d, uint32_t setting2) {
    if (setting2 != 0 && d.Pitch * d.PaddedHeight / setting2 > 0x80000) {
        const float a = (float)d.Width / (float)d.Height;
        const uint32_t p = (uint32_t)std::sqrt((float)setting2 * 524288.0f / a);
        const uint32_t w = (uint32_t)((float)p * a);
        const uint32_t u = (d.Width - w) >> 1, s = (d.Height - p) >> 1;
        return Field((d.Height - s) >> 5, 8, 24) | Field((d.Width - u) >> 5, 8, 16) | Field((s + 31) >> 5, 8, 8) |
               Field((u + 31) >> 5, 8, 0);
    }
    return ((d.Height - 1) >> 5) << 24 | ((d.Width - 1) & 0x1FE0) << 11;
}

void DepthMetaWords6(const BltSurfaceDesc& d, uint32_t setting2, bool w19, uint32_t* surface, uint32_t* preload) {
    *surface = *preload = 0;
    if (!d.MetaAllocation) return;
    uint32_t s = (d.MetaBlockWidth == 8 ? 1u : 0) | (d.MetaBlockHeight == 8 ? 2u : 0) | (d.MetaFlags & 1) << 2 | 8;
    if (!w19 && setting2 != 0) {
        s |= 0x20;
        if (d.Pitch * d.PaddedHeight / setting2 > 0x80000) s |= d.Pitch <= 512 ? 0x4400 : d.Pitch <= 1024 ? 0x2400 : 0x400;
        *preload = DepthPreloadWindow6(d, setting2);
    }
    *surface = s;
}

void TextureResourceWords6(const BltFormatTable& table, const BltSurfaceDesc& s, const BltTextureHow6& how,
                           uint32_t words[BLT6_TEXTURE_WORDS]) {
    const bool multisample = s.SampleCount >= 2;
    uint32_t dim = s.SliceIndex ? 5 : 1;
    if (multisample) dim = 6;
    if (s.Depth >= 2) dim = 2;
    words[0] = dim | Field(s.TileMode, 4, 3) | Field(s.IsDepth, 1, 7) | Field(s.Pitch / 8 - 1, 11, 8) |
               Field(s.Width - 1, 13, 19);
    words[1] = Field(s.Height - 1, 13, 0) | Field(s.Depth >= 2 ? s.Depth - 1 : 0, 13, 13) |
               Field(HwTexFormat6(s.Format, how.Resource), 6, 26);
    words[2] = words[3] = SurfaceBaseWord6(s, 0);

    uint32_t w4 = 0;
    for (uint32_t c = 0; c < 4; ++c) w4 |= IsSigned6(table, s.Format, c) << (2 * c);
    w4 |= Field(NumberFormat6(table, s.Format), 2, 8);
    if (how.Resource == 1 && bBltIsDepthStencilFormat(s.Format)) w4 = (w4 & ~0x2FFu) | 0x100;
    if (how.Srgb) w4 |= 1u << 11;
    w4 |= EndianCode6(s.EndianSwap) << 12;
    // Values above 3 are refused when the device is made; the index stays inside the table regardless.
    static const uint32_t kRequestSize[4] = {1, 2, 3, 0};
    uint32_t request = kRequestSize[how.Setting5 > 3 ? 3 : how.Setting5];
    if (request == 2 && s.TileMode <= 1 && table.ElementBytes(s.Format, how.Resource) == 1) request = 1;
    w4 |= request << 14;
    for (uint32_t c = 0; c < 4; ++c) w4 |= Field(ChannelSelect6(table, s.Format, c, how.Resource), 3, 16 + 3 * c);
    words[4] = w4;

    uint32_t w5 = 1 | Field(s.SliceIndex, 13, 4) | Field(s.SliceIndex, 13, 17);
    if (multisample) w5 = (w5 & ~0xFu) | (s.SampleCount >= 8 ? 3 : s.SampleCount >= 4 ? 2 : 1);
    words[5] = w5;
    words[6] = 0x80000030;
}

void BufferResourceWords6(const BltFormatTable& table, const BltSurfaceDesc& s, uint64_t offset,
                          uint32_t words[BLT6_TEXTURE_WORDS]) {
    const uint64_t a = Address(s, offset);
    const uint32_t b = table.ElementBytes(s.Format, 0);
    words[0] = (uint32_t)a;
    words[1] = b * s.Pitch - 1;
    words[2] = ((uint32_t)(a >> 32) & 0xFF) | Field(b, 11, 8) | Field(HwTexFormat6(s.Format, 0), 6, 20) |
               Field(NumberFormat6(table, s.Format), 2, 26) | IsSigned6(table, s.Format, 0) << 28 |
               EndianCode6(s.EndianSwap) << 30;
    words[3] = 1;
    words[4] = words[5] = 0;
    words[6] = 0xC0000000;
}

uint32_t SamplerWord6(uint32_t clampX, uint32_t clampY, uint32_t clampZ, bool bilinear) {
    const uint32_t filter = bilinear ? 1 : 0;
    return Field(clampX, 3, 0) | Field(clampY, 3, 3) | Field(clampZ, 3, 6) | filter << 9 | filter << 12;
}

uint32_t TargetRelocFlags6(uint32_t sampleIndex, const BltSurfaceDesc& t) {
    return ((sampleIndex * 2) & 0x7E) | (t.Flags & 0x40);
}

void WriteColorBase(BltPacketWriter6& w, const BltSurfaceDesc& t, uint64_t offset, const BltColorBaseHow6& how) {
    const uint32_t a = SurfaceBaseWord6(t, offset);
    w.Reloc(t.Allocation, a, 1, how.Target, 2, how.TargetFlags);
    w.WriteContextReg(0xA010 + how.Target, a);
    if (how.W12) w.WriteSurfaceBaseUpdate(how.DeviceId, 2u << how.Target);
    w.WriteContextReg(0xA020 + how.Target, ColorViewWord6(t, offset));
}

void WriteTextureResource(BltPacketWriter6& w, const BltFormatTable& table, const BltSurfaceDesc& s,
                          const BltTextureHow6& how) {
    uint32_t words[BLT6_TEXTURE_WORDS];
    TextureResourceWords6(table, s, how, words);
    w.Reloc(s.Allocation, words[2], 5, how.Resource, 4, 0);
    w.Reloc(s.Allocation, words[3], 32, how.Resource, 5, 0);
    w.WriteResourceWords(BLT6_TEXTURE_WORDS * how.Resource, words, BLT6_TEXTURE_WORDS);
}

void WriteBufferResource(BltPacketWriter6& w, const BltFormatTable& table, const BltSurfaceDesc& s,
                         uint32_t resource, uint64_t offset) {
    uint32_t words[BLT6_TEXTURE_WORDS];
    BufferResourceWords6(table, s, offset, words);
    w.RelocPair(s.Allocation, resource, {words[0], 48, 2}, {words[2], 98, 4});
    w.WriteResourceWords(BLT6_TEXTURE_WORDS * resource, words, BLT6_TEXTURE_WORDS);
}
