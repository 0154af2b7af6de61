// Surface objects and their placement in the pools: retries that free memory, creation,
// release, eviction, engine copies of linear buffers and compression-tag ranges.
#include <cstring>

#include "cmmqs_binding.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_surface_manager.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG bit(ULONG poolId) { return 1u << poolId; }
// Pool bits the retire step may be asked about: 0x76F leaves out bits 4 and 7, so a placement mask
// holding only those asks it for nothing.
constexpr ULONG kRetireMask = 0x76F;
// A single one of these bits refuses a linear buffer outright, even when the mask also names pools
// that could serve it.
constexpr ULONG kNoCopyMask = 0xB1 | 0x700;
constexpr ULONG kSystemPageMask = bit(CMMQS_POOL_GART_USWC) | bit(CMMQS_POOL_GART_CACHEABLE);

bool isLinear(ULONG flags) { return (flags & CMMQS_SURF_TYPE_MASK) == CMMQS_SURF_TYPE_LINEAR; }

// Undoes a partly finished allocation. Slots without a block are skipped, so it can be called
// after any step as long as unused slots are empty.
void freeBacking(CmmqsMemHandle handles[4]) {
  for (ULONG i = 0; i < 4; ++i)
    if (handles[i].block) vCmmqsHeapFreeBlock(&handles[i]);
}

// A surface's first address value: the heap's CPU address plus the block offset.
ULONG cpuAddressOf(const CmmqsMemHandle& h) {
  // 0 stands for no CPU address. The heap's own address is tested too, otherwise a heap the
  // processor cannot reach would answer the bare block offset as if it were an address.
  if (!h.heap || !h.block || !h.heap->cpuAddress) return 0;
  return h.heap->cpuAddress + static_cast<ULONG>(h.block->offset);
}

CmmqsQueueServer* serverOf(CmmqsMemoryManager* manager) {
  return manager->device ? manager->device->queueServer : nullptr;
}

}  // namespace

// The first row whose pool is in the mask decides, so the order of the table is the priority and
// not the bit order: a mask of Frame Buffer and AGP answers 10, never 11. A mask with none of
// these pools, 0 included, answers 13.
ULONG ulCmmqsNoMemoryStatus(ULONG poolMask) {
  struct Row {
    ULONG pool, status;
  } const order[] = {{CMMQS_POOL_FRAME_BUFFER, 10},     {CMMQS_POOL_INVISIBLE_FRAME_BUFFER, 19},
                     {CMMQS_POOL_AGP, 11},              {CMMQS_POOL_PCI_GART, 12},
                     {CMMQS_POOL_GART_USWC, 20},        {CMMQS_POOL_GART_CACHEABLE, 21},
                     {CMMQS_POOL_SHARED_GART_CACHEABLE, 22}, {CMMQS_POOL_SHARED_GART_USWC, 23}};
  for (const Row& r : order)
    if (poolMask & bit(r.pool)) return r.status;
  return 13;
}

// The class follows the pool that was really used. The requested class survives only where two
// classes share a pool: a class 2 request that landed in GART USWC becomes 7, while in PCI GART a
// class 8 request stays 8 and any other becomes 3. Unlisted pools give 0.
ULONG ulCmmqsPoolClassFor(ULONG poolId, ULONG requested) {
  switch (poolId) {
    case CMMQS_POOL_AGP: return requested == 7 ? 7 : 2;
    case CMMQS_POOL_FRAME_BUFFER: return 1;
    case CMMQS_POOL_INVISIBLE_FRAME_BUFFER: return 6;
    case CMMQS_POOL_GART_USWC: return 7;
    case CMMQS_POOL_SHARED_GART_USWC: return 11;
    case CMMQS_POOL_PCI_GART: return requested == 8 ? 8 : 3;
    case CMMQS_POOL_GART_CACHEABLE: return requested == 9 ? 9 : 8;
    case CMMQS_POOL_SHARED_GART_CACHEABLE: return 10;
    case CMMQS_POOL_NON_PAGEABLE: return 4;
    case CMMQS_POOL_PAGEABLE: return 5;
    default: return 0;
  }
}

// All or nothing: slot 0 takes the main block and slot 1 + e the copy for engine e, which stays
// empty when that engine is absent. On false every block taken here has been given back.
bool bCmmqsAllocWithEngineCopies(CmmqsAlignment alignment, CmmqsMemoryManager* manager, ULONG poolMask,
                                 ULONGLONG size, const CmmqsAddressRange* window, CmmqsMemHandle handles[4]) {
  for (ULONG i = 0; i < 4; ++i) handles[i] = CmmqsMemHandle{};
  if (poolMask & kNoCopyMask) return false;
  // One system-page pool in the mask is enough for page rounding, wherever the block ends up: 5000
  // bytes become 8192 with an alignment of at least 4096. The copies use the rounded size too,
  // while the caller's record keeps 5000.
  if (poolMask & kSystemPageMask) {
    size = ullCmmqsAlign64(size, CMMQS_PAGE_BYTES);
    if (alignment.alignment < CMMQS_PAGE_BYTES) alignment.alignment = CMMQS_PAGE_BYTES;
  }
  pCmmqsPoolAllocByMask(manager, poolMask, size, alignment, window, &handles[0], false);
  if (!handles[0].block) return false;
  ULONG pool = ulCmmqsPoolOfHeap(handles[0].heap);
  // A block in either frame-buffer pool needs no copies, so slots 1 to 3 stay empty.
  if (pool == CMMQS_POOL_FRAME_BUFFER || pool == CMMQS_POOL_INVISIBLE_FRAME_BUFFER) return true;
  ULONG copyPool = pool == CMMQS_POOL_GART_USWC        ? CMMQS_POOL_SYSTEM_USWC
                   : pool == CMMQS_POOL_GART_CACHEABLE ? CMMQS_POOL_SYSTEM_CACHEABLE
                                                       : CMMQS_POOL_NONE;
  // Only the two system-page pools have a matching copy pool. A block from elsewhere goes back,
  // and the caller sees the same false as for a lack of room.
  if (copyPool == CMMQS_POOL_NONE) {
    freeBacking(handles);
    return false;
  }
  CmmqsQueueServer* server = serverOf(manager);
  // Without a queue server no copy is made and the allocation still succeeds with the main block
  // alone.
  for (ULONG e = 0; server && e < CMMQS_ENGINE_COPIES; ++e) {
    if (!server->engines[e]) continue;
    if (!pCmmqsAllocEngineCopy(manager, copyPool, size, alignment, &handles[1 + e]) || !handles[1 + e].block) {
      freeBacking(handles);
      return false;
    }
  }
  return true;
}

