// The main road through the images on a two-head board, family 8 and family 6: what each step must show.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/main_road.h"
#include "win/status.h"

namespace {

using sim::RoadStep;

sim::MainRoadResult Walk(bool failDraw, bool commandManager = false, ULONG family = 8,
                         bool softwareVertices = false) {
  sim::MainRoadOptions o;
  o.family = family;
  if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
  o.failDraw = failDraw;
  o.commandManager = commandManager;
  o.softwareVertices = softwareVertices;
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
  // The GPU model ran every buffer and understood every packet of it, and touched only memory that
  // is placed: under the command manager too, where every address reaches the GPU through the
  // manager's patching of the driver's relocations.
  EXPECT_GT(r.model.packets, 0u);
  EXPECT_GE(r.model.buffers, r.submissions);
  EXPECT_EQ(r.model.faults.size(), r.model.faultCount) << "every fault is listed";
  for (const std::string& f : r.model.faults) ADD_FAILURE() << f;
  // The draws the road's decoder read from the draw's buffer are draws the model recorded, in the
  // same order, with the same state: two readings of one stream.
  size_t at = 0;
  for (const sim::RoadDraw& d : r.draws) {
    while (at < r.model.recordedDraws.size() && r.model.recordedDraws[at].payload != d.payload) ++at;
    ASSERT_LT(at, r.model.recordedDraws.size()) << "draw 0x" << std::hex << d.opcode << " not recorded by the model";
    const sim::RoadDraw& m = r.model.recordedDraws[at++];
    EXPECT_EQ(m.opcode, d.opcode);
    EXPECT_EQ(m.primitiveType, d.primitiveType);
    EXPECT_EQ(m.indexType, d.indexType);
    // The road's decoder reads one buffer at a time and shows 0 for an instance count the buffer
    // did not set; the model keeps the count in force from earlier buffers, as the GPU does.
    if (d.instances) {
      EXPECT_EQ(m.instances, d.instances);
    }
  }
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
  ASSERT_EQ(r.shaders.size(), 2u);
  for (const sim::RoadShader& s : r.shaders) {
    EXPECT_EQ(s.status, 0u) << s.what;
    EXPECT_GT(s.bytes, 0u) << s.what;
    // The image the layer keeps is read whole, its control flow at its start and inside it.
    EXPECT_EQ(s.words.size() * 4, s.bytes) << s.what;
    EXPECT_GT(s.cfBytes, 0u) << s.what;
    EXPECT_LE(s.cfBytes, s.bytes) << s.what;
  }
  // The vertex buffer lies in video memory under the manager's handle, the indices in the command
  // stream: the layer draws from the streams with the indices copied into the command buffer, by the
  // declaration's fetch program.
  ExpectDone(r, RoadStep::draw);
  EXPECT_FALSE(r.nullDrawTable);
  EXPECT_EQ(r.drawSources, 1u) << "streams GPU-usable (bit 0), indices not (bit 1)";
  EXPECT_GT(r.fetchProgramBytes, 0u);
  EXPECT_TRUE(r.presented);
  ASSERT_TRUE(r.drawPacketsDecoded);
  constexpr ULONG kDrawImmediate = 0x2E, kNumInstances = 0x2F;
  EXPECT_EQ(r.drawPacketKinds.count(kDrawImmediate) ? r.drawPacketKinds.at(kDrawImmediate) : 0, 1u);
  EXPECT_EQ(r.drawPacketKinds.count(kNumInstances) ? r.drawPacketKinds.at(kNumInstances) : 0, 1u);
  const sim::RoadDraw* triangle = nullptr;
  for (const sim::RoadDraw& d : r.draws)
    if (d.opcode == kDrawImmediate) triangle = &d;
  ASSERT_NE(triangle, nullptr);
  EXPECT_EQ(triangle->primitiveType, 4u) << "a triangle list";
  EXPECT_EQ(triangle->indexType, 0u) << "16-bit indices";
  EXPECT_EQ(triangle->instances, 1u);
  // Three indices, the immediate initiator, then indices 0, 1, 2 two to a dword.
  EXPECT_EQ(triangle->payload, (std::vector<ULONG>{3, 1, 0x00010000, 2}));

  // The buffers queued since the 2D work, the draw's among them, are consumed and their fences retired.
  ExpectDone(r, RoadStep::submit);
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

// With "Orrin" set the device's allocations, the surfaces' locks and the command buffers go through
// orrinmgr, whose submissions reach the same command processor: the road runs to its end on both
// families, every address in its buffers patched by the manager from the driver's relocations.
TEST(MainRoad, TheCommandManagerCarriesTheRoad) {
  for (ULONG family : {8u, 6u}) {
    SCOPED_TRACE(family);
    const sim::MainRoadResult r = Walk(false, true, family);
    for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD, RoadStep::draw, RoadStep::submit})
      ExpectDone(r, step);
    EXPECT_TRUE(r.commandManagerInUse);
    EXPECT_EQ(r.allocations.size(), 3u);
    bool triangle = false;
    for (const sim::RoadDraw& d : r.draws)
      triangle |= d.opcode == 0x2E && d.payload == std::vector<ULONG>{3, 1, 0x00010000, 2};
    EXPECT_TRUE(triangle) << "the indexed triangle list, its indices in the command buffer";
    ExpectCleanEnd(r);
  }
}

