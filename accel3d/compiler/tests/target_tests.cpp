// Target descriptions: generations by kind, holders and activation, the per-compile resets, the
// slot sets, and the opcode tables with their per-generation patches.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "il_expansion.h"
#include "inst_word_codec.h"
#include "opcode_tables.h"
#include "test_support.h"
#include "value_context.h"
#include "worklist.h"

namespace {

// A handle of one target kind whose input views name a compile input and state record the test
// fills; the arenas of the creation are still there, as during a compile.
struct TargetHandle {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ScCompileInput input{};
  ScShaderState state{};
  ScCompileOutput output{};

  explicit TargetHandle(uint32_t kind) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr) << kind;
    input.shaderState = &state;
    // Every input and output view shares one test-owned record, so a test can change the input or
    // state between two resets and the target reads the new values.
    for (auto& view : h->inputs) view = &input;
    for (auto& view : h->outputs) view = &output;
    C().handle = h;
    C().output = &output;
    C().SetOptionDefaults();
  }
  ~TargetHandle() {
    // The allocator outlives the handle, so each test that builds a TargetHandle also checks that
    // destroying it gives back every block, including after a failed or repeated step.
    ScCompilerDestroy(h);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  CompileContext& C() { return *h->context; }
  ChipInfo* T() { return C().target; }
  template <class Target>
  Target* As() { return dynamic_cast<Target*>(T()); }
  ChipHolder* Holder() { return C().holder; }
  // Runs f and gives the internal code it left with, 0 when it returned.
  template <class F>
  uint32_t CodeOf(F f) {
    // The code is read from the context only when CompileExit was thrown, so a result left by an
    // earlier failing call is not mistaken for one of f's.
    try {
      f();
    } catch (CompileExit&) {
      return C().resultCode;
    }
    return 0;
  }
};

// Later generations also cast to ChipInfoGen1, so only the IL target gives '-'. The codec is
// picked by SelectCodec here rather than read as creation left it.
char CodecVariant(TargetHandle& t) {
  auto* g = t.As<ChipInfoGen1>();
  if (!g) return '-';
  g->SelectCodec(t.C());
  return g->codec->letter;
}