// Builds the surface around backing that was already allocated. On null the handles still belong
// to the caller, who must free them; on success the surface holds them, and releasing it frees
// them unless it is a view. The record member is not filled here.
CmmqsSurface* CDECLCALL pCmmqsSurfMgrCreateSurface(CmmqsSurfaceManager* manager, CmmqsClient* client, ULONG handleHint,
                                                  ULONG cpuAddress, const CmmqsMemHandle* backing,
                                                  const CmmqsCreationRecord* record) {
  CmmqsSurface* s = pCmmqsTakeSurfaceObject(manager);
  if (!s) return nullptr;
  ULONG pool = ulCmmqsPoolOfHeap(backing[0].heap);
  ULONG requestedClass = record->flags & CMMQS_SURF_POOL_CLASS_MASK;
  ULONG flags = (record->flags & ~CMMQS_SURF_POOL_CLASS_MASK) | ulCmmqsPoolClassFor(pool, requestedClass);
  // A frame-buffer surface without a mapping class gets class 3, that is 0x30 in the flags word.
  // Other pools keep a mapping class of 0.
  if ((pool == CMMQS_POOL_FRAME_BUFFER || pool == CMMQS_POOL_INVISIBLE_FRAME_BUFFER) &&
      !(flags & CMMQS_SURF_MAPPING_MASK))
    flags |= 3u << CMMQS_SURF_MAPPING_SHIFT;
  if ((flags & CMMQS_SURF_TYPE_MASK) == CMMQS_SURF_TYPE_PRIMARY) {
    flags |= CMMQS_SURF_PRIMARY;
    if (record->bitsPerElement == 16) flags |= CMMQS_SURF_PRIMARY16;
  }
  s->flags = flags;
  s->poolId = pool;
  s->main = backing[0];
  for (ULONG i = 0; i < CMMQS_ENGINE_COPIES; ++i) s->copies[i] = backing[1 + i];
  // The placement word is split into its low three bytes: 0x100201 gives pool byte 0x01, state
  // byte 0x02 and extra byte 0x10. Bit 20, read as the engine flag during placement, therefore
  // ends up as bit 4 of the extra byte.
  s->poolByte = static_cast<BYTE>(record->placementFlags);
  s->stateByte = static_cast<BYTE>(record->placementFlags >> 8);
  s->extraByte = static_cast<BYTE>(record->placementFlags >> 16);
  s->size = record->size;
  s->alignment = record->alignment;
  s->bitsPerElement = record->bitsPerElement;
  s->pitch = record->pitch;
  // The pitch is in bytes: 4096 at 32 bits per element gives 1024 elements. Below 8 bits, 0
  // included, the pitch is counted in units of 4 bytes, which also keeps the division away from
  // zero.
  s->pitchElements = record->bitsPerElement >= 8 ? static_cast<ULONG>(record->pitch * 8 / record->bitsPerElement)
                                                 : static_cast<ULONG>(record->pitch / 4);
  s->width = record->width;
  s->height = record->height;
  s->tileMode = record->tileMode;
  s->formatIndex = record->formatIndex;
  (void)handleHint;
  // Types 3 and 5 and kind-7 clients get no CPU address; the heap views of the other types are
  // the process bindings' work, so they see the heap's own address.
  s->cpuAddress = client->type == 3 || client->type == 5 || client->kind == 7 ? 0 : cpuAddress;
  s->secondAddress = backing[0].block ? ullCmmqsBlockGpuAddress(backing[0].block, backing[0].heap) : 0;
  s->client = client;
  CmmqsSurfaceLinks::Append(&client->surfaces, s);
  // The usage word holds the client's subkind in bits 12-15 and the surface type below: subkind 2
  // with type 0x500 gives 0x2005. A view must not write it, since the block carries the tag of the
  // shared surface.
  if (!(s->poolByte & CMMQS_POOLBYTE_VIEW) && backing[0].block)
    backing[0].block->usage = ((client->subkind & 0xF) << 12) | ((flags & CMMQS_SURF_TYPE_MASK) >> 8);
  ULONG mapping = (flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT;
  // The counted mark is kept on the surface so that the count is taken back exactly once, even if
  // the mapping class in its flags has changed by then.
  if (mapping == 2 || mapping == 6) {
    manager->countedSurfaces++;
    s->counted = 1;
  }
  return s;
}

// The view gets plain copies of the shared surface's handles and owns none of them. The use count
// on the shared surface and the handle kept in the view's record are all that tie the two
// together.
CmmqsSurface* pCmmqsBindSharedSurface(const CmmqsCreationRecord* request, CmmqsSurface* shared, CmmqsClient* client,
                                      bool allowEviction, CmmqsContext* context, ULONG* status) {
  ULONG ignored = 0;
  if (!status) status = &ignored;
  // A view takes no memory of its own, so there is nothing for eviction to make room for.
  (void)allowEviction;
  CmmqsSurfaceManager* m = context && context->device ? context->device->surfaceManager : nullptr;
  if (!request || !client || !m) {
    *status = CMMQS_BAD_REQUEST;
    return nullptr;
  }
  // Only a live, backed surface of this manager can be shared; a view of a view would outlive
  // the backing it stands on.
  if (!shared || pvCmmqsHandleLookup(&m->surfaces, shared->handle) != shared || !shared->main.block ||
      (shared->flags & CMMQS_SURF_RELEASED) || (shared->poolByte & CMMQS_POOLBYTE_VIEW) ||
      (shared->stateByte & CMMQS_STATE_ALIAS)) {
    *status = CMMQS_NO_SURFACE;
    return nullptr;
  }
  CmmqsCreationRecord record = *request;
  // This handle is the link back: releasing, detaching and moving all find the pair by comparing
  // it with the shared surface's handle.
  record.handleHint = shared->handle;
  record.placementFlags |= CMMQS_POOLBYTE_VIEW;
  CmmqsMemHandle backing[4] = {shared->main};
  for (ULONG i = 0; i < CMMQS_ENGINE_COPIES; ++i) backing[1 + i] = shared->copies[i];
  CmmqsSurface* view = pCmmqsSurfMgrCreateSurface(m, client, shared->handle, cpuAddressOf(shared->main), backing, &record);
  if (!view) {
    *status = CMMQS_COMMIT_OR_BLOCK_FAILED;
    return nullptr;
  }
  // Creation does not store the record, and without it the view's release could not find the
  // shared surface to give up its use.
  view->record = record;
  // Counted only once the view exists, so a failed creation leaves the count as it was.
  shared->viewUses++;
  *status = CMMQS_OK;
  return view;
}

// A shared surface that goes while views still stand on it leaves them released, so that none
// keeps a handle to the freed backing.
static void detachViews(CmmqsSurfaceManager* m, CmmqsSurface* shared) {
  auto detach = [&](CmmqsClient* client) {
    for (void* e = client->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
      auto* v = static_cast<CmmqsSurface*>(e);
      // Only views of this very surface match; other views and ordinary surfaces in the list are
      // left alone.
      if (v == shared || !(v->poolByte & CMMQS_POOLBYTE_VIEW) || v->record.handleHint != shared->handle) continue;
      v->main = CmmqsMemHandle{};
      for (CmmqsMemHandle& copy : v->copies) copy = CmmqsMemHandle{};
      v->cpuAddress = 0;
      v->secondAddress = 0;
      // The view stays in its client's list with its handle. The mark makes a later release of its
      // backing return at once, so it neither frees a block nor counts down a use.
      v->flags |= CMMQS_SURF_RELEASED;
    }
  };
  if (m->ownClient) detach(m->ownClient);
  CmmqsClientTable* table = m->header.device ? m->header.device->clientTable : nullptr;
  for (void* c = table ? table->list.first : nullptr; c; c = CmmqsClientLinks::next(c)) detach(static_cast<CmmqsClient*>(c));
  shared->viewUses = 0;
}

// Gives up the backing but keeps the surface object, its handle and its place in the client's
// list. The released mark is tested here but not set; a caller that keeps the object, as eviction
// does, sets it afterwards.
void vCmmqsReleaseSurfaceBacking(CmmqsSurfaceManager* manager, CmmqsSurface* surface, CmmqsClient*,
                                 CmmqsContext* context) {
  if (surface->flags & CMMQS_SURF_RELEASED) return;
  if (surface->poolByte & CMMQS_POOLBYTE_VIEW) {
    // The backing is the shared surface's: the view only gives up its use of it.
    surface->main = CmmqsMemHandle{};
    for (CmmqsMemHandle& copy : surface->copies) copy = CmmqsMemHandle{};
    surface->cpuAddress = 0;
    surface->secondAddress = 0;
    // The shared surface is looked up by handle, because it may have gone before this view. A
    // missing one, another view or a count already at 0 ends the work here.
    auto* shared = manager ? static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&manager->surfaces, surface->record.handleHint))
                           : nullptr;
    if (!shared || shared == surface || (shared->poolByte & CMMQS_POOLBYTE_VIEW) || !shared->viewUses) return;
    // The last view takes the shared surface with it, object and handle included. The count is
    // already 0 at that point, so the nested release does not go looking for views to detach.
    if (--shared->viewUses == 0)
      static_cast<const CmmqsSurfaceManagerOps*>(manager->header.ops)->releaseSurface(manager, context, shared);
    return;
  }
  // Views must lose their handles before the blocks are freed below, or they would point into
  // memory the heap can hand out again.
  if (surface->viewUses && manager) detachViews(manager, surface);
  // No head may keep scanning out memory that goes back to its heap.
  if (surface->main.block && manager && manager->header.device && manager->header.device->displaySurface)
    vCmmqsStopShowingSurface(manager, manager->header.device->displaySurface, surface);
  if (surface->main.block) vCmmqsHeapFreeBlock(&surface->main);
  for (CmmqsMemHandle& copy : surface->copies)
    if (copy.block) vCmmqsHeapFreeBlock(&copy);
  vCmmqsDropSurfaceMetadata(surface);
  surface->main = CmmqsMemHandle{};
  surface->cpuAddress = 0;
  surface->secondAddress = 0;
}

