// Output buffers and vertex-buffer copies on a front-end context with a pipeline: the 16-bit index scan,
// output index sizing and its ring, the copy cap, plain and converted chunks, write-through, the policy.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"
#include "eng/eng_test.h"
#include "swvertex/swv_glue.h"

namespace {

constexpr ULONG kTag = MakePoolTag("DZYN");

class SwvBuffers : public ::testing::Test {
 protected:
  void SetUp() override {
    live = EngTestLiveAllocations(kTag);
    settings = std::make_unique<HwlSettings>();
    std::memset(settings.get(), 0, sizeof(HwlSettings));
    device = std::make_unique<DeviceRecord>();
    device->pSettings = settings.get();
    device->ulCpuFeatures = 1u << 25 | 1u << 24 | 1u << 1;
    device->ulCpuKind = 9;
    device->ulCpuClockMhz = 1000;
    device->D3d.Caps.MaxVertexIndex = 0xFFFFFF;
    Set(SET_SoftVAPDbgDis, 32);
    Set(SET_SoftVAPVBChunkCopySize, 0x10000);
    Set(SET_SoftVAPMaxSizeOfVBCopies, 0x1E00000);
    ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
    ctx->pDevice = device.get();
    ctx->Consts.paulVertexFloat = floats;
    for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
  }
  void TearDown() override {
    vSwvContextDestroy(ctx);
    std::free(ctx);
    EXPECT_EQ(EngTestLiveAllocations(kTag), live) << "allocations left";
  }
  void Set(ULONG word, DWORD value) { settings->aulWord[word] = value; }
  SwvPipeline* Init(DWORD enable = 4) {
    vSwvContextDestroy(ctx);
    ctx->Settings.ulSoftVapEnable = enable;
    EXPECT_EQ(dSwvContextInit(ctx), 0u);
    return static_cast<SwvPipeline*>(ctx->pSwvPipeline);
  }
  // A vertex buffer over host bytes, read without a lock (a complete shadow).
  BufRecord* Buffer(std::vector<BYTE>& bytes) {
    auto* b = static_cast<BufRecord*>(std::calloc(1, sizeof(BufRecord)));
    b->ulSize = static_cast<ULONG>(bytes.size());
    b->ulPlacement = 1;
    b->ulFlags = BUF_FLAG_SHADOW_COMPLETE;
    b->pbShadow = bytes.data();
    b->pOwner = ctx;
    owned.emplace_back(b, std::free);
    return b;
  }

  size_t live = 0;
  std::unique_ptr<HwlSettings> settings;
  std::unique_ptr<DeviceRecord> device;
  D3dContext* ctx = nullptr;
  ULONG floats[256][4] = {};
  std::vector<std::unique_ptr<BufRecord, decltype(&std::free)>> owned;
};

// ---- output buffers ----

TEST_F(SwvBuffers, IndexScanRefusesShortAndOddListsAndMatchesThePlainScan) {
  alignas(16) WORD list[80];
  for (DWORD i = 0; i < 80; ++i) list[i] = static_cast<WORD>(1000 + (i * 37) % 500);
  SwvVertexRange r{7, 7};
  EXPECT_FALSE(bSwvScanIndexRange16(&r, list, 31));
  auto* odd = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(list) + 1);
  EXPECT_FALSE(bSwvScanIndexRange16(&r, odd, 40));
  EXPECT_EQ(r.ulFirst, 7u);
  // Every start within the first 16 bytes and lengths with and without a tail block.
  for (DWORD start = 0; start < 8; ++start)
    for (DWORD n = 32; start + n <= 80; n += 5) {
      list[start + n - 1] = 3;  // the smallest sits in the last index
      ASSERT_TRUE(bSwvScanIndexRange16(&r, list + start, n));
      DWORD lo = 0xFFFF, hi = 0;
      for (DWORD i = start; i < start + n; ++i) {
        lo = std::min<DWORD>(lo, list[i]);
        hi = std::max<DWORD>(hi, list[i]);
      }
      EXPECT_EQ(r.ulFirst, lo) << start << " " << n;
      EXPECT_EQ(r.ulEnd, hi + 1) << start << " " << n;
      list[start + n - 1] = static_cast<WORD>(1000 + ((start + n - 1) * 37) % 500);
    }
  list[5] = 0xFFFF;
  list[20] = 0;
  ASSERT_TRUE(bSwvScanIndexRange16(&r, list, 40));
  EXPECT_EQ(r.ulFirst, 0u);
  EXPECT_EQ(r.ulEnd, 0x10000u);
}

