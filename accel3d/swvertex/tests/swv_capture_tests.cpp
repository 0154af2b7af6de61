// Draw capture and set-up on a front-end context with a real vertex shader and declaration: the whole
// direct-mode path from the capture to the chip layer's recorded calls, the refusals that leave a draw
// to the hardware, the bad index input that fails a draw, and the context given back after each.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "eng/eng_test.h"
#include "sim/chip_draw_recorder.h"
#include "swvertex/swv_capture.h"
#include "swvertex/swv_glue.h"

ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");
constexpr ULONG kShaderHandle = 1;

// vs_1_1: dcl_position v0; mov oPos, v0 (positions arrive in clip space).
const std::vector<ULONG> kPassThrough = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000,
                                         0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};

// vs_1_1: dcl_position v0; dcl_texcoord v1; add oPos, v0, v1 (a second stream moves the positions).
const std::vector<ULONG> kMovedByStream1 = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000, 0x0000001F,
                                            0x80000005, 0x900F0001, 0x00000002, 0xC00F0000, 0x90E40000,
                                            0x90E40001, 0x0000FFFF};

struct Vertex {
  float x, y, z, w;
};

class SwvCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.observer = [this](D3dContext* c, sim::ChipDrawCall& call) {
      call.indexOffset = c->Index.ulOffset;
      if (call.table == sim::ChipDrawCall::kOwn && c->Index.pBuffer && c->Index.pBuffer->pvCpu) {
        const auto* w = static_cast<const WORD*>(c->Index.pBuffer->pvCpu) + c->Index.ulOffset / 2;
        call.indexWords.assign(w, w + call.count);
      }
      streamBuffers.push_back(c->aStreams[0].pBuffer);
    };
    live = EngTestLiveAllocations(kTag);
    settings = std::make_unique<HwlSettings>();
    std::memset(settings.get(), 0, sizeof(HwlSettings));
    settings->aulWord[SET_SoftVAPDbgDis] = 32;
    device = std::make_unique<DeviceRecord>();
    device->pSettings = settings.get();
    device->ulCpuFeatures = 1u << 25 | 1u << 24 | 1u << 1;
    device->ulCpuKind = 9;
    device->D3d.Caps.MaxVertexIndex = 0xFFFFFF;
    ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    ctx->pDevice = device.get();
    ctx->Consts.paulVertexFloat = floats;
    for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
    ctx->pDrawTable = rec.ownTable();
    ctx->Viewport = {0, 0, 640, 480, 0.0f, 1.0f};
    // The chip layer's hook words as its context creation leaves them: no service flags, then the
    // point, wireframe and solid internal draw functions.
    PVOID hooks[SWV_HOOK_WORDS] = {};
    for (DWORD i = 0; i < 3; ++i) hooks[SWV_HOOK_FILL + i] = reinterpret_cast<PVOID>(rec.internalFunctions()[i]);
    std::memcpy(ctx->abSwvDrawWords, hooks, sizeof hooks);
  }
  void TearDown() override {
    if (vs) dSwvDeleteVertexShader(ctx, vs.get());
    if (decl) dSwvDeleteDeclaration(ctx, decl.get());
    vSwvContextDestroy(ctx);
    std::free(ctx);
    EXPECT_EQ(EngTestLiveAllocations(kTag), live) << "allocations left";
  }

  // A shader context with one float4 position stream over the vertices; with bMoved the shader adds a
  // half-float texture coordinate of stream 1 to the position.
  SwvPipeline* Init(DWORD enable, const std::vector<Vertex>& v, bool bMoved = false) {
    ctx->Settings.ulSoftVapEnable = enable;
    EXPECT_EQ(dSwvContextInit(ctx), 0u);
    auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
    decl = std::make_unique<VsDeclObject>();
    decl->ulHandle = 3;
    decl->ulElementCount = bMoved ? 2 : 1;
    decl->aElements[0] = {0, 0, 3, 0, 0, 0};  // float4 position
    decl->aElements[1] = {1, 0, 16, 0, 5, 0};  // half4 texture coordinate 0
    EXPECT_EQ(dSwvCreateDeclaration(ctx, decl.get()), 0);
    vs = std::make_unique<VsObject>();
    vs->ulVersion = 0xFFFE0101;
    const std::vector<ULONG>& tokens = bMoved ? kMovedByStream1 : kPassThrough;
    vs->pulTokens = const_cast<ULONG*>(tokens.data());
    vs->ulTokenBytes = static_cast<ULONG>(4 * tokens.size());
    vs->aInputs[0].ulWord = VS_IO_USED;  // position 0 in v0
    vs->aInputs[1].ulWord = VS_IO_USED | 1u << 16 | 5;  // texture coordinate 0 in v1
    vs->ulInputCount = bMoved ? 2 : 1;
    EXPECT_EQ(dSwvCreateVertexShader(ctx, vs.get()), 0);
    shaders[kShaderHandle] = vs.get();
    ctx->Vs.Shaders = {shaders, sizeof(PVOID), 4};
    ctx->Vs.ulEffectiveHandle = handle = kShaderHandle;
    ctx->Vs.pCurrentDecl = decl.get();
    vertices = v;
    vb = {};
    vb.ulPlacement = BUF_PLACEMENT_USER;
    vb.pvCpu = vertices.data();
    vb.ulSize = static_cast<ULONG>(vertices.size() * sizeof(Vertex));
    D3dStreamRecord& s = ctx->aStreams[0];
    s.pBuffer = &vb;
    s.ulStride = sizeof(Vertex) / 4;
    s.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
    ctx->ulStreamsUsed = 1;
    ctx->ulMaxVertexIndex = static_cast<ULONG>(vertices.size());
    ctx->ulDirtyA = DIRTY_A_VIEWPORT;
    vSwvContextMakeCurrent(ctx);
    return p;
  }
  // A 16-bit index list the GPU reads, as the context's index buffer.
  void UseIndexList(BufRecord& ib, std::vector<WORD>& list) {
    ib = {};
    ib.ulPlacement = BUF_PLACEMENT_USER;
    ib.pvCpu = list.data();
    ib.ulSize = static_cast<ULONG>(2 * list.size());
    ctx->Index.pBuffer = &ib;
    ctx->Index.ulStride = 2;
    ctx->ulDrawSources |= DRAW_SOURCE_INDEX_GPU;
  }
  // Copy mode held behind, with the fetch from converted copies and chunks that convert a test's buffer.
  void HoldBehindWithConvertedFetch() {
    ctx->Settings.ulSoftVapLbBits = SWV_LB_ALWAYS_BEHIND | SWV_LB_FETCH_PER_STREAM;
    settings->aulWord[SET_SoftVAPMaxSizeOfVBCopies] = 0x1e00000;
    settings->aulWord[SET_SoftVAPVBChunkCopySize] = 0x10000;
    settings->aulWord[SET_SoftVAPDbgDis] |= 1;  // the fetch switch
  }
  // A converted copy grows by one chunk a draw: the first of the two draws may only finish it.
  void DrawIndexedTwice(ULONG primitives) {
    for (int k = 0; k < 2; ++k) {
      Log().clear();
      ctx->ulVertexInputDirty |= VI_DIRTY_INDEXED;
      ASSERT_EQ(Draw(0, primitives, 3 * primitives), S_OK);
    }
  }
  // The front end's order: capture, state check, set-up, then the draw table.
  HRESULT Draw(ULONG code, ULONG primitives, ULONG count) {
    if (dSwvCaptureDraw(ctx, code, primitives, count)) return SWV_DRAW_FAILED;
    if (dSwvSetupDraw(ctx)) return SWV_DRAW_FAILED;
    return ctx->pDrawTable[code](ctx, code, primitives, count);
  }
  void ExpectContextBack() {
    EXPECT_EQ(ctx->pDrawTable, rec.ownTable());
    EXPECT_EQ(ctx->aStreams[0].pBuffer, &vb);
    EXPECT_EQ(ctx->aStreams[0].ulStride, sizeof(Vertex) / 4);
    EXPECT_EQ(ctx->Vs.pCurrentDecl, decl.get());
    EXPECT_EQ(ctx->Vs.ulEffectiveHandle, handle);
    EXPECT_EQ(ctx->Index.pBuffer, index);
    EXPECT_EQ(static_cast<SwvPipeline*>(ctx->pSwvPipeline)->flFlags & 0xF00, 0u);
  }
  std::vector<sim::ChipDrawCall>& Log() { return rec.log(); }

  sim::ChipDrawRecorder rec;
  size_t live = 0;
  std::unique_ptr<HwlSettings> settings;
  std::unique_ptr<DeviceRecord> device;
  D3dContext* ctx = nullptr;
  ULONG floats[256][4] = {};
  std::unique_ptr<VsDeclObject> decl;
  std::unique_ptr<VsObject> vs;
  PVOID shaders[4] = {};
  std::vector<Vertex> vertices;
  BufRecord vb{};
  BufRecord* index = nullptr;
  ULONG handle = 0;
  std::vector<BufRecord*> streamBuffers;
};

