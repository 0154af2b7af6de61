// The surface manager's fixed reservations: the regions the miniport reports, the noted regions
// reserved again once the pools exist (halving what does not fit), procedure 57's engine-mode
// reservations, and the save list of procedures 37 and 38.
#include <cstring>

#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_chip.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_surface_start.h"
#include "cmmqs_surface_manager.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Sets aside fixed ranges of video memory as surfaces owned by the manager's own client. Regions
// reported by the miniport are either reserved at once or noted as a pool and an offset, and the
// notes are turned into reservations later. Marks on a surface tell which reservations may be
// released again, while unmarked ones stay. Switching the engine mode first evicts surfaces that
// overlap the notes and then reserves them. Separately, a save list records where the surfaces to
// be saved lie; the memory manager owns it and holds one at a time.
constexpr ULONG kNoteKind = 0x94;
constexpr ULONG kRegionShared = 1u << 6;
constexpr ULONG kRegionSharedMapping = 1u << 5;
constexpr ULONG kTypeFrameBuffer = 0x601;
constexpr ULONG kTypeInvisible = 0x606;
constexpr ULONGLONG kSmallestRetry = 4096;
// The miniport says how many regions it has; no adapter reports more than this many.
constexpr ULONG kMostRegions = 64;

struct Window {
  ULONGLONG base = 0, size = 0;
  bool holds(ULONGLONG address, ULONGLONG length) const {
    // Subtracts instead of adding, so no sum can wrap. With base 0x1000 and size 0x1000, address
    // 0x1800 and length 0x900 fail because 0x800 is more than 0x700. An empty window holds
    // nothing.
    return size && address >= base && length <= size && address - base <= size - length;
  }
};

// A missing pool gives a window of size 0, so callers need no separate test for it.
Window windowOf(CmmqsMemoryManager* mm, ULONG poolId) {
  CmmqsPool* pool = mm ? pCmmqsPoolFromId(mm, poolId) : nullptr;
  Window w;
  if (pool) {
    w.base = pool->gpuAddress;
    w.size = pool->TotalSize();
  }
  return w;
}

// Made on first need and then kept, so the first caller's display stays with it; without a
// context, display 1 is used. After a failure the pointer is still null, and the next call tries
// again.
CmmqsClient* ownClient(CmmqsSurfaceManager* m, CmmqsContext* context) {
  if (!m->ownClient) m->ownClient = pCmmqsCreateOwnClient(m->header.device, context ? context->displayIndex : 1);
  return m->ownClient;
}

template <typename Visit>
void eachOwnSurface(CmmqsSurfaceManager* m, Visit visit) {
  if (!m->ownClient) return;
  // The walk uses a cursor because the visitor may release the surface it is handed, as
  // releaseMarked does. Begin has to be matched by End.
  CmmqsListCursor cursor{};
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &m->ownClient->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor))
    visit(static_cast<CmmqsSurface*>(e));
  CmmqsSurfaceLinks::End(&cursor);
}

void releaseMarked(CmmqsSurfaceManager* m, CmmqsContext* context, BYTE mark) {
  eachOwnSurface(m, [&](CmmqsSurface* s) {
    if (s->extraByte & mark) g_CmmqsSurfaceManagerOps.releaseSurface(m, context, s);
  });
}

// Halves a noted region's size until it fits, as long as it stays a whole page or more.
CmmqsSurface* reserveShrinking(CmmqsSurfaceManager* m, CmmqsContext* context, ULONG type, ULONGLONG start,
                               ULONGLONG size) {
  // The start stays fixed and only the length shrinks: 20480 bytes are tried as 20480, 10240 and
  // 5120, and then the loop ends because 2560 is below one page.
  for (; size >= kSmallestRetry; size /= 2)
    if (CmmqsSurface* s = pCmmqsReserveFixedRange(m, context, type, start, size)) return s;
  return nullptr;
}

}  // namespace

