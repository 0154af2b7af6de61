// Mutated Direct3D vertex and pixel shader token streams through both translators. A stream that is
// accepted must come out as IL that decodes; every buffer and allocation is back afterwards.
#include <gtest/gtest.h>

#include "eng/eng_test.h"
#include "fuzz/fuzz.h"
#include "shader_asm.h"

namespace {

using namespace asmt;

const DWORD vs11 = VsVersion(1, 1), vs20 = VsVersion(2, 0), vs2x = VsVersion(2, 1), vs30 = VsVersion(3, 0);
const DWORD ps11 = PsVersion(1, 1), ps14 = PsVersion(1, 4), ps20 = PsVersion(2, 0), ps30 = PsVersion(3, 0);

// Stores the tokens as raw bytes, so a mutation can change single bytes or lengths and not just
// whole tokens.
fuzz::Seed Shader(const char* name, const std::vector<DWORD>& tokens) { return {name, fuzz::Bytes(tokens), {}}; }

// Nesting right at a translator's stack depth: a mutation that adds one more must be refused.
std::vector<DWORD> NestedIfs(DWORD version, DWORD depth, DWORD ifToken, std::initializer_list<DWORD> condition) {
  // Opens depth blocks around a single move and closes each of them, so the seed itself is well
  // formed and only its depth is extreme.
  Asm a(version);
  for (DWORD k = 0; k < depth; ++k) a(ifToken, condition);
  a(kOpMov, {D(r(0)), S(r(1))});
  for (DWORD k = 0; k < depth; ++k) a(kOpEndIf);
  return a.End();
}

// One seed for each group of features: matrix and fog output, loops and calls, predication with
// relative addressing, declared outputs, and deep nesting. The raw comment in the predicate seed
// has a length field of 2 for the two words behind it, which gives mutations a length that can be
// made to disagree with the stream.
fuzz::Corpus VertexCorpus() {
  return {
      Shader("vs11-transform",
             Asm(vs11)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpM4x4, {D(oPos), S(v(0)), S(c(0))})(
                 kOpMov, {D(oD(0)), S(v(1))})(kOpMov, {D(oFog, "x"), S(v(0), "z")})
                 .End()),
      Shader("vs20-flow",
             Asm(vs20)(kOpDefi, {D(i(0)), 3, 0, 1, 0})(kOpLoop, {S(aL), S(i(0))})(
                 kOpAdd, {D(r(0)), S(r(0)), Rel(S(c(4))), S(aL, "x")})(kOpEndLoop)(kOpIf, {S(b(1))})(
                 kOpCall, {S(l(2))})(kOpEndIf)(kOpMov, {D(oPos), S(r(0))})(kOpRet)(kOpLabel, {S(l(2))})(
                 kOpMul, {D(r(0)), S(r(0)), S(c(1))})(kOpRet)
                 .End()),
      Shader("vs2x-predicate",
             Asm(vs2x)(kOpSetp | kCmpLt << 16, {D(p0), S(r(1)), S(c(2))})(
                 kOpMov | kPred, {D(r(0)), S(p0, "x"), S(v(0))})(kOpMova, {D(a0, "x"), S(r(0), "x")})(
                 kOpMov, {D(oPos), Rel(S(c(8))), S(a0, "x")})
                 .Raw({kCommentOpcode | 2u << 16, 0x41414141, 0x42424242})
                 .End()),
      Shader("vs30-outputs",
             Asm(vs30)(kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(o(1), "xy")})(
                 kOpDcl, {DclSampler(kTexType2D), D(s(0))})(kOpDef, {D(c(3)), F(1.f), F(0.5f), 0, 0})(
                 kOpMov, {D(o(0)), S(v(0))})(kOpMad, {D(o(1), "xy"), S(v(1)), S(c(3)), S(c(3), "y")})
                 .End()),
      Shader("vs20-deep-if", NestedIfs(vs20, 47, kOpIf, {S(b(0), "xyzw", kModNot)})),
  };
}

// The pixel seeds go from 1.1 texture chains to 3.0 loops and derivatives. The last one takes its
// depth from IL_PS_IF_STACK, so it stays at the limit if the stack size changes.
fuzz::Corpus PixelCorpus() {
  return {
      Shader("ps11-tex", Asm(ps11)(kOpTex, {D(t(0))})(kOpTexM3x2Pad, {D(t(1)), S(t(0))})(
                             kOpTexM3x2Tex, {D(t(2)), S(t(0))})(kOpMul, {D(r(0)), S(t(0)), S(v(0))})
                             .End()),
      Shader("ps14-phase",
             Asm(ps14)(kOpTex, {D(r(0)), S(t(0))})(kOpDef, {D(c(5)), F(0.5f), 0, 0, 0}).Raw({kPhaseOpcode})(
                 kOpTex, {D(r(1)), S(r(0))})(kOpCnd, {D(r(0)), S(r(1), "w"), S(r(0)), S(c(5))})
                 .End()),
      Shader("ps20-sample",
             Asm(ps20)(kOpDcl, {Dcl(0), D(t(0), "xy")})(kOpDcl, {DclSampler(kTexType2D), D(s(0))})(
                 kOpTex, {D(r(0)), S(t(0)), S(s(0))})(kOpTexKill, {D(r(0))})(kOpMov, {D(oC(0)), S(r(0))})
                 .End()),
      Shader("ps30-flow",
             Asm(ps30)(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0), "xy")})(kOpDefi, {D(i(0)), 4, 0, 1, 0})(
                 kOpRep, {S(i(0))})(kOpIfc | kCmpGt << 16, {S(r(0), "x"), S(c(0), "x")})(kOpBreak)(kOpEndIf)(
                 kOpAdd, {D(r(0)), S(r(0)), S(v(0))})(kOpEndRep)(kOpDsx, {D(r(1)), S(r(0))})(
                 kOpMov, {D(oC(0)), S(r(1))})(kOpMov, {D(oDepth, "x"), S(r(0), "x")})
                 .End()),
      Shader("ps30-deep-if", NestedIfs(ps30, IL_PS_IF_STACK, kOpIf, {S(b(0))})),
  };
}

