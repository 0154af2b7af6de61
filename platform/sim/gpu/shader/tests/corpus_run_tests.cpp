// Every corpus shader compiled for every hardware target kind and run once on the model with
// seeded inputs: the compiler's images must execute without a model fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "reference_d3d.h"
#include "seeded_run.h"
#include "sim/gpu/shader_core.h"

namespace {

using namespace sim::gpu;
using namespace seeded;

const ShaderExport* FindExport(const ShaderResult& r, ExportKind kind, ULONG index) {
  for (const ShaderExport& e : r.exports)
    if (e.kind == kind && e.index == index) return &e;
  return nullptr;
}

// The colour a compiled pixel shader exports on the model; null, with the failure recorded, when
// the run faults or exports none.
const ShaderExport* RunForColour(const Seeds& seeds, ULONG kind, const CorpusCompile& c, ShaderResult* r) {
  if (!RunShader(MakeRun(seeds, kind, true, c.image, c.stackUnits), r)) {
    ADD_FAILURE() << r->fault.text;
    return nullptr;
  }
  const ShaderExport* colour = FindExport(*r, ExportKind::kPixel, 0);
  if (!colour) ADD_FAILURE() << "no colour export";
  return colour;
}

// A 3.0 pixel shader compiled for `kind` and run with the default seeds: its colour, or null.
const ShaderExport* CompileAndRunForColour(ULONG kind, const char* name, const std::vector<DWORD>& tokens,
                                           const Seeds& seeds, ShaderResult* r) {
  const CorpusCompile c = CompileCorpusShader(corpus::Shader{name, 0, true, tokens}, kind, nullptr);
  if (c.result != kScOk) {
    ADD_FAILURE() << name << " does not compile for kind " << kind;
    return nullptr;
  }
  return RunForColour(seeds, kind, c, r);
}

class CorpusOnModel : public ::testing::TestWithParam<ULONG> {};

TEST_P(CorpusOnModel, EveryImageRunsWithoutFault) {
  const ULONG kind = GetParam();
  // The corpus and the two shaders with subroutines that the compiler's tests add to it.
  static const std::vector<corpus::Shader> all = [] {
    std::vector<corpus::Shader> v = corpus::All();
    v.push_back(corpus::TwoCalls());
    v.push_back(corpus::SelfCall());
    return v;
  }();
  const Seeds seeds;
  TextureMemory memory;
  ULONG ran = 0;
  for (const corpus::Shader& sh : all) {
    const CorpusCompile c = CompileCorpusShader(sh, kind, nullptr);
    if (c.result != kScOk || c.image.empty()) continue;  // the compiler's own tests judge refusals
    ShaderResult r;
    ShaderRun run = MakeRun(seeds, kind, sh.pixel, c.image, c.stackUnits);
    run.memory = &memory;
    const bool ok = RunShader(run, &r);
    EXPECT_TRUE(ok) << sh.name << " on kind " << kind << ": " << r.fault.text;
    if (!ok) continue;
    ++ran;
    EXPECT_FALSE(r.exports.empty()) << sh.name;
    bool final = false;
    for (const ShaderExport& e : r.exports) final |= e.finalExport;
    EXPECT_TRUE(final) << sh.name << " on kind " << kind << " has no final export";
  }
  EXPECT_GT(ran, 0u);
}

// Shaders whose position is the transform of input 0 by constants 0-3: the exported position
// must equal the four dot products worked out here from the seeds.
TEST_P(CorpusOnModel, TransformedPositionMatchesAReferenceEvaluation) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  const Seeds seeds;
  TextureMemory memory;
  const char* names[] = {"vs11 transform and lighting", "vs11 fog", "vs20 loops and ifs", "vs30 loops and ifs",
                         "vs30 displacement"};
  for (const char* name : names) {
    const corpus::Shader* sh = FindCorpusShader(all, name);
    ASSERT_NE(sh, nullptr) << name;
    const CorpusCompile c = CompileCorpusShader(*sh, kind, nullptr);
    ASSERT_EQ(c.result, kScOk) << name;
    ShaderRun run = MakeRun(seeds, kind, false, c.image, c.stackUnits);
    run.memory = &memory;
    ShaderResult r;
    ASSERT_TRUE(RunShader(run, &r)) << name << ": " << r.fault.text;
    const ShaderExport* pos = FindExport(r, ExportKind::kPosition, 0);
    ASSERT_NE(pos, nullptr) << name << " on kind " << kind;
    for (ULONG l = 0; l < kLanes; ++l)
      for (ULONG j = 0; j < 4; ++j) {
        double want = 0;
        for (ULONG k = 0; k < 4; ++k) {
          float v, m;
          std::memcpy(&v, &seeds.inputs[(l * 16 + 0) * 4 + k], 4);
          std::memcpy(&m, &seeds.alu[j * 4 + k], 4);
          want += double(v) * m;
        }
        float got;
        std::memcpy(&got, &pos->values[l * 4 + j], 4);
        if (std::string(name) == "vs30 displacement") continue;  // the position moves by the texel
        EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-6) << name << " kind " << kind << " lane " << l << " row " << j;
      }
  }
}

