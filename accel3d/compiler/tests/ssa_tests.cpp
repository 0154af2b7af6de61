// SSA construction and destruction on small hand-built graphs.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "alu_group_model.h"
#include "chip_info.h"
#include "graph_fixture.h"
#include "ir_eval.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kAdd = 199;  // integer add
constexpr uint32_t kMov = 48;

struct SsaTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    for (uint32_t option : {7u, 8u, 9u, 20u, 30u}) context->ClearOption(option);
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T = IrBlock, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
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
  // entry -> h -> (t | f) -> j -> exit
  struct Diamond {
    IrBlock *e, *h, *t, *f, *j, *x;
  };
  Diamond AddDiamond() {
    Diamond d{g->entryBlock, Add(), Add(), Add(), Add(), AddExit()};
    Edge(d.e, d.h), Edge(d.h, d.t), Edge(d.h, d.f), Edge(d.t, d.j), Edge(d.f, d.j), Edge(d.j, d.x);
    return d;
  }
  // entry -> hd <-> body ; hd -> out -> exit
  struct Loop {
    IrBlock* e;
    LoopHeaderBlock* hd;
    IrBlock *body, *out, *x;
  };
  Loop AddLoop() {
    Loop l{g->entryBlock, Add<LoopHeaderBlock>(), Add(), Add(), AddExit()};
    Edge(l.e, l.hd), Edge(l.hd, l.body), Edge(l.body, l.hd), Edge(l.hd, l.out), Edge(l.out, l.x);
    return l;
  }
  VirtualReg* R(int32_t n) { return g->regTable->FindOrCreate(0, n, 0); }
  IrInst* Op(IrBlock* b, uint32_t opcode, VirtualReg* d, VirtualReg* s1, VirtualReg* s2 = nullptr) {
    IrInst* i = s2 ? IrInst::CreateDestSrc2(opcode, d, kSelAllWritten, s1, kSelIdentity, s2, kSelIdentity, *context)
                   : IrInst::CreateDestSrc(opcode, d, kSelAllWritten, s1, kSelIdentity, *context);
    g->AppendInstrToBlock(i, b);
    return i;
  }
  // r = literal v, so that no register is read before it is written.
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
  static std::vector<IrInst*> Body(const IrBlock* b) {
    std::vector<IrInst*> v;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked)) v.push_back(i);
    return v;
  }
  static std::vector<IrInst*> Phis(const IrBlock* b) {
    std::vector<IrInst*> v;
    for (IrInst* i : Body(b))
      if (i->IsPhi()) v.push_back(i);
    return v;
  }
};

// entry: r0 = 1, r1 = 5 -> h -> (t: r1 = r0 + r0; r3 = r0 + r0; r4 = r3 + r3 | f: r1 = r0 + r1)
//   -> j: r2 = r1 + r0
TEST_F(SsaTest, DiamondJoinGetsOnePhiFedByBothArms) {
  const Diamond d = AddDiamond();
  IrBlock *e = d.e, *h = d.h, *t = d.t, *f = d.f, *j = d.j;
  IrInst* init = Set(e, R(0), 1);
  IrInst* before = Set(e, R(1), 5);
  IrInst* inT = Op(t, kAdd, R(1), R(0), R(0));
  Op(t, kAdd, R(3), R(0), R(0));
  IrInst* local = Op(t, kAdd, R(4), R(3), R(3));
  IrInst* inF = Op(f, kAdd, R(1), R(0), R(1));
  IrInst* use = Op(j, kAdd, R(2), R(1), R(0));
  g->EnterSsa();

  ASSERT_TRUE(g->InSsa());
  std::vector<IrInst*> phis = Phis(j);
  ASSERT_EQ(phis.size(), 1u) << "r1 only: r3 and r4 live in one block";
  IrInst* phi = phis[0];
  EXPECT_EQ(phi->sourceCount, 2u);
  EXPECT_EQ(phi->SourceDef(1), inT);
  EXPECT_EQ(phi->SourceDef(2), inF);
  EXPECT_EQ(use->SourceDef(1), phi);
  EXPECT_EQ(use->SourceDef(2), init);
  EXPECT_EQ(local->SourceDef(1), local->PrevInst());
  // r1 read in f before f writes it: the value from before the if.
  EXPECT_EQ(inF->SourceDef(2), before);
  // Definitions become temporaries numbered by their ids; sources lose their registers.
  for (IrInst* i : {inT, inF, use, phi}) {
    EXPECT_EQ(i->OperandRegType(0), 0);
    EXPECT_EQ(i->OperandRegNumber(0), int32_t(i->id));
  }
  EXPECT_EQ(use->OperandReg(1), nullptr);
  EXPECT_EQ(j->immediateDominator, h);
}

// entry: r0 = 2.0 -> pre -> IF h (r0 against zero) then t: r1 = k + k | else e: r1 = k + k + k
//   -> footer -> post: out = r1 + r1 -> exit. The condition is known; with option 17 the walk
// removes the arm that never runs, and the program computes what it computed before.
TEST_F(SsaTest, ADecidedIfLosesItsUntakenArmWhileRenamingWithOption17) {
  const struct {
    uint32_t code;
    bool option17, thenRuns;
  } rows[] = {{2, true, true}, {4, true, false}, {2, false, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "code " << row.code << " option 17 " << row.option17);
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u}) context->SetOption(option);
    row.option17 ? context->SetOption(17) : context->ClearOption(17);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* h = Add<IfHeaderBlock>();
    IrBlock* t = Add();
    IrBlock* e = Add();
    auto* f = Add<IfFooterBlock>(h);
    IrBlock* post = Add();
    IrBlock* x = AddExit();
    h->thenArm = t, h->elseArm = e, h->footer = f;
    Edge(g->entryBlock, pre), Edge(pre, h), Edge(h, t), Edge(h, e), Edge(t, f), Edge(e, f), Edge(f, post), Edge(post, x);
    Set(g->entryBlock, R(0), 0x40000000u);
    IrInst* cond = IrInst::Create(135, *context);
    cond->EnsureOperand(1);
    cond->BindOperandReg(1, R(0));
    cond->SetOperandSwizzle(1, kSelIdentity);
    cond->sourceCount = 1;
    cond->classData[0] = row.code;
    g->AppendInstrToBlock(cond, h);
    h->condition = cond;
    VirtualReg* k = g->regTable->FindOrCreate(2, 7, 0);  // a shader constant: not known to numbering
    IrInst* inThen = Op(t, 17, R(1), k, k);
    Op(e, 17, R(2), k, k);
    IrInst* inElse = Op(e, 17, R(1), R(2), k);
    IrInst* out = Op(post, 17, R(3), R(1), R(1));
    out->SetFlag(kInstPinned);

    const uint32_t two[4] = {0x40000000u, 0x40000000u, 0x40000000u, 0x40000000u};
    ir_eval::Machine before;
    before.Set(2, 7, two);
    ASSERT_TRUE(before.RunFlow(*g, 64));
    const uint32_t expected = before.Reg(out->Operand(0))[0];
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    ir_eval::Machine after;
    after.followDefs = true;
    after.Set(2, 7, two);
    ASSERT_TRUE(after.RunCountedFlow(*g, 64));
    EXPECT_EQ(after.Reg(out->Operand(0))[0], expected);
    EXPECT_EQ(expected, row.thenRuns ? 0x41000000u : 0x41400000u) << "8.0 or 12.0";

    std::vector<IrBlock*> layout;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) layout.push_back(static_cast<IrBlock*>(n));
    auto has = [&](IrBlock* b) { return std::count(layout.begin(), layout.end(), b) > 0; };
    if (!row.option17) {
      EXPECT_TRUE(has(h) && has(t) && has(e)) << "the literal condition stays, the arms with it";
      continue;
    }
    EXPECT_FALSE(has(h));
    EXPECT_FALSE(has(row.thenRuns ? e : t));
    for (IrBlock* b : layout) EXPECT_TRUE(Phis(b).empty()) << "one way through, no join";
    EXPECT_EQ(out->SourceDef(1), row.thenRuns ? inThen : inElse);
    EXPECT_FALSE((row.thenRuns ? inElse : inThen)->TestFlag(kInstLinked)) << "the dead arm's code is taken out";
  }
}

// The decided if inside the then arm of an if on a shader constant: IF o (c7 > 0) then
// [a -> IF h (2.0 > 0) then t: r1 = c8 + c8 | else e: r1 = c8 + c8 + c8 -> f -> b] | else
// x: r1 = c8 -> footer -> post: out = r1 + r1. The inner header goes with its else arm; the outer
// join still takes one value per arm, and both ways through compute what they did before.
TEST_F(SsaTest, ADecidedIfInsideAnArmFoldsAndTheOuterJoinKeepsBothArms) {
  for (uint32_t option : {9u, 11u, 17u}) context->SetOption(option);
  g->flags[0] |= kGraphKeepExitEdges;
  auto cond135 = [&](IfHeaderBlock* hd, VirtualReg* r, uint32_t code) {
    IrInst* c = IrInst::Create(135, *context);
    c->EnsureOperand(1);
    c->BindOperandReg(1, r);
    c->SetOperandSwizzle(1, kSelIdentity);
    c->sourceCount = 1;
    c->classData[0] = code;
    g->AppendInstrToBlock(c, hd);
    hd->condition = c;
    return c;
  };
  IrBlock* pre = Add();
  auto* o = Add<IfHeaderBlock>();
  IrBlock* a = Add();
  auto* h = Add<IfHeaderBlock>();
  IrBlock* t = Add();
  IrBlock* e = Add();
  auto* f = Add<IfFooterBlock>(h);
  IrBlock* b = Add();
  IrBlock* x = Add();
  auto* of = Add<IfFooterBlock>(o);
  IrBlock* post = Add();
  IrBlock* exit = AddExit();
  o->thenArm = a, o->elseArm = x, o->footer = of;
  h->thenArm = t, h->elseArm = e, h->footer = f;
  Edge(g->entryBlock, pre), Edge(pre, o), Edge(o, a), Edge(o, x), Edge(a, h), Edge(h, t), Edge(h, e);
  Edge(t, f), Edge(e, f), Edge(f, b), Edge(b, of), Edge(x, of), Edge(of, post), Edge(post, exit);
  VirtualReg* k = g->regTable->FindOrCreate(2, 7, 0);
  VirtualReg* one = g->regTable->FindOrCreate(2, 8, 0);
  Set(g->entryBlock, R(0), 0x40000000u);
  cond135(o, k, 2);
  cond135(h, R(0), 2);
  Op(t, 17, R(1), one, one);
  Op(e, 17, R(2), one, one);
  Op(e, 17, R(1), R(2), one);
  Op(x, kMov, R(1), one);
  IrInst* out = Op(post, 17, R(3), R(1), R(1));
  out->SetFlag(kInstPinned);

  const uint32_t kOne[4] = {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u};
  const uint32_t inputs[2] = {0x3F800000u, 0xBF800000u};  // 1.0 takes the outer then arm, -1.0 the else arm
  uint32_t expected[2] = {};
  for (uint32_t n = 0; n < 2; ++n) {
    const uint32_t v[4] = {inputs[n], inputs[n], inputs[n], inputs[n]};
    ir_eval::Machine m;
    m.Set(2, 7, v);
    m.Set(2, 8, kOne);
    ASSERT_TRUE(m.RunFlow(*g, 64));
    expected[n] = m.Reg(out->Operand(0))[0];
  }
  EXPECT_EQ(expected[0], 0x40800000u) << "(1 + 1) * 2";
  EXPECT_EQ(expected[1], 0x40000000u) << "1 * 2";
  g->EnterSsa();
  ASSERT_TRUE(g->InSsa());
  std::vector<IrBlock*> layout;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) layout.push_back(static_cast<IrBlock*>(n));
  auto has = [&](IrBlock* blk) { return std::count(layout.begin(), layout.end(), blk) > 0; };
  EXPECT_FALSE(has(h));
  EXPECT_FALSE(has(e));
  EXPECT_TRUE(has(o)) << "the outer condition is not known";
  for (uint32_t n = 0; n < 2; ++n) {
    const uint32_t v[4] = {inputs[n], inputs[n], inputs[n], inputs[n]};
    ir_eval::Machine m;
    m.followDefs = true;
    m.Set(2, 7, v);
    m.Set(2, 8, kOne);
    ASSERT_TRUE(m.RunCountedFlow(*g, 64));
    EXPECT_EQ(m.Reg(out->Operand(0))[0], expected[n]) << "input " << n;
  }
}

