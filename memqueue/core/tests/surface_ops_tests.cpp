// The surface operations: pool masks, allocation and release, memory blocks, the description and
// the surface changes, CPU locks and the process bindings' records.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cmmqs_binding.h"
#include "cmmqs_relocation.h"
#include "cmmqs_display_surface.h"
#include "cmmqs_miniport.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Answers 0 to any escape. OpenContext stores its address in the context, so code that calls out
// through the context's escape entry reaches this function instead of a null pointer.
ULONG STDCALL quietEscape(ULONG, ULONG, void*, ULONG, void*) { return 0; }

constexpr CmmqsCallPath kKernel = CmmqsCallPath::kernel;
constexpr CmmqsCallPath kEscape = CmmqsCallPath::escape;
constexpr ULONG kFrameBufferClass = 1;
// Any field that still reads 0xA5A5A5A5 after a call was not written by it.
constexpr BYTE kGuard = 0xA5;

// The client type sits from bit 8 up, the subkind from bit 4, and the open bits below. A type-2
// client of subkind 4 is therefore 0x240.
ULONG openFlags(ULONG type, ULONG subkind, ULONG extra = 0) { return (type << 8) | (subkind << 4) | extra; }

// Gives each test a created device with one context on display 1, and builders for the requests.
// Clients and surfaces are handled by their handles, as a caller would; Client and Surface turn a
// handle into the object when a test has to look inside, and give null once it no longer resolves.
class SurfaceOps : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Create());
    context = OpenContext(1);
    ASSERT_NE(context, nullptr);
    surfaces = device->surfaceManager;
  }
  void TearDown() override {
    // Tests change the current process id, and that setting is not part of the device. It is put
    // back first, so neither the teardown nor the next test runs under another process.
    EngTestSetCurrentProcessId(nullptr);
    DeviceFixture::TearDown();
  }
  // With display 0 the context belongs to no display and is not made current, which the tests for
  // a missing display surface rely on. Any other number also makes the context the current one for
  // its display.
  CmmqsContext* OpenContext(ULONG display) {
    EXPECT_TRUE(ulCmmqsOpenContext(&request));
    CmmqsContext* c = request.context;
    if (!c) return nullptr;
    c->displayIndex = display;
    // The entry is kept as a 32-bit number, so the round trip needs addresses that fit in 32 bits.
    c->values[CMMQS_CTX_ESCAPE] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&quietEscape));
    if (display) ulCmmqsMakeContextCurrent(device, c);
    return c;
  }
  // A failed open is recorded but does not stop the test; the caller then gets whatever handle the
  // zeroed reply holds.
  ULONG OpenClient(ULONG flags, CmmqsCallPath path = kKernel) {
    CmmqsOpenClientRequest rq{32, flags, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    EXPECT_EQ(ulCmmqsOpenClientOn(context, &rq, &rp, path), CMMQS_OK);
    return rp.handle;
  }
  CmmqsClient* Client(ULONG handle) {
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, handle));
  }
  CmmqsSurface* Surface(ULONG handle) {
    return static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&surfaces->surfaces, handle));
  }
  // Format 6 has 32 bits per element, so the default of 64 by 16 makes rows of 256 bytes. Fields
  // not set here are zero, and tests add options or a rectangle to the returned request.
  CmmqsAllocSurfaceRequest AllocRequest(ULONG client, ULONG flags, ULONG width = 64, ULONG height = 16,
                                        ULONG format = 6) {
    CmmqsAllocSurfaceRequest rq{};
    rq.size = sizeof rq;
    rq.flags = flags;
    rq.client = client;
    rq.format = format;
    rq.width = width;
    rq.height = height;
    return rq;
  }
  // A surface of `client` in the Frame Buffer; its handle, 0 on failure.
  ULONG Alloc(ULONG client, ULONG flags = 0x100 | kFrameBufferClass, ULONG width = 64, ULONG height = 16,
              CmmqsCallPath path = kKernel) {
    CmmqsAllocSurfaceRequest rq = AllocRequest(client, flags, width, height);
    // The reply is filled with the guard pattern again before each request, so a field from an
    // earlier surface cannot pass for a new answer.
    Reset(&reply);
    ULONG status = ulCmmqsAllocSurfaceOn(context, &rq, &reply, path);
    EXPECT_EQ(status, CMMQS_OK);
    return status == CMMQS_OK ? reply.handle : 0;
  }
  // The display records as the manager's start probe leaves them: display 1's primary at the
  // Frame Buffer's start, display 2's ending where the chip's start left its top free.
  void ProbeDisplays() {
    CmmqsPool* fb = pCmmqsPoolFromId(device->memoryManager, CMMQS_POOL_FRAME_BUFFER);
    ASSERT_NE(fb, nullptr);
    // Both addresses are the same, so the record begins as an empty extent and grows when surfaces
    // are placed beside it.
    surfaces->displays[0] = {CMMQS_DISPLAY_RECORD_LOW_FIRST, 0, 0, 0, fb->gpuAddress, fb->gpuAddress};
    ULONGLONG end = fb->gpuAddress + fb->TotalSize();
    // If the chip has put its ring or write-back block into the Frame Buffer, the second display
    // has to end below the lower of the two. A block in another pool does not matter here.
    for (const CmmqsMemHandle* h : {&device->chip->ringBlock, &device->chip->writeBackBlock})
      if (h->block && h->heap->attribute == CMMQS_POOL_FRAME_BUFFER)
        end = std::min(end, ullCmmqsBlockGpuAddress(h->block, h->heap));
    surfaces->displays[1] = {2, 0, 0, 0, end, end};
  }
  // A reply whose unwritten parts carry a guard pattern.
  static void Reset(CmmqsSurfaceDescription* d) {
    std::memset(d, kGuard, sizeof *d);
    // The size goes in after the fill, which would otherwise overwrite it.
    d->size = sizeof *d;
  }
  // The description is 208 bytes long. Its last 32 bytes, from 176 on, and two words in the middle
  // must keep the pattern, so an operation that starts to write them is noticed.
  static bool GuardsKept(const CmmqsSurfaceDescription& d) {
    const BYTE* tail = reinterpret_cast<const BYTE*>(&d) + 176;
    for (ULONG i = 0; i < 32; ++i)
      if (tail[i] != kGuard) return false;
    return d.notWritten44 == 0xA5A5A5A5u && d.notWritten100 == 0xA5A5A5A5u;
  }
  CmmqsSurfaceRequest SurfaceRequest(ULONG client, ULONG surface, ULONG flags = 0) {
    CmmqsSurfaceRequest rq{};
    rq.size = sizeof rq;
    rq.flags = flags;
    rq.client = client;
    rq.surface = surface;
    return rq;
  }
  CmmqsLayoutRequest LayoutRequest(ULONG surface, ULONG tileMode) {
    CmmqsLayoutRequest rq{};
    rq.size = sizeof rq;
    rq.surface = surface;
    rq.tileMode = tileMode;
    return rq;
  }

  CmmqsContext* context = nullptr;
  CmmqsSurfaceManager* surfaces = nullptr;
  CmmqsSurfaceDescription reply{};
};

// The low bits of the mask name pools by id, and the two top bits choose the part of the pool.
// 0x80000002 is thus the Frame Buffer, bit 1, with the first part, and 0x40000002 the same pool
// with the second. For a display type, display 1 gets the first part and display 2 the second.
TEST_F(SurfaceOps, PoolMasksFollowTheTableClassTypeAndPart) {
  struct Case {
    ULONG flags;
    LONG display;
    ULONG status, mask;
  } const cases[] = {
      {14, 1, CMMQS_OK, 0x40000023},                     // bit 1 set, type 0: the second part
      {0x3300, 1, CMMQS_OK, 0x80000000},                 // empty mask, bit 1 clear
      {1, 1, CMMQS_OK, 0x40000002},                      // Frame Buffer, no display type
      {0x500 | 1, 1, CMMQS_OK, 0x80000002},              // a display type takes the caller's part
      {0x500 | 1, 2, CMMQS_OK, 0x40000002},
      {1 | CMMQS_SURF_DISPLAY_PART, 3, CMMQS_OK, 0x40000002},
      {2 | 0x10000, 1, CMMQS_OK, 0x80000001},            // placement part 1
      {1 | 0x20000, 1, CMMQS_OK, 0x40000002},            // placement part 2
      {0, 1, CMMQS_BAD_FLAGS, 0},                        // empty mask of another type
      {2 | CMMQS_SURF_FIXED_SLOT, 1, CMMQS_BAD_FLAGS, 0},  // fixed slot outside class 1
  };
  for (const Case& c : cases) {
    ULONG mask = 0;
    EXPECT_EQ(ulCmmqsPoolMask(device, c.flags, c.display, &mask), c.status) << std::hex << c.flags;
    EXPECT_EQ(mask, c.mask) << std::hex << c.flags;
  }
  ULONG client = OpenClient(openFlags(3, 0));
  Reset(&reply);
  // The mask function accepts 0x3300 although no pool bit results, so the refusal has to come
  // later, from the allocation. A flag error found by the mask function is passed on with its own
  // status.
  CmmqsAllocSurfaceRequest rq = AllocRequest(client, 0x3300);
  EXPECT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_UNSUPPORTED);
  rq = AllocRequest(client, 2 | CMMQS_SURF_FIXED_SLOT);
  EXPECT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_BAD_FLAGS);
}

TEST_F(SurfaceOps, AnAllocatedSurfaceIsDescribedFieldByField) {
  ULONG client = OpenClient(openFlags(3, 0));
  CmmqsAllocSurfaceRequest rq = AllocRequest(client, 0x100 | kFrameBufferClass, 100, 10, 6);
  Reset(&reply);
  ASSERT_EQ(ulCmmqsAllocSurface(context, &rq, &reply), CMMQS_OK);
  EXPECT_EQ(rq.tileMode, 1u);  // 0 is written back as linear
  CmmqsSurface* s = Surface(reply.handle);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(reply.size, 208u);
  EXPECT_EQ(reply.flags & CMMQS_SURF_POOL_CLASS_MASK, kFrameBufferClass);
  // 100 elements of 4 bytes are 400 bytes, and the next multiple of 64 is 448. Ten such rows give
  // the 4480 bytes checked below.
  EXPECT_EQ(reply.pitch, 448u);  // 100 elements of 32 bits in 64-byte rows
  EXPECT_EQ(reply.width, 100u);
  EXPECT_EQ(reply.thirdSize, 10u);
  EXPECT_EQ(reply.bytes, 4480u);
  EXPECT_EQ(reply.formatIndex, 6u);
  EXPECT_EQ(reply.tileMode, 1u);
  CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(reply.gpuAddress, ullCmmqsBlockGpuAddress(s->main.block, s->main.heap));
  // Offset and base have to add up to the GPU address, since callers may use either form.
  EXPECT_EQ(reply.poolOffset, reply.gpuAddress - fb->gpuAddress);
  EXPECT_EQ(reply.poolBase, fb->gpuAddress);
  EXPECT_EQ(reply.pool, static_cast<ULONG>(reinterpret_cast<uintptr_t>(fb)));
  EXPECT_TRUE(GuardsKept(reply));
}

// Procedure 127 answers the description that a query of the same surface gives, from byte 8 on
// and without its handle fields.
TEST_F(SurfaceOps, FindingASurfaceByTypeAnswersItsDescriptionWithoutHandles) {
  const ULONG client = OpenClient(openFlags(3, 0));
  // The request carries only its size and the type flags, so the client to search has to be named
  // by the context.
  context->values[CMMQS_CTX_CLIENT] = client;
  const ULONG handle = Alloc(client, 0x100 | kFrameBufferClass, 100, 10);
  ASSERT_NE(handle, 0u);
  CmmqsSurfaceRequest query = SurfaceRequest(client, handle);
  Reset(&reply);
  ASSERT_EQ(ulCmmqsQuerySurfaceOn(context, &query, &reply, kKernel), CMMQS_OK);
  // These two fields are cleared because the answer to the search leaves them out. The rest can be
  // compared byte for byte, with unwritten parts included, since both buffers were filled with the
  // same pattern.
  reply.handle = 0;
  reply.cpuAddress = 0;

  ULONG request[12] = {48, 0x100 | kFrameBufferClass};
  ULONG found[64];
  std::memset(found, kGuard, sizeof found);
  found[0] = 256;
  ASSERT_EQ(ulCmmqsFindSurface(context, request, found), CMMQS_OK);
  EXPECT_EQ(std::memcmp(found + 2, &reply, sizeof reply), 0);
  EXPECT_EQ(found[1], 0xA5A5A5A5u);

  // No surface of this type exists, so the search reports that it found none. The shorter size in
  // the next request is refused as malformed even though the type is the same.
  request[1] = 0x200;
  EXPECT_EQ(ulCmmqsFindSurface(context, request, found), CMMQS_UNSUPPORTED);
  request[0] = 44;
  EXPECT_EQ(ulCmmqsFindSurface(context, request, found), 1u);
}

