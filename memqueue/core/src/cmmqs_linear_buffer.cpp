// The linear-buffer allocation of operation 0x1A: a surface of bytes with its own creation
// record, placed at an alignment and an offset inside the alignment unit.
#include <cstring>

#include "cmmqs_chip_ops.h"
#include "cmmqs_context.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG kTypeBuffer = 0x600;
constexpr ULONG kDefaultApertureAlignment = 4096;
// A request with alignment 0 that may land in one of these pools gets the 4096-byte default
// instead of the chip's tile alignment.
constexpr ULONG kApertureMask = (1u << CMMQS_POOL_AGP) | (1u << CMMQS_POOL_GART_USWC);
constexpr ULONG kFrameBufferBit = 1u << CMMQS_POOL_FRAME_BUFFER;
constexpr ULONG kPartOneBit = 0x80000000u;
constexpr ULONG kPartTwoBit = 0x40000000u;
constexpr ULONG kDctBugSize = 0x60000;
constexpr ULONG kPlaceMappingSix = 1u << 5;       // creation byte 4 bit 5
constexpr ULONG kPlaceDctBug = 1u << 16;          // byte 6 bit 0
constexpr ULONG kPlaceEngineFlag = 1u << 20;      // byte 6 bit 4
constexpr ULONG kTileAlignmentQuery = 0x4000500;  // the arguments the surface manager asks with

ULONG mappingOf(ULONG flags) { return (flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT; }

// An explicit part in the flags wins, even when the mask lacks the frame buffer. Any other part
// value gets a bit only if the frame buffer is among the candidate pools: display index 2 takes
// part two, every other index part one.
ULONG partBits(ULONG flags, ULONG mask, ULONG displayIndex) {
  switch (flags & CMMQS_SURF_PART_MASK) {
    case 0x10000: return kPartOneBit;
    case 0x20000: return kPartTwoBit;
  }
  if (!(mask & kFrameBufferBit)) return 0;
  return displayIndex == 2 ? kPartTwoBit : kPartOneBit;
}

// A fixed slot gives the range of its number; otherwise the buffer goes anywhere.
ULONG placementRange(CmmqsSurfaceManager* m, const CmmqsLinearBufferRequest* rq, CmmqsAddressRange* range,
                     bool* hasRange) {
  *hasRange = false;
  // Without a fixed slot, or with a slot size of zero, the clip helper alone decides whether a
  // range applies.
  if (!(rq->flags & CMMQS_SURF_FIXED_SLOT) || !m->fixedStart)
    return ulCmmqsClipToVisibleRange(m, rq->flags, rq->bytes, range, hasRange);
  CmmqsMemoryManager* mm = m->header.device->memoryManager;
  CmmqsPool* a = pCmmqsPoolFromId(mm, CMMQS_POOL_AGP);
  CmmqsPool* b = pCmmqsPoolFromId(mm, CMMQS_POOL_FRAME_BUFFER);
  // Slot 0 starts at the lower of the two pool base addresses, so slots count upward from there
  // whichever pool comes first.
  ULONGLONG base = a && b ? (a->gpuAddress < b->gpuAddress ? a->gpuAddress : b->gpuAddress) : 0;
  // The cast makes the product 64 bits wide. With a slot size of 0x1000000, slot 3 covers base +
  // 0x3000000 up to base + 0x4000000.
  range->start = base + ULONGLONG(rq->fixedSlot) * m->fixedStart;
  range->end = range->start + m->fixedStart;
  *hasRange = true;
  // The range is one slot long, so a buffer larger than a slot is refused here, before any
  // clipping.
  if (range->end - range->start < rq->bytes) return 10;
  return ulCmmqsClipToVisibleRange(m, rq->flags, rq->bytes, range, hasRange);
}

// Describes the buffer as a single row of 8-bit elements, so the general surface placement can
// handle it like any other surface. The flags come in separately because the caller may have
// adjusted its copy.
void buildRecord(const CmmqsDevice* device, const CmmqsClient* client, const CmmqsLinearBufferRequest* rq,
                 ULONG flags, CmmqsAlignment alignment, CmmqsCreationRecord* r) {
  std::memset(r, 0, sizeof *r);
  if (mappingOf(flags) == 6) r->placementFlags |= kPlaceMappingSix;
  // All three conditions must hold: the setting, the exact byte size and the client type.
  if (device->settings.DCTBug == 1 && rq->bytes == kDctBugSize && client->type == 5) r->placementFlags |= kPlaceDctBug;
  if (rq->options & 1) r->placementFlags |= kPlaceEngineFlag;
  r->flags = flags;
  r->size = rq->bytes;
  // The 64-bit size is split over two fields: 0x100002000 bytes give width 0x2000 and secondSize
  // 1.
  r->width = static_cast<ULONG>(rq->bytes);
  r->secondSize = static_cast<ULONG>(rq->bytes >> 32);
  r->thirdSize = 1;
  r->bitsPerElement = 8;
  r->pitch = rq->bytes;
  r->height = 1;
  r->alignment = alignment;
  r->tileMode = 1;
  r->formatIndex = 8;
}

}  // namespace

