// Procedures 103-106, 125 and 95 (client items) and 89 and 108 (the link block).
#include "cmmqs_client_items.h"

#include <cstring>

#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

// One row per request format code: the format asked of the surface allocation, then the two words
// copied into the record as itemValue1 and itemValue2.
struct FormatRow {
  LONG allocationFormat;
  LONG value1;
  ULONG value2;
};
// Indexed by the format code without a further check, so a code must be 0 to 5 before it gets
// here.
constexpr FormatRow kFormats[6] = {
    {-1, -1, 0xFFFFFFFF}, {2, 2, 0x2400}, {4, 4, 0x1000}, {-1, -1, 0xFFFFFFFF}, {6, 6, 0x1800}, {7, 46, 0x1400},
};

bool bit(ULONG w, unsigned n) { return (w >> n) & 1u; }

// Reads the handle table directly, with no check of the calling process. A null context or a
// device without a client table gives null, which callers handle like an unknown handle.
CmmqsClient* clientOf(CmmqsContext* context, ULONG handle) {
  CmmqsDevice* device = context ? context->device : nullptr;
  if (!device || !device->clientTable) return nullptr;
  return static_cast<CmmqsClient*>(pvCmmqsHandleLookup(&device->clientTable->clients, handle));
}

// The new item is already on the client's list when this returns, so a caller that fails later
// must take it off again with removeItem.
CmmqsClientItem* createItem(CmmqsClient* client) {
  CmmqsDevice* device = client->header.device;
  auto* item = pCmmqsNewObject<CmmqsClientItem>(device, device->memoryManager, CMMQS_KIND_CLIENT_ITEM, nullptr);
  if (!item) return nullptr;
  item->record.size = CMMQS_ITEM_RECORD_SIZE;
  CmmqsItemLinks::Append(&client->items, item);
  return item;
}

// Compares addresses only and never reads through the pointer, so a value that matches none of
// this client's records simply gives null.
CmmqsClientItem* itemOfRecord(CmmqsClient* client, const void* record) {
  for (void* e = client->items.first; e; e = CmmqsItemLinks::next(e)) {
    auto* item = static_cast<CmmqsClientItem*>(e);
    if (&item->record == record) return item;
  }
  return nullptr;
}

void removeItem(CmmqsContext* context, CmmqsClient* client, CmmqsClientItem* item) {
  CmmqsItemRecord& r = item->record;
  // Either bit of the mask (10 or 16) keeps the surface alive. Items from ulCmmqsCreateClientItem
  // carry both, because their surface came from the caller; for procedure 103 the bits come from
  // the request's caps.
  if (r.surface && !(r.flags & CMMQS_ITEM_RELEASING)) {
    CmmqsSurfaceRequest rq{};
    rq.size = sizeof rq;
    rq.client = client->handle;
    rq.surface = r.surface;
    ulCmmqsFreeSurfaceOn(context, &rq, CmmqsCallPath::kernel);
  }
  CmmqsItemLinks::Unlink(&client->items, item);
  vCmmqsDeleteObject(item);
}

// A pool of total size zero counts as missing, as does every pool when the device has no memory
// manager.
bool poolExists(CmmqsDevice* device, ULONG id) {
  CmmqsPool* pool = device->memoryManager ? pCmmqsPoolFromId(device->memoryManager, id) : nullptr;
  return pool && pool->TotalSize();
}

// The capability bits of procedure 103 as allocation flags and options.
void translateCaps(CmmqsDevice* device, ULONG c, CmmqsAllocSurfaceRequest* rq) {
  ULONG flags = 0, options = 0;
  if (bit(c, 14)) flags |= 1u << 16;
  if (bit(c, 19)) flags |= 7u << CMMQS_SURF_MAPPING_SHIFT;
  // Capability 8 prefers the AGP or USWC pools and falls back to the other two; with none present
  // no flag is added. Bits 16 and 24 are looked at only when bit 8 is clear.
  if (bit(c, 8)) {
    if (poolExists(device, CMMQS_POOL_AGP) || poolExists(device, CMMQS_POOL_GART_USWC))
      flags |= 7;
    else if (poolExists(device, CMMQS_POOL_PCI_GART) || poolExists(device, CMMQS_POOL_GART_CACHEABLE))
      flags |= 8;
  } else if ((bit(c, 16) && !bit(c, 11)) || bit(c, 24)) {
    flags |= 1u << 23;
  }
  ULONG type = 0x100;
  // The first match wins, so the order is a priority: with bits 28 and 12 both set, the type is
  // 0x500 and bit 12 adds no option of its own.
  if (bit(c, 28)) type = 0x500, options |= 1u << 2;
  else if (bit(c, 11)) type = 0x500;
  else if (bit(c, 12)) type = 0xB00, options |= 1u << 5;
  else if (bit(c, 17)) type = 0xB00;
  else if (bit(c, 26)) type = 0x200;
  else if (bit(c, 4)) type = 0x2000;
  // Bit 29 counts only beside bit 28 or 12. Caps 0x30000000 (bits 28 and 29) give type 0x500 and
  // options 0xC.
  if ((bit(c, 28) || bit(c, 12)) && bit(c, 29)) options |= 1u << 3;
  if (bit(c, 3)) options |= 1u << 4;
  rq->flags = flags | type;
  rq->options = options;
}

