// Window tracking's rectangle routines: intersection, clipping, subtraction within a capacity,
// and visible lists with the other windows taken out.
#include <vector>

#include "cmmqs_window_rects.h"
#include "device_fixture.h"

namespace {

using R = CmmqsRect4;

// Right and bottom are exclusive, so {0, 0, 100, 100} has area 10000. Widening the first factor
// makes the product 64-bit.
long long area(const R& r) { return static_cast<long long>(r.right - r.left) * (r.bottom - r.top); }
bool same(const R& a, const R& b) { return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom; }

TEST(WindowRects, IntersectionNormalisesAndNeedsAnOverlap) {
  struct Case {
    R a, b;
    bool overlap;
    R result;
  } cases[] = {
      {{0, 0, 10, 10}, {5, 5, 20, 20}, true, {5, 5, 10, 10}},
      {{10, 10, 0, 0}, {5, 5, 20, 20}, true, {5, 5, 10, 10}},  // corners given the other way round
      {{0, 0, 10, 10}, {10, 0, 20, 10}, false, {}},            // touching edges share no pixel
      {{0, 0, 0, 10}, {0, 0, 10, 10}, false, {}},              // empty
  };
  for (const Case& c : cases) {
    R out{};
    EXPECT_EQ(bCmmqsIntersectRects(c.a, c.b, &out), c.overlap);
    // The output is compared only when there is an overlap; what it holds after a false answer is
    // left open here.
    if (c.overlap) {
      EXPECT_TRUE(same(out, c.result));
    }
  }
  // Clipping works in place and packs the survivors: the middle rectangle misses the clip and is
  // dropped, so the third, given with left and right swapped, moves up to index 1 as {2, 2, 8, 8}.
  R list[3] = {{-5, -5, 5, 5}, {20, 20, 30, 30}, {8, 2, 2, 8}};
  ASSERT_EQ(ulCmmqsClipRectList({0, 0, 10, 10}, 3, list), 2u);
  EXPECT_TRUE(same(list[0], {0, 0, 5, 5}));
  EXPECT_TRUE(same(list[1], {2, 2, 8, 8}));
}

// One piece remains for each side of x that r does not reach. The corner case cuts out {50, 0,
// 100, 50}, leaving something to the left and below, hence 2.
TEST(WindowRects, SubtractionLeavesThePiecesOutsideTheRectangle) {
  const R x{0, 0, 100, 100};
  struct Case {
    const char* what;
    R r;
    ULONG pieces;
  } cases[] = {
      {"whole bottom", {-10, 50, 110, 120}, 1}, {"corner", {50, -10, 120, 50}, 2},
      {"into one side", {50, 20, 120, 60}, 3},  {"inside", {20, 20, 60, 60}, 4},
      {"all of it", {0, 0, 100, 100}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    R list[8] = {x};
    ULONG count = 1;
    ASSERT_EQ(ulCmmqsSubtractRect(list, 8, &count, c.r), CMMQS_SUBTRACT_DONE);
    EXPECT_EQ(count, c.pieces);
    R cut{};
    // The checks fix no particular way of cutting: pieces must miss r and each other, and their
    // areas must add up to what is left. For the inside case that is 10000 - 1600 = 8400, so a gap
    // or a doubled strip shows.
    bCmmqsIntersectRects(x, c.r, &cut);
    long long total = 0;
    for (ULONG i = 0; i < count; ++i) {
      total += area(list[i]);
      EXPECT_FALSE(bCmmqsIntersectRects(list[i], c.r, nullptr));
      for (ULONG j = i + 1; j < count; ++j) EXPECT_FALSE(bCmmqsIntersectRects(list[i], list[j], nullptr));
    }
    EXPECT_EQ(total, area(x) - area(cut));
  }
  R list[2] = {x};
  ULONG count = 1;
  EXPECT_EQ(ulCmmqsSubtractRect(list, 2, &count, {200, 200, 300, 300}), CMMQS_SUBTRACT_NO_OVERLAP);
  EXPECT_EQ(count, 1u);
}

// The room is needed before the split rectangle gives up its own place: 2 + 4 exceeds 5, although
// the final count of 2 - 1 + 4 = 5 would fit. A refusal leaves list and count untouched, so the
// caller can retry with a larger list; the roomy call relies on count still being 2.
TEST(WindowRects, ASplitIntoFourNeedsFourFreePlaces) {
  R list[5] = {{0, 0, 100, 100}, {200, 0, 300, 100}};
  ULONG count = 2;
  EXPECT_EQ(ulCmmqsSubtractRect(list, 5, &count, {20, 20, 60, 60}), CMMQS_SUBTRACT_FULL);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(same(list[0], {0, 0, 100, 100}));
  EXPECT_TRUE(same(list[1], {200, 0, 300, 100}));
  R roomy[6] = {{0, 0, 100, 100}, {200, 0, 300, 100}};
  EXPECT_EQ(ulCmmqsSubtractRect(roomy, 6, &count, {20, 20, 60, 60}), CMMQS_SUBTRACT_DONE);
  EXPECT_EQ(count, 5u);
  EXPECT_TRUE(same(roomy[0], {200, 0, 300, 100}));  // the untouched one stays first
}

class VisibleRects : public DeviceFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Create()); }
  // This also runs after a failed Create, when the buffer is still all zero, so freeing must
  // accept an empty buffer.
  void TearDown() override {
    vCmmqsFreeRectBuffer(&buffer);
    DeviceFixture::TearDown();
  }
  CmmqsRectBuffer buffer{};
};

