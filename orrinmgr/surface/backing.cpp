// Backing stores: memory blocks of the calling process's user memory or of the memory manager (with a
// fallback order of pool kinds), the per-GPU system copies of allocations, the lock and unlock through
// a backing store, and the release of an allocation's memory when it is destroyed.
#include <cstring>

#include "../core/entries.h"
#include "eng/eng.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// This bit and the next, with kShadowCurrent, kShadowKept and kFreeAfterUse, are tested or set in
// an allocation's stateFlags. kSecondFlagsReread belongs to secondFlags, and kCvKeepsNoShadow to
// the first submission flag word, so the values must not be mixed between those words.
constexpr ULONG kLockedInPlace = 0x10000;
constexpr ULONG kLockedBacking = 0x20000;
constexpr ULONG kShadowCurrent = 0x20;
constexpr ULONG kShadowKept = 0x40000000;
constexpr ULONG kSecondFlagsReread = 0x200;
constexpr ULONG kFreeAfterUse = 0x400;
constexpr ULONG kCvKeepsNoShadow = 0x40000;
constexpr ULONG kSystemState = 13;
// Tried from left to right by AllocManagerBlock, so the order is the order of preference. Kind 2
// is not in the list.
constexpr ULONG kScanKinds[] = {1, 3, 4, 5, 6, 7, 8};

ULONG CurrentProcess() { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(EngGetCurrentProcessId())); }
bool Kind1(const OrrinCallScope* scope) { return scope->context && scope->context->kind == 1; }
bool GpuContext(const OrrinCallScope* scope) { return scope->context && (scope->context->contextFlags & 1); }
// Without device info the family is 0, which fails each "6 to 8" test below and so selects the
// plain layout path.
ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }
// One factor is widened before the multiplication, so a product above 32 bits is not cut off.
ULONGLONG ViewBytes(const OrrinView* v) { return static_cast<ULONGLONG>(v->pitch) * v->rows; }
// An owner of 0 also counts as the caller's, so an emptied block passes this test.
bool Mine(const OrrinMemoryBlock& b) { return b.ownerProcess == 0 || b.ownerProcess == CurrentProcess(); }

// Looks the same device up again with context 0. Success alone is not enough, because callers go
// on to work through the context found.
bool DefaultScope(const OrrinCallScope* scope, OrrinCallScope* out) {
  return bOrrinLookupDevice(scope->pair[0], scope->pair[1], 0, out) == kOrrinOk && out->context;
}

// Reserves alignment - 1 extra bytes and rounds the start up inside the reservation. With size
// 0x1000 and alignment 0x100 it reserves 0x10FF bytes; a raw address of 0x20010 becomes 0x20100,
// and the 0x1000 bytes from there still end inside the reservation.
ULONG AllocUserBlock(OrrinCallScope* scope, ULONGLONG size, ULONG alignment, OrrinMemoryBlock* block) {
  const ULONGLONG reserved = size + (alignment ? alignment - 1 : 0);
  // A reservation asked with its low 32 bits only would be smaller than the view it backs.
  if (reserved > 0xFFFFFFFFull) return kOrrinNoMemory;
  void* raw = OrrinAllocUserMemory(static_cast<ULONG>(reserved));
  if (!raw) return kOrrinNoMemory;
  ULONG usable = reinterpret_cast<ULONG>(raw);
  // Division instead of a mask lets the alignment be other than a power of two. Zero means no
  // alignment and must skip this line, which would divide by it.
  if (alignment) usable = (usable + alignment - 1) / alignment * alignment;
  *block = OrrinMemoryBlock{};
  block->cpuAddress = block->mappedAddress = reinterpret_cast<void*>(usable);
  // The unrounded address has to be kept, since it is the one to give back. A non-null rawBacking
  // is also how later code tells user memory from the manager's when it frees a block.
  block->rawBacking = raw;
  block->size = reserved;
  block->ownerProcess = CurrentProcess();
  if (Kind1(scope)) pOrrinNewUserMemoryRecord(scope, block->ownerProcess, raw, block);
  return kOrrinOk;
}