ULONG ulCmmqsAllocBufferOn(CmmqsContext* context, const CmmqsLinearBufferRequest* rq, CmmqsSurfaceDescription* reply,
                           CmmqsCallPath path) {
  // Both structures must carry their exact size before any other field is read.
  if (!rq || !reply || rq->size != sizeof *rq || reply->size != sizeof *reply) return CMMQS_BAD_REQUEST;
  const ULONG type = rq->flags & CMMQS_SURF_TYPE_MASK;
  if (type != kTypeBuffer && type != CMMQS_SURF_TYPE_LINEAR) return CMMQS_UNSUPPORTED;
  if (!context || !context->device || !context->device->surfaceManager) return CMMQS_NO_CONTEXT;
  CmmqsDevice* device = context->device;
  CmmqsSurfaceManager* m = device->surfaceManager;

  CmmqsClient* client = pCmmqsLookupClient(device->clientTable, rq->client, context, path);
  ULONG noted = CMMQS_OK;
  // This refusal is only noted. Client, linked-pool and alignment errors found further down are
  // returned in preference to it.
  if (mappingOf(rq->flags) == 2 && !(device->externalFlags && (*device->externalFlags & 1))) noted = CMMQS_NOT_ALLOWED;
  ULONG flags = rq->flags;
  // Works on a local copy of the flags, which the call may change; the pool mask and the creation
  // record are built from that copy.
  const ULONG linked = ulCmmqsLinkedPoolClass(device, &flags);
  if (!client) return CMMQS_NO_CLIENT;
  if (linked) return linked;

  ULONG mask = ulCmmqsPoolMaskEntry(device, flags);
  // An earlier noted status is kept, so the first one found is the one returned.
  if (!mask && !noted) noted = CMMQS_BAD_FLAGS;

  CmmqsAlignment alignment{rq->alignment, rq->offset};
  // With no alignment given, the requested offset is dropped too, since it has no unit to lie in.
  // Without an aperture pool or a chip the alignment stays 0.
  if (alignment.alignment == 0) {
    alignment.phase = 0;
    alignment.alignment = (mask & kApertureMask) ? kDefaultApertureAlignment
                          : device->chip ? static_cast<ULONG>(ulCmmqsChipCall(device->chip, kChipGetTileAlignment,
                                                                               kTileAlignmentQuery, 0))
                                         : 0;
  }
  // The offset must lie inside the unit: with alignment 4096, offset 4095 passes and 4096 is
  // refused. Offset 0 passes even when the alignment is 0.
  if (alignment.phase >= alignment.alignment && alignment.phase != 0) return CMMQS_BLOCK_MISALIGNED;
  // Added only after the empty-mask test, so a part bit cannot make an empty pool mask look
  // usable.
  mask |= partBits(flags, mask, context->displayIndex);
  bCmmqsRefreshVisibleRange(m);
  if (noted) return noted;

  CmmqsAddressRange range{};
  bool hasRange = false;
  if (ULONG status = placementRange(m, rq, &range, &hasRange)) return status;
  CmmqsCreationRecord record;
  buildRecord(device, client, rq, flags, alignment, &record);
  ULONG status = CMMQS_OK;
  CmmqsSurface* s = pCmmqsPlaceSurface(m, client, &record, hasRange ? &range : nullptr, mask, &status, true);
  // A missing surface is a failure even if the placement left the status at OK.
  if (!s) return status ? status : CMMQS_NOTHING_PRODUCED;
  s->record = record;
  // The reply is filled only on full success; a surface that comes with another status is returned
  // without a description.
  if (status == CMMQS_OK) vCmmqsDescribeSurface(s, reply, path);
  return status;
}

ULONG CMMQS_PROC ulCmmqsAllocBuffer(CmmqsContext* context, const CmmqsLinearBufferRequest* request,
                                    CmmqsSurfaceDescription* reply) {
  return ulCmmqsAllocBufferOn(context, request, reply, CmmqsCallPath::kernel);
}
