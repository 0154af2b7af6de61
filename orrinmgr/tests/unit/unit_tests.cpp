// Unit tests of the manager's core: handle tables, lists, contexts, allocations, events and settings.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "eng/eng_test.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin_fixture.h"

namespace {

// ---- handle tables ----

TEST_F(CoreTest, HandleTableHandsOutInOrderAndGrowsWhenFewAreFree) {
  // The pair stands in for an adapter's device handles. These two table tests pass it straight to
  // the calls, so they need no BringUp and no root.
  const ULONG pair[2] = {kPrimary, 0};
  OrrinHandleTable t{};
  t.elementSize = 4;
  // 895 takes return 0 to 894 in order and leave 129 of the 1024 indices free. The table grows
  // with free indices still left, not when it is full.
  for (ULONG i = 0; i < 895; ++i) {
    ULONG index = 99999;
    ASSERT_TRUE(bOrrinTableTake(pair, &t, &index));
    ASSERT_EQ(i, index);
  }
  EXPECT_EQ(1024u, t.capacity);
  ULONG index = 0;
  // With 129 free indices left, this take grows the table first and then hands out from the new
  // part. It returns 1024, not 895, and the capacity doubles to 2048.
  ASSERT_TRUE(bOrrinTableTake(pair, &t, &index));
  EXPECT_EQ(1024u, index);
  EXPECT_EQ(2048u, t.capacity);
  // Later takes carry on inside the new part, so 895 to 1023 stay free for the moment.
  ASSERT_TRUE(bOrrinTableTake(pair, &t, &index));
  EXPECT_EQ(1025u, index);

  *static_cast<ULONG*>(pOrrinTableElement(&t, 3)) = 0xABCD;
  // Valid indices run from 0 to capacity - 1. 2048 equals the capacity, so both the release and
  // the element lookup must refuse it.
  EXPECT_FALSE(bOrrinTableRelease(pair, &t, 2048));
  EXPECT_EQ(nullptr, pOrrinTableElement(&t, 2048));
  ASSERT_TRUE(bOrrinTableRelease(pair, &t, 3));
  // Releasing an index clears its element but leaves the slot addressable. The next holder of
  // index 3 must not see the old 0xABCD.
  EXPECT_EQ(0u, *static_cast<ULONG*>(pOrrinTableElement(&t, 3)));
  vOrrinTableFree(pair, &t);
}

TEST_F(CoreTest, HandleTableNeverHandsOutALiveIndexTwice) {
  const ULONG pair[2] = {kPrimary, 0};
  OrrinHandleTable t{};
  t.elementSize = 4;
  // Mirror of what the table should hold as live. Each take and release is applied to both, so a
  // difference shows at the step that caused it.
  std::set<ULONG> live;
  // A fixed seed repeats the same order of takes and releases on every run, so a failing step can
  // be reproduced.
  ULONG seed = 12345;
  for (int step = 0; step < 6000; ++step) {
    seed = seed * 1103515245u + 12345u;
    // Roughly one step in three releases, so the live set keeps growing and the table must grow
    // while it also reuses freed indices. The choice uses the higher bits, because the low bits of
    // this kind of generator repeat after short periods.
    if (!live.empty() && (seed >> 16) % 3 == 0) {
      auto it = live.begin();
      std::advance(it, (seed >> 8) % live.size());
      // The release comes before the erase because erasing invalidates the iterator that still
      // supplies the index.
      ASSERT_TRUE(bOrrinTableRelease(pair, &t, *it));
      live.erase(it);
    } else {
      ULONG index = 0;
      ASSERT_TRUE(bOrrinTableTake(pair, &t, &index));
      ASSERT_LT(index, t.capacity);
      ASSERT_TRUE(live.insert(index).second) << "index " << index << " handed out while live";
    }
  }
  vOrrinTableFree(pair, &t);
}

TEST_F(CoreTest, GrownArrayKeepsItsContents) {
  BringUp(false);
  OrrinCallScope s = Scope();
  OrrinArray a{nullptr, 4, 0};
  // The number passed is an index that must become usable, not a count: after asking for 10,
  // data[10] may be written. In the same way 5000 needs a capacity of at least 5001.
  auto* data = static_cast<ULONG*>(pOrrinGrowArray(&s, &a, 10));
  ASSERT_NE(nullptr, data);
  data[10] = 77;
  // The pointer is taken again from the result, since growing may move the array. Code that keeps
  // the old pointer across a grow would read the wrong memory.
  data = static_cast<ULONG*>(pOrrinGrowArray(&s, &a, 5000));
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(77u, data[10]);
  EXPECT_GE(a.capacity, 5001u);
  vOrrinArrayFree(s.pair, &a);
}

TEST_F(CoreTest, ListsInsertAtTheFrontAndUnlinkFromTheMiddle) {
  const ULONG pair[2] = {kPrimary, 0};
  OrrinListHead list{};
  // Only the addresses of these locals matter, as object identities. Their values are never read,
  // and the list must not try to free them.
  int a, b, c;
  ASSERT_TRUE(bOrrinListInsert(pair, &list, 1, 0, &a));
  ASSERT_TRUE(bOrrinListInsert(pair, &list, 2, 0, &b));
  ASSERT_TRUE(bOrrinListInsert(pair, &list, 3, 9, &c));
  EXPECT_EQ(&c, list.first->object);
  // An entry is found only when both key numbers match. Entry 3 was inserted with 9 as its second
  // number, so looking for (3, 0) finds nothing.
  EXPECT_EQ(nullptr, pOrrinListFindObject(&list, 3, 0));
  EXPECT_EQ(&c, pOrrinListFindObject(&list, 3, 9));
  // Front insertion makes the order 3, 2, 1, so this removes the middle node. What is left must be
  // linked in both directions, which the next checks follow forwards and back.
  ASSERT_TRUE(bOrrinListRemove(pair, &list, pOrrinListFind(&list, 2, 0)));
  EXPECT_EQ(2u, list.count);
  EXPECT_EQ(&a, list.first->next->object);
  EXPECT_EQ(list.first, list.first->next->previous);
  vOrrinListFreeAll(pair, &list, false);
  EXPECT_EQ(nullptr, list.first);
}

// ---- contexts and lookup ----

TEST_F(CoreTest, ContextHandlesWrapPastZeroAndSkipLiveHandles) {
  BringUp(false);
  OrrinCallScope s = Scope();
  ASSERT_EQ(1u, fake.root->defaultContextHandle);
  // The counter holds the last value used and is advanced before a handle is given out. Starting
  // at 0xFFFFFFFE, the first new context gets 0xFFFFFFFF and the second one has to wrap.
  fake.root->directory->contextHandleCounter = 0xFFFFFFFEu;
  const OrrinContextRequest request{12, 0, 0};
  OrrinContext* last = pOrrinNewContext(&s, &request);
  ASSERT_NE(nullptr, last);
  EXPECT_EQ(0xFFFFFFFFu, last->handle);
  // Handle 1 is the default context's, still in use.
  OrrinContext* next = pOrrinNewContext(&s, &request);
  ASSERT_NE(nullptr, next);
  // After the wrap, 0 is passed over because it means no context, and 1 because it is live, which
  // leaves 2.
  EXPECT_EQ(2u, next->handle);
  EXPECT_EQ(3u, fake.root->contextCount);
  // A handle that was valid once and is now released gives the bad-context code, while handle 0
  // gives the separate null-request code.
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseContext(&s, 2));
  EXPECT_EQ(kOrrinBadContext, ulOrrinReleaseContext(&s, 2));
  EXPECT_EQ(kOrrinNullRequest, ulOrrinReleaseContext(&s, 0));
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseContext(&s, 0xFFFFFFFFu));
}

