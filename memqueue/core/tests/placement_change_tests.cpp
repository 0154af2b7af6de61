// Room made before a surface changes its placement (procedure 16): the primary engine's ring and
// the command-buffer heap leave locations the memory manager no longer offers, and the server
// carries on where they land.
#include <cstring>

#include "cmmqs_engine_queue.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_mm_buffers.h"
#include "queue_server_fixture.h"

namespace {

constexpr ULONG kGartUswc = 3;

class PlacementChange : public QueueServerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QueueServerFixture::SetUp());
    surfaceHandle = Alloc(OpenClient(context, true));
    ASSERT_NE(Surface(surfaceHandle), nullptr);
  }
  ULONG Change(ULONG flags, bool withSurface = true) {
    request16[0] = sizeof request16;
    request16[1] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(device));
    request16[2] = withSurface ? static_cast<ULONG>(reinterpret_cast<uintptr_t>(Surface(surfaceHandle))) : 0;
    request16[3] = flags;
    request16[4] = 0xEEEE;
    return ulCmmqsProc16(request16);
  }
  // Puts the ring and the command-buffer heap into GART USWC, which procedure 16 never offers,
  // and configures the Frame Buffer as their place from now on.
  void PlaceInGartUswc() {
    vCmmqsSetPoolAvailability(manager, 1u << 7 | 1u << 8);
    device->settings.QSringBufferLocation = kGartUswc;
    device->settings.QSindirectBufferLocation = kGartUswc;
    vCmmqsFreeEngineBuffer(chip);
    ASSERT_TRUE(bCmmqsChipPlaceRing(chip));
    ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));
    vCmmqsQueueServerReleaseCommandHeap(server);
    ASSERT_TRUE(bCmmqsQueueServerSetUpCommandHeap(server, heapBytes));
    List(list)->heapCpu = server->commandBuffers->cpuAddress;
    ASSERT_EQ(RingLocation(), kGartUswc);
    ASSERT_EQ(HeapLocation(), kGartUswc);
    device->settings.QSringBufferLocation = CMMQS_POOL_FRAME_BUFFER;
    device->settings.QSindirectBufferLocation = CMMQS_POOL_FRAME_BUFFER;
  }
  ULONG RingLocation() const { return chip->ringBlock.heap->attribute; }
  ULONG HeapLocation() const { return server->commandBuffers->attribute; }
  // Two register writes submitted and run: the ring and heap work wherever they are.
  void ExpectSubmissionRuns() {
    CmmqsQueueBufferRequest a = Allocate(4096);
    ASSERT_NE(a.cpuAddress, 0u);
    ULONG* w = Words(a);
    w[0] = 0x00001000;
    w[1] = 1;
    CmmqsQueueBufferRequest out{};
    ASSERT_EQ(Submit(a, 8, 0, &out), CMMQS_QS_DONE);
    ASSERT_FALSE(processor().Executed().empty());
    EXPECT_EQ(processor().Executed().back().gpuAddress, a.gpuAddress);
    // The processor stand-in reads buffers back from the Frame Buffer only.
    if (HeapLocation() == CMMQS_POOL_FRAME_BUFFER) {
      EXPECT_EQ(processor().Executed().back().firstWord, 0x00001000u);
    }
    EXPECT_EQ(processor().Error(), "");
    EXPECT_TRUE(bCmmqsTimestampPassed(chip, out.timestamp));
  }

  ULONG request16[5] = {};
  ULONG surfaceHandle = 0;
};

