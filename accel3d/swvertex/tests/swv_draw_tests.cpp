// Draw hooks in a call log: the chip layer's own draw table and its internal draw functions are the
// simulated board's recorders, which log each call with its arguments and the index data bound then.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <memory>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "eng/eng_test.h"
#include "sim/chip_draw_recorder.h"
#include "swvertex/swv_capture.h"
#include "swvertex/swv_glue.h"

// Sends draws through the software vertex pipeline's hooks and checks what reaches the chip layer.
// The fixture builds a bare context whose own draw table is a recorder; Init creates the pipeline,
// and installing the hooks then swaps the context's draw table, so that order matters. Hooked
// draws, internal runs and clipped polygons all end in the recorder's log, which the tests read
// back. The helpers for index lists, viewport values, point expansion and vertex ranges are called
// directly.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG RS_FILLMODE = 8;

// Holds a minimal context with its device and settings, all owned here and passed on by address.
// Each test must call Init, or create the pipeline itself, before using the hooks, and TearDown
// checks that no tagged allocation remains.
class SwvDrawHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three internal draw functions are recorders and the guard band is all zeros, the case in
    // which the guard-band values are expected to be exactly 1.0.
    internal = {{rec.internalFunctions()[0], rec.internalFunctions()[1], rec.internalFunctions()[2]}, {0, 0, 0, 0}};
    // Runs while a draw is in progress. Index offset and data have to be copied at that moment,
    // because the pipeline restores its bindings as soon as the draw returns.
    rec.observer = [](D3dContext* c, sim::ChipDrawCall& call) {
      call.indexOffset = c->Index.ulOffset;
      if (const BufRecord* ib = c->Index.pBuffer; call.table == sim::ChipDrawCall::kInternal && ib && ib->pvCpu)
        call.indexWords.assign(static_cast<const WORD*>(ib->pvCpu),
                               static_cast<const WORD*>(ib->pvCpu) + ib->ulSize / 2);
    };
    // The baseline is taken before the context makes any allocation, so TearDown can compare
    // against it.
    live = EngTestLiveAllocations(kTag);
    settings = std::make_unique<HwlSettings>();
    std::memset(settings.get(), 0, sizeof(HwlSettings));
    settings->aulWord[SET_SoftVAPDbgDis] = 32;
    device = std::make_unique<DeviceRecord>();
    device->pSettings = settings.get();
    device->ulCpuFeatures = 1u << 25 | 1u << 24 | 1u << 1;
    device->ulCpuKind = 9;
    ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    ctx->pDevice = device.get();
    ctx->Consts.paulVertexFloat = floats;
    // The zero fill from calloc is not enough here, since the second member has to start at -1.
    for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
    // The recorder's table has to be in place before the hooks are installed, as draws passed on
    // unchanged are expected to arrive there.
    ctx->pDrawTable = rec.ownTable();
  }
  void TearDown() override {
    // The pipeline hangs off the context, so it is destroyed before the context's memory is freed
    // and before allocations are counted.
    vSwvContextDestroy(ctx);
    std::free(ctx);
    EXPECT_EQ(EngTestLiveAllocations(kTag), live) << "allocations left";
  }
  SwvPipeline* Init(DWORD enable) {
    ctx->Settings.ulSoftVapEnable = enable;
    EXPECT_EQ(dSwvContextInit(ctx), 0u);
    auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
    // The zeroed context has no hook words, and without them clipped polygons are not drawn. The
    // recorder's functions are therefore put in directly, replacing what creation set up.
    p->draw.pInternal = &internal;
    return p;
  }

  std::vector<sim::ChipDrawCall>& Log() { return rec.log(); }

  sim::ChipDrawRecorder rec;
  SwvInternalDraw internal{};
  size_t live = 0;
  std::unique_ptr<HwlSettings> settings;
  std::unique_ptr<DeviceRecord> device;
  D3dContext* ctx = nullptr;
  ULONG floats[256][4] = {};
};

