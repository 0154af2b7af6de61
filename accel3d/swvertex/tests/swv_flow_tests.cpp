// Control flow per lane, run at both levels: routines of fetch, generated IL control flow and stores, with
// the lane counters read back from the batch record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>

#include "swv_frame_rig.h"
#include "swvertex/swv_flow.h"
#include "swvertex/swv_parse.h"

using namespace swvtest;

namespace {

enum : DWORD {
  kBreak = 6, kBreakIf = 7, kCall = 8, kCallBool = 9, kElse = 39, kEndIf = 41, kEndLoop = 42, kEndMain = 43,
  kFunc = 50, kIfc = 52, kIfBool = 53, kLoop = 62, kEndFunc = 83, kWhile = 113, kRet = 115, kRetZero = 116
};

SwvIlInstr Il(DWORD op, DWORD control = 0) {
  SwvIlInstr in;
  vSwvInitDefaultInstr(&in);
  in.aulWord[1] = op << 10;
  in.aulWord[2] = control;
  return in;
}
void Src(SwvIlInstr& in, DWORD k, DWORD reg, DWORD c) {
  pSwvIlSource(in, k)[0] = reg;
  pSwvIlSource(in, k)[1] = c << 2 | c << 6 | c << 10 | c << 14;
}

class SwvFlow : public FrameRig {
 protected:
  void Gen(const SwvIlInstr& in) {
    reinterpret_cast<PFN_SwvOpGen>(rec->ops.apSlot[SWV_CG_OPCODE + ulSwvIlOpcode(in)])(&rec->ops, &in);
  }
  // if (v0.x relation v0.y)
  void Ifc(DWORD rel) {
    SwvIlInstr in = Il(kIfc, rel);
    Src(in, 0, ulSwvIlReg(SWV_RT_INPUT, 0), 0);
    Src(in, 1, ulSwvIlReg(SWV_RT_INPUT, 0), 1);
    Gen(in);
  }
  // o0.x = v0.c, or o0.x + 1 when c is 4.
  void SetOutX(DWORD c) {
    SwvIlInstr in = Il(71);
    in.aulWord[0] = ulSwvIlReg(SWV_RT_OUTPUT, 0);
    in.aulWord[1] |= 1;
    const DWORD src[4] = {c < 4 ? ulSwvIlReg(SWV_RT_INPUT, 0) : ulSwvIlReg(SWV_RT_OUTPUT, 0),
                          (c & 3) << 2 | (c & 3) << 6 | (c & 3) << 10 | (c & 3) << 14, 0, 0};
    SwvOpSlot s{};
    vSwvLoadSource(rec, src, 0, &s, SWV_VALUE_FLOAT);
    InRegister(s);
    if (c == 4) dSwvEmit(&e, SWV_X86_ADDPS, s.op, SwvPoolOperand(SWV_POOL_ONE));
    lSwvStoreResult(&s, rec, &in, 1);
  }
  Routine Build(const std::function<void()>& body) {
    Begin();
    e.alCfState[SWV_CF_FUNCTION_LABEL] = SWV_LABEL_MAIN;
    Prologue();
    Fetch();
    body();
    vSwvRegAllocFlush(&ra);
    WriteOutput0();
    LoopEnd();
    return FrameRig::Build();
  }
  // Groups of v0 (x, y, z, w rows of four lanes); o0.x starts at 0.
  std::vector<float> RunX(Routine fn, const std::vector<std::array<std::array<float, 4>, 4>>& groups) {
    alignas(16) float soa[2][4][4];
    for (size_t g = 0; g < groups.size(); ++g)
      for (DWORD c = 0; c < 4; ++c)
        for (DWORD v = 0; v < 4; ++v) soa[g][c][v] = groups[g][c][v];
    memset(Copy() + Key(ulSwvIlReg(SWV_RT_OUTPUT, 0)), 0, 16);
    float out[8][4] = {};
    Set<const void*>(0x000, soa);
    Set<void*>(0x0C0, out);
    Set<DWORD>(0x100, 16);
    Run(fn, 4 * static_cast<DWORD>(groups.size()));
    std::vector<float> x;
    for (size_t v = 0; v < 4 * groups.size(); ++v) x.push_back(out[v][0]);
    return x;
  }
  void ExpectCountersClear() {
    for (LONG off = SWV_BR_IF; off <= static_cast<LONG>(SWV_BR_LANE_MASK); off += 16)
      for (LONG v = 0; v < 4; ++v) EXPECT_EQ(Get<DWORD>(off + 4 * v), 0u) << std::hex << off << " lane " << v;
    EXPECT_EQ(Get<DWORD>(SWV_BR_LOOP_DEPTH), 0u);
  }
};

using Group = std::array<std::array<float, 4>, 4>;
const Group kLanes = {{{0, 1, 2, 3}, {1.5f, 1.5f, 1.5f, 1.5f}, {10, 11, 12, 13}, {20, 21, 22, 23}}};

// x < y holds in lanes 0-1: they take the then-part, lanes 2-3 the else-part; all counters end at 0.
TEST_P(SwvFlow, IfElseEndRunsEachLaneOnce) {
  Routine fn = Build([&] {
    Ifc(5);
    SetOutX(2);
    Gen(Il(kElse));
    SetOutX(3);
    Gen(Il(kEndIf));
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{10, 11, 22, 23}));
  ExpectCountersClear();
}

// The zero forms compare with 0.0 whatever source 1 held: -0.0 counts as zero, NaN as not zero.
TEST_P(SwvFlow, ZeroFormsTreatNegativeZeroAsZeroAndNanAsNot) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Group lanes = {{{-0.0f, nan, 0.0f, 2.0f}, {5, 5, 5, 5}, {0, 0, 0, 0}, {0, 0, 0, 0}}};
  const struct {
    DWORD op;
    std::vector<float> taken;  // o0.x: 1 where the if's body ran
  } rows[] = {{111, {1, 0, 1, 0}}, {112, {0, 1, 0, 1}}};
  for (const auto& row : rows) {
    Routine fn = Build([&] {
      SwvIlInstr in = Il(row.op, 5);  // a relation the zero forms must not use
      Src(in, 0, ulSwvIlReg(SWV_RT_INPUT, 0), 0);
      Src(in, 1, ulSwvIlReg(SWV_RT_INPUT, 0), 1);  // 5.0, which the zero forms replace
      Gen(in);
      SetOutX(4);
      Gen(Il(kEndIf));
    });
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY) << row.op;
    EXPECT_EQ(RunX(fn, {lanes}), row.taken) << row.op;
    ExpectCountersClear();
  }
}

