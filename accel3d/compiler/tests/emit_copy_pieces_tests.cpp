// The geometry copy program's pieces: export-record order, the stream compare, the branch around a
// stream, paired ring fetches with their mega-fetch counts, and position exports from one or more
// registers.
#include <string>
#include <vector>

#include "chip_gen.h"
#include "emit_fixture.h"
#include "program_info.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;
using Record = HwAssembler::ExportRecord;

// Runs one piece of the assembler at a time. A test picks a chip kind with Start, calls a single
// emitter on hw, and compares either the disassembled word lists or the raw codec fields. The copy
// program has CF, ALU and fetch lists of its own, separate from the cfWords and aluWords of the
// main program. In the disassembly a zero field is left out, and a clause's count is one less than
// its number of words.
struct CopyPiecesTest : EmitFixture {
  // Hides the base Start and has to run it first, since the lines after it use g, context and hw.
  // The three copy lists are set up here by hand because these tests call the emitters directly,
  // without going through BuildCopyProgram.
  void Start(uint32_t kind) {
    EmitFixture::Start(kind);
    g->shaderType = 2;
    BumpArena* a = context->PassArena();
    hw->copyCfWords.Init(a, 8, 8);
    hw->copyAluWords.Init(a, 8, 8);
    hw->copyFetchWords.Init(a, 8, 16);
  }
  Lines CopyCf() { return DisasmCfWords(Codec(), hw->copyCfWords.data, hw->copyCfWords.count); }
  Lines CopyAlu() { return DisasmAluWords(Codec(), hw->copyAluWords.data, hw->copyAluWords.count); }
  // Lets a loop call Start again for its next case. hw is cleared so that nothing can use the old
  // assembler between the two; Start must run before hw is used again.
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

// Reduces sorted records to their kinds. The test's input has no kind twice, so the kinds alone
// identify the order.
std::vector<int32_t> Kinds(const std::vector<Record>& r) {
  std::vector<int32_t> k;
  for (const Record& x : r) k.push_back(x.kind);
  return k;
}

TEST_F(CopyPiecesTest, ExportRecordsPositionsFirstThenByOrderKey) {
  Start(11);
  // The last number of a record is its order key. Kinds 0 and 17 form the group that goes first,
  // with keys 5 and 1; kinds 3 and 4 follow, with keys 2 and 0. Sorting each group by key gives
  // 17, 0 and then 4, 3.
  const std::vector<Record> in = {{3, 1, 1, 2}, {0, 1, 1, 5}, {17, 1, 1, 1}, {4, 1, 1, 0}};
  std::vector<Record> out(in.size());
  bool kind0 = false, other = false;
  hw->SortExportRecords(in.data(), uint32_t(in.size()), true, &kind0, &other, out.data());
  EXPECT_EQ(Kinds(out), (std::vector<int32_t>{17, 0, 4, 3})) << "each group ordered by its keys";
  EXPECT_TRUE(kind0);
  EXPECT_TRUE(other);
  // Read before the second sort, so these values describe the reordering call alone.
  EXPECT_EQ(hw->specialPosition[0], 1u);
  EXPECT_EQ(hw->specialPosition[1], 0u);
  EXPECT_EQ(hw->specialPositionsUsed, 1u);
  // Without the grouping the keys 0, 1, 2, 5 decide by themselves, which gives kinds 4, 17, 3, 0.
  hw->SortExportRecords(in.data(), uint32_t(in.size()), false, &kind0, &other, out.data());
  EXPECT_EQ(Kinds(out), (std::vector<int32_t>{4, 17, 3, 0})) << "without reordering only the keys count";
}

TEST_F(CopyPiecesTest, StreamSelectComparesTheStreamIndex) {
  Start(11);
  hw->EmitStreamSelect(true, 2);
  // Five ALU words make count=4: two instructions with their shared literal pair, then one
  // instruction with its own pair.
  EXPECT_EQ(CopyCf(), (Lines{"ALU count=4 barrier=1"}));
  const Lines alu = CopyAlu();
  ASSERT_EQ(alu.size(), 5u) << ::testing::PrintToString(alu);
  // The literals split R0.x: 0x3FFFFFFF covers its low 30 bits, and 0x1E is the shift of 30 that
  // leaves the top two, the stream index. Both instructions use one literal pair, so they sit in
  // one group, and the second still reads R0.x as it was before the first wrote it.
  EXPECT_NE(alu[0].find("R0.x, R0.x, L.x"), std::string::npos) << alu[0];
  EXPECT_NE(alu[1].find("R0.y, R0.x, L.y"), std::string::npos) << alu[1];
  EXPECT_EQ(alu[2], "   literal 0x3FFFFFFF 0x0000001E");
  EXPECT_NE(alu[3].find("R0.z, R0.y, L.x"), std::string::npos) << alu[3];
  // The comparison with literal 2 must update both the execute mask and the predicate, because the
  // branch that follows depends on them.
  EXPECT_NE(alu[3].find("upexec=1 uppred=1"), std::string::npos) << alu[3];
  EXPECT_EQ(alu[4], "   literal 0x00000002 0x00000000");
  hw->AppendCfWord(0, 0);
  // These two placeholders become words 1 and 2 of the copy list, the jump and the pop. The list
  // then holds exactly three words, which is what makes index 3 below the first one out of range.
  hw->copyCfWords.Push(0, 0);
  hw->copyCfWords.Push(0, 0);
  // The arguments are the indices of the ALU clause, the jump and the pop, then the target
  // address. Patching turns the clause at word 0 into its pushing form, so that the later pop has
  // a matching push.
  hw->PatchStreamBranch(0, 1, 2, 5);
  const Lines cf = CopyCf();
  EXPECT_EQ(cf[0].rfind("ALU_PUSH_BEFORE", 0), 0u) << cf[0];
  EXPECT_EQ(cf[2], "POP addr=5 pop=1 barrier=1");
  EXPECT_EQ(Codec().GetCfInst(hw->copyCfWords.Item(1)), uint32_t(context->OpHwOpcode(15)));
  EXPECT_TRUE(Exits([&] { hw->PatchStreamBranch(0, 1, 3, 5); })) << "a word past the copy program";
}

TEST_F(CopyPiecesTest, NeighbouringRingOffsetsShareOneMegaFetch) {
  struct Case {
    uint32_t kind;
    std::vector<uint32_t> megaOn, megaCount;
  };
  // Offsets 4 and 5 are neighbours, so on kind 11 the first fetch asks for both: 2 * 16 - 1 = 31.
  // The second rides on it with its mega-fetch bit off, and offset 9 starts a new one of 16 - 1 =
  // 15. Kind 13 leaves both fields at zero.
  for (const Case& k : {Case{11, {1, 0, 1}, {31, 15, 15}}, Case{13, {0, 0, 0}, {0, 0, 0}}}) {
    Start(k.kind);
    const uint32_t offsets[] = {4, 5, 9};
    hw->EmitCopyFetchClause(offsets, 3, 6, nullptr);
    const InstWordCodec& cd = Codec();
    ASSERT_EQ(hw->copyFetchWords.count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t* w = hw->copyFetchWords.Item(i);
      EXPECT_EQ(cd.GetVtxMegaFetch(w), k.megaOn[i]) << k.kind << " word " << i;
      EXPECT_EQ(cd.GetVtxMegaFetchCount(w), k.megaCount[i]) << k.kind << " word " << i;
      // Ring offsets count 16-byte slots while the fetch word wants bytes, so slot 4 becomes 64.
      // Sharing a mega fetch changes neither the offset nor the destination of the second word.
      EXPECT_EQ(cd.GetVtxOffset(w), offsets[i] * 16);
      EXPECT_EQ(cd.GetVtxDstGpr(w), 6 + i);
      EXPECT_EQ(cd.GetVtxBufferId(w), 159u);
      EXPECT_EQ(w[3], 0x0DEADFECu);
    }
    // All three fetches belong to one clause, so a single CF word covers them.
    ASSERT_EQ(hw->copyCfWords.count, 1u);
    EXPECT_EQ(cd.GetCfInst(hw->copyCfWords.Item(0)), cd.GetCfVtxClauseOpcode());
    Reset();
  }
}

TEST_F(CopyPiecesTest, PositionExportsFromOneOrSeveralRegisters) {
  struct Case {
    const char* what;
    bool option119;
    std::vector<int32_t> regs;
    Lines cf;
    size_t aluWords;
  };
  // Kind 1 fills x of the export and kind 17 fills z. With two registers there are two exports to
  // base 61, and each masks the components it does not own with select 7, so the second leaves the
  // first one's x alone. A single export owns the whole vector and fills the unused components
  // with select 4, the constant 0.
  for (const Case& k : {
           Case{"different registers: one export each", false, {2, 3},
                {"EXPORT op.E type=1 base=61 gpr=2 sely=7 selz=7 selw=7 barrier=1",
                 "EXPORT op.E type=1 base=61 gpr=3 selx=7 sely=7 selz=1 selw=7 barrier=1"},
                0},
           Case{"gathered into R0 under option 119", true, {2, 3},
                {"ALU count=1 barrier=1", "EXPORT op.E type=1 base=61 selx=1 sely=4 selz=2 selw=4 barrier=1"}, 2},
           Case{"one register: one export reading it", false, {4, 4},
                {"EXPORT op.E type=1 base=61 gpr=4 sely=4 selz=1 selw=4 barrier=1"}, 0},
       }) {
    Start(11);
    if (k.option119) On(119);
    // Masks 0x1 and 0x2 mean that the first value is read from x and the second from y. That is
    // why z of the export has select 1 when it reads the source register directly, but select 2
    // once the values were gathered into R0.
    const std::vector<Record> records = {{1, 0, 0x1, 0}, {17, 0, 0x2, 1}};
    hw->EmitCopyPositionExports(records.data(), 2, k.regs.data());
    Lines expected = k.cf;
    // The expected lines carry the placeholder op.E, replaced here by the export opcode of the
    // chip kind that was started.
    const std::string op = "op." + std::to_string(context->OpHwOpcode(47));
    for (std::string& e : expected)
      if (e.find("op.E") != std::string::npos) e.replace(e.find("op.E"), 4, op);
    EXPECT_EQ(CopyCf(), expected) << k.what;
    EXPECT_EQ(hw->copyAluWords.count, k.aluWords) << k.what;
    // The mark holds the index of the last position export, which is also the last word here
    // because nothing was emitted after it.
    EXPECT_EQ(hw->cfMarkA, int32_t(hw->copyCfWords.count) - 1) << k.what;
    Reset();
  }
}

TEST_F(CopyPiecesTest, LanePairOperationsTakeThePairTheSourceSelects) {
  struct Case {
    uint32_t op, selector;
    uint32_t lanes;
    Lines alu;
  };
  // The selector decides the lanes: identity takes x and y (0x3), while 2, 3, 2, 3 takes z and w
  // (0xC). The instruction writes only mask 0x3, so in the second case both lanes run with
  // nowrite.
  for (const Case& k : {
           Case{365, kSelIdentity, 0x3, {"x: op2.183 R5.x, R4.x, 0.x", "y: op2.179 R5.y, R4.y, 0.x last=1"}},
           Case{366, MakeSelector(2, 3, 2, 3), 0xC,
                {"z: op2.182 R5.z, R4.z, 0.x nowrite", "w: op2.170 R5.w, R4.w, 0.x nowrite last=1"}},
       }) {
    Start(11);
    Off(158);
    IrInst* i = Inst(k.op, 0x3, {{Reg(4), k.selector}});
    // Because the instruction is precoloured, the number 5 is used directly as the register, hence
    // R5 in the expected text.
    i->SetOperandNumberType(0, 5, 0);
    i->SetFlag(kInstPrecoloured);
    hw->OpenGroup();
    hw->EmitPairOp(i);
    // Read while the group is still open; the instruction text is compared only after CloseGroup.
    EXPECT_EQ(hw->laneUseMask, int32_t(k.lanes)) << k.op;
    hw->CloseGroup();
    EXPECT_EQ(Alu(), k.alu) << k.op;
    Reset();
  }
}

TEST_F(CopyPiecesTest, FogMoveOnlyOnTheBaseFirstGenerationKinds) {
  for (uint32_t kind : {7u, 11u}) {
    Start(kind);
    hw->OpenGroup();
    hw->EmitFogMove();
    if (kind == 11) {
      EXPECT_EQ(hw->laneUseMask, 0) << "nothing on the second generation";
      Reset();
      continue;
    }
    // Bit 4 is the fifth lane, after x, y, z and w, which is why the word is read from
    // groupWords[4].
    ASSERT_EQ(hw->laneUseMask, 0x10);
    // Fog gets the first register above those in use. The query comes after EmitFogMove, so the
    // fog register itself must not be counted by HighestUsedPhysReg. The move has this register as
    // both source and destination; the fog merge bit gives it its effect.
    const int32_t fog = g->HighestUsedPhysReg(0) + 1;
    EXPECT_EQ(hw->fogRegister, fog);
    const uint32_t* w = hw->groupWords[4];
    EXPECT_EQ(Codec().GetAluFogMerge(w), 1u);
    EXPECT_EQ(Codec().GetAluSrc0Sel(w), uint32_t(fog));
    EXPECT_EQ(Codec().GetAluDstGpr(w), uint32_t(fog));
    EXPECT_EQ(Codec().GetAluInst(w), uint32_t(context->OpHwOpcode(48)));
    Reset();
  }
}



// ---- The whole copy program, from the target's output records ----

struct CopyProgramTest : CopyPiecesTest {
  // A static cast reaches the record fields used by every test here. Tests that need the second
  // generation's stream fields cast dynamically and assert the result.
  ChipInfoGen1* T() { return static_cast<ChipInfoGen1*>(context->target); }
  // Appends one record to the target's output declarations. BuildCopyProgram takes these as input
  // and leaves its own parameter declarations in the same array, so all records must be added
  // before Build.
  void Record(uint32_t kind, uint32_t reg, uint32_t slot, uint32_t mask) {
    uint32_t* d = T()->outputDecls[T()->outputDeclCount++];
    d[kDeclKind] = kind;
    d[kDeclReg] = reg;
    d[kDeclSecondIndex] = slot;
    d[kDeclComponentMask] = mask;
  }
  Lines Build() {
    hw->BuildCopyProgram();
    return CopyCf();
  }
  // After Build this shows the declarations the copy program made, in parameter order, and no
  // longer the records the test put in.
  std::vector<uint32_t> DeclRegs() {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < T()->outputDeclCount; ++i) v.push_back(T()->outputDecls[i][kDeclReg]);
    return v;
  }
};

