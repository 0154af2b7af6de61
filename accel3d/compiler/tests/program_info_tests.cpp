// Program information: the records per generation and shader type, read back field by field from
// a record sized as the hardware layers allocate it.
#include <cstring>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "compile_handle.h"
#include "graph_fixture.h"
#include "ir_inst.h"
#include "reg_classes.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// A nonzero value, because a stray zero written past the record's end would go unseen behind a
// zero guard.
constexpr uint8_t kGuard = 0xAB;
constexpr uint32_t kGuardBytes = 64;

// A handle of one target kind over a zeroed record of the layers' size, with guard bytes behind it.
struct InfoHandle {
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  ScCompileInput input{};
  ScShaderState state{};
  std::vector<uint8_t> bytes;

  InfoHandle(uint32_t kind, uint32_t shaderType, uint32_t recordSize) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
    EXPECT_NE(h, nullptr) << kind;
    bytes.assign(recordSize + kGuardBytes, 0);
    std::memset(bytes.data() + recordSize, kGuard, kGuardBytes);
    // The writer compares this size with what the shader type needs, so both header fields have to
    // be in the record before Write.
    Out()->recordSize = recordSize;
    Out()->shaderType = shaderType;
    input.shaderState = &state;
    for (auto& view : h->inputs) view = &input;
    for (auto& view : h->outputs) view = Out();
    C().handle = h;
    C().output = Out();
    C().SetOptionDefaults();
    // Runs while state is still all zero. A test that changes a value the reset depends on has to
    // call ResetForCompile again, as the stack-unit test does after it sets wavefrontSize.
    C().target->ResetForCompile(C());
  }
  ~InfoHandle() {
    C().graph = nullptr;
    ScCompilerDestroy(h);
    EXPECT_TRUE(alloc.live.empty()) << alloc.live.size() << " blocks left";
  }
  ScCompileOutput* Out() { return reinterpret_cast<ScCompileOutput*>(bytes.data()); }
  // Views the same bytes as the record type the test names, for reading after Write or for
  // planting values before it, as the semantic-map test does. The type has to match the generation
  // and shader type given to the constructor.
  template <class R>
  R& Rec() { return *reinterpret_cast<R*>(bytes.data()); }
  CompileContext& C() { return *h->context; }
  ChipInfoGen1* T() { return dynamic_cast<ChipInfoGen1*>(h->context->target); }
  ShaderGraph* Graph(uint32_t shaderType) {
    ShaderGraph* g = NewTestGraph(C());
    g->shaderType = shaderType;
    return g;
  }
  // Calls the writer alone, with no program compiled, so the record reflects what a test set on
  // the target, graph or state. Returns 0 or the result code of the compile exit.
  uint32_t Write() {
    try {
      C().target->WriteProgramInfo(Out(), 0, C());
    } catch (CompileExit&) {
      return C().resultCode;
    }
    return 0;
  }
  bool GuardIntact() const {
    for (size_t i = bytes.size() - kGuardBytes; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
};

TEST(ProgramInfo, EachRecordStartsWithItsSizeAndStaysInsideIt) {
  struct Row {
    uint32_t kind, type, size;
  };
  // Shader types 0, 4 and 5 share one record size within a generation: 12864 with kinds 5, 8 and
  // 10, and 2584 with kinds 11, 12 and 13. Types 1, 2 and 3 have sizes of their own.
  const Row rows[] = {
      {5, 0, 12864}, {8, 4, 12864}, {10, 5, 12864}, {6, 1, 2360}, {7, 2, 12640}, {9, 3, 1504},
      {11, 0, 2584}, {12, 4, 2584}, {13, 5, 2584}, {11, 1, 2368}, {13, 2, 2324}, {12, 3, 1516},
  };
  for (const Row& r : rows) {
    InfoHandle t(r.kind, r.type, r.size);
    t.Graph(r.type);
    ASSERT_EQ(t.Write(), 0u) << r.kind << " type " << r.type;
    EXPECT_EQ(t.Out()->recordSize, r.size) << r.kind << " type " << r.type;
    EXPECT_TRUE(t.GuardIntact()) << r.kind << " type " << r.type;
  }
}

TEST(ProgramInfo, ARecordSmallerThanItsTypeNeedsIsRefusedUntouched) {
  InfoHandle t(11, 0, 2368);  // a pixel-sized record for a vertex shader
  // The refusal has to come before the first write: programSize is still 0, and recordSize keeps
  // the given 2368 and does not become the needed 2584.
  EXPECT_EQ(t.Write(), uint32_t(kIcNoTableEntry));
  EXPECT_EQ(t.Out()->recordSize, 2368u);
  EXPECT_EQ(t.Rec<ScVertexRows>().prefix.programSize, 0u);
}

TEST(ProgramInfo, TheIlOutputTargetLeavesTheRecordAlone) {
  InfoHandle t(14, 0, 2584);
  std::vector<uint8_t> before = t.bytes;
  // Calls the writer directly and not through Write, so a compile exit would fail the test and not
  // be turned into a code. The compared bytes include the guard.
  t.C().target->WriteProgramInfo(t.Out(), 0, t.C());
  EXPECT_EQ(t.bytes, before);
}

TEST(ProgramInfo, RegisterCountStackUnitsAndSectionSizes) {
  struct Row {
    uint32_t kind, wave, stack, units;
  };
  // Wavefronts of 16 and 32 give 8 threads per group unit, 64 and anything else 4.
  const Row rows[] = {{9, 64, 0, 0}, {9, 64, 1, 1}, {9, 64, 5, 2}, {9, 32, 9, 2}, {9, 16, 8, 1}, {9, 48, 5, 2}};
  for (const Row& r : rows) {
    InfoHandle t(r.kind, 3, 1504);
    t.state.wavefrontSize = r.wave;
    t.T()->ResetForCompile(t.C());
    t.Graph(3);
    t.T()->stats.stackSize = r.stack;
    t.T()->info.cfEnd = 64;
    t.T()->info.aluEnd = 512;
    t.T()->info.fetchEnd = 640;
    ASSERT_EQ(t.Write(), 0u);
    auto& rec = t.Rec<ScComputeInfo1>();
    EXPECT_EQ(rec.rows.regCount, 0u) << "no register of bank 0 in use";
    EXPECT_EQ(rec.rows.stackUnits, r.units) << "wave " << r.wave << " stack " << r.stack;
    // The section sizes are the end offsets divided by 8, not lengths: a fetch end of 640 gives
    // 80, although only 128 lie between it and the ALU end. programSize is the last end undivided.
    EXPECT_EQ(rec.rows.prefix.programSize, 640u);
    EXPECT_EQ(rec.rows.prefix.cfSize, 8u);
    EXPECT_EQ(rec.rows.prefix.aluSize, 64u);
    EXPECT_EQ(rec.rows.prefix.fetchSize, 80u);
  }
}

TEST(ProgramInfo, ExportScoreIsZeroWhereADivisorIsZero) {
  const float gen1[8] = {5, 0.8f, 2, 8, 0.2f, 0.75f, 4, 6};
  struct Row {
    float avg;
    uint32_t fetch, alu, latency;
    float score;
  };
  // In the first row 4.5 of 5 is a ratio of 0.9, and (0.9 - 0.8) / (1 - 0.8) is 0.5. In the
  // second, h is 1 - 10 / (4 x 2) = -0.25, and with the margin 0.75 the factor is (0.75 - 0.25) /
  // 0.75. The ratio has to exceed 0.8: an average of 4.0 only reaches it and scores 0.
  const Row rows[] = {
      {4.5f, 4, 16, 1, 0.5f},            // balanced: h 0, margin 0.2
      {4.5f, 2, 10, 1, 0.5f * (0.5f / 0.75f)},  // h -0.25 takes the high margin
      {4.5f, 4, 16, 0, 0.0f},            // no latency: nothing to divide by
      {4.0f, 4, 16, 1, 0.0f},            // ratio not above the threshold
      {4.5f, 1, 16, 1, 0.0f},            // too few fetches
      {4.5f, 4, 7, 1, 0.0f},             // too few ALU instructions
      {4.5f, 4, 16, 5, 0.0f},            // ALU per latency not above the limit
      {0.0f, 4, 16, 1, 0.0f},
  };
  for (const Row& r : rows)
    EXPECT_FLOAT_EQ(ExportScore(gen1, r.avg, r.fetch, r.alu, r.latency), r.score)
        << r.avg << " " << r.fetch << " " << r.alu << " " << r.latency;
  // The five counts weigh 1 to 5. One group at each end gives (1 + 5) / 2 = 3, and the largest
  // 32-bit count in the first place still averages exactly 1.
  const uint32_t none[5] = {}, ends[5] = {1, 0, 0, 0, 1}, big[5] = {0xFFFFFFFFu, 0, 0, 0, 0};
  EXPECT_EQ(AverageLevelWeight(none), 0.0f) << "no ALU groups";
  EXPECT_FLOAT_EQ(AverageLevelWeight(ends), 3.0f);
  EXPECT_FLOAT_EQ(AverageLevelWeight(big), 1.0f) << "counts converted exactly";
}

TEST(ProgramInfo, TheScoreOfAProgramWithoutLatencyIsZeroInTheRecord) {
  InfoHandle t(11, 1, 2368);
  ShaderGraph* g = t.Graph(1);
  // Only the fifth level is filled, so the average is 10 x 5 / 10 = 5. It still reaches the record
  // although the latency is left unset and the score is therefore 0.
  g->programWords.levelCounts[4] = 10;  // average weight 5
  t.T()->info.fetchCount = 4;
  t.T()->info.aluCount = 16;
  ASSERT_EQ(t.Write(), 0u);
  EXPECT_FLOAT_EQ(t.Rec<ScPixelInfo2>().rows.prefix.avgWeight, 5.0f);
  EXPECT_EQ(t.Rec<ScPixelInfo2>().rows.prefix.score, 0.0f);
}

TEST(ProgramInfo, DeclarationsBeyondTheTablesFailWithCode13) {
  InfoHandle t(5, 0, 12864);
  t.Graph(0);
  // Runs f up to n times and stops at the first compile exit, whose code it returns. Filling a
  // table exactly and then adding one more shows at which entry it gives out.
  auto fill = [&](auto f, uint32_t n) {
    try {
      for (uint32_t i = 0; i < n; ++i) f(i);
    } catch (CompileExit&) {
      return t.C().resultCode;
    }
    return 0u;
  };
  // The remainder keeps the register numbers below 32, the size of the semantic map, so the
  // refusal at the end is due to the number of records and not to a register outside the map.
  EXPECT_EQ(fill([&](uint32_t i) { t.T()->AddKind6Declaration(0, i % 32, int32_t(i), kMaskAll); }, 64), 0u);
  EXPECT_EQ(fill([&](uint32_t) { t.T()->AddKind6Declaration(0, 0, 0, kMaskAll); }, 1), uint32_t(kIcNoTableEntry));
  EXPECT_EQ(t.T()->exportDeclCount, 64u);
  EXPECT_EQ(fill([&](uint32_t i) { t.T()->DeclareOutput(i, 2, i, 0xF, i, t.C()); }, 48), 0u);
  EXPECT_EQ(fill([&](uint32_t i) { t.T()->DeclareOutput(i, 2, i, 0xF, i, t.C()); }, 1), uint32_t(kIcNoTableEntry));
  EXPECT_EQ(t.T()->outputDeclCount, 48u);
  // 64 export records do not fit the 32 vertex rows: the record is refused rather than cut.
  EXPECT_EQ(t.Write(), uint32_t(kIcNoTableEntry));
}

TEST(ProgramInfo, VertexExportsAreRenamedThroughTheDriversSemanticMap) {
  InfoHandle t(11, 0, 2584);
  t.Graph(0);
  auto& rec = t.Rec<ScVertexInfo2>();
  // The export rows are input before they are output: on entry row 3 holds the new kind and
  // register for old register 3, and the results go into the same array from row 0. The map
  // therefore has to be read before results can overwrite it. Here old register 3 becomes kind 5,
  // register 7.
  rec.rows.exportRows[3].kind = 5;  // the map row of register 3
  rec.rows.exportRows[3].reg = 7;
  t.T()->AddKind6Declaration(2, 3, 1, kMaskOnlyX);
  t.T()->DeclareOutput(4, 1, 9, 0x5, 6, t.C());  // x and z
  ASSERT_EQ(t.Write(), 0u);
  EXPECT_EQ(rec.rows.exportRowCount, 1u);
  const ScExportRow8& row = rec.rows.exportRows[0];
  EXPECT_EQ(row.kind, 5u);
  EXPECT_EQ(row.reg, 7u);
  EXPECT_EQ(row.semanticIndex, 3u) << "the old register number";
  EXPECT_EQ(row.secondIndex, 1u);
  EXPECT_EQ(row.exportSlot, 2u);
  ASSERT_EQ(rec.rows.outputRowCount, 1u);
  const ScOutputRow20& out = rec.rows.outputRows[0];
  EXPECT_EQ(out.kind, 1u);
  EXPECT_EQ(out.reg, 9u);
  EXPECT_EQ(out.semanticIndex, 4u);
  // Mask 0x5 has bits 0 and 2 set. A written component selects itself and an unwritten one gets 8,
  // hence 0, 8, 2, 8.
  EXPECT_EQ(out.select[0], 0u);
  EXPECT_EQ(out.select[1], 8u);
  EXPECT_EQ(out.select[2], 2u);
  EXPECT_EQ(out.select[3], 8u);
}

TEST(ProgramInfo, ARegisterPastTheSemanticMapFailsWithCode13) {
  InfoHandle t(5, 0, 12864);
  t.Graph(0);
  // The map has rows 0 to 31, so 32 is the first register without one.
  t.T()->AddKind6Declaration(0, 32, 0, kMaskAll);
  EXPECT_EQ(t.Write(), uint32_t(kIcNoTableEntry));
  EXPECT_TRUE(t.GuardIntact());
}

TEST(ProgramInfo, FirstGenerationPixelWords) {
  InfoHandle t(6, 1, 2360);
  t.state.flagA = 1;  // no usage-4 input: the next register takes it
  t.T()->stats.usage4Reg = -1;
  ShaderGraph* g = t.Graph(1);
  g->programWords.inputCount = 3;
  g->programWords.highestRenderTarget = 1;
  g->programWords.pixelFlagWords[1] = 1;
  t.T()->RecordExportDecl(0, 2, 4, 0, 1, 0, 0, 0xF, 0, 0x01000000u);
  ASSERT_EQ(t.Write(), 0u);
  auto& rec = t.Rec<ScPixelInfo1>();
  // The packed word below is 2 | 4 << 8 | 1 << 24 with bits 26, 27 and 28 added, which makes
  // 0x1D000402.
  ASSERT_EQ(rec.rows.exportRowCount, 1u);
  // kind 2, register 4, pattern 1, bit 26 for kind 2, bit 27 for flag 0, bit 28 for word E.
  EXPECT_EQ(rec.rows.exportRows[0].packed, 0x1D000402u);
  EXPECT_EQ(rec.pixelStateWordA, 8u) << "2 x 3 inputs + 2";
  EXPECT_EQ(rec.rows.regCount, 1u) << "one register more for the usage-4 value";
  EXPECT_EQ((rec.pixelStateWordC >> 17) & 0x7Fu, 0u);
  EXPECT_EQ(rec.pixelStateWordB & (1u << 29), 1u << 29) << "flag B from word E";
  EXPECT_EQ((rec.pixelStateWordB >> 26) & 3u, 0u) << "the one counted row is not below the row count";
  EXPECT_EQ(rec.exportNibbles, 0xFFu) << "kind 6 follows the render-target count";
  EXPECT_EQ(rec.exportBits, 3u);
  EXPECT_EQ(rec.pixelStateWordE, 0x1110u);
}

// Each colour export, and the default one of a program that writes none, takes its target's slot
// in the export table and raises the graph's highest render target, as the register table makes
// the export; the pixel record's export bits and nibbles then name those targets: up to the highest
// one on kinds 5, 6, 7 and 9, slot by slot from the table on the others.
TEST(ProgramInfo, ThePixelRecordNamesEveryColourTargetTheProgramExports) {
  constexpr int32_t kColour = 10;
  struct Case {
    const char* what;
    std::vector<int32_t> targets;
    int32_t highest;
    uint32_t upToHighest, bySlot;
  };
  // Colours 0 and 2 are the case that tells the two groups of kinds apart: up to the highest gives
  // slots 0 to 2, bits 0x7, while slot by slot gives 0x5. An empty list still names slot 0, for
  // the default output.
  const Case cases[] = {
      {"no colour written: the default colour 0", {}, 0, 0x1, 0x1},
      {"two colours", {0, 1}, 1, 0x3, 0x3},
      {"four colours, the last written first", {3, 2, 1, 0}, 3, 0xF, 0xF},
      {"colours 0 and 2", {0, 2}, 2, 0x7, 0x5},
  };
  for (uint32_t kind : {6u, 9u, 8u, 10u, 11u, 13u}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.what) + ", kind " + std::to_string(kind));
      InfoHandle t(kind, 1, kind <= 10 ? 2360 : 2368);
      ShaderGraph* g = t.Graph(1);
      g->entryBlock = IrBlock::New<EntryBlock>(t.C());
      g->InsertBlockAfter(&g->blocks.head, g->entryBlock);
      g->exitBlock = IrBlock::New<ExitBlock>(t.C());
      g->InsertBlockAfter(g->entryBlock, g->exitBlock);
      g->regTable->Init(0);
      IrInst* exports[8] = {};
      for (int32_t n : k.targets) {
        auto* reg = static_cast<OutputReg*>(g->regTable->FindOrCreate(kColour, n, 0));
        exports[n] = reg->exportInstr;
        ASSERT_NE(exports[n], nullptr);
      }
      if (k.targets.empty()) {
        g->EnsurePixelOutput();
        exports[0] = g->SpecialWord(5);
        ASSERT_NE(exports[0], nullptr) << "the default colour output";
      }
      EXPECT_EQ(g->programWords.highestRenderTarget, k.highest);
      for (uint32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(t.T()->exportTable[slot], exports[slot]) << slot;
      ASSERT_EQ(t.Write(), 0u);
      const bool upToHighest = kind == 5 || kind == 6 || kind == 7 || kind == 9;
      const uint32_t bits = upToHighest ? k.upToHighest : k.bySlot;
      // Widens each set bit to four: bits 0x5 become 0xF0F.
      uint32_t nibbles = 0;
      for (uint32_t slot = 0; slot < 8; ++slot)
        if ((bits >> slot) & 1) nibbles |= 0xFu << (4 * slot);
      if (kind <= 10) {
        EXPECT_EQ(t.Rec<ScPixelInfo1>().exportBits, bits);
        EXPECT_EQ(t.Rec<ScPixelInfo1>().exportNibbles, nibbles);
      } else {
        EXPECT_EQ(t.Rec<ScPixelInfo2>().exportNibbles, nibbles);
      }
    }
  }
}

