// The analysis state, the control-flow scan and dot-product merging over short decoded programs.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "swv_gen_rig.h"
#include "swvertex/swv_analysis.h"

using namespace swvtest;

namespace {

// Opcode numbers that go straight into the instructions and are compared with what comes back. No
// test feeds in kMatrix: it is what a run of dot products turns into once merged. Opcodes without
// a name here appear as bare numbers, 103 and 52 in the scan test, 6 and 16 in the jump table
// test.
constexpr DWORD kDp3 = 34, kDp4 = 35, kMatrix = 69, kLoop = 62, kEndLoop = 42, kIf = 53, kEndIf = 41,
                kElse = 39, kCall = 8, kCallIf = 9, kFunction = 50, kEndFunction = 83, kEndMain = 43, kMov = 71,
                kRetNonZero = 117, kDiscard = 55;

// Builds the token of bool register n, used as a call condition that no instruction of the program
// writes.
DWORD B(DWORD n) { return ulSwvIlReg(SWV_RT_BOOL, n); }
// A call taken where the condition's first selected component is not zero.
SwvIlInstr CallIf(DWORD label, DWORD condition, DWORD swizzle = kXyzw) {
  // The condition takes source 0 and the label moves to source 1, whereas a plain call from Bare()
  // has its label in source 0. Swapping the two here would make the analysis look up the condition
  // token as a label. Nothing is written, so destination and write codes are zero.
  return Il(kCallIf, 0, 0).src(0, condition, swizzle).src(1, label);
}

// Fixture for one analysis state on the counting pool. A test may scan or analyse many programs
// with the same state, so results left by one program must not leak into the next.
class SwvAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPool();
    cb = Callbacks();
    ASSERT_EQ(dSwvAnalysisInit(0, &state, &cb), SWV_OK);
  }
  // The state gives its buffers back before the pool is checked, so a block still live here is a
  // leak from the test or from the analysis.
  void TearDown() override {
    vSwvAnalysisDestroy(&state);
    EXPECT_TRUE(pool().live.empty()) << pool().live.size() << " blocks left";
  }
  // Scans the program: the status; the records and targets stay in the state.
  DWORD Scan(const std::vector<SwvIlInstr>& p) {
    // The program is copied into the fixture because merging and analysis rewrite the instructions
    // in place, and the tests read them back from there.
    program = p;
    // Prepare has to come before the scan: it sizes the buffers for this many instructions, and
    // Targets() on the next line takes the buffer pointer as it stands at that moment.
    EXPECT_EQ(dSwvAnalysisPrepare(&state, static_cast<DWORD>(p.size())), SWV_OK);
    return dSwvScanControlFlow(&state, Targets(), program.data(), static_cast<DWORD>(p.size()), &last);
  }
  // Indexed by the number of the calling instruction, not by label. The pointer belongs to the
  // state's buffer, so fetch it again after another Prepare.
  DWORD* Targets() { return reinterpret_cast<DWORD*>(state.callTargets.pbData); }
  // Returns a reference into the state's own records, so tests can also set flags through it
  // before they call the merge.
  SwvAnalysisRecord& Rec(DWORD i) { return pSwvAnalysisRecords(&state)[i]; }
  // An instruction with no destination and no written components. The label lands in the first
  // token of source 0; opcodes that take none leave it at 0.
  static SwvIlInstr Bare(DWORD op, DWORD label = 0) {
    Il i(op, 0, 0);
    pSwvIlSource(i.in, 0)[0] = label;
    return i;
  }
  // Gives 2 * depth + 2 instructions: the loops, one move at index depth, the matching ends, and
  // the end of main at index 2 * depth + 1. With depth 3 the move is instruction 3 and the end of
  // main is instruction 7.
  static std::vector<SwvIlInstr> Nested(DWORD depth) {
    std::vector<SwvIlInstr> p;
    for (DWORD k = 0; k < depth; ++k) p.push_back(Bare(kLoop));
    p.push_back(Il(kMov, R(0)).src(0, V(0)));
    for (DWORD k = 0; k < depth; ++k) p.push_back(Bare(kEndLoop));
    p.push_back(Bare(kEndMain));
    return p;
  }

  SwvCallbacks cb{};
  SwvAnalysisState state{};
  std::vector<SwvIlInstr> program;
  DWORD last = 0;
};

TEST_F(SwvAnalysis, NestingLimitsAndBadBlocks) {
  // The deepest nesting that is accepted. The move inside it sits at index SWV_AN_MAX_BLOCKS and
  // its level is that same number, and the scan reports the end of main as the last instruction.
  // One more loop gives SWV_ERR_MISSING, the same status as closing or switching a block that was
  // not opened.
  EXPECT_EQ(Scan(Nested(SWV_AN_MAX_BLOCKS)), SWV_OK);
  EXPECT_EQ(Rec(SWV_AN_MAX_BLOCKS).ulBlockId & SWV_BLOCK_LEVEL_MASK, SWV_AN_MAX_BLOCKS);
  EXPECT_EQ(last, 2 * SWV_AN_MAX_BLOCKS + 1);
  EXPECT_EQ(Scan(Nested(SWV_AN_MAX_BLOCKS + 1)), SWV_ERR_MISSING);
  EXPECT_EQ(Scan({Bare(kEndLoop), Bare(kEndMain)}), SWV_ERR_MISSING);  // closed below the outermost
  EXPECT_EQ(Scan({Bare(kElse), Bare(kEndMain)}), SWV_ERR_MISSING);
}

TEST_F(SwvAnalysis, KindsAndBlockIds) {
  ASSERT_EQ(Scan({Il(kMov, R(0)).src(0, V(0)), Bare(kIf), Il(kMov, R(1)).src(0, V(0)), Bare(kElse),
                  Il(kMov, R(1)).src(0, V(1)), Bare(kEndIf), Bare(103), Bare(52), Bare(kEndIf), Bare(kEndMain)}),
            SWV_OK);
  // Expected kinds by instruction index: 6 for the plain moves, 1 for If, Else, EndIf and the end
  // of main, 0 for opcode 103, and 3 for opcode 52, which the EndIf at index 8 closes.
  const DWORD kinds[10] = {6, 1, 6, 1, 6, 1, 0, 3, 1, 1};
  for (DWORD i = 0; i < 10; ++i) EXPECT_EQ(Rec(i).ulControlKind, kinds[i]) << i;
  EXPECT_EQ(Rec(2).ulBlockId & SWV_BLOCK_LEVEL_MASK, 1u);
  EXPECT_NE(Rec(2).ulBlockId, Rec(4).ulBlockId);  // the else opens a block of its own
  EXPECT_EQ(Rec(4).ulBlockId & SWV_BLOCK_LEVEL_MASK, 1u);
  EXPECT_EQ(Rec(6).ulBlockId & SWV_BLOCK_LEVEL_MASK, 0u);
  // Back at the outermost level the id is not simply restored: the 15 counter bits may have moved
  // on while the level and the other bits match the start. With the counter masked off,
  // instruction 6 has the id of instruction 0, whose own counter bits are zero.
  EXPECT_EQ(Rec(0).ulBlockId, Rec(6).ulBlockId & ~(0x7FFFu << SWV_BLOCK_COUNTER_SHIFT));
  EXPECT_EQ(last, 9u);
}

