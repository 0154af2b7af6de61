// The manager's records: adapter root, object directory, handle tables, lists, contexts, allocations,
// device records, call scopes, adapter information, event table, work-queue and link blocks.
#pragma once
#include <cstddef>

#include "orrin/orrinmgr.h"
#include "win/types.h"

// ---- status numbers of the entries and services ----
constexpr ULONG kOrrinOk = 1;
constexpr ULONG kOrrinNoDevice = 2;
constexpr ULONG kOrrinNullRequest = 3;
constexpr ULONG kOrrinShortRequest = 4;
constexpr ULONG kOrrinNullReply = 5;
constexpr ULONG kOrrinShortReply = 6;
constexpr ULONG kOrrinBadContext = 7;
constexpr ULONG kOrrinContextRefused = 8;
constexpr ULONG kOrrinBadAllocation = 10;
constexpr ULONG kOrrinWrongKind = 11;
constexpr ULONG kOrrinPlacementFailed = 12;
constexpr ULONG kOrrinNoMemory = 13;
constexpr ULONG kOrrinMissing = 15;
constexpr ULONG kOrrinNoView = 16;
constexpr ULONG kOrrinNoViews = 17;
constexpr ULONG kOrrinCreateFailed = 19;
constexpr ULONG kOrrinPlacementBatchFailed = 19;
constexpr ULONG kOrrinBadVersion = 21;
constexpr ULONG kOrrinBudgetExceeded = 22;
constexpr ULONG kOrrinFailure = 23;
constexpr ULONG kOrrinOpenFailed = 24;
constexpr ULONG kOrrinNothingToOpen = 27;
constexpr ULONG kOrrinWaitFailed = 29;

constexpr ULONG kOrrinPoolRecords = 9;
constexpr ULONG kOrrinMaxGpus = 4;  // the GPU mask keeps four bits
constexpr ULONG kOrrinPlacementPointers = 5;
constexpr ULONG kOrrinEventSlots = 32;
constexpr ULONG kOrrinStateBlockBytes = 160;
constexpr ULONG kOrrinKessaMembers = 9;
constexpr ULONG kOrrinKessaMaxCount = 8;  // member roots beyond member 0

struct OrrinKernelBinding;
struct OrrinCopyEngine;
struct OrrinBltClient;
struct OrrinLayoutObject;
struct OrrinSubmissionState;
struct OrrinContext;
struct OrrinCallScope;

struct OrrinHandleTable {
  void* elements;
  ULONG elementSize;
  ULONG capacity;
  ULONG* ring;  // capacity free indices, right behind the elements in the same block
  ULONG take;
  ULONG put;
};

// A plain growable array (no free ring).
struct OrrinArray {
  void* data;
  ULONG elementSize;
  ULONG capacity;
};

struct OrrinListNode {
  ULONG key1;
  ULONG key2;
  void* object;
  OrrinListNode* previous;
  OrrinListNode* next;
  ULONG reserved;
};
static_assert(sizeof(OrrinListNode) == 24);

struct OrrinListHead {
  OrrinListNode* first;
  ULONG count;
};

struct OrrinPoolRecord {
  ULONG pool;
  ULONG reserved;
  // From the pool's sizes setting, then from the memory manager: size, reserved size, per-pool value,
  // a fourth value.
  ALIGNED_ULONGLONG sizes[4];
  ALIGNED_ULONGLONG lockBudget;
  ULONG lockedViews;
  ALIGNED_ULONGLONG lockedBytes;
};

enum OrrinList : ULONG { kContextList = 0, kDeviceList = 1, kMemoryBlockList = 2, kUserMemoryList = 3 };

struct OrrinAllocation;

struct OrrinDirectory {
  OrrinAllocation* ownAllocation;
  void* ownTableObject;
  void* reservedViews[2];
  ULONG contextHandleCounter;
  OrrinPoolRecord* poolRecords[kOrrinPoolRecords];
  OrrinListHead* lists[4];
  OrrinHandleTable allocationTable;
  OrrinHandleTable tableObjectTable;
  OrrinHandleTable viewTable;
  OrrinPoolRecord pools[kOrrinPoolRecords];
  OrrinListHead heads[4];
};