TEST_F(CoreTest, LookupResolvesContextsAndRefusesTheWrongOnes) {
  BringUp();
  OrrinCallScope s = Scope();
  EXPECT_EQ(fake.root->defaultContext, s.context);
  const OrrinContextRequest client{12, 1, 0};
  // The two requests differ only in their second word, 1 against 3. That is enough to make the
  // lookup accept the first context and refuse the second.
  const OrrinContextRequest otherDefault{12, 3, 0};
  OrrinContext* c = pOrrinNewContext(&s, &client);
  OrrinContext* d = pOrrinNewContext(&s, &otherDefault);
  ASSERT_TRUE(c && d);
  OrrinCallScope out{};
  // The context was made through the scope but is looked up through the secondary device. Both
  // devices share one root, so its handle resolves from either.
  EXPECT_EQ(kOrrinOk, bOrrinLookupDevice(kSecondary, 0, c->handle, &out));
  EXPECT_EQ(c, out.context);
  // An existing context of the wrong kind and a handle that was never issued give the same code,
  // so a caller cannot tell them apart.
  EXPECT_EQ(kOrrinBadContext, bOrrinLookupDevice(kPrimary, 0, d->handle, &out));
  EXPECT_EQ(kOrrinBadContext, bOrrinLookupDevice(kPrimary, 0, 0x777, &out));
  // Trouble with the device or the output pointer gives the general failure code, not the
  // bad-context one: device 0, an unknown device and a null result scope.
  EXPECT_EQ(kOrrinFailure, bOrrinLookupDevice(0, 0, 0, &out));
  EXPECT_EQ(kOrrinFailure, bOrrinLookupDevice(0x99, 0, 0, &out));
  EXPECT_EQ(kOrrinFailure, bOrrinLookupDevice(kPrimary, 0, 0, nullptr));
}

