// DirectDraw blits, colour fills and flips through accel3d's callbacks as the runtime calls them,
// down the family layer and the blit library onto the GPU model, on both families. Each destination
// is read back whole through a lock (a tiled one through the model's layout of its record's words)
// and compared with a plain CPU reference of the operation, so a write outside the rectangle shows
// as well as a wrong pixel inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/device_record.h"
#include "core/surf_record.h"
#include "ddi/ddraw.h"
#include "ddi/ddraw_blt.h"
#include "ddi/ddraw_surface.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "hwl8/surface.h"
#include "hwl6/surface.h"
#include "sim/board.h"
#include "sim/command_processor.h"
#include "sim/displaydrv_accel3d.h"
#include "sim/gpu/draw.h"
#include "sim/gpu/surface_layout.h"
#include "sim/kernel_services_accel3d.h"
#include "win/status.h"

namespace {

constexpr ULONG kWidth = 128, kHeight = 64;  // the desktop's mode: the primary and its back buffer
HANDLE const kHandle = reinterpret_cast<HANDLE>(0x5A31);

DDPIXELFORMAT Rgb32() {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_RGB, f.dwRGBBitCount = 32;
  f.dwRBitMask = 0xFF0000, f.dwGBitMask = 0xFF00, f.dwBBitMask = 0xFF;
  return f;
}

// A DirectDraw surface as the runtime hands it to the driver.
struct DdSurface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  DD_SURFACE_MORE more{};
  std::vector<ULONG> sysmem;  // a system-memory surface's pixels
  bool made = false;
  void Describe(ULONG w, ULONG h, DWORD caps) {
    g.wWidth = w, g.wHeight = h, g.ddpfSurface = Rgb32();
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps, l.lpSurfMore = &more;
  }
  const SurfRecord* Record() const { return reinterpret_cast<const SurfRecord*>(g.dwReserved1); }
};

// A surface's pixels as the memory holds them: `stride` elements a row (the pitch, padding past the
// width included), `rows` rows.
struct Picture {
  ULONG width = 0, height = 0, stride = 0, rows = 0;
  std::vector<ULONG> px;
  ULONG& At(LONG x, LONG y) { return px[size_t(y) * stride + size_t(x)]; }
  const ULONG& At(LONG x, LONG y) const { return px[size_t(y) * stride + size_t(x)]; }
};

ULONG Pattern(ULONG seed, ULONG x, ULONG y) {
  ULONG v = (seed * 2654435761u) ^ (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u);
  v ^= v >> 15, v *= 0x2C1B3C6Du, v ^= v >> 12;
  return v;
}

bool Inside(const RECTL& r, LONG x, LONG y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }

// ---- references ----

// The part of a rectangle on the surface's visible pixels.
RECTL OnSurface(const RECTL& r, const Picture& p) {
  return {std::max(r.left, LONG{0}), std::max(r.top, LONG{0}), std::min(r.right, LONG(p.width)), std::min(r.bottom, LONG(p.height))};
}

void FillReference(Picture& p, const RECTL& r, ULONG colour) {
  const RECTL c = OnSurface(r, p);
  for (LONG y = c.top; y < c.bottom; ++y)
    for (LONG x = c.left; x < c.right; ++x) p.At(x, y) = colour;
}

// A copy of equal sizes moves bits; an overlapping one reads every pixel before any is written. A
// source pixel past the source's edge is its edge pixel (the sampler clamps).
void CopyReference(Picture& dst, const Picture& src, const RECTL& sr, const RECTL& dr) {
  const Picture from = src;
  const RECTL c = OnSurface(dr, dst);
  for (LONG y = c.top; y < c.bottom; ++y)
    for (LONG x = c.left; x < c.right; ++x) {
      const LONG sx = std::clamp(x - dr.left + sr.left, LONG{0}, LONG(from.width) - 1);
      const LONG sy = std::clamp(y - dr.top + sr.top, LONG{0}, LONG(from.height) - 1);
      dst.At(x, y) = from.At(sx, sy);
    }
}

