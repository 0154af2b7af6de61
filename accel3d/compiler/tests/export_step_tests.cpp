// The export step on small hand-built graphs: the three target forms of the allocation, hoisting
// along the dominator chain, folding exports into their definitions, export copies, and the
// component-select push it relies on.
#include <string>

#include "chip_gen.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "ir_eval.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

struct ExportTarget : ChipInfoGen1 {
  bool allocates = true;
  bool second = false;
  bool acceptsWriters = true;
  int32_t afterStep = 7;
  bool AllocatesExports() const override { return allocates; }
  bool WantsSecondExportAlloc() const override { return second; }
  bool AcceptsExportWriter(const IrInst*) const override { return acceptsWriters; }
  int32_t AfterExportStep(ShaderGraph*) override { return afterStep; }
  bool encLiterals = false;  // float literals through the pool's ENC path
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return encLiterals; }
  bool inlineSmall = false;  // values below 64 fit in the operand itself
  bool LiteralFitsInline(uint32_t v) const override { return inlineSmall && v < 64; }
};

struct ExportStepTest : TargetFixture<ExportTarget> {
  ShaderGraph* g = nullptr;
  IrBlock* exit = nullptr;

  void SetUp() override {
    TargetFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    exit = IrBlock::New<ExitBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, exit);
    g->exitBlock = exit;
    IrBlock::AddSuccessor(g->entryBlock, exit);
    Dominates(g->entryBlock, exit);
  }
  static void Dominates(IrBlock* d, IrBlock* b) {
    b->immediateDominator = d;
    d->dominatorChildren->Append(reinterpret_cast<uintptr_t>(b));
  }
  IrBlock* AddBlockBefore(IrBlock* before) {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockBefore(before, b);
    return b;
  }
  IrInst* Def(IrBlock* b, uint32_t opcode, int32_t number, uint32_t mask = kSelAllWritten) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, number, 0);
    i->ops[0].SetSelector(mask);
    b->AppendInstr(i);
    return i;
  }
  void Read(IrInst* user, uint32_t k, IrInst* def, uint32_t selector = kSelIdentity) {
    user->SetSourceDef(k, def, true);
    user->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
    user->SetOperandSwizzle(k, selector);
    if (user->sourceCount < k) user->sourceCount = k;
  }
  IrInst* Export(int32_t type, IrInst* value, uint32_t mask = kSelAllWritten) {
    IrInst* x = IrInst::Create(47, *context);
    x->SetDestRegFixed(g, type, 0);
    x->ops[0].SetSelector(mask);
    x->classData[4] = uint32_t(type);
    Read(x, 1, value);
    exit->AppendInstr(x);
    return x;
  }
  static bool Linked(const IrInst* i) { return i->TestFlag(kInstLinked); }
};

TEST_F(ExportStepTest, SecondAllocationTakesTheExportLikeExports) {
  target.second = true;
  IrInst* v = Def(g->entryBlock, 119, 1);
  IrInst* position = Export(6, v);
  IrInst* other = Export(9, v);
  EXPECT_EQ(g->FinishProgram(), 7);
  IrInst* main = g->SpecialWord(2);
  IrInst* second = g->SpecialWord(3);
  ASSERT_TRUE(main && second);
  EXPECT_EQ(main->Opcode(), 145u);
  EXPECT_EQ(second->Opcode(), 142u);
  EXPECT_EQ(main->classData[0], 0u);
  EXPECT_EQ(second->classData[0], 0u);
  EXPECT_EQ(DumpBlockInstrs(exit),
            "142 51:0.xyzw <-\n"
            "145 50:0.xyzw <-\n"
            "47 6:0.xyzw <- 0:1.xyzw 51:0.xyzw\n"
            "47 9:0.xyzw <- 0:1.xyzw 50:0.xyzw\n");
  EXPECT_EQ(position->SourceDef(2), second);
  EXPECT_EQ(other->SourceDef(2), main);
  EXPECT_TRUE(g->flags[0] & 0x800);
}

