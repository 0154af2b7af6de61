// The queue server's lists and its command-buffer heap.
#include "cmmqs_queue_server.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_hpq.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_miniport.h"
#include "cmmqs_mm_buffers.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"

namespace {

// The fallback walk in bCmmqsQueueServerSetUpCommandHeap stops on this code, so it is never tried
// as a pool.
constexpr ULONG kEndOfLocations = 11;

bool locationChecked(ULONG code) { return code == 0 || code == 3 || code == 5 || code == 6; }

// The smallest heap a location is tried with; locations without their own floor keep the last
// one, and 4096 when such a location comes first.
ULONG locationFloor(ULONG code, ULONG previous) {
  if (locationChecked(code)) return 0x200000;
  if (code == 1) return 0x100000;
  return previous ? previous : CMMQS_QS_HEAP_FLOOR_OTHER;
}

// Starts from the smaller of the wanted size and half the pool's free bytes, rounded down to a
// granule, and halves it until the pool grants a sub-heap. With size 0x800000 and 0x1000000 bytes
// free the start is 0x800000; a floor of 0x200000 then allows 0x800000, 0x400000 and 0x200000. On
// failure the server's heap fields stay untouched, so the caller can go on to another location.
bool tryLocation(CmmqsQueueServer* server, ULONG code, ULONG size, ULONG floor) {
  CmmqsMemoryManager* manager = server->header.device->memoryManager;
  if (locationChecked(code) && !bCmmqsPoolAvailable(manager, code)) return false;
  CmmqsPool* pool = pCmmqsPoolFromId(manager, code);
  if (!pool) return false;
  ULONGLONG freeBytes = 0, second = 0;
  vCmmqsPoolUsage(manager, code, 0, &freeBytes, &second);
  ULONGLONG start = size;
  if (freeBytes / 2 < start) start = freeBytes / 2;
  start &= ~ULONGLONG(CMMQS_QS_BUFFER_GRANULE - 1);
  // A start below one granule, as in a nearly full pool, skips the loop and the location fails.
  for (ULONGLONG s = start; s >= CMMQS_QS_BUFFER_GRANULE; s /= 2) {
    if (CmmqsHeap* heap = pool->CreateSubHeap(s, CmmqsAlignment{CMMQS_QS_BUFFER_GRANULE, 0}, nullptr)) {
      server->commandBuffers = heap;
      server->commandHeap = heap->range;
      return true;
    }
    // The floor is tested against the next size, not the current one, so the first size is tried
    // even when it lies below the floor. A start of 0x180000 with floor 0x200000 gets exactly one
    // attempt.
    if (s / 2 < floor) break;
  }
  return false;
}

// The handle is removed under the list's handle as key, so this has to run while list->handle is
// still valid. The index is read before the memset wipes it; the cleared block pointer is what
// marks the slot free.
void forgetSlot(CmmqsQueueServer* server, CmmqsQueueList* list, CmmqsQueueBufferSlot* slot) {
  if (slot->index) vCmmqsHandleRemoveWithKey(&server->buffers, slot->index, list->handle);
  std::memset(slot, 0, sizeof *slot);
}

// A list's buffers go back to the heap at once: the list is going, so is its client.
// What the engines have finished goes back first, so the heaps hold no retired leftovers.
void freeListBuffers(CmmqsQueueServer* server, CmmqsQueueList* list) {
  if (CmmqsChip* primary = server->header.device ? server->header.device->chip : nullptr)
    ReclaimQueueHeaps(&primary->engineQueues);
  if (server->header.device) bCmmqsReclaimCommandBuffers(server);
  vCmmqsFreeListMmBuffers(server, list);
  for (CmmqsQueueBufferSlot& slot : list->slots) {
    // A slot without a block has nothing to give back but still goes through forgetSlot, which
    // drops any index it holds.
    if (slot.block && slot.heap) {
      CmmqsMemHandle h{slot.heap, slot.block};
      vCmmqsHeapFreeBlock(&h);
    }
    forgetSlot(server, list, &slot);
  }
}

}  // namespace