// Expands n primitives of a strip, fan or list into plain list indices, returning an empty vector
// when the builder refuses. Without source indices the vertices count up from 0.
std::vector<DWORD> List(DWORD code, DWORD n, const std::vector<WORD>& src = {}) {
  // One word more than the largest list needs, filled with a marker, so that a write past the end
  // can be seen.
  std::vector<WORD> out(3 * n + 1, 0xEEEE);
  if (!bSwvBuildListIndices(code, src.empty() ? nullptr : src.data(), 2, static_cast<DWORD>(src.size()), n,
                            out.data(), 2))
    return {};
  // Codes from 7 up are lines with two indices per primitive; the lower ones are triangles with
  // three.
  const DWORD per = code >= 7 ? 2 : 3;
  EXPECT_EQ(out[per * n], 0xEEEE) << "written past the list";
  return std::vector<DWORD>(out.begin(), out.begin() + per * n);
}

TEST(SwvDrawLists, StripsFansAndLinesAsTheirLists) {
  // Odd strip triangles swap their last two vertices to keep the winding: triangle 1 is 1, 3, 2.
  // Fan triangles put the hub last, so triangle 0 of a fan over 10, 11, 12 is 11, 12, 10.
  const struct {
    DWORD code, n;
    std::vector<WORD> src;
    std::vector<DWORD> want;
  } rows[] = {
      {4, 4, {}, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}},
      {4, 3, {}, {0, 1, 2, 1, 3, 2, 2, 3, 4}},
      {3, 3, {7, 8, 9, 10, 11}, {7, 8, 9, 8, 10, 9, 9, 10, 11}},
      {5, 2, {10, 11, 12, 13}, {11, 12, 10, 12, 13, 10}},
      {6, 2, {}, {1, 2, 0, 2, 3, 0}},
      {2, 2, {}, {0, 1, 2, 3, 4, 5}},
      {8, 2, {}, {0, 1, 2, 3}},
      {10, 2, {}, {0, 1, 1, 2}},
      {9, 2, {5, 6, 7}, {5, 6, 6, 7}},
  };
  for (const auto& r : rows) EXPECT_EQ(List(r.code, r.n, r.src), r.want) << "code " << r.code;
}

// Source indices are counted before any is read; no primitives draws nothing.
TEST(SwvDrawLists, ShortSourcesAndEmptyDrawsWriteNothing) {
  // A strip of n triangles needs n + 2 source indices, so three triangles need five and four are
  // refused. The fan follows the same rule, and a line strip needs n + 1.
  EXPECT_TRUE(List(3, 3, {7, 8, 9, 10}).empty()) << "s[k + 2] of the last triangle lies past the buffer";
  EXPECT_TRUE(List(5, 2, {10, 11, 12}).empty());
  EXPECT_TRUE(List(9, 2, {5, 6}).empty());
  EXPECT_TRUE(List(4, 0).empty());
  EXPECT_TRUE(List(3, 0, {1, 2, 3}).empty());
}

TEST_F(SwvDrawHooks, SecondIndexedTriangleFormIsDroppedInDirectMode) {
  Init(1);
  vSwvInstallDrawHooks(ctx);
  ASSERT_EQ(ctx->pDrawTable, SwvDrawTable1);
  // The dropped draw still reports success, so the empty log is the only sign that nothing was
  // drawn.
  EXPECT_EQ(ctx->pDrawTable[1](ctx, 1, 10, 30), S_OK);
  EXPECT_TRUE(Log().empty());
}

TEST_F(SwvDrawHooks, CopyModeLinesGoStraightToTheChipLayer) {
  Init(4);
  auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
  // The flag is set before the hooks are installed, because installing is what picks the table:
  // the second one here, the first one in direct mode.
  p->flFlags |= SWV_PIPE_COPY_MODE;
  vSwvInstallDrawHooks(ctx);
  ASSERT_EQ(ctx->pDrawTable, SwvDrawTable2);
  // The table is indexed by primitive code, which is passed again as an argument, followed by the
  // primitive count and the vertex count: five lines, ten vertices.
  EXPECT_EQ(ctx->pDrawTable[8](ctx, 8, 5, 10), S_OK);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].table, sim::ChipDrawCall::kOwn);
  EXPECT_EQ(Log()[0].entry, 8u);
  EXPECT_EQ(Log()[0].primitives, 5u);
  EXPECT_EQ(Log()[0].count, 10u);
}