TEST_F(ExportStepTest, WithoutTargetAllocationOneAllocationAtTheEntryTiesEveryExport) {
  target.allocates = false;
  target.acceptsWriters = false;
  IrInst* v = Def(g->entryBlock, 119, 1);
  IrInst* x = Export(10, v);
  g->FinishProgram();
  IrInst* e = g->SpecialWord(2);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Opcode(), 142u);
  EXPECT_EQ(g->entryBlock->startMarker->next, e);
  EXPECT_EQ(x->SourceDef(2), e);
  EXPECT_TRUE(g->entryBlock->flags & 0x8);
  EXPECT_TRUE(exit->flags & 0x8);
}

TEST_F(ExportStepTest, MoreExportsThanTheLimitKeepTheAllocationFirstInTheExitBlock) {
  target.acceptsWriters = false;
  target.exportLimit = 1;
  IrInst* v = Def(g->entryBlock, 119, 1);
  Export(10, v);
  Export(11, v);
  g->FinishProgram();
  IrInst* e = g->SpecialWord(2);
  ASSERT_TRUE(e);
  EXPECT_EQ(exit->startMarker->next, e);
  EXPECT_EQ(e->classData[0], 1u);
}

// ENTRY - A (barrier) - B - EXIT: the allocation climbs from the exit until a dominator carries
// a barrier flag; with one predecessor the walk stops at that dominator.
TEST_F(ExportStepTest, TheAllocationClimbsTheDominatorChainUpToABarrier) {
  target.acceptsWriters = false;
  IrBlock* a = AddBlockBefore(exit);
  IrBlock* b = AddBlockBefore(exit);
  exit->immediateDominator = nullptr;
  g->entryBlock->dominatorChildren->RemoveValue(reinterpret_cast<uintptr_t>(exit));
  Dominates(g->entryBlock, a);
  Dominates(a, b);
  Dominates(b, exit);
  IrBlock::AddSuccessor(a, b);
  IrBlock::AddSuccessor(b, exit);
  a->flags |= 0x1;
  for (uint32_t preds : {1u, 2u}) {
    SCOPED_TRACE(preds);
    if (preds == 2) IrBlock::AddSuccessor(g->entryBlock, b);
    g->PlaceExportAlloc(1);
    IrInst* e = g->SpecialWord(2);
    IrBlock* expected = preds == 1 ? a : b;
    EXPECT_EQ(e->block, expected);
    EXPECT_TRUE(expected->flags & 0x8);
    EXPECT_TRUE(b->flags & 0x8);
    EXPECT_EQ(bool(g->entryBlock->flags & 0x8), false);
    e->Remove(*context);
    for (IrBlock* x : {a, b, exit}) x->flags &= ~0x8u;
  }
}

TEST_F(ExportStepTest, HoistBarriersReachAFixedPointAgainstTheOrder) {
  IrBlock* a = AddBlockBefore(exit);
  IrBlock* b = AddBlockBefore(exit);
  IrBlock::AddSuccessor(g->entryBlock, a);
  IrBlock::AddSuccessor(a, b);
  IrBlock::AddSuccessor(b, exit);
  b->flags |= 0x2;
  exit->flags |= 0x1;  // an exit block passes nothing on and takes nothing
  // The order runs with the edges, so every pass moves the flag back by one block only.
  auto** order = static_cast<IrBlock**>(context->ShaderArena()->AllocZeroed(5, sizeof(IrBlock*)));
  order[1] = g->entryBlock;
  order[2] = a;
  order[3] = b;
  order[4] = exit;
  g->reverseLayoutOrder = order;
  g->orderCount = 4;
  g->PropagateHoistBarriers();
  EXPECT_EQ(a->flags & 0x3, 0x3u);
  EXPECT_EQ(g->entryBlock->flags & 0x3, 0x3u);
  EXPECT_EQ(b->flags & 0x3, 0x3u);
}

