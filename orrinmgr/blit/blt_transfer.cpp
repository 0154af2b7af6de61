// Transfers and processor tiling through the blit library (families 6 to 8): the transfer routine
// the second-engine path calls, the processor tiling routine of the library's layouts, and the two
// callbacks the central memory manager calls for its own moves.
#include <cstring>

#include "orrin/blit.h"
#include "orrin/core.h"
#include "orrin/parts.h"

namespace {

// One linear row is 8192 elements of format 32. kRows gives that format 4 bytes, hence the
// 32768-byte pitch, so these three values have to change together.
constexpr ULONG kLinearPitch = 32768, kLinearWidth = 8192, kLinearFormat = 32;
// Largest width and row count RunTransfer accepts. A linear copy can therefore take at most 8192
// rows of 32768 bytes, plus a tail shorter than one row.
constexpr ULONG kLimit = 8192;
constexpr ULONG kRemainderAlign = 32;
constexpr ULONG kBuffer = 0x8000, kBufferWithRects = 0x10000, kBufferTiled = 0x80000, kRestoreBuffer = 0x10000;
constexpr ULONG kProcessorPath = 0x800;  // transfer flags: the library's processor path, sides by handle
constexpr ULONG kLibNoSpace = 5;
constexpr ULONG kTileRecordBytes = 4096;
constexpr ULONG kMmTileRequestBytes = 232;

ULONG Family(const OrrinCallScope* scope) { return scope->root->info ? scope->root->info->family : 0; }
// Moves flag bits 19 to 26 down to bits 3 to 10, the same position vOrrinBltRestoreState gives its
// own 8-bit mask in the submit header.
ULONG MaskWord(ULONG flags) { return (flags >> 16) & (0xFFu << 3); }
ULONG TilingMode(ULONG flags) { return flags >> kXferTilingShift; }
bool IsViewType(ULONG type) { return type == 3 || type == 4 || type == 6 || type == 7; }
BltLibHandle Context(const OrrinCallScope* scope) { return static_cast<BltLibHandle>(scope->binding[2]); }

// Stores the fence value low word first. A null block is accepted because a copy side need not
// have a stamp.
void SetStamp(OrrinMemoryBlock* b, ULONGLONG stamp) {
  if (!b) return;
  b->lockWords[0] = static_cast<ULONG>(stamp);
  b->lockWords[1] = static_cast<ULONG>(stamp >> 32);
}

// The copy through memcpy keeps the read valid whatever the alignment or declared type of the
// request bytes.
ULONG RequestWord(const void* request, ULONG offset) {
  ULONG v;
  std::memcpy(&v, static_cast<const BYTE*>(request) + offset, 4);
  return v;
}

BltQword Qword(ULONGLONG v) { return BltQword{static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)}; }

// Five packed fields, bits 0-2, 3-5, 6-8, 9-11 and 12-15, in the descriptor's order.
void UnpackTileParams(ULONG packed, BltSurfaceDesc* d) {
  // This is the reverse of the packing in ulOrrinBltMmTileCopy. For example 0x3291 holds the
  // fields 1, 2, 2, 1 and 3 from the low bits upwards, and gives TilingParams {3, 0, 1, 2, 2, 0,
  // 1}.
  d->TilingParams[0] = (packed >> 12) & 0xF;  // tile split
  d->TilingParams[1] = 0;
  d->TilingParams[2] = packed & 0x7;         // bank width
  d->TilingParams[3] = (packed >> 3) & 0x7;  // bank height
  d->TilingParams[4] = (packed >> 6) & 0x7;  // macro-tile aspect
  d->TilingParams[5] = 0;
  d->TilingParams[6] = (packed >> 9) & 0x7;  // banks
}

// Fills one side of a library record from a surface. It writes just the fields it knows, so the
// record must already be zeroed, as vOrrinBltBuildCopy does before calling it.
void Describe(const OrrinCallScope* scope, ULONG flags, const OrrinBltSurface& s, BltSurfaceDesc* d) {
  ULONG code = 0, tiling = 0;
  const ULONG bytes = ulOrrinBltFormatCode(s.format, &code);
  // A side is named either by allocation handle or by GPU address, never both. The flag must match
  // the one that sets bit 16 in the record's Flags.
  if (flags & kProcessorPath) {
    d->Allocation = reinterpret_cast<void*>(s.allocation);
  } else {
    d->GpuAddress = Qword(s.gpuAddress);
  }
  d->BaseTileSwizzle = s.tileSplit;
  // The block formats are measured in blocks four pixels wide, rounded up and at least one: a
  // width of 10 becomes 3, and a width of 0 becomes 1. The height is taken from blockRows, which
  // the caller has already counted in blocks.
  const bool blocks = s.format == 171 || s.format == 172;
  d->Width = blocks ? ((s.width + 3) / 4 ? (s.width + 3) / 4 : 1) : s.width;
  d->Height = blocks ? s.blockRows : s.rows;
  // The library wants the pitch in elements, not bytes. The view's own element size is preferred,
  // then the size from kRows, and with neither the byte pitch goes through undivided. With 4-byte
  // elements a pitch of 32768 becomes 8192.
  const ULONG perElement = ulOrrinViewBytesPerElement(scope, s.format);
  d->Pitch = perElement ? s.pitch / perElement : (bytes ? s.pitch / bytes : s.pitch);
  d->PaddedHeight = d->Height;
  d->Depth = 1;
  d->SliceSize = 1;
  d->SliceIndex = 0;
  d->SampleCount = 1;
  d->Format = code;
  // A tiling without a library code leaves TileMode at the zero from the caller's memset.
  if (ulOrrinBltTilingCode(s.tiling, flags, &tiling)) d->TileMode = tiling;
  if (Family(scope) == 8) UnpackTileParams(s.tileParams, d);
}