// A run of a failed engine is reported in direct mode, not dropped.
TEST_F(SwvDrawHooks, FailedRunFailsTheDirectDraw) {
  Init(1);
  vSwvInstallDrawHooks(ctx);
  EXPECT_EQ(ctx->pDrawTable[0](ctx, 0, 2, 6), SWV_DRAW_FAILED);
  EXPECT_TRUE(Log().empty());
}

TEST_F(SwvDrawHooks, ScratchListIsReusedForSmallerDrawsOfTheSameCode) {
  SwvPipeline* p = Init(1);
  vSwvInstallDrawHooks(ctx);
  // A strip of eight triangles has ten vertices. Its index list begins with the list for five
  // triangles, which is why the smaller draw below can reuse it.
  ctx->pDrawTable[4](ctx, 4, 8, 10);
  void* first = p->draw.scratch.pv;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(p->draw.scratch.ulBuiltCount, 8u);
  ctx->pDrawTable[4](ctx, 4, 5, 7);
  EXPECT_EQ(p->draw.scratch.pv, first);
  EXPECT_EQ(p->draw.scratch.ulBuiltCount, 8u) << "reused";
  ctx->pDrawTable[6](ctx, 6, 5, 7);
  EXPECT_EQ(p->draw.scratch.ulBuiltCode, 6u) << "another code rebuilds";
  ctx->pDrawTable[6](ctx, 6, 12, 14);
  EXPECT_EQ(p->draw.scratch.ulBuiltCount, 12u) << "a larger count rebuilds";
  // Fan triangle k is k + 1, k + 2, 0. The twelfth triangle starts at word 33 and its first index
  // is 12, which proves that the list was extended to its end.
  EXPECT_EQ(static_cast<const WORD*>(p->draw.scratch.pv)[3 * 11], 12u);
}

TEST_F(SwvDrawHooks, RunsOfOutputPrimitivesDrawThroughTheOwnTable) {
  Init(1);
  vSwvInstallDrawHooks(ctx);
  ctx->Index.ulOffset = 0;
  // The class selects the table entry and the elements per primitive: 4 triangles give 12, 3 lines
  // give 6 and 5 points give 5.
  const struct {
    DWORD cls, base, count, entry, elements;
  } rows[] = {{0, 96, 4, 0, 12}, {1, 8, 3, 7, 6}, {2, 0, 5, 11, 5}};
  for (const auto& r : rows) {
    Log().clear();
    vSwvDrawInternal(ctx, r.cls, r.base, r.count);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].entry, r.entry);
    EXPECT_EQ(Log()[0].primitives, r.count);
    EXPECT_EQ(Log()[0].count, r.elements);
    // The base is passed to the draw as the index offset and taken back afterwards: the recorder
    // sees 96 during the first run, and the context reads 0 again after it.
    EXPECT_EQ(Log()[0].indexOffset, r.base);
    EXPECT_EQ(ctx->Index.ulOffset, 0u);
  }
}

TEST_F(SwvDrawHooks, WireframePolygonCarriesItsEdgeFlags) {
  SwvPipeline* p = Init(1);
  vSetRenderState(ctx, RS_FILLMODE, 2);
  float vertices[6 * 8] = {};
  BufRecord* stream0 = ctx->aStreams[0].pBuffer;
  // A stride of 32 bytes is eight floats per vertex. The last argument has one bit per polygon
  // edge, so 0x1F marks all five edges as visible.
  dSwvDrawClipped(ctx, vertices, 0, 5, 32, 0x1F);
  ASSERT_EQ(Log().size(), 1u);
  const sim::ChipDrawCall& c = Log()[0];
  EXPECT_EQ(c.table, sim::ChipDrawCall::kInternal);
  EXPECT_EQ(c.entry, 1u) << "the wireframe function";
  EXPECT_EQ(c.kind, 6u);
  EXPECT_EQ(c.primitives, 3u);
  EXPECT_EQ(c.count, 5u);
  // Each triangle is three indices and a flag word. 0x100 shows the edge between its first two
  // vertices, 0x200 the one from the second to vertex 0, and 0x400 the one from vertex 0 to the
  // first. The inner fan edges stay hidden, so only the first triangle adds 0x400 and only the
  // last adds 0x200.
  const std::vector<WORD> want = {1, 2, 0, 0x500, 2, 3, 0, 0x100, 3, 4, 0, 0x300};
  EXPECT_EQ(c.indexWords, want);
  // Stream, index buffer and wrapper must all be put back, because the vertices are a local array
  // that does not outlive the call.
  EXPECT_EQ(ctx->aStreams[0].pBuffer, stream0);
  EXPECT_EQ(ctx->Index.pBuffer, nullptr);
  EXPECT_EQ(p->draw.aWrap[0].pvCpu, nullptr);
}

