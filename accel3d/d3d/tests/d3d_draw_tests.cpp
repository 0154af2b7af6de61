// The central draw routine: kinds and counts, the caps' limit, index ranges, line-strip batching, the
// state check's part in a draw, post-draw marking, and the streams' per-draw set-up and internal
// copies. The layer's validate slot installs a recording draw table, as the layer's own does.
#include <vector>

#include "core/cmdbuf.h"
#include "core/d3d_calls.h"
#include "core/surf_create.h"
#include "d3d/d3d_shaders.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_fixture.h"
#include "dp2_private.h"
#include "eng/eng_test.h"
#include "mgpu/mgpu_state.h"
#include "mgpu/stats.h"
#include "mgpu/sync.h"

namespace d3dtest {
namespace {

struct Drawn {
  ULONG kind, primitives, count, start;
  bool operator==(const Drawn&) const = default;
};
std::vector<Drawn> g_drawn;
std::vector<ULONG> g_drawMasks;  // the working multisample mask each draw saw
HRESULT g_validateResult = S_OK;
ULONG g_validateFull = ~0u;
ULONG g_validateCalls = 0;
ULONG g_vertexSamplerDirtySeen = 0;  // the state check sees every dirty word set after a mark-all
ULONG g_rangeSeen[3];                // minimum and maximum vertex index and the index-range dirty bit
LONG g_baseSeen = 0;                 // the base vertex index the layers add into that range

extern "C" HRESULT APIENTRY RecordingDraw(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count) {
  g_drawn.push_back({kind, primitives, count, ctx->ulDrawStartVertex});
  g_drawMasks.push_back(ulRenderStateMsaaMask(ctx));
  return S_OK;
}
const PFN_D3D_DRAW g_table[D3D_DRAW_ENTRIES] = {RecordingDraw, RecordingDraw, RecordingDraw, RecordingDraw,
                                                RecordingDraw, RecordingDraw, RecordingDraw, RecordingDraw,
                                                RecordingDraw, RecordingDraw, RecordingDraw, RecordingDraw};

extern "C" HRESULT APIENTRY InstallingValidate(D3dContext* ctx, ULONG full) {
  ctx->pDrawTable = g_table;
  g_validateFull = full;
  g_validateCalls++;
  g_vertexSamplerDirtySeen = ctx->ulVertexSamplerDirtyMask;
  g_rangeSeen[0] = ctx->ulMinVertexIndex, g_rangeSeen[1] = ctx->ulMaxVertexIndex;
  g_rangeSeen[2] = ctx->ulDirtyA & 0x8000000;
  g_baseSeen = ctx->lBaseVertex;
  return g_validateResult;
}

constexpr ULONG kFvf = 0x42;
constexpr ULONG kTypePoints = 1, kTypeLineList = 2, kTypeLineStrip = 3, kTypeTriangles = 4, kTypeStrip = 5;
constexpr ULONG kTypeFan = 6;

class D3dDrawTest : public D3dContextFixture {
 protected:
  void SetUp() override {
    D3dContextFixture::SetUp();
    device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&InstallingValidate);
    PrepareContext();
    g_drawn.clear();
    g_drawMasks.clear();
    g_validateResult = S_OK;
    g_validateCalls = 0;
  }
  void TearDown() override {
    EngTestFailUserProbe(nullptr, 0);
    D3dContextFixture::TearDown();
  }
  void PrepareContext() {
    ASSERT_EQ(dVsSetShaderLegacy(ctx, kFvf), S_OK);
    ctx->ulStageDirtyMask = ctx->ulSamplerDirtyMask = ctx->ulDisplacementDirty = ctx->ulVertexSamplerDirtyMask = 0;
    ctx->ulFlags &= ~CTX_FLAG_INTERNAL_VB;  // the copy tests switch copies on
  }
  // An index buffer of `bytes` in the caller's memory, bound to the context by its handle.
  void BindIndices(std::vector<WORD>& indices, ULONG bytes) {
    BufRecord* r = EnterUserBuffer(0x77, indices.data(), bytes, DDSCAPS2_INDEXBUFFER);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(dStreamsSetIndices(ctx, 0x77, 2), S_OK);
    ASSERT_EQ(ctx->Index.pBuffer, r);
  }
};

TEST_F(D3dDrawTest, PrimitiveTypesBecomeKindsAndCounts) {
  struct Row {
    ULONG type, primitives;
    Drawn want;
  };
  const Row rows[] = {
      {kTypePoints, 5, {11, 5, 5, 0}},    {kTypeLineList, 4, {8, 4, 8, 0}},    {kTypeLineStrip, 4, {10, 4, 5, 0}},
      {kTypeTriangles, 2, {2, 2, 6, 0}},  {kTypeStrip, 3, {4, 3, 5, 0}},       {kTypeFan, 3, {6, 3, 5, 0}},
      {9, 7, {11, 7, 7, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type);
    g_drawn.clear();
    EXPECT_EQ(dDrawPrimitive(r.type, ctx, r.primitives, 0, 0), S_OK);
    EXPECT_EQ(g_drawn, std::vector<Drawn>{r.want});
    EXPECT_EQ(ctx->ulRangeCount, r.want.count);
  }
  const ULONG indexed[][2] = {{2, 7}, {3, 9}, {4, 0}, {5, 3}, {6, 5}, {1, 11}};
  for (const auto& m : indexed) EXPECT_EQ(ulDrawIndexedKindForType(m[0]), m[1]) << "type " << m[0];
}

TEST_F(D3dDrawTest, CountsPastThirtyTwoBitsSaturateAndTheCapsLimitDrops) {
  EXPECT_EQ(ulDrawCount(2, 0x55555556), 0xFFFFFFFFu);
  EXPECT_EQ(ulDrawCount(2, 0x80000000), 0xFFFFFFFFu);  // wraps to 0x80000000 in 32 bits
  EXPECT_EQ(ulDrawCount(4, 0xFFFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(ulDrawCount(10, 0xFFFFFFFE), 0xFFFFFFFFu);
  device->D3d.Caps.MaxPrimitiveCount = 0xFFFFF;
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 0x55555556, 0, 0), S_OK);
  EXPECT_TRUE(g_drawn.empty());
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 0xFFFFF, 0, 0), S_OK);
  device->D3d.Caps.MaxPrimitiveCount = 0x60000000;
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 0x55555556, 0, 0), S_OK);
  EXPECT_EQ(g_drawn, (std::vector<Drawn>{{2, 0xFFFFF, 0x2FFFFD, 0}, {2, 0x55555556, 0xFFFFFFFF, 0}}));
}

