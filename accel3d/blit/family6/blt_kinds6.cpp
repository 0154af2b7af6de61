// Family-6 per-kind draw state and the draw of one rectangle.
#include "blt_kinds6.h"
#include <algorithm>
#include <bit>
#include <cstring>
#include "../src/blt_kind_consts.h"
#include "../src/blt_programs.h"
#include "../src/blt_views.h"
#include "blt_device6.h"
#include "blt_format6.h"
#include "blt_packets6.h"

namespace {

// Turns one prepared BltOpState into the register state, shader constants and draw packets of the
// family-6 3D engine. ProgramsOf6 picks the shader pair from the kind, flags and surfaces, and
// both the support check and the binding use that choice. SetKindState and SetCommonState mostly
// edit the register shadow held in the context, while a few registers go straight to the packet
// writer. For each rectangle, WritePositions and WriteTexCoords stage vertex constants, and
// DrawOne flushes the staged constants and issues the draw, so staging has to be finished before
// DrawOne runs.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

constexpr uint32_t kOne = 0x3F800000;

// Replaces bits [lo, lo + width) of v.
uint32_t Field(uint32_t v, uint32_t lo, uint32_t width, uint32_t value) {
    // A shift by 32 is undefined, so a full-width field gets its mask separately. The value is
    // masked too and cannot spill into neighbouring fields: Field(0xFF, 4, 2, 1) gives 0xDF.
    const uint32_t mask = (width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1) << lo;
    return (v & ~mask) | ((value << lo) & mask);
}
uint32_t Bit(uint32_t v, uint32_t n, bool on) { return on ? v | 1u << n : v & ~(1u << n); }

bool Has(uint32_t word, uint32_t n) { return (word >> n) & 1; }
bool DepthStencilFormat(uint32_t f) { return f == 15 || f == 16 || f == 38 || f == 112; }
// Code 147 is left out although the planar hardware table serves it, so kinds 11 and 12 use
// programs 16 and 14 for it.
bool PlanarFormat(uint32_t f) { return f >= 145 && f <= 153 && f != 147; }

// Gives null when the count is zero or the array is missing, so callers need to test only the
// pointer.
const BltSurfaceDesc* FirstSource(const BltOpState& op) {
    return op.SourceCount && op.Sources ? &op.Sources[0] : nullptr;
}
const BltSurfaceDesc* FirstTarget(const BltOpState& op) {
    return op.TargetCount && op.Targets ? &op.Targets[0] : nullptr;
}

// Words not given are zero. The list may hold at most four, because the copy into the local array
// has no bound check. The mask has one bit per GPU, and 15 addresses all four.
void StagePs(BltContext6& c, uint32_t n, std::initializer_list<uint32_t> v, uint32_t mask = 15) {
    uint32_t words[4] = {};
    std::copy(v.begin(), v.end(), words);
    c.StagePixelConsts(n, 1, words, mask);
}
void StagePsF(BltContext6& c, uint32_t n, float a, float b, float cc, float d, uint32_t mask = 15) {
    StagePs(c, n, {F(a), F(b), F(cc), F(d)}, mask);
}
// Only the third word of each position is set here; x, y and w come from WritePositions, which
// leaves z alone except for kind 25 triangles.
void SetVsZ(BltContext6& c, float z) {
    uint32_t* v = c.StageVertexConsts(0, 4);
    if (v)
        for (uint32_t k = 0; k < 4; ++k) v[4 * k + 2] = F(z);
}
// Pattern copies: four with OpFlags bit 25 (each for one GPU), else one for all.
uint32_t Copies(const BltOpState& op) { return Has(op.OpFlags, 25) ? 4 : 1; }
// With bit 25, copy 2 gets mask 4 and so reaches the third GPU alone; without it the single copy
// goes to all four.
uint32_t CopyMask(const BltOpState& op, uint32_t i) { return Has(op.OpFlags, 25) ? 1u << i : 15; }
bool HasMeta(const BltSurfaceDesc* d) { return d && d->MetaAllocation; }

}  // namespace

// ---- programs ----

uint32_t ResolveProgram6(const BltOpState& op, uint32_t n) {
    const BltSurfaceDesc* src = FirstSource(op);
    // A depth-stencil source takes program 22 before sample count or submode is looked at.
    if (src && DepthStencilFormat(src->Format)) return 22;
    // A depth target forces the last column, which leads to the general program 18 whatever the
    // sample count.
    if (op.DepthTarget) n = 1;
    const uint32_t column = n == 2 ? 0 : n == 4 ? 1 : n == 8 ? 2 : 3;
    static constexpr uint32_t kBySubMode[3][3] = {{19, 20, 21}, {28, 30, 32}, {29, 31, 33}};
    if (op.ResolveSubMode > 2 || column > 2) return 18;
    // Rows are submodes and columns are 2, 4 and 8 samples: submode 1 with 4 samples gives program
    // 30. Other counts and submodes above 2 have already left with 18.
    return kBySubMode[op.ResolveSubMode][column];
}

// The tests are in order of priority and the first match wins, so a multisampled source takes a
// resolve program even when a colour key is also requested.
uint32_t CopyProgram6(const BltContext6& ctx, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    const BltSurfaceDesc* src = FirstSource(op);
    const BltSurfaceDesc* dst = FirstTarget(op);
    if (src && src->Depth > 1) return 1;
    if (src && src->SampleCount > 1) return ResolveProgram6(op, src->SampleCount);
    if (Has(op.OpFlags, 9)) {
        const uint32_t f = src ? src->Format : 0;
        // These four formats are the ones UnpackColorKey can split into channels; for the rest it
        // passes only the raw key, and program 2 is used.
        return f == 79 || f == 82 || f == 83 || f == 97 ? 3 : 2;
    }
    if (Has(op.OpFlags, 16)) return 34;
    // WriteTexCoords leaves the coordinates of a tile mode 0 source in texels, so this program and
    // that rule belong together.
    if (src && src->TileMode == 0) return 26;
    const bool b21 = Has(op.OpFlags, 21), b22 = Has(op.OpFlags, 22);
    if (!b21 && !b22) {
        if (src && DepthStencilFormat(src->Format)) return 11;
        // When the target cannot take sRGB output itself, program 35 is chosen. For a target that
        // can, SetCommonState sets bit 3 of ColorControl instead.
        if (Has(op.OpFlags, 7) && dst && !CanReadSrgb6(*d.FormatTable, dst->Format)) return 35;
        return 0;
    }
    // The formats come from the scratch record and not from the descriptors. With both bits set,
    // bit 22 wins.
    const bool both67 = ctx.Scratch.FirstSourceFormat == 67 && ctx.Scratch.FirstTargetFormat == 67;
    if (b22 && both67) return 37;
    if (b21 && both67) return 36;
    return 0;
}

namespace {

uint32_t FillProgram(const BltOpState& op) {
    const BltSurfaceDesc* t = FirstTarget(op);
    // Program 4 serves a fill without a target, one with bit 4 of OpFlags2 (which lets an integer
    // target take FillColor2), and formats in none of the lists.
    if (t == nullptr || Has(op.OpFlags2, 4)) return 4;
    static constexpr uint32_t k23[] = {3, 6, 11, 14, 28, 33, 37, 43, 49, 53};
    static constexpr uint32_t k24[] = {2, 5, 13, 15, 17, 36};
    static constexpr uint32_t k25[] = {9, 19, 26, 31, 38, 39, 41, 47, 51};
    for (uint32_t f : k23)
        if (t->Format == f) return 23;
    for (uint32_t f : k24)
        if (t->Format == f) return 24;
    for (uint32_t f : k25)
        if (t->Format == f) return 25;
    return 4;
}

}  // namespace

