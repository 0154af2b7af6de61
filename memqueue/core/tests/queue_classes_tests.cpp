// Each chip's engine queues: which classes it makes, from the device heap, with their values; and
// the IDCT-deferred frees of multimedia buffers.
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_mm_buffer.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_queue_classes.h"
#include "cmmqs_wait.h"
#include "device_fixture.h"
#include <algorithm>
#include <iterator>

namespace {

// Walks the list from its first queue, so comparing the result with an expected vector checks the
// order as well as the members.
std::vector<ULONG> kinds(const CmmqsEngineQueueList& list) {
  std::vector<ULONG> out;
  for (CmmqsQueue* q = list.first; q; q = q->next) out.push_back(q->kind);
  return out;
}

class ChipQueues : public DeviceFixture {};

TEST_F(ChipQueues, EachChipMakesItsQueuesInOrderFromTheDeviceHeap) {
  constexpr ULONG V = CMMQS_QUEUE_VIDBLK, I = CMMQS_QUEUE_IDCT, A = CMMQS_QUEUE_AVP, D = CMMQS_QUEUE_DRMDMA;
  // In these rows the auxiliary flag goes together with a Vidblk queue; the chips that make only
  // IDCT and DRMDMA queues do not set it.
  struct Case {
    ULONG family, revision;
    std::vector<ULONG> kinds;
    bool auxiliary;
  } const cases[] = {
      {70, 1, {I, D}, false},   {70, 5, {I, D}, false},     {71, 20, {I, D}, false}, {72, 30, {I, V, A, D}, true},
      {71, 41, {I, D}, false},  {75, 0, {V, D}, true},      {81, 5, {V, D}, true},   {90, 10, {V, D}, true},
      {100, 80, {V, D}, true},
  };
  Create();
  for (const Case& c : cases) {
    // A further chip is made on the same device for each row and destroyed before the next, so the
    // rows do not share queues.
    CmmqsChip* chip = pCmmqsCreateChip(device, adapter, c.family, c.revision, 0, chipArgument, 0);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(kinds(chip->engineQueues), c.kinds) << c.family << "/" << c.revision;
    EXPECT_EQ((chip->state & CMMQS_AUX_ENGINES) != 0, c.auxiliary) << c.family << "/" << c.revision;
    EXPECT_EQ((chip->writeBackFlags & CMMQS_AUX_ENGINES) != 0, c.auxiliary);
    for (CmmqsQueue* q = chip->engineQueues.first; q; q = q->next) {
      ASSERT_NE(q->allocation.block, nullptr);
      // The low ten bits of the block's usage word hold the kind, so the rest is masked off before
      // comparing.
      EXPECT_EQ(q->allocation.block->usage & 0x3FF, CMMQS_KIND_ENGINE_QUEUE);
      EXPECT_EQ(q->heap, manager);
      EXPECT_EQ(q->device, device);
      EXPECT_EQ(q->ibMode, 1u);
    }
    vCmmqsDestroyChip(chip);  // its queues go back to the heap: the fixture checks nothing is left
  }
}

TEST_F(ChipQueues, FinalClassesCarryTheirChipsValues) {
  // The chip is made inside Create, so its family and revision must be set beforehand.
  familyCode = 72;
  revision = 30;
  Create();
  CmmqsEngineQueueList* list = &device->chip->engineQueues;
  auto* idct = static_cast<CmmqsIdctQueue*>(FindQueue(list, CMMQS_QUEUE_IDCT));
  auto* avp = FindQueue(list, CMMQS_QUEUE_AVP);
  auto* drmdma = static_cast<CmmqsDrmdmaChipQueue*>(FindQueue(list, CMMQS_QUEUE_DRMDMA));
  // The casts above rely on the kind that was searched for. A missing queue stays null through
  // them and is caught here before its fields are read.
  ASSERT_TRUE(idct && avp && drmdma);
  EXPECT_EQ(idct->secondClass, 1);
  EXPECT_EQ(idct->lengthAlignment, 32u);
  EXPECT_EQ(idct->ringAlignment, 64u);
  EXPECT_EQ(idct->fenceSize, 2u);
  EXPECT_EQ(avp->ringAlignment, 64u);
  EXPECT_EQ(avp->fenceSize, 4u);
  EXPECT_EQ(drmdma->packetSize, 8u);
  EXPECT_EQ(drmdma->fillerSize, 1u);
  EXPECT_EQ(drmdma->packetModulus, 8u);
  EXPECT_EQ(drmdma->ringAlignment, 2u);
  EXPECT_TRUE(drmdma->KeepsRingHead());

  // Lines B and C: the DRMDMA ring advances in 32 dwords and keeps 256 at its head; the Vidblk
  // queue tries its configured locations alone.
  CmmqsChip* lineC = pCmmqsCreateChip(device, adapter, 90, 10, 0, chipArgument, 0);
  // This chip exists beside the device's own one, so the test has to destroy it itself at the end.
  ASSERT_NE(lineC, nullptr);
  auto* third = static_cast<CmmqsDrmdmaChipQueue*>(FindQueue(&lineC->engineQueues, CMMQS_QUEUE_DRMDMA));
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(third->line, 3u);
  EXPECT_EQ(third->ringAlignment, 32u);
  EXPECT_EQ(third->headSize, 256u);
  EXPECT_EQ(third->packetModulus, 32u);
  EXPECT_EQ(third->packetEndOffset, 16u);
  ULONG codes[7];
  FindQueue(&lineC->engineQueues, CMMQS_QUEUE_VIDBLK)->GetRingLocations(codes);
  // The end mark directly after the first entry leaves a single location to try, with no fallback.
  EXPECT_EQ(codes[1], CMMQS_POOL_NONE);
  vCmmqsDestroyChip(lineC);
}

TEST_F(ChipQueues, MadeQueuesStartAndRunSubmissions) {
  // The frame buffer needs real memory behind it and the chip needs the simulated registers before
  // Create, since the queues started later write to both.
  miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
  chipArgumentRecord = miniport.Registers().ChipArgument();
  Create();  // line C: Vidblk and DRMDMA
  CmmqsEngineQueueList* list = &device->chip->engineQueues;
  // The second-line Vidblk queue tries only its configured GART USWC, empty at device creation.
  EXPECT_FALSE(StartEngineQueues(list, device->chip));
  EXPECT_EQ(FindQueue(list, CMMQS_QUEUE_VIDBLK), nullptr);
  auto* drmdma = static_cast<CmmqsDrmdmaChipQueue*>(FindQueue(list, CMMQS_QUEUE_DRMDMA));
  ASSERT_NE(drmdma, nullptr);
  ASSERT_NE(drmdma->ring.cpu, nullptr);
  drmdma->active = 1;
  ASSERT_TRUE(EnableQueueOnAllEngines(drmdma));
  EXPECT_EQ(drmdma->ring.writeIndex, 256u);  // the head the class keeps
  // The three words land at 256 to 258, behind the reserved head. The fence follows at 259, and
  // the ring is then filled up to the next multiple of 32, which puts the write index at 288.
  const ULONG words[3] = {CMMQS_DRMDMA_FILLER, CMMQS_DRMDMA_TRAP, CMMQS_DRMDMA_FILLER};
  EXPECT_EQ(drmdma->SubmitCommands(words, 3, drmdma->NextTimestamp()), CMMQS_SUBMIT_OK);
  EXPECT_EQ(drmdma->ring.cpu[256 + 1], CMMQS_DRMDMA_TRAP);
  EXPECT_EQ(drmdma->ring.cpu[256 + 3], CMMQS_DRMDMA_FENCE);  // the fence after the words
  EXPECT_EQ(drmdma->ring.writeIndex, 256u + 32u);
  EXPECT_EQ(miniport.Engines().Error(), "");
  // The first stamp of a new queue is 1, and it is already visible because the simulated engine
  // runs the ring during the submission.
  EXPECT_EQ(*drmdma->GetRetiredTimestamp(), 1);  // the board's engine wrote the fence
  EXPECT_EQ(drmdma->GetReadIndex(), drmdma->ring.writeIndex);  // and its read index
}

// Every engine of a chip on the board: enabled, it runs a fence the board's engine writes back,
// and stopping it leaves it idle and inactive.
class EnginesOnTheBoard : public DeviceFixture {
 protected:
  // Brings up a device with the given chip and tries to start and enable its queues. The extra
  // settings go in after Create and before the start, so that they are in place when the engines
  // are programmed.
  void Start(ULONG family, ULONG rev, ULONG settingsFlags = 0) {
    familyCode = family;
    revision = rev;
    miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    Create();
    device->settings.flags |= settingsFlags;
    list = &device->chip->engineQueues;
    // The result is not checked, because a queue that cannot start leaves the list and the loop
    // below goes over those that remain. Tests compare the list with what they expect.
    StartEngineQueues(list, device->chip);
    for (CmmqsQueue* q = list->first; q; q = q->next) {
      q->active = 1;
      EnableQueueOnAllEngines(q);
    }
  }
  // Translates a queue kind into the simulator's name for the engine; a kind not listed counts as
  // DRMDMA.
  sim::AuxEngine Engine(ULONG kind) {
    switch (kind) {
      case CMMQS_QUEUE_IDCT: return sim::AuxEngine::idct;
      case CMMQS_QUEUE_AVP: return sim::AuxEngine::avp;
      case CMMQS_QUEUE_VIDBLK: return sim::AuxEngine::vidblk;
    }
    return sim::AuxEngine::drmdma;
  }
  CmmqsEngineQueueList* list = nullptr;
};

// A chip and the kinds expected to remain in its list, in order, once the queues have been
// started.
struct EngineCase {
  ULONG family, revision;
  std::vector<ULONG> running;
};
class EachChipsEngines : public EnginesOnTheBoard, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EachChipsEngines, RunTheirFencesOnTheBoardAndStop) {
  const EngineCase& c = GetParam();
  Start(c.family, c.revision);
  EXPECT_EQ(kinds(*list), c.running);
  for (CmmqsQueue* q = list->first; q; q = q->next) {
    SCOPED_TRACE(q->kind);
    ASSERT_EQ(q->started, 1u);
    // The counter is read first because starting or enabling may already have run fences, so only
    // the increase is compared.
    const ULONG before = miniport.Engines().Fences(Engine(q->kind));
    for (int round = 0; round < 3; ++round) {
      LONGLONG stamp = q->NextTimestamp();
      // The fence is executed during the call, so the stamp can be compared at once without
      // waiting. Three rounds show that the queue goes on working after its first fence.
      ASSERT_EQ(q->WriteFenceOnly(stamp), CMMQS_SUBMIT_OK);
      EXPECT_EQ(*q->GetRetiredTimestamp(), stamp);
    }
    EXPECT_EQ(miniport.Engines().Fences(Engine(q->kind)), before + 3);
    // Equal indexes mean that the engine has consumed everything written to the ring.
    EXPECT_EQ(q->GetReadIndex(), q->ring.writeIndex);
  }
  SetQueuesStarted(list, 0);
  for (CmmqsQueue* q = list->first; q; q = q->next) EXPECT_EQ(q->started, 0u);
  EXPECT_EQ(miniport.Engines().Error(), "");
}

