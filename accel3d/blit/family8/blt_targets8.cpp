// Family-8 surface and program bindings.
#include "blt_targets8.h"
#include <algorithm>
#include <cmath>
#include <cstring>
#include "../family6/blt_format6.h"
#include "../src/blt_opstate.h"
#include "../src/blt_views.h"
#include "blt_device8.h"
#include "blt_draw8.h"
#include "blt_packets8.h"
#include "blt_state8.h"

namespace {

// Turns an operation's kind and surface descriptors into packed register words, resource words and
// a choice of programs. CheckSupport and CheckPrograms decide whether the operation can run and
// emit nothing; SelectPrograms and the Set functions do the binding and do not repeat those
// checks. Addresses, resources and sample positions go straight to the packet writer, while
// scissor, colour control, depth clear values and the sample configuration change only the
// context's register shadow. FlushShadow therefore has to come after these calls and before the
// draw.
constexpr uint32_t kMaxSize = 16384;
constexpr uint32_t kOneBits = 0x3F800000;  // 1.0f

// A format without a table entry gives 0, so each flag test on it fails.
uint32_t EntryFlags(const BltFormatTable& table, uint32_t format) {
    const BltFormatEntry* e = table.FormatEntry(format, 0);
    return e ? e->TypeFlags : 0;
}

// Rounds down, and gives 0 for both 0 and 1.
uint32_t Log2(uint32_t v) {
    uint32_t r = 0;
    while (v > 1) v >>= 1, ++r;
    return r;
}

bool Has(uint32_t word, uint32_t bit) { return (word >> bit) & 1; }

uint32_t Bytes(const BltContext8& c, uint32_t format) { return c.Device8().FormatTable->ElementBytes(format, 0); }
bool ClassB(const BltContext8& c) { return c.Device8().LayoutB(); }

// SampleIndex 3 gives 6, or 0x46 when the descriptor has flag 0x40. The result accompanies the
// relocations of colour and depth surfaces.
uint32_t TargetFlags(const BltOpState& op, const BltSurfaceDesc& d) {
    return ((op.SampleIndex * 2) & 0x7E) | (d.Flags & 0x40);
}

// The register counts in units of 256 bytes, so the surface has to be aligned to that. The swizzle
// is ORed in, which needs the address bits it lands on to be zero.
uint32_t BaseWord(const BltSurfaceDesc& d) { return (uint32_t)(d.GpuAddress.Value() >> 8) | d.BaseTileSwizzle; }

// The scissor of the shadow block keeps the smallest target.
void ShrinkScissor(BltRegShadow8& s, const BltSurfaceDesc& d) {
    s.ScissorTopLeft = 0;
    // Uses pitch and padded height, so the padding stays drawable. Targets of 1024 by 512 and 512
    // by 1024 together leave 512 by 512.
    const uint32_t w = std::min(s.ScissorBottomRight & 0xFFFF, d.Pitch);
    const uint32_t h = std::min(s.ScissorBottomRight >> 16, d.PaddedHeight);
    s.ScissorBottomRight = (w & 0xFFFF) | (h & 0xFFFF) << 16;
}

}  // namespace

// ---- format questions ----

uint32_t IsRenderable8(uint32_t f) {
    // This is a list of exclusions: a number outside it counts as renderable, 0 included.
    return !((f >= 4 && f <= 6) || f == 55 || (f >= 67 && f <= 76) || f == 90 || f == 91 || (f >= 118 && f <= 120));
}

bool IsPlanar8(uint32_t f) { return f >= 145 && f <= 153 && f != 147; }

uint32_t HwTexFormat8(uint32_t f, uint32_t slot) {
    if (f >= 145 && f <= 153) {
        // Planes 0, 1, 2 of 145 to 153; 148 has none.
        static constexpr uint8_t kPlanes[9][3] = {
            {7, 26, 0}, {7, 26, 0}, {1, 1, 1}, {0, 26, 0}, {1, 7, 0}, {1, 7, 0}, {7, 26, 0}, {7, 26, 0}, {26, 26, 0},
        };
        return slot < 3 ? kPlanes[f - 145][slot] : 0;
    }
    // The plain codes number as on family 6, with 16 beside 15 and 17.
    const uint32_t hw = f == 16 ? 28 : (f >= 1 && f <= 144) ? HwTexFormat6(f, 0) : 0;
    // In slot 1 a format without a code becomes 26. Callers pass the index of the source or target
    // as the slot, so this concerns the second binding.
    return hw == 0 && slot == 1 ? 26 : hw;
}

uint32_t HwFormat8(uint32_t f, uint32_t slot) {
    if (!IsRenderable8(f)) return 0;
    // These four render as 26 in any slot, although HwTexFormat8 gives 7 for their plane 0.
    if (f == 145 || f == 146 || f == 151 || f == 152) return 26;
    return HwTexFormat8(f, slot);
}

// 0 means the format has no depth code.
uint32_t DepthFormat8(uint32_t format) {
    switch (format) {
        case 15: case 16: case 34: case 35: case 36: case 37: return 3;
        case 38: return 2;
        case 45: case 46: return 1;
        default: return 0;
    }
}