// Pixel numbers are relative to the pixel programs, so users add BLT6_VERTEX_PROGRAMS to index the
// shared set. CheckPrograms6 and ChoosePrograms call this separately; the op must not change in
// between, or the pair that was checked is not the pair that is bound.
BltProgramChoice6 ProgramsOf6(const BltContext6& ctx, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    const BltSurfaceDesc* src = FirstSource(op);
    const bool four = op.SampleCount == 4;
    switch (op.Kind) {
        case BLT_KIND_COPY: return {1, CopyProgram6(ctx, op), false};
        case BLT_KIND_FILL: return {0, FillProgram(op), false};
        case 2: case 3: case 8: case 9: return {0, 38, false};
        case BLT_KIND_RESOLVE:
            // Only mode 2 resolves in a pixel program; the other modes use the same pair as kinds
            // 2, 3, 8 and 9.
            if (op.ResolveMode == 2) return {1, ResolveProgram6(op, op.SampleCount), false};
            return {0, 38, false};
        case 5: case 25: return {1, 12, false};
        case 6: {
            // SetKindState repeats this test before staging the constant alpha for program 5.
            // Change both together.
            const bool alpha = Has(op.OpFlags, 24) && op.ExtraBlock && op.ExtraBlock[3] != kOne;
            return {1, alpha ? 5u : 0u, false};
        }
        case 7: {
            const bool b12 = Has(op.OpFlags, 12), b13 = Has(op.OpFlags, 13);
            // Bit 13 counts only together with bit 12: the pixel program is 6 without bit 12, 7
            // with it alone and 8 with both.
            return {b12 ? 2u : 1u, !b12 ? 6u : b13 ? 8u : 7u, true};
        }
        case 10: return {1, op.SampleCount < 2 ? 9u : 10u, false};
        case 11: return {1, src && PlanarFormat(src->Format) ? 17u : 16u, false};
        case 12: return {1, src && PlanarFormat(src->Format) ? 15u : 14u, false};
        case 13: return {1, 27, false};
        case 14: return {2, 39, true};
        case 15: return {0, 40, false};
        case 16: return {0, four ? 41u : 42u, false};
        case 17: return {0, d.W(23) ? 44u : 43u, false};
        // The subtraction gives 45 without W23 and 46 with it on four samples, and 47 and 48
        // otherwise. Kind 19 runs the same way from 49 to 52.
        case 18: return {0, 48u - (d.W(23) ? 0 : 1) - (four ? 2 : 0), false};
        case 19: return {0, 52u - (d.W(23) ? 0 : 1) - (four ? 2 : 0), false};
        case 20: return {0, 53, false};
        case 26: return {1, 54, false};
        case 27: return {1, 55, false};
        case 28: return {1, 56, false};
        default: return {BLT6_NO_PROGRAM, BLT6_NO_PROGRAM, false};
    }
}

void BindProgram(BltContext6& ctx, BltPacketWriter6& w, const BltProgramEntry& e) {
    const BltDevice6& d = ctx.Device6();
    const bool vertex = e.Kind == BLT_PROGRAM_VERTEX;
    // The register holds the address in units of 256 bytes, so a program has to start on a
    // 256-byte boundary or its low address bits are lost.
    const uint32_t start = (uint32_t)(e.GpuAddress.Value() >> 8);
    w.Reloc(e.Allocation, start, vertex ? 35 : 36, 0, 2, 0);
    w.WriteContextReg(vertex ? 0xA216 : 0xA210, start);
    bool noted = false;
    for (uint32_t i = 0; i < e.Lists[0].Count; ++i) {
        // This is a copy, so the device-dependent bit added below does not change the program set
        // shared by other draws.
        BltRegPair p = e.Lists[0].Pairs[i];
        if (p.Reg == 0xA214 && d.W(16)) p.Value |= 0x10000000;
        if (vertex && p.Reg == 0xA1B1 && (p.Value & 0x20)) noted = true;
        w.WriteContextReg(p.Reg, p.Value);
    }
    if (vertex) {
        const uint32_t c0 = d.ChipCaps[0];
        const bool narrow = noted && d.C(1);
        // A vertex program with bit 5 set in 0xA1B1 lowers both limits by four on devices with C1.
        // With ChipCaps[0] at 128 the pair is 124 and 124; otherwise it is 126 and 0, since 128
        // wraps in the seven-bit mask.
        w.WriteContextReg(0xA316, narrow ? c0 - 4 : c0 - 2);
        w.WriteContextReg(0xA317, (narrow ? c0 - 4 : c0) & 0x7F);
    }
    for (uint32_t l = 1; l < 3; ++l)
        for (uint32_t i = 0; i < e.Lists[l].Count; ++i) w.WriteContextReg(e.Lists[l].Pairs[i].Reg, e.Lists[l].Pairs[i].Value);
}

// Refuses an op whose chosen program is only a placeholder. An index outside its range is passed
// over, not refused, just as ChoosePrograms skips binding it.
uint32_t CheckPrograms6(const BltContext6& ctx, const BltOpState& op) {
    const BltProgramChoice6 c = ProgramsOf6(ctx, op);
    const BltProgramSet6& set = ctx.Device6().ProgramSet;
    if (c.Vertex < BLT6_VERTEX_PROGRAMS && IsPlaceholderProgram(set.Entries[c.Vertex])) return BLT_UNSUPPORTED;
    if (c.Pixel < BLT6_PIXEL_PROGRAMS && IsPlaceholderProgram(set.Entries[BLT6_VERTEX_PROGRAMS + c.Pixel]))
        return BLT_UNSUPPORTED;
    return BLT_OK;
}

void ChoosePrograms(BltContext6& ctx, BltPacketWriter6& w, const BltOpState& op) {
    const BltProgramChoice6 c = ProgramsOf6(ctx, op);
    const BltProgramSet6& set = ctx.Device6().ProgramSet;
    const BltProgramEntry* vs = c.Vertex < BLT6_VERTEX_PROGRAMS ? &set.Entries[c.Vertex] : nullptr;
    const BltProgramEntry* ps = c.Pixel < BLT6_PIXEL_PROGRAMS ? &set.Entries[BLT6_VERTEX_PROGRAMS + c.Pixel] : nullptr;
    // Kinds 7 and 14 bind the pixel program before the vertex program; the other kinds bind the
    // vertex program first.
    if (c.PixelFirst && ps) BindProgram(ctx, w, *ps);
    if (vs) BindProgram(ctx, w, *vs);
    if (!c.PixelFirst && ps) BindProgram(ctx, w, *ps);
}

// ---- shadow-word setters ----

void SetDepthTest(BltRegShadow6& s, uint32_t write, uint32_t function, uint32_t clear, uint32_t fill32) {
    // Enables the depth test and replaces its write bit and function, leaving the stencil fields
    // alone: write 1 with function 7 gives 0x76 in the low byte when bits 0 and 3 are clear. The
    // clear and fill32 bits are rewritten on each call, so a later call undoes an earlier request.
    uint32_t v = s.DepthControl & ~(1u << 2 | 0xF0u);
    v |= 1u << 1 | (write & 1) << 2 | (function & 7) << 4;
    s.DepthControl = v;
    s.RenderControl = Bit(s.RenderControl, 0, clear != 0);
    s.RenderOverride = Bit(s.RenderOverride, 16, fill32 != 0);
}