TEST_F(SwvBuffers, OutputIndexSizing) {
  const struct {
    DWORD code, count, largest, size, bytes;  // bytes 0: refused
  } rows[] = {
      {0, 21845, 0xFFFFFF, 2, (2 * 3 * 21845 + 9) & ~3u},
      {0, 21846, 0xFFFFFF, 4, (4 * 3 * 21846 + 9) & ~3u},
      {0, 21845, 0xFFFF, 2, (2 * 3 * 21845 + 9) & ~3u},
      {0, 21846, 0xFFFF, 2, 0},  // 16-bit indices would wrap
      {4, 65533, 0xFFFF, 2, (2 * 3 * 65533 + 9) & ~3u},
      {7, 1, 0xFFFF, 2, 12},
      {11, 0x7FFFFFFF, 0xFFFFFF, 4, 0},  // past 32 bits
  };
  Init(1);
  for (const auto& r : rows) {
    device->D3d.Caps.MaxVertexIndex = r.largest;
    ctx->Index.ulStride = 0;
    EXPECT_EQ(ulSwvOutputIndexBytes(r.code, r.count, ctx), r.bytes) << r.code << " " << r.count;
    EXPECT_EQ(ctx->Index.ulStride, r.size) << r.code << " " << r.count;
  }
  // An indexed draw keeps its own index size.
  ctx->ulVertexInputDirty |= VI_DIRTY_INDEXED;
  ctx->Index.ulStride = 4;
  EXPECT_EQ(ulSwvOutputIndexBytes(0, 10, ctx), (4 * 3 * 10 + 9) & ~3u);
}

