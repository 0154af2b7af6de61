// Shared surfaces relocated for another process (fences, former backings, status 16), surfaces
// made visible in a client's process, and operation 0x15's scanline wait.
#include <cstring>

#include "cmmqs_binding.h"
#include "cmmqs_chip.h"
#include "cmmqs_context.h"
#include "cmmqs_packets.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_procedures.h"
#include "cmmqs_relocation.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_ops.h"
#include "device_fixture.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Drives surface relocation and the process mappings that depend on it. Most tests open a client,
// allocate a surface, set the retired stamp with Retire and call Relocate with a fence: a fence
// not yet reached forces a different backing, a reached one lets the surface stay. The results are
// read from the surface objects, the attach list of a shared surface and the client's binding,
// which holds heap views, mappings and lock entries. The fixture's current process id decides
// which client counts as the caller's.
ULONG STDCALL quietEscape(ULONG, ULONG, void*, ULONG, void*) { return 0; }

constexpr ULONG kFrameBufferClass = 1;
constexpr ULONG kMappedBase = 0x7000000;  // the miniport stand-in's process addresses
// The type starts at bit 8, the subkind at bit 4 and `extra` fills the low four bits: openFlags(5,
// 0) is 0x500 and openFlags(2, 8) is 0x280. A subkind above 15 would spill into the type.
ULONG openFlags(ULONG type, ULONG subkind, ULONG extra = 0) { return (type << 8) | (subkind << 4) | extra; }

class Relocation : public DeviceFixture {
 protected:
  void SetUp() override {
    frameBufferCpu = miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_TRUE(ulCmmqsOpenContext(&request));
    context = request.context;
    context->displayIndex = 1;
    context->values[CMMQS_CTX_ESCAPE] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(&quietEscape));
    ulCmmqsMakeContextCurrent(device, context);
    // Calls that map "for the caller" find or open the client of this process, so the id has to be
    // set before a test runs.
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x100));
    surfaces = device->surfaceManager;
    chip = device->chip;
  }
  void TearDown() override {
    // The id is set outside the fixture's own members, so it is put back here to keep it from
    // reaching the next test.
    EngTestSetCurrentProcessId(nullptr);
    DeviceFixture::TearDown();
  }
  ULONG OpenClient(ULONG flags) {
    CmmqsOpenClientRequest rq{32, flags, 0, 0, 0, {}};
    CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
    EXPECT_EQ(ulCmmqsOpenClientOn(context, &rq, &rp, CmmqsCallPath::kernel), CMMQS_OK);
    return rp.handle;
  }
  CmmqsClient* Client(ULONG handle) {
    return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, handle));
  }
  CmmqsSurface* Surface(ULONG handle) {
    return static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&surfaces->surfaces, handle));
  }
  ULONG Alloc(ULONG client) {
    CmmqsAllocSurfaceRequest rq{};
    rq.size = sizeof rq;
    rq.flags = 0x100 | kFrameBufferClass;
    rq.client = client;
    rq.format = 6;
    rq.width = 64;
    rq.height = 16;
    CmmqsSurfaceDescription d{};
    d.size = sizeof d;
    EXPECT_EQ(ulCmmqsAllocSurfaceOn(context, &rq, &d, CmmqsCallPath::kernel), CMMQS_OK);
    return d.handle;
  }
  // The stamp every chip has retired.
  void Retire(LONGLONG stamp) {
    // The stamp is stored in the chip's own record and, if there is one, in the write-back area,
    // so both sources agree on which fences have passed.
    chip->completedTimestamps[0] = stamp;
    if (chip->writeBack) chip->writeBack->retiredTimestamp = stamp;
  }
  // Returns the status unchecked so that a test can expect a refusal. A `poolClass` of 0 leaves
  // the request without any class to allocate from.
  ULONG Relocate(ULONG client, ULONG handle, ULONG options, LONGLONG fence, BYTE poolClass = kFrameBufferClass) {
    CmmqsRelocateRequest rq{};
    rq.size = sizeof rq;
    rq.client = client;
    rq.surface = handle;
    rq.options = options;
    rq.fence = fence;
    rq.poolClasses[0] = poolClass;
    // Cleared each time, so no handle or address of an earlier relocation survives in `reply`.
    std::memset(&reply, 0, sizeof reply);
    reply.size = sizeof reply;
    return ulCmmqsRelocateSurface(context, &rq, &reply);
  }
  // The current backing of the shared object under `handle`.
  CmmqsSurface* Current(ULONG handle) { return Surface(Surface(handle)->partnerHandle); }

  ULONG frameBufferCpu = 0;
  CmmqsContext* context = nullptr;
  CmmqsSurfaceManager* surfaces = nullptr;
  CmmqsChip* chip = nullptr;
  CmmqsSurfaceDescription reply{};
};

