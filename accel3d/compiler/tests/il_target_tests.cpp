// The IL-output target's own answers and tables, and the if-arm swap every target runs.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "il_expansion.h"
#include "il_reader.h"
#include "il_tables.h"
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
  // A new context ready to translate, so that a test translating many programs stays in its arena.
  void FreshTranslation() {
    TearDown();
    SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    context->ActivateShaderGroup(0);
  }
  // Translates an IL stream into a new graph with an exit block; false when the translation
  // left through the error exit (the code in context->resultCode).
  bool TranslateStream(std::vector<uint32_t> stream, ShaderGraph** out) {
    ShaderGraph* graph = NewTestGraphWithEntry(*context);
    graph->exitBlock = IrBlock::New<ExitBlock>(*context);
    graph->InsertBlockBefore(&graph->blocks.tail, graph->exitBlock);
    context->graph = graph;
    context->freshCounter = 0x10000;
    stream.push_back(40);  // the end token: only it ends a program
    const bool translated =
        !Exits([&] { graph->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), *context)); });
    context->graph = nullptr;
    *out = graph;
    return translated;
  }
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

TEST_F(IlTarget, StreamOutputAndExportModeAreTheFirstInputViewsIlWords) {
  // The other views carry a record whose words say the opposite, and the hardware targets'
  // stream-out word is set: only the first view's second and third words count.
  ScCompileInput otherInput{};
  ScShaderState other{};
  other.valueA = 1;
  other.valueB = 1;
  otherInput.shaderState = &other;
  for (uint32_t v = 1; v < 4; ++v) handle.inputs[v] = &otherInput;
  state.streamOutEnabled = 1;
  g->shaderType = 0;
  context->graph = g;
  for (uint32_t word : {0u, 1u, 7u}) {
    state.valueB = word;
    state.valueA = word;
    EXPECT_EQ(Il()->HasStreamOutput(*context), word != 0) << word;
    EXPECT_EQ(Il()->ExportModeIsOne(*context), word == 1) << word;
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
  // No free-slot sets: a placed constant keeps its number instead of failing with no slot.
  for (int32_t kind : {13, 14, 15}) EXPECT_EQ(Il()->AllocFreeSlot(kind, 1, 7, false, *context), 7) << kind;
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

// A geometry program under stream output: ENTRY (code with emits) - EXIT.
struct EmitLimit : IlTarget {
  IrBlock* exit = nullptr;
  VirtualReg* Reg(int32_t n) { return g->regTable->FindOrCreate(0, n, 0); }
  IrInst* Append(uint32_t op, std::initializer_list<VirtualReg*> sources = {}) {
    IrInst* i = IrInst::Create(op, *context);
    i->sourceCount = 0;
    for (VirtualReg* r : sources) {
      const uint32_t k = ++i->sourceCount;
      i->EnsureOperand(k);
      i->BindOperandReg(k, r);
      i->SetOperandSwizzle(k, kSelIdentity);
    }
    g->entryBlock->AppendInstr(i);
    return i;
  }
  void SetUp() override {
    IlTarget::SetUp();
    context->graph = g;
    exit = IrBlock::New<ExitBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, exit);
    IrBlock::AddSuccessor(g->entryBlock, exit);
    g->programWords.maxEmitCount = 4;
    Il()->outputDeclCount = 2;
  }
  void TearDown() override {
    context->graph = nullptr;
    IlTarget::TearDown();
  }
  std::vector<IrBlock*> Blocks() const {
    std::vector<IrBlock*> v;
    for (IrListNode* n = g->blocks.head.next; n && n != &g->blocks.tail; n = n->next) v.push_back(static_cast<IrBlock*>(n));
    return v;
  }
  static std::vector<IrInst*> Code(IrBlock* b) {
    std::vector<IrInst*> v;
    for (IrListNode* n = b->startMarker->next; n && n != b->endMarker; n = n->next)
      if (!static_cast<IrInst*>(n)->IsLiteralDef()) v.push_back(static_cast<IrInst*>(n));
    return v;
  }
  static uint32_t Literal(const IrInst* i, uint32_t slot) {
    uint32_t values[4] = {};
    EXPECT_TRUE(i->SourceLiteralValues(slot, 0, false, values));
    return values[0];
  }
};

TEST_F(EmitLimit, EveryEmitIsGuardedByTheRunningOffset) {
  IrInst* work[4];
  IrInst* emits[3];
  IrInst* write = nullptr;
  for (uint32_t k = 0; k < 3; ++k) {
    work[k] = Append(17, {Reg(1), Reg(2)});
    if (k == 1) write = Append(272, {Reg(5), Reg(6)});
    emits[k] = Append(k == 2 ? 289 : 270);
  }
  work[3] = Append(17, {Reg(3), Reg(4)});
  g->flags[0] |= 1u << 19;
  ASSERT_FALSE(Exits([&] { Il()->BuildPrologueEpilogue(2, *context); })) << context->resultCode << " " << context->resultValue;

  auto entry = Code(g->entryBlock);
  ASSERT_GE(entry.size(), 3u);
  IrInst* init = entry[0];
  EXPECT_EQ(init->Opcode(), 48u);
  EXPECT_EQ(init->DestMask(), kMaskOnlyX);
  EXPECT_EQ(Literal(init, 1), 0u) << "the offset starts at 0";
  VirtualReg* offset = init->OperandReg(0);
  EXPECT_EQ(entry[1], work[0]);
  EXPECT_EQ(entry[2]->Opcode(), 207u);
  EXPECT_EQ(entry[2]->OperandReg(1), offset);
  EXPECT_EQ(Literal(entry[2], 2), 8u) << "stride 2 times 4 vertices";

  // ENTRY, then per emit H T1 K J T2, then EXIT.
  auto blocks = Blocks();
  ASSERT_EQ(blocks.size(), 2u + 3u * 5u);
  IrBlock* before = g->entryBlock;
  for (uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(blocks[1 + 5 * k]->IsIfHeader());
    auto* h = static_cast<IfHeaderBlock*>(blocks[1 + 5 * k]);
    IrBlock *t1 = blocks[2 + 5 * k], *e = blocks[3 + 5 * k], *j = blocks[4 + 5 * k], *t2 = blocks[5 + 5 * k];
    EXPECT_EQ(h->thenArm, t1);
    EXPECT_EQ(h->elseArm, e);
    EXPECT_EQ(h->footer, j);
    EXPECT_TRUE(j->IsIfFooter());
    EXPECT_EQ(h->condition->Opcode(), 135u);
    EXPECT_EQ(h->condition->classData[0], 6u);
    EXPECT_EQ(h->condition->OperandReg(1), entry[2]->OperandReg(0)) << "the branch reads the compare";
    auto arm = Code(t1);
    ASSERT_EQ(arm.size(), 2u);
    EXPECT_EQ(arm[0], emits[k]);
    EXPECT_EQ(arm[1]->Opcode(), 199u);
    EXPECT_EQ(arm[1]->OperandReg(0), offset);
    EXPECT_EQ(Literal(arm[1], 2), 2u);
    auto rest = Code(t2);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0], work[k + 1]) << "the code after the emit follows the join";
    EXPECT_EQ(before->Successor(0), h);
    EXPECT_EQ(h->SuccessorCount(), 2u);
    EXPECT_EQ(t1->Successor(0), j);
    EXPECT_EQ(e->Successor(0), j);
    EXPECT_EQ(j->Successor(0), t2);
    EXPECT_EQ(h->nestLevel, g->entryBlock->nestLevel);
    before = t2;
  }
  EXPECT_EQ(before->Successor(0), exit);
  EXPECT_EQ(exit->PredecessorCount(), 1u);
  EXPECT_EQ(write->sourceCount, 3u);
  EXPECT_EQ(write->OperandReg(2), offset) << "the write addresses the current vertex";
  EXPECT_EQ(write->OperandReg(3), Reg(6));
  EXPECT_EQ(write->GetOperandSwizzle(3), kSelXXXX);
}