TEST_F(SwvBuffers, IndexRingTakesOneMegabyteAndRestartsAnIdleFullBuffer) {
  SwvPipeline* p = Init(1);
  p->flFlags |= SWV_PIPE_INDEX_RING;
  ctx->ulDrawSources = DRAW_SOURCE_INDEX_GPU;
  ctx->Index.ulStride = 4;
  ctx->ulVertexInputDirty |= VI_DIRTY_INDEXED;
  // Point indices of 4 bytes: 262,142 of them take exactly 0x100000 bytes, one more 4 bytes more.
  EXPECT_EQ(ulSwvOutputIndexBytes(11, 262142, ctx), 0x100000u);
  EXPECT_EQ(ulSwvOutputIndexBytes(11, 262143, ctx), 0x100004u);
  EXPECT_EQ(dSwvAllocOutputSpace(11, 262143, ctx), 3u);
  EXPECT_EQ(dSwvAllocOutputSpace(11, 262142, ctx), 0u);
  BufRecord* ring0 = p->output.apRing[0];
  ASSERT_NE(ring0, nullptr);
  EXPECT_EQ(ring0->ulSize, 0x100000u);
  EXPECT_EQ(ring0->ulPlacement, PLACEMENT_LOCAL) << "a video-memory index buffer";
  EXPECT_NE(ring0->ulGpuBase, 0u);
  EXPECT_EQ(ring0->pOwner, ctx);
  EXPECT_EQ(p->output.pvOutputIndex, ring0->pvCpu);
  EXPECT_EQ(ctx->Index.pBuffer, ring0);
  EXPECT_EQ(ctx->Index.ulOffset, 0u);
  EXPECT_EQ(ring0->ulFreeBytes, 0u) << "the reservation is used";
  ring0->ulFreeBytes = 0x1000;
  ASSERT_EQ(dSwvAllocOutputSpace(11, 16, ctx), 0u);
  EXPECT_EQ(ctx->Index.ulOffset, 0x100000u - 0x1000) << "the next list follows in the free tail";
  EXPECT_EQ(p->output.pvOutputIndex, static_cast<BYTE*>(ring0->pvCpu) + 0x100000 - 0x1000);
  EXPECT_EQ(ring0->ulFreeBytes, 0x1000u - 72);
  // Full but idle: the same buffer from its start, the ring position unchanged.
  ring0->ulFreeBytes = 16;
  EXPECT_EQ(dSwvAllocOutputSpace(0, 100, ctx), 0u);
  EXPECT_EQ(p->output.ulRingPos, 0u);
  EXPECT_EQ(p->output.apRing[1], nullptr);
  EXPECT_EQ(p->output.pvOutputIndex, ring0->pvCpu);
  // Full and still read by the GPU: the next slot gets a buffer of its own.
  CmdBuf cb{};
  cb.ulFence = 7;
  device->CmdBufs.pCmdBufCur = &cb;
  ring0->ulFence = 7;
  ring0->ulFlags |= BUF_FLAG_BUSY;
  ring0->ulFreeBytes = 16;
  ASSERT_EQ(dSwvAllocOutputSpace(0, 100, ctx), 0u);
  EXPECT_EQ(p->output.ulRingPos, 1u);
  BufRecord* ring1 = p->output.apRing[1];
  ASSERT_NE(ring1, nullptr);
  EXPECT_NE(ring1, ring0);
  EXPECT_EQ(ring1->ulPlacement, PLACEMENT_LOCAL);
  EXPECT_EQ(p->output.pvOutputIndex, ring1->pvCpu);
  EXPECT_EQ(ctx->Index.pBuffer, ring1);
  device->CmdBufs.pCmdBufCur = nullptr;
  ring0->ulFlags &= ~BUF_FLAG_BUSY;
  // Without GPU-usable index memory the ring is not used.
  ctx->ulDrawSources = 0;
  EXPECT_EQ(dSwvAllocOutputSpace(0, 100, ctx), 3u);
}

TEST_F(SwvBuffers, SystemIndexBufferGrowsAndIsBoundAtOffsetZero) {
  SwvPipeline* p = Init(1);
  ctx->ulDrawSources = DRAW_SOURCE_INDEX_GPU;
  ASSERT_EQ(dSwvAllocOutputSpace(2, 10, ctx), 0u);
  BufRecord* sys = p->output.pSysIndex;
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->ulSize, (2u * 3 * 10 + 9) & ~3u);
  EXPECT_EQ(sys->ulPlacement, BUF_PLACEMENT_USER);
  EXPECT_EQ(sys->ulHandle & 0xFFFF0000u, BUF_INLINE_HANDLE);
  EXPECT_EQ(ctx->Index.pBuffer, sys);
  EXPECT_EQ(ctx->Index.ulOffset, 0u);
  EXPECT_EQ(ctx->ulDrawSources & DRAW_SOURCE_INDEX_GPU, 0u);
  ASSERT_EQ(dSwvAllocOutputSpace(2, 5, ctx), 0u);
  EXPECT_EQ(p->output.pSysIndex->ulSize, (2u * 3 * 10 + 9) & ~3u) << "the largest allocation is kept";
  EngTestFailAllocation(kTag, 0);
  EXPECT_EQ(dSwvAllocOutputSpace(2, 1000, ctx), 3u);
  EngTestClearAllocationFailure();
  EXPECT_EQ(p->output.pSysIndex->ulSize, 0u);
}

