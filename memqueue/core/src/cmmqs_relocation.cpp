// Surfaces made visible in a client's process, shared surfaces relocated for another process and
// the copy of attached surfaces into tracked windows.
#include "cmmqs_relocation.h"

#include "cmmqs_window.h"
#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_wait.h"
#include "cmmqs_window.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Finds or makes the CPU address a process uses for a surface, either through a view of a whole
// heap or through a mapping of one surface, both kept in the process's binding. When the chip may
// still be using a shared surface's backing, another one takes its place. The shared surface lists
// its backings from longest retired to current, and its partner handle names the current one. A
// backing leaves service stamped with a fence and may return once that fence has passed. The
// remaining code queues a scanline wait, then copies surfaces into the tracked windows of a
// display.
constexpr ULONG kSubkindNoView = 8;
constexpr ULONG kSubkindAskedView = 9;
constexpr ULONG kSubkindAnyPool = 11;
constexpr ULONG kScanlineWaitDwords = 9;
constexpr ULONG kSecondPrimary = 0xB00;
constexpr ULONG kTypeKeepsNoAddress = 0x2000;

// The client table's default binding counts as no binding, so the mapping code gives 0 or null for
// a client that still carries it.
bool realBinding(const CmmqsClient* c) {
  return c && c->binding && c->binding != c->header.device->clientTable->defaultBinding;
}

// The range check comes first, so a handle at or beyond the slot count gives null without reaching
// the table.
CmmqsSurface* surfaceByHandle(CmmqsSurfaceManager* m, ULONG handle) {
  return handle < CMMQS_HSURF_SLOTS ? static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, handle)) : nullptr;
}

// A view surface stands for the surface it views.
CmmqsSurface* viewed(CmmqsSurfaceManager* m, CmmqsSurface* s) {
  // Only one step is followed: the handle kept in the view's creation record is looked up once,
  // and the result is null when it no longer resolves.
  return s && (s->poolByte & CMMQS_POOLBYTE_VIEW) ? surfaceByHandle(m, s->record.handleHint) : s;
}

ULONG poolIdOf(const CmmqsHeap* heap) { return heap ? ulCmmqsPoolOfHeap(heap) : CMMQS_POOL_TABLE_SIZE; }

bool unmappable(ULONG poolId) { return poolId == CMMQS_POOL_INVISIBLE_FRAME_BUFFER || poolId == CMMQS_POOL_PAGEABLE; }

// The client of a process with a binding of its own.
CmmqsClient* boundClientOf(CmmqsClientTable* table, ULONG process, ULONG displayIndex, bool anyDisplay) {
  // The first match in list order wins. With anyDisplay set, displayIndex is ignored, which suits
  // callers that need only the process's binding.
  for (void* e = table->list.first; e; e = CmmqsClientLinks::next(e)) {
    auto* c = static_cast<CmmqsClient*>(e);
    if (c->process == process && realBinding(c) && (anyDisplay || c->displayIndex == displayIndex)) return c;
  }
  return nullptr;
}

ULONG fenceWord(ULONG options) { return (options & CMMQS_RELOCATE_SECOND_STAMP) ? CMMQS_FENCE_SECOND : CMMQS_FENCE_FIRST; }

bool passed(CmmqsChip* chip, LONGLONG fence, ULONG flagWord) { return TimestampPassedOnAllChips(chip, fence, flagWord); }

// Lives on waitFence's stack and is handed to the poll callback as its context, so it has to
// outlast the whole wait.
struct FenceWait {
  CmmqsChip* chip;
  LONGLONG fence;
  ULONG flagWord;
};
bool fenceDone(void* context) {
  auto* w = static_cast<FenceWait*>(context);
  return passed(w->chip, w->fence, w->flagWord);
}
// Polls until every chip has passed the fence; false when the wait gave up (a lost or hung device).
bool waitFence(CmmqsChip* chip, LONGLONG fence, ULONG flagWord) {
  if (!chip) return false;
  FenceWait w{chip, fence, flagWord};
  return bCmmqsWaitUntil(chip, &fenceDone, &w, nullptr);
}

