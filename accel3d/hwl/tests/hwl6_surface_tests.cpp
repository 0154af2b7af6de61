// Family-6 format translation, tile-mode choice, layout, swizzle and the completions of slot 11,
// with the real address library.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hwl_test_support.h"
#include "addrlib/surfaddr_calc.h"
#include "core/driver_calls.h"
#include "core/library_client.h"
#include "hwl6/surface.h"
#include "mgpu/app.h"
#include "win/status.h"

namespace {
// The application the profile read reports comes from the process image the display driver names.
std::string g_imagePath;
// Stands in for the display driver's escape entry. A call must carry ESCAPE_CODE, at least 28
// input bytes, 0x400136 in word 1 and an output buffer of 320 bytes or more; anything else gets
// ERROR_NOT_SUPPORTED. The size is tested before w[1] is read, and 28 bytes is what makes word 6
// readable.
ULONG APIENTRY ProcessImageEscape(HANDLE, ULONG code, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  const auto* w = static_cast<const ULONG*>(in);
  if (code != ESCAPE_CODE || inSize < 28 || w[1] != 0x400136 || !out || outSize < 320) return ERROR_NOT_SUPPORTED;
  std::string text = g_imagePath;
  // A 1 in word 6 asks for the bare file name. With no backslash in the path, rfind gives npos,
  // and adding 1 wraps to 0, so the whole text is kept.
  if (w[6] == 1) text = text.substr(text.rfind('\\') + 1);
  std::memset(out, 0, 320);
  static_cast<ULONG*>(out)[0] = 320;
  static_cast<ULONG*>(out)[1] = 0x8;
  // The text starts at byte 64 and is cut at 255 bytes, so it ends at byte 318 at the latest. Byte
  // 319 stays zero from the memset and terminates the string.
  std::memcpy(static_cast<BYTE*>(out) + 64, text.data(), text.size() < 255 ? text.size() : 255);
  return 0;
}
}  // namespace

namespace {

// The parameter is a reference to exactly five chars, so a literal that is not four characters
// plus its terminator does not compile.
constexpr ULONG Fcc(const char (&s)[5]) { return MakeFourcc(s[0], s[1], s[2], s[3]); }
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);

// A surface record with the family-6 words, laid over one zeroed byte buffer. s() and w() are two
// views of the same bytes, so nothing needs freeing, and fields the constructor does not set start
// at zero. Alpha is flagged by default; a test that wants an opaque format clears DDPF_ALPHAPIXELS
// itself.
struct Surf {
  Surf(ULONG w, ULONG h, ULONG caps, ULONG format = 21, ULONG bpp = 32) {
    s()->cjRecord = HWL6_SURFACE_BYTES;
    s()->ulWidth = w, s()->ulHeight = h, s()->ulSlices = 1;
    s()->ulCaps = caps;
    s()->ulFormatCode = format;
    s()->ulBpp = bpp;
    s()->PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    s()->PixelFormat.dwRGBBitCount = bpp;
    s()->PixelFormat.dwFlags = DDPF_ALPHAPIXELS;
  }
  // Overwrites the format code given to the constructor with the fourcc. A test that needs both a
  // fourcc and a numeric code must set ulFormatCode again afterwards.
  void Fourcc(ULONG f) {
    s()->PixelFormat.dwFlags |= DDPF_FOURCC;
    s()->PixelFormat.dwFourCC = f;
    s()->ulFormatCode = f;
  }
  SurfRecord* s() { return reinterpret_cast<SurfRecord*>(bytes); }
  Hwl6SurfWords* w() { return pHwl6Words(s()); }
  // Zeroed before the constructor body runs; the alignment lets the buffer be read as a record
  // with 8-byte members.
  alignas(8) BYTE bytes[HWL6_SURFACE_BYTES] = {};
};