// The translated stream must decode; the buffer goes back to the pool before the counts are read.
void CheckStream(const Buffer& buf, fuzz::Verdict& v) {
  // Starts false, so a decoder that returns early without setting it counts as a failure. The text
  // it produces is not needed here.
  bool ok = false;
  Disassemble(buf.b.pBegin, buf.b.cUsed, &ok);
  if (!ok) v.Fail("accepted shader gave IL that does not decode");
}

// Gives the runner a counter of live pool allocations, through which a translator path that
// forgets to free shows up even when its output is correct.
std::vector<fuzz::LiveCount> PoolCounts() { return {{"pool allocations", [] { return EngTestLiveAllocations(0); }}}; }

TEST(IlFuzz, VertexShaderTokens) {
  fuzz::Target t;
  t.name = "il-vertex-shader";
  t.corpus = VertexCorpus();
  t.cases = 4000;
  size_t accepted = 0;
  t.read = [&accepted](uint8_t* data, size_t size, fuzz::Verdict& v) {
    Buffer buf;
    IlVsOptions opt{};
    // The options depend on the case size alone, so a failing input repeats with the same
    // settings. The remainders 0 to 3 cover the four combinations: size 5 gives its own fog output
    // with split multiply-add, size 7 the same fog setting with the other option.
    opt.ulFogOwnOutput = size % 2;
    opt.ulOptionBits = size % 4 < 2 ? IL_VS_OPT_SPLIT_MAD : IL_VS_OPT_POINT_SIZE_55;
    // The length is in bytes and need not be a multiple of four, so the translator also meets
    // streams that stop in the middle of a token.
    IlShaderCode code{static_cast<ULONG>(size), reinterpret_cast<const DWORD*>(data)};
    DWORD rc = dIlTranslateVertexShader(&code, &opt, &buf.b);
    // Mutated input may be refused with 0 or accepted with 1, and no other return value is
    // expected.
    v.Status(rc, {0, 1});
    if (rc == 1) {
      ++accepted;
      CheckStream(buf, v);
    }
  };
  t.live = PoolCounts();
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  // front() is evaluated only when the expectation fails, and then the list has at least one
  // entry.
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  // Mutations that keep a shader valid reach the translator's deeper paths.
  EXPECT_GT(accepted, r.casesRun / 20) << accepted;
}

TEST(IlFuzz, PixelShaderTokens) {
  // Fills the pixel opcode table once, ahead of the cases, so that its set-up is not part of what
  // a single case does.
  vIlInitPixelOpTable();
  fuzz::Target t;
  t.name = "il-pixel-shader";
  t.corpus = PixelCorpus();
  t.cases = 4000;
  size_t accepted = 0;
  t.read = [&accepted](uint8_t* data, size_t size, fuzz::Verdict& v) {
    Buffer buf;
    // A fresh state for each case, since the translator gets a pointer it could write through and
    // one case must not influence the next.
    IlPsState st{};
    // Half the cases run the closing steps that read the state's constants.
    if (size % 2) {
      st.ulAlphaTest = 1;
      st.ulFog = 1;
      st.ulFogMode = IL_PS_FOG_EXP2;
      st.ulAlphaSmooth = IL_PS_SMOOTH_PATTERN;
      st.bKeepDefs = 1;
      st.ulProjectedMask = 0x3;
    }
    DWORD rc = dIlTranslatePixelShader(static_cast<ULONG>(size), reinterpret_cast<const DWORD*>(data), &st, &buf.b);
    // IL_PS_NO_MEMORY is left out on purpose: no allocation failure is armed here, so that status
    // would point to a size gone wrong.
    v.Status(rc, {IL_PS_OK, IL_PS_MALFORMED});
    if (rc == IL_PS_OK) {
      ++accepted;
      CheckStream(buf, v);
    }
  };
  t.live = PoolCounts();
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  // Mutations that keep a shader valid reach the translator's deeper paths.
  EXPECT_GT(accepted, r.casesRun / 20) << accepted;
}

}  // namespace