TEST_F(SwvBuffers, OutputVertexBufferIsBoundAsStreamZero) {
  SwvPipeline* p = Init(1);
  const size_t before = EngTestLiveAllocations(0);
  p->output.cjStride = 32;
  ctx->ulMinVertexIndex = 10;
  ctx->ulMaxVertexIndex = 15;  // 5 vertices: room for 8
  ASSERT_EQ(dSwvPrepareOutputVB(ctx), 0u);
  BufRecord* vb = p->output.pOutputVB;
  ASSERT_NE(vb, nullptr);
  EXPECT_EQ(vb->ulSize, 8u * 32);
  EXPECT_EQ(p->output.pbLockedOutput, vb->pvCpu);
  EXPECT_EQ(p->output.cjWritten, 256u);
  const D3dStreamRecord& s0 = ctx->aStreams[0];
  EXPECT_EQ(s0.pBuffer, vb);
  EXPECT_EQ(s0.pCopy, vb);
  EXPECT_EQ(s0.ulStride, 8u);
  EXPECT_EQ(s0.aulFetch[FETCH_SIZE], 256u);
  EXPECT_TRUE(s0.ulFlags & STREAM_FLAG_USED);
  EXPECT_EQ(ctx->ulStreamsUsed, 1u);
  EXPECT_EQ(ctx->ulMinVertexIndex, 0u);
  EXPECT_EQ(ctx->ulMaxVertexIndex, 5u);
  EXPECT_TRUE(ctx->ulDrawSources & DRAW_SOURCE_STREAMS_GPU);
  EXPECT_TRUE(vb->ulFlags & SWV_BUF_ENGINE_OUTPUT);
  // A draw that needs more replaces the buffer; one that fits takes a fresh range of it.
  ctx->ulMinVertexIndex = 0;
  ctx->ulMaxVertexIndex = 20;
  ASSERT_EQ(dSwvPrepareOutputVB(ctx), 0u);
  vb = p->output.pOutputVB;
  EXPECT_EQ(vb->ulSize, 20u * 32);
  EXPECT_EQ(ctx->ulStreamsUsed, 1u) << "counted once";
  ctx->ulMinVertexIndex = 0;
  ctx->ulMaxVertexIndex = 4;
  ASSERT_EQ(dSwvPrepareOutputVB(ctx), 0u);
  EXPECT_EQ(p->output.pOutputVB, vb);
  EXPECT_EQ(p->output.pbLockedOutput, static_cast<BYTE*>(vb->pvCpu)) << "the used tail started over";
  ctx->ulMaxVertexIndex = 0;
  EXPECT_EQ(dSwvPrepareOutputVB(ctx), 1u) << "no vertices";
  vSwvContextFreeBuffers(ctx);
  EXPECT_EQ(p->output.pOutputVB, nullptr);
  // The records the creation made go with their memory.
  EXPECT_EQ(p->output.pSysIndex, nullptr);
  EXPECT_EQ(p->output.pAuxVB, nullptr);
  EXPECT_EQ(EngTestLiveAllocations(0), before - 2);
}

TEST_F(SwvBuffers, ContextCreationMakesTheBuffersOfItsModes) {
  const struct {
    DWORD enable, cjDefault;
    bool vb, aux;
  } rows[] = {{1, 4096, true, true}, {2, 0, false, true}, {4, 4096, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.enable);
    Set(SET_DefaultVBSize, r.cjDefault);
    SwvPipeline* p = Init(r.enable);
    const SwvOutputBuffers& o = p->output;
    ASSERT_EQ(o.pOutputVB != nullptr, r.vb);
    if (r.vb) {
      EXPECT_EQ(o.pOutputVB->ulSize, r.cjDefault);
      EXPECT_TRUE(o.pOutputVB->ulFlags & SWV_BUF_ENGINE_OUTPUT);
      EXPECT_EQ(o.pOutputVB->pOwner, ctx);
    }
    ASSERT_EQ(o.pAuxVB != nullptr, r.aux);
    // Empty system records until a draw needs their memory.
    ASSERT_NE(o.pSysIndex, nullptr);
    for (const BufRecord* rec : {o.pSysIndex, o.pAuxVB}) {
      if (!rec) continue;
      EXPECT_EQ(rec->ulPlacement, BUF_PLACEMENT_USER);
      EXPECT_EQ(rec->Alloc.ulTag, BUF_INLINE_HANDLE);
      EXPECT_EQ(rec->ulSize, 0u);
      EXPECT_EQ(rec->pvCpu, nullptr);
    }
  }
  // A draw that fits the buffer made at creation takes its range.
  Set(SET_DefaultVBSize, 4096);
  SwvPipeline* p = Init(1);
  BufRecord* made = p->output.pOutputVB;
  p->output.cjStride = 32;
  ctx->ulMinVertexIndex = 0;
  ctx->ulMaxVertexIndex = 8;
  ASSERT_EQ(dSwvPrepareOutputVB(ctx), 0u);
  EXPECT_EQ(p->output.pOutputVB, made);
  EXPECT_EQ(made->ulFreeBytes, 4096u - 256);
  ASSERT_EQ(dSwvAllocOutputSpace(0, 2, ctx), 0u);
  EXPECT_EQ(ctx->Index.pBuffer, p->output.pSysIndex);
  EXPECT_GE(p->output.pSysIndex->ulSize, 12u);
}