// On the family-6 board the layer compiles both shaders on the chip's target kind, installs a drawing
// table and draws the list with its indices copied into the command buffer.
TEST(MainRoad, TheFamily6BoardDrawsTheIndexedTriangleList) {
  const sim::MainRoadResult r = Walk(false, false, 6);
  for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD, RoadStep::draw, RoadStep::submit})
    ExpectDone(r, step);
  ASSERT_EQ(r.shaders.size(), 2u);
  for (const sim::RoadShader& s : r.shaders) {
    EXPECT_EQ(s.status, 0u) << s.what;
    EXPECT_GT(s.bytes, 0u) << s.what;
    EXPECT_EQ(s.words.size() * 4, s.bytes) << s.what;
    EXPECT_EQ(s.targetKind, 6u) << s.what << ": chip 71 revision 30";
    EXPECT_GT(s.cfBytes, 0u) << s.what;
    EXPECT_LE(s.cfBytes, s.bytes) << s.what;
  }
  EXPECT_FALSE(r.nullDrawTable);
  ASSERT_TRUE(r.drawPacketsDecoded);
  // Besides the list, the depth-shader step may draw its degenerate triangle (32-bit zero indices).
  const sim::RoadDraw* triangle = nullptr;
  for (const sim::RoadDraw& d : r.draws)
    if (d.opcode == 0x2E && d.indexType == 0) triangle = &d;
  ASSERT_NE(triangle, nullptr);
  EXPECT_EQ(triangle->primitiveType, 4u);
  EXPECT_EQ(triangle->instances, 1u);
  EXPECT_EQ(triangle->payload, (std::vector<ULONG>{3, 1, 0x00010000, 2}));
  ExpectCleanEnd(r);
}

// "SoftVAPEnable" 2 on the board: the software vertex engine runs the draw's vertex shader from the
// real vertex buffer and the chip layer draws the screen-space vertices it wrote, with the engine's
// own index list; a shader writing only oPos is accepted too.
TEST(MainRoad, TheSoftwareVertexEngineTransformsTheDrawForTheChipLayer) {
  const sim::MainRoadResult r = Walk(false, false, 8, true);
  for (RoadStep step : {RoadStep::load, RoadStep::device, RoadStep::twoD, RoadStep::draw, RoadStep::submit})
    ExpectDone(r, step);
  const sim::RoadSoftwareVertices& v = r.softwareVertices;
  EXPECT_TRUE(v.engine);
  EXPECT_EQ(v.positionOnlyShader, 0u);
  EXPECT_EQ(v.primitivesWritten, 1u);
  EXPECT_EQ(v.outputElements, 2u) << "position and colour";
  EXPECT_EQ(v.outputStride, 20u);
  EXPECT_EQ(v.outputBytes, 4 * v.outputStride) << "three vertices, taken in fours";
  // The program's results from the vertices the road wrote into its buffer: the positions in clip
  // space (w = 1 from the three-float element), the packed colours passed on.
  ASSERT_EQ(v.outputVertexCount, 3u);
  const float want[3][4] = {{-0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}};
  const ULONG colours[3] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF};
  for (int i = 0; i < 3; ++i) {
    for (int c = 0; c < 4; ++c) {
      float got;
      std::memcpy(&got, &v.outputVertices[i][c], 4);
      EXPECT_FLOAT_EQ(got, want[i][c]) << "vertex " << i << " component " << c;
    }
    EXPECT_EQ(v.outputVertices[i][4], colours[i]) << "vertex " << i;
  }
  bool triangle = false;
  for (const sim::RoadDraw& d : r.draws)
    triangle |= d.opcode == 0x2E && d.primitiveType == 4 && d.payload == std::vector<ULONG>{3, 1, 0x00010000, 2};
  EXPECT_TRUE(triangle) << "one triangle of the engine's indices 0, 1, 2";
  ExpectCleanEnd(r);
}