// Ends a surface completely. The object is returned last because the steps before it still read
// its flags, blocks and handle; detaching views, for one, matches them by that handle. The pointer
// is dead afterwards.
void CDECLCALL vCmmqsSurfMgrReleaseSurface(CmmqsSurfaceManager* manager, CmmqsContext* context, CmmqsSurface* surface) {
  CmmqsClient* client = surface->client;
  if (client) CmmqsSurfaceLinks::Unlink(&client->surfaces, surface);
  ULONG mapping = (surface->flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT;
  // Both counters are tested before they are lowered, so they stop at 0 and do not wrap.
  if (mapping == 5 && manager->letGoCount) manager->letGoCount--;
  if (surface->counted && manager->countedSurfaces) manager->countedSurfaces--;
  // A reserved primary's handle left in the context would be taken for the next surface there.
  if (context && surface->handle && context->values[4] == surface->handle) context->values[4] = 0;
  vCmmqsReleaseSurfaceBacking(manager, surface, client, context);
  vCmmqsReturnSurfaceObject(manager, surface);
}

namespace {

constexpr ULONG kMoveMask = 0x269;  // AGP, GART USWC, PCI GART, GART Cacheable, Pageable
// Placement falls back on releasing the surfaces of type-5 clients only when the mask names at
// least one of these pools.
constexpr ULONG kEvictOnDemandMask = bit(CMMQS_POOL_AGP) | bit(CMMQS_POOL_FRAME_BUFFER) | bit(CMMQS_POOL_GART_USWC);

ULONG mappingOf(ULONG flags) { return (flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT; }

// The surface must have a main block; callers test for it first.
ULONGLONG gpuStart(const CmmqsSurface* s) { return ullCmmqsBlockGpuAddress(s->main.block, s->main.heap); }

// Every client with surfaces: the manager's own first, then the client table's in order.
template <typename Visit>
void eachClient(CmmqsSurfaceManager* m, Visit visit) {
  if (m->ownClient) visit(m->ownClient);
  CmmqsClientTable* table = m->header.device->clientTable;
  for (void* c = table ? table->list.first : nullptr; c; c = CmmqsClientLinks::next(c)) visit(static_cast<CmmqsClient*>(c));
}

template <typename Visit>
void eachSurfaceOf(CmmqsClient* client, Visit visit) {
  // Visitors may unlink the surface they are handed, as alias removal and release do, so they are
  // driven through a cursor. Walks in this file that unlink nothing follow the next links
  // directly.
  CmmqsListCursor cursor{};
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &client->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor))
    visit(static_cast<CmmqsSurface*>(e));
  CmmqsSurfaceLinks::End(&cursor);
}

bool fencePassed(const CmmqsDevice* device, const CmmqsSurface* s) {
  // Only engine 0's timestamp is compared. The comparison is unsigned, so a surface whose fence is
  // 0 passes at any time.
  return static_cast<ULONGLONG>(llCmmqsEngineTimestamp(device, 0)) >= s->releaseFence;
}

// Must run while the mapping class is still in the flags, since class 5 is recognised there.
// Clearing the counted mark keeps a later release of the same surface from lowering the count a
// second time.
void dropCounts(CmmqsSurfaceManager* m, CmmqsSurface* s) {
  if (mappingOf(s->flags) == 5 && m->letGoCount) m->letGoCount--;
  if (s->counted && m->countedSurfaces) m->countedSurfaces--;
  s->counted = 0;
}

// Installs new backing for a surface in place of its old one, with the old contents copied over.
void installBacking(CmmqsSurface* s, CmmqsMemHandle fresh, void* to) {
  BYTE* from = s->main.heap->cpuAddress ? pCmmqsBlockCpuAddress(s->main.heap, s->main.block) : nullptr;
  // Memory the processor cannot reach has nothing to copy through.
  if (from && to && fresh.heap->cpuAddress) g_pfnCmmqsBlockCopy(to, from, static_cast<size_t>(s->size));
  // The contents and the usage word are taken from the old block before the next line frees it.
  fresh.block->usage = s->main.block->usage;
  vCmmqsHeapFreeBlock(&s->main);
  s->main = fresh;
  s->poolId = ulCmmqsPoolOfHeap(fresh.heap);
  // The class comes from the creation record and not from the current flags, which an earlier move
  // may have changed. A class 9 surface moved to AGP becomes class 2, yet returns to class 9 when
  // it later lands in GART Cacheable.
  ULONG requested = s->record.flags & CMMQS_SURF_POOL_CLASS_MASK;
  s->flags = (s->flags & ~CMMQS_SURF_POOL_CLASS_MASK) | ulCmmqsPoolClassFor(s->poolId, requested);
  s->secondAddress = ullCmmqsBlockGpuAddress(fresh.block, fresh.heap);
  // A surface that was created without a CPU address stays without one after the move.
  if (s->cpuAddress) s->cpuAddress = cpuAddressOf(fresh);
}

// The views of a moved shared surface stand on its new backing.
void followBacking(CmmqsSurfaceManager* m, const CmmqsSurface* shared) {
  eachClient(m, [&](CmmqsClient* client) {
    for (void* e = client->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
      auto* v = static_cast<CmmqsSurface*>(e);
      if (v == shared || !(v->poolByte & CMMQS_POOLBYTE_VIEW) || v->record.handleHint != shared->handle) continue;
      v->main = shared->main;
      for (ULONG i = 0; i < CMMQS_ENGINE_COPIES; ++i) v->copies[i] = shared->copies[i];
      v->poolId = shared->poolId;
      // Only the pool class follows the shared surface; the view keeps its own type, mapping class
      // and other flags.
      v->flags = (v->flags & ~CMMQS_SURF_POOL_CLASS_MASK) | (shared->flags & CMMQS_SURF_POOL_CLASS_MASK);
      v->secondAddress = shared->secondAddress;
      if (v->cpuAddress) v->cpuAddress = cpuAddressOf(shared->main);
    }
  });
}

// Installing new backing replaces the main block alone, so a linear surface, which may also hold
// engine copies, is not moved.
bool movable(const CmmqsSurface* s) { return !isLinear(s->flags) && s->main.block; }

// New backing for a surface from the mask, the old contents copied over; false leaves it as it was.
bool moveBacking(CmmqsSurfaceManager* m, CmmqsSurface* s, ULONG mask, const CmmqsAddressRange* window) {
  if (!movable(s)) return false;
  CmmqsMemoryManager* mm = m->header.device->memoryManager;
  CmmqsMemHandle fresh{};
  // The new block is taken while the old one is still held, so a move inside one pool needs room
  // for both at once.
  void* to = pCmmqsPoolAllocByMask(mm, mask, s->size, s->alignment, window, &fresh, false);
  if (!fresh.block) return false;
  installBacking(s, fresh, to);
  if (s->viewUses) followBacking(m, s);
  return true;
}

}  // namespace