TEST_F(D3dDrawTest, DrawsWithoutDeclarationTargetOrPrimitivesAreDropped) {
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 0, 0, 0), S_OK);
  VsDeclObject* declaration = ctx->Vs.pCurrentDecl;
  ctx->Vs.pCurrentDecl = nullptr;
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  ctx->Vs.pCurrentDecl = declaration;
  SurfRecord* target = ctx->apTarget[0];
  ctx->apTarget[0] = nullptr;
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  ctx->apTarget[0] = target;
  EXPECT_TRUE(g_drawn.empty());
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_drawn.size(), 1u);
}

TEST_F(D3dDrawTest, IndexedDrawsStayInsideTheIndexBuffer) {
  std::vector<WORD> indices(8, 0);
  BindIndices(indices, 12);  // six indices
  // {min index, type, base vertex, vertex count, start index, primitives}: the last index byte at
  // the buffer's end is drawn, one index more is dropped, and so is a start whose bytes wrap.
  EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 5, 4, 3, 1), S_OK);
  EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 5, 4, 4, 1), S_OK);
  EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 5, 4, 0x80000001, 1), S_OK);
  EXPECT_EQ(dDrawIndexedPrimitive2(0, kTypeTriangles, ctx, 0, 4, 6, 1), S_OK);
  EXPECT_EQ(dDrawIndexedPrimitive2(0, kTypeTriangles, ctx, 0, 4, 0xFFFFFFFE, 1), S_OK);
  EXPECT_EQ(g_drawn, (std::vector<Drawn>{{0, 1, 3, 5}, {0, 1, 3, 0}}));
  EXPECT_EQ(ctx->Index.ulOffset, 6u);
  // No index buffer: nothing is drawn.
  ASSERT_EQ(dStreamsSetIndices(ctx, 0, 2), S_OK);
  EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 4, 0, 1), S_OK);
  EXPECT_EQ(g_drawn.size(), 2u);
}

TEST_F(D3dDrawTest, ADestroyedContextIsNoLongerTheOwnerOfTheBuffersItDrewFrom) {
  std::vector<WORD> indices(8, 0);
  BindIndices(indices, 12);
  BufRecord* r = ctx->Index.pBuffer;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 4, 0, 1), S_OK);
  ASSERT_EQ(r->pOwner, ctx);
  Destroy(ctx);
  ctx = nullptr;
  EXPECT_EQ(r->pOwner, nullptr);  // the local's destruction frees the buffer, which unbinds it from its owner
}

TEST_F(D3dDrawTest, AFreedBufferIsUnboundFromEveryContextThatBoundIt) {
  std::vector<WORD> indices(8, 0);
  BindIndices(indices, 12);
  BufRecord* r = ctx->Index.pBuffer;
  D3dContext* second = Create();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(dStreamsSetIndices(second, 0x77, 2), S_OK);
  ASSERT_EQ(second->Index.pBuffer, r);
  ASSERT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 4, 0, 1), S_OK);
  ASSERT_EQ(r->pOwner, ctx);  // the second context is not the owner, yet it holds the buffer
  vSurfFree(device, Node(), 0x77);
  EXPECT_EQ(ctx->Index.pBuffer, nullptr);
  EXPECT_EQ(second->Index.pBuffer, nullptr);
  // Its next draw finds no index buffer and draws nothing, where it read a freed record.
  const size_t drawn = g_drawn.size();
  EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, second, 0, 4, 0, 1), S_OK);
  EXPECT_EQ(g_drawn.size(), drawn);
  EXPECT_EQ(Destroy(second), S_OK);
}

TEST_F(D3dDrawTest, PlainAndIndexedDrawsAreCountedForApplicationDetection) {
  std::vector<WORD> indices(8, 0);
  BindIndices(indices, 16);
  const ULONG* counters = device->AppDetect.aulDrawCounters;
  ASSERT_EQ(counters[0] + counters[1], 0u);
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(dDrawPrimitive(kTypeStrip, ctx, 2, 0, 0), S_OK);
  EXPECT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 4, 0, 1), S_OK);
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 0, 0, 0), S_OK);  // dropped: not a draw
  EXPECT_EQ(g_drawn.size(), 3u);
  EXPECT_EQ(counters[0], 2u);
  EXPECT_EQ(counters[1], 1u);
}

TEST_F(D3dDrawTest, OneSegmentLineStripsBatchIntoOneLineList) {
  ctx->Batch.bEnabled = 1;
  std::vector<BYTE> records;
  auto record = [&](ULONG type, ULONG start, ULONG primitives) {
    for (ULONG w : {type, start, primitives}) records.insert(records.end(), reinterpret_cast<BYTE*>(&w),
                                                             reinterpret_cast<BYTE*>(&w) + 4);
  };
  record(kTypeLineStrip, 10, 1);
  record(kTypeLineStrip, 12, 1);
  record(kTypeLineStrip, 13, 1);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(dDp2DrawRecord(ctx, 52, records.data() + 12 * i), S_OK);
  // The strip at 13 does not continue the batch: it flushes it and is drawn itself.
  EXPECT_EQ(g_drawn, (std::vector<Drawn>{{8, 2, 4, 10}, {10, 1, 2, 13}}));
  g_drawn.clear();
  EXPECT_EQ(dDp2DrawRecord(ctx, 52, records.data()), S_OK);
  EXPECT_TRUE(g_drawn.empty());
  vDrawBatchFlush(ctx);
  EXPECT_EQ(g_drawn, (std::vector<Drawn>{{8, 1, 2, 10}}));
}

TEST_F(D3dDrawTest, TheStateCheckRunsBeforeTheDrawAndItsFailureEndsIt) {
  device->D3d.pCurrentContext = nullptr;
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_validateFull, 1u);  // the context was made current: everything is emitted
  ctx->pCmdBuf->bStateNotEmitted = 1;  // a fresh buffer without the state in it
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_validateFull, 1u);
  EXPECT_EQ(ctx->pCmdBuf->bStateNotEmitted, 0u);
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_validateFull, 0u);
  g_validateResult = E_OUTOFMEMORY;
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), E_OUTOFMEMORY);
  EXPECT_EQ(g_drawn.size(), 3u);
}