TEST_F(CoreTest, LookupOfAnUnboundDeviceWithARecordBringsItUpAgain) {
  BringUp();
  ASSERT_TRUE(bDestroyOrrin(kSecondary, 0, 2, &fake.root));
  // Each set bit marks a bound device slot. Destroying the secondary leaves only bit 0, and the
  // lookup below sets bit 1 again, giving 3.
  ASSERT_EQ(1u, fake.root->slotFlags);
  OrrinCallScope s{};
  EXPECT_EQ(kOrrinOk, bOrrinLookupDevice(kSecondary, 0, 0, &s));
  EXPECT_EQ(3u, fake.root->slotFlags);
  EXPECT_EQ(kSecondary, fake.root->pairs[1][0]);
  EXPECT_EQ(8u, fake.root->bindings[1]->bringUpValue);
}

TEST_F(CoreTest, SecondInitialisationReusesTheRoot) {
  BringUp(false);
  OrrinAdapterRoot* root = fake.root;
  OrrinContext* defaultContext = root->defaultContext;
  BringUp(false);
  EXPECT_EQ(root, fake.root);
  EXPECT_EQ(defaultContext, root->defaultContext);
  // A second bring-up of the same device must not add a second device record, or the counts and
  // the later teardown would no longer match.
  EXPECT_EQ(1u, pOrrinList(root, kDeviceList)->count);
}

// ---- allocations ----

TEST_F(CoreTest, AllocationsTakeHandlesPerGpuPlacementsAndRelease) {
  // The additional GPUs come on top of the first one, so the root reports 3 + 1 = 4.
  fake.additionalGpus = 3;
  BringUp(false);
  ASSERT_EQ(4u, fake.root->gpuCount);
  OrrinCallScope s = Scope();
  BYTE request[128] = {};
  const ULONG words[3] = {128, 0, 2u << 27};  // one placement per GPU
  std::memcpy(request, words, sizeof words);
  const ULONGLONG size = 0x1000;  // the default context takes 64-bit sizes
  std::memcpy(request + 96, &size, sizeof size);
  OrrinAllocation* a = pOrrinNewAllocation(s.pair, request, 8);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1u, a->handle);  // index 0 is the adapter's own allocation
  EXPECT_EQ(0x1000u, a->size);
  EXPECT_EQ(fake.root->defaultContextHandle, a->owner);
  // The first GPU's placement is embedded in the allocation itself. Those of GPUs 1 to 3 are
  // separate, and the entry after the last GPU stays null.
  EXPECT_EQ(&a->gpu0, a->placements[0]);
  for (int g = 1; g < 4; ++g) EXPECT_NE(nullptr, a->placements[g]) << g;
  EXPECT_EQ(nullptr, a->placements[4]);
  EXPECT_NE(nullptr, a->gpuAddresses);
  // The count includes the adapter's own allocation at index 0, so it starts at 1 and returns to 1
  // after the release below.
  EXPECT_EQ(2u, fake.root->allocationCount);

  // The request buffer is static because the lambda returns its address and the call reads it
  // after the lambda has ended. The allocation's handle goes in at byte 8.
  ASSERT_NE(nullptr, pOrrinCreateView(&s, [&] {
              static BYTE view[128];
              std::memset(view, 0, sizeof view);
              std::memcpy(view + 8, &a->handle, 4);
              return view;
            }()));
  EXPECT_EQ(1u, a->viewCount);

  const OrrinReleaseRequest bad{12, 0, 0x555};
  EXPECT_EQ(kOrrinBadAllocation, ulOrrinReleaseAllocation(&s, &bad));
  // The handle is copied into the request here, so the repeated release further down does not have
  // to read the allocation after it has been released.
  const OrrinReleaseRequest good{12, 0, a->handle};
  // The release succeeds although a view is still counted on the allocation, so callers need not
  // destroy the views first.
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseAllocation(&s, &good));
  EXPECT_EQ(kOrrinBadAllocation, ulOrrinReleaseAllocation(&s, &good));
  EXPECT_EQ(1u, fake.root->allocationCount);
}

