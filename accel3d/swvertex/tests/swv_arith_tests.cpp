// The arithmetic and addressing primitives run at both levels over a table of lanes, against a plain C++
// computation of the same values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "swv_frame_rig.h"
#include "swvertex/swv_parse.h"

using namespace swvtest;

namespace {

const float kInf = std::numeric_limits<float>::infinity(), kNaN = std::numeric_limits<float>::quiet_NaN();

// memcpy reads the bits without breaking the aliasing rules. Bits tell +0.0 from -0.0, which ==
// takes as equal, and let an all-ones lane mask, a NaN when read as a float, be compared at all.
DWORD Bits(float f) {
  DWORD u;
  memcpy(&u, &f, 4);
  return u;
}

class SwvArith : public FrameRig {
 protected:
  void* PrimSlot(DWORD slot) { return Prim(slot); }
  // A store of a register into component c of o0.
  static SwvIlInstr StoreTo(DWORD c) {
    SwvIlInstr in;
    vSwvInitDefaultInstr(&in);
    in.aulWord[0] = ulSwvIlReg(SWV_RT_OUTPUT, 0);
    // The low bits hold a two-bit field per component, and the field of c is set to 1: c = 2 sets
    // bit 4, giving 0x10 | 71 << 10. The other three fields stay 0.
    in.aulWord[1] = (1u << 2 * c) | 71u << 10;
    return in;
  }
  // InRegister comes before the return because the unary primitives are handed x.op as the
  // register they change in place, and Store later takes the result from the same slot.
  SwvOpSlot LoadX() {
    const DWORD src[4] = {ulSwvIlReg(SWV_RT_INPUT, 0), SWV_IL_IDENTITY_SWIZZLE, 0, 0};
    SwvOpSlot s{};
    vSwvLoadSource(rec, src, 0, &s, SWV_VALUE_FLOAT);
    InRegister(s);
    return s;
  }
  SwvOpSlot Fresh() {
    SwvOpSlot s{};
    ulSwvAllocReg(&ra, &s, SWV_KEY_NONE);
    return s;
  }
  // The mask 1 << c and the component StoreTo encodes must name the same c, so both are derived
  // from the one argument.
  void Store(SwvOpSlot& s, DWORD c) {
    const SwvIlInstr in = StoreTo(c);
    lSwvStoreResult(&s, rec, &in, 1u << c);
  }
  // Runs one group with v0.x = lanes; o0 of each vertex comes back.
  void RunLanes(const std::function<void()>& body, const float (&lanes)[4], float (&out)[4][4]) {
    Routine fn = Program(body);
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    // Structure of arrays on the way in: soa[0] is x of the four vertices, and y, z and w stay 0.
    // On the way out the order is out[vertex][component], so lane v of a value stored to component
    // c is out[v][c].
    alignas(16) float soa[4][4] = {};
    memcpy(soa[0], lanes, sizeof lanes);
    memset(out, 0, sizeof out);
    RunGroup(fn, soa, out);
  }
};

// Equal as bit patterns for special values, else within a relative tolerance.
void ExpectLane(float got, float want, float tol, const char* what, int lane) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << " lane " << lane << " got " << got;
  } else if (std::isinf(want) || want == 0.0f || tol == 0.0f) {
    EXPECT_EQ(Bits(got), Bits(want)) << what << " lane " << lane << " got " << got << " want " << want;
  } else {
    EXPECT_NEAR(got, want, std::fabs(want) * tol) << what << " lane " << lane;
  }
}

struct UnaryCase {
  const char* what;
  DWORD slot;
  float lanes[4];
  float (*oracle)(float);
  // Relative to the wanted value; 0 asks for equal bits.
  float tol;
};

float Rcp(float x) { return 1.0f / x; }
// fabs makes -4 give 0.5 and turns -0.0 into +0.0, so both zeros give +infinity.
float Rsq(float x) { return 1.0f / std::sqrt(std::fabs(x)); }
// Floor goes toward minus infinity: -0.25 gives -0.25 - (-1) = 0.75 and -7.5 gives 0.5, where
// truncation would leave negative fractions.
float Frac(float x) { return x - std::floor(x); }