TEST_F(D3dDrawTest, SuperSamplePassesDrawEachWithItsShareOfTheSamples) {
  vSetRenderState(ctx, 162, 0x3);
  ctx->Draw.ulPasses = 2;
  ctx->ulSampleCount = 4;
  ctx->ulFlags |= CTX_FLAG_SUPER_SAMPLE;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_drawn.size(), 2u);
  EXPECT_EQ(g_drawMasks, (std::vector<ULONG>{0x3, 0xC}));
  EXPECT_EQ(ulRenderStateMsaaMask(ctx), 0x3u);  // the application's mask again
  EXPECT_EQ(g_validateCalls, 3u);                // before the draw and after each pass
  // A failing check after the first pass ends the draw with its code.
  g_drawn.clear();
  g_validateCalls = 0;
  ctx->Draw.ulPasses = 3;
  struct FailSecond {
    static HRESULT APIENTRY Validate(D3dContext* c, ULONG full) {
      return InstallingValidate(c, full) == S_OK && g_validateCalls == 2 ? E_FAIL : S_OK;
    }
  };
  device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&FailSecond::Validate);
  EXPECT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), E_FAIL);
  EXPECT_EQ(g_drawn.size(), 1u);
}

TEST_F(D3dDrawTest, SurfacesAreMarkedOncePerCommandBuffer) {
  ULONG written[4] = {};  // the buffer holds commands: marks go only to work that is in it
  ctx->pCmdBuf->pDev = device;
  ctx->pCmdBuf->pulCur = written + 2;
  ctx->pCmdBuf->ulLeft = 2;
  ctx->pCmdBuf->Desc.ulSizeDwords = 4;
  ctx->pCmdBuf->ulFence = 40;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  SurfRecord* target = ctx->apTarget[0];
  EXPECT_EQ(target->ulFence, 40u);
  EXPECT_EQ(ctx->ulLastDrawFence, 40u);
  target->ulFence = 7;  // a second draw in the same buffer with nothing changed marks nothing
  ctx->ulDirtyB = 0;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(target->ulFence, 7u);
  ctx->ulSamplerDirtyMask = 1;  // a texture change marks again
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(target->ulFence, 40u);
  target->ulFence = 7;
  ctx->ulSamplerDirtyMask = 0;
  ctx->ulDirtyB = 0;
  ctx->pCmdBuf->ulFence = 41;  // so does a new command buffer
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(target->ulFence, 41u);
}

// A draw leaves its fence in the vertex program and the declaration it used, so that deleting
// either waits for it.
TEST_F(D3dDrawTest, TheProgramAndDeclarationKeepTheDrawsFence) {
  ctx->pCmdBuf->ulFence = 40;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  auto* program = static_cast<const VsObject*>(ctx->Vs.pCurrentProgram);
  const VsDeclObject* declaration = ctx->Vs.pCurrentDecl;
  ASSERT_NE(program, nullptr);
  ASSERT_NE(declaration, nullptr);
  EXPECT_EQ(program->ulFence, 40u);
  EXPECT_TRUE(program->ulFlags & VS_FLAG_BUSY);
  EXPECT_EQ(declaration->ulFence, 40u);
  EXPECT_TRUE(declaration->ulFlags & VS_FLAG_BUSY);
}

// Each pixel shader keeps the fence of the last draw it was current for, and deleting it waits for
// that fence alone.
TEST_F(D3dDrawTest, DeletingAPixelShaderWaitsForTheLastDrawThatUsedIt) {
  Destroy(ctx);
  device->Hwl.cjPixelShaderHw = 256;
  device->D3d.Caps.PixelShaderVersion = 0xFFFF0200;
  ctx = Create();
  ASSERT_NE(ctx, nullptr);
  PrepareContext();
  for (ULONG handle : {1u, 2u}) {
    const ULONG record[4] = {handle, 8, 0xFFFF0200, 0x0000FFFF};
    ASSERT_EQ(dPsCreate(ctx, reinterpret_cast<const BYTE*>(record), sizeof(record)), S_OK);
  }
  FenceEntry& first = device->aFences[5];
  FenceEntry& second = device->aFences[6];
  first = second = {7, 0, {1, 0}, 0, 0};
  vPsSetShader(ctx, 1);
  ctx->pCmdBuf->ulFence = 7u << 16 | 5;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  vPsSetShader(ctx, 2);
  ctx->pCmdBuf->ulFence = 7u << 16 | 6;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  ASSERT_EQ(g_drawn.size(), 2u);
  ASSERT_EQ(dPsDelete(ctx, 1), S_OK);
  EXPECT_EQ(first.bRetired, 1u);
  EXPECT_EQ(second.bRetired, 0u);  // the second draw did not use the first shader
  ASSERT_EQ(dPsDelete(ctx, 2), S_OK);
  EXPECT_EQ(second.bRetired, 1u);
  EXPECT_EQ(ctx->pCurrentPixelShader, nullptr);
}

// A declared vertex shader's textures are marked used: the displacement sampler's when the shader
// samples it and each vertex sampler's it declares; a vertex sampler it does not declare, and any
// of them under a fixed-function program, is left alone.
TEST_F(D3dDrawTest, ADeclaredVertexShadersTexturesAreMarkedUsed) {
  SurfRecord displacement{}, declared{}, undeclared{};
  vTexBindToSampler(&displacement, D3D_SAMPLER_DISPLACEMENT, ctx);
  vTexBindToSampler(&declared, D3D_SAMPLER_VERTEX0 + 1, ctx);
  vTexBindToSampler(&undeclared, D3D_SAMPLER_VERTEX0 + 2, ctx);
  VsObject vs{};
  vs.ulFlags = VS_FLAG_FUNCTION | VS_FLAG_SAMPLE_INPUT;
  vs.ulSamplerMask = 0x2;  // vertex sampler 1
  PVOID was = ctx->Vs.pCurrentProgram;
  struct Row {
    const char* name;
    ULONG flags;
    bool marked[3];
  };
  const Row rows[] = {
      {"a declared shader", VS_FLAG_FUNCTION | VS_FLAG_SAMPLE_INPUT, {true, true, false}},
      {"a shader without the displacement input", VS_FLAG_FUNCTION, {false, true, false}},
      {"a fixed-function program", VS_FLAG_SAMPLE_INPUT, {false, false, false}},
  };
  for (const Row& r : rows) {
    SurfRecord* const textures[] = {&displacement, &declared, &undeclared};
    for (SurfRecord* t : textures) t->ulSurfFlags3 = 0;
    vs.ulFlags = r.flags;
    ctx->Vs.pCurrentProgram = &vs;
    vDrawMarkSurfacesUsed(ctx);
    for (size_t i = 0; i < std::size(textures); ++i) {
      EXPECT_EQ((textures[i]->ulSurfFlags3 & SURF_FLAG3_USED_BY_CMDBUF) != 0, r.marked[i]) << r.name << " " << i;
    }
  }
  ctx->Vs.pCurrentProgram = was;
  for (ULONG sampler : {D3D_SAMPLER_DISPLACEMENT, D3D_SAMPLER_VERTEX0 + 1, D3D_SAMPLER_VERTEX0 + 2}) {
    vTexBindToSampler(nullptr, sampler, ctx);
  }
}

