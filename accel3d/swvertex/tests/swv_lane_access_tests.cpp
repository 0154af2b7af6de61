// Registers addressed per lane through a temporary: gathers and scatters lane by lane, with indices
// outside the file (past its end or below 0) reaching register 0; the address-register write.
#include <gtest/gtest.h>

#include "swv_gen_rig.h"

using namespace swvtest;

namespace {

constexpr DWORD kMov = 71;
constexpr DWORD kPcmpgtd = 126;
inline DWORD A(DWORD n) { return ulSwvIlReg(SWV_RT_ADDRESS, n); }

class SwvLaneAccess : public GenRig {
 protected:
  // Source k of an instruction addressed through r<idx>.<comp>, offset by the register number.
  static Il& PerLane(Il& i, DWORD k, DWORD idx, DWORD comp = 0) {
    DWORD* s = pSwvIlSource(i.in, k);
    s[2] = 2;
    s[3] = idx | comp << 16;
    return i;
  }
  static Il& PerLaneDest(Il& i, DWORD idx, DWORD comp = 0) {
    i.in.aulWord[5] = 2;
    i.in.aulWord[6] = idx | comp << 16;
    return i;
  }
  // v<r>.x lane k holds 100 r + k; v1.y holds the indices.
  void Files(const DWORD (&indices)[4]) {
    for (DWORD r = 0; r < kInputs; ++r) {
      const DWORD v[4] = {100 * r, 100 * r + 1, 100 * r + 2, 100 * r + 3};
      Input(r, 0, v);
    }
    Input(1, 1, indices);
  }
  bool Sse() const { return GetParam().caps == kSse; }
};

// o0.x := v[r3.x + base].x, r3 := the index lanes.
TEST_P(SwvLaneAccess, GatherReadsEachLanesRegisterAndBoundsTheIndexUnsigned) {
  struct Row {
    DWORD base;
    DWORD idx[4];
    DWORD want[4];
  } rows[] = {
      {0, {2, 1, 0, 1}, {200, 101, 2, 103}},
      {1, {0, 1, 0xFFFFFFFF, 1000}, {100, 201, 2, 3}},      // 1 - 1 is register 0; 1001 is past the end
      {2, {0xFFFFFFFE, 0x80000000, 0, 0x7FFFFFFF}, {0, 1, 202, 3}},  // far below 0 and far past the end
  };
  for (const Row& row : rows) {
    Files(row.idx);
    Il load(kMov, O(0), Codes(1, 0, 0, 0));
    load.src(0, V(row.base), Swz(0, 0, 0, 0));
    PerLane(load, 0, 3);
    const std::vector<SwvIlInstr> program = {Il(kMov, R(3), kAll).src(0, V(1), Swz(1, 1, 1, 1)), load};
    if (Sse()) {
      EXPECT_EQ(Compile(program), SWV_ERR_UNSUPPORTED);
      return;
    }
    Run(program);
    for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(out[l][0], row.want[l]) << "base " << row.base << " lane " << l;
  }
}

// A constant selector reads no register, whatever the index.
TEST_P(SwvLaneAccess, ConstantSelectorsOfAPerLaneSourceReadNothing) {
  Files({0, 0, 0, 0});
  Il load(kMov, O(0), Codes(1, 1, 0, 0));
  load.src(0, V(0), Swz(4, 5, 0, 0));
  PerLane(load, 0, 3);
  Run({Il(kMov, R(3), kAll).src(0, V(1), Swz(1, 1, 1, 1)), load});
  for (DWORD l = 0; l < 4; ++l) {
    EXPECT_EQ(Out(l, 0), 0.0f);
    EXPECT_EQ(Out(l, 1), 1.0f);
  }
}

// r[r3.x + 1].x := v0.x; lanes of r1 and r2 not addressed keep v2.x; an index out of range writes r0.
TEST_P(SwvLaneAccess, ScatterWritesEachLanesRegisterOnly) {
  Files({0, 1, 0xFFFFFFFF, 0x40000000});
  Il store(kMov, R(1), Codes(1, 0, 0, 0));
  store.src(0, V(0), Swz(0, 0, 0, 0));
  PerLaneDest(store, 3);
  const std::vector<SwvIlInstr> program = {
      Il(kMov, R(3), kAll).src(0, V(1), Swz(1, 1, 1, 1)),
      Il(kMov, R(0), kAll).src(0, V(2)),
      Il(kMov, R(1), kAll).src(0, V(2)),
      Il(kMov, R(2), kAll).src(0, V(2)),
      store,
      Il(kMov, O(0), Codes(1, 0, 0, 0)).src(0, R(0), Swz(0, 0, 0, 0)),
      Il(kMov, O(0), Codes(0, 1, 0, 0)).src(0, R(1), Swz(0, 0, 0, 0)),
      Il(kMov, O(0), Codes(0, 0, 1, 0)).src(0, R(2), Swz(0, 0, 0, 0)),
  };
  if (Sse()) {
    EXPECT_EQ(Compile(program), SWV_ERR_UNSUPPORTED);
    return;
  }
  Run(program);
  // lane: r0.x, r1.x, r2.x
  const DWORD want[4][3] = {{200, 0, 200}, {201, 201, 1}, {2, 202, 202}, {3, 203, 203}};
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 3; ++c) EXPECT_EQ(out[l][c], want[l][c]) << "lane " << l << " register " << c;
}