TEST(TargetKinds, ClassCodecCapabilitiesAndFeaturesByKind) {
  enum Class { Gen1, Gen2, Gen3, Il };
  struct Row {
    uint32_t kind;
    Class cls;
    char codec;
    uint32_t capabilities;
  };
  const Row rows[] = {
      {5, Gen1, 'A', 0x24509A5C},  {6, Gen1, 'A', 0x26509A5C},  {7, Gen1, 'A', 0x2D509A5C},
      {8, Gen1, 'B', 0x2D509A5C},  {9, Gen1, 'A', 0x26509A5C},  {10, Gen1, 'B', 0x2D509A5C},
      {11, Gen2, 'C', 0x2D509A5C}, {12, Gen2, 'C', 0x2D509A5C}, {13, Gen3, 'D', 0x2D509A5C},
      {14, Il, '-', 0x0400005C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    TargetHandle t(r.kind);
    ChipInfo* target = t.T();
    // The latest generation is tried first: kinds 11 to 13 also cast to ChipInfoGen1 and would be
    // taken for that class if it came earlier.
    Class cls = dynamic_cast<ChipInfoGen3*>(target)   ? Gen3
                : dynamic_cast<ChipInfoGen2*>(target) ? Gen2
                : dynamic_cast<ChipInfoGen1*>(target) ? Gen1
                                                      : Il;
    EXPECT_EQ(cls, r.cls);
    EXPECT_EQ(cls == Il, dynamic_cast<ChipInfoIl*>(target) != nullptr);
    EXPECT_EQ(CodecVariant(t), r.codec);
    EXPECT_EQ(target->capabilityFlags, r.capabilities);
    // The IL target reports kind 0, although it is asked for as 14, so its targetKind matches none
    // of the hardware kinds.
    EXPECT_EQ(target->targetKind, r.kind == 14 ? 0 : r.kind);
    EXPECT_EQ(target->FeatureOn(94), r.kind <= 10);
    EXPECT_EQ(target->FeatureOn(97), r.kind >= 11 && r.kind <= 13);
    EXPECT_EQ(target->FeatureOn(162), r.kind >= 13);
    EXPECT_TRUE(target->FeatureOn(66));
    EXPECT_EQ(target->retryBudget, cls == Il ? 512u : 2048u);
    EXPECT_EQ(target->registerBankCount, cls == Il ? 1u : 4u);
    EXPECT_EQ(target->schedLaneParam, cls == Gen1 || cls == Il ? 4u : 1u);
    // Every pointer of the holder names the one target, except the IL holder's type-3 pointer.
    ChipHolder* holder = t.Holder();
    for (uint32_t slot = 0; slot < 4; ++slot)
      EXPECT_EQ(holder->slots[slot], cls == Il && slot == kSlotType3 ? nullptr : target) << slot;
    // Every target owns its model, policy and property table.
    EXPECT_NE(target->AluGroupModel(), nullptr);
    EXPECT_NE(target->schedPolicy, nullptr);
    EXPECT_NE(target->opcodeHwTable, nullptr);
    EXPECT_EQ(dynamic_cast<AluGroupModelHw3*>(target->AluGroupModel()) != nullptr, cls == Gen3);
    EXPECT_EQ(t.C().AluGroupModelOf(), target->aluGroupModel);
    EXPECT_EQ(t.C().SchedPolicyOf(), target->schedPolicy);
    if (cls != Il) {
      EXPECT_EQ(target->schedPolicy->clauseStart, 1);
      EXPECT_EQ(target->schedPolicy->context, &t.C());
    }
  }
}

TEST(TargetKinds, PerCompileResetsAddTheirBits) {
  struct Row {
    uint32_t kind;
    uint32_t capabilities;
    bool has107;
    bool has156;
  };
  // Against the values at creation, kinds 11 and 13 gain 0x40000000, turning 0x2D509A5C into
  // 0x6D509A5C, while 5, 8 and 10 stay as they were. Features 107 and 108 follow another split:
  // they are on for 8, 10 and 11 but not for 5 or 13.
  const Row rows[] = {
      {5, 0x24509A5C, false, false}, {8, 0x2D509A5C, true, false}, {10, 0x2D509A5C, true, false},
      {11, 0x6D509A5C, true, true},  {13, 0x6D509A5C, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    TargetHandle t(r.kind);
    t.T()->ResetForCompile(t.C());
    EXPECT_EQ(t.T()->capabilityFlags, r.capabilities);
    EXPECT_EQ(t.T()->FeatureOn(107), r.has107);
    EXPECT_EQ(t.T()->FeatureOn(108), r.has107);
    EXPECT_EQ(t.T()->FeatureOn(156), r.has156);
    EXPECT_TRUE(t.T()->FeatureOn(157) && t.T()->FeatureOn(158) && t.T()->FeatureOn(159));
  }
}

TEST(TargetKinds, WavefrontSizeSetsTheEmissionParameters) {
  struct Row {
    uint32_t kind;
    uint32_t wavefront;
    uint32_t threads, groups, paramF;
  };
  const Row rows[] = {
      {5, 16, 8, 2, 0}, {5, 32, 8, 1, 0}, {5, 64, 4, 1, 0}, {5, 0, 4, 1, 0},  // 0: the default 64
      {5, 48, 4, 1, 0},                                                          // kept: the constructed values
      {13, 32, 4, 1, 2}, {13, 16, 8, 2, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.kind << " wavefront " << r.wavefront);
    TargetHandle t(r.kind);
    // The size has to be in the state record before the reset, which is the step that reads it. A
    // fresh target per row keeps one size's values from passing as those kept for 48.
    t.state.wavefrontSize = r.wavefront;
    t.T()->ResetForCompile(t.C());
    auto* g = t.As<ChipInfoGen1>();
    EXPECT_EQ(g->threadsPerGroupUnit, r.threads);
    EXPECT_EQ(g->groupsPerUnit, r.groups);
    if (r.kind == 5) {
      EXPECT_EQ(g->emitParamB, g->threadsPerGroupUnit);
    }
    EXPECT_EQ(g->emitParamF, r.paramF);
    EXPECT_GT(g->RingItemLimit(t.C()), 32u);
  }
}

TEST(TargetKinds, ResetsReadTheStateRecordAndClearTheStatistics) {
  TargetHandle t(11);
  auto* g = t.As<ChipInfoGen2>();
  t.state.maskWord = 0x2;  // bits read low first, inverted
  t.state.streamOutEnabled = 1;
  t.state.streamSelectValid = 1;
  t.state.streamSelect = 2;
  // Values the reset must overwrite, next to retryWord, which it must leave alone. Without them a
  // reset that did nothing could pass.
  g->stats.maxOutputReg = 9;
  g->stats.retryWord = 5;
  g->exportSlotMask = 0xFF;
  g->ResetForCompile(t.C());
  EXPECT_EQ(g->stats.maxOutputReg, -1);
  EXPECT_EQ(g->stats.maxInputReg, -1);
  EXPECT_EQ(g->stats.usage4Reg, -1);
  EXPECT_EQ(g->exportSlotMask, 0u);
  EXPECT_EQ(g->stats.activeStream, 2);
  // Each call consumes a bit: bit 0 of 0x2 is clear and gives true, bit 1 is set and gives false.
  EXPECT_TRUE(g->TakeMaskBit());
  EXPECT_FALSE(g->TakeMaskBit());
  EXPECT_EQ(g->stats.retryWord, 5u) << "kept for the later attempts";
  g->FirstAttemptReset();
  EXPECT_EQ(g->stats.retryWord, 0u);
  ASSERT_NE(g->lateList, nullptr);
  g->AppendLateList(7);
  EXPECT_EQ(g->LateListCount(), 1u);

  // The active stream depends on two flags. With output enabled, a valid selection gave 2 above,
  // and an invalid one gives -1 although streamSelect still holds 2. With output disabled the
  // answer is 0.
  t.state.streamSelectValid = 0;
  g->ResetForCompile(t.C());
  EXPECT_EQ(g->stats.activeStream, -1);
  EXPECT_EQ(g->LateListCount(), 0u) << "a fresh late list per compile";
  t.state.streamOutEnabled = 0;
  g->ResetForCompile(t.C());
  EXPECT_EQ(g->stats.activeStream, 0);
}

TEST(TargetKinds, StateRecordReadsStayInsideTheRecord) {
  TargetHandle t(11);
  // Word 0 of a declaration is its first field, words 1 to 3 are its array and word 4 is its last
  // field, so word 3 of the second one is 6. A declaration or word index past the end gives 0.
  const ScStreamOutDecl decls[2] = {{7, {1, 2, 3}, 0}, {9, {4, 5, 6}, 1}};
  t.state.soDecls = decls;
  t.state.soDeclCount = 2;
  // Entries 3 and 4 hold different values because DriverCbSlot4 answers from entry 3: 40 is right,
  // and 41 would show that it had used its own number as the index.
  t.state.driverCbTable[3] = 40;
  t.state.driverCbTable[4] = 41;
  t.state.driverCbTable[16] = 56;
  EXPECT_EQ(ChipInfo::StreamOutDeclWord(1, 0, t.C()), 9u);
  EXPECT_EQ(ChipInfo::StreamOutDeclWord(1, 3, t.C()), 6u);
  EXPECT_EQ(ChipInfo::StreamOutDeclWord(1, 4, t.C()), 1u);
  EXPECT_EQ(ChipInfo::StreamOutDeclWord(2, 0, t.C()), 0u) << "beyond the count";
  EXPECT_EQ(ChipInfo::StreamOutDeclWord(0, 5, t.C()), 0u);
  EXPECT_TRUE(t.C().InputTableHasKey(9));
  EXPECT_FALSE(t.C().InputTableHasKey(8));
  EXPECT_EQ(t.T()->DriverCbSlot4(t.C()), 40) << "entry 4 is read by no operation";
  EXPECT_EQ(t.T()->DriverCbSlot16(t.C()), 56);
  t.input.shaderState = nullptr;  // no record: every read answers 0
  EXPECT_EQ(t.T()->DriverCbSlot16(t.C()), 0);
  EXPECT_EQ(ChipInfo::StreamOutDeclWord(0, 0, t.C()), 0u);
  TargetHandle gen1(5);
  EXPECT_EQ(gen1.T()->DriverCbSlot4(gen1.C()), 0) << "the first generation keeps the base answers";
  EXPECT_EQ(gen1.T()->DriverCbSlot6(gen1.C()), 1);
}

// ---- Options, slot sets and small answers ----

TEST(TargetBase, AnOptionNeedsTheTargetsFeatureBit) {
  TargetHandle t(5);
  t.C().SetOption(169);
  EXPECT_TRUE(t.C().OptionBit(169));
  EXPECT_FALSE(t.T()->FeatureOn(169));
  EXPECT_FALSE(t.C().OptionOn(169)) << "the first generation keeps the feature clear";
  // An option counts only when the context's option bit and the target's feature bit are both set;
  // here the feature was the missing half.
  t.T()->SetFeature(169);
  EXPECT_TRUE(t.C().OptionOn(169));
  // kOptionCount is one past the last number: setting it is ignored, and both queries answer false
  // rather than reading past the bits.
  t.T()->SetFeature(kOptionCount);  // no such feature
  EXPECT_FALSE(t.T()->FeatureOn(kOptionCount));
  EXPECT_FALSE(t.C().OptionOn(kOptionCount));
}

TEST(TargetBase, CompileInputBitsEndBeforeTheStatePointer) {
  TargetHandle t(5);
  t.input.targetBits[0] = 0x2;
  // Bits run through the four words from the low end: bit 31 of word 3 is 3 * 32 + 31 = 127, the
  // highest one that may be read.
  t.input.targetBits[3] = 0x80000000u;
  EXPECT_TRUE(ChipInfo::CompileInputBit(1, t.C()));
  EXPECT_FALSE(ChipInfo::CompileInputBit(0, t.C()));
  EXPECT_TRUE(ChipInfo::CompileInputBit(127, t.C()));
  EXPECT_FALSE(ChipInfo::CompileInputBit(128, t.C())) << "the next word is the state pointer";
}

TEST(TargetBase, InitFeaturesTurnsOnTheFirst67) {
  ChipInfo base;
  base.InitFeatures();
  for (uint32_t n = 0; n < kOptionCount; ++n) EXPECT_EQ(base.FeatureOn(n), n < 67) << n;
}

TEST(TargetBase, FreeSlotsComeFromTheInputInOrderUntilExhausted) {
  TargetHandle t(11);
  ChipInfo* target = t.T();
  t.input.freeIntSlots[0] = 0x5;          // slots 0 and 2
  t.input.freeSlotRegs[7] = 0x80000000u;  // slot 255
  t.input.freeBoolSlots[1] = 0x1;         // slot 32
  // The reset copies the free sets from the compile input into the target, so they must be filled
  // in before it.
  target->ResetForCompile(t.C());
  // Kind 15 draws on the integer set, 14 on the SLOT registers and 13 on the booleans. 99 is the
  // fallback number, and the fourth argument decides what exhaustion does: true returns -1, false
  // leaves the compile with kIcNoResourceSlot.
  EXPECT_EQ(target->AllocFreeSlot(15, 0, 99, true, t.C()), 0);
  EXPECT_EQ(target->AllocFreeSlot(15, 0, 99, true, t.C()), 2);
  EXPECT_EQ(target->AllocFreeSlot(15, 0, 99, true, t.C()), -1);
  target->freeIntSlots[0] |= 0x10;  // freed meanwhile: the set stays exhausted
  EXPECT_EQ(target->AllocFreeSlot(15, 0, 99, true, t.C()), -1);
  EXPECT_EQ(t.CodeOf([&] { target->AllocFreeSlot(15, 0, 99, false, t.C()); }), uint32_t(kIcNoResourceSlot));
  EXPECT_EQ(target->AllocFreeSlot(14, 0, 99, true, t.C()), 255);
  EXPECT_EQ(target->AllocFreeSlot(14, 0, 99, true, t.C()), -1);
  // The hardware searches the boolean set only for restrict 1.
  EXPECT_EQ(target->AllocFreeSlot(13, 0, 99, true, t.C()), 99);
  EXPECT_EQ(target->AllocFreeSlot(13, 1, 99, true, t.C()), 32);
  EXPECT_EQ(target->AllocFreeSlot(7, 1, 99, true, t.C()), 99) << "other kinds take the fallback";
  target->ResetForCompile(t.C());
  EXPECT_EQ(target->AllocFreeSlot(15, 0, 99, true, t.C()), 0) << "a reset starts again from slot 0";
}

TEST(TargetBase, FindNextSetBitStaysInsideTheSet) {
  uint32_t set[8] = {};
  set[0] = 0x11;  // 0, 4
  set[7] = 0x80000000u;
  // The arguments are the set, a start position and a step, which may be negative. Starts of -1
  // and 256 lie outside the 256 bits and find nothing. From 254 a step of 2 jumps over bit 255,
  // which is set, and lands outside as well.
  EXPECT_EQ(ChipInfo::FindNextSetBit(set, -1, 1), -1);
  EXPECT_EQ(ChipInfo::FindNextSetBit(set, 256, 1), -1);
  EXPECT_EQ(ChipInfo::FindNextSetBit(set, 1, 1), 4);
  EXPECT_EQ(ChipInfo::FindNextSetBit(set, 5, 1), 255);
  EXPECT_EQ(ChipInfo::FindNextSetBit(set, 3, -1), 0);
  EXPECT_EQ(ChipInfo::FindNextSetBit(set, 254, 2), -1) << "steps past 255 find nothing";
}

TEST(TargetBase, ClearRegKindBitByKind) {
  TargetHandle t(5);
  ChipInfo* target = t.T();
  std::memset(target->freeBoolSlots, 0xFF, 32);
  std::memset(target->freeIntSlots, 0xFF, 32);
  std::memset(target->freeSlotRegs, 0xFF, 32);
  // Kinds 2, 3 and 4 stand for the boolean, integer and SLOT sets. Number 40 is bit 8 of word 1,
  // hence ~0x100 below, and 255 is bit 31 of word 7.
  target->ClearRegKindBit(2, 3, t.C());
  target->ClearRegKindBit(3, 40, t.C());
  target->ClearRegKindBit(4, 255, t.C());
  target->ClearRegKindBit(3, 256, t.C());  // beyond the set: ignored
  EXPECT_EQ(target->freeBoolSlots[0], ~0x8u);
  EXPECT_EQ(target->freeIntSlots[1], ~0x100u);
  EXPECT_EQ(target->freeSlotRegs[7], 0x7FFFFFFFu);
  // Option 4 works only with the target's feature set as well. Register 0 then stays free, so word
  // 0 keeps all its bits.
  target->SetFeature(4);
  t.C().SetOption(4);
  target->ClearRegKindBit(4, 0, t.C());
  EXPECT_EQ(target->freeSlotRegs[0], ~0u) << "with option 4 SLOT numbers come from slot allocation";
}

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

TEST(TargetBase, FlushDenormalFlushesOnlyDenormals) {
  struct Row {
    uint64_t in, flushed;
  };
  // A denormal has a zero exponent field and a nonzero fraction. Zeros, infinities and NaNs must
  // come back bit for bit, so -0.0 keeps its sign and a NaN its payload.
  const Row rows[] = {
      {0x0000000000000001ull, 0}, {0x800FFFFFFFFFFFFFull, 0},  // both signs become +0.0
      {0x0010000000000000ull, 0x0010000000000000ull},           // the smallest normal
      {0, 0}, {0x8000000000000000ull, 0x8000000000000000ull},
      {0x7FF0000000000000ull, 0x7FF0000000000000ull}, {0xFFF0000000000000ull, 0xFFF0000000000000ull},
      {0x7FF8000000001234ull, 0x7FF8000000001234ull}, {0xFFF0000000012345ull, 0xFFF0000000012345ull},
      {Bits(1.5), Bits(1.5)},
  };
  TargetHandle gen1(5), gen2(11);
  // Both contexts get option 169, but the first-generation target has feature 169 clear, so it
  // still flushes and only the second one keeps denormals.
  gen1.C().SetOption(169);
  gen2.C().SetOption(169);
  for (const Row& r : rows) {
    EXPECT_EQ(gen1.T()->FlushDenormal(r.in, gen1.C()), r.flushed) << std::hex << r.in;
    EXPECT_EQ(gen2.T()->FlushDenormal(r.in, gen2.C()), r.in) << "kept with option 169";
  }
}

TEST(TargetBase, OperationsWithoutTheirRecordOrGraph) {
  TargetHandle t(5);
  ChipInfo* target = t.T();
  EXPECT_EQ(t.CodeOf([&] { target->WriteProgramInfo(nullptr, 0, t.C()); }), uint32_t(kIcNoTableEntry)) << "no record";
  EXPECT_EQ(t.CodeOf([&] { target->TranslateDeclaration(nullptr, t.C()); }), uint32_t(kIcNoTableEntry));
  // A TargetHandle builds no shader graph, and this operation then simply returns, unlike the two
  // above, which leave the compile.
  EXPECT_EQ(t.CodeOf([&] { target->BuildFloatCompareBranch(nullptr, t.C()); }), 0u) << "no graph";
}

// The hashed pass's set-up numbers the inline constants of the hardware first (-1.0 gets the first
// constant number) and makes 0.0 and 1.0 literals of their own on every target but the base one.
TEST(TargetBase, ValueNumberingSetUpCreatesAndMarksTheInlineConstants) {
  struct Row {
    uint32_t kind;
    bool inlineFirst;
  };
  for (const Row& r : {Row{5, true}, Row{11, true}, Row{13, true}, Row{14, false}}) {
    TargetHandle t(r.kind);
    ShaderGraph* g = NewTestGraphWithEntry(t.C());
    HashedValueState state(g);
    // Constant numbers count down from kFirstConstValue, so index k is number kFirstConstValue -
    // k. The patterns are -1.0, -0.5, 0.5, 0.0, 1.0, 2.0 and 4.0.
    const uint32_t order[] = {0xBF800000u, 0xBF000000u, 0x3F000000u, 0x00000000u, 0x3F800000u, 0x40000000u, 0x40800000u};
    for (uint32_t k = 0; k < 7 && r.inlineFirst; ++k) {
      ConstValue* v = ConstByNumber(t.C(), kFirstConstValue - int32_t(k));
      ASSERT_NE(v, nullptr) << r.kind << " " << k;
      EXPECT_EQ(v->pattern, order[k]) << r.kind << " " << k;
    }
    // With no inline constants ahead of it, 0.0 takes the first number here. The two literals use
    // up two numbers, so a third must not exist.
    if (!r.inlineFirst) {
      ConstValue* first = ConstByNumber(t.C(), kFirstConstValue);
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->pattern, 0u) << "the IL target creates only its two literals";
      EXPECT_EQ(ConstByNumber(t.C(), kFirstConstValue - 2), nullptr);
    }
    for (uint32_t p : {0x00000000u, 0x3F800000u}) {
      ConstValue* v = ConstValueRecord(t.C(), p);
      EXPECT_EQ(v->availability, 1u) << r.kind;
      EXPECT_EQ(v->literalPattern, p);
      EXPECT_EQ(v->derivation, 0u);
      EXPECT_EQ(v->literalDef, nullptr);
    }
    EXPECT_EQ(ConstValueRecord(t.C(), 0x40000000u)->availability, 0u) << "2.0 is read inline, not a literal";
    // state is a local of this round and is destroyed before t, so the pointers to it and to the
    // graph are cleared while both still exist.
    g->hashedValueState = nullptr;
    t.C().graph = nullptr;
  }
}

TEST(TargetBase, FirstGenerationKinds5And6RefuseIlOpcode38UnderOption147) {
  for (uint32_t kind : {5u, 6u, 7u}) {
    TargetHandle t(kind);
    // Code 18 ends the compile for opcode 38 on kinds 5 and 6. Kind 7, also first-generation, and
    // the neighbouring opcode 39 show how narrow the refusal is.
    t.C().SetOption(147);
    uint32_t code = t.CodeOf([&] { t.T()->CheckIlOpcode(38, t.C()); });
    EXPECT_EQ(code, kind == 7 ? 0u : 18u) << kind;
    EXPECT_EQ(t.CodeOf([&] { t.T()->CheckIlOpcode(39, t.C()); }), 0u);
  }
}

TEST(TargetBase, RegisterTotalsFollowTheirParts) {
  TargetHandle t(11);
  t.state.reservedRegs = 6;
  // The 256 is cut down to the 128 registers of the file. The sums are then 2 + 6 + 128 = 136 in
  // total, 128 - 6 - 2 = 120 temporaries, and an index limit of 2 + 6 + 120 = 128.
  t.state.gprBudget = 256;  // more than the file holds
  ChipInfo* target = t.T();
  EXPECT_EQ(target->RegisterFileTotal(t.C()), 2 + 0 + 6 + 128);
  // The temporaries are what the file leaves after the reserved and clause-temporary registers.
  EXPECT_EQ(target->TempRegisterLimit(t.C()), 128 - 6 - 2);
  EXPECT_EQ(target->RegisterIndexLimit(t.C()), 2 + 0 + 6 + 120);
  int32_t range[4];
  target->ReservedRegisterRange(range, 0, t.C());
  EXPECT_EQ(range[1], -1);
  EXPECT_EQ(range[3], 120 + 6);
  // The IL-output target: one class of 4,096 registers from register 0.
  TargetHandle il(14);
  EXPECT_EQ(il.T()->TempRegisterLimit(il.C()), 4096);
  EXPECT_EQ(il.T()->RegisterIndexLimit(il.C()), 4096);
  EXPECT_EQ(il.T()->RegisterFileTotal(il.C()), 4096);
  il.T()->RegisterClassRange(range, 0, il.C());
  EXPECT_EQ(range[0], 4096);
  EXPECT_EQ(range[1] + range[2] + range[3], 0);
}

// ---- Holders ----

TEST(TargetHolder, ActivationSwitchesTheMapAndResetsTheBoolLimit) {
  TargetHandle t(7);
  ChipInfo* target = t.T();
  EXPECT_EQ(target->ilRegTypeMap, nullptr);
  uint32_t limitsBefore = target->intConstLimit;
  // A value the activation has to replace with 256. The integer limit is compared with its value
  // from before, since activation must leave that one alone.
  target->boolConstLimit = 3;
  t.Holder()->ActivateShaderType(1, t.C());
  EXPECT_EQ(target->ilRegTypeMap[7].regType, 20);
  EXPECT_EQ(target->boolConstLimit, 256u);
  t.Holder()->ActivateShaderType(0, t.C());
  EXPECT_EQ(target->ilRegTypeMap[7].regType, 21);
  EXPECT_EQ(target->ilRegTypeMap[34].regType, 41);
  t.Holder()->ActivateShaderType(2, t.C());
  EXPECT_EQ(target->ilRegTypeMap[34].regType, 72);
  t.Holder()->ActivateShaderType(3, t.C());
  EXPECT_EQ(target->ilRegTypeMap[53].regType, 106) << "type 3 uses the vertex map";
  EXPECT_EQ(target->intConstLimit, limitsBefore);
  EXPECT_EQ(t.C().target, target);
}

TEST(TargetHolder, TheMapsAgreeOutsideTheirListedRows) {
  const IlRegTypePair* maps[3] = {PixelRegTypeMap(), VertexRegTypeMap(), Type2RegTypeMap()};
  // The columns are the pixel, vertex and type-2 maps. Row 7 is how the activation test tells
  // pixel (20) from the others (21), and row 34 how it tells vertex (41) from type 2 (72).
  const std::map<int32_t, std::array<int32_t, 3>> differing = {
      {7, {20, 21, 21}},   {23, {39, -1, -1}}, {24, {40, -1, -1}},   {33, {41, 29, 29}},  {34, {10, 41, 72}},
      {39, {82, -1, -1}},  {53, {-1, 106, 107}}, {56, {111, -1, -1}}, {57, {112, -1, -1}}, {58, {113, -1, -1}},
  };
  for (uint32_t i = 0; i < kIlRegTypeRows; ++i) {
    // Row i must carry IL type i, because the maps are indexed directly by type.
    for (const IlRegTypePair* m : maps) EXPECT_EQ(m[i].ilType, int32_t(i));
    auto d = differing.find(int32_t(i));
    if (d == differing.end()) {
      EXPECT_EQ(maps[0][i].regType, maps[1][i].regType) << i;
      EXPECT_EQ(maps[0][i].regType, maps[2][i].regType) << i;
    } else {
      for (uint32_t m = 0; m < 3; ++m) EXPECT_EQ(maps[m][i].regType, d->second[m]) << i << " map " << m;
    }
  }
  EXPECT_EQ(VertexRegTypeMap()[0].regType, 3);
  EXPECT_EQ(VertexRegTypeMap()[63].regType, 46);
  EXPECT_EQ(IlOutputRegTypeMap()[5].regType, 60);
  EXPECT_EQ(IlOutputRegTypeMap()[44].regType, -1);
  EXPECT_EQ(IlOutputRegTypeMap()[53].regType, 107);
}

TEST(TargetHolder, ShaderTypesWithoutATargetOrOutputFailWith13) {
  struct Row {
    uint32_t kind, shaderType;
  };
  // Type 3 fails on the IL holder, whose pointer for it is null, while kind 7 accepts it in the
  // activation test. Types 6 and 255 fail on hardware as well.
  for (const Row& r : {Row{14, 3}, Row{7, 6}, Row{7, 255}, Row{14, 6}}) {
    TargetHandle t(r.kind);
    EXPECT_EQ(t.CodeOf([&] { t.Holder()->ActivateShaderType(r.shaderType, t.C()); }), uint32_t(kIcNoTableEntry))
        << r.kind << " type " << r.shaderType;
    EXPECT_EQ(t.T()->ilRegTypeMap, nullptr);
  }
  // The IL target has its own map for type 0 but takes the pixel map for type 1.
  TargetHandle il(14);
  il.Holder()->ActivateShaderType(0, il.C());
  EXPECT_EQ(il.T()->ilRegTypeMap, IlOutputRegTypeMap());
  il.Holder()->ActivateShaderType(1, il.C());
  EXPECT_EQ(il.T()->ilRegTypeMap, PixelRegTypeMap());
}

TEST(TargetHolder, ReleaseFreesADistinctPixelTargetToo) {
  TargetHandle t(11);
  CompileContext& c = t.C();
  // A second target in the pixel slot makes the holder name two different ones. It is allocated
  // through the context and given its tables, so the release can free it the same way as the
  // first.
  auto* other = new (c.AllocOrFail(sizeof(ChipInfoGen1))) ChipInfoGen1(&c);
  other->LoadTables(c);
  t.Holder()->slots[kSlotPixel] = other;
  size_t before = t.alloc.live.size();
  t.Holder()->ReleaseTarget(c);
  EXPECT_EQ(t.alloc.live.size(), before - 8) << "two targets with model, policy and table each";
  for (ChipInfo* slot : t.Holder()->slots) EXPECT_EQ(slot, nullptr);
  // Cleared by hand so that destroying the handle does not meet a pointer to the freed target.
  c.target = nullptr;
}

TEST(TargetHolder, SelectingAgainReleasesTheEarlierTarget) {
  TargetHandle t(5);
  t.C().SelectTarget(13);
  EXPECT_NE(dynamic_cast<ChipInfoGen3*>(t.T()), nullptr);
  // Kind 16 has no target: the earlier one is released all the same, and both pointers end up
  // null. The count below then shows that neither earlier target nor its parts stayed behind.
  t.C().SelectTarget(16);
  EXPECT_EQ(t.T(), nullptr);
  EXPECT_EQ(t.Holder(), nullptr);
  EXPECT_EQ(t.alloc.live.size(), 5u) << "handle, context and the three arenas";
}

// ---- Opcode tables ----

TEST(OpcodeTables, BuiltinTablesAgreeWithTheirStatedFigures) {
  const OpcodeHwRow* g1 = BuiltinOpcodeHwTableGen1();
  const OpcodeHwRow* g2 = BuiltinOpcodeHwTableGen2();
  uint32_t differ = 0;
  int32_t max1 = -1, max2 = -1;
  for (uint32_t i = 0; i < kOpcodeHwRows; ++i) {
    EXPECT_EQ(g1[i].irOpcode, i);
    // The comparison leaves out extra and counts a row once, however many of its three fields
    // differ.
    if (g1[i].flags != g2[i].flags || g1[i].hwOpcode != g2[i].hwOpcode || g1[i].unitClass != g2[i].unitClass) ++differ;
    max1 = std::max(max1, g1[i].hwOpcode);
    max2 = std::max(max2, g2[i].hwOpcode);
  }
  EXPECT_EQ(differ, 231u);
  EXPECT_EQ(max1, 126);
  EXPECT_EQ(max2, 224);

  struct Row {
    uint32_t op, flags1, flags2;
    int32_t hw1, hw2;
    uint32_t unit;
  };
  // -1 means no hardware opcode: row 259 has none in the first table and 162 in the second. The
  // unit is checked in the first table only, as it can differ between the two, which row 424 below
  // shows.
  const Row rows[] = {
      {17, 0x1B, 0x4001B, 0, 0, 0},       {19, 0xA, 0xA, 16, 20, 0},         {27, 0x1DB, 0x1DB, -1, -1, 3},
      {28, 0x1DB, 0x1DB, 80, 190, 3},     {35, 0x80A, 0x4080A, 24, 25, 0},   {47, 0x2001A, 0x2001A, 39, 83, 0},
      {60, 0x11C, 0x11C, 100, 132, 5},    {126, 0x8, 0x8, -1, -1, 7},        {135, 0x88, 0x88, -1, -1, 7},
      {199, 0x401B, 0x401B, 52, 52, 0},   {242, 0x811C, 0x1811C, 107, 80, 0}, {249, 0x411C, 0x401A, 114, 23, 0},
      {259, 0x11C, 0x12, -1, 162, 0},     {270, 0, 0, 21, 21, 7},            {287, 0, 0, 23, 23, 7},
      {334, 0x29A, 0x4029A, 23, 203, 10}, {337, 0x29A, 0x4029A, 29, 206, 10},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(g1[r.op].flags, r.flags1) << r.op;
    EXPECT_EQ(g2[r.op].flags, r.flags2) << r.op;
    EXPECT_EQ(g1[r.op].hwOpcode, r.hw1) << r.op;
    EXPECT_EQ(g2[r.op].hwOpcode, r.hw2) << r.op;
    EXPECT_EQ(g1[r.op].unitClass, r.unit) << r.op;
  }
  EXPECT_EQ(g1[424].unitClass, 10u);
  EXPECT_EQ(g2[424].unitClass, 11u);
  EXPECT_EQ(g2[429].unitClass, 10u);
  EXPECT_EQ(g1[166].extra, 35u);
}

TEST(OpcodeTables, StandardIlTableCategoriesAndRows) {
  IlOpRow rows[kIlOpRows];
  CopyStandardIlOpTable(rows);
  uint32_t counts[10] = {};
  uint32_t programs = 0;
  for (uint32_t i = 0; i < kIlOpRows; ++i) {
    ASSERT_LT(rows[i].category, 10u);
    ++counts[rows[i].category];
    if (rows[i].expansion) ++programs;
    EXPECT_EQ(rows[i].expansion != nullptr, rows[i].category == kIlCatExpansion) << i;
    if (rows[i].category == kIlCatDirect) {
      EXPECT_NE(rows[i].irOpcode, 0u) << i;
    }
  }
  // The counts add up to 399, one for each row. Category 3 is empty in the standard table; the
  // option-147 patch is what moves rows there.
  const uint32_t want[10] = {1, 79, 4, 0, 14, 68, 186, 1, 15, 31};
  for (uint32_t c = 0; c < 10; ++c) EXPECT_EQ(counts[c], want[c]) << "category " << c;
  EXPECT_EQ(rows[3].irOpcode, 17u);
  EXPECT_EQ(rows[3].operandWord, 0x10002u);
  EXPECT_EQ(rows[14].irOpcode, 48u);
  EXPECT_EQ(rows[18].irOpcode, 75u);
  EXPECT_EQ(rows[35].irOpcode, 28u);
  EXPECT_EQ(rows[386].irOpcode, 470u);
  EXPECT_EQ(rows[315].operandWord, 0x300000u);
  EXPECT_STREQ(rows[156].expansion->set, "standard");
  EXPECT_EQ(rows[156].expansion->ilOpcode, 156u);
}

TEST(OpcodeTables, LookupsBeyondTheTablesAnswerNothing) {
  TargetHandle t(11);
  ChipInfo* target = t.T();
  // The hardware table ends at row 472 and the IL table at 398, so 473 and 399 are the first
  // numbers past the ends and must give null instead of memory behind the tables.
  EXPECT_EQ(target->OpcodeRowCount(), 473u);
  EXPECT_NE(target->HwRow(472), nullptr);
  EXPECT_EQ(target->HwRow(473), nullptr);
  EXPECT_EQ(target->HwRow(0xFFFF), nullptr);
  EXPECT_FALSE(target->HasHwOpcode(473));
  EXPECT_TRUE(target->HasHwOpcode(17));
  EXPECT_FALSE(target->HasHwOpcode(27));
  EXPECT_TRUE(target->CanApplyClamp(473)) << "no row, no integer flag";
  EXPECT_FALSE(target->CanApplyClamp(199)) << "integer result";
  EXPECT_FALSE(target->CanApplyClamp(333));
  EXPECT_EQ(target->IlRow(399), nullptr);
  EXPECT_EQ(target->IlRow(0xFFFF), nullptr);
  EXPECT_NE(target->IlRow(398), nullptr);
  target->SetIlRow(399, 5, 1, nullptr);  // ignored
  TargetHandle il(14);
  EXPECT_EQ(il.T()->HwRow(473), nullptr);
  EXPECT_TRUE(il.T()->HasHwOpcode(17));
  EXPECT_FALSE(il.T()->HasHwOpcode(27)) << "not among the opcodes the IL target reads back";
}

TEST(OpcodeTables, TheCopyIsTheTargetsOwnAndReloadsCleanly) {
  TargetHandle t(13);
  ChipInfo* target = t.T();
  // The target patches its copy, so the pointer must differ from the shared built-in table while
  // the contents still agree right after creation.
  EXPECT_NE(target->opcodeHwTable, BuiltinOpcodeHwTableGen2());
  EXPECT_EQ(std::memcmp(target->opcodeHwTable, BuiltinOpcodeHwTableGen2(), kOpcodeHwTableBytes), 0);
  size_t blocks = t.alloc.live.size();
  target->LoadOpcodeHwTable(t.C());
  EXPECT_EQ(t.alloc.live.size(), blocks) << "the earlier copy is given back";
}

TEST(OpcodeTables, AFailedReloadLeavesNoCopyBehind) {
  TargetHandle t(5);
  // The earlier copy is already given up when the allocation fails, so the pointer must end as
  // null: HasHwOpcode then answers false, and the handle's destructor still finds every block
  // returned.
  t.alloc.failAt = t.alloc.calls;  // the next allocation
  EXPECT_EQ(t.CodeOf([&] { t.T()->LoadOpcodeHwTable(t.C()); }), uint32_t(kIcOutOfMemory));
  EXPECT_EQ(t.T()->opcodeHwTable, nullptr);
  EXPECT_FALSE(t.T()->HasHwOpcode(17));
}

// ---- Through the compile entry ----

ScResult CompileShaderType(uint32_t kind, uint32_t shaderType, uint32_t* regTypeOfIl7) {
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc, kind);
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  // The shader type sits from bit 16 up in the second token.
  uint32_t tokens[2] = {0, shaderType << 16};
  ScCompileInput in{};
  in.ilTokens = tokens;
  in.ilTokenCount = 2;
  // Room for the largest program-information record, so that a compile reaching it never fails
  // for the record's size.
  std::vector<uint32_t> record(sizeof(ScVertexInfo1) / 4);
  auto& out = *reinterpret_cast<ScCompileOutput*>(record.data());
  out.recordSize = sizeof(ScVertexInfo1);
  ScResult r = CompileRecordingImages(alloc, h, &in, &out);
  // Read before the handle is destroyed, since the map is reached through its target. 0xFFFFFFFF
  // stands for no target or no map activated.
  const IlRegTypePair* map = h->context->target ? h->context->target->ilRegTypeMap : nullptr;
  *regTypeOfIl7 = map ? uint32_t(map[7].regType) : 0xFFFFFFFFu;
  ScCompilerDestroy(h);
  EXPECT_TRUE(alloc.live.empty());
  return r;
}

