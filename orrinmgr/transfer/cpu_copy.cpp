// Processor copy paths: the last resort of the transfer dispatch. The processor copies through its own
// mappings, once per GPU of the transfer's mask, after the GPU is done with both sides, with the
// host-path flushes around the copy; views of different tiling go through a tiling routine.
#include <cstring>

#include "orrin/blit.h"
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// Kinds 1 and 9 are the ones addressed as plain rows; every other kind counts as tiled in the
// choices below.
bool Linear(ULONG kind) { return kind == 1 || kind == 9; }
bool Open(const OrrinView* v) { return (v->viewFlags & kViewLayoutSet) != 0; }
// Without adapter info the family reads as 0, which sends a tiled copy down the below-6 path.
ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }
// lockWords[1] is the upper half: words {5, 1} give 0x100000005. The cast comes before the shift
// because a 32-bit value cannot be shifted by 32.
ULONGLONG Stamp(const OrrinMemoryBlock& b) { return static_cast<ULONGLONG>(b.lockWords[1]) << 32 | b.lockWords[0]; }
// Widened before the multiply, so pitch 0x10000 times height 0x10000 gives 0x100000000 and not 0.
ULONGLONG ViewBytes(const OrrinView* v) { return static_cast<ULONGLONG>(v->pitch) * v->height; }

// What a block's usable memory holds: its reserved size less the alignment slack.
ULONGLONG BlockBytes(const OrrinMemoryBlock* b) {
  // A missing or unmapped block holds 0 bytes, so the size checks that use this refuse it without
  // a null test of their own.
  if (!b || !b->cpuAddress) return 0;
  // The slack is the distance from the raw allocation to the aligned address. With size 4196,
  // rawBacking at 0x1010 and cpuAddress at 0x1040, 48 bytes are lost and 4148 remain. Without a
  // rawBacking the whole size is usable.
  const ULONG slack = b->rawBacking ? reinterpret_cast<ULONG>(b->cpuAddress) - reinterpret_cast<ULONG>(b->rawBacking)
                                    : 0;
  return b->size > slack ? b->size - slack : 0;
}

// Subtracting from the limit avoids the wrap that offset + bytes could suffer; the first test
// keeps the subtraction from going below zero. Offset 4096 with 8192 bytes in 10000 fails, since
// only 5904 are left.
bool FitsIn(ULONGLONG offset, ULONGLONG bytes, ULONGLONG limit) { return offset <= limit && bytes <= limit - offset; }

// A view inside memory that holds `limit` bytes: null when the view's rows run past it.
BYTE* ViewIn(BYTE* base, const OrrinView* v, ULONGLONG limit, ULONGLONG bytes) {
  // A null base passes through as null, so a failed mapping and a view that does not fit look the
  // same to the caller, which tests the pointer once.
  if (!base || !FitsIn(v->offset, bytes, limit)) return nullptr;
  return base + v->offset;
}

// The mappings one GPU's copy made, given back at the end.
struct Mappings {
  OrrinCallScope* scope;
  ULONG gpu;
  // Two slots are enough because a plan maps at most the first and the second allocation.
  OrrinAllocation* made[2] = {};
  BYTE* Map(OrrinAllocation* a) {
    ULONG success = 0;
    void* p = pOrrinMapForGpu(scope, gpu, a, &success, nullptr);
    // Only mappings reported as successful are recorded, so the destructor gives back exactly
    // those.
    if (success) made[made[0] ? 1 : 0] = a;
    return static_cast<BYTE*>(p);
  }
  // Runs on every exit from the one-GPU copy, refusals included, so PlanOf may return early after
  // mapping. Pass this struct by reference: a copy of it would unmap the same allocations twice.
  ~Mappings() {
    for (OrrinAllocation* a : made) {
      if (a) vOrrinUnmapForGpu(scope, gpu, a);
    }
  }
};

enum class Kind { kRefused, kPlain, kRows, kTiled };

