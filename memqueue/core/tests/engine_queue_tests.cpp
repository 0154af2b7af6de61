// Engine queue sizes: ring normalisation in the base and DRMDMA rules, the sizes set-up starts
// from, and the halving retries of indirect-buffer heaps and rings.
#include <gtest/gtest.h>

#include <vector>

#include "cmmqs_engine_queue.h"

namespace {

// Normalising yields a power of two and its exponent, and the two rules differ in direction. The
// base rule rounds down and stops at 0x2000000, so 0x3000 becomes 0x2000 with exponent 13. The
// DRMDMA rule rounds up and stops at 0x10000, so 0x3000 becomes 0x4000 and 0x20000 becomes
// 0x10000. Before that, the start rules replace a configured size that is too small, such as 0,
// 3000 or 15, by 0x10000.
TEST(EngineQueueSizes, RingSizesNormalise) {
  struct Case {
    ULONG configured;
    bool drmdma;
    ULONG size, exponent;
  } const cases[] = {
      {0, false, 0x10000, 16},          {3000, false, 0x10000, 16},  // below 4096: the default first
      {0x3000, false, 0x2000, 13},      {0x4000000, false, 0x2000000, 25},
      {0x8001, true, 0x10000, 16},      {0x20000, true, 0x10000, 16},
      {0x3000, true, 0x4000, 14},       {15, true, 0x10000, 16},
  };
  for (const Case& c : cases) {
    ULONG exponent = 0;
    ULONG size = c.drmdma ? ulCmmqsNormalizeDrmdmaRingSize(ulCmmqsDrmdmaConfiguredRingSize(c.configured), &exponent)
                          : ulCmmqsNormalizeRingSize(ulCmmqsStartRingSize(c.configured), &exponent);
    EXPECT_EQ(size, c.size) << std::hex << c.configured;
    EXPECT_EQ(exponent, c.exponent) << std::hex << c.configured;
  }
  // The base rule on its own: 3000 bytes become 2048, tiny sizes 128.
  EXPECT_EQ(ulCmmqsNormalizeRingSize(3000, nullptr), 2048u);
  // The base rule has a floor of 128 and accepts a null exponent pointer.
  EXPECT_EQ(ulCmmqsNormalizeRingSize(5, nullptr), 128u);
  EXPECT_EQ(ulCmmqsNormalizeRingSize(0x2000000, nullptr), 0x2000000u);
}

struct Tries {
  std::vector<ULONG> sizes;
  ULONG accept = 0;  // the first size accepted, 0 for none
};
// Stands in for an allocator: it notes the size it was asked for and takes any size not above the
// limit. With a limit of 0 it refuses everything, which lets the halving run to its floor.
bool place(void* context, ULONG size) {
  auto* t = static_cast<Tries*>(context);
  t->sizes.push_back(size);
  return t->accept && size <= t->accept;
}

// The floor itself is still tried. A heap goes from 0x40000 down to 0x1000 in seven tries and a
// ring from 0x10000 down to 0x2000 in four, and the answer is 0 if none fits.
TEST(EngineQueueSizes, HeapsAndRingsHalveUntilTheyFitOrReachTheirFloor) {
  Tries none;
  EXPECT_EQ(ulCmmqsPlaceHalving(ulCmmqsStartIbSize(0), CMMQS_IB_HALVING_FLOOR, place, &none), 0u);
  EXPECT_EQ(none.sizes, (std::vector<ULONG>{0x40000, 0x20000, 0x10000, 0x8000, 0x4000, 0x2000, 0x1000}));

  Tries ring;
  EXPECT_EQ(ulCmmqsPlaceHalving(0x10000, CMMQS_RING_HALVING_FLOOR, place, &ring), 0u);
  EXPECT_EQ(ring.sizes, (std::vector<ULONG>{0x10000, 0x8000, 0x4000, 0x2000}));

  Tries some;
  some.accept = 0x8000;
  // The fourth size, 0x8000, is the first one taken, and the search stops there.
  EXPECT_EQ(ulCmmqsPlaceHalving(0x40000, CMMQS_IB_HALVING_FLOOR, place, &some), 0x8000u);
  EXPECT_EQ(some.sizes.size(), 4u);
  // A configured heap size is kept as it is, with no rounding to a power of two.
  EXPECT_EQ(ulCmmqsStartIbSize(0x5000), 0x5000u);
}

}  // namespace

// Ring writing and submission through a queue whose hardware side records what it is asked.
#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_mm_buffer.h"
#include "cmmqs_parts.h"
#include "device_fixture.h"

namespace {

// Filler, fence and packet words have values of their own, so the ring's content shows which
// routine wrote each word.
constexpr ULONG kFiller = 0xF111F111;
constexpr ULONG kFence = 0xFEC0FEC0;
constexpr ULONG kPacket = 0x1B1B1B1B;

// The queue's ring is an ordinary vector and its hardware side notes each request, so the base
// class's reserving, padding and wrapping can be checked word by word. The test moves readIndex to
// play the engine consuming the ring.
class RecordingQueue : public CmmqsQueue {
 public:
  explicit RecordingQueue(ULONG ringDwords, ULONG kindNumber = CMMQS_QUEUE_IDCT) : CmmqsQueue(kindNumber) {
    // The vector gets its full size before the ring is attached; resizing it later would leave the
    // ring with a stale pointer.
    words.assign(ringDwords, 0);
    // Blocks are measured in bytes, rings in dwords.
    block.size = ringDwords * 4;
    AttachRing(words.data(), CmmqsMemHandle{nullptr, &block});
  }
  ~RecordingQueue() override {
    // The handle is emptied before the base destructor runs, so the base has no block to give
    // back.
    ring.memory = {};  // the block is the test's own
    if (destroyed) ++*destroyed;
  }
  int* destroyed = nullptr;