// ---- the transfer's shape ----

struct Shape {
  // Width and format are shared by both sides, while pitch, rows and slice pitch may differ
  // between them.
  ULONG width = 0, rows = 0;  // rows per slice
  ULONG sourcePitch = 0, destinationPitch = 0, destinationRows = 0;
  ULONG format = 0;
  ULONG slices = 1, sourceSlicePitch = 0, destinationSlicePitch = 0;
  // Bytes left after the full linear rows, copied by a separate one-row record. It stays 0 for a
  // transfer shaped as a view.
  ULONG remainder = 0;
  bool linear = false;
};

// Reshapes a byte count as rows of 32768 bytes. For example 100000 bytes become 3 rows (98304
// bytes) and a remainder of 1696, which is a multiple of 32 and so passes the check in
// RunTransfer.
void Linear(ULONGLONG count, Shape* m) {
  OrrinBltSurface s{};
  ULONG remainder = 0;
  ulOrrinBltCopySizeLinear(count, &s, &remainder);
  m->width = s.width;
  m->rows = m->destinationRows = s.rows;
  m->sourcePitch = m->destinationPitch = s.pitch;
  m->format = s.format;
  m->remainder = remainder;
  m->slices = 1;
  m->linear = true;
}

// Both sides start out with the first view's layout. A view-to-view transfer then replaces the
// destination's pitch, rows and slice pitch with the second view's, but keeps the first view's
// width, format and slice count.
bool ViewShape(ULONG type, const OrrinView* view, const OrrinView* second, Shape* m) {
  if (!view) return false;
  m->width = view->width;
  m->format = view->format;
  m->sourcePitch = view->pitch;
  m->rows = view->height;
  vOrrinSurfaceSlices(view, &m->slices, &m->sourceSlicePitch, &m->rows);
  m->destinationPitch = view->pitch;
  m->destinationRows = m->rows;
  m->destinationSlicePitch = m->sourceSlicePitch;
  if (type == ORRIN_XFER_VIEW_TO_VIEW) {
    if (!second) return false;
    ULONG slices = 1, rows = second->height;
    m->destinationPitch = second->pitch;
    vOrrinSurfaceSlices(second, &slices, &m->destinationSlicePitch, &rows);
    m->destinationRows = rows;
  }
  return true;
}

// The ranges are half open, and the test subtracts instead of adding so that an end address cannot
// wrap. With s = 100 and sLength = 50, d = 149 overlaps and d = 150 does not.
bool Overlap(ULONGLONG s, ULONGLONG sLength, ULONGLONG d, ULONGLONG dLength) {
  return (s >= d && s - d < dLength) || (d >= s && d - s < sLength);
}

OrrinBltSurface Side(ULONGLONG address, ULONG width, ULONG rows, ULONG pitch, ULONG tiling, ULONG format,
                     ULONG tileSplit, ULONG tileParams) {
  OrrinBltSurface s{};
  s.gpuAddress = address;
  s.width = width;
  s.rows = s.blockRows = rows;
  s.pitch = pitch;
  s.slices = 1;
  s.size = pitch * rows;
  s.tiling = tiling;
  s.format = format;
  s.tileSplit = tileSplit;
  s.tileParams = tileParams;
  return s;
}

