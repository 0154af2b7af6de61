// Queue command buffers: allocate, free and submit on a queue list, the list procedures, and
// what the board's command processor executes of a submission.
#include <string>
#include <vector>

#include "cmmqs_wait.h"
#include "eng/eng_test.h"
#include "queue_server_fixture.h"
#include "window_fixture.h"

namespace {

using QueueBuffers = QueueServerFixture;

// A size is rounded up to whole 4096-byte granules, so 1 grants 4096 and 4097 grants 8192. The
// 0xFFFFFFFF row guards the round-up: adding 4095 in 32 bits would wrap to a small number, so the
// request must fail rather than receive a tiny block.
TEST_F(QueueBuffers, AllocationsAnswerAsTheirSizesAsk) {
  struct Case {
    ULONG bytes;
    ULONG status;
    ULONG granted;
  } cases[] = {
      {1, CMMQS_QS_DONE, 4096},
      {4096, CMMQS_QS_DONE, 4096},
      {4097, CMMQS_QS_DONE, 8192},
      {0, CMMQS_QS_BAD_ARGUMENT, 0},
      {0xFFFFFFFF, CMMQS_QS_NO_BLOCK, 0},
  };
  for (const Case& c : cases) {
    CmmqsQueueBufferRequest rq = Request(c.bytes);
    EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &rq), c.status) << c.bytes;
    if (c.status != CMMQS_QS_DONE) {
      // A refused request hands back a zero index, so a caller cannot mistake it for a buffer to
      // fill or submit.
      EXPECT_EQ(rq.bufferOut, 0u) << c.bytes;
      continue;
    }
    EXPECT_EQ(rq.bytes, c.granted) << c.bytes;
    EXPECT_NE(rq.bufferOut, 0u);
    EXPECT_EQ(rq.gpuAddress % 4096, 0u);
    // Both views of a buffer lie at the same offset from the heap's own bases, so an offset found
    // in one address can be used in the other.
    EXPECT_EQ(rq.gpuAddress - server->commandBuffers->gpuAddress, rq.cpuAddress - server->commandBuffers->cpuAddress);
    // Nothing has been submitted in this test, so the retired stamp cannot move between the
    // allocation and this comparison.
    EXPECT_EQ(rq.timestamp, llCmmqsChipRetiredTimestamp(chip));
  }
  CmmqsQueueBufferRequest wrongSize = Request(1);
  // The size word must match the structure, which the escape test below passes as 104 bytes. A
  // mismatch is an argument error even though the queue and byte count are valid.
  wrongSize.size = 100;
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &wrongSize), CMMQS_QS_BAD_ARGUMENT);
  CmmqsQueueBufferRequest unknown = Request(1);
  unknown.queue = list + 7;
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &unknown), CMMQS_QS_UNKNOWN_LIST);
}

TEST_F(QueueBuffers, TheFiftyFirstBufferOfAListIsRefusedWhileFiftyAreHeld) {
  // One-byte requests still take a granule and a slot each, so the slots run out through their
  // number and not through the bytes asked for.
  for (ULONG i = 0; i < CMMQS_QS_BUFFER_SLOTS; ++i) Allocate(1);
  CmmqsQueueBufferRequest rq = Request(1);
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &rq), CMMQS_QS_SLOTS_FULL);
  // The refused request must not have taken a slot or disturbed those already held.
  EXPECT_EQ(Held(list), 50u);
  // Another list has slots of its own.
  ULONG other = 0;
  ASSERT_EQ(ulCmmqsProc77(context, &other, 1), CMMQS_QS_DONE);
  // The request is the one just refused, with only the list changed. Its success shows that the
  // limit belongs to the list and that the heap still had room.
  rq.queue = other;
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &rq), CMMQS_QS_DONE);
}

// The steps build on one another: the heap starts empty, is then held whole by one pending
// submission, and is finally released. Moving a step changes which answer the next request gets.
TEST_F(QueueBuffers, AHeapThatCannotSupplyAnswersByWhatIsPending) {
  // Nothing pending: 1280 and the largest block that could be had.
  CmmqsQueueBufferRequest big = Request(heapBytes * 2);
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &big), CMMQS_QS_TIMED_OUT);
  // The failed request still tells the caller what size would succeed. Nothing has been handed out
  // yet, so that is the full heap.
  EXPECT_EQ(big.nextBytes, heapBytes);
  EXPECT_EQ(big.bufferOut, 0u);

  // Shrink-to-fit takes the largest block instead.
  CmmqsQueueBufferRequest fit = Request(heapBytes * 2, CMMQS_QBF_SHRINK_TO_FIT);
  ASSERT_EQ(ulCmmqsAllocQueueBuffer(context, &fit), CMMQS_QS_DONE);
  EXPECT_EQ(fit.bytes, heapBytes);

  // The whole heap waits for a stamp the stalled processor never reaches.
  processor().Stall(true);
  // The full length is submitted, so the full length needs valid packets for the processor to run
  // through once it is released.
  for (ULONG i = 0; i < heapBytes / 4; ++i) Words(fit)[i] = CMMQS_PACKET_FILLER;
  ASSERT_EQ(Submit(fit, heapBytes), CMMQS_QS_DONE);
  ASSERT_EQ(Pending(), heapBytes);
  // With this server flag an allocation that finds no block gives up at once, even though a
  // pending block would come free later. The flag stays set, so the request further down waits on
  // the strength of its own CMMQS_QBF_MAY_WAIT.
  server->flags |= CMMQS_QS_NO_WAIT;
  CmmqsQueueBufferRequest noWait = Request(4096);
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &noWait), CMMQS_QS_NO_BLOCK);
  EXPECT_EQ(noWait.bytes, 0u);

  // The wait runs on a virtual clock, so the time-out passes without delaying the test. The
  // time-out counts in 100 ns units, hence 10000 for 1 ms.
  EngTestSetVirtualTime(true);
  server->commandTimeout = 10000;  // 1 ms
  CmmqsQueueBufferRequest waits = Request(4096, CMMQS_QBF_MAY_WAIT);
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &waits), CMMQS_QS_TIMED_OUT);
  EXPECT_EQ(waits.bytes, 0u);

  // Once the processor catches up the retired block comes back.
  processor().Stall(false);
  // Running the processor only passes the stamp. The test makes no retire call of its own, so the
  // allocation that follows has to take the block back before it can be served.
  processor().Run();
  CmmqsQueueBufferRequest again = Request(4096, CMMQS_QBF_MAY_WAIT);
  EXPECT_EQ(ulCmmqsAllocQueueBuffer(context, &again), CMMQS_QS_DONE);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(QueueBuffers, ASubmissionRunsTheBufferOnceUnclippedAndItsStampRetires) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  ULONG* w = Words(a);
  w[0] = 0x00001000;  // a type-0 write and its value
  w[1] = 7;
  CmmqsQueueBufferRequest out{};
  // Eight bytes are the two dwords just written. The submission extends them to 16 dwords inside
  // the buffer itself, which is why w[2] holds a filler afterwards.
  ASSERT_EQ(Submit(a, 8, 0, &out), CMMQS_QS_DONE);
  ASSERT_EQ(processor().Executed().size(), 1u);
  const sim::ExecutedBuffer& e = processor().Executed()[0];
  EXPECT_EQ(e.gpuAddress, a.gpuAddress);
  EXPECT_EQ(e.dwords, 16u);  // padded to the fetch unit with fillers
  // No window is attached to the list, so there is one pass and no scissor in front of it.
  EXPECT_FALSE(e.scissored);
  EXPECT_TRUE(e.readable);
  EXPECT_EQ(e.firstWord, 0x00001000u);
  EXPECT_EQ(w[2], CMMQS_PACKET_FILLER);
  EXPECT_EQ(processor().Error(), "");
  EXPECT_GT(out.timestamp, 0);
  // The processor is not stalled, so the work has already run and its stamp has passed when the
  // submit call returns.
  EXPECT_TRUE(bCmmqsTimestampPassed(chip, out.timestamp));
  // Without the keep flag a submitted buffer leaves the list's slots at once. Its memory is
  // tracked separately, by the heap's pending blocks.
  EXPECT_EQ(Held(list), 0u);
  // The engine counts as busy until it is found idle.
  EXPECT_EQ(chip->busy, 1);
  EXPECT_TRUE(bCmmqsChipWaitIdle(chip, true));
  EXPECT_EQ(chip->busy, 0);
}