// Builds a one-GPU family-6 device by hand: zeroed record, default settings in `storage`, dispatch
// fill, then a real address calculator. Tests change settings through tail() and call the
// completions directly. Start() can be called again in mid-test to switch chips, which also throws
// away any settings the test has changed.
class Hwl6SurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DriverCalls.pfnEscape = &ProcessImageEscape;
    device.reset(static_cast<DeviceRecord*>(::operator new(sizeof(DeviceRecord))));
    // The record comes from raw operator new, so no constructor clears it. Start() tests
    // pHwlPrivate and would act on garbage without this.
    std::memset(device.get(), 0, sizeof(DeviceRecord));
    device->hDev2D = reinterpret_cast<HANDLE>(0x77);
    device->ulGpuCount = 1;
    device->ulFamilyCode = 6;
    Start(72, 30);
  }
  // Brings the device up as the given chip. The steps depend on each other: defaults, then the
  // chip's facts, then the dispatch fill, then the address calculator. A failed ASSERT in here
  // returns from Start() alone, and the calling test carries on.
  void Start(ULONG chip, ULONG rev) {
    // On a restart the previous private block is disabled before the settings it ran with are
    // wiped.
    if (device->pHwlPrivate) dHwl6Disable(device.get());
    device->ulChipFamily = chip;
    device->ulChipRevision = rev;
    std::memset(storage, 0, sizeof(storage));
    storage[SET_cjSize] = HWL6_SETTINGS_BYTES;
    SettingsInputs in{};
    vSettingsDefaults(storage, &in);
    Hwl6DeviceFacts facts{};
    facts.aulChip[0][0] = facts.aulChip[1][0] = chip;
    facts.aulChip[0][1] = facts.aulChip[1][1] = rev;
    facts.ulGpuCount = 1;
    facts.ulReg263C = 0x14;  // 4 pipes, 8 banks
    vHwl6ReadSettingsFrom(nullptr, settings(), facts, nullptr);
    device->pSettings = settings();
    HwlDispatchTable table{};
    ASSERT_EQ(dHwl6FillDispatch(device.get(), &table), S_OK);
    // The calculator takes the tiling configuration and the complement of the backend mask in
    // eight bits: a mask of 0x0F is passed as 0xF0. Both values come from the settings tail, and
    // the handle is stored in the private block, so this step has to be last.
    const ULONG params[3] = {0, tail()->ulTilingConfig, ~tail()->ulBackendMask & 0xFF};
    ASSERT_EQ(dHwCreateSurfAddrCalc(device.get(), params, 3, &pHwl6Private(device.get())->hSurfAddr), S_OK);
  }
  void TearDown() override {
    dHwl6Disable(device.get());
    vAppProfileRelease(device->pAppProfile);
    // The settings live in the fixture's own array, not on the heap, so the pointer is detached
    // before the device record is freed.
    device->pSettings = nullptr;
    DriverCalls.pfnEscape = nullptr;
  }
  // Runs the process as the application of `id` (0: one on no list): its table pattern without wildcards.
  void App(ULONG id) {
    // Id 0 keeps this name, and the final check then expects the profile lookup to report 0.
    std::string name = "viewer.exe";
    if (id) {
      ASSERT_NE(AppTable[id].pszPattern, nullptr) << "application " << id << " is found by its content";
      name.clear();
      // Dropping the wildcards leaves a literal name that the pattern still matches, as both can
      // stand for nothing or are simply skipped.
      for (const char* p = AppTable[id].pszPattern; *p; ++p)
        if (*p != '*' && *p != '?') name += *p;
    }
    // A pattern such as *\game.exe leaves \game.exe, which already has its separator and becomes
    // C:\Games\game.exe; a plain game.exe gets one added.
    g_imagePath = name[0] == '\\' ? "C:\\Games" + name : "C:\\Games\\" + name;
    settings()->aulWord[SET_ESP] = 0x7;
    device->hDev2D = reinterpret_cast<HANDLE>(0x77);
    // Proves that the path built above really selects the wanted application, so a changed table
    // fails here and not in a later format check.
    ASSERT_EQ(ulAppProfileGet(device.get(), nullptr), id);
  }
  HwlSettings* settings() { return reinterpret_cast<HwlSettings*>(storage); }
  Hwl6Settings* tail() { return pHwl6Settings(settings()); }
  std::unique_ptr<DeviceRecord, HwlDeviceFreer> device;
  // Counted in ULONGs, hence the division by 4; settings() and tail() are views into this array.
  ULONG storage[HWL6_SETTINGS_BYTES / 4] = {};
};