constexpr ULONG kV = CMMQS_QUEUE_VIDBLK, kI = CMMQS_QUEUE_IDCT, kA = CMMQS_QUEUE_AVP, kD = CMMQS_QUEUE_DRMDMA;
INSTANTIATE_TEST_SUITE_P(Chips, EachChipsEngines,
                         ::testing::Values(EngineCase{70, 5, {kI, kD}}, EngineCase{72, 30, {kI, kV, kA, kD}},
                                           EngineCase{75, 0, {kV, kD}}));

// Obtaining an AGP heap first halts every running multimedia queue; the next use starts it again.
TEST_F(EnginesOnTheBoard, AnAgpHeapHaltsTheRunningQueuesUntilTheirNextUse) {
  Start(72, 30);
  ASSERT_NE(device->queueServer, nullptr);
  for (CmmqsQueue* q = list->first; q; q = q->next) ASSERT_EQ(q->started, 1u);
  // The heap itself does not matter and may be null. What is tested is the halt that comes with
  // asking for it.
  CmmqsHeap* heap = device->memoryManager->agp.CreateBackedHeap(0x10000);
  if (heap) device->memoryManager->agp.DestroyHeap(heap);
  for (CmmqsQueue* q = list->first; q; q = q->next) {
    SCOPED_TRACE(q->kind);
    EXPECT_EQ(q->started, 0u);
    // Enabling starts the halted engine again. The fence after it shows that the ring and its
    // indexes still agree after the restart.
    ASSERT_TRUE(EnableQueueOnAllEngines(q));
    const LONGLONG stamp = q->NextTimestamp();
    ASSERT_EQ(q->WriteFenceOnly(stamp), CMMQS_SUBMIT_OK);
    EXPECT_EQ(*q->GetRetiredTimestamp(), stamp);
  }
  EXPECT_EQ(miniport.Engines().Error(), "");
}

