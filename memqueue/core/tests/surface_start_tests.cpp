// Procedure 119's first start, restart and the stop, and the noted regions that reservations cut.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_events.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_queries.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"
#include "cmmqs_surface_start.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Runs the surface manager's start against a simulated device and checks the reply, the manager's
// state and the pools afterwards. SetUp creates the device, opens a context and fills a request
// that starts successfully as it stands. A test then edits words of rq, calls Start, and reads rp,
// the manager m or the Frame Buffer heaps. Since rq and rp persist within a test, a second Start
// is a restart with whatever was changed in between. The last two tests exercise the cutting of
// noted regions, one through the manager's list and one on a bare region without a device.
class SurfaceStart : public DeviceFixture {
 protected:
  // ringProcessor is read before Create, so a derived fixture has to set it in its constructor;
  // setting it in a test body would be too late.
  void SetUp() override {
    if (ringProcessor) chipArgumentRecord = miniport.Registers().ChipArgument();
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    m = device->surfaceManager;
    rq.assign(CMMQS_START_REQUEST_SIZE / 4, 0);
    rp.assign(CMMQS_START_REPLY_SIZE / 4, 0);
    rq[7] = CMMQS_START_REQUEST_SIZE;
    rp[0] = CMMQS_START_REPLY_SIZE;
    // Offsets are in bytes while rq holds 4-byte words, hence the division: byte 320 is word 80.
    rq[320 / 4] = 1296;
    rq[CMMQS_START_AVAILABILITY / 4] = 1u << 10;
    rq[CMMQS_START_DISPLAY / 4] = 1;
    rq[CMMQS_START_PRIMARY_SIZE / 4] = 0x100000;
    // The request has a single ULONG for the context, so this relies on the pointer fitting in 32
    // bits.
    rq[CMMQS_START_CONTEXT / 4] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(context));
  }
  // Entries are 16 bytes apart, so entry 1 begins four words after entry 0. Word 1 of an entry is
  // not written and keeps the zero from SetUp.
  void Block(ULONG n, ULONG size, ULONG flags, ULONG alignment = 4096) {
    ULONG* e = &rq[(CMMQS_START_BLOCKS + 16 * n) / 4];
    e[0] = size;
    e[2] = alignment;
    e[3] = flags;
  }
  ULONG Start() { return ulCmmqsSettleRevision(device, rq.data(), rp.data()); }
  // Sums the used bytes over every heap of the pool, so a block left behind in any of them shows
  // up when two readings are compared.
  ULONGLONG FrameBufferUsed() {
    ULONGLONG used = 0;
    CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
    for (CmmqsHeap* h = fb->firstHeap; h; h = h->nextHeap) used += h->usedList.total;
    return used;
  }
  // Copies bytes because a 64-bit field is read out of an array of ULONG; a cast pointer would
  // break the aliasing rules and could be misaligned.
  template <typename T>
  T At(ULONG offset) const {
    T v;
    std::memcpy(&v, reinterpret_cast<const BYTE*>(rp.data()) + offset, sizeof v);
    return v;
  }

  bool ringProcessor = false;  // the board's register aperture, so that its processor reads the ring
  CmmqsContext* context = nullptr;
  CmmqsSurfaceManager* m = nullptr;
  std::vector<ULONG> rq, rp;
};

TEST_F(SurfaceStart, ThePrimaryIsRoundedToTheTileAlignmentAtTheFrameBuffersBase) {
  // Not a multiple of 0x8000 on purpose: 5000000 / 32768 is about 152.6, so the size rounds up to
  // 153 * 32768 = 5013504.
  rq[CMMQS_START_PRIMARY_SIZE / 4] = 5000000;
  ASSERT_EQ(Start(), 1u);
  EXPECT_EQ(m->tileAlignment, 0x8000u);
  ASSERT_NE(m->primary, nullptr);
  EXPECT_EQ(m->primary->size, 5013504u);
  CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(At<ULONGLONG>(8 + 8), 5013504u);     // the reply's primary: size
  EXPECT_EQ(At<ULONGLONG>(8 + 24), fb->gpuAddress);  // and GPU address
  EXPECT_EQ(m->primary->main.block->usage & 0x3FF, 0x82u);
  EXPECT_TRUE(m->started);
  // The probe blocks are gone; their addresses stay.
  EXPECT_EQ(m->displays[0].flags & 1, 1u);
  EXPECT_EQ(m->displays[1].flags & 2, 2u);
  // The recorded usage has to match what the heaps hold after the start returns, so a reading that
  // still included the probe blocks would fail here.
  EXPECT_EQ(m->startupUsage[0], FrameBufferUsed());
}