// The same scatter inside "if v0.z != 0" that holds lanes 1 and 3: their addressed registers keep v2.x.
TEST_P(SwvLaneAccess, ScatterInsideAConditionalRegionKeepsHeldLanes) {
  if (Sse()) GTEST_SKIP() << "per-lane operands are refused at the SSE level";
  Files({0, 1, 0xFFFFFFFF, 0x40000000});
  const float cond[4] = {1, 0, 1, 0};
  Input(0, 2, cond);
  Il store(kMov, R(1), Codes(1, 0, 0, 0));
  store.src(0, V(0), Swz(0, 0, 0, 0));
  PerLaneDest(store, 3);
  Run({
      Il(kMov, R(3), kAll).src(0, V(1), Swz(1, 1, 1, 1)),
      Il(kMov, R(0), kAll).src(0, V(2)),
      Il(kMov, R(1), kAll).src(0, V(2)),
      Il(kMov, R(2), kAll).src(0, V(2)),
      Il(112).src(0, V(0), Swz(2, 2, 2, 2)),
      store,
      Il(41),
      Il(kMov, O(0), Codes(1, 0, 0, 0)).src(0, R(0), Swz(0, 0, 0, 0)),
      Il(kMov, O(0), Codes(0, 1, 0, 0)).src(0, R(1), Swz(0, 0, 0, 0)),
      Il(kMov, O(0), Codes(0, 0, 1, 0)).src(0, R(2), Swz(0, 0, 0, 0)),
  });
  const DWORD want[4][3] = {{200, 0, 200}, {201, 201, 201}, {2, 202, 202}, {203, 203, 203}};
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 3; ++c) EXPECT_EQ(out[l][c], want[l][c]) << "lane " << l << " register " << c;
}

// a0.x := v0.x floored or rounded, clamped, times 16: read back as integer lanes.
TEST_P(SwvLaneAccess, AddressRegisterWriteStoresScaledIndices) {
  const float x[4] = {-1.5f, 2.5f, 3.0f, 1e6f};
  Input(0, 0, x);
  const LONG limit = static_cast<LONG>(ctx->aulLimits[SWV_L_FLOAT_CONSTS] + 1) * 16;
  for (DWORD round : {0u, 1u}) {
    Run({Il(kMov, A(0), Codes(1, 0, 0, 0), round).src(0, V(0), Swz(0, 0, 0, 0)),
         Il(kMov, O(0), Codes(1, 0, 0, 0)).src(0, A(0), Swz(0, 0, 0, 0))});
    const LONG want[4] = {-32, round ? 32 : 32, 48, limit};
    for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(static_cast<LONG>(out[l][0]), want[l]) << "round " << round << " lane " << l;
  }
}