CmmqsSurface* pCmmqsReserveRange(CmmqsSurfaceManager* m, CmmqsContext* context, ULONG flags, ULONGLONG size,
                                 ULONG alignment, const CmmqsAddressRange* window) {
  CmmqsDevice* device = m ? m->header.device : nullptr;
  CmmqsClient* client = m ? ownClient(m, context) : nullptr;
  // The upper bound matters because the record's width below takes the size as a 32-bit value.
  if (!client || size == 0 || size > 0xFFFFFFFFull) return nullptr;
  ULONG mask = 0;
  if (ulCmmqsPoolMask(device, flags, static_cast<LONG>(client->displayIndex), &mask) != CMMQS_OK) return nullptr;
  CmmqsAlignment align{alignment ? alignment : 1, 0};
  CmmqsMemHandle handles[4] = {};
  void* cpu = pCmmqsPoolAllocByMask(device->memoryManager, mask, size, align, window, &handles[0], false);
  // Success is judged by the block in the handle, not by the CPU pointer.
  if (!handles[0].block) return nullptr;
  CmmqsCreationRecord record{};
  record.flags = flags;
  record.size = size;
  record.width = static_cast<ULONG>(size);
  record.thirdSize = 1;
  record.alignment = align;
  // The chip completes the record before createSurface is given it, so this order has to stay.
  vCmmqsChipDescribeSurface(device->chip, &record, 0, 0);
  CmmqsSurface* s = g_CmmqsSurfaceManagerOps.createSurface(
      m, client, 0, static_cast<ULONG>(reinterpret_cast<uintptr_t>(cpu)), handles, &record);
  if (!s) {
    // No surface took over the block, so it has to be freed here or its range would stay occupied.
    vCmmqsHeapFreeBlock(&handles[0]);
    return nullptr;
  }
  // Tags the block as a reservation, which is done only once a surface stands behind it.
  handles[0].block->usage = CMMQS_KIND_RESERVED_BLOCK;
  return s;
}

CmmqsSurface* pCmmqsReserveFixedRange(CmmqsSurfaceManager* m, CmmqsContext* context, ULONG flags, ULONGLONG start,
                                      ULONGLONG size) {
  // Refuses a range that wraps: start 0xFFFFFFFFFFFFF000 with size 0x2000 would end at 0x1000.
  if (start + size < start) return nullptr;
  // The window is exactly as long as the request, so the block can only land at start. An
  // alignment of 1 keeps the allocator from having to move it.
  CmmqsAddressRange window{start, start + size};
  return pCmmqsReserveRange(m, context, flags, size, 1, &window);
}

CmmqsNotedRegion* pCmmqsCreateNote(CmmqsSurfaceManager* m) {
  auto* note = pCmmqsNewObject<CmmqsNotedRegion>(m->header.device, m->header.heap, kNoteKind, nullptr);
  // Until it is filled in, a note names no pool, and ulCmmqsReserveNotedRegions passes over it.
  if (note) note->poolId = CMMQS_POOL_NONE;
  return note;
}

bool bCmmqsRecordNote(CmmqsSurfaceManager* m, ULONG poolId, ULONGLONG offset, ULONGLONG length) {
  CmmqsNotedRegion* note = pCmmqsCreateNote(m);
  if (!note) return false;
  note->poolId = poolId;
  note->offset = offset;
  note->length = length;
  // New notes go to the front, so they are later reserved in the reverse of the order in which
  // they were recorded. InsertBefore needs a node to stand before, hence the separate case for an
  // empty list.
  if (m->notes.first)
    CmmqsNotedRegionLinks::InsertBefore(&m->notes, m->notes.first, note);
  else
    CmmqsNotedRegionLinks::Append(&m->notes, note);
  return true;
}

void vCmmqsDestroyNotes(CmmqsSurfaceManager* m) {
  while (m->notes.first) {
    void* note = m->notes.first;
    CmmqsNotedRegionLinks::Unlink(&m->notes, note);
    vCmmqsDeleteObject(static_cast<CmmqsNotedRegion*>(note));
  }
}

