// The control-flow program over several lanes: branches through the execute mask and the branch
// stack, loops on loop constants with their index, breaks, calls, uniform jumps, kills and ends.
#include <gtest/gtest.h>

#include "image_builder.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

// Control-flow words are numbered from 0 and ALU words from here; a CfAlu word names the first ALU
// word of its clause and how many it runs. The highest control-flow word in these tests is 6, so
// the two ranges stay apart.
constexpr ULONG kAlu = 48;
// Options for a compare that steers the lanes: its result goes to the execute mask and the
// predicate, and no register is written.
AluOpts ExecUpdate() {
  AluOpts o;
  o.writeMask = false;
  o.updateExec = true;
  o.updatePred = true;
  return o;
}
// A source given by its selector alone. The expected results below rest on 248 reading as 0.0, 249
// as 1.0 and 252 as 0.5.
Src Inline(ULONG sel) { Src s; s.sel = sel; return s; }

// Lanes 0 and 2 hold positive values and take the then arm, lanes 1 and 3 the else arm. Every lane
// passes through both final steps, so R1.y must be 1.0 everywhere while R1.x tells which arm ran.
TEST(ControlFlow, IfElseSplitsTheLanesAndPopRestoresThem) {
  for (ShaderEncoding enc : kAllEncodings) {
    Image img(enc);
    img.CfAlu(0, kAlu, 1, 9);             // push, then R0.x > 0 leaves the lanes that take the then arm
    img.CfAlu(1, kAlu + 1, 1);            // then: R1.x = 1.0
    img.Cf(2, 13, 4);                     // else
    img.CfAlu(3, kAlu + 2, 1);            // else: R1.x = 0.5
    img.Cf(4, 14, 5, 0, 1);               // pop
    img.CfAlu(5, kAlu + 3, 1);            // every lane: R1.y = 1.0
    img.FinalExport(6, 2, 0, 1);
    img.Alu2(kAlu, 33, 0, 0, R(0, 0), Inline(248), ExecUpdate());
    img.Alu2(kAlu + 1, 25, 1, 0, Inline(249));
    img.Alu2(kAlu + 2, 25, 1, 0, Inline(252));
    img.Alu2(kAlu + 3, 25, 1, 1, Inline(249));
    Runner r(img, 4);
    const float x[4] = {1, -1, 2, -2};
    for (ULONG l = 0; l < 4; ++l) r.Reg(l, 0, 0) = Fl(x[l]);
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    for (ULONG l = 0; l < 4; ++l) {
      EXPECT_EQ(r.Out(l, 0), Fl(x[l] > 0 ? 1.0f : 0.5f)) << "lane " << l << " encoding " << int(enc);
      EXPECT_EQ(r.Out(l, 1), Fl(1.0f)) << "lane " << l;
    }
    // Four lanes ran the compare and the last move; two each arm.
    EXPECT_EQ(r.result.counts.laneInstructions, 4u + 2 + 2 + 4);
    // The export must cover all four lanes, which holds only if the pop brought back those the
    // else arm had switched off.
    EXPECT_EQ(r.Find(ExportKind::kParameter, 0)->laneMask, 0xFull);
  }
}

TEST(ControlFlow, PopAfterClauseAndElseAfterClause) {
  // The folded forms: the then clause ends with an else, the else clause with a pop.
  Image img(ShaderEncoding::C);
  img.CfAlu(0, kAlu, 1, 9);
  // Clause kind 15 runs its ALU word and then does the else, so no separate else word follows;
  // kind 10 below likewise pops once its own word has run.
  img.CfAlu(1, kAlu + 1, 1, 15);
  img.CfAlu(2, kAlu + 2, 1, 10);
  img.CfAlu(3, kAlu + 3, 1);
  img.FinalExport(4, 2, 0, 1);
  img.Alu2(kAlu, 33, 0, 0, R(0, 0), Inline(248), ExecUpdate());
  img.Alu2(kAlu + 1, 25, 1, 0, Inline(249));
  img.Alu2(kAlu + 2, 25, 1, 0, Inline(252));
  img.Alu2(kAlu + 3, 25, 1, 1, Inline(249));
  Runner r(img, 2);
  r.Reg(0, 0, 0) = Fl(1.0f);
  r.Reg(1, 0, 0) = Fl(-1.0f);
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.Out(0, 0), Fl(1.0f));
  EXPECT_EQ(r.Out(1, 0), Fl(0.5f));
  EXPECT_EQ(r.Out(1, 1), Fl(1.0f));
}

