/*
 * Feeds hand-assembled vertex shader token streams to dIlTranslateVertexShader and compares the
 * output, rendered as text lines, with the lines expected. VsRun does one translation and keeps
 * the output buffer, the return value and the options, which the translator also writes results
 * into. The table rows go through the VsOpcodes fixture, which wraps each row's tokens in a
 * version and an end token, while the single tests build their own streams to check options,
 * reported outputs, nesting depth and buffer growth. The VsMalformed rows are whole streams that
 * must be refused with a return value of 0.
 */
#include <gtest/gtest.h>

#include "eng/eng_test.h"
#include "shader_asm.h"

namespace {

using namespace asmt;
using Lines = std::vector<std::string>;

// These stand ahead of the case tables because the table initialisers read them, and objects in
// one source file are initialised in order of definition. vs2x is version 2.1, which accepts the
// predicate rows; the same setp under vs20 is a refused case in kBad.
const DWORD vs11 = VsVersion(1, 1), vs20 = VsVersion(2, 0), vs2x = VsVersion(2, 1), vs30 = VsVersion(3, 0);

// The default options of the tests: fog goes to an output of its own and all else is zero. Tests
// that need fog folded into the specular colour pass a plain IlVsOptions{} instead.
IlVsOptions OwnFog() {
  IlVsOptions o{};
  o.ulFogOwnOutput = 1;
  return o;
}

// The token vector is only borrowed while the constructor runs, so a temporary from Asm::End() is
// fine. opt is the run's own copy; read ulVersion, ulWrittenOutputs and the like from run.opt, not
// from the variable passed in.
struct VsRun {
  Buffer buf;
  IlVsOptions opt;
  DWORD result = 0;
  VsRun(const std::vector<DWORD>& tokens, IlVsOptions options = OwnFog()) : opt(options) {
    // The size is given in bytes, four for each token.
    IlShaderCode code{static_cast<ULONG>(tokens.size() * 4), tokens.data()};
    result = dIlTranslateVertexShader(&code, &opt, &buf.b);
  }
  // The instructions between the frame words and the end token.
  Lines Body() const {
    Lines l = buf.Lines();
    // gtest's ASSERT macros return void and cannot be used in a function with a result, so an
    // empty listing is recorded as a failure and the if keeps back() and pop_back() off an empty
    // vector.
    EXPECT_FALSE(l.empty());
    if (!l.empty()) {
      EXPECT_EQ(l.back(), "40");
      l.pop_back();
    }
    return l;
  }
};

// For tests that need just the instructions. A wrong result is recorded but does not stop the run,
// so the mismatched lines are reported as well.
Lines Body(const std::vector<DWORD>& tokens, IlVsOptions options = OwnFog()) {
  VsRun run(tokens, options);
  EXPECT_EQ(run.result, 1u);
  return run.Body();
}

// The smallest valid output: two frame words, then opcode 40, the same end token that VsRun::Body
// strips. cUsed counts words, not bytes.
TEST(VsToIl, EmptyShaderIsThreeWords) {
  VsRun run(Asm(vs11).End());
  ASSERT_EQ(run.result, 1u);
  ASSERT_EQ(run.buf.b.cUsed, 3u);
  EXPECT_EQ(run.buf.b.pBegin[0], 0u);
  EXPECT_EQ(run.buf.b.pBegin[1], 0x200u);
  EXPECT_EQ(run.buf.b.pBegin[2], 40u);
  EXPECT_EQ(run.opt.ulVersion, vs11);
}

struct OpCase {
  const char* name;
  DWORD version;
  // Holds neither the version nor the end token, since the test adds both. Several instructions
  // may follow one another, as in the "dp3 dp4" row.
  std::vector<DWORD> instr;  // one instruction with its parameter tokens
  // One string per emitted instruction: the opcode in decimal, "/" and a control value if it is
  // not zero, then the operands. Masks and swizzles follow in parentheses in hex and are left out
  // when they are the plain full ones.
  Lines il;
};

// gtest finds this overload through the argument's namespace and prints the case name on failure
// instead of the raw bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class VsOpcodes : public ::testing::TestWithParam<OpCase> {};

TEST_P(VsOpcodes, TranslatesTokenByToken) {
  const OpCase& c = GetParam();
  std::vector<DWORD> tokens{c.version};
  tokens.insert(tokens.end(), c.instr.begin(), c.instr.end());
  tokens.push_back(kEndToken);
  EXPECT_EQ(Body(tokens), c.il) << c.name;
}

// A write mask has two bits per component, x lowest: xy is 1+4 = 5, xyz is 15, and saturate adds
// 100, so a saturated full mask is 155. A source has one hex digit per component, again x lowest:
// w replicated is 3333, and negation adds 8 to each digit, turning 3210 into BA98. Absolute value
// adds 100000, so log, rsq and the first source of pow show 100000 or 103210 even where the input
// is negated. The setp rows fix the relation numbers: ne 0, eq 1, ge 2, gt 3, le 4, lt 5.
const OpCase kArithmetic[] = {
    {"mov", vs11, {kOpMov, D(r(0)), S(v(0))}, {"71 r0 v0"}},
    {"add masked, negated", vs11, {kOpAdd, D(r(1), "xy"), S(r(0)), S(c(3), "xyzw", kModNeg)}, {"3 r1(5) r0 c3(BA98)"}},
    {"sub", vs11, {kOpSub, D(r(1)), S(r(0), "w"), S(c(3))}, {"91 r1 r0(3333) c3"}},
    {"mad", vs11, {kOpMad, D(r(2)), S(v(0)), S(c(0)), S(c(1))}, {"64 r2 v0 c0 c1"}},
    {"mul saturated", vs20, {kOpMul, D(r(2), "xyzw", kSat), S(v(0)), S(c(0))}, {"73 r2(155) v0 c0"}},
    {"dp3 dp4", vs11, {kOpDp3, D(r(0), "x"), S(v(0)), S(c(0)), kOpDp4, D(r(0), "y"), S(v(0)), S(c(1))},
     {"34 r0(1) v0 c0", "35 r0(4) v0 c1"}},
    {"min max", vs11, {kOpMin, D(r(0)), S(v(0)), S(c(0)), kOpMax, D(r(0)), S(v(0)), S(c(0))},
     {"68 r0 v0 c0", "65 r0 v0 c0"}},
    {"slt sge", vs11, {kOpSlt, D(r(0)), S(v(0)), S(c(0)), kOpSge, D(r(0)), S(v(0)), S(c(0))},
     {"86/5 r0 v0 c0", "86/2 r0 v0 c0"}},
    {"exp log lit dst", vs11,
     {kOpExp, D(r(0)), S(v(0)), kOpLog, D(r(0)), S(v(0), "xyzw", kModNeg), kOpLit, D(r(0)), S(v(0)), kOpDst, D(r(0)),
      S(v(0)), S(v(1))},
     {"45 r0 v0", "60 r0 v0(103210)", "57 r0 v0", "36 r0 v0 v1"}},
    {"lrp frc", vs20, {kOpLrp, D(r(0)), S(v(0)), S(v(1)), S(v(2)), kOpFrc, D(r(0)), S(v(0))},
     {"63 r0 v0 v1 v2", "49 r0 v0"}},
    {"matrix forms", vs11,
     {kOpM4x4, D(oPos), S(v(0)), S(c(0)), kOpM4x3, D(r(0), "xyz"), S(v(0)), S(c(4)), kOpM3x4, D(r(0)), S(v(0)),
      S(c(8)), kOpM3x3, D(r(0), "xyz"), S(v(0)), S(c(8)), kOpM3x2, D(r(0), "xy"), S(v(0)), S(c(8))},
     {"69 pos0 v0 c0", "69/1 r0(15) v0 c4", "69/2 r0 v0 c8", "69/3 r0(15) v0 c8", "69/4 r0(5) v0 c8"}},
    {"rcp rsq nrm below 3.0: mode 0", vs20,
     {kOpRcp, D(r(0)), S(v(0), "x"), kOpRsq, D(r(0)), S(v(0), "x", kModNeg), kOpNrm, D(r(0)), S(v(0))},
     {"81 r0 v0(0)", "85 r0 v0(100000)", "76 r0 v0"}},
    {"rcp rsq nrm at 3.0: mode 2", vs30,
     {kOpRcp, D(r(0)), S(v(0), "x"), kOpRsq, D(r(0)), S(v(0), "x", kModAbsNeg), kOpNrm, D(r(0)), S(v(0))},
     {"81/2 r0 v0(0)", "85/2 r0 v0(100000)", "76/2 r0 v0"}},
    {"pow: first source absolute", vs20, {kOpPow, D(r(0)), S(v(0), "xyzw", kModNeg), S(v(1), "xyzw", kModNeg)},
     {"78 r0 v0(103210) v1(BA98)"}},
    {"crs abs", vs20, {kOpCrs, D(r(0), "xyz"), S(v(0)), S(v(1)), kOpAbs, D(r(0)), S(v(0))},
     {"19 r0(15) v0 v1", "1 r0 v0"}},
    {"sgn drops its scratch sources", vs20, {kOpSgn, D(r(0)), S(v(0)), S(r(1)), S(r(2))}, {"87 r0 v0"}},
    {"legacy expp logp below 2.0", vs11, {kOpExpp, D(r(0)), S(v(0)), kOpLogp, D(r(0)), S(v(0))},
     {"46 r0 v0", "61 r0 v0(103210)"}},
    {"expp logp from 2.0", vs20, {kOpExpp, D(r(0)), S(v(0)), kOpLogp, D(r(0)), S(v(0))},
     {"45 r0 v0", "60 r0 v0(103210)"}},
    {"mov into a0 below 2.0 is the legacy mova", vs11, {kOpMov, D(a0, "x"), S(c(0))}, {"72 a0(1) c0"}},
    {"mova rounds to nearest", vs20, {kOpMova, D(a0, "x"), S(c(0))}, {"72/1 a0(1) c0"}},
    {"setp relations", vs2x,
     {kOpSetp | kCmpGt << 16, D(p0), S(r(0)), S(c(0)), kOpSetp | kCmpEq << 16, D(p0), S(r(0)), S(c(0)),
      kOpSetp | kCmpGe << 16, D(p0), S(r(0)), S(c(0)), kOpSetp | kCmpLt << 16, D(p0), S(r(0)), S(c(0)),
      kOpSetp | kCmpNe << 16, D(p0), S(r(0)), S(c(0)), kOpSetp | kCmpLe << 16, D(p0, "x"), S(r(0)), S(c(0))},
     {"86/3 r32 r0 c0", "86/1 r32 r0 c0", "86/2 r32 r0 c0", "86/5 r32 r0 c0", "86 r32 r0 c0", "86/4 r32(1) r0 c0"}},
};
INSTANTIATE_TEST_SUITE_P(Arithmetic, VsOpcodes, ::testing::ValuesIn(kArithmetic), CaseName<OpCase>);

const OpCase kOperands[] = {
    {"1.x relative constant uses a0.x", vs11, {kOpMov, D(r(0)), Rel(S(c(5)))}, {"71 r0 c5[0]"}},
    {"relative constant with a modifier is three tokens", vs11, {kOpMov, D(r(0)), Rel(S(c(5), "xyzw", kModNeg))},
     {"71 r0 c5(BA98)[0]"}},
    {"2.0 relative constant names the a0 component", vs20, {kOpMov, D(r(0)), Rel(S(c(2))), S(a0, "y")},
     {"71 r0 c2[20000]"}},
    {"2.0 relative through the loop counter", vs20, {kOpMov, D(r(0)), Rel(S(c(2))), S(aL, "x")},
     {"71 r0 c2[10000]"}},
    {"3.0 input relative through aL", vs30, {kOpMov, D(r(0)), Rel(S(v(1))), S(aL, "x")}, {"71 r0 v1[10000]"}},
    {"3.0 output relative through aL", vs30, {kOpMov, Rel(D(o(2))), S(aL, "x"), S(r(0))}, {"71 o2[10000] r0"}},
    {"integer and boolean constants", vs20, {kOpAdd, D(r(0)), S(i(1)), S(b(2))}, {"3 r0 i1 b2"}},
    {"1.1 outputs", vs11,
     {kOpMov, D(oD(0)), S(v(1)), kOpMov, D(oT(3), "xy"), S(v(2)), kOpMov, D(oFog, "x"), S(v(3), "x")},
     {"71 pri0(155) v1", "71 tc3(5) v2", "71 fog0(101) v3(0)"}},
    {"3.0 colour outputs are not clamped", vs30, {kOpMov, D(o(1)), S(v(1))}, {"71 o1 v1"}},
};
INSTANTIATE_TEST_SUITE_P(Operands, VsOpcodes, ::testing::ValuesIn(kOperands), CaseName<OpCase>);

// Input declarations are numbered by order, not by register: v3 comes first and gets 0, v0 second
// and gets 1. For 3.0 outputs the control value packs index, usage and kind: texcoord, usage 5 in
// Direct3D, with index 2 gives 2<<9 | 5<<5 | 6 = 4A6. Definitions are copied bit for bit, so a NaN
// pattern and a boolean of 7 come out unchanged. A comment's length sits in the upper half of its
// token, and that many words are skipped.
const OpCase kDeclarations[] = {
    {"inputs count in declaration order", vs20,
     {kOpDcl, Dcl(kUsagePosition), D(v(3)), kOpDcl, Dcl(kUsageTexCoord, 1), D(v(0), "xy")},
     {"26+55 v3", "26/1+5 v0"}},
    {"3.0 outputs carry kind, usage and index", vs30,
     {kOpDcl, Dcl(kUsagePosition), D(o(0)), kOpDcl, Dcl(kUsageColor, 1), D(o(3)), kOpDcl, Dcl(kUsageFog), D(o(4), "x"),
      kOpDcl, Dcl(kUsageTexCoord, 2), D(o(5), "xy")},
     {"27+55 o0", "27/342+55 o3", "27/164+1 o4", "27/4A6+5 o5"}},
    {"3.0 samplers", vs30,
     {kOpDcl, DclSampler(kTexType2D), D(s(0)), kOpDcl, DclSampler(kTexTypeCube), D(s(1)), kOpDcl,
      DclSampler(kTexTypeVolume), D(s(2)), kOpDcl, DclSampler(kTexTypeUnknown), D(s(3))},
     {"25/A00", "25/C01", "25/B02", "25/803"}},
    {"definitions keep their values", vs30,
     {kOpDef, D(c(4)), F(1.5f), F(-2.f), 0, 0x7FC00000, kOpDefi, D(i(2)), 3, 0, 1, 0, kOpDefb, D(b(1)), 7},
     {"28 c4 #3FC00000 #C0000000 #0 #7FC00000", "28 i2 #3 #0 #1 #0", "29 b1 #7"}},
    {"comments and no-ops emit nothing", vs20, {kCommentOpcode | 2 << 16, 0x12345678, 0x9ABCDEF0, kOpNop, kOpMov, D(r(0)), S(v(0))},
     {"71 r0 v0"}},
};
INSTANTIATE_TEST_SUITE_P(Declarations, VsOpcodes, ::testing::ValuesIn(kDeclarations), CaseName<OpCase>);

// A negated boolean is tested as it is and the body placed after an else (53, 39, body, 41). If
// the source has its own else, the block is closed and a second "53 b3" opened for it, so the
// translator has to remember the register until then. A predicate test becomes a comparison on
// r32, where negation only changes the relation from 0 to 1. The ret of the main program gives 43,
// the one ending a labelled routine 83.
const OpCase kFlow[] = {
    {"call, label, ret", vs20,
     {kOpCall, S(l(2)), kOpRet, kOpLabel, S(l(2)), kOpMov, D(r(0)), S(v(0)), kOpRet},
     {"8 #2", "43", "50 #2", "71 r0 v0", "83"}},
    {"callnz on a boolean", vs20, {kOpCallNz, S(l(1)), S(b(3))}, {"9 b3 #1"}},
    {"callnz on a negated boolean", vs20, {kOpCallNz, S(l(1)), S(b(3), "xyzw", kModNot)}, {"53 b3", "39", "8 #1", "41"}},
    {"callnz on the negated predicate", vs2x, {kOpCallNz, S(l(2)), S(p0, "y", kModNot)},
     {"52/1 r32(1111) r32(4444)", "8 #2", "41"}},
    {"loop and rep", vs20,
     {kOpLoop, S(aL), S(i(1)), kOpEndLoop, kOpRep, S(i(2)), kOpBreak, kOpEndRep},
     {"62 i1", "42", "62/1 i2", "6", "42"}},
    {"if on a negated boolean with else", vs20,
     {kOpIf, S(b(3), "xyzw", kModNot), kOpMov, D(r(0)), S(v(0)), kOpElse, kOpMov, D(r(0)), S(v(1)), kOpEndIf},
     {"53 b3", "39", "71 r0 v0", "41", "53 b3", "71 r0 v1", "41"}},
    {"if on a boolean with else", vs20,
     {kOpIf, S(b(2)), kOpMov, D(r(0)), S(v(0)), kOpElse, kOpEndIf}, {"53 b2", "71 r0 v0", "39", "41"}},
    {"if on the predicate", vs2x, {kOpIf, S(p0, "x"), kOpEndIf}, {"52 r32(0) r32(4444)", "41"}},
    {"ifc and breakc", vs2x,
     {kOpIfc | kCmpLt << 16, S(r(0), "x"), S(c(1), "y"), kOpElse, kOpEndIf, kOpBreakc | kCmpGe << 16, S(r(0)), S(r(1))},
     {"52/5 r0(0) c1(1111)", "39", "41", "7/2 r0 r1"}},
    {"breakp", vs2x, {kOpBreakp, S(p0, "z", kModNot)}, {"7/1 r32(2222) r32(4444)"}},
};
INSTANTIATE_TEST_SUITE_P(FlowControl, VsOpcodes, ::testing::ValuesIn(kFlow), CaseName<OpCase>);

// Instructions that need more than a change of opcode. The predicate lives in r32 and r33 is
// scratch, both above the shader's own r0 to r31. A predicated instruction writes r33 first, then
// opcode 12 copies it to the real destination under r32; saturate moves to that copy, and a
// negated predicate adds 10000 to the swizzle, so w becomes 13333. A swizzled sampler also goes
// through r33, with zyxw applied by a following mov as 3012. sincos at 3.0 narrows a full mask to
// xy.
const OpCase kReexpressed[] = {
    {"3.0 predicated add", vs30, {kOpAdd | kPred, D(r(0), "xy"), S(p0, "x"), S(r(1)), S(r(2))},
     {"3 r33 r1 r2", "12 r0(5) r32(0) r33"}},
    {"predicated on the negated predicate keeps the saturate on the copy", vs2x,
     {kOpMov | kPred, D(r(0), "xyzw", kSat), S(p0, "w", kModNot), S(v(0))},
     {"71 r33 v0", "12 r0(155) r32(13333) r33"}},
    {"sincos below 3.0 keeps its constant sources", vs20, {kOpSinCos, D(r(0), "xy"), S(v(0), "x"), S(c(0)), S(c(1))},
     {"100 r0(5) v0(0) c0 c1"}},
    {"sincos at 3.0 has one source", vs30, {kOpSinCos, D(r(0), "xyzw"), S(v(0), "x")}, {"89 r0(5) v0(0)"}},
    {"texldl", vs30, {kOpTexLdl, D(r(0)), S(r(1)), S(s(2))}, {"94/202 r0 r1 r1"}},
    {"texldl with a swizzled sampler", vs30, {kOpTexLdl, D(r(0), "xy"), S(r(1)), S(s(2), "zyxw")},
     {"94/202 r33 r1 r1", "71 r0(5) r33(3012)"}},
    {"predicated texldl", vs30, {kOpTexLdl | kPred, D(r(0), "xy"), S(p0, "x"), S(r(1)), S(s(0))},
     {"94/200 r33(5) r1 r1", "12 r0(5) r32(0) r33"}},
};
INSTANTIATE_TEST_SUITE_P(Reexpressed, VsOpcodes, ::testing::ValuesIn(kReexpressed), CaseName<OpCase>);

TEST(VsToIl, FogFoldedIntoTheSpecularColour) {
  IlVsOptions opt{};  // fog as its own output off
  VsRun run(Asm(vs11)(kOpMov, {D(oFog, "x"), S(r(1))})(kOpMov, {D(oD(1)), S(v(2))}).End(), opt);
  ASSERT_EQ(run.result, 1u);
  // Fog takes the w of sec0, so the source's x and w digits are exchanged: 3210 becomes 0213,
  // printed 213, and w reads r1.x. The later full write to the specular colour loses w (115 is
  // saturate plus xyz), otherwise it would overwrite the fog.
  EXPECT_EQ(run.Body(), (Lines{"71 sec0(16A) r1(213)", "71 sec0(115) v2"}));
  EXPECT_EQ(run.opt.ulWrittenOutputs, IL_VS_WROTE_FOG_IN_SPECULAR | IL_VS_WROTE_SPECULAR);
  EXPECT_EQ(run.opt.ulFogDest, 0u);
}

// The reverse order of the test above: the colour is already written when the fog arrives, so the
// fog may touch w alone (mask 40, plus 100 for saturate).
TEST(VsToIl, FogFoldedAfterTheSpecularWritesOnlyW) {
  IlVsOptions opt{};
  VsRun run(Asm(vs11)(kOpMov, {D(oD(1), "xyz"), S(v(2))})(kOpDp4, {D(oFog, "x"), S(v(0)), S(c(3))}).End(), opt);
  ASSERT_EQ(run.result, 1u);
  // The specular colour's w reads 1.0 until the fog lands there; dp4 sources are not exchanged.
  EXPECT_EQ(run.Body(), (Lines{"71 sec0(1D5) v2", "35 sec0(140) v0 c3"}));
}

// The product goes to scratch r60 without saturate, since clamping it before the addition would
// change the sum; only the add has it, as 115. With a predicate both scratch registers are used in
// turn: r60 for the product, r33 for the sum, then the conditional copy.
TEST(VsToIl, SplitMultiplyAdd) {
  IlVsOptions opt = OwnFog();
  opt.ulOptionBits = IL_VS_OPT_SPLIT_MAD;
  EXPECT_EQ(Body(Asm(vs20)(kOpMad, {D(r(0), "xyz", kSat), S(v(0)), S(c(0)), S(c(1))}).End(), opt),
            (Lines{"73 r60(15) v0 c0", "3 r0(115) c1 r60"}));
  EXPECT_EQ(Body(Asm(vs30)(kOpMad | kPred, {D(r(0)), S(p0, "x"), S(v(0)), S(c(0)), S(c(1))}).End(), opt),
            (Lines{"73 r60 v0 c0", "3 r33 c1 r60", "12 r0 r32(0) r33"}));
}

TEST(VsToIl, PointSizeChoices) {
  auto shader = Asm(vs11)(kOpMov, {D(oPts, "x"), S(c(0), "x")}).End();
  VsRun sprite(shader);
  EXPECT_EQ(sprite.Body(), (Lines{"71 sprite0(1) c0(0)"}));
  EXPECT_EQ(sprite.opt.ulPointSizeOutputs, IL_VS_PSIZE_SPRITE);

  IlVsOptions opt = OwnFog();
  opt.ulOptionBits = IL_VS_OPT_POINT_SIZE_55;
  VsRun as55(shader, opt);
  EXPECT_EQ(as55.Body(), (Lines{"71 psize0(1) c0(0)"}));
  EXPECT_EQ(as55.opt.ulPointSizeOutputs, IL_VS_PSIZE_55);

  VsRun decl(Asm(vs30)(kOpDcl, {Dcl(kUsagePointSize), D(o(1), "x")}).End(), opt);
  EXPECT_EQ(decl.Body(), (Lines{"27/81+1 o1"}));
  EXPECT_EQ(decl.opt.ulPointSizeOutputs, IL_VS_PSIZE_55);
}

// Both shaders are balanced, so depth is the only difference: 47 open ifs pass and 48 are refused.
// Negated conditions are used because their else needs the register again.
TEST(VsToIl, IfNestingBeyondTheStackIsRefused) {
  Asm ok(vs20), deep(vs20);
  for (int k = 0; k < 47; ++k) ok(kOpIf, {S(b(0), "xyzw", kModNot)});
  for (int k = 0; k < 47; ++k) ok(kOpEndIf);
  for (int k = 0; k < 48; ++k) deep(kOpIf, {S(b(0), "xyzw", kModNot)});
  for (int k = 0; k < 48; ++k) deep(kOpEndIf);
  EXPECT_EQ(VsRun(ok.End()).result, 1u);
  EXPECT_EQ(VsRun(deep.End()).result, 0u);
}

TEST(VsToIl, GrowsTheBufferForLongShaders) {
  Asm a(vs20);
  // The register numbers wrap to stay in range, which also makes the last line predictable: for k
  // = 8999, 8999 % 32 = 7, 8999 % 16 = 7 and 8999 % 2048 = 807.
  for (int k = 0; k < 9000; ++k) a(kOpAdd, {D(r(k % 32)), S(v(k % 16)), S(c(k % 2048), "xyzw", kModNeg)});
  VsRun run(a.End());
  ASSERT_EQ(run.result, 1u);
  Lines l = run.Body();
  // Must be an ASSERT, because l[8999] is read next and a shorter listing would be indexed past
  // its end.
  ASSERT_EQ(l.size(), 9000u);
  EXPECT_EQ(l[8999], "3 r7 v7 c807(BA98)");
  EXPECT_GT(run.buf.b.cUsed * 4, 65516u);
}

TEST(VsToIl, FailedGrowthIsReported) {
  Asm a(vs20);
  for (int k = 0; k < 9000; ++k) a(kOpMov, {D(r(0)), S(v(0), "x")});
  auto tokens = a.End();
  Buffer buf;
  IlVsOptions opt = OwnFog();
  IlShaderCode code{static_cast<ULONG>(tokens.size() * 4), tokens.data()};
  // The failure is armed outside this test's own objects, so it has to be cleared before leaving.
  // The check in between is an EXPECT for that reason: an ASSERT would return early and leave it
  // armed for later tests.
  EngTestFailAllocation(IL_TOKEN_POOL_TAG, 0);
  EXPECT_EQ(dIlTranslateVertexShader(&code, &opt, &buf.b), 0u);
  EngTestClearAllocationFailure();
}

struct BadCase {
  const char* name;
  // Unlike OpCase::instr, this includes the version token, and the end token too where the row
  // wants one.
  std::vector<DWORD> tokens;  // the whole stream as given
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
class VsMalformed : public ::testing::TestWithParam<BadCase> {};

// A valid end token sits just past the given size: a translator that reads past the end finds it.
TEST_P(VsMalformed, RefusedWithoutReadingPastTheEnd) {
  std::vector<DWORD> memory = GetParam().tokens;
  memory.push_back(kEndToken);
  Buffer buf;
  IlVsOptions opt = OwnFog();
  // The added end token is left out of the size. For the "only a version" row, memory holds two
  // words but the size says 4 bytes.
  IlShaderCode code{static_cast<ULONG>((memory.size() - 1) * 4), memory.data()};
  EXPECT_EQ(dIlTranslateVertexShader(&code, &opt, &buf.b), 0u) << GetParam().name;
}

// Rows ending in End() are complete streams, so the refusal must come from the fault they name;
// rows ending in NoEnd() stop short and depend on the size being respected. The comment row claims
// 5 words but has 1. The register rows sit just past the limit: r32 and v16 are refused, while the
// long shader test uses r31 and v15. New rows should hold a single fault, or the refusal proves
// nothing about the one named.
const BadCase kBad[] = {
    {"no end token", Asm(vs20)(kOpMov, {D(r(0)), S(v(0))}).NoEnd()},
    {"only a version", {vs20}},
    {"truncated instruction", Asm(vs20)(kOpAdd, {D(r(0)), S(v(0))}).NoEnd()},
    {"truncated relative source", Asm(vs20)(kOpMov, {D(r(0)), Rel(S(c(0)))}).NoEnd()},
    {"truncated definition", Asm(vs20)(kOpDef, {D(c(0)), 0, 0}).NoEnd()},
    {"comment longer than the stream", Asm(vs20).Raw({kCommentOpcode | 5u << 16, 0}).NoEnd()},
    {"parameter where an instruction belongs", Asm(vs20).Raw({S(r(0))}).End()},
    {"instruction token where a parameter belongs", Asm(vs20)(kOpAdd, {D(r(0)), S(v(0)), kOpNop}).End()},
    {"pixel instruction", Asm(vs20)(kOpTex, {D(t(0))}).End()},
    {"unknown opcode", Asm(vs20)(90 + 10, {D(r(0))}).End()},
    {"temporary above the range", Asm(vs20)(kOpMov, {D(r(32)), S(v(0))}).End()},
    {"input above the range", Asm(vs20)(kOpMov, {D(r(0)), S(v(16))}).End()},
    {"output read as a source", Asm(vs11)(kOpMov, {D(r(0)), S(oPos)}).End()},
    {"colour output register type", Asm(vs20)(kOpMov, {D(oC(0)), S(v(0))}).End()},
    {"bad relative register", Asm(vs20)(kOpMov, {D(r(0)), Rel(S(c(0))), S(r(1))}).End()},
    {"bad comparison", Asm(vs2x)(kOpSetp | 7u << 16, {D(p0), S(r(0)), S(r(1))}).End()},
    {"predicate in 2.0", Asm(vs20)(kOpSetp | kCmpGt << 16, {D(p0), S(r(0)), S(r(1))}).End()},
    {"pixel shader version", Asm(PsVersion(2, 0)).End()},
    {"version 1.4", Asm(VsVersion(1, 4)).End()},
    {"version 4.0", Asm(VsVersion(4, 0)).End()},
    {"sampler declared below 3.0", Asm(vs20)(kOpDcl, {DclSampler(kTexType2D), D(s(0))}).End()},
};
INSTANTIATE_TEST_SUITE_P(Bad, VsMalformed, ::testing::ValuesIn(kBad), CaseName<BadCase>);

}  // namespace
