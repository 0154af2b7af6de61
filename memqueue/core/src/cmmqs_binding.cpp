// Process bindings' records: heap views, mapping entries and lock entries, each mapped through
// the miniport interface object when made and unmapped when destroyed.
#include "cmmqs_binding.h"
#include "cmmqs_process_cleanup.h"

#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_surface_ops.h"

namespace {

constexpr ULONG kPage = CMMQS_PAGE_BYTES;
constexpr ULONG kUseRecordKind = 0x99;
constexpr ULONG kMappingKind = 0x95;

CmmqsDevice* deviceOf(const CmmqsProcessBinding* b) { return b->header.device; }
const CmmqsMiniportInterface* miniportOf(const CmmqsProcessBinding* b) { return &deviceOf(b)->miniport; }

// Records come from the binding's own heap. The result is null when that allocation fails, and
// each maker below tests for it.
template <typename T>
T* newRecord(CmmqsProcessBinding* b, ULONG kind) {
  return pCmmqsNewObject<T>(deviceOf(b), b->header.heap, kind, nullptr);
}

// Tells whether the heap is carved out of another heap. Such a heap is reached through its
// parent's mapping and has none of its own. The last test keeps a heap whose range names itself
// from counting as its own parent, which would make pCmmqsMakeHeapView recurse without end.
bool isSubHeap(const CmmqsHeap* heap) {
  return heap->attribute != CMMQS_HEAP_ATTRIBUTE_APERTURE && heap->range.heap && heap->range.block &&
         heap->range.heap != heap;
}

ULONG listOf(const CmmqsHeap* heap) { return ulCmmqsViewListOf(heap); }

// Maps [offset, offset + length) of the heap for the process; {address, token} or {0, 0}.
void mapRange(const CmmqsProcessBinding* b, CmmqsHeap* heap, ULONGLONG offset, ULONGLONG length, ULONG* address,
              ULONG* token) {
  CmmqsMiniportView view{heap, offset, length, 0, 0, b->process};
  // The status is not looked at. The answer starts as zeros, so an address the miniport did not
  // fill in reads as 0, and callers test the address.
  ULONG answer[14] = {};
  ulCmmqsMiniportMapMemory(miniportOf(b), b->process, &view, answer);
  *address = answer[4];
  *token = answer[5];
}

// Offset and length must be those given to mapRange, which is why each record stores them next to
// its address and token.
void unmapRange(const CmmqsProcessBinding* b, CmmqsHeap* heap, ULONGLONG offset, ULONGLONG length, ULONG address,
                ULONG token) {
  CmmqsMiniportView view{heap, offset, length, token, address, b->process};
  vCmmqsMiniportUnmapMemory(miniportOf(b), &view);
}

// The key counts the list views and view records that hold the heap, so each raise needs one
// matching lowerOrder.
void raiseOrder(CmmqsHeap* heap) { heap->orderKey++; }
void lowerOrder(CmmqsHeap* heap) {
  // Stops at 0, where a further decrement would wrap to 0xFFFFFFFF and make an unused heap look
  // heavily used.
  if (heap->orderKey) heap->orderKey--;
}

}  // namespace

// The heap's attribute serves as list index, and one outside the array falls back to the frame
// buffer's list. Heaps can therefore share a list, so searches must still compare the heap itself.
ULONG ulCmmqsViewListOf(const CmmqsHeap* heap) {
  return heap->attribute < CMMQS_BINDING_VIEW_LISTS ? heap->attribute : CMMQS_POOL_FRAME_BUFFER;
}

// The pool id should be the one ulCmmqsViewListOf gives for the view's heap, because
// pCmmqsViewOfHeap searches that list only.
void vCmmqsAddView(CmmqsProcessBinding* b, ULONG poolId, CmmqsHeapView* view) {
  CmmqsHeapViewLinks::Append(&b->views[poolId], view);
  raiseOrder(view->heap);
}

// Undoes vCmmqsAddView but leaves the view alive; destroying it is up to the caller.
CmmqsHeap* pCmmqsRemoveView(CmmqsProcessBinding* b, ULONG poolId, CmmqsHeapView* view) {
  CmmqsHeapViewLinks::Unlink(&b->views[poolId], view);
  lowerOrder(view->heap);
  return view->heap;
}

