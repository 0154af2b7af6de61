// The per-instruction simplifier: its shared tests, constant evaluation, the sign and range class
// tables (checked against sampled values), the arithmetic rules, and unsigned division by a
// constant run through the test interpreter.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <vector>

#include "chip_gen.h"
#include "chip_info.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "simplify_support.h"
#include "test_support.h"
#include "value_context.h"
#include "virtual_reg.h"

namespace {

uint32_t W(float f) { return std::bit_cast<uint32_t>(f); }
float Fl(uint32_t w) { return std::bit_cast<float>(w); }
constexpr uint32_t kNanQ = 0x7FC00000u, kNegZero = 0x80000000u, kOne = 0x3F800000u;
constexpr uint32_t kFull = 0;  // write mask: every component written

struct SimplifyTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  int32_t nextReg = 1;

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    On(11);
    context->ClearOption(72);  // no component splitting
    context->ClearOption(96);
  }
  void TearDown() override {
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  void On(uint32_t n) {
    context->SetOption(n);
    context->target->SetFeature(n);
  }
  VirtualReg* Reg() { return graph->regTable->Create(0, nextReg++, 0); }
  // Empties the entry block for the next case.
  void SetUpFreshGraph() {
    IrBlock* b = graph->entryBlock;
    for (IrListNode* m = b->startMarker->next; m && m != b->endMarker;) {
      IrListNode* next = m->next;
      IrListNode::Unlink(m);
      m = next;
    }
  }
  IrInst* Place(IrInst* i) {
    graph->entryBlock->InsertInstrBefore(graph->entryBlock->endMarker, i);
    graph->BindInstrRegisters(i);
    return i;
  }
  // dest = op(sources...), with literal sources given as patterns and register sources as null.
  IrInst* Make(uint32_t op, std::vector<const uint32_t*> lits, uint32_t mask = kFull, VirtualReg** regs = nullptr) {
    IrInst* i = IrInst::Create(op, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(mask);
    for (uint32_t s = 1; s <= lits.size(); ++s) {
      i->EnsureOperand(s);
      i->SetOperandSwizzle(s, kSelIdentity);
      i->sourceCount = s;
      if (lits[s - 1]) {
        BindLiteralSource(i, s, lits[s - 1], kLitFloat, kSelIdentity, *context);
      } else {
        VirtualReg* r = Reg();
        if (regs) regs[s] = r;
        i->BindOperandReg(s, r);
      }
    }
    return Place(i);
  }
  ValueContext* Ctx(IrInst* i) {
    ValueContext* v = ValueContext::Create(i, kSelIdentity, *context);
    v->RebuildKey();
    return v;
  }
  // The four words the instruction's source 1 reads from a literal (0xDEAD where it reads none).
  static void LiteralRead(const IrInst* i, uint32_t s, uint32_t* out) {
    ir_eval::Machine m;
    for (uint32_t c = 0; c < 4; ++c)
      out[c] = i->Operand(s)->type == kRegTypeLiteral ? m.Read(i, s, c) : 0xDEADu;
  }
};

const uint32_t kV2[4] = {W(2.0f), W(2.0f), W(2.0f), W(2.0f)};

// ---- Shared tests ----

TEST(SimplifySupport, Log2CeilAndComparesWithNan) {
  EXPECT_EQ(Log2Ceil(0), 0u);
  EXPECT_EQ(Log2Ceil(1), 0u);
  EXPECT_EQ(Log2Ceil(2), 1u);
  EXPECT_EQ(Log2Ceil(3), 2u);
  EXPECT_EQ(Log2Ceil(0x80000000u), 31u);
  EXPECT_EQ(Log2Ceil(0x80000001u), 32u);
  EXPECT_EQ(Log2Ceil(0xFFFFFFFFu), 32u);

  CompileContext* none = nullptr;
  (void)none;
  // Compare codes by opcode: 38 equal, 41 not equal, 39 greater, 40 greater or equal.
  struct Row {
    uint32_t op;
    bool nanResult;
  };
  for (Row r : {Row{38, false}, Row{41, true}, Row{39, false}, Row{40, false}}) {
    IrInst probe{};
    OpcodeInfo d(OpcodeRowOf(r.op));
    probe.desc = &d;
    SCOPED_TRACE(r.op);
    EXPECT_EQ(CompareConstPatterns(&probe, kNanQ, kOne), r.nanResult);
    EXPECT_EQ(CompareConstPatterns(&probe, kOne, kNanQ), r.nanResult);
  }
  IrInst probe{};
  OpcodeInfo eq(OpcodeRowOf(38));
  probe.desc = &eq;
  EXPECT_TRUE(CompareConstPatterns(&probe, 0, kNegZero)) << "0.0 equals -0.0 as floats";
}

TEST_F(SimplifyTest, KeyReadsLiteralsWithModifiersAndComputedValues) {
  const uint32_t lit[4] = {W(1.0f), W(-2.0f), 0, W(3.0f)};
  IrInst* add = Make(17, {lit, nullptr});
  add->SetSourceNeg(1, true);
  ValueContext* v = Ctx(add);
  EXPECT_EQ(v->Pattern(v->values[1][0]), W(-1.0f));
  EXPECT_EQ(v->Pattern(v->values[1][1]), W(2.0f));
  EXPECT_EQ(v->Pattern(v->values[1][2]), kNegZero) << "the negate flag applies to a zero too";
  for (uint32_t c = 0; c < 4; ++c) EXPECT_GE(v->values[2][c], kFirstComputedValue);
  EXPECT_NE(v->values[2][0], v->values[2][1]);
  uint32_t p = 0;
  EXPECT_FALSE(v->SourceUniformConst(1, &p));
  EXPECT_FALSE(v->SourceUniformConst(2, &p)) << "a computed value is no constant";
  // Value 0 in both slots: equal on the written components, but not the same value.
  v->values[1][0] = v->values[2][0] = 0;
  EXPECT_FALSE(v->SameValueInComponent(0, 1, 2));
  add->ops[0].SetSelector(0x01010100u);  // x only
  EXPECT_TRUE(v->SourcesEqualOnWritten(1, 2));
}

TEST_F(SimplifyTest, ScalarLaneSlotOneReadsW) {
  // rcp (60) is scalar-lane on this target when its property bit says so; the slot-1 test then
  // looks at w only.
  IrInst* rcp = Make(60, {nullptr});
  ValueContext* v = Ctx(rcp);
  const bool scalar = context->InstrOpPropBits(rcp);
  v->values[1][3] = ConstValueRecord(*context, W(4.0f))->number;
  uint32_t p = 0;
  EXPECT_EQ(v->ScalarSourceConst(1, &p), scalar);
  v->values[1][0] = ConstValueRecord(*context, W(8.0f))->number;
  p = 0;
  EXPECT_TRUE(v->ScalarSourceConst(1, &p));
  EXPECT_EQ(p, scalar ? W(4.0f) : W(8.0f));
}

// ---- Classes ----

bool HoldsSign(int32_t cls, uint32_t w) {
  if (cls == 0) return true;
  if (ir_eval::IsNan(w)) return false;
  float f = Fl(w);
  switch (cls) {
    case 1: return f < 0.0f;
    case 2: return f <= 0.0f;
    case 3: return f == 0.0f;
    case 4: return f != 0.0f;
    case 5: return f >= 0.0f;
    case 6: return f > 0.0f;
    default: return false;
  }
}

bool HoldsRange(int32_t cls, uint32_t w) {
  if (cls == 0) return true;
  if (ir_eval::IsNan(w)) return false;
  float f = Fl(w);
  switch (cls) {
    case 1: return f == 1.0f;
    case 2: return f == 0.0f;
    case 3: return f == -1.0f;
    case 4: return f >= 0.0f && f <= 1.0f;
    case 5: return f >= -1.0f && f <= 0.0f;
    default: return false;
  }
}

constexpr uint32_t kInfW = 0x7F800000u, kNegInfW = 0xFF800000u, kDenorm = 0x00000001u;

std::vector<uint32_t> SignSamples(int32_t cls) {
  const std::vector<uint32_t> all = {0,       kNegZero,  W(1.0f),  W(-1.0f), W(0.5f),   W(-0.5f), W(1e30f),
                                     W(-1e30f), kInfW,   kNegInfW, kDenorm,  kDenorm | kNegZero, W(3.0f)};
  std::vector<uint32_t> out;
  for (uint32_t w : all)
    if (cls == 0 || HoldsSign(cls, w)) out.push_back(w);
  return out;
}

std::vector<uint32_t> RangeSamples(int32_t cls) {
  const std::vector<uint32_t> all = {0,       kNegZero, W(1.0f),  W(-1.0f), W(0.5f),  W(-0.5f), W(1e-30f),
                                     W(-1e-30f), W(2.0f), W(-2.0f), kInfW,   kNegInfW, kDenorm};
  std::vector<uint32_t> out;
  for (uint32_t w : all)
    if (cls == 0 || HoldsRange(cls, w)) out.push_back(w);
  return out;
}

uint32_t Clamp(uint32_t w) {
  if (ir_eval::IsNan(w) || Fl(w) <= 0.0f) return 0;
  return Fl(w) >= 1.0f ? kOne : w;
}

// Every entry must hold for every sampled value pair of its operand classes. A NaN result (0
// times infinity as -0.0, opposite infinities) carries no class and is not judged here: a NaN
// constant gets class 0 and no rule rewrites through it.
TEST(SimplifyClasses, SignTablesHoldForSampledValues) {
  struct Op {
    const char* name;
    uint32_t opcode;
    const int8_t (*table)[7];
  };
  const Op ops[] = {{"ADD", 17, kSignAdd}, {"MUL", 18, kSignMul}, {"MAX", 22, kSignMax}, {"MIN", 24, kSignMin}};
  for (const Op& op : ops)
    for (int32_t a = 0; a <= 6; ++a)
      for (int32_t b = 0; b <= 6; ++b)
        for (uint32_t x : SignSamples(a))
          for (uint32_t y : SignSamples(b)) {
            uint32_t r = 0;
            ASSERT_TRUE(ir_eval::Component(op.opcode, x, y, 0, &r));
            if (ir_eval::IsNan(r)) continue;
            EXPECT_TRUE(HoldsSign(op.table[a][b], r))
                << op.name << "[" << a << "][" << b << "] = " << int(op.table[a][b]) << " for " << Fl(x) << ", "
                << Fl(y) << " -> " << Fl(r);
          }
  // A select returns one of its two values.
  for (int32_t a = 0; a <= 6; ++a)
    for (int32_t b = 0; b <= 6; ++b)
      for (uint32_t x : SignSamples(a))
        for (uint32_t y : SignSamples(b)) {
          EXPECT_TRUE(HoldsSign(kSignSel[a][b], x)) << "SEL " << a << " " << b;
          EXPECT_TRUE(HoldsSign(kSignSel[a][b], y)) << "SEL " << a << " " << b;
        }
  for (int32_t a = 0; a <= 6; ++a)
    for (uint32_t x : SignSamples(a)) {
      EXPECT_TRUE(HoldsSign(kSignAbs[a], x & 0x7FFFFFFFu)) << "abs " << a;
      EXPECT_TRUE(HoldsSign(kSignNeg[a], x ^ kNegZero)) << "neg " << a;
      EXPECT_TRUE(HoldsSign(kSignClamp[a], Clamp(x))) << "clamp " << a << " of " << Fl(x);
    }
  EXPECT_EQ(kSignMin[3][2], 2);
  EXPECT_EQ(kSignClamp[1], 3);
  EXPECT_EQ(kSignClamp[4], 5);
}

TEST(SimplifyClasses, RangeTablesHoldForSampledValues) {
  struct Op {
    const char* name;
    uint32_t opcode;
    const int8_t (*table)[6];
  };
  const Op ops[] = {{"RADD", 17, kRangeAdd}, {"RMUL", 18, kRangeMul}, {"RMAX", 22, kRangeMax}, {"RMIN", 24, kRangeMin}};
  for (const Op& op : ops)
    for (int32_t a = 0; a <= 5; ++a)
      for (int32_t b = 0; b <= 5; ++b)
        for (uint32_t x : RangeSamples(a))
          for (uint32_t y : RangeSamples(b)) {
            uint32_t r = 0;
            ASSERT_TRUE(ir_eval::Component(op.opcode, x, y, 0, &r));
            if (ir_eval::IsNan(r)) continue;
            EXPECT_TRUE(HoldsRange(op.table[a][b], r))
                << op.name << "[" << a << "][" << b << "] for " << Fl(x) << ", " << Fl(y) << " -> " << Fl(r);
          }
  for (int32_t a = 0; a <= 5; ++a)
    for (int32_t b = 0; b <= 5; ++b)
      for (uint32_t x : RangeSamples(a))
        for (uint32_t y : RangeSamples(b)) {
          EXPECT_TRUE(HoldsRange(kRangeSel[a][b], x) && HoldsRange(kRangeSel[a][b], y)) << "RSEL " << a << " " << b;
        }
  for (int32_t a = 0; a <= 5; ++a)
    for (uint32_t x : RangeSamples(a)) {
      EXPECT_TRUE(HoldsRange(kRangeAbs[a], x & 0x7FFFFFFFu)) << "abs " << a;
      EXPECT_TRUE(HoldsRange(kRangeNeg[a], x ^ kNegZero)) << "neg " << a;
      EXPECT_TRUE(HoldsRange(kRangeClamp[a], Clamp(x))) << "clamp " << a;
    }
  EXPECT_EQ(kRangeClamp[3], 2);
}

TEST(SimplifyClasses, ConstantsOfEveryKind) {
  struct Row {
    uint32_t p;
    int32_t kind, sign, range;
  };
  const Row rows[] = {
      {0, kKindFloat, 3, 2},          {kNegZero, kKindFloat, 3, 2},     {kNanQ, kKindFloat, 0, 0},
      {0xFFC00001u, kKindFloat, 0, 0}, {kInfW, kKindFloat, 6, 0},        {kNegInfW, kKindFloat, 1, 0},
      {kDenorm, kKindFloat, 5, 4},    {kDenorm | kNegZero, kKindFloat, 2, 5}, {kOne, kKindFloat, 6, 1},
      {W(-1.0f), kKindFloat, 1, 3},   {W(0.25f), kKindFloat, 6, 4},     {W(-2.0f), kKindFloat, 1, 0},
      {1, kKindInt, 6, 1},            {2, kKindInt, 6, 0},              {0xFFFFFFFFu, kKindInt, 1, 3},
      {kNegZero, kKindInt, 1, 0},     {0, kKindInt, 3, 2},              {kOne, kKindUnknown, 0, 0},
      {0, kKindUnknown, 3, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.p);
    EXPECT_EQ(SignClassOfPattern(r.p, r.kind), r.sign);
    EXPECT_EQ(RangeClassOfPattern(r.p, r.kind), r.range);
  }
}

TEST_F(SimplifyTest, ResultClassesThroughModifiersScaleAndClamp) {
  VirtualReg* regs[4] = {};
  IrInst* max = Make(22, {nullptr, nullptr}, kFull, regs);
  ValueContext* v = Ctx(max);
  ValueByNumber(*context, v->values[1][0])->signClass = 1;  // negative
  ValueByNumber(*context, v->values[2][0])->signClass = 6;  // positive
  EXPECT_EQ(v->ComponentSignClass(0), 6);
  max->SetSourceAbs(1, true);  // |negative| is positive
  ValueByNumber(*context, v->values[2][0])->signClass = 2;
  EXPECT_EQ(v->ComponentSignClass(0), 6);

  const uint32_t zero[4] = {0, 0, 0, 0};
  IrInst* mul = Make(18, {nullptr, zero});
  v = Ctx(mul);
  EXPECT_EQ(v->ComponentRangeClass(0, nullptr), 2) << "times zero whatever the other factor";
  mul->outputScale = 1;
  EXPECT_EQ(v->ComponentRangeClass(0, nullptr), 2) << "a scale keeps zero";
  const uint32_t half[4] = {W(0.5f), W(0.5f), W(0.5f), W(0.5f)};
  IrInst* mov = Make(48, {half});
  v = Ctx(mov);
  EXPECT_EQ(v->ComponentRangeClass(0, nullptr), 4);
  mov->outputScale = 1;
  EXPECT_EQ(v->ComponentRangeClass(0, nullptr), 0) << "times 2 leaves [0, 1]";
  mov->clamp = 1;
  uint8_t needed[4] = {9, 9, 9, 9};
  EXPECT_EQ(v->ComponentRangeClass(0, needed), 4);
  EXPECT_EQ(needed[0], 1);
}

// ---- Driver, constant evaluation and arithmetic rules ----

TEST_F(SimplifyTest, OptionElevenOffDoesNothing) {
  context->ClearOption(11);
  IrInst* mul = Make(18, {kV2, kV2});
  ValueContext* v = Ctx(mul);
  EXPECT_FALSE(v->Simplify());
  EXPECT_EQ(mul->Opcode(), 18u);
}

TEST_F(SimplifyTest, FoldedMulWithScaleAndClampBecomesExactMove) {
  const uint32_t a[4] = {W(0.25f), W(-1.0f), W(3.0f), W(0.5f)};
  IrInst* mul = Make(18, {a, kV2});
  mul->outputScale = 1;  // times 2
  mul->clamp = 1;
  ValueContext* v = Ctx(mul);
  ComponentValues frame{};
  for (uint8_t& f : frame.flags) f = 1;
  uint8_t changed = 0;
  EXPECT_EQ(v->EvaluateConstantResult(&frame, &changed), 0);
  EXPECT_EQ(changed, 1) << "products times 2 above 1 and below 0 were clamped";
  EXPECT_EQ(frame.values[0], kOne);  // 0.25 * 2 * 2
  EXPECT_EQ(frame.values[1], 0u);
  EXPECT_EQ(frame.values[2], kOne);
  EXPECT_EQ(frame.values[3], kOne);

  ir_eval::Machine before;
  before.Step(mul);
  uint32_t expected[4];
  std::memcpy(expected, before.Get(0, mul->ops[0].number), 16);
  ASSERT_TRUE(Ctx(mul)->Simplify());
  EXPECT_EQ(mul->Opcode(), 48u);
  EXPECT_EQ(mul->outputScale, 0) << "the values already carry the scale";
  EXPECT_EQ(mul->clamp, 0u);
  ir_eval::Machine after;
  after.Step(mul);
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(after.Get(0, mul->ops[0].number)[c], expected[c]) << c;
}

// A fold that succeeds without writing (the root of a negative word) leaves the absent-value
// marker: the scalar route then folds nothing, and the lane route records the marker, never 0.
TEST_F(SimplifyTest, ARootOfANegativeConstantKeepsItsValue) {
  const uint32_t minus4[4] = {W(-4.0f), W(-4.0f), W(-4.0f), W(-4.0f)};
  IrInst* root = Make(66, {minus4});
  ir_eval::Machine before;
  before.Step(root);
  ASSERT_TRUE(before.unknown.empty());
  uint32_t expected[4];
  std::memcpy(expected, before.Get(0, root->ops[0].number), 16);
  Ctx(root)->Simplify();
  ir_eval::Machine after;
  after.Step(root);
  ASSERT_TRUE(after.unknown.empty()) << after.unknown;
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(after.Get(0, root->ops[0].number)[c], expected[c]) << c;

  ValueContext* v = Ctx(Make(66, {minus4}));
  uint32_t p = 0;
  uint8_t changed = 0;
  ASSERT_TRUE(v->EvaluateComponentConst(0, &p, &changed));  // the fold reports success
  EXPECT_EQ(p, 0x7FFFFFFEu);
  p = 0;
  ASSERT_TRUE(v->EvaluateScalarConst(&p, &changed));
  EXPECT_EQ(p, 0x7FFFFFFEu);
}

TEST_F(SimplifyTest, PartlyConstantInstructionRecordsItsFoldsWithoutSplitting) {
  VirtualReg* regs[3] = {};
  IrInst* add = Make(17, {kV2, nullptr}, kFull, regs);
  // Component y of source 2 reads the literal 1.0 through a second literal register: make source 2
  // a literal and the x component computed by reading a register through the key directly.
  ValueContext* v = Ctx(add);
  v->values[2][1] = ConstValueRecord(*context, kOne)->number;
  ComponentValues frame{};
  for (uint8_t& f : frame.flags) f = 1;
  uint8_t changed = 0;
  EXPECT_EQ(v->EvaluateConstantResult(&frame, &changed), 1);
  ASSERT_NE(v->foldedConst[1], nullptr);
  EXPECT_EQ(v->foldedConst[1]->pattern, W(3.0f));
  EXPECT_EQ(v->foldedConst[0], nullptr);
  EXPECT_FALSE(v->FoldConstantResult(&frame)) << "no split with options 72 and 96 off";
  EXPECT_EQ(add->Opcode(), 17u);
}

TEST_F(SimplifyTest, MoveLikeInstructionKeepsItsOpcodeWhenFolded) {
  IrInst* mov = Make(48, {kV2});
  ASSERT_TRUE(mov->IsMoveLike());
  ValueContext* v = Ctx(mov);
  v->Simplify();
  EXPECT_EQ(mov->Opcode(), 48u);
  ASSERT_NE(v->foldedConst[2], nullptr);
  EXPECT_EQ(v->foldedConst[2]->pattern, W(2.0f));
}

TEST_F(SimplifyTest, LitFoldsWithTheExponentLimited) {
  struct Row {
    float x, y, w;
    uint32_t c1, c2;
  };
  const Row rows[] = {
      {0.5f, 2.0f, 200.0f, W(0.5f), kInfW},      // w limited to 128: 2^128 overflows
      {0.5f, 2.0f, 3.0f, W(0.5f), W(8.0f)},
      {0.5f, 2.0f, -200.0f, W(0.5f), W(std::ldexp(1.0f, -128))},
      {-1.0f, 2.0f, 3.0f, 0, 0},
      {0.5f, -2.0f, 3.0f, W(0.5f), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.w);
    const uint32_t in[4] = {W(r.x), W(r.y), W(r.x), W(r.w)};
    IrInst* lit = Make(49, {in});
    // One source: x and y must match, z and w must match for the slot test; the key reads them.
    ValueContext* v = Ctx(lit);
    ComponentValues frame{};
    for (uint8_t& f : frame.flags) f = 1;
    uint8_t changed = 0;
    EXPECT_EQ(v->EvaluateConstantResult(&frame, &changed), 0);
    EXPECT_EQ(frame.values[0], kOne);
    EXPECT_EQ(frame.values[1], r.c1);
    EXPECT_EQ(frame.values[2], r.c2);
    EXPECT_EQ(frame.values[3], kOne);
  }
  // The lit route applies the clamp as the other routes do and reports the change.
  const uint32_t in[4] = {W(0.5f), W(2.0f), W(0.5f), W(3.0f)};
  IrInst* lit = Make(49, {in});
  lit->clamp = 1;
  ValueContext* v = Ctx(lit);
  ComponentValues frame{};
  for (uint8_t& f : frame.flags) f = 1;
  uint8_t changed = 0;
  EXPECT_EQ(v->EvaluateConstantResult(&frame, &changed), 0);
  EXPECT_EQ(frame.values[2], kOne);
  EXPECT_EQ(changed, 1);
}

TEST_F(SimplifyTest, DotProductFoldsToOneValueForEveryComponent) {
  const uint32_t a[4] = {W(1.0f), W(2.0f), W(3.0f), W(4.0f)};
  IrInst* dp = Make(28, {a, kV2}, 0x01010100u);  // x written only
  ValueContext* v = Ctx(dp);
  ComponentValues frame{};
  for (uint8_t& f : frame.flags) f = 1;
  uint8_t changed = 0;
  EXPECT_EQ(v->EvaluateConstantResult(&frame, &changed), 0);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(frame.values[c], W(20.0f));
    ASSERT_NE(v->foldedConst[c], nullptr);
  }
}

