// The escape dispatcher and the memory-manager call: buffer rules, encoded and plain answers,
// the operation-to-code table, and the main road of a surface through operation numbers.
#include <cstring>
#include <vector>

#include "cmmqs_escape.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Drives the escape dispatcher and the memory-manager call through one opened context and compares
// exact answers, output bytes and stored records. A test fills the buffers, makes the call, then
// checks the answer and whether the pattern byte still covers the output. Fill has to come before
// such a check, because the buffers are shared by all calls in a test and the output starts as
// zeros. Encoded answers are a status exclusive-or 0x7FFFFFFF, so 0x7FFFFFFF itself is success and
// 0x7FFFFF96 is status 105; small answers such as 4 or 2048 come back plain.
constexpr BYTE kPattern = 0x5C;

class Escapes : public DeviceFixture {
 protected:
  void SetUp() override {
    // A fatal failure inside Create only returns from Create; the wrapper stops SetUp too, before
    // it uses the device.
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    context->displayIndex = 1;
    ulCmmqsMakeContextCurrent(device, context);
  }
  // The sizes are only what the dispatcher is told: the buffers behind them stay 2048 bytes, so a
  // short size tests the size rule and not the memory. outPresent separates a null output from a
  // size of 0.
  ULONG Call(ULONG code, ULONG inSize, ULONG outSize, bool outPresent = true) {
    return ulCmmqsEscape(context, code, inSize, in, outSize, outPresent ? out : nullptr);
  }
  // Scans to the end of the buffer and not just to the size passed, so a write beyond that size
  // shows as well. Bytes before from are skipped; a written byte that happens to equal the pattern
  // goes unnoticed.
  bool OutUntouched(ULONG from = 0) const {
    for (ULONG i = from; i < sizeof out; ++i)
      if (out[i] != kPattern) return false;
    return true;
  }
  // Words not listed read as 0, so a row names only the leading words that matter. At most 512
  // words fit.
  void Fill(std::initializer_list<ULONG> words) {
    std::memset(in, 0, sizeof in);
    std::memset(out, kPattern, sizeof out);
    ULONG i = 0;
    for (ULONG w : words) std::memcpy(in + 4 * i++, &w, 4);
  }
  CmmqsContext* context = nullptr;
  alignas(8) BYTE in[2048] = {};
  alignas(8) BYTE out[2048] = {};
};

