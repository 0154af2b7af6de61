// Primary surfaces through the image: the desktop record the display driver describes, flip chains
// and their retiles, the display's described surface. The device's table copy carries a fake layer that
// lays surfaces out linearly and takes a forced format index.
#include <gtest/gtest.h>

#include <vector>

#include "core/surf_create.h"
#include "hwl/d3d_caps_request.h"
#include "ddi/ddraw_surface.h"
#include "hosted_device.h"
#include "sim/kernel_services_accel3d.h"
#include "win/status.h"

namespace {

// Drives surface creation and destruction through the image's DirectDraw callbacks and checks the
// resulting records, the escapes sent and the formats handed back. Start creates a device,
// replaces five entries of its dispatch table and fetches the callbacks; Create and Destroy then
// go through those callbacks, which reach the fake layer. The fake functions note what they see in
// this structure through a global pointer. Board answers are set before Start, while changes to
// the device record come after it. Stop ends the device and clears the notes, so one test can run
// several devices in turn.
struct Layer {
  std::vector<ULONG> tilingFlags;  // slot 11's tiling permission flags, in order
  ULONG relayouts = 0;             // slot 12 with mode 2
};
// The fake functions get no pointer to the fixture, so they find its notes here. SetUp must point
// it at the fixture's member before a surface is created.
Layer* g_layer = nullptr;

// Fills in only the parts of the layout the request leaves open. ulBpp must be at least 8, because
// ulBpp / 8 is used as a divisor.
HRESULT APIENTRY LinearCreate(DeviceRecord*, SurfRecord* s, PVOID, PVOID request) {
  auto* r = static_cast<SurfCreateRequest*>(request);
  g_layer->tilingFlags.push_back(r->ulTilingFlags);
  if (r->ulFlags & SCR_FORCED_INDEX) vSurfSetFormatIndex(s, r->ulFormatIndex);
  // A pitch flagged as given but zero is still computed. It is rounded up to 256 bytes: 1080
  // pixels of 32 bits are 4320 bytes, which become 4352, or 1088 pixels. A given pitch stays
  // untouched, which lets a primary keep the desktop's pitch.
  if (!(r->ulFlags & SCR_PITCH_GIVEN) || !r->ulPitch) {
    r->ulPitch = (s->ulWidth * (s->ulBpp / 8) + 255) / 256 * 256;
    r->ulPitchPixels = r->ulPitch / (s->ulBpp / 8);
  }
  if (!(r->ulFlags & SCR_SIZE_GIVEN)) {
    r->ulRows = s->ulHeight;
    r->ulSize = r->ulPitch * r->ulRows;
  }
  r->ulAlignment = 4096;
  r->ulAllocate = 1;
  return S_OK;
}
HRESULT APIENTRY LinearFinish(DeviceRecord*, SurfRecord*, LONG mode) {
  if (mode == 2) ++g_layer->relayouts;
  return S_OK;
}
// One stub serves the destroy slot and both metadata slots, whose signatures match.
HRESULT APIENTRY LinearSurface(DeviceRecord*, SurfRecord*) { return S_OK; }

DDPIXELFORMAT Rgb32() {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_RGB, f.dwRGBBitCount = 32;
  f.dwRBitMask = 0xFF0000, f.dwGBitMask = 0xFF00, f.dwBBitMask = 0xFF;
  return f;
}

// Holds the three linked structures the runtime would pass for one surface. The links point into
// the object itself, so it must not be copied or moved, and it must outlive its record.
struct Surface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  DD_SURFACE_MORE more{};
  Surface(ULONG w, ULONG h, DWORD caps) {
    g.wWidth = static_cast<WORD>(w), g.wHeight = static_cast<WORD>(h), g.ddpfSurface = Rgb32();
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps, l.lpSurfMore = &more;
  }
  // The core keeps its record's address in dwReserved1, so this is usable only between a
  // successful Create and Destroy; after a refused creation it is null.
  SurfRecord* record() const { return reinterpret_cast<SurfRecord*>(g.dwReserved1); }
};

constexpr DWORD kPrimary = DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY;
constexpr DWORD kFlipPrimary = kPrimary | DDSCAPS_FLIP | DDSCAPS_3DDEVICE;
constexpr DWORD kBackBuffer = DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER;

