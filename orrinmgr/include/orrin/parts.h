// Services of the manager's memory-manager client, submission, surfaces, transfers and blit client that
// bring-up and teardown call.
#pragma once
#include "orrin/records.h"
#include "orrin/surface.h"
#include "orrin/transfer.h"

// ---- memory-manager client and kernel services ----
struct KernelServicesTable {
  ULONG size;     // 116
  ULONG version;  // 4
  void* slots[27];
};
static_assert(sizeof(KernelServicesTable) == 116);
constexpr ULONG kKernelServicesId = 0x11010;

// Slots of the kernel services table that the manager calls.
enum OrrinServiceSlot : ULONG {
  kSlotGetBuffer = 2,
  kSlotReleaseBuffer = 3,
  kSlotOpenQueueOld = 6,
  kSlotSubmitBuffer = 8,
  kSlotKickQueue = 9,
  kSlotCloseQueue = 11,
  kSlotFenceA = 13,
  kSlotFenceB = 14,
  kSlotQueueControl = 15,
  kSlotMemoryManager = 16,
  kSlotQueueValue = 17,
  kSlotEngineQuery = 21,
  kSlotOpenQueue = 23,
  kSlotEngineInterface = 24,
};
constexpr ULONG kServiceBusy = 256;
constexpr ULONG kServiceReached = 0x40000;

// Each entry is called with (engine context, request, reply).
using OrrinEngineEntry = ULONG(APIENTRY*)(ULONG engineContext, void* request, void* reply);
struct OrrinEngineInterface {
  ULONG size;  // 40, set before the driver fills it
  ULONG reserved[3];
  ULONG engineContext;
  OrrinEngineEntry getBuffer;
  OrrinEngineEntry releaseBuffer;
  OrrinEngineEntry submit;
  void* unused;
  OrrinEngineEntry fenceQuery;
};
static_assert(sizeof(OrrinEngineInterface) == 40 && offsetof(OrrinEngineInterface, engineContext) == 16);
static_assert(offsetof(OrrinEngineInterface, getBuffer) == 20 && offsetof(OrrinEngineInterface, fenceQuery) == 36);

struct OrrinKernelBinding {
  KernelServicesTable services;
  OrrinEngineInterface engine;
  ULONG engineFlags;  // 0x10: the engine interface may be used
  ULONG deviceQueue;
  ULONG hDevice;
  ULONG bringUpValue;
  ULONG deviceClient;
  ULONG bufferHandle;  // the device's current command buffer
  void* bufferAddress;
  ULONG bufferCapacity;  // during a submission: the bytes to submit
  ALIGNED_ULONGLONG lastFence;
  ULONG bufferKind;
  ULONG optionWord;  // "CqFlags"
};

// Option-word bits ("CqFlags").
constexpr ULONG kOptionKind1Client = 0x1;
constexpr ULONG kOptionProbeRelocation = 0x8;
constexpr ULONG kOptionWideClient = 0x10;
constexpr ULONG kOptionEngine = 0x20;

// Context flags that pick the memory operations.
constexpr ULONG kContextNotKind0 = 0x4;
constexpr ULONG kContextSecondRevision = 0x10;
constexpr ULONG kContextSecondBufferRevision = 0x20;
constexpr ULONG kContextWide = 0x40;