  void Kick() override {}
  void Stop() override {}
  ULONG GetReadIndex() override {
    ULONG r = readIndex;
    // The old index is returned and the next step takes effect afterwards. With steps 0, 0, 8 the
    // first three polls return 0 and the fourth returns 8. Once the steps run out the index stays
    // put.
    if (readSteps.size() > polls) readIndex = readSteps[polls];
    ++polls;
    return r;
  }
  void SetWriteIndex(ULONG index) override { writeIndices.push_back(index); }
  const LONGLONG* GetRetiredTimestamp() override { return &retired; }
  // The base calls this for the unused end of the ring and also for the padding inside an indirect
  // buffer, so the address need not lie in the ring.
  void FillRing(ULONG* from, ULONG dwords) override {
    fills.push_back({from, dwords});
    for (ULONG i = 0; i < dwords; ++i) from[i] = kFiller;
  }
  // The timestamp is split into low and high halves in words 1 and 2. The returned pointer lies
  // fenceSize words further on, and the caller continues from there, so the fence must be at least
  // three words long.
  ULONG* WriteFence(ULONG* at, LONGLONG timestamp) override {
    fences.push_back(timestamp);
    at[0] = kFence;
    at[1] = static_cast<ULONG>(timestamp);
    at[2] = static_cast<ULONG>(timestamp >> 32);
    for (ULONG i = 3; i < fenceSize; ++i) at[i] = kFence;
    return at + fenceSize;
  }
  void WriteIndirectBuffer(ULONG* at, const CmmqsMultimediaBuffer* buffer) override {
    for (ULONG i = 0; i < packetSize; ++i) at[i] = kPacket;
    packets.push_back(buffer->dwordCount);
  }
  bool KeepsRingHead() override { return keepHead; }
  bool BeginSubmit() override {
    ++begins;
    return acceptSubmit;
  }
  void EndSubmit() override { ++ends; }
  void SetSubmitTimestamp(LONGLONG) override {}
  void SetEnabled(ULONG) override {}

