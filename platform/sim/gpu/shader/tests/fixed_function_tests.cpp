// The front end's fixed-function pixel programs, built as the layers build them when no pixel shader
// is set, compiled for every target kind, run on the model and compared with the texture-stage
// cascade worked out here from the fixed-function rules: each stage combines its two arguments by its
// colour and its alpha operation, clamped to 0-1, into the current colour, which starts as the
// diffuse colour; the specular colour is added last when asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "differential.h"
#include "il/il_fixed_pixel.h"

namespace {

using difftest::kLanes;

// These follow the Direct3D texture operation numbers. BuildPixelProgram passes them on unchanged
// and Combine switches on the same values, so a new operation needs a case in Combine too, or the
// test fails when a stage uses it.
constexpr ULONG kDisable = 1, kSelect1 = 2, kSelect2 = 3, kModulate = 4, kModulate2x = 5, kModulate4x = 6, kAdd = 7,
                kAddSigned = 8, kSubtract = 10;
// The whole value is compared in Cascade, so an argument with extra modifier bits set would match
// no case and fail the test.
constexpr ULONG kArgDiffuse = 0, kArgCurrent = 1, kArgTexture = 2, kArgSpecular = 4;

struct Stage {
  ULONG colourOp, colour1, colour2, alphaOp, alpha1, alpha2;
};

struct StateSet {
  const char* what;
  std::vector<Stage> stages;  // each with a texture bound
  bool specularAdd;
};

// The result is left unclamped and Cascade clamps it. With a = 0.5 and b = 0.75, kModulate4x gives
// 1.5, which becomes 1, and kSubtract gives -0.25, which becomes 0. An unknown operation records a
// failure and returns 0, so the run goes on.
double Combine(ULONG op, double a, double b) {
  switch (op) {
    case kSelect1: return a;
    case kSelect2: return b;
    case kModulate: return a * b;
    case kModulate2x: return 2 * a * b;
    case kModulate4x: return 4 * a * b;
    case kAdd: return a + b;
    case kAddSigned: return a + b - 0.5;
    case kSubtract: return a - b;
    default: ADD_FAILURE() << "operation " << op << " has no reference"; return 0;
  }
}

// The colour the cascade gives one pixel.
void Cascade(const StateSet& set, const double diffuse[4], const double specular[4], const double texel[8][4],
             double out[4]) {
  double current[4];
  std::copy(diffuse, diffuse + 4, current);
  // The first stage with its colour operation disabled ends the cascade, whatever its alpha
  // operation says. If that is stage 0, the diffuse colour passes through unchanged.
  for (size_t n = 0; n < set.stages.size() && set.stages[n].colourOp != kDisable; ++n) {
    const Stage& s = set.stages[n];
    auto arg = [&](ULONG a, unsigned k) {
      switch (a) {
        case kArgDiffuse: return diffuse[k];
        case kArgCurrent: return current[k];
        case kArgTexture: return texel[n][k];
        case kArgSpecular: return specular[k];
        default: ADD_FAILURE() << "argument " << a << " has no reference"; return 0.0;
      }
    };
    double next[4];
    for (unsigned k = 0; k < 3; ++k) next[k] = std::clamp(Combine(s.colourOp, arg(s.colour1, k), arg(s.colour2, k)), 0.0, 1.0);
    // Alpha has its own operation and arguments. A live colour operation with a disabled alpha
    // operation would reach Combine's default case, so every live stage in the table must name a
    // real alpha operation.
    next[3] = std::clamp(Combine(s.alphaOp, arg(s.alpha1, 3), arg(s.alpha2, 3)), 0.0, 1.0);
    std::copy(next, next + 4, current);
  }
  std::copy(current, current + 4, out);
  // Alpha is left out of the specular sum. A colour of 0.75 with a specular of 0.5 gives 1, not
  // 1.25.
  if (set.specularAdd)
    for (unsigned k = 0; k < 3; ++k) out[k] = std::min(1.0, out[k] + specular[k]);
}

std::vector<uint32_t> BuildPixelProgram(const StateSet& set) {
  ULONG words[IL_FF_PS_STAGES][IL_FF_PS_STAGE_WORDS] = {};
  IlFfPsInput in{};
  // Zero is not the disabled operation, so clearing the array is not enough. All IL_FF_PS_STAGES
  // stages are handed to the builder, and those after the set's last one must read as disabled.
  for (auto& w : words) w[ILFF_COLOR_OP] = w[ILFF_ALPHA_OP] = kDisable;
  for (size_t n = 0; n < set.stages.size(); ++n) {
    const Stage& s = set.stages[n];
    words[n][ILFF_COLOR_OP] = s.colourOp, words[n][ILFF_COLOR_ARG1] = s.colour1, words[n][ILFF_COLOR_ARG2] = s.colour2;
    words[n][ILFF_ALPHA_OP] = s.alphaOp, words[n][ILFF_ALPHA_ARG1] = s.alpha1, words[n][ILFF_ALPHA_ARG2] = s.alpha2;
    in.aTexture[n].bBound = TRUE;
  }
  // This points at the local array, which must outlive the build call below.
  in.paulStage = words;
  in.bSpecularAdd = set.specularAdd;
  IlFfPsOptions options{};
  asmt::Buffer buffer;
  vIlBuildFixedPixelShader(&in, IL_FF_PS_STAGES, &options, &buffer.b);
  // The words are copied out because the buffer ends with this function.
  return std::vector<uint32_t>(buffer.b.pBegin, buffer.b.pBegin + buffer.b.cUsed);
}

TEST(FixedFunctionPixel, StageCascadesMatchTheFixedFunctionRules) {
  // The subtract set swaps its alpha arguments, so colour is texture minus diffuse while alpha is
  // diffuse minus texture. With 0.25 from the texture and 0.75 from the diffuse colour, colour
  // clamps to 0 and alpha gives 0.5.
  const StateSet sets[] = {
      {"no stage: the diffuse colour", {{kDisable, 0, 0, kDisable, 0, 0}}, false},
      {"modulate texture and diffuse", {{kModulate, kArgTexture, kArgDiffuse, kModulate, kArgTexture, kArgDiffuse}}, false},
      {"the texture alone", {{kSelect1, kArgTexture, kArgDiffuse, kSelect1, kArgTexture, kArgDiffuse}}, false},
      {"modulate 2x, alpha from the diffuse colour",
       {{kModulate2x, kArgTexture, kArgDiffuse, kSelect2, kArgTexture, kArgDiffuse}}, false},
      {"modulate 4x", {{kModulate4x, kArgTexture, kArgDiffuse, kModulate, kArgTexture, kArgDiffuse}}, false},
      // The clamped sum feeds the second stage's colour and is moved into its alpha: the coalesced
      // move once left its group open and the emitter lost the second stage's product.
      {"add, then modulate by the second texture",
       {{kAdd, kArgTexture, kArgDiffuse, kAdd, kArgTexture, kArgDiffuse},
        {kModulate, kArgCurrent, kArgTexture, kSelect1, kArgCurrent, kArgTexture}},
       false},
      {"add signed", {{kAddSigned, kArgTexture, kArgDiffuse, kAddSigned, kArgTexture, kArgDiffuse}}, false},
      {"subtract, with the specular added",
       {{kSubtract, kArgTexture, kArgDiffuse, kSubtract, kArgDiffuse, kArgTexture}}, true},
      {"modulate with the specular added", {{kModulate, kArgTexture, kArgDiffuse, kModulate, kArgTexture, kArgDiffuse}}, true},
  };
  for (const StateSet& set : sets) {
    const std::vector<uint32_t> il = BuildPixelProgram(set);
    ASSERT_FALSE(il.empty()) << set.what;
    for (ULONG kind = 5; kind <= 13; ++kind) {
      SCOPED_TRACE(std::string(set.what) + " on kind " + std::to_string(kind));
      const difftest::Compiled c = difftest::CompileIl(il, {}, true, kind, difftest::kDefault);
      ASSERT_EQ(c.result, kScOk) << "code " << c.internalCode;
      // The seed differs by kind, and the reference below draws its inputs again from this same
      // seed.
      difftest::Inputs inputs(0x5EED0000u + kind);
      inputs.Upload({}, c);
      inputs.PlaceInputs({}, true, c);
      // One texture serves every stage, so two stages get different texels only through their own
      // coordinates.
      difftest::Texture texture;
      sim::gpu::ShaderResult r;
      ASSERT_TRUE(sim::gpu::RunShader(inputs.Run(c, kind, true, &texture), &r)) << r.fault.text;
      const sim::gpu::ShaderExport* colour = nullptr;
      for (const sim::gpu::ShaderExport& e : r.exports)
        if (e.kind == sim::gpu::ExportKind::kPixel && e.index == 0) colour = &e;
      ASSERT_NE(colour, nullptr);
      for (ULONG l = 0; l < kLanes; ++l) {
        auto input = [&](uint32_t key, double* out) {
          float f[4];
          difftest::InputVector(inputs.seed, l, key, f);
          std::copy(f, f + 4, out);
        };
        double diffuse[4], specular[4], texel[8][4] = {};
        input(difftest::ColourKey(0), diffuse);
        input(difftest::ColourKey(1), specular);
        for (ULONG n = 0; n < set.stages.size(); ++n) {
          double coord[4];
          input(difftest::TexCoordKey(n), coord);
          texture.Sample(coord, texel[n]);
        }
        double want[4];
        Cascade(set, diffuse, specular, texel, want);
        for (unsigned k = 0; k < 4; ++k) {
          float got;
          // Each lane is one pixel with four values in a row, so lane 2, component 1 is at index
          // 9.
          std::memcpy(&got, &colour->values[l * 4 + k], 4);
          // The reference works in double and the result is a float, so the two are compared
          // within a tolerance, not for equality.
          const bool close = difftest::Close(got, want[k], shadertest::RefTolerance::kArithmetic);
          EXPECT_TRUE(close) << "lane " << l << " component " << k << ": model " << got << ", reference " << want[k];
        }
      }
    }
  }
}

}  // namespace
