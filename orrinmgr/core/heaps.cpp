// The default context with the adapter's own allocation, table object and reserved views; the four
// heaps; and the searches, collections and iterations over the allocation table.
#include <cstring>
#include <initializer_list>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "entries.h"

namespace {

// Sets up and tears down the default context with its helper objects, keeps four heaps, and offers
// searches over the root's allocation table. Most searches share WalkAllocations, which hands live
// records to a visitor until it answers false or the live count runs out. They usually start at
// index 1, because index 0 holds the adapter's own allocation. The default context has to exist
// before the heaps: their requests carry its handle, and bOrrinEnsureHeaps refuses without it.
// Teardown runs in the opposite direction, with the context last.
constexpr ULONG kHeapRecordBytes = 256;
// ullOrrinEvictForSpace leaves allocations in this state alone.
constexpr ULONG kSystemState = 13;

// Visits the live allocations from the first index on, until the root's live count is used up; the
// visitor answers false to stop.
template <typename Visit>
void WalkAllocations(const OrrinCallScope* scope, ULONG first, Visit visit) {
  const OrrinAdapterRoot* root = scope ? scope->root : nullptr;
  const OrrinHandleTable* table = root ? root->allocationTable : nullptr;
  if (!table) return;
  ULONG remaining = root->allocationCount;
  // Live entries below the first index are taken off the count, or the walk would search to the
  // capacity for records it has already passed. With 5 live and a start at 1, 4 remain if index 0
  // is in use.
  for (ULONG i = 0; i < first && i < table->capacity; ++i) {
    if (*static_cast<OrrinAllocation**>(pOrrinTableElement(table, i)) && remaining) --remaining;
  }
  for (ULONG i = first; remaining && i < table->capacity; ++i) {
    OrrinAllocation* a = *static_cast<OrrinAllocation**>(pOrrinTableElement(table, i));
    if (!a) continue;
    // The count is a local copy lowered before the visit, and the record is not read again
    // afterwards, so changes the visitor makes to the root's count do not move the end of the
    // walk.
    --remaining;
    if (!visit(a)) return;
  }
}

bool Skipped(const OrrinAllocation* a) { return a->stateFlags & kAllocSkipSet; }

ULONG DescriptionWord(const OrrinAllocation* a) {
  ULONG word;
  // Copying the bytes reads the first word without assuming that the description is aligned for a
  // ULONG.
  std::memcpy(&word, a->description, sizeof word);
  return word;
}

// Returns a copy, so work done under the default context leaves the caller's own context in place.
OrrinCallScope DefaultScope(const OrrinCallScope* scope) {
  OrrinCallScope s = *scope;
  s.context = scope->root->defaultContext;
  return s;
}

void ReleaseReservedView(OrrinCallScope* scope, int which) {
  OrrinDirectory* d = scope->root->directory;
  auto* view = static_cast<OrrinView*>(d->reservedViews[which]);
  if (!view) return;
  // The index is read out of the view, so it has to be given back before the view is freed.
  // Clearing the directory entry turns a second call into a no-op.
  bOrrinTableRelease(scope->pair, scope->root->viewTable, view->index);
  OrrinFree(scope->pair[0], scope->pair[1], view);
  d->reservedViews[which] = nullptr;
}

bool CreateReservedView(OrrinCallScope* scope, int which) {
  OrrinAdapterRoot* root = scope->root;
  ULONG index = 0;
  if (!bOrrinTableTake(scope->pair, root->viewTable, &index)) return false;
  auto* view = static_cast<OrrinView*>(OrrinAllocate(scope->pair[0], scope->pair[1], sizeof(OrrinView)));
  if (!view) {
    // The index was taken before the memory, so a failed allocation has to return it or the table
    // loses a slot.
    bOrrinTableRelease(scope->pair, root->viewTable, index);
    return false;
  }
  std::memset(view, 0, sizeof *view);
  // The view keeps its own index because ReleaseReservedView has only the directory pointer to
  // work from.
  view->index = index;
  *static_cast<OrrinView**>(pOrrinTableElement(root->viewTable, index)) = view;
  root->directory->reservedViews[which] = view;
  return true;
}

// The adapter's own table object is the first one made, so it holds index 0, as the adapter's own
// allocation does; index 0 is never released through the table-object release.
void ReleaseOwnTableObject(OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  auto* own = static_cast<OrrinTableObject*>(root->directory->ownTableObject);
  if (!own) return;
  // Index and type are copied out first, since the object is freed before its table index is
  // released.
  const ULONG index = own->index;
  const ULONG type = own->type;
  // Types 1 to 3 use counters 0 to 2, so type 3 lowers counter 2; other types are not counted. The
  // zero checks keep the unsigned counters from wrapping.
  if (type >= 1 && type <= 3) {
    if (root->tableObjectCounts[type - 1]) --root->tableObjectCounts[type - 1];
    OrrinContext* owner = own->owner ? pOrrinFindContext(scope->pair, own->owner) : nullptr;
    if (owner && owner->tableObjectCounts[type - 1]) --owner->tableObjectCounts[type - 1];
  }
  OrrinFree(scope->pair[0], scope->pair[1], own);
  bOrrinTableRelease(scope->pair, root->tableObjectTable, index);
  root->directory->ownTableObject = nullptr;
}

}  // namespace

