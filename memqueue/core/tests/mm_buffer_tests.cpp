// Multimedia command buffers through the engine interface and the escape services, and the
// diagnostic requests of the queue server.
#include <cstring>
#include <vector>

#include "cmmqs_engine_queue.h"
#include "cmmqs_escape.h"
#include "cmmqs_mm_buffers.h"
#include "cmmqs_qs_escapes.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_wait.h"
#include "memqueue/cmmqs_status.h"
#include "queue_server_fixture.h"

namespace {

// Drives a buffer from allocation through submission, query and release, and checks at each stage
// both the status returned and what was left unwritten. MmBuffers builds a server with an IDCT
// queue and fills the shared reply with 0xEE bytes, so a result word still equal to kGuard was not
// stored. Timestamps tie the stages together: a submission stamps an entry, the queue's record
// counts it as issued, and queries and heap retries compare against what the engine has retired.
// CountingQueue stands in for a second engine and refuses commands, while Diagnostics adds
// surfaces whose memory and owning process the tests control.
constexpr ULONG kGuard = 0xEEEEEEEEu;
// The kernel path carries no context, so list lookups cannot depend on one; the escape caller
// built in SetUp does carry one.
const CmmqsMmCaller kKernelCaller{CmmqsCallPath::kernel, nullptr};

class MmBuffers : public QueueServerFixture {
 protected:
  void SetUp() override {
    // The board is chosen ahead of the base SetUp, because the server built there must already
    // have an IDCT queue for the lookup below.
    familyCode = 72;  // Vidblk, IDCT, AVP and DRMDMA queues
    revision = 30;
    QueueServerFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the lookup would run on a half-built server.
    if (HasFatalFailure()) return;
    idct = pCmmqsPrimaryQueue(server, CMMQS_QUEUE_IDCT);
    ASSERT_NE(idct, nullptr);
    std::memset(&reply, 0xEE, sizeof reply);
    // Filled in here and not at its declaration, because the context does not exist until the base
    // SetUp has run.
    escape = CmmqsMmCaller{CmmqsCallPath::escape, context};
  }
  void TearDown() override {
    // An ASSERT that leaves a test early skips that test's own reset, and the forced probe failure
    // would then reach the next test.
    EngTestFailUserProbe(nullptr, 0);
    QueueServerFixture::TearDown();
  }
  // Returns 0 if the call stores no index, since the reply starts zeroed. The status check is an
  // EXPECT because a fatal assertion cannot be used in a function that returns a value.
  ULONG AllocMm(ULONG dwords, const CmmqsMmCaller& caller, ULONG flags = 0, CmmqsMmAllocReply* out = nullptr) {
    CmmqsMmAllocRequest rq{32, list, dwords, CMMQS_QUEUE_IDCT, flags, {}};
    CmmqsMmAllocReply rp{};
    EXPECT_EQ(ulCmmqsMmAlloc(server, &rq, &rp, caller), CMMQS_QS_DONE);
    if (out) *out = rp;
    return rp.index;
  }
  // All entry kinds start at 0, which the server treats as unused, so a caller fills in just the
  // entries it wants.
  CmmqsMmSubmitRequest SubmitRequest() {
    CmmqsMmSubmitRequest rq{};
    rq.size = sizeof rq;
    rq.list = list;
    return rq;
  }
  // Describes commands passed by address, to be copied at submission. The address travels in a
  // ULONG field, so it must fit in one.
  static void Words(CmmqsMmSubmitEntry* e, const ULONG* words, ULONG count) {
    e->kind = CMMQS_QUEUE_IDCT;
    e->flags = CMMQS_MMF_COMMAND_WORDS;
    e->buffer = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(words));
    e->dwords = count;
  }
  // Describes a buffer allocated earlier. The same field that holds an address for command words
  // holds a handle index here, and the absence of CMMQS_MMF_COMMAND_WORDS tells the two apart.
  static void Buffer(CmmqsMmSubmitEntry* e, ULONG index, ULONG dwords, ULONG flags = 0) {
    e->kind = CMMQS_QUEUE_IDCT;
    e->flags = flags;
    e->buffer = index;
    e->dwords = dwords;
  }
  CmmqsQueue* idct = nullptr;
  CmmqsMmSubmitReply reply{};
  CmmqsMmCaller escape{};
  // Lives in the fixture and not in user memory, so the kernel path accepts it as a source while
  // the escape path refuses it.
  const ULONG words[4] = {0, 0, 0, 0};
};