TEST_P(SwvArith, UnaryPrimitivesMatchTheirReference) {
  // 1e-39 is denormal and its reciprocal is past the largest float, so the reference says
  // +infinity and that lane is compared by bits. Lanes such as 4 and 0.01 use the 2e-7 tolerance.
  const UnaryCase cases[] = {
      // The step keeps the estimate where x or it is infinite: +0 for +infinity, +-infinity for +-0.
      {"rcp", SWV_ST_RCP, {kInf, 0.0f, -0.0f, 4.0f}, Rcp, 2e-7f},
      {"rcp", SWV_ST_RCP, {-kInf, 1e-39f, -3.0f, 1234.5f}, Rcp, 2e-7f},
      {"rsq", SWV_ST_RSQ, {0.0f, -0.0f, -4.0f, 0.01f}, Rsq, 2e-7f},
      {"frac", SWV_ST_FRAC, {-0.25f, 3.0f, 2.75f, -7.5f}, Frac, 0.0f},
  };
  for (const UnaryCase& uc : cases) {
    float out[4][4];
    RunLanes([&] {
      SwvOpSlot x = LoadX();
      reinterpret_cast<PFN_SwvGenUnary>(PrimSlot(uc.slot))(&rec->ops, x.op);
      Store(x, 0);
    }, uc.lanes, out);
    for (int v = 0; v < 4; ++v) ExpectLane(out[v][0], uc.oracle(uc.lanes[v]), uc.tol, uc.what, v);
  }
}

TEST_P(SwvArith, RsqOfInfinityIsNaN) {
  const float lanes[4] = {kInf, 1.0f, 16.0f, 0.25f};
  float out[4][4];
  RunLanes([&] {
    SwvOpSlot x = LoadX();
    reinterpret_cast<PFN_SwvGenUnary>(PrimSlot(SWV_ST_RSQ))(&rec->ops, x.op);
    Store(x, 0);
  }, lanes, out);
  // Rsq would say 1 / sqrt(infinity) = 0 here while NaN is expected of the primitive, so lane 0 is
  // kept out of the loop below and out of the table of the test above.
  EXPECT_TRUE(std::isnan(out[0][0]));
  for (int v = 1; v < 4; ++v) ExpectLane(out[v][0], Rsq(lanes[v]), 2e-7f, "rsq", v);
}

// Without the refining mode bit the estimates stand alone.
TEST_P(SwvArith, UnrefinedEstimatesAreTheInstructionsOwn) {
  Begin();
  rec->ops.apSlot[SWV_CG_MODE] = nullptr;
  SwvOpSlot x = Fresh();
  reinterpret_cast<PFN_SwvGenUnary>(PrimSlot(SWV_ST_RCP))(&rec->ops, x.op);
  reinterpret_cast<PFN_SwvGenUnary>(PrimSlot(SWV_ST_RSQ))(&rec->ops, x.op);
  // Nothing is executed: the test looks at the emitted records. Two records for two calls, in call
  // order, mean that neither primitive added a refining step. The mode slot has to be cleared
  // before the calls for that.
  ASSERT_EQ(ulSwvIrCount(&ir), 2u);
  EXPECT_EQ(pSwvIrAt(&ir, 0)->usOpcode, 61);
  EXPECT_EQ(pSwvIrAt(&ir, 1)->usOpcode, 60);
}

TEST_P(SwvArith, ExponentSplitGivesPowerAndFraction) {
  const float lanes[2][4] = {{-0.25f, 200.0f, -200.0f, 3e9f}, {1.5f, -3.75f, 0.0f, 10.0f}};
  for (const auto& in : lanes) {
    float out[4][4];
    RunLanes([&] {
      // x ends as the power and f as the fraction; t1 and t2 are scratch and go back to the
      // allocator before the stores. For -0.25 the floor is -1, so the power is 0.5 and the
      // fraction 0.75.
      SwvOpSlot x = LoadX(), f = Fresh(), t1 = Fresh(), t2 = Fresh();
      reinterpret_cast<PFN_SwvGenSplit>(PrimSlot(SWV_ST_EXP_SPLIT))(&rec->ops, x.op, f.op, t1.op, t2.op);
      vSwvReleaseReg(&t1, &ra);
      vSwvReleaseReg(&t2, &ra);
      Store(x, 0);
      Store(f, 1);
    }, in, out);
    for (int v = 0; v < 4; ++v) {
      const float fl = std::floor(in[v]);
      // Past 2^31 the truncation gives -2^31: the exponent is clamped to -127 (+0.0); the fraction follows.
      const float k = std::fabs(in[v]) >= 2147483648.0f ? -127.0f : std::fmin(127.0f, std::fmax(-127.0f, fl));
      // At k = -127 the biased exponent is 0, which with an empty mantissa is the pattern of 0.0.
      // ldexp(1, -127) would give a denormal instead, so the case is split off. 200 clamps to 127
      // and gives 2^127.
      const float pow2 = k <= -127.0f ? 0.0f : std::ldexp(1.0f, static_cast<int>(k));
      ExpectLane(out[v][0], pow2, 0.0f, "exp power", v);
      if (std::fabs(in[v]) < 2147483648.0f) ExpectLane(out[v][1], in[v] - fl, 0.0f, "exp fraction", v);
    }
  }
}