TEST_F(EnginesOnTheBoard, WithoutItsReadPointerWriteBackDrmdmaReadsRegisterD008) {
  Start(90, 10, CMMQS_WB_DRMDMA_RPTR_OFF);
  auto* drmdma = static_cast<CmmqsDrmdmaChipQueue*>(FindQueue(list, CMMQS_QUEUE_DRMDMA));
  ASSERT_NE(drmdma, nullptr);
  // With the flag set, bit 0x1000 of the control register and the address register 0xD020 stay
  // clear, while bit 0 shows that the engine is on.
  const ULONG control = miniport.Registers().Get(0xD000);
  EXPECT_EQ(control & 0x1000, 0u);
  EXPECT_EQ(control & 1, 1u);
  EXPECT_EQ(miniport.Registers().Get(0xD020), 0u);
  // The register counts in bytes and the queue in dwords: 0x440 / 4 is 0x110.
  miniport.Registers().Set(0xD008, 0x440);
  EXPECT_EQ(drmdma->GetReadIndex(), 0x110u);
  // Submissions still retire: the board's engine advances the register.
  LONGLONG stamp = drmdma->NextTimestamp();
  // Puts the read position level with the write position again, undoing the made-up value above,
  // so that the ring looks empty before the fence is written.
  miniport.Registers().Set(0xD008, drmdma->ring.writeIndex * 4);
  ASSERT_EQ(drmdma->WriteFenceOnly(stamp), CMMQS_SUBMIT_OK);
  EXPECT_EQ(*drmdma->GetRetiredTimestamp(), stamp);
  EXPECT_EQ(drmdma->GetReadIndex(), drmdma->ring.writeIndex);
}