// Closing a list takes back first what the engines finished; work still running stays pending.
TEST_F(QueueBuffers, ClosingAListTakesBackTheFinishedBuffersOnly) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled);
    // Each round opens a fresh list into the fixture's handle, because the previous round
    // destroyed the one it used.
    ASSERT_EQ(ulCmmqsProc77(context, &list, 1), CMMQS_QS_DONE);
    CmmqsQueueBufferRequest a = Allocate(4096);
    processor().Stall(stalled);
    ASSERT_EQ(Submit(a, 8), CMMQS_QS_DONE);
    ASSERT_EQ(Held(list), 0u);
    // The block is pending in both rounds. Even when the engine has finished, memory comes back
    // only when something retires it, and that is what closing the list is expected to do.
    ASSERT_EQ(Pending(), 4096u);
    vCmmqsDestroyQueueList(server, List(list));
    EXPECT_EQ(Pending(), stalled ? 4096u : 0u);
    // Releases the processor so that the stalled round does not leave its submission blocked.
    processor().Stall(false);
  }
}

// A deferred free that finds no bin frees at once, so the engine must have drained first.
TEST_F(QueueBuffers, ADeferredFreeWithoutABinFirstWaitsForTheEngineToGoIdle) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  ASSERT_EQ(Submit(a, 8), CMMQS_QS_DONE);
  // The engine still counts as busy although the submission has run. This is the state the
  // deferred free has to clear, so the test would prove nothing without it.
  ASSERT_EQ(chip->busy, 1);
  CmmqsHeap* heap = server->commandBuffers;
  // This block comes straight from the heap and belongs to no list, so the free below concerns
  // these 64 bytes alone and not the submitted buffer.
  CmmqsHeapBlock* block = pCmmqsHeapTakeUnaligned(heap, 64, false);
  ASSERT_NE(block, nullptr);
  CmmqsMemoryManager* manager = device->memoryManager;
  // Hiding the spare bins and failing the call that would add more leaves the deferred free
  // without a bin. The pointer is kept and put back afterwards so that the manager does not lose
  // its spares.
  CmmqsPendingBin* spare = manager->spareBins;
  manager->spareBins = nullptr;
  miniport.FailCall(sim::EntryCode(24));  // the bin cache cannot grow
  const ULONGLONG freeBefore = heap->freeList.total;
  // The stamp lies 100 past the counter and is not reached here. The block can therefore return
  // during this call only if the free goes ahead at once instead of waiting for the stamp.
  vCmmqsHeapFreeDeferred(heap, block, 0, server->timestamps.counter + 100);
  manager->spareBins = spare;
  // Nothing else between the submission and this line waits for the engine, so a cleared busy mark
  // shows that the free did.
  EXPECT_EQ(chip->busy, 0);
  EXPECT_EQ(heap->freeList.total, freeBefore + 64);
  EXPECT_EQ(processor().Error(), "");
}