// The lit colour and the passed-through texture coordinate of the transform-and-lighting shader.
TEST_P(CorpusOnModel, LightingShaderOutputsMatchAReferenceEvaluation) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* sh = FindCorpusShader(all, "vs11 transform and lighting");
  ASSERT_NE(sh, nullptr);
  const CorpusCompile c = CompileCorpusShader(*sh, kind, nullptr);
  ASSERT_EQ(c.result, kScOk);
  Seeds seeds;
  // Constants small enough that the colour stays inside the clamp.
  for (size_t i = 0; i < seeds.alu.size(); ++i) {
    const float f = 0.03125f * float(1 + i % 5);
    std::memcpy(&seeds.alu[i], &f, 4);
  }
  for (auto& b : seeds.buffers) b = seeds.alu;
  ShaderRun run = MakeRun(seeds, kind, false, c.image, c.stackUnits);
  ShaderResult r;
  ASSERT_TRUE(RunShader(run, &r)) << r.fault.text;
  auto constant = [&](ULONG n, ULONG k) { float f; std::memcpy(&f, &seeds.alu[n * 4 + k], 4); return double(f); };
  const ShaderExport* colour = nullptr;
  const ShaderExport* texcoord = nullptr;
  for (const ShaderExport& e : r.exports) {
    if (e.kind == ExportKind::kParameter && e.index == 0) colour = &e;
    if (e.kind == ExportKind::kParameter && e.index == 1) texcoord = &e;
  }
  ASSERT_NE(colour, nullptr);
  ASSERT_NE(texcoord, nullptr);
  for (ULONG l = 0; l < kLanes; ++l) {
    double v[4];
    for (ULONG k = 0; k < 4; ++k) {
      float f;
      std::memcpy(&f, &seeds.inputs[(l * 16) * 4 + k], 4);
      v[k] = f;
    }
    const double len = 1.0 / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    double d = 0;
    for (ULONG k = 0; k < 3; ++k) d += v[k] * len * constant(4, k);
    const double diffuse = std::max(d, 0.0);
    for (ULONG k = 0; k < 4; ++k) {
      float got;
      std::memcpy(&got, &colour->values[l * 4 + k], 4);
      const double want = std::min(1.0, std::max(0.0, diffuse * constant(6, k) + constant(7, k)));
      EXPECT_NEAR(got, want, 1e-5) << "kind " << kind << " lane " << l << " component " << k;
    }
    float tc[4];
    std::memcpy(tc, &texcoord->values[l * 4], 16);
    EXPECT_FLOAT_EQ(tc[0], float(v[0])) << "kind " << kind;
    EXPECT_FLOAT_EQ(tc[1], float(v[1]));
  }
}

// Small constants keep every intermediate away from the clamps and the fog's min and max ties.
Seeds SmallConstants() {
  Seeds seeds;
  for (size_t i = 0; i < seeds.alu.size(); ++i) {
    const float f = 0.03125f * float(1 + (i % 5));
    std::memcpy(&seeds.alu[i], &f, 4);
  }
  for (auto& b : seeds.buffers) b = seeds.alu;
  seeds.loops.assign(64, 3u | (0u << 12) | (1u << 24));  // as the shader's own integer constant
  return seeds;
}

// Every resource slot a 4x4 texture of `dimension` (the layers' code) and `depth` at `base`, its
// levels 1 to `lastLevel` from `mip`.
void BindEveryTexture(Seeds* s, ULONG dimension, ULONGLONG base, ULONG depth = 1, ULONGLONG mip = 0, ULONG lastLevel = 0) {
  for (size_t k = 0; k < s->resources1.size(); k += 7) {
    s->resources1[k] = dimension | (3u << 19);
    s->resources1[k + 1] |= (depth - 1) << 13;
    s->resources1[k + 2] = ULONG(base >> 8), s->resources1[k + 3] = ULONG(mip >> 8), s->resources1[k + 5] = lastLevel;
  }
  for (size_t k = 0; k < s->resources2.size(); k += 8) {
    s->resources2[k] = dimension | (3u << 18);
    s->resources2[k + 1] |= (depth - 1) << 14;
    s->resources2[k + 2] = ULONG(base >> 8), s->resources2[k + 3] = ULONG(mip >> 8), s->resources2[k + 5] = lastLevel;
  }
}

struct Reference {
  const Seeds& s;
  double C(ULONG n, ULONG k) const { float f; std::memcpy(&f, &s.alu[n * 4 + k], 4); return f; }
  double V(ULONG lane, ULONG k) const { float f; std::memcpy(&f, &s.inputs[lane * 64 + k], 4); return f; }
};

const ShaderExport* Param(const ShaderResult& r, ULONG index) { return FindExport(r, ExportKind::kParameter, index); }

