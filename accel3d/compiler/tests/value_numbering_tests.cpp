// Value numbering during SSA renaming: the constant and value tables, the destination-value
// tests, and numbering instructions of small hand-built graphs.
#include <utility>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kAdd = 199;  // integer add
constexpr uint32_t kShl = 249;  // integer shift left
constexpr uint32_t kMov = 48;

struct NumberingTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    context->ResetValueNumbering();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    for (uint32_t option : {7u, 8u, 10u, 11u, 20u, 30u}) context->ClearOption(option);
    context->SetOption(9);
    context->target->SetFeature(9);
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T = IrBlock>
  T* Add() {
    T* block = IrBlock::New<T>(*context);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  ExitBlock* AddExit() {
    auto* x = Add<ExitBlock>();
    g->exitBlock = x;
    return x;
  }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }
  VirtualReg* R(int32_t n) { return g->regTable->FindOrCreate(0, n, 0); }
  IrInst* Op(IrBlock* b, uint32_t opcode, VirtualReg* d, VirtualReg* s1, VirtualReg* s2) {
    IrInst* i = IrInst::CreateDestSrc2(opcode, d, kSelAllWritten, s1, kSelIdentity, s2, kSelIdentity, *context);
    g->AppendInstrToBlock(i, b);
    return i;
  }
  IrInst* Set(IrBlock* b, VirtualReg* d, uint32_t v) {
    IrInst* i = IrInst::Create(kMov, *context);
    i->BindOperandReg(0, d);
    i->ops[0].SetSelector(kSelAllWritten);
    i->sourceCount = 1;
    const uint32_t values[4] = {v, v, v, v};
    i->SetSourceLiteralInt(g, 1, values);
    g->AppendInstrToBlock(i, b);
    return i;
  }
  static bool Live(const IrInst* i) { return i->TestFlag(kInstLinked) && i->block; }
};

TEST_F(NumberingTest, ConstantsCountDownFromMinusThreeAndValuesUpFromFive) {
  StartValueTables(*context);
  ConstValue* zero = ConstValueRecord(*context, 0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->number, -3);
  EXPECT_EQ(ConstValueRecord(*context, 0), zero) << "one record per pattern";
  ConstValue* minusZero = ConstValueRecord(*context, 0x80000000u);
  EXPECT_EQ(minusZero->number, -4) << "0.0 and -0.0 are two constants";
  EXPECT_EQ(ConstByNumber(*context, -4), minusZero);
  EXPECT_EQ(ConstByNumber(*context, -5), nullptr);
  EXPECT_EQ(ConstByNumber(*context, 7), nullptr) << "a computed number is no constant";
  EXPECT_EQ(context->NextValueNumber(), 5);
  ValueRecord* v = ValueByNumber(*context, 5);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->component, -1);
  EXPECT_EQ(v->baseComponent, 4u);
  EXPECT_EQ(ValueByNumber(*context, 5), v);
  EXPECT_EQ(FindValueByNumber(*context, 6), nullptr);
  for (int32_t marker : {1, 2, 3}) {
    ValueRecord* m = FindValueByNumber(*context, marker);
    ASSERT_NE(m, nullptr) << "the markers have records of their own";
    EXPECT_EQ(m->number, marker);
  }
  EXPECT_EQ(FindValueByNumber(*context, 0), nullptr);
  EXPECT_EQ(context->NextValueNumber(), 6) << "the marker records take no number";
  // A lookup that hits makes nothing.
  BumpArena* arena = context->ShaderArena();
  const uint8_t* at = arena->current;
  const ArenaChunk* chunk = arena->chunks;
  EXPECT_EQ(ConstValueRecord(*context, 0x80000000u), minusZero);
  EXPECT_EQ(FindValueByNumber(*context, 5), v);
  EXPECT_EQ(arena->current, at);
  EXPECT_EQ(arena->chunks, chunk);
}

// entry: r0 = 1, r1 = 2 -> h: r2 = r0 + r1 -> (t: r3 = r1 + r0; r4 = r3 + r3; r7 = r2 + r0 |
//   f: r8 = r2 + r0) -> j: t's last sum is computed again in f, which t does not dominate.
TEST_F(NumberingTest, ADominatingSumIsReusedAndASiblingsIsNot) {
  IrBlock* e = g->entryBlock;
  IrBlock* h = Add();
  IrBlock* t = Add();
  IrBlock* f = Add();
  IrBlock* j = Add();
  IrBlock* x = AddExit();
  Edge(e, h), Edge(h, t), Edge(h, f), Edge(t, j), Edge(f, j), Edge(j, x);
  Set(e, R(0), 1);
  Set(e, R(1), 2);
  IrInst* first = Op(h, kAdd, R(2), R(0), R(1));
  IrInst* swapped = Op(t, kAdd, R(3), R(1), R(0));
  IrInst* user = Op(t, kAdd, R(4), R(3), R(3));
  IrInst* inT = Op(t, kAdd, R(7), R(2), R(0));
  IrInst* inF = Op(f, kAdd, R(8), R(2), R(0));
  g->EnterSsa();

  EXPECT_FALSE(Live(swapped)) << "r1 + r0 computes what r0 + r1 did in a dominating block";
  EXPECT_EQ(user->SourceDef(1), first);
  EXPECT_EQ(user->SourceDef(2), first);
  EXPECT_TRUE(Live(inT));
  EXPECT_TRUE(Live(inF)) << "t does not dominate f";
  EXPECT_GE(g->valueTables->merges, 1u);
}