// Replaces the whole word, with b in bit 0 and a from bit 1 up: (2, 0) gives 4 and (3, 0) gives 6.
void SetExportMode(BltRegShadow6& s, uint32_t a, uint32_t b) { s.PixelExports = b | a << 1; }
void SetShaderZOrder(BltRegShadow6& s, uint32_t a) { s.ShaderControl = Field(s.ShaderControl, 4, 2, a); }
void SetShaderZExport(BltRegShadow6& s, uint32_t a) { s.ShaderControl = Bit(s.ShaderControl, 0, a != 0); }
void SetShaderBit6(BltRegShadow6& s, uint32_t a) { s.ShaderControl = Bit(s.ShaderControl, 6, a != 0); }
void SetSpecialOp(BltRegShadow6& s, uint32_t f) { s.ColorControl = Field(s.ColorControl, 4, 3, f ? 3 : 2); }

void SetSamplerClamp(BltRegShadow6& s, uint32_t k, uint32_t c) {
    // An index past the sampler array is ignored, here and in the two setters below.
    if (k >= BLT6_SAMPLERS) return;
    s.Samplers[k].ClampX = s.Samplers[k].ClampY = s.Samplers[k].ClampZ = c;
}
void SetSamplerBorder(BltRegShadow6& s, uint32_t k, uint32_t v) {
    if (k < BLT6_SAMPLERS) s.Samplers[k].BorderType = v;
}
void SetSamplerKey(BltRegShadow6& s, uint32_t k) {
    if (k < BLT6_SAMPLERS) s.Samplers[k].ChromaKey = 1;
}

void SetRop(BltRegShadow6& s, uint32_t option) {
    static constexpr uint32_t kRops[6] = {0xCC, 0x55, 0x66, 0x88, 0xEE, 0x99};
    // 0xCC is the plain source copy and also the answer for options above 5.
    s.ColorControl = Field(s.ColorControl, 16, 8, option <= 5 ? kRops[option] : 0xCC);
}

void SetDstKey(BltRegShadow6& s, uint32_t key) {
    s.ColorKeyControl = (s.ColorKeyControl & ~(1u << 9)) | 1u << 8 | 1u << 10;
    s.ColorKeyRef = key;
}

// Turns the stencil test on and the depth test off. Kinds that need both, such as 17, 18 and 19,
// must therefore call SetDepthTest after this.
void SetStencilMark(BltRegShadow6& s, const BltOpState& op) {
    s.RenderOverride &= ~(7u << 7);
    uint32_t v = (s.DepthControl & ~(1u << 1)) | 1u;
    if (Has(op.OpFlags, 6)) {
        // The function field in bits 8 to 10 becomes 5 with OpFlags bit 6 and 2 without it.
        v = (v & ~(1u << 1 | 1u << 9)) | 1u << 8 | 1u << 10;
    } else {
        v = (v & ~(1u << 1 | 1u << 8 | 1u << 10)) | 1u << 9;
    }
    // Each of the three operation fields, at bits 11, 14 and 17, ends up as 2.
    v &= ~(1u << 11 | 1u << 13 | 1u << 14 | 1u << 16 | 1u << 17 | 1u << 19);
    v |= 1u << 12 | 1u << 15 | 1u << 18;
    s.DepthControl = v;
    // The read mask is 0xFF and the write mask 0, so the stencil is tested but not changed.
    s.StencilRefMask = (op.StencilValue & 0xFF) | 0xFFu << 8;
    s.StencilClear = 0;
    s.CompareState[0] = (s.CompareState[0] & ~(1u | 1u << 2 | 0xFF0u)) | 0x10FF002;
    s.CompareState[1] = (s.CompareState[1] & ~(3u | 0xFE0u)) | 0x10FF014;
}

void SetStencilClear(const BltContext6& ctx, BltRegShadow6& s, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    s.DepthControl &= ~(1u << 11 | 1u << 13 | 1u << 14 | 1u << 16 | 1u << 17 | 1u << 19);
    // Stencil on, function 7 so that each pixel passes, and 2 in the three operation fields
    // cleared above. With the write mask full in the next line, the reference value is stored.
    s.DepthControl |= 0x49701;
    s.StencilRefMask = (op.StencilValue & 0xFF) | 0xFFu << 8 | 0xFFu << 16;
    const bool meta = HasMeta(op.DepthTarget);
    // This render-control bit needs both the request and metadata on the depth surface; without
    // metadata the stencil is filled by drawing alone.
    if (Has(op.OpFlags, 2) && meta) s.RenderControl |= 1u << 1;
    // Bit 4 of the depth surface's flags says its stencil is compressed too; the device's bit 4
    // (no vertex cache) has nothing to do with it.
    if (meta && Has(op.DepthTarget->Flags, 4)) {
        s.CompareState[0] = (s.CompareState[0] & ~(1u | 1u << 2)) | 0x10FF002;
        if (d.W(11)) {
            s.CompareState[1] = (s.CompareState[1] & ~3u) | 0x10FF004;
        } else {
            s.CompareState[1] = (s.CompareState[1] & 0xFEF0000F) | 7;
        }
    }
    if (d.W(1)) s.RenderOverride |= 1u << 8;
}

namespace {

// Kind 25: the depth-stencil record's words (function, fail, depth-fail, pass at words 2 to 5;
// reference, read and write masks at bytes 24 to 26; the compare states at bytes 28 to 49).
constexpr uint32_t kStencilRecordBytes = 52;

void SetStencilFromRecord(const BltContext6& ctx, BltRegShadow6& s, const BltOpState& op) {
    const BltDevice6& d = ctx.Device6();
    const auto* rec = static_cast<const uint8_t*>(op.StencilState);
    if (rec == nullptr) return;
    // The record is copied into local words to avoid alignment trouble, so the caller has to
    // supply all 52 bytes.
    uint32_t w[kStencilRecordBytes / 4];
    std::memcpy(w, rec, sizeof(w));
    uint32_t v = s.DepthControl | 1u;
    v = Field(v, 8, 3, w[2]);
    v = Field(v, 11, 3, w[3]);
    // The register order differs from the record's: depth-fail, word 4, goes to bit 17, and pass,
    // word 5, goes to bit 14.
    v = Field(v, 17, 3, w[4]);
    v = Field(v, 14, 3, w[5]);
    s.DepthControl = v;
    s.StencilRefMask = rec[24] | rec[25] << 8 | rec[26] << 16;
    if (HasMeta(op.DepthTarget) && Has(op.DepthTarget->Flags, 4)) {
        // The record's compare states matter only when the stencil is compressed; on W11 devices
        // the second one is then replaced by a fixed word.
        std::memcpy(s.CompareState, rec + 28, 8);
        if (d.W(11)) s.CompareState[1] = 0x10FF004;
    }
    if (d.W(1)) s.RenderOverride |= 1u << 8;
}

}  // namespace

void UnpackColorKey(uint32_t format, uint32_t key, uint32_t out[8]) {
    // The result fills two pixel constants: the colour as floats with the raw key in the fourth
    // word, then the tolerance. Key 0xFF0000 in format 82 gives red 1.0 and no green or blue.
    // Format 83 has red in the low byte and keeps a zero tolerance, and an unlisted format yields
    // only the raw key.
    std::fill(out, out + 8, 0u);
    float r = 0, g = 0, b = 0;
    uint32_t tolerance = 0;
    switch (format) {
        case 79:
            r = ((key >> 10) & 0x1F) / 31.0f, g = ((key >> 5) & 0x1F) / 31.0f, b = (key & 0x1F) / 31.0f;
            tolerance = 0x3A7FFFFF;
            break;
        case 82:
            r = ((key >> 16) & 0xFF) / 255.0f, g = ((key >> 8) & 0xFF) / 255.0f, b = (key & 0xFF) / 255.0f;
            tolerance = 0x377FFFFF;
            break;
        case 83:
            r = (key & 0xFF) / 255.0f, g = ((key >> 8) & 0xFF) / 255.0f, b = ((key >> 16) & 0xFF) / 255.0f;
            break;
        case 97:
            r = ((key >> 8) & 0xF) / 15.0f, g = ((key >> 4) & 0xF) / 15.0f, b = (key & 0xF) / 15.0f;
            tolerance = 0x3B7FFFFF;
            break;
        default: out[3] = key; return;
    }
    out[0] = F(r), out[1] = F(g), out[2] = F(b), out[3] = key;
    out[4] = tolerance;
}