// ENTRY - (A | B) - EXIT, the export reads a phi of a mov in each arm.
TEST_F(ExportStepTest, APhiOfTwoMovsLetsBothMovsWriteTheExport) {
  IrBlock* a = AddBlockBefore(exit);
  IrBlock* b = AddBlockBefore(exit);
  Dominates(g->entryBlock, a);
  Dominates(g->entryBlock, b);
  IrInst* v = Def(g->entryBlock, 119, 1);
  IrInst* m1 = Def(a, 48, 2);
  Read(m1, 1, v);
  IrInst* m2 = Def(b, 48, 3);
  Read(m2, 1, v);
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->SetOperandNumberType(0, 4, 0);
  Read(phi, 1, m1);
  Read(phi, 2, m2);
  exit->AppendInstr(phi);
  IrInst* x = Export(10, phi);
  g->FinishProgram();
  EXPECT_FALSE(Linked(phi));
  EXPECT_FALSE(Linked(x));
  EXPECT_EQ(DumpBlockInstrs(a), "48 10:0.xyzw <- 0:1.xyzw 50:0.xyzw\n");
  EXPECT_EQ(DumpBlockInstrs(b), "48 10:0.xyzw <- 0:1.xyzw 50:0.xyzw\n");
  EXPECT_EQ(m1->SourceDef(2), g->SpecialWord(2));
  EXPECT_EQ(DumpBlockInstrs(exit), "");
}

TEST_F(ExportStepTest, AnExportWritingOneIntoAFurtherComponentFoldsWithThatMask) {
  IrInst* v = Def(g->entryBlock, 119, 1);
  IrInst* add = Def(g->entryBlock, 17, 2, MakeSelector(0, 0, 0, 1));
  Read(add, 1, v);
  Read(add, 2, v, MakeSelector(1, 1, 1, 1));
  IrInst* x = Export(10, add, MakeSelector(0, 0, 0, 3));
  g->FinishProgram();
  EXPECT_FALSE(Linked(x));
  EXPECT_EQ(add->OperandRegType(0), 10);
  EXPECT_EQ(add->DestMask(), MakeSelector(0, 0, 0, 3));
  EXPECT_EQ(add->SourceDef(3), g->SpecialWord(2));
}

// The phi's second source is read twice, so it cannot write the export: the phi gets a copy.
TEST_F(ExportStepTest, APhiWhoseSourceCannotWriteTheExportGetsACopy) {
  IrBlock* a = AddBlockBefore(exit);
  Dominates(g->entryBlock, a);
  IrInst* v = Def(g->entryBlock, 119, 1);
  IrInst* m1 = Def(a, 48, 2);
  Read(m1, 1, v);
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->SetOperandNumberType(0, 4, 0);
  Read(phi, 1, m1);
  Read(phi, 2, v);
  exit->AppendInstr(phi);
  IrInst* x = Export(10, phi);
  g->FinishProgram();
  EXPECT_FALSE(Linked(x));
  EXPECT_EQ(DumpBlockInstrs(exit),
            "137 0:4.xyzw <- 0:2.xyzw 0:1.xyzw\n"
            "48 10:0.xyzw <- 0:4.xyzw 50:0.xyzw\n");
  EXPECT_EQ(DumpBlockInstrs(a), "48 0:2.xyzw <- 0:1.xyzw\n");
}

// Codes: x and y from the definition, z zero, w none; zeros beside unwritten components need a
// literal move of their own.
TEST_F(ExportStepTest, ExportCopiesMoveZerosBesideUnwrittenComponentsApart) {
  IrInst* v = Def(g->entryBlock, 119, 1);
  IrInst* e = IrInst::Create(145, *context);
  e->SetOperandNumberType(0, 0, 50);
  g->entryBlock->AppendInstr(e);
  g->entryBlock->flags |= 0x8;
  IrInst* m = g->InsertExportCopy(v, e, 10, 0, MakeSelector(1, 0, 5, 4));
  EXPECT_EQ(e->NextInst(), m);  // after the later of the two
  EXPECT_EQ(DumpInstr(m), "48 10:0.xy <- 0:1.yx__ 50:0.xyzw");
  EXPECT_EQ(DumpInstr(m->NextInst()), "48 10:0.z <- K(0,0,0,0) 50:0.xyzw");
  // Nothing read from the definition: the copy itself moves the zeros.
  IrInst* z = g->InsertExportCopy(v, e, 10, 1, MakeSelector(4, 5, 6, 4));
  EXPECT_EQ(DumpInstr(z), "48 10:1.y <- K(0,0,0,0) 50:0.xyzw");
  EXPECT_EQ(z->DestMask(), MakeSelector(1, 0, 3, 1));
}