  struct Fill {
    ULONG* from;
    ULONG dwords;
  };
  std::vector<ULONG> words;
  CmmqsHeapBlock block{};
  ULONG readIndex = 0;
  std::vector<ULONG> readSteps;  // the read index after each poll
  size_t polls = 0;
  LONGLONG retired = 0;
  std::vector<ULONG> writeIndices;
  std::vector<Fill> fills;
  std::vector<LONGLONG> fences;
  std::vector<ULONG> packets;
  bool keepHead = false;
  bool acceptSubmit = true;
  int begins = 0, ends = 0;
};

// Five commands and a four-dword fence make 9 dwords. The write index has to land on a multiple of
// 16, so 7 dwords of filler follow and 64 - 16 = 48 remain free. The timestamp 0x100000007 appears
// as 7 and 1.
TEST(EngineQueueRing, DirectCommandsAreFollowedByTheFenceAndPaddedToTheRingAlignment) {
  RecordingQueue q(64);
  const ULONG cmds[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(q.SubmitCommands(cmds, 5, 0x100000007LL), CMMQS_SUBMIT_OK);
  EXPECT_EQ(std::vector<ULONG>(q.words.begin(), q.words.begin() + 9),
            (std::vector<ULONG>{1, 2, 3, 4, 5, kFence, 7, 1, kFence}));
  // 9 words written, padded with filler to 16.
  ASSERT_EQ(q.fills.size(), 1u);
  EXPECT_EQ(q.fills[0].from, q.words.data() + 9);
  EXPECT_EQ(q.fills[0].dwords, 7u);
  EXPECT_EQ(q.writeIndices, std::vector<ULONG>{16});
  EXPECT_EQ(q.ring.freeDwords, 48u);
  EXPECT_EQ(q.begins, 1);
  EXPECT_EQ(q.ends, 1);
}

TEST(EngineQueueRing, SynchronisationReservesTheExtraDwords) {
  // At write index 48 with 16 dwords left, 12 commands and a 4-dword fence fit; one extra
  // dword does not, so the submission starts at the head instead.
  for (ULONG sync : {0u, 1u}) {
    CmmqsQueueServer server{};
    server.syncCount = sync;
    CmmqsDevice device{};
    device.queueServer = &server;
    RecordingQueue q(64);
    q.device = &device;
    const ULONG twelve[12] = {};
    // Each submission takes 12 + 4 = 16 dwords, so three of them bring the write index to 48.
    for (LONGLONG t = 1; t <= 3; ++t) ASSERT_EQ(q.SubmitCommands(twelve, 12, t), CMMQS_SUBMIT_OK);
    ASSERT_EQ(q.ring.writeIndex, 48u);
    // The engine is moved to 40, so the ring's head is free for a restart.
    q.readIndex = 40;
    const ULONG marked[12] = {0x5A};
    ASSERT_EQ(q.SubmitCommands(marked, 12, 4), CMMQS_SUBMIT_OK);
    // With a sync count the last 16 dwords become filler and the commands start at 0. Without one
    // they fit exactly at 48.
    EXPECT_EQ(q.words[48], sync ? kFiller : 0x5Au) << sync;
    EXPECT_EQ(q.words[0], sync ? 0x5Au : 0u) << sync;
    // The extra dwords are reserved but not written: the index ends at 16, after 12 commands and
    // the fence. In the other case it reaches 64 and wraps to 0.
    EXPECT_EQ(q.ring.writeIndex, sync ? 16u : 0u) << sync;
  }
}

// The write index must not stay at the ring's length, so it wraps at once when the end is reached.
// A queue that keeps its ring head restarts behind it at 16 instead of at 0.
TEST(EngineQueueRing, ASubmissionThatExactlyFillsTheRingEndWrapsToTheStart) {
  struct Case {
    bool keepHead;
    ULONG restart;
  } const cases[] = {{false, 0}, {true, 16}};
  for (const Case& c : cases) {
    RecordingQueue q(64);
    q.keepHead = c.keepHead;
    const ULONG twelve[12] = {};
    ASSERT_EQ(q.SubmitCommands(twelve, 12, 1), CMMQS_SUBMIT_OK);  // 16 dwords
    ASSERT_EQ(q.SubmitCommands(twelve, 12, 2), CMMQS_SUBMIT_OK);  // 32
    // The engine has passed the first half, so the wrap need not wait.
    q.readIndex = 32;
    const ULONG commands[28] = {};
    ASSERT_EQ(q.SubmitCommands(commands, 28, 3), CMMQS_SUBMIT_OK);  // exactly the last 32
    EXPECT_EQ(q.writeIndices, (std::vector<ULONG>{16, 32, c.restart})) << c.keepHead;
    EXPECT_EQ(q.ring.writeIndex, c.restart);
    // Free space is counted up to the end of the ring and not up to the read index: 64 after a
    // restart at 0 and 48 after one at 16.
    EXPECT_EQ(q.ring.freeDwords, 64 - c.restart);
    // A kept head is filled so the engine skips it.
    if (c.restart) {
      ASSERT_FALSE(q.fills.empty());
      EXPECT_EQ(q.fills.back().from, q.words.data());
      EXPECT_EQ(q.fills.back().dwords, c.restart);
      EXPECT_EQ(q.words[0], kFiller);
    }
  }
}

// Write index 0 while the engine also stands at 0 would look like an empty ring, so the wrap polls
// until the read index changes. The 28 commands and the fence fill all 32 dwords.
TEST(EngineQueueRing, WrappingWaitsUntilTheEngineHasLeftTheRingStart) {
  RecordingQueue q(32);
  const ULONG commands[28] = {};
  // The engine is still at 0 when the ring fills: the wrap waits until it moves on.
  q.readSteps = {0, 0, 8};
  ASSERT_EQ(q.SubmitCommands(commands, 28, 1), CMMQS_SUBMIT_OK);
  EXPECT_EQ(q.writeIndices, std::vector<ULONG>{0});
  // The first three polls still return 0, and the index turns to 8 with the third.
  EXPECT_GE(q.polls, 3u);
  EXPECT_EQ(q.readIndex, 8u);
}

TEST(EngineQueueRing, AReservationPastTheEndRestartsAtTheHeadInsteadOfOverrunning) {
  RecordingQueue q(64);
  const ULONG twelve[12] = {};
  ASSERT_EQ(q.SubmitCommands(twelve, 12, 1), CMMQS_SUBMIT_OK);
  ASSERT_EQ(q.SubmitCommands(twelve, 12, 2), CMMQS_SUBMIT_OK);
  ASSERT_EQ(q.SubmitCommands(twelve, 12, 3), CMMQS_SUBMIT_OK);  // write index 48, 16 left
  // The new commands go to dwords 0 to 31, which the engine at 40 has already left.
  q.readIndex = 40;
  const ULONG commands[20] = {7, 7, 7};
  ASSERT_EQ(q.SubmitCommands(commands, 20, 4), CMMQS_SUBMIT_OK);  // 32 dwords
  // 20 commands and the fence are 24 dwords, rounded up to 32, but just 16 are left. Those become
  // filler and the whole submission starts at 0.
  EXPECT_EQ(q.words[48], kFiller);  // the tail became filler
  EXPECT_EQ(q.words[0], 7u);
  EXPECT_EQ(q.writeIndices.back(), 32u);
  EXPECT_EQ(q.ring.freeDwords, 32u);
}

// Each case fails at a different check, and in all of them the ring, the buffer and the write
// index stay as they were. Ten dwords pad to 16, which a 12-dword block cannot hold. Thirteen need
// 3 more, which filler of 2 dwords cannot make up. In direct mode, 65 commands exceed the ring of
// 64.
TEST(EngineQueueRing, RefusedOrUnfitSubmissionsWriteNothing) {
  struct Case {
    const char* what;
    bool accept;
    ULONG ibMode;
    ULONG bufferDwords;  // size of the buffer's block
    ULONG dwords;        // command dwords submitted
    ULONG fillerSize;
    ULONG status;
  } const cases[] = {
      {"refused", false, 1, 64, 10, 2, CMMQS_SUBMIT_REFUSED},
      {"buffer too small for its padding", true, 1, 12, 10, 2, CMMQS_SUBMIT_BAD_BUFFER},
      {"padding the filler cannot fill", true, 1, 64, 13, 2, CMMQS_SUBMIT_BAD_BUFFER},
      {"direct commands larger than the ring", true, 0, 128, 65, 2, CMMQS_SUBMIT_TOO_LARGE},
  };
  for (const Case& c : cases) {
    RecordingQueue q(64);
    q.acceptSubmit = c.accept;
    q.ibMode = c.ibMode;
    q.fillerSize = c.fillerSize;
    std::vector<ULONG> memory(c.bufferDwords, 0xAB);
    CmmqsHeapBlock block{};
    block.size = c.bufferDwords * 4;
    CmmqsMultimediaBuffer buffer{memory.data(), {nullptr, &block}, 0, 0};
    EXPECT_EQ(q.SubmitBuffer(&buffer, c.dwords, 9), c.status) << c.what;
    EXPECT_TRUE(q.writeIndices.empty()) << c.what;
    EXPECT_TRUE(q.fences.empty()) << c.what;
    EXPECT_EQ(q.words, std::vector<ULONG>(64, 0)) << c.what;
    // The buffer's old pattern shows that the checks come before any padding is written.
    EXPECT_EQ(memory, std::vector<ULONG>(c.bufferDwords, 0xAB)) << c.what;
    // EndSubmit runs once even when BeginSubmit refused, so the two stay paired on every failing
    // path.
    EXPECT_EQ(q.ends, 1) << c.what;
  }
  RecordingQueue q(64);
  q.acceptSubmit = false;
  EXPECT_EQ(q.WriteFenceOnly(5), CMMQS_SUBMIT_REFUSED);
  EXPECT_TRUE(q.writeIndices.empty());

  // A queue whose ring is gone (memory released) writes nothing anywhere.
  RecordingQueue bare(64);
  bare.ibMode = 1;
  // Both the mapping and the memory handle are emptied, as in a queue whose ring was given back.
  bare.ring.cpu = nullptr;
  bare.ring.memory = {};
  std::vector<ULONG> memory(16, 0);
  CmmqsHeapBlock block{};
  // 64 bytes hold exactly 16 dwords, so the buffer needs no padding and the refusal comes from the
  // ring alone.
  block.size = 64;
  CmmqsMultimediaBuffer buffer{memory.data(), {nullptr, &block}, 0, 0};
  EXPECT_EQ(bare.SubmitBuffer(&buffer, 16, 1), CMMQS_SUBMIT_TOO_LARGE);
  EXPECT_EQ(bare.WriteFenceOnly(1), CMMQS_SUBMIT_TOO_LARGE);
  const ULONG word = 1;
  EXPECT_EQ(bare.SubmitCommands(&word, 1, 1), CMMQS_SUBMIT_TOO_LARGE);
  EXPECT_TRUE(bare.writeIndices.empty());
}

// In this mode the commands stay in their own memory and the ring gets a packet pointing to them.
// The 10 dwords are padded to 16 inside the buffer; the ring takes 4 packet and 4 fence dwords and
// is itself padded to 16.
TEST(EngineQueueRing, ABufferIsPaddedInItsOwnMemoryAndRunFromAnIndirectPacket) {
  RecordingQueue q(64);
  q.ibMode = 1;
  std::vector<ULONG> memory(32, 0xAB);
  CmmqsHeapBlock block{};
  block.size = 32 * 4;
  CmmqsMultimediaBuffer buffer{memory.data(), {nullptr, &block}, 0, 0};
  EXPECT_EQ(q.SubmitBuffer(&buffer, 10, 0x33), CMMQS_SUBMIT_OK);
  EXPECT_EQ(buffer.dwordCount, 16u);  // 64-byte length alignment
  // The words just before and just after the padding are checked, so a fill that starts early or
  // runs long is caught.
  EXPECT_EQ(memory[9], 0xABu);
  for (ULONG i = 10; i < 16; ++i) EXPECT_EQ(memory[i], kFiller) << i;
  EXPECT_EQ(memory[16], 0xABu);
  EXPECT_EQ(q.packets, std::vector<ULONG>{16});
  EXPECT_EQ(std::vector<ULONG>(q.words.begin(), q.words.begin() + 8),
            (std::vector<ULONG>{kPacket, kPacket, kPacket, kPacket, kFence, 0x33, 0, kFence}));
  EXPECT_EQ(q.writeIndices, std::vector<ULONG>{16});

  // A fence alone takes one ring-aligned reservation.
  EXPECT_EQ(q.WriteFenceOnly(0x34), CMMQS_SUBMIT_OK);
  EXPECT_EQ(q.words[16], kFence);
  EXPECT_EQ(q.words[17], 0x34u);
  EXPECT_EQ(q.writeIndices.back(), 32u);
}

// A location list opens with the queue's own choice and goes on with the remaining codes in a set
// order. Timestamps start at 1, and the record holds the last one handed out.
TEST(EngineQueueBase, DefaultsLocationsAndIssuedTimestamps) {
  RecordingQueue q(64, CMMQS_QUEUE_AVP);
  EXPECT_EQ(q.kind, CMMQS_QUEUE_AVP);
  EXPECT_EQ(q.ibMode, 0u);
  EXPECT_EQ(q.fenceSize, 4u);
  EXPECT_EQ(q.ringAlignment, 16u);
  q.ringLocation = 4;
  q.ibLocation = 2;
  ULONG codes[7] = {};
  q.GetRingLocations(codes);
  EXPECT_EQ(std::vector<ULONG>(codes, codes + 7), (std::vector<ULONG>{4, 3, 0, 6, 5, 1, 11}));
  q.GetIbLocations(codes);
  EXPECT_EQ(codes[0], 2u);
  EXPECT_EQ(codes[6], 11u);
  EXPECT_EQ(q.NextTimestamp(), 1);
  EXPECT_EQ(q.NextTimestamp(), 2);
  EXPECT_EQ(q.GetTimestampRecord()->issued, 2);
}

// The final classes' hardware side, empty: only the intermediate classes' own values are looked at.
template <class Base>
class Plain : public Base {
 public:
  using Base::Base;
  void Kick() override {}
  ULONG GetReadIndex() override { return 0; }
  void SetWriteIndex(ULONG) override {}
  const LONGLONG* GetRetiredTimestamp() override { return &retired; }
  void FillRing(ULONG*, ULONG) override {}
  // No fence is written and the position does not move, as these queues are not used to submit.
  ULONG* WriteFence(ULONG* at, LONGLONG) override { return at; }
  void SetEnabled(ULONG) override {}
  // There is no override here because the template also serves bases that lack this method. Over
  // the DRMDMA base it does override the virtual one.
  void DrmdmaOperation() {}
  LONGLONG retired = 0;
};
// Adds the overrides the DRMDMA base needs beyond the shared ones. The Vidblk class brings its own
// Stop and timestamp setter, which the test below calls directly.
class PlainDrmdma : public Plain<CmmqsDrmdmaQueue> {
 public:
  using Plain<CmmqsDrmdmaQueue>::Plain;
  void DrmdmaOperation() override {}
  void Stop() override {}
  void SetSubmitTimestamp(LONGLONG) override {}
};

// The constructors read the device's settings, so each queue is built after its settings are
// written. DRMDMA also corrects them: 0x8001 rounds up to 0x10000, 15 gives way to the default,
// and a heap size of 4095 becomes 0x40000 while 4096 is kept.
TEST(EngineQueueClasses, VidblkAndDrmdmaTakeTheirSizesAndLocationsFromTheDevice) {
  CmmqsDevice device{};
  device.settings.QSVidblkRingBufferSizeBytes = 0x8000;
  device.settings.QSVidblkIBBufferSizeBytes = 0x20000;
  device.settings.QSVidblkRingBufferLocation = 1;
  device.settings.QSVidblkIndirectBufferLocation = 5;
  Plain<CmmqsVidblkQueue> vidblk(&device);
  EXPECT_EQ(vidblk.kind, CMMQS_QUEUE_VIDBLK);
  EXPECT_EQ(vidblk.fenceSize, 12u);
  EXPECT_EQ(vidblk.addressAlignment, 64u);
  EXPECT_EQ(vidblk.ringSize, 0x8000u);
  EXPECT_EQ(vidblk.ibSize, 0x20000u);
  EXPECT_EQ(vidblk.ringLocation, 1u);
  EXPECT_EQ(vidblk.ibLocation, 5u);
  vidblk.active = 1;
  vidblk.Stop();
  EXPECT_EQ(vidblk.active, 0);
  // The value needs more than 32 bits, so a setter that kept just the low half would be noticed.
  vidblk.SetSubmitTimestamp(0x123456789LL);
  EXPECT_EQ(vidblk.submitTimestamp, 0x123456789LL);

  struct Case {
    ULONG ring, ib, wantRing, wantIb;
  } const cases[] = {
      {0x8001, 0, 0x10000, 0x40000}, {0x20000, 4095, 0x10000, 0x40000},
      {15, 4096, 0x10000, 4096},     {0x3000, 0x8000, 0x4000, 0x8000},
  };
  for (const Case& c : cases) {
    device.settings.QSDRMDMARingBufferSizeBytes = c.ring;
    device.settings.QSDRMDMAIBBufferSizeBytes = c.ib;
    device.settings.QSDRMDMARingBufferLocation = 0;
    device.settings.QSDRMDMAIndirectBufferLocation = 6;
    PlainDrmdma drmdma(&device);
    EXPECT_EQ(drmdma.ringSize, c.wantRing) << std::hex << c.ring;
    EXPECT_EQ(drmdma.ibSize, c.wantIb) << std::hex << c.ib;
    EXPECT_EQ(drmdma.ringLocation, 0u);
    EXPECT_EQ(drmdma.ibLocation, 6u);
    EXPECT_EQ(drmdma.ringAlignment, 2u);
    EXPECT_EQ(drmdma.ringBlockAlignment, 256u);
    EXPECT_EQ(drmdma.NormalizeRingSize(0x5000, nullptr), 0x8000u);  // rounded up, unlike the base
  }
}

using EngineQueueList = DeviceFixture;

// Queues are made in memory from the manager and linked by hand. A search by kind returns the
// first match in list order, so the second IDCT queue is found once the first is unlinked.
TEST_F(EngineQueueList, QueuesAreFoundByKindAndDestroyedWithTheList) {
  Create();
  CmmqsEngineQueueList list{};
  int destroyed = 0;
  RecordingQueue* a = pCmmqsNewQueue<RecordingQueue>(manager, 16, CMMQS_QUEUE_IDCT);
  RecordingQueue* b = pCmmqsNewQueue<RecordingQueue>(manager, 16, CMMQS_QUEUE_DRMDMA);
  RecordingQueue* c = pCmmqsNewQueue<RecordingQueue>(manager, 16, CMMQS_QUEUE_IDCT);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->heap, manager);
  // The low ten bits of the block's usage word hold the kind of the allocation.
  EXPECT_EQ(a->allocation.block->usage & 0x3FF, CMMQS_KIND_ENGINE_QUEUE);
  for (RecordingQueue* q : {a, b, c}) {
    q->destroyed = &destroyed;
    vCmmqsAppendQueue(&list, q);
  }
  EXPECT_EQ(list.count, 3u);
  EXPECT_EQ(FindQueue(&list, CMMQS_QUEUE_IDCT), a);
  EXPECT_EQ(FindQueue(&list, CMMQS_QUEUE_DRMDMA), b);
  EXPECT_EQ(FindQueue(&list, CMMQS_QUEUE_AVP), nullptr);
  vCmmqsUnlinkQueue(&list, a);
  EXPECT_EQ(FindQueue(&list, CMMQS_QUEUE_IDCT), c);
  EXPECT_EQ(list.first, b);
  EXPECT_EQ(b->previous, nullptr);
  // Unlinking does not destroy a queue, so it is deleted separately; it is the first of the three
  // destructions counted below.
  vCmmqsDeleteQueue(a);
  list.started = 1;
  DestroyEngineQueues(&list);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.started, 0);
}