TEST(ProgramInfo, SecondGenerationStreamAndModeWords) {
  InfoHandle t(11, 2, 2324);
  t.state.streamOutEnabled = 1;
  ShaderGraph* g = t.Graph(2);
  g->programWords.maxVertexCount = 6;
  t.C().SetOption(168);
  t.C().ClearOption(169);
  t.T()->stats.activeStream = -1;
  ASSERT_EQ(t.Write(), 0u);
  auto& rec = t.Rec<ScGeometryInfo2>();
  EXPECT_EQ(rec.streamMaskWord, 1u | 1u << 6) << "one stream without the several-streams flag; all streams";
  EXPECT_EQ(rec.streamRegBytes[1], 0u);
  // Bit 0 is set and the maximum vertex count starts at bit 2: 6 << 2 is 24, so the word is 25.
  EXPECT_EQ(rec.vertexCountWord, 1u | 6u << 2);
  EXPECT_EQ(rec.fpModeWord, 48u);
  EXPECT_EQ(rec.fpModeWordB, 48u);
}

TEST(ProgramInfo, PixelOnceSetsBit28OnlyTheFirstTime) {
  for (uint32_t once : {0u, 1u}) {
    InfoHandle t(12, 1, 2368);
    t.Graph(1);
    // The field is both read and written: a record that comes in with 0 gets bit 28 and leaves
    // with 1, so a second write into the same record finds 1 and leaves the bit clear.
    t.Rec<ScPixelInfo2>().pixelOnce = once;
    ASSERT_EQ(t.Write(), 0u);
    EXPECT_EQ((t.Rec<ScPixelInfo2>().pixelStateWordB >> 28) & 1u, once ? 0u : 1u) << once;
    EXPECT_EQ(t.Rec<ScPixelInfo2>().pixelOnce, 1u);
  }
}