// Each row gives chip, format and alpha, then the first and second set of translated words. Code
// 22 without alpha differs from code 21 in its first component word alone, 0xA0A8000 against
// 0x60A8000. For code 26, chip 81 adds bit 27 to both color words: 0x11002C becomes 0x811002C.
TEST_F(Hwl6SurfaceTest, TranslationRows) {
  struct Case {
    ULONG chip, rev, code, fourcc, caps;
    bool alpha;
    ULONG render, tex, color, comp, render2, color2, tex2, comp2, marks, hw;
  } cases[] = {
      {72, 30, 21, 0, DDSCAPS_TEXTURE, true, 26, 26, 0x110068, 0x60A8000, 26, 0x110068, 26, 0x60A8000, 2, 0},
      {72, 30, 22, 0, DDSCAPS_TEXTURE, false, 26, 26, 0x110068, 0xA0A8000, 26, 0x110068, 26, 0x60A8000, 2, 0},
      {72, 30, 26, 0, DDSCAPS_3DDEVICE, true, 11, 11, 0x11002C, 0x60A8000, 11, 0x11002C, 11, 0x60A8000, 0, 0},
      {81, 5, 26, 0, DDSCAPS_3DDEVICE, true, 11, 11, 0x811002C, 0x60A8000, 11, 0x811002C, 11, 0x60A8000, 0, 0},
      {72, 30, 51, 0, DDSCAPS_TEXTURE, true, 7, 7, 0x11001C, 0x2008000, 8, 0x20020, 8, 0xA0A8000, 0, 0},
      {72, 30, Fcc("DXT1"), Fcc("DXT1"), DDSCAPS_TEXTURE, true, 1, 49, 0x100004, 0x6888000, 29, 0xC04074, 29,
       0x6888100, 2, 0},
      {72, 30, 999, 0, DDSCAPS_TEXTURE, true, 1, 1, 0x100004, 0xB208000, 1, 0x100004, 1, 0xB208000, 0, 0},
  };
  for (const Case& c : cases) {
    // Rows name different chips, so the device is rebuilt for each one.
    Start(c.chip, c.rev);
    Surf t(16, 16, c.caps, c.code);
    if (c.fourcc) t.Fourcc(c.fourcc);
    if (!c.alpha) t.s()->PixelFormat.dwFlags &= ~DDPF_ALPHAPIXELS;
    vHwl6TranslateFormat(device.get(), t.s());
    const Hwl6SurfWords* w = t.w();
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " chip " << c.chip);
    EXPECT_EQ(w->ulRenderFormat, c.render);
    EXPECT_EQ(w->ulTexFormat, c.tex);
    EXPECT_EQ(w->ulColorInfo, c.color);
    EXPECT_EQ(w->ulTexComponent, c.comp);
    EXPECT_EQ(w->ulRenderFormat2, c.render2);
    EXPECT_EQ(w->ulColorInfo2, c.color2);
    EXPECT_EQ(w->ulTexFormat2, c.tex2);
    EXPECT_EQ(w->ulTexComponent2, c.comp2);
    EXPECT_EQ(w->ulFormatMarks, c.marks);
  }
}