struct OrrinKessaLinkEntry {
  ULONG size;  // 320
  ULONG word0;
  ALIGNED_ULONGLONG value1;
  ALIGNED_ULONGLONG value67;
  ALIGNED_ULONGLONG value68;
  ULONG words[64];
  ULONG word66;
  BYTE rest[28];
};
static_assert(sizeof(OrrinKessaLinkEntry) == 320);

struct OrrinKessaBlock {
  ULONG valid;
  ULONG memberCount;
  OrrinAdapterRoot* memberRoots[kOrrinKessaMembers];
  ULONG linkWord;
  OrrinKessaLinkEntry entries[16];
  BYTE linkArea[1024];
  ALIGNED_ULONGLONG rowA[9];
  ALIGNED_ULONGLONG rowB[9];
  ALIGNED_ULONGLONG matrix[81];
  ULONG identifierCount;
  ULONG identifiers[kOrrinKessaMembers];
  ALIGNED_ULONGLONG valueC;
  ALIGNED_ULONGLONG valueD;
};

// Bus vendor words the adapter information carries, by the bus kind the display driver reports
// (1, 0x10000, anything else); the processor copy choice reads the second.
constexpr ULONG kOrrinBusVendorKind1 = 0x7A11;
constexpr ULONG kOrrinBusVendorKind10000 = 0x7A12;
constexpr ULONG kOrrinBusVendorOther = 0x7A13;

struct OrrinAdapterInfo {
  ULONG replyWord;
  ALIGNED_ULONGLONG totalPoolSize;
  ALIGNED_ULONGLONG totalAvailable;
  ALIGNED_ULONGLONG poolFigures1[kOrrinPoolRecords];
  ALIGNED_ULONGLONG poolFigures2[kOrrinPoolRecords];
  ULONG allocationAlignment;
  ULONG capabilityWord;
  ULONG zero;
  ULONG busVendor;
  ULONG busFlags;
  ULONG busWords[4];
  ULONG family;
  ULONG familyType;
  ULONG chipCode;
  ULONG chipWords[3];
  void* registerBlock;
  ALIGNED_ULONGLONG frameBufferBase;
  ULONG frameBufferValue;
  const BYTE* identifier;
  ULONG featureWord;
  ULONG familyFlags;
  ULONG poolMask;
  void* readBackBlock;  // a block whose reads drain the host path; null when the adapter has none
  ULONG engineKind;  // of the copy engine: 1, 2, 3 (families 3..5) or 5 (6..8)
};

// A handler of the event table: (call scope, event bits) -> non-zero to continue.
using OrrinEventHandler = ULONG (*)(OrrinCallScope* scope, ULONG bits);

struct OrrinEventSlot {
  ULONG flags;  // bit 0: all devices
  ULONG mask;   // 0: free
  ULONG pair[2];
  OrrinEventHandler handler;
};

struct OrrinEventTable {
  OrrinEventSlot slots[kOrrinEventSlots];
  ULONG pending[2];  // primary, secondary
};

// The event table, the adapter information and the four state blocks are one allocation.
struct OrrinEventBlock {
  OrrinEventTable table;
  OrrinAdapterInfo info;
  BYTE stateBlocks[4][kOrrinStateBlockBytes];  // primary A, secondary A, primary B, secondary B
};

// The placement record (memory block): kernel-space and user-space address, the memory manager's
// object and the reserved size; its block flags last.
struct OrrinPlacement {
  void* cpuAddress;
  void* mappedAddress;
  ALIGNED_ULONGLONG gpuAddress;
  ULONG lockWords[2];  // the last-use stamp
  void* rawBacking;
  ULONG mmObject;
  ALIGNED_ULONGLONG size;
  ALIGNED_ULONGLONG poolValue;
  ALIGNED_ULONGLONG poolBase;
  ULONG ownerProcess;
  ULONG flags;
};

