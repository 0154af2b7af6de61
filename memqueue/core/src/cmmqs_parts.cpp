#include "cmmqs_parts.h"

#include <cstring>

namespace {
// Objects of the heap: their operations tables are their layers'; until then none is called.
constexpr const void* kNoOps = nullptr;

template <typename T>
T* create(CmmqsDevice* device, ULONG kind) {
  return pCmmqsNewObject<T>(device, device->memoryManager, kind, kNoOps);
}
}  // namespace

CmmqsLayoutSlotMasks* pCmmqsCreateLayoutSlotMasks(CmmqsDevice* device) {
  return create<CmmqsLayoutSlotMasks>(device, 0);
}
CmmqsQueueServer* pCmmqsCreateQueueServer(CmmqsDevice* device) { return create<CmmqsQueueServer>(device, 0); }

CmmqsContextList* pCmmqsCreateContextList(CmmqsDevice* device) {
  return create<CmmqsContextList>(device, CMMQS_KIND_CONTEXT_LIST);
}

CmmqsSurfaceManager* pCmmqsCreateSurfaceManager(CmmqsDevice* device) {
  auto* manager = create<CmmqsSurfaceManager>(device, CMMQS_KIND_SURFACE_MANAGER);
  if (!manager) return nullptr;
  vCmmqsHandleTableConstruct(&manager->surfaces);
  if (!bCmmqsCreateHSurfTable(&manager->surfaces, device->memoryManager)) {
    vCmmqsDeleteObject(manager);
    return nullptr;
  }
  return manager;
}

void vCmmqsReleaseContextSurfaces(CmmqsSurfaceManager*, CmmqsContext*) {}

CmmqsClientTable* pCmmqsCreateClientTable(CmmqsDevice* device) {
  auto* table = create<CmmqsClientTable>(device, CMMQS_KIND_CLIENT_TABLE);
  if (!table) return nullptr;
  vCmmqsHandleTableConstruct(&table->clients);
  if (!bCmmqsCreateHClientTable(&table->clients, device->memoryManager)) {
    vCmmqsDeleteObject(table);
    return nullptr;
  }
  return table;
}

CmmqsDisplaySurfaceObject* pCmmqsCreateDisplaySurfaceObject(CmmqsDevice* device, bool callbackEntries) {
  auto* object = create<CmmqsDisplaySurfaceObject>(device, 0);
  if (object) object->callbackEntries = callbackEntries;
  return object;
}

void vCmmqsDestroyLayoutSlotMasks(CmmqsLayoutSlotMasks* object) { vCmmqsDeleteObject(object); }
void vCmmqsDestroyQueueServer(CmmqsQueueServer* object) { vCmmqsDeleteObject(object); }
void vCmmqsDestroyContextList(CmmqsContextList* object) { vCmmqsDeleteObject(object); }

void vCmmqsDestroySurfaceManager(CmmqsSurfaceManager* object) {
  if (!object) return;
  vCmmqsHandleTableDestroy(&object->surfaces);
  vCmmqsDeleteObject(object);
}

void vCmmqsDestroyClientTable(CmmqsClientTable* object) {
  if (!object) return;
  vCmmqsHandleTableDestroy(&object->clients);
  vCmmqsDeleteObject(object);
}

void vCmmqsDestroyDisplaySurfaceObject(CmmqsDisplaySurfaceObject* object) { vCmmqsDeleteObject(object); }

CmmqsContext* pCmmqsReportingContext(CmmqsDevice* device) {
  CmmqsContextList* list = device ? device->contextList : nullptr;
  if (!list) return nullptr;
  for (ULONG i = 0; i < 3; ++i)
    if (list->slots[i]) return list->slots[i];
  return nullptr;
}

// The information queries are not built yet: both records go with size word 0.
bool bCmmqsQueryHeapInformation(CmmqsContext*, void*) { return false; }
bool bCmmqsQueryMemoryConfiguration(CmmqsContext*, void*) { return false; }

// No engine runs work yet, so every engine is idle.
void vCmmqsWaitEngineIdle(CmmqsDevice*) {}
void vCmmqsWaitMultimediaIdle(CmmqsDevice*) {}
void vCmmqsHaltRunningQueues(CmmqsQueueServer*) {}

// The completed timestamps are the chip's.
bool bCmmqsSurfMgrRetireCompleted(CmmqsSurfaceManager* manager, ULONG poolId) {
  CmmqsDevice* device = manager ? manager->header.device : nullptr;
  if (!device || !device->chip || !device->memoryManager || poolId >= CMMQS_POOL_TABLE_SIZE) return false;
  return bCmmqsRetirePools(device->memoryManager, 1u << poolId, device->chip->completedTimestamps[0],
                           device->chip->completedTimestamps[1]);
}

// No mapping records exist yet.
void vCmmqsSurfMgrRemoveHeapMappings(CmmqsSurfaceManager*, CmmqsHeap*) {}
ULONGLONG ullCmmqsSurfMgrPoolSurfaceBytes(const CmmqsSurfaceManager*, ULONG) { return 0; }
