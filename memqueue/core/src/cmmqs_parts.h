// The device's parts whose own layers are not in the image yet: each is created and destroyed in
// its place in device creation, with the least state the device record needs.
#pragma once
#include "cmmqs_device.h"

struct CmmqsMemoryManager {
  CmmqsObjectHeader header;
  ULONG configWord;
  BYTE initialised;
  bool memoryKindA;  // the memory report names a GART USWC size
  bool memoryKindB;  // the memory report names a GART Cacheable size
};

struct CmmqsLayoutSlotMasks {
  CmmqsObjectHeader header;
  ULONG masks[2];
};

struct CmmqsQueueServer {
  CmmqsObjectHeader header;
  ULONG flags;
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

CmmqsMemoryManager* pCmmqsCreateMemoryManager(CmmqsDevice* device);
bool bCmmqsMemMgrInit(CmmqsMemoryManager* manager, CmmqsDevice* device, ULONG value, ULONG settingsSource,
                      ULONG chunkSize);
void vCmmqsDestroyMemoryManager(CmmqsMemoryManager* manager);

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