uint32_t HasStencil8(uint32_t f) { return f == 15 || f == 16 || f == 38; }

uint32_t BlendBypass8(const BltFormatTable& table, uint32_t f) {
    const uint32_t hw = HwFormat8(f, 0);
    // These three hardware codes bypass blending whatever the table says; for the others bit 2 of
    // TypeFlags decides.
    if (hw == 17 || hw == 19 || hw == 28) return 1;
    return (EntryFlags(table, f) >> 2) & 1;
}

uint32_t BlendClamp8(const BltFormatTable& table, uint32_t f) {
    // A format without an entry reports clamping. For one with an entry, clamp and bypass are
    // never both 1.
    if (table.FormatEntry(f, 0) == nullptr) return 1;
    return BlendBypass8(table, f) != 1 && (EntryFlags(table, f) & 2) ? 1 : 0;
}

uint32_t RoundMode8(const BltFormatTable& table, uint32_t f) {
    const uint32_t flags = EntryFlags(table, f), bytes = table.ElementBytes(f, 0);
    // Flag 2 counts for elements below 12 bytes, flag 8 for elements up to 16 bytes.
    return ((flags & 2) && bytes < 12) || ((flags & 8) && bytes <= 16) ? 1 : 0;
}

uint32_t ChannelSelect8(const BltFormatTable& table, uint32_t f, uint32_t channel, uint32_t slot) {
    return ChannelSelect6(table, f, channel, slot);
}

uint32_t IsSrgbCapable8(const BltFormatTable& table, uint32_t f) {
    return (EntryFlags(table, f) & 2) && HwTexFormat8(f, 0) == 26 ? 1 : 0;
}

uint32_t ElementSizeCode8(uint32_t bytesPerElement) {
    // Zero and sizes that are not powers of two also give 0, so 12 bytes cannot be told from 1; 16
    // bytes give 4.
    if (bytesPerElement == 0 || (bytesPerElement & (bytesPerElement - 1))) return 0;
    return Log2(bytesPerElement);
}

// ---- programs ----

uint32_t ResolveProgram8(const BltOpState& op, uint32_t n) {
    // A depth target overrides both the sample count and the sub-mode.
    if (op.DepthTarget) return 21;
    const int k = n == 2 ? 0 : n == 4 ? 1 : n == 8 ? 2 : -1;
    if (k < 0) return 20;
    // The row is the sub-mode and the column the sample count: sub-mode 1 with 4 samples gives
    // PS27. The second layout has only the first row and PS20, so CheckPrograms refuses sub-modes
    // 1 and 2 there for 2, 4 and 8 samples.
    static constexpr uint32_t kBySubMode[3][3] = {{22, 23, 24}, {25, 27, 29}, {26, 28, 30}};
    return op.ResolveSubMode < 3 ? kBySubMode[op.ResolveSubMode][k] : 20;
}

uint32_t FilterProgram8(const BltOpState& op, uint32_t n) {
    const int k = n == 2 ? 0 : n == 4 ? 1 : n == 8 ? 2 : -1;
    if (k < 0) return 20;
    // Indexed as in ResolveProgram8: sub-mode 2 with 8 samples gives PS39.
    static constexpr uint32_t kBySubMode[3][3] = {{31, 32, 33}, {34, 36, 38}, {35, 37, 39}};
    return op.ResolveSubMode < 3 ? kBySubMode[op.ResolveSubMode][k] : 20;
}

uint32_t CopyProgram8(const BltFormatTable& table, const BltOpState& op) {
    const BltSurfaceDesc* s = op.SourceCount && op.Sources ? &op.Sources[0] : nullptr;
    // The first match wins, so the order of the tests matters. A multisampled source goes to a
    // resolve program even when a flag tested further down is set.
    if (s && s->SampleCount >= 2) return ResolveProgram8(op, op.ResolveSamples);
    if (Has(op.OpFlags, 16)) return 18;
    if (op.OpFlags & (3u << 9)) return 6;
    // SetResources normally binds a tile-mode-0 source as a buffer, not a texture, so it needs a
    // program of its own.
    if (s && s->TileMode == 0) return 7;
    const BltSurfaceDesc* t = op.TargetCount && op.Targets ? &op.Targets[0] : nullptr;
    // The flag changes the program only when target 0 is missing or not sRGB-capable.
    if (Has(op.OpFlags, 7) && !(t && IsSrgbCapable8(table, t->Format))) return 19;
    if (op.SourceCount == 2 && op.Sources && op.Sources[0].IsDepth == 1 && op.Sources[1].IsDepth == 1) return 8;
    // A source with Depth of 2 or more gets resource dimension 2 in TextureResourceWords8 and is
    // read by PS4.
    return s && s->Depth >= 2 ? 4 : 3;
}

