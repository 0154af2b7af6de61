// Display events: registration with the display driver, the callback, the 32-slot event table and the
// handlers registered at bring-up (work queue and residency).
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// Carries display events from the driver to subscribed handlers. A request naming
// vOrrinDisplayEventCallback goes out through an escape; when the callback runs, it translates the
// record's flags into internal bits, looks up a call scope from the device handle, refreshes pools
// and heaps, and walks the root's event table. Two handlers reset and stop the work queue. The
// residency handler copies allocation contents out on one bit and back on its partner, with a
// pending word telling which half comes next. A restore acts only on allocations still marked as
// pending.
bool SamePair(const ULONG a[2], const ULONG b[2]) { return a[0] == b[0] && a[1] == b[1]; }

struct EventBody {
  ULONG size;  // 64
  ULONG kind;  // 2
  ULONG zero;
  void* callback;
  ULONG zero2;
  void* stateA;
  ULONG mask;
  void* stateB;
  ULONG hDevice;
  ULONG rest[7];
};
// The offsets hold only with 4-byte pointers: three ULONGs put callback at 12, and stateB lands at
// 28. With 8-byte pointers the callback would be aligned to 16 and the build would stop here.
static_assert(sizeof(EventBody) == 64 && offsetof(EventBody, callback) == 12 && offsetof(EventBody, stateB) == 28);
static_assert(offsetof(EventBody, hDevice) == 32);

BOOL SendEventRequest(const OrrinCallScope* scope, ULONG subCode) {
  const int slot = OrrinScopeSlot(scope);
  if (slot < 0) return FALSE;
  OrrinAdapterRoot* root = scope->root;
  auto* a = static_cast<ULONG*>(root->eventStateA[slot]);
  auto* b = static_cast<ULONG*>(root->eventStateB[slot]);
  if (!a || !b) return FALSE;
  // Both state blocks carry their own size in the first word, written anew before each request.
  // Registration and removal send the same body and differ only in the sub-code.
  a[0] = b[0] = kOrrinStateBlockBytes;
  EventBody body{64, 2, 0, reinterpret_cast<void*>(&vOrrinDisplayEventCallback), 0, a, kEventMask, b, scope->pair[0],
                 {}};
  return ulOrrinSendEscape(scope, subCode, &body, sizeof body, nullptr, 0);
}

ULONG* PendingWord(const OrrinCallScope* scope) {
  OrrinEventTable* t = scope->root ? scope->root->eventTable : nullptr;
  if (!t) return nullptr;
  // A pair that is not pairs[0] falls to the second word, including one that matches no known
  // device.
  return SamePair(scope->pair, scope->root->pairs[0]) ? &t->pending[0] : &t->pending[1];
}

}  // namespace

BOOL bOrrinRegisterDisplayEvents(const OrrinCallScope* scope) { return SendEventRequest(scope, kSubEventRegister); }

void vOrrinUnregisterDisplayEvents(const OrrinCallScope* scope) { SendEventRequest(scope, kSubEventUnregister); }

ULONG bOrrinRegisterEventHandler(const OrrinCallScope* scope, ULONG flags, ULONG mask, OrrinEventHandler handler) {
  OrrinEventTable* t = scope && scope->root ? scope->root->eventTable : nullptr;
  // A zero mask is what marks a slot as free, so registering with one would leave the entry
  // looking empty.
  if (!t || !handler || mask == 0) return kOrrinFailure;
  OrrinEventSlot* chosen = nullptr;
  for (auto& s : t->slots) {
    // A live slot with the same handler is reused, and its mask is replaced rather than merged.
    // With flag bit 0 the pair is ignored in this match, so such a handler holds one slot for all
    // devices. One function therefore cannot keep two masks for the same device.
    if (s.mask && s.handler == handler && ((flags & 1) || SamePair(s.pair, scope->pair))) {
      chosen = &s;
      break;
    }
  }
  // Free slots are considered only after the whole table has been searched for a match; taking the
  // first gap at once could enter a handler twice.
  for (auto& s : t->slots) {
    if (chosen) break;
    if (s.mask == 0) chosen = &s;
  }
  if (!chosen) return kOrrinFailure;
  *chosen = OrrinEventSlot{flags, mask, {scope->pair[0], scope->pair[1]}, handler};
  return kOrrinOk;
}

