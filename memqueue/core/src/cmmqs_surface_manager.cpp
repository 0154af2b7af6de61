// The surface manager's working parts: surface objects, sizes, aperture pages, deferred releases.
#include "cmmqs_surface_manager.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_heap.h"
#include "cmmqs_pool.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_relocation.h"
#include "cmmqs_window.h"

namespace {
constexpr ULONG kPageSpanKind = CMMQS_KIND_BLOCK_RANGE;
constexpr ULONG kDeferredKind = 0x92;

// The ULONG that the table's signature carries is dropped, since teardown has only one form.
void CDECLCALL vManagerDestroy(CmmqsSurfaceManager* manager, ULONG) { vCmmqsDestroySurfaceManager(manager); }
// The fence reported through the table is engine 0's completed timestamp alone; engine 1 is not
// consulted, unlike in bCmmqsRetireDeferred.
LONGLONG CDECLCALL llManagerFence(CmmqsSurfaceManager* manager) {
  return llCmmqsEngineTimestamp(manager->header.device, 0);
}

// Empties a list by unlinking the head until none is left, so the loop ends only because Unlink
// advances list->first. It frees raw memory and runs no per-object cleanup, which suits idle
// objects and page spans.
template <typename Links>
void destroyAll(CmmqsList* list) {
  while (list->first) {
    void* e = list->first;
    Links::Unlink(list, e);
    // The handle is copied out first because it is stored inside the very memory that the next
    // call frees.
    CmmqsMemHandle memory = static_cast<CmmqsObjectHeader*>(e)->memory;
    vCmmqsHeapFree(&memory);
  }
}
}  // namespace

CmmqsSurface* CDECLCALL pCmmqsSurfMgrCreateSurface(CmmqsSurfaceManager*, CmmqsClient*, ULONG, ULONG,
                                                  const CmmqsMemHandle*, const CmmqsCreationRecord*);
void CDECLCALL vCmmqsSurfMgrReleaseSurface(CmmqsSurfaceManager*, CmmqsContext*, CmmqsSurface*);
BYTE CDECLCALL bCmmqsSurfMgrEvictSurface(CmmqsSurfaceManager*, CmmqsContext*, CmmqsClient*, CmmqsSurface*, ULONG);

const CmmqsSurfaceManagerOps g_CmmqsSurfaceManagerOps = {vManagerDestroy, pCmmqsSurfMgrCreateSurface,
                                                         vCmmqsSurfMgrReleaseSurface, bCmmqsSurfMgrEvictSurface,
                                                         llManagerFence};

// Displays 1 and 2 map to records 0 and 1, while zero and negative numbers share record 2.
// Anything above 2, or a null manager, gives null, so callers must check the result.
CmmqsDisplayRecord* pCmmqsDisplayRecordOf(CmmqsSurfaceManager* manager, LONG display) {
  if (!manager || display > 2) return nullptr;
  return &manager->displays[display <= 0 ? 2 : display - 1];
}

CmmqsSurfaceManager* pCmmqsCreateSurfaceManager(CmmqsDevice* device) {
  auto* manager = pCmmqsNewObject<CmmqsSurfaceManager>(device, device->memoryManager, CMMQS_KIND_SURFACE_MANAGER,
                                                       &g_CmmqsSurfaceManagerOps);
  if (!manager) return nullptr;
  // Both tables are constructed before either is created, so the failure path below can destroy
  // both even when the first creation fails and the second is never tried.
  vCmmqsHandleTableConstruct(&manager->surfaces);
  vCmmqsHandleTableConstruct(&manager->blocks);
  if (!bCmmqsCreateHSurfTable(&manager->surfaces, device->memoryManager) ||
      !bCmmqsCreateHLockTable(&manager->blocks, device->memoryManager)) {
    vCmmqsHandleTableDestroy(&manager->blocks);
    vCmmqsHandleTableDestroy(&manager->surfaces);
    vCmmqsDeleteObject(manager);
    return nullptr;
  }
  return manager;
}