void vCmmqsSetHeapViewRecord(CmmqsProcessBinding* b, CmmqsHeapView* view) {
  if (view) {
    if (!b->heapViewRecord) raiseOrder(view->heap);
    b->heapViewRecord = view;
    return;
  }
  // Clearing with null gives up the hold on the heap but keeps the view. vCmmqsDropHeapViewRecord
  // is the variant that destroys it too.
  if (b->heapViewRecord) lowerOrder(b->heapViewRecord->heap);
  b->heapViewRecord = nullptr;
}

void vCmmqsDropHeapViewRecord(CmmqsProcessBinding* b) {
  CmmqsHeapView* view = b->heapViewRecord;
  if (!view) return;
  // The heap is reached through the view, so its key must be lowered before the view is destroyed.
  lowerOrder(view->heap);
  b->heapViewRecord = nullptr;
  vCmmqsDestroyHeapView(view);
}

void vCmmqsReleasePoolViews(CmmqsProcessBinding* b, ULONG poolId) {
  if (poolId >= CMMQS_BINDING_VIEW_LISTS) return;
  while (b->views[poolId].first) {
    auto* view = static_cast<CmmqsHeapView*>(b->views[poolId].first);
    pCmmqsRemoveView(b, poolId, view);
    vCmmqsDestroyHeapView(view);
  }
  // Comes after the loop, so that heaps whose last view has just gone are no longer held by this
  // binding when the pool looks for idle ones.
  if (CmmqsPool* pool = pCmmqsPoolFromId(deviceOf(b)->memoryManager, poolId)) pool->ReleaseIdleHeaps(false);
}

// Drops each view of this heap and returns how many views remain in the list, which may belong to
// other heaps.
ULONG ulCmmqsDropViewsOfHeap(CmmqsProcessBinding* b, CmmqsHeap* heap) {
  ULONG id = listOf(heap);
  CmmqsListCursor cursor{};
  // The walk uses a cursor because its body unlinks and frees the current view, after which the
  // view's own link could not be followed. Every Begin needs its End.
  for (void* e = CmmqsHeapViewLinks::Begin(&cursor, &b->views[id]); e; e = CmmqsHeapViewLinks::Step(&cursor)) {
    auto* view = static_cast<CmmqsHeapView*>(e);
    if (view->heap != heap) continue;
    pCmmqsRemoveView(b, id, view);
    vCmmqsDestroyHeapView(view);
  }
  CmmqsHeapViewLinks::End(&cursor);
  return b->views[id].count;
}

CmmqsHeapView* pCmmqsViewOfHeap(CmmqsHeap* heap, CmmqsProcessBinding* b) {
  for (void* e = b->views[listOf(heap)].first; e; e = CmmqsHeapViewLinks::next(e))
    if (static_cast<CmmqsHeapView*>(e)->heap == heap) return static_cast<CmmqsHeapView*>(e);
  return nullptr;
}

CmmqsHeapView* pCmmqsFindView(ULONG kind, CmmqsProcessBinding* b, CmmqsHeap* heap) {
  // Kinds 7 and 8 use the binding's single view record, whatever heap is asked for.
  // bCmmqsAcceptClient fills that record for the same two numbers.
  if (kind == 7 || kind == 8) return b->heapViewRecord;
  return pCmmqsViewOfHeap(heap, b);
}

