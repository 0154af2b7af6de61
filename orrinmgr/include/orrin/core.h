// Services of the manager's core: driver calls, lifecycle, objects and handle tables, adapter bring-up,
// settings and display events.
#pragma once
#include "orrin/records.h"

// ---- driver calls ----
void* OrrinAllocate(ULONG hDevice, ULONG unused, ULONG size);
// The driver's free slot takes only the device handle and the block, so the middle argument here
// has no counterpart in that call.
ULONG OrrinFree(ULONG hDevice, ULONG unused, void* block);
OrrinAdapterRoot* OrrinLookupAdapter(ULONG hDevice);
// Takes no device handle, unlike OrrinAllocate, and has its own release call. Keep the two kinds
// of block apart: what comes from here goes back through OrrinFreeUserMemory, not OrrinFree.
void* OrrinAllocUserMemory(ULONG size);
void OrrinFreeUserMemory(void* p);
// Sends an escape for the device; non-zero from the driver, or 1 when no escape call is installed.
ULONG OrrinCallEscape(ULONG hDevice, ULONG inSize, void* in, ULONG outSize, void* out);
// The bound in the parameter is not enforced by the compiler, so the caller must supply room for
// eight pointers, 32 bytes. The table's size word comes after the slots and is not among them.
void OrrinCopyDriverCalls(void* out[8]);  // the verbatim copy of the eight slots
// The value reads as text in memory order on a little-endian machine: the low byte 0x4F is O, then
// 0x52 and 0x52 are R and R, and the high byte 0x4E is N.
constexpr ULONG kOrrinUserPoolTag = 0x4E52524F;  // "ORRN"

// ---- handle tables, arrays, lists ----
BOOL bOrrinTableGrow(const ULONG pair[2], OrrinHandleTable* table, ULONG index);
// The return value only tells success or failure, so the index travels through the pointer and
// should be used only after a success.
BOOL bOrrinTableTake(const ULONG pair[2], OrrinHandleTable* table, ULONG* index);
BOOL bOrrinTableRelease(const ULONG pair[2], OrrinHandleTable* table, ULONG index);
// The table is const here, so a lookup cannot grow it; growing is left to bOrrinTableGrow.
void* pOrrinTableElement(const OrrinHandleTable* table, ULONG index);
void vOrrinTableFree(const ULONG pair[2], OrrinHandleTable* table);
void* pOrrinGrowArray(const OrrinCallScope* scope, OrrinArray* array, ULONG index);
void vOrrinArrayFree(const ULONG pair[2], OrrinArray* array);

BOOL bOrrinListInsert(const ULONG pair[2], OrrinListHead* list, ULONG key1, ULONG key2, void* object);
OrrinListNode* pOrrinListFind(const OrrinListHead* list, ULONG key1, ULONG key2);
// Needs the node itself, so look it up with pOrrinListFind first. The result of
// pOrrinListFindObject does not fit, because that is the stored object and not its node.
BOOL bOrrinListRemove(const ULONG pair[2], OrrinListHead* list, OrrinListNode* node);
void* pOrrinListFindObject(const OrrinListHead* list, ULONG key1, ULONG key2);
void vOrrinListFreeAll(const ULONG pair[2], OrrinListHead* list, bool freeObjects);

// ---- objects ----
BOOL bOrrinCreateAdapterRoot(ULONG hDevice, OrrinAdapterRoot** cell);
BOOL bOrrinDestroyAdapterRoot(ULONG hDevice, OrrinAdapterRoot** cell);
// The scope is the one argument passed by non-const pointer, so it carries the result of the
// lookup. Most services below take such a scope instead of a device handle, which makes this an
// early step of a call.
ULONG bOrrinLookupDevice(ULONG hDevice, ULONG second, ULONG contextHandle, OrrinCallScope* scope);
OrrinListHead* pOrrinList(const OrrinAdapterRoot* root, OrrinList which);
OrrinContext* pOrrinFindContext(const ULONG pair[2], ULONG handle);
OrrinContext* pOrrinFindContextByClient(const ULONG pair[2], const void* client);
OrrinDeviceRecord* pOrrinFindDevice(const OrrinCallScope* scope, const ULONG pair[2]);
OrrinPoolRecord* pOrrinPoolRecord(const OrrinCallScope* scope, ULONG pool);