// Returns positions within the vertex and pixel tables; Entry converts them to entry numbers.
// CheckPrograms and SelectPrograms both call this, so the operation must not change between the
// check and the binding. The pixel programs with two interpolation pairs, PS6, PS16, PS17 and
// PS40, come with vertex program 3, the one with two outputs.
BltProgramChoice8 ProgramsOf8(const BltFormatTable& table, const BltOpState& op) {
    const BltSurfaceDesc* src = op.SourceCount && op.Sources ? &op.Sources[0] : nullptr;
    const bool four = op.SampleCount == 4;
    const bool planar = src && IsPlanar8(src->Format);
    switch (op.Kind) {
        case 0: return {op.OpFlags & (3u << 9) ? 3u : 2u, CopyProgram8(table, op)};
        case 1: return {IsRectList(op) ? 1u : 0u, 1};
        case 2: case 3: case 8: case 9: case 21: return {0, 0};
        case 4:
            if (op.ResolveMode == 1) return {0, 0};
            return {2, ResolveProgram8(op, op.ResolveSamples)};
        case 5: case 25: return {2, 2};
        case 6: {
            // The fourth word is compared with the bit pattern of 1.0f, so exactly one keeps the
            // plain copy program PS3 and any other value takes PS5.
            const bool alpha = Has(op.OpFlags, 24) && op.ExtraBlock && op.ExtraBlock[3] != kOneBits;
            return {2, alpha ? 5u : 3u};
        }
        case 7: return Has(op.OpFlags, 12) ? BltProgramChoice8{3, 16u + (Has(op.OpFlags, 13) ? 1u : 0u)}
                                           : BltProgramChoice8{2, 15};
        case 10: return {2, op.SampleCount < 2 ? 9u : 10u};
        case 11: return {2, planar ? 14u : 13u};
        case 12: return {2, planar ? 12u : 11u};
        case 13: return {2, 41};
        case 14: return {3, 40};
        case 15: return {0, 42};
        case 16: return {0, four ? 43u : 44u};
        case 17: return {0, 46};
        case 18: return {0, four ? 47u : 48u};
        case 19: return {0, four ? 49u : 50u};
        case 22: return {0, four ? 51u : 52u};
        case 23: return {0, four ? 53u : 54u};
        case 24: return {2, FilterProgram8(op, op.ResolveSamples)};
        case 26: return {2, 55};
        case 27: return {2, 56};
        case 28: return {2, 57};
        default: return {BLT8_NO_PROGRAM, BLT8_NO_PROGRAM};
    }
}

void BindProgram(BltPacketWriter8& w, const BltProgramEntry& e) {
    const bool vertex = e.Kind == BLT_PROGRAM_VERTEX;
    // The start register takes the address in units of 256 bytes: code at 0x12300 is written as
    // 0x123, so programs must begin on such a boundary.
    const uint32_t start = (uint32_t)(e.GpuAddress.Value() >> 8);
    // The offset 2 is the index of the patched word plus two, a pattern the other relocations here
    // follow: word 7 of a colour target is given as 9. Keep relocations directly ahead of the
    // register write they belong to.
    w.Reloc(e.Allocation, start, vertex ? 35 : 36, 0, 2, 0);
    w.WriteContextReg(vertex ? 0xA217 : 0xA210, start);
    for (const BltRegList& l : e.Lists)
        for (uint32_t i = 0; i < l.Count; ++i) w.WriteContextReg(l.Pairs[i].Reg, l.Pairs[i].Value);
}

namespace {

const BltProgramEntry* Entry(const BltContext8& c, uint32_t index, bool vertex) {
    const uint32_t limit = vertex ? BLT8_VERTEX_PROGRAMS : BLT8_PIXEL_PROGRAMS;
    // Null means the stage has no program: CheckPrograms accepts it and SelectPrograms binds
    // nothing.
    if (index >= limit) return nullptr;
    return &c.Device8().ProgramSet.Entries[(vertex ? 0 : BLT8_VERTEX_PROGRAMS) + index];
}

}  // namespace

// Refuses an entry that is empty, has no memory or holds a placeholder. SelectPrograms passes over
// an empty entry without an error, so a draw without this check could go out with program
// registers from an earlier bind.
uint32_t CheckPrograms(const BltContext8& c, const BltOpState& op) {
    const BltProgramChoice8 p = ProgramsOf8(*c.Device8().FormatTable, op);
    for (const BltProgramEntry* e : {Entry(c, p.Vertex, true), Entry(c, p.Pixel, false)})
        if (e && (e->CodeSize == 0 || e->Allocation == nullptr || IsPlaceholderProgram(*e))) return BLT_UNSUPPORTED;
    return BLT_OK;
}

void SelectPrograms(BltContext8& c, BltPacketWriter8& w, const BltOpState& op) {
    const BltProgramChoice8 p = ProgramsOf8(*c.Device8().FormatTable, op);
    for (const BltProgramEntry* e : {Entry(c, p.Vertex, true), Entry(c, p.Pixel, false)})
        if (e && e->CodeSize) BindProgram(w, *e);
}

// ---- colour targets ----

