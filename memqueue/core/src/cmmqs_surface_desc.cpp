// The surface description and the operations that answer it: query, commit, relocate, update;
// evict, the hardware layouts and the statistics operation.
#include <cstring>
#include <utility>

#include "cmmqs_binding.h"
#include "cmmqs_client_items.h"
#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_relocation.h"
#include "cmmqs_statistics.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

constexpr ULONG kMetadataKind = CMMQS_KIND_METADATA_NODE;
// Ceiling for a surface's layoutUses: at this count setLayout still succeeds but adds nothing
// more.
constexpr ULONG kMaxLayoutUses = 0xFFFF;
constexpr ULONG kLayoutSlots = CMMQS_CHIP_LAYOUT_SLOTS;  // the chip's surface register sets

// Query answers such a surface with its flags alone; relocate, update, evict and both layout
// operations refuse it.
bool destroying(const CmmqsSurface* s) { return (s->flags & CMMQS_SURF_RELEASED) != 0; }
// Relocate sets the flag and commit clears it. In between, update, evict and both layout
// operations refuse the surface, while query still describes it in full.
bool pending(const CmmqsSurface* s) { return (s->flags & CMMQS_SURF_MOVED) != 0; }
bool viewOrHeld(const CmmqsSurface* s) { return (s->poolByte & (CMMQS_POOLBYTE_VIEW | CMMQS_POOLBYTE_HELD)) != 0; }
bool sharesDisplayOrLayout(const CmmqsSurface* s) {
  return (s->stateByte & CMMQS_STATE_SHARES_DISPLAY) || (s->extraByte & CMMQS_EXTRA_SHARES_LAYOUT);
}

CmmqsSurfaceManager* managerOf(CmmqsContext* c) { return c->device->surfaceManager; }
const CmmqsSurfaceManagerOps* opsOf(CmmqsSurfaceManager* m) {
  return static_cast<const CmmqsSurfaceManagerOps*>(m->header.ops);
}

// Steps common to the operations that answer a description: sizes, context, client, surface.
struct Target {
  ULONG status = CMMQS_OK;
  CmmqsClient* client = nullptr;
  CmmqsSurface* named = nullptr;    // the object under the request's handle
  CmmqsSurface* surface = nullptr;  // the surface it stands for
};
Target failed(ULONG status) {
  Target t;
  t.status = status;
  return t;
}

// Reads no request itself, so the caller tests its request pointer for null first and passes the
// fields in. A request larger than the minimum is accepted. On failure the returned Target holds
// the status alone, with a null client and null surfaces.
Target lookUp(CmmqsContext* context, ULONG requestSize, ULONG minimum, const CmmqsSurfaceDescription* reply,
              bool needsReply, ULONG clientHandle, ULONG surfaceHandle, CmmqsCallPath path) {
  Target t;
  // The caller has to fill in the reply's size before the call; a missing or shorter reply fails
  // the checks.
  bool replyOk = !needsReply || (reply && reply->size >= sizeof *reply);
  if (ULONG status = ulCmmqsRequestChecks(context, requestSize >= minimum, replyOk, clientHandle, path, &t.client))
    return failed(status);
  t.named = pCmmqsClientSurface(managerOf(context), surfaceHandle, t.client, false);
  if (!t.named) return failed(CMMQS_NO_SURFACE);
  t.surface = t.named;
  // An alias left by a relocation is followed for one step. Callers then work on the surface but
  // report the handle of the named object.
  if (t.named->stateByte & CMMQS_STATE_ALIAS) {
    t.surface = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&managerOf(context)->surfaces, t.named->partnerHandle));
    if (!t.surface) return failed(CMMQS_NO_SURFACE);
  }
  return t;
}

// vCmmqsDescribeSurface writes the surface's own handle, so the caller's handle has to be put in
// afterwards. That is how a caller keeps one handle while the backing behind it changes.
void describeAs(const CmmqsSurface* s, ULONG handle, CmmqsSurfaceDescription* reply, CmmqsCallPath path) {
  vCmmqsDescribeSurface(s, reply, path);
  reply->handle = handle;
}

// Converts a row's bytes to elements, e.g. 1024 bytes at 32 bits give 8192 / 32 = 256. A format
// without a bit count gives 0 instead of a division by zero.
ULONG elementsOf(ULONG pitchBytes, ULONG bitsPerElement) {
  return bitsPerElement ? pitchBytes * 8 / bitsPerElement : 0;
}

// Bases of the engine address table (procedure 130): an engine's first serves the Frame Buffer,
// its second the Invisible Frame Buffer.
ULONGLONG tableBase(const CmmqsEngineAddressTable* table, ULONG poolId, ULONG i) {
  if (!table) return 0;
  if (poolId == CMMQS_POOL_FRAME_BUFFER) return table->addresses[i];
  return poolId == CMMQS_POOL_INVISIBLE_FRAME_BUFFER ? table->secondAddresses[i] : 0;
}

