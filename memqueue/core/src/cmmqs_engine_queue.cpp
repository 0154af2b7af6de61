/*
 * Runs the ring queues of an engine: it places their memory, copies commands and fences into the
 * ring, and gives memory back once fences have retired. StartEngineQueues initializes the listed
 * queues and startOrStop enables them; a submission then goes through BeginSubmit, Reserve, Commit
 * and EndSubmit in that order. Reserve and Commit share writeIndex and freeDwords, both in dwords,
 * where freeDwords is the distance from writeIndex to the ring's end and not the space the engine
 * has already read. Queues of one kind on linked engines number their fences from the primary
 * chip's record, so memory is retired by the slowest engine.
 */
#include "cmmqs_engine_queue.h"

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_pool.h"

#include "cmmqs_mm_buffer.h"
#include "cmmqs_parts.h"
#include "cmmqs_wait.h"

namespace {

ULONG log2Floor(ULONG v) {
  ULONG e = 0;
  while (v >>= 1) ++e;
  return e;
}

}  // namespace

// Rounds down to a power of two: 5000 becomes 4096 with exponent 12. Sizes outside the limits are
// pinned to 128 (exponent 7) or 32 MB (exponent 25).
ULONG ulCmmqsNormalizeRingSize(ULONG size, ULONG* exponent) {
  ULONG e = size < CMMQS_RING_SIZE_MIN ? 7 : size > CMMQS_RING_SIZE_MAX ? 25 : log2Floor(size);
  if (exponent) *exponent = e;
  return 1u << e;
}

// Rounds up, unlike ulCmmqsNormalizeRingSize: 5000 becomes 8192. Taking the logarithm of size - 1
// leaves an exact power alone, so 4096 stays 4096, and 0 or 1 gives 1. The cap is applied first,
// which keeps the shift in range.
ULONG ulCmmqsNormalizeDrmdmaRingSize(ULONG size, ULONG* exponent) {
  if (size > CMMQS_DRMDMA_RING_SIZE_MAX) size = CMMQS_DRMDMA_RING_SIZE_MAX;
  ULONG e = size <= 1 ? 0 : log2Floor(size - 1) + 1;
  if (exponent) *exponent = e;
  return 1u << e;
}

ULONG ulCmmqsStartRingSize(ULONG configured) { return configured < 4096 ? CMMQS_RING_SIZE_DEFAULT : configured; }
ULONG ulCmmqsDrmdmaConfiguredRingSize(ULONG configured) {
  return configured <= 15 ? CMMQS_RING_SIZE_DEFAULT : configured;
}
ULONG ulCmmqsStartIbSize(ULONG configured) { return configured <= 4095 ? CMMQS_IB_SIZE_DEFAULT : configured; }

// Returns the size that was placed, or 0 when none was. The floor itself is not tried: from 65536
// with a floor of 8192 the attempts are 65536, 32768 and 16384.
ULONG ulCmmqsPlaceHalving(ULONG size, ULONG floor, bool (*place)(void* context, ULONG size), void* context) {
  for (; size > floor; size /= 2)
    if (place(context, size)) return size;
  return 0;
}

CmmqsQueue::CmmqsQueue(ULONG kindNumber) : kind(kindNumber) {}

CmmqsQueue::~CmmqsQueue() { ReleaseMemory(); }

// Each handle is cleared after its release, so the destructor can call this again without a double
// free, and Initialize sees empty handles and places the memory anew.
void CmmqsQueue::ReleaseMemory() {
  if (ring.memory.block) vCmmqsHeapFreeBlock(&ring.memory);
  ring.memory = {};
  ring.cpu = nullptr;
  ring.writeIndex = ring.freeDwords = 0;
  if (ibMemory.heap && ibMemory.heap->pool) ibMemory.heap->pool->DestroySubHeap(ibMemory.heap);
  ibMemory.heap = nullptr;
}

namespace {

void writeLocations(ULONG* codes, ULONG first) {
  // The configured location comes first, then a fixed fallback order. The configured code may
  // appear a second time, which merely repeats a failed attempt. If it is CMMQS_POOL_NONE, the
  // callers' loops stop at once and the fallbacks are not tried.
  const ULONG list[7] = {first, 3, 0, 6, 5, 1, 11};
  for (int i = 0; i < 7; ++i) codes[i] = list[i];
}

}  // namespace