// The triangle: its clip-space corners (-0.5, -0.5), (0, 0.5), (0.5, -0.5) through the viewport over
// the 320 x 240 target, every pixel centre tested against its edges (top-left rule). Positive area:
// clockwise on the screen; an edge's inside is where its function is positive. The weight of vertex
// k (red, green, blue) is the edge function opposite it over the area.
bool TriangleCovers(ULONG x, ULONG y, double weight[3]) {
  const double vx[3] = {(1 - 0.5) * 160, (1 + 0.0) * 160, (1 + 0.5) * 160};
  const double vy[3] = {(1 + 0.5) * 120, (1 - 0.5) * 120, (1 + 0.5) * 120};
  const double area = (vx[1] - vx[0]) * (vy[2] - vy[0]) - (vx[2] - vx[0]) * (vy[1] - vy[0]);
  bool in = true;
  for (int k = 0; k < 3; ++k) {
    const int a = (k + 1) % 3, b = (k + 2) % 3;
    const double e = ((vx[b] - vx[a]) * (y + 0.5 - vy[a]) - (vy[b] - vy[a]) * (x + 0.5 - vx[a])) / area;
    const double dx = (vx[b] - vx[a]) * (area > 0 ? 1 : -1), dy = (vy[b] - vy[a]) * (area > 0 ? 1 : -1);
    const bool topLeft = dy < 0 || (dy == 0 && dx > 0);
    if (e < 0 || (e == 0 && !topLeft)) in = false;
    weight[k] = e;
  }
  return in;
}