// One triangle inside, one with a vertex behind the near plane: the first is drawn from the output
// index list, the second is clipped to a quad and drawn as a 4-vertex fan.
TEST_F(SwvCapture, TriangleListWithOneNearCrossing) {
  SwvPipeline* p = Init(2, {{-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1},
                            {-0.5f, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}, {0, 0.5f, -0.5f, 1}});
  ASSERT_EQ(Draw(2, 2, 6), S_OK);
  ASSERT_EQ(Log().size(), 2u);
  const sim::ChipDrawCall& whole = Log()[0].table == sim::ChipDrawCall::kOwn ? Log()[0] : Log()[1];
  const sim::ChipDrawCall& fan = Log()[0].table == sim::ChipDrawCall::kOwn ? Log()[1] : Log()[0];
  EXPECT_EQ(whole.table, sim::ChipDrawCall::kOwn);
  EXPECT_EQ(whole.entry, 0u) << "an indexed triangle list";
  EXPECT_EQ(whole.primitives, 1u);
  EXPECT_EQ(whole.count, 3u);
  EXPECT_EQ(whole.indexWords, (std::vector<WORD>{0, 1, 2}));
  EXPECT_EQ(fan.table, sim::ChipDrawCall::kInternal);
  EXPECT_EQ(fan.entry, 2u) << "solid fill";
  EXPECT_EQ(fan.kind, 6u);
  EXPECT_EQ(fan.primitives, 2u);
  EXPECT_EQ(fan.count, 4u);
  // The chip layer drew from the engine's output buffer; afterwards the context is as it was.
  ASSERT_FALSE(streamBuffers.empty());
  EXPECT_EQ(streamBuffers[0] == &vb, false);
  ExpectContextBack();
  EXPECT_TRUE(p->output.pOutputVB->ulFlags & BUF_FLAG_BUSY);
  // The same program, declaration and variant bits keep the binding without a lookup.
  void* binding = p->pvDrawBinding;
  Log().clear();
  ASSERT_EQ(Draw(2, 2, 6), S_OK);
  EXPECT_EQ(p->pvDrawBinding, binding);
  EXPECT_EQ(Log().size(), 2u);
}