TEST_F(SwvAnalysis, CallTargetsAndUnknownLabels) {
  const DWORD label = 7;
  // The call is instruction 0 and the function covers 2 to 4, so the target stored for the call is
  // 5. The function body lies after the end of main, and the scan has to carry on past that point
  // to find it.
  ASSERT_EQ(Scan({Bare(kCall, label), Bare(kEndMain), Bare(kFunction, label), Il(kMov, R(0)).src(0, V(0)),
                  Bare(kEndFunction)}),
            SWV_OK);
  EXPECT_EQ(Targets()[0], 5u);  // one past the function's end
  EXPECT_EQ(Rec(3).ulBlockId & SWV_BLOCK_IN_FUNCTION, SWV_BLOCK_IN_FUNCTION);
  EXPECT_EQ(Rec(4).ulControlKind, 1u);
  EXPECT_TRUE(bSwvCallTargetsResolved(&state, program.data(), 5));
  // A label without a function does not fail the scan. Only the separate check for resolved
  // targets reports it, so a caller that needs valid targets must ask for both.
  ASSERT_EQ(Scan({Bare(kCall, label), Bare(kEndMain), Bare(kFunction, label + 1), Bare(kEndFunction)}), SWV_OK);
  EXPECT_FALSE(bSwvCallTargetsResolved(&state, program.data(), 4));
  EXPECT_EQ(Scan({Bare(kEndFunction), Bare(kEndMain)}), SWV_OK);
  EXPECT_EQ(Rec(0).ulControlKind, 0u);  // outside a function it ends nothing
}

// One merge case. The field added is both the expected return value and the number of earlier
// instructions marked as merged; with 0 the remaining fields are ignored and the last instruction
// must come back unchanged.
struct MergeCase {
  const char* what;
  std::vector<SwvIlInstr> program;
  LONG added;
  DWORD sub;
  DWORD codes;
  DWORD vector, rows;  // of the merged instruction
};

SwvIlInstr Dp(DWORD op, DWORD c, DWORD a, DWORD b, DWORD dest = O(0)) {
  DWORD codes[4] = {0, 0, 0, 0};
  codes[c] = 1;
  return Il(op, dest, Codes(codes[0], codes[1], codes[2], codes[3])).src(0, a).src(1, b);
}

TEST_F(SwvAnalysis, DotProductsMerge) {
  // The first matrix row is found by subtracting the written component from the constant's number,
  // and this must agree for the whole group. Writing y from c5 and z from c6 gives c4 both times,
  // so these merge with c4 as the base although x is not written. Writing y from c0 would need a
  // row before c0, so nothing merges. The same rule makes the order of the instructions
  // irrelevant, but a skipped row such as c4 then c6 breaks the group.
  const MergeCase cases[] = {
      {"three dp3", {Dp(kDp3, 0, V(0), C(4)), Dp(kDp3, 1, V(0), C(5)), Dp(kDp3, 2, V(0), C(6))}, 2, 3,
       Codes(1, 1, 1, 0), V(0), C(4)},
      {"four dp4",
       {Dp(kDp4, 0, V(0), C(0)), Dp(kDp4, 1, V(0), C(1)), Dp(kDp4, 2, V(0), C(2)), Dp(kDp4, 3, V(0), C(3))},
       3, 0, Codes(1, 1, 1, 1), V(0), C(0)},
      {"two dp3", {Dp(kDp3, 0, V(1), C(8)), Dp(kDp3, 1, V(1), C(9))}, 1, 4, Codes(1, 1, 0, 0), V(1), C(8)},
      {"rows first", {Dp(kDp3, 0, C(4), V(0)), Dp(kDp3, 1, C(5), V(0))}, 1, 4, Codes(1, 1, 0, 0), V(0), C(4)},
      {"y and z", {Dp(kDp3, 1, V(0), C(5)), Dp(kDp3, 2, V(0), C(6))}, 1, 3, Codes(0, 1, 1, 0), V(0), C(4)},
      {"out of order", {Dp(kDp3, 2, V(0), C(6)), Dp(kDp3, 0, V(0), C(4)), Dp(kDp3, 1, V(0), C(5))}, 2, 3,
       Codes(1, 1, 1, 0), V(0), C(4)},
      {"vector written between",
       {Dp(kDp3, 0, V(0), C(4)), Il(kMov, R(0)).src(0, V(1)), Dp(kDp3, 1, R(0), C(5))}, 0, 0, 0, 0, 0},
      {"result read between", {Dp(kDp3, 0, V(0), C(4)), Il(kMov, R(1)).src(0, O(0)), Dp(kDp3, 1, V(0), C(5))},
       0, 0, 0, 0, 0},
      {"rows not consecutive", {Dp(kDp3, 0, V(0), C(4)), Dp(kDp3, 1, V(0), C(6))}, 0, 0, 0, 0, 0},
      // The middle one has the other operand order, and it writes the result between the other two.
      {"mixed operand order", {Dp(kDp3, 0, V(0), C(4)), Dp(kDp3, 1, C(5), V(0)), Dp(kDp3, 2, V(0), C(6))}, 0,
       0, 0, 0, 0},
      {"row below x", {Dp(kDp3, 1, V(0), C(0)), Dp(kDp3, 2, V(0), C(1))}, 0, 0, 0, 0, 0},
  };
  for (const MergeCase& mc : cases) {
    ASSERT_EQ(Scan(mc.program), SWV_OK);
    const DWORD n = static_cast<DWORD>(program.size());
    // The scan does not decide which part an instruction serves, so the flags are set by hand.
    // They are equal throughout because instructions for different parts are not merged.
    for (DWORD i = 0; i < n; ++i) Rec(i).flFlags = SWV_AR_OTHER;
    // The merge writes into the program itself, so a copy is needed to tell whether the last
    // instruction was touched.
    const std::vector<SwvIlInstr> before = program;
    // The merge starts from the index it is given and looks backwards, folding earlier dot
    // products into that last one. With three of them it returns 2: two were absorbed and the
    // third became the matrix instruction.
    EXPECT_EQ(lSwvMergeDotProducts(&state, program.data(), n - 1), mc.added) << mc.what;
    const SwvIlInstr& m = program[n - 1];
    if (!mc.added) {
      EXPECT_EQ(memcmp(&m, &before[n - 1], sizeof m), 0) << mc.what;
      continue;
    }
    EXPECT_EQ(ulSwvIlOpcode(m), kMatrix) << mc.what;
    // The control field follows the highest row used, not the number of rows: x and y give 4,
    // while y and z give 3, the same as x, y and z together.
    EXPECT_EQ(ulSwvIlControl(m), mc.sub) << mc.what;
    EXPECT_EQ(ulSwvIlWriteCodes(m), mc.codes) << mc.what;
    // The vector is expected in source 0 and the first row in source 1 even if the dot products
    // had them the other way round, as in the case with the rows first.
    EXPECT_EQ(pSwvIlSource(m, 0)[0], mc.vector) << mc.what;
    EXPECT_EQ(pSwvIlSource(m, 1)[0], mc.rows) << mc.what;
    DWORD merged = 0;
    // Stops before the last instruction, which holds the merged result and must not be counted
    // among the absorbed ones.
    for (DWORD i = 0; i + 1 < n; ++i) merged += (Rec(i).flFlags & SWV_AR_MERGED) != 0;
    EXPECT_EQ(merged, static_cast<DWORD>(mc.added)) << mc.what;
  }
}

