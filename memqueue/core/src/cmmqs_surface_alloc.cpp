// Surface allocation and release, memory blocks and attach: requests turned into pool masks and
// placement ranges, then into surface objects and block objects.
#include <cstring>

#include "cmmqs_binding.h"
#include "cmmqs_client_items.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_pool_kinds.h"
#include "cmmqs_relocation.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Pool-mask tables by pool class; the active capability block picks one.
constexpr ULONG kPoolMasks[3][16] = {
    {0, 0x2, 0x1, 0x20, 0x100, 0x200, 0x4, 0x1, 0x20, 0, 0, 0, 0, 0, 0x27, 0},
    {0, 0x2, 0x8, 0x40, 0x100, 0x200, 0x4, 0x8, 0x40, 0x40, 0x80, 0x10, 0, 0, 0x4E, 0},
    {0, 0x2, 0x1, 0x40, 0x100, 0x200, 0x4, 0x1, 0x40, 0x40, 0, 0, 0, 0, 0x47, 0},
};
// Indexed by the low six bits of a format through ulCmmqsBitsPerElement, which answers 0 from
// index 16 up.
constexpr ULONG kBitsPerElement[16] = {1, 1, 8, 16, 16, 16, 32, 32, 8, 8, 16, 16, 16, 0, 32, 16};
// Types that go to the calling display's own part of pool bit 0x2 when the request names no part
// itself.
constexpr ULONG kDisplayPartTypes[] = {0x500, 0xA00, 0xB00, 0xC00, 0xD00, 0xE00, 0xF00,
                                       0x1000, 0x1100, 0x1200, 0x1300, 0x2200, 0x3300};
// Types served from one shared surface: the requester gets a view of it and not storage of its
// own.
constexpr ULONG kSharedTypes[] = {0x900, 0xA00, 0xD00, 0xE00, 0xF00, 0x1000, 0x1100, 0x1200, 0x1300, 0x2200};
constexpr ULONG kBlockKind = 0x94;

template <size_t N>
bool listed(const ULONG (&types)[N], ULONG type) {
  for (ULONG t : types)
    if (t == type) return true;
  return false;
}

ULONG typeOf(ULONG flags) { return flags & CMMQS_SURF_TYPE_MASK; }
ULONG mappingOf(ULONG flags) { return (flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT; }

// Capability byte 3 wins over byte 6. With no device, no capability block or neither byte set, the
// first table applies.
const ULONG* activeTable(const CmmqsDevice* device) {
  const BYTE* caps = device ? device->activeCaps : nullptr;
  if (caps && caps[3]) return kPoolMasks[1];
  if (caps && caps[6]) return kPoolMasks[2];
  return kPoolMasks[0];
}

const CmmqsSurfaceManagerOps* opsOf(CmmqsSurfaceManager* m) {
  return static_cast<const CmmqsSurfaceManagerOps*>(m->header.ops);
}

CmmqsClient* clientOf(CmmqsContext* context, ULONG handle, CmmqsCallPath path) {
  return pCmmqsLookupClient(context->device->clientTable, handle, context, path);
}

// Whether every engine has passed the fence: the first time stamps for flag 0x1000 (bit 0 of
// the request), the second for 0x800 (bit 1).
bool fencePassed(const CmmqsDevice* device, LONGLONG fence, ULONG requestFlags) {
  // Bit 0 decides alone: when both request bits are set, the first time stamps are used. deferFlag
  // makes the same choice, so a block is parked under the same fence that was tested here.
  ULONG engine = (requestFlags & 1) ? 0 : 1;
  return llCmmqsEngineTimestamp(device, engine) >= fence;
}

ULONG deferFlag(ULONG requestFlags) { return (requestFlags & 1) ? CMMQS_DEFER_FIRST : CMMQS_DEFER_SECOND; }

// Parks the surface's backing under the fence; the surface object itself goes at once.
void deferBacking(CmmqsSurfaceManager* m, CmmqsSurface* s, LONGLONG fence, ULONG requestFlags) {
  // Once the deferred list has the block, the surface must stop naming it, or releasing the
  // surface would reach memory the engine may still use. If parking fails, the handle stays and
  // the backing goes with the surface.
  if (s->main.block && bCmmqsDeferBlock(m, s->main, fence, deferFlag(requestFlags))) {
    s->main = CmmqsMemHandle{};
    s->poolByte |= CMMQS_POOLBYTE_DEFERRED;
  }
}

// Only the alias goes; the surface it stands for is left as it is. The client link is removed
// first because the object is given back right after.
void releaseAlias(CmmqsSurfaceManager* m, CmmqsSurface* alias) {
  if (alias->client) CmmqsSurfaceLinks::Unlink(&alias->client->surfaces, alias);
  vCmmqsReturnSurfaceObject(m, alias);
}

}  // namespace

ULONG ulCmmqsRequestChecks(CmmqsContext* context, bool requestOk, bool replyOk, ULONG clientHandle,
                           CmmqsCallPath path, CmmqsClient** client) {
  // The request is judged before the reply, the context and the client, so a caller with several
  // faults gets the first of these. The client pointer is written only after the first three
  // checks pass.
  if (!requestOk) return CMMQS_BAD_REQUEST;
  if (!replyOk) return CMMQS_BAD_REPLY;
  if (!context || !context->device || !context->device->surfaceManager) return CMMQS_NO_CONTEXT;
  *client = clientOf(context, clientHandle, path);
  return *client ? CMMQS_OK : CMMQS_NO_CLIENT;
}

ULONG ulCmmqsBitsPerElement(ULONG format) {
  // Format 0x46 gives index 6 and so 32 bits. An answer of 0 means the format has no element size
  // here.
  ULONG index = format & 0x3F;
  return index < 16 ? kBitsPerElement[index] : 0;
}

ULONG ulCmmqsPoolMaskEntry(const CmmqsDevice* device, ULONG poolClass) {
  ULONG mask = activeTable(device)[poolClass & CMMQS_SURF_POOL_CLASS_MASK];
  // Class 14 takes its table mask without pool bit 0x4: 0x27 becomes 0x23, 0x4E becomes 0x4A and
  // 0x47 becomes 0x43.
  return (poolClass & CMMQS_SURF_POOL_CLASS_MASK) == 14 ? mask & ~0x4u : mask;
}