// Retires a backing: the fence and its engine word are stored together because relocation later
// tests them as a pair before it brings the backing back.
void markFenced(CmmqsSurface* s, LONGLONG fence, ULONG flagWord) {
  s->releaseFence = static_cast<ULONGLONG>(fence);
  s->releaseEngines = flagWord;
  s->stateByte |= CMMQS_STATE_RELEASE_OUTRIGHT;
}
void clearFence(CmmqsSurface* s) {
  s->releaseFence = 0;
  s->releaseEngines = 0;
  s->stateByte &= static_cast<BYTE>(~CMMQS_STATE_RELEASE_OUTRIGHT);
}

// Keeps the attach list in order of retirement. The current backing belongs at the tail, which
// leaves the one retired longest ago at the head, where relocation looks first.
void moveToEnd(CmmqsSurface* shared, CmmqsAttachNode* node) {
  CmmqsAttachLinks::Unlink(&shared->attached, node);
  CmmqsAttachLinks::Append(&shared->attached, node);
}

// The node comes back unlinked, so the caller must either append it to a list or delete it.
CmmqsAttachNode* newNode(CmmqsSurface* shared, CmmqsSurface* surface) {
  auto* node = pCmmqsNewObject<CmmqsAttachNode>(shared->header.device, shared->header.device->memoryManager,
                                                CMMQS_KIND_ATTACH_NODE, nullptr);
  if (node) node->surface = surface;
  return node;
}

void releaseSurface(CmmqsSurfaceManager* m, CmmqsContext* context, CmmqsSurface* s) {
  static_cast<const CmmqsSurfaceManagerOps*>(m->header.ops)->releaseSurface(m, context, s);
}

// A use record of the surface in the view (the binding entry's count of the surface).
void lowerUse(CmmqsSurface* s, CmmqsHeapView* view, bool all) {
  CmmqsUseRecord* use = pCmmqsFindUse(view, s->handle);
  if (!use) return;
  // Setting the count to 1 lets the single drop below end the record whatever it held: a count of
  // 5 becomes 1, then goes with that drop.
  if (all) use->count = 1;
  vCmmqsDropUse(s, view);
}

// A view may go only when nothing depends on its heap: it has no use records, the binding has no
// mapping or lock entry on the same heap, and the binding does not hold it as its heapViewRecord.
bool viewUnused(const CmmqsHeapView* view) {
  const CmmqsProcessBinding* b = view->binding;
  if (view->uses.count) return false;
  for (void* e = b->mappings.first; e; e = CmmqsMappingLinks::next(e))
    if (static_cast<CmmqsMappingEntry*>(e)->heap == view->heap) return false;
  for (void* e = b->locks.first; e; e = CmmqsLockLinks::next(e))
    if (static_cast<CmmqsLockEntry*>(e)->heap == view->heap) return false;
  return b->heapViewRecord != view;
}

}  // namespace

ULONG ulCmmqsHeapViewAddress(CmmqsClient* client, CmmqsSurfaceManager* manager, CmmqsHeap* heap, ULONG address,
                             ULONG processHandle, bool allow) {
  if (!client || !manager || !heap) return 0;
  ULONG poolId = poolIdOf(heap);
  // Pools that cannot be mapped are refused before any view is looked for, and so are pool ids
  // beyond the number of view lists a binding has.
  if (unmappable(poolId) || poolId >= CMMQS_BINDING_VIEW_LISTS) return 0;
  CmmqsDevice* device = manager->header.device;
  CmmqsClient* used = nullptr;
  // Chooses whose binding supplies the address. Type 1 acts for another process, so the owner of
  // processHandle is looked up on any display; type 2 uses its own binding; type 4 does so only
  // for AGP heaps. Other types leave no client, and the result is 0.
  switch (client->type) {
    case 1:
      if (client->bindingOwned)
        used = boundClientOf(device->clientTable, ulCmmqsOwnerOfProcess(device, processHandle), 0, true);
      break;
    case 2: used = client; break;
    case 4: used = poolId == CMMQS_POOL_AGP ? client : nullptr; break;
    default: break;
  }
  if (!realBinding(used)) return 0;
  CmmqsProcessBinding* b = used->binding;
  CmmqsHeapView* view = pCmmqsViewOfHeap(heap, b);
  if (!view) {
    // These subkind limits concern only the making of a view. One that already exists is used
    // whatever the subkind, while subkind 8 may not make one and subkind 9 needs the caller's
    // allow.
    if (used->subkind == kSubkindNoView) return 0;
    if (used->subkind == kSubkindAskedView && !allow) return 0;
    view = pCmmqsMakeHeapView(heap, b, b->process, nullptr);
    if (!view) return 0;
    // The view is not yet in the binding's list here, so it can be destroyed without being removed
    // first.
    if (!view->processAddress) {
      vCmmqsDestroyHeapView(view);
      return 0;
    }
    // Once listed, the view is found by pCmmqsViewOfHeap on later calls and is not made again.
    vCmmqsAddView(b, ulCmmqsViewListOf(heap), view);
    used->bindingOwned = 1;
  }
  // Keeps the offset within the heap and changes the base: with a view base of 0x10000000 mapped
  // at 0x00500000, address 0x10002000 becomes 0x00502000. The address must lie inside the heap for
  // this to hold.
  return address - ulCmmqsHeapViewBase(view) + view->processAddress;
}

