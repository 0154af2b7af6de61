// Priority bytes, age priorities and their sort order.
#include <gtest/gtest.h>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// Calls the priority functions on zero-initialised allocations with the time and mode passed in,
// so no adapter is brought up. Modes 1 and 2 store the age priority in the allocation and the sort
// reads that stored value, so it must be current before sorting.
TEST(AgePriority, ByModeAndAge) {
  OrrinAllocation a{};
  a.residencyWord = 128u << 7;
  a.usageWord = 255;
  struct Case {
    ULONG age, mode1, mode2;
  } cases[] = {{0, 128, 128}, {3, 16, 15}, {31, 0, 0}, {32, 0, 0}};
  for (const Case& c : cases) {
    a.lastUse = 100;
    // Mode 1 shifts the priority byte right by the age: 128 >> 3 = 16. Age 32 must still give 0,
    // though C++ leaves a 32-bit shift by 32 undefined.
    EXPECT_EQ(c.mode1, ulOrrinAgePriority(100 + c.age, 1, &a)) << c.age;
    EXPECT_EQ(c.mode2, ulOrrinAgePriority(100 + c.age, 2, &a)) << c.age;
    EXPECT_EQ(c.mode2, a.agePriority);
  }
  EXPECT_EQ(0u, ulOrrinAgePriority(99, 1, &a)) << "a last use after now";
  a.agePriority = 9;
  EXPECT_EQ(0u, ulOrrinAgePriority(100, 0, &a));
  EXPECT_EQ(9u, a.agePriority) << "mode 0 stores nothing";
}

TEST(AgePriority, PriorityByteByUsageTypeWhenTheListCarriesNone) {
  struct Case {
    ULONG usage, priority;
  } cases[] = {{1, 255}, {55, 255}, {5, 129}, {48, 128}, {18, 112}, {7, 104}};
  for (const Case& c : cases) {
    OrrinAllocation a{};
    a.stateFlags = kAllocDescription;
    a.residencyWord = 1;
    a.usageType = c.usage;
    vOrrinPriorityByte(&a);
    EXPECT_EQ(c.priority, a.priority) << c.usage;
    a.residencyWord |= 60u << 7;
    vOrrinPriorityByte(&a);
    EXPECT_EQ(60u, a.priority) << "the list's own priority wins";
  }
}

TEST(AgePriority, SortIsStableByIndexThenAge) {
  OrrinAllocation all[5] = {};
  // Pairs are placement index, then age priority. The larger index goes first whatever the age, so
  // {3, 0} leads {1, 100}.
  const ULONG keys[5][2] = {{2, 3}, {1, 100}, {2, 3}, {3, 0}, {1, 100}};
  OrrinAllocation* order[5];
  for (ULONG i = 0; i < 5; ++i) {
    all[i].placementIndex = keys[i][0];
    all[i].agePriority = keys[i][1];
    order[i] = &all[i];
  }
  vOrrinSortByAgePriority(order, 5);
  OrrinAllocation* expected[5] = {&all[3], &all[0], &all[2], &all[1], &all[4]};
  for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(expected[i], order[i]) << i;
}

}  // namespace
