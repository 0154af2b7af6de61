/*
 * Starts, restarts and stops the surface manager from a request of 32-bit words read by byte
 * offset. A first start programs the engines, binds a context, reserves the primary and the
 * requested blocks, sets up the queue server and then measures what is in use; a restart only
 * binds again, evicts and reprograms the engines. The reservations are kept in the manager, where
 * the start reply reads them. Noted regions are cut around the primary before they are reserved,
 * so that step depends on the primary being placed first.
 */
#include "cmmqs_surface_start.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_events.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_ops.h"

namespace {

constexpr ULONG kPrimaryType = 0x401;
constexpr ULONG kBlockType = 0x600;
constexpr ULONG kProbeType = 0x601;
// A part bit is ORed with kBlockType or kProbeType into one type argument; the bits do not
// overlap, so both can be read back from it.
constexpr ULONG kPartOne = 0x10000;
constexpr ULONG kPartTwo = 0x20000;
constexpr ULONG kPrimaryKind = 0x82;
constexpr ULONG kBlockKind = 0x85;

// The offset is in bytes and must be a multiple of 4: offset 52 reads request[13].
ULONG word(const ULONG* request, ULONG offset) { return request[offset / 4]; }

// Kind code in bits 0-9, byte 3 the given value; the class bits stay.
void markBlock(CmmqsSurface* s, ULONG kind, ULONG byte3) {
  ULONG& usage = s->main.block->usage;
  // The mask keeps bits 10-23. Usage 0x12345678 with kind 0x85 and byte3 3 becomes 0x03345485.
  usage = (usage & 0x00FFFC00u) | kind | byte3 << 24;
}

void chooseCopyRoutine(const ULONG* request) { vCmmqsSelectBlockCopy(word(request, CMMQS_START_CAPABILITIES)); }

CmmqsContext* contextOf(const ULONG* request) {
  // The request carries the pointer as one 32-bit word. A zero word gives null, which
  // bCmmqsFirstStart refuses.
  return reinterpret_cast<CmmqsContext*>(static_cast<ULONG_PTR>(word(request, CMMQS_START_CONTEXT)));
}

// Binds the request's context: its display number and the two words; the manager's own client
// for that display.
bool bindContext(CmmqsSurfaceManager* m, CmmqsContext* context, const ULONG* request) {
  context->displayIndex = word(request, CMMQS_START_DISPLAY);
  context->values[0] = word(request, CMMQS_START_CONTEXT_WORD48);
  context->values[CMMQS_CTX_GRAPHICS_DEVICE] = word(request, CMMQS_START_CONTEXT_WORD52);
  // An existing own client is reused, so a later bind with another display number does not create
  // a second one.
  if (!m->ownClient) m->ownClient = pCmmqsCreateOwnClient(m->header.device, context->displayIndex);
  return m->ownClient != nullptr;
}

CmmqsPool* frameBuffer(CmmqsSurfaceManager* m) {
  CmmqsMemoryManager* mm = m->header.device->memoryManager;
  return mm ? pCmmqsPoolFromId(mm, CMMQS_POOL_FRAME_BUFFER) : nullptr;
}

ULONGLONG gpuAddressOf(const CmmqsSurface* s) { return ullCmmqsBlockGpuAddress(s->main.block, s->main.heap); }

// Each request entry in order; the first that fails ends the list and the start.
bool reserveRequestedBlocks(CmmqsSurfaceManager* m, CmmqsContext* context, const ULONG* request) {
  CmmqsChip* chip = m->header.device->chip;
  // Without a chip, or with this capability at zero, the blocks go to part one.
  ULONG part = chip && chip->config.caps[5] ? kPartTwo : kPartOne;
  for (ULONG n = 0; n < CMMQS_START_BLOCK_COUNT; ++n) {
    const ULONG* e = request + (CMMQS_START_BLOCKS + 16 * n) / 4;
    // Cleared before the size test, so a skipped or failed entry leaves no pointer from an earlier
    // start.
    m->reservedBlocks[n] = nullptr;
    if (e[0] == 0) continue;
    ULONG flags = e[3];
    CmmqsSurface* s = pCmmqsReserveRange(m, context, flags | kBlockType | part, e[0], e[2], nullptr);
    if (!s) {
      ULONG poolClass = flags & CMMQS_SURF_POOL_CLASS_MASK;
      // One second try in another pool class: 2 and 7 go to 8, 3 and 8 go to 7, and other classes
      // get none. The retry passes only the new class, so the entry's other flag bits are dropped.
      ULONG retry = poolClass == 2 || poolClass == 7 ? 8 : poolClass == 3 || poolClass == 8 ? 7 : 0;
      if (retry) s = pCmmqsReserveRange(m, context, retry | kBlockType | part, e[0], e[2], nullptr);
    }
    if (!s) return false;
    // Byte 3 holds the entry number counted from 1: entry 0 is marked 1. Skipped entries still use
    // up their number.
    markBlock(s, kBlockKind, n + 1);
    m->reservedBlocks[n] = s;
  }
  return true;
}

bool startQueueServer(CmmqsDevice* device, const ULONG* request) {
  CmmqsQueueServer* server = device->queueServer;
  if (!bCmmqsQueueServerSetUpCommandHeap(server, device->settings.QSindirectBufferSizeBytes)) return false;
  // The destination's size sets the length, so the request must hold that many bytes from
  // CMMQS_START_SUBMISSION on.
  std::memcpy(server->submissionState, request + CMMQS_START_SUBMISSION / 4, sizeof server->submissionState);
  if (device->chip) ulCmmqsChipCall(device->chip, kChipCheckRingPlacement);
  return true;
}

ULONG eventPoolClass(ULONG availability) {
  // The order of the tests is the order of preference when several bits are set: 0x208 has bits 9
  // and 3 and gives 8, while 0x09 gives 2. A result of 0 makes the caller skip the event.
  if (availability & (1u << 7)) return 7;
  if (availability & 1u) return 2;
  if (availability & (1u << 9)) return 8;
  if (availability & (1u << 3)) return 3;
  return 0;
}

// Both probe blocks go again at once; only their addresses stay.
bool probePlacementParts(CmmqsSurfaceManager* m, CmmqsContext* context) {
  CmmqsDisplayRecord* d = m->displays;
  CmmqsSurface* s = pCmmqsReserveRange(m, context, kProbeType | kPartOne, CMMQS_PROBE_BYTES, m->tileAlignment, nullptr);
  if (!s) return false;
  d[0].flags |= 1;
  // Part one is recorded by the start address of its probe block, part two by the address just
  // past its end.
  d[0].first = d[0].second = gpuAddressOf(s);
  g_CmmqsSurfaceManagerOps.releaseSurface(m, context, s);
  s = pCmmqsReserveRange(m, context, kProbeType | kPartTwo, CMMQS_PROBE_BYTES, m->tileAlignment, nullptr);
  if (!s) return false;
  d[1].flags |= 2;
  // Address and size must be read before the release below, while the surface is still held.
  d[1].first = d[1].second = gpuAddressOf(s) + s->size;
  g_CmmqsSurfaceManagerOps.releaseSurface(m, context, s);
  return true;
}

void measureStartupUsage(CmmqsSurfaceManager* m) {
  std::memset(m->startupUsage, 0, sizeof m->startupUsage);
  m->startupWord = 0;
  CmmqsMemoryManager* mm = m->header.device->memoryManager;
  // Maps a pool id to its slot in startupUsage: id 0 adds to slot 2, id 1 to slot 0. A slot of -1
  // leaves that pool uncounted.
  static const LONG kSlot[CMMQS_POOL_TABLE_SIZE] = {2, 0, 1, 4, -1, 3, 5, -1, -1, -1, -1};
  for (ULONG id = 0; id < CMMQS_POOL_TABLE_SIZE; ++id) {
    CmmqsPool* pool = pCmmqsPoolFromId(mm, id);
    // The first id without a pool ends the count, so pools with higher ids are not looked at.
    if (!pool) break;
    if (kSlot[id] < 0) continue;
    for (CmmqsHeap* h = pool->firstHeap; h; h = h->nextHeap) m->startupUsage[kSlot[id]] += h->usedList.total;
  }
}

void forEachEngine(CmmqsDevice* device, void (*f)(CmmqsChip*, CmmqsDevice*)) {
  CmmqsChip* first = device->chip;
  if (!first) return;
  // With no linked chips the device's own chip is the one engine. Otherwise only the linked list
  // is walked, up to its first null, and the own chip is not called separately.
  if (!first->linked[0]) return f(first, device);
  for (CmmqsChip* c : first->linked) {
    if (!c) break;
    f(c, device);
  }
}

const ULONG* layoutMasks(CmmqsDevice* device) {
  // Static, so the returned pointer stays valid; a device without masks gets two zero words
  // instead of null.
  static const ULONG kNone[2] = {};
  return device->layoutSlotMasks ? device->layoutSlotMasks->masks : kNone;
}

// The chip lines give no other divisor for the unit size.
constexpr ULONG kChipUnitDivisor = 1;

// Visible units: whole units of the Frame Buffer; other units: the rest of local memory, a partial
// unit counting whole. The unit comes from the adapter's description: 0 there counts nothing.
void countUnits(CmmqsSurfaceManager* m) {
  CmmqsMemoryManager* mm = m->header.device->memoryManager;
  m->unitSize = mm ? mm->value48 / kChipUnitDivisor : 0;
  m->visibleUnits = m->otherUnits = 0;
  if (!m->unitSize) return;
  // With a unit of 64, a Frame Buffer of 250 gives 3 visible units and local memory of 1000 gives
  // 16, leaving 13 others. The Frame Buffer's partial unit thus falls among the others.
  ULONGLONG visible = mm->frameBuffer.TotalSize() / m->unitSize;
  ULONGLONG aperture = mm->localMemorySize / m->unitSize + (mm->localMemorySize % m->unitSize != 0);
  m->visibleUnits = static_cast<ULONG>(visible);
  m->otherUnits = static_cast<ULONG>(aperture > visible ? aperture - visible : 0);
}

}  // namespace