// A cursor is registered with the list while its walk lasts, so an unlink can correct what the
// cursor will visit next. Each walk therefore has to be ended, or the list would go on pointing at
// a cursor that has left scope.
TEST_F(EngineQueueList, RegisteredWalksSurviveTheRemovalOfAnyQueue) {
  Create();
  CmmqsEngineQueueList list{};
  RecordingQueue* q[4] = {};
  for (RecordingQueue*& r : q) {
    r = pCmmqsNewQueue<RecordingQueue>(manager, 16, CMMQS_QUEUE_IDCT);
    ASSERT_NE(r, nullptr);
    vCmmqsAppendQueue(&list, r);
  }
  CmmqsQueueCursor outer{}, inner{};
  ASSERT_EQ(pCmmqsBeginQueueWalk(&outer, &list), q[0]);
  // Another walk removes the queue the outer walk goes to next, and the current one.
  ASSERT_EQ(pCmmqsBeginQueueWalk(&inner, &list), q[0]);
  EXPECT_EQ(list.iteratorCount, 2u);
  // Both cursors stand on the first queue with the second one next. After this unlink they go to
  // the third, and removing the first, on which they stand, does not disturb that.
  vCmmqsUnlinkQueue(&list, q[1]);
  vCmmqsUnlinkQueue(&list, q[0]);
  EXPECT_EQ(pCmmqsStepQueueWalk(&inner), q[2]);
  vCmmqsEndQueueWalk(&inner);
  EXPECT_EQ(list.iteratorCount, 1u);
  EXPECT_EQ(pCmmqsStepQueueWalk(&outer), q[2]);
  vCmmqsUnlinkQueue(&list, q[3]);  // the last: the walk ends after the current one
  EXPECT_EQ(pCmmqsStepQueueWalk(&outer), nullptr);
  vCmmqsEndQueueWalk(&outer);
  EXPECT_EQ(list.iteratorCount, 0u);
  EXPECT_EQ(list.firstIterator, nullptr);
  EXPECT_EQ(list.lastIterator, nullptr);
  EXPECT_EQ(list.count, 1u);
  // The three unlinked queues are no longer reached through the list and are deleted by hand; the
  // remaining one goes with the list.
  for (RecordingQueue* r : {q[0], q[1], q[3]}) vCmmqsDeleteQueue(r);
  DestroyEngineQueues(&list);
}