// Tries kind 0 first, then recorded memory if device option 2 is on, then each kind in kScanKinds
// if option 4 is on. All of it runs in the device's default scope, the same one
// ulOrrinFreeBackingBlock uses to give the block back.
ULONG AllocManagerBlock(OrrinCallScope* scope, ULONGLONG size, ULONG alignment, OrrinMemoryBlock* block) {
  OrrinCallScope own{};
  if (!DefaultScope(scope, &own)) return kOrrinFailure;
  *block = OrrinMemoryBlock{};
  const ULONG low = static_cast<ULONG>(size), high = static_cast<ULONG>(size >> 32);
  ULONG status = ulOrrinAllocBuffer(&own, 0, 0, 0x605, alignment, 0, low, high, block, nullptr);
  // Only a lack of memory or a failed creation leads to the fallbacks; success and other errors go
  // straight to the caller.
  if (status != kOrrinNoMemory && status != kOrrinCreateFailed) return status;
  if (bOrrinDeviceOption2(&own)) {
    status = ulOrrinAllocRecordedMemory(&own, low, high, alignment, block);
    if (status == kOrrinOk) {
      // ulOrrinFreeBackingBlock reads this flag to free by GPU address instead of by memory
      // object, so it must stay with the block.
      block->flags |= kBlockTracked;
      return status;
    }
  }
  if (!bOrrinDeviceOption4(&own)) return status;
  for (ULONG kind : kScanKinds) {
    // Here any failure moves on to the next kind. If none succeeds, the caller gets the status of
    // the last kind tried, 8.
    status = ulOrrinAllocBuffer(&own, kind, 0, 0x600, alignment, 0, low, high, block, nullptr);
    if (status == kOrrinOk) {
      block->flags |= kBlockScanned;
      return status;
    }
  }
  return status;
}

// A staging allocation placed for a copy that could not be made directly, given back afterwards.
struct Staging {
  OrrinCallScope* scope;
  OrrinAllocation* allocation = nullptr;
  // If the allocation cannot be placed, it is dropped at once and left null, so users need only
  // test that pointer after construction.
  Staging(OrrinCallScope* s, OrrinAllocation* a) : scope(s), allocation(pOrrinPlaceStaging(s, a, TRUE)) {
    if (allocation && ulOrrinPlaceAllocation(scope, allocation) != kOrrinOk) Drop();
  }
  ~Staging() { Drop(); }
  void Drop() {
    if (!allocation) return;
    ulOrrinReleaseMemory(scope, allocation);
    ulOrrinDropStaging(scope, allocation);
    // Cleared so that the destructor does nothing after the constructor has already dropped a
    // failed placement.
    allocation = nullptr;
  }
};

ULONG Route(OrrinCallScope* scope, ULONG type, ULONG flags, OrrinAllocation* first, OrrinView* view,
            OrrinAllocation* second = nullptr) {
  const OrrinTransferRequest r{scope, type, flags, first, view, second, nullptr};
  return ulOrrinTransferRoute(&r);
}

// Clears the view's store even when the free reports a failure. For another process's user memory
// the free only detaches it, and the view still lets go of it here.
void DropStore(OrrinCallScope* scope, OrrinView* view) {
  ulOrrinFreeBackingBlock(scope, &view->backing, view->backing.rawBacking != nullptr);
  view->backing = OrrinMemoryBlock{};
  view->viewFlags &= ~(kViewBacking | kViewBackingKept);
}