struct Plan {
  // Refused is the default, so an early return from PlanOf needs no further marking; a case sets
  // another kind only once its own checks are done.
  Kind kind = Kind::kRefused;
  BYTE* source = nullptr;
  BYTE* destination = nullptr;
  // Held in 64 bits so that an oversized product is still visible to the caller's check. For kRows
  // it carries the first view's byte count and serves only that check; the copy itself uses rows
  // and the two pitches.
  ULONGLONG length = 0;
  ULONG rows = 0, sourcePitch = 0, destinationPitch = 0;
  ULONGLONG sourceFence = 0, destinationFence = 0;
  ULONG sourceFenceKind = 0, destinationFenceKind = 0;
  ULONG sourcePool = 0, destinationPool = 0;
  OrrinView* tiledView = nullptr;
};

// Fills fence, kind and pool for whichever sides are allocations. A null side keeps its zeros, and
// the caller then stores the stamp of the memory block that stands there.
void FencesOf(Plan* p, const OrrinAllocation* source, const OrrinAllocation* destination) {
  if (source) {
    p->sourceFence = Stamp(source->current);
    p->sourceFenceKind = source->commandBufferKind;
    p->sourcePool = source->pool;
  }
  if (destination) {
    p->destinationFence = Stamp(destination->current);
    p->destinationFenceKind = destination->commandBufferKind;
    p->destinationPool = destination->pool;
  }
}