// Nested: lane 3 held by the outer if goes 1, 2, 1 and keeps its value.
TEST_P(SwvFlow, NestedIfKeepsHeldLanesOff) {
  Routine fn = Build([&] {
    Ifc(4);  // x <= 1.5: lanes 0-1
    Ifc(2);  // x >= 1.5: none of them
    SetOutX(2);
    Gen(Il(kElse));
    SetOutX(3);
    Gen(Il(kEndIf));
    Gen(Il(kEndIf));
  });
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{20, 21, 0, 0}));
  ExpectCountersClear();
}

class SwvLoopFlow : public SwvFlow {
 protected:
  // loop over i0 = {count, start, step}: o0.x += 1 and i0's counter summed into o0.y lane 0.
  Routine CountedLoop(bool bBreakInLow) {
    return Build([&] {
      SwvIlInstr loop = Il(kLoop);
      Src(loop, 0, ulSwvIlReg(SWV_RT_INT, 0), 0);
      Gen(loop);
      if (bBreakInLow) {
        Ifc(5);
        Gen(Il(kBreak));
        Gen(Il(kEndIf));
      }
      SetOutX(4);
      vSwvRegAllocFlush(&ra);
      const LONG R = static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_LOOP, 0)));
      dSwvEmit(&e, SWV_X86_MOV, SwvRegOperand(0), SwvMemOperand(SWV_REG_FILE_BASE, R));
      dSwvEmit(&e, SWV_X86_ADD, SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, 1)))),
               SwvRegOperand(0));
      Gen(Il(kEndLoop));
    });
  }
  void SetLoop(LONG count, LONG start, LONG step) {
    const LONG v[4] = {count, start, step, 0};
    memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_INT, 0)), v, 16);
    memset(Copy() + Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, 1)), 0, 16);
  }
  LONG Sum() {
    LONG s;
    memcpy(&s, Copy() + Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, 1)), 4);
    return s;
  }
};

// {3, 2, 5} sees 2, 7 and 12; no count at or below 0 runs; a count past 255 runs 255 times.
TEST_P(SwvLoopFlow, CountedLoopRunsItsCount) {
  Routine fn = CountedLoop(false);
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  const struct {
    LONG count, start, step;
    float runs;
    LONG sum;
  } rows[] = {{3, 2, 5, 3, 21}, {0, 2, 5, 0, 0}, {-1, 0, 1, 0, 0}, {300, 0, 0, 255, 0}};
  for (const auto& r : rows) {
    SetLoop(r.count, r.start, r.step);
    const std::vector<float> x = RunX(fn, {kLanes});
    for (float f : x) EXPECT_EQ(f, r.runs) << r.count;
    EXPECT_EQ(Sum(), r.sum) << r.count;
    ExpectCountersClear();
  }
}

