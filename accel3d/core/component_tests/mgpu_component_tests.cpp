// The multi-GPU mode choice through the image: a flipping 3D primary on a two-GPU board, with and
// without the display link, the profile fetched from the display driver, the mode reported to it and
// the status surface made; the device's exit frees the profile and the status surface.
#include <gtest/gtest.h>

#include <vector>

#include "core/surf_create.h"
#include "ddi/ddraw_surface.h"
#include "hosted_device.h"
#include "mgpu/mgpu.h"
#include "sim/app_profile_records.h"
#include "win/status.h"

namespace {

// Stands in for the hardware layer's surface creation with a plain linear layout. A 1920x1080
// surface at 32 bits needs 7680 bytes a row, already a multiple of 256, so the pitch is 7680 bytes
// or 1920 pixels and the size 8294400 bytes.
HRESULT APIENTRY LinearCreate(DeviceRecord*, SurfRecord* s, PVOID, PVOID request) {
  auto* r = static_cast<SurfCreateRequest*>(request);
  if (r->ulFlags & SCR_FORCED_INDEX) vSurfSetFormatIndex(s, r->ulFormatIndex);
  // A pitch marked as given but zero is computed as well, so the surface never gets an empty row.
  if (!(r->ulFlags & SCR_PITCH_GIVEN) || !r->ulPitch) {
    r->ulPitch = (s->ulWidth * (s->ulBpp / 8) + 255) / 256 * 256;
    r->ulPitchPixels = r->ulPitch / (s->ulBpp / 8);
  }
  // A size the caller has fixed is left alone; otherwise it follows from the pitch settled above.
  if (!(r->ulFlags & SCR_SIZE_GIVEN)) {
    r->ulRows = s->ulHeight;
    r->ulSize = r->ulPitch * r->ulRows;
  }
  r->ulAlignment = 4096;
  r->ulAllocate = 1;
  return S_OK;
}
HRESULT APIENTRY LinearFinish(DeviceRecord*, SurfRecord*, LONG) { return S_OK; }
HRESULT APIENTRY LinearSurface(DeviceRecord*, SurfRecord*) { return S_OK; }

// The local part points at the global and extra parts inside the same object. A copy would still
// point into the original, so surfaces stay where they were built and are passed by pointer.
struct Surface {
  DD_SURFACE_GLOBAL g{};
  DD_SURFACE_LOCAL l{};
  DD_SURFACE_MORE more{};
  Surface(DWORD caps) {
    g.wWidth = 1920, g.wHeight = 1080;
    g.ddpfSurface = DDPIXELFORMAT{sizeof(DDPIXELFORMAT), DDPF_RGB, 0, 32, 0xFF0000, 0xFF00, 0xFF, 0};
    l.lpGbl = &g, l.ddsCaps.dwCaps = caps, l.lpSurfMore = &more;
  }
};

constexpr DWORD kPrimary = DDSCAPS_PRIMARYSURFACE | DDSCAPS_VIDEOMEMORY;
// The flip and 3D bits are what this adds to the plain primary; the last test shows that the
// multi-GPU mode stays off without them.
constexpr DWORD kFlipPrimary = kPrimary | DDSCAPS_FLIP | DDSCAPS_3DDEVICE;
constexpr DWORD kBackBuffer = DDSCAPS_FLIP | DDSCAPS_3DDEVICE | DDSCAPS_BACKBUFFER | DDSCAPS_VIDEOMEMORY;

class MgpuHost : public HostedDevice<0x3600> {
 protected:
  void SetUp() override {
    board.gpuCount = 2;
    board.registry = {{"DisplayEnable", "1"}, {"ESP", "7"}};
    board.processImage = "C:\\Games\\SplinterCell2.exe";
    // The id must match the key used for the profile below, as the profile is looked up for the
    // current process.
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(ULONG_PTR{77}));
    board.profiles[77] = sim::BuildProfileData({{"CFAA", "On"}, {"Version", "2"}});
    HostedDevice::SetUp();
  }
  void TearDown() override {
    // The device is ended first, while process 77 is still the current one.
    HostedDevice::TearDown();
    EngTestSetCurrentProcessId(nullptr);
  }
  void Start() {
    ASSERT_TRUE(host->InitDevice(kHandle, &cell));
    // The slots are replaced only after InitDevice, which fills this table during creation.
    // Surface calls then reach the linear functions above instead of the family's own layer.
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
    global.dhpdev = kHandle;
  }
  // Passes all surfaces in one call, so a primary and its back buffer are created together as one
  // chain.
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
  }
  DD_DIRECTDRAW_GLOBAL global{};
  DD_CALLBACKS dd{};
  DD_SURFACECALLBACKS surf{};
};

TEST_F(MgpuHost, FlippingPrimaryChoosesAlternateFramesWithTheLink) {
  Start();
  EXPECT_EQ(device()->Topology.ulAdapterGpuCount, 2u);
  EXPECT_EQ(board.mgpuReports, std::vector<ULONG>{1}) << "the settings report one GPU";
  Surface primary(kFlipPrimary), back(kBackBuffer);
  ASSERT_EQ(Create({&primary, &back}), S_OK);
  EXPECT_EQ(device()->ulAfrMode, 1u);
  EXPECT_EQ(device()->ulGpuCount, 2u);
  // Each frame mask holds a single GPU bit, 1 for the first and 2 for the second, so consecutive
  // frames alternate.
  EXPECT_EQ(device()->aulFrameMask[0], 1u);
  EXPECT_EQ(device()->aulFrameMask[1], 2u);
  EXPECT_EQ(board.mgpuReports.back(), 2u);
  EXPECT_EQ(count(0x40015B), 1u);
  EXPECT_EQ(count(0x40015C), 1u);
  const auto* profile = static_cast<const AppProfile*>(device()->pAppProfile);
  ASSERT_NE(profile, nullptr);
  // Exactly the two entries stored for process 77 are marked present, with no other bits set.
  EXPECT_EQ(profile->ulPresent, APP_PROFILE_CFAA | APP_PROFILE_VERSION);
  EXPECT_NE(device()->pSurfStatusText, nullptr);
  Destroy(back);
  Destroy(primary);
}

