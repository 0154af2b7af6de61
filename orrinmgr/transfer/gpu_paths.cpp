// GPU copy paths of the transfer dispatch: inline-data packets that carry the source bytes in the
// command buffer, the copy module's blit and engine routine that write the copy commands, and the
// second engine, which picks between the blit library and the engine routine. Each answers non-zero
// when it queued the copy and 0 to let the dispatch try the next path.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

constexpr ULONG kPoolWriteCombined = 3, kPoolCacheable = 4;
constexpr ULONG kBlitBuffer = 0x2000, kBlitBufferWithRects = 0x10000;
// Data and header add up to 65536 bytes (65468 + 68). That is the most command space SendPacket
// asks for at once, because bOrrinPacketCopy groups its rows so that no packet carries more than
// kPacketData bytes.
constexpr ULONG kPacketData = 65468, kPacketHeader = 68, kPacketRow = 4096;
constexpr ULONG kPacketPieceElements = 4096, kPacketWideView = 8192;
constexpr ULONG kPacketFormat = 6;
// The blit path sends the remainder in the first format with one element per byte; the engine
// routine uses the second with two bytes per element, so RunModuleCopy halves the width for it.
constexpr ULONG kRemainderFormat = 8, kEngineRemainderFormat = 16, kSyncFormat = 32;
constexpr ULONG kEngineAlign = 32, kEngineLimit = 2048, kEngineWideLimit = 4096;
constexpr ULONG kViewFormatKept = 172;
constexpr ULONG kModuleNoSpace = 2;

ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }
ULONG GpuIndex(ULONG flags) { return (flags >> kXferIndexShift) & 7; }
// The submission's GPU mask word: bits 19..26 of the transfer flags, shifted right by 16.
ULONG MaskWord(ULONG flags) { return (flags >> 16) & (0xFFu << 3); }
// Two bits of the flags. bOrrinPacketCopy checks the source's fence for values 0 and 2 and skips
// the check for 1 and 3; flags of 0x180 give 0 and flags of 0x185 give 2.
ULONG FenceMode(ULONG flags) { return (flags >> 1) & 3; }
// The module's copy and blit requests carry no sub-rectangle list: copying the whole rectangle would
// write outside the parts asked for, so such a request goes on to the next path. A list whose first
// word is 0 is not enabled.
bool NamesSubRectangles(const OrrinCopyPosition* position) {
  return position && position->rectangle && position->rectangle[0] != 0;
}

// Types answered true take width, rows and pitch from the first view; the others are copied as one
// run of bytes whose length comes from the allocation sizes.
bool IsViewType(ULONG type) { return type == 3 || type == 4 || type == 6 || type == 7; }

// The low half of the stamp is in word 0 and the high half in word 1, so words {2, 1} read as
// 0x100000002. A null block reads as stamp 0. SetStamp writes the same layout.
ULONGLONG StampOf(const OrrinMemoryBlock* b) {
  return b ? static_cast<ULONGLONG>(b->lockWords[1]) << 32 | b->lockWords[0] : 0;
}
void SetStamp(OrrinMemoryBlock* b, ULONGLONG stamp) {
  if (!b) return;
  b->lockWords[0] = static_cast<ULONG>(stamp);
  b->lockWords[1] = static_cast<ULONG>(stamp >> 32);
}

// The null last member marks a side that already has its GPU address, so OrrinCopyMappings::Map
// leaves it alone. The allocation's current placement is the block that receives the stamp.
OrrinCopySide InAllocation(OrrinAllocation* a, ULONGLONG offset, ULONG tiling) {
  return {a->current.gpuAddress + offset, tiling, &a->current, nullptr};
}
// A system block the GPU reaches by its own address, or one that must be mapped first (then the
// side's address holds the offset inside it until the mapping adds the block's GPU address).
bool InBlock(OrrinMemoryBlock* b, ULONGLONG offset, OrrinCopySide* side) {
  if (!b) return false;
  if (b->flags & kBlockScanned) {
    *side = {b->gpuAddress + offset, 1, b, nullptr};
    return true;
  }
  // Mapping starts from the processor address, so a block without one cannot be reached by the GPU
  // and the path is refused here.
  if (!b->cpuAddress) return false;
  *side = {offset, 1, b, b};
  return true;
}

// ---- command space for the module paths ----

struct CommandSpace {
  OrrinCallScope* scope;
  ULONG size;
  ULONG mask;
  BYTE* start = nullptr;
  // The module's slots receive this pointer and the free count by address and move them on as they
  // write. Submit takes cmd - start as the number of bytes written.
  BYTE* cmd = nullptr;
  ULONG free = 0;
  bool open = false;
  // Stamp of the latest successful submission, 0 before the first. Call may submit several times
  // for one copy, so a later stamp replaces an earlier one.
  ULONGLONG stamp = 0;