float Word(const ShaderExport& e, ULONG lane, ULONG k) {
  float f;
  std::memcpy(&f, &e.values[lane * 4 + k], 4);
  return f;
}

// The fog factor: max(min(z * c8.x + c8.y, e), c8.w) with z = dp4(v0, c6), e the y of vs 1.1
// expp of -(z * c8.z): its fraction.
TEST_P(CorpusOnModel, FogFactorMatchesAReferenceEvaluation) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  const CorpusCompile c = CompileCorpusShader(*FindCorpusShader(all, "vs11 fog"), kind, nullptr);
  ASSERT_EQ(c.result, kScOk);
  const Seeds seeds = SmallConstants();
  const Reference ref{seeds};
  ShaderResult r;
  ASSERT_TRUE(RunShader(MakeRun(seeds, kind, false, c.image, c.stackUnits), &r)) << r.fault.text;
  const ShaderExport* fog = Param(r, 0);
  ASSERT_NE(fog, nullptr);
  for (ULONG l = 0; l < kLanes; ++l) {
    double z = 0;
    for (ULONG k = 0; k < 4; ++k) z += ref.V(l, k) * ref.C(6, k);
    const double w = -(z * ref.C(8, 2));
    const double want = std::max(std::min(z * ref.C(8, 0) + ref.C(8, 1), w - std::floor(w)), ref.C(8, 3));
    EXPECT_NEAR(Word(*fog, l, 3), want, 1e-5) << "kind " << kind << " lane " << l;
  }
}

// The counted loop over constants indexed by the loop counter, then the branches on b0 and on
// r0.w > c4.w (every even bool constant is set by the seeds).
TEST_P(CorpusOnModel, LoopShaderColourMatchesAReferenceEvaluation) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  for (const char* name : {"vs20 loops and ifs", "vs30 loops and ifs"}) {
    const CorpusCompile c = CompileCorpusShader(*FindCorpusShader(all, name), kind, nullptr);
    ASSERT_EQ(c.result, kScOk) << name;
    const Seeds seeds = SmallConstants();
    const Reference ref{seeds};
    ShaderResult r;
    ASSERT_TRUE(RunShader(MakeRun(seeds, kind, false, c.image, c.stackUnits), &r)) << name << ": " << r.fault.text;
    const ShaderExport* colour = Param(r, 0);
    ASSERT_NE(colour, nullptr) << name;
    for (ULONG l = 0; l < kLanes; ++l) {
      double r0[4];
      for (ULONG k = 0; k < 4; ++k) r0[k] = ref.C(4, k);
      for (ULONG aL = 0; aL < 3; ++aL) {
        double d = 0;
        for (ULONG k = 0; k < 3; ++k) d += ref.V(l, k) * ref.C(10 + aL, k);
        d = std::max(d, ref.C(4, 0));
        for (ULONG k = 0; k < 4; ++k) r0[k] = d * ref.C(20 + aL, k) + r0[k];
      }
      for (ULONG k = 0; k < 4; ++k) r0[k] *= ref.C(5, k);
      if (r0[3] > ref.C(4, 3)) r0[3] = ref.C(4, 3);
      for (ULONG k = 0; k < 4; ++k)
        EXPECT_NEAR(Word(*colour, l, k), r0[k], 1e-5) << name << " kind " << kind << " lane " << l << " component " << k;
    }
  }
}

// The generated vertex shaders (long arithmetic, chains of branches, nested loops with relative
// constants), the skinning shader (address register, relative matrices) and the two-caller
// subroutine shader against the reference evaluation of their own tokens: position and colour.
TEST_P(CorpusOnModel, GeneratedShadersMatchTheReferenceEvaluator) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  Seeds seeds = SmallConstants();
  // The loop shaders' integer constants: i0 counts four from 0 by 1, i1 repeats three times.
  for (size_t k = 0; k < seeds.loops.size(); ++k) seeds.loops[k] = (k % 2) ? 3u : (4u | (1u << 24));
  std::vector<double> consts(256 * 4);
  for (size_t i = 0; i < consts.size(); ++i) {
    float f;
    std::memcpy(&f, &seeds.alu[i], 4);
    consts[i] = f;
  }
  ULONG checked = 0;
  std::vector<corpus::Shader> shaders = all;
  shaders.push_back(corpus::TwoCalls());
  for (const corpus::Shader& sh : shaders) {
    const std::string n = sh.name;
    const bool generated = n.rfind("vs30 ", 0) == 0 && n.find("loops and ifs") == std::string::npos && n != "vs30 displacement";
    if (!generated && n != "vs20 skinning" && n != "vs20 two calls") continue;
    const CorpusCompile c = CompileCorpusShader(sh, kind, nullptr);
    if (c.result != kScOk) continue;
    ShaderResult r;
    ASSERT_TRUE(RunShader(MakeRun(seeds, kind, false, c.image, c.stackUnits), &r)) << sh.name << ": " << r.fault.text;
    const ShaderExport* pos = FindExport(r, ExportKind::kPosition, 0);
    const bool hasColour = n != "vs20 skinning";
    const ShaderExport* colour = hasColour ? Param(r, 0) : pos;
    ASSERT_TRUE(pos && colour) << sh.name;
    for (ULONG l = 0; l < kLanes; ++l) {
      shadertest::RefVertex v;
      for (ULONG k = 0; k < 4; ++k) {
        float f;
        std::memcpy(&f, &seeds.inputs[l * 64 + k], 4);
        v.in[k] = f;
      }
      v.c = reinterpret_cast<const double(*)[4]>(consts.data());
      shadertest::RunReferenceVs(sh.tokens, &v);
      ASSERT_TRUE(v.ok) << sh.name << " uses more than the reference evaluator knows";
      // The long loop shader doubles its values past the float range: there the model must
      // give the infinity of the same sign.
      auto expect = [&](float got, double want, const char* what, ULONG k) {
        if (std::fabs(want) > 3.4e38) {
          EXPECT_TRUE(std::isinf(got) && std::signbit(got) == std::signbit(want))
              << sh.name << " kind " << kind << " lane " << l << " " << what << " " << k << ": " << got;
          return;
        }
        EXPECT_NEAR(got, want, 1e-4 * std::max(1.0, std::fabs(want)))
            << sh.name << " kind " << kind << " lane " << l << " " << what << " " << k;
      };
      for (ULONG k = 0; k < 4; ++k) {
        expect(Word(*pos, l, k), v.out[0][k], "position", k);
        if (hasColour) expect(Word(*colour, l, k), v.out[1][k], "colour", k);
      }
    }
    ++checked;
  }
  EXPECT_GE(checked, 8u);
}