void fillFromDescription(CmmqsItemRecord* r, const CmmqsSurfaceDescription& d, ULONG code) {
  r->surface = d.handle;
  r->secondAddress = d.secondAddress;
  r->bytes = d.height * d.pitch;
  // Whole bytes per element, rounded down: width 1000 with pitch 4096 gives 4, hence 1024 elements
  // per row. A zero result, as for width 0, makes the next line store the pitch itself and avoids
  // a division by zero.
  ULONG elementBytes = d.width ? d.pitch / d.width : 0;
  r->pitchElements = elementBytes ? d.pitch / elementBytes : d.pitch;
  r->chipPitch = d.pitch;
  r->formatCode = code;
  r->width = d.width;
  r->thirdSize = d.thirdSize;
  r->itemValue1 = static_cast<ULONG>(kFormats[code].value1);
  r->gpuAddress = d.gpuAddress;
  r->poolOffset = d.poolOffset;
  r->tileMode = d.tileMode;
  r->itemValue2 = kFormats[code].value2;
  r->pitch = d.pitch;
  r->tileMode2 = d.tileMode;
  r->chipTileValue = d.tileMode;
}

}  // namespace

// Deletes the records only; unlike removeItem it frees no surface. It takes the head anew each
// time because the item just visited is gone.
void vCmmqsDestroyClientItems(CmmqsClient* client) {
  while (client->items.first) {
    auto* item = static_cast<CmmqsClientItem*>(client->items.first);
    CmmqsItemLinks::Unlink(&client->items, item);
    vCmmqsDeleteObject(item);
  }
}

ULONG CMMQS_PROC ulCmmqsProc103(CmmqsContext* context, CmmqsItemRequest* request, ULONG* reply) {
  if (!request || request->size < sizeof *request || !reply) return CMMQS_BAD_REQUEST;
  // Cleared before the remaining checks, so each later failure leaves the caller a null record
  // address.
  reply[1] = 0;
  CmmqsClient* client = clientOf(context, request->client);
  if (!client) return CMMQS_NO_CLIENT;
  ULONG code = request->formatCode;
  if (code > 5) return CMMQS_BAD_REQUEST;
  CmmqsAllocSurfaceRequest rq{};
  rq.size = sizeof rq;
  rq.client = request->client;
  rq.width = request->width;
  rq.height = request->height;
  rq.format = static_cast<ULONG>(kFormats[code].allocationFormat);
  translateCaps(context->device, request->caps, &rq);
  // Changes only the caller's request; the local code stays 5 and still selects the last table row
  // for the record.
  if (code == 5) request->formatCode = 4;
  // The item is made before the surface, so running out of memory here leaves no surface to undo.
  CmmqsClientItem* item = createItem(client);
  if (!item) return CMMQS_NOTHING_PRODUCED;
  CmmqsSurfaceDescription d{};
  d.size = sizeof d;
  if (ULONG status = ulCmmqsAllocSurfaceOn(context, &rq, &d, CmmqsCallPath::kernel)) {
    removeItem(context, client, item);
    return status;
  }
  // The format actually allocated decides: a request with code 4 that comes back with format index
  // 7 is recorded as code 5, with values 46 and 0x1400.
  if (d.formatIndex == 7) code = 5;
  item->record.flags = request->caps;
  fillFromDescription(&item->record, d, code);
  reply[0] = 8;
  // This address is also the item's name for later calls: procedure 125 takes it to remove the
  // item.
  reply[1] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&item->record));
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsFindClientItem(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  if (!request || !reply) return CMMQS_BAD_REQUEST;
  reply[0] = 20;
  reply[2] = 0;
  CmmqsClient* client = clientOf(context, request[1]);
  if (!client) return CMMQS_ITEM_NOT_FOUND;
  for (void* e = client->items.first; e; e = CmmqsItemLinks::next(e)) {
    auto* item = static_cast<CmmqsClientItem*>(e);
    // The first match in list order wins, and any one excluded bit rules an item out. Bit 16 is
    // among them, so items keep out of this search while they carry the flags
    // ulCmmqsCreateClientItem gives them.
    if ((item->record.flags & CMMQS_ITEM_ACTIVE) && !(item->record.flags & CMMQS_ITEM_EXCLUDED)) {
      reply[2] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&item->record));
      return CMMQS_OK;
    }
  }
  return CMMQS_ITEM_NOT_FOUND;
}