// Accepts null. The manager is passed to several of these steps, so it stays allocated with its
// handle tables in place until the lists have been drained, and its own memory goes last.
void vCmmqsDestroySurfaceManager(CmmqsSurfaceManager* manager) {
  if (!manager) return;
  vCmmqsStopTrackingAll(manager);
  vCmmqsDestroyOwnClient(manager->ownClient, manager);
  manager->ownClient = nullptr;
  vCmmqsDestroyNotes(manager);
  vCmmqsPopSaveList(manager);
  destroyAll<CmmqsSurfaceLinks>(&manager->freeObjects);
  destroyAll<CmmqsPageSpanLinks>(&manager->freePages);
  destroyAll<CmmqsPageSpanLinks>(&manager->usedPages);
  // Pending releases are carried out here without looking at their fences, so the engines must be
  // finished with this memory before the manager is destroyed.
  while (manager->deferred.first) {
    auto* entry = static_cast<CmmqsDeferredEntry*>(manager->deferred.first);
    CmmqsDeferredLinks::Unlink(&manager->deferred, entry);
    if (entry->block.block) vCmmqsHeapFreeBlock(&entry->block);
    if (entry->memoryBlock) vCmmqsDestroyMemoryBlock(manager, entry->memoryBlock);
    vCmmqsDeleteObject(entry);
  }
  vCmmqsHandleTableDestroy(&manager->blocks);
  vCmmqsHandleTableDestroy(&manager->surfaces);
  vCmmqsDeleteObject(manager);
}

// Hands out a surface with a fresh handle, reusing an idle object before allocating a new one. The
// result is on no list, so the caller has to link it where it belongs. Null means that either the
// object or the handle could not be obtained.
CmmqsSurface* pCmmqsTakeSurfaceObject(CmmqsSurfaceManager* manager) {
  CmmqsSurface* surface = static_cast<CmmqsSurface*>(manager->freeObjects.first);
  if (surface) {
    CmmqsSurfaceLinks::Unlink(&manager->freeObjects, surface);
  } else {
    surface = pCmmqsNewObject<CmmqsSurface>(manager->header.device, manager->header.heap, CMMQS_KIND_SURFACE, nullptr);
    if (!surface) return nullptr;
    // This mark makes vCmmqsReturnSurfaceObject keep the object for reuse instead of deleting it.
    surface->header.pooled = 1;
  }
  surface->handle = ulCmmqsHandleInsert(&manager->surfaces, surface);
  // Handle 0 means the table took no entry. The object goes to the free list, even if it was just
  // allocated, so it is not leaked and the next call can try it again.
  if (!surface->handle) {
    CmmqsSurfaceLinks::Append(&manager->freeObjects, surface);
    return nullptr;
  }
  return surface;
}

// Counterpart of pCmmqsTakeSurfaceObject. The surface must already be off its client's list,
// because a pooled object is wiped and relinked here and any other object is deleted.
void vCmmqsReturnSurfaceObject(CmmqsSurfaceManager* manager, CmmqsSurface* surface) {
  vCmmqsReleaseAttachNodes(manager, surface);
  vCmmqsForgetSurfaceMappings(manager, surface);
  // The slot is cleared only if it still resolves to this surface, so a handle that now belongs to
  // another object is left alone. This must precede the wipe, which erases the handle.
  if (surface->handle && pvCmmqsHandleLookup(&manager->surfaces, surface->handle) == surface)
    manager->surfaces.slots[surface->handle] = nullptr;
  if (!surface->header.pooled) {
    vCmmqsDeleteObject(surface);
    return;
  }
  // The header survives the wipe because it holds the memory handle that destroyAll needs and the
  // pooled mark. Everything else becomes zero, so a reused surface starts with no state from its
  // previous life.
  CmmqsObjectHeader header = surface->header;
  std::memset(surface, 0, sizeof *surface);
  surface->header = header;
  CmmqsSurfaceLinks::Append(&manager->freeObjects, surface);
}

// Zero and exact powers of two come back unchanged. For 5, the highest set bit is bit 2, so 2 << 2
// gives 8. Inputs above 0x80000000 have no 32-bit answer and yield 0.
ULONG ulCmmqsRoundUpPow2(ULONG x) {
  if (x == 0 || (x & (x - 1)) == 0) return x;
  return 2u << (31 - __builtin_clz(x));
}