ULONG ulCmmqsMapSurfaceForClient(CmmqsSurface* surface, CmmqsClient* client, CmmqsSurfaceManager* manager) {
  if (!manager) return 0;
  // Resolved before the other checks, so that heap, pool and mapping are those of the viewed
  // surface and not of the view.
  surface = viewed(manager, surface);
  if (!surface || !realBinding(client) || !surface->main.heap) return 0;
  ULONG poolId = poolIdOf(surface->main.heap);
  if (unmappable(poolId)) return 0;
  // AGP surfaces, and for subkind 11 surfaces of any mappable pool but the frame buffer, get their
  // address from a view of the whole heap. The others get a mapping entry of their own. Passing
  // false for allow means a subkind 9 client can use an existing view here but not cause a new
  // one.
  if (poolId == CMMQS_POOL_AGP || (client->subkind == kSubkindAnyPool && poolId != CMMQS_POOL_FRAME_BUFFER))
    return ulCmmqsHeapViewAddress(client, manager, surface->main.heap, surface->cpuAddress, client->process, false);
  CmmqsMappingEntry* m = pCmmqsMakeMappingEntry(client->binding, surface, client->process);
  if (!m) return 0;
  // An entry without an address is destroyed at once, so that a later lookup does not find a
  // mapping that leads nowhere.
  if (!m->processAddress) {
    vCmmqsDestroyMappingEntry(m);
    return 0;
  }
  return m->processAddress;
}

CmmqsClient* pCmmqsCallerClient(CmmqsContext* context, bool create) {
  if (!context || !context->device || !context->device->clientTable) return nullptr;
  CmmqsDevice* device = context->device;
  ULONG caller = ulCmmqsCallingProcess(device);
  if (!caller) return nullptr;
  // The display has to match as well as the process, so a caller bound only on another display
  // counts as having no client here.
  CmmqsClient* client = boundClientOf(device->clientTable, caller, context->displayIndex, false);
  if (client || !create) return client;
  // A plain client of the caller, bound to its process.
  CmmqsOpenClientRequest rq{sizeof rq, 2u << CMMQS_OPEN_TYPE_SHIFT, 0, 0, 0, {}};
  CmmqsOpenClientReply rp{sizeof rp, 0, 0, 0, {}};
  if (ulCmmqsOpenClientOn(context, &rq, &rp, CmmqsCallPath::kernel) != CMMQS_OK) return nullptr;
  client = static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, rp.handle));
  // Opening can succeed and still leave the client on the default binding. Such a client is of no
  // use for mapping, so the caller gets null.
  return realBinding(client) ? client : nullptr;
}