struct OrrinContextRequest {
  ULONG size;
  ULONG kind;
  ULONG flags;
};
OrrinContext* pOrrinNewContext(const OrrinCallScope* scope, const OrrinContextRequest* request);
ULONG ulOrrinReleaseContext(OrrinCallScope* scope, ULONG handle);

// The request arrives as raw bytes without a length, so its size has to be checked before the
// call.
OrrinAllocation* pOrrinNewAllocation(const ULONG pair[2], const BYTE* request128, ULONG initialState);
void vOrrinTakePlacementList(OrrinAllocation* allocation);
BOOL bOrrinFreeAllocationRecord(OrrinAllocation** element, const ULONG pair[2]);
// Also names each side of a swap in bOrrinSwapAllocations, so a change to this layout affects both
// release and swap.
struct OrrinReleaseRequest {
  ULONG size;
  ULONG context;
  ULONG handle;
};
ULONG ulOrrinReleaseAllocation(OrrinCallScope* scope, const OrrinReleaseRequest* request);
OrrinAllocation* pOrrinAllocationByHandle(const OrrinAdapterRoot* root, ULONG handle);
// The state from the state flags: 11 busy, 10 and 9 the CPU-lock paths, else the placement bits, else 8.
ULONG ulOrrinRecomputeState(OrrinAllocation* allocation);

OrrinView* pOrrinCreateView(const OrrinCallScope* scope, const BYTE* request);
// Has the same 12 bytes as OrrinReleaseRequest, with size first and handle last, but the middle
// word is a view index and not a context. A cast between the two would compile and misread that
// word.
struct OrrinViewRequest {
  ULONG size;
  ULONG flags;  // the view index
  ULONG handle;
};
BOOL bOrrinDestroyView(const OrrinCallScope* scope, const OrrinViewRequest* request);

// Here flags comes before type, while OrrinContextRequest has kind before flags. An initializer
// copied from one to the other by position would swap the two words without a compile error.
struct OrrinTableObjectRequest {
  ULONG size;
  ULONG context;
  ULONG flags;
  ULONG type;
};
OrrinTableObject* pOrrinNewTableObject(const OrrinCallScope* scope, const OrrinTableObjectRequest* request);
ULONG ulOrrinReleaseTableObject(const OrrinCallScope* scope, ULONG ownerHandle, ULONG index);

// The memory-manager identity is handed in here because the release call below must give it back
// when only the block's address is known.
OrrinMemoryBlockRecord* pOrrinNewMemoryBlockRecord(const OrrinCallScope* scope, const ULONG* request, void* block,
                                                   ULONG mmIdentity);
// Unlinks and frees the record of the block; its memory-manager identity goes to *identity.
ULONG ulOrrinReleaseMemoryBlockRecord(const OrrinCallScope* scope, void* block, ULONG* identity);
// Owner and user address together identify the record in the later release and detach calls, so
// both must be passed there as they were here.
OrrinUserMemoryRecord* pOrrinNewUserMemoryRecord(const OrrinCallScope* scope, ULONG owner, void* userAddress,
                                                 OrrinPlacement* backing);
void vOrrinReleaseUserMemoryRecord(const OrrinCallScope* scope, ULONG owner, void* userAddress);
// Takes the owner alone, so it covers that owner's records without the caller knowing their
// addresses.
void vOrrinReleaseProcessUserMemory(const OrrinCallScope* scope, ULONG owner);
void vOrrinDetachUserMemory(const OrrinCallScope* scope, ULONG owner, void* userAddress);
ULONGLONG ullOrrinFirstBoundDevice(const OrrinAdapterRoot* root);
OrrinContext* pOrrinLinkedAllocationContext(const ULONG pair[2], ULONG adapterIdentifier, ULONG handle);

// ---- lifecycle ----
void vOrrinBindDeviceSlot(OrrinCallScope* scope, ULONG slotSelector);
// Both arrays decay to plain pointers, so their lengths, eight and three, are a duty of the
// caller. An array filled by OrrinCopyDriverCalls has the right length for driverCalls.
BOOL bOrrinRegisterDevice(ULONG hDevice, ULONG second, ULONG bringUpValue, ULONG slotSelector, OrrinAdapterRoot* root,
                          void* const driverCalls[8], void* const binding[3]);
BOOL bOrrinUnregisterDevice(const OrrinCallScope* scope);
void vOrrinFreeDeviceList(const OrrinCallScope* scope);