ULONGLONG ullCmmqsMoveSurface(CmmqsSurface* surface, ULONG poolMask, CmmqsSurfaceManager* manager, CmmqsContext*,
                              const CmmqsAddressRange* window, ULONG) {
  if (!surface || !manager || !moveBacking(manager, surface, poolMask, window)) return 0;
  // 0 is also the answer for a move that worked but ended in a heap without a CPU address, so 0
  // alone does not prove failure.
  return cpuAddressOf(surface->main);
}

// One pool's placement, through the manager so that the pool's own placement rules (sub-heaps,
// growth) hold as for any other surface.
ULONGLONG ullCmmqsMoveSurfaceToPool(CmmqsSurface* surface, ULONG poolId, CmmqsSurfaceManager* manager) {
  if (!surface || !manager || poolId >= CMMQS_POOL_TAG_SPACE) return 0;
  return ullCmmqsMoveSurface(surface, bit(poolId), manager, nullptr, nullptr, 0);
}

bool bCmmqsChangeSurfaceClass(CmmqsSurfaceManager* manager, CmmqsSurface* surface, CmmqsClient* client, CmmqsContext*,
                              ULONG newClass) {
  if (!manager || !surface) return false;
  ULONG c = newClass ? newClass : 1;
  // A larger number would spill out of the four class bits into the mapping class.
  if (c > CMMQS_SURF_POOL_CLASS_MASK) return false;
  const CmmqsDevice* device = manager->header.device;
  ULONG from = ulCmmqsPoolMaskEntry(device, surface->flags & CMMQS_SURF_POOL_CLASS_MASK);
  ULONG to = ulCmmqsPoolMaskEntry(device, c);
  ULONG requested = surface->record.flags;
  // Written before the move because installing the backing reads the wanted class from the record.
  // A failed move puts the old value back.
  surface->record.flags = (requested & ~CMMQS_SURF_POOL_CLASS_MASK) | c;
  if (from != to) {
    // A class without pools of its own goes to the Frame Buffer, placed as class 1 would be.
    ULONG mask = 0;
    ULONG flags = (surface->flags & ~CMMQS_SURF_POOL_CLASS_MASK) | (to ? c : 1);
    // Without a client the pools are chosen as for display 1.
    LONG display = static_cast<LONG>(client ? client->displayIndex : 1);
    if (ulCmmqsPoolMask(device, flags, display, &mask) != CMMQS_OK ||
        !moveBacking(manager, surface, mask, nullptr)) {
      surface->record.flags = requested;
      return false;
    }
    // The process records named the old backing; they are made again on the next use.
    vCmmqsForgetSurfaceMappings(manager, surface);
    surface->processMapping = 0;
  } else {
    // The old and new class share the same pools, so the backing stays and only the class bits are
    // worked out again for the pool in use.
    surface->flags = (surface->flags & ~CMMQS_SURF_POOL_CLASS_MASK) | ulCmmqsPoolClassFor(surface->poolId, c);
  }
  // Eviction sets this mark when it moves a surface; once a class has been set, with or without a
  // move, it no longer applies.
  surface->flags &= ~CMMQS_SURF_MOVED;
  return true;
}

