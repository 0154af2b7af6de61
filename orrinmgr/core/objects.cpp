// The adapter root with its sub-objects, the object directory, device lookup, contexts, allocations,
// views, table objects and the memory-block and user-memory records.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// Memory is zeroed but no constructor runs, so T must be valid as plain zero bytes. A failed
// allocation comes back as null, and callers have to test for it.
template <typename T>
T* NewZeroed(ULONG hDevice, ULONG second = 0) {
  auto* p = static_cast<T*>(OrrinAllocate(hDevice, second, sizeof(T)));
  if (p) std::memset(p, 0, sizeof(T));
  return p;
}

// One allocation carries the table, the info and the four state blocks, and the root merely points
// into it. The root's info pointer therefore lives exactly as long as the event block.
BOOL CreateEventBlock(ULONG hDevice, OrrinAdapterRoot* root) {
  auto* block = NewZeroed<OrrinEventBlock>(hDevice);
  if (!block) return FALSE;
  root->eventTable = &block->table;
  root->info = &block->info;
  root->eventStateA[0] = block->stateBlocks[0];
  root->eventStateA[1] = block->stateBlocks[1];
  root->eventStateB[0] = block->stateBlocks[2];
  root->eventStateB[1] = block->stateBlocks[3];
  return TRUE;
}

void FreeEventBlock(ULONG hDevice, OrrinAdapterRoot* root) {
  // The event table is the block's first field.
  OrrinFree(hDevice, 0, root->eventTable);
  // The other pointers led into the same allocation, so they are cleared with it and are not freed
  // one by one.
  root->eventTable = nullptr;
  root->info = nullptr;
  root->eventStateA[0] = root->eventStateA[1] = nullptr;
  root->eventStateB[0] = root->eventStateB[1] = nullptr;
}

// The directory embeds its tables, pools and list heads, and the root receives pointers to the
// embedded tables. Those pointers need no release of their own, but they must be cleared when the
// directory goes.
BOOL CreateDirectory(ULONG hDevice, OrrinAdapterRoot* root) {
  auto* d = NewZeroed<OrrinDirectory>(hDevice);
  if (!d) return FALSE;
  // The tables hold pointers, read back elsewhere as pointer arrays, so the element size of 4 ties
  // this code to 32-bit pointers.
  d->allocationTable.elementSize = 4;
  d->tableObjectTable.elementSize = 4;
  d->viewTable.elementSize = 4;
  root->poolRecordCount = kOrrinPoolRecords;
  // Pool numbers equal their index, which lets pOrrinPoolRecord find a record by a bounds check
  // and one array access.
  for (ULONG i = 0; i < kOrrinPoolRecords; ++i) {
    d->pools[i].pool = i;
    d->poolRecords[i] = &d->pools[i];
  }
  for (int i = 0; i < 4; ++i) d->lists[i] = &d->heads[i];
  root->directory = d;
  root->allocationTable = &d->allocationTable;
  root->tableObjectTable = &d->tableObjectTable;
  root->viewTable = &d->viewTable;
  return TRUE;
}

// Frees the records first, then the tables that point at them, then the lists, and the directory
// last because it contains the tables and list heads.
void FreeDirectory(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinDirectory* d = root->directory;
  if (!d) return;
  const ULONG pair[2] = {hDevice, 0};
  // Records still in the tables (a teardown that could not reach them) go with the directory.
  for (ULONG i = 0; i < d->allocationTable.capacity; ++i) {
    auto* a = static_cast<OrrinAllocation**>(d->allocationTable.elements)[i];
    if (!a) continue;
    // The inline view hangs from its allocation and has no view-table entry, so the loop over that
    // table would miss it.
    OrrinFree(hDevice, 0, a->inlineView);
    OrrinFree(hDevice, 0, a->gpuAddresses);
    // Starts at 1 because placement 0 points at gpu0 inside the allocation itself and is not a
    // separate block.
    for (ULONG g = 1; g < kOrrinPlacementPointers; ++g) OrrinFree(hDevice, 0, a->placements[g]);
    OrrinFree(hDevice, 0, a);
  }
  for (OrrinHandleTable* t : {&d->allocationTable, &d->tableObjectTable, &d->viewTable}) {
    // The allocations were already freed above together with their parts; only the table objects
    // and the remaining views are single blocks that can be freed straight from their table.
    if (t != &d->allocationTable) {
      for (ULONG i = 0; i < t->capacity; ++i) OrrinFree(hDevice, 0, static_cast<void**>(t->elements)[i]);
    }
    vOrrinTableFree(pair, t);
  }
  for (int i = 0; i < 4; ++i) vOrrinListFreeAll(pair, &d->heads[i], true);
  OrrinFree(hDevice, 0, d);
  root->directory = nullptr;
  root->allocationTable = root->tableObjectTable = root->viewTable = nullptr;
}

BOOL CreateWorkQueue(ULONG hDevice, OrrinAdapterRoot* root) {
  auto* q = NewZeroed<OrrinWorkQueue>(hDevice);
  if (!q) return FALSE;
  q->arrayA.elementSize = q->arrayB.elementSize = q->arrayC.elementSize = 4;
  root->workQueue = q;
  return TRUE;
}