TEST_F(MmBuffers, TheEngineInterfaceNeedsItsSizeAStartedPrimaryAndNoSecondArgument) {
  CmmqsMmEngineInterface record{};
  record.size = 36;
  EXPECT_EQ(ulCmmqsGetEngineInterface(context, nullptr, &record), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(ulCmmqsGetEngineInterface(context, nullptr, nullptr), CMMQS_QS_BAD_ARGUMENT);
  record.size = 40;
  // A marker in a field the call must leave alone; it is compared after the call succeeds.
  record.untouched[1] = 7;
  int other = 0;
  EXPECT_EQ(ulCmmqsGetEngineInterface(context, &other, &record), CMMQS_QS_NOT_NOW);
  // With the queues stopped the answer is 32 and the record stays empty, so a caller cannot pick
  // up a server pointer from a failed request.
  chip->engineQueues.started = 0;
  EXPECT_EQ(ulCmmqsGetEngineInterface(context, nullptr, &record), 32u);
  EXPECT_EQ(record.server, nullptr);
  chip->engineQueues.started = 1;
  ASSERT_EQ(ulCmmqsGetEngineInterface(context, nullptr, &record), CMMQS_QS_DONE);
  EXPECT_EQ(record.server, server);
  EXPECT_EQ(record.untouched[1], 7u);

  // A buffer's whole road through the entry points.
  CmmqsMmAllocRequest alloc{32, list, 16, CMMQS_QUEUE_IDCT, 0, {}};
  CmmqsMmAllocReply allocated{};
  // The entry points take a pointer to the record's leading size word, which is why the address of
  // size is passed and not that of the record.
  ASSERT_EQ(record.AllocMmBuffer(server, &alloc.size, &allocated.size), CMMQS_QS_DONE);
  ASSERT_NE(allocated.index, 0u);
  CmmqsHeap* heap = idct->ibMemory.heap;
  ASSERT_NE(heap, nullptr);
  EXPECT_GE(allocated.cpu, heap->cpuAddress);
  EXPECT_LT(allocated.cpu, heap->cpuAddress + heap->size);
  // The index is a key into the chip's handle table, and it resolves to the slot inside the list
  // that owns the buffer.
  EXPECT_EQ(pvCmmqsHandleLookup(&chip->engineQueues.handleTable, allocated.index), &List(list)->mmSlots[0]);

  CmmqsMmSubmitRequest submit = SubmitRequest();
  Buffer(&submit.entries[0], allocated.index, 16);
  ASSERT_EQ(record.SubmitMmBuffers(server, &submit.size, &reply.size), CMMQS_QS_DONE);
  EXPECT_EQ(reply.results[0].kind, CMMQS_QUEUE_IDCT);
  EXPECT_EQ(reply.results[0].timestamp, 1);
  EXPECT_EQ(reply.results[1].kind, kGuard);  // unused entries are not written

  CmmqsMmFlushRequest flush{28, {}, {CMMQS_QUEUE_IDCT, 0, 0}};
  EXPECT_EQ(record.FlushMmQueues(server, &flush.size), CMMQS_QS_DONE);
  CmmqsMmQueryRequest query{};
  // Each query entry pairs a timestamp with a kind. The single submission above got stamp 1, so 1
  // is done, while 2 lies beyond anything issued.
  query.entries[0] = {1, CMMQS_QUEUE_IDCT, 0};
  query.entries[1] = {2, CMMQS_QUEUE_IDCT, 0};
  CmmqsMmQueryReply answered{};
  ASSERT_EQ(record.QueryMmBuffers(server, &query.size, &answered.size), CMMQS_QS_DONE);
  EXPECT_EQ(answered.entries[0].done, 1u);
  EXPECT_EQ(answered.entries[0].kind, CMMQS_QUEUE_IDCT);
  EXPECT_EQ(answered.entries[1].done, 0u);  // never issued

  CmmqsMmFreeRequest free{32, list, allocated.index, CMMQS_QUEUE_IDCT, {}};
  EXPECT_EQ(record.FreeMmBuffer(server, &free.size), CMMQS_QS_DONE);
  // Releasing twice is harmless: the second call finds no buffer and reports that nothing was
  // done, and the heap's used total stays at 0.
  EXPECT_EQ(record.FreeMmBuffer(server, &free.size), CMMQS_QS_NOTHING_DONE);
  EXPECT_EQ(heap->usedList.total, 0u);
  // The submit request still names the released index, which must no longer resolve to a buffer.
  EXPECT_EQ(record.SubmitMmBuffers(server, &submit.size, &reply.size), CMMQS_QS_BAD_ARGUMENT);
}

TEST_F(MmBuffers, ASubmitWithoutKindsWritesNothing) {
  CmmqsMmSubmitRequest rq = SubmitRequest();
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  // Compares the reply word by word, so a stray write to its size or padding would show as well as
  // one to a result.
  const ULONG* w = reinterpret_cast<const ULONG*>(&reply);
  for (ULONG i = 0; i < sizeof reply / 4; ++i) EXPECT_EQ(w[i], kGuard) << i;
  EXPECT_EQ(idct->GetTimestampRecord()->issued, 0);
}

TEST_F(MmBuffers, QueryModesTwoAndThreeAreRefused) {
  CmmqsMmQueryRequest rq{};
  rq.entries[0] = {1, CMMQS_QUEUE_IDCT, 0};
  CmmqsMmQueryReply rp{};
  for (ULONG mode : {2u, 3u}) {
    rq.mode = mode;
    EXPECT_EQ(ulCmmqsMmQuery(server, &rq, &rp), CMMQS_QS_NOTHING_DONE) << mode;
  }
  rq.mode = 0;
  // Back in an accepted mode, an unknown kind gives a different status from a refused mode, so
  // callers can tell the two apart.
  rq.entries[0].kind = 9;
  EXPECT_EQ(ulCmmqsMmQuery(server, &rq, &rp), CMMQS_QS_BAD_ARGUMENT);
}

TEST_F(MmBuffers, AForeignOrFreedBufferStopsTheRequestAndEarlierEntriesKeepTheirResults) {
  ULONG index = AllocMm(16, kKernelCaller);
  CmmqsMmSubmitRequest rq = SubmitRequest();
  Words(&rq.entries[0], words, 4);
  Buffer(&rq.entries[1], index + 1, 16);  // nobody's buffer
  // This entry is valid by itself; its result stays at the guard value because processing stops at
  // the bad entry before it.
  Buffer(&rq.entries[2], index, 16);
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(reply.results[0].timestamp, 1);
  EXPECT_EQ(reply.results[2].kind, kGuard);
  // Entry 0 took stamp 1 before the failure. Work already submitted is not rolled back, so a
  // caller must read the results even when the status is an error.
  EXPECT_EQ(idct->GetTimestampRecord()->issued, 1);

  // Another client's list is not the escape caller's; the kernel path reaches it.
  CmmqsOpenRequest other = request;
  ASSERT_TRUE(ulCmmqsOpenContext(&other));
  // Uses a second context on the same device. The list is looked up among that context's own lists
  // first, so the answer is an unknown list and not a bad buffer.
  CmmqsMmCaller stranger{CmmqsCallPath::escape, other.context};
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, stranger), CMMQS_QS_UNKNOWN_LIST);
  CmmqsMmFreeRequest free{32, list, index, CMMQS_QUEUE_IDCT, {}};
  EXPECT_EQ(ulCmmqsMmFree(server, &free, stranger), CMMQS_QS_UNKNOWN_LIST);
  ulCmmqsCloseContext(device, other.context);
}