TEST_F(Hwl6SurfaceTest, DepthRowsAndThirdWord) {
  Surf intz(16, 16, DDSCAPS_ZBUFFER | DDSCAPS_TEXTURE, 74);
  intz.Fourcc(Fcc("INTZ"));
  // Fourcc() has just replaced the code with the fourcc value; this restores 74 so that the
  // translation sees the code and the fourcc together.
  intz.s()->ulFormatCode = 74;
  vHwl6TranslateFormat(device.get(), intz.s());
  EXPECT_EQ(intz.w()->ulHwFormat, 15u);
  EXPECT_EQ(intz.w()->ulRenderFormat, 7u);
  EXPECT_EQ(intz.w()->ulTexFormat, 28u);
  EXPECT_EQ(intz.w()->ulDepthInfo & 7, 7u);
  EXPECT_EQ(intz.w()->ulColorInfo, 0xD00070u);
  EXPECT_EQ(intz.w()->ulTexComponent, 0x8000u);  // XXXX

  Surf d(16, 16, DDSCAPS_ZBUFFER, 83);
  vHwl6TranslateFormat(device.get(), d.s());
  EXPECT_EQ(d.w()->ulDepthInfo & 7, 5u);
  EXPECT_EQ(d.w()->ulDepthFormat2, 3u);
  // The second depth word carries the second depth format in its low three bits, so it must agree
  // with the 3 checked above.
  EXPECT_EQ(d.w()->ulDepthInfo2 & 7, 3u);
  EXPECT_EQ(d.w()->ulColorInfo, 0x2C07048u);  // float: no blend clamp
  EXPECT_EQ(d.w()->ulRenderFormat2, 17u);

  Surf g(16, 16, DDSCAPS_3DDEVICE, 34);
  vHwl6TranslateFormat(device.get(), g.s());
  EXPECT_EQ(g.w()->ulColorInfo3, 0x8110068u);
  // A target without depth keeps no second depth format.
  EXPECT_EQ(g.w()->ulDepthFormat2, 0u);
}

// The result depends on the surface's caps, two settings and the running application. Code 113
// with f16 at 2 becomes FP11 for a 3D target but stays 113 for a texture.
TEST_F(Hwl6SurfaceTest, FormatRemapping) {
  const struct {
    ULONG code, caps, vom, app, f16;
    ULONG result;
  } cases[] = {
      {76, DDSCAPS_TEXTURE | DDSCAPS_ZBUFFER, 0, 0, 1, 82},
      {76, DDSCAPS_TEXTURE | DDSCAPS_ZBUFFER, 2, 0, 1, 80},
      {76, DDSCAPS_TEXTURE | DDSCAPS_ZBUFFER, 1, 304, 1, 82},
      {76, DDSCAPS_ZBUFFER, 2, 0, 1, 76},  // not a texture
      {76, DDSCAPS_TEXTURE, 0, 134, 1, 80},
      {74, DDSCAPS_TEXTURE, 0, 163, 1, 82},  // 74 becomes 76 for the application, then 82
      {113, DDSCAPS_3DDEVICE, 0, 0, 2, Fcc("FP11")},
      {113, DDSCAPS_3DDEVICE, 0, 158, 1, Fcc("FX11")},
      {113, DDSCAPS_TEXTURE, 0, 0, 2, 113},
      {114, DDSCAPS_TEXTURE, 0, 164, 1, 111},
  };
  for (const auto& c : cases) {
    // Settings outlive a row, so both are written every time; otherwise a row would inherit the
    // values of the one before.
    tail()->ulVOM = c.vom;
    tail()->ulF16F11 = c.f16;
    App(c.app);
    Surf s(16, 16, c.caps, c.code);
    // The code is rewritten through the pointer, so a copy is passed and the table row stays
    // intact for the failure message.
    ULONG code = c.code;
    vHwl6RemapFormat(&code, device.get(), s.s());
    EXPECT_EQ(code, c.result) << "code " << c.code << " vom " << c.vom << " app " << c.app;
  }
}

