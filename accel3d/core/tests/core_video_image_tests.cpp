// The video image binding against the stand-in image's three builds: loading, the entry table shared
// by devices, the objects, and the state service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/driver_calls.h"
#include "core/exports.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "sim/vidaccel.h"

namespace {

std::vector<ULONG> g_escapes;  // sub-function and value of each state notice
ULONG APIENTRY RecordEscape(HANDLE, ULONG, ULONG inSize, PVOID in, ULONG, PVOID) {
  const auto* w = static_cast<const ULONG*>(in);
  if (inSize >= 16 + 12) g_escapes.insert(g_escapes.end(), {w[1], w[4 + 2]});
  return 0;
}

class VideoImage : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = EngTestImageFolder();
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
    std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
    DriverCalls.pfnEscape = RecordEscape;
    g_escapes.clear();
  }
  void TearDown() override {
    for (DeviceRecord* d : devices) {
      vVidDllObjectsDestroy(d);
      std::free(d);
    }
    EngTestSetImageFolder(saved.c_str());
    std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  }
  // Points the engine at one build of the stand-in ("" for the binaries' folder, which has none).
  void UseBuild(const char* build) {
    const std::string folder = saved + (*build ? std::string("/vidaccel/") + build : "");
    EngTestSetImageFolder(folder.c_str());
  }
  DeviceRecord* NewDevice() {
    auto* d = static_cast<DeviceRecord*>(std::calloc(1, sizeof(DeviceRecord)));
    d->hDev2D = reinterpret_cast<HANDLE>(0x2D00 + devices.size());
    d->ulVideoContext = 0x77;
    devices.push_back(d);
    return d;
  }
  sim::VidaccelState* State(DeviceRecord* d) {
    auto fn = reinterpret_cast<sim::PFN_VIDACCEL_TEST_STATE>(EngFindImageProcAddress(d->hVideoImage, "VidaccelTestState"));
    return fn ? fn() : nullptr;
  }
  std::string saved;
  std::vector<DeviceRecord*> devices;
};

TEST_F(VideoImage, WithoutTheImageDevicesHaveNoObjects) {
  UseBuild("");
  DeviceRecord* d = NewDevice();
  EXPECT_TRUE(bVidDllObjectsCreate(d));
  EXPECT_EQ(d->hVideoImage, nullptr);
  EXPECT_EQ(d->pVideoObjA, nullptr);
  EXPECT_EQ(d->pVideoObjB, nullptr);
  EXPECT_EQ(d->pVideoObjC, nullptr);
  EXPECT_EQ(VPEAccessCallback(1, 2, 3, 4, 5), 5u);
}

TEST_F(VideoImage, AnImageWithoutTheExportIsUnloaded) {
  UseBuild("noexport");
  const size_t before = EngTestLoadedImages();
  EXPECT_EQ(bVidDllLoad(), nullptr);
  EXPECT_EQ(EngTestLoadedImages(), before);
  DeviceRecord* d = NewDevice();
  EXPECT_TRUE(bVidDllObjectsCreate(d));
  EXPECT_EQ(d->hVideoImage, nullptr);
  EXPECT_EQ(VideoDllEntries.entry(1), 0u);
}

TEST_F(VideoImage, NoObjectBDiscardsAButKeepsC) {
  UseBuild("noobject");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  ASSERT_NE(d->hVideoImage, nullptr);
  EXPECT_EQ(d->pVideoObjA, nullptr);
  EXPECT_EQ(d->pVideoObjB, nullptr);
  ASSERT_NE(d->pVideoObjC, nullptr);
  sim::VidaccelState* s = State(d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ulCreates[0], 1u);
  EXPECT_EQ(s->ulDestroys[0], 1u);
  EXPECT_EQ(s->ulLiveObjects, 1u);
  HANDLE keep = EngLoadImage(u"vidaccel");  // keeps the stand-in's record readable past the teardown
  vVidDllObjectsDestroy(d);
  EXPECT_EQ(s->ulLiveObjects, 0u);
  EXPECT_EQ(d->pVideoObjC, nullptr);
  EXPECT_EQ(d->hVideoImage, nullptr);
  EngUnloadImage(keep);
}

