// The allocation entries: create, describe, query, lock and unlock, open, submit, system allocations,
// the fence-status query, make-resident and the field setter.
#include <cstring>
#include <initializer_list>

#include "entries.h"
#include "orrin/transfer.h"

namespace {

constexpr ULONG kCreationAdapterOwned = 0x80000000u;
constexpr ULONG kSetInfoBlocked = 0xB0300;  // locked, on a CPU-lock path, or made resident
constexpr ULONG kOpenedState = 12;
constexpr ULONG kSystemState = 13;
constexpr ULONGLONG kPlaceNowCap = 0x2000000;

// False without a context. A marked context gets memory placed at creation and GPU addresses in
// replies, and is refused when it wants to change an allocation's info.
bool Marked(const OrrinCallScope* scope) { return scope->context && (scope->context->contextFlags & 1); }

ULONG Release(OrrinCallScope* scope, const OrrinAllocation* a) {
  const OrrinReleaseRequest request{64, scope->context ? scope->context->handle : 0, a->handle};
  return ulOrrinReleaseAllocation(scope, &request);
}

// The context named at request +4 must exist and be of kind 0, 1 or 2.
ULONG UserContextScope(ULONG hDevice, ULONG second, const void* request, OrrinCallScope* scope) {
  const ULONG handle = OrrinWord(request, 4);
  const ULONG pair[2] = {hDevice, second};
  const OrrinContext* c = handle ? pOrrinFindContext(pair, handle) : nullptr;
  if (!c || c->kind >= kContextDefault) return kOrrinBadContext;
  return ulOrrinEntryScope(hDevice, second, handle, scope);
}

// An allocation is placed at once when its size is beyond what its largest named pool takes, or near it.
bool PlaceAtOnce(const OrrinAdapterInfo* info, const BYTE* request, ULONGLONG size) {
  // The low three bits of byte 24 count the pool bytes that follow from 28 on, so at most seven
  // are read; each is checked against the table size before it is used as an index.
  const ULONG count = request[24] & 7;
  if (count == 0) return false;
  ULONGLONG largest = 0;
  for (ULONG i = 0; i < count; ++i) {
    const BYTE pool = request[28 + i];
    if (pool < kOrrinPoolRecords && info->poolFigures2[pool] > largest) largest = info->poolFigures2[pool];
  }
  if (size > largest) return true;
  // The limit is 65 percent of the largest figure, itself capped at 32 MiB: with a 64 MiB pool, 21
  // MiB is placed at once and 20 MiB is not, as 2080 lies between 2000 and 2100. If none of the
  // named pools has a figure, largest stays 0 and every size qualifies.
  const ULONGLONG cap = largest < kPlaceNowCap ? largest : kPlaceNowCap;
  return size * 100 >= cap * 65;
}

ULONGLONG RequestSize(const OrrinCallScope* scope, const BYTE* request, ULONG narrowOffset, ULONG wideOffset) {
  if (bOrrinWideContext(scope)) {
    ULONGLONG v;
    std::memcpy(&v, request + wideOffset, sizeof v);
    return v;
  }
  return OrrinWord(request, narrowOffset);
}

// Folds the state into the class a query reports. An opened allocation (12) has its own class 8,
// while a system one (13) and a newly created one (8) fall to the default 1.
ULONG Class(ULONG state) {
  switch (state) {
    case 1: case 5: return 2;
    case 3: case 7: return 3;
    case 2: case 4: case 6: return 6;
    case 9: return 4;
    case 10: return 5;
    case 11: return 7;
    case 12: return 8;
    default: return 1;
  }
}

// The common opening of entries that name an allocation at request +8: its handle, the scope of the
// request's context and the allocation.
ULONG NamedAllocation(ULONG hDevice, ULONG second, const void* request, ULONG requestMinimum, const void* reply,
                      ULONG replyMinimum, OrrinCallScope* scope, OrrinAllocation** a) {
  // The checks come before the first read of the request, and the scope before the lookup, since
  // the allocation is sought in it. On success missing is still kOrrinOk and *a is set; on any
  // other result the caller must not use *a.
  const ULONG checks = ulOrrinEntryChecks(hDevice, second, request, requestMinimum, reply, replyMinimum);
  if (checks != kOrrinOk) return checks;
  const ULONG handle = OrrinWord(request, 8);
  if ((handle & kHandleIndexMask) == 0) return kOrrinBadAllocation;
  const ULONG status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 4), scope);
  if (status != kOrrinOk) return status;
  ULONG missing = kOrrinOk;
  *a = pOrrinEntryAllocation(scope, handle, &missing);
  return missing;
}

