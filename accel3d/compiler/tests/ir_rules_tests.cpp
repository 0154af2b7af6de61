// The hardware targets' IR rules: the temporary budget, output shifts, literal classes, the
// declaration opcode, input sources, streams and the trigonometric argument scale.
#include <cstring>
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "program_info.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// A handle whose input views name a state record the test sets, with a graph for its words.
struct RuleHandle {
  // Declared ahead of the handle so that it outlives it: the handle's blocks come from this
  // allocator, and the destructor body still reads its live list.
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ScCompileInput input{};
  ScShaderState state{};
  ScCompileOutput output{};
  ShaderGraph* graph = nullptr;

  // The views take the addresses of members of this object, so it must stay where it was built.
  // Tests change state after construction and the target sees the change through these pointers.
  RuleHandle(uint32_t kind, uint32_t shaderType = 0) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr) << kind;
    input.shaderState = &state;
    // One record stands behind each view, so a test that needs two inputs to differ has to repoint
    // a view itself, as the input base test does with inputs[1].
    for (auto& view : h->inputs) view = &input;
    for (auto& view : h->outputs) view = &output;
    C().handle = h;
    C().output = &output;
    C().SetOptionDefaults();
    graph = NewTestGraph(C());
    graph->shaderType = shaderType;
  }
  ~RuleHandle() {
    C().graph = nullptr;
    ScCompilerDestroy(h);
    // This check can only follow the destroy, because the handle's own blocks are live until then.
    // It makes each test that builds a handle a leak test as well, including those whose compile
    // left through an exception.
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  CompileContext& C() { return *h->context; }
  ChipInfoGen1* T() { return dynamic_cast<ChipInfoGen1*>(h->context->target); }
  // The cast gives null when the target is of another class, so this is called only in tests that
  // create kind 11 or 12.
  ChipInfoGen2* T2() { return dynamic_cast<ChipInfoGen2*>(h->context->target); }
  // The limit, or the internal code the compile left with (as a negative number).
  int32_t Limit() {
    // Folding the failure into the return value lets a single signed column in the tables hold
    // either outcome: a positive number is a limit, a negative one is the result code negated.
    try {
      return T()->TempRegisterLimit(C());
    } catch (CompileExit&) {
      return -int32_t(C().resultCode);
    }
  }
};

// Comparing bit patterns is stricter than comparing floats: it tells 0.0 from -0.0 and lets a NaN
// equal itself. The copy through memcpy avoids reading a float through an integer pointer.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Each row gives the wavefront size w, the waves per group d, the budget and the ring settings.
// The ring's share comes off the budget before the division by d, and both divisions truncate.
TEST(TempRegisterLimit, RingShadersReserveTheirShareOfThePool) {
  struct Row {
    uint32_t kind, wave, waves, budget;
    uint32_t ring, ringFixed;
    int32_t limit;
  };
  // In the first row 1024 / 64 / 2 reserves 8, leaving 192 for two waves, so 96 each. With a
  // wavefront of 48, 1024 / 48 is 21 and 21 / 2 is 10, so the limit is 190 / 2 = 95. A fixed ring
  // gives 199 / 2, which truncates to 99.
  const Row rows[] = {
      // kind 8: (200 - 1024 / w / d) / d
      {8, 64, 2, 200, 1, 0, (200 - 8) / 2},
      {8, 32, 4, 200, 1, 0, (200 - 8) / 4},
      {8, 16, 2, 200, 1, 0, (200 - 32) / 2},
      {8, 64, 4, 200, 1, 0, (200 - 4) / 4},
      {8, 48, 2, 200, 1, 0, (200 - 10) / 2},  // an odd wavefront still divides
      // kind 5 reserves from 768 (no pool: the item size must be 0 to keep the share);
      // a fixed ring reserves one register
      {5, 64, 2, 200, 1, 0, (200 - 6) / 2},
      {5, 64, 2, 200, 2, 0, (200 - 1) / 2},
      {8, 64, 2, 200, 1, 1, (200 - 1) / 2},
      // no ring, one wave, or a later generation: the budget per wave
      {8, 64, 2, 200, 0, 0, 100},
      {8, 64, 1, 100, 1, 0, 100},
      {11, 64, 2, 200, 1, 0, 100},
      // the file caps the budget: 128 less the two clause temporaries
      {8, 64, 1, 4096, 0, 0, 126},
  };
  for (const Row& r : rows) {
    RuleHandle t(r.kind);
    t.state.wavefrontSize = r.wave;
    t.state.gprBudget = r.budget;
    GraphProgramWords& w = t.graph->programWords;
    // The number of waves reaches the target only as this product, so the target has to get it
    // back from the group size and the wavefront size.
    t.graph->threadsPerGroup = r.wave * r.waves;
    w.ringFlags[0] = r.ring != 0;
    // For kind 5 the ring column carries two facts, presence and item size: 1 gives size 0 and 2
    // gives size 1. The subtraction is unsigned, so a kind 5 row must not use 0 there.
    w.ringItemSize = r.kind == 5 ? r.ring - 1 : 1;  // ring column 2: a ring of one-register items
    w.ringFixed = int32_t(r.ringFixed);
    EXPECT_EQ(t.Limit(), r.limit) << "kind " << r.kind << " wave " << r.wave << " waves " << r.waves;
  }
}