TEST_F(NumberingTest, OptionNineOffNumbersNothing) {
  context->ClearOption(9);
  IrBlock* e = g->entryBlock;
  IrBlock* x = AddExit();
  Edge(e, x);
  Set(e, R(0), 1);
  IrInst* a = Op(e, kAdd, R(2), R(0), R(0));
  IrInst* b = Op(e, kAdd, R(3), R(0), R(0));
  g->EnterSsa();
  EXPECT_TRUE(Live(a));
  EXPECT_TRUE(Live(b));
  EXPECT_EQ(g->valueTables, nullptr) << "no tables are made";
  ValueContext* probe = ValueContext::Create(b, kSelIdentity, *context);
  EXPECT_EQ(g->ValueNumberInstr(3, 1, &probe), 0);
  EXPECT_EQ(probe->scopeIndex, 3);
  EXPECT_EQ(probe->lowestScope, 1);
  EXPECT_FALSE(probe->numbered);
  EXPECT_EQ(probe->slotCount, 0u) << "no key is built";
}

TEST_F(NumberingTest, RepeatedSumsMergeInAnyOrderAndShiftsOnlyInTheirOwn) {
  IrBlock* e = g->entryBlock;
  IrBlock* x = AddExit();
  Edge(e, x);
  Set(e, R(0), 1);
  Set(e, R(1), 5);
  IrInst* sum = Op(e, kAdd, R(2), R(0), R(1));
  IrInst* again = Op(e, kAdd, R(3), R(1), R(0));
  IrInst* diff = Op(e, kShl, R(4), R(0), R(1));
  IrInst* other = Op(e, kShl, R(5), R(1), R(0));
  IrInst* same = Op(e, kShl, R(6), R(0), R(1));
  g->EnterSsa();
  EXPECT_TRUE(Live(sum));
  EXPECT_FALSE(Live(again));
  EXPECT_TRUE(Live(diff));
  EXPECT_TRUE(Live(other)) << "a non-commutative opcode keeps its order";
  EXPECT_FALSE(Live(same));
}

TEST_F(NumberingTest, OpcodesWithFreshResultsNeverMerge) {
  IrBlock* e = g->entryBlock;
  IrBlock* x = AddExit();
  Edge(e, x);
  Set(e, R(0), 1);
  Set(e, R(1), 5);
  std::vector<IrInst*> kept;
  for (uint32_t opcode : {131u, 175u})
    for (int32_t n = 0; n < 2; ++n) kept.push_back(Op(e, opcode, R(10 + int32_t(kept.size())), R(0), R(1)));
  g->EnterSsa();
  for (IrInst* i : kept) EXPECT_TRUE(Live(i)) << "opcode " << i->Opcode();
}

TEST_F(NumberingTest, TheSameConstantMovedTwiceIsOneValue) {
  IrBlock* e = g->entryBlock;
  IrBlock* x = AddExit();
  Edge(e, x);
  IrInst* a = Set(e, R(0), 7);
  IrInst* b = Set(e, R(1), 7);
  IrInst* c = Set(e, R(2), 8);
  IrInst* use = Op(e, kAdd, R(3), R(1), R(2));
  g->EnterSsa();
  EXPECT_TRUE(Live(a));
  EXPECT_FALSE(Live(b));
  EXPECT_TRUE(Live(c));
  // The sum's sources are ordered by value number, so the two reads may change places.
  EXPECT_TRUE((use->SourceDef(1) == a && use->SourceDef(2) == c) || (use->SourceDef(1) == c && use->SourceDef(2) == a));
  ConstValue* seven = ConstValueRecord(*context, 7);
  EXPECT_LE(seven->number, kFirstConstValue) << "numbered during renaming";
}

// entry: r0 = 0, r1 = 0 -> hd <-> body: r0 = r0 + r2, r1 = r1 + r3 ; both phis start from the
// same value but are different values.
TEST_F(NumberingTest, LoopPhisWithTheSameEntryValueStayApart) {
  IrBlock* e = g->entryBlock;
  auto* hd = Add<LoopHeaderBlock>();
  IrBlock* body = Add();
  IrBlock* out = Add();
  IrBlock* x = AddExit();
  Edge(e, hd), Edge(hd, body), Edge(body, hd), Edge(hd, out), Edge(out, x);
  Set(e, R(0), 0);
  Set(e, R(1), 0);
  Set(e, R(2), 1);
  Set(e, R(3), 2);
  Op(body, kAdd, R(0), R(0), R(2));
  Op(body, kAdd, R(1), R(1), R(3));
  IrInst* a = Op(out, kAdd, R(4), R(0), R(0));
  IrInst* b = Op(out, kAdd, R(5), R(1), R(1));
  g->EnterSsa();
  std::vector<IrInst*> phis;
  for (IrInst* i = hd->startMarker->NextInst(); i && i != hd->endMarker; i = i->NextInst())
    if (i->IsPhi() && Live(i)) phis.push_back(i);
  EXPECT_EQ(phis.size(), 2u);
  EXPECT_TRUE(Live(a));
  EXPECT_TRUE(Live(b));
  EXPECT_NE(a->SourceDef(1), b->SourceDef(1));
}