// ---- per-kind state ----

uint32_t CheckKindInput6(const BltContext6& ctx, const BltOpState& op) {
    if (op.Kind >= 21 && op.Kind <= 24) return BLT_UNSUPPORTED;
    if (op.Kind == BLT_KIND_RESOLVE && op.ResolveMode == 1 && op.SampleCount > 8) return BLT_UNSUPPORTED;
    if (op.Kind == 20) {
        // These limits match what kind 20 in SetKindState can derive: up to 8 pipes, 4 or 8 banks,
        // and groups of 256 or 512 bytes.
        const uint32_t t = ctx.Device6().TilingConfig;
        if (((t >> 1) & 7) > 3 || ((t >> 4) & 3) > 1 || ((t >> 6) & 3) > 1) return BLT_UNSUPPORTED;
    }
    return BLT_OK;
}

namespace {

void Kind18State(BltContext6& c, const BltOpState& op) {
    const BltDevice6& d = c.Device6();
    BltRegShadow6& s = c.RegShadow;
    const bool w23 = d.W(23), four = op.SampleCount == 4;
    // This has to precede SetDepthTest, because it switches the depth test off.
    SetStencilMark(s, op);
    if (!w23) SetShaderBit6(s, 1);
    SetDepthTest(s, w23 ? 0 : 1, 1, 0, 0);
    SetShaderZOrder(s, w23 ? 1 : 3);
    SetVsZ(c, 0.5f);
    const BltSurfaceDesc* src = FirstSource(op);
    // A missing or empty source gives zeros here, which keeps the division below from having a
    // zero divisor.
    if (d.ExtendedFilterPath || src == nullptr || src->Width == 0 || src->Height == 0) {
        StagePs(c, 0, {0, 0, 0, 0});
    } else {
        StagePsF(c, 0, 1.0f / src->Width, 1.0f / src->Height, 0, 0);
    }
    // With OpFlags bit 25 each GPU gets its own moments, inverse and offsets; otherwise entry 0
    // serves all four. An array that is not given leaves its constants unstaged.
    for (uint32_t i = 0; i < Copies(op); ++i) {
        const uint32_t m = CopyMask(op, i);
        if (op.FilterMoments[i]) c.StagePixelConsts(1, 1, reinterpret_cast<const uint32_t*>(op.FilterMoments[i]), m);
        if (op.FilterInverse[i]) c.StagePixelConsts(2, 1, reinterpret_cast<const uint32_t*>(op.FilterInverse[i]), m);
        if (op.FilterOffsets[i]) c.StagePixelConsts(3, 4, reinterpret_cast<const uint32_t*>(op.FilterOffsets[i]), m);
    }
    const float k = four ? 1.0f / 36 : 1.0f / 72;
    const float wv = !w23 && four ? 0.0f : -10000.0f;
    const uint32_t a[4] = {F(4.0f), F(k), F(0.25f), F(wv)};
    const uint32_t b[4] = {F(0.5f), F(3.0f), 0, F(-1.0f)};
    const bool swapped = w23 == four;  // (B, A) with W23 on 4 samples and without W23 otherwise
    // On four samples these two constants land on 5 and 6, over the last two of the four offset
    // vectors staged from 3, so they have to come after the loop. Otherwise they follow the
    // offsets at 7 and 8.
    const uint32_t at = four ? 5 : 7;
    c.StagePixelConsts(at, 1, swapped ? b : a, 15);
    c.StagePixelConsts(at + 1, 1, swapped ? a : b, 15);
    const uint32_t loop[3] = {3, 0, 0};
    c.StageLoopConst(0, 1, loop);
}

void EncodeState(BltContext6& c, const BltOpState& op) {
    // With unusable sources neither the samplers nor the constants are touched.
    if (!EncodeSourcesUsable(op)) return;
    BltRegShadow6& r = c.RegShadow;
    SetSamplerClamp(r, 0, 2);
    SetSamplerClamp(r, 1, 2);
    SetSamplerClamp(r, 2, 6);
    SetSamplerBorder(r, 2, 1);
    StageEncodeConsts(c, op);
}

void CompositionState(BltContext6& c, const BltOpState& op) {
    if (op.CompositionLayout == nullptr) return;
    BltRegShadow6& s = c.RegShadow;
    // The same OpFlags2 bit keeps WriteTexCoords from staging the composition window.
    if (!Has(op.OpFlags2, 6)) {
        SetSamplerBorder(s, 2, 0);
        SetSamplerBorder(s, 3, 0);
        SetSamplerClamp(s, 2, 6);
        SetSamplerClamp(s, 3, 6);
    }
    StageCompositionConsts(c, op);
}

// Family 6 takes the pattern copies' sample sets as i & 1.
void FilterConstants(BltContext6& c, const BltOpState& op) { StageFilterWeights(c, op); }

// Codes up to 14 are already hardware values; 15 and 16 map to 19 and 20, and anything larger
// becomes factor 0.
uint32_t HardwareBlendFactor(uint32_t code) { return code <= 14 ? code : code == 15 ? 19 : code == 16 ? 20 : 0; }

}  // namespace