TEST_F(SurfaceOps, FreeingTheFirstPrimaryReservesItAndLaterOnesAreReleased) {
  ULONG display = OpenClient(openFlags(2, 4));
  ASSERT_EQ(Client(display)->kind, 4u);
  context->values[CMMQS_CTX_CLIENT] = display;
  CmmqsSurfaceRequest empty = SurfaceRequest(display, 77, 4);
  // Freeing a handle under which no surface was made succeeds, whereas 8192 is answered as no
  // surface. The two cases look alike to a caller but have different statuses.
  EXPECT_EQ(ulCmmqsFreeSurface(context, &empty), CMMQS_OK);
  empty.surface = 8192;
  EXPECT_EQ(ulCmmqsFreeSurface(context, &empty), CMMQS_NO_SURFACE);
  ASSERT_NO_FATAL_FAILURE(ProbeDisplays());
  ULONG first = Alloc(display, 0x500 | kFrameBufferClass);
  ULONG second = Alloc(display, 0x500 | kFrameBufferClass);
  ASSERT_TRUE(first && second);
  CmmqsSurfaceRequest rq = SurfaceRequest(display, first, 4);
  // The second round frees the primary that is already reserved. It has to stay as it is, with the
  // same handle in the context, and must not be released by the repeated call.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ulCmmqsFreeSurface(context, &rq), CMMQS_OK);
    ASSERT_NE(Surface(first), nullptr);
    EXPECT_EQ(context->values[4], first);
    EXPECT_TRUE(Surface(first)->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY);
  }
  // The context already holds a reserved primary, and it has room for one, so this primary is
  // released outright.
  rq.surface = second;
  EXPECT_EQ(ulCmmqsFreeSurface(context, &rq), CMMQS_OK);
  EXPECT_EQ(Surface(second), nullptr);
  // Released in the context's name, the reserved primary leaves the context free to reserve
  // the next one.
  g_CmmqsSurfaceManagerOps.releaseSurface(surfaces, context, Surface(first));
  EXPECT_EQ(context->values[4], 0u);
  ULONG third = Alloc(display, 0x500 | kFrameBufferClass);
  ASSERT_NE(third, 0u);
  rq.surface = third;
  EXPECT_EQ(ulCmmqsFreeSurface(context, &rq), CMMQS_OK);
  ASSERT_NE(Surface(third), nullptr);
  EXPECT_EQ(context->values[4], third);
}

TEST_F(SurfaceOps, FreeWithoutFlagsLetsGoAndAFenceThatHasNotPassedDefersTheBacking) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG a = Alloc(client), b = Alloc(client);
  CmmqsSurfaceRequest rq = SurfaceRequest(client, a);
  // Without flags the surface is let go but not destroyed: its handle still resolves, its mapping
  // class becomes 5 and the manager counts it.
  EXPECT_EQ(ulCmmqsFreeSurface(context, &rq), CMMQS_OK);
  EXPECT_EQ(Surface(a)->flags & 0xF0, 0x50u);
  EXPECT_EQ(surfaces->letGoCount, 1u);
  device->chip->completedTimestamps[0] = 5;
  // The fence of 9 is ahead of the completed 5. The handle goes at once, while the memory stays in
  // the deferred list with that fence until the engine gets there.
  rq = SurfaceRequest(client, b, 1);
  rq.fence = 9;
  EXPECT_EQ(ulCmmqsFreeSurface(context, &rq), CMMQS_OK);
  EXPECT_EQ(Surface(b), nullptr);
  ASSERT_EQ(surfaces->deferred.count, 1u);
  EXPECT_EQ(static_cast<CmmqsDeferredEntry*>(surfaces->deferred.first)->fence, 9);
}

TEST_F(SurfaceOps, MemoryBlocksCheckTheBuffersPageOffsetAgainstTheAlignment) {
  ULONG client = OpenClient(openFlags(3, 0));
  // The blocks take their GPU pages from the manager's free ranges, so the test has to supply some
  // first.
  ASSERT_TRUE(bCmmqsAddFreePages(surfaces, 0x100000, 64));
  surfaces->placementWords[3] = 1;  // mode 1 usable
  manager->flags = (1u << 3) | (1u << 4);
  struct Case {
    ULONG alignment, offset, status;
  } const cases[] = {{256, 0x80, CMMQS_BLOCK_MISALIGNED}, {256, 0x100, CMMQS_OK}, {8192, 0, CMMQS_OK}};
  // What counts is the buffer's offset within its page. 0x80 is not a multiple of 256 and is
  // refused, 0x100 is. An alignment of 8192 is larger than a page and is accepted for a buffer
  // that starts on a page.
  for (const Case& c : cases) {
    CmmqsMemoryBlockRequest rq{};
    rq.size = sizeof rq;
    rq.flags = 2;
    rq.client = client;
    rq.cpuAddress = 0x20000000 + c.offset;
    rq.bytes = 0x2000;
    rq.alignment = c.alignment;
    CmmqsMemoryBlockReply rp{};
    rp.size = sizeof rp;
    EXPECT_EQ(ulCmmqsAllocMemoryBlock(context, &rq, &rp), c.status) << c.alignment << " " << c.offset;
    // The refused case makes no block, which is why the client holds two after three requests.
    if (c.status) continue;
    EXPECT_NE(rp.block, 0u);
    EXPECT_EQ(rp.backed, 0x2000u);
    EXPECT_EQ(rp.gpuAddress % c.alignment, 0u);
  }
  EXPECT_EQ(Client(client)->blocks.count, 2u);
  // A release after a fence that has not passed keeps the pages until it does.
  auto* block = static_cast<CmmqsMemoryBlock*>(Client(client)->blocks.first);
  // Flag 1 releases after the fence, here 50. The block leaves the client's list immediately, but
  // both page ranges remain in use until the completed timestamp reaches 50 and the deferred
  // entries are retired.
  CmmqsReleaseBlockRequest release{sizeof release, 1, client, block->handle, 50, {}};
  EXPECT_EQ(ulCmmqsReleaseMemoryBlockOn(context, &release, kEscape), CMMQS_OK);
  EXPECT_EQ(Client(client)->blocks.count, 1u);
  EXPECT_EQ(surfaces->usedPages.count, 2u);
  device->chip->completedTimestamps[0] = 50;
  EXPECT_TRUE(bCmmqsRetireDeferred(surfaces, 0));
  EXPECT_EQ(surfaces->usedPages.count, 1u);
  // No block was given this handle, so the release has nothing to find and says so with the status
  // for a missing memory block.
  release.block = 0x1F;
  release.flags = 4;
  EXPECT_EQ(ulCmmqsReleaseMemoryBlockOn(context, &release, kEscape), CMMQS_NO_MEMORY_BLOCK);
}

TEST_F(SurfaceOps, AttachChecksEveryHandleAndItsCount) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG target = Alloc(client);
  // Being static, the request keeps its contents if the test is run again in the same process, so
  // the next line clears it before use.
  static CmmqsAttachRequest rq{};
  rq = CmmqsAttachRequest{};
  rq.size = sizeof rq;
  rq.target = target;
  // A count of 0 is accepted: the target is checked and there is nothing to attach.
  EXPECT_EQ(ulCmmqsOp15On(context, &rq, kEscape), CMMQS_OK);
  // 65 handles are refused as a bad request, before the zero handles behind the count are looked
  // at.
  rq.count = 65;
  EXPECT_EQ(ulCmmqsOp15On(context, &rq, kEscape), CMMQS_BAD_REQUEST);
  rq.count = 1;
  rq.handles[0] = 8192;
  EXPECT_EQ(ulCmmqsOp15On(context, &rq, kEscape), CMMQS_NO_SURFACE);
  rq.handles[0] = target;
  // A target of 0 stands for the context's display surface, and this context has none, so the
  // answer is the same as for an unknown handle.
  rq.target = 0;  // the display surface: none named
  EXPECT_EQ(ulCmmqsOp15On(context, &rq, kEscape), CMMQS_NO_SURFACE);
}

TEST_F(SurfaceOps, QueryAnswersTheDisplaySurfaceOrItsStatus) {
  ULONG client = OpenClient(openFlags(3, 0));
  // Surface 0 asks for the display surface. Neither a context without a display nor one whose
  // display has no surface named can answer it.
  CmmqsSurfaceRequest rq = SurfaceRequest(client, 0);
  CmmqsContext* undisplayed = OpenContext(0);
  Reset(&reply);
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(undisplayed, &rq, &reply, kKernel), CMMQS_NO_DISPLAY_SURFACE);
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kKernel), CMMQS_NO_DISPLAY_SURFACE);
  ULONG s = Alloc(client);
  // This context value names the display surface. From here on a query for surface 0 describes
  // that surface under its real handle.
  context->values[2] = s;
  Reset(&reply);
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  EXPECT_EQ(reply.handle, s);
  EXPECT_TRUE(GuardsKept(reply));
  // Marks the surface as being destroyed without releasing it, so that its handle still resolves.
  // The query then gives the flags and a status, and leaves the rest of the reply alone.
  Surface(s)->flags |= CMMQS_SURF_RELEASED;
  Reset(&reply);
  rq.surface = s;
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kKernel), CMMQS_SURFACE_DESTROYING);
  EXPECT_EQ(reply.flags, Surface(s)->flags);
  EXPECT_EQ(reply.handle, 0xA5A5A5A5u);  // no description
}

TEST_F(SurfaceOps, CommitUpdateAndEvictKeepTheirOrderOfChecks) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG s = Alloc(client);
  CmmqsSurfaceRequest rq = SurfaceRequest(client, s);
  EXPECT_EQ(ulCmmqsCommitSurface(context, &rq, &reply), CMMQS_NOTHING_PENDING);
  CmmqsUpdateRequest update{sizeof update, CMMQS_UPDATE_KIND1, client, s, 0, 0, 0, {}};
  Reset(&reply);
  EXPECT_EQ(ulCmmqsUpdateSurface(context, &update, &reply), CMMQS_OK);
  EXPECT_NE(reply.metadata[0][2], 0u);
  EXPECT_TRUE(GuardsKept(reply));
  // The surface has its kind-1 buffer already, and asking for a second one is an error rather than
  // a no-op.
  EXPECT_EQ(ulCmmqsUpdateSurface(context, &update, &reply), CMMQS_META_KIND1_FAILED);
  // Kind 4 is added before the second kind-1 refusal would stop it, and stays.
  update.flags = CMMQS_UPDATE_KIND1 | CMMQS_UPDATE_KIND4;
  EXPECT_EQ(ulCmmqsUpdateSurface(context, &update, &reply), CMMQS_META_KIND1_FAILED);
  EXPECT_EQ(Surface(s)->metadata[2].bytes, 0u);
  update.flags = CMMQS_UPDATE_KIND4;
  EXPECT_EQ(ulCmmqsUpdateSurface(context, &update, &reply), CMMQS_OK);
  // Eviction gives up the metadata buffers along with the surface's place, so both kinds must be
  // without a block afterwards.
  EXPECT_EQ(ulCmmqsEvictSurface(context, &rq), CMMQS_OK);
  EXPECT_EQ(Surface(s)->metadata[0].block.block, nullptr);
  EXPECT_EQ(Surface(s)->metadata[2].block.block, nullptr);
}