TEST(ControlFlow, PredicatedWordsRunWhereThePredicateSays) {
  Image img(ShaderEncoding::A);
  img.CfAlu(0, kAlu, 3);
  img.FinalExport(1, 2, 0, 1);
  // Only the predicate changes here, not the execute mask, so both lanes stay active and each
  // later word picks its lanes through predSel.
  AluOpts setPred;
  setPred.writeMask = false;
  setPred.updatePred = true;
  img.Alu2(kAlu, 41, 0, 0, R(0, 0), Inline(248), setPred);  // pred = R0.x > 0
  AluOpts whenTrue, whenFalse;
  whenTrue.predSel = 3;
  // Leaving the group open puts both moves in one group: predSel 3 writes x where the predicate is
  // true, predSel 2 writes y where it is false. The component a lane skips stays 0.
  whenTrue.last = false;
  whenFalse.predSel = 2;
  img.Alu2(kAlu + 1, 25, 1, 0, Inline(249), Src{}, whenTrue);
  img.Alu2(kAlu + 2, 25, 1, 1, Inline(249), Src{}, whenFalse);
  Runner r(img, 2);
  r.Reg(0, 0, 0) = Fl(1.0f);
  r.Reg(1, 0, 0) = Fl(-1.0f);
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.Out(0, 0), Fl(1.0f));
  EXPECT_EQ(r.Out(0, 1), 0u);
  EXPECT_EQ(r.Out(1, 0), 0u);
  EXPECT_EQ(r.Out(1, 1), Fl(1.0f));
}

TEST(ControlFlow, LoopRunsItsCountAndIndexesConstantsByTheLoopIndex) {
  // Loop constant 2: three trips, index 1, 3, 5; R1.x sums constants 1, 3 and 5 of the file.
  std::vector<ULONG> file(8 * 4, 0), loops(4, 0);
  // The odd entries are distinct powers of ten, so the sum shows which were read: 1 + 10 + 100 =
  // 111. A fourth trip would add 1000.
  const float k[8] = {0, 1, 0, 10, 0, 100, 0, 1000};
  for (ULONG i = 0; i < 8; ++i) file[i * 4] = Fl(k[i]);
  // Trip count in the low bits, start index from bit 12, step from bit 24: 3 trips from 1 by 2.
  loops[2] = 3u | (1u << 12) | (2u << 24);
  Image img(ShaderEncoding::A);
  img.Cf(0, 4, 3, 0, 0, 2);
  img.CfAlu(1, kAlu, 1);
  img.Cf(2, 5, 1, 0, 0, 2);
  img.FinalExport(3, 2, 0, 1);
  Src rel;
  // Selector 256 is constant 0 of the file; with rel set and indexMode 4 the loop index is added
  // to it, so the trips read constants 1, 3 and 5.
  rel.sel = 256;
  rel.rel = true;
  AluOpts loopIndexed;
  loopIndexed.indexMode = 4;
  img.Alu2(kAlu, 0, 1, 0, R(1, 0), rel, loopIndexed);
  Runner r(img, 2);
  r.run.aluConstants = file.data();
  r.run.aluConstantCount = 8;
  r.run.loopConstants = loops.data();
  r.run.loopConstantCount = 4;
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.Out(0, 0), Fl(111.0f));
  EXPECT_EQ(r.Out(1, 0), Fl(111.0f));
  // One group a trip, counted once however many lanes run it.
  EXPECT_EQ(r.result.counts.aluGroups, 3u);

  // A count of zero skips the body.
  loops[2] = 0;
  // The second runner reads the same loops array, now with a zero count, so the loop start must go
  // straight to the export and leave R1.x at 0.
  Runner z(img);
  z.run.aluConstants = file.data();
  z.run.aluConstantCount = 8;
  z.run.loopConstants = loops.data();
  z.run.loopConstantCount = 4;
  ASSERT_TRUE(z.Go()) << z.result.fault.text;
  EXPECT_EQ(z.Out(0, 0), 0u);
}