TEST_F(MmBuffers, EscapeCommandWordsOutsideTheCallersReadableMemoryStopAtThatEntry) {
  auto* own = static_cast<ULONG*>(EngAllocUserMem(32, MakePoolTag("TEST")));
  ASSERT_NE(own, nullptr);
  CmmqsMmSubmitRequest rq = SubmitRequest();
  Words(&rq.entries[0], own, 4);
  Words(&rq.entries[1], own + 4, 4);
  // The allocation holds eight words, and entry 1 covers words 4 to 7. Failing the probe on word 7
  // alone shows that the whole range is checked and not just its start.
  EngTestFailUserProbe(own + 7, 4);
  ASSERT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, escape), CMMQS_QS_BAD_ARGUMENT);
  const ULONG ringAfterFirst = idct->ring.writeIndex;
  EXPECT_EQ(reply.results[0].timestamp, 1);
  EXPECT_EQ(idct->GetTimestampRecord()->issued, 1);  // no stamp for the refused entry
  // The forced failure is lifted, so the refusals that follow can come only from where the words
  // lie.
  EngTestFailUserProbe(nullptr, 0);

  // Words outside the caller's user memory, or running past its end, are refused as well.
  Words(&rq.entries[1], words, 4);
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, escape), CMMQS_QS_BAD_ARGUMENT);
  // Starts inside the allocation but needs words 6 to 9, while the last one is word 7.
  Words(&rq.entries[1], own + 6, 4);
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, escape), CMMQS_QS_BAD_ARGUMENT);
  // Three escape requests ran so far, and each one submitted entry 0 before stopping at entry 1,
  // which gives stamps 1, 2 and 3.
  EXPECT_EQ(idct->GetTimestampRecord()->issued, 3);

  // The kernel path copies its own words without a probe.
  std::memset(&reply, 0xEE, sizeof reply);
  Words(&rq.entries[1], words, 4);
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  EXPECT_NE(idct->ring.writeIndex, ringAfterFirst);
  // Stamps go out in entry order: entry 0 takes 4 in this request and entry 1 takes 5.
  EXPECT_EQ(reply.results[1].timestamp, 5);

  // Words with the free-after bit are refused.
  rq.entries[0].flags |= CMMQS_MMF_FREE_AFTER;
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_BAD_ARGUMENT);
  EngFreeUserMem(own);
}