// Returns true when there is nothing to do as well as when each usable region was handled. The
// first failure stops the loop, and reservations made before it remain.
bool bCmmqsReserveRegions(CmmqsSurfaceManager* m, CmmqsContext* context) {
  CmmqsDevice* device = m ? m->header.device : nullptr;
  CmmqsMemoryManager* mm = device ? device->memoryManager : nullptr;
  if (!mm) return false;
  ULONG count = mm->value40;
  if (count == 0) return true;
  if (count > kMostRegions) count = kMostRegions;
  CmmqsMemHandle arrayMemory{};
  auto* regions = static_cast<CmmqsReservedRegion*>(
      pCmmqsDriverAlloc(mm, ULONGLONG(count) * sizeof(CmmqsReservedRegion), &arrayMemory));
  if (!regions) return false;
  // Clearing the array gives an entry that the query leaves unfilled a size of 0, and the loop
  // skips those.
  std::memset(regions, 0, count * sizeof(CmmqsReservedRegion));
  ULONG reply[6] = {};
  bool ok = true;
  // Any reply other than 1 means that no regions are taken, which still counts as success.
  if (device->ops->query15(device, static_cast<ULONG>(reinterpret_cast<uintptr_t>(regions)), reply) == 1) {
    Window first = windowOf(mm, CMMQS_POOL_FRAME_BUFFER);
    Window second = windowOf(mm, CMMQS_POOL_INVISIBLE_FRAME_BUFFER);
    bool shareAsReserved = device->settings.BIOSSharedAsReserved != 0;
    for (ULONG i = 0; ok && i < count; ++i) {
      const CmmqsReservedRegion& r = regions[i];
      if (r.size == 0) continue;
      ULONG type, poolId;
      ULONGLONG base;
      // A region must lie wholly inside one pool. One that straddles an edge or lies outside both
      // is left alone.
      if (first.holds(r.address, r.size)) {
        type = kTypeFrameBuffer, poolId = CMMQS_POOL_FRAME_BUFFER, base = first.base;
      } else if (second.holds(r.address, r.size)) {
        type = kTypeInvisible, poolId = CMMQS_POOL_INVISIBLE_FRAME_BUFFER, base = second.base;
      } else {
        continue;
      }
      // This affects only a direct reservation: a note does not keep the type, so a noted region
      // is later reserved with the plain one.
      if (r.flags & kRegionSharedMapping) type |= 2u << CMMQS_SURF_MAPPING_SHIFT;
      // Shared regions are only noted, unless the setting says to treat them as reserved. The note
      // holds an offset from the pool's base: with base 0xE0000000, address 0xE0100000 is noted as
      // 0x100000.
      if (shareAsReserved || !(r.flags & kRegionShared))
        ok = pCmmqsReserveFixedRange(m, context, type, r.address, r.size) != nullptr;
      else
        ok = bCmmqsRecordNote(m, poolId, r.address - base, r.size);
    }
  }
  vCmmqsHeapFree(&arrayMemory);
  return ok;
}

ULONG ulCmmqsReserveNotedRegions(CmmqsSurfaceManager* m, CmmqsContext* context, BYTE mark) {
  CmmqsMemoryManager* mm = m ? m->header.device->memoryManager : nullptr;
  if (!mm) return 0;
  ULONG reserved = 0;
  for (void* e = m->notes.first; e; e = CmmqsNotedRegionLinks::next(e)) {
    auto* note = static_cast<CmmqsNotedRegion*>(e);
    if (note->poolId != CMMQS_POOL_FRAME_BUFFER && note->poolId != CMMQS_POOL_INVISIBLE_FRAME_BUFFER) continue;
    bool first = note->poolId == CMMQS_POOL_FRAME_BUFFER;
    // The base is read again here and added to the noted offset, so the result follows the pool's
    // present address.
    Window w = windowOf(mm, note->poolId);
    CmmqsSurface* s =
        reserveShrinking(m, context, first ? kTypeFrameBuffer : kTypeInvisible, w.base + note->offset, note->length);
    if (!s) continue;  // not even one page fits: the note is passed over
    // The mark is what releaseMarked later goes by; without it the reservation could not be told
    // from a permanent one.
    s->extraByte |= mark;
    ++reserved;
  }
  return reserved;
}

void vCmmqsReleaseTemporaryReservations(CmmqsSurfaceManager* m, CmmqsContext* context) {
  if (m) releaseMarked(m, context, CMMQS_EXTRA_TEMPORARY);
}