// The draw's start vertex and byte offset place the engine's reads like the chip layer's.
TEST_F(SwvCapture, StartVertexAndByteOffsetPickTheVertices) {
  Init(2, {{0, 0.5f, -0.5f, 1}, {0, 0.5f, -0.5f, 1}, {0, 0.5f, -0.5f, 1}, {0, 0.5f, -0.5f, 1},
           {-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}});
  ctx->ulDrawStartVertex = 3;
  ctx->ulDrawVertexOffset = sizeof(Vertex);
  ctx->ulMaxVertexIndex = 3;
  ASSERT_EQ(Draw(2, 1, 3), S_OK);
  ASSERT_EQ(Log().size(), 1u) << "the three vertices behind the near plane are not read";
  EXPECT_EQ(Log()[0].table, sim::ChipDrawCall::kOwn);
  // One vertex more than the buffer holds fails the draw.
  ctx->ulDrawVertexOffset = 2 * sizeof(Vertex);
  Log().clear();
  ASSERT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(dSwvSetupDraw(ctx), 1);
  EXPECT_TRUE(Log().empty());
  ExpectContextBack();
}

// The front end keeps the base vertex index equal to the start vertex. The engine reads from it once,
// draws its own output (which starts at the draw's first vertex) without it, and gives it back.
TEST_F(SwvCapture, TheEnginesOwnDrawAddsNoBaseVertex) {
  Init(2, {{0, 0.5f, -0.5f, 1}, {0, 0.5f, -0.5f, 1}, {0, 0.5f, -0.5f, 1},
           {-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}});
  ctx->ulDrawStartVertex = 3;
  ctx->lBaseVertex = 3;
  ctx->ulMaxVertexIndex = 3;
  std::vector<LONG> bases;
  rec.observer = [&](D3dContext* c, sim::ChipDrawCall&) { bases.push_back(c->lBaseVertex); };
  ASSERT_EQ(Draw(2, 1, 3), S_OK);
  rec.observer = nullptr;
  ASSERT_EQ(Log().size(), 1u) << "the three vertices from the start are read, not three past them";
  EXPECT_EQ(bases, std::vector<LONG>{0});
  EXPECT_EQ(ctx->lBaseVertex, 3);
  ExpectContextBack();
}

TEST_F(SwvCapture, SecondIndexedTriangleFormDrawsNothing) {
  Init(2, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  std::vector<WORD> indices = {0, 1, 2};
  BufRecord ib{};
  ib.ulPlacement = BUF_PLACEMENT_USER;
  ib.pvCpu = indices.data();
  ib.ulSize = 6;
  ctx->Index.pBuffer = index = &ib;
  ctx->Index.ulStride = 2;
  EXPECT_EQ(Draw(1, 1, 3), S_OK);
  EXPECT_TRUE(Log().empty());
  ExpectContextBack();
}

// Index offsets and counts come from the application: a list past the buffer fails in direct mode
// before any index is read, and the context is left untouched.
TEST_F(SwvCapture, IndicesPastTheBufferFailTheDirectDraw) {
  SwvPipeline* p = Init(2, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  std::vector<WORD> indices = {0, 1, 2, 0, 2, 1};
  BufRecord ib{};
  ib.ulPlacement = BUF_PLACEMENT_USER;
  ib.pvCpu = indices.data();
  ib.ulSize = 12;
  ctx->Index.pBuffer = index = &ib;
  ctx->Index.ulStride = 2;
  const struct {
    ULONG offset, count;
  } rows[] = {{0, 7}, {8, 3}, {14, 3}, {0xFFFFFFFE, 3}};
  for (const auto& r : rows) {
    ctx->Index.ulOffset = r.offset;
    EXPECT_EQ(dSwvCaptureDraw(ctx, 0, r.count / 3, r.count), 1) << r.offset << " " << r.count;
    EXPECT_EQ(p->flFlags & SWV_PIPE_TAKEN, 0u);
  }
  ctx->Index.ulOffset = 0;
  EXPECT_EQ(Draw(0, 1, 3), S_OK) << "three indices fit";
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].indexWords, (std::vector<WORD>{0, 1, 2}));
  ExpectContextBack();
}

