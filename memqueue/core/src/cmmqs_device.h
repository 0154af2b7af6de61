// The device record: one per adapter, created by the first open of a context on it.
#pragma once
#include "cmmqs_chip.h"
#include "cmmqs_handle_table.h"
#include "cmmqs_list.h"
#include "cmmqs_lock.h"
#include "cmmqs_miniport.h"
#include "cmmqs_settings.h"

struct CmmqsDevice;
struct CmmqsMemoryManager;
struct CmmqsSurfaceManager;
struct CmmqsQueueServer;
struct CmmqsContextList;
struct CmmqsClientTable;
struct CmmqsLayoutSlotMasks;
struct CmmqsDisplaySurfaceObject;
struct CmmqsContext;

constexpr ULONG CMMQS_CAPS_BYTES = 11;
constexpr ULONG CMMQS_LINK_BLOCK_SIZE = 248;
constexpr ULONG CMMQS_LOCK_RECORD_SIZE = 80;

struct CmmqsDeviceOps {
  void(CDECLCALL* destroy)(CmmqsDevice* device, ULONG flags);
  ULONG(CDECLCALL* memoryReport)(CmmqsDevice* device, void* report);  // 848-byte record
  ULONG(CDECLCALL* query15)(CmmqsDevice* device, ULONG input, void* output);  // 24-byte output
  bool(CDECLCALL* externalFlagTest)(const CmmqsDevice* device);
  CmmqsQueueServer*(CDECLCALL* createQueueServer)(CmmqsDevice* device);
  CmmqsMiniportInterface*(CDECLCALL* miniportInterface)(CmmqsDevice* device);
};

struct CmmqsDevice {
  const CmmqsDeviceOps* ops;
  ULONG reserved;
  CmmqsMemoryManager* memoryManager;
  ULONG creationValue;
  const ULONG* adapterInfo;
  BYTE capabilityBlocks[3][CMMQS_CAPS_BYTES];
  const BYTE* activeCaps;
  CmmqsSurfaceManager* surfaceManager;
  CmmqsQueueServer* queueServer;
  CmmqsSettings settings;
  CmmqsLayoutSlotMasks* layoutSlotMasks;
  CmmqsContextList* contextList;
  CmmqsClientTable* clientTable;
  CmmqsChip* chip;
  alignas(8) BYTE linkBlock[CMMQS_LINK_BLOCK_SIZE];  // a CmmqsLinkBlock
  CmmqsMiniportInterface miniport;
  ULONG secondCreationValue;
  CmmqsRecursiveLock* deviceLock;
  CmmqsDevice** ownerSlot;
  ULONG* externalFlags;
  BYTE started;
  CmmqsDisplaySurfaceObject* displaySurface;
  // The queue server's flags and options words as the interface start left them: a placement
  // change that keeps the memory (procedure 16) gives them back.
  ULONG queueFlagWords[2];
};
static_assert(offsetof(CmmqsDevice, memoryManager) == 8);
static_assert(offsetof(CmmqsDevice, adapterInfo) == 16);
static_assert(offsetof(CmmqsDevice, capabilityBlocks) == 20);
static_assert(offsetof(CmmqsDevice, activeCaps) == 56);

// The caller's open request (procedure 120); words at fixed byte offsets.
struct CmmqsOpenRequest {
  ULONG size;
  HANDLE* miniportDevice;     // 4
  CmmqsDevice** deviceSlot;   // 8
  CmmqsContext* context;      // 12: answer
  ULONG memMgrValue;          // 16
  ULONG memMgrSettingsSource; // 20
  ULONG memMgrChunkSize;      // 24
  ULONG chipFamilyCode;       // 28
  ULONG chipClassArgument;    // 32
  ULONG chipRevision;         // 36
  ULONG creationValue;        // 40
  const ULONG* adapterInfo;   // 44
  ULONG values9to12[4];       // 48
  void* chipArgument;         // 64
  ULONG value15;              // 68
  ULONG value16;              // 72: the display driver's escape entry
  ULONG secondCreationValue;  // 76
  ULONG* externalFlags;       // 80
};
static_assert(offsetof(CmmqsOpenRequest, chipFamilyCode) == 28);
static_assert(offsetof(CmmqsOpenRequest, adapterInfo) == 44);
static_assert(offsetof(CmmqsOpenRequest, chipArgument) == 64);
static_assert(offsetof(CmmqsOpenRequest, externalFlags) == 80);
static_assert(sizeof(CmmqsOpenRequest) == 84);

// The initial capability blocks and the rule that picks one for an adapter.
extern const BYTE g_abCmmqsInitialCaps[3][CMMQS_CAPS_BYTES];
ULONG ulCmmqsActiveCapsBlock(const ULONG* adapterInfo);  // 0, 1 or 2

// Creates the device into the request's slot; false (slot empty) when any step fails.
bool bCmmqsCreateDevice(const CmmqsOpenRequest* request);
// Whether a record that a request names is a device record of this image.
bool bCmmqsIsDeviceRecord(const CmmqsDevice* device);
// Releases every part of the device; the context's surfaces first when one is given.
void vCmmqsTeardownDevice(CmmqsDevice* device, CmmqsContext* context);
