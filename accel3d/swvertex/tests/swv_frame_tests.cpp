// Routines built from the frame primitives, the source loads and the result stores, encoded and run at
// both levels: the values they write say whether the generated code is right.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <functional>
#include <cstring>
#include <limits>
#include <vector>

#include "swv_frame_rig.h"
#include "swvertex/swv_parse.h"

using namespace swvtest;

namespace {

class SwvFrame : public FrameRig {};

SwvIlInstr Move(DWORD codes, DWORD shift, bool saturate, DWORD sourceBits) {
  SwvIlInstr in;
  vSwvInitDefaultInstr(&in);
  in.aulWord[0] = ulSwvIlReg(SWV_RT_OUTPUT, 0);
  in.aulWord[1] = codes | (saturate ? 0x100 : 0) | 71u << 10;
  in.aulWord[2] = shift << 14;
  pSwvIlSource(in, 0)[0] = ulSwvIlReg(SWV_RT_INPUT, 0);
  pSwvIlSource(in, 0)[1] = SWV_IL_IDENTITY_SWIZZLE | sourceBits;
  return in;
}

struct MoveCase {
  const char* what;
  DWORD shift;
  bool saturate;
  DWORD sourceBits;
  float (*fn)(float);
};

// o0 = (f(v0.x), 0.0, 1.0, untouched) for eight vertices in two groups, at each level.
TEST_P(SwvFrame, MoveThroughOutputCopiesEightVertices) {
  const MoveCase cases[] = {
      {"plain", 0, false, 0, [](float x) { return x; }},
      {"shift 3", 3, false, 0, [](float x) { return x * 8; }},
      {"shift 6", 6, false, 0, [](float x) { return x / 8; }},
      {"negate", 0, false, 1u << 5, [](float x) { return -x; }},
      {"complement", 0, false, 0x1, [](float x) { return 1 - x; }},
      {"bias", 0, false, 0x2, [](float x) { return x - 0.5f; }},
      {"signed expansion", 0, false, 0x2 | 1u << 18, [](float x) { return 2 * x - 1; }},
      {"abs", 0, false, 1u << 20, [](float x) { return std::fabs(x); }},
      {"saturate", 0, true, 0, [](float x) { return x < 0 ? 0.0f : x > 1 ? 1.0f : x; }},
  };
  const DWORD codes = 1 | 2 << 2 | 3 << 4;  // x computed, y written as 0, z as 1, w untouched
  for (const MoveCase& mc : cases) {
    Begin();
    Prologue();
    Fetch();
    const SwvIlInstr in = Move(codes, mc.shift, mc.saturate, mc.sourceBits);
    for (DWORD c = 0; c < 4; ++c) {
      SwvOpSlot s{};
      if (ulSwvWriteCode(&in, c) == 1) {
        vSwvLoadSource(rec, pSwvIlSource(in, 0), c, &s, SWV_VALUE_FLOAT);
        InRegister(s);
      }
      lSwvStoreResult(&s, rec, &in, 1u << c);
    }
    WriteOutput0();
    LoopEnd();
    Routine fn = Build();
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY) << mc.what;

    alignas(16) float in8[2][4][4];
    for (DWORD g = 0; g < 2; ++g)
      for (DWORD c = 0; c < 4; ++c)
        for (DWORD v = 0; v < 4; ++v) in8[g][c][v] = 0.75f * (4 * g + v) - 2.0f + 0.125f * c;
    float out[8][4] = {};
    const float w = 7.0f;
    for (DWORD v = 0; v < 4; ++v) memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, 3)) + 4 * v, &w, 4);
    Set<const void*>(0x000, in8);
    Set<void*>(0x0C0, out);
    Set<DWORD>(0x100, 16);
    Run(fn, 8);
    for (DWORD i = 0; i < 8; ++i) {
      EXPECT_FLOAT_EQ(out[i][0], mc.fn(in8[i / 4][0][i % 4])) << mc.what << " vertex " << i;
      EXPECT_EQ(out[i][1], 0.0f) << mc.what;
      EXPECT_EQ(out[i][2], 1.0f) << mc.what;
      EXPECT_EQ(out[i][3], 7.0f) << mc.what;
    }
    EXPECT_EQ(Get<const BYTE*>(0x0C0), reinterpret_cast<BYTE*>(out) + sizeof out);  // moved on per group
    EXPECT_EQ(Get<DWORD>(SWV_BR_GROUPS), 0u);
  }
}