// The surface as up to four engines or linked GPUs see it, by the first rule that applies: the
// engines of a multi-engine server, then the link block of the device that owns the link, then the
// address table in its mode 1; a missing engine or base gives 0.
void describeEngineAddresses(const CmmqsSurface* s, const CmmqsPool* pool, ULONGLONG gpu, ULONGLONG out[4]) {
  // Zeroed first, so each early return below leaves a valid answer.
  for (ULONG i = 0; i < 4; ++i) out[i] = 0;
  const CmmqsDevice* device = s->header.device;
  if (!device || !pool || !gpu) return;
  // Distance of the surface from its pool's start, added to each base. With a pool at 0x10000000,
  // a surface at 0x10200000 and an engine base of 0x80000000, the result is 0x80200000.
  const ULONGLONG offset = gpu - pool->gpuAddress;
  const CmmqsQueueServer* server = device->queueServer;
  // A table that is present but not enabled counts as no table.
  const CmmqsEngineAddressTable* table = server && server->engineAddresses.enable ? &server->engineAddresses : nullptr;
  auto place = [&](ULONG i, ULONGLONG base) { out[i] = base ? base + offset : 0; };
  if (server && (server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES)) {
    // This rule is final even when it yields only zeros; the link block and mode 1 are not tried
    // after it.
    for (ULONG i = 0; i < 4; ++i) place(i, server->engines[i] ? tableBase(table, pool->id, i) : 0);
    return;
  }
  if (const CmmqsLinkBlock* link = pCmmqsLinkBlock(device); link && link->owner == device) {
    // The link's rows serve the Shared GART Cacheable, Shared GART USWC and Frame Buffer pools.
    const LONG row = pool->id == CMMQS_POOL_SHARED_GART_CACHEABLE ? 0
                     : pool->id == CMMQS_POOL_SHARED_GART_USWC    ? 1
                     : pool->id == CMMQS_POOL_FRAME_BUFFER        ? 2
                                                                  : -1;
    // A linked device with another pool keeps its zeros and does not fall through to the address
    // table.
    if (row < 0) return;
    // Entry 0 is filled whatever the count; a count of 1 adds entry 1, a count of 3 fills all
    // four.
    for (ULONG i = 0; i < 4; ++i)
      if (i == 0 || link->count >= i) place(i, link->bases[row][i]);
    return;
  }
  if (table && table->mode == 1)
    for (ULONG i = 0; i < 4; ++i) place(i, tableBase(table, pool->id, i));
}

}  // namespace

// Overwrites the reply from the surface's present state, keeping just the upper bits of byteFlags.
// It checks neither pointer. A surface without a heap has no pool, and the fields derived from the
// pool become 0.
void vCmmqsDescribeSurface(const CmmqsSurface* s, CmmqsSurfaceDescription* d, CmmqsCallPath path) {
  const CmmqsHeap* heap = s->main.heap;
  CmmqsPool* pool = heap ? heap->pool : nullptr;
  bool system = pool && pool->kind == CMMQS_POOL_KIND_SYSTEM;
  d->size = sizeof *d;
  d->flags = s->flags;
  d->handle = s->handle;
  // An escape's caller gets its own mapping only, never the kernel's.
  d->cpuAddress = path == CmmqsCallPath::kernel ? s->cpuAddress : 0;
  d->secondAddress = static_cast<ULONG>(s->secondAddress);
  d->tileMode = s->tileMode;
  d->formatIndex = s->formatIndex;
  d->width = s->record.width;
  d->thirdSize = s->record.thirdSize;
  d->pitch = static_cast<ULONG>(s->pitch);
  d->height = s->record.height;
  // System pools report no GPU address. The 0 carries on into poolOffset and the engine addresses,
  // which both depend on this value and so must be computed after it.
  d->gpuAddress = s->main.block && !system ? ullCmmqsBlockGpuAddress(s->main.block, heap) : 0;
  d->poolOffset = pool && d->gpuAddress ? d->gpuAddress - pool->gpuAddress : 0;
  // Each row is offset, units and bytes, as ulCmmqsAddSurfaceMetadata stored them.
  for (ULONG k = 0; k < 3; ++k) {
    d->metadata[k][0] = s->metadata[k].offset;
    d->metadata[k][1] = s->metadata[k].units;
    d->metadata[k][2] = s->metadata[k].bytes;
  }
  d->bytes = s->size;
  // Bits 2 to 5 of stateByte move down to bits 0 to 3, and bit 3 of extraByte becomes bit 4. A
  // stateByte of 0x14 with an extraByte of 0x08 gives 1 + 4 + 16 = 0x15.
  ULONG bits = (s->stateByte & (1u << 2) ? 1u : 0) | (s->stateByte & (1u << 3) ? 2u : 0) |
               (s->stateByte & (1u << 4) ? 4u : 0) | (s->stateByte & (1u << 5) ? 8u : 0) |
               (s->extraByte & (1u << 3) ? 16u : 0);
  // Bits 5 and up are kept as the caller passed them in.
  d->byteFlags = (d->byteFlags & ~0x1Fu) | bits;
  // This is a kernel address, so an escape's caller reads 0 here.
  d->pool = path == CmmqsCallPath::kernel ? static_cast<ULONG>(reinterpret_cast<uintptr_t>(pool)) : 0;
  d->poolSize = pool ? pool->TotalSize() : 0;
  d->poolBase = pool && !system ? pool->gpuAddress : 0;
  describeEngineAddresses(s, pool, d->gpuAddress, d->engineAddresses);
  d->reported[0] = s->record.reported[0];
  d->reported[1] = s->record.reported[1];
}