// Metadata buffers belong to their surface: a surface asks for them when it is made or later,
// and freeing it gives every one back to the driver memory.
TEST_F(SurfaceOps, MetadataComesWithTheSurfaceThatAsksAndGoesWithIt) {
  // Adds up the used bytes over every heap of the pageable pool. Comparing this sum before and
  // after shows any metadata buffer that was not given back, whichever heap it came from.
  const auto driverMemoryUsed = [&] {
    ULONGLONG used = 0;
    for (CmmqsHeap* h = device->memoryManager->pageable.firstHeap; h; h = h->nextHeap) used += h->usedList.total;
    return used;
  };
  ULONG client = OpenClient(openFlags(3, 0));
  // A first surface made and freed leaves the client's own records in place, out of the count.
  CmmqsSurfaceRequest first = SurfaceRequest(client, Alloc(client), 4);  // released at once
  ASSERT_EQ(ulCmmqsFreeSurface(context, &first), CMMQS_OK);
  const ULONGLONG before = driverMemoryUsed();
  // The bits that ask an update for metadata work in the allocation flags too. Kinds 1 and 2 fill
  // entries 0 and 1 of the description, while entry 2 waits for the later kind-4 update.
  ULONG s = Alloc(client, 0x100 | kFrameBufferClass | CMMQS_UPDATE_KIND1 | CMMQS_UPDATE_KIND2);
  ASSERT_NE(s, 0u);
  EXPECT_NE(reply.metadata[0][2], 0u);
  EXPECT_NE(reply.metadata[1][2], 0u);
  EXPECT_EQ(reply.metadata[2][2], 0u);
  CmmqsUpdateRequest update{sizeof update, CMMQS_UPDATE_KIND4, client, s, 0, 0, 0, {}};
  EXPECT_EQ(ulCmmqsUpdateSurface(context, &update, &reply), CMMQS_OK);
  EXPECT_NE(reply.metadata[2][2], 0u);
  CmmqsSurfaceRequest rq = SurfaceRequest(client, s, 4);
  ASSERT_EQ(ulCmmqsFreeSurface(context, &rq), CMMQS_OK);
  EXPECT_EQ(Surface(s), nullptr);
  EXPECT_EQ(driverMemoryUsed(), before);
  // The surface object is used again: the next surface starts without metadata.
  ULONG next = Alloc(client);
  ASSERT_NE(next, 0u);
  update.surface = next;
  update.flags = CMMQS_UPDATE_KIND1;
  // A kind-1 request is refused when the surface already has such a buffer. Success here therefore
  // proves that nothing was left over in the reused object.
  EXPECT_EQ(ulCmmqsUpdateSurface(context, &update, &reply), CMMQS_OK);
}

// A relocation puts an alias under the caller's handle and moves the real surface to a handle of
// its own, kept in partnerHandle. Until the commit, the caller's handle leads to the alias and
// queries report the pending move. The commit ends that state once, and a repeated commit finds
// nothing pending.
TEST_F(SurfaceOps, RelocationSwapsInAnAliasUntilCommit) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG s = Alloc(client);
  CmmqsRelocateRequest rq{};
  rq.size = sizeof rq;
  rq.client = client;
  rq.surface = s;
  Reset(&reply);
  EXPECT_EQ(ulCmmqsRelocateSurface(context, &rq, &reply), CMMQS_OK);
  CmmqsSurface* alias = Surface(s);
  ASSERT_NE(alias, nullptr);
  EXPECT_TRUE(alias->stateByte & CMMQS_STATE_ALIAS);
  CmmqsSurface* real = Surface(alias->partnerHandle);
  ASSERT_NE(real, nullptr);
  EXPECT_TRUE(real->flags & CMMQS_SURF_MOVED);
  CmmqsSurfaceRequest query = SurfaceRequest(client, s);
  Reset(&reply);
  // The status reports the pending relocation, but the reply is filled in all the same, so a
  // caller should not take this status for a failed query.
  EXPECT_EQ(ulCmmqsQuerySurface(context, &query, &reply), CMMQS_RELOCATION_PENDING);
  EXPECT_EQ(reply.handle, s);  // the caller's handle, not the object's
  EXPECT_EQ(ulCmmqsCommitSurface(context, &query, &reply), CMMQS_OK);
  EXPECT_EQ(ulCmmqsCommitSurface(context, &query, &reply), CMMQS_NOTHING_PENDING);
  EXPECT_TRUE(GuardsKept(reply));
}

TEST_F(SurfaceOps, LayoutsAreProgrammedOnceAndCountedPerUse) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG s = Alloc(client);
  // Linear mode needs no layout slot, so the call succeeds while the slot mask and the surface's
  // layout flag stay as they were.
  CmmqsLayoutRequest linear = LayoutRequest(s, 1);
  ULONG before = device->layoutSlotMasks->masks[0];
  EXPECT_EQ(ulCmmqsSetSurfaceLayout(context, &linear), CMMQS_OK);
  EXPECT_EQ(device->layoutSlotMasks->masks[0], before);
  EXPECT_FALSE(Surface(s)->flags & CMMQS_SURF_LAYOUT);
  CmmqsLayoutRequest tiled = LayoutRequest(s, 2);
  // Setting the same layout twice takes one slot, bit 0 of the mask, and two uses. A different
  // tile mode is refused while the slot is held.
  EXPECT_EQ(ulCmmqsSetSurfaceLayout(context, &tiled), CMMQS_OK);
  EXPECT_EQ(ulCmmqsSetSurfaceLayout(context, &tiled), CMMQS_OK);
  EXPECT_EQ(device->layoutSlotMasks->masks[0], before | 1u);
  CmmqsLayoutRequest other = LayoutRequest(s, 3);
  EXPECT_EQ(ulCmmqsSetSurfaceLayout(context, &other), CMMQS_LAYOUT_DIFFERS);
  // The first clear gives back one of the two uses. Its status means that the slot is still held,
  // and not that the call went wrong; the second clear frees the slot.
  EXPECT_EQ(ulCmmqsClearSurfaceLayout(context, &tiled), CMMQS_NOTHING_PRODUCED);
  EXPECT_EQ(ulCmmqsClearSurfaceLayout(context, &tiled), CMMQS_OK);
  EXPECT_EQ(device->layoutSlotMasks->masks[0], before);
  // A format without bits per element gives no pitch in elements: refused before any division.
  CmmqsLayoutRequest noElements = LayoutRequest(s, 2);
  noElements.formatIndex = 13;
  EXPECT_EQ(ulCmmqsSetSurfaceLayout(context, &noElements), CMMQS_BAD_REQUEST);
}

// The same operations on a device whose chip reaches the stand-in's register aperture.
class LayoutRegisters : public SurfaceOps {
 protected:
  // The register block is handed over before the base set-up, because the chip receives this
  // argument while the device is created.
  void SetUp() override {
    chipArgumentRecord = miniport.Registers().ChipArgument();
    SurfaceOps::SetUp();
  }
  // Each slot has 24 bytes of registers from 0x2C14 on. Word 1 of slot 2 is at 0x2C14 + 48 + 4 =
  // 0x2C48.
  ULONG SetWord(ULONG slot, ULONG word) { return miniport.Registers().Get(0x2C14 + 24 * slot + 4 * word); }
};

TEST_F(LayoutRegisters, ASetLayoutProgramsItsSlotAndTheLastClearEmptiesIt) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG s = Alloc(client);
  const ULONGLONG gpu = reply.gpuAddress;
  const ULONG pitch = reply.pitch;
  ASSERT_GE(pitch, 8u);
  CmmqsLayoutRequest tiled = LayoutRequest(s, 2);
  ASSERT_EQ(ulCmmqsSetSurfaceLayout(context, &tiled), CMMQS_OK);
  ASSERT_EQ(device->layoutSlotMasks->masks[0], 1u);
  // Register set 0: the base in 256-byte units, then the tile mode over the pitch in 8-byte units.
  EXPECT_EQ(SetWord(0, 0), static_cast<ULONG>(gpu >> 8));
  // The default surface has 256-byte rows: 256 / 8 - 1 = 31, so with tile mode 2 in the upper byte
  // the register holds 0x0200001F.
  EXPECT_EQ(SetWord(0, 1), 2u << 24 | (pitch / 8 - 1));

  // After a chip reset the marked slot is programmed again from what the set stored.
  miniport.Registers().Set(0x2C14, 0);
  miniport.Registers().Set(0x2C18, 0);
  vCmmqsChipReprogramLayoutSlots(device->chip, device->layoutSlotMasks->masks, 0);
  EXPECT_EQ(SetWord(0, 0), static_cast<ULONG>(gpu >> 8));
  EXPECT_EQ(SetWord(0, 1), 2u << 24 | (pitch / 8 - 1));

  ASSERT_EQ(ulCmmqsSetSurfaceLayout(context, &tiled), CMMQS_OK);  // a second use of the same layout
  EXPECT_EQ(ulCmmqsClearSurfaceLayout(context, &tiled), CMMQS_NOTHING_PRODUCED);
  // The registers may not be cleared while a use remains, even though the first clear has already
  // returned.
  EXPECT_NE(SetWord(0, 1), 0u) << "still in use";
  EXPECT_EQ(ulCmmqsClearSurfaceLayout(context, &tiled), CMMQS_OK);
  EXPECT_EQ(SetWord(0, 0), 0u);
  EXPECT_EQ(SetWord(0, 1), 0u);
}

TEST_F(LayoutRegisters, EverySlotOfTheChipTakenGivesSeventeen) {
  ULONG client = OpenClient(openFlags(3, 0));
  // Each round uses a new surface, because setting the layout of the same surface again would
  // count a use instead of taking another slot.
  for (ULONG i = 0; i < CMMQS_CHIP_LAYOUT_SLOTS; ++i) {
    CmmqsLayoutRequest tiled = LayoutRequest(Alloc(client), 2);
    ASSERT_EQ(ulCmmqsSetSurfaceLayout(context, &tiled), CMMQS_OK) << i;
    EXPECT_NE(SetWord(i, 1), 0u) << i;
  }
  CmmqsLayoutRequest one = LayoutRequest(Alloc(client), 2);
  EXPECT_EQ(ulCmmqsSetSurfaceLayout(context, &one), CMMQS_LAYOUT_NOT_CLASS1);
  // The failed request must not leave the layout flag on the surface, or a later clear would give
  // back a slot that it never had.
  EXPECT_FALSE(Surface(one.surface)->flags & CMMQS_SURF_LAYOUT);
}

TEST_F(SurfaceOps, ClassesTenAndElevenBelongToTheDeviceThatOwnsTheLink) {
  ULONG client = OpenClient(openFlags(3, 0));
  CmmqsDevice stranger{};
  // A link record of two GPUs whose entry 0 names its owner.
  std::vector<ULONG> link(1700, 0);
  // Writes the owner into word 71 of the record, where entry 0 keeps it, and links the device
  // again so that each case starts with its own owner.
  auto linkTo = [&](CmmqsDevice* owner) {
    link[71] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(owner));
    ulCmmqsSetKessaLink(device, 2, 0, link.data());
  };
  struct Case {
    CmmqsDevice* owner;  // null: no link
    ULONG poolClass;
    bool refused;
    ULONG classAfter;
  } const cases[] = {
      {nullptr, 10, false, 8}, {nullptr, 11, false, 7},        // unlinked: written back
      {&stranger, 10, true, 10}, {&stranger, 11, true, 11},    // another device owns the link
      {device, 10, false, 10}, {device, 11, false, 11},        // the owner keeps the class
  };
  for (const Case& c : cases) {
    if (c.owner) linkTo(c.owner);
    else ulCmmqsSetKessaLink(device, 0, 0, nullptr);
    CmmqsAllocSurfaceRequest rq = AllocRequest(client, 0x100 | c.poolClass);
    Reset(&reply);
    ULONG status = ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel);
    // Compares only whether the request was refused for ownership. Any other status counts as not
    // refused, and the status is printed to help when the comparison fails.
    EXPECT_EQ(status == CMMQS_NOT_ALLOWED, c.refused) << c.poolClass << ": " << status;
    EXPECT_EQ(rq.flags & 0xF, c.classAfter) << c.poolClass;
  }
  // Takes the link down before the local record and the second device go out of scope.
  ulCmmqsSetKessaLink(device, 0, 0, nullptr);
}

