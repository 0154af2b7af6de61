// Family-8 multisampling: the sample-location registers of both forms, the level query and the
// multisample slots' refusals.
#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/surface.h"
#include "core/surf_internal.h"
#include "d3d/d3d_msaa.h"
#include "eng/eng_test.h"
#include "hwl8_draw_fixture.h"

namespace {
using namespace hwl8test;

// Checks how multisampling is programmed, queried, resolved and torn down, by calling the emitters
// and surface functions directly and reading back packets, register images and surface flags.
// RegPackets drains the fixture's packet stream, so a test emits, reads, then emits again, and
// each read covers what came since the one before. The combining-surface tests watch
// state()->pSuperSampleSurf together with bit 0x10 of ulMsaaFlags and of ulSurfFlags2. The resolve
// tests put RecordResolve into g_pfnHwl8BltResolve; it logs requests in g_seen and replies with
// queued statuses, and the old pointer has to go back after each test.
constexpr ULONG kSampleRegs = 775, kPixelSampleRegs = 766, kCentroidRegs = 757;

class Hwl8Multisample : public Hwl8Draws {
 protected:
  // The payloads (register, values...) of the SET_CONTEXT_REG packets at `reg`, and the PRED_EXEC
  // words, written since the last call.
  std::vector<std::vector<ULONG>> RegPackets(ULONG reg, std::vector<ULONG>* preds = nullptr) {
    std::vector<std::vector<ULONG>> out;
    // Packets() hands over the stream once, so packets at other registers are lost here too. A
    // test that wants the PRED_EXEC words must collect them in the same call.
    for (const sim::Packet3& p : Packets()) {
      if (p.opcode == PKT3_PRED_EXEC && preds) preds->push_back(p.payload[0]);
      if (p.opcode == PKT3_SET_CONTEXT_REG && p.payload[0] == reg) out.push_back(p.payload);
    }
    return out;
  }
};

// A register holds four samples, one per byte, with signed four-bit x and y. 0xC44CC44C reads from
// the low byte as (-4, 4), (4, -4) and then both again, since two samples fill only half a
// register.
TEST(Hwl8SampleWords, PerSampleRegistersHoldTheTablePositions) {
  ULONG w[8];
  vHwl8BuildSampleLocationWords(2, pHwl8SamplePositions(0, 2, 0), w);
  for (ULONG r = 0; r < 8; ++r) EXPECT_EQ(w[r], 0xC44CC44Cu) << r;
  vHwl8BuildSampleLocationWords(4, pHwl8SamplePositions(0, 4, 0), w);
  for (ULONG r = 0; r < 8; ++r) EXPECT_EQ(w[r], 0x26A26EEAu) << r;
  vHwl8BuildSampleLocationWords(8, pHwl8SamplePositions(0, 8, 0), w);
  EXPECT_NE(w[0], w[1]);
  for (ULONG r = 0; r + 2 < 8; ++r) EXPECT_EQ(w[r], w[r + 2]) << "eight samples repeat every two registers";
  // (-2, -8), (-6, -6), (6, -4), (0, -2): x in the low nibble of each byte
  EXPECT_EQ(w[0], 0xE0C6AA8Eu);
  // w still holds the eight-sample words, so the zeros show that an unknown count clears the array
  // rather than leaving it alone.
  vHwl8BuildSampleLocationWords(3, pHwl8SamplePositions(0, 3, 0), w);
  for (ULONG r = 0; r < 8; ++r) EXPECT_EQ(w[r], 0u) << "no table";
}

// Both results are base-2 logarithms. Count 2 with quality 6 gives 4 and 1, which is 16 samples
// over 2 fragments; count 8 with entry 0 gives 3 and 3, so samples and fragments are both 8.
TEST(Hwl8SampleWords, ExponentsComeFromTheQualityTable) {
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  s.s()->ulSampleCount = 2;
  s.s()->ulSampleQuality = 6;  // (1, 4, 2)
  ULONG samples = 0, fragments = 0;
  vHwl8MsaaExponents(nullptr, s.s(), &samples, &fragments);
  EXPECT_EQ(samples, 4u);
  EXPECT_EQ(fragments, 1u);
  s.s()->ulSampleCount = 8;
  s.s()->ulSampleQuality = 9;  // past the table: entry 0
  vHwl8MsaaExponents(nullptr, s.s(), &samples, &fragments);
  EXPECT_EQ(samples, 3u);
  EXPECT_EQ(fragments, 3u);
}

TEST_F(Hwl8Multisample, OnePassWritesTheRegistersAndKeepsTheirImages) {
  vHwl8EmitSampleLocations(ctx.get(), state(), 4);
  std::vector<ULONG> preds;
  auto p = RegPackets(kSampleRegs, &preds);
  ASSERT_EQ(p.size(), 1u);
  // Nine words are the register number and eight values, for registers 775 to 782. The last image
  // checked below is therefore 775 + 7.
  ASSERT_EQ(p[0].size(), 9u);
  EXPECT_EQ(p[0][1], 0x26A26EEAu);
  EXPECT_TRUE(preds.empty());
  EXPECT_EQ(state()->aulCtxReg[kSampleRegs + 7], 0x26A26EEAu);
}

TEST_F(Hwl8Multisample, CrossGpuSuperSamplingWritesOnePredicatedSetPerGpu) {
  ctx->ulMsaaFlags |= 0x10;
  vHwl8EmitSampleLocations(ctx.get(), state(), 2);
  std::vector<ULONG> preds;
  auto p = RegPackets(kSampleRegs, &preds);
  ASSERT_EQ(p.size(), 2u);
  // Bits 24 and up select the GPU, 1 for the first and 2 for the second. The low value 10 is the
  // length of the guarded packet in dwords: one header, one register number and eight values.
  EXPECT_EQ(preds, (std::vector<ULONG>{1u << 24 | 10, 2u << 24 | 10}));
  // set 0: (-6, -2), (-2, 6); set 1: (2, -6), (6, 2)
  EXPECT_EQ(p[0][1], 0x6EEA6EEAu);
  // Between them the two sets cover the four positions of the ordinary four-sample table:
  // 0x26A26EEA has the bytes EA and 6E of set 0, then A2 and 26 of set 1.
  EXPECT_EQ(p[1][1], 0x26A226A2u);
}

// Each nibble is a sample index. Type 3 lists 0 to 7 once and repeats that word, while type 4
// needs both words to list 0 to 15. Type 7 has no order, yet its packet still goes out with zeros.
TEST_F(Hwl8Multisample, CentroidOrdersByPositionType) {
  struct Case {
    ULONG type, first, second;
  } cases[] = {{2, 0x10321032, 0x10321032}, {3, 0x51340627, 0x51340627}, {4, 0xB9F26CD7, 0x8513EA40}, {7, 0, 0}};
  for (const Case& c : cases) {
    vHwl8EmitCentroidPriority(ctx.get(), state(), c.type);
    auto p = RegPackets(kCentroidRegs);
    ASSERT_EQ(p.size(), 1u) << c.type;
    EXPECT_EQ(p[0], (std::vector<ULONG>{kCentroidRegs, c.first, c.second})) << c.type;
  }
}

// The per-pixel form uses sixteen registers, four for each of four pixels. Payload words 1 to 4
// belong to pixel 0 and word 5 starts pixel 1, hence the indices checked here.
TEST_F(Hwl8Multisample, PixelPositionsRunOverEachPixelsGroup) {
  vHwl8EmitPixelSampleLocations(ctx.get(), state(), 1);
  auto p = RegPackets(kPixelSampleRegs);
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].size(), 17u);
  // pixel 0: (-4, 4), (4, -4) repeated; pixel 1: (-4, -4), (4, 4)
  EXPECT_EQ(p[0][1], 0xC44CC44Cu);
  EXPECT_EQ(p[0][4], 0xC44CC44Cu);
  EXPECT_EQ(p[0][5], 0x44CC44CCu);
  ctx->ulMsaaFlags |= 0x10;
  vHwl8EmitPixelSampleLocations(ctx.get(), state(), 1);
  p = RegPackets(kPixelSampleRegs);
  ASSERT_EQ(p.size(), 2u) << "written twice, as zeros";
  for (ULONG k = 1; k < 17; ++k) EXPECT_EQ(p[1][k], 0u);
}