void vOrrinUnregisterEventHandlers(const OrrinCallScope* scope, OrrinEventHandler handler) {
  OrrinEventTable* t = scope && scope->root ? scope->root->eventTable : nullptr;
  if (!t) return;
  for (auto& s : t->slots) {
    // The pair must match even for handlers registered with flag bit 0, so they go away only
    // through the device that last registered them.
    if (!s.mask || !SamePair(s.pair, scope->pair)) continue;
    if (handler && s.handler != handler) continue;
    s = OrrinEventSlot{};
    // A named handler gives up one slot per call; a null handler clears all slots of this pair.
    if (handler) return;
  }
}

ULONG ulOrrinDispatchEvent(OrrinCallScope* scope, ULONG bits) {
  OrrinEventTable* t = scope && scope->root ? scope->root->eventTable : nullptr;
  if (!t) return kOrrinFailure;
  for (auto& s : t->slots) {
    // The mask only decides whether the handler runs. The handler receives the full set of bits
    // and has to test them itself.
    if (!(s.mask & bits) || !s.handler) continue;
    if (!(s.flags & 1) && !SamePair(s.pair, scope->pair)) continue;
    // A handler that answers 0 ends the dispatch, and later slots do not see the event. Slot order
    // is thus the order of precedence.
    if (!s.handler(scope, bits)) return kOrrinFailure;
  }
  return kOrrinOk;
}

void vOrrinSetPendingWord(const OrrinCallScope* scope, ULONG value) {
  if (ULONG* p = PendingWord(scope)) *p = value;
}

// Builds the internal bits in a separate word, so an output bit is not translated a second time.
// Flags without a row are dropped. For example, 0x100010 gives 0x800 | 0x4 = 0x804, which reaches
// the residency handler through its mask 0x180C.
ULONG ulOrrinTranslateDisplayFlags(ULONG flags) {
  static constexpr ULONG kMap[][2] = {
      {0x1, 0x1},      {0x2, 0x2},       {0x4, 0x40},      {0x8, 0x80},       {0x10, 0x4},       {0x20, 0x8},
      {0x800, 0x10},   {0x1000, 0x20},   {0x4000, 0x100},  {0x10000, 0x200},  {0x100000, 0x800}, {0x200000, 0x1000},
  };
  ULONG bits = 0;
  for (const auto& m : kMap) {
    if (flags & m[0]) bits |= m[1];
  }
  return bits;
}

extern "C" void APIENTRY vOrrinDisplayEventCallback(const ULONG* eventRecord) {
  if (!eventRecord) return;
  const ULONG bits = ulOrrinTranslateDisplayFlags(eventRecord[2]);
  // Records without a mapped flag end here, before the device lookup and the pool refresh.
  if (!bits) return;
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(eventRecord[6], 0, 0, &scope) != kOrrinOk) return;
  // Pool sizes are queried only after a successful refresh. The handlers run whatever the pool and
  // heap steps return, but they run after them.
  if (ulOrrinRefreshPools(&scope) == kOrrinOk) ulOrrinQueryPoolSizes(&scope, 0, nullptr);
  bOrrinEnsureHeaps(&scope);
  ulOrrinDispatchEvent(&scope, bits);
}

// ---- handlers ----

ULONG ulOrrinWorkQueueReset(OrrinCallScope* scope, ULONG) {
  // A missing queue still answers 1, because 0 would make ulOrrinDispatchEvent skip the remaining
  // slots.
  if (OrrinWorkQueue* q = scope->root->workQueue) {
    std::memset(q->counters, 0, sizeof q->counters);
    std::memset(q->statistics, 0, sizeof q->statistics);
    q->flags |= 1;
  }
  return 1;
}

ULONG ulOrrinWorkQueueStop(OrrinCallScope* scope, ULONG) {
  // Only flag bit 0 is cleared; counters and statistics keep their values until the next reset.
  if (OrrinWorkQueue* q = scope->root->workQueue) q->flags &= ~1u;
  return 1;
}