// Lane 0 must keep 3 while lane 1 goes on to 5, so a lane that has left may not run the add again.
// The limit of 10 trips is never reached; a break that did nothing would show as 10 in both lanes.
TEST(ControlFlow, BreakLeavesPerLaneAndTheLoopEndsWhenAllHaveLeft) {
  // Each trip adds 1 to R1.x; a lane breaks once R1.x reaches its R0.y (3 and 5).
  std::vector<ULONG> loops(1, 10u);
  for (ShaderEncoding enc : {ShaderEncoding::A, ShaderEncoding::B, ShaderEncoding::C}) {
    Image img(enc);
    img.Cf(0, 4, 6, 0, 0, 0);
    img.CfAlu(1, kAlu, 1);
    // The clause pushes the mask, then keeps just the lanes that are to break. The break word
    // takes those out of the loop, and the pop in word 4 brings back the others, balancing the one
    // push of each trip.
    img.CfAlu(2, kAlu + 1, 1, 9);
    img.Cf(3, 9, 5);
    img.Cf(4, 14, 5, 0, 1);
    img.Cf(5, 5, 1, 0, 0, 0);
    img.FinalExport(6, 2, 0, 1);
    img.Alu2(kAlu, 0, 1, 0, R(1, 0), Inline(249));
    img.Alu2(kAlu + 1, 34, 0, 0, R(1, 0), R(0, 1), ExecUpdate());  // R1.x >= R0.y
    Runner r(img, 2);
    r.Reg(0, 0, 1) = Fl(3.0f);
    r.Reg(1, 0, 1) = Fl(5.0f);
    r.run.loopConstants = loops.data();
    r.run.loopConstantCount = 1;
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    EXPECT_EQ(r.Out(0, 0), Fl(3.0f)) << int(enc);
    EXPECT_EQ(r.Out(1, 0), Fl(5.0f)) << int(enc);
  }
}

TEST(ControlFlow, AluBreakClauseRemovesTheLanesItsCompareDrops) {
  // The clause's exec-mask compare keeps R1.x < 2; the lanes it drops leave the loop.
  std::vector<ULONG> loops(1, 10u);
  Image img(ShaderEncoding::D);
  img.Cf(0, 4, 3, 0, 0, 0);
  // Clause kind 14 does the break itself, so this loop has no push, break word or pop. With R0.x =
  // 2, lane 0 stays after trip 1 (2 > 1) and leaves after trip 2 (2 > 2 fails) with R1.x = 2.
  img.CfAlu(1, kAlu, 2, 14);
  img.Cf(2, 5, 1, 0, 0, 0);
  img.FinalExport(3, 2, 0, 1);
  AluOpts first;
  // The add must close its group so that the compare sees the new R1.x; sharing a group, it would
  // read the value from before the add.
  first.last = true;
  img.Alu2(kAlu, 0, 1, 0, R(1, 0), Inline(249), first);
  img.Alu2(kAlu + 1, 33, 0, 0, R(0, 0), R(1, 0), ExecUpdate());  // R0.x > R1.x stays
  Runner r(img, 2);
  r.Reg(0, 0, 0) = Fl(2.0f);
  r.Reg(1, 0, 0) = Fl(4.0f);
  r.run.loopConstants = loops.data();
  r.run.loopConstantCount = 1;
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.Out(0, 0), Fl(2.0f));
  EXPECT_EQ(r.Out(1, 0), Fl(4.0f));
}

// The subroutine sits at words 4 and 5, past the final export, so only the call reaches it. The
// caller then doubles its 0.5 into R1.y, which gives 1.0 only if the subroutine ran first and
// control came back to word 1.
TEST(ControlFlow, CallRunsTheSubroutineAndReturns) {
  for (ShaderEncoding enc : kAllEncodings) {
    Image img(enc);
    img.Cf(0, 18, 4);
    img.CfAlu(1, kAlu + 1, 1);
    img.FinalExport(2, 2, 0, 1);
    img.CfAlu(4, kAlu, 1);
    img.Cf(5, 20);
    img.Alu2(kAlu, 25, 1, 0, Inline(252));
    img.Alu2(kAlu + 1, 0, 1, 1, R(1, 0), R(1, 0));
    Runner r(img);
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    EXPECT_EQ(r.Out(0, 0), Fl(0.5f));
    EXPECT_EQ(r.Out(0, 1), Fl(1.0f));
  }
}