TEST_F(CopyProgramTest, WithoutOutputsTheCopyExportsZeroPositionAndTheDefaultParameter) {
  // The third generation ends its programs with a word of their own.
  const std::pair<uint32_t, Lines> cases[] = {
      {11,
       {"EXPORT op.83 type=1 base=60 selx=4 sely=4 selz=4 selw=4 barrier=1",
        "EXPORT op.83 type=2 selx=7 sely=7 selz=7 selw=7 eop=1 barrier=1"}},
      {13,
       {"EXPORT op.83 type=1 base=60 selx=4 sely=4 selz=4 selw=4 barrier=1",
        "EXPORT op.83 type=2 selx=7 sely=7 selz=7 selw=7 barrier=1", "END"}},
  };
  for (const auto& [kind, expected] : cases) {
    Start(kind);
    EXPECT_EQ(Build(), expected) << "kind " << kind;
    EXPECT_EQ(hw->copyFetchWords.count, 0u);
    // Nothing was fetched, so only register 0 counts: 0 + 1 = 1.
    EXPECT_EQ(T()->info.typeTwoWord, 1u);
    Reset();
  }
}

TEST_F(CopyProgramTest, PositionClipAndParametersWithTheirStreamOutWords) {
  Start(11);
  UseState();
  const ScStreamOutDecl so[2] = {{1, {0, 0, 0}, 0}, {2, {0, 0, 0}, 0}};  // ring slots 1 and 2 go out
  state.streamOutEnabled = 1;
  state.soDecls = so;
  state.soDeclCount = 2;
  // The fields 10 to 13 are labels carried through to the declarations. The hardware registers are
  // assigned afresh: the fetches fill R1 to R4, with position in R1, clip in R2 and the two
  // parameters in R3 and R4.
  Record(2, 12, 2, 0xF);  // a parameter first: the position-like records still come first
  Record(0, 10, 0, 0xF);
  Record(7, 11, 1, 0x3);
  Record(3, 13, 3, 0x7);
  // count=3 stands for four fetches. Clip is exported twice from R2, to position base 61 and as
  // parameter 0; burst=1 then sends R3 and R4 as parameters 1 and 2. Each stream-out write follows
  // the parameter export of its register, and the last word carries the end of program.
  EXPECT_EQ(Build(), (Lines{"VTX count=3 barrier=1",
                            "EXPORT op.83 type=1 base=60 gpr=1 sely=1 selz=2 selw=3 barrier=1",
                            "EXPORT op.83 type=1 base=61 gpr=2 sely=1 selz=2 selw=3 barrier=1",
                            "EXPORT op.83 type=2 gpr=2 sely=1 selz=2 selw=3 barrier=1",
                            "MEM op.64 gpr=2 size=4095 barrier=1",
                            "EXPORT op.83 type=2 base=1 gpr=3 sely=1 selz=2 selw=3 burst=1 barrier=1",
                            "MEM op.64 gpr=3 size=4095 eop=1 barrier=1"}));
  const Lines fetch = DisasmFetchWords(Codec(), WordKind::Vtx, hw->copyFetchWords.data, hw->copyFetchWords.count);
  ASSERT_EQ(fetch.size(), 4u) << "one ring read per slot";
  // The clip output becomes parameter 0, then the two parameters; each keeps its register field.
  EXPECT_EQ(DeclRegs(), (std::vector<uint32_t>{11, 12, 13}));
  EXPECT_EQ(T()->outputDecls[0][kDeclKind], 7u);
  EXPECT_EQ(T()->outputDecls[0][kDeclComponentMask], 0x3u);
  EXPECT_EQ(hw->clipMask[0], 0x3u);
  EXPECT_EQ(hw->clipMask[1], 0u);
  EXPECT_EQ(hw->paramExportCount, 3u);
  EXPECT_EQ(T()->info.typeTwoWord, 5u) << "registers 1-4 loaded, then the count";
}