// With the GPU model carrying out the draws, the blit library's colour fill reaches the surfaces:
// each of its rectangle-list draws writes every pixel of the 320 x 240 surface it targets, and the
// picture on the screen (family 8 with and without the command manager, family 6) has the fill
// colour the road asks for (0xFF203060, A R G B) away from the blit rectangle and the triangle (the
// back buffer starts as a blit of the primary), the upload blit's source picture in its rectangle,
// and over both the triangle shaded from its vertices' colours. Family 8's flip chain is tiled.
TEST(MainRoad, TheModelDrawsTheColourFill) {
  struct Case {
    const char* what;
    ULONG family;
    bool commandManager, pictureHasTheFill, depth = false;
  };
  const Case cases[] = {
      {"family 8", 8, false, true},
      {"family 8 through orrinmgr", 8, true, true},
      {"family 6", 6, false, true},
      {"family 8 with the depth test", 8, false, true, true},
      {"family 6 with the depth test", 6, false, true, true},
  };
  for (const Case& c : cases) {
    sim::MainRoadOptions o;
    o.family = c.family;
    o.commandManager = c.commandManager;
    o.depth = c.depth;
    o.executeDraws = true;
    if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
    const sim::MainRoadResult r = sim::RunMainRoad(o);
    ExpectDone(r, RoadStep::submit);
    ExpectDone(r, RoadStep::teardown);
    size_t fills = 0;
    for (const sim::RoadModelDraw& d : r.modelDraws)
      if (d.primitiveType == 17 && d.pixelsWritten == 320u * 240u) ++fills;
    EXPECT_GE(fills, 2u) << c.what << ": the fill of the primary and of the back buffer";
    // With the depth buffer: its clear meets every pixel of the target and the triangle, at depth
    // 0.5 against the cleared 1, passes everywhere (had the clear missed a pixel, the triangle
    // would fail there and the picture below would show the fill).
    size_t depthClears = 0, depthTested = 0;
    for (const sim::RoadModelDraw& d : r.modelDraws) {
      if (d.primitiveType == 17 && d.pixelsTested >= 320u * 240u && d.pixelsRejected == 0) ++depthClears;
      if (d.primitiveType == 4 && d.pixelsWritten) depthTested += d.pixelsTested;
    }
    EXPECT_EQ(depthClears, c.depth ? 1u : 0u) << c.what;
    EXPECT_EQ(depthTested, c.depth ? 9600u : 0u) << c.what << ": the triangle's pixels through the depth test";
    ASSERT_EQ(r.picture.size(), 320u * 240u) << c.what;
    // Family 8's flip chain is tiled: the frame's copy samples a tiled primary as a texture.
    if (c.family == 8) {
      EXPECT_TRUE(r.pictureTiled) << c.what;
    }
    if (!c.pictureHasTheFill) continue;
    for (const auto& [x, y] : {std::pair{0u, 0u}, {319u, 0u}, {0u, 239u}, {319u, 239u}, {20u, 120u}})
      EXPECT_EQ(r.picture[y * 320 + x], 0xFF203060u) << c.what << ": pixel " << x << ", " << y;
    EXPECT_EQ(r.primaryFirstPixel, 0xFF203060u) << c.what;
    // The triangle's pixels are drawn over the fill, the others keep it. Inside, the vertices'
    // colours (red, green, blue, alpha 1; w = 1 everywhere) mixed by the
    // weights, each channel within one step of the 8-bit rounding.
    const auto shaded = [&](ULONG x, ULONG y, const double weight[3]) {
      const ULONG got = r.picture[y * 320 + x];
      bool near = (got >> 24) == 0xFF;
      for (int k = 0; k < 3; ++k) {
        const long want = std::lround(weight[k] * 255.0), channel = long(got >> (16 - 8 * k) & 0xFF);
        near = near && std::labs(channel - want) <= 1;
      }
      return near;
    };
    size_t covered = 0, wrong = 0, wrongBlit = 0, blitShown = 0, wrongColour = 0;
    for (ULONG y = 0; y < 240; ++y)
      for (ULONG x = 0; x < 320; ++x) {
        double weight[3];
        const bool in = TriangleCovers(x, y, weight);
        covered += in;
        if (in) {
          if (!shaded(x, y, weight) && !wrongColour++)
            ADD_FAILURE() << c.what << ": pixel " << x << ", " << y << " of the triangle is 0x" << std::hex
                          << r.picture[y * 320 + x] << std::dec << ", its weights " << weight[0] << ", " << weight[1]
                          << ", " << weight[2];
          continue;
        }
        // The blit's rectangle holds the road's system-memory picture where the triangle leaves it:
        // four 32 x 32 quarters, red, green, blue and white.
        if (x >= 128 && x < 192 && y >= 88 && y < 152) {
          const bool right = x >= 160, bottom = y >= 120;
          const ULONG quarter = bottom ? (right ? 0xFFF0F0F0u : 0xFF4040E0u) : (right ? 0xFF40E040u : 0xFFE04040u);
          if (r.picture[y * 320 + x] != quarter && !wrongBlit++)
            ADD_FAILURE() << c.what << ": pixel " << x << ", " << y << " of the blit is 0x" << std::hex
                          << r.picture[y * 320 + x] << ", its source's 0x" << quarter;
          ++blitShown;
          continue;
        }
        if (r.picture[y * 320 + x] != 0xFF203060u && !wrong++)
          ADD_FAILURE() << c.what << ": pixel " << x << ", " << y << " outside the triangle is 0x" << std::hex
                        << r.picture[y * 320 + x];
      }
    EXPECT_EQ(covered, 9600u) << c.what;
    EXPECT_EQ(wrong, 0u) << c.what << ": pixels outside the triangle it overwrote";
    EXPECT_EQ(wrongColour, 0u) << c.what << ": pixels of the triangle without their interpolated colour";
    // Named points: near the centre, on the left edge of row 170 (its first covered pixel, its
    // neighbour outside) and below the bottom edge.
    double w[3];
    EXPECT_TRUE(TriangleCovers(160, 140, w) && shaded(160, 140, w)) << c.what << ": 0x" << std::hex << r.picture[140 * 320 + 160];
    ULONG first = 0;
    while (first < 320 && !TriangleCovers(first, 170, w)) ++first;
    ASSERT_LT(first, 160u) << c.what;
    EXPECT_TRUE(shaded(first, 170, w)) << c.what << ": 0x" << std::hex << r.picture[170 * 320 + first];
    EXPECT_EQ(r.picture[170 * 320 + first - 1], 0xFF203060u) << c.what;
    EXPECT_EQ(r.picture[185 * 320 + 160], 0xFF203060u) << c.what;
    EXPECT_GT(blitShown, 0u) << c.what;
    EXPECT_EQ(wrongBlit, 0u) << c.what << ": pixels of the blit that are not its source's";
    // The staged upload's memory is freed after its fence: the model still reads it when it runs.
    for (const std::string& f : r.model.faults)
      EXPECT_EQ(f.find("texture read"), std::string::npos) << c.what << ": " << f;
  }
}