TEST_F(QueueBuffers, SubmitRefusesBadSizesAndForeignHandlesWithNothingDone) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  // Commands are whole dwords, and 6 is not a multiple of 4.
  EXPECT_EQ(Submit(a, 6), CMMQS_QS_BAD_COMMAND_SIZE);
  // The buffer holds 4096 bytes, so a command size of 8192 would run past its end.
  CmmqsQueueBufferRequest big = Request(8192, 0, a.bufferOut);
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &big), CMMQS_QS_BAD_ARGUMENT);

  // Another client's list and buffer.
  CmmqsOpenRequest second = request;
  ASSERT_TRUE(ulCmmqsOpenContext(&second));
  CmmqsContext* other = second.context;
  ULONG otherList = 0;
  ASSERT_EQ(ulCmmqsProc77(other, &otherList, 1), CMMQS_QS_DONE);
  // An index is looked up within the list that the request names. The other client's list is valid
  // but holds no buffers, so the index finds nothing there.
  CmmqsQueueBufferRequest foreign = Request(4, 0, a.bufferOut);
  foreign.queue = otherList;
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(other, &foreign), CMMQS_QS_NOTHING_DONE);
  EXPECT_EQ(ulCmmqsFreeQueueBuffer(other, &foreign), CMMQS_QS_NOTHING_DONE);
  // Here the list itself belongs to the first client. Seen from the other context it gets the same
  // answer as a handle that does not exist.
  CmmqsQueueBufferRequest theirList = Request(4, 0, a.bufferOut);
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(other, &theirList), CMMQS_QS_UNKNOWN_LIST);
  EXPECT_EQ(ulCmmqsFreeQueueBuffer(other, &theirList), CMMQS_QS_UNKNOWN_LIST);
  EXPECT_EQ(ulCmmqsProc84(other, list), CMMQS_QS_UNKNOWN_LIST);
  EXPECT_TRUE(processor().Executed().empty());
  // The refused submits and frees left the buffer in its slot, still usable by its owner.
  EXPECT_EQ(Held(list), 1u);

  // An unknown index without the next flag is refused rather than reported done.
  CmmqsQueueBufferRequest unknown = Request(4, 0, 60);
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &unknown), CMMQS_QS_NOTHING_DONE);
  // The keep flag makes no difference to an index that names no buffer.
  unknown.flags = CMMQS_QBF_KEEP;
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &unknown), CMMQS_QS_NOTHING_DONE);
  EXPECT_TRUE(processor().Executed().empty());
}

TEST_F(QueueBuffers, AnEmptySubmissionFreesAtOnceAndTheKeepFlagHoldsTheBuffer) {
  CmmqsQueueBufferRequest kept = Allocate(4096);
  // With no commands the keep flag leaves the buffer in its slot; the same submission without the
  // flag, two lines down, gives the slot back.
  ASSERT_EQ(Submit(kept, 0, CMMQS_QBF_KEEP), CMMQS_QS_DONE);
  EXPECT_EQ(Held(list), 1u);
  ASSERT_EQ(Submit(kept, 0), CMMQS_QS_DONE);
  EXPECT_EQ(Held(list), 0u);
  // The engine was given nothing to read, so there is no stamp to wait for and the memory skips
  // the pending stage.
  EXPECT_EQ(Pending(), 0u);
  EXPECT_TRUE(processor().Executed().empty());
  EXPECT_TRUE(processor().Consumed().empty());
}

TEST_F(QueueBuffers, TheNextFlagHandsOutABufferOrZeroWordsWhenThereIsNoRoom) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  CmmqsQueueBufferRequest rq = Request(4, CMMQS_QBF_NEXT, a.bufferOut);
  // nextBytes carries a value both ways: the size wanted for the next buffer goes in, and the size
  // granted comes out, here 100 rounded up to 4096.
  rq.nextBytes = 100;
  ASSERT_EQ(ulCmmqsSubmitQueueBuffer(context, &rq), CMMQS_QS_DONE);
  EXPECT_NE(rq.bufferOut, 0u);
  EXPECT_EQ(rq.nextBytes, 4096u);
  EXPECT_NE(rq.cpuAddress, 0u);

  // The reply describes the new buffer, so copying it gives Words the address of that buffer
  // rather than of the one just submitted.
  CmmqsQueueBufferRequest b = rq;
  b.bufferOut = rq.bufferOut;
  Words(b)[0] = CMMQS_PACKET_FILLER;
  CmmqsQueueBufferRequest none = Request(4, CMMQS_QBF_NEXT, b.bufferOut);
  // Twice the heap can never be supplied. The submission itself has still been accepted, so the
  // status is done and the caller learns of the missing buffer from the zeroed words.
  none.nextBytes = heapBytes * 2;
  ASSERT_EQ(ulCmmqsSubmitQueueBuffer(context, &none), CMMQS_QS_DONE);
  EXPECT_EQ(none.bufferOut, 0u);
  EXPECT_EQ(none.nextBytes, 0u);
  EXPECT_EQ(none.cpuAddress, 0u);
  EXPECT_EQ(none.gpuAddress, 0u);
}

TEST_F(QueueBuffers, AttachingAWindowWithFlagTwentySetsTheListsWindowOption) {
  WindowDesk desk;
  desk.Make(device, context);
  ASSERT_TRUE(desk.Track(context, 0x77, {0, 0, 400, 400}, {{0, 0, 64, 32}}));
  // The second word holds the flags, the third the list and the fourth the window. The two
  // attachments differ in bit 20 alone, so the changed state can be put down to that bit.
  const ULONG plain[4] = {32, 0, list, 0x77};
  ASSERT_EQ(ulCmmqsProc78(context, plain), CMMQS_QS_DONE);
  EXPECT_EQ(List(list)->stateFlags & CMMQS_QL_WINDOW_OPTION, 0u);
  // Detaching first lets the second attachment start from a list without a window.
  ASSERT_EQ(ulCmmqsProc85(context, list), CMMQS_QS_DONE);
  const ULONG option[4] = {32, 1u << 20, list, 0x77};
  ASSERT_EQ(ulCmmqsProc78(context, option), CMMQS_QS_DONE);
  EXPECT_NE(List(list)->stateFlags & CMMQS_QL_WINDOW_OPTION, 0u);
  EXPECT_EQ(List(list)->stateFlags & CMMQS_QL_WINDOW_MODE, 0u);  // bit 10 alone chooses window mode
}

