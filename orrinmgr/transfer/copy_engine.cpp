// The copy-engine object and residency services as far as bring-up and the display events need them.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"

struct OrrinCopyEngineObject {
  ULONG stateWord;
  ULONG bcFlags;
  ULONG linearAlignment;  // of the layout object, for the transfers of families 6 to 8
};

BOOL bOrrinCreateCopyEngineObject(ULONG hDevice, OrrinAdapterRoot* root) {
  root->copyEngine = static_cast<OrrinCopyEngineObject*>(OrrinAllocate(hDevice, 0, sizeof(OrrinCopyEngineObject)));
  if (root->copyEngine) std::memset(root->copyEngine, 0, sizeof(OrrinCopyEngineObject));
  return root->copyEngine != nullptr;
}

void vOrrinFreeCopyEngineObject(ULONG hDevice, OrrinAdapterRoot* root) {
  OrrinFree(hDevice, 0, root->copyEngine);
  root->copyEngine = nullptr;
}

BOOL bOrrinCopyEngineSetup(OrrinCallScope*) { return TRUE; }

BOOL bOrrinCopyEngineRelease(OrrinCallScope*) { return TRUE; }

ULONG* pOrrinCopyEngineStateWord(OrrinAdapterRoot* root) {
  return root->copyEngine ? &root->copyEngine->stateWord : nullptr;
}

void vOrrinCopyEngineFlush(OrrinCallScope*) {}

ULONG ulOrrinTransfer(OrrinCallScope*, OrrinAllocation*, ULONG) { return kOrrinFailure; }

void vOrrinSetLinearAlignment(OrrinAdapterRoot* root, ULONG alignment) {
  if (root && root->copyEngine) root->copyEngine->linearAlignment = alignment;
}

ULONG ulOrrinLinearAlignmentOf(const OrrinAdapterRoot* root) {
  return root && root->copyEngine ? root->copyEngine->linearAlignment : 0;
}

// Gives the placement's memory back to the memory manager.
ULONG ulOrrinReleasePlacement(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (allocation->current.mmObject) ulOrrinFreeSurface(scope, allocation->current.mmObject, 0, 0, 0);
  allocation->current = OrrinPlacement{};
  allocation->stateFlags &= ~kAllocPlaced;
  allocation->pool = 0;
  ulOrrinRecomputeState(allocation);
  return kOrrinOk;
}

// Until the residency lists exist: the first pool kind the creation flags permit (bits 0-4 for kinds
// 1-5), straight from the memory manager, without eviction or retries.
ULONG ulOrrinPlaceAllocation(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinNoMemory;
  if (allocation->stateFlags & kAllocPlaced) return kOrrinOk;
  const ULONG sizeLow = static_cast<ULONG>(allocation->size), sizeHigh = static_cast<ULONG>(allocation->size >> 32);
  for (ULONG kind = 1; kind <= 5; ++kind) {
    if (!(allocation->creationFlags & (1u << (kind - 1)))) continue;
    if (ulOrrinAllocBuffer(scope, kind, 0, 0, 0, 0, sizeLow, sizeHigh, &allocation->current, allocation) != kOrrinOk) {
      continue;
    }
    allocation->stateFlags |= kAllocPlaced | 1;
    allocation->pool = kind;
    ulOrrinRecomputeState(allocation);
    return kOrrinOk;
  }
  return kOrrinNoMemory;
}

namespace {

constexpr ULONG kXferFailed = 7;

bool LinearKind(ULONG kind) { return kind == 1 || kind == 9; }

BYTE* ViewMemory(const OrrinAllocation* a, const OrrinView* v, ULONGLONG bytes) {
  if (!a->current.cpuAddress || v->offset > a->size || bytes > a->size - v->offset) return nullptr;
  return static_cast<BYTE*>(a->current.cpuAddress) + v->offset;
}

}  // namespace

// Until the transfer router exists: a processor copy between views whose memory the manager reaches,
// linear to linear row by row, or between a linear and a tiled view through the built-in engine.
ULONG ulOrrinTransferViews(OrrinCallScope* scope, OrrinAllocation* source, OrrinView* sourceView,
                           OrrinAllocation* destination, OrrinView* destinationView, ULONG) {
  const OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  const bool sourceLinear = LinearKind(sourceView->tilingKind), destinationLinear = LinearKind(destinationView->tilingKind);
  const ULONG perElement = ulOrrinViewBytesPerElement(scope, sourceView->format);
  if (!perElement || (!sourceLinear && !destinationLinear)) return kXferFailed;
  const ULONG rowBytes = sourceView->width * perElement;
  BYTE* from = ViewMemory(source, sourceView, static_cast<ULONGLONG>(sourceView->pitch) * sourceView->rows);
  BYTE* to = ViewMemory(destination, destinationView, static_cast<ULONGLONG>(destinationView->pitch) * destinationView->rows);
  if (!from || !to || rowBytes > sourceView->pitch || rowBytes > destinationView->pitch) return kXferFailed;
  if (sourceLinear && destinationLinear) {
    const ULONG rows = sourceView->rows < destinationView->rows ? sourceView->rows : destinationView->rows;
    for (ULONG y = 0; y < rows; ++y) {
      std::memcpy(to + static_cast<size_t>(y) * destinationView->pitch, from + static_cast<size_t>(y) * sourceView->pitch,
                  rowBytes);
    }
    return kOrrinOk;
  }
  if (!object || object->mode != kLayoutModeEngine) return kXferFailed;
  const OrrinView* tiled = sourceLinear ? destinationView : sourceView;
  const OrrinView* linear = sourceLinear ? sourceView : destinationView;
  const OrrinAllocation* tiledAllocation = sourceLinear ? destination : source;
  ULONG code = 0, tileMode = 0;
  if (!bOrrinViewFormatToQuery(tiled->format, &code) || !bOrrinTileModeOfKind(6, tiled->tilingKind, &tileMode)) {
    return kXferFailed;
  }
  // The tiled side's padded layout must lie inside its allocation before anything is written.
  const ULONG slices = tiled->slices ? tiled->slices : 1;
  ULONG hardware = 0, bits = 0;
  ulOrrinFormatFromD3dEngine(code, &hardware, &bits);
  OrrinTileLayout layout;
  const OrrinTileSurfaceRequest request{32, kFormatWide, hardware, tiled->pitch / perElement, tiled->rows / slices,
                                        slices, tileMode, 0};
  if (!ulOrrinTileLayoutForRequest(&request, &object->tiling, &layout) ||
      !ViewMemory(tiledAllocation, tiled, layout.totalSize)) {
    return kXferFailed;
  }
  const OrrinTileCopyDescriptor d{tiled->pitch / perElement, tiled->rows / slices, linear->pitch, code,
                                  tiled->tilingKind, slices, 1, &object->tiling, 1,
                                  linear->pitch * (linear->rows / slices), tiled->tileSplit >> 8};
  return ulOrrinSoftwareTiledCopy(&d, sourceLinear ? 1 : 0, sourceLinear ? from : to, sourceLinear ? to : from)
             ? kOrrinOk
             : kXferFailed;
}