void ColorTargetWords8(const BltContext8& c, const BltSurfaceDesc& d, uint32_t i, uint32_t words[15]) {
    const BltFormatTable& table = *c.Device8().FormatTable;
    const uint32_t* T = d.TilingParams;
    const bool classB = ClassB(c);
    std::memset(words, 0, 15 * sizeof(uint32_t));
    words[0] = BaseWord(d);
    // Pitch is stored in units of 8 and area in units of 64, each less one: 1920 by 1088 gives 239
    // and 32639. The area is multiplied in 64 bits so that it cannot wrap.
    words[1] = (d.Pitch / 8 - 1) & 0x7FF;
    words[2] = (uint32_t)((uint64_t)d.Pitch * d.PaddedHeight / 64 - 1) & 0x3FFFFF;
    words[3] = (d.SliceIndex & 0x7FF) | (d.SliceIndex & 0x7FF) << 13;
    // Both 11-bit fields get the same slice, which limits the view to that one: slice 3 gives
    // 0x6003.
    const bool fastClear = d.MetaAllocation && Has(d.Flags, 5);
    // The target index selects the plane of a planar format, so format 149 gets code 1 as target 0
    // and 7 as target 1.
    uint32_t info = EndianCode6(d.EndianSwap) | (HwFormat8(d.Format, i) & 0x3F) << 2 | (d.TileMode & 0xF) << 8 |
                    (NumberType6(table, d.Format) & 7) << 12 | (ComponentSwap6(table, d.Format) & 3) << 15 |
                    (Has(d.Flags, 2) ? 1u : 0u) << 18 | BlendClamp8(table, d.Format) << 19 |
                    BlendBypass8(table, d.Format) << 20 | NotNormalised6(table, d.Format) << 22 |
                    RoundMode8(table, d.Format) << 24;
    if (fastClear) info |= 1u << 17;
    words[4] = info;
    // The parameters are not in bit order: T[6] goes to bit 19 and T[5] to bit 22.
    uint32_t attrib = (T[0] & 0xF) << 5 | (T[2] & 3) << 10 | (T[3] & 3) << 13 | (T[4] & 3) << 16 |
                      (T[6] & 3) << 19 | (T[5] & 3) << 22;
    if (IsLinearCode(d.TileMode) || (classB && Bytes(c, d.Format) == 16)) attrib |= 1u << 4;
    if (classB) {
        // The second layout also takes the sample count, as a logarithm in two fields; four
        // samples put 2 in each.
        const uint32_t s = Log2(std::max(1u, d.SampleCount));
        attrib |= (s & 7) << 24 | (s & 3) << 27;
    }
    words[6] = (d.PaddedHeight - 1) << 16 | ((d.Pitch - 1) & 0xFFFF);
    if (d.MetaAllocation) {
        words[7] = (uint32_t)(d.MetaAddress.Value() >> 8);
        words[8] = d.MetaPitch & 0x3FFF;
        // Words 11 to 14 are all that is left of the fifteen, so ClearValue must not exceed four
        // words.
        if (fastClear) std::memcpy(&words[11], d.ClearValue, sizeof(d.ClearValue));
    }
    if (d.Meta2Allocation) {
        words[9] = (uint32_t)(d.Meta2Address.Value() >> 8) | d.Meta2TileSwizzle;
        words[10] = d.Meta2Size & 0x3FFFFF;
    } else if (Has(d.Flags, 5)) {
        // With flag 5 but no second metadata surface, these words repeat the colour surface's own
        // address and size. Bits 22 and 23, filled from T[5], then take the value from T[4] at
        // bits 16 and 17. SetColorTargets relocates word 9 to the colour allocation in the same
        // case.
        words[9] = words[0];
        words[10] = words[2];
        attrib = (attrib & ~(3u << 22)) | ((attrib >> 16) & 3) << 22;
    }
    // Stored last because the branch above can still change it.
    words[5] = attrib;
}

void SetColorTargets(BltContext8& c, BltPacketWriter8& w, const BltOpState& op) {
    BltRegShadow8& s = c.RegShadow;
    if (op.TargetCount == 0 || op.Targets == nullptr) {
        // Drops the 0x10 that ResetShadow put there, for a draw without colour targets.
        s.ColorControl &= ~0x70u;
        return;
    }
    // Targets beyond the eighth are ignored here; CheckSupport has already refused nine or more as
    // invalid.
    for (uint32_t i = 0; i < op.TargetCount && i < 8; ++i) {
        const BltSurfaceDesc& d = op.Targets[i];
        ShrinkScissor(s, d);
        uint32_t words[BLT8_TARGET_WORDS];
        ColorTargetWords8(c, d, i, words);
        const uint32_t flags = TargetFlags(op, d);
        w.Reloc(d.Allocation, words[0], 1, i, 2, flags);
        if (d.MetaAllocation) w.Reloc(d.MetaAllocation, words[7], 55, i, 9, flags);
        if (d.Meta2Allocation) {
            w.Reloc(d.Meta2Allocation, words[9], 54, i, 11, flags);
        } else if (Has(d.Flags, 5)) {
            w.Reloc(d.Allocation, words[9], 54, i, 11, flags);
        }
        w.WriteContextRegs(0xA318 + 15 * i, words, BLT8_TARGET_WORDS);
    }
}