// Bilinear filtering at each destination pixel's centre, clamped to the source's edge: the colour
// channels only (the desktop format's fourth byte is unused).
ULONG Bilinear(const Picture& src, const RECTL& sr, const RECTL& dr, LONG x, LONG y) {
  const double u = sr.left + (x - dr.left + 0.5) * (sr.right - sr.left) / (dr.right - dr.left) - 0.5;
  const double v = sr.top + (y - dr.top + 0.5) * (sr.bottom - sr.top) / (dr.bottom - dr.top) - 0.5;
  const LONG x0 = LONG(std::floor(u)), y0 = LONG(std::floor(v));
  const double fx = u - x0, fy = v - y0;
  auto texel = [&](LONG tx, LONG ty, int k) {
    tx = std::clamp(tx, LONG{0}, LONG(src.width) - 1), ty = std::clamp(ty, LONG{0}, LONG(src.height) - 1);
    return double((src.At(tx, ty) >> (8 * k)) & 255);
  };
  ULONG out = 0;
  for (int k = 0; k < 3; ++k) {
    const double a = texel(x0, y0, k) * (1 - fx) + texel(x0 + 1, y0, k) * fx;
    const double b = texel(x0, y0 + 1, k) * (1 - fx) + texel(x0 + 1, y0 + 1, k) * fx;
    out |= ULONG(std::lround(a * (1 - fy) + b * fy)) << (8 * k);
  }
  return out;
}

// ---- the board ----

class DdOnTheModel : public ::testing::TestWithParam<ULONG> {
 public:
  void SetUp() override {
    virtualTime_ = EngTestVirtualTime();
    EngTestSetVirtualTime(true);
    allocationsBefore_ = EngTestLiveAllocations(0);
    const ULONG family = GetParam();
    board.familyCode = family;
    board.headCount = 2;
    board.displayWidth = kWidth, board.displayHeight = kHeight;
    processor.SetFamily(family);
    const ULONG chip = board.chipFamilyId ? board.chipFamilyId : family == 8 ? 100 : 71;
    draws = std::make_unique<sim::gpu::DrawExecutor>(processor.Model().Memory(),
                                                     sim::gpu::ShaderTargetKindOfChip(family, chip, board.chipRevision));
    draws->Attach(processor.Model());
    services = std::make_unique<sim::KernelServicesAccel3d>(processor);
    processor.SetMemory([this](ULONGLONG gpu, ULONG bytes) -> void* { return services->memory.GpuView(gpu, bytes); });
    // The display heads' scan-out registers, as the flips write them.
    processor.Model().SetAperture([this](ULONG reg, ULONG value) { return scanOut[reg] = value, false; }, nullptr);
    host = std::make_unique<sim::Accel3dHost>(board);
    ASSERT_TRUE(host->Load());
    ASSERT_TRUE(host->HandOver());
    ASSERT_TRUE(host->InitDevice(kHandle, &cell, nullptr, hal));
    using SetCallbacks = void(APIENTRY*)(PVOID, DD_CALLBACKS*, DD_SURFACECALLBACKS*);
    auto set = reinterpret_cast<SetCallbacks>(host->Export("vDD4DISPSetDDCallBacks"));
    ASSERT_NE(set, nullptr);
    set(nullptr, &ddCalls, &surfCalls);
    ASSERT_TRUE(ddCalls.CreateSurface && surfCalls.DestroySurface && surfCalls.Blt && surfCalls.Flip &&
                surfCalls.Lock && surfCalls.Unlock);
    dd.dhpdev = kHandle;
    primary.Describe(kWidth, kHeight, DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY | DDSCAPS_FLIP | DDSCAPS_3DDEVICE);
    back.Describe(kWidth, kHeight, DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER | DDSCAPS_VIDEOMEMORY);
    Create(primary);
    Create(back);
  }

  void TearDown() override {
    // As the runtime does before it destroys a flipping chain, the desktop's surface comes to the front.
    if (backInFront) Flip(back, primary);
    for (DdSurface* s : surfaces) Destroy(*s);
    Destroy(back);
    Destroy(primary);
    if (cell) host->ExitDevice(kHandle, &cell);
    host.reset();
    services->memory.Reclaim();
    EXPECT_EQ(services->memory.allocations.size(), 0u) << "memory-manager allocations left";
    services.reset();
    EXPECT_EQ(EngTestLiveAllocations(0), allocationsBefore_) << "kernel allocations left";
    EngTestSetVirtualTime(virtualTime_);
  }