// ---- the default context ----

BOOL bOrrinCreateDefaultContext(OrrinCallScope* scope, ULONG flagA, ULONG flagB) {
  OrrinAdapterRoot* root = scope->root;
  // A recorded handle means the context exists, so a repeated call creates nothing and ignores the
  // two flags.
  if (root->defaultContextHandle) return TRUE;
  const OrrinContextRequest request{sizeof(OrrinContextRequest), kContextDefault, 0};
  OrrinContext* context = pOrrinNewContext(scope, &request);
  // Bring-up goes on without a default context; calls that need it then answer 23.
  if (!context) return TRUE;
  // Recorded before the remaining objects are made. If a later step returns FALSE, the parts made
  // so far stay reachable from the root and its directory, and bOrrinDestroyDefaultContext tests
  // each for null.
  root->defaultContextHandle = context->handle;
  root->defaultContext = context;
  // A context the caller has already chosen is kept.
  if (!scope->context) scope->context = context;
  context->contextFlags |= (flagA ? kContextSecondRevision : 0) | (flagB ? kContextSecondBufferRevision : 0);
  vOrrinInstallMemOps(context);

  BYTE own[128] = {};
  // Five words fill bytes 0 to 19 of the 128-byte request; the remaining bytes stay zero.
  const ULONG ownWords[5] = {128, 0, 0x1, 0, 2};  // creation flag bit 0; word 16 = 2
  std::memcpy(own, ownWords, sizeof ownWords);
  OrrinAllocation* a = pOrrinNewAllocation(scope->pair, own, 8);
  if (!a) return FALSE;
  root->directory->ownAllocation = a;

  // Only the address of the head is passed, but the size in it covers the two trailing words as
  // well.
  struct {
    OrrinTableObjectRequest head;
    ULONG words[2];
  } object{{sizeof object, 0, 0, 1}, {100, 100}};
  root->directory->ownTableObject = pOrrinNewTableObject(scope, &object.head);
  if (!root->directory->ownTableObject) return FALSE;
  if (!CreateReservedView(scope, 0) || !CreateReservedView(scope, 1)) return FALSE;

  const ULONG f = root->adapterFlags;
  // Adapter flag 0x4 is required. With 0x8 also set, both arguments and flag 0x2 are needed too:
  // 0x4 alone gives the wide flag, 0xC does not, and 0xE does only when flagA and flagB are both
  // nonzero.
  if ((f & 0x4) && (!(f & 0x8) || (flagA && flagB && (f & 0x2)))) context->contextFlags |= kContextWide;
  return TRUE;
}