// The three arrays are part of the queue object, so their storage has to go before the queue does.
void FreeWorkQueue(ULONG hDevice, OrrinAdapterRoot* root) {
  if (OrrinWorkQueue* q = root->workQueue) {
    const ULONG pair[2] = {hDevice, 0};
    vOrrinArrayFree(pair, &q->arrayA);
    vOrrinArrayFree(pair, &q->arrayB);
    vOrrinArrayFree(pair, &q->arrayC);
    OrrinFree(hDevice, 0, q);
  }
  root->workQueue = nullptr;
}

BOOL bOrrinCreateLinkBlock(ULONG hDevice, OrrinAdapterRoot* root) {
  root->link = NewZeroed<OrrinKessaBlock>(hDevice);
  return root->link != nullptr;
}

BOOL bOrrinFreeLinkBlock(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->link);
  root->link = nullptr;
  return TRUE;
}
void FreeLinkBlock(ULONG hDevice, OrrinAdapterRoot* root) { bOrrinFreeLinkBlock(hDevice, root); }
void FreeSubmissionState(ULONG hDevice, OrrinAdapterRoot* root) { bOrrinFreeSubmissionState(hDevice, root); }

void FreeBindings(ULONG hDevice, OrrinAdapterRoot* root) { bOrrinFreeBindings(hDevice, root); }
void FreeLayoutObject(ULONG hDevice, OrrinAdapterRoot* root) { bOrrinFreeLayoutObject(hDevice, root); }
void FreeCopyEngine(ULONG hDevice, OrrinAdapterRoot* root) { bOrrinCopyEngineFree(hDevice, root); }

// The root's sub-objects in creation order; released in the reverse order.
struct SubObject {
  BOOL (*create)(ULONG, OrrinAdapterRoot*);
  void (*release)(ULONG, OrrinAdapterRoot*);
};
// A sub-object that uses another belongs after it in this table, because release runs backwards. A
// new entry's release must also cope with an object that was not created, since a failed bring-up
// calls the releases for the whole table.
constexpr SubObject kSubObjects[] = {
    {bOrrinCreateBindings, FreeBindings},
    {bOrrinCopyEngineCreate, FreeCopyEngine},
    {bOrrinCreateLayoutObject, FreeLayoutObject},
    {bOrrinCreateBltClient, vOrrinFreeBltClient},
    {CreateEventBlock, FreeEventBlock},
    {CreateDirectory, FreeDirectory},
    {bOrrinCreateSubmissionState, FreeSubmissionState},
    {CreateWorkQueue, FreeWorkQueue},
    {bOrrinCreateLinkBlock, FreeLinkBlock},
};

void ReleaseSubObjects(ULONG hDevice, OrrinAdapterRoot* root) {
  for (int i = static_cast<int>(std::size(kSubObjects)) - 1; i >= 0; --i) kSubObjects[i].release(hDevice, root);
}

OrrinDirectory* Directory(const OrrinCallScope* scope) { return scope && scope->root ? scope->root->directory : nullptr; }

}  // namespace

// A filled cell means the adapter already exists, and the call succeeds without touching it; that
// is how the second device of a pair shares the first one's root. Otherwise the root is stored in
// the cell before its sub-objects are created.
BOOL bOrrinCreateAdapterRoot(ULONG hDevice, OrrinAdapterRoot** cell) {
  if (!cell) return FALSE;
  if (*cell) return TRUE;
  // The root must start zero-filled: its creators test its pointer fields before filling them.
  auto* root = NewZeroed<OrrinAdapterRoot>(hDevice);
  if (!root) return FALSE;
  *cell = root;
  OrrinCallScope scope{};
  // Checks that the handle leads to a root before anything is built on it. A zero hDevice stops
  // here, because the second half passed is zero as well.
  if (bOrrinLookupDevice(hDevice, 0, 0, &scope) != kOrrinOk) return FALSE;
  BOOL ok = TRUE;
  // The creator stands left of &&, so the remaining ones still run after a failure, and
  // ReleaseSubObjects then walks the whole table.
  for (const auto& s : kSubObjects) ok = s.create(hDevice, root) && ok;
  if (!ok) {
    ReleaseSubObjects(hDevice, root);
    return FALSE;
  }
  return TRUE;
}

// The cell is nulled after the root is freed, so a later bOrrinCreateAdapterRoot on the same cell
// builds a new adapter instead of accepting a dead pointer.
BOOL bOrrinDestroyAdapterRoot(ULONG hDevice, OrrinAdapterRoot** cell) {
  if (!cell || !*cell) return FALSE;
  ReleaseSubObjects(hDevice, *cell);
  OrrinFree(hDevice, 0, *cell);
  *cell = nullptr;
  return TRUE;
}

OrrinListHead* pOrrinList(const OrrinAdapterRoot* root, OrrinList which) {
  return root && root->directory ? root->directory->lists[which] : nullptr;
}