void CmmqsQueue::GetIbLocations(ULONG* codes) { writeLocations(codes, ibLocation); }
void CmmqsQueue::GetRingLocations(ULONG* codes) { writeLocations(codes, ringLocation); }

// A queue on a linked engine uses the record of the primary chip's queue of the same kind, so both
// draw from one number sequence. It falls back to its own record when it has no list yet or the
// primary has no such queue.
CmmqsQueueTimestamps* CmmqsQueue::GetTimestampRecord() {
  CmmqsChip* primary = device ? device->chip : nullptr;
  if (list && primary && list->engine && list->engine != primary) {
    CmmqsQueue* peer = FindQueue(&primary->engineQueues, kind);
    if (peer && peer != this) return &peer->timestamps;
  }
  return &timestamps;
}

namespace {

// Locations that the memory manager may report unavailable; the others are always tried.
bool locationUsable(const CmmqsMemoryManager* manager, ULONG code) {
  bool checked = code == 0 || code == 3 || code == 5 || code == 6;
  return !checked || bCmmqsPoolAvailable(manager, code);
}

}  // namespace

bool CmmqsQueue::SetUpIbHeap() {
  CmmqsMemoryManager* manager = device->memoryManager;
  ULONG codes[7];
  GetIbLocations(codes);
  for (ULONG i = 0; i < 7 && codes[i] != CMMQS_POOL_NONE; ++i) {
    if (!locationUsable(manager, codes[i])) continue;
    struct Context {
      CmmqsQueue* queue;
      CmmqsPool* pool;
    } context{this, pCmmqsPoolFromId(manager, codes[i])};
    if (!context.pool) continue;
    // The lambda captures nothing because ulCmmqsPlaceHalving takes a plain function pointer; the
    // queue and pool travel through the context. The placement window is asked for again at each
    // size.
    auto place = [](void* c, ULONG size) {
      auto* x = static_cast<Context*>(c);
      CmmqsAddressRange window{};
      bool placed = x->queue->GetIbPlacement(&window);
      x->queue->ibMemory.heap = x->pool->CreateSubHeap(size, CmmqsAlignment{4096, 0}, placed ? &window : nullptr);
      return x->queue->ibMemory.heap != nullptr;
    };
    // Sizes are exhausted within one location before the next is tried, so a smaller heap in a
    // preferred location wins over a full-sized one further down the list.
    if (ulCmmqsPlaceHalving(ulCmmqsStartIbSize(ibSize), CMMQS_IB_HALVING_FLOOR, place, &context)) return true;
  }
  return false;
}

bool CmmqsQueue::SetUpRing() {
  CmmqsMemoryManager* manager = device->memoryManager;
  ULONG codes[7];
  GetRingLocations(codes);
  for (ULONG i = 0; i < 7 && codes[i] != CMMQS_POOL_NONE; ++i) {
    if (!locationUsable(manager, codes[i])) continue;
    // One pool bit plus a direction: frame buffer blocks are taken from the top, the others from
    // the bottom.
    ULONG mask = (1u << codes[i]) | (codes[i] == CMMQS_POOL_FRAME_BUFFER ? CMMQS_PLACE_TOP_DOWN : CMMQS_PLACE_BOTTOM_UP);
    for (ULONG size = ulCmmqsStartRingSize(ringSize);;) {
      size = NormalizeRingSize(size, nullptr);
      CmmqsAddressRange window{};
      bool placed = GetRingPlacement(&window);
      CmmqsMemHandle handle{};
      pCmmqsPoolAllocByMask(manager, mask, size, CmmqsAlignment{ringBlockAlignment, 0}, placed ? &window : nullptr,
                            &handle, false);
      if (handle.block && !handle.heap->cpuAddress) {
        // No CPU view of that memory: the ring could not be written, so the next location.
        vCmmqsHeapFreeBlock(&handle);
        // This leaves only the size loop, since a smaller block from the same location would not
        // help.
        break;
      }
      if (handle.block) {
        handle.block->usage = (handle.block->usage & ~0x9000u) | 0x6000u;
        AttachRing(reinterpret_cast<ULONG*>(pCmmqsBlockCpuAddress(handle.heap, handle.block)), handle);
        return true;
      }
      // The floor is tested after halving, so the first size is tried even when it is at or below
      // the floor.
      size /= 2;
      if (size <= CMMQS_RING_HALVING_FLOOR) break;
    }
  }
  return false;
}

