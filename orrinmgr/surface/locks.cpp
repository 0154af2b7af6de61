// Allocation locks and CPU mappings: the in-place lock and unlock, views found or made by rectangle,
// the conversion of a tiled view to a linear picture through a staging allocation, and the lock
// statistics and budget per pool.
#include <cstring>

#include "../core/entries.h"
#include "orrin/blit.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

constexpr ULONG kLockedInPlace = 0x10000;
constexpr ULONG kLockedBacking = 0x20000;
// Lets wait mode 2 of WaitForLastUse clear the busy flag once the fence is reached; without it
// that mode only reads the state as idle.
constexpr ULONG kBusyWaitClears = 0x800;
constexpr ULONG kShadowCurrent = 0x20;
constexpr ULONG kShadowKept = 0x40000000;
constexpr ULONG kHeapMasks = 0xF000;
// ulOrrinLockPath copies this many bytes from the caller's request, so the caller must supply at
// least that much.
constexpr ULONG kLockRequestBytes = 128;

bool GpuContext(const OrrinCallScope* scope) { return scope->context && (scope->context->contextFlags & 1); }
// These two kinds need no conversion before the processor reads or writes them.
bool Linear(ULONG kind) { return kind == 1 || kind == 9; }
ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }
ULONGLONG Stamp(const OrrinAllocation* a) {
  return static_cast<ULONGLONG>(a->current.lockWords[1]) << 32 | a->current.lockWords[0];
}
ULONGLONG ViewBytes(const OrrinView* v) { return static_cast<ULONGLONG>(v->pitch) * v->rows; }

// The low three state flags give the state if any is set. Otherwise it is 8, which the lock
// answers by placing the allocation.
ULONG UnlockedState(const OrrinAllocation* a) { return (a->stateFlags & 7) ? (a->stateFlags & 7) : 8; }

// The request's offset in the form the context uses; a GPU-address context names it by GPU address.
ULONGLONG RequestOffset(const OrrinCallScope* scope, const BYTE* request) {
  if (bOrrinWideContext(scope)) return static_cast<ULONGLONG>(OrrinWord(request, 92)) << 32 | OrrinWord(request, 88);
  return OrrinWord(request, 48);
}

void StoreOffset(const OrrinCallScope* scope, BYTE* request, ULONGLONG offset) {
  const ULONG low = static_cast<ULONG>(offset), high = static_cast<ULONG>(offset >> 32);
  if (bOrrinWideContext(scope)) {
    std::memcpy(request + 88, &low, 4);
    std::memcpy(request + 92, &high, 4);
  } else {
    std::memcpy(request + 48, &low, 4);
  }
}

// Makes the offset relative to the allocation. With a GPU address of 0x100000, 0x100400 becomes
// 0x400, while a value below the address, such as 0x400, is taken as relative already.
void ConvertGpuOffset(const OrrinCallScope* scope, BYTE* request, const OrrinAllocation* a) {
  if (!GpuContext(scope)) return;
  ULONGLONG offset = RequestOffset(scope, request);
  if (bOrrinWideContext(scope)) {
    if (offset >= a->current.gpuAddress) offset -= a->current.gpuAddress;
  } else {
    const ULONG gpu = static_cast<ULONG>(a->current.gpuAddress);
    if (static_cast<ULONG>(offset) >= gpu) offset = static_cast<ULONG>(offset) - gpu;
  }
  StoreOffset(scope, request, offset);
}

// The rectangle must lie inside the allocation before any processor copy runs over it.
bool RectangleFits(const OrrinCallScope* scope, const BYTE* request, const OrrinAllocation* a) {
  const ULONG kind = OrrinWord(request, 16), width = OrrinWord(request, 32);
  const ULONG pitch = OrrinWord(request, 40), rows = OrrinWord(request, 44);
  const ULONG slices = OrrinWord(request, 56) ? OrrinWord(request, 56) : 1;
  if (kind < 1 || kind > 21 || pitch == 0 || rows == 0) return false;
  const ULONG perElement = ulOrrinViewBytesPerElement(scope, OrrinWord(request, 24));
  // The product is formed in 64 bits so that a large width cannot wrap and pass. A format of
  // unknown element size skips this test.
  if (perElement && static_cast<ULONGLONG>(width) * perElement > pitch) return false;
  const ULONGLONG perSlice = static_cast<ULONGLONG>(pitch) * rows;
  const ULONGLONG offset = RequestOffset(scope, request);
  // Testing the offset first keeps the subtraction from wrapping, and dividing the remainder by
  // the slice count avoids an overflowing product. In 0x100000 bytes from offset 0, four slices
  // may take up to 0x40000 each.
  if (offset > a->size || perSlice > (a->size - offset) / slices) return false;
  return true;
}

// Travels as the untyped argument of the view walk: bOrrinMatchView reads request and offset, and
// ulOrrinReturnView stores its find here.
struct MatchArgument {
  const BYTE* request;
  ULONGLONG offset;
  OrrinView* found;
};