// ---- adapter queries and settings ----
constexpr ULONG kSubSupport = 0x400001;
constexpr ULONG kSubBus = 0x400102;
constexpr ULONG kSubChip = 0x400103;
constexpr ULONG kSubDisplay = 0x400104;
constexpr ULONG kSubCapability = 0x400105;
constexpr ULONG kSubDisplayValue = 0x400121;
constexpr ULONG kSubFeatures = 0x400134;
constexpr ULONG kSubTopology = 0x400148;
// The Ex requests have numbers of their own and are not the plain code plus a flag: 0x400104
// becomes 0x400150, and 0x400121 becomes 0x400151. Neither can be computed from the other.
constexpr ULONG kSubDisplayEx = 0x400150;
constexpr ULONG kSubDisplayValueEx = 0x400151;
constexpr ULONG kSubAdapterBlock = 0x400154;
constexpr ULONG kSubRegistryRead = 0x40010D;
constexpr ULONG kSubEventRegister = 0x400405;
constexpr ULONG kSubEventUnregister = 0x400406;
// Differs from kSubSupport in the upper half only. bOrrinQuerySupport takes the sub-code as an
// argument, so the same helper can carry either one.
constexpr ULONG kSubMemqueueSupport = 0x600001;
// The set bits are 0 to 8, 11, 12, 15, 16, 20 and 21. For example, bit 9 (0x200) is outside the
// mask, since 0x3199FF & 0x200 is 0.
constexpr ULONG kEventMask = 0x3199FF;

// 1 when the display driver did the request (reply written), else 0.
ULONG ulOrrinSendEscape(const OrrinCallScope* scope, ULONG subCode, const void* body, ULONG bodySize, void* reply,
                        ULONG replySize);
BOOL bOrrinQuerySupport(const OrrinCallScope* scope, ULONG subCode, ULONG asked);
BOOL bOrrinProbeExtendedQueries(const OrrinCallScope* scope);
BOOL bOrrinQueryAdapter(const OrrinCallScope* scope);
ULONG ulOrrinAdapterFamily(ULONG familyType, ULONG chipCode);
BOOL bOrrinReadSetting(const OrrinCallScope* scope, const char* name, ULONG size, void* destination);
// Returns nothing despite its prefix, so a caller cannot tell a stored value from the default. Use
// bOrrinReadSetting where that difference matters or the value is not a single ULONG.
void bOrrinReadSettingDefault(const OrrinCallScope* scope, const char* name, ULONG defaultValue, ULONG* destination);
void vOrrinReadSettings(const OrrinCallScope* scope);
ULONG ulOrrinRotation(const OrrinCallScope* scope, ULONG* degrees);
ULONG ulOrrinDisplayValue(const OrrinCallScope* scope, ULONG* out);
ULONG ulOrrinHasCapability(const OrrinCallScope* scope, ULONG type);
ULONG ulOrrinAllowedPools(OrrinCallScope* scope, ULONG refresh, ULONG* poolWord, ULONG* out);
ULONG vOrrinSetAdapterIdentifier(const OrrinCallScope* scope, const BYTE* identifier);
ULONG vOrrinSetPoolMask(const OrrinCallScope* scope, const ULONG* word);
// Neither array of 64-bit figures comes with a count, so caller and function must agree on the
// number of elements.
ULONG vOrrinSetPoolFigures(const OrrinCallScope* scope, ULONG valueA, ULONG valueB, const ULONGLONG* figures1,
                           const ULONGLONG* figures2);
// The caller must provide eight bytes; the bound in the declaration is not checked.
ULONG ulOrrinAdapterIdentifier(OrrinCallScope* scope, BYTE out[8]);
BOOL bOrrinSetupFpuSaveArea(OrrinCallScope* scope);
void vOrrinFreeFpuSaveArea(OrrinCallScope* scope);

// ---- display events ----
ULONG bOrrinRegisterEventHandler(const OrrinCallScope* scope, ULONG flags, ULONG mask, OrrinEventHandler handler);
// The handler's address is the only key, so a registration cannot be picked out by its flags or
// mask.
void vOrrinUnregisterEventHandlers(const OrrinCallScope* scope, OrrinEventHandler handler);
ULONG ulOrrinDispatchEvent(OrrinCallScope* scope, ULONG bits);
void vOrrinSetPendingWord(const OrrinCallScope* scope, ULONG value);
ULONG ulOrrinTranslateDisplayFlags(ULONG flags);
BOOL bOrrinRegisterDisplayEvents(const OrrinCallScope* scope);
void vOrrinUnregisterDisplayEvents(const OrrinCallScope* scope);
BOOL bOrrinRegisterWorkQueueHandlers(const OrrinCallScope* scope);
BOOL bOrrinRegisterResidencyHandler(const OrrinCallScope* scope);
// This handler and the next two share the scope-and-bits form of ulOrrinDispatchEvent, so the
// event bits can be passed on to them unchanged.
ULONG ulOrrinWorkQueueReset(OrrinCallScope* scope, ULONG bits);
ULONG ulOrrinWorkQueueStop(OrrinCallScope* scope, ULONG bits);
ULONG ulOrrinResidencyHandler(OrrinCallScope* scope, ULONG bits);
extern "C" void APIENTRY vOrrinDisplayEventCallback(const ULONG* eventRecord);