TEST_F(CoreTest, TableObjectsCountPerTypeAndOwner) {
  BringUp(false);
  OrrinCallScope s = Scope();
  const OrrinTableObjectRequest owned{16, 0, 0, 2};
  // With 2 in the third word the object belongs to the adapter, not to the calling context. It is
  // counted on the root only and carries flag bit 0.
  const OrrinTableObjectRequest adapter{16, 0, 2, 2};
  OrrinTableObject* o = pOrrinNewTableObject(&s, &owned);
  OrrinTableObject* p = pOrrinNewTableObject(&s, &adapter);
  ASSERT_TRUE(o && p);
  // Counts are kept at type - 1, so type 2 is counted in entry 1. The root counts both objects,
  // the context only the one it owns.
  EXPECT_EQ(2u, fake.root->tableObjectCounts[1]);
  EXPECT_EQ(1u, s.context->tableObjectCounts[1]);
  EXPECT_EQ(1u, p->flags & 1);
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseTableObject(&s, 0, o->index));
  EXPECT_EQ(0u, s.context->tableObjectCounts[1]);
  EXPECT_EQ(kOrrinFailure, ulOrrinReleaseTableObject(&s, 0, 4000));
  EXPECT_EQ(kOrrinNullRequest, ulOrrinReleaseTableObject(&s, 0, 0));
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseTableObject(&s, 0, p->index));
  EXPECT_EQ(0u, fake.root->tableObjectCounts[1]);
}

// ---- events and settings ----

ULONG g_calls[3];
// The comma expression counts the call and then returns 1, which lets the dispatch go on to the
// next handler.
ULONG HandlerA(OrrinCallScope*, ULONG) { return ++g_calls[0], 1; }
// Returning 0 ends the dispatch, so handlers registered later are not called.
ULONG HandlerStop(OrrinCallScope*, ULONG) { return ++g_calls[1], 0; }
ULONG HandlerC(OrrinCallScope*, ULONG) { return ++g_calls[2], 1; }

TEST_F(CoreTest, EventTableReusesSlotsFillsUpAndStopsOnAHandlerThatSaysStop) {
  BringUp(false);
  OrrinCallScope s = Scope();
  OrrinEventTable* t = fake.root->eventTable;
  // A null handler clears the whole table, so the registrations below start at slot 0 whatever
  // bring-up had registered.
  vOrrinUnregisterEventHandlers(&s, nullptr);
  ASSERT_EQ(kOrrinOk, bOrrinRegisterEventHandler(&s, 0, 0x1, HandlerA));
  ASSERT_EQ(kOrrinOk, bOrrinRegisterEventHandler(&s, 0, 0x3, HandlerA));  // same handler, same pair: reused
  EXPECT_EQ(0x3u, t->slots[0].mask);
  EXPECT_EQ(0u, t->slots[1].mask);
  ASSERT_EQ(kOrrinOk, bOrrinRegisterEventHandler(&s, 0, 0x2, HandlerStop));
  ASSERT_EQ(kOrrinOk, bOrrinRegisterEventHandler(&s, 0, 0x2, HandlerC));
  std::memset(g_calls, 0, sizeof g_calls);
  // The event 0x2 matches all three handlers, the first through its mask 0x3. The second one stops
  // the run, so the third count stays 0 and the dispatch reports failure.
  EXPECT_EQ(kOrrinFailure, ulOrrinDispatchEvent(&s, 0x2));
  EXPECT_EQ(1u, g_calls[0]);
  EXPECT_EQ(1u, g_calls[1]);
  EXPECT_EQ(0u, g_calls[2]);
  vOrrinUnregisterEventHandlers(&s, HandlerStop);
  EXPECT_EQ(kOrrinOk, ulOrrinDispatchEvent(&s, 0x2));
  EXPECT_EQ(1u, g_calls[2]);

  // Two slots are still taken, by the first and third handlers. The loop runs kOrrinEventSlots - 2
  // times, which fills the rest exactly, including the slot freed above.
  for (ULONG i = 3; i < kOrrinEventSlots + 1; ++i) {
    s.pair[1] = i;  // a distinct pair per slot
    bOrrinRegisterEventHandler(&s, 0, 0x1, HandlerC);
  }
  // Slots are reused only for the same handler and pair. Another new pair needs a slot of its own,
  // and with the table full the registration must fail.
  s.pair[1] = 999;
  EXPECT_EQ(kOrrinFailure, bOrrinRegisterEventHandler(&s, 0, 0x1, HandlerC));
}

