// GPU copy paths on a family-4 adapter: the copy module's blit writes its rectangles into a submitted
// command buffer, the engine routine's checks, the second-engine choice and the inline-data packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "move_fixture.h"
#include "sim/register_writes.h"
#include "copymod/bc_private.h"

namespace {

// Runs the copy paths against services that record each call, so a test acts through the engine
// `e` and then reads what reached `fake.services`. `submitted` keeps the command words and
// `Count(n)` the calls of service n; in these tests 2 takes command space, 3 gives it back and 8
// submits. Setup may already have made such calls, so tests note a count first and compare with it
// afterwards.
struct GpuPathTest : MoveTest {
  OrrinCopyEngine* e = nullptr;
  void SetUp() override {
    MoveTest::SetUp();
    Up(3, 57);  // family 4
    e = pOrrinCopyEngine(&scope);
    ASSERT_NE(nullptr, e);
    ASSERT_NE(nullptr, e->pfnModuleCopy) << "the copy module was created";
    // No fence lies beyond this value, so a copy with kXferWait finds its fence reached.
    fake.services.reachedFence = ~0ull;
  }
  // Register writes of the last submitted command buffer.
  std::vector<sim::RegisterWrite> LastWrites() {
    // A fatal assertion needs a function returning void, so emptiness is reported here and the
    // next line returns early; `back()` on an empty vector would be undefined.
    EXPECT_FALSE(fake.services.submitted.empty());
    if (fake.services.submitted.empty()) return {};
    const auto& words = fake.services.submitted.back();
    const auto d = sim::DecodeRegisterWrites(words.data(), words.size());
    EXPECT_TRUE(d.ok) << d.error;
    return d.writes;
  }
  // The value of the n-th write to a register, or ~0 when there is none.
  static ULONG Value(const std::vector<sim::RegisterWrite>& writes, ULONG reg, size_t n = 0) {
    for (const auto& w : writes) {
      // `n` counts down on a matching register alone, because the right side of && is skipped
      // otherwise. With n = 1 the first match compares 1 with 0 and leaves n at 0, and the second
      // match is returned.
      if (w.reg == reg && n-- == 0) return w.value;
    }
    return ~0u;
  }
  static size_t Count(const std::vector<sim::RegisterWrite>& writes, ULONG reg) {
    size_t n = 0;
    for (const auto& w : writes) n += w.reg == reg;
    return n;
  }
  static ULONGLONG StampOf(const OrrinAllocation* a) {
    // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Words 1 and 0 holding 2 and 5 give 0x200000005.
    return static_cast<ULONGLONG>(a->current.lockWords[1]) << 32 | a->current.lockWords[0];
  }
};

// The 16480 bytes split into two rows of 8192, addressed as 2048 elements of 4 bytes, and one row
// of 96 single bytes. A rectangle takes 18 register writes, hence 36 in all, and `Value(..., 1)`
// reads the second rectangle.
TEST_F(GpuPathTest, TheBlitPathWritesTheLinearShapeAsTwoDimensionalCopies) {
  OrrinAllocation* a = New(kKind1, 16384 + 96);
  OrrinAllocation* b = New(kKind1, 16384 + 96);
  ASSERT_TRUE(a && b);
  const size_t submits = fake.services.submitted.size();
  ASSERT_TRUE(bOrrinModuleBlitCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr));
  ASSERT_EQ(submits + 1, fake.services.submitted.size());
  const auto writes = LastWrites();
  ASSERT_EQ(36u, writes.size()) << "two rows of 8192 bytes, then 96 bytes: two rectangles";
  const ULONG source = static_cast<ULONG>(a->current.gpuAddress);
  const ULONG destination = static_cast<ULONG>(b->current.gpuAddress);
  EXPECT_EQ(source, Value(writes, 0x056B));
  EXPECT_EQ(destination, Value(writes, 0x0501));
  EXPECT_EQ(8192u, Value(writes, 0x056C));
  EXPECT_EQ(6u << 8 | 0x52CC30FF, Value(writes, 0x051B)) << "4-byte elements";
  EXPECT_EQ(2u << 16 | 2048, Value(writes, 0x050F));
  EXPECT_EQ(source + 16384, Value(writes, 0x056B, 1)) << "the remainder follows the rows";
  EXPECT_EQ(destination + 16384, Value(writes, 0x0501, 1));
  EXPECT_EQ(2u << 8 | 0x52CC30FF, Value(writes, 0x051B, 1)) << "bytes";
  EXPECT_EQ(1u << 16 | 96, Value(writes, 0x050F, 1));
  // Two untouched stamps would also be equal, so the comparison below means something only once
  // one is known to be non-zero.
  EXPECT_NE(0u, StampOf(a));
  EXPECT_EQ(StampOf(a), StampOf(b)) << "both sides carry the copy's fence";
}