// Reads the allocation's view into the store, directly or through a staging allocation.
ULONG ReadIn(OrrinCallScope* scope, OrrinAllocation* a, OrrinView* view, bool padded, bool fromCopies) {
  // Bit 0x40 accompanies a padded store, here and in the unlock's write-back, so both directions
  // use the same layout.
  const ULONG options = padded ? 0x41 : 0x01;
  if (Route(scope, fromCopies ? ORRIN_XFER_COPY_VIEW_TO_BLOCK : ORRIN_XFER_VIEW_TO_BLOCK, options, a, view) ==
      kOrrinOk) {
    return kOrrinOk;
  }
  // Second try: fill a staging allocation from the system copies or from the allocation itself,
  // then read the view out of it. The destructor gives the staging back on each return below.
  Staging staging(scope, a);
  if (!staging.allocation) return kOrrinNoView;
  const ULONG fill = fromCopies ? Route(scope, ORRIN_XFER_COPY_TO_ALLOC, 0, staging.allocation, nullptr)
                                : Route(scope, ORRIN_XFER_ALLOC_TO_ALLOC, 0x01, a, nullptr, staging.allocation);
  if (fill != kOrrinOk) return kOrrinNoView;
  return Route(scope, ORRIN_XFER_VIEW_TO_BLOCK, fromCopies ? options : 0xE1, staging.allocation, view) == kOrrinOk
             ? kOrrinOk
             : kOrrinNoView;
}

// Tries a direct copy, then goes through staging. The allocation is first copied into staging, the
// block is laid over the view there, and the result is copied back; without the first step, the
// last would bring back undefined bytes from outside the view.
ULONG WriteBack(OrrinCallScope* scope, OrrinAllocation* a, OrrinView* view, ULONG options) {
  if (Route(scope, ORRIN_XFER_BLOCK_TO_VIEW, options, a, view) == kOrrinOk) return kOrrinOk;
  Staging staging(scope, a);
  if (!staging.allocation) return kOrrinNoViews;
  if (Route(scope, ORRIN_XFER_ALLOC_TO_ALLOC, 0x01, a, nullptr, staging.allocation) != kOrrinOk ||
      Route(scope, ORRIN_XFER_BLOCK_TO_VIEW, 0xE1, staging.allocation, view) != kOrrinOk ||
      Route(scope, ORRIN_XFER_ALLOC_TO_ALLOC, 0x01, staging.allocation, nullptr, a) != kOrrinOk) {
    return kOrrinNoViews;
  }
  return kOrrinOk;
}

// The size of the store: the view's bytes, or the larger layout of a linear copy on families 6 to 8.
ULONGLONG StoreSize(OrrinCallScope* scope, OrrinView* view, bool* padded) {
  ULONGLONG size = ViewBytes(view);
  *padded = false;
  if (Family(scope) >= 6 && Family(scope) <= 8) {
    ULONGLONG layout = size;
    // Only a larger layout counts. A view of pitch 256 and 64 rows has 16384 bytes: a layout of
    // 20480 sets padded and becomes the size, while one of 12288 leaves both as they were.
    if (bOrrinLayoutSize(scope, view, nullptr, &layout) && layout != size) {
      *padded = layout > size;
      if (*padded) size = layout;
    }
  }
  return size;
}

// Bits 4 and 5 of the lock flags choose how a busy allocation is handled. Mode 2 goes ahead
// without a fence check, mode 1 checks but goes ahead either way, and modes 0 and 3 fail unless
// the fence is reached. For example, lock flags of 0x10 give mode 1.
ULONG WaitByLockFlags(OrrinCallScope* scope, ULONG lockFlags, OrrinAllocation* a) {
  if (!(a->stateFlags & kAllocBusy)) return kOrrinOk;
  const ULONGLONG stamp = static_cast<ULONGLONG>(a->current.lockWords[1]) << 32 | a->current.lockWords[0];
  const ULONG mode = (lockFlags >> 4) & 3;
  if (mode == 2) return kOrrinOk;
  if (mode == 1) {
    if (bOrrinFenceReachedEx(scope, stamp)) a->stateFlags &= ~kAllocBusy;
  } else {
    if (!bOrrinFenceReached(scope, stamp)) return kOrrinWaitFailed;
    a->stateFlags &= ~kAllocBusy;
  }
  // The busy bit may just have changed, so the state is brought up to date before the lock reads
  // it.
  ulOrrinRecomputeState(a);
  return kOrrinOk;
}

}  // namespace

// ---- backing blocks ----

