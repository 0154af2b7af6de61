// The texture generator's calls into the sampler, seen by a recording sampler in the engine's sampler word:
// the registers and stack arguments it receives, the sources in the scratch slots, the general registers
// after the call, and the addresses inside the register-file copy that runs.
#include <gtest/gtest.h>

#include <cstdlib>

#include "swv_gen_rig.h"
#include "swv_host_textures.h"
#include "swvertex/swv_texture.h"

using namespace swvtest;

namespace {

struct SamplerCall {
  void* pBatch;
  const SwvIlInstr* pInstr;
  BYTE* pbDest;
  const BYTE* pbSources;
  DWORD slots[4][4];
};
std::vector<SamplerCall> g_calls;
const float kSampled[4] = {0.25f, 0.5f, 0.75f, 2.0f};

__attribute__((force_align_arg_pointer)) void FASTCALL RecordingSampler(void* pBatch, const SwvIlInstr* pInstr,
                                                                        BYTE* pbDest, const BYTE* pbSources) {
  SamplerCall call{pBatch, pInstr, pbDest, pbSources, {}};
  memcpy(call.slots, pbSources, sizeof call.slots);
  g_calls.push_back(call);
  for (DWORD c = 0; c < 4; ++c)
    for (DWORD l = 0; l < 4; ++l) memcpy(pbDest + 16 * c + 4 * l, &kSampled[c], 4);
}

constexpr DWORD kGp = 8;  // eax .. edi

class SwvGenTexture : public GenRig {
 protected:
  void SetUp() override {
    GenRig::SetUp();
    g_calls.clear();
    rec->pfnSampleTexture = reinterpret_cast<void*>(&RecordingSampler);
    // Every component of v0-v2 distinct: value 100 r + 10 c + lane.
    for (DWORD r = 0; r < kInputs; ++r)
      for (DWORD c = 0; c < 4; ++c)
        for (DWORD l = 0; l < 4; ++l) in[r][c][l] = Bits(static_cast<float>(100 * r + 10 * c + l));
  }
  // Source k as the sampler saw it in call n, for destination component c read through selector sel.
  void ExpectSlot(const SamplerCall& call, DWORD k, DWORD reg, DWORD sel) {
    for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(call.slots[k][l], in[reg][sel][l]) << "slot " << k << " lane " << l;
  }
  // The general registers stored to pool scratch entry 60-61 (before) and 62-63 (after).
  void SnapshotRegisters(DWORD entry) {
    for (DWORD r = 0; r < kGp; ++r)
      dSwvEmit(&e, SWV_X86_MOV, Mem(3, static_cast<LONG>(16 * entry + 4 * r)), Ptr(r));
  }
  DWORD Snapshot(BYTE* pCopy, DWORD entry, DWORD r) {
    DWORD v;
    memcpy(&v, pCopy + 16 * entry + 4 * r, 4);
    return v;
  }
  static Il Sample(DWORD op, DWORD codes) {
    return Il(op, O(0), codes).src(0, V(0)).src(1, V(1), Swz(3, 2, 1, 0)).src(2, V(2), Swz(1, 1, 1, 1));
  }
};

TEST_P(SwvGenTexture, OneCallPerWrittenComponentWithItsSources) {
  for (DWORD op : {135u, 138u, 139u}) {
    const Il il = Sample(op, kAll);
    const DWORD n = ulSwvSourceCount(&il.in);
    ASSERT_GE(n, 1u) << op;
    g_calls.clear();
    Run({il});
    ASSERT_EQ(g_calls.size(), 4u) << op;
    const DWORD sel[3][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 1, 1, 1}};
    for (DWORD c = 0; c < 4; ++c)
      for (DWORD k = 0; k < n; ++k) ExpectSlot(g_calls[c], k, k, sel[k][c]);
    for (DWORD l = 0; l < 4; ++l)
      for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(Out(l, c), kSampled[c]) << op;
    // w alone: one call, sources from their w-selected components.
    g_calls.clear();
    Run({Sample(op, Codes(0, 0, 0, 1))});
    ASSERT_EQ(g_calls.size(), 1u) << op;
    for (DWORD k = 0; k < n; ++k) ExpectSlot(g_calls[0], k, k, sel[k][3]);
  }
}

