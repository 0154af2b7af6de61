// Vertex streams and the index record: binding, its dirty bits and checks, and frequencies.
#include "d3d_fixture.h"

namespace d3dtest {
namespace {

using D3dStreamsTest = D3dContextFixture;

TEST_F(D3dStreamsTest, BindingKeepsDwordsAndMarksOnlyChanges) {
  // The call takes the offset and stride in bytes while the stream keeps them in dwords: 64 / 4 =
  // 16 and 24 / 4 = 6.
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0x44, 64, 24), S_OK);
  EXPECT_EQ(ctx->aStreams[3].ulStride, 6u);
  EXPECT_EQ(ctx->aStreams[3].ulOffset, 16u);
  EXPECT_EQ(ctx->ulStreamsWithBuffer, 1u);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0x900u);
  // Cleared so that the next check sees what the repeated bind adds. An identical bind must leave
  // the word at 0, or unchanged streams would be set up again for nothing.
  ctx->ulVertexInputDirty = 0;
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0x44, 64, 24), S_OK);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0u);
  // The stride alone differs here, 32 for 24. Equality rather than a mask test also proves that no
  // second bit came along with it.
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0x44, 64, 32), S_OK);
  EXPECT_EQ(ctx->ulVertexInputDirty, VI_DIRTY_STREAMS);

  // The offset and stride passed with handle 0 are ignored: both fields end at zero, and the count
  // of streams with a buffer falls back from 1 to 0.
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0, 64, 24), S_OK);  // handle 0 unbinds
  EXPECT_EQ(ctx->aStreams[3].ulStride, 0u);
  EXPECT_EQ(ctx->aStreams[3].ulOffset, 0u);
  EXPECT_EQ(ctx->aStreams[3].ulFlags & STREAM_FLAG_BOUND, 0u);
  EXPECT_EQ(ctx->ulStreamsWithBuffer, 0u);
}

TEST_F(D3dStreamsTest, StreamsPastTheLimitAreRefused) {
  EXPECT_EQ(dStreamsSetSource(ctx, 16, 0x44, 0, 16), E_INVALIDARG);
  // Lowering the cap shows that the limit follows the device's caps. With MaxStreams 4, index 4 is
  // the first one refused and index 3 the last one taken.
  device->D3d.Caps.MaxStreams = 4;
  EXPECT_EQ(dStreamsSetSource(ctx, 4, 0x44, 0, 16), E_INVALIDARG);
  EXPECT_EQ(dStreamsSetSource(ctx, 3, 0x44, 0, 16), S_OK);
  // A refused bind must not leave its handle in the stream record.
  EXPECT_EQ(ctx->aStreams[4].ulHandle, 0u);
  EXPECT_EQ(dStreamSetFrequency(ctx, 16, 1), E_INVALIDARG);
}

TEST_F(D3dStreamsTest, IndexSizesOtherThanTwoAndFourAreRefused) {
  BYTE indices[64] = {};
  // A real buffer stands behind handle 9, so the refusals below can come from the index size and
  // nothing else.
  BufRecord* r = EnterUserBuffer(9, indices, sizeof(indices), DDSCAPS2_INDEXBUFFER);
  ASSERT_NE(r, nullptr);
  for (ULONG size : {0u, 1u, 3u, 8u}) EXPECT_EQ(dStreamsSetIndices(ctx, 9, size), E_INVALIDARG) << size;
  EXPECT_EQ(ctx->Index.ulHandle, 0u);
  // The inline-index bit is set beforehand to show that binding a buffer replaces it: the equality
  // check below would fail if the bit were still there.
  ctx->ulVertexInputDirty = VI_DIRTY_INLINE_INDICES;
  EXPECT_EQ(dStreamsSetIndices(ctx, 9, 4), S_OK);
  EXPECT_EQ(ctx->Index.pBuffer, r);
  EXPECT_EQ(ctx->Index.ulStride, 4u);
  EXPECT_EQ(ctx->ulVertexInputDirty, VI_DIRTY_INDEX_BOUND | VI_DIRTY_RANGE);
  EXPECT_EQ(ctx->ulStreamMemory & STREAM_MEM_INDEX_VIDMEM, 0u);  // caller memory
  struct Case {
    const char* name;
    ULONG handle, size;
  } unbound[] = {{"handle 0", 0, 7}, {"a handle nothing was entered under", 10, 7}};
  for (const Case& c : unbound) {
    SCOPED_TRACE(c.name);
    // Each pass first binds the real buffer with stride 4, so the null pointer and the stride of 2
    // can have come only from the second call. Size 7 is accepted there because the size is not
    // checked when no buffer is found.
    EXPECT_EQ(dStreamsSetIndices(ctx, 9, 4), S_OK);
    EXPECT_EQ(dStreamsSetIndices(ctx, c.handle, c.size), S_OK);  // no buffer: size 2
    EXPECT_EQ(ctx->Index.pBuffer, nullptr);
    EXPECT_EQ(ctx->Index.ulStride, 2u);
    EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_INDEX_BOUND, 0u);
  }
}