TEST_F(D3dDrawTest, UserStreamsGetTheirFetchWordsAndMarks) {
  std::vector<FLOAT> vertices(4 * 8, 1.0f);
  vStreamBindUserMemory(16, vertices.data(), ctx, 8);
  device->ulFenceCounter = 9;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 2, 0), S_OK);
  const D3dStreamRecord& s = ctx->aStreams[0];
  const ULONG base = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(vertices.data()));
  EXPECT_EQ(s.aulFetch[FETCH_GPU_LOW], base);
  EXPECT_EQ(s.aulFetch[FETCH_PLACEMENT], BUF_PLACEMENT_USER);
  EXPECT_EQ(s.aulFetch[FETCH_SIZE], 128u);
  EXPECT_EQ(s.ulAddress, base);
  EXPECT_EQ(s.pBuffer->ulFence, 9u);
  EXPECT_EQ(s.pBuffer->ulHighWater, base + (3 + 2 + 1) * 16);
  EXPECT_EQ(ctx->ulStreamMemory & STREAM_MEM_STREAMS_VIDMEM, 0u);
  EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_DRAW_BITS, 0u);
  // Same start, another byte offset: only the offset's dirty bit.
  ctx->ulDirtyA = 0;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 2, 16), S_OK);
  EXPECT_EQ(ctx->ulDirtyA & 0x8020000, 0x20000u);
  EXPECT_EQ(s.ulAddress, base + 16);
}

// The two draw-source bits the layers choose their tables by follow where the draw's data lies:
// only memory the manager placed in video or GART memory under an allocation handle counts.
TEST_F(D3dDrawTest, DrawSourcesFollowWhereStreamsAndIndicesLie) {
  enum Memory { none, user, local, nonLocal, localNoHandle, inlineIndices };
  struct Row {
    const char* name;
    Memory vertices, indices;
    ULONG sources;
  } rows[] = {
      {"user vertices, plain draw", user, none, 0},
      {"video-memory vertices", local, none, DRAW_SOURCE_STREAMS_GPU},
      {"GART vertices named by the manager's handle", nonLocal, none, DRAW_SOURCE_STREAMS_GPU},
      {"video placement without a handle (a host copy)", localNoHandle, none, 0},
      {"video vertices, user indices", local, user, DRAW_SOURCE_STREAMS_GPU},
      {"video vertices and indices", local, local, DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU},
      {"user vertices, video indices", user, local, DRAW_SOURCE_INDEX_GPU},
      {"indices in the command stream", local, inlineIndices, DRAW_SOURCE_STREAMS_GPU},
  };
  std::vector<FLOAT> vertices(4 * 8, 1.0f);
  std::vector<WORD> userIndices{0, 1, 2};
  BindIndices(userIndices, 6);
  BufRecord* userIndexRecord = ctx->Index.pBuffer;
  auto placed = [](BufRecord& r, Memory m, ULONG bytes) {
    r = BufRecord{};
    r.ulKind = BUF_RECORD_KIND;
    r.ulPlacement = m == nonLocal ? PLACEMENT_NONLOCAL : PLACEMENT_LOCAL;
    r.ulSize = bytes;
    r.ulGpuBase = 0x100000;
    if (m == local) r.Alloc.hMem = reinterpret_cast<HANDLE>(0x51);
    if (m == nonLocal) r.Alloc.hKmm = reinterpret_cast<HANDLE>(0x52);
    return &r;
  };
  BufRecord vertexRecord{}, indexRecord{};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vStreamBindUserMemory(16, vertices.data(), ctx, 8);
    if (row.vertices != user) ctx->aStreams[0].pBuffer = placed(vertexRecord, row.vertices, 128);
    ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU | 0x100;  // other bits are kept
    if (row.indices == none) {
      ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
    } else {
      ctx->Index.pBuffer = row.indices == user ? userIndexRecord : placed(indexRecord, local, 6);
      ctx->Index.ulStride = 2;
      ctx->ulVertexInputDirty |= VI_DIRTY_INDEX_BOUND;
      if (row.indices == inlineIndices) ctx->ulVertexInputDirty |= VI_DIRTY_INLINE_INDICES;
      ASSERT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 3, 0, 1), S_OK);
      ctx->ulVertexInputDirty &= ~VI_DIRTY_INLINE_INDICES;
    }
    EXPECT_EQ(ctx->ulDrawSources, row.sources | 0x100);
    EXPECT_EQ(g_drawn.size(), size_t(&row - rows + 1)) << "the draw reached the table";
  }
  // A stream that reads a vertex texture is fetched from the texture's memory instead.
  ctx->Index.pBuffer = nullptr;
  std::vector<BYTE> textureBytes(sizeof(SurfRecord), 0);
  auto* texture = reinterpret_cast<SurfRecord*>(textureBytes.data());
  vStreamBindUserMemory(16, vertices.data(), ctx, 8);
  ctx->aStreams[0].pVertexTexture = texture;
  ctx->aStreams[0].ulFlags |= STREAM_FLAG_VERTEX_TEXTURE;
  for (const ULONGLONG gpu : {0x200000ull, 0ull}) {
    texture->ullSurfGpuAddr = gpu;
    ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
    EXPECT_EQ(ctx->ulDrawSources & DRAW_SOURCE_STREAMS_GPU, gpu ? DRAW_SOURCE_STREAMS_GPU : 0u) << gpu;
  }
  ctx->aStreams[0].ulFlags &= ~STREAM_FLAG_VERTEX_TEXTURE;
  ctx->aStreams[0].pVertexTexture = nullptr;

  // A change of sources re-emits the streams, so the layer chooses its tables again; the same
  // sources leave the streams alone.
  vStreamBindUserMemory(16, vertices.data(), ctx, 8);
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  ctx->ulDirtyA = 0;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(ctx->ulDirtyA & 0x20000, 0u);
  ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(ctx->ulDrawSources, 0u);
  EXPECT_EQ(ctx->ulDirtyA & 0x20000, 0x20000u);
}

