// Memory information queries: the free-size charge to the cacheable pool, the heap information,
// memory configuration and pool-usage records, and the operation 0x23 record.
#include <cstring>

#include "cmmqs_escape.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_queries.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Calls the memory, layout and engine queries and reads the records they write back by byte
// offset. The Queries fixture fills its reply buffer with this pattern, a test puts the caller's
// size in the first word, and Word, Wide and UntouchedFrom then show what was written and where
// writing stopped. Pool figures are compared with the live pools of the device rather than with
// constants. LayoutQueries adds an address library and checks against the chip's own results,
// while EngineQueries fills the queue server's engine slots.
constexpr BYTE kPattern = 0xA5;

// The shortfall is D = e + f - t, and H = f + s is what can be charged for it. With t = 100 there
// is none, and qFree keeps 100 - 80 = 20. With t = 30, D = 50 is charged and pFree drops from 60
// to 10. With t = 10, D = 70 exceeds H, so the charge stops at 60 and the overflow of 10 comes off
// frameBufferAdd, 30 - 10 = 20.
TEST(FreeSizeAdjustment, CodeTwoBytesAreChargedToTheCacheablePool) {
  struct Case {
    ULONGLONG e, f, s, t;
    // In each row fbAdd + pFree + qFree equals s + t, and charge + overflow equals the shortfall;
    // a new row should keep both sums.
    ULONGLONG fbAdd, pFree, qFree, charge, overflow;
  } const cases[] = {
      {30, 50, 10, 100, 30, 60, 20, 0, 0},  // Q takes it all
      {30, 50, 10, 80, 30, 60, 0, 0, 0},    // exactly
      {30, 50, 10, 10, 20, 0, 0, 60, 10},   // D = 70 over H = 60: X = 10, the Frame Buffer gains T + S
      {30, 50, 10, 30, 30, 10, 0, 50, 0},   // D = 50 within H = 60
      {0, 0, 7, 0, 0, 7, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CmmqsFreeAdjustment a = CmmqsAdjustFreeSizes(c.e, c.f, c.s, c.t);
    // The value of t differs from row to row, so printing it is enough to name the row that
    // failed.
    EXPECT_EQ(a.frameBufferAdd, c.fbAdd) << c.t;
    EXPECT_EQ(a.pFree, c.pFree) << c.t;
    EXPECT_EQ(a.qFree, c.qFree) << c.t;
    EXPECT_EQ(a.charge, c.charge) << c.t;
    EXPECT_EQ(a.overflow, c.overflow) << c.t;
  }
}

class Queries : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    context->displayIndex = 1;
    ulCmmqsMakeContextCurrent(device, context);
    std::memset(reply, kPattern, sizeof reply);
  }
  // Writes the first four bytes only. After a refused call, UntouchedFrom(4) therefore shows that
  // nothing but the caller's own size is in the buffer.
  void SetSize(ULONG size) { std::memcpy(reply, &size, 4); }
  ULONG Word(ULONG offset) const {
    ULONG w;
    std::memcpy(&w, reply + offset, 4);
    return w;
  }
  // Copies the bytes out because some 64-bit fields, such as those at 28 and 36, are not on an
  // 8-byte boundary.
  ULONGLONG Wide(ULONG offset) const {
    ULONGLONG w;
    std::memcpy(&w, reply + offset, 8);
    return w;
  }
  // Scans to the end of the whole buffer, not just to the caller's size, so a write past that size
  // is seen too.
  bool UntouchedFrom(ULONG from) const {
    for (ULONG i = from; i < sizeof reply; ++i)
      if (reply[i] != kPattern) return false;
    return true;
  }
  ULONG* Reply() { return reinterpret_cast<ULONG*>(reply); }
  // A block at the bottom of the Frame Buffer, so its largest free extent is below its total.
  void TakeFrameBuffer(ULONGLONG size) {
    CmmqsMemHandle h{};
    pCmmqsPoolAllocByMask(manager, (1u << CMMQS_POOL_FRAME_BUFFER) | CMMQS_PLACE_BOTTOM_UP, size, {32, 0}, nullptr,
                          &h, false);
    // A failed ASSERT_NE leaves only this helper, not the test that called it.
    ASSERT_NE(h.block, nullptr);
    taken.push_back(h);
  }

  CmmqsContext* context = nullptr;
  alignas(8) BYTE reply[2048];
};