// o0 := c[a0.x + 1] + c[a0.x + 1]: each lane reads its own constant, an index outside the file (below 0 here)
// reads the spare zero register; the four components come from one load of each lane's register, and the
// second read of each component from the cache.
TEST_P(SwvLaneAccess, RelativeConstantsPerLaneAndTheirCache) {
  const float x[4] = {0.0f, 1.0f, 2.0f, -5.0f};
  Input(0, 0, x);
  Const(1, 1, 2, 3, 4);
  Const(2, 10, 20, 30, 40);
  Const(3, 100, 200, 300, 400);
  auto rel = [](Il i, DWORD k) {
    DWORD* s = pSwvIlSource(i.in, k);
    s[2] = 1;
    s[3] = 0;  // a0.x
    return i;
  };
  Run({Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 0, 0, 0)),
       rel(Il(kMov, R(0), kAll).src(0, C(1)), 0),
       rel(Il(3, O(0), kAll).src(0, R(0)).src(1, C(1)), 1)});
  const float want[4][4] = {{2, 4, 6, 8}, {20, 40, 60, 80}, {200, 400, 600, 800}, {0, 0, 0, 0}};
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(Out(l, c), want[l][c]) << "lane " << l << " component " << c;
  EXPECT_EQ(Count(SWV_X86_MOVUPS), 4u) << "one load per lane";
  EXPECT_EQ(Count(86), 0u) << "no component loads";
}

// o0.y := c[r3.x + 1].y per lane (the 1 as the source's offset); an index outside the file reads c0.
TEST_P(SwvLaneAccess, FloatConstantsPerLaneThroughATemporary) {
  Files({2, 0, 0xFFFFFFFE, 256});  // 1 + 256 is past the spare zero register that ends the file
  Const(0, 7, 8, 9, 10);
  Const(1, 1, 2, 3, 4);
  Const(3, 100, 200, 300, 400);
  Il load(kMov, O(0), Codes(0, 1, 0, 0));
  load.src(0, C(0), Swz(1, 1, 1, 1));
  PerLane(load, 0, 3);
  pSwvIlSource(load.in, 0)[2] |= 1u << 2;
  const std::vector<SwvIlInstr> program = {Il(kMov, R(3), kAll).src(0, V(1), Swz(1, 1, 1, 1)), load};
  if (Sse()) {
    EXPECT_EQ(Compile(program), SWV_ERR_UNSUPPORTED);
    return;
  }
  Run(program);
  const float want[4] = {200, 2, 8, 8};
  for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(Out(l, 1), want[l]) << "lane " << l;
}

// c[a0.x + 1] read one component per instruction: three components make one load of each lane's register,
// which the later reads find in the cache; two stay loads of single components.
TEST_P(SwvLaneAccess, WholeRegisterLoadWhenMoreThanTwoComponentsAreRead) {
  const float x[4] = {0.0f, 1.0f, 2.0f, 0.0f};
  Input(0, 0, x);
  Const(1, 1, 2, 3, 4);
  Const(2, 10, 20, 30, 40);
  Const(3, 100, 200, 300, 400);
  for (DWORD n : {3u, 2u}) {
    std::vector<SwvIlInstr> program = {Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 0, 0, 0))};
    for (DWORD c = 0; c < n; ++c) {
      Il read = Il(kMov, O(0), Codes(c == 0, c == 1, c == 2, 0)).src(0, C(1), Swz(c, c, c, c));
      pSwvIlSource(read.in, 0)[2] = 1;  // relative through a0.x
      program.push_back(read);
    }
    Run(program);
    for (DWORD l = 0; l < 4; ++l)
      for (DWORD c = 0; c < n; ++c) EXPECT_EQ(Out(l, c), (l == 3 ? 1.0f : std::pow(10.0f, l)) * (c + 1)) << n;
    EXPECT_EQ(Count(SWV_X86_MOVUPS), n == 3 ? 4u : 0u) << n;
    EXPECT_EQ(Count(86), n == 3 ? 0u : 4 * n) << n;
  }
}