// The library's answer 5 asks for fresh command space: what was written goes out and the same
// record runs again. An empty buffer that still cannot take it would loop for ever.
bool CallCopy(OrrinCallScope* scope, BltCopyDesc* record, ULONG bytes, const ULONG* header) {
  for (int attempt = 0;; ++attempt) {
    const uint32_t answer = g_OrrinBltLib.pfnCopy(Context(scope), record);
    if (answer == 0) return true;
    const OrrinBltClient* c = pOrrinBltClient(scope);
    // Equal capacity and free space mean nothing has been written, so submitting could not make
    // room. The attempt count also limits the retry to one, whatever the client's counters say.
    if (answer != kLibNoSpace || attempt > 0 || !c || c->ulCmdCapacity == c->ulCmdFree) return false;
    // The new buffer is asked for with the same size as the first one. The fence of this early
    // submission is not collected; RunTransfer stamps the sides with the fence of its final
    // submission.
    if (!bOrrinBltSubmitCmdBuf(scope, header, nullptr) || !bOrrinBltNewCmdBuf(scope, bytes)) return false;
  }
}

struct TransferRun;
BOOL RunTransfer(const TransferRun& t, BltRect* sourceRect, BltRect* destinationRect);

// The request bundled so that Banded can copy it and swap in one band's view and position. It
// holds plain pointers and owns nothing, so what they point to must outlive the run.
struct TransferRun {
  ULONG type, flags;
  OrrinCallScope* scope;
  OrrinAllocation *first, *second;
  OrrinView *firstView, *secondView;
  const OrrinCopyPosition* position;
  bool band;  // one band of a banded transfer: a failed mapping is not banded again
};

// Tilings whose bands could not be laid out on their own.
bool Bandable(ULONG tiling) {
  return tiling != 10 && tiling != 14 && tiling != 17 && tiling != 19 && tiling != 21;
}

// A view-to-block or block-to-view transfer whose system copy cannot be mapped whole goes in bands of
// as many rows as map, each through the processor when its layout is not the hardware's, else
// through the library. The band's fence goes to the system copy's own stamp words.
BOOL Banded(const TransferRun& t, ULONG rows, ULONG alignment) {
  OrrinView* view = t.firstView;
  OrrinMemoryBlock& system = view->backing;
  if (!system.cpuAddress || view->pitch == 0) return FALSE;
  // The number of rows that can be mapped at once sets the band height. With 1000 rows and 300
  // mappable, the bands are 300, 300, 300 and 100 rows.
  const ULONG most = ulOrrinMappableRows(t.scope, reinterpret_cast<ULONG>(system.cpuAddress), view->pitch, alignment, rows);
  if (most == 0) return FALSE;
  BOOL ok = FALSE;
  for (ULONG done = 0; done < rows; done += most) {
    const ULONG band = rows - done < most ? rows - done : most;
    // Each band works on a copy of the view, so the caller's view keeps its height, address and
    // size. The layout has to be computed again below because the band's height differs.
    OrrinView part = *view;
    part.height = part.rows = band;
    part.slices = 1;
    part.backing.cpuAddress = static_cast<BYTE*>(system.cpuAddress) + static_cast<ULONGLONG>(done) * view->pitch;
    part.backing.size = static_cast<ULONGLONG>(band) * view->pitch;
    // The copied GPU address belongs to the start of the whole view and would be wrong for later
    // bands.
    part.backing.gpuAddress = 0;
    ulOrrinComputeViewLayout(t.scope, &part);
    OrrinCopyPosition position = t.position ? *t.position : OrrinCopyPosition{};
    // The band's system address has already moved down, so only the rectangle on the other side
    // moves. For block-to-view the system copy is the source and the destination row y2 advances;
    // in the other direction the source row y does.
    if (t.type == ORRIN_XFER_BLOCK_TO_VIEW) {
      position.y2 += done;
    } else {
      position.y += done;
    }
    ULONGLONG bytes = part.backing.size;
    if (bOrrinLayoutSize(t.scope, &part, nullptr, &bytes)) {
      ok = bOrrinCpuCopy(t.type, t.flags, t.scope, t.first, &part, nullptr, nullptr, &position);
    } else {
      // The nested run points at this iteration's part and position. That holds because
      // RunTransfer finishes with both before the loop goes on.
      TransferRun one = t;
      one.firstView = &part;
      one.position = &position;
      one.band = true;
      ok = RunTransfer(one, nullptr, nullptr);
    }
    // The stamp landed in the band's copy of the backing, which is about to go out of scope. It is
    // carried back before the failure test, so the real block keeps the latest stamp even when the
    // loop stops early. Bands already copied are not undone.
    system.lockWords[0] = part.backing.lockWords[0];
    system.lockWords[1] = part.backing.lockWords[1];
    if (!ok) break;
  }
  return ok;
}

ULONG TileSplit(const OrrinView* v) { return v ? v->tileSplit >> 8 : 0; }
ULONG TileParams(const OrrinView* v) { return v ? v->tilingIndex : 0; }

