// The memory manager: the fourteen pools of one device, the record caches of their heaps, and
// placement by pool mask, pool list and fallback chain.
#pragma once
#include "cmmqs_pool_kinds.h"

struct CmmqsDevice;
struct CmmqsChip;

struct CmmqsRecordChunk {
  CmmqsRecordChunk* next;
  ULONG bytes;
  ULONG kind;  // 0 heap records, 1 block records, 2 bins
};

struct CmmqsMemoryManager {
  explicit CmmqsMemoryManager(CmmqsDevice* device);
  virtual ~CmmqsMemoryManager() = default;

  ULONG availabilityMirror = 0;  // low 13 bits of the word
  ULONG availability = 0;
  CmmqsPool* poolTable[CMMQS_POOL_TABLE_SIZE] = {};
  CmmqsAgpPool agp;
  CmmqsFrameBufferPool frameBuffer;
  CmmqsInvisibleFrameBufferPool invisibleFrameBuffer;
  CmmqsAperturePool gartUswc{false};
  CmmqsAperturePool sharedGartUswc{true};
  CmmqsAperturePool pciGart{false};
  CmmqsAperturePool gartCacheable{false};
  CmmqsAperturePool sharedGartCacheable{true};
  CmmqsNonPageablePool nonPageable;
  CmmqsPageablePool pageable;
  CmmqsSharedPageablePool sharedPageable;
  CmmqsTagSpacePool tagSpace;
  CmmqsEngineCopyPool systemUswc;
  CmmqsEngineCopyPool systemCacheable;

  CmmqsRecordChunk* chunks = nullptr;
  CmmqsHeapBlock* spareBlocks = nullptr;
  ULONG spareBlockCount = 0;
  CmmqsPendingBin* spareBins = nullptr;
  ULONG spareBinCount = 0;
  CmmqsHeap* spareHeaps = nullptr;
  ULONG spareHeapCount = 0;

  CmmqsDevice* device;
  ULONG value = 0;
  BYTE initialised = 0;
  ULONGLONG localMemorySize = 0;
  ULONGLONG reservedSize = 0;
  ULONG value40 = 0;
  ULONGLONG value48 = 0;
  ULONG value78 = 0;
  ULONG chunkSize = 0;
  ULONG configWord = 0;
  ULONG flags = 0;  // which engines reach the aperture modes of memory blocks
  bool memoryKindA = false;  // the description names a GART USWC size
  bool memoryKindB = false;  // the description names a GART Cacheable size
  struct CmmqsSaveList* saveList = nullptr;  // the current save record (procedure 38)
  ULONG placementChange = 0;  // the last placement change the queue server told (procedure 16)
};

// Allocated through the device's allocator and constructed; null without memory.
CmmqsMemoryManager* pCmmqsCreateMemoryManager(CmmqsDevice* device);
bool bCmmqsMemMgrInit(CmmqsMemoryManager* manager, CmmqsDevice* device, ULONG value, ULONG settingsSource,
                      ULONG chunkSize);
bool bCmmqsMemMgrCreatePools(CmmqsMemoryManager* manager, const BYTE* description);
void vCmmqsMemMgrShutdown(CmmqsMemoryManager* manager);
void vCmmqsMemMgrFreeCaches(CmmqsMemoryManager* manager);
// Shutdown (when initialised), caches, then the record itself.
void vCmmqsDestroyMemoryManager(CmmqsMemoryManager* manager);

// Pool ids 0 to 11, 13 and 14; null for any other.
CmmqsPool* pCmmqsPoolFromId(CmmqsMemoryManager* manager, ULONG poolId);

void* pCmmqsPoolAllocByMask(CmmqsMemoryManager* manager, ULONG mask, ULONGLONG size, CmmqsAlignment alignment,
                            const CmmqsAddressRange* window, CmmqsMemHandle* handle, bool engine);
void* pCmmqsPoolAllocByList(CmmqsMemoryManager* manager, const ULONG* poolIds, ULONG maskBits, ULONGLONG size,
                            CmmqsAlignment alignment, const CmmqsAddressRange* window, CmmqsMemHandle* handle,
                            bool engineCheck, bool engine);
bool bCmmqsRetirePools(CmmqsMemoryManager* manager, ULONG mask, LONGLONG timestampA, LONGLONG timestampB);
ULONG ulCmmqsNextFallbackPool(ULONG tried, const CmmqsMemoryManager* manager);
bool bCmmqsPoolAvailable(const CmmqsMemoryManager* manager, ULONG poolId);
bool bCmmqsPoolEngineUsable(const CmmqsMemoryManager* manager, ULONG poolId);
void vCmmqsSetPoolAvailability(CmmqsMemoryManager* manager, ULONG word);
void vCmmqsRemapApertures(CmmqsMemoryManager* manager);
ULONGLONG ullCmmqsLowestLocalAddress(const CmmqsMemoryManager* manager);
void vCmmqsPoolUsage(CmmqsMemoryManager* manager, ULONG poolId, ULONG flags, ULONGLONG* freeOut,
                     ULONGLONG* secondOut);

// The primary engine's ring buffer.
// A block for the chip in the pool `location`, else the first fallback pool with room.
// `frameBufferFromTop` takes a Frame Buffer block from the top even when the Frame Buffer is only
// a fallback.
bool bCmmqsAllocChipBlock(CmmqsMemoryManager* manager, ULONG location, ULONGLONG size, ULONG alignment,
                          CmmqsMemHandle* handle, bool frameBufferFromTop = false);
bool bCmmqsAllocEngineBuffer(CmmqsChip* engine);
void vCmmqsFreeEngineBuffer(CmmqsChip* engine);

constexpr ULONG CMMQS_SHUTDOWN_RETIRE_MASK = 0x36B;
constexpr LONGLONG CMMQS_TIMESTAMP_ALL = 0x7FFFFFFFFFFFFFFFll;
constexpr ULONG CMMQS_INITIAL_HEAP_RECORDS = 255;
constexpr ULONG CMMQS_HEAP_RECORD_REFILL = 64;

// Driver memory: the Pageable pool's heaps.
void* pCmmqsDriverAlloc(CmmqsMemoryManager* manager, ULONGLONG size, CmmqsMemHandle* handle);
// Blocks behind a 16-byte header {heap, block, 0x31A879FD, 0xAB6F2C5E}.
constexpr ULONG CMMQS_HEAP_MARKER_LOW = 0x31A879FD;
constexpr ULONG CMMQS_HEAP_MARKER = 0xAB6F2C5E;
struct CmmqsHeapAllocHeader {
  CmmqsHeap* heap;
  CmmqsHeapBlock* block;
  ULONG markerLow;
  ULONG marker;
};
static_assert(sizeof(CmmqsHeapAllocHeader) == 16 && offsetof(CmmqsHeapAllocHeader, marker) == 12);
void* pCmmqsHeapAllocMem(CmmqsMemoryManager* manager, ULONG type, ULONG size);