// A component select (157) of a definition's x and y and a literal 1.0: the definition writes
// the select's lanes itself, its sources read through new selects, and the select goes.
TEST_F(ExportStepTest, PushingASelectMakesTheDefinitionProduceIt) {
  g->flags[0] |= kGraphSsa;
  IrInst* a = Def(g->entryBlock, 119, 1);
  IrInst* b = Def(g->entryBlock, 119, 2);
  IrInst* mul = Def(g->entryBlock, 18, 3);
  Read(mul, 1, a, MakeSelector(3, 2, 1, 0));
  Read(mul, 2, b);
  IrInst* select = Def(g->entryBlock, 157, 4, MakeSelector(0, 0, 0, 1));
  Read(select, 1, mul, MakeSelector(1, 0, 4, 4));
  const uint32_t one = 0x3F800000u;
  const uint32_t ones[4] = {one, one, one, one};
  select->SetSourceLiteralBits(g, 2, ones);
  select->sourceCount = 2;
  select->SetOperandSwizzle(2, MakeSelector(4, 4, 0, 4));
  IrInst* user = Def(g->entryBlock, 48, 5);
  Read(user, 1, select);
  uint32_t made = g->opcode157Made;
  IrInst* d = IrInst::PushSwizzleIntoSources(select, *context);
  EXPECT_EQ(d, mul);
  EXPECT_FALSE(Linked(select));
  EXPECT_EQ(g->opcode157Made, made + 2);
  EXPECT_EQ(mul->DestMask(), MakeSelector(0, 0, 0, 1));
  IrInst* s1 = mul->SourceDef(1);
  IrInst* s2 = mul->SourceDef(2);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Opcode(), 157u);
  EXPECT_EQ(s1->NextInst(), s2);
  EXPECT_EQ(s2->NextInst(), mul);
  // Lane x reads mul's y, which reads a.z; lane y reads mul's x, a.w; lane z makes mul yield
  // the select's 1.0: 1.0 from each source.
  EXPECT_EQ(s1->GetOperandSwizzle(1), MakeSelector(2, 3, 4, 4));
  EXPECT_EQ(s2->GetOperandSwizzle(1), MakeSelector(1, 0, 4, 4));
  for (IrInst* s : {s1, s2}) {
    ASSERT_EQ(s->sourceCount, 2u);
    const IrInst* literal = s->SourceDef(2);
    ASSERT_TRUE(literal && literal->IsLiteralDef());
    uint32_t k = s->Operand(2)->selector[2];
    ASSERT_LT(k, 4u);
    EXPECT_EQ(reinterpret_cast<const LiteralWords*>(literal->classData)->pairs[k].value, one);
    EXPECT_EQ(s->Operand(2)->selector[0], 4);
  }
  EXPECT_EQ(mul->GetOperandSwizzle(1), MakeSelector(0, 1, 2, 4));
}

}  // namespace

