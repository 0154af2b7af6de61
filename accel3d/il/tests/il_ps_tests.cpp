/*
 * Feeds hand-assembled pixel shader tokens to dIlTranslatePixelShader and compares the resulting
 * IL, disassembled to one text line per instruction, with written-out listings. Most cases are
 * table rows: Body puts a version and an end token around a row, translates it and cuts off the
 * common first and last lines, so a row shows only what its instructions produce. Separate tests
 * check what the tables cut away or cannot show, such as the steps for alpha test, smoothing, fog
 * and export that close a program. The rest covers a failed allocation and malformed streams,
 * which must be refused without a read beyond the stated size.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "eng/eng_test.h"
#include "shader_asm.h"

namespace {

using namespace asmt;
using Lines = std::vector<std::string>;

const DWORD ps11 = PsVersion(1, 1), ps14 = PsVersion(1, 4), ps20 = PsVersion(2, 0), ps2x = PsVersion(2, 1),
            ps30 = PsVersion(3, 0);
constexpr DWORD kProject = kInstrTexldProject, kBias = kInstrTexldBias;

// Translates in the constructor. The state is copied into a member because the translator takes a
// pointer to it, so one table row can be used again unchanged.
struct PsRun {
  Buffer buf;
  IlPsState st;
  DWORD result;
  PsRun(const std::vector<DWORD>& tokens, const IlPsState& state = IlPsState{}) : st(state) {
    // The translator wants the length in bytes, hence four per token.
    result = dIlTranslatePixelShader(static_cast<ULONG>(tokens.size() * 4), tokens.data(), &st, &buf.b);
  }
  // A number after a destination is its write mask, two bits per component starting at x: 1 writes
  // the result, 2 writes 0.0, 3 writes 1.0, and 0x100 clamps. So r6(1D5) writes x, y and z, puts
  // 1.0 into w and clamps.
  Lines All() const { return buf.Lines(); }
};

TEST(PsToIl, Shader11SamplesAndMovesT0) {
  // Version 1.1 has no declarations, so the sampler and the coordinate are declared because the
  // shader uses them. The sampled value of t0 lives in r6, apart from the coordinate tc0, and the
  // later ones follow on: t1 in r7, t2 in r8.
  PsRun run(Asm(ps11)(kOpTex, {D(t(0))})(kOpMov, {D(r(0)), S(t(0))}).End());
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.buf.b.pBegin[0], 2u);
  EXPECT_EQ(run.buf.b.pBegin[1], 0x10200u);
  // Below 2.0 the colour is whatever r0 holds at the end, and its export clamps it.
  EXPECT_EQ(run.All(), (Lines{"21 r0", "25", "22/195 tc0", "93 r6 tc0", "71 r0 r6", "71 pcol0(155) r0", "40"}));
}

TEST(PsToIl, Shader20FrameDeclarationsAndExport) {
  PsRun run(Asm(ps20)(kOpDcl, {Dcl(0), D(t(0), "xy")})(kOpDcl, {DclSampler(kTexType2D), D(s(0))})(
                kOpTex, {D(r(0)), S(t(0)), S(s(0))})(kOpMov, {D(oC(0)), S(r(0))})
                .End());
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.buf.b.pBegin[0], 0u);
  // oC0 is collected in r37 and exported once at the end, without a clamp, which leaves room for
  // closing steps that still change it.
  EXPECT_EQ(run.All(), (Lines{"21 r0", "22/105 tc0", "25/A00", "93 r0 tc0", "71 r37 r0", "14 pcol0 r37", "40"}));
}

// One table row. instr holds the bare instruction tokens without version or end token, and a row
// that gives no state runs with all of it zero.
struct OpCase {
  const char* name;
  DWORD version;
  std::vector<DWORD> instr;
  Lines il;  // between the frame (21 r0 and any declarations it adds) and the closing steps
  IlPsState state{};
};

// Runs a case and cuts the frame's first line and everything from the closing export on.
Lines Body(const OpCase& c) {
  std::vector<DWORD> tokens{c.version};
  tokens.insert(tokens.end(), c.instr.begin(), c.instr.end());
  tokens.push_back(kEndToken);
  PsRun run(tokens, c.state);
  EXPECT_EQ(run.result, IL_PS_OK) << c.name;
  Lines l = run.All();
  // The frame line is removed only when it is there, so a wrong frame shows up in the comparison
  // instead of costing a row its first real line.
  if (!l.empty() && l.front() == "21 r0") l.erase(l.begin());
  // Cuts from the back and stops at the first line of another kind. A write to depth0 is therefore
  // kept, which the texdepth row depends on.
  while (!l.empty() && (l.back() == "40" || l.back().rfind("14 pcol", 0) == 0 || l.back().rfind("71 pcol", 0) == 0))
    l.pop_back();
  return l;
}

// Makes gtest print the row's name for a failed case instead of the bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class PsOpcodes : public ::testing::TestWithParam<OpCase> {};
TEST_P(PsOpcodes, TranslatesTokenByToken) { EXPECT_EQ(Body(GetParam()), GetParam().il) << GetParam().name; }

// Float definitions reach the IL only with this flag. The last row of kDefinitions runs without it
// and expects no output.
IlPsState KeepDefs() {
  IlPsState s{};
  s.bKeepDefs = 1;
  return s;
}
// Bit n of each mask stands for sampler n: compare 0x2 is sampler 1, alternate 0x4 is sampler 2
// and key 0x20 is sampler 5.
IlPsState Masks(ULONG compare, ULONG alt, ULONG key = 0) {
  IlPsState s{};
  s.ulCompareMask = compare;
  s.ulAltSampleMask = alt;
  s.ulColorKeyMask = key;
  s.colorKey = {200, 1, 0, 0};
  return s;
}

// Source modifiers become digits in front of the swizzle: 1 for complement, 2 for bias, 4 for
// doubling, and 6 for the signed form, since 2(x - 0.5) is bias plus doubling. The result shift 15
// is -1 in four bits and halves. Constant banks continue the numbering in steps of 2048, so entry
// 1 of the second bank is c2049. The predicate lives in r32: a predicated add goes to r33 first
// and is then moved under that condition, so the destination keeps its old value where the
// predicate fails.
const OpCase kArithmetic[] = {
    {"generic 2.0 group", ps20,
     {kOpAdd, D(r(0)), S(r(1)), S(c(2), "xyzw", kModNeg), kOpMad, D(r(0), "xy", kSat), S(r(1)), S(r(2)), S(r(3)),
      kOpDp2Add, D(r(0), "x"), S(r(1)), S(r(2)), S(r(3), "x")},
     {"3 r0 r1 c2(BA98)", "64 r0(105) r1 r2 r3", "33 r0(1) r1 r2 r3(0)"}},
    {"rcp rsq log pow lose negation", ps20,
     {kOpRcp, D(r(0)), S(r(1), "x"), kOpRsq, D(r(0)), S(r(1), "x", kModNeg), kOpLog, D(r(0)), S(r(1), "x", kModAbsNeg),
      kOpPow, D(r(0)), S(r(1), "x", kModNeg), S(r(2), "x", kModNeg)},
     {"81/2 r0 r1(0)", "85/2 r0 r1(100000)", "60 r0 r1(100000)", "78 r0 r1(100000) r2(8888)"}},
    {"cnd and cmp", ps14,
     {kOpCnd, D(r(0)), S(r(1), "w"), S(r(2)), S(r(3)), kOpCmp, D(r(0)), S(r(1)), S(r(2)), S(r(3))},
     {"13/43 r0 r1(3333) r2 r3", "13/2 r0 r1 r2 r3"}},
    {"1.x source modifiers and result shift", ps11,
     {kOpMul, D(r(0), "xyzw", 1u << 24), S(v(0), "xyzw", kModBias), S(v(1), "xyzw", kModSignNeg), kOpMov,
      D(r(1), "xyzw", 15u << 24), S(c(0), "xyzw", kModComp), kOpAdd, D(r(0)), S(r(1), "xyzw", kModX2), S(r(0))},
     {"22/AA pri0", "22/55 sec0", "73 r0(255) pri0(23210) sec0(6BA98)", "71 r1(855) c0(13210)", "3 r0 r1(43210) r0"}},
    {"matrix forms and sincos below 3.0", ps20,
     {kOpM3x3, D(r(0), "xyz"), S(r(1)), S(c(0)), kOpM4x4, D(r(0)), S(r(1)), S(c(0)), kOpSinCos, D(r(0), "xy"),
      S(r(1), "x"), S(c(0)), S(c(1))},
     {"69/3 r0(15) r1 c0", "69 r0 r1 c0", "100 r0(5) r1(0) c0 c1"}},
    {"3.0 sincos and derivatives", ps30,
     {kOpSinCos, D(r(0), "xy"), S(r(1), "x"), kOpDsx, D(r(0)), S(r(1)), kOpDsy, D(r(0), "xyzw", kDstCentroid),
      S(r(1))},
     {"89 r0(5) r1(0)", "37 r0 r1", "38/100 r0 r1"}},
    {"constant banks and face", ps30,
     {kOpAdd, D(r(0)), S({kRegConst2, 1}), S({kRegConst4, 2}), kOpMov, D(r(0)), S(vFace)},
     {"3 r0 c2049 c6146", "71 r0 face0"}},
    {"3.0 relative constant keeps its index", ps30, {kOpMov, D(r(0)), Rel(S(c(2))), S(aL, "x")},
     {"71 r0 c2[10000]"}},
    {"3.0 relative input", ps30, {kOpMov, D(r(0)), Rel(S(v(0))), S(aL, "x")}, {"71 r0 in0[90E10000]"}},
    {"predicated add", ps2x, {kOpAdd | kPred, D(r(0), "xy"), S(p0, "x", kModNot), S(r(1)), S(r(2))},
     {"3 r33 r1 r2", "12 r0(5) r32(10000) r33"}},
    {"setp", ps2x, {kOpSetp | kCmpLe << 16, D(p0, "xy"), S(r(0)), S(c(1))}, {"86/4 r32(5) r0 c1"}},
};
INSTANTIATE_TEST_SUITE_P(Arithmetic, PsOpcodes, ::testing::ValuesIn(kArithmetic), CaseName<OpCase>);

// Version 1.4 limits values to -1..1: 2.5 becomes 0x3F800000 (1.0), -3 becomes 0xBF800000 (-1.0),
// and the NaN comes out as 1.0. From 2.0 on, 2.5 stays 0x40200000. Register numbers too high for
// their file are pulled down to the last one, c300 to c223 and i20 to i15, and a boolean of 9 is
// stored as 1.
const OpCase kDefinitions[] = {
    {"1.4 definitions are limited to 1.0", ps14, {kOpDef, D(c(5)), F(2.5f), F(-3.f), F(0.5f), 0x7FC00000},
     {"28 c5 #3F800000 #BF800000 #3F000000 #3F800000"}, KeepDefs()},
    {"2.0 definitions keep their values", ps20, {kOpDef, D(c(5)), F(2.5f), 0, 0, 0}, {"28 c5 #40200000 #0 #0 #0"},
     KeepDefs()},
    {"register numbers are limited", ps30,
     {kOpDef, D(c(300)), 0, 0, 0, 0, kOpDefi, D(i(20)), 1, 2, 3, 4, kOpDefb, D(b(3)), 9},
     {"28 c223 #0 #0 #0 #0", "28 i15 #1 #2 #3 #4", "29 b3 #1"}, KeepDefs()},
    {"float definitions dropped without the flag", ps20, {kOpDef, D(c(5)), F(2.5f), 0, 0, 0}, {}},
};
INSTANTIATE_TEST_SUITE_P(Definitions, PsOpcodes, ::testing::ValuesIn(kDefinitions), CaseName<OpCase>);

IlPsState Interp(ULONG setting) {
  IlPsState s{};
  s.ulInterpolation = setting;
  return s;
}
// One bit per sampler again: samplers 0 and 1 compare, 2 uses the alternate coordinates and 3 has
// the third flag. The masks do not overlap, so each bit in the expected controls has one cause.
IlPsState DeclMasks() {
  IlPsState s{};
  s.ulCompareDeclMask = 0x3;
  s.ulAltCoordMask = 0x4;
  s.ulThirdMask = 0x8;
  return s;
}

// In the input controls 0x100 is what the interpolation setting changes: by default it is absent
// for colours and centroid coordinates, setting 1 adds it to both, and setting 2 takes it from a
// plain coordinate. Sampler controls add up in the same way: a plain 2D sampler is A00, comparing
// adds 0x400 to make E00, the third mask adds 0x2000, and the lowest digits are the sampler
// number. vFace leaves no declaration of its own, so only the position line is expected.
const OpCase kDeclarations[] = {
    {"2.0 colour inputs and centroid coordinate", ps20,
     {kOpDcl, Dcl(0), D(v(0)), kOpDcl, Dcl(0), D(v(1), "xyz"), kOpDcl, Dcl(0), D(t(1), "xyzw", kDstCentroid)},
     {"22/AA pri0", "22/15 sec0", "22/95 tc1"}},
    {"setting 1 interpolates every input", ps20,
     {kOpDcl, Dcl(0), D(v(0)), kOpDcl, Dcl(0), D(t(1), "xyzw", kDstCentroid)}, {"22/1AA pri0", "22/195 tc1"},
     Interp(1)},
    {"setting 2 never interpolates coordinates", ps20, {kOpDcl, Dcl(0), D(t(1))}, {"22/95 tc1"}, Interp(2)},
    {"sampler masks", ps20,
     {kOpDcl, DclSampler(kTexType2D), D(s(0)), kOpDcl, DclSampler(kTexTypeCube), D(s(1)), kOpDcl,
      DclSampler(kTexTypeVolume), D(s(2)), kOpDcl, DclSampler(kTexType2D), D(s(3))},
     {"25/E00", "25/C01", "25/1302", "25/2A03"}, DeclMasks()},
    {"3.0 inputs", ps30,
     {kOpDcl, Dcl(kUsageTexCoord, 0), D(v(0), "xy"), kOpDcl, Dcl(kUsageColor, 1), D(v(1)), kOpDcl,
      Dcl(kUsageTexCoord, 3), D(v(2)), kOpDcl, Dcl(kUsageTexCoord, 4), D(v(3), "xyzw", kDstCentroid)},
     {"23/A6+F in0", "23/342+1FF in1", "23/6A6 in2", "23/8A6+1FF in3"}},
    {"3.0 position and face", ps30, {kOpDcl, Dcl(0), D(vPos, "xy"), kOpDcl, Dcl(0), D(vFace, "x")},
     {"22/90F wpos0"}},
};
INSTANTIATE_TEST_SUITE_P(Declarations, PsOpcodes, ::testing::ValuesIn(kDeclarations), CaseName<OpCase>);

// Bit n makes coordinate n projected, so 0x2 affects t1 and 0x1 affects t0.
IlPsState Projected(ULONG mask) {
  IlPsState s{};
  s.ulProjectedMask = mask;
  return s;
}

const OpCase kTexture[] = {
    {"texld with a swizzled sampler", ps20, {kOpTex, D(r(0)), S(t(0)), S(s(0), "zyxw")},
     {"93 r33 tc0", "71 r0 r33(3012)"}},
    {"texldp and texldb", ps20,
     {kOpTex | kProject, D(r(0)), S(t(0)), S(s(1)), kOpTex | kBias, D(r(1)), S(t(0)), S(s(1))},
     {"93/1 r0 tc0(603210)", "94/1 r1 tc0 tc0"}},
    {"depth-compare and alternate samples", ps20,
     {kOpTex, D(r(0)), S(t(0)), S(s(1)), kOpTex | kProject, D(r(0)), S(t(0)), S(s(1)), kOpTex, D(r(1)), S(t(0)),
      S(s(2))},
     {"141/101 r0 tc0 tc0(1004432)", "141/101 r0 tc0(603210) tc0(1204432)", "199/202 r1 tc0"}, Masks(0x2, 0x4)},
    {"predicated texld", ps2x, {kOpTex | kPred, D(r(0)), S(p0, "x"), S(t(0)), S(s(0))},
     {"93 r33 tc0", "12 r0 r32(0) r33"}},
    {"texldd and texldl", ps30,
     {kOpTexLdd, D(r(0)), S(v(0)), S(s(0)), S(r(1)), S(r(2)), kOpTexLdl, D(r(0)), S(v(0)), S(s(1))},
     {"95 r0 in0 r1 r2", "94/201 r0 in0 in0"}},
    {"colour key after the sample", ps20, {kOpTex, D(r(0)), S(t(0)), S(s(5))},
     {"93/5 r0 tc0", "86 r35 r0 c201", "35 r36(1) r35 r35", "52/1 r36 r35(4444)", "71 r35 r35(DDDD)", "55 r35",
      "41"},
     Masks(0, 0, 0x20)},
    {"1.4 texld and texcrd", ps14,
     {kOpTex, D(r(1)), S(t(0), "xyzw", kModDw), kOpTexCoord, D(r(2), "xyz"), S(t(1))},
     {"25/1", "22/195 tc0", "22/195 tc1", "93/1 r1 tc0(603210)", "71 r2(15) tc1"}},
    {"1.1 projected tex", ps11, {kOpTex, D(t(1))},
     {"25/1", "22/195 tc1", "93/1 r7 tc1(603210)"}, Projected(0x2)},
    {"1.1 texcoord writes 1.0 into w", ps11, {kOpTexCoord, D(t(0))}, {"22/195 tc0", "71 r6(1D5) tc0"}},
    {"texkill 1.1 projected multiplies by w", ps11, {kOpTexKill, D(t(0))},
     {"22/195 tc0", "73 r17 tc0 tc0(3333)", "55 r17(5210)"}, Projected(0x1)},
    {"texkill 1.1", ps11, {kOpTexKill, D(t(2))}, {"22/195 tc2", "55 tc2(5210)"}},
    {"texkill 2.0 reads unmasked components as 1.0", ps20, {kOpTexKill, D(r(1), "xy")}, {"55 r1(5510)"}},
    // cmp_relop with relation eq takes its second source where p0 is 0 (false): the register is
    // tested where p0 holds, 1.0 (never killed) elsewhere.
    {"predicated texkill", ps2x, {kOpTexKill | kPred, D(r(1)), S(p0, "x")},
     {"13/1 r33 r32(0) c0(5555) r1", "55 r33"}},
    {"texkill predicated on not p0", ps2x, {kOpTexKill | kPred, D(r(1)), S(p0, "y", kModNot)},
     {"13/1 r33 r32(1111) r1 c0(5555)", "55 r33"}},
    {"texm3x2 pair", ps11,
     {kOpTex, D(t(0)), kOpTexM3x2Pad, D(t(1)), S(t(0)), kOpTexM3x2Tex, D(t(2)), S(t(0)), kOpMov, D(r(0)), S(t(2))},
     {"25", "25/2", "22/195 tc0", "22/195 tc1", "22/195 tc2", "93 r6 tc0", "34 r8(1) tc1 r6", "34 r8(4) tc2 r6",
      "93/2 r8 r8", "71 r0 r8"}},
    {"texbem", ps11, {kOpTex, D(t(0)), kOpTexBem, D(t(1)), S(t(0))},
     {"25", "25/1", "22/195 tc0", "22/195 tc1", "93 r6 tc0", "33 r7(1) r6 c14 tc1(0)", "33 r7(4) r6 c16 tc1(1111)",
      "93/1 r7 r7"},
     [] {
       // For t1 the pair {10, 4} puts the first matrix row at c14, and {12, 4} puts the second at
       // c16.
       IlPsState s{};
       s.bumpRow[0] = {10, 4, 0, 0};
       s.bumpRow[1] = {12, 4, 0, 0};
       return s;
     }()},
    {"texm3x3 with the eye vector from the coordinates", ps11,
     {kOpTex, D(t(0)), kOpTexM3x3Pad, D(t(1)), S(t(0)), kOpTexM3x3Pad, D(t(2)), S(t(0)), kOpTexM3x3VSpec, D(t(3)),
      S(t(0))},
     {"25", "25/3", "22/195 tc0", "22/195 tc1", "22/195 tc2", "22/195 tc3", "93 r6 tc0", "34 r9(1) tc1 r6",
      "71 r14(1) tc1(3333)", "34 r9(4) tc2 r6", "71 r14(4) tc2(3333)", "34 r9(90) tc3 r6", "71 r14(90) tc3(3333)",
      "82/1 r9(15) r14(BA98) r9", "93/3 r9 r9"}},
    {"texm3x3spec reflects the negated eye", ps11,
     {kOpTexM3x3Pad, D(t(0)), S(t(3)), kOpTexM3x3Pad, D(t(1)), S(t(3)), kOpTexM3x3Spec, D(t(2)), S(t(3)), S(c(0))},
     {"25/2", "22/195 tc0", "22/195 tc1", "22/195 tc2", "22/195 tc3", "34 r8(1) tc0 tc3", "34 r8(4) tc1 tc3",
      "34 r8(90) tc2 tc3", "82/1 r8(15) c0(BA98) r8", "93/2 r8 r8"}},
    {"texreg2ar and texreg2gb", ps11,
     {kOpTex, D(t(0)), kOpTexReg2Ar, D(t(1)), S(t(0)), kOpTexReg2Gb, D(t(2)), S(t(0))},
     {"25", "25/1", "25/2", "22/195 tc0", "93 r6 tc0", "93/1 r7 r6(3203)", "93/2 r8 r6(3221)"}},
    {"texdp3tex and texm3x2depth", ps11,
     {kOpTexDp3Tex, D(t(1)), S(t(0)), kOpTexM3x2Pad, D(t(2)), S(t(0)), kOpTexM3x2Depth, D(t(3)), S(t(0))},
     {"25/1", "22/195 tc0", "22/195 tc1", "22/195 tc2", "22/195 tc3", "34 r7(29) tc1 tc0", "93/1 r7 r7",
      "34 r9(1) tc2 tc0", "34 r9(40) tc3 tc0", "13/1 r9(41) r9(3333) c0(5555) r9", "71 depth0(101) r9(603210)"}},
    {"texbeml scales by the luminance", ps11, {kOpTex, D(t(0)), kOpTexBemL, D(t(1)), S(t(0))},
     {"25", "25/1", "22/195 tc0", "22/195 tc1", "93 r6 tc0", "33 r7(1) r6 c14 tc1(0)", "33 r7(4) r6 c16(3232) tc1(1111)",
      "93/1 r7 r7", "64 r15(110) r6 c22(1111) c22(0)", "73 r7(15) r7 r15(2222)"},
     [] {
       IlPsState s{};
       s.bumpRow[0] = {10, 4, 0, 0};
       // The third number moves the row to the upper half of its register, so c16 is read as zw
       // (3232) instead of xy.
       s.bumpRow[1] = {12, 4, 1, 0};
       // Leads to c22 for t1. The factor is luminance * c22.y + c22.x, clamped: a luminance of 0.5
       // with scale 0.8 and offset 0.2 gives 0.6. It multiplies the sampled colour but not its
       // alpha.
       s.luminance = {20, 2, 0, 0};
       return s;
     }()},
    // With the z-and-w flag the scale comes from w and the offset from z, as y and x without it.
    {"texbeml with the luminance in z and w", ps11, {kOpTex, D(t(0)), kOpTexBemL, D(t(1)), S(t(0))},
     {"25", "25/1", "22/195 tc0", "22/195 tc1", "93 r6 tc0", "33 r7(1) r6 c14 tc1(0)", "33 r7(4) r6 c16 tc1(1111)",
      "93/1 r7 r7", "64 r15(110) r6 c22(3333) c22(2222)", "73 r7(15) r7 r15(2222)"},
     [] {
       IlPsState s{};
       s.bumpRow[0] = {10, 4, 0, 0};
       s.bumpRow[1] = {12, 4, 0, 0};
       s.luminance = {20, 2, 1, 0};
       return s;
     }()},
    {"bem in 1.4", ps14, {kOpBem, D(r(1), "xy"), S(r(2), "yx"), S(r(3))},
     {"33 r1(1) r3 c14 r2(1111)", "33 r1(4) r3 c16(3232) r2(0)"},
     [] {
       IlPsState s{};
       s.bumpRow[0] = {10, 4, 0, 0};
       // The same choice of zw as for texbeml, here for an instruction that computes coordinates
       // without sampling.
       s.bumpRow[1] = {12, 4, 1, 0};
       return s;
     }()},
    {"texdepth", ps14, {kOpTexDepth, D(r(5))}, {"71 depth0(101) r5(203210)"}},
};
INSTANTIATE_TEST_SUITE_P(Texture, PsOpcodes, ::testing::ValuesIn(kTexture), CaseName<OpCase>);

// The IL tests a boolean only for true, so an if on !b2 becomes "if b2, else" and its body runs in
// the else part. A source else then cannot be an else again: it closes the block with 41 and opens
// a new "if b2". That works because the boolean is a constant and gives the same answer twice. A
// call on the predicate has no direct form either and is wrapped in an if block. Relations on p0
// are comparisons of r32 with 0.0, so "not p0" is the equal form.
const OpCase kFlow[] = {
    {"call, label, ret ends the main program", ps30,
     {kOpCall, S(l(1)), kOpRet, kOpLabel, S(l(1)), kOpRet},
     {"8 #1", "43", "50 #1", "83"}},
    {"if on a negated boolean with else", ps30,
     {kOpIf, S(b(2), "xyzw", kModNot), kOpElse, kOpEndIf}, {"53 b2", "39", "41", "53 b2", "41"}},
    {"callnz on the predicate", ps30, {kOpCallNz, S(l(3)), S(p0, "y")}, {"52 r32(1111) c0(4444)", "8 #3", "41"}},
    {"loops and breaks", ps30,
     {kOpLoop, S(aL), S(i(0)), kOpBreakc | kCmpGt << 16, S(r(0)), S(c(0)), kOpBreakp, S(p0, "x", kModNot), kOpEndLoop,
      kOpRep, S(i(1)), kOpBreak, kOpEndRep},
     {"62 i0", "7/3 r0 c0", "7/1 r32(0) c0(4444)", "42", "62/1 i1", "6", "42"}},
    {"ifc", ps2x, {kOpIfc | kCmpNe << 16, S(r(0), "x"), S(c(0), "x"), kOpEndIf}, {"52 r0(0) c0(0)", "41"}},
};
INSTANTIATE_TEST_SUITE_P(FlowControl, PsOpcodes, ::testing::ValuesIn(kFlow), CaseName<OpCase>);

// Co-issued instructions run as a pair, so the second must not see what the first wrote. The first
// result waits in r16 and is copied to r1.w after the add has read r1.
TEST(PsToIl, CoIssuedPairReadsTheOldValue) {
  PsRun run(Asm(ps11)(kOpMov, {D(r(1), "w"), S(c(0))})(kOpAdd | kInstrCoIssue, {D(r(0), "xyz"), S(r(1)), S(c(1))})
                .End());
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.All(), (Lines{"21 r0", "71 r16 c0", "3 r0(15) r1 c1", "71 r1(40) r16", "71 pcol0(155) r0", "40"}));
}

TEST(PsToIl, IfOnANegatedBooleanBeyondTheStackIsNotRewritten) {
  Asm a(ps30);
  // The translator remembers which ifs were negated for 64 levels. The 65th is one too many, so
  // its else can no longer be recognised as belonging to a negated one.
  for (int k = 0; k < 65; ++k) a(kOpIf, {S(b(1), "xyzw", kModNot)});
  a(kOpElse);
  for (int k = 0; k < 65; ++k) a(kOpEndIf);
  PsRun run(a.End());
  ASSERT_EQ(run.result, IL_PS_OK);
  Lines l = run.All();
  // 65 ifs with their 39, then the else at depth 65 stays a plain else.
  ASSERT_GT(l.size(), 132u);
  EXPECT_EQ(l[131], "39");
  EXPECT_EQ(l[132], "41");
}

TEST(PsToIl, ClosingStepsBelow20) {
  IlPsState s{};
  s.ulFog = 1;
  // Linear fog is (c30.x - distance) * c30.y, clamped: with c30 = (10, 0.125) and a distance of 6
  // the factor is 0.5, and the colour ends halfway between r0 and the fog colour in c31.
  s.ulFogMode = IL_PS_FOG_LINEAR;
  s.ulFogParamConst = 30;
  s.ulFogColorConst = 31;
  s.ulAlphaTest = 1;
  // The test is switched on and off by b4 at run time, so the kill sits inside that block. b5
  // turns the scaled difference into minus its magnitude, so that only an exact match stays at or
  // above zero and selects c29.x instead of c29.y.
  s.ulAlphaTestEnableBool = 4;
  s.ulAlphaTestEqualBool = 5;
  s.ulAlphaTestConst = 29;
  PsRun run(Asm(ps11)(kOpMov, {D(r(0)), S(v(0))}).End(), s);
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.All(), (Lines{"21 r0", "22/AA pri0", "22/1FF fog0", "71 r0 pri0",
                              // alpha test
                              "53 b4", "91 r43(40) c29(3333) r0(3333)", "73 r43(40) r43(3333) c29(2222)", "53 b5",
                              "71 r43(40) r43(10BBBB)", "41", "13/2 r43 r43(3333) c29(0) c29(1111)", "55 r43", "41",
                              // fog
                              "71 r0(155) r0", "91 r42(40) c30(0) fog0(0)", "73 r42(140) r42(3333) c30(1111)",
                              "63 r0(15) r42(3333) r0 c31",
                              // export: fog has clamped the colour already
                              "71 pcol0 r0", "40"}));
}

TEST(PsToIl, ClosingStepsFrom20) {
  // Checks the order of the closing steps. Alpha is scaled as w * c26.x + c26.y, then one channel
  // is converted through r44, and only then is the colour exported, followed by depth and
  // coverage. Because oC0 and oDepth wait in r37 and r34, the steps can still work on them.
  IlPsState s{};
  s.ulAlphaSmooth = IL_PS_SMOOTH_SCALE;
  s.ulAlphaSmoothConst = 26;
  s.ulColorConvMask[0] = 0x1;
  // The coverage step defines lit0 a second time, which is possible only because the conversion
  // that used its first values is already finished. It compares -alpha with zero, so an alpha at
  // or below 0 selects 1 and a positive one selects 0.
  s.ulCoverageFlag = 1;
  PsRun run(Asm(ps20)(kOpMov, {D(oC(0)), S(c(0))})(kOpMov, {D(oDepth, "x"), S(c(1))}).End(), s);
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.All(),
            (Lines{"21 r0", "71 r37 c0", "71 r34(1) c1", "64 r37(140) r37(3333) c26(0) c26(1111)",
                   "121 lit0 #10 #8 #0 #18", "121 lit1 #FF0000 #FF00 #FF #FF000000",
                   "121 lit2 #33808080 #37808080 #3B808080 #2F808080", "71 r44 r37(0)", "172 r44 r44 lit1",
                   "171 r44 r44", "73 r44 r44 lit2", "71 r37 r44", "14 pcol0 r37", "71 depth0(101) r34",
                   "121 lit0 #0 #1 #2 #3", "13/2 r43(40) r37(BBBB) lit0(1111) lit0(0)", "71 cov0 r43(3333)", "40"}));
}

TEST(PsToIl, DynamicFogAndPatternSmoothing) {
  IlPsState s{};
  s.ulFog = 1;
  s.ulFogDynamic = 1;
  // With dynamic fog one program holds all four modes, each in its own block under a boolean, in
  // the order of this array. Every block leaves its factor in r42.w, so a single blend after the
  // last one is enough. The second block takes the reciprocal of an exponential of d * c30.z *
  // c30.w. The third squares d * c30.z first, and the fourth is the linear formula.
  s.ulFogModeBools[0] = 8;
  s.ulFogModeBools[1] = 9;
  s.ulFogModeBools[2] = 10;
  s.ulFogModeBools[3] = 11;
  s.ulFogParamConst = 30;
  s.ulFogColorConst = 31;
  // The distance comes from the pixel position, so no fog0 input is declared. Component 2 selects
  // z, seen as wpos0(2222).
  s.ulFogFromPosition = 1;
  s.ulFogPositionComponent = 2;
  // The pattern factor is worked out from the position's x and y and multiplied into alpha ahead
  // of the fog blocks, which leave alpha alone.
  s.ulAlphaSmooth = IL_PS_SMOOTH_PATTERN;
  s.ulAlphaSmoothConst = 26;
  PsRun run(Asm(ps20)(kOpMov, {D(oC(0)), S(c(0))}).End(), s);
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.All(),
            (Lines{"21 r0", "22/1FF wpos0", "22/90F wpos0", "71 r37 c0",
                   "73 r43(5) wpos0 c26(2222)", "49 r43(5) r43", "13/2 r43(40) r43(8888) c26(0) r43(5555)",
                   "13/2 r43(40) r43(9999) r43(5555) r43(3333)", "73 r37(40) r37(3333) r43(3333)",
                   "53 b8", "71 r42(140) wpos0(2222)", "41",
                   "53 b9", "73 r42(40) wpos0(2222) c30(2222)", "73 r42(40) r42(3333) c30(3333)", "45 r42(40) r42(3333)",
                   "81/2 r42(140) r42(3333)", "41",
                   "53 b10", "73 r42(40) wpos0(2222) c30(2222)", "73 r42(40) r42(3333) r42(3333)",
                   "73 r42(40) r42(3333) c30(3333)", "45 r42(40) r42(3333)", "81/2 r42(140) r42(3333)", "41",
                   "53 b11", "91 r42(40) c30(0) wpos0(2222)", "73 r42(140) r42(3333) c30(1111)", "41",
                   "63 r37(15) r42(3333) r37 c31", "14 pcol0 r37", "40"}));
}

TEST(PsToIl, RetRunsTheClosingStepsBeforeTheSubroutines) {
  // The export has to come before 43, which ends the main program. After the subroutine only the
  // final 40 may follow, without a second export.
  PsRun run(Asm(ps30)(kOpMov, {D(oC(1)), S(c(0))})(kOpRet)(kOpLabel, {S(l(0))})(kOpRet).End());
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.All(), (Lines{"21 r0", "71 r38 c0", "14 pcol1 r38", "43", "50 #0", "83", "40"}));
}

TEST(PsToIl, FailedGrowthIsReported) {
  Asm a(ps20);
  // Long enough that the output has to allocate, so the armed failure is certain to be met.
  for (int k = 0; k < 9000; ++k) a(kOpMov, {D(r(0)), S(c(0), "x")});
  auto tokens = a.End();
  Buffer buf;
  IlPsState st{};
  EngTestFailAllocation(IL_TOKEN_POOL_TAG, 0);
  EXPECT_EQ(dIlTranslatePixelShader(static_cast<ULONG>(tokens.size() * 4), tokens.data(), &st, &buf.b), IL_PS_NO_MEMORY);
  EngTestClearAllocationFailure();
  // The same tokens must succeed once allocation works again, which shows that the error came from
  // memory and not from the shader.
  PsRun grown(tokens);
  ASSERT_EQ(grown.result, IL_PS_OK);
  // 9000 moves plus the frame line and the closing 40. oC0 is never written, so there is no export
  // line.
  EXPECT_EQ(grown.All().size(), 9002u);
}

struct BadCase {
  const char* name;
  std::vector<DWORD> tokens;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
class PsMalformed : public ::testing::TestWithParam<BadCase> {};

// A valid end token sits just past the given size: a translator that reads past the end finds it.
TEST_P(PsMalformed, RefusedWithoutReadingPastTheEnd) {
  std::vector<DWORD> memory = GetParam().tokens;
  memory.push_back(kEndToken);
  Buffer buf;
  IlPsState st{};
  // The size leaves out the extra end token. A stream without its own end must be refused,
  // although reading one word more would make it look complete.
  EXPECT_EQ(dIlTranslatePixelShader(static_cast<ULONG>((memory.size() - 1) * 4), memory.data(), &st, &buf.b),
            IL_PS_MALFORMED)
      << GetParam().name;
}

// Each row breaks one rule. Rows about a missing end or a cut-off stream use NoEnd, so that the
// only end token is the one past the size. The others are properly ended, so they cannot be
// refused for that reason instead. Some faults appear for a version below 2.0 and again for 2.0,
// because the older versions also go through a pre-scan. The register rows use the first number
// out of range, r6 for 1.1 and r32 for 2.0.
const BadCase kBad[] = {
    {"no end token", Asm(ps20)(kOpMov, {D(r(0)), S(c(0))}).NoEnd()},
    {"no end token below 2.0", Asm(ps11)(kOpMov, {D(r(0)), S(v(0))}).NoEnd()},
    {"a word after the end token", Asm(ps20).Raw({kEndToken, 0}).NoEnd()},
    {"a word after the end token below 2.0", Asm(ps14).Raw({kEndToken, 0}).NoEnd()},
    {"parameter token in instruction position", Asm(ps20).Raw({S(r(0))}).End()},
    {"negative token in the pre-scan", Asm(ps11).Raw({S(r(0))}).End()},
    {"opcode above 96", Asm(ps20)(97, {D(r(0))}).End()},
    {"opcode without a table entry", Asm(ps20)(50, {D(r(0))}).End()},
    {"temporary above 1.1 range", Asm(ps11)(kOpMov, {D(r(6)), S(v(0))}).End()},
    {"temporary above 2.0 range", Asm(ps20)(kOpMov, {D(r(32)), S(c(0))}).End()},
    {"unknown register type", Asm(ps20)(kOpMov, {D(r(0)), S({kRegRastOut, 0})}).End()},
    {"sampler read as a value", Asm(ps20)(kOpMov, {D(r(0)), S(s(0))}).End()},
    {"texld without its sampler", Asm(ps20)(kOpTex, {D(r(0)), S(t(0))}).End()},
    {"truncated definition", Asm(ps20)(kOpDef, {D(c(0)), 0}).NoEnd()},
    {"comment past the end", Asm(ps20).Raw({kCommentOpcode | 9u << 16}).NoEnd()},
    {"too many sources", Asm(ps20)(kOpAdd, {D(r(0)), S(r(1)), S(r(1)), S(r(1)), S(r(1)), S(r(1))}).End()},
    {"relative addressing below 3.0", Asm(ps20)(kOpMov, {D(r(0)), Rel(S(c(0)))}).End()},
    {"vertex version", Asm(VsVersion(2, 0)).End()},
    {"version 1.5", Asm(PsVersion(1, 5)).End()},
    {"version 4.0", Asm(PsVersion(4, 0)).End()},
};
INSTANTIATE_TEST_SUITE_P(Bad, PsMalformed, ::testing::ValuesIn(kBad), CaseName<BadCase>);

}  // namespace