TEST_F(SimplifyTest, NothingWrittenIsLeftAlone) {
  IrInst* mul = Make(18, {kV2, kV2}, 0x01010101u);
  ValueContext* v = Ctx(mul);
  EXPECT_FALSE(v->RuleRun());
  EXPECT_EQ(mul->Opcode(), 18u);
  ComponentValues frame{};
  uint8_t changed = 0;
  EXPECT_EQ(v->EvaluateConstantResult(&frame, &changed), 1);
}

// The target sees every constant record that becomes available: the own literals 0.0 and 1.0 and
// a literal definition's components, each once.
TEST_F(SimplifyTest, TheTargetSeesEachConstantRecordMadeAvailable) {
  struct HookTarget : ChipInfoGen1 {
    std::vector<std::pair<uint32_t, uint8_t>> seen;  // pattern, availability when handed over
    void TargetValueHook(ConstValue* r, CompileContext&) override { seen.push_back({r->literalPattern, r->availability}); }
  } hook;
  ChipInfo* saved = context->target;
  hook.opcodeHwTable = saved->opcodeHwTable;
  hook.context = context;
  context->target = &hook;
  context->ResetValueNumbering();
  hook.InitLiteralRegisters(*context);
  using Seen = std::vector<std::pair<uint32_t, uint8_t>>;
  EXPECT_EQ(hook.seen, (Seen{{0u, 1}, {kOne, 1}}));

  const uint32_t k[4] = {W(3.0f), kOne, W(5.0f), W(-2.0f)};
  uint32_t sel = kSelIdentity;
  IrInst* lit = graph->FindOrCreateLiteralDef(k, kLitFloat, &sel);
  ASSERT_NE(lit, nullptr);
  ValueContext* v = Ctx(lit);
  hook.seen.clear();
  Seen handed;
  for (uint32_t round = 0; round < 2; ++round)
    for (uint32_t c = 0; c < 4; ++c) {
      if (!lit->HasLiteralComponent(c)) continue;
      ConstValue* r = v->ConstBroadcastResult(c);
      ASSERT_NE(r, nullptr);
      if (round == 0 && r->literalPattern != kOne) handed.push_back({r->literalPattern, 2});
    }
  // 1.0 is already a literal of its own; the others are handed over once, when first made available.
  EXPECT_EQ(handed.size(), 3u);
  EXPECT_EQ(hook.seen, handed);
  context->target = saved;
}

