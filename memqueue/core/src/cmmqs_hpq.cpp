// High-priority queue markers on the primary engine's ring.
#include "cmmqs_hpq.h"

#include <cstring>
#include <new>

#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_parts.h"
#include "cmmqs_packets.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"

namespace {

constexpr ULONG kFetchedWindow = 49150;
constexpr ULONG kDisableHighPriorityQueue = 1u << 29;
constexpr ULONG kSequenceLocations[] = {0, 3, 6};
constexpr ULONG kRecordBytes = 32;

CmmqsRing* ringOf(const CmmqsHpqMarker* m) { return m->chip ? m->chip->ring : nullptr; }
ULONG sizeOf(const CmmqsRing* r) { return r->sizeDwords; }
// Distance in dwords going forward from one index to the other, across the wrap. The size is added
// first so that the unsigned subtraction cannot go below zero: in a ring of 65536, from 65530 to
// 10 gives 16.
ULONG dist(const CmmqsRing* r, ULONG from, ULONG to) { return (to + sizeOf(r) - from) % sizeOf(r); }
ULONG at(const CmmqsRing* r, ULONG i, ULONG k) { return r->base[(i + k) % sizeOf(r)]; }
// Writes go to the GPU's view (and the staging copy, so that it stays the same).
void put(CmmqsRing* r, ULONG i, ULONG k, ULONG value) {
  const ULONG j = (i + k) % sizeOf(r);
  r->base[j] = value;
  if (r->staging) r->staging[j] = value;
}
// The pointer must come from the buffer that writePointer uses, the staging copy when there is
// one; a pointer into the other buffer would give a meaningless index.
ULONG indexOf(const CmmqsRing* r, const ULONG* p) {
  return static_cast<ULONG>(p - (r->staging ? r->staging : r->base));
}
ULONG* writePointer(CmmqsRing* r) {
  ULONG wi = r->writeBack ? r->writeBack->writeIndex : 0;
  return (r->staging ? r->staging : r->base) + wi;
}
ULONG gpuRead(const CmmqsRing* r) { return r->writeBack ? r->writeBack->readPointer % sizeOf(r) : 0; }

// The count bits of the header are left out of the test, so a marker that skippable has patched is
// still recognised. A negative index, as in a forgotten chain, is no marker.
bool isMarker(const CmmqsRing* r, LONG i) {
  if (i < 0) return false;
  const ULONG w = at(r, i, 0);
  return (w >> 30) == 3 && ((w >> 8) & 0xFF) == 0x10 && at(r, i, 1) == CMMQS_MARKER_MAGIC;
}
LONGLONG markerStamp(const CmmqsRing* r, ULONG i) {
  return static_cast<LONGLONG>(at(r, i, 6) | ULONGLONG{at(r, i, 7)} << 32);
}

// Walks back from the previous marker over the lower-level markers that the GPU has not fetched
// yet; patched, each no-operation covers everything up to the next marker.
ULONG skippable(CmmqsHpqMarker* m, ULONG level, bool patch) {
  // With patch false this only counts, which is how BeginBatch decides whether to preempt;
  // EndBatch calls it again with patch true, and by then the GPU may have fetched more, so fewer
  // markers can qualify.
  CmmqsRing* r = ringOf(m);
  ULONG count = 0;
  const ULONG read = gpuRead(r);
  for (LONG p = m->previous; isMarker(r, p);) {
    const ULONG forward = at(r, p, 3);
    // The walk ends at the first marker of the same or a higher level, so older low-level batches
    // behind such a marker are not skipped.
    if (at(r, p, 4) >= level || forward == 0 || forward >= CMMQS_MARKER_MAX_LINK) break;
    // Measured forward from the current marker, so a small value means far behind. In a ring of
    // 65536, a marker 100 dwords back gives 65436 and passes; one 20000 back gives 45536 and ends
    // the walk.
    if (dist(r, m->current, p) < kFetchedWindow) break;  // too far back: overwritten soon
    // A waiting marker lies between the read pointer and the current marker. With read at 1000 and
    // current at 1500, a marker at 1200 gives 200 against 500 and passes; one at 900 wraps to a
    // large distance and stops the walk.
    if (dist(r, read, p) >= dist(r, read, m->current)) break;  // already fetched
    if (patch) {
      // A type-3 packet spans its count plus two dwords, hence the subtraction: a forward link of
      // 300 stores 298, and the no-operation ends exactly at the next marker.
      put(r, p, 0, (at(r, p, 0) & ~(0x3FFFu << 16)) | ((forward - 2) & 0x3FFF) << 16);
      r->readBack = r->base[p];
    }
    ++count;
    const ULONG back = at(r, p, 2);
    if (!back) break;
    p = static_cast<LONG>((p + sizeOf(r) - back) % sizeOf(r));
  }
  return count;
}

// The GPU changes the word while the CPU polls it, so it is read through a volatile pointer.
struct SequenceWait {
  volatile ULONG* word;
  ULONG value;
};

}  // namespace