BOOL bOrrinRegisterWorkQueueHandlers(const OrrinCallScope* scope) {
  // Two functions are needed because a slot is matched by handler: registering one function for
  // 0x10 and then for 0x20 would leave only 0x20.
  return bOrrinRegisterEventHandler(scope, 1, 0x10, ulOrrinWorkQueueReset) == kOrrinOk &&
         bOrrinRegisterEventHandler(scope, 1, 0x20, ulOrrinWorkQueueStop) == kOrrinOk;
}

BOOL bOrrinRegisterResidencyHandler(const OrrinCallScope* scope) {
  // 0x180C is 0x4 | 0x8 | 0x800 | 0x1000, the two save and restore pairs that
  // ulOrrinResidencyHandler tests.
  return bOrrinRegisterEventHandler(scope, 1, 0x180C, ulOrrinResidencyHandler) == kOrrinOk;
}

namespace {

constexpr ULONG kAllocBit30 = 1u << 30;
constexpr ULONG kAllocBit31 = 1u << 31;

// Both passes leave only the register DMA and the processor on, and put the old switches back.
struct CopyEngineBracket {
  explicit CopyEngineBracket(const OrrinCallScope* s) : scope(s), saved(ulOrrinGetBcFlags(s)) {
    // Clears bits 3 and 4, sets bits 0, 1, 2 and 5 and keeps the rest, so 0x58 becomes 0x67. The
    // destructor writes the saved word back on early returns too.
    bOrrinSetBcFlags(scope, (saved & ~0x18u) | 0x27);
  }
  ~CopyEngineBracket() { bOrrinSetBcFlags(scope, saved); }
  const OrrinCallScope* scope;
  ULONG saved;
};

// The system copy that a save fills: user memory of the adapter's alignment, one block per GPU for
// per-GPU allocations.
ULONG EnsureBackingCopy(OrrinCallScope* scope, OrrinAllocation* a) {
  // The flag is set only once the copies exist, so later saves reuse them. After a failure the
  // partial copies are freed and the flag stays clear, which lets the next save try again.
  if (a->stateFlags & kAllocBackingCopy) return kOrrinOk;
  const ULONG alignment = scope->root->info ? scope->root->info->allocationAlignment : 0;
  const ULONG status = ulOrrinAllocGpuCopies(scope, a->size, alignment, a, 1);
  if (status == kOrrinOk) {
    a->stateFlags |= kAllocBackingCopy;
  } else {
    ulOrrinFreeGpuCopies(scope, a, 1);
  }
  return status;
}

ULONG Move(OrrinCallScope* scope, OrrinAllocation* a, ULONG type) {
  const OrrinTransferRequest r{scope, type, kXferWait, a};
  return ulOrrinTransferRoute(&r);
}

template <typename Visit>
ULONG ForEachAllocation(OrrinAdapterRoot* root, Visit visit) {
  OrrinHandleTable* t = root->allocationTable;
  if (!t) return kOrrinOk;
  // The count includes index 0, which the loop does not visit. With a count of 4 and entries at 1,
  // 2 and 5, the walk ends after index 5 instead of running to the capacity.
  ULONG live = root->allocationCount ? root->allocationCount - 1 : 0;
  for (ULONG i = 1; i < t->capacity && live; ++i) {
    auto* a = *static_cast<OrrinAllocation**>(pOrrinTableElement(t, i));
    if (!a) continue;
    --live;
    const ULONG status = visit(a);
    // The first failing visit ends the walk, leaving later allocations untouched.
    if (status != kOrrinOk) return status;
  }
  return kOrrinOk;
}

ULONG SavePass(OrrinCallScope* scope, ULONG mode) {
  CopyEngineBracket bracket(scope);
  return ForEachAllocation(scope->root, [&](OrrinAllocation* a) -> ULONG {
    const ULONG f = a->stateFlags;
    // Bit 30 is tested in the creation flags, while bit 31 below is tested in the state flags; the
    // two constants belong to different words.
    if (!(f & kAllocPlaced) || (f & kAllocHeap) || (a->pool != 1 && a->pool != 2) || !(a->creationFlags & kAllocBit30)) {
      return kOrrinOk;
    }
    // Mode 1 passes over pool 2 and exempt allocations unless state bit 31 is set; mode 2 has no
    // such exception.
    if (mode == 1 && ((f & kAllocSaveExempt) || a->pool == 2) && !(f & kAllocBit31)) return kOrrinOk;
    const ULONG placed = a->current.mmObject ? ulOrrinPlacementQuery(scope, a) : kOrrinPlacementFailed;
    if (placed != kOrrinOk) {
      if (a->stateFlags & kAllocMapping) ulOrrinReleaseMapping(scope, a);
      if (ulOrrinReleaseMemory(scope, a) != kOrrinOk) return kOrrinPlacementFailed;
    }
    ULONG status = EnsureBackingCopy(scope, a);
    if (status == kOrrinOk) status = Move(scope, a, ORRIN_XFER_ALLOC_TO_COPY);
    if (status != kOrrinOk) return status;
    // Set only after the copy succeeded. RestorePass picks its work by the pending flag, and
    // RestoreContents copies back only what is marked as saved.
    a->stateFlags |= kAllocContentsSaved | kAllocRestorePending;
    return kOrrinOk;
  });
}

ULONG RestoreContents(OrrinCallScope* scope, OrrinAllocation* a) {
  // Both flags are required: without a saved copy there is nothing to read, and without a
  // placement there is nowhere to write. Either case counts as success.
  if ((a->stateFlags & (kAllocContentsSaved | kAllocPlaced)) != (kAllocContentsSaved | kAllocPlaced)) return kOrrinOk;
  const ULONG status = Move(scope, a, ORRIN_XFER_COPY_TO_ALLOC);
  if (status == kOrrinOk) a->stateFlags |= kAllocContentsRestored;
  return status;
}

// Scope of the allocation's owner: the owner's context, or the default context for the default owner.
bool OwnerScope(const OrrinCallScope* base, const OrrinAllocation* a, OrrinCallScope* out, OrrinContext** owner) {
  *out = *base;
  OrrinAdapterRoot* root = base->root;
  *owner = a->owner == root->defaultContextHandle ? root->defaultContext : pOrrinFindContext(base->pair, a->owner);
  out->context = *owner ? *owner : root->defaultContext;
  // A false result still leaves a usable scope, with the default context standing in for the owner
  // that was not found.
  return *owner != nullptr;
}

ULONG RestorePass(OrrinCallScope* scope, ULONG mode, bool passA) {
  OrrinAdapterRoot* root = scope->root;
  OrrinCallScope base = *scope;
  if (passA) {
    // The first pass works as the first bound device, whose 64-bit value is split low half first.
    // Owners are then looked up under that pair rather than under the event's device.
    const ULONGLONG first = ullOrrinFirstBoundDevice(root);
    base.pair[0] = static_cast<ULONG>(first);
    base.pair[1] = static_cast<ULONG>(first >> 32);
  }
  return ForEachAllocation(root, [&](OrrinAllocation* a) -> ULONG {
    if (!(a->stateFlags & kAllocRestorePending)) return kOrrinOk;
    // The first pass takes only allocations with state bit 31, the second only those that have a
    // memory object. Those passed over stay pending.
    if (passA ? !(a->stateFlags & kAllocBit31) : !a->current.mmObject) return kOrrinOk;
    // Cleared before the outcome is known, so an allocation handled in the first pass is not taken
    // again in the second, even when its placement was lost.
    a->stateFlags &= ~kAllocRestorePending;
    OrrinCallScope owned;
    OrrinContext* owner = nullptr;
    const bool hasOwner = OwnerScope(&base, a, &owned, &owner);
    ULONG status = ulOrrinPlacementQuery(&owned, a);
    // The placement survived. Mode 1 then leaves the contents as they are, and mode 2 copies them
    // back.
    if (status == kOrrinOk) return mode != 1 ? RestoreContents(&owned, a) : kOrrinOk;
    if (status != kOrrinPlacementFailed) return status;
    if (!hasOwner) return kOrrinOk;
    const bool isDefault = owner == root->defaultContext;
    // In the second pass, a lost allocation of a non-default context without flag 0x1 is only
    // released; it gets no new placement here.
    if (!passA && !isDefault && !(owner->contextFlags & 0x1)) {
      ulOrrinReleaseMapping(&owned, a);
      ulOrrinReleaseMemory(&owned, a);
      return kOrrinOk;
    }
    ulOrrinReleaseMapping(&owned, a);
    ulOrrinReleaseMemory(&owned, a);
    status = ulOrrinPlaceAllocation(&owned, a);
    // After a new placement, contents come back in the second pass and in mode 1. In mode 2 the
    // first pass places the memory but copies nothing.
    if (status == kOrrinOk && (!passA || mode == 1)) status = RestoreContents(&owned, a);
    if (passA || (owner->contextFlags & 0x1)) owner->contextFlags |= 0x2;
    // A placement that fails again does not end the walk, so the remaining allocations still get
    // their turn; other errors do end it.
    return status == kOrrinPlacementFailed ? kOrrinOk : status;
  });
}

ULONG RestorePasses(OrrinCallScope* scope, ULONG mode) {
  CopyEngineBracket bracket(scope);
  const ULONG family = scope->root->info ? scope->root->info->family : 0;
  // Without adapter info the family counts as 0 and only the second pass runs. When the first pass
  // runs, its writes are flushed before the second begins, and its failure skips both.
  if (family >= 6) {
    const ULONG status = RestorePass(scope, mode, true);
    if (status != kOrrinOk) return status;
    vOrrinHostPathFlush(scope, kFlushAfterCpuWrite);
  }
  return RestorePass(scope, mode, false);
}

}  // namespace