// Word 2 of the request carries the sample count and word 3 receives the number of levels.
// Starting word 3 at 99 shows that a refused count is answered as well, with 1 level and a failing
// status.
TEST_F(Hwl8Multisample, LevelQueryAndRefusals) {
  struct Case {
    ULONG samples, levels;
    bool ok;
  } cases[] = {{2, 8, true}, {4, 5, true}, {8, 2, true}, {6, 1, false}, {0, 1, false}};
  for (const Case& c : cases) {
    ULONG req[4] = {0, 0, c.samples, 99};
    const HRESULT hr = dHwl8QueryMsaaLevels(device.get(), req);
    EXPECT_EQ(hr == S_OK, c.ok) << c.samples;
    EXPECT_EQ(req[3], c.levels) << c.samples;
  }
  EXPECT_EQ(device->Hwl.pfnQueryMsaaLevels, nullptr) << "chip 100 revision 30 has the per-sample form";
}

TEST_F(Hwl8Multisample, UnsupportedCountsAndDepthSourcesChangeNothing) {
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE);
  ms.s()->ulSampleCount = 6;
  const ULONG flags2 = ms.s()->ulSurfFlags2 = 0x6;
  // The 7 is a marker: a refused creation must leave the output array as the caller had it, just
  // like the surface flags.
  ULONG out[11] = {7};
  PlacementList list{1, {PLACEMENT_LOCAL}};
  EXPECT_EQ(dHwl8MsaaSurfaceCreate(ctx.get(), single.s(), ms.s(), &list, out), E_NOTIMPL);
  EXPECT_EQ(ms.s()->ulSurfFlags2, flags2);
  EXPECT_EQ(out[0], 7u);
  Surf depth(64, 64, DDSCAPS_ZBUFFER, 80, 32);
  // Drains earlier packets and clears the re-emit request, so that anything the refused copy wrote
  // or asked for would show up.
  Packets();
  state()->bFullEmitRequest = 0;
  EXPECT_EQ(dHwl8TargetCopy(ctx.get(), single.s(), depth.s()), MakeDdHresult(0x86A));
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(state()->bFullEmitRequest, 0u);
}

}  // namespace