// An alignment of zero means no alignment. The mask works only for powers of two: 5000 aligned to
// 4096 becomes 9095 with the low 12 bits cleared, which is 8192. Use roundUp for other multiples.
ULONGLONG ullCmmqsAlign64(ULONGLONG value, ULONGLONG powerOfTwo) {
  return powerOfTwo ? (value + powerOfTwo - 1) & ~(powerOfTwo - 1) : value;
}

namespace {
ULONGLONG roundUp(ULONGLONG value, ULONGLONG multiple) {
  if (multiple == 0) return value;
  if ((multiple & (multiple - 1)) == 0) return ullCmmqsAlign64(value, multiple);
  return (value + multiple - 1) / multiple * multiple;
}
}  // namespace

// Computes bytes as pitch times padded row count, with e in bits per element, w elements per row,
// n rows, a the pitch multiple in bytes and h the row multiple. With e 32, w 100, a 256, n 50 and
// h 8, a row takes 400 bytes, the pitch is 512, the rows become 56 and the size is 28672.
ULONGLONG ullCmmqsSurfaceSize(ULONG e, ULONG a, ULONG h, ULONGLONG w, ULONG n, ULONGLONG* pitch) {
  // Elements of 15 bits occupy 16 bits of storage, so the pitch has to be computed from 16.
  if (e == 15) e = 16;
  ULONGLONG p = roundUp((e * w + 7) / 8, a);
  if (pitch) *pitch = p;
  return roundUp(n, h) * p;
}

// Wraps a page range in a new span and files it through vCmmqsReturnPages. That call may merge the
// span into a neighbour and delete it, so the pointer must not be used afterwards. False means no
// span was allocated and the range was not added.
bool bCmmqsAddFreePages(CmmqsSurfaceManager* manager, ULONGLONG start, ULONG pages) {
  auto* span = pCmmqsNewObject<CmmqsPageSpan>(manager->header.device, manager->header.heap, kPageSpanKind, nullptr);
  if (!span) return false;
  span->start = start;
  span->page = static_cast<ULONG>(start / CMMQS_PAGE_BYTES);
  span->pages = pages;
  vCmmqsReturnPages(span, manager);
  return true;
}

// First fit over the free list, which is kept in address order, so the lowest suitable range wins.
// The chosen span moves to the used list, and unused pages on either side go back as free spans.
// Null means no free span is long enough once alignment is counted.
CmmqsPageSpan* pCmmqsFindFreePages(CmmqsSurfaceManager* manager, ULONGLONG size, ULONGLONG alignment) {
  // One page is added beyond the rounded-up size, so a request of exactly two pages reserves
  // three. Callers must take the length from span->pages, not from their own size.
  ULONG need = static_cast<ULONG>((size + CMMQS_PAGE_BYTES - 1) / CMMQS_PAGE_BYTES) + 1;
  for (void* e = manager->freePages.first; e; e = CmmqsPageSpanLinks::next(e)) {
    auto* span = static_cast<CmmqsPageSpan*>(e);
    // Pages lost at the front before the first aligned address; the span has to hold these as well
    // as the needed pages.
    ULONG skip = static_cast<ULONG>((ullCmmqsAlign64(span->start, alignment) - span->start) / CMMQS_PAGE_BYTES);
    if (span->pages < skip + need) continue;
    CmmqsPageSpanLinks::Unlink(&manager->freePages, span);
    if (span->pages == need && skip == 0) {
      CmmqsPageSpanLinks::Append(&manager->usedPages, span);
      return span;
    }
    ULONG rest = span->pages - skip - need;
    ULONGLONG start = span->start + ULONGLONG(skip) * CMMQS_PAGE_BYTES;
    // The leading piece is filed while span->start still holds the old start, so this must come
    // before the fields are rewritten. For a 10-page span with skip 1 and need 3, one page returns
    // in front and six return from the fifth page on.
    if (skip) bCmmqsAddFreePages(manager, span->start, skip);
    if (rest) bCmmqsAddFreePages(manager, start + ULONGLONG(need) * CMMQS_PAGE_BYTES, rest);
    span->start = start;
    span->page = static_cast<ULONG>(start / CMMQS_PAGE_BYTES);
    span->pages = need;
    CmmqsPageSpanLinks::Append(&manager->usedPages, span);
    return span;
  }
  return nullptr;
}

