// The device's parts whose own layers are not in the image yet: each is created and destroyed in
// its place in device creation, with the least state the device record needs.
#pragma once
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"

struct CmmqsLayoutSlotMasks {
  CmmqsObjectHeader header;
  ULONG masks[2];
};

struct CmmqsQueueServer {
  CmmqsObjectHeader header;
  ULONG flags;
  BYTE noticeByte;  // bit 5: the miniport wants event notices
};

struct CmmqsContextList {
  CmmqsObjectHeader header;
  CmmqsList contexts;
  CmmqsContext* slots[6];
};

struct CmmqsSurfaceManager {
  CmmqsObjectHeader header;
  CmmqsHandleTable surfaces;  // CMM_HSURF
};

struct CmmqsClientTable {
  CmmqsObjectHeader header;
  CmmqsHandleTable clients;  // CMM_HCLIENT
};

struct CmmqsDisplaySurfaceObject {
  CmmqsObjectHeader header;
  bool callbackEntries;  // the chip drives two display surfaces
};

CmmqsLayoutSlotMasks* pCmmqsCreateLayoutSlotMasks(CmmqsDevice* device);
CmmqsQueueServer* pCmmqsCreateQueueServer(CmmqsDevice* device);
CmmqsContextList* pCmmqsCreateContextList(CmmqsDevice* device);
CmmqsSurfaceManager* pCmmqsCreateSurfaceManager(CmmqsDevice* device);
void vCmmqsReleaseContextSurfaces(CmmqsSurfaceManager* manager, CmmqsContext* context);
CmmqsClientTable* pCmmqsCreateClientTable(CmmqsDevice* device);
CmmqsDisplaySurfaceObject* pCmmqsCreateDisplaySurfaceObject(CmmqsDevice* device, bool callbackEntries);

void vCmmqsDestroyLayoutSlotMasks(CmmqsLayoutSlotMasks* object);
void vCmmqsDestroyQueueServer(CmmqsQueueServer* object);
void vCmmqsDestroyContextList(CmmqsContextList* object);
void vCmmqsDestroySurfaceManager(CmmqsSurfaceManager* object);
void vCmmqsDestroyClientTable(CmmqsClientTable* object);
void vCmmqsDestroyDisplaySurfaceObject(CmmqsDisplaySurfaceObject* object);

// What the memory manager and the miniport interface object need of the parts above, as far as
// those parts are built.
// The device's first tracked context, else its second, else its third; null without one.
CmmqsContext* pCmmqsReportingContext(CmmqsDevice* device);
// The 352-byte heap information and 1848-byte memory configuration of a context.
bool bCmmqsQueryHeapInformation(CmmqsContext* context, void* record);
bool bCmmqsQueryMemoryConfiguration(CmmqsContext* context, void* record);
// Waits until the 3D engine, and each multimedia engine that exists, is idle.
void vCmmqsWaitEngineIdle(CmmqsDevice* device);
void vCmmqsWaitMultimediaIdle(CmmqsDevice* device);
// Brings each running multimedia engine queue of the server to a halt.
void vCmmqsHaltRunningQueues(CmmqsQueueServer* server);
// Retires what the engines have completed in the pool; true when anything was freed.
bool bCmmqsSurfMgrRetireCompleted(CmmqsSurfaceManager* manager, ULONG poolId);
// Removes the client mappings of a heap through every mapping record.
void vCmmqsSurfMgrRemoveHeapMappings(CmmqsSurfaceManager* manager, CmmqsHeap* heap);
// The sizes of the surfaces the surface manager counts for a pool id.
ULONGLONG ullCmmqsSurfMgrPoolSurfaceBytes(const CmmqsSurfaceManager* manager, ULONG poolId);