TEST_F(Queries, HeapInformationCopiesAtMostItsRecordAndTheCallersSize) {
  TakeFrameBuffer(0x100000);
  struct Case {
    // The record is 352 bytes and the smaller of the two sizes is written: 300 gives 300, but 400
    // gives 352. The last row, 256, is the smallest size accepted.
    ULONG size, written;
  } const cases[] = {{300, 300}, {400, 352}, {352, 352}, {256, 256}};
  for (const Case& c : cases) {
    // Without a fresh pattern the 256-byte round would find bytes 256 to 351 still filled by the
    // 352-byte round before it.
    std::memset(reply, kPattern, sizeof reply);
    SetSize(c.size);
    ASSERT_EQ(ulCmmqsQueryHeapInfo(context, Reply()), CMMQS_OK) << c.size;
    EXPECT_EQ(Word(0), c.written);
    EXPECT_TRUE(UntouchedFrom(c.written)) << c.size;
    EXPECT_EQ(Word(8), static_cast<ULONG>(manager->frameBuffer.TotalSize()));
    EXPECT_EQ(Word(12), static_cast<ULONG>(manager->frameBuffer.FreeSize()));
    EXPECT_EQ(Word(180), 1u);  // display 1 has its current context
    EXPECT_EQ(Word(184) & 0xFFFF, 469u);
  }
}

// Where a call has two faults, its status tells which check ran first. A size of 255 with no
// context answers CMMQS_BAD_REPLY, and only at 256 does the missing context show.
TEST_F(Queries, ShortRepliesAndMissingContextsAreRefusedInOrder) {
  SetSize(255);
  EXPECT_EQ(ulCmmqsQueryHeapInfo(nullptr, Reply()), CMMQS_BAD_REPLY);  // the size comes first
  EXPECT_EQ(ulCmmqsQueryHeapInfo(context, nullptr), CMMQS_BAD_REPLY);
  SetSize(256);
  EXPECT_EQ(ulCmmqsQueryHeapInfo(nullptr, Reply()), CMMQS_NO_CONTEXT);
  SetSize(1847);
  EXPECT_EQ(ulCmmqsQueryMemoryConfig(nullptr, Reply()), CMMQS_BAD_REPLY);
  SetSize(1848);
  EXPECT_EQ(ulCmmqsQueryMemoryConfig(nullptr, Reply()), CMMQS_NO_CONTEXT);
  EXPECT_TRUE(UntouchedFrom(4));

  // The first word is the request's size. 15 and 87 are each one below the least accepted request
  // and reply, 16 and 88, so the limits are tested on both sides.
  ULONG usage[4] = {15, 0, 0, 0};
  SetSize(212);
  EXPECT_EQ(ulCmmqsQueryPoolUsage(context, usage, Reply()), CMMQS_BAD_REQUEST);
  usage[0] = 16;
  SetSize(87);
  EXPECT_EQ(ulCmmqsQueryPoolUsage(context, usage, Reply()), CMMQS_BAD_REPLY);
  SetSize(88);
  EXPECT_EQ(ulCmmqsQueryPoolUsage(nullptr, usage, Reply()), CMMQS_NO_CONTEXT);
  EXPECT_TRUE(UntouchedFrom(4));
}

TEST_F(Queries, MemoryConfigurationHasItsSizeAndTheFrameBufferBlock) {
  TakeFrameBuffer(0x200000);
  SetSize(1900);
  ASSERT_EQ(ulCmmqsQueryMemoryConfig(context, Reply()), CMMQS_OK);
  EXPECT_EQ(Word(0), 1848u);
  EXPECT_TRUE(UntouchedFrom(1848));
  EXPECT_EQ(Wide(16), manager->frameBuffer.TotalSize());
  EXPECT_EQ(Wide(24), manager->frameBuffer.FreeSize());
  // Blocks are 104 bytes long and start at offset 16, so Pageable, block 4, begins at 16 + 416 =
  // 432. The Frame Buffer is block 0, with its total at 16 and its free size at 24.
  EXPECT_EQ(Wide(16 + 4 * 104), manager->pageable.TotalSize());
  EXPECT_EQ(Wide(16 + 4 * 104 + 24), manager->pageable.TotalSize());  // its total again
  EXPECT_EQ(Word(1704), 1u);
  // Block 11 starts at 16 + 11 * 104 = 1160 and block 14 ends at 16 + 15 * 104 = 1576.
  for (ULONG at = 1160; at < 1576; at += 4) ASSERT_EQ(Word(at), 0u) << at;  // blocks 11 to 14
}

