// The blit library's draws carried out by the board's GPU model: each operation kind issued through
// the library's entries as the device core issues them, run through the model's vertex, raster and
// pixel stages, and compared pixel by pixel with a reference written here from what the operation
// means. Every surface sits in a range of its own between guard bytes, so a write outside it is a
// model fault or a changed guard.
#include "family6_fixture.h"
#include "family8_fixture.h"
#include "dither_reference.h"
#include "addrlib_test_support.h"
#include "family6/blt_draw6.h"
#include "core/blt_requests.h"
#include "core/surf_record.h"
#include "sim/gpu/draw.h"
#include "sim/gpu/gpu.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSurfaceBase = 0x4000'0000ull;
constexpr uint32_t kGuard = 256;
constexpr uint8_t kGuardByte = 0x5A;

struct ModelSurface {
    std::vector<uint8_t> bytes;  // guard, surface, guard
    BltSurfaceDesc desc = {};
    uint32_t elementBytes = 4;
    int alloc = 0;  // the allocation handle names this word

    uint8_t* At(uint32_t x, uint32_t y) { return bytes.data() + kGuard + ((size_t)y * desc.Pitch + x) * elementBytes; }
    uint32_t Pixel(uint32_t x, uint32_t y) {
        uint32_t v = 0;
        std::memcpy(&v, At(x, y), elementBytes);
        return v;
    }
    void SetPixel(uint32_t x, uint32_t y, uint32_t v) { std::memcpy(At(x, y), &v, elementBytes); }
    size_t SurfaceBytes() const { return (size_t)desc.Pitch * desc.PaddedHeight * elementBytes; }
    bool GuardsIntact() const {
        for (size_t i = 0; i < kGuard; ++i)
            if (bytes[i] != kGuardByte || bytes[bytes.size() - 1 - i] != kGuardByte) return false;
        return true;
    }
};

// Each row of a case table under its name.
template <typename Fixture, typename Case, size_t N, typename Run>
void EachCase(Fixture& f, const Case (&cases)[N], Run run) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(f, c);
    }
}

// A surface's or allocation's bytes, guards included, against their reference; the first few
// differences are named by their offset from the end of the front guard.
void ExpectBytes(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    uint32_t wrong = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i] && wrong++ < 6)
            ADD_FAILURE() << "byte " << (int64_t)i - kGuard << " of the " << what << ": got 0x" << std::hex << +got[i]
                          << ", expected 0x" << +want[i];
    EXPECT_EQ(wrong, 0u);
}

// The board's GPU with its draw stage, the client's allocations (programs, constants, scratch)
// mapped where the library placed them, and the surfaces of one test.
class BlitModel {
public:
    BlitModel(uint32_t family, uint32_t chip, uint32_t revision)
        : gpu(family), draws(gpu.Memory(), sim::gpu::ShaderTargetKindOfChip(family, chip, revision)) {
        draws.Attach(gpu);
    }
    // The allocations a client has made so far: the programs and buffers a device uploads.
    void MapClient(ClientFake& client) {
        for (auto& [handle, bytes] : client.backing) {
            const uint64_t address = client.lowWord[handle];
            if (mapped.count(address) || bytes.empty()) continue;
            mapped.insert(address);
            gpu.Memory().Place(address, bytes.size(), bytes.data(), "client allocation");
        }
    }
    // A linear surface filled with a pattern seeded by `seed` (0: zero).
    // `tileMode` other than 1 lays the surface out in whole tiles, `heightAlign` rows high (its
    // bytes are then not in row order: `At` and `Pixel` do not apply); `pitchAlign` a power of two.
    ModelSurface& Make(uint32_t format, uint32_t elementBytes, uint32_t width, uint32_t height, uint32_t seed,
                       uint32_t tileMode = 1, uint32_t pitchAlign = 64, uint32_t heightAlign = 8) {
        auto s = std::make_unique<ModelSurface>();
        s->elementBytes = elementBytes;
        s->desc = Surface(format, width, height, next);
        s->desc.TileMode = tileMode;  // 1: linear aligned, as the device lays out its linear surfaces
        if (tileMode != 1) s->desc.PaddedHeight = (height + heightAlign - 1) / heightAlign * heightAlign;
        s->desc.Pitch = (width + pitchAlign - 1) & ~(pitchAlign - 1);  // 64: the row alignment linear render targets take
        s->desc.Allocation = &s->alloc;
        s->bytes.assign(s->SurfaceBytes() + 2 * kGuard, kGuardByte);
        uint32_t v = seed * 2654435761u;
        for (size_t i = 0; i < s->SurfaceBytes(); ++i) {
            v = v * 1103515245u + 12345u;
            s->bytes[kGuard + i] = seed ? (uint8_t)(v >> 16) : 0;
        }
        gpu.Memory().Place(next, s->SurfaceBytes(), s->bytes.data() + kGuard, "surface");
        next += (s->SurfaceBytes() + 0xFFFF) & ~0xFFFFull;
        surfaces.push_back(std::move(s));
        return *surfaces.back();
    }
    // Runs what the buffer holds past what earlier runs took.
    bool Run(const FakeCmdBuf& b, size_t& from) {
        std::vector<ULONG> words(b.words.begin() + from, b.words.begin() + b.used);
        from = b.used;
        return gpu.Execute(words.data(), words.size(), "main buffer");
    }
    std::string Faults() const {
        std::string s;
        for (const sim::gpu::Fault& f : gpu.Faults()) s += f.text + "\n";
        if (!draws.Fault().empty()) s += "draw: " + draws.Fault() + "\n";
        return s;
    }

    sim::gpu::Gpu gpu;
    sim::gpu::DrawExecutor draws;
    std::set<uint64_t> mapped;
    std::vector<std::unique_ptr<ModelSurface>> surfaces;
    uint64_t next = kSurfaceBase;
};

// ---- references ----

struct Rgba {
    float c[4];  // red, green, blue, alpha in 0..1
};

// Where a format keeps red, green, blue and alpha: each channel's lowest bit and width, from the
// format's stored channels (0: no channel, alpha then reads 1).
struct Field {
    uint32_t shift, width;
};
using Fields = std::array<Field, 4>;