// Counts locked views, not locks: it is called for a view's first lock and after its last unlock.
// Subtracting stops at 0 instead of wrapping.
void AddLockedView(OrrinCallScope* scope, const OrrinAllocation* a, const OrrinView* v, bool add) {
  OrrinPoolRecord* record = pOrrinPoolRecord(scope, a->pool);
  if (!record) return;
  if (add) {
    ++record->lockedViews;
    record->lockedBytes += ViewBytes(v);
  } else {
    if (record->lockedViews) --record->lockedViews;
    record->lockedBytes -= record->lockedBytes < ViewBytes(v) ? record->lockedBytes : ViewBytes(v);
  }
}

void ReplyAddresses(const OrrinReply& reply, ULONG form, const OrrinAllocation* a, ULONGLONG offset) {
  // Form 0 asks for the user address, 1 for the kernel address and 2 for both. With form 3 both
  // are returned as 0.
  const bool user = form == 0 || form == 2, kernel = form == 1 || form == 2;
  const ULONGLONG kernelAddress = kernel ? reinterpret_cast<ULONG>(a->current.cpuAddress) + offset : 0;
  const ULONGLONG userAddress = user ? reinterpret_cast<ULONG>(a->current.mappedAddress) + offset : 0;
  reply.PutKernelAddress(24, reinterpret_cast<const void*>(static_cast<ULONG>(kernelAddress)));
  reply.Put(28, pOrrinEscapeCaller() ? 0 : static_cast<ULONG>(kernelAddress >> 32));
  reply.Put64(32, userAddress);
}

// Waits on the last use by lock flags bits 4-5; answers 29 for a failed wait, and whether the state is
// to be read as if the allocation were not busy.
ULONG WaitForLastUse(OrrinCallScope* scope, ULONG lockFlags, OrrinAllocation* a, bool* readAsIdle) {
  *readAsIdle = false;
  if (!(a->stateFlags & kAllocBusy)) return kOrrinOk;
  const ULONG mode = (lockFlags >> 4) & 3;
  // Mode 1 goes on even when the fence has not been reached. The allocation then stays busy, and
  // the state check in the lock decides.
  if (mode == 1) {
    if (bOrrinFenceReachedEx(scope, Stamp(a))) a->stateFlags &= ~kAllocBusy;
  } else if (mode == 2) {
    if ((a->stateFlags & kBusyWaitClears) && bOrrinFenceReached(scope, Stamp(a))) {
      a->stateFlags &= ~(kAllocBusy | kBusyWaitClears);
    } else {
      *readAsIdle = true;
    }
  } else {
    // Modes 0 and 3 require the last use to be over; this is the only path that fails the lock
    // here.
    if (!bOrrinFenceReached(scope, Stamp(a))) return kOrrinWaitFailed;
    a->stateFlags &= ~kAllocBusy;
  }
  ulOrrinRecomputeState(a);
  return kOrrinOk;
}

ULONG LockThroughMemoryManager(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a, bool wantUser) {
  // A context of GPU addresses names the submission of the last use by its ring-0 fence slot.
  if (GpuContext(scope)) {
    if (const OrrinFenceSlot* slot = pOrrinFenceSlot(scope, OrrinWord(request, 72))) {
      a->current.lockWords[0] = static_cast<ULONG>(slot->stamp);
      a->current.lockWords[1] = static_cast<ULONG>(slot->stamp >> 32);
    }
    a->commandBufferKind = 0;
  }
  const ULONG status = ulOrrinRelocateSurface(scope, request, a, 1);
  if (status != kOrrinOk) return status;
  // Marks the user mapping as present, so that ulOrrinLockInPlace does not map the surface a
  // second time.
  if (wantUser) a->stateFlags |= kAllocMapping;
  a->stateFlags &= ~kAllocBusy;
  ulOrrinRecomputeState(a);
  return kOrrinOk;
}

// Pool kinds whose tiled views the processor sees only after a conversion.
bool ConvertingKind(ULONG pool) { return pool == 3 || pool == 4 || pool == 5 || pool == 7 || pool == 8; }

