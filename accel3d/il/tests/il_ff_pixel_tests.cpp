// Fixed-function pixel programs: the stage cascade read back as IL, one line per instruction, with the
// declarations in front of the body.
#include <gtest/gtest.h>

#include <cstring>

#include "il/il_fixed_pixel.h"
#include "shader_asm.h"

namespace {

using Lines = std::vector<std::string>;

constexpr ULONG kTex = 2, kDiffuse = 0, kCurrent = 1;

struct Stages {
  ULONG st[IL_FF_PS_STAGES][IL_FF_PS_STAGE_WORDS] = {};
  IlFfPsInput in{};
  IlFfPsOptions o{};
  // Operation 1 disables a stage, so the cascade ends at the first stage a case leaves alone.
  Stages() {
    for (auto& s : st) s[ILFF_COLOR_OP] = s[ILFF_ALPHA_OP] = 1;
    in.paulStage = st;
  }
  // Colour and alpha alike unless an alpha operation is given.
  Stages& Stage(ULONG n, ULONG op, ULONG arg1, ULONG arg2, bool texture, ULONG alphaOp = 0) {
    // The alpha arguments always copy the colour ones; only the operation can differ, and alphaOp
    // 0 means the same operation. Returning the object lets a case chain its stages.
    ULONG* s = st[n];
    s[ILFF_COLOR_OP] = op, s[ILFF_COLOR_ARG1] = arg1, s[ILFF_COLOR_ARG2] = arg2;
    s[ILFF_ALPHA_OP] = alphaOp ? alphaOp : op, s[ILFF_ALPHA_ARG1] = arg1, s[ILFF_ALPHA_ARG2] = arg2;
    in.aTexture[n].bBound = texture;
    return *this;
  }
  Lines Build() {
    asmt::Buffer buf;
    vIlBuildFixedPixelShader(&in, IL_FF_PS_STAGES, &o, &buf.b);
    // The two leading words are checked here because the expected lists start at the declarations.
    // Build also leaves its results in o, where the output tests read them.
    EXPECT_EQ(buf.b.pBegin[0], 2u);
    EXPECT_EQ(buf.b.pBegin[1], 0x10200u);
    return buf.Lines();
  }
};

struct Case {
  const char* name;
  Stages (*make)();
  Lines want;
};

// Numbers are hexadecimal except register numbers: opcode, a slash and control, then operands with
// any non-neutral modifier in parentheses. A destination has two bits per component from x up, so
// in 155, 115 and 140 the low byte selects xyzw, xyz and w. A source has one digit per component
// with x rightmost: 3333 reads w everywhere, 1010 reads x, y, x, y.
const Case kCases[] = {
    {"modulate texture and diffuse",
     [] {
       Stages s;
       // With nothing left to do after the last stage, its result goes straight to pcol0 instead
       // of r10.
       s.Stage(0, 4, kTex, kDiffuse, true);
       return s;
     },
     {"22/195 tc0", "22/1AA pri0", "25/800", "93 r12 tc0", "73 pcol0(155) r12 pri0", "40"}},
    {"modulate without a texture selects the other argument",
     [] {
       Stages s;
       // The unbound texture also loses its coordinate and sampler declarations.
       s.Stage(0, 4, kTex, kDiffuse, false);
       return s;
     },
     {"22/1AA pri0", "71 pcol0(155) pri0", "40"}},
    {"colour and alpha differ",
     [] {
       Stages s;
       // Differing operations split the stage into two masked instructions: xyz is multiplied, w
       // is moved from the texture.
       s.Stage(0, 4, kTex, kDiffuse, true, 2);
       return s;
     },
     {"22/195 tc0", "22/1AA pri0", "25/800", "93 r12 tc0", "73 pcol0(115) r12 pri0", "71 pcol0(140) r12", "40"}},
    {"premodulate",
     [] {
       Stages s;
       // Stage 0 only selects its texture into r10. The premodulate takes effect once stage 1's
       // texture is loaded: r10 is multiplied by r13 before stage 1's own operation reads it.
       s.Stage(0, 17, kTex, kDiffuse, true).Stage(1, 4, kCurrent, kDiffuse, true);
       return s;
     },
     {"22/195 tc0", "22/195 tc1", "22/1AA pri0", "25/800", "25/801", "93 r12 tc0", "71 r10(155) r12", "93/1 r13 tc1",
      "73 r10(155) r10 r13", "73 pcol0(155) r10 pri0", "40"}},
    {"bump environment map",
     [] {
       Stages s;
       s.Stage(0, 22, kTex, kDiffuse, true).Stage(1, 2, kTex, kDiffuse, true);
       // The two bases supply c8 and c16, one for each coordinate: r21.x comes from r12, c8 and
       // tc1.x, r21.y from r12, c16 and tc1.y. The remaining components are copied from tc1, and
       // stage 1 samples at r21. Diffuse is never read, so it is not declared.
       s.o.bBump0Base = 8, s.o.bBump1Base = 16, s.o.bBump0Stride = s.o.bBump1Stride = 1;
       return s;
     },
     {"22/195 tc0", "22/195 tc1", "25/800", "25/801", "93 r12 tc0", "33 r21(1) r12 c8(1010) tc1(0)",
      "33 r21(4) r12 c16(1010) tc1(1111)", "71 r21(50) tc1", "93/1 r13 r21", "71 pcol0(155) r13", "40"}},
    {"interpolation setting 2",
     [] {
       Stages s;
       s.Stage(0, 4, kTex, kDiffuse, true);
       // Changes both the coordinate's declaration (95 for 195) and the load's control (100); the
       // colour input stays as it was.
       s.o.ulInterpolation = 2;
       return s;
     },
     {"22/95 tc0", "22/1AA pri0", "25/800", "93/100 r12 tc0", "73 pcol0(155) r12 pri0", "40"}},
    {"no texturing with specular add",
     [] {
       Stages s;
       // No stage is active, so diffuse stands in for the stage result. The 4 in 4210 replaces the
       // secondary colour's own w, which keeps its alpha out of the sum.
       s.in.bSpecularAdd = 1;
       return s;
     },
     {"22/1AA pri0", "22/55 sec0", "3 pcol0(155) pri0 sec0(4210)", "40"}},
    {"projected coordinate, cube map, result in the temporary",
     [] {
       Stages s;
       s.Stage(0, 2, kTex, kDiffuse, true);
       s.st[0][ILFF_FLAGS] = 0x100;
       // The result lands in r11 and the current colour is untouched, so the final move still
       // outputs diffuse.
       s.st[0][ILFF_RESULT_ARG] = 5;
       s.in.aTexture[0].ulFlags = ILFF_TEX_CUBE;
       return s;
     },
     {"22/195 tc0", "22/1AA pri0", "25/C00", "71 r20 tc0(603210)", "93 r12 r20", "71 r11(155) r12",
      "71 pcol0(155) pri0", "40"}},
    {"vertex fog after the stages",
     [] {
       Stages s;
       s.Stage(0, 4, kTex, kDiffuse, true);
       // Fog has to run on the finished colour, so the stage writes r10 first. Only xyz is blended
       // with c225; alpha is copied past the fog.
       s.o.bFog = 1, s.o.ulFogColorConst = 225;
       return s;
     },
     {"22/195 tc0", "22/1AA pri0", "22/1AA fog0", "25/800", "93 r12 tc0", "73 r10(155) r12 pri0",
      "71 r42(140) fog0(0)", "63 pcol0(115) r42(3333) r10 c225", "71 pcol0(140) r10", "40"}},
    {"colour-keyed texture",
     [] {
       Stages s;
       s.Stage(0, 2, kTex, kDiffuse, true);
       s.in.aTexture[0].ulFlags = ILFF_TEX_COLOR_KEY;
       s.in.bColorKey = 1;
       // Base 30 puts the key of stage 0 in c30. The test runs on r22 and r23 between the load and
       // the stage, so r12 reaches the output unchanged.
       s.o.bKeyBase = 30, s.o.bKeyStride = 1;
       return s;
     },
     {"22/195 tc0", "25/E00", "93 r12 tc0", "86 r23 r12 c30", "35 r22(1) r23 r23", "52/1 r22(0) r22(4444)",
      "71 r23 r23(DDDD)", "55 r23", "41", "71 pcol0(155) r12", "40"}},
    {"GRGB texture is scaled by the literal",
     [] {
       Stages s;
       s.Stage(0, 2, kTex, kDiffuse, true);
       // As floats the literal is 1/255 in x, y and z and 1.0 in w, so a colour value of 255
       // becomes 1.0 and alpha keeps its value.
       s.in.aTexture[0].ulFourcc = 0x42475247;
       return s;
     },
     {"22/195 tc0", "25/800", "121 lit0 #3B808081 #3B808081 #3B808081 #3F800000", "93 r12 tc0", "73 r12 r12 lit0",
      "71 pcol0(155) r12", "40"}},
    {"alpha step, scale form",
     [] {
       Stages s;
       s.Stage(0, 4, kTex, kDiffuse, true);
       // Alpha becomes r10.w * c40.x + c40.y; the colour is copied separately.
       s.o.ulAlphaStep = ILFF_ALPHA_STEP_SCALE, s.o.ulAlphaStepConst = 40;
       return s;
     },
     {"22/195 tc0", "22/1AA pri0", "25/800", "93 r12 tc0", "73 r10(155) r12 pri0", "64 pcol0(140) r10(3333) c40(0) c40(1111)",
      "71 pcol0(115) r10", "40"}},
    // Twice the absolute gradients, the larger one's reciprocal at least 1.0, then the distance of the
    // alpha from the reference scaled by it, plus 1.0.
    {"alpha step, derivative form",
     [] {
       Stages s;
       s.Stage(0, 4, kTex, kDiffuse, true);
       // For gradients 0.1 and 0.2 the doubled values are 0.2 and 0.4, and the reciprocal of the
       // larger is 2.5. An alpha of 0.45 against a reference of 0.5 then gives -0.05 * 2.5 + 1.0 =
       // 0.875.
       s.o.ulAlphaStep = ILFF_ALPHA_STEP_DERIVATIVE, s.o.ulAlphaStepConst = 40;
       return s;
     },
     {"22/195 tc0", "22/1AA pri0", "25/800", "93 r12 tc0", "73 r10(155) r12 pri0", "37 r11(1) r10(3333)",
      "38 r11(4) r10(3333)", "3 r11(5) r11(103210) r11(103210)", "65 r11(40) r11(0) r11(1111)", "81 r11(40) r11(3333)",
      "65 r11(40) r11(3333) r22(5555)", "91 r11(10) r10(3333) c40(2222)", "64 pcol0(140) r11(3333) r11(2222) r22(5555)",
      "71 pcol0(115) r10", "40"}},
};

class FfPixel : public ::testing::TestWithParam<Case> {};

TEST_P(FfPixel, WritesTheProgram) {
  Stages s = GetParam().make();
  // Whole lists are compared, so an extra, absent or reordered instruction fails too.
  EXPECT_EQ(s.Build(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Programs, FfPixel, ::testing::ValuesIn(kCases), asmt::CaseName<Case>);

TEST(FfPixelOutputs, StagesUsedAndSampledCoordinates) {
  Stages s;
  s.Stage(0, 4, kTex, kDiffuse, true).Stage(1, 7, kCurrent, kTex, true).Stage(2, 4, kTex, kCurrent, false);
  // The listing is dropped; only the values written back to o matter here.
  s.Build();
  EXPECT_EQ(s.o.ulStagesUsed, 2u) << "stage 2 reads a texture it does not have";
  // Bits 0 and 1, for the coordinates that stages 0 and 1 sample with.
  EXPECT_EQ(s.o.ulCoordMask, 3u);
}

TEST(FfPixelOutputs, ABufferTooSmallGetsNoProgram) {
  Stages s;
  s.Stage(0, 4, kTex, kDiffuse, true);
  DWORD words[20];
  // The count starts at 7 so that the 0 below must have been written by the call. The builder is
  // called directly because Build supplies its own buffer and expects header words in it.
  IlTokenBuffer small{words, words + 20, 7};
  vIlBuildFixedPixelShader(&s.in, IL_FF_PS_STAGES, &s.o, &small);
  EXPECT_EQ(small.cUsed, 0u);
}

}  // namespace
