// Float element fetches run at both levels: vertex i of a 28-byte stream lands in lane i of the bound
// input register; shortcuts, staging and the bounding box.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "swv_frame_rig.h"
#include "swvertex/swv_draw_binding.h"
#include "swvertex/swv_fetch.h"

using namespace swvtest;

namespace {

// Seven dwords per vertex. The tests mostly put the element at offset 4, so one of up to 16 bytes
// ends at byte 20 and never touches the next vertex.
constexpr DWORD kStride = 28;
// Preloaded into every lane of v0 before a run, so a component the fetch does not write comes out
// as exactly this value. The element data must never convert to -9.0, or an unwritten lane would
// pass for a written one.
constexpr float kUntouched = -9.0f;

// Build turns one binding entry into a routine that fetches the element into v0 and stores v0 as
// output 0. RunStream then feeds that routine a stream and hands back what each vertex saw.
// Opcodes looks at the code instead of its results, for tests that compare two generated
// sequences.
class SwvFetch : public FrameRig {
 protected:
  // Always stream 0 and input register 0. The offset is in bytes, the mask has one bit per
  // component with x lowest, and a nonzero staging value marks data already laid out as rows of
  // four lanes. Tests that need another stream or start component alter the returned entry.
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
    // The register file holds one 16-byte row per component, with vertex v in the lane at byte 4 *
    // v. All sixteen lanes must be reset before each run, since otherwise values left by an
    // earlier routine could hide a component that was not written.
    for (DWORD c = 0; c < 4; ++c)
      for (DWORD v = 0; v < 4; ++v) memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_INPUT, 0, c)) + 4 * v, &kUntouched, 4);
    Set<const void*>(0x000, pStream);
    Set<DWORD>(0x040, kStride);
    Set<void*>(0x0C0, out);
    // The output stride equals one row of out, so vertex v's four components land in out[v].
    Set<DWORD>(0x100, 16);
    // Four vertices make exactly one group, one per lane.
    Run(fn, 4);
  }
  // Operands are left out, so equal lists mean the same instructions in the same order and say
  // nothing of registers or offsets. Call it straight after the Build it is to describe.
  std::vector<WORD> Opcodes() {
    std::vector<WORD> ops;
    for (DWORD i = 0; i < ulSwvIrCount(&ir); ++i) ops.push_back(pSwvIrAt(&ir, i)->usOpcode);
    return ops;
  }
};

// Four vertices of 28 bytes (and room behind the last for the 8-byte reads), float k of vertex v = 10v + k.
struct Stream {
  // 28 floats for the four vertices plus 4 spare. Vertex 3 starts at index 21 and its element
  // fills 22 to 25.
  alignas(16) float f[4 * kStride / 4 + 4];
  Stream() {
    // Everything outside the elements is -1, a value no element holds, so a fetch with a wrong
    // offset or stride shows up at once.
    for (DWORD i = 0; i < sizeof f / 4; ++i) f[i] = -1.0f;
    // Vertex 2, component 3 goes to f[2 * 7 + 1 + 3] = f[18] and holds 23, so a wrong value names
    // the vertex and component it came from.
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) f[v * kStride / 4 + 1 + k] = 10.0f * v + k;  // element at offset 4
  }
};

TEST_P(SwvFetch, FloatElementsPutVertexIInLaneI) {
  Stream s;
  // Slots 0 to 3 hold one to four floats. The mask asks for all four components each time, yet
  // those past the element's own n must stay untouched.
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
  // Each row gives a slot, a mask of its leading components, and the slot whose full read must
  // have the same opcodes. For example slot 3 with mask 7 reads x, y and z, just as slot 2 does.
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
  // Offset 64 skips the zeroed first group of four 16-byte rows. A fetch that ignored the offset
  // would return zeros, and one that stepped by the vertex stride would mix the rows.
  alignas(16) float rows[2][4][4] = {};
  for (DWORD k = 0; k < 4; ++k)
    for (DWORD v = 0; v < 4; ++v) rows[1][k][v] = 100.0f * k + v;
  float out[4][4];
  // Vertex 2, component 3 comes from rows[1][3][2] and must read 302. The bounding box mode is on
  // to show that it does not change how staged data is loaded.
  RunStream(Build(Entry(3, 0xF, 64, 1), SWV_CGM_BOUNDING_BOX), rows, out);
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD k = 0; k < 4; ++k) EXPECT_EQ(out[v][k], 100.0f * k + v);
}

