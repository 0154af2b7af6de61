/*
 * Checks the token buffer's init, grow and reserve calls against a pool that can be told to fail,
 * and the mapping of vertex registers to usage and index. The buffer tests share a fixture whose
 * teardown frees the block and then demands that no allocation is left under the pool tag. Any
 * leaked block therefore fails the test that leaked it.
 */
#include <gtest/gtest.h>

#include "eng/eng_test.h"
#include "il/il_buffer.h"

namespace {

ULONG Bytes(const IlTokenBuffer& b) {
  return static_cast<ULONG>(reinterpret_cast<BYTE*>(b.pEnd) - reinterpret_cast<BYTE*>(b.pBegin));
}

class IlBuffer : public ::testing::Test {
 protected:
  void TearDown() override {
    // An armed failure must not outlive its test and hit the next one's Init.
    EngTestClearAllocationFailure();
    if (buf.pBegin) EngFreeMem(buf.pBegin);
    EXPECT_EQ(EngTestLiveAllocations(IL_TOKEN_POOL_TAG), 0u);
  }
  IlTokenBuffer buf{};
};

TEST_F(IlBuffer, InitAllocatesOneZeroFilledGrowth) {
  // A stale count, so the zero expected below has to come from Init.
  buf.cUsed = 77;
  ASSERT_TRUE(bIlBufferInit(&buf));
  EXPECT_EQ(Bytes(buf), 65516u);
  EXPECT_EQ(buf.cUsed, 0u);
  EXPECT_EQ(EngTestLiveAllocations(IL_TOKEN_POOL_TAG), 1u);
  for (ULONG k = 0; k < 65516 / 4; ++k) ASSERT_EQ(buf.pBegin[k], 0u) << k;
}

TEST_F(IlBuffer, GrowKeepsTheUsedWordsAndFreesTheOldBlock) {
  ASSERT_TRUE(bIlBufferInit(&buf));
  for (ULONG k = 0; k < 100; ++k) buf.pBegin[k] = 0xA0000000u + k;
  // Grow learns from cUsed how many words to keep, so it is set before the call.
  buf.cUsed = 100;
  ASSERT_TRUE(bIlBufferGrow(&buf));
  EXPECT_EQ(Bytes(buf), 131032u);
  EXPECT_EQ(EngTestLiveAllocations(IL_TOKEN_POOL_TAG), 1u);
  for (ULONG k = 0; k < 100; ++k) ASSERT_EQ(buf.pBegin[k], 0xA0000000u + k);
  EXPECT_EQ(buf.pBegin[100], 0u);
}

TEST_F(IlBuffer, FailedGrowthLeavesTheBufferAsItWas) {
  ASSERT_TRUE(bIlBufferInit(&buf));
  buf.pBegin[0] = 5;
  buf.cUsed = 1;
  // Copies the pointers only; the word itself is read back through buf.
  IlTokenBuffer before = buf;
  // Armed after Init, so the growth is the allocation that fails.
  EngTestFailAllocation(IL_TOKEN_POOL_TAG, 0);
  EXPECT_FALSE(bIlBufferGrow(&buf));
  EXPECT_EQ(buf.pBegin, before.pBegin);
  EXPECT_EQ(buf.pEnd, before.pEnd);
  EXPECT_EQ(buf.pBegin[0], 5u);
}

TEST_F(IlBuffer, InitFailsCleanly) {
  EngTestFailAllocation(IL_TOKEN_POOL_TAG, 0);
  EXPECT_FALSE(bIlBufferInit(&buf));
  EXPECT_EQ(buf.pBegin, nullptr);
}

TEST_F(IlBuffer, ReserveGrowsOnlyBelow1024FreeBytes) {
  ASSERT_TRUE(bIlBufferInit(&buf));
  // Exactly 1,024 free bytes must not grow: 65,516 - 1,024 = 64,492 bytes, word 16,123.
  DWORD* exact = reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(buf.pEnd) - 1024);
  DWORD* wp = exact;
  DWORD* begin = buf.pBegin;
  ASSERT_TRUE(bIlBufferReserve(&buf, &wp));
  EXPECT_EQ(buf.pBegin, begin);
  EXPECT_EQ(wp, exact);

  wp = exact + 1;  // 1,020 bytes left
  ULONG offset = static_cast<ULONG>(wp - buf.pBegin);
  buf.pBegin[offset - 1] = 0x1234;
  ASSERT_TRUE(bIlBufferReserve(&buf, &wp));
  EXPECT_EQ(Bytes(buf), 131032u);
  // Reserve derives the count from wp, since cUsed was still 0, and then moves wp into the new
  // block.
  EXPECT_EQ(buf.cUsed, offset);
  EXPECT_EQ(wp, buf.pBegin + offset);
  EXPECT_EQ(buf.pBegin[offset - 1], 0x1234u);
}

TEST_F(IlBuffer, ReserveReportsAFailedGrowth) {
  ASSERT_TRUE(bIlBufferInit(&buf));
  DWORD* wp = buf.pEnd - 2;
  DWORD* before = wp;
  EngTestFailAllocation(IL_TOKEN_POOL_TAG, 0);
  EXPECT_FALSE(bIlBufferReserve(&buf, &wp));
  EXPECT_EQ(wp, before);
}

TEST(IlMapRegister, UsageAndIndexByVersion) {
  struct Row {
    ULONG packed, version, kind, usage, index;
  } rows[] = {
      {0x35, 0xFFFE0300, 6, 5, 3},   // 3.0: usage in bits 0-3, index in bits 4-7
      {0x0A, 0xFFFE0300, 2, 10, 0},
      {3, 0xFFFE0200, 0, 0, 3},      // below 3.0: the index is the packed value
      {0, 0xFFFE0101, 1, 4, 0},
      {1, 0xFFFE0200, 2, 10, 1},
      {0, 0xFFFE0200, 4, 11, 0},
      {7, 0xFFFE0200, 6, 5, 7},
      {2, 0xFFFE0200, 9, 5, 2},      // unknown kinds are texture coordinates
  };
  for (const Row& r : rows) {
    // 99 is no row's answer, so an index left unwritten shows up.
    ULONG index = 99;
    EXPECT_EQ(ulIlMapRegister(r.packed, r.version, &index, r.kind), r.usage) << r.packed << " kind " << r.kind;
    EXPECT_EQ(index, r.index) << r.packed;
  }
}

}  // namespace