// Memory already held is kept, so a repeated call only fills in what is absent. When the heap
// fails the ring is not attempted, and whatever was placed stays with the queue until
// ReleaseMemory.
bool CmmqsQueue::Initialize(CmmqsEngineQueueList* owner) {
  list = owner;
  bool ok = device && device->memoryManager;
  if (ok && ibMode && !ibMemory.heap) ok = SetUpIbHeap();
  if (ok && !ring.memory.block) ok = SetUpRing();
  // The ring decides whether the queue counts as local; the indirect-buffer heap is asked only
  // when there is no ring.
  CmmqsHeap* where = ring.memory.heap ? ring.memory.heap : ibMemory.heap;
  local = where && where->attribute == CMMQS_POOL_FRAME_BUFFER;
  // This resets the queue's own record, not the one GetTimestampRecord may pick, so starting a
  // linked engine does not restart the primary's numbering.
  timestamps.issued = 0;
  return ok;
}

// The increment comes first, so the first timestamp after Initialize is 1 and 0 can stand for
// nothing issued.
LONGLONG CmmqsQueue::NextTimestamp() { return ++GetTimestampRecord()->issued; }

void CmmqsQueue::AttachRing(ULONG* cpu, CmmqsMemHandle memory) {
  ring.cpu = cpu;
  ring.memory = memory;
  ring.writeIndex = 0;
  // RingDwords reads ring.memory, so the handle must be stored before this line. The count follows
  // the block's real size, not the size asked for.
  ring.freeDwords = RingDwords();
}

ULONG CmmqsQueue::RingDwords() const {
  return ring.memory.block ? static_cast<ULONG>(ring.memory.block->size / 4) : 0;
}

ULONG CmmqsQueue::SyncExtra() const {
  return device && device->queueServer && device->queueServer->syncCount ? syncExtra : 0;
}

bool CmmqsQueue::WaitForEngine(bool (*done)(CmmqsQueue*, ULONG, ULONG), ULONG a, ULONG b) {
  // Testing once up front spares a ready engine the wait. The arguments are packed because
  // bCmmqsWaitUntil passes its test a single pointer.
  if (done(this, a, b)) return true;
  struct Context {
    CmmqsQueue* queue;
    bool (*done)(CmmqsQueue*, ULONG, ULONG);
    ULONG a, b;
  } context{this, done, a, b};
  auto test = [](void* c) {
    auto* x = static_cast<Context*>(c);
    return x->done(x->queue, x->a, x->b);
  };
  ULONG hangs = 0;
  return bCmmqsWaitUntil(device ? device->chip : nullptr, test, &context, &hangs);
}

// Returns a place for dwords contiguous words; the indexes move forward only in Commit. Callers
// must first check the amount against RingDwords, as nothing here refuses an oversized request.
ULONG* CmmqsQueue::Reserve(ULONG dwords) {
  // A reservation that does not fit before the end would run past the ring: the tail is
  // filled and writing restarts at the head first.
  if (dwords > ring.freeDwords && ring.writeIndex > 0) {
    ULONG restart = KeepsRingHead() ? ringAlignment : 0;
    // The engine must have left the restart point before the write index returns there, because
    // equal read and write indexes mean an empty ring. In a 1024-dword ring with writeIndex 1000,
    // a request for 32 does not fit the 24 left: those 24 are filled and, with no kept head,
    // writing resumes at 0 with 1024 free.
    WaitForEngine([](CmmqsQueue* q, ULONG r, ULONG) { return q->GetReadIndex() > r; }, restart, 0);
    if (restart) FillRing(ring.cpu, restart);
    FillRing(ring.cpu + ring.writeIndex, ring.freeDwords);
    ring.writeIndex = restart;
    ring.freeDwords = RingDwords() - restart;
  }
  // The engine must have read past the words about to be written.
  WaitForEngine(
      [](CmmqsQueue* q, ULONG w, ULONG n) {
        ULONG r = q->GetReadIndex();
        // Either the engine is behind the write index, so the words after it are already read, or
        // it is ahead by more than n. With w = 100 and n = 32, r = 132 still waits and r = 133
        // passes; the strict comparison keeps the new write index from landing on r.
        return r <= w || r - w > n;
      },
      ring.writeIndex, dwords);
  return ring.cpu + ring.writeIndex;
}