// The layers' index-range registers come from the minimum and maximum vertex index: the state check
// sees the draw's own range, and the range group dirty only when it changed.
TEST_F(D3dDrawTest, TheStateCheckSeesTheDrawsVertexRange) {
  std::vector<WORD> indices(8, 0);
  BindIndices(indices, 16);
  struct Row {
    bool indexed;
    ULONG minIndex, vertices, want[3];
  };
  const Row rows[] = {
      {true, 3, 40, {3, 43, 0x8000000}},
      {true, 3, 40, {3, 43, 0}},
      {true, 0, 5, {0, 5, 0x8000000}},
      {false, 0, 0, {0, 3, 0x8000000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "min " << r.minIndex << " vertices " << r.vertices);
    const ULONG drawn = static_cast<ULONG>(g_drawn.size());
    ctx->ulDirtyA = 0;  // as the layer leaves it after emitting
    if (r.indexed) {
      ASSERT_EQ(dDrawIndexedPrimitive(r.minIndex, kTypeTriangles, ctx, 0, r.vertices, 0, 1), S_OK);
    } else {
      ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
    }
    ASSERT_EQ(g_drawn.size(), drawn + 1u);
    EXPECT_EQ(std::vector<ULONG>(g_rangeSeen, g_rangeSeen + 3), std::vector<ULONG>(r.want, r.want + 3));
  }
}

// The stream addresses leave the start vertex out: the layers add the base vertex index into their
// index-range registers, so the state check must see each draw's start (an indexed draw's base
// vertex) there, with the range re-emitted whenever it changes.
TEST_F(D3dDrawTest, TheStateCheckSeesTheDrawsStartAsTheBaseVertex) {
  std::vector<WORD> indices(8, 0);
  BindIndices(indices, 16);
  struct Row {
    bool indexed;
    ULONG start;
    LONG base;
    ULONG dirty;
  };
  const Row rows[] = {
      {false, 7, 7, 0x8000000},
      {false, 7, 7, 0},
      {true, 5, 5, 0x8000000},
      {true, 0xFFFFFFFE, -2, 0x8000000},
      {false, 0, 0, 0x8000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.indexed ? "indexed, base " : "start ") << LONG(r.start));
    const ULONG drawn = static_cast<ULONG>(g_drawn.size());
    ctx->ulDirtyA = 0;  // as the layer leaves it after emitting
    if (r.indexed) {
      ASSERT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, r.start, 3, 0, 1), S_OK);
    } else {
      ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, r.start, 0), S_OK);
    }
    ASSERT_EQ(g_drawn.size(), drawn + 1u);
    EXPECT_EQ(g_baseSeen, r.base);
    EXPECT_EQ(g_rangeSeen[2], r.dirty);
  }
}