// Bit 17 of the request's dword at +24. Set, neither contents nor views follow the allocation to
// its new memory; clear, the views do, and the contents too unless the new size is smaller.
constexpr ULONG kSetInfoKeep = 1u << 17;
// State bits that FreshRecord carries over when it resets a record.
constexpr ULONG kHeapMasks = 0xF000;  // description word +24: leave contents and views behind

// The bit of pool type t (1-8) in the creation flags.
ULONG PoolBit(ULONG pool) { return pool >= 1 && pool <= 8 ? 1u << (pool - 1) : 0; }

// What a set-info request stores in the allocation record: flags, size, both creation words and the
// description with the placement list it carries.
void TakeSetInfo(OrrinAllocation* a, ULONG flags, const BYTE* request, ULONGLONG size) {
  a->creationFlags = flags;
  a->size = size;
  // Set-info requests hold these two words four bytes later than creation requests do: +20 and +92
  // against +16 and +88.
  a->creationWordA = OrrinWord(request, 20);
  a->creationWordB = OrrinWord(request, 92);
  std::memcpy(a->description, request + 24, sizeof a->description);
  if (OrrinWord(request, 24)) a->stateFlags |= kAllocDescription;
  // Runs last because it takes the list out of the description copied just above.
  vOrrinTakePlacementList(a);
}

// A placed allocation keeps its placement when the new request asks for nothing it does not already
// have: the same size, a description class that is none or its own, and a pool it may stay in.
bool FitsPlacement(const OrrinAllocation* a, ULONG flags, const BYTE* request, ULONGLONG size) {
  const ULONG newClass = OrrinWord(request, 24) & 7;
  ULONG oldWord;
  std::memcpy(&oldWord, a->description, sizeof oldWord);
  // A pool outside 1 to 8 has no bit, so such an allocation never fits and is placed anew.
  return size == a->size && (newClass == 0 || newClass == (oldWord & 7)) && (flags & PoolBit(a->pool));
}

// Set-info that the current placement cannot take: a new allocation is placed, the contents copied,
// and the two records exchanged so that the old handle names the new memory.
ULONG ReplacePlacement(OrrinCallScope* scope, OrrinAllocation* a, ULONG flags, const BYTE* request, ULONGLONG size,
                       const OrrinReply& reply) {
  // The creation request's layout: flags +8, size +12 (+96 wide), word A +16, description +24, word B +88.
  BYTE create[128] = {};
  std::memcpy(create, request, 8);
  std::memcpy(create + 8, &flags, 4);
  const ULONG narrow = static_cast<ULONG>(size);
  std::memcpy(create + 12, &narrow, 4);
  std::memcpy(create + 16, request + 20, 4);
  std::memcpy(create + 24, request + 24, 48);
  std::memcpy(create + 88, request + 92, 4);
  std::memcpy(create + 96, &size, 8);
  // The old handle is the answer whatever follows: on success it names the new memory, after an
  // early failure it still names the old.
  reply.Put(4, a->handle);
  OrrinAllocation* b = pOrrinNewAllocation(scope->pair, create, 8);
  if (!b) return kOrrinCreateFailed;
  if (ulOrrinPlaceAllocation(scope, b) != kOrrinOk) {
    Release(scope, b);
    return kOrrinCreateFailed;
  }
  const bool keep = OrrinWord(request, 24) & kSetInfoKeep;
  const bool smaller = size < a->size;
  const bool copyContents = !smaller && !keep;
  // Up to the end of this copy nothing is taken from the old allocation, so each failure so far
  // only has to undo the new one.
  if (copyContents) {
    const OrrinTransferRequest copy{scope, 1, 0, a, nullptr, b};
    if (ulOrrinTransferRoute(&copy) != kOrrinOk) {
      ulOrrinReleaseMemory(scope, b);
      Release(scope, b);
      return kOrrinFailure;
    }
  }
  if (a->stateFlags & kAllocBackingCopy) {
    // New backing copies may fail without failing the call; b then simply lacks kAllocBackingCopy.
    // The old ones are read first and freed afterwards, in either case.
    if (ulOrrinAllocGpuCopies(scope, size, b->creationWordA, b, 0) == kOrrinOk) {
      if (copyContents) vOrrinCopyGpuCopies(scope, b, a, static_cast<ULONG>(a->size));
      b->stateFlags |= kAllocBackingCopy;
    }
    if (ulOrrinFreeGpuCopies(scope, a, 0) == kOrrinOk) a->stateFlags &= ~kAllocBackingCopy;
  }
  ulOrrinReleaseMemory(scope, a);
  b->stateFlags |= 0x9;
  ulOrrinRecomputeState(b);
  // Taken before the exchange, because afterwards each handle names the other record.
  const ULONG handleA = a->handle, handleB = b->handle;
  if (!keep) {
    // The views go with the new memory; the exchange below brings them back under the old handle.
    b->inlineView = a->inlineView;
    b->viewCount = a->viewCount;
    a->inlineView = nullptr;
    a->viewCount = 0;
  } else {
    // Left behind: they leave with the old memory's record.
    OrrinHandleTable* views = scope->root->viewTable;
    // Table views start at index 2, as view 1 is the inline one that the record holds itself. They
    // are pointed at handleB, which after the exchange names the old memory, so they go when that
    // is released.
    for (ULONG i = 2; views && i < views->capacity; ++i) {
      auto** v = static_cast<OrrinView**>(pOrrinTableElement(views, i));
      if (*v && (*v)->allocationHandle == handleA) (*v)->allocationHandle = handleB;
    }
  }
  const OrrinReleaseRequest first{64, a->owner, handleA}, second{64, b->owner, handleB};
  bOrrinSwapAllocations(scope, &first, &second);
  // Looked up again by handle: after the exchange handleB leads to the old memory's record, which
  // is the one to drop.
  Release(scope, pOrrinAllocationByHandle(scope->root, handleB));
  return kOrrinOk;
}