BOOL bOrrinDestroyDefaultContext(OrrinCallScope* scope) {
  OrrinAdapterRoot* root = scope->root;
  if (!root || !root->directory) return FALSE;
  // Releases run under the default context even if the caller's scope names another one.
  OrrinCallScope own = DefaultScope(scope);
  ReleaseReservedView(&own, 0);
  ReleaseReservedView(&own, 1);
  ReleaseOwnTableObject(&own);
  if (OrrinAllocation* a = root->directory->ownAllocation) {
    // The memory goes first, while the record that describes it still exists; the request below
    // then releases the record by handle.
    ulOrrinReleaseAllocationMemoryOf(&own, a, 0x2, 0);
    const OrrinReleaseRequest request{sizeof(OrrinReleaseRequest), root->defaultContextHandle, a->handle};
    ulOrrinReleaseAllocation(&own, &request);
    root->directory->ownAllocation = nullptr;
  }
  if (!root->defaultContext) return TRUE;
  // Comes last because the allocation request above names this context's handle. On failure the
  // root keeps its pointer and handle, so the teardown can be called again.
  const ULONG status = ulOrrinReleaseContext(&own, root->defaultContextHandle);
  if (status != kOrrinOk) return FALSE;
  root->defaultContext = nullptr;
  root->defaultContextHandle = 0;
  // Cleared so that the caller's scope does not go on pointing at the released context.
  scope->context = nullptr;
  return TRUE;
}

// ---- heaps ----

OrrinAllocation* pOrrinCreateHeap(OrrinCallScope* scope, ULONG mask) {
  OrrinAdapterRoot* root = scope->root;
  ULONG flags = 0x80000001u;
  // When adapter flags 0x10 and 0x4 are both present, bit 27 is set and bit 28 kept clear, which
  // turns 0x80000001 into 0x88000001.
  if ((root->adapterFlags & 0x14) == 0x14) flags = (flags & ~(1u << 28)) | (1u << 27);
  BYTE request[128] = {};
  const ULONG words[3] = {128, root->defaultContextHandle, flags};
  std::memcpy(request, words, sizeof words);
  const ULONG word80 = 2;
  std::memcpy(request + 80, &word80, sizeof word80);
  OrrinAllocation* a = pOrrinNewAllocation(scope->pair, request, 8);
  if (!a) return nullptr;
  // The mask is what pOrrinFindHeap later searches for; until it is set, this is an ordinary
  // allocation.
  a->stateFlags |= mask;
  auto* record = static_cast<ULONG*>(OrrinAllocate(scope->pair[0], scope->pair[1], kHeapRecordBytes));
  // Without its record the heap is of no use, so the allocation just made is released again under
  // the default context, whose handle the request carries.
  if (!record) {
    OrrinCallScope own = DefaultScope(scope);
    const OrrinReleaseRequest release{sizeof(OrrinReleaseRequest), root->defaultContextHandle, a->handle};
    ulOrrinReleaseAllocation(&own, &release);
    return nullptr;
  }
  std::memset(record, 0, kHeapRecordBytes);
  // The record starts with the handle of its allocation. bOrrinSwapAllocations rewrites this word
  // when contents change places.
  record[0] = a->handle;
  a->heapRecord = record;
  return a;
}

OrrinAllocation* pOrrinFindHeap(const OrrinCallScope* scope, ULONG mask) {
  OrrinAllocation* found = nullptr;
  WalkAllocations(scope, 0, [&](OrrinAllocation* a) {
    // One shared bit is enough for a match. Heaps are created with masks such as 0x201000, so a
    // search should pass only the distinguishing bit: 0x200000 is common to all four and would
    // find whichever comes first.
    if (a->stateFlags & mask) found = a;
    return found == nullptr;
  });
  return found;
}

BOOL bOrrinEnsureHeaps(OrrinCallScope* scope) {
  if (!scope || !scope->root || !scope->root->defaultContext) return FALSE;
  // Slot 0 uses heaps 0x1000 and 0x4000. Other results, including a negative slot, use 0x2000 and
  // 0x8000.
  const bool primary = OrrinScopeSlot(scope) == 0;
  const ULONG maskA = primary ? 0x1000 : 0x2000;
  const ULONG maskB = primary ? 0x4000 : 0x8000;
  OrrinAllocation* a = pOrrinFindHeap(scope, maskA);
  if (!a) {
    // If the first heap is missing, all four are created, for both slots at once. Single failures
    // are not checked here; the two searches that follow decide whether this slot has what it
    // needs.
    for (ULONG mask : {0x201000u, 0x204000u, 0x202000u, 0x208000u}) pOrrinCreateHeap(scope, mask);
    a = pOrrinFindHeap(scope, maskA);
  }
  if (!a) return FALSE;
  OrrinAllocation* b = pOrrinFindHeap(scope, maskB);
  if (!b) return FALSE;
  OrrinCallScope own = DefaultScope(scope);
  if (ulOrrinQuerySurface(&own, a) != kOrrinOk) return FALSE;
  return ulOrrinQuerySurface(&own, b) == kOrrinOk;
}