TEST_F(Relocation, ANewBackingTakesOverWhileTheOldOneIsFencedWithTheOptionsFlagWord) {
  // The option decides which flag word the old backing is fenced with: 4096 by default, 2048 with
  // the second stamp.
  struct Case {
    ULONG options, flagWord;
  } const cases[] = {{0, 4096}, {CMMQS_RELOCATE_SECOND_STAMP, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // With 0 retired, the fence of 100 is still pending and the old backing cannot be reused.
    Retire(0);
    ULONG client = OpenClient(openFlags(5, 0));
    ULONG shared = Alloc(client);
    CmmqsSurface* x = Surface(shared);
    CmmqsHeapBlock* oldBlock = x->main.block;
    ASSERT_EQ(Relocate(client, shared, c.options, 100), CMMQS_OK);
    // Looked up again because the object under `shared` has changed: it was X before the
    // relocation and is now an alias, with X and the new surface on its attach list.
    CmmqsSurface* alias = Surface(shared);
    CmmqsSurface* s = Current(shared);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, x);
    EXPECT_EQ(reply.handle, shared);
    EXPECT_EQ(alias->attached.count, 2u);
    EXPECT_EQ(s->partnerHandle, shared);
    // The other process still reads the old backing until the fence.
    EXPECT_EQ(x->main.block, oldBlock);
    EXPECT_EQ(x->releaseFence, 100u);
    EXPECT_EQ(x->releaseEngines, c.flagWord);
    EXPECT_TRUE(x->stateByte & CMMQS_STATE_RELEASE_OUTRIGHT);
    EXPECT_TRUE(s->flags & CMMQS_SURF_MOVED);
    // Each round opens its own client, so this one is closed before the next begins.
    CmmqsCloseClientRequest close{32, 0, client, {}};
    EXPECT_EQ(ulCmmqsCloseClientOn(context, &close, CmmqsCallPath::kernel), CMMQS_OK);
  }
}

TEST_F(Relocation, ALockedRelocationMapsTheNewBackingForTheCaller) {
  ULONG client = OpenClient(openFlags(5, 0));
  ULONG shared = Alloc(client);
  // Taken after `client` was opened, so the growth checked below comes from the relocation alone.
  ULONG clients = device->clientTable->list.count;
  ASSERT_EQ(Relocate(client, shared, CMMQS_RELOCATE_LOCK, 100), CMMQS_OK);
  CmmqsSurface* s = Current(shared);
  ASSERT_NE(s, Surface(shared));
  const CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
  // The expected address is the process base plus the block's offset in the frame buffer pool. A
  // block 0x3000 past the pool's start would be mapped at 0x7003000.
  EXPECT_EQ(reply.cpuAddress,
            kMappedBase + static_cast<ULONG>(ullCmmqsBlockGpuAddress(s->main.block, s->main.heap) - fb->gpuAddress));
  // The caller's own client holds the mapping.
  EXPECT_EQ(device->clientTable->list.count, clients + 1);
}