// Pixel shaders through the texture words the compiler writes: with a point sampler on level 0
// each lane's colour is one texel, picked here from the coordinate by hand.
TEST_P(CorpusOnModel, PixelShadersSampleTheTexelsAReferencePicks) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  Seeds seeds = SmallConstants();
  // The lighting shaders' own definition c0 = (2, 1, 0, 16), as the layers upload a program's
  // literal constants into the constant file.
  const float c0[4] = {2, 1, 0, 16};
  std::memcpy(&seeds.alu[0], c0, 16);
  for (auto& b : seeds.buffers) b = seeds.alu;
  for (size_t k = 0; k < seeds.samplers1.size(); k += 16) seeds.samplers1[k + 3] = seeds.samplers1[k + 4] = 0;
  for (size_t k = 0; k < seeds.samplers2.size(); k += 3) seeds.samplers2[k] = 0;
  const Reference ref{seeds};
  TextureMemory memory;
  auto texel = [&](double u, double v, ULONG k) {
    const LONG x = ((LONG(std::floor(u * 4)) % 4) + 4) % 4, y = ((LONG(std::floor(v * 4)) % 4) + 4) % 4;
    return double(memory.bytes[(y * 8 + x) * 4 + k]) / 255.0;
  };
  for (const char* name : {"ps20 biased sample", "ps20 per-pixel lighting", "ps30 per-pixel lighting"}) {
    const CorpusCompile c = CompileCorpusShader(*FindCorpusShader(all, name), kind, nullptr);
    ASSERT_EQ(c.result, kScOk) << name;
    ShaderRun run = MakeRun(seeds, kind, true, c.image, c.stackUnits);
    run.memory = &memory;
    ShaderResult r;
    ASSERT_TRUE(RunShader(run, &r)) << name << ": " << r.fault.text;
    const ShaderExport* colour = FindExport(r, ExportKind::kPixel, 0);
    ASSERT_NE(colour, nullptr) << name;
    const bool lighting = std::string(name) != "ps20 biased sample";
    for (ULONG l = 0; l < kLanes; ++l) {
      double t[4], want[4];
      for (ULONG k = 0; k < 4; ++k) t[k] = texel(ref.V(l, 0), ref.V(l, 1), k);
      if (!lighting) {
        std::memcpy(want, t, sizeof want);
      } else {
        // def c0 = (2, 1, 0, 16): r0 = 2t - 1; r1 = normalised coordinate 1; r2.x = sat(dp3);
        // r2.y = r2.x^16; colour = r2.x * c1 + r2.y.
        double n[3], len = 0, d = 0;
        for (ULONG k = 0; k < 3; ++k) len += ref.V(l, k) * ref.V(l, k);
        for (ULONG k = 0; k < 3; ++k) n[k] = ref.V(l, k) / std::sqrt(len), d += (2 * t[k] - 1) * n[k];
        d = std::clamp(d, 0.0, 1.0);
        for (ULONG k = 0; k < 4; ++k) want[k] = d * ref.C(1, k) + std::pow(d, 16.0);
      }
      for (ULONG k = 0; k < 4; ++k)
        EXPECT_NEAR(Word(*colour, l, k), want[k], 1e-4) << name << " kind " << kind << " lane " << l << " component " << k;
    }
  }
}

