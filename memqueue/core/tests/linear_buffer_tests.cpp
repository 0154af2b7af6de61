// The linear-buffer allocation of operation 0x1A: alignment and offset, the size and type rules,
// and a placement that fails without leaving anything behind.
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"

#include <vector>

#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG kFrameBufferBuffer = 0x600 | 1;  // type 0x600, pool class 1

class LinearBuffers : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    context->displayIndex = 1;
    ulCmmqsMakeContextCurrent(device, context);
    CmmqsOpenClientRequest open{32, (2u << 8), 0, 0, 0, {}};
    CmmqsOpenClientReply opened{};
    ASSERT_EQ(ulCmmqsMemoryManagerCall(context, 1, 32, &open, 32, &opened), 0x7FFFFFFFu);
    client = opened.handle;
  }
  void TearDown() override {
    for (ULONG handle : surfaces) {
      CmmqsSurfaceRequest free{48, 4, client, handle, 0, {}};
      EXPECT_EQ(ulCmmqsMemoryManagerCall(context, 4, 48, &free, 0, nullptr), 0x7FFFFFFFu);
    }
    DeviceFixture::TearDown();
  }
  CmmqsLinearBufferRequest Buffer(ULONGLONG bytes, ULONG alignment, ULONG offset, ULONG flags = kFrameBufferBuffer) {
    CmmqsLinearBufferRequest rq{};
    rq.size = sizeof rq;
    rq.flags = flags;
    rq.client = client;
    rq.bytes = bytes;
    rq.alignment = alignment;
    rq.offset = offset;
    return rq;
  }
  // The answer of the escape, decoded; a placed buffer is freed at the end.
  ULONG Alloc(CmmqsLinearBufferRequest rq) {
    description = CmmqsSurfaceDescription{};
    description.size = sizeof description;
    ULONG status = ulCmmqsAllocBuffer(context, &rq, &description);
    if (status == CMMQS_OK) surfaces.push_back(description.handle);
    return status;
  }
  CmmqsContext* context = nullptr;
  ULONG client = 0;
  CmmqsSurfaceDescription description{};
  std::vector<ULONG> surfaces;
};

TEST_F(LinearBuffers, AlignmentZeroIgnoresTheOffsetAndAGivenOneKeepsIt) {
  ASSERT_EQ(Alloc(Buffer(0x10000, 0, 0x800)), CMMQS_OK);
  EXPECT_NE(description.handle, 0u);
  EXPECT_EQ(description.bytes, 0x10000u);
  EXPECT_EQ(description.flags & 0x7F0F, kFrameBufferBuffer);

  ASSERT_EQ(Alloc(Buffer(0x1000, 0x2000, 0x800)), CMMQS_OK);
  EXPECT_EQ(description.gpuAddress % 0x2000, 0x800u);
}

TEST_F(LinearBuffers, SizesTypesAndOffsetsAreRefused) {
  const ULONGLONG freeBefore = manager->frameBuffer.FreeSize();
  EXPECT_EQ(Alloc(Buffer(0x1000, 0x1000, 0x1000)), CMMQS_BLOCK_MISALIGNED);
  CmmqsLinearBufferRequest shortRequest = Buffer(0x1000, 0, 0);
  shortRequest.size = 39;
  EXPECT_EQ(Alloc(shortRequest), CMMQS_BAD_REQUEST);
  CmmqsLinearBufferRequest rq = Buffer(0x1000, 0, 0);
  CmmqsSurfaceDescription shortReply{};
  shortReply.size = 207;
  EXPECT_EQ(ulCmmqsAllocBuffer(context, &rq, &shortReply), CMMQS_BAD_REQUEST);  // 104 for the reply too
  EXPECT_EQ(Alloc(Buffer(0x1000, 0, 0, 0x500 | 1)), CMMQS_UNSUPPORTED);
  CmmqsLinearBufferRequest stranger = Buffer(0x1000, 0, 0);
  stranger.client = 0x7777;
  EXPECT_EQ(Alloc(stranger), CMMQS_NO_CLIENT);
  EXPECT_EQ(Alloc(Buffer(0x1000, 0, 0, 0x600 | 0)), CMMQS_BAD_FLAGS);  // class 0 has no pools
  EXPECT_EQ(ulCmmqsAllocBuffer(nullptr, &rq, &description), CMMQS_NO_CONTEXT);
  EXPECT_EQ(manager->frameBuffer.FreeSize(), freeBefore);
}

TEST_F(LinearBuffers, ClassesTenAndElevenAreRefusedOnALinkedDeviceThatDoesNotOwnTheLink) {
  CmmqsDevice stranger{};
  std::vector<ULONG> link(1700, 0);  // a link of two GPUs whose entry 0 names its owner
  link[71] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&stranger));
  ulCmmqsSetKessaLink(device, 2, 0, link.data());
  EXPECT_EQ(Alloc(Buffer(0x1000, 0, 0, 0x600 | 10)), CMMQS_NOT_ALLOWED);
  EXPECT_EQ(Alloc(Buffer(0x1000, 0, 0, 0x600 | 11)), CMMQS_NOT_ALLOWED);
  ulCmmqsSetKessaLink(device, 0, 0, nullptr);
  // Unlinked, classes 10 and 11 answer as classes 8 and 7 do.
  EXPECT_EQ(Alloc(Buffer(0x1000, 0, 0, 0x600 | 10)), Alloc(Buffer(0x1000, 0, 0, 0x600 | 8)));
  EXPECT_EQ(Alloc(Buffer(0x1000, 0, 0, 0x600 | 11)), Alloc(Buffer(0x1000, 0, 0, 0x600 | 7)));
}

