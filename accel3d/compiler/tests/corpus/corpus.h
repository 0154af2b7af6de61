// Hand-written Direct3D shaders of the kinds applications send, kept as shader tokens: transform
// and lighting, skinning, fog, displacement, texture combine, environment specular with a discard,
// a biased sample, per-pixel lighting and a shader with loops and branches, in 1.x, 2.0 and 3.0
// forms; then generated 3.0 shaders of growing size (straight-line arithmetic over many live values,
// texture-heavy pixel shaders, chains of branches, nested loops), up to about 2,000 IL
// instructions. The compiler's tests translate them to IL with the translators and then to IR;
// later stages add to the list.
#pragma once

#include <vector>

#include "il/il_translate.h"
#include "shader_asm.h"

namespace corpus {

using namespace asmt;

struct Shader {
  const char* name;
  uint32_t ilInstructions;  // what the translators make of it
  bool pixel;
  std::vector<DWORD> tokens;
};

// A fixed sequence of operand choices: the generated shaders are the same on every run.
struct Pick {
  uint32_t state;
  uint32_t operator()(uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 16) % n;
  }
};

// Every temporary written first, then mixed step by step, then all summed: they stay live together.
inline std::vector<DWORD> Arithmetic(uint32_t temps, uint32_t steps, uint32_t seed) {
  Asm a(VsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
   (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))});
  for (uint32_t t = 0; t < temps; ++t) a(kOpMad, {D(r(t)), S(v(t % 2)), S(c(t)), S(c(t + 1))});
  Pick pick{seed};
  const char* swizzles[] = {"xyzw", "yzwx", "xxxx", "wzyx"};
  for (uint32_t k = 0; k < steps; ++k) {
    const DWORD x = pick(temps), y = pick(temps), z = pick(temps), k4 = 32 + pick(64);
    switch (pick(4)) {
      case 0: a(kOpMad, {D(r(x)), S(r(y), swizzles[pick(4)]), S(r(z)), S(c(k4))}); break;
      case 1: a(kOpMul, {D(r(x), pick(2) ? "xy" : "xyzw"), S(r(y)), S(c(k4))}); break;
      case 2: a(kOpAdd, {D(r(x)), S(r(y)), S(r(z), swizzles[pick(4)])}); break;
      default: a(kOpDp4, {D(r(x), "w"), S(r(y)), S(r(z))}); break;
    }
  }
  for (uint32_t t = 1; t < temps; ++t) a(kOpAdd, {D(r(0)), S(r(0)), S(r(t))});
  a(kOpM4x4, {D(o(0)), S(r(0)), S(c(0))})(kOpMov, {D(o(1)), S(r(temps > 1 ? 1 : 0))});
  return a.End();
}

// Coordinates sampled from eight textures, then dependent reads through the results.
inline std::vector<DWORD> TextureHeavy(uint32_t rounds, uint32_t seed) {
  Asm a(PsVersion(3, 0));
  for (DWORD k = 0; k < 8; ++k)
    a(kOpDcl, {Dcl(kUsageTexCoord, k), D(v(k), "xy")})(kOpDcl, {DclSampler(kTexType2D), D(s(k))});
  for (DWORD k = 0; k < 8; ++k) a(kOpTex, {D(r(k)), S(v(k)), S(s(k))});
  Pick pick{seed};
  for (uint32_t k = 0; k < rounds; ++k) {
    const DWORD x = 8 + k % 8, y = pick(8 + (k < 8 ? k : 8)), z = pick(8);
    a(kOpMad, {D(r(x)), S(r(y)), S(c(pick(8))), S(r(z))});
    a(kOpTex, {D(r(z)), S(r(x)), S(s(pick(8)))});
    a(kOpMul, {D(r(y)), S(r(y)), S(r(z))});
  }
  for (DWORD k = 1; k < 16; ++k) a(kOpAdd, {D(r(0)), S(r(0)), S(r(k))});
  a(kOpMov, {D(oC(0)), S(r(0))});
  return a.End();
}