TEST_F(SwvAnalysis, MergingNeedsTheSamePartsAndCanBeOff) {
  ASSERT_EQ(Scan({Dp(kDp3, 0, V(0), C(4)), Dp(kDp3, 1, V(0), C(5))}), SWV_OK);
  // These two would merge under equal flags, as similar pairs do above. Now one belongs to the
  // position and the other to the rest, and a joint instruction would pull each part's work into
  // the other.
  Rec(0).flFlags = SWV_AR_POSITION;
  Rec(1).flFlags = SWV_AR_OTHER;
  EXPECT_EQ(lSwvMergeDotProducts(&state, program.data(), 1), 0);
  // The mode is given at Init, so switching merging off takes a second state. TearDown releases
  // only the fixture's own state, hence the explicit destroy below, without which the pool check
  // would fail.
  SwvAnalysisState off{};
  ASSERT_EQ(dSwvAnalysisInit(SWV_MODE_NO_MERGE, &off, &cb), SWV_OK);
  ASSERT_EQ(dSwvAnalysisPrepare(&off, 2), SWV_OK);
  EXPECT_EQ(lSwvMergeDotProducts(&off, program.data(), 1), 0);
  vSwvAnalysisDestroy(&off);
}

}  // namespace

namespace {

constexpr DWORD kAdd = 3;

// Expected result of a full analysis. keep1 lists what the position part needs and keep2 what the
// other outputs need. Both hold indices into the compacted list, not into the original program: if
// the first of three moves is dropped, the two survivors are 0 and 1. An instruction needed by
// both parts is in both lists.
struct AnalysisCase {
  const char* what;
  std::vector<SwvIlInstr> program;
  std::vector<DWORD> opcodes;  // the kept list
  std::vector<DWORD> keep1, keep2;
  std::vector<DWORD> codes;  // write codes of the kept instructions
};

// o0 is the position (all four components), o1 a colour.
TEST_F(SwvAnalysis, ProgramsReduceToWhatTheOutputsNeed) {
  const DWORD all = Codes(1, 1, 1, 1);
  // Needs are traced from the outputs back to the inputs, one component at a time. In the case
  // where only x is read, r0 is written in x and y but o1.x reads just r0.x, so the first move
  // shrinks to x. In the swizzled case o1 takes z four times, so the move to r0 keeps z alone
  // while the write to o1 stays whole. The four dp4 rows first become one matrix instruction,
  // which leaves a single entry in the position's list.
  const AnalysisCase cases[] = {
      {"three dp3 into a colour",
       {Dp(kDp3, 0, V(0), C(4), O(1)), Dp(kDp3, 1, V(0), C(5), O(1)), Dp(kDp3, 2, V(0), C(6), O(1))}, {kMatrix},
       {}, {0},
       {Codes(1, 1, 1, 0)}},
      {"m4x4 position only",
       {Il(kDp4, O(0), Codes(1, 0, 0, 0)).src(0, V(0)).src(1, C(0)),
        Il(kDp4, O(0), Codes(0, 1, 0, 0)).src(0, V(0)).src(1, C(1)),
        Il(kDp4, O(0), Codes(0, 0, 1, 0)).src(0, V(0)).src(1, C(2)),
        Il(kDp4, O(0), Codes(0, 0, 0, 1)).src(0, V(0)).src(1, C(3))},
       {kMatrix}, {0}, {}, {all}},
      {"temporary overwritten before a read",
       {Il(kMov, R(0)).src(0, V(0)), Il(kMov, R(0)).src(0, V(1)), Il(kMov, O(1)).src(0, R(0))}, {kMov, kMov}, {},
       {0, 1}, {all, all}},
      {"output overwritten", {Il(kMov, O(1)).src(0, V(0)), Il(kMov, O(1)).src(0, V(1))}, {kMov}, {}, {0}, {all}},
      {"only x read",
       {Il(kMov, R(0), Codes(1, 1, 0, 0)).src(0, V(0)), Il(kMov, O(1), Codes(1, 0, 0, 0)).src(0, R(0))},
       {kMov, kMov}, {}, {0, 1}, {Codes(1, 0, 0, 0), Codes(1, 0, 0, 0)}},
      {"position and colour", {Il(kMov, O(0)).src(0, V(0)), Il(kMov, O(1)).src(0, V(5))}, {kMov, kMov}, {0}, {1},
       {all, all}},
      {"a temporary for both parts",
       {Il(kMov, R(0)).src(0, V(0)), Il(kAdd, O(0)).src(0, R(0)).src(1, C(0)), Il(kMov, O(1)).src(0, R(0))},
       {kMov, kAdd, kMov}, {0, 1}, {0, 2}, {all, all, all}},
      {"swizzled read keeps the selected component",
       {Il(kMov, R(0)).src(0, V(0)), Il(kMov, O(1)).src(0, R(0), Swz(2, 2, 2, 2))}, {kMov, kMov}, {}, {0, 1},
       {Codes(0, 0, 1, 0), all}},
  };
  for (const AnalysisCase& ac : cases) {
    program = ac.program;
    // No Prepare or Scan is called first: the analysis takes the program as it is, compacts it in
    // place, and fills the keep lists of the state.
    ASSERT_EQ(dSwvAnalyseProgram(&state, program.data(), static_cast<DWORD>(program.size()), O(0), 0xF), SWV_OK)
        << ac.what;
    std::vector<DWORD> ops, codes;
    // The vector keeps its old size after compaction, so only the first ulCompacted entries are
    // the result; what lies beyond them must not be read as part of the program.
    for (DWORD i = 0; i < state.ulCompacted; ++i) {
      ops.push_back(ulSwvIlOpcode(program[i]));
      codes.push_back(ulSwvIlWriteCodes(program[i]));
    }
    EXPECT_EQ(ops, ac.opcodes) << ac.what;
    EXPECT_EQ(codes, ac.codes) << ac.what;
    EXPECT_EQ(std::vector<DWORD>(pSwvKeepList(&state, 0), pSwvKeepList(&state, 0) + state.aulKeepCount[0]), ac.keep1)
        << ac.what;
    EXPECT_EQ(std::vector<DWORD>(pSwvKeepList(&state, 1), pSwvKeepList(&state, 1) + state.aulKeepCount[1]), ac.keep2)
        << ac.what;
  }
}

// Ifs are walked branch by branch (what either branch needs, what both provide); loops keep all they hold.
TEST_F(SwvAnalysis, ControlFlowIsWalkedBlockByBlock) {
  const DWORD all = Codes(1, 1, 1, 1);
  // Block instructions without operands, built once and copied into the cases. They write nothing,
  // so their expected write codes are 0.
  const SwvIlInstr If = Bare(kIf), Else = Bare(kElse), EndIf = Bare(kEndIf), Loop = Bare(kLoop),
                   EndLoop = Bare(kEndLoop);
  // With two calls to one function, the colour reads r0.x after the first and the position reads
  // r0.y after the second. The function is stored once, so its move keeps x and y, and its body is
  // in both lists, but each call is listed only for the part that needs it. In the list for the
  // position the first call, index 0, is therefore absent, while indices 4 to 7, the end of main
  // and the function, are shared. A write counts as overwritten only if that happens on every way
  // through: If with Else does it, while a lone If, a loop or a conditional call does not.
  const AnalysisCase cases[] = {
      {"a dead temporary goes with its if",
       {Il(kMov, O(0)).src(0, V(0)), If, Il(kMov, R(1)).src(0, V(1)), EndIf}, {kMov}, {0}, {}, {all}},
      {"a colour inside an if belongs to the other part with the if",
       {Il(kMov, O(0)).src(0, V(0)), If, Il(kMov, O(1)).src(0, V(5)), EndIf}, {kMov, kIf, kMov, kEndIf}, {0},
       {1, 2, 3}, {all, 0, all, 0}},
      {"written on both ways: the earlier write is dead",
       {Il(kMov, R(0)).src(0, V(0)), If, Il(kMov, R(0)).src(0, V(1)), Else, Il(kMov, R(0)).src(0, V(2)), EndIf,
        Il(kMov, O(1)).src(0, R(0))},
       {kIf, kMov, kElse, kMov, kEndIf, kMov}, {}, {0, 1, 2, 3, 4, 5}, {0, all, 0, all, 0, all}},
      {"written on one way: the earlier write stays",
       {Il(kMov, R(0)).src(0, V(0)), If, Il(kMov, R(0)).src(0, V(1)), EndIf, Il(kMov, O(1)).src(0, R(0))},
       {kMov, kIf, kMov, kEndIf, kMov}, {}, {0, 1, 2, 3, 4}, {all, 0, all, 0, all}},
      {"only the read components of a branch's write stay",
       {If, Il(kMov, R(0)).src(0, V(1)), EndIf, Il(kMov, O(1), Codes(0, 1, 0, 0)).src(0, R(0))},
       {kIf, kMov, kEndIf, kMov}, {}, {0, 1, 2, 3}, {0, Codes(0, 1, 0, 0), 0, Codes(0, 1, 0, 0)}},
      {"an output written on both ways shadows the earlier write",
       {Il(kMov, O(1)).src(0, V(0)), If, Il(kMov, O(1)).src(0, V(1)), Else, Il(kMov, O(1)).src(0, V(2)), EndIf},
       {kIf, kMov, kElse, kMov, kEndIf}, {}, {0, 1, 2, 3, 4}, {0, all, 0, all, 0}},
      {"an output written on one way does not",
       {Il(kMov, O(1)).src(0, V(0)), If, Il(kMov, O(1)).src(0, V(1)), EndIf}, {kMov, kIf, kMov, kEndIf}, {},
       {0, 1, 2, 3}, {all, 0, all, 0}},
      {"a loop keeps what it holds for both parts, and what it reads",
       {Il(kMov, R(0)).src(0, V(0)), Il(kMov, R(2)).src(0, V(1)), Loop, Il(kMov, R(1)).src(0, R(0)), EndLoop,
        Il(kMov, O(0)).src(0, V(0))},
       {kMov, kLoop, kMov, kEndLoop, kMov}, {0, 1, 2, 3, 4}, {0, 1, 2, 3}, {all, 0, all, 0, all}},
      {"a write the loop overwrites stays: the loop may not run",
       {Il(kMov, R(0)).src(0, V(0)), Loop, Il(kMov, R(0)).src(0, V(1)), EndLoop, Il(kMov, O(1)).src(0, R(0))},
       {kMov, kLoop, kMov, kEndLoop, kMov}, {1, 2, 3}, {0, 1, 2, 3, 4}, {all, 0, all, 0, all}},
      {"an if inside an if",
       {If, Il(kMov, O(0)).src(0, V(0)), If, Il(kMov, R(3)).src(0, V(0)), EndIf, EndIf},
       {kIf, kMov, kEndIf}, {0, 1, 2}, {}, {0, all, 0}},
      {"a function's write feeds the colour",
       {Bare(kCall, 2), Il(kMov, O(1)).src(0, R(0)), Bare(kEndMain), Bare(kFunction, 2), Il(kMov, R(0)).src(0, V(5)),
        Bare(kEndFunction)},
       {kCall, kMov, kEndMain, kFunction, kMov, kEndFunction}, {}, {0, 1, 2, 3, 4, 5}, {0, all, 0, 0, all, 0}},
      {"a function called for nothing goes with its call",
       {Bare(kCall, 2), Il(kMov, O(0)).src(0, V(0)), Bare(kEndMain), Bare(kFunction, 2), Il(kMov, R(0)).src(0, V(5)),
        Bare(kEndFunction)},
       {kMov}, {0}, {}, {all}},
      {"two calls: the function writes what either needs",
       {Bare(kCall, 2), Il(kMov, O(1), Codes(1, 0, 0, 0)).src(0, R(0)), Bare(kCall, 2),
        Il(kMov, O(0)).src(0, R(0), Swz(1, 1, 1, 1)), Bare(kEndMain), Bare(kFunction, 2),
        Il(kMov, R(0)).src(0, V(5)), Bare(kEndFunction)},
       {kCall, kMov, kCall, kMov, kEndMain, kFunction, kMov, kEndFunction}, {2, 3, 4, 5, 6, 7}, {0, 1, 4, 5, 6, 7},
       {0, Codes(1, 0, 0, 0), 0, all, 0, 0, Codes(1, 1, 0, 0), 0}},
      {"a conditional call's function stays with the colour, an output it may write stays, its condition is read",
       {Il(kMov, R(3)).src(0, V(2)), Il(kMov, O(0)).src(0, V(0)), Il(kMov, O(1)).src(0, V(0)),
        CallIf(2, R(3), Swz(2, 2, 2, 2)), Bare(kEndMain), Bare(kFunction, 2), Il(kMov, O(1)).src(0, V(5)),
        Bare(kEndFunction)},
       {kMov, kMov, kMov, kCallIf, kEndMain, kFunction, kMov, kEndFunction}, {1}, {0, 2, 3, 4, 5, 6, 7},
       {Codes(0, 0, 1, 0), all, all, 0, 0, 0, all, 0}},
      {"a write a conditional call overwrites stays",
       {Il(kMov, R(0)).src(0, V(0)), CallIf(2, B(0)), Il(kMov, O(1)).src(0, R(0)), Bare(kEndMain),
        Bare(kFunction, 2), Il(kMov, R(0)).src(0, V(5)), Bare(kEndFunction)},
       {kMov, kCallIf, kMov, kEndMain, kFunction, kMov, kEndFunction}, {}, {0, 1, 2, 3, 4, 5, 6},
       {all, 0, all, 0, 0, all, 0}},
      {"a conditional call for nothing goes with its condition",
       {Il(kMov, R(3)).src(0, V(2)), Il(kMov, O(0)).src(0, V(0)), CallIf(2, R(3)), Bare(kEndMain),
        Bare(kFunction, 2), Il(kMov, R(0)).src(0, V(5)), Bare(kEndFunction)},
       {kMov}, {0}, {}, {all}},
      {"an instruction that writes nothing keeps what it reads",
       {Il(kMov, R(0)).src(0, V(1)), Il(kDiscard, 0, 0).src(0, R(0)), Il(kMov, O(0)).src(0, V(0))},
       {kMov, kDiscard, kMov}, {0, 1, 2}, {0, 1}, {all, 0, all}},
      {"a return of some lanes keeps everything for both parts",
       {Il(kMov, O(1)).src(0, V(0)), Il(kMov, R(0)).src(0, V(1)), Il(kRetNonZero, 0, 0).src(0, R(0)),
        Il(kMov, O(1)).src(0, V(5)), Il(kMov, O(0)).src(0, V(0))},
       {kMov, kMov, kRetNonZero, kMov, kMov}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {all, all, 0, all, all}},
  };
  // Same checks as for the straight programs. One state runs through the cases, so block, call and
  // keep data from a case with functions must be gone when the next one starts.
  for (const AnalysisCase& ac : cases) {
    program = ac.program;
    ASSERT_EQ(dSwvAnalyseProgram(&state, program.data(), static_cast<DWORD>(program.size()), O(0), 0xF), SWV_OK)
        << ac.what;
    std::vector<DWORD> ops, codes;
    for (DWORD i = 0; i < state.ulCompacted; ++i) {
      ops.push_back(ulSwvIlOpcode(program[i]));
      codes.push_back(ulSwvIlWriteCodes(program[i]));
    }
    EXPECT_EQ(ops, ac.opcodes) << ac.what;
    EXPECT_EQ(codes, ac.codes) << ac.what;
    EXPECT_EQ(std::vector<DWORD>(pSwvKeepList(&state, 0), pSwvKeepList(&state, 0) + state.aulKeepCount[0]), ac.keep1)
        << ac.what;
    EXPECT_EQ(std::vector<DWORD>(pSwvKeepList(&state, 1), pSwvKeepList(&state, 1) + state.aulKeepCount[1]), ac.keep2)
        << ac.what;
  }
}

// Failures come back as a status in each case, and the same state must still work for a good
// program afterwards, which the accepted Nested(3) shows.
TEST_F(SwvAnalysis, BadProgramsGetTheirStatus) {
  program = {};
  EXPECT_EQ(dSwvAnalyseProgram(&state, program.data(), 0, O(0), 0xF), SWV_ERR_INVALID);
  program = Nested(SWV_AN_MAX_BLOCKS + 1);
  EXPECT_EQ(dSwvAnalyseProgram(&state, program.data(), static_cast<DWORD>(program.size()), O(0), 0xF),
            SWV_ERR_MISSING);
  // The scan on its own accepts a call to an unknown label; the full analysis refuses it, since it
  // has to follow the call into the function to know what it needs.
  program = {Bare(kCall, 3), Bare(kEndMain)};
  EXPECT_EQ(dSwvAnalyseProgram(&state, program.data(), 2, O(0), 0xF), SWV_ERR_INVALID);
  // A function that calls itself runs past the call stack.
  program = {Bare(kCall, 3), Il(kMov, O(0)).src(0, V(0)), Bare(kEndMain), Bare(kFunction, 3), Bare(kCall, 3),
             Il(kMov, O(1)).src(0, V(0)), Bare(kEndFunction)};
  EXPECT_EQ(dSwvAnalyseProgram(&state, program.data(), static_cast<DWORD>(program.size()), O(0), 0xF),
            SWV_ERR_MISSING);
  // Eight instructions: three loops, a move, three ends and the end of main. Seven are left after
  // compaction.
  program = Nested(3);
  EXPECT_EQ(dSwvAnalyseProgram(&state, program.data(), static_cast<DWORD>(program.size()), O(0), 0xF), SWV_OK);
  // A loop keeps all it holds; without functions the end of main goes.
  EXPECT_EQ(state.ulCompacted, program.size() - 1);
  // Enough instructions that the records outgrow their first block.
  program.assign(100, Il(kMov, O(0)).src(0, V(0)));
  // A separate state that has not grown yet, so that the analysis has to allocate; the fixture's
  // state may already have enough room from the programs above.
  SwvAnalysisState fresh{};
  ASSERT_EQ(dSwvAnalysisInit(0, &fresh, &cb), SWV_OK);
  // Set after Init has succeeded, so the failed allocation falls inside the analysis. The state
  // must still be destroyable afterwards, and the pool check in TearDown shows whether the failure
  // path left a block behind.
  pool().failAfter = 0;
  EXPECT_EQ(dSwvAnalyseProgram(&fresh, program.data(), 100, O(0), 0xF), SWV_ERR_NOMEMORY);
  pool().failAfter = -1;
  vSwvAnalysisDestroy(&fresh);
}

}  // namespace