// Branch facts: pre: r0 = c7 + c8 -> IF o (r0.x against zero) then a | else x -> footer -> post:
// out = r1 + r1, where the arms read r0.x. Inputs give r0 = +0.0, 2.0 and -0.0.
struct BranchFactTest : SsaTest {
  static constexpr uint32_t kSelX = MakeSelector(0, 0, 0, 0);
  uint32_t inputs[3][2] = {{0x3F800000u, 0xBF800000u}, {0x3F800000u, 0x3F800000u}, {0x80000000u, 0x80000000u}};
  IrInst* sum = nullptr;
  IrInst* out = nullptr;
  uint32_t expected[3] = {};

  IrInst* Cond(IfHeaderBlock* hd, VirtualReg* r, uint32_t code) {
    IrInst* c = IrInst::Create(135, *context);
    c->EnsureOperand(1);
    c->BindOperandReg(1, r);
    c->SetOperandSwizzle(1, kSelX);
    c->sourceCount = 1;
    c->classData[0] = code;
    g->AppendInstrToBlock(c, hd);
    hd->condition = c;
    return c;
  }
  VirtualReg* K(int32_t n) { return g->regTable->FindOrCreate(2, n, 0); }
  IrInst* Times(IrBlock* b, VirtualReg* d, VirtualReg* k) {
    IrInst* m = Op(b, 18, d, R(0), k);
    m->SetOperandSwizzle(1, kSelX);
    return m;
  }
  ir_eval::Machine Run(uint32_t n, bool ssa) {
    ir_eval::Machine m;
    m.followDefs = ssa;
    const uint32_t c7[4] = {inputs[n][0], inputs[n][0], inputs[n][0], inputs[n][0]};
    const uint32_t c8[4] = {inputs[n][1], inputs[n][1], inputs[n][1], inputs[n][1]};
    const uint32_t three[4] = {0x40400000u, 0x40400000u, 0x40400000u, 0x40400000u};
    const uint32_t five[4] = {0x40A00000u, 0x40A00000u, 0x40A00000u, 0x40A00000u};
    m.Set(2, 7, c7), m.Set(2, 8, c8), m.Set(2, 9, three), m.Set(2, 10, five);
    EXPECT_TRUE(ssa ? m.RunCountedFlow(*g, 64) : m.RunFlow(*g, 64));
    return m;
  }
  void RecordExpected() {
    for (uint32_t n = 0; n < 3; ++n) expected[n] = Run(n, false).Reg(out->Operand(0))[0];
  }
  void CheckSameResults() {
    for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(Run(n, true).Reg(out->Operand(0))[0], expected[n]) << "input " << n;
  }
  static bool ReadsDef(const IrBlock* b, const IrInst* d) {
    for (IrInst* i : Body(b))
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        if (i->SourceDef(s) == d) return true;
    return false;
  }
};

// The arm that knows r0.x is zero from an integer test multiplies a known zero: the product
// folds and no longer reads r0. A float test says nothing of the constant (-0.0 also equals
// zero there, and the arm must keep computing -0.0 from it); option 12 off changes nothing.
TEST_F(BranchFactTest, TheArmThatKnowsAnIntegerZeroFoldsItsProduct) {
  const struct {
    uint32_t code;
    bool option12, thenFolds, elseFolds;
  } rows[] = {{6, true, true, false}, {7, true, false, true}, {0, true, false, false},
              {1, true, false, false}, {6, false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "code " << row.code << " option 12 " << row.option12);
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u}) context->SetOption(option);
    context->ClearOption(17);
    row.option12 ? context->SetOption(12) : context->ClearOption(12);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* o = Add<IfHeaderBlock>();
    IrBlock* a = Add();
    IrBlock* x = Add();
    auto* of = Add<IfFooterBlock>(o);
    IrBlock* post = Add();
    IrBlock* exit = AddExit();
    o->thenArm = a, o->elseArm = x, o->footer = of;
    Edge(g->entryBlock, pre), Edge(pre, o), Edge(o, a), Edge(o, x), Edge(a, of), Edge(x, of), Edge(of, post);
    Edge(post, exit);
    sum = Op(pre, 17, R(0), K(7), K(8));
    Cond(o, R(0), row.code);
    Times(a, R(1), K(9));
    Times(x, R(1), K(10));
    out = Op(post, 17, R(3), R(1), R(1));
    out->SetFlag(kInstPinned);
    RecordExpected();
    EXPECT_EQ(expected[2], 0x80000000u) << "-0.0 * 3 doubled stays -0.0 on the float-equal arm";
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    EXPECT_EQ(ReadsDef(a, sum), !row.thenFolds);
    EXPECT_EQ(ReadsDef(x, sum), !row.elseFolds);
    CheckSameResults();
  }
}

// A float test for not-equal tells its true arm r0.x is not zero (-0.0 included), which decides
// an inner if on the same test: its condition becomes the literal "true". An integer not-equal
// says only that the bits of the float sum are not zero: -0.0 passes it and still equals zero to
// a float test (input 2), so the inner test is left to run; a float equal, true of -0.0, leaves an
// inner integer test open (row outer 0: the inner if sits in the zero arm).
TEST_F(BranchFactTest, AKnownNonZeroDecidesAnInnerTestOfTheSameValue) {
  const struct {
    uint32_t outer, inner;
    bool option12, decided;
  } rows[] = {{1, 1, true, true}, {1, 7, true, true}, {1, 1, false, false},
              {7, 0, true, false}, {7, 1, true, false}, {0, 6, true, false}};
  for (const auto& row : rows) {
    const bool option12 = row.option12;
    SCOPED_TRACE(testing::Message() << "outer " << row.outer << " inner " << row.inner << " option 12 " << option12);
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u}) context->SetOption(option);
    context->ClearOption(17);
    option12 ? context->SetOption(12) : context->ClearOption(12);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* o = Add<IfHeaderBlock>();
    auto* h = Add<IfHeaderBlock>();
    IrBlock* t = Add();
    IrBlock* e = Add();
    auto* f = Add<IfFooterBlock>(h);
    IrBlock* b = Add();
    IrBlock* x = Add();
    auto* of = Add<IfFooterBlock>(o);
    IrBlock* post = Add();
    IrBlock* exit = AddExit();
    o->thenArm = h, o->elseArm = x, o->footer = of;
    h->thenArm = t, h->elseArm = e, h->footer = f;
    Edge(g->entryBlock, pre), Edge(pre, o), Edge(o, h), Edge(o, x), Edge(h, t), Edge(h, e), Edge(t, f), Edge(e, f);
    Edge(f, b), Edge(b, of), Edge(x, of), Edge(of, post), Edge(post, exit);
    sum = Op(pre, 17, R(0), K(7), K(8));
    Cond(o, R(0), row.outer);
    IrInst* inner = Cond(h, R(0), row.inner);
    Op(t, kMov, R(1), K(9));
    Op(e, kMov, R(1), K(10));
    Op(x, kMov, R(1), K(9));
    out = Op(post, 17, R(3), R(1), R(1));
    out->SetFlag(kInstPinned);
    RecordExpected();
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    EXPECT_EQ(inner->SourceDef(1) == sum, !row.decided) << "the decided condition reads a literal";
    if (row.decided) {
      EXPECT_EQ(IrInst::CompareCode(inner), 0u) << "literal 0.0 equal to zero: true";
    }
    CheckSameResults();
  }
}

// The test reads r2 = r0 ^ 0 or r2 = (r0 != 0), r0 an integer sum: r2 is zero exactly where r0
// is, bit for bit. The arm that knows r2 is zero (integer equal) knows r0 is the constant 0 and
// its product folds; the arm that knows r2 is not zero (integer not-equal) knows r0 is not zero,
// and an inner test of r0 is decided.
TEST_F(BranchFactTest, AnExclusiveOrOrNotEqualWithZeroHandsTheFactToItsOtherOperand) {
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t opcode = n < 2 ? 197 : 210;
    const bool zero = n % 2 == 0;
    SCOPED_TRACE(testing::Message() << "opcode " << opcode << (zero ? " zero" : " not zero"));
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u, 12u}) context->SetOption(option);
    context->ClearOption(17);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* o = Add<IfHeaderBlock>();
    auto* h = Add<IfHeaderBlock>();
    IrBlock* t = Add();
    IrBlock* e = Add();
    auto* f = Add<IfFooterBlock>(h);
    IrBlock* b = Add();
    IrBlock* x = Add();
    auto* of = Add<IfFooterBlock>(o);
    IrBlock* post = Add();
    IrBlock* exit = AddExit();
    o->thenArm = h, o->elseArm = x, o->footer = of;
    h->thenArm = t, h->elseArm = e, h->footer = f;
    Edge(g->entryBlock, pre), Edge(pre, o), Edge(o, h), Edge(o, x), Edge(h, t), Edge(h, e), Edge(t, f), Edge(e, f);
    Edge(f, b), Edge(b, of), Edge(x, of), Edge(of, post), Edge(post, exit);
    sum = Op(pre, kAdd, R(0), K(7), K(8));  // an integer sum: its classes are integer ones
    Set(pre, R(5), 0);
    Op(pre, opcode, R(2), R(0), R(5));
    Cond(o, R(2), zero ? 6 : 7);
    IrInst* inner = Cond(h, R(0), 7);
    IrInst* product = Times(t, R(1), K(9));
    Times(e, R(1), K(10));
    Op(x, kMov, R(1), K(10));
    out = Op(post, 17, R(3), R(1), R(1));
    out->SetFlag(kInstPinned);
    RecordExpected();
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    if (zero) {
      EXPECT_FALSE(ReadsDef(t, sum)) << "r0 is 0 there: the product is a constant";
      EXPECT_NE(product->TestFlag(kInstLinked) ? product->Opcode() : 0u, 18u);
    } else {
      EXPECT_NE(inner->SourceDef(1), sum) << "r0 is not zero there: the inner test is decided";
      EXPECT_EQ(IrInst::CompareCode(inner), 0u);
    }
    CheckSameResults();
  }
}