// Validates and shapes the transfer, maps both sides, writes the copy records, submits them and
// stamps both sides with the fence. The returns above the loop happen before anything is mapped or
// reserved; inside it, failures use break to reach the shared cleanup.
BOOL RunTransfer(const TransferRun& t, BltRect* sourceRect, BltRect* destinationRect) {
  OrrinCallScope* scope = t.scope;
  if (!g_OrrinBltLib.pfnCopy || !Context(scope)) return FALSE;
  OrrinCopySide source{}, destination{};
  if (!bOrrinBltAddresses(t.type, t.flags, t.first, t.firstView, t.second, t.secondView, &source, &destination)) {
    return FALSE;
  }
  ULONG sourceAlignment = 0, destinationAlignment = 0;
  if (!bOrrinLayoutValues(t.type, scope, t.first, t.firstView, t.second, t.secondView, &sourceAlignment,
                          &destinationAlignment)) {
    return FALSE;
  }
  ULONG flags = t.flags;
  Shape m;
  if (IsViewType(t.type)) {
    if (!ViewShape(t.type, t.firstView, t.secondView, &m)) return FALSE;
    // A single linear row that is too wide is copied as raw bytes instead. With a pitch of 80000
    // it becomes 2 rows of 32768 bytes and a remainder of 14464.
    if (source.tiling == 1 && m.rows == 1 && m.slices == 1 && m.width > kLimit) Linear(m.sourcePitch, &m);
  } else {
    ULONGLONG count = t.first->size;
    // Between two allocations the smaller size decides how much is copied, so neither end is
    // overrun.
    if (t.type == ORRIN_XFER_ALLOC_TO_ALLOC && t.second && t.second->size < count) count = t.second->size;
    Linear(count, &m);
  }
  if (t.type == ORRIN_XFER_ALLOC_TO_ALLOC) {
    // The test uses the full size of both allocations, not the copied count, so it refuses even
    // when the shared bytes lie beyond the part to be copied.
    if (!t.second || Overlap(source.address, t.first->size, destination.address, t.second->size)) return FALSE;
  } else if (t.type == ORRIN_XFER_VIEW_TO_VIEW) {
    const ULONGLONG s = static_cast<ULONGLONG>(m.sourcePitch) * m.rows * m.slices;
    const ULONGLONG d = static_cast<ULONGLONG>(m.destinationPitch) * m.destinationRows * m.slices;
    if (Overlap(source.address, s, destination.address, d)) return FALSE;
  }
  // The remainder must be a multiple of 32 bytes, since it becomes a record of its own. A transfer
  // shaped as a view has none and passes that part.
  if (m.width > kLimit || m.rows > kLimit || m.remainder % kRemainderAlign) return FALSE;
  const ULONG elementBytes = ulOrrinBltFormatCode(m.format, nullptr);
  if (!elementBytes) return FALSE;
  // Plain process memory cannot be stamped by the GPU: such copies wait for their fence.
  const auto plain = [](const OrrinCopySide& side) { return side.system && side.system->mmObject == 0; };
  if (plain(source) || plain(destination)) flags |= kXferWait;
  const bool sync = (t.type == 2 || t.type == 4 || t.type == 6) && (flags & kXferWait);

  // From here on there is something to undo, so the body is a loop that runs once and break serves
  // as the jump to the cleanup.
  OrrinCopyMappings maps{scope};
  ULONGLONG fence = 0;
  BOOL ok = FALSE;
  do {
    if (!maps.Map(&source, sourceAlignment) || !maps.Map(&destination, destinationAlignment)) {
      // Banding needs a single slice, a shape that is not linear and two different tilings that
      // can both be split. The band flag stops a band that fails to map from being split again
      // without end.
      const bool bandable = (t.type == ORRIN_XFER_VIEW_TO_BLOCK || t.type == ORRIN_XFER_BLOCK_TO_VIEW) && !t.band &&
                            m.slices == 1 && !m.linear && source.tiling != destination.tiling &&
                            Bandable(source.tiling) && Bandable(destination.tiling);
      if (!bandable) break;
      // The bands make their own mappings, so whatever was mapped here is given back first.
      // Nothing has been submitted, hence the fence of 0. No command buffer has been reserved yet
      // either, so returning directly skips no cleanup.
      maps.Release(0);
      return Banded(t, m.rows, t.type == ORRIN_XFER_VIEW_TO_BLOCK ? destinationAlignment : sourceAlignment);
    }
    // Checked after mapping because Map receives the sides by pointer and may settle their
    // addresses. An alignment of 0 means no demand, and testing it first also avoids a division by
    // zero.
    if ((destinationAlignment && destination.address % destinationAlignment) ||
        (sourceAlignment && source.address % sourceAlignment)) {
      break;
    }
    const bool rects = t.position && t.position->rectangle && t.position->rectangle[0];
    const ULONG bytes = (flags & 0x80000000u) ? kBufferTiled : rects ? kBufferWithRects : kBuffer;
    if (!bOrrinBltNewCmdBuf(scope, bytes)) break;
    const ULONG header = MaskWord(flags);
    const OrrinBltSurface s = Side(source.address, m.width, m.rows, m.sourcePitch, source.tiling, m.format,
                                   TileSplit(t.firstView), TileParams(t.firstView));
    // Only a view-to-view transfer has a second view to describe the destination's tiling; the
    // other types use the first view for both sides.
    const OrrinBltSurface d =
        Side(destination.address, m.width, m.destinationRows, m.destinationPitch, destination.tiling, m.format,
             TileSplit(t.type == ORRIN_XFER_VIEW_TO_VIEW ? t.secondView : t.firstView),
             TileParams(t.type == ORRIN_XFER_VIEW_TO_VIEW ? t.secondView : t.firstView));
    BltCopyDesc record;
    // The record stores pointers into this array, so it must live until the last CallCopy that
    // uses the record.
    BltRect rect[2];
    vOrrinBltBuildCopy(&d, &record, rect, scope, flags, &s, t.position, FALSE);
    if (sourceRect) *sourceRect = rect[0];
    if (destinationRect) *destinationRect = rect[1];
    const ULONG mode = TilingMode(flags);
    // The side that is stepped by address, the source in mode 2 and the destination in mode 3,
    // keeps a SliceSize of 1. A side stepped by index has to announce the full slice count.
    if (m.slices > 1) {
      if (mode != 2) record.Src.SliceSize = m.slices;
      if (mode != 3) record.Dst.SliceSize = m.slices;
    }
    bool written = true;
    // Slice 0 uses the record as built, and later slices change just the address or index. In mode
    // 2 with a source slice pitch of 0x1000, slice 2 reads from the source address plus 0x2000.
    // With zero rows, as for a linear copy under 32768 bytes, the loop is skipped and the tail
    // does the whole copy.
    for (ULONG k = 0; written && m.rows && k < m.slices; ++k) {
      if (k > 0) {
        if (mode == 2) {
          record.Src.GpuAddress = Qword(source.address + static_cast<ULONGLONG>(k) * m.sourceSlicePitch);
          record.Dst.SliceIndex = k;
        } else if (mode == 3) {
          record.Src.SliceIndex = k;
          record.Dst.GpuAddress = Qword(destination.address + static_cast<ULONGLONG>(k) * m.destinationSlicePitch);
        } else {
          record.Src.SliceIndex = record.Dst.SliceIndex = k;
        }
      }
      written = CallCopy(scope, &record, bytes, &header);
    }
    if (written && m.remainder) {
      // The tail starts right after the full rows and is one linear row. A remainder of 1696 bytes
      // at 4 bytes per element makes it 424 elements wide.
      const OrrinBltSurface rs = Side(source.address + static_cast<ULONGLONG>(m.rows) * m.sourcePitch,
                                      m.remainder / elementBytes, 1, m.remainder, 1, m.format, 0, 0);
      const OrrinBltSurface rd = Side(destination.address + static_cast<ULONGLONG>(m.rows) * m.destinationPitch,
                                      m.remainder / elementBytes, 1, m.remainder, 1, m.format, 0, 0);
      BltCopyDesc tail;
      BltRect tailRect[2];
      vOrrinBltBuildCopy(&rd, &tail, tailRect, scope, flags, &rs, nullptr, FALSE);
      written = CallCopy(scope, &tail, bytes, &header);
    }
    if (written && sync) {
      // One element copied again after the copy orders its writes before the fence.
      BltBufferCopyRequest q{};
      q.DstAddress = Qword(destination.address);
      q.SrcAddress = Qword(source.address);
      q.Size = elementBytes;
      written = g_OrrinBltLib.pfnDepthCopy && g_OrrinBltLib.pfnDepthCopy(Context(scope), &q) == 0;
    }
    if (!written || !bOrrinBltSubmitCmdBuf(scope, &header, &fence)) break;
    // The stamps are set before the wait, so both sides carry the fence of the submitted work even
    // if the wait fails. Without kXferWait, success means that the work was submitted, not that it
    // has finished.
    SetStamp(source.stamp, fence);
    SetStamp(destination.stamp, fence);
    ok = !(flags & kXferWait) || bOrrinFenceReachedEx(scope, fence);
  } while (false);
  bOrrinBltReleaseCmdBuf(scope);
  // The mappings are released with the submission's fence, or with the initial 0 when the run
  // stopped before submitting.
  maps.Release(fence);
  return ok;
}

