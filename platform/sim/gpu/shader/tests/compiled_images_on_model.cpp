// The compiler tests' images on the GPU model: when the compiler's test executable ends, every
// distinct image that its compiles handed over runs once over a few lanes with seeded inputs and
// constants and the branch stack its compile record declares, and a model fault fails the
// executable, naming the test that built the image. The compiler's tests link this file; the
// model's own test executable does not.
#include <gtest/gtest.h>

#include <string>

#include "seeded_run.h"
#include "test_support.h"

namespace {

// Vertex (0) and geometry (2) programs run on the vertex stage, pixel programs (1) on the pixel
// stage (a geometry program's ring export is recorded as a memory export, not written).
constexpr uint32_t kVertexShader = 0, kPixelShader = 1, kGeometryShader = 2;

class CompiledImagesOnModel : public ::testing::Environment {
 public:
  void TearDown() override {
    const seeded::Seeds seeds;
    seeded::TextureMemory memory;
    for (const CompiledImage& image : CompiledImages()) {
      const std::string what = "the image of " + image.test + " (kind " + std::to_string(image.targetKind) +
                               ", shader type " + std::to_string(image.shaderType) + ", " +
                               std::to_string(image.bytes.size()) + " bytes)";
      if (image.shaderType != kVertexShader && image.shaderType != kPixelShader && image.shaderType != kGeometryShader) {
        ADD_FAILURE() << what << " has no stage on the model";
        continue;
      }
      sim::gpu::ShaderRun run = seeded::MakeRun(seeds, image.targetKind, image.shaderType == kPixelShader, image.bytes,
                                                        image.stackUnits, image.wavefrontSize);
      run.memory = &memory;
      sim::gpu::ShaderResult r;
      if (!sim::gpu::RunShader(run, &r)) {
        ADD_FAILURE() << what << " faults on the model: " << r.fault.text;
        continue;
      }
      // Vertex and pixel programs end on their final export; a geometry program's main image ends
      // on its ring export.
      bool final = image.shaderType == kGeometryShader;
      for (const sim::gpu::ShaderExport& e : r.exports) final |= e.finalExport;
      EXPECT_TRUE(final) << what << " makes no final export";
    }
  }
};

const ::testing::Environment* const kCompiledImagesOnModel =
    ::testing::AddGlobalTestEnvironment(new CompiledImagesOnModel);

}  // namespace