// Kind 3 lands in pool 3, and the waited copy gains a second pass that copies the destination's
// first element onto itself. The expected count is two rectangles of 18 writes plus 2 at the end
// of the batch.
TEST_F(GpuPathTest, AWaitedCopyIntoTheWriteCombinedApertureClosesOnTheDestinationAlone) {
  OrrinAllocation* a = New(kKind1, 4096);
  OrrinAllocation* b = New(kKind3, 4096);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(3u, b->pool);
  a->current.lockWords[0] = 0x77;  // the source's own stamp is replaced by the copy's
  ASSERT_TRUE(bOrrinModuleBlitCopy(1, kXferWait, &scope, a, nullptr, b, nullptr, nullptr));
  const auto writes = LastWrites();
  ASSERT_EQ(38u, writes.size()) << "the bytes, the one-element closing copy and the end of the batch";
  const ULONG destination = static_cast<ULONG>(b->current.gpuAddress);
  EXPECT_EQ(destination, Value(writes, 0x056B, 1)) << "the closing copy reads the destination";
  EXPECT_EQ(destination, Value(writes, 0x0501, 1)) << "and writes it back onto itself, not onto the source";
  EXPECT_EQ(6u << 8 | 0x52CC30FF, Value(writes, 0x051B, 1)) << "one 4-byte element";
  EXPECT_EQ(1u << 16 | 1, Value(writes, 0x050F, 1));
  EXPECT_EQ(1u, Count(writes, 0x05C8)) << "the last pass ends with a flush and wait";
  EXPECT_NE(0x77u, a->current.lockWords[0]);
}

// A module copy that fills its space: it writes two dwords and answers "no space" while the buffer
// already holds something, as a long clip list would.
ULONG g_moduleCalls = 0;
// The call counter selects the behaviour, so a test must set `g_moduleCalls` to 0 before
// installing this routine: the first call writes and answers 2, later calls succeed without
// writing anything.
ULONG FillingCopy(void*, BcSubmission*, BYTE** cmd, ULONG* bytes) {
  ++g_moduleCalls;
  if (g_moduleCalls == 1) {
    reinterpret_cast<ULONG*>(*cmd)[0] = 0x0501;
    reinterpret_cast<ULONG*>(*cmd)[1] = 7;
    *cmd += 8;
    *bytes -= 8;
    return 2;
  }
  return kBcOk;
}
// Answers 2 with the cursor where it was. If an empty buffer is too small, another of the same
// size cannot help, so the caller has to give up.
ULONG NeverFits(void*, BcSubmission*, BYTE**, ULONG*) {
  ++g_moduleCalls;
  return 2;
}