// The two temporary allocation records a processor tiling copy names its sides by.
OrrinAllocation* TileRecord(OrrinCallScope* scope) {
  // The call's own context is preferred, then the root's default one. If neither object exists,
  // the root's default handle is still used.
  const OrrinContext* context = scope->context ? scope->context : scope->root->defaultContext;
  BYTE create[128] = {};
  auto put = [&](ULONG offset, ULONG value) { std::memcpy(create + offset, &value, 4); };
  put(0, 128);
  put(4, context ? context->handle : scope->root->defaultContextHandle);
  // Contexts with flag 0x40 take the size as 64 bits at offset 96, the others as 32 bits at offset
  // 12. The field not used stays zero from the initialiser.
  if (context && (context->contextFlags & 0x40)) {
    const ULONGLONG size = kTileRecordBytes;
    std::memcpy(create + 96, &size, 8);
  } else {
    put(12, kTileRecordBytes);
  }
  return pOrrinNewAllocation(scope->pair, create, 8);
}

void DropTileRecord(const OrrinCallScope* scope, OrrinAllocation* a) {
  if (!a) return;
  // Must come before the release, because ulOrrinBltTileCopy put the caller's pointer here.
  a->current.cpuAddress = nullptr;  // the caller's memory, never the record's to free
  // Released under the context it was counted against.
  OrrinCallScope owner{};
  if (bOrrinLookupDevice(scope->pair[0], scope->pair[1], a->owner, &owner) != kOrrinOk) return;
  const OrrinReleaseRequest release{12, a->owner, a->handle};
  ulOrrinReleaseAllocation(&owner, &release);
}