// ---- the front end's buffer writes ----

TEST_F(SwvBuffers, WrittenBytesReachThePlainCopy) {
  std::vector<BYTE> bytes(100);
  for (DWORD i = 0; i < 100; ++i) bytes[i] = static_cast<BYTE>(i);
  SwvPipeline* p = Init();
  BufRecord* b = Buffer(bytes);
  EXPECT_EQ(dSwvUpdateBufferCopy(ctx, b, b, 0, 0, 100), 0u) << "no copy yet: nothing to do";
  ASSERT_EQ(dSwvCopyVBChunk(ctx, b, 0, 0, 0), 0u);
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  ASSERT_NE(c, nullptr);
  bytes[10] = 0xB0;
  bytes[12] = 0xB2;
  EXPECT_EQ(dSwvUpdateBufferCopy(ctx, b, b, 0, 10, 3), 0u);
  EXPECT_EQ(c->pbData[10], 0xB0);
  EXPECT_EQ(c->pbData[12], 0xB2);
  // A range past the written record reads nothing.
  bytes[99] = 0xC9;
  EXPECT_EQ(dSwvUpdateBufferCopy(ctx, b, b, 0, 98, 3), 0u);
  EXPECT_EQ(dSwvUpdateBufferCopy(ctx, b, b, 0, 0xFFFFFFF0u, 0x20), 0u);
  EXPECT_EQ(c->pbData[99], 99);
  EXPECT_TRUE(b->ulFlags & SWV_BUF_COPY_COMPLETE);
  // While the GPU still writes the record its bytes are not read: the copy is taken again afterwards.
  CmdBuf cb{};
  cb.ulFence = 7;
  device->CmdBufs.pCmdBufCur = &cb;
  b->ulFence = 7;
  b->ulFlags |= BUF_FLAG_BUSY;
  EXPECT_EQ(dSwvUpdateBufferCopy(ctx, b, b, 0, 99, 1), 0u);
  EXPECT_EQ(c->pbData[99], 99);
  EXPECT_EQ(b->ulFlags & SWV_BUF_COPY_COMPLETE, 0u);
  device->CmdBufs.pCmdBufCur = nullptr;
  b->ulFlags &= ~BUF_FLAG_BUSY;
  EXPECT_EQ(dSwvCopyVBChunk(ctx, b, 0, 0, 0), 0u);
  EXPECT_EQ(std::memcmp(c->pbData, bytes.data(), 100), 0);
  // A write-through that does not fit the copy leaves it to be taken again, not half stale.
  vSwvCopyVertexData(b, 99, bytes.data(), 3);
  EXPECT_EQ(b->ulFlags & SWV_BUF_COPY_COMPLETE, 0u);
  EXPECT_EQ(c->cjDone, 0u);
}

// ---- copies ----