// Fills a scope from raw handles: root, device pair, the three slot bindings and the context. On
// kOrrinBadContext the root, pair and bindings have already been written, but scope->context is
// left untouched, so callers must check the result before using it.
ULONG bOrrinLookupDevice(ULONG hDevice, ULONG second, ULONG contextHandle, OrrinCallScope* scope) {
  if ((hDevice == 0 && second == 0) || !scope) return kOrrinFailure;
  OrrinAdapterRoot* root = OrrinLookupAdapter(hDevice);
  if (!root) return kOrrinFailure;
  scope->root = root;
  scope->pair[0] = hDevice;
  scope->pair[1] = second;
  int slot = OrrinScopeSlot(scope);
  if (slot < 0) {
    // A record without a slot means that the device is known but not currently bound. It is
    // brought up again with the values saved at registration. The record's own root pointer serves
    // as the cell, so an existing root is reused.
    OrrinDeviceRecord* record = pOrrinFindDevice(scope, scope->pair);
    if (record) {
      bOrrinInitialize(record->pair[0], record->bringUpValue, record->slotSelector, &record->root);
      // Bring-up can change the adapter's state, so root and slot are read afresh. Its return
      // value is not used: whether a slot now exists decides the outcome.
      scope->root = root = OrrinLookupAdapter(hDevice);
      slot = OrrinScopeSlot(scope);
      if (slot < 0) {
        scope->binding[0] = scope->binding[1] = scope->binding[2] = nullptr;
        return kOrrinFailure;
      }
    }
  }
  if (slot >= 0) {
    // The order must match vOrrinBindDeviceSlot: copy engine state, blt device, blt context.
    scope->binding[0] = root->copyEngineStates[slot];
    scope->binding[1] = root->bltDevices[slot];
    scope->binding[2] = root->bltContexts[slot];
  } else {
    // A device with neither slot nor record is not an error. The lookup goes on with null
    // bindings, which is the situation while a new root is being created.
    scope->binding[0] = scope->binding[1] = scope->binding[2] = nullptr;
  }
  // Handle 0 stands for the default context, which may still be null during bring-up; callers such
  // as pOrrinNewAllocation therefore test scope.context.
  if (contextHandle == 0) {
    scope->context = root->defaultContext;
    return kOrrinOk;
  }
  OrrinContext* context = pOrrinFindContext(scope->pair, contextHandle);
  if (!context) return kOrrinBadContext;
  // Kinds from kContextDefault upwards are reachable only through the adapter's own default
  // handle. A different handle of such a kind is refused as if it did not exist.
  if (context->kind >= kContextDefault && contextHandle != root->defaultContextHandle) return kOrrinBadContext;
  scope->context = context;
  return kOrrinOk;
}

OrrinContext* pOrrinFindContext(const ULONG pair[2], ULONG handle) {
  const OrrinAdapterRoot* root = OrrinLookupAdapter(pair[0]);
  return static_cast<OrrinContext*>(pOrrinListFindObject(pOrrinList(root, kContextList), handle, 0));
}

OrrinContext* pOrrinFindContextByClient(const ULONG pair[2], const void* client) {
  const OrrinListHead* list = pOrrinList(OrrinLookupAdapter(pair[0]), kContextList);
  // A null client is refused up front, since it would otherwise match the first context that has
  // no client object.
  if (!list || !client) return nullptr;
  for (const OrrinListNode* n = list->first; n; n = n->next) {
    auto* c = static_cast<OrrinContext*>(n->object);
    if (c && c->clientObject == client) return c;
  }
  return nullptr;
}

OrrinDeviceRecord* pOrrinFindDevice(const OrrinCallScope* scope, const ULONG pair[2]) {
  if (!scope) return nullptr;
  return static_cast<OrrinDeviceRecord*>(pOrrinListFindObject(pOrrinList(scope->root, kDeviceList), pair[0], pair[1]));
}

OrrinPoolRecord* pOrrinPoolRecord(const OrrinCallScope* scope, ULONG pool) {
  OrrinDirectory* d = Directory(scope);
  // The bounds check makes an out-of-range pool number yield null instead of reading past the
  // array.
  return d && pool < kOrrinPoolRecords ? d->poolRecords[pool] : nullptr;
}

// ---- contexts ----

OrrinContext* pOrrinNewContext(const OrrinCallScope* scope, const OrrinContextRequest* request) {
  OrrinDirectory* d = Directory(scope);
  if (!d || !request) return nullptr;
  auto* context = NewZeroed<OrrinContext>(scope->pair[0], scope->pair[1]);
  if (!context) return nullptr;
  // After a wrap the counter must not hand out a handle that a live context still holds.
  ULONG handle = d->contextHandleCounter;
  for (ULONG tries = 0;; ++tries) {
    // Skips 0 when the counter wraps, because bOrrinLookupDevice reads 0 as a request for the
    // default context. From 0xFFFFFFFF the next candidate is 1.
    handle = handle == 0xFFFFFFFFu ? 1 : handle + 1;
    if (!pOrrinListFind(d->lists[kContextList], handle, 0)) break;
    // By this try the loop has tested 0xFFFFFFFF candidates, which is the full range of nonzero
    // handles, so it gives up instead of circling forever.
    if (tries == 0xFFFFFFFEu) {
      OrrinFree(scope->pair[0], scope->pair[1], context);
      return nullptr;
    }
  }
  d->contextHandleCounter = handle;
  context->handle = handle;
  context->kind = request->kind;
  context->requestFlags = request->flags;
  if (!bOrrinListInsert(scope->pair, d->lists[kContextList], handle, 0, context)) {
    OrrinFree(scope->pair[0], scope->pair[1], context);
    return nullptr;
  }
  ++scope->root->contextCount;
  return context;
}