TEST_F(SwvCapture, DrawsTheSoftwarePathDoesNotTakeAreLeftAlone) {
  SwvPipeline* p = Init(2, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  // Shader draws only: a draw without a shader goes to the hardware, re-raising absorbed dirty bits.
  ctx->Vs.ulEffectiveHandle = 0;
  p->flFlags |= 0x4000;
  ctx->ulDirtyA = 0;
  EXPECT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(ctx->ulDirtyA, 0x10018100u);
  EXPECT_EQ(p->flFlags & 0x4000, 0u);
  EXPECT_EQ(dSwvSetupDraw(ctx), 0);
  EXPECT_EQ(ctx->pDrawTable, rec.ownTable());
  // A handle naming no shader, and a declaration the engine has no list of, are refused too.
  ctx->Vs.ulEffectiveHandle = 3;
  EXPECT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(p->flFlags & SWV_PIPE_TAKEN, 0u);
  ctx->Vs.ulEffectiveHandle = kShaderHandle;
  VsDeclObject bare{};
  ctx->Vs.pCurrentDecl = &bare;
  EXPECT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(p->flFlags & SWV_PIPE_TAKEN, 0u);
  ctx->Vs.pCurrentDecl = decl.get();
  EXPECT_EQ(ctx->aStreams[0].pBuffer, &vb);
}

// A taken draw whose state check failed never reaches the set-up: the front end gives the context back.
TEST_F(SwvCapture, ADrawWhoseStateCheckFailedIsGivenBack) {
  SwvPipeline* p = Init(2, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  ASSERT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  ASSERT_TRUE(p->flFlags & SWV_PIPE_TAKEN);
  EXPECT_NE(ctx->aStreams[0].pBuffer, &vb) << "retargeted at the output buffer";
  vSwvRestoreContextState(ctx, p);
  ExpectContextBack();
  ctx->ulVertexInputDirty = 0;
  vSwvRestoreContextState(ctx, p);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0u) << "nothing taken, nothing given back";
}

TEST_F(SwvCapture, AStreamTooShortFailsTheDrawAndGivesTheContextBack) {
  Init(2, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  vb.ulSize = 2 * sizeof(Vertex) + 8;
  ASSERT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(dSwvSetupDraw(ctx), 1);
  EXPECT_TRUE(Log().empty());
  ExpectContextBack();
}

int g_flushes = 0;
extern "C" HRESULT APIENTRY CountFlush(D3dContext*) {
  ++g_flushes;
  return S_OK;
}

// Each instance after the first re-runs the engine over the converted list into a fresh output range,
// after the chip layer has flushed its state.
TEST_F(SwvCapture, InstancedDirectDrawRunsTheEngineOncePerInstance) {
  SwvPipeline* p = Init(2, {{-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}});
  const SwvServiceRecord service{0, rec.instancedTable()};
  p->draw.pService = &service;
  device->Hwl.pfnFlushState = reinterpret_cast<HwlOp>(&CountFlush);
  g_flushes = 0;
  std::vector<WORD> indices = {0, 1, 2};
  BufRecord ib{};
  ib.ulPlacement = BUF_PLACEMENT_USER;
  ib.pvCpu = indices.data();
  ib.ulSize = 6;
  ctx->Index.pBuffer = index = &ib;
  ctx->Index.ulStride = 2;
  ctx->ulInstanceCount = 3;
  ASSERT_EQ(dSwvCaptureDraw(ctx, 0, 1, 3), 0);
  ASSERT_EQ(dSwvSetupDraw(ctx), 0);
  EXPECT_EQ(ctx->pDrawTable[0], dSwvDrawInstances);
  EXPECT_EQ(ctx->pDrawTable[2], SwvDrawTable1[2]) << "only the indexed codes are wrapped";
  ASSERT_EQ(ctx->pDrawTable[0](ctx, 0, 1, 3), S_OK);
  ASSERT_EQ(Log().size(), 3u);
  for (const sim::ChipDrawCall& c : Log()) {
    EXPECT_EQ(c.table, sim::ChipDrawCall::kOwn);
    EXPECT_EQ(c.primitives, 1u);
  }
  EXPECT_EQ(g_flushes, 2);
  EXPECT_EQ(ctx->ulVertexInputDirty & 0x1000, 0u);
  ExpectContextBack();
  ASSERT_EQ(streamBuffers.size(), 3u);
  for (BufRecord* b : streamBuffers) EXPECT_EQ(b, p->output.pOutputVB) << "every instance drew engine output";
}

// Instance data is counted against its buffer at set-up and per instance; a divider of 0 reads one record.
TEST_F(SwvCapture, InstanceDataPastItsBufferFailsTheDraw) {
  SwvPipeline* p = Init(2, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}});
  ctx->aStreams[0].ulFlags |= STREAM_FLAG_INSTANCED;
  const struct {
    ULONG divider, instances;
    HRESULT setup;
  } rows[] = {{1, 3, 1}, {2, 4, 0}, {0, 50, 0}};
  for (const auto& r : rows) {
    ctx->aStreams[0].ulDivider = r.divider;
    ctx->ulInstanceCount = r.instances;
    ASSERT_EQ(dSwvCaptureDraw(ctx, 11, 1, 1), 0);
    EXPECT_EQ(dSwvSetupDraw(ctx), r.setup) << r.divider << " " << r.instances;
    if (r.setup == 0) {
      p->draw.ulInstance = r.divider ? r.divider : 49;
      EXPECT_EQ(dSwvBindInstanceStreams(ctx), 0u) << "record 1, or the only one";
      p->draw.ulInstance = 2 * (r.divider ? r.divider : 1);
      EXPECT_EQ(dSwvBindInstanceStreams(ctx), r.divider ? SWV_ERR_INVALID : 0u) << "record 2 is past the buffer";
      vSwvRestoreContextState(ctx, p);
    }
    ExpectContextBack();
  }
}