// Handle 0 asks for a display surface of the context; another handle goes through lookUp. In both
// cases the CPU address reported is the mapping that belongs to the client.
ULONG ulCmmqsQuerySurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* rq, CmmqsSurfaceDescription* reply,
                            CmmqsCallPath path) {
  if (!rq) return CMMQS_BAD_REQUEST;
  Target t{};
  if (rq->surface == 0) {
    t = lookUp(context, rq->size, sizeof *rq, reply, true, rq->client, 0, path);
    // lookUp runs here for its checks. CMMQS_NO_SURFACE is the result that lets the query go on to
    // the display surface; every other status goes straight back.
    if (t.status != CMMQS_NO_SURFACE) return t.status;
    // One of the flag bits 8, 9 or 11 is enough to choose element 3, so flags of 0x200 give 3 and
    // flags of 0 give 2.
    ULONG element = (rq->flags & ((1u << 8) | (1u << 9) | (1u << 11))) ? 3 : 2;
    t.named = t.surface = pCmmqsDisplaySurface(context, element);
    if (!t.surface) return CMMQS_NO_DISPLAY_SURFACE;
    // The failed lookup returned a Target without its client, which the mapping below needs, so
    // the client is fetched again.
    t.client = pCmmqsLookupClient(context->device->clientTable, rq->client, context, path);
  } else {
    t = lookUp(context, rq->size, sizeof *rq, reply, true, rq->client, rq->surface, path);
    if (t.status) return t.status;
  }
  if (destroying(t.surface)) {
    // The rest of the reply stays as the caller passed it.
    reply->flags = t.surface->flags;
    return CMMQS_SURFACE_DESTROYING;
  }
  describeAs(t.surface, t.named->handle, reply, path);
  // Has to follow describeAs, which writes its own value into cpuAddress.
  reply->cpuAddress = ulCmmqsClientMapping(context, t.client, t.surface, path);
  // Pending is a notice here, not a refusal: the reply is already complete.
  return pending(t.surface) ? CMMQS_RELOCATION_PENDING : CMMQS_OK;
}

// Ends a relocation by clearing the moved mark and describing the surface now behind the handle.
// The alias stays in place, so the caller's handle goes on working through it.
ULONG ulCmmqsCommitSurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* rq, CmmqsSurfaceDescription* reply,
                             CmmqsCallPath path) {
  if (!rq) return CMMQS_BAD_REQUEST;
  Target t = lookUp(context, rq->size, sizeof *rq, reply, true, rq->client, rq->surface, path);
  if (t.status) return t.status;
  // The pending test comes first, so a surface that is both pending and being destroyed is still
  // committed.
  if (!pending(t.surface)) return destroying(t.surface) ? CMMQS_COMMIT_DESTROYING : CMMQS_NOTHING_PENDING;
  t.surface->flags &= ~CMMQS_SURF_MOVED;
  // Relocate marks the alias as well as the surface, so both marks have to go.
  if (t.named != t.surface) t.named->flags &= ~CMMQS_SURF_MOVED;
  describeAs(t.surface, t.named->handle, reply, path);
  return CMMQS_OK;
}

