/*
 * Creates and ends devices through the loaded image and checks the device record, the escapes sent
 * and the pool allocations left over. Tests set up the simulated board first and then call
 * InitDevice, which reads chip, registry and failure settings from it and fills the shared cell.
 * Failure tests expect that cell to stay null and the DZYN pool to be empty. The cell must be null
 * again before the next creation, because InitDevice on a filled cell does not build a new device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/device_record.h"
#include "ddi/ddraw.h"
#include "eng/eng_test.h"
#include "hwl/dispatch.h"
#include "hosted_device.h"
#include "sim/displaydrv_accel3d.h"
#include "win/status.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
class DeviceLife : public HostedDevice<0x2D00> {
 protected:
  // Creation that must fail: FALSE, an empty cell, the HAL pointers cleared, nothing left.
  void ExpectCreationFails(const char* what) {
    // The pointers are aimed at the structure itself just to be non-null, so that their clearing
    // by the failed creation can be seen.
    DD_HALINFO hal{};
    hal.lpD3DGlobalDriverData = &hal;
    hal.lpD3DHALCallbacks = &hal;
    EXPECT_FALSE(host->InitDevice(kHandle, &cell, nullptr, reinterpret_cast<BYTE*>(&hal))) << what;
    EXPECT_EQ(cell, nullptr) << what;
    EXPECT_EQ(hal.lpD3DGlobalDriverData, nullptr) << what;
    EXPECT_EQ(hal.lpD3DHALCallbacks, nullptr) << what;
    EXPECT_EQ(EngTestLiveAllocations(kTag), 0u) << what;
  }
};

TEST_F(DeviceLife, BothFamiliesCreateAndTearDownWithNothingLeft) {
  for (ULONG family : {8u, 6u}) {
    // The host was loaded once in SetUp; changing the board between creations is enough to switch
    // the family.
    board.familyCode = family;
    DD_HALINFO hal{};
    ASSERT_TRUE(host->InitDevice(kHandle, &cell, nullptr, reinterpret_cast<BYTE*>(&hal))) << family;
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(device()->ulFamilyCode, family);
    EXPECT_EQ(device()->hDev2D, kHandle);
    EXPECT_EQ(device()->hDev2DLive, kHandle);
    EXPECT_EQ(hal.dwSize, 416u);
    EXPECT_EQ(device()->ddpfDisplay.dwRGBBitCount, 32u);
    EXPECT_EQ(device()->Hwl.cjSurface, family == 8 ? 744u : 648u);
    EXPECT_NE(device()->pHwlPrivate, nullptr);
    EXPECT_NE(device()->pSettings, nullptr);
    // The statistics area keeps the slots as the fill left them.
    EXPECT_EQ(device()->Stats.aulSavedSlots4to26[14 - 4], device()->Hwl.slot(14));
    // The two arrays begin at slots 4 and 27, so slot 14 is found at index 10 and slot 39 at index
    // 12.
    EXPECT_EQ(device()->Stats.aulSavedSlots27to74[39 - 27], device()->Hwl.slot(39));
    EXPECT_EQ(*reinterpret_cast<ULONG*>(device()->abDisplayEvent160a), 160u);
    host->ExitDevice(kHandle, &cell);
    EXPECT_EQ(count(0x400406), 1u) << "one unregistration for all areas";
    EXPECT_EQ(EngTestLiveAllocations(kTag), 0u) << family;
    // The log grows over the life of the host. If it were kept, the second family would count two
    // unregistrations where one is expected.
    const_cast<std::vector<ULONG>&>(host->EscapesSent()).clear();
  }
}

TEST_F(DeviceLife, ChipFamilyClassDecidesWithoutTheFamilyCodeFlag) {
  struct Row {
    ULONG familyId;
    bool created;
    ULONG familyCode;
  } rows[] = {{5, false, 0}, {24, false, 0}, {8, false, 0},  {51, false, 0}, {44, false, 0},
              {62, false, 0}, {70, true, 6},  {75, true, 6},  {85, true, 6},  {90, false, 0}};
  for (const Row& row : rows) {
    board.chipFamilyId = row.familyId;
    // Clearing the flags takes the family-code flag away, so the chip family id alone decides: 70,
    // 75 and 85 give family 6, while the other ids in the table are refused.
    board.chipFlags = 0;
    if (row.created) {
      ASSERT_TRUE(host->InitDevice(kHandle, &cell)) << row.familyId;
      EXPECT_EQ(device()->ulFamilyCode, row.familyCode);
      host->ExitDevice(kHandle, &cell);
    } else {
      ExpectCreationFails("no hardware layer");
    }
  }
}

TEST_F(DeviceLife, EmuChipFamilyOverrideTakesTheFamilySixLayer) {
  board.familyCode = 8;  // chip 100 with the family-code flag
  board.registry["EmuChipFamily"] = "71";
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  // The registry value 71 wins over the board's family code 8, and the record then holds the
  // smaller family-6 surface size, 648 instead of 744.
  EXPECT_EQ(device()->ulFamilyCode, 6u);
  EXPECT_EQ(device()->ulChipFamily, 71u);
  EXPECT_EQ(device()->ulChipFamilyCompanion, 0u);
  EXPECT_EQ(device()->Hwl.cjSurface, 648u);
}

TEST_F(DeviceLife, SecondInitOnTheSameCellOnlyReportsTheFourCcList) {
  ULONG fourCc = 99;
  ASSERT_TRUE(host->InitDevice(kHandle, &cell, &fourCc));
  PVOID first = cell;
  size_t sent = host->EscapesSent().size();
  // Set back to 99 so that the 27 expected below can only have been written by the second call.
  fourCc = 99;
  EXPECT_TRUE(host->InitDevice(kHandle, &cell, &fourCc));
  EXPECT_EQ(cell, first);
  EXPECT_EQ(fourCc, 27u);  // the family-8 layer's FourCC list, from the first initialisation
  // An unchanged log length shows that the second call asked the display driver nothing.
  EXPECT_EQ(host->EscapesSent().size(), sent);
}

TEST_F(DeviceLife, EachFailingStepLeavesNothing) {
  struct Row {
    const char* what;
    ULONG failingEscape;
    bool failServices;
    ULONG chipFamilyId, revision;
  } rows[] = {
      {"display-event registration", 0x400405, false, 0, 30},
      {"chip information", 0x400103, false, 0, 30},
      {"interface version", 0x400002, false, 0, 30},
      {"capability block", 0x400105, false, 0, 30},
      {"kernel services", 0, true, 0, 30},
      {"table fill (early family-6 revision)", 0, false, 71, 22},
  };
  for (const Row& row : rows) {
    // Each row starts from a default board, so a failure set for one row cannot cause the failure
    // expected in the next. The board is assigned in place because the host goes on using this
    // same object.
    board = sim::Board{};
    board.failingEscapes.clear();
    if (row.failingEscape) board.failingEscapes.insert(row.failingEscape);
    board.failKernelServices = row.failServices;
    if (row.chipFamilyId) {
      board.familyCode = 6;
      board.chipFamilyId = row.chipFamilyId;
    }
    board.chipRevision = row.revision;
    ExpectCreationFails(row.what);
  }
}

TEST_F(DeviceLife, EveryAllocationFailureLeavesNothing) {
  // Each pass makes a later allocation fail, until a pass where the armed failure is never
  // reached. That pass must create the device, and it ends the loop.
  for (unsigned skip = 0; skip < 64; ++skip) {
    EngTestFailAllocation(kTag, skip);
    DD_HALINFO hal{};
    bool created = host->InitDevice(kHandle, &cell, nullptr, reinterpret_cast<BYTE*>(&hal));
    // The flag is read before the failure is disarmed, and the device is ended only after that, so
    // an injected failure cannot hit the teardown.
    const bool fired = EngTestAllocationFailureFired();
    EngTestClearAllocationFailure();
    // Some allocations are optional (the adapter block's copy): creation goes on without them.
    if (created) host->ExitDevice(kHandle, &cell);
    EXPECT_EQ(cell, nullptr) << "allocation " << skip;
    EXPECT_EQ(EngTestLiveAllocations(kTag), 0u) << "allocation " << skip;
    if (!fired) {
      EXPECT_TRUE(created);
      EXPECT_GT(skip, 3u) << "creation made fewer allocations than expected";
      break;
    }
  }
}

}  // namespace

namespace {

TEST_F(DeviceLife, RegistryValuesAreReadTypedThroughTheEscape) {
  board.registry["SomeInt"] = "0x10";
  board.registry["SomeBool"] = "0";
  board.registry["SomeFloat"] = "1.5";
  ASSERT_TRUE(host->InitDevice(kHandle, &cell));
  using Read = BOOL(APIENTRY*)(PVOID, PCSTR, ULONG, PVOID);
  auto read = reinterpret_cast<Read>(host->Export("bDdHslQueryRegistryValue"));
  ASSERT_NE(read, nullptr);
  // The 7 is a marker: a read that stores must replace it, and a read with an unknown type must
  // leave it alone. Type 1 stores an integer ("0x10" gives 16), 2 a float and 3 a boolean.
  ULONG value = 7;
  EXPECT_TRUE(read(cell, "SomeInt", 1, &value));
  EXPECT_EQ(value, 16u);
  value = 7;
  EXPECT_TRUE(read(cell, "SomeBool", 3, &value));
  EXPECT_EQ(value, 0u);
  float f = 0;
  EXPECT_TRUE(read(cell, "SomeFloat", 2, &f));
  EXPECT_FLOAT_EQ(f, 1.5f);
  value = 7;
  EXPECT_TRUE(read(cell, "SomeInt", 9, &value));  // read, nothing stored
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(read(cell, "Missing", 1, &value));
  EXPECT_FALSE(read(nullptr, "SomeInt", 1, &value));
}

}  // namespace