// A chain of compare-and-branch regions, each arm rewriting a few of the temporaries.
inline std::vector<DWORD> Branches(uint32_t temps, uint32_t regions, uint32_t seed) {
  Asm a(VsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsagePosition), D(o(0))})
   (kOpDcl, {Dcl(kUsageColor), D(o(1))});
  for (uint32_t t = 0; t < temps; ++t) a(kOpMul, {D(r(t)), S(v(0)), S(c(t))});
  Pick pick{seed};
  for (uint32_t k = 0; k < regions; ++k) {
    const DWORD x = pick(temps), y = pick(temps), z = pick(temps);
    a(kOpIfc | kCmpGt << 16, {S(r(x), "x"), S(c(40 + pick(16)), "y")});
    a(kOpMad, {D(r(y)), S(r(x)), S(c(60 + pick(16))), S(r(z))});
    a(kOpAdd, {D(r(z)), S(r(z)), S(r(y))});
    a(kOpElse);
    a(kOpMul, {D(r(y)), S(r(y)), S(r(z))});
    a(kOpEndIf);
  }
  for (uint32_t t = 1; t < temps; ++t) a(kOpAdd, {D(r(0)), S(r(0)), S(r(t))});
  a(kOpM4x4, {D(o(0)), S(r(0)), S(c(0))})(kOpMov, {D(o(1)), S(r(1))});
  return a.End();
}

// Counted loops, each with a repeat inside, reading relative constants through the loop counter.
inline std::vector<DWORD> Loops(uint32_t temps, uint32_t loops, uint32_t body, uint32_t seed) {
  Asm a(VsVersion(3, 0));
  a(kOpDefi, {D(i(0)), 4, 0, 1, 0})(kOpDefi, {D(i(1)), 3, 0, 0, 0})
   (kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))})
   (kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))});
  for (uint32_t t = 0; t < temps; ++t) a(kOpMad, {D(r(t)), S(v(t % 2)), S(c(t)), S(c(t + 8))});
  Pick pick{seed};
  for (uint32_t k = 0; k < loops; ++k) {
    a(kOpLoop, {S(aL), S(i(0))});
    for (uint32_t j = 0; j < body; ++j) {
      const DWORD x = pick(temps), y = pick(temps);
      a(kOpMad, {D(r(x)), S(r(y)), Rel(S(c(20 + pick(40)))), S(aL, "x"), S(r(x))});
    }
    a(kOpRep, {S(i(1))});
    for (uint32_t j = 0; j < body; ++j) {
      const DWORD x = pick(temps), y = pick(temps);
      a(kOpAdd, {D(r(x)), S(r(x)), S(r(y), "yzwx")});
    }
    a(kOpEndRep);
    a(kOpEndLoop);
  }
  for (uint32_t t = 1; t < temps; ++t) a(kOpAdd, {D(r(0)), S(r(0)), S(r(t))});
  a(kOpM4x4, {D(o(0)), S(r(0)), S(c(0))})(kOpMov, {D(o(1)), S(r(1))});
  return a.End();
}

