// The fragment program encoders of both generations, checked against hand-encoded words of the blit
// programs, and their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "copymod/bc_private.h"

namespace {

// The program built from the first set writes a texture word. The one built from the second
// carries a texture of opcode zero and writes none, which is why the two share a node word but
// differ in usConfig.
constexpr BcBlitTraits kCopyTraits{1, 1, 0, 1, kBcShapePoint, 8};
constexpr BcBlitTraits kFillTraits{1, 0, 1, 0, kBcShapeFill, 8};

// What one encoder call leaves behind. Every member starts at zero, so a word the encoder does not
// touch reads as zero; a test that must tell "not written" from "written as zero" has to plant
// another pattern first.
struct Encoded {
  ULONG status = 0;
  ULONG rs[kBcFpRsWords] = {};
  BcFpCode code{};
};

// Generation 3 has its own encoder and every other value goes to the shared one, which is not told
// whether it was 1 or 2. The list is not const because encoding also updates its header, and tests
// read adjustState and aluCount back afterwards. The status is returned unchecked so that the
// limit cases can compare it.
Encoded Encode(BcFpInstr* list, ULONG generation) {
  Encoded e;
  e.status = generation == 3 ? ulBcEncodeFpGen3(list, e.rs, &e.code) : ulBcEncodeFpGen12(list, e.rs, &e.code);
  return e;
}

// Record 0 is the header and the instructions follow from record 1, so instruction i sits in
// list[i + 1] and instrCount leaves the header out.
std::vector<BcFpInstr> List() { return std::vector<BcFpInstr>(kBcFpListRecords); }

TEST(FpEncoderTest, TheCopyProgramEncodesForTheFirstGenerations) {
  auto list = List();
  vBcBuildBlitProgram(list.data(), 1, &kCopyTraits);
  const Encoded e = Encode(list.data(), 1);
  ASSERT_EQ(kBcOk, e.status);
  EXPECT_EQ(0xC0u, e.rs[0]);
  EXPECT_EQ(0x8u, e.rs[1]);
  EXPECT_EQ(0x8000u, e.code.g12.tex[0]);
  EXPECT_EQ(0x1F800000u, e.code.g12.rgbAddress[0]);
  EXPECT_EQ(0x1800000u, e.code.g12.alphaAddress[0]);
  EXPECT_EQ(0x50A80u, e.code.g12.rgbInstruction[0]);
  EXPECT_EQ(0x40889u, e.code.g12.alphaInstruction[0]);
  // The node word holds the texture count less one, so a single texture adds nothing here and only
  // the output flag, bit 22, shows.
  EXPECT_EQ(0x400000u, e.code.nodeWord3);
  EXPECT_EQ(0u, e.code.usWord3 | e.code.usWord4 | e.code.usWord5) << "one node: only node word 3";
  EXPECT_EQ(8u, e.code.usConfig);
  EXPECT_EQ(0u, e.code.usFlags);
}

// The list is built just as for the first generations; only the encoder differs. Each instruction
// takes six words in g3, so the texture fills words 0 to 5 and the ALU words 6 to 11.
TEST(FpEncoderTest, TheCopyProgramEncodesForGenerationThreeAfterTheAdjustment) {
  auto list = List();
  vBcBuildBlitProgram(list.data(), 1, &kCopyTraits);
  const Encoded e = Encode(list.data(), 3);
  ASSERT_EQ(kBcOk, e.status);
  const ULONG tex[6] = {0x7807, 0x2400000, 0xE400E400, 0, 0, 0};
  const ULONG alu[6] = {0x7F805, 0, 0, 0xDB0220, 0xC0C000, 0x20490000};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(tex[i], e.code.g3[i]) << "texture word " << i;
    EXPECT_EQ(alu[i], e.code.g3[6 + i]) << "ALU word " << i;
  }
  // Both words carry an instruction index in their upper half: with two instructions the last one,
  // and the last ALU, is index 1, giving 1 << 16 = 0x10000.
  EXPECT_EQ(0x10000u, e.code.usWord4);
  EXPECT_EQ(0x10000u, e.code.usWord5);
  EXPECT_EQ(0u, e.code.usWord3);
  EXPECT_EQ(1u, list[0].header.adjustState & 0xF);
  EXPECT_EQ(0x10u, e.rs[1]) << "texture enable is bit 4 on generation 3";
}