// The clipper's largest polygon: its 13 triangles go in pieces of eight, nothing past the area.
TEST_F(SwvDrawHooks, FifteenVertexWireframePolygonStaysInsideTheArea) {
  SwvPipeline* p = Init(1);
  vSetRenderState(ctx, RS_FILLMODE, 2);
  float vertices[16 * 8] = {};
  // A marker in the draw state shows whether the index words ran past their area.
  p->draw.ulCode = 0xC0DEC0DE;
  dSwvDrawClipped(ctx, vertices, 0, 15, 32, 0x7FFF);
  EXPECT_EQ(p->draw.ulCode, 0xC0DEC0DEu);
  ASSERT_EQ(Log().size(), 2u);
  EXPECT_EQ(Log()[0].primitives, 8u);
  EXPECT_EQ(Log()[1].primitives, 5u);
  // Four words per triangle: 8 * 4 = 32 in the first piece and 5 * 4 = 20 in the second.
  ASSERT_EQ(Log()[0].indexWords.size(), 32u);
  ASSERT_EQ(Log()[1].indexWords.size(), 20u);
  EXPECT_EQ(Log()[0].indexWords[3], 0x500);   // first triangle: the edge from vertex 0
  // Triangle 7 ends the first piece but not the polygon, so it carries only its outer edge and no
  // closing one.
  EXPECT_EQ(Log()[0].indexWords[31], 0x100);
  EXPECT_EQ(Log()[1].indexWords[0], 9u);       // the fan goes on at triangle 8
  EXPECT_EQ(Log()[1].indexWords[19], 0x300);  // last triangle: the edge back to vertex 0
}

TEST_F(SwvDrawHooks, ClippedLinesAndSolidPolygons) {
  Init(1);
  float vertices[4 * 8] = {};
  dSwvDrawClipped(ctx, vertices, 1, 2, 32, 0);
  dSwvDrawClipped(ctx, vertices, 0, 4, 32, 0xF);
  ASSERT_EQ(Log().size(), 2u);
  EXPECT_EQ(Log()[0].entry, 2u);
  EXPECT_EQ(Log()[0].kind, 8u);
  EXPECT_EQ(Log()[0].primitives, 1u);
  EXPECT_EQ(Log()[1].kind, 6u);
  EXPECT_EQ(Log()[1].primitives, 2u);
  Log().clear();
  // A polygon of n vertices has n - 2 triangles, so two vertices leave nothing to draw.
  dSwvDrawClipped(ctx, vertices, 0, 2, 32, 0);  // no polygon
  EXPECT_TRUE(Log().empty());
}