// Write codes 2 and 3 follow the skeleton after the sampler's write; an opcode without sources stores none.
TEST_P(SwvGenTexture, WriteCodesAndNoSources) {
  const Il il = Sample(134, Codes(1, 2, 3, 0));
  ASSERT_EQ(ulSwvSourceCount(&il.in), 0u);
  ASSERT_EQ(Compile({il}), SWV_EMIT_READY);
  DWORD stores = 0;
  for (const SwvIrInstr& i : body) {
    if (i.usOpcode == SWV_X86_PUSH) break;
    stores += ulSwvMode(i.dst) != SWV_AM_REG && i.dst.lDisp != SWV_BR_TEX_LANES;
  }
  EXPECT_EQ(stores, 0u) << "no source stores before the call, only the lanes it may write";
  Run({il});
  ASSERT_EQ(g_calls.size(), 1u);
  for (DWORD l = 0; l < 4; ++l) {
    EXPECT_EQ(Out(l, 0), kSampled[0]);
    EXPECT_EQ(out[l][1], 0u);
    EXPECT_EQ(out[l][2], Bits(1.0f));
    EXPECT_EQ(Out(l, 3), kSampled[3]);  // the sampler writes the whole register
  }
}

// ecx is the batch record, edx the decoded instruction, the stack arguments are addresses inside the copy
// that runs, and every general register is the same after the call; a second worker's copy passes its own.
TEST_P(SwvGenTexture, CallContractInEachWorkersCopy) {
  const std::vector<SwvIlInstr> program = {Sample(138, Codes(0, 1, 0, 0))};
  beforeBody = [&] { SnapshotRegisters(60); };
  afterBody = [&] { SnapshotRegisters(62); };
  Run(program);
  ASSERT_EQ(g_calls.size(), 1u);
  const DWORD destOffset = Key(O(0));
  auto expectCall = [&](const SamplerCall& call, BYTE* pCopy, BYTE* pBatch) {
    EXPECT_EQ(call.pBatch, pBatch);
    EXPECT_EQ(call.pInstr, &rec->pList[0]);
    EXPECT_EQ(call.pbDest, pCopy + destOffset);
    EXPECT_EQ(call.pbSources, pCopy + 16 * 0);
    for (DWORD r = 0; r < kGp; ++r) EXPECT_EQ(Snapshot(pCopy, 62, r), Snapshot(pCopy, 60, r)) << "register " << r;
    EXPECT_EQ(Snapshot(pCopy, 60, 3), reinterpret_cast<uintptr_t>(pCopy));  // ebx
  };
  expectCall(g_calls[0], Copy(), Batch());
  // A second worker: its own register-file copy and batch record.
  const size_t cjCopy = ctx->cjCopy, cjBatch = SWV_BATCH_RECORD_BYTES;
  BYTE* second = static_cast<BYTE*>(std::aligned_alloc(64, (cjCopy + cjBatch + 63) & ~size_t{63}));
  memcpy(second, Copy(), cjCopy);
  memcpy(second + cjCopy, Batch(), cjBatch);
  const void* const streams[2] = {in, out};
  memcpy(second + cjCopy + 0x000, &streams[0], 4);
  memcpy(second + cjCopy + 0x0C0, &streams[1], 4);
  g_calls.clear();
  fn(second, 4, second + cjCopy);
  ASSERT_EQ(g_calls.size(), 1u);
  expectCall(g_calls[0], second, second + cjCopy);
  std::free(second);
}

// A destination component cached (and dirty) before the call must not be written back over the sample, and a
// temporary cached before it is reloaded after.
TEST_P(SwvGenTexture, CachedValuesDoNotOutliveTheCall) {
  Run({Il(71, R(0)).src(0, V(2)), Il(71).src(0, V(2)), Sample(139, kAll), Il(3, O(0), Codes(0, 0, 0, 1))
      .src(0, O(0), Swz(3, 3, 3, 3)).src(1, R(0), Swz(3, 3, 3, 3))});
  ASSERT_EQ(g_calls.size(), 4u);
  for (DWORD l = 0; l < 4; ++l) {
    for (DWORD c = 0; c < 3; ++c) EXPECT_EQ(Out(l, c), kSampled[c]) << l << " " << c;
    EXPECT_EQ(Out(l, 3), kSampled[3] + Float(in[2][3][l])) << l;
  }
}

// The engine's own sampler is the default: with no texture bound it answers (0, 0, 0, 1).
TEST_P(SwvGenTexture, DefaultSamplerAnswersNoTexture) {
  SwvCodegen fresh{};
  ASSERT_EQ(dSwvInitCodegenOps(&ra, &e, &fresh), SWV_OK);
  EXPECT_EQ(fresh.pfnSampleTexture, reinterpret_cast<void*>(&dSwvSampleTexture));
  rec->pfnSampleTexture = fresh.pfnSampleTexture;
  Run({Sample(138, kAll)});
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(Out(l, c), c == 3 ? 1.0f : 0.0f) << l << " " << c;
}