// Puts an alias under the caller's handle, marks the move, then picks a backing by client type and
// fence. Type 3 gets the mark alone and type 5 goes through pCmmqsRelocateForProcess. Others keep
// the surface once the fence has passed, or else get a new one. In options, 2 asks for a locked
// mapping, 4 for retries after retiring deferred blocks, and 8 selects the second timestamp and
// deferral queue.
ULONG ulCmmqsRelocateSurfaceOn(CmmqsContext* context, const CmmqsRelocateRequest* rq, CmmqsSurfaceDescription* reply,
                               CmmqsCallPath path) {
  if (!rq) return CMMQS_BAD_REQUEST;
  Target t = lookUp(context, rq->size, sizeof *rq, reply, true, rq->client, rq->surface, path);
  if (t.status) return t.status;
  if (destroying(t.surface)) return CMMQS_SURFACE_DESTROYING;
  CmmqsSurfaceManager* m = managerOf(context);
  CmmqsSurface* alias = t.named;
  // True on a first relocation. Later ones find the alias already made and reuse it.
  if (alias == t.surface) {
    // A fresh object takes over the caller's handle and stands for the surface.
    alias = pCmmqsTakeSurfaceObject(m);
    if (!alias) return CMMQS_COMMIT_OR_BLOCK_FAILED;
    ULONG callerHandle = t.surface->handle;
    // With the surface at handle 7 and the fresh object at 12, the alias ends up at 7 and the
    // surface at 12. Both table slots must be rewritten to match, or each handle would find the
    // other object.
    std::swap(alias->handle, t.surface->handle);
    m->surfaces.slots[alias->handle] = alias;
    m->surfaces.slots[t.surface->handle] = t.surface;
    alias->stateByte |= CMMQS_STATE_ALIAS;
    alias->flags = t.surface->flags;
    alias->client = t.client;
    CmmqsSurfaceLinks::Append(&t.client->surfaces, alias);
    // The two objects point at each other: lookUp follows the alias's partner to the surface, and
    // the surface's partner records the caller's handle.
    alias->partnerHandle = t.surface->handle;
    t.surface->partnerHandle = callerHandle;
  }
  CmmqsSurface* s = t.surface;
  // Marked before the outcome is known, so a later failure return still leaves the relocation
  // pending.
  s->flags |= CMMQS_SURF_MOVED;
  alias->flags |= CMMQS_SURF_MOVED;
  // With the swap done, the alias holds the handle the caller knows, whichever way this function
  // was entered.
  ULONG callerHandle = alias->handle;
  // Success without a description: the reply is left as it came in.
  if (t.client->type == 3) return CMMQS_OK;
  if (t.client->type == 5) {
    // The other process keeps what it has until a backing is free again; the alias's attach
    // list names every backing it has stood for.
    if (!bCmmqsEnsureAttached(alias, s)) return CMMQS_COMMIT_OR_BLOCK_FAILED;
    ULONG status = CMMQS_OK;
    BYTE locked = 0;
    CmmqsSurface* r = pCmmqsRelocateForProcess(s, m, t.client, context, alias, rq->options, rq->fence, rq->poolClasses,
                                               &status, &locked);
    // A null result need not carry a status, so a general failure stands in for 0.
    if (!r) return status ? status : CMMQS_COMMIT_OR_BLOCK_FAILED;
    // The backing returned may be a different object from s, so it gets its own mark.
    r->flags |= CMMQS_SURF_MOVED;
    describeAs(r, callerHandle, reply, path);
    if (rq->options & 2) reply->cpuAddress = ulCmmqsLockForRelocation(context, t.client, r);
    return CMMQS_OK;
  }
  // Reaching the fence counts as passed: with a fence of 100, a timestamp of 100 keeps the same
  // surface, while 99 leads to a new backing.
  bool passed = llCmmqsEngineTimestamp(context->device, (rq->options & 8) ? 1 : 0) >= rq->fence;
  if (t.client->type != 5 && passed) {
    describeAs(s, callerHandle, reply, path);
    if (rq->options & 2) reply->cpuAddress = ulCmmqsLockForRelocation(context, t.client, s);
    return CMMQS_OK;
  }
  // A new backing from the pool classes in order; the old one waits for the fence.
  CmmqsCreationRecord record = s->record;
  // The creation record is copied before s is released. From the release on, the code works from
  // this copy, the alias and the saved handle, and no longer reads s.
  record.size = s->size;
  // Once the block is queued for the fence, s->main is emptied so the release below does not find
  // memory that is still waiting. If the deferral fails, the block stays with the surface and goes
  // through the release.
  if (!passed && s->main.block && bCmmqsDeferBlock(m, s->main, rq->fence, (rq->options & 8) ? CMMQS_DEFER_SECOND : CMMQS_DEFER_FIRST))
    s->main = CmmqsMemHandle{};
  opsOf(m)->releaseSurface(m, context, s);
  // The alias names no surface until a new backing is found.
  alias->partnerHandle = 0;
  // One pass tries the listed classes in order. With option 4 the passes repeat for as long as a
  // deferred block can be retired, since that may free room.
  do {
    // The list holds up to eight classes and ends early at a 0.
    for (ULONG i = 0; i < 8 && rq->poolClasses[i]; ++i) {
      // Replaces the pool class in the flags and keeps the rest. Just the low four bits of the
      // entry count, so 0x12 asks for class 2.
      record.flags = (record.flags & ~CMMQS_SURF_POOL_CLASS_MASK) | (rq->poolClasses[i] & 0xF);
      ULONG mask = 0, status = 0;
      // A class that yields no pool mask is skipped, and the next one gets its turn.
      if (ulCmmqsPoolMask(context->device, record.flags, static_cast<LONG>(context->displayIndex), &mask)) continue;
      CmmqsSurface* fresh = pCmmqsPlaceSurface(m, t.client, &record, nullptr, mask, &status, true);
      if (!fresh) continue;
      // Keeps the record with the class that worked, so a later relocation starts from it.
      fresh->record = record;
      fresh->flags |= CMMQS_SURF_MOVED;
      // Links the new surface and the alias to each other as on a first relocation, so the
      // caller's handle leads to the new backing.
      fresh->partnerHandle = callerHandle;
      alias->partnerHandle = fresh->handle;
      describeAs(fresh, callerHandle, reply, path);
      if (rq->options & 2) reply->cpuAddress = ulCmmqsLockForRelocation(context, t.client, fresh);
      return CMMQS_OK;
    }
  } while ((rq->options & 4) && bCmmqsRetireDeferred(m, 0x76F));
  // The swap stays: the alias waits, pending, for a later relocation or its release.
  return ulCmmqsNoMemoryStatus(0);
}