struct RuleCase {
  const char* what;
  uint32_t op;
  float k;       // the literal source's value
  uint32_t slot; // where the literal stands (1 or 2); the other source(s) computed
  uint32_t options;  // bit 0 option 16, bit 1 option 106
  uint32_t opAfter;
  int32_t scaleAfter;
  bool negAfter;
};

TEST_F(SimplifyTest, MulAndMadRulesByTable) {
  const RuleCase rows[] = {
      {"mul by 0.0", 18, 0.0f, 2, 0, 48, 0, false},
      {"mul by -0.0", 18, -0.0f, 1, 0, 48, 0, false},
      {"mul variant by 0.0, not strict", 183, 0.0f, 2, 0, 48, 0, false},
      {"mul variant by 0.0, strict", 183, 0.0f, 2, 2, 183, 0, false},
      {"mul by 1.0", 18, 1.0f, 2, 0, 48, 0, false},
      {"mul by -1.0", 18, -1.0f, 2, 0, 48, 0, true},
      {"mul by 4.0 with option 16", 18, 4.0f, 2, 1, 48, 2, false},
      {"mul by -0.5 with option 16", 18, -0.5f, 1, 1, 48, -1, true},
      {"mul by 4.0 without option 16", 18, 4.0f, 2, 0, 18, 0, false},
      {"mul by 3.0", 18, 3.0f, 2, 1, 18, 0, false},
  };
  for (const RuleCase& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.options & 1) On(16); else context->ClearOption(16);
    if (r.options & 2) On(106); else context->ClearOption(106);
    const uint32_t k[4] = {W(r.k), W(r.k), W(r.k), W(r.k)};
    IrInst* i = r.slot == 1 ? Make(r.op, {k, nullptr}) : Make(r.op, {nullptr, k});
    VirtualReg* x = i->OperandReg(3 - r.slot);
    ValueContext* v = Ctx(i);
    v->Simplify();
    EXPECT_EQ(i->Opcode(), r.opAfter);
    EXPECT_EQ(i->outputScale, r.scaleAfter);
    if (r.opAfter == 48 && r.k != 0.0f) {
      EXPECT_EQ(i->OperandReg(1), x) << "the move reads the other factor";
      EXPECT_EQ(i->SourceNeg(1), r.negAfter);
    }
    if (r.opAfter == 48 && r.k == 0.0f) {
      uint32_t read[4];
      LiteralRead(i, 1, read);
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(read[c], 0u);
    }
  }
}

TEST_F(SimplifyTest, MadRules) {
  const uint32_t zero[4] = {0, 0, 0, 0}, one[4] = {kOne, kOne, kOne, kOne};
  // mad(0.0, a, b) is a move of b.
  IrInst* m = Make(19, {zero, nullptr, nullptr});
  VirtualReg* b = m->OperandReg(3);
  Ctx(m)->Simplify();
  EXPECT_EQ(m->Opcode(), 48u);
  EXPECT_EQ(m->OperandReg(1), b);
  // mad(a, 1.0, b) is add(a, b).
  m = Make(19, {nullptr, one, nullptr});
  VirtualReg* a = m->OperandReg(1);
  b = m->OperandReg(3);
  Ctx(m)->Simplify();
  EXPECT_EQ(m->Opcode(), 17u);
  EXPECT_EQ(m->OperandReg(1), a);
  EXPECT_EQ(m->OperandReg(2), b);
  // mad(a, b, 0.0) is mul(a, b).
  m = Make(19, {nullptr, nullptr, zero});
  Ctx(m)->Simplify();
  EXPECT_EQ(m->Opcode(), 18u);
  // mad(2, 3, x) becomes add(6, x) through a literal of the products.
  const uint32_t three[4] = {W(3.0f), W(3.0f), W(3.0f), W(3.0f)};
  m = Make(19, {kV2, three, nullptr});
  VirtualReg* x = m->OperandReg(3);
  Ctx(m)->Simplify();
  ir_eval::Machine e;
  e.Set(0, x->number, {W(1.0f), W(2.0f), W(-6.0f), W(0.5f)});
  e.Step(m);
  EXPECT_EQ(m->Opcode(), 17u);
  EXPECT_EQ(e.Get(0, m->ops[0].number)[0], W(7.0f));
  EXPECT_EQ(e.Get(0, m->ops[0].number)[2], 0u);
}

// A target that holds no literal for the folded values: the constant's own record says which
// literal definition's component has it, directly or negated.
struct NoLiteralTarget : ChipInfoGen1 {
  IrInst* MaterializeConstant(ShaderGraph*, const ComponentValues*, uint32_t*) override { return nullptr; }
};

TEST_F(SimplifyTest, AFoldedResultReadsTheComponentItsConstantIsRecordedIn) {
  uint32_t sel = kSelIdentity;
  const uint32_t held[4] = {W(0.5f), W(7.0f), W(-2.0f), W(3.0f)};
  IrInst* l = graph->FindOrCreateLiteralDef(held, kLitFloat, &sel);
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->TestFlag(kInstLinked));
  ConstValue* seven = ConstValueRecord(*context, W(7.0f));
  seven->availability = 2;
  seven->derivation = 0;
  seven->literalDef = l;
  seven->component = 1;
  seven->negate = 0;
  ConstValue* minus = ConstValueRecord(*context, W(-7.0f));
  minus->availability = 2;
  minus->derivation = 1;  // the negation of 7.0
  minus->literalPattern = W(7.0f);
  NoLiteralTarget t;
  t.opcodeHwTable = context->target->opcodeHwTable;
  t.context = context;
  ChipInfo* saved = context->target;
  context->target = &t;
  const uint32_t three[4] = {W(3.0f), W(3.0f), W(3.0f), W(3.0f)}, four[4] = {W(4.0f), W(4.0f), W(4.0f), W(4.0f)};
  const uint32_t mthree[4] = {W(-3.0f), W(-3.0f), W(-3.0f), W(-3.0f)}, mfour[4] = {W(-4.0f), W(-4.0f), W(-4.0f), W(-4.0f)};
  struct Row {
    const uint32_t *a, *b;
    float expect;
    bool negated;
  } rows[] = {{three, four, 7.0f, false}, {mthree, mfour, -7.0f, true}};
  for (const Row& r : rows) {
    IrInst* i = Make(17, {r.a, r.b}, MakeSelector(0, 0, 0, 1));
    ValueContext* v = Ctx(i);
    ComponentValues frame{};
    for (uint32_t k = 0; k < 4; ++k) frame.values[k] = W(r.expect);
    ASSERT_EQ(v->MaterialiseConstantResult(&frame), i) << r.expect;
    EXPECT_EQ(i->Opcode(), 48u);
    EXPECT_EQ(i->OperandReg(1), l->OperandReg(0));
    EXPECT_EQ(i->GetOperandSwizzle(1), 0x01010101u);
    EXPECT_EQ(i->SourceNeg(1), r.negated);
    ir_eval::Machine e;
    e.Step(i);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(e.Get(0, i->ops[0].number)[k], W(r.expect)) << k;
  }
  context->target = saved;
}

// max(k, -k) and min(k, -k) of constants: where k's register holds constants of one sign the
// result is k or -k, a move without the absolute value; with signs mixed, |k| or -|k| as for
// computed values. The evaluator gives the same words before and after.
// A constant's classes follow the kind its literal holds, not the reading opcode: a float add
// reading the integer word 0xFFFFFFFF sees a negative integer, an integer add reading a float NaN
// sees no sign and the word 2 as a float is a denormal in [0, 1].
TEST_F(SimplifyTest, ConstantClassesFollowTheLiteralsKind) {
  const struct {
    uint32_t op, pattern, kind;
    int32_t sign, range;
  } rows[] = {
      // Patterns differ row to row: the literal pool hands back an existing literal of a pattern.
      {17, 0xFFFFFFFFu, kLitInt, 1, 3},    {17, 0xFFFFFFFEu, kLitFloat, 0, 0},
      {199, 0x7FC00000u, kLitFloat, 0, 0}, {199, 0x7FC00001u, kLitInt, 6, 0},
      {199, 1u, kLitInt, 6, 1},            {199, 2u, kLitFloat, 5, 4},  // a denormal may read as zero
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.op << " " << std::hex << r.pattern << " kind " << r.kind);
    IrInst* i = Make(r.op, {nullptr, nullptr});
    const uint32_t lit[4] = {r.pattern, r.pattern, r.pattern, r.pattern};
    ASSERT_TRUE(BindLiteralSource(i, 2, lit, r.kind, kSelIdentity, *context));
    ValueContext* v = Ctx(i);
    bool ok = false;
    EXPECT_EQ(v->SourceSignClass(2, 0, &ok), r.sign);
    EXPECT_TRUE(ok);
    EXPECT_EQ(v->SourceRangeClass(2, 1, &ok), r.range);
  }
}

TEST_F(SimplifyTest, MaxMinOfOppositeConstants) {
  struct Row {
    const char* what;
    float k[4];
    bool absAfter;
  } const rows[] = {
      {"all negative", {-2.0f, -3.0f, -0.5f, -1.0f}, false},
      {"all positive", {2.0f, 3.0f, 0.5f, 1.0f}, false},
      {"signs mixed", {-2.0f, 3.0f, -0.5f, 1.0f}, true},
  };
  for (const Row& r : rows)
    for (uint32_t op : {22u, 24u}) {
      SCOPED_TRACE(std::string(r.what) + (op == 22 ? " max" : " min"));
      const uint32_t k[4] = {W(r.k[0]), W(r.k[1]), W(r.k[2]), W(r.k[3])};
      IrInst* i = Make(op, {k, nullptr});
      const GrowArray* defs = i->OperandReg(1)->defs;
      ASSERT_TRUE(defs && defs->size == 1);
      auto* lit = reinterpret_cast<IrInst*>(defs->data[0]);
      i->BindOperandReg(2, i->OperandReg(1));
      i->SetSourceDefRaw(1, lit);
      i->SetSourceDefRaw(2, lit);
      i->SetSourceNeg(2, true);
      ValueContext* l = Ctx(lit);
      l->ComputeResult();
      l->StoreDestValues();
      ir_eval::Machine before;
      before.Step(i);
      const uint32_t* want = before.Get(0, i->ops[0].number);
      const uint32_t expected[4] = {want[0], want[1], want[2], want[3]};
      ValueContext* v = Ctx(i);
      ASSERT_TRUE(op == 22 ? v->MaxMinOfOpposites(true) : v->MaxMinOfOpposites(false));
      EXPECT_EQ(i->Opcode(), 48u);
      EXPECT_EQ(i->SourceAbs(1), r.absAfter);
      ir_eval::Machine after;
      after.Step(i);
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(after.Get(0, i->ops[0].number)[c], expected[c]) << c;
    }
}