  void Create(DdSurface& s) {
    DD_SURFACE_LOCAL* list[1] = {&s.l};
    DD_CREATESURFACEDATA c{&dd, nullptr, list, 1, E_FAIL, nullptr};
    ddCalls.CreateSurface(&c);
    ASSERT_EQ(c.ddRVal, S_OK);
    ASSERT_NE(s.Record(), nullptr);
    s.made = true;
  }
  void Destroy(DdSurface& s) {
    if (!s.made) return;
    DD_DESTROYSURFACEDATA d{&dd, &s.l, E_FAIL, nullptr};
    surfCalls.DestroySurface(&d);
    s.made = false;
  }
  // An off-screen video-memory surface, or a system-memory one the runtime owns, filled with a pattern.
  DdSurface& Offscreen(ULONG w, ULONG h, ULONG seed) {
    owned.push_back(std::make_unique<DdSurface>());
    DdSurface& s = *owned.back();
    s.Describe(w, h, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_VIDEOMEMORY);
    Create(s);
    surfaces.push_back(&s);
    Picture p = Read(s);
    for (ULONG y = 0; y < p.rows; ++y)
      for (ULONG x = 0; x < p.stride; ++x) p.At(x, y) = Pattern(seed, x, y);
    Write(s, p);
    return s;
  }
  DdSurface& SystemMemory(ULONG w, ULONG h, ULONG seed) {
    owned.push_back(std::make_unique<DdSurface>());
    DdSurface& s = *owned.back();
    s.Describe(w, h, DDSCAPS_OFFSCREENPLAIN | DDSCAPS_SYSTEMMEMORY);
    s.sysmem.resize(size_t(w) * h);
    for (ULONG y = 0; y < h; ++y)
      for (ULONG x = 0; x < w; ++x) s.sysmem[y * w + x] = Pattern(seed, x, y);
    s.g.fpVidMem = reinterpret_cast<ULONG_PTR>(s.sysmem.data());
    s.g.lPitch = LONG(w * 4);
    return s;
  }

  // A tiled surface's layout from its record's words, on the model's board; false for a linear one.
  bool TiledLayout(const SurfRecord* rec, sim::gpu::SurfaceDesc* layout) const {
    if (!rec) return false;
    *layout = sim::gpu::SurfaceDesc{};
    layout->family = GetParam();
    layout->tiling = processor.Model().Tiling();
    layout->bitsPerElement = rec->ulBpp;
    if (GetParam() == 6) {
      const Hwl6SurfWords* w = pHwl6Words(const_cast<SurfRecord*>(rec));
      layout->tileMode = w->ulLibTileMode;
      layout->pitch = ((w->ulColorSize & 0x3FF) + 1) * 8;
      layout->height = ((w->ulColorSize >> 10 & 0xFFFFF) + 1) * 64 / layout->pitch;
    } else {
      const Hwl8SurfWords* w = pHwl8Words(rec);
      layout->tileMode = w->ulAddrMode;
      layout->pitch = ((w->ulColorPitch & 0x7FF) + 1) * 8;
      layout->height = static_cast<ULONG>((ULONGLONG{w->ulColorSlice & 0x3FFFFF} + 1) * 64 / layout->pitch);
      layout->microTileType = (w->ulColorAttrib >> 4) & 1;
      layout->tileBanks = w->TileInfo.banks, layout->bankWidth = w->TileInfo.bankWidth;
      layout->bankHeight = w->TileInfo.bankHeight, layout->macroAspect = w->TileInfo.macroAspect;
      layout->tileSplit = w->TileInfo.tileSplit;
    }
    if (layout->tileMode < 2) return false;
    sim::gpu::SplitSwizzledBase(static_cast<ULONG>(rec->ullSurfGpuAddr >> 8) | (rec->ulTileWord & 0xFFFFFF), layout);
    return true;
  }