TEST_F(PlacementChange, RingAndIdleHeapLeaveALocationNoLongerOfferedAndWorkGoesOn) {
  ASSERT_NO_FATAL_FAILURE(PlaceInGartUswc());
  server->submissionState[6] = 0x55;
  const ULONG ready = chip->ready;

  ASSERT_EQ(Change(0), CMMQS_QS_DONE);
  EXPECT_EQ(RingLocation(), CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(HeapLocation(), CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(server->submissionState[6], 0x55u);
  EXPECT_EQ(chip->ready, ready);
  EXPECT_EQ(chip->paused, 0);
  EXPECT_EQ(chip->engineQueues.started, 1);  // the multimedia queues set up their memory again
  EXPECT_EQ(List(list)->heapCpu, server->commandBuffers->cpuAddress);
  EXPECT_EQ(request16[4], 1u);  // the surface holds memory
  ExpectSubmissionRuns();

  // Where they are now is offered: a second change leaves them alone.
  const CmmqsHeapBlock* ring = chip->ringBlock.block;
  const CmmqsHeap* heap = server->commandBuffers;
  ASSERT_EQ(Change(0), CMMQS_QS_DONE);
  EXPECT_EQ(chip->ringBlock.block, ring);
  EXPECT_EQ(server->commandBuffers, heap);
}

TEST_F(PlacementChange, AHeapStillInUseStaysWhileTheRingMoves) {
  ASSERT_NO_FATAL_FAILURE(PlaceInGartUswc());
  CmmqsQueueBufferRequest held = Allocate(4096);
  const CmmqsHeap* heap = server->commandBuffers;

  ASSERT_EQ(Change(0), CMMQS_QS_DONE);
  EXPECT_EQ(server->commandBuffers, heap);
  EXPECT_EQ(HeapLocation(), kGartUswc);
  EXPECT_EQ(RingLocation(), CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(Held(list), 1u);
  ExpectSubmissionRuns();
  ASSERT_EQ(Submit(held, 0), CMMQS_QS_DONE);
  EXPECT_EQ(Held(list), 0u);
}

TEST_F(PlacementChange, WithoutASurfaceNothingMovesAndTheFlagWordsAreSet) {
  device->settings.QSringBufferLocation = CMMQS_POOL_FRAME_BUFFER;
  device->queueFlagWords[0] = 0x1000000;
  device->queueFlagWords[1] = 0x20;
  server->flags = 0x200;
  const CmmqsHeapBlock* ring = chip->ringBlock.block;

  ASSERT_EQ(Change(0, false), CMMQS_QS_DONE);
  EXPECT_EQ(chip->ringBlock.block, ring);
  EXPECT_EQ(server->flags, 0x2FDu);
  EXPECT_EQ(request16[4], 0xEEEEu);
  for (ULONG flags : {1u << 4, 1u << 10}) {
    server->flags = 0x200;
    ASSERT_EQ(Change(flags, false), CMMQS_QS_DONE);
    EXPECT_EQ(server->flags, 0x1000000u) << flags;
    EXPECT_EQ(server->options, 0x20u) << flags;
  }
}

TEST_F(PlacementChange, TheMemoryManagerIsToldTheChangeByTheFlags) {
  const struct {
    ULONG flags, code;
  } cases[] = {{1u << 0, 7}, {1u << 3, 8}, {1u << 0 | 1u << 3, 7}, {0, 0}};
  for (const auto& c : cases) {
    manager->placementChange = 0xFF;
    ASSERT_EQ(Change(c.flags), CMMQS_QS_DONE);
    EXPECT_EQ(manager->placementChange, c.code) << c.flags;
  }
}

TEST_F(PlacementChange, BadRequestsChangeNothing) {
  const ULONG flagsBefore = server->flags;
  EXPECT_EQ(ulCmmqsProc16(nullptr), CMMQS_QS_BAD_ARGUMENT);
  ULONG shortRequest[5] = {16, static_cast<ULONG>(reinterpret_cast<uintptr_t>(device)), 0, 0, 0};
  EXPECT_EQ(ulCmmqsProc16(shortRequest), CMMQS_QS_BAD_ARGUMENT);
  ULONG notADevice[5] = {20, static_cast<ULONG>(reinterpret_cast<uintptr_t>(&notADevice)), 0, 0, 0};
  EXPECT_EQ(ulCmmqsProc16(notADevice), CMMQS_QS_BAD_ARGUMENT);
  ULONG bogus = 0;
  ULONG unknownSurface[5] = {20, static_cast<ULONG>(reinterpret_cast<uintptr_t>(device)),
                             static_cast<ULONG>(reinterpret_cast<uintptr_t>(&bogus)), 0, 0xEEEE};
  EXPECT_EQ(ulCmmqsProc16(unknownSurface), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(unknownSurface[4], 0xEEEEu);
  // A copy of the whole device record off its alignment: its words match, but no device lives there.
  alignas(8) BYTE lookalike[sizeof(CmmqsDevice) + 4];
  std::memcpy(lookalike + 4, device, sizeof(CmmqsDevice));
  ULONG misaligned[5] = {20, static_cast<ULONG>(reinterpret_cast<uintptr_t>(lookalike + 4)), 0, 0, 0};
  EXPECT_EQ(ulCmmqsProc16(misaligned), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(server->flags, flagsBefore);
}

}  // namespace

namespace {

// A board whose engine has multimedia queues: their heaps go with the ring.
class PlacementChangeWithQueues : public PlacementChange {
 protected:
  void SetUp() override {
    familyCode = 72;
    revision = 30;
    PlacementChange::SetUp();
  }
  ULONG AllocMm() {
    CmmqsMmAllocRequest rq{32, list, 64, CMMQS_QUEUE_IDCT, 0, {}};
    CmmqsMmAllocReply rp{};
    return ulCmmqsMmAlloc(server, &rq, &rp, CmmqsMmCaller{CmmqsCallPath::kernel, nullptr});
  }
  ULONG HeldMm() {
    ULONG n = 0;
    for (const CmmqsMmBufferSlot& s : List(list)->mmSlots) n += s.block != nullptr;
    return n;
  }
};

TEST_F(PlacementChangeWithQueues, TheListsMultimediaBuffersGoWithTheRingAndNewOnesComeFromTheNewHeaps) {
  ASSERT_NO_FATAL_FAILURE(PlaceInGartUswc());
  Allocate(4096);  // keeps the command-buffer heap, and the list's buffers with it, in place
  ASSERT_EQ(AllocMm(), CMMQS_QS_DONE);
  ASSERT_EQ(HeldMm(), 1u);

  ASSERT_EQ(Change(0), CMMQS_QS_DONE);
  ASSERT_EQ(RingLocation(), CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(HeldMm(), 0u);
  EXPECT_EQ(chip->engineQueues.started, 1);
  ASSERT_EQ(AllocMm(), CMMQS_QS_DONE);
  EXPECT_EQ(HeldMm(), 1u);
}

}  // namespace