TEST(ProgramInfo, ResourceSlotWordsOrTheCopiedWordsWithOption165) {
  for (bool option165 : {false, true}) {
    InfoHandle t(13, 3, 1516);
    ShaderGraph* g = t.Graph(3);
    g->programWords.resources[1] = {1, 0x1234, 3, 5};
    g->programWords.secondSlotWords[0] = 77;
    auto& rec = t.Rec<ScComputeInfo2>();
    rec.resourceSlotWords[0] = 0xFF00FFu;  // not on the memory path: only the low byte clears
    if (option165) t.C().SetOption(165);
    ASSERT_EQ(t.Write(), 0u);
    if (option165) {
      EXPECT_EQ(rec.resourceSlotWords[1], 0u);
      EXPECT_EQ(rec.copiedSlotWords[0], 77u);
    } else {
      EXPECT_EQ(rec.resourceSlotWords[0], 0xFF0000u);
      // The 0x1234 is cut to its low byte 0x34; bit 8 and 5 << 9 = 0xA00 are added, which makes
      // 0xB34.
      EXPECT_EQ(rec.resourceSlotWords[1], 0x34u | 1u << 8 | 5u << 9);
      EXPECT_EQ(rec.copiedSlotWords[0], 0u);
    }
  }
}


TEST(ProgramInfo, ExportPairsAreSymmetricAndCopiedIntoTheRecord) {
  InfoHandle t(8, 0, 12864);
  t.Graph(0);
  // A pair is stored twice: as bit 3 in row 1 and as bit 1 in row 3. The call with 16 names row 0
  // as its partner, so the zero there shows that the whole pair was dropped.
  t.T()->MarkExportPair(1, 3);
  t.T()->MarkExportPair(16, 0);  // past the matrix: nothing
  ASSERT_EQ(t.Write(), 0u);
  const auto& rec = t.Rec<ScVertexInfo1>();
  EXPECT_EQ(rec.exportPairs[1], 1u << 3);
  EXPECT_EQ(rec.exportPairs[3], 1u << 1);
  EXPECT_EQ(rec.exportPairs[0], 0u);
}

