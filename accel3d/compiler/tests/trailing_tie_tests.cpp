// Trailing-source ties resolved by moves before the IL emitter writes a group.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "asm_emitter.h"
#include "ir_block.h"
#include "reg_assigner.h"
#include "sched_fixture.h"
#include "shader_graph.h"

namespace {

// Builds small instruction groups in the entry block by hand, with registers already chosen, and
// hands the first instruction of the group to ResolveTrailingTies. A tie names the earlier value
// that supplies the components an instruction does not write. The tests then check the returned
// move, the `changed` flag and the order of the block.
struct Ties : SchedFixture {
  CodeGenContext codeGen;
  IrBlock* b = nullptr;
  void SetUp() override {
    SchedFixture::SetUp();
    UseKind(14);
    context->graph = g;
    codeGen.context = context;
    codeGen.graph = g;
    b = g->entryBlock;
  }
  void TearDown() override {
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  // An instruction writing register reg with mask, appended to the block; `next` joins the next one.
  IrInst* Put(int32_t reg, uint32_t mask, IrInst* tie = nullptr, bool next = false) {
    IrInst* i = IrInst::Create(17, *context);
    i->SetOperandNumberType(0, reg, 0);
    i->ops[0].SetSelector(SchedWriteSel(mask));
    i->sourceCount = 0;
    i->SetFlag(kInstPrecoloured);
    b->AppendInstr(i);
    if (tie) i->SetTrailingSource(tie, false);
    if (next) i->SetFlag(2);
    return i;
  }
  std::vector<IrInst*> Body() const {
    std::vector<IrInst*> v;
    // The node without a successor ends the walk before it is cast to an instruction; the block's
    // two markers are skipped, so tests compare only what they or the resolver inserted.
    for (IrListNode* n = b->instrs.head.next; n && n->next; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (i != b->startMarker && i != b->endMarker) v.push_back(i);
    }
    return v;
  }
  static uint32_t WrittenMask(const IrInst* i) {
    uint32_t m = 0;
    // Bit k stands for component k with x lowest, so 0xE means y, z and w.
    for (uint32_t k = 0; k < 4; ++k) m |= i->DestWritesComponent(k) ? 1u << k : 0;
    return m;
  }
};

TEST_F(Ties, ATieInOneRegisterIsLeftAlone) {
  IrInst* t = Put(5, 0xF);
  IrInst* i = Put(5, 0x1, t);
  // Starts as true so that the check below proves the call clears it even when it returns null.
  bool changed = true;
  EXPECT_EQ(codeGen.ResolveTrailingTies(&b->instrs, i, &changed), nullptr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Body().size(), 2u);
}

TEST_F(Ties, ADroppableTieGoesWithoutAMove) {
  IrInst* t = Put(5, 0xF);
  IrInst* i = Put(6, 0x1, t);
  // Flag 1 lets the tie be dropped: registers 5 and 6 differ as in the next test, yet no move is
  // made.
  i->SetFlag(1);
  bool changed = false;
  EXPECT_EQ(codeGen.ResolveTrailingTies(&b->instrs, i, &changed), nullptr);
  EXPECT_FALSE(i->TestFlag(kInstTrailingSource));
  EXPECT_EQ(i->TrailingSourceDef(), nullptr);
  EXPECT_EQ(Body().size(), 2u);
}

TEST_F(Ties, AMoveAfterTheGroupCarriesTheKeptComponentsOnce) {
  IrInst* t = Put(5, 0xF);
  IrInst* i = Put(6, 0x1, t);
  bool changed = true;
  IrInst* m = codeGen.ResolveTrailingTies(&b->instrs, i, &changed);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(m->Opcode(), 48u);
  EXPECT_EQ(m->ops[0].number, 6);
  EXPECT_EQ(m->SourceDef(1), t);
  EXPECT_EQ(WrittenMask(m), 0xEu) << "y, z, w: what the instruction leaves to its tie";
  EXPECT_EQ(Body().back(), m);
  EXPECT_EQ(codeGen.ResolveTrailingTies(&b->instrs, i, &changed), nullptr) << "resolved once";
  EXPECT_EQ(Body().size(), 3u);
}

TEST_F(Ties, TwoInstructionsOfOneRegisterShareOneMove) {
  IrInst* t = Put(5, 0xF);
  IrInst* a = Put(6, 0x1, t, true);
  IrInst* c = Put(6, 0x2, t);
  bool changed = true;
  IrInst* m = codeGen.ResolveTrailingTies(&b->instrs, a, &changed);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(changed);
  // 0xF less the 0x1 and 0x2 written by the pair leaves 0xC; a wider move after the group would
  // overwrite one of their results.
  EXPECT_EQ(WrittenMask(m), 0xCu);
  EXPECT_EQ(Body(), (std::vector<IrInst*>{t, a, c, m}));
}

TEST_F(Ties, AClobberedTieIsCopiedInFrontAndRetied) {
  IrInst* t = Put(5, 0xF);
  IrInst* i = Put(6, 0x1, t, true);
  IrInst* other = Put(5, 0x2);  // overwrites the tie's register inside the group
  bool changed = false;
  IrInst* m = codeGen.ResolveTrailingTies(&b->instrs, i, &changed);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(changed);
  // A move after the group would read the y that `other` has just put in r5. The copy therefore
  // goes first, into r6, and the instruction then writes x over it, tied within one register.
  EXPECT_EQ(Body(), (std::vector<IrInst*>{t, m, i, other}));
  EXPECT_EQ(i->TrailingSourceDef(), m);
  EXPECT_EQ(m->ops[0].number, 6);
}

TEST_F(Ties, AClobberedTieOfAnInstructionReadingItsOwnRegisterGoesThroughTheScratchRegister) {
  IrInst* t = Put(5, 0xF);
  IrInst* own = Put(6, 0xF);  // a value in the instruction's own register, read by it
  // Built by hand because Put makes instructions without sources, and this one must read r6.
  IrInst* i = IrInst::Create(17, *context);
  i->SetOperandNumberType(0, 6, 0);
  i->ops[0].SetSelector(SchedWriteSel(0x1));
  i->sourceCount = 1;
  i->EnsureOperand(1);
  i->SetSourceDef(1, own, false);
  i->SetOperandNumberType(1, 6, 0);
  i->SetFlag(kInstPrecoloured);
  b->AppendInstr(i);
  i->SetTrailingSource(t, false);
  i->SetFlag(2);
  Put(5, 0x2);  // overwrites the tie's register inside the group
  bool changed = false;
  IrInst* x = codeGen.ResolveTrailingTies(&b->instrs, i, &changed);
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(changed);
  // A copy of the tie into register 6 in front of the group would overwrite the source read there.
  const std::vector<IrInst*> body = Body();
  const auto own_at = std::find(body.begin(), body.end(), own);
  // Searched for by its source, since the operation that reads `own` has moved out of `i`, which
  // ends up as the closing move.
  const auto reader = std::find_if(body.begin(), body.end(), [&](IrInst* k) { return k->SourceDef(1) == own; });
  ASSERT_NE(reader, body.end());
  // Starts after `own`, which itself writes r6.
  for (auto k = own_at + 1; k != reader; ++k) EXPECT_NE((*k)->ops[0].number, 6) << "r6 written before it is read";
  ASSERT_GE(codeGen.scratchRegister, 0);
  EXPECT_EQ(x->ops[0].number, codeGen.scratchRegister);
  EXPECT_EQ(x->SourceDef(1), t);
  EXPECT_EQ(body.back(), i) << "rebuilt as the move of the result into r6";
  EXPECT_EQ(i->Opcode(), 48u);
  EXPECT_EQ(i->ops[0].number, 6);
}

}  // namespace

namespace {

// Registers 6, 7 and 8 each lack y, z and w from r5, so no single move can serve them, unlike two
// instructions sharing one register.
TEST_F(Ties, ThreeTiesInOneGroupEndTheCompile) {
  IrInst* t = Put(5, 0xF);
  IrInst* a = Put(6, 0x1, t, true);
  Put(7, 0x1, t, true);
  Put(8, 0x1, t);
  bool changed = false;
  EXPECT_TRUE(Exits([&] { codeGen.ResolveTrailingTies(&b->instrs, a, &changed); }));
  // Exits only tells that the error exit was taken; the result code shows which error caused it.
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
}

}  // namespace