TEST_F(SwvBuffers, CopyCapIsStrictlyBelowTheLimit) {
  std::vector<BYTE> bytes(4096, 0x5A);
  Set(SET_SoftVAPMaxSizeOfVBCopies, 4096);
  SwvPipeline* p = Init();
  BufRecord* b = Buffer(bytes);
  EXPECT_FALSE(bSwvCreateVBCopy(ctx, b, 0, 0));
  EXPECT_EQ(b->ulFlags & SWV_BUF_HAS_COPY, 0u);
  Set(SET_SoftVAPMaxSizeOfVBCopies, 4097);
  p = Init();
  EXPECT_TRUE(bSwvCreateVBCopy(ctx, b, 0, 0));
  EXPECT_EQ(p->copies.cjCopyBytes, 4096u);
  // Caller memory and buffers marked never to be copied get none.
  BufRecord* user = Buffer(bytes);
  user->ulPlacement = BUF_PLACEMENT_USER;
  EXPECT_FALSE(bSwvCreateVBCopy(ctx, user, 0, 0));
  // The front end's buffer release names no pipeline: the owner's is used.
  pSwvFreeVBCopy(b, nullptr);
  EXPECT_EQ(p->copies.cjCopyBytes, 0u);
  EXPECT_EQ(pSwvFindVBCopy(p, b), nullptr);
  EXPECT_EQ(b->ulFlags & (SWV_BUF_HAS_COPY | SWV_BUF_COPY_COMPLETE), 0u);
}

TEST_F(SwvBuffers, PlainCopiesGoInChunksAndTakeWritesThrough) {
  std::vector<BYTE> bytes(100);
  for (DWORD i = 0; i < 100; ++i) bytes[i] = static_cast<BYTE>(i);
  SwvPipeline* p = Init();
  BufRecord* b = Buffer(bytes);
  const DWORD answers[] = {1, 1, 1, 0, 0};
  for (DWORD a : answers) EXPECT_EQ(dSwvCopyVBChunk(ctx, b, 0, 30, 0), a);
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(c->pbData, bytes.data(), 100), 0);
  EXPECT_TRUE(b->ulFlags & SWV_BUF_COPY_COMPLETE);
  const BYTE w[3] = {0xA1, 0xA2, 0xA3};
  vSwvCopyVertexData(b, 50, w, 3);
  EXPECT_EQ(c->pbData[51], 0xA2);
  vSwvCopyVertexData(b, 99, w, 3);  // past the end: not written
  EXPECT_EQ(c->pbData[99], 99);
  // A chunk size of 0 still finishes.
  BufRecord* b2 = Buffer(bytes);
  EXPECT_EQ(dSwvCopyVBChunk(ctx, b2, 0, 0, 0), 0u);
}

// Ten vertices of FLOAT3, D3DCOLOR and SHORT2N at a 20-byte stride.
struct TenVertices {
  std::vector<BYTE> bytes = std::vector<BYTE>(200);
  SwvElement elements[3] = {{0, 0, 0, 2}, {0, 0, 12, 4}, {0, 0, 16, 9}};
  SwvElementList list{0, nullptr, elements, 3};
  TenVertices() {
    for (DWORD v = 0; v < 10; ++v) {
      BYTE* p = bytes.data() + 20 * v;
      for (DWORD k = 0; k < 3; ++k) {
        const float f = 10.0f * v + k;
        std::memcpy(p + 4 * k, &f, 4);
      }
      const DWORD colour = 0x80FF4000u + v;
      std::memcpy(p + 12, &colour, 4);
      const SHORT s[2] = {static_cast<SHORT>(-32768 + v), 32767};
      std::memcpy(p + 16, s, 4);
    }
  }
};