// The words here come from outside the compiler, so the rows probe both sides of each bound.
// Reserving 6 of 128 registers and two clause temporaries leaves 120, while reserving 126 leaves
// exactly none and must fail, not return 0.
TEST(TempRegisterLimit, DriverWordsThatCannotFitFailTheCompile) {
  struct Row {
    uint32_t reserved, budget, reservedTemps;
    int32_t result;
  };
  const Row rows[] = {
      {6, 256, 0, 120},
      {126, 256, 0, -int32_t(kIcInternalCheck)},  // nothing left beside the clause temporaries
      {129, 256, 0, -int32_t(kIcNoTableEntry)},   // past the 7-bit register fields
      {0xFFFFFFF0u, 256, 0, -int32_t(kIcNoTableEntry)},
      {0, 0, 0, 126},  // no budget stated: the file less the clause temporaries
      {0, 10, 12, -int32_t(kIcInternalCheck)},
  };
  for (const Row& r : rows) {
    RuleHandle t(8);
    t.state.reservedRegs = r.reserved;
    t.state.gprBudget = r.budget;
    t.graph->programWords.reservedTemps = r.reservedTemps;
    int32_t got = t.Limit();
    EXPECT_EQ(got, r.result) << r.reserved << " " << r.budget;
    // Independent of the table: whatever a row expects, a limit above the 128 registers of the
    // file is wrong. Negated codes pass this trivially.
    EXPECT_LE(got, 128);
  }
}

// Three separate reasons to refuse are covered: a shift outside -1 to 2, opcode 333 whatever the
// shift, and a hardware row with flag bit 11, 14 or 15 set, which refuses even a shift of 0.
TEST(IrRules, OutputShiftsByRangeOpcodeAndFlags) {
  RuleHandle t(5);
  for (int32_t shift : {-2, -1, 0, 2, 3})
    EXPECT_EQ(t.T()->CanApplyOutputShift(shift, 17, t.C()), shift >= -1 && shift <= 2) << shift;
  for (int32_t shift = -1; shift <= 2; ++shift) EXPECT_FALSE(t.T()->CanApplyOutputShift(shift, 333, t.C()));
  uint32_t refused = 0;
  for (uint32_t op = 0; op < kOpcodeHwRows; ++op) {
    const OpcodeHwRow* row = t.T()->HwRow(op);
    // Opcodes without a hardware row come back as null and are passed over, so the row must be
    // tested before its flags are read.
    if (!row || !(row->flags & (1u << 11 | 1u << 14 | 1u << 15))) continue;
    EXPECT_FALSE(t.T()->CanApplyOutputShift(0, op, t.C())) << op;
    ++refused;
  }
  // Guards against an empty pass: if no row carried one of the three flags, the loop above would
  // check nothing and still succeed.
  EXPECT_GT(refused, 0u);
}

// The two options split the float-mode opcodes by unit class. Option 168 refuses the ordinary
// classes but leaves class 10 alone, and option 169 is the one that refuses class 10.
TEST(IrRules, SecondGenerationRefusesFloatModeShiftsUnderOptions168And169) {
  RuleHandle t(11);
  uint32_t floatOp = 0, class10 = 0;
  // The search takes opcodes from the target's own table, skipping those refused for the reasons
  // of the previous test, so that a refusal seen later can only come from the options. The value 0
  // means not found yet.
  for (uint32_t op = 0; op < kOpcodeHwRows && !(floatOp && class10); ++op) {
    const OpcodeHwRow* row = t.T()->HwRow(op);
    if (!row || op == 333 || op == 336 || (row->flags & (1u << 11 | 1u << 14 | 1u << 15))) continue;
    if (!(row->flags & kHwFloatMode)) continue;
    if (row->unitClass == 10 && !class10) class10 = op;
    if (row->unitClass != 10 && row->unitClass != 11 && !floatOp) floatOp = op;
  }
  ASSERT_NE(floatOp, 0u);
  // Both options are cleared first because the handle was set up with the option defaults, and the
  // first expectation needs neither in force.
  t.C().ClearOption(168);
  t.C().ClearOption(169);
  EXPECT_TRUE(t.T()->CanApplyOutputShift(1, floatOp, t.C()));
  t.C().SetOption(168);
  EXPECT_FALSE(t.T()->CanApplyOutputShift(1, floatOp, t.C()));
  // The table may hold no such opcode, in which case this half is skipped. Option 168 is still set
  // on entry, which is what makes the first check meaningful.
  if (class10) {
    EXPECT_TRUE(t.T()->CanApplyOutputShift(1, class10, t.C())) << "a class-10 opcode other than 336 keeps it";
    t.C().ClearOption(168);
    t.C().SetOption(169);
    EXPECT_FALSE(t.T()->CanApplyOutputShift(1, class10, t.C()));
  }
}