TEST_F(MmBuffers, AKernelAddressIsHonouredOnlyOnTheKernelPath) {
  // The flag value 1 asks for a kernel address, which this list was not set up to give.
  CmmqsMmAllocRequest rq{32, list, 16, CMMQS_QUEUE_IDCT, 1, {}};
  CmmqsMmAllocReply rp{};
  ASSERT_FALSE(List(list)->stateFlags & CMMQS_QL_KERNEL_ADDRESS);
  EXPECT_EQ(ulCmmqsMmAlloc(server, &rq, &rp, kKernelCaller), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(rp.index, 0u);

  ULONG header[3] = {0, 0, 0};
  ULONG out[8] = {};
  // The same request succeeds through the escape because the flag is ignored there, and the
  // address returned is the list's own view of the heap plus the block's offset.
  ASSERT_EQ(ulCmmqsMmBufferOps(out, 32, &rq.size, server, header, 32, escape), CMMQS_QS_DONE);
  EXPECT_EQ(out[0], 32u);
  EXPECT_NE(out[1], 0u);
  EXPECT_EQ(out[2], List(list)->mmHeapCpu[CMMQS_QUEUE_IDCT] + static_cast<ULONG>(List(list)->mmSlots[0].block->offset));
}

TEST_F(MmBuffers, BufferOperationsNeedTheirExactSizesBeforeAnythingIsDone) {
  struct Case {
    // Sizes must match exactly, so a larger output is refused just like a short payload. Operation
    // 0 takes 32 bytes in and 32 out: 28 in fails, and so does 36 out.
    ULONG op, payload, output;
  } cases[] = {{0, 28, 32}, {0, 32, 36}, {1, 32, 4}, {2, 176, 84}, {2, 172, 88}, {3, 32, 0}, {4, 72, 60}, {5, 32, 32}};
  // The 0xAB fill shows whether a refused operation wrote to the output before its sizes were
  // checked.
  std::vector<BYTE> payload(256, 0), out(256, 0xAB);
  for (const Case& c : cases) {
    ULONG header[3] = {0, 0, c.op};
    EXPECT_EQ(ulCmmqsMmBufferOps(reinterpret_cast<ULONG*>(out.data()), c.output,
                                 reinterpret_cast<const ULONG*>(payload.data()), server, header, c.payload, escape),
              CMMQS_QS_BAD_ARGUMENT)
        << c.op << " " << c.payload << " " << c.output;
    EXPECT_EQ(out[0], 0xAB);
  }
  // Freeing for a kind the primary engine lacks.
  ULONG header[3] = {0, 0, 1};
  ULONG free[8] = {32, list, 1, 9};
  // Here the sizes are right, with 32 bytes in and no output, so the answer comes from the
  // operation itself and not from the size check.
  EXPECT_EQ(ulCmmqsMmBufferOps(nullptr, 0, free, server, header, 32, escape), 1u);
}

TEST_F(MmBuffers, TheCombinedSubmissionRunsTheQueueBufferAfterTheMultimediaEntries) {
  CmmqsQueueBufferRequest allocated = Allocate(4096);
  ASSERT_NE(allocated.bufferOut, 0u);
  // The request is a 16-byte head, 176 bytes of multimedia submission and 104 bytes of queue
  // buffer, 296 in all. The reply is 16, 88 and 104, which makes 208.
  std::vector<ULONG> payload(296 / 4, 0), out(208 / 4, 0);
  payload[0] = 296;
  auto* mm = reinterpret_cast<CmmqsMmSubmitRequest*>(payload.data() + 4);
  mm->size = 176;
  mm->list = list;
  auto* own = static_cast<ULONG*>(EngAllocUserMem(16, MakePoolTag("TEST")));
  Words(&mm->entries[0], own, 4);
  CmmqsQueueBufferRequest q = Request(64, 0, allocated.bufferOut);
  // Word 48 is byte 192, right behind the head and the multimedia part (16 + 176).
  std::memcpy(payload.data() + 48, &q, sizeof q);

  // One word short on either side is refused before anything is written, so the first reply word
  // is still 0.
  EXPECT_EQ(ulCmmqsSubmitMmAndQueue(server, out.data(), 292, payload.data(), 208, escape), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(ulCmmqsSubmitMmAndQueue(server, out.data(), 296, payload.data(), 204, escape), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(out[0], 0u);
  ASSERT_EQ(ulCmmqsSubmitMmAndQueue(server, out.data(), 296, payload.data(), 208, escape), CMMQS_QS_DONE);
  EXPECT_EQ(out[0], 208u);
  EXPECT_EQ(out[4], 88u);
  EXPECT_EQ(out[26], 104u);
  // Word 10 of the reply: four words of combined head, four words before the first result, and two
  // words into that result.
  EXPECT_EQ(out[4 + 4 + 2], CMMQS_QUEUE_IDCT);  // the first result's kind
  CmmqsQueueBufferRequest after;
  std::memcpy(&after, out.data() + 26, sizeof after);
  EXPECT_EQ(after.size, 104u);
  EXPECT_EQ(after.buffer, allocated.bufferOut);
  EXPECT_GT(after.timestamp, 0);
  EngFreeUserMem(own);
}

TEST_F(MmBuffers, IdctQueryAndRecordChecks) {
  ULONG record[26] = {};
  record[0] = 64;
  LONGLONG stamp = 1;
  // Copied bytewise because an array of ULONG need not have the alignment a 64-bit store wants.
  std::memcpy(reinterpret_cast<BYTE*>(record) + 24, &stamp, 8);
  EnableQueueOnAllEngines(idct);
  EXPECT_EQ(ulCmmqsProc75(context, 2, record), 0x10000u);  // not issued yet
  // Issues stamp 1 with no commands, which is enough for the same query to change from not issued
  // to done.
  ASSERT_EQ(idct->WriteFenceOnly(idct->NextTimestamp()), CMMQS_SUBMIT_OK);
  EXPECT_EQ(ulCmmqsProc75(context, 2, record), CMMQS_QS_DONE);
  record[0] = 60;
  EXPECT_EQ(ulCmmqsProc75(context, 2, record), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(ulCmmqsProc75(context, 1, nullptr), CMMQS_QS_DONE);
  CmmqsIdctRecord r{};
  r.size = 88;
  EXPECT_EQ(ulCmmqsProc75(context, 0, reinterpret_cast<ULONG*>(&r)), CMMQS_QS_BAD_ARGUMENT);  // no list
}

TEST_F(MmBuffers, IdctOperationSubmitsBlocksThenListBuffersAndParksTheBuffersToFree) {
  CmmqsQueueBufferRequest first = Allocate(4096), parked = Allocate(4096);
  CmmqsIdctRecord r{};
  r.size = 88;
  r.list = list;
  r.blockBytes[0] = 16;
  r.blocks[0] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(words));
  r.bufferBytes[0] = 64;
  r.buffers[0] = first.bufferOut;
  // This buffer is not submitted; it is handed over to be freed later.
  r.freeAfter[0] = parked.bufferOut;
  ASSERT_EQ(ulCmmqsProc75(context, 0, reinterpret_cast<ULONG*>(&r)), CMMQS_QS_DONE);
  EXPECT_EQ(r.idctTimestamp, 1);
  EXPECT_GT(r.bufferTimestamp, 0);
  EXPECT_EQ(chip->engineQueues.pendingFreeCount, 1u);
  // Parking takes the buffer off the list at once, so the client can no longer name it while it
  // waits for its release.
  EXPECT_EQ(pCmmqsFindQueueBuffer(server, List(list), parked.bufferOut), nullptr);
}

// Engine 1 is a second chip whose IDCT queue only records what reaches it.
class CountingQueue : public CmmqsQueue {
 public:
  CountingQueue() : CmmqsQueue(CMMQS_QUEUE_IDCT) {}
  void Kick() override { ++kicks; }
  void Stop() override {}
  ULONG GetReadIndex() override { return 0; }
  void SetWriteIndex(ULONG) override {}
  // Stays at 0, so as far as this queue reports, no positive stamp ever retires.
  const LONGLONG* GetRetiredTimestamp() override { return &retired; }
  void FillRing(ULONG*, ULONG) override {}
  ULONG* WriteFence(ULONG* at, LONGLONG) override { return at; }
  void SetSubmitTimestamp(LONGLONG stamp) override { told = stamp; }
  void SetEnabled(ULONG) override {}
  bool BeginSubmit() override {
    ++fences;  // only a fence reaches an engine outside the set
    return false;
  }
  // Records the flags first and then refuses, so a test sees what was passed although the whole
  // request fails.
  ULONG SubmitCommands(const ULONG*, ULONG, LONGLONG, ULONG entryFlags) override {
    ++submits;
    passed = entryFlags;
    return CMMQS_SUBMIT_REFUSED;
  }
  ULONG SubmitBuffer(CmmqsMultimediaBuffer*, ULONG, LONGLONG, ULONG entryFlags) override {
    ++submits;
    passed = entryFlags;
    return CMMQS_SUBMIT_REFUSED;
  }
  LONGLONG retired = 0, told = 0;
  // Starts at the guard value, because 0 would be a legitimate set of flags.
  ULONG passed = kGuard;
  int kicks = 0, fences = 0, submits = 0;
};

TEST_F(MmBuffers, AnEngineOfTheSetWithoutTheKindFailsAfterThePeersGotTheStamp) {
  CmmqsChip second{};
  second.header.device = device;
  CountingQueue counting;
  vCmmqsAppendQueue(&second.engineQueues, &counting);
  chip->linked[0] = chip;
  chip->linked[1] = &second;
  server->noticeByte |= CMMQS_QSB_SEVERAL_ENGINES;
  CmmqsMmSubmitRequest rq = SubmitRequest();
  // Bit 0 selects the real engine and bit 2 an engine with no chip linked. Engine 1 is linked but
  // left out, so it should receive the fence and no commands.
  rq.engineMask = 1u << 0 | 1u << 2;
  Words(&rq.entries[0], words, 4);
  const ULONG before = idct->ring.writeIndex;
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_NE(idct->ring.writeIndex, before);  // engine 0 ran the words
  EXPECT_EQ(counting.fences, 1);
  EXPECT_EQ(counting.submits, 0);

  // When engine 0 fails, engine 1 is kicked and told the stamp.
  rq.engineMask = 1u << 1;
  // In bytes this is 0xFFFFFFFC, the largest whole number of words that still fits in 32 bits, so
  // the refusal does not depend on the size wrapping round.
  rq.entries[0].dwords = 0x3FFFFFFF;  // larger than any ring
  server->noticeByte &= ~CMMQS_QSB_SEVERAL_ENGINES;  // engine 0 joins the set
  EXPECT_NE(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  EXPECT_EQ(counting.kicks, 1);
  EXPECT_EQ(counting.told, reply.results[0].timestamp);
  // The failure on engine 0 ends the entry before engine 1 is given commands, though it has still
  // been told the stamp so that the engines stay in step.
  EXPECT_EQ(counting.submits, 0);

  // The queue and the second chip are locals, so they must be unlinked before they go out of scope
  // and the base TearDown runs.
  vCmmqsUnlinkQueue(&second.engineQueues, &counting);
  std::memset(chip->linked, 0, sizeof chip->linked);
  server->noticeByte &= ~CMMQS_QSB_SEVERAL_ENGINES;
}

// --- Diagnostics ---------------------------------------------------------------------------

TEST_F(MmBuffers, EntryFlagBitsZeroAndOneReachEverySelectedQueue) {
  CmmqsChip second{};
  second.header.device = device;
  CountingQueue counting;
  vCmmqsAppendQueue(&second.engineQueues, &counting);
  chip->linked[0] = chip;
  chip->linked[1] = &second;
  server->noticeByte |= CMMQS_QSB_SEVERAL_ENGINES;
  CmmqsMmSubmitRequest rq = SubmitRequest();
  rq.engineMask = 1u << 0 | 1u << 1;
  Words(&rq.entries[0], words, 4);
  rq.entries[0].flags |= 3;
  // The status is not checked, because the counting queue refuses every submission; what matters
  // is the flags it recorded.
  ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller);
  EXPECT_EQ(counting.passed, 3u);  // the command-word bit is the server's own

  const ULONG index = AllocMm(16, kKernelCaller);
  ASSERT_NE(index, 0u);
  // The free-after bit is dropped on the way just as the command-word bit is, so of these flags
  // only the 2 reaches the queue.
  Buffer(&rq.entries[0], index, 16, CMMQS_MMF_FREE_AFTER | 2);
  ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller);
  EXPECT_EQ(counting.passed, 2u);
  EXPECT_EQ(counting.submits, 2);

  vCmmqsUnlinkQueue(&second.engineQueues, &counting);
  std::memset(chip->linked, 0, sizeof chip->linked);
  server->noticeByte &= ~CMMQS_QSB_SEVERAL_ENGINES;
}

// Adds surfaces backed by plain vectors, with a chosen owning process, so that a test can look
// directly at the bytes a request touched.
class Diagnostics : public MmBuffers {
 protected:
  // A payload of 0 means the vector's real size in bytes; another value lets a caller claim a
  // different length.
  ULONG Diagnose(std::vector<ULONG> rq, ULONG* out = nullptr, ULONG outSize = 0, ULONG payload = 0) {
    return ulCmmqsDiagnostics(out, outSize, payload ? payload : static_cast<ULONG>(rq.size() * 4), server, rq.data(),
                              escape);
  }
  // A surface of a client of `process` over `bytes` of `memory`, in the surface table.
  ULONG FakeSurface(ULONG process, std::vector<BYTE>* memory) {
    clients.push_back(CmmqsClient{});
    clients.back().process = process;
    fakes.push_back(CmmqsSurface{});
    CmmqsSurface& s = fakes.back();
    s.client = &clients.back();
    pCmmqsPoolAllocByMask(manager, 1u << CMMQS_POOL_FRAME_BUFFER, memory->size(), {32, 0}, nullptr, &s.main, false);
    EXPECT_NE(s.main.block, nullptr);
    s.size = memory->size();
    s.cpuAddress = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(memory->data()));
    // The table keeps a raw pointer into the fakes vector, so that vector must not reallocate
    // while the handle is in use.
    ULONG h = ulCmmqsHandleInsert(&device->surfaceManager->surfaces, &s);
    handles.push_back(h);
    taken.push_back(s.main);
    return h;
  }
  void TearDown() override {
    // The surfaces belong to this fixture and not to the server, so their slots are cleared before
    // the base TearDown can come across them.
    for (ULONG h : handles) device->surfaceManager->surfaces.slots[h] = nullptr;
    MmBuffers::TearDown();
  }
  ULONG Caller() { return ulCmmqsCallingProcess(device); }
  ULONGLONG Gpu(ULONG handle) {
    CmmqsSurface* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&device->surfaceManager->surfaces, handle));
    return ullCmmqsBlockGpuAddress(s->main.block, s->main.heap);
  }
  std::vector<CmmqsClient> clients = std::vector<CmmqsClient>();
  std::vector<CmmqsSurface> fakes = std::vector<CmmqsSurface>();
  std::vector<ULONG> handles = std::vector<ULONG>();

 public:
  Diagnostics() {
    // Surfaces point at clients, and the handle table points at surfaces. Reserving room up front
    // keeps those addresses valid for up to eight of each.
    clients.reserve(8);
    fakes.reserve(8);
  }
};