// The test reads r2 = r0 ^ 2.0 or r2 = (r0 != 2.0): r2 is zero exactly where r0 is 2.0 (input 1
// takes that arm). The arm that knows r2 is zero knows r0 is 2.0 and its product folds; the arm
// that knows r2 is not zero knows only that r0 is not 2.0, which says nothing of its sign. The
// not-equal's results are 0 and all ones, so a float test of it tells as much; an exclusive-or
// whose result is -0.0 also passes a float test for zero, so there only integer tests tell.
TEST_F(BranchFactTest, AnExclusiveOrOrNotEqualWithAConstantTellsTheZeroArmTheOperandIsThatConstant) {
  const struct {
    uint32_t opcode, code;
    bool option12, thenFolds, elseFolds;
  } rows[] = {{197, 6, true, true, false},  {197, 7, true, false, true},  {197, 0, true, false, false},
              {197, 6, false, false, false}, {197, 7, false, false, false}, {210, 6, true, true, false},
              {210, 7, true, false, true},  {210, 0, true, true, false},  {210, 1, true, false, true},
              {210, 0, false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "opcode " << row.opcode << " code " << row.code << " option 12 "
                                    << row.option12);
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u}) context->SetOption(option);
    row.option12 ? context->SetOption(12) : context->ClearOption(12);
    context->ClearOption(17);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* o = Add<IfHeaderBlock>();
    IrBlock* a = Add();
    IrBlock* x = Add();
    auto* of = Add<IfFooterBlock>(o);
    IrBlock* post = Add();
    IrBlock* exit = AddExit();
    o->thenArm = a, o->elseArm = x, o->footer = of;
    Edge(g->entryBlock, pre), Edge(pre, o), Edge(o, a), Edge(o, x), Edge(a, of), Edge(x, of), Edge(of, post);
    Edge(post, exit);
    sum = Op(pre, 17, R(0), K(7), K(8));
    Set(pre, R(5), 0x40000000u);
    Op(pre, row.opcode, R(2), R(0), R(5));
    Cond(o, R(2), row.code);
    IrInst* inThen = Times(a, R(1), K(9));
    IrInst* inElse = Times(x, R(1), K(10));
    out = Op(post, 17, R(3), R(1), R(1));
    out->SetFlag(kInstPinned);
    RecordExpected();
    EXPECT_EQ(expected[1], row.code == 6 || row.code == 0 ? 0x41400000u : 0x41A00000u)
        << "2.0 takes the arm where r2 is zero";
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    EXPECT_EQ(ReadsDef(a, sum), !row.thenFolds);
    EXPECT_EQ(ReadsDef(x, sum), !row.elseFolds);
    IrInst* folded = row.thenFolds ? inThen : row.elseFolds ? inElse : nullptr;
    if (folded) {
      EXPECT_NE(folded->TestFlag(kInstLinked) ? folded->Opcode() : 0u, 18u);
    }
    CheckSameResults();
  }
}

// An inner if on r0 sets r4 to 1.0 in its then arm and to 0 in its else arm; the outer if tests
// the phi r4 against zero. Each outer arm computes r0 * c and r4 * r4. Knowing r4 tells each
// outer arm which edge the phi came in by: r4 is that constant there, and the inner condition's
// outcome on r0 is known too (the constant 0 only after an integer test).
TEST_F(BranchFactTest, APhiOfConstantsTellsTheArmWhichEdgeRanAndWhatTheInnerTestFound) {
  const struct {
    uint32_t inner, outer;
    bool option12, thenKnowsR0, elseKnowsR0;
  } rows[] = {{6, 1, true, true, false}, {0, 1, true, false, false}, {7, 7, true, false, true},
              {1, 6, true, false, false}, {6, 1, false, false, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "inner " << row.inner << " outer " << row.outer << " option 12 " << row.option12);
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u}) context->SetOption(option);
    row.option12 ? context->SetOption(12) : context->ClearOption(12);
    context->ClearOption(17);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* h = Add<IfHeaderBlock>();
    IrBlock* t = Add();
    IrBlock* e = Add();
    auto* f = Add<IfFooterBlock>(h);
    auto* o = Add<IfHeaderBlock>();
    IrBlock* a = Add();
    IrBlock* x = Add();
    auto* of = Add<IfFooterBlock>(o);
    IrBlock* post = Add();
    IrBlock* exit = AddExit();
    h->thenArm = t, h->elseArm = e, h->footer = f;
    o->thenArm = a, o->elseArm = x, o->footer = of;
    Edge(g->entryBlock, pre), Edge(pre, h), Edge(h, t), Edge(h, e), Edge(t, f), Edge(e, f), Edge(f, o);
    Edge(o, a), Edge(o, x), Edge(a, of), Edge(x, of), Edge(of, post), Edge(post, exit);
    sum = Op(pre, 17, R(0), K(7), K(8));
    Cond(h, R(0), row.inner);
    Set(t, R(4), 0x3F800000u);
    Set(e, R(4), 0);
    Cond(o, R(4), row.outer);
    for (IrBlock* arm : {a, x}) {
      Times(arm, R(1), K(arm == a ? 9 : 10));
      Op(arm, 18, R(6), R(4), R(4));
    }
    Op(post, 17, R(3), R(1), R(6));
    out = Op(post, 17, R(3), R(3), R(3));
    out->SetFlag(kInstPinned);
    RecordExpected();
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    IrInst* phi = Phis(f).empty() ? nullptr : Phis(f)[0];
    ASSERT_NE(phi, nullptr);
    EXPECT_EQ(ReadsDef(a, sum), !row.thenKnowsR0);
    EXPECT_EQ(ReadsDef(x, sum), !row.elseKnowsR0);
    EXPECT_EQ(ReadsDef(a, phi), !row.option12) << "r4 is 1.0 there";
    EXPECT_EQ(ReadsDef(x, phi), !row.option12) << "r4 is 0 there";
    CheckSameResults();
  }
}

// A phi of a phi: the first if (integer r0 == 0) sets r4 to 1.0 or 0; a second if (on c8, which
// leaves r4 or sets it to 0) merges r4 again; the outer if tests that phi for not zero. Its then
// arm knows the second phi came in from the arm that kept r4, so the first phi is not zero
// either, so the first if's then arm ran and r0 is 0: the product of r0 folds there.
TEST_F(BranchFactTest, APhiOfAPhiPassesTheFactOnToTheFirstIf) {
  for (bool option12 : {true, false}) {
    SCOPED_TRACE(testing::Message() << "option 12 " << option12);
    TearDown();
    SetUp();
    for (uint32_t option : {9u, 11u}) context->SetOption(option);
    option12 ? context->SetOption(12) : context->ClearOption(12);
    context->ClearOption(17);
    g->flags[0] |= kGraphKeepExitEdges;
    IrBlock* pre = Add();
    auto* h = Add<IfHeaderBlock>();
    IrBlock* t = Add();
    IrBlock* e = Add();
    auto* f = Add<IfFooterBlock>(h);
    auto* h2 = Add<IfHeaderBlock>();
    IrBlock* t2 = Add();
    IrBlock* e2 = Add();
    auto* f2 = Add<IfFooterBlock>(h2);
    auto* o = Add<IfHeaderBlock>();
    IrBlock* a = Add();
    IrBlock* x = Add();
    auto* of = Add<IfFooterBlock>(o);
    IrBlock* post = Add();
    IrBlock* exit = AddExit();
    h->thenArm = t, h->elseArm = e, h->footer = f;
    h2->thenArm = t2, h2->elseArm = e2, h2->footer = f2;
    o->thenArm = a, o->elseArm = x, o->footer = of;
    Edge(g->entryBlock, pre), Edge(pre, h), Edge(h, t), Edge(h, e), Edge(t, f), Edge(e, f), Edge(f, h2);
    Edge(h2, t2), Edge(h2, e2), Edge(t2, f2), Edge(e2, f2), Edge(f2, o);
    Edge(o, a), Edge(o, x), Edge(a, of), Edge(x, of), Edge(of, post), Edge(post, exit);
    sum = Op(pre, 17, R(0), K(7), K(8));
    Cond(h, R(0), 6);
    Set(t, R(4), 0x3F800000u);
    Set(e, R(4), 0);
    Cond(h2, K(8), 5);  // c8 <= 0
    Op(t2, 17, R(7), R(4), R(4));
    Set(e2, R(4), 0);
    Cond(o, R(4), 1);
    Times(a, R(1), K(9));
    Times(x, R(1), K(10));
    out = Op(post, 17, R(3), R(1), R(1));
    out->SetFlag(kInstPinned);
    RecordExpected();
    EXPECT_EQ(expected[0], 0u) << "input 0 runs the outer then arm";
    g->EnterSsa();
    ASSERT_TRUE(g->InSsa());
    ASSERT_EQ(Phis(f).size(), 1u);
    ASSERT_EQ(Phis(f2).size(), 1u);
    EXPECT_EQ(Phis(f2)[0]->SourceDef(1), Phis(f)[0]);
    EXPECT_EQ(ReadsDef(a, sum), !option12);
    EXPECT_TRUE(ReadsDef(x, sum)) << "not zero says nothing of which edge";
    CheckSameResults();
  }
}

// In a loop, r4 and r5 enter as 0 and 3.0 and come round as 1.0 and 5.0; an if in the body tests
// the header's phi r4. Its then arm (r4 not zero) came in by the back edge, whose values renaming
// has not seen yet, and its else arm may have come by either edge: neither arm may take r5 to be a
// constant.
TEST_F(BranchFactTest, ALoopPhiDecidesNoEdgeFromABackEdgeNotYetWalked) {
  for (uint32_t option : {9u, 11u, 12u}) context->SetOption(option);
  context->ClearOption(17);
  IrBlock* e = g->entryBlock;
  auto* hd = Add<LoopHeaderBlock>();
  auto* o = Add<IfHeaderBlock>();
  IrBlock* a = Add();
  IrBlock* x = Add();
  auto* of = Add<IfFooterBlock>(o);
  IrBlock* footer = Add<LoopFooterBlock>(hd);
  IrBlock* post = Add();
  IrBlock* exit = AddExit();
  o->thenArm = a, o->elseArm = x, o->footer = of;
  Edge(e, hd), Edge(hd, o), Edge(o, a), Edge(o, x), Edge(a, of), Edge(x, of), Edge(of, footer), Edge(footer, hd);
  Edge(hd, post), Edge(post, exit);
  Set(e, R(4), 0);
  Set(e, R(5), 0x40400000u);
  Cond(o, R(4), 1);
  Op(a, 18, R(1), R(5), R(5));
  Op(x, 18, R(1), R(5), R(5));
  Set(of, R(4), 0x3F800000u);
  Set(of, R(5), 0x40A00000u);
  Op(post, 17, R(3), R(1), R(1))->SetFlag(kInstPinned);
  g->EnterSsa();
  ASSERT_TRUE(g->InSsa());
  IrInst* r5 = nullptr;
  for (IrInst* phi : Phis(hd))
    if (phi->OperandReg(0) == R(5) || (phi->SourceDef(1) && phi->SourceDef(1)->OperandReg(0) == R(5))) r5 = phi;
  ASSERT_NE(r5, nullptr);
  EXPECT_TRUE(ReadsDef(a, r5));
  EXPECT_TRUE(ReadsDef(x, r5));
}