TEST(IrRules, LiteralClasses) {
  // A selector holds one byte per component with x lowest: 0 to 3 name the component read and 4
  // reads nothing. So 0x04040100 reads x and y and leaves z and w unused.
  constexpr uint32_t kAll = 0x03020100u, kXY = 0x04040100u, kNone = 0x04040404u;
  const uint32_t one = Bits(1.0f), half3 = Bits(1.5f), two = Bits(2.0f), seven = Bits(7.0f);
  struct Row {
    uint32_t values[4];
    uint32_t selector;
    uint32_t kind, common;
    uint32_t after[4];
  };
  // The kind is decided by the components the selector reads. Equal values of 0, 1.0 and 1.5 give
  // kinds 0, 1 and 2 here; other rows give 4. The common value is the shared one, or 0 when the
  // read components differ, and it also overwrites the unread components.
  const Row rows[] = {
      {{0, 0, 0, 0}, kAll, 0, 0, {0, 0, 0, 0}},
      {{one, one, one, one}, kAll, 1, one, {one, one, one, one}},
      {{half3, half3, half3, half3}, kAll, 2, half3, {half3, half3, half3, half3}},
      {{two, two, two, two}, kAll, 4, two, {two, two, two, two}},
      {{one, one, seven, seven}, kXY, 1, one, {one, one, one, one}},  // unused take the common value
      {{0, one, 0, one}, kAll, 4, 0, {0, one, 0, one}},                // mixed inline values
      {{seven, one, two, 0}, kXY, 4, 0, {seven, one, 0, 0}},
      {{seven, seven, seven, seven}, kNone, 4, 0, {0, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    uint32_t v[4];
    std::memcpy(v, r.values, sizeof(v));
    // The starting 99 is a value no row expects, so a call that succeeds without writing its
    // results is caught.
    uint32_t kind = 99, common = 99;
    ASSERT_TRUE(ClassifyLiteral(v, nullptr, r.selector, &kind, &common));
    EXPECT_EQ(kind, r.kind) << std::hex << r.values[0] << " " << r.selector;
    EXPECT_EQ(common, r.common) << std::hex << r.values[0] << " " << r.selector;
    EXPECT_EQ(std::memcmp(v, r.after, sizeof(v)), 0) << std::hex << r.values[0] << " " << r.selector;
  }
  uint32_t v[4] = {one, one, 0, 0};
  // A non-zero flag marks a component whose value is not a plain constant. With y and w flagged,
  // reading all four fails, but 0x04020400 reads only x and z and succeeds, and the flags of the
  // unread components are then cleared.
  uint8_t flags[4] = {0, 1, 0, 1};
  uint32_t kind = 0, common = 0;
  EXPECT_FALSE(ClassifyLiteral(v, flags, kAll, &kind, &common)) << "a used component that is no plain constant";
  EXPECT_TRUE(ClassifyLiteral(v, flags, 0x04020400u, &kind, &common)) << "only x and z are read";
  EXPECT_EQ(flags[1], 0u);
  EXPECT_EQ(flags[3], 0u);
  RuleHandle t(5);
  const uint32_t pool[4] = {one, one, one, one};
  const void* group = nullptr;
  EXPECT_TRUE(t.T()->SplitLiteral(pool, &group, kAll, t.C()));
}

// Opcode 272 takes the place of 47 under different conditions: export mode 1 for shader type 0,
// and bit 0 of the flag word for shader type 5.
TEST(IrRules, DeclarationOpcodeAndInputSources) {
  {
    RuleHandle t(5, 0);
    EXPECT_EQ(t.T()->DeclarationOpcode(t.C()), 47u);
    t.state.exportMode = 1;
    EXPECT_EQ(t.T()->DeclarationOpcode(t.C()), 272u) << "a stream-output vertex shader";
  }
  RuleHandle t(11, 5);
  t.state.flagWord = 1;
  EXPECT_EQ(t.T()->DeclarationOpcode(t.C()), 272u);
  struct Row {
    uint32_t a, b, c;
    int32_t reg;
  };
  // Setting a moves the result from registers 0 to 2 up to 3 to 5. The two halves are not
  // otherwise alike: register 0 is reached with b and c both set, register 3 with b alone.
  const Row rows[] = {{0, 0, 0, 2}, {0, 0, 1, 1}, {0, 1, 1, 0}, {1, 0, 0, 5}, {1, 0, 1, 4}, {1, 1, 0, 3}};
  for (const Row& r : rows) EXPECT_EQ(t.T2()->InputSourceRegNumber(r.a, r.b, r.c), r.reg) << r.a << r.b << r.c;
}

// The steps build on each other: the reset clears the usage, then streams are marked one at a
// time, so the order of the expectations matters. The answer -1 covers both no stream and more
// than one.
TEST(IrRules, SingleActiveStreamAndStreamRegisters) {
  RuleHandle t(12, 2);
  ChipInfoGen2* g = t.T2();
  g->ResetForCompile(t.C());
  EXPECT_EQ(g->SingleActiveStream(t.graph), 0) << "one stream without the several-streams flag";
  t.graph->flags[0] |= 1u << 28;
  EXPECT_EQ(g->SingleActiveStream(t.graph), -1) << "none used";
  g->MarkStreamUsed(2);
  EXPECT_EQ(g->SingleActiveStream(t.graph), 2);
  g->MarkStreamUsed(1);
  EXPECT_EQ(g->SingleActiveStream(t.graph), -1) << "two used";
  // The register handed out is one past the highest the stream already uses, hence 6 after 5.
  g->streamMaxReg[1] = 5;
  EXPECT_EQ(g->StreamRegister(1, t.C()), 6);
  // The code stays 0 if the call returns normally, so a missing exception shows up as a mismatch
  // below.
  uint32_t code = 0;
  try {
    g->StreamRegister(4, t.C());
  } catch (CompileExit&) {
    code = t.C().resultCode;
  }
  EXPECT_EQ(code, uint32_t(kIcNoTableEntry));
}

TEST(IrRules, TrigonometricScaleIsOneCorrectlyRoundedProduct) {
  // A product of two floats is exact in a double, so narrowing once gives the correctly rounded
  // single product that the target must give bit for bit.
  const float inputs[] = {1.0f, 0.1f, -3.7f, 1e-30f, 1e-45f, 3.0e38f, 123456.789f};
  struct Row {
    uint32_t kind;
    bool scales;
  };
  // Kinds 5 and 7 must return the argument untouched; the kinds from 8 up multiply by the float
  // nearest to two pi.
  for (const Row& r : {Row{5, false}, Row{7, false}, Row{8, true}, Row{10, true}, Row{11, true}, Row{13, true}}) {
    RuleHandle t(r.kind);
    for (float x : inputs) {
      const float expected = r.scales ? float(double(x) * double(6.2831855f)) : x;
      EXPECT_EQ(Bits(t.T()->TrigArgumentScale(x)), Bits(expected)) << "kind " << r.kind << " x " << x;
    }
  }
}


TEST(IrRules, StreamTablesFromTheDriversDeclarations) {
  struct Row {
    uint32_t stream, reg;
    uint32_t code;
  };
  // Streams run from 0 to 3 and registers from 0 to 31. The first two rows step just past one
  // bound each, and the last sits on both upper bounds and must be accepted.
  const Row bad[] = {{4, 0, kIcNoTableEntry}, {0, 32, kIcNoTableEntry}, {3, 31, 0}};
  for (const Row& r : bad) {
    RuleHandle t(11, 2);
    // The first declaration is valid in each row, register 2 of stream 0, so a refusal must come
    // from the second one, and the accepted row fills two different streams.
    const ScStreamOutDecl decls[2] = {{2, {}, 0}, {r.reg, {}, r.stream}};
    t.state.streamOutEnabled = 1;
    t.state.soDecls = decls;
    t.state.soDeclCount = 2;
    uint32_t code = 0;
    try {
      t.T2()->ResetStreamTable(t.C());
    } catch (CompileExit&) {
      code = t.C().resultCode;
    }
    EXPECT_EQ(code, r.code) << r.stream << " " << r.reg;
    // A refused row leaves no table worth checking, so only the accepted row goes on.
    if (code) continue;
    EXPECT_EQ(t.T2()->streamMaxReg[0], 2);
    EXPECT_EQ(t.T2()->streamRegMask[0], 1u << 2);
    EXPECT_EQ(t.T2()->streamMaxReg[3], 31);
    // Stream 1 has no declaration, and -1 marks that; 0 would mean that register 0 is in use.
    EXPECT_EQ(t.T2()->streamMaxReg[1], -1);
    EXPECT_TRUE(t.T2()->StreamMaskBit(3, 31));
  }
  RuleHandle t(11, 2);
  const ScStreamOutDecl one{0, {}, 0};
  t.state.streamOutEnabled = 1;
  t.state.soDecls = &one;
  // The pointer leads to a single record, so the count has to be refused before the list is
  // walked, or the loop would read past it.
  t.state.soDeclCount = kScStreamOutSlots + 1;  // more than any record holds
  uint32_t code = 0;
  try {
    t.T2()->ResetStreamTable(t.C());
  } catch (CompileExit&) {
    code = t.C().resultCode;
  }
  EXPECT_EQ(code, uint32_t(kIcNoTableEntry));
}

// The first opcode whose descriptor answers the test, 0 when none.
template <typename Test>
uint32_t FindOpcode(CompileContext& c, Test test) {
  // The scan starts at 1 because 0 is the answer for nothing found. The try block sits inside the
  // loop so that an opcode the table rejects skips only itself.
  for (uint32_t op = 1; op < 473; ++op) {
    try {
      IrInst* probe = IrInst::Create(op, c);
      if (probe && probe->desc && test(probe)) return op;
    } catch (CompileExit&) {
      // not an opcode of the table
    }
  }
  return 0;
}

// An instruction of the opcode whose sources read registers of the given types, as a graph holds it.
IrInst* WithSources(RuleHandle& t, uint32_t op, int32_t type1, int32_t type2, uint32_t sel1 = kSelIdentity,
                    uint32_t sel2 = kSelIdentity) {
  // The destination is register 900 and the sources are 0 and 1, so the instruction never reads
  // what it writes. The graph must already have its register table set up, so callers first
  // replace the graph with one that has an entry.
  VirtualReg* d = t.graph->regTable->FindOrCreate(0, 900, 0);
  VirtualReg* a = t.graph->regTable->FindOrCreate(type1, 0, 0);
  VirtualReg* b = t.graph->regTable->FindOrCreate(type2, 1, 0);
  IrInst* i = IrInst::CreateDestSrc2(op, d, kMaskAll, a, sel1, b, sel2, t.C());
  // Opcodes of one declared source still take a second, as the stream writes with an address do.
  if (i->SourceCount() < 2) {
    // Appending comes first because the selector can only be set on an operand that exists.
    i->AppendSourceReg(b);
    i->SetOperandSwizzle(2, sel2);
  }
  return i;
}

// The opcodes are found by their descriptor bits, not written as numbers, so each row tests a rule
// and not one opcode's entry. The rules depend on the operand index, the register type the
// definition writes and the modifiers.
TEST(IrRules, SourceAcceptanceByDescriptorAndDefinition) {
  RuleHandle t(11);
  t.graph = NewTestGraphWithEntry(t.C());
  CompileContext& c = t.C();
  // The inner lambda is returned and outlives the parameters, so it has to capture them by value.
  auto has = [](uint32_t byte, uint8_t mask) { return [=](const IrInst* i) { return i->DescHas(byte, mask); }; };
  // Selects descriptors with none of the bits that bring in another rule, so that the modifier
  // bits tested beside it decide alone.
  auto lacks = [](const IrInst* i) {
    return !i->DescHas(kFb0, 0x20) && !i->DescHas(kFb5, 0x01) && !i->DescHas(kFb0, 0x0A);
  };
  const uint32_t secondFree = FindOpcode(c, has(kFb0, 0x08));
  const uint32_t plain = FindOpcode(c, [&](const IrInst* i) { return lacks(i) && !i->DescHas(kFb1, 0x60); });
  const uint32_t modLimited = FindOpcode(c, [&](const IrInst* i) { return lacks(i) && i->DescHas(kFb1, 0x20); });
  const uint32_t regBound = FindOpcode(c, [](const IrInst* i) { return i->DescHas(kFb0, 0x20) && !i->DescHas(kFb0, 0x0A); });
  ASSERT_TRUE(secondFree && plain && modLimited && regBound);
  // A definition into a temporary (allocatable) and one into a constant register (not).
  IrInst* temp = WithSources(t, 48, 0, 0);
  IrInst* fixed = WithSources(t, 48, 0, 0);
  // Only the destination's type is changed, so the two definitions differ in nothing but whether
  // the register they write is allocatable.
  fixed->ops[0].type = 2;
  ASSERT_TRUE(RegTypeIsAllocatable(0));
  ASSERT_FALSE(RegTypeIsAllocatable(2));
  struct Row {
    uint32_t op, i;
    IrInst* def;
    bool negate, expected;
  };
  const Row rows[] = {
      {secondFree, 2, fixed, true, true},   // source 2 of such an opcode takes anything
      {secondFree, 1, fixed, false, false},
      {plain, 1, fixed, true, true},        // no rule on the operand at all
      {modLimited, 1, temp, true, false},   // modifiers refused
      {modLimited, 1, temp, false, true},
      {modLimited, 1, fixed, false, false},
      {regBound, 1, fixed, false, false},   // the definition's register decides
      {regBound, 1, temp, true, true},
  };
  for (const Row& r : rows) {
    IrInst* inst = WithSources(t, r.op, 0, 0);
    EXPECT_EQ(t.T()->AcceptsSource(inst, r.i, r.def, r.negate, false, c), r.expected)
        << "opcode " << r.op << " source " << r.i;
    if (r.negate) {
      // Taking the absolute value counts as a modifier just as negation does, so each negating row
      // must give the same answer for it.
      EXPECT_EQ(t.T()->AcceptsSource(inst, r.i, r.def, false, true, c), r.expected) << "absolute";
    }
  }
}

TEST(IrRules, SelectorAcceptanceOfStreamWritesAndConstantSelects) {
  RuleHandle t(11);
  t.graph = NewTestGraphWithEntry(t.C());
  // Read from the low byte: 0x03020001 takes y for x and x for y, so it is not compatible with the
  // identity. 0x04040100 is, because each byte either names its own component or reads nothing.
  constexpr uint32_t kYYYY = 0x01010101u, kXYYY = 0x01010100u, kYXZW = 0x03020001u, kXYUnused = 0x04040100u;
  struct Row {
    uint32_t op, i;
    int32_t type2;
    uint32_t selector;
    bool expected;
  };
  // Opcodes 272, 176 and 177 have rules of their own, separate for source 1 and source 2. Register
  // type 13 is the KI source, the one that lets source 2 of 176 and 177 read a replicated
  // component other than x.
  const Row rows[] = {
      {272, 2, 0, kSelXXXX, true},     // a stream write with two sources reads .xxxx only
      {272, 2, 0, kYYYY, false},
      {272, 1, 0, kXYUnused, true},    // source 1 compatible with the identity
      {272, 1, 0, kYXZW, false},
      {177, 2, 13, kYYYY, true},       // a non-zero first byte needs a KI source
      {177, 2, 0, kYYYY, false},
      {177, 2, 0, kSelXXXX, true},
      {177, 1, 0, kSelIdentity, true},  // exactly the identity
      {177, 1, 0, kXYUnused, false},
      {176, 2, 0, kSelXXXX, true},
      {176, 2, 0, kYYYY, false},       // replicated, but neither .xxxx nor KI
      {176, 2, 13, kYYYY, true},
      {176, 2, 13, kXYYY, false},      // KI but not replicated
  };
  for (const Row& r : rows) {
    IrInst* inst = WithSources(t, r.op, 0, r.type2);
    EXPECT_EQ(t.T()->AcceptsSourceSwizzle(inst, r.i, r.selector), r.expected)
        << "opcode " << r.op << " source " << r.i << " selector " << std::hex << r.selector;
  }
  // The three opcodes with rules of their own are left out, so the descriptor bit alone decides
  // the result for the one found.
  const uint32_t wholeReads = FindOpcode(t.C(), [](const IrInst* i) {
    return i->DescHas(kFb5, 0x01) && i->Opcode() != 272 && i->Opcode() != 176 && i->Opcode() != 177;
  });
  ASSERT_NE(wholeReads, 0u);
  IrInst* inst = WithSources(t, wholeReads, 0, 0);
  EXPECT_TRUE(t.T()->AcceptsSourceSwizzle(inst, 3, kXYUnused));
  EXPECT_FALSE(t.T()->AcceptsSourceSwizzle(inst, 3, kYXZW)) << "every source identity-compatible";
}

// On kind 7, opcode 176 needs both the capability bit and a second source whose selected component
// is a known literal. The checks take these away one at a time.
TEST(IrRules, ConstantSelectNeedsTheCapabilityOrAKnownLiteral) {
  for (uint32_t kind : {7u, 11u}) {
    RuleHandle t(kind);
    t.graph = NewTestGraphWithEntry(t.C());
    CompileContext& c = t.C();
    IrInst* other = WithSources(t, 48, 0, 0);
    EXPECT_TRUE(t.T()->AllowsInstr(other));
    // A literal definition that knows its y component only.
    const uint32_t literalOp = FindOpcode(c, [](const IrInst* i) { return i->DescHas(kFb2, 0x08); });
    ASSERT_NE(literalOp, 0u);
    IrInst* literal = WithSources(t, literalOp, 0, 0);
    // The word is a mask of known components, one bit each from x up, so 0x2 says that y is known
    // and x is not.
    literal->classData[0] = 0x2;
    IrInst* select = WithSources(t, 176, 0, 0, kSelIdentity, 0x01010101u);  // source 2 reads .y
    select->SetSourceDefRaw(2, literal);
    if (kind == 11) {
      EXPECT_TRUE(t.T()->AllowsInstr(select)) << "the later generations have the operation";
      continue;
    }
    // Cleared explicitly, since the created target may start with the bit either way.
    t.T()->capabilityFlags &= ~(1u << 27);
    EXPECT_FALSE(t.T()->AllowsInstr(select)) << "no capability";
    t.T()->capabilityFlags |= 1u << 27;
    EXPECT_TRUE(t.T()->AllowsInstr(select)) << "a literal second source";
    IrInst* fromTemp = WithSources(t, 176, 0, 0);
    fromTemp->SetSourceDefRaw(2, other);
    EXPECT_FALSE(t.T()->AllowsInstr(fromTemp)) << "a computed second source";
    // The definition is the same literal as before, but the selector now asks for bit 0 of a mask
    // of 0x2, so the selected component and not just the opcode must be checked.
    select->SetOperandSwizzle(2, kSelXXXX);
    EXPECT_FALSE(t.T()->AllowsInstr(select)) << "a component the literal does not know";
    (void)c;
  }
}


TEST(IrRules, StateFlagByteSetsOneOfThreeGraphFlagsAndBit5ItsOwn) {
  struct Case {
    uint32_t flagWord, graphFlags;
  };
  // Bits 3, 2 and 1 are tried in that order and only the first one set counts, while bit 5 is
  // independent. Thus 0x2A, bits 5, 3 and 1, gives 0x100000 with 0x20000000 and drops bit 1.
  const Case cases[] = {
      {0x00, 0},
      {0x08, 0x100000},
      {0x0C, 0x100000},  // bit 3 wins over bit 2
      {0x04, 0x200000},
      {0x06, 0x200000},  // bit 2 wins over bit 1
      {0x02, 0x20000},
      {0x20, 0x20000000},
      {0x2A, 0x100000 | 0x20000000},
      {0x108, 0x100000},  // only the low byte is the flag byte
  };
  // The graph's flag word can hold other flags too, so only the four under test are compared.
  constexpr uint32_t kRead = 0x100000 | 0x200000 | 0x20000 | 0x20000000;
  for (const Case& k : cases) {
    RuleHandle r(11);
    r.state.flagWord = k.flagWord;
    r.T()->ApplyStateFlags(r.graph);
    EXPECT_EQ(r.graph->flags[0] & kRead, k.graphFlags) << std::hex << k.flagWord;
  }
}

TEST(IrRules, InputBasesReadTheirOwnInputView) {
  RuleHandle r(11);
  ScCompileInput second{};
  ScShaderState secondState{};
  secondState.inputBaseA = 5;
  secondState.inputBaseB = 6;
  secondState.inputBaseC = 200;
  second.shaderState = &secondState;
  // The last argument below is not a view's index: 0 is answered from inputs[1], while 2 is
  // answered from a view that still names the shared record.
  r.h->inputs[1] = &second;
  r.state.inputBaseA = 7;
  r.state.inputBaseB = 8;
  r.state.inputBaseC = 100;
  EXPECT_EQ(r.T()->InputBaseA(r.C(), 0), 5);
  EXPECT_EQ(r.T()->InputBaseB(r.C(), 0), 6);
  // The third base is signed after the subtraction: 200 gives 72, and 100 gives -28.
  EXPECT_EQ(r.T()->InputBaseC(r.C(), 0), 72) << "less 128";
  EXPECT_EQ(r.T()->InputBaseA(r.C(), 2), 7);
  EXPECT_EQ(r.T()->InputBaseB(r.C(), 2), 8);
  EXPECT_EQ(r.T()->InputBaseC(r.C(), 2), -28);
}

// Gives the rule handle's graph an entry block and a register table, once.
void WithEntry(RuleHandle& r) {
  // The helper runs once for each listed export, so a repeat call must leave the existing block
  // and table alone.
  if (r.graph->entryBlock) return;
  r.graph->entryBlock = IrBlock::New<EntryBlock>(r.C());
  r.graph->InsertBlockAfter(&r.graph->blocks.head, r.graph->entryBlock);
  r.graph->regTable->Init(0);
}

// An export-list entry of the opcode writing the mask; dead when asked.
IrInst* ListedExport(RuleHandle& r, uint32_t opcode, uint32_t mask, bool live = true) {
  WithEntry(r);
  IrInst* e = IrInst::CreateDestSrc(opcode, r.graph->TakeFresh(), mask, r.graph->TakeFresh(), kSelIdentity, r.C());
  // A new instruction is linked by default; clearing the flag is what makes the entry dead while
  // it stays in the list.
  if (!live) e->ClearFlag(kInstLinked);
  if (!r.graph->exportList) r.graph->exportList = GrowArray::Create(r.C().ShaderArena(), 2);
  // The list stores plain words, so the pointer goes in as an integer.
  r.graph->exportList->Append(reinterpret_cast<uintptr_t>(e));
  return e;
}

TEST(IrRules, ExportWriteCountCountsWholeExportsAndQuartersOfComponentWrites) {
  constexpr uint32_t kWhole = 177, kByComponent = 48;  // descriptor byte 16 bits 5 and 7
  // In a write mask a zero byte means written and 1 means not written, the lowest byte being x. So
  // 0x01010100 writes x alone and 0x01000000 writes x, y and z.
  constexpr uint32_t kX = 0x01010100u, kXy = 0x01010000u, kXyz = 0x01000000u;
  struct Entry {
    uint32_t opcode, mask;
    bool live;
  };
  struct Case {
    const char* name;
    std::vector<Entry> list;
    uint32_t count;
  };
  // Component writes are summed over the list before the division by four: one and three make 4 /
  // 4 = 1, though neither would count alone, and two leave 2 / 4 = 0. In the last row one whole
  // export and 4 / 4 give 2.
  const Case cases[] = {
      {"one whole export", {{kWhole, kMaskAll, true}}, 1},
      {"four components make one", {{kByComponent, kX, true}, {kByComponent, kXyz, true}}, 1},
      {"two components make none", {{kByComponent, kX, true}, {kByComponent, kX, true}}, 0},
      {"dead entries count nothing", {{kWhole, kMaskAll, false}, {kByComponent, kMaskAll, false}}, 0},
      {"both kinds add", {{kWhole, kMaskAll, true}, {kByComponent, kXy, true}, {kByComponent, kXy, true}}, 2},
  };
  for (const Case& k : cases) {
    RuleHandle r(11);
    for (const Entry& e : k.list) ListedExport(r, e.opcode, e.mask, e.live);
    EXPECT_EQ(r.T()->ExportWriteCount(r.graph), k.count) << k.name;
  }
}

TEST(IrRules, ExportsOfUsages1And12And13MarkTheSpecialComponent) {
  struct Case {
    uint8_t usage;
    uint32_t mask;
    bool inExit;
    uint8_t special, c12, c13;
  };
  const Case cases[] = {
      {12, kMaskAll, true, 1, 1, 0},  {13, kMaskAll, true, 1, 0, 1}, {1, kMaskAll, true, 1, 0, 0},
      {5, kMaskAll, true, 0, 0, 0},   {12, kMaskOnlyY, true, 0, 0, 0},  // usage on an unwritten component
      {12, kMaskAll, false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    RuleHandle r(11);
    r.graph->exitBlock = IrBlock::New<ExitBlock>(r.C());
    r.graph->InsertBlockAfter(&r.graph->blocks.head, r.graph->exitBlock);
    IrBlock* other = IrBlock::New<IrBlock>(r.C());
    // Each block is inserted right after the list head, so later ones come first. The entry block
    // that ListedExport adds afterwards ends up in front, giving entry, other, exit.
    r.graph->InsertBlockAfter(&r.graph->blocks.head, other);
    IrInst* e = ListedExport(r, 177, k.mask);
    e->SetChannelWordFull(0, 1, k.usage, 0);
    (k.inExit ? r.graph->exitBlock : other)->AppendInstr(e);
    r.T()->PreSchedulePassB(r.graph);
    const ProgramInfoStats& s = r.T()->info;
    EXPECT_EQ(s.usesSpecialComponent, k.special) << int(k.usage) << " in exit " << k.inExit;
    EXPECT_EQ(s.usesComponent12, k.c12) << int(k.usage);
    EXPECT_EQ(s.usesComponent13, k.c13) << int(k.usage);
  }
}

TEST(IrRules, ExportTableTakesEachExportAtItsSlot) {
  RuleHandle r(11);
  IrInst* e = ListedExport(r, 177, kMaskAll);
  e->classData[8] = 3;
  r.T()->RecordExportInstr(e);
  EXPECT_EQ(r.T()->exportTable[3], e);
  // The table has slots 0 to 7, so 8 is the first index that must be refused before anything is
  // stored.
  e->classData[8] = 8;
  try {
    r.T()->RecordExportInstr(e);
    ADD_FAILURE() << "slot 8 is past the table";
  } catch (CompileExit&) {
    EXPECT_EQ(r.C().resultCode, uint32_t(kIcNoTableEntry));
  }
}

TEST(IrRules, LiteralOperandIsNoneForASelectorThatReadsNothing) {
  for (uint32_t kind : {11u, 14u}) {
    RuleHandle r(kind);
    WithEntry(r);
    const uint32_t values[4] = {Bits(0.25f), Bits(3.0f), Bits(0.25f), Bits(3.0f)};
    // The selector is passed by pointer and the lookup may rewrite it, so it is set again before
    // the second search.
    uint32_t none = 0x04040404u, sel = kSelIdentity;
    EXPECT_EQ(r.C().target->FindLiteralOperand(r.graph, values, &none), nullptr) << kind;
    IrInst* literal = r.C().target->FindLiteralOperand(r.graph, values, &sel);
    // The IL-output target pools no float literals: the graph's lookup answers none there too.
    EXPECT_EQ(literal, r.graph->FindOrCreateLiteral(values, kSelIdentity)) << kind;
    if (kind == 11) {
      ASSERT_NE(literal, nullptr);
    }
    sel = kSelIdentity;
    // Getting the same instruction back shows that a repeated literal is shared, not created
    // twice.
    EXPECT_EQ(r.C().target->FindLiteralOperand(r.graph, values, &sel), literal) << "found again, kind " << kind;
  }
}

// Each relation's compare, operand order and result lane, and the branch's selector and word, on
// every generation; the translator does not take them (hardware ifs keep their compare test).
TEST(IrRules, CompareAndBranchBuildersOfTheHardwareTargets) {
  struct Row {
    uint32_t relation, intOpcode, floatOpcode;
    bool swapped;
  };
  // Relations 2 and 3 use the opcodes of 4 and 5 with the operands exchanged, so four opcodes
  // serve six relations in both the integer and the float form.
  const Row rows[] = {{0, 205, 38, false}, {1, 210, 41, false}, {2, 206, 39, true},
                      {3, 207, 40, true},  {4, 206, 39, false}, {5, 207, 40, false}};
  for (uint32_t kind : {5u, 11u, 13u}) {
    RuleHandle r(kind);
    WithEntry(r);
    CompileContext& c = r.C();
    c.graph = r.graph;
    c.ActivateShaderGroup(0);
    IrBlock* block = r.graph->entryBlock;
    EXPECT_FALSE(c.target->TranslatesComparesToBranches()) << kind;
    // The builders append the compare to the block but only return the branch, so the block's last
    // real instruction is the compare. An end marker at the tail is stepped over.
    auto last = [&] {
      auto* i = static_cast<IrInst*>(block->instrs.tail.prev);
      return i == block->endMarker ? i->PrevInst() : i;
    };
    for (const Row& k : rows) {
      SCOPED_TRACE(::testing::Message() << "kind " << kind << " relation " << k.relation);
      IrInst* branch = c.target->BuildIntCompareBranch(k.relation, 7, 0, 42, block, c);
      IrInst* cmp = last();
      EXPECT_EQ(cmp->Opcode(), k.intOpcode);
      // The operand slots are 1 and 2, so subtracting from 3 gives the other one: the register
      // sits in slot 2 and the literal in slot 1 when swapped.
      const uint32_t regSlot = k.swapped ? 2 : 1, litSlot = 3 - regSlot;
      EXPECT_EQ(cmp->OperandRegNumber(regSlot), 7);
      uint32_t values[4] = {};
      ASSERT_TRUE(cmp->SourceLiteralValues(litSlot, 0, false, values));
      for (uint32_t v : values) EXPECT_EQ(v, 42u) << "the literal in all four components";
      EXPECT_EQ(cmp->DestMask(), kMaskOnlyX);
      ASSERT_NE(branch, nullptr);
      EXPECT_EQ(branch->Opcode(), 135u);
      EXPECT_EQ(branch->OperandReg(1), cmp->OperandReg(0));
      EXPECT_EQ(branch->GetOperandSwizzle(1), kSelXXXX);
      EXPECT_EQ(branch->classData[0], 6u);
      EXPECT_EQ(branch->block, nullptr) << "returned, not inserted";

      // The float form differs in its result lane: the compare writes w, so the branch must read
      // .wwww where the integer form reads .xxxx, and the branch's word is 0, not 6.
      branch = c.target->BuildFloatCompareBranch(k.relation, 3, 0, nullptr, 4, 0, nullptr, block, c);
      cmp = last();
      EXPECT_EQ(cmp->Opcode(), k.floatOpcode);
      EXPECT_EQ(cmp->OperandRegNumber(1), k.swapped ? 4 : 3);
      EXPECT_EQ(cmp->OperandRegNumber(2), k.swapped ? 3 : 4);
      EXPECT_EQ(cmp->DestMask(), 0x00010101u) << "w only";
      ASSERT_NE(branch, nullptr);
      EXPECT_EQ(branch->GetOperandSwizzle(1), kSelWWWW);
      EXPECT_EQ(branch->OperandReg(1), cmp->OperandReg(0));
      EXPECT_EQ(branch->classData[0], 0u);
    }
    c.graph = nullptr;
  }
}

}  // namespace
