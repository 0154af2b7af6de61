// The main road through the images on a two-head family-8 board: what each step must show.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/main_road.h"

namespace {

using sim::RoadStep;

TEST(MainRoad, EveryStepGoesThroughAndNothingIsLeft) {
  sim::MainRoadOptions o;
  if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
  const sim::MainRoadResult r = sim::RunMainRoad(o);
  for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD, RoadStep::submit, RoadStep::teardown}) {
    const sim::RoadStepResult* s = r.Find(step);
    ASSERT_NE(s, nullptr) << sim::RoadStepName(step);
    EXPECT_TRUE(s->ok) << sim::RoadStepName(step) << ": 0x" << std::hex << s->status << " " << s->what;
  }
  // The primary and the back buffer placed in video memory, each at an address of its own.
  ASSERT_GE(r.allocations.size(), 2u);
  EXPECT_NE(r.allocations[0].gpu, r.allocations[1].gpu);
  for (const sim::RoadAllocation& a : r.allocations) {
    EXPECT_NE(a.kind, 0u) << a.what;
    EXPECT_GE(a.size, 320u * 240u * 4u) << a.what;
  }
  // The fill and the blit reach the command processor as decodable packets.
  EXPECT_GT(r.twoDPackets, 0u);
  // Every buffer consumed, every fence the device recorded retired.
  EXPECT_GT(r.submissions, 0u);
  EXPECT_GT(r.fencesIssued, 0u);
  EXPECT_EQ(r.fencesRetired, r.fencesIssued);
  EXPECT_EQ(r.allocationsLeft, 0u);
  EXPECT_EQ(r.managerAllocationsLeft, 0u);
  EXPECT_EQ(r.eventsLeft, 0u);
  EXPECT_EQ(r.imagesLeft, 0u);
}

}  // namespace