// Set-info of an allocation that has only a backing copy, to another size: a fresh record under the same
// handle, owner and per-GPU placement records, whose backing copy of the new size takes the contents.
// The new copy is made first, so that a failure (13) leaves the allocation as it was.
ULONG FreshRecord(OrrinCallScope* scope, OrrinAllocation* a, ULONG flags, const BYTE* request, ULONGLONG size,
                  const OrrinReply& reply) {
  const bool keep = OrrinWord(request, 24) & kSetInfoKeep;
  // Value 2 in bits 27 and 28 asks for one copy per GPU; otherwise, or when the GPU count is not
  // set, there is one.
  const ULONG gpus = ((a->creationFlags >> 27) & 3) == 2 && scope->root->gpuCount ? scope->root->gpuCount : 1;
  const ULONG copies = gpus < kOrrinPlacementPointers ? gpus : kOrrinPlacementPointers;
  const bool backed = a->placements[0] && a->placements[0]->cpuAddress;
  const ULONG user = backed && a->placements[0]->rawBacking != nullptr;
  OrrinPlacement fresh[kOrrinPlacementPointers] = {};
  if (backed) {
    for (ULONG g = 0; g < copies; ++g) {
      if (!a->placements[g]) continue;
      if (ulOrrinAllocBackingBlock(scope, size, a->creationWordA, &fresh[g], user) == kOrrinOk) continue;
      // Gives back the blocks made for the GPUs before g; entries skipped because they had no
      // placement record are still empty and are passed over.
      for (ULONG k = 0; k < g; ++k) {
        if (fresh[k].cpuAddress || fresh[k].mmObject) ulOrrinFreeBackingBlock(scope, &fresh[k], user);
      }
      return kOrrinNoMemory;
    }
    for (ULONG g = 0; g < copies; ++g) {
      const OrrinPlacement* from = a->placements[g];
      // Contents follow only when the new size is not smaller, so a->size bytes fit in the new
      // block.
      if (size >= a->size && !keep && from && from->cpuAddress && fresh[g].cpuAddress) {
        std::memcpy(fresh[g].cpuAddress, from->cpuAddress, static_cast<size_t>(a->size));
      }
    }
  }
  if (keep) {
    // Left behind: the old views go with the old record.
    OrrinHandleTable* views = scope->root->viewTable;
    for (ULONG i = 2; views && i < views->capacity; ++i) {
      auto** v = static_cast<OrrinView**>(pOrrinTableElement(views, i));
      const OrrinViewRequest drop{12, i, a->handle};
      if (*v && (*v)->allocationHandle == a->handle) bOrrinDestroyView(scope, &drop);
    }
    const OrrinViewRequest inlineView{12, 1, a->handle};
    if (a->inlineView) bOrrinDestroyView(scope, &inlineView);
  }
  OrrinPlacement old[kOrrinPlacementPointers] = {};
  // A snapshot, because gpu0 lies inside the record and is wiped by the reset below, while its old
  // block still has to be freed.
  for (ULONG g = 0; g < copies; ++g) {
    if (a->placements[g]) old[g] = *a->placements[g];
  }
  const OrrinAllocation kept = *a;
  *a = OrrinAllocation{};
  a->handle = kept.handle;
  a->owner = kept.owner;
  // Only the listed bits survive the reset; whatever else the old flags held is gone unless
  // TakeSetInfo or the end of this function sets it again.
  a->stateFlags = kept.stateFlags & (kAllocAdapterOwned | kAllocHeap | kHeapMasks | kAllocSystemKind1);
  a->useCount = kept.useCount;
  a->inlineView = kept.inlineView;
  a->viewCount = kept.viewCount;
  a->heapRecord = kept.heapRecord;
  a->gpuAddresses = kept.gpuAddresses;
  std::memcpy(a->placements, kept.placements, sizeof a->placements);
  a->placements[0] = &a->gpu0;
  TakeSetInfo(a, flags, request, size);
  a->state = 8;
  reply.Put(4, a->handle);
  if (!backed) return kOrrinFailure;
  for (ULONG g = 0; g < copies; ++g) {
    if (!a->placements[g]) continue;
    *a->placements[g] = fresh[g];
    // The old block is freed only after the new one is in the record, with the same user flag the
    // new one was made with.
    if (old[g].cpuAddress || old[g].mmObject) ulOrrinFreeBackingBlock(scope, &old[g], user);
  }
  a->stateFlags |= 0x12;
  ulOrrinRecomputeState(a);
  return kOrrinOk;
}
}  // namespace