ULONG ulCmmqsMapSurfaceForCaller(CmmqsContext* context, CmmqsSurfaceManager* manager, CmmqsSurface* surface) {
  if (!context || !context->device || !manager || !surface) return 0;
  CmmqsClient* client = pCmmqsCallerClient(context, true);
  if (!client) return 0;
  // An existing entry is reused only while it is not stale and has an address; otherwise it is
  // destroyed first, so the mapping below starts afresh. The use count is set to 1 and not raised,
  // so repeated calls do not pile up uses.
  if (CmmqsMappingEntry* m = pCmmqsFindMappingEntry(client->binding, surface->handle)) {
    if (!m->stale && m->processAddress) {
      m->useCount = 1;
      return m->processAddress;
    }
    vCmmqsDestroyMappingEntry(m);
  }
  ULONG address = ulCmmqsMapSurfaceForClient(surface, client, manager);
  if (!address) return 0;
  // The surface remembers the address for its other users, except for primaries and one further
  // type, whose processMapping is left as it was.
  ULONG type = surface->flags & CMMQS_SURF_TYPE_MASK;
  if (type != CMMQS_SURF_TYPE_PRIMARY && type != kSecondPrimary && type != kTypeKeepsNoAddress)
    surface->processMapping = address;
  // An address taken from a heap view involves no mapping entry made here, so this lookup may find
  // nothing, and that is not an error.
  if (CmmqsMappingEntry* m = pCmmqsFindMappingEntry(client->binding, surface->handle)) m->useCount = 1;
  return address;
}

// Looks only at what exists: no client is opened and no view is made, so null also means that the
// caller has no view of this heap yet. The display does not matter, since the search is by process
// alone.
CmmqsHeapView* pCmmqsCallerBindingEntry(CmmqsContext* context, CmmqsSurface* surface) {
  if (!context || !context->device || !surface || !surface->main.heap) return nullptr;
  CmmqsDevice* device = context->device;
  CmmqsClient* c = boundClientOf(device->clientTable, ulCmmqsCallingProcess(device), 0, true);
  return c ? pCmmqsViewOfHeap(surface->main.heap, c->binding) : nullptr;
}

// Searches the bindings of all processes in table order and takes the first view of the surface's
// heap, so the result may belong to a process other than the caller.
CmmqsHeapView* pCmmqsListedBindingEntry(CmmqsSurface* surface, CmmqsContext* context) {
  if (!context || !context->device || !surface || !surface->main.heap) return nullptr;
  ULONG list = ulCmmqsViewListOf(surface->main.heap);
  for (void* e = context->device->clientTable->bindings.first; e; e = CmmqsBindingLinks::next(e)) {
    auto* b = static_cast<CmmqsProcessBinding*>(e);
    for (void* v = b->views[list].first; v; v = CmmqsHeapViewLinks::next(v))
      if (static_cast<CmmqsHeapView*>(v)->heap == surface->main.heap) return static_cast<CmmqsHeapView*>(v);
  }
  return nullptr;
}

void vCmmqsDropSurfaceMapping(CmmqsSurface* surface, CmmqsSurfaceManager* manager, CmmqsContext* context, ULONG kind,
                              bool release) {
  if (!surface || !manager || !context || !context->device) return;
  if (context->device->settings.DisablePoolUnmapping) return;
  CmmqsHeapView* view = nullptr;
  // Kind 3 may be asked for from outside the owning process, hence its search over all bindings. A
  // kind not listed here changes nothing.
  switch (kind) {
    case 1:
    case 2:
    case 5: view = pCmmqsCallerBindingEntry(context, surface); break;
    case 3: {
      view = pCmmqsListedBindingEntry(surface, context);
      // The mapping entry is looked up in the binding that owns the view just found, which need
      // not be the caller's.
      if (view)
        if (CmmqsMappingEntry* m = pCmmqsFindMappingEntry(view->binding, surface->handle)) m->useCount = 0;
      break;
    }
    default: return;
  }
  if (!view) return;
  lowerUse(surface, view, kind == 1 || kind == 5);
  // Tested after the use was lowered, so that the surface's last use does not itself keep the view
  // alive.
  if (release && viewUnused(view)) {
    CmmqsProcessBinding* b = view->binding;
    // The view has to leave the binding's list before it is destroyed, or the list would keep a
    // pointer to a dead object.
    pCmmqsRemoveView(b, ulCmmqsViewListOf(view->heap), view);
    vCmmqsDestroyHeapView(view);
  }
}