void CmmqsQueue::Commit(ULONG* end) {
  ULONG index = static_cast<ULONG>(end - ring.cpu);
  // The engine is given whole aligned units. If the commands end at index 45 and rounding gives
  // 48, three filler words follow, and freeDwords drops by 48 less the old index. Reserve must
  // have been asked for the rounded amount, or the filler would run past the reservation.
  ULONG aligned = RoundToRing(index);
  if (aligned > index) FillRing(end, aligned - index);
  ULONG old = ring.writeIndex;
  ring.writeIndex = aligned;
  ring.freeDwords = ring.freeDwords + old - aligned;
  // The ring is exactly full, so writeIndex equals its size and is no longer a valid position. It
  // wraps here, before being handed to the engine, after the same wait as in Reserve.
  if (ring.freeDwords == 0) {
    ULONG restart = KeepsRingHead() ? ringAlignment : 0;
    if (restart < ring.writeIndex) {
      if (GetReadIndex() <= restart)
        WaitForEngine([](CmmqsQueue* q, ULONG r, ULONG) { return q->GetReadIndex() > r; }, restart, 0);
      if (restart) FillRing(ring.cpu, restart);
      ULONG total = RingDwords();
      if (total > ring.writeIndex) FillRing(ring.cpu + ring.writeIndex, total - ring.writeIndex);
      ring.writeIndex = restart;
      ring.freeDwords = total - restart;
    }
  }
  // Handed over last, because the engine may read up to this index as soon as it is set; commands,
  // fence and filler must all be in place by then.
  SetWriteIndex(ring.writeIndex);
}

ULONG CmmqsQueue::SubmitCommands(const ULONG* words, ULONG count, LONGLONG timestamp, ULONG) {
  ULONG result = CMMQS_SUBMIT_REFUSED;
  if (BeginSubmit()) {
    // The fence and the synchronization words go in the same reservation as the commands, so they
    // are counted before rounding: 20 command words and a 12-word fence need 32 when SyncExtra is
    // 0.
    ULONG need = RoundToRing(count + fenceSize + SyncExtra());
    if (need > RingDwords()) {
      result = CMMQS_SUBMIT_TOO_LARGE;
    } else {
      ULONG* at = Reserve(need);
      for (ULONG i = 0; i < count; ++i) at[i] = words[i];
      Commit(WriteFence(at + count, timestamp));
      result = CMMQS_SUBMIT_OK;
    }
  }
  // EndSubmit runs even after BeginSubmit has refused, here and in the other submit methods, so an
  // override must cope with that pairing.
  EndSubmit();
  return result;
}

// With ibMode the ring gets only a packet pointing at the buffer, which must then stay allocated
// until its fence retires. Otherwise the buffer's words are copied into the ring.
ULONG CmmqsQueue::SubmitBuffer(CmmqsMultimediaBuffer* buffer, ULONG dwords, LONGLONG timestamp, ULONG entryFlags) {
  if (!BeginSubmit()) {
    EndSubmit();
    return CMMQS_SUBMIT_REFUSED;
  }
  ULONG result = CMMQS_SUBMIT_OK;
  if (ibMode) {
    // lengthAlignment is in bytes: 64 gives a unit of 16 dwords, so 100 dwords are padded to 112.
    // Values under 4 give a unit of 1, which avoids dividing by zero.
    ULONG unit = lengthAlignment / 4 ? lengthAlignment / 4 : 1;
    ULONG padded = (dwords + unit - 1) / unit * unit;
    ULONGLONG blockBytes = buffer && buffer->memory.block ? buffer->memory.block->size : 0;
    // padded < dwords catches the rounding wrapping past 32 bits: 0xFFFFFFF8 with a unit of 16
    // comes out as 0. The byte size is computed in 64 bits for the same reason, and the padding
    // must hold a whole number of fillers.
    if (!buffer || !buffer->cpu || padded < dwords || blockBytes < ULONGLONG{padded} * 4 ||
        (fillerSize && (padded - dwords) % fillerSize != 0)) {
      result = CMMQS_SUBMIT_BAD_BUFFER;
    } else if (RoundToRing(fenceSize + packetSize + SyncExtra()) > RingDwords()) {
      result = CMMQS_SUBMIT_TOO_LARGE;  // no ring, or one smaller than a packet and its fence
    } else {
      if (padded > dwords) FillRing(buffer->cpu + dwords, padded - dwords);
      // Set before WriteIndirectBuffer, which is given the buffer and not the padded length.
      buffer->dwordCount = padded;
      ULONG* at = Reserve(RoundToRing(fenceSize + packetSize + SyncExtra()));
      WriteIndirectBuffer(at, buffer);
      Commit(WriteFence(at + packetSize, timestamp));
    }
  } else if (!buffer || !buffer->cpu || ULONGLONG{RingDwords()} < dwords) {
    result = CMMQS_SUBMIT_TOO_LARGE;
  } else {
    // SubmitCommands ends the submission itself.
    return SubmitCommands(buffer->cpu, dwords, timestamp, entryFlags);
  }
  EndSubmit();
  return result;
}