// Makes the placed allocation's view readable by the processor; reply bit 0 when it stays linear.
ULONG PrepareView(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a, OrrinView* view, bool placed,
                  ULONG* replyFlags) {
  const ULONG lockFlags = OrrinWord(request, 12);
  const ULONG kind = OrrinWord(request, 16);
  if (a->pool == 1) {
    if (Linear(kind) || (kind == 3 && Family(scope) == 1)) return kOrrinOk;
    view->tilingKind = kind;
    // A hardware surface layout is tried first; the contents are converted only when none can be
    // set.
    if (ulOrrinSetSurfaceLayout(scope, a, view) == kOrrinOk) return kOrrinOk;
    // placed means this lock has just placed the allocation and it holds no contents yet, so there
    // is nothing to convert. The view is still marked below, and the last unlock then tiles what
    // the processor wrote.
    if (!placed && ulOrrinConvertToLinear(view, scope, a) != kOrrinOk) {
      view->tilingKind = kind;
      return kOrrinNoView;
    }
    view->viewFlags |= kViewConvertedInPlace;
    return kOrrinOk;
  }
  if (!ConvertingKind(a->pool)) return kOrrinWrongKind;
  if (Linear(view->tilingKind)) return kOrrinOk;
  // Policy in bits 8 and 9, threshold in MiB from bit 10. Lock flags 0x4200 mean policy 2 with a
  // threshold of 16, so allocations of 16 MiB and more stay linear.
  const ULONG policy = (lockFlags >> 8) & 3;
  const ULONGLONG threshold = (lockFlags >> 10) & 0xFF;
  if (policy == 1 || (policy == 2 && (a->size >> 20) >= threshold)) {
    if (!placed && ulOrrinConvertToLinear(view, scope, a) != kOrrinOk) return kOrrinNoView;
    // The view becomes linear for good: kViewConvertedInPlace is not set, so the unlock does not
    // tile it again, and reply bit 0 tells the client.
    view->tilingKind = 1;
    *replyFlags |= 1;
    return kOrrinOk;
  }
  if (ulOrrinConvertToLinear(view, scope, a) != kOrrinOk) return kOrrinNoView;
  view->viewFlags |= kViewConvertedInPlace;
  return kOrrinOk;
}

// The staging allocation of a conversion: the allocation's record without its placement.
OrrinAllocation StagingOf(const OrrinAllocation* a, ULONGLONG size) {
  // Starts as a copy and then gives up everything tied to the original's memory: placements,
  // views, heap record and GPU addresses. Releasing the staging memory must not reach the original
  // through a shared pointer.
  OrrinAllocation s = *a;
  s.current = OrrinPlacement{};
  s.residencyWord = 0;
  s.stateFlags &= ~(kAllocPlaced | kLockedInPlace | kLockedBacking | kAllocMapping | kAllocBusy);
  s.creationFlags = (s.creationFlags & ~0x1Fu) | 0xF;  // pool kinds 1..4
  s.size = size;
  s.pool = 0;
  s.state = 8;
  s.viewCount = 0;
  s.inlineView = nullptr;
  s.heapRecord = nullptr;
  s.gpuAddresses = nullptr;
  for (OrrinPlacement*& p : s.placements) p = nullptr;
  return s;
}

bool HardwareFormat(ULONG format) { return format == 2 || format == 8 || format == 171 || format == 172; }

enum class ConversionMode { kPlain, kPadded, kResized };

ConversionMode ChooseMode(OrrinCallScope* scope, OrrinView* view, OrrinView* staging, OrrinAllocation* s,
                          bool toLinear) {
  // Both layouts are computed up front because bOrrinLayoutSize compares their computed sizes, and
  // Convert later takes the view's computed pitch and rows for a resized staging view.
  const bool viewHardware = ulOrrinComputeViewLayout(scope, view);
  const bool stagingHardware = ulOrrinComputeViewLayout(scope, staging);
  ULONGLONG size = s->size;
  if (!bOrrinLayoutSize(scope, view, staging, &size) || view->computedSize == staging->computedSize) {
    return ConversionMode::kPlain;
  }
  s->creationFlags &= ~0x2u;  // kind 2 no longer permitted
  s->size = size > s->size ? size : s->size;
  const bool paddedFormat = Family(scope) < 8 && HardwareFormat(view->format);
  // The two directions differ in one case only: when the view does not match the hardware but the
  // staging view does, conversion to linear pads, while conversion to tiled copies plainly.
  if (toLinear) {
    if (!viewHardware) return ConversionMode::kPadded;
    if (stagingHardware) return ConversionMode::kPlain;
    return paddedFormat ? ConversionMode::kPadded : ConversionMode::kResized;
  }
  if (stagingHardware) return ConversionMode::kPlain;
  if (!viewHardware) return ConversionMode::kPadded;
  return paddedFormat ? ConversionMode::kPadded : ConversionMode::kResized;
}

