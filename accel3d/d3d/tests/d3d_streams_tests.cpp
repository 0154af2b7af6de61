// Vertex streams and the index record: binding, its dirty bits and checks, and frequencies.
#include "d3d_fixture.h"

namespace d3dtest {
namespace {

using D3dStreamsTest = D3dContextFixture;

TEST_F(D3dStreamsTest, BindingKeepsDwordsAndMarksOnlyChanges) {
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0x44, 64, 24), S_OK);
  EXPECT_EQ(ctx->aStreams[3].ulStride, 6u);
  EXPECT_EQ(ctx->aStreams[3].ulOffset, 16u);
  EXPECT_EQ(ctx->ulStreamsWithBuffer, 1u);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0x900u);
  ctx->ulVertexInputDirty = 0;
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0x44, 64, 24), S_OK);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0u);
  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0x44, 64, 32), S_OK);
  EXPECT_EQ(ctx->ulVertexInputDirty, VI_DIRTY_STREAMS);

  ASSERT_EQ(dStreamsSetSource(ctx, 3, 0, 64, 24), S_OK);  // handle 0 unbinds
  EXPECT_EQ(ctx->aStreams[3].ulStride, 0u);
  EXPECT_EQ(ctx->aStreams[3].ulOffset, 0u);
  EXPECT_EQ(ctx->aStreams[3].ulFlags & STREAM_FLAG_BOUND, 0u);
  EXPECT_EQ(ctx->ulStreamsWithBuffer, 0u);
}

TEST_F(D3dStreamsTest, StreamsPastTheLimitAreRefused) {
  EXPECT_EQ(dStreamsSetSource(ctx, 16, 0x44, 0, 16), E_INVALIDARG);
  device->D3d.Caps.MaxStreams = 4;
  EXPECT_EQ(dStreamsSetSource(ctx, 4, 0x44, 0, 16), E_INVALIDARG);
  EXPECT_EQ(dStreamsSetSource(ctx, 3, 0x44, 0, 16), S_OK);
  EXPECT_EQ(ctx->aStreams[4].ulHandle, 0u);
  EXPECT_EQ(dStreamSetFrequency(ctx, 16, 1), E_INVALIDARG);
}

TEST_F(D3dStreamsTest, IndexSizesOtherThanTwoAndFourAreRefused) {
  BYTE indices[64] = {};
  BufRecord* r = EnterUserBuffer(9, indices, sizeof(indices), DDSCAPS2_INDEXBUFFER);
  ASSERT_NE(r, nullptr);
  for (ULONG size : {0u, 1u, 3u, 8u}) EXPECT_EQ(dStreamsSetIndices(ctx, 9, size), E_INVALIDARG) << size;
  EXPECT_EQ(ctx->Index.ulHandle, 0u);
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
    EXPECT_EQ(dStreamsSetIndices(ctx, 9, 4), S_OK);
    EXPECT_EQ(dStreamsSetIndices(ctx, c.handle, c.size), S_OK);  // no buffer: size 2
    EXPECT_EQ(ctx->Index.pBuffer, nullptr);
    EXPECT_EQ(ctx->Index.ulStride, 2u);
    EXPECT_EQ(ctx->ulVertexInputDirty & VI_DIRTY_INDEX_BOUND, 0u);
  }
}

TEST_F(D3dStreamsTest, FrequenciesNeedInstancingAndGiveDividers) {
  EXPECT_EQ(dStreamSetFrequency(ctx, 2, 0x80000003), S_OK);
  EXPECT_EQ(ctx->aStreams[2].ulFlags & STREAM_FLAG_INSTANCED, 0u);  // instancing is off
  Setting(SET_GI) = 1;
  EXPECT_EQ(dStreamSetFrequency(ctx, 2, 0x80000000), S_OK);
  EXPECT_EQ(ctx->aStreams[2].ulDivider, 1u);
  EXPECT_EQ(ctx->aStreams[2].ulFlags & STREAM_FLAG_INSTANCED, STREAM_FLAG_INSTANCED);
  EXPECT_EQ(ctx->aStreams[2].ulFrequency, 0x80000000u);
  dStreamSetFrequency(ctx, 2, 0x80000005);
  EXPECT_EQ(ctx->aStreams[2].ulDivider, 5u);
  EXPECT_EQ(ctx->ulVertexInputDirty & 0x4000, 0x4000u);
  dStreamSetFrequency(ctx, 2, 7);
  EXPECT_EQ(ctx->aStreams[2].ulDivider, 1u);
  EXPECT_EQ(ctx->aStreams[2].ulFlags & STREAM_FLAG_INSTANCED, 0u);

  ctx->ulVertexInputDirty = 0;
  dStreamSetFrequency(ctx, 0, 0x40000009);
  EXPECT_EQ(ctx->ulInstanceCount, 9u);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0x2000u);
  ctx->ulVertexInputDirty = 0;
  dStreamSetFrequency(ctx, 0, 1);
  EXPECT_EQ(ctx->ulInstanceCount, 0u);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0x2000u);
  ctx->ulVertexInputDirty = 0;
  dStreamSetFrequency(ctx, 0, 1);
  EXPECT_EQ(ctx->ulVertexInputDirty, 0u);
}

}  // namespace
}  // namespace d3dtest