bool bCmmqsQueueEngineRunning(const CmmqsQueueServer* server) {
  const CmmqsDevice* device = server ? server->header.device : nullptr;
  if (!server || !server->ready || !device || !device->chip || !device->chip->ring) return false;
  // Both addresses count: a ring object may exist with no base, and a heap may have no CPU
  // address. Either one makes the engine count as not running.
  return device->chip->ring->base && server->commandBuffers && server->commandBuffers->cpuAddress;
}

// A heap that already exists is kept and size is then ignored, but the state bit and
// StartEngineQueues are still applied on such a repeated call.
bool bCmmqsQueueServerSetUpCommandHeap(CmmqsQueueServer* server, ULONG size) {
  if (!server || !server->header.device) return false;
  CmmqsDevice* device = server->header.device;
  CmmqsChip* primary = device->chip;
  // A ring left unplaced (its pool has no CPU view) still gets the heap set up; the engine counts
  // as not running, so no buffer is written through a missing CPU address.
  if (!primary || !primary->ring) return false;
  if (!server->commandBuffers) {
    CmmqsMemoryManager* manager = device->memoryManager;
    ULONG tried = 0, floor = 0;
    // The bound of 32 keeps the shift below within a ULONG. Each code is marked in the mask before
    // its attempt, and the fallback choice is made from that mask.
    for (ULONG code = device->settings.QSindirectBufferLocation; code != kEndOfLocations && code < 32;
         code = ulCmmqsNextFallbackPool(tried, manager)) {
      tried |= 1u << code;
      // The floor carries over from one location to the next: code 3 followed by code 2 leaves
      // 0x200000 in force for code 2.
      floor = locationFloor(code, floor);
      if (tryLocation(server, code, size, floor)) break;
    }
  }
  if (!server->commandBuffers) return false;
  if (server->commandBuffers->attribute != CMMQS_POOL_FRAME_BUFFER) primary->state |= 0x400;
  StartEngineQueues(&primary->engineQueues, primary);
  return true;
}

// Blocks in the lists' slots point into this heap, so every list gives its buffers back before the
// sub-heap is destroyed. The lists themselves stay linked, with empty slots.
void vCmmqsQueueServerReleaseCommandHeap(CmmqsQueueServer* server) {
  if (!server || !server->commandBuffers) return;
  for (CmmqsQueueList* list = server->firstList; list; list = list->next) freeListBuffers(server, list);
  CmmqsHeap* heap = server->commandBuffers;
  // The server lets go of the heap before it is destroyed, so bCmmqsQueueEngineRunning reports
  // false from here on.
  server->commandBuffers = nullptr;
  server->commandHeap = CmmqsMemHandle{};
  if (heap->pool) heap->pool->DestroySubHeap(heap);
}

// The timing values are set once, guarded by started, while ready is worked out anew on every
// call. A call made before the command heap exists returns false, and a later one can still
// succeed.
bool bCmmqsStartServer(CmmqsQueueServer* server) {
  if (!server || !server->header.device) return false;
  CmmqsDevice* device = server->header.device;
  if (!server->started) {
    EngQueryPerformanceFrequency(&server->counterFrequency);
    vCmmqsQueueServerRefreshWaitState(device);
    // Converts counter ticks to units of 100 ns: a hangTimeout of 2000000 at a frequency of
    // 1000000 gives 20000000, or two seconds. A zero frequency leaves commandTimeout as it was,
    // avoiding a division by zero.
    if (server->counterFrequency)
      server->commandTimeout = server->waitState.hangTimeout * 10000000LL / server->counterFrequency;
    server->baseCount = server->timestamps.counter;
    server->started = 1;
  }
  CmmqsChip* primary = device->chip;
  server->ready = primary && primary->ring && primary->writeBack && server->commandBuffers ? 1 : 0;
  if (server->ready && !(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES)) CreateHpq(primary, server);
  return server->ready != 0;
}