// Rewrites the view's contents in place by two transfers, allocation to staging and back. The view
// is described as tiled for one transfer and as linear for the other, and that difference makes
// the conversion.
ULONG Convert(OrrinView* view, OrrinCallScope* scope, OrrinAllocation* a, bool toLinear) {
  if (Linear(view->tilingKind)) return kOrrinOk;
  OrrinAllocation s = StagingOf(a, ViewBytes(view));
  OrrinView staging = *view;
  staging.tilingKind = 1;
  staging.offset = 0;
  staging.tileSplit = 0;
  const ULONG family = Family(scope);
  ConversionMode mode = ConversionMode::kPlain;
  if (family >= 6 && family <= 8) {
    mode = ChooseMode(scope, view, &staging, &s, toLinear);
    if (mode == ConversionMode::kPadded) view->viewFlags |= kViewPadded;
    if (mode == ConversionMode::kResized) {
      // The staging view takes the pitch and rows the hardware expects. It is changed before the
      // placement, which works with the size ChooseMode has already raised.
      staging.pitch = view->computedPitch;
      staging.rows = view->computedRows;
      staging.bytesPerSlice = view->computedRows / staging.slices * view->computedPitch;
    }
  }
  const ULONG status = ulOrrinPlaceAllocation(scope, &s);
  if (status != kOrrinOk) return status;
  ULONG first = 0x01, second = 0x01;
  if (family >= 6) {
    first = second = mode == ConversionMode::kPadded ? 0xE1 : 0xA1;
    // The two transfers need different flags here. 0xE1 goes to the one that treats the allocation
    // as linear: the second on the way to linear, the first on the way to tiled.
    if (mode == ConversionMode::kResized) {
      first = toLinear ? 0xA1 : 0xE1;
      second = toLinear ? 0xE1 : 0xA1;
    }
  }
  const ULONG kind = view->tilingKind, split = view->tileSplit;
  auto asLinear = [&](bool on) {
    view->tilingKind = on ? 1 : kind;
    view->tileSplit = on ? 0 : split;
  };
  // The requests hold a pointer to the view, not a copy, so its description must be switched
  // before each transfer.
  asLinear(!toLinear);
  const OrrinTransferRequest outward{scope, ORRIN_XFER_VIEW_TO_VIEW, first, a, view, &s, &staging};
  const ULONG out = ulOrrinTransferRoute(&outward);
  asLinear(toLinear);
  const OrrinTransferRequest inward{scope, ORRIN_XFER_VIEW_TO_VIEW, second, &s, &staging, a, view};
  // Skipped when the first transfer failed; otherwise incomplete staging contents would overwrite
  // the allocation.
  const ULONG back = out == kOrrinOk ? ulOrrinTransferRoute(&inward) : out;
  // Restores the kind and split after success and failure alike. A caller that wants the view to
  // stay linear sets that itself, as PrepareView does.
  asLinear(false);
  ulOrrinReleaseMemory(scope, &s);
  return out == kOrrinOk && back == kOrrinOk ? kOrrinOk : kOrrinFailure;
}

}  // namespace

// ---- staging allocations and store alignment ----

OrrinAllocation* pOrrinPlaceStaging(OrrinCallScope* scope, OrrinAllocation* a, BOOL excludeKind2) {
  if (!scope || !scope->root || !a) return nullptr;
  const bool wide = bOrrinWideContext(scope);
  // The placement list: every kind in ascending order but the allocation's own and the excluded ones;
  // the listed kinds 1..5 are also the permitted ones. The list holds at most seven kinds.
  BYTE list[7] = {};
  ULONG listed = 0, kinds = 0;
  // For an allocation in pool 3 with kind 2 excluded, the list is 1, 4, 5, 6, 7, 8 and the
  // permitted bits are 0x19. With nothing excluded and pool 0, kind 8 no longer fits.
  for (ULONG kind = 1; kind <= 8 && listed < sizeof list; ++kind) {
    if (kind == a->pool || (kind == 2 && excludeKind2)) continue;
    if (kind == 3 && GpuContext(scope) && !ulOrrinHasCapability(scope, 2) && a->pool == 2) continue;
    list[listed++] = static_cast<BYTE>(kind);
    if (kind <= 5) kinds |= 1u << (kind - 1);
  }
  BYTE create[kLockRequestBytes] = {};
  // A wide context leaves the 32-bit size at 0 and passes the full size in the eight bytes at 96.
  const ULONG words[4] = {kLockRequestBytes, a->owner, (a->creationFlags & ~0x1Fu) | kinds,
                          wide ? 0u : static_cast<ULONG>(a->size)};
  std::memcpy(create, words, sizeof words);
  const ULONG alignment = a->creationWordA;
  std::memcpy(create + 16, &alignment, 4);
  std::memcpy(create + 88, &a->creationWordB, 4);
  if (wide) std::memcpy(create + 96, &a->size, 8);
  create[24] = static_cast<BYTE>(listed);
  std::memcpy(create + 28, list, listed);
  return pOrrinNewAllocation(scope->pair, create, 8);
}

// Releases by owner and handle along the ordinary path, as pOrrinPlaceStaging creates a regular
// allocation with a handle.
ULONG ulOrrinDropStaging(OrrinCallScope* scope, OrrinAllocation* staging) {
  if (!scope || !staging) return kOrrinFailure;
  const OrrinReleaseRequest release{sizeof(OrrinReleaseRequest), staging->owner, staging->handle};
  return ulOrrinReleaseAllocation(scope, &release);
}

// Families 6 to 8 ask the layout queries, with the rows divided among the slices. Families 1 to 5
// use fixed values, 2048 for kinds 2, 4 and 8 and 32 otherwise. Outside these, the alignment given
// at creation counts, or 0 without an allocation.
ULONG ulOrrinViewAlignment(OrrinAllocation* a, OrrinCallScope* scope, const OrrinView* v) {
  const ULONG family = Family(scope);
  if (family >= 6 && family <= 8) {
    ULONG code = 0;
    bOrrinViewFormatToQuery(v->format, &code);
    const ULONG slices = v->slices ? v->slices : 1;
    return ulOrrinQueryAlignment(scope, v->rows / slices, v->pitch, code, v->tilingKind,
                                 family == 8 ? v->tilingIndex : 0, slices, 1, 0);
  }
  if (family >= 1 && family <= 5) return v->tilingKind == 2 || v->tilingKind == 4 || v->tilingKind == 8 ? 2048 : 32;
  return a ? a->creationWordA : 0;
}