// Makes a view without linking it: the caller must add it to a list or destroy it. Null means that
// the record could not be allocated. A view whose processAddress is 0 means that the mapping
// failed, so callers have to test both.
CmmqsHeapView* pCmmqsMakeHeapView(CmmqsHeap* heap, CmmqsProcessBinding* b, ULONG process, CmmqsContext* context) {
  auto* view = newRecord<CmmqsHeapView>(b, CMMQS_KIND_HEAP_VIEW);
  if (!view) return nullptr;
  view->kernelAddress = heap->cpuAddress;
  view->binding = b;
  view->heap = heap;
  (void)process;  // the binding's own process identity names the mapping's process
  if (isSubHeap(heap)) {
    CmmqsHeap* parent = heap->range.heap;
    // A sub-heap at GPU address 0x5000 inside a parent at 0x1000 gets offset 0x4000. If the parent
    // is mapped at 0x20000000, the sub-heap's process address becomes 0x20004000.
    view->offset = heap->gpuAddress - parent->gpuAddress;
    view->length = heap->size;
    CmmqsHeapView* parentView = pCmmqsViewOfHeap(parent, b);
    if (!parentView) {
      // A parent view made on the way is linked into the binding, so it outlives this call and
      // serves the parent's other sub-heaps. The null context makes it cover the whole parent.
      parentView = pCmmqsMakeHeapView(parent, b, process, nullptr);
      if (parentView && parentView->processAddress) {
        vCmmqsAddView(b, listOf(parent), parentView);
      } else if (parentView) {
        // An unmapped parent view is of no use to later lookups, so it is not kept, and the
        // sub-heap's view goes back without a process address.
        vCmmqsDestroyHeapView(parentView);
        parentView = nullptr;
      }
    }
    if (parentView) view->processAddress = parentView->processAddress + static_cast<ULONG>(view->offset);
    return view;
  }
  view->length = heap->size;
  CmmqsDevice* device = deviceOf(b);
  // For a process with a type-5 client the mapping shrinks to the surface its display currently
  // shows. Only display indexes 1 and 2 are looked up; with any other, or without a usable
  // surface, the whole heap is mapped.
  if (context && context->displayIndex && bCmmqsProcessHasType5Client(device->clientTable, b->process)) {
    CmmqsContext* current = context->displayIndex < 3 ? device->contextList->slots[context->displayIndex] : nullptr;
    auto* s = current ? static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&device->surfaceManager->surfaces,
                                                                      current->values[2]))
                      : nullptr;
    if (s && s->main.block && !(s->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY)) {
      view->length = s->size;
      // A surface at GPU address 0x1200000 in a heap at 0x1000000 gives offset 0x200000, and only
      // the surface's own size is mapped from there.
      view->offset = ullCmmqsBlockGpuAddress(s->main.block, s->main.heap) - heap->gpuAddress;
    }
  }
  // The address answered belongs to the view's offset, not to the start of the heap.
  mapRange(b, heap, view->offset, view->length, &view->processAddress, &view->token);
  return view;
}

// Gives the kernel address of the same byte that processAddress points to, so distances from one
// base can be applied to the other. Adding a sub-heap's offset would count it twice, since its
// kernelAddress already includes its place in the parent.
ULONG ulCmmqsHeapViewBase(const CmmqsHeapView* view) {
  // A sub-heap's view starts at its own heap; a heap's view at its mapped offset.
  return view->kernelAddress + (isSubHeap(view->heap) ? 0 : static_cast<ULONG>(view->offset));
}

// The view must already be out of its list or record, because nothing here unlinks it or lowers
// the heap's key.
void vCmmqsDestroyHeapView(CmmqsHeapView* view) {
  if (view->processAddress && !view->closing) {
    while (view->uses.first) {
      void* e = view->uses.first;
      CmmqsUseRecordLinks::Unlink(&view->uses, e);
      vCmmqsDeleteObject(static_cast<CmmqsUseRecord*>(e));
    }
    // A sub-heap's mapping belongs to its parent's view.
    if (!isSubHeap(view->heap))
      unmapRange(view->binding, view->heap, view->offset, view->length, view->processAddress, view->token);
  }
  view->processAddress = 0;
  view->token = 0;
  vCmmqsDeleteObject(view);
}

CmmqsUseRecord* pCmmqsFindUse(CmmqsHeapView* view, ULONG surfaceHandle) {
  for (void* e = view->uses.first; e; e = CmmqsUseRecordLinks::next(e))
    if (static_cast<CmmqsUseRecord*>(e)->surface == surfaceHandle) return static_cast<CmmqsUseRecord*>(e);
  return nullptr;
}

// Keeps one record per surface handle and view. The first use creates it with a count of 1 and
// later ones only count up, so each successful call needs its own vCmmqsDropUse. Null means that
// the record could not be allocated.
CmmqsUseRecord* pCmmqsCountUse(CmmqsSurface* surface, CmmqsHeapView* view) {
  if (CmmqsUseRecord* use = pCmmqsFindUse(view, surface->handle)) {
    use->count++;
    return use;
  }
  auto* use = newRecord<CmmqsUseRecord>(view->binding, kUseRecordKind);
  if (!use) return nullptr;
  use->surface = surface->handle;
  use->count = 1;
  CmmqsUseRecordLinks::Append(&view->uses, use);
  return use;
}