// The engine's sampler over host textures: an explicit-LOD sample compiled and run over four lanes with
// their own coordinates, LODs and references equals the direct calls lane by lane, also when the
// destination is its own coordinate source (each call after the first would otherwise see sampled values).
TEST_P(SwvGenTexture, CompiledSampleEqualsDirectCallsPerLane) {
  ClearHostTextures();
  AddHostTexture(0, 8, 8, 1, 3, false,
                 [](DWORD L, DWORD, DWORD x, DWORD y) { return static_cast<float>(x + y) / 16.0f + 0.125f * L; });
  SwvSamplerState& st = hostTextures().states[2];
  st = SwvSamplerState{SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_LINEAR, SWV_TEX_FILTER_LINEAR,
                       {SWV_TEX_WRAP, SWV_TEX_MIRROR, 0}, -1000.0f, 1000.0f, 0.0f, 0, 4, {0, 0, 0, 0}};
  const SwvTextureServices svc = HostServices();
  vSwvSetTextureServices(ctx, &svc);
  rec->pfnSampleTexture = reinterpret_cast<void*>(&dSwvSampleTexture);
  Input(0, 0, {0.1f, 0.37f, 0.8f, -0.45f});
  Input(0, 1, {0.6f, -1.3f, 0.25f, 0.9f});
  Input(1, 0, {0.3f, 0.55f, 0.2f, 1.4f});  // LOD and reference
  auto sample = [](DWORD dest, DWORD coords) {
    Il il(139, dest, kAll, 2 << 8 | 0x2000);
    il.in.aulWord[4] = 0 | 2 << 8;  // resource 0, two coordinates
    return il.src(0, coords).src(1, V(1), Swz(0, 0, 0, 0));
  };
  const Il direct = sample(O(0), V(0));
  const std::vector<std::vector<SwvIlInstr>> programs = {
      {direct},
      {Il(71, R(0)).src(0, V(0)), sample(R(0), R(0)), Il(71, O(0)).src(0, R(0))}};
  for (const auto& program : programs) {
    Run(program);
    for (DWORD l = 0; l < 4; ++l) {
      float src[2][4];
      for (DWORD c = 0; c < 4; ++c) {
        src[0][c] = Float(in[0][c][l]);
        src[1][c] = Float(in[1][0][l]);
      }
      DWORD r[4];
      ASSERT_EQ(ulSwvSampleVertex(&svc, &direct.in, src, 2, r), 0xFu);
      for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[l][c], r[c]) << "lane " << l << " component " << c;
    }
    EXPECT_EQ(hostTextures().open, 0);
  }
  // The lanes differ, so a sampler that mixed them up would not match.
  EXPECT_NE(out[0][0], out[1][0]);
  // Components the instruction does not write keep their value.
  const DWORD x0 = out[0][0];
  Il partial = direct;
  partial.in.aulWord[1] = (partial.in.aulWord[1] & ~0xFFu) | Codes(1, 0, 0, 0);
  Run({partial});
  EXPECT_EQ(out[0][0], x0);
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 1; c < 4; ++c) EXPECT_EQ(out[l][c], kSentinel) << l << " " << c;
  // Inside a conditional region the lanes it holds back keep their values.
  const DWORD kHeld[4] = {0xFFFFFFFF, 0, 0xFFFFFFFF, 0};
  memcpy(Batch() + SWV_BR_LANE_MASK, kHeld, 16);
  beforeBody = [&] { e.alCfState[SWV_CF_FUNCTION_MASKED_RETURN] = 1; };
  afterBody = [&] { e.alCfState[SWV_CF_FUNCTION_MASKED_RETURN] = 0; };
  Run({direct});
  for (DWORD l = 0; l < 4; ++l) {
    float src[2][4];
    for (DWORD c = 0; c < 4; ++c) {
      src[0][c] = Float(in[0][c][l]);
      src[1][c] = Float(in[1][0][l]);
    }
    DWORD r[4];
    ulSwvSampleVertex(&svc, &direct.in, src, 2, r);
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[l][c], kHeld[l] ? kSentinel : r[c]) << "lane " << l << " " << c;
  }
  beforeBody = afterBody = nullptr;
  vSwvSetTextureServices(ctx, nullptr);
  ClearHostTextures();
}

// At the SSE level the call sequence holds no SSE2 (Run disassembles it); the explicit-level sample (IL 94)
// has no generator: it compiles to no code, calls no sampler and leaves its destination.
TEST_P(SwvGenTexture, ExplicitLevelSampleCompilesToNothing) {
  Run({Il(94, O(0)).src(0, V(0)).src(1, V(1))});
  EXPECT_TRUE(body.empty());
  EXPECT_TRUE(g_calls.empty());
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[l][c], kSentinel) << l << " " << c;
  Run({Sample(141, kAll)});
  EXPECT_EQ(g_calls.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvGenTexture, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