struct OrrinWorkQueue {
  ULONG flags;  // bit 0 active, bit 1 one-shot retry
  ULONG counters[3];
  OrrinArray arrayA;
  OrrinArray arrayB;
  ULONG stateWord;
  ULONG ciuFlags2;
  ULONG ciuFlagsDbg1;
  ULONG statistics[12];
  OrrinArray arrayC;
  ULONG ciuFlags1;
  // Residency: placement statistics, move counters, and per adapter (the two adapters of a pair run
  // under separate device locks) the move depth and the one-slot placement cache.
  ULONG belowFirstChoice;
  ULONG pacing;  // fence counter / 2 at the last counted submission, 12..198
  ULONG lag;     // history entries back to the last finished one
  ULONG age;     // current time minus that entry's time
  ULONG lagThreshold;
  ULONG byIndex[9];
  ALIGNED_ULONGLONG demotedSubmitted;  // bytes of moved allocations that submissions used, with snapshots
  ALIGNED_ULONGLONG promotedSubmitted;
  ALIGNED_ULONGLONG demotedSnapshot;
  ALIGNED_ULONGLONG promotedSnapshot;
  ALIGNED_ULONGLONG demotedBytes;
  ALIGNED_ULONGLONG promotedBytes;
  ALIGNED_ULONGLONG lastMove;
  ULONG moveDepth;
  ULONG cacheKind;  // 0: the cache is empty
  OrrinPlacement cachePlacement;
  ULONG cacheGpuWords[2 * 4];
};

constexpr ULONG kRootOptionalMmOp = 0x1;
constexpr ULONG kRootExtendedQueries = 0x2;
constexpr ULONG kRootSettingFlagsMask = 0x3C;

struct OrrinAdapterRoot {
  ULONG allocationCount;
  ULONG contextCount;
  ULONG poolRecordCount;
  ULONG tableObjectCounts[3];
  OrrinDirectory* directory;
  OrrinHandleTable* allocationTable;
  OrrinHandleTable* tableObjectTable;
  OrrinHandleTable* viewTable;
  OrrinCopyEngine* copyEngine;
  OrrinBltClient* bltClient;
  OrrinLayoutObject* layoutObject;
  ULONG slotFlags;  // bit 0 primary bound, bit 1 secondary bound
  ULONG pairs[2][2];
  OrrinKernelBinding* bindings[2];
  void* eventStateA[2];
  void* eventStateB[2];
  ULONG defaultContextHandle;
  OrrinContext* defaultContext;
  ULONG saveAreaSize;
  void* saveArea;
  OrrinAdapterInfo* info;
  OrrinEventTable* eventTable;
  OrrinWorkQueue* workQueue;
  OrrinSubmissionState* submission;
  OrrinKessaBlock* link;
  ULONG backingLockedCount;
  ULONG adapterFlags;
  void* copyEngineStates[2];
  void* bltDevices[2];
  void* bltContexts[2];
  ULONG gpuCount;
  ULONG gpuMask;
};