// Adds the metadata kinds named in the flags to a surface that is neither moving, being destroyed,
// a view nor held. The reply is written on success alone.
ULONG ulCmmqsUpdateSurfaceOn(CmmqsContext* context, const CmmqsUpdateRequest* rq, CmmqsSurfaceDescription* reply,
                             CmmqsCallPath path) {
  if (!rq) return CMMQS_BAD_REQUEST;
  Target t = lookUp(context, rq->size, sizeof *rq, reply, true, rq->client, rq->surface, path);
  if (t.status) return t.status;
  if (!bCmmqsChipOffersUpdate(context->device->chip)) return CMMQS_UNSUPPORTED;
  CmmqsSurface* s = t.surface;
  if (destroying(s)) return CMMQS_SURFACE_DESTROYING;
  if (pending(s)) return CMMQS_RELOCATION_PENDING;
  if (viewOrHeld(s)) return CMMQS_UNSUPPORTED;
  // With this flag the sizes come from the request; otherwise the row length is derived from the
  // surface's pitch, e.g. 4096 bytes at 32 bits make 1024 elements.
  bool own = (rq->flags & CMMQS_UPDATE_OWN_SIZES) != 0;
  ULONG bpe = own ? ulCmmqsBitsPerElement(rq->format) : s->bitsPerElement;
  ULONG elements = own ? rq->width : elementsOf(static_cast<ULONG>(s->pitch), bpe);
  ULONG rows = own ? rq->height : s->height;
  if (ULONG status = ulCmmqsAddSurfaceMetadata(context->device->memoryManager, s, rq->flags, elements, rows))
    return status;
  describeAs(s, t.named->handle, reply, path);
  return CMMQS_OK;
}

// Works through the requested kinds in table order and stops at the first failure, returning that
// kind's own error. Kinds added before the failure stay on the surface. A rows value of 0 counts
// as one row.
ULONG ulCmmqsAddSurfaceMetadata(CmmqsMemoryManager* mm, CmmqsSurface* s, ULONG flags, ULONG elements, ULONG rows) {
  // Kinds 1, 4 and 2 use slots 0, 2 and 1, so a kind's number does not give its index in the
  // metadata array.
  struct Kind {
    ULONG bit, slot, error;
  } const kinds[] = {{CMMQS_UPDATE_KIND1, 0, CMMQS_META_KIND1_FAILED},
                     {CMMQS_UPDATE_KIND4, 2, CMMQS_META_KIND4_FAILED},
                     {CMMQS_UPDATE_KIND2, 1, CMMQS_META_KIND2_FAILED}};
  for (const Kind& k : kinds) {
    if (!(flags & k.bit)) continue;
    CmmqsSurfaceMetadata& meta = s->metadata[k.slot];
    // A kind that already has a block is not replaced; it has to be dropped first, as evict does.
    if (meta.block.block) return k.error;
    // One byte per element of every row, in whole 32-byte units, from the driver memory.
    ULONG bytes = static_cast<ULONG>(ullCmmqsAlign64(ULONGLONG(elements) * (rows ? rows : 1), 32));
    // A size of 0, which results from 0 elements, is refused with the same error as a failed
    // allocation.
    if (!bytes || !pvCmmqsHeapAlloc(mm, bytes, kMetadataKind, &meta.block)) {
      meta = CmmqsSurfaceMetadata{};
      return k.error;
    }
    meta.offset = static_cast<ULONG>(meta.block.block->offset);
    // Four units for each 32 bytes: 64 elements by 32 rows take 2048 bytes, giving 2048 / 32 * 4 =
    // 256.
    meta.units = bytes / 32 * 4;
    meta.bytes = bytes;
  }
  return CMMQS_OK;
}