void vOrrinDestroyHeap(OrrinCallScope* scope, ULONG mask) {
  if (!scope || !scope->root) return;
  OrrinAllocation* a = pOrrinFindHeap(scope, mask);
  if (!a) return;
  // The heap record is freed while the allocation is still there to name it, and the pointer is
  // cleared before the allocation is released.
  OrrinFree(scope->pair[0], scope->pair[1], a->heapRecord);
  a->heapRecord = nullptr;
  OrrinCallScope own = DefaultScope(scope);
  const OrrinReleaseRequest request{sizeof(OrrinReleaseRequest), scope->root->defaultContextHandle, a->handle};
  ulOrrinReleaseAllocation(&own, &request);
}

// ---- searches and collections ----

OrrinAllocation* pOrrinFindBestFit(const OrrinCallScope* scope, ULONG pool, const OrrinAllocation* reference) {
  if (!reference) return nullptr;
  OrrinAllocation* best = nullptr;
  ULONGLONG bestExcess = 0x10000000;  // a candidate more than 256 MB larger is no fit
  ULONG bestAge = 0x7FFFFFFF;
  WalkAllocations(scope, 1, [&](OrrinAllocation* a) {
    // Dropping smaller allocations first also keeps the unsigned subtraction below from wrapping.
    if (a->pool != pool || Skipped(a) || a->size < reference->size) return true;
    const ULONG description = DescriptionWord(a);
    // In pool 1, a description whose low three bits are 1 and whose bits 7 to 14 are all set is
    // passed over; 0x7F81 is such a word.
    if (pool == 1 && (description & 7) == 1 && ((description >> 7) & 0xFF) == 0xFF) return true;
    const ULONGLONG excess = a->size - reference->size;
    // A candidate must be no worse in both excess and age stamp, so the result depends on table
    // order. After one with excess 16 and age 5, another with excess 8 and age 9 is refused, while
    // excess 8 and age 5 replaces it. Equal values go to the later entry.
    if (excess <= bestExcess && a->ageStamp <= bestAge) {
      best = a;
      bestExcess = excess;
      bestAge = a->ageStamp;
    }
    return true;
  });
  return best;
}

namespace {

ULONG Collect(const OrrinCallScope* scope, ULONG pool, ULONGLONG minimum, OrrinAllocation** out, ULONG maximum,
              bool placed) {
  ULONG count = 0;
  if (!out) return 0;
  WalkAllocations(scope, 1, [&](OrrinAllocation* a) {
    // Tested before the slot is written, so the output never holds more than the maximum, and a
    // maximum of 0 writes nothing.
    if (count >= maximum) return false;
    if (a->pool != pool || a->size < minimum) return true;
    // The two modes use different tests: the placed mode asks only for a placement and does not
    // look at the skip set, while the other rejects the skip set and accepts unplaced allocations.
    // Results come in table order, not by size.
    if (placed ? !(a->stateFlags & kAllocPlaced) : Skipped(a)) return true;
    out[count++] = a;
    return true;
  });
  return count;
}

}  // namespace

ULONG ulOrrinCollectBySize(const OrrinCallScope* scope, ULONG pool, ULONGLONG minimum, OrrinAllocation** out,
                           ULONG maximum) {
  return Collect(scope, pool, minimum, out, maximum, false);
}

ULONG ulOrrinCollectPlacedBySize(const OrrinCallScope* scope, ULONG pool, ULONGLONG minimum, OrrinAllocation** out,
                                 ULONG maximum) {
  return Collect(scope, pool, minimum, out, maximum, true);
}