ULONG ulOrrinAllocBackingBlock(OrrinCallScope* scope, ULONGLONG size, ULONG alignment, OrrinMemoryBlock* block,
                               ULONG user) {
  if (!scope || !scope->root || !block) return kOrrinFailure;
  // The value of user must be matched when the block is freed, as the two kinds of memory go back
  // by different routes.
  return user ? AllocUserBlock(scope, size, alignment, block) : AllocManagerBlock(scope, size, alignment, block);
}

// Frees the memory but leaves the block's fields alone, so the caller must empty the block to
// avoid a second free. The user path reports success even if there was nothing to free or the
// memory belongs to another process.
ULONG ulOrrinFreeBackingBlock(OrrinCallScope* scope, OrrinMemoryBlock* block, ULONG user) {
  if (!scope || !scope->root || !block) return kOrrinFailure;
  if (user) {
    if (!block->rawBacking) return kOrrinOk;
    if (block->ownerProcess == CurrentProcess()) {
      OrrinFreeUserMemory(block->rawBacking);
      if (Kind1(scope)) vOrrinReleaseUserMemoryRecord(scope, block->ownerProcess, block->rawBacking);
    } else if (Kind1(scope)) {
      // Another process's memory goes back when that process's client is released.
      vOrrinDetachUserMemory(scope, block->ownerProcess, block->rawBacking);
    }
    return kOrrinOk;
  }
  OrrinCallScope own{};
  if (!DefaultScope(scope, &own)) return kOrrinFailure;
  if (block->flags & kBlockTracked) {
    return ulOrrinFreeRecordedMemory(&own, static_cast<ULONG>(block->gpuAddress),
                                     static_cast<ULONG>(block->gpuAddress >> 32));
  }
  // A block without an object is an error on this path, unlike an empty user block above.
  if (!block->mmObject) return kOrrinFailure;
  // The block's lock words go along with the free; ulOrrinReleaseAllocationMemoryOf may refresh
  // them from a ring slot beforehand.
  return ulOrrinFreeSurface(&own, block->mmObject, 1, block->lockWords[0], block->lockWords[1]);
}

ULONG ulOrrinAllocGpuCopies(OrrinCallScope* scope, ULONGLONG size, ULONG alignment, OrrinAllocation* a, ULONG user) {
  if (!scope || !scope->root || !a) return kOrrinFailure;
  // Bits 27 and 28 of the creation flags equal to 2 ask for one copy per GPU, as with 0x10000000;
  // any other value gives a single copy. The loop is also capped by the size of the placement
  // array.
  const ULONG count = ((a->creationFlags >> 27) & 3) == 2 ? scope->root->gpuCount : 1;
  ULONG status = kOrrinOk;
  for (ULONG g = 0; g < count && g < kOrrinPlacementPointers; ++g) {
    if (a->placements[g]) status = ulOrrinAllocBackingBlock(scope, size, alignment, a->placements[g], user);
  }
  return status;
}

ULONG ulOrrinFreeGpuCopies(OrrinCallScope* scope, OrrinAllocation* a, ULONG user) {
  if (!scope || !scope->root || !a) return kOrrinFailure;
  ULONG status = kOrrinOk;
  // Walks every GPU whatever the creation flags say, since slots without a block or with an empty
  // one are skipped.
  for (ULONG g = 0; g < scope->root->gpuCount && g < kOrrinPlacementPointers; ++g) {
    OrrinMemoryBlock* b = a->placements[g];
    if (!b || (!b->cpuAddress && !b->mmObject)) continue;
    status = ulOrrinFreeBackingBlock(scope, b, user);
    // Emptied only after a successful free, so a repeated call skips what is gone and can retry
    // what is not.
    if (status == kOrrinOk) *b = OrrinMemoryBlock{};
  }
  return status;
}

// Forgets the blocks without freeing them, so their memory must already have been released or
// taken over elsewhere.
void vOrrinClearGpuCopies(OrrinCallScope* scope, OrrinAllocation* a) {
  if (!scope || !scope->root || !a) return;
  for (ULONG g = 0; g < scope->root->gpuCount && g < kOrrinPlacementPointers; ++g) {
    if (a->placements[g]) *a->placements[g] = OrrinMemoryBlock{};
  }
}