// Through the hook the IR build calls after translation.
TEST_F(EmitLimit, AProgramWithoutEmitsStillGetsTheOffset) {
  Append(17, {Reg(1), Reg(2)});
  g->flags[0] |= 1u << 18;
  Il()->AfterTranslate(0, *context);
  EXPECT_EQ(Code(g->entryBlock).size(), 1u) << "only geometry programs are guarded";
  Il()->AfterTranslate(2, *context);
  auto entry = Code(g->entryBlock);
  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry[0]->Opcode(), 48u);
  EXPECT_EQ(Literal(entry[0], 1), 0u);
  EXPECT_EQ(Blocks().size(), 2u);
  // Without emits inside an if or a loop nothing changes.
  g->flags[0] &= ~((1u << 18) | (1u << 19));
  Il()->AfterTranslate(2, *context);
  EXPECT_EQ(Code(g->entryBlock).size(), 2u);
}

}  // namespace

namespace {

TEST_F(IlTarget, FloatCompareBranchComparesXInWAndKeepsTheOperandOrder) {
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
    // ifc compares x: the w lane reads component x, or what the token selects for x.
    EXPECT_EQ(cmp->GetOperandSwizzle(1), kSelReplicateX);
    EXPECT_EQ(cmp->GetOperandSwizzle(2), kSelReplicateX);
  }
  // r3.yzwx against r4: the compare's w lane reads r3.y.
  const uint32_t token[2] = {4u << 16 | 3 | IlToken::kModifier, 1 | 2u << 4 | 3u << 8};
  Il()->BuildFloatCompareBranch(1, 3, 0, token, 4, 0, nullptr, g->entryBlock, *context);
  auto* cmp = static_cast<IrInst*>(g->entryBlock->instrs.tail.prev);
  if (cmp == g->entryBlock->endMarker) cmp = cmp->PrevInst();
  EXPECT_EQ(cmp->GetOperandSwizzle(1) >> 24, 1u);
  EXPECT_EQ(cmp->GetOperandSwizzle(2) >> 24, 0u);
  context->graph = nullptr;
}

}  // namespace