void vCmmqsSetMappingPartner(CmmqsContext* context, ULONG surfaceHandle, ULONG partnerHandle) {
  if (!context || !context->device || context->device->settings.DisablePoolUnmapping) return;
  CmmqsClient* c = pCmmqsContextClient(context);
  if (!realBinding(c)) return;
  // The partner is stored only on a mapping entry that already exists; without one the call has no
  // effect.
  if (CmmqsMappingEntry* m = pCmmqsFindMappingEntry(c->binding, surfaceHandle)) m->partnerHandle = partnerHandle;
}

// The search comes before the append because a surface may have only one node per list:
// vCmmqsReleaseAttachNodes removes a single match from the partner's list and stops.
bool bCmmqsEnsureAttached(CmmqsSurface* shared, CmmqsSurface* surface) {
  for (void* e = shared->attached.first; e; e = CmmqsAttachLinks::next(e))
    if (static_cast<CmmqsAttachNode*>(e)->surface == surface) return true;
  CmmqsAttachNode* node = newNode(shared, surface);
  if (!node) return false;
  CmmqsAttachLinks::Append(&shared->attached, node);
  return true;
}

// Clears both directions of the link. The surface's own list is emptied first, then the surface
// named by its partner handle is searched for a node pointing back here, so that no list keeps a
// pointer to a surface that is going.
void vCmmqsReleaseAttachNodes(CmmqsSurfaceManager* manager, CmmqsSurface* surface) {
  while (surface->attached.first) {
    auto* node = static_cast<CmmqsAttachNode*>(surface->attached.first);
    CmmqsAttachLinks::Unlink(&surface->attached, node);
    vCmmqsDeleteObject(node);
  }
  CmmqsSurface* shared = surface->partnerHandle ? surfaceByHandle(manager, surface->partnerHandle) : nullptr;
  // A partner that no longer resolves needs no work, and a surface that is its own partner has had
  // its list emptied already.
  if (!shared || shared == surface) return;
  for (void* e = shared->attached.first; e; e = CmmqsAttachLinks::next(e)) {
    auto* node = static_cast<CmmqsAttachNode*>(e);
    if (node->surface != surface) continue;
    CmmqsAttachLinks::Unlink(&shared->attached, node);
    vCmmqsDeleteObject(node);
    // The walk must end here, since the node it would step from has just been deleted.
    return;
  }
}