  // Runs `body` over every element of the surface's memory (offset from the lock's address).
  void Elements(DdSurface& s, const std::function<void(BYTE* base, Picture& p)>& body) {
    DD_LOCKDATA lock{&dd, &s.l, FALSE, {}, nullptr, E_FAIL, nullptr, 0, 0};
    surfCalls.Lock(&lock);
    ASSERT_EQ(lock.ddRVal, S_OK);
    ASSERT_NE(lock.lpSurfData, nullptr);
    Picture p;
    p.width = s.g.wWidth, p.height = s.g.wHeight;
    p.stride = ULONG(s.g.lPitch) / 4, p.rows = s.g.wHeight;
    body(static_cast<BYTE*>(lock.lpSurfData), p);
    DD_UNLOCKDATA unlock{&dd, &s.l, E_FAIL, nullptr};
    surfCalls.Unlock(&unlock);
  }
  // Byte offsets of the surface's elements from its base, row by row, as its layout puts them.
  std::vector<ULONGLONG> Offsets(const DdSurface& s, const Picture& p) const {
    sim::gpu::SurfaceDesc layout;
    const bool tiled = TiledLayout(s.Record(), &layout);
    std::vector<ULONGLONG> at(p.px.size() ? p.px.size() : size_t(p.stride) * p.rows);
    for (ULONG y = 0; y < p.rows; ++y)
      for (ULONG x = 0; x < p.stride; ++x) {
        ULONGLONG& offset = at[size_t(y) * p.stride + x];
        offset = ULONGLONG{y} * p.stride * 4 + x * 4;
        if (tiled) {
          EXPECT_TRUE(sim::gpu::ElementOffset(layout, x, y, 0, 0, &offset, nullptr));
        }
      }
    return at;
  }
  // The surface's pixels through a lock, which waits for the GPU's work on it.
  Picture Read(DdSurface& s) {
    Picture out;
    Elements(s, [&](BYTE* base, Picture& p) {
      p.px.assign(size_t(p.stride) * p.rows, 0);
      const std::vector<ULONGLONG> at = Offsets(s, p);
      for (size_t i = 0; i < at.size(); ++i) std::memcpy(&p.px[i], base + at[i], 4);
      out = p;
    });
    return out;
  }
  void Write(DdSurface& s, const Picture& from) {
    Elements(s, [&](BYTE* base, Picture& p) {
      const std::vector<ULONGLONG> at = Offsets(s, p);
      for (size_t i = 0; i < at.size(); ++i) std::memcpy(base + at[i], &from.px[i], 4);
    });
  }

  HRESULT Blt(DdSurface& dst, const RECTL& dr, DdSurface* src, const RECTL& sr, DWORD flags, DWORD rop, ULONG colour) {
    DD_BLTDATA b{};
    b.lpDD = &dd, b.lpDDDestSurface = &dst.l, b.lpDDSrcSurface = src ? &src->l : nullptr;
    b.rDest = dr, b.rSrc = sr;
    b.dwFlags = flags, b.bltFX.dwSize = sizeof(DDBLTFX), b.bltFX.dwROP = rop, b.bltFX.dwFillColor = colour;
    b.ddRVal = E_FAIL;
    EXPECT_EQ(surfCalls.Blt(&b), DDHAL_DRIVER_HANDLED);
    return b.ddRVal;
  }
  HRESULT Flip(DdSurface& from, DdSurface& to) {
    DD_FLIPDATA f{&dd, &from.l, &to.l, 0, E_FAIL, nullptr};
    surfCalls.Flip(&f);
    if (f.ddRVal == S_OK) backInFront = &to == &back;
    return f.ddRVal;
  }

  // What the model did since the last call: every fault is a failure.
  ULONGLONG ModelWork() {
    for (const sim::gpu::Fault& f : processor.Model().Faults()) ADD_FAILURE() << "model fault: " << f.text;
    processor.Model().ClearFaults();
    const sim::gpu::GpuCounts& c = processor.Model().Counts();
    const ULONGLONG work = c.draws + c.copies;
    const ULONGLONG since = work - workSeen_;
    workSeen_ = work;
    return since;
  }