// Three floats with the box bit: rows change only under run flag 0x20, and never for a staged element.
TEST_P(SwvFetch, BoundingBoxFollowsTheRunFlag) {
  Stream s;
  // The minimum starts at +1e30 and the maximum at -1e30, so the first coordinate seen replaces
  // both. A lane still at its start value was not updated.
  const float far = 1e30f;
  for (DWORD staged = 0; staged < 2; ++staged) {
    // The rows hold the same coordinates as the Stream, 10v + k, so staging is the only thing that
    // can explain a different box.
    alignas(16) float rows[4][4] = {};
    for (DWORD k = 0; k < 4; ++k)
      for (DWORD v = 0; v < 4; ++v) rows[k][v] = 10.0f * v + k;
    // One routine serves both flag values, which shows that the flag is read when the routine runs
    // and not when it is generated.
    Routine fn = Build(Entry(2, 7, staged ? 0 : 4, staged), SWV_CGM_BOUNDING_BOX);
    for (DWORD flag : {0u, SWV_RUN_BOUNDING_BOX}) {
      // Minimum and maximum are three rows each, x, y and z, 16 bytes apart. The routine keeps a
      // separate box per lane: after one group, lane v holds just vertex v's coordinate in both,
      // and nothing is merged across lanes.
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
  // Stream 16 and slot 82 are out of range and count as invalid. Slot 32 is within the range but
  // has no generator at either level, so it gets the other status.
  const struct {
    BYTE stream;
    DWORD slot, status;
  } rows[] = {{16, 0, SWV_ERR_INVALID}, {0, 82, SWV_ERR_INVALID}, {0, 32, SWV_ERR_UNSUPPORTED}};
  for (const auto& r : rows) {
    Begin();
    SwvBindingEntry entry = Entry(r.slot, 1, 0);
    entry.ucStream = r.stream;
    vSwvGenFetch(&rec->ops, &entry);
    EXPECT_EQ(e.ulStatus, r.status);
    // A refused entry must leave no partial sequence behind. Only Begin runs before the fetch, so
    // the count speaks for the fetch alone.
    EXPECT_EQ(ulSwvIrCount(&ir), 0u);
  }
}

// Four vertices of raw dwords at the 28-byte stride: dword k of the element (at offset 4) of vertex v.
struct DwordStream {
  alignas(16) DWORD d[4 * kStride / 4 + 4] = {};
  // Elements are given as dwords so that any bit pattern, NaNs included, reaches the stream
  // unchanged. Dwords outside the elements stay zero.
  DwordStream(const DWORD (&element)[4][4]) {
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) d[v * kStride / 4 + 1 + k] = element[v][k];
  }
};

// An unsigned small float of n mantissa bits over a 5-bit exponent.
float SmallFloat(DWORD f, DWORD n) {
  // There is no sign bit. With n = 6, 0x7BF splits into e = 30 and m = 63 and gives (1 + 63/64) *
  // 2^15 = 65024. An exponent of 0 means m * 2^(-14 - n) with no implied one, which also covers
  // zero.
  const DWORD e = f >> n, m = f & ((1u << n) - 1);
  if (e == 31) return m ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  if (e == 0) return std::ldexp(static_cast<float>(m), -14 - static_cast<int>(n));
  return std::ldexp(1.0f + std::ldexp(static_cast<float>(m), -static_cast<int>(n)), static_cast<int>(e) - 15);
}

// Adds a fetch whose results are compared as bits. Comparing floats would fail on equal NaNs and
// would let -0.0 pass for +0.0.
class SwvPackedFetch : public SwvFetch {
 protected:
  // The element of each vertex through slot, destination starting at component c: v0's bits per vertex.
  void Fetch(DWORD slot, DWORD c, const DWORD (&element)[4][4], DWORD (&bits)[4][4]) {
    SwvBindingEntry entry = Entry(slot, 0xF, 4);
    // The register number carries its component from bit 22 up, so this moves the start of the
    // destination from x to component c.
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
  // Fields from the lowest bit up: 2 bits of x, then 10 each of y, z and w. Vertex 2 packs 3, 5,
  // 700 and 9; vertices 0 and 1 give every field its largest and smallest value.
  const DWORD dw[4] = {0xFFFFFFFF, 0, 3u << 0 | 5u << 2 | 700u << 12 | 9u << 22, 2u | 1023u << 2 | 1u << 22};
  const DWORD element[4][4] = {{dw[0]}, {dw[1]}, {dw[2]}, {dw[3]}};
  for (DWORD slot : {25u, 26u}) {
    DWORD bits[4][4];
    Fetch(slot, 0, element, bits);
    for (DWORD v = 0; v < 4; ++v) {
      const DWORD field[4] = {dw[v] & 3, dw[v] >> 2 & 1023, dw[v] >> 12 & 1023, dw[v] >> 22};
      for (DWORD k = 0; k < 4; ++k) {
        float want = static_cast<float>(field[k]);
        // Slot 25 keeps the plain integers and slot 26 scales them. The factor is written as bits
        // because the result must match to the last bit.
        if (slot == 26) want *= k == 0 ? 0.25f : std::bit_cast<float>(0x3A802008u);
        EXPECT_EQ(bits[v][k], Bits(want)) << slot << " vertex " << v << " component " << k;
      }
    }
    // Vertex 0 has every field at its maximum. The scaled y, z and w reach exactly 1.0, but x is 3
    // * 0.25 = 0.75.
    for (DWORD k = 0; slot == 26 && k < 4; ++k) EXPECT_EQ(bits[0][k], Bits(k == 0 ? 0.75f : 1.0f)) << k;
  }
}

TEST_P(SwvPackedFetch, SmallFloatsIncludingInfinityZeroAndDenormals) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  // x and y take 11 bits each with a 6-bit mantissa, z takes 10 bits with a 5-bit one. The four
  // words cover infinity and NaN, zero, ordinary values up to the largest finite one, and
  // denormals.
  auto pack = [](DWORD x, DWORD y, DWORD z) { return x << 21 | y << 10 | z; };
  const DWORD dw[4] = {pack(0x7C0, 0x7C1, 0x3E0), 0, pack(0x3C0, 0x7BF, 0x3DF), pack(0x001, 0x03F, 0x01F)};
  const DWORD element[4][4] = {{dw[0]}, {dw[1]}, {dw[2]}, {dw[3]}};
  DWORD bits[4][4];
  Fetch(27, 0, element, bits);
  for (DWORD v = 0; v < 4; ++v) {
    const float want[3] = {SmallFloat(dw[v] >> 21, 6), SmallFloat(dw[v] >> 10 & 2047, 6), SmallFloat(dw[v] & 1023, 5)};
    for (DWORD k = 0; k < 3; ++k) {
      // A NaN need only keep its exponent bits all set; sign and mantissa are left open.
      if (std::isnan(want[k])) EXPECT_EQ(bits[v][k] & 0x7F800000, 0x7F800000u) << v << k;
      else EXPECT_EQ(bits[v][k], Bits(want[k])) << "vertex " << v << " component " << k;
    }
    EXPECT_EQ(bits[v][3], Untouched()) << v;
  }
  // Fixed results checked apart from SmallFloat, so a mistake shared by the reference and the
  // generator cannot pass here.
  EXPECT_EQ(bits[0][0], Bits(std::numeric_limits<float>::infinity()));
  EXPECT_EQ(bits[2][0], Bits(1.0f));
  EXPECT_EQ(bits[2][1], Bits(65024.0f));
  EXPECT_EQ(bits[2][2], Bits(64512.0f));
  EXPECT_EQ(bits[3][0], Bits(std::ldexp(1.0f, -20)));  // a denormal field: mantissa x 2^-20
}

TEST_P(SwvPackedFetch, RawDwordsLandInTheirComponents) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  DWORD element[4][4];
  // Every dword is distinct and nonzero, so a swapped lane or a read of the zero padding is
  // caught. An integer conversion would show too: it would turn 1 into 0x3F800000.
  for (DWORD v = 0; v < 4; ++v)
    for (DWORD k = 0; k < 4; ++k) element[v][k] = 0x1000 * v + k + 1;
  for (DWORD c = 0; c < 4; ++c) {
    DWORD bits[4][4];
    Fetch(72, c, element, bits);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) {
        // Slot 72 writes two dwords from component c on, and the second wraps round: with c = 3
        // the first goes to w and the second to x. The other two components stay untouched.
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
    // The empty sequence is demanded only where the type is refused; at the SSE2 level the same
    // slots must generate code.
    EXPECT_TRUE(bSse2 || ulSwvIrCount(&ir) == 0) << slot;
  }
}