namespace {

constexpr ULONG kNotificationFunction = 0x21;
constexpr ULONG kNotificationInputBytes = 80;
constexpr ULONG kNotificationReplyBytes = 48;

bool completeInterface(const CmmqsEngineNotification* n) {
  return n && n->enter && n->leave && n->announceEngine && n->announceDrmdma && n->user;
}

// Without a linked[0] entry the primary is visited alone, as index 0. Otherwise the linked array
// is walked up to its first null entry or CMMQS_CHIP_MAX_LINKED.
template <typename F>
void eachServerEngine(CmmqsQueueServer* server, F f) {
  CmmqsChip* first = server->header.device ? server->header.device->chip : nullptr;
  for (ULONG i = 0; first && i < CMMQS_CHIP_MAX_LINKED; ++i) {
    CmmqsChip* engine = first->linked[0] ? first->linked[i] : (i == 0 ? first : nullptr);
    if (!engine) break;
    f(engine, i);
  }
}

}  // namespace

bool bCmmqsJoinEngineSynchronisation(CmmqsQueueServer* server) {
  if ((server->noticeByte & CMMQS_QSB_SUSPENDED) || server->halted) return false;
  // The count goes up before the request and is taken back on failure, so the next list to join is
  // again the first and repeats the request.
  if (server->syncCount++ == 0) {
    // The first synchronised list asks the display driver for its notification interface.
    ULONG input[kNotificationInputBytes / 4] = {kNotificationInputBytes, server->engineIds[0]};
    ULONG reply[kNotificationReplyBytes / 4] = {kNotificationReplyBytes};
    const CmmqsEngineNotification* n = nullptr;
    if (ulCmmqsMiniportRequest(&server->header.device->miniport, kNotificationFunction, input, sizeof input, reply,
                               sizeof reply) == CMMQS_MINIPORT_SUCCESS)
      n = reinterpret_cast<const CmmqsEngineNotification*>(static_cast<uintptr_t>(reply[3]));
    if (!completeInterface(n)) {
      --server->syncCount;
      return false;
    }
    // Stored before the engines are announced, and cleared on leaving only after they are
    // withdrawn, so the interface is set during each of these AnnounceEngine calls.
    server->notification = n;
    eachServerEngine(server, [&](CmmqsChip* engine, ULONG i) { AnnounceEngine(i, server, engine); });
  }
  return true;
}

// Only the step from 1 to 0 withdraws the engines; a count already at zero returns without
// wrapping round.
void vCmmqsLeaveEngineSynchronisation(CmmqsQueueServer* server) {
  if (!server->syncCount || --server->syncCount) return;
  eachServerEngine(server, [&](CmmqsChip*, ULONG i) { AnnounceEngine(i, server, nullptr); });
  server->notification = nullptr;
}

CmmqsQueueList* pCmmqsCreateQueueList(CmmqsQueueServer* server, CmmqsContext* context, bool open, bool synchronised) {
  if (!server || !context) return nullptr;
  CmmqsDevice* device = server->header.device;
  // Both handle tables are made with the first list, so the lookups below must cope with tables
  // that do not exist yet.
  if (!server->lists.slots && !bCmmqsCreateQsHClientTable(&server->lists, device->memoryManager)) return nullptr;
  if (!server->buffers.slots && !bCmmqsCreateQsHListTable(&server->buffers, device->memoryManager)) return nullptr;
  auto* list = pCmmqsNewObject<CmmqsQueueList>(device, device->memoryManager, CMMQS_KIND_QUEUE_LIST, nullptr);
  if (!list) return nullptr;
  list->server = server;
  list->owner = context;
  list->handle = ulCmmqsHandleInsert(&server->lists, list);
  // Handle 0 means the insertion failed. Nothing is linked, counted or joined yet, so deleting the
  // object undoes everything.
  if (!list->handle) {
    vCmmqsDeleteObject(list);
    return nullptr;
  }
  list->stateFlags = CMMQS_QL_VALID;
  // The stand-in shares one address space between kernel and client: the client's view of the
  // heap is the heap's own address.
  list->heapCpu = server->commandBuffers ? server->commandBuffers->cpuAddress : 0;
  if (open) list->stateFlags |= CMMQS_QL_MAPPED | CMMQS_QL_OPEN_BITS;
  // A refused join does not fail the creation. The list records 0, and vCmmqsDestroyQueueList then
  // gives back no join it never held.
  list->synchronised = synchronised && bCmmqsJoinEngineSynchronisation(server) ? 1 : 0;
  // The length is that of the server's array, which is the shorter one, so the list's last word is
  // not written here.
  std::memcpy(list->submissionState, server->submissionState, sizeof server->submissionState);
  list->next = server->firstList;
  if (server->firstList) server->firstList->previous = list;
  else server->lastList = list;
  server->firstList = list;
  ++server->listCount;
  return list;
}