  sim::Board board;
  sim::CommandProcessor processor;
  std::unique_ptr<sim::gpu::DrawExecutor> draws;
  std::unique_ptr<sim::KernelServicesAccel3d> services;
  std::unique_ptr<sim::Accel3dHost> host;
  std::map<ULONG, ULONG> scanOut;  // register -> last value written
  PVOID cell = nullptr;
  BYTE hal[416] = {};
  DD_DIRECTDRAW_GLOBAL dd{};
  DD_CALLBACKS ddCalls{};
  DD_SURFACECALLBACKS surfCalls{};
  DdSurface primary, back;
  std::vector<std::unique_ptr<DdSurface>> owned;
  std::vector<DdSurface*> surfaces;  // made by the test, destroyed before the chain
  bool backInFront = false;

 private:
  bool virtualTime_ = false;
  size_t allocationsBefore_ = 0;
  ULONGLONG workSeen_ = 0;
};

// ---- the table ----

enum class Source { none, systemMemory, video, destination };

struct DdCase {
  const char* name;
  Source source;
  RECTL srcRect, dstRect;
  DWORD flags, rop;
  ULONG colour;     // of a colour fill
  bool outside;     // a rectangle reaches past the surface
  bool onGpu;       // the model must run work for it (an empty or unseen rectangle may leave nothing)
  ULONG tolerance;  // 8-bit steps of a filtered stretch's colour channels; 0: every bit exact
};

// Family 8 hands a rectangle past the surface to the library, which clips it; family 6 refuses it
// before a request is built. Neither writes past the surface.
HRESULT StatusOf(const DdCase& c, ULONG family) { return c.outside && family == 6 ? E_FAIL : S_OK; }

constexpr DWORD kRop = DDBLT_ROP, kFill = DDBLT_COLORFILL, kSrcCopy = 0xCC0020;

const DdCase kCases[] = {
    {"system memory to video memory", Source::systemMemory, {4, 2, 36, 22}, {10, 8, 42, 28}, kRop, kSrcCopy, 0, false, true, 0},
    {"video to video copy", Source::video, {3, 5, 35, 29}, {40, 20, 72, 44}, kRop, kSrcCopy, 0, false, true, 0},
    // Bilinear weights come out of the texture unit with fewer fraction bits than the reference's.
    {"video to video stretch", Source::video, {0, 0, 24, 16}, {16, 8, 88, 56}, kRop, kSrcCopy, 0, false, true, 2},
    {"colour fill of a sub-rectangle", Source::none, {}, {20, 10, 70, 40}, kFill, 0, 0xFF4080C0, false, true, 0},
    {"raster operation 0x00 fills with 0", Source::none, {}, {5, 5, 30, 20}, kRop, 0x000042, 0, false, true, 0},
    {"raster operation 0xFF fills with all ones", Source::none, {}, {50, 30, 90, 60}, kRop, 0xFF0062, 0, false, true, 0},
    // Bad input (StatusOf): a rectangle past the surface is clipped or refused, an empty one draws nothing.
    {"fill partly past the right and bottom edges", Source::none, {}, {100, 40, 150, 90}, kFill, 0, 0xFF10E020, true, true, 0},
    {"fill partly before the left and top edges", Source::none, {}, {-10, -6, 12, 9}, kFill, 0, 0xFFE01020, true, true, 0},
    {"fill wholly past the right edge", Source::none, {}, {130, 10, 160, 30}, kFill, 0, 0xFF30C0E0, true, false, 0},
    {"zero-sized fill", Source::none, {}, {12, 12, 12, 30}, kFill, 0, 0xFF102030, false, false, 0},
    {"zero-sized copy", Source::video, {4, 4, 4, 20}, {30, 10, 30, 26}, kRop, kSrcCopy, 0, false, false, 0},
    {"copy from partly past the source's right and bottom edges", Source::video, {20, 18, 52, 42}, {10, 10, 42, 34}, kRop, kSrcCopy, 0, true, true, 0},
    {"copy partly past the right and bottom edges", Source::video, {0, 0, 32, 24}, {110, 50, 142, 74}, kRop, kSrcCopy, 0, true, true, 0},
    {"overlapping copy moved down and right", Source::destination, {4, 4, 44, 30}, {10, 8, 50, 34}, kRop, kSrcCopy, 0, false, true, 0},
    {"overlapping copy moved up and left", Source::destination, {10, 8, 50, 34}, {4, 4, 44, 30}, kRop, kSrcCopy, 0, false, true, 0},
};