bool bCmmqsEvictAliases(CmmqsSurfaceManager* manager, CmmqsContext*, ULONG handle) {
  // Handle 0 is refused because it would match every alias whose partner handle is 0.
  if (!manager || !handle) return false;
  eachClient(manager, [&](CmmqsClient* client) {
    eachSurfaceOf(client, [&](CmmqsSurface* s) {
      if (!(s->stateByte & CMMQS_STATE_ALIAS) || s->partnerHandle != handle) return;
      // Only the alias object goes, through the cursor walk that allows unlinking; no backing is
      // freed here.
      CmmqsSurfaceLinks::Unlink(&client->surfaces, s);
      vCmmqsReturnSurfaceObject(manager, s);
    });
  });
  return true;
}

namespace {

constexpr ULONG kClientTellsQueueMappings = 0x40000;
constexpr ULONG kQueueMappingInUse = 4;
constexpr ULONG kQueueMappingEvicted = 8;

// An answer of 1 has three outcomes: the object is gone, the surface was moved with its contents,
// or it lives on without backing and marked released. A caller must not touch the surface after 1
// unless it knows which one happened. 0 means the surface keeps its backing.
BYTE evictSurface(CmmqsSurfaceManager* manager, CmmqsContext* context, CmmqsClient* client, CmmqsSurface* surface,
                  ULONG target) {
  if (surface->poolByte & CMMQS_POOLBYTE_PINNED) return 0;
  CmmqsDevice* device = manager->header.device;
  if (surface->poolByte & CMMQS_POOLBYTE_HELD) {
    // A held surface may go only once its fence has passed, and the aliases that stand for it are
    // unlinked first.
    if (!fencePassed(device, surface) || !bCmmqsEvictAliases(manager, context, surface->handle)) return 0;
  }
  if (surface->stateByte & CMMQS_STATE_RELEASE_OUTRIGHT) {
    vCmmqsSurfMgrReleaseSurface(manager, context, surface);
    return 1;
  }
  // Address records are dropped before the backing changes, so that no process goes on using the
  // old place.
  surface->processMapping = 0;
  vCmmqsMarkSurfaceMappingsStale(manager, surface);
  ULONG mapping = mappingOf(surface->flags);
  // Mapping classes 2 and 6 ask for the contents to be kept, so such a surface is moved to other
  // pools. Target 2 replaces the default mask by the pools of class 2. If no pool has room, the
  // surface stays where it is and is not evicted.
  if ((mapping == 2 || mapping == 6) && !(surface->poolByte & CMMQS_POOLBYTE_VIEW) && bCmmqsEngineCopiesEnabled(device)) {
    ULONG mask = kMoveMask;
    if (target == 2) ulCmmqsPoolMask(device, (surface->flags & ~CMMQS_SURF_POOL_CLASS_MASK) | 2,
                                     static_cast<LONG>(client ? client->displayIndex : 1), &mask);
    if (!moveBacking(manager, surface, mask, nullptr)) return 0;
    surface->flags |= CMMQS_SURF_MOVED;
    dropCounts(manager, surface);
    return 1;
  }
  vCmmqsReleaseSurfaceBacking(manager, surface, surface->client, context);
  dropCounts(manager, surface);
  // The mark is set only now, because releasing the backing returns at once when it is present.
  // The mapping class is cleared after the counts were dropped, so a later release does not count
  // class 5 down again.
  surface->flags = (surface->flags & ~CMMQS_SURF_MAPPING_MASK) | CMMQS_SURF_RELEASED;
  return 1;
}

}  // namespace