// Without a test's own records the chip layer's entries come from the context's hook words and the
// guard band from the caps, as the context's creation left them: a draw that retargets the words later
// still draws its clipped polygons through them.
TEST_F(SwvDrawHooks, ChipEntriesAreTakenFromTheContextAtCreation) {
  PVOID hooks[SWV_HOOK_WORDS] = {reinterpret_cast<PVOID>(1)};
  // The three fill functions take consecutive words from SWV_HOOK_FILL on. Word 0, set to 1 above,
  // comes back as the service record's flags.
  for (DWORD i = 0; i < 3; ++i) hooks[SWV_HOOK_FILL + i] = reinterpret_cast<PVOID>(rec.internalFunctions()[i]);
  hooks[4] = reinterpret_cast<PVOID>(0x1234);  // a device entry, not a guard-band value
  std::memcpy(ctx->abSwvDrawWords, hooks, sizeof hooks);
  D3dCaps9& caps = device->D3d.Caps;
  caps.GuardBandLeft = -2048.0f;
  caps.GuardBandRight = 2047.0f;
  caps.GuardBandTop = std::numeric_limits<float>::quiet_NaN();
  caps.GuardBandBottom = 1023.0f;
  ctx->Settings.ulSoftVapEnable = 1;
  // Creation is called directly because the fixture's Init would replace the internal draw record
  // that this test examines.
  ASSERT_EQ(dSwvContextInit(ctx), 0u);
  const SwvPipeline* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
  ASSERT_NE(p->draw.pInternal, nullptr);
  ASSERT_NE(p->draw.pService, nullptr);
  for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(p->draw.pInternal->apfnFill[i], rec.internalFunctions()[i]) << i;
  const std::array<LONG, 4> band = {-2048, 2047, 0, 1023};  // a NaN band is none
  EXPECT_EQ(std::to_array(p->draw.pInternal->alGuardBand), band);
  EXPECT_EQ(p->draw.pService->flFlags, 1u);
  EXPECT_EQ(p->draw.pService->pInstancedTable, nullptr);
  // Clearing the words after creation shows that the draw below uses the entries copied earlier
  // and does not read the context again.
  std::memset(ctx->abSwvDrawWords, 0, sizeof ctx->abSwvDrawWords);
  float vertices[5 * 8] = {};
  dSwvDrawClipped(ctx, vertices, 0, 5, 32, 0x1F);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].table, sim::ChipDrawCall::kInternal);
  EXPECT_EQ(Log()[0].entry, 2u);
  EXPECT_EQ(Log()[0].kind, 6u);
  EXPECT_EQ(Log()[0].primitives, 3u);
  EXPECT_EQ(Log()[0].count, 5u);
  // A chip layer that fills no hook words leaves clipped polygons undrawn rather than misdrawn.
  vSwvContextDestroy(ctx);
  ctx->Settings.ulSoftVapEnable = 1;
  ASSERT_EQ(dSwvContextInit(ctx), 0u);
  Log().clear();
  dSwvDrawClipped(ctx, vertices, 0, 5, 32, 0x1F);
  EXPECT_TRUE(Log().empty());
}