void vCmmqsDropUse(CmmqsSurface* surface, CmmqsHeapView* view) {
  CmmqsUseRecord* use = pCmmqsFindUse(view, surface->handle);
  // A use that was never counted is ignored. Otherwise the count drops, and only the step from 1
  // to 0 goes on to free the record and clear the surface's mapping.
  if (!use || --use->count) return;
  CmmqsUseRecordLinks::Unlink(&view->uses, use);
  vCmmqsDeleteObject(use);
  surface->processMapping = 0;
}

// Maps a surface for the binding's process in whole pages and remembers where in the first page
// the surface starts. An entry is returned even when the mapping fails; its base is then 0.
CmmqsMappingEntry* pCmmqsMakeMappingEntry(CmmqsProcessBinding* b, CmmqsSurface* s, ULONG) {
  auto* m = newRecord<CmmqsMappingEntry>(b, kMappingKind);
  if (!m) return nullptr;
  m->binding = b;
  m->surface = s;
  m->surfaceHandle = s->handle;
  m->heap = s->main.heap;
  m->secondAddress = s->secondAddress;
  // Surfaces with the low bit of extraByte set get another 64 KB mapped behind them.
  m->length = s->size + ((s->extraByte & 1) ? 0x10000 : 0);
  CmmqsPool* pool = m->heap ? m->heap->pool : nullptr;
  ULONGLONG g = pool && pool->kind != CMMQS_POOL_KIND_SYSTEM && s->main.block
                    ? ullCmmqsBlockGpuAddress(s->main.block, m->heap)
                    : 0;
  m->poolOffset = static_cast<ULONG>(g - (pool ? pool->gpuAddress : 0));
  if (m->heap && m->heap->attribute != CMMQS_POOL_FRAME_BUFFER) {
    // Outside the frame buffer the position within the page comes from the second address, and the
    // pool offset is moved back by the same amount so that both start on a page.
    m->pageOffset = static_cast<ULONG>(m->secondAddress & (kPage - 1));
    m->pageAddress = static_cast<ULONG>(m->secondAddress & ~ULONGLONG(kPage - 1));
    m->poolOffset -= m->pageOffset;
    m->length = ullCmmqsAlign64(m->pageOffset + m->length, kPage);
  } else {
    // In the frame buffer the pool offset decides. With 0x1000-byte pages, offset 0x12345 splits
    // into page offset 0x345 and start 0x12000, and a length of 0x2000 grows to 0x2345 and is
    // rounded up to 0x3000, before the minimum below applies.
    m->pageOffset = static_cast<ULONG>(m->poolOffset % kPage);
    m->pageAddress = static_cast<ULONG>(m->secondAddress - m->pageOffset);
    m->poolOffset -= m->pageOffset;
    m->length = ullCmmqsAlign64(m->length + m->pageOffset, kPage);
    if (m->length < CMMQS_FB_MAPPING_MINIMUM) m->length = CMMQS_FB_MAPPING_MINIMUM;
  }
  if (m->heap) {
    mapRange(b, m->heap, m->poolOffset, m->length, &m->base, &m->token);
    // The mapping starts at a page boundary, so the surface itself lies pageOffset bytes further
    // on.
    if (m->base) m->processAddress = m->base + m->pageOffset;
  }
  // New entries go to the front and stale ones to the end; vCmmqsReleaseStaleEntries depends on
  // this order.
  CmmqsMappingLinks::PushFront(&b->mappings, m);
  return m;
}

void vCmmqsDestroyMappingEntry(CmmqsMappingEntry* m) {
  // Unmapping takes the page-aligned base, not processAddress, which points into the page.
  if (m->base) unmapRange(m->binding, m->heap, m->poolOffset, m->length, m->base, m->token);
  CmmqsMappingLinks::Unlink(&m->binding->mappings, m);
  vCmmqsDeleteObject(m);
}

// Stale entries stay in the list and are found as well, so the caller has to look at the flag.
CmmqsMappingEntry* pCmmqsFindMappingEntry(CmmqsProcessBinding* b, ULONG surfaceHandle) {
  for (void* e = b->mappings.first; e; e = CmmqsMappingLinks::next(e))
    if (static_cast<CmmqsMappingEntry*>(e)->surfaceHandle == surfaceHandle) return static_cast<CmmqsMappingEntry*>(e);
  return nullptr;
}