TEST_F(Hwl6SurfaceTest, TileTableRoundTrips) {
  for (ULONG code = 0; code < 32; ++code) {
    const LONG mode = lHwl6TileCodeMode(code);
    // Codes without a mode have nothing to map back. The explicit checks after the loop pin one
    // such hole and the first code past the range, which the loop would skip silently.
    if (mode < 0) continue;
    EXPECT_EQ(ulHwl6ModeTileCode(static_cast<ULONG>(mode)), code) << code;
  }
  EXPECT_EQ(lHwl6TileCodeMode(2), HWL6_TILE_INVALID);
  EXPECT_EQ(lHwl6TileCodeMode(32), HWL6_TILE_INVALID);
  EXPECT_EQ(ulHwl6ModeTileCode(20), 15u);
}

// NV12 and YV12 hold 50 luma rows and 25 rows' worth of chroma, so at least 75 rows are needed and
// 96 are expected; the packed formats keep 50.
TEST_F(Hwl6SurfaceTest, FourccLinearLayouts) {
  const struct {
    const char* fourcc;
    ULONG w, h, bpp, pitch, rows, align;
  } cases[] = {{"NV12", 100, 50, 8, 256, 96, 512}, {"YV12", 100, 50, 8, 512, 96, 512},
               {"YUY2", 100, 50, 16, 128, 50, 256}, {"AYUV", 100, 50, 32, 128, 50, 256}};
  for (const auto& c : cases) {
    Surf s(c.w, c.h, DDSCAPS_OFFSCREENPLAIN, 0, c.bpp);
    s.Fourcc(MakeFourcc(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]));
    SurfCreateRequest desc{};
    PlacementList list{1, {PLACEMENT_LOCAL}};
    ASSERT_EQ(dHwl6FinishFourccSurface(device.get(), s.s(), &list, &desc), S_OK);
    SCOPED_TRACE(c.fourcc);
    EXPECT_EQ(desc.ulPitchPixels, c.pitch);
    EXPECT_EQ(desc.ulRows, c.rows);
    EXPECT_EQ(desc.ulAlignment, c.align);
    EXPECT_EQ(desc.ulPitch, c.pitch * c.bpp / 8);
    EXPECT_EQ(desc.ulSize, desc.ulPitch * c.rows);
    EXPECT_EQ(desc.ulAllocate, 1u);
    EXPECT_EQ(s.w()->ulLibTileMode, 1u);
    EXPECT_EQ((s.w()->ulColorInfo >> 8) & 0xF, 1u);
    EXPECT_EQ(s.w()->ulColorSize & 0x3FF, c.pitch / 8 - 1);
    // Both size fields are stored less one: pitch in units of 8 pixels, area in units of 64. For
    // YUY2 that is 128 / 8 - 1 = 15 and 128 * 50 / 64 - 1 = 99.
    EXPECT_EQ((s.w()->ulColorSize >> 10) & 0xFFFFF, c.pitch * c.rows / 64 - 1);
  }
}

TEST_F(Hwl6SurfaceTest, SmallL8TextureStaysLinearForTheApplication) {
  auto lay = [&](ULONG app) {
    App(app);
    Surf t(64, 64, DDSCAPS_TEXTURE, 50, 8);
    SurfCreateRequest desc{};
    // Both tiling kinds are allowed, so a linear result comes from the application and not from
    // the request.
    desc.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
    PlacementList list{1, {PLACEMENT_LOCAL}};
    // EXPECT is used because gtest's ASSERT macros return void and do not compile in a lambda that
    // returns a value.
    EXPECT_EQ(dHwl6FinishTexture(device.get(), t.s(), &list, &desc), S_OK);
    EXPECT_GT(desc.ulSize, 0u);
    return t.w()->ulLibTileMode;
  };
  EXPECT_EQ(lay(163), 1u);
  EXPECT_GT(lay(15), 1u);
}