TEST_F(LinearBuffers, APlacementThatFailsLeavesNothing) {
  const ULONGLONG freeBefore = manager->frameBuffer.FreeSize();
  const ULONG blocksBefore = miniport.LiveBlocks();
  EXPECT_NE(Alloc(Buffer(manager->frameBuffer.TotalSize() * 4, 0, 0)), CMMQS_OK);
  EXPECT_EQ(manager->frameBuffer.FreeSize(), freeBefore);
  EXPECT_EQ(miniport.LiveBlocks(), blocksBefore);
  EXPECT_TRUE(surfaces.empty());
}

TEST_F(LinearBuffers, TheEscapeReachesTheAllocation) {
  CmmqsLinearBufferRequest rq = Buffer(0x2000, 0, 0);
  CmmqsSurfaceDescription d{};
  ASSERT_EQ(ulCmmqsEscape(context, 0x600419, 40, &rq, 208, &d), 0x7FFFFFFFu);
  EXPECT_EQ(d.size, 208u);
  EXPECT_NE(d.handle, 0u);
  surfaces.push_back(d.handle);
}

}  // namespace

namespace {

// The visible range: from display 1's low to display 2's high address, less twice the larger
// reserved size at both ends, and above the newest noted Frame Buffer region.
TEST_F(LinearBuffers, TheVisibleRangeIsComputedOnceAndForgottenWithAReservedSize) {
  CmmqsSurfaceManager* m = device->surfaceManager;
  const ULONGLONG fb = manager->frameBuffer.gpuAddress;
  m->visibleRangeKnown = 0;
  m->displays[0].first = fb;
  m->displays[1].second = fb + 0x400000;
  m->reservedSizes[0] = 0x10000;
  m->reservedSizes[1] = 0x20000;
  ASSERT_TRUE(bCmmqsRefreshVisibleRange(m));
  EXPECT_EQ(m->visibleRange.start, fb + 0x40000);
  EXPECT_EQ(m->visibleRange.end, fb + 0x3C0000);
  m->displays[1].second = fb + 0x100000;  // kept until forgotten
  EXPECT_TRUE(bCmmqsRefreshVisibleRange(m));
  EXPECT_EQ(m->visibleRange.end, fb + 0x3C0000);

  // A reserved size that changes forgets it; margins that meet leave it empty.
  ulCmmqsSetReservedSize(device, 1024, 192, 32, 1);  // 0xC0000 bytes
  EXPECT_EQ(m->visibleRangeKnown, 0);
  EXPECT_FALSE(bCmmqsRefreshVisibleRange(m));

  CmmqsNotedRegion note{};
  note.poolId = CMMQS_POOL_FRAME_BUFFER;
  note.offset = 0x300000;
  note.length = 0x8000;
  m->reservedSizes[0] = m->reservedSizes[1] = 0;
  m->displays[1].second = fb + 0x400000;
  CmmqsNotedRegionLinks::Append(&m->notes, &note);
  m->visibleRangeKnown = 0;
  ASSERT_TRUE(bCmmqsRefreshVisibleRange(m));
  EXPECT_EQ(m->visibleRange.start, fb + 0x308000);
  CmmqsNotedRegion second = note;
  CmmqsNotedRegionLinks::Append(&m->notes, &second);  // two notes: no visible range
  m->visibleRangeKnown = 0;
  EXPECT_FALSE(bCmmqsRefreshVisibleRange(m));
  CmmqsNotedRegionLinks::Unlink(&m->notes, &second);
  CmmqsNotedRegionLinks::Unlink(&m->notes, &note);
}

TEST_F(LinearBuffers, MappingClassEightAndAbovePlaceInsideTheVisibleRange) {
  CmmqsSurfaceManager* m = device->surfaceManager;
  const ULONGLONG fb = manager->frameBuffer.gpuAddress;
  constexpr ULONG kClass8 = kFrameBufferBuffer | (8u << 4);
  m->visibleRangeKnown = 0;
  m->reservedSizes[0] = m->reservedSizes[1] = 0;
  m->displays[0].first = fb + 0x200000;
  m->displays[1].second = fb + 0x280000;
  ASSERT_EQ(Alloc(Buffer(0x10000, 0x1000, 0, kClass8)), CMMQS_OK);
  EXPECT_GE(description.gpuAddress, fb + 0x200000);
  EXPECT_LE(description.gpuAddress + 0x10000, fb + 0x280000);
  // More than the range holds: 10, and nothing is placed.
  const ULONGLONG freeBefore = manager->frameBuffer.FreeSize();
  EXPECT_EQ(Alloc(Buffer(0x100000, 0x1000, 0, kClass8)), 10u);
  EXPECT_EQ(manager->frameBuffer.FreeSize(), freeBefore);
  // An empty range refuses every such buffer.
  m->displays[1].second = m->displays[0].first;
  m->visibleRangeKnown = 0;
  EXPECT_EQ(Alloc(Buffer(0x1000, 0x1000, 0, kClass8)), 10u);
}

}  // namespace