// The packet is four dwords and must end on a 32-byte boundary, so it starts at dword 4 of its
// group. From start 1 that takes three fillers, putting the packet at 4 to 7 and its end at byte
// 32.
TEST_F(EnginesOnTheBoard, ADrmdmaIndirectBufferEndsOnThePacketModulus) {
  Start(90, 10);  // line C: modulus 32 bytes, the packet ends at 16 past it
  auto* drmdma = static_cast<CmmqsDrmdmaChipQueue*>(FindQueue(list, CMMQS_QUEUE_DRMDMA));
  ASSERT_NE(drmdma, nullptr);
  CmmqsMultimediaBuffer buffer{};
  buffer.dwordCount = 0x30;
  // The alignment makes an index into the array equal to the distance past a boundary, which is
  // what the start values stand for.
  alignas(64) ULONG words[32] = {};
  struct Case {
    ULONG start;  // dwords past a 32-byte boundary
    ULONG fillers;
  } const cases[] = {{0, 4}, {1, 3}, {3, 1}, {4, 0}};
  for (const Case& c : cases) {
    std::fill(std::begin(words), std::end(words), 0u);
    drmdma->WriteIndirectBuffer(words + c.start, &buffer);
    ULONG fillers = 0;
    // The packet's own first word can look like a filler, so the loop looks one word ahead and
    // stops when the indirect command comes next.
    while (words[c.start + fillers] == CMMQS_DRMDMA_FILLER && words[c.start + fillers + 1] != CMMQS_DRMDMA_INDIRECT)
      ++fillers;
    EXPECT_EQ(fillers, c.fillers) << c.start;
    const ULONG packet = c.start + fillers;  // 0xF0000000, 0x40000000, address, size
    EXPECT_EQ(words[packet + 1], CMMQS_DRMDMA_INDIRECT) << c.start;
    EXPECT_EQ(words[packet + 3], 0x30u << 12) << c.start;  // line C: size << 12
    EXPECT_EQ((packet + 4) * 4 % 32, 0u) << c.start;
    // Eight dwords are written whatever the start. What the packet and its leading fillers leave
    // over is filled behind it: none from start 0, four from start 4.
    for (ULONG i = packet + 4; i < c.start + 8; ++i) EXPECT_EQ(words[i], CMMQS_DRMDMA_FILLER);
  }
}

