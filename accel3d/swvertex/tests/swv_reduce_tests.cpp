// Copy-mode index-list reduction: which triangles the walk drops and keeps, where it stops, and the
// visibility answer of the kept triangles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "d3d/d3d_context.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_reduce.h"

namespace {

constexpr DWORD kLeft = 0x2, kRight = 0x4, kTop = 0x8;

struct V {
  float x, y, z, w;
};

class SwvReduce : public ::testing::Test {
 protected:
  void SetUp() override {
    pipe = static_cast<SwvPipeline*>(std::calloc(1, sizeof(SwvPipeline)));
    vSwvInitIndexReduce(&pipe->reduce, 1);
    pipe->reduce.fScaleX = 320, pipe->reduce.fScaleY = -240, pipe->reduce.fOffsetX = 320, pipe->reduce.fOffsetY = 240;
    ctx.pSwvPipeline = pipe;
  }
  void TearDown() override { std::free(pipe); }
  // Runs the callback; returns the kept indices.
  std::vector<WORD> Reduce(const std::vector<WORD>& in, DWORD largest, DWORD* nothing = nullptr) {
    std::vector<WORD> out(in.size() + 3, 0xEEEE);
    DWORD n = 0xDEAD;
    const DWORD r = dSwvClipIndexedTriangles(&ctx, reinterpret_cast<const BYTE*>(pos.data()), codes.data(), out.data(),
                                             in.data(), &n, static_cast<DWORD>(in.size()), largest, 16);
    EXPECT_EQ(r, pipe->ulNothingVisible);
    if (nothing) *nothing = r;
    EXPECT_LE(n, in.size());
    out.resize(n);
    return out;
  }