// Turns a transfer type into pointers, sizes and fences without copying anything. Mappings made on
// the way belong to maps, also when the plan ends refused.
Plan PlanOf(ULONG type, ULONG copyIndex, Mappings& maps, OrrinAllocation* first, OrrinView* firstView,
            OrrinAllocation* second, OrrinView* secondView) {
  Plan p;
  // Looked up for every type but allowed to be null; only the cases that use the system copy test
  // it.
  OrrinMemoryBlock* copy = pOrrinGpuCopy(first, copyIndex);
  switch (type) {
    case ORRIN_XFER_ALLOC_TO_ALLOC: {
      if (!second) return p;
      p.source = maps.Map(first);
      p.destination = maps.Map(second);
      // The smaller size bounds both sides: 8192 into 4096 copies 4096 bytes.
      p.length = first->size < second->size ? first->size : second->size;
      FencesOf(&p, first, second);
      p.kind = Kind::kPlain;
      return p;
    }
    case ORRIN_XFER_ALLOC_TO_COPY:
    case ORRIN_XFER_COPY_TO_ALLOC: {
      // The whole allocation is copied, so a copy with fewer usable bytes is refused before
      // anything is mapped.
      if (!copy || BlockBytes(copy) < first->size) return p;
      BYTE* allocation = maps.Map(first);
      BYTE* system = static_cast<BYTE*>(copy->cpuAddress);
      const bool toCopy = type == ORRIN_XFER_ALLOC_TO_COPY;
      p.source = toCopy ? allocation : system;
      p.destination = toCopy ? system : allocation;
      p.length = first->size;
      // Only the allocation's side gets a kind and a pool. The system copy has its stamp set next
      // and keeps pool 0, so no host-path flush is made on its behalf.
      FencesOf(&p, toCopy ? first : nullptr, toCopy ? nullptr : first);
      (toCopy ? p.destinationFence : p.sourceFence) = Stamp(*copy);
      p.kind = Kind::kPlain;
      return p;
    }
    case ORRIN_XFER_VIEW_TO_VIEW: {
      if (!second || !firstView || !secondView || firstView->keptWord || secondView->keptWord) return p;
      // Views come from clients: each side keeps to its own rows, and no more rows than both hold.
      const ULONG rows = firstView->height < secondView->height ? firstView->height : secondView->height;
      const ULONGLONG firstBytes = static_cast<ULONGLONG>(firstView->pitch) * rows;
      const ULONGLONG secondBytes = static_cast<ULONGLONG>(secondView->pitch) * rows;
      FencesOf(&p, first, second);
      // A view with kViewLayoutSet is treated as plain rows here even if its kind is a tiled one.
      const bool tiledFirst = !Linear(firstView->tilingKind) && !Open(firstView);
      const bool tiledSecond = !Linear(secondView->tilingKind) && !Open(secondView);
      // Two views of the same kind can be copied as bytes, tiled or not. Conversion is needed only
      // when the kinds differ and at least one side is really tiled.
      if (firstView->tilingKind != secondView->tilingKind && (tiledFirst || tiledSecond)) {
        // Bare mappings without the view offsets: bOrrinTiledCpuCopy adds the offsets and checks
        // the limits itself.
        p.source = maps.Map(first);
        p.destination = maps.Map(second);
        p.kind = Kind::kTiled;
        return p;
      }
      // Either pointer comes back null when its rows do not fit, and bOrrinCpuCopyOneGpu refuses
      // the plan then.
      p.source = ViewIn(maps.Map(first), firstView, first->size, firstBytes);
      p.destination = ViewIn(maps.Map(second), secondView, second->size, secondBytes);
      p.rows = rows;
      p.sourcePitch = firstView->pitch;
      p.destinationPitch = secondView->pitch;
      p.length = firstBytes;
      // Equal pitches make the rows one continuous run that a single move can copy; otherwise each
      // row has to be placed separately.
      p.kind = firstView->pitch == secondView->pitch ? Kind::kPlain : Kind::kRows;
      return p;
    }
    case ORRIN_XFER_VIEW_TO_BLOCK:
    case ORRIN_XFER_COPY_VIEW_TO_BLOCK:
    case ORRIN_XFER_BLOCK_TO_VIEW: {
      if (!firstView || firstView->keptWord) return p;
      const ULONGLONG bytes = ViewBytes(firstView);
      BYTE* block = static_cast<BYTE*>(firstView->backing.cpuAddress);
      const bool fromCopy = type == ORRIN_XFER_COPY_VIEW_TO_BLOCK;
      if (fromCopy && !copy) return p;
      BYTE* base = fromCopy ? static_cast<BYTE*>(copy->cpuAddress) : maps.Map(first);
      const ULONGLONG limit = fromCopy ? BlockBytes(copy) : first->size;
      // kViewLayoutSet counts only when the allocation is mapped. A view read out of the system
      // copy is judged by its tiling kind alone.
      const bool linear = Linear(firstView->tilingKind) || (!fromCopy && Open(firstView));
      // For a linear view the block must hold all of its rows. For a tiled one the size is checked
      // later, against the bytes the linear side will really take.
      if (!block || (linear && BlockBytes(&firstView->backing) < bytes)) return p;
      // The offset is added here for linear views only; the tiled routine adds it for the others,
      // so adding it here too would count it twice.
      BYTE* view = linear ? ViewIn(base, firstView, limit, bytes) : base;
      const bool toBlock = type != ORRIN_XFER_BLOCK_TO_VIEW;
      p.source = toBlock ? view : block;
      p.destination = toBlock ? block : view;
      p.length = bytes;
      // The allocation is the source for VIEW_TO_BLOCK and the destination for BLOCK_TO_VIEW. When
      // reading from the system copy it takes no part, and the copy's stamp is used instead.
      FencesOf(&p, toBlock && !fromCopy ? first : nullptr, toBlock ? nullptr : first);
      if (fromCopy) p.sourceFence = Stamp(*copy);
      (toBlock ? p.destinationFence : p.sourceFence) = Stamp(firstView->backing);
      p.kind = linear ? Kind::kPlain : Kind::kTiled;
      return p;
    }
    default:
      return p;
  }
}

// Reads a two-bit mode out of the flags; modes 0 and 2 wait, 1 and 3 skip the fence. Flags 0x8 at
// shift 3 give mode 1, so that fence is not checked.
bool FenceModeWaits(ULONG flags, ULONG shift) {
  const ULONG mode = (flags >> shift) & 3;
  return mode != 1 && mode != 3;
}

}  // namespace

