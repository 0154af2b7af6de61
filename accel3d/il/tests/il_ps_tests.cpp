#include <gtest/gtest.h>

#include "shader_asm.h"

namespace {

using namespace asmt;
using Lines = std::vector<std::string>;

const DWORD ps11 = PsVersion(1, 1), ps14 = PsVersion(1, 4), ps20 = PsVersion(2, 0), ps30 = PsVersion(3, 0);

struct PsRun {
  Buffer buf;
  IlPsState st;
  DWORD result;
  PsRun(const std::vector<DWORD>& tokens, const IlPsState& state = IlPsState{}) : st(state) {
    result = dIlTranslatePixelShader(static_cast<ULONG>(tokens.size() * 4), tokens.data(), &st, &buf.b);
  }
  Lines All() const { return buf.Lines(); }
};

TEST(PsToIl, Shader11SamplesAndMovesT0) {
  PsRun run(Asm(ps11)(kOpTex, {D(t(0))})(kOpMov, {D(r(0)), S(t(0))}).End());
  ASSERT_EQ(run.result, IL_PS_OK);
  EXPECT_EQ(run.buf.b.pBegin[0], 2u);
  EXPECT_EQ(run.buf.b.pBegin[1], 0x10200u);
  EXPECT_EQ(run.All(), (Lines{"21 r0", "25", "22/195 tc0", "93 r6 tc0", "71 r0 r6", "71 pcol0(155) r0", "40"}));
}
}  // namespace