// Works almost wholly on the register shadow and the staged constants. The exceptions are kind 3,
// which also writes ColorControl at once, and the resolve in mode 1, which writes the sample
// positions.
void SetKindState(BltContext6& c, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = c.Device6();
    BltRegShadow6& s = c.RegShadow;
    const BltSurfaceDesc* dst = FirstTarget(op);
    const BltSurfaceDesc* src = FirstSource(op);
    const BltSurfaceDesc* depth = op.DepthTarget;
    switch (op.Kind) {
        case BLT_KIND_FILL:
            // A depth or stencil fill is a drawn quad: its z is the fill value, and function 7
            // lets each pixel pass. OpFlags asks for depth or stencil, and WriteMask bits 0 and 1
            // must also allow them.
            if (Has(op.OpFlags, 4) || Has(op.OpFlags, 5)) {
                SetVsZ(c, op.DepthValue);
                if (Has(op.OpFlags, 4) && (op.WriteMask & 1))
                    SetDepthTest(s, 1, 7, Has(op.OpFlags, 1) && HasMeta(depth), depth && depth->Format == 35);
                if (Has(op.OpFlags, 5) && (op.WriteMask & 2)) SetStencilClear(c, s, op);
            }
            if (Has(op.OpFlags, 3)) {
                // Without a target the type is 7, which is not an integer type, so the integer
                // branch below can use dst without a null test.
                const uint32_t nt = dst ? NumberType6(*d.FormatTable, dst->Format) : 7;
                const bool integer = nt == 4 || nt == 5;
                if (integer && Has(op.OpFlags2, 4) && op.FillColor2) {
                    c.StagePixelConsts(0, 1, op.FillColor2, 15);
                } else if (op.FillColor) {
                    // An integer target stores the words it is given: the fill's floats (a metadata
                    // fill of bytes among them) become integers of the widest channel first.
                    uint32_t v[4];
                    // The conversion works on a copy, so the op's own fill colour stays as it was
                    // given.
                    std::memcpy(v, op.FillColor, sizeof(v));
                    if (integer) {
                        const uint32_t bits = d.FormatTable->MaxChannelBits(dst->Format);
                        for (uint32_t& word : v) {
                            const float f = std::bit_cast<float>(word);
                            word = nt == 4 ? ulBltFloatToUint(f, bits) : ulBltFloatToSint(f, bits);
                        }
                    }
                    c.StagePixelConsts(0, 1, v, 15);
                }
                if (Has(op.OpFlags, 0) && !d.C(15)) SetSpecialOp(s, 0);
            }
            break;
        // Kinds 2 and 3 and the resolve in mode 1 differ in the field at bits 4 to 6 of
        // ColorControl, which becomes 4, 6 and 7 in turn.
        case 2: s.ColorControl = (s.ColorControl & ~0x30u) | 0x40; break;
        case 3:
            s.ColorControl = (s.ColorControl & ~0x10u) | 0x60;
            if (d.C(15)) s.ColorControl &= ~0x2u;
            w.WriteContextReg(0xA202, s.ColorControl);
            break;
        case BLT_KIND_RESOLVE:
            if (op.ResolveMode == 1) {
                const uint32_t n = op.SampleCount;
                // Each byte of the mask has one bit per sample: 0x03 for two and 0x0F for four. A
                // count of 3 is treated as 4, and other counts enable all bits.
                s.SampleMask = n == 2 ? 0x03030303 : (n == 3 || n == 4) ? 0x0F0F0F0F : 0xFFFFFFFF;
                s.ColorControl |= 0x70;
                if (!d.C(15)) s.ColorControl |= 0xFF72;
                SetSampleLocations(c, w, op);
            } else if (op.ResolveMode == 2 && (op.ResolveSubMode == 1 || op.ResolveSubMode == 2)) {
                FilterConstants(c, op);
            }
            break;
        case 5:
            // Four vec4 colours go to vertex constants 4 to 7. WriteTexCoords uses the same slots
            // when the op has a source and source rectangles, so the two cannot be used together.
            if (op.GradientColors) std::memcpy(c.StageVertexConsts(4, 4), op.GradientColors, 64);
            break;
        case 6:
            if (Has(op.OpFlags, 24)) {
                if (op.ExtraBlock && op.ExtraBlock[3] != kOne) {
                    const uint32_t a = op.ExtraBlock[3];
                    StagePs(c, 0, {a, a, a, a});
                }
                // Premultiplied blending with fixed factors: 1 in the source field and 5 in the
                // destination field, whose bits 9, 11 and 12 are cleared for that.
                s.BlendControl = (s.BlendControl & ~(0x1Eu | 1u << 9 | 1u << 11 | 1u << 12)) | 1u | 1u << 8 | 1u << 10;
            } else {
                s.BlendControl = Field(s.BlendControl, 0, 5, HardwareBlendFactor(op.ExtraWord0));
                s.BlendControl = Field(s.BlendControl, 8, 5, HardwareBlendFactor(op.ExtraWord1));
                if (op.ExtraBlock) std::memcpy(s.BlendColor, op.ExtraBlock, 16);
            }
            s.ColorControl |= 0xFF00;
            break;
        case 7:
            if (op.TextColors) c.StagePixelConsts(0, 2, reinterpret_cast<const uint32_t*>(op.TextColors), 15);
            // Scales the selection to the range 0 to 1: 15 becomes 1.0.
            StagePsF(c, 2, op.ExtraSelect * (1.0f / 15), 0, 0, 0);
            break;
        case 8:
            s.DepthControl &= ~3u;
            s.RenderControl |= 0x60;
            s.RenderOverride |= 1u << 9;
            if (d.C(15)) {
                s.RenderOverride |= 1u << 26;
                // Takes back the bit set a few lines above, so this test has to stay after it.
                if (!d.C(10) && depth && depth->SampleCount >= 4) s.RenderOverride &= ~(1u << 9);
            }
            break;
        case 9:
            s.RenderControl = (s.RenderControl & ~0x700u) | 0xC;
            if (d.W(17)) {
                // Both tests are on with depth writes off: depth function 3, stencil function 7,
                // pass operation 0 and depth-fail operation 3. The next line opens the stencil
                // write mask so that the depth-fail operation can store its result.
                s.DepthControl = (s.DepthControl & 0xFFF63FBB) | 0x60733;
                s.StencilRefMask |= 0xFFu << 16;
            }
            if (op.SampleCount > 1 && !Has(op.OpFlags2, 0)) {
                s.ModeWord |= 1u << 17;
                s.RenderControl |= 1u << 7;
            }
            break;
        case 10:
            s.PixelExports = (s.PixelExports & ~0x1Eu) | 1;
            s.ShaderControl |= 1;
            // The depth function is 7, so the depth the shader exports replaces the old one, but
            // only when WriteMask bit 0 lets the write bit through.
            s.DepthControl = Bit(s.DepthControl | 0x72, 2, op.WriteMask & 1);
            if (depth && DepthStencilFormat(depth->Format)) {
                s.ShaderControl |= 2;
                s.DepthControl = (s.DepthControl & 0xFFF497FF) | 0x49701;
                // A stencil that must be kept is protected by a zero write mask; the test itself
                // stays on.
                s.StencilRefMask = Field(s.StencilRefMask | 0xFF00, 16, 8, (op.WriteMask & 2) ? 0xFF : 0);
            }
            if (op.SampleCount > 1 && !Has(op.OpFlags2, 0)) s.ModeWord |= 1u << 17;
            break;
        case 11:
            if (dst && (dst->Format == 145 || dst->Format == 146 || dst->Format == 151 || dst->Format == 152) && src &&
                dst->Width && src->Width && src->Height && op.SrcRects) {
                // The sampling bounds lie half a texel inside the rectangle: a span of 0 to 8 in
                // an 8-texel source gives 0.0625 to 0.9375. They come from the first rectangle, so
                // the rectangles drawn with this state share them.
                const BltRect& r = op.SrcRects[0];
                const float W = (float)src->Width, H = (float)src->Height;
                StagePsF(c, 0, 0.25f / dst->Width, 0, 0, 0);
                StagePsF(c, 1, (r.left + 0.5f) / W, (r.top + 0.5f) / H, 0, 0);
                StagePsF(c, 2, (r.right - 0.5f) / W, (r.bottom - 0.5f) / H, 0, 0);
            }
            break;
        case 12:
            if (Has(op.OpFlags, 14) && op.BlendParams) {
                const float* m = reinterpret_cast<const float*>(op.BlendParams);
                for (uint32_t k = 0; k < 3; ++k) {
                    const float* row = m + 4 * (k + 1);
                    // The first row holds offsets and the next three the matrix. Folding the
                    // offset into the fourth word turns row * (colour + offset) into row * colour
                    // plus a constant: row (1, 0, 0) with offset -0.5 stages -0.5.
                    const float dot = row[0] * m[0] + row[1] * m[1] + row[2] * m[2];
                    StagePsF(c, k, row[0], row[1], row[2], dot);
                }
            }
            break;
        case 14: CompositionState(c, op); break;
        case 15:
            SetStencilMark(s, op);
            // The export count and OutputEnable go in pairs, 2 with mask 3 here and 3 with mask 7
            // in kind 16, so they have to change together.
            SetExportMode(s, 2, 0);
            s.OutputEnable = 3;
            StagePs(c, 0, {op.ResolveSamples, 0, 0, 0});
            break;
        case 16:
            SetStencilMark(s, op);
            SetExportMode(s, 3, 0);
            s.OutputEnable = 7;
            StagePs(c, 0, {0x3C40C0C1, 0, 0, 0});
            break;
        case 17:
            SetStencilMark(s, op);
            SetExportMode(s, d.ExtendedFilterPath, 1);
            SetShaderZExport(s, 1);
            // Comes after SetStencilMark, which turns the depth test off. Function 7 accepts
            // whatever depth the shader exports.
            SetDepthTest(s, 1, 7, 0, 0);
            break;
        case 18: Kind18State(c, op); break;
        case 19:
            SetStencilMark(s, op);
            SetDepthTest(s, 0, d.W(23) ? 1 : 2, 0, 0);
            // Kind 18 also draws at 0.5 and, without W23, writes that depth; this kind then
            // compares with function 2 and writes none. When both use one depth surface, the two z
            // values have to agree.
            SetVsZ(c, 0.5f);
            SetShaderZOrder(s, 1);
            for (uint32_t i = 0; i < Copies(op); ++i)
                if (op.FilterOffsets[i])
                    c.StagePixelConsts(0, 4, reinterpret_cast<const uint32_t*>(op.FilterOffsets[i]), CopyMask(op, i));
            break;
        case 20: {
            if (dst == nullptr) break;
            const uint32_t b = d.FormatTable->ElementBytes(dst->Format, 0);
            // The rewrite of a second metadata buffer names its surface without binding it.
            const BltSurfaceDesc* surface = op.Sources;
            const uint32_t n = surface ? surface->SampleCount : 0;
            const uint32_t dd = n == 2 ? 1 : n == 4 ? 2 : n == 8 ? 3 : 0, e = n == 2 ? 16 : n == 4 ? 32 : n == 8 ? 64 : 0;
            const uint32_t t = d.TilingConfig;
            const uint32_t pipes = 1u << ((t >> 1) & 7), banks = ((t >> 4) & 3) ? 8 : 4;
            const uint32_t group = ((t >> 6) & 3) ? 512 : 256;
            // With 4 samples, a source that is not thin-tiled and 256-byte groups, dd is 2, e is
            // 32 and m is 256 / 32 = 8; a thin-tiled source takes m from dd, here 2. Other sample
            // counts leave e and dd at 0, and the tests on them here and below avoid dividing by
            // zero.
            const uint32_t m = surface && IsThinTiledCode(surface->TileMode) ? dd : e ? group / e : 0;
            StagePs(c, 0, {b, b * dst->Pitch, dd, m});
            StagePs(c, 1, {e, pipes * banks * group, dd ? m % dd : 0, 0});
            break;
        }
        case 25:
            if (op.GradientColors) std::memcpy(c.StageVertexConsts(4, 4), op.GradientColors, 64);
            if (op.StencilState) {
                uint32_t rec[2];
                std::memcpy(rec, op.StencilState, 8);
                // Bit 0 of the record's first word enables the depth test, bit 2 its writes, and
                // the second word is the function. Stencil follows separately from bit 1, so
                // either can be used alone.
                if (rec[0] & 1) SetDepthTest(s, (rec[0] >> 2) & 1, rec[1], 0, 1);
                if (rec[0] & 2) SetStencilFromRecord(c, s, op);
            }
            break;
        case 26: case 27: EncodeState(c, op); break;
        case 28:
            SetSamplerClamp(s, 1, 2);
            StagePs(c, 0, {0x3F7F0000, 0, 0, 0});
            StagePs(c, 1, {0x3B000000, F(0.5f), 0, 0});
            break;
        default: break;
    }
}