TEST_F(Queries, PoolUsageReportsEveryPoolWithTotalsOrLargestExtents) {
  TakeFrameBuffer(0x100000);
  const ULONGLONG total = manager->frameBuffer.TotalSize();
  const ULONGLONG freeBytes = manager->frameBuffer.FreeSize();
  // If the largest extent equalled the total, both cases below would expect the same number and
  // bit 31 would go untested.
  ASSERT_LT(ullCmmqsPoolLargestExtent(&manager->frameBuffer), total);
  struct Case {
    ULONG flags;
    ULONGLONG fbSecond;
  } const cases[] = {{0, total}, {0x80000000, ullCmmqsPoolLargestExtent(&manager->frameBuffer)}};
  for (const Case& c : cases) {
    std::memset(reply, kPattern, sizeof reply);
    ULONG usage[4] = {16, c.flags, 0, 0};
    SetSize(212);
    ASSERT_EQ(ulCmmqsQueryPoolUsage(context, usage, Reply()), CMMQS_OK);
    EXPECT_EQ(Word(0), 212u);
    EXPECT_EQ(Wide(8), c.fbSecond) << std::hex << c.flags;
    EXPECT_EQ(Wide(16), freeBytes);
    // Pageable has 32-bit words at 80 and 84, where the Frame Buffer has 64-bit ones at 8 and 16.
    // Bit 31 changes the first value of each pair and leaves the free size alone.
    EXPECT_EQ(Word(80), static_cast<ULONG>(c.flags ? ullCmmqsPoolLargestExtent(&manager->pageable)
                                                   : manager->pageable.TotalSize()));
    EXPECT_EQ(Word(84), static_cast<ULONG>(manager->pageable.FreeSize()));
    EXPECT_EQ(Word(4), 0u);
  }
}

TEST_F(Queries, PoolUsageFillsOnlyTheChosenPoolsAndNeverPastTheCallersSize) {
  TakeFrameBuffer(0x100000);
  ULONG usage[4] = {16, 1u << 6, 0, 0};  // Pageable alone
  // The least accepted size ends right after Pageable's pair at 80 and 84, so that pair still fits
  // whole.
  SetSize(88);
  ASSERT_EQ(ulCmmqsQueryPoolUsage(context, usage, Reply()), CMMQS_OK);
  EXPECT_EQ(Word(0), 88u);
  EXPECT_EQ(Wide(8), 0u);  // the Frame Buffer was not chosen
  EXPECT_EQ(Word(80), static_cast<ULONG>(manager->pageable.TotalSize()));
  EXPECT_TRUE(UntouchedFrom(88));
}

TEST_F(Queries, PoolUsageBitFiveTakesGartUswcOnlyWhereTheDeviceHasIt) {
  // Gives the pool a size above 0, so that its answer can be told from that of an empty pool.
  ASSERT_NE(pCmmqsPoolGrow(&manager->gartUswc, 0x100000, false, nullptr), nullptr);
  const ULONGLONG uswc = manager->gartUswc.TotalSize();
  ASSERT_NE(uswc, 0u);
  BYTE caps[CMMQS_CAPS_BYTES] = {};
  const BYTE* kept = device->activeCaps;
  device->activeCaps = caps;  // no AGP; GART USWC only with capability byte 3
  struct Case {
    BYTE hasUswc;
    ULONGLONG expected;
  } const cases[] = {{1, uswc}, {0, manager->agp.TotalSize()}};
  for (const Case& c : cases) {
    // The device points at this array, so changing the byte here is enough for the next query to
    // see it.
    caps[3] = c.hasUswc;
    ULONG usage[4] = {16, 1u << 5, 0, 0};
    SetSize(212);
    ASSERT_EQ(ulCmmqsQueryPoolUsage(context, usage, Reply()), CMMQS_OK);
    EXPECT_EQ(Wide(64), c.expected) << int(c.hasUswc);
  }
  // The array is local to the test, so the device must get its own capability table back before
  // the array goes out of scope.
  device->activeCaps = kept;
}

