// The hardware layer's shader slots as the front end calls them: every vertex shader, declaration,
// fixed-function program and pixel shader is created in the layer (slots 62, 64, 46) and deleted
// there (63, 65, 47), and a layer that refuses an object leaves none behind.
#include <cstring>
#include <utility>
#include <vector>

#include "core/hash_cache.h"
#include "d3d_fixture.h"
#include "dp2_private.h"

namespace d3dtest {
namespace {

constexpr ULONG kVs20 = 0xFFFE0200, kPs20 = 0xFFFF0200, kEnd = 0x0000FFFF;
constexpr HRESULT kRefused = static_cast<HRESULT>(0x88760827);

// What the scripted layer saw, slot by slot, and what each slot answers.
struct Layer {
  std::vector<std::pair<ULONG, const void*>> calls;
  HRESULT answer[66] = {};
  size_t Count(ULONG slot) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.first == slot;
    return n;
  }
  bool Saw(ULONG slot, const void* object) const {
    for (const auto& c : calls)
      if (c.first == slot && c.second == object) return true;
    return false;
  }
};
Layer* g_layer = nullptr;

template <ULONG N>
HRESULT APIENTRY Slot(D3dContext*, void* object) {
  g_layer->calls.push_back({N, object});
  return g_layer->answer[N];
}
// The layers' declaration destruction drops the declaration's fixed-function programs.
HRESULT APIENTRY DeclDestroy(D3dContext* ctx, VsDeclObject* d) {
  g_layer->calls.push_back({65, d});
  vFfClearShaderCache(ctx, d);
  return g_layer->answer[65];
}

std::vector<BYTE> Record(std::initializer_list<ULONG> head, const std::vector<ULONG>& body) {
  std::vector<BYTE> r((head.size() + body.size()) * 4);
  std::memcpy(r.data(), head.begin(), head.size() * 4);
  if (!body.empty()) std::memcpy(r.data() + head.size() * 4, body.data(), body.size() * 4);
  return r;
}
const std::vector<ULONG> kVsTokens = {kVs20, 0x02000001, 0xC00F0000, 0xA0E40000, kEnd};  // mov oPos, c0
const std::vector<ULONG> kPsTokens = {kPs20, 0x02000001, 0x800F0800, 0xA0E40000, kEnd};  // mov oC0, c0
const std::vector<ULONG> kPositionElement = {0x00000000, 0x00000002};  // stream 0, offset 0, float3, position

class D3dShaderSlotTest : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    g_layer = &layer;
    Setting(SET_VertexShaderVersion) = 30;
    script.caps.VertexShaderVersion = 0xFFFE0300;
    script.caps.PixelShaderVersion = 0xFFFF0300;
    device->Hwl.cjPixelShaderHw = 512;
    device->Hwl.pfnVertexShaderCreate = reinterpret_cast<HwlOp>(&Slot<62>);
    device->Hwl.pfnVertexShaderDestroy = reinterpret_cast<HwlOp>(&Slot<63>);
    device->Hwl.pfnVertexDeclCreate = reinterpret_cast<HwlOp>(&Slot<64>);
    device->Hwl.pfnVertexDeclDestroy = reinterpret_cast<HwlOp>(&DeclDestroy);
    device->Hwl.pfnPixelShaderCreate = reinterpret_cast<HwlOp>(&Slot<46>);
    device->Hwl.pfnPixelShaderDestroy = reinterpret_cast<HwlOp>(&Slot<47>);
    ASSERT_EQ(HalInit(), S_OK);
    Destroy(Create());  // the local's handle node outlives contexts
    liveBefore = LiveAllocations();
    ctx = Create();
    ASSERT_NE(ctx, nullptr);
    layer.calls.clear();
  }
  void TearDown() override {
    if (ctx) {
      Destroy(ctx);
      EXPECT_EQ(LiveAllocations(), liveBefore);
    }
    g_layer = nullptr;
    D3dFixture::TearDown();
  }
  HRESULT Function(ULONG handle) {
    auto r = Record({handle, static_cast<ULONG>(kVsTokens.size() * 4)}, kVsTokens);
    return dVsCreateFunction(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  HRESULT Decl(ULONG handle) {
    auto r = Record({handle, 1}, kPositionElement);
    return dVsDeclCreate(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  HRESULT Pixel(ULONG handle) {
    auto r = Record({handle, static_cast<ULONG>(kPsTokens.size() * 4)}, kPsTokens);
    return dPsCreate(ctx, r.data(), static_cast<ULONG>(r.size()));
  }
  static PVOID At(const GrowArray& t, ULONG h) { return h < t.ulCapacity ? static_cast<PVOID*>(t.pData)[h] : nullptr; }

  Layer layer;
  D3dContext* ctx = nullptr;
  size_t liveBefore = 0;
};

TEST_F(D3dShaderSlotTest, EveryObjectIsMadeAndEndedInTheLayer) {
  ASSERT_EQ(Decl(3), S_OK);
  const PVOID decl = At(ctx->Vs.Decls, 3);
  ASSERT_EQ(Function(4), S_OK);
  const PVOID vs = At(ctx->Vs.Shaders, 4);
  ASSERT_EQ(Pixel(5), S_OK);
  const PVOID ps = At(ctx->Ps.Shaders, 5);
  EXPECT_TRUE(layer.Saw(64, decl));
  EXPECT_TRUE(layer.Saw(62, vs));
  EXPECT_TRUE(layer.Saw(46, ps));
  EXPECT_EQ(layer.calls.size(), 3u);

  ASSERT_EQ(dVsDeleteFunction(ctx, 4), S_OK);
  ASSERT_EQ(dVsDeclDelete(ctx, 3), S_OK);
  ASSERT_EQ(dPsDelete(ctx, 5), S_OK);
  EXPECT_TRUE(layer.Saw(63, vs));
  EXPECT_TRUE(layer.Saw(65, decl));
  EXPECT_TRUE(layer.Saw(47, ps));
  EXPECT_EQ(layer.calls.size(), 6u);
}

TEST_F(D3dShaderSlotTest, ALayerThatRefusesAnObjectLeavesNone) {
  layer.answer[62] = layer.answer[64] = layer.answer[46] = kRefused;
  EXPECT_EQ(Function(4), kRefused);
  EXPECT_EQ(At(ctx->Vs.Shaders, 4), nullptr);
  EXPECT_EQ(Decl(3), kRefused);
  EXPECT_EQ(At(ctx->Vs.Decls, 3), nullptr);
  EXPECT_EQ(Pixel(5), kRefused);
  EXPECT_EQ(At(ctx->Ps.Shaders, 5), nullptr);
  // Each refused object is also ended in the layer, so nothing the layer began for it stays.
  EXPECT_EQ(layer.Count(63), 1u);
  EXPECT_EQ(layer.Count(65), 1u);
  EXPECT_EQ(layer.Count(47), 1u);
  // A combined shader whose function the layer refuses leaves neither object.
  auto r = Record({7, 8, static_cast<ULONG>(kVsTokens.size() * 4), 0x40020000, 0xFFFFFFFF}, kVsTokens);
  layer.answer[64] = S_OK;
  EXPECT_EQ(dVsCreate(ctx, r.data(), static_cast<ULONG>(r.size())), kRefused);
  EXPECT_EQ(At(ctx->Vs.Shaders, 7), nullptr);
  EXPECT_EQ(At(ctx->Vs.Decls, 7), nullptr);
}

TEST_F(D3dShaderSlotTest, FixedFunctionProgramsAreLayerPrograms) {
  vSetRenderState(ctx, 137, 0);
  ASSERT_EQ(Decl(3), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 3, 0), S_OK);
  ctx->ulDirtyA |= 0x8000;
  vFfSelectVertexProgram(ctx);
  auto* program = static_cast<FfProgram*>(ctx->Vs.pCurrentProgram);
  ASSERT_NE(program, nullptr);
  EXPECT_TRUE(layer.Saw(62, program));
  // The cache's own words sit past the layer's part.
  EXPECT_EQ(pFfProgramTail(ctx->Ff.pState, program)->pSelf, program);
  ASSERT_EQ(dVsDeclDelete(ctx, 3), S_OK);
  EXPECT_TRUE(layer.Saw(63, program)) << "the declaration's program goes through the layer";

  // A program the layer refuses is not used nor cached.
  layer.answer[62] = kRefused;
  ASSERT_EQ(Decl(3), S_OK);
  ASSERT_EQ(dVsSetShader(ctx, 3, 0), S_OK);
  ctx->ulDirtyA |= 0x8000;
  vFfSelectVertexProgram(ctx);
  EXPECT_EQ(ctx->Vs.pCurrentProgram, nullptr);
  EXPECT_EQ(ctx->Ff.pState->pCache->ulEntries, 0u);
}

}  // namespace
}  // namespace d3dtest