void SetCommonState(BltContext6& c, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = c.Device6();
    BltRegShadow6& s = c.RegShadow;
    const uint32_t n = op.SampleCount;
    // A resolve in mode 2 reads its samples in the pixel program, so the multisample setup is left
    // out for it.
    if (n > 1 && op.ResolveMode != 2) {
        s.ModeWord = Bit(s.ModeWord, 0, !Has(op.OpFlags2, 0));
        s.MultisampleConfig = Field(s.MultisampleConfig, 13, 4, op.SampleCode);
        // The sample count becomes a code: 2 gives 1, 3 and 4 give 2, and larger counts give 3.
        s.MultisampleConfig = Field(s.MultisampleConfig, 0, 2, n == 2 ? 1 : n <= 4 ? 2 : 3);
        SetSampleLocations(c, w, op);
    }
    const BltSurfaceDesc* dst = FirstTarget(op);
    const BltSurfaceDesc* src = FirstSource(op);
    if (Has(op.OpFlags, 7) && dst && CanReadSrgb6(*d.FormatTable, dst->Format)) s.ColorControl |= 1u << 3;
    if (Has(op.OpFlags, 9)) {
        SetSamplerKey(s, 0);
        uint32_t key[8];
        UnpackColorKey(src ? src->Format : 0, op.SrcColorKey, key);
        c.StagePixelConsts(0, 2, key, 15);
        if (d.W(24)) {
            SetSamplerClamp(s, 0, 6);
            SetSamplerBorder(s, 0, op.SrcColorKey == 0 ? 2 : 0);
        }
    }
    if (Has(op.OpFlags, 16) && op.SrcRects) {
        const BltRect& r = op.SrcRects[0];
        // The repeat count is the size in units of 16 and at least 1: a width of 40 gives 2.5, a
        // width of 10 gives 1.0. Only the first source rectangle is used.
        const float x = r.right - r.left > 16 ? (r.right - r.left) / 16.0f : 1.0f;
        const float y = r.bottom - r.top > 16 ? (r.bottom - r.top) / 16.0f : 1.0f;
        StagePsF(c, 0, x, y, 1.0f, 1.0f);
        SetSamplerClamp(s, 1, 0);
    }
    if (Has(op.OpFlags, 10)) SetDstKey(s, op.DstColorKey);
    if (op.DepthTarget && (op.Kind == BLT_KIND_RESOLVE || Has(op.OpFlags, 31))) SetStencilMark(s, op);
    SetRop(s, op.Option);
    if (Has(op.OpFlags2, 5) && dst && IsThinTiledCode(dst->TileMode)) s.ModeWord |= 0xC0;
}

// ---- samples and patterns ----

void SetSampleLocations(BltContext6& c, BltPacketWriter6& w, const BltOpState& op) {
    const BltDevice6& d = c.Device6();
    const uint32_t n = op.SampleCount;
    const bool perCopy = Has(op.OpFlags, 25);
    for (uint32_t i = 0; i < Copies(op); ++i) {
        // The two sample sets alternate over the GPUs' copies.
        const BltPoint* p = d.SamplePositions(op, i & 1);
        uint32_t w2 = 0, w4 = 0, w8a = 0, w8b = 0;
        // Each position takes one byte, x in the low nibble and y in the high one, in four-bit
        // two's complement: (-4, 4) becomes 0x4C. Coordinates must lie in -8 to 7, and missing
        // positions count as zero.
        auto nib = [&](uint32_t k) { return p ? ((uint32_t)p[k].x & 0xF) | ((uint32_t)p[k].y & 0xF) << 4 : 0u; };
        if (n == 2) w2 = nib(0) | nib(1) << 8;
        if (n == 4)
            for (uint32_t k = 0; k < 4; ++k) w4 |= nib(k) << 8 * k;
        if (n == 8)
            for (uint32_t k = 0; k < 4; ++k) w8a |= nib(k) << 8 * k, w8b |= nib(4 + k) << 8 * k;
        if (d.C(2)) {
            // The second argument counts the words of the packets that run under the GPU mask: 15
            // here for the wait and four register writes, 6 below for two. Adding a write means
            // raising it.
            if (perCopy) w.WritePredExec(1u << i, 15);
            w.WriteWaitIdle3d();
            w.WriteConfigReg(0x22D0, w2);
            w.WriteConfigReg(0x22D1, w4);
            w.WriteConfigReg(0x22D2, w8a);
            w.WriteConfigReg(0x22D3, w8b);
        } else {
            if (perCopy) w.WritePredExec(1u << i, 6);
            // Two samples fill only 16 bits, so the product repeats them in both halves: 0xC44C
            // becomes 0xC44CC44C.
            const uint32_t a = n == 2 ? w2 * 0x10001 : n == 4 ? w4 : n == 8 ? w8a : 0;
            const uint32_t b = n == 2 ? w2 * 0x10001 : n == 4 ? w4 : n == 8 ? w8b : 0;
            w.WriteContextReg(0xA307, a);
            w.WriteContextReg(0xA308, b);
        }
    }
}