// Releases what the context owns before the context itself: allocations, table objects and its
// client, then the list node and the memory. Adapter-owned objects carry owner 0 and are passed
// over, because handle 0 is rejected at the top.
ULONG ulOrrinReleaseContext(OrrinCallScope* scope, ULONG handle) {
  if (!scope || handle == 0) return kOrrinNullRequest;
  OrrinDirectory* d = Directory(scope);
  if (!d || !d->lists[kContextList]) return kOrrinFailure;
  OrrinListNode* node = pOrrinListFind(d->lists[kContextList], handle, 0);
  if (!node) return kOrrinBadContext;
  auto* context = static_cast<OrrinContext*>(node->object);
  OrrinAdapterRoot* root = scope->root;
  OrrinHandleTable* allocations = root->allocationTable;
  for (ULONG i = 1; i < allocations->capacity && root->allocationCount > 1; ++i) {
    auto** element = static_cast<OrrinAllocation**>(pOrrinTableElement(allocations, i));
    if (!*element || (*element)->owner != handle) continue;
    // The memory is released through the allocation, so this has to come before the record is
    // freed.
    ulOrrinReleaseAllocationMemoryOf(scope, *element, 0x2, 0);  // marked for release after their last use
    if (bOrrinFreeAllocationRecord(element, scope->pair)) --root->allocationCount;
  }
  OrrinHandleTable* objects = root->tableObjectTable;
  for (ULONG i = 1; i < objects->capacity; ++i) {
    auto** element = static_cast<OrrinTableObject**>(pOrrinTableElement(objects, i));
    // ulOrrinReleaseTableObject looks the owner up by handle to lower its counters, so the context
    // must still be in the list at this point.
    if (*element && (*element)->owner == handle) ulOrrinReleaseTableObject(scope, handle, i);
  }
  vOrrinReleaseContextClient(scope, context);
  bOrrinListRemove(scope->pair, d->lists[kContextList], node);
  if (root->contextCount) --root->contextCount;
  OrrinFree(scope->pair[0], scope->pair[1], context);
  return kOrrinOk;
}

// ---- allocations ----

namespace {

// Reads a field at a byte offset by copying, so the request needs no particular alignment. Nothing
// checks the length: the caller must supply the bytes. A wide allocation request, for example, is
// read up to byte 104.
template <typename T>
T Word(const BYTE* request, ULONG offset) {
  T v;
  std::memcpy(&v, request + offset, sizeof v);
  return v;
}

void FreeAllocationParts(const ULONG pair[2], OrrinAllocation* a) {
  OrrinFree(pair[0], pair[1], a->gpuAddresses);
  for (ULONG i = 1; i < kOrrinPlacementPointers; ++i) OrrinFree(pair[0], pair[1], a->placements[i]);
}

}  // namespace

// The mask keeps the index part of the handle, so a handle carrying kAllocLinkHandle finds the
// same table entry as one without it.
OrrinAllocation* pOrrinAllocationByHandle(const OrrinAdapterRoot* root, ULONG handle) {
  if (!root || !root->allocationTable) return nullptr;
  auto** element = static_cast<OrrinAllocation**>(pOrrinTableElement(root->allocationTable, handle & kHandleIndexMask));
  return element ? *element : nullptr;
}

ULONG ulOrrinRecomputeState(OrrinAllocation* a) {
  const ULONG f = a->stateFlags;
  // The highest flag wins, then the low three bits, and 8 stands for none of them. Flags 0x50002
  // give 11, 0x10003 gives 9, 5 gives 5 and 0 gives 8.
  a->state = (f & 0x40000) ? 11 : (f & 0x20000) ? 10 : (f & 0x10000) ? 9 : (f & 7) ? (f & 7) : 8;
  return a->state;
}

// The description's first word is the placement word (kind count, heap-list count, priority byte);
// the kinds follow at byte 4 and the heap selectors at byte 11. Without this a created allocation
// would have no list, so residency could never move it.
void vOrrinTakePlacementList(OrrinAllocation* a) {
  if (!a || !(a->stateFlags & kAllocDescription)) return;
  std::memcpy(&a->residencyWord, a->description, sizeof a->residencyWord);
  std::memcpy(a->kinds, a->description + 4, sizeof a->kinds);
  std::memcpy(a->heapList, a->description + 4 + sizeof a->kinds, sizeof a->heapList);
  // Priority sits in bits 7 to 14: a residency word of 0x2A80 gives 0x55.
  a->priority = (a->residencyWord >> 7) & 0xFF;
  // The kinds the creation flags allow, and their replication mode.
  a->placementMask = a->creationFlags & 0x180000DF;
}