TEST_F(Hwl6SurfaceTest, ColorAndDepthCompletions) {
  Surf rt(256, 128, DDSCAPS_3DDEVICE, 21);
  SurfCreateRequest desc{};
  desc.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
  PlacementList list{2, {PLACEMENT_LOCAL, PLACEMENT_NONLOCAL}};
  ASSERT_EQ(dHwl6FinishColorTarget(device.get(), rt.s(), &list, &desc), S_OK);
  const Hwl6SurfWords* w = rt.w();
  EXPECT_EQ(desc.ulAllocate, 1u);
  EXPECT_GE(desc.ulPitchPixels, 256u);
  EXPECT_EQ(desc.ulPitch, desc.ulPitchPixels * 4);
  EXPECT_GE(desc.ulSize, desc.ulPitch * 128);
  EXPECT_EQ((w->ulColorInfo >> 8) & 0xF, w->ulLibTileMode);
  // The surface record holds the tile code, not the library's mode number, so the mode is
  // converted before comparing.
  EXPECT_EQ(ulSurfFormatIndex(rt.s()), ulHwl6ModeTileCode(w->ulLibTileMode));
  EXPECT_EQ(w->ulColorSize & 0x3FF, w->ulLibPitch / 8 - 1);
  EXPECT_EQ((w->ulColorInfo >> 15) & 1, tail()->ulCBReqSize & 1);
  EXPECT_EQ(list.ulCount, 2u);  // not a flip or primary surface

  // A flip surface whose only placement is non-local cannot be made.
  Surf flip(256, 128, DDSCAPS_3DDEVICE | DDSCAPS_FLIP, 21);
  PlacementList nonLocal{1, {PLACEMENT_NONLOCAL}};
  SurfCreateRequest d2{};
  // The same kind of target without the flip cap kept both placements above; here removing
  // non-local leaves no candidate.
  EXPECT_EQ(dHwl6FinishColorTarget(device.get(), flip.s(), &nonLocal, &d2), kOutOfVideoMemory);

  Surf z(128, 64, DDSCAPS_ZBUFFER, 80, 16);
  SurfCreateRequest d3{};
  d3.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
  PlacementList local{1, {PLACEMENT_LOCAL}};
  ASSERT_EQ(dHwl6FinishDepthTarget(device.get(), z.s(), &local, &d3), S_OK);
  const ULONG di = z.w()->ulDepthInfo;
  EXPECT_EQ(di & 7, 1u);
  // Depth surfaces keep the tile mode in bits 15 to 18, where color surfaces use bits 8 to 11.
  EXPECT_EQ((di >> 15) & 0xF, z.w()->ulLibTileMode);
  EXPECT_EQ((di >> 3) & 1, tail()->ulDBReqSize & 1);
  EXPECT_EQ(di >> 31, 1u);
  EXPECT_GT(z.w()->ulLibTileMode, 1u);  // depth buffers tile
  EXPECT_EQ(d3.ulAllocate, 1u);
}

TEST_F(Hwl6SurfaceTest, MipLevelsTakeTheChainTopsTileMode) {
  // A palettised top stays linear; a level below it follows, though on its own it would tile.
  Surf top(256, 256, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 41, 8);
  SurfCreateRequest desc{};
  desc.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
  PlacementList list{1, {PLACEMENT_LOCAL}};
  ASSERT_EQ(dHwl6FinishTexture(device.get(), top.s(), &list, &desc), S_OK);
  EXPECT_EQ(top.w()->ulLibTileMode, 1u);
  EXPECT_EQ(desc.ulAllocate, 0u);  // a mip chain is allocated whole by the device core
  auto level = [&](SurfRecord* chainTop) {
    Surf l(128, 128, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 21);
    // With a chain top the level copies its mode; with null it chooses for itself. The second call
    // below is the control that shows this level would tile.
    l.s()->pChainTop = chainTop;
    SurfCreateRequest d{};
    d.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
    EXPECT_EQ(dHwl6FinishTexture(device.get(), l.s(), &list, &d), S_OK);
    return l.w()->ulLibTileMode;
  };
  EXPECT_EQ(level(top.s()), 1u);
  EXPECT_GT(level(nullptr), 1u);
}