// Queues that take their memory from a device's memory manager.
class MemoryQueue : public Plain<CmmqsQueue> {
 public:
  // Indirect mode is switched on, so starting gives the queue a heap for its buffers as well as a
  // ring. The counter pointer is used without a check and must be valid.
  MemoryQueue(CmmqsDevice* owner, ULONG kindNumber, int* destroyedCount, bool noRing = false)
      : Plain<CmmqsQueue>(kindNumber), destroyed(destroyedCount), ringless(noRing) {
    device = owner;
    ibMode = 1;
  }
  ~MemoryQueue() override { ++*destroyed; }
  void Stop() override {}
  void SetSubmitTimestamp(LONGLONG) override {}
  void GetRingLocations(ULONG* codes) override {
    CmmqsQueue::GetRingLocations(codes);
    // With the end code first there is no location to try, so the queue cannot get a ring.
    if (ringless) codes[0] = CMMQS_POOL_NONE;
  }
  // It is asked once per placing attempt, so the counter equals the number of sizes tried over all
  // locations. Answering false leaves the placing to the manager's pools.
  bool GetIbPlacement(void*) override {
    ++ibTries;
    return false;
  }
  bool GetRingPlacement(void*) override {
    ++ringTries;
    return false;
  }
  bool CanStart() override { return canStart; }
  void SetEnabled(ULONG on) override { enables.push_back(on); }
  void ApplyState() override { ++applied; }
  void Kick() override { ++kicks; }
  int* destroyed;
  bool ringless;
  bool canStart = true;
  std::vector<ULONG> enables;
  int applied = 0, kicks = 0;
  int ibTries = 0, ringTries = 0;
};