OrrinAllocation* pOrrinNewAllocation(const ULONG pair[2], const BYTE* request, ULONG initialState) {
  if (!request) return nullptr;
  OrrinCallScope scope{};
  // The request names its context at byte 4, where 0 selects the default one. The lookup also
  // supplies the root used from here on.
  if (bOrrinLookupDevice(pair[0], pair[1], Word<ULONG>(request, 4), &scope) != kOrrinOk) return nullptr;
  OrrinAdapterRoot* root = scope.root;
  if (!root->allocationTable) return nullptr;
  const ULONG flags = Word<ULONG>(request, 8);
  ULONG handleBits = 0;
  // On a valid link, flags in 0xC0 mark the handle as a link handle, and combining them with a
  // flag in 0x1F is refused. The check comes before the table slot is taken, so there is nothing
  // to undo.
  if (root->link && root->link->valid && (flags & 0xC0)) {
    if (flags & 0x1F) return nullptr;
    handleBits = kAllocLinkHandle;
  }
  ULONG index = 0;
  if (!bOrrinTableTake(pair, root->allocationTable, &index)) return nullptr;
  auto* a = NewZeroed<OrrinAllocation>(pair[0], pair[1]);
  if (!a) {
    bOrrinTableRelease(pair, root->allocationTable, index);
    return nullptr;
  }
  auto** element = static_cast<OrrinAllocation**>(pOrrinTableElement(root->allocationTable, index));
  *element = a;
  a->handle = index | handleBits;
  // The top flag bit makes the adapter the owner: owner 0 and no count on a context. The failure
  // path and ulOrrinReleaseAllocation repeat this distinction so that the counters stay balanced.
  if (flags & 0x80000000u) {
    a->owner = 0;
    a->stateFlags |= kAllocAdapterOwned;
  } else {
    a->owner = scope.context ? scope.context->handle : 0;
    if (scope.context) ++scope.context->allocationCount;
  }
  ++root->allocationCount;
  a->creationFlags = flags;
  // Contexts with flag 0x40 pass a 64-bit size at byte 96; the others use the 32-bit word at byte
  // 12.
  const bool wide = scope.context && (scope.context->contextFlags & 0x40);
  a->size = wide ? Word<ULONGLONG>(request, 96) : Word<ULONG>(request, 12);
  a->state = initialState;
  a->useCount = 1;
  a->creationWordA = Word<ULONG>(request, 16);
  a->creationWordB = Word<ULONG>(request, 88);
  std::memcpy(a->description, request + 24, sizeof a->description);
  if (Word<ULONG>(request, 24)) a->stateFlags |= kAllocDescription;
  // Must follow both the copy of the description and the setting of creationFlags and
  // kAllocDescription, since it reads all three.
  vOrrinTakePlacementList(a);
  a->placements[0] = &a->gpu0;
  // Bits 27 and 28 hold the replication mode: flags 0x10000000 give mode 2 and 0x18000000 give
  // mode 3.
  const ULONG mode = (flags >> 27) & 3;
  bool ok = true;
  if ((root->adapterFlags & 0x14) == 0x14 && (root->gpuCount > 1 || a->size == 0) && mode != 0) {
    a->gpuAddresses = static_cast<ULONGLONG*>(OrrinAllocate(pair[0], pair[1], root->gpuCount * 8));
    // A GPU count of 0 can reach this point with a size of 0, and then a null result from a
    // zero-byte request is not treated as a failure.
    ok = a->gpuAddresses != nullptr || root->gpuCount == 0;
    if (a->gpuAddresses) std::memset(a->gpuAddresses, 0, root->gpuCount * 8);
  }
  // The GPU count is bounded at bring-up, so the extra placements fit the five pointers.
  for (ULONG g = 1; ok && mode == 2 && g < root->gpuCount && g < kOrrinPlacementPointers; ++g) {
    a->placements[g] = NewZeroed<OrrinPlacement>(pair[0], pair[1]);
    ok = a->placements[g] != nullptr;
  }
  // Undoes the steps above: parts, counters, record, then the table slot. A new step that takes a
  // resource before this point needs its counterpart here.
  if (!ok) {
    FreeAllocationParts(pair, a);
    if (!(flags & 0x80000000u) && scope.context) --scope.context->allocationCount;
    --root->allocationCount;
    OrrinFree(pair[0], pair[1], a);
    bOrrinTableRelease(pair, root->allocationTable, index);
    return nullptr;
  }
  if (flags & (1u << 29)) a->secondFlags |= 1u << 10;
  return a;
}

namespace {

void ReleaseView(const OrrinCallScope* scope, OrrinView* view) {
  if (!view) return;
  // Index 1 marks the inline view, which holds no table slot; giving that index back would release
  // an entry the view does not own.
  if (view->index > 1) bOrrinTableRelease(scope->pair, scope->root->viewTable, view->index);
  OrrinFree(scope->pair[0], scope->pair[1], view);
}

}  // namespace

// Frees the record with its views and placements but leaves the allocation counters to the
// callers, which lower them after a TRUE result. On FALSE nothing has been freed.
BOOL bOrrinFreeAllocationRecord(OrrinAllocation** element, const ULONG pair[2]) {
  if (!element || !*element) return FALSE;
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(pair[0], pair[1], 0, &scope) != kOrrinOk) return FALSE;
  OrrinAllocation* a = *element;
  ReleaseView(&scope, a->inlineView);
  OrrinHandleTable* views = scope.root->viewTable;
  // Indices 0 and 1 hold no table views, so the search starts at 2 and takes the views whose
  // stored handle equals this one in full, link bit included.
  for (ULONG i = 2; views && i < views->capacity; ++i) {
    auto** v = static_cast<OrrinView**>(pOrrinTableElement(views, i));
    if (*v && (*v)->allocationHandle == a->handle) ReleaseView(&scope, *v);
  }
  FreeAllocationParts(pair, a);
  // The index is read out before the record that holds it is freed.
  const ULONG index = a->handle & kHandleIndexMask;
  OrrinFree(pair[0], pair[1], a);
  bOrrinTableRelease(pair, scope.root->allocationTable, index);
  return TRUE;
}