TEST(CoreTables, DisplayFlagsTranslateToEventBits) {
  // Each row is a display flag word and the event bits expected for it. Flags without an event,
  // such as 0x100, give 0, and combined flags add up: 0x30 is 0x10 and 0x20, which give 0x4 | 0x8
  // = 0xC.
  const ULONG rows[][2] = {{0x1, 0x1},        {0x2, 0x2},        {0x4, 0x40},    {0x8, 0x80},    {0x10, 0x4},
                           {0x20, 0x8},       {0x800, 0x10},     {0x1000, 0x20}, {0x4000, 0x100}, {0x10000, 0x200},
                           {0x100000, 0x800}, {0x200000, 0x1000}, {0x100, 0},     {0x8000, 0},    {0x20000, 0},
                           {0x30, 0xC}};
  for (const auto& r : rows) EXPECT_EQ(r[1], ulOrrinTranslateDisplayFlags(r[0])) << std::hex << r[0];
}

TEST(CoreTables, AdapterFamilyFromTypeAndChip) {
  // Rows are type, chip and expected family. Within type 3 the chip numbers are not a simple
  // range: 62 and 65 give family 5, but 64 between them gives 3. Types without a family give 0.
  const ULONG rows[][3] = {{1, 5, 1},  {2, 0, 2},  {3, 29, 5}, {3, 62, 5}, {3, 65, 5}, {3, 64, 3}, {3, 57, 4},
                           {3, 55, 3}, {6, 81, 7}, {6, 85, 7}, {6, 83, 6}, {8, 1, 8},  {4, 1, 0},  {0, 0, 0}};
  for (const auto& r : rows) EXPECT_EQ(r[2], ulOrrinAdapterFamily(r[0], r[1])) << r[0] << "/" << r[1];
}

TEST_F(CoreTest, SubmissionSettingsDefaultAndFromTheRegistry) {
  // The registry value is raw bytes, lowest byte first, so 34 12 00 00 reads as 0x1234. The other
  // word has no registry entry here and keeps its default.
  fake.board.registryRaw["CvFlagsEx"] = {0x34, 0x12, 0, 0};
  BringUp(false);
  const ULONG* cv = pOrrinSubmissionFlags(fake.root);
  EXPECT_EQ(0x8004u, cv[0]);
  EXPECT_EQ(0x1234u, cv[1]);
}

TEST_F(CoreTest, DriverCallsWithoutEscapeKeepLookupAndAllocation) {
  OrrinDriverCalls calls = FakeCalls();
  calls.pfnOrrinEscape = nullptr;
  // The setter returns false because the escape call is absent, yet it still installs the others.
  // The allocations that follow depend on that.
  EXPECT_FALSE(bOrrinSetDriverCallsEx(&calls));
  void* p = OrrinAllocate(kPrimary, 0, 16);
  EXPECT_NE(nullptr, p);
  EXPECT_EQ(1u, OrrinFree(kPrimary, 0, p));
  EXPECT_EQ(nullptr, OrrinAllocate(kPrimary, 0, 0));
  OrrinCallScope s{};
  s.pair[0] = kPrimary;
  ULONG reply[16];
  // With no escape routine installed the send returns 0 and does not call through a null pointer.
  EXPECT_EQ(0u, ulOrrinSendEscape(&s, 0x400103, nullptr, 0, reply, sizeof reply));
  EXPECT_FALSE(bOrrinSetDriverCallsEx(nullptr));
}