// A position-only program draws from the auxiliary buffer when the chip layer's record allows it.
TEST_F(SwvCapture, PositionOnlyProgramsUseTheAuxiliaryBuffer) {
  SwvPipeline* p = Init(2, {{-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}});
  for (DWORD flags : {0u, SWV_SERVICE_AUX_VB}) {
    const SwvServiceRecord service{flags, nullptr};
    p->draw.pService = &service;
    streamBuffers.clear();
    Log().clear();
    ASSERT_EQ(Draw(2, 1, 3), S_OK);
    ASSERT_EQ(Log().size(), 1u);
    ASSERT_EQ(streamBuffers.size(), 1u);
    EXPECT_EQ(streamBuffers[0], flags ? p->output.pAuxVB : p->output.pOutputVB) << flags;
    ExpectContextBack();
  }
  EXPECT_EQ(p->output.pOutputVB->ulFreeBytes, p->output.pOutputVB->ulAllocSize)
      << "the range the auxiliary buffer replaced went back";
}

TEST_F(SwvCapture, ConvertedCopiesAreMatchedAgainstTheBindingsElements) {
  SwvPipeline* p = Init(2, {{-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1}});
  ASSERT_EQ(Draw(2, 1, 3), S_OK);
  const auto* draw = static_cast<const SwvDrawRecord*>(static_cast<void**>(p->pvDrawBinding)[0]);
  SwvElement held[2] = {{1, 1, 0, 0}, {1, 0, 0, 3}};
  SwvElementList list{0, nullptr, held, 2};
  EXPECT_EQ(ulSwvBindingMissing(draw, &list), 0u);
  held[1].ulOffset = 4;
  EXPECT_EQ(ulSwvBindingMissing(draw, &list), 1u);
  held[1] = {1, 0, 0, 2};
  EXPECT_EQ(ulSwvBindingMissing(draw, &list), 1u) << "another type";
  EXPECT_EQ(ulSwvBindingMissing(nullptr, &list), 1u);
}

TEST_F(SwvCapture, UserClipPlanesFollowClippingAndTheEnableMask) {
  SwvPipeline* p = Init(2, {{0, 0, 0.5f, 1}});
  for (DWORD i = 0; i < 6; ++i)
    for (DWORD k = 0; k < 4; ++k) ctx->afClipPlanes[i][k] = static_cast<float>(10 * i + k);
  const struct {
    ULONG clipping, enable;
    DWORD count, first;
  } rows[] = {{0, 0x3F, 0, 0}, {1, 0, 0, 0}, {1, 0x45, 2, 0}, {1, 0x24, 2, 2}};
  for (const auto& r : rows) {
    vSetRenderState(ctx, 136, r.clipping);
    vSetRenderState(ctx, 152, r.enable);
    vSwvSetUserClipPlanes(ctx, p);
    ASSERT_EQ(p->cap.out.ulUserPlanes, r.count) << r.enable;
    if (r.count) {
      EXPECT_EQ(p->cap.out.aafUserPlanes[0][1], 10.0f * r.first + 1) << "a shader's planes as given";
    }
  }
}

