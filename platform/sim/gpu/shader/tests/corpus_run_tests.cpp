// Every corpus shader compiled for every hardware target kind and run once on the model with
// seeded inputs: the compiler's images must execute without a model fault.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "sim/gpu/shader_core.h"

namespace {

using namespace sim::gpu;

constexpr ULONG kLanes = 4;

struct Seeds {
  std::vector<ULONG> inputs, alu, loops, bools;
  std::vector<ULONG> buffers[16];
  Seeds() {
    inputs.resize(kLanes * 16 * 4);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const float f = 0.25f + float(i % 13) * 0.125f;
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
  return run;
}

class CorpusOnModel : public ::testing::TestWithParam<ULONG> {};

TEST_P(CorpusOnModel, EveryImageRunsWithoutFault) {
  const ULONG kind = GetParam();
  static const std::vector<corpus::Shader> all = corpus::All();
  const Seeds seeds;
  ULONG ran = 0;
  for (const corpus::Shader& sh : all) {
    const CorpusCompile c = CompileCorpusShader(sh, kind, nullptr);
    if (c.result != kScOk || c.image.empty()) continue;  // the compiler's own tests judge refusals
    ShaderResult r;
    const bool ok = RunShader(MakeRun(seeds, kind, sh.pixel, c.image), &r);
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

INSTANTIATE_TEST_SUITE_P(Kinds, CorpusOnModel, ::testing::Values(5, 6, 7, 8, 9, 10, 11, 12, 13));

}  // namespace