// A started IDCT queue whose retired timestamp the test moves.
class IdctDeferral : public DeviceFixture {
 protected:
  // The queue is marked as started by hand and its engine is not enabled, so stamps advance only
  // when a test moves them through Retire.
  void SetUp() override {
    familyCode = 70;
    revision = 5;
    miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    Create();
    list = &device->chip->engineQueues;
    ASSERT_TRUE(StartEngineQueues(list, device->chip));
    idct = static_cast<CmmqsIdctQueue*>(FindQueue(list, CMMQS_QUEUE_IDCT));
    ASSERT_NE(idct, nullptr);
    idct->started = 1;
  }
  // A buffer whose free was deferred has already given up its block. The others still own theirs,
  // and these must go back before the fixture takes the heap down.
  void TearDown() override {
    for (CmmqsMultimediaBuffer& b : buffers)
      if (b.memory.block) vCmmqsHeapFreeBlock(&b.memory);
    DeviceFixture::TearDown();
  }
  // Makes a buffer with a real block from the queue's own heap. The returned pointer points into
  // the vector, so it stays valid only while the vector does not grow past its reserved room.
  CmmqsMultimediaBuffer* Buffer(ULONG listHandle = 7) {
    buffers.push_back({});
    CmmqsMultimediaBuffer& b = buffers.back();
    b.memory.heap = idct->ibMemory.heap;
    b.memory.block = pCmmqsHeapAlloc(false, idct->ibMemory.heap, 1, 0x100, {32, 0}, nullptr);
    EXPECT_NE(b.memory.block, nullptr);
    b.listHandle = listHandle;
    return &b;
  }
  // Moves the engine past `stamp`: its fence register and its fence record, whichever it reads.
  void Retire(LONGLONG stamp) {
    miniport.Registers().Set(0xE010, static_cast<ULONG>(stamp));
    *const_cast<LONGLONG*>(idct->GetRetiredTimestamp()) = stamp;
  }
  CmmqsEngineQueueList* list = nullptr;
  CmmqsIdctQueue* idct = nullptr;
  std::vector<CmmqsMultimediaBuffer> buffers = std::vector<CmmqsMultimediaBuffer>();

 public:
  // Reserves room for 16 buffers up front. A test that makes more would move the vector and leave
  // earlier pointers dangling.
  IdctDeferral() { buffers.reserve(16); }
};

TEST_F(IdctDeferral, ABufferWaitsForTheLastIssuedTimestampOfTheIdctEngine) {
  idct->GetTimestampRecord()->issued = 41;
  CmmqsMultimediaBuffer* b = Buffer();
  CmmqsHeapBlock* block = b->memory.block;
  EXPECT_EQ(DeferFree(list, 7, b), 0u);
  // The block has moved to the pending entry, so the caller's buffer no longer owns it and cannot
  // free it a second time.
  EXPECT_EQ(b->memory.block, nullptr);
  EXPECT_EQ(list->pendingFreeCount, 1u);
  EXPECT_EQ(list->pendingFrees[0].memory.block, block);
  EXPECT_EQ(list->pendingFrees[0].timestamp, 41);

  Retire(40);
  // 40 is one short of the stamp recorded with the entry; reaching 41 exactly is enough.
  EXPECT_FALSE(RetirePendingFrees(list));
  Retire(41);
  EXPECT_TRUE(RetirePendingFrees(list));
  EXPECT_EQ(list->pendingFreeCount, 0u);
}