// Parameterised tests belong to the fixture they name, so each derived fixture needs its own
// instantiation and does not run its base's tests again.
INSTANTIATE_TEST_SUITE_P(Levels, SwvPackedFetch, ::testing::ValuesIn(kLevels), LevelName);

TEST_P(SwvFetch, SseLevelFetchIsFreeOfSse2) {
  // The check works both ways: slot 0 must be free of SSE2 at both levels, while slots 1 to 3 must
  // use it at the SSE2 level and must not at the SSE level. The box mode is on, so its code is in
  // the listing as well.
  for (DWORD slot = 0; slot < 4; ++slot) {
    Build(Entry(slot, 0xF, 4), SWV_CGM_BOUNDING_BOX);
    bool bSse2 = false;
    for (const std::string& line : Disassembly()) bSse2 |= NeedsSse2(line);
    // The SSE2 level's low loads are movsd, its only SSE2 instruction here.
    EXPECT_EQ(bSse2, slot > 0 && (GetParam().caps & SWV_CAP_SSE2)) << slot;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvFetch, ::testing::ValuesIn(kLevels), LevelName);

// Integer elements: an independent per-lane reference of each slot's conversion.
struct IntSlot {
  // Components from this count on must stay untouched even though the fetch asks for all four.
  DWORD slot, components;
  bool bSse;  // also at the SSE level
};
const IntSlot kIntSlots[] = {{4, 4, true},   {5, 4, true},   {8, 4, true},  {33, 4, false}, {56, 4, false},
                             {6, 2, true},   {9, 2, true},   {11, 2, true}, {40, 2, false}, {7, 4, true},
                             {10, 4, true},  {12, 4, true},  {42, 4, false}, {13, 3, true}, {14, 3, true}};

// The factor comes as the bits of a float, so the reference multiplies by exactly that value with
// no decimal rounding; 0 means no scaling.
float Scaled(float v, DWORD scaleBits) { return scaleBits ? v * std::bit_cast<float>(scaleBits) : v; }

// Component k of the element (two dwords) through the slot.
float IntReference(DWORD slot, const DWORD* d, DWORD k) {
  // Byte k counts from the lowest. Shorts 0 and 1 are the low and high halves of the first dword,
  // 2 and 3 those of the second.
  const BYTE b = static_cast<BYTE>(d[0] >> 8 * k);
  const DWORD word = k < 2 ? d[0] >> 16 * k : d[1] >> 16 * (k - 2);
  const auto s16 = static_cast<float>(static_cast<SHORT>(word)), u16 = static_cast<float>(static_cast<WORD>(word));
  switch (slot) {
    // x and z change places: 0x80FF4000 gives x = 0xFF, y = 0x40, z = 0x00 and w = 0x80.
    case 4: return Scaled(static_cast<BYTE>(d[0] >> 8 * (k == 3 ? 3 : 2 - k)), 0x3B808081);
    case 5: return b;
    case 8: return Scaled(b, 0x3B808081);
    case 33: return static_cast<signed char>(b);
    case 56: {
      const float c = static_cast<signed char>(b);
      // Doubling and adding one maps -128 to -255 and 127 to 255, so the ends become exactly -1
      // and 1 without a clamp. The price is that 0 does not map to zero.
      return (c + c + 1.0f) * std::bit_cast<float>(0x3B808081u);
    }
    case 6: case 7: return s16;
    case 9: case 10: return Scaled(s16, 0x38000100);
    case 11: case 12: return Scaled(u16, 0x37800080);
    case 40: case 42: return u16;
    case 13: return static_cast<float>(d[0] >> 10 * k & 1023);
    // Slot 14, signed ten-bit fields. The left shift puts the field's top bit at bit 31 and the
    // arithmetic right shift spreads the sign: 512 in field 0 becomes 0x80000000, then -512. k
    // must stay below 3, or the left shift count wraps.
    default: return Scaled(static_cast<float>(static_cast<LONG>(d[0] << (22 - 10 * k)) >> 22), 0x3B004020);
  }
}

class SwvIntFetch : public SwvPackedFetch {
 protected:
  // Vertex v's element: two dwords chosen to cover signs, extremes and the top bits.
  static constexpr DWORD kElements[4][4] = {{0x80FF4000, 0x7FFF8000},
                                            {0x00000000, 0x00010001},
                                            {0xC01FF9FF, 0xFFFF8001},
                                            {0x7F8001FF, 0x12345678}};
  bool Serves(const IntSlot& s) const { return s.bSse || (GetParam().caps & SWV_CAP_SSE2); }
};

TEST_P(SwvIntFetch, EverySlotConvertsFourLanesAsTheReference) {
  for (const IntSlot& s : kIntSlots) {
    if (!Serves(s)) continue;
    DWORD bits[4][4];
    Fetch(s.slot, 0, kElements, bits);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k) {
        // The reference is asked only for components the slot has, since its shifts are not valid
        // beyond them.
        const DWORD want = k < s.components ? Bits(IntReference(s.slot, kElements[v], k)) : Untouched();
        EXPECT_EQ(bits[v][k], want) << "slot " << s.slot << " vertex " << v << " component " << k;
      }
  }
}