TEST_F(SurfaceOps, EngineAddressesComeFromTheFirstSourceThatApplies) {
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG s = Alloc(client);
  ASSERT_NE(reply.gpuAddress, 0u);
  // Every expected address below is a base plus this offset, whichever source supplies the base.
  const ULONGLONG offset = reply.gpuAddress - reply.poolBase;  // the surface's place in its pool
  CmmqsQueueServer* server = device->queueServer;
  CmmqsEngineAddressTable& table = server->engineAddresses;
  // Queries the surface afresh and copies the four addresses out, since the next query refills the
  // reply. The output is an array reference because the assertion inside requires a function that
  // returns nothing.
  auto describe = [&](ULONGLONG (&out)[4]) {
    CmmqsSurfaceRequest rq = SurfaceRequest(client, s);
    Reset(&reply);
    ASSERT_EQ(ulCmmqsQuerySurface(context, &rq, &reply), CMMQS_OK);
    std::memcpy(out, reply.engineAddresses, sizeof out);
  };
  ULONGLONG got[4];
  describe(got);
  for (ULONGLONG a : got) EXPECT_EQ(a, 0u) << "no source: none";

  // The address table in mode 1: a base per engine pair, the first for the Frame Buffer.
  table = CmmqsEngineAddressTable{1, 1, {0x1000000, 0, 0x3000000, 0}, {0x5000000, 0x6000000, 0, 0}};
  describe(got);
  EXPECT_EQ(got[0], 0x1000000 + offset);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(got[2], 0x3000000 + offset);
  table.mode = 0;
  describe(got);
  EXPECT_EQ(got[0], 0u) << "mode 0: the table is no source";

  // A linked device that owns the link: the Frame Buffer row, as many as the link counts.
  std::vector<ULONG> link(1700, 0);
  link[71] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(device));
  // The Frame Buffer base of each entry is nine words after that of the previous one, from word
  // 1589 on. Every entry gets a base of its own, so an address taken from the wrong row would be
  // seen.
  for (ULONG i = 0; i < 9; ++i) link[1589 + 9 * i] = 0x10000000 * (i + 1);
  ulCmmqsSetKessaLink(device, 2, 0, link.data());
  describe(got);
  EXPECT_EQ(got[0], 0x10000000 + offset);
  EXPECT_EQ(got[1], 0x20000000 + offset);
  EXPECT_EQ(got[2], 0x30000000 + offset);
  EXPECT_EQ(got[3], 0u) << "a count of 2 gives three";

  // A multi-engine server goes first: only engines that exist, with the table's bases.
  table.mode = 1;
  server->noticeByte |= CMMQS_QSB_SEVERAL_ENGINES;
  void* const engines[4] = {server->engines[0], server->engines[1], server->engines[2], server->engines[3]};
  server->engines[0] = device->chip;
  // Slot 2 still has the base 0x3000000 in the table. The result has to be 0 because no engine is
  // there to use it.
  server->engines[2] = nullptr;
  describe(got);
  EXPECT_EQ(got[0], 0x1000000 + offset);
  EXPECT_EQ(got[2], 0u) << "no engine in slot 2";
  // The saved engine pointers, the server's notice bit, the table and the link are all put back,
  // as the device uses them again when it is taken down.
  std::memcpy(server->engines, engines, sizeof engines);
  server->noticeByte &= ~CMMQS_QSB_SEVERAL_ENGINES;
  table = CmmqsEngineAddressTable{};
  ulCmmqsSetKessaLink(device, 0, 0, nullptr);
}

TEST_F(SurfaceOps, StatisticsFromAnEscapeWriteOnlyIntoTheCallersOwnMemory) {
  struct Case {
    ULONG subfunction, bytes;
    CmmqsCallPath path;
    // On the escape path the buffer must hold the full report limit for subfunction 0 and 136
    // bytes for subfunction 15, where 135 is refused. The kernel path accepts 4096 bytes for the
    // same report. Subfunction 10 needs no buffer, as it answers in the reply.
    ULONG status;
  } const cases[] = {
      {0, 4096, kEscape, CMMQS_BAD_REQUEST},   {0, CMMQS_STATS_REPORT_LIMIT, kEscape, CMMQS_OK},
      {0, 4096, kKernel, CMMQS_OK},            {15, 135, kEscape, CMMQS_BAD_REQUEST},
      {15, 136, kEscape, CMMQS_OK},            {10, 0, kEscape, CMMQS_OK},
  };
  for (const Case& c : cases) {
    void* buffer = c.bytes ? EngAllocUserMem(c.bytes, 0x54534554) : nullptr;
    CmmqsStatisticsRequest rq{};
    rq.size = sizeof rq;
    rq.subfunction = c.subfunction;
    rq.buffer = buffer;
    CmmqsStatisticsReply rp{};
    rp.size = sizeof rp;
    // A non-zero start value, so that the 0 expected from subfunction 10 has to be written by the
    // call.
    rp.word8 = 7;
    EXPECT_EQ(ulCmmqsQueryMemoryStatisticsOn(context, &rq, &rp, c.path), c.status) << c.subfunction << " " << c.bytes;
    if (buffer) {
      ULONG first = *static_cast<ULONG*>(buffer);
      // A refused call must leave the zeroed buffer alone. Otherwise the first word shows which
      // writer ran: 16 for subfunction 15 and 1 for the memory report.
      ULONG expected = c.status ? 0 : c.subfunction == 15 ? 16 : 1;
      EXPECT_EQ(first, expected) << c.subfunction << " " << c.bytes;  // user memory starts zeroed
      EngFreeUserMem(buffer);
    } else {
      EXPECT_EQ(rp.word8, 0u);
    }
  }
}

TEST_F(SurfaceOps, AnEscapeNamesOnlyItsOwnClientsSurfacesAndSeesNoKernelPointers) {
  // Both clients belong to the same process, so what keeps them apart in the first checks is the
  // client named in the request and not the process.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x40));
  ULONG mine = OpenClient(openFlags(2, 0), kEscape);
  ULONG theirs = OpenClient(openFlags(2, 0), kEscape);
  ULONG s = Alloc(theirs);
  ULONG own = Alloc(mine);
  CmmqsSurfaceRequest rq = SurfaceRequest(mine, s);
  Reset(&reply);
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kEscape), CMMQS_NO_SURFACE);
  EXPECT_EQ(reply.handle, 0xA5A5A5A5u);
  // A handle that names no surface gets the same answer as a surface of another client, so a
  // caller cannot tell the two apart.
  rq.surface = 8192;
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kEscape), CMMQS_NO_SURFACE);
  rq.surface = own;
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kEscape), CMMQS_OK);
  // The pool pointer is blanked on the escape path but filled in on the kernel path, and the CPU
  // address is one of the process's mapping. The address is the mapping base plus the page part
  // and the in-page part of the pool offset.
  EXPECT_EQ(reply.pool, 0u);
  EXPECT_EQ(reply.cpuAddress, 0x7000000u + static_cast<ULONG>(reply.poolOffset & ~0xFFFull) +
                                  static_cast<ULONG>(reply.poolOffset & 0xFFF));
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  EXPECT_NE(reply.pool, 0u);
  // Another process cannot use the clients at all.
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x41));
  // From process 0x41 the client itself is refused before the surface is considered, hence the
  // different status.
  EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, kEscape), CMMQS_NO_CLIENT);
  CmmqsSurfaceRequest free = SurfaceRequest(mine, own, 4);
  EXPECT_EQ(ulCmmqsFreeSurfaceOn(context, &free, kEscape), CMMQS_NO_CLIENT);
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x40));
  // Back in the owning process, the free names the other client's surface. It must be refused, and
  // the surface must still be there afterwards.
  free.surface = s;
  EXPECT_EQ(ulCmmqsFreeSurfaceOn(context, &free, kEscape), CMMQS_NO_SURFACE);
  EXPECT_NE(Surface(s), nullptr);
}

// Shared types: requests of one type become views of one held surface of the context's client.
class SharedSurfaces : public SurfaceOps {
 protected:
  // Sets up what a shared request needs from its context: a client that will hold the shared
  // surfaces, and a display surface of 200 by 50 whose size they take. Either one is set to 0 by
  // tests that want the request to fail.
  void SetUp() override {
    SurfaceOps::SetUp();
    list = OpenClient(openFlags(3, 0));
    context->values[CMMQS_CTX_CLIENT] = list;
    display = Alloc(list, 0x100 | kFrameBufferClass, 200, 50);
    context->values[2] = display;
  }
  // A shared-type request of `client`; the status, with the view's handle in `handle`.
  ULONG Share(ULONG client, ULONG width, ULONG options, ULONG* handle, ULONG height = 10) {
    // Type 0x900 is one of the shared types. The status is returned without an expectation, so
    // tests can use this helper for requests that must fail.
    CmmqsAllocSurfaceRequest rq = AllocRequest(client, 0x900 | kFrameBufferClass, width, height);
    rq.options = options;
    Reset(&reply);
    ULONG status = ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel);
    *handle = status == CMMQS_OK ? reply.handle : 0;
    return status;
  }
  ULONG SurfacesOf(ULONG client) { return Client(client)->surfaces.count; }
  ULONG list = 0, display = 0;
};

// A display's new 0xA00 surface goes on the context's head; its release takes it off again, and a
// head that refuses the mode leaves nothing made.
TEST_F(SharedSurfaces, ADisplaysNewSurfaceIsShownOnItsHeadAndTakenOffWithItsBacking) {
  vCmmqsSetDisplayKind(context, 1);
  CmmqsDisplayEntry& entry = device->displaySurface->entries[0];
  // Counts the requests the miniport received with this code, in word 1 of each. Comparing counts
  // shows whether a mode was set or reset, and how often.
  auto sent = [&](ULONG code) {
    size_t n = 0;
    for (const auto& r : miniport.DirectRequests()) n += r.words[1] == code;
    return n;
  };
  ULONG rectangle[4] = {};
  CmmqsAllocSurfaceRequest rq = AllocRequest(list, 0xA00 | kFrameBufferClass, 10, 10);
  rq.rectangle = rectangle;
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  CmmqsSurface* view = Surface(reply.handle);
  ASSERT_NE(view, nullptr);
  // The view's record keeps the handle of the shared surface behind it. The display entry has to
  // name that surface and not the view the caller got.
  CmmqsSurface* shared = Surface(view->record.handleHint);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(entry.surface, shared);
  EXPECT_TRUE(entry.active);
  EXPECT_EQ(entry.value, static_cast<ULONG>(reinterpret_cast<uintptr_t>(rectangle)));
  EXPECT_EQ(sent(CMMQS_DIRECT_SET_MODE), 1u);

  // Resets may have been sent before this point, so the check is for one more than now and not for
  // a total.
  const size_t resets = sent(CMMQS_DIRECT_RESET);
  CmmqsSurfaceRequest free = SurfaceRequest(list, reply.handle, 4);
  ASSERT_EQ(ulCmmqsFreeSurfaceOn(context, &free, kKernel), CMMQS_OK);
  EXPECT_EQ(entry.surface, nullptr);
  EXPECT_FALSE(entry.active);
  EXPECT_EQ(sent(CMMQS_DIRECT_RESET), resets + 1);

  const ULONG before = SurfacesOf(list);
  // Makes the miniport refuse the mode. The request has by then come far enough to need undoing,
  // so the unchanged surface count and the empty display entry show that both the view and its
  // shared surface are gone.
  miniport.FailCall(CMMQS_DIRECT_SET_MODE);
  EXPECT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_DISPLAY_REFUSED);
  EXPECT_EQ(SurfacesOf(list), before);
  EXPECT_EQ(entry.surface, nullptr);
}

TEST_F(SharedSurfaces, ViewsShareOneHeldSurfaceUntilTheLastViewGoes) {
  ULONG a = OpenClient(openFlags(3, 0)), b = OpenClient(openFlags(3, 0));
  ULONG va = 0, vb = 0;
  ASSERT_EQ(Share(a, 10, 0, &va), CMMQS_OK);
  CmmqsSurface* view = Surface(va);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->client, Client(a));
  EXPECT_TRUE(view->poolByte & CMMQS_POOLBYTE_VIEW);
  // From here on the test keeps the handle as well as the pointer, because only a lookup by handle
  // can show that the shared surface is gone.
  ULONG sharedHandle = view->record.handleHint;
  CmmqsSurface* shared = Surface(sharedHandle);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(shared, view);
  // The shared surface belongs to the context's client, the view to the client that asked. Freeing
  // views therefore changes the lists of two clients.
  EXPECT_EQ(shared->client, Client(list));
  EXPECT_TRUE(shared->poolByte & CMMQS_POOLBYTE_HELD);
  EXPECT_EQ(shared->width, 200u);  // the display surface's width
  EXPECT_EQ(view->secondAddress, shared->secondAddress);
  EXPECT_EQ(reply.gpuAddress, shared->secondAddress);

  ASSERT_EQ(Share(b, 10, 0, &vb), CMMQS_OK);
  EXPECT_NE(vb, va);
  EXPECT_EQ(Surface(vb)->record.handleHint, sharedHandle);
  // Two requests from different clients make two views and one shared surface. viewUses goes 1, 2,
  // then back to 1 with the first free, and the shared surface with its block goes when the last
  // view does.
  EXPECT_EQ(shared->viewUses, 2u);
  EXPECT_EQ(SurfacesOf(list), 2u);  // the display surface and the one shared surface

  CmmqsSurfaceRequest free = SurfaceRequest(a, va, 4);
  ASSERT_EQ(ulCmmqsFreeSurfaceOn(context, &free, kKernel), CMMQS_OK);
  EXPECT_EQ(Surface(va), nullptr);
  ASSERT_EQ(Surface(sharedHandle), shared);
  EXPECT_NE(shared->main.block, nullptr);
  EXPECT_EQ(shared->viewUses, 1u);
  free = SurfaceRequest(b, vb, 4);
  ASSERT_EQ(ulCmmqsFreeSurfaceOn(context, &free, kKernel), CMMQS_OK);
  EXPECT_EQ(Surface(sharedHandle), nullptr);
  EXPECT_EQ(SurfacesOf(list), 1u);
  // The block went back once: the same request places again.
  ASSERT_EQ(Share(a, 10, 0, &va), CMMQS_OK);
  EXPECT_EQ(Surface(Surface(va)->record.handleHint)->viewUses, 1u);
}