// entry: r0 = 1, r1 = 2 -> hd <-> body: r0 = r0 + r1 ; hd -> out: r2 = r0 + r0 -> exit
TEST_F(SsaTest, LoopHeaderPhiTakesTheBackEdgeValue) {
  auto [e, hd, body, out, x] = AddLoop();
  IrInst* init = Set(e, R(0), 1);
  IrInst* step = Set(e, R(1), 2);
  IrInst* add = Op(body, kAdd, R(0), R(0), R(1));
  IrInst* use = Op(out, kAdd, R(2), R(0), R(0));
  g->EnterSsa();

  std::vector<IrInst*> phis = Phis(hd);
  ASSERT_EQ(phis.size(), 1u) << "r1 is never written in the loop";
  EXPECT_EQ(phis[0]->SourceDef(1), init);
  EXPECT_EQ(phis[0]->SourceDef(2), add);
  EXPECT_EQ(add->SourceDef(1), phis[0]);
  EXPECT_EQ(add->SourceDef(2), step);
  EXPECT_EQ(use->SourceDef(1), phis[0]);
  EXPECT_EQ(use->SourceDef(2), phis[0]);
}

// The same loop numbered with the simplifier (options 9 and 11): the constant that enters the
// loop is written again from a literal at the end of the entry, one move per component over the
// value before it, and the phi takes the last; the back edge's sum is no constant and stays.
TEST_F(SsaTest, ConstantsEnteringALoopAreMovedFromLiteralsBeforeIt) {
  for (int options : {0, 9, 11, 9 + 11}) {
    SCOPED_TRACE(options);
    TearDown(), SetUp();
    context->target->SetFeature(9);
    options == 9 || options == 20 ? context->SetOption(9) : context->ClearOption(9);
    options >= 11 ? context->SetOption(11) : context->ClearOption(11);
    auto [e, hd, body, out, x] = AddLoop();
    IrInst* init = Set(e, R(0), 7);
    Set(e, R(1), 2);
    IrInst* add = Op(body, kAdd, R(0), R(0), R(1));
    g->EnterSsa();

    std::vector<IrInst*> phis = Phis(hd);
    ASSERT_EQ(phis.size(), 1u);
    EXPECT_EQ(phis[0]->SourceDef(2), add);
    EXPECT_EQ(Body(body).size(), 1u);
    std::vector<IrInst*> entry;
    for (IrInst* i : Body(e))
      if (!i->IsLiteralDef()) entry.push_back(i);
    if (options != 20) {
      EXPECT_EQ(phis[0]->SourceDef(1), init);
      EXPECT_EQ(entry.size(), 2u);
      continue;
    }
    ASSERT_EQ(entry.size(), 6u) << "the two literals' moves and one move per component";
    IrInst* value = phis[0]->SourceDef(1);
    EXPECT_EQ(value, entry.back());
    for (uint32_t k = 4; k-- > 0;) {
      SCOPED_TRACE(k);
      ASSERT_NE(value, init);
      EXPECT_EQ(value->Opcode(), kMov);
      EXPECT_EQ(value->block, e);
      for (uint32_t j = 0; j < 4; ++j) EXPECT_EQ(value->DestWritesComponent(j), j == k);
      IrInst* literal = value->SourceDef(1);
      ASSERT_NE(literal, nullptr);
      uint32_t from = 4;
      EXPECT_TRUE(literal->IsLiteralDef());
      EXPECT_EQ(reinterpret_cast<const LiteralWords*>(literal->classData)->pairs[0].value, 7u);
      EXPECT_TRUE(IrInst::FindChannelDef(value, k, &from) == value);
      EXPECT_EQ(value->OperandRegNumber(0), int32_t(value->id));
      ASSERT_TRUE(value->TestFlag(kInstTrailingSource));
      value = value->TrailingSourceDef();
    }
    EXPECT_EQ(value, init) << "the moves write over the value that reached the loop";
  }
}

// A constant carried over the back edge from a loop footer is moved at the end of the footer's
// predecessor, unless that predecessor is a CONTINUE block: then in the footer itself.
TEST_F(SsaTest, BackEdgeConstantsGoBeforeTheLoopFooter) {
  for (bool throughContinue : {false, true}) {
    SCOPED_TRACE(throughContinue);
    TearDown(), SetUp();
    context->target->SetFeature(9);
    context->SetOption(9);
    context->SetOption(11);
    IrBlock* e = g->entryBlock;
    auto* hd = Add<LoopHeaderBlock>();
    IrBlock* body = Add();
    IrBlock* last = throughContinue ? Add<ContinueBlock>(hd, 1u) : body;
    IrBlock* footer = Add<LoopFooterBlock>(hd);
    IrBlock* out = Add();
    IrBlock* x = AddExit();
    Edge(e, hd), Edge(hd, body), Edge(footer, hd), Edge(hd, out), Edge(out, x);
    if (last != body) Edge(body, last);
    Edge(last, footer);
    Set(e, R(0), 1);
    Set(e, R(1), 2);
    IrInst* carried = Set(body, R(0), 7);
    Op(out, kAdd, R(2), R(0), R(1));
    g->EnterSsa();

    std::vector<IrInst*> phis = Phis(hd);
    ASSERT_EQ(phis.size(), 1u);
    IrInst* back = phis[0]->SourceDef(uint32_t(hd->PredecessorIndex(footer)) + 1);
    ASSERT_NE(back, carried);
    EXPECT_EQ(back->block, throughContinue ? footer : body);
    uint32_t moves = 0;
    for (IrInst* v = back; v != carried && v && moves < 8; v = v->TrailingSourceDef()) ++moves;
    EXPECT_EQ(moves, 4u) << "one move per component, down to the value that reached the footer";
  }
}

// With the hoisting switch, r2 = r1 + r1 leaves the loop; r0 = r0 + r2 reads the header's phi and
// stays.
TEST_F(SsaTest, HoistingMovesOnlyLoopInvariantDefinitions) {
  auto [e, hd, body, out, x] = AddLoop();
  body->loopDepth = 1;
  Set(e, R(0), 1);
  Set(e, R(1), 2);
  IrInst* invariant = Op(body, kAdd, R(2), R(1), R(1));
  IrInst* carried = Op(body, kAdd, R(0), R(0), R(2));
  Op(out, kAdd, R(3), R(0), R(0));
  context->retry.s20 = true;
  g->EnterSsa();
  context->retry.s20 = false;

  EXPECT_EQ(carried->block, body);
  EXPECT_EQ(invariant->block, e);
  EXPECT_EQ(g->hoistCount, 1u);
}

// A constant read through the loop counter (value register 62:1) depends on the header's index
// derivation (IR 127 into address register 45:1): it binds to that, not to an entry value, and
// hoisting leaves it in the loop while the invariant sum beside it leaves.
TEST_F(SsaTest, CounterIndexedReadsBindToTheirLoopsIndexAndStayInTheLoop) {
  auto [e, hd, body, out, x] = AddLoop();
  body->loopDepth = 1;
  Set(e, R(1), 2);
  IrInst* counter = Set(hd, g->regTable->FindOrCreate(44, 0, 0), 0);
  IrInst* index = Op(hd, 127, g->regTable->FindOrCreate(45, 1, 0), g->regTable->FindOrCreate(44, 0, 0));
  IrInst* invariant = Op(body, kAdd, R(2), R(1), R(1));
  IrInst* read = Op(body, kAdd, R(0), R(2), g->regTable->FindOrCreate(62, 1, 0));
  Op(out, kAdd, R(3), R(0), R(0));
  context->retry.s20 = true;
  g->EnterSsa();
  context->retry.s20 = false;

  EXPECT_EQ(index->SourceDef(1), counter);
  EXPECT_EQ(read->SourceDef(2), index);
  EXPECT_EQ(read->block, body);
  EXPECT_EQ(index->block, hd);
  EXPECT_EQ(invariant->block, e);
}

// A move of such a read is the read, not a copy of the index: with copy propagation on (option 7)
// it stays, and the header's phi carries it over the back edge. Propagated, the phi took the IR
// 127 for r0's value and leaving SSA form copied nothing for it.
TEST_F(SsaTest, AMoveOfACounterIndexedReadStaysTheLoopsValue) {
  auto [e, hd, body, out, x] = AddLoop();
  body->loopDepth = 1;
  context->SetOption(7);
  IrInst* init = Set(e, R(0), 2);
  Set(hd, g->regTable->FindOrCreate(44, 0, 0), 0);
  IrInst* index = Op(hd, 127, g->regTable->FindOrCreate(45, 1, 0), g->regTable->FindOrCreate(44, 0, 0));
  IrInst* read = Op(body, kMov, R(0), g->regTable->FindOrCreate(62, 1, 0));
  IrInst* use = Op(out, kAdd, R(3), R(0), R(0));
  g->EnterSsa();

  EXPECT_TRUE(read->TestFlag(kInstLinked));
  EXPECT_EQ(read->SourceDef(1), index);
  std::vector<IrInst*> phis = Phis(hd);
  ASSERT_EQ(phis.size(), 1u);
  EXPECT_EQ(phis[0]->SourceDef(uint32_t(hd->PredecessorIndex(e)) + 1), init);
  EXPECT_EQ(phis[0]->SourceDef(uint32_t(hd->PredecessorIndex(body)) + 1), read);
  EXPECT_EQ(use->SourceDef(1), phis[0]);
}

TEST_F(SsaTest, CopyPropagationRemovesAPlainMoveOnlyWithOption7) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    IrBlock* x = AddExit();
    Edge(g->entryBlock, x);
    on ? context->SetOption(7) : context->ClearOption(7);
    IrInst* init = Set(g->entryBlock, R(0), 3);
    IrInst* mov = Op(g->entryBlock, kMov, R(1), R(0));
    VirtualReg* fixed = R(5);
    fixed->flags |= kRegFixed;
    fixed->allocValue = 2;
    IrInst* pinned = Op(g->entryBlock, kMov, fixed, R(0));
    IrInst* use = Op(x, kAdd, R(2), R(1), R(5));
    g->EnterSsa();

    EXPECT_EQ(mov->TestFlag(kInstLinked), !on);
    EXPECT_EQ(use->SourceDef(1), on ? init : mov);
    EXPECT_TRUE(pinned->TestFlag(kInstLinked)) << "a move into a fixed register stays";
    EXPECT_EQ(use->SourceDef(2), pinned);
    EXPECT_EQ(g->copyCount, on ? 1u : 0u);
  }
}