// The position input as a pixel shader reads it: the IL declares the half-pixel correction and
// the compiled image subtracts it from x and y of what the hardware hands over.
TEST_P(CorpusOnModel, TheWindowPositionLosesHalfAPixel) {
  using namespace asmt;
  const ULONG kind = GetParam();
  Asm a(PsVersion(3, 0));
  a(kOpDcl, {Dcl(0), D(vPos, "xy")})(kOpMov, {D(oC(0)), S(vPos, "xyyy")});
  const Seeds seeds;
  ShaderResult r;
  const ShaderExport* colour = CompileAndRunForColour(kind, "ps30 window position", a.End(), seeds, &r);
  ASSERT_NE(colour, nullptr);
  for (ULONG l = 0; l < kLanes; ++l) {
    float in[4];
    std::memcpy(in, &seeds.inputs[l * 16 * 4], sizeof in);  // every input register of the lane alike
    const float want[4] = {in[0] - 0.5f, in[1] - 0.5f, in[1] - 0.5f, in[1] - 0.5f};
    for (ULONG k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(Word(*colour, l, k), want[k]) << "kind " << kind << " lane " << l << " component " << k;
  }
}

// The face register: the first generation reads it from the w component of the input that the
// hardware fills; the later generations' layout of it is not known and their compile refuses.
TEST_P(CorpusOnModel, TheFaceRegisterIsReadFromItsLastComponent) {
  using namespace asmt;
  const ULONG kind = GetParam();
  Asm a(PsVersion(3, 0));
  a(kOpMov, {D(oC(0)), S(vFace, "xxxx")});
  const corpus::Shader sh{"ps30 face", 0, true, a.End()};
  const CorpusCompile c = CompileCorpusShader(sh, kind, nullptr);
  if (kind > 10) {
    EXPECT_NE(c.result, kScOk);
    EXPECT_EQ(c.internalCode, 14u);
    EXPECT_TRUE(c.image.empty());
    return;
  }
  ASSERT_EQ(c.result, kScOk);
  const Seeds seeds;
  ShaderResult r;
  const ShaderExport* colour = RunForColour(seeds, kind, c, &r);
  ASSERT_NE(colour, nullptr);
  for (ULONG l = 0; l < kLanes; ++l) {
    float in[4];
    std::memcpy(in, &seeds.inputs[l * 16 * 4], sizeof in);
    for (ULONG k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(Word(*colour, l, k), in[3]) << "kind " << kind << " lane " << l;
  }
}

// Six 4x4 planes of four-byte texels, one after another (a cube's faces, a volume's slices); a
// texel's bytes name its plane and place.
struct PlaneMemory : ShaderMemory {
  static constexpr ULONGLONG kBase = 0x140000;
  unsigned char bytes[6 * 8 * 4 * 4] = {};
  PlaneMemory() {
    for (ULONG f = 0; f < 6; ++f)
      for (ULONG y = 0; y < 4; ++y)
        for (ULONG x = 0; x < 4; ++x) {
          unsigned char* p = &bytes[((f * 4 + y) * 8 + x) * 4];
          p[0] = (unsigned char)(40 * f), p[1] = (unsigned char)(10 + 20 * x), p[2] = (unsigned char)(10 + 20 * y), p[3] = 255;
        }
  }
  bool Read(ULONGLONG address, void* out, ULONG n) override {
    if (address < kBase || address + n > kBase + sizeof bytes) return false;
    std::memcpy(out, bytes + (address - kBase), n);
    return true;
  }
  static double Want(ULONG plane, ULONG x, ULONG y, ULONG k) {
    const double v[4] = {40.0 * plane / 255, (10.0 + 20 * x) / 255, (10.0 + 20 * y) / 255, 1.0};
    return v[k];
  }
};

// "texld r0, t0, s0" from a 2.0 pixel shader whose s0 has `texType`, compiled for `kind` and run on
// eight lanes with t0 = coord[lane], every resource a 4x4 texture of `dimension` (the layers'
// code) and depth 4 in PlaneMemory, point-sampled; the colour of each lane.
std::vector<float> SampleWithCompiledShader(ULONG kind, DWORD texType, ULONG dimension, const float (*coord)[3]) {
  using namespace asmt;
  Asm a(PsVersion(2, 0));
  a(kOpDcl, {kParamTokenBit, D(t(0))})(kOpDcl, {DclSampler(texType), D(s(0))})
   (kOpTex, {D(r(0)), S(t(0)), S(s(0))})(kOpMov, {D(oC(0)), S(r(0))});
  const corpus::Shader sh{"ps20 one sample", 0, true, a.End()};
  const CorpusCompile c = CompileCorpusShader(sh, kind, nullptr);
  EXPECT_EQ(c.result, kScOk);
  Seeds seeds;
  BindEveryTexture(&seeds, dimension, PlaneMemory::kBase, 4);
  for (size_t k = 0; k < seeds.samplers1.size(); k += 16) seeds.samplers1[k + 3] = seeds.samplers1[k + 4] = 0;
  for (size_t k = 0; k < seeds.samplers2.size(); k += 3) seeds.samplers2[k] = 0;
  constexpr ULONG kEight = 8;
  std::vector<ULONG> inputs(kEight * 16 * 4);
  for (ULONG l = 0; l < kEight; ++l)
    for (ULONG reg = 0; reg < 16; ++reg)
      for (ULONG k = 0; k < 4; ++k) {
        const float v = k < 3 ? coord[l][k] : 1.0f;
        std::memcpy(&inputs[(l * 16 + reg) * 4 + k], &v, 4);
      }
  PlaneMemory memory;
  ShaderRun run = MakeRun(seeds, kind, true, c.image, c.stackUnits);
  run.inputs = inputs.data();
  run.laneCount = kEight;
  run.memory = &memory;
  ShaderResult r;
  std::vector<float> out;
  if (!RunShader(run, &r)) {
    ADD_FAILURE() << r.fault.text;
    return out;
  }
  const ShaderExport* colour = FindExport(r, ExportKind::kPixel, 0);
  if (!colour) ADD_FAILURE() << "no colour export";
  for (ULONG i = 0; colour && i < kEight * 4; ++i) out.push_back(Word(*colour, i / 4, i % 4));
  return out;
}

// A cube-map sample: each lane's colour is the texel of the face and place that the cube-map face
// table picks for its direction, worked out here.
TEST_P(CorpusOnModel, CubeSamplesReadTheTexelTheFaceTablePicks) {
  const ULONG kind = GetParam();
  // Two quads of directions over every face, off the texel edges.
  const float dirs[8][3] = {{2, 0.3f, -1.1f}, {-3, 1.3f, 2.1f}, {0.7f, 2, -1.3f}, {1.1f, -4, 2.3f},
                            {-1.3f, 0.7f, 3}, {1.3f, 2.3f, -5}, {-0.2f, -0.9f, 0.1f}, {0.45f, 0.1f, -0.05f}};
  const std::vector<float> out = SampleWithCompiledShader(kind, d3ds::kTexTypeCube, 3, dirs);
  ASSERT_EQ(out.size(), 32u);
  for (ULONG l = 0; l < 8; ++l) {
    const double x = dirs[l][0], y = dirs[l][1], z = dirs[l][2];
    const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    ULONG face;
    double sc, tc, ma;
    if (ax > ay && ax > az) face = x >= 0 ? 0 : 1, sc = x >= 0 ? -z : z, tc = -y, ma = ax;
    else if (ay >= ax && ay > az) face = y >= 0 ? 2 : 3, sc = x, tc = y >= 0 ? z : -z, ma = ay;
    else face = z >= 0 ? 4 : 5, sc = z >= 0 ? x : -x, tc = -y, ma = az;
    const ULONG tx = std::min<ULONG>(3, ULONG((sc / ma * 0.5 + 0.5) * 4)), ty = std::min<ULONG>(3, ULONG((tc / ma * 0.5 + 0.5) * 4));
    for (ULONG k = 0; k < 4; ++k)
      EXPECT_NEAR(out[l * 4 + k], PlaneMemory::Want(face, tx, ty, k), 1e-6) << "kind " << kind << " lane " << l << " component " << k;
  }
}

// A volume sample: the slice comes from the third coordinate, wrapped like the other two.
TEST_P(CorpusOnModel, VolumeSamplesReadTheSliceOfTheThirdCoordinate) {
  const ULONG kind = GetParam();
  const float coords[8][3] = {{0.1f, 0.1f, 0.1f}, {0.4f, 0.6f, 0.3f}, {0.9f, 0.3f, 0.6f}, {0.6f, 0.9f, 0.9f},
                              {0.3f, 0.1f, 1.3f}, {0.1f, 0.4f, -0.1f}, {1.2f, 0.7f, 0.55f}, {0.7f, -0.3f, 0.8f}};
  const std::vector<float> out = SampleWithCompiledShader(kind, d3ds::kTexTypeVolume, 2, coords);
  ASSERT_EQ(out.size(), 32u);
  auto texel = [](float c) { return ULONG(((LONG(std::floor(double(c) * 4)) % 4) + 4) % 4); };
  for (ULONG l = 0; l < 8; ++l)
    for (ULONG k = 0; k < 4; ++k)
      EXPECT_NEAR(out[l * 4 + k], PlaneMemory::Want(texel(coords[l][2]), texel(coords[l][0]), texel(coords[l][1]), k), 1e-6)
          << "kind " << kind << " lane " << l << " component " << k;
}

// The derivatives a pixel shader asks for: in each quad of lanes, dsx is the top-right lane's
// value less the top-left one's and dsy the bottom-left one's less the top-left one's.
TEST_P(CorpusOnModel, DerivativesAreTheQuadDifferences) {
  using namespace asmt;
  const ULONG kind = GetParam();
  Asm a(PsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsageTexCoord), D(v(0))})(kOpDsx, {D(r(0), "xy"), S(v(0))})(kOpDsy, {D(r(0), "zw"), S(v(0), "wzyx")})
   (kOpMov, {D(oC(0)), S(r(0))});
  const Seeds seeds;
  ShaderResult r;
  const ShaderExport* colour = CompileAndRunForColour(kind, "ps30 derivatives", a.End(), seeds, &r);
  ASSERT_NE(colour, nullptr);
  const Reference ref{seeds};
  const double want[4] = {ref.V(1, 0) - ref.V(0, 0), ref.V(1, 1) - ref.V(0, 1), ref.V(2, 1) - ref.V(0, 1),
                          ref.V(2, 0) - ref.V(0, 0)};
  for (ULONG l = 0; l < kLanes; ++l)
    for (ULONG k = 0; k < 4; ++k)
      EXPECT_FLOAT_EQ(Word(*colour, l, k), float(want[k])) << "kind " << kind << " lane " << l << " component " << k;
}