TEST_F(SharedSurfaces, AViewTakesTheSharedSizeUnlessItDescribesItself) {
  ULONG a = OpenClient(openFlags(3, 0));
  ULONG first = 0, second = 0;
  // Taking the request's width of 10 instead of the display's 200 makes the shared surface narrow,
  // so the later request for 100 differs from it clearly.
  ASSERT_EQ(Share(a, 10, 2, &first), CMMQS_OK);  // option bit 1: the request's own width
  CmmqsSurface* shared = Surface(Surface(first)->record.handleHint);
  EXPECT_EQ(shared->width, 10u);
  // The wider request still binds to the existing surface and takes over its size and pitch, since
  // nothing in the request describes the view.
  ASSERT_EQ(Share(a, 100, 2, &second), CMMQS_OK);
  CmmqsSurface* view = Surface(second);
  EXPECT_EQ(view->record.handleHint, shared->handle);
  EXPECT_EQ(view->size, shared->size);
  EXPECT_EQ(view->pitch, shared->pitch);
  EXPECT_EQ(reply.bytes, shared->size);

  CmmqsAllocSurfaceRequest rq = AllocRequest(a, 0x900 | kFrameBufferClass, 100, 10);
  rq.options = 2;
  // Asks for the view to be described by the request's own measures. 100 elements need rows of 448
  // bytes where 10 elements need 64, so the reported size is larger while the shared surface stays
  // the same.
  rq.describe[0] = 1;
  Reset(&reply);
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  EXPECT_EQ(Surface(reply.handle)->record.handleHint, shared->handle);
  EXPECT_GT(reply.bytes, shared->size);  // its own 100 elements across
}

TEST_F(SharedSurfaces, AFailedRequestLeavesNoSharedSurface) {
  ULONG a = OpenClient(openFlags(3, 0));
  ULONG view = 0;
  // 0x10000 by 0x1000 elements of 4 bytes is 0x40000000 bytes. The status 10 is the one for a full
  // Frame Buffer, and neither client may keep a surface from the attempt.
  EXPECT_EQ(Share(a, 0x10000, 2, &view, 0x1000), 10u);  // 1 GB: larger than the Frame Buffer
  EXPECT_EQ(SurfacesOf(list), 1u);
  EXPECT_EQ(SurfacesOf(a), 0u);
  // Without a client in the context there is nobody to own the shared surface. Without a display
  // surface there is no size to take, and that case is answered with the status for a pending
  // relocation.
  context->values[CMMQS_CTX_CLIENT] = 0;
  EXPECT_EQ(Share(a, 10, 0, &view), CMMQS_NO_CLIENT);
  context->values[CMMQS_CTX_CLIENT] = list;
  context->values[2] = 0;
  EXPECT_EQ(Share(a, 10, 0, &view), CMMQS_RELOCATION_PENDING);
  EXPECT_EQ(SurfacesOf(a), 0u);
}

TEST_F(SharedSurfaces, ViewsLeftWhenTheSharedSurfaceGoesAreReleasedWithIt) {
  ULONG a = OpenClient(openFlags(3, 0));
  ULONG v = 0;
  ASSERT_EQ(Share(a, 10, 0, &v), CMMQS_OK);
  CmmqsSurface* view = Surface(v);
  // Destroys the owner of the shared surface while another client still has a view on it. The
  // view's handle has to go on resolving, but the view loses its block and address, so it cannot
  // point to memory that was given back.
  vCmmqsDestroyClient(Client(list), context);
  ASSERT_EQ(Surface(v), view);
  EXPECT_TRUE(view->flags & CMMQS_SURF_RELEASED);
  EXPECT_EQ(view->main.block, nullptr);
  EXPECT_EQ(view->secondAddress, 0u);
  // The view can still be freed in the usual way, although the surface it was bound to no longer
  // exists.
  CmmqsSurfaceRequest free = SurfaceRequest(a, v, 4);
  EXPECT_EQ(ulCmmqsFreeSurfaceOn(context, &free, kKernel), CMMQS_OK);
  EXPECT_EQ(Surface(v), nullptr);
}

TEST_F(SharedSurfaces, ViewsFollowTheirSharedSurfaceWhenItMoves) {
  ULONG a = OpenClient(openFlags(3, 0));
  ULONG v = 0;
  ASSERT_EQ(Share(a, 10, 0, &v), CMMQS_OK);
  CmmqsSurface* view = Surface(v);
  CmmqsSurface* shared = Surface(view->record.handleHint);
  ULONGLONG before = shared->secondAddress;
  // A result of 0 would mean that the move failed. The next check makes sure that the address
  // really changed, as otherwise the comparisons with the view would prove nothing.
  ASSERT_NE(ullCmmqsMoveSurface(shared, 1u << CMMQS_POOL_GART_USWC, surfaces, context, nullptr, 0), 0u);
  ASSERT_NE(shared->secondAddress, before);
  EXPECT_EQ(view->secondAddress, shared->secondAddress);
  // A view holds copies of the shared surface's place, so a move has to update each of them:
  // address, block, pool id and pool class.
  EXPECT_EQ(view->main.block, shared->main.block);
  EXPECT_EQ(view->poolId, CMMQS_POOL_GART_USWC);
  EXPECT_EQ(view->flags & CMMQS_SURF_POOL_CLASS_MASK, shared->flags & CMMQS_SURF_POOL_CLASS_MASK);
}

// A client of subkind 4 sharing the display is served from the manager's own client.
TEST_F(SharedSurfaces, SharingTheDisplayListsOnTheManagersOwnClient) {
  // The display surface belongs to the context's own client, so its list holds one surface
  // beforehand. The count at the end must still be one, as the shared surface goes to the
  // manager's client instead.
  ULONG a = OpenClient(openFlags(2, 4));
  CmmqsAllocSurfaceRequest rq = AllocRequest(a, 0x100 | kFrameBufferClass, 10, 10);
  rq.options = 1u << 2;
  Reset(&reply);
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  CmmqsSurface* view = Surface(reply.handle);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->client, Client(a));
  ASSERT_NE(surfaces->ownClient, nullptr);
  CmmqsSurface* shared = Surface(view->record.handleHint);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->client, surfaces->ownClient);
  EXPECT_EQ(SurfacesOf(list), 1u);
}

// Surfaces sharing a display on both displays record the window over the two; a new type 0x500
// surface forgets it.
TEST_F(SharedSurfaces, SharingBothDisplaysRecordsTheWindowOverThem) {
  const ULONG a = OpenClient(openFlags(2, 4));
  CmmqsContext* other = OpenContext(2);
  ASSERT_NE(other, nullptr);
  other->values[2] = display;
  // Values 9 and 10 are the display's position. The window starts at the smaller coordinate on
  // each axis: left is the lesser of 50 and -30, top the lesser of 20 and 40. Its far corner is
  // then measured with the width and height of the other display's surface.
  context->values[9] = 50;
  context->values[10] = 20;
  other->values[9] = static_cast<ULONG>(-30);
  other->values[10] = 40;
  auto shareDisplay = [&](CmmqsContext* c) {
    CmmqsAllocSurfaceRequest rq = AllocRequest(a, 0x100 | kFrameBufferClass, 10, 10);
    rq.options = 1u << 2;
    Reset(&reply);
    EXPECT_EQ(ulCmmqsAllocSurfaceOn(c, &rq, &reply, kKernel), CMMQS_OK);
    return reply.handle;
  };
  // The other display's surface does not share the display yet.
  other->values[2] = shareDisplay(other);
  EXPECT_FALSE(surfaces->sharedWindow.valid);
  shareDisplay(context);
  const CmmqsSurface* theirs = Surface(other->values[2]);
  ASSERT_NE(theirs, nullptr);
  const CmmqsSharedWindow& w = surfaces->sharedWindow;
  EXPECT_TRUE(w.valid);
  EXPECT_EQ(w.left, -30);
  EXPECT_EQ(w.top, 20);
  EXPECT_EQ(w.right, -30 + static_cast<LONG>(theirs->record.width));
  EXPECT_EQ(w.bottom, 20 + static_cast<LONG>(theirs->record.thirdSize));
  ULONG plain = 0;
  // A shared request without the display option must leave the recorded window alone.
  ASSERT_EQ(Share(a, 10, 0, &plain), CMMQS_OK);  // neither sharing a display nor of type 0x500
  EXPECT_TRUE(w.valid);
  ASSERT_NO_FATAL_FAILURE(ProbeDisplays());
  CmmqsAllocSurfaceRequest rq = AllocRequest(a, 0x500 | kFrameBufferClass, 10, 10);
  Reset(&reply);
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  EXPECT_FALSE(w.valid);
  other->values[2] = 0;
}

// Primaries sharing a display are views of one surface in the visible range: a second request
// binds to it where it is rather than clearing its place.
TEST_F(SharedSurfaces, PrimariesSharingADisplayBindToTheSurfaceInTheirPlace) {
  ASSERT_NO_FATAL_FAILURE(ProbeDisplays());
  const ULONG a = OpenClient(openFlags(2, 4));
  // Returns the shared surface behind the new view, since the two requests get different views and
  // have to be compared by what lies beneath.
  auto sharePrimary = [&] {
    CmmqsAllocSurfaceRequest rq = AllocRequest(a, 0x500 | kFrameBufferClass, 10, 10);
    rq.options = 1u << 2;
    Reset(&reply);
    EXPECT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
    const CmmqsSurface* view = Surface(reply.handle);
    return view ? Surface(view->record.handleHint) : nullptr;
  };
  CmmqsSurface* first = sharePrimary();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->main.block, nullptr);
  // Keeping the block pointer shows that the second request left the surface where it was; an
  // eviction followed by a new placement could return the same surface with another block.
  const CmmqsHeapBlock* block = first->main.block;
  EXPECT_EQ(sharePrimary(), first);
  EXPECT_EQ(first->main.block, block);
  EXPECT_EQ(first->viewUses, 2u);
}

TEST_F(SharedSurfaces, OnlyALiveBackedSurfaceIsBound) {
  ULONG a = OpenClient(openFlags(3, 0));
  ULONG v = 0;
  ASSERT_EQ(Share(a, 10, 0, &v), CMMQS_OK);
  CmmqsSurface* view = Surface(v);
  CmmqsSurface* shared = Surface(view->record.handleHint);
  CmmqsCreationRecord record = view->record;
  CmmqsSurface other{};
  // All fields match the real shared surface, including the handle. The refusal therefore depends
  // on the object being the one the manager has, not on its contents.
  other = *shared;  // a copy the manager does not know
  ULONG status = 0;
  struct Case {
    CmmqsSurface* shared;
    // None of the three may be bound: no surface at all, a view in place of a shared surface, and
    // a copy. They share one status.
    ULONG status;
  } const cases[] = {{nullptr, CMMQS_NO_SURFACE}, {view, CMMQS_NO_SURFACE}, {&other, CMMQS_NO_SURFACE}};
  for (const Case& c : cases) {
    EXPECT_EQ(pCmmqsBindSharedSurface(&record, c.shared, Client(a), true, context, &status), nullptr);
    EXPECT_EQ(status, c.status);
  }
  // A surface that is being destroyed is refused although its block is still there. The flag is
  // removed again afterwards so that the null record is the only reason for the last refusal.
  shared->flags |= CMMQS_SURF_RELEASED;
  EXPECT_EQ(pCmmqsBindSharedSurface(&record, shared, Client(a), true, context, &status), nullptr);
  EXPECT_EQ(status, CMMQS_NO_SURFACE);
  shared->flags &= ~CMMQS_SURF_RELEASED;
  EXPECT_EQ(pCmmqsBindSharedSurface(nullptr, shared, Client(a), true, context, &status), nullptr);
  EXPECT_EQ(status, CMMQS_BAD_REQUEST);
  // Five refused attempts must leave neither a new surface on the client nor an extra use on the
  // shared surface, or that surface could outlive its last view.
  EXPECT_EQ(SurfacesOf(a), 1u);
  EXPECT_EQ(shared->viewUses, 1u);
}