TEST_F(QueueBuffers, AWindowOfTwoRectanglesRunsTheBufferTwiceBehindItsScissors) {
  WindowDesk desk;
  desk.Make(device, context);
  // Rectangles are given as left, top, right, bottom, and there will be one pass for each.
  ASSERT_TRUE(desk.Track(context, 0x77, {0, 0, 400, 400}, {{0, 0, 64, 32}, {100, 200, 300, 400}}));
  const ULONG attach[4] = {32, 0, list, 0x77};
  ASSERT_EQ(ulCmmqsProc78(context, attach), CMMQS_QS_DONE);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  // The caller asks for a single pass, but the window needs two. The flag comes back cleared and
  // the status says that the buffer ran more than once.
  CmmqsQueueBufferRequest out = Request(4, CMMQS_QBF_SINGLE_PASS, a.bufferOut);
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &out), CMMQS_QS_RAN_SEVERAL_TIMES);
  EXPECT_EQ(out.flags & CMMQS_QBF_SINGLE_PASS, 0u);
  const std::vector<sim::ExecutedBuffer>& e = processor().Executed();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_TRUE(e[0].scissored && e[1].scissored);
  EXPECT_EQ(e[0].topLeft, 0u);
  // A scissor corner packs y into the high half and x into the low half. The first rectangle ends
  // at x 64, y 32, which gives 32 << 16 | 64.
  EXPECT_EQ(e[0].bottomRight, 32u << 16 | 64);
  EXPECT_EQ(e[1].topLeft, 200u << 16 | 100);
  EXPECT_EQ(e[1].bottomRight, 400u << 16 | 300);
  EXPECT_EQ(e[0].gpuAddress, a.gpuAddress);
  // Both passes execute the same memory, so the commands must give the right result when run again
  // behind another scissor.
  EXPECT_EQ(e[1].gpuAddress, a.gpuAddress);

  // Detached, the list runs unclipped again; an empty region runs only when asked to.
  EXPECT_EQ(ulCmmqsProc85(context, list), CMMQS_QS_DONE);
  EXPECT_EQ(ulCmmqsProc85(context, list), CMMQS_QS_NOTHING_DONE);
  // The window now has no visible rectangles, and the desk is told so that the tracked record
  // follows before the list is attached again.
  EngTestSetWindow(WindowDesk::Hwnd(0x77), nullptr, nullptr, 0);
  desk.Changed(0x77);
  ASSERT_EQ(ulCmmqsProc78(context, attach), CMMQS_QS_DONE);
  // Drops the two earlier runs so that the checks below see only what the next submissions
  // execute.
  processor().ClearConsumed();
  CmmqsQueueBufferRequest b = Allocate(4096);
  Words(b)[0] = CMMQS_PACKET_FILLER;
  // An empty region counts as done without running anything. The keep flag holds the buffer so
  // that the same commands can be submitted again with the option set.
  ASSERT_EQ(Submit(b, 4, CMMQS_QBF_KEEP), CMMQS_QS_DONE);
  EXPECT_TRUE(processor().Executed().empty());
  CmmqsQueueBufferRequest once = Request(4, 0, b.bufferOut);
  once.options = CMMQS_QBO_EMPTY_ONCE;
  ASSERT_EQ(ulCmmqsSubmitQueueBuffer(context, &once), CMMQS_QS_DONE);
  ASSERT_EQ(processor().Executed().size(), 1u);
  EXPECT_FALSE(processor().Executed()[0].scissored);

  // A window that stops being tracked leaves the list unclipped.
  EngTestFireWindowChange(WindowDesk::Hwnd(0x77), WOC_DELETE);
  EXPECT_EQ(List(list)->window, nullptr);
  desk.Clear();
}

// One granule stays beyond those the commands reach, up to the size of the buffer. 4100 bytes
// reach two granules and keep three (12288), 100 bytes reach one and keep two (8192), and 16384
// bytes already fill the buffer. The tail goes back to the heap at once.
TEST_F(QueueBuffers, ASubmittedBufferKeepsTheGranulesItsCommandsUsedUntilItsStampRetires) {
  struct Case {
    ULONG bytes;
    ULONGLONG kept;
  } cases[] = {{4100, 12288}, {100, 8192}, {16384, 16384}};
  for (const Case& c : cases) {
    // With the processor stalled the stamp cannot pass, so the pending bytes can be measured
    // before anything retires them.
    processor().Stall(true);
    CmmqsQueueBufferRequest a = Allocate(16384);
    for (ULONG i = 0; i < c.bytes / 4; ++i) Words(a)[i] = CMMQS_PACKET_FILLER;
    CmmqsQueueBufferRequest out{};
    ASSERT_EQ(Submit(a, c.bytes, 0, &out), CMMQS_QS_DONE) << c.bytes;
    EXPECT_EQ(Pending(), c.kept) << c.bytes;
    EXPECT_FALSE(bCmmqsTimestampPassed(chip, out.timestamp));
    processor().Stall(false);
    processor().Run();
    ASSERT_TRUE(bCmmqsTimestampPassed(chip, out.timestamp));
    // Passing the stamp does not move memory by itself; the heap is told explicitly which stamps
    // have been reached.
    bCmmqsHeapRetire(server->commandBuffers, out.timestamp, out.timestamp);
    EXPECT_EQ(Pending(), 0u) << c.bytes;
  }
  // The tails cut off at submission and the parts retired later must together add up to the heap
  // again.
  EXPECT_EQ(server->commandBuffers->freeList.total, heapBytes);
}

TEST_F(QueueBuffers, GuardWordsAreReportedAndTheBufferStillRuns) {
  // The option has to be on before the allocation, because that is when the buffer is filled with
  // guard words. Dword 1023 is the last one of 4096 bytes.
  device->settings.testControl |= 1;
  CmmqsQueueBufferRequest a = Allocate(4096);
  EXPECT_EQ(Words(a)[1023], CMMQS_QS_GUARD_WORD);  // pre-filled
  Words(a)[0] = CMMQS_PACKET_FILLER;
  EngTestClearDebugLines();
  // Twelve bytes claim three words but only the first was written. The two words left unwritten
  // produce one line, not one each.
  ASSERT_EQ(Submit(a, 12), CMMQS_QS_DONE);  // words 1 and 2 are still the fill
  ASSERT_EQ(EngTestDebugLineCount(), 1u);
  EXPECT_NE(std::string(EngTestDebugLine(0)).find("guard"), std::string::npos);
  EXPECT_EQ(processor().Executed().size(), 1u);

  // Commands that run past their size overwrite the word after them.
  CmmqsQueueBufferRequest b = Allocate(4096);
  // Three words are written but the size claims two, so the word just past the end no longer holds
  // the guard value.
  for (ULONG i = 0; i < 3; ++i) Words(b)[i] = CMMQS_PACKET_FILLER;
  EngTestClearDebugLines();
  ASSERT_EQ(Submit(b, 8), CMMQS_QS_DONE);
  ASSERT_EQ(EngTestDebugLineCount(), 1u);
  EXPECT_NE(std::string(EngTestDebugLine(0)).find("overran"), std::string::npos);

  // A clean buffer says nothing; with the option off nothing is checked.
  CmmqsQueueBufferRequest c = Allocate(4096);
  Words(c)[0] = Words(c)[1] = CMMQS_PACKET_FILLER;
  EngTestClearDebugLines();
  // Words 0 and 1 are written and word 2 still holds the fill, so neither check fires. The look at
  // word 2 has to come before the submission pads the buffer, since the padding would overwrite it
  // with a filler.
  ASSERT_EQ(Submit(c, 8), CMMQS_QS_DONE);
  EXPECT_EQ(EngTestDebugLineCount(), 0u);
  device->settings.testControl &= ~1u;
  CmmqsQueueBufferRequest d = Allocate(4096);
  // With the option off, even commands that equal the guard value pass without a line.
  Words(d)[0] = Words(d)[1] = CMMQS_QS_GUARD_WORD;
  ASSERT_EQ(Submit(d, 8), CMMQS_QS_DONE);
  EXPECT_EQ(EngTestDebugLineCount(), 0u);
}