// Describes one block, or the whole heap when block is null. A null heap leaves the description
// all zero, and so do the bytes no field covers.
void vCmmqsDescribeBlock(const CmmqsHeap* heap, const CmmqsHeapBlock* block, BYTE out[64]) {
  std::memset(out, 0, CMMQS_BLOCK_DESCRIPTION_SIZE);
  if (!heap) return;
  ULONGLONG offset = block ? block->offset : 0;
  ULONG attribute = heap->attribute;
  ULONGLONG size = block ? block->size : heap->size;
  ULONGLONG second = heap->secondAddress + offset;
  ULONGLONG gpu = heap->gpuAddress + offset;
  // A zero CPU address stays zero: adding the offset would make an unmapped heap look mapped.
  ULONG cpu = heap->cpuAddress ? heap->cpuAddress + static_cast<ULONG>(offset) : 0;
  std::memcpy(out + 4, &attribute, 4);
  std::memcpy(out + 8, &size, 8);
  std::memcpy(out + 16, &second, 8);
  std::memcpy(out + 24, &gpu, 8);
  std::memcpy(out + 32, &offset, 8);
  std::memcpy(out + 40, &cpu, 4);
}

void vCmmqsFillStartReply(CmmqsSurfaceManager* m, ULONG* reply) {
  auto* bytes = reinterpret_cast<BYTE*>(reply);
  auto describe = [&](ULONG at, const CmmqsSurface* s) {
    if (s) vCmmqsDescribeBlock(s->main.heap, s->main.block, bytes + at);
    else std::memset(bytes + at, 0, CMMQS_BLOCK_DESCRIPTION_SIZE);
  };
  describe(8, m->primary);
  // Descriptions are 64 bytes apart, so block 2 is at byte 200. An unreserved block is written as
  // zeros, which clears whatever the reply buffer held.
  for (ULONG n = 0; n < CMMQS_START_BLOCK_COUNT; ++n) describe(72 + 64 * n, m->reservedBlocks[n]);
  CmmqsDevice* device = m->header.device;
  CmmqsQueueServer* server = device->queueServer;
  vCmmqsDescribeBlock(server ? server->commandHeap.heap : nullptr, nullptr, bytes + 1032);
  CmmqsRing* ring = device->chip ? device->chip->ring : nullptr;
  reply[1096 / 4] = ring ? ring->alignMask : 0;
  reply[1100 / 4] = ring ? static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ring->base)) : 0;
  reply[1104 / 4] = ring ? ring->sizeDwords : 0;
  ULONG value = device->memoryManager ? device->memoryManager->value : 0;
  // Only bit 0 is replaced; the other bits keep what the caller had in the reply.
  reply[1108 / 4] = (reply[1108 / 4] & ~1u) | (value & 1u);
}

