// The main road through the images on a two-head family-8 board: what each step must show.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/main_road.h"
#include "win/status.h"

namespace {

using sim::RoadStep;

sim::MainRoadResult Walk(bool failDraw) {
  sim::MainRoadOptions o;
  if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
  o.failDraw = failDraw;
  return sim::RunMainRoad(o);
}

void ExpectDone(const sim::MainRoadResult& r, RoadStep step) {
  const sim::RoadStepResult* s = r.Find(step);
  ASSERT_NE(s, nullptr) << sim::RoadStepName(step);
  EXPECT_TRUE(s->ok) << sim::RoadStepName(step) << ": 0x" << std::hex << s->status << " " << s->what;
}

// Nothing the scenario made outlives it, and every buffer it handed over was consumed.
void ExpectCleanEnd(const sim::MainRoadResult& r) {
  ExpectDone(r, RoadStep::teardown);
  EXPECT_GT(r.submissions, 0u);
  EXPECT_GT(r.fencesIssued, 0u);
  EXPECT_EQ(r.fencesRetired, r.fencesIssued);
  EXPECT_EQ(r.allocationsLeft, 0u);
  EXPECT_EQ(r.managerAllocationsLeft, 0u);
  EXPECT_EQ(r.eventsLeft, 0u);
  EXPECT_EQ(r.imagesLeft, 0u);
}

TEST(MainRoad, WalksTheStackAndLeavesNothing) {
  const sim::MainRoadResult r = Walk(false);
  for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD}) ExpectDone(r, step);
  // The primary, the back buffer and the vertex buffer placed in video memory, each at an address
  // of its own and as large as asked.
  ASSERT_EQ(r.allocations.size(), 3u);
  const ULONG least[3] = {320u * 240u * 4u, 320u * 240u * 4u, 48u};
  for (size_t i = 0; i < 3; ++i) {
    const sim::RoadAllocation& a = r.allocations[i];
    EXPECT_NE(a.kind, 0u) << a.what;
    EXPECT_GE(a.size, least[i]) << a.what;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(a.gpu, r.allocations[j].gpu) << a.what;
  }
  // The fill and the blit reach the command processor as decodable packets.
  EXPECT_GT(r.twoDPackets, 0u);

  // Both shader objects are made from their tokens. A shader compiled to instruction words lets the
  // draw through with its packets; one that is not ends the road at the draw with its status.
  const sim::RoadStepResult* draw = r.Find(RoadStep::draw);
  ASSERT_NE(draw, nullptr);
  ASSERT_EQ(r.shaders.size(), 2u);
  const bool compiled = r.shaders[0].status == 0 && r.shaders[1].status == 0;
  EXPECT_EQ(draw->ok, compiled) << draw->what;
  if (compiled) {
    for (const sim::RoadShader& s : r.shaders) EXPECT_GT(s.bytes, 0u) << s.what;
    EXPECT_FALSE(r.nullDrawTable);
    EXPECT_TRUE(r.drawPacketsDecoded);
    ExpectDone(r, RoadStep::submit);
  } else {
    EXPECT_EQ(draw->status, static_cast<ULONG>(E_NOTIMPL));
    EXPECT_TRUE(r.nullDrawTable) << "no programs, so no drawing table";
    EXPECT_EQ(r.Find(RoadStep::submit), nullptr) << "the road ends at the failing step";
  }
  // The context's buffer still reaches the command processor and decodes whole.
  EXPECT_FALSE(r.drawPacketKinds.empty());
  EXPECT_TRUE(r.drawPacketsDecoded);
  ExpectCleanEnd(r);
}

TEST(MainRoad, AFailedDrawEndsTheRoadWithItsStatusAndTearsDown) {
  const sim::MainRoadResult r = Walk(true);
  for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD}) ExpectDone(r, step);
  const sim::RoadStepResult* draw = r.Find(RoadStep::draw);
  ASSERT_NE(draw, nullptr);
  EXPECT_FALSE(draw->ok);
  EXPECT_TRUE(r.shaders.empty()) << "the refused stream made no shader objects";
  EXPECT_NE(draw->status, 0u);
  EXPECT_EQ(draw->what, "DrawPrimitives2");
  EXPECT_EQ(r.Find(RoadStep::submit), nullptr);
  ExpectCleanEnd(r);
}

}  // namespace
