// The geometry copy program's pieces: export-record order, the stream compare, the branch around a
// stream, paired ring fetches with their mega-fetch counts, and position exports from one or more
// registers.
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;
using Record = HwAssembler::ExportRecord;

struct CopyPiecesTest : EmitFixture {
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
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

std::vector<int32_t> Kinds(const std::vector<Record>& r) {
  std::vector<int32_t> k;
  for (const Record& x : r) k.push_back(x.kind);
  return k;
}

TEST_F(CopyPiecesTest, ExportRecordsPositionsFirstThenByOrderKey) {
  Start(11);
  const std::vector<Record> in = {{3, 1, 1, 2}, {0, 1, 1, 5}, {17, 1, 1, 1}, {4, 1, 1, 0}};
  std::vector<Record> out(in.size());
  bool kind0 = false, other = false;
  hw->SortExportRecords(in.data(), uint32_t(in.size()), true, &kind0, &other, out.data());
  EXPECT_EQ(Kinds(out), (std::vector<int32_t>{17, 0, 4, 3})) << "each group ordered by its keys";
  EXPECT_TRUE(kind0);
  EXPECT_TRUE(other);
  EXPECT_EQ(hw->specialPosition[0], 1u);
  EXPECT_EQ(hw->specialPosition[1], 0u);
  EXPECT_EQ(hw->specialPositionsUsed, 1u);
  hw->SortExportRecords(in.data(), uint32_t(in.size()), false, &kind0, &other, out.data());
  EXPECT_EQ(Kinds(out), (std::vector<int32_t>{4, 17, 3, 0})) << "without reordering only the keys count";
}

TEST_F(CopyPiecesTest, StreamSelectComparesTheStreamIndex) {
  Start(11);
  hw->EmitStreamSelect(true, 2);
  EXPECT_EQ(CopyCf(), (Lines{"ALU count=4 barrier=1"}));
  const Lines alu = CopyAlu();
  ASSERT_EQ(alu.size(), 5u) << ::testing::PrintToString(alu);
  EXPECT_NE(alu[0].find("R0.x, R0.x, L.x"), std::string::npos) << alu[0];
  EXPECT_NE(alu[1].find("R0.y, R0.x, L.y"), std::string::npos) << alu[1];
  EXPECT_EQ(alu[2], "   literal 0x3FFFFFFF 0x0000001E");
  EXPECT_NE(alu[3].find("R0.z, R0.y, L.x"), std::string::npos) << alu[3];
  EXPECT_NE(alu[3].find("upexec=1 uppred=1"), std::string::npos) << alu[3];
  EXPECT_EQ(alu[4], "   literal 0x00000002 0x00000000");
  hw->AppendCfWord(0, 0);
  hw->copyCfWords.Push(0, 0);
  hw->copyCfWords.Push(0, 0);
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
      EXPECT_EQ(cd.GetVtxOffset(w), offsets[i] * 16);
      EXPECT_EQ(cd.GetVtxDstGpr(w), 6 + i);
      EXPECT_EQ(cd.GetVtxBufferId(w), 159u);
      EXPECT_EQ(w[3], 0x0DEADFECu);
    }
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
    const std::vector<Record> records = {{1, 0, 0x1, 0}, {17, 0, 0x2, 1}};
    hw->EmitCopyPositionExports(records.data(), 2, k.regs.data());
    Lines expected = k.cf;
    const std::string op = "op." + std::to_string(context->OpHwOpcode(47));
    for (std::string& e : expected)
      if (e.find("op.E") != std::string::npos) e.replace(e.find("op.E"), 4, op);
    EXPECT_EQ(CopyCf(), expected) << k.what;
    EXPECT_EQ(hw->copyAluWords.count, k.aluWords) << k.what;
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
  for (const Case& k : {
           Case{365, kSelIdentity, 0x3, {"x: op2.183 R5.x, R4.x, 0.x", "y: op2.179 R5.y, R4.y, 0.x last=1"}},
           Case{366, MakeSelector(2, 3, 2, 3), 0xC,
                {"z: op2.182 R5.z, R4.z, 0.x nowrite", "w: op2.170 R5.w, R4.w, 0.x nowrite last=1"}},
       }) {
    Start(11);
    Off(158);
    IrInst* i = Inst(k.op, 0x3, {{Reg(4), k.selector}});
    i->SetOperandNumberType(0, 5, 0);
    i->SetFlag(kInstPrecoloured);
    hw->OpenGroup();
    hw->EmitPairOp(i);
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
    ASSERT_EQ(hw->laneUseMask, 0x10);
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

}  // namespace