// Records a surface the caller already has, copying its description from the source record;
// nothing is allocated but the item.
ULONG CMMQS_PROC ulCmmqsCreateClientItem(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  if (!request || !reply) return CMMQS_BAD_REQUEST;
  reply[1] = 0;
  // An empty client slot changes nothing.
  CmmqsClient* client = clientOf(context, request[1]);
  if (!client) return CMMQS_NO_CLIENT;
  const auto* source = reinterpret_cast<const CmmqsItemSource*>(static_cast<ULONG_PTR>(request[6]));
  if (!source) return CMMQS_BAD_REQUEST;
  CmmqsClientItem* item = createItem(client);
  if (!item) return CMMQS_NOTHING_PRODUCED;
  CmmqsItemRecord& r = item->record;
  // Kind and flag bits by the low three mode bits. Rows 6 and 7 repeat 4 and 5, so bit 1 makes no
  // difference once bit 2 is set.
  static const ULONG kKinds[8][2] = {{1, 0},          {2, 0x2000000},  {3, 0x40000000}, {4, 0x42000000},
                                     {7, 0xC0000000}, {8, 0xC2000000}, {7, 0xC0000000}, {8, 0xC2000000}};
  ULONG m = source->mode;
  // Mode 0x25 picks row 5: kind 8 and flags 0xC2010400, to which bit 5 without bit 6 adds 0x200. A
  // kind given through bit 3 replaces the kind but not the row's flags.
  r.flags = CMMQS_ITEM_RELEASING | kKinds[m & 7][1];
  r.kind = bit(m, 3) ? source->kind : kKinds[m & 7][0];
  if (bit(m, 5) && !bit(m, 6)) r.flags |= CMMQS_ITEM_REFRESHED_MODE3;
  r.surface = source->surface;
  r.width = source->width;
  r.thirdSize = source->thirdSize;
  r.pitch = r.chipPitch = source->pitch;
  r.bytes = source->height * source->pitch;
  r.formatCode = source->formatCode;
  r.gpuAddress = source->gpuAddress;
  r.poolOffset = source->poolOffset;
  r.tileMode = r.tileMode2 = r.chipTileValue = source->tileMode;
  if (bit(m, 13)) {
    std::memcpy(r.layout, source->layout, sizeof r.layout);
    r.flags |= CMMQS_ITEM_LAYOUT;
  }
  reply[0] = 8;
  reply[1] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&r));
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsProc125(CmmqsContext* context, const ULONG* request) {
  if (!request || !request[2]) return CMMQS_NO_SURFACE;
  CmmqsClient* client = clientOf(context, request[1]);
  if (!client) return CMMQS_NO_CLIENT;
  const void* record = reinterpret_cast<const void*>(static_cast<ULONG_PTR>(request[2]));
  // A record that is not on this client's list is ignored and still reported as success.
  if (CmmqsClientItem* item = itemOfRecord(client, record)) removeItem(context, client, item);
  return CMMQS_OK;
}

ULONG CMMQS_PROC ulCmmqsProc95(CmmqsContext* context, const ULONG* request) {
  if (!request) return CMMQS_BAD_REQUEST;
  CmmqsClient* client = clientOf(context, request[1]);
  if (!client) return CMMQS_NO_CLIENT;
  for (void* e = client->items.first; e; e = CmmqsItemLinks::next(e)) {
    CmmqsItemRecord& r = static_cast<CmmqsClientItem*>(e)->record;
    // No early exit, since several records may name the same surface. The mask accepts bit 22
    // (pending) or bit 10.
    if (r.surface != request[2] || !(r.flags & 0x400400)) continue;
    // The flush is queued only when the pitch matches, while the pending mark is cleared either
    // way.
    if (r.chipPitch == request[3]) vCmmqsQueueServerFlush(context->device->queueServer);
    r.flags &= ~CMMQS_ITEM_PENDING;
  }
  return CMMQS_OK;
}