// Lets a timestamp retire without any commands, under the same size check as a normal submission.
ULONG CmmqsQueue::WriteFenceOnly(LONGLONG timestamp) {
  ULONG result = CMMQS_SUBMIT_REFUSED;
  if (BeginSubmit()) {
    ULONG need = RoundToRing(fenceSize + SyncExtra());
    if (need > RingDwords()) {
      result = CMMQS_SUBMIT_TOO_LARGE;
    } else {
      Commit(WriteFence(Reserve(need), timestamp));
      result = CMMQS_SUBMIT_OK;
    }
  }
  EndSubmit();
  return result;
}

CmmqsVidblkQueue::CmmqsVidblkQueue(CmmqsDevice* owner) : CmmqsQueue(CMMQS_QUEUE_VIDBLK) {
  device = owner;
  fenceSize = 12;
  addressAlignment = 64;
  if (owner) {
    const CmmqsSettings& s = owner->settings;
    ibLocation = s.QSVidblkIndirectBufferLocation;
    ibSize = s.QSVidblkIBBufferSizeBytes;
    ringLocation = s.QSVidblkRingBufferLocation;
    ringSize = s.QSVidblkRingBufferSizeBytes;
  }
}

CmmqsVidblkQueue::~CmmqsVidblkQueue() = default;

CmmqsVidblkQueue::ExtraBlock::~ExtraBlock() {
  if (memory.block) vCmmqsHeapFreeBlock(&memory);
  memory = {};
}

CmmqsDrmdmaQueue::CmmqsDrmdmaQueue(CmmqsDevice* owner) : CmmqsQueue(CMMQS_QUEUE_DRMDMA) {
  device = owner;
  ringBlockAlignment = 256;
  ringAlignment = 2;
  addressAlignment = 64;
  lengthAlignment = 64;
  chipByteCount = 0x100000;
  const CmmqsSettings* s = owner ? &owner->settings : nullptr;
  // The size is made a power of two here already: a setting of 15 or less takes the default, and
  // 5000 becomes 8192. SetUpRing still passes it through the queue's own NormalizeRingSize.
  ringSize = ulCmmqsNormalizeDrmdmaRingSize(ulCmmqsDrmdmaConfiguredRingSize(s ? s->QSDRMDMARingBufferSizeBytes : 0),
                                            nullptr);
  ibSize = s && s->QSDRMDMAIBBufferSizeBytes > 4095 ? s->QSDRMDMAIBBufferSizeBytes : CMMQS_IB_SIZE_DEFAULT;
  if (s) {
    ringLocation = s->QSDRMDMARingBufferLocation;
    ibLocation = s->QSDRMDMAIndirectBufferLocation;
  }
}

void vCmmqsDeleteQueue(CmmqsQueue* queue) {
  if (!queue) return;
  // The handle is copied out because it is a member of the object about to be destroyed. The
  // destructor is called by hand since the storage goes back to the driver's heap, not to operator
  // delete.
  CmmqsMemHandle memory = queue->allocation;
  queue->~CmmqsQueue();
  vCmmqsHeapFree(&memory);
}

void vCmmqsAppendQueue(CmmqsEngineQueueList* list, CmmqsQueue* queue) {
  queue->next = nullptr;
  queue->previous = list->last;
  if (list->last) list->last->next = queue;
  else list->first = queue;
  list->last = queue;
  ++list->count;
}