// A 4x4 level 0 and a 2x2 level 1 (six faces each for a cube), each of one colour of its own, at
// the base and the mip address.
struct MipMemory : ShaderMemory {
  static constexpr ULONGLONG kBase = 0x180000, kMip = 0x190000;
  static constexpr unsigned char kColour[2][4] = {{200, 100, 20, 255}, {40, 160, 220, 255}};
  bool Read(ULONGLONG address, void* out, ULONG n) override {
    for (ULONG level = 0; level < 2; ++level) {
      const ULONGLONG at = level ? kMip : kBase;
      if (address < at || address + n > at + 1024) continue;
      for (ULONG i = 0; i < n; ++i) static_cast<unsigned char*>(out)[i] = kColour[level][(address - at + i) % 4];
      return true;
    }
    return false;
  }
};

// "texldd r0, v0, s0, c0, c1" (and, with `twice`, a second one from v1 with the same gradients,
// added on) from a 3.0 pixel shader whose s0 has `texType`.
CorpusCompile CompileGradientSamples(ULONG kind, DWORD texType, bool twice) {
  using namespace asmt;
  Asm a(PsVersion(3, 0));
  a(kOpDcl, {Dcl(kUsageTexCoord), D(v(0))})(kOpDcl, {Dcl(kUsageTexCoord, 1), D(v(1))})
   (kOpDcl, {DclSampler(texType), D(s(0))})(kOpTexLdd, {D(r(0)), S(v(0)), S(s(0)), S(c(0)), S(c(1))});
  if (twice) a(kOpTexLdd, {D(r(1)), S(v(1)), S(s(0)), S(c(0)), S(c(1))})(kOpAdd, {D(r(0)), S(r(0)), S(r(1))});
  a(kOpMov, {D(oC(0)), S(r(0))});
  return CompileCorpusShader(corpus::Shader{"ps30 gradient samples", 0, true, a.End()}, kind, nullptr);
}