TEST_F(Hwl6SurfaceTest, WithoutTheLibraryTheSurfaceKeepsZeroSizes) {
  Hwl6Private* priv = pHwl6Private(device.get());
  vHwReleaseSurfAddrCalc(device.get(), priv->hSurfAddr);
  // Cleared so that neither the completion nor the later teardown sees the released handle.
  priv->hSurfAddr = nullptr;
  Surf rt(256, 128, DDSCAPS_3DDEVICE, 21);
  // Bits 30 and 31 lie outside the pitch field (bits 0 to 9) and the area field (bits 10 to 29).
  // With a zero pitch, 0 / 8 - 1 would wrap and fill the pitch field with ones.
  rt.w()->ulColorSize = 0xC0000000;
  SurfCreateRequest desc{};
  desc.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
  PlacementList list{1, {PLACEMENT_LOCAL}};
  EXPECT_EQ(dHwl6FinishColorTarget(device.get(), rt.s(), &list, &desc), S_OK);
  EXPECT_EQ(desc.ulSize, 0u);
  EXPECT_EQ(desc.ulPitchPixels, 0u);
  EXPECT_EQ(rt.w()->ulColorSize, 0xC0000000u);  // the kept bits only: no wrapped fields
  EXPECT_EQ(rt.s()->ulTileWord, 0u);
}

TEST_F(Hwl6SurfaceTest, SwizzleCountersAndFixedWords) {
  tail()->ulBankPipeSwizzle = 0x1 | 0x8;
  std::vector<ULONG> swizzles;
  for (int i = 0; i < 3; ++i) {
    Surf t(256, 256, DDSCAPS_TEXTURE, 21);
    SurfCreateRequest desc{};
    desc.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
    PlacementList list{1, {PLACEMENT_LOCAL}};
    ASSERT_EQ(dHwl6FinishTexture(device.get(), t.s(), &list, &desc), S_OK);
    // Guards the comparison below: the swizzle is recorded once the surface is known to have a
    // mode of 4 or higher.
    ASSERT_GE(t.w()->ulLibTileMode, 4u);
    swizzles.push_back(t.s()->ulTileWord);
  }
  EXPECT_EQ(tail()->ulTexSwizzleCounter, 3u);
  EXPECT_EQ(swizzles[0], 0u);           // counter 0: bank and pipe 0
  EXPECT_NE(swizzles[1], swizzles[0]);  // bank 3 of 8
  EXPECT_NE(swizzles[2], swizzles[1]);
  // A fixed swizzle word wins; the depth counter runs apart from the texture counter.
  Surf z(256, 256, DDSCAPS_ZBUFFER, 80, 16);
  SurfCreateRequest desc{};
  // The flag tells the completion to take the swizzle word from the request, so flag and word must
  // be set together.
  desc.ulFlags = HWL6_DESC_FIXED_SWIZZLE;
  ulHwl6DescSwizzle(&desc) = 0x1234;
  PlacementList list{1, {PLACEMENT_LOCAL}};
  ASSERT_EQ(dHwl6FinishDepthTarget(device.get(), z.s(), &list, &desc), S_OK);
  EXPECT_EQ(z.s()->ulTileWord, 0x1234u);
  // A fixed swizzle uses up no counter value, so the next target would still start from 0.
  EXPECT_EQ(tail()->ulTargetSwizzleCounter, 0u);
}

