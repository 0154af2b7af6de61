// The front end's own paths reaching the engine: the HAL's caps query adjusts the caps through the
// glue, a buffer-to-buffer blit of the command stream refreshes the destination's system copy, and a
// shader draw of a DrawPrimitives2 stream is drawn by the engine through the chip layer's entries.
#include <cstring>
#include <vector>

#include "core/settings.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng_test.h"
#include "d3d_fixture.h"
#include "swvertex/swv_glue.h"
#include "swvertex/swv_vb_copy.h"
#include "swvertex/swv_draw.h"
#include "sim/chip_draw_recorder.h"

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

// A DrawPrimitives2 stream, command by command.
struct Dp2Stream {
  std::vector<BYTE> bytes;
  void Command(BYTE op, WORD count) {
    bytes.push_back(op);
    bytes.push_back(0);
    Half(count);
  }
  void Word(ULONG w) { Put(&w, 4); }
  void Half(WORD h) { Put(&h, 2); }
  void Put(const void* pv, size_t n) {
    const auto* b = static_cast<const BYTE*>(pv);
    bytes.insert(bytes.end(), b, b + n);
  }
};

// dcl_position v0; mov oPos, v0
constexpr ULONG kPositionOnlyVs[] = {kVs11, 0x0000001F, 0x80000000, 0x900F0000, 0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};

// The runtime's own road into a direct-mode shader draw: the front end keeps the draw's vertex range
// in its own words, and the engine's output buffer is sized from them (it was sized 0 and the draw
// failed with 0x88760827).
TEST_F(SwvFrontEnd, ADirectModeShaderDrawOfTheRuntimesStreamReachesTheChipLayer) {
  Setting(SET_SoftVAPEnable) = 2;
  script.caps.VertexShaderVersion = 0xFFFE0300;
  ASSERT_EQ(HalInit(), S_OK);
  D3dContext* ctx = Create();
  ASSERT_NE(ctx, nullptr);
  auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
  ASSERT_NE(p, nullptr);
  // The chip layer's entries, as its context creation would leave them.
  sim::ChipDrawRecorder rec;
  PVOID hooks[SWV_HOOK_WORDS] = {};
  for (DWORD i = 0; i < 3; ++i) hooks[SWV_HOOK_FILL + i] = reinterpret_cast<PVOID>(rec.internalFunctions()[i]);
  std::memcpy(ctx->abSwvDrawWords, hooks, sizeof hooks);
  vSwvTakeChipEntries(p, ctx);
  ctx->pDrawTable = reinterpret_cast<const PFN_D3D_DRAW*>(rec.ownTable());
  std::vector<WORD> drawn;
  rec.observer = [&](D3dContext* c, sim::ChipDrawCall& call) {
    if (c->Index.pBuffer && c->Index.pBuffer->pvCpu) {
      const auto* w = static_cast<const WORD*>(c->Index.pBuffer->pvCpu) + c->Index.ulOffset / 2;
      drawn.assign(w, w + call.count);
    }
  };
  struct Vertex {
    float x, y, z, w;
  };
  // Clockwise on the screen: the default culling keeps it.
  std::vector<Vertex> vertices = {{-0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}};
  BufRecord* vb = EnterUserBuffer(2, vertices.data(), sizeof(Vertex) * 3, DDSCAPS2_VERTEXBUFFER);
  ASSERT_NE(vb, nullptr);

  Dp2Stream st;
  st.Command(28, 1);  // viewport 640 x 480
  for (ULONG w : {0u, 0u, 640u, 480u}) st.Word(w);
  st.Command(71, 1);  // declaration 3: one float4 position
  for (ULONG w : {3u, 1u, 0u, 3u}) st.Word(w);
  st.Command(74, 1);
  st.Word(4), st.Word(sizeof kPositionOnlyVs), st.Put(kPositionOnlyVs, sizeof kPositionOnlyVs);
  st.Command(73, 1);
  st.Word(3);
  st.Command(76, 1);
  st.Word(4);
  st.Command(49, 1);  // stream 0: buffer 2, 16 bytes a vertex
  st.Word(0), st.Word(2), st.Word(sizeof(Vertex));
  st.Command(18, 1);  // one triangle from vertex 0
  st.Half(0);
  DD_SURFACE_GLOBAL global{};
  global.fpVidMem = reinterpret_cast<ULONG_PTR>(st.bytes.data());
  global.lPitch = static_cast<LONG>(st.bytes.size());
  DD_SURFACE_LOCAL local{};
  local.lpGbl = &global;
  DrawPrimitives2Data dp2{};
  dp2.dwhContext = reinterpret_cast<ULONG_PTR>(ctx);
  dp2.lpDDCommands = &local;
  dp2.dwCommandLength = static_cast<DWORD>(st.bytes.size());
  dp2.dwVertexLength = 3;
  dp2.ddrval = E_FAIL;
  EXPECT_EQ(dD3dDrawPrimitives2(&dp2), 1u);
  EXPECT_EQ(dp2.ddrval, S_OK) << "error offset " << dp2.dwErrorOffset;
  ASSERT_EQ(rec.log().size(), 1u);
  const sim::ChipDrawCall& call = rec.log()[0];
  EXPECT_EQ(call.table, sim::ChipDrawCall::kOwn);
  EXPECT_EQ(call.kind, 0u);
  EXPECT_EQ(call.primitives, 1u);
  EXPECT_EQ(drawn, (std::vector<WORD>{0, 1, 2}));
  EXPECT_EQ(p->ulPrimitivesWritten, 1u);
  EXPECT_EQ(ctx->pDrawTable, reinterpret_cast<const PFN_D3D_DRAW*>(rec.ownTable())) << "the context is given back";
  EXPECT_EQ(ctx->aStreams[0].pBuffer, vb);
  Destroy(ctx);
}