// entry: r1 = c0 + c0 -> h -> (t: r1 = mov r1 | f) -> j: r2 = r1 + r1. The copy goes (option 7),
// so both edges into j bring the entry's r1: with value numbering (option 9) the join's phi is
// removed while renaming, counted against the phi limit, and its reader takes that definition.
// At the limit the phi is numbered instead, which finds the same value; without numbering it stays.
TEST_F(SsaTest, AJoinPhiWhoseEdgesBringOneValueIsRemovedWhileRenaming) {
  struct Case {
    bool numbering;
    int32_t limit;
    uint32_t counted;
  } cases[] = {{true, 0x7FFFFFFF, 1}, {true, 0, 0}, {false, 0x7FFFFFFF, 0}};
  const bool simplifier = context->OptionOn(11);
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.numbering << " limit " << k.limit);
    g = NewTestGraphWithEntry(*context);
    VirtualReg* c0 = g->regTable->FindOrCreate(kRegTypeConst, 0, 0);
    last = g->entryBlock;
    context->SetOption(7);
    context->ClearOption(11);  // no simplifier: the phi is what is looked at
    k.numbering ? context->SetOption(9) : context->ClearOption(9);
    context->phiLimit = k.limit;
    const Diamond d = AddDiamond();
    IrInst* before = Op(d.e, kAdd, R(1), c0, c0);
    Op(d.t, kMov, R(1), R(1));
    IrInst* use = Op(d.j, kAdd, R(2), R(1), R(1));
    g->EnterSsa();

    ASSERT_TRUE(g->InSsa());
    EXPECT_EQ(g->phiRemoveCount, k.counted);
    EXPECT_EQ(Phis(d.j).empty(), k.numbering);
    IrInst* read = use->SourceDef(1);
    ASSERT_NE(read, nullptr);
    if (k.numbering) {
      EXPECT_EQ(read, before);
    } else {
      ASSERT_TRUE(read->IsPhi());
      EXPECT_EQ(read->SourceDef(1), before);
      EXPECT_EQ(read->SourceDef(2), before);
    }
    EXPECT_EQ(use->SourceDef(2), read);
  }
  context->phiLimit = 0x7FFFFFFF;
  context->ClearOption(7);
  context->ClearOption(9);
  simplifier ? context->SetOption(11) : context->ClearOption(11);
}

// mov r1, c0.yxzw; add r2, r1.xxyy, -r1: with option 8 the add reads c0 itself.
TEST_F(SsaTest, CopyFoldingComposesSelectorsWithOption8) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    Edge(g->entryBlock, AddExit());
    on ? context->SetOption(8) : context->ClearOption(8);
    VirtualReg* c0 = g->regTable->FindOrCreate(kRegTypeConst, 0, 0);
    IrInst* mov = IrInst::CreateDestSrc(kMov, R(1), kSelAllWritten, c0, MakeSelector(1, 0, 2, 3), *context);
    g->AppendInstrToBlock(mov, g->entryBlock);
    IrInst* use = IrInst::CreateDestSrc2(kAdd, R(2), kSelAllWritten, R(1), MakeSelector(0, 0, 1, 1), R(1),
                                         kSelIdentity, *context);
    use->SetSourceNeg(2, true);
    g->AppendInstrToBlock(use, g->entryBlock);
    g->EnterSsa();

    IrInst* constDef = mov->SourceDef(1);
    ASSERT_NE(constDef, nullptr);
    EXPECT_EQ(use->SourceDef(1), on ? constDef : mov);
    EXPECT_EQ(use->SourceDef(2), on ? constDef : mov);
    EXPECT_EQ(use->GetOperandSwizzle(1), on ? MakeSelector(1, 1, 0, 0) : MakeSelector(0, 0, 1, 1));
    EXPECT_EQ(use->GetOperandSwizzle(2), on ? MakeSelector(1, 0, 2, 3) : kSelIdentity);
    EXPECT_TRUE(use->SourceNeg(2));
    EXPECT_EQ(g->copyFoldCount, on ? 2u : 0u);
  }
}

// mov r1, c0 (as the row has it); mov r2, c1; add r1.xyz, r2, r2 keeping r1.w: the add's own
// sources read c1, while its trailing source passes r1.w in place, in its register, so it may read
// c0 itself only when the move hands c0 on unchanged in every component the add keeps. A negated,
// absolute or swizzled move stays (the generated pixel programs lost the move's modifier in the
// kept w), as does one that leaves w unwritten.
TEST_F(SsaTest, ATrailingSourceTakesOnlyAMoveThatPassesItsSourceUnchanged) {
  constexpr uint32_t kWriteXyz = MakeSelector(0, 0, 0, 1), kWriteX = MakeSelector(0, 1, 1, 1);
  const struct {
    const char* what;
    uint32_t moveMask, moveSel;
    bool neg, abs, folds;
  } rows[] = {
      {"plain", kSelAllWritten, kSelIdentity, false, false, true},
      {"negated", kSelAllWritten, kSelIdentity, true, false, false},
      {"absolute", kSelAllWritten, kSelIdentity, false, true, false},
      {"swizzled", kSelAllWritten, MakeSelector(1, 0, 2, 3), false, false, false},
      {"w left unwritten", kWriteX, kSelIdentity, false, false, false},
  };
  context->SetOption(8);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    Edge(g->entryBlock, AddExit());
    VirtualReg* c0 = g->regTable->FindOrCreate(kRegTypeConst, 0, 0);
    VirtualReg* c1 = g->regTable->FindOrCreate(kRegTypeConst, 1, 0);
    IrInst* mov = IrInst::CreateDestSrc(kMov, R(1), row.moveMask, c0, row.moveSel, *context);
    mov->SetSourceNeg(1, row.neg);
    mov->SetSourceAbs(1, row.abs);
    g->AppendInstrToBlock(mov, g->entryBlock);
    IrInst* other = IrInst::CreateDestSrc(kMov, R(2), kSelAllWritten, c1, kSelIdentity, *context);
    g->AppendInstrToBlock(other, g->entryBlock);
    IrInst* add = IrInst::CreateDestSrc2(kAdd, R(1), kWriteXyz, R(2), kSelIdentity, R(2), kSelIdentity, *context);
    add->AppendSourceReg(R(1));
    ASSERT_TRUE(add->TestFlag(kInstTrailingSource));
    g->AppendInstrToBlock(add, g->entryBlock);
    g->EnterSsa();

    IrInst* constDef = mov->SourceDef(1);
    ASSERT_NE(constDef, nullptr);
    ASSERT_TRUE(add->TestFlag(kInstTrailingSource));
    EXPECT_EQ(add->SourceDef(1), other->SourceDef(1));
    EXPECT_EQ(add->SourceDef(2), other->SourceDef(1));
    EXPECT_EQ(add->TrailingSourceDef(), row.folds ? constDef : mov);
    EXPECT_EQ(g->copyFoldCount, row.folds ? 3u : 2u);
    EXPECT_EQ(add->GetOperandSwizzle(3), kSelIdentity);
    EXPECT_FALSE(add->SourceNeg(3));
    EXPECT_FALSE(add->SourceAbs(3));
  }
  context->ClearOption(8);
}

// p1 = phi(init, p1) and p2 = phi(p1, p2) carry one value round two loops: both give way to
// init, the inner one first, and the limit stops the clean-up early.
TEST_F(SsaTest, RedundantPhisGiveWayToTheOneValueTheyCarry) {
  for (int32_t limit : {0x7FFFFFFF, 1}) {
    SCOPED_TRACE(limit);
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa | kGraphUseLists;
    context->redundantPhiLimit = limit;
    IrBlock* h1 = g->entryBlock;
    IrBlock* h2 = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(h1, h2);
    auto make = [&](IrBlock* b, uint32_t op, IrInst* s1, IrInst* s2) {
      IrInst* i = IrInst::Create(op, *context);
      i->EnsureOperand(2);
      i->sourceCount = 2;
      i->SetSourceDef(1, s1, true);
      if (s2) i->SetSourceDef(2, s2, true);
      b->AppendInstr(i);
      return i;
    };
    IrInst* init = make(h1, kAdd, nullptr, nullptr);
    IrInst* p1 = make(h1, kIrOpPhi, init, nullptr);
    p1->SetSourceDef(2, p1, true);
    IrInst* p2 = make(h2, kIrOpPhi, p1, nullptr);
    p2->SetSourceDef(2, p2, true);
    IrInst* use = make(h2, kAdd, p2, p2);
    g->RemoveRedundantPhis();
    if (limit == 1) {
      EXPECT_FALSE(p2->TestFlag(kInstLinked));
      EXPECT_TRUE(p1->TestFlag(kInstLinked));
      EXPECT_EQ(use->SourceDef(1), p1);
      EXPECT_EQ(g->redundantPhiCount, 1u);
      continue;
    }
    EXPECT_FALSE(p1->TestFlag(kInstLinked));
    EXPECT_FALSE(p2->TestFlag(kInstLinked));
    EXPECT_EQ(use->SourceDef(1), init);
    EXPECT_EQ(use->SourceDef(2), init);
    EXPECT_EQ(g->redundantPhiCount, 2u);
  }
  context->redundantPhiLimit = 0x7FFFFFFF;
}

// An empty program, and a cycle of blocks that nothing reaches (each has a predecessor, so
// unreachable-block removal keeps them): both walks end, and the cycle is left as it is.
TEST_F(SsaTest, EmptyProgramsAndUnreachedCyclesEndNormally) {
  EXPECT_FALSE(Exits([&] { g->EnterSsa(); }));
  EXPECT_FALSE(Exits([&] { g->LeaveSsa(); }));

  g = NewTestGraphWithEntry(*context);
  last = g->entryBlock;
  IrBlock* x = AddExit();
  IrBlock* a = Add();
  IrBlock* b = Add();
  Edge(g->entryBlock, x), Edge(a, b), Edge(b, a);
  Set(g->entryBlock, R(0), 1);
  IrInst* lost = Op(a, kAdd, R(1), R(0), R(1));
  EXPECT_FALSE(Exits([&] { g->EnterSsa(); }));
  EXPECT_FALSE(Exits([&] { g->LeaveSsa(); }));
  EXPECT_EQ(a->immediateDominator, nullptr);
  EXPECT_EQ(lost->SourceDef(1), nullptr) << "not walked";
  EXPECT_EQ(g->phiCopyCount, 0u);
}

// A loop body ending in BREAK: the copies for the break's edge into the post-loop footer go to
// the end of the block in front of the BREAK, which holds nothing that could run after a jump.
TEST_F(SsaTest, ABreaksCopiesGoInFrontOfIt) {
  auto* hd = Add<LoopHeaderBlock>();
  IrBlock* body = Add();
  auto* brk = Add<BreakBlock>(hd, 1u);
  auto* post = Add<PostLoopFooterBlock>(hd);
  IrBlock* x = AddExit();
  Edge(g->entryBlock, hd), Edge(hd, body), Edge(body, brk), Edge(brk, post), Edge(hd, post), Edge(post, x);
  g->flags[0] |= kGraphSsa;
  auto def = [&](IrBlock* b) {
    IrInst* i = IrInst::Create(kAdd, *context);
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    b->AppendInstr(i);
    return i;
  };
  IrInst* inHeader = def(hd);
  IrInst* inBody = def(body);
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  phi->EnsureOperand(2);
  phi->sourceCount = 2;
  phi->SetSourceDefRaw(uint32_t(post->PredecessorIndex(brk)) + 1, inBody);
  phi->SetSourceDefRaw(uint32_t(post->PredecessorIndex(hd)) + 1, inHeader);
  phi->SetOperandNumberType(0, int32_t(phi->id), 0);
  post->AppendInstr(phi);
  g->LeaveSsa();

  EXPECT_TRUE(Body(brk).empty());
  ASSERT_EQ(Body(body).size(), 2u);
  IrInst* copy = Body(body)[1];
  EXPECT_TRUE(copy->TestFlag(kInstPhiCopy));
  EXPECT_EQ(copy->SourceDef(1), inBody);
  EXPECT_EQ(copy->OperandRegNumber(0), phi->OperandRegNumber(0));
  EXPECT_EQ(phi->SourceDef(uint32_t(post->PredecessorIndex(brk)) + 1), copy);
}