// The memory manager's callbacks bring a layout object and no call scope, so one is looked up from
// the first device bound to its root. A device value of 0 means none is bound, and the callback
// then does nothing.
bool LayoutScope(const OrrinLayoutObject* object, OrrinCallScope* scope) {
  if (!object || !object->root) return false;
  const ULONGLONG device = ullOrrinFirstBoundDevice(object->root);
  return device && bOrrinLookupDevice(static_cast<ULONG>(device), static_cast<ULONG>(device >> 32), 0, scope) ==
                       kOrrinOk;
}

}  // namespace

// ---- library codes ----

ULONG ulOrrinBltFormatCode(ULONG format, ULONG* code) {
  struct Row {
    ULONG format, code, bytes;
  };
  // For 171 and 172 the byte count covers a whole block, not a pixel, which matches the block
  // units Describe uses for them.
  static constexpr Row kRows[] = {{2, 50, 1},  {3, 78, 2},  {4, 77, 2},  {6, 25, 4},   {7, 18, 4},   {8, 54, 1},
                                  {15, 94, 2}, {16, 46, 2}, {26, 8, 8},  {64, 8, 8},   {171, 8, 8},  {32, 36, 4},
                                  {35, 2, 16}, {128, 2, 16}, {172, 2, 16}};
  for (const Row& r : kRows) {
    if (r.format != format) continue;
    if (code) *code = r.code;
    return r.bytes;
  }
  // Zero marks an unsupported format, and *code is left untouched. RunTransfer refuses the
  // transfer on it.
  return 0;
}

ULONG ulOrrinBltTilingCode(ULONG tiling, ULONG flags, ULONG* code) {
  ULONG v = 0;
  switch (tiling) {
    case 1: case 9: v = (flags & 0x80000000u) ? 0 : 1; break;
    case 2: v = 0x10000000; break;
    case 3: v = 2; break;
    case 4: v = 8; break;
    case 7: v = 0x10000001; break;
    case 8: v = 0x10000002; break;
    // The library codes run in two stretches, because 8 is already taken by tiling 4: 10 to 14
    // become 3 to 7, and 15 to 21 become 9 to 15.
    case 10: case 11: case 12: case 13: case 14: v = tiling - 7; break;
    case 15: case 16: case 17: case 18: case 19: case 20: case 21: v = tiling - 6; break;
    default: return FALSE;
  }
  *code = v;
  return TRUE;
}

ULONG ulOrrinBltCopySizeLinear(ULONGLONG count, OrrinBltSurface* shape, ULONG* remainder) {
  shape->format = kLinearFormat;
  shape->pitch = kLinearPitch;
  shape->width = kLinearWidth;
  const ULONGLONG rows = count / kLinearPitch;
  // A row count beyond 32 bits is clamped, not truncated, so a huge size fails the limit in
  // RunTransfer and cannot wrap round to a small copy.
  shape->rows = shape->blockRows = rows > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(rows);
  shape->slices = 1;
  *remainder = static_cast<ULONG>(count % kLinearPitch);
  return shape->rows;
}