// Adds the part bits to the class's pool mask: bit 31 for the first part, bit 30 for the second.
// Class 1 has mask 0x2, so type 0x500 without placement flags gives 0x80000002 on display 1 and
// 0x40000002 on display 2. On failure the output is not written.
ULONG ulCmmqsPoolMask(const CmmqsDevice* device, ULONG flags, LONG displayIndex, ULONG* out) {
  ULONG part = displayIndex <= 1 ? 0x80000000u : 0x40000000u;
  ULONG poolClass = flags & CMMQS_SURF_POOL_CLASS_MASK;
  ULONG mask = ulCmmqsPoolMaskEntry(device, poolClass);
  ULONG type = typeOf(flags);
  // A class with no pools is refused, except for the type that is not served, which the allocation
  // turns away with its own status.
  if (mask == 0 && type != CMMQS_SURF_TYPE_NOT_SERVED) return CMMQS_BAD_FLAGS;
  ULONG placement = flags & CMMQS_SURF_PART_MASK;
  // A part named in the request wins. Otherwise masks without pool bit 0x2 get bit 31, display
  // types get the display's own part, and the rest get bit 30.
  if (placement == 0x10000) mask |= 0x80000000u;
  else if (placement == 0x20000) mask |= 0x40000000u;
  else if (!(mask & 0x2)) mask |= 0x80000000u;
  else if (listed(kDisplayPartTypes, type) || (flags & CMMQS_SURF_DISPLAY_PART)) mask |= part;
  else mask |= 0x40000000u;
  // Fixed slots exist for pool class 1 alone.
  if ((flags & CMMQS_SURF_FIXED_SLOT) && poolClass != 1) return CMMQS_BAD_FLAGS;
  *out = mask;
  return CMMQS_OK;
}

CmmqsSurface* pCmmqsClientSurface(CmmqsSurfaceManager* manager, ULONG handle, const CmmqsClient* client, bool follow) {
  if (handle >= CMMQS_HSURF_SLOTS) return nullptr;
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&manager->surfaces, handle));
  // Ownership is tested on the surface named by the handle. When `follow` leads from an alias to
  // its partner, the partner's client is not compared, and the answer may be null if the partner
  // is gone.
  if (!s || s->client != client) return nullptr;
  if (follow && (s->stateByte & CMMQS_STATE_ALIAS))
    s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&manager->surfaces, s->partnerHandle));
  return s;
}

// Looks up the surface through the context that is current on the caller's display, which need not
// be the caller's own. `element` selects which of that context's values is the handle.
CmmqsSurface* pCmmqsDisplaySurface(CmmqsContext* context, ULONG element) {
  CmmqsDevice* device = context->device;
  ULONG d = context->displayIndex;
  if (d == 0 || d > 2 || !device->contextList) return nullptr;
  CmmqsContext* current = device->contextList->slots[d];
  if (!current) return nullptr;
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&device->surfaceManager->surfaces, current->values[element]));
  // A reserved primary has been freed by its owner and is only kept for reuse, so it does not
  // count as the display's surface.
  if (!s || (s->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY)) return nullptr;
  return s;
}

// The creation record that the operation starts and the engine completes.
static void startRecord(const CmmqsAllocSurfaceRequest* rq, BYTE poolByte, BYTE stateByte, BYTE extraByte,
                        CmmqsCreationRecord* r) {
  std::memset(r, 0, sizeof *r);
  // The pool byte takes bits 0 to 7, the state byte bits 8 to 15 and the extra byte bits 16 to 23.
  // Later code that sets or compares state and extra bits in this word must shift them the same
  // way.
  r->placementFlags = poolByte | (ULONG(stateByte) << 8) | (ULONG(extraByte) << 16);
  r->flags = rq->flags;
  r->width = rq->width;
  r->thirdSize = rq->height;
  r->bitsPerElement = ulCmmqsBitsPerElement(rq->format);
  r->formatIndex = rq->format & 0x3F;
  r->tileMode = rq->tileMode;
  // A request with a fixed address starts with alignment 0, whatever it asked for.
  r->alignment = {(rq->flags & CMMQS_SURF_FIXED_ADDRESS) ? 0 : rq->alignment, 0};
}

bool bCmmqsRefreshVisibleRange(CmmqsSurfaceManager* m) {
  if (!m) return false;
  CmmqsAddressRange& v = m->visibleRange;
  // The range is worked out once and kept until the known flag is cleared. A failed attempt is
  // kept too: it leaves an empty range, so later calls answer false here.
  if (m->visibleRangeKnown) return v.end > v.start;
  m->visibleRangeKnown = 1;
  v = {};
  ULONG notes = 0;
  // Counting stops at two, since two or more noted regions already mean there is no visible range.
  for (void* e = m->notes.first; e && notes < 2; e = CmmqsNotedRegionLinks::next(e)) ++notes;
  if (notes >= 2) return false;
  CmmqsMemoryManager* mm = m->header.device ? m->header.device->memoryManager : nullptr;
  auto* fb = mm ? static_cast<CmmqsFrameBufferPool*>(pCmmqsPoolFromId(mm, CMMQS_POOL_FRAME_BUFFER)) : nullptr;
  ULONGLONG s, e;
  if (fb && fb->reservedPart) {
    s = fb->reportedStart;
    e = fb->reportedEnd;
  } else {
    s = m->displays[0].first;
    e = m->displays[1].second;
  }
  // Twice the larger reserved size is cut from both ends. With sizes 0x10000 and 0x20000 the
  // margin is 0x40000, and a range of 0 to 0x1000000 shrinks to 0x40000 to 0xFC0000.
  ULONGLONG margin = m->reservedSizes[0] > m->reservedSizes[1] ? m->reservedSizes[0] : m->reservedSizes[1];
  margin *= 2;
  s += margin;
  // The guard keeps the subtraction from wrapping when the end lies below the margin; the range is
  // then refused as empty.
  e = e > margin ? e - margin : 0;
  if (s >= e) return false;
  if (auto* newest = static_cast<CmmqsNotedRegion*>(m->notes.first); newest && newest->poolId == CMMQS_POOL_FRAME_BUFFER) {
    ULONGLONG r = (fb ? fb->gpuAddress : 0) + newest->offset + newest->length;
    // The newest noted region, if it lies in the frame buffer, pushes the start up to its own end.
    // If that reaches the range's end, nothing is left.
    if (r > s) {
      if (r >= e) return false;
      s = r;
    }
  }
  v = {s, e};
  return true;
}

ULONG ulCmmqsClipToVisibleRange(CmmqsSurfaceManager* m, ULONG flags, ULONGLONG size, CmmqsAddressRange* range,
                                bool* hasRange) {
  // Only requests with flag bit 7 are limited; others keep the range they came with, or none.
  if (!(flags & (1u << 7))) return CMMQS_OK;
  bool visible = bCmmqsRefreshVisibleRange(m);
  // The work is done on a copy, so narrowing it to one request's range does not change the kept
  // visible range.
  CmmqsAddressRange cut = m->visibleRange;
  if (*hasRange) {
    if (range->start > cut.start) cut.start = range->start;
    if (range->end < cut.end) cut.end = range->end;
  }
  // On failure the caller's range is marked as absent and status 10 is answered, also when the
  // common part is merely smaller than the surface.
  if (!visible || cut.end <= cut.start || cut.end - cut.start < size) {
    *hasRange = false;
    return 10;
  }
  *range = cut;
  *hasRange = true;
  return CMMQS_OK;
}