// The formats the device creates for its primaries, off-screen surfaces and textures.
Fields FieldsOf(uint32_t format) {
    switch (format) {
    case 81:  // B8 G8 R8 A8 from the lowest byte
    case 82:  // the same with the alpha byte unused
        return {{{16, 8}, {8, 8}, {0, 8}, {24, 8}}};
    case 25:  // R8 G8 B8 A8 from the lowest byte
    case 83:  // the same with the alpha byte unused
        return {{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
    case 77:  // B5 G6 R5 from the lowest bit
        return {{{11, 5}, {5, 6}, {0, 5}, {0, 0}}};
    case 78:  // B5 G5 R5 A1 from the lowest bit
    case 79:  // the same with the alpha bit unused
        return {{{10, 5}, {5, 5}, {0, 5}, {15, 1}}};
    case 96:  // B4 G4 R4 A4 from the lowest bit
    case 97:  // the same with the alpha nibble unused
        return {{{8, 4}, {4, 4}, {0, 4}, {12, 4}}};
    // 16-bit orders no Direct3D format names, which the library writes as readily.
    case 84:  // R5 G6 B5
        return {{{0, 5}, {5, 6}, {11, 5}, {0, 0}}};
    case 86:  // A1 R5 G5 B5
        return {{{1, 5}, {6, 5}, {11, 5}, {0, 1}}};
    case 88:  // A1 B5 G5 R5
        return {{{11, 5}, {6, 5}, {1, 5}, {0, 1}}};
    case 92:  // A4 R4 G4 B4
        return {{{4, 4}, {8, 4}, {12, 4}, {0, 4}}};
    case 94:  // R4 G4 B4 A4
        return {{{0, 4}, {4, 4}, {8, 4}, {12, 4}}};
    case 99:  // A4 B4 G4 R4
        return {{{12, 4}, {8, 4}, {4, 4}, {0, 4}}};
    }
    ADD_FAILURE() << "no reference layout for format " << format;
    return {};
}

uint32_t Most(const Field& f) { return (1u << f.width) - 1; }

// Each channel's stored value: red, green, blue and alpha.
std::array<int, 4> Channels(uint32_t format, uint32_t v) {
    const Fields f = FieldsOf(format);
    std::array<int, 4> out;
    for (int k = 0; k < 4; ++k) out[k] = f[k].width ? (int)((v >> f[k].shift) & Most(f[k])) : 0;
    return out;
}

Rgba Unpack(uint32_t format, uint32_t v) {
    const Fields f = FieldsOf(format);
    const std::array<int, 4> c = Channels(format, v);
    Rgba out;
    for (int k = 0; k < 4; ++k) out.c[k] = f[k].width ? (float)c[k] / (float)Most(f[k]) : 1.0f;
    return out;
}

// A render target's conversion: clamped to 0..1, scaled to the channel's steps, rounded to nearest.
uint32_t Unorm(float v, const Field& f) {
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    return (uint32_t)(v * (float)Most(f) + 0.5f);
}

uint32_t Pack(uint32_t format, const Rgba& p) {
    const Fields f = FieldsOf(format);
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        if (f[k].width) v |= Unorm(p.c[k], f[k]) << f[k].shift;
    return v;
}

// A pixel's channels differ from the reference's by at most `tolerance` of the format's steps.
bool Near(uint32_t format, uint32_t got, uint32_t expected, uint32_t tolerance) {
    const std::array<int, 4> a = Channels(format, got), b = Channels(format, expected);
    for (int k = 0; k < 4; ++k)
        if (std::abs(a[k] - b[k]) > (int)tolerance) return false;
    return true;
}

bool Near(uint32_t got, uint32_t expected, uint32_t tolerance) { return Near(81, got, expected, tolerance); }

// Point sampling of a source rectangle stretched over a destination one: the source texel under
// the destination pixel's centre.
uint32_t PointTexel(ModelSurface& src, const BltRect& sr, const BltRect& dr, int x, int y) {
    const double u = sr.left + (x - dr.left + 0.5) * (sr.right - sr.left) / (dr.right - dr.left);
    const double v = sr.top + (y - dr.top + 0.5) * (sr.bottom - sr.top) / (dr.bottom - dr.top);
    return src.Pixel((uint32_t)std::floor(u), (uint32_t)std::floor(v));
}

// Bilinear filtering at the pixel's centre, clamped to the surface's edge.
Rgba LinearTexel(ModelSurface& src, const BltRect& sr, const BltRect& dr, int x, int y) {
    const double u = sr.left + (x - dr.left + 0.5) * (sr.right - sr.left) / (dr.right - dr.left) - 0.5;
    const double v = sr.top + (y - dr.top + 0.5) * (sr.bottom - sr.top) / (dr.bottom - dr.top) - 0.5;
    const int x0 = (int)std::floor(u), y0 = (int)std::floor(v);
    const double fx = u - x0, fy = v - y0;
    auto texel = [&](int tx, int ty) {
        tx = std::clamp(tx, 0, (int)src.desc.Width - 1);
        ty = std::clamp(ty, 0, (int)src.desc.Height - 1);
        return Unpack(src.desc.Format, src.Pixel(tx, ty));
    };
    const Rgba a = texel(x0, y0), b = texel(x0 + 1, y0), c = texel(x0, y0 + 1), d = texel(x0 + 1, y0 + 1);
    Rgba out;
    for (int k = 0; k < 4; ++k)
        out.c[k] = (float)((a.c[k] * (1 - fx) + b.c[k] * fx) * (1 - fy) + (c.c[k] * (1 - fx) + d.c[k] * fx) * fy);
    return out;
}

bool Inside(const BltRect& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// Requests as the device core's builders leave them: one rectangle, every channel written.
void SetFill(BltFillRequest& r, const BltSurfaceDesc& dst, const BltRect& rect, const float colour[4]) {
    r = {};
    r.Rect = rect;
    r.Desc.Flags = BLT_FILL_COLOR;
    r.Desc.RectCount = 1;
    r.Desc.Rects = &r.Rect;
    r.Desc.WriteMask = 15;
    r.Desc.Color = dst;
    std::memcpy(r.Desc.FillColor, colour, sizeof(r.Desc.FillColor));
}

void SetCopy(BltCopyRequest& r, const BltSurfaceDesc& src, const BltRect& srcRect, const BltSurfaceDesc& dst,
             const BltRect& dstRect) {
    r = {};
    r.SrcRect = srcRect;
    r.DstRect = dstRect;
    r.Desc.RectCount = 1;
    r.Desc.SrcRects = &r.SrcRect;
    r.Desc.DstRects = &r.DstRect;
    r.Desc.WriteMask = 15;
    r.Desc.Src = src;
    r.Desc.Dst = dst;
}

// ---- the cases ----

enum class Op { kCopy, kStretchPoint, kStretchLinear, kFill, kSrcKey, kDstKey, kConvert, kClipped, kCorners };

constexpr uint32_t k6 = 1, k8 = 2, kBoth = k6 | k8;

struct KindCase {
    const char* name;
    uint32_t families;
    Op op;
    uint32_t srcFormat, dstFormat;
    BltRect srcRect, dstRect;
    uint32_t tolerance;  // 8-bit steps the filter leaves open
    // Corner orders (Op::kCorners): the copy's turn and mirror bits, its quarter turns, and the
    // source corners (0 top left, 1 top right, 2 bottom right, 3 bottom left) that land on the
    // destination's top-left and top-right corners, worked out from the corner-order rules.
    uint32_t cornerFlags = 0, turns = 0;
    uint32_t atTopLeft = 0, atTopRight = 1;
    // A colour key other than the one of the keyed format's size, and the three clip rectangles.
    uint32_t key = 0;
    bool clipped = false;
};

// Family 6 keys a source through the sampler's chroma key (formats other than 79, 82, 83 and 97)
// and a destination in the output stage, which compares the whole element and has no mask: on a
// format whose alpha is unused it first gives the covered pixels the key's unused bits, so the
// keys below include ones whose unused bits are 0 against destinations whose unused bits are ones,
// as the device's own fills leave them, and the reverse.
const KindCase kKinds[] = {
    {"copy", kBoth, Op::kCopy, 81, 81, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"copy between component orders", kBoth, Op::kCopy, 25, 81, {0, 0, 24, 20}, {3, 5, 27, 25}, 0},
    // Ratios that put no pixel centre on a texel edge, where point sampling may go either way.
    {"stretch, point filter", kBoth, Op::kStretchPoint, 81, 81, {0, 0, 16, 12}, {2, 2, 50, 38}, 0},
    {"shrink, point filter", kBoth, Op::kStretchPoint, 81, 81, {0, 0, 45, 39}, {5, 1, 29, 21}, 0},
    // Bilinear weights come out of the texture unit with fewer fraction bits than the reference's.
    {"stretch, bilinear filter", kBoth, Op::kStretchLinear, 81, 81, {0, 0, 16, 12}, {0, 0, 40, 30}, 2},
    {"colour fill", kBoth, Op::kFill, 81, 81, {}, {7, 3, 45, 33}, 0},
    {"colour fill of a desktop format", kBoth, Op::kFill, 82, 82, {}, {0, 0, 52, 40}, 0},
    {"source colour key", kBoth, Op::kSrcKey, 81, 81, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of a desktop format", kBoth, Op::kSrcKey, 82, 82, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key", kBoth, Op::kDstKey, 81, 81, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of a desktop format", kBoth, Op::kDstKey, 82, 82, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 8-8-8-8 without alpha, red first", kBoth, Op::kDstKey, 83, 83, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of a desktop format from 8-8-8-8", kBoth, Op::kDstKey, 81, 82, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of a desktop format, unused bits set in the key", kBoth, Op::kDstKey, 82, 82, {0, 0, 32, 24}, {8, 8, 40, 32}, 0, 0, 0, 0, 1, 0x5A336699},
    {"destination colour key of a desktop format with three clip rectangles", kBoth, Op::kDstKey, 82, 82, {0, 0, 32, 24}, {8, 8, 40, 32}, 0, 0, 0, 0, 1, 0, true},
    {"conversion from 5-6-5", kBoth, Op::kConvert, 77, 81, {0, 0, 30, 20}, {1, 2, 31, 22}, 0},
    // 16-bit destinations: each channel rounded to its own width.
    {"colour fill of 5-6-5", kBoth, Op::kFill, 81, 77, {}, {7, 3, 45, 33}, 0},
    {"colour fill of 1-5-5-5", kBoth, Op::kFill, 81, 78, {}, {7, 3, 45, 33}, 0},
    {"colour fill of 1-5-5-5 without alpha", kBoth, Op::kFill, 81, 79, {}, {0, 0, 52, 40}, 0},
    {"colour fill of 4-4-4-4", kBoth, Op::kFill, 81, 96, {}, {7, 3, 45, 33}, 0},
    {"colour fill of 4-4-4-4 without alpha", kBoth, Op::kFill, 81, 97, {}, {0, 0, 52, 40}, 0},
    {"conversion into 5-6-5", kBoth, Op::kConvert, 81, 77, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"conversion into 5-6-5 between component orders", kBoth, Op::kConvert, 25, 77, {0, 0, 24, 20}, {3, 5, 27, 25}, 0},
    {"conversion into 1-5-5-5", kBoth, Op::kConvert, 81, 78, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"conversion into 4-4-4-4", kBoth, Op::kConvert, 81, 96, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    // The other channel orders take every component-swap code of three and four fields.
    {"colour fill of R5 G6 B5", kBoth, Op::kFill, 81, 84, {}, {7, 3, 45, 33}, 0},
    {"colour fill of A1 R5 G5 B5", kBoth, Op::kFill, 81, 86, {}, {7, 3, 45, 33}, 0},
    {"colour fill of A1 B5 G5 R5", kBoth, Op::kFill, 81, 88, {}, {7, 3, 45, 33}, 0},
    {"colour fill of A4 R4 G4 B4", kBoth, Op::kFill, 81, 92, {}, {7, 3, 45, 33}, 0},
    {"colour fill of R4 G4 B4 A4", kBoth, Op::kFill, 81, 94, {}, {7, 3, 45, 33}, 0},
    {"colour fill of A4 B4 G4 R4", kBoth, Op::kFill, 81, 99, {}, {7, 3, 45, 33}, 0},
    {"conversion into R5 G6 B5", kBoth, Op::kConvert, 81, 84, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"conversion into A1 R5 G5 B5", kBoth, Op::kConvert, 81, 86, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"conversion into A4 B4 G4 R4", kBoth, Op::kConvert, 81, 99, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"copy between 5-6-5 surfaces", kBoth, Op::kCopy, 77, 77, {4, 2, 36, 26}, {10, 6, 42, 30}, 0},
    {"stretch into 5-6-5, point filter", kBoth, Op::kStretchPoint, 81, 77, {0, 0, 16, 12}, {2, 2, 50, 38}, 0},
    // Steps of 5 and 6 bits are wide enough that the filtered values round alike.
    {"stretch into 5-6-5, bilinear filter", kBoth, Op::kStretchLinear, 81, 77, {0, 0, 16, 12}, {0, 0, 40, 30}, 0},
    // 16-bit keys, compared in the keyed surface's own format; the formats whose alpha is unused
    // key on their colour bits alone, the others on alpha too.
    {"source colour key of 5-6-5", kBoth, Op::kSrcKey, 77, 77, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 1-5-5-5", kBoth, Op::kSrcKey, 78, 78, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 1-5-5-5 without alpha", kBoth, Op::kSrcKey, 79, 79, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 4-4-4-4", kBoth, Op::kSrcKey, 96, 96, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 4-4-4-4 without alpha", kBoth, Op::kSrcKey, 97, 97, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 5-6-5 into 8-8-8-8", kBoth, Op::kSrcKey, 77, 81, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 1-5-5-5 without alpha into 8-8-8-8", kBoth, Op::kSrcKey, 79, 81, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of 8-8-8-8 into 5-6-5", kBoth, Op::kSrcKey, 81, 77, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"source colour key of a desktop format into 5-6-5", kBoth, Op::kSrcKey, 82, 77, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 5-6-5", kBoth, Op::kDstKey, 77, 77, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 1-5-5-5", kBoth, Op::kDstKey, 78, 78, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 1-5-5-5 without alpha", kBoth, Op::kDstKey, 79, 79, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 4-4-4-4", kBoth, Op::kDstKey, 96, 96, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 4-4-4-4 without alpha", kBoth, Op::kDstKey, 97, 97, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 4-4-4-4 without alpha, unused bits clear in the key", kBoth, Op::kDstKey, 97, 97, {0, 0, 32, 24}, {8, 8, 40, 32}, 0, 0, 0, 0, 1, 0x0A6B},
    {"destination colour key of 5-6-5 from 8-8-8-8", kBoth, Op::kDstKey, 81, 77, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"destination colour key of 8-8-8-8 from 5-6-5", kBoth, Op::kDstKey, 77, 81, {0, 0, 32, 24}, {8, 8, 40, 32}, 0},
    {"copy with three clip rectangles", kBoth, Op::kClipped, 81, 81, {4, 4, 44, 34}, {4, 4, 44, 34}, 0},
    // Destination corner i draws source corner i - t for t destination turns, i + r for r source
    // turns; the mirror bits swap the source's columns (bit 17) or rows (bit 18). Quarter turns on
    // squares, so every pixel maps onto one texel.
    {"half turn of the destination corners", kBoth, Op::kCorners, 81, 81, {3, 2, 31, 22}, {9, 7, 37, 27}, 0, BLT_COPY_ROTATE_DST, 2, 2, 3},
    {"half turn of the source corners", kBoth, Op::kCorners, 81, 81, {3, 2, 31, 22}, {9, 7, 37, 27}, 0, BLT_COPY_ROTATE_SRC, 2, 2, 3},
    {"one turn of the destination corners", kBoth, Op::kCorners, 81, 81, {3, 2, 27, 26}, {9, 7, 33, 31}, 0, BLT_COPY_ROTATE_DST, 1, 3, 0},
    {"three turns of the destination corners", kBoth, Op::kCorners, 81, 81, {3, 2, 27, 26}, {9, 7, 33, 31}, 0, BLT_COPY_ROTATE_DST, 3, 1, 2},
    {"one turn of the source corners", kBoth, Op::kCorners, 81, 81, {3, 2, 27, 26}, {9, 7, 33, 31}, 0, BLT_COPY_ROTATE_SRC, 1, 1, 2},
    {"three turns of the source corners", kBoth, Op::kCorners, 81, 81, {3, 2, 27, 26}, {9, 7, 33, 31}, 0, BLT_COPY_ROTATE_SRC, 3, 3, 0},
    {"source columns mirrored", kBoth, Op::kCorners, 81, 81, {3, 2, 31, 22}, {9, 7, 37, 27}, 0, BLT_COPY_MIRROR_A, 0, 1, 0},
    {"source rows mirrored", kBoth, Op::kCorners, 81, 81, {3, 2, 31, 22}, {9, 7, 37, 27}, 0, BLT_COPY_MIRROR_B, 0, 3, 2},
    {"one source turn, then the columns mirrored", kBoth, Op::kCorners, 81, 81, {3, 2, 27, 26}, {9, 7, 33, 31}, 0, BLT_COPY_ROTATE_SRC | BLT_COPY_MIRROR_A, 1, 2, 1},
};

// Inside the request's rectangle: the library draws each clip rectangle as a rectangle of its own
// (the model does not carry out the hardware clip rectangles, which cut them by the request's).
const BltRect kClips[3] = {{4, 4, 12, 34}, {20, 10, 30, 20}, {40, 30, 44, 34}};

uint32_t ElementBytesOf(uint32_t format) {
    switch (format) {
    case 77: case 78: case 79: case 84: case 86: case 88: case 92: case 94: case 96: case 97: case 99: return 2;
    default: return 4;
    }
}

bool AlphaUnused(uint32_t format) { return format == 79 || format == 82 || format == 83 || format == 97; }

// The bits a colour key is compared on: every channel the format stores, its alpha too unless
// the format leaves alpha unused.
uint32_t KeyBits(uint32_t format) {
    const Fields f = FieldsOf(format);
    uint32_t bits = 0;
    for (int k = 0; k < (AlphaUnused(format) ? 3 : 4); ++k)
        if (f[k].width) bits |= Most(f[k]) << f[k].shift;
    return bits;
}

// The source texel a corner-ordered copy draws at destination pixel (x, y): the destination's
// rows and columns walk the source from the corner that lands on its top left, towards the one on
// its top right and its other neighbour.
std::array<int, 2> SourceAt(const KindCase& c, int x, int y) {
    const BltRect& s = c.srcRect;
    const int corners[4][2] = {{s.left, s.top}, {s.right - 1, s.top}, {s.right - 1, s.bottom - 1}, {s.left, s.bottom - 1}};
    const int* tl = corners[c.atTopLeft];
    const int* tr = corners[c.atTopRight];
    const int* bl = corners[(2 * c.atTopLeft + 4 - c.atTopRight) % 4];
    const int w = c.dstRect.right - c.dstRect.left - 1, h = c.dstRect.bottom - c.dstRect.top - 1;
    std::array<int, 2> at;
    for (int k = 0; k < 2; ++k)
        at[k] = tl[k] + (tr[k] - tl[k]) * (x - c.dstRect.left) / w + (bl[k] - tl[k]) * (y - c.dstRect.top) / h;
    return at;
}

// One case on one family: the request as the device core builds it, then the reference. With
// `keyFillsUnused` a destination key into a format whose alpha is unused leaves the key's unused
// bits in every pixel it covers and does not copy into.
template <class Issue>
void RunKind(BlitModel& model, const KindCase& c, Issue issue, bool keyFillsUnused = false) {
    ModelSurface& src = model.Make(c.srcFormat, ElementBytesOf(c.srcFormat), 48, 40, 3);
    ModelSurface& dst = model.Make(c.dstFormat, ElementBytesOf(c.dstFormat), 52, 40, 7);
    ModelSurface old = dst;
    // Colour keys: the key colour at a known pattern of pixels, so both outcomes occur, and
    // beside it texels one step off the key, texels that differ from it in alpha alone and black
    // ones, which are no key either. The key is a word of the keyed surface's own format.
    const uint32_t keyFormat = c.op == Op::kSrcKey ? c.srcFormat : c.dstFormat;
    const uint32_t key = c.key ? c.key : ElementBytesOf(keyFormat) == 2 ? 0x1A6B : 0x00336699;
    const uint32_t otherAlpha = key ^ (FieldsOf(keyFormat)[3].width ? Most(FieldsOf(keyFormat)[3]) << FieldsOf(keyFormat)[3].shift : 0);
    auto mark = [&](ModelSurface& s, int x, int y, int at) {
        if (at == 0) s.SetPixel(x, y, key);
        if (at == 1) s.SetPixel(x, y, key ^ 1);
        if (at == 2) s.SetPixel(x, y, otherAlpha);
        if (at == 3) s.SetPixel(x, y, 0);
    };
    if (c.op == Op::kSrcKey)
        for (int y = c.srcRect.top; y < c.srcRect.bottom; ++y)
            for (int x = c.srcRect.left; x < c.srcRect.right; ++x) mark(src, x, y, (x + y) % 3 ? (x + 2 * y) % 5 : 0);
    if (c.op == Op::kDstKey) {
        for (int y = c.dstRect.top; y < c.dstRect.bottom; ++y)
            for (int x = c.dstRect.left; x < c.dstRect.right; ++x) mark(dst, x, y, (x * 7 + y) % 4 ? (x + 3 * y) % 5 : 0);
        old = dst;
    }
    const uint32_t keyBits = KeyBits(keyFormat);
    const float fill[4] = {0.25f, 0.5f, 1.0f, 0.75f};

    if (c.op == Op::kFill) {
        BltFillRequest r;
        SetFill(r, dst.desc, c.dstRect, fill);
        ASSERT_EQ(issue(nullptr, &r.Desc), BLT_OK);
    } else {
        BltCopyRequest r;
        SetCopy(r, src.desc, c.srcRect, dst.desc, c.dstRect);
        if (c.op == Op::kStretchLinear) r.Desc.Flags |= 1u << 5;
        if (c.op == Op::kSrcKey) r.Desc.Flags |= 1u << 2, r.Desc.SrcColorKey = key;
        if (c.op == Op::kDstKey) r.Desc.Flags |= 1u << 3, r.Desc.DstColorKey = key;
        if (c.op == Op::kClipped || c.clipped) r.Desc.ClipCount = 3, r.Desc.ClipRects = kClips;
        if (c.op == Op::kCorners) r.Desc.Flags |= c.cornerFlags, r.Desc.RotationOrSwizzle = c.turns;
        ASSERT_EQ(issue(&r.Desc, nullptr), BLT_OK);
        EXPECT_EQ(r.Desc.RectsNotDone, 0u);
    }
    const Field dstAlpha = FieldsOf(c.dstFormat)[3];
    const uint32_t unused = keyFillsUnused && AlphaUnused(c.dstFormat) ? Most(dstAlpha) << dstAlpha.shift : 0;
    ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";

    uint32_t wrong = 0;
    for (int y = 0; y < (int)dst.desc.Height; ++y)
        for (int x = 0; x < (int)dst.desc.Pitch; ++x) {
            uint32_t expected = old.Pixel(x, y);
            uint32_t tolerance = 0;
            bool written = Inside(c.dstRect, x, y) && x < (int)dst.desc.Width;
            if (c.op == Op::kClipped || c.clipped) {
                bool clipped = false;
                for (const BltRect& k : kClips) clipped |= Inside(k, x, y);
                written &= clipped;
            }
            if (written) {
                const int sx = x - c.dstRect.left + c.srcRect.left, sy = y - c.dstRect.top + c.srcRect.top;
                switch (c.op) {
                case Op::kCopy:
                case Op::kClipped:
                case Op::kConvert:
                    expected = Pack(c.dstFormat, Unpack(c.srcFormat, src.Pixel(sx, sy)));
                    break;
                case Op::kStretchPoint:
                    expected = Pack(c.dstFormat, Unpack(c.srcFormat, PointTexel(src, c.srcRect, c.dstRect, x, y)));
                    break;
                case Op::kStretchLinear:
                    expected = Pack(c.dstFormat, LinearTexel(src, c.srcRect, c.dstRect, x, y));
                    tolerance = c.tolerance;
                    break;
                case Op::kFill:
                    expected = Pack(c.dstFormat, Rgba{{fill[0], fill[1], fill[2], fill[3]}});
                    break;
                case Op::kSrcKey:
                    if ((src.Pixel(sx, sy) & keyBits) != (key & keyBits))
                        expected = Pack(c.dstFormat, Unpack(c.srcFormat, src.Pixel(sx, sy)));
                    break;
                case Op::kDstKey:
                    if ((old.Pixel(x, y) & keyBits) == (key & keyBits))
                        expected = Pack(c.dstFormat, Unpack(c.srcFormat, src.Pixel(sx, sy)));
                    else
                        expected = (expected & ~unused) | (key & unused);
                    break;
                case Op::kCorners: {
                    const std::array<int, 2> p = SourceAt(c, x, y);
                    expected = src.Pixel(p[0], p[1]);
                    break;
                }
                }
            }
            const uint32_t got = dst.Pixel(x, y);
            if (!Near(c.dstFormat, got, expected, tolerance) && wrong++ < 8)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << got << ", expected 0x"
                              << expected << (written ? "" : " (outside the operation)");
        }
    EXPECT_EQ(wrong, 0u) << "pixels wrong";
}

// ---- the two families' fixtures ----

// What both families' fixtures add for the model: the model itself, the library's entries issued
// and their words run, with no model fault.
struct OnTheModel {
    virtual ~OnTheModel() = default;
    virtual BltLibHandle Context() = 0;
    virtual ClientFake& Client() = 0;
    void Start(uint32_t family, uint32_t chip) {
        model = std::make_unique<BlitModel>(family, chip, 10);
        model->MapClient(Client());
        Client().main.capacity = 65536;
    }
    bool RunMain() { return model->Run(Client().main, ran); }
    uint32_t Issue(BltCopyDesc* copy, BltFillDesc* fill) {
        return Ran(copy ? dBltLibCopy(Context(), copy) : dBltLibFill(Context(), fill));
    }
    // What an entry that answered `status` wrote, run on the model.
    uint32_t Ran(uint32_t status) {
        if (status != BLT_OK) return status;
        model->MapClient(Client());
        EXPECT_TRUE(RunMain()) << model->Faults();
        EXPECT_EQ(model->Faults(), "");
        return status;
    }
    void EveryKind(uint32_t family) {
        for (const KindCase& c : kKinds) {
            if (!(c.families & family)) continue;
            SCOPED_TRACE(c.name);
            // Family 6's output-stage key has no mask: the unused bits are made the key's first.
            RunKind(*model, c, [&](BltCopyDesc* copy, BltFillDesc* fill) { return Issue(copy, fill); }, family == k6);
        }
    }

    std::unique_ptr<BlitModel> model;
    size_t ran = 0;
};

// The device core hands every device the board's address library (the dither texture, for one,
// is laid out through it), so these devices get one of the board the model is given.
class Family8BlitsOnTheModel : public Family8Fixture, public OnTheModel {
protected:
    void SetUp() override {
        addrLib = CreateTestAddrLib8();
        ASSERT_NE(addrLib, nullptr);
        Make();
        Start(8, 90);
        sim::gpu::TilingConfig board;  // the library's board: 4 pipes, 8 banks, 256-byte interleave
        board.pipes = 4, board.banks = 8, board.engineTile = 32;
        model->gpu.SetTiling(board);
    }
    void TearDown() override {
        Family8Fixture::TearDown();
        DestroyTestAddrLib(addrLib);
    }
    BltLibHandle Context() override { return context; }
    ClientFake& Client() override { return client; }
};

class Family6BlitsOnTheModel : public Family6Fixture, public OnTheModel {
protected:
    void SetUp() override {
        addrLib = CreateTestAddrLib();
        ASSERT_NE(addrLib, nullptr);
        Make(71, 10, 3);
        Start(6, 71);
        sim::gpu::TilingConfig board;  // the library's board: 8 pipes, 8 banks
        board.pipes = 8, board.banks = 8;
        model->gpu.SetTiling(board);
    }
    void TearDown() override {
        Family6Fixture::TearDown();
        DestroyTestAddrLib(addrLib);
    }
    BltLibHandle Context() override { return ctx; }
    ClientFake& Client() override { return client; }
};

TEST_F(Family8BlitsOnTheModel, EveryKindMatchesItsReference) { EveryKind(k8); }

TEST_F(Family6BlitsOnTheModel, EveryKindMatchesItsReference) { EveryKind(k6); }

}  // namespace

// ---- bad input ----

namespace {

struct BadCase {
    const char* name;
    bool copy;
    BltRect rect;                 // destination (and source, for copies)
    uint32_t clipCount;           // clip rectangles from kBadClips
    uint32_t srcFormat, dstFormat;
    uint32_t status;
    bool overlap = false;  // the source is the destination, its rectangle moved by (-8, -4)
};

// Five clip rectangles: more than one group of four.
const BltRect kBadClips[5] = {{0, 0, 8, 8}, {10, 0, 20, 6}, {30, 12, 40, 20}, {44, 30, 52, 40}, {2, 30, 6, 34}};

const BadCase kBad[] = {
    {"partly past the right and bottom edges", false, {40, 30, 70, 60}, 0, 81, 81, BLT_OK},
    {"partly before the left and top edges", false, {-10, -6, 12, 9}, 0, 81, 81, BLT_OK},
    {"wholly outside", false, {60, 50, 90, 80}, 0, 81, 81, BLT_OK},
    {"zero-sized", false, {12, 12, 12, 30}, 0, 81, 81, BLT_OK},
    {"inverted", false, {30, 30, 10, 10}, 0, 81, 81, BLT_INVALID},
    {"inverted copy", true, {30, 10, 10, 30}, 0, 81, 81, BLT_INVALID},
    {"copy partly past the edges", true, {30, 20, 60, 50}, 0, 81, 81, BLT_OK},
    {"one clip rectangle", true, {0, 0, 52, 40}, 1, 81, 81, BLT_OK},
    {"five clip rectangles", true, {0, 0, 52, 40}, 5, 81, 81, BLT_OK},
    {"a planar destination from an RGB source", true, {0, 0, 16, 16}, 0, 81, BLT_FMT_NV12, BLT_UNSUPPORTED},
    // The library leaves the order of an overlapping copy to its caller (the family layers copy
    // through a staging surface): inside the rectangle anything may come, outside nothing.
    {"source and destination overlap", true, {8, 4, 40, 28}, 0, 81, 81, BLT_OK, true},
};

// Where a bad request may write: the rectangle cut by the surface's allocation (the screen scissor
// is its pitch and padded height, so the padding past the width takes writes too) and by the clip
// rectangles.
bool MayWrite(const BadCase& c, const ModelSurface& dst, int x, int y) {
    if (x < 0 || y < 0 || x >= (int)dst.desc.Pitch || y >= (int)dst.desc.PaddedHeight || !Inside(c.rect, x, y))
        return false;
    if (c.clipCount == 0) return true;
    for (uint32_t k = 0; k < c.clipCount; ++k)
        if (Inside(kBadClips[k], x, y)) return true;
    return false;
}

void RunBad(OnTheModel& f, const BadCase& c) {
    BlitModel& model = *f.model;
    auto issue = [&](BltCopyDesc* copy, BltFillDesc* fill) { return f.Issue(copy, fill); };
    ModelSurface& src = model.Make(c.srcFormat, 4, 52, 40, 5);
    ModelSurface& dst = model.Make(c.dstFormat, 4, 52, 40, 9);
    ModelSurface old = dst;
    const float fill[4] = {1.0f, 0.0f, 0.5f, 1.0f};
    uint32_t status;
    if (c.copy) {
        BltCopyRequest r;
        const BltRect moved = {c.rect.left - 8, c.rect.top - 4, c.rect.right - 8, c.rect.bottom - 4};
        SetCopy(r, c.overlap ? dst.desc : src.desc, c.overlap ? moved : c.rect, dst.desc, c.rect);
        r.Desc.ClipCount = c.clipCount;
        r.Desc.ClipRects = c.clipCount ? kBadClips : nullptr;
        status = issue(&r.Desc, nullptr);
    } else {
        BltFillRequest r;
        SetFill(r, dst.desc, c.rect, fill);
        status = issue(nullptr, &r.Desc);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";
    uint32_t wrong = 0;
    for (int y = 0; y < (int)dst.desc.PaddedHeight; ++y)
        for (int x = 0; x < (int)dst.desc.Pitch; ++x) {
            const bool may = c.status == BLT_OK && MayWrite(c, dst, x, y);
            if (may && c.overlap) continue;
            // A source read past the source's size takes its edge texels (the sampler clamps).
            const uint32_t edge = c.copy ? src.Pixel(std::min(x, (int)src.desc.Width - 1), std::min(y, (int)src.desc.Height - 1)) : 0;
            const uint32_t expected = !may ? old.Pixel(x, y) : c.copy ? edge : Pack(81, Rgba{{1, 0, 0.5f, 1}});
            if (dst.Pixel(x, y) != expected && wrong++ < 6)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << dst.Pixel(x, y)
                              << ", expected 0x" << expected << (may ? "" : " (must stay)");
        }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, BadRectanglesWriteNothingOutsideTheirSurface) { EachCase(*this, kBad, RunBad); }

// Eight rectangles or more of a plain colour fill go out as one immediate rectangle list (three
// corners each); the model draws every one and nothing between them.
TEST_F(Family8BlitsOnTheModel, AFillOfManyRectanglesIsOneRectangleList) {
    ModelSurface& dst = model->Make(81, 4, 52, 40, 9);
    ModelSurface old = dst;
    BltRect rects[10];
    for (int i = 0; i < 10; ++i) rects[i] = {(i % 5) * 10 + 1, (i / 5) * 20 + 2, (i % 5) * 10 + 1 + 3 + i % 4, (i / 5) * 20 + 9 + i};
    const float colour[4] = {1.0f, 0.0f, 0.5f, 1.0f};
    BltFillRequest r;
    SetFill(r, dst.desc, rects[0], colour);
    r.Desc.RectCount = 10;
    r.Desc.Rects = rects;
    ASSERT_EQ(Issue(nullptr, &r.Desc), BLT_OK);
    const auto& words = Client().main.words;
    const uint32_t header = 0xC0002E00u + ((3 * 10 + 1) << 16);
    EXPECT_EQ(std::count(words.begin(), words.begin() + Client().main.used, header), 1) << "one draw of 30 indices";
    const uint32_t filled = Pack(81, Rgba{{1, 0, 0.5f, 1}});
    uint32_t wrong = 0;
    for (int y = 0; y < (int)dst.desc.Height; ++y)
        for (int x = 0; x < (int)dst.desc.Width; ++x) {
            bool in = false;
            for (const BltRect& rc : rects) in = in || Inside(rc, x, y);
            const uint32_t expected = in ? filled : old.Pixel(x, y);
            if (dst.Pixel(x, y) != expected && wrong++ < 6)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << dst.Pixel(x, y)
                              << ", expected 0x" << expected;
        }
    EXPECT_EQ(wrong, 0u);
}

TEST_F(Family6BlitsOnTheModel, BadRectanglesWriteNothingOutsideTheirSurface) { EachCase(*this, kBad, RunBad); }

// ---- the display product's palette translation ----

namespace {

template <class Run>
void RunPalette(BlitModel& model, BltLibHandle context, Run run) {
    ModelSurface& index = model.Make(BLT_FMT_R8_UNORM, 1, 40, 24, 11);
    ModelSurface& palette = model.Make(81, 4, 256, 1, 13);
    ModelSurface& dst = model.Make(81, 4, 48, 32, 17);
    ModelSurface old = dst;
    BltPaletteRequest r = {};
    r.Src = index.desc;
    r.Palette = palette.desc;
    r.Dst = dst.desc;
    r.SrcRect = {0, 0, 40, 24};
    r.DstRect = {5, 4, 45, 28};
    ASSERT_EQ(dBltLibTalenTranslatePalette(context, &r), BLT_OK);
    ASSERT_TRUE(run()) << model.Faults();
    EXPECT_TRUE(dst.GuardsIntact());
    uint32_t wrong = 0;
    for (int y = 0; y < (int)dst.desc.Height; ++y)
        for (int x = 0; x < (int)dst.desc.Pitch; ++x) {
            const uint32_t expected = Inside(r.DstRect, x, y) ? palette.Pixel(index.Pixel(x - 5, y - 4), 0) : old.Pixel(x, y);
            if (dst.Pixel(x, y) != expected && wrong++ < 6)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << dst.Pixel(x, y)
                              << ", expected 0x" << expected;
        }
    EXPECT_EQ(wrong, 0u);
}

// An operation whose program did not compile (the multisample resolves read one sample for every
// tap) is refused before a word is written, and nothing moves.
void RunRefusedResolve(BlitModel& model, BltLibHandle context, const FakeCmdBuf& main) {
    for (uint32_t mode : {1u, 2u}) {
        SCOPED_TRACE(mode == 1 ? "plain resolve" : "resolve with a sub-mode");
        ModelSurface& src = model.Make(81, 4, 32, 16, 19);
        ModelSurface& dst = model.Make(81, 4, 32, 16, 23);
        const std::vector<uint8_t> before = dst.bytes;
        BltResolveRequest r = {};
        r.Mode = mode;
        r.SubMode = mode == 2 ? 1 : 0;
        r.Src = src.desc;
        r.Src.SampleCount = 4;
        r.Dst = dst.desc;
        const uint32_t used = main.used;
        EXPECT_EQ(dBltLibResolve(context, &r), BLT_UNSUPPORTED);
        EXPECT_EQ(main.used, used) << "words written for a refused pass";
        EXPECT_EQ(dst.bytes, before);
    }
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, PaletteTranslationAndRefusedResolves) {
    RunPalette(*model, Context(), [&] { return RunMain(); });
    RunRefusedResolve(*model, Context(), client.main);
}

TEST_F(Family6BlitsOnTheModel, PaletteTranslationAndRefusedResolves) {
    RunPalette(*model, Context(), [&] { return RunMain(); });
    RunRefusedResolve(*model, Context(), client.main);
}


// ---- the GDI gradient fill ----

namespace {

// A horizontal rectangle as the device core builds it: corners (left, top), (right, top),
// (right, bottom), (left, bottom) with the colours e0, e1, e1, e0. As in GDI, a vertex's colour is
// the colour of the pixel it names.
template <class Run>
void RunGradient(BlitModel& model, BltLibHandle context, Run run) {
    ModelSurface& dst = model.Make(81, 4, 48, 32, 37);
    ModelSurface old = dst;
    const BltRect rect = {4, 3, 44, 29};
    const Rgba e0 = {{1.0f, 0.25f, 0.0f, 1.0f}}, e1 = {{0.0f, 0.75f, 1.0f, 1.0f}};
    BltGradientRequest r = {};
    r.Dst = dst.desc;
    r.Vertices[0] = {rect.left, rect.top};
    r.Vertices[1] = {rect.right, rect.top};
    r.Vertices[2] = {rect.right, rect.bottom};
    r.Reserved2[0] = (uint32_t)rect.left, r.Reserved2[1] = (uint32_t)rect.bottom;
    const Rgba* corners[4] = {&e0, &e1, &e1, &e0};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) r.Colors[4 * i + k] = FloatBits(corners[i]->c[k]);
    ASSERT_EQ(dBltLibGradientFill(context, &r), BLT_OK);
    ASSERT_TRUE(run()) << model.Faults();
    EXPECT_TRUE(dst.GuardsIntact());
    uint32_t wrong = 0;
    for (int y = 0; y < (int)dst.desc.Height; ++y)
        for (int x = 0; x < (int)dst.desc.Pitch; ++x) {
            uint32_t expected = old.Pixel(x, y), tolerance = 0;
            if (Inside(rect, x, y)) {
                // One 8-bit step is left to the interpolation's rounding.
                const float t = (float)(x - rect.left) / (rect.right - rect.left);
                Rgba c;
                for (int k = 0; k < 4; ++k) c.c[k] = e0.c[k] + (e1.c[k] - e0.c[k]) * t;
                // The gradient leaves the destination's alpha as it was.
                expected = (Pack(81, c) & 0xFFFFFF) | (old.Pixel(x, y) & 0xFF000000);
                tolerance = 1;
            }
            if (!Near(dst.Pixel(x, y), expected, tolerance) && wrong++ < 6)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << dst.Pixel(x, y)
                              << ", expected 0x" << expected;
        }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, GradientFillOfARectangle) { RunGradient(*model, Context(), [&] { return RunMain(); }); }

TEST_F(Family6BlitsOnTheModel, GradientFillOfARectangle) { RunGradient(*model, Context(), [&] { return RunMain(); }); }

// ---- tiled targets ----

namespace {

// A surface's layout: its tile mode and, for 2D, the tiling codes (descriptor words 0, 2, 3, 4
// and 6), the base swizzle, and the pitch and height alignments of the macro tile they give on
// the board below.
struct TiledLayout {
    uint32_t tileMode = 1;
    uint32_t split = 0, banks = 0, bankWidth = 0, bankHeight = 0, aspect = 0, swizzle = 0;
    uint32_t pitchAlign = 64, heightAlign = 8;
};

constexpr TiledLayout kLinear = {};
constexpr TiledLayout k1d = {2};
// Split 1 KB, 8 banks, bank width 2, bank height 1, macro aspect 2: codes that differ from one
// another, so a field read from the wrong word moves elements. On 4 pipes a macro tile is
// 8 x 2 x 4 x 2 = 128 elements wide and 8 x 1 x 8 / 2 = 32 rows high. Swizzle: bank 5, pipe 2.
constexpr TiledLayout k2d = {4, 4, 2, 1, 0, 1, 5 * 4 + 2, 128, 32};
// Another set for a source beside a 2D target: split 512 bytes, 4 banks, bank width 1, bank
// height 2, no macro aspect: a macro tile 8 x 1 x 4 = 32 elements wide and 8 x 2 x 4 = 64 rows
// high. Swizzle: bank 3, pipe 1.
constexpr TiledLayout k2dOther = {4, 3, 1, 0, 1, 0, 3 * 4 + 1, 64, 64};

struct TiledCase {
    const char* name;
    // kCopy, kConvert or kFill: the CPU path's stretch samples half a source texel in, not at the
    // destination pixel's centre, so stretches are compared in the linear table only.
    Op op;
    BltRect srcRect, dstRect;
    TiledLayout src, dst;
    uint32_t dstFormat = 81;
};

const TiledCase kTiled[] = {
    {"copy into a 1D-tiled target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k1d},
    {"conversion from 5-6-5 into a 1D-tiled target", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, kLinear, k1d},
    {"fill of a 1D-tiled target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k1d},
    {"copy into a 2D-tiled target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k2d},
    {"conversion from 5-6-5 into a 2D-tiled target", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, kLinear, k2d},
    {"fill of a 2D-tiled target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k2d},
    // Tiled sources: the texture unit reads them through the resource's layout words.
    {"copy from a 1D-tiled source", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k1d, kLinear},
    {"conversion from a 1D-tiled 5-6-5 source", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, k1d, kLinear},
    {"copy from a 2D-tiled source", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k2d, kLinear},
    {"conversion from a 2D-tiled 5-6-5 source", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, k2d, kLinear},
    {"copy from a 1D-tiled source into a 2D-tiled target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k1d, k2d},
    {"copy between 2D-tiled surfaces of other codes", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k2dOther, k2d},
    // 16-bit targets: their tiles hold twice the elements of a row.
    {"copy into a 1D-tiled 5-6-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k1d, 77},
    {"copy into a 2D-tiled 5-6-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k2d, 77},
    {"fill of a 2D-tiled 5-6-5 target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k2d, 77},
    {"copy from a 2D-tiled source into a 2D-tiled 5-6-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k2dOther, k2d, 77},
    // 1-5-5-5: the source's alphas take both values of the one-bit field.
    {"copy into a 1D-tiled 1-5-5-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k1d, 78},
    {"copy into a 2D-tiled 1-5-5-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k2d, 78},
    {"fill of a 2D-tiled 1-5-5-5 target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k2d, 78},
};

// Family 6 takes its macro tiles from the board (8 pipes, 8 banks): 64 elements wide and 64 rows
// high for 32-bit elements; the pitch is padded further so 16-bit ones fit whole tiles too.
constexpr TiledLayout k2d6 = {4, 0, 0, 0, 0, 0, 0, 256, 64};
constexpr TiledLayout k2d6Swizzled = {4, 0, 0, 0, 0, 0, 0x15, 256, 64};

const TiledCase kTiled6[] = {
    {"copy into a 1D-tiled target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k1d},
    {"fill of a 1D-tiled target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k1d},
    {"copy into a 2D-tiled target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k2d6},
    {"conversion from 5-6-5 into a 2D-tiled target", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, kLinear, k2d6},
    {"fill of a swizzled 2D-tiled target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k2d6Swizzled},
    {"copy from a 1D-tiled source", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k1d, kLinear},
    {"conversion from a 1D-tiled 5-6-5 source", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, k1d, kLinear},
    {"copy from a 2D-tiled source", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k2d6, kLinear},
    {"conversion from a 2D-tiled 5-6-5 source", Op::kConvert, {0, 0, 30, 20}, {1, 2, 31, 22}, k2d6, kLinear},
    {"copy from a swizzled 2D-tiled source into a 1D-tiled target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, k2d6Swizzled, k1d},
    {"copy into a 1D-tiled 5-6-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k1d, 77},
    {"copy into a 2D-tiled 5-6-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k2d6, 77},
    {"fill of a swizzled 2D-tiled 5-6-5 target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k2d6Swizzled, 77},
    {"copy into a 1D-tiled 1-5-5-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k1d, 78},
    {"copy into a 2D-tiled 1-5-5-5 target", Op::kCopy, {4, 2, 36, 26}, {10, 6, 42, 30}, kLinear, k2d6, 78},
    {"fill of a swizzled 2D-tiled 1-5-5-5 target", Op::kFill, {}, {7, 3, 45, 33}, kLinear, k2d6Swizzled, 78},
};

void SetLayout(ModelSurface& s, const TiledLayout& l) {
    uint32_t* const t = s.desc.TilingParams;
    t[0] = l.split, t[2] = l.banks, t[3] = l.bankWidth, t[4] = l.bankHeight, t[6] = l.aspect;
    s.desc.BaseTileSwizzle = l.swizzle;
}

}  // namespace

namespace {

// 1D- and 2D-tiled destinations and sources drawn by the model against the library's own CPU
// path on a copy of the same bytes, which places every element through the address library
// `lib` (of the board the model was given): the target's tile words and the source's resource
// words, pitches and bases must agree with it.
template <size_t N>
void EveryTiledCase(OnTheModel& m, BltDevice& device, SurfAddrHandle lib, const TiledCase (&cases)[N]) {
    BlitModel* const model = m.model.get();
    ClientFake& client = m.Client();
    // Exact fractions of 255, so both paths' rounding agree.
    const float fill[4] = {0.2f, 0.4f, 1.0f, 0.6f};
    for (const TiledCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t srcFormat = c.op == Op::kConvert ? 77 : 81;
        const TiledLayout &sl = c.src, &dl = c.dst;
        ModelSurface& src = model->Make(srcFormat, ElementBytesOf(srcFormat), 48, 40, 3, sl.tileMode, sl.pitchAlign, sl.heightAlign);
        const uint32_t eb = ElementBytesOf(c.dstFormat);
        ModelSurface& dst = model->Make(c.dstFormat, eb, 52, 40, 7, dl.tileMode, dl.pitchAlign, dl.heightAlign);
        SetLayout(src, sl);
        SetLayout(dst, dl);
        std::vector<uint8_t> srcCopy(src.bytes.begin() + kGuard, src.bytes.end() - kGuard);
        std::vector<uint8_t> reference(dst.bytes.begin() + kGuard, dst.bytes.end() - kGuard);
        const std::vector<uint8_t> before = reference;
        BltSurfaceDesc hostSrc = src.desc, hostDst = dst.desc;
        hostSrc.Allocation = srcCopy.data(), hostSrc.GpuAddress.Set(0);
        hostDst.Allocation = reference.data(), hostDst.GpuAddress.Set(0);

        BltCopyRequest copy, cpuCopy;
        BltFillRequest fillRequest, cpuFill;
        if (c.op == Op::kFill) {
            SetFill(fillRequest, dst.desc, c.dstRect, fill);
            ASSERT_EQ(m.Issue(nullptr, &fillRequest.Desc), BLT_OK);
            SetFill(cpuFill, hostDst, c.dstRect, fill);
            cpuFill.Desc.Flags |= BLT_FILL_CPU;
        } else {
            SetCopy(copy, src.desc, c.srcRect, dst.desc, c.dstRect);
            ASSERT_EQ(m.Issue(&copy.Desc, nullptr), BLT_OK);
            SetCopy(cpuCopy, hostSrc, c.srcRect, hostDst, c.dstRect);
            cpuCopy.Desc.Flags |= BLT_COPY_CPU;
        }
        ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";

        void* const ownLib = device.AddrLibHandle;
        device.AddrLibHandle = lib;
        client.lockAnswersAllocation = true;
        const uint32_t cpu =
            c.op == Op::kFill ? dBltLibFill(m.Context(), &cpuFill.Desc) : dBltLibCopy(m.Context(), &cpuCopy.Desc);
        client.lockAnswersAllocation = false;
        device.AddrLibHandle = ownLib;
        ASSERT_EQ(cpu, BLT_OK);

        uint32_t wrong = 0, changed = 0;
        for (size_t at = 0; at < reference.size(); at += eb) {
            uint32_t got = 0, want = 0, old = 0;
            std::memcpy(&got, dst.bytes.data() + kGuard + at, eb);
            std::memcpy(&want, reference.data() + at, eb);
            std::memcpy(&old, before.data() + at, eb);
            changed += want != old;
            if (got != want && wrong++ < 6)
                ADD_FAILURE() << "byte offset " << at << ": got 0x" << std::hex << got << ", expected 0x" << want;
        }
        EXPECT_EQ(wrong, 0u);
        // The CPU path put every element of the rectangle somewhere of its own.
        const BltRect& r = c.dstRect;
        EXPECT_EQ(changed, uint32_t((r.right - r.left) * (r.bottom - r.top)));
    }
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, TiledSurfacesMatchTheCpuPathThroughTheAddressLibrary) {
    const SurfAddrHandle lib = CreateTestAddrLib8();
    ASSERT_NE(lib, nullptr);
    sim::gpu::TilingConfig board;  // the library's board: 4 pipes, 8 banks, 256-byte interleave
    board.pipes = 4, board.banks = 8, board.engineTile = 32;
    model->gpu.SetTiling(board);
    EveryTiledCase(*this, *device, lib, kTiled);
    DestroyTestAddrLib(lib);
}

TEST_F(Family6BlitsOnTheModel, TiledSurfacesMatchTheCpuPathThroughTheAddressLibrary) {
    const SurfAddrHandle lib = CreateTestAddrLib();
    ASSERT_NE(lib, nullptr);
    sim::gpu::TilingConfig board;  // the library's board: 8 pipes, 8 banks, 256-byte interleave, 2 KB rows
    board.pipes = 8, board.banks = 8;
    model->gpu.SetTiling(board);
    EveryTiledCase(*this, *device, lib, kTiled6);
    DestroyTestAddrLib(lib);
}

// A fill of a whole 2D-tiled target on a device that substitutes fills: formats 81 and 25 become
// a depth clear of a 32-bit float view with the packed colour as the depth value, format 35 with
// the colour's first word. Whatever the draw, memory must end as the CPU path's colour fill leaves
// it. The surfaces are whole macro tiles, so the clear's pitch-wide rectangle covers only them.
TEST_F(Family6BlitsOnTheModel, SubstitutedWholeFillsEndAsTheCpuPathsColourFill) {
    Make(71, 10, 3, 0x8);
    ASSERT_NE(device->Flags & 0x8, 0u);
    Start(6, 71);
    const SurfAddrHandle lib = CreateTestAddrLib();
    ASSERT_NE(lib, nullptr);
    sim::gpu::TilingConfig board;
    board.pipes = 8, board.banks = 8;
    model->gpu.SetTiling(board);
    struct Case {
        uint32_t format;
        float colour[4];
    } cases[] = {
        {81, {0.2f, 0.4f, 1.0f, 0.6f}},  // a negative depth word
        {25, {0.2f, 0.4f, 0.0f, 0.2f}},  // a small positive one
        {35, {0.375f, 0, 0, 0}},
        {35, {1.5f, 0, 0, 0}},           // past the range of a fixed-point depth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        ModelSurface& dst = model->Make(c.format, 4, 256, 64, 7, k2d6.tileMode, k2d6.pitchAlign, k2d6.heightAlign);
        ASSERT_EQ(dst.desc.Pitch, dst.desc.Width);
        ASSERT_EQ(dst.desc.PaddedHeight, dst.desc.Height);
        std::vector<uint8_t> reference(dst.bytes.begin() + kGuard, dst.bytes.end() - kGuard);
        BltSurfaceDesc host = dst.desc;
        host.Allocation = reference.data(), host.GpuAddress.Set(0);
        const BltRect whole = {0, 0, 256, 64};
        {
            // The same fill as a pass: it must take the depth route, or this compares nothing new.
            BltOpState probe;
            vBltInitOpState(&probe, ctx);
            uint32_t words[4];
            std::memcpy(words, c.colour, sizeof(words));
            probe.Kind = BLT_KIND_FILL;
            probe.OpFlags = BLT_OP_FILL_COLOR;
            probe.WriteMask = 15;
            probe.Targets = &dst.desc;
            probe.TargetCount = 1;
            probe.DstRects = &whole;
            probe.RectCount = 1;
            probe.FillColor = words;
            SubstituteFill(*static_cast<BltContext6*>(ctx), &probe);
            ASSERT_NE(probe.DepthTarget, nullptr) << "a depth clear";
        }

        BltFillRequest fill, cpuFill;
        SetFill(fill, dst.desc, whole, c.colour);
        ASSERT_EQ(Issue(nullptr, &fill.Desc), BLT_OK);
        ASSERT_TRUE(dst.GuardsIntact());
        SetFill(cpuFill, host, whole, c.colour);
        cpuFill.Desc.Flags |= BLT_FILL_CPU;
        void* const ownLib = device->AddrLibHandle;
        device->AddrLibHandle = lib;
        client.lockAnswersAllocation = true;
        const uint32_t cpu = dBltLibFill(ctx, &cpuFill.Desc);
        client.lockAnswersAllocation = false;
        device->AddrLibHandle = ownLib;
        ASSERT_EQ(cpu, BLT_OK);

        uint32_t wrong = 0;
        for (size_t at = 0; at < reference.size(); at += 4) {
            uint32_t got, want;
            std::memcpy(&got, dst.bytes.data() + kGuard + at, 4);
            std::memcpy(&want, reference.data() + at, 4);
            if (got != want && wrong++ < 4)
                ADD_FAILURE() << "byte offset " << at << ": got 0x" << std::hex << got << ", expected 0x" << want;
        }
        EXPECT_EQ(wrong, 0u);
    }
    DestroyTestAddrLib(lib);
}

// ---- the encode pass ----

namespace {

// Whether `got` is the encoding of source pixel `source`: its luma looked up in the curve's two
// rows, the rows blended by `blend`.
bool Encodes(uint32_t got, uint32_t source, ModelSurface& curve, float blend) {
    const Rgba s = Unpack(81, source);
    const float luma = 0.299f * s.c[0] + 0.587f * s.c[1] + 0.114f * s.c[2];
    // Index luma x (W1 - 1) / W1 + 0.5 / W1 of the curve: the texel nearest luma x (W1 - 1),
    // either neighbour where it lies on the half between two.
    const float w1 = (float)curve.desc.Width;
    const float at = luma * (w1 - 1) + 0.5f;
    for (const float t : {at - 1e-3f, at + 1e-3f}) {
        const uint32_t i = (uint32_t)std::min(std::floor(t), w1 - 1);
        const Rgba a = Unpack(81, curve.Pixel(i, 0)), b = Unpack(81, curve.Pixel(i, 1));
        Rgba want;
        for (int k = 0; k < 4; ++k) want.c[k] = a.c[k] + (b.c[k] - a.c[k]) * blend;
        if (Near(got, Pack(81, want), 1)) return true;
    }
    return false;
}

// A source whose pixel pairs are alike, since the pair's centre is the texel edge a point sample
// may take either side of.
ModelSurface& EncodeSource(BlitModel& model) {
    ModelSurface& src = model.Make(81, 4, 64, 16, 3);
    for (uint32_t y = 0; y < src.desc.Height; ++y)
        for (uint32_t x = 0; x + 1 < src.desc.Width; x += 2) src.SetPixel(x + 1, y, src.Pixel(x, y));
    return src;
}

// The whole-surface encode, its reference worked out from the constants and samplers the encode
// state sets: each destination element from a pair of source pixels (made alike here, since the
// pair's centre is the texel edge a point sample may take either side of), its luma looked up in
// the curve's two rows, the rows blended by the mask's red channel, the mask addressed in source
// pixels (constants 3 and 4 land the pair on the mask texel of its first pixel); past the mask
// its border (clamp mode 6, black) gives the first row.
void RunEncode(OnTheModel& m) {
    BlitModel& model = *m.model;
    ModelSurface& src = EncodeSource(model);
    ModelSurface& curve = model.Make(81, 4, 64, 2, 5);
    ModelSurface& mask = model.Make(81, 4, 16, 8, 9);
    ModelSurface& dst = model.Make(81, 4, 32, 16, 7);
    ModelSurface old = dst;

    BltEncodeRequest r = {};
    r.Dst = dst.desc, r.Src = src.desc, r.Src2 = curve.desc, r.Src3 = mask.desc;
    ASSERT_EQ(m.Ran(dBltLibTalenEncode(m.Context(), &r)), BLT_OK);
    ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";

    uint32_t wrong = 0;
    for (uint32_t y = 0; y < dst.desc.Height; ++y)
        for (uint32_t x = 0; x < dst.desc.Pitch; ++x) {
            const uint32_t got = dst.Pixel(x, y);
            if (x >= dst.desc.Width) {
                if (got != old.Pixel(x, y) && wrong++ < 8) ADD_FAILURE() << "pixel (" << x << ", " << y << ") written";
                continue;
            }
            const float blend = 2 * x < mask.desc.Width && y < mask.desc.Height ? Unpack(81, mask.Pixel(2 * x, y)).c[0] : 0;
            if (!Encodes(got, src.Pixel(2 * x, y), curve, blend) && wrong++ < 8)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << got;
        }
    EXPECT_EQ(wrong, 0u) << "pixels wrong";
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, EncodeOfAWholeSurfaceMatchesItsReference) { RunEncode(*this); }

TEST_F(Family6BlitsOnTheModel, EncodeOfAWholeSurfaceMatchesItsReference) { RunEncode(*this); }

namespace {

// The encode of a sub-rectangle: the mask (third source) is the sub-rectangle's, its origin (X, Y)
// in source pixels. The span is widened to whole pairs and clamped to the source; the destination
// rectangle is the span's halves across and one row less than the span down, so its rows take the
// source rows the stretch centres them on. Each element encodes its pair where the pair lies in
// the source, blended by the mask texel of the pair's first pixel less the origin (the border,
// black, outside the mask). Every element outside the destination rectangle keeps its bytes.
struct EncodeRectCase {
    const char* name;
    int32_t x, y;
    uint32_t maskWidth, maskHeight;  // sizes chosen so no stretched row centre lies near a mask row's edge
};
const EncodeRectCase kEncodeRects[] = {
    {"odd origin: the first pair starts left of the mask", 5, 3, 10, 3},
    {"even origin, odd right edge widened", 8, 2, 7, 3},
    {"clamped at the source's right and bottom edges", 58, 13, 10, 5},
};

void RunEncodeRect(OnTheModel& m, const EncodeRectCase& c) {
    BlitModel& model = *m.model;
    ModelSurface& src = EncodeSource(model);
    ModelSurface& curve = model.Make(81, 4, 64, 2, 5);
    ModelSurface& mask = model.Make(81, 4, c.maskWidth, c.maskHeight, 9);
    ModelSurface& dst = model.Make(81, 4, 32, 16, 7);
    ModelSurface old = dst;

    BltEncodeRequest r = {};
    r.Flags = 1;
    r.X = c.x, r.Y = c.y;
    r.Dst = dst.desc, r.Src = src.desc, r.Src2 = curve.desc, r.Src3 = mask.desc;
    ASSERT_EQ(m.Ran(dBltLibTalenEncode(m.Context(), &r)), BLT_OK);
    ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";

    const int32_t w0 = (int32_t)src.desc.Width, h0 = (int32_t)src.desc.Height;
    const int32_t left = std::min(c.x - c.x % 2, w0), top = std::min(c.y, h0);
    const int32_t right = std::min(c.x + (int32_t)c.maskWidth + (c.x + (int32_t)c.maskWidth) % 2, w0);
    const int32_t bottom = std::min(c.y + (int32_t)c.maskHeight, h0);
    const BltRect d = {left / 2, top, right / 2, bottom - 1};
    uint32_t wrong = 0, encoded = 0;
    for (int32_t y = 0; y < (int32_t)dst.desc.Height; ++y)
        for (int32_t x = 0; x < (int32_t)dst.desc.Pitch; ++x) {
            const uint32_t got = dst.Pixel(x, y);
            if (x < d.left || x >= d.right || y < d.top || y >= d.bottom) {
                if (got != old.Pixel(x, y) && wrong++ < 8) ADD_FAILURE() << "pixel (" << x << ", " << y << ") written";
                continue;
            }
            ++encoded;
            const int32_t sy = top + (int32_t)std::floor((y - top + 0.5) * (bottom - top) / (d.bottom - d.top));
            const int32_t mx = 2 * x - c.x, my = sy - c.y;
            const bool inMask = mx >= 0 && my >= 0 && mx < (int32_t)c.maskWidth && my < (int32_t)c.maskHeight;
            const float blend = inMask ? Unpack(81, mask.Pixel(mx, my)).c[0] : 0;
            if (!Encodes(got, src.Pixel(2 * x, sy), curve, blend) && wrong++ < 8)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << got << " for source row "
                              << std::dec << sy;
        }
    EXPECT_GT(encoded, 0u);
    EXPECT_EQ(wrong, 0u) << "pixels wrong";
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, EncodeOfASubRectangleMatchesItsReference) { EachCase(*this, kEncodeRects, RunEncodeRect); }

TEST_F(Family6BlitsOnTheModel, EncodeOfASubRectangleMatchesItsReference) { EachCase(*this, kEncodeRects, RunEncodeRect); }

// ---- buffer passes ----

// Single linear rows (tile mode 0, one padded row), as the device core's buffer copies describe
// their allocations: the library cuts a pass into rectangles of at most 8192 elements, each moving
// the target's and the source's addresses on. The reference is the row itself: the elements of
// the rectangle take the fill colour or the source's elements from the source rectangle's start,
// every other element keeps its bytes.

namespace {

struct BufferCase {
    const char* name;
    bool copy;
    uint32_t elements;  // of each row
    BltRect srcRect, dstRect;
    uint32_t flags;     // copy flags
    uint32_t status;
};

// Copies between rows without options become byte copies (16-byte elements where the span and
// both addresses allow, else 1-byte ones) whose addresses must be multiples of 256 bytes; the
// library draws them as square pieces of at most the engine's row width, one after another.
const BufferCase kBuffers[] = {
    {"byte copy of 16-byte elements", true, 1000, {64, 0, 960, 1}, {128, 0, 1024, 1}, 0, BLT_OK},
    {"byte copy across rectangles", true, 80000, {0, 0, 72000, 1}, {64, 0, 72064, 1}, 0, BLT_OK},
    {"byte copy of 1-byte elements", true, 1000, {64, 0, 67, 1}, {128, 0, 131, 1}, 0, BLT_OK},
    {"byte copy past the end of the row", true, 1000, {64, 0, 1064, 1}, {0, 0, 1000, 1}, 0, BLT_OK},
    {"fill of one rectangle", false, 1000, {}, {10, 0, 990, 1}, 0, BLT_OK},
    {"fill across three rectangles", false, 40000, {}, {100, 0, 39000, 1}, 0, BLT_OK},
    {"fill past the end of the row", false, 1000, {}, {900, 0, 1100, 1}, 0, BLT_OK},
    {"fill wholly past the end of the row", false, 1000, {}, {1000, 0, 1100, 1}, 0, BLT_OK},
    {"zero-sized fill", false, 1000, {}, {30, 0, 30, 1}, 0, BLT_OK},
    {"inverted fill", false, 1000, {}, {40, 0, 20, 1}, 0, BLT_INVALID},
    {"copy at offsets off the 256-byte grid", true, 20000, {300, 0, 17300, 1}, {50, 0, 17050, 1}, 0, BLT_UNSUPPORTED},
    {"zero-sized copy", true, 1000, {5, 0, 5, 1}, {7, 0, 7, 1}, 0, BLT_OK},
};

void RunBuffer(OnTheModel& f, const BufferCase& c) {
    BlitModel& model = *f.model;
    // Tile mode 0 with a one-row alignment: one padded row, pitch = width.
    ModelSurface& src = model.Make(81, 4, c.elements, 1, 5, 0, 1, 1);
    ModelSurface& dst = model.Make(81, 4, c.elements, 1, 9, 0, 1, 1);
    ASSERT_EQ(dst.desc.PaddedHeight, 1u);
    ModelSurface old = dst;
    const float colour[4] = {0.25f, 0.5f, 1.0f, 0.75f};
    uint32_t status;
    if (c.copy) {
        BltCopyRequest r;
        SetCopy(r, src.desc, c.srcRect, dst.desc, c.dstRect);
        r.Desc.Flags |= c.flags;
        status = f.Issue(&r.Desc, nullptr);
    } else {
        BltFillRequest r;
        SetFill(r, dst.desc, c.dstRect, colour);
        status = f.Issue(nullptr, &r.Desc);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(dst.GuardsIntact()) << "a write before or after the row";
    const int32_t width = c.dstRect.right - c.dstRect.left;
    uint32_t wrong = 0;
    for (int32_t x = 0; x < (int32_t)c.elements; ++x) {
        uint32_t expected = old.Pixel(x, 0);
        if (c.status == BLT_OK && x >= c.dstRect.left && x < c.dstRect.right && width > 0) {
            const int32_t sx = x - c.dstRect.left + c.srcRect.left;
            if (!c.copy) expected = Pack(81, Rgba{{colour[0], colour[1], colour[2], colour[3]}});
            else if (sx < (int32_t)c.elements) expected = src.Pixel(sx, 0);
        }
        if (dst.Pixel(x, 0) != expected && wrong++ < 6)
            ADD_FAILURE() << "element " << x << ": got 0x" << std::hex << dst.Pixel(x, 0) << ", expected 0x" << expected;
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, BufferPassesMatchTheirRowReference) { EachCase(*this, kBuffers, RunBuffer); }

TEST_F(Family6BlitsOnTheModel, BufferPassesMatchTheirRowReference) { EachCase(*this, kBuffers, RunBuffer); }

// ---- raw copies ----

// A raw copy draws its source through the ordinary copy program and blends it into the
// destination with the request's factors (`ExtraWord0` the source's, `ExtraWord1` the
// destination's; code 0 is zero, 1 is one). That program samples a texture, but a tile-mode-0
// source is bound as a buffer read by element: between two single rows a raw copy blending with
// one and zero, writing every channel and naming no other option is the byte copy of its span;
// every other raw copy of such a source is refused and writes nothing. The reference is the
// destination's bytes, its guards included: inside the rectangle the elements both surfaces
// hold take the source's bytes, every other byte keeps its own.

namespace {

struct RawCase {
    const char* name;
    uint32_t srcTile, dstTile;  // tile mode 0 with one row is a single row
    uint32_t width, rows;       // of both surfaces
    uint32_t srcFormat, dstFormat;
    BltRect srcRect, dstRect;
    uint32_t flags;             // beside the raw bit
    uint32_t srcFactor, dstFactor;
    uint32_t status;
    uint32_t writeMask = 15;
};

constexpr uint32_t kZero = 0, kOne = 1;

const RawCase kRawCopies[] = {
    {"rows blended with one and zero: 16-byte elements", 0, 0, 1000, 1, 81, 81, {64, 0, 960, 1}, {128, 0, 1024, 1}, 0, kOne, kZero, BLT_OK},
    {"rows blended with one and zero: 1-byte elements", 0, 0, 1000, 1, 81, 81, {64, 0, 67, 1}, {128, 0, 131, 1}, 0, kOne, kZero, BLT_OK},
    {"rows, the source rectangle past its row", 0, 0, 1000, 1, 81, 81, {64, 0, 1064, 1}, {0, 0, 1000, 1}, 0, kOne, kZero, BLT_OK},
    {"rows, the destination rectangle past its row", 0, 0, 1000, 1, 81, 81, {64, 0, 160, 1}, {960, 0, 1056, 1}, 0, kOne, kZero, BLT_OK},
    {"rows, zero-sized", 0, 0, 1000, 1, 81, 81, {5, 0, 5, 1}, {7, 0, 7, 1}, 0, kOne, kZero, BLT_OK},
    {"rows off the 256-byte grid", 0, 0, 1000, 1, 81, 81, {300, 0, 400, 1}, {50, 0, 150, 1}, 0, kOne, kZero, BLT_UNSUPPORTED},
    {"rows blended by other factors", 0, 0, 1000, 1, 81, 81, {64, 0, 960, 1}, {128, 0, 1024, 1}, 0, 15, 16, BLT_UNSUPPORTED},
    {"rows with constant alpha", 0, 0, 1000, 1, 81, 81, {64, 0, 960, 1}, {128, 0, 1024, 1}, 1u << 15, kOne, kZero, BLT_UNSUPPORTED},
    {"rows with three channels written", 0, 0, 1000, 1, 81, 81, {64, 0, 960, 1}, {128, 0, 1024, 1}, 0, kOne, kZero, BLT_UNSUPPORTED, 7},
    {"rows of two component orders", 0, 0, 1000, 1, 25, 81, {64, 0, 960, 1}, {128, 0, 1024, 1}, 0, kOne, kZero, BLT_UNSUPPORTED},
    {"a linear source of many rows", 0, 1, 48, 20, 81, 81, {0, 0, 32, 16}, {4, 2, 36, 18}, 0, kOne, kZero, BLT_UNSUPPORTED},
    {"a row into a linear-aligned row", 0, 1, 1000, 1, 81, 81, {64, 0, 960, 1}, {128, 0, 1024, 1}, 0, kOne, kZero, BLT_UNSUPPORTED},
    {"a row into a tiled surface", 0, 2, 64, 1, 81, 81, {0, 0, 64, 1}, {0, 0, 64, 1}, 0, kOne, kZero, BLT_UNSUPPORTED},
    // The draw the route stands in for: from a linear-aligned source the program reads the texels.
    {"linear-aligned surfaces", 1, 1, 48, 20, 81, 81, {0, 0, 32, 16}, {4, 2, 36, 18}, 0, kOne, kZero, BLT_OK},
};

ModelSurface& MakeRawSide(BlitModel& model, const RawCase& c, uint32_t format, uint32_t tile, uint32_t seed) {
    if (tile == 0 && c.rows == 1) return model.Make(format, 4, c.width, 1, seed, 0, 1, 1);
    return model.Make(format, 4, c.width, c.rows, seed, tile, 64, tile == 0 ? 1 : 8);
}

void RunRawCopy(OnTheModel& f, const RawCase& c) {
    BlitModel& model = *f.model;
    ModelSurface& src = MakeRawSide(model, c, c.srcFormat, c.srcTile, 5);
    ModelSurface& dst = MakeRawSide(model, c, c.dstFormat, c.dstTile, 9);
    std::vector<uint8_t> expected = dst.bytes;
    if (c.status == BLT_OK) {
        const int32_t w = c.dstRect.right - c.dstRect.left, h = c.dstRect.bottom - c.dstRect.top;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const uint32_t sx = c.srcRect.left + x, sy = c.srcRect.top + y;
                const uint32_t dx = c.dstRect.left + x, dy = c.dstRect.top + y;
                if (sx >= src.desc.Width || sy >= src.desc.Height || dx >= dst.desc.Width || dy >= dst.desc.Height)
                    continue;
                std::memcpy(expected.data() + (dst.At(dx, dy) - dst.bytes.data()), src.At(sx, sy), 4);
            }
    }
    BltCopyRequest r;
    SetCopy(r, src.desc, c.srcRect, dst.desc, c.dstRect);
    r.Desc.Flags = BLT_COPY_RAW | c.flags;
    r.Desc.ExtraWord0 = c.srcFactor;
    r.Desc.ExtraWord1 = c.dstFactor;
    r.Desc.WriteMask = c.writeMask;
    const uint32_t wordsBefore = f.Client().main.used;
    EXPECT_EQ(f.Issue(&r.Desc, nullptr), c.status);
    EXPECT_EQ(r.Desc.RectsNotDone, c.status == BLT_OK ? 0u : 1u);
    if (c.status != BLT_OK) {
        EXPECT_EQ(f.Client().main.used, wordsBefore) << "a refused copy writes no command";
    }
    ExpectBytes(dst.bytes, expected, "destination");
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, RawCopiesOfLinearSourcesAreByteCopiesOrRefusedClean) { EachCase(*this, kRawCopies, RunRawCopy); }

TEST_F(Family6BlitsOnTheModel, RawCopiesOfLinearSourcesAreByteCopiesOrRefusedClean) { EachCase(*this, kRawCopies, RunRawCopy); }


// ---- copies of tile-mode-0 sources ----

// A tile-mode-0 source is bound as a buffer resource, read by element, yet every copy program
// samples its sources as textures: the linear-source program as much as the keyed and dithered
// ones, which are chosen before it. Such a copy is refused before it writes a command, its
// rectangle counted not done and every byte of the destination its own. Family 8's keyed programs
// sample the destination as well, so a keyed copy into a tile-mode-0 destination is refused too.

namespace {

struct LinearSourceCase {
    const char* name;
    uint32_t flags;
    uint32_t srcTile, srcRows, dstTile;
};

constexpr uint32_t kSrcKeyFlag = 1u << 2, kDstKeyFlag = 1u << 3, kDitherFlag = 1u << 8, kRowByRowFlag = 1u << 9;

const LinearSourceCase kLinearSources[] = {
    {"a plain copy", 0, 0, 20, 1},
    {"a source-keyed copy", kSrcKeyFlag, 0, 20, 1},
    {"a destination-keyed copy", kDstKeyFlag, 0, 20, 1},
    {"a dithered copy", kDitherFlag, 0, 20, 1},
    {"a source-keyed copy of one row", kSrcKeyFlag, 0, 1, 1},
    {"a dithered copy of one row", kDitherFlag, 0, 1, 1},
    {"a source-keyed copy between rows", kSrcKeyFlag, 0, 1, 0},
    {"a dithered copy between rows", kDitherFlag, 0, 1, 0},
    {"a row-by-row copy", kRowByRowFlag, 0, 20, 1},
    {"a row-by-row copy into a tile-mode-0 destination", kRowByRowFlag, 0, 20, 0},
};

const LinearSourceCase kLinearDestinations8[] = {
    {"a source-keyed copy into a tile-mode-0 destination", kSrcKeyFlag, 1, 20, 0},
    {"a destination-keyed copy into a tile-mode-0 destination", kDstKeyFlag, 1, 20, 0},
};

void RunLinearSource(OnTheModel& f, const LinearSourceCase& c) {
    BlitModel& model = *f.model;
    ModelSurface& src = model.Make(82, 4, 48, c.srcRows, 5, c.srcTile, c.srcTile ? 64 : 1, 1);
    ModelSurface& dst = c.dstTile ? model.Make(82, 4, 52, 24, 9)
                                  : model.Make(82, 4, 52, c.srcRows, 9, 0, c.srcRows > 1 ? 64 : 1, 1);
    const std::vector<uint8_t> before = dst.bytes;
    const int32_t rows = (int32_t)std::min(c.srcRows, dst.desc.Height);
    const BltRect sr = {0, 0, 32, rows}, dr = {8, 0, 40, rows};
    BltCopyRequest r;
    SetCopy(r, src.desc, sr, dst.desc, dr);
    r.Desc.Flags |= c.flags;
    r.Desc.SrcColorKey = r.Desc.DstColorKey = 0x336699;
    const uint32_t wordsBefore = f.Client().main.used;
    EXPECT_EQ(f.Issue(&r.Desc, nullptr), BLT_UNSUPPORTED);
    EXPECT_EQ(r.Desc.RectsNotDone, 1u);
    EXPECT_EQ(f.Client().main.used, wordsBefore) << "a refused copy writes no command";
    EXPECT_TRUE(dst.bytes == before) << "a refused copy changed its destination";
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, CopiesOfTileMode0SourcesAreRefusedClean) {
    EachCase(*this, kLinearSources, RunLinearSource);
    EachCase(*this, kLinearDestinations8, RunLinearSource);
}

TEST_F(Family6BlitsOnTheModel, CopiesOfTileMode0SourcesAreRefusedClean) {
    EachCase(*this, kLinearSources, RunLinearSource);
}

// ---- dithered copies ----

// The dithered copy adds to each source texel the dither texel at the source coordinate scaled by
// the rectangle's size over 16, the dither texture repeating; a bilinear copy filters both. The
// reference types the ordered matrix and the texel formula in; each channel is compared with the
// unrounded sum in the destination's steps, where round to nearest leaves at most half a step.

namespace {

using dither_reference::DitherTexel;

struct DitherCase {
    const char* name;
    BltRect srcRect, dstRect;
    TiledLayout src;
    uint32_t dstFormat = 81;
    bool bilinear = false;
};

// Whole-surface sources put every source pixel on one dither texel; the 16-wide one keeps the
// unscaled coordinate. The dither spans about a step of 5 bits: an 8-bit destination shows its
// values, a 5-6-5 one the rounding it is made for. The stretches put the pixel centres between
// texels of both the source and the dither texture.
const DitherCase kDithers8[] = {
    {"a dithered copy", {0, 0, 48, 40}, {2, 0, 50, 40}, kLinear},
    {"a dithered copy of 16 columns", {0, 0, 16, 40}, {20, 0, 36, 40}, kLinear},
    {"a dithered copy from a 1D-tiled source", {0, 0, 48, 40}, {2, 0, 50, 40}, k1d},
    {"a dithered copy from a 2D-tiled source", {0, 0, 48, 40}, {2, 0, 50, 40}, k2d},
    {"a dithered copy into 5-6-5", {0, 0, 48, 40}, {2, 0, 50, 40}, kLinear, 77},
    {"a dithered copy of 16 columns into 5-6-5", {0, 0, 16, 40}, {20, 0, 36, 40}, kLinear, 77},
    {"a dithered copy from a 2D-tiled source into 5-6-5", {0, 0, 48, 40}, {2, 0, 50, 40}, k2d, 77},
    {"a bilinear dithered stretch", {0, 0, 20, 16}, {1, 1, 51, 39}, kLinear, 81, true},
    {"a bilinear dithered stretch into 5-6-5", {0, 0, 20, 16}, {1, 1, 51, 39}, kLinear, 77, true},
    {"a bilinear dithered shrink into 5-6-5", {2, 3, 46, 39}, {5, 4, 33, 26}, kLinear, 77, true},
};

const DitherCase kDithers6[] = {
    {"a dithered copy", {0, 0, 48, 40}, {2, 0, 50, 40}, kLinear},
    {"a dithered copy of 16 columns", {0, 0, 16, 40}, {20, 0, 36, 40}, kLinear},
    {"a dithered copy from a 1D-tiled source", {0, 0, 48, 40}, {2, 0, 50, 40}, k1d},
    {"a dithered copy from a 2D-tiled source", {0, 0, 48, 40}, {2, 0, 50, 40}, k2d6},
    {"a dithered copy into 5-6-5", {0, 0, 48, 40}, {2, 0, 50, 40}, kLinear, 77},
    {"a dithered copy of 16 columns into 5-6-5", {0, 0, 16, 40}, {20, 0, 36, 40}, kLinear, 77},
    {"a dithered copy from a 2D-tiled source into 5-6-5", {0, 0, 48, 40}, {2, 0, 50, 40}, k2d6, 77},
    {"a bilinear dithered stretch", {0, 0, 20, 16}, {1, 1, 51, 39}, kLinear, 81, true},
    {"a bilinear dithered stretch into 5-6-5", {0, 0, 20, 16}, {1, 1, 51, 39}, kLinear, 77, true},
    {"a bilinear dithered shrink into 5-6-5", {2, 3, 46, 39}, {5, 4, 33, 26}, kLinear, 77, true},
};

// The dither texture filtered at (du, dv), in its texels, repeating.
float LinearDither(double du, double dv) {
    du -= 0.5, dv -= 0.5;
    const int j = (int)std::floor(du), i = (int)std::floor(dv);
    const double fx = du - j, fy = dv - i;
    auto t = [](int row, int column) { return (double)DitherTexel(row & 15, column & 15); };
    return (float)((t(i, j) * (1 - fx) + t(i, j + 1) * fx) * (1 - fy) + (t(i + 1, j) * (1 - fx) + t(i + 1, j + 1) * fx) * fy);
}

void RunDither(OnTheModel& m, const DitherCase& c) {
    BlitModel& model = *m.model;
    ClientFake& client = m.Client();
    const TiledLayout& sl = c.src;
    ModelSurface& src = model.Make(81, 4, 48, 40, 3, sl.tileMode, sl.pitchAlign, sl.heightAlign);
    SetLayout(src, sl);
    ModelSurface& dst = model.Make(c.dstFormat, ElementBytesOf(c.dstFormat), 52, 40, 7);
    ModelSurface old = dst;
    // The source's pixels in row order: a tiled one read out through the library's CPU copy.
    ModelSurface* texels = &src;
    if (sl.tileMode != 1) {
        ModelSurface& rows = model.Make(81, 4, 48, 40, 0);
        std::vector<uint8_t> srcCopy(src.bytes.begin() + kGuard, src.bytes.end() - kGuard);
        BltSurfaceDesc hostSrc = src.desc, hostRows = rows.desc;
        hostSrc.Allocation = srcCopy.data(), hostSrc.GpuAddress.Set(0);
        hostRows.Allocation = rows.bytes.data() + kGuard, hostRows.GpuAddress.Set(0);
        BltCopyRequest out;
        SetCopy(out, hostSrc, {0, 0, 48, 40}, hostRows, {0, 0, 48, 40});
        out.Desc.Flags |= BLT_COPY_CPU;
        client.lockAnswersAllocation = true;
        const uint32_t status = dBltLibCopy(m.Context(), &out.Desc);
        client.lockAnswersAllocation = false;
        ASSERT_EQ(status, BLT_OK);
        texels = &rows;
    }

    BltCopyRequest r;
    SetCopy(r, src.desc, c.srcRect, dst.desc, c.dstRect);
    r.Desc.Flags |= kDitherFlag | (c.bilinear ? 1u << 5 : 0);
    ASSERT_EQ(m.Issue(&r.Desc, nullptr), BLT_OK);
    EXPECT_EQ(r.Desc.RectsNotDone, 0u);
    ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";

    const BltRect &sr = c.srcRect, &dr = c.dstRect;
    const float su = sr.right - sr.left > 16 ? (float)(sr.right - sr.left) / 16 : 1.0f;
    const float sv = sr.bottom - sr.top > 16 ? (float)(sr.bottom - sr.top) / 16 : 1.0f;
    const Fields fields = FieldsOf(c.dstFormat);
    uint32_t wrong = 0, moved = 0;
    for (int y = 0; y < (int)dst.desc.Height; ++y)
        for (int x = 0; x < (int)dst.desc.Width; ++x) {
            const uint32_t pixel = dst.Pixel(x, y);
            if (!Inside(dr, x, y)) {
                if (pixel != old.Pixel(x, y) && wrong++ < 8)
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") outside the rectangle changed";
                continue;
            }
            // The source coordinate at the pixel's centre, in source texels, and the dither
            // texture's, in its texels.
            const double u = sr.left + (x - dr.left + 0.5) * (sr.right - sr.left) / (dr.right - dr.left);
            const double v = sr.top + (y - dr.top + 0.5) * (sr.bottom - sr.top) / (dr.bottom - dr.top);
            const double du = u / src.desc.Width * su * 16, dv = v / src.desc.Height * sv * 16;
            const Rgba s = c.bilinear ? LinearTexel(*texels, sr, dr, x, y) : Unpack(81, PointTexel(*texels, sr, dr, x, y));
            // The dither moves red, green and blue alike and leaves alpha.
            const float d = c.bilinear ? LinearDither(du, dv) : DitherTexel((int)std::floor(dv) & 15, (int)std::floor(du) & 15);
            const float sum[4] = {s.c[0] + d, s.c[1] + d, s.c[2] + d, s.c[3]};
            const std::array<int, 4> got = Channels(c.dstFormat, pixel);
            bool ok = true;
            for (int k = 0; k < 4; ++k) {
                if (!fields[k].width) continue;
                const double want = std::clamp(sum[k], 0.0f, 1.0f) * Most(fields[k]);
                ok &= std::fabs(got[k] - want) <= 0.5 + 1e-3;
            }
            moved += pixel != Pack(c.dstFormat, s);
            if (!ok && wrong++ < 8)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << pixel << " for source ("
                              << s.c[0] << ", " << s.c[1] << ", " << s.c[2] << ", " << s.c[3] << ") and dither "
                              << d << std::dec << " at (" << du << ", " << dv << ")";
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(moved, 0u) << "the dither moved no pixel";
}

template <size_t N>
void EveryDither(OnTheModel& m, const DitherCase (&cases)[N]) {
    for (const DitherCase& c : cases) {
        SCOPED_TRACE(c.name);
        RunDither(m, c);
    }
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, DitheredCopiesAddTheOrderedDither) { EveryDither(*this, kDithers8); }

TEST_F(Family6BlitsOnTheModel, DitheredCopiesAddTheOrderedDither) { EveryDither(*this, kDithers6); }

// ---- transfers on the 3D engine ----

// A transfer moves the whole source onto a destination of its size and format. With a
// tile-mode-0 side the reference is bytes: every element of the destination's rows takes the
// source's, the padding past the width keeps its own. A tile-mode-0 source is sampled as the
// linear-aligned surface its rows make; one whose base or pitch no texture takes is refused before
// a command is written, the destination untouched.

namespace {

struct TransferCase {
    const char* name;
    uint32_t srcTile, dstTile, rows;
    uint32_t status;
    bool offGrid = false;  // the source named 4 bytes past its start, off the 256-byte grid
};

const TransferCase kTransfers[] = {
    {"into a tile-mode-0 destination", 1, 0, 20, BLT_OK},
    {"into a tile-mode-0 row", 1, 0, 1, BLT_OK},
    {"from a tile-mode-0 source", 0, 1, 20, BLT_OK},
    {"between tile-mode-0 surfaces", 0, 0, 20, BLT_OK},
    {"between tile-mode-0 rows", 0, 0, 1, BLT_OK},
    {"from a tile-mode-0 source off the 256-byte grid", 0, 1, 20, BLT_UNSUPPORTED, true},
};

void RunTransfer(OnTheModel& f, const TransferCase& c) {
    BlitModel& model = *f.model;
    const uint32_t width = 40;
    auto make = [&](uint32_t tile, uint32_t seed) -> ModelSurface& {
        return tile ? model.Make(81, 4, width, c.rows, seed) : model.Make(81, 4, width, c.rows, seed, 0, c.rows > 1 ? 64 : 1, 1);
    };
    ModelSurface& src = make(c.srcTile, 5);
    ModelSurface& dst = make(c.dstTile, 9);
    std::vector<uint8_t> expected = dst.bytes;
    if (c.status == BLT_OK)
        for (uint32_t y = 0; y < c.rows; ++y)
            std::memcpy(expected.data() + (dst.At(0, y) - dst.bytes.data()), src.At(0, y), 4 * width);
    BltTransferRequest r = {};
    r.Engine = 0;
    r.Src = src.desc;
    if (c.offGrid) r.Src.GpuAddress.Set(src.desc.GpuAddress.Value() + 4);
    r.Dst = dst.desc;
    const uint32_t wordsBefore = f.Client().main.used;
    EXPECT_EQ(f.Ran(dBltLibTransfer(f.Context(), &r)), c.status);
    if (c.status != BLT_OK) {
        EXPECT_EQ(f.Client().main.used, wordsBefore) << "a refused transfer writes no command";
    }
    ExpectBytes(dst.bytes, expected, "destination");
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, TransfersWithATileMode0SideAreByteCopies) { EachCase(*this, kTransfers, RunTransfer); }

TEST_F(Family6BlitsOnTheModel, TransfersWithATileMode0SideAreByteCopies) { EachCase(*this, kTransfers, RunTransfer); }

namespace {

// ---- the device core's buffer-range copy ----

// The present copy's request as the device core's builder fills it: the range as one row of 32-bit
// elements at the allocation's address plus the offset, on both sides. The reference is the
// allocation's bytes: a copy of the range onto itself leaves every byte as it was.
void RunCoreBufferCopy(OnTheModel& f) {
    BlitModel& model = *f.model;
    ModelSurface& buffer = model.Make(81, 4, 1024, 1, 5, 0, 1, 1);
    const std::vector<uint8_t> before = buffer.bytes;
    AllocRecord a = {};
    a.ullGpuAddr = buffer.desc.GpuAddress.Value();
    a.ulSize = 4096;
    HwPresentCopyRequest q = {};
    q.pAlloc = &a;
    q.ulOffset = 256;
    q.ulSize = 2048;
    BltCopyRequest r;
    vHwOpDescBufferCopy(&r, &q);
    const uint32_t wordsBefore = f.Client().main.used;
    ASSERT_EQ(f.Issue(&r.Desc, nullptr), BLT_OK);
    EXPECT_EQ(r.Desc.RectsNotDone, 0u);
    EXPECT_GT(f.Client().main.used, wordsBefore) << "the copy was drawn";
    ExpectBytes(buffer.bytes, before, "allocation");
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, TheCoresBufferRangeCopyKeepsTheRangesBytes) { RunCoreBufferCopy(*this); }

TEST_F(Family6BlitsOnTheModel, TheCoresBufferRangeCopyKeepsTheRangesBytes) { RunCoreBufferCopy(*this); }

// ---- the GDI alpha blend ----

// The request as the device core's builder makes it from the GDI words: a raw copy blending with
// factor codes 15 and 16 and the constant alpha in the last word of the blend constant. Without
// per-pixel alpha each channel is source x a + destination x (1 - a); with it the source is
// scaled by a and laid over the destination by its scaled alpha. 8-bit rounding leaves one step.

namespace {

struct AlphaBlendCase {
    const char* name;
    uint32_t perPixel, alpha;  // GDI words 21 and 22
};

const AlphaBlendCase kAlphaBlends[] = {
    {"constant alpha", 0, 51},
    {"constant alpha of one", 0, 255},
    {"per-pixel alpha scaled by a constant", 1, 153},
};

void RunAlphaBlend(OnTheModel& f, const AlphaBlendCase& c) {
    BlitModel& model = *f.model;
    ModelSurface& src = model.Make(81, 4, 64, 24, 3);
    ModelSurface& dst = model.Make(81, 4, 64, 24, 7);
    ModelSurface old = dst;
    const BltRect sr = {2, 1, 34, 17}, dr = {20, 4, 52, 20};
    ULONG g[GDI_ALPHA_WORDS] = {};
    for (const auto& [at, surface] : {std::pair{1, &src}, std::pair{11, &dst}}) {
        g[at] = 1;  // a linear-aligned format index
        g[at + 1] = surface->desc.GpuAddress.Low, g[at + 2] = surface->desc.GpuAddress.High;
        g[at + 7] = surface->desc.Width, g[at + 8] = surface->desc.Height, g[at + 9] = 6;
    }
    const BltRect* rects[2] = {&sr, &dr};
    for (int k = 0; k < 2; ++k) {
        g[4 + 10 * k] = rects[k]->left, g[5 + 10 * k] = rects[k]->top;
        g[6 + 10 * k] = rects[k]->right, g[7 + 10 * k] = rects[k]->bottom;
    }
    g[21] = c.perPixel, g[22] = c.alpha;
    BltCopyRequest r;
    ASSERT_EQ(vGdiOpDescAlphaBltWA(g, &r), BLT_OK);
    ASSERT_EQ(f.Issue(&r.Desc, nullptr), BLT_OK);
    EXPECT_EQ(r.Desc.RectsNotDone, 0u);
    ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the destination";

    const float a = c.alpha / 255.0f;
    uint32_t wrong = 0;
    for (int y = 0; y < (int)dst.desc.Height; ++y)
        for (int x = 0; x < (int)dst.desc.Width; ++x) {
            uint32_t expected = old.Pixel(x, y);
            if (Inside(dr, x, y)) {
                const uint32_t s = src.Pixel(x - dr.left + sr.left, y - dr.top + sr.top);
                const float sa = ((s >> 24) & 0xFF) / 255.0f * a;
                expected = 0;
                for (int ch = 0; ch < 4; ++ch) {
                    const float sc = ((s >> (8 * ch)) & 0xFF) / 255.0f;
                    const float dc = ((old.Pixel(x, y) >> (8 * ch)) & 0xFF) / 255.0f;
                    const float v = c.perPixel ? sc * a + dc * (1.0f - sa) : sc * a + dc * (1.0f - a);
                    expected |= (uint32_t)std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f) << (8 * ch);
                }
            }
            const uint32_t got = dst.Pixel(x, y);
            if (!Near(got, expected, 1) && wrong++ < 8)
                ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << got << ", expected 0x"
                              << expected;
        }
    EXPECT_EQ(wrong, 0u) << "pixels wrong";
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, GdiAlphaBlendMatchesItsReference) { EachCase(*this, kAlphaBlends, RunAlphaBlend); }

TEST_F(Family6BlitsOnTheModel, GdiAlphaBlendMatchesItsReference) { EachCase(*this, kAlphaBlends, RunAlphaBlend); }

// ---- metadata-buffer fills ----

// The device core fills metadata buffers by count from an address: the library draws them as one
// row of 16-byte elements where the count and the address allow, of 4-byte elements where those
// do, else of bytes. The reference is the row: the first bytes take the value (a dword value
// repeated, or its low byte repeated), every byte after them keeps its own.

namespace {

struct MetadataFillCase {
    const char* name;
    uint32_t offset;  // of the fill from the buffer's start
    uint32_t count;
    bool dwords;
    uint32_t status;
};

// A target drawn from an address off the 256-byte grid is refused, and writes nothing.
const MetadataFillCase kMetadataFills[] = {
    {"16-byte elements", 0, 4096, false, BLT_OK},
    {"16-byte elements over more than one rectangle", 0, 0x30000, false, BLT_OK},
    {"4-byte elements", 256, 1000, false, BLT_OK},
    {"counted in dwords", 512, 301, true, BLT_OK},
    {"bytes", 0, 999, false, BLT_OK},
    {"bytes off the 256-byte grid", 1, 999, false, BLT_UNSUPPORTED},
};

void RunMetadataFill(OnTheModel& m, const MetadataFillCase& c) {
    BlitModel& model = *m.model;
    ModelSurface& buffer = model.Make(81, 4, 0x31000 / 4, 1, 11, 0, 1, 1);
    const ModelSurface old = buffer;
    BltMetadataFillRequest r = {};
    r.Flags = c.dwords ? 1u << 2 : 0;
    r.Allocation = buffer.desc.Allocation;
    r.GpuAddress.Set(buffer.desc.GpuAddress.Value() + c.offset);
    r.Count = c.count;
    r.Value = 0xC3A5E14B;
    ASSERT_EQ(m.Ran(dBltLibFillMetadata(m.Context(), &r)), c.status);
    if (c.status == BLT_OK) {
        EXPECT_EQ(r.CountNotDone, 0u);
    }
    EXPECT_TRUE(buffer.GuardsIntact()) << "a write before or after the buffer";
    const uint32_t bytes = c.status != BLT_OK ? 0 : c.dwords ? 4 * c.count : c.count;
    const uint8_t* got = buffer.bytes.data() + kGuard;
    const uint8_t* was = old.bytes.data() + kGuard;
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < old.SurfaceBytes(); ++i) {
        const bool filled = i >= c.offset && i < c.offset + bytes;
        const uint8_t expected = !filled ? was[i] : c.dwords ? (uint8_t)(r.Value >> (8 * ((i - c.offset) % 4))) : 0x4B;
        if (got[i] != expected && wrong++ < 6)
            ADD_FAILURE() << "byte " << i << ": got 0x" << std::hex << +got[i] << ", expected 0x" << +expected;
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, MetadataBufferFillsMatchTheirRowReference) { EachCase(*this, kMetadataFills, RunMetadataFill); }

TEST_F(Family6BlitsOnTheModel, MetadataBufferFillsMatchTheirRowReference) { EachCase(*this, kMetadataFills, RunMetadataFill); }

// ---- metadata expand ----

// A 2D-tiled target whose colour metadata marks some 8 x 8 tiles fast-cleared (code 0) and the
// rest expanded (0xF), the codes placed through the address library's metadata addresses. The
// in-place colour decompress expands it: each pixel of a cleared tile inside the surface takes
// the clear colour, every other byte keeps its own, and the cleared tiles' codes become 0xF. The
// reference is the library's CPU fill of the cleared tiles through the same address library.

namespace {

// With `fastClear` every tile is marked cleared by the library itself: a whole-surface fill that
// asks for the metadata clear, which writes the metadata and no pixel. Family 8 clears every code
// of the metadata buffer; family 6 draws the clear, which marks the tiles the surface covers.
void RunMetadataExpand(OnTheModel& m, BltDevice& device, SurfAddrHandle lib, const TiledLayout& layout,
                       bool fastClear = false, uint32_t format = 81, bool clearsPadding = true) {
    BlitModel& model = *m.model;
    ClientFake& client = m.Client();
    constexpr uint32_t kWidth = 200, kHeight = 56;
    const uint32_t eb = ElementBytesOf(format);
    ModelSurface& dst = model.Make(format, eb, kWidth, kHeight, 7, layout.tileMode, layout.pitchAlign, layout.heightAlign);
    SetLayout(dst, layout);
    SurfAddrTileInfo tile = {};
    SurfAddrCmaskIn in = {};
    in.size = sizeof(in), in.pitch = dst.desc.Pitch, in.height = dst.desc.PaddedHeight, in.numSlices = 1;
    in.pTileInfo = &tile, in.tileIndex = -1;
    SurfAddrCmaskOut out = {};
    out.size = sizeof(out);
    ASSERT_EQ(dSurfAddrCmaskInfo(lib, &in, &out), 0u);
    ModelSurface& meta = model.Make(81, 4, (uint32_t)(out.cmaskBytes / 4), 1, 0, 0, 1, 1);
    std::fill(meta.bytes.begin() + kGuard, meta.bytes.end() - kGuard, 0xFF);

    // The tile rectangles marked cleared: every third tile, across the padding too; the codes of
    // those the surface holds end as 0xF, those in the padding, which the pass does not draw,
    // as they were.
    std::vector<BltRect> cleared;
    // The metadata clear zeroes every code, those past the surface's tiles too.
    std::vector<uint8_t> codes(meta.bytes.size() - 2 * kGuard, fastClear && clearsPadding ? 0 : 0xFF);
    std::vector<uint8_t> clearedCodes(codes.size(), clearsPadding ? 0 : 0xFF);
    for (uint32_t y = 0; y < dst.desc.PaddedHeight; y += 8)
        for (uint32_t x = 0; x < dst.desc.Pitch; x += 8) {
            if (!fastClear && (x / 8 + 2 * (y / 8)) % 3) continue;
            SurfAddrCmaskAddrIn a = {};
            a.size = sizeof(a), a.x = x, a.y = y, a.pitch = dst.desc.Pitch, a.height = dst.desc.PaddedHeight;
            a.numSlices = 1, a.pTileInfo = &tile;
            SurfAddrCmaskAddrOut ao = {};
            ao.size = sizeof(ao);
            ASSERT_EQ(dSurfAddrCmaskAddrFromCoord(lib, &a, &ao), 0u);
            ASSERT_LT(ao.addr, out.cmaskBytes);
            if (!fastClear) meta.bytes[kGuard + ao.addr] &= (uint8_t) ~(0xF << ao.bitPosition);
            const bool padding = x >= kWidth || y >= kHeight;
            if (!padding) clearedCodes[ao.addr] &= (uint8_t) ~(0xF << ao.bitPosition);
            if (padding && (!fastClear || clearsPadding)) codes[ao.addr] &= (uint8_t) ~(0xF << ao.bitPosition);
            else codes[ao.addr] |= (uint8_t)(0xF << ao.bitPosition);
            cleared.push_back({(int32_t)x, (int32_t)y, (int32_t)std::min(x + 8, kWidth), (int32_t)std::min(y + 8, kHeight)});
        }
    // A colour the format holds exactly, so the CPU path's conversion and the clear word agree
    // whatever their rounding.
    const Rgba held = Unpack(format, Pack(format, Rgba{{0.2f, 0.4f, 1.0f, 0.6f}}));
    const float colour[4] = {held.c[0], held.c[1], held.c[2], held.c[3]};
    dst.desc.MetaAllocation = &meta.alloc;
    dst.desc.MetaAddress = meta.desc.GpuAddress;
    dst.desc.MetaPitch = out.blockMax;
    dst.desc.Flags |= BLT_DESC_COLOR_META;
    dst.desc.ClearValue[0] = Pack(format, held);

    std::vector<uint8_t> reference(dst.bytes.begin() + kGuard, dst.bytes.end() - kGuard);
    BltSurfaceDesc host = dst.desc;
    host.Allocation = reference.data(), host.GpuAddress.Set(0);
    host.MetaAllocation = nullptr, host.Flags &= ~BLT_DESC_COLOR_META;
    if (fastClear) {
        BltFillRequest fill;
        SetFill(fill, dst.desc, {0, 0, (int32_t)kWidth, (int32_t)kHeight}, colour);
        fill.Desc.Flags |= 1;  // the metadata clear
        ASSERT_EQ(m.Issue(nullptr, &fill.Desc), BLT_OK);
        ASSERT_TRUE(std::equal(clearedCodes.begin(), clearedCodes.end(), meta.bytes.begin() + kGuard))
            << "the clear marks every tile cleared";
        ASSERT_TRUE(std::equal(reference.begin(), reference.end(), dst.bytes.begin() + kGuard)) << "the clear wrote pixels";
    }

    BltDecompressRequest r = {};
    r.Flags = 1;  // in place
    r.Kind = 0;
    r.Surface = dst.desc;
    ASSERT_EQ(m.Ran(dBltLibDecompress(m.Context(), &r)), BLT_OK);
    ASSERT_TRUE(dst.GuardsIntact()) << "a write before or after the surface";
    ASSERT_TRUE(meta.GuardsIntact()) << "a write before or after the metadata";

    void* const ownLib = device.AddrLibHandle;
    device.AddrLibHandle = lib;
    client.lockAnswersAllocation = true;
    for (const BltRect& t : cleared) {
        if (t.left >= t.right || t.top >= t.bottom) continue;
        BltFillRequest fill;
        SetFill(fill, host, t, colour);
        fill.Desc.Flags |= BLT_FILL_CPU;
        ASSERT_EQ(dBltLibFill(m.Context(), &fill.Desc), BLT_OK);
    }
    client.lockAnswersAllocation = false;
    device.AddrLibHandle = ownLib;

    uint32_t wrong = 0;
    for (size_t at = 0; at < reference.size(); at += eb) {
        uint32_t got = 0, want = 0;
        std::memcpy(&got, dst.bytes.data() + kGuard + at, eb);
        std::memcpy(&want, reference.data() + at, eb);
        if (got != want && wrong++ < 6)
            ADD_FAILURE() << "byte offset " << at << ": got 0x" << std::hex << got << ", expected 0x" << want;
    }
    EXPECT_EQ(wrong, 0u);
    uint32_t codesWrong = 0;
    for (size_t i = 0; i < codes.size(); ++i) codesWrong += meta.bytes[kGuard + i] != codes[i];
    EXPECT_EQ(codesWrong, 0u) << "metadata bytes whose codes the expand left wrong";
    if (clearsPadding || !fastClear) {
        EXPECT_LT(std::count(codes.begin(), codes.end(), 0xFF), (ptrdiff_t)codes.size()) << "no tile in the padding";
    }
}

// 16-bit targets too: their clear word holds one element in its low half.
const uint32_t kMetadataFormats[] = {81, 77, 96};

// Each of those formats through the device's own address library, on the board the fixture set.
void RunMetadataExpandOfEachFormat(OnTheModel& m, BltDevice& device, SurfAddrHandle lib, const TiledLayout& layout,
                                   bool fastClear, bool clearsPadding = true) {
    for (uint32_t format : kMetadataFormats) {
        SCOPED_TRACE(format);
        RunMetadataExpand(m, device, lib, layout, fastClear, format, clearsPadding);
    }
}

}  // namespace

TEST_F(Family8BlitsOnTheModel, MetadataExpandWritesTheClearColourIntoTheClearedTiles) {
    RunMetadataExpandOfEachFormat(*this, *device, addrLib, k2d, false);
}

TEST_F(Family8BlitsOnTheModel, AMetadataClearThenItsExpandEndAsTheCpuPathsFill) {
    RunMetadataExpandOfEachFormat(*this, *device, addrLib, k2d, true);
}

TEST_F(Family6BlitsOnTheModel, MetadataExpandWritesTheClearColourIntoTheClearedTiles) {
    RunMetadataExpandOfEachFormat(*this, *device, addrLib, k2d6, false);
}

TEST_F(Family6BlitsOnTheModel, AMetadataClearThenItsExpandEndAsTheCpuPathsFill) {
    RunMetadataExpandOfEachFormat(*this, *device, addrLib, k2d6, true, false);
}