// Works backwards from the end and stops at the first entry that is still valid. This is enough
// because vCmmqsMarkStale moves each entry it marks to the end.
void vCmmqsReleaseStaleEntries(CmmqsProcessBinding* b) {
  while (b->mappings.last && static_cast<CmmqsMappingEntry*>(b->mappings.last)->stale)
    vCmmqsDestroyMappingEntry(static_cast<CmmqsMappingEntry*>(b->mappings.last));
}

// Only flags and moves the entry. Its mapping stays in place until the entry is destroyed.
void vCmmqsMarkStale(CmmqsProcessBinding* b, CmmqsMappingEntry* m) {
  if (!b->mappings.first) return;
  CmmqsMappingLinks::Unlink(&b->mappings, m);
  CmmqsMappingLinks::Append(&b->mappings, m);
  m->staleFlag = 1;
  m->stale = 1;
}

// Records a lock of the surface for one lock class. An aperture is mapped only for classes 1 to 3,
// on a frame buffer heap, with an engine present for that class. In the other cases, and when
// mapping fails, the entry is still linked and returned.
CmmqsLockEntry* pCmmqsMakeLockEntry(CmmqsSurface* s, ULONG lockClass, CmmqsProcessBinding* b) {
  auto* e = newRecord<CmmqsLockEntry>(b, CMMQS_KIND_LOCK_ENTRY);
  if (!e) return nullptr;
  e->binding = b;
  e->surface = s;
  e->length = s->size;
  e->heap = s->main.heap;
  e->lockClass = lockClass;
  const CmmqsSurface* viewed = s;
  // A view surface takes its place in memory from the surface its handle hint names. If that
  // lookup finds nothing, the start stays 0.
  if (s->poolByte & CMMQS_POOLBYTE_VIEW)
    viewed = static_cast<const CmmqsSurface*>(
        pvCmmqsHandleLookup(&deviceOf(b)->surfaceManager->surfaces, s->record.handleHint));
  e->start = viewed && viewed->main.block ? viewed->main.block->offset : 0;
  CmmqsQueueServer* server = deviceOf(b)->queueServer;
  bool frameBuffer = e->heap && e->heap->attribute == CMMQS_POOL_FRAME_BUFFER;
  if (lockClass >= 1 && lockClass <= 3 && frameBuffer && server && server->engines[lockClass]) {
    e->apertureWord = server->apertureWords[lockClass];
    // Start and length are widened to whole pages: with 0x1000-byte pages, start 0x2010 and length
    // 0x100 become start 0x2000 and length 0x1000, with 0x10 kept as page offset.
    e->pageOffset = static_cast<ULONG>(e->start % kPage);
    e->start -= e->pageOffset;
    e->length = ullCmmqsAlign64(e->length + e->pageOffset, kPage);
    ULONG in[7] = {0, 0, 0xFFFFFFFFu, static_cast<ULONG>(e->start), static_cast<ULONG>(e->length), 0, e->apertureWord};
    ULONG base = 0;
    // Both a success status and a nonzero address are required, because vCmmqsDestroyLockEntry
    // takes a nonzero base as the sign that there is something to unmap.
    if (ulCmmqsMiniportRequest(miniportOf(b), CMMQS_MPFN_MAP_APERTURE, in, sizeof in, &base, sizeof base) ==
            CMMQS_MINIPORT_SUCCESS &&
        base) {
      e->base = base;
      e->processAddress = base + e->pageOffset;
    }
  }
  CmmqsLockLinks::PushFront(&b->locks, e);
  return e;
}

void vCmmqsDestroyLockEntry(CmmqsLockEntry* e) {
  CmmqsProcessBinding* b = e->binding;
  if (e->base) {
    ULONG caller = ulCmmqsCallingProcess(deviceOf(b));
    // A binding of the calling process is named by 0xFFFFFFFF; for any other the owner is looked
    // up. If that gives 0 the unmap request is left out, but the entry is still unlinked and
    // freed.
    ULONG process = b->process && b->process == caller ? 0xFFFFFFFFu : ulCmmqsOwnerOfProcess(deviceOf(b), b->process);
    if (process) {
      ULONG in[5] = {process, static_cast<ULONG>(e->start), static_cast<ULONG>(e->length), e->base, e->apertureWord};
      ulCmmqsMiniportRequest(miniportOf(b), CMMQS_MPFN_UNMAP_APERTURE, in, sizeof in, nullptr, 0);
    }
  }
  CmmqsLockLinks::Unlink(&b->locks, e);
  vCmmqsDeleteObject(e);
}