class SurfaceHost : public HostedDevice<0x3400> {
 protected:
  void SetUp() override {
    HostedDevice::SetUp();
    g_layer = &layer;
  }
  // A device with the fake layer in its table copy.
  void Start() {
    ASSERT_TRUE(host->InitDevice(kHandle, &cell));
    // The table belongs to this device, so the replacement has to be repeated for each device and
    // can only follow InitDevice.
    HwlDispatchTable& t = device()->Hwl;
    t.pfnSurfaceCreate = LinearCreate;
    t.pfnSurfaceFinish = LinearFinish;
    t.pfnSurfaceDestroy = LinearSurface;
    t.pfnSurfaceAllocMetadata = LinearSurface;
    t.pfnSurfaceFreeMetadata = LinearSurface;
    using SetCallbacks = void(APIENTRY*)(PVOID, DD_CALLBACKS*, DD_SURFACECALLBACKS*);
    auto set = reinterpret_cast<SetCallbacks>(host->Export("vDD4DISPSetDDCallBacks"));
    ASSERT_NE(set, nullptr);
    set(nullptr, &dd, &surf);
    // The callbacks receive only the DirectDraw global, so it has to carry the same handle
    // InitDevice was given.
    global.dhpdev = kHandle;
  }
  void Stop() {
    host->ExitDevice(kHandle, &cell);
    // Without this reset, tilingFlags.at(0) would still be the first creation of the previous
    // device.
    layer = Layer{};
  }
  // Hands the whole list over in one request, which is how a primary and its back buffers form a
  // chain. The result is taken from ddRVal, not from the callback's return value.
  HRESULT Create(std::vector<Surface*> list) {
    std::vector<DD_SURFACE_LOCAL*> locals;
    for (Surface* s : list) locals.push_back(&s->l);
    DD_CREATESURFACEDATA c{&global, nullptr, locals.data(), static_cast<DWORD>(locals.size()), S_OK, nullptr};
    dd.CreateSurface(&c);
    return c.ddRVal;
  }
  void Destroy(Surface& s) {
    DD_DESTROYSURFACEDATA d{&global, &s.l, S_OK, nullptr};
    surf.DestroySurface(&d);
    EXPECT_EQ(d.ddRVal, S_OK);
  }
  sim::MemoryManagerAccel3d& mm() { return sim::ActiveAccel3dKernelServices().memory; }

  Layer layer;
  DD_DIRECTDRAW_GLOBAL global{};
  DD_CALLBACKS dd{};
  DD_SURFACECALLBACKS surf{};
};