// Adaptive anti-aliasing before a draw into 4-sample companions that wants 2 super-sample passes:
// alpha-tested draws take one pass per share of the samples, or alpha to mask when a pixel program
// that keeps its alpha could be smoothed that way.
TEST_F(D3dDrawTest, AdaptiveAntialiasingChoosesSuperSamplePassesOrAlphaToMask) {
  Setting(SET_ATMFSM) = 5;
  Setting(SET_ATMAlphaSharpenMode) = 3;
  Setting(SET_UseCentroid) = 0;
  PsObject plain{}, killing{};
  killing.ulFlags = PS_FLAG_TEXKILL;
  plain.ulSamplerMask = 0x2;
  struct Row {
    const char* name;
    ULONG atmf, mask, mode, alphaTest, singleLevels;
    PsObject* ps;
    bool superSample, alphaToMask;
    ULONG passes, working;
  };
  const Row rows[] = {
      {"no pixel program", 0, ~0u, 0, 1, 0, nullptr, true, false, 2, 0x3},
      {"alpha to mask allowed for a program that keeps its pixels", 1, ~0u, 0, 1, 0, &plain, false, true, 1, ~0u},
      {"a program that kills pixels", 1, ~0u, 0, 1, 0, &killing, true, false, 2, 0x3},
      {"a program sampling a one-level texture", 1, ~0u, 0, 1, 0x2, &plain, true, false, 2, 0x3},
      {"some samples masked off", 0, 0x7, 0, 1, 0, nullptr, false, true, 1, 0x7},
      {"the adaptive mode keeps the pass count", 0, ~0u, 1, 1, 0, nullptr, true, false, 3, ~0u},
      {"no alpha test: neither", 0, ~0u, 0, 0, 0, nullptr, false, false, 1, ~0u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ctx->ulMsaaFlags = MSAA_FLAG_ON;
    ctx->ulSampleCount = 4;
    ctx->Settings.ulAstt = 1;
    ctx->Settings.ulSuperSamplePasses = 2;
    ctx->Settings.ulAtmf = r.atmf;
    ctx->Settings.ulAdaptiveAaMode = r.mode;
    ctx->ulSingleLevelMask = r.singleLevels;
    ctx->pCurrentPixelShader = r.ps;
    vSetRenderState(ctx, 15, r.alphaTest);
    vSetRenderState(ctx, 162, r.mask);
    vRenderStateSetMsaaMask(ctx, r.mask);
    // Start from the other mode, with a pass count the adaptive mode leaves alone.
    ctx->ulFlags = (ctx->ulFlags & ~(CTX_FLAG_SUPER_SAMPLE | CTX_FLAG_ALPHA_TO_MASK)) |
                   (r.superSample ? CTX_FLAG_ALPHA_TO_MASK : CTX_FLAG_SUPER_SAMPLE);
    ctx->Draw.ulPasses = 3;
    ctx->ulDirtyB = 0;
    ctx->Settings.ulCentroid = 7;
    ctx->Settings.ulSharpen = 9;
    vDrawAdaptiveAaPasses(ctx);
    EXPECT_EQ((ctx->ulFlags & CTX_FLAG_SUPER_SAMPLE) != 0, r.superSample);
    EXPECT_EQ((ctx->ulFlags & CTX_FLAG_ALPHA_TO_MASK) != 0, r.alphaToMask);
    EXPECT_EQ(ctx->Draw.ulPasses, r.passes);
    EXPECT_EQ(ulRenderStateMsaaMask(ctx), r.working);
    // Entering super-sampling forces centroid sampling, leaving it restores "UseCentroid"; alpha to
    // mask brings its own sharpen mode, leaving it "ATMAlphaSharpenMode".
    EXPECT_EQ(ctx->Settings.ulCentroid, r.superSample ? 1u : 0u);
    EXPECT_EQ(ctx->Settings.ulSharpen, r.alphaToMask ? 5u : r.superSample ? 3u : 9u);
    // Each change of mode is emitted again, and so is a new working mask.
    EXPECT_EQ(ctx->ulDirtyB & 0x10, r.superSample || r.alphaToMask ? 0x10u : 0u);
    EXPECT_EQ(ctx->ulDirtyB & 0x20048000, r.superSample && r.mode ? 0x48000u : 0x20048000u);
  }
  // A depth-tested draw is smoothed when "ASE" asks, without companions too.
  ctx->ulMsaaFlags = 0;
  ctx->Settings.ulAse = 1;
  ctx->Settings.ulAdaptiveAaMode = 0;
  ctx->Settings.ulAtmf = 0;
  ctx->pCurrentPixelShader = nullptr;
  SurfRecord depth{};
  SurfRecord* was = ctx->pDepth;
  ctx->pDepth = &depth;
  vSetRenderState(ctx, 7, 1);
  vSetRenderState(ctx, 162, ~0u);
  vDrawAdaptiveAaPasses(ctx);
  EXPECT_TRUE(ctx->ulFlags & CTX_FLAG_SUPER_SAMPLE);
  EXPECT_EQ(ctx->Draw.ulPasses, 2u);
  ctx->pDepth = was;
  ctx->ulFlags &= ~(CTX_FLAG_SUPER_SAMPLE | CTX_FLAG_ALPHA_TO_MASK);
  ctx->Draw.ulPasses = 1;
}

// Slots 100 and 41 as a draw reaches them.
std::vector<const SurfRecord*> g_metadataFor;
ULONG g_depthApplied = 0;
extern "C" HRESULT APIENTRY RecordMetadata(DeviceRecord*, SurfRecord* s) {
  g_metadataFor.push_back(s);
  return S_OK;
}
extern "C" HRESULT APIENTRY CountDepthApply(D3dContext*) {
  ++g_depthApplied;
  return S_OK;
}

// A depth surface made with its metadata deferred gets it at its first draw with depth or stencil
// on, once, and the layer sees the depth target again; a stencilled draw marks the surface.
TEST_F(D3dDrawTest, DeferredDepthMetadataIsMadeAtTheFirstDrawThatUsesDepthOrStencil) {
  device->Hwl.pfnSurfaceAllocMetadata = reinterpret_cast<PFN_HWL_SURFACE>(&RecordMetadata);
  device->Hwl.pfnSetDepthStencil = reinterpret_cast<HwlOp>(&CountDepthApply);
  SurfRecord depth{};
  depth.ulSurfFlags3 = SURF_FLAG3_DEPTH_DEFERRED;
  SurfRecord* was = ctx->pDepth;
  ctx->pDepth = &depth;
  g_metadataFor.clear();
  g_depthApplied = 0;
  vSetRenderState(ctx, 7, 0);
  vSetRenderState(ctx, 52, 0);
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_TRUE(g_metadataFor.empty());
  EXPECT_TRUE(depth.ulSurfFlags3 & SURF_FLAG3_DEPTH_DEFERRED);
  vSetRenderState(ctx, 52, 1);  // stencil alone is enough
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_metadataFor, (std::vector<const SurfRecord*>{&depth}));
  EXPECT_EQ(g_depthApplied, 1u);
  EXPECT_FALSE(depth.ulSurfFlags3 & SURF_FLAG3_DEPTH_DEFERRED);
  EXPECT_TRUE(depth.ulSurfFlags3 & 0x80);
  vSetRenderState(ctx, 7, 1);
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(g_metadataFor.size(), 1u);
  EXPECT_EQ(g_depthApplied, 1u);
  ctx->pDepth = was;
}

TEST_F(D3dDrawTest, ForceMaxIndexRangeWidensEveryRange) {
  Setting(SET_ForceMaxIndexRange) = 1;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 2, 0, 0), S_OK);
  EXPECT_EQ(ctx->ulRangeLow, 0u);
  EXPECT_EQ(ctx->ulRangeCount, 0xFFFFFFu);
}

// The layer's state check puts its own draw table in place; a context flagged for it gets the capture's
// timing table back after the check, so its draws are still counted and still drawn.
TEST_F(D3dDrawTest, ACaptureTimesDrawsAfterTheStateCheckOnlyWhenTheContextAsks) {
  device->Stats.aulSavedSlots27to74[39 - 27] = reinterpret_cast<ULONG_PTR>(&InstallingValidate);
  ASSERT_EQ(lStatsStart(100, device, 1, 1, 0, 0, 0), S_OK);
  lStatsFrameBegin(device);
  for (ULONG reinstall : {0u, 1u}) {
    SCOPED_TRACE(reinstall);
    ctx->bSwvStatsReinstall = reinstall;
    const ULONG counted = device->Capture.ulDrawCalls;
    const size_t drawn = g_drawn.size();
    ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
    EXPECT_EQ(g_drawn.size(), drawn + 1);
    EXPECT_EQ(device->Capture.ulDrawCalls - counted, reinstall);
    EXPECT_EQ(ctx->pDrawTable == pStatsTimingDrawTable(), reinstall == 1);
  }
  lStatsStop(device);
  EXPECT_EQ(ctx->pDrawTable, g_table);
}