OrrinMemoryBlock* pOrrinGpuCopy(OrrinAllocation* a, ULONG gpu) {
  // The index comes from a three-bit flag field, so it is checked against the placement table
  // before use. A block without a processor address is reported as no copy at all.
  if (!a || gpu >= kOrrinPlacementPointers) return nullptr;
  OrrinMemoryBlock* b = a->placements[gpu];
  return b && b->cpuAddress ? b : nullptr;
}

void* ulOrrinPlainCopy(void* destination, const void* source, ULONG length) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  // Ascending byte order, so it suits only ranges that do not overlap; vOrrinCpuMove sends the
  // others to memmove.
  for (ULONG i = 0; i < length; ++i) d[i] = s[i];
  return destination;
}

// Overlapping ranges keep their bytes only when copied as a move; the fast routines never are one.
void vOrrinCpuMove(OrrinCallScope* scope, void* destination, const void* source, ULONG length) {
  const auto d = reinterpret_cast<ULONG>(destination), s = reinterpret_cast<ULONG>(source);
  // Ranges that merely touch do not overlap. Destination 0x1000 and source 0x1800 with length
  // 0x1000 do, as 0x1800 lies below 0x2000.
  const bool overlap = d < s + length && s < d + length;
  if (overlap) {
    std::memmove(destination, source, length);
    return;
  }
  // With no engine record, or none of its own copy routine in it, the byte loop above does the
  // work.
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  (e && e->pfnCpuCopy ? e->pfnCpuCopy : ulOrrinPlainCopy)(destination, source, length);
}

void vOrrinCopyRows(ULONG rows, const BYTE* source, ULONG destinationPitch, BYTE* destination, ULONG sourcePitch) {
  // Only the bytes both rows have are moved. From pitch 320 to pitch 256 each row gives 256 bytes
  // while the source still steps by 320; in the reverse case the last 64 bytes of each destination
  // row stay untouched.
  const ULONG bytes = destinationPitch < sourcePitch ? destinationPitch : sourcePitch;
  for (ULONG y = 0; y < rows; ++y) {
    std::memmove(destination + static_cast<size_t>(y) * destinationPitch, source + static_cast<size_t>(y) * sourcePitch,
                 bytes);
  }
}

BOOL bOrrinCpuFenceAndFlush(ULONGLONG sourceFence, ULONG sourceKind, OrrinCallScope* scope, ULONG flags,
                            ULONGLONG destinationFence, ULONG destinationKind, ULONG poolKind, ULONG direction) {
  // Bits 1-2 of the flags hold the source's fence mode and bits 3-4 the destination's. A fence
  // that is not reached fails the call before any flush is made.
  if (FenceModeWaits(flags, 1) && !bOrrinBufferFenceReachedEx(scope, sourceKind, sourceFence)) return FALSE;
  if (FenceModeWaits(flags, 3) && !bOrrinBufferFenceReachedEx(scope, destinationKind, destinationFence)) return FALSE;
  // Only pool 1 needs the host-path flush. The caller passes the source's pool before the copy and
  // the destination's pool after it.
  if (poolKind == 1) vOrrinHostPathFlush(scope, direction);
  return TRUE;
}

