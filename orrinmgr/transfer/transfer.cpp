// The transfer engine: every memory move of the manager goes through the router, which picks the GPUs
// a transfer runs on, and the dispatch, which checks the request and tries the copy engines in a fixed
// order; the staged transfer bounces an allocation through a small temporary one.
#include <cstring>
#include <initializer_list>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// Routes a transfer by pool class and replication mode, then runs it with the first engine that
// accepts it. ulOrrinTransferRoute reads a compile-time table and calls ulOrrinTransferDispatch
// once, or once per GPU, with the GPU mask in the flags. Dispatch checks the objects, merges the
// adapter's exclusions, tries GPU engines and falls back to a processor copy; if it has to move
// the destination to another pool, it goes back through the router. ulOrrinTransferStaged sits on
// top and feeds the router one small chunk at a time.
constexpr ULONG kStatusMissing = 2;
constexpr ULONG kStatusNoPool = 3;
constexpr ULONG kStatusUnknownType = 4;
constexpr ULONG kBusyState = 11;
constexpr ULONG kStagedChunk = 1024;
// Classes 1 and 2 act as separate bits, so the router can OR two of them: pools 1 and 2 give 1,
// pool 3 gives 2, and a pair that spans both gives 3.
constexpr ULONG kPoolClasses[10] = {0, 1, 1, 2, 0, 0, 0, 0, 0, 0};

// Route entries by type 1..7 for one (mixed bit, mode, class) row; every other row is all zeros.
struct RouteRow {
  ULONG mixed, mode, firstClass, lastClass;
  BYTE entries[7];
};
constexpr RouteRow kRouteRows[] = {
    {0, 1, 1, 1, {1, 0, 1, 0, 1, 0, 1}},
    {0, 2, 1, 3, {1, 2, 1, 0, 2, 0, 1}},
    {1, 1, 1, 1, {1, 0, 1, 0, 1, 0, 1}},
    {1, 1, 3, 3, {1, 0, 1, 0, 0, 0, 0}},
    {1, 2, 1, 3, {1, 2, 1, 0, 2, 0, 1}},
};

struct RouteTable {
  BYTE entries[192];
  constexpr RouteTable() : entries() {
    for (const RouteRow& r : kRouteRows) {
      for (ULONG c = r.firstClass; c <= r.lastClass; ++c) {
        // The largest index is 7 + 8*3 + 32*2 + 96*1 = 191, which just fits the 192 entries. Type
        // 1 in class 3, mode 1, mixed 1 lands at 1 + 24 + 32 + 96 = 153.
        for (ULONG t = 1; t <= 7; ++t) entries[t + 8 * c + 32 * r.mode + 96 * r.mixed] = r.entries[t - 1];
      }
    }
  }
};
constexpr RouteTable kRouteTable;

bool Linear(ULONG kind) { return kind == 1 || kind == 9; }
// Without adapter info the family is 0, so each "below 6" test takes the oldest-family branch.
ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }
// Two bits, 27 and 28, so the result is 0 to 3; creation flags of 0x10000000 give 2. The router
// refuses 3.
ULONG ReplicationMode(const OrrinAllocation* a) { return (a->creationFlags >> 27) & 3; }
ULONGLONG Stamp(const OrrinAllocation* a) {
  return static_cast<ULONGLONG>(a->current.lockWords[1]) << 32 | a->current.lockWords[0];
}