  bool Get() {
    void* address = nullptr;
    // The placeholder buffer counts as a failure even when the status is good. An address that
    // came back with a failure is released at once, because open is not set here and Release would
    // skip it.
    if (ulOrrinGetCommandBuffer(scope, size, 1, 0, &address, nullptr) != kOrrinOk || !address ||
        address == pOrrinPlaceholderBuffer()) {
      if (address) ulOrrinReleaseCommandBuffer(scope, 0, nullptr);
      return false;
    }
    start = cmd = static_cast<BYTE*>(address);
    free = size;
    open = true;
    return true;
  }
  // A buffer whose submission failed stays open, so that Release gives it back.
  bool Submit() {
    ULONGLONG got = 0;
    const ULONG written = static_cast<ULONG>(cmd - start);
    if (ulOrrinSubmitBytes(scope, &mask, 0, nullptr, written, &got) != kOrrinOk) return false;
    open = false;
    stamp = got;
    return true;
  }
  void Release() {
    if (open) ulOrrinReleaseCommandBuffer(scope, 0, nullptr);
    open = false;
  }
  // The module's answer 2 means: submit what was written and call again with fresh space.
  bool Call(BcOperationSlot slot, void* request, BcSubmission* header) {
    for (;;) {
      // Set again on each turn, because after kModuleNoSpace the commands go into a buffer newly
      // fetched by Get and the header must name that one.
      header->bufferStart = static_cast<ULONG>(reinterpret_cast<uintptr_t>(start));
      const ULONG status = slot(request, header, &cmd, &free);
      if (status == kBcOk) return true;
      // An empty buffer that cannot take the request would loop for ever.
      if (status != kModuleNoSpace || cmd == start) return false;
      if (!Submit() || !Get()) return false;
    }
  }
};

// ---- the shape of a module copy ----

struct ModuleCopy {
  ULONG format = 0;  // view format
  ULONG sourcePitch = 0, destinationPitch = 0;
  ULONG width = 0, rows = 0;
  // Bytes left after the last whole row. They go out as a separate one-row rectangle that starts
  // at rows x pitch.
  ULONG remainder = 0;
  ULONG slices = 1, slicePitch = 0;
  bool linear = false;
};

// Between two allocations the smaller size counts, so 6 MiB copied to 4 MiB moves 4 MiB. Other
// types use the first allocation's size, since their other side is a block and not a second
// allocation.
ULONGLONG LinearCount(ULONG type, const OrrinAllocation* first, const OrrinAllocation* second) {
  ULONGLONG count = first->size;
  if (type == ORRIN_XFER_ALLOC_TO_ALLOC && second && second->size < count) count = second->size;
  return count;
}

void FromShape(ModuleCopy* m, const OrrinCopyShape& s) {
  m->format = s.format;
  m->sourcePitch = m->destinationPitch = s.pitch;
  m->width = s.width;
  m->rows = s.pitch ? s.rows : 0;  // below one row only the remainder is copied
  m->remainder = s.remainder;
  // The slice values are reset because this shape may replace one that ViewShape has filled from a
  // view.
  m->slices = 1;
  m->slicePitch = 0;
  m->linear = true;
}

// Format, width and rows come from the first view; the second view gives only the destination
// pitch, and only when views are copied to each other. Rows are set to the height before
// vOrrinSurfaceSlices, which gets them by address. A failing block adjustment refuses the copy.
bool ViewShape(OrrinCallScope* scope, ULONG type, const OrrinView* view, const OrrinView* second, ModuleCopy* m) {
  if (!view) return false;
  m->format = view->format;
  m->sourcePitch = view->pitch;
  m->destinationPitch = type == ORRIN_XFER_VIEW_TO_VIEW && second ? second->pitch : view->pitch;
  m->width = view->width;
  m->rows = view->height;
  vOrrinSurfaceSlices(view, &m->slices, &m->slicePitch, &m->rows);
  return bOrrinBlockAdjust(scope, &m->format, &m->width) != FALSE;
}

// The module's reference keeps just the low 32 bits of the address, so RunModuleCopy passes the
// full address to bOrrinModuleFits before a reference is built.
BcSurfaceRef Surface(ULONGLONG address, ULONG pitch, ULONG code, ULONG tiling) {
  return BcSurfaceRef{0, static_cast<ULONG>(address), pitch, code, tiling};
}

// One rectangle of `width` x `rows` elements at (x, y) of both sides.
BcCopyRequest Rectangle(const OrrinCopySide& s, const OrrinCopySide& d, ULONG sourcePitch, ULONG destinationPitch,
                        ULONG code, ULONG width, ULONG rows, ULONG x, ULONG y) {
  BcCopyRequest q{};
  q.source = Surface(s.address, sourcePitch, code, s.tiling);
  q.destination = Surface(d.address, destinationPitch, code, d.tiling);
  q.sourceRect = q.destinationRect = BcRect{static_cast<LONG>(x), static_cast<LONG>(y), static_cast<LONG>(x + width),
                                            static_cast<LONG>(y + rows)};
  return q;
}

// Works on a copy of the side, so the base address stays as it was for the next slice and for the
// remainder.
OrrinCopySide Advanced(OrrinCopySide side, ULONGLONG by) {
  side.address += by;
  return side;
}

bool DestinationWriteCombined(ULONG type, const OrrinAllocation* first, const OrrinAllocation* second) {
  const OrrinAllocation* d = type == ORRIN_XFER_ALLOC_TO_ALLOC || type == ORRIN_XFER_VIEW_TO_VIEW ? second : first;
  return d && d->pool == kPoolWriteCombined;
}

// Whether a side's system block is plain process memory (no memory-manager handle).
bool PlainMemory(const OrrinCopySide& side) { return side.system && side.system->mmObject == 0; }

