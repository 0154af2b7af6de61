// Program end and layout: the image's three sections and the addresses the control-flow words get,
// pop folding and jump threading within the target's pop limit, the trailing ALU clause, default
// exports and end marks by shader type and generation, and whole images read back through the
// image disassembler.
#include <algorithm>
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "emit_words.h"
#include "ir_block.h"
#include "opcode_info.h"
#include "test_support.h"

namespace {

using Lines = std::vector<std::string>;

// The helpers append hand-built words straight to the assembler's buffers, so a test can lay out a
// control flow that no real program has to produce. Start comes first, since it picks the target
// whose codec encodes those words.
struct LayoutTest : EmitFixture {
  void Nop() {
    uint32_t w[2] = {};
    Codec().SetCfInst(w, Codec().GetCfNopOpcode());
    hw->AppendCfWord(w[0], w[1]);
  }
  // Before layout, addr counts in units of what it points at: a control-flow word index for a jump
  // or pop, a 16-byte fetch word for a fetch clause. Layout rewrites it in place.
  void CfWord(uint32_t op, uint32_t addr, uint32_t pop) {
    uint32_t w[2] = {};
    Codec().SetCfInst(w, op);
    Codec().SetCfAddr(w, addr);
    Codec().SetCfPopCount(w, pop);
    hw->AppendCfWord(w[0], w[1]);
  }
  // ALU clauses have address fields of their own, so they need these setters and GetCfAluAddr to
  // read back. The address given here counts ALU words from the start of the ALU section.
  void AluClauseWord(uint32_t aluInst, uint32_t addr) {
    uint32_t w[2] = {};
    Codec().SetCfAluInst(w, aluInst);
    Codec().SetCfAluAddr(w, addr);
    hw->AppendCfWord(w[0], w[1]);
  }
  // The opcode number comes from the current target, so call this after Start and don't keep it
  // across cases.
  uint32_t Jump() { return uint32_t(context->OpHwOpcode(15)); }
  // The image as the output step lays it: control flow at 0, each section ending at its size word.
  std::vector<uint32_t> Image(bool copy = false) {
    const WordBuffer& cf = copy ? hw->copyCfWords : hw->cfWords;
    const WordBuffer& alu = copy ? hw->copyAluWords : hw->aluWords;
    const WordBuffer& fetch = copy ? hw->copyFetchWords : hw->fetchWords;
    const uint32_t* size = hw->programSize[copy ? 1 : 0];
    // A size entry is the byte offset where its section ends, not its length, and is 0 for an
    // empty section. The largest one is thus the length of the image, and the padding between
    // sections stays zero.
    std::vector<uint32_t> image(std::max({size[0], size[1], size[2]}) / 4, 0);
    std::copy(cf.data, cf.data + cf.count * 2, image.begin());
    // The section's start is its end less its length: with ten 8-byte ALU words ending at 592, the
    // copy begins at byte 512. An empty section has size 0, so the guard skips the copy.
    if (alu.count) std::copy(alu.data, alu.data + alu.count * 2, image.begin() + (size[1] - alu.count * 8) / 4);
    if (fetch.count)
      std::copy(fetch.data, fetch.data + fetch.count * 4, image.begin() + (size[2] - fetch.count * 16) / 4);
    return image;
  }
  // The last argument is the byte size of the control flow, which tells the disassembler where the
  // control-flow words stop.
  Lines Disasm(bool copy = false) {
    const std::vector<uint32_t> image = Image(copy);
    return DisasmImage(Codec(), image.data(), image.size(), hw->programSize[copy ? 1 : 0][0]);
  }
  // The same type goes to the instruction and to its first operand; the two have to be set
  // separately.
  IrInst* Output(int32_t type, uint32_t mask, int32_t src, uint32_t selector) {
    IrInst* o = Inst(NewOp(0), mask, {{Reg(src), selector}}, type);
    o->SetOperandNumberType(0, 0, type);
    return o;
  }
  // The exit block has to be emitted before Finish closes the program. Tests that build their
  // control flow by hand call Finish alone.
  void End() {
    IrBlock* exit = IrBlock::New<ExitBlock>(*context);
    hw->EmitBlock(exit);
    hw->Finish();
  }
  // Needed between two programs in one test: the next Start builds a new assembler, and clearing
  // hw keeps a stale pointer from being used.
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

// ALU code starts on a 256-byte boundary and fetch code on a 128-byte one. In the last case 40
// control-flow words end at 320, ten ALU words run from 512 to 592, and three fetch words from 640
// to 688. Clause addresses are in 8-byte units, so fetch word 2 becomes 640 / 8 + 2 * 2 = 84, and
// ALU word 3 of the second case becomes 256 / 8 + 3 = 35.
TEST_F(LayoutTest, SectionsAndClauseAddresses) {
  struct Case {
    const char* what;
    uint32_t cf, alu, fetch;
    uint32_t sizes[3];
    uint32_t clauseAt, clauseAddress;  // index of the clause word and the address it gets
    bool fetchClause;
  };
  for (const Case& k : {
           Case{"four control-flow words", 4, 0, 0, {32, 0, 0}, 0, 0, false},
           Case{"and ten ALU words", 4, 10, 0, {32, 336, 0}, 3, 35, false},
           Case{"40, 10 and 3", 40, 10, 3, {320, 592, 688}, 0, 84, true},
       }) {
    Start(7);
    for (uint32_t i = 0; i < k.cf; ++i) {
      // One clause word is placed per case at most, with NOPs around it. The last case has ALU
      // words but no ALU clause, so only its fetch address is checked.
      if (k.alu && !k.fetchClause && i == k.clauseAt) AluClauseWord(8, 3);
      else if (k.fetchClause && i == k.clauseAt) CfWord(Codec().GetCfTexClauseOpcode(), 2, 0);
      else Nop();
    }
    // Each ALU word carries its own index in its first half, so the image check can tell word 0
    // from word 1.
    for (uint32_t i = 0; i < k.alu; ++i) hw->aluWords.Push(i, 0);
    for (uint32_t i = 0; i < k.fetch; ++i) hw->fetchWords.AppendSlot()[3] = HwAssembler::kFetchWord3;
    hw->LayOutProgram(false);
    EXPECT_EQ(std::vector<uint32_t>(hw->programSize[0], hw->programSize[0] + 3),
              std::vector<uint32_t>(k.sizes, k.sizes + 3))
        << k.what;
    const uint32_t* w = hw->cfWords.Item(k.clauseAt);
    if (k.fetchClause) {
      EXPECT_EQ(Codec().GetCfAddr(w), k.clauseAddress) << k.what;
    } else if (k.alu) {
      EXPECT_EQ(Codec().GetCfAluAddr(w), k.clauseAddress) << k.what;
    }
    if (k.fetch) {
      const std::vector<uint32_t> image = Image();
      // Dword 3 of a fetch word is the fixed one, hence the + 3.
      EXPECT_EQ(image[640 / 4 + 3], 0x0DEADFECu) << "the first fetch word at 640";
      EXPECT_EQ(image[512 / 4], 0u) << "ALU word 0 at 512";
      EXPECT_EQ(image[512 / 4 + 2], 1u);
    }
    Reset();
  }
}

// Both words start with address 5, but only the second is moved by the section's start, to 32 + 5
// = 37. The single ALU word gives the program an ALU section at byte 256.
TEST_F(LayoutTest, AluExtensionWordsKeepTheirAddress) {
  Start(7);
  AluClauseWord(12, 5);
  AluClauseWord(8, 5);
  hw->aluWords.Push(0, 0);
  hw->LayOutProgram(false);
  EXPECT_EQ(Codec().GetCfAluAddr(hw->cfWords.Item(0)), 5u);
  EXPECT_EQ(Codec().GetCfAluAddr(hw->cfWords.Item(1)), 256u / 8 + 5);
}

// In the first case the jump takes over the pop it lands on: 1 + 1 = 2 pops, and its address moves
// on to 2. In the second, 2 + 2 = 4 exceeds the limit of 3, so both the count and the address stay
// as they were. A jump to a jump adds the pops in the same way and takes the second jump's
// address, 3.
TEST_F(LayoutTest, JumpsFoldPopsAndThreadWithinThePopLimit) {
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t jumpPop, targetPop;
    bool targetIsJump;
    uint32_t pop, addr;  // of word 0 after layout
  };
  for (const Case& k : {
           Case{"1 + 1 on the third generation", 13, 1, 1, false, 2, 2},
           Case{"2 + 2 past the third generation's 3", 13, 2, 2, false, 2, 1},
           Case{"2 + 2 within the first generation's 7", 7, 2, 2, false, 4, 2},
           Case{"a jump to a jump takes its target", 13, 1, 1, true, 2, 3},
       }) {
    Start(k.kind);
    CfWord(Jump(), 1, k.jumpPop);
    if (k.targetIsJump) CfWord(Jump(), 3, k.targetPop);
    else CfWord(Codec().GetCfPopOpcode(), 2, k.targetPop);
    // The two NOPs make words 2 and 3 real targets and bring the count to the four checked below.
    Nop();
    Nop();
    hw->LayOutProgram(false);
    EXPECT_EQ(Codec().GetCfPopCount(hw->cfWords.Item(0)), k.pop) << k.what;
    EXPECT_EQ(Codec().GetCfAddr(hw->cfWords.Item(0)), k.addr) << k.what;
    EXPECT_EQ(hw->cfWords.count, 4u) << k.what << ": layout never removes words";
    Reset();
  }
}

// Every case begins with one export, so the differences lie in what follows it. A dropped ALU
// clause must take its code along, which is why the ALU word count is checked as well as the
// control flow.
TEST_F(LayoutTest, ProgramEndByShaderTypeAndGeneration) {
  struct Case {
    const char* what;
    uint32_t kind, shaderType;
    bool aluLast, jumpLast;
    Lines cf;  // first words of each control-flow line
    uint32_t aluWords;
  };
  for (const Case& k : {
           Case{"pixel shader drops its trailing ALU clause", 7, 1, true, false, {"EXPORT"}, 0},
           Case{"type 3 keeps it and ends on a NOP", 7, 3, true, false, {"EXPORT", "ALU", "NOP"}, 1},
           Case{"vertex shader gets the default parameter export", 7, 0, false, false, {"EXPORT", "EXPORT"}, 0},
           Case{"a jump is never the last word", 7, 1, false, true, {"EXPORT", "JUMP", "NOP"}, 0},
           Case{"third generation: the end word", 13, 1, false, false, {"EXPORT", "END"}, 0},
       }) {
    Start(k.kind);
    g->shaderType = k.shaderType;
    hw->EmitRingWrite(Output(79, 0xF, 1, kSelIdentity), 0, *context);
    if (k.aluLast) Clause(1);
    if (k.jumpLast) CfWord(Jump(), 0, 0);
    End();
    Lines kinds, expected = k.cf;
    for (const std::string& l : Cf()) kinds.push_back(l.substr(0, l.find(' ')));
    // The listing prints a jump as "cf." and its opcode number. That number depends on the target,
    // so the expected text can only be completed after Start.
    for (std::string& e : expected)
      if (e == "JUMP") e = "cf." + std::to_string(Jump());
    EXPECT_EQ(kinds, expected) << k.what;
    EXPECT_EQ(hw->aluWords.count, k.aluWords) << k.what;
    const InstWordCodec& cd = Codec();
    const uint32_t* last = hw->cfWords.Item(hw->cfWords.count - 1);
    // The export getter also reads the end bit of a NOP, as the type 3 and jump cases need. The
    // third generation has a separate end word instead.
    if (k.kind == 13) EXPECT_EQ(cd.GetCfInst(last), cd.GetCfEndOpcode()) << k.what;
    else EXPECT_EQ(cd.GetExportEndOfProgram(last), 1u) << k.what;
    if (k.shaderType == 0) {
      EXPECT_EQ(cd.GetExportType(last), 2u) << "a parameter";
      // The AND is 7 only if each of the four selectors has all three low bits set, so one
      // unmasked component fails the check.
      EXPECT_EQ(cd.GetExportSelX(last) & cd.GetExportSelY(last) & cd.GetExportSelZ(last) & cd.GetExportSelW(last), 7u)
          << "with every component masked";
    }
    Reset();
  }
}

// Whole images, golden as disassembly text with spot checks of the fixed bits.
TEST_F(LayoutTest, MinimalVertexShaderImages) {
  Start(7);
  g->shaderType = 0;
  hw->EmitRingWrite(Output(6, 0xF, 1, kSelIdentity), 0, *context);
  End();
  // Fields that are zero are left out of the text: the identity selector reads x as 0, so the list
  // begins at sely=1.
  EXPECT_EQ(Disasm(), (Lines{"00: EXPORT EXPORT_DONE type=1 base=60 gpr=1 sely=1 selz=2 selw=3 barrier=1",
                             "01: EXPORT EXPORT_DONE type=2 selx=7 sely=7 selz=7 selw=7 eop=1 barrier=1"}));
  EXPECT_EQ(hw->programSize[0][0], 16u);
  // This statistic equals the number of control-flow words, here 16 / 8 = 2.
  EXPECT_EQ(hw->stats[12], 2u);
  Reset();

  Start(13);
  g->shaderType = 0;
  hw->EmitRingWrite(Output(6, 0xF, 1, kSelIdentity), 0, *context);
  End();
  // The last word before the end word is an export: its done form is the layout's mark.
  EXPECT_EQ(Disasm(), (Lines{"00: EXPORT EXPORT_DONE type=1 base=60 gpr=1 sely=1 selz=2 selw=3 barrier=1",
                             "01: EXPORT EXPORT_DONE type=2 selx=7 sely=7 selz=7 selw=7 barrier=1", "02: END"}));
  // The parameter export is the last export: its done form, whichever opcode that is.
  uint32_t done[2] = {};
  // Marking an empty word yields the target's done opcode, so the test need not name it.
  Codec().MarkExportDone(done);
  EXPECT_EQ(Codec().GetExportInst(hw->cfWords.Item(1)), Codec().GetExportInst(done));
}

// With no ALU code the fetch section directly follows the control flow, at the first 128-byte
// boundary. The listing has three lines for two control-flow words, because the fetch is nested
// under its clause.
TEST_F(LayoutTest, PixelShaderWithOneSample) {
  Start(7);
  g->shaderType = 1;
  const uint32_t sample = NewOp(kHwAlu, 0, {{0, 0x01}});
  IrInst* s = Inst(sample, 0xF, {{Reg(0), kSelIdentity}});
  s->SetOperandNumberType(0, 1, 0);
  s->SetFlag(kInstPrecoloured);
  s->classData[fetchw::kResource] = 3;
  hw->EmitSample(s, 0, *context);
  hw->CloseGroup();
  hw->EmitRingWrite(Output(79, 0xF, 1, kSelIdentity), 0, *context);
  End();
  const Lines image = Disasm();
  ASSERT_EQ(image.size(), 3u);
  EXPECT_EQ(image[0], "00: TEX addr=16 vpm=1 barrier=1") << "the fetch code at byte 128: 8-byte unit 16";
  EXPECT_EQ(image[1].substr(0, 8), "    TFET");
  EXPECT_NE(image[1].find("res=3"), std::string::npos) << image[1];
  // The decimal form of 0x0DEADFEC, the fixed fourth dword of a fetch word.
  EXPECT_NE(image[1].find("w3=233496556"), std::string::npos) << image[1];
  // The nested fetch line uses up no control-flow number, so the export is word 01.
  EXPECT_EQ(image[2].find("02"), std::string::npos);
  EXPECT_NE(image[2].find("EXPORT_DONE"), std::string::npos) << image[2];
  EXPECT_NE(image[2].find("eop=1"), std::string::npos) << image[2];
  EXPECT_EQ(hw->programSize[0][0], 16u);
  EXPECT_EQ(hw->programSize[0][1], 0u) << "no ALU code";
  EXPECT_EQ(hw->programSize[0][2], 128u + 16u);
  EXPECT_EQ(hw->stats[9], 1u);
}

TEST_F(LayoutTest, GeometryShaderGetsASecondImageAndTheStatistics) {
  Start(11);
  g->shaderType = 2;
  hw->aluWords.Push(1, 0);
  AluClauseWord(8, 0);
  // The ALU word was pushed past the emitter, so its group is counted by hand. The total checked
  // below is then 1 control-flow word + 0 fetches + 1 group = 2.
  hw->stats[8] = 1;
  hw->Finish();
  EXPECT_EQ(hw->programSize[0][0], 8u);
  EXPECT_EQ(hw->programSize[0][1], 256u + 8u);
  ASSERT_GT(hw->copyCfWords.count, 0u);
  EXPECT_EQ(hw->programSize[1][0], hw->copyCfWords.count * 8) << "the copy program's sizes are the second set";
  EXPECT_EQ(Codec().GetExportEndOfProgram(hw->copyCfWords.Item(hw->copyCfWords.count - 1)), 1u);
  EXPECT_EQ(hw->stats[12], 1u);
  EXPECT_EQ(hw->stats[0], 2u) << "control-flow words, fetches and ALU groups";
  EXPECT_EQ(hw->stats[3], uint32_t(context->target->TempRegisterLimit(*context)));
}

TEST_F(LayoutTest, ImageDisassemblyMarksAClauseOutsideTheImage) {
  Start(7);
  AluClauseWord(8, 0);
  hw->aluWords.Push(0, 0);
  hw->LayOutProgram(false);
  std::vector<uint32_t> image = Image();
  // The full image is 264 bytes, or 66 dwords; keeping 64 removes exactly the one ALU word that
  // the clause at unit 32 points to.
  image.resize(256 / 4);  // cut before the ALU code
  const Lines lines = DisasmImage(Codec(), image.data(), image.size(), 8);
  EXPECT_EQ(lines, (Lines{"00: ALU addr=32", "    <clause outside image>"}));
}

TEST_F(LayoutTest, ThreadGroupLiteralsGetTheResidentGroupCount) {
  Start(8);
  UseState();
  g->shaderType = 3;
  hw->aluWords.Push(0, 0);
  hw->aluWords.Push(0xAAAA, 0xBBBB);
  // Patch entries index 32-bit halves from the start of the ALU code: 3 is half 1 of word 1, where
  // 0xBBBB sits. The other half must survive the patch.
  hw->literalPatchList->Append(3);  // the second half of the literal word
  state.wavefrontSize = 64;
  state.gprBudget = 256;
  g->threadsPerGroup = 128;  // two waves of 64
  g->dataShareStride = 8;    // the data share holds four groups: 8 resident waves
  hw->Finish();
  EXPECT_EQ(hw->emitWords.residentWaves, 8u);
  EXPECT_EQ(hw->aluWords.Item(1)[1], 3u) << "8 resident waves hold 4 groups: the literal is 4 - 1";
  EXPECT_EQ(hw->aluWords.Item(1)[0], 0xAAAAu);
}

}  // namespace