// Another client's surface handle is no surface on either path, and nothing changes.
TEST_F(SurfaceOps, AnotherClientsSurfaceIsNoSurfaceOnBothPaths) {
  // Both clients are opened in one process for each path, so the refusals come from the client
  // named in the request. The same surface is then freed without trouble once its own client is
  // named.
  for (CmmqsCallPath path : {kEscape, kKernel}) {
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x40));
    ULONG mine = OpenClient(openFlags(2, 0), path);
    ULONG theirs = OpenClient(openFlags(2, 0), path);
    ULONG s = Alloc(theirs);
    CmmqsSurface* surface = Surface(s);
    ASSERT_NE(surface, nullptr);
    ULONGLONG address = surface->secondAddress;
    CmmqsSurfaceRequest rq = SurfaceRequest(mine, s);
    Reset(&reply);
    EXPECT_EQ(ulCmmqsQuerySurfaceOn(context, &rq, &reply, path), CMMQS_NO_SURFACE);
    EXPECT_EQ(reply.handle, 0xA5A5A5A5u);
    CmmqsSurfaceRequest free = SurfaceRequest(mine, s, 4);
    EXPECT_EQ(ulCmmqsFreeSurfaceOn(context, &free, path), CMMQS_NO_SURFACE);
    // The refused free used the flag that releases at once, so the unchanged object and address
    // show that the check comes before any part of the release.
    EXPECT_EQ(Surface(s), surface);
    EXPECT_EQ(surface->secondAddress, address);
    free.client = theirs;
    EXPECT_EQ(ulCmmqsFreeSurfaceOn(context, &free, path), CMMQS_OK);
  }
}

// Eviction marks the process mappings of a surface it moves stale: the next lock does not hand
// out the old place. (The stand-in cannot map the aperture the surface moved to, so that lock
// answers nothing and leaves no entry.)
TEST_F(SurfaceOps, AMovedSurfacesMappingsAreStaleAndNotReused) {
  // The classed lock below needs engine slot 1 to be filled, and the queue server's own address is
  // enough for that.
  device->queueServer->engines[1] = device->queueServer;
  ULONG client = OpenClient(openFlags(2, 0));
  ULONG s = Alloc(client, 0x100 | (6u << 4) | kFrameBufferClass);
  // The plain lock asks for a CPU address with bit 0. The other adds a class above it. They are
  // recorded in two lists of the binding, mappings and locks, and the eviction has to reach both.
  CmmqsLockRequest plain{16, client, s, 1}, classed{16, client, s, 1 | (1u << 1)};
  CmmqsLockReply rp{16, 0, 0, 0};
  ASSERT_EQ(ulCmmqsLockSurface(context, &plain, &rp, kEscape), CMMQS_OK);
  ASSERT_EQ(ulCmmqsLockSurface(context, &classed, &rp, kEscape), CMMQS_OK);
  CmmqsProcessBinding* b = Client(client)->binding;
  ASSERT_EQ(b->mappings.count, 1u);
  ASSERT_EQ(b->locks.count, 1u);
  CmmqsSurface* surface = Surface(s);
  ASSERT_EQ(g_CmmqsSurfaceManagerOps.evictSurface(device->surfaceManager, context, Client(client), surface, 0), 1);
  ASSERT_TRUE(surface->flags & CMMQS_SURF_MOVED);
  EXPECT_EQ(static_cast<CmmqsMappingEntry*>(b->mappings.first)->stale, 1);
  EXPECT_EQ(static_cast<CmmqsLockEntry*>(b->locks.first)->stale, 1);
  // A stale entry must not be handed out again. It is dropped, and since no new mapping can be
  // made here the list ends up empty.
  EXPECT_EQ(ulCmmqsLockSurface(context, &plain, &rp, kEscape), CMMQS_NOTHING_PRODUCED);
  EXPECT_EQ(b->mappings.count, 0u);
}

TEST_F(SurfaceOps, ClassedLocksReuseTheirEntryAndCountIt) {
  device->queueServer->engines[1] = device->queueServer;
  // A recognisable value, which the lock entry has to copy from the slot of its class.
  device->queueServer->apertureWords[1] = 0x51;
  ULONG client = OpenClient(openFlags(2, 0));
  ULONG s = Alloc(client);
  CmmqsLockRequest rq{16, client, s, 1 | (1u << 1)};
  CmmqsLockReply first{16, 0, 0, 0}, second{16, 0, 0, 0};
  // The second lock finds the entry of the first, gives the same address and raises the use count
  // to 2, so two unlocks are needed.
  EXPECT_EQ(ulCmmqsLockSurface(context, &rq, &first, kEscape), CMMQS_OK);
  EXPECT_EQ(ulCmmqsLockSurface(context, &rq, &second, kEscape), CMMQS_OK);
  EXPECT_NE(first.address, 0u);
  EXPECT_EQ(second.address, first.address);
  CmmqsProcessBinding* b = Client(client)->binding;
  ASSERT_EQ(b->locks.count, 1u);
  EXPECT_EQ(static_cast<CmmqsLockEntry*>(b->locks.first)->useCount, 2u);
  EXPECT_EQ(static_cast<CmmqsLockEntry*>(b->locks.first)->apertureWord, 0x51u);
  // Bit 0 is clear, so this unlock names no address lock. It succeeds and leaves the count at 2.
  CmmqsLockRequest nothing{16, client, s, 4};
  EXPECT_EQ(ulCmmqsUnlockSurface(context, &nothing, kEscape), CMMQS_OK);
  EXPECT_EQ(static_cast<CmmqsLockEntry*>(b->locks.first)->useCount, 2u);
  EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_OK);
  EXPECT_EQ(b->locks.count, 1u);
  EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_OK);
  EXPECT_EQ(b->locks.count, 0u);
  // The entry went with the second unlock, so one unlock too many is reported and not ignored.
  EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_NO_CLIENT);
}

TEST_F(SurfaceOps, PlainLocksGoByClientType) {
  ULONG plain = OpenClient(openFlags(3, 0));
  ULONG tokens = OpenClient(openFlags(3, 0, 1));
  ULONG mapped = OpenClient(openFlags(2, 0));
  // Kind 0 asks for a token, which needs open bit 0 on the client. Kind 1 asks for a CPU address,
  // which a type-3 client does not get. The two refusals have the same status for different
  // reasons.
  struct Case {
    ULONG client, kind, status;
    bool token, address;
  } const cases[] = {
      {plain, 0, CMMQS_NOTHING_PRODUCED, false, false},  // no open bit 0: no token
      {plain, 1, CMMQS_NOTHING_PRODUCED, false, false},  // type 3: no CPU address
      {tokens, 0, CMMQS_OK, true, false},
      {mapped, 1, CMMQS_OK, false, true},
  };
  for (const Case& c : cases) {
    ULONG s = Alloc(c.client);
    CmmqsLockRequest rq{16, c.client, s, c.kind};
    // The 9s show whether the reply was written. A lock that produces nothing has to clear them to
    // 0, while the refusal for a destroyed surface further down leaves them as they are.
    CmmqsLockReply rp{16, 9, 9, 0};
    EXPECT_EQ(ulCmmqsLockSurface(context, &rq, &rp, kEscape), c.status) << c.client << " " << c.kind;
    EXPECT_EQ(rp.token != 0, c.token);
    EXPECT_EQ(rp.address != 0, c.address);
  }
  // A surface being destroyed is refused before any entry is touched.
  ULONG s = Alloc(mapped);
  Surface(s)->flags |= CMMQS_SURF_RELEASED;
  ULONG entries = Client(mapped)->binding->mappings.count;
  CmmqsLockRequest rq{16, mapped, s, 1};
  CmmqsLockReply rp{16, 9, 9, 0};
  EXPECT_EQ(ulCmmqsLockSurface(context, &rq, &rp, kEscape), CMMQS_SURFACE_DESTROYING);
  EXPECT_EQ(rp.address, 9u);
  EXPECT_EQ(Client(mapped)->binding->mappings.count, entries);
}

// A plain lock of type 1 or 5 takes a use of the calling process's mapping only when it answers a
// process address; its unlock gives back exactly that use, so a mapping another holder in the same
// process keeps (here the caller's own mapping made for a relocation) survives a lock that
// answered the kernel address.
TEST_F(SurfaceOps, UnlocksGiveBackOnlyTheUseTheirLockTook) {
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x40));
  ULONG own = OpenClient(openFlags(2, 0));
  CmmqsProcessBinding* b = Client(own)->binding;
  ASSERT_TRUE(b != nullptr && b->header.memory.block != nullptr);
  EXPECT_EQ(b->header.memory.block->usage & 0x3FF, CMMQS_KIND_BINDING) << "bindings carry their own usage code";
  struct Row {
    const char* name;
    ULONG type, subkind;
    bool kernelAddress;  // the lock answers the surface's kernel address and takes no use
  };
  // Alloc gives the type-1 surface a kernel address and the type-5 surface none. That difference
  // decides whether the lock below answers the kernel address or has to use the process's mapping.
  for (const Row& r : {Row{"type 1", 1, 1, true}, Row{"type 5", 5, 0, false}}) {
    ULONG client = OpenClient(openFlags(r.type, r.subkind));
    ASSERT_EQ(Client(client)->type, r.type) << r.name;
    ULONG x = Alloc(client);
    CmmqsSurface* surface = Surface(x);
    ASSERT_NE(surface, nullptr) << r.name;
    ASSERT_EQ(surface->cpuAddress != 0, r.kernelAddress) << r.name;
    // Stands for another holder in the same process: it makes the mapping and takes one use,
    // before any lock exists.
    const ULONG held = ulCmmqsMapSurfaceForCaller(context, surfaces, surface);
    ASSERT_NE(held, 0u) << r.name;
    CmmqsMappingEntry* m = pCmmqsFindMappingEntry(b, x);
    ASSERT_NE(m, nullptr) << r.name;
    ASSERT_EQ(m->useCount, 1u);
    CmmqsLockRequest rq{16, client, x, 1};
    CmmqsLockReply rp{16, 0, 0, 0};
    EXPECT_EQ(ulCmmqsLockSurface(context, &rq, &rp, kEscape), CMMQS_OK) << r.name;
    EXPECT_EQ(rp.address, r.kernelAddress ? surface->cpuAddress : held) << r.name;
    // The type-5 lock answers the mapping's address and raises the count to 2. The type-1 lock
    // answers the kernel address and leaves it at 1, so its unlock must not lower it; with a count
    // of 0 the first holder would lose its mapping.
    EXPECT_EQ(m->useCount, r.kernelAddress ? 1u : 2u) << r.name;
    EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_OK) << r.name;
    ASSERT_EQ(pCmmqsFindMappingEntry(b, x), m) << r.name << ": the other holder's mapping went";
    EXPECT_EQ(m->useCount, 1u) << r.name;
  }
}

// A process whose only client is of type 5 gets a client of its own at its first plain lock, and
// the mapping lives with it until the unlock gives its use back.
TEST_F(SurfaceOps, AType5LockMakesTheProcessItsOwnClient) {
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x50));
  ULONG shared = OpenClient(openFlags(5, 0));
  ULONG x = Alloc(shared);
  // Looks for a client of the calling process's own without making one. A type-5 client does not
  // count as such, so the answer is null until the lock makes one.
  ASSERT_EQ(pCmmqsCallerClient(context, false), nullptr);
  CmmqsLockRequest rq{16, shared, x, 1};
  CmmqsLockReply rp{16, 0, 0, 0};
  EXPECT_EQ(ulCmmqsLockSurface(context, &rq, &rp, kEscape), CMMQS_OK);
  EXPECT_NE(rp.address, 0u);
  CmmqsClient* own = pCmmqsCallerClient(context, false);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->type, 2u);
  // The mapping is recorded in the new client's binding although the surface belongs to the type-5
  // client. The unlock has to look in the same place to find it.
  CmmqsMappingEntry* m = pCmmqsFindMappingEntry(own->binding, x);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->processAddress, rp.address);
  EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_OK);
  EXPECT_EQ(pCmmqsFindMappingEntry(own->binding, x), nullptr);
}