// State of one attempt. MakeRun stores the arguments, PrepareModuleRun fills both sides and may
// add the wait flag, the caller sets the shape and syncCopy, and RunModuleCopy then overwrites
// addresses and tilings with mapped and translated values. A run can therefore be executed only
// once.
struct ModuleRun {
  ULONG type = 0, flags = 0;
  OrrinCallScope* scope = nullptr;
  OrrinAllocation *first = nullptr, *second = nullptr;
  OrrinView *firstView = nullptr, *secondView = nullptr;
  OrrinCopySide source{}, destination{};
  ModuleCopy shape{};
  bool syncCopy = false;
  BcOperationSlot mainSlot = nullptr;
  bool blitRequest = false;  // the main slot is the module's three-dimensional blit
  ULONG remainderFormat = kRemainderFormat;
  bool halfRemainder = false;  // the engine routine sends the remainder as 2-byte elements
  const OrrinCopyPosition* position = nullptr;
};

ModuleRun MakeRun(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                  OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition* position) {
  ModuleRun r;
  r.type = type;
  r.flags = flags;
  r.scope = scope;
  r.first = first;
  r.second = second;
  r.firstView = firstView;
  r.secondView = secondView;
  r.position = position;
  return r;
}

// The module's three-dimensional blit reads a request of its own: the rectangle as a blit of one
// rectangle between surfaces that end at the rectangle.
BcBlitRequest BlitOf(const BcCopyRequest& c) {
  auto side = [](const BcSurfaceRef& s, const BcRect& r) {
    // The surface extends to the rectangle's right and bottom edges: a rectangle from (16, 8) to
    // (80, 24) gives a surface 80 wide and 24 high.
    return BcBlitSurface{s.handle, s.offset, static_cast<ULONG>(r.right), static_cast<ULONG>(r.bottom),
                         s.pitch,  s.format, 0,                            s.tiling};
  };
  BcBlitRequest b{};
  b.source = side(c.source, c.sourceRect);
  b.destination = side(c.destination, c.destinationRect);
  b.sourceRect = c.sourceRect;
  b.destinationRect = c.destinationRect;
  return b;
}

bool CallMain(CommandSpace& space, const ModuleRun& r, BcCopyRequest& q, BcSubmission* header) {
  if (!r.blitRequest) return space.Call(r.mainSlot, &q, header);
  BcBlitRequest b = BlitOf(q);
  return space.Call(r.mainSlot, &b, header);
}

// Steps shared by the blit path and the engine routine once the shape is known: map, fit, write the
// rectangles, the remainder and the closing copy, submit, stamp and wait.
BOOL RunModuleCopy(ModuleRun& r) {
  OrrinCopyEngine* e = pOrrinCopyEngine(r.scope);
  const ULONG family = Family(r.scope);
  ULONG sourceTiling = 0, destinationTiling = 0, code = 0, remainderCode = 0, syncCode = 0;
  // Every translation is done before anything is mapped or any command space is taken, so a
  // refusal here can return without cleaning up.
  if (!bOrrinModuleTiling(family, r.source.tiling, &sourceTiling) ||
      !bOrrinModuleTiling(family, r.destination.tiling, &destinationTiling) ||
      !bOrrinViewFormatToQuery(r.shape.format, &code) || !bOrrinViewFormatToQuery(r.remainderFormat, &remainderCode) ||
      !bOrrinViewFormatToQuery(kSyncFormat, &syncCode)) {
    return FALSE;
  }
  r.source.tiling = sourceTiling;
  r.destination.tiling = destinationTiling;
  ULONG sourceAlignment = 0, destinationAlignment = 0;
  bOrrinLayoutValues(r.type, r.scope, r.first, r.firstView, r.second, r.secondView, &sourceAlignment,
                     &destinationAlignment);
  const bool rects = NamesSubRectangles(r.position);
  CommandSpace space{r.scope, rects ? kBlitBufferWithRects : kBlitBuffer, MaskWord(r.flags)};
  OrrinCopyMappings maps{r.scope};
  BOOL ok = FALSE;
  // The block runs once. Each break leads to the shared release of command space and mappings
  // below, which a plain return would skip.
  do {
    if (!maps.Map(&r.source, sourceAlignment) || !maps.Map(&r.destination, destinationAlignment)) break;
    const ModuleCopy& m = r.shape;
    // The remainder starts after the whole rows: 3 rows with a pitch of 2048 put it 6144 bytes in.
    // With 0 rows it starts at the side's own address. The product is formed in 64 bits so that it
    // cannot overflow.
    const ULONGLONG sourceTail = r.source.address + static_cast<ULONGLONG>(m.rows) * m.sourcePitch;
    const ULONGLONG destinationTail = r.destination.address + static_cast<ULONGLONG>(m.rows) * m.destinationPitch;
    const ULONG remainderWidth = r.halfRemainder ? m.remainder / 2 : m.remainder;
    // Rounded up to a multiple of 16: 100 bytes give a pitch of 112, 96 bytes stay 96.
    const ULONG remainderPitch = (m.remainder + 15) & ~15u;
    if (m.rows && (!bOrrinModuleFits(r.source.address, m.sourcePitch, m.rows, m.width, r.source.tiling, e) ||
                   !bOrrinModuleFits(r.destination.address, m.destinationPitch, m.rows, m.width, r.destination.tiling,
                                     e))) {
      break;
    }
    if (m.remainder && (!bOrrinModuleFits(sourceTail, remainderPitch, 1, remainderWidth, 1, e) ||
                        !bOrrinModuleFits(destinationTail, remainderPitch, 1, remainderWidth, 1, e))) {
      break;
    }
    if (!space.Get()) break;
    BcSubmission header{r.scope->binding[0], nullptr, 0, 0, nullptr, 0, 0, 0};
    const bool waited = r.flags & kXferWait;
    // Only the last request written may carry kBcEndFlushWait. That is the last slice when nothing
    // follows it, otherwise the remainder, or the closing copy if there is one. Four slices
    // without remainder or closing copy put the flag on slice 3.
    const bool lastIsMain = !m.remainder && !r.syncCopy;
    const ULONG x = r.position ? r.position->x : 0, y = r.position ? r.position->y : 0;
    bool written = true;
    for (ULONG slice = 0; written && m.rows && slice < m.slices; ++slice) {
      const ULONGLONG by = static_cast<ULONGLONG>(slice) * m.slicePitch;
      BcCopyRequest q = Rectangle(Advanced(r.source, by), Advanced(r.destination, by), m.sourcePitch,
                                  m.destinationPitch, code, m.width, m.rows, x, y);
      header.endFlags = waited && lastIsMain && slice + 1 == m.slices ? kBcEndFlushWait : 0;
      written = CallMain(space, r, q, &header);
    }
    if (written && m.remainder) {
      OrrinCopySide s = r.source, d = r.destination;
      s.address = sourceTail;
      d.address = destinationTail;
      s.tiling = d.tiling = 1;
      BcCopyRequest q = Rectangle(s, d, remainderPitch, remainderPitch, remainderCode, remainderWidth, 1, 0, 0);
      header.endFlags = waited && !r.syncCopy ? kBcEndFlushWait : 0;
      written = CallMain(space, r, q, &header);
    }
    if (written && r.syncCopy) {
      // The closing one-element copy orders the writes before the fence. It copies the destination's
      // first dword onto itself: copying it onto the source (as once written) changed the source.
      OrrinCopySide d = r.destination;
      d.tiling = 1;
      BcCopyRequest q = Rectangle(d, d, 16, 16, syncCode, 1, 1, 0, 0);
      header.endFlags = waited ? kBcEndFlushWait : 0;
      // Goes directly to pfnModuleCopy whatever the main slot is, which is why the engine routine
      // requires that slot as well as its own.
      written = space.Call(e->pfnModuleCopy, &q, &header);
    }
    if (!written || !space.Submit()) break;
    // Both blocks are stamped only after the submission succeeded, so that later users of either
    // side can wait for this copy.
    SetStamp(r.source.stamp, space.stamp);
    SetStamp(r.destination.stamp, space.stamp);
    // Without the wait flag the copy counts as done once it is queued; with it the answer is that
    // of the fence check.
    ok = !waited || bOrrinFenceReachedEx(r.scope, space.stamp);
  } while (false);
  space.Release();
  // Runs on failure too. The mappings are given back with the stamp of the last submission made,
  // because Call may already have queued part of the copy that uses them; the stamp is 0 when
  // nothing was submitted.
  maps.Release(space.stamp);
  return ok;
}

