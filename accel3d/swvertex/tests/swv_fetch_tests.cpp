// Float element fetches run at both levels: vertex i of a 28-byte stream lands in lane i of the bound
// input register; shortcuts, staging and the bounding box.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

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

// Four vertices of raw dwords at the 28-byte stride: dword k of the element (at offset 4) of vertex v.
struct DwordStream {
  alignas(16) DWORD d[4 * kStride / 4 + 4] = {};
  DwordStream(const DWORD (&element)[4][4]) {
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) d[v * kStride / 4 + 1 + k] = element[v][k];
  }
};

// An unsigned small float of n mantissa bits over a 5-bit exponent.
float SmallFloat(DWORD f, DWORD n) {
  const DWORD e = f >> n, m = f & ((1u << n) - 1);
  if (e == 31) return m ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  if (e == 0) return std::ldexp(static_cast<float>(m), -14 - static_cast<int>(n));
  return std::ldexp(1.0f + std::ldexp(static_cast<float>(m), -static_cast<int>(n)), static_cast<int>(e) - 15);
}

class SwvPackedFetch : public SwvFetch {
 protected:
  // The element of each vertex through slot, destination starting at component c: v0's bits per vertex.
  void Fetch(DWORD slot, DWORD c, const DWORD (&element)[4][4], DWORD (&bits)[4][4]) {
    SwvBindingEntry entry = Entry(slot, 0xF, 4);
    entry.ulRegister |= c << 22;
    DwordStream s(element);
    float out[4][4];
    RunStream(Build(entry), s.d, out);
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    memcpy(bits, out, sizeof out);
  }
  static DWORD Untouched() { return Bits(kUntouched); }
  static DWORD Bits(float f) {
    DWORD u;
    memcpy(&u, &f, 4);
    return u;
  }
};

TEST_P(SwvPackedFetch, TenBitFieldsAsIntegersAndScaled) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  const DWORD dw[4] = {0xFFFFFFFF, 0, 3u << 0 | 5u << 2 | 700u << 12 | 9u << 22, 2u | 1023u << 2 | 1u << 22};
  const DWORD element[4][4] = {{dw[0]}, {dw[1]}, {dw[2]}, {dw[3]}};
  for (DWORD slot : {25u, 26u}) {
    DWORD bits[4][4];
    Fetch(slot, 0, element, bits);
    for (DWORD v = 0; v < 4; ++v) {
      const DWORD field[4] = {dw[v] & 3, dw[v] >> 2 & 1023, dw[v] >> 12 & 1023, dw[v] >> 22};
      for (DWORD k = 0; k < 4; ++k) {
        float want = static_cast<float>(field[k]);
        if (slot == 26) want *= k == 0 ? 0.25f : std::bit_cast<float>(0x3A802008u);
        EXPECT_EQ(bits[v][k], Bits(want)) << slot << " vertex " << v << " component " << k;
      }
    }
    for (DWORD k = 0; slot == 26 && k < 4; ++k) EXPECT_EQ(bits[0][k], Bits(k == 0 ? 0.75f : 1.0f)) << k;
  }
}

TEST_P(SwvPackedFetch, SmallFloatsIncludingInfinityZeroAndDenormals) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  auto pack = [](DWORD x, DWORD y, DWORD z) { return x << 21 | y << 10 | z; };
  const DWORD dw[4] = {pack(0x7C0, 0x7C1, 0x3E0), 0, pack(0x3C0, 0x7BF, 0x3DF), pack(0x001, 0x03F, 0x01F)};
  const DWORD element[4][4] = {{dw[0]}, {dw[1]}, {dw[2]}, {dw[3]}};
  DWORD bits[4][4];
  Fetch(27, 0, element, bits);
  for (DWORD v = 0; v < 4; ++v) {
    const float want[3] = {SmallFloat(dw[v] >> 21, 6), SmallFloat(dw[v] >> 10 & 2047, 6), SmallFloat(dw[v] & 1023, 5)};
    for (DWORD k = 0; k < 3; ++k) {
      if (std::isnan(want[k])) EXPECT_EQ(bits[v][k] & 0x7F800000, 0x7F800000u) << v << k;
      else EXPECT_EQ(bits[v][k], Bits(want[k])) << "vertex " << v << " component " << k;
    }
    EXPECT_EQ(bits[v][3], Untouched()) << v;
  }
  EXPECT_EQ(bits[0][0], Bits(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(bits[2][0], Bits(1.0f));
  EXPECT_EQ(bits[2][1], Bits(65024.0f));
  EXPECT_EQ(bits[2][2], Bits(64512.0f));
  EXPECT_EQ(bits[3][0], Bits(std::ldexp(1.0f, -20)));  // a denormal field: mantissa x 2^-20
}

TEST_P(SwvPackedFetch, RawDwordsLandInTheirComponents) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  DWORD element[4][4];
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD k = 0; k < 4; ++k) element[v][k] = 0x1000 * v + k + 1;
  for (DWORD c = 0; c < 4; ++c) {
    DWORD bits[4][4];
    Fetch(72, c, element, bits);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) {
        const DWORD want = k == c ? element[v][0] : k == ((c + 1) & 3) ? element[v][1] : Untouched();
        EXPECT_EQ(bits[v][k], want) << "from " << c << " vertex " << v << " component " << k;
      }
  }
  DWORD bits[4][4];
  Fetch(81, 0, element, bits);
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD k = 0; k < 4; ++k) EXPECT_EQ(bits[v][k], element[v][k]) << "quad vertex " << v << " component " << k;
}

// The SSE table has none of the packed types: status 4, no code.
TEST_P(SwvPackedFetch, SseLevelHasNoPackedTypes) {
  for (DWORD slot : {25u, 26u, 27u, 72u, 81u}) {
    Begin();
    const SwvBindingEntry entry = Entry(slot, 0xF, 4);
    vSwvGenFetch(&rec->ops, &entry);
    const bool bSse2 = (GetParam().caps & SWV_CAP_SSE2) != 0;
    EXPECT_EQ(e.ulStatus, bSse2 ? SWV_EMIT_READY : SWV_ERR_UNSUPPORTED) << slot;
    EXPECT_TRUE(bSse2 || ulSwvIrCount(&ir) == 0) << slot;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvPackedFetch, ::testing::ValuesIn(kLevels), LevelName);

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