// A type-2 unlock gives nothing back (the mapping stays with the client until its teardown), while
// a type-4 pair balances: two locks, two unlocks and the entry is gone.
TEST_F(SurfaceOps, PlainUnlocksCountDownTypeFourNotTypeTwo) {
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x40));
  // Both types lock and unlock twice in the same way. For type 4 the count goes 1, 2, 1 and the
  // entry is removed; for type 2 it stays at 2, since the unlocks do not lower it.
  for (ULONG type : {2u, 4u}) {
    ULONG client = OpenClient(openFlags(type, 2));
    ASSERT_EQ(Client(client)->type, type);
    ULONG x = Alloc(client);
    CmmqsProcessBinding* b = Client(client)->binding;
    CmmqsLockRequest rq{16, client, x, 1};
    CmmqsLockReply first{16, 0, 0, 0}, second{16, 0, 0, 0};
    ASSERT_EQ(ulCmmqsLockSurface(context, &rq, &first, kEscape), CMMQS_OK) << type;
    ASSERT_EQ(ulCmmqsLockSurface(context, &rq, &second, kEscape), CMMQS_OK) << type;
    EXPECT_EQ(first.address, second.address) << type;
    EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_OK) << type;
    EXPECT_EQ(ulCmmqsUnlockSurface(context, &rq, kEscape), CMMQS_OK) << type;
    CmmqsMappingEntry* m = pCmmqsFindMappingEntry(b, x);
    if (type == 4) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->useCount, 2u);
    }
  }
}

// Adds two hand-made child heaps of 0x10000 bytes that lie one after the other in a single block
// of a parent heap. The block starts 0x20000 into the parent, so the children begin at 0x120000
// and 0x130000. No pool knows these heaps, so the views of them are made and released by the tests
// alone.
class Bindings : public SurfaceOps {
 protected:
  void SetUp() override {
    SurfaceOps::SetUp();
    binding = Client(OpenClient(openFlags(2, 0)))->binding;
    ASSERT_NE(binding, nullptr);
    parent.attribute = CMMQS_POOL_FRAME_BUFFER;
    parent.gpuAddress = 0x100000;
    parent.size = 0x100000;
    parentBlock.offset = 0x20000;
    for (ULONG i = 0; i < 2; ++i) {
      children[i].attribute = CMMQS_POOL_FRAME_BUFFER;
      children[i].range = CmmqsMemHandle{&parent, &parentBlock};
      children[i].gpuAddress = parent.gpuAddress + 0x20000 + i * 0x10000;
      children[i].size = 0x10000;
    }
  }
  CmmqsProcessBinding* binding = nullptr;
  CmmqsHeap parent{}, children[2]{};
  CmmqsHeapBlock parentBlock{};
};

TEST_F(Bindings, SubHeapsShareOneParentViewMappedOnce) {
  // Opening the client in the set-up has already sent requests, and the counts below must hold
  // only those of this test.
  miniport.ClearSent();
  CmmqsHeapView* a = pCmmqsMakeHeapView(&children[0], binding, binding->process, nullptr);
  CmmqsHeapView* b = pCmmqsMakeHeapView(&children[1], binding, binding->process, nullptr);
  ASSERT_TRUE(a && b);
  // Entry 172 makes a mapping and is sent once for two children. Both views lie inside the one
  // parent mapping, which is why their process addresses differ by exactly the distance between
  // the heaps.
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(172)).size(), 1u);
  EXPECT_EQ(parent.orderKey, 1u);
  EXPECT_EQ(b->processAddress - a->processAddress, 0x10000u);
  EXPECT_EQ(a->offset, 0x20000u);
  vCmmqsAddView(binding, CMMQS_POOL_FRAME_BUFFER, a);
  vCmmqsAddView(binding, CMMQS_POOL_FRAME_BUFFER, b);
  // Two views are added but three are listed, as the parent's own view is in the same list.
  EXPECT_EQ(binding->views[CMMQS_POOL_FRAME_BUFFER].count, 3u);
  vCmmqsReleasePoolViews(binding, CMMQS_POOL_FRAME_BUFFER);
  // Releasing the pool's views also has to bring the orderKey of the parent and child heaps back
  // to 0, besides emptying the list.
  EXPECT_EQ(binding->views[CMMQS_POOL_FRAME_BUFFER].count, 0u);
  EXPECT_EQ(parent.orderKey, 0u);
  EXPECT_EQ(children[0].orderKey, 0u);
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(176)).size(), 1u);  // the parent's mapping alone
}

TEST_F(Bindings, AFrameBufferMappingEntryCoversAtLeastTwoPages) {
  ULONG client = OpenClient(openFlags(2, 0));
  ULONG s = Alloc(client, 0x100 | kFrameBufferClass, 1, 1);
  ASSERT_EQ(Surface(s)->size, 64u);  // one 64-byte row holds the 4-byte element
  CmmqsMappingEntry* m = pCmmqsMakeMappingEntry(binding, Surface(s), binding->process);
  ASSERT_NE(m, nullptr);
  // The surface has just 64 bytes, yet the entry maps at least the fixed minimum. Its offset is
  // moved to a page boundary, as mappings are made in whole pages.
  EXPECT_GE(m->length, CMMQS_FB_MAPPING_MINIMUM);
  EXPECT_EQ(m->poolOffset % 4096, 0u);
  EXPECT_NE(m->processAddress, 0u);
  // The entry was made directly and not by a lock, so the test has to destroy it itself.
  vCmmqsDestroyMappingEntry(m);
}

TEST_F(Bindings, AcceptingClientsMakesTheirViewsAndCountsThem) {
  struct Case {
    ULONG subkind;
    bool refuse, accepted, record, listed;
    ULONG firstRefs, secondRefs;
  } const cases[] = {
      {8, false, true, true, false, 0, 0}, {7, false, true, true, false, 0, 1},
      {2, false, true, false, true, 1, 0}, {2, true, false, false, false, 0, 0},
      {7, true, false, false, false, 0, 0}, {5, true, true, false, false, 1, 0},
  };
  for (const Case& c : cases) {
    ULONG handle = OpenClient(openFlags(2, c.subkind));
    CmmqsClient* client = Client(handle);
    CmmqsProcessBinding* b = client->binding;
    // Opening the client has already accepted it once. Its records and counts are removed, so the
    // figures below come from the one call under test.
    vCmmqsReleaseBindingRecords(b);
    b->firstRefs = b->secondRefs = 0;
    if (c.refuse) miniport.FailCall(sim::EntryCode(172), 0, 10);
    EXPECT_EQ(bCmmqsAcceptClient(b, client, b->process, nullptr), c.accepted) << c.subkind;
    miniport.ClearFailures();
    EXPECT_EQ(b->heapViewRecord != nullptr, c.record) << c.subkind;
    if (b->heapViewRecord) {
      EXPECT_NE(b->heapViewRecord->processAddress, 0u);
    }
    EXPECT_EQ(b->views[CMMQS_POOL_FRAME_BUFFER].count != 0, c.listed) << c.subkind;
    EXPECT_EQ(b->firstRefs, c.firstRefs) << c.subkind;
    EXPECT_EQ(b->secondRefs, c.secondRefs) << c.subkind;
    // The binding outlives this round, so its views are given back before the next client is
    // opened.
    vCmmqsReleaseBindingRecords(b);
  }
}

// A process that also has a type-5 client sees, through a subkind-8 client opened on a display's
// context, only the surface that context names, not the whole Frame Buffer heap.
TEST_F(Bindings, TheHeapViewOfAProcessWithATypeFiveClientCoversItsDisplaySurface) {
  EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x40));
  ULONG shared = OpenClient(openFlags(5, 0));
  ULONG named = Alloc(shared);
  CmmqsSurface* surface = Surface(named);
  ASSERT_TRUE(surface && surface->main.block);
  CmmqsHeap* first = pCmmqsPoolFromId(device->memoryManager, CMMQS_POOL_FRAME_BUFFER)->firstHeap;
  ASSERT_EQ(surface->main.heap, first);
  // Has to happen before the client is opened, because the view is made during the opening and
  // reads the context's display surface then.
  context->values[2] = named;
  CmmqsClient* viewer = Client(OpenClient(openFlags(2, 8)));
  ASSERT_NE(viewer, nullptr);
  CmmqsHeapView* view = viewer->binding->heapViewRecord;
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->length, surface->size);
  // The offset counts from the start of the pool's first heap, which the earlier check has shown
  // to be the heap the surface lies in.
  EXPECT_EQ(view->offset, ullCmmqsBlockGpuAddress(surface->main.block, surface->main.heap) - first->gpuAddress);
  EXPECT_NE(view->processAddress, 0u);
  EXPECT_LT(view->length, first->size) << "not the whole heap";
}

// A subkind-5 client's binding gets a view of the queue server's command-buffer heap, once; a view
// the miniport refuses leaves the client accepted without it.
TEST_F(Bindings, SubkindFiveSeesTheCommandBufferHeap) {
  CmmqsQueueServer* server = device->queueServer;
  ASSERT_NE(server, nullptr);
  // The queue server has not been started, so it has no command-buffer heap yet. The test sets one
  // up, and it must exist before the client is opened for the view to be made.
  ASSERT_TRUE(bCmmqsQueueServerSetUpCommandHeap(server, 0x10000));
  CmmqsHeap* commands = server->commandBuffers;
  ASSERT_NE(commands, nullptr);
  ULONG handle = OpenClient(openFlags(2, 5));
  CmmqsClient* client = Client(handle);
  CmmqsProcessBinding* b = client->binding;
  CmmqsHeapView* view = pCmmqsViewOfHeap(commands, b);
  ASSERT_NE(view, nullptr) << "opening the client made the view";
  EXPECT_NE(view->processAddress, 0u);
  // Remembered so that accepting the client a second time can be shown to add no further view of
  // the same heap.
  const ULONG listed = b->views[ulCmmqsViewListOf(commands)].count;
  EXPECT_TRUE(bCmmqsAcceptClient(b, client, b->process, nullptr));
  EXPECT_EQ(b->views[ulCmmqsViewListOf(commands)].count, listed) << "a second client reuses the view";
  vCmmqsReleaseBindingRecords(b);
  ASSERT_EQ(pCmmqsViewOfHeap(commands, b), nullptr);
  miniport.FailCall(sim::EntryCode(172), 0, 10);
  // Refuses the entries 24 to 31 as well as 172, so the view cannot be made by way of those
  // either.
  for (ULONG id = 0; id < 8; ++id) miniport.FailCall(id + 24, 0, 10);
  EXPECT_TRUE(bCmmqsAcceptClient(b, client, b->process, nullptr));
  miniport.ClearFailures();
  EXPECT_EQ(pCmmqsViewOfHeap(commands, b), nullptr);
  vCmmqsReleaseBindingRecords(b);
  // The heap goes after the binding's records, so no view is left on a heap that no longer exists.
  vCmmqsQueueServerReleaseCommandHeap(server);
}

}  // namespace

// A display's primary and its mapping-class-7 surfaces go beside the caller's display record,
// whose extent then follows them.
class DisplayRecords : public SurfaceOps {
 protected:
  static constexpr ULONG kPrimary = 0x500 | kFrameBufferClass;
  static constexpr ULONG kBeside = 0x170 | kFrameBufferClass;  // mapping class 7
  static constexpr ULONG kAlignment = 0x10000;
  void SetUp() override {
    SurfaceOps::SetUp();
    ASSERT_NO_FATAL_FAILURE(ProbeDisplays());
    // Set to 64 KB so that the rounding of a place is visible: the surfaces are much smaller than
    // this, and their starts fall on different multiples.
    surfaces->surfaceAlignment = kAlignment;
    owner = OpenClient(openFlags(2, 4));
    context->values[CMMQS_CTX_CLIENT] = owner;
  }
  // A handle without a surface, or a surface without a block, gives the highest address. That
  // value cannot be mistaken for a place in the Frame Buffer, while a 0 might.
  ULONGLONG Start(ULONG handle) {
    const CmmqsSurface* s = Surface(handle);
    return s && s->main.block ? ullCmmqsBlockGpuAddress(s->main.block, s->main.heap) : ~0ull;
  }
  ULONGLONG End(ULONG handle) { return Start(handle) + Surface(handle)->main.block->size; }
  // Like Alloc, but for any context, and it returns the status so that refusals can be tested. The
  // requests are made for the current owner, which a test may exchange.
  ULONG Status(CmmqsContext* c, ULONG flags, ULONG* handle, ULONG width = 64) {
    CmmqsAllocSurfaceRequest rq = AllocRequest(owner, flags, width, 16);
    Reset(&reply);
    const ULONG status = ulCmmqsAllocSurfaceOn(c, &rq, &reply, kKernel);
    *handle = status == CMMQS_OK ? reply.handle : 0;
    return status;
  }
  ULONG owner = 0;
};