// ---- default context, heaps, searches and iterations ----
BOOL bOrrinCreateDefaultContext(OrrinCallScope* scope, ULONG flagA, ULONG flagB);
BOOL bOrrinDestroyDefaultContext(OrrinCallScope* scope);
// The mask carries the heap flag 0x200000 as its creation mark.
OrrinAllocation* pOrrinCreateHeap(OrrinCallScope* scope, ULONG mask);
BOOL bOrrinEnsureHeaps(OrrinCallScope* scope);
// Takes a ULONG, while pOrrinCreateHeap and pOrrinFindHeap return pointers, so their result cannot
// be passed on as it is.
void vOrrinDestroyHeap(OrrinCallScope* scope, ULONG heap);
OrrinAllocation* pOrrinFindHeap(const OrrinCallScope* scope, ULONG mask);
OrrinAllocation* pOrrinFindBestFit(const OrrinCallScope* scope, ULONG pool, const OrrinAllocation* reference);
// Collections write at most maximum allocations into out and answer how many they wrote.
ULONG ulOrrinCollectBySize(const OrrinCallScope* scope, ULONG pool, ULONGLONG minimum, OrrinAllocation** out,
                           ULONG maximum);
// As with the other collections, an answer equal to maximum may mean that the array filled up
// before the search was done. With maximum 16, an answer of 16 does not prove that there were just
// 16 matches.
ULONG ulOrrinCollectPlacedBySize(const OrrinCallScope* scope, ULONG pool, ULONGLONG minimum, OrrinAllocation** out,
                                 ULONG maximum);
ULONG ulOrrinCollectEvictable(const OrrinCallScope* scope, OrrinAllocation** out, ULONG maximum);
ULONG ulOrrinAllocationCapacity(const OrrinCallScope* scope);
OrrinAllocation* pOrrinFindByContent(const OrrinCallScope* scope, ULONG state, const void* bytes, ULONG length,
                                     ULONG* outCount);
using OrrinAllocationTest = BOOL (*)(OrrinHandleTable* table, OrrinCallScope* scope, OrrinAllocation* a, void* arg);
using OrrinAllocationAction = ULONG (*)(OrrinCallScope* scope, OrrinAllocation* a, void* arg, ULONG user);
using OrrinViewTest = BOOL (*)(OrrinHandleTable* table, OrrinCallScope* scope, OrrinView* v, void* arg);
using OrrinViewAction = ULONG (*)(OrrinCallScope* scope, OrrinView* v, void* arg, ULONG user);
// The two actions have separate stop settings, so one can end the walk while the other lets it go
// on. The argument pointer fits both tests and actions, but user can reach only the actions,
// because the test type has no parameter for it.
ULONG ulOrrinForEachAllocation(OrrinCallScope* scope, OrrinAllocationTest test, OrrinAllocationAction action,
                               ULONG stopAfterAction, OrrinAllocationAction other, ULONG stopAfterOther, void* argument,
                               ULONG user);
// The callback types receive the view but not the allocation, so a callback that needs the
// allocation must reach it through the view or the argument.
ULONG ulOrrinForEachView(OrrinCallScope* scope, OrrinViewTest test, OrrinViewAction action, ULONG stopAfterAction,
                         OrrinViewAction other, ULONG stopAfterOther, OrrinAllocation* allocation, void* argument,
                         ULONG user);
ULONG bOrrinSwapAllocations(OrrinCallScope* scope, const OrrinReleaseRequest* requestA,
                            const OrrinReleaseRequest* requestB);
// Keep the answer in 64 bits: stored in a ULONG, 0x100000000 would become 0 and look as if nothing
// had been evicted.
ULONGLONG ullOrrinEvictForSpace(OrrinCallScope* scope, ULONGLONG target);