CmmqsHpqMarker::~CmmqsHpqMarker() {
  if (recordBlock.block) vCmmqsHeapFreeBlock(&recordBlock);
}

// The locations are tried in order and the first that yields a block is kept. The block needs a
// CPU address, because EndBatch polls the record directly.
bool CmmqsHpqMarker::Initialize() {
  CmmqsMemoryManager* manager = chip && chip->header.device ? chip->header.device->memoryManager : nullptr;
  if (!manager) return false;
  for (ULONG location : kSequenceLocations)
    if (bCmmqsAllocChipBlock(manager, location, kRecordBytes, 32, &recordBlock)) break;
  if (!recordBlock.block || !recordBlock.heap->cpuAddress) {
    if (recordBlock.block) vCmmqsHeapFreeBlock(&recordBlock);
    return false;
  }
  // Sets code 0xA4 and class 5 and clears the high byte; bits 10-11 and 16-23 keep their values.
  recordBlock.block->usage = (recordBlock.block->usage & ~0xFF00A35Bu) | 0x50A4u;
  record = reinterpret_cast<ULONG*>(pCmmqsBlockCpuAddress(recordBlock.heap, recordBlock.block));
  recordGpu = ullCmmqsBlockGpuAddress(recordBlock.block, recordBlock.heap);
  std::memset(record, 0, kRecordBytes);
  record[0] = static_cast<ULONG>(recordGpu + 16);
  record[1] = static_cast<ULONG>(recordGpu + 20);
  record[2] = 0x80000004;
  // Starts at the current sequence. BeginBatch raises the sequence before using it, so the first
  // wait cannot be satisfied by this initial value.
  record[4] = record[5] = sequence;
  ready = 1;
  return true;
}

void CmmqsHpqMarker::ForgetChain() {
  // Only between batches, since EndBatch still needs the link to find what to replay. OpenBatch
  // therefore calls this before it sets the open flag.
  if (ready && !holder->open) previous = -1;
}

