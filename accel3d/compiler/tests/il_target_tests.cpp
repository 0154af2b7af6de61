// The IL-output target's own answers and tables, and the if-arm swap every target runs.
#include <gtest/gtest.h>

#include <cstring>

#include "chip_gen.h"
#include "compile_handle.h"
#include "ir_block.h"
#include "opcode_tables.h"
#include "reg_table.h"
#include "sched_fixture.h"
#include "shader_graph.h"

namespace {

uint32_t FloatBits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

struct IlTarget : SchedFixture {
  ScCompiler handle{};
  ScCompileInput input{};
  ScShaderState state{};
  void SetUp() override {
    SchedFixture::SetUp();
    UseKind(14);
    input.shaderState = &state;
    for (auto& view : handle.inputs) view = &input;
    context->handle = &handle;
  }
  void TearDown() override {
    context->handle = nullptr;
    SchedFixture::TearDown();
  }
  ChipInfoIl* Il() { return static_cast<ChipInfoIl*>(context->target); }
};

TEST_F(IlTarget, DeclarationOpcodeFollowsTheIlExportWordOfVertexShaders) {
  struct Case {
    uint32_t word, shaderType, opcode;
  } cases[] = {{1, 0, 272}, {1, 1, 47}, {1, 2, 47}, {0, 0, 47}, {2, 0, 47}};
  for (const Case& k : cases) {
    state.valueA = k.word;
    state.exportMode = 1;  // the hardware targets' word is not the one read
    g->shaderType = k.shaderType;
    context->graph = g;
    EXPECT_EQ(Il()->DeclarationOpcode(*context), k.opcode) << k.word << " " << k.shaderType;
  }
  context->graph = nullptr;
}

TEST_F(IlTarget, OwnsATableVariantAndNoCodec) {
  EXPECT_EQ(dynamic_cast<ChipInfoGen1*>(context->target), nullptr) << "no codec-owning generation class";
  IlOpRow standard[kIlOpRows];
  CopyStandardIlOpTable(standard);
  EXPECT_EQ(standard[224].category, 9u);
  EXPECT_EQ(Il()->ilOpTable[224].category, 2u);
  EXPECT_EQ(standard[18].category, uint32_t(kIlCatDirect));
  EXPECT_EQ(Il()->ilOpTable[18].category, uint32_t(kIlCatExpansion));
  EXPECT_EQ(Il()->ilOpTable[179].irOpcode, 41u);
  EXPECT_EQ(Il()->ilOpTable[135].operandWord, 1u);
  // Property rows: accepted opcodes have an instruction, others none; the unit-class changes.
  EXPECT_TRUE(Il()->HasHwOpcode(17));
  EXPECT_FALSE(Il()->HasHwOpcode(27));
  EXPECT_EQ(Il()->HwRow(49)->unitClass, 9u);
  EXPECT_EQ(Il()->HwRow(437)->unitClass, 0u);
  EXPECT_EQ(Il()->HwRow(17)->flags & ((1u << 14) | (1u << 15) | (1u << 17)), 0u);
}

TEST_F(IlTarget, WritesNoProgramInformation) {
  uint8_t record[sizeof(ScCompileOutput) + 64];
  std::memset(record, 0xA5, sizeof record);
  Il()->WriteProgramInfo(reinterpret_cast<ScCompileOutput*>(record), 0, *context);
  for (uint8_t b : record) ASSERT_EQ(b, 0xA5);
}

TEST_F(IlTarget, DeclarationAppendsFillTheirTablesAndRefuseWhenFull) {
  Il()->AppendExportDecl(3, 2, 7, 0, 1, 1, 0x5, 4, 0x06050505u, *context);
  const uint32_t* d = Il()->exportDecls[0];
  EXPECT_EQ(Il()->exportDeclCount, 1u);
  EXPECT_EQ(d[0], 2u);
  EXPECT_EQ(d[1], 7u);
  EXPECT_EQ(d[2], 4u);
  EXPECT_EQ(d[3], 5u);
  EXPECT_EQ(d[6], 1u) << "flag 0";
  EXPECT_EQ(d[8], 1u) << "default pattern of (5, 5, 5, 6)";
  EXPECT_EQ(d[11], 0x03030303u);
  EXPECT_EQ(d[12], 0x08020800u);
  Il()->AppendOutputDecl(1, 4, 9, 1, 0xF, 2, *context);
  EXPECT_EQ(Il()->outputDecls[0][12], 0u) << "kind 4 selects nothing";
  Il()->AddKind6Declaration(5, 3, 2, 0x01000100u, *context);  // y and w unwritten
  EXPECT_EQ(Il()->exportDecls[1][0], 6u);
  EXPECT_EQ(Il()->exportDecls[1][10], 5u);
  EXPECT_EQ(Il()->exportDecls[1][12], 0x08020800u);
  EXPECT_EQ(Il()->exportDecls[1][3], 0x5u);
  Il()->exportDeclCount = kExportDeclCount;
  EXPECT_TRUE(Exits([&] { Il()->AddKind6Declaration(5, 3, 2, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
  EXPECT_EQ(Il()->exportDeclCount, kExportDeclCount);
  Il()->outputDeclCount = kOutputDeclCount;
  EXPECT_TRUE(Exits([&] { Il()->AppendOutputDecl(1, 1, 1, 1, 1, 1, *context); }));
  EXPECT_EQ(Il()->outputDeclCount, kOutputDeclCount);
}

TEST_F(IlTarget, SplitLiteralAnswersOnlyForOneInlineValue) {
  const uint32_t one = FloatBits(1.0f), half = FloatBits(0.5f), zero = FloatBits(-0.0f);
  LiteralPair oneHalf[4] = {{kLitFloat, one}, {kLitFloat, one}, {kLitFloat, one}, {kLitFloat, half}};
  int32_t value = -1;
  EXPECT_TRUE(Il()->SplitLiteral(oneHalf, &value, 0x04020100u));
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(Il()->SplitLiteral(oneHalf, &value, 0x03020100u));
  LiteralPair zeros[4] = {{kLitFloat, zero}, {kLitFloat, 0}, {kLitFloat, 0}, {kLitFloat, 0}};
  EXPECT_FALSE(Il()->SplitLiteral(zeros, &value, 0x03020100u)) << "-0.0 and 0.0 differ bit for bit";
  EXPECT_TRUE(Il()->SplitLiteral(zeros, &value, 0x00000000u));
  EXPECT_EQ(value, 0);
  LiteralPair ints[4] = {{kLitInt, one}, {kLitInt, one}, {kLitInt, one}, {kLitInt, one}};
  EXPECT_FALSE(Il()->SplitLiteral(ints, &value, 0x03020100u)) << "flag bit 0 set";
  LiteralPair nan[4] = {{kLitFloat, 0x7FC00000u}, {}, {}, {}};
  EXPECT_FALSE(Il()->SplitLiteral(nan, &value, 0x04040400u));
}

// The literal pool asks every target whether a float literal goes into a group of its own; the IL
// target has none, and a compile that meets a float literal must not stop as unimplemented.
TEST_F(IlTarget, FloatLiteralsOfTheLiteralPoolStayOrdinaryConstants) {
  ChipInfo* target = context->target;
  const uint32_t values[4] = {FloatBits(1.0f), FloatBits(0.25f), 0, FloatBits(-2.0f)};
  const void* group = &values;
  bool grouped = true;
  for (uint32_t sel : {0x03020100u, 0x04040400u}) {
    EXPECT_FALSE(Exits([&] { grouped = target->SplitLiteral(values, &group, sel, *context); })) << std::hex << sel;
    EXPECT_FALSE(grouped);
    EXPECT_EQ(group, &values) << "no group of its own";
  }
}

// A vertex shader's outputs are written by interface instructions; the IL target's must be the
// declaration's move, the one its IR-to-IL table turns back into IL.
TEST_F(IlTarget, OutputsAreWrittenByTheDeclarationMove) {
  EXPECT_EQ(Il()->InterfaceOpcode(*context), Il()->DeclarationOpcode(*context));
  EXPECT_EQ(Il()->InterfaceOpcode(*context), 47u);
}

// The records come from the driver's allocate callback and their address and size go into the
// caller's record, only when its size word says it has their words.
TEST_F(IlTarget, TheProgramGoesToTheCallersRecordWhenItHasRoom) {
  ScIlOutput record{};
  for (auto& view : handle.outputs) view = &record.head;
  ChipInfo* target = context->target;
  record.head.recordSize = sizeof(ScCompileOutput);
  EXPECT_EQ(target->AllocProgramBuffer(76, 0, false, *context), nullptr) << "no words for the program";
  EXPECT_EQ(record.program, nullptr);
  record.head.recordSize = sizeof(ScIlOutput);
  const size_t before = alloc.live.size();
  void* mem = target->AllocProgramBuffer(152, 0, false, *context);
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(alloc.live.size(), before + 1) << "a block of the allocate callback";
  EXPECT_EQ(record.program, mem);
  EXPECT_EQ(record.programBytes, 152u);
  context->FreeBlock(mem);
  alloc.failAt = alloc.calls;
  EXPECT_EQ(target->AllocProgramBuffer(76, 0, false, *context), nullptr);
}

TEST_F(IlTarget, SelectorLimitsOfThreeOpcodes) {
  struct Case {
    uint32_t op, source, selector;
    bool ok;
  } cases[] = {{177, 2, 0x01010101u, false}, {177, 2, 0x00000000u, true}, {176, 2, 0x02020202u, false},
               {177, 1, 0x03020100u, true},  {177, 1, 0x00000000u, false}, {272, 1, 0x04020100u, true},
               {272, 1, 0x00000000u, false}, {17, 1, 0x01010101u, true}};
  for (const Case& k : cases) {
    IrInst* i = IrInst::Create(k.op, *context);
    EXPECT_EQ(Il()->AcceptsSourceSwizzle(i, k.source, k.selector), k.ok) << k.op << " " << k.source;
  }
}

TEST_F(IlTarget, SmallAnswers) {
  uint32_t sel = 0;
  const uint32_t want[6] = {kSelXXXX, kSelYYYY, kSelWWWW, kSelXXXX, kSelYYYY, kSelZZZZ};
  for (uint32_t i = 0; i < 6; ++i) {
    Il()->IndexedInputSelector(&sel, i);
    EXPECT_EQ(sel, want[i]) << i;
    EXPECT_EQ(Il()->CreateSpecialInputReg(i, *context), i >= 3 ? 1 : 0);
  }
  EXPECT_FALSE(Il()->AllowsInstr(IrInst::Create(176, *context)));
  EXPECT_TRUE(Il()->AllowsInstr(IrInst::Create(177, *context)));
  Il()->exportSlotMask = 0;
  Il()->NoteExportSlot(3);
  Il()->NoteExportSlot(40);
  EXPECT_EQ(Il()->exportSlotMask, 0x8u);
  EXPECT_TRUE(Il()->CanApplyOutputShift(2, 17, *context));
  EXPECT_FALSE(Il()->CanApplyOutputShift(3, 17, *context));
}

}  // namespace

// ---- if-arm swap ----

namespace {

// ENTRY - IF H (then t | else e) F - EXIT, on any target kind.
struct ArmSwap : ContextFixture {
  ShaderGraph* g = nullptr;
  IrBlock* last = nullptr;
  IfHeaderBlock* h = nullptr;
  IrBlock *t = nullptr, *e = nullptr;
  IfFooterBlock* f = nullptr;
  IrInst* cond = nullptr;

  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    g->InsertBlockAfter(last, block);
    last = block;
    return block;
  }
  IrInst* Op(IrBlock* b) {
    IrInst* i = IrInst::Create(17, *context);
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    b->AppendInstr(i);
    return i;
  }
  void Build(uint32_t kind, uint32_t thenWork, uint32_t elseWork) {
    context->SelectTarget(kind);
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    last = g->entryBlock;
    h = Add<IfHeaderBlock>();
    t = Add<IrBlock>();
    e = Add<IrBlock>();
    f = Add<IfFooterBlock>(h);
    IrBlock* exit = Add<ExitBlock>();
    h->thenArm = t;
    h->elseArm = e;
    h->footer = f;
    for (auto [a, b] : {std::pair<IrBlock*, IrBlock*>{g->entryBlock, h}, {h, t}, {h, e}, {t, f}, {e, f}, {f, exit}})
      IrBlock::AddSuccessor(a, b);
    cond = IrInst::Create(134, *context);
    cond->SetOperandNumberType(0, int32_t(cond->id), 0);
    h->AppendInstr(cond);
    cond->classData[0] = 2;  // gt
    h->condition = cond;
    for (uint32_t k = 0; k < thenWork; ++k) Op(t);
    for (uint32_t k = 0; k < elseWork; ++k) Op(e);
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
};

TEST_F(ArmSwap, AnEmptyThenArmSwapsOnEveryTargetKind) {
  for (uint32_t kind = 5; kind <= 14; ++kind) {
    SCOPED_TRACE(kind);
    Build(kind, 0, 2);
    IrInst* work = static_cast<IrInst*>(e->instrs.head.next->next);
    context->target->LatePassA(g);
    EXPECT_EQ(h->thenArm, e);
    EXPECT_EQ(h->elseArm, t);
    EXPECT_EQ(cond->classData[0], 5u) << "gt becomes le";
    EXPECT_EQ(work->block, e) << "the work stays where it was, now under the inverted condition";
    EXPECT_TRUE(work->TestFlag(kInstLinked));
  }
}

TEST_F(ArmSwap, AThenArmWithWorkStays) {
  Build(14, 1, 0);
  context->target->LatePassA(g);
  EXPECT_EQ(h->thenArm, t);
  EXPECT_EQ(cond->classData[0], 2u);
}

}  // namespace

namespace {

TEST_F(IlTarget, IntCompareBranchSwapsForRelationTwo) {
  context->graph = g;
  context->ActivateShaderGroup(0);
  for (uint32_t relation : {2u, 5u}) {
    SCOPED_TRACE(relation);
    IrInst* branch = Il()->BuildIntCompareBranch(relation, 7, 0, 42, g->entryBlock, *context);
    auto* cmp = static_cast<IrInst*>(g->entryBlock->instrs.tail.prev);
    if (cmp == g->entryBlock->endMarker) cmp = cmp->PrevInst();
    EXPECT_EQ(cmp->Opcode(), relation == 2 ? 206u : 207u);
    const uint32_t regSlot = relation == 2 ? 2 : 1, litSlot = 3 - regSlot;
    EXPECT_EQ(cmp->OperandRegNumber(regSlot), 7);
    EXPECT_EQ(cmp->OperandRegType(regSlot), g->TargetTableEntry(0));
    uint32_t values[4] = {};
    ASSERT_TRUE(cmp->SourceLiteralValues(litSlot, 0, false, values));
    EXPECT_EQ(values[0], 42u);
    EXPECT_EQ(cmp->DestMask(), kMaskOnlyX);
    EXPECT_EQ(branch->Opcode(), 135u);
    EXPECT_EQ(branch->OperandReg(1), cmp->OperandReg(0));
    EXPECT_EQ(branch->GetOperandSwizzle(1), kSelXXXX);
    EXPECT_EQ(branch->block, nullptr) << "the compare goes into the block, the branch does not";
  }
  context->graph = nullptr;
}

}  // namespace

namespace {

TEST_F(IlTarget, EntryDeclarationsBecomeKindSixExports) {
  Il()->exportDeclCount = 0;
  IrInst* d = IrInst::Create(159, *context);
  d->classData[0] = 12;  // register
  d->classData[1] = 3;   // slot
  d->SetOperandNumberType(0, 5, 0);
  d->ops[0].SetSelector(SchedWriteSel(0x3));
  g->entryBlock->AppendInstr(d);
  IrInst* dead = IrInst::Create(159, *context);
  g->entryBlock->AppendInstr(dead);
  dead->UnlinkFromBlock();
  Il()->PreSchedulePassC(g);
  ASSERT_EQ(Il()->exportDeclCount, 1u);
  const uint32_t* r = Il()->exportDecls[0];
  EXPECT_EQ(r[0], 6u);
  EXPECT_EQ(r[10], 3u);
  EXPECT_EQ(r[1], 12u);
  EXPECT_EQ(r[2], 5u);
  EXPECT_EQ(r[3], 0x3u);
}

TEST_F(IlTarget, UnguardedStreamOutputEmitsAreRefused) {
  context->graph = g;
  g->flags[0] |= 1u << 18;
  EXPECT_TRUE(Exits([&] { Il()->BuildPrologueEpilogue(2, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNotImplemented));
  g->flags[0] &= ~((1u << 18) | (1u << 19));
  EXPECT_FALSE(Exits([&] { Il()->BuildPrologueEpilogue(2, *context); }));
  context->graph = nullptr;
}

}  // namespace

namespace {

TEST_F(IlTarget, FloatCompareBranchUsesWAndTheOperandOrder) {
  context->graph = g;
  context->ActivateShaderGroup(0);
  struct Case {
    uint32_t relation, opcode;
    bool swapped;
  } cases[] = {{0, 38, false}, {1, 41, false}, {2, 39, true}, {3, 40, true}, {4, 39, false}, {5, 40, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.relation);
    IrInst* branch = Il()->BuildFloatCompareBranch(k.relation, 3, 0, nullptr, 4, 0, nullptr, g->entryBlock, *context);
    auto* cmp = static_cast<IrInst*>(g->entryBlock->instrs.tail.prev);
    if (cmp == g->entryBlock->endMarker) cmp = cmp->PrevInst();
    EXPECT_EQ(cmp->Opcode(), k.opcode);
    EXPECT_EQ(cmp->OperandRegNumber(1), k.swapped ? 4 : 3);
    EXPECT_EQ(cmp->OperandRegNumber(2), k.swapped ? 3 : 4);
    EXPECT_EQ(cmp->DestMask(), 0x00010101u) << "w only";
    EXPECT_EQ(branch->GetOperandSwizzle(1), kSelWWWW);
    EXPECT_EQ(branch->OperandReg(1), cmp->OperandReg(0));
  }
  context->graph = nullptr;
}

}  // namespace