TEST_F(Queries, TheOperation23RecordKeepsTheCallersBitsAndChecksItsSize) {
  std::memset(reply, 0, sizeof reply);
  Reply()[4] = 0x100;
  SetSize(151);
  EXPECT_EQ(ulCmmqsProc122(context, Reply()), CMMQS_NOTHING_PRODUCED);
  EXPECT_EQ(Word(16), 0x100u);
  SetSize(152);
  EXPECT_EQ(ulCmmqsProc122(nullptr, Reply()), CMMQS_NO_CONTEXT);
  // Word 7 is at byte 28, the low half of the 64-bit field there. The stale value makes the later
  // 0 proof that the query wrote the field.
  Reply()[7] = 0xDEAD;
  // The top bit is set on purpose: widened as an unsigned word this would read 0x0000000080000010,
  // so the test can tell the two ways apart.
  device->queueServer->apertureWords[0] = 0x80000010;
  device->settings.EnableWaitTSonSignal = 0;
  ASSERT_EQ(ulCmmqsProc122(context, Reply()), CMMQS_OK);
  // The caller's 0x100 survives and the query adds 7 to it, so the word is merged and not
  // overwritten.
  EXPECT_EQ(Word(16), 0x107u);
  EXPECT_EQ(Word(24), 469u);
  EXPECT_EQ(Wide(28), 0u);
  device->settings.EnableWaitTSonSignal = 1;
  device->settings.flags &= ~(CMMQS_SF_NO_TIMESTAMP_WRITEBACK_USE | CMMQS_SF_DISABLE_TIMESTAMP_WRITEBACK);
  ASSERT_EQ(ulCmmqsProc122(context, Reply()), CMMQS_OK);
  EXPECT_EQ(Wide(28), 0xFFFFFFFF80000010ull);  // sign-extended
  EXPECT_EQ(Wide(36), 0u);
}

// SetSize is not used here, because both entry points take the reply's length as an argument.
TEST_F(Queries, TheEscapesAndTheMemoryManagerCallReachTheQueries) {
  alignas(8) BYTE in[16] = {};
  ULONG size = 16;
  std::memcpy(in, &size, 4);
  EXPECT_EQ(ulCmmqsEscape(context, 0x600420, 16, in, 212, reply), CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(Word(0), 212u);
  EXPECT_EQ(Wide(8), manager->frameBuffer.TotalSize());
  std::memset(reply, kPattern, sizeof reply);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 0x22, 0, nullptr, 1848, reply), CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(Word(0), 1848u);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 0x23, 0, nullptr, 152, reply), CMMQS_ESCAPE_ENCODE);
  EXPECT_EQ(Word(24), 469u);
}

// The adapter names the family-6 address library, so layouts come from it; the chip's own
// layout operation is the oracle.
class LayoutQueries : public Queries {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which creates the device; by then the adapter data has to
    // call for the address library.
    adapter[7] = 1u << 12;
    Queries::SetUp();
  }
  // The structure is both input and output: the chip operation gets its address and fills in the
  // alignment, pitch and height that the tests compare.
  CmmqsSurfaceLayoutRequest Expected(ULONG width, ULONG height, ULONG bpp, ULONG mode) {
    CmmqsSurfaceLayoutRequest rq{};
    rq.width = width;
    rq.height = height;
    rq.bitsPerElement = bpp;
    rq.tileMode = mode;
    ulCmmqsChipCall(device->chip, kChipComputeSurfaceLayout, reinterpret_cast<ULONG_PTR>(&rq));
    return rq;
  }
  ULONG DeviceWord() const { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device)); }
};

