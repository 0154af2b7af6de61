// Every corpus shader and the translators' test shaders, compiled for every target kind under the
// option sets that change the code, run on the model and compared export by export with the
// reference evaluator of their tokens.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "differential.h"

namespace {

using namespace asmt;
using difftest::Outcome;

struct Named {
  std::string name;
  bool pixel;
  std::vector<DWORD> tokens;
};

// The corpus, the two subroutine shaders and small shaders of the kinds the translators' tests
// use: modifiers, predication, the remaining arithmetic and flow control forms.
const std::vector<Named>& Shaders() {
  static const std::vector<Named> all = [] {
    std::vector<Named> list;
    for (const corpus::Shader& s : corpus::All()) list.push_back({s.name, s.pixel, s.tokens});
    list.push_back({"vs20 two calls", false, corpus::TwoCalls().tokens});
    const DWORD vs20 = VsVersion(2, 0), vs30 = VsVersion(3, 0), ps20 = PsVersion(2, 0), ps30 = PsVersion(3, 0);
    list.push_back({"vs20 scalar and vector forms", false,
                 Asm(vs20)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpRcp, {D(r(0), "x"), S(v(0), "x")})(kOpRsq, {D(r(0), "y"), S(v(0), "y")})
                     (kOpExp, {D(r(0), "z"), S(v(0), "z")})(kOpLog, {D(r(0), "w"), S(v(0), "w")})
                     (kOpFrc, {D(r(1)), S(c(3), "xyzw", kModNeg)})(kOpSlt, {D(r(2)), S(v(0)), S(c(4))})
                     (kOpSge, {D(r(3)), S(v(0)), S(c(4))})(kOpDst, {D(r(4)), S(r(0)), S(v(0))})
                     (kOpCrs, {D(r(5), "xyz"), S(v(0)), S(c(5))})(kOpSgn, {D(r(6)), S(c(6)), S(r(9)), S(r(10))})
                     (kOpAbs, {D(r(7)), S(c(7))})(kOpLrp, {D(r(8)), S(v(0)), S(c(8)), S(c(9))})
                     (kOpPow, {D(r(5), "w"), S(v(0), "x"), S(c(1), "y")})
                     (kOpAdd, {D(r(0)), S(r(0)), S(r(1))})(kOpMad, {D(r(0)), S(r(2)), S(r(3)), S(r(0))})
                     (kOpAdd, {D(r(0)), S(r(0)), S(r(4))})(kOpAdd, {D(r(0)), S(r(0)), S(r(5))})
                     (kOpAdd, {D(r(0)), S(r(0)), S(r(6))})(kOpAdd, {D(r(0)), S(r(0)), S(r(7), "xyzw", kModAbsNeg)})
                     (kOpAdd, {D(oD(0)), S(r(0)), S(r(8))})(kOpM3x4, {D(oPos), S(v(0)), S(c(10))})
                     (kOpM3x2, {D(oT(0), "xy"), S(v(0)), S(c(14))})(kOpSinCos, {D(oT(1), "xy"), S(v(0), "w"), S(c(20)), S(c(21))})
                     .End()});
    list.push_back({"vs30 predication, breaks and calls", false,
                 Asm(vs30)(kOpDefi, {D(i(0)), 5, 1, 2, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))})
                     (kOpMov, {D(r(0)), S(c(0))})(kOpMov, {D(r(1)), S(v(0))})
                     (kOpSetp | kCmpGt << 16, {D(p0), S(v(0)), S(c(1))})
                     (kOpAdd | kPred, {D(r(0)), S(p0), S(r(0)), S(c(2))})
                     (kOpMul | kPred, {D(r(1), "xz"), S(p0, "yyww", kModNot), S(r(1)), S(c(3))})
                     (kOpLoop, {S(aL), S(i(0))})
                       (kOpAdd, {D(r(0)), S(r(0)), Rel(S(c(10))), S(aL, "x")})
                       (kOpBreakc | kCmpGt << 16, {S(r(0), "x"), S(c(4), "x")})
                       (kOpCallNz, {S(l(2)), S(b(1))})
                     (kOpEndLoop)
                     (kOpIf, {S(p0, "z")})(kOpCall, {S(l(2))})(kOpEndIf)
                     (kOpMov, {D(o(0)), S(r(0))})(kOpMov, {D(o(1)), S(r(1))})(kOpRet)
                     (kOpLabel, {S(l(2))})(kOpMad, {D(r(1)), S(r(1)), S(c(5)), S(r(0), "wzyx")})(kOpRet)
                     .End()});
    list.push_back({"ps20 modifiers and compares", true,
                 Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(v(0))})
                     (kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTex, {D(r(0)), S(t(0)), S(s(0))})(kOpCmp, {D(r(1)), S(c(0)), S(r(0)), S(v(0))})
                     (kOpDp2Add, {D(r(2), "x"), S(t(0)), S(c(1)), S(c(2), "z")})
                     (kOpMad, {D(r(3), "xyzw", kSat), S(r(1), "yxwz", kModNeg), S(c(3)), S(r(2), "x")})
                     (kOpTex | kInstrTexldProject, {D(r(4)), S(t(0)), S(s(0))})
                     (kOpMin, {D(r(3)), S(r(3)), S(r(4))})(kOpMax, {D(r(3), "w"), S(r(3)), S(c(4), "xyzw", kModAbs)})
                     (kOpMov, {D(oC(0)), S(r(3))})
                     .End()});
    list.push_back({"ps30 discard and branches", true,
                 Asm(ps30)(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})(kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTexLdl, {D(r(0)), S(v(0)), S(s(0))})(kOpAdd, {D(r(1)), S(r(0)), S(c(0))})
                     (kOpTexKill, {D(r(1))})
                     (kOpIfc | kCmpLt << 16, {S(r(0), "x"), S(c(1), "x")})(kOpMul, {D(r(0)), S(r(0)), S(c(2))})
                     (kOpElse)(kOpNrm, {D(r(0), "xyz"), S(v(0))})(kOpEndIf)
                     (kOpMov, {D(oC(0)), S(r(0))})
                     .End()});
    // Four colour targets, each its own value: the record must name every one (Compare checks it).
    list.push_back({"ps20 four colour targets", true,
                 Asm(ps20)(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(v(0))})
                     (kOpMul, {D(oC(0)), S(t(0)), S(c(0))})(kOpAdd, {D(oC(1)), S(v(0)), S(c(1))})
                     (kOpMov, {D(oC(2)), S(c(2))})(kOpMad, {D(oC(3)), S(t(0)), S(c(3)), S(v(0), "wzyx")})
                     .End()});
    list.push_back({"ps30 four colour targets", true,
                 Asm(ps30)(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})(kOpDcl, {Dcl(kUsageColor, 0), D(v(1))})
                     (kOpMov, {D(oC(3)), S(v(1))})(kOpMul, {D(oC(1)), S(v(0)), S(c(1))})
                     (kOpAdd, {D(oC(0)), S(v(1)), S(c(0), "xyzw", kModNeg)})
                     (kOpMad, {D(oC(2)), S(v(0), "yxwz"), S(c(2)), S(v(1))})
                     .End()});
    // The forms the translators' own tests translate that the shaders above leave out: sub, nop and
    // 1.x declarations; defb with a static branch, rep with break; cnd; texldd.
    const DWORD vs11 = VsVersion(1, 1), ps14 = PsVersion(1, 4);
    list.push_back({"vs11 sub and nop", false,
                 Asm(vs11)(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageColor), D(v(1))})
                     (kOpSub, {D(r(0)), S(v(0)), S(c(0))})(kOpNop)
                     (kOpSub, {D(r(1), "yzw"), S(r(0), "wzyx"), S(v(1), "xyzw", kModNeg)})
                     (kOpSub, {D(r(1), "x"), S(v(1), "w"), S(r(0), "x")})
                     (kOpM4x4, {D(oPos), S(v(0)), S(c(4))})(kOpMov, {D(oD(0)), S(r(0))})(kOpMov, {D(oT(0)), S(r(1))})
                     .End()});
    list.push_back({"vs30 defb, rep and break", false,
                 Asm(vs30)(kOpDefi, {D(i(0)), 4, 0, 1, 0})(kOpDefb, {D(b(2)), 1})
                     (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
                     (kOpDcl, {Dcl(kUsageColor), D(o(1))})
                     (kOpMov, {D(r(0)), S(c(0))})(kOpMov, {D(r(1)), S(v(0))})
                     (kOpLoop, {S(aL), S(i(0))})
                       (kOpAdd, {D(r(0)), S(r(0)), S(c(1))})
                       (kOpIf, {S(b(2))})(kOpMul, {D(r(1)), S(r(1)), S(c(3))})(kOpEndIf)
                     (kOpEndLoop)
                     (kOpRep, {S(i(0))})(kOpAdd, {D(r(1)), S(r(1)), S(c(4))})(kOpBreak)(kOpEndRep)
                     (kOpMov, {D(o(0)), S(r(1))})(kOpMov, {D(o(1)), S(r(0))})
                     .End()});
    list.push_back({"ps14 cnd", true,
                 Asm(ps14)(kOpTex, {D(r(0)), S(t(0))})(kOpTexCoord, {D(r(1), "xyz"), S(t(1))})
                     (kOpCnd, {D(r(0)), S(r(1), "w"), S(r(0)), S(c(0))})
                     (kOpCnd, {D(r(0), "xyz"), S(c(1), "w"), S(r(1)), S(r(0))})
                     .End()});
    list.push_back({"ps30 texldd and defb", true,
                 Asm(ps30)(kOpDefb, {D(b(1)), 0})
                     (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})(kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTexLdd, {D(r(0)), S(v(0)), S(s(0)), S(c(0)), S(c(1))})
                     (kOpMad, {D(r(1)), S(r(0)), S(c(3)), S(c(2))})
                     (kOpIf, {S(b(1))})(kOpMov, {D(r(1)), S(c(5))})(kOpEndIf)
                     (kOpMov, {D(oC(0)), S(r(1))})
                     .End()});
    return list;
  }();
  return all;
}

// The shaders the option sets repeat: a fixed few that between them stress every option with
// register pressure and spills, loops, branches, calls, predication, breaks, kills, texture reads
// and the 1.x forms (every shader runs every kind with the default options).
bool ForOptionSets(const Named& s) {
  static const char* const kNames[] = {
      "vs11 transform and lighting", "vs30 arithmetic, 8 live", "vs30 branches", "vs30 nested loops",
      "vs20 two calls", "vs20 scalar and vector forms", "vs30 predication, breaks and calls",
      "ps20 modifiers and compares", "ps30 discard and branches", "vs11 sub and nop",
      "vs30 defb, rep and break", "ps14 cnd", "ps30 texldd and defb", "ps30 four colour targets",
  };
  for (const char* n : kNames)
    if (s.name == n) return true;
  return false;
}

struct Tally {
  std::vector<std::string> refused, notEvaluated;
};

void Check(const Named& sh, ULONG kind, const difftest::Options& options, Tally* tally) {
  const std::string where = sh.name + " on kind " + std::to_string(kind) + ", " + options.name;
  difftest::Compiled compiled;
  const Outcome o = difftest::Compare(sh.tokens, sh.pixel, kind, options, 0x5EED0000u + kind, &compiled);
  if (options.failFirstAllocation && o.kind != Outcome::kRefused) {
    EXPECT_GE(compiled.attempts, 2u) << where << ": the first attempt did not fail";
  }
  switch (o.kind) {
    case Outcome::kSame: break;
    case Outcome::kRefused: tally->refused.push_back(where + ": " + o.text); break;
    case Outcome::kNotEvaluated: tally->notEvaluated.push_back(where + ": " + o.text); break;
    default: ADD_FAILURE() << where << ": " << o.text; break;
  }
}

class Differential : public ::testing::TestWithParam<ULONG> {};

TEST_P(Differential, EveryShaderMatchesTheReference) {
  const ULONG kind = GetParam();
  Tally tally;
  for (const Named& sh : Shaders()) Check(sh, kind, difftest::kDefault, &tally);
  for (const std::string& s : tally.refused) std::printf("  %s\n", s.c_str());
  // The 1.x texture-matrix forms lie outside what the reference evaluates; nothing else may.
  for (const std::string& s : tally.notEvaluated)
    if (s.rfind("ps11 environment specular", 0) == 0) std::printf("  not compared: %s\n", s.c_str());
    else ADD_FAILURE() << s;
}