void SetPatternScissors(BltContext6& c, BltPacketWriter6& w, const BltOpState& op) {
    BltRegShadow6& s = c.RegShadow;
    auto word = [](int32_t x, int32_t y) { return ((uint32_t)y & 0x3FFF) << 16 | ((uint32_t)x & 0x3FFF); };
    const uint32_t* pd = op.PatternData;
    // Each GPU gets its own scissor rectangle, and the early return keeps the full-size scissor at
    // the end from replacing it.
    if (op.PatternMode == 1 && pd && !Has(op.OpFlags, 30)) {
        for (uint32_t i = 0; i < 4; ++i) {
            const int32_t* r = reinterpret_cast<const int32_t*>(pd + 4 * i);
            w.WritePredExec(1u << i, 6);
            w.WriteContextReg(0xA090, 0x80000000 | word(r[0], r[1]));
            w.WriteContextReg(0xA091, word(r[2], r[3]));
        }
        return;
    }
    if (op.PatternMode == 1 && pd) {
        s.ModeWord |= 2;
        // This is the complement of 0xAAAA, the rule WriteClipGroup uses for one rectangle, so
        // drawing is kept outside each GPU's rectangle. The scissor must then be opened fully,
        // which the last two writes do.
        s.ClipRule = 0x5555;
        for (uint32_t i = 0; i < 4; ++i) {
            const int32_t* r = reinterpret_cast<const int32_t*>(pd + 4 * i);
            w.WritePredExec(1u << i, 6);
            w.WriteContextReg(0xA084, word(r[0], r[1]));
            w.WriteContextReg(0xA085, word(r[2], r[3]));
        }
    }
    w.WriteContextReg(0xA090, 0x80000000);
    w.WriteContextReg(0xA091, 0x20002000);
}

uint32_t SetMultisampleState(BltContext6& c, const BltOpState& op) {
    BltRegShadow6& s = c.RegShadow;
    if (op.PatternMode != 2) {
        // Outside pattern mode 2 the two enable bits are cleared, so an earlier pattern does not
        // carry over through the shadow.
        s.ModeWord &= ~(1u << 3 | 1u << 12);
        return BLT_OK;
    }
    uint32_t a, cc;
    // The count fixes the exclusive limit a for tile positions and the hardware code cc; counts
    // not listed are refused.
    switch (op.PatternCount) {
        case 1: case 2: a = 1, cc = 1; break;
        case 4: a = 2, cc = 2; break;
        case 8: a = 2, cc = 3; break;
        case 16: a = 4, cc = 4; break;
        default: return BLT_INVALID;
    }
    if (op.PatternWidth != op.PatternHeight) return BLT_INVALID;
    uint32_t e;
    switch (op.PatternWidth) {
        case 16: e = 0; break;
        case 32: e = 1; break;
        case 64: e = 2; break;
        case 128: e = 3; break;
        default: return BLT_INVALID;
    }
    if (op.PatternPositions == nullptr) return BLT_INVALID;
    uint32_t words[4];
    for (uint32_t k = 0; k < 4; ++k) {
        // The four GPUs take consecutive pattern entries and wrap at the end: index 3 of 4 gives
        // entries 3, 0, 1 and 2.
        const uint32_t j = (op.PatternIndex + k) % op.PatternCount;
        const BltPoint pos = op.PatternPositions[j];
        // The unsigned comparison also refuses negative coordinates.
        if ((uint32_t)pos.x >= a || (uint32_t)pos.y >= a) return BLT_INVALID;
        const uint32_t x = (uint32_t)pos.x, y = (uint32_t)pos.y;
        // For count 8, size 32, entry 5 and position (1, 0) the parts are 3, 1 << 3, 1 << 5 and 8
        // << 8, giving 0x82B. When cc is odd, the entry's parity supplies bit 3 of the y part.
        words[k] = cc | e << 3 | (x % a) << 5 | (((cc & 1 & j) << 3) | (y & 7)) << 8;
    }
    // The shadow is changed only after all four words have passed, so a refused pattern leaves it
    // as it was.
    s.ModeWord |= 1u << 3 | 1u << 12;
    std::memcpy(s.GpuWord, words, sizeof(words));
    return BLT_OK;
}

// ---- one rectangle ----

void ResolveExtras(BltContext6& c, BltPacketWriter6& w, const BltOpState& op) {
    if (!c.Device6().W(9) || op.Kind != BLT_KIND_RESOLVE || op.ResolveMode != 1) return;
    // Leaves the primitive type at 0 after its six one-vertex draws; DrawOne writes its own type
    // before each draw, so this does not carry over.
    w.WriteConfigReg(0x2256, 0);
    for (uint32_t i = 0; i < 6; ++i) {
        w.WriteDrawAuto(1, c.Predicated != 0);
        w.WriteContextReg(0xA02C, 0);
    }
}

void WritePositions(BltContext6& c, const BltOpState& op, uint32_t k) {
    uint32_t* v = c.StageVertexConsts(0, 4);
    if (v == nullptr || op.DstRects == nullptr || op.RectCount == 0) return;
    if (Has(op.OpFlags, 23) && op.IsTriangle) {
        // For a triangle the rectangle array is read as three points of four floats each. Only
        // kind 25 takes z from them, and w is set to 1.0 regardless of the input.
        const float* p = reinterpret_cast<const float*>(op.DstRects);
        for (uint32_t i = 0; i < 3; ++i) {
            v[4 * i] = F(p[4 * i]);
            v[4 * i + 1] = F(p[4 * i + 1]);
            if (op.Kind == 25) v[4 * i + 2] = F(p[4 * i + 2]);
            v[4 * i + 3] = kOne;
        }
        return;
    }
    // An index past the end repeats the last rectangle instead of reading beyond the array.
    BltRect r = op.DstRects[std::min(op.RectCount - 1, k)];
    const BltSurfaceDesc* t = FirstTarget(op);
    if (Has(op.OpFlags, 18) && Has(op.OpFlags, 19) && t) r = RotateRect(op.Rotation, (int32_t)t->Width, (int32_t)t->Height, r);
    const float add = op.Kind == 5 ? 0.5f : 0.0f;
    const float xs[4] = {(float)r.left, (float)r.right, (float)r.right, (float)r.left};
    const float ys[4] = {(float)r.top, (float)r.top, (float)r.bottom, (float)r.bottom};
    for (uint32_t i = 0; i < 4; ++i) {
        // CornerOrder says which constant each corner goes to. SrcCornerOrder does the same for
        // the source, and a rotated or mirrored copy comes from the two orders differing.
        const uint32_t corner = op.CornerOrder[i] & 3;
        v[4 * corner] = F(xs[i] + add);
        v[4 * corner + 1] = F(ys[i] + add);
        v[4 * corner + 3] = kOne;
    }
}

