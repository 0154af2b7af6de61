// Hand-written Direct3D shaders of the kinds applications send, kept as shader tokens: transform
// and lighting, skinning, fog, displacement, texture combine, environment specular with a discard,
// a biased sample, per-pixel lighting and a shader with loops and branches, in 1.x, 2.0 and 3.0
// forms. The compiler's tests translate them to IL with the
// translators and then to IR; later stages add to the list.
#pragma once

#include <vector>

#include "shader_asm.h"

namespace corpus {

using namespace asmt;

struct Shader {
  const char* name;
  bool pixel;
  std::vector<DWORD> tokens;
};

inline std::vector<Shader> All() {
  const DWORD vs11 = VsVersion(1, 1), vs20 = VsVersion(2, 0), vs30 = VsVersion(3, 0);
  const DWORD ps11 = PsVersion(1, 1), ps14 = PsVersion(1, 4), ps20 = PsVersion(2, 0), ps30 = PsVersion(3, 0);
  const DWORD neg = kModNeg;
  std::vector<Shader> all;

  // Transform, a normalised normal, one directional light through lit, and a texture coordinate.
  all.push_back({"vs11 transform and lighting", false,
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
  all.push_back({"vs20 skinning", false,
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
  all.push_back({"vs11 fog", false,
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
  all.push_back({"vs20 loops and ifs", false, loops(vs20)});
  all.push_back({"vs30 loops and ifs", false, loops(vs30)});

  // Displacement by a texture read at an explicit level, and a biased pixel sample: both reach IL 94
  // with the coordinate as its two sources.
  all.push_back({"vs30 displacement", false,
                 Asm(vs30)
                     (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                     (kOpDcl, {Dcl(kUsageTexCoord), D(v(1))})
                     (kOpDcl, {Dcl(kUsagePosition), D(o(0))})
                     (kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTexLdl, {D(r(0)), S(v(1)), S(s(0))})
                     (kOpMad, {D(r(1)), S(r(0), "x"), S(c(8)), S(v(0))})
                     (kOpM4x4, {D(o(0)), S(r(1)), S(c(0))})
                     .End()});
  all.push_back({"ps20 biased sample", true,
                 Asm(ps20)
                     (kOpDcl, {kParamTokenBit, D(t(0))})
                     (kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                     (kOpTex | kInstrTexldBias, {D(r(0)), S(t(0)), S(s(0))})
                     (kOpMov, {D(oC(0)), S(r(0))})
                     .End()});

  // Two textures modulated, blended with the diffuse colour.
  all.push_back({"ps11 texture combine", true,
                 Asm(ps11)
                     (kOpTex, {D(t(0))})
                     (kOpTex, {D(t(1))})
                     (kOpMul, {D(r(0)), S(t(0)), S(t(1))})
                     (kOpLrp, {D(r(0)), S(v(0)), S(r(0)), S(t(0))})
                     (kOpAdd, {D(r(0), "xyz"), S(r(0)), S(v(1))})
                     .End()});
  all.push_back({"ps14 texture combine", true,
                 Asm(ps14)
                     (kOpTex, {D(r(0)), S(t(0))})
                     (kOpTex, {D(r(1)), S(t(1))})
                     (kOpMul, {D(r(0)), S(r(0)), S(r(1))})
                     (kOpMad, {D(r(0)), S(r(0)), S(v(0)), S(c(0))})
                     .End()});

  // An environment-mapped specular through the 3x3 matrix instructions, with a discard.
  all.push_back({"ps11 environment specular", true,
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
  all.push_back({"ps20 per-pixel lighting", true, perPixel(ps20)});
  all.push_back({"ps30 per-pixel lighting", true, perPixel(ps30)});
  return all;
}

}  // namespace corpus