ULONG ulCmmqsSurfaceElements(const CmmqsSurface* s) { return elementsOf(static_cast<ULONG>(s->pitch), s->bitsPerElement); }

// Frees the blocks that exist and resets all slots, so calling it again, or on a surface without
// metadata, does no harm and update can add the kinds anew.
void vCmmqsDropSurfaceMetadata(CmmqsSurface* s) {
  for (CmmqsSurfaceMetadata& meta : s->metadata) {
    if (meta.block.block) vCmmqsHeapFree(&meta.block);
    meta = CmmqsSurfaceMetadata{};
  }
}

// Gives up the surface's metadata but not its main backing. Success is returned even when there
// was no metadata to free.
ULONG ulCmmqsEvictSurfaceOn(CmmqsContext* context, const CmmqsSurfaceRequest* rq, CmmqsCallPath path) {
  if (!rq) return CMMQS_BAD_REQUEST;
  Target t = lookUp(context, rq->size, sizeof *rq, nullptr, false, rq->client, rq->surface, path);
  if (t.status) return t.status;
  CmmqsSurface* s = t.surface;
  if (destroying(s)) return CMMQS_SURFACE_DESTROYING;
  if (pending(s)) return CMMQS_RELOCATION_PENDING;
  if (viewOrHeld(s)) return CMMQS_UNSUPPORTED;
  vCmmqsDropSurfaceMetadata(s);
  return CMMQS_OK;
}

namespace {

// Set and clear layout name no client: the surface is any of the device's.
CmmqsSurface* layoutSurface(CmmqsContext* context, const CmmqsLayoutRequest* rq, ULONG* status) {
  *status = CMMQS_OK;
  // The comma expression stores the status and yields the null result, so callers test the pointer
  // and then return the status.
  if (!rq || rq->size < sizeof *rq) return *status = CMMQS_BAD_REQUEST, nullptr;
  // These requests do not pass through lookUp, so the context is checked here before managerOf
  // dereferences it.
  if (!context || !context->device || !context->device->surfaceManager) return *status = CMMQS_NO_CONTEXT, nullptr;
  CmmqsSurfaceManager* m = managerOf(context);
  // The handle is held below the table's slot count before it is used for a lookup.
  auto* s = rq->surface < CMMQS_HSURF_SLOTS ? static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, rq->surface))
                                            : nullptr;
  if (s && (s->stateByte & CMMQS_STATE_ALIAS))
    s = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&m->surfaces, s->partnerHandle));
  // Covers both an unknown handle and an alias whose surface is gone.
  if (!s) return *status = CMMQS_NO_SURFACE, nullptr;
  if (destroying(s)) return *status = CMMQS_SURFACE_DESTROYING, nullptr;
  if (pending(s)) return *status = CMMQS_RELOCATION_PENDING, nullptr;
  // A view or held surface is accepted if it shares a display or layout, because setting its
  // layout then takes no register slot of its own.
  if (viewOrHeld(s) && !sharesDisplayOrLayout(s)) return *status = CMMQS_UNSUPPORTED, nullptr;
  return s;
}

// Flag 4 picks the second mask, otherwise the first. Set and clear both choose by their own
// request's flags, so the two requests must agree for a slot to be given back to the mask it came
// from.
ULONG* layoutMask(CmmqsDevice* device, ULONG flags) {
  CmmqsLayoutSlotMasks* masks = device->layoutSlotMasks;
  return masks ? &masks->masks[(flags & 4) ? 1 : 0] : nullptr;
}

// A mapping-class-7 surface lies beside the display's surface, which takes its tile mode.
void passTileModeToDisplaySurface(CmmqsContext* context, const CmmqsSurface* s, ULONG tile) {
  if (((s->flags & CMMQS_SURF_MAPPING_MASK) >> CMMQS_SURF_MAPPING_SHIFT) != 7) return;
  CmmqsHandleTable* surfaces = &managerOf(context)->surfaces;
  auto* display = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(surfaces, context->values[2]));
  if (display && (display->stateByte & CMMQS_STATE_ALIAS))
    display = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(surfaces, display->partnerHandle));
  if (display) display->tileMode = tile;
}

ULONG setLayout(CmmqsContext* context, const CmmqsLayoutRequest* rq, CmmqsSurface** laid, ULONG* tileLaid);

}  // namespace

// Passes the tile mode on after setLayout reports a surface. Tile mode 1 succeeds without
// reporting one, which leaves the display's surface unchanged.
ULONG ulCmmqsSetSurfaceLayoutOn(CmmqsContext* context, const CmmqsLayoutRequest* rq, CmmqsCallPath) {
  CmmqsSurface* s = nullptr;
  ULONG tile = 1;
  ULONG status = setLayout(context, rq, &s, &tile);
  if (status == CMMQS_OK && s) passTileModeToDisplaySurface(context, s, tile);
  return status;
}