// Builds a complete record for one copy. The record points at rects and at the position's clip
// list without copying them, so both must stay alive until the library has consumed it.
void vOrrinBltBuildCopy(const OrrinBltSurface* destination, BltCopyDesc* record, BltRect rects[2],
                        const OrrinCallScope* scope, ULONG flags, const OrrinBltSurface* source,
                        const OrrinCopyPosition* position, BOOL whole) {
  std::memset(record, 0, sizeof *record);
  if (flags & 0x80000000u) record->Flags |= 1u << 9;
  if (flags & kProcessorPath) record->Flags |= 1u << 16;
  Describe(scope, flags, *source, &record->Src);
  Describe(scope, flags, *destination, &record->Dst);
  // A whole-surface copy passes unit rectangles in place of real extents. The processor tiling
  // path uses this form.
  if (whole) {
    rects[0] = rects[1] = BltRect{0, 0, 1, 1};
  } else {
    const LONG sx = position ? static_cast<LONG>(position->x) : 0, sy = position ? static_cast<LONG>(position->y) : 0;
    const LONG dx = position ? static_cast<LONG>(position->x2) : 0, dy = position ? static_cast<LONG>(position->y2) : 0;
    // The extents come from the described sizes, so block formats are counted in blocks. A
    // 10-pixel width in format 171 with x = 2 spans 2 to 5.
    rects[0] = BltRect{sx, sy, sx + static_cast<LONG>(record->Src.Width), sy + static_cast<LONG>(record->Src.Height)};
    rects[1] = BltRect{dx, dy, dx + static_cast<LONG>(record->Dst.Width), dy + static_cast<LONG>(record->Dst.Height)};
  }
  record->RectCount = 1;
  record->SrcRects = &rects[0];
  record->DstRects = &rects[1];
  record->WriteMask = 15;
  // The first word is the rectangle count and the third holds the address of the array. A zero
  // count leaves the copy unclipped.
  if (position && position->rectangle && position->rectangle[0]) {
    record->ClipCount = position->rectangle[0];
    record->ClipRects = reinterpret_cast<const BltRect*>(position->rectangle[2]);
  }
}

BOOL bOrrinBltAddresses(ULONG type, ULONG flags, OrrinAllocation* first, OrrinView* firstView,
                        OrrinAllocation* second, OrrinView* secondView, OrrinCopySide* source,
                        OrrinCopySide* destination) {
  return bOrrinCopyAddresses(type, flags, first, firstView, second, secondView, source, destination);
}

BOOL bOrrinBltTransfer(ULONG type, ULONG flags, OrrinCallScope* scope, OrrinAllocation* first, OrrinView* firstView,
                       OrrinAllocation* second, OrrinView* secondView, const OrrinCopyPosition* position,
                       BltRect* sourceRect, BltRect* destinationRect) {
  // Only the scope, its root and the first allocation are checked here. The views and the second
  // allocation depend on the type and are checked further down.
  if (!scope || !scope->root || !first) return FALSE;
  const TransferRun t{type, flags, scope, first, second, firstView, secondView, position, false};
  return RunTransfer(t, sourceRect, destinationRect);
}

ULONG ulOrrinBltTileCopy(OrrinCallScope* scope, const OrrinBltSurface* source, const OrrinBltSurface* destination) {
  if (!scope || !scope->root || !source || !destination || !g_OrrinBltLib.pfnCopy || !Context(scope)) return 0;
  OrrinAllocation* a = TileRecord(scope);
  OrrinAllocation* b = a ? TileRecord(scope) : nullptr;
  // The second record is not attempted when the first fails, so at most the first needs dropping.
  if (!a || !b) {
    DropTileRecord(scope, a);
    return 0;
  }
  OrrinBltSurface s = *source, d = *destination;
  // The library finds the sides by handle, so each temporary record is pointed at the caller's
  // memory for the length of the copy.
  s.allocation = a->handle;
  d.allocation = b->handle;
  a->current.cpuAddress = s.cpuAddress;
  b->current.cpuAddress = d.cpuAddress;
  BltCopyDesc record;
  BltRect rects[2];
  vOrrinBltBuildCopy(&d, &record, rects, scope, kProcessorPath, &s, nullptr, TRUE);
  const ULONG n = s.slices > 1 ? s.slices : 1;
  record.Src.SliceSize = record.Dst.SliceSize = n;
  uint32_t answer = 0;
  // One library call per slice, stopping at the first non-zero answer. Both records are dropped
  // afterwards in either case.
  for (ULONG i = 0; answer == 0 && i < n; ++i) {
    record.Src.SliceIndex = record.Dst.SliceIndex = i;
    answer = g_OrrinBltLib.pfnCopy(Context(scope), &record);
  }
  DropTileRecord(scope, a);
  DropTileRecord(scope, b);
  return answer == 0 ? 1 : 0;
}

// Picks a format whose element size in kRows matches the bit count: 64 bits gives format 26, which
// is 8 bytes. The value for other counts has no row there.
ULONG ulOrrinBltFormatByBits(ULONG bits) {
  switch (bits) {
    case 8: return 2;
    case 16: return 4;
    case 32: return 6;
    case 64: return 26;
    case 128: return 35;
    default: return 0xFFFFFFFFu;
  }
}