TEST_F(Hwl6SurfaceTest, TextureCandidateListAndDynamicBlocks) {
  // The setting reorders the candidates and does not shorten the list: non-local moves to the
  // front and local remains as second choice.
  tail()->ulForceDXTToNonlocal = 1;
  Surf t(64, 64, DDSCAPS_TEXTURE, 0, 4);
  t.Fourcc(Fcc("DXT1"));
  t.s()->ulCaps2 = DDSCAPS2_HINTDYNAMIC;
  SurfCreateRequest desc{};
  PlacementList list{2, {PLACEMENT_LOCAL, PLACEMENT_NONLOCAL}};
  ASSERT_EQ(dHwl6FinishTexture(device.get(), t.s(), &list, &desc), S_OK);
  EXPECT_EQ(list.aulKind[0], PLACEMENT_NONLOCAL);
  EXPECT_EQ(list.aulKind[1], PLACEMENT_LOCAL);
  EXPECT_EQ(t.s()->ulSurfFlags & HWL6_SURF_DYNAMIC_BC, HWL6_SURF_DYNAMIC_BC);
  EXPECT_EQ(t.s()->ulSurfFlags2 & HWL6_SURF2_DYNAMIC_BC, HWL6_SURF2_DYNAMIC_BC);
  EXPECT_EQ(t.w()->ulTexFormat, 49u);
  // A "TESS" surface clears bit 3 of the shader work-arounds for the device's life.
  tail()->ulShaderWorkArounds = 0xF;
  Surf tess(16, 1, DDSCAPS_OFFSCREENPLAIN, 0, 32);
  tess.Fourcc(Fcc("TESS"));
  SurfCreateRequest d2{};
  PlacementList local{1, {PLACEMENT_LOCAL}};
  ASSERT_EQ(dHwl6FinishFourccSurface(device.get(), tess.s(), &local, &d2), S_OK);
  // 0xF without bit 3 (0x8) is 0x7; the other bits must survive.
  EXPECT_EQ(tail()->ulShaderWorkArounds, 0x7u);
}

}  // namespace

namespace {

TEST_F(Hwl6SurfaceTest, MinusZCubeFaceBelowTheTopCarriesItsSixFacePadding) {
  constexpr ULONG kThick2d = 7;  // four slices a tile: six faces take eight
  constexpr ULONG kPositiveX = 0x400;
  // Returns the size of one cube face. A width of 64 stands for the top level itself: it has no
  // chain top and gets its thick mode preset. Smaller widths hang below a +X top and take the mode
  // from there.
  auto size = [&](ULONG face, ULONG width) {
    Surf top(64, 64, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 21);
    top.s()->ulCaps2 = DDSCAPS2_CUBEMAP | kPositiveX;
    top.w()->ulLibTileMode = kThick2d;
    Surf l(width, width, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 21);
    l.s()->ulCaps2 = DDSCAPS2_CUBEMAP | face;
    l.s()->pChainTop = width == 64 ? nullptr : top.s();
    if (width == 64) l.w()->ulLibTileMode = kThick2d;
    SurfCreateRequest d{};
    d.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
    PlacementList list{1, {PLACEMENT_LOCAL}};
    EXPECT_EQ(dHwl6FinishTexture(device.get(), l.s(), &list, &d), S_OK);
    return d.ulSize;
  };
  Start(81, 5);
  Surf probe(32, 32, DDSCAPS_TEXTURE | DDSCAPS_MIPMAP, 21);
  SurfAddrSurfaceOut six{};
  ASSERT_EQ(dHwl6SurfaceLayout(probe.s(), &six, device.get(), kThick2d, 6, 1, nullptr), S_OK);
  ASSERT_EQ(six.depth, 8u);
  // Six faces are laid out as eight slices, so one slice is an eighth of the size and the two
  // unused ones are the padding.
  const ULONG padding = static_cast<ULONG>(six.surfSize) / 8 * 2;
  ASSERT_GT(padding, 0u);
  EXPECT_EQ(size(HWL6_CAPS2_CUBEMAP_NEGATIVEZ, 32), size(kPositiveX, 32) + padding);
  // The top level, and the older chips, get none.
  EXPECT_EQ(size(HWL6_CAPS2_CUBEMAP_NEGATIVEZ, 64), size(kPositiveX, 64));
  // Rebuilt as the older chip, the same -Z level must equal the +X level, so the padding depends
  // on the chip as well as on face and level.
  Start(72, 30);
  EXPECT_EQ(size(HWL6_CAPS2_CUBEMAP_NEGATIVEZ, 32), size(kPositiveX, 32));
}

}  // namespace