TEST_F(CopyProgramTest, TheMiscOutputFlagMovesTheClipExport) {
  Start(11);
  // In the previous test the clip output went to base 61. With this flag set that base is left
  // free and the clip export lands on 62.
  T()->shaderFlag = 1;
  Record(0, 0, 0, 0xF);
  Record(7, 1, 1, 0xF);
  const Lines cf = Build();
  ASSERT_GE(cf.size(), 3u);
  EXPECT_NE(cf[1].find("base=60"), std::string::npos) << cf[1];
  EXPECT_NE(cf[2].find("base=62"), std::string::npos) << cf[2];
  EXPECT_NE(cf[3].find("type=2"), std::string::npos) << "the clip output's parameter follows: " << cf[3];
}

TEST_F(CopyProgramTest, AFetchGroupLimitOfOneGivesEverySlotItsOwnClause) {
  Start(11);
  UseState();
  // With this value a clause holds a single slot. Each slot is then fetched into R1 and exported
  // before the next clause overwrites R1, so the order of fetch and export matters.
  state.hwParamC = 2;
  for (uint32_t slot = 0; slot < 3; ++slot) Record(4, 20 + slot, slot, 0xF);
  const Lines cf = Build();
  EXPECT_EQ(cf, (Lines{"EXPORT op.83 type=1 base=60 selx=4 sely=4 selz=4 selw=4 barrier=1",
                       "VTX barrier=1",
                       "EXPORT op.83 type=2 gpr=1 sely=1 selz=2 selw=3 barrier=1",
                       "VTX addr=1 barrier=1",
                       "EXPORT op.83 type=2 base=1 gpr=1 sely=1 selz=2 selw=3 barrier=1",
                       "VTX addr=2 barrier=1",
                       "EXPORT op.83 type=2 base=2 gpr=1 sely=1 selz=2 selw=3 eop=1 barrier=1"}))
      << "parameter groups reuse register 1";
  EXPECT_EQ(DeclRegs(), (std::vector<uint32_t>{20, 21, 22}));
  // R1 is the highest register loaded, however many groups reuse it: 1 + 1 = 2.
  EXPECT_EQ(T()->info.typeTwoWord, 2u);
}