// The fixture adds queues to a chip whose own list was emptied, so the counts, locations and kinds
// seen in a test come from its own queues. One shared counter records their destruction.
class EngineQueueStart : public DeviceFixture {
 protected:
  MemoryQueue* Add(CmmqsEngineQueueList* list, ULONG kind, bool noRing = false) {
    auto* q = pCmmqsNewQueue<MemoryQueue>(manager, device, kind, &destroyed, noRing);
    EXPECT_NE(q, nullptr);
    vCmmqsAppendQueue(list, q);
    return q;
  }
  // A device whose chip made no queues of its own.
  void CreateEmpty() {
    miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);  // rings need a CPU view
    Create();
    DestroyEngineQueues(&device->chip->engineQueues);
  }
  int destroyed = 0;
};

// One queue without memory makes the start answer false and is destroyed, while the others keep
// what they received. The list is then not marked as started, so it can be released and started
// again.
TEST_F(EngineQueueStart, EachQueueGetsItsHeapAndRingAndAQueueWithoutMemoryGoes) {
  CreateEmpty();
  CmmqsEngineQueueList* list = &device->chip->engineQueues;
  MemoryQueue* idct = Add(list, CMMQS_QUEUE_IDCT);
  Add(list, CMMQS_QUEUE_AVP, true);
  MemoryQueue* drmdma = Add(list, CMMQS_QUEUE_DRMDMA);
  drmdma->ringSize = 0x4000;
  drmdma->ibSize = 0x9000;
  // A leftover count is planted to show that setting up a queue starts its timestamps again from
  // 0.
  idct->timestamps.issued = 5;

  EXPECT_FALSE(StartEngineQueues(list, device->chip));
  EXPECT_EQ(destroyed, 1);  // the AVP queue found no ring
  EXPECT_EQ(list->count, 2u);
  EXPECT_EQ(FindQueue(list, CMMQS_QUEUE_AVP), nullptr);
  EXPECT_STREQ(list->handleTable.typeName, "QS_MMHLIST");
  EXPECT_EQ(list->started, 0);

  // The default board has only the Frame Buffer of the listed locations.
  ASSERT_NE(idct->ring.memory.block, nullptr);
  EXPECT_EQ(idct->ring.memory.heap->pool, &manager->frameBuffer);
  EXPECT_EQ(idct->ring.memory.block->size, 0x10000u);  // size 0: the default
  EXPECT_EQ(idct->ring.memory.block->usage & 0xF000, 0x6000u);
  // 0x10000 bytes are 0x4000 dwords.
  EXPECT_EQ(idct->ring.freeDwords, 0x4000u);
  EXPECT_EQ(idct->local, 1);
  EXPECT_EQ(idct->list, list);
  EXPECT_EQ(idct->timestamps.issued, 0);
  ASSERT_NE(idct->ibMemory.heap, nullptr);
  EXPECT_EQ(idct->ibMemory.heap->size, 0x40000u);
  EXPECT_EQ(drmdma->ring.memory.block->size, 0x4000u);
  EXPECT_EQ(drmdma->ibMemory.heap->size, 0x9000u);

  // Memory given back and set up again; a started list is not started twice.
  ReleaseQueueMemory(list);
  EXPECT_EQ(idct->ring.memory.block, nullptr);
  EXPECT_EQ(idct->ibMemory.heap, nullptr);
  // The queue that could not get a ring is gone by now, so the start succeeds.
  EXPECT_TRUE(StartEngineQueues(list, device->chip));
  EXPECT_NE(idct->ring.memory.block, nullptr);
  EXPECT_EQ(list->started, 1);
  EXPECT_TRUE(StartEngineQueues(list, device->chip));
  DestroyEngineQueues(list);
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(list->handleTable.slots, nullptr);
}