TEST(FpEncoderTest, AFillsTextureOfOpcodeZeroWritesNoWordButCountsInItsNode) {
  auto list = List();
  vBcBuildBlitProgram(list.data(), 0, &kFillTraits);
  // Encode would start from a zeroed result, so the encoder is called directly on one whose
  // texture words already hold a pattern. If 0xABABABAB survives, no word was written, not even a
  // zero.
  Encoded e;
  std::memset(e.code.g12.tex, 0xAB, sizeof e.code.g12.tex);
  e.status = ulBcEncodeFpGen12(list.data(), e.rs, &e.code);
  ASSERT_EQ(kBcOk, e.status);
  EXPECT_EQ(0xABABABABu, e.code.g12.tex[0]) << "no texture word";
  EXPECT_EQ(0u, e.code.usConfig) << "bit 3 only once a texture word is written";
  EXPECT_EQ(0x400000u, e.code.nodeWord3) << "texture count 1 (count - 1 = 0), output flag";
  EXPECT_EQ(0x4000u, e.rs[1]) << "colour enable";
  EXPECT_EQ(0u, e.rs[0]);
}

TEST(FpEncoderTest, AGenerationThreeProgramEndingInATextureGetsTheClosingInstruction) {
  auto list = List();
  BcFpHeader& h = list[0].header;
  // Two instructions, the second a texture, with no ALU record at all. The encoder has to add one,
  // so the output is the texture in words 0 to 5 and the closing instruction in words 6 to 11.
  h.instrCount = 2;
  list[1].rs.type = kBcFpRs;
  list[1].rs.texEnable = 1;
  list[2].tex.type = kBcFpTex;
  list[2].tex.opcode = 1;
  const Encoded e = Encode(list.data(), 3);
  ASSERT_EQ(kBcOk, e.status);
  EXPECT_EQ(5u, e.code.g3[6]);
  for (int i = 7; i < 12; ++i) EXPECT_EQ(0u, e.code.g3[i]);
  EXPECT_EQ(1u << 16, e.code.usWord5) << "two instructions";
  EXPECT_EQ(1u << 16, e.code.usWord4) << "the closing instruction is the last ALU";
  EXPECT_EQ(1u, h.aluCount) << "analysis: the trailing texture adds an ALU";
}

TEST(FpEncoderTest, AnalysisCountsNodesTemporariesAndConstants) {
  auto list = List();
  BcFpHeader& h = list[0].header;
  h.instrCount = 4;
  list[1].rs.type = kBcFpRs;
  list[2].tex.type = kBcFpTex;
  list[2].tex.opcode = 1;
  list[2].tex.dst = 5;
  list[2].tex.unit = 2;
  list[3].alu.type = kBcFpAlu;
  // Bit 15 marks the source as a constant, so this reads constant 7 and counts towards constCount,
  // not tempCount.
  list[3].alu.rgbSrcB = 0x8000 | 7;
  list[3].alu.rgbWriteMask = 1;
  list[3].alu.rgbDst = 9;
  list[4].tex.type = kBcFpTex;
  list[4].tex.opcode = 1;
  list[4].tex.unit = 2;
  vBcAnalyseFp(list.data());
  EXPECT_EQ(2u, h.nodeCount) << "a texture after an ALU opens a node";
  // The temporary and constant counts are the highest index seen, not how many are used:
  // destinations 5 and 9 give 9, and constant 7 alone gives 7.
  EXPECT_EQ(9u, h.tempCount);
  EXPECT_EQ(7u, h.constCount);
  EXPECT_EQ(2u, h.texCount);
  EXPECT_EQ(2u, h.aluCount) << "ends in a texture";
  EXPECT_EQ(2u, h.unitCounters[2]);
  EXPECT_EQ(1u, h.analysed);
  // Two nodes: node words 2 and 3 hold them, the second starting after the first's texture and ALU.
  const Encoded e = Encode(list.data(), 1);
  ASSERT_EQ(kBcOk, e.status);
  // The low three bits hold the node count less one, so two nodes give 1 where the single-node
  // copy program gives 0.
  EXPECT_EQ(1u, e.code.usConfig & 7);
  EXPECT_EQ(0u, e.code.usWord5 & 0x3F) << "first node's ALU start";
  EXPECT_EQ(1u, e.code.nodeWord3 & 0x3F) << "second node's ALU start";
  EXPECT_EQ(1u, (e.code.nodeWord3 >> 12) & 0x1F) << "second node's texture start";
  EXPECT_EQ(0u, e.code.g12.rgbAddress[1] | e.code.g12.rgbInstruction[1]) << "the all-zero ALU";
}

struct LimitCase {
  const char* name;
  ULONG generation;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*set)(BcFpHeader&);
  ULONG status;
};