namespace {

// Nine linked GPUs at most: the address arrays have nine entries.
bool linkArgumentsValid(ULONG count, ULONG index, ULONG entry) {
  // The count may be 9, but index and entry start at zero and stop at 8; the callers use them to
  // compute offsets into the record.
  return count <= CMMQS_LINK_MAX_GPUS && index < CMMQS_LINK_MAX_GPUS && entry < CMMQS_LINK_MAX_GPUS;
}

CmmqsLinkBlock* linkBlockOf(CmmqsDevice* device) { return reinterpret_cast<CmmqsLinkBlock*>(device->linkBlock); }

// Both layouts: a count of 0 clears the block; otherwise the block to fill, its common words set,
// or null when the arguments name no place in the record.
CmmqsLinkBlock* beginLink(CmmqsDevice* device, ULONG count, ULONG index, const void* record, ULONG entry) {
  if (!device) return nullptr;
  CmmqsLinkBlock* link = linkBlockOf(device);
  // Tested before the record, so unlinking works with a null record. Arguments refused further
  // down leave an existing link as it was.
  if (count == 0) {
    std::memset(link, 0, sizeof *link);
    return nullptr;
  }
  if (!record || !linkArgumentsValid(count, index, entry)) return nullptr;
  link->count = count;
  link->linked = 1;
  link->index = index;
  return link;
}

}  // namespace

const CmmqsLinkBlock* pCmmqsLinkBlock(const CmmqsDevice* device) {
  const auto* link = device ? reinterpret_cast<const CmmqsLinkBlock*>(device->linkBlock) : nullptr;
  return link && link->linked ? link : nullptr;
}

ULONG CMMQS_PROC ulCmmqsSetKessaLink(CmmqsDevice* device, ULONG count, ULONG index, const ULONG* record) {
  // The entry in record[1] is range-checked by beginLink before it is used to find the owner:
  // entry 1 reads word 153.
  CmmqsLinkBlock* link = beginLink(device, count, index, record, record ? record[1] : 0);
  if (!link) return 0;
  link->owner = reinterpret_cast<CmmqsDevice*>(static_cast<ULONG_PTR>(record[82 * record[1] + 71]));
  for (ULONG i = 0; i < 9; ++i) {
    link->bases[0][i] = record[1571 + i];
    link->bases[1][i] = record[1580 + i];
    // Takes one column of a nine-by-nine table: index 2 reads words 1591, 1600 and so on up to
    // 1663.
    link->bases[2][i] = record[1589 + index + 9 * i];
  }
  link->values[0] = record[1680];
  link->values[1] = record[1681];
  return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(link->owner));
}

ULONG CMMQS_PROC ulCmmqsSetKessaLink_WA(CmmqsDevice* device, ULONG count, ULONG index, const BYTE* record) {
  ULONG entry = 0;
  if (record) std::memcpy(&entry, record + 4, 4);
  CmmqsLinkBlock* link = beginLink(device, count, index, record, entry);
  if (!link) return 0;
  // Copied bytewise because some of these 64-bit fields, such as the one at 6988, are not on an
  // 8-byte boundary.
  auto at64 = [&](ULONG offset) {
    ULONGLONG v;
    std::memcpy(&v, record + offset, 8);
    return v;
  };
  ULONG owner;
  // Owner entries are 320 bytes apart, so entry 1 is read at 1136. The owner is a 32-bit value
  // even in this layout.
  std::memcpy(&owner, record + 816 + 320 * entry, 4);
  link->owner = reinterpret_cast<CmmqsDevice*>(static_cast<ULONG_PTR>(owner));
  for (ULONG i = 0; i < 9; ++i) {
    link->bases[0][i] = at64(8 + 8 * i);
    link->bases[1][i] = at64(80 + 8 * i);
    // The same column selection in bytes: index 2 starts at 168 and moves on 72 bytes for each
    // GPU.
    link->bases[2][i] = at64(152 + 8 * (index + 9 * i));
  }
  link->values[0] = at64(6988);
  link->values[1] = at64(6996);
  return owner;
}