TEST(TargetPipeline, ACompileActivatesItsShaderType) {
  uint32_t il7 = 0;
  // A compile that gets past activation ends in a later phase (this two-token program is no real
  // shader), never with the missing-target answer.
  EXPECT_NE(CompileShaderType(7, 1, &il7), ScMapResult(kIcNoTableEntry));
  EXPECT_EQ(il7, 20u);
  EXPECT_NE(CompileShaderType(7, 4, &il7), ScMapResult(kIcNoTableEntry));
  EXPECT_EQ(il7, 21u);
  EXPECT_EQ(CompileShaderType(14, 3, &il7), ScMapResult(kIcNoTableEntry)) << "no type-3 target for IL output";
  EXPECT_EQ(CompileShaderType(11, 6, &il7), ScMapResult(kIcNoTableEntry));
  EXPECT_EQ(il7, 0xFFFFFFFFu) << "no map was ever activated";
}

// ---- Patches ----

const IlOpRow& Patched(TargetHandle& t, uint32_t ilOpcode) {
  t.T()->PatchIlTables(t.C());
  return t.T()->ilOpTable[ilOpcode];
}

TEST(IlPatches, ShiftsByKind) {
  TargetHandle k5(5), k8(8), k7(7), k11(11);
  const IlOpRow& r5 = Patched(k5, 156);
  EXPECT_EQ(r5.category, kIlCatExpansion);
  EXPECT_EQ(r5.expansion, IlAltProgram(IlProgramSet::ShiftKind5, 156));
  EXPECT_EQ(Patched(k7, 157).expansion, IlStandardProgram(157));
  // Taken before the patching: the row is inside the target's array, so the reference shows the
  // patched values afterwards.
  const IlOpRow& r8 = k8.T()->ilOpTable[156];
  Patched(k8, 156);
  EXPECT_EQ(r8.category, kIlCatDirect);
  EXPECT_EQ(r8.irOpcode, 249u);
  EXPECT_EQ(r8.expansion, nullptr);
  EXPECT_EQ(k8.T()->ilOpTable[157].irOpcode, 247u);
  EXPECT_EQ(k8.T()->ilOpTable[158].irOpcode, 248u);
  EXPECT_EQ(Patched(k11, 158).irOpcode, 248u);
  // The shift rows' flags: plain vector ALU on kinds 8 and 10, the fifth lane otherwise.
  EXPECT_EQ(k8.T()->opcodeHwTable[249].flags, 0x401Au);
  EXPECT_EQ(k5.T()->opcodeHwTable[247].flags, 0x411Cu);
}