// Where a clipped rectangle may write besides its pixels on the surface: the padding past the width
// of its rows (the library's screen scissor is the pitch).
bool InPadding(const DdCase& c, const Picture& p, LONG x, LONG y) {
  return x >= LONG(p.width) && c.dstRect.top <= y && y < c.dstRect.bottom && c.dstRect.right > LONG(p.width);
}

void RunCase(DdOnTheModel& f, const DdCase& c, DdSurface& dst) {
  DdSurface* src = nullptr;
  if (c.source == Source::systemMemory) src = &f.SystemMemory(40, 24, 7);
  if (c.source == Source::video) src = &f.Offscreen(36, 30, 11);
  if (c.source == Source::destination) src = &dst;
  // The destination starts from a pattern of its own, so every pixel left alone is checked.
  Picture before = f.Read(dst);
  for (ULONG y = 0; y < before.rows; ++y)
    for (ULONG x = 0; x < before.stride; ++x) before.At(x, y) = Pattern(3, x, y);
  f.Write(dst, before);
  Picture source;
  if (c.source == Source::systemMemory) {
    source.width = source.stride = src->g.wWidth, source.height = source.rows = src->g.wHeight;
    source.px = src->sysmem;
  } else if (src) {
    source = f.Read(*src);
  }
  f.ModelWork();

  const HRESULT status = StatusOf(c, f.GetParam());
  EXPECT_EQ(f.Blt(dst, c.dstRect, src, c.srcRect, c.flags, c.rop, c.colour), status);
  Picture expected = before;
  if (status == S_OK) {
    if (!src) {
      const ULONG colour = c.flags & kFill ? c.colour : (c.rop >> 16) == 0xFF ? 0xFFFFFFFFu : 0u;
      FillReference(expected, c.dstRect, colour);
    } else if (!c.tolerance) {
      CopyReference(expected, source, c.srcRect, c.dstRect);
    }
  }
  const Picture got = f.Read(dst);
  if (c.onGpu && status == S_OK) {
    EXPECT_GT(f.ModelWork(), 0u) << "the GPU did not do it";
  } else {
    f.ModelWork();
  }
  ULONG wrong = 0;
  for (LONG y = 0; y < LONG(got.rows); ++y)
    for (LONG x = 0; x < LONG(got.stride); ++x) {
      if (status == S_OK && InPadding(c, got, x, y)) continue;
      ULONG want = expected.At(x, y), have = got.At(x, y);
      bool same = have == want;
      if (c.tolerance && status == S_OK && Inside(OnSurface(c.dstRect, got), x, y)) {
        want = Bilinear(source, c.srcRect, c.dstRect, x, y);
        same = true;
        for (int k = 0; k < 3; ++k)
          same = same && std::abs(int((have >> (8 * k)) & 255) - int((want >> (8 * k)) & 255)) <= int(c.tolerance);
      }
      if (!same && wrong++ < 6)
        ADD_FAILURE() << "pixel (" << x << ", " << y << "): got 0x" << std::hex << have << ", expected 0x" << want
                      << (Inside(c.dstRect, x, y) ? "" : " (must stay)");
    }
  EXPECT_EQ(wrong, 0u);
}

TEST_P(DdOnTheModel, BlitsAndFillsOfThePrimaryMatchTheirReference) {
  for (const DdCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCase(*this, c, primary);
  }
}

// The same operations into an off-screen surface, whose copies the device core does not submit at
// once: the lock that reads it back must see them done.
TEST_P(DdOnTheModel, BlitsAndFillsOfAnOffscreenSurfaceMatchTheirReference) {
  DdSurface& dst = Offscreen(kWidth, kHeight, 5);
  for (const DdCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RunCase(*this, c, dst);
  }
}