BYTE CDECLCALL bCmmqsSurfMgrEvictSurface(CmmqsSurfaceManager* manager, CmmqsContext* context, CmmqsClient* client,
                                        CmmqsSurface* surface, ULONG target) {
  // The surface may be gone when this returns, so the lines below read only the client.
  BYTE evicted = evictSurface(manager, context, client, surface, target);
  // The queue server's mappings of such a client's memory must be made again before their next use.
  if (evicted && client && (client->flags & kClientTellsQueueMappings))
    vCmmqsQueueServerMarkMappings(manager->header.device->queueServer, kQueueMappingInUse, kQueueMappingEvicted);
  return evicted;
}

// Surfaces that clients have let go (mapping class 5) of a pool class (0: any); true when any went.
bool bCmmqsReleaseLetGoSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context, ULONG creationFlags) {
  // The count of let-go surfaces spares the walk over all clients when there is nothing to find.
  if (!manager || !manager->letGoCount) return false;
  ULONG poolClass = creationFlags & CMMQS_SURF_POOL_CLASS_MASK;
  bool released = false;
  eachClient(manager, [&](CmmqsClient* client) {
    eachSurfaceOf(client, [&](CmmqsSurface* s) {
      if (mappingOf(s->flags) != 5 || (s->stateByte & CMMQS_STATE_ALIAS)) return;
      if (poolClass && (s->flags & CMMQS_SURF_POOL_CLASS_MASK) != poolClass) return;
      vCmmqsSurfMgrReleaseSurface(manager, context, s);
      released = true;
    });
  });
  return released;
}

CmmqsSurface* pCmmqsNextSurfaceInRange(CmmqsSurfaceManager* manager, ULONGLONG start, ULONGLONG end) {
  CmmqsSurface* lowest = nullptr;
  eachClient(manager, [&](CmmqsClient* client) {
    for (void* e = client->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
      auto* s = static_cast<CmmqsSurface*>(e);
      if (!s->main.block || (s->stateByte & CMMQS_STATE_ALIAS) || (s->poolByte & CMMQS_POOLBYTE_VIEW)) continue;
      // Both ranges are half open: a block at 0x1000 to 0x2000 does not overlap a range that
      // starts at 0x2000. The block's size is used, as it can exceed the surface's size after
      // rounding.
      ULONGLONG a = gpuStart(s), b = a + s->main.block->size;
      if (a < end && start < b && (!lowest || a < gpuStart(lowest))) lowest = s;
    }
  });
  return lowest;
}