TEST_F(LayoutQueries, PitchInBytesAndInElementsSitInOppositeOrderFor27And48) {
  ASSERT_NE(device->chip->addressLibrary, nullptr);
  const CmmqsSurfaceLayoutRequest wide = Expected(100, 50, 32, 1);
  // 100 elements of 32 bits need at least 400 bytes. A pitch above 0 also differs from its
  // quarter, so a reply with the two words swapped would fail.
  ASSERT_GE(wide.pitch, 400u);
  ULONG request[16] = {64, 100, 50, 32, 1, 0};
  SetSize(64);
  ASSERT_EQ(ulCmmqsComputeSurfaceInfo(context, request, Reply()), CMMQS_OK);
  EXPECT_EQ(Word(0), 64u);  // left to the caller
  EXPECT_EQ(Word(4), wide.alignment);
  EXPECT_EQ(Word(8), wide.pitch);
  EXPECT_EQ(Word(12), wide.pitch / 4);
  EXPECT_EQ(Word(16), wide.layoutHeight);

  const CmmqsSurfaceLayoutRequest one = Expected(1, 1, 32, 1);
  ULONG request48[6] = {24, 0, DeviceWord(), 1, 1, 32};
  std::memset(reply, kPattern, sizeof reply);
  SetSize(20);
  ASSERT_EQ(ulCmmqsProc48(request48, Reply()), 1u);
  EXPECT_EQ(Word(4), one.alignment);
  EXPECT_EQ(Word(8), one.pitch / 4);
  EXPECT_EQ(Word(12), one.pitch);
  EXPECT_EQ(Word(16), one.layoutHeight);
  EXPECT_TRUE(UntouchedFrom(20));

  // Carries 100 and 50, so the result must match the same layout as operation 0x27, but with the
  // pitch words in procedure 48's order.
  ULONG request129[17] = {68, 0, DeviceWord(), 1, 100, 50, 1, 32};
  std::memset(reply, kPattern, sizeof reply);
  SetSize(64);
  ASSERT_EQ(ulCmmqsProc129(request129, Reply()), 1u);
  EXPECT_EQ(Word(8), wide.pitch / 4);
  EXPECT_EQ(Word(12), wide.pitch);
  EXPECT_EQ(Word(16), wide.layoutHeight);
}

// Operation 0x27's word at 20 is the layout's given height; procedures 48 and 129 give none.
TEST_F(LayoutQueries, TheWordAt20IsAGivenHeightThatStandsOverTheComputedOne) {
  const CmmqsSurfaceLayoutRequest wide = Expected(100, 50, 32, 1);
  // Kept apart from the computed height, since with equal values the check would pass even if the
  // word were ignored.
  const ULONG given = wide.layoutHeight + 200;
  ULONG request[16] = {64, 100, 50, 32, 1, given};
  SetSize(64);
  ASSERT_EQ(ulCmmqsComputeSurfaceInfo(context, request, Reply()), CMMQS_OK);
  EXPECT_EQ(Word(16), given);
  EXPECT_EQ(Word(8), wide.pitch) << "the pitch is still computed";
}

TEST_F(LayoutQueries, WrongSizesMarkersAndDeviceWordsAnswerNothing) {
  // An object of the right type that is not the fixture's device, so a check for null alone would
  // not refuse it.
  CmmqsDevice notADevice{};
  const ULONG stranger = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&notADevice));
  struct Case {
    // Each row spoils one value of a good request, which is 24, 20, 1 and the device. The second
    // row shows that the reply size must match exactly: 24 is refused although it is larger than
    // 20.
    ULONG requestSize, replySize, marker, deviceWord;
  } const cases[] = {{23, 20, 1, DeviceWord()}, {24, 24, 1, DeviceWord()}, {24, 20, 2, DeviceWord()},
                     {24, 20, 1, 0},            {24, 20, 1, stranger}};
  for (const Case& c : cases) {
    ULONG request48[8] = {c.requestSize, 0, c.deviceWord, 1, c.marker, 32};
    std::memset(reply, kPattern, sizeof reply);
    SetSize(c.replySize);
    EXPECT_EQ(ulCmmqsProc48(request48, Reply()), 0u) << c.requestSize << " " << c.marker;
    EXPECT_TRUE(UntouchedFrom(4));
  }
  ULONG request[16] = {63, 100, 50, 32, 1};
  SetSize(64);
  EXPECT_EQ(ulCmmqsComputeSurfaceInfo(context, request, Reply()), CMMQS_BAD_REQUEST);
  request[0] = 64;
  SetSize(63);
  EXPECT_EQ(ulCmmqsComputeSurfaceInfo(context, request, Reply()), CMMQS_BAD_REPLY);
  SetSize(64);
  EXPECT_EQ(ulCmmqsComputeSurfaceInfo(nullptr, request, Reply()), CMMQS_NO_CONTEXT);
  EXPECT_TRUE(UntouchedFrom(4));
}

}  // namespace