TEST_P(SwvIntFetch, NamedValues) {
  // Expected values are written as bits, independent of IntReference. Slots 9 and 14 show that the
  // most negative input goes slightly past -1, as nothing clamps it.
  const struct {
    DWORD slot, dword, v, k, want;
  } rows[] = {
      {4, 0x80FF4000, 0, 0, 0x3F800000},  // 255 x 1/255 is exactly 1
      {4, 0x80FF4000, 0, 2, 0},
      {9, 0x00008000, 0, 0, 0xBF800100},  // -32768: no clamp
      {9, 0x00007FFF, 0, 0, 0x3F800000},
      {11, 0x0000FFFF, 0, 0, 0x3F800000},
      {14, 511, 0, 0, 0x3F800000},
      {14, 512, 0, 0, 0xBF804020},
      {13, 0xC00003FF, 0, 0, Bits(1023.0f)},  // bits 30-31 ignored
      {56, 0, 0, 0, 0x3B808081},
      {56, 0x80, 0, 0, 0xBF800000},
      {56, 0x7F, 0, 0, 0x3F800000},
  };
  for (const auto& r : rows) {
    if (r.slot == 56 && !(GetParam().caps & SWV_CAP_SSE2)) continue;
    const DWORD element[4][4] = {{r.dword}, {r.dword}, {r.dword}, {r.dword}};
    DWORD bits[4][4];
    Fetch(r.slot, 0, element, bits);
    for (DWORD v = 0; v < 4; ++v) EXPECT_EQ(bits[v][r.k], r.want) << "slot " << r.slot << " " << std::hex << r.dword;
  }
  // Mixed bytes show the colour slot's other components: y is 0x40, or 64/255, and w is 0x80, or
  // 128/255.
  const DWORD element[4][4] = {{0x80FF4000}, {0x80FF4000}, {0x80FF4000}, {0x80FF4000}};
  DWORD bits[4][4];
  Fetch(4, 0, element, bits);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(bits[0][1]), 0.2509804f);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(bits[0][3]), 0.5019608f);
}