// Every resource a two-level 4x4 texture of `dimension` and `depth` in MipMemory, point-sampled
// with a point mip filter.
Seeds MipChainSeeds(ULONG dimension, ULONG depth = 1) {
  Seeds seeds;
  BindEveryTexture(&seeds, dimension, MipMemory::kBase, depth, MipMemory::kMip, 1);
  for (size_t k = 0; k < seeds.samplers1.size(); k += 16) {
    seeds.samplers1[k + 3] = seeds.samplers1[k + 4] = 0;
    seeds.samplers1[k + 5] = 1;        // point mip filter
    seeds.samplers1[k + 7] = 15 * 64;  // largest level 15
  }
  for (size_t k = 0; k < seeds.samplers2.size(); k += 3) seeds.samplers2[k] = 1u << 15, seeds.samplers2[k + 1] = 15 * 256;
  return seeds;
}

// Runs `c` with gradients c0 = dx, c1 = dy and expects each lane's colour to be `samples` times
// the colour of the level `levelOf(lane)` names.
template <typename LevelOf>
void ExpectGradientLevels(ULONG kind, Seeds seeds, const CorpusCompile& c, ULONG samples, const float dx[3],
                          const float dy[3], LevelOf levelOf) {
  const float grads[8] = {dx[0], dx[1], dx[2], 0, dy[0], dy[1], dy[2], 0};
  std::memcpy(&seeds.alu[0], grads, sizeof grads);
  for (auto& b : seeds.buffers) b = seeds.alu;
  MipMemory memory;
  ShaderRun run = MakeRun(seeds, kind, true, c.image, c.stackUnits);
  run.memory = &memory;
  ShaderResult r;
  ASSERT_TRUE(RunShader(run, &r)) << r.fault.text;
  const ShaderExport* colour = FindExport(r, ExportKind::kPixel, 0);
  ASSERT_NE(colour, nullptr);
  for (ULONG l = 0; l < kLanes; ++l) {
    const ULONG level = levelOf(l);
    for (ULONG k = 0; k < 4; ++k)
      EXPECT_NEAR(Word(*colour, l, k), samples * MipMemory::kColour[level][k] / 255.0, 1e-6)
          << "kind " << kind << " samples " << samples << " lane " << l << " component " << k << " wants level " << level;
  }
}