struct OrrinTableObject;
struct OrrinPlacement;
// The fourteen memory operations of a context, in their order.
struct OrrinMemoryOperations {
  ULONG (*pfnAllocBuffer)(OrrinCallScope* scope, ULONG poolType, ULONG selector, ULONG callerFlags, ULONG alignment,
                          ULONG offset, ULONG sizeLow, ULONG sizeHigh, OrrinPlacement* block,
                          OrrinAllocation* allocation);
  ULONG (*pfnQuerySurface)(OrrinCallScope* scope, OrrinAllocation* allocation);
  ULONG (*pfnRelocateSurface)(OrrinCallScope* scope, const void* lockRequest, OrrinAllocation* allocation,
                              ULONG extraFlag);
  ULONG (*pfnCreateTableBuffer)(OrrinCallScope* scope, const void* request, OrrinTableObject* object);
  ULONG (*pfnUpdateSurface)(OrrinKernelBinding* binding, ULONG requestSize, void* request, ULONG replySize,
                            void* reply);
  ULONG (*pfnSetSurfaceLayout)(OrrinCallScope* scope, OrrinAllocation* allocation, void* view);
  ULONG (*pfnClearSurfaceLayout)(OrrinCallScope* scope, OrrinAllocation* allocation, void* view);
  ULONG (*pfnAllocMemoryBlock)(OrrinCallScope* scope, ULONG offset, ULONG sizeLow, ULONG sizeHigh, ULONG alignment,
                               ULONG blockFlags, ULONG* outHandle, ULONGLONG* outAddress);
  ULONG (*pfnQueryPoolSizes)(OrrinCallScope* scope, ULONG poolType, void* out);
  ULONG (*pfnRefreshPools)(OrrinCallScope* scope);
  ULONG (*pfnQueryPoolUsage)(OrrinCallScope* scope, ULONG poolType, ULONG include, void* out);
  ULONG (*pfnGetCommandBuffer)(OrrinCallScope* scope, ULONG size, ULONG kernelAddress, void** outAddress,
                               OrrinAllocation* allocation);
  ULONG (*pfnReleaseCommandBuffer)(OrrinCallScope* scope, OrrinAllocation* allocation);
  ULONG (*pfnSubmitCommandBuffer)(OrrinCallScope* scope, const ULONG* flags, OrrinAllocation* allocation,
                                  ULONGLONG* outStamp);
};
static_assert(sizeof(OrrinMemoryOperations) == 14 * sizeof(void*));

enum OrrinContextKind : ULONG { kContextDefault = 3 };

struct OrrinContext {
  ULONG handle;
  ULONG kind;
  ULONG requestFlags;
  ULONG allocationCount;
  ULONG tableObjectCounts[3];
  ULONG queueIdentity;
  void* clientObject;
  ULONG contextFlags;
  OrrinMemoryOperations operations;
  ULONG ownerProcess;  // the process that created it; escapes reach only their own contexts
};

constexpr ULONG kBlockUserAddress = 0x10;  // the buffer's address is its user-space address
constexpr ULONG kBlockClientCommands = 0x20;

constexpr ULONG kAllocPlaced = 0x1;
constexpr ULONG kAllocBackingCopy = 0x2;
constexpr ULONG kAllocContentsSaved = 0x10;
constexpr ULONG kAllocContentsRestored = 0x8;
constexpr ULONG kAllocDescription = 0x40;
constexpr ULONG kAllocAdapterOwned = 0x100000;
constexpr ULONG kAllocLocked = 0x300;
constexpr ULONG kAllocHeapA = 0x3000;  // heap A of either device
constexpr ULONG kAllocHeapB = 0xC000;  // heap B of either device
constexpr ULONG kAllocBusy = 0x40000;
constexpr ULONG kAllocResident = 0x80000;
constexpr ULONG kAllocHeap = 0x200000;
constexpr ULONG kAllocSkipSet = 0x6B0300;  // searches and collections pass these by
constexpr ULONG kAllocSystemKind1 = 0x10000000;
constexpr ULONG kAllocMapping = 0x800000;
constexpr ULONG kAllocSaveExempt = 0x1000000;
constexpr ULONG kAllocRestorePending = 0x2000000;
constexpr ULONG kAllocLinkHandle = 0x80000000u;
constexpr ULONG kHandleIndexMask = 0x00FFFFFF;

struct OrrinView;

struct OrrinAllocation {
  ULONG handle;
  ULONG owner;
  ULONG commandBufferKind;
  ULONG stateFlags;
  ALIGNED_ULONGLONG size;
  ULONG pool;
  ULONG state;
  OrrinPlacement current;
  OrrinPlacement gpu0;
  ULONG secondFlags;
  ULONG useCount;
  ULONG viewCount;
  OrrinView* inlineView;
  ULONG creationFlags;
  BYTE description[48];
  ULONG creationWordA;
  ULONG ageStamp;
  ULONG residencyWord;
  ULONG fieldValue;
  void* heapRecord;
  ULONG creationWordB;
  ULONGLONG* gpuAddresses;
  OrrinPlacement* placements[kOrrinPlacementPointers];
  // Residency: residencyWord is the placement word (bits 0-2 kinds, 3-6 heap entries, 7-14 priority,
  // 15 heap mode, 16 first-kind option).
  BYTE kinds[7];
  BYTE heapList[15];
  ULONG placementMask;  // bit k-1 permits pool kind k
  ULONG excludedMask;   // list positions left out of the current attempt
  ULONG placementIndex;
  ULONG priority;
  ULONG agePriority;
  ULONG usageType;
  ULONG usageWord;
  ULONG lastUse;
};