// 64-bit values: x and y interleaved into two registers and split back give the same components.
TEST_P(SwvFrame, WideLoadAndStoreRoundTrip) {
  SwvIlInstr in = Move(1 | 1 << 2, 0, false, 0);
  Routine fn = Program([&] {
    SwvOpSlot lo{}, hi{};
    SwvOperand outLo, outHi;
    EXPECT_EQ(lSwvLoadWideSources(rec, pSwvIlSource(in, 0), &lo, &hi, &outLo, &outHi), 1);
    vSwvStoreWideResult(rec, &in, &lo, &hi);
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  alignas(16) float soa[4][4];
  for (DWORD c = 0; c < 4; ++c)
    for (DWORD v = 0; v < 4; ++v) soa[c][v] = 1.0f + 10 * c + v;
  float out[4][4] = {};
  RunGroup(fn, soa, out);
  for (DWORD v = 0; v < 4; ++v) {
    EXPECT_EQ(out[v][0], soa[0][v]) << v;
    EXPECT_EQ(out[v][1], soa[1][v]) << v;
  }
}

// Float constants are stored as written; a load broadcasts the component to the four lanes.
TEST_P(SwvFrame, ConstantComponentsBroadcastToEveryVertex) {
  const float c3[4] = {1.5f, -2.0f, 3.25f, 4.0f};
  SwvConstantWrite w{nullptr, 0, 3, 1, c3};
  ASSERT_EQ(dSwvWriteConstants(&w, ctx), SWV_OK);
  SwvIlInstr in = Move(0x55, 0, false, 0);
  pSwvIlSource(in, 0)[0] = ulSwvIlReg(SWV_RT_FLOAT, 3);
  pSwvIlSource(in, 0)[1] = 3 << 2 | 2 << 6 | 1 << 10 | 0 << 14;  // .wzyx
  Routine fn = Program([&] {
    for (DWORD c = 0; c < 4; ++c) {
      SwvOpSlot s{};
      vSwvLoadSource(rec, pSwvIlSource(in, 0), c, &s, SWV_VALUE_FLOAT);
      InRegister(s);
      lSwvStoreResult(&s, rec, &in, 1u << c);
    }
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  alignas(16) float soa[4][4] = {};
  float out[4][4] = {};
  RunGroup(fn, soa, out);
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[v][c], c3[3 - c]) << v;
}

// Written outputs move on per group; variant 2 moves the position output on too, once.
TEST_P(SwvFrame, OutputAdvanceNamesEachOutputOnce) {
  auto advances = [&](std::vector<DWORD> outputs) {
    Begin(SWV_CGM_VARIANT_REST);
    Prologue();
    LoopEnd(outputs);
    std::vector<LONG> moved;
    for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) {
      const SwvIrInstr& p = *pSwvIrAt(&ir, i);
      if (p.usOpcode == SWV_X86_ADD && ulSwvMode(p.dst) == SWV_AM_BASE_DISP && p.dst.lDisp >= 0xC0 &&
          p.dst.lDisp < 0x100)
        moved.push_back((p.dst.lDisp - 0xC0) / 4);
    }
    return moved;
  };
  ctx->ulPositionOutput = 0;
  EXPECT_EQ(advances({0, 2}), (std::vector<LONG>{0, 2}));
  EXPECT_EQ(advances({2}), (std::vector<LONG>{2, 0}));
  EXPECT_EQ(e.ulStatus, SWV_EMIT_READY);
}

// Pack test program: v0's four components of one group packed into bytes of output 0.
class SwvPack : public SwvFrame {
 protected:
  Routine BuildPack() {
    Begin();
    Prologue();
    Fetch();
    FourComponentsTo(SWV_ST_PACK_BYTES, ulSwvIlReg(SWV_RT_INPUT, 0), SwvOutputDesc(0, 4));
    LoopEnd();
    return Build();
  }
  // Runs one group; the bytes of each vertex's word at offset 4.
  std::vector<DWORD> Pack(Routine fn, const float (&vertex)[4][4]) {
    alignas(16) float soa[4][4];
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD c = 0; c < 4; ++c) soa[c][v] = vertex[v][c];
    DWORD out[4][2] = {};
    Set<const void*>(0x000, soa);
    Set<void*>(0x0C0, out);
    Set<DWORD>(0x100, 8);
    Run(fn, 4);
    return {out[0][1], out[1][1], out[2][1], out[3][1]};
  }
};

DWORD Bytes(DWORD a, DWORD b, DWORD c, DWORD d) { return a | b << 8 | c << 16 | d << 24; }

TEST_P(SwvPack, BytesSaturateAndRoundToNearestWhateverTheCallerRounds) {
  Routine fn = BuildPack();
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float vertices[4][4] = {
      {-3.0f, 254.5f, 255.6f, 40000.0f}, {nan, inf, -inf, 2147483648.0f}, {253.5f, 0.5f, 1.5f, 2.5f}, {1, 2, 3, 4}};
  const std::vector<DWORD> expected = {Bytes(0, 254, 255, 255), Bytes(0, 0, 0, 0), Bytes(254, 0, 2, 2),
                                       Bytes(1, 2, 3, 4)};
  const unsigned saved = _mm_getcsr();
  // A caller that rounds toward zero: the routine still rounds to nearest, says so and restores MXCSR.
  const unsigned towardZero = (saved & ~0x6000u) | 0x6000u;
  _mm_setcsr(towardZero);
  std::vector<DWORD> got = Pack(fn, vertices);
  const unsigned after = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(after, towardZero);
  EXPECT_EQ(Get<DWORD>(SWV_BR_MXCSR_CHANGED), 1u);
  // A round-to-nearest caller's MXCSR is never reloaded: the status flags the NaN conversion raised stay.
  const unsigned nearest = saved & ~0x603Fu;
  _mm_setcsr(nearest);
  got = Pack(fn, vertices);
  const unsigned nearAfter = _mm_getcsr();
  _mm_setcsr(saved);
  EXPECT_EQ(got, expected);
  EXPECT_EQ(nearAfter & ~0x3Fu, nearest);
  EXPECT_NE(nearAfter & 0x3Fu, 0u);
  EXPECT_EQ(Get<DWORD>(SWV_BR_MXCSR_CHANGED), 0u);
}

TEST_P(SwvPack, LevelOfTheCodeByDisassembly) {
  BuildPack();
  bool bSse2 = false, bMmx = false;
  for (const std::string& line : Disassembly()) {
    bSse2 |= NeedsSse2(line);
    bMmx |= line.find("mm0") != std::string::npos && line.find("xmm0") == std::string::npos;
  }
  const bool bLevel2 = (GetParam().caps & SWV_CAP_SSE2) != 0;
  EXPECT_EQ(bSse2, bLevel2);
  EXPECT_EQ(bMmx, !bLevel2);  // the SSE level packs in MMX registers and leaves with emms
}

// Variant 2 over one staged group: the flag words say which vertices reach the output.
class SwvSkip : public SwvFrame {
 protected:
  void RunFlagged(const DWORD (&flags)[4], float (&out)[4][4]) {
    ctx->ulOutputDirect = 0;
    Begin(SWV_CGM_VARIANT_REST);
    Prologue();
    const DWORD skip = reinterpret_cast<PFN_SwvGenGroupSkip>(Prim(SWV_ST_GROUP_SKIP))(&rec->ops);
    Fetch();
    const SwvIlInstr in = Move(0x55, 0, false, 0);
    for (DWORD c = 0; c < 4; ++c) {
      SwvOpSlot s{};
      vSwvLoadSource(rec, pSwvIlSource(in, 0), c, &s, SWV_VALUE_FLOAT);
      InRegister(s);
      lSwvStoreResult(&s, rec, &in, 1u << c);
    }
    WriteOutput0();
    const DWORD cont = LoopEnd();
    ASSERT_NE(skip, 0u);
    ASSERT_NE(cont, 0u);
    vSwvSetIrLink(pSwvFindIrInstr(&ir, skip), cont, 0);
    Routine fn = Build();
    alignas(16) float soa[4][4];
    for (DWORD c = 0; c < 4; ++c)
      for (DWORD v = 0; v < 4; ++v) soa[c][v] = 10.0f * v + c;
    alignas(16) float aux[4][4] = {};
    Set<const void*>(0x000, soa);
    Set<void*>(0x0C0, Batch() + SWV_BR_LOCAL_OUTPUT);  // staged: outputs go to the local area first
    Set<DWORD>(0x100, 16);
    Set<DWORD>(SWV_BR_OUT_STRIDE, 16);
    Set<void*>(SWV_BR_OUT_BASE, out);
    Set<const void*>(SWV_BR_FLAGS, flags);
    Set<void*>(SWV_BR_AUX, aux);
    Set<DWORD>(SWV_BR_AUX_STRIDE, 0);
    Set<DWORD>(SWV_BR_SKIPPED, 0);
    Run(fn, 4);
  }
};

// No flagged vertex: the group is skipped and counted; one flagged vertex: only its slot is written. The
// output base moves four strides on either way.
TEST_P(SwvSkip, FlagsDecideWhichVerticesAreCopied) {
  const struct {
    DWORD flags[4];
    DWORD skipped;
    int written;  // -1 none
  } rows[] = {{{0, 0, 0, 0}, 1, -1}, {{0, 0, 1, 0}, 0, 2}};
  for (const auto& row : rows) {
    float out[4][4];
    memset(out, 0xCD, sizeof out);
    RunFlagged(row.flags, out);
    EXPECT_EQ(Get<DWORD>(SWV_BR_SKIPPED), row.skipped);
    EXPECT_EQ(Get<const BYTE*>(SWV_BR_OUT_BASE), reinterpret_cast<BYTE*>(out) + 4 * 16);
    for (int v = 0; v < 4; ++v)
      for (DWORD c = 0; c < 4; ++c) {
        if (v == row.written)
          EXPECT_EQ(out[v][c], 10.0f * v + c);
        else
          EXPECT_EQ(std::memcmp(&out[v][c], "\xCD\xCD\xCD\xCD", 4), 0) << "vertex " << v;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvFrame, ::testing::ValuesIn(kLevels), LevelName);
INSTANTIATE_TEST_SUITE_P(Levels, SwvPack, ::testing::ValuesIn(kLevels), LevelName);
INSTANTIATE_TEST_SUITE_P(Levels, SwvSkip, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