TEST_F(Escapes, EveryRuleOfTheCodeTableAnswersAsGiven) {
  // The 0x600300 rows depend on this: with ready cleared further down, the same accepted input
  // 0x11010 answers status 16 instead of success.
  device->queueServer->ready = 1;
  struct Case {
    ULONG code, inSize, outSize;
    std::initializer_list<ULONG> input;
    ULONG answer;
    bool outTouched;
  } const cases[] = {
      {0x600001, 4, 0, {0x600427}, 0, false},         // whole ranges are supported
      {0x600001, 4, 0, {0x600600}, 4, false},
      {0x600001, 4, 4, {0x600400}, 2048, false},      // plain, not encoded
      {0x600427, 4, 4, {0}, 4, false},
      {0x600402, 48, 0, {48}, 4, false},
      {0x600002, 0, 4, {}, 0, true},
      {0x600300, 4, 0, {0x11010}, 0x7FFFFFFF, false},
      {0x600300, 4, 0, {0x11011}, 0x7FFFFFCF, false},
      {0x600300, 4, 0, {0x1100F}, 0x7FFFFFBF, false},
      {0x600300, 2, 0, {0x11010}, 2048, false},
      {0x600307, 48, 112, {}, 0x7FFFF7FF, false},
      {0x600307, 48, 48, {}, 0x7FFFEFFF, true},       // copied, then the record's size word 0: 4096
      {0x600307, 48, 48, {48}, 0x7FFFFFFF, true},
      {0x60030A, 0, 0, {}, 0x7FFFFFFF, false},
      {0x600301, 104, 100, {}, 0x7FFFF7FF, false},
      {0x60040F, 32, 31, {32, 1, 0, 8}, 0x7FFFFF96, false},
      {0x600409, 32, 255, {}, 0x7FFFFF96, false},
      {0x600424, 80, 0, {76}, 0x7FFFFF97, false},
      {0x600418, 80, 207, {80}, 0x7FFFFF96, false},
      {0x600418, 79, 208, {80}, 0x7FFFFF97, false},
      {0x600418, 80, 208, {80, 1, 77}, 0x7FFFFF9A, true},  // size word written, then no client (101)
      {0x60040D, 48, 4, {48}, 0x7FFFFF96, false},
      {0x600423, 8, 0, {}, 104, false},
      {0x600423, 16, 0, {16, 1, 1}, 1, false},
      {0x600500, 4, 8, {2}, 0x7FFFFFFF, true},
      {0x600500, 4, 8, {3}, 0x7FFFFFFB, false},
      {0x600500, 4, 0, {1}, 0x7FFFEFFF, false},
      {0x600501, 11, 0, {}, 0x7FFFEFFF, false},
      {0x600501, 12, 0, {0, 7, 0}, 0x7FFFFFFE, false},
      {0x600313, 4, 88, {3}, 0x7FFFF7FF, false},
      {0x600313, 40, 88, {0}, 0x7FFFF7FF, false},    // too short to hold the 88 bytes
      {0x600417, 40, 0, {40, 1, 2}, 0x7FFFFFFB, false},  // routine addresses: kernel callers only
      {0x600425, 64, 0, {64, 1, 2}, 0x7FFFFFFB, false},
  };
  for (const Case& c : cases) {
    Fill(c.input);
    bool present = c.outSize != 0 || c.code == 0x600002;
    EXPECT_EQ(Call(c.code, c.inSize, c.outSize, present), c.answer) << std::hex << c.code << " " << std::dec
                                                                     << c.inSize << "/" << c.outSize;
    // A refused request must leave the output alone, so a row that expects no touch also fails
    // when the right answer comes after a stray write.
    EXPECT_EQ(!OutUntouched(), c.outTouched) << std::hex << c.code;
  }
  Fill({});
  Call(0x600002, 0, 4);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(out), 0x10000u);
  Fill({2});
  Call(0x600500, 4, 8);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(out), 8u);
  device->queueServer->ready = 0;
  Fill({0x11010});
  EXPECT_EQ(Call(0x600300, 4, 0, false), 0x7FFFFFEFu);
  EXPECT_EQ(ulCmmqsHandledEscapeCount(), 53u);
  // The refused 0x600417 and 0x600425 rows carried 2 as their third word; a 0 here shows that
  // nothing of them was stored.
  EXPECT_EQ(device->chip->clientRecord40[2], 0u);
  EXPECT_EQ(device->chip->clientRecord64[2], 0u);
  // Through the kernel's memory-manager call they are kept while their second word is not 0.
  ULONG record40[10] = {40, 1, 2};
  ULONG record64[16] = {64, 1, 3};
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 24, 40, record40, 0, nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 38, 64, record64, 0, nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(device->chip->clientRecord40[2], 2u);
  EXPECT_EQ(device->chip->clientRecord64[2], 3u);
  // The answer is success either way, so only the stored third word, going from 2 back to 0, tells
  // clearing from keeping.
  record40[1] = 0;
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 24, 40, record40, 0, nullptr), 0x7FFFFFFFu);
  EXPECT_EQ(device->chip->clientRecord40[2], 0u);
}

// Offers 400 bytes for a 352-byte record: the first word reports 352, and bytes 352 to 399 must
// keep the pattern.
TEST_F(Escapes, TheHeapQueryFillsAtMostItsRecord) {
  Fill({});
  EXPECT_EQ(Call(0x600409, 0, 400), 0x7FFFFFFFu);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(out), 352u);
  EXPECT_TRUE(OutUntouched(352));
}

// The codes are not simply 0x3FF plus the operation: that holds for 11 and 15, but 12, 13 and 14
// go to 0x60040D, 0x60040B and 0x60040C. 0 and 40 lie just outside the range and give code 0.
TEST_F(Escapes, TheMemoryManagerCallMapsOperationsToCodes) {
  struct Case {
    ULONG operation, code;
  } const cases[] = {{1, 0x600400}, {4, 0x600403}, {11, 0x60040A}, {12, 0x60040D}, {13, 0x60040B},
                     {14, 0x60040C}, {15, 0x60040E}, {25, 0x600418}, {39, 0x600426}, {0, 0}, {40, 0}};
  for (const Case& c : cases) EXPECT_EQ(ulCmmqsOperationCode(c.operation), c.code) << c.operation;
  // The operation number is judged before the context: 0 and 40 answer encoded status 4 even with
  // a null context, while the valid operation 1 then answers plain 1.
  EXPECT_EQ(ulCmmqsMemoryManagerCall(nullptr, 0, 0, nullptr, 0, nullptr), 0x7FFFFFFBu);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(nullptr, 40, 0, nullptr, 0, nullptr), 0x7FFFFFFBu);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(nullptr, 1, 0, nullptr, 0, nullptr), 1u);
  EXPECT_EQ(ulCmmqsEscape(nullptr, 0x600400, 32, in, 32, out), 1u);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 13, 0, nullptr, 0, nullptr), 4u);
  EXPECT_EQ(ulCmmqsEscapeNotHandled(context, 0x600400, 32, in, 32, out), 0x7FFFFFFBu);
}