// Copies of system-memory vertices, de-indexed: the draw becomes a plain triangle list over them.
class D3dInternalCopyTest : public D3dDrawTest {
 protected:
  void SetUp() override {
    D3dDrawTest::SetUp();
    vidmem.Open(device);
    Setting(SET_IntLVB) = 2;
    Setting(SET_PartialIntLVBCopy) = 1;
    Setting(SET_DefaultVBSize) = 4096;
    ctx->ulFlags |= CTX_FLAG_INTERNAL_VB;
    for (ULONG v = 0; v < 8; ++v)
      for (ULONG c = 0; c < 4; ++c) vertices[v * 4 + c] = FLOAT(v * 10 + c);
    vStreamBindUserMemory(16, vertices.data(), ctx, 8);
  }
  const FLOAT* Copied(ULONG vertex) const {
    return static_cast<const FLOAT*>(ctx->aStreams[0].pCopy->pvCpu) + vertex * 4;
  }
  void TearDown() override {
    Destroy(ctx);  // its copy buffers go back to the memory manager
    ctx = nullptr;
    DestroyLocal();
    vidmem.Close(device);
    D3dDrawTest::TearDown();
  }
  VidMemServices vidmem;
  std::vector<FLOAT> vertices = std::vector<FLOAT>(32);
  EngTestUserMemory application{vertices.data(), vertices.size() * sizeof(FLOAT)};  // the caller's memory
};

TEST_F(D3dInternalCopyTest, DeIndexingCopiesVertexZeroForAnIndexAboveTheCount) {
  std::vector<WORD> indices{1, 200, 2};
  BindIndices(indices, 6);
  ASSERT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 100, 0, 1), S_OK);
  EXPECT_EQ(g_drawn, (std::vector<Drawn>{{2, 1, 3, 0}}));
  ASSERT_NE(ctx->aStreams[0].pCopy, nullptr);
  EXPECT_EQ(Copied(0)[0], 10.0f);
  EXPECT_EQ(Copied(1)[0], 0.0f);
  EXPECT_EQ(Copied(2)[3], 23.0f);
  EXPECT_NE(ctx->aStreams[0].ulFlags & STREAM_FLAG_COPY, 0u);
  EXPECT_EQ(ctx->aStreams[0].aulFetch[FETCH_GPU_LOW], ctx->aStreams[0].pCopy->ulGpuBase);
}

TEST_F(D3dInternalCopyTest, AFaultingUserRangeLeavesTheApplicationsBinding) {
  std::vector<WORD> indices{1, 3, 2};
  BindIndices(indices, 6);
  EngTestFailUserProbe(vertices.data() + 3 * 4, 16);  // vertex 3 cannot be read
  ASSERT_EQ(dDrawIndexedPrimitive(0, kTypeTriangles, ctx, 0, 100, 0, 1), S_OK);
  EXPECT_EQ(g_drawn, (std::vector<Drawn>{{0, 1, 3, 0}}));
  EXPECT_EQ(ctx->aStreams[0].ulFlags & STREAM_FLAG_COPY, 0u);
}

TEST_F(D3dInternalCopyTest, APlainCopyStaysInsideItsCopyBufferAndSource) {
  Setting(SET_PartialIntLVBCopy) = 0;
  Setting(SET_DefaultVBSize) = 32;  // two vertices
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 2, 1, 0), S_OK);  // a range of six from vertex 1
  ASSERT_NE(ctx->aStreams[0].pCopy, nullptr);
  EXPECT_EQ(ctx->aStreams[0].pCopy->ulSize, 32u);
  EXPECT_EQ(Copied(0)[0], 10.0f);
  EXPECT_EQ(Copied(1)[0], 20.0f);
  // A first byte past the source copies nothing.
  g_drawn.clear();
  ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 9, 0), S_OK);
  EXPECT_EQ(g_drawn.size(), 1u);
  EXPECT_EQ(ctx->aStreams[0].ulFlags & STREAM_FLAG_COPY, 0u);
}

// The copies live in video memory of the DirectDraw local's pool; with "IntLVB" 3 a draw wider than
// the copy buffer replaces it, giving the smaller one's memory back.
TEST_F(D3dInternalCopyTest, WithIntLvbThreeAWiderDrawReplacesTheCopyBuffer) {
  Setting(SET_IntLVB) = 3;
  Setting(SET_PartialIntLVBCopy) = 0;
  Setting(SET_DefaultVBSize) = 32;
  const ULONGLONG before = device->D3d.ullBufNonLocalBytes + device->D3d.ullBufLocalBytes;
  auto held = [&] { return device->D3d.ullBufNonLocalBytes + device->D3d.ullBufLocalBytes - before; };
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  const BufRecord* copy = ctx->aStreams[0].pCopy;
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ulSize, 48u);  // three vertices, more than "DefaultVBSize"
  EXPECT_NE(copy->pPool, nullptr);
  EXPECT_NE(copy->ulPlacement, BUF_PLACEMENT_USER);
  EXPECT_EQ(held(), copy->ulAllocSize);

  g_drawn.clear();
  ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 2, 0, 0), S_OK);
  copy = ctx->aStreams[0].pCopy;
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ulSize, 96u);
  EXPECT_EQ(held(), copy->ulAllocSize);  // the smaller copy's memory went back
  for (ULONG v = 0; v < 6; ++v) EXPECT_EQ(Copied(v)[1], FLOAT(v * 10 + 1)) << "vertex " << v;
  const ULONGLONG gpu = copy->Alloc.ullGpuAddr;
  EXPECT_EQ(ctx->aStreams[0].aulFetch[FETCH_GPU_LOW], static_cast<ULONG>(gpu));
  EXPECT_EQ(ctx->aStreams[0].aulFetch[FETCH_SIZE], 96u);

  vStreamsReleaseCopies(ctx);
  EXPECT_EQ(ctx->aStreams[0].pCopy, nullptr);
  EXPECT_EQ(held(), 0u);
}