ULONG ulOrrinCollectEvictable(const OrrinCallScope* scope, OrrinAllocation** out, ULONG maximum) {
  ULONG count = 0;
  if (!out) return 0;
  // Starts at index 0, unlike the size-based collections, so the adapter's own allocation is
  // tested as well.
  WalkAllocations(scope, 0, [&](OrrinAllocation* a) {
    if (count >= maximum) return false;
    if ((a->stateFlags & kAllocPlaced) && !Skipped(a) && a->placementIndex > 1) out[count++] = a;
    return true;
  });
  return count;
}

ULONG ulOrrinAllocationCapacity(const OrrinCallScope* scope) {
  // Counts table slots, empty ones included, so it is an upper bound for what the collecting
  // functions can return.
  return scope && scope->root && scope->root->allocationTable ? scope->root->allocationTable->capacity : 0;
}

OrrinAllocation* pOrrinFindByContent(const OrrinCallScope* scope, ULONG state, const void* bytes, ULONG length,
                                     ULONG* outCount) {
  OrrinAllocation* found = nullptr;
  ULONG count = 0;
  // Through the escape only the calling context's own allocations are counted and read, so that no
  // other context's contents can be probed.
  const bool escape = pOrrinEscapeCaller() != nullptr;
  const OrrinContext* own = scope ? scope->context : nullptr;
  // A missing or default context gives 0, and through the escape an owner of 0 matches nothing.
  const ULONG owner = own && own->kind != kContextDefault ? own->handle : 0;
  WalkAllocations(scope, 1, [&](OrrinAllocation* a) {
    if (a->state != state || (escape && (!owner || a->owner != owner))) return true;
    ++count;
    // Without bytes, the last allocation in the given state is returned; with bytes, the first
    // whose leading contents match. A length beyond the allocation's size is not compared, which
    // keeps the read inside it.
    if (!bytes) {
      found = a;
    } else if (!found && a->current.cpuAddress && length <= a->size &&
               std::memcmp(a->current.cpuAddress, bytes, length) == 0) {
      found = a;
    }
    // The walk goes on after a match so that the count covers all allocations in this state.
    return true;
  });
  if (outCount) *outCount = count;
  return found;
}

// ---- iterations ----

ULONG ulOrrinForEachAllocation(OrrinCallScope* scope, OrrinAllocationTest test, OrrinAllocationAction action,
                               ULONG stopAfterAction, OrrinAllocationAction other, ULONG stopAfterOther, void* argument,
                               ULONG user) {
  if (!scope || !scope->root || !test || !action || !scope->root->allocationTable) return kOrrinFailure;
  OrrinHandleTable* table = scope->root->allocationTable;
  ULONG status = kOrrinOk;
  WalkAllocations(scope, 1, [&](OrrinAllocation* a) {
    const bool chosen = test(table, scope, a, argument);
    // Without a second action, allocations that fail the test are passed over and leave the status
    // unchanged.
    if (!chosen && !other) return true;
    status = chosen ? action(scope, a, argument, user) : other(scope, a, argument, user);
    if (status != kOrrinOk) return false;
    // The stop flag belongs to the action that ran. Stopping this way returns kOrrinOk, while a
    // failing action ends the walk with its own status.
    return !(chosen ? stopAfterAction : stopAfterOther);
  });
  return status;
}

ULONG ulOrrinForEachView(OrrinCallScope* scope, OrrinViewTest test, OrrinViewAction action, ULONG stopAfterAction,
                         OrrinViewAction other, ULONG stopAfterOther, OrrinAllocation* allocation, void* argument,
                         ULONG user) {
  if (!scope || !scope->root || !test || !action || !allocation || !scope->root->viewTable) return kOrrinFailure;
  OrrinHandleTable* table = scope->root->viewTable;
  // The allocation's own view count limits the search. With a count of 3 and an inline view, the
  // inline one is visited first and the table scan ends after two more matches.
  ULONG remaining = allocation->viewCount;
  auto visit = [&](OrrinView* v, ULONG* status) {
    const bool chosen = test(table, scope, v, argument);
    if (!chosen && !other) return true;
    *status = chosen ? action(scope, v, argument, user) : other(scope, v, argument, user);
    if (*status != kOrrinOk) return false;
    return !(chosen ? stopAfterAction : stopAfterOther);
  };
  ULONG status = kOrrinOk;
  if (allocation->inlineView && remaining) {
    --remaining;
    if (!visit(allocation->inlineView, &status)) return status;
  }
  // Starts behind indexes 0 and 1; the two reserved views made at bring-up come first and belong
  // to the directory.
  for (ULONG i = 2; remaining && i < table->capacity; ++i) {
    OrrinView* v = *static_cast<OrrinView**>(pOrrinTableElement(table, i));
    if (!v || v->allocationHandle != allocation->handle) continue;
    --remaining;
    if (!visit(v, &status)) return status;
  }
  return status;
}

