// Aligned blocks and element lists.
#include <gtest/gtest.h>

#include <cstring>

#include "swv_test_support.h"
#include "swvertex/swv_engine_block.h"

using namespace swvtest;

namespace {

// Every test here must leave the pool balanced: TearDown fails it if a block is still live or
// `badFree` is set. Each block therefore has to be released once, either by the test or by the
// routine that replaces it.
class SwvBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
  }
  void TearDown() override {
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
    EXPECT_FALSE(pool().badFree);
  }
  SwvCallbacks cb{};
};

TEST_F(SwvBlocks, AlignedAllocPlacesDataAndHeader) {
  for (DWORD align : {16u, 64u, 4096u}) {
    BYTE* p = static_cast<BYTE*>(pSwvAlignedAlloc(&cb, align, 100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
    const SwvBlockHeader* h = pSwvBlockHeader(p);
    // The raw request adds the alignment and 15 bytes to the data size, so 100 bytes at alignment
    // 64 ask for 179. The two bounds below check that the data still fits wherever the aligned
    // address falls, with at least 16 bytes in front of it.
    EXPECT_EQ(h->cjRequested, 100 + align + 15);
    EXPECT_EQ(h->cjData, 100u);
    EXPECT_EQ(h->flFlags, 0u);
    EXPECT_LE(static_cast<BYTE*>(h->pvRaw) + 16, p);
    EXPECT_LE(p + 100, static_cast<BYTE*>(h->pvRaw) + h->cjRequested);
    vSwvBlockFree(&cb, p);
  }
}

TEST_F(SwvBlocks, ReallocCopiesTheSmallerSize) {
  BYTE* p = static_cast<BYTE*>(pSwvAlignedAlloc(&cb, 64, 64));
  ASSERT_NE(p, nullptr);
  // Values run from 1 to 64, so no copied byte can be mistaken for the zero fill checked after the
  // growth.
  for (int i = 0; i < 64; ++i) p[i] = static_cast<BYTE>(i + 1);
  BYTE* small = static_cast<BYTE*>(pSwvAlignedRealloc(64, 16, p, &cb));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(pool().live.size(), 1u);  // the old block went back
  for (int i = 0; i < 16; ++i) EXPECT_EQ(small[i], i + 1);
  BYTE* big = static_cast<BYTE*>(pSwvAlignedRealloc(64, 256, small, &cb));
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(big[i], i + 1);
  for (int i = 16; i < 256; ++i) ASSERT_EQ(big[i], 0) << i;  // beyond the old size: untouched zero fill
  vSwvBlockFree(&cb, big);
}

TEST_F(SwvBlocks, FlagsChooseThePoolAndOwnership) {
  // A second-pool block stays in its pool through reallocation and replacement.
  BYTE* p = static_cast<BYTE*>(pSwvAlignedAlloc(&cb, 64, 32));
  ASSERT_NE(p, nullptr);
  // Setting the flag by hand is enough to redirect the block: reallocation takes the pool from the
  // old header, for the new allocation as well as the release, and carries the flag over.
  pSwvBlockHeader(p)->flFlags = SWV_BLOCK_SECOND_POOL;
  pool().allocs[1] = 0;  // the test pool frees any live block through either service
  BYTE* q = static_cast<BYTE*>(pSwvAlignedRealloc(64, 64, p, &cb));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(pool().allocs[1], 1);
  EXPECT_EQ(pool().frees[1], 1);
  EXPECT_EQ(pSwvBlockHeader(q)->flFlags, SWV_BLOCK_SECOND_POOL);
  // The argument order differs from pSwvAlignedRealloc: old block first, size last.
  BYTE* r = static_cast<BYTE*>(pSwvAlignedReplace(q, 64, &cb, 128));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(pool().allocs[1], 2);
  EXPECT_EQ(pool().frees[1], 2);
  // A block its holder does not own is never freed by the reallocation routines.
  pSwvBlockHeader(r)->flFlags |= SWV_BLOCK_NOT_OWNED;
  BYTE* s = static_cast<BYTE*>(pSwvAlignedRealloc(64, 16, r, &cb));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(pool().frees[1], 2);
  EXPECT_EQ(pSwvBlockHeader(s)->flFlags, SWV_BLOCK_SECOND_POOL | SWV_BLOCK_NOT_OWNED);
  // Both blocks are live, because the reallocation left r in place, so the test has to free each
  // one. The ownership bit is cleared first.
  pSwvBlockHeader(r)->flFlags = SWV_BLOCK_SECOND_POOL;
  pSwvBlockHeader(s)->flFlags = SWV_BLOCK_SECOND_POOL;
  vSwvBlockFree(&cb, r);
  vSwvBlockFree(&cb, s);
}

TEST_F(SwvBlocks, FailuresReleaseAsTheRulesSay) {
  BYTE* p = static_cast<BYTE*>(pSwvAlignedAlloc(&cb, 64, 32));
  ASSERT_NE(p, nullptr);
  // A count of 0 fails the next allocation and those after it; 1, used below, lets one succeed
  // first. After a failed reallocation p is already gone and must not be read or freed.
  pool().failAfter = 0;
  EXPECT_EQ(pSwvAlignedRealloc(64, 4096, p, &cb), nullptr);
  EXPECT_TRUE(pool().live.empty());  // the old block went as on success
  EXPECT_EQ(pSwvAlignedAlloc(&cb, 64, 32), nullptr);
  pool().failAfter = 1;
  p = static_cast<BYTE*>(pSwvAlignedAlloc(&cb, 64, 32));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pSwvAlignedReplace(p, 64, &cb, 64), nullptr);
  EXPECT_TRUE(pool().live.empty());
  pool().failAfter = -1;
  // With injection off, these two nulls come from the arguments alone. Here 0xFFFFFFF0 + 64 + 15
  // would wrap to 63, a tiny block for a huge size.
  EXPECT_EQ(pSwvAlignedAlloc(&cb, 64, 0xFFFFFFF0u), nullptr);  // the request would wrap
  EXPECT_EQ(pSwvAlignedAlloc(&cb, 48, 16), nullptr);           // not a power of two
}

TEST_F(SwvBlocks, BufferGrowsInPagesAndFailsClean) {
  SwvBuffer b{};
  ASSERT_EQ(dSwvBufInit(&b, &cb, 0), SWV_OK);
  EXPECT_EQ(b.cjCapacity, 3960u);
  // 4039 is the capacity of 3960 plus alignment 64 plus 15.
  EXPECT_EQ(pSwvBlockHeader(b.pbData)->cjRequested, 4039u);
  // Room means strictly less than what is left: an empty buffer of 3960 bytes refuses a request
  // for exactly 3960.
  EXPECT_TRUE(bSwvBufHasRoom(&b, 3959));
  EXPECT_FALSE(bSwvBufHasRoom(&b, 3960));
  b.pbData[0] = 0x5A;
  b.cjUsed = 1;
  ASSERT_EQ(dSwvBufReserve(3961, &b), SWV_OK);
  EXPECT_EQ(b.cjCapacity, 3960u + 4096u);
  // Growth is added in whole 4096-byte pages: 8056 is 11944 short of 20000, which takes three
  // pages and gives 20344.
  ASSERT_EQ(dSwvBufReserve(20000, &b), SWV_OK);
  EXPECT_EQ(b.cjCapacity, 8056u + 12288u);
  EXPECT_EQ(b.pbData[0], 0x5A);
  EXPECT_EQ(b.cjUsed, 1u);
  pool().failAfter = 0;
  // A failed reserve loses the contents: the old block is released and the fields are zeroed, so a
  // caller must not go on using earlier data. Freeing the emptied buffer afterwards is still
  // allowed.
  EXPECT_EQ(dSwvBufReserve(30000, &b), SWV_ERR_NOMEMORY);
  EXPECT_EQ(b.pbData, nullptr);
  EXPECT_EQ(b.cjCapacity, 0u);
  EXPECT_EQ(b.cjUsed, 0u);
  pool().failAfter = -1;
  vSwvBufFree(&b);
}

// The requests point back to the engine that contains them, so it must stay at one address; a copy
// would still refer to the original. The caller deletes it.
SwvEngine* NewEngine(SwvCallbacks cb) {
  auto* e = new SwvEngine{};
  e->callbacks = cb;
  e->requests.copyElements.pEngine = e;
  e->requests.free.pEngine = e;
  return e;
}

TEST_F(SwvBlocks, ElementListCopy) {
  SwvEngine* engine = NewEngine(cb);
  const SwvElement elements[2] = {{1, 0, 0, 2}, {1, 1, 12, 4}};
  SwvCopyElementsRequest& rq = engine->requests.copyElements;
  rq.pElements = elements;
  rq.ulCount = 2;
  rq.cjExtra = 24;
  ASSERT_EQ(dSwvCopyElementList(&rq), SWV_OK);
  SwvElementList* list = rq.pListOut;
  EXPECT_EQ(list->ulZero, 0u);
  EXPECT_EQ(list->ulCount, 2u);
  EXPECT_EQ(memcmp(list->pElements, elements, sizeof elements), 0);
  // The list header, the elements and the extra area lie back to back, so a single vSwvFreeData
  // call releases them all.
  EXPECT_EQ(static_cast<void*>(list->pElements), static_cast<void*>(list + 1));
  EXPECT_EQ(list->pvExtra, static_cast<void*>(list->pElements + 2));
  memset(list->pvExtra, 0xEE, 24);  // the whole extra area is ours to write
  engine->requests.free.pvData = list;
  vSwvFreeData(&engine->requests.free);
  EXPECT_TRUE(pool().live.empty());

  rq.ulCount = 0;
  rq.cjExtra = 0;
  ASSERT_EQ(dSwvCopyElementList(&rq), SWV_OK);
  // Without extra bytes the pointer is null, but pElements still points just behind the header
  // even when the count is 0.
  EXPECT_EQ(rq.pListOut->pvExtra, nullptr);
  EXPECT_EQ(static_cast<void*>(rq.pListOut->pElements), static_cast<void*>(rq.pListOut + 1));
  engine->requests.free.pvData = rq.pListOut;
  vSwvFreeData(&engine->requests.free);

  pool().failAfter = 0;
  // Cleared because it still holds the list freed above; otherwise the null check after the
  // failure would prove nothing.
  rq.pListOut = nullptr;
  rq.ulCount = 2;
  EXPECT_EQ(dSwvCopyElementList(&rq), SWV_ERR_NOMEMORY);
  EXPECT_EQ(rq.pListOut, nullptr);
  pool().failAfter = -1;
  // At 16 bytes an element, 0x10000000 elements come to exactly 2^32 bytes, which is 0 in 32 bits.
  rq.ulCount = 0x10000000;  // the block size would wrap
  EXPECT_EQ(dSwvCopyElementList(&rq), SWV_ERR_NOMEMORY);
  EXPECT_EQ(dSwvCopyElementList(nullptr), SWV_ERR_MISSING);
  delete engine;
}

// The result is a flag, not a count: both elements of la are absent from the empty list, yet the
// answer is 1. Order does not matter, and an empty first list lacks nothing.
TEST(SwvElements, MissingElements) {
  SwvElement a[2] = {{1, 0, 0, 2}, {1, 1, 12, 4}};
  SwvElement b[3] = {{9, 1, 12, 4}, {1, 0, 0, 2}, {1, 2, 0, 2}};
  SwvElementList la{0, nullptr, a, 2}, lb{0, nullptr, b, 3}, empty{0, nullptr, nullptr, 0};
  EXPECT_EQ(ulSwvElementsMissing(&la, &lb), 0u);  // word 0 is not compared
  EXPECT_EQ(ulSwvElementsMissing(&empty, &lb), 0u);
  EXPECT_EQ(ulSwvElementsMissing(&empty, &empty), 0u);
  EXPECT_EQ(ulSwvElementsMissing(&la, &empty), 1u);
  a[0].ulStream = 3;  // differs from every element of B only in its stream
  EXPECT_EQ(ulSwvElementsMissing(&la, &lb), 1u);
  // Restored so that the type word is the only difference in the next check.
  a[0].ulStream = 0;
  a[1].ulType |= 0x10000000;  // owner flags are part of the compared type word
  EXPECT_EQ(ulSwvElementsMissing(&la, &lb), 1u);
}

TEST(SwvElements, ConvertedSizes) {
  const struct {
    DWORD type, words;
  } kSizes[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 4}, {15, 2}, {16, 4}, {17, 1}, {22, 1}, {23, 0}, {24, 0},
                {25, 4}, {27, 3}, {28, 0}, {29, 0}, {60, 1}, {61, 3}, {71, 4}, {72, 2}, {73, 0}, {1000, 0}};
  for (const auto& s : kSizes) EXPECT_EQ(ulSwvConvertedWords(s.type), s.words) << s.type;

  SwvElement e[4] = {{1, 0, 0, 2}, {1, 0, 12, 0x30000000 | 4}, {1, 1, 0, 3}, {1, 0, 16, 80}};
  SwvElementList list{0, nullptr, e, 4};
  // Stream 0 sums 3 words for type 2 and 4 for type 4, giving 28 bytes. The sizes are added up;
  // the element offsets play no part.
  EXPECT_EQ(ulSwvStreamConvertedBytes(&list, 0), 4u * (3 + 4));  // flags ignored, type 80 counts 0
  EXPECT_EQ(ulSwvStreamConvertedBytes(&list, 1), 16u);
  EXPECT_EQ(ulSwvStreamConvertedBytes(&list, 2), 0u);
}

// Type 16 is stored as given, whereas 17 is stored as 0. In both cases the high bits 0xA0000000
// survive and the old low value 5 is replaced.
TEST(SwvElements, TypeWriteKeepsOwnerFlags) {
  SwvElement e{1, 0, 0, 0xA0000005};
  vSwvSetElementType(&e, 17);
  EXPECT_EQ(e.ulType, 0xA0000000u);
  vSwvSetElementType(&e, 16);
  EXPECT_EQ(e.ulType, 0xA0000010u);
}

}  // namespace