// Where a display's own surface goes (steps 11 and 12 of allocation): an address, and the display
// record it was placed beside, whose extent then follows the display's surfaces.
struct DisplayPlacement {
  bool fixed;
  ULONGLONG address;
  CmmqsDisplayRecord* beside;
};

// The mask is right for powers of two only; 0 means no alignment and leaves the value as it is.
static ULONGLONG alignDown64(ULONGLONG value, ULONGLONG powerOfTwo) { return powerOfTwo ? value & ~(powerOfTwo - 1) : value; }

// Clears [start, end) for a surface that must sit there; false when something there cannot go.
static bool clearRange(CmmqsSurfaceManager* m, CmmqsContext* context, ULONGLONG start, ULONGLONG end) {
  CmmqsSurface* last = nullptr;
  // Each pass asks again for a surface in the range, because an eviction changes what lies there.
  // Surfaces evicted before a failure are not put back.
  while (CmmqsSurface* s = pCmmqsNextSurfaceInRange(m, start, end)) {
    // A surface still there after its eviction stays there: the place is taken.
    if (s == last || s->layoutUses || !opsOf(m)->evictSurface(m, context, s->client, s, 0)) return false;
    last = s;
  }
  return true;
}

// The placement range: for pool class 1 the engine's fixed range (the chosen address within it
// when that can be cleared); else a fixed slot for bit 27, the chosen address for a display's
// surface with bit 29 once whatever lies there is evicted (1 when that fails); otherwise none.
static ULONG placementRange(CmmqsSurfaceManager* m, CmmqsContext* context, const CmmqsAllocSurfaceRequest* rq,
                            ULONG poolClass, BYTE extraByte, const DisplayPlacement& place, ULONGLONG size,
                            CmmqsAddressRange* range, bool* hasRange) {
  *hasRange = false;
  ULONG flags = rq->flags;
  CmmqsMemoryManager* mm = m->header.device->memoryManager;
  const CmmqsChip* engine = m->header.device->chip;
  // The extra byte's bit picks the second of the chip's two fixed ranges.
  const auto* fixed =
      poolClass == 1 && engine ? &engine->fixedRanges[(extraByte & CMMQS_EXTRA_SECOND_FIXED_RANGE) ? 1 : 0] : nullptr;
  if (fixed && fixed->end > fixed->start) {
    *range = {fixed->start, fixed->end};
    // The first test in the condition catches an end that wrapped past 64 bits. If the chosen
    // address lies outside the fixed range or cannot be cleared, the whole fixed range is still
    // offered and the request goes on.
    const ULONGLONG end = place.address + size;
    if (place.fixed && end >= place.address && place.address >= fixed->start && end <= fixed->end &&
        clearRange(m, context, place.address, end))
      *range = {place.address, end};
    *hasRange = true;
  } else if ((flags & CMMQS_SURF_FIXED_SLOT) && m->fixedStart) {
    CmmqsPool* a = pCmmqsPoolFromId(mm, CMMQS_POOL_AGP);
    CmmqsPool* b = pCmmqsPoolFromId(mm, CMMQS_POOL_FRAME_BUFFER);
    // Slots count from the lower of the two pools' GPU addresses, or from 0 when either pool is
    // missing.
    ULONGLONG base = a && b ? (a->gpuAddress < b->gpuAddress ? a->gpuAddress : b->gpuAddress) : 0;
    // `fixedStart` serves as the slot size. With a base of 0x80000000, a size of 0x100000 and slot
    // 3, the range is 0x80300000 to 0x80400000.
    range->start = base + ULONGLONG(rq->fixedSlot) * m->fixedStart;
    range->end = range->start + m->fixedStart;
    *hasRange = true;
  } else if (place.fixed) {
    const ULONGLONG end = place.address + size;
    // Outside the class 1 range there is nothing to fall back on, so a place that wraps or cannot
    // be cleared fails the request.
    if (end < place.address || !clearRange(m, context, place.address, end)) return CMMQS_FIXED_PLACE_TAKEN;
    *range = {place.address, end};
    *hasRange = true;
  }
  // A fixed slot or fixed range can be smaller than the surface, so the size is compared before
  // the range is cut further.
  if (*hasRange && range->end - range->start < size) return 10;
  return ulCmmqsClipToVisibleRange(m, flags, size, range, hasRange);
}

// Step 11's address of a primary: in the visible range for a surface sharing a display or a
// layout (one surface further for a layout), else at the caller's display record. False when
// the record leaves no room below its high address.
static bool primaryAddress(CmmqsSurfaceManager* m, const CmmqsContext* context, ULONGLONG size, ULONGLONG alignment,
                           bool sharesDisplay, bool sharesLayout, DisplayPlacement* place) {
  if (sharesDisplay || sharesLayout) {
    ULONGLONG a;
    if (bCmmqsRefreshVisibleRange(m)) {
      a = ullCmmqsAlign64(m->visibleRange.start, alignment);
    } else {
      CmmqsMemoryManager* mm = m->header.device->memoryManager;
      CmmqsPool* fb = mm ? pCmmqsPoolFromId(mm, CMMQS_POOL_FRAME_BUFFER) : nullptr;
      const ULONGLONG total = fb ? fb->TotalSize() : 0;
      // Without a visible range the surface goes in the middle of the frame buffer: 256 MB in all
      // and 8 MB of surface give an offset of 124 MB. A surface as large as the pool or larger
      // starts at the pool's beginning.
      a = ullCmmqsAlign64((fb ? fb->gpuAddress : 0) + (total > size ? (total - size) / 2 : 0), alignment);
    }
    // The layout's surface is moved up by one surface size, so it does not fall on the one that
    // shares the display.
    place->address = sharesLayout ? a + size : a;
    return true;
  }
  // A primary of its own sits at one end of the display record: at the low address rounded up, or
  // directly below the high address rounded down. For a high address of 0x8000000, a size of
  // 0x300000 and an alignment of 0x10000 that is 0x7D00000.
  CmmqsDisplayRecord* r = pCmmqsDisplayRecordOf(m, static_cast<LONG>(context->displayIndex));
  if (!r) return false;
  place->beside = r;
  if (r->flags & CMMQS_DISPLAY_RECORD_LOW_FIRST) {
    place->address = ullCmmqsAlign64(r->first, alignment);
    return true;
  }
  // Without this test the subtraction would wrap to a huge address.
  if (r->second < size) return false;
  place->address = alignDown64(r->second - size, alignment);
  return true;
}