// ---- state and bookkeeping ----

void vOrrinRefreshBusy(OrrinCallScope* scope, OrrinAllocation* a) {
  // Only state 11 is acted on. Once the fence of its command buffer kind is reached, the busy flag
  // goes and the state is worked out anew from the remaining flags.
  if (!a || a->state != 11) return;
  if (bOrrinBufferFenceReached(scope, a->commandBufferKind, Stamp(a))) {
    a->stateFlags &= ~kAllocBusy;
    ulOrrinRecomputeState(a);
  }
}

// A pool lets a share of its size be locked: from 20 % for small pools up to 60 % from 150 MiB on.
ULONGLONG ulOrrinLockBudget(ULONGLONG poolSize) {
  // A pool of 90 MiB gets 90 / 3 + 10 = 40 percent; one of 24 MiB would get 18 and is raised to
  // 20.
  ULONGLONG percent = (poolSize >> 20) / 3 + 10;
  if (percent < 20) percent = 20;
  if (percent > 60) percent = 60;
  return poolSize / 100 * percent;
}

// Contexts with GPU addresses and pool 0 have no budget, and a pool without a record does not
// limit the lock either. Reaching the budget exactly is still allowed.
BOOL bOrrinLockBudgetExceeded(OrrinCallScope* scope, ULONG pool, ULONGLONG bytes) {
  if (GpuContext(scope) || pool == 0) return FALSE;
  const OrrinPoolRecord* record = pOrrinPoolRecord(scope, pool);
  return record && record->lockedBytes + bytes > record->lockBudget;
}

// ---- views ----

OrrinView* pOrrinViewByIndex(const OrrinCallScope* scope, const OrrinAllocation* a, ULONG index) {
  // Index 0 names no view and index 1 the view kept in the allocation itself; higher indices go
  // through the root's view table.
  if (!scope || !scope->root || !a || index == 0) return nullptr;
  if (index == 1) return a->inlineView;
  const OrrinHandleTable* views = scope->root->viewTable;
  if (!views || index >= views->capacity) return nullptr;
  auto* const* element = static_cast<OrrinView* const*>(pOrrinTableElement(views, index));
  // Through an escape any index can be named: only the allocation's own views answer.
  OrrinView* v = element ? *element : nullptr;
  return v && v->allocationHandle == a->handle ? v : nullptr;
}

// Compares size, pitch and offset but neither format nor tiling kind, so a view that is found
// keeps the ones it already has.
BOOL bOrrinMatchView(OrrinHandleTable*, OrrinCallScope*, OrrinView* v, void* argument) {
  const auto* m = static_cast<const MatchArgument*>(argument);
  return v->width == OrrinWord(m->request, 32) && v->height == OrrinWord(m->request, 36) &&
         v->pitch == OrrinWord(m->request, 40) && v->offset == m->offset;
}

ULONG ulOrrinReturnView(OrrinCallScope*, OrrinView* v, void* argument, ULONG) {
  auto* m = static_cast<MatchArgument*>(argument);
  // Keeps the first match even if the walk reports more.
  if (!m->found) m->found = v;
  return 0;
}

OrrinView* pOrrinFindOrCreateView(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a) {
  MatchArgument match{request, RequestOffset(scope, request), nullptr};
  ulOrrinForEachView(scope, bOrrinMatchView, ulOrrinReturnView, 1, nullptr, 0, a, &match, 0);
  if (match.found) return match.found;
  // Tested only when a new view is needed; the conversions later run over the rectangle stored in
  // it.
  if (!RectangleFits(scope, request, a)) return nullptr;
  OrrinView* v = pOrrinCreateView(scope, request);
  if (v) v->lockFlags = OrrinWord(request, 12);
  return v;
}

// ---- conversions ----

ULONG ulOrrinConvertToLinear(OrrinView* view, OrrinCallScope* scope, OrrinAllocation* a) {
  return view && scope && a ? Convert(view, scope, a, true) : kOrrinFailure;
}

ULONG ulOrrinConvertToTiled(OrrinView* view, OrrinCallScope* scope, OrrinAllocation* a) {
  return view && scope && a ? Convert(view, scope, a, false) : kOrrinFailure;
}

// ---- locks ----