void vCmmqsUnlinkQueue(CmmqsEngineQueueList* list, CmmqsQueue* queue) {
  // Open walks that would step to this queue next are moved past it. With A, B, C and a walk
  // standing on A, unlinking B makes C the next stop. The queue itself is not freed.
  for (CmmqsQueueCursor* c = list->firstIterator; c; c = c->next)
    if (c->after == queue) c->after = queue->next;
  if (queue->previous) queue->previous->next = queue->next;
  else list->first = queue->next;
  if (queue->next) queue->next->previous = queue->previous;
  else list->last = queue->previous;
  queue->next = queue->previous = nullptr;
  --list->count;
}

// Registers the cursor on the list so that vCmmqsUnlinkQueue can correct it. Each walk must be
// closed with vCmmqsEndQueueWalk before the cursor goes out of scope, or the list keeps a pointer
// to dead storage.
CmmqsQueue* pCmmqsBeginQueueWalk(CmmqsQueueCursor* cursor, CmmqsEngineQueueList* list) {
  cursor->list = list;
  cursor->next = nullptr;
  cursor->previous = list->lastIterator;
  if (list->lastIterator) list->lastIterator->next = cursor;
  else list->firstIterator = cursor;
  list->lastIterator = cursor;
  ++list->iteratorCount;
  cursor->current = list->first;
  // The successor is read ahead, so the loop body may unlink and delete the current queue.
  cursor->after = cursor->current ? cursor->current->next : nullptr;
  return cursor->current;
}

CmmqsQueue* pCmmqsStepQueueWalk(CmmqsQueueCursor* cursor) {
  cursor->current = cursor->after;
  cursor->after = cursor->current ? cursor->current->next : nullptr;
  return cursor->current;
}

void vCmmqsEndQueueWalk(CmmqsQueueCursor* cursor) {
  CmmqsEngineQueueList* list = cursor->list;
  // The cursor is cleared at the end, so closing it twice does nothing.
  if (!list) return;
  if (cursor->previous) cursor->previous->next = cursor->next;
  else list->firstIterator = cursor->next;
  if (cursor->next) cursor->next->previous = cursor->previous;
  else list->lastIterator = cursor->previous;
  --list->iteratorCount;
  *cursor = CmmqsQueueCursor{};
}

CmmqsQueue* FindQueue(CmmqsEngineQueueList* list, ULONG kind) {
  for (CmmqsQueue* q = list ? list->first : nullptr; q; q = q->next)
    if (q->kind == kind) return q;
  return nullptr;
}

void DestroyEngineQueues(CmmqsEngineQueueList* list) {
  // Blocks still parked go back before the heaps they may lie in.
  for (CmmqsEngineQueueList::PendingFree& e : list->pendingFrees) {
    if (e.memory.block) vCmmqsHeapFreeBlock(&e.memory);
    e = {};
  }
  list->pendingFreeCount = 0;
  while (CmmqsQueue* q = list->first) {
    // Unlinking has to come first, as it reads the links stored inside the queue.
    vCmmqsUnlinkQueue(list, q);
    vCmmqsDeleteQueue(q);
  }
  if (list->handleTable.slots) vCmmqsHandleTableDestroy(&list->handleTable);
  list->started = 0;
}

void ReleaseQueueMemory(CmmqsEngineQueueList* list) {
  for (CmmqsQueue* q = list->first; q; q = q->next) q->ReleaseMemory();
}

// A failed start can be repeated: the handle table and the memory of queues that did initialize
// are kept, while queues that failed are gone from the list.
bool StartEngineQueues(CmmqsEngineQueueList* list, CmmqsChip* engine) {
  if (list->started) return true;
  list->engine = engine;
  CmmqsDevice* device = engine ? engine->header.device : nullptr;
  if (!device || !device->memoryManager) return false;
  if (!list->handleTable.slots) {
    vCmmqsHandleTableConstruct(&list->handleTable);
    if (!bCmmqsCreateQsMmHListTable(&list->handleTable, device->memoryManager)) return false;
  }
  CmmqsChip* primary = device->chip;
  bool secondary = primary && engine != primary;
  bool result = true;
  CmmqsQueueCursor cursor{};
  for (CmmqsQueue* q = pCmmqsBeginQueueWalk(&cursor, list); q; q = pCmmqsStepQueueWalk(&cursor)) {
    // A secondary engine keeps only kinds the primary also has, so GetTimestampRecord finds a peer
    // for them; VIDBLK and AVP stay on the primary alone.
    bool drop = secondary && (!FindQueue(&primary->engineQueues, q->kind) || q->kind == CMMQS_QUEUE_VIDBLK ||
                              q->kind == CMMQS_QUEUE_AVP);
    if (!drop && !q->Initialize(list)) {
      drop = true;
      // One failure makes the whole result false but does not end the walk, so the remaining
      // queues are still set up.
      result = false;
    }
    if (drop) {
      vCmmqsUnlinkQueue(list, q);
      vCmmqsDeleteQueue(q);
    }
  }
  vCmmqsEndQueueWalk(&cursor);
  list->started = result;
  return result;
}

