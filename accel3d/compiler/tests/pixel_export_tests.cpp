// Output finishing by shader type and the registers of pixel-shader exports: the order of the held
// kinds, fixed exports, the special-export indices and their declarations, and the two failures.
#include <vector>

#include "chip_gen.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "program_info.h"
#include "test_support.h"

namespace {

// One DeclareExport call as the target received it. The push_back below fills it by position, so
// the field order has to match the braces there: index, value, mask, flagBits, kindWord.
struct Declared {
  uint32_t index, value, mask, flagBits;
  int32_t kindWord;
};

// A target whose limits are plain fields that a test sets. The overrides return a field or note
// the call, so AssignPixelExports runs against chosen numbers.
struct PixelExportTarget : ChipInfoGen1 {
  bool indexed = false;
  uint32_t fixedIndexCount = 0;
  uint32_t specialLimit = 33;
  uint32_t usable = 8;
  uint32_t prepared = 0;
  std::vector<Declared> declared;
  uint32_t vertexFinished = 0, finished = 0;
  bool recordDecls = false;  // hand the declarations on to the target's own records as well

  bool HasIndexedExports() const override { return indexed; }
  uint32_t FixedExportIndexCount() const override { return fixedIndexCount; }
  uint32_t SpecialExportLimit(CompileContext&) const override { return specialLimit; }
  uint32_t UsableRegisterCount(CompileContext&) const override { return usable; }
  // Sums the list sizes and does not count calls, so a value of 1 means one export in total was
  // handed over.
  void PrepareSpecialExports(GrowArray* list, CompileContext&) override { prepared += list->size; }
  void DeclareExport(uint32_t index, int32_t kindWord, uint32_t value, uint32_t sel, uint32_t flagBits,
                     uint32_t mask, uint32_t word, uint32_t channels, ShaderGraph* g) override {
    declared.push_back({index, value, mask, flagBits, kindWord});
    if (recordDecls) ChipInfoGen1::DeclareExport(index, kindWord, value, sel, flagBits, mask, word, channels, g);
  }
  // Keeps the position among the finishing calls: 1 means that this hook ran before FinishExports.
  // The increment counts the call itself as well, so a vertex shader ends with finished at 2.
  void FinishVertexExports(ShaderGraph*) override { vertexFinished = ++finished; }
  void FinishExports(ShaderGraph*) override { ++finished; }
};

struct PixelExportRegisters : TargetFixture<PixelExportTarget> {
  ShaderGraph* g = nullptr;
  uint32_t exportOpcode = 0;