TEST_F(CopyProgramTest, TwentyDistinctSlotsTakeBurstsOfSixteenAndFour) {
  Start(11);
  uint32_t records[20][HwAssembler::kCopyRecordWords] = {};
  for (uint32_t i = 0; i < 20; ++i) {
    records[i][kDeclKind] = 4;
    records[i][kDeclSecondIndex] = i;
    records[i][kDeclComponentMask] = 0xF;
  }
  // The output starts at register 1 and parameter 5. A burst covers at most 16 registers, so the
  // second one starts at register 1 + 16 = 17 and parameter 5 + 16 = 21 with the remaining four.
  hw->EmitCopyOutputs(records, 20, 1, 5, 20, 0);
  const Lines cf = CopyCf();
  EXPECT_EQ(cf, (Lines{"EXPORT op.83 type=2 base=5 gpr=1 sely=1 selz=2 selw=3 burst=15 barrier=1",
                       "EXPORT op.83 type=2 base=21 gpr=17 sely=1 selz=2 selw=3 burst=3 barrier=1"}));
  EXPECT_EQ(T()->outputDeclCount, 20u);
  // The count continues from the starting parameter, 5 + 20 = 25, while only the 20 records are
  // declared.
  EXPECT_EQ(hw->paramExportCount, 25u);
}