TEST(FpEncoderTest, EachLimitAnswersItsStatus) {
  const LimitCase cases[] = {
      {"nodes", 1, [](BcFpHeader& h) { h.nodeCount = 5; }, 0x80000011},
      {"temps 1-2", 2, [](BcFpHeader& h) { h.tempCount = 32; }, 0x80000012},
      {"consts 1-2", 1, [](BcFpHeader& h) { h.constCount = 32; }, 0x80000013},
      {"rs 1-2", 1, [](BcFpHeader& h) { h.rsCount = 17; }, 0x80000014},
      {"tex 1-2", 1, [](BcFpHeader& h) { h.texCount = 33; }, 0x80000015},
      {"alu 1-2", 1, [](BcFpHeader& h) { h.aluTotal = 65; }, 0x80000016},
      {"flow 1-2", 1, [](BcFpHeader& h) { h.flowCount = 1; }, 0x80000017},
      {"temps 3", 3, [](BcFpHeader& h) { h.tempCount = 128; }, 0x80000012},
      {"consts 3", 3, [](BcFpHeader& h) { h.constCount = 256; }, 0x80000013},
      {"rs 3", 3, [](BcFpHeader& h) { h.rsCount = 17; }, 0x80000014},
      {"length 3", 3, [](BcFpHeader& h) { h.aluCount = 400, h.texCount = 100, h.flowCount = 13; }, 0x80000018},
  };
  for (const LimitCase& c : cases) {
    // A fresh list for each case keeps one case's changed count from reaching the next.
    auto list = List();
    vBcBuildBlitProgram(list.data(), 1, &kCopyTraits);
    // Runs after the build so that it replaces the count the builder left. The cases hold only
    // while the encoder takes the header's counts as they stand instead of counting the
    // instructions again.
    c.set(list[0].header);
    EXPECT_EQ(c.status, Encode(list.data(), c.generation).status) << c.name;
  }
  // At the limit each passes.
  auto list = List();
  vBcBuildBlitProgram(list.data(), 1, &kCopyTraits);
  // Each value is one below the refused one in the table: 127 against 128, 255 against 256 and 16
  // against 17.
  list[0].header.tempCount = 127;
  list[0].header.constCount = 255;
  list[0].header.rsCount = 16;
  EXPECT_EQ(kBcOk, Encode(list.data(), 3).status);
}

TEST(FpEncoderTest, AFlowInstructionThatJumpsBackSetsTheKillFlag) {
  auto list = List();
  BcFpHeader& h = list[0].header;
  // Instruction 0 is an ALU, 1 the flow instruction and 2 an ALU. A jump to address 0 from index 1
  // goes backwards, which is what raises bit 31 of usWord3. The flow instruction's six words start
  // at g3[6].
  h.instrCount = 3;
  list[1].alu.type = kBcFpAlu;
  list[1].alu.rgbOutMask = 1;
  list[2].flow.type = kBcFpFlow;
  list[2].flow.flowC = 1;
  list[2].flow.address = 0;  // below its own index 1
  list[3].alu.type = kBcFpAlu;
  list[3].alu.rgbOutMask = 1;
  const Encoded e = Encode(list.data(), 3);
  ASSERT_EQ(kBcOk, e.status);
  EXPECT_EQ(0x80000000u, e.code.usWord3);
  EXPECT_EQ(1u, e.code.usTemps) << "a killing program uses at least one temporary";
  EXPECT_EQ(0x11u, h.adjustState) << "flow control marks the adjustment";
  EXPECT_EQ(2u | 1u << 5, e.code.g3[6] | e.code.g3[8]) << "flow words 0 and 2";
}

// One generation-3 ALU instruction with the given fields; its six words.
std::vector<ULONG> Gen3Alu(void (*set)(BcFpAlu&)) {
  auto list = List();
  list[0].header.instrCount = 1;
  list[0].header.analysed = 1;  // the counts stay in range whatever the sources hold
  list[0].header.aluCount = 1;
  list[1].alu.type = kBcFpAlu;
  list[1].alu.rgbOutMask = 1;
  set(list[1].alu);
  const Encoded e = Encode(list.data(), 3);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles only
  // in a void function.
  EXPECT_EQ(kBcOk, e.status);
  return std::vector<ULONG>(e.code.g3, e.code.g3 + 6);
}