// Must run before syncCopy is worked out, because it can add kXferWait to the run's flags and both
// callers read the flag from there.
bool PrepareModuleRun(ModuleRun& r) {
  if (!bOrrinCopyAddresses(r.type, r.flags, r.first, r.firstView, r.second, r.secondView, &r.source,
                           &r.destination)) {
    return false;
  }
  // Plain process memory cannot be stamped by the GPU: such copies wait for their fence.
  if (PlainMemory(r.source) || PlainMemory(r.destination)) r.flags |= kXferWait;
  return true;
}

// ---- inline-data packets ----

struct PacketRun {
  OrrinCallScope* scope;
  OrrinCopyEngine* e;
  ULONG flags;
  OrrinMemoryBlock* stamp;
  ULONGLONG lastStamp = 0;
};

// One packet: command space for its data, the module's inline-data slot, submission and stamp.
bool SendPacket(PacketRun& p, const BcHostDataRequest& request, const BYTE* source, ULONG dataBytes) {
  // Each packet gets a buffer of exactly its data plus the header and its own submission. On
  // failure the buffer is still open, so Release returns it.
  CommandSpace space{p.scope, dataBytes + kPacketHeader, MaskWord(p.flags)};
  if (!space.Get()) return false;
  BcHostDataRequest q = request;
  if (p.e->pfnModuleHostData(&q, nullptr, source, &space.cmd, &space.free) != kBcOk || !space.Submit()) {
    space.Release();
    return false;
  }
  SetStamp(p.stamp, space.stamp);
  p.lastStamp = space.stamp;
  return true;
}

// Takes the module's tiling code, not the view's. For code 1 an address of 0x1010 with rows of
// 4096 bytes passes, while rows of 100 bytes fail because 100 is no multiple of 8. Codes 2 and 4
// need 2048-byte addresses and 256-byte rows. Unknown codes are refused.
bool DestinationAligned(ULONG tiling, ULONGLONG address, ULONG rowBytes) {
  switch (tiling) {
    case 1: return address % 16 == 0 && rowBytes % 8 == 0;
    case 2:
    case 4: return address % 2048 == 0 && rowBytes % 256 == 0;
    case 3: return address % 16 == 0 && rowBytes % 16 == 0;
    default: return false;
  }
}