TEST_P(Differential, EveryOptionSetMatchesTheReference) {
  const ULONG kind = GetParam();
  Tally tally;
  for (const difftest::Options& options : difftest::kOptionSets)
    for (const Named& sh : Shaders())
      if (ForOptionSets(sh)) Check(sh, kind, options, &tally);
  for (const std::string& s : tally.refused) std::printf("  %s\n", s.c_str());
  for (const std::string& s : tally.notEvaluated)
    if (s.rfind("ps11 environment specular", 0) != 0) ADD_FAILURE() << s;
}

INSTANTIATE_TEST_SUITE_P(Kinds, Differential, ::testing::Values(5, 6, 7, 8, 9, 10, 11, 12, 13));

// Each input register holds its own vector: shaders that read several inputs, out of their
// declaration order, match on every kind, and each stops matching when two of its input registers
// are swapped in one read, so a program that read the wrong input could not pass.
TEST(DifferentialInputs, EachInputRegisterHoldsItsOwnVector) {
  auto vertex20 = [](R first, R second) {
    return Asm(VsVersion(2, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(3))})
        (kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(1))})(kOpMov, {D(oPos), S(first)})(kOpAdd, {D(oT(0)), S(second), S(v(0))})
        (kOpMov, {D(oT(1)), S(v(1), "wzyx")}).End();
  };
  auto vertex30 = [](R first, R second) {
    return Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsageTexCoord, 2), D(v(5))})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
        (kOpDcl, {Dcl(kUsageColor, 1), D(v(2))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
        (kOpDcl, {Dcl(kUsageTexCoord, 0), D(o(1))})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(o(2))})
        (kOpMul, {D(o(1)), S(first), S(c(3))})(kOpMov, {D(o(0)), S(v(0))})(kOpAdd, {D(o(2)), S(second), S(v(5), "yxwz")}).End();
  };
  auto pixel20 = [](R first, R second) {
    return Asm(PsVersion(2, 0))(kOpDcl, {kParamTokenBit, D(t(3))})(kOpDcl, {kParamTokenBit, D(v(1))})
        (kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(v(0))})(kOpMul, {D(r(0)), S(first), S(t(3))})
        (kOpMad, {D(r(1)), S(second), S(c(2)), S(v(1))})(kOpMov, {D(oC(0)), S(r(0))})(kOpMov, {D(oC(1)), S(r(1))}).End();
  };
  auto pixel30 = [](R first, R second) {
    return Asm(PsVersion(3, 0))(kOpDcl, {Dcl(kUsageTexCoord, 3), D(v(4))})(kOpDcl, {Dcl(kUsageColor, 1), D(v(0))})
        (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(2))})(kOpAdd, {D(r(0)), S(first), S(v(0))})
        (kOpMul, {D(oC(0)), S(r(0)), S(second)}).End();
  };
  // 1.x: the products stay below 1, so the colour's saturation hides nothing.
  auto pixel11 = [](R first, R) {
    return Asm(PsVersion(1, 1))(kOpTexCoord, {D(t(2))})(kOpTexCoord, {D(t(0))})(kOpMul, {D(r(0)), S(first), S(t(2))})
        (kOpMul, {D(r(0)), S(r(0)), S(t(0))}).End();
  };
  auto pixel14 = [](R first, R) {
    return Asm(PsVersion(1, 4))(kOpTexCoord, {D(r(1), "xyz"), S(t(3))})(kOpTexCoord, {D(r(2), "xyz"), S(first)})
        (kOpMul, {D(r(0), "xyz"), S(r(1)), S(r(2))})(kOpMov, {D(r(0), "w"), S(c(1))}).End();
  };
  const struct {
    const char* what;
    bool pixel;
    std::vector<DWORD> tokens, swapped;
  } rows[] = {
      {"vs 2.0: position, normal, texture coordinate", false, vertex20(v(3), v(1)), vertex20(v(1), v(3))},
      {"vs 3.0: usages declared out of register order", false, vertex30(v(2), v(0)), vertex30(v(0), v(2))},
      {"ps 2.0: texture coordinates and colours", true, pixel20(t(0), v(0)), pixel20(v(0), t(0))},
      {"ps 3.0: inputs by usage", true, pixel30(v(2), v(4)), pixel30(v(4), v(2))},
      {"ps 1.1: colours and texture coordinates", true, pixel11(v(1), v(0)), pixel11(v(0), v(1))},
      {"ps 1.4: texture coordinates", true, pixel14(t(1), t(0)), pixel14(t(0), t(1))},
  };
  for (const auto& row : rows)
    for (ULONG kind = 5; kind <= 13; ++kind) {
      const uint32_t seed = 0x5EED0000u + kind;
      const Outcome same = difftest::Compare(row.tokens, row.pixel, kind, difftest::kDefault, seed);
      EXPECT_EQ(same.kind, Outcome::kSame) << row.what << " on kind " << kind << ": " << same.text;
      const Outcome swapped =
          difftest::Compare(row.swapped, row.pixel, kind, difftest::kDefault, seed, nullptr, &row.tokens);
      EXPECT_EQ(swapped.kind, Outcome::kDiffers) << row.what << " on kind " << kind << ": the swapped read went unseen";
    }
}

// Pixel shader 3.0 inputs are pinned by their register number, from the first pixel input register
// up, whatever order the program first reads them in: the driver can only name the register of an
// input it can predict. Read last-declared first, they would otherwise land by first use.
TEST(DifferentialInputs, PixelInputsOfShaderModel3LandInRegisterNumberOrder) {
  const std::vector<DWORD> tokens =
      Asm(PsVersion(3, 0))(kOpDcl, {Dcl(kUsageTexCoord, 3), D(v(4))})(kOpDcl, {Dcl(kUsageColor, 1), D(v(0))})
          (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(2))})(kOpMul, {D(r(0)), S(v(4)), S(v(2))})
          (kOpAdd, {D(oC(0)), S(r(0)), S(v(0))}).End();
  const std::map<uint32_t, ULONG> expected = {{0, 0}, {2, 1}, {4, 2}};  // input number -> register
  for (ULONG kind = 5; kind <= 13; ++kind) {
    const difftest::Compiled c = difftest::Compile(tokens, true, kind, difftest::kDefault);
    ASSERT_EQ(c.result, kScOk) << "kind " << kind;
    std::map<uint32_t, ULONG> placed;
    for (const difftest::PixelInput& in : c.pixelInputs) placed[in.value] = in.reg;
    EXPECT_EQ(placed, expected) << "kind " << kind;
    // Each input has its record: the register it landed in (byte 2) and its usage byte (byte 1).
    std::map<ULONG, uint32_t> records;
    for (const ScPixelExportRow20& row : c.pixelRows) records[(row.packed >> 16) & 0xFF] = (row.packed >> 8) & 0xFF;
    EXPECT_EQ(records, (std::map<ULONG, uint32_t>{{0, 0x1A}, {1, 0x05}, {2, 0x35}})) << "kind " << kind;
    const Outcome same = difftest::Compare(tokens, true, kind, difftest::kDefault, 0x5EED0100u + kind);
    EXPECT_EQ(same.kind, Outcome::kSame) << "kind " << kind << ": " << same.text;
  }
}

// Below 3.0 each colour and texture coordinate the program reads has its input record too: the
// register the compile placed it in (byte 2) and its kind and number (kind 2 colour n, kind 6
// texture coordinate n), which the layers write the input controls from.
TEST(DifferentialInputs, PixelInputsBelowShaderModel3HaveRecordsOfTheirPlaces) {
  const std::vector<DWORD> tokens =
      Asm(PsVersion(2, 0))(kOpDcl, {Dcl(0), D(v(0))})(kOpDcl, {Dcl(0), D(v(1))})(kOpDcl, {Dcl(0), D(t(3))})
          (kOpDcl, {Dcl(0), D(t(0))})(kOpAdd, {D(r(0)), S(v(1)), S(t(3))})(kOpAdd, {D(r(0)), S(r(0)), S(t(0))})
          (kOpAdd, {D(r(0)), S(r(0)), S(v(0))})(kOpMov, {D(oC(0)), S(r(0))}).End();
  for (ULONG kind = 5; kind <= 13; ++kind) {
    const difftest::Compiled c = difftest::Compile(tokens, true, kind, difftest::kDefault);
    ASSERT_EQ(c.result, kScOk) << "kind " << kind;
    // Where the compile placed them, by the declarations' kinds (6 texture coordinate, 7 and 8 the colours).
    std::map<ULONG, std::pair<uint32_t, uint32_t>> placed, recorded;
    for (const difftest::PixelInput& in : c.pixelInputs)
      placed[in.reg] = in.kind == 6 ? std::make_pair(6u, in.value) : std::make_pair(2u, in.kind - 7);
    for (const ScPixelExportRow20& row : c.pixelRows)
      recorded[(row.packed >> 16) & 0xFF] = {row.packed & 0xFF, (row.packed >> 8) & 0xFF};
    EXPECT_EQ(placed.size(), 4u) << "kind " << kind;
    EXPECT_EQ(recorded, placed) << "kind " << kind;
  }
}