// A pixel shader that branches on its interpolated colour and loops, compiled by each layer for its
// chip's target and run by the GPU model: each pixel of the triangle has what the shader's tokens
// say of its interpolated colour (red, green, blue by the vertices' weights).
TEST(MainRoad, EachLayerCompilesAndTheModelRunsABranchingLoopingPixelShader) {
  for (const ULONG family : {6u, 8u}) {
    SCOPED_TRACE("family " + std::to_string(family));
    sim::MainRoadOptions o;
    o.family = family;
    o.executeDraws = true;
    o.pixelShaderTokens = {
        0xFFFF0201,                                      // ps_2_x
        0x05000030, 0xF00F0000, 2, 0, 1, 0,              // defi i0, 2, 0, 1, 0
        0x0200001F, 0x80000000, 0x900F0000,              // dcl v0
        0x02000001, 0x800F0000, 0x90E40000,              // mov r0, v0
        0x02040029, 0x90000000, 0x90550000,              // if_lt v0.x, v0.y
        0x02000001, 0x80010000, 0x90AA0000,              //   mov r0.x, v0.z
        0x0000002B,                                      // endif
        0x01000026, 0xF0E40000,                          // rep i0
        0x03000002, 0x80040000, 0x80AA0000, 0x90AA0000,  //   add r0.z, r0.z, v0.z
        0x00000027,                                      // endrep
        0x02000001, 0x800F0800, 0x80E40000,              // mov oC0, r0
        0x0000FFFF};
    if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
    const sim::MainRoadResult r = sim::RunMainRoad(o);
    ExpectDone(r, RoadStep::draw);
    ExpectDone(r, RoadStep::submit);
    ASSERT_EQ(r.shaders.size(), 2u);
    EXPECT_EQ(r.shaders[1].status, 0u) << r.shaders[1].what;
    EXPECT_FALSE(r.nullDrawTable);
    ASSERT_EQ(r.picture.size(), 320u * 240u);
    size_t covered = 0, taken = 0, wrong = 0;
    for (ULONG y = 0; y < 240; ++y)
      for (ULONG x = 0; x < 320; ++x) {
        double w[3];
        if (!TriangleCovers(x, y, w)) continue;
        ++covered;
        // The branch's edge, where the interpolation's rounding may fall either way, is left out.
        if (std::fabs(w[0] - w[1]) < 1e-3) continue;
        const double want[3] = {w[0] < w[1] ? w[2] : w[0], w[1], std::min(1.0, 3 * w[2])};
        taken += w[0] < w[1];
        const ULONG got = r.picture[y * 320 + x];
        bool near = (got >> 24) == 0xFF;
        for (int k = 0; k < 3; ++k)
          near = near && std::labs(long(got >> (16 - 8 * k) & 0xFF) - std::lround(want[k] * 255.0)) <= 1;
        if (!near && !wrong++)
          ADD_FAILURE() << "pixel " << x << ", " << y << " is 0x" << std::hex << got << std::dec << ", its weights "
                        << w[0] << ", " << w[1] << ", " << w[2];
      }
    EXPECT_EQ(covered, 9600u);
    EXPECT_GT(taken, 0u) << "pixels that take the branch";
    EXPECT_LT(taken, covered) << "pixels that do not";
    EXPECT_EQ(wrong, 0u) << "pixels of the triangle other than the shader's result";
    ExpectCleanEnd(r);
  }
}