ULONG ulOrrinBltTilingByIndex(ULONG family, ULONG index) {
  static constexpr ULONG kBelow8[16] = {9, 1, 3, 10, 11, 12, 13, 14, 4, 15, 16, 17, 18, 19, 20, 21};
  // Family 8 supports fewer indices. A 0 entry stands for no tiling, the same answer as for an
  // index above 15, and ulOrrinBltTilingCode rejects it.
  static constexpr ULONG kFamily8[16] = {9, 1, 3, 10, 11, 0, 0, 14, 0, 0, 0, 0, 18, 19, 0, 0};
  if (index > 15) return 0;
  return family == 8 ? kFamily8[index] : kBelow8[index];
}

ULONG STDCALL ulOrrinBltMmTileCopy(void* layoutObject, const void* request) {
  // The first word carries the request's size. Requiring the exact value keeps the fixed offsets
  // read below, the last at 96 + 60, within the request.
  if (!layoutObject || !request || RequestWord(request, 0) != kMmTileRequestBytes) return 0;
  OrrinCallScope scope{};
  if (!LayoutScope(static_cast<const OrrinLayoutObject*>(layoutObject), &scope)) return 0;
  const ULONG family = Family(&scope);
  auto side = [&](ULONG base) {
    OrrinBltSurface s{};
    const ULONG bits = RequestWord(request, base + 12);
    s.width = RequestWord(request, base + 16);
    s.rows = s.blockRows = RequestWord(request, base + 20);
    s.tiling = ulOrrinBltTilingByIndex(family, RequestWord(request, base + 24));
    s.cpuAddress = reinterpret_cast<void*>(RequestWord(request, base + 32));
    // Computed in 64 bits so that bits times width cannot overflow before the division. 32 bits at
    // a width of 256 gives 1024 bytes.
    s.pitch = static_cast<ULONG>(static_cast<ULONGLONG>(bits) * s.width / 8);
    s.slices = 1;
    s.size = s.pitch * s.rows;
    s.format = ulOrrinBltFormatByBits(bits);
    if (family == 8) {
      // Packs five separate words into the layout UnpackTileParams reads. Each is masked to its
      // field, so an oversized value cannot spill into the next one.
      const ULONG shifts[5] = {0, 3, 6, 9, 12};
      for (ULONG i = 0; i < 5; ++i) {
        const ULONG mask = i == 4 ? 0xF : 0x7;
        s.tileParams |= (RequestWord(request, base + 44 + 4 * i) & mask) << shifts[i];
      }
    }
    return s;
  };
  const OrrinBltSurface source = side(0), destination = side(96);
  return ulOrrinBltTileCopy(&scope, &source, &destination);
}

void STDCALL vOrrinBltRestoreState(void* layoutObject, ULONG gpuMask) {
  OrrinCallScope scope{};
  if (!layoutObject || !LayoutScope(static_cast<const OrrinLayoutObject*>(layoutObject), &scope)) return;
  if (!Context(&scope) || !bOrrinBltNewCmdBuf(&scope, kRestoreBuffer)) return;
  // The short-circuit order matters: both entry points are checked first, then the context state
  // is emitted before the short state, and a failure of the first skips the second.
  const bool emitted = g_OrrinBltLib.pfnEmitContextState && g_OrrinBltLib.pfnEmitShortState &&
                       g_OrrinBltLib.pfnEmitContextState(Context(&scope)) == 0 &&
                       g_OrrinBltLib.pfnEmitShortState(Context(&scope)) == 0;
  const ULONG header = (gpuMask & 0xFF) << 3;
  ULONGLONG fence = 0;
  if (emitted && bOrrinBltSubmitCmdBuf(&scope, &header, &fence)) {
    bOrrinFenceReachedEx(&scope, fence);
    return;
  }
  bOrrinBltReleaseCmdBuf(&scope);
}

// The second-engine path's form: the request's objects, its position block.
ULONG ulOrrinBltTransferEntry(const OrrinTransferRequest* r, ULONG, ULONG) {
  if (!r) return 0;
  // The position is a local built from the request. Passing its address is fine because the
  // transfer uses it only during this call.
  const OrrinCopyPosition position = OrrinPositionOf(r);
  return bOrrinBltTransfer(r->type, r->flags, r->scope, r->first, r->firstView, r->second, r->secondView, &position,
                           nullptr, nullptr);
}

OrrinBltTransferRoutine pfnOrrinBltTransferRoutine() { return ulOrrinBltTransferEntry; }
OrrinBltTileRoutine pfnOrrinBltTileRoutine() { return ulOrrinBltTileCopy; }