// The view record: one locked rectangle of an allocation, with its own tiling, format, pitch and rows.
struct OrrinView {
  ULONG allocationHandle;
  ULONG index;
  ULONG lockFlags;  // of the creating request
  ULONG viewFlags;
  ULONG tilingKind;
  ULONG clientFlags;
  ULONG format;
  ULONG keptWord;
  ULONG width;
  ULONG height;
  ULONG pitch;  // bytes
  ULONG rows;   // times the slice count when that is above 1
  ALIGNED_ULONGLONG offset;
  LONG lockCount;
  ULONG slices;  // at least 1
  ULONG bytesPerSlice;
  ULONG zero;
  OrrinPlacement backing;  // all zero while no backing store is attached
  ULONG shadowChecksum;
  ULONG tileSplit;  // request word 80 shifted left by 8
  ULONG computedPitch;
  ULONG computedRows;
  ALIGNED_ULONGLONG computedSize;
  ULONG baseAlignment;
  ULONG tilingIndex;  // family 8
};
using OrrinMapping = OrrinView;

// View flags.
constexpr ULONG kViewPlacedForWriteBack = 0x1;
constexpr ULONG kViewBacking = 0x4;
constexpr ULONG kViewBackingKept = 0x8;
constexpr ULONG kViewLayoutSet = 0x10;
constexpr ULONG kViewUserBacking = 0x40;
constexpr ULONG kViewConvertedInPlace = 0x80;
constexpr ULONG kViewNoWriteBack = 0x400;
constexpr ULONG kViewPadded = 0x1000;
constexpr ULONG kViewPitchAgrees = 0x2000;
constexpr ULONG kViewRowsAgree = 0x4000;
constexpr ULONG kViewAlignmentAgrees = 0x8000;
constexpr ULONG kViewLayoutUnknown = 0x10000;

struct OrrinTableObject {
  ULONG index;
  ULONG owner;
  ULONG type;
  ULONG mmWords[8];
  ULONG flags;  // bit 0 adapter-owned
};

struct OrrinMemoryBlockRecord {
  ULONG owner;
  ULONG word8;
  ULONG word12;
  void* block;
  ULONG mmIdentity;
};

struct OrrinUserMemoryRecord {
  ULONG owner;
  void* userAddress;
  OrrinPlacement* backing;
};

struct OrrinDeviceRecord {
  ULONG pair[2];
  ULONG bringUpValue;
  ULONG slotSelector;
  OrrinAdapterRoot* root;
  void* driverCalls[8];
  void* binding[3];  // copy-engine state, blit device, blit context
};

struct OrrinCallScope {
  OrrinAdapterRoot* root;
  ULONG pair[2];
  OrrinContext* context;
  void* binding[3];  // copy-engine state, blit device, blit context
  ULONG switched;
  OrrinAdapterRoot* savedRoot;
  ULONG savedPair[2];
  OrrinContext* savedContext;
  void* savedBinding[3];
};

// Index 0 primary, 1 secondary, -1 when the scope's pair is bound to neither slot.
inline int OrrinScopeSlot(const OrrinCallScope* scope) {
  const OrrinAdapterRoot* r = scope->root;
  if (!r) return -1;
  for (int i = 0; i < 2; ++i) {
    if (r->pairs[i][0] == scope->pair[0] && r->pairs[i][1] == scope->pair[1]) return i;
  }
  return -1;
}