// Shaders whose results hang on their own `def` constants, as the runtime never sets them: each
// pixel of the triangle is what both shaders make of its interpolated colour.
TEST(MainRoad, EachLayerUploadsTheShadersDefinedConstants) {
  for (const ULONG family : {6u, 8u}) {
    SCOPED_TRACE("family " + std::to_string(family));
    sim::MainRoadOptions o;
    o.family = family;
    o.executeDraws = true;
    o.vertexShaderTokens = {
        0xFFFE0200,                                                  // vs_2_0
        0x05000051, 0xA00F0001, 0x3F800000, 0x3F000000, 0x3F800000, 0x3F800000,  // def c1, 1, 0.5, 1, 1
        0x0200001F, 0x80000000, 0x900F0000,                          // dcl_position v0
        0x0200001F, 0x8000000A, 0x900F0001,                          // dcl_color v1
        0x02000001, 0xC00F0000, 0x90E40000,                          // mov oPos, v0
        0x03000005, 0xD00F0000, 0x90E40001, 0xA0E40001,              // mul oD0, v1, c1
        0x0000FFFF};
    o.pixelShaderTokens = {
        0xFFFF0200,                                                  // ps_2_0
        0x05000051, 0xA00F0002, 0x3F000000, 0x3F800000, 0x3F000000, 0x3F800000,  // def c2, 0.5, 1, 0.5, 1
        0x05000051, 0xA00F0003, 0x00000000, 0x00000000, 0x3E800000, 0x00000000,  // def c3, 0, 0, 0.25, 0
        0x0200001F, 0x80000000, 0x900F0000,                          // dcl v0
        0x04000004, 0x800F0000, 0x90E40000, 0xA0E40002, 0xA0E40003,  // mad r0, v0, c2, c3
        0x02000001, 0x800F0800, 0x80E40000,                          // mov oC0, r0
        0x0000FFFF};
    if (std::getenv("MAINROAD_SHOW")) o.out = stdout;
    const sim::MainRoadResult r = sim::RunMainRoad(o);
    ExpectDone(r, RoadStep::draw);
    ExpectDone(r, RoadStep::submit);
    ASSERT_EQ(r.shaders.size(), 2u);
    EXPECT_EQ(r.shaders[0].status, 0u) << r.shaders[0].what;
    EXPECT_EQ(r.shaders[1].status, 0u) << r.shaders[1].what;
    ASSERT_EQ(r.picture.size(), 320u * 240u);
    size_t covered = 0, wrong = 0;
    for (ULONG y = 0; y < 240; ++y)
      for (ULONG x = 0; x < 320; ++x) {
        double w[3];
        if (!TriangleCovers(x, y, w)) continue;
        ++covered;
        const double want[3] = {0.5 * w[0], 0.5 * w[1], 0.5 * w[2] + 0.25};
        const ULONG got = r.picture[y * 320 + x];
        bool near = (got >> 24) == 0xFF;
        for (int k = 0; k < 3; ++k)
          near = near && std::labs(long(got >> (16 - 8 * k) & 0xFF) - std::lround(want[k] * 255.0)) <= 1;
        if (!near && !wrong++)
          ADD_FAILURE() << "pixel " << x << ", " << y << " is 0x" << std::hex << got << std::dec << ", its weights "
                        << w[0] << ", " << w[1] << ", " << w[2];
      }
    EXPECT_EQ(covered, 9600u);
    EXPECT_EQ(wrong, 0u) << "pixels of the triangle other than the shaders' result";
    ExpectCleanEnd(r);
  }
}

}  // namespace