// One packet of `rows` rows of `pieceBytes` each, read `rowBytes` apart, into the module's descriptor.
BcHostDataRequest HostData(ULONGLONG destination, ULONG code, ULONG width, ULONG rows, ULONG rowBytes,
                           ULONG pieceBytes, const OrrinCopyEngine* e) {
  BcHostDataRequest q{};
  q.destination = static_cast<ULONG>(destination);
  q.size[0] = rows;
  q.size[1] = width;
  q.rotation = 1;
  q.destinationPitch = rowBytes;
  q.clip[2] = q.clip[3] = 0x3FFF;  // no clipping
  // Counted in dwords over all rows of the packet: 15 rows of 4096 bytes give 1024 x 15 = 15360.
  // Piece sizes must be multiples of 4 or bytes would be lost in the division.
  q.packetDwords = pieceBytes / 4 * rows;
  q.format = code;
  q.sourcePitch = rowBytes;
  q.rows = rows;
  q.rowDwords = pieceBytes / 4;
  q.copy = e->pfnCpuCopy;
  return q;
}

}  // namespace

// ---- mappings of system blocks ----

bool OrrinCopyMappings::Map(OrrinCopySide* side, ULONG alignment) {
  if (!side->system) return true;
  OrrinMemoryBlock* b = side->system;
  for (ULONG i = 0; i < count; ++i) {
    // Both sides may lie in the same block. It is then mapped once and the second side only adds
    // the address found the first time.
    if (made[i].block == b) {
      side->address += b->gpuAddress;
      return true;
    }
  }
  ULONG handle = 0;
  ULONGLONG address = 0;
  if (count == 2 || ulOrrinAllocMemoryBlock(scope, static_cast<ULONG>(reinterpret_cast<uintptr_t>(b->cpuAddress)),
                                            static_cast<ULONG>(b->size), static_cast<ULONG>(b->size >> 32),
                                            alignment, 2, &handle, &address) != kOrrinOk) {
    return false;
  }
  made[count++] = {b, handle};
  // Stored in the block so that a second side in the same block finds it; Release sets it back to
  // 0 once the mapping is given back.
  b->gpuAddress = address;
  side->address += address;
  return true;
}

void OrrinCopyMappings::Release(ULONGLONG stamp) {
  for (ULONG i = 0; i < count; ++i) {
    if (ulOrrinPlaceMemoryBlock(scope, 1, made[i].handle, static_cast<ULONG>(stamp),
                                static_cast<ULONG>(stamp >> 32)) == kOrrinOk) {
      made[i].block->gpuAddress = 0;
    }
  }
  count = 0;
}

// ---- addresses of both sides by transfer type ----

BOOL bOrrinCopyAddresses(ULONG type, ULONG flags, OrrinAllocation* first, OrrinView* firstView,
                         OrrinAllocation* second, OrrinView* secondView, OrrinCopySide* s, OrrinCopySide* d) {
  if (!first || !s || !d) return FALSE;
  // Looked up for every type, but a null result matters only to the types that pass it to InBlock,
  // which refuses it.
  OrrinMemoryBlock* copy = pOrrinGpuCopy(first, GpuIndex(flags));
  switch (type) {
    case ORRIN_XFER_ALLOC_TO_ALLOC:
      if (!second) return FALSE;
      *s = InAllocation(first, 0, 1);
      *d = InAllocation(second, 0, 1);
      return TRUE;
    case ORRIN_XFER_ALLOC_TO_COPY:
      *s = InAllocation(first, 0, 1);
      return InBlock(copy, 0, d);
    case ORRIN_XFER_VIEW_TO_VIEW:
      if (!second || !firstView || !secondView) return FALSE;
      *s = InAllocation(first, firstView->offset, firstView->tilingKind);
      *d = InAllocation(second, secondView->offset, secondView->tilingKind);
      return TRUE;
    case ORRIN_XFER_VIEW_TO_BLOCK:
      if (!firstView) return FALSE;
      *s = InAllocation(first, firstView->offset, firstView->tilingKind);
      // The view's backing block holds just that view, so its side starts at offset 0 while the
      // allocation's side starts at the view's offset.
      return InBlock(&firstView->backing, 0, d);
    case ORRIN_XFER_COPY_TO_ALLOC:
      *d = InAllocation(first, 0, 1);
      return InBlock(copy, 0, s);
    case ORRIN_XFER_COPY_VIEW_TO_BLOCK:
      if (!firstView || !InBlock(copy, firstView->offset, s)) return FALSE;
      // Has to follow InBlock, which sets the tiling to 1 for every block.
      s->tiling = firstView->tilingKind;
      return InBlock(&firstView->backing, 0, d);
    case ORRIN_XFER_BLOCK_TO_VIEW:
      if (!firstView) return FALSE;
      *d = InAllocation(first, firstView->offset, firstView->tilingKind);
      return InBlock(&firstView->backing, 0, s);
    default:
      return FALSE;
  }
}

// ---- the copy module's blit ----


