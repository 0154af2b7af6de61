// The decoder against words whose fields were placed by hand: one table per word kind, with the
// fields that differ between the encodings.
#include <gtest/gtest.h>

#include "image_builder.h"

namespace {

using namespace sim::gpu;
using namespace shadertest;

// Rows 4 and 14 sit just outside the accepted range, so both ends are pinned. The mapping is not
// monotonic: 8 gives B, 9 goes back to A and 10 is B again, which a plain range comparison would
// get wrong.
TEST(ShaderEncodingOfKind, KindsFiveToThirteen) {
  const struct { ULONG kind; bool known; ShaderEncoding enc; } cases[] = {
      {4, false, ShaderEncoding::A}, {5, true, ShaderEncoding::A},  {6, true, ShaderEncoding::A},
      {7, true, ShaderEncoding::A},  {8, true, ShaderEncoding::B},  {9, true, ShaderEncoding::A},
      {10, true, ShaderEncoding::B}, {11, true, ShaderEncoding::C}, {12, true, ShaderEncoding::C},
      {13, true, ShaderEncoding::D}, {14, false, ShaderEncoding::A},
  };
  for (const auto& c : cases) {
    ShaderEncoding e = ShaderEncoding::A;
    // The kind is streamed into the failure message because all rows share this one check. The enc
    // of a rejected row is filler and is never compared.
    EXPECT_EQ(ShaderEncodingOfKind(c.kind, &e), c.known) << c.kind;
    if (c.known) {
      EXPECT_EQ(e, c.enc) << c.kind;
    }
  }
}

TEST(DecodeCfWord, PlainFieldsByEncoding) {
  for (ShaderEncoding enc : kAllEncodings) {
    Image img(enc, 2);
    // Address above 24 bits, count 9 (B splits it), pop 5, constant 17, condition 3.
    img.Cf(0, 10, (1u << 24) + 1, 3, 5, 17, 9);
    CfRecord r;
    // A fatal check: if the word is refused, the test stops here, since the fields below would
    // mean nothing.
    ASSERT_TRUE(DecodeCfWord(enc, img.d.data(), &r));
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.opcode, 10u);
    // Encodings for which G1 holds keep bit 24 of the address. The others keep the low 24 bits, so
    // 0x1000001 reads back as 1.
    EXPECT_EQ(r.address, G1(enc) ? (1u << 24) + 1 : 1u);
    EXPECT_EQ(r.popCount, 5u);
    EXPECT_EQ(r.cfConst, 17u);
    EXPECT_EQ(r.cond, 3u);
    // A has a three-bit count, so 9 (binary 1001) loses its top bit and becomes 1.
    EXPECT_EQ(r.count, enc == ShaderEncoding::A ? 1u : 9u) << int(enc);
    EXPECT_TRUE(r.barrier);
  }
  // B: count bit 3 lives in d1 bit 19.
  CfRecord r;
  // The three low count bits start at bit 10 and hold 2. Bit 19 adds 8 under B, giving 10, while A
  // ignores it and reads 2 from the same words.
  const ULONG w[2] = {0, (1u << 19) | (2u << 10)};
  DecodeCfWord(ShaderEncoding::B, w, &r);
  EXPECT_EQ(r.count, 10u);
  DecodeCfWord(ShaderEncoding::A, w, &r);
  EXPECT_EQ(r.count, 2u);
}

TEST(DecodeCfWord, AluClauseAndExportLayouts) {
  Image img(ShaderEncoding::C, 2);
  img.CfAlu(0, 0x2ABCD, 100, 9, 7, 2, 0x55, 12, 1, 0xAA);
  CfRecord r;
  DecodeCfWord(ShaderEncoding::C, img.d.data(), &r);
  // The kind is the top two bits of the four-bit clause opcode: 9 is binary 1001, so the kind is
  // 2.
  EXPECT_EQ(r.kind, 2u);
  EXPECT_EQ(r.opcode, 9u);
  EXPECT_EQ(r.address, 0x2ABCDu);
  // The clause length goes into the builder as 100, but the record holds one less.
  EXPECT_EQ(r.count, 99u);
  EXPECT_EQ(r.kcache[0].bank, 7u);
  EXPECT_EQ(r.kcache[0].mode, 2u);
  EXPECT_EQ(r.kcache[0].address, 0x55u);
  EXPECT_EQ(r.kcache[1].bank, 12u);
  EXPECT_EQ(r.kcache[1].mode, 1u);
  EXPECT_EQ(r.kcache[1].address, 0xAAu);
  // Opcode 12 puts 11 in the kind bits.
  img.CfAlu(1, 0, 1, 12);
  // Each control-flow entry takes two dwords, so entry 1 starts at offset 2.
  DecodeCfWord(ShaderEncoding::C, img.d.data() + 2, &r);
  EXPECT_EQ(r.kind, 3u);

  for (ShaderEncoding enc : kAllEncodings) {
    Image e(enc, 1);
    // The export opcode differs between encodings, hence the lookup through OpsOf. The remaining
    // arguments are the same for all of them and must decode alike.
    e.Export(0, OpsOf(enc).exportOp, 2, 0x1234, 0x55, {3, 2, 5, 7}, 9, true);
    DecodeCfWord(enc, e.d.data(), &r);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.opcode, OpsOf(enc).exportOp);
    EXPECT_EQ(r.exportType, 2u);
    EXPECT_EQ(r.arrayBase, 0x1234u);
    EXPECT_EQ(r.rwGpr, 0x55u);
    EXPECT_EQ(r.sel[0], 3u);
    EXPECT_EQ(r.sel[2], 5u);
    EXPECT_EQ(r.sel[3], 7u);
    EXPECT_EQ(r.burstCount, 9u) << int(enc);
    EXPECT_TRUE(r.endOfProgram);
  }
}