ULONG ulOrrinLockInPlace(OrrinCallScope* scope, const BYTE* request, BYTE* replyBytes, OrrinAllocation* a,
                         bool placed) {
  const OrrinReply reply(replyBytes);
  const ULONG lockFlags = OrrinWord(request, 12);
  const ULONG form = (lockFlags >> 2) & 3;
  const bool wantUser = form == 0 || form == 2;
  // The lock's own placements: request flag 2 with lock flag bit 6, and the pools' lock budgets
  // respected (0x80) unless option 0x10 tries the listed kinds one by one itself.
  const ULONG placeFlags = ((lockFlags & 0x40) ? 2 : 0) | ((OrrinWord(request, 52) & 0x10) ? 0 : 0x80);
  bool throughManager = false;
  // Every pass judges the allocation afresh. Restoring contents or placing the allocation changes
  // its state, so those steps start over instead of falling through to the mapping.
  for (;;) {
    if (a->stateFlags & kLockedBacking) return kOrrinWrongKind;
    const ULONGLONG bytes = static_cast<ULONGLONG>(OrrinWord(request, 40)) * OrrinWord(request, 44);
    // The budget applies only once the allocation has more than one view and none of the heap bits
    // is set. The bytes are the requested pitch times rows.
    if (a->viewCount > 1 && !(a->stateFlags & kHeapMasks) && bOrrinLockBudgetExceeded(scope, a->pool, bytes)) {
      return kOrrinBudgetExceeded;
    }
    bool readAsIdle = false;
    // Three conditions lead through the memory manager: lock flag bit 7, an allocation already
    // placed, and an adapter whose flag bit 0 is set. Otherwise the last use is awaited here.
    if ((lockFlags & 0x80) && (a->stateFlags & kAllocPlaced) && (scope->root->adapterFlags & 1)) {
      const ULONG status = LockThroughMemoryManager(scope, request, a, wantUser);
      if (status != kOrrinOk) return status;
      throughManager = true;
    } else {
      const ULONG status = WaitForLastUse(scope, lockFlags, a, &readAsIdle);
      if (status != kOrrinOk) return status;
    }
    OrrinView* view = pOrrinFindOrCreateView(scope, request, a);
    if (!view) return kOrrinNoView;
    // When the wait was told to ignore a busy allocation, the stored state cannot be used, so the
    // state is derived from the flags as if it were idle.
    ULONG state = readAsIdle ? ((a->stateFlags & kLockedInPlace) ? 9 : UnlockedState(a)) : a->state;
    // State 9 can come from a lock on another view. This view has not been prepared yet, so it is
    // treated as unlocked and goes through PrepareView.
    if (state == 9 && view->lockCount == 0) state = UnlockedState(a);
    if (state < 1 || state > 9) return kOrrinWrongKind;
    ULONG replyFlags = 0;
    bool mapped = (a->stateFlags & kAllocMapping) != 0;
    // In these states the contents have to be copied back: memory is placed, the copy is
    // transferred into it, and the loop starts again. If the transfer fails, the new memory is
    // released.
    if (state == 2 || state == 6) {
      // 0x100: the placement leaves the contents to the restore below.
      if (ulOrrinPlaceAllocation(scope, a, placeFlags | 0x100) != kOrrinOk) return kOrrinNoMemory;
      const OrrinTransferRequest restore{scope, ORRIN_XFER_COPY_TO_ALLOC, kXferWait, a};
      if (ulOrrinTransferRoute(&restore) != kOrrinOk) {
        ulOrrinReleaseMemory(scope, a);
        return kOrrinNoView;
      }
      a->stateFlags |= kAllocContentsRestored;
      // The memory now holds real contents, so PrepareView must not skip converting them.
      placed = false;
      continue;
    }
    if (state == 4) return kOrrinWrongKind;
    if (state == 8) {
      if (ulOrrinPlaceAllocation(scope, a, placeFlags) != kOrrinOk) return kOrrinNoMemory;
      ulOrrinRecomputeState(a);
      // Fresh memory without contents: this lets PrepareView leave out the conversion on the next
      // pass.
      placed = true;
      continue;
    }
    if (state == 9) {
      // Clearing the flag makes the step below map the surface again, so the reply carries a newly
      // obtained user address.
      if (mapped && wantUser) {
        a->stateFlags &= ~kAllocMapping;
        mapped = false;
      }
    } else {
      const ULONG status = PrepareView(scope, request, a, view, placed, &replyFlags);
      if (status != kOrrinOk) return status;
    }
    if (wantUser && !mapped && a->current.mmObject) {
      void* address = nullptr;
      const ULONG status = ulOrrinLockSurface(scope, 1, 0, a->current.mmObject, &address);
      if (status != kOrrinOk) return status;
      a->current.mappedAddress = address;
      a->stateFlags |= kAllocMapping;
    }
    ReplyAddresses(reply, form, a, view->offset);
    // Must come before the increment, because a count of 0 is what identifies the view's first
    // lock.
    if (view->lockCount == 0) AddLockedView(scope, a, view, true);
    ++view->lockCount;
    reply.Put(16, a->pool);
    reply.Put(4, OrrinWord(request, 4));
    reply.Put(8, a->handle);
    reply.Put(12, view->index);
    if (GpuContext(scope)) {
      vOrrinReplyGpuAddress(scope, reply, a, 40, 64);
      // Bit 63 of the memory manager's refreshed address is not part of the address handed back.
      if (throughManager && bOrrinWideContext(scope)) reply.Put64(64, a->current.gpuAddress & ~(1ull << 63));
    } else {
      // Without GPU addresses the client reads zeros there, whatever its buffer held.
      reply.Put(40, 0);
      for (ULONG offset = 64; offset < 72 + 8 * kOrrinMaxGpus; offset += 4) reply.Put(offset, 0);
    }
    reply.Put(20, replyFlags);
    a->stateFlags |= kLockedInPlace;
    a->state = 9;
    return kOrrinOk;
  }
}