// Answer 2 has two outcomes, told apart by whether anything was written. After a partial write the
// caller submits those dwords, takes another buffer and calls again; after no write it releases
// the buffer and fails.
TEST_F(GpuPathTest, AnswerTwoSubmitsWhatWasWrittenAndCallsAgainWithFreshSpace) {
  OrrinAllocation* a = New(kKind1, 4096);
  OrrinAllocation* b = New(kKind1, 4096);
  g_moduleCalls = 0;
  e->pfnModuleCopy = FillingCopy;
  const size_t submits = fake.services.submitted.size(), gets = fake.services.Count(2);
  ASSERT_TRUE(bOrrinModuleBlitCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr));
  EXPECT_EQ(2u, g_moduleCalls);
  ASSERT_EQ(submits + 2, fake.services.submitted.size());
  EXPECT_EQ((std::vector<ULONG>{0x0501, 7}), fake.services.submitted[submits]);
  EXPECT_EQ(gets + 2, fake.services.Count(2)) << "the refill is a buffer of the same size";
  EXPECT_EQ(0x2000u, fake.services.Last(2)->words[5]) << "8 KB without a sub-rectangle list";

  g_moduleCalls = 0;
  e->pfnModuleCopy = NeverFits;
  const size_t releases = fake.services.Count(3);
  EXPECT_FALSE(bOrrinModuleBlitCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr));
  EXPECT_EQ(1u, g_moduleCalls) << "no endless refills for a copy that fits no buffer";
  EXPECT_EQ(releases + 1, fake.services.Count(3));
}

TEST_F(GpuPathTest, AWaitedCopyWhoseFenceIsNotReachedFailsAfterSubmitting) {
  OrrinAllocation* a = New(kKind1, 4096);
  OrrinAllocation* b = New(kKind1, 4096);
  // The copy's fence is not reached, so the wait fails, but only after the submission: a caller
  // may not read FALSE as a sign that nothing was sent to the engine.
  fake.services.reachedFence = 0;
  const size_t submits = fake.services.submitted.size();
  EXPECT_FALSE(bOrrinModuleBlitCopy(1, kXferWait, &scope, a, nullptr, b, nullptr, nullptr));
  EXPECT_EQ(submits + 1, fake.services.submitted.size());
}

// Source and destination are the same range of one allocation. The unchanged count of service 2
// fixes the order of steps: a later check would already hold a buffer and have to give it back.
TEST_F(GpuPathTest, TheEngineRoutineDeclinesOverlapBeforeTakingCommandSpace) {
  OrrinAllocation* a = New(kKind1, 8192);
  const size_t gets = fake.services.Count(2);
  EXPECT_FALSE(bOrrinModuleEngineCopy(1, 0, &scope, a, nullptr, a, nullptr, nullptr));
  EXPECT_EQ(gets, fake.services.Count(2));
}

// Once space is taken, a failure has to account for it: one get is matched by one release. The
// destination's stamp stays 0, because a stamp would name a fence that no submission carries.
TEST_F(GpuPathTest, TheEngineRoutineGivesItsBufferBackWhenTheModuleCannotServeIt) {
  OrrinAllocation* a = New(kKind1, 8192);
  OrrinAllocation* b = New(kKind1, 8192);
  const size_t gets = fake.services.Count(2), releases = fake.services.Count(3), submits = fake.services.Count(8);
  e->pfnModuleBlit = [](void*, BcSubmission*, BYTE**, ULONG*) -> ULONG { return kBcUnsupported; };
  EXPECT_FALSE(bOrrinModuleEngineCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr));
  EXPECT_EQ(gets + 1, fake.services.Count(2));
  EXPECT_EQ(releases + 1, fake.services.Count(3));
  EXPECT_EQ(submits, fake.services.Count(8)) << "nothing of a failed copy is submitted";
  EXPECT_EQ(0u, StampOf(b));
}

// Here the module's own routine runs and its packets are decoded. 8192 bytes form one rectangle of
// eight rows of 1024, so a single draw packet, opcode 0x29, is expected. The addresses are
// compared without their low five bits.
TEST_F(GpuPathTest, TheEngineRoutineDrawsThroughTheModulesThreeDimensionalBlit) {
  OrrinAllocation* a = New(kKind1, 8192);
  OrrinAllocation* b = New(kKind1, 8192);
  const size_t submits = fake.services.Count(8);
  ASSERT_TRUE(bOrrinModuleEngineCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr));
  EXPECT_EQ(submits + 1, fake.services.Count(8));
  const auto& words = fake.services.submitted.back();
  const auto d = sim::DecodeRegisterWrites(words.data(), words.size());
  ASSERT_TRUE(d.ok) << d.error;
  size_t draws = 0;
  for (const auto& p : d.packets) draws += p.opcode == 0x29;
  EXPECT_EQ(1u, draws) << "one rectangle, one point sprite";
  EXPECT_EQ(static_cast<ULONG>(a->current.gpuAddress) & ~0x1Fu, Value(d.writes, 0x1150)) << "the source is sampled";
  EXPECT_EQ(static_cast<ULONG>(b->current.gpuAddress) & ~0x1Fu, Value(d.writes, 0x138A)) << "the destination is drawn into";
}