// Moves a target by a byte offset, rewriting only its base and view. The other thirteen registers
// keep what SetColorTargets wrote, so that has to run first.
void SetLinearTarget(BltContext8&, BltPacketWriter8& w, const BltOpState& op, uint32_t i, uint64_t offset) {
    if (i >= op.TargetCount || op.Targets == nullptr) return;
    const BltSurfaceDesc& d = op.Targets[i];
    const uint64_t address = d.GpuAddress.Value() + offset;
    const uint32_t base = (uint32_t)(address >> 8) | d.BaseTileSwizzle;
    w.Reloc(d.Allocation, base, 1, i, 2, TargetFlags(op, d));
    // Each target owns fifteen registers, as SetColorTargets writes them.
    w.WriteContextReg(0xA318 + 15 * i, base);
    // For tile mode 0 the view carries the address bits lost in the shift: 0x12345680 gives base
    // 0x123456 and view 0xFFE080. Otherwise the factor 8193, 2^13 + 1, puts the slice into both
    // fields.
    const uint32_t view = d.TileMode ? (d.SliceIndex & 0x7FF) * 8193 : ((uint32_t)address & 0xFF) | 0xFFE000;
    w.WriteContextReg(0xA31B + 15 * i, view);
}

// ---- depth target ----

void HtileWords8(uint32_t budget, const BltSurfaceDesc& p, uint32_t* surfaceWord, uint32_t* preloadWord) {
    uint32_t h = (p.MetaBlockWidth == 8 ? 1u : 0u) | (p.MetaBlockHeight == 8 ? 2u : 0u) | (p.MetaFlags & 1) << 2 | 8;
    uint32_t w = 0;
    // Without a budget the preload word stays 0 and bit 5 of the surface word stays clear.
    if (budget) {
        h |= 0x20;
        const uint32_t width = p.Width, height = p.Height;
        if ((uint64_t)p.Pitch * p.PaddedHeight / budget <= 0x80000) {
            // The whole surface fits the budget, so the window starts at 0 and ends at the last
            // block of 32 pixels: 1920 by 1080 gives 59 and 33, packed as 0x213B0000.
            w = ((width - 1) >> 5) << 16 | ((height - 1) >> 5) << 24;
        } else if (width && height) {
            const uint32_t product = budget * 0x80000u;  // taken as unsigned 32-bit
            // Otherwise the window is centred, keeps the surface's aspect ratio and covers budget
            // times 524288 pixels. For 2048 by 2048 with budget 1, u and v are 724, the margins
            // 662, and the bounds 21 and 43 both ways, packed as 0x2B2B1515.
            const uint32_t v = (uint32_t)std::sqrt((double)product / ((double)width / height));
            const uint32_t u = (uint32_t)((double)v * width / height);
            // The min keeps the unsigned subtraction from wrapping when the window is longer than
            // the surface on one side. Starts are then rounded up and ends down, so the window
            // does not grow.
            const uint32_t mx = (width - std::min(u, width)) >> 1, my = (height - std::min(v, height)) >> 1;
            w = (((mx + 31) >> 5) & 0xFF) | (((my + 31) >> 5) & 0xFF) << 8 | (((width - mx) >> 5) & 0xFF) << 16 |
                (((height - my) >> 5) & 0xFF) << 24;
        }
    }
    *surfaceWord = h;
    *preloadWord = w;
}

void SetDepthTarget(BltContext8& c, BltPacketWriter8& w, const BltOpState& op) {
    const BltSurfaceDesc* sp = op.DepthTarget;
    // Only a depth expand uses two surfaces; for other kinds s and p are the same. Words 2 and 3
    // and the metadata state come from p, the other words from s.
    const BltSurfaceDesc* pp = op.Kind == BLT_KIND_DEPTH_EXPAND ? op.DepthTarget2 : op.DepthTarget;
    if (sp == nullptr || pp == nullptr) return;
    const BltSurfaceDesc& s = *sp;
    const BltSurfaceDesc& p = *pp;
    BltRegShadow8& sh = c.RegShadow;
    ShrinkScissor(sh, s);
    const uint32_t* T = s.TilingParams;
    uint32_t words[8];
    words[0] = DepthFormat8(s.Format) | (s.TileMode & 0xF) << 4 | (T[0] & 7) << 8 | (T[2] & 3) << 12 |
               (T[3] & 3) << 16 | (T[4] & 3) << 20 | (T[6] & 3) << 24;
    if (s.MetaAllocation) words[0] |= 1u << 29 | (Has(s.MetaFlags, 1) ? 1u << 31 : 0);
    // Without an auxiliary surface this word stays 0, even for a format that has stencil.
    words[1] = s.AuxAllocation ? HasStencil8(s.Format) | (T[1] & 7) << 8 : 0;
    auto aux = [](const BltSurfaceDesc& d) { return (uint32_t)(d.AuxAddress.Value() >> 8) | d.AuxTileSwizzle; };
    words[2] = BaseWord(p);
    words[3] = aux(p);
    words[4] = BaseWord(s);
    words[5] = aux(s);
    // Both sizes are in units of 8, less one: 1920 by 1088 puts 135 at bit 11 and 239 at bit 0.
    words[6] = ((s.PaddedHeight / 8 - 1) & 0x7FF) << 11 | ((s.Pitch / 8 - 1) & 0x7FF);
    words[7] = (uint32_t)((uint64_t)s.PaddedHeight * s.Pitch / 64 - 1) & 0x3FFFFF;
    const uint32_t flags = TargetFlags(op, s);
    w.Reloc(p.Allocation, words[2], 3, 0, 4, flags);
    if (p.AuxAllocation) w.Reloc(p.AuxAllocation, words[3], 3, 0, 5, flags);
    w.Reloc(s.Allocation, words[4], 3, 0, 6, flags);
    if (s.AuxAllocation) w.Reloc(s.AuxAllocation, words[5], 3, 0, 7, flags);
    w.WriteContextRegs(0xA010, words, 8);
    w.WriteContextReg(0xA002, (s.SliceIndex & 0x7FF) * 8193);

    uint32_t base = 0, h = 0, pre = 0;
    if (p.MetaAllocation) {
        // Removes the three fields that ResetShadow set to 2; they stay set for a surface without
        // metadata.
        sh.DepthControl2 &= ~0x3Fu;
        // The flags act inverted: flag 0 clears 0x40 and flag 1 clears 0x20, while a missing flag
        // sets its bit.
        sh.DepthRender = (sh.DepthRender & ~0x60u) | (Has(p.Flags, 0) ? 0 : 0x40u) | (Has(p.Flags, 1) ? 0 : 0x20u);
        sh.DepthClear = p.ClearValue[0];
        sh.StencilClear = (sh.StencilClear & ~0xFF00FFu) | (p.ClearValue[1] & 0xFF) | (p.ClearValue[2] & 0xFF) << 16;
        // ClearValue[1] is used twice, in the stencil clear word and here at bits 4 to 11.
        sh.DepthInfo[0] = (sh.DepthInfo[0] & ~0xFF0u) | (p.ClearValue[1] & 0xFF) << 4;
        HtileWords8(c.Device8().Setting2, p, &h, &pre);
        base = (uint32_t)(p.MetaAddress.Value() >> 8);
        w.Reloc(p.MetaAllocation, base, 51, 0, 2, 0);
    }
    // Written as zeros when there is no metadata, so the set-up of an earlier depth target does
    // not stay in force.
    w.WriteContextReg(0xA005, base);
    w.WriteContextReg(0xA2AF, h);
    w.WriteContextReg(0xA2B2, pre);
}