inline std::vector<Shader> All() {
  const DWORD vs11 = VsVersion(1, 1), vs20 = VsVersion(2, 0), vs30 = VsVersion(3, 0);
  const DWORD ps11 = PsVersion(1, 1), ps14 = PsVersion(1, 4), ps20 = PsVersion(2, 0), ps30 = PsVersion(3, 0);
  const DWORD neg = kModNeg;
  std::vector<Shader> all;

  // Transform, a normalised normal, one directional light through lit, and a texture coordinate.
  all.push_back({"vs11 transform and lighting", 13, false,
                 Asm(vs11)
                     (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpDcl, {Dcl(kUsageNormal), D(v(1))})
                     (kOpDcl, {Dcl(kUsageTexCoord), D(v(2))})
                     (kOpM4x4, {D(oPos), S(v(0)), S(c(0))})
                     (kOpDp3, {D(r(0), "x"), S(v(1)), S(v(1))})
                     (kOpRsq, {D(r(0), "x"), S(r(0), "x")})
                     (kOpMul, {D(r(0)), S(v(1)), S(r(0), "x")})
                     (kOpDp3, {D(r(1), "x"), S(r(0)), S(c(4))})
                     (kOpMov, {D(r(1), "w"), S(c(5), "w")})
                     (kOpLit, {D(r(2)), S(r(1))})
                     (kOpMad, {D(oD(0)), S(r(2), "y"), S(c(6)), S(c(7))})
                     (kOpMov, {D(oT(0), "xy"), S(v(2))})
                     .End()});

  // Two-bone skinning through the address register.
  all.push_back({"vs20 skinning", 13, false,
                 Asm(vs20)
                     (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpDcl, {Dcl(kUsageBlendWeight), D(v(1))})
                     (kOpDcl, {Dcl(kUsageBlendIndices), D(v(2))})
                     (kOpMova, {D(a0, "x"), S(v(2), "x")})
                     (kOpM4x3, {D(r(0), "xyz"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
                     (kOpMova, {D(a0, "x"), S(v(2), "y")})
                     (kOpM4x3, {D(r(1), "xyz"), S(v(0)), Rel(S(c(10))), S(a0, "x")})
                     (kOpAdd, {D(r(2), "x"), S(v(1), "x", neg), S(c(4), "x")})
                     (kOpMul, {D(r(1), "xyz"), S(r(1)), S(r(2), "x")})
                     (kOpMad, {D(r(0), "xyz"), S(r(0)), S(v(1), "x"), S(r(1))})
                     (kOpMov, {D(r(0), "w"), S(c(4), "x")})
                     (kOpM4x4, {D(oPos), S(r(0)), S(c(0))})
                     .End()});

  // Linear and exponential fog factors from the eye-space depth.
  all.push_back({"vs11 fog", 9, false,
                 Asm(vs11)
                     (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpM4x4, {D(oPos), S(v(0)), S(c(0))})
                     (kOpDp4, {D(r(0), "z"), S(v(0)), S(c(6))})
                     (kOpMad, {D(r(1), "x"), S(r(0), "z"), S(c(8), "x"), S(c(8), "y")})
                     (kOpMul, {D(r(1), "y"), S(r(0), "z"), S(c(8), "z")})
                     (kOpExpp, {D(r(2), "y"), S(r(1), "y", neg)})
                     (kOpMin, {D(r(1), "x"), S(r(1), "x"), S(r(2), "y")})
                     (kOpMax, {D(oFog, "x"), S(r(1), "x"), S(c(8), "w")})
                     .End()});

  // A counted loop over lights and a branch on a boolean constant and on a compare.
  auto loops = [&](DWORD version) {
    Asm a(version);
    a(kOpDefi, {D(i(0)), 3, 0, 1, 0})(kOpDcl, {Dcl(kUsagePosition), D(v(0))})(kOpDcl, {Dcl(kUsageNormal), D(v(1))});
    if (version == vs30) a(kOpDcl, {Dcl(kUsagePosition), D(o(0))})(kOpDcl, {Dcl(kUsageColor), D(o(1))});
    a(kOpM4x4, {D(version == vs30 ? o(0) : oPos), S(v(0)), S(c(0))})
     (kOpMov, {D(r(0)), S(c(4))})
     (kOpLoop, {S(aL), S(i(0))})
       (kOpDp3, {D(r(1), "x"), S(v(1)), Rel(S(c(10))), S(aL, "x")})
       (kOpMax, {D(r(1), "x"), S(r(1), "x"), S(c(4), "x")})
       (kOpMad, {D(r(0)), S(r(1), "x"), Rel(S(c(20))), S(aL, "x"), S(r(0))})
     (kOpEndLoop)
     (kOpIf, {S(b(0))})
       (kOpMul, {D(r(0)), S(r(0)), S(c(5))})
     (kOpElse)
       (kOpAdd, {D(r(0)), S(r(0)), S(c(6))})
     (kOpEndIf)
     (kOpIfc | kCmpGt << 16, {S(r(0), "w"), S(c(4), "w")})
       (kOpMov, {D(r(0), "w"), S(c(4), "w")})
     (kOpEndIf)
     (kOpMov, {D(version == vs30 ? o(1) : oD(0)), S(r(0))});
    return a.End();
  };
  all.push_back({"vs20 loops and ifs", 20, false, loops(vs20)});
  all.push_back({"vs30 loops and ifs", 22, false, loops(vs30)});

  // Displacement by a texture read at an explicit level, and a biased pixel sample: both reach IL 94
  // with the coordinate as its two sources.
  all.push_back({"vs30 displacement", 8, false,
                 Asm(vs30)
                     (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpDcl, {Dcl(kUsageTexCoord), D(v(1))})
                     (kOpDcl, {Dcl(kUsagePosition), D(o(0))})
                     (kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTexLdl, {D(r(0)), S(v(1)), S(s(0))})
                     (kOpMad, {D(r(1)), S(r(0), "x"), S(c(8)), S(v(0))})
                     (kOpM4x4, {D(o(0)), S(r(1)), S(c(0))})
                     .End()});
  all.push_back({"ps20 biased sample", 7, true,
                 Asm(ps20)
                     (kOpDcl, {kParamTokenBit, D(t(0))})
                     (kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTex | kInstrTexldBias, {D(r(0)), S(t(0)), S(s(0))})
                     (kOpMov, {D(oC(0)), S(r(0))})
                     .End()});

  // Two textures modulated, blended with the diffuse colour.
  all.push_back({"ps11 texture combine", 14, true,
                 Asm(ps11)
                     (kOpTex, {D(t(0))})
                     (kOpTex, {D(t(1))})
                     (kOpMul, {D(r(0)), S(t(0)), S(t(1))})
                     (kOpLrp, {D(r(0)), S(v(0)), S(r(0)), S(t(0))})
                     (kOpAdd, {D(r(0), "xyz"), S(r(0)), S(v(1))})
                     .End()});
  all.push_back({"ps14 texture combine", 12, true,
                 Asm(ps14)
                     (kOpTex, {D(r(0)), S(t(0))})
                     (kOpTex, {D(r(1)), S(t(1))})
                     (kOpMul, {D(r(0)), S(r(0)), S(r(1))})
                     (kOpMad, {D(r(0)), S(r(0)), S(v(0)), S(c(0))})
                     .End()});

  // An environment-mapped specular through the 3x3 matrix instructions, with a discard.
  all.push_back({"ps11 environment specular", 18, true,
                 Asm(ps11)
                     (kOpTex, {D(t(0))})
                     (kOpTexM3x3Pad, {D(t(1)), S(t(0))})
                     (kOpTexM3x3Pad, {D(t(2)), S(t(0))})
                     (kOpTexM3x3Spec, {D(t(3)), S(t(0)), S(c(0))})
                     (kOpTexKill, {D(t(1))})
                     (kOpMul, {D(r(0)), S(t(3)), S(v(0))})
                     .End()});

  // A normal map against an interpolated light vector.
  auto perPixel = [&](DWORD version) {
    Asm a(version);
    a(kOpDef, {D(c(0)), F(2.0f), F(1.0f), F(0.0f), F(16.0f)});
    if (version == ps30) {
      a(kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0), "xy")})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(1), "xyz")});
    } else {
      a(kOpDcl, {kParamTokenBit, D(t(0), "xy")})(kOpDcl, {kParamTokenBit, D(t(1), "xyz")});
    }
    const R tc0 = version == ps30 ? v(0) : t(0), tc1 = version == ps30 ? v(1) : t(1);
    a(kOpDcl, {DclSampler(kTexType2D), D(s(0))})
     (kOpTex, {D(r(0)), S(tc0), S(s(0))})
     (kOpMad, {D(r(0)), S(r(0)), S(c(0), "x"), S(c(0), "y", neg)})
     (kOpNrm, {D(r(1), "xyz"), S(tc1)})
     (kOpDp3, {D(r(2), "x", kDstSaturate), S(r(0)), S(r(1))})
     (kOpPow, {D(r(2), "y"), S(r(2), "x"), S(c(0), "w")})
     (kOpMad, {D(r(3)), S(r(2), "x"), S(c(1)), S(r(2), "y")})
     (kOpMov, {D(oC(0)), S(r(3))});
    return a.End();
  };
  all.push_back({"ps20 per-pixel lighting", 13, true, perPixel(ps20)});
  all.push_back({"ps30 per-pixel lighting", 13, true, perPixel(ps30)});

  all.push_back({"vs30 arithmetic, 8 live", 42, false, Arithmetic(8, 20, 1)});
  all.push_back({"vs30 arithmetic, 16 live", 128, false, Arithmetic(16, 90, 2)});
  all.push_back({"vs30 arithmetic, 24 live", 354, false, Arithmetic(24, 300, 3)});
  all.push_back({"vs30 arithmetic, 32 live", 2000, false, Arithmetic(32, 1930, 4)});
  all.push_back({"ps30 texture-heavy", 79, true, TextureHeavy(12, 5)});
  all.push_back({"ps30 texture-heavy, long", 493, true, TextureHeavy(150, 6)});
  all.push_back({"vs30 branches", 93, false, Branches(8, 12, 7)});
  all.push_back({"vs30 branches, long", 937, false, Branches(16, 150, 8)});
  all.push_back({"vs30 nested loops", 48, false, Loops(8, 2, 4, 9)});
  all.push_back({"vs30 nested loops, long", 568, false, Loops(16, 12, 20, 10)});
  return all;
}