// The primary is started first because the second list is matched against it. Kinds that do not
// belong on a secondary engine are destroyed, and this does not count as a failure.
TEST_F(EngineQueueStart, ASecondaryEngineKeepsOnlyKindsThePrimaryHasAndSharesTheirTimestamps) {
  CreateEmpty();
  CmmqsEngineQueueList* primary = &device->chip->engineQueues;
  MemoryQueue* primaryIdct = Add(primary, CMMQS_QUEUE_IDCT);
  Add(primary, CMMQS_QUEUE_VIDBLK);
  Add(primary, CMMQS_QUEUE_AVP);
  ASSERT_TRUE(StartEngineQueues(primary, device->chip));

  auto* second = new CmmqsChip{};
  second->header.device = device;
  CmmqsEngineQueueList* list = &second->engineQueues;
  for (ULONG kind : {CMMQS_QUEUE_VIDBLK, CMMQS_QUEUE_IDCT, CMMQS_QUEUE_AVP, CMMQS_QUEUE_DRMDMA}) Add(list, kind);
  EXPECT_TRUE(StartEngineQueues(list, second));
  EXPECT_EQ(destroyed, 3);  // Vidblk and AVP run on the primary only; the primary has no DRMDMA
  ASSERT_EQ(list->count, 1u);
  CmmqsQueue* idct = FindQueue(list, CMMQS_QUEUE_IDCT);
  ASSERT_NE(idct, nullptr);

  EXPECT_EQ(primaryIdct->NextTimestamp(), 1);
  // Both engines draw from one record, so their timestamps form a single rising series: 1, 2, 3.
  EXPECT_EQ(idct->NextTimestamp(), 2);
  EXPECT_EQ(primaryIdct->NextTimestamp(), 3);
  EXPECT_EQ(idct->GetTimestampRecord(), primaryIdct->GetTimestampRecord());
  // The primary's own queues keep their own records.
  EXPECT_NE(FindQueue(primary, CMMQS_QUEUE_VIDBLK)->GetTimestampRecord(), primaryIdct->GetTimestampRecord());

  // The second chip is not part of the device, so its list is destroyed by hand before the chip
  // itself.
  DestroyEngineQueues(list);
  delete second;
}

// Two engines: the device's chip and a linked one, each with a started list.
constexpr ULONG kFrameBufferBitForTest = 1u << CMMQS_POOL_FRAME_BUFFER;