namespace {
using namespace hwl8test;

class Hwl8SuperSample : public Hwl8Multisample {
 protected:
  HRESULT CreateMs(Surf& single, Surf& ms) {
    ms.s()->ulSampleCount = 4;
    // The list offers local memory as the one placement. On return the first two output words must
    // give the size of the multisample surface.
    PlacementList list{1, {PLACEMENT_LOCAL}};
    ULONG out[11] = {};
    const HRESULT hr = dHwl8MsaaSurfaceCreate(ctx.get(), single.s(), ms.s(), &list, out);
    EXPECT_EQ(out[0], ms.s()->ulWidth);
    EXPECT_EQ(out[1], ms.s()->ulHeight);
    return hr;
  }
  // The combining surface hangs off the context state and its destruction takes the device, so it
  // has to go before the base class tears down. Clearing the pointer keeps a released surface from
  // being found there.
  void TearDown() override {
    if (state() && state()->pSuperSampleSurf) {
      vSurfDestroyInternal(state()->pSuperSampleSurf, device.get());
      state()->pSuperSampleSurf = nullptr;
    }
    Hwl8Multisample::TearDown();
  }
};

TEST_F(Hwl8SuperSample, ACombiningSurfaceMarksBothSurfaces) {
  device->Mgpu.ulHwSplitMode = 4;
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE);
  single.s()->ulSurfFlags2 = 0x2;
  ASSERT_EQ(CreateMs(single, ms), S_OK);
  ASSERT_NE(state()->pSuperSampleSurf, nullptr);
  EXPECT_TRUE(ctx->ulMsaaFlags & 0x10);
  EXPECT_TRUE(single.s()->ulSurfFlags2 & 0x10);
  EXPECT_TRUE(ms.s()->ulSurfFlags2 & 0x10);
}