void vOrrinCopyGpuCopies(OrrinCallScope* scope, OrrinAllocation* destination, const OrrinAllocation* source,
                         ULONG bytes) {
  if (!scope || !scope->root || !destination || !source) return;
  for (ULONG g = 0; g < scope->root->gpuCount && g < kOrrinPlacementPointers; ++g) {
    const OrrinMemoryBlock* from = source->placements[g];
    OrrinMemoryBlock* to = destination->placements[g];
    // A GPU lacking a CPU address on either side is passed over silently; the caller gets no sign
    // that its copy was not made.
    if (!from || !to || !from->cpuAddress || !to->cpuAddress) continue;
    if (bytes > from->size || bytes > to->size) continue;  // never past either block
    std::memmove(to->cpuAddress, from->cpuAddress, bytes);
  }
}

// ---- lock and unlock through a backing store ----

ULONG ulOrrinLockThroughBackingStore(OrrinCallScope* scope, const BYTE* request, BYTE* replyBytes, ULONG,
                                     OrrinAllocation* a) {
  // An allocation is locked either in place or through a store, not both at once.
  if (a->stateFlags & kLockedInPlace) return kOrrinWrongKind;
  const ULONG lockFlags = OrrinWord(request, 12);
  const ULONG form = (lockFlags >> 2) & 3;
  // Form 1 takes the store from the memory manager, all others from user memory. The reply below
  // gives form 0 the user address, form 1 the kernel address, form 2 both and form 3 neither.
  const ULONG user = form == 1 ? 0 : 1;
  ULONG status = WaitByLockFlags(scope, lockFlags, a);
  if (status != kOrrinOk) return status;
  OrrinView* view = pOrrinFindOrCreateView(scope, request, a);
  if (!view) return kOrrinNoView;
  if (Family(scope) >= 6 && Family(scope) <= 8) ulOrrinComputeViewLayout(scope, view);
  ULONG state = a->state;
  // State 10 is set by this function for a locked allocation. For a view not yet locked itself,
  // the underlying state is taken from the low three state flags, or 8 if they are zero. A view
  // that is already locked keeps 10, skips the store work and gets its present addresses again.
  if (state == 10 && view->lockCount == 0) state = (a->stateFlags & 7) ? (a->stateFlags & 7) : 8;
  if (state < 1 || state > 10) return kOrrinWrongKind;
  if (state == 9) return kOrrinWrongKind;
  const bool needsStore = state == 1 || state == 2 || state == 3 || state == 8;
  if (state == 1 || state == 2 || state == 3 || state == 5) {
    if (a->pool < 1 || a->pool > 8 || a->pool == 6) return kOrrinNoView;
  }
  if (needsStore) {
    bool reuse = false;
    // A shadow left by an earlier unlock can serve again only outside a GPU context. If it belongs
    // to another process it is dropped, and a new store is allocated below.
    if (!GpuContext(scope) && (view->viewFlags & kViewBacking) && (a->stateFlags & kShadowKept)) {
      if (Mine(view->backing)) {
        reuse = true;
      } else {
        DropStore(scope, view);
      }
    }
    // If the shadow is kept but not current, its memory is reused and only the contents are read
    // again.
    if (reuse && (a->stateFlags & kShadowCurrent) && !(a->secondFlags & kSecondFlagsReread)) {
      // The kept shadow still holds the allocation's contents.
    } else {
      // The caller may now change the store, so it no longer counts as current until an unlock has
      // written it back.
      a->stateFlags &= ~kShadowCurrent;
      bool padded = false;
      if (!(view->viewFlags & kViewBacking) || !view->backing.cpuAddress) {
        const ULONGLONG size = StoreSize(scope, view, &padded);
        status = ulOrrinAllocBackingBlock(scope, size, ulOrrinViewAlignment(a, scope, view), &view->backing, user);
        if (status != kOrrinOk) {
          view->backing = OrrinMemoryBlock{};
          return status;
        }
      } else {
        // The block exists already; the call is made only to learn whether its layout is padded.
        StoreSize(scope, view, &padded);
      }
      view->viewFlags |= kViewBacking | (user ? kViewUserBacking : 0) | (padded ? kViewPadded : 0);
      // State 8 has nothing to read in, and state 2 reads from the system copies. After a failed
      // read the store is dropped, so a later lock cannot mistake it for valid contents.
      if (state != 8 && ReadIn(scope, a, view, padded, state == 2) != kOrrinOk) {
        DropStore(scope, view);
        return kOrrinNoView;
      }
    }
  }
  const OrrinReply reply(replyBytes);
  reply.Put(4, OrrinWord(request, 4));
  reply.Put(8, a->handle);
  reply.Put(12, view->index);
  reply.Put(20, 0);
  const bool wantUser = form == 0 || form == 2, wantKernel = form == 1 || form == 2;
  reply.PutKernelAddress(24, wantKernel ? view->backing.cpuAddress : nullptr);
  reply.Put(28, 0);
  reply.Put64(32, wantUser ? reinterpret_cast<ULONG>(view->backing.mappedAddress) : 0);
  ++view->lockCount;
  a->state = 10;
  a->stateFlags |= kLockedBacking;
  ++scope->root->backingLockedCount;
  return kOrrinOk;
}

