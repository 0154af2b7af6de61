// The main road through the images on a two-head family-8 board: what each step must show.
#include <gtest/gtest.h>

#include <cstdlib>

#include "sim/main_road.h"
#include "win/status.h"

namespace {

using sim::RoadStep;

sim::MainRoadResult Walk(bool failDraw, bool commandManager = false) {
  sim::MainRoadOptions o;
  if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
  o.failDraw = failDraw;
  o.commandManager = commandManager;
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

  // Both shaders go from their tokens to the layer, which translates them to IL and compiles them.
  // Compiled to instruction words, they let the draw through with its packets; a shader the compile
  // refuses ends the road at the draw with the stream's status and the compiler's answer.
  const sim::RoadStepResult* draw = r.Find(RoadStep::draw);
  ASSERT_NE(draw, nullptr);
  ASSERT_EQ(r.shaders.size(), 2u);
  const bool compiled = r.shaders[0].status == 0 && r.shaders[1].status == 0;
  if (compiled && r.nullDrawTable) {
    // Both programs built, but the layer still found the draw unable to run (the streams are not
    // marked GPU-usable by anything yet): the road ends at the draw and says so.
    for (const sim::RoadShader& s : r.shaders) EXPECT_GT(s.bytes, 0u) << s.what;
    EXPECT_FALSE(draw->ok);
    EXPECT_NE(draw->what.find("null draw table"), std::string::npos) << draw->what;
    EXPECT_EQ(r.Find(RoadStep::submit), nullptr) << "the road ends at the failing step";
  } else if (compiled) {
    EXPECT_TRUE(draw->ok) << draw->what;
    for (const sim::RoadShader& s : r.shaders) EXPECT_GT(s.bytes, 0u) << s.what;
    EXPECT_FALSE(r.nullDrawTable);
    EXPECT_FALSE(r.drawPacketKinds.empty());
    EXPECT_TRUE(r.drawPacketsDecoded);
    ExpectDone(r, RoadStep::submit);
  } else {
    EXPECT_FALSE(draw->ok) << draw->what;
    EXPECT_EQ(draw->status, static_cast<ULONG>(D3DERR_INVALIDCALL)) << "the stream's answer for a refused command";
    for (const sim::RoadShader& s : r.shaders) {
      if (s.status) {
        EXPECT_EQ(s.bytes, 0u) << s.what;
      }
    }
    const sim::RoadShader& first = r.shaders[0].status ? r.shaders[0] : r.shaders[1];
    EXPECT_EQ(draw->what.rfind(first.what + " not compiled", 0), 0u) << draw->what;
    EXPECT_TRUE(r.drawPacketKinds.empty()) << "no draw was sent";
    EXPECT_EQ(r.Find(RoadStep::submit), nullptr) << "the road ends at the failing step";
  }
  ExpectCleanEnd(r);
}

TEST(MainRoad, AFailedDrawEndsTheRoadWithItsStatusAndTearsDown) {
  const sim::MainRoadResult r = Walk(true);
  for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD}) ExpectDone(r, step);
  const sim::RoadStepResult* draw = r.Find(RoadStep::draw);
  ASSERT_NE(draw, nullptr);
  EXPECT_FALSE(draw->ok);
  EXPECT_TRUE(r.shaders.empty()) << "the refused first stream made no shader objects";
  EXPECT_NE(draw->status, 0u);
  EXPECT_EQ(draw->what, "DrawPrimitives2");
  EXPECT_EQ(r.Find(RoadStep::submit), nullptr);
  ExpectCleanEnd(r);
}

// With "Orrin" set the device's allocations go through orrinmgr, which reads their placement
// description where accel3d writes it: the device, the primary and the back buffer are made.
TEST(MainRoad, TheCommandManagerPlacesTheDevicesAllocations) {
  const sim::MainRoadResult r = Walk(false, true);
  for (RoadStep step : {RoadStep::load, RoadStep::device}) ExpectDone(r, step);
  EXPECT_GE(r.allocations.size(), 2u);
  ExpectDone(r, RoadStep::teardown);
  EXPECT_EQ(r.allocationsLeft, 0u);
  EXPECT_EQ(r.eventsLeft, 0u);
  EXPECT_EQ(r.imagesLeft, 0u);
}

}  // namespace
