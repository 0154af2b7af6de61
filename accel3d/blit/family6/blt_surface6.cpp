// Family-6 surface register words.
#include "blt_surface6.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include "../src/blt_layout_common.h"
#include "blt_device6.h"
#include "blt_packets6.h"

namespace {

// Translates surface descriptions into the register and resource words of family 6 and binds the
// surfaces of a pass. The word functions compute values without side effects; the Write functions
// emit them with the relocations for their addresses and leave some values in the context's shadow
// block for EmitShadow. Targets, sources and samplers are bound for a pass as a whole, while
// UpdateRowAddresses rewrites just the addresses when a pass goes on from where op.RectsDone says
// it stopped. Tile mode 0 takes a separate path almost throughout, with byte offsets and buffer
// resources in place of textures.
uint64_t Address(const BltSurfaceDesc& s, uint64_t offset) { return s.GpuAddress.Value() + offset; }

// Masks before shifting, so a value that is too large loses its upper bits instead of spilling
// into the next field. The width must stay below 32.
uint32_t Field(uint32_t v, uint32_t bits, uint32_t shift) { return (v & ((1u << bits) - 1)) << shift; }

}  // namespace

// Both parts are stored minus one: a pitch of 256 and a height of 128 give 32768 / 64 - 1 = 511
// and 256 / 8 - 1 = 31, together 0x7FC1F.
uint32_t ColorSizeWord6(uint32_t pitch, uint32_t paddedHeight) {
    const uint64_t elements = (uint64_t)pitch * paddedHeight;
    const uint32_t slice = (uint32_t)(elements / 64 - 1) & 0xFFFFF;
    uint32_t word = slice << 10 | ((pitch / 8 - 1) & 0x3FF);
    // If the size is no multiple of 64 elements or does not fit 20 bits, the slice field is set to
    // its maximum instead of a value that is too small.
    if (elements != ((uint64_t)slice + 1) * 64) word |= 0x3FFFFC00;
    return word;
}

// Holds the address in units of 256 bytes, so the low eight bits are lost here. ColorViewWord6
// carries them for linear targets.
uint32_t SurfaceBaseWord6(const BltSurfaceDesc& s, uint64_t offset) {
    return (uint32_t)(Address(s, offset) >> 8) | s.BaseTileSwizzle;
}

// Multiplying by 8193, which is 1 + 2^13, writes the slice into two fields at once: slice 3 gives
// 0x6003. The mask to 11 bits keeps the copies from overlapping.
uint32_t SliceWord6(uint32_t sliceIndex) { return (sliceIndex & 0x7FF) * 8193; }

uint32_t ColorViewWord6(const BltSurfaceDesc& s, uint64_t offset) {
    if (s.TileMode != 0) return SliceWord6(s.SliceIndex);
    // A linear target has no slice to select; the field takes the address bits that
    // SurfaceBaseWord6 shifts out.
    return ((uint32_t)Address(s, offset) & 0xFF) | 0xFFE000;
}