TEST_F(CoreTest, RotationCapabilitiesAndPoolsFromTheAdapter) {
  fake.capabilityWord = 0x80 | 0x400 | 0x40;
  BringUp(false);
  OrrinCallScope s = Scope();
  const ULONG rotations[][3] = {{0, 0, 1}, {1, 90, 1}, {2, 180, 1}, {3, 270, 1}, {4, 0, 0}};
  for (const auto& r : rotations) {
    fake.rotationCode = r[0];
    // The start value 77 matches no expected result, so the check proves the output is written
    // even for code 4, where the call returns 0.
    ULONG degrees = 77;
    EXPECT_EQ(r[2], ulOrrinRotation(&s, &degrees)) << r[0];
    EXPECT_EQ(r[1], degrees) << r[0];
  }
  ULONG value = 0;
  EXPECT_EQ(1u, ulOrrinDisplayValue(&s, &value));
  EXPECT_EQ(0xD15u, value);

  // Each row is a capability number and whether it is present for the word set above. Numbers 0
  // and 9 lie outside 1 to 8 and must read as absent.
  const ULONG caps[][2] = {{1, 1}, {2, 0}, {3, 0}, {4, 1}, {5, 0}, {6, 1}, {7, 0}, {8, 1}, {0, 0}, {9, 0}};
  for (const auto& c : caps) EXPECT_EQ(c[1], ulOrrinHasCapability(&s, c[0]) != 0) << c[0];

  const ULONG mask = 0x0A;  // pools 1 and 3
  ASSERT_EQ(kOrrinOk, vOrrinSetPoolMask(&s, &mask));
  // The low bits ask for pools 1, 2 and 3. The mask removes pool 2, so 0x0E & 0x0A = 0x0A, while
  // the bits above, 0x1F00, are kept.
  ULONG poolWord = 0x1F0E, allowed = 7;
  EXPECT_EQ(kOrrinOk, ulOrrinAllowedPools(&s, 0, &poolWord, &allowed));
  EXPECT_EQ(1u, allowed);
  EXPECT_EQ(0x1F0Au, poolWord);
  // Only pool 2 is asked for and the mask excludes it. The call still returns OK, but reports 0 as
  // allowed and leaves the word as it was.
  poolWord = 0x1F04;
  EXPECT_EQ(kOrrinOk, ulOrrinAllowedPools(&s, 0, &poolWord, &allowed));
  EXPECT_EQ(0u, allowed);
  EXPECT_EQ(0x1F04u, poolWord);

  BYTE id[8];
  EXPECT_EQ(kOrrinFailure, ulOrrinAdapterIdentifier(&s, id));  // not fetched yet
  const BYTE identifier[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(kOrrinFailure, vOrrinSetAdapterIdentifier(&s, nullptr));
  ASSERT_EQ(kOrrinOk, vOrrinSetAdapterIdentifier(&s, identifier));
  EXPECT_EQ(kOrrinOk, ulOrrinAdapterIdentifier(&s, id));
  EXPECT_EQ(8, id[7]);
  // This feature bit makes the query fail even though an identifier has been stored.
  fake.root->info->featureWord |= 0x40000;
  EXPECT_EQ(kOrrinFailure, ulOrrinAdapterIdentifier(&s, id));
  fake.root->info->identifier = nullptr;

  ULONGLONG a[9] = {5}, b[9] = {6};
  ASSERT_EQ(kOrrinOk, vOrrinSetPoolFigures(&s, 0x10, 0x2, a, b));
  // The two numbers are the low and high halves of one 64-bit total, so 0x10 and 0x2 give
  // 0x200000010.
  EXPECT_EQ(0x200000010ull, fake.root->info->totalAvailable);
  EXPECT_EQ(6u, fake.root->info->poolFigures2[0]);
  OrrinCallScope empty{};
  EXPECT_EQ(kOrrinFailure, vOrrinSetPoolMask(&empty, &mask));
}

TEST_F(CoreTest, MemoryBlockAndUserMemoryRecords) {
  BringUp(false);
  OrrinCallScope s = Scope();
  int block;
  const ULONG request[4] = {16, 0, 0x11, 0x22};
  // The record is found again by the block's address, and the last argument is the identity that
  // the release hands back.
  OrrinMemoryBlockRecord* r = pOrrinNewMemoryBlockRecord(&s, request, &block, 0x4321);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0x11u, r->word8);
  ULONG identity = 0;
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseMemoryBlockRecord(&s, &block, &identity));
  EXPECT_EQ(0x4321u, identity);
  EXPECT_EQ(kOrrinFailure, ulOrrinReleaseMemoryBlockRecord(&s, &block, &identity));

  // The baseline lets the later checks count only this test's own blocks.
  const size_t userBefore = EngTestLiveUserAllocations(0);
  OrrinPlacement backing{};
  void* mine = OrrinAllocUserMemory(64);
  void* theirs = OrrinAllocUserMemory(64);
  backing.mappedAddress = mine;
  backing.rawBacking = mine;
  ASSERT_NE(nullptr, pOrrinNewUserMemoryRecord(&s, 7, mine, &backing));
  ASSERT_NE(nullptr, pOrrinNewUserMemoryRecord(&s, 8, theirs, nullptr));
  // Releasing process 7 frees its memory and clears both pointers of the backing placement, so
  // nothing refers to the freed block. The block of process 8 survives, hence the baseline plus
  // one.
  vOrrinReleaseProcessUserMemory(&s, 7);
  EXPECT_EQ(nullptr, backing.mappedAddress);
  EXPECT_EQ(nullptr, backing.rawBacking);
  EXPECT_EQ(userBefore + 1, EngTestLiveUserAllocations(0));
  EXPECT_EQ(1u, pOrrinList(fake.root, kUserMemoryList)->count);
  // Unlike the release by process, this drops only the record. The memory stays allocated until it
  // is freed by hand below.
  vOrrinReleaseUserMemoryRecord(&s, 8, theirs);
  EXPECT_EQ(0u, pOrrinList(fake.root, kUserMemoryList)->count);
  OrrinFreeUserMemory(theirs);
  EXPECT_EQ(userBefore, EngTestLiveUserAllocations(0));
}

