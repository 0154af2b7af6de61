// Handle tables and the image's plain allocations.
#include <gtest/gtest.h>

#include <cstring>

#include "cmmqs_alloc.h"
#include "cmmqs_handle_table.h"
#include "device_fixture.h"
#include "eng/eng_test.h"

namespace {

// The tests store and compare these addresses without reading the ints, so an element's index is
// all that tells one object from another.
int objects[256];
void* obj(int i) { return &objects[i]; }

// The tables' arrays come from a device's memory manager.
class HandleTable : public DeviceFixture {
 protected:
  void SetUp() override {
    // Small growth steps, so that an exhausted pool has no slack left.
    board.registry["InitialPageablePoolSize"] = "0x1000";
    board.registry["DeltaPageablePoolSize"] = "0x1000";
    Create();
    vCmmqsHandleTableConstruct(&table);
  }
  void TearDown() override {
    // The table's arrays belong to the device's manager, so they must be given back before the
    // base class tears the device down.
    vCmmqsHandleTableDestroy(&table);
    DeviceFixture::TearDown();
  }
  CmmqsHandleTable table;
};

// The two list tables are the ones with a side array, as long as their slot array; the other four
// have none.
TEST_F(HandleTable, TypedCreatorsNameAndSizeTheirTables) {
  struct Case {
    bool (*create)(CmmqsHandleTable*, CmmqsMemoryManager*);
    const char* name;
    ULONG slots, side;
  };
  for (Case c : {Case{bCmmqsCreateHClientTable, "CMM_HCLIENT", 128, 0}, Case{bCmmqsCreateHSurfTable, "CMM_HSURF", 8192, 0},
                 Case{bCmmqsCreateHLockTable, "CMM_HLOCK", 32, 0}, Case{bCmmqsCreateQsHClientTable, "QS_HCLIENT", 32, 0},
                 Case{bCmmqsCreateQsHListTable, "QS_HLIST", 64, 64},
                 Case{bCmmqsCreateQsMmHListTable, "QS_MMHLIST", 64, 64}}) {
    // A table local to the loop lets every case start from a freshly constructed state; the
    // fixture's own table stays empty and is destroyed in TearDown.
    CmmqsHandleTable t;
    vCmmqsHandleTableConstruct(&t);
    ASSERT_TRUE(c.create(&t, manager)) << c.name;
    EXPECT_STREQ(t.typeName, c.name);
    EXPECT_EQ(t.slotCount, c.slots);
    EXPECT_EQ(t.sideCount, c.side);
    EXPECT_TRUE(t.ops->isReady(&t));
    EXPECT_EQ(t.lastHandle, 0u);
    for (ULONG h = 0; h < t.slotCount; ++h) ASSERT_EQ(t.slots[h], nullptr);
    t.ops->destroy(&t, 0);
    EXPECT_FALSE(t.ops->isReady(&t));
    EXPECT_EQ(t.slotCount, 0u);
  }
}

// The search goes on from the last handle given out instead of restarting at the lowest free slot.
// Slot 0 is never handed out, since 0 is the failure answer, so 32 slots hold 31 handles.
TEST_F(HandleTable, NextFitRoundTheTableThenGrow) {
  ASSERT_TRUE(bCmmqsCreateQsHClientTable(&table, manager));
  for (ULONG h = 1; h <= 10; ++h) ASSERT_EQ(ulCmmqsHandleInsert(&table, obj(h)), h);
  // Emptying the slot directly makes a hole behind the search position. The next insert still
  // answers 11, and 5 is reused once the search has come round.
  table.slots[5] = nullptr;
  EXPECT_EQ(ulCmmqsHandleInsert(&table, obj(11)), 11u);
  for (ULONG h = 12; h <= 31; ++h) ASSERT_EQ(ulCmmqsHandleInsert(&table, obj(h)), h);
  EXPECT_EQ(ulCmmqsHandleInsert(&table, obj(5)), 5u);  // wrapped to slot 1 and found 5
  EXPECT_EQ(table.slotCount, 32u);
  // Slots 1 to 31 are taken, so this insert doubles the table to 64 and uses the first new slot.
  // Existing handles keep their numbers because the old slots keep their indexes.
  EXPECT_EQ(ulCmmqsHandleInsert(&table, obj(32)), 32u);
  EXPECT_EQ(table.slotCount, 64u);
  EXPECT_EQ(table.growCount, 1u);
  for (ULONG h = 1; h <= 32; ++h) EXPECT_EQ(pvCmmqsHandleLookup(&table, h), obj(h)) << h;
}

TEST_F(HandleTable, LookupNamesOnlyLiveSlots) {
  ASSERT_TRUE(bCmmqsCreateHLockTable(&table, manager));
  ULONG h = ulCmmqsHandleInsert(&table, obj(1));
  EXPECT_EQ(pvCmmqsHandleLookup(&table, h), obj(1));
  // In turn: the failure value, two empty slots inside the table, the first index past its 32
  // slots, and the largest ULONG.
  for (ULONG bad : {0u, 2u, 31u, 32u, 0xFFFFFFFFu}) EXPECT_EQ(pvCmmqsHandleLookup(&table, bad), nullptr) << bad;
  // A null slot means free, so a null object cannot be registered.
  EXPECT_EQ(ulCmmqsHandleInsert(&table, nullptr), 0u);
}

TEST_F(HandleTable, FullTableWithoutMemoryAnswersZeroAndKeepsItsHandles) {
  ASSERT_TRUE(bCmmqsCreateHLockTable(&table, manager));
  for (ULONG h = 1; h <= 31; ++h) ASSERT_EQ(ulCmmqsHandleInsert(&table, obj(h)), h);
  // The memory is used up after the table is full, so the next insert has to grow and cannot.
  ExhaustDriverMemory();
  EXPECT_EQ(ulCmmqsHandleInsert(&table, obj(40)), 0u);
  EXPECT_EQ(table.slotCount, 32u);
  for (ULONG h = 1; h <= 31; ++h) EXPECT_EQ(pvCmmqsHandleLookup(&table, h), obj(h)) << h;
}

TEST_F(HandleTable, CreateFailsWithoutMemory) {
  ExhaustDriverMemory(64 * sizeof(void*));  // room for a list table's slots, not its side array
  // The surface table already fails on its 8192 slots. The list table gets its 64 slots and fails
  // on the side array, so it must also drop the slots it had obtained.
  EXPECT_FALSE(bCmmqsCreateHSurfTable(&table, manager));
  EXPECT_FALSE(bCmmqsCreateQsHListTable(&table, manager));
  EXPECT_EQ(table.slots, nullptr);
  EXPECT_EQ(table.sideCount, 0u);
}

TEST_F(HandleTable, RemoveWithKeyOnlyUnderTheRegisteringKey) {
  ASSERT_TRUE(bCmmqsCreateQsHListTable(&table, manager));
  ULONG h = ulCmmqsHandleInsertWithKey(&table, obj(1), 7);
  ASSERT_NE(h, 0u);
  // Removal reports nothing, so a lookup has to show that the wrong key left the handle
  // registered.
  vCmmqsHandleRemoveWithKey(&table, h, 8);
  EXPECT_EQ(pvCmmqsHandleLookup(&table, h), obj(1));
  vCmmqsHandleRemoveWithKey(&table, h, 7);
  EXPECT_EQ(pvCmmqsHandleLookup(&table, h), nullptr);
  // Removing moves the current key to the previous one and clears the current, so the entry still
  // tells who last held the handle.
  EXPECT_EQ(table.side[h].previousKey, 7u);
  EXPECT_EQ(table.side[h].currentKey, 0u);
  vCmmqsHandleRemoveWithKey(&table, 5000, 7);  // past both arrays: nothing
}

TEST_F(HandleTable, KeyedHandlesPastTheSideArrayDoubleIt) {
  ASSERT_TRUE(bCmmqsCreateQsMmHListTable(&table, manager));
  for (ULONG h = 1; h <= 63; ++h) ASSERT_EQ(ulCmmqsHandleInsertWithKey(&table, obj(h), h + 100), h);
  // The 63 handles before it fill slots 1 to 63. Handle 64 therefore needs a larger slot array and
  // also lies past the 64 side entries, so both arrays grow in one insert.
  ULONG h = ulCmmqsHandleInsertWithKey(&table, obj(64), 3);
  ASSERT_EQ(h, 64u);
  EXPECT_EQ(table.sideCount, 128u);
  EXPECT_EQ(table.side[63].currentKey, 163u);  // old entries kept
  vCmmqsHandleRemoveWithKey(&table, h, 3);
  EXPECT_EQ(pvCmmqsHandleLookup(&table, h), nullptr);
}

TEST_F(HandleTable, KeyedHandleIsGivenBackWhenTheSideArrayCannotGrow) {
  ASSERT_TRUE(bCmmqsCreateQsHListTable(&table, manager));
  for (ULONG h = 1; h <= 63; ++h) ASSERT_EQ(ulCmmqsHandleInsertWithKey(&table, obj(h), 1), h);
  // The allowance is exactly the doubled slot array of 128 pointers. By the time the side array
  // fails, the object already sits in slot 64 and must be taken out again, or a handle nobody was
  // told about would stay live.
  ExhaustDriverMemory(128 * sizeof(void*));  // the slot array grows, the side array does not
  EXPECT_EQ(ulCmmqsHandleInsertWithKey(&table, obj(64), 1), 0u);
  EXPECT_EQ(table.sideCount, 64u);
  EXPECT_EQ(pvCmmqsHandleLookup(&table, 64), nullptr);
}

TEST(PlainAllocation, HeaderMarkerAndZeroFill) {
  size_t before = EngTestLiveAllocations(CMMQS_POOL_TAG);
  auto* p = static_cast<BYTE*>(pCmmqsPlainAllocMem(40));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(CMMQS_POOL_TAG), before + 1);
  ULONG header[4];
  // The caller's pointer lies 16 bytes into the allocation; the four words before it are the
  // header, with the marker last.
  std::memcpy(header, p - 16, 16);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 0u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_EQ(header[3], 0xABCD1234u);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(p[i], 0) << i;

  // On a little-endian machine this is the marker's top byte, turning 0xAB into 0xBB. The free
  // must refuse and leave the allocation counted as live.
  p[-1] ^= 0x10;  // corrupt the marker
  EXPECT_FALSE(bCmmqsPlainFreeMem(p));
  EXPECT_EQ(EngTestLiveAllocations(CMMQS_POOL_TAG), before + 1);
  // The same XOR restores the marker, so the memory can be freed and the count returns to its
  // start.
  p[-1] ^= 0x10;
  EXPECT_TRUE(bCmmqsPlainFreeMem(p));
  EXPECT_EQ(EngTestLiveAllocations(CMMQS_POOL_TAG), before);
  EXPECT_FALSE(bCmmqsPlainFreeMem(nullptr));

  // The forced failure is global to the engine test layer and has to be cleared, or it could hit
  // allocations of later tests.
  EngTestFailAllocation(CMMQS_POOL_TAG, 0);
  EXPECT_EQ(pCmmqsPlainAllocMem(8), nullptr);
  EngTestClearAllocationFailure();
}

}  // namespace
