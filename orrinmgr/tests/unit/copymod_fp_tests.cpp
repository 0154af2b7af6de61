// The fragment program encoders of both generations, checked against hand-encoded words of the blit
// programs, and their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "copymod/bc_private.h"

namespace {

constexpr BcBlitTraits kCopyTraits{1, 1, 0, 1, kBcShapePoint, 8};
constexpr BcBlitTraits kFillTraits{1, 0, 1, 0, kBcShapeFill, 8};

struct Encoded {
  ULONG status = 0;
  ULONG rs[kBcFpRsWords] = {};
  BcFpCode code{};
};

Encoded Encode(BcFpInstr* list, ULONG generation) {
  Encoded e;
  e.status = generation == 3 ? ulBcEncodeFpGen3(list, e.rs, &e.code) : ulBcEncodeFpGen12(list, e.rs, &e.code);
  return e;
}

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
  EXPECT_EQ(0x400000u, e.code.nodeWord3);
  EXPECT_EQ(0u, e.code.usWord3 | e.code.usWord4 | e.code.usWord5) << "one node: only node word 3";
  EXPECT_EQ(8u, e.code.usConfig);
  EXPECT_EQ(0u, e.code.usFlags);
}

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
  EXPECT_EQ(0x10000u, e.code.usWord4);
  EXPECT_EQ(0x10000u, e.code.usWord5);
  EXPECT_EQ(0u, e.code.usWord3);
  EXPECT_EQ(1u, list[0].header.adjustState & 0xF);
  EXPECT_EQ(0x10u, e.rs[1]) << "texture enable is bit 4 on generation 3";
}

TEST(FpEncoderTest, AFillsTextureOfOpcodeZeroWritesNoWordButCountsInItsNode) {
  auto list = List();
  vBcBuildBlitProgram(list.data(), 0, &kFillTraits);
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
  list[3].alu.rgbSrcB = 0x8000 | 7;
  list[3].alu.rgbWriteMask = 1;
  list[3].alu.rgbDst = 9;
  list[4].tex.type = kBcFpTex;
  list[4].tex.opcode = 1;
  list[4].tex.unit = 2;
  vBcAnalyseFp(list.data());
  EXPECT_EQ(2u, h.nodeCount) << "a texture after an ALU opens a node";
  EXPECT_EQ(9u, h.tempCount);
  EXPECT_EQ(7u, h.constCount);
  EXPECT_EQ(2u, h.texCount);
  EXPECT_EQ(2u, h.aluCount) << "ends in a texture";
  EXPECT_EQ(2u, h.unitCounters[2]);
  EXPECT_EQ(1u, h.analysed);
  // Two nodes: node words 2 and 3 hold them, the second starting after the first's texture and ALU.
  const Encoded e = Encode(list.data(), 1);
  ASSERT_EQ(kBcOk, e.status);
  EXPECT_EQ(1u, e.code.usConfig & 7);
  EXPECT_EQ(0u, e.code.usWord5 & 0x3F) << "first node's ALU start";
  EXPECT_EQ(1u, e.code.nodeWord3 & 0x3F) << "second node's ALU start";
  EXPECT_EQ(1u, (e.code.nodeWord3 >> 12) & 0x1F) << "second node's texture start";
  EXPECT_EQ(0u, e.code.g12.rgbAddress[1] | e.code.g12.rgbInstruction[1]) << "the all-zero ALU";
}

struct LimitCase {
  const char* name;
  ULONG generation;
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
    auto list = List();
    vBcBuildBlitProgram(list.data(), 1, &kCopyTraits);
    c.set(list[0].header);
    EXPECT_EQ(c.status, Encode(list.data(), c.generation).status) << c.name;
  }
  // At the limit each passes.
  auto list = List();
  vBcBuildBlitProgram(list.data(), 1, &kCopyTraits);
  list[0].header.tempCount = 127;
  list[0].header.constCount = 255;
  list[0].header.rsCount = 16;
  EXPECT_EQ(kBcOk, Encode(list.data(), 3).status);
}

TEST(FpEncoderTest, AFlowInstructionThatJumpsBackSetsTheKillFlag) {
  auto list = List();
  BcFpHeader& h = list[0].header;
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

TEST(FpEncoderTest, ShaderFloatsOfTheFirstGenerationsHave24Bits) {
  const struct {
    ULONG in, out;
  } rows[] = {{0x3F800000, 0x3F0000}, {0x3F000000, 0x3E0000}, {0xBF5FCBBB, 0xBEBF97},
              {0x1F800000, 0}, {0x60000000, 0x7FFFFF}, {0xE0000000, 0xFFFFFF}};
  for (const auto& r : rows) EXPECT_EQ(r.out, ulBcShaderFloat(1, r.in)) << std::hex << r.in;
  EXPECT_EQ(0xBF5FCBBBu, ulBcShaderFloat(3, 0xBF5FCBBB));
}

}  // namespace