extern "C" ULONG APIENTRY ulOrrinCreateAllocation(ULONG hDevice, ULONG second, void* requestPointer,
                                                   void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, requestPointer, 128, replyPointer, 64);
  if (status != kOrrinOk) return status;
  OrrinCallScope scope{};
  status = UserContextScope(hDevice, second, requestPointer, &scope);
  if (status != kOrrinOk) return status;
  BYTE request[128];
  std::memcpy(request, requestPointer, sizeof request);
  ULONG flags = OrrinWord(request, 8);
  // Bit 31 asks for adapter ownership, which a caller coming through the escape is refused.
  if (pOrrinEscapeCaller() && (flags & kCreationAdapterOwned)) return kOrrinContextRefused;
  ULONG usable = 0;
  if (ulOrrinAllowedPools(&scope, 0, &flags, &usable) != kOrrinOk) return kOrrinFailure;
  if (!usable) return kOrrinNoMemory;
  // The trimmed pools go back into the copied request, because that copy is what
  // pOrrinNewAllocation is given.
  std::memcpy(request + 8, &flags, sizeof flags);
  if (!scope.root->info) return kOrrinFailure;
  const bool atOnce = PlaceAtOnce(scope.root->info, request, RequestSize(&scope, request, 12, 96));
  const OrrinReply reply(replyPointer);
  OrrinAllocation* a = pOrrinNewAllocation(scope.pair, request, 8);
  if (!a) {
    reply.Put(4, 0);
    return kOrrinCreateFailed;
  }
  reply.Put(4, a->handle);
  reply.Put(8, 0);
  const ULONG description = OrrinWord(request, 24);
  // Class 1 with 0xFF in bits 7 to 14, as in 0x7F81: such a description is placed at once as well.
  const bool pinnedClass = (description & 7) == 1 && ((description >> 7) & 0xFF) == 0xFF;
  // Placement is put off unless one of three reasons holds: a marked context, a size near the
  // pool's limit or the case above. The client then gets a handle with no memory placed behind it,
  // and a later call such as ulOrrinMakeResident places it.
  if (!Marked(&scope) && !atOnce && !pinnedClass) return kOrrinOk;
  if (ulOrrinPlaceAllocation(&scope, a) != kOrrinOk) {
    Release(&scope, a);
    // Overwrites the handle already stored in the reply, since the allocation has just been
    // released.
    reply.Put(4, 0);
    return kOrrinCreateFailed;
  }
  if (Marked(&scope)) {
    vOrrinReplyGpuAddress(&scope, reply, a, 12, 64);
    reply.Put(16, a->pool);
  }
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinSetAllocationInfo(ULONG hDevice, ULONG second, void* requestPointer,
                                                    void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, requestPointer, 128, replyPointer, 64);
  if (status != kOrrinOk) return status;
  const auto* request = static_cast<const BYTE*>(requestPointer);
  if (OrrinWord(request, 4) == 0) return kOrrinBadContext;
  if ((OrrinWord(request, 8) & kHandleIndexMask) == 0) return kOrrinBadAllocation;
  OrrinCallScope scope{};
  OrrinAllocation* a = nullptr;
  ULONG flags = OrrinWord(request, 12);
  status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 4), &scope);
  if (status != kOrrinOk) return status;
  ULONG usable = 0;
  if (ulOrrinAllowedPools(&scope, 0, &flags, &usable) != kOrrinOk) return kOrrinFailure;
  if (!usable) return kOrrinNoMemory;
  a = pOrrinEntryAllocation(&scope, OrrinWord(request, 8), &status);
  if (!a) return status;
  if (a->stateFlags & kSetInfoBlocked) return kOrrinWrongKind;
  if (Marked(&scope)) return kOrrinContextRefused;
  const ULONGLONG size = RequestSize(&scope, request, 16, 96);
  // Three cases in this order: a placed allocation whose placement no longer suits moves to new
  // memory; one with any of state bits 0 to 2 and another size gets a fresh record; everything
  // else only takes the new values in place.
  if ((a->stateFlags & kAllocPlaced) && !FitsPlacement(a, flags, request, size)) {
    return ReplacePlacement(&scope, a, flags, request, size, OrrinReply(replyPointer));
  }
  if ((a->stateFlags & 7) && size != a->size) {
    return FreshRecord(&scope, a, flags, request, size, OrrinReply(replyPointer));
  }
  TakeSetInfo(a, flags, request, size);
  OrrinReply(replyPointer).Put(4, a->handle);
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinDestroyAllocation(ULONG hDevice, ULONG second, void* request, void*) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, nullptr, 0);
  if (status != kOrrinOk) return status;
  if ((OrrinWord(request, 8) & kHandleIndexMask) == 0) return kOrrinBadAllocation;
  OrrinCallScope scope{};
  status = UserContextScope(hDevice, second, request, &scope);
  if (status != kOrrinOk) return status;
  OrrinAllocation* a = pOrrinEntryAllocation(&scope, OrrinWord(request, 8), &status);
  if (!a) return status;
  // The memory goes first and the record after it. A failure other than kOrrinWaitFailed does not
  // stop the record from being released.
  status = ulOrrinReleaseAllocationMemory(scope.pair, static_cast<const BYTE*>(request), nullptr);
  // A last use still running keeps the allocation, so that the client can ask again.
  if (status == kOrrinWaitFailed) return status;
  return Release(&scope, a);
}

