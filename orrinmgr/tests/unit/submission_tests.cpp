// Submission: the patch list is walked, its allocations placed, the words patched and the buffer
// handed on; the context's submit operation is replaced so that the test sees what went out.
#include <cstring>
#include <vector>

#include "move_fixture.h"
#include "eng/eng_test.h"
#include "orrin/parts.h"

namespace {

// Runs submissions on the fixture's fake root and looks at the words that would have gone out.
// RecordSubmit takes the place of the context's submit operation, copies the first eight words and
// hands back a rising stamp, which the tests then look for in fence slots and lock words. The
// patch list lives in the fixture's vector, and a test fills it between Start and Submit. The
// escape test takes the outer entry instead, where it matters which process owns an allocation.
struct Submitted {
  std::vector<ULONG> words;  // the buffer's first words as they went out
  ULONG count = 0;
  ULONGLONG stamp = 0x500;
};
// The replaced operation is a plain function without an argument for test data, so it finds its
// record here.
Submitted* sent = nullptr;

// The first stamp handed out is 0x501 and the next ones rise by one, so a stored stamp tells which
// submission wrote it.
ULONG RecordSubmit(OrrinCallScope*, const ULONG*, OrrinAllocation* a, ULONGLONG* stamp) {
  ++sent->count;
  const ULONG* w = static_cast<const ULONG*>(a->current.cpuAddress);
  sent->words.assign(w, w + 8);
  *stamp = ++sent->stamp;
  return kOrrinOk;
}

struct SubmitTest : MoveTest {
  Submitted record;
  std::vector<OrrinPatchEntry> list;
  OrrinAllocation* buffer = nullptr;
  void SetUp() override { MoveTest::SetUp(); }
  void TearDown() override {
    sent = nullptr;
    MoveTest::TearDown();
  }
  // Up has to come first, since the lines after it use the scope's context and New. The buffer's
  // gpu0 part points into the vector's storage, so growing list after Start could leave that
  // address stale; entries × 16 bytes is the capacity the list walk must respect.
  void Start(ULONG familyType, ULONG chip, ULONG entries = 8) {
    Up(familyType, chip);
    sent = &record;
    scope.context->operations.pfnSubmitCommandBuffer = RecordSubmit;
    buffer = New(kKind1, 4096);
    ASSERT_NE(nullptr, buffer);
    buffer->current.flags |= 0x8;
    list.assign(entries, OrrinPatchEntry{});
    buffer->gpu0.cpuAddress = list.data();
    buffer->gpu0.size = entries * 16;
    for (ULONG i = 0; i < 8; ++i) Words()[i] = 0xAAAA0000 + i;
  }
  ULONG* Words() { return static_cast<ULONG*>(buffer->current.cpuAddress); }
  // Calls the submit body with the buffer already looked up. The reply starts with its size, 72;
  // word 2 brings back the fence slot and word 3 its generation.
  ULONG Submit(ULONG bytes = 64, ULONG* slot = nullptr, ULONG flags = 0, ULONG* generation = nullptr) {
    ULONG request[16] = {64, 0, buffer->handle, bytes, flags};
    ULONG reply[18] = {72};
    const ULONG status = ulOrrinSubmitBody(&scope, reinterpret_cast<const BYTE*>(request),
                                           reinterpret_cast<BYTE*>(reply), 72, buffer);
    if (slot) *slot = reply[2];
    if (generation) *generation = reply[3];
    return status;
  }
};

TEST_F(SubmitTest, AnEmptyListSubmitsTheBufferUntouched) {
  // The list is all zeros: a first entry with handle 0 and offset 0 counts as an empty list, not
  // as a bad handle.
  Start(6, 71);
  ULONG slot = 0;
  ASSERT_EQ(kOrrinOk, Submit(64, &slot));
  EXPECT_EQ(1u, record.count);
  EXPECT_EQ(0xAAAA0000u, record.words[0]);
  EXPECT_EQ(1u, slot);
  const OrrinFenceSlot* s = pOrrinFenceSlot(&scope, 1);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(record.stamp, s->stamp);
  EXPECT_EQ(buffer->handle, s->allocationHandle);
}

TEST_F(SubmitTest, TheTwoHundredthFenceOpensTheNextGenerationAtSlotOne) {
  Start(6, 71);
  ULONG slot = 0, generation = 0;
  for (ULONG n = 1; n < 200; ++n) {
    ASSERT_EQ(kOrrinOk, Submit(64, &slot, 0, &generation));
    ASSERT_EQ(n, slot);
    ASSERT_EQ(0u, generation);
  }
  // Slots 1 to 199 were used in generation 0, so fence 200 wraps to slot 1 and raises the
  // generation. The last-fence value holds the slot in its low half and the generation in its high
  // half.
  ASSERT_EQ(kOrrinOk, Submit(64, &slot, 0, &generation));
  EXPECT_EQ(1u, slot) << "slot 0 is never used";
  EXPECT_EQ(1u, generation);
  const OrrinFenceSlot* s = pOrrinFenceSlot(&scope, 1);
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(record.stamp, s->stamp) << "the reused slot holds the newest fence";
  EXPECT_EQ(1u, s->generation);
  EXPECT_EQ(1ull | 1ull << 32, ullOrrinLastFenceSlot(&scope));
  EXPECT_EQ(nullptr, pOrrinFenceSlot(&scope, 0));
}

// A counted submission (flag bit 0) advances the work queue's time and sets its pacing value from the
// fences recorded since the last counted one, halved and kept within 12..198.
TEST_F(SubmitTest, CountedSubmissionsPaceTheWorkQueue) {
  Start(6, 71);
  OrrinWorkQueue* q = fake.root->workQueue;
  ASSERT_NE(nullptr, q);
  q->stateWord |= 1;
  q->flags |= 1;
  q->pacing = 0;
  const ULONG time = q->counters[0];
  ASSERT_EQ(kOrrinOk, Submit());
  EXPECT_EQ(time, q->counters[0]) << "an uncounted submission leaves the time";
  EXPECT_EQ(0u, q->pacing);
  struct Case {
    ULONG earlierFences;  // recorded before the counted submission, besides its own
    ULONG pacing;
  } cases[] = {{0, 12}, {59, 30}, {400, 198}};
  ULONG expectedTime = time;
  for (const Case& c : cases) {
    // The submission's own fence counts: 59 + 1 = 60 halves to 30, and 400 + 1 = 401 halves to 200
    // and is cut to 198. The first case comes out below 12 and is raised to it. The cases share
    // one queue, so the figures rely on a counted submission starting the count anew.
    for (ULONG n = 0; n < c.earlierFences; ++n) vOrrinRecordFence(&scope, fake.root->submission, 0, n, 0, nullptr, 0);
    ASSERT_EQ(kOrrinOk, Submit(64, nullptr, 1));
    EXPECT_EQ(++expectedTime, q->counters[0]);
    EXPECT_EQ(c.pacing, q->pacing) << c.earlierFences;
  }
  // A patched submission is paced too.
  OrrinAllocation* target = New(kKind1, 4096);
  list[0] = {0x12000000, target->handle, 0, 0};
  for (ULONG n = 0; n < 99; ++n) vOrrinRecordFence(&scope, fake.root->submission, 0, n, 0, nullptr, 0);
  ASSERT_EQ(kOrrinOk, Submit(64, nullptr, 1));
  EXPECT_EQ(++expectedTime, q->counters[0]);
  EXPECT_EQ(50u, q->pacing);
  q->stateWord &= ~1u;
  ASSERT_EQ(kOrrinOk, Submit(64, nullptr, 1));
  EXPECT_EQ(expectedTime, q->counters[0]) << "no pacing without a valid work-queue state";
}

TEST_F(SubmitTest, EntriesArePatchedAndTheOffsetZeroEntryEndsTheList) {
  Start(6, 71);
  OrrinAllocation* target = New(kKind1, 8192, false);
  // Family 6: row 18 type 8 (clear bit 0), row 4 type 1 with mask 0xFFFFFF00, row 7 absent (type 0).
  list[0] = {0x12000000, target->handle, 0x1, 8};
  list[1] = {0x07000000, target->handle, 0x5, 12};
  // Offset 0 ends the list, yet this entry is still patched, so a patch to word 0 has to stand
  // last.
  list[2] = {0x04000000, target->handle, 0x10, 0};
  list[3] = {0x12000000, target->handle, 0, 16};  // after the end: never read
  ASSERT_EQ(kOrrinOk, Submit());
  ASSERT_TRUE(target->stateFlags & kAllocPlaced) << "the named allocation was placed first";
  const ULONG a0 = static_cast<ULONG>(target->current.gpuAddress);
  EXPECT_EQ((a0 & 0xFFFFFF00) | 0x10, record.words[0]);
  EXPECT_EQ((a0 + 1) & ~1u, record.words[2]);
  EXPECT_EQ(0xAAAA0003u, record.words[3]) << "a rule of type 0 patches nothing";
  EXPECT_EQ(0xAAAA0004u, record.words[4]);
  // The allocation ends up busy with bit 0x80 clear; refused lists must leave that bit clear as
  // well.
  EXPECT_EQ(kAllocBusy, target->stateFlags & (kAllocBusy | 0x80));
  EXPECT_EQ(record.stamp, target->current.lockWords[0]);
  EXPECT_EQ(4u, target->usageType) << "the last rule that patched it";
}

// Family 4: row 17 is type 4, row 11 type 1 over the whole word.
TEST_F(SubmitTest, ATypeFourEntryKeepsItsWordAndARepeatedAllocationCountsOnce) {
  Start(3, 57);
  OrrinAllocation* a = New(kKind1, 4096);
  OrrinWorkQueue* q = fake.root->workQueue;
  ASSERT_NE(nullptr, q);
  a->stateFlags |= 0x4000000;  // moved by a demotion
  const ULONGLONG demoted = q->demotedSubmitted;
  // The top byte of the code picks the row: 0x0B is 11 and 0x11 is 17. Word order in the buffer is
  // free, apart from the entry for offset 0.
  list[0] = {0x0B000000, a->handle, 0x10, 4};
  list[1] = {0x11000000, a->handle, 0x5, 8};
  list[2] = {0x0B000000, a->handle, 0x20, 0};
  ASSERT_EQ(kOrrinOk, Submit());
  const ULONG a0 = static_cast<ULONG>(a->current.gpuAddress);
  EXPECT_EQ(a0 + 0x20, record.words[0]);
  EXPECT_EQ(a0 + 0x10, record.words[1]);
  EXPECT_EQ(0xAAAA0002u, record.words[2]) << "the type-4 word as the client wrote it";
  EXPECT_EQ(demoted + a->size, q->demotedSubmitted) << "once, for three entries";
  EXPECT_EQ(record.stamp, a->current.lockWords[0]);
  EXPECT_EQ(0u, a->stateFlags & 0x80);
}

TEST_F(SubmitTest, BadListsAnswer20AndNothingIsPatchedOrSent) {
  // With a capacity of two entries, a list whose second offset is not 0 runs out without an end.
  Start(6, 71, 2);
  OrrinAllocation* target = New(kKind1, 4096);
  struct Case {
    OrrinPatchEntry first, second;
    ULONG bytes;
  } cases[] = {
      {{0x12000000, target->handle, 0, 8}, {0x12000000, target->handle, 0, 64}, 64},  // offset + 4 past the bytes
      {{0x12000000, target->handle, 0, 8}, {0x12000000, target->handle, 0, 12}, 64},  // no end within capacity
      {{0x12000000, 0, 0, 8}, {0x12000000, target->handle, 0, 0}, 64},                // handle 0
      {{0x12000000, 0x777, 0, 8}, {0x12000000, target->handle, 0, 0}, 64},            // no such allocation
      {{0x12000000, target->handle, 0, 8}, {0x12000000, target->handle, 0, 0}, 8192},  // bytes past the buffer
  };
  for (const Case& c : cases) {
    list[0] = c.first;
    list[1] = c.second;
    EXPECT_EQ(20u, Submit(c.bytes));
    // In the first two cases the entry at offset 8 is valid by itself. Word 2 (8 / 4) staying as
    // it was shows that the whole list is checked before the first patch.
    EXPECT_EQ(0xAAAA0002u, Words()[2]);
    EXPECT_EQ(0xAAAA0000u, Words()[0]);
    EXPECT_EQ(0u, target->stateFlags & 0x80);
  }
  EXPECT_EQ(0u, record.count);
}

TEST_F(SubmitTest, PairsNeedTheSameAllocationBeforeEitherWordIsWritten) {
  Start(8, 100);
  OrrinAllocation* a = New(kKind1, 4096);
  OrrinAllocation* b = New(kKind1, 4096);
  // Family 8: row 134 type 1 (0xFFFFFFFF), row 97 type 16 (0xFF).
  list[0] = {0x86001000, a->handle, 0x10, 8};
  list[1] = {0x61000000, b->handle, 0x100, 12};
  list[2] = {0x86000000, a->handle, 0, 0};
  EXPECT_EQ(30u, Submit());
  EXPECT_EQ(0xAAAA0002u, Words()[2]);
  EXPECT_EQ(0xAAAA0003u, Words()[3]);
  EXPECT_EQ(0u, record.count);
  list[1].handle = a->handle;
  ASSERT_EQ(kOrrinOk, Submit());
  const ULONGLONG address = a->current.gpuAddress + 0x10;
  EXPECT_EQ(static_cast<ULONG>(address), record.words[2]);
  EXPECT_EQ(0x100u | ((a->current.gpuAddress >> 32) & 0xFF), record.words[3]);
}

TEST_F(SubmitTest, The32BitWriterRefusesType25) {
  Start(8, 100);
  OrrinAllocation* a = New(kKind1, 4096);
  list[0] = {0x8C000000, a->handle, 0, 0};  // row 140, type 25
  ASSERT_TRUE(bOrrinSelectPatchWriter(&scope));
  ASSERT_EQ(kOrrinOk, Submit()) << "families 7 and 8 take the 64-bit writer";
  // The writer is chosen from bit 0 of familyFlags, so the selection is repeated after the bit is
  // cleared. Type 25 is then refused with 23 and the count of sent buffers stays at 1.
  fake.root->info->familyFlags &= ~1u;
  ASSERT_TRUE(bOrrinSelectPatchWriter(&scope));
  EXPECT_EQ(23u, Submit());
  EXPECT_EQ(1u, record.count);
}

TEST_F(SubmitTest, ThroughTheEscapeOnlyTheCallersAllocationsMayBeNamed) {
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  Start(6, 71);
  const ULONG mine = context;
  // A second process creates its own context, and the fixture's context member is switched for the
  // one New call so that the allocation belongs there. Both are switched back before the
  // submission.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x200));
  std::vector<ULONG> request(16, 0), reply(16, 0);
  request[0] = reply[0] = 64;
  ASSERT_EQ(kOrrinOk, ulOrrinCreateContext(kPrimary, 0, request.data(), reply.data()));
  context = reply[1];
  OrrinAllocation* theirs = New(kKind1, 4096);
  context = mine;
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
  list[0] = {0x12000000, theirs->handle, 0, 0};
  // The escape puts a status in front of the reply: out[0] is the status and out[1] the size word
  // of the 72-byte reply, hence 1 + 18 dwords. The escape itself returns 0x900001 even though the
  // submission inside is refused with 20.
  std::vector<ULONG> in = {64, mine, buffer->handle, 64, 0}, out(1 + 18, 0);
  in.resize(16, 0);
  out[1] = 72;
  ASSERT_EQ(0x900001u, ulOrrinEscape(kPrimary, 0x900130, 64, in.data(), out.size() * 4, out.data()));
  EXPECT_EQ(20u, out[0]);
  EXPECT_EQ(0xAAAA0000u, Words()[0]);
  EXPECT_EQ(0u, record.count);
  std::vector<ULONG> tableReply(18, 0);
  tableReply[0] = 72;
  EXPECT_EQ(kOrrinOk, ulOrrinSubmitCommands(kPrimary, 0, in.data(), tableReply.data())) << "the table keeps its lookup";
  EXPECT_EQ(1u, record.count);
  EXPECT_EQ((static_cast<ULONG>(theirs->current.gpuAddress) + 0) & ~1u, record.words[0]);
  EngTestSetCurrentProcessId(nullptr);
}

}  // namespace
