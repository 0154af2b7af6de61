// The memory-manager client: binding a device, clients and queues, the status maps, fences, the small
// service calls and the optional operations, over the stand-in's kernel services.
#include <gtest/gtest.h>

#include "eng/eng_test.h"
#include "orrin_fixture.h"

namespace {

// Each case starts an adapter over the fixture's fake kernel services, calls the memory-manager
// client, and then compares the request words the model recorded, the mapped status and the state
// left on the binding. Changes to the fake made ahead of BringUp steer the start itself, while
// changes made after it steer single calls, so that order decides what a case proves.
// BringUp(false) starts the primary device alone, and Scope then yields the call scope that the
// client functions take. A set failure or injected result is given in the service's own numbering
// and comes back translated, which the two table cases pin down value by value. The fixture's
// teardown expects the count of live driver allocations to be back at zero.
std::vector<BYTE> Dword(ULONG v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

using MmClientTest = CoreTest;

TEST_F(MmClientTest, DefaultBringUpOpensTheDeviceQueueAndClientAndUnbindsInReverse) {
  BringUp(false);
  const auto* queue = fake.services.Last(kSlotOpenQueue);
  ASSERT_NE(nullptr, queue);
  EXPECT_EQ((std::vector<ULONG>{64, 0, 8, 0}), std::vector<ULONG>(queue->words.begin(), queue->words.begin() + 4));
  const sim::OrrinMemoryManagerModel& mm = fake.services.memoryManager;
  ASSERT_EQ(1u, mm.Count(1));
  // The 7 is the value BringUp hands to bOrrinInitialize, kept as bringUpValue below. The last
  // word is the address of the notify routine, which fits one request word because pointers are 32
  // bits wide here.
  const ULONG open[5] = {32, 0x4013A1, 0xFFFFFFFF, 7, reinterpret_cast<ULONG>(&vOrrinClientNotify)};
  // RequestWord takes a byte offset, so word i lies at 4 * i.
  for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(open[i], mm.RequestWord(1, 4 * i)) << "open-client word " << i;
  // Family 8: the engine query and the engine interface.
  EXPECT_EQ(1u, fake.services.Count(kSlotEngineQuery));
  EXPECT_EQ(1u, fake.services.Count(kSlotEngineInterface));

  OrrinKernelBinding* b = fake.root->bindings[0];
  EXPECT_NE(0u, b->deviceQueue);
  EXPECT_EQ(*mm.clients.begin(), b->deviceClient);
  EXPECT_EQ(kPrimary, b->hDevice);
  EXPECT_EQ(7u, b->bringUpValue);
  OrrinCallScope s = Scope();
  EXPECT_TRUE(bOrrinEngineInterfaceUsable(&s));
  // Both revisions agreed, and "OrrinFlags" 0x34 makes the default context a 64-bit one.
  EXPECT_EQ(kContextSecondRevision | kContextSecondBufferRevision | kContextWide, fake.root->defaultContext->contextFlags);

  // The binding's fields and the model's own sets are both compared: zeroed handles alone would
  // not prove that the queue and client were really closed.
  EXPECT_EQ(kOrrinOk, ulOrrinUnbindServices(&s));
  EXPECT_EQ(0u, b->deviceClient);
  EXPECT_EQ(0u, b->deviceQueue);
  EXPECT_TRUE(mm.clients.empty());
  EXPECT_TRUE(fake.services.openQueues.empty());
}

TEST_F(MmClientTest, AGrantWithoutAdapterFlagBit2GivesAFirstRevisionContext) {
  // 0x30 is the usual 0x34 without bit 0x4. It has to be in the registry before BringUp, because
  // the client is opened there: its flags become 0x13A1 where the default gives 0x4013A1, a
  // difference of 0x400000.
  fake.board.registryRaw["OrrinFlags"] = Dword(0x30);
  BringUp(false);
  EXPECT_EQ(0x13A1u, fake.services.memoryManager.lastClientFlags);
  EXPECT_EQ(0u, fake.services.Last(kSlotOpenQueue)->words[2]);  // no second command-buffer revision asked
  EXPECT_EQ(0u, fake.root->defaultContext->contextFlags & (kContextSecondRevision | kContextSecondBufferRevision));
  // The first revision asks for the heap information.
  EXPECT_EQ(0u, fake.services.memoryManager.Count(0x22));
  EXPECT_GE(fake.services.memoryManager.Count(0x0A), 2u);
}

TEST_F(MmClientTest, ClientFlagsFollowTheContextKindAndOptions) {
  BringUp(false);
  OrrinCallScope s = Scope();
  struct Row {
    ULONG kind, options, flags;
  };
  // Options matter per kind. Option 0x10 adds 0x80100 for kinds 0 and 2 (0x4004A1 becomes
  // 0x4805A1), option 0x1 adds 0x400 for kind 1, and kind 3 keeps 0x4013A1 even with both set.
  const Row rows[] = {
      {0, 0x10, 0x4805A1}, {0, 0, 0x4004A1}, {1, 0x1, 0x4015A1}, {1, 0, 0x4011A1},
      {2, 0x10, 0x4815A1}, {2, 0, 0x4014A1}, {3, 0, 0x4013A1},   {3, 0x11, 0x4013A1},
  };
  for (const Row& r : rows) {
    // The option word is read from the binding when the client is opened, so writing it here is
    // enough and no new bring-up is needed.
    fake.root->bindings[0]->optionWord = r.options;
    // Word 0 is the request's size in bytes, 16 words of 4, and word 1 is the kind.
    const ULONG request[16] = {64, r.kind};
    ULONG client = 0, revision = 0;
    ASSERT_EQ(kOrrinOk, ulOrrinOpenClient(&s, request, &client, &revision));
    EXPECT_EQ(r.flags, fake.services.memoryManager.lastClientFlags) << "kind " << r.kind << " options " << r.options;
    EXPECT_EQ(1u, revision);
    EXPECT_EQ(kOrrinOk, ulOrrinCloseClient(&s, client));
  }
  // The memory manager refuses, and the refusal comes back mapped.
  fake.services.memoryManager.injected[1] = {101};
  const ULONG request[16] = {64, 1};
  // Starting at 99 shows that a refused open overwrites the caller's handle with 0 instead of
  // leaving an old one in place.
  ULONG client = 99, revision = 99;
  EXPECT_EQ(7u, ulOrrinOpenClient(&s, request, &client, &revision));
  EXPECT_EQ(0u, client);
}

TEST_F(MmClientTest, AKindZeroQueueOfAnotherClassIsDestroyedAndRefused) {
  BringUp(false);
  OrrinCallScope s = Scope();
  // The class matters for kind 0 alone: with the same setting still in force, the kind 1 queue
  // further down is accepted.
  fake.services.queueClass = 0;
  // Bring-up and earlier calls may have closed queues too, so the close is measured as a
  // difference from here.
  const size_t closes = fake.services.Count(kSlotCloseQueue);
  ULONG queue = 77, revision = 0;
  EXPECT_EQ(24u, ulOrrinCreateQueue(&s, 0, &queue, &revision));
  EXPECT_EQ(0u, queue);
  ASSERT_EQ(closes + 1, fake.services.Count(kSlotCloseQueue));
  EXPECT_EQ(1u, fake.services.openQueues.size());  // only the device's own queue is left
  EXPECT_EQ(kOrrinOk, ulOrrinCreateQueue(&s, 1, &queue, &revision));
  EXPECT_NE(0u, queue);
  EXPECT_EQ(1u, revision);
  EXPECT_EQ(kOrrinOk, ulOrrinDestroyQueue(&s, queue));
}

TEST_F(MmClientTest, WithoutSlot23TheOlderQueueSlotServes) {
  // The slot must be missing before BringUp, since the device queue is opened there. The handle
  // from the older slot ends up in the same deviceQueue field, so later calls need not know which
  // slot served.
  fake.services.slots[kSlotOpenQueue].absent = true;
  BringUp(false);
  EXPECT_EQ(1u, fake.services.Count(kSlotOpenQueueOld));
  EXPECT_EQ(0x2F0u, fake.root->bindings[0]->deviceQueue);
}

TEST_F(MmClientTest, AFailedBindLeavesNothingBoundAndTheNextBringUpTriesAgain) {
  // bOrrinInitialize is called directly because BringUp asserts success. A failed start still
  // leaves a root in fake.root, and the later tries pass that same root in again.
  fake.services.slots[kSlotOpenQueue].fail = 0x70000000;
  EXPECT_FALSE(bOrrinInitialize(kPrimary, 7, 1, &fake.root));
  ASSERT_NE(nullptr, fake.root);
  EXPECT_EQ(0u, fake.root->slotFlags);
  EXPECT_EQ(0u, fake.root->bindings[0]->deviceQueue);
  EXPECT_EQ(0u, fake.root->bindings[0]->hDevice);

  fake.services.slots[kSlotOpenQueue].fail = 0;
  // The queue now opens but the client is refused. The injected result serves one request, so the
  // third try gets its client without any reset here.
  fake.services.memoryManager.injected[1] = {101};
  EXPECT_FALSE(bOrrinInitialize(kPrimary, 7, 1, &fake.root));
  EXPECT_NE(0u, fake.root->bindings[0]->deviceQueue);  // kept for the next try
  EXPECT_EQ(0u, fake.root->bindings[0]->deviceClient);
  // An unchanged count after the third try proves that the kept queue is reused; opening another
  // one would leak the first.
  const size_t queues = fake.services.Count(kSlotOpenQueue);
  EXPECT_TRUE(bOrrinInitialize(kPrimary, 7, 1, &fake.root));
  EXPECT_EQ(queues, fake.services.Count(kSlotOpenQueue));
  EXPECT_NE(0u, fake.root->bindings[0]->deviceClient);
}

TEST_F(MmClientTest, WithoutTheMemoryManagerSlotBringUpFailsWithoutACall) {
  // With no slot to call, the start has to fail on the missing entry itself, hence the zero call
  // count.
  fake.services.slots[kSlotMemoryManager].absent = true;
  EXPECT_FALSE(bOrrinInitialize(kPrimary, 7, 1, &fake.root));
  EXPECT_EQ(0u, fake.services.Count(kSlotMemoryManager));
  EXPECT_EQ(0u, fake.root->slotFlags);
}

TEST(MmStatusMaps, MemoryManagerResults) {
  // Each row is a memory-manager result and the status it becomes. The last two inputs, 1 and
  // 0xFFFFFFFF, give 23, but so do 21, 102 and others, so a caller cannot work back from 23 to one
  // cause.
  const ULONG rows[][2] = {{0, 1},     {10, 13},  {16, 13},  {17, 14},  {18, 13},  {20, 13},  {21, 23},
                           {100, 2},   {101, 7},  {102, 23}, {103, 15}, {104, 4},  {105, 6},  {106, 8},
                           {107, 27},  {108, 20}, {109, 23}, {111, 19}, {112, 10}, {113, 18}, {114, 17},
                           {200, 9},   {201, 23}, {202, 12}, {203, 15}, {204, 15}, {205, 12}, {206, 15},
                           {207, 15},  {208, 23}, {211, 15}, {212, 19}, {213, 19}, {214, 23}, {1, 23},
                           {0xFFFFFFFF, 23}};
  for (const auto& r : rows) EXPECT_EQ(r[1], ulOrrinMapStatus(r[0])) << r[0];
}

TEST(MmStatusMaps, KernelServiceAnswers) {
  // The answers are matched as whole values, not as bit flags: 4 gives 8 but 5 gives 23, and 128
  // and 129 give 7 while 130 gives 23. These numbers are separate from the memory manager's, so
  // the two maps cannot be swapped.
  const ULONG rows[][2] = {{0, 1},          {4, 8},          {6, 12},        {32, 26},         {96, 24},
                           {112, 7},        {128, 7},        {129, 7},       {256, 13},        {512, 13},
                           {1280, 13},      {2048, 4},       {4096, 3},      {8192, 18},       {0x10000, 29},
                           {0x40000, 9},    {0x4000000, 28}, {0x70000000, 2}, {1, 23},         {5, 23},
                           {130, 23},       {0x20000, 23}};
  for (const auto& r : rows) EXPECT_EQ(r[1], ulOrrinMapServiceStatus(r[0])) << std::hex << r[0];
}

TEST_F(MmClientTest, FenceQuestions) {
  BringUp(false);
  OrrinCallScope s = Scope();
  fake.services.reachedFence = 10;
  // Taken after bring-up, so that the four questions below can be shown to add no call.
  const size_t asked = fake.services.Count(kSlotFenceB);
  // Nothing to wait for: answered without a call.
  EXPECT_TRUE(bOrrinFenceReached(&s, 0));
  // Bit 63 is set, so this stamp counts as reached although its low word is 5 rather than zero.
  EXPECT_TRUE(bOrrinFenceReachedEx(&s, 0x8000000000000005ull));
  EXPECT_TRUE(bOrrinBufferFenceReached(&s, 1, 0));
  EXPECT_EQ(kOrrinOk, ulOrrinFenceControl(&s, 0, 0xFFFFFFFF00000000ull));
  EXPECT_EQ(asked, fake.services.Count(kSlotFenceB));

  // The comparison includes the stamp itself: with 10 reached, 10 passes and 11 does not.
  EXPECT_TRUE(bOrrinFenceReached(&s, 10));
  EXPECT_FALSE(bOrrinFenceReached(&s, 11));
  EXPECT_TRUE(bOrrinFenceReachedEx(&s, 9));
  const auto* last = fake.services.Last(kSlotFenceB);
  // The record holds the device queue, the 0x10000 mode and then the stamp.
  EXPECT_EQ((std::vector<ULONG>{fake.root->bindings[0]->deviceQueue, 0x10000, 9, 0}), last->words);
  // 0x40000 is "reached" too.
  fake.services.slots[kSlotFenceB].fail = 0x40000;
  // 500 lies far beyond the reached 10, so the true answer can come from the 0x40000 alone. The
  // general status map would turn that value into 9; fence questions treat it apart.
  EXPECT_TRUE(bOrrinFenceReached(&s, 500));
  fake.services.slots[kSlotFenceB].fail = 0;

  // Fence control: bit 1 picks slot 14, else 13; bit 0 the 0x10000 mode.
  fake.services.slots[kSlotFenceA].fail = 0x40000;
  EXPECT_EQ(kOrrinOk, ulOrrinFenceControl(&s, 0x1, 99));
  EXPECT_EQ(0x10000u, fake.services.Last(kSlotFenceA)->words[1]);
  // No failure is set on slot 14 now, and 99 is beyond the reached fence 10, so the control call
  // reports 23 instead of success.
  EXPECT_EQ(23u, ulOrrinFenceControl(&s, 0x2, 99));
  EXPECT_EQ(0u, fake.services.Last(kSlotFenceB)->words[1]);

  // Other buffer kinds ask the engine.
  EXPECT_TRUE(bOrrinBufferFenceReachedEx(&s, 1, 7));
  EXPECT_EQ(1u, fake.services.engineRequest[4]);
  EXPECT_EQ(4u, fake.services.engineRequest[8]);
  // 70 is not reached by the engine's own account; the 0x40000 set below turns the same question
  // into a yes, as it does for the queue fences.
  EXPECT_FALSE(bOrrinBufferFenceReached(&s, 2, 70));
  EXPECT_EQ(0u, fake.services.engineRequest[8]);
  fake.services.engineFence.fail = 0x40000;
  EXPECT_TRUE(bOrrinBufferFenceReached(&s, 2, 70));
}

TEST_F(MmClientTest, QueueControlRegistersKickAndQueueValue) {
  BringUp(false);
  OrrinCallScope s = Scope();
  const ULONG queue = fake.root->bindings[0]->deviceQueue;
  EXPECT_EQ(kOrrinOk, ulOrrinWriteRegister(&s, 0x123, 0x456));
  // 32 is the record's size in bytes, eight words of 4. Word 1 selects the operation, 0x100 for a
  // register write and 2 for the queue mode below, and both go through the same slot.
  EXPECT_EQ((std::vector<ULONG>{32, 0x100, queue, 0, 0x123, 0x456, 0, 0}), fake.services.Last(kSlotQueueControl)->words);
  EXPECT_EQ(kOrrinOk, ulOrrinSetQueueMode(&s, 0x44, 0));
  EXPECT_EQ(2u, fake.services.Last(kSlotQueueControl)->words[1]);
  EXPECT_EQ(0xBEEFu, ulOrrinReadRegister(&s, 0x10));
  // A failed read still hands back what the record holds.
  fake.services.slots[kSlotQueueControl].fail = 4;
  // The read returns a value and no status, so this 0 looks the same as a register that holds 0.
  // The write below does report the failure, with 4 mapped to 8.
  EXPECT_EQ(0u, ulOrrinReadRegister(&s, 0x10));
  EXPECT_EQ(8u, ulOrrinWriteRegister(&s, 0x123, 1));
  fake.services.slots[kSlotKickQueue].fail = 0x77;
  EXPECT_EQ(0x77u, ulOrrinKickQueue(&s));  // passed on unchanged
  ULONG value = 0;
  EXPECT_EQ(kOrrinOk, ulOrrinQueryQueueValue(&s, &value));
  EXPECT_EQ(0x51u, value);
  fake.services.slots[kSlotQueueValue].fail = 1;
  // The 9 must be gone afterwards: a failed query still answers success and stores 0, so callers
  // cannot learn of the failure from the status.
  value = 9;
  EXPECT_EQ(kOrrinOk, ulOrrinQueryQueueValue(&s, &value));
  EXPECT_EQ(0u, value);
}

TEST_F(MmClientTest, WithoutABindingEveryCallAnswers23) {
  BringUp(false);
  OrrinCallScope s = Scope();
  // The scope stays otherwise valid and just its device handle is changed, so the answers below
  // come from the missing binding. Calls that do not return a mapped status differ: the register
  // read gives 0, the kick gives success and the fence question gives false.
  s.pair[0] = 0x99;  // bound to neither slot
  EXPECT_EQ(nullptr, pOrrinKernelBinding(&s));
  EXPECT_EQ(0u, ulOrrinReadRegister(&s, 1));
  EXPECT_EQ(kOrrinOk, ulOrrinKickQueue(&s));
  EXPECT_EQ(23u, ulOrrinWriteRegister(&s, 1, 2));
  ULONG value = 0, queue = 0;
  EXPECT_EQ(23u, ulOrrinQueryQueueValue(&s, &value));
  EXPECT_EQ(23u, ulOrrinCreateQueue(&s, 1, &queue, nullptr));
  EXPECT_EQ(23u, ulOrrinCloseClient(&s, 0));
  EXPECT_EQ(23u, ulOrrinBindServices(&s, &value, &queue));
  EXPECT_FALSE(bOrrinFenceReached(&s, 5));
  EXPECT_EQ(23u, ulOrrinRefreshPools(&s));
  // The address and the stamp below start out non-zero to show that a refused call clears its
  // outputs, so a caller that ignores the status holds no stale pointer or stamp.
  void* address = &value;
  EXPECT_EQ(23u, ulOrrinGetCommandBuffer(&s, 64, 1, 0, &address, nullptr));
  EXPECT_EQ(nullptr, address);
  ULONGLONG stamp = 5;
  EXPECT_EQ(23u, ulOrrinSubmitCommandBuffer(&s, nullptr, 0, nullptr, &stamp));
  EXPECT_EQ(0u, stamp);
  // A binding that failed to bind holds hDevice 0, so a zeroed scope must give null rather than
  // match such a slot.
  OrrinCallScope none{};
  EXPECT_EQ(nullptr, pOrrinKernelBinding(&none));
}

TEST_F(MmClientTest, AMissingSlotAnswers23WithoutACall) {
  // Bring-up completes without these two slots, unlike the queue and memory-manager ones, so their
  // absence shows up later, at the single calls.
  fake.services.slots[kSlotQueueControl].absent = true;
  fake.services.slots[kSlotFenceB].absent = true;
  BringUp(false);
  OrrinCallScope s = Scope();
  EXPECT_EQ(23u, ulOrrinWriteRegister(&s, 1, 2));
  EXPECT_EQ(0u, ulOrrinReadRegister(&s, 1));
  EXPECT_FALSE(bOrrinFenceReached(&s, 5));
  EXPECT_EQ(0u, fake.services.Count(kSlotQueueControl) + fake.services.Count(kSlotFenceB));
}

TEST_F(MmClientTest, OptionalOperationsAskTheMemoryManagerThroughTheEscape) {
  BringUp(false);
  OrrinCallScope s = Scope();
  EXPECT_EQ(0u, fake.root->adapterFlags & kRootOptionalMmOp);  // 0x600415 not served at bring-up
  // This replaces the default set, so 0x600425 is no longer served and the answer is 1. Serving it
  // again adds 2 and makes 3.
  fake.memqueueServes = {0x600415, 0x600417};
  EXPECT_EQ(1u, ulOrrinQueryOptionalOps(&s));
  fake.memqueueServes.insert(0x600425);
  EXPECT_EQ(3u, ulOrrinQueryOptionalOps(&s));
  // With 0x20 cleared the 2 drops out even though 0x600425 is still served: both the flag and the
  // escape are needed.
  fake.root->adapterFlags &= ~0x20u;
  EXPECT_EQ(1u, ulOrrinQueryOptionalOps(&s));

  EXPECT_EQ(kOrrinOk, ulOrrinProbeRelocation(&s));
  EXPECT_EQ(kRootOptionalMmOp, fake.root->adapterFlags & kRootOptionalMmOp);
  // 0x17 is 0x10 + 0x4 + 0x2 + 0x1. The probe then answers 8 and also takes back the flag that the
  // earlier probe had set, so the flag follows the latest probe.
  const ULONG withoutProbe = 0x17;  // neither 0x8 nor 0x20
  ulOrrinSetDeviceOptions(&s, &withoutProbe);
  EXPECT_EQ(8u, ulOrrinProbeRelocation(&s));
  EXPECT_EQ(0u, fake.root->adapterFlags & kRootOptionalMmOp);
  EXPECT_TRUE(bOrrinDeviceOption2(&s));
  EXPECT_TRUE(bOrrinDeviceOption4(&s));
  EXPECT_FALSE(bOrrinEngineInterfaceUsable(&s));  // option 0x20 is off
}

TEST_F(MmClientTest, ClientNotificationsDestroyKindZeroAndFreeKindOneUserMemory) {
  BringUp(false);
  OrrinCallScope s = Scope();
  const OrrinContextRequest kind0{12, 0, 0}, kind1{12, 1, 0};
  OrrinContext* c0 = pOrrinNewContext(&s, &kind0);
  OrrinContext* c1 = pOrrinNewContext(&s, &kind1);
  ASSERT_TRUE(c0 && c1);
  // The notify routine receives a client value and no context, so these made-up values are what
  // ties each notification to its context.
  c0->clientObject = reinterpret_cast<void*>(0x5550);
  c1->clientObject = reinterpret_cast<void*>(0x5551);
  // Saved now because the notification destroys c0, after which its memory must not be read.
  const ULONG handle0 = c0->handle;
  const ULONG process = reinterpret_cast<ULONG>(EngGetCurrentProcessId());
  // Taken before the user block is allocated, so a return to this count means that the block was
  // freed.
  const size_t userBefore = EngTestLiveUserAllocations(0);
  ASSERT_NE(nullptr, pOrrinNewUserMemoryRecord(&s, process, OrrinAllocUserMemory(32), nullptr));

  vOrrinClientNotify(kPrimary, 0x9999);  // nobody's client
  // Three contexts are the default one from bring-up plus the two made here.
  EXPECT_EQ(3u, fake.root->contextCount);
  vOrrinClientNotify(kPrimary, 0x5551);
  EXPECT_EQ(userBefore, EngTestLiveUserAllocations(0));
  EXPECT_EQ(3u, fake.root->contextCount);
  vOrrinClientNotify(kPrimary, 0x5550);
  EXPECT_EQ(nullptr, pOrrinFindContext(s.pair, handle0));
  EXPECT_EQ(2u, fake.root->contextCount);
  // The kind-0 context's client went back to the memory manager with it.
  EXPECT_EQ(0x5550u, fake.services.memoryManager.RequestWord(2, 8));
}

TEST_F(MmClientTest, MappingReleaseAndBlockPlacementRequests) {
  BringUp(false);
  OrrinCallScope s = Scope();
  const sim::OrrinMemoryManagerModel& mm = fake.services.memoryManager;
  OrrinAllocation a{};
  a.current.mmObject = 0x66;
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseMapping(&s, &a));
  EXPECT_EQ(0u, mm.Count(0x14));  // nothing mapped, nothing to unlock
  a.stateFlags = kAllocMapping;
  // Any non-null address would do; the flag and the address are both set so that both can be seen
  // cleared.
  a.current.mappedAddress = &a;
  EXPECT_EQ(kOrrinOk, ulOrrinReleaseMapping(&s, &a));
  ASSERT_EQ(1u, mm.Count(0x14));
  const ULONG unlock[4] = {16, fake.root->bindings[0]->deviceClient, 0x66, 0};
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(unlock[i], mm.RequestWord(0x14, 4 * i)) << i;
  EXPECT_EQ(0u, a.stateFlags & kAllocMapping);
  EXPECT_EQ(nullptr, a.current.mappedAddress);

  // Mode 0 becomes the release (4) and carries no address; modes 1 and 2 carry it after the fence.
  EXPECT_EQ(kOrrinOk, ulOrrinPlaceMemoryBlock(&s, 0, 0x77, 0x1000, 0x2));
  EXPECT_EQ(4u, mm.RequestWord(0x0E, 4));
  EXPECT_EQ(0u, mm.RequestWord(0x0E, 16));
  EXPECT_EQ(kOrrinOk, ulOrrinPlaceMemoryBlock(&s, 1, 0x77, 0x1000, 0x2));
  EXPECT_EQ(0x1000u, mm.RequestWord(0x0E, 16));
  EXPECT_EQ(0x2u, mm.RequestWord(0x0E, 20));
  // 103 from the memory manager is 15 after mapping, as in the status table.
  fake.services.memoryManager.injected[0x0E] = {103};
  EXPECT_EQ(15u, ulOrrinPlaceMemoryBlock(&s, 2, 0x77, 0, 0));
}

TEST_F(MmClientTest, AFailedEngineQueryLeavesTheEngineUnused) {
  // A failed query leaves engineFlags at 0, and the engine interface is then not requested at all.
  // Later engine calls answer 23 on that account.
  fake.services.slots[kSlotEngineQuery].fail = 4;
  BringUp(false);  // its result does not decide bring-up
  OrrinCallScope s = Scope();
  EXPECT_EQ(0u, fake.root->bindings[0]->engineFlags);
  EXPECT_EQ(0u, fake.services.Count(kSlotEngineInterface));
  EXPECT_FALSE(bOrrinEngineInterfaceUsable(&s));
  EXPECT_EQ(23u, ulOrrinQueryEngineInterface(&s));
  void* address = nullptr;
  EXPECT_EQ(23u, ulOrrinGetCommandBuffer(&s, 64, 1, 1, &address, nullptr));  // no engine entry to call
}

TEST(MmSmallRoutines, LowestBit) {
  // The result is the index of the lowest set bit: 0x1A0 has bits 5, 7 and 8 and gives 5. Zero
  // gives 8, the same as 0x100, so a caller has to rule out one of them itself.
  const ULONG rows[][2] = {{0, 8}, {1, 0}, {6, 1}, {0x80, 7}, {0x100, 8}, {0x1A0, 5}};
  for (const auto& r : rows) EXPECT_EQ(r[1], ulOrrinLowestBit(r[0])) << r[0];
}

}  // namespace