namespace {

// A compile state holding only what the map builders read: the work areas and their instruction lists.
class SwvVariantMaps : public SwvAnalysis {
 protected:
  // The base class goes first because it fills the callbacks that the instruction buffers are
  // created with. The compile state starts zeroed, so its context and code generator pointers are
  // null until a test sets them.
  void SetUp() override {
    SwvAnalysis::SetUp();
    cs = new SwvCompileState{};
    for (SwvVariantWork& w : cs->aWork) ASSERT_EQ(dSwvBufInit(&w.aBuffers[SWV_VW_INSTRUCTIONS], &cb, 0), SWV_OK);
    cs->pAnalysis = &state;
  }
  // Reverse order of SetUp: the buffers live inside cs and must be freed before it is deleted, and
  // before the base class checks that the pool is empty.
  void TearDown() override {
    for (SwvVariantWork& w : cs->aWork) vSwvBufFree(&w.aBuffers[SWV_VW_INSTRUCTIONS]);
    delete cs;
    SwvAnalysis::TearDown();
  }
  // Replaces the instruction list of work area v. The used byte count and the instruction count
  // are stored separately and must agree. The data pointer is read after the reserve, which may
  // have provided a new block.
  void Load(DWORD v, const std::vector<SwvIlInstr>& p) {
    SwvBuffer& b = cs->aWork[v].aBuffers[SWV_VW_INSTRUCTIONS];
    ASSERT_EQ(dSwvBufReserve(static_cast<DWORD>(p.size() * sizeof(SwvIlInstr)), &b), SWV_OK);
    if (!p.empty()) memcpy(b.pbData, p.data(), p.size() * sizeof(SwvIlInstr));  // an empty program has no data
    b.cjUsed = static_cast<DWORD>(p.size() * sizeof(SwvIlInstr));
    cs->aWork[v].ulInstructionCount = static_cast<DWORD>(p.size());
  }
  // Declares the components whose bits are set in mask. Each register has four entries, so v1.y is
  // entry 1 * 4 + 1 = 5.
  void DeclareInput(DWORD reg, DWORD mask) {
    for (DWORD c = 0; c < 4; ++c)
      if (mask & (1u << c)) cs->aWork[0].aInputDecl[reg * 4 + c] = {1, 1, 0, ulSwvIlReg(SWV_RT_INPUT, reg, c)};
  }
  // The entry is chosen by slot while the token names the register, so the two numbers may differ.
  // Components outside the mask stay zero, meaning undeclared.
  void DeclareOutput(DWORD slot, DWORD reg, DWORD mask, DWORD usage) {
    for (DWORD c = 0; c < 4; ++c)
      if (mask & (1u << c))
        cs->aWork[0].aOutputDecl[slot * 4 + c] = {1, static_cast<BYTE>(usage), 0, static_cast<BYTE>(slot),
                                                  ulSwvIlReg(SWV_RT_OUTPUT, reg, c)};
  }
  SwvCompileState* cs = nullptr;
};

TEST_F(SwvVariantMaps, InputUseCounts) {
  // An instruction counts a component once however often its swizzle repeats it: v0.x is read by
  // the move and by the add, which gives 2 rather than 5. In the swizzle 1, 4, 5, 1 the values 4
  // and 5 pick no component of v1, so only v1.y is counted, and once.
  Load(0, {Il(kMov, O(0)).src(0, V(0)), Il(kAdd, O(1)).src(0, V(0), Swz(0, 0, 0, 0)).src(1, V(1), Swz(1, 4, 5, 1)),
           Il(kMov, R(0)).src(0, C(0))});
  DeclareInput(0, 0xF);
  DeclareInput(1, 0xF);
  DeclareInput(2, 0x3);  // declared, never read
  vSwvCompactMaps(cs);
  const SwvVariantWork& w = cs->aWork[0];
  const WORD reads[8] = {2, 1, 1, 1, 0, 1, 0, 0};
  // Bit 1 was set by the declaration, and the pass adds 2 to a component that is read and 8 to one
  // that is not. Bit 4 appears on v0.x alone, the one component here with two reads.
  const BYTE flags[8] = {1 | 2 | 4, 1 | 2, 1 | 2, 1 | 2, 1 | 8, 1 | 2, 1 | 8, 1 | 8};
  for (DWORD i = 0; i < 8; ++i) {
    EXPECT_EQ(w.ausInputReads[i], reads[i]) << i;
    EXPECT_EQ(w.aInputDecl[i].ucUse, flags[i]) << i;
  }
  EXPECT_EQ(w.aInputDecl[8].ucUse, 1 | 8);
  EXPECT_EQ(w.ulInputMapCount, 5u);  // v0.xyzw and v1.y
  // The map is packed: v1.y follows v0.w directly at index 4, with no gap for the unread v1.x.
  EXPECT_EQ(w.aInputMap[4].ulReg, ulSwvIlReg(SWV_RT_INPUT, 1, 1));
}

TEST_F(SwvVariantMaps, ConstantUseByCountThenFirstRead) {
  // Only components that feed a written one count. The add writes x alone, so it reads c5.x and
  // c3.x and nothing else. That makes two reads for c3.x, two for c5.x and one for c3.y; the tie
  // goes to c3.x because its first read comes earlier.
  Load(0, {Il(kMov, O(0), Codes(1, 1, 0, 0)).src(0, C(3)), Il(kAdd, O(1), Codes(1, 0, 0, 0)).src(0, C(5)).src(1, C(3)),
           Il(kMov, O(2), Codes(0, 1, 0, 0)).src(0, C(5), Swz(0, 0, 0, 0))});
  vSwvCountConstantUse(cs);
  const DWORD* d = cs->aWork[0].aulDescription;
  ASSERT_EQ(d[SWV_DESC_CONST_USE_COUNT], 3u);
  EXPECT_EQ(d[SWV_DESC_CONST_USE + 0], 3u);            // c3.x twice
  EXPECT_EQ(d[SWV_DESC_CONST_USE + 1], 5u);            // c5.x twice, read after c3.x
  // An entry holds the register number in the low bits and the component from bit 16 up, so c3.y
  // is 3 with 1 << 16.
  EXPECT_EQ(d[SWV_DESC_CONST_USE + 2], 3u | 1u << 16);  // c3.y once
}

// A context that runs no generated body keeps no constant use list: nothing would read the broadcast copies.
TEST_F(SwvVariantMaps, ConstantUseIsSkippedWhereNoBodyRuns) {
  // The earlier test leaves pContext null and still gets its list, so a missing context counts as
  // one that runs generated code.
  auto x = std::make_unique<SwvExecContext>();
  const struct {
    const char* what;
    DWORD interpreted, flags, count;
  } rows[] = {{"generated", 0, 0, 1}, {"interpreted", 1, 0, 0}, {"generation off", 0, SWV_CTX_NO_GENERATION, 0}};
  for (const auto& r : rows) {
    memset(x.get(), 0, sizeof *x);
    x->ulInterpreter = r.interpreted;
    x->ulContextFlags = r.flags;
    cs->pContext = x.get();
    Load(0, {Il(kMov, O(0), Codes(1, 0, 0, 0)).src(0, C(3))});
    // Work area and description are reused between programs, so skipping the count is not enough:
    // both the old count and the old first entry must be cleared.
    cs->aWork[0].aulDescription[SWV_DESC_CONST_USE] = 0xDEAD;  // a list left from an earlier program
    cs->aWork[0].aulDescription[SWV_DESC_CONST_USE_COUNT] = 1;
    vSwvCountConstantUse(cs);
    const DWORD* d = cs->aWork[0].aulDescription;
    EXPECT_EQ(d[SWV_DESC_CONST_USE_COUNT], r.count) << r.what;
    EXPECT_EQ(d[SWV_DESC_CONST_USE], r.count ? 3u : 0u) << r.what;
  }
  // The context is released at the end of this test while cs lives on until TearDown, so the
  // pointer must not stay behind.
  cs->pContext = nullptr;
}

TEST_F(SwvVariantMaps, OutputWriteListPutsThePositionLast) {
  DeclareOutput(0, 0, 0xF, 0);  // position
  DeclareOutput(1, 1, 0x7, 5);  // a texture coordinate: floats
  DeclareOutput(2, 2, 0x3, 3);  // a colour: all four bytes
  // The maps are compacted first, as they pick the declared slots that are in use; the write list
  // is then built from the same declarations.
  vSwvCompactMaps(cs);
  vSwvBuildOutputWriteList(cs);
  const SwvVariantWork& w = cs->aWork[0];
  ASSERT_EQ(w.ulOutputWriteCount, 3u);
  EXPECT_EQ(w.aOutputWrites[0].ulKind, SWV_OW_FLOATS);
  EXPECT_EQ(w.aOutputWrites[0].ucMask, 0x7);
  EXPECT_EQ(w.aOutputWrites[0].usSlot, 1);
  EXPECT_EQ(w.aOutputWrites[1].ulKind, SWV_OW_COLOUR);
  // Only x and y are declared, but a colour is written as a packed unit of four bytes, so its mask
  // widens from 0x3 to 0xF. The texture coordinate keeps its declared 0x7.
  EXPECT_EQ(w.aOutputWrites[1].ucMask, 0xF);
  EXPECT_EQ(w.aOutputWrites[1].ulReg, ulSwvIlReg(SWV_RT_OUTPUT, 2));
  EXPECT_EQ(w.aOutputWrites[2].ulKind, SWV_OW_POSITION);
  EXPECT_EQ(w.aOutputWrites[2].ucMask, 0xF);
  // Moving the position to the end affects the write list alone; the used slots stay in ascending
  // order.
  EXPECT_EQ(std::vector<DWORD>(w.aulUsedSlots, w.aulUsedSlots + w.ulUsedSlotCount), (std::vector<DWORD>{0, 1, 2}));
}

TEST_F(SwvVariantMaps, VariantListsKeepTheirPartsComponents) {
  // r0 feeds the position (x) and the colour (y).
  program = {Il(kMov, R(0), Codes(1, 1, 0, 0)).src(0, V(0)), Il(kMov, O(0)).src(0, R(0), Swz(0, 0, 0, 0)),
             Il(kMov, O(1)).src(0, R(0), Swz(1, 1, 1, 1))};
  ASSERT_EQ(dSwvAnalyseProgram(&state, program.data(), 3, O(0), 0xF), SWV_OK);
  // Entries beyond the compacted count are leftovers and must not be loaded as instructions. The
  // keep lists index this shortened list, so it has to be the one in work area 0.
  program.resize(state.ulCompacted);
  Load(0, program);
  // The copy reads work area 0 and writes to the area named by ulCurrentVariant, which therefore
  // has to be set before each call.
  cs->ulCurrentVariant = 1;
  ASSERT_EQ(dSwvCopyVariantList(cs, pSwvKeepList(&state, 0), state.aulKeepCount[0]), SWV_OK);
  cs->ulCurrentVariant = 2;
  ASSERT_EQ(dSwvCopyVariantList(cs, pSwvKeepList(&state, 1), state.aulKeepCount[1]), SWV_OK);
  // Packs the opcode above the low eight bits and the write codes into them, so one comparison
  // covers both for the whole list.
  auto codes = [&](DWORD v) {
    std::vector<DWORD> c;
    const auto* l = reinterpret_cast<const SwvIlInstr*>(cs->aWork[v].aBuffers[SWV_VW_INSTRUCTIONS].pbData);
    for (DWORD i = 0; i < cs->aWork[v].ulInstructionCount; ++i) c.push_back(ulSwvIlWriteCodes(l[i]) | ulSwvIlOpcode(l[i]) << 8);
    return c;
  };
  const DWORD mov = kMov << 8;
  // The shared list writes r0.x and r0.y. Variant 1 needs x for the position and variant 2 needs y
  // for the colour, so the same move is narrowed differently in each copy, and the hashes must
  // differ as well.
  EXPECT_EQ(codes(1), (std::vector<DWORD>{mov | Codes(1, 0, 0, 0), mov | Codes(1, 1, 1, 1)}));
  EXPECT_EQ(codes(2), (std::vector<DWORD>{mov | Codes(0, 1, 0, 0), mov | Codes(1, 1, 1, 1)}));
  EXPECT_EQ(cs->aWork[1].flFlags & SWV_VW_PARSED, SWV_VW_PARSED);
  EXPECT_NE(cs->aWork[1].parse.ulHash, cs->aWork[2].parse.ulHash);
  // The loaded list has three instructions, so index 7 is outside it and the copy is refused
  // instead of reading past the end.
  const DWORD bad = 7;
  EXPECT_EQ(dSwvCopyVariantList(cs, &bad, 1), SWV_ERR_INVALID);
}

}  // namespace