TEST_F(CopyProgramTest, AStreamTableLargerThanTheRecordsFailsTheCompile) {
  Start(11);
  // This flag bit selects the per-stream path. Bit 1 of streamsUsed then makes stream 1 live, and
  // its table claims one entry more than the record limit.
  g->flags[0] |= 1u << 28;
  auto* t2 = dynamic_cast<ChipInfoGen2*>(context->target);
  ASSERT_NE(t2, nullptr);
  t2->streamsUsed = 0x2;
  t2->streamEntryCount[1] = kOutputDeclCount + 1;
  EXPECT_TRUE(Exits([&] { hw->BuildCopyProgram(); }));
}

TEST_F(CopyProgramTest, WithStreamsOnlyTheActiveStreamExportsAndEachIsBracketed) {
  Start(11);
  UseState();
  const ScStreamOutDecl so[2] = {{0, {0, 0, 0}, 1}, {0, {0, 0, 0}, 0}};  // slot 0 of streams 1 and 0
  state.streamOutEnabled = 1;
  state.soDecls = so;
  state.soDeclCount = 2;
  g->flags[0] |= 1u << 28;
  auto* t2 = dynamic_cast<ChipInfoGen2*>(context->target);
  ASSERT_NE(t2, nullptr);
  t2->streamsUsed = 0x3;
  t2->stats.activeStream = 0;
  Record(4, 30, 0, 0xF);
  // Stream 0 takes its record from the target's declarations, written by Record above, but stream
  // 1 reads its own table and needs its entry count set as well.
  t2->streamTables[1][0][kDeclKind] = 4;
  t2->streamTables[1][0][kDeclReg] = 31;
  t2->streamTables[1][0][kDeclComponentMask] = 0xF;
  t2->streamEntryCount[1] = 1;
  // Stream 0 is rasterised: its position and parameter exports; stream 1 only writes stream-out.
  EXPECT_EQ(Build(), (Lines{"ALU_PUSH_BEFORE count=4 barrier=1",
                            "cf.10 addr=7 pop=1 barrier=1",
                            "EXPORT op.83 type=1 base=60 selx=4 sely=4 selz=4 selw=4 barrier=1",
                            "VTX barrier=1",
                            "EXPORT op.83 type=2 gpr=1 sely=1 selz=2 selw=3 barrier=1",
                            "MEM op.64 gpr=1 size=4095 barrier=1",
                            "POP addr=7 pop=1 barrier=1",
                            "ALU_PUSH_BEFORE addr=5 count=1 barrier=1",
                            "cf.10 addr=12 pop=1 barrier=1",
                            "VTX addr=1 barrier=1",
                            "MEM op.68 gpr=1 size=4095 barrier=1",
                            "POP addr=12 pop=1 barrier=1",
                            "NOP"}));
  EXPECT_EQ(DeclRegs(), (std::vector<uint32_t>{30})) << "only the rasterised stream declares parameters";
  EXPECT_EQ(t2->info.stackDepthB, t2->emitParamF + t2->emitParamE + t2->emitParamA);
}

}  // namespace