BOOL bOrrinCpuCopyOneGpu(OrrinAllocation* first, OrrinView* firstView, ULONG type, ULONG flags, OrrinCallScope* scope,
                         OrrinAllocation* second, OrrinView* secondView) {
  const ULONG mask = (flags >> kXferMaskShift) & 0xFF;
  if (!first || !mask) return FALSE;
  // Declared ahead of the plan and the copy, so the mappings outlive the copy and the closing
  // flush. Only the lowest GPU of the mask is served; bOrrinCpuCopy passes one bit at a time.
  Mappings maps{scope, ulOrrinLowestBit(mask)};
  const Plan p = PlanOf(type, (flags >> kXferIndexShift) & 7, maps, first, firstView, second, secondView);
  if (p.kind == Kind::kRefused) return FALSE;
  // The move takes a 32-bit length, so 4 GB or more is refused instead of being cut short. Tiled
  // plans skip this because their routine checks its pointers and sizes itself.
  if (p.kind != Kind::kTiled && (!p.source || !p.destination || p.length == 0 || (p.length >> 32))) return FALSE;
  if (!bOrrinCpuFenceAndFlush(p.sourceFence, p.sourceFenceKind, scope, flags, p.destinationFence,
                              p.destinationFenceKind, p.sourcePool, kFlushBeforeCpuRead)) {
    return FALSE;
  }
  BOOL copied = TRUE;
  if (p.kind == Kind::kPlain) {
    vOrrinCpuMove(scope, p.destination, p.source, static_cast<ULONG>(p.length));
  } else if (p.kind == Kind::kRows) {
    vOrrinCopyRows(p.rows, p.source, p.destinationPitch, p.destination, p.sourcePitch);
  } else {
    copied = bOrrinTiledCpuCopy(firstView, type, flags, scope, first, second, secondView, p.source, p.destination);
  }
  // Runs even when the tiled copy failed, since part of the destination may have been written;
  // success needs both results.
  const BOOL after = bOrrinCpuFenceAndFlush(p.sourceFence, p.sourceFenceKind, scope, flags, p.destinationFence,
                                            p.destinationFenceKind, p.destinationPool, kFlushAfterCpuWrite);
  return copied && after;
}

BOOL bOrrinCpuCopy(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                   OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition*) {
  const ULONG mask = (flags >> kXferMaskShift) & 0xFF;
  if (!mask || !scope || !scope->root) return FALSE;
  for (ULONG i = 0; i < 8; ++i) {
    if (!(mask & (1u << i))) continue;
    // Replaces the whole mask field with one bit and leaves the other flags alone. Mask 0x05 gives
    // two calls, with 0x01 and then 0x04. A failure stops the loop, and copies already made for
    // lower GPUs stay.
    const ULONG one = (flags & ~(0xFFu << kXferMaskShift)) | (1u << i) << kXferMaskShift;
    if (!bOrrinCpuCopyOneGpu(first, firstView, type, one, scope, second, secondView)) return FALSE;
  }
  return TRUE;
}

// ---- tiled copies ----

namespace {

// Below family 6 the copy module tiles: one pitch for both sides, the module's format code and
// tiling, formats 2, 8 and 172 of a kind-1 context with tilings 7 and 8 given as 3 and 4.
BOOL ModuleTiledCopy(OrrinCallScope* scope, const OrrinView* tiled, bool intoTiled, BYTE* linear,
                     ULONGLONG linearLimit, BYTE* tiledBase, ULONGLONG tiledLimit) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  // Below family 6 the engine record's tiling routine is the module's slot in the module's form.
  const auto slot = e ? reinterpret_cast<BcTileCopySlot>(e->pfnTileCopy) : nullptr;
  if (!slot || !tiled->pitch) return FALSE;
  ULONG format = tiled->format, width = tiled->width, code = 0, tiling = tiled->tilingKind;
  // The adjustment may change format and width through the pointers, and the request is built from
  // the adjusted values. The kind-1 test that follows still looks at the view's own format.
  if (!bOrrinBlockAdjust(scope, &format, &width) || !bOrrinViewFormatToQuery(format, &code)) return FALSE;
  if (scope->context && scope->context->kind == 1 && (tiled->format == 2 || tiled->format == 8 || tiled->format == 172)) {
    if (tiling == 7) tiling = 3;
    if (tiling == 8) tiling = 4;
  }
  ULONG moduleTiling = 0;
  if (!bOrrinModuleTiling(Family(scope), tiling, &moduleTiling)) return FALSE;
  const ULONG rows = tiled->height;
  // The tiled side spans whole rows of macro tiles (at most 32 pixel rows each).
  const ULONGLONG tiledBytes = static_cast<ULONGLONG>(tiled->pitch) * ((static_cast<ULONGLONG>(rows) + 31) & ~31ull);
  const ULONGLONG linearBytes = static_cast<ULONGLONG>(tiled->pitch) * rows;
  // Both sides are bounded before the module gets raw pointers, since the request carries no
  // limits.
  if (!FitsIn(tiled->offset, tiledBytes, tiledLimit) || linearBytes > linearLimit) return FALSE;
  const BcTileRequest request{width, rows, tiled->pitch, code, moduleTiling};
  return slot(&request, intoTiled ? 1 : 0, linear, tiledBase + tiled->offset);
}

}  // namespace