TEST_F(VideoImage, TheHandOverCarriesTheServicesAndTheObjectsUseThem) {
  UseBuild("full");
  DeviceRecord* d = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(d));
  ASSERT_NE(d->pVideoObjA, nullptr);
  ASSERT_NE(d->pVideoObjB, nullptr);
  ASSERT_NE(d->pVideoObjC, nullptr);
  sim::VidaccelState* s = State(d);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ulServicesSize, 200u);
  EXPECT_EQ(s->ulEntriesSize, 220u);
  EXPECT_EQ(s->ulLockWord, reinterpret_cast<ULONG_PTR>(pDxDeviceLock()));
  EXPECT_EQ(s->ulEventSetAnswer, 1u);  // a fresh event was not signalled before
  EXPECT_EQ(s->pLastDevice, d);
  EXPECT_EQ(static_cast<char*>(d->pVideoObjB)[0], 'B');
  // Entries called with the image's conventions: the caller-pops display-event entry, the
  // callee-pops access entry.
  ULONG event[8] = {};
  event[2] = 0x100;
  event[6] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(d));
  vDisplayEventCallback(event);
  EXPECT_EQ(s->ulLastEventBits, 0x100u);
  EXPECT_EQ(VPEAccessCallback(1, 2, 3, 4, 5), 1u + 4 + 9 + 16 + 25);
}

TEST_F(VideoImage, EachDeviceKeepsWorkingEntriesWhileAnotherLoadsAndUnloads) {
  UseBuild("full");
  const size_t before = EngTestLoadedImages();
  DeviceRecord* first = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(first));
  const ULONG_PTR entry17 = VideoDllEntries.entry(17);
  ASSERT_NE(entry17, 0u);
  DeviceRecord* second = NewDevice();
  ASSERT_TRUE(bVidDllObjectsCreate(second));
  EXPECT_EQ(VideoDllEntries.entry(17), entry17);
  EXPECT_NE(second->pVideoObjB, nullptr);
  vVidDllObjectsDestroy(second);
  EXPECT_EQ(VideoDllEntries.entry(17), entry17);
  EXPECT_EQ(VPEAccessCallback(1, 0, 0, 0, 0), 1u);
  sim::VidaccelState* s = State(first);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ulInitCalls, 1u);
  EXPECT_EQ(s->ulLiveObjects, 3u);
  vVidDllObjectsDestroy(first);
  // The last load gone, nothing points into the image any more.
  EXPECT_EQ(VideoDllEntries.entry(17), 0u);
  EXPECT_EQ(VPEAccessCallback(1, 0, 0, 0, 0), 5u);
  EXPECT_EQ(EngTestLoadedImages(), before);
}

TEST_F(VideoImage, TheStateServiceTellsChangesOfBitOneAndMarksPlayback) {
  DeviceRecord* d = NewDevice();
  auto* settings = static_cast<HwlSettings*>(std::calloc(1, sizeof(HwlSettings)));
  d->pSettings = settings;
  settings->aulWord[SET_MMRRAllowed] = 1;
  EXPECT_EQ(lVidSvcSetVideoState(d, 2 | 4), 1);
  EXPECT_EQ(d->Video.ulPlaybackMark, 1u);
  EXPECT_EQ(lVidSvcSetVideoState(d, 2 | 1), 1);  // bit 1 unchanged: no notice
  EXPECT_EQ(d->Video.ulPlaybackMark, 0u);
  EXPECT_EQ(d->Video.ulSecondWord, 1u);
  EXPECT_EQ(lVidSvcSetVideoState(d, 0), 1);
  EXPECT_EQ(g_escapes, (std::vector<ULONG>{0x40011E, 16, 0x40011F, 16}));
  settings->aulWord[SET_MMRRAllowed] = 0;
  EXPECT_EQ(lVidSvcSetVideoState(d, 4), 0);
  EXPECT_EQ(d->Video.ulPlaybackMark, 0u);
  d->pSettings = nullptr;
  std::free(settings);
}

}  // namespace