// Takes the request by value because the flags are rewritten on the way and the caller's copy must
// stay as it was.
ULONG Dispatch(OrrinTransferRequest request) {
  const OrrinTransferRequest* r = &request;
  OrrinCallScope* scope = r->scope;
  const ULONG type = r->type;
  if (type < 1 || type > 7) return kStatusUnknownType;
  if (!scope || !scope->root) return kStatusMissing;
  // Step 1: the objects the type names, their pools and the tiling of the views.
  ULONG error = 0;
  const bool twoAllocations = type == ORRIN_XFER_ALLOC_TO_ALLOC || type == ORRIN_XFER_VIEW_TO_VIEW;
  const bool viewed = type >= ORRIN_XFER_VIEW_TO_VIEW && type != ORRIN_XFER_COPY_TO_ALLOC;
  // A failure is only noted here, and the block below then leaves the kinds at 0, so no missing
  // object is read.
  if (!r->first || (twoAllocations && !r->second) || (viewed && !r->firstView) ||
      (type == ORRIN_XFER_VIEW_TO_VIEW && !r->secondView)) {
    error = kStatusMissing;
  } else if (type != ORRIN_XFER_COPY_VIEW_TO_BLOCK &&
             (r->first->pool == 0 || r->first->pool >= 10 || (twoAllocations && (r->second->pool == 0 || r->second->pool >= 10)))) {
    error = kStatusNoPool;
  }
  // Tiling 1 means no conversion, 2 a tiled destination and 3 a tiled source with a linear
  // destination. A linear first view and a tiled second view give 2, and so do two tiled views of
  // different kinds.
  ULONG sourceKind = 0, destinationKind = 0, tiling = 1;
  if (!error) {
    if (type <= ORRIN_XFER_VIEW_TO_BLOCK) sourceKind = r->first->pool;
    if (twoAllocations) destinationKind = r->second->pool;
    if (type == ORRIN_XFER_COPY_TO_ALLOC || type == ORRIN_XFER_BLOCK_TO_VIEW) destinationKind = r->first->pool;
    if (type == ORRIN_XFER_VIEW_TO_VIEW) {
      const bool a = Linear(r->firstView->tilingKind), b = Linear(r->secondView->tilingKind);
      if (a != b || (!a && r->firstView->tilingKind != r->secondView->tilingKind)) tiling = b ? 3 : 2;
    } else if (viewed && !Linear(r->firstView->tilingKind)) {
      tiling = type == ORRIN_XFER_BLOCK_TO_VIEW ? 2 : 3;
    }
  }
  OrrinCopyPosition position{};
  if (r->rectangle && r->rectangle[0] && (type == ORRIN_XFER_VIEW_TO_VIEW || type == ORRIN_XFER_BLOCK_TO_VIEW)) {
    position = type == ORRIN_XFER_VIEW_TO_VIEW ? OrrinCopyPosition{r->rectangle, 0, 0, r->x, r->y}
                                               : OrrinCopyPosition{r->rectangle, r->x, r->y, r->x, r->y};
  } else if (type == ORRIN_XFER_COPY_VIEW_TO_BLOCK) {
    position = OrrinCopyPosition{nullptr, r->x, r->y, 0, 0};
  }
  // Step 2: the adapter's exclusions.
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  const ULONG bc = e ? e->BcFlags : 0;
  // The adapter's low five bits land on flag bits 5 to 9, next to the exclusions the caller asked
  // for; a BcFlags value of 1 adds 0x20.
  ULONG flags = r->flags | (bc & 0x1F) << 5;
  if (Family(scope) < 6 || (bc & kBcNoTiledChance)) flags |= kXferNoTiledChance;
  constexpr ULONG kGpuEngines = kXferNoModuleBlit | kXferNoSecondEngine | kXferNoPackets | kXferNoDma;
  bool noGpu = (flags & kGpuEngines) == kGpuEngines;
  // This comes before the step 1 error is returned, so a request with every engine excluded gets
  // kStatusMissing even when its pools are also wrong.
  if (noGpu && (flags & kXferNoProcessor)) return kStatusMissing;
  if (error) return error;
  // Step 4: a write-combined destination is moved out of the aperture when the adapter needs that.
  if (!ulOrrinHasCapability(scope, 2)) {
    OrrinAllocation* destination = twoAllocations ? r->second : r->first;
    if (destinationKind == 3) {
      const ULONG replaced = ulOrrinReplaceOutOfPool(scope, 3, destination);
      OrrinAllocation* moved = replaced == kOrrinOk
                                   ? pOrrinAllocationByHandle(scope->root, destination->handle & kHandleIndexMask)
                                   : nullptr;
      // If the destination cannot be found again or is still in pool 3, the GPU engines are ruled
      // out and the processor group takes over.
      if (!moved || moved->pool == 3) {
        noGpu = true;
      } else if (moved->pool != 0) {
        // The new pool can change the route entry, so the request starts again at the router, with
        // the caller's flags rather than the merged ones. It cannot loop on this step, since the
        // moved allocation is no longer in pool 3.
        OrrinTransferRequest again = request;
        if (twoAllocations) {
          // When source and destination are the same allocation, both must follow the move.
          if (r->first == r->second) again.first = moved;
          again.second = moved;
        } else {
          again.first = moved;
        }
        return ulOrrinTransferRoute(&again);
      }
    }
    if ((flags & kXferWait) && sourceKind == 3) noGpu = true;
  }
  request.flags = flags;
  // Step 5: processor or GPU group.
  const bool linearView = !viewed || Linear(r->firstView->tilingKind);
  bool processor = noGpu || (type == ORRIN_XFER_COPY_VIEW_TO_BLOCK && (Family(scope) < 6 || linearView) &&
                             !(flags & kXferNoProcessor));
  if (!processor) {
    bool toProcessor = false, forcePackets = false;
    const bool systemSource = type >= ORRIN_XFER_COPY_TO_ALLOC;
    const bool videoDestination = destinationKind == 1 || destinationKind == 2;
    if (systemSource && !videoDestination) {
      if (!(bc & kBcSystemToProcessor)) {
        toProcessor = true;
      } else if (type == ORRIN_XFER_COPY_TO_ALLOC || (type == ORRIN_XFER_BLOCK_TO_VIEW && linearView)) {
        toProcessor = true;
      } else if (type == ORRIN_XFER_BLOCK_TO_VIEW) {
        forcePackets = true;
      }
    }
    if (sourceKind == 4 && !videoDestination) {
      const bool sameTiling = type != ORRIN_XFER_VIEW_TO_VIEW || tiling == 1;
      if (type == ORRIN_XFER_ALLOC_TO_ALLOC || (type == ORRIN_XFER_VIEW_TO_VIEW && sameTiling)) {
        // Both allocations must have passed their last fence before the processor may copy them;
        // if either is still in use, the packet path is forced instead.
        const bool idle = bOrrinBufferFenceReachedEx(scope, r->first->commandBufferKind, Stamp(r->first)) &&
                          bOrrinBufferFenceReachedEx(scope, r->second->commandBufferKind, Stamp(r->second));
        (idle ? toProcessor : forcePackets) = true;
      } else if (type == ORRIN_XFER_ALLOC_TO_COPY || (type == ORRIN_XFER_VIEW_TO_BLOCK && linearView)) {
        toProcessor = true;
      } else if (type == ORRIN_XFER_VIEW_TO_VIEW && Linear(r->firstView->tilingKind)) {
        forcePackets = true;
      }
    }
    // The preference for the processor gives way to kXferNoProcessor; the request then goes on to
    // the GPU engines.
    if (toProcessor && !(flags & kXferNoProcessor)) processor = true;
    if (!processor) {
      vOrrinRefreshBusy(scope, r->first);
      if (r->second) vOrrinRefreshBusy(scope, r->second);
      bool done = false;
      // The packet path stands alone: if it declines, the other engines of this group are not
      // tried and control drops to the processor group.
      if ((systemSource || sourceKind == 4) && !(flags & kXferNoPackets) && (videoDestination || forcePackets)) {
        done = ulOrrinPacketPath(&request) != 0;
      } else {
        bool secondTried = false;
        // Between two pool 1 allocations on families above 2 the second engine goes first;
        // secondTried keeps it from being asked again after the module blit declines.
        if (sourceKind == 1 && destinationKind == 1 && Family(scope) > 2 && !(flags & kXferNoSecondEngine)) {
          done = ulOrrinSecondEnginePath(&request) != 0;
          secondTried = true;
        }
        if (!done && !(flags & kXferNoModuleBlit)) done = ulOrrinModuleBlitPath(&request) != 0;
        if (!done && !secondTried && !(flags & kXferNoSecondEngine)) done = ulOrrinSecondEnginePath(&request) != 0;
        if (!done && !(flags & kXferNoDma)) {
          done = bOrrinDmaTransfer(type, flags, scope, r->first, r->firstView, r->second, r->secondView) != 0;
        }
      }
      if (done) {
        // Without kXferWait the work may still be running on return, so both allocations are
        // marked busy.
        if (!(flags & kXferWait)) {
          for (OrrinAllocation* a : {r->first, r->second}) {
            if (!a) continue;
            a->state = kBusyState;
            a->stateFlags |= kAllocBusy;
          }
        }
        return kOrrinOk;
      }
    }
  }
  // Step 7: the processor group.
  const bool videoOnly = sourceKind == 2 || destinationKind == 2;
  // One more try on the second engine before the processor copies, made even when the GPU group
  // was skipped. Only kXferNoTiledChance turns it off.
  if (!(flags & kXferNoTiledChance) && (tiling != 1 || videoOnly || sourceKind == 1)) {
    OrrinTransferRequest tiled = request;
    // The tiling goes into a two-bit field, with 1 passed as 2; 2 and 3 go through unchanged.
    tiled.flags = (flags & ~(3u << kXferTilingShift)) | (tiling == 1 ? 2u : tiling) << kXferTilingShift;
    OrrinView* views[2] = {r->firstView, r->secondView};
    ULONG kinds[2] = {};
    // Two views of the same tiled kind need no conversion, so both are given kind 1 before the
    // call.
    const bool presentLinear = type == ORRIN_XFER_VIEW_TO_VIEW && tiling == 1 && !Linear(r->firstView->tilingKind);
    for (int i = 0; i < 2 && presentLinear; ++i) {
      kinds[i] = views[i]->tilingKind;
      views[i]->tilingKind = 1;
    }
    const ULONG done = ulOrrinSecondEnginePath(&tiled);
    for (int i = 0; i < 2 && presentLinear; ++i) views[i]->tilingKind = kinds[i];
    if (done) return kOrrinOk;
  }
  // Pool 2 is never handed to the processor copy, so a transfer that touches it ends here as
  // declined.
  if (videoOnly || (flags & kXferNoProcessor)) return kXferDeclined;
  // A tiled view in the frame buffer is seen linear by the processor once its surface layout is set.
  struct Side {
    OrrinAllocation* allocation;
    OrrinView* view;
    bool opened;
  } sides[2] = {{r->first, r->firstView, false}, {r->second, r->secondView, false}};
  for (Side& s : sides) {
    if (!s.allocation || !s.view || s.allocation->pool != 1 || Linear(s.view->tilingKind)) continue;
    // A layout that is already set belongs to someone else; opened stays false, so the cleanup
    // after the copy leaves it alone.
    if (s.view->viewFlags & kViewLayoutSet) continue;
    s.opened = ulOrrinSetSurfaceLayout(scope, s.allocation, s.view) == kOrrinOk;
  }
  const BOOL copied = bOrrinCpuCopy(type, flags, scope, r->first, r->firstView, r->second, r->secondView, &position);
  for (Side& s : sides) {
    if (s.opened && (s.view->viewFlags & kViewLayoutSet)) ulOrrinClearSurfaceLayout(scope, s.allocation, s.view);
  }
  return copied ? kOrrinOk : kXferDeclined;
}

}  // namespace