// Four shorts read as x and y only: the two-short sequence, and the same x and y as a full read.
TEST_P(SwvIntFetch, FourShortsReadAsTwoTakeTheTwoShortForm) {
  const struct {
    DWORD four, two;
  } pairs[] = {{7, 6}, {10, 9}, {12, 11}, {42, 40}};
  for (const auto& pr : pairs) {
    if (pr.four == 42 && !(GetParam().caps & SWV_CAP_SSE2)) continue;
    Build(Entry(pr.four, 3, 4));
    const std::vector<WORD> shortcut = Opcodes();
    Build(Entry(pr.two, 3, 4));
    EXPECT_EQ(shortcut, Opcodes()) << pr.four;
    DwordStream st(kElements);
    float part[4][4], full[4][4];
    RunStream(Build(Entry(pr.four, 3, 4)), st.d, part);
    // The full read goes through the four-component conversion, so equal bits show that the
    // shortcut changes the code but not the values of x and y.
    RunStream(Build(Entry(pr.four, 0xF, 4)), st.d, full);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 2; ++k) EXPECT_EQ(Bits(part[v][k]), Bits(full[v][k])) << pr.four << " " << v << k;
  }
}

// Staged elements are rows the vertex-buffer copy has converted already, as the fetch would: loaded at
// both levels, the colour slot's x and z swapped. Read in the declared layout they would be garbage.
TEST_P(SwvIntFetch, StagedElementsAreLoadedRows) {
  alignas(16) float rows[2][4][4] = {};
  for (DWORD k = 0; k < 4; ++k)
    for (DWORD v = 0; v < 4; ++v) rows[1][k][v] = 100.0f * k + v;
  const struct {
    DWORD slot, components;
  } slots[] = {{4, 4}, {5, 4}, {8, 4}, {6, 2}, {9, 2}, {11, 2}, {7, 4}, {10, 4}, {12, 4}, {13, 3}, {14, 3}};
  for (const auto& s : slots) {
    float out[4][4];
    RunStream(Build(Entry(s.slot, 0xF, 64, 1)), rows, out);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < s.components; ++k) {
        // Only slot 4 reorders: x comes from row 2 and z from row 0, so vertex 1 reads x = 201 and
        // z = 1.
        const DWORD row = s.slot == 4 && (k == 0 || k == 2) ? 2 - k : k;
        EXPECT_EQ(out[v][k], 100.0f * row + v) << s.slot << " " << v << k;
      }
  }
}