// Tries the cheapest way first: X if it is idle, then the backing retired longest ago, then a new
// placement, and only last a blocking wait. When another surface is chosen, it becomes the shared
// surface's partner and the tail of its list, while X is stamped with the fence.
CmmqsSurface* pCmmqsRelocateForProcess(CmmqsSurface* x, CmmqsSurfaceManager* m, CmmqsClient* client,
                                       CmmqsContext* context, CmmqsSurface* o, ULONG options, LONGLONG fence,
                                       const BYTE poolClasses[8], ULONG* status, BYTE* lockFlag) {
  ULONG ignoredStatus = 0;
  BYTE ignoredLock = 0;
  if (!status) status = &ignoredStatus;
  if (!lockFlag) lockFlag = &ignoredLock;
  *status = CMMQS_OK;
  if (!x || !m || !client || !context || !context->device || !o) {
    *status = CMMQS_COMMIT_OR_BLOCK_FAILED;
    return nullptr;
  }
  CmmqsDevice* device = context->device;
  CmmqsChip* chip = device->chip;
  ULONG f = fenceWord(options);
  if (passed(chip, fence, f)) return x;

  // A former backing whose own fence has passed becomes current again.
  if (o->attached.count > 1) {
    auto* node = static_cast<CmmqsAttachNode*>(o->attached.first);
    CmmqsSurface* s = node->surface;
    // Only the head is tested, as it has been out of service longest. Its own stored fence and
    // engine word count here, not the ones passed in, which concern X.
    if (s != x && passed(chip, static_cast<LONGLONG>(s->releaseFence), s->releaseEngines)) {
      o->partnerHandle = s->handle;
      markFenced(x, fence, f);
      // The chosen surface is current again, so its old retirement stamp must go.
      clearFence(s);
      moveToEnd(o, node);
      return s;
    }
  }

  ULONGLONG limit = device->settings.MaxSurfSizeMB;
  if (poolClasses && x->size * o->attached.count < limit) {
    // Classes are tried in the caller's order, zero entries are skipped, and the first class that
    // yields a surface ends the search.
    for (ULONG i = 0; i < 8; ++i) {
      if (!poolClasses[i]) continue;
      CmmqsCreationRecord record = x->record;
      record.size = x->size;
      // Only the pool class bits are replaced, so the new surface keeps X's type and other flags
      // while landing in a different pool.
      record.flags = (record.flags & ~CMMQS_SURF_POOL_CLASS_MASK) | (poolClasses[i] & CMMQS_SURF_POOL_CLASS_MASK);
      record.alignment.alignment = 1;
      ULONG mask = 0, placed = 0;
      if (ulCmmqsPoolMask(device, record.flags, static_cast<LONG>(context->displayIndex), &mask)) continue;
      CmmqsSurface* s = pCmmqsPlaceSurface(m, client, &record, nullptr, mask, &placed, false);
      if (!s) continue;
      // A later relocation starts from the record of the surface it replaces, so the new one must
      // carry this description.
      s->record = record;
      CmmqsAttachNode* node = newNode(o, s);
      if (!node) {
        // Without a node the surface could not be tracked, so it is given back. The break abandons
        // the remaining classes, but the retry below can still supply a surface.
        releaseSurface(m, context, s);
        break;
      }
      // With the lock option the new surface must be reachable by the CPU. A mapping is made only
      // when the client has none, and if that fails, both the surface and its node are undone.
      if ((options & CMMQS_RELOCATE_LOCK) && ulCmmqsClientMapping(context, client, s, CmmqsCallPath::kernel) == 0) {
        if (!ulCmmqsMapSurfaceForCaller(context, m, s)) {
          releaseSurface(m, context, s);
          vCmmqsDeleteObject(node);
          break;
        }
        *lockFlag = 1;
        // Kind 5 drops the uses the mapping may have added, and release is false, so the heap view
        // stays even if nothing else uses it now.
        vCmmqsDropSurfaceMapping(s, m, context, 5, false);
      }
      // The two partner handles point at each other: the shared surface names its current backing,
      // and the backing names the shared surface, which is how vCmmqsReleaseAttachNodes finds the
      // list to clean.
      o->partnerHandle = s->handle;
      s->partnerHandle = o->handle;
      markFenced(x, fence, f);
      CmmqsAttachLinks::Append(&o->attached, node);
      return s;
    }
  }

  if (options & CMMQS_RELOCATE_RETRY) {
    // With a single backing there is nothing to switch to, so the wait is for X's own fence.
    if (o->attached.count == 1) {
      // A device that never reaches the fence gives no surface: X's memory is still in use.
      if (waitFence(chip, fence, f)) return x;
    } else if (auto* node = static_cast<CmmqsAttachNode*>(o->attached.first); node && node->surface) {
      // The head retired first, so it is the one waited for.
      CmmqsSurface* s = node->surface;
      if (waitFence(chip, static_cast<LONGLONG>(s->releaseFence), s->releaseEngines)) {
        o->partnerHandle = s->handle;
        LONGLONG kept = static_cast<LONGLONG>(x->releaseFence);
        // X may still hold a fence from an earlier turn, and the later of the two has to win: with
        // a new fence of 120 and a kept one of 150, X is marked with 150.
        markFenced(x, fence > kept ? fence : kept, f);
        // Unlike clearFence, this zeroes only a negative fence. Other values stay recorded, while
        // the state bit and engine word are cleared either way.
        if (static_cast<LONGLONG>(s->releaseFence) < 0) s->releaseFence = 0;
        s->stateByte &= static_cast<BYTE>(~CMMQS_STATE_RELEASE_OUTRIGHT);
        s->releaseEngines = 0;
        moveToEnd(o, node);
        return s;
      }
    }
  }
  *status = CMMQS_COMMIT_OR_BLOCK_FAILED;
  return nullptr;
}