// Nested locks of a view only count down; the last unlock writes the store back, and then either
// keeps it as a shadow or drops it along with the view.
ULONG ulOrrinUnlockThroughBackingStore(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a) {
  if (!(a->stateFlags & kLockedBacking)) return kOrrinWrongKind;
  OrrinView* view = pOrrinViewByIndex(scope, a, OrrinWord(request, 12));
  if (!view) return kOrrinNoViews;
  // An extra unlock succeeds without effect, which keeps the count from wrapping below zero.
  if (view->lockCount == 0) return kOrrinOk;
  if (--view->lockCount > 0) return kOrrinOk;
  // Value 2 discards the changes without a write-back. Value 3 asks for a rectangle, which is used
  // only if word 24 and at least one of words 32 and 36 are non-zero.
  const ULONG unlockFlags = OrrinWord(request, 16) & 3;
  const bool placed = (a->stateFlags & kAllocPlaced) != 0;
  // Another process's store is neither written back nor freed here: its memory is that process's.
  const bool writeBack = unlockFlags != 2 && !(((view->viewFlags >> 10) & 3) == 1 && placed) && Mine(view->backing);
  ULONG status = kOrrinOk;
  bool shadow = false, released = false;
  ULONGLONG compared = 0;
  if (writeBack) {
    if (!placed) {
      if (ulOrrinPlaceAllocation(scope, a) != kOrrinOk) {
        // The count is restored on failure, here and after a failed write-back, so the view stays
        // locked with its store intact and the unlock can be repeated.
        ++view->lockCount;
        return kOrrinNoViews;
      }
      view->viewFlags |= kViewPlacedForWriteBack;
    }
    const bool rectangle = unlockFlags == 3 && OrrinWord(request, 24) && (OrrinWord(request, 32) || OrrinWord(request, 36));
    // The padded bit is added to either value, so a rectangle in a padded store is written with
    // 0x1C1.
    ULONG options = rectangle ? 0x181 : 0x01;
    if (view->viewFlags & kViewBacking) {
      bool padded = false;
      StoreSize(scope, view, &padded);
      if (padded) {
        options |= 0x40;
        view->viewFlags |= kViewPadded;
      }
      status = WriteBack(scope, a, view, options);
      if (status != kOrrinOk) {
        ++view->lockCount;
        return kOrrinNoViews;
      }
    }
    a->stateFlags |= kShadowCurrent;
    const ULONG* cv = pOrrinSubmissionFlags(scope->root);
    // A shadow is worth keeping only if one view covers the whole allocation: pitch 4096 with 256
    // rows matches a size of 0x100000. Sizes of 4 GB and above are excluded.
    const bool whole = ViewBytes(view) == a->size && (a->size >> 32) == 0;
    if (!GpuContext(scope) && (view->viewFlags & kViewUserBacking) && view->tilingKind != 1 && view->tilingKind != 9 &&
        whole && !(cv && (cv[0] & kCvKeepsNoShadow))) {
      a->stateFlags |= kShadowKept;
      shadow = true;
    }
    if (!shadow) {
      // Worked out before the view is destroyed, because the view must not be read after that.
      // Families outside 6 to 8 get 0 and depend on the other tests at the end.
      compared = Family(scope) >= 6 && Family(scope) <= 8 ? ViewBytes(view) : 0;
      DropStore(scope, view);
      const OrrinViewRequest release{sizeof(OrrinViewRequest), view->index, a->handle};
      bOrrinDestroyView(scope, &release);
      released = true;
    }
  }
  // Reached with a live view only: the store was kept as a shadow or not written back at all.
  if (!released) {
    if (view->viewFlags & kViewBacking) view->viewFlags |= kViewBackingKept;
    compared = ViewBytes(view);
  }
  // The allocation leaves the locked state when it has no views left, is a heap, or this view
  // spanned all of it. A 0x4000-byte view of a 0x10000-byte allocation is not enough while other
  // views remain.
  if (a->viewCount == 0 || (a->stateFlags & kAllocHeap) || compared == a->size) {
    a->stateFlags &= ~kLockedBacking;
    ulOrrinRecomputeState(a);
    if (scope->root->backingLockedCount) --scope->root->backingLockedCount;
  }
  return kOrrinOk;
}