bool CmmqsHpqMarker::BeginBatch() {
  CmmqsRing* r = ringOf(this);
  CmmqsQueueServer* server = holder->server;
  ULONG level = holder->level;
  // A nested batch inside a preempting one writes no marker of its own; its commands join the
  // current batch and only the issued counter moves on.
  if (preempting) {
    server->timestamps.counter += ulCmmqsLevelStep(at(r, current, 4));
    return true;
  }
  // A list whose attached window asks for it never preempts nor is preempted.
  const CmmqsQueueList* list = holder->list;
  if (list && (list->stateFlags & CMMQS_QL_ATTACHED) && (list->stateFlags & CMMQS_QL_WINDOW_OPTION)) {
    level = 0;
    // Without a previous marker the back link is 0 and the preemption test below cannot pass.
    previous = -1;
  }
  ULONG* p = pCmmqsRingReserve(r, CMMQS_MARKER_DWORDS);
  if (!p) return false;
  const ULONG here = indexOf(r, p);
  ULONG back = 0;
  // A marker too far back for a link is dropped, which starts a new chain here.
  if (isMarker(r, previous) && dist(r, previous, here) <= CMMQS_MARKER_MAX_LINK)
    back = dist(r, previous, here);
  else
    previous = -1;
  const ULONG words[CMMQS_MARKER_DWORDS] = {CMMQS_MARKER_HEADER, CMMQS_MARKER_MAGIC, back, 0, level, 0, 0, 0};
  std::memcpy(p, words, sizeof words);
  vCmmqsRingCommit(r, p + CMMQS_MARKER_DWORDS);
  current = static_cast<LONG>(here);
  // Completes the link in both directions; skippable needs this forward distance to know how far
  // the previous marker's no-operation must reach.
  if (previous >= 0) put(r, previous, 3, back);
  const ULONG ahead = chip->header.device->settings.HpqBlocksAheadToPreempt;
  if (previous >= 0 && at(r, previous, 4) < level) {
    const ULONG n = skippable(this, level, false);
    // Nothing waiting to skip: no preemption point is needed.
    preempting = n > 0 && (ahead == 0 || n >= ahead);
  }
  if (preempting) {
    ++sequence;
    record[6] = sequence;
    ULONG* q = pCmmqsRingReserve(r, 4);
    if (!q) {
      // Without room for the sequence write EndBatch would wait for a value that never arrives, so
      // the batch runs in ring order instead.
      preempting = 0;
    } else {
      // Makes the GPU write the sequence into word 4 of the record, at byte 16, once it has got
      // past the earlier batches and this marker.
      q[0] = ulCmmqsType3(CMMQS_OPCODE_MEMORY_WRITE, 3);
      q[1] = static_cast<ULONG>(recordGpu + 16);
      q[2] = static_cast<ULONG>((recordGpu + 16) >> 32);
      q[3] = sequence;
      vCmmqsRingCommit(r, q + 4);
    }
  }
  server->timestamps.counter += ulCmmqsLevelStep(level);
  return true;
}