extern "C" ULONG APIENTRY ulOrrinQueryAllocation(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  OrrinCallScope scope{};
  OrrinAllocation* a = nullptr;
  ULONG status = NamedAllocation(hDevice, second, request, 64, replyPointer, 64, &scope, &a);
  if (status != kOrrinOk) return status;
  // Refreshed before the state is read, so that the class in the reply does not rest on work that
  // has already finished.
  vOrrinRefreshBusy(&scope, a);
  const OrrinReply reply(replyPointer);
  reply.Put(4, a->handle);
  reply.Put(8, Class(a->state));
  reply.Put(12, a->pool);
  reply.Put(16, 0);
  // Wide contexts get the full size at +136, narrow ones its low 32 bits at +20. An unmarked
  // context gets 0 for the address instead of an error.
  if (bOrrinWideContext(&scope)) {
    reply.Put64(136, a->size);
    if (Marked(&scope)) {
      vOrrinReplyGpuAddress(&scope, reply, a, 24, 64);
    } else {
      reply.Put64(64, 0);
    }
  } else {
    reply.Put(20, static_cast<ULONG>(a->size));
    reply.Put(24, Marked(&scope) ? static_cast<ULONG>(a->current.gpuAddress) : 0);
  }
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinLockAllocation(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  OrrinCallScope scope{};
  OrrinAllocation* a = nullptr;
  ULONG status = NamedAllocation(hDevice, second, request, 128, replyPointer, 64, &scope, &a);
  if (status != kOrrinOk) return status;
  vOrrinRefreshBusy(&scope, a);
  const OrrinReply reply(replyPointer);
  return ulOrrinLockPath(&scope, static_cast<const BYTE*>(request), reply.bytes, reply.size, a);
}

extern "C" ULONG APIENTRY ulOrrinUnlockAllocation(ULONG hDevice, ULONG second, void* request, void*) {
  // NamedAllocation repeats these checks, but they are needed here first: the word at +12 is read
  // before it runs, and a zero there is reported as kOrrinMissing ahead of any error from the
  // scope or the lookup.
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 72, nullptr, 0);
  if (status != kOrrinOk) return status;
  if ((OrrinWord(request, 8) & kHandleIndexMask) == 0) return kOrrinBadAllocation;
  if (OrrinWord(request, 12) == 0) return kOrrinMissing;
  OrrinCallScope scope{};
  OrrinAllocation* a = nullptr;
  status = NamedAllocation(hDevice, second, request, 72, nullptr, 0, &scope, &a);
  if (status != kOrrinOk) return status;
  if (a->viewCount == 0) return kOrrinNoViews;
  vOrrinRefreshBusy(&scope, a);
  return ulOrrinUnlockPath(&scope, static_cast<const BYTE*>(request), a);
}