namespace {

class EngineQueries : public Queries {
 protected:
  // The slots hold addresses of plain integers, so they are emptied before the base fixture takes
  // the device apart.
  void TearDown() override {
    for (void*& e : device->queueServer->engines) e = nullptr;
    Queries::TearDown();
  }
  // Returns the raw status. The handle matters to sub-kind 2, which looks it up.
  ULONG Query(ULONG subKind, ULONG replySize, ULONG handle = 0) {
    ULONG request[4] = {16, 0, subKind, handle};
    SetSize(replySize);
    return ulCmmqsQueryEngines(context, request, Reply());
  }
  int engineA = 0, engineB = 0;
};

TEST_F(EngineQueries, SubKindOneCountsEnginesAndLeavesTheRestOfTheReply) {
  CmmqsQueueServer* server = device->queueServer;
  server->engines[0] = &engineA;
  server->engines[1] = &engineB;
  ASSERT_EQ(Query(1, 40), CMMQS_OK);
  EXPECT_EQ(Word(0), 40u);
  EXPECT_EQ(Word(4), 2u);
  // One queue mask per engine: the device's chip runs Vidblk and DRMDMA; no second chip is linked.
  EXPECT_EQ(Word(8), (1u << CMMQS_QUEUE_VIDBLK) | (1u << CMMQS_QUEUE_DRMDMA));
  EXPECT_EQ(Word(12), 0u);
  // Two engines fill 16 bytes of the 40: the size, the count and one 4-byte mask each.
  EXPECT_TRUE(UntouchedFrom(16));
  server->engines[2] = &engineA;  // a gap ends the count
  server->engines[1] = nullptr;
  ASSERT_EQ(Query(1, 40), CMMQS_OK);
  EXPECT_EQ(Word(4), 1u);
}

TEST_F(EngineQueries, SubKindsAnswerTheirBufferAndLookupStatuses) {
  struct Case {
    // Too short a reply gives 4096 for sub-kind 0 but 2048 for 1 and 2. With 24 bytes sub-kind 2
    // gets as far as the lookup, where handle 0x55 fails with 1, and sub-kind 3 answers 4.
    ULONG subKind, replySize, answer;
  } const cases[] = {{0, 7, 4096}, {0, 8, 0}, {1, 39, 2048}, {2, 23, 2048}, {2, 24, 1}, {3, 40, 4}};
  for (const Case& c : cases) {
    std::memset(reply, kPattern, sizeof reply);
    EXPECT_EQ(Query(c.subKind, c.replySize, 0x55), c.answer) << c.subKind << " " << c.replySize;
  }
  std::memset(reply, kPattern, sizeof reply);
  ASSERT_EQ(Query(0, 8), CMMQS_OK);
  EXPECT_EQ(Word(4), 0xFFFFFFFFu);  // no high-priority queue
  ULONG shortRequest[3] = {11, 0, 1};
  SetSize(40);
  EXPECT_EQ(ulCmmqsQueryEngines(context, shortRequest, Reply()), 4096u);
  // The answer is the same without a context, so the request's size is checked first.
  EXPECT_EQ(ulCmmqsQueryEngines(nullptr, shortRequest, Reply()), 4096u);
}

TEST_F(EngineQueries, TheEngineCountComesFromTheAddressTableAndIsAtLeastOne) {
  CmmqsEngineAddressTable& table = device->queueServer->engineAddresses;
  table.enable = 0x13;
  table.mode = 1;
  ULONG count[4] = {};
  ASSERT_EQ(ulCmmqsQueryEngineCount(context, count), CMMQS_OK);
  EXPECT_EQ(count[1], 0x13u);
  EXPECT_EQ(count[2], 1u);
  EXPECT_EQ(count[3], 1u);
  // The low 32 bits are 0, so this entry is counted only if the whole 64-bit address is tested.
  // Slot 1 stays empty and slot 2 still counts, giving 2: unlike sub-kind 1, a gap does not end
  // this count.
  table.addresses[0] = 0x100000000ull;
  table.addresses[2] = 0x2000;
  ASSERT_EQ(ulCmmqsQueryEngineCount(context, count), CMMQS_OK);
  EXPECT_EQ(count[2], 2u);
}

}  // namespace