void vCmmqsPresentAttached(CmmqsContext* context, CmmqsSurfaceManager* manager, CmmqsSurface* const* surfaces,
                           ULONG count, const ULONG* values) {
  if (!context || !context->device || !manager) return;
  CmmqsDevice* device = context->device;
  CmmqsChip* chip = device->chip;
  if (chip && chip->ring) {
    // Display kinds 2 and 3 wait on head 2.
    ULONG slot = (context->reserved36[0] & 2) ? kChipWaitScanlineHead2 : kChipWaitScanlineHead1;
    // The wait is optional: without a ring or enough room in it, the window copies below still go
    // ahead.
    if (ULONG* at = pCmmqsRingReserve(chip->ring, kScanlineWaitDwords)) {
      auto* end = reinterpret_cast<ULONG*>(ulCmmqsChipCall(chip, slot, reinterpret_cast<ULONG_PTR>(at)));
      // The chip's routine returns the end of what it wrote, and only an end within the nine
      // reserved dwords is submitted. An end of at + 6 goes out; one equal to at means nothing was
      // written, and one beyond at + 9 is ignored.
      if (end > at && end <= at + kScanlineWaitDwords) ulCmmqsRingSubmit(chip->ring, end, false);
    }
  }
  CmmqsContextList* list = device->contextList;
  // Slots 1 and 2 are visited, slot 0 is not. An empty slot is passed over, and a missing list
  // ends the loop at once.
  for (ULONG slot = 1; list && slot <= 2; ++slot)
    if (CmmqsContext* tracked = list->slots[slot]) ulCmmqsPresentToWindows(tracked, manager, surfaces, count, values);
}

// surfaces and values run in parallel: values[i] is the window key for surfaces[i]. The result is
// 0 when the context or the manager's table is missing and otherwise count, whether or not
// anything was copied.
ULONG ulCmmqsPresentToWindows(CmmqsContext* tracked, CmmqsSurfaceManager* manager, CmmqsSurface* const* surfaces,
                              ULONG count, const ULONG* values) {
  if (!tracked || !manager || !manager->surfaces.slots) return 0;
  auto* target = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&manager->surfaces, tracked->values[2]));
  if (!target || !surfaces || !values) return count;
  // The display's area and origin are those its display surface keeps (procedures 41 and 35).
  const CmmqsDisplayRect& d = target->displayRect;
  const CmmqsRect4 area{d.left, d.top, d.right, d.bottom};
  for (ULONG i = 0; i < count; ++i) {
    CmmqsSurface* source = surfaces[i];
    // An empty entry is skipped without shifting the index, so the later surfaces keep their own
    // keys.
    if (!source) continue;
    // A view holds only the window's contents, so its rows start at the window's corner.
    const bool view = (source->poolByte & CMMQS_POOLBYTE_VIEW) != 0;
    // The walk goes on after a match, so one surface is copied to each window that carries its
    // key.
    for (auto* w = static_cast<CmmqsTrackedWindow*>(manager->trackedWindows.first); w; w = w->next) {
      if (w->key != values[i] || !(w->state & (CMMQS_TW_LIVE | CMMQS_TW_RECREATE))) continue;
      // A window marked as reused is drawn through its client rectangles, others through their
      // visible ones.
      const CmmqsRectBuffer& list = (w->state & CMMQS_TW_REUSED) ? w->client : w->visible;
      for (ULONG k = 0; k < list.count; ++k) {
        const CmmqsRect4& r = list.rects[k];
        // Turns desktop coordinates into the display's own. With originX 1920, a rectangle from
        // 2000 to 2300 becomes 80 to 380, which can then be clipped against the display area.
        CmmqsRect4 moved{r.left - d.originX, r.top - d.originY, r.right - d.originX, r.bottom - d.originY};
        CmmqsRect4 part;
        if (!bCmmqsIntersectRects(moved, area, &part)) continue;
        const LONG sx = part.left + d.originX - (view ? 0 : w->clientRect.left);
        const LONG sy = part.top + d.originY - (view ? 0 : w->clientRect.top);
        const LONG from[4] = {sx, sy, sx + (part.right - part.left), sy + (part.bottom - part.top)};
        // Source and destination both take their size from the clipped part, so the copy does not
        // scale.
        const LONG to[4] = {part.left, part.top, part.right, part.bottom};
        ulCmmqsHandSurfacePairToEngine(from, source, to, target, manager);
      }
    }
  }
  return count;
}