TEST_F(NumberingTest, SourcesWithoutNumberedContextsKeepTheirDefinitionApart) {
  IrBlock* e = g->entryBlock;
  Set(e, R(0), 1);
  IrInst* p = Op(e, kAdd, R(1), R(0), R(0));
  IrInst* q = Op(e, kAdd, R(2), R(0), R(0));
  IrInst* a = Op(e, kAdd, R(3), R(1), R(1));
  IrInst* b = Op(e, kAdd, R(4), R(2), R(2));
  a->SetSourceDefRaw(1, p), a->SetSourceDefRaw(2, p);
  b->SetSourceDefRaw(1, q), b->SetSourceDefRaw(2, q);
  StartValueTables(*context);
  ValueContext* va = ValueContext::Create(a, kSelIdentity, *context);
  ValueContext* vb = ValueContext::Create(b, kSelIdentity, *context);
  va->RebuildKey();
  vb->RebuildKey();
  // Neither p nor q was numbered: each gets numbers of its own, not one shared marker.
  EXPECT_GE(va->values[1][0], kFirstComputedValue);
  EXPECT_EQ(va->values[1][0], va->values[2][0]);
  EXPECT_NE(va->values[1][0], vb->values[1][0]);
  EXPECT_FALSE(ValueContext::KeyEqual(va, vb));
}

// Numbers instructions of the entry block one by one, as the renaming walk would.
struct ClassRow {
  const char* name;
  uint32_t opcode;
  bool sameSources;
  int32_t outputScale;
  int32_t sign, range;  // of the first written component of the result
};

TEST_F(NumberingTest, ResultClassesOfFractionsComparesAndSelfDots) {
  const ClassRow rows[] = {
      {"frc", 21, false, 0, 5, 4},
      {"frc times 2", 21, false, 1, 5, 0},
      {"set on compare", 38, false, 0, 5, 4},
      {"dp4 of a value with itself", 28, true, 0, 5, 0},
      {"dp3 of a value with itself", 27, true, 0, 5, 0},
      {"dp4 of two values", 28, false, 0, 0, 0},
  };
  IrBlock* e = g->entryBlock;
  StartValueTables(*context);
  g->EnterValueScope(e);
  int32_t n = 10;
  for (const ClassRow& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* a = Op(e, kAdd, R(n), R(0), R(1));
    IrInst* b = Op(e, kAdd, R(n + 1), R(1), R(0));
    IrInst* i = Op(e, r.opcode, R(n + 2), R(n), R(n + 1));
    n += 3;
    i->SetSourceDefRaw(1, a);
    i->SetSourceDefRaw(2, r.sameSources ? a : b);
    i->outputScale = r.outputScale;
    ValueContext* v = ValueContext::Create(i, kSelIdentity, *context);
    EXPECT_EQ(g->ValueNumberInstr(0, 0, &v), 0);
    EXPECT_TRUE(v->numbered);
    EXPECT_EQ(v->result.sign[0], r.sign);
    EXPECT_EQ(v->result.range[0], r.range);
    EXPECT_EQ(v->dest.sign[0], r.sign) << "all components written";
    EXPECT_EQ(IrInst::IsNonNegativeClass(v, 0), r.sign == 5);
    EXPECT_FALSE(IrInst::IsAbsFoldable(v, 0));
    EXPECT_EQ(IrInst::IsUnitRangeClass(v, 0), r.range == 4);
  }
  g->LeaveValueScope();
}

TEST_F(NumberingTest, ALiteralsComponentsAreConstantsAvailableFromIt) {
  IrBlock* e = g->entryBlock;
  IrInst* set = Set(e, R(0), 0x40400000u);  // 3.0
  IrInst* lit = set->SourceDef(1);
  if (!lit && set->OperandReg(1) && set->OperandReg(1)->defs && set->OperandReg(1)->defs->size == 1)
    lit = reinterpret_cast<IrInst*>(set->OperandReg(1)->defs->data[0]);
  ASSERT_NE(lit, nullptr);
  StartValueTables(*context);
  g->EnterValueScope(e);
  ValueContext* v = ValueContext::Create(lit, kSelIdentity, *context);
  g->ValueNumberInstr(0, 0, &v);
  ConstValue* three = ConstValueRecord(*context, 0x40400000u);
  EXPECT_EQ(v->result.value[0], three->number);
  EXPECT_EQ(three->availability, 2);
  EXPECT_EQ(three->literalDef, lit);
  EXPECT_EQ(three->component, 0u);
  EXPECT_EQ(three->literalPattern, 0x40400000u);
  // The move reads the constant: its destination holds it, with the constant's classes.
  ValueContext* m = ValueContext::Create(set, kSelIdentity, *context);
  g->ValueNumberInstr(0, 0, &m);
  EXPECT_EQ(m->dest.value[2], three->number);
  g->LeaveValueScope();
}

// entry: r3 = r0, r4 = r3 + r3 with r0 never written. The default value that r0 reads is
// numbered when it is made, so the copy of it holds its values and gives way to it.
TEST_F(NumberingTest, TheDefaultValueIsNumberedWhenMade) {
  for (uint8_t kind : {1, 2}) {  // zeros, ones
    SCOPED_TRACE(int(kind));
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    for (uint8_t& k : g->defaultKinds) k = kind;
    IrBlock* e = g->entryBlock;
    IrBlock* x = AddExit();
    Edge(e, x);
    IrInst* copy = IrInst::CreateDestSrc(kMov, R(3), kSelAllWritten, R(0), kSelIdentity, *context);
    g->AppendInstrToBlock(copy, e);
    IrInst* sum = Op(e, kAdd, R(4), R(3), R(3));
    g->EnterSsa();
    IrInst* def = g->defaultValue;
    ASSERT_NE(def, nullptr);
    EXPECT_TRUE(Live(def));
    EXPECT_EQ(copy->SourceDef(1), def);
    EXPECT_FALSE(Live(copy)) << "the copy leaves the default's values";
    EXPECT_EQ(sum->SourceDef(1), def);
    EXPECT_EQ(sum->SourceDef(2), def);
  }
}