namespace {

// The placement word and kinds list, kept across a step that narrows the list.
struct KeptList {
  OrrinAllocation* a;
  ULONG word;
  BYTE kinds[sizeof OrrinAllocation::kinds];
  // Only takes the copy; nothing is put back until Restore is called, so each user must call it on
  // its way out.
  explicit KeptList(OrrinAllocation* allocation) : a(allocation), word(allocation->residencyWord) {
    std::memcpy(kinds, allocation->kinds, sizeof kinds);
  }
  void Restore() const {
    a->residencyWord = word;
    std::memcpy(a->kinds, kinds, sizeof kinds);
  }
  ULONG Count() const { return word & 7; }
};

// Lock flag bit 6 asks placements and moves for request flag 2.
ULONG LockRequestFlags(const BYTE* request) { return (OrrinWord(request, 12) & 0x40) ? 2 : 0; }

}  // namespace

// Places the allocation in each kind of its placement list in turn, demoting the best-fit occupant of
// a kind that has no room.
void vOrrinPlaceInListKinds(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a) {
  // With no placement list there is nothing to try. The routine reports no result:
  // ulOrrinLockInPlace looks at the allocation's state afterwards and places it if that is still
  // needed.
  if (!ulOrrinResidencyKinds(a)) return;
  const KeptList kept(a);
  const ULONG flags = LockRequestFlags(request);
  const ULONG options = OrrinWord(request, 52);
  for (ULONG i = 0; i < kept.Count() && i < sizeof kept.kinds; ++i) {
    const BYTE kind = kept.kinds[i];
    // The low three bits of the word count the listed kinds. Setting them to 1 with a single entry
    // confines the placement to this kind.
    a->residencyWord = (kept.word & ~7u) | 1;
    std::memset(a->kinds, 0, sizeof a->kinds);
    a->kinds[0] = kind;
    // Kind 2 is not tried directly and goes straight to the demotion of an occupant.
    const bool placed = kind != 2 && ulOrrinPlaceAllocation(scope, a, flags) == kOrrinOk;
    kept.Restore();
    if (placed) return;
    OrrinAllocation* occupant = pOrrinFindBestFit(scope, kind, a);
    // The option bits change places: option 0x4 becomes move flag 8, and option 0x8 becomes move
    // flag 4.
    const ULONG moveFlags = flags | ((options & 0x4) ? 8 : 0) | ((options & 0x8) ? 4 : 0);
    // A successful demotion ends the walk with the allocation still unplaced; the lock that
    // follows places it using the full, restored list.
    if (occupant && occupant != a && pOrrinDemote(scope, occupant, 0, 0, moveFlags)) return;
  }
  kept.Restore();
}

ULONG ulOrrinLockInPlaceWithOptions(OrrinCallScope* scope, const BYTE* request, BYTE* reply, OrrinAllocation* a) {
  const ULONG options = OrrinWord(request, 52);
  const bool promote = options & 0x4, place = options & 0x8;
  const bool placed = a->stateFlags & kAllocPlaced;
  const ULONG flags = LockRequestFlags(request);
  // Option 0x4 alone moves an allocation that is already placed, 0x8 places one that is not, and
  // both together move a placed one towards the first kind of its list. A move that fails does not
  // stop the lock, since its result is not looked at.
  if (promote && !place && placed && ulOrrinPlacementIndex(a) != 1) {
    pOrrinPromote(scope, a, 0, 2, flags);
  } else if (place && !placed) {
    vOrrinPlaceInListKinds(scope, request, a);
  } else if (promote && place && placed && ulOrrinPlacementIndex(a) != 1) {
    const KeptList kept(a);
    pOrrinPromote(scope, a, kept.kinds[0], 2, flags ? 14 : 12);
    kept.Restore();
  }
  return ulOrrinLockInPlace(scope, request, reply, a, false);
}

ULONG ulOrrinLockEitherWay(OrrinCallScope* scope, const BYTE* request, BYTE* reply, ULONG replySize,
                           OrrinAllocation* a) {
  // Option 0x10: an unplaced allocation with a list tries its kinds one by one, each in place first.
  if ((OrrinWord(request, 52) & 0x10) && ulOrrinResidencyKinds(a) && !(a->stateFlags & kAllocPlaced)) {
    const KeptList kept(a);
    ULONG status = kOrrinNoView;
    for (ULONG i = 0; i < kept.Count() && i < sizeof kept.kinds; ++i) {
      std::memset(a->kinds, 0, sizeof a->kinds);
      // The kind keeps its own position and the other entries are 0, while the count in the
      // residency word stays unchanged.
      a->kinds[i] = kept.kinds[i];
      status = ulOrrinLockInPlace(scope, request, reply, a, false);
      // Lack of memory moves on to the next kind. Any other failure first tries the backing store
      // with the list narrowed to this kind.
      if (status != kOrrinOk && status != kOrrinNoMemory) {
        status = ulOrrinLockThroughBackingStore(scope, request, reply, replySize, a);
      }
      if (status == kOrrinOk) break;
    }
    kept.Restore();
    return status;
  }
  // An allocation with a kept shadow goes straight to the backing store; for others that is the
  // fallback when the lock in place fails.
  if (!(a->stateFlags & kShadowKept)) {
    const ULONG status = ulOrrinLockInPlaceWithOptions(scope, request, reply, a);
    if (status == kOrrinOk) return status;
  }
  return ulOrrinLockThroughBackingStore(scope, request, reply, replySize, a);
}