TEST_F(Relocation, APassedFenceKeepsTheSurfaceAndAPassedFormerBackingComesBack) {
  ULONG client = OpenClient(openFlags(5, 0));
  ULONG shared = Alloc(client);
  CmmqsSurface* x = Surface(shared);
  // Stamp 50 is past the fence of 40, so nobody needs the old contents any more and no second
  // backing is made. The next call's fence of 100 lies beyond 50 and does force one.
  Retire(50);
  ASSERT_EQ(Relocate(client, shared, 0, 40), CMMQS_OK);
  EXPECT_EQ(Current(shared), x);
  EXPECT_EQ(Surface(shared)->attached.count, 1u);

  ASSERT_EQ(Relocate(client, shared, 0, 100), CMMQS_OK);
  CmmqsSurface* s = Current(shared);
  ASSERT_NE(s, x);
  // X's fence passes: it becomes current again, S waits for the new fence, no third backing.
  Retire(150);
  // 150 has passed X's fence of 100, which frees X, but not the new fence of 200, so S cannot
  // stay. The two backings swap roles and the attach list remains at two.
  ASSERT_EQ(Relocate(client, shared, 0, 200), CMMQS_OK);
  EXPECT_EQ(Current(shared), x);
  EXPECT_EQ(Surface(shared)->attached.count, 2u);
  EXPECT_EQ(s->releaseFence, 200u);
  EXPECT_TRUE(s->stateByte & CMMQS_STATE_RELEASE_OUTRIGHT);
  // A backing that becomes current again must lose its fence and its release mark, or it would be
  // let go while in use.
  EXPECT_EQ(x->releaseFence, 0u);
  EXPECT_FALSE(x->stateByte & CMMQS_STATE_RELEASE_OUTRIGHT);
  // After the swap, the node of the current backing stands last in the list.
  auto* last = static_cast<CmmqsAttachNode*>(Surface(shared)->attached.last);
  EXPECT_EQ(last->surface, x);
}