// Step 12's address of a mapping-class-7 surface: just past the display record's end when the
// primary sits low, else just below its start. False when there is no room below.
static bool besideAddress(CmmqsSurfaceManager* m, const CmmqsContext* context, ULONGLONG size, ULONGLONG alignment,
                          DisplayPlacement* place) {
  CmmqsDisplayRecord* r = pCmmqsDisplayRecordOf(m, static_cast<LONG>(context->displayIndex));
  if (!r) return false;
  place->beside = r;
  // The same flag that placed the primary decides the side here, so these surfaces grow away from
  // it: upward from `second` or downward from `first`.
  if (r->flags & CMMQS_DISPLAY_RECORD_LOW_FIRST) {
    place->address = ullCmmqsAlign64(r->second, alignment);
    return true;
  }
  if (r->first < size) return false;
  place->address = alignDown64(r->first - size, alignment);
  return true;
}

// The context's reserved primary (element 4) when it can serve the new record as it is: the same
// size, pitch, format, layout values and sharing bits.
static CmmqsSurface* matchingReservedPrimary(CmmqsSurfaceManager* m, const CmmqsContext* context,
                                             const CmmqsCreationRecord& record) {
  // Element 4 holds the handle that ulCmmqsFreeSurfaceOn stored when it kept the primary instead
  // of releasing it.
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, context->values[4]));
  if (!s || !(s->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY)) return nullptr;
  // The state and extra bits are shifted to where startRecord packs them. Size and alignment are
  // compared after the caller has rounded both up, so this must not run on a raw request.
  constexpr ULONG kSharingBits = ULONG(CMMQS_STATE_SHARES_DISPLAY) << 8 | ULONG(CMMQS_EXTRA_SHARES_LAYOUT) << 16;
  const CmmqsCreationRecord& r = s->record;
  const bool same = r.size == record.size && r.pitch == record.pitch && r.formatIndex == record.formatIndex &&
                    r.alignment.alignment == record.alignment.alignment && r.tileMode == record.tileMode &&
                    (r.placementFlags & kSharingBits) == (record.placementFlags & kSharingBits);
  return same ? s : nullptr;
}

// Step 15: the record's extent over the mapping-class-7 surfaces of the context's client, its
// size following.
static void refreshDisplayExtent(CmmqsDisplayRecord* r, const CmmqsClient* client) {
  if (!r || !client) return;
  bool any = false;
  // The bounds start inverted, so the first matching surface sets both.
  ULONGLONG lowest = ~0ull, highest = 0;
  for (void* e = client->surfaces.first; e; e = CmmqsSurfaceLinks::next(e)) {
    auto* s = static_cast<const CmmqsSurface*>(e);
    // Views and aliases are left out because their storage belongs to another surface, and a
    // surface without a block has no address to measure.
    if (mappingOf(s->flags) != 7 || !s->main.block || (s->poolByte & CMMQS_POOLBYTE_VIEW) ||
        (s->stateByte & CMMQS_STATE_ALIAS))
      continue;
    const ULONGLONG a = ullCmmqsBlockGpuAddress(s->main.block, s->main.heap), b = a + s->main.block->size;
    if (a < lowest) lowest = a;
    if (b > highest) highest = b;
    any = true;
  }
  // With no such surface left, the record keeps its last extent.
  if (!any) return;
  // Only the end where surfaces are added moves; the end next to the primary stays.
  if (r->flags & CMMQS_DISPLAY_RECORD_LOW_FIRST) r->second = highest;
  else r->first = lowest;
  r->word8 = r->second > r->first ? static_cast<ULONG>(r->second - r->first) : 0;
}

// The list client's surface that a request of this type shares: same type, not released, its
// record's word at 68 clear; views and aliases stand for others and are passed over.
static CmmqsSurface* findShared(CmmqsClient* list, ULONG type) {
  CmmqsSurface* found = nullptr;
  // The list is walked with a registered cursor, so Begin must be matched by End. The loop
  // therefore ends through its condition and does not return from inside.
  CmmqsListCursor cursor{};
  for (void* e = CmmqsSurfaceLinks::Begin(&cursor, &list->surfaces); e && !found; e = CmmqsSurfaceLinks::Step(&cursor)) {
    auto* s = static_cast<CmmqsSurface*>(e);
    if (typeOf(s->flags) == type && !(s->flags & CMMQS_SURF_RELEASED) && s->record.reported[0] == 0 &&
        !(s->poolByte & CMMQS_POOLBYTE_VIEW) && !(s->stateByte & CMMQS_STATE_ALIAS) && s->main.block)
      found = s;
  }
  CmmqsSurfaceLinks::End(&cursor);
  return found;
}

// Serves a request from the list client's shared surface, made (held) when it has none yet.
static CmmqsSurface* pCmmqsBindShared(CmmqsContext* context, CmmqsSurfaceManager* m, CmmqsClient* list,
                                      CmmqsClient* owner, const CmmqsAllocSurfaceRequest* rq,
                                      CmmqsCreationRecord* record, ULONG mask, const CmmqsAddressRange* range,
                                      ULONG* status) {
  ULONG type = typeOf(record->flags);
  CmmqsSurface* shared = findShared(list, type);
  bool made = false;
  if (!shared) {
    // A type 0xA00 surface can be made only with tile mode 1. The test applies when none exists
    // yet; an existing one is shared whatever the request's mode.
    if (type == 0xA00 && record->tileMode != 1) {
      *status = CMMQS_SHARED_NOT_LINEAR;
      return nullptr;
    }
    // The held bit goes on a copy, so it marks the shared surface and does not reach the record
    // used for the requester's view.
    CmmqsCreationRecord copy = *record;
    copy.placementFlags |= CMMQS_POOLBYTE_HELD;
    shared = pCmmqsPlaceSurface(m, list, &copy, range, mask, status, true);
    if (!shared) return nullptr;
    shared->record = copy;
    made = true;
    // The display's new surface goes on its head(s): type 0xA00 with the caller's rectangle record
    // as the entry's value (handed on, never read here), flag bit 15 with the surface's own
    // rectangle, which binding the entry sets.
    const bool display = type == 0xA00;
    if (display || (record->flags & (1u << 15))) {
      CmmqsDevice* device = m->header.device;
      const ULONG value = display ? static_cast<ULONG>(reinterpret_cast<uintptr_t>(rq->rectangle)) : 0;
      // A refused display fails the request for type 0xA00 only, and the new surface is released
      // first. For flag bit 15 the surface is kept even if showing it did not work.
      if (!bCmmqsShowSurface(device ? device->displaySurface : nullptr, context, shared, value) && display) {
        opsOf(m)->releaseSurface(m, context, shared);
        *status = CMMQS_DISPLAY_REFUSED;
        return nullptr;
      }
    }
  }
  // Unless the request described the layout itself, the view must take the shared surface's real
  // height, pitch and size, since it has no storage of its own.
  if (rq->describe[0] == 0 && rq->describe[1] == 0) {
    record->height = shared->height;
    record->pitch = shared->pitch;
    record->size = shared->size;
  }
  CmmqsSurface* view = pCmmqsBindSharedSurface(record, shared, owner, true, context, status);
  // A shared surface made for this request and left without a view would leak.
  if (!view && made) opsOf(m)->releaseSurface(m, context, shared);
  return view;
}