// The transfer slot is a plain function pointer with no room for test state, so the recorder
// writes to this shared list, and each test using it clears the list first.
std::vector<MgpuTransferRequest> transfers;
HRESULT APIENTRY RecordTransfer(DeviceRecord*, MgpuTransferRequest* r) {
  transfers.push_back(*r);
  return S_OK;
}

// Leaving flip mode starts application detection afresh (an application recognised for good keeps
// its mark) and, when the flipping primary is marked as spread over the GPUs, hands it back.
TEST_F(MgpuHost, LeavingFlipModeResetsDetectionAndHandsTheFlippingPrimaryBack) {
  Start();
  Surface primary(kFlipPrimary), back(kBackBuffer);
  ASSERT_EQ(Create({&primary, &back}), S_OK);
  SurfRecord* flip = device()->pSurfFlipPrimary;
  ASSERT_NE(flip, nullptr);
  ASSERT_EQ(flip->ulKind, PLACEMENT_LOCAL);
  ASSERT_NE(device()->ulLinkUsable, 0u);
  AppDetectEntry& passing = device()->AppDetect.aEntry[5];
  AppDetectEntry& kept = device()->AppDetect.aEntry[6];
  // Bit 0x2 tells the two entries apart: flags 0x1 are reset to 0, while 0x3 stays. Both lose
  // their step, and the count of 2 in the first survives.
  passing = {0x1, 2, 7};
  kept = {0x3, 1, 4};
  device()->AppDetect.ulCmdBufs = 9;
  // Marks the primary as spread over the GPUs; the next test leaves this out and expects no
  // transfer.
  flip->ulFlagWord16 = 0x2;
  transfers.clear();
  device()->Hwl.pfnMgpuTransfer = reinterpret_cast<decltype(device()->Hwl.pfnMgpuTransfer)>(RecordTransfer);
  // Destroying the back buffer ends flip mode while the primary still exists, so the flip record
  // can still be compared below.
  Destroy(back);
  EXPECT_EQ(device()->ulFlipModeOn, 0u);
  EXPECT_EQ(passing.ulFlags, 0u);
  EXPECT_EQ(passing.ulStep, 0u);
  EXPECT_EQ(passing.ulCount, 2u);
  EXPECT_EQ(kept.ulFlags, 0x3u);
  EXPECT_EQ(kept.ulStep, 0u);
  EXPECT_EQ(device()->AppDetect.ulCmdBufs, 0u);
  ASSERT_FALSE(transfers.empty()) << "the flipping primary is handed back";
  for (const MgpuTransferRequest& r : transfers) {
    EXPECT_EQ(r.pSource, flip);
    EXPECT_EQ(r.pTarget, flip);
  }
  // The recorder is taken out before the primary goes, so that its destruction adds nothing to the
  // list.
  device()->Hwl.pfnMgpuTransfer = nullptr;
  Destroy(primary);
}

TEST_F(MgpuHost, APrimaryNotSpreadOverTheGpusIsNotHandedBack) {
  Start();
  Surface primary(kFlipPrimary), back(kBackBuffer);
  ASSERT_EQ(Create({&primary, &back}), S_OK);
  transfers.clear();
  device()->Hwl.pfnMgpuTransfer = reinterpret_cast<decltype(device()->Hwl.pfnMgpuTransfer)>(RecordTransfer);
  Destroy(back);
  EXPECT_EQ(device()->ulFlipModeOn, 0u);
  EXPECT_TRUE(transfers.empty());
  device()->Hwl.pfnMgpuTransfer = nullptr;
  Destroy(primary);
}

TEST_F(MgpuHost, WithoutTheLinkTheReportSaysSo) {
  // Has to come before Start, because the link state is read while the device is created.
  board.gpuLink = false;
  Start();
  EXPECT_EQ(device()->lLinkWord, -1);
  Surface primary(kFlipPrimary), back(kBackBuffer);
  ASSERT_EQ(Create({&primary, &back}), S_OK);
  EXPECT_EQ(device()->ulAfrMode, 1u);
  EXPECT_EQ(device()->ulLinkUsable, 0u);
  // The 2 reported with the link gains bit 4 when the link is absent, which makes 6; the
  // alternate-frame mode is chosen all the same.
  EXPECT_EQ(board.mgpuReports.back(), 6u);
  Destroy(back);
  Destroy(primary);
}

TEST_F(MgpuHost, APrimaryWithoutA3dChainOnlyDrawsTheStatus) {
  Start();
  Surface primary(kPrimary);
  ASSERT_EQ(Create({&primary}), S_OK);
  EXPECT_EQ(device()->ulAfrMode, 0u);
  // No profile is fetched for a plain primary, yet the status surface is still made.
  EXPECT_EQ(count(0x40015B), 0u);
  EXPECT_NE(device()->pSurfStatusText, nullptr);
  Destroy(primary);
}

}  // namespace