namespace {

// Adds what a whole variant build reads: a context, literal tables, and declarations for v0, v5, a
// position in o0 and a colour in o1. The tests then only load a program.
class SwvBuild : public SwvVariantMaps {
 protected:
  void SetUp() override {
    SwvVariantMaps::SetUp();
    ctx = new SwvExecContext{};
    cs->pContext = ctx;
    for (SwvVariantWork& w : cs->aWork) ASSERT_EQ(dSwvBufInit(&w.aBuffers[SWV_VW_LITERAL_TABLE], &cb, 0), SWV_OK);
    DeclareInput(0, 0xF);
    DeclareInput(5, 0xF);
    DeclareOutput(0, 0, 0xF, 0);
    DeclareOutput(1, 1, 0xF, 3);
    // Must match the declaration of o0 above: the split into parts goes by this register and mask,
    // while the output write list goes by the declarations.
    cs->aWork[0].parse.ulPositionRegister = 0;
    cs->aWork[0].parse.ulPositionMask = 0xF;
  }
  // The literal tables sit inside cs, which the base class deletes, so they are freed first.
  void TearDown() override {
    for (SwvVariantWork& w : cs->aWork) vSwvBufFree(&w.aBuffers[SWV_VW_LITERAL_TABLE]);
    delete ctx;
    SwvVariantMaps::TearDown();
  }
  SwvExecContext* ctx = nullptr;
};

TEST_F(SwvBuild, PositionAndColourSplitIntoTheirVariants) {
  Load(0, {Il(kMov, O(1)).src(0, V(5)), Il(kMov, R(3)).src(0, V(5)), Il(kMov, O(0)).src(0, V(0))});
  ASSERT_EQ(dSwvBuildVariants(cs, 0x7), SWV_OK);
  const SwvVariantWork& w0 = cs->aWork[0];
  const SwvVariantWork& w1 = cs->aWork[1];
  const SwvVariantWork& w2 = cs->aWork[2];
  EXPECT_EQ(w0.ulInstructionCount, 2u);  // the unread temporary is gone
  // Two outputs with four components each.
  EXPECT_EQ(w0.ulWrittenComponents, 8u);
  EXPECT_EQ(w0.ulOutputWriteCount, 2u);
  EXPECT_EQ(w0.aOutputWrites[1].ulKind, SWV_OW_POSITION);
  ASSERT_EQ(w1.ulInstructionCount, 1u);
  // The position move was last in the program and is now the only instruction of variant 1; the
  // move to o1 and its input v5 are gone from it.
  EXPECT_EQ(ulSwvIlDest(*reinterpret_cast<const SwvIlInstr*>(w1.aBuffers[SWV_VW_INSTRUCTIONS].pbData)), O(0));
  EXPECT_EQ(w1.ulOutputWriteCount, 1u);
  EXPECT_EQ(w1.aOutputWrites[0].ulKind, SWV_OW_POSITION);
  // Just v0.xyzw, although v5 is declared too: each variant has a map of the inputs that its own
  // instructions read.
  EXPECT_EQ(w1.ulInputMapCount, 4u);
  EXPECT_EQ(ulSwvIlRegNumber(w1.aInputMap[0].ulReg), 0u);
  ASSERT_EQ(w2.ulInstructionCount, 1u);
  EXPECT_EQ(w2.ulOutputWriteCount, 1u);
  EXPECT_EQ(w2.aOutputWrites[0].ulKind, SWV_OW_COLOUR);
  EXPECT_EQ(ulSwvIlRegNumber(w2.aInputMap[0].ulReg), 5u);
}

TEST_F(SwvBuild, PositionOnlyLeavesTheOtherPartEmpty) {
  Load(0, {Il(kMov, O(0)).src(0, V(0))});
  ASSERT_EQ(dSwvBuildVariants(cs, 0x1), SWV_OK);
  // The colour is declared but the program does not write it. An empty keep list is a valid result
  // here and the build still succeeds.
  EXPECT_EQ(state.aulKeepCount[1], 0u);
  EXPECT_EQ(state.aulKeepCount[0], 1u);
}

TEST_F(SwvBuild, OneVariantAndCompilerPaths) {
  Load(0, {Il(kMov, R(3)).src(0, V(5)), Il(kMov, O(0)).src(0, V(0))});
  // With this mode the program is taken as loaded: the unread write to r3 stays, and the write
  // list has both declared outputs even though no instruction writes o1.
  ctx->ulModeFlags = SWV_MODE_ONE_VARIANT;
  ASSERT_EQ(dSwvBuildVariants(cs, 0x7), SWV_OK);
  EXPECT_EQ(cs->aWork[0].ulInstructionCount, 2u);  // not analysed
  EXPECT_EQ(cs->aWork[0].ulOutputWriteCount, 2u);
  ctx->ulModeFlags = 0;
  SwvCodegen* rec = new SwvCodegen{};
  // The loaded program is unchanged and built without trouble just before, so the status comes
  // from the enabled bridge alone.
  rec->ulBridgeEnabled = 1;
  cs->pCodegen = rec;
  EXPECT_EQ(dSwvBuildVariants(cs, 0x1), SWV_ERR_MISSING);
  delete rec;
  // The next build looks at this pointer again, so it has to be cleared once the object is gone.
  cs->pCodegen = nullptr;
  Load(0, {});
  EXPECT_EQ(dSwvBuildVariants(cs, 0x1), SWV_ERR_INVALID);  // an empty program
}

}  // namespace