// Copy mode takes only indexed triangle lists: the capture leaves any other form to the hardware and the
// set-up does nothing.
TEST_F(SwvCapture, CopyModeDrawsAreLeftToTheHardware) {
  SwvPipeline* p = Init(8, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  p->flFlags |= 0x4000;
  ctx->ulDirtyA = 0;
  EXPECT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(p->flFlags & SWV_PIPE_TAKEN, 0u);
  EXPECT_EQ(ctx->ulDirtyA, 0x10018100u) << "the absorbed dirty bits come back";
  EXPECT_EQ(dSwvSetupDraw(ctx), 0);
  EXPECT_EQ(ctx->pDrawTable, rec.ownTable());
  EXPECT_EQ(ctx->aStreams[0].pBuffer, &vb);
}

// Copy mode with the GPU held behind: the engine reads the system copy of the vertex buffer and the chip
// layer draws the draw's own vertices with the reduced list, in order; once the GPU catches up (or the
// list is too short to pay) the chip layer draws the draw as given.
TEST_F(SwvCapture, CopyModeDrawsTheReducedIndexList) {
  std::vector<Vertex> v;
  std::vector<WORD> list, kept;
  for (WORD t = 0; t < 9; ++t) {
    const bool outside = t % 2 == 1;  // wholly beyond the left plane
    const float x = outside ? -3.0f : -0.5f;
    v.insert(v.end(), {{x, 0, 0.5f, 1}, {x + 0.5f, 0, 0.5f, 1}, {x, 0.5f, 0.5f, 1}});
    const WORD i[3] = {static_cast<WORD>(3 * t), static_cast<WORD>(3 * t + 2), static_cast<WORD>(3 * t + 1)};
    list.insert(list.end(), i, i + 3);
    if (!outside) kept.insert(kept.end(), i, i + 3);
  }
  ctx->Settings.ulSoftVapLbBits = SWV_LB_ALWAYS_BEHIND;
  settings->aulWord[SET_SoftVAPMaxSizeOfVBCopies] = 0x1e00000;
  settings->aulWord[SET_SoftVAPSysVBFlags] = SWV_POLICY_KEPT;  // copies are stamped with what each draw kept
  SwvPipeline* p = Init(8, v);
  ctx->pSysIndexDrawTable = rec.ownTable();
  vb.ulPlacement = 1;  // a buffer of the GPU's: its CPU view is the front end's shadow
  vb.pbShadow = reinterpret_cast<BYTE*>(vertices.data());
  vb.ulFlags |= BUF_FLAG_SHADOW_COMPLETE;
  BufRecord ib;
  UseIndexList(ib, list);
  index = &ib;
  ASSERT_EQ(Draw(0, 9, 27), S_OK);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].entry, 0u);
  EXPECT_EQ(Log()[0].primitives, 5u);
  EXPECT_EQ(Log()[0].count, 15u);
  EXPECT_EQ(Log()[0].indexWords, kept);
  EXPECT_EQ(streamBuffers[0], &vb) << "the GPU reads the application's own vertices";
  EXPECT_EQ(p->ulPrimitivesWritten, 5u);
  const SwvVBCopy* copy = pSwvFindVBCopy(p, &vb);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ulKept, 5u);
  EXPECT_EQ(copy->ulTotal, 9u);
  EXPECT_EQ(copy->ulLastDraw, p->copies.policy.ulDrawCount);
  ExpectContextBack();
  EXPECT_TRUE(ctx->ulDrawSources & DRAW_SOURCE_INDEX_GPU);
  // Eight triangles do not pay: the hardware draws the list as given.
  Log().clear();
  ASSERT_EQ(Draw(0, 8, 24), S_OK);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].primitives, 8u);
  EXPECT_EQ(Log()[0].indexOffset, 0u);
  EXPECT_EQ(Log()[0].indexWords, std::vector<WORD>(list.begin(), list.begin() + 24));
  EXPECT_EQ(ctx->pDrawTable, rec.ownTable());
  EXPECT_EQ(ctx->Index.pBuffer, &ib);
  EXPECT_EQ(p->flFlags & SWV_PIPE_TAKEN, 0u);
  // Held behind but the engine cannot run: the hardware draws the draw as given.
  p->flFlags |= SWV_PIPE_DEDICATED_WORKER;
  Log().clear();
  ASSERT_EQ(Draw(0, 9, 27), S_OK);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].primitives, 9u);
  EXPECT_EQ(p->ulDeferredDraw, 0u);
  ExpectContextBack();
}

