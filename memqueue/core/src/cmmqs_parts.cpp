#include "cmmqs_parts.h"
#include "cmmqs_chip.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_hpq.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"

#include <cstring>

namespace {
// Objects of the heap: their operations tables are their layers'; until then none is called.
constexpr const void* kNoOps = nullptr;

template <typename T>
T* create(CmmqsDevice* device, ULONG kind) {
  return pCmmqsNewObject<T>(device, device->memoryManager, kind, kNoOps);
}
void refreshWaitState(CmmqsDevice* device, CmmqsQueueServer* server) {
  if (!server->counterFrequency) EngQueryPerformanceFrequency(&server->counterFrequency);
  vCmmqsRefreshWaitState(&server->waitState, device->settings, server->counterFrequency, server->interfaceVersion);
  vCmmqsCopyWaitConfig(server->waitState, &server->waitConfigCopy);
}
}  // namespace

CmmqsLayoutSlotMasks* pCmmqsCreateLayoutSlotMasks(CmmqsDevice* device) {
  return create<CmmqsLayoutSlotMasks>(device, 0);
}
CmmqsQueueServer* pCmmqsCreateQueueServer(CmmqsDevice* device) {
  auto* server = create<CmmqsQueueServer>(device, 0);
  if (!server) return nullptr;
  server->interfaceVersion = CMMQS_QS_FULL_INTERFACE;
  server->unsupportedWaits = CMMQS_QS_CONDITION_WAITS;  // no engine here has a condition wait
  refreshWaitState(device, server);  // the device does not name the server yet
  return server;
}

void vCmmqsQueueServerRefreshWaitState(CmmqsDevice* device) {
  if (device && device->queueServer) refreshWaitState(device, device->queueServer);
}

// A reset engine has lost whatever was reserved on its ring and not yet committed: committing it
// afterwards would hand the processor words written for the engine before the reset.
void vCmmqsResetChipEngineState(CmmqsChip* chip) {
  if (chip && chip->ring) vCmmqsRingReset(chip->ring);
}



void vCmmqsDestroyLayoutSlotMasks(CmmqsLayoutSlotMasks* object) { vCmmqsDeleteObject(object); }
void vCmmqsDestroyQueueServer(CmmqsQueueServer* object) {
  vCmmqsDestroyQueueLists(object);
  vCmmqsDeleteObject(object);
}

// The display-surface entries are their own work; until then the object counts what it is told.
void vCmmqsDisplaySurfaceNewValue(CmmqsDisplaySurfaceObject* object, CmmqsSurface*, ULONG) {
  if (object) object->valueNotices++;
}
void vCmmqsDisplaySurfaceChanged(CmmqsDisplaySurfaceObject* object, CmmqsSurface*) {
  if (object) object->changeNotices++;
}

// The engine queues hold no pending work yet: a flush is only counted.
void vCmmqsQueueServerFlush(CmmqsQueueServer* server) {
  if (server) ++server->flushes;
}

// A display's object changed (procedure 35): the engines take its surface again, and recover
// when they were halted.
void vCmmqsQueueServerDisplayUpdate(CmmqsQueueServer* server, ULONG value) { RecoverEngines(server, value); }

// The queue lists and the queue server's surfaces come with its command buffers: none to touch.
void vCmmqsClearQueueListFlags(CmmqsQueueServer*, ULONG, ULONG) {}
void vCmmqsUpdateDisplaySurfaceFlags(CmmqsQueueServer*, ULONG) {}
// The mapping list comes with the multimedia engine queues: no entries yet.
void vCmmqsQueueServerMarkMappings(CmmqsQueueServer*, ULONG, ULONG) {}

// The chip keeps no client callback for its surface reports yet: nothing is sent.
ULONG ulCmmqsChipReportSurfaceA(CmmqsDevice*, const ULONG*) { return 0; }
ULONG ulCmmqsChipReportSurfaceB(CmmqsDevice*, const ULONG*) { return 0; }

CmmqsContext* pCmmqsReportingContext(CmmqsDevice* device) {
  CmmqsContextList* list = device ? device->contextList : nullptr;
  if (!list) return nullptr;
  for (ULONG i = 0; i < 3; ++i)
    if (list->slots[i]) return list->slots[i];
  return nullptr;
}

// The multimedia engines must not read memory while an AGP heap is being obtained; the next use
// of a kind starts its queue again (EnableQueueOnAllEngines).
void vCmmqsHaltRunningQueues(CmmqsQueueServer* server) {
  CmmqsDevice* device = server ? server->header.device : nullptr;
  if (device && device->chip) SetQueuesStarted(&device->chip->engineQueues, 0);
}

// The completed timestamps are the chip's.
bool bCmmqsSurfMgrRetireCompleted(CmmqsSurfaceManager* manager, ULONG poolId) {
  CmmqsDevice* device = manager ? manager->header.device : nullptr;
  if (!device || !device->chip || !device->memoryManager || poolId >= CMMQS_POOL_TABLE_SIZE) return false;
  return bCmmqsRetirePools(device->memoryManager, 1u << poolId, device->chip->completedTimestamps[0],
                           device->chip->completedTimestamps[1]);
}

bool bCmmqsIdKindKnown(const CmmqsQueueServer* server, ULONG kind) {
  return server && kind < 32 && (server->knownIdKinds & (1u << kind));
}

// The display surfaces' own eviction comes with the display-surface entries: nothing to evict.
bool bCmmqsEvictDisplaySurfaces(CmmqsSurfaceManager*, CmmqsContext*, CmmqsClient*) { return true; }



// The chip's flag is the command processor's; until it carries one every chip has copies.
bool bCmmqsEngineCopiesEnabled(const CmmqsDevice* device) { return device && device->chip; }

bool bCmmqsWaitMemoryWord(CmmqsDevice* device, const volatile ULONG* word, ULONG mask, bool set) {
  if (!word) return false;
  CmmqsChip* chip = device ? device->chip : nullptr;
  CmmqsWait w = CmmqsWaitForWordBits(chip, pCmmqsWaitStateOf(chip), word, mask, set);
  w.giveUp = 1;
  return w.Run();
}

bool bCmmqsWaitChipCondition(CmmqsDevice* device, ULONG condition, ULONG argument) {
  CmmqsChip* chip = device ? device->chip : nullptr;
  if (!chip) return false;
  CmmqsWait w = CmmqsWaitForWriteBackWord(chip, pCmmqsWaitStateOf(chip), condition, argument);
  w.giveUp = 1;
  return w.Run();
}



bool bCmmqsHighPriorityQueueCreated(const CmmqsQueueServer* server) {
  const CmmqsChip* chip = server && server->header.device ? server->header.device->chip : nullptr;
  return chip && chip->hpq && chip->hpq->created;
}
bool bCmmqsPrimaryEngineRunning(const CmmqsQueueServer* server) { return server && server->ready; }
void* pCmmqsQueueListOf(CmmqsQueueServer* server, ULONG handle) {
  return server && server->lists.slots ? pvCmmqsHandleLookup(&server->lists, handle) : nullptr;
}
ULONG ulCmmqsQueueListWindow(const void* list) {
  return list ? static_cast<const CmmqsQueueList*>(list)->windowHandle : 0;
}
LONGLONG llCmmqsQueueListHeadStamp(const void* list) {
  if (!list) return 0;
  const ULONG* state = static_cast<const CmmqsQueueList*>(list)->submissionState;
  return static_cast<LONGLONG>(state[0] | ULONGLONG{state[1]} << 32);
}
