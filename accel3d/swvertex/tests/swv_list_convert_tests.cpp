// Primitive list conversion: strips without winding swap, restart indices, adjacency positions, non-indexed
// draws as 32-bit lists, and the refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "swv_test_support.h"
#include "swvertex/swv_batch.h"
#include "swvertex/swv_exec_context.h"
#include "swvertex/swv_list_convert.h"
#include "swvertex/swv_run.h"

using namespace swvtest;

namespace {

class SwvListConvert : public ::testing::Test {
 protected:
  void SetUp() override {
    c = static_cast<SwvExecContext*>(std::calloc(1, sizeof(SwvExecContext)));
    cb = Callbacks();
    dSwvBufInit(&c->indexList, &cb, 0);
  }
  void TearDown() override {
    vSwvBufFree(&c->indexList);
    std::free(c);
  }
  DWORD* W() { return c->aulRunParams; }
  // Converts an indexed draw of the kind; the indices written (as 32-bit values).
  // A non-zero second stage keeps the adjacency positions.
  std::vector<DWORD> Indexed(DWORD kind, const std::vector<WORD>& in, DWORD* status = nullptr, DWORD second = 0) {
    source = in;
    W()[SWV_RP_KIND] = kind;
    W()[4] = second;
    W()[5] = 0;
    W()[6] = static_cast<DWORD>(in.size());
    W()[SWV_RP_INDEX_SIZE] = 2;
    W()[SWV_RP_INDEX_DATA] = static_cast<DWORD>(reinterpret_cast<uintptr_t>(source.data()));
    const DWORD s = dSwvConvertToList(c);
    if (status) *status = s;
    return Read();
  }
  std::vector<DWORD> NonIndexed(DWORD kind, DWORD n) {
    W()[SWV_RP_KIND] = kind;
    W()[4] = W()[5] = W()[6] = 0;
    W()[7] = n;
    W()[SWV_RP_INDEX_SIZE] = 2;
    W()[SWV_RP_INDEX_DATA] = 0;
    EXPECT_EQ(dSwvConvertToList(c), 0u);
    return Read();
  }
  std::vector<DWORD> Read() {
    std::vector<DWORD> out;
    if (!c->ulIndexListReplaced) return out;
    const auto* pb = reinterpret_cast<const BYTE*>(static_cast<uintptr_t>(W()[SWV_RP_INDEX_DATA]));
    for (DWORD i = 0; i < W()[6]; ++i)
      out.push_back(W()[SWV_RP_INDEX_SIZE] == 4 ? reinterpret_cast<const DWORD*>(pb)[i]
                                                 : reinterpret_cast<const WORD*>(pb)[i]);
    return out;
  }