// A clamped move of constants that the clamp leaves as they are loses its clamp outside SSA form
// (only the written components count); a constant the clamp changes, or SSA form, keeps it. The
// machine's results before and after are the oracle.
TEST_F(SimplifyTest, AClampThatChangesNoWrittenConstantIsDropped) {
  struct Row {
    const char* what;
    float k[4];
    uint32_t mask;
    bool ssa;
    bool dropped;
  } const rows[] = {
      {"all in range", {0.5f, 0.25f, 1.0f, 0.0f}, kFull, false, true},
      {"one above one", {0.5f, 2.0f, 1.0f, 0.0f}, kFull, false, false},
      {"one negative", {0.5f, 0.25f, -1.0f, 0.0f}, kFull, false, false},
      {"out of range only where unwritten", {0.5f, 0.25f, 3.0f, -2.0f}, 0x01010000u, false, true},
      {"in SSA form", {0.5f, 0.25f, 1.0f, 0.0f}, kFull, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const uint32_t k[4] = {W(r.k[0]), W(r.k[1]), W(r.k[2]), W(r.k[3])};
    IrInst* i = Make(48, {k}, r.mask);
    i->clamp = 1;
    auto* lit = reinterpret_cast<IrInst*>(i->OperandReg(1)->defs->data[0]);
    ValueContext* l = Ctx(lit);
    l->ComputeResult();
    l->StoreDestValues();
    ir_eval::Machine before;
    before.Step(i);
    uint32_t want[4];
    std::memcpy(want, before.Get(0, i->ops[0].number), sizeof want);
    if (r.ssa) graph->flags[0] |= kGraphSsa;
    ValueContext* v = Ctx(i);
    v->ComputeResult();
    graph->flags[0] &= ~kGraphSsa;
    EXPECT_EQ(i->clamp == 0, r.dropped);
    EXPECT_EQ(v->key.clamp == 0, r.dropped);
    ir_eval::Machine after;
    after.Step(i);
    for (uint32_t c = 0; c < (r.mask == kFull ? 4u : 2u); ++c) EXPECT_EQ(after.Get(0, i->ops[0].number)[c], want[c]) << c;
  }
}

// Read through a register with no definition, the constant is compared as the register's last
// value context holds it.
TEST_F(SimplifyTest, OppositeConstantsReadThroughARegisterCompareByItsLastValue) {
  const uint32_t k[4] = {W(-2.0f), W(3.0f), W(-0.5f), W(1.0f)};
  IrInst* i = Make(22, {k, nullptr});
  VirtualReg* r = i->OperandReg(1);
  auto* lit = reinterpret_cast<IrInst*>(r->defs->data[0]);
  i->BindOperandReg(2, r);
  i->SetSourceNeg(2, true);
  ValueContext* l = Ctx(lit);
  l->ComputeResult();
  l->StoreDestValues();
  ir_eval::Machine before;
  before.Step(i);
  const uint32_t* want = before.Get(0, i->ops[0].number);
  const uint32_t expected[4] = {want[0], want[1], want[2], want[3]};
  EXPECT_FALSE(Ctx(i)->MaxMinOfOpposites(true)) << "no value known behind the register yet";
  r->PushBlockValue(graph->entryBlock, reinterpret_cast<uintptr_t>(l), *context);
  ValueContext* v = Ctx(i);
  ASSERT_TRUE(v->MaxMinOfOpposites(true));
  EXPECT_EQ(i->Opcode(), 48u);
  EXPECT_TRUE(i->SourceAbs(1)) << "signs mixed: the magnitude";
  ir_eval::Machine after;
  after.Step(i);
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(after.Get(0, i->ops[0].number)[c], expected[c]) << c;
}

// mul by a zero in one component records +0.0 there, also for -0.0 (as the whole-instruction rule's
// literal), and nothing under an output modifier.
TEST_F(SimplifyTest, MulByZeroInOneComponentRecordsPositiveZero) {
  for (int32_t scale : {0, 1})
    for (uint32_t zero : {0u, kNegZero}) {
      SCOPED_TRACE(std::to_string(zero) + " scale " + std::to_string(scale));
      const uint32_t k[4] = {zero, W(2.0f), W(3.0f), W(4.0f)};
      IrInst* i = Make(18, {nullptr, k});
      i->outputScale = scale;
      ValueContext* v = Ctx(i);
      ASSERT_TRUE(v->MulByZeroComponent(0));
      if (scale) {
        EXPECT_EQ(v->foldedConst[0], nullptr);
      } else {
        ASSERT_NE(v->foldedConst[0], nullptr);
        EXPECT_EQ(v->foldedConst[0]->pattern, 0u);
      }
      EXPECT_FALSE(v->MulByZeroComponent(1));
    }
}

TEST_F(SimplifyTest, MaxMinRules) {
  // max(x, -x) becomes |x|, min(x, -x) -|x|.
  for (uint32_t op : {22u, 24u}) {
    IrInst* i = Make(op, {nullptr, nullptr});
    VirtualReg* x = i->OperandReg(1);
    i->BindOperandReg(2, x);
    i->SetSourceNeg(2, true);
    Ctx(i)->Simplify();
    EXPECT_EQ(i->Opcode(), 48u);
    EXPECT_EQ(i->OperandReg(1), x);
    EXPECT_TRUE(i->SourceAbs(1));
    EXPECT_EQ(i->SourceNeg(1), op == 24);
  }
  // max of a negative and a zero-class value takes the zero source; two unknowns stay.
  const uint32_t zero[4] = {0, 0, 0, 0};
  IrInst* i = Make(22, {nullptr, zero});
  ValueContext* v = Ctx(i);
  for (uint32_t c = 0; c < 4; ++c) ValueByNumber(*context, v->values[1][c])->signClass = 1;
  EXPECT_TRUE(v->MaxMinBySignClass(true));
  EXPECT_EQ(i->Opcode(), 48u);
  EXPECT_EQ(i->Operand(1)->type, kRegTypeLiteral);
  i = Make(22, {nullptr, nullptr});
  Ctx(i)->Simplify();
  EXPECT_EQ(i->Opcode(), 22u);
}

TEST_F(SimplifyTest, DotProductRules) {
  const uint32_t ey[4] = {0, kOne, 0, 0}, eyNeg[4] = {0, kOne, kNegZero, 0};
  IrInst* dp = Make(28, {nullptr, ey});
  VirtualReg* x = dp->OperandReg(1);
  Ctx(dp)->Simplify();
  EXPECT_EQ(dp->Opcode(), 48u);
  EXPECT_EQ(dp->OperandReg(1), x);
  EXPECT_EQ(dp->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1));
  dp = Make(28, {nullptr, eyNeg});
  Ctx(dp)->Simplify();
  EXPECT_NE(dp->Opcode(), 48u) << "-0.0 is another value number";
  EXPECT_EQ(dp->Opcode(), 27u) << "w reads 0.0: a dp3 is enough";
  // dp3 by (2, 2, 2): a 1.0 literal and the output scale raised.
  const uint32_t two3[4] = {W(2.0f), W(2.0f), W(2.0f), W(7.0f)};
  dp = Make(27, {nullptr, two3});
  Ctx(dp)->Simplify();
  EXPECT_EQ(dp->Opcode(), 27u);
  EXPECT_EQ(dp->outputScale, 1);
  uint32_t read[4];
  LiteralRead(dp, 2, read);
  EXPECT_EQ(read[0], kOne);
  // The source names the 1.0 literal's own definition, no longer the (2, 2, 2) one.
  ASSERT_NE(dp->SourceDef(2), nullptr);
  EXPECT_TRUE(dp->SourceDef(2)->IsLiteralDef());
  EXPECT_EQ(dp->SourceDef(2)->OperandReg(0), dp->OperandReg(2));
}

// dp3(x, -(2, 2, 2)) whose 1.0 literal cannot be made keeps its negated source: the value the
// instruction computes stays.
TEST_F(SimplifyTest, ADotByAPowerOfTwoThatCannotBindKeepsItsModifiers) {
  const uint32_t two[4] = {W(2.0f), W(2.0f), W(2.0f), W(2.0f)};
  IrInst* dp = Make(27, {nullptr, two});
  dp->SetSourceNeg(2, true);
  ir_eval::Machine m;
  m.Set(0, dp->OperandRegNumber(1), {W(1.0f), W(2.0f), W(3.0f), 0});
  m.Step(dp);
  const uint32_t before = m.Get(0, dp->ops[0].number)[0];
  ASSERT_EQ(before, W(-12.0f));
  ValueContext* v = Ctx(dp);
  RegTable* table = graph->regTable;
  graph->regTable = nullptr;  // no literal can be made
  EXPECT_FALSE(v->DotByPowerOfTwo());
  graph->regTable = table;
  EXPECT_TRUE(dp->SourceNeg(2));
  EXPECT_EQ(dp->outputScale, 0);
  m.Step(dp);
  EXPECT_EQ(m.Get(0, dp->ops[0].number)[0], before);
}

// The rules the add, integer add, shift and multiply hooks ask for, called as the hooks will.
TEST_F(SimplifyTest, AddShiftAndIntegerMultiplyRules) {
  const uint32_t negZero[4] = {kNegZero, kNegZero, kNegZero, kNegZero};
  IrInst* add = Make(17, {nullptr, negZero});
  VirtualReg* x = add->OperandReg(1);
  ASSERT_TRUE(Ctx(add)->FloatAddZero()) << "add(x, -0.0) is x";
  EXPECT_EQ(add->Opcode(), 48u);
  EXPECT_EQ(add->OperandReg(1), x);

  IrInst* iadd = Make(199, {nullptr, negZero});
  EXPECT_FALSE(Ctx(iadd)->IntAddZero()) << "0x80000000 is a real integer addend";
  const uint32_t zero[4] = {0, 0, 0, 0};
  iadd = Make(199, {nullptr, zero});
  EXPECT_TRUE(Ctx(iadd)->IntAddZero());

  IrInst* opp = Make(17, {nullptr, nullptr});
  opp->BindOperandReg(2, opp->OperandReg(1));
  opp->SetSourceNeg(2, true);
  ValueContext* ov = Ctx(opp);
  EXPECT_FALSE(ov->AddOppositeIsZero()) << "x may be infinite, and inf - inf is NaN";
  for (uint32_t c = 0; c < 4; ++c) ValueByNumber(*context, ov->values[1][c])->rangeClass = 4;
  ASSERT_TRUE(ov->AddOppositeIsZero()) << "x in [0, 1]";
  uint32_t read[4];
  LiteralRead(opp, 1, read);
  EXPECT_EQ(read[0], 0u);

  IrInst* twice = Make(17, {nullptr, nullptr});
  twice->BindOperandReg(2, twice->OperandReg(1));
  ASSERT_TRUE(Ctx(twice)->AddSameIsDouble());
  EXPECT_EQ(twice->Opcode(), 48u);
  EXPECT_EQ(twice->outputScale, 1);

  IrInst* shift = Make(248, {nullptr, zero});
  ASSERT_TRUE(Ctx(shift)->ShiftByZero());
  EXPECT_EQ(shift->Opcode(), 48u);

  const uint32_t one[4] = {1, 1, 1, 1};
  IrInst* imul = Make(250, {one, nullptr});
  x = imul->OperandReg(2);
  ASSERT_TRUE(Ctx(imul)->IntMulByOne());
  EXPECT_EQ(imul->OperandReg(1), x);
}

// A descriptor whose hook always asks for another run.
struct AlwaysAgain : OpcodeInfo {
  int runs = 0;
  explicit AlwaysAgain(const OpcodeRow* row) : OpcodeInfo(row) {}
  int32_t SimplifyHook(ValueContext*, ComponentValues*, CompileContext&) override {
    ++runs;
    return 1;
  }
};

TEST_F(SimplifyTest, RulePassRunsAtMostSixteenTimes) {
  AlwaysAgain hook(OpcodeRowOf(17));
  OpcodeInfo* saved = context->opcodeTable[17];
  context->opcodeTable[17] = &hook;
  IrInst* add = Make(17, {nullptr, nullptr});
  add->desc = &hook;
  ValueContext* v = Ctx(add);
  EXPECT_TRUE(v->Simplify());
  context->opcodeTable[17] = saved;
  EXPECT_EQ(hook.runs, 16);
  EXPECT_EQ(v->lastRuleRuns, 16);
}

TEST_F(SimplifyTest, RewriteLimitStopsPerComponentRulesOnly) {
  // y reads 0.0 from the literal, the other components a computed value.
  const uint32_t k[4] = {W(3.0f), 0, W(3.0f), W(3.0f)};
  IrInst* mul = Make(18, {nullptr, k});
  ValueContext* v = Ctx(mul);
  graph->simplifyCount = context->simplifyLimit = 5;
  v->Simplify();
  EXPECT_EQ(v->foldedConst[1], nullptr) << "per-component rules stop at the limit";
  graph->simplifyCount = 0;
  v = Ctx(mul);
  v->Simplify();
  ASSERT_NE(v->foldedConst[1], nullptr);
  EXPECT_EQ(v->foldedConst[1]->pattern, 0u);
  // Whole-instruction rules still apply at the limit.
  graph->simplifyCount = 5;
  const uint32_t zero[4] = {0, 0, 0, 0};
  IrInst* z = Make(18, {nullptr, zero});
  Ctx(z)->Simplify();
  EXPECT_EQ(z->Opcode(), 48u);
}