extern "C" ULONG APIENTRY ulOrrinOpenAllocation(ULONG hDevice, ULONG second, void* requestPointer,
                                                 void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, requestPointer, 64, replyPointer, 64);
  if (status != kOrrinOk) return status;
  const auto* request = static_cast<const BYTE*>(requestPointer);
  const ULONG object = OrrinWord(request, 8);
  if (object == 0 && OrrinWord(request, 12) == 0) return kOrrinNothingToOpen;
  OrrinCallScope scope{};
  status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 4), &scope);
  if (status != kOrrinOk) return status;
  const ULONGLONG size = RequestSize(&scope, request, 16, 24);
  // The address to open is the caller's own memory.
  if (pOrrinEscapeCaller() && !bOrrinCallerRange(reinterpret_cast<const void*>(object), static_cast<ULONG>(size))) {
    return kOrrinNullRequest;
  }
  BYTE create[128] = {};
  // A creation request built by hand: its own size, the context, no flags, and the allocation's
  // size in both forms, the low 32 bits at +12 and all of it at +96.
  const ULONG words[4] = {128, OrrinWord(request, 4), 0, static_cast<ULONG>(size)};
  std::memcpy(create, words, sizeof words);
  std::memcpy(create + 96, &size, sizeof size);
  const OrrinReply reply(replyPointer);
  OrrinAllocation* a = pOrrinNewAllocation(scope.pair, create, kOpenedState);
  if (!a) {
    reply.Put(4, 0);
    return kOrrinCreateFailed;
  }
  a->stateFlags |= 0x112;
  a->gpu0.mappedAddress = reinterpret_cast<void*>(object);
  reply.Put(4, a->handle);
  reply.Put(8, 0);
  if (OrrinWord(request, 20) & 1) {
    // No memory-manager operation takes an opened object with an access kind (the kinds have no
    // operation number or record to travel in), so the mapping is refused rather than faked.
    Release(&scope, a);
    reply.Put(4, 0);
    return kOrrinFailure;
  }
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinSubmitCommands(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  OrrinCallScope scope{};
  OrrinAllocation* a = nullptr;
  ULONG status = NamedAllocation(hDevice, second, request, 64, replyPointer, 72, &scope, &a);
  if (status != kOrrinOk) return status;
  const OrrinReply reply(replyPointer);
  return ulOrrinSubmitBody(&scope, static_cast<const BYTE*>(request), reply.bytes, reply.size, a);
}