// The emulator runs SSE2 code whatever the processor says, so the SSE level is checked by its listing.
TEST_P(SwvIntFetch, SseLevelRoutinesAreFreeOfSse2) {
  if (GetParam().caps & SWV_CAP_SSE2) GTEST_SKIP() << "the SSE2 level may use SSE2";
  for (const IntSlot& s : kIntSlots) {
    if (!s.bSse) continue;
    // Mask 3 also brings in the two-short forms that the four-short slots fall back to.
    for (DWORD mask : {0xFu, 3u}) {
      Build(Entry(s.slot, mask, 4));
      ASSERT_EQ(e.ulStatus, SWV_EMIT_READY) << s.slot;
      for (const std::string& line : Disassembly()) EXPECT_FALSE(NeedsSse2(line)) << s.slot << ": " << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvIntFetch, ::testing::ValuesIn(kLevels), LevelName);

// Half-precision elements: the integer widening of each half, lane by lane, at both levels.
DWORD HalfReference(WORD h) {
  // Denormals are flushed and lose their sign, so 0x83FF gives the bits of +0.0 and not -0.0.
  if (!(h & 0x7C00)) return 0;  // zero and denormals, either sign: +0.0
  // Shifting by 13 lines the 10-bit mantissa up with the 23-bit one, and the addend moves the
  // exponent bias from 15 to 127. 0x3C00 becomes 0x07800000 and then 0x3F800000, or 1.0. Exponent
  // 31 gets no special case, so 0x7C00 widens to 65536 and not to infinity.
  return (DWORD{h} << 16 & 0x80000000u) | (((DWORD{h} & 0x7FFF) << 13) + 0x38000000u);
}

class SwvHalfFetch : public SwvPackedFetch {
 protected:
  // Covers the smallest normal half, both zeros, denormals of either sign, and exponent 31 with
  // empty and full mantissas.
  static constexpr WORD kHalves[4][4] = {{0x3C00, 0xBC00, 0x0400, 0x8000},
                                         {0x0001, 0x83FF, 0x7C00, 0x7FFF},
                                         {0xFC00, 0x3555, 0x0000, 0xC800},
                                         {0x7BFF, 0x8400, 0x1234, 0xFFFF}};
  static void Elements(DWORD (&d)[4][4]) {
    for (DWORD v = 0; v < 4; ++v) {
      d[v][0] = kHalves[v][0] | DWORD{kHalves[v][1]} << 16;
      d[v][1] = kHalves[v][2] | DWORD{kHalves[v][3]} << 16;
      // Filler past the 8-byte element, nonzero so that a conversion reading too far would show.
      d[v][2] = d[v][3] = 0xDEADBEEF;
    }
  }
  bool Sse2Level() const { return (GetParam().caps & SWV_CAP_SSE2) != 0; }
};

TEST_P(SwvHalfFetch, HalvesWidenLaneByLaneAsTheReference) {
  const struct {
    DWORD slot, components;
    // HALF1 is generated at the SSE2 level only.
    bool bSse;
  } kSlots[] = {{SWV_FETCH_HALF2, 2, true}, {SWV_FETCH_HALF4, 4, true}, {SWV_FETCH_HALF1, 1, false}};
  DWORD d[4][4];
  Elements(d);
  for (const auto& s : kSlots) {
    if (!s.bSse && !Sse2Level()) continue;
    DWORD bits[4][4];
    Fetch(s.slot, 0, d, bits);
    for (DWORD v = 0; v < 4; ++v)
      for (DWORD k = 0; k < 4; ++k)
        EXPECT_EQ(bits[v][k], k < s.components ? HalfReference(kHalves[v][k]) : Untouched())
            << "slot " << s.slot << " vertex " << v << " component " << k << std::hex << " half " << kHalves[v][k];
  }
}

TEST_P(SwvHalfFetch, NamedValues) {
  // 0x7FFF shows the plain widening at its limit: (1 + 1023/1024) * 65536 = 131008.
  const struct {
    WORD h;
    float want;
  } rows[] = {{0x3C00, 1.0f},     {0xBC00, -1.0f},     {0x0400, std::ldexp(1.0f, -14)}, {0x7C00, 65536.0f},
              {0x7FFF, 131008.0f}, {0xFC00, -65536.0f}, {0x8000, 0.0f},  {0x0001, 0.0f}, {0x83FF, 0.0f}};
  for (const auto& r : rows) {
    const DWORD element[4][4] = {{r.h}, {r.h}, {r.h}, {r.h}};
    DWORD bits[4][4];
    Fetch(SWV_FETCH_HALF2, 0, element, bits);
    for (DWORD v = 0; v < 4; ++v) EXPECT_EQ(bits[v][0], Bits(r.want)) << std::hex << r.h;  // +0.0, sign dropped
  }
}

// A four-half element read as x and y only: the two-half sequence, and the x and y of a full read.
TEST_P(SwvHalfFetch, FourHalvesReadAsTwoTakeTheTwoHalfForm) {
  Build(Entry(SWV_FETCH_HALF4, 3, 4));
  const std::vector<WORD> shortcut = Opcodes();
  Build(Entry(SWV_FETCH_HALF2, 3, 4));
  EXPECT_EQ(shortcut, Opcodes());
  DWORD d[4][4];
  Elements(d);
  DwordStream st(d);
  float part[4][4], full[4][4];
  RunStream(Build(Entry(SWV_FETCH_HALF4, 3, 4)), st.d, part);
  RunStream(Build(Entry(SWV_FETCH_HALF4, 0xF, 4)), st.d, full);
  for (DWORD v = 0; v < 4; ++v) {
    for (DWORD k = 0; k < 2; ++k) EXPECT_EQ(Bits(part[v][k]), Bits(full[v][k])) << v << k;
    for (DWORD k = 2; k < 4; ++k) EXPECT_EQ(Bits(part[v][k]), Untouched()) << "only x and y are bound";
  }
}

// The last vertex's element ends where the stream's memory ends: nothing past it is read.
TEST_P(SwvHalfFetch, TheLastElementEndsAtTheBufferEnd) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* base = static_cast<BYTE*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // With the second page closed to all access, a single byte read past the first one stops the
  // process, where an ordinary buffer would let it go unseen.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  for (const auto& s : {std::pair<DWORD, DWORD>{SWV_FETCH_HALF4, 8}, {SWV_FETCH_HALF2, 4}}) {
    // For the 8-byte element the stream starts 3 * 28 + 4 + 8 = 96 bytes before the page end, so
    // vertex 3's element fills the last 8 bytes. The 4-byte one starts 92 bytes before it.
    BYTE* stream = base + page - (3 * kStride + 4 + s.second);
    for (DWORD v = 0; v < 4; ++v) {
      // The second half differs per vertex, which shows that each lane still gets its own vertex.
      // Only the element's own bytes are copied, as the last copy ends right at the closed page.
      const WORD h[4] = {0x3C00, static_cast<WORD>(0x4000 + v), 0xC000, 0x3800};
      memcpy(stream + v * kStride + 4, h, s.second);
    }
    float out[4][4];
    RunStream(Build(Entry(s.first, 0xF, 4)), stream, out);
    for (DWORD v = 0; v < 4; ++v) {
      EXPECT_EQ(out[v][0], 1.0f);
      EXPECT_EQ(Bits(out[v][1]), HalfReference(static_cast<WORD>(0x4000 + v)));
    }
  }
  munmap(base, 2 * page);
}