// The chip layer's declaration create (slot 64) as family 8 has it: its part of the object follows
// the front end's record, and it refuses an object without room for it.
struct LayerDecls {
  ULONG cjObject = 0;
  std::vector<size_t> engineBlocks;  // the block sizes of the engine's output declarations
};
LayerDecls* g_layerDecls = nullptr;
extern "C" HRESULT APIENTRY LayerDeclCreate(D3dContext*, VsDeclObject* decl) {
  const size_t bytes = EngTestKernelBlockBytes(decl);
  if (decl->ulFlags & 0x410000) g_layerDecls->engineBlocks.push_back(bytes);
  if (bytes < g_layerDecls->cjObject) return E_FAIL;
  std::memset(pD3dHwPart<BYTE>(decl), 0x5A, g_layerDecls->cjObject - ((sizeof(VsDeclObject) + 7) & ~size_t{7}));
  return S_OK;
}
extern "C" HRESULT APIENTRY LayerDeclDestroy(D3dContext*, VsDeclObject*) { return S_OK; }

// The engine's output declaration is a declaration object the chip layer fills like any other: it
// was the size of the front end's record alone, so the layer refused it (a shader writing only oPos
// failed at creation with 0x8876086C) or wrote past it.
TEST_F(SwvFrontEnd, TheOutputDeclarationHasRoomForTheChipLayersPart) {
  LayerDecls layer;
  layer.cjObject = sizeof(VsDeclObject) + 512;
  g_layerDecls = &layer;
  device->Hwl.cjVertexDeclHw = layer.cjObject;
  device->Hwl.pfnVertexDeclCreate = reinterpret_cast<HwlOp>(&LayerDeclCreate);
  device->Hwl.pfnVertexDeclDestroy = reinterpret_cast<HwlOp>(&LayerDeclDestroy);
  Setting(SET_SoftVAPEnable) = 2;
  ASSERT_EQ(HalInit(), S_OK);
  D3dContext* ctx = Create();
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx->pSwvPipeline, nullptr);
  std::vector<BYTE> record(8 + sizeof kPositionOnlyVs);
  const ULONG header[2] = {4, sizeof kPositionOnlyVs};
  std::memcpy(record.data(), header, 8);
  std::memcpy(record.data() + 8, kPositionOnlyVs, sizeof kPositionOnlyVs);
  EXPECT_EQ(dVsCreateFunction(ctx, record.data(), static_cast<ULONG>(record.size())), S_OK);
  ASSERT_EQ(layer.engineBlocks.size(), 1u);
  EXPECT_GE(layer.engineBlocks[0], layer.cjObject);
  Destroy(ctx);
  g_layerDecls = nullptr;
}

}  // namespace
}  // namespace d3dtest