namespace {

// Corners (x0, y0), (x1, y0), (x1, y1), (x0, y1) into four vec4 constants in the given order.
void StageCorners(uint32_t* v, const uint32_t order[4], float x0, float y0, float x1, float y1, uint32_t w3) {
    const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1};
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t* corner = v + 4 * (order[i] & 3);
        corner[0] = F(xs[i]);
        corner[1] = F(ys[i]);
        corner[2] = 0;
        corner[3] = w3;
    }
}

}  // namespace

void WriteTexCoords(BltContext6& c, const BltOpState& op, uint32_t k) {
    if (op.RectCount == 0) return;
    const BltSurfaceDesc* src = FirstSource(op);
    const BltSurfaceDesc* t = FirstTarget(op);
    k = std::min(op.RectCount - 1, k);
    if (op.SrcRects && src) {
        BltRect r = op.SrcRects[k];
        // Bit 18 enables rotation, and bits 19 and 20 apply it to the target and the source
        // separately, each within its own surface size.
        if (Has(op.OpFlags, 20) && Has(op.OpFlags, 18))
            r = RotateRect(op.Rotation, (int32_t)src->Width, (int32_t)src->Height, r);
        float x0 = (float)r.left, x1 = (float)r.right, y0 = (float)r.top, y1 = (float)r.bottom;
        // A one-texel span samples that texel's centre on both edges.
        if (r.right - r.left == 1) x0 = x1 = r.left + 0.5f;
        if (r.bottom - r.top == 1) y0 = y1 = r.top + 0.5f;
        // Linear and multisampled sources keep texel coordinates; the rest are scaled to 0 to 1,
        // so texel 64 of a 256-wide source becomes 0.25.
        if (src->SampleCount < 2 && src->TileMode != 0 && src->Width && src->Height) {
            x0 /= src->Width, x1 /= src->Width, y0 /= src->Height, y1 /= src->Height;
        }
        // A volume is sampled at the centre of its slice: slice 0 of 4 gives 0.125. The value
        // travels in the fourth word of each corner, as the third is zero.
        const float z = src->Depth >= 2 ? (src->SliceIndex + 0.5f) / src->Depth : 0.0f;
        if (uint32_t* v = c.StageVertexConsts(4, 4)) StageCorners(v, op.SrcCornerOrder, x0, y0, x1, y1, F(z));
    }
    if (op.Kind == BLT_KIND_AA_TEXT && Has(op.OpFlags, 12) && t && t->Width && t->Height && op.DstRects) {
        // These coordinates place the quad within the target, as fractions of its size, in
        // addition to the source coordinates above.
        const BltRect& r = op.DstRects[k];
        const float W = (float)t->Width, H = (float)t->Height;
        if (uint32_t* v = c.StageVertexConsts(8, 4))
            StageCorners(v, op.CornerOrder, r.left / W, r.top / H, r.right / W, r.bottom / H, 0);
    }
    if (op.Kind == BLT_KIND_COMPOSITION && !Has(op.OpFlags2, 6)) {
        const float* m = op.CompositionDstMap.Window;
        if (uint32_t* v = c.StageVertexConsts(8, 4)) StageCorners(v, op.CornerOrder, m[0], m[1], m[2], m[3], 0);
    }
}

void WriteClipGroup(BltContext6& c, BltPacketWriter6& w, const BltOpState& op, uint32_t first, uint32_t n) {
    // Each rule passes pixels inside at least one of the first n rectangles; a bit is clear where
    // its index has none of those rectangles set. With no rectangles, 0xFFFF passes everything.
    static constexpr uint32_t kRules[5] = {0xFFFF, 0xAAAA, 0xEEEE, 0xFEFE, 0xFFFE};
    BltRegShadow6& s = c.RegShadow;
    n = std::min<uint32_t>(n, 4);
    s.ClipRule = kRules[n];
    w.WriteContextReg(0xA083, s.ClipRule);
    const BltSurfaceDesc* t = FirstTarget(op);
    for (uint32_t j = 0; j < n && op.ClipRects; ++j) {
        // The index wraps, so a group starting at clip 4 of 5 with two entries takes clips 4 and
        // 0. The lower bound of 1 avoids a zero divisor.
        BltRect r = op.ClipRects[(first + j) % std::max<uint32_t>(op.ClipCount, 1)];
        if (Has(op.OpFlags, 18) && Has(op.OpFlags, 19) && t)
            r = RotateRect(op.Rotation, (int32_t)t->Width, (int32_t)t->Height, r);
        auto clamp = [](int32_t v, int32_t hi) { return (uint32_t)std::clamp(v, 0, hi); };
        // The top-left corner is inclusive and stops at 8191, while the bottom-right is exclusive
        // and may reach 8192. Bits outside the coordinate fields are kept from the shadow.
        s.ClipTopLeft[j] = (s.ClipTopLeft[j] & 0x80008000) | clamp(r.left, 8191) | clamp(r.top, 8191) << 16;
        s.ClipBottomRight[j] = (s.ClipBottomRight[j] & 0xC000C000) | clamp(r.right, 8192) | clamp(r.bottom, 8192) << 16;
        w.WriteContextReg(0xA084 + 2 * j, s.ClipTopLeft[j]);
        w.WriteContextReg(0xA085 + 2 * j, s.ClipBottomRight[j]);
    }
    s.ModeWord = Bit(s.ModeWord, 1, n != 0);
    w.WriteContextReg(0xA293, s.ModeWord);
}

// Constants are flushed first because the draw uses what has reached the command stream. The flush
// lies outside the skips below, so it is emitted even when the draw is skipped.
void DrawOne(BltContext6& c, BltPacketWriter6& w, const BltOpState& op) {
    c.FlushConstants(w);
    w.WriteIndexType(1);
    const bool triangle = Has(op.OpFlags, 23) && op.IsTriangle == 1;
    const uint32_t count = triangle ? 3 : 4, type = triangle ? 4 : 17;
    uint32_t* srcSkip = nullptr;
    uint32_t* dstSkip = nullptr;
    const BltSurfaceDesc* src = FirstSource(op);
    const BltSurfaceDesc* dst = FirstTarget(op);
    // Even bits of Param guard the source and odd bits the target, and a guard is opened only when
    // its surface exists.
    const bool reads = (op.Param & 0x15) && src, writes = (op.Param & 0x2A) && dst;
    if (reads) srcSkip = w.BeginSkip(src->Allocation, op.Param & 1, op.Param & 4, op.Param & 16);
    if (writes) dstSkip = w.BeginSkip(dst->Allocation, op.Param & 2, op.Param & 8, op.Param & 32);
    w.WriteConfigReg(0x2256, type);
    if (Has(op.OpFlags2, 7)) {
        // The condition word: its allocation, then its address as low and high words (the
        // relocation's flags are its own, not the pass's).
        void* allocation = reinterpret_cast<void*>((uintptr_t)op.FilterWords[0]);
        const uint64_t address = (uint64_t)op.FilterWords[2] << 32 | op.FilterWords[1];
        // The last argument covers the three words of the draw packet, so nothing may be placed
        // between this and the draw.
        w.WriteCondExec(allocation, address, 0, 3);
    }
    w.WriteDrawAuto(count, c.Predicated != 0);
    // The skips are nested, so the target's, opened last, is closed first.
    if (writes) w.EndSkip(dstSkip);
    if (reads) w.EndSkip(srcSkip);
}