  D3dContext ctx{};
  SwvPipeline* pipe = nullptr;
  std::vector<V> pos;
  std::vector<DWORD> codes;
};

TEST_F(SwvReduce, ATriangleOutsideOnePlaneIsDroppedUnlessTwoVerticesCoincide) {
  pos = {{-2, 0, 0.5f, 1}, {-3, 1, 0.5f, 1}, {-2, 1, 0.5f, 1}, {-2, 0, 0.5f, 1}, {0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1},
         {0, 0.5f, 0.5f, 1}};
  codes = {kLeft, kLeft, kLeft, kLeft, 0, 0, 0};
  // 0 1 2 dropped; 0 1 3 keeps (vertices 0 and 3 are bit-identical); the inside one stays; order kept.
  EXPECT_EQ(Reduce({4, 5, 6, 0, 1, 2, 3, 1, 0, 6, 5, 4}, 6), (std::vector<WORD>{4, 5, 6, 3, 1, 0, 6, 5, 4}));
  // Equal values with different bit patterns are not identical: -0.0 against +0.0.
  pos[3].z = pos[0].z;
  pos[0].y = 0.0f, pos[3].y = -0.0f;
  EXPECT_EQ(Reduce({0, 1, 3}, 6), (std::vector<WORD>{}));
}

TEST_F(SwvReduce, VerticesOutsideDifferentPlanesKeepTheTriangle) {
  pos = {{-2, 0, 0.5f, 1}, {2, 0, 0.5f, 1}, {0, 2, 0.5f, 1}};
  codes = {kLeft | kTop, kRight, kTop};
  EXPECT_EQ(Reduce({0, 1, 2}, 2), (std::vector<WORD>{0, 1, 2}));
  // The marker bit alone is no plane.
  codes = {1 | kLeft, 1, 1};
  EXPECT_EQ(Reduce({0, 1, 2}, 2), (std::vector<WORD>{0, 1, 2}));
}

TEST_F(SwvReduce, AnIndexAboveTheLargestStopsTheWalk) {
  pos = {{0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}, {0, 0.5f, 0.5f, 1}, {0.5f, 0.5f, 0.5f, 1}};
  codes = {0, 0, 0, 0};
  DWORD nothing = 9;
  EXPECT_EQ(Reduce({0, 1, 2, 1, 3, 2}, 3, &nothing), (std::vector<WORD>{0, 1, 2, 1, 3, 2})) << "equal is accepted";
  EXPECT_EQ(nothing, 0u);
  EXPECT_EQ(Reduce({0, 1, 2, 1, 3, 2, 2, 1, 0}, 2), (std::vector<WORD>{0, 1, 2})) << "the earlier triangle stands";
  EXPECT_EQ(Reduce({4, 1, 2}, 3, &nothing), (std::vector<WORD>{}));
  EXPECT_EQ(nothing, 0u) << "a stopped walk never says nothing is visible";
}

TEST_F(SwvReduce, AnEmptyListWritesNothing) {
  DWORD nothing = 9;
  EXPECT_TRUE(Reduce({}, 0, &nothing).empty());
  EXPECT_EQ(nothing, 1u);
  // A trailing partial triangle is not read.
  pos = {{0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}};
  codes = {0, 0};
  EXPECT_TRUE(Reduce({0, 1}, 1).empty());
}

TEST_F(SwvReduce, NothingIsVisibleOnlyWhenTheKeptAreasSumToZero) {
  pos = {{0, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}, {0, 0.5f, 0.5f, 1}, {-2, 0, 0.5f, 1}, {-2, 0, 0.5f, 1},
         {-3, 1, 0.5f, 1}};
  codes = {0, 0, 0, kLeft, kLeft, kLeft};
  DWORD nothing = 9;
  Reduce({0, 1, 2}, 5, &nothing);
  EXPECT_EQ(nothing, 0u);
  // A kept degenerate triangle wholly outside the left plane clips to nothing.
  EXPECT_EQ(Reduce({3, 4, 5}, 5, &nothing).size(), 3u);
  EXPECT_EQ(nothing, 1u);
  // A triangle crossing the left plane keeps the area of its inside part.
  pos[3] = {-2, 0, 0.5f, 1};
  codes[3] = kLeft;
  EXPECT_EQ(Reduce({3, 1, 2}, 5, &nothing).size(), 3u);
  EXPECT_EQ(nothing, 0u);
}

// Far-off and undefined positions of kept triangles give an answer, not a fault.
TEST_F(SwvReduce, ExtremePositionsAreMeasuredWithoutFault) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  pos = {{1e30f, 0, 0.5f, 1}, {nan, 0, 0.5f, 1}, {0, inf, 0.5f, 0}, {0, 0, 0.5f, -0.0f}};
  codes = {kRight, 0, kTop, 0};
  EXPECT_EQ(Reduce({0, 1, 2, 1, 2, 3, 0, 2, 3}, 3).size(), 9u);
}

TEST_F(SwvReduce, RandomListsKeepExactlyTheTrianglesWithoutACommonRejectBit) {
  std::mt19937 rng(92);
  std::uniform_real_distribution<float> coord(-2, 2);
  for (int round = 0; round < 20; ++round) {
    pos.clear();
    codes.clear();
    for (int i = 0; i < 30; ++i) {
      const V v{coord(rng), coord(rng), 0.5f, 1};
      pos.push_back(v);
      codes.push_back((v.x < -1 ? kLeft : 0) | (v.x > 1 ? kRight : 0) | (v.y > 1 ? kTop : 0));
    }
    std::vector<WORD> in;
    std::vector<WORD> expected;
    for (int t = 0; t < 40; ++t) {
      WORD a = rng() % 30, b = rng() % 30, c = rng() % 30;
      in.insert(in.end(), {a, b, c});
      if (!(codes[a] & codes[b] & codes[c] & SWV_REDUCE_REJECT) || a == b || b == c || a == c)
        expected.insert(expected.end(), {a, b, c});
    }
    EXPECT_EQ(Reduce(in, 29), expected) << "round " << round;
  }
}

}  // namespace
