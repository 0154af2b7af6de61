// The hardware targets' IR rules: the temporary budget, output shifts, literal classes, the
// declaration opcode, input sources, streams and the trigonometric argument scale.
#include <cstring>

#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "test_support.h"

namespace {

// A handle whose input views name a state record the test sets, with a graph for its words.
struct RuleHandle {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ScCompileInput input{};
  ScShaderState state{};
  ScCompileOutput output{};
  ShaderGraph* graph = nullptr;

  RuleHandle(uint32_t kind, uint32_t shaderType = 0) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr) << kind;
    input.shaderState = &state;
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
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  CompileContext& C() { return *h->context; }
  ChipInfoGen1* T() { return dynamic_cast<ChipInfoGen1*>(h->context->target); }
  ChipInfoGen2* T2() { return dynamic_cast<ChipInfoGen2*>(h->context->target); }
  // The limit, or the internal code the compile left with (as a negative number).
  int32_t Limit() {
    try {
      return T()->TempRegisterLimit(C());
    } catch (CompileExit&) {
      return -int32_t(C().resultCode);
    }
  }
};

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(TempRegisterLimit, RingShadersReserveTheirShareOfThePool) {
  struct Row {
    uint32_t kind, wave, waves, budget;
    uint32_t ring, ringFixed;
    int32_t limit;
  };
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
    t.graph->threadsPerGroup = r.wave * r.waves;
    w.ringFlags[0] = r.ring != 0;
    w.ringItemSize = r.kind == 5 ? r.ring - 1 : 1;  // ring column 2: a ring of one-register items
    w.ringFixed = int32_t(r.ringFixed);
    EXPECT_EQ(t.Limit(), r.limit) << "kind " << r.kind << " wave " << r.wave << " waves " << r.waves;
  }
}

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
    EXPECT_LE(got, 128);
  }
}

TEST(IrRules, OutputShiftsByRangeOpcodeAndFlags) {
  RuleHandle t(5);
  for (int32_t shift : {-2, -1, 0, 2, 3})
    EXPECT_EQ(t.T()->CanApplyOutputShift(shift, 17, t.C()), shift >= -1 && shift <= 2) << shift;
  for (int32_t shift = -1; shift <= 2; ++shift) EXPECT_FALSE(t.T()->CanApplyOutputShift(shift, 333, t.C()));
  uint32_t refused = 0;
  for (uint32_t op = 0; op < kOpcodeHwRows; ++op) {
    const OpcodeHwRow* row = t.T()->HwRow(op);
    if (!row || !(row->flags & (1u << 11 | 1u << 14 | 1u << 15))) continue;
    EXPECT_FALSE(t.T()->CanApplyOutputShift(0, op, t.C())) << op;
    ++refused;
  }
  EXPECT_GT(refused, 0u);
}

TEST(IrRules, SecondGenerationRefusesFloatModeShiftsUnderOptions168And169) {
  RuleHandle t(11);
  uint32_t floatOp = 0, class10 = 0;
  for (uint32_t op = 0; op < kOpcodeHwRows && !(floatOp && class10); ++op) {
    const OpcodeHwRow* row = t.T()->HwRow(op);
    if (!row || op == 333 || op == 336 || (row->flags & (1u << 11 | 1u << 14 | 1u << 15))) continue;
    if (!(row->flags & kHwFloatMode)) continue;
    if (row->unitClass == 10 && !class10) class10 = op;
    if (row->unitClass != 10 && row->unitClass != 11 && !floatOp) floatOp = op;
  }
  ASSERT_NE(floatOp, 0u);
  t.C().ClearOption(168);
  t.C().ClearOption(169);
  EXPECT_TRUE(t.T()->CanApplyOutputShift(1, floatOp, t.C()));
  t.C().SetOption(168);
  EXPECT_FALSE(t.T()->CanApplyOutputShift(1, floatOp, t.C()));
  if (class10) {
    EXPECT_TRUE(t.T()->CanApplyOutputShift(1, class10, t.C())) << "a class-10 opcode other than 336 keeps it";
    t.C().ClearOption(168);
    t.C().SetOption(169);
    EXPECT_FALSE(t.T()->CanApplyOutputShift(1, class10, t.C()));
  }
}

TEST(IrRules, LiteralClasses) {
  constexpr uint32_t kAll = 0x03020100u, kXY = 0x04040100u, kNone = 0x04040404u;
  const uint32_t one = Bits(1.0f), half3 = Bits(1.5f), two = Bits(2.0f), seven = Bits(7.0f);
  struct Row {
    uint32_t values[4];
    uint32_t selector;
    uint32_t kind, common;
    uint32_t after[4];
  };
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
    uint32_t kind = 99, common = 99;
    ASSERT_TRUE(ClassifyLiteral(v, nullptr, r.selector, &kind, &common));
    EXPECT_EQ(kind, r.kind) << std::hex << r.values[0] << " " << r.selector;
    EXPECT_EQ(common, r.common) << std::hex << r.values[0] << " " << r.selector;
    EXPECT_EQ(std::memcmp(v, r.after, sizeof(v)), 0) << std::hex << r.values[0] << " " << r.selector;
  }
  uint32_t v[4] = {one, one, 0, 0};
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
  const Row rows[] = {{0, 0, 0, 2}, {0, 0, 1, 1}, {0, 1, 1, 0}, {1, 0, 0, 5}, {1, 0, 1, 4}, {1, 1, 0, 3}};
  for (const Row& r : rows) EXPECT_EQ(t.T2()->InputSourceRegNumber(r.a, r.b, r.c), r.reg) << r.a << r.b << r.c;
}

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
  g->streamMaxReg[1] = 5;
  EXPECT_EQ(g->StreamRegister(1, t.C()), 6);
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
  const Row bad[] = {{4, 0, kIcNoTableEntry}, {0, 32, kIcNoTableEntry}, {3, 31, 0}};
  for (const Row& r : bad) {
    RuleHandle t(11, 2);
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
    if (code) continue;
    EXPECT_EQ(t.T2()->streamMaxReg[0], 2);
    EXPECT_EQ(t.T2()->streamRegMask[0], 1u << 2);
    EXPECT_EQ(t.T2()->streamMaxReg[3], 31);
    EXPECT_EQ(t.T2()->streamMaxReg[1], -1);
    EXPECT_TRUE(t.T2()->StreamMaskBit(3, 31));
  }
  RuleHandle t(11, 2);
  const ScStreamOutDecl one{0, {}, 0};
  t.state.streamOutEnabled = 1;
  t.state.soDecls = &one;
  t.state.soDeclCount = kScStreamOutSlots + 1;  // more than any record holds
  uint32_t code = 0;
  try {
    t.T2()->ResetStreamTable(t.C());
  } catch (CompileExit&) {
    code = t.C().resultCode;
  }
  EXPECT_EQ(code, uint32_t(kIcNoTableEntry));
}

}  // namespace