// Ranges are half open, so neighbours do not overlap: start 0x1000 with length 0x1000 ends where a
// note at offset 0x2000 begins, and the result is false.
bool bCmmqsRangeOverlapsNote(ULONG poolId, ULONGLONG start, ULONGLONG length, const CmmqsNotedRegion* note) {
  if (note->poolId != poolId || length == 0 || note->length == 0) return false;
  return start < note->offset + note->length && note->offset < start + length;
}

void vCmmqsEvictNotedOverlaps(CmmqsSurfaceManager* m, CmmqsContext* context) {
  if (!m || !m->notes.first) return;
  auto overlaps = [m](const CmmqsSurface* s) {
    // A surface without a main block occupies no memory here and cannot overlap.
    return s->main.block && bCmmqsRangeOverlapsNotes(&m->notes, s->poolId, s->main.block->offset, s->size);
  };
  auto visitClient = [&](CmmqsClient* client) {
    CmmqsListCursor cursor{};
    for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &client->surfaces); e; e = CmmqsSurfaceLinks::Step(&cursor)) {
      auto* s = static_cast<CmmqsSurface*>(e);
      // Aliases and surfaces flagged as moved or released are passed over before their range is
      // compared.
      if ((s->stateByte & CMMQS_STATE_ALIAS) || (s->flags & (CMMQS_SURF_MOVED | CMMQS_SURF_RELEASED))) continue;
      if (overlaps(s)) g_CmmqsSurfaceManagerOps.evictSurface(m, context, client, s, 0);
    }
    CmmqsSurfaceLinks::End(&cursor);
  };
  if (m->ownClient) visitClient(m->ownClient);
  CmmqsClientTable* table = m->header.device->clientTable;
  for (void* c = table ? table->list.first : nullptr; c; c = CmmqsClientLinks::next(c))
    visitClient(static_cast<CmmqsClient*>(c));
}

// Mode 1 claims the noted regions and any other mode gives them back. The result is 1 only when
// there is no surface manager.
ULONG CMMQS_PROC ulCmmqsSetEngineMode(CmmqsContext* context, ULONG mode) {
  CmmqsSurfaceManager* m = context && context->device ? context->device->surfaceManager : nullptr;
  if (!m) return 1;
  if (mode == 1) {
    if (m->notes.first && !m->regionsReserved) {
      // Eviction has to come first, since the fixed ranges can be reserved only once nothing else
      // lies in them.
      vCmmqsEvictNotedOverlaps(m, context);
      ulCmmqsReserveNotedRegions(m, context, CMMQS_EXTRA_MODE_RESERVED);
      // Set even when some regions did not fit. It keeps a second call with mode 1 from reserving
      // the same regions twice.
      m->regionsReserved = 1;
    }
  } else {
    releaseMarked(m, context, CMMQS_EXTRA_MODE_RESERVED);
    m->regionsReserved = 0;
  }
  return 0;
}

// --- Save list ---------------------------------------------------------------------------

namespace {

void freeSaveList(CmmqsDevice* device, CmmqsSaveList* list) {
  if (!list) return;
  // The entries go first, because their pointer is kept in the list that is freed next.
  if (list->entries) vCmmqsMiniportFree(&device->miniport, list->entries);
  vCmmqsMiniportFree(&device->miniport, list);
}

// Only a surface that asks to be saved, has not been released and holds a block in one of the two
// frame buffer pools qualifies.
bool saved(const CmmqsSurface* s) {
  return (s->stateByte & CMMQS_STATE_SAVE) && !(s->flags & CMMQS_SURF_RELEASED) && s->main.block &&
         (s->poolId == CMMQS_POOL_FRAME_BUFFER || s->poolId == CMMQS_POOL_INVISIBLE_FRAME_BUFFER);
}

// Steps by plain next pointers, so a visitor must not unlink the surface it is given. Both passes
// of a push use this walk and so see the surfaces in the same order.
template <typename Visit>
void eachSurfaceToSave(CmmqsSurfaceManager* m, Visit visit) {
  auto walk = [&](CmmqsClient* c) {
    for (void* e = c->surfaces.first; e; e = CmmqsSurfaceLinks::next(e))
      if (saved(static_cast<CmmqsSurface*>(e))) visit(static_cast<CmmqsSurface*>(e));
  };
  if (m->ownClient) walk(m->ownClient);
  CmmqsClientTable* table = m->header.device->clientTable;
  for (void* c = table ? table->list.first : nullptr; c; c = CmmqsClientLinks::next(c)) walk(static_cast<CmmqsClient*>(c));
}

}  // namespace