// Opening a kind-7 client is the kernel's right: the escape is refused, the call through 124 not.
// The id escape's output must hold every id, and one id for a count of 0 (which still gets one).
TEST_F(Escapes, ResourceIdOutputHoldsAtLeastOneId) {
  const struct {
    ULONG count, outSize;
    bool refused;
  } rows[] = {{0, 0, true}, {0, 4, false}, {3, 8, true}, {3, 12, false}};
  for (const auto& row : rows) {
    Fill({32, 0, 3, row.count});
    ULONG answer = Call(0x60040F, 32, row.outSize);
    // A row that is not refused only has to give some other answer, not success, since no client
    // was opened here.
    EXPECT_EQ(answer == (CMMQS_BAD_REPLY ^ CMMQS_ESCAPE_ENCODE), row.refused) << row.count << " " << row.outSize;
    EXPECT_TRUE(OutUntouched());
  }
}

// Both calls pass the same request record, so the entry path alone decides between status 102 with
// handle 0 and success with a real handle.
TEST_F(Escapes, OnlyTheKernelPathOpensKindSevenClients) {
  CmmqsOpenClientRequest open{32, (2u << 8), 0, 7, 0x77, {}};
  CmmqsOpenClientReply opened{};
  EXPECT_EQ(ulCmmqsEscape(context, 0x600400, 32, &open, 32, &opened), 0x7FFFFF99u);
  EXPECT_EQ(opened.handle, 0u);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 1, 32, &open, 32, &opened), 0x7FFFFFFFu);
  EXPECT_NE(opened.handle, 0u);
}

// Each step feeds the next: the client handle goes into the allocation, and both handles go into
// lock, unlock and free. Steps whose results are needed later use ASSERT to stop the test early.
TEST_F(Escapes, ASurfaceTravelsThroughOperationNumbers) {
  CmmqsOpenClientRequest open{32, (2u << 8), 0, 0, 0, {}};
  CmmqsOpenClientReply opened{};
  ASSERT_EQ(ulCmmqsMemoryManagerCall(context, 1, 32, &open, 32, &opened), 0x7FFFFFFFu);
  CmmqsAllocSurfaceRequest alloc{};
  alloc.size = sizeof alloc;
  alloc.flags = 0x100 | 1;
  alloc.client = opened.handle;
  alloc.format = 6;
  alloc.width = 32;
  alloc.height = 8;
  CmmqsSurfaceDescription d{};
  ASSERT_EQ(ulCmmqsMemoryManagerCall(context, 25, 80, &alloc, 208, &d), 0x7FFFFFFFu);
  EXPECT_EQ(d.size, 208u);
  EXPECT_EQ(d.flags & 0xF, 1u);
  EXPECT_NE(d.pool, 0u);  // the kernel path sees the pool object
  CmmqsLockRequest lock{16, opened.handle, d.handle, 1};
  CmmqsLockReply locked{};
  ASSERT_EQ(ulCmmqsMemoryManagerCall(context, 19, 16, &lock, 16, &locked), 0x7FFFFFFFu);
  EXPECT_EQ(locked.size, 16u);
  EXPECT_NE(locked.address, 0u);
  EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 20, 16, &lock, 0, nullptr), 0x7FFFFFFFu);
  CmmqsSurfaceRequest free{48, 4, opened.handle, d.handle, 0, {}};
  ASSERT_EQ(ulCmmqsMemoryManagerCall(context, 4, 48, &free, 0, nullptr), 0x7FFFFFFFu);
  // The client is still open here, so it is the free that removed the handle.
  EXPECT_EQ(pvCmmqsHandleLookup(&device->surfaceManager->surfaces, d.handle), nullptr);
}

}  // namespace

namespace {

// The timestamp-group answer is one word: an output of one to three bytes is refused untouched.
TEST_F(Escapes, TimestampGroupsNeedAWholeWordOfOutput) {
  // Filling inside the loop gives each size a fresh pattern, so a write is blamed on the right
  // size.
  for (ULONG outSize : {1u, 2u, 3u}) {
    Fill({2});
    EXPECT_EQ(Call(0x600500, 4, outSize), 0x7FFFEFFFu) << outSize;
    EXPECT_TRUE(OutUntouched()) << outSize;
  }
  Fill({2});
  EXPECT_EQ(Call(0x600500, 4, 4), 0x7FFFFFFFu);
  EXPECT_EQ(*reinterpret_cast<ULONG*>(out), 4u);
}

}  // namespace