TEST_F(D3dStreamsTest, FrequenciesNeedInstancingAndGiveDividers) {
  // With the setting off, the call still answers S_OK and just leaves the stream without the
  // instanced flag.
  EXPECT_EQ(dStreamSetFrequency(ctx, 2, 0x80000003), S_OK);
  EXPECT_EQ(ctx->aStreams[2].ulFlags & STREAM_FLAG_INSTANCED, 0u);  // instancing is off
  Setting(SET_GI) = 1;
  // Bit 31 asks for instancing and the low bits give the divider. A count of 0 becomes divider 1,
  // while the raw frequency is kept as it was passed.
  EXPECT_EQ(dStreamSetFrequency(ctx, 2, 0x80000000), S_OK);
  EXPECT_EQ(ctx->aStreams[2].ulDivider, 1u);
  EXPECT_EQ(ctx->aStreams[2].ulFlags & STREAM_FLAG_INSTANCED, STREAM_FLAG_INSTANCED);
  EXPECT_EQ(ctx->aStreams[2].ulFrequency, 0x80000000u);
  dStreamSetFrequency(ctx, 2, 0x80000005);
  EXPECT_EQ(ctx->aStreams[2].ulDivider, 5u);
  EXPECT_EQ(ctx->ulVertexInputDirty & 0x4000, 0x4000u);
  // Without bit 31 the 7 is no divider: the stream goes back to divider 1 and loses the instanced
  // flag.
  dStreamSetFrequency(ctx, 2, 7);
  EXPECT_EQ(ctx->aStreams[2].ulDivider, 1u);
  EXPECT_EQ(ctx->aStreams[2].ulFlags & STREAM_FLAG_INSTANCED, 0u);

  ctx->ulVertexInputDirty = 0;
  // Bit 30 on stream 0 makes the low bits the instance count, so 0x40000009 gives 9. This sets
  // dirty bit 0x2000, not the 0x4000 seen for dividers.
  dStreamSetFrequency(ctx, 0, 0x40000009);
  EXPECT_EQ(ctx->ulInstanceCount, 9u);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0x2000u);
  ctx->ulVertexInputDirty = 0;
  // A plain frequency of 1 resets the count from 9 to 0, which is a change and marks it. The same
  // call again changes nothing and marks nothing.
  dStreamSetFrequency(ctx, 0, 1);
  EXPECT_EQ(ctx->ulInstanceCount, 0u);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0x2000u);
  ctx->ulVertexInputDirty = 0;
  dStreamSetFrequency(ctx, 0, 1);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0u);
}


// The command manager's allocation-field requests: {handle, value} of each.
std::vector<std::pair<ULONG, ULONG>> g_fieldRequests;
extern "C" ULONG APIENTRY RecordAllocationField(HANDLE, HANDLE, PVOID request, PVOID) {
  const auto* w = static_cast<const ULONG*>(request);
  // Dwords 2 and 3 of the request hold the allocation handle and the value to store.
  g_fieldRequests.emplace_back(w[2], w[3]);
  return 0;
}