// A new surface that shares a display spans both displays when the other display's surface
// shares it too: from the smaller of the two desktop origins over that surface's extent.
static void recordSharedWindow(CmmqsSurfaceManager* m, const CmmqsContext* context) {
  CmmqsSharedWindow& w = m->sharedWindow;
  // The old window is dropped first, so the early returns below leave it marked as not valid.
  w = CmmqsSharedWindow{};
  const CmmqsContextList* contexts = context->device->contextList;
  // Display 2 looks at slot 1, and the other display looks at slot 2.
  const CmmqsContext* other = contexts ? contexts->slots[context->displayIndex == 2 ? 1 : 2] : nullptr;
  if (!other) return;
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, other->values[2]));
  if (!s || (s->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY) || !(s->stateByte & CMMQS_STATE_SHARES_DISPLAY)) return;
  const auto origin = [](const CmmqsContext* c, ULONG element) { return static_cast<LONG>(c->values[element]); };
  // Elements 9 and 10 hold the desktop origin as signed values, so a display left of or above the
  // desktop's origin compares correctly. With left origins 0 and 1024 and a width of 2048, the
  // window runs from 0 to 2048.
  w.left = origin(context, 9) < origin(other, 9) ? origin(context, 9) : origin(other, 9);
  w.top = origin(context, 10) < origin(other, 10) ? origin(context, 10) : origin(other, 10);
  w.right = w.left + static_cast<LONG>(s->record.width);
  w.bottom = w.top + static_cast<LONG>(s->record.thirdSize);
  w.valid = 1;
}

// Classes 10 and 11 mean something only between linked devices. With a link block, its owner alone
// may use them; with no link they are rewritten in the caller's flags to 8 and 7.
ULONG ulCmmqsLinkedPoolClass(const CmmqsDevice* device, ULONG* flags) {
  const ULONG poolClass = *flags & CMMQS_SURF_POOL_CLASS_MASK;
  if (poolClass != 10 && poolClass != 11) return CMMQS_OK;
  if (const CmmqsLinkBlock* link = pCmmqsLinkBlock(device)) return link->owner == device ? CMMQS_OK : CMMQS_NOT_ALLOWED;
  *flags = (*flags & ~CMMQS_SURF_POOL_CLASS_MASK) | (poolClass == 10 ? 8 : 7);
  return CMMQS_OK;
}