// The back buffer's creation clear reaches the GPU before what its first lock writes: the clear
// once stayed in a buffer the lock did not wait for, and wiped the picture when it ran later.
TEST_P(DdOnTheModel, ABackBufferKeepsWhatItsFirstLockWrote) {
  Picture frame = Read(back);
  for (ULONG y = 0; y < frame.rows; ++y)
    for (ULONG x = 0; x < frame.stride; ++x) frame.At(x, y) = Pattern(17, x, y);
  Write(back, frame);
  // Any later submission would carry a clear still pending.
  ASSERT_EQ(Blt(primary, {0, 0, 8, 8}, nullptr, {}, kFill, 0, 0xFF000000), S_OK);
  const Picture got = Read(back);
  ModelWork();
  ULONG wrong = 0;
  for (size_t i = 0; i < got.px.size(); ++i) wrong += got.px[i] != frame.px[i];
  EXPECT_EQ(wrong, 0u) << "pixels of the back buffer lost";
}

// A fill of the back buffer, then a flip: the display scans out the back buffer's address, and the
// bytes there are the back buffer's picture with the fill on it; the flip back shows the primary.
TEST_P(DdOnTheModel, AFlipScansOutTheNewFrontBuffer) {
  Picture frame = Read(back);
  for (ULONG y = 0; y < frame.rows; ++y)
    for (ULONG x = 0; x < frame.stride; ++x) frame.At(x, y) = Pattern(21, x, y);
  Write(back, frame);
  const RECTL rect{8, 6, 60, 40};
  ASSERT_EQ(Blt(back, rect, nullptr, {}, kFill, 0, 0xFF805020), S_OK);
  FillReference(frame, rect, 0xFF805020);
  ModelWork();
  scanOut.clear();
  ASSERT_EQ(Flip(primary, back), S_OK);
  // The flip's buffer goes to the GPU when the front buffer is asked for.
  const Picture front = Read(back);
  ModelWork();
  const ULONG family = GetParam();
  const ULONG lowReg = family == 8 ? 0x1A04 : 0x1844, highReg = family == 8 ? 0x1A07 : 0x1A45;
  ASSERT_TRUE(scanOut.count(lowReg)) << "the flip wrote no scan-out address for head 0";
  const ULONGLONG shown = (scanOut[lowReg] & ~0xFFu) | ULONGLONG{scanOut.count(highReg) ? scanOut[highReg] & 0xFF : 0} << 32;
  EXPECT_EQ(shown, back.Record()->ullSurfGpuAddr & ~0xFFull) << "the display shows the back buffer";
  EXPECT_NE(shown, primary.Record()->ullSurfGpuAddr & ~0xFFull);

  // What the display reads at that address, through the surface's own layout.
  sim::gpu::SurfaceDesc layout;
  const bool tiled = TiledLayout(back.Record(), &layout);
  ULONG wrong = 0;
  for (ULONG y = 0; y < frame.height; ++y)
    for (ULONG x = 0; x < frame.width; ++x) {
      ULONGLONG offset = ULONGLONG{y} * frame.stride * 4 + x * 4;
      if (tiled) {
        ASSERT_TRUE(sim::gpu::ElementOffset(layout, x, y, 0, 0, &offset, nullptr));
      }
      ULONG v = 0;
      ASSERT_TRUE(processor.Model().Memory().Read(back.Record()->ullSurfGpuAddr + offset, &v, 4));
      if (v != frame.At(x, y) && wrong++ < 6)
        ADD_FAILURE() << "scanned-out pixel (" << x << ", " << y << "): got 0x" << std::hex << v << ", expected 0x"
                      << frame.At(x, y);
      if (front.At(x, y) != frame.At(x, y) && wrong++ < 6)
        ADD_FAILURE() << "locked front pixel (" << x << ", " << y << "): got 0x" << std::hex << front.At(x, y);
    }
  EXPECT_EQ(wrong, 0u);

  scanOut.clear();
  ASSERT_EQ(Flip(back, primary), S_OK);
  Read(primary);
  ModelWork();
  ASSERT_TRUE(scanOut.count(lowReg));
  EXPECT_EQ(scanOut[lowReg] & ~0xFFu, ULONG(primary.Record()->ullSurfGpuAddr) & ~0xFFu) << "the primary is shown again";
}

INSTANTIATE_TEST_SUITE_P(Families, DdOnTheModel, ::testing::Values(8u, 6u),
                         [](const ::testing::TestParamInfo<ULONG>& i) { return "Family" + std::to_string(i.param); });

}  // namespace