// Without preemption this only emits the timestamp and fills in the marker. With it, the order
// matters: patch the waiting markers, submit, wait for the sequence, find the oldest unretired
// batch, emit a timestamp below that batch's, then copy the skipped range behind this batch.
void CmmqsHpqMarker::EndBatch() {
  CmmqsRing* r = ringOf(this);
  CmmqsQueueServer* server = holder->server;
  LONG replay = -1;
  batchTimestamp = server->timestamps.counter;
  if (preempting) {
    skippable(this, holder->level, true);
    ulCmmqsRingSubmit(r, writePointer(r), false);
    SequenceWait w{&record[4], sequence};
    ULONG hangs = 0;
    const bool reached = bCmmqsWaitUntil(
        chip, [](void* c) { return *static_cast<SequenceWait*>(c)->word == static_cast<SequenceWait*>(c)->value; }, &w,
        &hangs);
    // The patched batches have been skipped, or will be: they are written again even when the
    // GPU did not reach the preemption point in time, so that no command is lost.
    (void)reached;
    {
      const LONGLONG retired = llCmmqsChipRetiredTimestamp(chip);
      if (retired < server->timestamps.counter) {
        // The oldest batch that has not retired is where the replay starts.
        for (LONG p = previous; isMarker(r, p);) {
          if (markerStamp(r, p) <= retired) break;
          replay = p;
          const ULONG back = at(r, p, 2);
          if (!back) break;
          p = static_cast<LONG>((p + sizeOf(r) - back) % sizeOf(r));
        }
        if (replay >= 0) {
          // This batch runs before the replayed ones, so its stamp must lie above the retired one
          // and below theirs. With 1000 retired and a level 0 replay stamped 1100, the step of 100
          // gives 1100, which is not below, so 1001 is used.
          batchTimestamp = retired + ulCmmqsLevelStep(at(r, replay, 4));
          if (batchTimestamp >= markerStamp(r, replay)) {
            batchTimestamp = retired + 1;
            // The raised level is copied along with the marker below, so a later preemption ahead
            // of that copy takes the smaller step: 20 instead of 100 for a former level 0.
            put(r, replay, 4, at(r, replay, 4) + 1);
          }
        }
      }
    }
  }
  bCmmqsChipEmitTimestamp(chip, batchTimestamp);
  // The last three words are known only now. Words 6 and 7 hold the stamp that later replay walks
  // compare with the retired one.
  put(r, current, 5, dist(r, current, gpuRead(r)));
  put(r, current, 6, static_cast<ULONG>(batchTimestamp));
  put(r, current, 7, static_cast<ULONG>(static_cast<ULONGLONG>(batchTimestamp) >> 32));
  if (preempting && replay >= 0) {
    // The skipped batches again, behind this one, with their markers restored and relinked.
    const ULONG length = dist(r, replay, current);
    ULONG* q = length ? pCmmqsRingReserve(r, length) : nullptr;
    if (q) {
      const ULONG start = indexOf(r, q);
      // Read through the ring index because the source may wrap, while the destination is written
      // as one run. The stamps in the markers are copied unchanged.
      for (ULONG k = 0; k < length; ++k) q[k] = at(r, replay, k);
      LONG lastK = -1;
      for (ULONG k = 0; k + CMMQS_MARKER_DWORDS <= length; ++k) {
        if (!isMarker(r, static_cast<LONG>((replay + k) % sizeOf(r)))) continue;
        const ULONG copy = (start + k) % sizeOf(r);
        // The source header may carry the patched count; copied as it is, it would make the GPU
        // skip the batch a second time.
        q[k] = CMMQS_MARKER_HEADER;
        q[k + 3] = 0;
        // The first copy links back to this batch's marker and the others to the copy before them:
        // markers at offsets 0, 300 and 700 get back links of 300 and 400 for the last two.
        if (lastK < 0) {
          q[k + 2] = dist(r, current, copy);
          put(r, current, 3, q[k + 2]);
        } else {
          q[k + 2] = k - static_cast<ULONG>(lastK);
          q[lastK + 3] = k - static_cast<ULONG>(lastK);
        }
        lastK = static_cast<LONG>(k);
      }
      ulCmmqsRingSubmit(r, q + length, false);
      // The newest marker in the ring is now the last copy, so the next batch must link to that
      // one and not to this batch.
      previous = lastK >= 0 ? static_cast<LONG>((start + lastK) % sizeOf(r)) : current;
    } else {
      previous = current;
    }
  } else {
    previous = current;
  }
  preempting = 0;
}

bool CreateHpq(CmmqsChip* engine, CmmqsQueueServer* server) {
  CmmqsDevice* device = engine ? engine->header.device : nullptr;
  if (!device || !server || engine->hpq || !engine->ring || engine->ring->sizeDwords <= CMMQS_HPQ_MIN_RING_DWORDS)
    return false;
  if (device->settings.flags & kDisableHighPriorityQueue) return false;
  CmmqsMemoryManager* manager = device->memoryManager;
  CmmqsMemHandle memory{};
  auto* holder = static_cast<CmmqsHpqHolder*>(pvCmmqsHeapAlloc(manager, sizeof(CmmqsHpqHolder), CMMQS_KIND_HPQ, &memory));
  if (!holder) return false;
  std::memset(holder, 0, sizeof *holder);
  // The holder keeps the handle of its own memory, which vCmmqsDestroyHpq needs to free it.
  holder->memory = memory;
  holder->server = server;
  const ULONG bytes = engine->ring->sizeDwords * 4;
  holder->shadow.buffer = static_cast<ULONG*>(pvCmmqsHeapAlloc(manager, bytes, CMMQS_KIND_HPQ, &holder->shadow.memory));
  CmmqsMemHandle markerMemory{};
  void* place = holder->shadow.buffer
                    ? pvCmmqsHeapAlloc(manager, sizeof(CmmqsHpqMarker), CMMQS_KIND_HPQ, &markerMemory)
                    : nullptr;
  if (place) {
    holder->shadow.valid = 1;
    holder->shadow.end = holder->shadow.buffer + engine->ring->sizeDwords;
    auto* marker = new (place) CmmqsHpqMarker;
    marker->memory = markerMemory;
    marker->chip = engine;
    marker->holder = holder;
    // Stored before Initialize, so that a marker whose setup fails is still destroyed with the
    // holder.
    holder->marker = marker;
    if (marker->Initialize()) {
      holder->alternate = (server->flags & CMMQS_QS_FLAG_HPQ_ALTERNATE) ? engine->hpqAlternate : nullptr;
      if (holder->alternate && holder->alternate->Check())
        holder->inUse = holder->alternate;
      else
        holder->inUse = marker;
    }
  }
  // Attached even when setup failed, because vCmmqsDestroyHpq finds the partly built holder
  // through the engine.
  engine->hpq = holder;
  if (!holder->inUse) {
    vCmmqsDestroyHpq(engine);
    return false;
  }
  holder->created = 1;
  return true;
}