ULONG ulCmmqsAllocSurfaceOn(CmmqsContext* context, CmmqsAllocSurfaceRequest* rq, CmmqsSurfaceDescription* reply,
                            CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, reply && reply->size >= sizeof *reply,
                                          rq ? rq->client : 0, path, &client))
    return status;
  CmmqsDevice* device = context->device;
  CmmqsSurfaceManager* m = device->surfaceManager;
  // This may rewrite the pool class in the request, so it has to run before the chip's check and
  // the pool mask read the flags.
  if (ULONG status = ulCmmqsLinkedPoolClass(device, &rq->flags)) return status;
  // Mapping class 2 is served only while bit 0 of the external flags word is set; a device with no
  // such word refuses it.
  if (mappingOf(rq->flags) == 2 && !(device->externalFlags && (*device->externalFlags & 1))) return CMMQS_NOT_ALLOWED;
  // Tile mode 0 is turned into 1 before the chip validates it, and the creation record copies the
  // changed value.
  if (rq->tileMode == 0) rq->tileMode = 1;
  if (ULONG status = ulCmmqsChipValidateSurface(device->chip, rq)) return status;
  BYTE poolByte = 0, stateByte = 0, extraByte = 0;
  // The sharing options count for clients of subkind 4 only; for others the option bits are passed
  // over without an error.
  if (client->subkind == 4) {
    if (rq->options & (1u << 2)) stateByte |= CMMQS_STATE_SHARES_DISPLAY;
    if (rq->options & (1u << 3)) stateByte |= 1u << 5;
    if (rq->options & (1u << 4)) extraByte |= 1u << 2;
    if (rq->options & (1u << 5)) extraByte |= CMMQS_EXTRA_SHARES_LAYOUT;
  }
  ULONG type = typeOf(rq->flags);
  if (type == CMMQS_SURF_TYPE_NOT_SERVED) return CMMQS_UNSUPPORTED;
  CmmqsQueueServer* server = device->queueServer;
  if (type == CMMQS_SURF_TYPE_LINEAR && !(server && (server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES))) return CMMQS_NOT_ALLOWED;
  ULONG mask = 0;
  if (ULONG status = ulCmmqsPoolMask(device, rq->flags, static_cast<LONG>(context->displayIndex), &mask)) return status;
  if (rq->options & 1) extraByte |= CMMQS_EXTRA_OPTION0;

  bool shared = listed(kSharedTypes, type) || (stateByte & CMMQS_STATE_SHARES_DISPLAY) ||
                (extraByte & CMMQS_EXTRA_SHARES_LAYOUT);
  CmmqsSurface* display = nullptr;
  if (shared) {
    // Type 0x2200 prefers the surface in element 3 and falls back to element 2, like the other
    // shared types.
    display = type == 0x2200 ? pCmmqsDisplaySurface(context, 3) : nullptr;
    // Clearing option bit 1 makes this type take the display surface's dimensions a few steps
    // below.
    if (type == 0x2200) rq->options &= ~2u;
    if (!display) display = pCmmqsDisplaySurface(context, 2);
    if (!display) return CMMQS_RELOCATION_PENDING;
    // The shared surface decides where the storage lies, so the requester's wish for a slot or
    // address is dropped.
    rq->flags &= ~(CMMQS_SURF_FIXED_SLOT | CMMQS_SURF_FIXED_ADDRESS);
  }
  CmmqsCreationRecord record;
  startRecord(rq, poolByte, stateByte, extraByte, &record);
  // Option bit 1 lets a request keep its own dimensions; otherwise it takes those of the display's
  // surface.
  if (display && !(rq->options & 2u)) {
    record.width = display->record.width;
    record.secondSize = display->record.secondSize;
    record.thirdSize = display->record.thirdSize;
  }
  // The chip must see the final dimensions, so this follows the copy above. The steps from here on
  // use the size and alignment in the record.
  vCmmqsChipDescribeSurface(device->chip, &record, rq->describe[0], rq->describe[1]);

  CmmqsClient* owner = client;
  ULONG mapping = mappingOf(record.flags);
  DisplayPlacement place{};
  if (type == CMMQS_SURF_TYPE_PRIMARY || type == CMMQS_SURF_TYPE_SECOND_PRIMARY) {
    // The first primary is forced to mapping class 7 and the second to class 0, whatever was
    // asked. `mapping` was read earlier and still holds the requested class.
    record.flags &= ~CMMQS_SURF_MAPPING_MASK;
    if (type == CMMQS_SURF_TYPE_PRIMARY) record.flags |= 7u << CMMQS_SURF_MAPPING_SHIFT;
    if (client->kind != 4) return CMMQS_NO_CLIENT;
    // The context's own client owns the surface when there is one, which is why the free path
    // compares a primary with that client too.
    if (CmmqsClient* c13 = pCmmqsContextClient(context)) owner = c13;
    record.flags &= ~CMMQS_SURF_FIXED_SLOT;
    const bool sharesLayout = extraByte & CMMQS_EXTRA_SHARES_LAYOUT;
    if (type == CMMQS_SURF_TYPE_PRIMARY || sharesLayout) record.flags |= CMMQS_SURF_FIXED_ADDRESS;
    // The manager's surface alignment is rounded up to a power of two and can only raise the
    // record's alignment. The size is then rounded to it, so the reuse test below compares
    // finished values.
    ULONG a = ulCmmqsRoundUpPow2(m->surfaceAlignment);
    if (a > record.alignment.alignment) record.alignment.alignment = a;
    record.size = ullCmmqsAlign64(record.size, record.alignment.alignment);
    if (type == CMMQS_SURF_TYPE_PRIMARY) {
      if (CmmqsSurface* kept = matchingReservedPrimary(m, context, record)) {
        // The reserve slot is emptied and the mark removed, so the same surface cannot be handed
        // out twice. Nothing is placed and the old storage is returned.
        context->values[4] = 0;
        kept->poolByte &= ~CMMQS_POOLBYTE_RESERVED_PRIMARY;
        vCmmqsDescribeSurface(kept, reply, path);
        return CMMQS_OK;
      }
      // The display's previous context gives up its own surfaces to the new primary.
      const ULONG d = context->displayIndex;
      // Slots 1 and 2 hold the current contexts and the slot three further on the previous one, so
      // display 1 looks at slot 4. The bound keeps a large display index inside the slot array.
      CmmqsContext* shadow = d && d + 3 < CMMQS_CONTEXT_SLOTS && device->contextList ? device->contextList->slots[d + 3] : nullptr;
      if (shadow && shadow->displayIndex == d) vCmmqsReleaseContextSurfaces(m, shadow);
    }
    if (record.flags & CMMQS_SURF_FIXED_ADDRESS) {
      if (!primaryAddress(m, context, record.size, record.alignment.alignment, stateByte & CMMQS_STATE_SHARES_DISPLAY,
                          sharesLayout, &place))
        return CMMQS_FIXED_PLACE_TAKEN;
      place.fixed = true;
    }
  } else if (mapping == 7) {
    if (client->kind != 4) return CMMQS_NO_CLIENT;
    if (CmmqsClient* c13 = pCmmqsContextClient(context)) owner = c13;
    // These surfaces always sit beside the primary, so a requested slot is dropped and the fixed
    // address comes from the display record.
    record.flags = (record.flags & ~CMMQS_SURF_FIXED_SLOT) | CMMQS_SURF_FIXED_ADDRESS;
    const ULONG a = ulCmmqsRoundUpPow2(m->surfaceAlignment);
    record.size = ullCmmqsAlign64(record.size, a);
    if (!besideAddress(m, context, record.size, a, &place)) return CMMQS_FIXED_PLACE_TAKEN;
    place.fixed = true;
  } else if (mapping == 8) {
    // This sets state bit 1 in the packed record only; the local state byte used for the later
    // tests is unchanged.
    record.placementFlags |= ULONG(1u << 1) << 8;
  }
  CmmqsClient* list = nullptr;
  if (shared) {
    bool own = (stateByte & CMMQS_STATE_SHARES_DISPLAY) || (extraByte & CMMQS_EXTRA_SHARES_LAYOUT) ||
               type == 0xE00 || type == 0xF00;
    // The manager's own client is made at the first request that needs it and reused afterwards.
    if (own && !m->ownClient) m->ownClient = pCmmqsCreateOwnClient(device, context->displayIndex);
    list = own ? m->ownClient : pCmmqsContextClient(context);
    if (!list) return CMMQS_NO_CLIENT;
    // The place is only wanted for a new shared surface: clearing it would evict the very surface
    // the request is to share.
    if (findShared(list, typeOf(record.flags))) place.fixed = false;
  }
  CmmqsAddressRange range{};
  bool hasRange = false;
  // This can evict other surfaces, so it comes after the checks that refuse a request without
  // needing a place.
  if (ULONG status = placementRange(m, context, rq, record.flags & CMMQS_SURF_POOL_CLASS_MASK, extraByte, place,
                                    record.size, &range, &hasRange))
    return status;
  ULONG status = CMMQS_OK;
  CmmqsSurface* s = nullptr;
  if (shared) {
    s = pCmmqsBindShared(context, m, list, owner, rq, &record, mask, hasRange ? &range : nullptr, &status);
  } else {
    // This tests the class the request asked for, not the one written into the record for a
    // primary.
    if (mapping == 6 || mapping == 7) record.placementFlags |= 1u << 5;
    s = pCmmqsPlaceSurface(m, owner, &record, hasRange ? &range : nullptr, mask, &status, true);
  }
  if (!s) return status;
  // A surface of its own takes the finished record here; for a shared one pCmmqsBindShared has
  // already stored or passed on the record.
  if (!shared) s->record = record;
  vCmmqsDescribeSurface(s, reply, path);
  // The extent is measured from the client's surfaces, so it can be refreshed only after the new
  // one has been placed.
  if (place.beside) refreshDisplayExtent(place.beside, pCmmqsContextClient(context));
  if (stateByte & CMMQS_STATE_SHARES_DISPLAY) recordSharedWindow(m, context);
  else if (type == 0x500) m->sharedWindow.valid = 0;
  return CMMQS_OK;
}

