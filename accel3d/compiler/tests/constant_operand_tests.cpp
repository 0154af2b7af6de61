// Constant-operand rewrites as the hashed value pass runs them: constant conditions, constant
// indices and table reads; and the small operand tests of the rule sets.
#include "rewrite_fixture.h"
#include "worklist.h"

namespace {

constexpr uint32_t kIndexLoad = 129;
constexpr int32_t kTypeLoop = 43;
constexpr int32_t kTypeFile = 2;

struct ConstantOperands : RewriteTest {
  void SetUp() override {
    RewriteTest::SetUp();
    inputs.clear();
    roots.clear();
    for (uint32_t option : {7u, 8u, 10u, 11u, 20u, 30u}) Off(option);
    On(9);
  }
  void Number() {
    HashedValuePass pass(g);
    pass.RunAll();
    g->hashedValueState = nullptr;
  }
  // An index-register load of the literal into a register of the type.
  IrInst* IndexLoad(IrInst* literal, int32_t type, bool halfOffset) {
    IrInst* x = Op(kIndexLoad, kWriteX, {{literal, kSelReplicateX}}, type);
    reinterpret_cast<uint8_t*>(x->classData)[0] = halfOffset ? 1 : 0;
    return x;
  }
};

struct ConditionRow {
  uint32_t opcode;
  uint32_t condition;
  uint32_t keptSource;
};

TEST_F(ConstantOperands, ConstantConditionsOfTheThreeSelectsBecomeMoves) {
  const ConditionRow rows[] = {
      {256, 0, 2}, {256, 1, 3}, {257, 0xFFFFFFFFu, 3}, {257, 1, 2}, {258, 0, 2}, {258, 0xFFFFFFFFu, 3},
  };
  for (const ConditionRow& r : rows) {
    SCOPED_TRACE(std::to_string(r.opcode) + " on " + std::to_string(int32_t(r.condition)));
    TearDown();
    SetUp();
    IrInst* cond = IntLit(r.condition, r.condition, r.condition, r.condition);
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* select = Root(Op(r.opcode, kWriteAll, {{cond}, {a}, {b}}, kTypeOutput));
    const auto before = Meanings();
    Number();
    ASSERT_TRUE(Live(select));
    EXPECT_EQ(select->Opcode(), kOpMov);
    EXPECT_EQ(select->sourceCount, 1u);
    EXPECT_EQ(select->SourceDef(1), r.keptSource == 2 ? a : b);
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(ConstantOperands, AConditionThatIsNotOneConstantStays) {
  IrInst* cond = IntLit(0, 1, 0, 0);  // x and y differ, and the select reads both
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* select = Root(Op(256, kWriteAll, {{cond, MakeSelector(0, 1, 0, 1)}, {a}, {b}}, kTypeOutput));
  Number();
  EXPECT_EQ(select->Opcode(), 256u);
  EXPECT_EQ(select->sourceCount, 3u);
}

struct IndexRow {
  float value;
  bool halfOffset;
  int32_t reg;
};

// The loop index becomes a literal register read of its rounded value; a value outside the
// constant file, negative or NaN names register 0.
TEST_F(ConstantOperands, ConstantLoopIndicesRoundAndStayInsideTheConstantFile) {
  const int32_t limit = context->target->floatConstLimit, temporaries = context->target->RegisterIndexLimit(*context);
  ASSERT_GT(limit, temporaries);
  const IndexRow rows[] = {
      {3.6f, true, 4}, {3.6f, false, 3}, {3.4f, true, 3}, {float(temporaries), false, temporaries},
      {float(limit), false, 0}, {-2.0f, true, 0},
      {__builtin_nanf(""), true, 0}, {3.0e9f, false, 0},
  };
  for (const IndexRow& r : rows) {
    SCOPED_TRACE(std::to_string(r.value) + (r.halfOffset ? " with half offset" : ""));
    TearDown();
    SetUp();
    IrInst* x = IndexLoad(Lit(r.value), kTypeLoop, r.halfOffset);
    IrInst* user = Root(Op(kOpMov, kWriteX, {{x, kSelReplicateX}}, kTypeOutput));
    Number();
    IrInst* d = user->SourceDef(1);
    ASSERT_NE(d, x);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Opcode(), 118u);
    EXPECT_EQ(d->OperandRegType(0), kTypeFile);
    EXPECT_EQ(d->OperandRegNumber(0), r.reg);
    EXPECT_EQ(user->OperandRegNumber(1), r.reg);
    EXPECT_FALSE(Live(x)) << "the index load has no reader left";
  }
}

// A folded mova leaves a move of its integer result in a float-kind literal: the index is that
// integer, offset by the read's base constant (c65[2] is c67, not c65).
TEST_F(ConstantOperands, AMovedConvertedAddressIndexIsAnInteger) {
  IrInst* literal = Lit(0.0f);
  reinterpret_cast<LiteralWords*>(literal->classData)->pairs[0].value = 2;
  IrInst* x = IndexLoad(Op(kOpMov, kWriteX, {{literal, kSelReplicateX}}), kTypeLoop, false);
  x->allocValue = 65;
  IrInst* user = Root(Op(kOpMov, kWriteX, {{x, kSelReplicateX}}, kTypeOutput));
  Number();
  EXPECT_EQ(user->OperandRegNumber(1), 67);
}

// An address that mova's conversion gave, folded to an integer literal (directly or through the
// move the conversion became), names its register as the integer it is: taken as a float pattern,
// 3 rounded to register 0.
TEST_F(ConstantOperands, AnIntegerIndexNamesItsRegisterAsTheInteger) {
  for (bool throughMove : {false, true}) {
    SCOPED_TRACE(throughMove ? "through a move" : "direct");
    TearDown();
    SetUp();
    IrInst* literal = IntLit(3, 3, 3, 3);
    IrInst* index = throughMove ? Op(kOpMov, kWriteX, {{literal, kSelReplicateX}}) : literal;
    IrInst* x = IndexLoad(index, kTypeLoop, true);
    IrInst* user = Root(Op(kOpMov, kWriteX, {{x, kSelReplicateX}}, kTypeOutput));
    Number();
    IrInst* d = user->SourceDef(1);
    ASSERT_NE(d, x);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->OperandRegType(0), kTypeFile);
    EXPECT_EQ(d->OperandRegNumber(0), 3);
  }
}

TEST_F(ConstantOperands, AnIndexTheEntryBlockAlreadyWritesIsReadFromThere) {
  IrInst* file = Op(118, kWriteAll, {}, kTypeFile);
  file->SetOperandNumberType(0, 4, kTypeFile);
  IrInst* x = IndexLoad(Lit(3.6f), kTypeLoop, true);
  IrInst* user = Root(Op(kOpMov, kWriteX, {{x, kSelReplicateX}}, kTypeOutput));
  Number();
  EXPECT_EQ(user->SourceDef(1), file);
}

// An indexed-register index that two writers of the register cover between them is read through
// a move of each writer's part, the later taking the earlier as its trailing source; without a
// writer the fixed register 0 serves.
TEST_F(ConstantOperands, IndexRegistersCoveredInPartsAreReadThroughMovesOfTheParts) {
  constexpr int32_t kTypeSmb = 63, kTypeAp = 19;
  IrInst* first = Op(118, kWriteX, {}, kTypeAp);
  first->SetOperandNumberType(0, 2, kTypeAp);
  IrInst* second = Op(118, kWriteY, {}, kTypeAp);
  second->SetOperandNumberType(0, 2, kTypeAp);
  IrInst* x = IndexLoad(Lit(2.0f), kTypeSmb, false);
  IrInst* user = Root(Op(kOpMov, kWriteXY, {{x}}, kTypeOutput));
  Number();
  IrInst* last = user->SourceDef(1);
  ASSERT_NE(last, x);
  ASSERT_EQ(last->Opcode(), kOpMov);
  EXPECT_EQ(last->SourceDef(1), first);
  EXPECT_TRUE(last->TestFlag(kInstTrailingSource));
  IrInst* earlier = last->TrailingSourceDef();
  ASSERT_NE(earlier, nullptr);
  EXPECT_EQ(earlier->SourceDef(1), second);
  EXPECT_TRUE(last->DestWritesComponent(0) && !last->DestWritesComponent(1));
  EXPECT_TRUE(earlier->DestWritesComponent(1) && !earlier->DestWritesComponent(0));
  EXPECT_TRUE(IrInst::Precedes(earlier, last));
  EXPECT_TRUE(IrInst::Precedes(last, user));

  TearDown();
  SetUp();
  IrInst* fixed = Op(118, kWriteAll, {}, kTypeTemp);
  fixed->SetOperandNumberType(0, 0, kTypeTemp);
  fixed->SetFlag(kInstFixedB);
  IrInst* only = Op(118, kWriteX, {}, kTypeAp);
  only->SetOperandNumberType(0, 2, kTypeAp);
  x = IndexLoad(Lit(2.0f), kTypeSmb, false);
  user = Root(Op(kOpMov, kWriteXY, {{x}}, kTypeOutput));
  Number();
  EXPECT_EQ(user->SourceDef(1), fixed) << "a part alone does not serve; the fallback does";
  EXPECT_EQ(user->OperandRegNumber(1), 0);
}

// A table read: the index in source 1, the table's count and four words per entry on source 2's
// definition.
TEST_F(ConstantOperands, TableReadsTakeTheirEntryAndPastTheTableFourZeros) {
  struct Row {
    uint32_t index;
    uint32_t expect[4];
  };
  const Row rows[] = {{1, {5, 6, 7, 8}}, {0, {1, 2, 3, 4}}, {2, {0, 0, 0, 0}}, {0x20000001u, {0, 0, 0, 0}},
                      {0xFFFFFFFFu, {0, 0, 0, 0}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.index);
    TearDown();
    SetUp();
    IrInst* table = Input();
    table->records = GrowArray::Create(context->PassArena(), 9);
    for (uint32_t w : {2u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) table->records->Append(w);
    IrInst* read = Root(Op(294, kWriteAll, {{IntLit(r.index, r.index, r.index, r.index)}, {table}}, kTypeOutput));
    read->SetFlag(kInstPinned);
    Number();
    ASSERT_TRUE(Live(read));
    EXPECT_EQ(read->Opcode(), kOpMov);
    EXPECT_TRUE(read->TestFlag(kInstPinned)) << "the kept mark stays";
    uint32_t values[4] = {};
    ASSERT_TRUE(read->SourceLiteralValues(1, 0, false, values));
    for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(values[c], r.expect[c]) << c;
  }
}

TEST_F(ConstantOperands, ATableWhoseCountOverstatesItsWordsIsReadOnlyWhereItHoldsThem) {
  IrInst* table = Input();
  table->records = GrowArray::Create(context->PassArena(), 5);
  for (uint32_t w : {1000u, 1u, 2u, 3u, 4u}) table->records->Append(w);
  IrInst* read = Root(Op(294, kWriteAll, {{IntLit(7, 7, 7, 7)}, {table}}, kTypeOutput));
  Number();
  uint32_t values[4] = {9, 9, 9, 9};
  ASSERT_TRUE(read->SourceLiteralValues(1, 0, false, values));
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(values[c], 0u) << c;
}

TEST_F(ConstantOperands, FloatAndIntegerOperandTests) {
  IrInst* one = Lit(1.0f);
  IrInst* intOne = IntLit(1, 1, 1, 1);
  IrInst* zero = Lit(0.0f);
  IrInst* intZero = IntLit(0, 0, 0, 0);
  IrInst* nan = Lit(__builtin_nanf(""));
  IrInst* u = Op(kOpAdd, kWriteAll, {{one}, {intOne}});
  IrInst* v = Op(kOpAdd, kWriteAll, {{zero}, {intZero}});
  IrInst* w = Op(kOpAdd, kWriteAll, {{nan}, {nan}});
  EXPECT_TRUE(u->SourceIsFloatConst(1, 1.0f));
  EXPECT_FALSE(u->SourceIsFloatConst(2, 1.0f)) << "an integer literal 1 is no float 1.0";
  EXPECT_TRUE(u->SourceIsIntConst(2, 1));
  EXPECT_FALSE(u->SourceIsIntConst(1, 1)) << "1.0 is no integer 1";
  EXPECT_TRUE(v->SourceIsIntConst(1, 0)) << "0 accepts a float 0.0";
  EXPECT_TRUE(v->SourceIsIntConst(2, 0));
  EXPECT_TRUE(v->SourceIsFloatConst(1, 0.0f));
  EXPECT_FALSE(w->SourceIsFloatConst(1, __builtin_nanf(""))) << "a NaN never matches";
  EXPECT_EQ(FloorOfFloat(-0.5f), -1.0);
  EXPECT_EQ(FloorOfFloat(16777215.0f), 16777215.0);
}

}  // namespace