TEST_F(QueueBuffers, FreeingAtOnceAfterTheRingOrTrimmed) {
  CmmqsQueueBufferRequest now = Allocate(8192);
  CmmqsQueueBufferRequest rq = Request(0, 0, now.bufferOut);
  ASSERT_EQ(ulCmmqsFreeQueueBuffer(context, &rq), CMMQS_QS_DONE);
  // An index that was valid but is already freed answers that nothing was done, while index zero,
  // at the end of this test, is an argument error.
  EXPECT_EQ(ulCmmqsFreeQueueBuffer(context, &rq), CMMQS_QS_NOTHING_DONE);  // already gone
  EXPECT_EQ(Pending(), 0u);

  CmmqsQueueBufferRequest later = Allocate(8192);
  CmmqsQueueBufferRequest after = Request(0, CMMQS_QBF_AFTER_NORMAL_STAMP, later.bufferOut);
  // The stamp is ahead of the counter, so the block cannot be reused yet and its full 8192 bytes
  // are counted as pending.
  after.timestamp = server->timestamps.counter + 5;
  ASSERT_EQ(ulCmmqsFreeQueueBuffer(context, &after), CMMQS_QS_DONE);
  EXPECT_EQ(Pending(), 8192u);

  CmmqsQueueBufferRequest trimmed = Allocate(16384);
  // Trimming to 5000 bytes keeps two granules, 8192, waiting for the stamp, and the other 8192 of
  // the 16384 are free straight away. Unlike a submission, a trim keeps no extra granule.
  CmmqsQueueBufferRequest trim = Request(5000, CMMQS_QBF_TRIM | CMMQS_QBF_AFTER_NORMAL_STAMP, trimmed.bufferOut);
  trim.timestamp = after.timestamp;
  ASSERT_EQ(ulCmmqsFreeQueueBuffer(context, &trim), CMMQS_QS_DONE);
  EXPECT_EQ(Pending(), 8192u + 8192u);
  CmmqsQueueBufferRequest zero = Request(0, 0, 0);
  EXPECT_EQ(ulCmmqsFreeQueueBuffer(context, &zero), CMMQS_QS_BAD_ARGUMENT);
  // A deferred free gives up the slot immediately; only the memory waits for the stamp.
  EXPECT_EQ(Held(list), 0u);
}