ULONG ulOrrinResidencyHandler(OrrinCallScope* scope, ULONG bits) {
  const ULONG* pending = PendingWord(scope);
  if (!pending) return 1;
  // Pending bit 0x2 records that a mode 2 save has begun. With a word of 0, event 0x4 sets it and
  // saves; a repeated 0x4 does nothing, and 0x8 clears it and restores. Bit 0x4 does the same for
  // events 0x800 and 0x1000 in mode 1.
  if ((bits & 0x4) && !(*pending & 0x2)) {
    vOrrinSetPendingWord(scope, *pending | 0x2);
    SavePass(scope, 2);
    // Each branch returns, so one call performs at most one transition, and the earlier test wins
    // when several event bits arrive together.
    return 1;
  }
  if ((bits & 0x8) && (*pending & 0x2)) {
    vOrrinSetPendingWord(scope, *pending & ~0x2u);
    RestorePasses(scope, 2);
    return 1;
  }
  if ((bits & 0x800) && !(*pending & 0x4)) {
    vOrrinSetPendingWord(scope, *pending | 0x4);
    SavePass(scope, 1);
    return 1;
  }
  if ((bits & 0x1000) && (*pending & 0x4)) {
    vOrrinSetPendingWord(scope, *pending & ~0x4u);
    OrrinAdapterRoot* root = scope->root;
    if ((root->adapterFlags & 0x10) && root->info && (root->info->featureWord & 0x40000) && scope->binding[2]) {
      vOrrinBltRelease(scope);
      // The blit setup comes before the restore. If it fails, the handler answers 0, the restore
      // does not run and the dispatch ends with a failure.
      if (!bOrrinBltSetup(scope)) return 0;
      const int slot = OrrinScopeSlot(scope);
      // The scope built by vOrrinDisplayEventCallback ends with the event, so its bindings are
      // copied to the root and the device record, where later calls can find them.
      if (slot >= 0) {
        root->bltDevices[slot] = scope->binding[1];
        root->bltContexts[slot] = scope->binding[2];
      }
      if (OrrinDeviceRecord* record = pOrrinFindDevice(scope, scope->pair)) {
        record->binding[1] = scope->binding[1];
        record->binding[2] = scope->binding[2];
      }
    }
    RestorePasses(scope, 1);
    return 1;
  }
  return 1;
}