TEST_P(SwvHalfFetch, SseLevelRoutinesAreFreeOfSse2) {
  if (Sse2Level()) GTEST_SKIP() << "the SSE2 level may use SSE2";
  for (DWORD slot : {SWV_FETCH_HALF2, SWV_FETCH_HALF4}) {
    Build(Entry(slot, 0xF, 4));
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY) << slot;
    for (const std::string& line : Disassembly()) EXPECT_FALSE(NeedsSse2(line)) << slot << ": " << line;
  }
  // The one-half form is the SSE2 level's alone.
  Begin(0);
  Prologue();
  const SwvBindingEntry one = Entry(SWV_FETCH_HALF1, 1, 4);
  vSwvGenFetch(&rec->ops, &one);
  EXPECT_EQ(e.ulStatus, SWV_ERR_UNSUPPORTED);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvHalfFetch, ::testing::ValuesIn(kLevels), LevelName);

// The further integer formats of the SSE2 level against a per-lane reference.
float FurtherReference(DWORD slot, const DWORD* d, DWORD k) {
  const auto byte = [&](DWORD i) { return static_cast<BYTE>(d[0] >> 8 * i); };
  const float r255 = std::bit_cast<float>(0x3B808081u), r65535 = std::bit_cast<float>(0x37800080u),
              r32 = std::bit_cast<float>(0x2F800000u);
  // The same mapping for any width: with c = -32768 the sum is -65535, so the factor brings both
  // ends to -1 and 1.
  const auto snorm = [](float c, float r) { return (c + c + 1.0f) * r; };
  const auto unsigned32 = [](DWORD u) {
    // The low 31 bits are converted as a signed number and 2^31 is added after, so rounding
    // happens twice. 0xFFFFFFFF becomes 2147483648 + 2147483648 = 4294967296. A direct cast from
    // unsigned can differ in the last bit and would not serve as the reference.
    float v = static_cast<float>(static_cast<LONG>(u & 0x7FFFFFFF));
    if (u & 0x80000000u) v += 2147483648.0f;
    return v;
  };
  switch (slot) {
    case 30: case 31: return static_cast<signed char>(byte(k));
    case 34: case 35: return byte(k);
    case 53: case 54: return snorm(static_cast<signed char>(byte(k)), r255);
    case 57: case 58: return byte(k) * r255;
    case 37: return static_cast<SHORT>(d[0]);
    case 39: return static_cast<WORD>(d[0]);
    case 60: return snorm(static_cast<SHORT>(d[0]), r65535);
    case 62: return static_cast<WORD>(d[0]) * r65535;
    case 43: case 44: case 46: return static_cast<float>(static_cast<LONG>(d[k]));
    case 47: case 48: case 50: return unsigned32(d[k]);
    case 64: case 65: case 67: return snorm(static_cast<float>(static_cast<LONG>(d[k])), r32);
    case 68: case 69: case 71: return unsigned32(d[k]) * r32;
    // Any slot without a case of its own lands here, so a new converting format must get a case
    // above.
    default: return std::bit_cast<float>(d[k]);  // raw words
  }
}

class SwvFurtherIntFetch : public SwvPackedFetch {
 protected:
  // All four dwords matter here. They mix integer extremes with patterns that are NaN or infinity
  // when read as floats, which the raw slots must pass through unchanged.
  static constexpr DWORD kElements[4][4] = {{0xFFFFFFFF, 0x80000000, 0x7FC00001, 0xFF800000},
                                            {0x00000000, 0x7FFFFFFF, 0x00000001, 0x12345678},
                                            {0x80017F80, 0xFFFF8001, 0x7F800001, 0xDEADBEEF},
                                            {0xC0FF7FFF, 0x00008000, 0x80000001, 0x3F800000}};
};