  // Tests also call this by hand after TearDown to get a fresh graph, so it puts the capability
  // bit, usable and declared back. It does not touch indexed and fixedIndexCount; a test that
  // needs them sets them again after the call.
  void SetUp() override {
    TargetFixture::SetUp();
    // With this bit set a fixed export may lie at or above the usable count, and that range
    // failure would not occur.
    target.capabilityFlags &= ~0x8000u;
    target.usable = 8;
    target.declared.clear();
    g = NewTestGraphWithEntry(*context);
    g->shaderType = 1;
    g->unusedRegs = BitVector::Create(64, context->ShaderArena());
    for (uint32_t r = 0; r < 64; ++r) g->unusedRegs->Set(r);
    // Takes the first opcode above 0 whose descriptor carries the flag, so the tests depend on no
    // opcode number. Zero doubles as not found, which the assertion after the loop catches.
    for (uint32_t n = 0; n < 473 && !exportOpcode; ++n)
      if (const OpcodeInfo* d = context->OpcodeInfoOf(n); d && d->Has(kFb2, 0x10)) exportOpcode = n;
    ASSERT_NE(exportOpcode, 0u);
  }
  IrInst* Export(uint32_t kind) {
    IrInst* x = IrInst::Create(exportOpcode, *context);
    x->defFlag = 1;
    // Starts as register type 6, number 0, so a test can tell that assignment ran: it turns the
    // type into 0 for an ordinary export and 102 for a special one.
    x->SetOperandNumberType(0, 0, 6);
    x->SetOperandSwizzle(0, kSelAllWritten);
    x->classData[5] = kind;
    g->entryBlock->AppendInstr(x);
    x->SetFlag(kInstLinked);
    return x;
  }
  IrInst* Fixed(uint32_t kind, int32_t reg) {
    IrInst* x = Export(kind);
    x->SetOperandNumberType(0, reg, 0);
    // This flag marks the number as already chosen. Assignment sets the same flag on exports it
    // numbers itself, which the tests read as proof that a register was given.
    x->SetFlag(kInstFixedB);
    return x;
  }
  // Component c carries a semantic: top byte set, third byte and value as given.
  static void Semantic(IrInst* x, uint32_t c, uint8_t third, uint16_t value) { x->SetChannelWordFull(c, 1, third, value); }
  uint32_t Assign() { return target.AssignPixelExports(g); }
  uint32_t FailureCode() { return Exits([&] { Assign(); }) ? context->resultCode : 0; }
};

// Kinds 5 and 7 take registers 0 and 1 in block order. The held ones follow as 27, 39, 20 with 2,
// 3, 4, although kind 20 was appended first.
TEST_F(PixelExportRegisters, HeldKindsFollowTheOrdinaryExportsAndKind20IsLast) {
  IrInst* last = Export(20);
  IrInst* early27 = Export(27);
  IrInst* ordinary = Export(5);
  IrInst* late27 = Export(27);
  IrInst* depth = Export(39);
  IrInst* second = Export(7);
  Export(103);
  EXPECT_EQ(Assign(), 5u);
  EXPECT_EQ(target.prepared, 1u);
  EXPECT_EQ(ordinary->OperandRegNumber(0), 0);
  EXPECT_EQ(second->OperandRegNumber(0), 1);
  EXPECT_EQ(late27->OperandRegNumber(0), 2) << "the later kind-27 export replaces the earlier one";
  EXPECT_EQ(depth->OperandRegNumber(0), 3);
  EXPECT_EQ(last->OperandRegNumber(0), 4);
  EXPECT_FALSE(early27->TestFlag(kInstFixedB)) << "the replaced export gets no register";
  for (IrInst* x : {ordinary, second, late27, depth, last}) {
    EXPECT_TRUE(x->TestFlag(kInstFixedB));
    EXPECT_EQ(x->OperandRegType(0), 0);
  }
  EXPECT_EQ(g->highestExportRegister, 4);
  EXPECT_EQ(g->exportRegisterMask, 0x1Fu);
}

// The search for b goes on from a's register, not from the fixed 6: 1 is marked used, so b gets 2.
// The mask does include the fixed one: bits 0, 2 and 6 give 0x45.
TEST_F(PixelExportRegisters, AFixedExportKeepsItsRegisterAndTheSearchPosition) {
  g->MarkPhysRegUsed(1);
  IrInst* a = Export(5);
  IrInst* fixed = Fixed(5, 6);
  IrInst* b = Export(5);
  Assign();
  EXPECT_EQ(a->OperandRegNumber(0), 0);
  EXPECT_EQ(fixed->OperandRegNumber(0), 6);
  EXPECT_EQ(b->OperandRegNumber(0), 2) << "register 1 was taken before";
  EXPECT_EQ(g->exportRegisterMask, 0x45u);
  EXPECT_FALSE(g->IsPhysRegUnused(0));
  EXPECT_FALSE(g->IsPhysRegUnused(2));
  EXPECT_TRUE(g->IsPhysRegUnused(6)) << "a fixed export marks nothing";
}

TEST_F(PixelExportRegisters, RegistersOutsideTheUsableOnesFailWithCode20) {
  target.usable = 2;
  Export(5);
  Export(5);
  Export(5);
  EXPECT_EQ(FailureCode(), uint32_t(kIcRegisterRange)) << "no free register is left for the third";
  TearDown();
  SetUp();
  Fixed(5, 8);
  EXPECT_EQ(FailureCode(), uint32_t(kIcRegisterRange)) << "a fixed export at the usable count";
  TearDown();
  SetUp();
  Fixed(5, -1);
  EXPECT_EQ(FailureCode(), uint32_t(kIcRegisterRange)) << "a negative fixed number";
  TearDown();
  SetUp();
  // Has to come after SetUp, which clears this bit.
  target.capabilityFlags |= 0x8000;
  IrInst* x = Fixed(5, 8);
  EXPECT_EQ(FailureCode(), 0u) << "the target lets exports lie above the usable registers";
  EXPECT_EQ(x->OperandRegNumber(0), 8);
}

// Special exports count their indices from 0 in register type 102. The second one carries no
// semantic and still uses up index 1, but adds no declaration.
TEST_F(PixelExportRegisters, SpecialExportsTakeRunningIndicesAndDeclareEachSemanticOnce) {
  target.indexed = true;
  IrInst* a = Export(23);
  Semantic(a, 0, 3, 9);
  Semantic(a, 1, 3, 9);  // the same pair: one declaration covers x and y
  Semantic(a, 2, 4, 1);
  a->classData[10] = 0x2 | 0x8;  // bits 1 and 3 of the flag word
  IrInst* b = Export(24);
  IrInst* plain = Export(5);
  Semantic(plain, 0, 3, 2);  // a semantic alone makes no special export
  Assign();
  EXPECT_EQ(a->OperandRegType(0), 102);
  EXPECT_EQ(a->OperandRegNumber(0), 0);
  EXPECT_EQ(b->OperandRegType(0), 102);
  EXPECT_EQ(b->OperandRegNumber(0), 1);
  EXPECT_EQ(plain->OperandRegType(0), 0);
  ASSERT_EQ(target.declared.size(), 2u) << "only the semantics of special exports are declared";
  EXPECT_EQ(target.declared[0].mask, 0x3u);
  EXPECT_EQ(target.declared[0].value, 9u);
  EXPECT_EQ(target.declared[0].kindWord, ShaderGraph::ConstTableWord(3));
  // Bit 3 of the flag word lands in bit 1 and bit 1 in bit 3, so 0x2 | 0x8 comes out as 0xA.
  EXPECT_EQ(target.declared[0].flagBits, 0xAu) << "bits 0, 3, 2, 1 in that order";
  EXPECT_EQ(target.declared[1].mask, 0x4u);
}

// A pixel shader's special export reaches the export records that the program information copies:
// its semantic as the kind, the semantic value as the register, the export word as the second index.
// Which exports take the special path: kinds 23 to 26 always, 27 by the target, 41 by the
// semantic codes of the components it writes.
TEST_F(PixelExportRegisters, TheExportKindDecidesTheSpecialPath) {
  struct Row {
    uint32_t kind;
    uint8_t code;       // semantic code of component y; the others carry code 0
    bool writesY;
    bool special;
  };
  const Row rows[] = {
      {22, 3, true, false}, {23, 0, true, true},  {26, 0, true, true},  {27, 0, true, false},
      {5, 3, true, false},  {41, 9, true, false}, {41, 20, true, false}, {41, 25, true, false},
      {41, 3, true, true},  {41, 22, true, true}, {41, 3, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << r.kind << " code " << int(r.code));
    IrInst* x = Export(r.kind);
    for (uint32_t c = 0; c < 4; ++c) x->SetChannelWordFull(c, 1, c == 1 ? r.code : 0, 0);
    // A selector byte of 1 in the destination means not written, so the semantic code on y no
    // longer counts and the last kind 41 row turns ordinary.
    if (!r.writesY) x->ops[0].selector[1] = 1;
    EXPECT_EQ(x->NeedsSpecialExport(), r.special);
  }
  ChipInfoGen2 second;
  ChipInfo* saved = context->target;
  // The decision for kind 27 is read from the context's target, so the test swaps in a
  // second-generation one. The old pointer must be put back before the local target goes out of
  // scope, or the context would keep a dangling one.
  context->target = &second;
  EXPECT_TRUE(Export(27)->NeedsSpecialExport()) << "the later generations write kind 27 specially";
  context->target = saved;
  IrInst* notExport = IrInst::Create(47, *context);
  notExport->classData[5] = 23;
  EXPECT_FALSE(notExport->NeedsSpecialExport());
}

TEST_F(PixelExportRegisters, ASpecialExportIsRecordedAmongTheExportDeclarations) {
  target.indexed = true;
  target.recordDecls = true;
  target.exportDeclCount = 0;
  IrInst* a = Export(24);
  Semantic(a, 0, 3, 9);
  Semantic(a, 1, 3, 9);
  a->classData[10] = 0x1 | 0x4;  // flag-word bits 0 and 2: the flag and the word f
  a->classData[6] = 2;           // the export word
  Assign();
  ASSERT_EQ(target.exportDeclCount, 1u);
  const uint32_t* d = target.exportDecls[0];
  EXPECT_EQ(d[kDeclKind], uint32_t(ShaderGraph::ConstTableWord(3)));
  EXPECT_EQ(d[kDeclReg], 9u);
  EXPECT_EQ(d[kDeclSecondIndex], 2u);
  EXPECT_EQ(d[kDeclComponentMask], 0x3u);
  EXPECT_EQ(d[kDeclInUse], 1u);
  // The record holds this flag inverted: bit 0 of the flag word is 1, so the field is 0.
  EXPECT_EQ(d[kDeclFlagZero], 0u) << "the flag is set";
  EXPECT_EQ(d[kDeclWordF], 1u);
  EXPECT_EQ(d[kDeclWordE], 0u);
  EXPECT_EQ(d[kDeclWordG], 0u);
  EXPECT_EQ(d[kDeclSemanticIndex], 0u) << "special index 0 in all four bytes";
}

// With a fixed index count of 1 the export's number is its semantic value and not a running index.
// The limit is 33, so 32 is the last value that fits and 33 fails.
TEST_F(PixelExportRegisters, AFixedSpecialIndexAtTheLimitFailsWithCode1) {
  target.indexed = true;
  target.fixedIndexCount = 1;
  IrInst* a = Export(23);
  Semantic(a, 1, 3, 32);
  Assign();
  EXPECT_EQ(a->OperandRegNumber(0), 32);
  TearDown();
  SetUp();
  target.indexed = true;
  target.fixedIndexCount = 1;
  Semantic(Export(23), 0, 3, 33);
  EXPECT_EQ(FailureCode(), uint32_t(kIcLimitReached));
}

// The second number of a row is how many finishing hooks run. The pixel row has to come first:
// each round adds one export to the same graph, and at that point there is exactly one to number,
// so the highest register stays 0.
TEST_F(PixelExportRegisters, ExportsAreFinishedByShaderType) {
  const uint32_t want[][2] = {{1, 0}, {0, 2}, {5, 1}, {2, 0}, {3, 0}};
  for (const auto& row : want) {
    target.finished = target.vertexFinished = 0;
    g->shaderType = row[0];
    Export(5);
    g->FinishOutputs();
    EXPECT_EQ(target.finished, row[1]) << row[0];
    if (row[0] == 0) {
      EXPECT_EQ(target.vertexFinished, 1u) << "vertex exports first";
    }
  }
  EXPECT_EQ(g->highestExportRegister, 0) << "only the pixel shader's export got a register";
}

}  // namespace