namespace {

// A masked export of a phi whose second value writes only x and y: the phi cannot hand the
// export all it writes, so each value is copied into the export register at the end of its
// predecessor and the export goes.
TEST_F(ExportStepTest, AMaskedExportOfAPartialPhiCopiesEachValueInItsPredecessor) {
  target.allocates = false;
  IrBlock* a = AddBlockBefore(exit);
  IrBlock* b = AddBlockBefore(exit);
  IrBlock::RemoveSuccessor(g->entryBlock, exit);  // the phi's sources follow the exit's predecessors
  IrBlock::AddSuccessor(g->entryBlock, a);
  IrBlock::AddSuccessor(g->entryBlock, b);
  IrBlock::AddSuccessor(a, exit);
  IrBlock::AddSuccessor(b, exit);
  IrInst* full = Def(a, 119, 1);
  IrInst* half = Def(b, 119, 2, MakeSelector(0, 0, 1, 1));
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->SetOperandNumberType(0, 4, 0);
  Read(phi, 1, full);
  Read(phi, 2, half);
  exit->AppendInstr(phi);
  IrInst* x = Export(10, phi);
  x->classData[6] |= 1;
  g->FinishProgram();
  EXPECT_FALSE(Linked(x));
  EXPECT_EQ(phi->OperandRegType(0), 10);
  EXPECT_EQ(DumpBlockInstrs(a), "119 0:1.xyzw <-\n48 10:0.xyzw <- 0:1.xyzw\n");
  EXPECT_EQ(DumpBlockInstrs(b), "119 0:2.xy <-\n48 10:0.xy <- 0:2.xy__\n");
  EXPECT_EQ(phi->SourceDef(1), full->NextInst());
  EXPECT_EQ(phi->SourceDef(2), half->NextInst());
}

// A masked export of a phi whose first value is a partial write (x and y over a whole value): the
// walk must come back up from that chain and still visit the phi's second value. Checked by
// running each path before and after the step; after it, a phi bound to the export register moves
// nothing, so every path must have written that register itself.
struct MaskedPhiPathTest : ExportStepTest, ::testing::WithParamInterface<bool> {};

TEST_P(MaskedPhiPathTest, AMaskedExportOfAPhiAfterAPartialWriteKeepsEachPathsValue) {
  const bool throughSecond = GetParam();
  target.allocates = false;
  IrBlock* a = AddBlockBefore(exit);
  IrBlock* b = AddBlockBefore(exit);
  IrBlock::RemoveSuccessor(g->entryBlock, exit);
  // The evaluator follows successor 0; the phi's sources follow the exit's predecessors (a, b).
  IrBlock::AddSuccessor(g->entryBlock, throughSecond ? b : a);
  IrBlock::AddSuccessor(g->entryBlock, throughSecond ? a : b);
  IrBlock::AddSuccessor(a, exit);
  IrBlock::AddSuccessor(b, exit);
  Dominates(g->entryBlock, a);
  Dominates(g->entryBlock, b);
  auto moveOf = [&](IrBlock* in, int32_t number, int32_t from, uint32_t mask) {
    IrInst* m = Def(in, 48, number, mask);
    m->SetOperandNumberType(1, from, 0);
    m->SetOperandSwizzle(1, kSelIdentity);
    m->sourceCount = 1;
    return m;
  };
  IrInst* whole = moveOf(a, 1, 20, kSelAllWritten);
  IrInst* part = moveOf(a, 2, 21, MakeSelector(0, 0, 1, 1));
  part->SetTrailingSource(whole, true);
  IrInst* other = moveOf(b, 3, 22, kSelAllWritten);
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->SetOperandNumberType(0, 4, 0);
  Read(phi, 1, part);
  Read(phi, 2, other);
  exit->AppendInstr(phi);
  IrInst* x = Export(10, phi);
  x->classData[6] |= 1;
  auto run = [&](int32_t inPlace) {
    ir_eval::Machine m;
    m.followDefs = true;
    m.phiInPlaceType = inPlace;
    m.Set(0, 20, {1, 2, 3, 4});
    m.Set(0, 21, {5, 6, 7, 8});
    m.Set(0, 22, {9, 10, 11, 12});
    m.Set(10, 0, {0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD});
    EXPECT_TRUE(m.RunCountedFlow(*g, 16));
    std::array<uint32_t, 4> out;
    for (uint32_t c = 0; c < 4; ++c) out[c] = Linked(x) ? m.Read(x, 1, c) : m.Get(10, 0)[c];
    return out;
  };
  const std::array<uint32_t, 4> expected =
      throughSecond ? std::array<uint32_t, 4>{9, 10, 11, 12} : std::array<uint32_t, 4>{5, 6, 3, 4};
  EXPECT_EQ(run(-1), expected);
  g->FinishProgram();
  EXPECT_EQ(run(10), expected);
}
INSTANTIATE_TEST_SUITE_P(BothPredecessors, MaskedPhiPathTest, ::testing::Bool());

// Both values write everything: the phi supplies the export, which then folds as usual.
TEST_F(ExportStepTest, AMaskedExportOfAWholePhiFoldsAsUsual) {
  target.allocates = false;
  target.acceptsWriters = false;
  IrBlock* a = AddBlockBefore(exit);
  IrBlock::RemoveSuccessor(g->entryBlock, exit);
  IrBlock::AddSuccessor(g->entryBlock, a);
  IrBlock::AddSuccessor(a, exit);
  IrBlock::AddSuccessor(g->entryBlock, exit);
  IrInst* v = Def(a, 119, 1);
  IrInst* w = Def(g->entryBlock, 119, 2);
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->SetOperandNumberType(0, 4, 0);
  Read(phi, 1, v);
  Read(phi, 2, w);
  exit->AppendInstr(phi);
  IrInst* x = Export(10, phi);
  x->classData[6] |= 1;
  g->FinishProgram();
  EXPECT_TRUE(Linked(x));
  EXPECT_EQ(phi->OperandRegType(0), 0);
  EXPECT_EQ(x->SourceDef(2), g->SpecialWord(2));  // tied to the allocation, not folded
}

}  // namespace