// Two sizes are tried: 8192 is eight full rows of 1024, while 8208 leaves 16 bytes, which is no
// multiple of 32. The second copy must fail before the module is called, so the call count stays
// at 1.
TEST_F(GpuPathTest, TheEngineRoutineWantsMultiplesOf32) {
  OrrinAllocation* a = New(kKind1, 8192);
  OrrinAllocation* b = New(kKind1, 8192 + 16);  // the smaller size rules: 8192
  ULONG calls = 0;
  // The replacement routine has no captures and can reach only static storage, so a static pointer
  // leads it to this run's counter.
  static ULONG* s_calls;
  s_calls = &calls;
  e->pfnModuleBlit = [](void*, BcSubmission*, BYTE**, ULONG*) -> ULONG {
    ++*s_calls;
    return kBcOk;
  };
  EXPECT_TRUE(bOrrinModuleEngineCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr));
  EXPECT_EQ(1u, calls) << "eight rows of 1024 bytes, no remainder";
  a->size = b->size = 8192 + 16;
  EXPECT_FALSE(bOrrinModuleEngineCopy(1, 0, &scope, a, nullptr, b, nullptr, nullptr)) << "a remainder of 16";
  EXPECT_EQ(1u, calls);
}

TEST_F(GpuPathTest, TheSecondEngineTakesTheEngineRoutineWithoutABlitLibraryRoutine) {
  OrrinAllocation* a = New(kKind1, 4096);
  OrrinAllocation* b = New(kKind1, 4096);
  static ULONG s_calls;
  // Set apart from the declaration, because a static is initialised once and a repeated run in the
  // same process would go on from the old count.
  s_calls = 0;
  EXPECT_EQ(reinterpret_cast<OrrinEngineCopyRoutine>(ulOrrinModuleEngineRoutine), e->pfnEngineCopy);
  e->pfnEngineCopy = [](const OrrinTransferRequest*) -> ULONG { return ++s_calls; };
  const OrrinTransferRequest r{&scope, 1, 0, a, nullptr, b, nullptr};
  // The flag is set although the test installs no blit library routine, and the choice still falls
  // on `pfnEngineCopy`. Once that slot is empty too, the answer is FALSE.
  e->BcFlags |= kBcBlitLibrary;
  EXPECT_TRUE(bOrrinSecondEngineCopy(&r));
  EXPECT_EQ(1u, s_calls);
  e->pfnEngineCopy = nullptr;
  EXPECT_FALSE(bOrrinSecondEngineCopy(&r));
}

// One recorded call of the module's inline-data slot. The request is copied by value, since the
// caller may reuse or drop its own once the call returns; `source` is only the pointer, and
// `space` is the room offered on entry.
struct HostDataCall {
  BcHostDataRequest request;
  const void* source;
  ULONG space;
};
std::vector<HostDataCall> g_hostData;

// Answers success without writing or moving the cursor. The list outlives a test, so a test that
// installs this clears `g_hostData` first.
ULONG RecordHostData(void* request, void*, const void* source, BYTE**, ULONG* bytes) {
  g_hostData.push_back({*static_cast<BcHostDataRequest*>(request), source, *bytes});
  return kBcOk;
}