bool bCmmqsReserveDisplayMemory(CmmqsSurfaceManager* m, const ULONG* request, CmmqsContext* context) {
  CmmqsDevice* device = m->header.device;
  CmmqsPool* fb = frameBuffer(m);
  if (!fb || !bindContext(m, context, request)) return false;
  m->tileAlignment = device->chip ? static_cast<ULONG>(ulCmmqsChipCall(device->chip, kChipGetTileAlignment,
                                                                       0x4000500, 0))
                                  : 0;
  ULONG t = m->tileAlignment ? m->tileAlignment : 1;
  // The size is rounded up to the tile alignment, itself first raised to a power of two; without
  // an alignment, 1 is used and the size stays as requested.
  ULONGLONG primarySize = ullCmmqsAlign64(word(request, CMMQS_START_PRIMARY_SIZE), ulCmmqsRoundUpPow2(t));
  // The primary is fixed at the start of the Frame Buffer, so it is reserved before anything else
  // can take that range.
  m->primary = pCmmqsReserveFixedRange(m, context, kPrimaryType, fb->gpuAddress, primarySize);
  if (!m->primary) return false;
  markBlock(m->primary, kPrimaryKind, 0);

  bool ok = bCmmqsReserveRegions(m, context);
  if (ok) {
    const CmmqsSurface* p = m->primary;
    // Takes the primary's range out of the notes before the noted regions are reserved; otherwise
    // they would ask for memory the primary already holds. The heap's attribute serves as the pool
    // id.
    vCmmqsCutNotes(m, p->main.heap->attribute, p->main.block->offset, p->size);
    ulCmmqsReserveNotedRegions(m, context, CMMQS_EXTRA_TEMPORARY);
    ok = reserveRequestedBlocks(m, context, request) && startQueueServer(device, request);
  }
  // Runs on success and on failure alike, so the temporary reservations do not outlast this step.
  vCmmqsReleaseTemporaryReservations(m, context);
  if (!ok) return false;

  CmmqsQueueServer* server = device->queueServer;
  server->currentEvent = nullptr;
  if (!(server->flags & CMMQS_QS_INTERRUPTS_OFF)) {
    // The result is ignored: a start goes on without an engine event.
    if (ULONG poolClass = eventPoolClass(word(request, CMMQS_START_AVAILABILITY)))
      bCmmqsSetUpEngineEvent(m, m->ownClient, context, poolClass);
  }
  // Display 1's and 2's records; the one serving display 0 keeps what allocations made of it.
  std::memset(m->displays, 0, 2 * sizeof m->displays[0]);
  if (!probePlacementParts(m, context)) return false;
  // Measured after the temporary reservations and the probe blocks are released, so they do not
  // count as startup usage.
  measureStartupUsage(m);
  m->ownClient->displayIndex = 0;
  return true;
}