// A trim size past the last granule is refused before the buffer leaves the list, so the buffer
// can still be freed and its block goes back to the heap.
TEST_F(QueueBuffers, ARefusedTrimLeavesTheBufferRegistered) {
  const ULONGLONG freeBefore = server->commandBuffers->freeList.total;
  CmmqsQueueBufferRequest a = Allocate(8192);
  // 0xFFFFF001 is the smallest size whose round-up to a granule wraps: adding 0xFFF gives
  // 0x100000000, which is zero in 32 bits.
  CmmqsQueueBufferRequest trim = Request(0xFFFFF001u, CMMQS_QBF_TRIM, a.bufferOut);
  EXPECT_EQ(ulCmmqsFreeQueueBuffer(context, &trim), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(Held(list), 1u);
  CmmqsQueueBufferRequest rq = Request(0, 0, a.bufferOut);
  ASSERT_EQ(ulCmmqsFreeQueueBuffer(context, &rq), CMMQS_QS_DONE);
  EXPECT_EQ(Held(list), 0u);
  EXPECT_EQ(server->commandBuffers->freeList.total, freeBefore);
}

TEST_F(QueueBuffers, TheEngineRecordOfAListNamesTheWriteBackBlockWhereStampsRetire) {
  // The second word asks for waits and the third reports those carried out: of the four low bits
  // asked for here, bits 0 and 1 come back. The fourth word returns the address of the write-back
  // block.
  ULONG record[4] = {list, 0xF, 0, 0};
  ASSERT_EQ(ulCmmqsProc74(context, record), CMMQS_QS_DONE);
  EXPECT_EQ(record[2], 3u);
  auto* block = reinterpret_cast<const CmmqsWriteBackBlock*>(static_cast<uintptr_t>(record[3]));
  ASSERT_EQ(block, chip->writeBack);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  CmmqsQueueBufferRequest out{};
  ASSERT_EQ(Submit(a, 4, 0, &out), CMMQS_QS_DONE);
  // A holder of the address can follow progress by reading this field, without another call into
  // the server.
  EXPECT_EQ(block->retiredTimestamp, out.timestamp);

  ULONG unknown[4] = {list + 9, 0, 0, 0};
  EXPECT_EQ(ulCmmqsProc74(context, unknown), CMMQS_QS_NOT_MAPPED);
  EXPECT_EQ(ulCmmqsProc74(context, nullptr), CMMQS_QS_BAD_ARGUMENT);
  // A stopped server refuses even a record that was accepted a moment ago. The word is restored so
  // that the fixture is left with a working server.
  server->ready = 0;
  EXPECT_EQ(ulCmmqsProc74(context, record), CMMQS_QS_ENGINE_STOPPED);
  server->ready = 1;
}

// The chip calls a plain function, which has no test object to write to, so the recorded
// conditions live at file scope and are cleared before use.
std::vector<ULONG> g_conditionWaits;
bool RecordConditionWait(CmmqsChip*, ULONG condition) {
  g_conditionWaits.push_back(condition);
  // Answering true counts the condition as met, which lets it appear among the reported bits.
  return true;
}

// Bits 4-7 wait for the engine's conditions 16 to 128; a condition the server marks unsupported
// is neither waited for nor reported.
TEST_F(QueueBuffers, TheEngineRecordReportsOnlyTheConditionsTheEngineWaitedFor) {
  ULONG record[4] = {list, 0xF0, 0, 0};
  ASSERT_EQ(ulCmmqsProc74(context, record), CMMQS_QS_DONE);
  EXPECT_EQ(record[2], 0u);  // no engine here offers them

  g_conditionWaits.clear();
  chip->conditionWait = RecordConditionWait;
  server->unsupportedWaits = 0x40;
  ULONG both[4] = {list, 0xF0 | 0xF, 0, 0};
  ASSERT_EQ(ulCmmqsProc74(context, both), CMMQS_QS_DONE);
  // 0x40 is marked unsupported, so of 0xF0 the bits 0x80, 0x20 and 0x10 remain. With the 3 from
  // the low bits that makes 0xB3, and the recorder must have seen the same three conditions.
  EXPECT_EQ(both[2], 0xB3u);
  EXPECT_EQ(g_conditionWaits, (std::vector<ULONG>{16, 32, 128}));
  server->unsupportedWaits = 0x01;  // an idle wait marked unsupported is not reported either
  ULONG idle[4] = {list, 0x2F, 0, 0};
  ASSERT_EQ(ulCmmqsProc74(context, idle), CMMQS_QS_DONE);
  // 0x2F asks for 0x20 and the low bits. The low bits would report 3, but 0x01 is now unsupported
  // and leaves 2, hence 0x22.
  EXPECT_EQ(idle[2], 0x22u);
  // Takes the recorder off the chip again so that nothing later in the test's life calls it.
  chip->conditionWait = nullptr;
  server->unsupportedWaits = CMMQS_QS_CONDITION_WAITS;
}

TEST_F(QueueBuffers, ListsAreMadeAndDestroyedOnceByTheirProcedures) {
  ULONG handle = 0;
  EXPECT_EQ(ulCmmqsProc77(nullptr, &handle, 1), CMMQS_QS_BAD_ARGUMENT);
  // The first word is the size of the 16-dword record in bytes. The third holds the mode, here 2
  // for a kernel-address list, together with a further bit that the reply does not grant.
  ULONG rq[16] = {64, 0, 2 | 16};
  ULONG rp[16] = {};
  ASSERT_EQ(ulCmmqsProc87(context, rq, rp), CMMQS_QS_DONE);
  EXPECT_EQ(rp[0], 64u);
  EXPECT_EQ(rp[2], 2u | 8u);  // no synchronisation is granted
  CmmqsQueueList* made = List(rp[1]);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->stateFlags & CMMQS_QL_KERNEL_ADDRESS);
  // 3 combines modes 1 and 2, which are accepted one at a time but not together.
  rq[2] = 3;
  EXPECT_EQ(ulCmmqsProc87(context, rq, rp), CMMQS_QS_BAD_ARGUMENT);

  // Counted after the extra list above was made, so the difference below comes from destroying the
  // fixture's list alone.
  const ULONG count = server->listCount;
  CmmqsQueueBufferRequest held = Allocate(4096);
  ASSERT_EQ(ulCmmqsProc84(context, list), CMMQS_QS_DONE);
  EXPECT_EQ(server->listCount, count - 1);
  EXPECT_EQ(ulCmmqsProc84(context, list), CMMQS_QS_UNKNOWN_LIST);
  // The buffer was never submitted, so no stamp holds its block and the heap is whole again as
  // soon as the list is gone.
  EXPECT_EQ(server->commandBuffers->freeList.total, heapBytes);  // its buffer went with it
  (void)held;
  EXPECT_EQ(ulCmmqsProc80(context), CMMQS_QS_DONE);
  EXPECT_EQ(ulCmmqsProc80(nullptr), CMMQS_QS_BAD_ARGUMENT);

  // A context that goes takes its lists and their buffers along.
  CmmqsOpenRequest second = request;
  ASSERT_TRUE(ulCmmqsOpenContext(&second));
  ULONG theirs = 0;
  ASSERT_EQ(ulCmmqsProc77(second.context, &theirs, 1), CMMQS_QS_DONE);
  CmmqsQueueBufferRequest b = Request(4096);
  b.queue = theirs;
  ASSERT_EQ(ulCmmqsAllocQueueBuffer(second.context, &b), CMMQS_QS_DONE);
  const ULONG lists = server->listCount;
  EXPECT_EQ(ulCmmqsDestroyContext(device, second.context), 1u);
  EXPECT_EQ(server->listCount, lists - 1);
  // The handle must stop resolving as well, or a later call could reach a list whose context is
  // gone.
  EXPECT_EQ(pCmmqsQueueListOf(server, theirs), nullptr);
  EXPECT_EQ(server->commandBuffers->freeList.total, heapBytes);
}