TEST_F(Diagnostics, AShortRequestPassesTheFirstCheckBySizeWordTrustWordOrMarker) {
  EXPECT_EQ(Diagnose({12, 0, 0}), 2048u);  // passes; no type word to read
  // The request is 12 bytes but its first word says 11, so it fails. Either a 1 in the third word
  // or the marker in the second makes up for the mismatch in the next two cases.
  EXPECT_EQ(Diagnose({11, 0, 0}), 64u);
  EXPECT_EQ(Diagnose({11, 0, 1}), 2048u);
  EXPECT_EQ(Diagnose({11, CMMQS_DIAG_MARKER, 0}), 2048u);
  EXPECT_EQ(Diagnose({0, 0, 0, 0}), 64u);
  ULONG out[2] = {};
  EXPECT_EQ(Diagnose({16, 0, 0, 0}, out, 8), CMMQS_OK);
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(out[1], chip->state);
  // The status reply is exactly 8 bytes, and a larger output is refused too.
  EXPECT_EQ(Diagnose({16, 0, 0, 0}, out, 12), 2048u);
  EXPECT_EQ(Diagnose({16, 0, 0, 99}), 4u);
}

TEST_F(Diagnostics, PendingEntriesOfAnEngineQueue) {
  std::vector<ULONG> out(66, 0);
  EXPECT_EQ(Diagnose({24, 0, 0, 5, 9, 0}, out.data(), 264), 1u);  // no such kind
  EnableQueueOnAllEngines(idct);
  ASSERT_EQ(idct->WriteFenceOnly(idct->NextTimestamp()), CMMQS_SUBMIT_OK);
  // Only stamp 1 was really written. Raising the issued count makes 2, 3 and 4 look pending: a
  // count of 3, the first entry 2 and the last 4.
  idct->GetTimestampRecord()->issued = 4;
  ASSERT_EQ(Diagnose({24, 0, 0, 5, CMMQS_QUEUE_IDCT, 0}, out.data(), 264), CMMQS_OK);
  EXPECT_EQ(out[1], 3u);
  EXPECT_EQ(out[2], 2u);
  EXPECT_EQ(out[4], 4u);
  // 65 issued less 1 retired leaves 64 pending, which is too many for one answer.
  idct->GetTimestampRecord()->issued = 1 + 64;
  EXPECT_EQ(Diagnose({24, 0, 0, 5, CMMQS_QUEUE_IDCT, 0}, out.data(), 264), 256u);
  // Restores the true count, since the engine was never given the stamps above 1.
  idct->GetTimestampRecord()->issued = 1;
}