// r[a0.x + 1] read and written: each lane its own temporary, an index outside the file reaching r0.
TEST_P(SwvLaneAccess, TemporariesThroughTheAddressRegister) {
  Input(0, 0, {0.0f, 1.0f, -1.0f, -5.0f});
  Input(1, 0, {10.0f, 20.0f, 30.0f, 40.0f});
  Input(1, 1, {10.0f, 20.0f, 30.0f, 40.0f});
  Input(2, 0, {200.0f, 201.0f, 202.0f, 203.0f});
  const DWORD ones = Swz(5, 5, 5, 5);
  std::vector<SwvIlInstr> program = {Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 0, 0, 0)),
                                     Il(kMov, R(0)).src(0, V(1)), Il(3, R(1)).src(0, R(0)).src(1, V(1), ones),
                                     Il(3, R(2)).src(0, R(1)).src(1, V(1), ones)};
  Il read(kMov, O(0), Codes(1, 0, 0, 0));
  read.src(0, R(0), Swz(0, 0, 0, 0));
  pSwvIlSource(read.in, 0)[2] = 1 | 1u << 2;  // relative through a0.x, offset 1
  program.push_back(read);
  Il write(kMov, R(0), Codes(0, 1, 0, 0));
  write.src(0, V(2), Swz(0, 0, 0, 0));
  write.in.aulWord[5] = 1;
  write.in.aulWord[6] = 1u << 19;  // a0.x, offset 1
  program.push_back(write);
  for (DWORD n = 0; n < 3; ++n)
    program.push_back(Il(kMov, O(0), Codes(0, n == 0, n == 1, n == 2)).src(0, R(n), Swz(1, 1, 1, 1)));
  if (Sse()) {
    EXPECT_EQ(Compile(program), SWV_ERR_UNSUPPORTED);
    return;
  }
  Run(program);
  const float read_[4] = {11, 22, 30, 40};
  for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(Out(l, 0), read_[l]) << "read lane " << l;
  // r0.y, r1.y, r2.y: v2.x landed in r1 lane 0, r2 lane 1 and r0 lanes 2-3 only.
  const float want[3][4] = {{10, 20, 202, 203}, {200, 21, 31, 41}, {12, 201, 32, 42}};
  for (DWORD n = 0; n < 3; ++n)
    for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(Out(l, n + 1), want[n][l]) << "r" << n << " lane " << l;
}

// Slot 4 under the SSE2 gather's tuning bits: the same lanes as the lane-by-lane sequence, from one index
// vector (one movss and three addss a component); an index past the file reads the spare zero register.
TEST_P(SwvLaneAccess, TuningBitGatherReadsTheSameLanes) {
  if (Sse()) GTEST_SKIP() << "SSE2 tuning bits";
  const float x[4] = {2.0f, 0.0f, 400.0f, -5.0f};
  Input(0, 0, x);
  Const(1, 1, 2, 3, 4);
  Const(3, 100, 200, 300, 400);
  std::vector<SwvIlInstr> program = {Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 0, 0, 0))};
  for (DWORD c = 0; c < 2; ++c) {
    Il read = Il(kMov, O(0), Codes(c == 0, c == 1, 0, 0)).src(0, C(1), Swz(c, c, c, c));
    pSwvIlSource(read.in, 0)[2] = 1;  // relative through a0.x
    program.push_back(read);
  }
  const DWORD saved = e.ulTuning;
  for (DWORD tuning : {0u, SWV_TUNE_GATHER, SWV_TUNE_GATHER_NEAR}) {
    e.ulTuning = (saved & ~(SWV_TUNE_GATHER | SWV_TUNE_GATHER_NEAR)) | tuning;
    Run(program);
    const float want[4][2] = {{100, 200}, {1, 2}, {0, 0}, {0, 0}};
    for (DWORD l = 0; l < 4; ++l)
      for (DWORD c = 0; c < 2; ++c) EXPECT_EQ(Out(l, c), want[l][c]) << tuning << " lane " << l << " component " << c;
    EXPECT_EQ(Count(82), tuning ? 6u : 0u) << tuning;
  }
  e.ulTuning = saved;
}