ULONG ulCmmqsFreeSurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* rq, CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, true, rq ? rq->client : 0, path, &client))
    return status;
  CmmqsSurfaceManager* m = context->device->surfaceManager;
  // A primary belongs to the context's client; the request's client may free it too.
  if (rq->surface >= CMMQS_HSURF_SLOTS) return CMMQS_NO_SURFACE;
  auto* s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, rq->surface));
  // A valid slot number with nothing behind it counts as already freed and succeeds, while a
  // number past the table is an error.
  if (!s) return CMMQS_OK;
  bool primary = typeOf(s->flags) == CMMQS_SURF_TYPE_PRIMARY || typeOf(s->flags) == CMMQS_SURF_TYPE_SECOND_PRIMARY;
  if (s->client != client && !(primary && s->client == pCmmqsContextClient(context))) return CMMQS_NO_SURFACE;
  // Freeing an alias drops the alias and goes on to free the surface it stood for. For a client of
  // type 5 the alias alone goes, further below.
  if ((s->stateByte & CMMQS_STATE_ALIAS) && client->type != 5) {
    CmmqsSurface* stood = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, s->partnerHandle));
    releaseAlias(m, s);
    if (!stood) return CMMQS_OK;
    s = stood;
  }
  // Flag bit 2 asks for release now, bits 0 and 1 for release under a fence, and none of the three
  // only lets the surface go. A fence bit overrides bit 2.
  bool final = (rq->flags & 4) != 0;
  if (rq->flags & 3) {
    final = false;
    if (s->flags & CMMQS_SURF_RELEASED) {
      final = true;
    } else if (s->poolByte & CMMQS_POOLBYTE_VIEW) {
      // A view has no storage to park. Its fence is handed to the viewed surface, which keeps the
      // latest: a stored 50 with a request of 70 becomes 70, while a request of 40 changes
      // nothing.
      if (auto* viewed = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, s->record.handleHint)))
        if (viewed->releaseFence < static_cast<ULONGLONG>(rq->fence)) viewed->releaseFence = rq->fence;
      final = true;
    } else if (s->stateByte & CMMQS_STATE_ALIAS) {
      releaseAlias(m, s);
      return CMMQS_OK;
    } else {
      // The backing must be parked before the release, while the surface still names its block.
      // When the fence has passed there is nothing to wait for.
      if (!fencePassed(context->device, rq->fence, rq->flags)) deferBacking(m, s, rq->fence, rq->flags);
      opsOf(m)->releaseSurface(m, context, s);
      return CMMQS_OK;
    }
  }
  // The surface is only marked as let go: it keeps its handle and storage, and a later free with a
  // fence bit finds the released mark and finishes the work.
  if (!final) {
    s->flags = (s->flags & ~((1u << 7) | (1u << 5))) | (1u << 6) | (1u << 4);
    m->letGoCount++;
    return CMMQS_OK;
  }
  ULONG type = typeOf(s->flags);
  if (type == CMMQS_SURF_TYPE_PRIMARY) {
    if (s->poolByte & CMMQS_POOLBYTE_RESERVED_PRIMARY) return CMMQS_OK;
    // One freed primary per context is kept in element 4, so that the next allocation of the same
    // shape can take it back. When the slot is taken, this one is released normally.
    if (context->values[4] == 0) {
      context->values[4] = s->handle;
      s->poolByte |= CMMQS_POOLBYTE_RESERVED_PRIMARY;
      return CMMQS_OK;
    }
  }
  // A second primary is not released on this path, though the caller is told that all went well.
  if (type == CMMQS_SURF_TYPE_SECOND_PRIMARY) return CMMQS_OK;
  if (s->stateByte & CMMQS_STATE_ALIAS) {
    releaseAlias(m, s);
    return CMMQS_OK;
  }
  opsOf(m)->releaseSurface(m, context, s);
  return CMMQS_OK;
}

ULONG ulCmmqsAllocMemoryBlockOn(CmmqsContext* context, const CmmqsMemoryBlockRequest* rq,
                                CmmqsMemoryBlockReply* reply, CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, reply && reply->size >= sizeof *reply,
                                          rq ? rq->client : 0, path, &client))
    return status;
  CmmqsDevice* device = context->device;
  CmmqsSurfaceManager* m = device->surfaceManager;
  ULONG a = rq->alignment;
  ULONG o = rq->cpuAddress & 0xFFF;
  if (o) {
    // An address inside a page must be a multiple of the alignment and not below alignment less
    // one. For an alignment of 0x100, offset 0x200 passes and 0x80 fails. Alignment 0 is refused
    // before it can divide.
    if (!a || o < a - 1 || o % a) return CMMQS_BLOCK_MISALIGNED;
  } else if (a < 4097) {
    a = 4096;
  }
  // The reply is cleared before the first step that can fail from here on, so those failures
  // return no stale handle or address.
  reply->block = 0;
  reply->gpuAddress = 0;
  reply->detail = 0;
  ULONG flags = rq->flags;
  // Flag bit 0 selects the kind that takes no GPU pages from the manager; it needs one of the
  // first two placement words.
  if (flags & 1) {
    if (!m->placementWords[0] && !m->placementWords[1]) return CMMQS_NOT_ALLOWED;
  } else {
    if (!(flags & 0xA)) return CMMQS_BAD_FLAGS;
    // Naming neither engine bit means both. Each engine named must then have at least one of its
    // bits set in the memory manager's flags.
    if (!(flags & 0x30)) flags |= 0x30;
    ULONG mmFlags = device->memoryManager->flags;
    auto engines = [&](ULONG b4, ULONG b5) {
      return (!(flags & 0x10) || (mmFlags & b4)) && (!(flags & 0x20) || (mmFlags & b5));
    };
    // Bit 3 is tried before bit 1, and the winner clears the other, so at most one goes to the
    // miniport. Flags 0xA become 0x3A and, when bit 3 can be served, 0x38.
    bool mode3 = (flags & 8) && m->placementWords[2] && engines((1u << 7) | 1u, (1u << 8) | 2u);
    if (mode3) flags &= ~2u;
    bool mode1 = (flags & 2) && m->placementWords[3] && engines((1u << 9) | 8u, (1u << 10) | 0x10u);
    if (mode1) flags &= ~8u;
    if (!mode3 && !mode1 && !(flags & 4)) return CMMQS_NOT_ALLOWED;
  }
  if (flags & 4) return CMMQS_UNSUPPORTED;
  CmmqsMemoryBlock* existing = nullptr;
  if (rq->block) {
    // Naming a block backs that block again and keeps its handle and GPU address. It must belong
    // to the requesting client.
    existing = static_cast<CmmqsMemoryBlock*>(pvCmmqsHandleLookup(&m->blocks, rq->block));
    if (!existing || existing->client != client) return CMMQS_NO_MEMORY_BLOCK;
  }
  CmmqsPageSpan* pages = nullptr;
  if (!existing && !(flags & 1)) {
    pages = pCmmqsFindFreePages(m, rq->bytes, a);
    if (!pages) return 10;
  }
  ULONGLONG gpu = pages ? pages->start : existing ? existing->gpuAddress : 0;
  // 64-bit values go to the miniport as low word, then high word, and the answer's backed size is
  // put together in the same order.
  ULONG in[8] = {87, flags, rq->cpuAddress, static_cast<ULONG>(rq->bytes), static_cast<ULONG>(rq->bytes >> 32),
                 static_cast<ULONG>(gpu), static_cast<ULONG>(gpu >> 32), pages ? pages->pages : 0};
  ULONG out[4] = {87, 0, 0, 0};
  ULONG rc = ulCmmqsMiniportRequest(&device->miniport, CMMQS_MPFN_BACK_BLOCK, in, sizeof in, out, sizeof out);
  // The call itself and the status in its answer can each fail. An answer of 234 is let through,
  // because the block is still made and the backed size is compared at the end.
  if (rc != CMMQS_MINIPORT_SUCCESS || (out[0] && out[0] != 234)) {
    // No block object owns the pages yet, so they have to be given back here.
    if (pages) vCmmqsReturnPages(pages, m);
    return CmmqsStatusFromMiniport(rc != CMMQS_MINIPORT_SUCCESS ? rc : out[0]);
  }
  CmmqsMemoryBlock* block = existing;
  if (!block) {
    block = pCmmqsNewObject<CmmqsMemoryBlock>(device, m->header.heap, kBlockKind, nullptr);
    if (block) block->handle = ulCmmqsHandleInsert(&m->blocks, block);
    // Either a missing object or a handle of 0 ends the request; the object is deleted and the
    // pages returned before leaving.
    if (!block || !block->handle) {
      if (block) vCmmqsDeleteObject(block);
      if (pages) vCmmqsReturnPages(pages, m);
      return CMMQS_NO_MEMORY_BLOCK;
    }
    block->client = client;
    block->pages = pages;
    CmmqsBlockObjectLinks::PushFront(&client->blocks, block);
  }
  block->gpuAddress = gpu;
  block->backed = out[2] | (ULONGLONG(out[3]) << 32);
  block->flags = flags;
  block->cpuAddress = rq->cpuAddress;
  reply->detail = out[1];
  reply->block = block->handle;
  reply->gpuAddress = block->gpuAddress;
  reply->backed = block->backed;
  // When fewer bytes were backed than asked for, the status is not OK, yet the block exists and
  // the reply names it. The caller still has to release it.
  return block->backed != rq->bytes ? CMMQS_MINIPORT_234 : CMMQS_OK;
}