// Two calls of one subroutine: entry -> c1 -> s1 -> c2 -> s2 -> exit, and t -> body -> tx, where
// body does r1 = r1 + r0. The values cross into t through one phi per register with a source per
// call, and out of it through a copy after the call.
struct SubroutineSsaTest : SsaTest {
  CallBlock *c1 = nullptr, *c2 = nullptr;
  IrBlock *s1 = nullptr, *s2 = nullptr, *body = nullptr;
  SubrEntryBlock* t = nullptr;
  CallBlock* Call(SubrEntryBlock* callee) {
    auto* call = Add<CallBlock>(callee->label);
    call->callee = callee;
    callee->callers->Append(reinterpret_cast<uintptr_t>(call));
    return call;
  }
  SubrEntryBlock* Subroutine(uint32_t label) {
    auto* e = Add<SubrEntryBlock>(label);
    e->callers = GrowArray::Create(context->ShaderArena(), 2);
    g->subroutineList->Append(reinterpret_cast<uintptr_t>(e));
    return e;
  }
  void Build() {
    IrListNode* mainLast = last;
    last = g->blocks.tail.prev;
    t = Subroutine(1);
    body = Add();
    auto* tx = Add<SubrExitBlock>();
    t->partner = tx;
    Edge(t, body), Edge(body, tx);
    last = mainLast;
    c1 = Call(t);
    s1 = Add();
    c2 = Call(t);
    s2 = Add();
    IrBlock* x = AddExit();
    Edge(g->entryBlock, c1), Edge(c1, s1), Edge(s1, c2), Edge(c2, s2), Edge(s2, x);
  }
  static IrInst* PhiOf(const IrBlock* b, const IrInst* firstDef) {
    for (IrInst* p : Phis(b))
      if (p->SourceDef(1) == firstDef) return p;
    return nullptr;
  }
};

TEST_F(SubroutineSsaTest, ValuesCrossACalledSubroutineThroughEntryPhisAndCopies) {
  Build();
  IrInst* r0 = Set(g->entryBlock, R(0), 1);
  IrInst* r1 = Set(g->entryBlock, R(1), 2);
  IrInst* add = Op(body, kAdd, R(1), R(1), R(0));
  IrInst* after1 = Op(s1, kAdd, R(2), R(1), R(1));
  IrInst* after2 = Op(s2, kAdd, R(3), R(1), R(0));
  g->EnterSsa();

  ASSERT_TRUE(g->InSsa());
  EXPECT_EQ(g->skippedCalls, 0u);
  IrInst* p1 = PhiOf(t, r1);
  IrInst* p0 = PhiOf(t, r0);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p0, nullptr);
  EXPECT_EQ(Phis(t).size(), 2u) << "one phi per register, however often it is read";
  EXPECT_EQ(add->SourceDef(1), p1);
  EXPECT_EQ(add->SourceDef(2), p0);
  // After the first call r1 is the subroutine's sum, carried out by a copy first in s1.
  IrInst* copy = Body(s1).front();
  EXPECT_EQ(copy->Opcode(), 131u);
  EXPECT_EQ(copy->SourceDef(1), add);
  EXPECT_EQ(after1->SourceDef(1), copy);
  // The second call passes that copy in; r0, which the subroutine only reads, is the entry's.
  ASSERT_EQ(p1->sourceCount, 2u);
  EXPECT_EQ(p1->SourceDef(2), copy);
  EXPECT_EQ(p0->SourceDef(2), r0);
  EXPECT_EQ(Body(s2).front()->Opcode(), 131u);
  EXPECT_EQ(after2->SourceDef(1), Body(s2).front());
  EXPECT_EQ(after2->SourceDef(2), r0) << "an entry phi read after the call is the caller's own value";
  for (IrInst* p : {p0, p1}) EXPECT_EQ(p->OperandRegNumber(0), int32_t(p->id));

  // Out of SSA form each call copies its values into the phis' registers before it.
  g->LeaveSsa();
  for (CallBlock* call : {c1, c2}) {
    std::vector<IrInst*> copies = Body(call);
    ASSERT_EQ(copies.size(), 2u);
    for (IrInst* i : copies) EXPECT_TRUE(i->TestFlag(kInstPhiCopy));
  }
}

// A subroutine that calls itself, directly or through another, cannot be renamed in one walk: the
// attempt ends before the walk with the translator's phase code and the subroutine's label.
TEST_F(SubroutineSsaTest, RecursionIsRefusedWithTheSubroutinesLabel) {
  for (bool throughAnother : {false, true}) {
    SCOPED_TRACE(throughAnother);
    if (throughAnother) TearDown(), SetUp();
    Build();
    Set(g->entryBlock, R(0), 1);
    Op(body, kAdd, R(1), R(0), R(0));
    IrListNode* mainLast = last;
    last = t->partner;
    SubrEntryBlock* target = t;
    if (throughAnother) {
      // t calls u, and u calls t.
      SubrEntryBlock* u = Subroutine(2);
      CallBlock* back = Call(t);
      auto* ux = Add<SubrExitBlock>();
      u->partner = ux;
      Edge(u, back), Edge(back, ux);
      target = u;
    }
    last = body;
    CallBlock* inner = Call(target);
    IrBlock* after = Add();
    last = mainLast;
    IrBlock::RemoveSuccessor(body, t->partner);
    Edge(body, inner), Edge(inner, after), Edge(after, t->partner);
    EXPECT_TRUE(Exits([&] { g->EnterSsa(); }));
    EXPECT_EQ(context->resultCode, uint32_t(kIcTranslate));
    EXPECT_EQ(context->resultValue, 1) << "the first subroutine on the cycle";
    EXPECT_EQ(g->skippedCalls, 0u) << "refused before any nested walk";
    EXPECT_FALSE(g->InSsa());
  }
}