// Lanes 0-1 break in the first iteration; lanes 2-3 run all three.
TEST_P(SwvLoopFlow, BreakInSomeLanes) {
  Routine fn = CountedLoop(true);
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  SetLoop(3, 0, 1);
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{0, 0, 3, 3}));
  ExpectCountersClear();
  // Every lane breaks: the loop is left at once.
  Group all = kLanes;
  all[1] = {9, 9, 9, 9};
  SetLoop(3, 0, 1);
  EXPECT_EQ(RunX(fn, {all}), (std::vector<float>{0, 0, 0, 0}));
  ExpectCountersClear();
}

// loop {3, 0, 1} { exit; o0.x += 1 }: how many iterations each lane ran.
TEST_P(SwvLoopFlow, ConditionalExitsLeaveOnlyRunningLanes) {
  auto exitOp = [](DWORD op, DWORD rel) {
    SwvIlInstr in = Il(op, rel);
    Src(in, 0, ulSwvIlReg(SWV_RT_INPUT, 0), 0);
    Src(in, 1, ulSwvIlReg(SWV_RT_INPUT, 0), 1);
    return in;
  };
  const struct {
    const char* what;
    SwvIlInstr exit;
    bool bInIf;  // inside if (x >= 1.5): lanes 0-1 held back
    std::vector<float> runs;
  } rows[] = {
      {"break where x < y", exitOp(7, 5), false, {0, 0, 3, 3}},
      {"break where x != y, lanes 0-1 held", exitOp(7, 0), true, {3, 3, 0, 0}},
      {"continue where x < y", exitOp(17, 5), false, {0, 0, 3, 3}},
      {"continue where x != y, lanes 0-1 held", exitOp(17, 0), true, {3, 3, 0, 0}},
      {"break where x is 0", exitOp(101, 0), false, {0, 3, 3, 3}},
      {"break where x is not 0", exitOp(102, 0), false, {3, 0, 0, 0}},
      {"continue where x is 0", exitOp(106, 0), false, {0, 3, 3, 3}},
      {"continue where x is not 0", exitOp(107, 0), false, {3, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    Routine fn = Build([&] {
      SwvIlInstr loop = Il(kLoop);
      Src(loop, 0, ulSwvIlReg(SWV_RT_INT, 0), 0);
      Gen(loop);
      if (row.bInIf) Ifc(2);
      Gen(row.exit);
      if (row.bInIf) Gen(Il(kEndIf));
      SetOutX(4);
      Gen(Il(kEndLoop));
    });
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY) << row.what;
    SetLoop(3, 0, 1);
    EXPECT_EQ(RunX(fn, {kLanes}), row.runs) << row.what;
    ExpectCountersClear();
  }
}

// while { break where v0.x < o0.x; o0.x += 1 } leaves lane v after v + 1 rounds; without a break the loop
// stops after its cap.
TEST_P(SwvLoopFlow, WhileLoopEndsByBreakOrCap) {
  for (bool bBreak : {true, false}) {
    Routine fn = Build([&] {
      Gen(Il(kWhile));
      if (bBreak) {
        SwvIlInstr br = Il(kBreakIf, 5);
        Src(br, 0, ulSwvIlReg(SWV_RT_INPUT, 0), 0);
        Src(br, 1, ulSwvIlReg(SWV_RT_OUTPUT, 0), 0);
        Gen(br);
      }
      SetOutX(4);
      Gen(Il(kEndLoop));
    });
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    const float cap = SWV_WHILE_ITERATIONS_MAX;
    EXPECT_EQ(RunX(fn, {kLanes}), bBreak ? (std::vector<float>{1, 2, 3, 4}) : (std::vector<float>{cap, cap, cap, cap}));
    ExpectCountersClear();
  }
}

// An inner loop with a non-zero control field counts with the outer loop's counter: outer {2, 10, 1},
// inner {3, 0, 0} sums 3 x 10 + 3 x 11; at depth 0 the counter is 0.
TEST_P(SwvLoopFlow, InnerLoopCarriesTheOuterCounter) {
  for (bool bNested : {true, false}) {
    Routine fn = Build([&] {
      SwvIlInstr outer = Il(kLoop);
      Src(outer, 0, ulSwvIlReg(SWV_RT_INT, 1), 0);
      if (bNested) Gen(outer);
      SwvIlInstr inner = Il(kLoop, 1);
      Src(inner, 0, ulSwvIlReg(SWV_RT_INT, 0), 0);
      Gen(inner);
      vSwvRegAllocFlush(&ra);
      const LONG R = static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_LOOP, 0))) + (bNested ? 32 : 0);
      dSwvEmit(&e, SWV_X86_MOV, SwvRegOperand(0), SwvMemOperand(SWV_REG_FILE_BASE, R));
      dSwvEmit(&e, SWV_X86_ADD, SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(Key(ulSwvIlReg(SWV_RT_OUTPUT, 0, 1)))),
               SwvRegOperand(0));
      SetOutX(4);
      Gen(Il(kEndLoop));
      if (bNested) Gen(Il(kEndLoop));
    });
    ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
    const LONG outerCount[4] = {2, 10, 1, 0};
    memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_INT, 1)), outerCount, 16);
    SetLoop(3, 7, 7);
    const std::vector<float> x = RunX(fn, {kLanes});
    for (float f : x) EXPECT_EQ(f, bNested ? 6 : 3);
    EXPECT_EQ(Sum(), bNested ? 63 : 0);
    ExpectCountersClear();
  }
}