TEST_P(SwvArith, LogarithmSplitGivesExponentMantissaAndZeroMask) {
  const float lanes[4] = {8.0f, 0.0f, 0.75f, 1e-3f};
  float out[4][4];
  RunLanes([&] {
    SwvOpSlot x = LoadX(), m = Fresh(), t = Fresh(), z = Fresh();
    // z goes in holding -1.0 in each lane, the value expected back in component 0 of the lane
    // whose input is 0.
    dSwvEmit(&e, SWV_X86_MOVAPS, z.op, SwvPoolOperand(SWV_POOL_MINUS_ONE));
    reinterpret_cast<PFN_SwvGenSplit>(PrimSlot(SWV_ST_LOG_SPLIT))(&rec->ops, x.op, m.op, t.op, z.op);
    vSwvReleaseReg(&t, &ra);
    vSwvReleaseReg(&z, &ra);
    Store(x, 0);
    Store(m, 1);
  }, lanes, out);
  DWORD mask[4];
  // The lane mask is not stored through o0: it is read from byte 32 of the register copy, after
  // the run has filled it.
  memcpy(mask, Copy() + 32, sizeof mask);
  for (int v = 0; v < 4; ++v) {
    if (lanes[v] == 0.0f) {
      EXPECT_EQ(out[v][0], -1.0f) << v;  // Z
      EXPECT_EQ(mask[v], 0u) << v;
      continue;
    }
    int exp;
    const float frac = std::frexp(lanes[v], &exp);  // x = frac * 2^exp, frac in [0.5, 1)
    // frexp's fraction lies in [0.5, 1) but the split's mantissa in [1, 2), so the exponent is one
    // less and the mantissa doubled: 8 = 0.5 * 2^4 becomes exponent 3 and mantissa 1.0, and 0.75
    // becomes -1 and 1.5.
    EXPECT_EQ(out[v][0], static_cast<float>(exp - 1)) << v;
    EXPECT_EQ(out[v][1], frac * 2.0f) << v;
    EXPECT_EQ(mask[v], 0xFFFFFFFFu) << v;
  }
}

// Relations 0-5 against 0.0 with a NaN lane; 6 and 7 are never true.
TEST_P(SwvArith, CompareByRelation) {
  const float lanes[4] = {-1.0f, 0.0f, 2.0f, kNaN};
  // NaN is settled before the switch because C++ comparisons would say false for relations 2 and
  // 3. Those count as "not less" and "not less or equal", which hold for a NaN, while 4 and 5 are
  // plain comparisons and fail.
  auto holds = [](DWORD r, float a) {
    if (std::isnan(a)) return r == 0 || r == 2 || r == 3;  // unordered: the negated predicates are true
    switch (r) {
      case 0: return a != 0.0f;
      case 1: return a == 0.0f;
      case 2: return a >= 0.0f;
      case 3: return a > 0.0f;
      case 4: return a <= 0.0f;
      case 5: return a < 0.0f;
      default: return false;
    }
  };
  for (DWORD r = 0; r < 8; ++r) {
    float out[4][4];
    RunLanes([&] {
      SwvOpSlot x = LoadX();
      reinterpret_cast<PFN_SwvGenCompare>(PrimSlot(SWV_ST_COMPARE))(&rec->ops, x.op, SwvPoolOperand(SWV_POOL_ZERO),
                                                                     r);
      Store(x, 0);
    }, lanes, out);
    for (int v = 0; v < 4; ++v) EXPECT_EQ(Bits(out[v][0]), holds(r, lanes[v]) ? 0xFFFFFFFFu : 0u) << r << " " << v;
  }
}

