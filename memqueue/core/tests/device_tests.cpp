// The device record built on the miniport stand-in, read field by field.
#include <gtest/gtest.h>

#include <cstring>

#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "eng/eng_test.h"
#include "memqueue/cmmqs_status.h"
#include "sim/miniport.h"

namespace {

// Builds a device record through the simulated miniport and checks its parts, its settings and the
// ways creation can fail. The fixture fills a valid open request, a test changes a field or a
// flag, creates the device, and reads the result through the slot the request points to. Tests
// that create more than one device must destroy the earlier one first, and teardown expects an
// empty slot with no memory left behind. A last test checks the status mapping without a device.
HANDLE const kHandle = reinterpret_cast<HANDLE>(0x5300);

class Device : public ::testing::Test {
 protected:
  // The request holds pointers to the fixture's own members, so a test can change the adapter
  // words or the external flags after this point and creation still sees the new values.
  void SetUp() override {
    request.size = sizeof request;
    request.miniportDevice = &handle;
    request.deviceSlot = &slot;
    request.memMgrChunkSize = 0x1000;
    request.chipFamilyCode = 90;
    request.chipRevision = 10;
    request.adapterInfo = adapter;
    request.chipArgument = chipArgument;
    request.externalFlags = &externalFlags;
  }
  // Teardown releases the parts, then the destroy operation frees the record and empties the slot.
  // The leak checks also run when no device was made, which covers the failed creations.
  void TearDown() override {
    if (slot) {
      vCmmqsTeardownDevice(slot, nullptr);
      slot->ops->destroy(slot, CMMQS_DESTROY_FREE);
    }
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(miniport.LiveBlocks(), 0u);
    EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DARD")), 0u);
  }
  sim::Board board;
  // Declared after the board because it is built from a reference to it, and members are
  // constructed in this order.
  sim::Miniport miniport{board, kHandle};
  HANDLE handle = kHandle;
  CmmqsDevice* slot = nullptr;
  ULONG adapter[8] = {};
  ULONG externalFlags = 0;
  BYTE chipArgument[4] = {};
  CmmqsOpenRequest request{};
};

TEST_F(Device, RecordPartsAndSettings) {
  // The setting is stored as text, so this also checks that a hexadecimal string is read as a
  // number.
  board.registry["QSringBufferSizeBytes"] = "0x200000";
  request.creationValue = 9;
  request.secondCreationValue = 77;
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  ASSERT_NE(slot, nullptr);
  // The record remembers the slot it was created through, which is how destroying it can set the
  // caller's pointer to null.
  EXPECT_EQ(slot->ownerSlot, &slot);
  EXPECT_EQ(slot->creationValue, 9u);
  EXPECT_EQ(slot->secondCreationValue, 77u);
  EXPECT_EQ(slot->adapterInfo, adapter);
  EXPECT_EQ(slot->miniport.miniportDevice, kHandle);
  EXPECT_EQ(slot->miniport.table.size, 520u);
  EXPECT_EQ(slot->settings.QSringBufferSizeBytes, 0x200000u);
  EXPECT_EQ(slot->settings.settingsRead, 1);
  EXPECT_EQ(slot->chip->chipClass, CmmqsChipClass::Family90A);
  EXPECT_EQ(slot->chip->config.settings.MaximumContexts, 7u);  // the miniport answers the default
  EXPECT_EQ(slot->chip->config.settings.CacheFlushAndInvTS, 1);
  EXPECT_EQ(slot->deviceLock, reinterpret_cast<CmmqsRecursiveLock*>(miniport.SharedLockRecord()));
  EXPECT_NE(slot->memoryManager, nullptr);
  EXPECT_NE(slot->queueServer, nullptr);
  EXPECT_NE(slot->contextList, nullptr);
  EXPECT_NE(slot->surfaceManager, nullptr);
  EXPECT_NE(slot->clientTable, nullptr);
  EXPECT_NE(slot->displaySurface, nullptr);
  EXPECT_EQ(slot->activeCaps, slot->capabilityBlocks[0]);
  EXPECT_EQ(std::memcmp(slot->capabilityBlocks, g_abCmmqsInitialCaps, sizeof g_abCmmqsInitialCaps), 0);
  EXPECT_EQ(slot->started, 0);
}

// Bit 9 of the first adapter word selects the second capability block instead of the first.
TEST_F(Device, CapabilityBlockFromTheAdapter) {
  adapter[0] = 1u << 9;
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  EXPECT_EQ(slot->activeCaps, slot->capabilityBlocks[1]);
  EXPECT_EQ(slot->activeCaps[6], 1);
  EXPECT_EQ(slot->activeCaps[3], 0);
}

TEST_F(Device, HandleTablesOfTheParts) {
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  EXPECT_STREQ(slot->clientTable->clients.typeName, "CMM_HCLIENT");
  EXPECT_EQ(slot->clientTable->clients.slotCount, 128u);
  EXPECT_STREQ(slot->surfaceManager->surfaces.typeName, "CMM_HSURF");
  EXPECT_EQ(slot->surfaceManager->surfaces.slotCount, 8192u);
}

TEST_F(Device, DisplayLayoutSlotsReservedByExternalFlags) {
  struct Case {
    ULONG flags, mask;
  };
  // Flag bits 4 and 5 become mask bits 0 and 1: 3 << 4 is 0x30 and gives 3. Both masks get the
  // same value.
  for (Case c : {Case{0, 0}, Case{1u << 4, 1u << 0}, Case{1u << 5, 1u << 1}, Case{3u << 4, 3u}}) {
    externalFlags = c.flags;
    ASSERT_TRUE(bCmmqsCreateDevice(&request));
    EXPECT_EQ(slot->layoutSlotMasks->masks[0], c.mask) << c.flags;
    EXPECT_EQ(slot->layoutSlotMasks->masks[1], c.mask) << c.flags;
    EXPECT_EQ(slot->ops->externalFlagTest(slot), false);
    // The device is destroyed inside the loop so that the next row creates into an empty slot. The
    // last device is left to the teardown.
    vCmmqsTeardownDevice(slot, nullptr);
    slot->ops->destroy(slot, CMMQS_DESTROY_FREE);
  }
  externalFlags = 1u << 1;
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  EXPECT_TRUE(slot->ops->externalFlagTest(slot));
}

TEST_F(Device, OperationsThroughTheMiniport) {
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  alignas(4) BYTE report[848];  // the report is written as words
  EXPECT_EQ(slot->ops->memoryReport(slot, report), 1u);
  ULONG out[6];
  EXPECT_EQ(slot->ops->query15(slot, 42, out), 1u);
  // The first word is the record's size in bytes, six words of 4 giving 24, and the second echoes
  // the number asked about.
  EXPECT_EQ(out[0], 24u);
  EXPECT_EQ(out[1], 42u);
  EXPECT_EQ(slot->ops->miniportInterface(slot), &slot->miniport);
}

TEST_F(Device, FailuresLeaveTheSlotEmpty) {
  // One field is broken at a time and put back before the next, so each failure has a single cause
  // and must leave the slot null.
  request.chipFamilyCode = 73;
  EXPECT_FALSE(bCmmqsCreateDevice(&request));
  EXPECT_EQ(slot, nullptr);
  request.chipFamilyCode = 90;
  request.chipArgument = nullptr;  // no chip without its argument
  EXPECT_FALSE(bCmmqsCreateDevice(&request));
  EXPECT_EQ(slot, nullptr);
  request.chipArgument = chipArgument;
  HANDLE unknown = reinterpret_cast<HANDLE>(0x9999);
  request.miniportDevice = &unknown;  // the miniport does not answer
  EXPECT_FALSE(bCmmqsCreateDevice(&request));
  EXPECT_EQ(slot, nullptr);
}

TEST_F(Device, OwnLockWhenTheSharedOneIsNotReady) {
  // With the shared record not marked ready, the device must make a lock of its own, ready and
  // with a wake event.
  miniport.SetSharedLockKind(0);
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  ASSERT_NE(slot->deviceLock, nullptr);
  EXPECT_NE(slot->deviceLock, reinterpret_cast<CmmqsRecursiveLock*>(miniport.SharedLockRecord()));
  EXPECT_EQ(slot->deviceLock->kind, CMMQS_LOCK_KIND_READY);
  EXPECT_NE(slot->deviceLock->wakeEvent, nullptr);
}

TEST_F(Device, OpenContextPointsTheImageLockWordAtTheDevicesLock) {
  // No device exists yet, so opening the context creates it. Closing that one context then ends
  // the device and empties the slot.
  ASSERT_TRUE(ulCmmqsOpenContext(&request));
  auto* context = request.context;
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->device, slot);
  EXPECT_EQ(g_pCmmqsCurrentLock, slot->deviceLock);
  EXPECT_EQ(slot->contextList->contexts.count, 1u);
  EXPECT_EQ(ulCmmqsCloseContext(slot, context), 1u);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(Device, AdditionalChipOnlyForACompatibleAdapter) {
  // Set beforehand so that the row for this bit clears it in the second adapter instead of setting
  // it, since the rows flip bits with an exclusive or.
  adapter[4] = 1u << 8;
  ASSERT_TRUE(bCmmqsCreateDevice(&request));
  const ULONG kept[4] = {1, 2, 3, 4};
  struct Case {
    int word;
    ULONG bit;
    bool accepted;
  };
  // Bit 9 of the first word changes the capability block; bit 15 of the fifth word a compared
  // capability byte; bit 28 of the seventh word forbids linking; bit 8 of the fifth word is free.
  for (Case c : {Case{0, 0, true}, Case{4, 1u << 8, true}, Case{0, 1u << 9, false}, Case{4, 1u << 15, false},
                 Case{6, 1u << 28, false}}) {
    ULONG second[8];
    std::memcpy(second, adapter, sizeof second);
    second[c.word] ^= c.bit;
    CmmqsChip* chip = pCmmqsCreateAdditionalChip(slot, second, 81, 30, 0, chipArgument, kept);
    EXPECT_EQ(chip != nullptr, c.accepted) << "word " << c.word << " bit " << c.bit;
    if (!chip) continue;
    EXPECT_EQ(chip->chipClass, CmmqsChipClass::Family81B);
    EXPECT_EQ(chip->keptValues[3], 4u);
    // The test owns the chip and destroys it before the next row.
    vCmmqsDestroyChip(chip);
  }
  // Family 73 is refused here just as it is when a device is created, even with an identical
  // adapter.
  EXPECT_EQ(pCmmqsCreateAdditionalChip(slot, adapter, 73, 0, 0, chipArgument, kept), nullptr);
}

TEST(Status, MiniportStatusesMapToTheirNumbers) {
  struct Case {
    ULONG miniport, status;
  };
  // Five codes have numbers of their own. The last two rows, 0 and 5, show that success and an
  // unlisted code both come out as 1.
  for (Case c : {Case{8, 113}, Case{55, 110}, Case{87, 104}, Case{122, 111}, Case{234, 115}, Case{0, 1}, Case{5, 1}})
    EXPECT_EQ(CmmqsStatusFromMiniport(c.miniport), c.status) << c.miniport;
}

}  // namespace