TEST(ControlFlow, JumpOnABooleanConstant) {
  // The jump tests boolean constant 1, which is bit 0x2. Condition 2 runs the body when the bit is
  // set, 3 when it is clear, and 1 skips it even with the bit set.
  const struct { ULONG cond, bits; bool bodyRuns; } cases[] = {
      {2, 0x2, true}, {2, 0x0, false}, {3, 0x2, false}, {3, 0x0, true}, {1, 0x2, false},
  };
  for (const auto& c : cases) {
    Image img(ShaderEncoding::B);
    img.Cf(0, 10, 2, c.cond, 0, 1);
    img.CfAlu(1, kAlu, 1);
    img.FinalExport(2, 2, 0, 1);
    img.Alu2(kAlu, 25, 1, 0, Inline(249));
    Runner r(img);
    const ULONG bools = c.bits;
    r.run.boolConstants = &bools;
    r.run.boolConstantCount = 32;
    ASSERT_TRUE(r.Go()) << r.result.fault.text;
    EXPECT_EQ(r.Out(0, 0), c.bodyRuns ? Fl(1.0f) : 0u) << "cond " << c.cond << " bits " << c.bits;
  }
}

TEST(ControlFlow, KillDiscardsPixelLanes) {
  Image img(ShaderEncoding::C);
  img.CfAlu(0, kAlu, 1);
  img.FinalExport(1, 0, 0, 0);
  AluOpts o;
  o.writeMask = false;
  // The compare is strict, so lane 2 with x = 0 survives and just lane 1 is killed: killed mask
  // 0x2, export mask 0x5.
  img.Alu2(kAlu, 45, 0, 0, Inline(248), R(0, 0), o);  // kill where 0.0 > x
  Runner r(img, 3);
  r.run.stage = ShaderStage::kPixel;
  r.Reg(0, 0, 0) = Fl(1.0f);
  r.Reg(1, 0, 0) = Fl(-1.0f);
  r.Reg(2, 0, 0) = 0;
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  EXPECT_EQ(r.result.killedLanes, 0x2ull);
  const ShaderExport* colour = r.Find(ExportKind::kPixel, 0);
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->laneMask, 0x5ull);
  EXPECT_EQ(colour->values[0], Fl(1.0f));
}

TEST(ControlFlow, ExportsBurstAndSelect) {
  Image img(ShaderEncoding::A);
  // Swizzle codes 0 to 3 pick a component, 4 gives 0, 5 gives 1.0 and 7 masks the component out.
  img.Export(0, 39, 1, 60, 4, {3, 4, 5, 7});       // position 0: w, 0, 1, masked
  img.Export(1, 40, 2, 5, 6, {0, 1, 2, 3}, 1, true);  // parameters 5 and 6 from R6 and R7
  // Eight registers, because the burst reads up to R7.
  Runner r(img, 1, 8);
  // Plain integers serve as register contents since an export passes bits through; each value
  // names its source, such as 62 for R6.z and 73 for R7.w.
  for (ULONG c = 0; c < 4; ++c) r.Reg(0, 4, c) = 40 + c, r.Reg(0, 6, c) = 60 + c, r.Reg(0, 7, c) = 70 + c;
  ASSERT_TRUE(r.Go()) << r.result.fault.text;
  const ShaderExport* pos = r.Find(ExportKind::kPosition, 0);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->values[0], 43u);
  EXPECT_EQ(pos->values[1], 0u);
  EXPECT_EQ(pos->values[2], Fl(1.0f));
  EXPECT_FALSE(pos->finalExport);
  EXPECT_EQ(r.Out(0, 2, 5), 62u);
  EXPECT_EQ(r.Out(0, 3, 6), 73u);
  EXPECT_TRUE(r.Find(ExportKind::kParameter, 6)->finalExport);
  // A burst is recorded as one export for each register: one position and two parameters.
  EXPECT_EQ(r.result.counts.exports, 3u);
}

}  // namespace