// entry: r0 = (1, 2, 3, 4), r1 = (5, 6, 7, 8), r2 = r0 + r1, r3 = r0.wzyx + r1.wzyx
TEST_F(NumberingTest, APermutedResultBecomesASwizzledMoveWithOptionTen) {
  for (bool option10 : {false, true}) {
    SCOPED_TRACE(option10);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    option10 ? context->SetOption(10) : context->ClearOption(10);
    context->target->SetFeature(10);
    IrBlock* e = g->entryBlock;
    IrBlock* x = AddExit();
    Edge(e, x);
    IrInst* a = Set(e, R(0), 1);
    IrInst* b = Set(e, R(1), 5);
    const uint32_t av[4] = {1, 2, 3, 4}, bv[4] = {5, 6, 7, 8};
    a->SetSourceLiteralInt(g, 1, av);
    b->SetSourceLiteralInt(g, 1, bv);
    IrInst* sum = Op(e, kAdd, R(2), R(0), R(1));
    IrInst* reversed = Op(e, kAdd, R(3), R(0), R(1));
    reversed->SetOperandSwizzle(1, MakeSelector(3, 2, 1, 0));
    reversed->SetOperandSwizzle(2, MakeSelector(3, 2, 1, 0));
    g->EnterSsa();
    ASSERT_TRUE(Live(reversed));
    if (!option10) {
      EXPECT_EQ(reversed->Opcode(), kAdd);
      continue;
    }
    EXPECT_TRUE(reversed->IsMoveLike());
    EXPECT_EQ(reversed->SourceDef(1), sum);
    EXPECT_EQ(reversed->GetOperandSwizzle(1), MakeSelector(3, 2, 1, 0));
    EXPECT_EQ(g->valueTables->permutedMerges, 1u);
  }
  context->ClearOption(10);
}

// r2 = r0 + r1 writes all four components; r3.xy = r0 + r1 writes two, and with option 11 becomes
// a move of r2 (the components it does not write are wildcards in the lookup).
TEST_F(NumberingTest, APartWriteOfEarlierValuesBecomesAMoveWithOptionEleven) {
  for (bool option11 : {false, true}) {
    SCOPED_TRACE(option11);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    option11 ? context->SetOption(11) : context->ClearOption(11);
    context->target->SetFeature(11);
    // r0 is 1 or 2 after the if, so the sums are not folded to constants.
    IrBlock* h = g->entryBlock;
    IrBlock* t = Add();
    IrBlock* f = Add();
    IrBlock* j = Add();
    IrBlock* x = AddExit();
    Edge(h, t), Edge(h, f), Edge(t, j), Edge(f, j), Edge(j, x);
    Set(t, R(0), 1);
    Set(f, R(0), 2);
    Set(h, R(1), 3);
    IrInst* sum = Op(j, kAdd, R(2), R(0), R(1));
    IrInst* part = Op(j, kAdd, R(3), R(0), R(1));
    part->ops[0].SetSelector(MakeSelector(0, 0, 1, 1));
    g->EnterSsa();
    ASSERT_TRUE(Live(part));
    // Either way the written components hold 1 + 3 (the first arm's r0 reaches the join first).
    ir_eval::Machine m;
    m.followDefs = true;
    m.Run(*g);
    EXPECT_TRUE(m.unknown.empty()) << m.unknown;
    EXPECT_EQ(m.Reg(part->Operand(0))[0], 4u);
    EXPECT_EQ(m.Reg(part->Operand(0))[1], 4u);
    if (!option11) {
      EXPECT_EQ(part->Opcode(), kAdd);
      continue;
    }
    EXPECT_TRUE(part->IsMoveLike());
    EXPECT_EQ(part->SourceDef(1), sum);
    EXPECT_EQ(part->GetOperandSwizzle(1), kSelIdentity);
    EXPECT_EQ(g->valueTables->wildcardMerges, 1u);
  }
  context->ClearOption(11);
}

