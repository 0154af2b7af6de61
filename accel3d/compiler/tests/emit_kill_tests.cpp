// Pixel kills (IR 116): no hardware word of their own, so each tested component becomes a
// compare-kill lane (0.0 > v), in an ALU clause and writing no register.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emit_fixture.h"
#include "test_support.h"

namespace {

constexpr uint32_t kIrKill = 116;

struct KillEmitTest : EmitFixture {
  // A kill of the components in `mask` of R`source`, with the source's selector.
  IrInst* Kill(uint32_t mask, int32_t source, uint32_t selector = kSelIdentity) {
    IrInst* i = Inst(kIrKill, mask, {{Reg(source), selector}}, 53);
    i->SetOperandNumberType(0, 0, 53);
    return i;
  }
  std::vector<std::string> Emit(IrInst* i) {
    hw->EmitSample(i, 0, *context);
    hw->CloseGroup();
    return Alu();
  }
};

using Words = std::vector<std::string>;

TEST_F(KillEmitTest, EachTestedComponentIsACompareKillLane) {
  struct Case {
    const char* what;
    uint32_t kind, mask, selector;
    Words alu;
  };
  for (const Case& k : {
           Case{"xyz, second generation", 11, 0x7, kSelIdentity,
                {"x: op2.45 R0.x, 0.x, R3.x nowrite", "y: op2.45 R0.y, 0.x, R3.y nowrite",
                 "z: op2.45 R0.z, 0.x, R3.z nowrite last=1"}},
           Case{"w read as x, third generation", 13, 0x8, 0x00020100,
                {"w: op2.45 R0.w, 0.x, R3.x nowrite last=1"}},
       }) {
    Start(k.kind);
    Off(158);
    EXPECT_EQ(Emit(Kill(k.mask, 3, k.selector)), k.alu) << k.what;
    // No fetch word: the kill names no texture.
    EXPECT_EQ(hw->fetchWords.count, 0u) << k.what;
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(KillEmitTest, AKillRunsInAnAluClause) {
  Start(11);
  IrInst* kill = Kill(0xF, 2);
  EXPECT_EQ(hw->ClauseKindOf(kPendingTex, kill, false), kPendingAlu);
}

// The kill's word takes its lane: a lane already taken in the group would lose a word.
TEST_F(KillEmitTest, AKillIntoATakenLaneStopsTheEmission) {
  Start(11);
  hw->OpenGroup();
  hw->laneUseMask = 0x2;
  IrInst* kill = Kill(0x3, 2);
  EXPECT_TRUE(Exits([&] { hw->EmitSample(kill, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

}  // namespace