ULONG ulOrrinPoolClass(ULONG kind) { return kind < 10 ? kPoolClasses[kind] : 4; }

ULONG ulOrrinRouteEntry(ULONG type, ULONG poolClass, ULONG mode, ULONG mixed) {
  const ULONG index = type + 8 * poolClass + 32 * mode + 96 * mixed;
  // Out-of-range arguments give 0, the same answer as an empty row, and the table is not read.
  return type < 8 && poolClass < 4 && mode < 3 && mixed < 2 ? kRouteTable.entries[index] : 0;
}

ULONG ulOrrinTransferRoute(const OrrinTransferRequest* request) {
  if (!request || !request->first || !request->scope || !request->scope->root) return kStatusMissing;
  const ULONG mode = ReplicationMode(request->first);
  if (mode == 3) return kStatusMissing;
  const ULONG type = request->type;
  if (request->first->pool >= 10) return kStatusNoPool;
  const ULONG b = ulOrrinPoolClass(request->first->pool);
  ULONG c = b, mixed = 0;
  if (type == ORRIN_XFER_ALLOC_TO_ALLOC || type == ORRIN_XFER_VIEW_TO_VIEW) {
    if (!request->second) return kStatusMissing;
    if (request->second->pool >= 10) return kStatusNoPool;
    const ULONG d = ulOrrinPoolClass(request->second->pool);
    c = b | d;
    // Set only for pool 3 to pool 1 or 2. The opposite direction also has class 3 but keeps mixed
    // 0, so it reads a different row.
    mixed = c == 3 && b == 2 && d == 1 ? 1 : 0;
  }
  if (c > 3) return kStatusNoPool;
  const OrrinAdapterRoot* root = request->scope->root;
  OrrinTransferRequest pass = *request;
  // Clears eleven bits from kXferMaskShift up, so a mask left by the caller or by an earlier pass
  // cannot mix with the new one.
  const ULONG kept = request->flags & ~(0x7FFu << kXferMaskShift);
  switch (ulOrrinRouteEntry(type, c, mode, mixed)) {
    case 0:
      pass.flags = kept | 1u << kXferMaskShift;
      return ulOrrinTransferDispatch(&pass);
    case 1:
      pass.flags = kept | (root->gpuMask & 0xFF) << kXferMaskShift;
      return ulOrrinTransferDispatch(&pass);
    default: {
      if (root->gpuCount == 0) return kOrrinOk;
      ULONG status = kOrrinOk;
      for (ULONG i = 0; i < root->gpuCount; ++i) {
        // GPU 2 gets mask 4 and index 2. The first pass that fails ends the loop, with the earlier
        // GPUs already done.
        pass.flags = kept | ((1u << i) & 0xFF) << kXferMaskShift | (i & 7) << kXferIndexShift;
        status = ulOrrinTransferDispatch(&pass);
        if (status != kOrrinOk) break;
      }
      return status;
    }
  }
}