TEST_F(SurfaceStart, RequestedBlocksGetTheirSlotAndAFailedEntryEndsTheStartWithNothingLeft) {
  Block(0, 0x10000, 1);
  ASSERT_EQ(Start(), 1u);
  ASSERT_NE(m->reservedBlocks[0], nullptr);
  EXPECT_EQ(m->reservedBlocks[0]->main.block->usage >> 24, 1u);
  EXPECT_EQ(m->reservedBlocks[1], nullptr);
  EXPECT_NE(At<ULONGLONG>(72 + 8), 0u);
}

// The unit is the adapter's value; the Frame Buffer counts whole units, the rest of local memory
// a partial unit as whole. The heap information reports both.
TEST_F(SurfaceStart, AFirstStartCountsTheVisibleAndTheOtherUnitsOfLocalMemory) {
  const ULONGLONG unit = 0x300000;  // divides neither size
  // Must be set before Start, which does the counting.
  manager->value48 = unit;
  ASSERT_EQ(Start(), 1u);
  const ULONGLONG visibleBytes = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER)->TotalSize();
  const ULONGLONG localBytes = manager->localMemorySize;
  ASSERT_GT(localBytes, visibleBytes);
  const ULONG visible = static_cast<ULONG>(visibleBytes / unit);
  // With 16 MiB visible out of 32 MiB and this 3 MiB unit, visible is 5, all is 11 and the rest is
  // 6: the unit straddling the boundary is counted with the rest.
  const ULONG all = static_cast<ULONG>((localBytes + unit - 1) / unit);
  EXPECT_GT(visible, 0u);
  std::vector<ULONG> info(CMMQS_HEAP_INFO_RECORD_SIZE / 4, 0);
  info[0] = CMMQS_HEAP_INFO_RECORD_SIZE;
  ASSERT_EQ(ulCmmqsQueryHeapInfo(context, info.data()), CMMQS_OK);
  EXPECT_EQ(info[140 / 4], visible);
  EXPECT_EQ(info[280 / 4], all - visible);
}

class SurfaceStartFailing : public SurfaceStart {};

// Every real board: the CPU sees the Frame Buffer, so the device's ring and write-back block are
// placed there when the device is made, before any aperture may be used.
class SurfaceStartOnAVisibleFrameBuffer : public SurfaceStart {
 protected:
  // The test framework constructs the fixture before it calls SetUp, so the flag is in place when
  // SetUp looks at it.
  SurfaceStartOnAVisibleFrameBuffer() { ringProcessor = true; }
};