// With the fetch switch and per-stream fetching the engine reads a converted copy, four vertices to a
// group from the buffer's start. Wherever the draw's first vertex lies against those groups, the kept
// list is the one the geometry gives: the run starts at the group and ends on a whole one. A draw whose
// first vertex would need a group before the buffer, or that fetches declared layouts while the copy is
// converted, goes to the hardware as given.
TEST_F(SwvCapture, CopyModeDrawsOverAConvertedCopyKeepWhatTheGeometryKeeps) {
  const struct {
    WORD lead;       // vertices before the first index the draw uses
    LONG base;       // base vertex of the indexed draw
    bool bEngine;    // the engine reduces the list
  } rows[] = {{0, 0, true}, {5, 0, true}, {2, 2, true}, {3, 1, true}, {0, 1, false}};
  HoldBehindWithConvertedFetch();
  SwvPipeline* p = Init(8, {});
  ctx->pSysIndexDrawTable = rec.ownTable();
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "lead " << r.lead << " base " << r.base);
    // Vertices no index names lie far left, so reading one in place of a triangle's keeps that triangle.
    vertices.assign(r.lead + r.base, {-5, 0, 0.5f, 1});
    std::vector<WORD> list, kept;
    for (WORD t = 0; t < 9; ++t) {
      const bool outside = t % 2 == 1;
      const float x = outside ? -3.0f : -0.5f;
      vertices.insert(vertices.end(), {{x, 0, 0.5f, 1}, {x + 0.5f, 0, 0.5f, 1}, {x, 0.5f, 0.5f, 1}});
      const WORD k = static_cast<WORD>(r.lead + 3 * t);
      const WORD i[3] = {k, static_cast<WORD>(k + 2), static_cast<WORD>(k + 1)};
      list.insert(list.end(), i, i + 3);
      if (!outside) kept.insert(kept.end(), i, i + 3);
    }
    vertices.insert(vertices.end(), 2, {-5, 0, 0.5f, 1});
    BufRecord buffer{};
    buffer.ulPlacement = 1;
    buffer.pbShadow = reinterpret_cast<BYTE*>(vertices.data());
    buffer.ulFlags = BUF_FLAG_SHADOW_COMPLETE;
    buffer.ulSize = static_cast<ULONG>(vertices.size() * sizeof(Vertex));
    ctx->aStreams[0].pBuffer = &buffer;
    BufRecord ib;
    UseIndexList(ib, list);
    ctx->ulDrawStartVertex = static_cast<ULONG>(r.base);
    ctx->lBaseVertex = r.base;
    ctx->ulMaxVertexIndex = static_cast<ULONG>(vertices.size());
    ASSERT_NO_FATAL_FAILURE(DrawIndexedTwice(9));
    const SwvVBCopy* copy = pSwvFindVBCopy(p, &buffer);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->flFlags & SWV_COPY_CONVERTED);
    EXPECT_TRUE(buffer.ulFlags & SWV_BUF_COPY_COMPLETE);
    ASSERT_EQ(Log().size(), 1u);
    if (r.bEngine) {
      EXPECT_EQ(Log()[0].primitives, 5u);
      EXPECT_EQ(Log()[0].indexWords, kept);
    } else {
      EXPECT_EQ(Log()[0].primitives, 9u);
      EXPECT_EQ(Log()[0].indexWords, list);
    }
    EXPECT_EQ(ctx->Index.pBuffer, &ib);
    if (r.bEngine) {
      // The fetch switched off while the GPU still reads the buffer: the converted copy stays, and a
      // draw fetching declared layouts leaves it alone.
      CmdBuf current{};
      current.ulFence = 0x10005;
      device->CmdBufs.pCmdBufCur = &current;
      buffer.ulFlags |= BUF_FLAG_BUSY;
      buffer.ulFence = current.ulFence;
      p->ulFetchSwitch = 0;
      Log().clear();
      std::vector<BufRecord*> drawnIndices;
      auto observer = rec.observer;
      rec.observer = [&](D3dContext* c, sim::ChipDrawCall&) { drawnIndices.push_back(c->Index.pBuffer); };
      ASSERT_EQ(Draw(0, 9, 27), S_OK);
      rec.observer = observer;
      ASSERT_EQ(Log().size(), 1u);
      EXPECT_EQ(Log()[0].primitives, 9u);
      EXPECT_EQ(drawnIndices, std::vector<BufRecord*>{&ib}) << "the draw's own index list, not a reduced one";
      EXPECT_TRUE(pSwvFindVBCopy(p, &buffer)->flFlags & SWV_COPY_CONVERTED);
      // Nor does a draw read a converted copy that a write made stale while the buffer is busy: every
      // triangle moves into the view, and the draw goes to the hardware as given.
      p->ulFetchSwitch = 1;
      for (Vertex& vertex : vertices)
        if (vertex.x == -3.0f || vertex.x == -2.5f) vertex.x += 2.5f;
      buffer.pOwner = ctx;
      vSwvCopyVertexData(&buffer, 0, vertices.data(), buffer.ulSize);
      drawnIndices.clear();
      Log().clear();
      rec.observer = [&](D3dContext* c, sim::ChipDrawCall&) { drawnIndices.push_back(c->Index.pBuffer); };
      ASSERT_EQ(Draw(0, 9, 27), S_OK);
      rec.observer = observer;
      ASSERT_EQ(Log().size(), 1u);
      EXPECT_EQ(Log()[0].primitives, 9u);
      EXPECT_EQ(drawnIndices, std::vector<BufRecord*>{&ib});
      device->CmdBufs.pCmdBufCur = nullptr;
    }
    pSwvFreeVBCopy(&buffer, p);
  }
  ctx->aStreams[0].pBuffer = &vb;
  ctx->Index.pBuffer = nullptr;
}