TEST(IlPatches, WideKindsExpandCosAndMove) {
  TargetHandle k5(5), k10(10), k12(12);
  for (TargetHandle* t : {&k5, &k10, &k12}) t->T()->PatchIlTables(t->C());
  EXPECT_EQ(k5.T()->ilOpTable[18].category, kIlCatDirect);
  EXPECT_EQ(k5.T()->ilOpTable[18].irOpcode, 75u);
  EXPECT_EQ(k5.T()->ilOpTable[89].expansion, IlAltProgram(IlProgramSet::A, 89));
  // Kind 10 is first-generation and 12 second-generation, yet both take the same wide programs,
  // while kind 5 keeps the direct row 18.
  for (TargetHandle* t : {&k10, &k12}) {
    EXPECT_EQ(t->T()->ilOpTable[18].category, kIlCatExpansion);
    EXPECT_EQ(t->T()->ilOpTable[18].expansion, IlAltProgram(IlProgramSet::WideOwn, 18));
    EXPECT_EQ(t->T()->ilOpTable[88].irOpcode, 74u) << "the IR opcode stays";
    EXPECT_EQ(t->T()->ilOpTable[186].expansion, IlAltProgram(IlProgramSet::Wide, 186));
    EXPECT_EQ(t->T()->ilOpTable[92].expansion, IlAltProgram(IlProgramSet::B, 92));
  }
  EXPECT_EQ(k12.T()->ilOpTable[204].irOpcode, 427u);
  EXPECT_EQ(k12.T()->ilOpTable[205].category, kIlCatDirect);
  EXPECT_EQ(k12.T()->ilOpTable[219].expansion, IlAltProgram(IlProgramSet::Gen2, 219));
}