TEST_F(SurfaceStartOnAVisibleFrameBuffer, ThePrimaryGetsTheBaseAndTheRingStillRunsCommands) {
  CmmqsChip* chip = device->chip;
  ASSERT_NE(chip->ring->base, nullptr);
  ASSERT_EQ(Start(), 1u);
  ASSERT_NE(m->primary, nullptr);
  const CmmqsMemHandle& primary = m->primary->main;
  CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(primary.heap->attribute, CMMQS_POOL_FRAME_BUFFER);
  // The ring already existed before Start, so offset 0 does not follow from the order of
  // allocation alone.
  EXPECT_EQ(primary.block->offset, 0u);
  EXPECT_EQ(At<ULONGLONG>(8 + 24), fb->gpuAddress);
  // Offsets are comparable only within one heap, so this has to hold before the next check means
  // anything.
  ASSERT_EQ(chip->ringBlock.heap, primary.heap);
  EXPECT_GE(chip->ringBlock.block->offset, primary.block->size);  // nothing of the ring under it

  // What the ring carries must not land in the primary: paint it, run a buffer, look again.
  BYTE* shown = pCmmqsBlockCpuAddress(primary.heap, primary.block);
  const size_t shownBytes = static_cast<size_t>(primary.block->size);
  // Painted before the ring and the read pointer write-back are switched on, so stray writes from
  // either are caught as well as those of the submitted buffer.
  std::memset(shown, 0x5A, shownBytes);
  ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));
  ulCmmqsChipCall(chip, kChipEnableReadPointerWriteBack);
  // The first word is the record's size in bytes, 10 * 4; the others are zero.
  ULONG engine[10] = {40};
  ASSERT_EQ(ulCmmqsProc54(context, engine), 1u);
  ULONG list = 0;
  ASSERT_EQ(ulCmmqsProc77(context, &list, 1), CMMQS_QS_DONE);
  CmmqsQueueBufferRequest a{};
  a.size = sizeof a;
  a.queue = list;
  a.bytes = 4096;
  ASSERT_EQ(ulCmmqsAllocQueueBuffer(context, &a), CMMQS_QS_DONE);
  auto* w = reinterpret_cast<ULONG*>(static_cast<uintptr_t>(a.cpuAddress));
  w[0] = 0x00001000;  // a type-0 write and its value
  w[1] = 7;
  CmmqsQueueBufferRequest s{};
  s.size = sizeof s;
  s.queue = list;
  s.buffer = a.bufferOut;
  // Two words of the 4096-byte buffer are submitted, exactly those written above.
  s.bytes = 8;
  ASSERT_EQ(ulCmmqsSubmitQueueBuffer(context, &s), CMMQS_QS_DONE);
  sim::RingProcessor& processor = miniport.Processor();
  EXPECT_EQ(processor.Error(), "");
  ASSERT_EQ(processor.Executed().size(), 1u);
  EXPECT_EQ(processor.Executed()[0].gpuAddress, a.gpuAddress);
  // Nothing waits between the submission and this check, so the simulated processor must have
  // finished the buffer by the time the submit call returned.
  EXPECT_TRUE(bCmmqsTimestampPassed(chip, s.timestamp));
  EXPECT_EQ(std::count(shown, shown + shownBytes, BYTE{0x5A}), static_cast<std::ptrdiff_t>(shownBytes));
}

TEST_F(SurfaceStartFailing, AClass2EntryThatFitsNowhereIsTriedAsClass8AndTheStartFails) {
  // Taken after the device is made, since the device may already hold Frame Buffer memory; the
  // failed start must return to this figure, not to zero.
  ULONGLONG before = FrameBufferUsed();
  Block(0, 0x10000, 1);
  // One page short of 2 GiB. It sits between two small entries, so the failure comes after entry 0
  // could be placed and its memory has to be given back.
  Block(1, 0x7FFFF000, 2);
  Block(2, 0x10000, 1);
  EXPECT_EQ(Start(), 0u);
  EXPECT_FALSE(m->started);
  EXPECT_EQ(m->ownClient, nullptr);
  EXPECT_EQ(m->primary, nullptr);
  EXPECT_EQ(FrameBufferUsed(), before);
}

TEST_F(SurfaceStart, AStartWithoutAContextAnswersFalse) {
  rq[CMMQS_START_CONTEXT / 4] = 0;
  EXPECT_EQ(Start(), 0u);
  EXPECT_FALSE(m->started);
}

TEST_F(SurfaceStart, AvailabilityBits7And0AskForAnEventOfClass7) {
  // The shift binds tighter than the or, so this adds 0x81 to bit 10 from SetUp, giving 0x481. The
  // start still succeeds although no event is obtained.
  rq[CMMQS_START_AVAILABILITY / 4] |= 1u << 7 | 1u;
  ASSERT_EQ(Start(), 1u);
  EXPECT_EQ(device->queueServer->eventPoolClass, 7u);
  // No engine takes the event: the flag keeps later starts from trying again.
  EXPECT_TRUE(device->queueServer->flags & CMMQS_QS_INTERRUPTS_OFF);
  EXPECT_EQ(device->queueServer->eventSlot, nullptr);
}