// Runs the whole first start and returns the manager's started flag. The engines are programmed
// before the context is checked, so a request refused for its context has already changed them.
bool bCmmqsFirstStart(CmmqsSurfaceManager* m, const ULONG* request) {
  if (!m || !request) return false;
  chooseCopyRoutine(request);
  CmmqsDevice* device = m->header.device;
  if (word(request, CMMQS_START_FLAGS) & 1) device->started = 1;
  forEachEngine(device, [](CmmqsChip* c, CmmqsDevice* d) {
    vCmmqsChipReprogramLayoutSlots(c, layoutMasks(d), d->externalFlags ? *d->externalFlags : 0);
    ulCmmqsChipCall(c, kChipPostingRead, 1);
  });
  // A start must bind a context: the reservations are made for its display.
  CmmqsContext* context = contextOf(request);
  if (!context || !device->queueServer) return false;
  ULONG answer[8] = {};
  // The answer is used only if word 6 is nonzero. Its first 8 bytes are the start and word 2 the
  // length passed on as free pages. Any failure clears apertureAnswer but does not fail the start.
  if (ulCmmqsMiniportRequest(&device->miniport, 19, nullptr, 0, answer, sizeof answer) == 1 && answer[6]) {
    std::memcpy(m->apertureAnswer, answer, sizeof answer);
    ULONGLONG start;
    std::memcpy(&start, answer, 8);
    if (!bCmmqsAddFreePages(m, start, answer[2])) std::memset(m->apertureAnswer, 0, sizeof m->apertureAnswer);
  } else {
    std::memset(m->apertureAnswer, 0, sizeof m->apertureAnswer);
  }
  if (bCmmqsReserveDisplayMemory(m, request, context)) {
    countUnits(m);
    m->started = 1;
  } else {
    // The event goes first, while the queue server still holds its record; the command heap is
    // released last.
    vCmmqsReleaseEngineEvent(m, context);
    // Nothing a failed start reserved stays.
    for (CmmqsSurface*& s : m->reservedBlocks) s = nullptr;
    m->primary = nullptr;
    vCmmqsDestroyOwnClient(m->ownClient, m);
    m->ownClient = nullptr;
    vCmmqsQueueServerReleaseCommandHeap(device->queueServer);
  }
  m->sharedWindow.valid = 0;
  return m->started != 0;
}