// ---- resources ----

bool SampledWithDegamma8(const BltOpState& op, uint32_t i) {
    if (!Has(op.OpFlags, 8)) return false;
    // These kinds apply the flag to source 0 alone. CheckSupport asks the same question, so it
    // demands an sRGB-capable format just of the sources concerned.
    const bool firstOnly = op.Kind == 19 || (op.Kind >= 22 && op.Kind <= 24);
    return !firstOnly || i == 0;
}

void TextureResourceWords8(const BltContext8& c, const BltOpState& op, const BltSurfaceDesc& q, uint32_t i,
                           uint32_t words[8]) {
    const BltFormatTable& table = *c.Device8().FormatTable;
    const uint32_t* T = q.TilingParams;
    const bool classB = ClassB(c), multi = q.SampleCount >= 2;
    const uint32_t samples = Log2(std::max(1u, q.SampleCount));
    // The order decides: depth slices come before multisampling, and multisampling before a slice
    // index.
    const uint32_t dim = q.Depth >= 2 ? 2 : multi ? 6 : q.SliceIndex ? 5 : 1;
    uint32_t w0 = dim | ((q.Pitch / 8 - 1) & 0xFFF) << 6 | (q.Width - 1) << 18;
    // The depth bit moves with the layout: bit 4 on the second, where 16-byte formats set it too,
    // and bit 5 on the first.
    if (classB) {
        if (q.IsDepth == 1 || Bytes(c, q.Format) == 16) w0 |= 1u << 4;
    } else if (q.IsDepth == 1) {
        w0 |= 1u << 5;
    }
    words[0] = w0;
    words[1] = ((q.Height - 1) & 0x3FFF) | (dim == 2 ? ((q.Depth - 1) & 0x1FFF) << 14 : 0) | q.TileMode << 28;
    words[2] = BaseWord(q);
    // A multisampled source gives its second metadata surface here, any other repeats its base.
    // SetTextureResource chooses the allocation to relocate by the same test.
    words[3] = multi ? (uint32_t)(q.Meta2Address.Value() >> 8) | q.Meta2TileSwizzle : words[2];
    uint32_t f;
    // In slot 1 a format with stencil, or format 112, ignores the table: 0x100 is number format 1
    // with no sign bits.
    if (i == 1 && (HasStencil8(q.Format) || q.Format == 112)) {
        f = 0x100;
    } else {
        // One flag serves all four channels, so a signed format sets 0x55.
        const uint32_t sign = EntryFlags(table, q.Format) & 1;
        f = sign | sign << 2 | sign << 4 | sign << 6 | NumberFormat6(table, q.Format) << 8;
    }
    if (SampledWithDegamma8(op, i)) f |= 1u << 11;
    f |= EndianCode6(q.EndianSwap) << 12;
    if (classB) f |= (samples & 3) << 14;
    // The dither texture's one channel is read as red, green and blue and alpha as 0: the format's
    // own selects read green and blue as 1, which would saturate them.
    const bool dither = q.Allocation && q.Allocation == c.Device8().DitherTexture.Allocation;
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t select = dither ? (k < 3 ? 0 : 4) : ChannelSelect8(table, q.Format, k, i);
        f |= (select & 7) << (16 + 3 * k);
    }
    words[4] = f;
    words[5] = multi ? samples & 0xF : 0;
    words[6] = (multi ? T[5] & 7 : 0) | T[0] << 29;
    // Bit 31 alone is set as the resource type, where BufferResourceWords8 sets bits 30 and 31.
    words[7] = (HwTexFormat8(q.Format, i) & 0x3F) | (T[6] & 3) << 6 | (T[3] & 3) << 8 | (T[4] & 3) << 10 |
               (q.IsDepth == 1 ? 1u << 15 : 0) | (T[2] & 3) << 16 | 1u << 31;
}