namespace {

// Option 45: the instructions that compute the position write it themselves.
struct PositionChainTest : ExportStepTest {
  IrBlock* body = nullptr;
  IrInst* v = nullptr;
  void SetUp() override {
    ExportStepTest::SetUp();
    EnableOption45();
    target.acceptsWriters = false;
    body = AddBlockBefore(exit);
    v = Def(g->entryBlock, 119, 1);
  }
  void EnableOption45() {
    context->SetOption(45);
    target.SetFeature(45);
  }
  IrInst* Add(int32_t number, uint32_t mask) {
    IrInst* a = Def(body, 17, number, mask);
    Read(a, 1, v);
    Read(a, 2, v);
    return a;
  }
};

TEST_F(PositionChainTest, APositionAndItsPartialWritesWriteTheExport) {
  IrInst* low = Add(2, MakeSelector(1, 1, 0, 0));
  IrInst* high = Add(3, MakeSelector(0, 0, 1, 1));
  high->SetTrailingSource(low, true);
  IrInst* x = Export(6, high);
  g->FinishProgram();
  IrInst* e = g->SpecialWord(3);
  ASSERT_TRUE(e);
  EXPECT_FALSE(Linked(x));
  EXPECT_EQ(body->startMarker->next, e);
  EXPECT_EQ(DumpInstr(high), "17 6:0.xy <- 0:1.xyzw 0:1.xyzw 51:0.xyzw");
  EXPECT_EQ(DumpInstr(low), "17 6:0.zw <- 0:1.xyzw 0:1.xyzw 51:0.xyzw");
  EXPECT_FALSE(high->TestFlag(kInstTrailingSource));
}

TEST_F(PositionChainTest, APartialWriteThatCannotJoinGetsAMoveForTheRest) {
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->SetOperandNumberType(0, 9, 0);
  Read(phi, 1, v);
  body->AppendInstr(phi);
  IrInst* high = Add(3, MakeSelector(0, 0, 1, 1));
  high->SetTrailingSource(phi, true);
  Export(6, high);
  g->FinishProgram();
  IrInst* mov = high->PrevInst();
  EXPECT_EQ(DumpInstr(mov), "48 6:0.zw <- 0:9.xyzw 51:0.xyzw");
}

TEST_F(PositionChainTest, BothPositionsRetargetWhenTheirValuesShareABlock) {
  IrInst* p = Add(2, kSelAllWritten);
  IrInst* q = Add(3, kSelAllWritten);
  IrInst* x6 = Export(6, p);
  IrInst* x7 = Export(7, q);
  g->FinishProgram();
  IrInst* e = g->SpecialWord(3);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->classData[0], 1u);
  EXPECT_FALSE(Linked(x6));
  EXPECT_FALSE(Linked(x7));
  EXPECT_EQ(p->OperandRegType(0), 6);
  EXPECT_EQ(q->OperandRegType(0), 7);
  EXPECT_EQ(p->SourceDef(3), e);
}