// A stream whose elements the copies cannot convert is copied plainly beside a converted one: the run
// starts both at the converted groups' start, so each vertex takes its own position and its own move.
TEST_F(SwvCapture, CopyModeDrawsReadPlainAndConvertedStreamsAlike) {
  HoldBehindWithConvertedFetch();
  SwvPipeline* p = Init(8, {}, true);
  ctx->pSysIndexDrawTable = rec.ownTable();
  for (const WORD lead : {0, 5, 6}) {
    SCOPED_TRACE(testing::Message() << "lead " << lead);
    // Every triangle lies in the view; the moves of stream 1 take every other one out of it.
    constexpr WORD kHalfMinus25 = 0xC100, kHalfZero = 0;
    vertices.assign(lead, {-5, 0, 0.5f, 1});
    std::vector<WORD> moves(4 * lead, kHalfZero);
    std::vector<WORD> list, kept;
    for (WORD t = 0; t < 9; ++t) {
      const bool outside = t % 2 == 1;
      vertices.insert(vertices.end(), {{-0.5f, 0, 0.5f, 1}, {0, 0, 0.5f, 1}, {-0.5f, 0.5f, 0.5f, 1}});
      for (int k = 0; k < 3; ++k) moves.insert(moves.end(), {outside ? kHalfMinus25 : kHalfZero, 0, 0, 0});
      const WORD k = static_cast<WORD>(lead + 3 * t);
      const WORD i[3] = {k, static_cast<WORD>(k + 2), static_cast<WORD>(k + 1)};
      list.insert(list.end(), i, i + 3);
      if (!outside) kept.insert(kept.end(), i, i + 3);
    }
    // Room for the whole groups the run reads past the last vertex.
    vertices.insert(vertices.end(), 8, {-5, 0, 0.5f, 1});
    moves.insert(moves.end(), 4 * 8, kHalfZero);
    BufRecord positions{}, moved{};
    for (BufRecord* b : {&positions, &moved}) {
      b->ulPlacement = 1;
      b->ulFlags = BUF_FLAG_SHADOW_COMPLETE;
    }
    positions.pbShadow = reinterpret_cast<BYTE*>(vertices.data());
    positions.ulSize = static_cast<ULONG>(vertices.size() * sizeof(Vertex));
    moved.pbShadow = reinterpret_cast<BYTE*>(moves.data());
    moved.ulSize = static_cast<ULONG>(2 * moves.size());
    ctx->aStreams[0].pBuffer = &positions;
    ctx->aStreams[1] = ctx->aStreams[0];
    ctx->aStreams[1].pBuffer = &moved;
    ctx->aStreams[1].ulStride = 2;
    ctx->ulStreamsUsed = 2;
    BufRecord ib;
    UseIndexList(ib, list);
    ctx->ulMaxVertexIndex = static_cast<ULONG>(vertices.size());
    ASSERT_NO_FATAL_FAILURE(DrawIndexedTwice(9));
    const SwvVBCopy* converted = pSwvFindVBCopy(p, &positions);
    const SwvVBCopy* plain = pSwvFindVBCopy(p, &moved);
    ASSERT_TRUE(converted && plain);
    EXPECT_TRUE(converted->flFlags & SWV_COPY_CONVERTED);
    EXPECT_FALSE(plain->flFlags & SWV_COPY_CONVERTED);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(Log()[0].primitives, 5u);
    EXPECT_EQ(Log()[0].indexWords, kept);
    pSwvFreeVBCopy(&positions, p);
    pSwvFreeVBCopy(&moved, p);
  }
  ctx->aStreams[0].pBuffer = &vb;
  ctx->aStreams[1] = {};
  ctx->ulStreamsUsed = 1;
  ctx->Index.pBuffer = nullptr;
}

// Without a shader the draw runs a fixed-function program built for the declaration.
TEST_F(SwvCapture, FixedFunctionDrawsSelectTheirProgram) {
  SwvPipeline* p = Init(1, {{0, 0, 0.5f, 1}, {1, 0, 0.5f, 1}, {0, 1, 0.5f, 1}});
  ctx->Vs.ulEffectiveHandle = handle = 0;
  ASSERT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  ASSERT_TRUE(p->flFlags & SWV_PIPE_TAKEN);
  const SwvProgramLink* ff = p->cap.pProgram;
  ASSERT_NE(ff, nullptr);
  EXPECT_NE(ff, vs->pvProgramLink);
  EXPECT_EQ(ctx->Vs.pCurrentDecl, ff->pOutputDecl) << "the chip layer draws the output declaration";
  ASSERT_EQ(dSwvSetupDraw(ctx), 0);
  EXPECT_EQ(ctx->pDrawTable[2](ctx, 2, 1, 3), S_OK);
  ExpectContextBack();
  // The same state keeps the program; the draw after it reuses the binding.
  void* binding = p->pvDrawBinding;
  ASSERT_EQ(dSwvCaptureDraw(ctx, 2, 1, 3), 0);
  EXPECT_EQ(p->cap.pProgram, ff);
  ASSERT_EQ(dSwvSetupDraw(ctx), 0);
  EXPECT_EQ(p->pvDrawBinding, binding);
  EXPECT_EQ(ctx->pDrawTable[2](ctx, 2, 1, 3), S_OK);
  ExpectContextBack();
}

TEST(SwvStreamWords, StridesAndOffsetsAreWordsInTheStreamRecords) {
  D3dStreamRecord s{};
  s.ulStride = 9;
  s.ulOffset = 3;
  EXPECT_EQ(cjSwvStreamStride(&s), 36u);
  EXPECT_EQ(cjSwvStreamOffset(&s), 12u);
  EXPECT_EQ(cjSwvStreamStride(nullptr), 0u);
}

}  // namespace