bool bCmmqsRestart(CmmqsContext* context, const ULONG* request) {
  if (!request) return false;
  // Selected before the context is checked, so it takes effect even if the restart then returns
  // false.
  chooseCopyRoutine(request);
  if (!context || !context->device || !context->device->surfaceManager) return false;
  CmmqsSurfaceManager* m = context->device->surfaceManager;
  if (!bindContext(m, context, request)) return false;
  bCmmqsEvictDisplaySurfaces(m, context, m->ownClient);
  forEachEngine(context->device, [](CmmqsChip* c, CmmqsDevice*) {
    if (!c->registers) return;
    // Scratch write-back is turned off and on again, whereas the read pointer's write-back goes to
    // the state given by bit 0x10: set means disabled. Engines without registers are passed over.
    ulCmmqsChipCall(c, kChipDisableScratchWriteBack);
    ulCmmqsChipCall(c, kChipEnableScratchWriteBack);
    ulCmmqsChipCall(c, c->writeBackFlags & 0x10 ? kChipDisableReadPointerWriteBack : kChipEnableReadPointerWriteBack);
  });
  forEachEngine(context->device, [](CmmqsChip* c, CmmqsDevice* d) {
    vCmmqsChipReprogramLayoutSlots(c, layoutMasks(d), d->externalFlags ? *d->externalFlags : 0);
    ulCmmqsChipCall(c, kChipPostingRead, 1);
  });
  return true;
}

void vCmmqsStop(CmmqsSurfaceManager* m, CmmqsContext* context) {
  if (!m) return;
  // Event and own client are given up only when a context is passed; the notes, block pointers and
  // command heap go in either case.
  m->started = 0;
  vCmmqsDestroyNotes(m);
  if (context) {
    vCmmqsReleaseEngineEvent(m, context);
    vCmmqsDestroyOwnClient(m->ownClient, m);
    m->ownClient = nullptr;
  }
  m->primary = nullptr;
  for (CmmqsSurface*& s : m->reservedBlocks) s = nullptr;
  vCmmqsQueueServerReleaseCommandHeap(m->header.device->queueServer);
}

// The chip lines carry no engine event object, so the event is given back and later starts do
// not try again until the flag is cleared.
bool bCmmqsSetUpEngineEvent(CmmqsSurfaceManager* m, CmmqsClient*, CmmqsContext*, ULONG poolClass) {
  CmmqsQueueServer* server = m ? m->header.device->queueServer : nullptr;
  if (!server || (server->flags & CMMQS_QS_INTERRUPTS_OFF)) return false;
  server->eventPoolClass = poolClass;
  // The record is the address of the slot, so it is non-null even when the slot is empty.
  // vCmmqsReleaseEngineEvent takes it as the sign that a setup has run.
  server->eventRecord = &server->eventSlot;
  if (!server->eventSlot && server->interfaceVersion >= CMMQS_QS_FULL_INTERFACE) EngCreateEvent(&server->eventSlot);
  bool bound = false;  // no engine event object to bind it to
  if (!bound && server->eventSlot) {
    EngDeleteEvent(server->eventSlot);
    server->eventSlot = nullptr;
  }
  server->currentEvent = server->eventRecord;
  if (!bound) server->flags |= CMMQS_QS_INTERRUPTS_OFF;
  return bound;
}