// Floor and nearest (ties to even), clamped to the float-constant file first; the index is times 16.
TEST_P(SwvArith, AddressWriteFloorsOrRoundsAndClamps) {
  // One index past the file in either direction is the clamp: with 256 constants 1e6 would become
  // 257, stored as 4112, and -1e6 would become -4112. In the last row -0.25 floors to -1 and gives
  // -16, where truncation would give 0.
  const LONG L5 = static_cast<LONG>(ctx->aulLimits[SWV_L_FLOAT_CONSTS]);
  const struct {
    DWORD round;
    float lanes[4];
    LONG want[4];
  } rows[] = {
      {0, {-1.5f, 2.0f, 2.5f, 1e6f}, {-32, 32, 32, (L5 + 1) * 16}},
      {1, {-1.5f, 2.0f, 2.5f, -1e6f}, {-32, 32, 32, -(L5 + 1) * 16}},
      {0, {-0.25f, 0.0f, 3.75f, -3.0f}, {-16, 0, 48, -48}},
  };
  for (const auto& row : rows) {
    float out[4][4];
    RunLanes([&] {
      SwvOpSlot x = LoadX();
      // The primitive writes its four indices straight to o0.x in the register file, so x is
      // released without a Store and the lanes are read back as integers.
      reinterpret_cast<PFN_SwvGenAddrLoad>(PrimSlot(SWV_ST_ADDR_LOAD))(
          &rec->ops, x.op, SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_OUTPUT, 0)))),
          row.round);
      vSwvReleaseReg(&x, &ra);
    }, row.lanes, out);
    for (int v = 0; v < 4; ++v) {
      LONG got;
      memcpy(&got, &out[v][0], 4);
      EXPECT_EQ(got, row.want[v]) << row.round << " lane " << v;
    }
  }
}

// Four rows into four component registers, and a row's components broadcast.
TEST_P(SwvArith, TransposeAndSplatComponents) {
  alignas(16) float rows[4][4];
  // 10r + c makes the sixteen values distinct, so an element that lands in the wrong place shows
  // up: row 2, component 3 is 23.
  for (DWORD r = 0; r < 4; ++r)
    for (DWORD c = 0; c < 4; ++c) rows[r][c] = 10.0f * r + c;
  for (DWORD tuning : {0u, SWV_TUNE_PSHUFD}) {
    // pshufd is an SSE2 instruction, so its form is left out at a level without that capability.
    if (tuning && !(GetParam().caps & SWV_CAP_SSE2)) continue;
    const DWORD saved = e.ulTuning;
    e.ulTuning = (saved & ~SWV_TUNE_PSHUFD) | tuning;
    float out[4][4];
    const float none[4] = {};
    for (int form = 0; form < 2; ++form) {
      // The address of rows travels through the batch record: Set puts it at 0x10 and the emitted
      // MOV loads it from there into the pointer register that the row operands are based on.
      Set<const void*>(0x10, rows);
      RunLanes([&] {
        SwvOpSlot d[4] = {Fresh(), Fresh(), Fresh(), Fresh()}, t = Fresh();
        SwvOperand D[4] = {d[0].op, d[1].op, d[2].op, d[3].op};
        dSwvEmit(&e, SWV_X86_MOV, SwvRegOperand(SWV_REG_PTR | 2), SwvMemOperand(SWV_REG_BATCH, 0x10));
        if (form == 0) {
          SwvOperand R[4];
          for (DWORD r = 0; r < 4; ++r) R[r] = SwvMemOperand(SWV_REG_PTR | 2, static_cast<LONG>(16 * r));
          vSwvGenTranspose4(&rec->ops, R, D, t.op);
        } else {
          vSwvGenSplatComponents(&rec->ops, 4, SwvMemOperand(SWV_REG_PTR | 2, 16), D);
        }
        vSwvReleaseReg(&t, &ra);
        for (DWORD c = 0; c < 4; ++c) Store(d[c], c);
      }, none, out);
      // Transposed, register c holds component c of the four rows, so vertex v gets row v back.
      // Broadcast from byte 16, which is row 1, each vertex gets the same row: component 2 is 12
      // in every lane.
      for (DWORD v = 0; v < 4; ++v)
        for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(out[v][c], form == 0 ? rows[v][c] : rows[1][c]) << form << v << c;
    }
    e.ulTuning = saved;
  }
}