// Copies the bit pattern without converting the value, both to pass a float as a render state and
// to compare floats exactly.
ULONG Bits(float f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST_F(SwvDrawHooks, ViewportAndGuardBandValues) {
  Init(1);
  ctx->Viewport = {0, 0, 640, 480, 0.0f, 1.0f};
  SwvOutputState s{};
  vSwvFillViewportState(ctx, &internal, 0, &s);
  // Scale comes first, then offset: half the width, the negated half height because y is flipped,
  // the depth range, then the centre 320, 240 and the minimum depth.
  const float view[6] = {320.0f, -240.0f, 1.0f, 320.0f, 240.0f, 0.0f};
  for (DWORD i = 0; i < 6; ++i) EXPECT_EQ(s.afViewport[i], view[i]) << i;
  for (float c : s.afGuardBand) EXPECT_EQ(Bits(c), Bits(1.0f)) << "a guard band of 0 is exactly 1.0";
  const SwvInternalDraw banded = {{}, {-2048, 2047, -1024, 1023}};
  for (DWORD points : {0u, 1u}) {
    vSwvFillViewportState(ctx, &banded, points, &s);
    // Points narrow the band by 128 on each side, and the viewport size counts one extra pixel.
    // Without points the right value is (2 * 2047 - 641) / 641, about 5.39, and the left one (2 *
    // 2048 + 641) / 641, about 7.39.
    const float d = points ? 128.0f : 0.0f, sx1 = 641.0f, sy1 = 481.0f;
    EXPECT_FLOAT_EQ(s.afGuardBand[1], (2 * (0 - (-2048 + d)) + sx1) / sx1) << points;
    EXPECT_FLOAT_EQ(s.afGuardBand[0], (2 * ((2047 - d) - 0) - sx1) / sx1) << points;
    EXPECT_FLOAT_EQ(s.afGuardBand[2], (2 * (0 - (-1024 + d)) + sy1) / sy1) << points;
    EXPECT_FLOAT_EQ(s.afGuardBand[3], (2 * ((1023 - d) - 0) - sy1) / sy1) << points;
  }
}

TEST_F(SwvDrawHooks, PointExpansion) {
  Init(1);
  // With code 11, a size of 1 needs no expansion unless sprites are on or the shader writes the
  // size. Triangle codes 0 and 6 expand only in fill mode 1, where their corners are drawn as
  // points; code 7, a line, does not.
  const struct {
    ULONG sprites;
    float size;
    ULONG fill;
    DWORD code, writes, want;
  } rows[] = {
      {0, 1.0f, 3, 11, 0, 0}, {0, 1.0f, 3, 11, 1, 1}, {1, 1.0f, 3, 11, 0, 1}, {0, 2.0f, 1, 0, 0, 1},
      {0, 2.0f, 3, 0, 0, 0},  {0, 2.0f, 1, 7, 0, 0},  {0, 2.0f, 1, 6, 0, 1},
  };
  for (const auto& r : rows) {
    vSetRenderState(ctx, 156, r.sprites);
    // Render states are 32-bit words, so the size goes in as the float's bit pattern.
    vSetRenderState(ctx, 154, Bits(r.size));
    vSetRenderState(ctx, RS_FILLMODE, r.fill);
    EXPECT_EQ(ulSwvPointExpansion(ctx, r.code, r.writes), r.want) << r.code << " " << r.size << " " << r.fill;
  }
}

TEST_F(SwvDrawHooks, VertexRangeOfADraw) {
  Init(1);
  std::vector<WORD> sixteen(40);
  // The values cycle through 100 to 106, so ten indices already cover the full range. The 0xFFFF
  // at position 33 is met only by the scan of 40.
  for (DWORD i = 0; i < 40; ++i) sixteen[i] = static_cast<WORD>(100 + i % 7);
  sixteen[33] = 0xFFFF;
  const DWORD thirtyTwo[3] = {70000, 5, 900};
  ctx->ulVertexInputDirty = 0;
  // Without the indexed flag no index is read, and the range is simply 0 up to the vertex count.
  vSwvComputeVertexRange(ctx, nullptr, 12);
  EXPECT_EQ(ctx->ulMinVertexIndex, 0u);
  EXPECT_EQ(ctx->ulMaxVertexIndex, 12u);
  ctx->ulVertexInputDirty = VI_DIRTY_INDEXED;
  ctx->Index.ulStride = 2;
  for (DWORD n : {40u, 10u}) {  // the SSE2 scan, then the plain one
    vSwvComputeVertexRange(ctx, sixteen.data(), n);
    EXPECT_EQ(ctx->ulMinVertexIndex, 100u) << n;
    // The maximum is one past the largest index: 106 gives 107, and 0xFFFF gives 0x10000, which no
    // longer fits in 16 bits.
    EXPECT_EQ(ctx->ulMaxVertexIndex, n == 40 ? 0x10000u : 107u) << n;
  }
  ctx->Index.ulStride = 4;
  vSwvComputeVertexRange(ctx, thirtyTwo, 3);
  EXPECT_EQ(ctx->ulMinVertexIndex, 5u);
  EXPECT_EQ(ctx->ulMaxVertexIndex, 70001u);
  // A later runtime's narrower range is kept.
  ctx->ulInterfaceVersion = 4;
  // A scan of these indices would give 5 to 70001, so an unchanged 10 and 11 show that the preset
  // range was left in place.
  ctx->ulMinVertexIndex = 10;
  ctx->ulMaxVertexIndex = 11;
  vSwvComputeVertexRange(ctx, thirtyTwo, 3);
  EXPECT_EQ(ctx->ulMinVertexIndex, 10u);
  EXPECT_EQ(ctx->ulMaxVertexIndex, 11u);
}

}  // namespace