TEST_F(Relocation, NothingToGiveAnswers16AndTheSharedSurfaceKeepsItsBacking) {
  struct Case {
    const char* name;
    ULONG limit;
    BYTE poolClass;
    ULONG options;
    BYTE lost;
  } const cases[] = {
      {"over MaxSurfSizeMB", 0, kFrameBufferClass, 0, 0},
      {"no pool class", 80u << 20, 0, 0, 0},
      // The retry waits for the fence; a device that can no longer reach it gives nothing.
      {"retry on a lost device", 0, kFrameBufferClass, CMMQS_RELOCATE_RETRY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is set before the allocation, which still succeeds with 0; it is the relocation
    // that is refused.
    device->settings.MaxSurfSizeMB = c.limit;
    device->queueServer->waitState.lost = c.lost;
    ULONG client = OpenClient(openFlags(5, 0));
    ULONG shared = Alloc(client);
    CmmqsSurface* x = Surface(shared);
    CmmqsHeapBlock* oldBlock = x->main.block;
    // Compared after the call to show that a failed attempt leaves no additional block behind.
    ULONG used = surfaces->usedPages.count;
    EXPECT_EQ(Relocate(client, shared, c.options, 100, c.poolClass), CMMQS_COMMIT_OR_BLOCK_FAILED);
    // Reset right after the call, so that closing the client and the following rounds do not run
    // on a lost device.
    device->queueServer->waitState.lost = 0;
    EXPECT_EQ(Current(shared), x);
    EXPECT_EQ(x->main.block, oldBlock);
    EXPECT_EQ(surfaces->usedPages.count, used);
    EXPECT_FALSE(x->stateByte & CMMQS_STATE_RELEASE_OUTRIGHT);
    CmmqsCloseClientRequest close{32, 0, client, {}};
    EXPECT_EQ(ulCmmqsCloseClientOn(context, &close, CmmqsCallPath::kernel), CMMQS_OK);
  }
}

TEST_F(Relocation, ABackingThatGoesLeavesTheSharedSurfacesAttachList) {
  ULONG client = OpenClient(openFlags(5, 0));
  ULONG shared = Alloc(client);
  ASSERT_EQ(Relocate(client, shared, 0, 100), CMMQS_OK);
  CmmqsSurface* alias = Surface(shared);
  ASSERT_EQ(alias->attached.count, 2u);
  CmmqsSurface* s = Current(shared);
  // Goes through the manager's operation table, as a release does for any surface; afterwards `s`
  // is only compared, not read.
  static_cast<const CmmqsSurfaceManagerOps*>(surfaces->header.ops)->releaseSurface(surfaces, context, s);
  EXPECT_EQ(alias->attached.count, 1u);
  EXPECT_NE(static_cast<CmmqsAttachNode*>(alias->attached.first)->surface, s);
}

TEST_F(Relocation, HeapViewAddressesByClientTypeAndPool) {
  CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
  ASSERT_NE(fb, nullptr);
  CmmqsHeap* heap = fb->firstHeap;
  ASSERT_NE(heap, nullptr);
  // An address 0x2000 into the heap. The view has to preserve that offset, so the answer expected
  // below is the view's process address plus 0x2000.
  ULONG inside = heap->cpuAddress + 0x2000;
  struct Case {
    const char* name;
    ULONG flags;
    bool mapped;
  } const cases[] = {
      // The process's clients share one binding: the view-less cases come before the view.
      {"type 2 subkind 8 without a view", openFlags(2, 8), false},
      {"type 4 outside AGP", openFlags(4, 2), false},
      {"type 3", openFlags(3, 0), false},
      {"type 2", openFlags(2, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmmqsClient* client = Client(OpenClient(c.flags));
    ASSERT_NE(client, nullptr);
    // A client may have no binding yet, in which case it counts as having no views.
    ULONG views = client->binding ? client->binding->views[CMMQS_POOL_FRAME_BUFFER].count : 0;
    ULONG a = ulCmmqsHeapViewAddress(client, surfaces, heap, inside, 0xFFFFFFFF, false);
    if (!c.mapped) {
      // 0 is the answer for a client that gets no view.
      EXPECT_EQ(a, 0u);
      continue;
    }
    CmmqsHeapView* view = pCmmqsViewOfHeap(heap, client->binding);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(client->binding->views[CMMQS_POOL_FRAME_BUFFER].count, views + 1);
    EXPECT_EQ(a, view->processAddress + 0x2000);
    // The view is kept: a second address reuses it.
    EXPECT_EQ(ulCmmqsHeapViewAddress(client, surfaces, heap, inside + 4, 0xFFFFFFFF, false), a + 4);
    EXPECT_EQ(client->binding->views[CMMQS_POOL_FRAME_BUFFER].count, views + 1);
  }
}

TEST_F(Relocation, MappingForTheCallerOpensItsClientOnceAndCountsOneUse) {
  // The owner's type gets no heap view in the test above, and the mapping is made for a different
  // client, the caller's.
  ULONG owner = OpenClient(openFlags(3, 0));
  CmmqsSurface* s = Surface(Alloc(owner));
  ASSERT_NE(s, nullptr);
  ULONG clients = device->clientTable->list.count;
  ULONG a = ulCmmqsMapSurfaceForCaller(context, surfaces, s);
  ASSERT_NE(a, 0u);
  const CmmqsPool* fb = pCmmqsPoolFromId(manager, CMMQS_POOL_FRAME_BUFFER);
  EXPECT_EQ(a, kMappedBase + static_cast<ULONG>(ullCmmqsBlockGpuAddress(s->main.block, s->main.heap) - fb->gpuAddress));
  EXPECT_EQ(s->processMapping, a);
  EXPECT_EQ(device->clientTable->list.count, clients + 1);
  // The client just opened is appended, so the last entry of the list is the caller's.
  auto* caller = static_cast<CmmqsClient*>(device->clientTable->list.last);
  CmmqsMappingEntry* m = pCmmqsFindMappingEntry(caller->binding, s->handle);
  ASSERT_NE(m, nullptr);
  // A planted value: mapping again has to set the count to 1, whereas merely adding a use would
  // give 4.
  m->useCount = 3;
  EXPECT_EQ(ulCmmqsMapSurfaceForCaller(context, surfaces, s), a);
  EXPECT_EQ(device->clientTable->list.count, clients + 1);
  EXPECT_EQ(caller->binding->mappings.count, 1u);
  EXPECT_EQ(m->useCount, 1u);
  // A stale mapping is made again.
  vCmmqsMarkStale(caller->binding, m);
  EXPECT_EQ(ulCmmqsMapSurfaceForCaller(context, surfaces, s), a);
  EXPECT_EQ(caller->binding->mappings.count, 1u);
  // Read from the list instead of through `m`, because remapping may have replaced the stale
  // entry. The count of 1 makes the first entry the only one.
  EXPECT_FALSE(static_cast<CmmqsMappingEntry*>(caller->binding->mappings.first)->stale);
}

TEST_F(Relocation, DroppingTheCallersUsesUnmapsAnUnusedViewUnlessPoolUnmappingIsOff) {
  for (ULONG disabled : {1u, 0u}) {
    SCOPED_TRACE(disabled);
    // Read when the uses are dropped, so it is set afresh for both rounds.
    device->settings.DisablePoolUnmapping = disabled;
    CmmqsClient* client = Client(OpenClient(openFlags(2, 0)));
    CmmqsSurface* s = Surface(Alloc(client->handle));
    ASSERT_NE(ulCmmqsHeapViewAddress(client, surfaces, s->main.heap, s->cpuAddress, 0xFFFFFFFF, false), 0u);
    CmmqsHeapView* view = pCmmqsViewOfHeap(s->main.heap, client->binding);
    // Confirms that the context's caller resolves to this client's view; otherwise the drop below
    // would act on another record.
    ASSERT_EQ(pCmmqsCallerBindingEntry(context, s), view);
    ASSERT_NE(pCmmqsCountUse(s, view), nullptr);
    // A second use of the same surface, which brings its count to 2.
    pCmmqsCountUse(s, view);
    vCmmqsDropSurfaceMapping(s, surfaces, context, 5, true);
    if (disabled) {
      EXPECT_EQ(pCmmqsViewOfHeap(s->main.heap, client->binding), view);
      // With unmapping off, the drop leaves both the view and the count of 2 alone. With it on, a
      // single call removes the view even though two uses were counted.
      EXPECT_EQ(pCmmqsFindUse(view, s->handle)->count, 2u);
    } else {
      EXPECT_EQ(pCmmqsViewOfHeap(s->main.heap, client->binding), nullptr);
    }
    CmmqsCloseClientRequest close{32, 0, client->handle, {}};
    EXPECT_EQ(ulCmmqsCloseClientOn(context, &close, CmmqsCallPath::kernel), CMMQS_OK);
  }
}

TEST_F(Relocation, AHeapThatGoesTakesEveryBindingsRecordsOfItFirst) {
  CmmqsClient* client = Client(OpenClient(openFlags(2, 0)));
  CmmqsSurface* s = Surface(Alloc(client->handle));
  CmmqsHeap* heap = s->main.heap;
  // Kept to show that removing the mappings leaves the heap's own ordering key as it was.
  ULONG order = heap->orderKey;
  ASSERT_NE(ulCmmqsHeapViewAddress(client, surfaces, heap, s->cpuAddress, 0xFFFFFFFF, false), 0u);
  ASSERT_NE(ulCmmqsMapSurfaceForClient(s, client, surfaces), 0u);
  // Two records of the heap exist by now, the view and the surface mapping. Each costs one unmap
  // request, hence the two additional sends expected at the end.
  ULONG unmaps = miniport.SentWith(sim::EntryCode(176)).size();
  vCmmqsSurfMgrRemoveHeapMappings(surfaces, heap);
  EXPECT_EQ(pCmmqsViewOfHeap(heap, client->binding), nullptr);
  EXPECT_EQ(client->binding->mappings.count, 0u);
  EXPECT_EQ(heap->orderKey, order);
  EXPECT_EQ(miniport.SentWith(sim::EntryCode(176)).size(), unmaps + 2);
}

TEST_F(Relocation, AReleasedSurfaceTakesItsMappingAndLockEntriesAlong) {
  CmmqsClient* client = Client(OpenClient(openFlags(2, 0)));
  CmmqsSurface* s = Surface(Alloc(client->handle));
  // A second mapped surface in the same binding. Its entry must survive, which shows that the
  // release removes by surface and does not empty the binding.
  CmmqsSurface* kept = Surface(Alloc(client->handle));
  ASSERT_NE(ulCmmqsMapSurfaceForClient(s, client, surfaces), 0u);
  ASSERT_NE(ulCmmqsMapSurfaceForClient(kept, client, surfaces), 0u);
  ASSERT_NE(pCmmqsMakeLockEntry(s, 0, client->binding), nullptr);
  // Saved before the release, since the surface's fields cannot be relied on afterwards.
  ULONG handle = s->handle;
  static_cast<const CmmqsSurfaceManagerOps*>(surfaces->header.ops)->releaseSurface(surfaces, context, s);
  // The object goes back to the free list: an entry left behind would name its next surface.
  EXPECT_EQ(pCmmqsFindMappingEntry(client->binding, handle), nullptr);
  EXPECT_EQ(pCmmqsFindLockEntry(client->binding, 0, s), nullptr);
  EXPECT_NE(pCmmqsFindMappingEntry(client->binding, kept->handle), nullptr);
}

TEST_F(Relocation, AttachWritesTheScanlineWaitOfTheContextsHead) {
  ASSERT_NE(chip->ring, nullptr);
  ASSERT_NE(chip->ring->base, nullptr);
  ULONG client = OpenClient(openFlags(3, 0));
  ULONG target = Alloc(client);
  // Static, so it keeps the previous round's contents and is cleared at the start of each one.
  static CmmqsAttachRequest rq{};
  for (ULONG head : {1u, 2u}) {
    SCOPED_TRACE(head);
    // This word selects the head whose scanline the operation waits for, so it must match the
    // `head` given to the packet writer below.
    context->reserved36[0] = head;  // display kind
    rq = CmmqsAttachRequest{};
    rq.size = sizeof rq;
    rq.target = target;
    rq.count = 1;
    rq.handles[0] = target;
    // Remembered before the operation, because the write position moves on once the packet is in
    // the ring.
    ULONG* at = chip->ring->writePosition;
    ULONG expected[9] = {};
    // The same packet is written into a local array for comparison. It takes nine words for either
    // head, so the returned end is expected + 9.
    ASSERT_EQ(pCmmqsWriteScanlineWait(chip, head, expected), expected + 9);
    EXPECT_EQ(ulCmmqsOp15On(context, &rq, CmmqsCallPath::kernel), CMMQS_OK);
    EXPECT_EQ(std::memcmp(at, expected, sizeof expected), 0);
    EXPECT_NE(chip->ring->writePosition, at);
  }
}

}  // namespace

// A relocation that gives a surface new backing before its fence has passed releases the old
// object, and with it every entry that mapped the old place: the next lock maps where the surface
// lives now. With the fence passed the backing and its mapping stay.
TEST_F(Relocation, ALockAfterANonSharedRelocationMapsWhereTheSurfaceNowLives) {
  // Works before and after a relocation: if the handle now names an alias, the partner is followed
  // to the surface that owns the block.
  const auto placeOf = [&](ULONG handle) {
    CmmqsSurface* s = Surface(handle);
    if (s->stateByte & CMMQS_STATE_ALIAS) s = Surface(s->partnerHandle);
    return static_cast<ULONG>(kMappedBase + ullCmmqsBlockGpuAddress(s->main.block, s->main.heap));
  };
  // Types 2 and 4 are each run with the fence pending and passed. Clients stay open between
  // rounds, so a binding may also hold mappings from earlier ones.
  for (ULONG type : {2u, 4u})
    for (bool fencePassed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << type << (fencePassed ? ", fence passed" : ", fence pending"));
      CmmqsClient* client = Client(OpenClient(openFlags(type, 0)));
      ULONG handle = Alloc(client->handle);
      // The same request serves both locks, because relocation leaves the client's surface handle
      // valid.
      CmmqsLockRequest lock{16, client->handle, handle, 1};
      CmmqsLockReply before{16, 0, 0, 0}, after{16, 0, 0, 0};
      ASSERT_EQ(ulCmmqsLockSurface(context, &lock, &before, CmmqsCallPath::escape), CMMQS_OK);
      ASSERT_EQ(before.address, placeOf(handle));
      // The relocation below uses a fence of 50: with 100 retired it has passed and the surface
      // stays, with 0 it is pending and the surface moves.
      Retire(fencePassed ? 100 : 0);
      ASSERT_EQ(Relocate(client->handle, handle, 0, 50), CMMQS_OK);
      // Entries are matched by address, not just counted, because only those that still point at
      // the old place matter. One must remain if the surface stayed, none if it moved.
      ULONG oldPlaceMapped = 0;
      for (void* e = client->binding->mappings.first; e; e = CmmqsMappingLinks::next(e))
        if (static_cast<CmmqsMappingEntry*>(e)->processAddress == before.address) ++oldPlaceMapped;
      EXPECT_EQ(oldPlaceMapped, fencePassed ? 1u : 0u) << "no valid mapping of the old place is left";
      // The second lock must not return a leftover address: it has to follow the surface to a
      // moved backing, or repeat the first answer if nothing moved.
      ASSERT_EQ(ulCmmqsLockSurface(context, &lock, &after, CmmqsCallPath::escape), CMMQS_OK);
      EXPECT_EQ(after.address, placeOf(handle));
      if (fencePassed)
        EXPECT_EQ(after.address, before.address);
      else
        EXPECT_NE(after.address, before.address);
    }
}