// ---- record exchange and eviction ----

ULONG bOrrinSwapAllocations(OrrinCallScope* scope, const OrrinReleaseRequest* requestA,
                            const OrrinReleaseRequest* requestB) {
  if (!scope || !scope->root || !requestA || !requestB) return kOrrinBadAllocation;
  OrrinAllocation* a = pOrrinAllocationByHandle(scope->root, requestA->handle);
  OrrinAllocation* b = pOrrinAllocationByHandle(scope->root, requestB->handle);
  if (!a || !b) return kOrrinBadAllocation;
  // The handles stay with their records while everything else changes places. Afterwards handle A
  // leads to what B described, and the other way round.
  const ULONG handleA = a->handle;
  const ULONG handleB = b->handle;
  OrrinAllocation kept;
  std::memcpy(&kept, a, sizeof kept);
  std::memcpy(a, b, sizeof *a);
  std::memcpy(b, &kept, sizeof *b);
  a->handle = handleA;
  b->handle = handleB;
  // Each record's first placement pointer names its own GPU 0 placement, and a heap record starts
  // with its allocation's handle: both moved with the contents and must name their new record.
  for (OrrinAllocation* x : {a, b}) {
    x->placements[0] = &x->gpu0;
    if (x->heapRecord) static_cast<ULONG*>(x->heapRecord)[0] = x->handle;
  }
  return kOrrinOk;
}

namespace {

// The memory manager confirms a placement by releasing it: the block's surface goes back with the
// last-use stamp, after which nothing of it is left to evict.
bool EvictPlacement(OrrinCallScope* scope, OrrinPlacement* p) {
  // A false result tells the caller to leave the placement's size out of the total and not to
  // clear its record.
  if (!p || !p->mmObject) return false;
  return ulOrrinFreeSurface(scope, p->mmObject, 1, p->lockWords[0], p->lockWords[1]) == kOrrinOk;
}

}  // namespace

ULONGLONG ullOrrinEvictForSpace(OrrinCallScope* scope, ULONGLONG target) {
  if (!scope || !scope->root) return 0;
  ULONGLONG total = 0;
  const ULONG gpus = scope->root->gpuCount > 1 ? scope->root->gpuCount : 1;
  WalkAllocations(scope, 1, [&](OrrinAllocation* a) {
    // Both low state bits must be set, and heaps, locked allocations and state 13 are left out.
    if ((a->stateFlags & 0x3) != 0x3 || (a->stateFlags & (kAllocHeap | kAllocLocked)) || a->state == kSystemState) {
      return true;
    }
    // Bits 27 and 28 of the creation flags form one field. The value 2, as in 0x10000000, means
    // one placement per GPU; other values have a single one.
    const ULONG records = ((a->creationFlags >> 27) & 3) == 2 ? gpus : 1;
    for (ULONG g = 0; g < records && g < kOrrinPlacementPointers; ++g) {
      OrrinPlacement* p = a->placements[g];
      if (!EvictPlacement(scope, p)) continue;
      // The size is added before the record is wiped, since the memset clears it too.
      total += p->size;
      std::memset(p, 0, sizeof *p);
      a->stateFlags &= ~0x12u;
      ulOrrinRecomputeState(a);
      // Checked after each eviction, so the total can pass the target: with a target of 100,
      // blocks of 60 and 70 end the walk at 130. If the table runs out first, the smaller total is
      // returned.
      if (total >= target) return false;
    }
    return true;
  });
  return total;
}