// Option 72 outside SSA form: the folded component stays with the instruction as a move of a
// literal, and a clone after it computes the others over its new register.
TEST_F(SimplifyTest, SplitKeepsTheFoldedComponentAndClonesTheRest) {
  On(72);
  struct Case {
    const char* what;
    uint32_t op;
    uint32_t sel1;      // source 1's selector (5 reads 0.0)
    uint32_t lit[4];    // source 2
  };
  const Case cases[] = {
      {"add whose y reads 0.0 from its selector", 17, MakeSelector(0, 5, 2, 3), {W(2.0f), W(2.0f), W(2.0f), W(2.0f)}},
      {"mul by a vector with a zero in y", 18, kSelIdentity, {W(3.0f), 0, W(3.0f), W(3.0f)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUpFreshGraph();
    IrInst* i = Make(k.op, {nullptr, k.lit}, 0x01000000u);  // x, y and z written
    i->SetOperandSwizzle(1, k.sel1);
    VirtualReg* x = i->OperandReg(1);
    VirtualReg* dest = i->OperandReg(0);
    const uint32_t in[4] = {W(1.5f), W(-4.0f), W(0.25f), W(9.0f)}, old[4] = {W(7.0f), W(7.0f), W(7.0f), W(7.0f)};
    ir_eval::Machine before;
    before.Set(0, x->number, {in[0], in[1], in[2], in[3]});
    before.Set(0, dest->number, {old[0], old[1], old[2], old[3]});
    before.Run(*graph);
    ValueContext* v = Ctx(i);
    v->Simplify();
    EXPECT_EQ(i->Opcode(), 48u);
    EXPECT_EQ(i->DestMask(), 0x01010001u) << "y alone";
    EXPECT_NE(i->OperandReg(0), dest);
    IrInst* clone = i->NextInst();
    ASSERT_NE(clone, graph->entryBlock->endMarker);
    EXPECT_EQ(clone->Opcode(), k.op);
    EXPECT_EQ(clone->OperandReg(0), dest);
    EXPECT_EQ(clone->DestMask(), 0x01000100u) << "x and z";
    EXPECT_TRUE(clone->TestFlag(kInstTrailingSource));
    EXPECT_EQ(clone->OperandReg(clone->sourceCount), i->OperandReg(0));
    ir_eval::Machine after;
    after.Set(0, x->number, {in[0], in[1], in[2], in[3]});
    after.Set(0, dest->number, {old[0], old[1], old[2], old[3]});
    after.Run(*graph);
    // w was neither written nor passed through (no previous-value source): it is nobody's value.
    for (uint32_t c = 0; c < 3; ++c)
      EXPECT_EQ(after.Get(0, dest->number)[c], before.Get(0, dest->number)[c]) << c;
  }  // In SSA form nothing is split: the zero component is only recorded and the mul stays.
  SetUpFreshGraph();
  IrInst* mul = Make(18, {nullptr, cases[1].lit}, 0x01000000u);
  graph->flags[0] |= kGraphSsa;
  ValueContext* v = Ctx(mul);
  v->Simplify();
  graph->flags[0] &= ~kGraphSsa;
  EXPECT_EQ(mul->Opcode(), 18u);
  EXPECT_EQ(mul->DestMask(), 0x01000000u);
  ASSERT_NE(v->foldedConst[1], nullptr);
  EXPECT_EQ(v->foldedConst[1]->pattern, 0u);
}

// The split forms of the per-component mul and mad rules: the rewritten component and the clone
// compute what the instruction computed.
TEST_F(SimplifyTest, PerComponentSplitFormsKeepTheResult) {
  On(72);
  On(16);
  struct Case {
    const char* what;
    uint32_t op;
    uint32_t slot;  // where the literal stands
    uint32_t lit[4];
    uint32_t opAfter;
  };
  const Case cases[] = {
      {"mul by 4.0 in x", 18, 2, {W(4.0f), W(3.0f), W(3.0f), W(3.0f)}, 48},
      {"mul by -0.5 in x", 18, 1, {W(-0.5f), W(3.0f), W(3.0f), W(3.0f)}, 48},
      {"mad adding 0.0 in x", 19, 3, {0, W(5.0f), W(5.0f), W(5.0f)}, 18},
      {"mad by 1.0 in x", 19, 2, {kOne, W(2.0f), W(2.0f), W(2.0f)}, 17},
      {"mad by -1.0 in x", 19, 1, {W(-1.0f), W(2.0f), W(2.0f), W(2.0f)}, 17},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUpFreshGraph();
    std::vector<const uint32_t*> lits(k.op == 19 ? 3 : 2, nullptr);
    lits[k.slot - 1] = k.lit;
    VirtualReg* regs[4] = {};
    IrInst* i = Make(k.op, lits, kFull, regs);
    VirtualReg* dest = i->OperandReg(0);
    auto run = [&](ir_eval::Machine& m) {
      for (uint32_t s = 1; s <= 3; ++s)
        if (regs[s]) m.Set(0, regs[s]->number, {W(1.5f), W(-2.0f), W(0.75f), W(6.0f + float(s))});
      m.Run(*graph);
    };
    ir_eval::Machine before;
    run(before);
    Ctx(i)->Simplify();
    EXPECT_EQ(i->Opcode(), k.opAfter);
    EXPECT_EQ(i->DestMask(), 0x01010100u) << "x alone";
    ir_eval::Machine after;
    run(after);
    ASSERT_TRUE(after.unknown.empty()) << after.unknown;
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(after.Get(0, dest->number)[c], before.Get(0, dest->number)[c]) << c;
  }
}

// mad(0.0 in x, a, d) writing d: x already holds d.x, so x is left unwritten (d passed through as
// the previous value) rather than split off into a move.
TEST_F(SimplifyTest, AMadByZeroIntoItsOwnAddendLeavesThatComponentUnwritten) {
  On(72);
  const uint32_t k[4] = {0, W(3.0f), W(3.0f), W(3.0f)};
  VirtualReg* regs[4] = {};
  // A partial write of d (w not written): d's previous value is its trailing source.
  IrInst* i = Make(19, {k, nullptr, nullptr}, MakeSelector(0, 0, 0, 1), regs);
  i->BindOperandReg(0, regs[3]);
  i->AppendSourceReg(regs[3]);
  i->SetFlag(kInstTrailingSource);
  i->SetOperandSwizzle(4, kSelIdentity);
  graph->BindInstrRegisters(i);
  auto run = [&](ir_eval::Machine& m) {
    m.Set(0, regs[2]->number, {W(1.5f), W(-2.0f), W(0.75f), W(6.0f)});
    m.Set(0, regs[3]->number, {W(9.0f), W(8.0f), W(7.0f), W(5.0f)});
    m.Run(*graph);
    return std::vector<uint32_t>(m.Get(0, regs[3]->number), m.Get(0, regs[3]->number) + 4);
  };
  ir_eval::Machine before, after;
  const auto expected = run(before);
  Ctx(i)->Simplify();
  EXPECT_EQ(i->Opcode(), 19u);
  EXPECT_EQ(i->Operand(0)->selector[0], 1) << "x is not written";
  EXPECT_EQ(run(after), expected);
  EXPECT_TRUE(after.unknown.empty()) << after.unknown;
}

// ---- Integer rules ----

TEST(SimplifyInteger, DivisionMultipliers) {
  struct Row {
    uint32_t d, low, high, shift;
    bool pow2, compare;
  };
  const Row rows[] = {
      {3, 0xAAAAAAABu, 0, 1, false, false},  {7, 0x24924925u, 1, 3, false, false},
      {12, 0xAAAAAAABu, 0, 3, false, false}, {14, 0x24924925u, 1, 4, false, false},
      {8, 0, 0, 0, true, false},             {0x80000000u, 0, 0, 0, true, false},
      {0x80000001u, 0, 0, 0, false, true},   {0xFFFFFFFFu, 0, 0, 0, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.d);
    DivisionMagicResult m = DivisionMagic(r.d, 32);
    EXPECT_EQ(m.powerOfTwo, r.pow2);
    EXPECT_EQ(m.compareOnly, r.compare);
    if (r.pow2 || r.compare) continue;
    EXPECT_EQ(m.low, r.low);
    EXPECT_EQ(m.high, r.high);
    EXPECT_EQ(m.postShift, r.shift);
  }
  DivisionMagicResult seven31 = DivisionMagic(7, 31);
  EXPECT_EQ(seven31.high, 0u);
  EXPECT_EQ(seven31.low, 0x92492493u);
  EXPECT_EQ(seven31.postShift, 2u);
}

struct DivisionTest : SimplifyTest {
  // dest = op(x, d) over all four components; d may differ per component when given four.
  IrInst* MakeDiv(uint32_t op, uint32_t d, VirtualReg** x) {
    const uint32_t lit[4] = {d, d, d, d};
    IrInst* i = IrInst::Create(op, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(kFull);
    *x = Reg();
    i->BindOperandReg(1, *x);
    i->SetOperandSwizzle(1, kSelIdentity);
    i->EnsureOperand(2);
    i->SetOperandSwizzle(2, kSelIdentity);
    i->sourceCount = 2;
    i->SetSourceLiteralInt(graph, 2, lit);
    return Place(i);
  }
  uint32_t CountInstrs() {
    uint32_t n = 0;
    for (IrListNode* m = graph->entryBlock->startMarker->next; m && m != graph->entryBlock->endMarker; m = m->next)
      if (static_cast<IrInst*>(m)->Opcode() != ir_eval::kLiteralDef) ++n;
    return n;
  }
  // Runs the block for each group of four dividends and compares with real division.
  void Check(uint32_t op, uint32_t d, VirtualReg* x, IrInst* i, const std::vector<uint32_t>& dividends) {
    for (size_t at = 0; at < dividends.size(); at += 4) {
      uint32_t in[4];
      for (uint32_t c = 0; c < 4; ++c) in[c] = dividends[(at + c) % dividends.size()];
      ir_eval::Machine e;
      e.Set(0, x->number, {in[0], in[1], in[2], in[3]});
      e.Run(*graph);
      ASSERT_TRUE(e.unknown.empty()) << e.unknown;
      for (uint32_t c = 0; c < 4; ++c) {
        uint32_t want = d ? (op == 434 ? in[c] / d : in[c] % d) : 0xFFFFFFFFu;
        ASSERT_EQ(e.Get(0, i->ops[0].number)[c], want) << "x = " << in[c] << ", d = " << d;
      }
    }
  }
};

std::vector<uint32_t> Dividends(uint32_t d) {
  std::vector<uint32_t> v = {0, 1, 2, 3, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  if (d) {
    for (uint32_t k : {d - 1, d, d + 1}) v.push_back(k);
    for (uint64_t near : {uint64_t(1) << 31, uint64_t(0xFFFFFFFFu)}) {
      uint64_t m = near / d * d;
      for (int64_t off : {-int64_t(d), int64_t(0), int64_t(d)})
        for (int64_t e : {-1, 0, 1}) {
          int64_t x = int64_t(m) + off + e;
          if (x >= 0 && x <= 0xFFFFFFFFll) v.push_back(uint32_t(x));
        }
    }
  }
  return v;
}

TEST_F(DivisionTest, UnsignedDivideByConstantsIsExact) {
  On(19);
  struct Row {
    uint32_t d;
    const char* form;
    uint32_t perComponent;  // instructions per component (the 33-bit form adds two over the whole mask)
  };
  const Row rows[] = {
      {2, "power of two", 1},  {8, "power of two", 1},        {0x80000000u, "power of two", 1},
      {3, "32-bit multiplier", 2}, {12, "32-bit multiplier", 2}, {5, "32-bit multiplier", 2},
      {7, "33-bit multiplier", 3}, {641, "32-bit multiplier, no post-shift", 1},
      {14, "even divisor", 3}, {6, "32-bit multiplier", 2},
      {0x80000001u, "compare", 2}, {0xFFFFFFFFu, "compare", 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.d);
    SetUpFreshGraph();
    VirtualReg* x = nullptr;
    IrInst* div = MakeDiv(434, r.d, &x);
    ValueContext* v = Ctx(div);
    ASSERT_TRUE(v->UdivByMagic()) << r.form;
    // The divide stays with its result overwritten; count what follows it.
    uint32_t emitted = CountInstrs() - 1;
    uint32_t wholeMask = r.form == std::string("33-bit multiplier") ? 2 : 0;
    EXPECT_EQ((emitted - wholeMask) / 4, r.perComponent) << r.form;
    std::printf("udiv by %u (%s): %u per component, %u over the whole mask\n", r.d, r.form,
                (emitted - wholeMask) / 4, wholeMask);
    Check(434, r.d, x, div, Dividends(r.d));
  }
}

TEST_F(DivisionTest, DifferentDivisorsGoComponentByComponent) {
  On(19);
  const uint32_t divisors[4] = {3, 7, 8, 0x80000001u};
  VirtualReg* x = nullptr;
  IrInst* div = MakeDiv(434, 3, &x);
  div->SetOperandSwizzle(2, kSelIdentity);
  div->SetSourceLiteralInt(graph, 2, divisors);
  VirtualReg* dest = div->OperandReg(0);
  // Each pass takes the first component of the divide still writing more than one.
  for (int guard = 0; guard < 8; ++guard) {
    IrInst* next = nullptr;
    for (IrListNode* m = graph->entryBlock->startMarker->next; m != graph->entryBlock->endMarker; m = m->next) {
      auto* i = static_cast<IrInst*>(m);
      if (i->Opcode() == 434 && i->DestWriteCount() > 0 && !i->TestFlag(30)) next = next ? next : i;
    }
    if (!next) break;
    ValueContext* v = Ctx(next);
    uint32_t c = 0;
    while (c < 4 && !next->DestWritesComponent(c)) ++c;
    ASSERT_TRUE(v->UdivMagicComponent(c));
    next->SetFlag(30);  // done: it stays with its result overwritten
  }
  for (uint32_t x0 : {0u, 1u, 6u, 7u, 8u, 21u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
    ir_eval::Machine e;
    e.Set(0, x->number, {x0, x0 + 1, x0 + 2, x0 + 3});
    e.Run(*graph);
    ASSERT_TRUE(e.unknown.empty()) << e.unknown;
    for (uint32_t c = 0; c < 4; ++c)
      EXPECT_EQ(e.Get(0, dest->number)[c], (x0 + c) / divisors[c]) << "x = " << x0 + c << " d = " << divisors[c];
  }
}

// The quotient and remainder rules in SSA form, reached as in a compile: the numbering walk of SSA
// construction runs the simplifier and its hooks. The output register is run on the evaluator
// before (registers) and after (definitions) over the boundary dividends.
struct SsaDivisionTest : DivisionTest {
  static constexpr int32_t kInputType = kRegTypeConst, kOutputType = 6;
  VirtualReg* in = nullptr;
  VirtualReg* out = nullptr;
  IrInst* op = nullptr;
  IrInst* root = nullptr;
  std::pair<int32_t, int32_t> inKey;

  void SetUp() override {
    DivisionTest::SetUp();
    context->ResetValueNumbering();
    for (uint32_t n : {7u, 8u, 10u, 20u, 30u}) context->ClearOption(n);
    for (uint32_t n : {9u, 11u, 19u}) On(n);
  }
  // out = mov(op(in.sel, d)), with a trailing source over half the components when asked.
  void Build(uint32_t opcode, const uint32_t (&d)[4], uint32_t mask, uint32_t sel, bool trailing) {
    auto* x = IrBlock::New<ExitBlock>(*context);
    graph->InsertBlockAfter(graph->entryBlock, x);
    graph->exitBlock = x;
    IrBlock::AddSuccessor(graph->entryBlock, x);
    in = graph->regTable->Create(kInputType, 1, 0);
    out = graph->regTable->Create(kOutputType, 0, 0);
    VirtualReg* r = Reg();
    if (trailing) {
      IrInst* before = IrInst::CreateDestSrc(48, r, kFull, in, MakeSelector(3, 2, 1, 0), *context);
      Place(before);
    }
    op = IrInst::Create(opcode, *context);
    op->BindOperandReg(0, r);
    op->ops[0].SetSelector(mask);
    op->BindOperandReg(1, in);
    op->SetOperandSwizzle(1, sel);
    op->EnsureOperand(2);
    op->SetOperandSwizzle(2, kSelIdentity);
    op->sourceCount = 2;
    op->SetSourceLiteralInt(graph, 2, d);
    if (trailing) {
      op->AppendSourceReg(r);
      op->SetOperandSwizzle(op->sourceCount, kSelIdentity);
      op->SetFlag(kInstTrailingSource);
    }
    Place(op);
    inKey = {op->Operand(1)->type, op->Operand(1)->number};
    root = IrInst::CreateDestSrc(48, out, kFull, r, kSelIdentity, *context);
    Place(root);
    graph->AddFixedDef(root);
    root->SetFlag(kInstInFixedList);
  }
  // The evaluator's register of the input, a constant register whose components are unknown
  // apart: where the instructions read it before SSA form, the destination of its entry
  // definition after.
  std::pair<int32_t, int32_t> InputKey() {
    IrBlock* b = graph->entryBlock;
    if (graph->InSsa()) {
      for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next)
        if (auto* i = static_cast<IrInst*>(n); i->OperandRegType(0) == kInputType) return {i->ops[0].type, i->ops[0].number};
      ADD_FAILURE() << "no entry definition";
    }
    return inKey;
  }
  std::vector<uint32_t> Values(const std::vector<uint32_t>& dividends) {
    std::vector<uint32_t> all;
    const auto key = InputKey();
    for (size_t at = 0; at < dividends.size(); ++at) {
      ir_eval::Machine m;
      m.followDefs = graph->InSsa();
      const uint32_t x = dividends[at];
      m.Set(key.first, key.second, {x, ~x, x >> 1, dividends[(at + 1) % dividends.size()]});
      // The entry block holds the program; the exit block's own instructions are not run.
      IrBlock* b = graph->entryBlock;
      for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) m.Step(static_cast<IrInst*>(n));
      EXPECT_EQ(m.unknown, "");
      for (uint32_t c = 0; c < 4; ++c) all.push_back(m.Get(root->ops[0].type, root->ops[0].number)[c]);
    }
    return all;
  }
  // The opcodes of the live instructions that compute the output.
  std::string Opcodes() {
    std::string s;
    for (IrListNode* n = graph->entryBlock->startMarker->next; n != graph->entryBlock->endMarker; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (i->TestFlag(kInstLinked) && !i->IsLiteralDef()) s += std::to_string(i->Opcode()) + " ";
    }
    return s;
  }
};

TEST_F(SsaDivisionTest, QuotientsAndRemaindersByConstantsBecomeSequences) {
  struct Row {
    uint32_t opcode, d;
    uint32_t mask, sel;
    bool trailing;
  };
  const uint32_t kXz = MakeSelector(0, 1, 0, 1);
  const Row rows[] = {
      {434, 8, kFull, kSelIdentity, false},           {434, 3, kFull, MakeSelector(1, 0, 3, 2), false},
      {434, 7, kFull, kSelIdentity, false},           {434, 14, kXz, kSelIdentity, false},
      {434, 12, kFull, kSelIdentity, true},           {434, 0x80000001u, kFull, kSelIdentity, false},
      {434, 641, kXz, MakeSelector(2, 2, 0, 0), true}, {435, 7, kFull, kSelIdentity, false},
      {435, 12, kXz, kSelIdentity, true},             {435, 0xFFFFFFFFu, kFull, kSelIdentity, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.opcode) + " by " + std::to_string(r.d) + (r.trailing ? ", partial write" : ""));
    graph->Destroy();
    graph = NewTestGraphWithEntry(*context);
    context->ResetValueNumbering();
    const uint32_t d[4] = {r.d, r.d, r.d, r.d};
    // Partial writes take a trailing source: the mask leaves y and w to the earlier move.
    Build(r.opcode, d, r.trailing ? kXz : r.mask, r.sel, r.trailing);
    const auto dividends = Dividends(r.d);
    const auto before = Values(dividends);
    graph->EnterSsa();
    ASSERT_TRUE(graph->InSsa());
    EXPECT_EQ(Values(dividends), before);
    const std::string ops = Opcodes();
    EXPECT_EQ(ops.find("434 "), std::string::npos) << ops;
    EXPECT_EQ(ops.find("435 "), std::string::npos) << ops;
  }
}

// Different divisors per component: each component is split off before the instruction and
// rewritten there; the instruction keeps the rest over it.
TEST_F(SsaDivisionTest, DifferentDivisorsGoComponentByComponent) {
  struct Row {
    uint32_t opcode;
    uint32_t d[4];
  };
  const Row rows[] = {
      {434, {3, 7, 8, 0x80000001u}},
      {434, {1, 12, 0, 14}},
      {435, {3, 1, 8, 0xFFFFFFFFu}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.opcode) + " by " + std::to_string(r.d[0]) + ", " + std::to_string(r.d[1]) + ", ...");
    graph->Destroy();
    graph = NewTestGraphWithEntry(*context);
    context->ResetValueNumbering();
    Build(r.opcode, r.d, kFull, MakeSelector(1, 0, 3, 2), false);
    std::vector<uint32_t> dividends;
    for (uint32_t d : r.d)
      for (uint32_t x : Dividends(d)) dividends.push_back(x);
    const auto before = Values(dividends);
    graph->EnterSsa();
    EXPECT_EQ(Values(dividends), before);
    const std::string ops = Opcodes();
    EXPECT_EQ(ops.find("434 "), std::string::npos) << ops;
    EXPECT_EQ(ops.find("435 "), std::string::npos) << ops;
  }
}

// (x + c2) + c1 reads x with the summed constants; (x + c2) * c1 becomes a multiply of x before
// an add of the products, which keeps the instruction's place and readers.
TEST_F(SsaDivisionTest, AddAndMultiplyChainsMergeThroughTheirHooks) {
  On(13);
  struct Row {
    const char* name;
    uint32_t opcode;
    uint32_t inner[4], outer[4];
    uint32_t sel;  // how the outer instruction reads the inner add (a scalar-lane multiply: replicated)
  };
  const Row rows[] = {
      {"(x + 4) + 5", 199, {4, 4, 4, 4}, {5, 5, 5, 5}, kSelIdentity},
      {"(x + c) + d, wrapping, swizzled", 199, {4, 0xFFFFFFFFu, 7, 0x80000000u}, {5, 9, 0xFFFFFFF0u, 0x80000000u},
       MakeSelector(3, 1, 2, 0)},
      {"(x + 4) * 3", 250, {4, 4, 4, 4}, {3, 3, 3, 3}, MakeSelector(1, 1, 1, 1)},
      {"(x + c) * d, wrapping", 250, {4, 0xFFFFFFFFu, 7, 0x80000000u}, {0x80000001u, 0x80000001u, 0x80000001u, 0x80000001u},
       MakeSelector(3, 3, 3, 3)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    graph->Destroy();
    graph = NewTestGraphWithEntry(*context);
    context->ResetValueNumbering();
    // x = in + (1, 2, 3, 4); the inner add reads x, the outer one the inner add.
    const uint32_t apart[4] = {1, 2, 3, 4};
    Build(199, apart, kFull, MakeSelector(1, 0, 3, 2), false);
    auto after = [&](IrInst* from, uint32_t opcode, uint32_t sel, const uint32_t (&lit)[4]) {
      IrInst* i = IrInst::Create(opcode, *context);
      i->BindOperandReg(0, Reg());
      i->ops[0].SetSelector(kFull);
      i->BindOperandReg(1, from->OperandReg(0));
      i->SetOperandSwizzle(1, sel);
      i->EnsureOperand(2);
      i->SetOperandSwizzle(2, kSelIdentity);
      i->sourceCount = 2;
      i->SetSourceLiteralInt(graph, 2, lit);
      graph->entryBlock->InsertInstrBefore(root, i);
      graph->BindInstrRegisters(i);
      return i;
    };
    IrInst* inner = after(op, 199, MakeSelector(2, 0, 3, 1), r.inner);
    IrInst* outer = after(inner, r.opcode, r.sel, r.outer);
    // The multiply is a scalar-lane opcode: it writes one component, y, which the output reads.
    if (r.opcode == 250) {
      outer->ops[0].SetSelector(MakeSelector(1, 0, 1, 1));
      root->SetOperandSwizzle(1, MakeSelector(1, 1, 1, 1));
    }
    root->BindOperandReg(1, outer->OperandReg(0));
    graph->BindInstrRegisters(root);
    const auto dividends = Dividends(0);
    const auto before = Values(dividends);
    graph->EnterSsa();
    EXPECT_EQ(Values(dividends), before);
    // Neither reads the inner add any more.
    // The source of i that is not a K literal (numbering orders commutative sources, so the
    // constant may come first).
    auto computed = [](const IrInst* i) -> IrInst* {
      for (uint32_t k = 1; k <= 2; ++k)
        if (IrInst* d = i->SourceDef(k); d && !(d->IsLiteralDef() && d->OperandRegType(0) == kRegTypeLiteral)) return d;
      return nullptr;
    };
    IrInst* x = computed(inner);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(outer->TestFlag(kInstLinked));
    EXPECT_EQ(outer->Opcode(), 199u);
    IrInst* reads = computed(outer);
    ASSERT_NE(reads, nullptr);
    if (r.opcode == 250) {
      EXPECT_EQ(reads->Opcode(), 250u);
      reads = computed(reads);
    }
    EXPECT_EQ(reads, x) << "reads x itself, not the inner add";
  }
}

TEST_F(DivisionTest, DividendInTheDestinationIsLeftAlone) {
  On(19);
  VirtualReg* x = nullptr;
  IrInst* div = MakeDiv(434, 3, &x);
  div->BindOperandReg(1, div->OperandReg(0));  // udiv r, r, 3
  const uint32_t before = CountInstrs();
  EXPECT_FALSE(Ctx(div)->UdivByMagic());
  EXPECT_EQ(CountInstrs(), before);
}

TEST_F(DivisionTest, ZeroOneAndOptionNineteen) {
  context->ClearOption(19);
  VirtualReg* x = nullptr;
  IrInst* div = MakeDiv(434, 0, &x);
  EXPECT_FALSE(Ctx(div)->UdivByZeroOrOne()) << "option 19 off";
  EXPECT_FALSE(Ctx(div)->UdivByMagic());
  On(19);
  ASSERT_TRUE(Ctx(div)->UdivByZeroOrOne());
  Check(434, 0, x, div, Dividends(0));
  SetUpFreshGraph();
  div = MakeDiv(434, 1, &x);
  ASSERT_TRUE(Ctx(div)->UdivByZeroOrOne());
  EXPECT_EQ(div->Opcode(), 48u);
  Check(434, 1, x, div, Dividends(1));
  SetUpFreshGraph();
  IrInst* rem = MakeDiv(435, 0, &x);
  ASSERT_TRUE(Ctx(rem)->UremByZeroOrOne());
  Check(435, 0, x, rem, Dividends(0));
}

TEST_F(DivisionTest, RemainderAndMultiplyByConstants) {
  VirtualReg* x = nullptr;
  // imul(x, 8) is a left shift by 3 even with option 19 off.
  IrInst* mul = MakeDiv(250, 8, &x);
  ASSERT_TRUE(Ctx(mul)->IntMulByPowerOfTwo());
  EXPECT_EQ(mul->Opcode(), 249u);
  SetUpFreshGraph();
  context->ClearOption(19);
  IrInst* rem = MakeDiv(435, 8, &x);
  EXPECT_FALSE(Ctx(rem)->UremByPowerOfTwo()) << "option 19 off";
  On(19);
  ASSERT_TRUE(Ctx(rem)->UremByPowerOfTwo());
  EXPECT_EQ(rem->Opcode(), 195u);
  Check(435, 8, x, rem, Dividends(8));
  for (uint32_t d : {3u, 7u, 12u, 14u, 0x80000001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(d);
    SetUpFreshGraph();
    rem = MakeDiv(435, d, &x);
    ASSERT_TRUE(Ctx(rem)->UremByConst());
    // The divide it made is simplified in its turn.
    IrInst* div = rem->NextInst();
    ASSERT_EQ(div->Opcode(), 434u);
    ASSERT_TRUE(Ctx(div)->UdivByMagic());
    Check(435, d, x, rem, Dividends(d));
  }
}

TEST_F(DivisionTest, AddChainMerges) {
  // t = x + 4; r = t + 5 becomes r = x + 9.
  VirtualReg* x = nullptr;
  IrInst* inner = MakeDiv(199, 4, &x);
  const uint32_t five[4] = {5, 5, 5, 5};
  IrInst* outer = IrInst::Create(199, *context);
  outer->BindOperandReg(0, Reg());
  outer->ops[0].SetSelector(kFull);
  outer->BindOperandReg(1, inner->OperandReg(0));
  outer->SetOperandSwizzle(1, kSelIdentity);
  outer->EnsureOperand(2);
  outer->SetOperandSwizzle(2, kSelIdentity);
  outer->sourceCount = 2;
  outer->SetSourceLiteralInt(graph, 2, five);
  Place(outer);
  ValueContext* v = Ctx(outer);
  ASSERT_TRUE(v->MarkAdditiveForm());
  ASSERT_TRUE(v->MergeAddChain());
  EXPECT_EQ(outer->OperandReg(1), x);
  uint32_t p = 0;
  ASSERT_TRUE(v->SourceUniformConst(2, &p));
  EXPECT_EQ(p, 9u);
}

}  // namespace

namespace {

// t = x + 4; r = t * 3 becomes r = x * 3; r = r + 12, checked in the interpreter over a table of x.
TEST_F(DivisionTest, MulOfAnAddOfAConstantMergesOutsideSsa) {
  context->SetOption(13);
  context->target->SetFeature(13);
  VirtualReg* x = nullptr;
  IrInst* inner = MakeDiv(199, 4, &x);
  const uint32_t three[4] = {3, 3, 3, 3};
  IrInst* mul = IrInst::Create(250, *context);
  mul->BindOperandReg(0, Reg());
  mul->ops[0].SetSelector(kFull);
  mul->BindOperandReg(1, inner->OperandReg(0));
  mul->SetOperandSwizzle(1, kSelIdentity);
  mul->EnsureOperand(2);
  mul->SetOperandSwizzle(2, kSelIdentity);
  mul->sourceCount = 2;
  mul->SetSourceLiteralInt(graph, 2, three);
  Place(mul);
  ValueContext* v = Ctx(mul);
  ASSERT_TRUE(v->MarkMultiplicativeForm());
  EXPECT_EQ(v->constSlot, 2);
  ASSERT_TRUE(v->MergeMulChain());
  EXPECT_EQ(mul->OperandReg(1), x);
  IrInst* add = mul->NextInst();
  ASSERT_EQ(add->Opcode(), 199u);
  EXPECT_EQ(add->OperandReg(0), mul->OperandReg(0));
  EXPECT_EQ(add->OperandReg(1), mul->OperandReg(0));
  for (uint32_t in : {0u, 1u, 5u, 0x7FFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
    ir_eval::Machine e;
    e.Set(0, x->number, {in, in + 1, in + 2, in + 3});
    e.Run(*graph);
    ASSERT_TRUE(e.unknown.empty()) << e.unknown;
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(e.Get(0, add->ops[0].number)[c], (in + c + 4) * 3u) << in;
  }
  // Without option 13 nothing changes.
  context->ClearOption(13);
  EXPECT_FALSE(Ctx(mul)->MergeMulChain());
}

TEST_F(DivisionTest, MulChainStaysWhenTheAddsSourceIsWrittenBeforeTheMultiply) {
  context->SetOption(13);
  context->target->SetFeature(13);
  VirtualReg* x = nullptr;
  IrInst* inner = MakeDiv(199, 4, &x);
  const uint32_t one[4] = {1, 1, 1, 1}, three[4] = {3, 3, 3, 3};
  IrInst* write = IrInst::Create(48, *context);
  write->BindOperandReg(0, x);
  write->ops[0].SetSelector(kFull);
  write->sourceCount = 1;
  write->SetSourceLiteralInt(graph, 1, one);
  Place(write);
  IrInst* mul = IrInst::Create(250, *context);
  mul->BindOperandReg(0, Reg());
  mul->ops[0].SetSelector(kFull);
  mul->BindOperandReg(1, inner->OperandReg(0));
  mul->SetOperandSwizzle(1, kSelIdentity);
  mul->EnsureOperand(2);
  mul->SetOperandSwizzle(2, kSelIdentity);
  mul->sourceCount = 2;
  mul->SetSourceLiteralInt(graph, 2, three);
  Place(mul);
  ValueContext* v = Ctx(mul);
  ASSERT_TRUE(v->MarkMultiplicativeForm());
  EXPECT_FALSE(v->MergeMulChain());
  EXPECT_EQ(mul->OperandReg(1), inner->OperandReg(0));
  context->ClearOption(13);
}

// The descriptors' simplify hooks of imul, umul, the unsigned quotient and the remainder: each case
// runs the block before and after the hook over a table of dividends and requires equal results.
struct IntegerHookTest : DivisionTest {
  VirtualReg* x = nullptr;
  int32_t dest = 0;  // a split moves the instruction to a new register; the old one keeps the value
  // dest = op(x, divisor) with per-component literal divisors; with general set, a third source
  // holds the quotient or remainder computed apart (IR 407 / 409), as the expansion leaves it.
  IrInst* Make(uint32_t op, const uint32_t (&divisor)[4], bool general = true) {
    x = Reg();
    IrInst* i = IrInst::Create(op, *context);
    i->BindOperandReg(0, Reg());
    i->ops[0].SetSelector(kFull);
    i->BindOperandReg(1, x);
    i->SetOperandSwizzle(1, kSelIdentity);
    i->EnsureOperand(2);
    i->SetOperandSwizzle(2, kSelIdentity);
    i->sourceCount = 2;
    i->SetSourceLiteralInt(graph, 2, divisor);
    dest = i->ops[0].number;
    if (general) {
      IrInst* g = IrInst::Create(op == 435 ? 409 : 407, *context);
      g->BindOperandReg(0, Reg());
      g->ops[0].SetSelector(kFull);
      g->BindOperandReg(1, x);
      g->SetOperandSwizzle(1, kSelIdentity);
      g->EnsureOperand(2);
      g->SetOperandSwizzle(2, kSelIdentity);
      g->sourceCount = 2;
      g->SetSourceLiteralInt(graph, 2, divisor);
      Place(g);
      i->EnsureOperand(3);
      i->BindOperandReg(3, g->OperandReg(0));
      i->SetOperandSwizzle(3, kSelIdentity);
      i->sourceCount = 3;
    }
    return Place(i);
  }
  std::vector<uint32_t> Run() {
    std::vector<uint32_t> out;
    for (uint32_t in : {0u, 1u, 2u, 7u, 8u, 100u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      ir_eval::Machine e;
      e.Set(0, x->number, {in, in + 3, in ^ 0x55u, in * 7u});
      e.Run(*graph);
      EXPECT_TRUE(e.unknown.empty()) << e.unknown;
      for (uint32_t c = 0; c < 4; ++c) out.push_back(e.Get(0, dest)[c]);
    }
    return out;
  }
  int32_t Hook(IrInst* i) {
    ComponentValues frame;
    ComponentValues::Clear(&frame);
    return const_cast<OpcodeInfo*>(context->OpcodeInfoOf(i->Opcode()))->SimplifyHook(Ctx(i), &frame, *context);
  }
};

TEST_F(IntegerHookTest, HooksAnswerAsTheirTestsDecideAndKeepTheValue) {
  struct {
    const char* name;
    uint32_t op;
    uint32_t divisor[4];
    bool option19;
    int32_t answer;
    uint32_t opcode;  // afterwards (48: a copy or a literal; 0: the rule builds it elsewhere)
  } cases[] = {
      {"quotient by 0: all ones", 434, {0, 0, 0, 0}, true, 0, 48},
      {"quotient by 1: a copy", 434, {1, 1, 1, 1}, true, 0, 48},
      {"quotient by 7: multiply-high form", 434, {7, 7, 7, 7}, true, 1, 434},
      {"quotient by constants per component", 434, {1, 0, 1, 0}, true, 0, 48},
      {"quotient by 7 without option 19: the general result", 434, {7, 7, 7, 7}, false, 0, 48},
      {"remainder by 1: 0", 435, {1, 1, 1, 1}, true, 0, 48},
      {"remainder by 0: all ones", 435, {0, 0, 0, 0}, true, 0, 48},
      {"remainder by 8: a mask", 435, {8, 8, 8, 8}, true, 2, 195},
      {"remainder by 12: dividend less a product", 435, {12, 12, 12, 12}, true, 2, 0},
      {"remainder by 1 without option 19: the general result", 435, {1, 1, 1, 1}, false, 0, 48},
      {"imul by 1", 250, {1, 1, 1, 1}, false, 0, 48},
      {"imul by 8", 250, {8, 8, 8, 8}, false, 2, 249},
      {"umul by powers of two per component", 252, {2, 4, 8, 16}, false, 2, 249},
      {"imul by 3", 250, {3, 3, 3, 3}, false, 3, 250},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SetUpFreshGraph();
    if (k.option19) On(19);
    else context->ClearOption(19);
    IrInst* i = Make(k.op, k.divisor, k.op == 434 || k.op == 435);
    const auto before = Run();
    EXPECT_EQ(Hook(i), k.answer);
    if (k.opcode) {
      EXPECT_EQ(i->Opcode(), k.opcode);
    }
    EXPECT_EQ(Run(), before);
  }
}

TEST_F(IntegerHookTest, AQuotientWithoutItsGeneralResultStays) {
  On(19);
  SetUpFreshGraph();
  // A divisor in a register: nothing is known, and there is no third source to copy.
  IrInst* i = Make(434, {7, 7, 7, 7}, false);
  VirtualReg* y = Reg();
  i->BindOperandReg(2, y);
  EXPECT_EQ(Hook(i), 3);
  EXPECT_EQ(i->Opcode(), 434u);
  EXPECT_EQ(i->sourceCount, 2u);
}

}  // namespace

namespace {

// The kind of a value, found where it was made: a literal's kind word, through moves; nothing
// through a component that is not read.
TEST_F(SimplifyTest, ValueKindFollowsMovesToTheLiteral) {
  const uint32_t ints[4] = {1, 2, 3, 4}, floats[4] = {W(1.0f), W(2.0f), W(3.0f), W(4.0f)};
  IrInst* i = IrInst::Create(17, *context);
  i->BindOperandReg(0, Reg());
  i->ops[0].SetSelector(kFull);
  for (uint32_t s = 1; s <= 2; ++s) {
    i->EnsureOperand(s);
    i->SetOperandSwizzle(s, kSelIdentity);
    i->sourceCount = s;
  }
  BindLiteralSource(i, 1, ints, 3, kSelIdentity, *context);
  BindLiteralSource(i, 2, floats, 2, MakeSelector(1, 4, 0, 2), *context);
  Place(i);
  EXPECT_EQ(IrInst::ValueKind(i, 1, 0, *context), 1);
  EXPECT_EQ(IrInst::ValueKind(i, 2, 0, *context), 2);
  EXPECT_EQ(IrInst::ValueKind(i, 2, 1, *context), 0) << "selector 4 reads nothing";
  EXPECT_EQ(IrInst::ValueKind(i, 1, 4, *context), 0);
  // A move of the integer literal, read by an add: the kind is the literal's.
  IrInst* mov = IrInst::Create(48, *context);
  VirtualReg* m = Reg();
  mov->BindOperandReg(0, m);
  mov->ops[0].SetSelector(kFull);
  mov->EnsureOperand(1);
  mov->SetOperandSwizzle(1, kSelIdentity);
  mov->sourceCount = 1;
  BindLiteralSource(mov, 1, ints, 3, MakeSelector(3, 2, 1, 0), *context);
  Place(mov);
  IrInst* use = IrInst::Create(17, *context);
  use->BindOperandReg(0, Reg());
  use->ops[0].SetSelector(kFull);
  use->EnsureOperand(1);
  use->SetOperandSwizzle(1, MakeSelector(2, 2, 2, 2));
  use->BindOperandReg(1, m);
  use->sourceCount = 1;
  Place(use);
  EXPECT_EQ(IrInst::ValueKind(use, 1, 0, *context), 1);
}

}  // namespace

namespace {

// max and min whose sources agree in x but not in y: outside SSA form with option 72, x becomes a
// move of source 1 and a clone computes y; the interpreter sees the same results.
TEST_F(SimplifyTest, MaxMinOfTheSameValueInOneComponentSplitsItOff) {
  On(72);
  for (uint32_t op : {22u, 24u}) {
    SCOPED_TRACE(op);
    SetUpFreshGraph();
    VirtualReg* regs[3] = {};
    IrInst* i = Make(op, {nullptr, nullptr}, 0x01010000u, regs);  // x and y written
    i->BindOperandReg(2, regs[1]);
    i->SetOperandSwizzle(1, kSelIdentity);
    i->SetOperandSwizzle(2, MakeSelector(0, 2, 2, 3));
    VirtualReg* a = regs[1];
    VirtualReg* dest = i->OperandReg(0);
    const uint32_t in[4] = {W(1.5f), W(-4.0f), W(0.25f), W(9.0f)};
    ir_eval::Machine before;
    before.Set(0, a->number, {in[0], in[1], in[2], in[3]});
    before.Run(*graph);
    ValueContext* v = Ctx(i);
    ASSERT_FALSE(v->MaxMinOfSame()) << "y differs";
    v->Simplify();
    EXPECT_EQ(i->Opcode(), 48u) << "x is a move of a.x";
    IrInst* clone = i->NextInst();
    ASSERT_NE(clone, graph->entryBlock->endMarker);
    EXPECT_EQ(clone->Opcode(), op);
    EXPECT_EQ(clone->OperandReg(0), dest);
    ir_eval::Machine after;
    after.Set(0, a->number, {in[0], in[1], in[2], in[3]});
    after.Run(*graph);
    for (uint32_t c = 0; c < 2; ++c) EXPECT_EQ(after.Get(0, dest->number)[c], before.Get(0, dest->number)[c]) << c;
  }
  // In SSA form nothing is split.
  SetUpFreshGraph();
  VirtualReg* regs[3] = {};
  IrInst* i = Make(22, {nullptr, nullptr}, 0x01010000u, regs);
  i->BindOperandReg(2, regs[1]);
  i->SetOperandSwizzle(2, MakeSelector(0, 2, 2, 3));
  graph->flags[0] |= kGraphSsa;
  ValueContext* v = Ctx(i);
  EXPECT_TRUE(v->MaxMinOfSameComponent(0));
  EXPECT_FALSE(v->MaxMinOfSameComponent(1));
  EXPECT_EQ(v->foldedConst[0], nullptr) << "a computed value is not recorded as a constant";
  graph->flags[0] &= ~kGraphSsa;
  EXPECT_EQ(i->Opcode(), 22u);
}

}  // namespace

namespace {

// The add hooks' per-component forms: outside SSA form with option 72 the component splits off.
// r = r + 0.0 made a dead write while y writes 0.0 and w 1.0 (write modes 2 and 3): only x stops
// being written, and the register ends as it did.
TEST_F(SimplifyTest, ADeadWriteKeepsTheComponentsThatWriteAConstant) {
  const uint32_t zeros[4] = {0, 0, 0, 0};
  VirtualReg* regs[3] = {};
  IrInst* add = Make(17, {nullptr, zeros}, MakeSelector(0, 2, 1, 3), regs);
  add->BindOperandReg(0, regs[1]);
  graph->BindInstrRegisters(add);
  auto run = [&] {
    ir_eval::Machine m;
    m.Set(0, regs[1]->number, {W(9.0f), W(8.0f), W(7.0f), W(6.0f)});
    m.Run(*graph);
    EXPECT_EQ(m.unknown, "");
    return std::vector<uint32_t>(m.Get(0, regs[1]->number), m.Get(0, regs[1]->number) + 4);
  };
  const auto before = run();
  EXPECT_EQ(before, (std::vector<uint32_t>{W(9.0f), 0, W(7.0f), kOne}));
  Ctx(add)->MakeDeadWrite();
  EXPECT_EQ(add->Opcode(), 17u);
  EXPECT_EQ(add->DestMask(), MakeSelector(1, 2, 1, 3));
  EXPECT_TRUE(add->TestFlag(kInstTrailingSource));
  EXPECT_EQ(run(), before);
}

TEST_F(SimplifyTest, PerComponentAddRules) {
  On(72);
  const uint32_t mixed[4] = {W(2.0f), kNegZero, W(3.0f), W(3.0f)};
  IrInst* add = Make(17, {nullptr, mixed}, 0x01000000u);
  ValueContext* v = Ctx(add);
  EXPECT_FALSE(v->IsAddZeroPerComponent(0, false));
  ASSERT_TRUE(v->IsAddZeroPerComponent(1, false)) << "y adds -0.0";
  EXPECT_EQ(add->Opcode(), 48u);
  EXPECT_EQ(add->DestMask(), 0x01010001u);
  EXPECT_EQ(add->NextInst()->Opcode(), 17u) << "the clone adds x and z";

  SetUpFreshGraph();
  IrInst* iadd = Make(199, {nullptr, mixed}, 0x01000000u);
  EXPECT_FALSE(Ctx(iadd)->IsAddZeroPerComponent(1, true)) << "0x80000000 is an integer addend";

  // In SSA form the components are recorded, not split.
  SetUpFreshGraph();
  graph->flags[0] |= kGraphSsa;
  IrInst* opp = Make(17, {nullptr, nullptr}, 0x01000000u);
  opp->BindOperandReg(2, opp->OperandReg(1));
  opp->SetOperandSwizzle(2, MakeSelector(0, 2, 1, 3));
  opp->SetSourceNeg(2, true);
  ValueContext* o = Ctx(opp);
  EXPECT_FALSE(o->AddOppositeIsZeroComponent(0)) << "an unbounded x";
  ValueByNumber(*context, o->values[1][0])->rangeClass = 5;
  ASSERT_TRUE(o->AddOppositeIsZeroComponent(0));
  ASSERT_NE(o->foldedConst[0], nullptr);
  EXPECT_EQ(o->foldedConst[0]->pattern, 0u);
  EXPECT_FALSE(o->AddOppositeIsZeroComponent(1)) << "y reads x.z against x.y";
  EXPECT_FALSE(o->AddSameIsDoubleComponent(0)) << "negate flags differ";
  graph->flags[0] &= ~kGraphSsa;
}

}  // namespace

namespace {

// The memory hook: a zero (either sign) in the last address component is dropped and the access
// takes its base form; 282, 303 and 318 move their third address part into w first.
TEST_F(SimplifyTest, AMemoryFetchDropsAZeroLastAddressComponent) {
  const uint32_t sel = MakeSelector(0, 1, 2, 3);
  struct {
    uint32_t opcode, base, w;
    bool negate;
    int32_t answer;
    uint32_t selector;  // source 1's selector afterwards (0: unchanged)
  } cases[] = {
      {278, 279, 0, false, 1, MakeSelector(0, 1, 2, 4)},
      {169, 279, kNegZero, false, 1, MakeSelector(0, 1, 2, 4)},
      {314, 315, 0, true, 1, MakeSelector(0, 1, 2, 4)},  // -(0.0) is a zero too
      {299, 300, kNegZero, false, 1, MakeSelector(0, 1, 2, 4)},
      {282, 280, 0, false, 1, MakeSelector(0, 1, 4, 2)},
      {303, 302, kNegZero, false, 1, MakeSelector(0, 1, 4, 2)},
      {318, 279, 0, false, 1, MakeSelector(0, 1, 4, 2)},
      {278, 278, kOne, false, 3, 0},
      {282, 282, 1u, false, 3, 0},  // the smallest denormal is no zero
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.opcode);
    SetUpFreshGraph();
    const uint32_t address[4] = {W(1.0f), W(2.0f), W(3.0f), k.w};
    IrInst* i = Make(k.opcode, {address});
    i->SetSourceNeg(1, k.negate);
    ASSERT_TRUE(context->target->HasHardwareOpcode(k.base, *context));
    ComponentValues frame;
    ComponentValues::Clear(&frame);
    ValueContext* v = Ctx(i);
    const uint32_t before = i->GetOperandSwizzle(1);
    if (k.answer == 1) {
      ASSERT_EQ(before, sel);
    }
    EXPECT_EQ(const_cast<OpcodeInfo*>(context->OpcodeInfoOf(k.opcode))->SimplifyHook(v, &frame, *context), k.answer);
    EXPECT_EQ(i->Opcode(), k.base);
    EXPECT_EQ(i->GetOperandSwizzle(1), k.selector ? k.selector : before);
    if (k.answer == 1) {
      EXPECT_EQ(v->key.opcode, int32_t(k.base)) << "the key follows the change";
    }
  }
  // An address read from a register has no known w; through the simplifier's own run the hook
  // drops a known one.
  SetUpFreshGraph();
  IrInst* unknown = Make(278, {nullptr});
  EXPECT_FALSE(Ctx(unknown)->DropZeroAddressComponent());
  EXPECT_EQ(unknown->Opcode(), 278u);
  const uint32_t zeroW[4] = {W(1.0f), W(2.0f), W(3.0f), 0};
  IrInst* run = Make(278, {zeroW});
  Ctx(run)->Simplify();
  EXPECT_EQ(run->Opcode(), 279u);
  EXPECT_EQ(run->GetOperandSwizzle(1) >> 24, 4u);
  // Without a hardware opcode for the base form the access keeps its own.
  OpcodeHwRow* table = context->target->OpcodeHwTable();
  ASSERT_NE(table, nullptr);
  const int32_t kept = table[279].hwOpcode;
  table[279].hwOpcode = -1;
  IrInst* noBase = Make(278, {zeroW});
  EXPECT_FALSE(Ctx(noBase)->DropZeroAddressComponent());
  EXPECT_EQ(noBase->Opcode(), 278u);
  EXPECT_EQ(noBase->GetOperandSwizzle(1), sel);
  table[279].hwOpcode = kept;
}

}  // namespace

namespace {

// Read masks follow the opcode's read class, not the written components alone.
TEST_F(SimplifyTest, ReadMasksFollowTheOpcodesReadClass) {
  const uint32_t writeX = MakeSelector(0, 1, 1, 1);
  const struct {
    uint32_t opcode;
    uint8_t read[4];
  } cases[] = {{17, {1, 0, 0, 0}}, {27, {1, 1, 1, 0}}, {28, {1, 1, 1, 1}}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.opcode);
    SetUpFreshGraph();
    ValueContext* v = Ctx(Make(k.opcode, {nullptr, nullptr}, writeX));
    for (uint32_t j = 1; j <= 2; ++j)
      for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(v->readMask[j][c], k.read[c]) << j << " " << c;
  }
}

}  // namespace

namespace {

// A read ordered after a memory access through a source it reads no component of: reads of one
// address after different accesses must not share a key, reads after the same one do.
TEST_F(SimplifyTest, MemoryReadsAfterDifferentAccessesHaveDifferentKeys) {
  VirtualReg* address = Reg();
  // Two accesses alike but for being two, as two writes of one shared location are.
  IrInst* first = Make(48, {nullptr});
  IrInst* second = Make(48, {nullptr});
  first->allocValue = second->allocValue = 0;
  auto read = [&](IrInst* after) {
    IrInst* i = Make(371, {nullptr, nullptr}, MakeSelector(0, 1, 1, 1));
    i->BindOperandReg(1, address);
    i->SetSourceDefRaw(2, after);
    i->SetOperandSwizzle(2, kSelNoneRead);
    return Ctx(i);
  };
  ValueContext* a = read(first);
  ValueContext* b = read(second);
  ValueContext* c = read(first);
  ASSERT_EQ(a->slotCount, 3u);
  EXPECT_FALSE(ValueContext::KeyEqual(a, b));
  EXPECT_TRUE(ValueContext::KeyEqual(a, c));
  for (uint32_t k = 1; k < 4; ++k) EXPECT_EQ(b->values[2][k], b->values[2][0]);
}

}  // namespace