void vCmmqsDestroyQueueList(CmmqsQueueServer* server, CmmqsQueueList* list) {
  if (!server || !list || list->server != server) return;
  // The flush comes before any buffer is freed, and only while the engine can take work.
  if (bCmmqsQueueEngineRunning(server) && !(server->noticeByte & CMMQS_QSB_SUSPENDED) && !server->halted)
    vCmmqsQueueServerFlush(server);
  if (list->synchronised) vCmmqsLeaveEngineSynchronisation(server);
  freeListBuffers(server, list);
  if (list->previous) list->previous->next = list->next;
  else server->firstList = list->next;
  if (list->next) list->next->previous = list->previous;
  else server->lastList = list->previous;
  --server->listCount;
  // The entry is cleared only if it still holds this list, and before the object is deleted, so a
  // later lookup of the handle cannot return a dead pointer.
  if (list->handle < server->lists.slotCount && server->lists.slots[list->handle] == list)
    server->lists.slots[list->handle] = nullptr;
  vCmmqsDeleteObject(list);
}

CmmqsQueueList* pCmmqsFindQueueList(CmmqsQueueServer* server, const CmmqsContext* context, ULONG handle) {
  if (!server || !server->lists.slots) return nullptr;
  auto* list = static_cast<CmmqsQueueList*>(pvCmmqsHandleLookup(&server->lists, handle));
  if (!list || list->owner != context || !(list->stateFlags & CMMQS_QL_VALID)) return nullptr;
  return list;
}

// The table is shared by all lists, so an index must pass three tests: it resolves to an object,
// its key is this list's handle, and the object is one of this list's own slots. A registered slot
// without a block still gives null.
CmmqsQueueBufferSlot* pCmmqsFindQueueBuffer(CmmqsQueueServer* server, CmmqsQueueList* list, ULONG index) {
  if (!server || !list || !server->buffers.slots) return nullptr;
  void* object = pvCmmqsHandleLookup(&server->buffers, index);
  if (!object || !server->buffers.side || index >= server->buffers.sideCount) return nullptr;
  if (server->buffers.side[index].currentKey != list->handle) return nullptr;
  for (CmmqsQueueBufferSlot& slot : list->slots)
    if (&slot == object) return slot.block ? &slot : nullptr;
  return nullptr;
}

void vCmmqsDestroyContextQueueLists(CmmqsQueueServer* server, const CmmqsContext* context) {
  if (!server) return;
  for (CmmqsQueueList* list = server->firstList; list;) {
    // Destroying the list frees its links, so the successor is read first.
    CmmqsQueueList* next = list->next;
    if (list->owner == context) vCmmqsDestroyQueueList(server, list);
    list = next;
  }
}

// Lists and buffers go with the server.
void vCmmqsDestroyQueueLists(CmmqsQueueServer* server) {
  if (!server) return;
  while (server->firstList) vCmmqsDestroyQueueList(server, server->firstList);
  // The heap follows the lists, and the tables go last, because freeing a list's buffers removes
  // handles from server->buffers and destroying a list clears its entry in server->lists.
  vCmmqsQueueServerReleaseCommandHeap(server);
  if (server->lists.slots) vCmmqsHandleTableDestroy(&server->lists);
  if (server->buffers.slots) vCmmqsHandleTableDestroy(&server->buffers);
}