// Lane 2 returns in the first group and keeps o0.x; the next group runs all four lanes.
TEST_P(SwvFlow, MaskedReturnInMainRunsAgainNextGroup) {
  Routine fn = Build([&] {
    SwvIlInstr ret = Il(kRetZero);
    Src(ret, 0, ulSwvIlReg(SWV_RT_INPUT, 0), 0);
    Gen(ret);
    SetOutX(2);
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  Group first = kLanes, second = kLanes;
  first[0] = {1, 1, 0, 1};
  second[0] = {5, 5, 5, 5};
  second[2] = {30, 31, 32, 33};
  EXPECT_EQ(RunX(fn, {first, second}), (std::vector<float>{10, 11, 0, 13, 30, 31, 32, 33}));
  ExpectCountersClear();
}

TEST_P(SwvFlow, MalformedNestingIsRefused) {
  const DWORD lone[] = {kElse, kEndIf, kEndLoop, kBreak};
  for (DWORD op : lone) {
    Begin();
    Gen(Il(op));
    EXPECT_EQ(e.ulStatus, SWV_ERR_INVALID) << op;
  }
  // Counted loops nested past the loop registers.
  Begin();
  SwvIlInstr loop = Il(kLoop);
  Src(loop, 0, ulSwvIlReg(SWV_RT_INT, 0), 0);
  for (DWORD i = 0; i <= ctx->aulLimits[SWV_L_LOOPS] && e.ulStatus == SWV_EMIT_READY; ++i) Gen(loop);
  EXPECT_EQ(e.ulStatus, SWV_ERR_INVALID);
}

// Nested in an if that holds lanes 2-3, a boolean if of 1 takes them one level deeper (1, 2, 1): after the
// inner end they are still held; a boolean of 0 skips the block in every lane.
TEST_P(SwvFlow, BooleanIfKeepsHeldLanesHeld) {
  Routine fn = Build([&] {
    Ifc(4);  // x <= 1.5: lanes 0-1
    SwvIlInstr b = Il(kIfBool);
    Src(b, 0, ulSwvIlReg(SWV_RT_BOOL, 0), 0);
    Gen(b);
    SetOutX(2);
    Gen(Il(kEndIf));
    SetOutX(4);
    Gen(Il(kEndIf));
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  for (DWORD word : {1u, 0u}) {
    memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_BOOL, 0)), &word, 4);
    EXPECT_EQ(RunX(fn, {kLanes}), word ? (std::vector<float>{11, 12, 0, 0}) : (std::vector<float>{1, 1, 0, 0}))
        << word;
    ExpectCountersClear();
  }
}

class SwvCallFlow : public SwvFlow {
 protected:
  static SwvIlInstr Labelled(DWORD op, DWORD label) {
    SwvIlInstr in = Il(op);
    pSwvIlSource(in, 0)[0] = label;
    return in;
  }
  void Call(DWORD label) { Gen(Labelled(kCall, label)); }
  void Func(DWORD label) { Gen(Labelled(kFunc, label)); }
  void SetBool(DWORD word) { memcpy(Copy() + Key(ulSwvIlReg(SWV_RT_BOOL, 0)), &word, 4); }
};

// Main calls function 2 inside an if that holds lanes 2-3; function 2 calls function 1 (already defined)
// and ends with a return. Only lanes 0-1 take o0.x = v0.z.
TEST_P(SwvCallFlow, CallsRunOnlyTheRunningLanes) {
  Routine fn = Build([&] {
    Ifc(5);  // x < 1.5: lanes 0-1
    Call(2);
    Gen(Il(kEndIf));
    Gen(Il(kEndMain));
    Func(1);
    SetOutX(2);
    Gen(Il(kEndFunc));
    Func(2);
    Call(1);
    Gen(Il(kRet));
    Gen(Il(kEndFunc));
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{10, 11, 0, 0}));
  ExpectCountersClear();
}

// A lane returning inside the function skips the rest of it and runs again after the call.
TEST_P(SwvCallFlow, MaskedReturnInAFunctionEndsThere) {
  Routine fn = Build([&] {
    Call(7);
    SetOutX(4);
    Gen(Il(kEndMain));
    Func(7);
    SwvIlInstr ret = Il(kRetZero);
    Src(ret, 0, ulSwvIlReg(SWV_RT_INPUT, 0), 0);
    Gen(ret);
    SetOutX(2);
    Gen(Il(kEndFunc));
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{1, 12, 13, 14}));
  ExpectCountersClear();
}

// A boolean call runs its function only for a word that is not 0.
TEST_P(SwvCallFlow, BooleanCallFollowsItsWord) {
  Routine fn = Build([&] {
    SwvIlInstr c = Il(kCallBool);
    Src(c, 0, ulSwvIlReg(SWV_RT_BOOL, 0), 0);
    pSwvIlSource(c, 1)[0] = 3;
    Gen(c);
    Gen(Il(kEndMain));
    Func(3);
    SetOutX(3);
    Gen(Il(kEndFunc));
  });
  ASSERT_EQ(e.ulStatus, SWV_EMIT_READY);
  SetBool(0);
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{0, 0, 0, 0}));
  SetBool(1);
  EXPECT_EQ(RunX(fn, {kLanes}), (std::vector<float>{20, 21, 22, 23}));
  ExpectCountersClear();
}