// 10000 bytes are 2 rows of 4096 plus 1808. The rows share one packet of 2048 dwords; the rest is
// 1808 / 4 = 452 dwords and starts 8192 bytes into both source and destination.
TEST_F(GpuPathTest, APacketCopyOf10000BytesIsTwoRowsInOnePacketAndTheRestInAnother) {
  OrrinAllocation* a = New(kKind4, 10000);
  OrrinAllocation* b = New(kKind1, 10000);
  ASSERT_EQ(4u, a->pool);
  g_hostData.clear();
  e->pfnModuleHostData = RecordHostData;
  const size_t submits = fake.services.Count(8);
  ASSERT_TRUE(bOrrinPacketCopy(1, 0, 10000, &scope, a, nullptr, b, nullptr));
  ASSERT_EQ(2u, g_hostData.size());
  EXPECT_EQ(submits + 2, fake.services.Count(8)) << "a submission after every packet";
  const BcHostDataRequest& rows = g_hostData[0].request;
  EXPECT_EQ(2u, rows.rows);
  EXPECT_EQ(4096u, rows.sourcePitch);
  EXPECT_EQ(1024u, rows.size[1]);
  EXPECT_EQ(2u, rows.size[0]);
  EXPECT_EQ(2048u, rows.packetDwords);
  EXPECT_EQ(1024u, rows.rowDwords);
  EXPECT_EQ(static_cast<ULONG>(b->current.gpuAddress), rows.destination);
  // The space is the payload plus 68 bytes, the 17 header dwords that the inline-data test below
  // finds before the data: 8260 bytes here and 1876 for the rest.
  EXPECT_EQ(2 * 4096u + 68, g_hostData[0].space);
  EXPECT_EQ(a->current.cpuAddress, g_hostData[0].source);
  const BcHostDataRequest& rest = g_hostData[1].request;
  EXPECT_EQ(1u, rest.rows);
  EXPECT_EQ(1808u, rest.sourcePitch);
  EXPECT_EQ(452u, rest.size[1]);
  EXPECT_EQ(static_cast<ULONG>(b->current.gpuAddress) + 8192, rest.destination);
  EXPECT_EQ(static_cast<const BYTE*>(a->current.cpuAddress) + 8192, g_hostData[1].source);
  EXPECT_EQ(1808u + 68, g_hostData[1].space);
  EXPECT_EQ(e->pfnCpuCopy, rest.copy);
}

// The refusals have separate causes: 4100 leaves 4 bytes after a 4096-byte row, 4098 is not
// divisible by 4, the third copy has a source of kind 1, and 16384 exceeds the 8192 allocated. The
// empty list afterwards shows that none of them got as far as the module.
TEST_F(GpuPathTest, PacketCopiesDeclineWhatTheyCannotCarry) {
  OrrinAllocation* a = New(kKind4, 8192);
  OrrinAllocation* b = New(kKind1, 8192);
  OrrinAllocation* framebuffer = New(kKind1, 8192);
  g_hostData.clear();
  e->pfnModuleHostData = RecordHostData;
  EXPECT_FALSE(bOrrinPacketCopy(1, 0, 4100, &scope, a, nullptr, b, nullptr)) << "a remainder of 4 bytes";
  EXPECT_FALSE(bOrrinPacketCopy(1, 0, 4098, &scope, a, nullptr, b, nullptr)) << "not whole dwords";
  EXPECT_FALSE(bOrrinPacketCopy(1, 0, 4096, &scope, framebuffer, nullptr, b, nullptr)) << "not readable by the CPU";
  EXPECT_FALSE(bOrrinPacketCopy(1, 0, 16384, &scope, a, nullptr, b, nullptr)) << "larger than the allocations";
  EXPECT_TRUE(g_hostData.empty());
  e->pfnModuleHostData = nullptr;
  EXPECT_FALSE(bOrrinPacketCopy(1, 0, 4096, &scope, a, nullptr, b, nullptr));
}

// A linear view of 256 four-byte elements a row and 100 rows: row bytes 1024, so 63 rows a packet.
OrrinView LinearView(ULONG offset) {
  OrrinView v{};
  v.tilingKind = 1;
  v.format = 32;
  v.width = 256;
  v.height = v.rows = 100;
  v.pitch = 1024;
  v.slices = 1;
  v.offset = offset;
  return v;
}