TEST_F(PositionChainTest, WithoutOption45TheSecondAllocationOpensTheExportsBlock) {
  context->ClearOption(45);
  IrInst* p = Add(2, kSelAllWritten);
  IrInst* x6 = Export(6, p);
  g->FinishProgram();
  IrInst* e = g->SpecialWord(3);
  ASSERT_TRUE(e);
  EXPECT_EQ(exit->startMarker->next, e);
  EXPECT_TRUE(Linked(x6));
  EXPECT_EQ(x6->SourceDef(2), e);
  EXPECT_EQ(p->OperandRegType(0), 0);
}

}  // namespace

namespace {

// A mix of a value's z and w with a literal 1.0; the user reads y, z and x of the mix.
TEST_F(ExportStepTest, AUserReadsThroughAComponentMixToItsValueAndLiteral) {
  g->flags[0] |= kGraphSsa;
  target.encLiterals = true;
  IrInst* value = Def(g->entryBlock, 119, 1);
  IrInst* copy = Def(g->entryBlock, 157, 2);
  Read(copy, 1, value, MakeSelector(2, 3, 4, 4));
  const uint32_t one = 0x3F800000u;
  const uint32_t ones[4] = {one, one, one, one};
  copy->SetSourceLiteralBits(g, 2, ones);
  copy->sourceCount = 2;
  ASSERT_EQ(copy->OperandRegType(2), kRegTypeEnc);
  uint32_t k = copy->Operand(2)->selector[0] < 4 ? copy->Operand(2)->selector[0] : 0;
  copy->SetOperandSwizzle(2, MakeSelector(4, 4, uint8_t(k), uint8_t(k)));
  IrInst* user = Def(g->entryBlock, 157, 3);
  Read(user, 1, copy, MakeSelector(1, 2, 0, 4));
  IrInst::BypassCopy(copy, user, *context);
  EXPECT_EQ(user->SourceDef(1), value);
  EXPECT_EQ(user->GetOperandSwizzle(1), MakeSelector(3, 4, 2, 4));
  ASSERT_EQ(user->sourceCount, 2u);
  const IrInst* literal = user->SourceDef(2);
  ASSERT_TRUE(literal);
  uint32_t lane1 = user->Operand(2)->selector[1];
  ASSERT_LT(lane1, 4u);
  EXPECT_EQ(reinterpret_cast<const LiteralWords*>(literal->classData)->pairs[lane1].value, one);
  EXPECT_EQ(user->Operand(2)->selector[0], 4);
  EXPECT_FALSE(Linked(copy));  // its one reader went past it
}

// A mix whose source 1 is itself a literal: the target takes the literal in place only when
// every component the mix selects fits, and then the user reads the literals directly.
TEST_F(ExportStepTest, AMixOfInlineLiteralsIsReadAsLiterals) {
  g->flags[0] |= kGraphSsa;
  target.encLiterals = true;
  target.inlineSmall = true;
  IrInst* copy = Def(g->entryBlock, 157, 2);
  const uint32_t small[4] = {7, 9, 11, 100};
  copy->SetSourceLiteralBits(g, 1, small);
  copy->sourceCount = 1;
  IrInst* lit = copy->SourceDef(1);
  ASSERT_TRUE(lit);
  ASSERT_EQ(lit->OperandRegType(0), kRegTypeEnc);
  auto componentOf = [&](uint32_t v) {
    for (uint8_t k = 0; k < 4; ++k)
      if (lit->HasLiteralComponent(k) && reinterpret_cast<const LiteralWords*>(lit->classData)->pairs[k].value == v)
        return k;
    return uint8_t(4);
  };
  const uint8_t c7 = componentOf(7), c9 = componentOf(9), c100 = componentOf(100);
  ASSERT_LT(c7, 4);
  ASSERT_LT(c9, 4);
  ASSERT_LT(c100, 4);

  struct Row {
    uint32_t selector;
    bool accepted;
  };
  const Row rows[] = {
      {MakeSelector(c7, c9, 4, 4), true},
      {MakeSelector(c7, c100, 4, 4), false},  // 100 does not fit
      {MakeSelector(4, 4, 4, 4), false},      // nothing selected
  };
  for (const Row& r : rows) EXPECT_EQ(IrInst::LiteralsAcceptedByTarget(lit, r.selector, *context), r.accepted);
  target.inlineSmall = false;
  EXPECT_FALSE(IrInst::LiteralsAcceptedByTarget(lit, rows[0].selector, *context));
  IrInst* value = Def(g->entryBlock, 119, 1);
  EXPECT_FALSE(IrInst::LiteralsAcceptedByTarget(value, kSelIdentity, *context)) << "not a literal";
  target.inlineSmall = true;

  copy->SetOperandSwizzle(1, MakeSelector(c7, c9, 4, 4));
  IrInst* user = Def(g->entryBlock, 157, 3);
  Read(user, 1, copy, MakeSelector(1, 0, 4, 4));
  Read(user, 2, value);
  IrInst::BypassCopy(copy, user, *context);
  EXPECT_EQ(user->SourceDef(1), value) << "the other sources move down over the mix";
  auto laneValue = [&](uint32_t lane) -> uint32_t {
    for (uint32_t s = 2; s <= user->sourceCount; ++s) {
      const IrInst* d = user->SourceDef(s);
      uint32_t c = user->Operand(s)->selector[lane];
      if (d && c < 4 && d->HasLiteralComponent(c)) return reinterpret_cast<const LiteralWords*>(d->classData)->pairs[c].value;
    }
    return 0xDEADu;
  };
  EXPECT_EQ(laneValue(0), 9u);
  EXPECT_EQ(laneValue(1), 7u);
  EXPECT_FALSE(Linked(copy));
}

}  // namespace