// ---- release of an allocation's memory ----

ULONG ulOrrinReleaseViewOnDestroy(OrrinCallScope* scope, OrrinView* view, void* argument, ULONG) {
  // Called for each view by ulOrrinReleaseAllocationMemoryOf, which passes the allocation as the
  // argument. A failed free leaves the store on the view, yet the result is still success.
  auto* a = static_cast<OrrinAllocation*>(argument);
  if (!view || !a) return kOrrinOk;
  if (view->backing.cpuAddress || view->backing.mmObject) {
    if (ulOrrinFreeBackingBlock(scope, &view->backing, view->backing.rawBacking != nullptr) == kOrrinOk) {
      view->backing = OrrinMemoryBlock{};
      view->viewFlags &= ~(kViewBacking | kViewBackingKept);
    }
  }
  if (a->viewCount && (a->stateFlags & kLockedInPlace) && view->lockCount > 0) {
    // However deep the nesting, say three locks, a count of 1 makes the single unlock below the
    // final one.
    view->lockCount = 1;
    BYTE unlock[72] = {};
    // Builds the start of an ordinary 72-byte unlock request: size, owner, allocation handle and
    // view index. The remaining bytes stay zero.
    const ULONG words[4] = {72, a->owner, a->handle, view->index};
    std::memcpy(unlock, words, sizeof words);
    ulOrrinUnlockInPlace(scope, unlock, a);
  } else if (view->viewFlags & kViewLayoutSet) {
    ulOrrinClearSurfaceLayout(scope, a, view);
  }
  return kOrrinOk;
}

// Serves as the filter for the walk over views and accepts each one.
BOOL bOrrinEnableDriverStub(OrrinHandleTable*, OrrinCallScope*, OrrinView*, void*) { return TRUE; }