// With transfer type 3 the extent comes from the views, so the byte count passed is 0. The 100
// rows go as 63 and 37, and the second packet starts 63 * 1024 = 64512 bytes further on at both
// ends. The allocations are made for 104448 bytes, which the destination view, starting at 2048,
// uses up to the last one.
TEST_F(GpuPathTest, AViewGoesRowWiseInGroupsThatFitAPacket) {
  OrrinAllocation* a = New(kKind4, 1024 * 100 + 2048);
  OrrinAllocation* b = New(kKind1, 1024 * 100 + 2048);
  OrrinView from = LinearView(1024), to = LinearView(2048);
  g_hostData.clear();
  e->pfnModuleHostData = RecordHostData;
  ASSERT_TRUE(bOrrinPacketCopy(3, 0, 0, &scope, a, &from, b, &to));
  ASSERT_EQ(2u, g_hostData.size());
  const ULONG destination = static_cast<ULONG>(b->current.gpuAddress) + 2048;
  const BYTE* source = static_cast<const BYTE*>(a->current.cpuAddress) + 1024;
  EXPECT_EQ(63u, g_hostData[0].request.rows);
  EXPECT_EQ(1024u, g_hostData[0].request.sourcePitch);
  EXPECT_EQ(256u, g_hostData[0].request.size[1]);
  EXPECT_EQ(destination, g_hostData[0].request.destination);
  EXPECT_EQ(source, g_hostData[0].source);
  EXPECT_EQ(37u, g_hostData[1].request.rows);
  EXPECT_EQ(63u, g_hostData[1].request.position[0]);
  EXPECT_EQ(destination + 63 * 1024, g_hostData[1].request.destination);
  EXPECT_EQ(source + 63 * 1024, g_hostData[1].source);
  OrrinView beyond = from;
  // 3072 + 102400 = 105472 bytes is 1024 too many. The refusal comes before the first packet, so
  // the rows that would still fit are not sent either.
  beyond.offset = 1024 * 3;  // the last rows would be read past the allocation
  EXPECT_FALSE(bOrrinPacketCopy(3, 0, 0, &scope, a, &beyond, b, &to));
  EXPECT_EQ(2u, g_hostData.size());
  to.tilingKind = 2;  // a macro-tiled destination needs 2048-byte alignment: 2048 + its base is not
  b->current.gpuAddress += 1024;
  EXPECT_FALSE(bOrrinPacketCopy(3, 0, 0, &scope, a, &from, b, &to));
}

TEST_F(GpuPathTest, TheBlitPathCopiesAViewAsOneRectangleOfItsWidthAndHeight) {
  OrrinAllocation* a = New(kKind1, 1024 * 100 + 2048);
  OrrinAllocation* b = New(kKind1, 1024 * 100 + 2048);
  OrrinView from = LinearView(1024), to = LinearView(2048);
  from.tilingKind = 3;  // micro tiles: not a source the two-dimensional engine reads
  EXPECT_FALSE(bOrrinModuleBlitCopy(3, 0, &scope, a, &from, b, &to, nullptr));
  from.tilingKind = 2;
  // At this offset the view ends at 2048 + 102400 = 104448, exactly the size asked for.
  from.offset = 2048;
  ASSERT_TRUE(bOrrinModuleBlitCopy(3, 0, &scope, a, &from, b, &to, nullptr));
  const auto writes = LastWrites();
  ASSERT_EQ(18u, writes.size());
  EXPECT_EQ(static_cast<ULONG>(a->current.gpuAddress) + 2048, Value(writes, 0x056B));
  EXPECT_EQ(static_cast<ULONG>(b->current.gpuAddress) + 2048, Value(writes, 0x0501));
  EXPECT_EQ(1u, Value(writes, 0x05C1)) << "a macro-tiled source";
  // `Value` gives ~0 for a register that was not written, so 0 here also proves that the write is
  // present.
  EXPECT_EQ(0u, Value(writes, 0x05C0));
  EXPECT_EQ(100u << 16 | 256, Value(writes, 0x050F));
}