// Each location is tried at falling sizes before the next one is considered, and the next starts
// again from the full size. That is why the Frame Buffer still gives 0x40000 and 0x10000 after all
// the smaller requests failed elsewhere.
TEST_F(EngineQueueStart, HeapsAndRingsAreTriedAtHalvedSizesBeforeTheNextLocation) {
  CreateEmpty();
  CmmqsEngineQueueList* list = &device->chip->engineQueues;
  // The shared GART USWC pool of the default board holds nothing: each size is tried there
  // (0x40000 ... 4096 for the heap, 0x10000 ... 8192 for the ring), then the next location.
  MemoryQueue* q = Add(list, CMMQS_QUEUE_IDCT);
  q->ibLocation = CMMQS_POOL_SHARED_GART_USWC;
  q->ringLocation = CMMQS_POOL_SHARED_GART_USWC;
  ASSERT_EQ(manager->sharedGartUswc.TotalSize(), 0u);
  EXPECT_TRUE(StartEngineQueues(list, device->chip));
  EXPECT_EQ(q->ibTries, 7 + 1);    // then the Frame Buffer takes 0x40000
  // Four sizes from 0x10000 to 0x2000 fail in the empty pool, and one try in the Frame Buffer
  // succeeds.
  EXPECT_EQ(q->ringTries, 4 + 1);
  EXPECT_EQ(q->ibMemory.heap->attribute, CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(q->ibMemory.heap->size, 0x40000u);
  EXPECT_EQ(q->ring.memory.block->size, 0x10000u);
}

// The device's chip is linked to itself in slot 0 and to a second chip in slot 1, so a call for a
// kind can reach the queue of that kind on either engine. The primary's list is started before the
// second one, which shares its timestamps.
class TwoEngines : public EngineQueueStart {
 protected:
  void SetUp() override {
    CreateEmpty();
    second = new CmmqsChip{};
    second->header.device = device;
    device->chip->linked[0] = device->chip;
    device->chip->linked[1] = second;
    first = &device->chip->engineQueues;
    a = Add(first, CMMQS_QUEUE_IDCT);
    ASSERT_TRUE(StartEngineQueues(first, device->chip));
    b = Add(&second->engineQueues, CMMQS_QUEUE_IDCT);
    ASSERT_TRUE(StartEngineQueues(&second->engineQueues, second));
  }
  void TearDown() override {
    // A test may leave entries that were not yet due, so their blocks are freed here while the
    // heap still exists.
    for (CmmqsEngineQueueList::PendingFree& e : first->pendingFrees)
      if (e.memory.block) vCmmqsHeapFreeBlock(&e.memory);
    DestroyEngineQueues(&second->engineQueues);
    delete second;
    // The second chip has just been deleted, so the links are cleared before the base teardown can
    // follow them.
    std::memset(device->chip->linked, 0, sizeof device->chip->linked);
    EngineQueueStart::TearDown();
  }
  CmmqsChip* second = nullptr;
  CmmqsEngineQueueList* first = nullptr;
  MemoryQueue* a = nullptr;
  MemoryQueue* b = nullptr;
};

TEST_F(TwoEngines, EnablingAKindStartsItWhereverItCanAndMakesThoseActive) {
  b->canStart = false;
  // The queue passed in just names the kind: this one cannot start, and the call still succeeds
  // because the other engine's queue does.
  EXPECT_TRUE(EnableQueueOnAllEngines(b));
  EXPECT_EQ(a->enables, std::vector<ULONG>{1});
  EXPECT_EQ(a->applied, 1);
  EXPECT_EQ(a->started, 1);
  EXPECT_EQ(a->active, 1);
  EXPECT_TRUE(b->enables.empty());
  EXPECT_EQ(b->started, 0);
  EXPECT_EQ(b->active, 0);
  EXPECT_TRUE(EnableQueueOnAllEngines(a));
  EXPECT_EQ(a->enables.size(), 1u);  // already started

  // Stopping touches only active queues whose state differs.
  SetQueuesStarted(first, 0);
  EXPECT_EQ(a->enables, (std::vector<ULONG>{1, 0}));
  EXPECT_EQ(a->started, 0);
  SetQueuesStarted(&second->engineQueues, 1);
  // This queue was never made active, so asking for its list to be started does not enable it.
  EXPECT_TRUE(b->enables.empty());

  a->canStart = false;
  a->started = 0;
  // With no engine able to start the kind, the answer is false.
  EXPECT_FALSE(EnableQueueOnAllEngines(a));
}

// The call works on the list of the chip it is given and kicks its active queues. A null chip is
// accepted.
TEST_F(TwoEngines, QuiescingAChipKicksItsActiveQueues) {
  a->active = 1;
  vCmmqsQuiesceEngineQueues(device->chip);
  vCmmqsQuiesceEngineQueues(second);
  EXPECT_EQ(a->kicks, 1);
  EXPECT_EQ(b->kicks, 0);  // not active
  vCmmqsQuiesceEngineQueues(nullptr);
}

TEST_F(TwoEngines, RetiredTimestampsAndPendingFrees) {
  a->retired = 50;
  b->retired = 30;
  // The oldest value over all engines counts, here the smaller of 50 and 30, whichever engine's
  // queue is asked about.
  EXPECT_EQ(OldestRetiredTimestamp(a), 30u);
  EXPECT_EQ(OldestRetiredTimestamp(b), 30u);

  // Pending entries at 10, 20 and 30 with the IDCT queue retired at 20.
  for (int i = 0; i < 3; ++i) {
    // Entries 0, 2 and 4 are used, so a walk that took the count of 3 as an end index would miss
    // the last one.
    CmmqsMemHandle& h = first->pendingFrees[i * 2].memory;
    pCmmqsPoolAllocByMask(manager, kFrameBufferBitForTest, 0x1000, {32, 0}, nullptr, &h, false);
    ASSERT_NE(h.block, nullptr);
    first->pendingFrees[i * 2].timestamp = 10 * (i + 1);
  }
  first->pendingFreeCount = 3;
  a->retired = 20;
  EXPECT_FALSE(RetirePendingFrees(first));  // the IDCT queue is not started
  a->started = 1;
  a->active = 1;
  // With 20 retired, the entries at 10 and 20 are due and the one at 30 stays pending.
  EXPECT_TRUE(KickAndReclaim(first));
  EXPECT_EQ(a->kicks, 1);
  EXPECT_EQ(b->kicks, 0);  // not active
  EXPECT_EQ(first->pendingFreeCount, 1u);
  EXPECT_EQ(first->pendingFrees[0].memory.block, nullptr);
  EXPECT_EQ(first->pendingFrees[2].memory.block, nullptr);
  EXPECT_NE(first->pendingFrees[4].memory.block, nullptr);
  EXPECT_FALSE(RetirePendingFrees(first));

  // A block freed at 40 in the IDCT heap comes back once every engine has retired 40.
  CmmqsHeap* heap = a->ibMemory.heap;
  CmmqsHeapBlock* block = pCmmqsHeapAlloc(false, heap, 1, 0x100, {1, 0}, nullptr);
  ASSERT_NE(block, nullptr);
  // The block is not free yet: it waits in the heap with timestamp 40 until the engines are done
  // with it.
  vCmmqsHeapFreeDeferred(heap, block, 0, 40);
  a->retired = b->retired = 39;
  EXPECT_FALSE(ReclaimQueueHeaps(first));
  // One engine at 40 is not enough, since the other at 39 may still be using the block.
  b->retired = 40;
  EXPECT_FALSE(ReclaimQueueHeaps(first));  // the primary has not reached it
  a->retired = 40;
  EXPECT_TRUE(ReclaimQueueHeaps(first));
  EXPECT_EQ(heap->usedList.total, 0u);
  // Once the list is no longer marked as started, the call returns false.
  first->started = 0;
  EXPECT_FALSE(ReclaimQueueHeaps(first));
}

}  // namespace