TEST_F(SurfaceHost, RotatedDisplayGetsADesktopRecordThatTurnsSurfaces) {
  board.displayRotation = 1;
  board.primaryDescTilingCode = 1;  // column 9: format index 16
  Start();
  Surface primary(1920, 1080, kPrimary);
  ASSERT_EQ(Create({&primary}), S_OK);
  const SurfRecord* desk = device()->pSurfDesktopPrimary;
  ASSERT_NE(desk, nullptr);
  // The newer escape is answered, so the older 0x400121 must not be tried.
  EXPECT_EQ(count(0x400151), 1u);
  EXPECT_EQ(count(0x400121), 0u);
  EXPECT_EQ(ulSurfFormatIndex(desk), 16u);
  EXPECT_NE(desk->ulSurfFlags & SURF_FLAG_LAYOUT_REGISTERED, 0u);
  EXPECT_EQ(desk->ulPitch, mm().primaryPitch);
  EXPECT_EQ(desk->Alloc.pvDriver, mm().Desktop());
  EXPECT_EQ(desk->ullSurfGpuAddr, sim::MemoryManagerAccel3d::kPrimaryGpu);
  EXPECT_EQ(host->PrimaryNotices(), std::vector<ULONG>{1});
  // The primary is seen turned, and its pitch is the desktop record's.
  EXPECT_EQ(primary.record()->ulWidth, 1080u);
  EXPECT_EQ(primary.record()->ulHeight, 1920u);
  EXPECT_NE(primary.record()->ulSurfFlags & SURF_FLAG_ROTATED, 0u);
  EXPECT_EQ(static_cast<ULONG>(primary.g.lPitch), mm().primaryPitch);
  // A plain surface keeps its size.
  Surface plain(1024, 768, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_EQ(Create({&plain}), S_OK);
  EXPECT_EQ(plain.record()->ulWidth, 1024u);
  EXPECT_EQ(plain.record()->ulSurfFlags & SURF_FLAG_ROTATED, 0u);
  // The primary goes last, so that the check below sees the desktop record leave with it.
  Destroy(plain);
  Destroy(primary);
  EXPECT_EQ(device()->pSurfDesktopPrimary, nullptr) << "the last primary takes the desktop record along";
  Stop();
}

TEST_F(SurfaceHost, DesktopRecordOnlyFromAValidDescription) {
  struct Case {
    ULONG rotation, describe, displayWord;
    bool oldForm;
    ULONG flags, selector;
    bool badSize;
    bool made;
    ULONG index;
  };
  // Flags 0x28 and 0x18 contain bit 0x8 and 0x20 does not, which is why the third row makes no
  // record. In the rows with 0x18 the index is twice the selector: 1 gives 2, 2 gives 4, 3 gives
  // 6.
  const Case cases[] = {
      {0, 0, 0, false, 0x28, 0, false, false, 0},    // an unrotated desktop needs none
      {0, 1, 0, false, 0x28, 0, false, true, 0},     // slot 40 asks for one
      {0, 0, 0x100, true, 0x20, 0, false, false, 0},  // 0x400121 without the valid bit
      {1, 0, 0, true, 0x18, 1, false, true, 2},      // index from the selector
      {1, 0, 0, true, 0x18, 3, false, true, 6},
      {1, 0, 0, true, 0x18, 2, false, true, 4},
      {1, 0, 0, false, 0x28, 0, true, false, 0},     // a reply of another size: its flags are not valid
  };
  for (const Case& c : cases) {
    board.displayRotation = c.rotation, board.describePrimary = c.describe, board.displayWord = c.displayWord;
    // Refusing 0x400151 forces the description to come through 0x400121.
    board.unsupportedEscapes = c.oldForm ? std::set<ULONG>{0x400151} : std::set<ULONG>{};
    board.primaryDescFlags = c.flags, board.primaryDescSelector = c.selector;
    board.badSizeEscapes = c.badSize ? std::set<ULONG>{0x400151} : std::set<ULONG>{};
    // Escape counts run on across the cases, so only the difference matters. Taking it before
    // Start includes whatever InitDevice sends.
    const size_t sentBefore = count(0x400151) + count(0x400121);
    Start();
    Surface primary(1920, 1080, kPrimary);
    ASSERT_EQ(Create({&primary}), S_OK);
    const SurfRecord* desk = device()->pSurfDesktopPrimary;
    EXPECT_EQ(desk != nullptr, c.made) << c.rotation << " " << c.describe << " " << c.flags << " " << c.selector;
    if (desk) {
      EXPECT_EQ(ulSurfFormatIndex(desk), c.index);
    }
    // Only the first row has nothing that calls for a description, and there neither escape may be
    // sent at all.
    if (!c.rotation && !c.describe && !c.displayWord) {
      EXPECT_EQ(count(0x400151) + count(0x400121), sentBefore);
    }
    Destroy(primary);
    Stop();
  }
}

TEST_F(SurfaceHost, FlipChainRetilesTheDisplayAndLeavesFlipModeWithItsLastBackBuffer) {
  struct Case {
    ULONG modeFlags, tilingWord, expected;
  };
  // Mode bits combine: 0x2 gives 0x4000 and 0x20 gives 0x8001, while both together give those bits
  // plus 0x10040, that is 0x1C041. With 0x200 the flags come from the tiling word shifted right by
  // two: 0x1234 becomes 0x48D.
  const Case cases[] = {{0x2, 0, 0x4000}, {0x22, 0, 0x1C041}, {0x20, 0, 0x8001}, {0x200, 0x1234, 0x48D}};
  for (const Case& c : cases) {
    board.displayModeFlags = c.modeFlags, board.displayTilingWord = c.tilingWord;
    Start();
    Surface primary(1920, 1080, kFlipPrimary), back(1920, 1080, kBackBuffer);
    // Counted after Start, so retiles during device creation do not blur the one expected for the
    // whole chain.
    const size_t retiles = count(0x400111);
    ASSERT_EQ(Create({&primary, &back}), S_OK);
    EXPECT_EQ(layer.tilingFlags.at(0), c.expected) << c.modeFlags;
    EXPECT_EQ(device()->ulFlipModeOn, 1u);
    EXPECT_EQ(device()->ulFlipChainCount, 1u);
    EXPECT_NE(back.record()->ulSurfFlags & SURF_FLAG_BACK_BUFFER, 0u);
    EXPECT_EQ(count(0x400111), retiles + 1);
    // The back buffer is destroyed while the primary still lives, which shows that flip mode ends
    // with the last back buffer and not with the primary.
    Destroy(back);
    EXPECT_EQ(device()->ulFlipModeOn, 0u);
    EXPECT_EQ(count(0x400111), retiles + 2) << "leaving flip mode retiles to the desktop's format";
    EXPECT_EQ(device()->ulDisplayFormatWord, device()->ulDesktopFormatWord);
    Destroy(primary);
    Stop();
  }
  // A display driver that refuses the flipping primary's format leaves flip mode off.
  board.failingEscapes = {0x400111};
  Start();
  Surface primary(1920, 1080, kFlipPrimary);
  EXPECT_EQ(Create({&primary}), E_NOTIMPL);
  EXPECT_EQ(device()->ulFlipModeOn, 0u);
  // A refused creation must leave no record behind, so there is nothing to destroy before Stop.
  EXPECT_EQ(primary.g.dwReserved1, 0u);
  Stop();
}

TEST_F(SurfaceHost, TargetOfTheDisplaysDescribedSurfaceIsReported) {
  board.displayEventSurface[0] = 800, board.displayEventSurface[1] = 600, board.displayEventSurface[2] = 32;
  Start();
  // The second surface is one row taller than the described 800 by 600, so a match has to be
  // exact. Only the first is reported, hence the single escape below.
  Surface match(800, 600, DDSCAPS_3DDEVICE), other(800, 601, DDSCAPS_3DDEVICE);
  ASSERT_EQ(Create({&match}), S_OK);
  ASSERT_EQ(Create({&other}), S_OK);
  EXPECT_NE(match.record()->ulSurfFlags & SURF_FLAG_DISPLAY_TARGET, 0u);
  EXPECT_EQ(other.record()->ulSurfFlags & SURF_FLAG_DISPLAY_TARGET, 0u);
  EXPECT_EQ(count(0x40013D), 1u);
  Destroy(match);
  Destroy(other);
  Stop();
}

DDPIXELFORMAT Fourcc(ULONG code) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_FOURCC, f.dwFourCC = code;
  return f;
}
// In DirectDraw's pixel format the depth mask shares storage with the green mask, and the depth
// bit count with the RGB bit count.
DDPIXELFORMAT Depth(ULONG bits, ULONG depthMask) {
  DDPIXELFORMAT f{};
  f.dwSize = sizeof(f), f.dwFlags = DDPF_ZBUFFER, f.dwRGBBitCount = bits, f.dwGBitMask = depthMask;
  return f;
}