namespace {

// The IL target's own expansion rows: the programs it has are the ones the expansion tests prove
// (il_program_data_tests.cpp), and everything they build is IR the IL records carry back.
TEST_F(IlTarget, OwnExpansionRowsBuildOnlyIrTheRecordsCarry) {
  struct Row {
    uint32_t il, sources, control;
    const IlExpansionProgram* program;
  };
  std::vector<Row> rows = {{6, 0, 0, IlStandardProgram(6)},
                           {46, 1, 0, IlStandardProgram(46)},
                           {18, 1, 0, IlAltProgram(IlProgramSet::IlOutput, 18)},
                           {88, 1, 0, IlAltProgram(IlProgramSet::IlOutput, 88)},
                           {89, 1, 0, IlAltProgram(IlProgramSet::IlOutput, 89)},
                           {100, 3, 0, IlAltProgram(IlProgramSet::IlOutput, 100)},
                           {51, 0, 0, nullptr},
                           {55, 1, 0, nullptr},
                           {130, 1, 0, nullptr},
                           {131, 1, 0, nullptr}};
  // cmp_relop against 0 and (control bit 22) against 0.5; its value test covers every relation.
  for (uint32_t control : {0u, 0x45u}) rows.push_back({13, 3, control, IlAltProgram(IlProgramSet::IlOutput, 13)});
  ASSERT_NE(rows.back().program, nullptr);
  // The standard rows that multiply, in the target's own forms (IR 183 for IR 52); ln through its
  // sub-program table.
  for (uint32_t il : {19u, 36u, 44u, 63u, 92u}) {
    rows.push_back({il, il == 44 || il == 92 ? 1u : il == 63 ? 3u : 2u, 0, IlAltProgram(IlProgramSet::IlOutput, il)});
    ASSERT_NE(rows.back().program, nullptr) << il;
  }
  rows.push_back({58, 1, 0, IlStandardProgram(58)});
  // reflect through the target's sub-program table, over b.b (control bit 16). The plain form,
  // like nrm in its first mode, builds IR 27 (dp3): the records carry it (IL 35, w select 0.0)
  // but the target's accepted opcodes leave it out, so that form is not listed here.
  rows.push_back({82, 2, 1, IlStandardProgram(82)});
  EXPECT_EQ(Il()->subprograms, IlOutputSubprograms());
  IrToIlTable back;
  back.Build();
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "IL " << r.il << " control " << r.control);
    FreshTranslation();
    ASSERT_NE(r.il == 51 || r.il == 55 || r.il >= 130, r.program != nullptr);
    const IlOpRow& row = Il()->ilOpTable[r.il];
    EXPECT_EQ(row.category, uint32_t(kIlCatExpansion));
    EXPECT_EQ(row.expansion, r.program);
    if (r.il == 6) continue;  // a break needs its loop: the flow tests build it
    std::vector<uint32_t> stream = {0, 0x200, r.il | r.control << 16};
    stream.push_back(4u << 16 | 0);
    for (uint32_t k = 0; k < r.sources; ++k) stream.push_back(4u << 16 | (1 + k));
    ShaderGraph* graph = nullptr;
    const bool translated = TranslateStream(stream, &graph);
    if (!r.program) {
      EXPECT_FALSE(translated);
      EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
      continue;
    }
    EXPECT_TRUE(translated) << context->resultCode;
    uint32_t built = 0;
    for (IrListNode* bn = graph->blocks.head.next; bn && bn != &graph->blocks.tail; bn = bn->next) {
      auto* b = static_cast<IrBlock*>(bn);
      for (IrListNode* n = b->startMarker ? b->startMarker->next : nullptr; n && n != b->endMarker; n = n->next) {
        auto* i = static_cast<IrInst*>(n);
        if (!i->TestFlag(kInstLinked) || i->IsLiteralDef()) continue;
        ++built;
        EXPECT_GE(back.IlOpcode(int32_t(i->Opcode())), 0) << "IR " << i->Opcode() << " has no IL row";
        EXPECT_EQ(Il()->HwRow(i->Opcode())->hwOpcode, 0) << "IR " << i->Opcode() << " is not accepted";
      }
    }
    EXPECT_GT(built, 0u);
  }
}

}  // namespace