// r3.xy = r0 + r1 is entered in the permuted table and then merged into r2 = r0 + r1 and removed.
// r4.xy = r0.yx + r1.yx finds that removed instruction; with option 10 it becomes a move of the
// register's current definition, r2, through the same permutation.
TEST_F(NumberingTest, APermutedHitOnARemovedInstructionReadsItsRegistersDefinition) {
  for (bool option10 : {false, true}) {
    SCOPED_TRACE(option10);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    option10 ? context->SetOption(10) : context->ClearOption(10);
    context->SetOption(7);
    context->SetOption(11);
    context->target->SetFeature(10);
    context->target->SetFeature(11);
    IrBlock* h = g->entryBlock;
    IrBlock* t = Add();
    IrBlock* f = Add();
    IrBlock* j = Add();
    IrBlock* x = AddExit();
    Edge(h, t), Edge(h, f), Edge(t, j), Edge(f, j), Edge(j, x);
    Set(t, R(0), 1);
    Set(f, R(0), 2);
    IrInst* c = Set(h, R(1), 3);
    const uint32_t cv[4] = {3, 4, 5, 6};
    c->SetSourceLiteralInt(g, 1, cv);
    IrInst* sum = Op(j, kAdd, R(2), R(0), R(1));
    IrInst* part = Op(j, kAdd, R(3), R(0), R(1));
    part->ops[0].SetSelector(MakeSelector(0, 0, 1, 1));
    IrInst* swapped = Op(j, kAdd, R(4), R(0), R(1));
    swapped->ops[0].SetSelector(MakeSelector(0, 0, 1, 1));
    swapped->SetOperandSwizzle(1, MakeSelector(1, 0, 0, 0));
    swapped->SetOperandSwizzle(2, MakeSelector(1, 0, 0, 0));
    // Before and after, r4.xy holds r2.yx (which arm reaches the join differs between the runs).
    ir_eval::Machine before;
    before.Run(*g);
    ASSERT_TRUE(before.unknown.empty()) << before.unknown;
    EXPECT_EQ(before.Get(0, 4)[0], before.Get(0, 2)[1]);
    EXPECT_EQ(before.Get(0, 4)[1], before.Get(0, 2)[0]);
    EXPECT_NE(before.Get(0, 2)[0], before.Get(0, 2)[1]);
    g->EnterSsa();
    ASSERT_FALSE(Live(part));
    ASSERT_TRUE(Live(swapped));
    ir_eval::Machine m;
    m.followDefs = true;
    m.Run(*g);
    EXPECT_TRUE(m.unknown.empty()) << m.unknown;
    EXPECT_EQ(m.Reg(swapped->Operand(0))[0], m.Reg(sum->Operand(0))[1]);
    EXPECT_EQ(m.Reg(swapped->Operand(0))[1], m.Reg(sum->Operand(0))[0]);
    if (!option10) {
      EXPECT_EQ(swapped->Opcode(), kAdd);
      continue;
    }
    EXPECT_TRUE(swapped->IsMoveLike());
    EXPECT_EQ(swapped->SourceDef(1), sum);
    EXPECT_EQ(swapped->GetOperandSwizzle(1) & 0xFFFFu, MakeSelector(1, 0, 0, 0) & 0xFFFFu);
    EXPECT_EQ(g->valueTables->permutedMerges, 1u);
  }
  for (uint32_t option : {7u, 10u, 11u}) context->ClearOption(option);
}

// An AR write is compared only with the register's last value, and only in its own block: the
// register gets no phis, so a write in a branch between would not show on its stack.
TEST_F(NumberingTest, AnArWriteRepeatingTheLastValueInItsBlockIsRemoved) {
  struct Case {
    const char* name;
    bool branchWrite;   // the arm t writes 8 before the join writes 7 again
    uint32_t between;   // 0: none, else a value written in the join before the repeat
    bool removed;
  };
  for (const Case& k : {Case{"repeat", false, 0, true}, Case{"other value between", false, 8, false},
                        Case{"write in a branch", true, 0, false}}) {
    SCOPED_TRACE(k.name);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    IrBlock* h = g->entryBlock;
    IrBlock* t = Add();
    IrBlock* f = Add();
    IrBlock* j = Add();
    IrBlock* x = AddExit();
    Edge(h, t), Edge(h, f), Edge(t, j), Edge(f, j), Edge(j, x);
    VirtualReg* ar = g->regTable->FindOrCreate(93, 0, 0);
    Set(k.branchWrite ? h : j, ar, 7);
    if (k.branchWrite) Set(t, ar, 8);
    if (k.between) Set(j, ar, k.between);
    IrInst* repeat = Set(j, ar, 7);
    ir_eval::Machine before;
    before.Run(*g);
    ASSERT_TRUE(before.unknown.empty()) << before.unknown;
    g->EnterSsa();
    EXPECT_EQ(Live(repeat), !k.removed);
    // Run in block order, both arms included: the register ends as the source program left it.
    ir_eval::Machine after;
    after.followDefs = true;
    after.Run(*g);
    EXPECT_TRUE(after.unknown.empty()) << after.unknown;
    EXPECT_EQ(after.Get(93, 0)[0], before.Get(93, 0)[0]);
    EXPECT_EQ(before.Get(93, 0)[0], 7u);
  }
}

TEST_F(NumberingTest, AWriteOfNothingIsRemoved) {
  IrBlock* e = g->entryBlock;
  IrBlock* x = AddExit();
  Edge(e, x);
  Set(e, R(0), 1);
  IrInst* none = Op(e, 116, R(1), R(0), R(0));
  none->ops[0].SetSelector(MakeSelector(1, 1, 1, 1));
  IrInst* some = Op(e, 116, R(2), R(0), R(0));
  some->ops[0].SetSelector(MakeSelector(1, 0, 1, 1));
  g->EnterSsa();
  EXPECT_FALSE(Live(none));
  EXPECT_TRUE(Live(some));
}

// Outside SSA form: a source rebound to a definition gives that definition a numbered context,
// which becomes its register's value in its block.
TEST_F(NumberingTest, RebindingASourceNumbersItsDefinition) {
  IrBlock* e = g->entryBlock;
  IrInst* lit = Set(e, R(0), 9);
  IrInst* other = Set(e, R(1), 2);
  IrInst* use = Op(e, kAdd, R(2), R(1), R(1));
  StartValueTables(*context);
  ValueContext* v = ValueContext::Create(use, kSelIdentity, *context);
  v->RebuildKey();
  v->SetSourceDefWithSelector(2, lit, MakeSelector(1, 1, 1, 1), true, false);
  EXPECT_EQ(use->OperandReg(2), R(0));
  EXPECT_EQ(use->GetOperandSwizzle(2), MakeSelector(1, 1, 1, 1));
  EXPECT_TRUE(use->SourceNeg(2));
  EXPECT_FALSE(use->SourceAbs(2));
  EXPECT_EQ(v->sourceDefs[2], lit);
  ValueContext* made = v->EnsureDefContext(lit);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->numbered);
  EXPECT_EQ(made->dest.value[1], ConstValueRecord(*context, 9)->number);
  EXPECT_EQ(R(0)->NewestValue(), reinterpret_cast<uintptr_t>(made));
  EXPECT_EQ(v->EnsureDefContext(lit), made) << "made once";
  EXPECT_EQ(v->SourceDefEnsured(1), other) << "the register's definition";
  EXPECT_NE(R(1)->NewestValue(), 0u);
}