namespace {

// Programs the layout; *laid names the request's surface once a tiled layout is set for it.
ULONG setLayout(CmmqsContext* context, const CmmqsLayoutRequest* rq, CmmqsSurface** laid, ULONG* tileLaid) {
  ULONG status;
  CmmqsSurface* s = layoutSurface(context, rq, &status);
  if (!s) return status;
  if ((s->flags & CMMQS_SURF_POOL_CLASS_MASK) == 6) return CMMQS_UNSUPPORTED;
  CmmqsDevice* device = context->device;
  // A 0 in the request means the surface's own value, here and for the format and pitch below.
  ULONG tile = rq->tileMode ? rq->tileMode : s->tileMode;
  ULONG format = rq->formatIndex ? rq->formatIndex : s->formatIndex;
  if ((status = ulCmmqsChipCheckLayout(device->chip, tile, format))) return status;
  ULONG pitch = rq->pitch ? rq->pitch : static_cast<ULONG>(s->pitch);
  if (!rq->pitchElements) {
    // A format without a bits-per-element entry gives no pitch in elements.
    ULONG bpe = ulCmmqsBitsPerElement(format);
    if (!bpe) return CMMQS_BAD_REQUEST;
    (void)elementsOf(pitch, bpe);
  }
  // Tile mode 1 ends here: no slot is taken, no use is counted and no surface is reported.
  if (tile == 1) return CMMQS_OK;
  // The layout belongs to the surface named by handleHint. That one receives the tile mode, while
  // the use is counted on s and the chip is not programmed.
  if (sharesDisplayOrLayout(s)) {
    auto* with = static_cast<CmmqsSurface*>(pvCmmqsHandleLookup(&managerOf(context)->surfaces, s->record.handleHint));
    if (!with || with == s) return CMMQS_NO_SURFACE;
    with->tileMode = tile;
    if (s->layoutUses < kMaxLayoutUses) s->layoutUses++;
    *laid = s;
    *tileLaid = tile;
    return CMMQS_OK;
  }
  if ((s->flags & CMMQS_SURF_POOL_CLASS_MASK) != 1) return CMMQS_LAYOUT_NOT_CLASS1;
  // A shared layout that is already set gains one more use, provided the tile mode is the same. An
  // unshared one goes on and takes a further slot.
  if ((s->flags & CMMQS_SURF_LAYOUT) && !(s->flags & CMMQS_SURF_LAYOUT_UNSHARED)) {
    if (s->tileMode != tile) return CMMQS_LAYOUT_DIFFERS;
    if (s->layoutUses < kMaxLayoutUses) s->layoutUses++;
    *laid = s;
    *tileLaid = tile;
    return CMMQS_OK;
  }
  ULONG* mask = layoutMask(device, rq->flags);
  if (!mask) return CMMQS_LAYOUT_NOT_CLASS1;
  // Takes the lowest free slot: a mask of 0x3 gives slot 2. When all are taken, the status is the
  // same as for a surface of the wrong class.
  ULONG slot = 0;
  while (slot < kLayoutSlots && (*mask & (1u << slot))) ++slot;
  if (slot == kLayoutSlots) return CMMQS_LAYOUT_NOT_CLASS1;
  ULONGLONG gpu = rq->gpuAddress ? rq->gpuAddress
                                 : (s->main.block ? ullCmmqsBlockGpuAddress(s->main.block, s->main.heap) : 0);
  // The slot is marked used after the chip accepts it, so a refusal leaves the mask and the
  // surface unchanged.
  if ((status = ulCmmqsChipProgramLayoutSlot(device->chip, slot, tile, gpu, pitch))) return status;
  *mask |= 1u << slot;
  // Added with OR because an unshared surface can hold several slots, all of which clear has to
  // find.
  s->layoutSlots |= 1u << slot;
  // Flag 1 reserves the slot in the second mask as well, so a later set with flag 4 skips it.
  if ((rq->flags & 1) && device->layoutSlotMasks) device->layoutSlotMasks->masks[1] |= 1u << slot;
  s->layoutUses = 1;
  // Makes the next set on a shared layout take the counting branch above.
  s->flags |= CMMQS_SURF_LAYOUT;
  s->tileMode = tile;
  *laid = s;
  *tileLaid = tile;
  return CMMQS_OK;
}

}  // namespace