ULONG ulOrrinTransferDispatch(const OrrinTransferRequest* request) {
  return request ? Dispatch(*request) : kStatusMissing;
}

// ---- the staged transfer ----

ULONG ulOrrinTransferStaged(OrrinCallScope* scope, ULONG type, ULONG flags, OrrinAllocation* a) {
  if ((type != ORRIN_XFER_ALLOC_TO_COPY && type != ORRIN_XFER_COPY_TO_ALLOC) || !scope || !a) return kXferDeclined;
  OrrinMemoryBlock* copy = pOrrinGpuCopy(a, (flags >> kXferIndexShift) & 7);
  if (!copy) return kXferDeclined;
  BYTE create[128] = {};
  // The creation flags allow pool kinds 1, 3, 4 and 5; the placement list names the seven kinds the
  // bounce may take, in the order they are tried.
  const ULONG words[4] = {128, a->owner, 0x1Du | 0xFDu << 8, kStagedChunk};
  std::memcpy(create, words, sizeof words);
  static constexpr BYTE kBounceKinds[7] = {1, 3, 4, 5, 6, 7, 8};
  create[24] = sizeof kBounceKinds;
  std::memcpy(create + 28, kBounceKinds, sizeof kBounceKinds);
  const ULONGLONG wide = kStagedChunk;
  std::memcpy(create + 96, &wide, sizeof wide);
  OrrinAllocation* bounce = pOrrinNewAllocation(scope->pair, create, 8);
  if (!bounce) return kXferDeclined;
  // The processor reads and writes the bounce directly, so a placement without a processor address
  // is no use.
  ULONG status = ulOrrinPlaceAllocation(scope, bounce) == kOrrinOk && bounce->current.cpuAddress ? kOrrinOk
                                                                                                : kXferDeclined;
  // A local copy serves as a sliding window over the allocation: size and addresses change per
  // chunk, while pool and creation flags stay, so routing matches the whole allocation.
  OrrinAllocation local = *a;
  for (ULONGLONG done = 0; status == kOrrinOk && done < a->size;) {
    // A size of 2500 is moved as 1024, 1024 and 452; a size of 0 skips the loop and returns
    // success.
    const ULONG chunk = a->size - done < kStagedChunk ? static_cast<ULONG>(a->size - done) : kStagedChunk;
    local.size = chunk;
    local.current.gpuAddress = a->current.gpuAddress + done;
    local.current.cpuAddress = a->current.cpuAddress ? static_cast<BYTE*>(a->current.cpuAddress) + done : nullptr;
    BYTE* system = static_cast<BYTE*>(copy->cpuAddress) + done;
    const bool save = type == ORRIN_XFER_ALLOC_TO_COPY;
    // kXferWait is needed because the same bounce is read or refilled by the processor right after
    // each move.
    OrrinTransferRequest move{scope, ORRIN_XFER_ALLOC_TO_ALLOC, flags | kXferWait, save ? &local : bounce, nullptr,
                              save ? bounce : &local};
    if (save) {
      status = ulOrrinTransferRoute(&move);
      if (status == kOrrinOk) vOrrinCpuMove(scope, system, bounce->current.cpuAddress, chunk);
    } else {
      vOrrinCpuMove(scope, bounce->current.cpuAddress, system, chunk);
      status = ulOrrinTransferRoute(&move);
    }
    done += chunk;
  }
  // Reached on success and failure alike once the bounce exists; its memory goes first, then the
  // allocation itself by owner and handle.
  ulOrrinReleaseMemory(scope, bounce);
  const OrrinReleaseRequest release{sizeof(OrrinReleaseRequest), bounce->owner, bounce->handle};
  ulOrrinReleaseAllocation(scope, &release);
  return status;
}