TEST(IlPatches, OptionsChoosePrograms) {
  TargetHandle plain(5), with159(5);
  // Feature and option are both set, because an option without its feature does not count. The
  // plain target has the option cleared, since a default could have turned it on.
  with159.T()->SetFeature(159);
  with159.C().SetOption(159);
  plain.C().ClearOption(159);
  EXPECT_EQ(Patched(plain, 186).expansion, IlStandardProgram(186));
  EXPECT_EQ(Patched(with159, 186).expansion, IlAltProgram(IlProgramSet::Option159, 186));

  TargetHandle off9(11), k13(13);
  off9.C().ClearOption(9);
  EXPECT_EQ(Patched(off9, 159).expansion, IlAltProgram(IlProgramSet::Option9Off, 159));
  k13.C().SetOption(9);
  k13.C().SetOption(162);
  EXPECT_EQ(Patched(k13, 160).expansion, IlAltProgram(IlProgramSet::Gen3, 160));
  // Patching the same target again without option 9 must replace the third-generation program
  // chosen a moment ago, so patching has to overwrite rows rather than rely on a fresh table.
  k13.C().ClearOption(9);
  EXPECT_EQ(Patched(k13, 160).expansion, IlAltProgram(IlProgramSet::Option9Off, 160))
      << "the second-generation patches run last";
}