// Slides a candidate range of the record's size through the window until no surface stands in it.
// True promises only that such a gap was found; nothing is allocated, and the caller must try its
// placement again. Without a window the answer is false.
bool bCmmqsEvictRange(const CmmqsCreationRecord* record, CmmqsSurfaceManager* manager,
                      const CmmqsAddressRange* window, ULONG) {
  if (!record || !manager || !window || !record->size) return false;
  // Aligning needs a power of two, so 0 counts as 1 and other values are rounded up.
  ULONGLONG alignment = ulCmmqsRoundUpPow2(record->alignment.alignment ? record->alignment.alignment : 1);
  ULONGLONG start = ullCmmqsAlign64(window->start > manager->fixedStart ? window->start : manager->fixedStart, alignment);
  // The first test ends the loop if the addition wraps past 64 bits.
  while (start + record->size >= start && start + record->size <= window->end) {
    CmmqsSurface* s = pCmmqsNextSurfaceInRange(manager, start, start + record->size);
    if (!s) return true;
    bool passOver = (s->poolByte & (CMMQS_POOLBYTE_HELD | CMMQS_POOLBYTE_PINNED)) || s->layoutUses;
    // Worked out before the eviction, which may destroy the surface. With size and alignment
    // 0x1000, a pinned block at 0x800 to 0x1800 moves the start from 0 to 0x2000.
    ULONGLONG behind = ullCmmqsAlign64(gpuStart(s) + s->main.block->size, alignment);
    // After a successful eviction the start stays, so the same range is searched again for further
    // surfaces.
    if (passOver || !g_CmmqsSurfaceManagerOps.evictSurface(manager, nullptr, s->client, s, 0)) start = behind;
  }
  return false;
}

// Clients of one kind give up what they hold in the mask's pools; true when anything went.
bool bCmmqsAskClientsToGiveUp(CmmqsSurfaceManager* manager, const CmmqsClient* requester, ULONG kind, ULONG poolMask) {
  bool freed = false;
  CmmqsClientTable* table = manager->header.device->clientTable;
  for (void* c = table ? table->list.first : nullptr; c; c = CmmqsClientLinks::next(c)) {
    auto* client = static_cast<CmmqsClient*>(c);
    if (client == requester || client->kind != kind) continue;
    eachSurfaceOf(client, [&](CmmqsSurface* s) {
      if (!s->main.block || !(poolMask & bit(s->poolId)) || (s->stateByte & CMMQS_STATE_ALIAS) ||
          (s->poolByte & (CMMQS_POOLBYTE_VIEW | CMMQS_POOLBYTE_HELD | CMMQS_POOLBYTE_PINNED)))
        return;
      if (g_CmmqsSurfaceManagerOps.evictSurface(manager, nullptr, client, s, 0)) freed = true;
    });
  }
  return freed;
}

namespace {

// The backing that a shared surface (an alias) stands for now: the other process reads it.
bool currentForOtherProcess(CmmqsSurfaceManager* manager, const CmmqsSurface* s) {
  // The pair must name each other: the surface's partner is an alias, and that alias still stands
  // for this surface. An alias that has moved on to another backing no longer protects this one.
  auto* shared = static_cast<const CmmqsSurface*>(pvCmmqsHandleLookup(&manager->surfaces, s->partnerHandle));
  return shared && shared != s && (shared->stateByte & CMMQS_STATE_ALIAS) && shared->partnerHandle == s->handle;
}

// Step 3e: type-5 clients' surfaces in the one pool of the mask whose fence every engine passed.
bool releaseType5Surfaces(CmmqsSurfaceManager* manager, ULONG poolMask) {
  // Just one pool is searched even when the mask names several: Frame Buffer before AGP, and GART
  // USWC otherwise. The caller has checked that at least one of the three is in the mask.
  ULONG pool = poolMask & bit(CMMQS_POOL_FRAME_BUFFER) ? CMMQS_POOL_FRAME_BUFFER
               : poolMask & bit(CMMQS_POOL_AGP)        ? CMMQS_POOL_AGP
                                                       : CMMQS_POOL_GART_USWC;
  CmmqsDevice* device = manager->header.device;
  bool released = false;
  CmmqsClientTable* table = device->clientTable;
  for (void* c = table ? table->list.first : nullptr; c; c = CmmqsClientLinks::next(c)) {
    auto* client = static_cast<CmmqsClient*>(c);
    if (client->type != 5) continue;
    eachSurfaceOf(client, [&](CmmqsSurface* s) {
      if (!s->main.block || s->poolId != pool || (s->stateByte & CMMQS_STATE_ALIAS) ||
          (s->poolByte & (CMMQS_POOLBYTE_PINNED | CMMQS_POOLBYTE_VIEW)) || !fencePassed(device, s) ||
          currentForOtherProcess(manager, s))
        return;
      // This is a full release and not an eviction: the object and its handle go as well.
      vCmmqsSurfMgrReleaseSurface(manager, nullptr, s);
      released = true;
    });
  }
  return released;
}

}  // namespace