// Undoes one set. After two sets of a shared layout the first clear lowers the count to 1 and
// returns CMMQS_NOTHING_PRODUCED; the second reaches 0 and resets the slots.
ULONG ulCmmqsClearSurfaceLayoutOn(CmmqsContext* context, const CmmqsLayoutRequest* rq, CmmqsCallPath) {
  ULONG status;
  CmmqsSurface* s = layoutSurface(context, rq, &status);
  if (!s) return status;
  if (sharesDisplayOrLayout(s)) {
    // Sharing surfaces hold no slots, so counting down is all there is to undo; a count of 0 stays
    // at 0.
    if (s->layoutUses) s->layoutUses--;
    return s->layoutUses ? CMMQS_NOTHING_PRODUCED : CMMQS_OK;
  }
  // An unshared layout is given up at once, whatever its count.
  if (s->flags & CMMQS_SURF_LAYOUT_UNSHARED) s->layoutUses = 0;
  else if (s->layoutUses) s->layoutUses--;
  if (s->layoutUses) return CMMQS_NOTHING_PRODUCED;
  ULONG* mask = layoutMask(context->device, rq->flags);
  // Resets each slot recorded on the surface. The chip is reset even when the device has no slot
  // masks.
  for (ULONG slot = 0; slot < kLayoutSlots; ++slot) {
    if (!(s->layoutSlots & (1u << slot))) continue;
    if (mask) *mask &= ~(1u << slot);
    vCmmqsChipResetLayoutSlot(context->device->chip, slot);
  }
  s->layoutSlots = 0;
  s->flags &= ~CMMQS_SURF_LAYOUT;
  return CMMQS_OK;
}

// Unlike the surface operations, this one demands exact sizes for request and reply, so a larger
// structure is refused as well.
ULONG ulCmmqsQueryMemoryStatisticsOn(CmmqsContext* context, const CmmqsStatisticsRequest* rq,
                                     CmmqsStatisticsReply* reply, CmmqsCallPath path) {
  if (!rq) return CMMQS_STATS_NO_REQUEST;
  if (rq->size != sizeof *rq) return CMMQS_STATS_BAD_SIZE;
  if (!reply || reply->size != sizeof *reply) return CMMQS_BAD_REPLY;
  if (!context || !context->device) return CMMQS_NO_CONTEXT;
  CmmqsDevice* device = context->device;
  ULONG need = 0;
  // Lists the subfunctions that write to the caller's buffer. The others leave need at 0 and may
  // come without a buffer.
  switch (rq->subfunction) {
    case 0: case 3: case 4: case 17: need = CMMQS_STATS_REPORT_LIMIT; break;
    case 15: need = CMMQS_STATS_COUNTER_RECORD; break;
  }
  // The writers trust their buffer: from an escape it must be the caller's own writable memory.
  if (need && (!rq->buffer || (path == CmmqsCallPath::escape && !EngProbeUserWrite(rq->buffer, need))))
    return CMMQS_BAD_REQUEST;
  CmmqsQueueServer* server = device->queueServer;
  const CmmqsMiniportTable& mp = device->miniport.table;
  switch (rq->subfunction) {
    case 0: ulCmmqsWriteMemoryReport(device->memoryManager, rq->buffer, CMMQS_STATS_REPORT_LIMIT); break;
    case 3:
      ulCmmqsWriteHeapListing(device->memoryManager, rq->buffer, rq->parameter28, CMMQS_STATS_REPORT_LIMIT);
      break;
    case 4: ulCmmqsWriteVersionRecord(CMMQS_STATS_REPORT_LIMIT, rq->buffer, rq->parameter36); break;
    case 17: ulCmmqsWriteChunkListing(device->memoryManager, rq->buffer, CMMQS_STATS_REPORT_LIMIT); break;
    case 10: reply->word8 = 0; break;
    case 11:
      vCmmqsChipResetCounters(device->chip);
      reply->word16 = 0;
      break;
    case 15: {
      auto* record = static_cast<ULONG*>(rq->buffer);
      record[0] = 16;
      record[5] = 112;
      // The driver's callback is optional and receives the record from word 1 on.
      if (mp.perfStart) mp.perfStart(mp.context, record + 1);
      LONGLONG frequency = 0;
      EngQueryPerformanceFrequency(&frequency);
      // The frequency is kept in the server and not put in the record. The counters are copied to
      // byte 24, which is word 6, just after the 112 in word 5.
      if (server) {
        server->counterFrequency = frequency;
        std::memcpy(reinterpret_cast<BYTE*>(record) + 24, server->counters, sizeof server->counters);
      }
      break;
    }
    case 16:
      if (mp.perfStop) mp.perfStop(mp.context);
      if (server) {
        std::memset(server->counters, 0, sizeof server->counters);
        // Set after the clearing, which would otherwise wipe it: entry 27 restarts at all ones and
        // the rest at 0.
        server->counters[27] = 0xFFFFFFFFu;
      }
      break;
    // An unknown subfunction returns CMMQS_OK and leaves the reply untouched.
    default: break;
  }
  return CMMQS_OK;
}