// Puts a span on the free list in address order and joins it with adjacent free ranges, so no two
// free spans touch. The span may be deleted in the process, so callers must drop their pointer.
void vCmmqsReturnPages(CmmqsPageSpan* span, CmmqsSurfaceManager* manager) {
  // The used list is searched by identity because a span fresh from bCmmqsAddFreePages is on no
  // list yet, and unlinking it would be wrong.
  for (void* e = manager->usedPages.first; e; e = CmmqsPageSpanLinks::next(e))
    if (e == span) {
      CmmqsPageSpanLinks::Unlink(&manager->usedPages, span);
      break;
    }
  CmmqsList* list = &manager->freePages;
  void* at = list->first;
  while (at && static_cast<CmmqsPageSpan*>(at)->start < span->start) at = CmmqsPageSpanLinks::next(at);
  if (at)
    CmmqsPageSpanLinks::InsertBefore(list, at, span);
  else
    CmmqsPageSpanLinks::Append(list, span);
  auto end = [](const CmmqsPageSpan* s) { return s->start + ULONGLONG(s->pages) * CMMQS_PAGE_BYTES; };
  // Address order means only the direct neighbours can touch this span. The following one is
  // absorbed first, so that when the preceding one then absorbs this span, all three ranges end up
  // as one.
  auto* after = static_cast<CmmqsPageSpan*>(CmmqsPageSpanLinks::next(span));
  if (after && end(span) == after->start) {
    span->pages += after->pages;
    CmmqsPageSpanLinks::Unlink(list, after);
    vCmmqsDeleteObject(after);
  }
  auto* before = static_cast<CmmqsPageSpan*>(CmmqsPageSpanLinks::previous(span));
  if (before && end(before) == span->start) {
    before->pages += span->pages;
    CmmqsPageSpanLinks::Unlink(list, span);
    vCmmqsDeleteObject(span);
  }
}

// Gives 0 when there is no device or chip, or when the engine is neither 0 nor 1, so a positive
// fence then counts as not yet reached.
LONGLONG llCmmqsEngineTimestamp(const CmmqsDevice* device, ULONG engine) {
  return device && device->chip && engine < 2 ? device->chip->completedTimestamps[engine] : 0;
}

namespace {
// Queues a release in ascending fence order; entries with equal fences keep their arrival order.
// bCmmqsRetireDeferred relies on this order to stop early. On null nothing was queued, and the
// caller still owns the block.
CmmqsDeferredEntry* insertDeferred(CmmqsSurfaceManager* manager, const CmmqsMemHandle& block, LONGLONG fence,
                                   ULONG flags) {
  auto* entry = pCmmqsNewObject<CmmqsDeferredEntry>(manager->header.device, manager->header.heap, kDeferredKind, nullptr);
  if (!entry) return nullptr;
  entry->fence = fence;
  entry->releaseFlags = flags;
  entry->block = block;
  void* at = manager->deferred.first;
  while (at && static_cast<CmmqsDeferredEntry*>(at)->fence <= fence) at = CmmqsDeferredLinks::next(at);
  if (at)
    CmmqsDeferredLinks::InsertBefore(&manager->deferred, at, entry);
  else
    CmmqsDeferredLinks::Append(&manager->deferred, entry);
  return entry;
}
}  // namespace

// On true the queue owns the block and will free it, so the caller must not free it as well. On
// false ownership stays with the caller.
bool bCmmqsDeferBlock(CmmqsSurfaceManager* manager, const CmmqsMemHandle& block, LONGLONG fence, ULONG flags) {
  return insertDeferred(manager, block, fence, flags) != nullptr;
}