// The destroy call finds the context through pOwnerContext and the single-sample surface through
// the companion record, so both links are set by hand first. Without them it could not reach the
// flags that it has to clear.
TEST_F(Hwl8SuperSample, DestroyingTheMultisampleSurfaceReleasesItsOwnersCombiningSurface) {
  device->Mgpu.ulHwSplitMode = 4;
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE);
  ASSERT_EQ(CreateMs(single, ms), S_OK);
  ASSERT_NE(state()->pSuperSampleSurf, nullptr);
  MsaaCompanion companion{};
  companion.pMsaaSurface = ms.s();
  companion.pSingle = single.s();
  ms.s()->pMsaaCompanion = &companion;
  ms.s()->pOwnerContext = ctx.get();
  EXPECT_EQ(dHwl8SurfaceDestroy(device.get(), ms.s()), S_OK);
  EXPECT_EQ(state()->pSuperSampleSurf, nullptr);
  EXPECT_FALSE(ctx->ulMsaaFlags & 0x10);
  EXPECT_FALSE(ms.s()->ulSurfFlags2 & 0x10);
  EXPECT_FALSE(single.s()->ulSurfFlags2 & 0x10) << "the companion's single-sample surface";
}

TEST_F(Hwl8SuperSample, WithoutACombiningSurfaceTheDeviceLeavesMultiGpuRendering) {
  device->Mgpu.ulHwSplitMode = 4;
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE);
  // Makes an allocation fail during CreateMs only. The failure is lifted before the checks, so
  // teardown can allocate as usual.
  EngTestFailAllocation(0, 0);
  const HRESULT hr = CreateMs(single, ms);
  EngTestClearAllocationFailure();
  EXPECT_EQ(hr, S_OK) << "the multisample surface itself is made";
  EXPECT_EQ(state()->pSuperSampleSurf, nullptr);
  EXPECT_FALSE(ctx->ulMsaaFlags & 0x10);
  // The split mode was 4 before the call. Without a surface to combine the GPUs' images in,
  // creation still succeeds, but the mode falls back to 0.
  EXPECT_EQ(device->Mgpu.ulHwSplitMode, 0u);
}

}  // namespace