// entry: r1 = 7 -> h -> six arms, each r0 = 7 (and one r0 = 8 in the second program) -> j:
// r2 = r0 + r0. A phi of six sources that all carry 7 is the entry's value: the arms' moves are
// numbered as the entry's, so renaming removes the phi of one definition; at the phi limit
// numbering the phi finds the same value.
TEST_F(NumberingTest, APhiOfManySourcesCarryingOneValueIsThatValue) {
  for (auto [differ, limit] : {std::pair<bool, int32_t>{false, 0x7FFFFFFF}, {false, 0}, {true, 0x7FFFFFFF}}) {
    SCOPED_TRACE(testing::Message() << differ << " limit " << limit);
    context->phiLimit = limit;
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    IrBlock* e = g->entryBlock;
    IrBlock* h = Add();
    std::vector<IrBlock*> arms;
    for (int k = 0; k < 6; ++k) arms.push_back(Add());
    IrBlock* j = Add();
    IrBlock* x = AddExit();
    Edge(e, h);
    for (IrBlock* a : arms) Edge(h, a), Edge(a, j);
    Edge(j, x);
    IrInst* seven = Set(e, R(1), 7);
    for (size_t k = 0; k < arms.size(); ++k) Set(arms[k], R(0), differ && k == 3 ? 8 : 7);
    IrInst* use = Op(j, kAdd, R(2), R(0), R(0));
    g->EnterSsa();
    IrInst* phi = nullptr;
    for (IrInst* i = j->startMarker->NextInst(); i && i != j->endMarker; i = i->NextInst())
      if (i->IsPhi()) phi = i;
    if (differ) {
      ASSERT_NE(phi, nullptr);
      EXPECT_EQ(phi->sourceCount, 6u);
      EXPECT_EQ(use->SourceDef(1), phi);
    } else {
      EXPECT_EQ(phi, nullptr) << "every source carries 7";
      EXPECT_EQ(use->SourceDef(1), seven);
      EXPECT_EQ(g->phiRemoveCount, limit ? 1u : 0u);
      EXPECT_EQ(g->valueTables->phiMerges, limit ? 0u : 1u);
    }
  }
  context->phiLimit = 0x7FFFFFFF;
}