// Bindings, bring-up and teardown of a device.
using OrrinServicesQuery = ULONG(APIENTRY*)(ULONG hDevice, void* table, ULONG id);
void vOrrinSetServicesQuery(OrrinServicesQuery query);
BOOL bOrrinCreateBindings(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinFreeBindings(ULONG hDevice, OrrinAdapterRoot* root);
OrrinKernelBinding* pOrrinKernelBinding(const OrrinCallScope* scope);
ULONG ulOrrinSetBindingDevice(const OrrinCallScope* scope, ULONG bringUpValue);
ULONG ulOrrinBindServices(OrrinCallScope* scope, ULONG* clientRevision, ULONG* bufferRevision);
ULONG ulOrrinUnbindServices(OrrinCallScope* scope);
ULONG ulOrrinOpenClient(OrrinCallScope* scope, const void* contextRequest, ULONG* client, ULONG* revision2);
ULONG ulOrrinCloseClient(OrrinCallScope* scope, ULONG client);
ULONG ulOrrinCreateQueue(OrrinCallScope* scope, ULONG anyClass, ULONG* queue, ULONG* bufferRevision);
ULONG ulOrrinDestroyQueue(OrrinCallScope* scope, ULONG queue);
ULONG ulOrrinScopeClient(const OrrinCallScope* scope);
ULONG ulOrrinScopeQueue(const OrrinCallScope* scope);
void vOrrinReleaseContextClient(OrrinCallScope* scope, OrrinContext* context);
extern "C" void APIENTRY vOrrinClientNotify(ULONG hDevice, ULONG client);

// The memory-manager request (slot 16): the raw result, 23 without a binding or slot. The reply is
// zero-filled and gets its size before the call.
ULONG ulOrrinMmRequest(OrrinKernelBinding* binding, ULONG operation, ULONG requestSize, void* request,
                       ULONG replySize, void* reply);
ULONG ulOrrinMapStatus(ULONG result);
ULONG ulOrrinMapServiceStatus(ULONG answer);

// Small service calls, fences, the engine interface and the optional operations.
ULONG ulOrrinSetQueueMode(OrrinCallScope* scope, ULONG queue, ULONG flag);
ULONG ulOrrinWriteRegister(OrrinCallScope* scope, ULONG reg, ULONG value);
ULONG ulOrrinReadRegister(OrrinCallScope* scope, ULONG reg);
ULONG ulOrrinKickQueue(OrrinCallScope* scope);
ULONG ulOrrinQueryQueueValue(OrrinCallScope* scope, ULONG* value);
BOOL bOrrinFenceReached(OrrinCallScope* scope, ULONGLONG stamp);
BOOL bOrrinFenceReachedEx(OrrinCallScope* scope, ULONGLONG stamp);
BOOL bOrrinBufferFenceReached(OrrinCallScope* scope, ULONG kind, ULONGLONG stamp);
BOOL bOrrinBufferFenceReachedEx(OrrinCallScope* scope, ULONG kind, ULONGLONG stamp);
ULONG ulOrrinFenceControl(OrrinCallScope* scope, ULONG flags, ULONGLONG stamp);
ULONG ulOrrinQueryEngineInterface(OrrinCallScope* scope);
BOOL bOrrinEngineInterfaceUsable(const OrrinCallScope* scope);
ULONG ulOrrinQueryOptionalOps(OrrinCallScope* scope);
ULONG ulOrrinProbeRelocation(OrrinCallScope* scope);
OrrinKernelBinding* ulOrrinSetDeviceOptions(const OrrinCallScope* scope, const ULONG* word);
BOOL bOrrinDeviceOption2(const OrrinCallScope* scope);
BOOL bOrrinDeviceOption4(const OrrinCallScope* scope);
ULONG ulOrrinLowestBit(ULONG byte);
// Set 0: the tiling engine's four callbacks (0x18); set 1: the blit-library client's two (0x26).
ULONG ulOrrinRegisterCallbacks(OrrinCallScope* scope, ULONG set, BOOL registering);

// The operation set of a context, and the forwarders through the scope's context.
void vOrrinInstallMemOps(OrrinContext* context);
ULONG ulOrrinAllocBuffer(OrrinCallScope* scope, ULONG poolType, ULONG selector, ULONG callerFlags, ULONG alignment,
                         ULONG offset, ULONG sizeLow, ULONG sizeHigh, OrrinPlacement* block,
                         OrrinAllocation* allocation);
ULONG ulOrrinQuerySurface(OrrinCallScope* scope, OrrinAllocation* allocation);
ULONG ulOrrinRelocateSurface(OrrinCallScope* scope, const void* lockRequest, OrrinAllocation* allocation,
                             ULONG extraFlag);
ULONG ulOrrinCreateTableBuffer(OrrinCallScope* scope, const void* request, OrrinTableObject* object);
ULONG ulOrrinSetSurfaceLayout(OrrinCallScope* scope, OrrinAllocation* allocation, void* view);
ULONG ulOrrinClearSurfaceLayout(OrrinCallScope* scope, OrrinAllocation* allocation, void* view);
ULONG ulOrrinAllocMemoryBlock(OrrinCallScope* scope, ULONG offset, ULONG sizeLow, ULONG sizeHigh, ULONG alignment,
                              ULONG blockFlags, ULONG* outHandle, ULONGLONG* outAddress);
ULONG ulOrrinQueryPoolSizes(OrrinCallScope* scope, ULONG poolType, void* out);
ULONG ulOrrinRefreshPools(OrrinCallScope* scope);
ULONG ulOrrinQueryPoolUsage(OrrinCallScope* scope, ULONG poolType, ULONG include, void* out);

// The memory manager's surface description: 208 bytes in the second revision, 144 with 32-bit
// addresses and sizes in the first; only the fields this manager reads are named.
// The words both revisions share at the start.
struct CmmqsDescriptionHead {
  ULONG size;
  ULONG state;  // low four bits: the memory manager's pool code
  ULONG handle;
  ULONG mappedAddress;
  ULONG cpuAddress;
  ULONG layoutMode;
  ULONG formatCode;
  ULONG layoutWords[4];
};
static_assert(sizeof(CmmqsDescriptionHead) == 44);

struct CmmqsSurfaceDescription {
  CmmqsDescriptionHead head;
  ULONG gap44;
  ALIGNED_ULONGLONG gpuAddress;
  BYTE gap56[48];
  ALIGNED_ULONGLONG placedSize;
  ULONG placementFlags;  // bits 0-1
  ULONG gap116;
  ALIGNED_ULONGLONG poolValue;
  ALIGNED_ULONGLONG poolBase;
  ALIGNED_ULONGLONG gpuAddresses[4];
  ULONG gap168;
  ULONG extraLayoutWord;
  BYTE gap176[32];
};
static_assert(sizeof(CmmqsSurfaceDescription) == 208 && offsetof(CmmqsSurfaceDescription, gpuAddress) == 48);
static_assert(offsetof(CmmqsSurfaceDescription, placedSize) == 104 &&
              offsetof(CmmqsSurfaceDescription, placementFlags) == 112);
static_assert(offsetof(CmmqsSurfaceDescription, poolValue) == 120 && offsetof(CmmqsSurfaceDescription, poolBase) == 128);
static_assert(offsetof(CmmqsSurfaceDescription, gpuAddresses) == 136 &&
              offsetof(CmmqsSurfaceDescription, extraLayoutWord) == 172);

struct CmmqsSurfaceDescription1 {
  CmmqsDescriptionHead head;
  ULONG gpuAddress;
  BYTE gap48[40];
  ULONG placedSize;
  ULONG placementFlags;
  ULONG gap96;
  ULONG poolValue;
  ULONG poolBase;
  BYTE gap108[36];
};
static_assert(sizeof(CmmqsSurfaceDescription1) == 144 && offsetof(CmmqsSurfaceDescription1, gpuAddress) == 44);
static_assert(offsetof(CmmqsSurfaceDescription1, placedSize) == 88 && offsetof(CmmqsSurfaceDescription1, poolBase) == 104);

// Surface and block operations (the memory-manager side of placements).
void vOrrinInstallSurfaceOps(OrrinMemoryOperations* ops, bool second);  // positions 0-7
ULONG ulOrrinFreeSurface(OrrinCallScope* scope, ULONG surface, ULONG extended, ULONG valueLow, ULONG valueHigh);
ULONG ulOrrinUnlockSurface(OrrinCallScope* scope, ULONG kind, ULONG gpu, ULONG surface);
ULONG ulOrrinPlaceMemoryBlock(OrrinCallScope* scope, ULONG mode, ULONG block, ULONG addressLow, ULONG addressHigh);
ULONG ulOrrinReleaseMapping(OrrinCallScope* scope, OrrinAllocation* allocation);
ULONG ulOrrinKindFlags(ULONG poolType, ULONG callerFlags);
ULONG ulOrrinLockSurface(OrrinCallScope* scope, ULONG kind, ULONG gpu, ULONG surface, void** outAddress);
ULONG ulOrrinEvictTableBuffer(OrrinCallScope* scope, const OrrinTableObject* object);
// Raw results; 1 without a call when a record is missing or a size is wrong.
ULONG ulOrrinAllocResourceIds(OrrinCallScope* scope, ULONG requestSize, void* request, ULONG replySize, void* reply);
ULONG ulOrrinFreeResourceIds(OrrinCallScope* scope, ULONG requestSize, void* request);
// Blocks of the adapter's default pool, recorded by GPU address with their owner context.
ULONG ulOrrinAllocRecordedMemory(OrrinCallScope* scope, ULONG sizeLow, ULONG sizeHigh, ULONG alignment,
                                 OrrinPlacement* block, ULONG callerFlags = 0x604);
ULONG ulOrrinFreeRecordedMemory(OrrinCallScope* scope, ULONG addressLow, ULONG addressHigh);
// The same by the memory manager's surface; only the owner's block is freed.
ULONG ulOrrinFreeRecordedSurface(OrrinCallScope* scope, ULONG surface);
ULONG ulOrrinRequerySurface(OrrinCallScope* scope, OrrinAllocation* allocation);
void* pOrrinMapForGpu(OrrinCallScope* scope, ULONG gpu, OrrinAllocation* allocation, ULONG* success, ULONG* failure);
void vOrrinUnmapForGpu(OrrinCallScope* scope, ULONG gpu, OrrinAllocation* allocation);

// Pool information.
struct OrrinPoolSizes {
  ULONG size;
  ULONG first;
  ULONG second;
  ULONG third;
  ULONG extra;
  ULONG zero20;
  ULONG zero24;
  ULONG gap[9];
  ALIGNED_ULONGLONG first64;
  ALIGNED_ULONGLONG second64;
  ALIGNED_ULONGLONG third64;
  ALIGNED_ULONGLONG zero88;
  ALIGNED_ULONGLONG zero96;
};
static_assert(offsetof(OrrinPoolSizes, extra) == 16 && offsetof(OrrinPoolSizes, first64) == 64);
static_assert(offsetof(OrrinPoolSizes, zero96) == 96 && sizeof(OrrinPoolSizes) == 104);
ULONG ulOrrinPoolCode(ULONG poolType, ULONG callerBits);
ULONG ulOrrinPoolType(ULONG poolCode);
ULONG ulOrrinPoolEntry(ULONG poolType);
ULONG ulOrrinPoolMask(ULONG poolType);
void vOrrinInstallPoolOps(OrrinMemoryOperations* ops, bool second);  // positions 8-10

// Command buffers.
// Positions 11-13: 64-byte records, or 104-byte ones for the second revision.
void vOrrinInstallBufferOps(OrrinMemoryOperations* ops, bool second);
constexpr ULONG kOrrinPlaceholderBytes = 0x10000;
const void* pOrrinPlaceholderBuffer();
ULONG ulOrrinGetCommandBuffer(OrrinCallScope* scope, ULONG size, ULONG kernelAddress, ULONG kind, void** outAddress,
                              OrrinAllocation* allocation);
ULONG ulOrrinReleaseCommandBuffer(OrrinCallScope* scope, ULONG kind, OrrinAllocation* allocation);
ULONG ulOrrinSubmitCommandBuffer(OrrinCallScope* scope, const ULONG* flags, ULONG kind, OrrinAllocation* allocation,
                                 ULONGLONG* outStamp);
ULONG ulOrrinSubmitBytes(OrrinCallScope* scope, const ULONG* flags, ULONG kind, OrrinAllocation* allocation,
                         ULONG bytes, ULONGLONG* outStamp);
ULONGLONG ullOrrinNextBufferAddress(OrrinAllocation* allocation, OrrinCallScope* scope);
ULONG ulOrrinEngineFenceQuery(OrrinCallScope* scope, ULONGLONG stamp, ULONG queryFlag, ULONG kind, ULONG* reached);

void* pOrrinAllocateMemoryBlock(OrrinCallScope* scope, ULONG size, ULONG alignment);
void vOrrinFreeMemoryBlock(OrrinCallScope* scope, void* block);

// ---- submission ----
// The client's patch entry: code (bits 24-31 rule and usage class), handle, template, byte offset.
struct OrrinPatchEntry {
  ULONG code;
  ULONG handle;
  ULONG templateWord;
  ULONG offset;
};
static_assert(sizeof(OrrinPatchEntry) == 16);
// One item per patch entry; the residency batch reads the items as its placement requests (code as
// the request flags, entry as the list reference).
struct OrrinPatchItem {
  ULONG code;
  ULONG templateWord;
  ULONG offset;
  ULONG itemFlags;
  OrrinAllocation* allocation;
  const OrrinPatchEntry* entry;
  OrrinAllocation* unique;  // the k-th item's: the k-th distinct allocation of the submission
  ULONG firstFlags;
};
// A fence ring slot: slot 0 of each ring is never used.
struct OrrinFenceSlot {
  ALIGNED_ULONGLONG stamp;
  ULONG generation;
  ULONG time;   // the work queue's current time at submission
  ULONG flags;  // bit 0 in use; bit 2 reached and reported (no fence question before reuse)
  ULONG allocationHandle;
};
using OrrinRingSlot = OrrinFenceSlot;
constexpr ULONG kOrrinFenceSlots = 200;
struct OrrinPatchRule {
  ULONG mask;
  ULONG shift;
  ULONG third;  // not read by the submission
  ULONG type;
};
using OrrinPatchWriter = ULONG (*)(const OrrinPatchRule* rule, ULONG* out, ULONG templateWord,
                                   const OrrinAllocation* allocation, ULONG code, ULONGLONG base, ULONG low,
                                   ULONG high);
const OrrinPatchRule* pOrrinPatchRules(ULONG family);
ULONG ulOrrinPatchAccessClass(ULONG code);
ULONG ulOrrinPatchWord32(const OrrinPatchRule* rule, ULONG* out, ULONG templateWord, const OrrinAllocation* allocation,
                         ULONG code, ULONGLONG base, ULONG low, ULONG high);
ULONG ulOrrinPatchWord64(const OrrinPatchRule* rule, ULONG* out, ULONG templateWord, const OrrinAllocation* allocation,
                         ULONG code, ULONGLONG base, ULONG low, ULONG high);
ULONG ulOrrinPatchPair(const OrrinPatchRule* first, ULONG firstTemplate, const OrrinPatchRule* second,
                       ULONG* outSecond, ULONG secondTemplate, ULONG* outFirst, ULONG low, ULONG high);
OrrinPatchWriter pOrrinPatchWriter(OrrinCallScope* scope);
struct OrrinFencePosition {
  ULONG slot;
  ULONG generation;
};
void vOrrinRecordFence(OrrinCallScope* scope, OrrinSubmissionState* state, ULONG ring, ULONG stampLow,
                       ULONG stampHigh, OrrinFencePosition* out, ULONG allocationHandle);
ULONGLONG ullOrrinLastFenceSlot(OrrinCallScope* scope);
OrrinFenceSlot* pOrrinFenceSlot(OrrinCallScope* scope, ULONG slot);
void vOrrinUnmarkAllocations(OrrinPatchItem* items, ULONG count);
BOOL bOrrinShadowChanged(OrrinView* view);
void vOrrinUploadShadow(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG process);
ULONG ulOrrinEmitTwoWordPacket(ULONG* out, ULONG value1, ULONG value2);
ULONG ulOrrinFindSplitPoints(ULONG* itemCount, OrrinCallScope* scope, OrrinAllocation* buffer, OrrinArray* items,
                             const ULONG* commands, BYTE* records, ULONG dwords);
void vOrrinSortPatchItems(OrrinPatchItem* items, ULONG count);
// Patches items [start, end) into target: 1, 0 on a failed word, 30 for a malformed pair.
ULONG bOrrinApplyPatchRange(const OrrinPatchItem* items, OrrinCallScope* scope, ULONG end, ULONG start,
                            const OrrinPatchRule* rules, ULONG baseLow, ULONG baseHigh, BYTE* target,
                            ULONG targetBytes);
ULONG pOrrinWriteMarkerPacket(OrrinAllocation* allocation, ULONG position, ULONG value, ULONG a, ULONG b, ULONG c,
                              ULONG d);
// Sends a buffer whose allocations cannot all be resident at once in pieces; items are the first
// pass's count items of the submission state.
ULONG ulOrrinSubmitInPieces(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                            OrrinAllocation* buffer, ULONG items);
ULONG ulOrrinGrowStagingBlock(OrrinCallScope* scope, ULONG size);
OrrinRingSlot* pOrrinRingSlot(OrrinCallScope* scope, ULONG ring, ULONG number);
ULONG ulOrrinSubmitBody(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                        OrrinAllocation* allocation);
BOOL bOrrinCreateSubmissionState(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinFreeSubmissionState(ULONG hDevice, OrrinAdapterRoot* root);
// The adapter's work-queue object while its state is valid (state word bit 0), else null.
OrrinWorkQueue* pOrrinWorkQueueState(const OrrinCallScope* scope);
ULONG* pOrrinSubmissionFlags(OrrinAdapterRoot* root);  // "CvFlags", "CvFlagsEx"
BOOL bOrrinSelectPatchWriter(OrrinCallScope* scope);
ULONG ulOrrinPlacementQuery(OrrinCallScope* scope, OrrinAllocation* allocation);

// ---- surfaces ----
ULONGLONG ulOrrinLockBudget(ULONGLONG poolSize);
void vOrrinRefreshBusy(OrrinCallScope* scope, OrrinAllocation* allocation);
BOOL bOrrinLockBudgetExceeded(OrrinCallScope* scope, ULONG pool, ULONGLONG bytes);
OrrinView* pOrrinViewByIndex(const OrrinCallScope* scope, const OrrinAllocation* allocation, ULONG index);
OrrinView* pOrrinFindOrCreateView(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* allocation);
ULONG ulOrrinConvertToLinear(OrrinView* view, OrrinCallScope* scope, OrrinAllocation* allocation);
ULONG ulOrrinConvertToTiled(OrrinView* view, OrrinCallScope* scope, OrrinAllocation* allocation);
// Entry 7's work after its checks (the request is at least 128 bytes) and entry 8's.
ULONG ulOrrinLockPath(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                      OrrinAllocation* allocation);
ULONG ulOrrinLockInPlace(OrrinCallScope* scope, const BYTE* request, BYTE* reply, OrrinAllocation* allocation,
                         bool placed);
ULONG ulOrrinLockInPlaceWithOptions(OrrinCallScope* scope, const BYTE* request, BYTE* reply,
                                    OrrinAllocation* allocation);
ULONG ulOrrinLockEitherWay(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                           OrrinAllocation* allocation);
ULONG ulOrrinUnlockPath(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* allocation);
ULONG ulOrrinUnlockInPlace(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* allocation);
ULONG ulOrrinLockThroughBackingStore(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                                     OrrinAllocation* allocation);
ULONG ulOrrinUnlockThroughBackingStore(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* allocation);
ULONG ulOrrinCheckLayoutMode(ULONG mode);
ULONG ulOrrinCheckFormatBack(ULONG code);
ULONG ulOrrinFormatCode(ULONG format);
BOOL ulOrrinLinkValid(const OrrinAdapterRoot* root);
BOOL bOrrinIsFirstAdapter(const OrrinAdapterRoot* root);
BOOL bOrrinSwitchToPeer(OrrinCallScope* scope, ULONG byIndex, ULONG index, ULONG handle);
BOOL bOrrinSwitchBack(OrrinCallScope* scope);
ULONG ulOrrinPeerIndex(ULONG identifier, const ULONG pair[2]);
ULONGLONG ullOrrinPeerDeviceHandle(const ULONG pair[2], ULONG identifier);
void* pOrrinPeerBinding1(const ULONG pair[2], ULONG identifier);
void* pOrrinPeerBinding2(const ULONG pair[2], ULONG identifier);
void* pOrrinPeerBinding3(const ULONG pair[2], ULONG identifier);
OrrinAdapterRoot* pOrrinPeerRootOf(const OrrinAdapterRoot* root, ULONG handle, ULONG identifier, ULONG options);
OrrinAdapterRoot* pOrrinPeerRoot(const ULONG pair[2], ULONG handle, ULONG identifier, ULONG options);
BOOL bOrrinPeerIsRemote(const OrrinCallScope* scope, ULONG handle, ULONG identifier);
OrrinAllocation* pOrrinPeerAllocation(const OrrinAdapterRoot* root, ULONG identifier, ULONG handle);
BOOL bOrrinTranslatePeerAddress(const OrrinCallScope* scope, ULONG memberFlag, ULONG identifier, ULONG handle,
                                ULONG kind, ULONG patchKind, ULONG address, ULONG* out);
BOOL bOrrinTranslatePeerAddress64(const OrrinCallScope* scope, ULONG memberFlag, ULONG identifier, ULONG handle,
                                  ULONG kind, ULONG lowMask, ULONG low, ULONG* outLow, ULONG highMask, ULONG high,
                                  ULONG* outHigh);

// ---- transfers and residency (the copy engine and the transfer engine are in orrin/transfer.h) ----
ULONG ulOrrinPlaceAllocation(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG requestFlags = 0);
ULONG ulOrrinPlaceBatch(OrrinCallScope* scope, OrrinPatchItem* items, ULONG end, ULONG start);
ULONG ulOrrinPlaceWithFallbacks(OrrinPatchItem* item, OrrinCallScope* scope);
ULONG ulOrrinPlacePasses(OrrinPatchItem* item, OrrinCallScope* scope);
ULONG ulOrrinPlaceByList(OrrinPatchItem* item, OrrinCallScope* scope, const BYTE* kinds, ULONG placementWord,
                         const BYTE* heaps, ULONG heapWord);
ULONG ulOrrinPlaceWithHeaps(OrrinCallScope* scope, const BYTE* kinds, ULONG placementWord, OrrinPatchItem* item);
BOOL bOrrinAllocateInHeaps(ULONG options, OrrinPatchItem* item, OrrinCallScope* scope, ULONG kind,
                           const BYTE* heaps, ULONG heapWord);
void vOrrinAfterPlacement(OrrinCallScope* scope, OrrinAllocation* allocation, const OrrinPatchItem* item);
void vOrrinRaiseThresholds(ULONG* ciuFlags2, ULONG t0, ULONG s0);
OrrinAllocation* pOrrinFindVictim(ULONG kind, OrrinCallScope* scope, OrrinPatchItem* item);
BOOL bOrrinEvictRange(OrrinCallScope* scope, ULONG kind, OrrinPatchItem* item);
ULONG ulOrrinMakeRoom(ULONG kind, OrrinPatchItem* item, OrrinCallScope* scope);
BOOL bOrrinEvict(OrrinAllocation* allocation, OrrinCallScope* scope);
ULONG ulOrrinEvictStatus(OrrinCallScope* scope, OrrinAllocation* allocation);
BOOL bOrrinMoveTargets(ULONG excludedKind, OrrinAllocation* allocation, ULONG currentKind, ULONG targetKind,
                       BOOL promote);
ULONG pOrrinMove(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG targetKind, ULONG excludedKind,
                 ULONG flags);
ULONG pOrrinDemote(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG targetKind, ULONG excludedKind,
                   ULONG flags);
ULONG pOrrinPromote(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG targetKind, ULONG excludedKind,
                    ULONG flags);
ULONG ulOrrinPlacementIndex(const OrrinAllocation* allocation);
ULONG ulOrrinIsLarge(OrrinCallScope* scope, const BYTE* kinds, ULONG count, ULONGLONG size, ULONG* large);
void vOrrinPlacementStats(OrrinCallScope* scope, OrrinAllocation* allocation, ULONG add);
ULONG ulOrrinPromotionPass(OrrinCallScope* scope);
void vOrrinPriorityByte(OrrinAllocation* allocation);
ULONG ulOrrinAgePriority(ULONG now, ULONG mode, OrrinAllocation* allocation);
void vOrrinSortByAgePriority(OrrinAllocation** array, ULONG count);
ULONG ulOrrinHistoryLag(OrrinCallScope* scope);
BOOL bOrrinHistoryEntryPending(OrrinCallScope* scope, ULONG back);
BOOL bOrrinHistoryOlderPending(OrrinCallScope* scope, ULONG age);
BOOL bOrrinEvictableClass(const OrrinAllocation* allocation, ULONG mask);
void vOrrinSetLinearAlignment(OrrinAdapterRoot* root, ULONG alignment);
const BYTE* ulOrrinResidencyKinds(const OrrinAllocation* allocation);
ULONG ulOrrinHistoryBacklog(OrrinCallScope* scope);

// ---- blit-library client ----
BOOL bOrrinCreateBltClient(ULONG hDevice, OrrinAdapterRoot* root);
void vOrrinFreeBltClient(ULONG hDevice, OrrinAdapterRoot* root);
BOOL bOrrinBltSetup(OrrinCallScope* scope);
void vOrrinBltRelease(OrrinCallScope* scope);
