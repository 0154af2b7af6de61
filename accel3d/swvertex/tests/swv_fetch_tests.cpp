// Float element fetches run at both levels: vertex i of a 28-byte stream lands in lane i of the bound
// input register; shortcuts, staging and the bounding box.
#include <gtest/gtest.h>

#include <cstring>

#include "swv_frame_rig.h"
#include "swvertex/swv_fetch.h"

using namespace swvtest;

namespace {

constexpr DWORD kStride = 28;
constexpr float kUntouched = -9.0f;

class SwvFetch : public FrameRig {
 protected:
  SwvBindingEntry Entry(DWORD slot, DWORD mask, DWORD offset, DWORD staging = 0) {
    return SwvBindingEntry{0, 0, static_cast<BYTE>(mask), 0, offset, slot, ulSwvIlReg(SWV_RT_INPUT, 0), staging};
  }
  // Entry, the fetch, a flush into the register file, v0 to output 0, loop end.
  Routine Build(const SwvBindingEntry& entry, DWORD mode = 0) {
    Begin(mode);
    Prologue();
    vSwvGenFetch(&rec->ops, &entry);
    vSwvRegAllocFlush(&ra);
    FourComponentsTo(SWV_ST_STORE_VEC4, ulSwvIlReg(SWV_RT_INPUT, 0), SwvOutputDesc(0, 0));
    LoopEnd();
    return FrameRig::Build();
  }
  // One group from a stream whose bytes are given; v0 as each vertex reads it.
  void RunStream(Routine fn, const void* pStream, float (&out)[4][4]) {
    for (DWORD c = 0; c < 4; ++c)
      for (DWORD v = 0; v < 4; ++v) memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_INPUT, 0, c)) + 4 * v, &kUntouched, 4);
    Set<const void*>(0x000, pStream);
    Set<DWORD>(0x040, kStride);
    Set<void*>(0x0C0, out);
    Set<DWORD>(0x100, 16);
    Run(fn, 4);
  }
  std::vector<WORD> Opcodes() {
    std::vector<WORD> ops;
    for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) ops.push_back(pSwvIrAt(&ir, i)->usOpcode);
    return ops;
  }
};

// Four vertices of 28 bytes (and room behind the last for the 8-byte reads), float k of vertex v = 10v + k.
struct Stream {
  alignas(16) float f[4 * kStride / 4 + 4];
  Stream() {
    for (DWORD i = 0; i < sizeof f / 4; ++i) f[i] = -1.0f;
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) f[v * kStride / 4 + 1 + k] = 10.0f * v + k;  // element at offset 4
  }
};

TEST_P(SwvFetch, FloatElementsPutVertexIInLaneI) {
  Stream s;
  for (DWORD n = 1; n <= 4; ++n) {
    float out[4][4];
    RunStream(Build(Entry(n - 1, 0xF, 4)), s.f, out);
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) EXPECT_EQ(out[v][k], k < n ? 10.0f * v + k : kUntouched) << n << " " << v << k;
  }
}

// Fewer components read than the element holds: the smaller generator's very sequence.
TEST_P(SwvFetch, MaskShortcutsEmitTheSmallerSequence) {
  const struct {
    DWORD slot, mask, as;
  } rows[] = {{3, 1, 0}, {3, 3, 1}, {3, 7, 2}, {2, 1, 0}, {2, 3, 1}, {1, 1, 0}};
  for (const auto& r : rows) {
    Build(Entry(r.slot, r.mask, 4));
    const std::vector<WORD> got = Opcodes();
    Build(Entry(r.as, 0xF, 4));
    EXPECT_EQ(got, Opcodes()) << r.slot << " mask " << r.mask;
  }
  // A mask with a gap takes the full generator.
  Build(Entry(3, 5, 4));
  const std::vector<WORD> gap = Opcodes();
  Build(Entry(3, 0xF, 4));
  EXPECT_EQ(gap, Opcodes());
}

TEST_P(SwvFetch, StagedElementsAreRowsOfFourLanes) {
  alignas(16) float rows[2][4][4] = {};
  for (DWORD k = 0; k < 4; ++k)
    for (DWORD v = 0; v < 4; ++v) rows[1][k][v] = 100.0f * k + v;
  float out[4][4];
  RunStream(Build(Entry(3, 0xF, 64, 1), SWV_CGM_BOUNDING_BOX), rows, out);
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD k = 0; k < 4; ++k) EXPECT_EQ(out[v][k], 100.0f * k + v);
}

// Three floats with the box bit: rows change only under run flag 0x20, and never for a staged element.
TEST_P(SwvFetch, BoundingBoxFollowsTheRunFlag) {
  Stream s;
  const float far = 1e30f;
  for (DWORD staged = 0; staged < 2; ++staged) {
    alignas(16) float rows[4][4] = {};
    for (DWORD k = 0; k < 4; ++k)
      for (DWORD v = 0; v < 4; ++v) rows[k][v] = 10.0f * v + k;
    Routine fn = Build(Entry(2, 7, staged ? 0 : 4, staged), SWV_CGM_BOUNDING_BOX);
    for (DWORD flag : {0u, SWV_RUN_BOUNDING_BOX}) {
      for (DWORD c = 0; c < 3; ++c)
        for (DWORD v = 0; v < 4; ++v) {
          Set<float>(SWV_BR_BOX_MIN + 16 * c + 4 * v, far);
          Set<float>(SWV_BR_BOX_MAX + 16 * c + 4 * v, -far);
        }
      Set<DWORD>(SWV_BR_RUN_FLAGS, flag);
      float out[4][4];
      RunStream(fn, staged ? static_cast<const void*>(rows) : s.f, out);
      const bool bUpdated = flag && !staged;
      for (DWORD c = 0; c < 3; ++c)
        for (DWORD v = 0; v < 4; ++v) {
          EXPECT_EQ(Get<float>(SWV_BR_BOX_MIN + 16 * c + 4 * v), bUpdated ? 10.0f * v + c : far) << staged << flag;
          EXPECT_EQ(Get<float>(SWV_BR_BOX_MAX + 16 * c + 4 * v), bUpdated ? 10.0f * v + c : -far) << staged << flag;
        }
    }
  }
}

TEST_P(SwvFetch, BadEntriesSetTheirStatus) {
  const struct {
    BYTE stream;
    DWORD slot, status;
  } rows[] = {{16, 0, SWV_ERR_INVALID}, {0, 82, SWV_ERR_INVALID}, {0, 4, SWV_ERR_UNSUPPORTED}};
  for (const auto& r : rows) {
    Begin();
    SwvBindingEntry entry = Entry(r.slot, 1, 0);
    entry.ucStream = r.stream;
    vSwvGenFetch(&rec->ops, &entry);
    EXPECT_EQ(e.ulStatus, r.status);
    EXPECT_EQ(ulSwvIrCount(&ir), 0u);
  }
}

TEST_P(SwvFetch, SseLevelFetchIsFreeOfSse2) {
  for (DWORD slot = 0; slot < 4; ++slot) {
    Build(Entry(slot, 0xF, 4), SWV_CGM_BOUNDING_BOX);
    bool bSse2 = false;
    for (const std::string& line : Disassembly()) bSse2 |= NeedsSse2(line);
    // The SSE2 level's low loads are movsd, its only SSE2 instruction here.
    EXPECT_EQ(bSse2, slot > 0 && (GetParam().caps & SWV_CAP_SSE2)) << slot;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvFetch, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