TEST(ProgramInfo, TheStreamOutTableIsCopiedUpToTheDriversCount) {
  InfoHandle t(5, 0, 12864);
  t.Graph(0);
  const ScStreamOutDecl decls[2] = {{4, {1, 2, 3}, 0}, {5, {6, 7, 8}, 1}};
  t.state.soDecls = decls;
  t.state.soDeclCount = 2;
  t.state.soTableWord = 9;
  ASSERT_EQ(t.Write(), 0u);
  const auto& rec = t.Rec<ScVertexInfo1>();
  EXPECT_EQ(rec.soTable[1].words[0], 5u);
  EXPECT_EQ(rec.soTable[1].words[3], 8u);
  EXPECT_EQ(rec.soTable[2].words[0], 0u);
  EXPECT_EQ(rec.soDeclCount, 2u);
  EXPECT_EQ(rec.soTableWord, 9u);
  // The check has to come before the copying: the array holds two entries, so a copy that went by
  // this count would read past its end.
  t.state.soDeclCount = kScStreamOutSlots + 1;  // more than the record's slots: refused, not cut
  EXPECT_EQ(t.Write(), uint32_t(kIcNoTableEntry));
}

}  // namespace

namespace {

// The position input's interpolation qualifiers reach the statistics the pixel records read.
TEST(ProgramInfo, PositionInputQualifiersFromTheDeclaration) {
  struct Row {
    uint32_t qualifier;
    uint8_t qualified, notFlat;
  };
  for (uint32_t kind : {7u, 11u}) {
    // Bit 0 of the qualifier alone clears posNotFlat without setting posQualified. Bit 1 sets
    // posQualified, with or without bit 0. posNotFlat is 1 only when neither bit is set.
    for (const Row& r : {Row{0, 0, 1}, Row{1, 0, 0}, Row{2, 1, 0}, Row{3, 1, 0}}) {
      InfoHandle t(kind, 1, sizeof(ScPixelInfo2) + 64);
      ShaderGraph* g = NewTestGraphWithEntry(t.C());
      g->shaderType = 1;
      VirtualReg* reg = g->regTable->FindOrCreate(0, 5, 0);
      IrInst* input = IrInst::CreateDestSrc(48, reg, kMaskAll, nullptr, kSelIdentity, t.C());
      for (uint32_t c = 0; c < 4; ++c) input->SetChannelWordFull(c, 1, 0, 0);  // usage 0: position
      CompileInputFlags::Set1(input, r.qualifier & 1u);
      CompileInputFlags::Set2(input, r.qualifier & 2u);
      t.T()->RecordSystemInput(input, nullptr);
      EXPECT_EQ(t.T()->info.posInput, 1u);
      EXPECT_EQ(t.T()->info.posQualified, r.qualified) << "kind " << kind << " qualifier " << r.qualifier;
      EXPECT_EQ(t.T()->info.posNotFlat, r.notFlat) << "kind " << kind << " qualifier " << r.qualifier;
    }
  }
}

}  // namespace