// Class and surface must both match, so one surface can have a separate entry for each lock class.
CmmqsLockEntry* pCmmqsFindLockEntry(CmmqsProcessBinding* b, ULONG lockClass, const CmmqsSurface* s) {
  for (void* e = b->locks.first; e; e = CmmqsLockLinks::next(e)) {
    auto* entry = static_cast<CmmqsLockEntry*>(e);
    if (entry->lockClass == lockClass && entry->surface == s) return entry;
  }
  return nullptr;
}

// Each destroy call unlinks its entry from the head of the list, which is what brings these loops
// to an end.
void vCmmqsReleaseMappingRecords(CmmqsProcessBinding* b) {
  while (b->mappings.first) vCmmqsDestroyMappingEntry(static_cast<CmmqsMappingEntry*>(b->mappings.first));
  while (b->locks.first) vCmmqsDestroyLockEntry(static_cast<CmmqsLockEntry*>(b->locks.first));
}

// Empties the binding but does not free it. Unlike vCmmqsReleasePoolViews, it does not ask the
// pools to release idle heaps.
void vCmmqsReleaseBindingRecords(CmmqsProcessBinding* b) {
  if (!b) return;
  vCmmqsReleaseMappingRecords(b);
  vCmmqsDropHeapViewRecord(b);
  for (ULONG id = 0; id < CMMQS_BINDING_VIEW_LISTS; ++id)
    while (b->views[id].first) {
      auto* view = static_cast<CmmqsHeapView*>(b->views[id].first);
      pCmmqsRemoveView(b, id, view);
      vCmmqsDestroyHeapView(view);
    }
}

namespace {
// Visits the default binding first and then the listed ones. The next link is read after the
// visit, so a visitor may change a binding's records but must not remove the binding itself.
template <typename Visit>
void eachBinding(CmmqsClientTable* table, Visit visit) {
  if (!table) return;
  if (table->defaultBinding) visit(table->defaultBinding);
  for (void* e = table->bindings.first; e; e = CmmqsBindingLinks::next(e)) visit(static_cast<CmmqsProcessBinding*>(e));
}
}  // namespace

void vCmmqsForgetSurfaceMappings(CmmqsSurfaceManager* manager, const CmmqsSurface* surface) {
  if (!manager || !surface) return;
  // An entry kept past its surface would hand a later surface under the same handle (or the
  // same recycled object) the old mapping.
  eachBinding(manager->header.device->clientTable, [surface](CmmqsProcessBinding* b) {
    for (void* e = b->mappings.first; e;) {
      // The successor is read first, because destroying the entry frees the link that leads to it.
      void* next = CmmqsMappingLinks::next(e);
      if (static_cast<CmmqsMappingEntry*>(e)->surface == surface) vCmmqsDestroyMappingEntry(static_cast<CmmqsMappingEntry*>(e));
      e = next;
    }
    for (void* e = b->locks.first; e;) {
      void* next = CmmqsLockLinks::next(e);
      if (static_cast<CmmqsLockEntry*>(e)->surface == surface) vCmmqsDestroyLockEntry(static_cast<CmmqsLockEntry*>(e));
      e = next;
    }
  });
}

// The milder counterpart of vCmmqsForgetSurfaceMappings: entries stay mapped and findable, but
// carry the stale flag.
void vCmmqsMarkSurfaceMappingsStale(CmmqsSurfaceManager* manager, const CmmqsSurface* surface) {
  if (!manager || !surface) return;
  eachBinding(manager->header.device->clientTable, [surface](CmmqsProcessBinding* b) {
    // Marking moves an entry to the end of the list, where the walk meets it again already stale.
    for (void* e = b->mappings.first; e;) {
      void* next = CmmqsMappingLinks::next(e);
      auto* m = static_cast<CmmqsMappingEntry*>(e);
      // Skipping entries that are already stale also ends the walk; without that test, a marked
      // entry met again at the end would be moved again and again.
      if (m->surface == surface && !m->stale) vCmmqsMarkStale(b, m);
      e = next;
    }
    // Lock entries are flagged where they stand, so their list order says nothing about staleness.
    for (void* e = b->locks.first; e; e = CmmqsLockLinks::next(e))
      if (static_cast<CmmqsLockEntry*>(e)->surface == surface) static_cast<CmmqsLockEntry*>(e)->stale = 1;
  });
}