// A 2D and a volume texldd: the level comes from the two gradients handed over, not from the
// coordinate's own quad differences (which pick level 1 on the default inputs). A point mip filter
// takes the nearest level to log2 of the longer gradient in texels (a volume's depth counting),
// worked out here. A second sample with the same gradients reads the ones the first set (the
// compiler sets them once).
TEST_P(CorpusOnModel, GradientSamplesPickTheLevelOfTheirGradients) {
  const ULONG kind = GetParam();
  // Gradients in texture coordinates (the texture is 4 texels wide, high and deep).
  const struct { const char* what; float dx[3], dy[3]; } cases[] = {
      {"both gradients under a texel", {0.1f, 0.05f}, {0.05f, 0.1f}},
      {"a long x gradient along u", {0.5f, 0}, {0.1f, 0}},
      {"a long y gradient along v", {0, 0.1f}, {0, 0.45f}},
      {"a long y gradient along u", {0.05f, 0}, {0.4f, 0.1f}},
      {"just under level 0.5", {0.34f, 0}, {0, 0.1f}},
      {"just over level 0.5", {0.37f, 0}, {0, 0.1f}},
      {"a long x gradient along w", {0.05f, 0, 0.5f}, {0, 0.1f, 0}},
  };
  for (const bool volume : {false, true}) {
    SCOPED_TRACE(volume ? "volume" : "2D");
    const DWORD texType = volume ? d3ds::kTexTypeVolume : d3ds::kTexType2D;
    const CorpusCompile one = CompileGradientSamples(kind, texType, false);
    const CorpusCompile two = CompileGradientSamples(kind, texType, true);
    ASSERT_EQ(one.result, kScOk);
    ASSERT_EQ(two.result, kScOk);
    const Seeds seeds = MipChainSeeds(volume ? 2 : 1, volume ? 4 : 1);
    for (const auto& t : cases) {
      SCOPED_TRACE(t.what);
      double longest = 0;
      for (const float* g : {t.dx, t.dy})
        longest = std::max(longest, 4.0 * std::sqrt(g[0] * g[0] + g[1] * g[1] + (volume ? g[2] * g[2] : 0.0)));
      const ULONG level = std::log2(longest) >= 0.5 ? 1 : 0;
      ExpectGradientLevels(kind, seeds, one, 1, t.dx, t.dy, [&](ULONG) { return level; });
      ExpectGradientLevels(kind, seeds, two, 2, t.dx, t.dy, [&](ULONG) { return level; });
    }
  }
}

// A cube texldd: each lane's direction picks a face by the face table written here; the gradients
// are carried onto that face's axes and scaled by 0.5 / |ma| and the face's 4 texels.
TEST_P(CorpusOnModel, CubeGradientSamplesMeasureTheGradientsOnTheFace) {
  const ULONG kind = GetParam();
  const CorpusCompile c = CompileGradientSamples(kind, d3ds::kTexTypeCube, false);
  ASSERT_EQ(c.result, kScOk);
  const Seeds seeds = MipChainSeeds(3);
  const Reference ref{seeds};
  const struct { const char* what; float dx[3], dy[3]; } cases[] = {
      {"small gradients", {0.05f, 0.05f, 0.05f}, {0.05f, 0, 0}},
      {"long in x", {0.6f, 0, 0}, {0, 0, 0}},
      {"long in y", {0, 0, 0}, {0, 0.6f, 0}},
      {"long in z", {0, 0, 1.5f}, {0, 0, 0}},
      {"long in all", {0.6f, 0.6f, 0.6f}, {0, 0, 0}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    ExpectGradientLevels(kind, seeds, c, 1, t.dx, t.dy, [&](ULONG l) {
      const double x = ref.V(l, 0), y = ref.V(l, 1), z = ref.V(l, 2);
      const double ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
      // (sc, tc) of a vector g on the face the direction picks.
      std::function<std::pair<double, double>(const float*)> onFace;
      double ma;
      if (ax > ay && ax > az) ma = ax, onFace = [x](const float* g) { return std::make_pair(x >= 0 ? -g[2] : g[2], -double(g[1])); };
      else if (ay >= ax && ay > az) ma = ay, onFace = [y](const float* g) { return std::make_pair(double(g[0]), y >= 0 ? g[2] : -g[2]); };
      else ma = az, onFace = [z](const float* g) { return std::make_pair(z >= 0 ? g[0] : -g[0], -double(g[1])); };
      double longest = 0;
      for (const float* g : {t.dx, t.dy}) {
        const auto [sc, tc] = onFace(g);
        longest = std::max(longest, std::hypot(sc, tc) * 0.5 / ma * 4.0);
      }
      return ULONG(std::log2(longest) >= 0.5 ? 1 : 0);
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CorpusOnModel, ::testing::Values(5, 6, 7, 8, 9, 10, 11, 12, 13));

}  // namespace