TEST_F(DisplayRecords, ALayoutOfASurfaceBesideTheDisplayIsTheDisplaySurfacesToo) {
  ULONG primary = 0, beside = 0, plain = 0;
  ASSERT_EQ(Status(context, kPrimary, &primary), CMMQS_OK);
  ASSERT_EQ(Status(context, kBeside, &beside), CMMQS_OK);
  ASSERT_EQ(Status(context, 0x100 | kFrameBufferClass, &plain), CMMQS_OK);
  // Names the primary as the display surface; this is where a layout set on a neighbouring surface
  // is passed on to.
  context->values[2] = primary;
  const ULONG before = Surface(primary)->tileMode;
  ASSERT_NE(before, 2u);
  // Uses mode 3 on a surface without mapping class 7. The primary must not follow it, and the
  // later mode 2 cannot be confused with it.
  CmmqsLayoutRequest other = LayoutRequest(plain, 3);
  ASSERT_EQ(ulCmmqsSetSurfaceLayout(context, &other), CMMQS_OK);
  EXPECT_EQ(Surface(primary)->tileMode, before) << "only mapping class 7 passes it on";
  CmmqsLayoutRequest tiled = LayoutRequest(beside, 2);
  ASSERT_EQ(ulCmmqsSetSurfaceLayout(context, &tiled), CMMQS_OK);
  EXPECT_EQ(Surface(beside)->tileMode, 2u);
  EXPECT_EQ(Surface(primary)->tileMode, 2u);
}

TEST_F(DisplayRecords, ThePrimaryAndTheSurfacesBesideItFollowTheRecordsSide) {
  CmmqsContext* second = OpenContext(2);
  ASSERT_NE(second, nullptr);
  // Each display's surfaces belong to its own display client, as the extent counts them all.
  const ULONG secondOwner = OpenClient(openFlags(2, 4));
  second->values[CMMQS_CTX_CLIENT] = secondOwner;
  surfaces->displays[1].first -= 0x100;  // an unaligned end: placements below it align down
  surfaces->displays[1].second -= 0x100;
  for (ULONG display : {1u, 2u}) {
    SCOPED_TRACE(display);
    CmmqsContext* c = display == 1 ? context : second;
    const CmmqsDisplayRecord& r = surfaces->displays[display - 1];
    // Copies of the two addresses, since r refers to the live record, which changes with each
    // placement.
    const ULONGLONG low = r.first, high = r.second;
    ULONG primary = 0, beside = 0;
    if (display == 2) owner = secondOwner;
    ASSERT_EQ(Status(c, kPrimary, &primary), CMMQS_OK);
    const ULONGLONG size = Surface(primary)->main.block->size;
    if (display == 1) {
      EXPECT_EQ(Start(primary), ullCmmqsAlign64(low, kAlignment));
      EXPECT_EQ(r.second, End(primary));  // the high address grows over it
    } else {
      // The surface has to end at or below the high address and start on a multiple of 0x10000, so
      // its start is rounded down. With a high address of 0x7FFF00 and a size of 0x1000, 0x7FEF00
      // becomes 0x7F0000.
      EXPECT_EQ(Start(primary), (high - size) & ~ULONGLONG(kAlignment - 1));
      EXPECT_EQ(r.first, Start(primary));  // the low address comes down to it
    }
    ASSERT_EQ(Status(c, kBeside, &beside), CMMQS_OK);
    if (display == 1) {
      EXPECT_EQ(Start(beside), ullCmmqsAlign64(End(primary), kAlignment));
      EXPECT_EQ(r.first, low);
      EXPECT_EQ(r.second, End(beside));
    } else {
      // On display 2 the next surface goes below the primary, so the low address moves again and
      // the high one stays. On display 1 it is the other way round.
      EXPECT_LE(End(beside), Start(primary));
      EXPECT_EQ(Start(beside), (Start(primary) - Surface(beside)->main.block->size) & ~ULONGLONG(kAlignment - 1));
      EXPECT_EQ(r.first, Start(beside));
      EXPECT_EQ(r.second, high);
    }
    // word8 has to follow both addresses, as it holds the length of the extent.
    EXPECT_EQ(r.word8, static_cast<ULONG>(r.second - r.first));
  }
}

// The engine's fixed ranges for pool class 1: the second with extra-byte bit 2; a display's place
// inside the range is kept, one outside gives way to the range.
TEST_F(DisplayRecords, TheEnginesFixedRangeHoldsPoolClassOneSurfaces) {
  // Without rounding a surface starts exactly where the record says, so a place can be compared
  // with the ends of the ranges.
  surfaces->surfaceAlignment = 1;
  CmmqsPool* fb = pCmmqsPoolFromId(device->memoryManager, CMMQS_POOL_FRAME_BUFFER);
  ASSERT_GE(fb->TotalSize(), 0x400000u);
  const ULONGLONG base = fb->gpuAddress;
  // The two ranges are apart, with a free megabyte between them, so a surface in the wrong range
  // cannot pass the check.
  device->chip->fixedRanges[0] = {base + 0x100000, base + 0x200000};
  device->chip->fixedRanges[1] = {base + 0x300000, base + 0x400000};
  auto inside = [&](ULONG handle, ULONG which) {
    return Start(handle) >= device->chip->fixedRanges[which].start && End(handle) <= device->chip->fixedRanges[which].end;
  };
  const ULONG plain = Alloc(OpenClient(openFlags(3, 0)), 0x100 | kFrameBufferClass);
  EXPECT_TRUE(inside(plain, 0));
  CmmqsAllocSurfaceRequest rq = AllocRequest(owner, 0x100 | kFrameBufferClass);
  rq.options |= 1u << 4;  // a subkind-4 client's extra-byte bit 2
  Reset(&reply);
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  EXPECT_TRUE(inside(reply.handle, 1));

  CmmqsDisplayRecord& r = surfaces->displays[0];
  r.first = r.second = base + 0x180000;  // the primary's place lies in the range
  ULONG primary = 0;
  ASSERT_EQ(Status(context, kPrimary, &primary), CMMQS_OK);
  EXPECT_EQ(Start(primary), base + 0x180000);
  CmmqsSurfaceRequest freeRq = SurfaceRequest(owner, primary, 4);
  ulCmmqsFreeSurface(context, &freeRq);
  r.first = r.second = base;  // outside: the range is used instead
  // The primary freed just before is now reserved by the context. Another width keeps it from
  // being used again, so this request really has to look for a place.
  ASSERT_EQ(Status(context, kPrimary, &primary, 96), CMMQS_OK);
  EXPECT_TRUE(inside(primary, 0));
  // Empties the fixed ranges, so that the device is taken down without them.
  device->chip->fixedRanges[0] = device->chip->fixedRanges[1] = {};
}

// Whatever lies in the place is evicted first; a place that cannot be cleared, or a record with
// no room below it, gives 1 and makes nothing.
TEST_F(DisplayRecords, AnOccupiedPlaceIsClearedOrRefused) {
  const ULONG other = OpenClient(openFlags(3, 0));
  surfaces->surfaceAlignment = 1;  // the place is exactly where the record says
  struct Case {
    const char* name;
    bool pinned;
    bool noRoom;
    ULONG status;
    ULONG width;  // each case its own, so no primary reserved by an earlier one fits it
  };
  for (const Case& k :
       {Case{"plain", false, false, CMMQS_OK, 64}, Case{"pinned", true, false, CMMQS_FIXED_PLACE_TAKEN, 96},
        Case{"no room", false, true, CMMQS_FIXED_PLACE_TAKEN, 128}}) {
    SCOPED_TRACE(k.name);
    const ULONG there = Alloc(other, 0x100 | kFrameBufferClass, 64, 16);
    ASSERT_NE(there, 0u);
    CmmqsDisplayRecord& r = surfaces->displays[0];
    // Puts the start of the display record exactly on the other client's surface, so the primary's
    // place is occupied.
    r.first = r.second = Start(there);
    if (k.pinned) Surface(there)->poolByte |= CMMQS_POOLBYTE_PINNED;
    // This record is not marked low first, so the primary has to end at or below 0x100. Its own
    // size is larger than that, and the start would fall below 0.
    if (k.noRoom) r = {0, 0, 0, 0, 0, 0x100};  // the primary would end at 0x100, below its own size
    const ULONG before = Client(owner)->surfaces.count;
    ULONG primary = 0;
    EXPECT_EQ(Status(context, kPrimary, &primary, k.width), k.status);
    if (k.status == CMMQS_OK) {
      EXPECT_EQ(Start(primary), r.first);
      EXPECT_EQ(Surface(there)->main.block, nullptr);  // evicted
      EXPECT_TRUE(Surface(there)->flags & CMMQS_SURF_RELEASED);
    } else {
      EXPECT_EQ(Client(owner)->surfaces.count, before);
      // A refusal may not cost the other client anything: its surface has to keep its block, and
      // the owner has no additional surface.
      EXPECT_NE(Surface(there)->main.block, nullptr);
    }
    if (primary) {
      CmmqsSurfaceRequest rq = SurfaceRequest(owner, primary, 4);
      ulCmmqsFreeSurface(context, &rq);
    }
    // The pin is removed first, as the surface is to be freed normally before the next round.
    Surface(there)->poolByte &= ~CMMQS_POOLBYTE_PINNED;
    CmmqsSurfaceRequest rq = SurfaceRequest(other, there, 4);
    ulCmmqsFreeSurface(context, &rq);
  }
}

// A new primary takes the context's reserved primary when it fits as it is; otherwise the
// display's previous context gives up its surfaces first.
TEST_F(DisplayRecords, ANewPrimaryReusesTheReservedOneOrClearsThePreviousContext) {
  ULONG first = 0;
  ASSERT_EQ(Status(context, kPrimary, &first), CMMQS_OK);
  CmmqsSurfaceRequest release = SurfaceRequest(owner, first, 4);
  ASSERT_EQ(ulCmmqsFreeSurface(context, &release), CMMQS_OK);
  ASSERT_EQ(context->values[4], first);
  const ULONG count = Client(owner)->surfaces.count;
  ULONG again = 0;
  ASSERT_EQ(Status(context, kPrimary, &again), CMMQS_OK);
  // The same handle comes back and the surface count does not rise, so the reserved object was
  // taken over and nothing new was placed. The context's slot is empty again afterwards.
  EXPECT_EQ(again, first);
  EXPECT_EQ(context->values[4], 0u);
  EXPECT_FALSE(Surface(first)->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY);
  EXPECT_EQ(Client(owner)->surfaces.count, count);

  // Reserved again, a primary of another size does not fit it; the previous context on this
  // display (shadow slot S4) loses its surfaces.
  ASSERT_EQ(ulCmmqsFreeSurface(context, &release), CMMQS_OK);
  // Opened without a display, so it does not become the current context; the display number is
  // then set by hand to make it look like an earlier context of display 1.
  CmmqsContext* previous = OpenContext(0);
  ASSERT_NE(previous, nullptr);
  previous->displayIndex = 1;
  const ULONG previousOwner = OpenClient(openFlags(3, 0));
  previous->values[CMMQS_CTX_CLIENT] = previousOwner;
  const ULONG theirs = Alloc(previousOwner);
  ASSERT_NE(theirs, 0u);
  device->contextList->slots[4] = previous;
  // 128 elements across do not fit the reserved primary made for 64. It stays reserved in the
  // context while a new surface is placed, and before that the previous context's surface loses
  // its block.
  CmmqsAllocSurfaceRequest rq = AllocRequest(owner, kPrimary, 128, 16);
  Reset(&reply);
  ASSERT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &reply, kKernel), CMMQS_OK);
  EXPECT_NE(reply.handle, first);
  EXPECT_EQ(context->values[4], first);
  EXPECT_EQ(Surface(theirs)->main.block, nullptr);
  // The slot was filled by the test, so it is emptied again before the device is taken down.
  device->contextList->slots[4] = nullptr;
}
