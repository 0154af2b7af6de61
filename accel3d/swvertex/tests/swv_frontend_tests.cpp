// The front end's own paths reaching the engine: the HAL's caps query adjusts the caps through the
// glue, and a buffer-to-buffer blit of the command stream refreshes the destination's system copy.
#include <vector>

#include "core/settings.h"
#include "d3d/d3d_buffer.h"
#include "d3d_fixture.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_vb_copy.h"

namespace d3dtest {
namespace {

constexpr DWORD kPs14 = 0xFFFF0104, kVs11 = 0xFFFE0101;

class SwvFrontEnd : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    device->ulCpuFeatures = 1u << 25 | 1u << 24 | 1u << 1;  // SSE2, SSE, MMX
    device->ulCpuKind = 9;
    script.caps.PixelShaderVersion = kPs14;
    script.caps.DevCaps = 0x1FFFFF;
    script.caps.MaxVertexBlendMatrixIndex = 255;
  }
};

TEST_F(SwvFrontEnd, TheHalsCapsQueryReportsWhatTheEngineAdds) {
  struct Row {
    DWORD enable, vs, consts, lvb, blendIndex;
  } rows[] = {{0, 0, 0, 1, 255}, {3, kVs11, 256, 0, 0}, {0xC, 0, 0, 1, 255}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.enable);
    vD3dHalExit(device);
    Setting(SET_SoftVAPEnable) = r.enable;
    Setting(SET_VertexShaderVersion) = 0;
    Setting(SET_LVB) = Setting(SET_HwIB) = 1;
    ASSERT_EQ(HalInit(), S_OK);
    const D3dCaps9& caps = device->D3d.Caps;
    EXPECT_EQ(caps.VertexShaderVersion, r.vs);
    EXPECT_EQ(caps.MaxVertexShaderConst, r.consts);
    EXPECT_EQ(caps.MaxVertexBlendMatrixIndex, r.blendIndex);
    EXPECT_EQ(Setting(SET_LVB), r.lvb);
    EXPECT_EQ(Setting(SET_HwIB), r.lvb);
    EXPECT_EQ(Setting(SET_VertexShaderVersion), r.vs ? 11u : 0u);
  }
}

TEST_F(SwvFrontEnd, ABufferBlitRefreshesTheDestinationsCopy) {
  Setting(SET_SoftVAPEnable) = 1;
  ASSERT_EQ(HalInit(), S_OK);
  D3dContext* ctx = Create();
  ASSERT_NE(ctx, nullptr);
  auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
  ASSERT_NE(p, nullptr) << "the context has an engine";
  std::vector<BYTE> from(64), to(64, 0xEE);
  for (ULONG i = 0; i < 64; ++i) from[i] = BYTE(i);
  ASSERT_NE(EnterUserBuffer(11, from.data(), 64, 0), nullptr);
  BufRecord* dst = EnterUserBuffer(12, to.data(), 64, 0);
  ASSERT_NE(dst, nullptr);
  // Read through a complete shadow, as a driver-side buffer is: such a buffer may have a copy.
  const ULONG placement = dst->ulPlacement;
  dst->ulPlacement = PLACEMENT_LOCAL;
  dst->ulFlags |= BUF_FLAG_SHADOW | BUF_FLAG_SHADOW_COMPLETE;
  dst->pbShadow = to.data();
  dst->ulShadowBytes = 64;
  dst->pOwner = ctx;  // as binding it as a stream of the context makes it
  ASSERT_EQ(dSwvCopyVBChunk(ctx, dst, 0, 0, 0), 0u);
  SwvVBCopy* copy = pSwvFindVBCopy(p, dst);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->pbData[10], 0xEE);

  std::vector<ULONG> words = {64u | 1u << 16, 12, 11, 10, 3, 7, 0};
  BYTE* begin = reinterpret_cast<BYTE*>(words.data());
  BYTE* current = begin;
  ASSERT_EQ(dDp2Parse(ctx, &current, begin + words.size() * 4, nullptr), S_OK);
  EXPECT_EQ(copy->pbData[9], 0xEE);
  EXPECT_EQ(copy->pbData[10], 3);
  EXPECT_EQ(copy->pbData[16], 9);
  EXPECT_EQ(copy->pbData[17], 0xEE);

  dst->ulFlags &= ~(BUF_FLAG_SHADOW | BUF_FLAG_SHADOW_COMPLETE);
  dst->pbShadow = nullptr;
  dst->ulPlacement = placement;
  dst->pOwner = nullptr;
  Destroy(ctx);
}

}  // namespace
}  // namespace d3dtest