ULONG ulOrrinReleaseAllocationMemoryOf(OrrinCallScope* scope, OrrinAllocation* a, ULONG releaseFlags, ULONG fenceSlot) {
  if (!scope || !scope->root || !a) return kOrrinBadAllocation;
  OrrinCallScope work = *scope;
  // A failed lookup may have written to the scope, so the caller's scope is copied in again.
  if ((a->stateFlags & kAllocSystemKind1) && !DefaultScope(scope, &work)) work = *scope;
  const ULONGLONG stamp = static_cast<ULONGLONG>(a->current.lockWords[1]) << 32 | a->current.lockWords[0];
  // Bit 0 checks the fence and goes on whatever the answer, and it takes precedence over bit 1,
  // which only marks the allocation. With neither set, an unreached fence ends the call before
  // anything has been released.
  if (releaseFlags & 1) {
    bOrrinBufferFenceReachedEx(&work, a->commandBufferKind, stamp);
  } else if (releaseFlags & 2) {
    a->stateFlags |= kFreeAfterUse;
  } else if (!bOrrinBufferFenceReached(&work, a->commandBufferKind, stamp)) {
    return kOrrinWaitFailed;
  }
  ULONG status = kOrrinOk;
  if ((a->stateFlags & kAllocLocked) && a->gpu0.mmObject) {
    status = ulOrrinPlaceMemoryBlock(&work, 4, a->gpu0.mmObject, 0, 0);
  }
  // Views go first, while the allocation's mapping and memory still exist for their unlocks to
  // use.
  ulOrrinForEachView(&work, bOrrinEnableDriverStub, ulOrrinReleaseViewOnDestroy, 0, nullptr, 0, a, a, 0);
  if (a->stateFlags & kAllocMapping) status = ulOrrinReleaseMapping(&work, a);
  if (GpuContext(&work) && a->state != kSystemState) {
    if (const OrrinRingSlot* slot = pOrrinRingSlot(&work, a->commandBufferKind, fenceSlot)) {
      // The slot's stamp must be stored before the release below, since freeing a manager block
      // passes these lock words on.
      a->current.lockWords[0] = static_cast<ULONG>(slot->stamp);
      a->current.lockWords[1] = static_cast<ULONG>(slot->stamp >> 32);
    }
  }
  const bool system = a->state == kSystemState;
  if ((a->stateFlags & kAllocPlaced) || system) {
    // Three ways out: memory with a GPU address outside the system state is released as placed
    // memory; other non-system memory, or system memory marked as reserved backing, is freed as a
    // block; the remaining system memory goes back as a command buffer.
    if (a->current.gpuAddress && !system) {
      status = ulOrrinReleaseMemory(&work, a);
    } else if (!system || (a->current.flags & kBlockBackingReserved)) {
      status = ulOrrinFreeBackingBlock(&work, &a->current, a->current.rawBacking != nullptr);
      if (status == kOrrinOk) a->current = OrrinMemoryBlock{};
    } else {
      status = ulOrrinReleaseCommandBuffer(&work, a->commandBufferKind, a);
    }
  }
  if ((a->stateFlags & kAllocBackingCopy) && !(a->stateFlags & kAllocLocked)) {
    // The first GPU's block decides for all copies whether they are user memory, so the copies of
    // one allocation must not mix the two kinds.
    status = ulOrrinFreeGpuCopies(&work, a, a->gpu0.rawBacking != nullptr);
    if (status == kOrrinOk) a->stateFlags &= ~(kAllocBackingCopy | kAllocContentsSaved);
  }
  return status;
}

// Checks the request before any lookup: at least 64 bytes, with the context in word 4, the handle
// in 8, the release flags in 12 and the fence slot in 16, all byte offsets.
ULONG ulOrrinReleaseAllocationMemory(const ULONG pair[2], const BYTE* request, OrrinCallScope* scopeOut) {
  if (!pair || !pair[0]) return kOrrinNoDevice;
  if (!request) return kOrrinNullRequest;
  if (OrrinWord(request, 0) < 64) return kOrrinShortRequest;
  const ULONG handle = OrrinWord(request, 8), context = OrrinWord(request, 4);
  if ((handle & kHandleIndexMask) == 0) return kOrrinBadAllocation;
  if (!context) return kOrrinBadContext;
  OrrinCallScope scope{};
  if (bOrrinLookupDevice(pair[0], pair[1], context, &scope) != kOrrinOk || !scope.context) return kOrrinBadContext;
  OrrinAllocation* a = pOrrinAllocationByHandle(scope.root, handle & kHandleIndexMask);
  if (!a) return kOrrinBadAllocation;
  const ULONG status = ulOrrinReleaseAllocationMemoryOf(&scope, a, OrrinWord(request, 12), OrrinWord(request, 16));
  // Filled in once the allocation has been found, even if its release then failed; earlier returns
  // leave it untouched.
  if (scopeOut) *scopeOut = scope;
  return status;
}