TEST(IlPatches, Option147DemotesTheListedRowsOnKinds5And6) {
  const uint32_t listed[] = {191, 192, 193, 194, 195, 196, 197, 198, 203, 204, 205, 206, 208};
  TargetHandle k5(5), k9(9);
  // Kind 9 gets the same feature and option but must keep its categories, so the demotion depends
  // on the kind as well as on the option.
  for (TargetHandle* t : {&k5, &k9}) {
    t->T()->SetFeature(147);
    t->C().SetOption(147);
    t->T()->PatchIlTables(t->C());
  }
  for (uint32_t row : listed) {
    EXPECT_EQ(k5.T()->ilOpTable[row].category, 3u) << row;
    EXPECT_NE(k9.T()->ilOpTable[row].category, 3u) << row;
  }
  EXPECT_EQ(k5.T()->ilOpTable[0].category, 2u) << "the end entry keeps its category";
  EXPECT_EQ(k9.T()->ilOpTable[194].category, kIlCatExpansion);
  EXPECT_EQ(k9.T()->ilOpTable[191].category, kIlCatDirect);
}

TEST(IlPatches, ThirdGenerationRowsAndCodecSelection) {
  TargetHandle k13(13), k11(11);
  for (TargetHandle* t : {&k13, &k11}) {
    t->T()->PatchIlTables(t->C());
    t->As<ChipInfoGen1>()->SelectCodec(t->C());
  }
  const OpcodeHwRow* g3 = k13.T()->opcodeHwTable;
  EXPECT_EQ(g3[259].hwOpcode, 161);
  EXPECT_EQ(k11.T()->opcodeHwTable[259].hwOpcode, 162);
  EXPECT_EQ(g3[267].unitClass, 0u);
  EXPECT_EQ(g3[267].flags, 10u);
  EXPECT_EQ(g3[245].flags, 0x1Au);
  EXPECT_EQ(g3[254].hwOpcode, -1);
  EXPECT_EQ(g3[326].hwOpcode, -1);
  EXPECT_EQ(g3[290].flags, 0x801Au);
  EXPECT_EQ(k11.T()->opcodeHwTable[267].unitClass, 5u) << "the second generation keeps its row";
}

TEST(IlPatches, TwoCompilesGiveIdenticalTables) {
  for (uint32_t kind : {5u, 8u, 11u, 13u}) {
    TargetHandle t(kind);
    // The whole per-compile sequence runs twice on one target. A patch that depended on its own
    // earlier result, such as one that toggles or adds, would make the second table differ.
    auto run = [&] {
      t.T()->ResetForCompile(t.C());
      t.T()->PatchIlTables(t.C());
      if (auto* g = t.As<ChipInfoGen1>()) g->SelectCodec(t.C());
    };
    run();
    std::vector<uint8_t> il(sizeof(t.T()->ilOpTable)), hw(kOpcodeHwTableBytes);
    std::memcpy(il.data(), t.T()->ilOpTable, il.size());
    std::memcpy(hw.data(), t.T()->opcodeHwTable, hw.size());
    run();
    EXPECT_EQ(std::memcmp(il.data(), t.T()->ilOpTable, il.size()), 0) << kind;
    EXPECT_EQ(std::memcmp(hw.data(), t.T()->opcodeHwTable, hw.size()), 0) << kind;
  }
}

}  // namespace