TEST(DecodeAluWord, OpcodeAndModifierPositions) {
  // The opcodes stay low enough to leave bits 17:15 clear, otherwise the word would be read as
  // three-source. The one-bit shift matters: the A row's word is 0x7F80, which the B layout would
  // read as opcode 0xFF with omod 0.
  const struct { ShaderEncoding enc; ULONG w1; ULONG opcode, omod; } cases[] = {
      // A: opcode 17:8, omod 7:6.
      {ShaderEncoding::A, (0x7Fu << 8) | (2u << 6), 0x7F, 2},
      // B-D: opcode 17:7, omod 6:5 (bit 5 shared with the fog-merge bit).
      {ShaderEncoding::B, (0xFFu << 7) | (1u << 5), 0xFF, 1},
      {ShaderEncoding::C, (0x81u << 7) | (3u << 5), 0x81, 3},
      {ShaderEncoding::D, (0x7Fu << 7), 0x7F, 0},
  };
  for (const auto& c : cases) {
    const ULONG w[2] = {0, c.w1};
    AluRecord r;
    DecodeAluWord(c.enc, w, &r);
    EXPECT_FALSE(r.threeSource);
    EXPECT_EQ(r.opcode, c.opcode) << int(c.enc);
    EXPECT_EQ(r.omod, c.omod) << int(c.enc);
  }
  // An opcode with bits 17:15 set is the three-source form.
  const ULONG three[2] = {0, 0x3FFu << 8};
  AluRecord t;
  DecodeAluWord(ShaderEncoding::A, three, &t);
  EXPECT_TRUE(t.threeSource);
  Image img(ShaderEncoding::A, 2);
  // Selector 300 needs a ninth bit; cut to eight it would read 44. Negate and relative flags are
  // spread over different sources so that a flag decoded for the wrong operand shows up.
  Src a = R(5, 3), b = R(300, 1), c = R(254, 2);
  a.neg = true;
  b.rel = true;
  c.neg = true;
  AluOpts o;
  o.clamp = true;
  o.predSel = 3;
  o.indexMode = 4;
  img.Alu3(0, 16, 77, 2, a, b, c, o);
  AluRecord r;
  DecodeAluWord(ShaderEncoding::A, img.d.data(), &r);
  EXPECT_TRUE(r.threeSource);
  EXPECT_EQ(r.opcode, 16u);
  EXPECT_EQ(r.srcSel[0], 5u);
  EXPECT_EQ(r.srcChan[0], 3u);
  EXPECT_TRUE(r.srcNeg[0]);
  EXPECT_EQ(r.srcSel[1], 300u);
  EXPECT_TRUE(r.srcRel[1]);
  EXPECT_EQ(r.srcSel[2], 254u);
  EXPECT_EQ(r.srcChan[2], 2u);
  EXPECT_TRUE(r.srcNeg[2]);
  EXPECT_EQ(r.dstGpr, 77u);
  EXPECT_EQ(r.dstChan, 2u);
  EXPECT_TRUE(r.clamp);
  EXPECT_EQ(r.predSel, 3u);
  EXPECT_EQ(r.indexMode, 4u);
  // The options above never set this flag; it comes from the builder's defaults.
  EXPECT_TRUE(r.last);
}

TEST(DecodeFetchWord, VertexFieldsAndMegaFetchOnlyBeforeTheThirdGeneration) {
  // One set of words serves every encoding. The first holds the source side, the second the
  // destination and format, the third the offset and the mega-fetch flag in bit 19. No check
  // depends on the fourth.
  const ULONG w[4] = {(1u << 26) * 15 | (3u << 24) | (9u << 16) | (160u << 8) | (2u << 5),
                      (1u << 30) | (2u << 28) | (35u << 22) | (1u << 21) | (7u << 18) | (4u << 15) | (1u << 12) | 6,
                      (1u << 19) | 0x1234, 0x0DEADFEC};
  for (ShaderEncoding enc : kAllEncodings) {
    FetchRecord f;
    DecodeFetchWord(enc, w, &f);
    EXPECT_EQ(f.opcode, 0u);
    EXPECT_EQ(f.fetchType, 2u);
    EXPECT_EQ(f.resourceId, 160u);
    EXPECT_EQ(f.srcGpr, 9u);
    EXPECT_EQ(f.srcSel[0], 3u);
    EXPECT_EQ(f.dstGpr, 6u);
    EXPECT_EQ(f.dstSel[0], 0u);
    EXPECT_EQ(f.dstSel[1], 1u);
    EXPECT_EQ(f.dstSel[2], 4u);
    EXPECT_EQ(f.dstSel[3], 7u);
    EXPECT_TRUE(f.useConstFields);
    EXPECT_EQ(f.dataFormat, 35u);
    EXPECT_EQ(f.numFormat, 2u);
    EXPECT_TRUE(f.formatSigned);
    EXPECT_EQ(f.offset, 0x1234u);
    // The words still carry 15 and the flag under D, so the decoder has to report zero and false
    // there instead of passing the bits through.
    EXPECT_EQ(f.megaFetchCount, enc == ShaderEncoding::D ? 0u : 15u);
    EXPECT_EQ(f.megaFetch, enc != ShaderEncoding::D);
  }
}

}  // namespace