namespace {
using namespace hwl8test;

// Slot 50 through a recording resolve entry: what the library was asked for, and its answers.
struct SeenResolves {
  std::vector<BltResolveRequest> requests;
  std::vector<ULONG> answers;  // consumed in order; 0 once empty
};
// RecordResolve is a plain function and ignores its first argument, so it reaches the running
// test's record through this global. The record belongs to the fixture, which sets the pointer in
// SetUp and clears it in TearDown.
SeenResolves* g_seen = nullptr;
ULONG RecordResolve(void*, const BltResolveRequest* r) {
  // The request is copied, so it can be examined after the caller's own structure is gone.
  g_seen->requests.push_back(*r);
  if (g_seen->answers.empty()) return 0;
  const ULONG a = g_seen->answers.front();
  g_seen->answers.erase(g_seen->answers.begin());
  return a;
}

class Hwl8Resolve : public Hwl8Multisample {
 protected:
  void SetUp() override {
    Hwl8Multisample::SetUp();
    g_seen = &seen;
    saved = g_pfnHwl8BltResolve;
    g_pfnHwl8BltResolve = &RecordResolve;
    ms.s()->ulSampleCount = 4;
  }
  void TearDown() override {
    g_pfnHwl8BltResolve = saved;
    g_seen = nullptr;
    Hwl8Multisample::TearDown();
  }
  HRESULT Resolve() {
    seen.requests.clear();
    state()->bFullEmitRequest = 0;
    const HRESULT hr = dHwl8MsaaResolve(ctx.get(), single.s(), ms.s());
    // The flag is cleared before the call and must be set after it, for refused resolves too,
    // because the refusal tests also come through here.
    EXPECT_EQ(state()->bFullEmitRequest, 1u) << "the library's packets replace the context's state";
    return hr;
  }
  SeenResolves seen;
  Hwl8ResolveEntry saved = nullptr;
  Surf single{64, 64, DDSCAPS_3DDEVICE}, ms{64, 64, DDSCAPS_3DDEVICE};
};

// Mode 6 depends on the sample count: with 2 samples it becomes request mode 1 without a filter,
// with 4 it becomes mode 2 with filter 3. Mode 1 passes a count of 1 whatever the surface has.
TEST_F(Hwl8Resolve, ColourModesChooseModeFilterAndCount) {
  struct Case {
    ULONG resolveMode, samples, mode, filter, count;
  } cases[] = {
      {0, 4, 1, 0, 4}, {1, 4, 2, 0, 1}, {2, 4, 1, 0, 4}, {3, 4, 2, 0, 4}, {4, 4, 2, 1, 4},
      {5, 8, 2, 2, 8}, {6, 2, 1, 0, 2}, {6, 4, 2, 3, 4}, {7, 4, 1, 0, 4},
  };
  for (const Case& c : cases) {
    ctx->ulResolveMode = c.resolveMode;
    ms.s()->ulSampleCount = c.samples;
    ASSERT_EQ(Resolve(), S_OK) << c.resolveMode;
    ASSERT_EQ(seen.requests.size(), 1u) << c.resolveMode;
    const BltResolveRequest& r = seen.requests[0];
    EXPECT_EQ(r.Mode, c.mode) << c.resolveMode << "/" << c.samples;
    EXPECT_EQ(r.SubMode, c.filter) << c.resolveMode << "/" << c.samples;
    EXPECT_EQ(r.SampleCount, c.count) << c.resolveMode << "/" << c.samples;
    EXPECT_EQ(r.Flags & 1, 0u) << "no gamma-correct resolve of a surface without sRGB";
  }
}

TEST_F(Hwl8Resolve, TheLibrarysOwnChoiceIsRetriedOnceWhenUnsupported) {
  ctx->ulResolveMode = 0;
  // One queued answer refuses the first request with status 4. The queue is then empty, so the
  // retry gets 0 and the whole call succeeds.
  seen.answers = {4};
  EXPECT_EQ(Resolve(), S_OK);
  ASSERT_EQ(seen.requests.size(), 2u);
  EXPECT_EQ(seen.requests[1].Mode, 2u);
  EXPECT_EQ(seen.requests[1].SubMode, 0u);
  // Any other refusal, or a chosen mode, is not retried; the status is mapped.
  seen.answers = {2};
  EXPECT_EQ(Resolve(), MakeDdHresult(0x17C));
  EXPECT_EQ(seen.requests.size(), 1u);
  ctx->ulResolveMode = 3;
  seen.answers = {4};
  EXPECT_EQ(Resolve(), MakeDdHresult(0x86A));
  EXPECT_EQ(seen.requests.size(), 1u);
}

TEST_F(Hwl8Resolve, DepthResolvesOneSampleWithoutTheDestinationsCompressionFlags) {
  Surf z(64, 64, DDSCAPS_ZBUFFER, 80, 32), zms(64, 64, DDSCAPS_ZBUFFER, 80, 32);
  zms.s()->ulSampleCount = 4;
  // On a four-sample colour surface mode 6 would ask for filter 3 and four samples. The depth path
  // must ignore it.
  ctx->ulResolveMode = 6;
  seen.requests.clear();
  ASSERT_EQ(dHwl8MsaaResolve(ctx.get(), z.s(), zms.s()), S_OK);
  ASSERT_EQ(seen.requests.size(), 1u);
  const BltResolveRequest& r = seen.requests[0];
  EXPECT_EQ(r.Mode, 2u);
  EXPECT_EQ(r.SubMode, 0u);
  EXPECT_EQ(r.SampleCount, 1u);
  EXPECT_EQ(r.Dst.Flags & 7, 0u);
}

TEST_F(Hwl8Resolve, ASuperSampledSurfaceMarksItsTarget) {
  ms.s()->ulSurfFlags2 = 0x10;
  single.s()->ulSurfFlags2 = 0x20;
  ASSERT_EQ(Resolve(), S_OK);
  ASSERT_EQ(seen.requests.size(), 1u);
  EXPECT_EQ(seen.requests[0].Src.Flags & 0x80, 0x80u);
  // The whole word is compared: bit 0x10 is copied to the target and the earlier 0x20 has to go.
  EXPECT_EQ(single.s()->ulSurfFlags2, 0x10u);
}

}  // namespace