// Works in two passes, one to count the surfaces and one to fill the entries. The memory manager
// keeps the returned list, which stays valid until the next push or pop.
CmmqsSaveList* pCmmqsPushSaveList(CmmqsSurfaceManager* m) {
  CmmqsDevice* device = m ? m->header.device : nullptr;
  CmmqsMemoryManager* mm = device ? device->memoryManager : nullptr;
  if (!mm) return nullptr;
  ULONG count = 0;
  eachSurfaceToSave(m, [&](CmmqsSurface*) { ++count; });
  // The previous list is dropped before the new one is allocated, so a failed push leaves no list
  // at all. The pointer is cleared so that it cannot be freed twice.
  freeSaveList(device, mm->saveList);
  mm->saveList = nullptr;
  auto* list = static_cast<CmmqsSaveList*>(pvCmmqsMiniportAllocate(&device->miniport, sizeof(CmmqsSaveList)));
  // With nothing to save, entries stays null and the push still succeeds with an empty list.
  auto* entries = count ? static_cast<CmmqsSaveEntry*>(pvCmmqsMiniportAllocate(&device->miniport, count * sizeof(CmmqsSaveEntry)))
                        : nullptr;
  if (!list || (count && !entries)) {
    // Either allocation may have failed alone, so whichever one succeeded is given back.
    if (entries) vCmmqsMiniportFree(&device->miniport, entries);
    if (list) vCmmqsMiniportFree(&device->miniport, list);
    return nullptr;
  }
  std::memset(list, 0, sizeof *list);
  if (entries) std::memset(entries, 0, count * sizeof(CmmqsSaveEntry));
  list->size = sizeof *list;
  list->entries = entries;
  Window first = windowOf(mm, CMMQS_POOL_FRAME_BUFFER);
  Window second = windowOf(mm, CMMQS_POOL_INVISIBLE_FRAME_BUFFER);
  // Offsets count from the lower of the two pool bases, which keeps them from going below zero.
  // With bases 0x10000000 and 0x08000000, a block at 0x10001000 gets offset 0x08001000. A second
  // pool of size 0 is not considered.
  ULONGLONG lower = second.size && second.base < first.base ? second.base : first.base;
  eachSurfaceToSave(m, [&](CmmqsSurface* s) {
    if (list->count == count) return;  // never past the entries made for this push
    CmmqsSaveEntry& e = entries[list->count++];
    // Pool class 6 in the surface's flags decides both the entry's flag and which of the two
    // totals grows.
    bool invisible = (s->flags & CMMQS_SURF_POOL_CLASS_MASK) == 6;
    e.size = sizeof e;
    e.offset = ullCmmqsBlockGpuAddress(s->main.block, s->main.heap) - lower;
    e.bytes = s->size;
    e.flags = invisible ? 1 : 0;
    (invisible ? list->secondTotal : list->firstTotal) += s->size;
  });
  mm->saveList = list;
  return list;
}

void vCmmqsPopSaveList(CmmqsSurfaceManager* m) {
  CmmqsMemoryManager* mm = m ? m->header.device->memoryManager : nullptr;
  if (!mm) return;
  freeSaveList(m->header.device, mm->saveList);
  // Cleared after the free, so a second pop finds nothing to do.
  mm->saveList = nullptr;
}

// Returns 1 whenever there is a device, even if no list was held.
ULONG CMMQS_PROC ulCmmqsPopStateRecord(ULONG, CmmqsDevice* device) {
  if (!device) return 0;
  vCmmqsPopSaveList(device->surfaceManager);
  return 1;
}

CmmqsSaveList* CMMQS_PROC pCmmqsPushStateRecord(ULONG, CmmqsDevice* device) {
  return device ? pCmmqsPushSaveList(device->surfaceManager) : nullptr;
}