BOOL bOrrinTileDescriptor(OrrinCallScope* scope, OrrinTileCopyDescriptor* out, const OrrinView* view,
                          ULONGLONG* tiledBytes) {
  // The lookups come first: a zero element size would otherwise be a divisor below, and out is
  // written only after all of them succeed.
  const OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  const ULONG perElement = ulOrrinViewBytesPerElement(scope, view->format);
  ULONG code = 0, tiling = 0;
  if (!object || !perElement || !view->pitch || !bOrrinViewFormatToQuery(view->format, &code) ||
      !bOrrinModuleTiling(Family(scope), view->tilingKind, &tiling)) {
    return FALSE;
  }
  const ULONG slices = view->slices ? view->slices : 1;
  // Width is counted in elements across the whole pitch, and rows per slice. Pitch 1024 at 4 bytes
  // gives 256, and 256 rows in 4 slices give 64 each.
  const ULONG width = view->pitch / perElement, rows = view->rows / slices;
  ULONG hardware = 0, bits = 0, tileMode = 0;
  ulOrrinFormatFromD3dEngine(code, &hardware, &bits);
  if (!bOrrinTileModeOfKind(6, tiling, &tileMode)) return FALSE;
  // The layout the tiled side takes, padded as the engine pads it, bounds what the copy may touch.
  OrrinTileLayout layout;
  const OrrinTileSurfaceRequest request{32, kFormatWide, hardware, width, rows, slices, tileMode, 0};
  if (!ulOrrinTileLayoutForRequest(&request, &object->tiling, &layout)) return FALSE;
  *tiledBytes = layout.totalSize;
  *out = OrrinTileCopyDescriptor{width,   rows, view->pitch, code, tiling, slices, 1, &object->tiling,
                                 (view->viewFlags >> 12) & 1, view->pitch * rows, view->tileSplit >> 8};
  return TRUE;
}

