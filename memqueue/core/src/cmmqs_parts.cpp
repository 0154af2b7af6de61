#include "cmmqs_parts.h"

#include <cstring>

namespace {
// Objects of the heap: their operations tables are their layers'; until then none is called.
constexpr const void* kNoOps = nullptr;

template <typename T>
T* create(CmmqsDevice* device, ULONG kind) {
  return pCmmqsNewObject<T>(device, nullptr, kind, kNoOps);
}
}  // namespace

// The manager comes from the miniport, not from a heap: the heaps are its own.
CmmqsMemoryManager* pCmmqsCreateMemoryManager(CmmqsDevice* device) {
  auto* manager = static_cast<CmmqsMemoryManager*>(pvCmmqsMiniportAllocate(&device->miniport, sizeof(CmmqsMemoryManager)));
  if (manager) manager->header.device = device;
  return manager;
}

// Asks for the memory report, then reads the settings with its two memory-kind flags.
bool bCmmqsMemMgrInit(CmmqsMemoryManager* manager, CmmqsDevice* device, ULONG, ULONG, ULONG) {
  BYTE report[CMMQS_MEMORY_REPORT_SIZE] = {};
  if (device->ops->memoryReport(device, report) != CMMQS_MINIPORT_SUCCESS) return false;
  ULONGLONG uswc = 0, cacheable = 0;
  std::memcpy(&uswc, report + CMMQS_MEMREPORT_GART_USWC_SIZE, sizeof uswc);
  std::memcpy(&cacheable, report + CMMQS_MEMREPORT_GART_CACHEABLE_SIZE, sizeof cacheable);
  manager->memoryKindA = uswc != 0;
  manager->memoryKindB = cacheable != 0;

  const ULONG* adapter = device->adapterInfo;
  CmmqsSettingsInputs in{};
  in.memoryKindA = manager->memoryKindA;
  in.memoryKindB = manager->memoryKindB;
  in.poolCapApplies = bCmmqsPoolCapApplies(manager->configWord, device->creationValue, adapter ? adapter[2] : 0);
  in.adapterCapabilityWord = adapter ? adapter[3] : 0;
  vCmmqsReadSettings(&device->settings, CmmqsMiniportSettingsSource(&device->miniport, nullptr), in);
  manager->initialised = 1;
  return true;
}

void vCmmqsDestroyMemoryManager(CmmqsMemoryManager* manager) {
  if (manager) vCmmqsMiniportFree(&manager->header.device->miniport, manager);
}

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
  if (!bCmmqsCreateHSurfTable(&manager->surfaces, nullptr)) {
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
  if (!bCmmqsCreateHClientTable(&table->clients, nullptr)) {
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