namespace {

// The device's engines in index order: the first chip alone, or its linked chips.
template <class F>
void eachEngine(CmmqsDevice* device, F f) {
  CmmqsChip* first = device ? device->chip : nullptr;
  if (!first) return;
  if (!first->linked[0]) {
    f(first);
    return;
  }
  for (CmmqsChip* c : first->linked) {
    if (!c) break;
    f(c);
  }
}

void startOrStop(CmmqsQueue* q, BYTE state) {
  // A queue that cannot start is marked stopped whatever state was asked for, and its hardware
  // methods are not called.
  if (!q->CanStart()) {
    q->started = 0;
    return;
  }
  q->SetEnabled(state);
  q->started = state;
  q->ApplyState();
}

bool retireHeap(CmmqsQueue* q) {
  ULONGLONG oldest = OldestRetiredTimestamp(q);
  // All ones (nothing to wait for) frees everything pending.
  LONGLONG limit = oldest > 0x7FFFFFFFFFFFFFFFull ? 0x7FFFFFFFFFFFFFFFll : static_cast<LONGLONG>(oldest);
  return q->ibMemory.heap && bCmmqsHeapRetire(q->ibMemory.heap, limit, limit);
}

}  // namespace

bool EnableQueueOnAllEngines(CmmqsQueue* queue) {
  bool any = false;
  eachEngine(queue->device, [&](CmmqsChip* engine) {
    CmmqsQueue* q = FindQueue(&engine->engineQueues, queue->kind);
    if (!q) return;
    if (!q->started) startOrStop(q, 1);
    if (q->started) {
      // Marks the queue as wanted. SetQueuesStarted acts only on active queues, and stopping
      // leaves the mark set, so a later start brings back just these.
      q->active = 1;
      any = true;
    }
  });
  return any;
}

// Takes the minimum because engines share one number sequence: if one has retired 12 and another
// 9, only memory up to 9 is free everywhere. All ones remains when no queue has a retired
// timestamp to offer.
ULONGLONG OldestRetiredTimestamp(CmmqsQueue* queue) {
  ULONGLONG oldest = ~0ull;
  bool seen = false;
  eachEngine(queue->device, [&](CmmqsChip* engine) {
    CmmqsQueue* q = FindQueue(&engine->engineQueues, queue->kind);
    if (!q) return;
    seen = true;
    const LONGLONG* retired = q->GetRetiredTimestamp();
    if (retired && static_cast<ULONGLONG>(*retired) < oldest) oldest = static_cast<ULONGLONG>(*retired);
  });
  // A queue outside any engine of a device still answers for itself.
  if (!seen) {
    const LONGLONG* retired = queue->GetRetiredTimestamp();
    if (retired) oldest = static_cast<ULONGLONG>(*retired);
  }
  return oldest;
}

void SetQueuesStarted(CmmqsEngineQueueList* list, BYTE state) {
  for (CmmqsQueue* q = list->first; q; q = q->next)
    if (q->active && q->started != state) startOrStop(q, state);
}

bool RetirePendingFrees(CmmqsEngineQueueList* list) {
  CmmqsQueue* idct = FindQueue(list, CMMQS_QUEUE_IDCT);
  if (!idct || !idct->started || list->pendingFreeCount == 0) return false;
  const LONGLONG* retired = idct->GetRetiredTimestamp();
  if (!retired) return false;
  bool freed = false;
  for (CmmqsEngineQueueList::PendingFree& e : list->pendingFrees) {
    // An entry stamped 7 stays while the retired value is 6 and is freed at 7. Entries empty out
    // of order, so the whole array is scanned instead of stopping at the first gap.
    if (!e.memory.block || e.timestamp > *retired) continue;
    vCmmqsHeapFreeBlock(&e.memory);
    e.memory = {};
    e.timestamp = 0;
    if (list->pendingFreeCount) --list->pendingFreeCount;
    freed = true;
  }
  return freed;
}