TEST_F(Diagnostics, AFillReachesOnlyTheCallersSurfacesWithinTheirSize) {
  std::vector<BYTE> own(64, 0), foreign(64, 0);
  ULONG mine = FakeSurface(Caller(), &own);
  ULONG theirs = FakeSurface(Caller() + 1, &foreign);
  auto fill = [&](ULONG surface, ULONG element) {
    return Diagnose({40, 0, 0, 6, surface, 0, element, 0, 0x11223344, 0x55667788});
  };
  EXPECT_EQ(fill(theirs, 1), CMMQS_QS_BAD_ARGUMENT);
  EXPECT_EQ(foreign[0], 0);
  EXPECT_EQ(fill(mine, 3), 1u);
  EXPECT_EQ(own[0], 0);
  ASSERT_EQ(fill(mine, 8), CMMQS_OK);
  ULONGLONG last;
  std::memcpy(&last, own.data() + 56, 8);
  // The two pattern words are stored low word first, and the check on the last 8 of 64 bytes
  // proves that the fill ran to the end.
  EXPECT_EQ(last, 0x5566778811223344ull);
  ASSERT_EQ(fill(mine, 1), CMMQS_OK);
  // The 8-byte fill left 0x55 in this byte, so 0x44, the pattern's lowest byte, shows that the
  // second fill rewrote it.
  EXPECT_EQ(own[63], 0x44);
  EXPECT_EQ(fill(0x1FFF, 1), CMMQS_QS_BAD_ARGUMENT);
}