// Removes whatever the bindings hold on this heap: list views, the view record, mapping entries
// and lock entries. Each of them keeps a bare pointer to the heap that would dangle once the heap
// is gone.
void vCmmqsSurfMgrRemoveHeapMappings(CmmqsSurfaceManager* manager, CmmqsHeap* heap) {
  if (!manager || !heap) return;
  eachBinding(manager->header.device->clientTable, [heap](CmmqsProcessBinding* b) {
    ulCmmqsDropViewsOfHeap(b, heap);
    if (b->heapViewRecord && b->heapViewRecord->heap == heap) vCmmqsDropHeapViewRecord(b);
    for (void* e = b->mappings.first; e;) {
      void* next = CmmqsMappingLinks::next(e);
      if (static_cast<CmmqsMappingEntry*>(e)->heap == heap) vCmmqsDestroyMappingEntry(static_cast<CmmqsMappingEntry*>(e));
      e = next;
    }
    for (void* e = b->locks.first; e;) {
      void* next = CmmqsLockLinks::next(e);
      if (static_cast<CmmqsLockEntry*>(e)->heap == heap) vCmmqsDestroyLockEntry(static_cast<CmmqsLockEntry*>(e));
      e = next;
    }
  });
}

// Gives a type-2 client the heap view its subkind needs and then counts the client. False is
// returned before any count changes, so a refused client leaves the reference counts as they were.
bool bCmmqsAcceptClient(CmmqsProcessBinding* b, CmmqsClient* client, ULONG process, CmmqsContext* context) {
  CmmqsDevice* device = deviceOf(b);
  CmmqsPool* fb = pCmmqsPoolFromId(device->memoryManager, CMMQS_POOL_FRAME_BUFFER);
  CmmqsHeap* first = fb ? fb->firstHeap : nullptr;
  ULONG s = client->subkind;
  if (client->type == 2) {
    if ((s == 7 || s == 8) && !b->heapViewRecord) {
      // Replacements left by a hand-over that nothing uses any more make way for this view.
      vCmmqsReleaseProcessBindings(device->clientTable, ulCmmqsOwnerOfProcess(device, process), false);
    }
    if ((s == 7 || s == 8) && !b->heapViewRecord && first) {
      // The context lets a process with a type-5 client see only its display's range.
      if (CmmqsHeapView* view = pCmmqsMakeHeapView(first, b, process, context)) {
        if (!view->processAddress) {
          // The view is not linked anywhere yet, so it has to be destroyed here before the client
          // is refused.
          vCmmqsDestroyHeapView(view);
          return false;
        }
        vCmmqsSetHeapViewRecord(b, view);
      }
    } else if (s == 2 && !client->binding->views[CMMQS_POOL_FRAME_BUFFER].first && first) {
      // One view of the first frame buffer heap serves the whole binding, so it is made only while
      // that list is empty. Without a context the view is not narrowed to a display's surface.
      CmmqsHeapView* view = pCmmqsMakeHeapView(first, b, process, nullptr);
      if (!view) return false;
      if (!view->processAddress) {
        vCmmqsDestroyHeapView(view);
        return false;
      }
      vCmmqsAddView(b, CMMQS_POOL_FRAME_BUFFER, view);
    } else if (s == 5) {
      // The queue server's command buffers are written by the process itself; a view that does
      // not map leaves the client accepted without it.
      CmmqsHeap* commands = device->queueServer ? device->queueServer->commandBuffers : nullptr;
      // A second client of the same binding reuses the view that is already linked.
      if (commands && !pCmmqsViewOfHeap(commands, b)) {
        if (CmmqsHeapView* view = pCmmqsMakeHeapView(commands, b, process, nullptr)) {
          if (view->processAddress) vCmmqsAddView(b, ulCmmqsViewListOf(commands), view);
          else vCmmqsDestroyHeapView(view);
        }
      }
    }
  }
  // Subkind 7 is counted in secondRefs, 8 in neither counter and the rest in firstRefs. This
  // stands outside the type test, so it applies to clients of other types too.
  if (s == 7) b->secondRefs++;
  else if (s != 8) b->firstRefs++;
  client->bindingOwned = 1;
  return true;
}