// Sorts the two sides into one linear and one tiled, checks each against its memory, then hands
// them to the module, the library or the engine's routine. For views, source and destination are
// unadjusted bases.
BOOL bOrrinTiledCpuCopy(OrrinView* view, ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first,
                        OrrinAllocation* second, OrrinView* secondView, BYTE* source, BYTE* destination) {
  if (!view || !source || !destination) return FALSE;
  const OrrinView* tiled = view;
  const OrrinAllocation* tiledAllocation = first;
  BYTE* linear = nullptr;
  BYTE* tiledBase = nullptr;
  ULONGLONG linearLimit = 0;
  bool intoTiled = false;
  switch (type) {
    case ORRIN_XFER_VIEW_TO_VIEW: {
      if (!secondView || !second) return FALSE;
      const bool firstLinear = Linear(view->tilingKind);
      // Exactly one side must be linear; two tiled views of different kinds are refused here.
      if (firstLinear == Linear(secondView->tilingKind)) return FALSE;
      intoTiled = firstLinear;
      tiled = firstLinear ? secondView : view;
      tiledAllocation = firstLinear ? second : first;
      const OrrinView* linearView = firstLinear ? view : secondView;
      const OrrinAllocation* linearAllocation = firstLinear ? first : second;
      const ULONGLONG bytes = static_cast<ULONGLONG>(linearView->pitch) * linearView->rows;
      linear = ViewIn(firstLinear ? source : destination, linearView, linearAllocation->size, bytes);
      tiledBase = firstLinear ? destination : source;
      // The limit is the linear view's own rows, not the rest of its allocation, so the copy
      // cannot run into data behind the view.
      linearLimit = bytes;
      break;
    }
    case ORRIN_XFER_VIEW_TO_BLOCK:
    case ORRIN_XFER_BLOCK_TO_VIEW:
      intoTiled = type == ORRIN_XFER_BLOCK_TO_VIEW;
      linear = intoTiled ? source : destination;
      tiledBase = intoTiled ? destination : source;
      // The linear side is the view's backing block, used from its start with no offset, so its
      // usable size is the limit.
      linearLimit = BlockBytes(&view->backing);
      break;
    case ORRIN_XFER_COPY_VIEW_TO_BLOCK:
      linear = destination;
      tiledBase = source;
      linearLimit = BlockBytes(&view->backing);
      break;
    default:
      return FALSE;
  }
  if (!linear) return FALSE;
  if (Family(scope) < 6) {
    // The tiled side lies in the system copy for COPY_VIEW_TO_BLOCK and in the allocation
    // otherwise; the limit has to follow the memory really used.
    const ULONGLONG tiledLimit = type == ORRIN_XFER_COPY_VIEW_TO_BLOCK
                                     ? BlockBytes(pOrrinGpuCopy(first, (flags >> kXferIndexShift) & 7))
                                     : tiledAllocation->size;
    return ModuleTiledCopy(scope, tiled, intoTiled, linear, linearLimit, tiledBase, tiledLimit);
  }
  OrrinTileCopyDescriptor d;
  ULONGLONG tiledBytes = 0;
  if (!bOrrinTileDescriptor(scope, &d, tiled, &tiledBytes)) return FALSE;
  const ULONGLONG tiledLimit = type == ORRIN_XFER_COPY_VIEW_TO_BLOCK ? BlockBytes(pOrrinGpuCopy(first, (flags >> kXferIndexShift) & 7))
                                                                    : tiledAllocation->size;
  // tiledBytes includes the layout's padding and so can exceed pitch times rows; checking the
  // plain product would miss the padded tail.
  if (!FitsIn(tiled->offset, tiledBytes, tiledLimit) ||
      static_cast<ULONGLONG>(d.linearSlicePitch) * d.slices > linearLimit) {
    return FALSE;
  }
  const OrrinLayoutObject* object = pOrrinLayoutObject(scope);
  if (object->mode == kLayoutModeLibrary) {
    // The library lays out the tiled side itself from its description.
    const OrrinBltTileRoutine library = pfnOrrinBltTileCopy(scope);
    if (!library) return FALSE;
    OrrinBltSurface flat{}, shaped{};
    flat.cpuAddress = linear;
    flat.width = shaped.width = tiled->width;
    flat.rows = flat.blockRows = shaped.rows = shaped.blockRows = d.rowsPerSlice;
    flat.pitch = d.linearRowPitch;
    flat.slices = shaped.slices = d.slices;
    flat.size = d.linearSlicePitch * d.slices;
    // Kind 1 marks the flat side as linear, matching Linear above.
    flat.tiling = 1;
    flat.format = shaped.format = tiled->format;
    shaped.cpuAddress = tiledBase + tiled->offset;
    shaped.pitch = tiled->pitch;
    shaped.size = static_cast<ULONG>(tiledBytes);
    shaped.tiling = tiled->tilingKind;
    shaped.tileSplit = tiled->tileSplit >> 8;
    shaped.tileParams = tiled->tilingIndex;
    // The library takes source first and destination second, so the direction is expressed by
    // swapping the arguments and not by a flag.
    return library(scope, intoTiled ? &flat : &shaped, intoTiled ? &shaped : &flat) ? TRUE : FALSE;
  }
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  const OrrinTileCopyRoutine routine = e ? e->pfnTileCopy : nullptr;
  if (!routine) return FALSE;
  // Here the argument order is fixed, linear before tiled, and the second argument gives the
  // direction: 1 writes the tiled side.
  return routine(&d, intoTiled ? 1 : 0, linear, tiledBase + tiled->offset) ? TRUE : FALSE;
}