namespace {

struct ScalingTarget : ExportTarget {
  bool AcceptsExportWriter(const IrInst* i) const override { return !i->IsLiteralDef(); }
  bool OutputScaleEncoding(uint32_t, float constant, int32_t* encoding) const override {
    if (constant != 2.0f) return false;
    *encoding = 1;
    return true;
  }
  bool AcceptFloatLiteral(const float* values, ShaderGraph*, uint32_t, CompileContext&) override {
    return values[0] == 1.0f;
  }
};

// A move of the constant 2.0 into the export register becomes a move of 1.0 scaled by 2.
TEST_F(ExportStepTest, AnExportedConstantBecomesAScaledOne) {
  ScalingTarget scaling;
  scaling.opcodeHwTable = target.opcodeHwTable;
  scaling.context = context;
  scaling.encLiterals = true;  // four-component literals, read with the identity selector
  context->target = &scaling;
  g->flags[0] |= kGraphSsa;
  IrInst* mov = Def(g->entryBlock, 48, 2);
  const uint32_t two = 0x40000000u;
  const uint32_t twos[4] = {two, two, two, two};
  mov->sourceCount = 1;
  mov->SetSourceLiteralBits(g, 1, twos);
  IrInst* x = Export(10, mov);
  g->FinishProgram();
  EXPECT_FALSE(Linked(x));
  EXPECT_EQ(mov->OperandRegType(0), 10);
  EXPECT_EQ(mov->outputScale, 1);
  uint32_t v[4] = {};
  ASSERT_TRUE(mov->SourceLiteralValues(1, 0, false, v));
  EXPECT_EQ(v[0], 0x3F800000u);
  EXPECT_EQ(v[3], 0x3F800000u);
  // A constant the target cannot scale stays as it is.
  IrInst* three = Def(g->entryBlock, 48, 3);
  const uint32_t threes[4] = {0x40400000u, 0x40400000u, 0x40400000u, 0x40400000u};
  three->sourceCount = 1;
  three->SetSourceLiteralBits(g, 1, threes);
  EXPECT_FALSE(g->ExportByOutputScale(three));
  EXPECT_EQ(three->outputScale, 0);
  context->target = &target;
}

}  // namespace