ULONG ulOrrinReleaseAllocation(OrrinCallScope* scope, const OrrinReleaseRequest* request) {
  if (!scope || !scope->root || !request) return kOrrinNullRequest;
  OrrinHandleTable* table = scope->root->allocationTable;
  auto** element = static_cast<OrrinAllocation**>(pOrrinTableElement(table, request->handle & kHandleIndexMask));
  if (!element || !*element) return kOrrinBadAllocation;
  // Read before the free below, because the flag lives in the record.
  const bool adapterOwned = (*element)->stateFlags & kAllocAdapterOwned;
  if (!bOrrinFreeAllocationRecord(element, scope->pair)) return kOrrinFailure;
  // The count is taken from the scope's context without looking up the allocation's owner, so the
  // scope must carry the owning context.
  if (!adapterOwned && scope->context && scope->context->allocationCount) --scope->context->allocationCount;
  if (scope->root->allocationCount) --scope->root->allocationCount;
  *element = nullptr;
  return kOrrinOk;
}

// ---- views ----

OrrinView* pOrrinCreateView(const OrrinCallScope* scope, const BYTE* request) {
  if (!scope || !scope->root || !request) return nullptr;
  OrrinAllocation* a = pOrrinAllocationByHandle(scope->root, Word<ULONG>(request, 8));
  if (!a) return nullptr;
  auto* v = NewZeroed<OrrinView>(scope->pair[0], scope->pair[1]);
  if (!v) return nullptr;
  v->allocationHandle = a->handle;
  v->lockFlags = Word<ULONG>(request, 12);
  v->tilingKind = Word<ULONG>(request, 16);
  v->clientFlags = Word<ULONG>(request, 20);
  v->format = Word<ULONG>(request, 24);
  v->keptWord = Word<ULONG>(request, 28);
  v->width = Word<ULONG>(request, 32);
  v->height = Word<ULONG>(request, 36);
  v->pitch = Word<ULONG>(request, 40);
  v->rows = Word<ULONG>(request, 44);
  const ULONG count = Word<ULONG>(request, 56);
  // Rows become the total over the slices: 64 rows with a count of 6 give 384. The sizes computed
  // for newer families below use this total.
  if (count > 1) v->rows *= count;
  // With context flag 0x40 the offset is 64 bits wide, split into a high word at byte 92 and a low
  // word at byte 88. Otherwise it is the single word at byte 48.
  if (scope->context && (scope->context->contextFlags & 0x40)) {
    v->offset = static_cast<ULONGLONG>(Word<ULONG>(request, 92)) << 32 | Word<ULONG>(request, 88);
  } else {
    v->offset = Word<ULONG>(request, 48);
  }
  v->slices = count ? count : 1;
  v->bytesPerSlice = Word<ULONG>(request, 60);
  const ULONG family = scope->root->info ? scope->root->info->family : 0;
  if (family >= 6) {
    v->tileSplit = Word<ULONG>(request, 80) << 8;
    v->computedPitch = v->pitch;
    v->computedRows = v->rows;
    // Widened before multiplying: a pitch and row total of 65536 each make 2^32, which would wrap
    // to 0 in 32 bits.
    v->computedSize = static_cast<ULONGLONG>(v->pitch) * v->rows;
  }
  if (family >= 8) v->tilingIndex = Word<ULONG>(request, 96);
  // The first view lives on the allocation itself and needs no table slot. If it is destroyed
  // while others remain, the next view created becomes the inline one again.
  if (!a->inlineView) {
    v->index = 1;
    a->inlineView = v;
  } else {
    ULONG index = 0;
    // Index 0 and 1 are never view-table indices: 1 names the inline view.
    OrrinHandleTable* views = scope->root->viewTable;
    // Indices 0 and 1 are taken and deliberately not returned, which keeps them out of later
    // calls. If the table hands out 0, 1 and 2 in turn, the view gets 2. A failed take leaves the
    // loop with an index below 2.
    while (bOrrinTableTake(scope->pair, views, &index) && index < 2) {
    }
    if (index < 2) {
      OrrinFree(scope->pair[0], scope->pair[1], v);
      return nullptr;
    }
    v->index = index;
    *static_cast<OrrinView**>(pOrrinTableElement(views, index)) = v;
  }
  ++a->viewCount;
  return v;
}

// The request's flags word selects the view: 0 is refused, 1 means the inline view, and larger
// values are view-table indices.
BOOL bOrrinDestroyView(const OrrinCallScope* scope, const OrrinViewRequest* request) {
  if (!scope || !scope->root || !request || request->flags == 0) return FALSE;
  OrrinAllocation* a = pOrrinAllocationByHandle(scope->root, request->handle);
  if (!a) return FALSE;
  if (request->flags == 1) {
    if (!a->inlineView) return FALSE;
    ReleaseView(scope, a->inlineView);
    // Without this, pOrrinCreateView would believe the inline place is still taken, and freeing
    // the allocation would release the view a second time.
    a->inlineView = nullptr;
  } else {
    auto** v = static_cast<OrrinView**>(pOrrinTableElement(scope->root->viewTable, request->flags));
    // A view is only destroyed through the allocation it belongs to.
    if (!v || !*v || (*v)->allocationHandle != a->handle) return FALSE;
    ReleaseView(scope, *v);
  }
  if (a->viewCount) --a->viewCount;
  return TRUE;
}