// Tries the allocation, and after each failure one way of freeing memory; as soon as a step frees
// something, the allocation is tried again from the top. Only when no step helps does the status
// name the pool that was full. A surface is returned only with status OK.
CmmqsSurface* pCmmqsPlaceSurface(CmmqsSurfaceManager* manager, CmmqsClient* client,
                                 const CmmqsCreationRecord* record, const CmmqsAddressRange* window, ULONG poolMask,
                                 ULONG* status, bool allowEviction) {
  CmmqsMemoryManager* mm = manager->header.device->memoryManager;
  bool engine = (record->placementFlags >> 20) & 1;
  // These two steps run at most once per call. The others repeat, but only as long as they report
  // that something went.
  bool askedClients = false, evictedRange = false;
  for (;;) {
    CmmqsMemHandle handles[4] = {};
    ULONG cpu = 0;
    bool placed;
    if (isLinear(record->flags)) {
      placed = bCmmqsAllocWithEngineCopies(record->alignment, mm, poolMask, record->size, window, handles);
      cpu = placed ? cpuAddressOf(handles[0]) : 0;
    } else {
      void* address = pCmmqsPoolAllocByMask(mm, poolMask, record->size, record->alignment, window, &handles[0], engine);
      placed = handles[0].block != nullptr;
      cpu = static_cast<ULONG>(reinterpret_cast<uintptr_t>(address));
    }
    if (placed) {
      CmmqsSurface* s = pCmmqsSurfMgrCreateSurface(manager, client, record->handleHint, cpu, handles, record);
      if (!s) {
        // Creation failed before taking over the handles, so the blocks are freed here directly.
        freeBacking(handles);
        *status = CMMQS_COMMIT_OR_BLOCK_FAILED;
        return nullptr;
      }
      const ULONG meta = ulCmmqsAddSurfaceMetadata(mm, s, record->flags, ulCmmqsSurfaceElements(s), s->height);
      if (meta != CMMQS_OK) {
        // By now the surface owns the blocks, so they go with it; freeing the handles here as well
        // would free them twice.
        vCmmqsSurfMgrReleaseSurface(manager, nullptr, s);
        *status = meta;
        return nullptr;
      }
      if (record->flags & (1u << 28)) s->flags |= 1u << 28;
      *status = CMMQS_OK;
      return s;
    }
    if (bCmmqsReleaseLetGoSurfaces(manager, nullptr, record->flags)) continue;
    if (bCmmqsRetireDeferred(manager, poolMask & kRetireMask)) continue;
    if (!askedClients && client->kind != 4) {
      askedClients = true;
      ULONG first = 0, second = 0;
      // A Frame Buffer shortage asks clients of kind 1 and then 3; one in AGP or GART USWC asks
      // kind 3 and then 6. The second kind is asked only when the first gave something up, and
      // clients of kind 4 never ask at all.
      if (poolMask & bit(CMMQS_POOL_FRAME_BUFFER)) first = 1, second = 3;
      else if (poolMask & (bit(CMMQS_POOL_AGP) | bit(CMMQS_POOL_GART_USWC))) first = 3, second = 6;
      if (first && bCmmqsAskClientsToGiveUp(manager, client, first, poolMask)) {
        bCmmqsAskClientsToGiveUp(manager, client, second, poolMask);
        continue;
      }
    }
    // Clearing a range by eviction is reserved for requests of mapping class 6.
    if (!evictedRange && mappingOf(record->flags) == 6) {
      evictedRange = true;
      if (bCmmqsEvictRange(record, manager, window, 0)) continue;
    }
    if (allowEviction && (poolMask & kEvictOnDemandMask) && releaseType5Surfaces(manager, poolMask)) continue;
    *status = ulCmmqsNoMemoryStatus(poolMask);
    return nullptr;
  }
}

ULONG ulCmmqsTagTiles(const CmmqsTagTable* table, ULONG width, ULONG height) {
  if (!table || !table->tileWidth || !table->tileHeight) return 0;
  // Both divisions drop a partial tile: with tiles of 16 by 16, a surface of 100 by 64 gives 6 x 4
  // = 24. A surface smaller than one tile gives 0, for which no range is allocated.
  return (width / table->tileWidth) * (height / table->tileHeight);
}

CmmqsTagRange* pCmmqsAllocTagRange(CmmqsMemoryManager* manager, const CmmqsTagTable* table, ULONG kind,
                                   ULONG width, ULONG height, bool allowTail) {
  // Failure is reported as this marker value and not as null, so callers must compare with it
  // before using the result.
  auto* none = reinterpret_cast<CmmqsTagRange*>(CMMQS_NO_TAG_RANGE);
  if (!table || kind > 2 || !table->heaps[kind]) return none;
  CmmqsMemHandle memory{};
  auto* record = static_cast<CmmqsTagRange*>(pvCmmqsHeapAlloc(manager, sizeof(CmmqsTagRange), 0x9B, &memory));
  if (!record) return none;
  // The record keeps the handle of its own memory, so that it can later be freed from the pointer
  // alone.
  record->memory = memory;
  ULONG tiles = ulCmmqsTagTiles(table, width, height);
  CmmqsHeap* heap = table->heaps[kind];
  CmmqsHeapBlock* block = tiles ? pCmmqsHeapAlloc(false, heap, 1, tiles, CmmqsAlignment{table->alignment[kind], 0}, nullptr)
                                : nullptr;
  // When the ordinary allocation finds no room, the heap's tail may serve instead, if both the
  // caller and the table allow it for this kind.
  if (!block && tiles && allowTail && table->tail[kind]) {
    block = pCmmqsHeapTakeTail(heap, false, table->alignment[kind]);
    ULONGLONG limit = table->chipLine == 1 ? 0x20000 : 0x40000;
    if (block && kind == 0 && table->tagLimit && block->offset + block->size > limit) {
      CmmqsMemHandle back{heap, block};
      vCmmqsHeapFreeBlock(&back);
      block = nullptr;
    }
  }
  if (!block) {
    vCmmqsHeapFree(&record->memory);
    return none;
  }
  record->range = CmmqsMemHandle{heap, block};
  return record;
}

ULONG ulCmmqsFreeTagRange(CmmqsTagRange* range) {
  // The marker for a failed allocation is accepted like null, so a result can be passed here
  // unchecked; both answer 0.
  if (!range || reinterpret_cast<uintptr_t>(range) == CMMQS_NO_TAG_RANGE) return 0;
  if (range->range.block) vCmmqsHeapFreeBlock(&range->range);
  // The handle lies inside the memory it describes, so it is copied out before that memory is
  // freed.
  CmmqsMemHandle memory = range->memory;
  vCmmqsHeapFree(&memory);
  return 1;
}