// At the SSE2 level the address-register write computes the offset vector of c[a0.x + 1] once, before the
// reads (the index cache gives it to both); a second write of a0.x drops it and computes the new one, so the
// read after it sees the new lanes. The SSE level computes nothing ahead.
TEST_P(SwvLaneAccess, AddressWriteComputesTheComingOffsetsOnce) {
  const float first[4] = {2.0f, 0.0f, 1.0f, -5.0f};
  const float second[4] = {0.0f, 1.0f, 2.0f, 0.0f};
  Input(0, 0, first);
  Input(0, 1, second);
  Const(1, 1, 2, 3, 4);
  Const(2, 10, 20, 30, 40);
  Const(3, 100, 200, 300, 400);
  auto read = [](DWORD c) {
    Il i = Il(kMov, O(0), Codes(c == 0, c == 1, c == 2, 0)).src(0, C(1), Swz(c, c, c, c));
    pSwvIlSource(i.in, 0)[2] = 1;  // relative through a0.x
    return i;
  };
  const DWORD saved = e.ulTuning;
  e.ulTuning = Sse() ? 0 : saved | SWV_TUNE_GATHER;
  // o0.w := v[a0.x].y, an input through lane 0's index: the cached vector's first lane serves it.
  const float v2y[4] = {7, 8, 9, 10};
  Input(2, 1, v2y);
  Il input = Il(kMov, O(0), Codes(0, 0, 0, 1)).src(0, V(0), Swz(1, 1, 1, 1));
  pSwvIlSource(input.in, 0)[2] = 1;
  Run({Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 0, 0, 0)),
       Il(3, R(1), Codes(1, 0, 0, 0)).src(0, V(1)).src(1, V(1)), read(0), read(1), input,
       Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(1, 1, 1, 1)), read(2)});
  e.ulTuning = saved;
  const float want[4][4] = {{100, 200, 3, 7}, {1, 2, 30, 8}, {10, 20, 300, 9}, {0, 0, 3, 10}};
  for (DWORD l = 0; l < 4; ++l)
    for (DWORD c = 0; c < 4; ++c) EXPECT_EQ(Out(l, c), want[l][c]) << "lane " << l << " component " << c;
  if (Sse()) return;
  EXPECT_EQ(Count(kPcmpgtd), 3u) << "one bound check per relative source after each address write";
  DWORD firstBound = 0, firstAdd = 0;
  for (DWORD i = 0; i < body.size(); ++i) {
    if (!firstBound && body[i].usOpcode == kPcmpgtd) firstBound = i + 1;
    if (!firstAdd && body[i].usOpcode == SWV_X86_ADDPS) firstAdd = i + 1;
  }
  EXPECT_LT(firstBound, firstAdd) << "computed at the write, ahead of the instruction that follows it";
}

// Tuning bit 0x2 alone: a read soon after the address write takes the vector form; one that comes more than
// 20 instructions after the write, whose offsets the cache holds from back there, takes the lane-by-lane
// sequence. Both read the same lanes.
TEST_P(SwvLaneAccess, NearTuningBitProbesTheAgeOfTheCachedOffsets) {
  if (Sse()) GTEST_SKIP() << "SSE2 tuning bits";
  const float x[4] = {2.0f, 0.0f, 1.0f, -5.0f};
  Input(0, 0, x);
  Const(1, 1, 2, 3, 4);
  Const(2, 10, 20, 30, 40);
  Const(3, 100, 200, 300, 400);
  Il read = Il(kMov, O(0), Codes(1, 0, 0, 0)).src(0, C(1), Swz(0, 0, 0, 0));
  pSwvIlSource(read.in, 0)[2] = 1;  // relative through a0.x
  const Il filler = Il(3, R(1), kAll).src(0, V(1)).src(1, V(2));
  const DWORD saved = e.ulTuning;
  e.ulTuning = (saved & ~SWV_TUNE_GATHER) | SWV_TUNE_GATHER_NEAR;
  for (DWORD fillers : {0u, 4u}) {
    std::vector<SwvIlInstr> program = {Il(kMov, A(0), Codes(1, 0, 0, 0)).src(0, V(0), Swz(0, 0, 0, 0))};
    for (DWORD n = 0; n < fillers; ++n) program.push_back(filler);
    program.push_back(read);
    Run(program);
    const float want[4] = {100, 1, 10, 0};
    for (DWORD l = 0; l < 4; ++l) EXPECT_EQ(Out(l, 0), want[l]) << fillers << " lane " << l;
    EXPECT_EQ(Count(82), fillers ? 0u : 3u) << fillers << " fillers: addss of the vector form";
  }
  e.ulTuning = saved;
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvLaneAccess, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