// One window and one buffer go through the whole sequence. The submissions keep the buffer until
// the last one, and each step relies on the window state left by the step before.
TEST_F(QueueBuffers, WindowChangesSpritesAndAVanishedWindowAreDealtWithAroundTheRing) {
  WindowDesk desk;
  desk.Make(device, context);
  const HANDLE hwnd = WindowDesk::Hwnd(0x78);
  ASSERT_TRUE(desk.Track(context, 0x78, {0, 0, 200, 200}, {{0, 0, 200, 200}}));
  const ULONG attach[4] = {32, 0, list, 0x78};
  ASSERT_EQ(ulCmmqsProc78(context, attach), CMMQS_QS_DONE);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;

  // A change is reported once to a caller that asks, before anything runs.
  EngTestFireWindowChange(hwnd, WOC_SPRITE_OVERLAP);
  CmmqsQueueBufferRequest asks = Request(4, CMMQS_QBF_KEEP, a.bufferOut);
  asks.options = CMMQS_QBO_REPORT_WINDOW_CHANGE;
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &asks), CMMQS_QS_WINDOW_CHANGED);
  EXPECT_TRUE(processor().Executed().empty());
  // Reporting the change also clears its mark. The same request can therefore be sent again below
  // and run instead of being answered with the change a second time.
  EXPECT_EQ(desk.Window(0x78)->state & CMMQS_TW_CHANGED, 0);

  // The sprite over the window comes down for the run and goes back up after it.
  EngTestClearSpriteCalls();
  EXPECT_EQ(ulCmmqsSubmitQueueBuffer(context, &asks), CMMQS_QS_DONE);
  EXPECT_EQ(processor().Executed().size(), 1u);
  // The order matters: the teardown comes before the redraw, so the commands draw while the sprite
  // is off the screen.
  ASSERT_EQ(EngTestSpriteCallCount(), 2u);
  EXPECT_EQ(EngTestSpriteCall(0), ECS_TEARDOWN);
  EXPECT_EQ(EngTestSpriteCall(1), ECS_REDRAW);
  EngTestFireWindowChange(hwnd, WOC_SPRITE_NO_OVERLAP);
  EngTestClearSpriteCalls();
  // This submission does not ask for window changes, so the new change does not stop it, and with
  // no overlap there is no sprite to take down.
  EXPECT_EQ(Submit(a, 4, CMMQS_QBF_KEEP), CMMQS_QS_DONE);
  EXPECT_EQ(EngTestSpriteCallCount(), 0u);

  // A window no longer tracked is looked up again: gone, nothing runs and the buffer stays.
  EngTestFireWindowChange(hwnd, WOC_DELETE);
  processor().ClearConsumed();
  // The keep flag is not what saves the buffer's commands here: nothing was executed, so the
  // caller can submit them again once the window is back.
  EXPECT_EQ(Submit(a, 4, CMMQS_QBF_KEEP), CMMQS_QS_WINDOW_GONE);
  EXPECT_TRUE(processor().Executed().empty());
  EXPECT_EQ(Held(list), 1u);
  // Tracked again, the list binds to the new record and clips to it.
  ASSERT_TRUE(desk.Track(context, 0x78, {0, 0, 100, 100}, {{0, 0, 40, 40}, {60, 60, 100, 100}}));
  EXPECT_EQ(Submit(a, 4), CMMQS_QS_DONE);
  // The executed list was cleared before the failed attempt, which added nothing, so both entries
  // come from this run, one for each rectangle.
  EXPECT_EQ(processor().Executed().size(), 2u);
  EXPECT_EQ(List(list)->window, desk.Window(0x78));
  desk.Clear();
}

}  // namespace

namespace {

TEST_F(QueueBuffers, SubmissionsWaitForTheDisplayDriversPendingWordsAndForWindowChanges) {
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  // Submits the same kept buffer with the given options and returns the status. On the way it
  // checks that the status is done exactly when the processor ran something, and that the buffer
  // stays in its slot either way.
  auto submitted = [&](ULONG options = 0) {
    CmmqsQueueBufferRequest rq = Request(4, CMMQS_QBF_KEEP, a.bufferOut);
    rq.options = options;
    // Cleared before each submission so that an earlier run cannot pass for this one.
    processor().ClearConsumed();
    const ULONG status = ulCmmqsSubmitQueueBuffer(context, &rq);
    EXPECT_EQ(status == CMMQS_QS_DONE, !processor().Executed().empty());
    EXPECT_EQ(Held(list), 1u);
    return status;
  };
  // Both pending words hold back a list in window mode or held by its client state.
  context->values[CMMQS_CTX_PENDING_FIRST] = context->values[CMMQS_CTX_PENDING_SECOND] = 1;
  // Both pending words are set, yet a list that is neither held nor in window mode goes through.
  EXPECT_EQ(submitted(), CMMQS_QS_DONE);
  List(list)->hold = 1;
  EXPECT_EQ(submitted(), CMMQS_QS_NOT_NOW);
  List(list)->hold = 0;
  List(list)->stateFlags |= CMMQS_QL_WINDOW_MODE;
  EXPECT_EQ(submitted(), CMMQS_QS_NOT_NOW);
  context->values[CMMQS_CTX_PENDING_SECOND] = 0;
  // Clearing one of the two words is enough to let a window-mode list run again.
  EXPECT_EQ(submitted(), CMMQS_QS_DONE);
  List(list)->stateFlags &= ~CMMQS_QL_WINDOW_MODE;

  // Window changes still to be processed hold back a caller that asks for the window state.
  constexpr ULONG kCheckWindowState = 1u << 2;
  device->surfaceManager->windowChangesPending = 1;
  EXPECT_EQ(submitted(), CMMQS_QS_DONE);
  // The same pending change stops the submission only when the option bit asks for the window
  // state; without it the line above ran.
  EXPECT_EQ(submitted(kCheckWindowState), CMMQS_QS_ENGINE_REFUSES);
  context->values[CMMQS_CTX_DRAW_OVERRIDE] = 1;
  // The draw override lets the submission through despite the pending change. It is reset before
  // the chip state bit is tried, so that each exception is shown by itself.
  EXPECT_EQ(submitted(kCheckWindowState), CMMQS_QS_DONE);
  context->values[CMMQS_CTX_DRAW_OVERRIDE] = 0;
  chip->state |= 0x20;
  EXPECT_EQ(submitted(kCheckWindowState), CMMQS_QS_DONE);
  chip->state &= ~0x20u;
  device->surfaceManager->windowChangesPending = 0;
  EXPECT_EQ(submitted(kCheckWindowState), CMMQS_QS_DONE);
}

TEST_F(QueueBuffers, ASubmissionRegistersThePendingProcessCleanUpOfItsClient) {
  // Gives the client a process of its own, so that its binding is not the shared default one
  // checked below.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  OpenClient(context, true);
  CmmqsProcessBinding* b = pCmmqsContextClient(context)->binding;
  ASSERT_NE(b, nullptr);
  ASSERT_NE(b, device->clientTable->defaultBinding);
  // The context is not current, so the open left the registration pending.
  ASSERT_EQ(b->driverObject, nullptr);
  ASSERT_EQ(b->needsDriverObject, 1);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  // The submission completes the registration that the open could not: the driver object appears
  // and the mark asking for it is cleared.
  ASSERT_EQ(Submit(a, 4), CMMQS_QS_DONE);
  EXPECT_NE(b->driverObject, nullptr);
  EXPECT_EQ(b->needsDriverObject, 0);
  EngTestSetCurrentProcessId(nullptr);
}

}  // namespace