ULONG ulOrrinLockPath(OrrinCallScope* scope, const BYTE* callerRequest, BYTE* reply, ULONG replySize,
                      OrrinAllocation* a) {
  BYTE request[kLockRequestBytes];
  // Works on a copy because ConvertGpuOffset rewrites the offset, and the caller's request must
  // stay as it was.
  std::memcpy(request, callerRequest, sizeof request);
  ConvertGpuOffset(scope, request, a);
  // Bits 0 and 1 choose the path: 1 locks in place only, 2 through the backing store only, and 0
  // or 3 tries both.
  switch (OrrinWord(request, 12) & 3) {
    case 1:
      return ulOrrinLockInPlaceWithOptions(scope, request, reply, a);
    case 2:
      return ulOrrinLockThroughBackingStore(scope, request, reply, replySize, a);
    default:
      return ulOrrinLockEitherWay(scope, request, reply, replySize, a);
  }
}

// ---- unlock ----

ULONG ulOrrinUnlockInPlace(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a) {
  if (!(a->stateFlags & kLockedInPlace)) return kOrrinWrongKind;
  // In an unlock request this word is the view index; in a lock request the same position holds
  // the lock flags.
  const ULONG index = OrrinWord(request, 12);
  OrrinView* view = pOrrinViewByIndex(scope, a, index);
  if (!view) return kOrrinNoViews;
  if (view->lockCount == 0) return kOrrinOk;
  // Locks on a view nest: only the last unlock converts, unmaps and releases. An unlock of a view
  // that is not locked succeeds without any change.
  if (--view->lockCount > 0) return kOrrinOk;
  ULONG status = kOrrinOk;
  if (view->viewFlags & kViewConvertedInPlace) {
    status = ulOrrinConvertToTiled(view, scope, a);
    // Cleared as soon as the conversion succeeds. If a later step fails and the client unlocks
    // again, the contents are not tiled a second time.
    if (status == kOrrinOk) view->viewFlags &= ~kViewConvertedInPlace;
  }
  if (status == kOrrinOk && (view->viewFlags & kViewLayoutSet)) status = ulOrrinClearSurfaceLayout(scope, a, view);
  if (status == kOrrinOk && (a->stateFlags & kAllocMapping)) {
    status = ulOrrinUnlockSurface(scope, 0, 0, a->current.mmObject);
    if (status == kOrrinOk) a->stateFlags &= ~kAllocMapping;
  }
  if (status != kOrrinOk) {
    // The lock is counted again, so the view remains locked and the client can repeat the unlock.
    ++view->lockCount;
    return status;
  }
  // Has to run while the view still exists, because the bytes to subtract are computed from it.
  AddLockedView(scope, a, view, false);
  // A view that spans the whole allocation, such as 4096 bytes by 256 rows in 1 MiB, is kept for
  // later locks; smaller ones are destroyed after their last unlock.
  const bool whole = ViewBytes(view) == a->size && (a->size >> 32) == 0;
  const OrrinViewRequest release{sizeof(OrrinViewRequest), index, a->handle};
  // With other views present, only this one goes. The allocation stays marked as locked in place,
  // so they can still be unlocked.
  if (a->viewCount > 1 && !(a->stateFlags & kAllocHeap) && !whole) {
    bOrrinDestroyView(scope, &release);
    return kOrrinOk;
  }
  a->stateFlags &= ~kLockedInPlace;
  ulOrrinRecomputeState(a);
  // Reads the view's flags and therefore has to come before the view may be destroyed below.
  if ((view->viewFlags & kViewBacking) && (a->stateFlags & kShadowKept)) a->stateFlags &= ~kShadowCurrent;
  if (!whole) bOrrinDestroyView(scope, &release);
  return kOrrinOk;
}

ULONG ulOrrinUnlockPath(OrrinCallScope* scope, const BYTE* request, OrrinAllocation* a) {
  // The state flags recorded by the lock choose the matching unlock, so the client need not say
  // which path its lock took. An allocation with neither flag is refused.
  if (a->stateFlags & kLockedInPlace) return ulOrrinUnlockInPlace(scope, request, a);
  if (a->stateFlags & kLockedBacking) return ulOrrinUnlockThroughBackingStore(scope, request, a);
  return kOrrinWrongKind;
}