void vCmmqsDestroyHpq(CmmqsChip* engine) {
  CmmqsHpqHolder* holder = engine ? engine->hpq : nullptr;
  if (!holder) return;
  if (CmmqsHpqMarker* marker = holder->marker) {
    // The handle lies inside the object being destroyed, so it is copied out first; the holder's
    // own handle below is treated the same way. The marker was built in place, hence the explicit
    // destructor call.
    CmmqsMemHandle memory = marker->memory;
    marker->~CmmqsHpqMarker();
    vCmmqsHeapFree(&memory);
  }
  if (holder->shadow.memory.block) vCmmqsHeapFree(&holder->shadow.memory);
  CmmqsMemHandle memory = holder->memory;
  engine->hpq = nullptr;
  vCmmqsHeapFree(&memory);
}

bool OpenBatch(CmmqsHpqHolder* h, const CmmqsQueueList* list, CmmqsContext* context, ULONG level, ULONG openerWord) {
  if (!h || !h->inUse) return false;
  // Only the outermost opening sets the level, list and suspended state; nested ones run under
  // them, so an inner level 2 inside an outer level 1 is marked as 1.
  if (!h->open) {
    CmmqsQueueServer* s = h->server;
    h->suspended = (s->noticeByte & CMMQS_QSB_SUSPENDED) || s->halted;
    if (h->suspended) h->inUse->ForgetChain();
    h->level = level;
    h->openerWord = openerWord;
    h->list = list;
    h->context = context;
    h->open = 1;
  }
  bool result = true;
  if (!h->suspended) result = h->inUse->BeginBatch();
  // Counted even when BeginBatch fails, so such an opening still has to be matched by CloseBatch.
  ++h->nesting;
  return result;
}

void CloseBatch(CmmqsHpqHolder* h) {
  if (!h || !h->nesting) return;
  if (--h->nesting == 0) h->open = 0;
  // Runs for nested closes too. The suspended state is the one taken at the outermost opening, so
  // a change in between cannot separate a BeginBatch from its EndBatch.
  if (!h->suspended) h->inUse->EndBatch();
}

LONGLONG BatchTimestamp(CmmqsHpqHolder* h) {
  // While suspended no marker is written and the server's counter stands in. Otherwise the batch's
  // own stamp is returned, which after a preemption can be lower than the counter.
  if (!h || h->suspended || !h->inUse) return h && h->server ? h->server->timestamps.counter : 0;
  return h->inUse->GetBatchTimestamp();
}

bool bCmmqsHpqAlternateInUse(const CmmqsChip* engine) {
  const CmmqsHpqHolder* h = engine ? engine->hpq : nullptr;
  return h && h->alternate && h->inUse == h->alternate;
}

bool bCmmqsHpqInUse(const CmmqsQueueServer* server) {
  const CmmqsDevice* device = server ? server->header.device : nullptr;
  const CmmqsChip* chip = device ? device->chip : nullptr;
  return chip && chip->hpq && chip->hpq->created && (server->highPriorityEnable & 1) &&
         !(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES);
}
