/*
 * Loads the accel3d image into a simulated display driver for each test and checks its exports,
 * the lock it settles on at hand-over and what is left after unloading. The fixture counts live
 * events and loaded images before the load and compares them once the host is deleted, so a leak
 * in any test shows up in TearDown. Load has to succeed before a hand-over or an export lookup is
 * tried.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "eng/eng_test.h"
#include "sim/displaydrv_accel3d.h"

namespace {

class Accel3dImage : public ::testing::Test {
 protected:
  void SetUp() override {
    events = EngTestLiveEvents();
    images = EngTestLoadedImages();
    host = new sim::Accel3dHost(board);
    ASSERT_TRUE(host->Load());
  }
  void TearDown() override {
    delete host;
    EXPECT_EQ(EngTestLoadedImages(), images);
    EXPECT_EQ(EngTestLiveEvents(), events) << "events left after the image was unloaded";
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), 0u);
  }
  sim::Board board;
  sim::Accel3dHost* host = nullptr;
  size_t events = 0;
  size_t images = 0;
};

TEST_F(Accel3dImage, EveryListedExportIsFound) {
  std::ifstream list(ACCEL3D_EXPORTS_FILE);
  ASSERT_TRUE(list.good());
  std::string line;
  int found = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(host->Export(line.c_str()), nullptr) << line;
    ++found;
  }
  // Without this, a list holding nothing but blank and '#' lines would pass with no export looked
  // up.
  EXPECT_GT(found, 0);
  EXPECT_EQ(host->Export("vDxLockAcquire"), nullptr);  // internal names stay inside
}

TEST_F(Accel3dImage, HandOverWithTheDisplayDriversLockMakesNoLockOfItsOwn) {
  size_t before = EngTestLiveEvents();
  EXPECT_TRUE(host->HandOver());
  EXPECT_EQ(EngTestLiveEvents(), before);
}

TEST_F(Accel3dImage, LockOfAnotherKindMakesTheImageUseItsOwnAndUnloadFreesIt) {
  host->Lock().ulKind = 2;
  size_t before = EngTestLiveEvents();
  EXPECT_TRUE(host->HandOver());
  EXPECT_EQ(EngTestLiveEvents(), before + 2);  // the local lock's wake and drain events
  // A second hand-over keeps the lock already chosen.
  host->Lock().ulKind = 3;
  EXPECT_TRUE(host->HandOver());
  EXPECT_EQ(EngTestLiveEvents(), before + 2);
  // Unloading by hand lets the two events be seen to go while the host still exists; TearDown
  // deletes the already unloaded host afterwards.
  host->Unload();
  EXPECT_EQ(EngTestLiveEvents(), before);
}

TEST_F(Accel3dImage, WrongVersionIsRefused) { EXPECT_FALSE(host->HandOver(true, 3)); }

TEST_F(Accel3dImage, VideoImageServicesAnswerWithoutAVideoImage) {
  ASSERT_TRUE(host->HandOver());
  using Vpe = ULONG_PTR(APIENTRY*)(ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR, ULONG_PTR);
  auto vpe = reinterpret_cast<Vpe>(host->Export("VPEAccessCallback"));
  ASSERT_NE(vpe, nullptr);
  // The fifth argument comes back unchanged as the answer.
  EXPECT_EQ(vpe(1, 2, 3, 4, 5), 5u);
  using QueryCi = BOOL(CDECLCALL*)(PVOID, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryCi>(host->Export("bDdHslQueryCIInfo"));
  ASSERT_NE(query, nullptr);
  ULONG out[48];
  EXPECT_FALSE(query(nullptr, 1, out));
  using QueryObject = PVOID(APIENTRY*)(HANDLE, ULONG);
  auto object = reinterpret_cast<QueryObject>(host->Export("pDdHslQueryDeviceObject"));
  int fakeDevice = 0;
  // Only 0x10 is mapped, so the lookup of 0x11 below must give null rather than a neighbouring
  // device.
  host->MapDevice(reinterpret_cast<HANDLE>(0x10), &fakeDevice);
  EXPECT_EQ(object(reinterpret_cast<HANDLE>(0x10), 3), &fakeDevice);  // slot 0 maps the handle
  EXPECT_EQ(object(reinterpret_cast<HANDLE>(0x11), 3), nullptr);
}

}  // namespace