bool bCmmqsDeferMemoryBlock(CmmqsSurfaceManager* manager, CmmqsMemoryBlock* block, LONGLONG fence, ULONG flags) {
  // The empty handle leaves entry->block.block null, so the release code skips the heap path and
  // destroys only the memory block.
  CmmqsDeferredEntry* entry = insertDeferred(manager, CmmqsMemHandle{}, fence, flags);
  if (entry) entry->memoryBlock = block;
  return entry != nullptr;
}

// Frees queued blocks whose fences the engines have passed, then lets the pools retire against the
// same two timestamps. Returns true if either step released something, which tells a caller short
// of memory that a retry may succeed.
bool bCmmqsRetireDeferred(CmmqsSurfaceManager* manager, ULONG poolClassMask) {
  if (!manager) return false;
  CmmqsDevice* device = manager->header.device;
  LONGLONG a = llCmmqsEngineTimestamp(device, 0);
  LONGLONG b = llCmmqsEngineTimestamp(device, 1);
  bool released = false;
  // A cursor is used because the loop unlinks and deletes the current entry; reading the next link
  // from it afterwards would touch freed memory.
  CmmqsListCursor cursor{};
  for (void* e = CmmqsDeferredLinks::Begin(&cursor, &manager->deferred); e; e = CmmqsDeferredLinks::Step(&cursor)) {
    auto* entry = static_cast<CmmqsDeferredEntry*>(e);
    ULONG which = entry->releaseFlags & (CMMQS_DEFER_FIRST | CMMQS_DEFER_SECOND);
    bool passedA = a >= entry->fence, passedB = b >= entry->fence;
    // One flag alone waits for that engine only. With both flags or neither, both engines must
    // have reached the fence.
    bool passed = which == CMMQS_DEFER_FIRST ? passedA : which == CMMQS_DEFER_SECOND ? passedB : passedA && passedB;
    if (!passed) {
      // Fences ascend, so once neither engine has reached this one, no later entry can be ready.
      // If one engine has, later entries may depend on that one: with a = 7 and b = 4, an entry at
      // fence 5 waiting on the second engine is skipped, and one at fence 6 waiting on the first
      // is still freed.
      if (!passedA && !passedB) break;
      continue;
    }
    CmmqsDeferredLinks::Unlink(&manager->deferred, entry);
    if (entry->block.block) vCmmqsHeapFreeBlock(&entry->block);
    if (entry->memoryBlock) vCmmqsDestroyMemoryBlock(manager, entry->memoryBlock);
    vCmmqsDeleteObject(entry);
    released = true;
  }
  CmmqsDeferredLinks::End(&cursor);
  if (device && device->memoryManager && bCmmqsRetirePools(device->memoryManager, poolClassMask, a, b)) released = true;
  return released;
}

// Folds related pools into one group number: 8 counts with 2, and 7 with 6. Ids not listed give 0.
ULONG ulCmmqsPoolGroup(ULONG poolId) {
  switch (poolId) {
    case 2: case 8: return 2;
    case 3: return 3;
    case 4: return 4;
    case 6: case 7: return 6;
    default: return 0;
  }
}

ULONG ulCmmqsPoolOfHeap(const CmmqsHeap* heap) {
  return heap && heap->pool ? heap->pool->id : CMMQS_POOL_NONE;
}