namespace {

TEST(SwvRegisterFiles, AddressOfEachTypesFile) {
  ResetPool();
  SwvCallbacks cb = Callbacks();
  SwvExecContext* ctx = new SwvExecContext{};
  SwvEmitter e{};
  // The emitter and the context must be set up for a CPU level before the compile context is
  // created, as that call takes both.
  ASSERT_EQ(dSwvInitCpuLevel(SWV_CAP_SSE | SWV_CAP_SSE2, &e, &cb, 0, ctx), SWV_OK);
  DWORD limits[13];
  memcpy(limits, kCreationLimits, sizeof limits);
  // Two constant banks are needed here to tell their addresses apart, so the limits are copied and
  // changed instead of used as they are.
  limits[SWV_L_BANKS] = 2;
  ASSERT_EQ(dSwvInitCompileContext(nullptr, 0, ctx, limits, &cb, &e, nullptr), SWV_OK);
  // The result is where the whole file begins, so the register number 5 plays no part in it.
  EXPECT_EQ(ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_TEMP, 5), ctx), static_cast<DWORD>(ctx->alRegionOffset[SWV_RT_TEMP]));
  const DWORD bank0 = ulSwvRegisterFileAddress(C(0), ctx);
  EXPECT_EQ(bank0, static_cast<DWORD>(ctx->alRegionOffset[SWV_RT_FLOAT]));
  ctx->ulFloatBank = 1;
  // A register takes 16 bytes, so bank 1 begins the number of float constants times 16 bytes after
  // bank 0. The selected bank is read from the context at each call, which is why setting
  // ulFloatBank is enough.
  EXPECT_EQ(ulSwvRegisterFileAddress(C(9), ctx), bank0 + ctx->aulLimits[SWV_L_FLOAT_CONSTS] * 16);
  // The file holds the register the address function finds.
  EXPECT_EQ(ulSwvRegisterAddress(ctx, C(9)), ulSwvRegisterFileAddress(C(9), ctx) + 9 * 16);
  // A type without a region has a negative offset and yields SWV_KEY_NONE, so callers must compare
  // with that before they treat the result as an address.
  EXPECT_EQ(ulSwvRegisterFileAddress(ulSwvIlReg(40, 0), ctx), ctx->alRegionOffset[40] < 0 ? SWV_KEY_NONE : static_cast<DWORD>(ctx->alRegionOffset[40]));
  vSwvFreeExecContext(ctx);
  vSwvEmitterFree(&e);
  delete ctx;
  EXPECT_TRUE(pool().live.empty());
}

}  // namespace