void BufferResourceWords8(const BltContext8& c, const BltSurfaceDesc& q, uint64_t offset, uint32_t words[8]) {
    const BltFormatTable& table = *c.Device8().FormatTable;
    const uint32_t b = Bytes(c, q.Format);
    const uint64_t address = q.GpuAddress.Value() + offset;
    std::memset(words, 0, 8 * sizeof(uint32_t));
    words[0] = (uint32_t)address;
    // The last byte offset of a single row: 4-byte elements with a pitch of 1000 give 3999. Height
    // plays no part.
    words[1] = b * q.Pitch - 1;
    // The stride field is 12 bits wide on the second layout and 11 on the first.
    const uint32_t strideMask = ClassB(c) ? 0xFFF : 0x7FF;
    words[2] = ((uint32_t)(address >> 32) & 0xFF) | (b & strideMask) << 8 | (HwTexFormat8(q.Format, 0) & 0x3F) << 20 |
               NumberFormat6(table, q.Format) << 26 | (EntryFlags(table, q.Format) & 1) << 28 |
               EndianCode6(q.EndianSwap) << 30;
    for (uint32_t k = 0; k < 4; ++k) words[3] |= (ChannelSelect8(table, q.Format, k, 0) & 7) << (3 + 3 * k);
    words[7] = 0xC0000000;
}

void SetTextureResource(BltContext8& c, BltPacketWriter8& w, const BltOpState& op, const BltSurfaceDesc& q,
                        uint32_t i) {
    uint32_t words[BLT8_RESOURCE_WORDS];
    TextureResourceWords8(c, op, q, i, words);
    w.Reloc(q.Allocation, words[2], 5, i, 4, 0);
    w.Reloc(q.SampleCount >= 2 ? q.Meta2Allocation : q.Allocation, words[3], 32, i, 5, 0);
    w.WriteResourceWords(BLT8_RESOURCE_WORDS * i, words, BLT8_RESOURCE_WORDS);
}

void SetBufferResource(BltContext8& c, BltPacketWriter8& w, const BltSurfaceDesc& q, uint32_t i, uint64_t offset) {
    uint32_t words[BLT8_RESOURCE_WORDS];
    BufferResourceWords8(c, q, offset, words);
    // The address is split: word 0 holds the low 32 bits, and word 2 holds the next 8 beside
    // stride and format. Both words need patching, hence the pair.
    w.RelocPair(q.Allocation, i, {words[0], 48, 2}, {words[2], 98, 4});
    w.WriteResourceWords(BLT8_RESOURCE_WORDS * i, words, BLT8_RESOURCE_WORDS);
}

void SetResources(BltContext8& c, BltPacketWriter8& w, const BltOpState& op) {
    if (op.Sources == nullptr) return;
    for (uint32_t i = 0; i < op.SourceCount; ++i) {
        const BltSurfaceDesc& q = op.Sources[i];
        // A source that fails both tests is left unbound, but its index is still used up, so slot
        // numbers match source numbers.
        if (q.TileMode == 0 && !IsBufferOrForced(op)) {
            SetBufferResource(c, w, q, i, 0);
        } else if (!SourceIsLinearGeneral(op)) {
            SetTextureResource(c, w, op, q, i);
        }
    }
}

// ---- sample locations ----

void SetSampleLocations(BltContext8& c, BltPacketWriter8& w, const BltOpState& op) {
    BltDevice8& d = c.Device8();
    const uint32_t n = op.SampleCount;
    const bool perGpu = Has(op.OpFlags, 25);
    const bool classB = d.LayoutB();
    // With flag 25 the positions are written four times, each copy behind a select for one GPU;
    // otherwise one copy goes out without a select.
    for (uint32_t i = 0; i < (perGpu ? 4u : 1u); ++i) {
        // Below two samples, or without a table, the words stay zero and are still written, which
        // replaces positions left by an earlier batch.
        uint32_t words[16] = {};
        // Only the first two sample words are position tables (the surface's two sample sets);
        // the other two are plain family words, so the sets alternate over the four copies.
        const BltPoint* p = d.SamplePositions(op, i & 1);
        if (p == nullptr && n >= 2) p = d.DefaultSampleTable(n);
        // Each coordinate keeps its low four bits, so (4, -4) packs to 0xC4.
        auto nibbles = [&](uint32_t k) { return (uint32_t)((p[k].x & 0xF) | (p[k].y & 0xF) << 4); };
        if (n >= 2 && p) {
            if (classB) {
                // Four groups of four words, one byte per sample: with 8 samples each group fills
                // its first two words and leaves the other two 0.
                for (uint32_t g = 0; g < 4; ++g)
                    for (uint32_t k = 0; k < n && k < 16; ++k) words[4 * g + k / 4] |= nibbles(k) << (8 * (k % 4));
            } else {
                // All 32 bytes are filled by repeating the samples, so two samples alternate twice
                // within each word.
                for (uint32_t j = 0; j < 8; ++j)
                    for (uint32_t m = 0; m < 4; ++m) words[j] |= nibbles((4 * j + m) % n) << (8 * m);
            }
        }
        // The second argument is the register count plus two, 18 for 16 and 10 for 8, so it has to
        // change together with the write below.
        if (perGpu) w.WriteGpuSelect(1u << i, classB ? 18 : 10);
        w.WriteContextRegs(classB ? 0xA2FE : 0xA307, words, classB ? 16 : 8);
    }
}