TEST_F(SwvBuffers, TenVerticesConvertAsEightThenTwo) {
  SwvPipeline* p = Init();
  TenVertices t;
  BufRecord* b = Buffer(t.bytes);
  p->copies.pDeclList = &t.list;
  p->copies.ulDeclSerial = 5;
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 2u);
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->flFlags & SWV_COPY_CONVERTED);
  const DWORD cv = 4 * (3 + 4 + 2);
  EXPECT_EQ(c->cjConvertedStride, cv);
  EXPECT_EQ(c->cjDone, 8 * cv);
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 0u);
  EXPECT_EQ(c->cjDone, 10 * cv);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c->pbData) & 15, 0u);
  // Group g, component row r, lane l: float (4 g + r) x 4 + l... laid out as rows of four lanes.
  auto at = [&](DWORD v, DWORD row) {
    float f;
    std::memcpy(&f, c->pbData + (v / 4) * 4 * cv + row * 16 + (v % 4) * 4, 4);
    return std::bit_cast<DWORD>(f);
  };
  for (DWORD v = 0; v < 10; ++v) {
    for (DWORD k = 0; k < 3; ++k) EXPECT_EQ(at(v, k), std::bit_cast<DWORD>(10.0f * v + k)) << v;
    const DWORD colour = 0x80FF4000u + v;
    for (DWORD k = 0; k < 4; ++k)
      EXPECT_EQ(at(v, 3 + k), std::bit_cast<DWORD>(static_cast<float>(colour >> 8 * k & 0xFF) *
                                                   std::bit_cast<float>(0x3B808081u))) << v << " byte " << k;
    EXPECT_EQ(at(v, 7), std::bit_cast<DWORD>(static_cast<float>(-32768 + static_cast<int>(v)) *
                                             std::bit_cast<float>(0x38000100u))) << v;
    EXPECT_EQ(at(v, 8), 0x3F800000u) << v;
  }
  EXPECT_EQ(at(0, 7), 0xBF800100u);
  // A write invalidates the converted copy.
  const BYTE w = 1;
  vSwvCopyVertexData(b, 0, &w, 1);
  EXPECT_EQ(c->cjDone, 0u);
  EXPECT_EQ(b->ulFlags & SWV_BUF_COPY_COMPLETE, 0u);
  // The copy converts again from its own element list, whatever became of the declaration's.
  for (SwvElement& e : t.elements) e = {0, 0, 0x7FFFFFF0, 99};
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 2u);
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 0u);
  EXPECT_EQ(at(0, 7), 0xBF800100u);
  EXPECT_EQ(at(9, 8), 0x3F800000u);
}

TEST_F(SwvBuffers, ConvertedCopiesMatchNewDeclarationsUpToThirtyTwoSerials) {
  SwvPipeline* p = Init();
  TenVertices t;
  BufRecord* b = Buffer(t.bytes);
  p->copies.pDeclList = &t.list;
  p->copies.ulDeclSerial = 1;
  dSwvUpdateVBCopy(ctx, b, 20, 0);
  ASSERT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 0u);
  // A second declaration with the same elements joins the serials of a rebuilt converted copy.
  SwvElementList same{0, nullptr, t.elements, 3};
  p->copies.pDeclList = &same;
  p->copies.ulDeclSerial = 2;
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 2u);
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 0u);
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->flFlags & SWV_COPY_CONVERTED);
  EXPECT_EQ(c->ulDeclCount, 2u);
  // A full serial list: the buffer is copied plainly from then on, nothing written past 32.
  c->ulDeclCount = SWV_COPY_SERIALS;
  p->copies.ulDeclSerial = 99;
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, b, 20, 0), 0u);
  c = pSwvFindVBCopy(p, b);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->flFlags & SWV_COPY_CONVERTED);
  EXPECT_EQ(std::memcmp(c->pbData, t.bytes.data(), 200), 0);
  // Half floats are no type the copies convert: a plain copy.
  t.elements[2].ulType = 15;
  BufRecord* half = Buffer(t.bytes);
  p->copies.pDeclList = &t.list;
  EXPECT_EQ(dSwvUpdateVBCopy(ctx, half, 20, 0), 0u);
  EXPECT_FALSE(pSwvFindVBCopy(p, half)->flFlags & SWV_COPY_CONVERTED);
}