TEST_F(VisibleRects, AWindowCoveredExactlyByAnotherEndsEmpty) {
  const R client{10, 10, 110, 60};
  const R other = client;
  ASSERT_TRUE(bCmmqsVisibleRects(manager, client, &other, 1, &buffer));
  EXPECT_EQ(buffer.count, 0u);
  const R beside{200, 10, 300, 60};
  // The buffer is reused on purpose: each call replaces the previous result instead of adding to
  // it.
  ASSERT_TRUE(bCmmqsVisibleRects(manager, client, &beside, 1, &buffer));
  ASSERT_EQ(buffer.count, 1u);
  EXPECT_TRUE(same(buffer.rects[0], client));
}

TEST_F(VisibleRects, TheWorkingListGrowsByFiftyWhenASubtractionDoesNotFit) {
  // A grid of 64 small windows inside the client leaves far more than 50 pieces.
  std::vector<R> others;
  for (LONG row = 0; row < 8; ++row)
    for (LONG col = 0; col < 8; ++col) others.push_back({10 + col * 20, 10 + row * 10, 15 + col * 20, 15 + row * 10});
  const R client{0, 0, 400, 100};
  ASSERT_TRUE(bCmmqsVisibleRects(manager, client, others.data(), static_cast<ULONG>(others.size()), &buffer));
  EXPECT_GT(buffer.count, CMMQS_RECT_GROWTH);
  EXPECT_EQ(buffer.capacity % CMMQS_RECT_GROWTH, 0u);
  long long total = 0;
  for (ULONG i = 0; i < buffer.count; ++i) total += area(buffer.rects[i]);
  // The small windows are 5 by 5 and never touch, so 40000 - 1600 = 38400 must remain.
  EXPECT_EQ(total, area(client) - 64 * 25);

  // Without memory for a larger list the window's list is empty rather than wrong.
  vCmmqsFreeRectBuffer(&buffer);
  // One window leaves only four pieces, so a small list already exists when memory runs out, and
  // the next call fails while growing it.
  ASSERT_TRUE(bCmmqsVisibleRects(manager, client, others.data(), 1, &buffer));
  ExhaustDriverMemory();
  EXPECT_FALSE(bCmmqsVisibleRects(manager, client, others.data(), static_cast<ULONG>(others.size()), &buffer));
  EXPECT_EQ(buffer.count, 0u);
}

}  // namespace