TEST_F(D3dInternalCopyTest, InTheEnginesOwnModeOnlyPretransformedVerticesAreCopied) {
  Setting(SET_SoftVAPEnable) = 3;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(ctx->aStreams[0].ulFlags & STREAM_FLAG_COPY, 0u);
  VsDeclObject* decl = ctx->Vs.pCurrentDecl;
  ASSERT_NE(decl, nullptr);
  decl->ulFlags |= VSD_FLAG_AS_PRETRANSFORMED;
  ctx->ulVertexInputDirty |= VI_DIRTY_STREAMS;
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_NE(ctx->aStreams[0].ulFlags & STREAM_FLAG_COPY, 0u);
  decl->ulFlags &= ~VSD_FLAG_AS_PRETRANSFORMED;
}

}  // namespace
}  // namespace d3dtest

namespace d3dtest {
namespace {

// The multi-GPU steps of a draw, by the device's mode words; the device stays a one-GPU board, so
// what the steps do is seen in the surface and buffer words they keep.
class D3dDrawMgpuTest : public D3dDrawTest {
 protected:
  void TearDown() override {
    device->ulMgpuMode = device->ulAfrMode = 0;
    device->MaskStack.lDepth = -1;
    device->Mgpu = MgpuState{};
    ctx->Index.pBuffer = nullptr;
    for (ULONG n = 0; n < D3D_SAMPLERS; ++n) ctx->aulSampler[n][SS_TEXTURE] = 0;
    D3dDrawTest::TearDown();
  }
  // TRUE when the state check of the draw saw all state marked dirty.
  bool DrawSeesAllDirty(ULONG type = kTypeTriangles) {
    ctx->ulVertexSamplerDirtyMask = 0;
    EXPECT_EQ(dDrawPrimitive(type, ctx, 1, 0, 0), S_OK);
    return g_vertexSamplerDirtySeen == ~0u;
  }
  static ULONG Word(const SurfRecord* s) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s)); }
};

TEST_F(D3dDrawMgpuTest, TheMaskCheckReEmitsStateForGpusTheLastDrawMissed) {
  EXPECT_FALSE(DrawSeesAllDirty()) << "the check is off by default";
  EXPECT_EQ(device->D3d.ulMgpuLastDrawMask, 0u);
  device->D3d.ulMgpuDrawMaskCheck = 1;
  EXPECT_TRUE(DrawSeesAllDirty()) << "one GPU draws with mask 1, which the last mask 0 lacks";
  EXPECT_FALSE(DrawSeesAllDirty());
  device->ulMgpuMode = 2;
  device->MaskStack.lDepth = 0;
  struct Row {
    ULONG top;
    bool dirty;
    ULONG kept;
  } rows[] = {{2, true, 2}, {3, true, 3}, {1, false, 1}, {0, false, 1}, {2, true, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.top);
    device->MaskStack.aulEntry[0] = r.top;
    EXPECT_EQ(DrawSeesAllDirty(), r.dirty);
    EXPECT_EQ(device->D3d.ulMgpuLastDrawMask, r.kept);
  }
  device->MaskStack.lDepth = -1;
  EXPECT_TRUE(DrawSeesAllDirty()) << "an empty stack draws on GPU 0";
  device->D3d.ulMgpuDrawMaskCheck = 0;
}

TEST_F(D3dDrawMgpuTest, SplitModesMarkSplitTargetsStaleBeforeTheDraw) {
  SurfRecord* target = ctx->apTarget[0];
  for (ULONG mode : {0u, 1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(mode);
    device->ulMgpuMode = mode;
    target->ulMgpuFlags = MGPU_SURF_SPLIT;
    ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
    EXPECT_EQ((target->ulMgpuFlags & MGPU_SURF_STALE) != 0, mode >= 2 && mode <= 4);
  }
  target->ulMgpuFlags = 0;
}

TEST_F(D3dDrawMgpuTest, LazyBuffersGoOverBeforeTheDrawOnlyInAMode) {
  BufRecord indices{};
  indices.ulPlacement = 1;
  indices.ulSize = 4096;
  ctx->Index.pBuffer = &indices;
  device->Mgpu.ulP2PFlags = 0x8;  // buffer broadcast on; one GPU leaves nothing to copy to
  struct Row {
    ULONG mode, deferred;
    bool sent;
  } rows[] = {{0, 1, false}, {2, 0, false}, {2, 1, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.mode << " " << r.deferred);
    device->ulMgpuMode = r.mode;
    device->Mgpu.ulDeferredBufferP2P = r.deferred;
    indices.ulDirtyStart = 0;
    indices.ulDirtyEnd = 64;
    ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
    EXPECT_EQ(indices.ulDirtyStart >= indices.ulDirtyEnd, r.sent);
  }
}

TEST_F(D3dDrawMgpuTest, AlternateFramesNoteTheFirstTextureHintAndMarkTargetsWritten) {
  SurfRecord texture{};
  texture.ulCaps = DDSCAPS_TEXTURE;
  texture.ulWidth = texture.ulHeight = 8;
  texture.ulFormatCode = 21;
  ctx->aulSampler[3][SS_TEXTURE] = Word(&texture);
  ctx->aulMgpuBoundState[1] = 5;
  ctx->aulMgpuBoundState[2] = 6;
  SurfRecord* target = ctx->apTarget[0];
  device->ulFrameIndex = 9;
  device->Mgpu.ulAfrAppId = 143;

  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(device->Mgpu.ulMgpuAppFlags, 0u) << "outside alternate frames no hint";
  EXPECT_EQ(target->ulMgpuLastWrite, 0u);

  device->ulAfrMode = 1;
  ASSERT_EQ(dDrawPrimitive(kTypeStrip, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(ctx->pMgpuFirstTexture, &texture);
  EXPECT_EQ(ctx->ulMgpuFirstTextureStage, 3u);
  EXPECT_EQ(device->Mgpu.ulMgpuAppFlags, 0u) << "a strip is not the pass";
  EXPECT_EQ(target->ulMgpuLastWrite, 9u) << "the draw's target is marked written in this frame";
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(device->Mgpu.ulMgpuAppFlags, MGPU_APP_DRAW_HINT);

  device->Mgpu.ulMgpuAppFlags = 0;
  ctx->aulSampler[1][SS_TEXTURE] = Word(&texture);  // the first bound texture now sits at stage 1
  ASSERT_EQ(dDrawPrimitive(kTypeTriangles, ctx, 1, 0, 0), S_OK);
  EXPECT_EQ(ctx->ulMgpuFirstTextureStage, 1u);
  EXPECT_EQ(device->Mgpu.ulMgpuAppFlags, 0u);
}

}  // namespace
}  // namespace d3dtest