// The smallest programs found for the differences mended, each under the option set that showed it.
TEST(DifferentialRegressions, SmallestProgramsMatchOnEveryKind) {
  const difftest::Options strategy1 = difftest::kOptionSets[0], strategy2 = difftest::kOptionSets[1];
  const difftest::Options callsKept = difftest::kOptionSets[2];
  const difftest::Options budget6Strategy1 = difftest::kOptionSets[4];
  const struct {
    const char* what;
    std::vector<DWORD> tokens;
    const difftest::Options& options;
    bool pixel = false;
    ULONG lastKind = 13;  // the kinds above it refuse the program (kept calls: code 13)
  } rows[] = {
      // The two movas of c204.z became one value, whose folded literal the then arm's float read
      // (c136 joins there) turned into 2.0; the else arm's read of that literal and of the literal
      // 1 stayed an integer load, and read 1 unconverted as a float index: c34 in place of c35 (seed
      // 0x5EED231A index 2245, every feature, kinds 5-10; this row on kinds 5 and 9).
      {"a folded address literal shared by a float read and a read of literals alone",
       Asm(VsVersion(3, 0))(kOpDef, {D(c(204)), F(3), F(2), F(2), F(1)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsageNormal), D(v(1))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
           (kOpDcl, {Dcl(kUsageTexCoord), D(o(1))})(kOpMov, {D(r(0)), S(v(1))})
           (kOpMova, {D(a0, "x"), S(c(204), "z")})
           (kOpIf, {S(b(0))})(kOpMova, {D(a0, "x"), S(c(204), "w")})(kOpEndIf)
           (kOpIf, {S(b(1))})(kOpMova, {D(a0, "x"), S(c(136), "x")})
             (kOpIf, {S(b(0))})(kOpMova, {D(a0, "x"), S(c(204), "z")})(kOpEndIf)
             (kOpMov, {D(r(0)), Rel(S(c(34))), S(a0, "x")})
           (kOpElse)(kOpMov, {D(r(0)), Rel(S(c(34))), S(a0, "x")})(kOpEndIf)
           (kOpMov, {D(o(0)), S(v(0))})(kOpMov, {D(o(1)), S(r(0))}).End(),
       difftest::kDefault},
      // The third generation breaks by an exec-mask word in break mode: the lanes that leave must
      // stay off past the pop that follows.
      {"a loop with a conditional break",
       Asm(VsVersion(3, 0))(kOpDefi, {D(i(0)), 6, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpMov, {D(r(0)), S(v(0))})
           (kOpLoop, {S(aL), S(i(0))})(kOpAdd, {D(r(0)), S(r(0)), S(c(1))})
           (kOpBreakc | kCmpGt << 16, {S(r(0), "x"), S(c(2), "x")})(kOpEndLoop)
           (kOpMov, {D(o(0)), S(r(0))}).End(),
       difftest::kDefault},
      // Below 2.0 logp gives (exponent, mantissa, log2, 1) of |w| and expp (2^floor, fraction, 2^w,
      // 1); logp's expansion gave log2|w| in every component. exp, log, lit and dst beside them.
      {"vs 1.1 logp and expp give their parts",
       Asm(VsVersion(1, 1))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpLogp, {D(oT(0)), S(v(0), "w")})(kOpExpp, {D(oT(1)), S(v(0), "x")})
           (kOpLogp, {D(r(0)), S(c(3))})(kOpExpp, {D(oT(2)), S(r(0), "y")})
           (kOpMov, {D(oT(3)), S(r(0))})(kOpMov, {D(oPos), S(v(0))})
           (kOpExp, {D(oT(4)), S(v(0), "z")})(kOpLog, {D(oT(5)), S(c(4), "y")})(kOpLit, {D(oT(6)), S(c(5))})
           (kOpDst, {D(oT(7)), S(v(0)), S(c(6))}).End(),
       difftest::kDefault},
      // dp2add replicates one result, but its row named it a lane-wise operation: the move of its w
      // into r1.xy was computed into the dp2add, whose addend then lost its selector and read c20.z
      // (seed 0x5EED221A index 332, with sincos on the first-generation kinds).
      {"a dp2add result moved out of w",
       Asm(PsVersion(2, 0))(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(1))})
           (kOpDp2Add, {D(r(3)), S(t(0)), S(t(1)), S(c(20), "w")})(kOpMov, {D(r(1), "xy"), S(r(3), "w")})
           (kOpMov, {D(oC(0)), S(r(1), "xyxy")}).End(),
       difftest::kDefault, true},
      // exp(log2|y|) became |y| read at the log's written lane; a scalar log keeps its selector in
      // another position, so t3.x was read for t3.y (seed 0x5EED221A index 346).
      {"exp of the log of one component",
       Asm(PsVersion(2, 0))(kOpDcl, {kParamTokenBit, D(t(3))})(kOpLog, {D(r(4)), S(t(3), "y")})
           (kOpExp, {D(r(9)), S(r(4), "x")})(kOpMov, {D(oC(0)), S(r(9))}).End(),
       difftest::kDefault, true},
      // Strategy 2 around a predicated break: the loop trades two values past the breakp, so the
      // phi copies of the back edge swap them while the break edge leaves with the values as set.
      {"a loop that sets p0, breaks on it and trades two values",
       Asm(VsVersion(3, 0))(kOpDefi, {D(i(0)), 6, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageTexCoord, 0), D(o(1))})
           (kOpMov, {D(r(0)), S(v(0))})(kOpMov, {D(r(1)), S(c(0))})
           (kOpLoop, {S(aL), S(i(0))})(kOpAdd, {D(r(0)), S(r(0)), S(c(1))})
           (kOpSetp | kCmpGt << 16, {D(p0), S(r(0)), S(c(2))})(kOpBreakp, {S(p0, "x")})
           (kOpMov, {D(r(2)), S(r(0))})(kOpMov, {D(r(0)), S(r(1))})(kOpMov, {D(r(1)), S(r(2))})(kOpEndLoop)
           (kOpMov, {D(o(0)), S(r(0))})(kOpMov, {D(o(1)), S(r(1))}).End(),
       strategy2},
      {"a loop that sets p0, breaks on it and trades two values (pixel)",
       Asm(PsVersion(3, 0))(kOpDefi, {D(i(0)), 6, 0, 1, 0})(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})
           (kOpMov, {D(r(0)), S(v(0))})(kOpMov, {D(r(1)), S(c(0))})
           (kOpLoop, {S(aL), S(i(0))})(kOpAdd, {D(r(0)), S(r(0)), S(c(1))})
           (kOpSetp | kCmpGt << 16, {D(p0), S(r(0)), S(c(2))})(kOpBreakp, {S(p0, "x")})
           (kOpMov, {D(r(2)), S(r(0))})(kOpMov, {D(r(0)), S(r(1))})(kOpMov, {D(r(1)), S(r(2))})(kOpEndLoop)
           (kOpAdd, {D(r(0)), S(r(0)), S(r(1))})(kOpMov, {D(oC(0)), S(r(0))}).End(),
       strategy2, true},
      // Strategy 1 tied a partial write to the value below it although a later read needed the
      // components it replaced ...
      {"two live, twelve steps", corpus::Arithmetic(2, 12, 2), strategy1},
      // ... and tied two partial writes of one value, which then shared its register.
      {"five live, ten steps", corpus::Arithmetic(5, 10, 2), strategy1},
      // A doubled add became a scaled move whose rebuild released a use the numbering walk never
      // counted; the wrapped counter hid a second reader, and the scale went into the shared mad.
      {"three live, one step", corpus::Arithmetic(3, 1, 3), difftest::kDefault},
      {"four live, fourteen steps", corpus::Arithmetic(4, 14, 2), difftest::kDefault},
      // The move into r0.w, coalesced away, ended the add's group: the add kept its
      // group-continues flag and the emitter found the mul in the same lanes (refused, code 3).
      // A pixel shader: the move of a saturated value into w, coalesced away, left the add's group
      // open, and the emitter lost the masked mul behind it (the fixed-function two-stage cascade).
      {"a saturated sum multiplied into xyz and moved into w",
       Asm(PsVersion(2, 0))(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(1))})
           (kOpDcl, {kParamTokenBit, D(v(0))})(kOpAdd, {D(r(0), "xyzw", kSat), S(t(0)), S(v(0))})
           (kOpMul, {D(r(1), "xyz"), S(r(0)), S(t(1))})(kOpMov, {D(r(1), "w"), S(r(0))})
           (kOpMov, {D(oC(0)), S(r(1))}).End(),
       difftest::kDefault, true},
      // Strategy 1: the move into w, coalesced into the product, tied it to the colour's fixed
      // register, and placing the product's register moved the colour's component with it.
      {"a product into xyz and a colour moved into w",
       Asm(PsVersion(2, 0))(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(1))})
           (kOpDcl, {kParamTokenBit, D(v(0))})(kOpMul, {D(r(1), "xyz"), S(t(0)), S(t(1))})
           (kOpMov, {D(r(1), "w"), S(v(0))})(kOpMov, {D(oC(0)), S(r(1))}).End(),
       strategy1, true},
      {"a coalesced move ends its group",
       Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
           (kOpDcl, {Dcl(kUsageTexCoord, 0), D(o(1))})(kOpMul, {D(r(2)), S(v(0)), S(c(3))})
           (kOpAdd, {D(r(0), "xyz"), S(r(2)), S(c(0))})(kOpMov, {D(r(0), "w"), S(r(2), "w")})
           (kOpMul, {D(r(1), "xyz"), S(r(0)), S(c(1))})(kOpMov, {D(r(1), "w"), S(c(2), "x")})
           (kOpAdd, {D(r(3)), S(r(1)), S(c(4))})(kOpMul, {D(r(3)), S(r(3)), S(c(5))})
           (kOpMov, {D(o(0)), S(r(0))})(kOpMov, {D(o(1)), S(r(3))}).End(),
       difftest::kDefault},
      // Strategy 2 broke the cycle of the then arm's copies (r1 and r3 trade registers) through a
      // register that the address phi held: its copy had gone, and the live sets skip phi edges.
      {"an address set on both arms, two values traded on one",
       Asm(VsVersion(2, 0))(kOpDef, {D(c(204)), F(2), F(2), F(3), F(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsageColor), D(v(3))})
           (kOpMul, {D(r(1)), S(v(3), "xwzx"), S(c(100), "xywz", kModNeg)})(kOpAdd, {D(r(3)), S(v(0), "yzzy"), S(c(201))})
           (kOpMova, {D(a0, "x"), S(c(204), "z")})
           (kOpIf, {S(b(2))})(kOpMova, {D(a0, "x"), S(c(204), "w", kModNeg)})
           (kOpM3x3, {D(r(1), "xyz"), S(c(142)), S(c(128))})(kOpLrp, {D(r(3)), S(r(1)), S(r(1)), S(r(3))})(kOpEndIf)
           (kOpDp4, {D(r(4), "xyw"), S(c(171)), Rel(S(c(135))), S(a0, "x")})
           (kOpMul, {D(r(5)), S(r(1)), S(c(146))})(kOpMad, {D(r(5)), S(r(3)), S(c(33)), S(r(5))})
           (kOpMad, {D(r(5)), S(r(4)), S(c(98)), S(r(5))})(kOpMov, {D(oPos), S(r(5))}).End(),
       strategy2},
      // The negated move of t1 into r4 was folded into the trailing source of the max over r4.xyz,
      // which passes r4.w in place and cannot negate it: the mad read t1.w unnegated (seed
      // 0x5EED014A index 175, calls alone, every kind).
      {"a negated input moved into a temporary whose w alone stays",
       Asm(PsVersion(2, 0))(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(1))})
           (kOpDcl, {kParamTokenBit, D(t(2))})(kOpMul, {D(r(3)), S(t(2)), S(c(5), "xzzx")})
           (kOpMov, {D(r(4)), S(t(1), "xyzw", kModNeg)})(kOpMov, {D(r(5)), S(t(0), "wywy", kModNeg)})
           (kOpMov, {D(r(1)), S(c(2), "zxzw")})(kOpMax, {D(r(4), "xyz"), S(r(5), "wyxz"), S(r(1))})
           (kOpMad, {D(r(3)), S(r(4)), S(c(4)), S(r(3))})(kOpMov, {D(oC(0)), S(r(3))}).End(),
       difftest::kDefault, true},
      // a0.x taken from an uploaded constant, which no definition makes an integer: the float
      // must still be rounded before it indexes the constant file.
      {"an address from an uploaded constant indexes a constant",
       Asm(VsVersion(2, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMova, {D(a0, "x"), S(c(40), "x")})
           (kOpMov, {D(oPos), Rel(S(c(50))), S(a0, "x")}).End(),
       difftest::kDefault},
      {"an address from an uploaded constant indexes a constant (3.0)",
       Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
           (kOpMova, {D(a0, "x"), S(c(40), "x")})(kOpMov, {D(o(0)), Rel(S(c(50))), S(a0, "x")}).End(),
       difftest::kDefault},
      // Strategy 2 reloaded the source of the loop's last back-edge copy straight into its phi's
      // register, which a copy before it still had to read; placing the copies left the reload
      // ahead of them (seed 0x5EED2217 index 99, shrunk under strategy 2).
      {"a back-edge reload into a register an earlier copy reads",
       {0xFFFE0200,
        0x00000051, 0xA00F00C8, 0xBF140000, 0x00000000, 0xBF240000, 0x3E700000,
        0x00000051, 0xA00F00C9, 0x3E900000, 0x3EA00000, 0x3DC00000, 0x3EA00000,
        0x00000051, 0xA00F00CA, 0x3F500000, 0x3EA80000, 0x3E100000, 0x3E700000,
        0x00000051, 0xA00F00CB, 0x3E900000, 0xBF700000, 0xBE800000, 0x3F440000,
        0x00000051, 0xA00F00CC, 0x40400000, 0x3F800000, 0x3F800000, 0x3F800000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x00000030, 0xF00F0000, 0x00000001, 0x00000006, 0x00000000, 0x00000000,
        0x00000001, 0x800F0000, 0x90C90000,
        0x00000002, 0x800F0001, 0x903B0001, 0xA0E400CA,
        0x00000002, 0x800F0002, 0x90840000, 0xA0E400C8,
        0x00000005, 0x800F0003, 0x90E40001, 0xA0E40068,
        0x00000002, 0x800F0004, 0x907A0001, 0xA0E400CA,
        0x00000001, 0x800F0005, 0x90E40000,
        0x00000001, 0x800F0006, 0x90DF0002,
        0x00000002, 0x800F0007, 0x90E40002, 0xA04A00CA,
        0x00000005, 0x800F0008, 0x90460003, 0xA0E40043,
        0x00000001, 0x800F0009, 0x90830003,
        0x00000002, 0x800F000A, 0x906C0000, 0xA0E400C9,
        0x00000001, 0x800F000B, 0x90BB0002,
        0x0000002E, 0xB0010000, 0xA00000CC,
        0x00000026, 0xF0E40000,
        0x00000028, 0xE0E40800,
        0x00000011, 0x80080006, 0xA07900CA, 0xA0E4002D, 0x0000002A,
        0x00000028, 0xE0E40800,
        0x00000011, 0x800F0000, 0x90E40000, 0xA09F2080, 0xB0000000,
        0x0000002B,
        0x0000002B,
        0x00000027,
        0x00000004, 0x800F000A, 0x80E40000, 0xA0E40067, 0x80E4000A,
        0x00000004, 0x800F000A, 0x80760006, 0xA0B0008E, 0x80E4000A,
        0x00000001, 0xC00F0000, 0x80E4000A,
        0x00000002, 0xD00F0000, 0x80E40005, 0x80E40004,
        0x0000FFFF},
       strategy2},
      // Calls kept: a0 reached the read after the first call through the copy that carries it
      // out of the subroutine, and the index, already an integer, was not seen as one through
      // that copy: its load floored the integer's bits as a float and read c181.
      {"an address set in a subroutine called twice indexes a constant between the calls",
       Asm(VsVersion(2, 0))(kOpDef, {D(c(204)), F(1), F(3), F(1), F(3)})
           (kOpDef, {D(c(181)), F(100), F(100), F(100), F(100)})(kOpDef, {D(c(184)), F(400), F(400), F(400), F(400)})
           (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpCall, {S(l(2))})(kOpMov, {D(oPos), Rel(S(c(181))), S(a0, "x")})
           (kOpCall, {S(l(2))})(kOpRet)(kOpLabel, {S(l(2))})(kOpIf, {S(b(1))})(kOpEndIf)
           (kOpMova, {D(a0, "x"), S(c(204), "w")})(kOpRet).End(),
       callsKept, false, 10},
      // Calls kept: the subroutine's copy of v1 made r0 the entry phi of v1, which the read after
      // the second call took for the caller's own value and passed over: it read the r0 of before
      // the calls (seed 0x1234 index 74, every kind).
      {"a subroutine called twice copies an input into a temporary",
       Asm(VsVersion(3, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpMov, {D(r(0)), S(v(0))})(kOpCall, {S(l(1))})
           (kOpCall, {S(l(1))})(kOpMov, {D(o(0)), S(r(0))})(kOpRet)(kOpLabel, {S(l(1))})(kOpIf, {S(b(0))})(kOpEndIf)
           (kOpMov, {D(r(0)), S(v(1))})(kOpRet).End(),
       callsKept},
      // Calls kept: the subroutine's copy of v2 (into the temporary the predicated move computes
      // in) became v2's value itself, which passed for the caller's: after the first call, made in
      // an arm, the second call's entry took that temporary's own value, never set.
      {"a predicated move in a subroutine called in an arm and after it",
       Asm(PsVersion(3, 0))(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(1))})
           (kOpDcl, {Dcl(kUsageTexCoord, 2), D(v(2))})(kOpDcl, {Dcl(kUsageTexCoord, 3), D(v(3))})
           (kOpMov, {D(r(0)), S(v(3))})(kOpSetp | kCmpGe << 16, {D(p0), S(v(1)), S(c(7))})
           (kOpCallNz, {S(l(1)), S(b(1))})(kOpCall, {S(l(1))})(kOpMov, {D(oC(0)), S(r(0))})(kOpRet)
           (kOpLabel, {S(l(1))})(kOpIfc | kCmpGe << 16, {S(v(0), "x"), S(c(1), "x", kModNeg)})
           (kOpMov | kPred, {D(r(0), "x"), S(p0, "y"), S(v(2))})(kOpEndIf)(kOpRet).End(),
       callsKept, true},
      // Budget 6, strategy 1: the retry that unrolls the loop folded the known a0 of c65[a0.x] into
      // a constant register, reading mova's integer 2 as a float (element 0) and bounding the
      // register by the temporaries' budget, not the constant file: c0 in place of c67 (seed
      // 0x1234 index 164, kinds 10-13).
      {"a constant read through a known address before a loop the retry unrolls",
       {
        0xFFFE0200,
        0x05000051, 0xA00F00C8, 0xBEF00000, 0x3F500000, 0x3D000000, 0xBF600000,
        0x05000051, 0xA00F00C9, 0x3EE80000, 0x3F540000, 0xBF300000, 0xBEE80000,
        0x05000051, 0xA00F00CA, 0x3EA80000, 0xBF200000, 0x3F800000, 0x3C800000,
        0x05000051, 0xA00F00CB, 0xBF140000, 0x3E800000, 0xBF3C0000, 0x3F540000,
        0x05000051, 0xA00F00CC, 0x40400000, 0x3F800000, 0x40000000, 0x40000000,
        0x05000051, 0xA00F00CD, 0xB5D00D08, 0xB7B60B67, 0x3B2AAAB9, 0x39888894,
        0x05000051, 0xA00F00CE, 0xBCAAAA99, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0200001F, 0x80000000, 0x900F0000,
        0x0200001F, 0x80000003, 0x900F0001,
        0x0200001F, 0x80000005, 0x900F0002,
        0x0200001F, 0x8000000A, 0x900F0003,
        0x05000030, 0xF00F0000, 0x00000002, 0x00000008, 0x00000001, 0x00000000,
        0x02000001, 0x800F0000, 0x90E40001,
        0x02000001, 0x800F0001, 0x90E40002,
        0x03000005, 0x800F0002, 0x90E40001, 0xA0E40080,
        0x03000005, 0x800F0003, 0x903A0003, 0xA07A00A2,
        0x03000002, 0x800F0004, 0x90E40003, 0xA0AF00CA,
        0x02000001, 0x800F0005, 0x90770002,
        0x0200002E, 0xB0010000, 0xA0AA00CC,
        0x04000004, 0x800F0001, 0x80700001, 0x90E40001, 0x80E40005,
        0x03000002, 0x800F0003, 0x81030003, 0x80A90001,
        0x03000003, 0x800F0005, 0x81D70002, 0x90E40001,
        0x04000004, 0x800F0004, 0x80E40005, 0x809D0001, 0xA0E400C8,
        0x02000023, 0x80010001, 0x80E40005,
        0x04000005, 0x80070003, 0x90E40002, 0xA0E42041, 0xB0000000,
        0x0200001B, 0xF0E40800, 0xF0E40000,
        0x02000007, 0x800F0002, 0x90550002,
        0x02000001, 0x80070005, 0x80730000,
        0x01000028, 0xE0E40803,
        0x01000028, 0xE0E40801,
        0x0300000A, 0x801F0000, 0x90960003, 0x813F0002,
        0x0000002B,
        0x0000002B,
        0x0000001D,
        0x04000004, 0x800F0001, 0x80E40003, 0xA0E40035, 0x80E40001,
        0x02000001, 0xC00F0000, 0x80E40001,
        0x03000002, 0xD00F0000, 0x80660004, 0x80830005,
        0x0000001C,
        0x0000FFFF},
       budget6Strategy1},
      // Budget 6, strategy 1: a cross product into xyz of a copy of an input kept the input's
      // register for w; after a spill round that register's number went back onto the partial
      // write, where it named another value of that round, and the next round tied that value to
      // the input's register while both were live (seed 0x5EED2217 index 3820, kinds 5-12).
      {"a cross product into an input's register beside values that spill",
       {
        0xFFFE0200,
        0x00000051, 0xA00F00C8, 0xBEF00000, 0x3E800000, 0xBF640000, 0x3D800000,
        0x00000051, 0xA00F00C9, 0xBEF80000, 0xBF540000, 0xBEE80000, 0x3F340000,
        0x00000051, 0xA00F00CA, 0xBF2C0000, 0xBEC80000, 0x3F700000, 0x3EC80000,
        0x00000051, 0xA00F00CB, 0xBF600000, 0x3DA00000, 0x3F0C0000, 0xBEB00000,
        0x00000051, 0xA00F00CC, 0x40400000, 0x00000000, 0x00000000, 0x00000000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x00000002, 0x800F0001, 0x90E40003, 0xA0E400C8,
        0x00000005, 0x800F0002, 0x90A70002, 0xA098005A,
        0x00000002, 0x800F0004, 0x90E40001, 0xA0E400C8,
        0x00000002, 0x800F0008, 0x90380003, 0xA0C800CB,
        0x00000005, 0x800F0009, 0x90F60002, 0xA0BF0063,
        0x00000001, 0x800F000A, 0x90E40001,
        0x0000002E, 0xB0010000, 0xA00000CC,
        0x0000000C, 0x800F0007, 0x80A50002, 0x80E40008,
        0x00000002, 0x800F0001, 0x80E40002, 0xA1E420C4, 0xB0000000,
        0x00000021, 0x8007000A, 0x80E4000A, 0xA0E400C9,
        0x0000000B, 0x800F0002, 0x81E40001, 0x80E40004,
        0x00000023, 0x800F0009, 0x8072000A,
        0x0000000B, 0x80010008, 0x909E0002, 0xA0A3006E,
        0x00000001, 0xC00F0000, 0x80E40002,
        0x00000002, 0xD00F0000, 0x80E40009, 0x802A0007,
        0x00000002, 0xE00F0000, 0x80570009, 0x80E40008,
        0x0000001C,
        0x0000FFFF},
       budget6Strategy1},
      // Budget 6, strategy 1: a grouped value's later components held their register's components
      // from the value's placement on, so after a spill round three reloads into xyz found no
      // register although one was idle until such a component began, and nothing could give way
      // (seed 0x5EED2319 index 1, kinds 5-9: refused, code 3).
      {"reloads into a register that a later component of another reload only holds from its start",
       {
        0xFFFF0200, 0x00000051, 0xA00F0008, 0xBEC00000, 0x3E000000, 0xBE000000,
        0x3EE00000, 0x00000051, 0xA00F0009, 0xBC800000, 0x3F240000, 0x3DC00000,
        0xBEF00000, 0x00000051, 0xA00F000A, 0x3F500000, 0xBDA00000, 0xBF740000,
        0x3F640000, 0x00000051, 0xA00F000B, 0xBE800000, 0x3EB80000, 0xBED80000,
        0xBE700000, 0x00000051, 0xA00F000C, 0x00000000, 0x00000000, 0x3F800000,
        0x40400000, 0x00000051, 0xA00F000D, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB,
        0x39888889, 0x00000051, 0xA00F000E, 0xBCAAAAAB, 0xBE000000, 0x3F800000,
        0x3F000000, 0x00000051, 0xA00F000F, 0x3F800000, 0x3F800000, 0x3F800000,
        0x3F802000, 0x0000001F, 0x80000000, 0xB00F0000, 0x0000001F, 0x80000000,
        0xB00F0001, 0x0000001F, 0x80000000, 0xB00F0002, 0x0000001F, 0x80000000,
        0xB00F0003, 0x0000001F, 0x90000000, 0xA00F0800, 0x0000001F, 0x90000000,
        0xA00F0801, 0x00000002, 0x800F0000, 0xB0E40002, 0xA0E40008, 0x00000005,
        0x800F0001, 0xB05A0002, 0xA0D60007, 0x00000001, 0x800F0002, 0xB00D0002,
        0x00000001, 0x800F0004, 0xB0C00001, 0x00000005, 0x800F0005, 0xB0E40001,
        0xA0980004, 0x00000002, 0x800F0006, 0xB0E40000, 0xA0E4000B, 0x00000002,
        0x800F0007, 0xB0E40003, 0xA0E40008, 0x00000001, 0x800F0008, 0xB0E40003,
        0x00000001, 0x800F0009, 0xB0990002, 0x00000005, 0x800F000A, 0xB0870000,
        0xA0E40003, 0x00000001, 0x800F000B, 0xB0E40001, 0x00000041, 0x800F0001,
        0x00000005, 0x800F0004, 0xB0E40000, 0xA0E4000F, 0x0000005A, 0x800F0002,
        0x80E40005, 0x80BA0007, 0x80FF0006, 0x00000025, 0x8003000A, 0xA0550004,
        0xA0E4000D, 0xA0E4000E, 0x00000041, 0x800F0005, 0x00000005, 0x800F0009,
        0xA0E40004, 0xA1E4000B, 0x00000004, 0x800F0004, 0x80E40000, 0xA0BD0001,
        0x80E40004, 0x00000004, 0x800F0004, 0x80E40002, 0xA0E40005, 0x80E40004,
        0x00000004, 0x800F0004, 0x80E40008, 0xA05B0000, 0x80E40004, 0x00000004,
        0x800F0004, 0x80BC0009, 0xA05D0002, 0x80E40004, 0x00000004, 0x800F0004,
        0x80E4000A, 0xA0E40004, 0x80E40004, 0x00000004, 0x800F0004, 0x80BF000B,
        0xA0E40001, 0x80E40004, 0x00000001, 0x800F0800, 0x80E40004, 0x0000FFFF},
       budget6Strategy1, true},
      // a0 from an uploaded constant, then again inside an if from a defined row: the join met the
      // integer the constant step folded beside a conversion still to do, which the first
      // generation has no instruction for (refused on kinds 5-10, code 13; seed 0x5EED0148
      // indexes 7, 28, 31, 35 and 38, every feature).
      {"an uploaded address set again in an if from a defined row",
       Asm(VsVersion(2, 0))(kOpDef, {D(c(204)), F(3), F(0), F(1), F(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpMova, {D(a0, "x"), S(c(39), "w")})
           (kOpIf, {S(b(2))})(kOpMova, {D(a0, "x"), S(c(204), "z")})(kOpEndIf)
           (kOpMov, {D(oPos), Rel(S(c(50))), S(a0, "x")}).End(),
       difftest::kDefault},
      {"an uploaded address set again in an if from a defined row, round a loop",
       Asm(VsVersion(2, 0))(kOpDefi, {D(i(0)), 3, 0, 1, 0})(kOpDef, {D(c(204)), F(3), F(0), F(1), F(3)})
           (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpMova, {D(a0, "x"), S(c(39), "w")})(kOpMov, {D(r(0)), S(v(0))})
           (kOpRep, {S(i(0))})(kOpAdd, {D(r(0)), S(r(0)), Rel(S(c(50))), S(a0, "x")})
             (kOpIf, {S(b(2))})(kOpMova, {D(a0, "x"), S(c(204), "z")})(kOpEndIf)
           (kOpEndRep)(kOpMov, {D(oPos), S(r(0))}).End(),
       difftest::kDefault},
      // An address set in an else from a defined row, whose other components hold floats it is not
      // read for, was taken for no folded conversion, so its join with an uploaded address was not
      // whole (refused with code 13: seed 0x5EED2217 index 1127 on every kind, 1203 on 11-13).
      {"an address from a defined row beside floats it is not read for, joined with an uploaded one",
       {0xFFFE0200,
        0x00000051, 0xA00F00C9, 0x3D400000, 0xBF240000, 0x3EB00000, 0x3DA00000,
        0x00000051, 0xA00F00CB, 0x3D400000, 0xBDE00000, 0x3EE00000, 0x3E400000,
        0x00000051, 0xA00F00CC, 0x00000000, 0x00000000, 0x40400000, 0x3F800000,
        0x00000030, 0xF00F0000, 0x00000003, 0x00000000, 0x00000002, 0x00000000,
        0x00000030, 0xF00F0001, 0x00000003, 0x00000007, 0x00000002, 0x00000000,
        0x00000030, 0xF00F0002, 0x00000001, 0x00000000, 0x00000001, 0x00000000,
        0x0000002E, 0xB0010000, 0xA0AA0045,
        0x0000001B, 0xF0E40800, 0xF0E40001,
        0x00000012, 0x801F0005, 0x81E40000, 0xA0E400CB, 0xA0BC00C9,
        0x0000001D,
        0x00000028, 0xE0E40800,
        0x0000002A,
        0x0000002E, 0xB0010000, 0xA05500CC,
        0x0000002B,
        0x0000000C, 0x800F0008, 0xA05E00CA, 0xA00A208B, 0xB0000000,
        0x00000004, 0x800F0008, 0x80340005, 0xA0E40096, 0x80E40008,
        0x00000001, 0xC00F0000, 0x80E40008,
        0x0000FFFF},
       difftest::kDefault},
      // A defined row's integer, read back as a float for a join with an uploaded address, was still
      // taken for an integer by a read in a subroutine whose index only defined rows give: that
      // load moved the float's bits (seed 0x5EED2217 indexes 3752 and 4154, a model fault on kinds
      // 5-10).
      {"an address from defined rows read in a subroutine, joined with an uploaded one after it",
       {0xFFFE0300,
        0x00000051, 0xA00F00C8, 0xBF780000, 0xBF340000, 0x3F5C0000, 0x3F1C0000,
        0x00000051, 0xA00F00C9, 0x3EA00000, 0x3E980000, 0xBF480000, 0xBE500000,
        0x00000051, 0xA00F00CA, 0xBF640000, 0x3F240000, 0xBF440000, 0xBF2C0000,
        0x00000051, 0xA00F00CB, 0x3F380000, 0x3F3C0000, 0x3E800000, 0x3F080000,
        0x00000051, 0xA00F00CC, 0x40400000, 0x00000000, 0x40000000, 0x40000000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x0000001F, 0x80000000, 0xE00F0000,
        0x0000001F, 0x80000005, 0xE00F0001,
        0x0000001F, 0x80010005, 0xE00F0002,
        0x0000001F, 0x80020005, 0xE00F0003,
        0x0000001F, 0x80030005, 0xE00F0004,
        0x00000030, 0xF00F0000, 0x00000001, 0x00000006, 0x00000001, 0x00000000,
        0x00000030, 0xF00F0001, 0x00000003, 0x00000005, 0x00000000, 0x00000000,
        0x00000002, 0x800F0000, 0x90250003, 0xA0D500C9,
        0x00000002, 0x800F0001, 0x905E0001, 0xA07900CB,
        0x00000002, 0x800F0002, 0x90670002, 0xA0A400CA,
        0x00000002, 0x800F0003, 0x90E40001, 0xA0E400CA,
        0x00000001, 0x800F0004, 0x90E40002,
        0x00000005, 0x800F0005, 0x90240000, 0xA0E60074,
        0x00000001, 0x800F0006, 0x909D0003,
        0x00000001, 0x800F0007, 0x903A0003,
        0x00000002, 0x800F0008, 0x90350000, 0xA0E400CA,
        0x00000002, 0x800F0009, 0x90E40003, 0xA0FE00C9,
        0x00000001, 0x800F000A, 0x90E40003,
        0x00000001, 0x800F000B, 0x908A0001,
        0x0000002E, 0xB0010000, 0xA0AA00CC,
        0x0004005E, 0xB00F1000, 0xA08E00CB, 0x8BA5000A,
        0x0000001B, 0xF0E40800, 0xF0E40001,
        0x0006002D, 0x90000000, 0xA0AA2089, 0xF0000800,
        0x00000019, 0xA0E41001,
        0x0000001D,
        0x00000028, 0xE0E40803,
        0x0000001A, 0xA0E41001, 0xB0001000,
        0x00040029, 0xA0FF0068, 0xA0AA0022,
        0x00000028, 0xE0E40801,
        0x0000001A, 0xA0E41001, 0xE0E40802,
        0x0000002A,
        0x0000002E, 0xB0010000, 0xA0AA009D,
        0x0000002B,
        0x00000009, 0x80010007, 0xA0E420C1, 0xB0000000, 0xA0E40027,
        0x0000002A,
        0x0000002B,
        0x0000002B,
        0x00000001, 0xE00F0000, 0x80E40004,
        0x00000002, 0xE00F0001, 0x80E40007, 0x80E40004,
        0x00000002, 0xE00F0002, 0x80FF0009, 0x80BA0008,
        0x00000002, 0xE00F0003, 0x80250002, 0x8003000A,
        0x00000002, 0xE00F0004, 0x80E40000, 0x807B0006,
        0x0000001C,
        0x0000001E, 0xA0E41001,
        0x0000001B, 0xF0E40800, 0xF0E40000,
        0x00040029, 0xA0FF008C, 0xA0552088, 0xB0000000,
        0x0003002D, 0xA1AA2068, 0xB0000000, 0xA1AA2064, 0xF0000800,
        0x00030029, 0xA10000C9, 0x90550000,
        0x0000002E, 0xB0010000, 0xA0FF00CC,
        0x0000002B,
        0x0000002B,
        0x0000001D,
        0x0000001C,
        0x0000FFFF},
       difftest::kDefault},
      // Calls kept: a conversion of an uploaded constant carried out of the subroutine by the
      // call's copy was taken for a value read elsewhere and kept (refused on kinds 5-10, code 13).
      {"an uploaded address set in a subroutine called twice indexes a constant between the calls",
       Asm(VsVersion(2, 0))(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpCall, {S(l(2))})(kOpMov, {D(oPos), Rel(S(c(181))), S(a0, "x")})(kOpCall, {S(l(2))})(kOpRet)
           (kOpLabel, {S(l(2))})(kOpIf, {S(b(1))})(kOpEndIf)(kOpMova, {D(a0, "x"), S(c(40), "x")})(kOpRet).End(),
       callsKept, false, 10},
      // A loop whose break always leaves in its first iteration became that iteration's code, but
      // the header that derived the counter's index went with the loop: the read through aL used an
      // index nothing set (seed 0x5EED2217 index 4215 under the generator before uploaded
      // addresses, every kind; alone, the read is refused with code 3).
      {"a loop left in its first iteration reads a constant through its counter",
       Asm(VsVersion(3, 0))(kOpDefi, {D(i(0)), 4, 2, 1, 0})
           (kOpDef, {D(c(203)), F(0.109375f), F(-0.375f), F(0.03125f), F(-0.078125f)})
           (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
           (kOpDcl, {Dcl(kUsageTexCoord, 0), D(o(1))})(kOpMov, {D(r(3)), S(v(0), "yxzw")})
           (kOpLoop, {S(aL), S(i(0))})(kOpSlt, {D(r(3)), S(r(3), "xyzw", kModNeg), S(c(201))})
             (kOpMov, {D(r(8)), Rel(S(c(133))), S(aL, "x")})
             (kOpBreakc | kCmpGt << 16, {S(c(203), "z", kModAbs), S(c(203), "w")})
           (kOpEndLoop)(kOpMov, {D(o(0)), S(r(8))})(kOpMov, {D(o(1)), S(r(3))}).End(),
       difftest::kDefault},
      // Once the loop was unrolled, the value pass resolved the reads through a0 with a known index,
      // but took the integer that the folded conversion left as a float pattern (index 0): the dp3
      // read c55 for c58 (shrunk from seed 0x5EED2217 index 4651; index 1539 too, every kind).
      {"an address from a defined row read before a loop whose rep breaks through it",
       Asm(VsVersion(3, 0))(kOpDefi, {D(i(0)), 1, 6, 2, 0})(kOpDefi, {D(i(1)), 4, 1, 2, 0})
           (kOpDef, {D(c(204)), F(3), F(1), F(1), F(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsageNormal), D(v(1))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
           (kOpMova, {D(a0, "x"), S(c(204), "x")})(kOpDp3, {D(r(6)), Rel(S(c(55))), S(a0, "x"), S(v(0))})
           (kOpLoop, {S(aL), S(i(0))})(kOpRep, {S(i(1))})
             (kOpBreakc | kCmpGt << 16, {Rel(S(c(148), "x")), S(a0, "x"), S(v(1), "y")})
             (kOpSetp | kCmpLe << 16, {D(p0), Rel(S(c(95))), S(aL, "x"), S(c(66), "xyzw", kModNeg)})
           (kOpEndRep)(kOpEndLoop)(kOpMov, {D(o(0)), S(r(6))}).End(),
       difftest::kDefault},
      // ... and with the index known, c148[a0] with a0 = 3 lay past the temporaries' count, which
      // bounded the constant's number: the breakc read c0 (seed 0x5EED2217 index 4651, every kind).
      {"an address from a defined row read past the temporaries' count in a rep inside a loop",
       Asm(VsVersion(3, 0))(kOpDefi, {D(i(0)), 1, 6, 2, 0})(kOpDefi, {D(i(1)), 4, 1, 2, 0})
           (kOpDef, {D(c(204)), F(3), F(1), F(1), F(3)})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})
           (kOpDcl, {Dcl(kUsageNormal), D(v(1))})(kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})
           (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpMov, {D(r(8)), S(v(0))})(kOpMova, {D(a0, "x"), S(c(204), "x")})
           (kOpLoop, {S(aL), S(i(0))})(kOpRep, {S(i(1))})
             (kOpBreakc | kCmpGt << 16, {Rel(S(c(148), "x")), S(a0, "x"), S(v(1), "y")})
             (kOpSetp | kCmpLe << 16, {D(p0), Rel(S(c(95))), S(aL, "x"), S(c(66), "xyzw", kModNeg)})
             (kOpAdd, {D(r(8), "xyz"), S(v(2)), S(c(121))})
           (kOpEndRep)(kOpEndLoop)(kOpMov, {D(o(0)), S(r(8))}).End(),
       difftest::kDefault},
      // ... and where a0 joins two defined rows of one value (set again in a subroutine's if): the
      // phi's integer was taken as a float pattern too, and c128[a0] read c128 (seed 0x5EED2217
      // index 3127, kinds 5-12; shrunk, every kind).
      {"an address joined from two defined rows read after an unrolled loop",
       {0xFFFE0200,
        0x00000051, 0xA00F00C8, 0x3F4C0000, 0x3EE80000, 0x3EB00000, 0x3F600000,
        0x00000051, 0xA00F00C9, 0xBDC00000, 0x3F500000, 0x3E500000, 0xBF6C0000,
        0x00000051, 0xA00F00CA, 0xBF780000, 0x3E700000, 0x3F340000, 0x3F2C0000,
        0x00000051, 0xA00F00CB, 0x3ED80000, 0x3F740000, 0x3F5C0000, 0x3F140000,
        0x00000051, 0xA00F00CC, 0x3F800000, 0x40000000, 0x3F800000, 0x3F800000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x00000030, 0xF00F0000, 0x00000004, 0x00000004, 0x00000002, 0x00000000,
        0x00000001, 0x800F0000, 0x90E40002,
        0x00000005, 0x800F0004, 0x90E40000, 0xA0E50063,
        0x00000005, 0x800F0005, 0x90710002, 0xA0C80086,
        0x0000002E, 0xB0010000, 0xA0AA00CC,
        0x00000011, 0x800D0004, 0x90E40002, 0xA0E40054,
        0x00000005, 0x801F0006, 0x803D0004, 0x80B70007,
        0x00000028, 0xE0E40802,
        0x00000019, 0xA0E41001,
        0x0000002B,
        0x00000028, 0xE0E40801,
        0x00000028, 0xE0E40801,
        0x00000002, 0x801F0004, 0xA0E420C4, 0xB0000000, 0x80170007,
        0x0000002A,
        0x0000001B, 0xF0E40800, 0xF0E40000,
        0x00000004, 0x800F0003, 0xA0E42048, 0xF0000800, 0xA0E400CA, 0xA0CA20BA, 0xF0000800,
        0x00000001, 0x800F0005, 0xA09A00CA,
        0x0000001D,
        0x0000002B,
        0x0000002B,
        0x00000011, 0x80020004, 0xA02B00C8, 0xA0E42080, 0xB0000000,
        0x00000004, 0x800F0002, 0x80E40000, 0xA0E40050, 0x80E40002,
        0x00000004, 0x800F0002, 0x80940004, 0xA023009C, 0x80E40002,
        0x00000001, 0xC00F0000, 0x80E40002,
        0x00000002, 0xE00F0000, 0x808D0006, 0x80E40005,
        0x0000001C,
        0x0000001E, 0xA0E41001,
        0x00000028, 0xE0E40801,
        0x00000028, 0xE0E40800,
        0x0000002E, 0xB0010000, 0xA00000CC,
        0x0000002B,
        0x0000002A,
        0x0000002B,
        0x0000001C,
        0x0000FFFF},
       difftest::kDefault},
      // Strategy 2 put a post-loop phi's copies beside the back edge's copies at the end of the
      // loop and gave the phi the register of a header phi whose value rides the back edge: the
      // copy overwrote it every time round (seed 0x5EED2217 index 805, shrunk under strategy 2).
      {"a post-loop phi copied beside the back edge's copies",
       {0xFFFE0300,
        0x00000051, 0xA00F00C8, 0xBE000000, 0xBF0C0000, 0x3E100000, 0x3E200000,
        0x00000051, 0xA00F00C9, 0xBE500000, 0x3E100000, 0xBF600000, 0x3F580000,
        0x00000051, 0xA00F00CA, 0xBD800000, 0xBE900000, 0xBF440000, 0x3E700000,
        0x00000051, 0xA00F00CB, 0x3EE80000, 0x3F780000, 0x3E200000, 0xBF100000,
        0x00000051, 0xA00F00CC, 0x00000000, 0x40000000, 0x3F800000, 0x40400000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x0000001F, 0x80000000, 0xE00F0000,
        0x0000001F, 0x80000005, 0xE00F0001,
        0x0000001F, 0x80010005, 0xE00F0002,
        0x0000001F, 0x80020005, 0xE00F0003,
        0x0000001F, 0x80030005, 0xE00F0004,
        0x00000030, 0xF00F0000, 0x00000002, 0x00000006, 0x00000000, 0x00000000,
        0x00000030, 0xF00F0001, 0x00000003, 0x00000006, 0x00000001, 0x00000000,
        0x00000005, 0x800F0000, 0x90E40001, 0xA04B008F,
        0x00000001, 0x800F0001, 0x90E40002,
        0x00000001, 0x800F0002, 0x90E40003,
        0x00000002, 0x800F0003, 0x90E40002, 0xA0E400CA,
        0x00000002, 0x800F0004, 0x90B90001, 0xA00200CB,
        0x00000005, 0x800F0005, 0x90E40001, 0xA083005F,
        0x00000005, 0x800F0006, 0x90170002, 0xA0E40074,
        0x00000002, 0x800F0007, 0x90E40000, 0xA0E400C8,
        0x00000001, 0x800F0008, 0x90D50003,
        0x0000002E, 0xB0010000, 0xA00000CC,
        0x0002005E, 0xB00F1000, 0xA0C200CA, 0xA1B80077,
        0x0000001B, 0xF0E40800, 0xF0E40000,
        0x00000004, 0x800F0006, 0xA0D22024, 0xF0000800, 0xABE42078, 0xF0000800, 0xA02900C8,
        0x00040029, 0x90AA0000, 0xAB002083, 0xB0000000,
        0x0000002E, 0xB0010000, 0xA05500CC,
        0x0000002B,
        0x00030029, 0xA0FF00C6, 0x90000000,
        0x0003002D, 0xA0AA203C, 0xB0000000, 0x80FF0006,
        0x0000002A,
        0x0000002B,
        0x0000001D,
        0x00000004, 0x800F0003, 0x80E40006, 0xA05600A6, 0x80E40003,
        0x00000001, 0xE00F0000, 0x80E40003,
        0x00000002, 0xE00F0001, 0x80E40005, 0x80660008,
        0x00000002, 0xE00F0002, 0x80E40008, 0x80E40002,
        0x00000002, 0xE00F0003, 0x80E40007, 0x806A0002,
        0x00000002, 0xE00F0004, 0x80E40000, 0x80E40000,
        0x0000FFFF},
       strategy2},
      // ... and then a value of the loop held that phi's register in the loop's last block, still
      // live when the phi's copy there wrote it: the colouring refused the program, code 3 (seed
      // 0x5EED0149 index 15, shrunk under strategy 2).
      {"a post-loop phi whose register a value of the loop held at its copy",
       {0xFFFF0300,
        0x00000051, 0xA00F0008, 0x3E900000, 0xBF440000, 0x3F340000, 0x3F800000,
        0x00000051, 0xA00F0009, 0x3D000000, 0x3F480000, 0x3F600000, 0xBF0C0000,
        0x00000051, 0xA00F000A, 0xBF340000, 0x3E900000, 0xBF1C0000, 0xBE880000,
        0x00000051, 0xA00F000B, 0xBEB00000, 0x3ED80000, 0x3E980000, 0xBF500000,
        0x00000051, 0xA00F000C, 0x00000000, 0x40400000, 0x40000000, 0x40400000,
        0x00000051, 0xA00F000D, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F000E, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x00000051, 0xA00F000F, 0x3F800000, 0x3F800000, 0x3F800000, 0x3F802000,
        0x0000001F, 0x80000005, 0x900F0000,
        0x0000001F, 0x80010005, 0x900F0001,
        0x0000001F, 0x80020005, 0x900F0002,
        0x0000001F, 0x80030005, 0x900F0003,
        0x0000001F, 0x90000000, 0xA00F0800,
        0x0000001F, 0x90000000, 0xA00F0801,
        0x00000030, 0xF00F0000, 0x00000002, 0x00000000, 0x00000002, 0x00000000,
        0x00000002, 0x800F0000, 0x90250000, 0xA0E40009,
        0x00000005, 0x800F0001, 0x90D00000, 0xA0E40001,
        0x00000001, 0x800F0002, 0x90E40000,
        0x00000005, 0x800F0003, 0x90E40002, 0xA0E40007,
        0x00000001, 0x800F0004, 0x90F80002,
        0x0005005E, 0xB00F1000, 0x80D20001, 0x8B1D0003,
        0x0000001B, 0xF0E40800, 0xF0E40000,
        0x00000058, 0x800F0001, 0xA0E40006, 0xA0E40007, 0x8BE40004,
        0x0000000A, 0x801F0000, 0x80E40002, 0xABE40003,
        0x0004002D, 0xA0000004, 0xA0550004,
        0x0000001D,
        0x00000004, 0x800F0001, 0x80140000, 0xA0010000, 0x80E40001,
        0x00000001, 0x800F0800, 0x80E40001,
        0x00000001, 0x800F0801, 0x80E40002,
        0x0000FFFF},
       strategy2, true},
      // The same with a break out of a rep: the colouring refused the first attempt, code 3, and
      // the program of the retry differed (seed 0x5EED2217 index 131, shrunk under strategy 2).
      {"a post-loop phi of a rep with a break, whose register a value of the loop held",
       {0xFFFE0300,
        0x00000051, 0xA00F00C8, 0x3E800000, 0xBF800000, 0xBF780000, 0x3D400000,
        0x00000051, 0xA00F00C9, 0xBF440000, 0xBE880000, 0xBF800000, 0xBE300000,
        0x00000051, 0xA00F00CA, 0x3E000000, 0xBF300000, 0x3F780000, 0x3F640000,
        0x00000051, 0xA00F00CB, 0xBF1C0000, 0xBF480000, 0xBD400000, 0x3F540000,
        0x00000051, 0xA00F00CC, 0x00000000, 0x40400000, 0x40000000, 0x00000000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x0000001F, 0x80000000, 0xE00F0000,
        0x0000001F, 0x80000005, 0xE00F0001,
        0x0000001F, 0x80010005, 0xE00F0002,
        0x00000030, 0xF00F0000, 0x00000001, 0x00000001, 0x00000002, 0x00000000,
        0x00000030, 0xF00F0001, 0x00000003, 0x00000002, 0x00000001, 0x00000000,
        0x00000030, 0xF00F0002, 0x00000003, 0x00000008, 0x00000001, 0x00000000,
        0x00000005, 0x800F0000, 0x90E40000, 0xA0E40082,
        0x00000005, 0x800F0001, 0x90C40000, 0xA0E40023,
        0x00000001, 0x800F0002, 0x90BA0003,
        0x00000001, 0x800F0003, 0x90E40002,
        0x00000005, 0x800F0004, 0x90730003, 0xA0D60064,
        0x00000005, 0x800F0005, 0x90E40001, 0xA0E000A7,
        0x00000001, 0x800F0006, 0x90E40000,
        0x00000002, 0x800F0007, 0x902C0001, 0xA0E400C8,
        0x0000002E, 0xB0010000, 0xA0AA00CC,
        0x0006005E, 0xB00F1000, 0x81E40007, 0x80E40001,
        0x00000004, 0x800F0000, 0x81400004, 0x90C60000, 0x8B690001,
        0x00000026, 0xF0E40000,
        0x00000013, 0x800F0003, 0x90450003,
        0x0000000A, 0x800F0004, 0xA07620B3, 0xB0000000, 0xA07000BF,
        0x0000001A, 0xA0E41001, 0xE0E40802,
        0x00000027,
        0x00050029, 0xA0FF207D, 0xB0000000, 0x9B550002,
        0x00000026, 0xF0E40001,
        0x00000013, 0x800F0006, 0xA0E42074, 0xB0000000,
        0x10000005, 0x800F0007, 0xB0551000, 0x907A0000, 0xA047209F, 0xB0000000,
        0x0000002E, 0xB0010000, 0xA0AA00CC,
        0x0005002D, 0xA05500C8, 0xABFF002E,
        0x00000027,
        0x0000002A,
        0x0000002B,
        0x00000004, 0x800F0001, 0x805E0006, 0xA0E6004B, 0x80E40001,
        0x00000001, 0xE00F0000, 0x80E40001,
        0x00000002, 0xE00F0001, 0x80E40005, 0x80040000,
        0x00000002, 0xE00F0002, 0x80020007, 0x80E40007,
        0x0000001C,
        0x0000001E, 0xA0E41001,
        0x0000001C,
        0x0000FFFF},
       strategy2},
      // Strategy 2 copied a post-loop phi whose operand on the loop's exit is the header's phi in
      // the header's predecessors, from the header phi's register: ahead of the header phi's own
      // copy there, so it took the value from before the edge, and on the way in a value not yet
      // made (seed 0x5EED2217 index 266, shrunk under strategy 2; the mend also took away the
      // differences of indexes 250, 378 and 380 there and of seed 0x5EED0149 index 21).
      {"a post-loop phi of the header's phi",
       {0xFFFF0300,
        0x00000051, 0xA00F0008, 0xBEB00000, 0xBEF80000, 0x3F000000, 0x3ED80000,
        0x00000051, 0xA00F0009, 0x3F7C0000, 0xBEB80000, 0x3F300000, 0x3F3C0000,
        0x00000051, 0xA00F000A, 0x3F740000, 0x3F780000, 0xBEB80000, 0x3F4C0000,
        0x00000051, 0xA00F000B, 0xBF640000, 0x3F000000, 0xBF080000, 0x3EE80000,
        0x00000051, 0xA00F000C, 0x40400000, 0x40400000, 0x3F800000, 0x40400000,
        0x00000051, 0xA00F000D, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F000E, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x00000051, 0xA00F000F, 0x3F800000, 0x3F800000, 0x3F800000, 0x3F802000,
        0x0000001F, 0x80000005, 0x900F0000,
        0x0000001F, 0x80010005, 0x900F0001,
        0x0000001F, 0x80020005, 0x900F0002,
        0x0000001F, 0x80030005, 0x900F0003,
        0x0000001F, 0x90000000, 0xA00F0800,
        0x0000001F, 0x90000000, 0xA00F0801,
        0x00000030, 0xF00F0000, 0x00000004, 0x00000007, 0x00000000, 0x00000000,
        0x00000005, 0x800F0000, 0x90E40001, 0xA0E40005,
        0x00000002, 0x800F0001, 0x90E40003, 0xA02E000B,
        0x00000001, 0x800F0002, 0x90E40000,
        0x0002005E, 0xB00F1000, 0x8BE40001, 0x90E40002,
        0x0000001A, 0xA0E41001, 0xB0001000,
        0x00000019, 0xA0E41001,
        0x00000026, 0xF0E40000,
        0x00040029, 0xA0FF0003, 0x90AA0001,
        0x00000028, 0xE0E40802,
        0x00000017, 0x80170001, 0x80E40001, 0xA0E40002,
        0x00010029, 0x91AA0001, 0xA1AA0001,
        0x00000060, 0xB0001000,
        0x0000002B,
        0x0000002A,
        0x0000002B,
        0x0000002A,
        0x0000002B,
        0x00000027,
        0x00000001, 0x800F0800, 0x80E40000,
        0x00000001, 0x800F0801, 0x80E40001,
        0x0000001C,
        0x0000001E, 0xA0E41001,
        0x0000001C,
        0x0000001E, 0xA0E41002,
        0x0000001C,
        0x0000FFFF},
       strategy2, true},
      // Strategy 2 gathered a value at the end of an arm for a phi copy while the copy before it,
      // its source already in its phi's register, waited for the gathering: the save that broke
      // the wait took the register of the value the gathering still had to read (seed 0x5EED2217
      // index 40, shrunk under strategy 2; the same program was refused, code 3, on the kinds
      // without a difference: the reload of a value a partial write passes took the register of
      // the class the group had already joined).
      {"a save in front of the copies at the end of an arm",
       {0xFFFE0200,
        0x00000051, 0xA00F00C8, 0x3F780000, 0xBE500000, 0x3F2C0000, 0xBF280000,
        0x00000051, 0xA00F00C9, 0x3ED00000, 0x3F1C0000, 0xBE880000, 0x3EE80000,
        0x00000051, 0xA00F00CA, 0x3F700000, 0xBF500000, 0x3F6C0000, 0xBE880000,
        0x00000051, 0xA00F00CB, 0xBED80000, 0xBE700000, 0x3F640000, 0x3F700000,
        0x00000051, 0xA00F00CC, 0x40000000, 0x3F800000, 0x3F800000, 0x40400000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x00000030, 0xF00F0000, 0x00000001, 0x00000002, 0x00000000, 0x00000000,
        0x00000001, 0x800F0000, 0x90960002,
        0x00000001, 0x800F0001, 0x90E40001,
        0x00000001, 0x800F0002, 0x90E40000,
        0x00000002, 0x800F0003, 0x90E40003, 0xA09900C9,
        0x00000002, 0x800F0004, 0x90E40002, 0xA0AC00C8,
        0x00000005, 0x800F0005, 0x90E40000, 0xA0E40027,
        0x00000005, 0x800F0006, 0x90E40000, 0xA0E40071,
        0x00000005, 0x800F0007, 0x900E0002, 0xA0BD009F,
        0x00000002, 0x800F0008, 0x908E0001, 0xA01D00C8,
        0x00000002, 0x800F0009, 0x906D0003, 0xA0F600CB,
        0x00000005, 0x800F000A, 0x90DC0003, 0xA0E40043,
        0x00000002, 0x800F000B, 0x90E40001, 0xA0FF00CA,
        0x0000002E, 0xB0010000, 0xA0AA00CC,
        0x00000028, 0xE0E40803,
        0x00000003, 0x800B0002, 0x80E40007, 0x81550002,
        0x0000002B,
        0x0000000C, 0x800F0006, 0x90080003, 0xA0A5208D, 0xB0000000,
        0x00000009, 0x800F0003, 0x909A0000, 0xA0100042,
        0x0000001A, 0xA0E41001, 0xE0E40800,
        0x00000004, 0x800F0003, 0x80E40000, 0xA0F600BD, 0x80E40003,
        0x00000004, 0x800F0003, 0x80890004, 0xA0E40063, 0x80E40003,
        0x00000001, 0xC00F0000, 0x80E40003,
        0x00000002, 0xD00F0000, 0x807D0006, 0x80E4000A,
        0x00000002, 0xE00F0000, 0x80D90004, 0x80E40002,
        0x0000001C,
        0x0000001E, 0xA0E41001,
        0x00000003, 0x800F0002, 0x90A10000, 0x90290001,
        0x00000011, 0x800F000A, 0x80F1000A, 0x90E20000,
        0x00000025, 0x80010002, 0x90000000, 0xA0E400CD, 0xA0E400CE,
        0x0000001C,
        0x0000FFFF},
       strategy2},
      // Strategy 2 let the copies that gather a phi copy's source at the end of an arm go ahead of
      // the reload in front of the arm's first copy, which one of them reads (seed 0x5EED0149
      // index 8, shrunk under strategy 2).
      {"a gathering copy reads the reload in front of another phi copy",
       {0xFFFE0200,
        0x00000051, 0xA00F00C8, 0xBE400000, 0x3DA00000, 0x3EF80000, 0x3E200000,
        0x00000051, 0xA00F00C9, 0xBED00000, 0xBEA80000, 0xBF3C0000, 0xBF080000,
        0x00000051, 0xA00F00CA, 0x3F2C0000, 0x3DC00000, 0x3EF00000, 0x3E200000,
        0x00000051, 0xA00F00CB, 0xBE800000, 0xBDA00000, 0xBF7C0000, 0x3F5C0000,
        0x00000051, 0xA00F00CC, 0x40400000, 0x40400000, 0x40400000, 0x00000000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x00000030, 0xF00F0000, 0x00000003, 0x00000001, 0x00000001, 0x00000000,
        0x00000030, 0xF00F0001, 0x00000002, 0x00000004, 0x00000001, 0x00000000,
        0x00000030, 0xF00F0002, 0x00000004, 0x00000000, 0x00000000, 0x00000000,
        0x00000002, 0x800F0000, 0x90E40002, 0xA0E400C9,
        0x00000001, 0x800F0001, 0x90E40002,
        0x00000005, 0x800F0002, 0x90AC0001, 0xA0E400A3,
        0x00000002, 0x800F0003, 0x906C0001, 0xA0E400C8,
        0x00000002, 0x800F0004, 0x90E40001, 0xA0A500CA,
        0x0000002E, 0xB0010000, 0xA00000CC,
        0x00000026, 0xF0E40000,
        0x0000000E, 0x800F0000, 0xA05500AC,
        0x00000009, 0x800B0002, 0xA04000C2, 0xA02900CA,
        0x00000027,
        0x0000001B, 0xF0E40800, 0xF0E40001,
        0x00000028, 0xE0E40801,
        0x00000028, 0xE0E40800,
        0x0000000C, 0x80030002, 0x80AB0002, 0x90E40003,
        0x0000002B,
        0x0000002B,
        0x0000001D,
        0x00000011, 0x801F0001, 0xA0E4202D, 0xB0000000, 0x816F0000,
        0x00000001, 0x800F0000, 0x80E40003,
        0x00000028, 0xE0E40803,
        0x0000000A, 0x800F0000, 0xA1E4003F, 0xA0E40044,
        0x0000002A,
        0x0000001B, 0xF0E40800, 0xF0E40002,
        0x0000000A, 0x800D0003, 0x80E40001, 0xA073004C,
        0x0000001D,
        0x0000002B,
        0x00000004, 0x800F0003, 0x80E50002, 0xA0820060, 0x80E40003,
        0x00000001, 0xC00F0000, 0x80E40003,
        0x00000002, 0xD00F0000, 0x80300004, 0x80E40000,
        0x00000002, 0xE00F0000, 0x80180003, 0x80E40001,
        0x0000FFFF},
       strategy2},
      // Strategy 2 refused, code 3, to gather a source whose part a loop keeps in its register to
      // the loop's end (seed 0x5EED2217 index 287, shrunk under strategy 2; 18, 104, 107, 134, 149
      // and 345 were refused the same way).
      {"a source gathered beside what a loop keeps",
       {0xFFFF0300,
        0x00000051, 0xA00F0008, 0xBD800000, 0xBD000000, 0x3F680000, 0x3F1C0000,
        0x00000051, 0xA00F0009, 0xBF440000, 0x3F480000, 0x3EF00000, 0xBF640000,
        0x00000051, 0xA00F000A, 0x3EC80000, 0x3E400000, 0xBD800000, 0x3F280000,
        0x00000051, 0xA00F000B, 0xBF740000, 0xBED00000, 0xBED80000, 0x3EC00000,
        0x00000051, 0xA00F000C, 0x00000000, 0x00000000, 0x3F800000, 0x40400000,
        0x00000051, 0xA00F000D, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F000E, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x00000051, 0xA00F000F, 0x3F800000, 0x3F800000, 0x3F800000, 0x3F802000,
        0x0000001F, 0x80000005, 0x900F0000,
        0x0000001F, 0x80010005, 0x900F0001,
        0x0000001F, 0x80020005, 0x900F0002,
        0x0000001F, 0x80030005, 0x900F0003,
        0x0000001F, 0x90000000, 0xA00F0800,
        0x0000001F, 0x90000000, 0xA00F0801,
        0x00000030, 0xF00F0000, 0x00000002, 0x00000008, 0x00000001, 0x00000000,
        0x00000005, 0x800F0000, 0x90E40001, 0xA04B0001,
        0x00000005, 0x800F0001, 0x90FE0003, 0xA0E40004,
        0x00000002, 0x800F0002, 0x90E40003, 0xA069000A,
        0x00000001, 0x800F0003, 0x90970001,
        0x00000002, 0x800F0004, 0x90C30003, 0xA0840009,
        0x00000001, 0x800F0005, 0x90E40000,
        0x00000001, 0x800F0006, 0x90400000,
        0x00000005, 0x800F0007, 0x90E40001, 0xA0E40003,
        0x00000001, 0x800F0008, 0x90E40002,
        0x00000005, 0x800F0009, 0x90B10002, 0xA0E40007,
        0x00000001, 0x800F000A, 0x90E40003,
        0x00000001, 0x800F000B, 0x90E40002,
        0x00000002, 0x800F000C, 0x90E40000, 0xA0E4000B,
        0x0002005E, 0xB00F1000, 0x800D0008, 0x80E4000A,
        0x00000019, 0xA0E41001,
        0x00000025, 0x80010000, 0x81FF000A,
        0x00000026, 0xF0E40000,
        0x00000028, 0xE0E40803,
        0x0000001A, 0xA0E41001, 0xE0E40801,
        0x0000002A,
        0x0000002B,
        0x0002002D, 0xA0AA0002, 0xA0FF000B,
        0x00000027,
        0x00000004, 0x800F0002, 0x80E40000, 0xA0660000, 0x80E40002,
        0x00000001, 0x800F0800, 0x80E40002,
        0x00000001, 0x800F0801, 0x80E40003,
        0x0000001C,
        0x0000001E, 0xA0E41001,
        0x00000023, 0x800F0000, 0xA0E40003,
        0x0000001C,
        0x0000FFFF},
       strategy2, true},
      // Strategy 2 read a partial write's older part through a trailing source listed after it:
      // the scheduler put both in one group, the later lane first, and the direct allocator
      // lost the older write's component (seed 0x5EED231A index 5209, shrunk under strategy 2).
      {"a partial write beside the older write it ties",
       {0xFFFE0300,
        0x00000051, 0xA00F00C8, 0x3F000000, 0xBDA00000, 0x3E300000, 0xBF480000,
        0x00000051, 0xA00F00C9, 0xBF5C0000, 0xBE880000, 0x3EE80000, 0xBF600000,
        0x00000051, 0xA00F00CA, 0x3E000000, 0xBE300000, 0x3D400000, 0x3E700000,
        0x00000051, 0xA00F00CB, 0x3C800000, 0xBF080000, 0xBE900000, 0x3EA80000,
        0x00000051, 0xA00F00CC, 0x00000000, 0x40400000, 0x40400000, 0x00000000,
        0x00000051, 0xA00F00CD, 0xB5D00D01, 0xB7B60B61, 0x3B2AAAAB, 0x39888889,
        0x00000051, 0xA00F00CE, 0xBCAAAAAB, 0xBE000000, 0x3F800000, 0x3F000000,
        0x0000001F, 0x80000000, 0x900F0000,
        0x0000001F, 0x80000003, 0x900F0001,
        0x0000001F, 0x80000005, 0x900F0002,
        0x0000001F, 0x8000000A, 0x900F0003,
        0x0000001F, 0x80000000, 0xE00F0000,
        0x0000001F, 0x80000005, 0xE00F0001,
        0x0000001F, 0x80010005, 0xE00F0002,
        0x0000001F, 0x80020005, 0xE00F0003,
        0x00000030, 0xF00F0000, 0x00000002, 0x00000001, 0x00000002, 0x00000000,
        0x00000030, 0xF00F0001, 0x00000001, 0x00000000, 0x00000002, 0x00000000,
        0x00000030, 0xF00F0002, 0x00000003, 0x00000000, 0x00000001, 0x00000000,
        0x00000030, 0xF00F0003, 0x00000003, 0x00000003, 0x00000002, 0x00000000,
        0x00000005, 0x800F0000, 0x90E40002, 0xA0E40058,
        0x00000005, 0x800F0001, 0x90E40003, 0xA0E4008B,
        0x00000001, 0x800F0002, 0x90EB0002,
        0x00000001, 0x800F0004, 0x90CF0000,
        0x00000005, 0x800F0005, 0x90E40003, 0xA081002E,
        0x00000002, 0x800F000B, 0x90370002, 0xA0F000CB,
        0x00000001, 0x800F000E, 0x90E40002,
        0x00000005, 0x800F0010, 0x90140000, 0xA0E40021,
        0x00000005, 0x800F0012, 0x90E40003, 0xA092008F,
        0x0000002E, 0xB0010000, 0xA0550097,
        0x0002005E, 0xB00F1000, 0x90E40003, 0xA0922091, 0xB0000000,
        0x10000001, 0x800F0002, 0xB0E41000, 0x80E40001,
        0x0000002E, 0xB0010000, 0xA055005E,
        0x00000005, 0x800D0005, 0xA0D30080, 0x80E40010,
        0x00000011, 0x800F0010, 0xA0202067, 0xB0000000, 0x80D5000E,
        0x00000028, 0xB0AA1000,
        0x00000011, 0x800F0005, 0x907D0000, 0xA1C5002C,
        0x0000002B,
        0x00000004, 0x800F0012, 0x80CF0002, 0xA0E4007B, 0x80E40012,
        0x00000004, 0x800F0012, 0x80E40010, 0xA02C0028, 0x80E40012,
        0x00000001, 0xE00F0000, 0x80E40012,
        0x00000002, 0xE00F0001, 0x8086000B, 0x80F00000,
        0x00000002, 0xE00F0002, 0x802B0004, 0x80E40005,
        0x00000002, 0xE00F0003, 0x80040002, 0x80E40004,
        0x0000FFFF},
       strategy2},
      // One group reads the move of t2 in two sources: through the partial log of r4.w, which
      // leaves x, y and z in the move's register beside its w, and beside other neighbours, for
      // which the move's components came back from their slot. That reload took them from the
      // register the first source reads them in, and no value held what it read: the walk refused
      // the program, code 3 on every kind (seed 0x5EED2217 index 33, shrunk under strategy 2).
      {"an element two sources of one group read beside different neighbours",
       Asm(PsVersion(2, 0))(kOpDef, {D(c(8)), F(0.546875f), F(0.65625f), F(0.25f), F(1)})
           (kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(2))})
           (kOpDcl, {DclSampler(kTexType2D), D(s(1))})(kOpAdd, {D(r(0)), S(t(0)), S(c(8))})
           (kOpMov, {D(r(4)), S(t(2))})(kOpLog, {D(r(4), "w"), S(t(2), "w")})
           (kOpTex | kInstrTexldBias, {D(r(0)), S(t(2)), S(s(1))})(kOpMad, {D(r(4)), S(r(0)), S(c(2)), S(r(4))})
           (kOpMov, {D(oC(0)), S(r(4))}).End(),
       strategy2, true},
      // The copy of a post-loop phi at the break takes the register of the phi's class, which is
      // not live in that block before it: the colouring gave the register to a value defined
      // ahead of the copy and live across it, and refused the program, code 3 on every kind
      // (seed 0x5EED2217 indexes 251 and 252, shrunk under strategy 2).
      {"a definition ahead of a post-loop phi that takes its operand's register",
       Asm(PsVersion(3, 0))(kOpDefi, {D(i(0)), 3, 4, 0, 0})(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})
           (kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(1))})(kOpDcl, {Dcl(kUsageTexCoord, 3), D(v(3))})
           (kOpAdd, {D(r(2)), S(v(0)), S(c(11), "xzyz")})(kOpMov, {D(r(5)), S(v(1))})
           (kOpMov, {D(r(8)), S(v(1), "zxwx")})(kOpMov, {D(r(9)), S(v(0), "wyxy")})
           (kOpSetp | kCmpGe << 16, {D(p0), S(r(2)), S(c(3))})
           (kOpIfc | kCmpGt << 16, {S(v(0), "w"), S(v(3), "y", kModNeg)})(kOpLoop, {S(aL), S(i(0))})
           (kOpIf, {S(p0, "x")})(kOpIf, {S(b(3))})(kOpMul, {D(r(5)), S(c(3), "zzww"), S(v(0), "xyzw", kModAbs)})
           (kOpAbs, {D(r(2)), S(v(0), "xwwz")})(kOpBreak)(kOpEndIf)(kOpElse)(kOpEndIf)(kOpEndLoop)(kOpElse)
           (kOpEndIf)(kOpMad, {D(r(8)), S(r(2), "zyyz"), S(c(6)), S(r(8))})
           (kOpMad, {D(r(8)), S(r(5), "yxyw"), S(c(1)), S(r(8))})(kOpMov, {D(oC(0)), S(r(8))})
           (kOpMov, {D(oC(1)), S(r(9))}).End(),
       strategy2, true},
      // r4 and r5 are one value (moves of t0). The sincos writes r5.x and r5.y apart; between them
      // the mul of r4.xy had r4's z and w come back from their slot into a register of its own.
      // The sin write passes the cos write's x from one register and z and w from the reload's:
      // no one register held them and the walk refused the program, code 3 on kinds 8 and 10-12
      // (seed 0x5EED2217 index 36, shrunk under strategy 2).
      {"a partial write passing components that a write of its group had gathered beside its own",
       Asm(PsVersion(2, 0))(kOpDef, {D(c(10)), F(-0.859375f), F(0.828125f), F(0.09375f), F(-0.078125f)})
           (kOpDef, {D(c(13)), F(-1.5501e-06f), F(-2.17014e-05f), F(0.00260417f), F(0.000260417f)})
           (kOpDef, {D(c(14)), F(-0.0208333f), F(-0.125f), F(1), F(0.5f)})
           (kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {kParamTokenBit, D(t(2))})(kOpDcl, {kParamTokenBit, D(t(3))})
           (kOpMov, {D(r(0)), S(t(3))})(kOpMov, {D(r(2)), S(t(3), "yzxx")})(kOpMov, {D(r(3)), S(t(3), "wwxw")})
           (kOpMov, {D(r(4)), S(t(0))})(kOpMov, {D(r(5)), S(t(0))})(kOpMul, {D(r(7)), S(t(3)), S(c(7))})
           (kOpSinCos, {D(r(5), "xy"), S(r(4), "yyyy"), S(c(13)), S(c(14))})
           (kOpMul, {D(r(7), "xw"), S(r(4), "xwxy"), S(t(0), "wywx", kModNeg)})
           (kOpMul, {D(r(4), "xy"), S(t(3), "zzzx", kModNeg), S(t(2), "zxwy", kModNeg)})
           (kOpCmp, {D(r(2)), S(c(10)), S(t(2)), S(r(0))})(kOpFrc, {D(r(0)), S(r(4), "wxwy", kModNeg)})
           (kOpMad, {D(r(2)), S(r(0), "yxyz"), S(c(0)), S(r(2))})(kOpMad, {D(r(2)), S(r(4), "zwwy"), S(c(0)), S(r(2))})
           (kOpMad, {D(r(2)), S(r(5)), S(c(1)), S(r(2))})(kOpMad, {D(r(2)), S(r(7)), S(c(3)), S(r(2))})
           (kOpMov, {D(oC(0)), S(r(2))})(kOpMov, {D(oC(1)), S(r(3))}).End(),
       strategy2, true},
  };
  for (const auto& row : rows)
    for (ULONG kind = 5; kind <= row.lastKind; ++kind) {
      const Outcome o = difftest::Compare(row.tokens, row.pixel, kind, row.options, 0x5EED0000u + kind);
      EXPECT_EQ(o.kind, Outcome::kSame) << row.what << " on kind " << kind << ": " << o.text;
    }
}

}  // namespace