BOOL bOrrinModuleBlitCopy(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                          OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition* position) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e || !e->pfnModuleCopy || !first) return FALSE;
  if (NamesSubRectangles(position)) return FALSE;
  ModuleRun r = MakeRun(type, flags, scope, first, firstView, second, secondView, position);
  r.mainSlot = e->pfnModuleCopy;
  if (!PrepareModuleRun(r)) return FALSE;
  if (IsViewType(type)) {
    if (!ViewShape(scope, type, firstView, secondView, &r.shape)) return FALSE;
    // A linear view of one row that exceeds the engine's pitch or width limit is treated as a run
    // of bytes as long as its pitch and folded into several rows plus a remainder.
    if (r.source.tiling == 1 && r.shape.rows == 1 &&
        (r.shape.sourcePitch > e->ulMaxPitch || r.shape.width > e->ulMaxSurfaceWidth)) {
      OrrinCopyShape s;
      vOrrinLinearShapeBlit(scope, r.shape.sourcePitch, &s);
      FromShape(&r.shape, s);
    }
  } else {
    const ULONGLONG count = LinearCount(type, first, second);
    if (count > 0xFFFFFFFFull) return FALSE;
    OrrinCopyShape s;
    vOrrinLinearShapeBlit(scope, static_cast<ULONG>(count), &s);
    FromShape(&r.shape, s);
  }
  const bool alwaysSync = type == 2 || type == 4 || type == 6;
  // Without the wait flag there is no closing copy. With it, types 2, 4 and 6 always get one and
  // the other types only when the destination's pool is write-combined.
  r.syncCopy = (r.flags & kXferWait) && (alwaysSync || DestinationWriteCombined(type, first, second));
  // The tiling is still the view's own value here; RunModuleCopy replaces it with the module's
  // code.
  if (r.source.tiling != 1 && r.source.tiling != 2) return FALSE;
  return RunModuleCopy(r);
}

// ---- the copy module's engine routine ----

BOOL bOrrinModuleEngineCopy(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first,
                            OrrinView* firstView, OrrinAllocation* second, OrrinView* secondView,
                            const OrrinCopyPosition* position) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  if (!e || !e->pfnModuleBlit || !e->pfnModuleCopy || !first) return FALSE;
  if (NamesSubRectangles(position)) return FALSE;
  ModuleRun r = MakeRun(type, flags, scope, first, firstView, second, secondView, position);
  r.mainSlot = e->pfnModuleBlit;
  r.blitRequest = true;
  r.remainderFormat = kEngineRemainderFormat;
  // Halving loses nothing, because a remainder that is no multiple of kEngineAlign is refused
  // further down.
  r.halfRemainder = true;
  const bool viewBlockPlain = IsViewType(type) && firstView && !firstView->backing.mmObject;
  if (!PrepareModuleRun(r)) return FALSE;
  const bool wide = Family(scope) == 5;
  ULONGLONG length = 0;
  if (IsViewType(type)) {
    if (!ViewShape(scope, type, firstView, secondView, &r.shape)) return FALSE;
    if (r.source.tiling == 1 && r.shape.rows == 1 && r.shape.width > kEngineLimit) {
      OrrinCopyShape s;
      vOrrinLinearShapeEngine(r.shape.sourcePitch, wide, &s);
      FromShape(&r.shape, s);
    }
    // Only the overlap test below uses this length; for views it spans all rows of the first view
    // at its full pitch.
    length = static_cast<ULONGLONG>(firstView->pitch) * firstView->height;
  } else {
    length = LinearCount(type, first, second);
    if (length > 0xFFFFFFFFull) return FALSE;
    OrrinCopyShape s;
    vOrrinLinearShapeEngine(static_cast<ULONG>(length), wide, &s);
    FromShape(&r.shape, s);
  }
  // Types 1 and 3 copy inside the frame buffer: overlapping ranges would be read after being written.
  if (type == ORRIN_XFER_ALLOC_TO_ALLOC || type == ORRIN_XFER_VIEW_TO_VIEW) {
    const ULONGLONG s = static_cast<ULONG>(r.source.address), d = static_cast<ULONG>(r.destination.address);
    // Ranges that merely touch are allowed: with length 0x1000 and the source at 0, a destination
    // at 0x1000 passes and one at 0x800 is refused.
    if (s < d + length && d < s + length) return FALSE;
  }
  const ULONG limit = wide ? kEngineWideLimit : kEngineLimit;
  const ModuleCopy& m = r.shape;
  if (m.sourcePitch % kEngineAlign || m.destinationPitch % kEngineAlign || m.remainder % kEngineAlign ||
      m.width > limit || m.rows > limit) {
    return FALSE;
  }
  // Addresses of mapped sides are known only after mapping; the fit check there covers them.
  if ((!r.source.system && r.source.address % kEngineAlign) ||
      (!r.destination.system && r.destination.address % kEngineAlign)) {
    return FALSE;
  }
  // PrepareModuleRun sees only blocks that still need mapping, because InBlock leaves the system
  // member null for a scanned block. This line adds the wait for a scanned backing block without a
  // memory-manager handle.
  if (type == ORRIN_XFER_BLOCK_TO_VIEW && viewBlockPlain) r.flags |= kXferWait;
  const bool syncType = type == 2 || type == 4 || type == 6;
  r.syncCopy = syncType && (r.flags & kXferWait);
  return RunModuleCopy(r);
}

// ---- inline-data packets ----

