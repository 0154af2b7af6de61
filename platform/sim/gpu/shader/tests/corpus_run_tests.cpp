// Every corpus shader compiled for every hardware target kind and run once on the model with
// seeded inputs: the compiler's images must execute without a model fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "sim/gpu/shader_core.h"

namespace {

using namespace sim::gpu;

constexpr ULONG kLanes = 4;

// A 4x4 texture of four-byte texels in linear layout, bound to every resource slot.
struct TextureMemory : ShaderMemory {
  static constexpr ULONGLONG kBase = 0x100000;
  unsigned char bytes[8 * 4 * 4];
  TextureMemory() {
    for (ULONG i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(i * 37);
  }
  bool Read(ULONGLONG address, void* out, ULONG n) override {
    if (address < kBase || address + n > kBase + sizeof bytes) return false;
    std::memcpy(out, bytes + (address - kBase), n);
    return true;
  }
};

struct Seeds {
  std::vector<ULONG> inputs, alu, loops, bools;
  std::vector<ULONG> buffers[16];
  std::vector<ULONG> resources1, resources2, samplers1, samplers2;
  Seeds() {
    for (ULONG r = 0; r < 176; ++r) {
      const ULONG one[7] = {1u | (3u << 19), 3u | (26u << 26), ULONG(TextureMemory::kBase >> 8), 0, 0x6880000u, 0, 0};
      resources1.insert(resources1.end(), one, one + 7);
      const ULONG two[8] = {1u | (3u << 18), 3u | (1u << 28), ULONG(TextureMemory::kBase >> 8), 0, 0x6880000u, 0, 0,
                            26u | (2u << 30)};
      resources2.insert(resources2.end(), two, two + 8);
    }
    for (ULONG k = 0; k < 32; ++k) {
      ULONG block[16] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      samplers1.insert(samplers1.end(), block, block + 16);
      const ULONG three[3] = {(1u << 9) | (1u << 11), 0, 0};
      samplers2.insert(samplers2.end(), three, three + 3);
    }
    // Every input register of a lane holds the same vector, so a reference evaluation need not
    // know which register the compiler gave each input.
    inputs.resize(kLanes * 16 * 4);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const size_t lane = i / 64, comp = i % 4;
      const float f = 0.25f + float((lane * 4 + comp) % 13) * 0.125f;
      std::memcpy(&inputs[i], &f, 4);
    }
    alu.resize(256 * 4);
    for (size_t i = 0; i < alu.size(); ++i) {
      const float f = 0.5f + float(i % 7) * 0.25f;
      std::memcpy(&alu[i], &f, 4);
    }
    for (auto& b : buffers) b = alu;
    loops.assign(64, 2u | (0u << 12) | (1u << 24));  // two trips, index from 0 by 1
    bools.assign(8, 0x55555555u);
  }
};

ShaderRun MakeRun(const Seeds& s, ULONG kind, bool pixel, const std::vector<uint8_t>& image) {
  ShaderRun run;
  run.targetKind = kind;
  run.stage = pixel ? ShaderStage::kPixel : ShaderStage::kVertex;
  run.image = image.data();
  run.imageBytes = ULONG(image.size());
  run.laneCount = kLanes;
  run.inputs = s.inputs.data();
  run.inputRegisters = 16;
  run.aluConstants = s.alu.data();
  run.aluConstantCount = 256;
  for (int b = 0; b < 16; ++b) {
    run.constantBuffers[b] = s.buffers[b].data();
    run.constantBufferCount[b] = 256;
  }
  run.loopConstants = s.loops.data();
  run.loopConstantCount = ULONG(s.loops.size());
  run.boolConstants = s.bools.data();
  run.boolConstantCount = 256;
  const bool first = kind <= 10;
  run.resourceWords = first ? s.resources1.data() : s.resources2.data();
  run.resourceCount = 176;
  run.samplerWords = first ? s.samplers1.data() : s.samplers2.data();
  run.samplerCount = 32;
  return run;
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
    ShaderRun run = MakeRun(seeds, kind, sh.pixel, c.image);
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
    ShaderRun run = MakeRun(seeds, kind, false, c.image);
    run.memory = &memory;
    ShaderResult r;
    ASSERT_TRUE(RunShader(run, &r)) << name << ": " << r.fault.text;
    const ShaderExport* pos = nullptr;
    for (const ShaderExport& e : r.exports)
      if (e.kind == ExportKind::kPosition && e.index == 0) pos = &e;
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
  ShaderRun run = MakeRun(seeds, kind, false, c.image);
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

INSTANTIATE_TEST_SUITE_P(Kinds, CorpusOnModel, ::testing::Values(5, 6, 7, 8, 9, 10, 11, 12, 13));

}  // namespace