// Depth FourCCs are created as the depth (or colour) format the device uses for them, and the runtime
// gets its own format back; the records keep what was created.
TEST_F(SurfaceHost, DepthFourccsAreCreatedAsTheirDeviceFormats) {
  Start();
  device()->D3d.CapsTail.ulDepth24Format = 75;  // what the layer's caps name behind "DF24"
  struct Case {
    const char* fourcc;
    ULONG fcc, code, flags;
  } cases[] = {{"DF24", MakeFourcc('D', 'F', '2', '4'), 75, 0x4400},
               {"DF16", MakeFourcc('D', 'F', '1', '6'), 80, 0x400},
               {"INTZ", MakeFourcc('I', 'N', 'T', 'Z'), 74, 0x4400},
               {"RESZ", MakeFourcc('R', 'E', 'S', 'Z'), 21, 0x41}};
  // Expected flags 0x4400 mean depth with stencil and 0x400 depth alone. RESZ is the colour case:
  // format 21 with 0x41, RGB with alpha.
  for (const Case& c : cases) {
    const ULONG fcc = c.fcc;
    Surface t(64, 64, DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY);
    t.g.ddpfSurface = Fourcc(fcc);
    ASSERT_EQ(Create({&t}), S_OK) << c.fourcc;
    EXPECT_EQ(t.record()->ulFormatCode, c.code) << c.fourcc;
    EXPECT_EQ(t.record()->PixelFormat.dwFlags, c.flags) << c.fourcc;
    EXPECT_EQ(t.record()->ulBpp, c.code == 80 ? 16u : 32u) << c.fourcc;
    // These depth textures are sampled as depth, not flagged as other depth textures are.
    EXPECT_EQ(t.record()->ulSurfFlags3 & SURF_FLAG3_DEPTH_TEXTURE, 0u) << c.fourcc;
    EXPECT_EQ(t.g.ddpfSurface.dwFlags, DWORD{DDPF_FOURCC}) << c.fourcc;
    EXPECT_EQ(t.g.ddpfSurface.dwFourCC, fcc) << c.fourcc;
    Destroy(t);
  }
  // A plain depth texture is flagged.
  Surface plain(64, 64, DDSCAPS_TEXTURE | DDSCAPS_VIDEOMEMORY);
  plain.g.ddpfSurface = Depth(32, 0xFFFFFF00);
  ASSERT_EQ(Create({&plain}), S_OK);
  EXPECT_NE(plain.record()->ulSurfFlags3 & SURF_FLAG3_DEPTH_TEXTURE, 0u);
  Destroy(plain);
  Stop();
}