  SwvExecContext* c = nullptr;
  SwvCallbacks cb{};
  std::vector<WORD> source;
};

TEST_F(SwvListConvert, AStripRestartsAfterTheRestartIndexWithoutWindingSwap) {
  EXPECT_EQ(Indexed(8, {0, 1, 2, 3, 0xFFFF, 4, 5, 6}), (std::vector<DWORD>{0, 1, 2, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(W()[5], 3u);
  EXPECT_EQ(W()[SWV_RP_FIRST_VERTEX], 0u);
  EXPECT_EQ(W()[SWV_RP_LAST_VERTEX], 6u) << "the range is that of the written indices";
  // Restart indices at the start, the end and twice in a row.
  EXPECT_EQ(Indexed(8, {0xFFFF, 0xFFFF, 7, 8, 9, 0xFFFF, 0xFFFF, 1, 2, 0xFFFF}), (std::vector<DWORD>{7, 8, 9}));
  EXPECT_EQ(Indexed(8, {0xFFFF, 0xFFFF, 0xFFFF}), (std::vector<DWORD>{}));
  EXPECT_EQ(W()[5], 0u);
  // A line strip.
  EXPECT_EQ(Indexed(6, {3, 4, 5}), (std::vector<DWORD>{3, 4, 4, 5}));
}

TEST_F(SwvListConvert, AdjacencyPositionsAreDroppedWithoutASecondStage) {
  EXPECT_EQ(Indexed(11, {0, 10, 1, 11, 2, 12, 3, 13, 4, 14, 5, 15}), (std::vector<DWORD>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(W()[SWV_RP_KIND], 7u) << "a triangle list without adjacency";
  EXPECT_EQ(Indexed(9, {9, 0, 1, 9}), (std::vector<DWORD>{0, 1}));
  // A triangle strip with adjacency: first and last patterns, x = the adjacent vertices dropped.
  EXPECT_EQ(Indexed(12, {0, 10, 2, 11, 4, 12, 6, 13}), (std::vector<DWORD>{0, 2, 4, 2, 4, 6}));
  DWORD s = 9;
  EXPECT_TRUE(Indexed(12, {0, 1, 2, 3, 4, 5, 6}, &s).empty());
  EXPECT_EQ(s, 0u);
  EXPECT_EQ(W()[5], 0u) << "seven indices or fewer draw nothing";
}

// With a second stage the adjacency stays: a triangle strip with adjacency takes its first, middle and last
// patterns (0 1 2 6 4 3, 0 -2 2 6 4 3, 0 -2 2 5 4 3 from each primitive's first index); a line strip with
// adjacency is passed on as it is unless a restart index asks for the walk.
TEST_F(SwvListConvert, AdjacencyKeptForASecondStageWalksThePatterns) {
  EXPECT_EQ(Indexed(12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, nullptr, 1),
            (std::vector<DWORD>{0, 1, 2, 6, 4, 3, 2, 0, 4, 8, 6, 5, 4, 2, 6, 9, 8, 7}));
  EXPECT_EQ(W()[5], 3u);
  EXPECT_EQ(W()[SWV_RP_KIND], 12u);
  Indexed(10, {0, 1, 2, 3, 4}, nullptr, 1);
  EXPECT_EQ(c->ulIndexListReplaced, 0u);
  EXPECT_EQ(W()[5], 2u);
  EXPECT_EQ(Indexed(10, {0, 1, 2, 3, 0xFFFF, 4, 5, 6, 7}, nullptr, 1), (std::vector<DWORD>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(W()[5], 2u);
  EXPECT_EQ(W()[SWV_RP_KIND], 10u);
}

TEST_F(SwvListConvert, NonIndexedDrawsBecome32BitLists) {
  EXPECT_EQ(NonIndexed(8, 5), (std::vector<DWORD>{0, 1, 2, 1, 2, 3, 2, 3, 4}));
  EXPECT_EQ(W()[SWV_RP_INDEX_SIZE], 4u);
  EXPECT_EQ(W()[5], 3u);
  EXPECT_EQ(W()[SWV_RP_LAST_VERTEX], 4u);
  EXPECT_TRUE(NonIndexed(8, 2).empty());
  EXPECT_EQ(W()[5], 0u);
  EXPECT_EQ(NonIndexed(4, 3), (std::vector<DWORD>{0, 1, 2})) << "points on the converted path";
  // An adjacency strip of exactly 6 vertices would need vertex 6: nothing, as the indexed form.
  EXPECT_TRUE(NonIndexed(12, 6).empty());
  EXPECT_EQ(W()[5], 0u);
  EXPECT_EQ(NonIndexed(12, 8), (std::vector<DWORD>{0, 2, 4, 2, 4, 6}));
}

TEST_F(SwvListConvert, ListsAreLeftAsTheyAreAndBadRequestsRefused) {
  // An indexed list without adjacency keeps its own data.
  const std::vector<WORD> list = {5, 6, 7, 7, 6, 8};
  Indexed(7, list);
  EXPECT_EQ(c->ulIndexListReplaced, 0u);
  EXPECT_EQ(W()[5], 2u);
  EXPECT_EQ(W()[SWV_RP_FIRST_VERTEX], 5u);
  EXPECT_EQ(W()[SWV_RP_LAST_VERTEX], 8u);
  W()[SWV_RP_KIND] = 13;
  EXPECT_EQ(dSwvConvertToList(c), SWV_ERR_INVALID);
  // A list whose converted size passes 32 bits.
  W()[SWV_RP_KIND] = 8;
  W()[4] = W()[5] = W()[6] = 0;
  W()[7] = 0x60000000;
  W()[SWV_RP_INDEX_DATA] = 0;
  EXPECT_EQ(dSwvConvertToList(c), SWV_ERR_NOMEMORY);
  EXPECT_EQ(c->ulIndexListReplaced, 0u);
}

}  // namespace