void SetMultisampleConfig(BltContext8& c, const BltOpState& op) {
    // In these cases the shadow keeps the configuration from the reset.
    if (op.SampleCount <= 1 || op.ResolveMode == 2 || op.ResolveMode == 4) return;
    BltRegShadow8& s = c.RegShadow;
    s.ModeWords[0] |= 1;
    // The code is the logarithm of the count for 2, 4 and 8 and 0 for other counts. Eight samples
    // with SampleCode 5 give 3 | 5 << 13 = 0xA003, which FlushShadow sends to the layout's
    // register.
    const uint32_t code = op.SampleCount == 2 ? 1 : op.SampleCount == 4 ? 2 : op.SampleCount == 8 ? 3 : 0;
    s.SampleConfig = (s.SampleConfig & ~(7u | 0xFu << 13)) | code | (op.SampleCode & 0xF) << 13;
}

// ---- support check ----

uint32_t CheckTarget(const BltContext8& c, const BltSurfaceDesc& d) {
    // A fast-clear target must be one the metadata clear can take.
    if (Has(d.Flags, 5)) return c.Device8().CanClearByMetadata(d) ? BLT_OK : BLT_UNSUPPORTED;
    // A tile-mode-0 surface is limited by its width alone, others by pitch and padded height.
    if (d.TileMode == 0 ? d.Width > kMaxSize : (d.Pitch > kMaxSize || d.PaddedHeight > kMaxSize))
        return BLT_UNSUPPORTED;
    // Multisampling needs a tile mode above 3.
    if (d.SampleCount > 1 && d.TileMode <= 3) return BLT_UNSUPPORTED;
    // Flag 2 sets bit 18 of the colour info word, and a surface with it must have both metadata
    // surfaces.
    if (Has(d.Flags, 2) && (d.MetaAllocation == nullptr || d.Meta2Allocation == nullptr)) return BLT_UNSUPPORTED;
    return BLT_OK;
}

uint32_t CheckSupport(BltContext8& c, const BltOpState& op) {
    const BltFormatTable& table = *c.Device8().FormatTable;
    const BltSurfaceDesc* dst = op.TargetCount && op.Targets ? &op.Targets[0] : nullptr;
    if (dst) {
        const BltSurfaceDesc* z = op.DepthTarget;
        // Refuses a multisampled kind 9 operation whose colour and depth targets share one
        // metadata surface, matched by allocation and address.
        if (op.SampleCount > 1 && op.Kind == 9 && z && Has(dst->Flags, 2) && (z->Flags & 3) &&
            dst->MetaAllocation == z->MetaAllocation && dst->MetaAddress.Value() == z->MetaAddress.Value())
            return BLT_INVALID;
        if (!IsRenderable8(dst->Format)) return BLT_UNSUPPORTED;
        if (op.TargetCount >= 9) return BLT_INVALID;
        const uint32_t status = CheckTarget(c, *dst);
        if (status != BLT_OK) return status;
    }
    // Kind 0 is exempt because CopyProgram8 has a separate program for a target that is not
    // sRGB-capable.
    if (Has(op.OpFlags, 7) && op.Kind != 0 && !(dst && IsSrgbCapable8(table, dst->Format))) return BLT_UNSUPPORTED;
    if (op.Kind == BLT_KIND_RESOLVE && op.ResolveMode == 2 && op.SourceCount == 2 && op.Sources &&
        op.Sources[0].IsDepth == 1 && dst)
        return BLT_UNSUPPORTED;
    // A keyed copy samples its destination as source 1, but a tile-mode-0 one is bound as a
    // buffer read by element, which the keyed program cannot read.
    if (op.Kind == BLT_KIND_COPY && (op.OpFlags & (3u << 9)) && dst && dst->TileMode == 0) return BLT_UNSUPPORTED;
    if (op.Sources && op.SourceCount) {
        for (uint32_t i = 0; i < op.SourceCount; ++i) {
            // Sources pass the same test as target 0, so the size, tile mode and metadata rules
            // hold for reading too.
            const uint32_t status = CheckTarget(c, op.Sources[i]);
            if (status != BLT_OK) return status;
            if (SampledWithDegamma8(op, i) && !IsSrgbCapable8(table, op.Sources[i].Format)) return BLT_UNSUPPORTED;
        }
    }
    return BLT_OK;
}