// The miniport releases the backing first, while the block still holds its address and size; only
// then do the GPU pages go back for others to use. A block from the deferred list has no client
// and handle 0, so those two steps are skipped for it.
void vCmmqsDestroyMemoryBlock(CmmqsSurfaceManager* m, CmmqsMemoryBlock* block) {
  ULONG in[4] = {static_cast<ULONG>(block->gpuAddress), static_cast<ULONG>(block->gpuAddress >> 32),
                 static_cast<ULONG>(block->backed), static_cast<ULONG>(block->backed >> 32)};
  ulCmmqsMiniportRequest(&m->header.device->miniport, CMMQS_MPFN_RELEASE_BLOCK, in, sizeof in, nullptr, 0);
  if (block->client) CmmqsBlockObjectLinks::Unlink(&block->client->blocks, block);
  if (block->handle) m->blocks.slots[block->handle] = nullptr;
  if (block->pages) vCmmqsReturnPages(block->pages, m);
  vCmmqsDeleteObject(block);
}

void vCmmqsReleaseClientBlocks(CmmqsClient* client) {
  // The loop ends because each destroyed block takes itself off this client's list.
  CmmqsSurfaceManager* m = client->header.device->surfaceManager;
  while (client->blocks.first) vCmmqsDestroyMemoryBlock(m, static_cast<CmmqsMemoryBlock*>(client->blocks.first));
}

ULONG ulCmmqsReleaseMemoryBlockOn(CmmqsContext* context, const CmmqsReleaseBlockRequest* rq, CmmqsCallPath path) {
  CmmqsClient* client = nullptr;
  if (ULONG status = ulCmmqsRequestChecks(context, rq && rq->size >= sizeof *rq, true, rq ? rq->client : 0, path, &client))
    return status;
  CmmqsSurfaceManager* m = context->device->surfaceManager;
  auto* block = static_cast<CmmqsMemoryBlock*>(pvCmmqsHandleLookup(&m->blocks, rq->block));
  // Another client's block is treated as not found, so the answer does not show that the handle
  // exists.
  if (block && block->client != client) block = nullptr;
  bool now = (rq->flags & 4) != 0;
  if (!now) {
    // Without bit 2, one of the two fence bits must be set; this is reported ahead of a missing
    // block.
    if (!(rq->flags & 3)) return CMMQS_BAD_FLAGS;
    now = fencePassed(context->device, rq->fence, rq->flags);
  }
  if (!block) return CMMQS_NO_MEMORY_BLOCK;
  if (now) {
    vCmmqsDestroyMemoryBlock(m, block);
    return CMMQS_OK;
  }
  // The block waits for the fence on the deferred list; its handle goes now.
  CmmqsBlockObjectLinks::Unlink(&client->blocks, block);
  // Client and handle are cleared so that the later destruction neither unlinks the block again
  // nor empties a handle slot that may have a new owner by then.
  block->client = nullptr;
  m->blocks.slots[block->handle] = nullptr;
  block->handle = 0;
  // If the block cannot be parked it is destroyed at once, since no list or handle would lead to
  // it any more.
  if (!bCmmqsDeferMemoryBlock(m, block, rq->fence, deferFlag(rq->flags))) vCmmqsDestroyMemoryBlock(m, block);
  return CMMQS_OK;
}

ULONG ulCmmqsOp15On(CmmqsContext* context, const CmmqsAttachRequest* rq, CmmqsCallPath path) {
  (void)path;
  if (!rq || rq->size < sizeof *rq) return CMMQS_BAD_REQUEST;
  if (!context || !context->device || !context->device->surfaceManager) return CMMQS_NO_CONTEXT;
  // The bound protects the two fixed arrays below.
  if (rq->count > CMMQS_MAX_ATTACH) return CMMQS_BAD_REQUEST;
  CmmqsSurfaceManager* m = context->device->surfaceManager;
  auto lookup = [&](ULONG h) {
    return h < CMMQS_HSURF_SLOTS ? static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, h)) : nullptr;
  };
  // All handles are checked before the first surface is marked, so a bad one in the list leaves
  // every surface unchanged.
  for (ULONG i = 0; i < rq->count; ++i)
    if (!lookup(rq->handles[i])) return CMMQS_NO_SURFACE;
  // Target 0 means the display's own surface. The target only has to exist; it is not passed on.
  CmmqsSurface* target = rq->target ? lookup(rq->target) : pCmmqsDisplaySurface(context, 2);
  if (!target) return CMMQS_NO_SURFACE;
  if (rq->count == 0) return CMMQS_OK;
  CmmqsSurface* attached[CMMQS_MAX_ATTACH];
  ULONG values[CMMQS_MAX_ATTACH];
  for (ULONG i = 0; i < rq->count; ++i) {
    attached[i] = lookup(rq->handles[i]);
    attached[i]->extraByte |= CMMQS_EXTRA_ATTACHED;
    // Each surface gets the same value, cut to its low 32 bits.
    values[i] = static_cast<ULONG>(rq->value);
  }
  vCmmqsPresentAttached(context, m, attached, rq->count, values);
  return CMMQS_OK;
}