namespace {

// An if comparing with an indexed temporary (x0[r5.z + 3]): the read lands in a fresh temporary,
// numbered above what an IL token holds, so the if's program, which binds from the tokens, read
// temporary 0 instead. Nothing may read temporary 0, which the program never names.
TEST_F(IlTarget, AnIfOnAnIndexedReadComparesTheRead) {
  constexpr uint32_t kRel2 = 2u << 23, kImm = 1u << 26;
  FreshTranslation();
  const std::vector<uint32_t> stream = {0, 0x200, 52 | 3u << 16, 4u << 16 | 1, 33u << 16 | kRel2 | kImm, 4u << 16 | 5,
                                        0x2222, 3, 41};
  ShaderGraph* graph = nullptr;
  const bool translated = TranslateStream(stream, &graph);
  ASSERT_TRUE(translated) << context->resultCode;
  uint32_t compares = 0;
  for (IrListNode* bn = graph->blocks.head.next; bn && bn != &graph->blocks.tail; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    for (IrListNode* n = b->startMarker ? b->startMarker->next : nullptr; n && n != b->endMarker; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (!i->TestFlag(kInstLinked)) continue;
      compares += i->Opcode() >= 38 && i->Opcode() <= 41;
      for (uint32_t k = 1; k <= i->sourceCount; ++k)
        EXPECT_FALSE(i->OperandRegType(k) == 0 && i->OperandRegNumber(k) == 0)
            << "IR " << i->Opcode() << " source " << k << " reads temporary 0";
    }
  }
  EXPECT_EQ(compares, 1u);
}

}  // namespace