// Two applications get a listed 24-bit depth format for a 16-bit depth buffer; the runtime's surface
// keeps the format that was created.
TEST_F(SurfaceHost, SixteenBitDepthBecomesAListedWiderFormatForTwoApplications) {
  Start();
  // The layer's format list: 77 then 76 as depth-stencil formats.
  HwlD3dFormatEntry listed[2]{};
  listed[0].dwFormat = 77;
  listed[1].dwFormat = 76;
  for (HwlD3dFormatEntry& e : listed) e.dwOperations = HWL_FORMAT_OP_ZSTENCIL;
  D3dDeviceData& d3d = device()->D3d;
  // Saved because the format list used below lives on this test's stack; the device must get its
  // own list back before Stop.
  const D3dCapsTail own = d3d.CapsTail;
  d3d.CapsTail.pFormatBase = listed;
  d3d.CapsTail.ulFormatStride = sizeof(HwlD3dFormatEntry);
  struct Case {
    ULONG app, listedCount, code;
  } cases[] = {{0, 2, 80}, {45, 2, 77}, {99, 1, 76}, {99, 0, 80}};
  // Application 0 keeps 16-bit format 80 although both wider formats are listed. Application 45
  // takes the first listed, 77; application 99 takes 76 when only that is listed, and falls back
  // to 80 with an empty list.
  for (const Case& c : cases) {
    device()->Alloc.ulDetectedAppId = c.app;
    // The first `listedCount` entries from the end: 2 lists both, 1 only 76.
    d3d.CapsTail.pFormatBase = listed + 2 - c.listedCount;
    d3d.CapsTail.ulFormatEntryCount = d3d.CapsTail.ulFormatCount = c.listedCount;
    Surface z(64, 64, DDSCAPS_ZBUFFER | DDSCAPS_VIDEOMEMORY);
    z.g.ddpfSurface = Depth(16, 0xFFFF);
    ASSERT_EQ(Create({&z}), S_OK) << c.app;
    EXPECT_EQ(z.record()->ulFormatCode, c.code) << c.app << " " << c.listedCount;
    // Unlike the FourCC textures, the runtime's surface reports the widened depth here: 32 bits
    // for 76 and 77, 16 only when format 80 was kept.
    EXPECT_EQ(z.g.ddpfSurface.dwRGBBitCount, c.code == 80 ? 16u : 32u) << c.app;
    Destroy(z);
  }
  d3d.CapsTail = own;
  device()->Alloc.ulDetectedAppId = 0;
  Stop();
}

}  // namespace