namespace {

// Works on undecoded tokens, so the instruction buffer of work area 0 holds a token stream here
// instead of SwvIlInstr entries.
class SwvJumpTable : public SwvBuild {
 protected:
  // Raw tokens: each instruction its opcode token and the given operand tokens.
  void SetUp() override {
    SwvBuild::SetUp();
    for (DWORD role : {SWV_VW_TOKEN_COUNTS, SWV_VW_JUMP_TABLE})
      ASSERT_EQ(dSwvBufInit(&cs->aWork[0].aBuffers[role], &cb, 0), SWV_OK);
  }
  // Stores the tokens back to back and the length of each instruction in a second buffer, which is
  // the only way to find where the next one starts. The instruction count is the number of
  // instructions, not of tokens.
  void Raw(const std::vector<std::vector<DWORD>>& program) {
    SwvVariantWork& w = cs->aWork[0];
    std::vector<DWORD> tokens, counts;
    for (const auto& in : program) {
      tokens.insert(tokens.end(), in.begin(), in.end());
      counts.push_back(static_cast<DWORD>(in.size()));
    }
    auto put = [&](DWORD role, const std::vector<DWORD>& v) {
      SwvBuffer& b = w.aBuffers[role];
      ASSERT_EQ(dSwvBufReserve(static_cast<DWORD>(v.size() * 4), &b), SWV_OK);
      memcpy(b.pbData, v.data(), v.size() * 4);
      b.cjUsed = static_cast<DWORD>(v.size() * 4);
    };
    put(SWV_VW_INSTRUCTIONS, tokens);
    put(SWV_VW_TOKEN_COUNTS, counts);
    w.ulInstructionCount = static_cast<DWORD>(program.size());
    // The table is built for an interpreted context, with control flow marked as present for work
    // area 0.
    ctx->ulInterpreter = 1;
    cs->aulControlFlow[0] = 1;
  }
  // Frees the two extra buffers while cs still exists; the base classes release the rest.
  void TearDown() override {
    for (DWORD role : {SWV_VW_TOKEN_COUNTS, SWV_VW_JUMP_TABLE}) vSwvBufFree(&cs->aWork[0].aBuffers[role]);
    SwvBuild::TearDown();
  }
  // One DWORD per instruction, taken from the used bytes, so comparing the vectors also checks the
  // length of the table.
  std::vector<DWORD> Table() {
    const SwvBuffer& b = cs->aWork[0].aBuffers[SWV_VW_JUMP_TABLE];
    const DWORD* p = reinterpret_cast<const DWORD*>(b.pbData);
    return std::vector<DWORD>(p, p + b.cjUsed / 4);
  }
};

TEST_F(SwvJumpTable, BlocksLoopsAndCalls) {
  const DWORD mov[3] = {kMov, 0x1000, 0x2000};
  Raw({{kCall, 5},                      // 0 call label 5
       {kLoop, 0},                      // 1 loop
       {kIf, 0},                        // 2 if
       {6},                             // 3 break
       {kElse},                         // 4 else
       {mov[0], mov[1], mov[2]},        // 5
       {kEndIf},                        // 6
       {16},                            // 7 continue
       {kEndLoop},                      // 8
       {kEndMain},                      // 9
       {kFunction, 5},                  // 10 function 5
       {kEndFunction},                  // 11
       {kCall, 9}});                    // 12 a label no function has
  ASSERT_EQ(dSwvBuildJumpTable(cs), SWV_OK);
  // Entries are instruction indices, not token offsets: function 5 starts at token 15 but the call
  // stores 10. If goes to its Else at 4, Else to the EndIf at 6, and both break and continue to
  // the loop end at 8, which goes back to 2, just after the loop start. The function's entry is
  // its label with bit 30 set. A call to an unknown label gets 13, the number of instructions, and
  // the remaining entries are 0.
  const std::vector<DWORD> expected = {10, 8, 4, 8, 6, 0, 0, 8, 2, 0, 5 | 0x40000000, 0, 13};
  EXPECT_EQ(Table(), expected);
}

TEST_F(SwvJumpTable, OpenBlocksAndBadLists) {
  Raw({{kIf, 0}, {kMov, 0x1000, 0x2000}});
  ASSERT_EQ(dSwvBuildJumpTable(cs), SWV_OK);
  EXPECT_EQ(Table(), (std::vector<DWORD>{2, 0}));  // still open at the end
  // An unclosed If is accepted and points to the end of the program, but an EndIf with nothing to
  // close is refused.
  Raw({{kEndIf}});
  EXPECT_EQ(dSwvBuildJumpTable(cs), SWV_ERR_INVALID);
  Raw({{kMov, 0x1000, 0x2000}});
  // The instruction has three tokens, and a length of 9 would take the walk beyond the buffer, so
  // lengths are checked against the tokens really present.
  reinterpret_cast<DWORD*>(cs->aWork[0].aBuffers[SWV_VW_TOKEN_COUNTS].pbData)[0] = 9;  // past the tokens
  EXPECT_EQ(dSwvBuildJumpTable(cs), SWV_ERR_INVALID);
}

}  // namespace