// Sums surface sizes over the surface lists of all clients in the device's table. The match is on
// the exact pool id, not on the group from ulCmmqsPoolGroup, so pools 2 and 8 are totalled
// separately.
ULONGLONG ullCmmqsSurfMgrPoolSurfaceBytes(const CmmqsSurfaceManager* manager, ULONG poolId) {
  const CmmqsDevice* device = manager ? manager->header.device : nullptr;
  if (!device || !device->clientTable) return 0;
  ULONGLONG total = 0;
  for (void* c = device->clientTable->list.first; c; c = CmmqsClientLinks::next(c))
    for (void* e = static_cast<CmmqsClient*>(c)->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
      auto* s = static_cast<CmmqsSurface*>(e);
      ULONG mapping = (s->flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT;
      // A surface counts if its mapping is 1 or 5 or it is explicitly marked as counted, and only
      // while it has a main block, since otherwise it occupies nothing in the pool.
      if ((mapping == 1 || mapping == 5 || s->counted) && s->main.block && ulCmmqsPoolOfHeap(s->main.heap) == poolId)
        total += s->size;
    }
  return total;
}

// Returns the handle of the first surface whose CPU range contains the address, or 0 if none does;
// 0 is never a valid handle.
ULONG ulCmmqsFindSurfaceByAddress(CmmqsSurfaceManager* manager, ULONG address) {
  CmmqsDevice* device = manager ? manager->header.device : nullptr;
  if (!device || !device->clientTable) return 0;
  for (void* c = device->clientTable->list.first; c; c = CmmqsClientLinks::next(c))
    for (void* e = static_cast<CmmqsClient*>(c)->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
      auto* s = static_cast<CmmqsSurface*>(e);
      // Subtracting the base, rather than adding the size to it, keeps the test right for ranges
      // near the top of the address space. The end is exclusive.
      if (s->cpuAddress && address >= s->cpuAddress && address - s->cpuAddress < s->size) return s->handle;
    }
  return 0;
}

// Checks whether a pointer is a surface currently in the handle table. The pointer is only
// compared, never dereferenced, so it may be stale; a pooled object that has since been reused at
// that address does match, though. The cost is a scan of the whole table.
CmmqsSurface* pCmmqsKnownSurface(const CmmqsDevice* device, const void* object) {
  CmmqsSurfaceManager* manager = device ? device->surfaceManager : nullptr;
  if (!manager || !object) return nullptr;
  // Slot 0 is skipped because handle 0 stands for no surface.
  for (ULONG h = 1; h < manager->surfaces.slotCount; ++h)
    if (manager->surfaces.slots[h] == object) return static_cast<CmmqsSurface*>(manager->surfaces.slots[h]);
  return nullptr;
}

// Walks the surfaces of the context's client: those marked per-context are released outright,
// while the others stay alive but are unpinned and evicted. Aliases are passed over. The cursor
// allows the current surface to leave the list during the walk.
void vCmmqsReleaseContextSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context) {
  CmmqsClient* client = pCmmqsContextClient(context);
  if (!manager || !client) return;
  CmmqsListCursor cursor{};
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &client->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor)) {
    auto* s = static_cast<CmmqsSurface*>(e);
    if (s->stateByte & CMMQS_STATE_ALIAS) continue;
    if (s->poolByte & CMMQS_POOLBYTE_PER_CONTEXT) {
      vCmmqsSurfMgrReleaseSurface(manager, context, s);
    } else {
      s->poolByte &= ~CMMQS_POOLBYTE_PINNED;
      bCmmqsSurfMgrEvictSurface(manager, context, client, s, 0);
    }
  }
  CmmqsSurfaceLinks::End(&cursor);
}

// Unlike vCmmqsReleaseContextSurfaces, this releases nothing and leaves the pinned bit as it is;
// surfaces only lose their place in memory.
void vCmmqsEvictContextSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context) {
  CmmqsClient* client = pCmmqsContextClient(context);
  if (!manager || !client) return;
  CmmqsListCursor cursor{};
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &client->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor)) {
    auto* s = static_cast<CmmqsSurface*>(e);
    // Aliases go with the surface they stand for; a surface without backing has nothing to move.
    if ((s->stateByte & CMMQS_STATE_ALIAS) || !s->main.block) continue;
    g_CmmqsSurfaceManagerOps.evictSurface(manager, context, client, s, 0);
  }
  CmmqsSurfaceLinks::End(&cursor);
}