extern "C" ULONG APIENTRY ulOrrinCreateSystemAllocation(ULONG hDevice, ULONG second, void* requestPointer,
                                                         void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, requestPointer, 64, replyPointer, 64);
  if (status != kOrrinOk) return status;
  const auto* request = static_cast<const BYTE*>(requestPointer);
  const ULONG owner = OrrinWord(request, 4);
  if (owner == 0) return kOrrinBadContext;
  OrrinCallScope scope{};
  status = ulOrrinEntryScope(hDevice, second, owner, &scope);
  if (status != kOrrinOk) return status;
  // Both are read before the context is replaced below: from there on scope.context may be the
  // device's own and no longer the owner's.
  const bool kind1 = scope.context->kind == 1;
  const bool ownerMarked = Marked(&scope);
  const ULONG flags = OrrinWord(request, 8);
  const ULONG size = OrrinWord(request, 16);
  const OrrinReply reply(replyPointer);
  // One way out for failures: it releases the record if there is one and zeroes three reply words,
  // so the client is not left with a handle or address that is gone.
  auto fail = [&](OrrinAllocation* a, ULONG code) {
    if (a) Release(&scope, a);
    for (ULONG offset : {4u, 8u, 12u}) reply.Put(offset, 0);
    return code;
  };
  BYTE create[128] = {};
  const ULONG words[4] = {128, owner, 0, size};
  std::memcpy(create, words, sizeof words);
  const ULONGLONG wide = size;
  std::memcpy(create + 96, &wide, sizeof wide);
  OrrinAllocation* a = pOrrinNewAllocation(scope.pair, create, kSystemState);
  if (!a) return fail(nullptr, kOrrinCreateFailed);
  if (kind1) {
    a->stateFlags |= kAllocSystemKind1;
    OrrinCallScope own{};
    if (bOrrinLookupDevice(hDevice, second, 0, &own) == kOrrinOk) scope.context = own.context;
  }
  a->commandBufferKind = OrrinWord(request, 24);
  void* address = nullptr;
  // Two sources for the memory: a backing block of its own when there is no submission or flag 0x2
  // asks for it, otherwise a command buffer. Flag bit 0 decides in both whether the client gets a
  // user address or a kernel one.
  if (!scope.root->submission || (flags & 0x2)) {
    status = ulOrrinAllocBackingBlock(&scope, size, OrrinWord(request, 12), &a->current, flags & 1);
    if (status != kOrrinOk) return fail(a, status);
    a->current.flags |= 0x20;
    address = (flags & 1) ? a->current.mappedAddress : a->current.cpuAddress;
  } else {
    status = ulOrrinGetCommandBuffer(&scope, size, (flags & 1) ? 0 : 1, a->commandBufferKind, &address, a);
    if (status != kOrrinOk) return fail(a, status);
    // Without a staging block as large, such a buffer could not be sent in pieces (19 then).
    if (!ownerMarked) ulOrrinGrowStagingBlock(&scope, size);
  }
  // The client's patch list: a user block of the size asked at +20 in the first placement record.
  const ULONG* options = pOrrinSubmissionFlags(scope.root);
  const ULONG listBytes = OrrinWord(request, 20);
  // The list exists only if bit 0x4 of the submission flags is set and a size was asked for;
  // otherwise the reply at +24 is not written.
  if (options && (options[0] & 0x4) && listBytes) {
    if (ulOrrinAllocBackingBlock(&scope, listBytes, 0, &a->gpu0, 1) != kOrrinOk) return fail(a, kOrrinNoMemory);
    a->stateFlags |= kAllocBackingCopy;
    a->current.flags |= 0x8;
    reply.Put(24, reinterpret_cast<ULONG>(a->gpu0.mappedAddress));
  }
  if (flags & 1) {
    a->current.flags |= kBlockUserAddress;
    reply.Put(8, reinterpret_cast<ULONG>(address));
  } else {
    reply.PutKernelAddress(8, address);
  }
  reply.Put(4, a->handle);
  reply.Put(12, 0);
  reply.Put(16, 0);
  a->current.flags |= 0x4;
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinLookupMapping(ULONG hDevice, ULONG second, void* requestPointer, void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, requestPointer, 72, replyPointer, 64);
  if (status != kOrrinOk) return status;
  const auto* request = static_cast<const BYTE*>(requestPointer);
  if (OrrinWord(request, 4) == 0) return kOrrinBadContext;
  OrrinCallScope scope{};
  status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 4), &scope);
  if (status != kOrrinOk) return status;
  const OrrinReply reply(replyPointer);
  const ULONG flags = OrrinWord(request, 24);
  // Flag 0x4 asks only for the backlog, returned at +12; no allocation or ring slot is looked at.
  if (flags & 0x4) {
    reply.Put(12, ulOrrinHistoryBacklog(&scope));
    return kOrrinOk;
  }
  ULONG kind = OrrinWord(request, 28);
  // With flag 0x8 the kind comes from the request and no allocation is involved, which is also why
  // the slot's handle is not compared below.
  if (!(flags & 0x8)) {
    const OrrinAllocation* a = pOrrinEntryAllocation(&scope, OrrinWord(request, 8), &status);
    if (!a) return status;
    kind = a->commandBufferKind;
  }
  OrrinRingSlot* slot = pOrrinRingSlot(&scope, kind == 0 ? 0 : 1, OrrinWord(request, 16));
  if (!slot) {
    reply.Put(4, 1);
    return kOrrinOk;
  }
  // A finished slot and one whose generation differs from the request's both answer 2. This stands
  // before the handle test, so a slot since given to another allocation reports completion and not
  // a bad handle.
  if ((slot->flags & 0x4) || slot->generation != OrrinWord(request, 20)) {
    reply.Put(4, 2);
    return kOrrinOk;
  }
  if (!(flags & 0x8) && slot->allocationHandle != OrrinWord(request, 8)) return kOrrinBadAllocation;
  const ULONG mode = flags & 3;
  const ULONG queryFlags = mode == 1 || mode == 2 ? 3 : 2;
  ULONG reached = 0;
  if (kind == 0) {
    reached = ulOrrinFenceControl(&scope, queryFlags, slot->stamp) == kOrrinOk;
  } else if (ulOrrinEngineFenceQuery(&scope, slot->stamp, queryFlags, kind, &reached) != kOrrinOk) {
    return kOrrinFailure;
  }
  if (!reached) {
    // The reply at +4 is 1 for no slot, 2 for reached, and otherwise 4 in mode 2 and 3 in the
    // rest.
    reply.Put(4, mode == 2 ? 4 : 3);
    return kOrrinOk;
  }
  reply.Put(4, 2);
  // Remembered in the slot, so the next query for it answers without asking the fence again.
  slot->flags |= 0x4;
  return kOrrinOk;
}