bool KickAndReclaim(CmmqsEngineQueueList* list) {
  for (CmmqsQueue* q = list->first; q; q = q->next) {
    if (!q->active) continue;
    // The kick comes before retireHeap so that the fences it waited for already count as retired.
    // The return value covers only the parked blocks, not what the heaps gave back.
    q->Kick();
    if (q->ibMode) retireHeap(q);
  }
  return RetirePendingFrees(list);
}

// A queue's kick waits for its last fence and then for its engine to go idle.
void vCmmqsWaitMultimediaIdle(CmmqsDevice* device) {
  eachEngine(device, [](CmmqsChip* engine) {
    for (CmmqsQueue* q = engine->engineQueues.first; q; q = q->next)
      if (q->started) q->Kick();
  });
}

void vCmmqsQuiesceEngineQueues(CmmqsChip* chip) {
  if (chip) KickAndReclaim(&chip->engineQueues);
}

bool ReclaimQueueHeaps(CmmqsEngineQueueList* list) {
  // Parked blocks are tried even when the list is not started, and their outcome does not affect
  // the result.
  RetirePendingFrees(list);
  if (!list->started) return false;
  bool any = false;
  for (CmmqsQueue* q = list->first; q; q = q->next) {
    // A queue without ibMode has no heap to retire and counts as success, so true does not prove
    // that memory was freed.
    if (!q->ibMode) any = true;
    else if (retireHeap(q)) any = true;
  }
  return any;
}

// Bit n stands for queue kind n, so kinds 1 and 3 give 0x0A. Kinds of 32 and above are left out
// because the shift would be undefined, and an engine index past the last gives 0.
ULONG ulCmmqsEngineQueueMask(const CmmqsQueueServer* server, ULONG engine) {
  CmmqsDevice* device = server ? server->header.device : nullptr;
  ULONG index = 0, mask = 0;
  eachEngine(device, [&](CmmqsChip* chip) {
    if (index++ != engine) return;
    for (CmmqsQueue* q = chip->engineQueues.first; q; q = q->next)
      if (q->kind < 32) mask |= 1u << q->kind;
  });
  return mask;
}

namespace {

CmmqsEngineQueueList::PendingFree* emptyPendingEntry(CmmqsEngineQueueList* list) {
  for (CmmqsEngineQueueList::PendingFree& e : list->pendingFrees)
    if (!e.memory.block) return &e;
  return nullptr;
}

}  // namespace

// Parks a buffer's block until the IDCT queue has passed the work issued so far. On any status
// other than CMMQS_SUBMIT_OK the buffer still owns its memory.
ULONG DeferFree(CmmqsEngineQueueList* list, ULONG queueListHandle, CmmqsMultimediaBuffer* buffer) {
  CmmqsQueue* idct = list ? FindQueue(list, CMMQS_QUEUE_IDCT) : nullptr;
  if (!idct) return CMMQS_DEFER_NO_IDCT;
  if (!buffer || !buffer->memory.block || buffer->listHandle != queueListHandle) return CMMQS_DEFER_NOT_LISTED;
  CmmqsEngineQueueList::PendingFree* entry = emptyPendingEntry(list);
  if (!entry) {
    // With the array full, each test first frees what has retired and then looks for a gap, so the
    // wait ends as soon as one parked block is done.
    auto roomMade = [](void* l) {
      auto* owner = static_cast<CmmqsEngineQueueList*>(l);
      RetirePendingFrees(owner);
      return emptyPendingEntry(owner) != nullptr;
    };
    ULONG hangs = 0;
    CmmqsChip* engine = list->engine ? list->engine : idct->device ? idct->device->chip : nullptr;
    if (!bCmmqsWaitUntil(engine, roomMade, list, &hangs)) return CMMQS_DEFER_TIMED_OUT;
    entry = emptyPendingEntry(list);
  }
  entry->memory = buffer->memory;
  // Stamped with the last number issued: if that is 40, the block is freed once 40 has retired.
  // Work submitted later must not use it.
  entry->timestamp = idct->GetTimestampRecord()->issued;
  ++list->pendingFreeCount;
  // Ownership has moved to the entry; clearing the handle keeps the block from being freed a
  // second time through the buffer.
  buffer->memory = {};
  return CMMQS_SUBMIT_OK;
}