void vCmmqsReleaseEngineEvent(CmmqsSurfaceManager* m, CmmqsContext*) {
  CmmqsQueueServer* server = m ? m->header.device->queueServer : nullptr;
  if (!server || !server->eventRecord) return;
  if (server->eventSlot) EngDeleteEvent(server->eventSlot);
  // Clearing the slot keeps a second call from deleting the same event again.
  server->eventSlot = nullptr;
  server->currentEvent = nullptr;
}

// Removes the range from c to c + length from one note; ends are exclusive. For a note 100 to 200,
// cutting 140 to 160 leaves 100 to 140 and puts 160 to 200 in the spare; cutting 80 to 120 leaves
// 120 to 200; cutting 150 to 250 leaves 100 to 150. A range covering the whole note empties it.
// Returns false, with nothing changed, when there is no overlap.
bool bCmmqsCutNote(ULONG poolId, ULONGLONG c, ULONGLONG length, CmmqsNotedRegion* note, CmmqsNotedRegion* spare) {
  if (!bCmmqsRangeOverlapsNote(poolId, c, length, note)) return false;
  ULONGLONG a = note->offset, b = note->offset + note->length, d = c + length;
  if (c > a && d < b) {
    note->length = c - a;
    if (spare) {
      spare->poolId = note->poolId;
      spare->offset = d;
      spare->length = b - d;
    }
  } else if (c <= a && d < b) {
    note->offset = d;
    note->length = b - d;
  } else if (c > a) {
    note->length = c - a;
  } else {
    note->poolId = CMMQS_POOL_NONE;
    note->offset = note->length = 0;
  }
  return true;
}

void vCmmqsCutNotes(CmmqsSurfaceManager* m, ULONG poolId, ULONGLONG start, ULONGLONG length) {
  CmmqsNotedRegion* spare = nullptr;
  CmmqsListCursor cursor{};
  // The loop may delete the note it stands on, so it steps through the cursor and not through that
  // note's own link.
  for (void* e = CmmqsNotedRegionLinks::Begin(&cursor, &m->notes); e; e = CmmqsNotedRegionLinks::Step(&cursor)) {
    auto* note = static_cast<CmmqsNotedRegion*>(e);
    // One spare is kept ready and reused until a middle cut fills it.
    if (!spare) spare = pCmmqsCreateNote(m);
    // A middle cut needs the spare for the upper part; without one that note is passed over.
    ULONGLONG a = note->offset, b = note->offset + note->length;
    if (!spare && start > a && start + length < b) continue;
    bCmmqsCutNote(poolId, start, length, note, spare);
    if (note->length == 0) {
      CmmqsNotedRegionLinks::Unlink(&m->notes, note);
      vCmmqsDeleteObject(note);
    }
    // A nonzero length shows that the cut filled the spare. The list then owns it, and the pointer
    // is cleared so the final delete cannot free it.
    if (spare && spare->length) {
      CmmqsNotedRegionLinks::Append(&m->notes, spare);
      spare = nullptr;
    }
  }
  CmmqsNotedRegionLinks::End(&cursor);
  vCmmqsDeleteObject(spare);
}

bool bCmmqsRangeOverlapsNotes(const CmmqsList* notes, ULONG poolId, ULONGLONG start, ULONGLONG length) {
  // Nothing is changed during this walk, so the plain links are enough. An empty list gives false.
  for (void* e = notes->first; e; e = CmmqsNotedRegionLinks::next(e))
    if (bCmmqsRangeOverlapsNote(poolId, start, length, static_cast<const CmmqsNotedRegion*>(e))) return true;
  return false;
}

ULONGLONG ullCmmqsRoomForType(const CmmqsSurfaceManager* m, ULONG t) {
  CmmqsMemoryManager* mm = m->header.device ? m->header.device->memoryManager : nullptr;
  CmmqsPool* pool = mm ? pCmmqsPoolFromId(mm, CMMQS_POOL_FRAME_BUFFER) : nullptr;
  ULONGLONG room = pool ? pool->TotalSize() : 0;
  room -= m->startupUsage[0];
  // Type 1 does not have display record 0 taken off, nor type 2 record 1, so a type is not charged
  // for its own record. Any other type has both subtracted.
  if (t != 1) room -= m->displays[0].word8;
  if (t != 2) room -= m->displays[1].word8;
  return room;
}