TEST_P(SwvFurtherIntFetch, EverySlotConvertsFourLanesAsTheReference) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  // Slots are grouped by how many components they write; the rest must stay untouched although the
  // mask asks for all four.
  const struct {
    DWORD first, components;
    std::initializer_list<DWORD> slots;
  } kFamilies[] = {{0, 1, {30, 34, 53, 57, 37, 39, 60, 62, 43, 47, 64, 68, 73, 77}},
                   {0, 2, {31, 35, 54, 58, 44, 48, 65, 69, 74, 78}},
                   {0, 4, {46, 50, 67, 71, 76, 80}}};
  for (const auto& f : kFamilies)
    for (DWORD slot : f.slots) {
      DWORD bits[4][4];
      Fetch(slot, 0, kElements, bits);
      for (DWORD v = 0; v < 4; ++v)
        for (DWORD k = 0; k < 4; ++k) {
          const DWORD want = k < f.components ? Bits(FurtherReference(slot, kElements[v], k)) : Untouched();
          EXPECT_EQ(bits[v][k], want) << "slot " << slot << " vertex " << v << " component " << k;
        }
    }
}

TEST_P(SwvFurtherIntFetch, NamedValues) {
  if (!(GetParam().caps & SWV_CAP_SSE2)) GTEST_SKIP() << "SSE2 element types";
  // The row for slot 34 has every bit set above its byte, and the result must still be 5, so the
  // neighbouring bytes are masked off.
  const struct {
    DWORD slot, dword;
    float want;
  } rows[] = {{47, 0xFFFFFFFF, 4294967296.0f}, {47, 0x80000000, 2147483648.0f}, {43, 0x80000000, -2147483648.0f},
              {53, 0, 1.0f / 255.0f},           {53, 0x80, -1.0f},             {53, 0x7F, 1.0f},
              {60, 0x8000, -1.0f},              {60, 0x7FFF, 1.0f},            {34, 0xFFFFFF05, 5.0f}};
  for (const auto& r : rows) {
    const DWORD element[4][4] = {{r.dword}, {r.dword}, {r.dword}, {r.dword}};
    DWORD bits[4][4];
    Fetch(r.slot, 0, element, bits);
    for (DWORD v = 0; v < 4; ++v)
      EXPECT_FLOAT_EQ(std::bit_cast<float>(bits[v][0]), r.want) << "slot " << r.slot << std::hex << " " << r.dword;
  }
  // Raw words keep NaN patterns bit for bit.
  const DWORD nan[4][4] = {{0x7FC00001}, {0xFFBADBAD}, {0x7F800001}, {0xFFFFFFFF}};
  DWORD bits[4][4];
  Fetch(73, 0, nan, bits);
  for (DWORD v = 0; v < 4; ++v) EXPECT_EQ(bits[v][0], nan[v][0]);
}

// The SSE level has none of these formats.
TEST_P(SwvFurtherIntFetch, TheSseLevelRefusesThem) {
  if (GetParam().caps & SWV_CAP_SSE2) GTEST_SKIP() << "served at the SSE2 level";
  // A sample from the byte, short, signed and unsigned dword and raw families, each asked for x
  // alone.
  for (DWORD slot : {30u, 37u, 43u, 50u, 80u}) {
    Begin(0);
    Prologue();
    const SwvBindingEntry entry = Entry(slot, 1, 4);
    vSwvGenFetch(&rec->ops, &entry);
    EXPECT_EQ(e.ulStatus, SWV_ERR_UNSUPPORTED) << slot;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvFurtherIntFetch, ::testing::ValuesIn(kLevels), LevelName);

// A binding's per-stream byte need covers what each fetch loads, so the run's check of the stream's end
// covers the last vertex's reads.
TEST(SwvFetchBytes, ByteNeedsCoverTheLoads) {
  // The load can be wider than the data: slot 37 converts only 16 bits but is listed with a 4-byte
  // load. The need may exceed the load but must not fall below it, or the last vertex could read
  // past the checked end.
  const struct {
    DWORD slot, load;
  } rows[] = {{15, 4},  {16, 8},  {51, 4},  {30, 4},  {31, 4},  {34, 4}, {37, 4}, {39, 4}, {43, 4}, {44, 8},
              {46, 16}, {47, 4},  {50, 16}, {64, 4},  {68, 4},  {71, 16}, {73, 4}, {74, 8}, {76, 16}, {77, 4},
              {78, 8},  {80, 16}};
  for (const auto& r : rows) EXPECT_GE(ulSwvElementBytes(r.slot), r.load) << r.slot;
}

}  // namespace