TEST_F(Diagnostics, ARegisterCopyRunsOnlyBetweenTheCallersOwnRanges) {
  std::vector<BYTE> a(0x1000), b(0x1000), c(0x1000);
  ULONG from = FakeSurface(Caller(), &a), to = FakeSurface(Caller(), &b), other = FakeSurface(Caller() + 1, &c);
  CmmqsWaitState* wait = pCmmqsWaitStateOf(chip);
  ASSERT_NE(wait, nullptr);
  auto copy = [&](ULONGLONG source, ULONGLONG destination, ULONGLONG size, ULONG* out) {
    std::vector<ULONG> rq(22, 0);
    rq[0] = 88;
    rq[3] = 8;
    std::memcpy(&rq[4], &source, 8);
    std::memcpy(&rq[6], &destination, 8);
    std::memcpy(&rq[8], &size, 8);
    rq[10] = 1;
    return Diagnose(rq, out, 104);
  };
  std::vector<ULONG> out(26, 0);
  const ULONG quiesces = wait->quiesces;
  EXPECT_EQ(copy(Gpu(from), Gpu(to), 0x1001, out.data()), 1u);  // one byte past the end
  EXPECT_EQ(copy(Gpu(from), Gpu(other), 0x100, out.data()), 1u);
  // Starting at offset 0x800, this size wraps the end round to offset 0x7EF, inside the surface.
  // Comparing the end address alone would let it through.
  EXPECT_EQ(copy(Gpu(from) + 0x800, Gpu(to), ~0ull - 0x10, out.data()), 1u);  // wraps
  // All three refusals come before the engines are quiesced, so a bad request does not disturb
  // running work.
  EXPECT_EQ(wait->quiesces, quiesces);
  EXPECT_EQ(out[0], 0u);
  // Offset 0x800 plus 0x800 bytes ends exactly at the surface's last byte, which is still allowed.
  ASSERT_EQ(copy(Gpu(from), Gpu(to) + 0x800, 0x800, out.data()), CMMQS_OK);
  EXPECT_EQ(out[0], 104u);
  EXPECT_GT(wait->quiesces, quiesces);
}

// Type 3 needs a current context; then the engines are quiesced and that context's client gives
// up the memory of its surfaces.
TEST_F(Diagnostics, AQuiesceEvictsTheSurfacesOfTheReportingContextsClient) {
  const ULONG handle = Alloc(OpenClient(context, true));
  CmmqsSurface* s = Surface(handle);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s->main.block, nullptr);
  // Either flag counts as eviction, so the test does not depend on which of the two ways the
  // memory was given up.
  constexpr ULONG kEvicted = CMMQS_SURF_MOVED | CMMQS_SURF_RELEASED;
  ASSERT_EQ(s->flags & kEvicted, 0u);
  EXPECT_EQ(Diagnose({20, 0, 0, 3, 0}), 1u);  // no context is current yet
  EXPECT_EQ(s->flags & kEvicted, 0u);

  ASSERT_EQ(ulCmmqsMakeContextCurrent(device, context), 1u);
  ASSERT_EQ(pCmmqsReportingContext(device), context);
  const ULONG quiesces = pCmmqsWaitStateOf(chip)->quiesces;
  EXPECT_EQ(Diagnose({20, 0, 0, 3, 0}), CMMQS_OK);
  EXPECT_GT(pCmmqsWaitStateOf(chip)->quiesces, quiesces);
  EXPECT_NE(s->flags & kEvicted, 0u);
  EXPECT_EQ(Diagnose({20, 0, 0, 3, 0}), CMMQS_OK);  // a second walk finds nothing left to move
  // Eviction takes the surface's memory but not its record, so the handle the client holds stays
  // valid.
  EXPECT_EQ(Surface(handle), s);
}

TEST_F(Diagnostics, ThroughTheEscapeTheHeaderSelectsTheGroup) {
  // Group 1 of 0x600501, type 0: the 12-byte header, then the request.
  ULONG in[3 + 4] = {0, 1, 0, 16, 0, 0, 0};
  ULONG out[2] = {};
  CmmqsEscapeCall call{context, 0x600501, sizeof in, in, sizeof out, out, CmmqsCallPath::escape};
  // The dispatcher returns its status XORed with a constant; applying the same XOR again gives the
  // plain value.
  EXPECT_EQ(ulCmmqsDispatchEscape(call) ^ CMMQS_ESCAPE_ENCODE, CMMQS_OK);
  EXPECT_EQ(out[0], 8u);
  in[1] = 3;
  EXPECT_EQ(ulCmmqsDispatchEscape(call) ^ CMMQS_ESCAPE_ENCODE, CMMQS_NOTHING_PRODUCED);
}

}  // namespace