namespace {

// An if comparing with an indexed temporary read through the loop counter (x0[aL]): the read
// becomes an element register addressed from the counter, which no IL token names, so the if's
// program, binding from the token, compared the array's base on every trip. The compare must
// read a copy of the counter-addressed read.
TEST_F(IlTarget, AnIfOnAnIndexedTemporaryThroughTheLoopCounterComparesTheTripsElement) {
  constexpr uint32_t kRelLoop = 1u << 23, kIlTypeIndexedTemp = 30;
  constexpr int32_t kLoopTempRead = 30, kLoopTempAddress = 78, kLoopCounter = 44;
  constexpr uint32_t kMov = 48;
  FreshTranslation();
  // i0 = (4, 0, 1); loop i0: if x0[aL].x > r1.x ... endif; endloop.
  const std::vector<uint32_t> stream = {0,  0x200, 28, 2u << 16, 4, 0, 1, 0, 62, 2u << 16, 52 | 3u << 16,
                                        kIlTypeIndexedTemp << 16 | kRelLoop, 1u << 16, 4u << 16 | 1, 41, 42};
  ShaderGraph* graph = nullptr;
  const bool translated = TranslateStream(stream, &graph);
  ASSERT_TRUE(translated) << context->resultCode;
  // The read is recorded apart from the flag word: its bit 0x40 would keep use lists in the pass
  // arena, which the next step rewinds.
  EXPECT_TRUE(graph->readsLoopIndexedTemp);
  EXPECT_FALSE(graph->KeepsUseLists());
  const int32_t arrayType = graph->TargetTableEntry(kIlTypeIndexedTemp);
  std::map<const VirtualReg*, const IrInst*> copies;  // moves by destination
  std::vector<const IrInst*> compares, addresses, elementWrites;
  for (IrListNode* bn = graph->blocks.head.next; bn && bn != &graph->blocks.tail; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    for (IrListNode* n = b->startMarker ? b->startMarker->next : nullptr; n && n != b->endMarker; n = n->next) {
      auto* i = static_cast<IrInst*>(n);
      if (!i->TestFlag(kInstLinked)) continue;
      if (i->Opcode() >= 38 && i->Opcode() <= 41) compares.push_back(i);
      if (i->Opcode() == 127 && i->OperandRegType(0) == kLoopTempAddress) addresses.push_back(i);
      if (i->Opcode() == kMov && i->OperandReg(0)) copies[i->OperandReg(0)] = i;
      if (i->OperandRegType(0) == kLoopTempRead) elementWrites.push_back(i);
      for (uint32_t k = 1; k <= i->sourceCount; ++k)
        EXPECT_NE(i->OperandRegType(k), arrayType) << "IR " << i->Opcode() << " source " << k << " reads the array";
    }
  }
  ASSERT_EQ(compares.size(), 1u);
  ASSERT_EQ(addresses.size(), 1u);
  // The element address comes from the counter, offset by element 0.
  const IrInst* address = addresses[0];
  EXPECT_EQ(address->OperandRegType(1), kLoopCounter);
  EXPECT_EQ(address->OperandReg(0)->recordedNumber, 0);
  const int32_t element = address->OperandRegNumber(0);
  // The element's read as this target keeps it: the register itself, or the temporary that the
  // target writes back into it.
  auto isElementRead = [&](const IrInst* copy) {
    if (copy->OperandRegType(1) == kLoopTempRead) return copy->OperandRegNumber(1) == element;
    for (const IrInst* w : elementWrites)
      if (w->OperandRegNumber(0) == element && w->OperandReg(1) == copy->OperandReg(1)) return true;
    return false;
  };
  uint32_t readsElement = 0;
  for (uint32_t k = 1; k <= compares[0]->sourceCount; ++k) {
    auto copy = copies.find(compares[0]->OperandReg(k));
    if (copy != copies.end()) readsElement += isElementRead(copy->second);
  }
  EXPECT_EQ(readsElement, 1u) << "the compare reads the trip's element once";
}

}  // namespace

namespace {

// A read of an input through the loop counter (v[aL + 1]) is recorded in its own graph field: the
// flag word's bit 0x4 means "in SSA form", and set during translation it made every later build
// step bind sources as SSA definitions.
TEST_F(IlTarget, AnInputReadThroughTheLoopCounterLeavesTheGraphOutOfSsaForm) {
  constexpr uint32_t kRelLoop = 1u << 23, kIlTypeVertexInput = 5;
  FreshTranslation();
  // i0 = (4, 0, 1); loop i0: mov r1, v[aL + 1]; endloop.
  const std::vector<uint32_t> stream = {0,  0x200, 28, 2u << 16, 4, 0, 1, 0, 62, 2u << 16,
                                        71, 4u << 16 | 1, kIlTypeVertexInput << 16 | kRelLoop | 1, 1u << 16, 42};
  ShaderGraph* graph = nullptr;
  const bool translated = TranslateStream(stream, &graph);
  ASSERT_TRUE(translated) << context->resultCode;
  EXPECT_TRUE(graph->readsLoopIndexedInput);
  EXPECT_FALSE(graph->InSsa());
}

}  // namespace