uint32_t ColorInfoWord6(const BltFormatTable& table, const BltSurfaceDesc& t, const BltColorInfo6& how) {
    const uint32_t f = t.Format;
    uint32_t w = EndianCode6(t.EndianSwap) | Field(HwFormat6(f, how.Slot), 6, 2) | Field(t.TileMode, 4, 8) |
                 Field(NumberType6(table, f), 3, 12);
    // The component swap stays 0 when the first source is linear.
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

// Gives a window in units of 32 pixels, with its end in the upper two bytes and its start in the
// lower two. The full surface is used while it fits the budget of setting2 times 0x80000 elements:
// 1920 x 1080 gives 1079 >> 5 = 33 and 1919 >> 5 = 59, so 0x213B0000.
uint32_t DepthPreloadWindow6(const BltSurfaceDesc& d, uint32_t setting2) {
    if (setting2 != 0 && d.Pitch * d.PaddedHeight / setting2 > 0x80000) {
        const float a = (float)d.Width / (float)d.Height;
        // Shrinks to a centred window of the same aspect ratio and about the allowed area. For
        // 2048 x 2048 and setting2 = 1 both sides are 724 and the margins 662, which gives 43 for
        // the ends, 21 for the starts and 0x2B2B1515 in all.
        const uint32_t p = (uint32_t)std::sqrt((float)setting2 * 524288.0f / a);
        const uint32_t w = (uint32_t)((float)p * a);
        const uint32_t u = (d.Width - w) >> 1, s = (d.Height - p) >> 1;
        // Ends round down and starts round up, so the window does not grow past the centred area.
        return Field((d.Height - s) >> 5, 8, 24) | Field((d.Width - u) >> 5, 8, 16) | Field((s + 31) >> 5, 8, 8) |
               Field((u + 31) >> 5, 8, 0);
    }
    return ((d.Height - 1) >> 5) << 24 | ((d.Width - 1) & 0x1FE0) << 11;
}

void DepthMetaWords6(const BltSurfaceDesc& d, uint32_t setting2, bool w19, uint32_t* surface, uint32_t* preload) {
    *surface = *preload = 0;
    if (!d.MetaAllocation) return;
    uint32_t s = (d.MetaBlockWidth == 8 ? 1u : 0) | (d.MetaBlockHeight == 8 ? 2u : 0) | (d.MetaFlags & 1) << 2 | 8;
    // With setting2 at 0 or W19 set, the preload word stays 0. The test also protects the division
    // below.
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
    // Later lines override earlier ones: a depth of 2 or more wins over multisampling, and that
    // wins over a slice index.
    uint32_t dim = s.SliceIndex ? 5 : 1;
    if (multisample) dim = 6;
    if (s.Depth >= 2) dim = 2;
    // Sizes are stored minus one, the pitch in units of 8, so 256 is stored as 31. A pitch below 8
    // would wrap around.
    words[0] = dim | Field(s.TileMode, 4, 3) | Field(s.IsDepth, 1, 7) | Field(s.Pitch / 8 - 1, 11, 8) |
               Field(s.Width - 1, 13, 19);
    words[1] = Field(s.Height - 1, 13, 0) | Field(s.Depth >= 2 ? s.Depth - 1 : 0, 13, 13) |
               Field(HwTexFormat6(s.Format, how.Resource), 6, 26);
    // The same address stands in two words, which is why WriteTextureResource adds a relocation
    // for each of them.
    words[2] = words[3] = SurfaceBaseWord6(s, 0);

    uint32_t w4 = 0;
    for (uint32_t c = 0; c < 4; ++c) w4 |= IsSigned6(table, s.Format, c) << (2 * c);
    w4 |= Field(NumberFormat6(table, s.Format), 2, 8);
    // Resource 1 of a depth-stencil format loses its sign bits, and its number format becomes 1,
    // whatever the format table says.
    if (how.Resource == 1 && bBltIsDepthStencilFormat(s.Format)) w4 = (w4 & ~0x2FFu) | 0x100;
    if (how.Srgb) w4 |= 1u << 11;
    w4 |= EndianCode6(s.EndianSwap) << 12;
    // Values above 3 are refused when the device is made; the index stays inside the table regardless.
    static const uint32_t kRequestSize[4] = {1, 2, 3, 0};
    uint32_t request = kRequestSize[how.Setting5 > 3 ? 3 : how.Setting5];
    // Linear surfaces with one-byte elements take request code 1 where the setting would give 2.
    if (request == 2 && IsLinearCode(s.TileMode) && table.ElementBytes(s.Format, how.Resource) == 1) request = 1;
    w4 |= request << 14;
    for (uint32_t c = 0; c < 4; ++c) {
        // The dither texture feeds channel 0 to the first three outputs and code 4 to the last,
        // regardless of its format.
        const uint32_t select = how.Dither ? (c < 3 ? 0 : 4) : ChannelSelect6(table, s.Format, c, how.Resource);
        w4 |= Field(select, 3, 16 + 3 * c);
    }
    words[4] = w4;

    // The slice is written to both fields, so the range covers that single slice.
    uint32_t w5 = 1 | Field(s.SliceIndex, 13, 4) | Field(s.SliceIndex, 13, 17);
    // For a multisampled surface the low four bits hold the base-2 logarithm of the sample count
    // instead: 4 samples give 2.
    if (multisample) w5 = (w5 & ~0xFu) | (s.SampleCount >= 8 ? 3 : s.SampleCount >= 4 ? 2 : 1);
    words[5] = w5;
    words[6] = 0x80000030;
}

// The range covers one pitch of elements and not the height: 4-byte elements with a pitch of 8192
// give 32767 as the last byte. Later rows are reached by calling again with a larger offset.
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

// One filter bit goes into two fields. Clamp 2 on the three axes with bilinear filtering gives
// 0x92 | 0x200 | 0x1000 = 0x1292.
uint32_t SamplerWord6(uint32_t clampX, uint32_t clampY, uint32_t clampZ, bool bilinear) {
    const uint32_t filter = bilinear ? 1 : 0;
    return Field(clampX, 3, 0) | Field(clampY, 3, 3) | Field(clampZ, 3, 6) | filter << 9 | filter << 12;
}

uint32_t TargetRelocFlags6(uint32_t sampleIndex, const BltSurfaceDesc& t) {
    return ((sampleIndex * 2) & 0x7E) | (t.Flags & 0x40);
}

void WriteColorBase(BltPacketWriter6& w, const BltSurfaceDesc& t, uint64_t offset, const BltColorBaseHow6& how) {
    const uint32_t a = SurfaceBaseWord6(t, offset);
    // The relocation describes dword 2 of the next packet, the value of the base register, so no
    // other write may come between them.
    w.Reloc(t.Allocation, a, 1, how.Target, 2, how.TargetFlags);
    w.WriteContextReg(0xA010 + how.Target, a);
    if (how.W12) w.WriteSurfaceBaseUpdate(how.DeviceId, 2u << how.Target);
    // Written together with the base because a linear offset need not be a multiple of 256; the
    // two words have to describe the same address.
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

// ---- pass bindings ----

namespace {

BltColorBaseHow6 ColorBaseHow(const BltDevice6& d, const BltOpState& op, uint32_t i, const BltSurfaceDesc& t) {
    return {i, TargetRelocFlags6(op.SampleIndex, t), d.W(12), d.DeviceId};
}

BltTextureHow6 TextureHow(const BltDevice6& d, const BltOpState& op, uint32_t k) {
    return {k, d.Setting5, WantsSrgbRead(op, k) != 0};
}

// The screen scissor keeps its bits 15 and 31 and takes the surface's size as its far corner.
void SetScissor(BltRegShadow6& s, const BltSurfaceDesc& t) {
    // A far corner of 1024 x 768 is stored as 0x03000400. With several targets, the last one bound
    // decides.
    s.ScissorBottomRight = (s.ScissorBottomRight & 0x80008000) | (t.Pitch & 0x7FFF) | (t.PaddedHeight & 0x7FFF) << 16;
}

uint32_t Bytes(const BltDevice6& d, const BltSurfaceDesc& s) { return d.FormatTable->ElementBytes(s.Format, 0); }

uint64_t RectArea(const BltRect& r) {
    // Widened before the multiplication, so that large rectangles do not overflow 32 bits.
    return (uint64_t)(uint32_t)(r.right - r.left) * (uint32_t)(r.bottom - r.top);
}

}  // namespace

void WriteColorTargets(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    BltRegShadow6& s = ctx.RegShadow;
    const bool firstSourceLinear = op.SourceCount > 0 && op.Sources && op.Sources[0].TileMode == 0;
    for (uint32_t i = 0; i < op.TargetCount && i < 8; ++i) {
        const BltSurfaceDesc& t = op.Targets[i];
        // On C15 chips a pass with ResolveMode 1 writes target 0 alone; the other targets are
        // bound with an empty mask.
        uint32_t m = d.C(15) && i != 0 && op.ResolveMode == 1 ? 0 : 15;
        if (op.WriteMask) m &= op.WriteMask;
        // A gradient leaves the fourth channel of the target untouched.
        if (op.Kind == BLT_KIND_GRADIENT) m &= 7;
        // Four bits per target: two targets with full masks give 0xFF. The mask builds up from the
        // zero that BeginState left.
        s.TargetMask |= m << (4 * i);
        w.WriteContextReg(0xA08E, s.TargetMask);
        w.WriteContextReg(0xA08F, s.TargetMask);
        SetScissor(s, t);

        uint32_t size = ColorSizeWord6(t.Pitch, t.PaddedHeight);
        if (IsBufferPass(op) || ((op.OpFlags & (1u << 17)) && t.TileMode == 0)) size = BLT6_LINEAR_BUFFER_SIZE_WORD;
        uint32_t info = ColorInfoWord6(*d.FormatTable, t, {i, d.C(15), firstSourceLinear});
        WriteColorBase(w, t, 0, ColorBaseHow(d, op, i, t));
        w.WriteContextReg(0xA018 + i, size);

        uint32_t mask = 0;
        // Metadata is bound just for tile modes from 2 up and outside ResolveMode 2. Otherwise the
        // mask register gets 0, and the metadata addresses are not written.
        if (t.TileMode >= 2 && t.MetaAllocation && op.ResolveMode != 2) {
            // The clear colour registers exist once and not per target, so target 0 supplies them.
            if (i == 0 && (t.Flags & BLT_DESC_COLOR_META)) {
                std::memcpy(s.ClearColor, t.ClearValue, sizeof(s.ClearColor));
                w.WriteContextRegs(0xA048, s.ClearColor, 4);
            }
            const uint32_t meta = (uint32_t)(t.MetaAddress.Value() >> 8);
            w.Reloc(t.MetaAllocation, meta, 55, i, 2, 0);
            w.WriteContextReg(0xA030 + i, meta);
            mask = t.MetaPitch & 0xFFF;
            if (t.Meta2Allocation) {
                const uint32_t meta2 = (uint32_t)(t.Meta2Address.Value() >> 8) | t.Meta2TileSwizzle;
                w.Reloc(t.Meta2Allocation, meta2, 54, i, 2, 0);
                w.WriteContextReg(0xA038 + i, meta2);
                mask |= t.Meta2Size << 12;
                if (t.Flags & BLT_DESC_BOTH_META) info |= 1u << 19;
            }
        }
        w.WriteContextReg(0xA040 + i, mask);
        // Comes last because the metadata branch may still add bit 19 to the info word.
        w.WriteContextReg(0xA028 + i, info);
    }
}

void WriteDepthTarget(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    if (op.DepthTarget == nullptr) return;
    const BltSurfaceDesc& t = *op.DepthTarget;
    const BltDevice6& d = ctx.Device6();
    BltRegShadow6& s = ctx.RegShadow;
    SetScissor(s, t);
    const uint32_t base = SurfaceBaseWord6(t, 0);
    w.Reloc(t.Allocation, base, 3, 0, 2, TargetRelocFlags6(op.SampleIndex, t));
    w.WriteContextReg(0xA003, base);
    if (d.W(12)) w.WriteSurfaceBaseUpdate(d.DeviceId, 1);
    w.WriteContextReg(0xA004, DepthInfoWord6(t));
    w.WriteContextReg(0xA000, ColorSizeWord6(t.Pitch, t.PaddedHeight));
    w.WriteContextReg(0xA001, SliceWord6(t.SliceIndex));
    // The padded height counts in blocks of 8 minus one: 1088 gives 135. It must be at least 8.
    w.WriteContextReg(0xA34D, t.PaddedHeight / 8 - 1);

    uint32_t h = 0, surface = 0, preload = 0;
    if (t.MetaAllocation) {
        const uint32_t stencil = t.ClearValue[1] & 0xFF;
        // The clear values and compare words go to the shadow block alone and reach the GPU with
        // EmitShadow, so this function has to run first.
        s.DepthClear = t.ClearValue[0];
        s.StencilClear = (s.StencilClear & 0xFF00FF00) | (t.ClearValue[2] & 0xFF) << 16 | stencil;
        s.CompareState[0] = (s.CompareState[0] & ~0xFF0u) | stencil << 4;
        // The second compare value is the stencil clear value plus one, kept to a byte: 255 wraps
        // to 0.
        if (d.W(11)) s.CompareState[1] = (s.CompareState[1] & ~0xFF0u) | ((stencil + 1) & 0xFF) << 4;
        // The expand operation passes 0 for both overrides, whatever the surface flags ask for.
        const bool notKind9 = op.Kind != BLT_KIND_DEPTH_STENCIL_EXPAND;
        ctx.SetDepthStencilOverride(notKind9 && (t.Flags & 8) ? 1 : 0, notKind9 && (t.Flags & 0x10) ? 1 : 0,
                                    t.Flags & 1, (t.Flags >> 1) & 1);
        h = (uint32_t)(t.MetaAddress.Value() >> 8);
        w.Reloc(t.MetaAllocation, h, 51, 0, 2, 0);
        DepthMetaWords6(t, d.Setting2, d.W(19), &surface, &preload);
    }
    // Written even without metadata, as zeros, so that the values of an earlier depth surface do
    // not stay in force.
    w.WriteContextReg(0xA005, h);
    w.WriteContextReg(0xA349, surface);
    w.WriteContextReg(0xA34C, preload);
}

void WriteSources(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    for (uint32_t k = 0; k < op.SourceCount && op.Sources; ++k) {
        const BltSurfaceDesc& src = op.Sources[k];
        // The resource type follows the tile mode, so sources of both kinds can be mixed in one
        // pass; k remains the slot number.
        if (src.TileMode == 0) {
            WriteBufferResource(w, *d.FormatTable, src, k, 0);
        } else {
            WriteTextureResource(w, *d.FormatTable, src, TextureHow(d, op, k));
        }
    }
    if (op.OpFlags & (1u << 16)) {
        // The dither texture takes the slot after the last source. WriteSamplers counts one
        // sampler more under the same flag.
        BltTextureHow6 how = TextureHow(d, op, op.SourceCount);
        how.Dither = true;
        WriteTextureResource(w, *d.FormatTable, d.DitherTexture, how);
    }
}

// Moves target 0 and source 0 to where the next part of the pass begins. The first matching scheme
// decides, and without a target or destination rectangles nothing is written. The other registers
// keep what the full binding set.
void UpdateRowAddresses(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    if (op.TargetCount == 0 || !op.Targets || !op.DstRects) return;
    const BltDevice6& d = ctx.Device6();
    const BltSurfaceDesc& t = op.Targets[0];
    const BltSurfaceDesc* src = op.SourceCount && op.Sources ? &op.Sources[0] : nullptr;
    const uint32_t done = op.RectsDone;
    if (IsBufferPass(op)) {
        // A finished step stands for 8192 elements: after three steps with 4-byte elements the
        // offset is 98304 bytes. The target's element size is used for the source as well.
        const uint64_t offset = (uint64_t)Bytes(d, t) * done * 8192;
        WriteColorBase(w, t, offset, ColorBaseHow(d, op, 0, t));
        if (src) WriteBufferResource(w, *d.FormatTable, *src, 0, offset);
        return;
    }
    if (op.OpFlags2 & BLT_OP2_ROW_SPLIT) {
        // The pieces lie one after another: each rectangle starts where the ones before it ended.
        uint64_t dstOffset = 0, srcOffset = 0;
        for (uint32_t r = 0; r < done && r < op.RectCount; ++r) {
            dstOffset += RectArea(op.DstRects[r]) * Bytes(d, t);
            if (src) srcOffset += RectArea(op.SrcRects ? op.SrcRects[r] : op.DstRects[r]) * Bytes(d, *src);
        }
        WriteColorBase(w, t, dstOffset, ColorBaseHow(d, op, 0, t));
        if (src) {
            // WriteTextureResource takes no offset, so a copy of the description carries the moved
            // address and the caller's surface stays unchanged.
            BltSurfaceDesc moved = *src;
            moved.GpuAddress.Set(src->GpuAddress.Value() + srcOffset);
            WriteTextureResource(w, *d.FormatTable, moved, TextureHow(d, op, 0));
        }
        return;
    }
    if (op.OpFlags & (1u << 17)) {
        if (t.TileMode == 0) {
            // One row per finished step, counted from the top of the first rectangle: top 10 after
            // 5 steps, with a pitch of 256 and 4-byte elements, gives 15 * 1024 = 15360 bytes.
            const uint64_t row = (uint64_t)(uint32_t)op.DstRects[0].top + done;
            WriteColorBase(w, t, row * t.Pitch * Bytes(d, t), ColorBaseHow(d, op, 0, t));
        }
        if (src && src->TileMode == 0) {
            const uint64_t row = (uint64_t)(uint32_t)(op.SrcRects ? op.SrcRects[0].top : 0) + done;
            WriteBufferResource(w, *d.FormatTable, *src, 0, row * src->Pitch * Bytes(d, *src));
        }
    }
}

void WriteSamplers(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    // Capped at the number of samplers in the shadow block, so a pass with more sources cannot
    // index past its end.
    const uint32_t n = std::min<uint32_t>(op.SourceCount + ((op.OpFlags & (1u << 16)) ? 1 : 0), BLT6_SAMPLERS);
    const bool bilinear = (op.OpFlags & (1u << 15)) != 0;
    for (uint32_t k = 0; k < n; ++k) {
        BltSampler6& r = ctx.RegShadow.Samplers[k];
        // The filters are set anew from the pass flag, while the clamp modes and the chroma key
        // are taken from the shadow block and must be set there beforehand.
        r.MagFilter = r.MinFilter = bilinear ? 1 : 0;
        r.VolumeFilter = r.MipFilter = 0;
        // The chroma key travels with the sampler: its field in bit 19 and the source key, the
        // element as the keyed surface stores it, in word 1. Left out, the key program compares
        // against the black its key constant holds and keys nothing.
        const uint32_t key = r.ChromaKey ? 1u : 0u;
        const uint32_t words[BLT6_SAMPLER_WORDS] = {SamplerWord6(r.ClampX, r.ClampY, r.ClampZ, bilinear) | key << 19,
                                                    key ? op.SrcColorKey : 0, 0};
        w.WriteSamplerWords(BLT6_SAMPLER_WORDS * k, words, BLT6_SAMPLER_WORDS);
    }
}