namespace {

ULONG g_callbackContext = 0, g_callbackArgument = 0;
// Stores both arguments for the test to inspect and returns a value that is easy to recognise in
// the reply.
ULONG STDCALL clientCallback(ULONG clientContext, ULONG argument) {
  g_callbackContext = clientContext;
  g_callbackArgument = argument;
  return 0x5A5A;
}

TEST_F(QueueBuffers, ASubmissionCarriesTheClientCallbacksValueWhenTheDeviceKeepsOne) {
  ASSERT_EQ(chip->line, CmmqsChipLine::C);
  CmmqsQueueBufferRequest a = Allocate(4096);
  Words(a)[0] = CMMQS_PACKET_FILLER;
  CmmqsQueueBufferRequest out{};
  // Submitted without a callback first, and kept so that the same buffer can be sent again once
  // one is set.
  ASSERT_EQ(Submit(a, 4, CMMQS_QBF_KEEP, &out), CMMQS_QS_DONE);
  EXPECT_EQ(out.valueOut, 0u);  // no callback kept: the word is left alone

  // The record gives its size in bytes, the context value to hand back and the function's address,
  // which has to fit into one 32-bit word.
  ULONG record[16] = {sizeof record, 0x77, static_cast<ULONG>(reinterpret_cast<uintptr_t>(&clientCallback))};
  vCmmqsChipSetClientCopyCallback(chip, record);
  ASSERT_EQ(Submit(a, 4, 0, &out), CMMQS_QS_DONE);
  EXPECT_EQ(out.valueOut, 0x5A5Au);
  EXPECT_EQ(g_callbackContext, 0x77u);
  // The second argument is the handle of the list being submitted, so a client with several lists
  // can tell them apart.
  EXPECT_EQ(g_callbackArgument, list);
  // Removes the pointer to the test's function before the chip outlives its use.
  vCmmqsChipSetClientCopyCallback(chip, nullptr);
}

}  // namespace

namespace {

// The queue-server escapes reach the procedures on the caller's copy of the request; an escape
// reaches only lists opened for a client, and cannot open the kernel's own kinds.
TEST_F(QueueBuffers, EscapesServeTheCallersClientListsOnly) {
  ULONG open[16] = {64, 0, 1};  // mode 1: a list for the client
  ULONG opened[16] = {};
  // An escape answers 0x7FFFFFFF minus the status: done stays 0x7FFFFFFF, and 4096 becomes
  // 0x7FFFEFFF.
  ASSERT_EQ(ulCmmqsEscape(context, 0x600314, 64, open, 64, opened), 0x7FFFFFFFu);
  ULONG mine = opened[1];
  ASSERT_NE(mine, 0u);
  for (ULONG mode : {0u, 2u}) {
    open[2] = mode;
    EXPECT_EQ(ulCmmqsEscape(context, 0x600314, 64, open, 64, opened), 0x7FFFEFFFu) << mode;  // 4096
    EXPECT_EQ(ulCmmqsProc87(context, open, opened), CMMQS_QS_DONE) << mode;  // the kernel may
  }
  // The loop ended with mode 2, so the reply still holds the handle of the kernel-address list
  // opened by the direct call.
  ULONG kernelAddresses = opened[1];

  CmmqsQueueBufferRequest rq = Request(100);
  rq.queue = mine;
  CmmqsQueueBufferRequest out{};
  // Input and output are separate structures of 104 bytes. The grant appears in the output one, so
  // the following steps read out and not rq.
  ASSERT_EQ(ulCmmqsEscape(context, 0x600301, 104, &rq, 104, &out), 0x7FFFFFFFu);
  EXPECT_EQ(out.bytes, 4096u);
  ASSERT_NE(out.bufferOut, 0u);
  Words(out)[0] = CMMQS_PACKET_FILLER;
  CmmqsQueueBufferRequest submit = Request(4, 0, out.bufferOut);
  submit.queue = mine;
  CmmqsQueueBufferRequest submitted{};
  ASSERT_EQ(ulCmmqsEscape(context, 0x600303, 104, &submit, 104, &submitted), 0x7FFFFFFFu);
  EXPECT_EQ(processor().Executed().size(), 1u);
  EXPECT_GT(submitted.timestamp, 0);

  // The kernel-address list answers as an unknown one, and nothing is handed out.
  rq.queue = kernelAddresses;
  CmmqsQueueBufferRequest refused{};
  EXPECT_EQ(ulCmmqsEscape(context, 0x600301, 104, &rq, 104, &refused), 0x7FFFFF7Fu);  // 128
  // The caller must see neither an address in the reply nor, on the next line, a buffer taken
  // behind the refusal.
  EXPECT_EQ(refused.cpuAddress, 0u);
  EXPECT_EQ(Held(kernelAddresses), 0u);
  ULONG record[4] = {kernelAddresses, 0, 0, 0}, recordOut[4] = {};
  EXPECT_EQ(ulCmmqsEscape(context, 0x60030F, 16, record, 16, recordOut), 0x7FFFDFFFu);  // 8192
  // This word would carry the write-back address, so it has to stay zero when the list is refused.
  EXPECT_EQ(recordOut[3], 0u);
  EXPECT_EQ(ulCmmqsEscape(context, 0x600309, 4, &kernelAddresses, 0, nullptr), 0x7FFFFF7Fu);
  EXPECT_NE(List(kernelAddresses), nullptr);  // still there

  // A size word larger than its buffer is refused before anything is read past it.
  ULONG state[3] = {32, mine, 0};
  EXPECT_EQ(ulCmmqsEscape(context, 0x600310, 12, state, 0, nullptr), 0x7FFFF7FFu);  // 2048
  state[0] = 12;
  EXPECT_EQ(ulCmmqsEscape(context, 0x600310, 12, state, 0, nullptr), 0x7FFFFFFFu);

  EXPECT_EQ(ulCmmqsEscape(context, 0x600309, 4, &mine, 0, nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(List(mine), nullptr);
}

}  // namespace