// Without a bin a deferred free frees at once: first the started queues' last fences must retire.
TEST_F(IdctDeferral, ADeferredFreeWithoutABinWaitsForTheQueuesLastFence) {
  EngTestSetVirtualTime(true);
  // The second case waits until the hang time-out, so it is shortened and runs on the virtual
  // clock.
  device->queueServer->waitState.hangTimeout /= 100;
  CmmqsMemoryManager* manager = device->memoryManager;
  CmmqsHeap* heap = idct->ibMemory.heap;
  struct Case {
    LONGLONG issued, retired;
    bool waitsInVain;
  } const cases[] = {{5, 5, false}, {5, 3, true}};
  // With 5 issued and 5 retired there is nothing to wait for. With only 3 retired the wait runs
  // out and a hang is reported, and the block is freed all the same.
  for (const Case& c : cases) {
    idct->GetTimestampRecord()->issued = c.issued;
    Retire(c.retired);
    CmmqsHeapBlock* block = pCmmqsHeapAlloc(false, heap, 1, 0x100, {32, 0}, nullptr);
    ASSERT_NE(block, nullptr);
    CmmqsPendingBin* spare = manager->spareBins;
    // No spare bin and a failed attempt to add one force the immediate free. The failure is armed
    // just before the call it is meant for, and the spares are put back afterwards.
    manager->spareBins = nullptr;
    miniport.FailCall(sim::EntryCode(24));  // the bin cache cannot grow
    const ULONG hangs = device->chip->hangReports;
    vCmmqsHeapFreeDeferred(heap, block, 0, 99);
    manager->spareBins = spare;
    EXPECT_EQ(device->chip->hangReports > hangs, c.waitsInVain) << c.retired;
    EXPECT_EQ(heap->freeList.total, heap->size) << c.retired;
  }
}

TEST_F(IdctDeferral, ForeignOrEmptyBuffersAndListsWithoutIdctAreRefused) {
  CmmqsMultimediaBuffer* foreign = Buffer(8);
  EXPECT_EQ(DeferFree(list, 7, foreign), CMMQS_DEFER_NOT_LISTED);
  // A refusal leaves the block with its owner, which is still responsible for freeing it. The
  // buffer was refused because its handle is 8 while the call names list 7.
  EXPECT_NE(foreign->memory.block, nullptr);
  CmmqsMultimediaBuffer empty{};
  empty.listHandle = 7;
  EXPECT_EQ(DeferFree(list, 7, &empty), CMMQS_DEFER_NOT_LISTED);
  EXPECT_EQ(DeferFree(list, 7, nullptr), CMMQS_DEFER_NOT_LISTED);
  EXPECT_EQ(list->pendingFreeCount, 0u);

  // A list without an IDCT queue has no stamp to defer to, so even a matching buffer gets an
  // answer of its own.
  CmmqsEngineQueueList none{};
  EXPECT_EQ(DeferFree(&none, 7, Buffer()), CMMQS_DEFER_NO_IDCT);
}

TEST_F(IdctDeferral, ANinthBufferWaitsUntilTheEngineRetiresOne) {
  // Each buffer is recorded with a different stamp, 1 to 8, so that the engine can later retire
  // part of the entries.
  for (LONGLONG t = 1; t <= 8; ++t) {
    idct->GetTimestampRecord()->issued = t;
    ASSERT_EQ(DeferFree(list, 7, Buffer()), 0u);
  }
  EXPECT_EQ(list->pendingFreeCount, 8u);

  // Nothing retires: the wait gives up (a short hang time-out on the virtual clock) and the buffer
  // keeps its block.
  EngTestSetVirtualTime(true);
  device->queueServer->waitState.hangTimeout /= 100;
  CmmqsMultimediaBuffer* ninth = Buffer();
  // With the entries full, the call waits for one to retire. It must not take the block before it
  // has an entry for it, or the time-out would lose the memory.
  EXPECT_EQ(DeferFree(list, 7, ninth), CMMQS_DEFER_TIMED_OUT);
  EXPECT_NE(ninth->memory.block, nullptr);

  // The engine passes 3: three entries come free and the ninth takes the first.
  Retire(3);
  idct->GetTimestampRecord()->issued = 9;
  CmmqsHeapBlock* block = ninth->memory.block;
  EXPECT_EQ(DeferFree(list, 7, ninth), 0u);
  // Stamps 1 to 3 have passed, so five of the eight entries remain and the ninth buffer makes six.
  // It goes into the first entry with stamp 9, so the entries are not kept in stamp order.
  EXPECT_EQ(list->pendingFreeCount, 6u);
  EXPECT_EQ(list->pendingFrees[0].memory.block, block);
  EXPECT_EQ(list->pendingFrees[0].timestamp, 9);
}

}  // namespace
