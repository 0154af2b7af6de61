// Family-6 slot 2 on the simulated board: the configuration registers it reads, the register it
// writes and a board of two different chips, through the image and the display driver stand-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "hosted_device.h"
#include "hwl6/settings.h"

namespace {

class Hwl6Board : public HostedDevice<0x2E00> {
 protected:
  void SetUp() override {
    board.familyCode = 6;
    HostedDevice::SetUp();
  }
  const Hwl6Settings* Create() {
    if (!host->InitDevice(kHandle, &cell)) return nullptr;
    return pHwl6Settings(device());
  }
  bool Wrote(ULONG reg, ULONG value) const {
    const auto& w = board.registerWrites;
    return std::find(w.begin(), w.end(), std::pair<ULONG, ULONG>{reg, value}) != w.end();
  }
};

TEST_F(Hwl6Board, ReadsTheConfigurationRegistersAndWritesTheNopCount) {
  board.registry["TarnCacheFlushAndInvExtraNopInUCode"] = "0x5";
  const Hwl6Settings* t = Create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ulTilingConfig, 0xFA50CB16u);
  EXPECT_EQ(t->ulPipeCount, 8u);
  EXPECT_EQ(t->ulBankCount, 8u);
  EXPECT_EQ(t->ulSimdCount, 8u);
  EXPECT_EQ(t->ulQuadCount, 4u);
  EXPECT_EQ(t->ulBackendCfg, 1u);
  EXPECT_EQ(t->aulSeqConfig[0], 8u);  // register 0x0902 bit 0
  EXPECT_EQ(t->aulSeqConfig[1], 2u);  // and bit 1
  // The default board is chip 71 revision 30: one back end at most, band B.
  EXPECT_EQ(t->ulMaxBackends, 1u);
  EXPECT_EQ(t->aulChipWord[1], 6u);
  EXPECT_TRUE(Wrote(0x2142, 5));
}

TEST_F(Hwl6Board, AdapterWordsOfTheChipInformationReachTheSettings) {
  board.chipFamilyId = 71;
  board.chipRevision = 10;  // band A
  board.chipInfoVersion = 3;
  board.memoryWord = 32;
  board.capsByte = 0x8;
  board.configOverride[0] = 0x1;  // the quad word
  board.configOverride[1] = 2;
  const Hwl6Settings* t = Create();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ulQuadCount, 2u);
  EXPECT_EQ(t->ulMiscWorkArounds, 0x41u) << "capability bit 3 (1, not 0x21) and the version (0x40)";
  EXPECT_EQ(device()->pSettings->aulWord[SET_SeparateHeaps], 1u) << "memory word 32 on band A";
}

TEST_F(Hwl6Board, TwoDifferentChipsMakeAHybridBoardUnlessTheRegistrySaysNo) {
  struct Row {
    const char* force;  // "GemelForceHybridCF", null: absent
    ULONG hybrid, gpu1Debug;
  } rows[] = {
      {nullptr, 1, 0x80000000},  // GPU 1 is chip 71 revision 65: band A's narrow images
      {"0", 0, 0x88000000},      // GPU 1 now counts as GPU 0's chip 75
      {"junk", 1, 0x80000000},   // no number: as if absent
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.force ? r.force : "absent");
    board.gpuCount = 2;
    board.chipFamilyId = 75;
    board.chipRevision = 5;
    board.secondChip[0] = 71;
    board.secondChip[1] = 65;
    board.registry.clear();
    if (r.force) board.registry["GemelForceHybridCF"] = r.force;
    const Hwl6Settings* t = Create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ulHybridGemel, r.hybrid);
    EXPECT_EQ(t->aulDbDebug[1] & ~(1u << 25), r.gpu1Debug);
    host->ExitDevice(kHandle, &cell);
  }
}

}  // namespace