// Twenty subroutines, each calling the next twice, would take a million walks of the last body:
// the walk budget ends the attempt instead.
TEST_F(SubroutineSsaTest, CallsOfCallsPastTheWalkBudgetEndTheAttempt) {
  Set(g->entryBlock, R(0), 1);
  std::vector<SubrEntryBlock*> subs;
  IrListNode* mainLast = last;
  last = g->blocks.tail.prev;
  for (uint32_t n = 0; n < 20; ++n) {
    SubrEntryBlock* e = Subroutine(n + 1);
    e->partner = nullptr;
    subs.push_back(e);
    IrBlock* b = Add();
    Edge(e, b);
    Op(b, kAdd, R(0), R(0), R(0));
    IrBlock* end = b;
    if (n > 0) {
      for (int k = 0; k < 2; ++k) {
        CallBlock* call = Call(subs[n - 1]);
        IrBlock* after = Add();
        Edge(end, call), Edge(call, after);
        end = after;
      }
    }
    auto* x = Add<SubrExitBlock>();
    e->partner = x;
    Edge(end, x);
  }
  last = mainLast;
  CallBlock* top = Call(subs.back());
  IrBlock* after = Add();
  IrBlock* x = AddExit();
  Edge(g->entryBlock, top), Edge(top, after), Edge(after, x);
  EXPECT_TRUE(Exits([&] { g->EnterSsa(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNotImplemented));
}

// Hand-built SSA form: loop header hd with phis p1 (a, p2) and p2 (b, p1) over the back edge
// from latch, and p3 (a, p3) that carries its own value round.
struct LeaveSsaTest : SsaTest {
  IrBlock *pre, *latch, *out;
  LoopHeaderBlock* hd;
  IrInst *a, *b, *p1, *p2, *p3;

  IrInst* Phi(IrBlock* block, IrInst* s1, IrInst* s2) {
    IrInst* phi = IrInst::Create(kIrOpPhi, *context);
    phi->EnsureOperand(2);
    phi->sourceCount = 2;
    phi->SetSourceDefRaw(1, s1);
    phi->SetSourceDefRaw(2, s2 ? s2 : phi);
    phi->SetOperandNumberType(0, int32_t(phi->id), 0);
    block->AppendInstr(phi);
    return phi;
  }
  IrInst* Def(IrBlock* block) {
    IrInst* i = IrInst::Create(kAdd, *context);
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    block->AppendInstr(i);
    return i;
  }
  void SetUp() override {
    SsaTest::SetUp();
    pre = g->entryBlock;
    hd = Add<LoopHeaderBlock>();
    latch = Add();
    out = Add();
    IrBlock* x = AddExit();
    Edge(pre, hd), Edge(hd, latch), Edge(latch, hd), Edge(hd, out), Edge(out, x);
    a = Def(pre);
    b = Def(pre);
    p1 = Phi(hd, a, nullptr);
    p2 = Phi(hd, b, p1);
    p1->SetSourceDefRaw(2, p2);
    p3 = Phi(hd, a, nullptr);
    g->flags[0] |= kGraphSsa;
  }
  // Runs the block's copies over registers by number; answers the final registers.
  static std::map<int32_t, int32_t> Run(const IrBlock* block, std::map<int32_t, int32_t> regs) {
    for (IrInst* i : Body(block)) {
      if (!i->TestFlag(kInstPhiCopy)) continue;
      regs[i->OperandRegNumber(0)] = regs[i->SourceDef(1)->OperandRegNumber(0)];
    }
    return regs;
  }
  static uint32_t Copies(const IrBlock* block) {
    uint32_t n = 0;
    for (IrInst* i : Body(block)) n += i->TestFlag(kInstPhiCopy) ? 1 : 0;
    return n;
  }
};

TEST_F(LeaveSsaTest, SwappingPhisTakeThreeCopiesAndASelfSourceNone) {
  g->LeaveSsa();
  const int32_t n1 = p1->OperandRegNumber(0), n2 = p2->OperandRegNumber(0);
  ASSERT_EQ(Copies(latch), 3u) << "a temporary and one copy for each of p1 and p2, none for p3";
  std::vector<IrInst*> copies = Body(latch);
  EXPECT_NE(copies[0]->OperandRegNumber(0), n1);
  EXPECT_NE(copies[0]->OperandRegNumber(0), n2);
  // Each old value is read before it is overwritten: the registers end up swapped.
  std::map<int32_t, int32_t> after = Run(latch, {{n1, 10}, {n2, 20}});
  EXPECT_EQ(after[n1], 20);
  EXPECT_EQ(after[n2], 10);
  // The back-edge sources now read the copies; p3 keeps reading itself.
  EXPECT_TRUE(p1->SourceDef(2)->TestFlag(kInstPhiCopy));
  EXPECT_TRUE(p2->SourceDef(2)->TestFlag(kInstPhiCopy));
  EXPECT_EQ(p3->SourceDef(2), p3);
  // The entry edge: three independent copies, a feeding two of them.
  EXPECT_EQ(Copies(pre), 3u);
  std::map<int32_t, int32_t> entry = Run(pre, {{int32_t(a->id), 1}, {int32_t(b->id), 2}});
  EXPECT_EQ(entry[n1], 1);
  EXPECT_EQ(entry[n2], 2);
  EXPECT_EQ(entry[p3->OperandRegNumber(0)], 1);
  EXPECT_EQ(g->phiCopyCount, 6u);
  EXPECT_EQ(g->phiCopyCycles, 1u);
  EXPECT_EQ(Copies(out), 0u) << "no join after it";
  EXPECT_FALSE(g->flags[0] & 0x2);
  EXPECT_TRUE(g->flags[0] & 0x20);
}

// On the back edge p2 takes d, a write of x alone whose other components are p1's (its trailing
// source), while p1 takes a plain value e. The copy into p1 must not run before the copy that
// reads d's y, z and w out of p1's register.
TEST_F(LeaveSsaTest, APartialWriteHoldsBackTheCopyIntoItsTrailingRegister) {
  IrInst* e = Def(latch);
  IrInst* d = Def(latch);
  d->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
  d->EnsureOperand(1);
  d->sourceCount = 1;
  d->SetSourceDefRaw(1, p1);
  d->SetFlag(kInstTrailingSource);
  p1->SetSourceDefRaw(2, e);
  p2->SetSourceDefRaw(2, d);
  const int32_t fresh = context->freshCounter;
  g->LeaveSsa();

  const std::vector<IrInst*> body = Body(latch);
  auto at = [&](IrInst* i) { return std::find(body.begin(), body.end(), i) - body.begin(); };
  IrInst* intoP1 = p1->SourceDef(2);
  IrInst* intoP2 = p2->SourceDef(2);
  ASSERT_TRUE(intoP1->TestFlag(kInstPhiCopy));
  ASSERT_TRUE(intoP2->TestFlag(kInstPhiCopy));
  EXPECT_EQ(intoP2->SourceDef(1), d);
  EXPECT_LT(at(intoP2), at(intoP1)) << "p1's register is read through d before it is overwritten";
  // The copy into p1 waits on a read that no copy into d's slot ends, so it goes through a cycle
  // temporary numbered from the fresh-register counter.
  EXPECT_EQ(g->phiCopyCycles, 1u);
  EXPECT_EQ(context->freshCounter, fresh + 1);
  bool tempSeen = false;
  for (IrInst* i : body)
    if (i->TestFlag(kInstPhiCopy) && i->OperandRegNumber(0) == fresh) tempSeen = true;
  EXPECT_TRUE(tempSeen);
}

// A block between a loop header and its post-loop footer hands its copies to both predecessors
// of the header. Two phis of the footer swap across that edge: each predecessor saves the value in
// a temporary of its own, and its copies read that one, never the other block's.
TEST_F(LeaveSsaTest, CopiesHandedToTwoBlocksEachUseTheirOwnTemporary) {
  TearDown();
  SsaTest::SetUp();
  IrBlock* entry = g->entryBlock;
  auto* head = Add<LoopHeaderBlock>();
  IrBlock* mid = Add();
  IrBlock* back = Add();
  auto* post = Add<PostLoopFooterBlock>(head);
  IrBlock* x = AddExit();
  Edge(entry, head), Edge(back, head), Edge(head, mid), Edge(head, back), Edge(mid, post), Edge(entry, post);
  Edge(post, x);
  IrInst* u = Def(entry);
  IrInst* v = Def(entry);
  // post's predecessors: mid (source 1) and entry (source 2); q1 and q2 swap on mid's edge.
  IrInst* q1 = Phi(post, nullptr, u);
  IrInst* q2 = Phi(post, q1, v);
  q1->SetSourceDefRaw(1, q2);
  g->flags[0] |= kGraphSsa;
  g->LeaveSsa();

  EXPECT_EQ(Copies(mid), 0u);
  for (IrBlock* b : {entry, back}) {
    SCOPED_TRACE(b == entry ? "entry" : "back");
    std::vector<IrInst*> copies;
    for (IrInst* i : Body(b))
      if (i->TestFlag(kInstPhiCopy)) copies.push_back(i);
    ASSERT_GE(copies.size(), 3u);
    for (IrInst* c : copies) {
      IrInst* from = c->SourceDef(1);
      if (from->TestFlag(kInstPhiCopy)) {
        EXPECT_EQ(from->block, b) << "a temporary of another block";
      }
    }
  }
  EXPECT_EQ(g->phiCopyCycles, 1u);
}

TEST_F(LeaveSsaTest, PartialPhiCopiesReadOnlyWrittenComponents) {
  p3->ops[0].SetSelector(MakeSelector(0, 1, 1, 0));  // x and w
  g->LeaveSsa();
  IrInst* copy = p3->SourceDef(1);
  ASSERT_TRUE(copy->TestFlag(kInstPhiCopy));
  EXPECT_EQ(copy->DestMask(), MakeSelector(0, 1, 1, 0));
  EXPECT_EQ(copy->GetOperandSwizzle(1), MakeSelector(0, 4, 4, 3));
}

// Consecutive phi copies of the entry edge share an ALU group (flag 0x4 on the first) where the
// target packs them: option 70 takes a w-only copy after one that leaves w free; target flag bit 29
// copies of one value into disjoint components. p1 and p3 both read a on the entry edge.
TEST_F(LeaveSsaTest, PhiCopiesJoinTheGroupBeforeThem) {
  const struct {
    const char* name;
    bool option70, bit29;
    uint32_t mask1, mask3;
    bool grouped;
  } kCases[] = {
      {"option 70, xyz then w", true, false, MakeSelector(0, 0, 0, 1), MakeSelector(1, 1, 1, 0), true},
      {"option 70, w written twice", true, false, MakeSelector(0, 0, 0, 0), MakeSelector(1, 1, 1, 0), false},
      {"option 70, not w alone", true, false, MakeSelector(0, 0, 1, 1), MakeSelector(1, 1, 0, 0), false},
      {"bit 29, disjoint", false, true, MakeSelector(0, 0, 1, 1), MakeSelector(1, 1, 0, 0), true},
      {"bit 29, overlapping", false, true, MakeSelector(0, 0, 1, 1), MakeSelector(1, 0, 0, 1), false},
      {"neither", false, false, MakeSelector(0, 0, 0, 1), MakeSelector(1, 1, 1, 0), false},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    if (k.option70) {
      context->SetOption(70);
      context->target->SetFeature(70);
    } else {
      context->ClearOption(70);
    }
    if (k.bit29) context->target->capabilityFlags |= 1u << 29;
    else context->target->capabilityFlags &= ~(1u << 29);
    p1->ops[0].SetSelector(k.mask1);
    p3->ops[0].SetSelector(k.mask3);
    // Without p2 the entry edge holds only the two copies of a.
    p2->UnlinkFromBlock();
    p1->SetSourceDefRaw(2, p1);
    g->LeaveSsa();
    IrInst* c1 = p1->SourceDef(1);
    IrInst* c3 = p3->SourceDef(1);
    ASSERT_TRUE(c1->TestFlag(kInstPhiCopy));
    ASSERT_TRUE(c3->TestFlag(kInstPhiCopy));
    ASSERT_EQ(c1->NextInst(), c3) << "the two copies of a stand side by side";
    EXPECT_EQ(c1->TestFlag(2), k.grouped);
    EXPECT_FALSE(c3->TestFlag(2));
    context->target->capabilityFlags &= ~(1u << 29);
  }
}

// A copy of a fetch-like definition (the policy's special group definitions: IR 274 on both
// policies) starts an ALU group: flag 0x400. Without a policy nothing is marked.
TEST_F(LeaveSsaTest, CopiesOfFetchesStartAGroup) {
  SchedPolicyHw hw(*context);
  SchedPolicyIl il(*context);
  SchedPolicy* saved = context->target->schedPolicy;
  const struct {
    SchedPolicy* policy;
    uint32_t opcode;
    bool starts;
  } kCases[] = {{&hw, 274, true}, {&il, 274, true}, {&il, 176, true}, {&hw, 17, false}, {nullptr, 274, false}};
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.opcode);
    TearDown();
    SetUp();
    saved = context->target->schedPolicy;
    context->target->schedPolicy = k.policy;
    a->SetOpcode(k.opcode);
    g->LeaveSsa();
    EXPECT_EQ(p1->SourceDef(1)->TestFlag(10), k.starts);
    EXPECT_FALSE(p2->SourceDef(1)->TestFlag(10)) << "b is an addition";
    context->target->schedPolicy = saved;
  }
}

// Generated structured graphs: sequences, ifs with and without else, loops with breaks. Every
// edge into a join comes from a block of its own, as the region pads leave it. Each case runs
// the program along one random path before SSA and after SSA destruction, and compares the
// values the exit block computes.
struct SsaPropertyTest : SsaTest {
  static constexpr int32_t kRegs = 5;
  static constexpr int32_t kOut = 100;
  std::mt19937 rng;
  std::vector<IrInst*> outputs;
  std::map<IrBlock*, IrBlock*> loopExit;  // header -> its exit pad, taken after three rounds
  uint32_t loopDepth = 0;
  std::vector<SubrEntryBlock*> subs;
  size_t callable = 0;  // subroutines the region being made may call (no recursion)