TEST_F(SwvBuffers, KeptRatioAboveNinetyPercentEvicts) {
  std::vector<BYTE> bytes(64);
  const struct {
    DWORD flags, kept, total;
    bool evicted;
  } rows[] = {{8, 901, 1000, true}, {8, 900, 1000, false}, {8, 1, 1, true}, {0x100, 1, 1, false}, {0, 1, 1, false}};
  for (const auto& r : rows) {
    Set(SET_SoftVAPSysVBFlags, r.flags);
    SwvPipeline* p = Init();
    BufRecord* b = Buffer(bytes);
    ASSERT_TRUE(bSwvCreateVBCopy(ctx, b, 0, 0));
    p->copies.aStreams[0] = {2, b};
    p->copies.ulBoundStreams = 1;
    vSwvStampVBCopies(p, r.kept, r.total);
    vSwvEvictVBCopies(p);
    EXPECT_EQ(pSwvFindVBCopy(p, b) == nullptr, r.evicted) << r.flags << " " << r.kept;
    EXPECT_EQ(p->copies.cjCopyBytes, r.evicted ? 0u : 64u);
  }
}

TEST_F(SwvBuffers, FrameAndDrawTestsCountUnsigned) {
  std::vector<BYTE> bytes(64);
  Set(SET_SoftVAPSysVBFlags, 3);
  SwvPipeline* p = Init();
  BufRecord* b = Buffer(bytes);
  ASSERT_TRUE(bSwvCreateVBCopy(ctx, b, 0, 0));
  SwvVBCopy* c = pSwvFindVBCopy(p, b);
  c->ulLastFrame = 5;
  p->copies.policy.ulCurrentFrame = 10005;  // exactly the limit: kept
  vSwvEvictVBCopies(p);
  ASSERT_NE(pSwvFindVBCopy(p, b), nullptr);
  p->copies.policy.ulDrawCount = 0;
  c->ulLastDraw = 0xFFFFFFFF;  // wrapped: one draw later
  vSwvEvictVBCopies(p);
  ASSERT_NE(pSwvFindVBCopy(p, b), nullptr);
  p->copies.policy.ulCurrentFrame = 10006;
  vSwvEvictVBCopies(p);
  EXPECT_EQ(pSwvFindVBCopy(p, b), nullptr);
}

}  // namespace

// ---- a context drawn by a dedicated worker ----

TEST_F(SwvBuffers, ADedicatedWorkerPutsIndexListsInTheRingUnbound) {
  WorkerRecord records[2] = {};
  ctx->Workers.pRecords = records;
  ctx->Workers.ulCreated = 2;
  ctx->Settings.ulSoftVapLbBits = SWV_LB_SPECIAL | SWV_LB_BUFFER_STATS;
  // An index outside the records the set made names nobody.
  for (LONG bad : {-1, 2}) {
    ctx->Workers.lDedicated = bad;
    SwvPipeline* p = Init(1);
    EXPECT_EQ(p->flFlags & SWV_PIPE_DEDICATED, 0u) << bad;
    EXPECT_NE(p->output.pSysIndex, nullptr);
    EXPECT_TRUE(p->lb.ulBits & SWV_LB_SPECIAL);
  }
  ctx->Workers.lDedicated = 1;
  SwvPipeline* p = Init(1);
  EXPECT_EQ(p->flFlags & SWV_PIPE_DEDICATED, SWV_PIPE_DEDICATED);
  EXPECT_EQ(p->output.pSysIndex, nullptr) << "no system index record";
  EXPECT_EQ(p->lb.ulBits & SWV_LB_SPECIAL, 0u);
  EXPECT_EQ(p->lb.ulBits & SWV_LB_BUFFER_STATS, SWV_LB_BUFFER_STATS);
  // The list goes into a video-memory ring slot; the index binding is left to the worker.
  BufRecord* bound = ctx->Index.pBuffer;
  ctx->ulDrawSources = DRAW_SOURCE_INDEX_GPU;
  ASSERT_EQ(dSwvAllocOutputSpace(0, 4, ctx), 0u);
  BufRecord* ring0 = p->output.apRing[0];
  ASSERT_NE(ring0, nullptr);
  EXPECT_EQ(ring0->ulPlacement, PLACEMENT_LOCAL);
  EXPECT_EQ(p->output.pvOutputIndex, ring0->pvCpu);
  EXPECT_EQ(ctx->Index.pBuffer, bound);
  vSwvContextDestroy(ctx);
  ctx->Workers = {};
}