// Programs whose calls or functions could not run safely are refused when generation ends.
TEST_P(SwvCallFlow, BadSubroutinesAreRefused) {
  const struct {
    const char* what;
    std::function<void()> body;
  } rows[] = {
      {"call of a label never defined", [&] { Call(9); Gen(Il(kEndMain)); Func(1); Gen(Il(kEndFunc)); }},
      {"a function calling itself", [&] { Call(1); Gen(Il(kEndMain)); Func(1); Call(1); Gen(Il(kEndFunc)); }},
      {"two functions calling each other",
       [&] {
         Call(1);
         Gen(Il(kEndMain));
         Func(1);
         Call(2);
         Gen(Il(kEndFunc));
         Func(2);
         Call(1);
         Gen(Il(kEndFunc));
       }},
      {"calls nested too deep",
       [&] {
         Call(0);
         Gen(Il(kEndMain));
         for (DWORD f = SWV_CALL_DEPTH_MAX + 1; f-- > 0;) {
           Func(f);
           if (f) Call(f - 1);
           Gen(Il(kEndFunc));
         }
       }},
      {"end of function in main", [&] { Gen(Il(kEndFunc)); }},
      {"function before the end of main", [&] { Func(1); }},
      {"function left open", [&] { Gen(Il(kEndMain)); Func(1); }},
      {"label defined twice", [&] { Gen(Il(kEndMain)); Func(1); Gen(Il(kEndFunc)); Func(1); }},
      {"if left open", [&] { Ifc(5); }},
      {"end of main inside a loop",
       [&] {
         Gen(Il(kWhile));
         Gen(Il(kEndMain));
       }},
  };
  for (const auto& row : rows) {
    Begin();
    Prologue();
    row.body();
    vSwvRegAllocFlush(&ra);
    LoopEnd();
    EXPECT_EQ(e.ulStatus, SWV_ERR_INVALID) << row.what;
  }
  // A chain just within the limit is fine.
  Begin();
  Prologue();
  Call(0);
  Gen(Il(kEndMain));
  for (DWORD f = SWV_CALL_DEPTH_MAX - 1; f-- > 0;) {
    Func(f);
    if (f) Call(f - 1);
    Gen(Il(kEndFunc));
  }
  LoopEnd();
  EXPECT_EQ(e.ulStatus, SWV_EMIT_READY);
}

INSTANTIATE_TEST_SUITE_P(Levels, SwvFlow, ::testing::ValuesIn(kLevels), LevelName);
INSTANTIATE_TEST_SUITE_P(Levels, SwvLoopFlow, ::testing::ValuesIn(kLevels), LevelName);
INSTANTIATE_TEST_SUITE_P(Levels, SwvCallFlow, ::testing::ValuesIn(kLevels), LevelName);

}  // namespace