namespace {

// Heap base plus block offset, or 0 when the surface has no backing or sits in one of the two
// system pools.
ULONGLONG engineAddress(const CmmqsSurface* s) {
  if (!s->main.heap || !s->main.block) return 0;
  const ULONG pool = ulCmmqsPoolOfHeap(s->main.heap);
  if (pool == CMMQS_POOL_SYSTEM_USWC || pool == CMMQS_POOL_SYSTEM_CACHEABLE) return 0;
  return s->main.heap->gpuAddress + s->main.block->offset;
}

// Packs x into the high half and y into the low half, so (3, 5) becomes 0x00030005. The mask stops
// a negative y from overwriting x with its sign bits.
ULONG packedCorner(const LONG* r) { return static_cast<ULONG>(r[0]) << 16 | (static_cast<ULONG>(r[1]) & 0xFFFF); }

}  // namespace

// Describes a surface-to-surface copy and passes it to the chip. Returns 1 without calling the
// chip if an argument, the device or the chip is missing; otherwise the chip call's result.
// Rectangles are left, top, right, bottom.
ULONG ulCmmqsHandSurfacePairToEngine(const LONG sr[4], CmmqsSurface* source, const LONG tr[4], CmmqsSurface* target,
                                     CmmqsSurfaceManager* manager) {
  CmmqsDevice* device = manager ? manager->header.device : nullptr;
  if (!sr || !tr || !source || !target || !device || !device->chip) return 1;
  CmmqsChipFill copy{};
  copy.source = engineAddress(source);
  copy.destination = engineAddress(target);
  // The smaller of the two sizes bounds the copy, so it exceeds neither surface.
  copy.bytes = source->size < target->size ? source->size : target->size;
  copy.bitsPerPixel = source->bitsPerElement;
  copy.pitch = static_cast<ULONG>(target->pitch);
  copy.height = target->height;
  copy.sourcePitch = static_cast<ULONG>(source->pitch);
  copy.sourceLocation = source->tileMode;
  copy.locationCode = target->tileMode;
  copy.words[0] = packedCorner(sr);
  copy.words[1] = packedCorner(tr);
  // The extent comes from the source rectangle alone, so the target supplies just its top-left
  // corner and no scaling is expressed. A 640 by 480 source packs to 0x028001E0.
  copy.words[2] = static_cast<ULONG>(sr[2] - sr[0]) << 16 | (static_cast<ULONG>(sr[3] - sr[1]) & 0xFFFF);
  return static_cast<ULONG>(ulCmmqsChipCall(device->chip, kChipCopySurface, reinterpret_cast<ULONG_PTR>(&copy)));
}

// Fill counterpart of the copy above, with the same early result of 1 for missing arguments. The
// words sit differently here: the value comes first, then the corner, then the extent.
ULONG ulCmmqsHandSurfaceToEngine(const LONG rectangle[4], CmmqsSurface* surface, ULONG kind, ULONG value,
                                 CmmqsSurfaceManager* manager) {
  CmmqsDevice* device = manager ? manager->header.device : nullptr;
  if (!rectangle || !surface || !device || !device->chip) return 1;
  const LONG left = rectangle[0], top = rectangle[1], right = rectangle[2], bottom = rectangle[3];
  CmmqsChipFill fill{};
  // A surface without backing or in a system pool leaves the destination at 0, and the chip is
  // still called, so the chip side has to handle that case.
  if (surface->main.heap && surface->main.block) {
    const ULONG pool = ulCmmqsPoolOfHeap(surface->main.heap);
    if (pool != CMMQS_POOL_SYSTEM_USWC && pool != CMMQS_POOL_SYSTEM_CACHEABLE)
      fill.destination = surface->main.heap->gpuAddress + surface->main.block->offset;
  }
  fill.bytes = surface->size;
  fill.bitsPerPixel = surface->bitsPerElement;
  fill.value = value;
  fill.pitch = static_cast<ULONG>(surface->pitch);
  fill.height = surface->height;
  fill.colourFormat = kind;
  fill.words[0] = value;
  fill.words[1] = static_cast<ULONG>(left) << 16 | (static_cast<ULONG>(top) & 0xFFFF);
  fill.words[2] = static_cast<ULONG>(right - left) << 16 | (static_cast<ULONG>(bottom - top) & 0xFFFF);
  return static_cast<ULONG>(ulCmmqsChipCall(device->chip, kChipFillSurface, reinterpret_cast<ULONG_PTR>(&fill)));
}
