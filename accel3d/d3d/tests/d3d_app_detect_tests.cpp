// Application detection seen through the front end's own entries: buffers entered under handles,
// command streams and what an ending context gives back.
#include <vector>

#include "d3d_fixture.h"
#include "d3d_private.h"
#include "mgpu/app.h"

namespace d3dtest {
namespace {

constexpr BYTE kOpRenderTarget = 41;
constexpr BYTE kOpRenderState = 8;

class D3dAppDetectTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    Setting(SET_ESP) = 1;
    ASSERT_EQ(ctx->ulAppId, 0u);
  }
  // Enters buffers of these sizes in caller memory under fresh handles.
  void EnterBuffers(std::initializer_list<ULONG> sizes) {
    for (ULONG bytes : sizes) ASSERT_NE(EnterUserBuffer(nextHandle++, memory.data(), bytes, DDSCAPS2_VERTEXBUFFER), nullptr);
  }
  // One command stream that begins with `op` (a command without records).
  void Parse(BYTE op) {
    BYTE stream[4] = {op, 0, 0, 0};
    BYTE* current = stream;
    DrawPrimitives2Data data{};
    dDp2Parse(ctx, &current, stream + sizeof(stream), &data);
  }
  AppDetectEntry& Entry(ULONG id) { return device->AppDetect.aEntry[id]; }

  std::vector<BYTE> memory = std::vector<BYTE>(0x11000);
  ULONG nextHandle = 0x40;
};

// Id 8: the first six caller-memory buffers, by their sizes; a wrong size starts the sequence again.
TEST_F(D3dAppDetectTest, SixCallerMemoryBuffersGiveTheirIdToTheNodesContext) {
  EnterBuffers({0x131C, 0xE8, 0x20000});
  EXPECT_EQ(Entry(8).ulStep, 0u);
  EnterBuffers({0x131C, 0xE8, 0x10055, 0x10, 0x20});
  EXPECT_EQ(ctx->ulAppId, 0u);
  EXPECT_EQ(Entry(8).ulStep, 5u);
  EnterBuffers({0xE42});
  EXPECT_EQ(ctx->ulAppId, 8u);
  EXPECT_EQ(Entry(8).ulFlags, 3u);
  EXPECT_EQ(Entry(8).ulCount, 1u);
  EXPECT_EQ(device->Alloc.ulDetectedAppId, 8u);

  // The last context of the application ends: the mark goes with it.
  ASSERT_EQ(Destroy(ctx), S_OK);
  ctx = nullptr;
  EXPECT_EQ(Entry(8).ulFlags, 0u);
  EXPECT_EQ(Entry(8).ulCount, 0u);
  EXPECT_EQ(device->Alloc.ulDetectedAppFlags, 0u);
}

TEST_F(D3dAppDetectTest, BuffersAreNotSeenWithoutTheSettingOrOnceTheContextHasAnId) {
  Setting(SET_ESP) = 6;
  EnterBuffers({0x131C, 0xE8, 0x10055, 0x10, 0x20, 0xE42});
  EXPECT_EQ(ctx->ulAppId, 0u);
  EXPECT_EQ(Entry(8).ulStep, 0u);

  Setting(SET_ESP) = 1;
  ctx->ulAppId = 45;
  EnterBuffers({0x131C, 0xE8, 0x10055, 0x10, 0x20, 0xE42});
  EXPECT_EQ(ctx->ulAppId, 45u);
  EXPECT_EQ(Entry(8).ulFlags, 0u);
}

TEST_F(D3dAppDetectTest, ANewContextStartsTheSequencesAgain) {
  EnterBuffers({0x131C, 0xE8, 0x10055});
  device->AppDetect.aulDrawCounters[0] = 7;
  ASSERT_EQ(Entry(8).ulStep, 3u);
  D3dContext* second = Create();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Entry(8).ulStep, 0u);
  EXPECT_EQ(device->AppDetect.aulDrawCounters[0], 0u);
  EXPECT_EQ(device->AppDetect.ulResourceCreations, 3u);  // kept until a context ends
  Destroy(second);
  EXPECT_EQ(device->AppDetect.ulResourceCreations, 0u);
}

// Id 1: the 204th command stream in a run that begins with the render-target op, with the draw
// counters at 104 and 100; a stream that begins otherwise breaks the run.
TEST_F(D3dAppDetectTest, TheDrawBatchRunNeedsTheRenderTargetOpFirst) {
  for (int i = 0; i < 150; ++i) Parse(kOpRenderTarget);
  Parse(kOpRenderState);
  EXPECT_EQ(device->AppDetect.ulCmdBufs, 0u);
  device->AppDetect.aulDrawCounters[0] = 104;
  device->AppDetect.aulDrawCounters[1] = 100;
  for (int i = 0; i < 203; ++i) Parse(kOpRenderTarget);
  EXPECT_EQ(ctx->ulAppId, 0u);
  Parse(kOpRenderTarget);
  EXPECT_EQ(ctx->ulAppId, 1u);
  EXPECT_EQ(Entry(1).ulFlags, 3u);
}

}  // namespace
}  // namespace d3dtest