// ---- table objects ----

OrrinTableObject* pOrrinNewTableObject(const OrrinCallScope* scope, const OrrinTableObjectRequest* request) {
  if (!scope || !scope->root || !request) return nullptr;
  OrrinAdapterRoot* root = scope->root;
  ULONG index = 0;
  if (!bOrrinTableTake(scope->pair, root->tableObjectTable, &index)) return nullptr;
  auto* object = NewZeroed<OrrinTableObject>(scope->pair[0], scope->pair[1]);
  if (!object) {
    bOrrinTableRelease(scope->pair, root->tableObjectTable, index);
    return nullptr;
  }
  *static_cast<OrrinTableObject**>(pOrrinTableElement(root->tableObjectTable, index)) = object;
  object->index = index;
  object->type = request->type;
  // Types 1 to 3 are counted under type - 1, so type 3 uses counter 2. Other types are stored but
  // not counted, and the release applies the same range.
  const bool typed = request->type >= 1 && request->type <= 3;
  // Request flag 0x2 makes the object adapter-owned: it gets object flag 1, keeps owner 0 and is
  // counted on the root alone.
  if (request->flags & 0x2) {
    object->flags |= 1;
  } else {
    object->owner = scope->context ? scope->context->handle : 0;
    if (typed && scope->context) ++scope->context->tableObjectCounts[request->type - 1];
  }
  if (typed) ++root->tableObjectCounts[request->type - 1];
  return object;
}

ULONG ulOrrinReleaseTableObject(const OrrinCallScope* scope, ULONG ownerHandle, ULONG index) {
  if (!scope || !scope->root || index == 0) return kOrrinNullRequest;
  OrrinAdapterRoot* root = scope->root;
  auto** element = static_cast<OrrinTableObject**>(pOrrinTableElement(root->tableObjectTable, index));
  if (!element || !*element) return kOrrinFailure;
  OrrinTableObject* object = *element;
  // Type and ownership are copied out because the counters are adjusted after the object has been
  // freed.
  const ULONG type = object->type;
  const bool adapterOwned = object->flags & 1;
  OrrinFree(scope->pair[0], scope->pair[1], object);
  bOrrinTableRelease(scope->pair, root->tableObjectTable, index);
  if (type < 1 || type > 3) return kOrrinOk;
  if (!adapterOwned) {
    // A nonzero handle names the owner explicitly, as ulOrrinReleaseContext does for the context
    // it is taking down; 0 falls back to the scope's own context. The counters stop at zero
    // instead of wrapping.
    OrrinContext* owner = ownerHandle ? pOrrinFindContext(scope->pair, ownerHandle) : scope->context;
    if (owner && owner->tableObjectCounts[type - 1]) --owner->tableObjectCounts[type - 1];
  }
  if (root->tableObjectCounts[type - 1]) --root->tableObjectCounts[type - 1];
  return kOrrinOk;
}

// ---- memory-block and user-memory records ----

OrrinMemoryBlockRecord* pOrrinNewMemoryBlockRecord(const OrrinCallScope* scope, const ULONG* request, void* block,
                                                   ULONG mmIdentity) {
  OrrinListHead* list = scope ? pOrrinList(scope->root, kMemoryBlockList) : nullptr;
  if (!list) return nullptr;
  auto* r = NewZeroed<OrrinMemoryBlockRecord>(scope->pair[0], scope->pair[1]);
  if (!r) return nullptr;
  r->owner = scope->context ? scope->context->handle : 0;
  if (request) {
    // Request words 2 and 3 are the fields at byte offsets 8 and 12, which the record's field
    // names echo.
    r->word8 = request[2];
    r->word12 = request[3];
  }
  r->block = block;
  r->mmIdentity = mmIdentity;
  // The block's address is the list key, so ulOrrinReleaseMemoryBlockRecord can find the record
  // from the pointer alone. The cast relies on a pointer fitting into a ULONG.
  if (!bOrrinListInsert(scope->pair, list, reinterpret_cast<ULONG>(block), 0, r)) {
    OrrinFree(scope->pair[0], scope->pair[1], r);
    return nullptr;
  }
  return r;
}

ULONG ulOrrinReleaseMemoryBlockRecord(const OrrinCallScope* scope, void* block, ULONG* identity) {
  OrrinListHead* list = scope ? pOrrinList(scope->root, kMemoryBlockList) : nullptr;
  OrrinListNode* node = pOrrinListFind(list, reinterpret_cast<ULONG>(block), 0);
  if (!node) return kOrrinFailure;
  auto* r = static_cast<OrrinMemoryBlockRecord*>(node->object);
  // The identity is handed out before the record is freed. Callers that do not need it may pass
  // null.
  if (identity) *identity = r->mmIdentity;
  OrrinFree(scope->pair[0], scope->pair[1], r);
  bOrrinListRemove(scope->pair, list, node);
  return kOrrinOk;
}