// The type decides which parts of the request count. x = 5 and y = 6 reach the second pair for
// type 3, both pairs for type 7 and the first pair for type 6, while types 1 and 4 give zeros. The
// list is passed on in the rows of types 3 and 7 where its first word is non-zero; a disabled one
// becomes null.
TEST(CopyPosition, ThePositionBlockPerTransferType) {
  const ULONG enabled[3] = {2, 0, 0}, disabled[3] = {0, 0, 0};
  struct Case {
    ULONG type;
    const ULONG* list;
    OrrinCopyPosition want;
  } cases[] = {
      {3, enabled, {enabled, 0, 0, 5, 6}},  {3, disabled, {nullptr, 0, 0, 5, 6}},
      {7, enabled, {enabled, 5, 6, 5, 6}},  {6, enabled, {nullptr, 5, 6, 0, 0}},
      {1, enabled, {nullptr, 0, 0, 0, 0}},  {4, nullptr, {nullptr, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    OrrinTransferRequest r{};
    r.type = c.type;
    r.rectangle = c.list;
    r.x = 5;
    r.y = 6;
    const OrrinCopyPosition p = OrrinPositionOf(&r);
    EXPECT_EQ(c.want.rectangle, p.rectangle) << "type " << c.type;
    EXPECT_EQ((std::vector<ULONG>{c.want.x, c.want.y, c.want.x2, c.want.y2}), (std::vector<ULONG>{p.x, p.y, p.x2, p.y2}))
        << "type " << c.type;
  }
}

// Both positions carry a non-null list, so it is the first word and not the pointer that decides.
// With 1 there, both module paths decline and submit nothing; with 0, the view is copied whole.
TEST_F(GpuPathTest, OnlyAnEnabledSubRectangleListSendsAViewCopyOnToTheNextPath) {
  OrrinAllocation* a = New(kKind1, 1024 * 100);
  OrrinAllocation* b = New(kKind1, 1024 * 100);
  OrrinView from = LinearView(1024), to = LinearView(1024);
  const ULONG disabled[3] = {0, 0, 0};
  const ULONG enabled[3] = {1, 0, 0};
  const OrrinCopyPosition off{disabled, 0, 0, 0, 0}, on{enabled, 0, 0, 0, 0};
  const size_t before = fake.services.submitted.size();
  EXPECT_FALSE(bOrrinModuleBlitCopy(3, 0, &scope, a, &from, b, &to, &on));
  EXPECT_FALSE(bOrrinModuleEngineCopy(3, 0, &scope, a, &from, b, &to, &on));
  EXPECT_EQ(before, fake.services.submitted.size()) << "declined before taking command space";
  ASSERT_TRUE(bOrrinModuleBlitCopy(3, 0, &scope, a, &from, b, &to, &off));
  EXPECT_EQ(18u, LastWrites().size()) << "the whole view as one rectangle";
  EXPECT_EQ(0x2000u, fake.services.Last(2)->words[5]) << "a list that is not enabled needs no large buffer";
}

// The buffer is taken before the module is asked, so without the one release its space would stay
// taken after the failed copy.
TEST_F(GpuPathTest, APacketTheModuleRefusesIsGivenBackUnsubmitted) {
  OrrinAllocation* a = New(kKind4, 4096);
  OrrinAllocation* b = New(kKind1, 4096);
  const size_t submits = fake.services.Count(8), releases = fake.services.Count(3);
  e->pfnModuleHostData = [](void*, void*, const void*, BYTE**, ULONG*) -> ULONG { return kBcBadArgument; };
  EXPECT_FALSE(bOrrinPacketCopy(1, 0, 4096, &scope, a, nullptr, b, nullptr));
  EXPECT_EQ(submits, fake.services.Count(8));
  EXPECT_EQ(releases + 1, fake.services.Count(3));
}

// The module's own routine writes the packet, so its words can be compared with the source. After
// 17 header dwords come 4096 / 4 = 1024 data dwords, each decoded as a further write to register
// 0x05F9.
TEST_F(GpuPathTest, APacketCopyCarriesItsBytesThroughTheModulesInlineDataSlot) {
  OrrinAllocation* a = New(kKind4, 4096);
  OrrinAllocation* b = New(kKind1, 4096);
  Fill(Bytes(a), 4096, 3);
  ASSERT_TRUE(bOrrinPacketCopy(1, 0, 4096, &scope, a, nullptr, b, nullptr));
  const auto& words = fake.services.submitted.back();
  ASSERT_EQ(17u + 1024u, words.size()) << "the header and one row";
  const auto writes = LastWrites();
  EXPECT_EQ(static_cast<ULONG>(b->current.gpuAddress), Value(writes, 0x0501));
  EXPECT_EQ(1024u, Count(writes, 0x05F9));
  EXPECT_EQ(0, std::memcmp(words.data() + 17, Bytes(a), 4096));
}

// Below family 6 the processor tiles through the copy module's own slot: a macro-tiled view read
// into its linear system copy lands every pixel at its linear place.
TEST_F(GpuPathTest, ProcessorTilingGoesThroughTheModulesSlot) {
  constexpr ULONG kWidth = 64, kRows = 32, kPitch = kWidth * 4, kBytes = kPitch * kRows;
  std::vector<BYTE> memory(kBytes + 2048);
  // The extra 2048 bytes leave room to move the start up to a multiple of 2048. A remainder of 16
  // moves it by 2032; a remainder of 0 gives 2048, which the outer modulo turns into 0.
  BYTE* tiled = memory.data() + (2048 - reinterpret_cast<uintptr_t>(memory.data()) % 2048) % 2048;
  std::vector<ULONG> linear(kWidth * kRows, 0);
  ULONG mode = 0;
  ASSERT_TRUE(bBcTilingModeBits(2, &mode));
  for (ULONG y = 0; y < kRows; ++y) {
    for (ULONG x = 0; x < kWidth; ++x) {
      const ULONG at = ulBcTiledAddress(x, y, kWidth, static_cast<ULONG>(reinterpret_cast<uintptr_t>(tiled)), 4, mode);
      // A pixel's value is its own position, x = 5 and y = 3 giving 0x30005, so a pixel that lands
      // in the wrong place cannot match.
      const ULONG value = y << 16 | x;
      std::memcpy(reinterpret_cast<BYTE*>(static_cast<uintptr_t>(at)), &value, 4);
    }
  }
  OrrinAllocation a{};
  a.size = kBytes;
  OrrinView v{};
  v.tilingKind = 2;
  v.format = 32;
  v.width = kWidth;
  v.height = v.rows = kRows;
  v.pitch = kPitch;
  v.slices = 1;
  v.backing.cpuAddress = linear.data();
  v.backing.size = kBytes;
  ASSERT_TRUE(bOrrinTiledCpuCopy(&v, ORRIN_XFER_VIEW_TO_BLOCK, 0, &scope, &a, nullptr, nullptr, tiled,
                                 reinterpret_cast<BYTE*>(linear.data())));
  ULONG placed = 0;
  for (ULONG y = 0; y < kRows; ++y)
    for (ULONG x = 0; x < kWidth; ++x) placed += linear[y * kWidth + x] == (y << 16 | x);
  EXPECT_EQ(kWidth * kRows, placed);

  // A tiled side that would reach past its allocation, or a linear side past its copy, is refused.
  a.size = kBytes - kPitch;
  EXPECT_FALSE(bOrrinTiledCpuCopy(&v, ORRIN_XFER_VIEW_TO_BLOCK, 0, &scope, &a, nullptr, nullptr, tiled,
                                  reinterpret_cast<BYTE*>(linear.data())));
  // The size was one row short, at 7936 bytes. It is restored first, so that only the linear side,
  // now one pixel short at 8188 bytes, can cause the second refusal.
  a.size = kBytes;
  v.backing.size = kBytes - 4;
  EXPECT_FALSE(bOrrinTiledCpuCopy(&v, ORRIN_XFER_VIEW_TO_BLOCK, 0, &scope, &a, nullptr, nullptr, tiled,
                                  reinterpret_cast<BYTE*>(linear.data())));
}

}  // namespace