  uint32_t Pick(uint32_t n) { return uint32_t(rng() % n); }
  IrBlock* Add() {
    IrBlock* b = SsaTest::Add();
    b->loopDepth = loopDepth;
    return b;
  }
  void Fill(IrBlock* b) {
    for (uint32_t k = Pick(3); k-- > 0;) {
      VirtualReg* d = R(int32_t(Pick(kRegs)));
      if (Pick(3) == 0) Op(b, kMov, d, R(int32_t(Pick(kRegs))));
      else Op(b, kAdd, d, R(int32_t(Pick(kRegs))), R(int32_t(Pick(kRegs))));
    }
  }
  IrBlock* Pad(IrBlock* from, IrBlock* join) {
    IrBlock* p = Add();
    Edge(from, p);
    Edge(p, join);
    return p;
  }
  // Appends a region after `from`; answers its last block (no successors yet).
  IrBlock* Region(IrBlock* from, int depth, IrBlock* breakTo) {
    IrBlock* cur = from;
    for (uint32_t n = 1 + Pick(3); n-- > 0;) {
      uint32_t kind = depth > 0 ? Pick(breakTo ? 4 : 3) : 0;
      if (callable && Pick(4) == 0) kind = 4;
      if (kind == 4) {  // a call, behind a plain block of its own
        IrBlock* front = Add();
        Edge(cur, front);
        SubrEntryBlock* callee = subs[Pick(uint32_t(callable))];
        auto* call = SsaTest::Add<CallBlock>(callee->label);
        call->loopDepth = loopDepth;
        call->callee = callee;
        callee->callers->Append(reinterpret_cast<uintptr_t>(call));
        Edge(front, call);
        cur = call;
      } else if (kind == 0) {
        IrBlock* b = Add();
        Edge(cur, b);
        Fill(b);
        cur = b;
      } else if (kind == 1) {  // if, with or without else
        IrBlock* h = Add();
        Edge(cur, h);
        Fill(h);
        IrBlock* thenEnd = Region(h, depth - 1, breakTo);
        IrBlock* elseEnd = Pick(2) ? Region(h, depth - 1, breakTo) : h;
        IrBlock* j = Add();
        Pad(thenEnd, j);
        Pad(elseEnd, j);
        cur = j;
      } else if (kind == 2) {  // loop: a plain block in front, header, body, latch back
        IrBlock* front = Add();
        Edge(cur, front);
        auto* hd = SsaTest::Add<LoopHeaderBlock>();
        hd->loopDepth = loopDepth;
        Edge(front, hd);
        IrBlock* out = Add();
        ++loopDepth;
        IrBlock* bodyEnd = Region(hd, depth - 1, out);
        Pad(bodyEnd, hd);
        --loopDepth;
        IrBlock* leave = Pad(hd, out);
        loopExit[hd] = leave;
        cur = out;
      } else {  // a break from inside a loop body
        IrBlock* b = Add();
        Edge(cur, b);
        Fill(b);
        Pad(b, breakTo);
        IrBlock* stay = Add();
        Edge(b, stay);
        cur = stay;
      }
    }
    return cur;
  }
  void Build(uint32_t seed) {
    rng.seed(seed);
    g->flags[0] |= kGraphKeepExitEdges;
    for (int32_t r = 0; r < kRegs; ++r) Set(g->entryBlock, R(r), uint32_t(r + 1));
    // Subroutines first, laid out after everything; each may call the ones made before it.
    subs.clear();
    callable = 0;
    for (uint32_t n = Pick(3); n-- > 0;) {
      IrListNode* mainLast = last;
      last = g->blocks.tail.prev;
      SubrEntryBlock* t = SsaTest::Add<SubrEntryBlock>(uint32_t(subs.size() + 1));
      t->callers = GrowArray::Create(context->ShaderArena(), 2);
      IrBlock* end = Region(t, 1, nullptr);
      auto* x = SsaTest::Add<SubrExitBlock>();
      t->partner = x;
      Edge(end, x);
      g->subroutineList->Append(reinterpret_cast<uintptr_t>(t));
      subs.push_back(t);
      callable = subs.size();
      last = mainLast;
    }
    IrBlock* end = Region(g->entryBlock, 3, nullptr);
    IrBlock* x = AddExit();
    Edge(end, x);
    // Kept, so that numbering never folds an output into an equal sum before it.
    for (int32_t r = 0; r < kRegs; ++r) {
      outputs.push_back(Op(x, kAdd, R(kOut + r), R(r), R(r)));
      outputs.back()->SetFlag(kInstPinned);
    }
  }
  // The branch choices of one run: random, except that every loop is left after at most three
  // rounds. Blocks merged on the way to SSA form keep the branches, so the choices replay.
  std::vector<uint32_t> Choices(uint32_t seed) {
    std::mt19937 pick(seed);
    std::map<IrBlock*, uint32_t> rounds;
    std::vector<uint32_t> choices;
    std::vector<IrBlock*> returns;
    for (IrBlock* b = g->entryBlock; b && !b->IsExit() && choices.size() < 100000;) {
      if (IrBlock* jump = Jump(b, returns)) {
        b = jump;
        continue;
      }
      const uint32_t n = b->SuccessorCount();
      if (n == 0) break;
      uint32_t k = n == 1 ? 0 : pick() % n;
      auto it = loopExit.find(b);
      if (it != loopExit.end()) {
        const uint32_t out = b->Successor(0) == it->second ? 0 : 1;
        k = ++rounds[b] > 3 ? out : 1 - out;
      }
      if (n > 1) choices.push_back(k);
      b = b->Successor(k);
    }
    return choices;
  }
  // Into a subroutine at its call, and back after the call at its exit; null for other blocks.
  static IrBlock* Jump(IrBlock* b, std::vector<IrBlock*>& returns) {
    if (b->IsCallBlock() && static_cast<CallBlock*>(b)->callee) {
      returns.push_back(b->Successor(0));
      return static_cast<CallBlock*>(b)->callee;
    }
    if (b->IsSubrExit() && !returns.empty()) {
      IrBlock* r = returns.back();
      returns.pop_back();
      return r;
    }
    return nullptr;
  }
  std::vector<IrBlock*> Path(const std::vector<uint32_t>& choices) const {
    std::vector<IrBlock*> path;
    std::vector<IrBlock*> returns;
    size_t next = 0;
    for (IrBlock* b = g->entryBlock; b;) {
      path.push_back(b);
      if (b->IsExit()) break;
      if (IrBlock* jump = Jump(b, returns)) {
        b = jump;
        continue;
      }
      const uint32_t n = b->SuccessorCount();
      if (n == 0 || (n > 1 && next == choices.size())) break;
      b = b->Successor(n == 1 ? 0 : choices[next++]);
    }
    return path;
  }
  static uint32_t Literal(const IrInst* def) { return reinterpret_cast<const LiteralWords*>(def->classData)->pairs[0].value; }
  static std::map<int32_t, uint32_t> RunBefore(const std::vector<IrBlock*>& path) {
    std::map<int32_t, uint32_t> regs;
    for (IrBlock* b : path)
      for (IrInst* i : Body(b)) {
        uint32_t v = 0;
        for (uint32_t s = 1; s <= i->sourceCount; ++s) {
          const IrOperand* op = i->Operand(s);
          v += op->type == kRegTypeLiteral ? Literal(reinterpret_cast<IrInst*>(op->reg->defs->data[0])) : regs[op->number];
        }
        regs[i->OperandRegNumber(0)] = v;
      }
    return regs;
  }
  static std::map<int32_t, uint32_t> RunAfter(const std::vector<IrBlock*>& path) {
    std::map<int32_t, uint32_t> regs;
    for (IrBlock* b : path)
      for (IrInst* i : Body(b)) {
        if (i->IsPhi() || i->Opcode() == 118) continue;
        uint32_t v = 0;
        // Every component holds the same value here, so a write of some components over a
        // trailing source gives its own sources' value.
        const uint32_t n = i->TestFlag(kInstTrailingSource) ? i->sourceCount - 1 : i->sourceCount;
        for (uint32_t s = 1; s <= n; ++s) {
          const IrInst* d = i->SourceDef(s);
          v += d->Opcode() == 118 ? Literal(d) : regs[d->OperandRegNumber(0)];
        }
        regs[i->OperandRegNumber(0)] = v;
      }
    return regs;
  }
  // Every source reads a definition that reaches it: one in a dominating block, or earlier in
  // its own block; a phi's source reaches the end of the matching predecessor.
  void CheckDefinitionsReachUses() {
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      if (b != g->entryBlock) {
        ASSERT_NE(b->immediateDominator, nullptr) << "block " << b->id;
        EXPECT_TRUE(b->immediateDominator->Dominates(b));
        EXPECT_TRUE(g->entryBlock->Dominates(b));
      }
      for (IrInst* i : Body(b)) {
        for (uint32_t s = 1; s <= i->sourceCount; ++s) {
          IrInst* d = i->SourceDef(s);
          ASSERT_NE(d, nullptr) << "block " << b->id << " instruction " << i->id << " source " << s;
          // Values cross into a subroutine through its entry's phis, one source per call, and
          // out of it through copies after the calls.
          if (d->Opcode() == 118 || b->IsSubrEntry() || d->block->functionEntry != b->functionEntry) continue;
          IrBlock* at = i->IsPhi() ? b->Predecessor(s - 1) : b;
          if (d->block == at && !i->IsPhi()) EXPECT_TRUE(IrInst::Precedes(d, i)) << i->id;
          else EXPECT_TRUE(d->block->Dominates(at)) << "instruction " << i->id << " source " << s;
        }
      }
    }
  }
};

TEST_F(SsaPropertyTest, GeneratedGraphsKeepTheirResultsThroughSsa) {
  uint32_t hoisted = 0, calls = 0, inlined = 0, merged = 0, kept = 0, constantMoves = 0;
  context->target->SetFeature(9);
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    outputs.clear();
    loopExit.clear();
    seed % 2 ? context->SetOption(7) : context->ClearOption(7);
    // Value numbering during renaming on every other pair of seeds.
    seed % 4 >= 2 ? context->SetOption(9) : context->ClearOption(9);
    context->retry.s20 = seed % 4 < 2;
    Build(seed);
    for (SubrEntryBlock* t : subs) calls += t->callers->size;
    const std::vector<std::vector<uint32_t>> runs = {Choices(seed), Choices(seed + 1000)};
    std::vector<std::map<int32_t, uint32_t>> before;
    for (const auto& r : runs) before.push_back(RunBefore(Path(r)));
    // Ordering and inlining keep the program's meaning and take out subroutines nothing calls;
    // the subroutines they leave are renamed through their calls.
    g->OrderSubroutines();
    if (g->subroutineList->size) ++kept;
    else inlined += subs.empty() ? 0 : 1;
    ASSERT_FALSE(Exits([&] { g->EnterSsa(); })) << "code " << context->resultCode << " value " << context->resultValue << " skipped calls " << g->skippedCalls;
    hoisted += g->hoistCount;
    if (context->OptionOn(9)) merged += g->valueTables->merges + g->valueTables->phiMerges + g->valueTables->partialMerges;
    CheckDefinitionsReachUses();
    // Constants entering loops under options 9 and 11: moves of a literal over a trailing source.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next)
      for (IrInst* i : Body(static_cast<IrBlock*>(n)))
        if (i->Opcode() == kMov && i->TestFlag(kInstTrailingSource) && i->SourceDef(1) && i->SourceDef(1)->IsLiteralDef())
          ++constantMoves;
    g->LeaveSsa();
    for (size_t k = 0; k < runs.size(); ++k) {
      std::map<int32_t, uint32_t> after = RunAfter(Path(runs[k]));
      for (int32_t r = 0; r < kRegs; ++r)
        EXPECT_EQ(after[outputs[size_t(r)]->OperandRegNumber(0)], before[k][kOut + r]) << "path " << k << " r" << r;
    }
  }
  context->retry.s20 = false;
  EXPECT_GT(hoisted, 0u) << "the generated loops give the hoisting something to move";
  EXPECT_GT(calls, 0u) << "some programs call subroutines";
  EXPECT_GT(inlined, 0u) << "some programs are compared after their subroutines were inlined or copied";
  EXPECT_GT(kept, 0u) << "some programs keep a subroutine and are renamed through its calls";
  EXPECT_GT(merged, 0u) << "numbering finds repeated sums in the generated programs";
  EXPECT_GT(constantMoves, 0u) << "some loops are entered with constants, which are moved before them";
  context->ClearOption(9);
}

}  // namespace