// cmp with a constant condition is the source it picks: r3 = cmp(c, r1, r2) leaves r1's or r2's
// values, and a later r4 = r1 + r0 over r3 ... reads the same; -0.0 and NaN are not decided.
TEST_F(NumberingTest, ASelectOnAConstantConditionIsThePickedSource) {
  struct Row {
    const char* name;
    uint32_t opcode;
    uint32_t condition;
    int picked;  // 1: source 2, 2: source 3, 0: neither
  } rows[] = {
      {"ge of 1.0", 36, 0x3F800000u, 1},
      {"ge of -1.0", 36, 0xBF800000u, 2},
      {"gt of 0.0", 37, 0, 2},
      {"eq of 0.0", 35, 0, 1},
      {"eq of -0.0", 35, 0x80000000u, 0},
      {"ge of NaN", 36, 0x7FC00000u, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    IrBlock* e = g->entryBlock;
    IrBlock* x = AddExit();
    Edge(e, x);
    IrInst* cond = Set(e, R(0), r.condition);
    IrInst* a = Op(e, kAdd, R(1), R(50), R(51));
    IrInst* b = Op(e, kShl, R(2), R(50), R(51));
    (void)cond;
    IrInst* sel = IrInst::CreateDestSrc3(r.opcode, R(3), kSelAllWritten, R(0), kSelIdentity, R(1), kSelIdentity, R(2),
                                         kSelIdentity, *context);
    g->AppendInstrToBlock(sel, e);
    IrInst* use = Op(e, kAdd, R(4), R(3), R(3));
    // Reading undefined registers would end the attempt: give them values first.
    IrInst* first = g->entryBlock->startMarker->NextInst();
    for (int32_t n : {50, 51}) {
      IrInst* set = IrInst::Create(kMov, *context);
      set->BindOperandReg(0, R(n));
      set->ops[0].SetSelector(kSelAllWritten);
      set->sourceCount = 1;
      const uint32_t v[4] = {uint32_t(n), 1, 2, 3};
      set->SetSourceLiteralInt(g, 1, v);
      g->entryBlock->InsertInstrBefore(first, set);
      g->BindInstrRegisters(set);
    }
    g->EnterSsa();
    IrInst* want = r.picked == 1 ? a : r.picked == 2 ? b : nullptr;
    if (want) {
      EXPECT_FALSE(Live(sel)) << "the select leaves the picked source's values";
      EXPECT_EQ(use->SourceDef(1), want);
    } else {
      EXPECT_TRUE(Live(sel));
      EXPECT_EQ(use->SourceDef(1), sel);
    }
  }
}

struct DestRow {
  const char* name;
  int32_t a[4], b[4];
  int32_t typeB, numberB, tagB;
  bool equal;
};

TEST_F(NumberingTest, DestinationValueTests) {
  IrInst* i = IrInst::CreateDestSrc(kMov, R(0), kSelAllWritten, R(1), kSelIdentity, *context);
  const DestRow rows[] = {
      {"same values", {5, 6, 7, 8}, {5, 6, 7, 8}, 0, 0, 0, true},
      {"one differs", {5, 6, 7, 8}, {5, 6, 7, 9}, 0, 0, 0, false},
      {"stored wildcard", {5, 6, 7, 8}, {5, 3, 7, 8}, 0, 0, 0, true},
      {"probe wildcard", {3, 6, 7, 8}, {5, 6, 7, 8}, 0, 0, 0, true},
      {"constants", {-3, -4, 5, 2}, {-3, -4, 5, 2}, 0, 0, 0, true},
      {"register type", {5, 6, 7, 8}, {5, 6, 7, 8}, 4, 0, 0, false},
      {"register number", {5, 6, 7, 8}, {5, 6, 7, 8}, 0, 2, 0, false},
      {"identity tag", {5, 6, 7, 8}, {5, 6, 7, 8}, 0, 0, 31, false},
  };
  for (const DestRow& r : rows) {
    SCOPED_TRACE(r.name);
    ValueContext* a = ValueContext::Create(i, kSelIdentity, *context);
    ValueContext* b = ValueContext::Create(i, kSelIdentity, *context);
    for (uint32_t k = 0; k < 4; ++k) a->dest.value[k] = r.a[k], b->dest.value[k] = r.b[k];
    b->key.destType = r.typeB;
    b->key.destNumber = r.numberB;
    b->key.tag = r.tagB;
    EXPECT_EQ(ValueContext::DestValuesEqual(a, b), r.equal);
    EXPECT_EQ(ValueContext::DestValuesEqual(b, a), r.equal);
  }
}

TEST_F(NumberingTest, PermutationOfDestinationValues) {
  IrInst* all = IrInst::CreateDestSrc(kMov, R(0), kSelAllWritten, R(1), kSelIdentity, *context);
  IrInst* xy = IrInst::CreateDestSrc(kMov, R(0), MakeSelector(0, 0, 1, 1), R(1), kSelIdentity, *context);
  struct Row {
    const char* name;
    IrInst* probe;
    int32_t p[4], s[4];
    uint32_t word;
  } rows[] = {
      {"reversed", all, {8, 7, 6, 5}, {5, 6, 7, 8}, MakeSelector(3, 2, 1, 0)},
      {"first equal wins", all, {5, 5, 6, 6}, {6, 5, 5, 6}, MakeSelector(1, 1, 0, 0)},
      {"unwritten keep 4", xy, {6, 5, 9, 9}, {5, 6, 7, 8}, MakeSelector(1, 0, 4, 4)},
      {"a value found nowhere", all, {5, 6, 7, 9}, {5, 6, 7, 8}, 0x04040404u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ValueContext* p = ValueContext::Create(r.probe, kSelIdentity, *context);
    ValueContext* s = ValueContext::Create(all, kSelIdentity, *context);
    for (uint32_t k = 0; k < 4; ++k) p->dest.value[k] = r.p[k], s->dest.value[k] = r.s[k];
    EXPECT_EQ(ValueContext::ComponentPermutation(p, s), r.word);
  }
}

// With option 18 a dot product is expanded while renaming numbers it: the walk renames and numbers
// each piece in turn, every multiply-add reads the piece before it, the reader of the result
// reads the last piece, and the graph computes what the dot product did (small whole numbers, so
// that the pieces' roundings agree with the dot product's). r0 also takes the result, so the last
// piece reads the register it overwrites.
TEST_F(NumberingTest, Option18ExpandsADotProductWhileRenaming) {
  struct Row {
    const char* what;
    uint32_t opcode, pieces;
  } rows[] = {{"dp3", 27, 3}, {"dp4", 28, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    context->SetOption(18);
    context->target->SetFeature(18);
    IrBlock* e = g->entryBlock;
    IrBlock* x = AddExit();
    Edge(e, x);
    auto setFloats = [&](VirtualReg* d, std::initializer_list<float> v) {
      IrInst* i = IrInst::Create(kMov, *context);
      i->BindOperandReg(0, d);
      i->ops[0].SetSelector(kSelAllWritten);
      i->sourceCount = 1;
      uint32_t bits[4];
      uint32_t k = 0;
      for (float f : v) bits[k++] = ir_eval::B(f);
      i->SetSourceLiteralInt(g, 1, bits);
      g->AppendInstrToBlock(i, e);
      return i;
    };
    IrInst* r0 = setFloats(R(0), {1, 2, 3, 4});
    IrInst* r1 = setFloats(R(1), {5, -6, 7, 8});
    IrInst* dot = Op(e, r.opcode, R(0), R(0), R(1));
    dot->SetOperandSwizzle(2, MakeSelector(1, 2, 3, 0));  // r1.yzwx
    IrInst* reader = Op(e, 17, R(2), R(0), R(1));
    g->EnterSsa();
    // The pieces: the dot product rebuilt in place first, then one multiply-add per component.
    std::vector<IrInst*> pieces;
    for (IrInst* i = dot; i && i != reader; i = i->NextInst())
      if (Live(i)) pieces.push_back(i);
    ASSERT_EQ(pieces.size(), r.pieces);
    EXPECT_EQ(pieces[0]->Opcode(), 18u);
    for (uint32_t n = 1; n < r.pieces; ++n) {
      EXPECT_EQ(pieces[n]->Opcode(), 19u) << n;
      EXPECT_EQ(pieces[n]->SourceDef(3), pieces[n - 1]) << n << ": the partial sum of the piece before";
      EXPECT_EQ(pieces[n]->OperandRegNumber(0), int32_t(pieces[n]->id)) << n << ": renamed";
      EXPECT_EQ(pieces[n]->SourceDef(1), r0) << n << ": r0 as it was before the result";
      EXPECT_EQ(pieces[n]->SourceDef(2), r1) << n;
    }
    // The multiply and the reader are commutative: their sources may stand in either order.
    EXPECT_TRUE(pieces[0]->SourceDef(1) == r0 ? pieces[0]->SourceDef(2) == r1 : pieces[0]->SourceDef(1) == r1);
    EXPECT_TRUE(reader->SourceDef(1) == pieces.back() || reader->SourceDef(2) == pieces.back());
    ir_eval::Machine m;
    m.followDefs = true;
    m.Run(*g);
    const float a[4] = {1, 2, 3, 4}, b[4] = {-6, 7, 8, 5};  // r1 read as yzwx
    float want = 0;
    for (uint32_t k = 0; k < (r.opcode == 28 ? 4u : 3u); ++k) want += a[k] * b[k];
    EXPECT_EQ(ir_eval::F(m.Reg(reader->Operand(0))[0]), want + 5.0f);
    EXPECT_EQ(ir_eval::F(m.Reg(reader->Operand(0))[1]), want - 6.0f);
  }
  context->ClearOption(18);
}

}  // namespace

namespace {

// Moves into TRI (register type 77) write the element that source 2 names. A repeat of the last
// move into the register in the same block goes; a move into another element in between, a move
// into another TRI register in between (it may reach the same element), a different element, or
// an earlier move in a dominating block (a block between may have written the register, and
// nothing places a phi for a register that is only written) keeps it.
TEST_F(NumberingTest, AMoveIntoTriRepeatsTheLastOneOnlyInItsBlock) {
  constexpr int32_t kTri = 77;
  struct Row {
    const char* what;
    bool between;      // a move into element 2 between the two
    bool otherTri;     // that move writes another TRI register
    bool otherIndex;   // the second move writes element 2
    bool inChild;      // the second move lies in the entry's successor
    bool removed;
  } const rows[] = {
      {"repeat in the block", false, false, false, false, true},
      {"another element between", true, false, false, false, false},
      {"another TRI register between", true, true, false, false, false},
      {"another element", false, false, true, false, false},
      {"in a dominated block", false, false, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    IrBlock* e = g->entryBlock;
    IrBlock* b = Add();
    IrBlock* x = AddExit();
    Edge(e, b), Edge(b, x);
    VirtualReg* tri = g->regTable->FindOrCreate(kTri, 0, 0);
    Set(e, R(0), 7);
    Set(e, R(1), 1);
    Set(e, R(2), 2);
    IrInst* first = Op(e, kMov, tri, R(0), R(1));
    VirtualReg* tri1 = g->regTable->FindOrCreate(kTri, 1, 0);
    IrInst* other = r.between ? Op(e, kMov, r.otherTri ? tri1 : tri, R(0), R(2)) : nullptr;
    IrInst* second = Op(r.inChild ? b : e, kMov, tri, R(0), r.otherIndex ? R(2) : R(1));
    g->EnterSsa();
    EXPECT_TRUE(Live(first));
    if (other) {
      EXPECT_TRUE(Live(other));
    }
    EXPECT_EQ(!Live(second), r.removed);
  }
}

}  // namespace

namespace {

// An operation whose sources each repeat one component (or read one value wherever they read)
// computes one value: its first written component is numbered and the number copied to all
// four. Index derivation from the loop counter (IR 127) is lane-wise but no plain ALU operation,
// so its components are not found again by operation and would otherwise get four numbers; a
// reversed copy of a one-value result leaves the same values and is merged into it.
TEST_F(NumberingTest, ReplicatedOrUniformSourcesGiveOneValue) {
  constexpr uint32_t kIndex = 127;
  ASSERT_FALSE(context->OpPropBit7(kIndex));
  ASSERT_FALSE(context->InstrIsPlainAluOp(IrInst::Create(kIndex, *context)));
  struct Row {
    const char* what;
    uint32_t selector;
    bool uniformSource;  // the source register holds one value in all four components
    bool one;
  } const rows[] = {
      {"replicated selector", MakeSelector(1, 1, 1, 1), false, true},
      {"identity selector", kSelIdentity, false, false},
      {"identity selector of one value", kSelIdentity, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    IrBlock* e = g->entryBlock;
    IrBlock* x = AddExit();
    Edge(e, x);
    VirtualReg* in = g->regTable->FindOrCreate(0, 40, 0);
    VirtualReg* src = in;
    if (r.uniformSource) {
      // r1 = r40.yyyy: one unknown value in every component.
      IrInst* m = IrInst::CreateDestSrc(kMov, R(1), kSelAllWritten, in, MakeSelector(1, 1, 1, 1), *context);
      g->AppendInstrToBlock(m, e);
      src = R(1);
    }
    IrInst* i = IrInst::CreateDestSrc(kIndex, R(2), kSelAllWritten, src, r.selector, *context);
    g->AppendInstrToBlock(i, e);
    // r3 = r2.wzyx leaves what r2 holds only when r2 holds one value: then it goes.
    IrInst* reversed = IrInst::CreateDestSrc(kMov, R(3), kSelAllWritten, R(2), MakeSelector(3, 2, 1, 0), *context);
    g->AppendInstrToBlock(reversed, e);
    g->EnterSsa();
    EXPECT_TRUE(Live(i));
    EXPECT_EQ(!Live(reversed), r.one);
  }
}

}  // namespace