BOOL bOrrinPacketCopy(ULONG type, ULONG flags, ULONG count, OrrinCallScope* scope, OrrinAllocation* first,
                      OrrinView* firstView, OrrinAllocation* second, OrrinView* secondView) {
  OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  // The view types use count for this test alone and take their size from the view.
  if (!e || !e->pfnModuleHostData || count % 4 != 0 || !first) return FALSE;
  const BYTE* source = nullptr;
  ULONGLONG destination = 0;
  ULONG destinationTiling = 1, format = kPacketFormat, rows = 0, rowBytes = 0, width = 0, remainder = 0;
  ULONG slices = 1, slicePitch = 0, elementBytes = 0;
  OrrinMemoryBlock* sourceStamp = nullptr;
  OrrinMemoryBlock* destinationStamp = nullptr;
  switch (type) {
    case ORRIN_XFER_ALLOC_TO_ALLOC:
    case ORRIN_XFER_COPY_TO_ALLOC: {
      OrrinAllocation* to = type == ORRIN_XFER_ALLOC_TO_ALLOC ? second : first;
      if (!to || count > to->size) return FALSE;
      if (type == ORRIN_XFER_ALLOC_TO_ALLOC) {
        // The processor reads the source while it fills the packets, so a source allocation has to
        // be in the cacheable pool.
        if (first->pool != kPoolCacheable || count > first->size) return FALSE;
        source = static_cast<const BYTE*>(first->current.cpuAddress);
        sourceStamp = &first->current;
      } else {
        OrrinMemoryBlock* copy = pOrrinGpuCopy(first, GpuIndex(flags));
        if (!copy || count > copy->size) return FALSE;
        source = static_cast<const BYTE*>(copy->cpuAddress);
        sourceStamp = copy;
      }
      destination = to->current.gpuAddress;
      destinationStamp = &to->current;
      // The bytes are cut into rows of 4096. A count of 10000 gives 2 rows and a remainder of
      // 1808, which is sent as a packet of its own; a count below 4096 sends only the remainder.
      rows = count / kPacketRow;
      rowBytes = kPacketRow;
      width = kPacketRow / 4;
      remainder = count % kPacketRow;
      // DestinationAligned sees only the full row length, so the remainder's multiple of 8 is
      // checked here.
      if (remainder % 8 != 0) return FALSE;
      break;
    }
    case ORRIN_XFER_VIEW_TO_VIEW:
    case ORRIN_XFER_BLOCK_TO_VIEW: {
      if (!firstView) return FALSE;
      if (type == ORRIN_XFER_VIEW_TO_VIEW) {
        if (!second || !secondView || first->pool != kPoolCacheable) return FALSE;
        if (firstView->tilingKind != secondView->tilingKind && firstView->tilingKind != 1) return FALSE;
        source = static_cast<const BYTE*>(first->current.cpuAddress);
        // A null address must stay null, since adding the offset would hide it from the check of
        // source further down.
        if (source) source += firstView->offset;
        destination = second->current.gpuAddress + secondView->offset;
        // Views of one tiling move as their bytes are.
        destinationTiling = secondView->tilingKind == firstView->tilingKind ? 1 : secondView->tilingKind;
        sourceStamp = &first->current;
        destinationStamp = &second->current;
      } else {
        source = static_cast<const BYTE*>(firstView->backing.cpuAddress);
        destination = first->current.gpuAddress + firstView->offset;
        destinationTiling = firstView->tilingKind;
        sourceStamp = &firstView->backing;
        destinationStamp = &first->current;
      }
      format = firstView->format;
      width = firstView->width;
      const bool keep = type == ORRIN_XFER_VIEW_TO_VIEW && secondView->format == kViewFormatKept;
      if (!keep && !bOrrinBlockAdjust(scope, &format, &width)) return FALSE;
      rows = firstView->rows;
      vOrrinSurfaceSlices(firstView, &slices, &slicePitch, &rows);
      if (firstView->slices >= 2) rows = firstView->height;
      // Rounded up to whole dwords, so a pitch of 1021 becomes 1024, because the packets count
      // their data in dwords.
      rowBytes = (firstView->pitch + 3) & ~3u;
      elementBytes = ulOrrinViewBytesPerElement(scope, format);
      if (!elementBytes) return FALSE;
      // One row, or one piece of a wide row, must fit in a packet; this also keeps groupRows at 1
      // or more. With 8-byte elements a piece takes 32768 bytes and fits, with 16-byte elements it
      // takes 65536 and is refused.
      if (width < kPacketWideView ? rowBytes > kPacketData : elementBytes * kPacketPieceElements > kPacketData) {
        return FALSE;
      }
      // The processor reads every row of every slice: they must lie inside the source.
      const ULONGLONG sourceBytes = type == ORRIN_XFER_VIEW_TO_VIEW ? first->size - firstView->offset
                                                                    : firstView->backing.size;
      const ULONGLONG read = static_cast<ULONGLONG>(slices - 1) * slicePitch + static_cast<ULONGLONG>(rows) * rowBytes;
      // The offset is compared as well because the subtraction that gives sourceBytes would wrap
      // for a view that starts beyond the allocation.
      if ((type == ORRIN_XFER_VIEW_TO_VIEW && firstView->offset > first->size) || read > sourceBytes) return FALSE;
      break;
    }
    default:
      return FALSE;
  }
  ULONG code = 0, tiling = 0;
  if (!source || !bOrrinViewFormatToQuery(format, &code) ||
      !bOrrinModuleTiling(Family(scope), destinationTiling, &tiling) ||
      !DestinationAligned(tiling, destination, rowBytes)) {
    return FALSE;  // the module's descriptor carries a 32-bit destination
  }
  const ULONG mode = FenceMode(flags);
  // The processor must not read the source while the GPU may still be writing it, so in these
  // modes an unreached stamp ends the path before the first packet.
  if ((mode == 0 || mode == 2) && !bOrrinFenceReachedEx(scope, StampOf(sourceStamp))) return FALSE;

  PacketRun p{scope, e, flags, destinationStamp};
  const bool pieces = IsViewType(type) && width >= kPacketWideView;
  const ULONG pieceBytes = pieces ? elementBytes * kPacketPieceElements : rowBytes;
  // As many rows as fit in one packet. A view 10000 elements wide with 4-byte elements has pieces
  // of 16384 bytes, so 3 rows go together, in columns 4096, 4096 and 1808 elements wide.
  const ULONG groupRows = kPacketData / pieceBytes;
  for (ULONG slice = 0; slice < slices; ++slice) {
    const ULONGLONG by = static_cast<ULONGLONG>(slice) * slicePitch;
    for (ULONG row = 0; row < rows; row += groupRows) {
      const ULONG group = rows - row < groupRows ? rows - row : groupRows;
      for (ULONG column = 0; column < (pieces ? width : 1); column += kPacketPieceElements) {
        const ULONG left = width - column;
        const ULONG pieceWidth = pieces ? (left < kPacketPieceElements ? left : kPacketPieceElements) : width;
        const ULONG bytes = pieces ? pieceWidth * elementBytes : rowBytes;
        // The same offset serves both sides, since the packets keep the source's row length as the
        // destination pitch.
        const ULONGLONG offset = by + static_cast<ULONGLONG>(row) * rowBytes + (pieces ? column * elementBytes : 0);
        BcHostDataRequest q = HostData(destination + offset, code, pieceWidth, group, rowBytes, bytes, e);
        q.position[0] = row;
        q.position[1] = pieces ? column : 0;
        if (!SendPacket(p, q, source + offset, bytes * group)) return FALSE;
      }
    }
  }
  if (remainder) {
    const ULONG at = count - remainder;
    BcHostDataRequest q = HostData(destination + at, code, remainder / 4, 1, remainder, remainder, e);
    if (!SendPacket(p, q, source + at, remainder)) return FALSE;
  }
  // Only the last packet's stamp is waited for, which relies on stamps growing in the order of
  // submission.
  return !(flags & kXferWait) || bOrrinFenceReachedEx(scope, p.lastStamp);
}