TEST(FpEncoderTest, GenerationThreeSelectCodesGiveTheirSourceAndComponents) {
  // RGB A: source in bits 0-1, components in 2-4, 5-7, 8-10 of word 3.
  const struct {
    BYTE code;
    // Three components of three bits, lowest first: 0x1A3 splits into 3, 4 and 6. It matters only
    // in the rows that use their own swizzle; there the source is code AND 3, so 0x82 gives source
    // 2 and 37 gives source 1.
    USHORT swizzle;
    ULONG field;
  } rgb[] = {
      {23, 0, 0 | 1 << 2 | 2 << 5 | 0 << 8},      // source 0, y z x
      {29, 0, 0 | 3 << 2 | 2 << 5 | 1 << 8},      // source 0, w z y
      {21, 0, 0 | 6 << 2 | 6 << 5 | 6 << 8},      // source 0, three ones
      {17, 0, 3 | 1 << 2 | 1 << 5 | 1 << 8},      // source 3, y y y
      {0x82, 0x1A3, 2 | 3 << 2 | 4 << 5 | 6 << 8},  // own swizzle, source 2
      {37, 0x1A3, 1 | 3 << 2 | 4 << 5 | 6 << 8},    // past the table: own swizzle, code AND 3
  };
  // Static so that the lambdas below can read them without a capture, which would stop them
  // converting to the function pointer Gen3Alu takes.
  static ULONG code, swizzle;
  for (const auto& c : rgb) {
    code = c.code, swizzle = c.swizzle;
    const auto w = Gen3Alu([](BcFpAlu& a) {
      a.rgbSelA = a.rgbSelB = a.rgbSelC = static_cast<BYTE>(code);
      a.rgbSwzA = a.rgbSwzB = a.rgbSwzC = static_cast<USHORT>(swizzle);
    });
    // The field is 11 bits, two of source and nine of components. A, B and C get the same code, so
    // the same value must appear at all three places.
    EXPECT_EQ(c.field, w[3] & 0x7FF) << int(c.code);
    EXPECT_EQ(c.field, (w[3] >> 13) & 0x7FF) << "B " << int(c.code);
    EXPECT_EQ(c.field, (w[5] >> 12) & 0x7FF) << "C " << int(c.code);
  }
  // Alpha A: source in bits 12-13, component in 14-16 of word 4.
  const struct {
    BYTE code, component;
    ULONG field;
  } alpha[] = {
      {10, 0, 1 | 3 << 2},    // source 1 w
      {14, 0, 3 | 2 << 2},    // source 3 z
      {17, 0, 0 | 6 << 2},    // source 0, one
      {0x81, 5, 1 | 5 << 2},  // own component, source 1
      {22, 2, 2 | 2 << 2},    // past the table: own component, code AND 3
  };
  for (const auto& c : alpha) {
    // The swizzle variable is reused to carry the single alpha component into the lambda.
    code = c.code, swizzle = c.component;
    const auto w = Gen3Alu([](BcFpAlu& a) {
      a.alphaSelA = a.alphaSelC = static_cast<BYTE>(code);
      a.alphaCompA = a.alphaCompC = static_cast<BYTE>(swizzle);
    });
    EXPECT_EQ(c.field, (w[4] >> 12) & 0x1F) << int(c.code);
    EXPECT_EQ(c.field, (w[5] >> 25) & 0x1F) << "C " << int(c.code);
  }
}

TEST(FpEncoderTest, GenerationThreeSourceDescriptorsMarkConstantsAndFlags) {
  const struct {
    USHORT reg;
    // The ten-bit descriptor: the index in the low bits, bit 8 for a constant, bit 7 also set by
    // bit 13 of the register and bit 9 by bit 14.
    ULONG d3;
  } cases[] = {
      {0x0005, 0x005},  // temporary 5
      {0x0085, 0x005},  // bit 7 of a temporary is dropped
      {0x8085, 0x185},  // constant 0x85: bit 7 kept, bit 8 the constant
      {0xA005, 0x085},  // bit 13 wins over the constant bit
      {0x4003, 0x203},  // bit 14 without bit 13
  };
  static USHORT reg;
  for (const auto& c : cases) {
    reg = c.reg;
    const auto w = Gen3Alu([](BcFpAlu& a) { a.rgbSrcA = a.rgbSrcB = a.rgbSrcC = a.alphaSrcA = reg; });
    EXPECT_EQ(c.d3, w[1] & 0x3FF) << c.reg;
    EXPECT_EQ(c.d3, (w[1] >> 10) & 0x3FF) << c.reg;
    // The low eight bits go to 20-27 and the top two to 28-29, which comes to d3 << 20: 0x185
    // gives 0x18500000.
    EXPECT_EQ((c.d3 & 0xFF) << 20 | (c.d3 >> 8) << 28, w[1] & 0x3FF00000) << "C split " << c.reg;
    EXPECT_EQ(c.d3, w[2] & 0x3FF) << "alpha " << c.reg;
  }
}

TEST(FpEncoderTest, ShaderFloatsOfTheFirstGenerationsHave24Bits) {
  const struct {
    ULONG in, out;
  } rows[] = {{0x3F800000, 0x3F0000}, {0x3F000000, 0x3E0000}, {0xBF5FCBBB, 0xBEBF97},
              {0x1F800000, 0}, {0x60000000, 0x7FFFFF}, {0xE0000000, 0xFFFFFF}};
  for (const auto& r : rows) EXPECT_EQ(r.out, ulBcShaderFloat(1, r.in)) << std::hex << r.in;
  EXPECT_EQ(0xBF5FCBBBu, ulBcShaderFloat(3, 0xBF5FCBBB));
}

}  // namespace