// Outside the corpus: a vertex shader whose subroutine has two callers and is too long to copy
// into them, so that the IR build keeps it when the reader does not inline calls.
inline Shader TwoCalls() {
  return {"vs20 two calls", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpDcl, {Dcl(kUsageNormal), D(v(1))})
              (kOpMul, {D(r(0)), S(v(0)), S(c(8))})
              (kOpMov, {D(r(1)), S(v(1))})
              (kOpCall, {S(l(1))})
              (kOpMul, {D(r(0)), S(r(0)), S(c(9))})
              (kOpCall, {S(l(1))})
              (kOpM4x4, {D(oPos), S(r(0)), S(c(0))})
              (kOpMov, {D(oD(0)), S(r(1))})
              (kOpRet)
              (kOpLabel, {S(l(1))})
              (kOpMad, {D(r(0)), S(r(0)), S(c(10)), S(r(1))})
              (kOpDp3, {D(r(1), "x"), S(r(0)), S(c(11))})
              (kOpAdd, {D(r(1), "yzw"), S(r(1)), S(c(12))})
              (kOpMul, {D(r(0), "xy"), S(r(0)), S(r(1), "x")})
              (kOpMad, {D(r(1)), S(r(1)), S(c(13)), S(r(0))})
              (kOpAdd, {D(r(0), "zw"), S(r(0)), S(r(1))})
              (kOpMul, {D(r(1), "yz"), S(r(1)), S(c(14))})
              (kOpRet)
              .End()};
}

// Outside the corpus: a vertex shader whose subroutine calls itself.
inline Shader SelfCall() {
  return {"vs20 self call", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpMov, {D(r(0)), S(v(0))})
              (kOpCall, {S(l(1))})
              (kOpM4x4, {D(oPos), S(r(0)), S(c(0))})
              (kOpRet)
              (kOpLabel, {S(l(1))})
              (kOpMad, {D(r(0)), S(r(0)), S(c(8)), S(c(9))})
              (kOpCall, {S(l(1))})
              (kOpRet)
              .End()};
}

// The shader's IL as the layers translate it: true when the translation succeeds.
inline bool TranslateToIl(const Shader& sh, asmt::Buffer* il) {
  DWORD ok = 0;
  if (sh.pixel) {
    IlPsState state{};
    ok = dIlTranslatePixelShader(ULONG(sh.tokens.size() * 4), sh.tokens.data(), &state, &il->b) == IL_PS_OK;
  } else {
    IlVsOptions options{};
    IlShaderCode code{ULONG(sh.tokens.size() * 4), sh.tokens.data()};
    ok = dIlTranslateVertexShader(&code, &options, &il->b);
  }
  return ok == 1;
}

}  // namespace corpus