OrrinUserMemoryRecord* pOrrinNewUserMemoryRecord(const OrrinCallScope* scope, ULONG owner, void* userAddress,
                                                 OrrinPlacement* backing) {
  OrrinListHead* list = scope ? pOrrinList(scope->root, kUserMemoryList) : nullptr;
  if (!list) return nullptr;
  auto* r = NewZeroed<OrrinUserMemoryRecord>(scope->pair[0], scope->pair[1]);
  if (!r) return nullptr;
  *r = OrrinUserMemoryRecord{owner, userAddress, backing};
  // Every user-memory record goes in under the same key, 1 and 0, so a key search cannot tell them
  // apart. FindUserMemory compares owner and address instead.
  if (!bOrrinListInsert(scope->pair, list, 1, 0, r)) {
    OrrinFree(scope->pair[0], scope->pair[1], r);
    return nullptr;
  }
  return r;
}

namespace {

OrrinListNode* FindUserMemory(OrrinListHead* list, ULONG owner, const void* userAddress) {
  for (OrrinListNode* n = list ? list->first : nullptr; n; n = n->next) {
    auto* r = static_cast<OrrinUserMemoryRecord*>(n->object);
    if (r->owner == owner && r->userAddress == userAddress) return n;
  }
  return nullptr;
}

}  // namespace

// Drops just the bookkeeping and leaves the user memory and the backing placement as they are.
// vOrrinReleaseProcessUserMemory is the one that also frees the memory.
void vOrrinReleaseUserMemoryRecord(const OrrinCallScope* scope, ULONG owner, void* userAddress) {
  OrrinListHead* list = scope ? pOrrinList(scope->root, kUserMemoryList) : nullptr;
  if (OrrinListNode* n = FindUserMemory(list, owner, userAddress)) {
    OrrinFree(scope->pair[0], scope->pair[1], n->object);
    bOrrinListRemove(scope->pair, list, n);
  }
}

void vOrrinReleaseProcessUserMemory(const OrrinCallScope* scope, ULONG owner) {
  OrrinListHead* list = scope ? pOrrinList(scope->root, kUserMemoryList) : nullptr;
  for (OrrinListNode* n = list ? list->first : nullptr; n;) {
    // The successor is saved first because removing the node invalidates its own link.
    OrrinListNode* next = n->next;
    auto* r = static_cast<OrrinUserMemoryRecord*>(n->object);
    if (r->owner == owner) {
      OrrinFreeUserMemory(r->userAddress);
      // A placement that outlives the record must not keep addresses of the memory just freed.
      if (r->backing) {
        r->backing->mappedAddress = nullptr;
        r->backing->rawBacking = nullptr;
      }
      OrrinFree(scope->pair[0], scope->pair[1], r);
      bOrrinListRemove(scope->pair, list, n);
    }
    n = next;
  }
}

// Cuts the record's tie to its placement but keeps the record. The later release for the process
// still frees the memory, yet no longer writes through the placement pointer.
void vOrrinDetachUserMemory(const OrrinCallScope* scope, ULONG owner, void* userAddress) {
  OrrinListHead* list = scope ? pOrrinList(scope->root, kUserMemoryList) : nullptr;
  if (OrrinListNode* n = FindUserMemory(list, owner, userAddress)) static_cast<OrrinUserMemoryRecord*>(n->object)->backing = nullptr;
}

ULONGLONG ullOrrinFirstBoundDevice(const OrrinAdapterRoot* root) {
  if (!root) return 0;
  // Slot 0 is preferred and slot 1 is used when both halves of slot 0 are zero. The second half
  // lands in the upper 32 bits: the pair 0x10, 0x2 gives 0x0000000200000010, and two empty slots
  // give 0.
  const ULONG* pair = (root->pairs[0][0] || root->pairs[0][1]) ? root->pairs[0] : root->pairs[1];
  return static_cast<ULONGLONG>(pair[1]) << 32 | pair[0];
}

// Finds the context that owns an allocation on another adapter of the link: identifier to member
// index, member root to allocation, and the owner handle to a context in that member's own list.
OrrinContext* pOrrinLinkedAllocationContext(const ULONG pair[2], ULONG adapterIdentifier, ULONG handle) {
  const OrrinAdapterRoot* root = OrrinLookupAdapter(pair[0]);
  const OrrinKessaBlock* link = root ? root->link : nullptr;
  if (!link || !link->valid) return nullptr;
  // Starts out of range, so an identifier without a match is rejected below. The count is clamped
  // because it comes from the link configuration and must not run past the identifiers array.
  ULONG member = kOrrinKessaMembers;
  const ULONG count = link->identifierCount < kOrrinKessaMembers ? link->identifierCount : kOrrinKessaMembers;
  for (ULONG i = 0; i < count; ++i) {
    if (link->identifiers[i] == adapterIdentifier) {
      member = i;
      break;
    }
  }
  // A link handle is resolved through member 0 whatever the identifier matched, so this has to
  // follow the search.
  if (handle & kAllocLinkHandle) member = 0;
  // Equality is allowed: entry 0 holds the notified value and the members occupy 1 to memberCount,
  // so a count of 2 makes index 2 valid and index 3 not.
  if (member >= kOrrinKessaMembers || member > link->memberCount) return nullptr;
  const OrrinAdapterRoot* other = link->memberRoots[member];
  const OrrinAllocation* a = pOrrinAllocationByHandle(other, handle);
  // The allocation test comes first on purpose: a null member root yields no allocation, so other
  // is not dereferenced in that case.
  if (!a || !other->directory) return nullptr;
  return static_cast<OrrinContext*>(pOrrinListFindObject(other->directory->lists[kContextList], a->owner, 0));
}