TEST_F(CoreTest, ViewsBeyondTheInlineOneTakeViewTableIndices) {
  BringUp(false);
  OrrinCallScope s = Scope();
  BYTE request[128] = {};
  const ULONG words[4] = {128, 0, 0, 0x100};
  std::memcpy(request, words, sizeof words);
  OrrinAllocation* a = pOrrinNewAllocation(s.pair, request, 8);
  OrrinAllocation* other = pOrrinNewAllocation(s.pair, request, 8);
  ASSERT_TRUE(a && other);
  BYTE view[128] = {};
  std::memcpy(view + 8, &a->handle, 4);
  // The view's rows are the product of these two values, 3 * 10 = 30.
  const ULONG count = 3, last = 10;
  std::memcpy(view + 56, &count, 4);
  std::memcpy(view + 44, &last, 4);
  OrrinView* first = pOrrinCreateView(&s, view);
  OrrinView* second = pOrrinCreateView(&s, view);
  ASSERT_TRUE(first && second);
  // The first view uses the one stored inside the allocation and always has index 1. Further views
  // take indices from the view table, which start at 2.
  EXPECT_EQ(1u, first->index);
  EXPECT_GE(second->index, 2u);
  EXPECT_EQ(30u, second->rows);
  EXPECT_EQ(2u, a->viewCount);
  // A view is destroyed only through its own allocation.
  const OrrinViewRequest wrong{12, second->index, other->handle};
  EXPECT_FALSE(bOrrinDestroyView(&s, &wrong));
  const OrrinViewRequest none{12, 0, a->handle};
  EXPECT_FALSE(bOrrinDestroyView(&s, &none));
  const OrrinViewRequest right{12, second->index, a->handle};
  EXPECT_TRUE(bOrrinDestroyView(&s, &right));
  EXPECT_EQ(1u, a->viewCount);
  // The inline view goes with the allocation.
  const OrrinReleaseRequest release{12, 0, a->handle};
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseAllocation(&s, &release));
}

}  // namespace