// "DynamicPriority" raises each used stream's video-memory buffer once, through the command manager
// when it is in use; a bound pixel shader (none carries the priority flag) or caller memory stops it.
TEST_F(D3dStreamsTest, DynamicPriorityRaisesEachUsedBufferOnce) {
  BufRecord local{}, steady{}, user{};
  local.ulPlacement = steady.ulPlacement = PLACEMENT_LOCAL;
  local.Alloc.ulReqFlags = 0x40;
  // This buffer already has 0x2000 among its request flags, and its request carries 130 where the
  // other one carries 128.
  steady.Alloc.ulReqFlags = 0x40 | 0x2000;
  local.Alloc.hKmm = reinterpret_cast<HANDLE>(0x51);
  steady.Alloc.hKmm = reinterpret_cast<HANDLE>(0x52);
  user.ulPlacement = BUF_PLACEMENT_USER;
  // The caller-memory buffer sits between the two video-memory ones, so the request for 0x52
  // proves that such a buffer is skipped and does not end the walk.
  BufRecord* buffers[3] = {&local, &user, &steady};
  for (ULONG n = 0; n < 3; ++n) {
    ctx->aStreams[n].pBuffer = buffers[n];
    ctx->aStreams[n].ulFlags |= STREAM_FLAG_USED;
  }
  ctx->ulStreamsUsed = 3;
  // Entry numbers count from 1, so both the availability bit and the array slot use the number
  // less one.
  device->OrrinEntries.ulAvailable = 1u << (ORRIN_SET_ALLOCATION_FIELD - 1);
  device->OrrinEntries.aEntry[ORRIN_SET_ALLOCATION_FIELD - 1].pfn = RecordAllocationField;
  device->Ks.bKmmInUse = 1;
  g_fieldRequests.clear();

  Setting(SET_DynamicPriority) = 0;
  vStreamsRaisePriority(ctx);
  EXPECT_EQ(local.ulFlags, 0u);
  Setting(SET_DynamicPriority) = 1;
  PsObject ps{};
  ctx->pCurrentPixelShader = &ps;
  vStreamsRaisePriority(ctx);
  EXPECT_EQ(local.ulFlags, 0u);
  ctx->pCurrentPixelShader = nullptr;
  vStreamsRaisePriority(ctx);
  vStreamsRaisePriority(ctx);  // raised once
  EXPECT_EQ(g_fieldRequests, (std::vector<std::pair<ULONG, ULONG>>{{0x51, 128}, {0x52, 130}}));
  EXPECT_NE(local.ulFlags & 0x2000, 0u);
  EXPECT_EQ(user.ulFlags, 0u);

  // Without the command manager the buffer is marked and no request is sent.
  local.ulFlags = 0;
  device->Ks.bKmmInUse = 0;
  vStreamsRaisePriority(ctx);
  EXPECT_NE(local.ulFlags & 0x2000, 0u);
  EXPECT_EQ(g_fieldRequests.size(), 2u);

  // The buffer records are locals of this test, so the streams must drop their pointers before the
  // fixture tears the context down.
  for (ULONG n = 0; n < 3; ++n) {
    ctx->aStreams[n].pBuffer = nullptr;
    ctx->aStreams[n].ulFlags &= ~STREAM_FLAG_USED;
  }
  ctx->ulStreamsUsed = 0;
  device->OrrinEntries = {};
}


// A stream given a vertex-texture source reads the texture bound to that source's sampler, and
// stops when the sampler's texture goes.
TEST_F(D3dStreamsTest, AStreamReadsTheTextureOfItsSourcesSampler) {
  Setting(SET_R2VB) = 1;
  vSetRenderState(ctx, 154, 0x70FF0001);  // bind-select on
  vSetRenderState(ctx, 154, 0x71FF0012);  // stream 2 takes source 1, vertex sampler 257
  // A zeroed byte block serves as the surface record, so every field not set below reads as 0.
  std::vector<BYTE> bytes(sizeof(SurfRecord), 0);
  auto* texture = reinterpret_cast<SurfRecord*>(bytes.data());
  texture->ulSurfFlags = 0x1000;  // usable as a vertex texture
  texture->ullSurfGpuAddr = 0x12345000;
  texture->ulSize = 4096;
  vTexBindToSampler(texture, D3D_SAMPLER_VERTEX0, ctx);
  ASSERT_TRUE(bStreamVertexTextureSource(2, ctx));
  EXPECT_EQ(ctx->aStreams[2].pVertexTexture, texture);
  // The stream's fetch words are filled from the surface record, its GPU address and its size in
  // bytes.
  EXPECT_EQ(ctx->aStreams[2].aulFetch[FETCH_GPU_LOW], 0x12345000u);
  EXPECT_EQ(ctx->aStreams[2].aulFetch[FETCH_SIZE], 4096u);
  // Stream 1 was given no source, so the texture on the vertex sampler means nothing to it.
  EXPECT_FALSE(bStreamVertexTextureSource(1, ctx));
  vTexSetByHandle(D3D_SAMPLER_VERTEX0, 0, ctx);  // unbinding asks the stream to look again
  EXPECT_FALSE(bStreamVertexTextureSource(2, ctx));
  EXPECT_EQ(ctx->aStreams[2].pVertexTexture, nullptr);
}

}  // namespace
}  // namespace d3dtest