// A loop counter as index is the same in every lane: slots 4 and 6 read c[1 + L0] whole or by component and
// splat it; the counter past the file reads the spare zero register.
TEST_P(SwvArith, UniformGathersThroughTheLoopCounter) {
  const DWORD kCounter = 1u << 10;  // relative through the innermost loop's counter
  for (DWORD c = 0; c < 4; ++c) {
    const float v = 10.0f + static_cast<float>(c);
    memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_FLOAT, 3, c)), &v, 4);
  }
  // Register 1 plus a counter of 2 is c[3], filled above with 10 to 13. A counter of 1000 is past
  // the file and must give 0 in each component.
  for (DWORD counter : {2u, 1000u}) {
    memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_LOOP, 0, 0)), &counter, 4);
    Set<DWORD>(0x960, 1);  // one loop open
    for (DWORD slot : {SWV_ST_GATHER_VEC4, SWV_ST_GATHER}) {
      float out[4][4];
      const float none[4] = {};
      RunLanes([&] {
        SwvOpSlot d[4] = {Fresh(), Fresh(), Fresh(), Fresh()};
        // The slot's register name is the base the gather starts from, so it is set before the
        // call; the counter comes on top of it.
        for (DWORD c = 0; c < 4; ++c) d[c].ulIlReg = ulSwvIlReg(SWV_RT_FLOAT, 1, c);
        if (slot == SWV_ST_GATHER_VEC4) {
          reinterpret_cast<PFN_SwvGenGatherVec4>(PrimSlot(slot))(&rec->ops, d, kCounter);
        } else {
          for (DWORD c = 0; c < 4; ++c)
            reinterpret_cast<LONG (*)(SwvCodegenOps*, SwvRegSlot*, DWORD)>(PrimSlot(slot))(&rec->ops, &d[c], kCounter);
        }
        for (DWORD c = 0; c < 4; ++c) Store(d[c], c);
      }, none, out);
      for (DWORD v = 0; v < 4; ++v)
        for (DWORD c = 0; c < 4; ++c)
          EXPECT_EQ(out[v][c], counter == 2 ? 10.0f + static_cast<float>(c) : 0.0f) << slot << " " << counter << v << c;
    }
  }
}

// Every primitive of the SSE level disassembles free of SSE2.
TEST_P(SwvArith, SseLevelCodeIsFreeOfSse2) {
  Begin();
  Prologue();
  SwvOpSlot x = Fresh(), f = Fresh(), t1 = Fresh(), t2 = Fresh();
  const SwvOperand A = SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_OUTPUT, 0))));
  for (DWORD round : {0u, 1u}) reinterpret_cast<PFN_SwvGenAddrLoad>(PrimSlot(SWV_ST_ADDR_LOAD))(&rec->ops, x.op, A, round);
  reinterpret_cast<PFN_SwvGenSplit>(PrimSlot(SWV_ST_EXP_SPLIT))(&rec->ops, x.op, f.op, t1.op, t2.op);
  reinterpret_cast<PFN_SwvGenSplit>(PrimSlot(SWV_ST_LOG_SPLIT))(&rec->ops, x.op, f.op, t1.op, t2.op);
  for (DWORD slot : {SWV_ST_RCP, SWV_ST_RSQ, SWV_ST_FRAC})
    reinterpret_cast<PFN_SwvGenUnary>(PrimSlot(slot))(&rec->ops, x.op);
  reinterpret_cast<PFN_SwvGenCompare>(PrimSlot(SWV_ST_COMPARE))(&rec->ops, x.op, f.op, 2);
  LoopEnd();
  Build();
  bool bSse2 = false;
  for (const std::string& line : Disassembly()) bSse2 |= NeedsSse2(line);
  // An equality, not just a ban: at the SSE2 level at least one instruction must need SSE2, which
  // also shows that NeedsSse2 can find one.
  EXPECT_EQ(bSse2, (GetParam().caps & SWV_CAP_SSE2) != 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvArith, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