namespace {

TEST_F(MmBuffers, WhileTheServerIsSuspendedSubmissionsOnlyCount) {
  ULONG control[8] = {32, 1, list};  // suspend
  ASSERT_EQ(ulCmmqsQueueControl(context, control), CMMQS_OK);
  ASSERT_EQ(chip->engineQueues.countOnly, 1);
  CmmqsMmSubmitRequest rq = SubmitRequest();
  Words(&rq.entries[0], words, 4);
  reply.results[0].timestamp = 5;
  const ULONG ring = idct->ring.writeIndex;
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  // In this state the stamp in the reply is simply raised by one, from 5 to 6, with no ring write
  // and no stamp issued by the queue.
  EXPECT_EQ(reply.results[0].timestamp, 6);
  EXPECT_EQ(idct->ring.writeIndex, ring);
  EXPECT_EQ(idct->GetTimestampRecord()->issued, 0);
  control[1] = 2;  // resume
  ASSERT_EQ(ulCmmqsQueueControl(context, control), CMMQS_OK);
  EXPECT_EQ(chip->engineQueues.countOnly, 0);
  EXPECT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  // The counted submission used up no real stamp, so the first one after resuming gets 1.
  EXPECT_EQ(reply.results[0].timestamp, 1);
}

}  // namespace

namespace {

// A full heap answers 1280 while nothing waits for release; once the engine has passed a
// free-after submission, the same request frees that block and takes its place.
TEST_F(MmBuffers, AFullHeapRetriesWithWhatTheEngineHasPassed) {
  CmmqsHeap* heap = idct->ibMemory.heap;
  ASSERT_NE(heap, nullptr);
  const ULONG unit = idct->lengthAlignment > 4 ? idct->lengthAlignment : 4;
  // Rounds the free bytes down to whole allocation units and then converts to words. With 1000
  // bytes free and a unit of 16, that is 992 bytes or 248 words.
  const ULONG whole = static_cast<ULONG>(heap->freeList.total) / unit * unit / 4;
  ASSERT_GT(whole, 0u);
  const ULONG big = AllocMm(whole, kKernelCaller);
  ASSERT_NE(big, 0u);
  CmmqsMmAllocRequest more{32, list, whole, CMMQS_QUEUE_IDCT, 0, {}};
  CmmqsMmAllocReply rp{};
  EXPECT_EQ(ulCmmqsMmAlloc(server, &more, &rp, kKernelCaller), CMMQS_QS_TIMED_OUT);
  EXPECT_EQ(rp.index, 0u);

  CmmqsMmSubmitRequest rq = SubmitRequest();
  // Four words are run, but the free-after flag hands back the whole block, which is what makes
  // room for an equally large request.
  Buffer(&rq.entries[0], big, 4, CMMQS_MMF_FREE_AFTER);
  ASSERT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  EXPECT_NE(heap->pendingList.links.first, nullptr);
  // The retry can reclaim the block only if the engine has passed this stamp, so the precondition
  // is asserted before the outcome is judged.
  ASSERT_GE(OldestRetiredTimestamp(idct), static_cast<ULONGLONG>(reply.results[0].timestamp));
  EXPECT_EQ(ulCmmqsMmAlloc(server, &more, &rp, kKernelCaller), CMMQS_QS_DONE);
  EXPECT_NE(rp.index, 0u);
}

// While the engine still holds the free-after buffer, the retry frees nothing and the second
// failure answers 256; once the engine has run it, the same request is served.
TEST_F(MmBuffers, AFullHeapWhoseBufferTheEngineStillHoldsAnswers256) {
  CmmqsHeap* heap = idct->ibMemory.heap;
  ASSERT_NE(heap, nullptr);
  const ULONG unit = idct->lengthAlignment > 4 ? idct->lengthAlignment : 4;
  const ULONG whole = static_cast<ULONG>(heap->freeList.total) / unit * unit / 4;
  const ULONG big = AllocMm(whole, kKernelCaller);
  ASSERT_NE(big, 0u);
  // The hold must be in place before the submission, or the engine could retire the stamp at once
  // and leave nothing pending.
  miniport.Engines().Hold(sim::AuxEngine::idct, true);
  CmmqsMmSubmitRequest rq = SubmitRequest();
  Buffer(&rq.entries[0], big, 4, CMMQS_MMF_FREE_AFTER);
  ASSERT_EQ(ulCmmqsMmSubmit(server, &rq, &reply, kKernelCaller), CMMQS_QS_DONE);
  ASSERT_NE(heap->pendingList.links.first, nullptr);
  ASSERT_LT(OldestRetiredTimestamp(idct), static_cast<ULONGLONG>(reply.results[0].timestamp));
  CmmqsMmAllocRequest more{32, list, whole, CMMQS_QUEUE_IDCT, 0, {}};
  CmmqsMmAllocReply rp{};
  // The status differs from that of a full heap with nothing pending, so a caller can tell that a
  // later attempt may succeed.
  EXPECT_EQ(ulCmmqsMmAlloc(server, &more, &rp, kKernelCaller), CMMQS_QS_NO_BLOCK);
  EXPECT_EQ(rp.index, 0u);
  EXPECT_NE(heap->pendingList.links.first, nullptr) << "the held block stays pending";
  miniport.Engines().Hold(sim::AuxEngine::idct, false);
  // No explicit release is made in between: the allocation itself collects the retired block and
  // then reuses its space.
  EXPECT_EQ(ulCmmqsMmAlloc(server, &more, &rp, kKernelCaller), CMMQS_QS_DONE);
  EXPECT_NE(rp.index, 0u);
}

}  // namespace