extern "C" ULONG APIENTRY ulOrrinMakeResident(ULONG hDevice, ULONG second, void* request, void* replyPointer) {
  ULONG status = ulOrrinEntryChecks(hDevice, second, request, 64, replyPointer, 64);
  if (status != kOrrinOk) return status;
  const ULONG handle = OrrinWord(request, 8);
  if ((handle & kHandleIndexMask) == 0) return kOrrinBadAllocation;
  OrrinCallScope scope{};
  status = ulOrrinEntryScope(hDevice, second, OrrinWord(request, 4), &scope);
  if (status != kOrrinOk) return status;
  // An empty element is a failure of its own here, not a bad handle.
  if (!pOrrinAllocationByHandle(scope.root, handle)) return kOrrinFailure;
  OrrinAllocation* a = pOrrinEntryAllocation(&scope, handle, &status);
  if (!a) return status;
  if (!(a->stateFlags & kAllocPlaced)) {
    status = ulOrrinPlaceAllocation(&scope, a);
    if (status != kOrrinOk) return status;
  }
  a->stateFlags |= kAllocResident;
  const OrrinReply reply(replyPointer);
  const ULONG mode = OrrinWord(request, 12);
  reply.Put(4, 0);
  reply.Put(8, a->pool);
  vOrrinReplyGpuAddress(&scope, reply, a, 12, 64);
  // Bits 2 and 3 of mode pick the addresses: 0 gives the kernel address, 1 the mapped one, 2 and 3
  // both.
  if (((mode >> 2) & 3) != 1) {
    reply.PutKernelAddress(16, a->current.cpuAddress);
    reply.Put(20, 0);
  }
  status = kOrrinOk;
  if ((mode >> 2) & 3) {
    // The mapping is made once and reused by later calls. If it fails, the error is returned at
    // the end, but the allocation stays placed and marked resident.
    if (!(a->stateFlags & kAllocMapping)) {
      void* mapped = nullptr;
      status = ulOrrinLockSurface(&scope, 0, 0, a->current.mmObject, &mapped);
      if (status == kOrrinOk) {
        a->current.mappedAddress = mapped;
        a->stateFlags |= kAllocMapping;
      }
    }
    reply.Put(24, reinterpret_cast<ULONG>(a->current.mappedAddress));
    reply.Put(28, 0);
  }
  // Set or cleared on each call from bit 4 of mode, so the last call decides.
  a->secondFlags = (a->secondFlags & ~0x200u) | ((mode & 0x10) ? 0x200 : 0);
  reply.Put(32, a->current.mmObject);
  return status;
}

extern "C" ULONG APIENTRY ulOrrinSetAllocationField(ULONG hDevice, ULONG second, void* request, void*) {
  OrrinCallScope scope{};
  OrrinAllocation* a = nullptr;
  ULONG status = NamedAllocation(hDevice, second, request, 64, nullptr, 0, &scope, &a);
  if (status != kOrrinOk) return status;
  a->fieldValue = OrrinWord(request, 12);
  ULONG description;
  std::memcpy(&description, a->description, sizeof description);
  // The full word stays in fieldValue, while its low byte also replaces bits 7 to 14 of the first
  // description dword, the field ulOrrinCreateAllocation compares with 0xFF: a value of 0x12 is
  // stored there as 0x900.
  description = (description & ~(0xFFu << 7)) | (a->fieldValue & 0xFF) << 7;
  std::memcpy(a->description, &description, sizeof description);
  return kOrrinOk;
}