// ---- the second engine ----

BOOL bOrrinSecondEngineCopy(const OrrinTransferRequest* request) {
  if (!request || !request->scope) return FALSE;
  const OrrinCopyEngine* e = pOrrinCopyEngine(request->scope);
  if (!e) return FALSE;
  const OrrinBltTransferRoutine library = pfnOrrinBltTransfer(request->scope);
  // Once the library is chosen its answer is final: a refusal goes back to the dispatch without
  // trying pfnEngineCopy.
  if (library && (e->BcFlags & kBcBlitLibrary)) return library(request, 0, 0) != 0;
  return e->pfnEngineCopy ? e->pfnEngineCopy(request) != 0 : FALSE;
}

// ---- the dispatch's entries ----

OrrinCopyPosition OrrinPositionOf(const OrrinTransferRequest* r) {
  const ULONG* list = r->rectangle && r->rectangle[0] ? r->rectangle : nullptr;
  // Only the two types that write into a view pass the rectangle list on, so NamesSubRectangles
  // can turn away just those requests.
  switch (r->type) {
    case ORRIN_XFER_VIEW_TO_VIEW: return OrrinCopyPosition{list, 0, 0, r->x, r->y};
    case ORRIN_XFER_BLOCK_TO_VIEW: return OrrinCopyPosition{list, r->x, r->y, r->x, r->y};
    case ORRIN_XFER_COPY_VIEW_TO_BLOCK: return OrrinCopyPosition{nullptr, r->x, r->y, 0, 0};
    default: return OrrinCopyPosition{nullptr, 0, 0, 0, 0};
  }
}

ULONG ulOrrinPacketPath(const OrrinTransferRequest* r) {
  if (!r || !r->scope || !r->first) return 0;
  // The size is read before the copy routine can check its arguments, so this entry tests the
  // first allocation for null itself. The copy routine takes a 32-bit count, hence the limit
  // below.
  ULONGLONG count = r->first->size;
  if (r->type == ORRIN_XFER_ALLOC_TO_ALLOC && r->second && r->second->size < count) count = r->second->size;
  if (count > 0xFFFFFFFFull) return 0;
  return bOrrinPacketCopy(r->type, r->flags, static_cast<ULONG>(count), r->scope, r->first, r->firstView, r->second,
                          r->secondView);
}

ULONG ulOrrinModuleBlitPath(const OrrinTransferRequest* r) {
  if (!r || !r->scope) return 0;
  const OrrinCopyPosition position = OrrinPositionOf(r);
  return bOrrinModuleBlitCopy(r->type, r->flags, r->scope, r->first, r->firstView, r->second, r->secondView,
                              &position);
}

ULONG ulOrrinModuleEngineRoutine(const OrrinTransferRequest* r) {
  if (!r || !r->scope) return 0;
  const OrrinCopyPosition position = OrrinPositionOf(r);
  return bOrrinModuleEngineCopy(r->type, r->flags, r->scope, r->first, r->firstView, r->second, r->secondView,
                                &position);
}

ULONG ulOrrinSecondEnginePath(const OrrinTransferRequest* r) { return bOrrinSecondEngineCopy(r); }