TEST_F(SurfaceStart, ARestartWithoutAContextChangesOnlyTheCopyRoutine) {
  ASSERT_EQ(Start(), 1u);
  CmmqsClient* own = m->ownClient;
  // Set to the plain routine first, so that the vector routine found below can only come from the
  // restart.
  g_pfnCmmqsBlockCopy = pvCmmqsCopyPlain;
  rq[CMMQS_START_CONTEXT / 4] = 0;
  rq[CMMQS_START_CAPABILITIES / 4] = 1u << 6;
  // The result is 0 although the manager stays started: on a restart, a zero result does not mean
  // that the earlier start was undone.
  EXPECT_EQ(Start(), 0u);
  EXPECT_EQ(g_pfnCmmqsBlockCopy, &pvCmmqsCopyVector16);
  EXPECT_EQ(m->ownClient, own);
  EXPECT_TRUE(m->started);
  // With its context the restart binds it again.
  rq[CMMQS_START_CONTEXT / 4] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(context));
  rq[CMMQS_START_DISPLAY / 4] = 2;
  EXPECT_EQ(Start(), 1u);
  EXPECT_EQ(context->displayIndex, 2u);
  // The pointer is global and outlives the fixture. Only EXPECT checks stand between its change
  // and this line, so a failed check cannot skip the reset.
  g_pfnCmmqsBlockCopy = pvCmmqsCopyPlain;
}

TEST_F(SurfaceStart, CutsSplitShortenOrDestroyNotes) {
  ASSERT_TRUE(bCmmqsRecordNote(m, CMMQS_POOL_FRAME_BUFFER, 0, 0x3000));
  vCmmqsCutNotes(m, CMMQS_POOL_INVISIBLE_FRAME_BUFFER, 0, 0x3000);  // another pool: untouched
  // Cuts 0x1000 to 0x2000 out of the middle of 0 to 0x3000, leaving a piece on each side; the list
  // must hold the lower one first.
  vCmmqsCutNotes(m, CMMQS_POOL_FRAME_BUFFER, 0x1000, 0x1000);
  std::vector<std::pair<ULONGLONG, ULONGLONG>> seen;
  for (void* e = m->notes.first; e; e = CmmqsNotedRegionLinks::next(e)) {
    auto* n = static_cast<CmmqsNotedRegion*>(e);
    seen.push_back({n->offset, n->length});
  }
  const std::vector<std::pair<ULONGLONG, ULONGLONG>> split = {{0, 0x1000}, {0x2000, 0x1000}};
  EXPECT_EQ(seen, split);
  // Covers the lower piece entirely and stops at 0x1800, short of the upper one at 0x2000, so one
  // note remains.
  vCmmqsCutNotes(m, CMMQS_POOL_FRAME_BUFFER, 0, 0x1800);
  ASSERT_EQ(m->notes.count, 1u);
  // Runs from 0x1000 to 0x3800, past both ends of the remaining note, which removes it.
  vCmmqsCutNotes(m, CMMQS_POOL_FRAME_BUFFER, 0x1000, 0x2800);
  EXPECT_EQ(m->notes.count, 0u);
  ASSERT_TRUE(bCmmqsRecordNote(m, CMMQS_POOL_FRAME_BUFFER, 0, 0x3000));
  vCmmqsCutNotes(m, CMMQS_POOL_FRAME_BUFFER, 0, 0x3000);
  EXPECT_EQ(m->notes.first, nullptr);
}

TEST(NotedRegions, CutKeepsTheEndsOfAPartialOverlap) {
  CmmqsNotedRegion note{};
  note.poolId = 1;
  note.offset = 0x1000;
  note.length = 0x2000;
  // The note spans 0x1000 to 0x3000 and the cut starts at 0x2800, so the offset stays and the
  // length drops to 0x1800.
  EXPECT_TRUE(bCmmqsCutNote(1, 0x2800, 0x1000, &note, nullptr));  // the upper end
  EXPECT_EQ(note.offset, 0x1000u);
  EXPECT_EQ(note.length, 0x1800u);
  // The start moves up to 0x1800 while the end stays at 0x2800, so the length becomes 0x1000.
  EXPECT_TRUE(bCmmqsCutNote(1, 0, 0x1800, &note, nullptr));  // the lower end
  EXPECT_EQ(note.offset, 0x1800u);
  EXPECT_EQ(note.length, 0x1000u);
  // Ends are exclusive: a cut beginning at 0x2800, where the note ends, does not overlap it and
  // the result is false.
  EXPECT_FALSE(bCmmqsCutNote(1, 0x2800, 0x100, &note, nullptr));  // just past it
}

}  // namespace
