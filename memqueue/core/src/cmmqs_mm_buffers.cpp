// Multimedia command buffers of the auxiliary engines' queues, the engine interface of procedure
// 88, the IDCT operations of procedure 75 and the combined submission.
#include "cmmqs_mm_buffers.h"

#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_engine_queue.h"
#include "cmmqs_mm_buffer.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_wait.h"
#include "eng/eng.h"
#include "memqueue/cmmqs_status.h"

namespace {

// Hands out command buffers from a queue's heap, submits them to one or more engines and reports
// when their timestamps have retired. Allocation takes a heap block, records it in a slot of the
// caller's queue list and registers the slot in the first chip's handle table; free and submit
// find it again by that index together with the list handle. A submission uses one timestamp on
// all engines that have the kind, so a single value stands for the whole set. Kernel callers
// arrive through the entry functions and escape callers through `CmmqsMmCaller`, which decides the
// lists they reach and whether command words are probed. The IDCT and combined operations are
// built on these same functions.
constexpr ULONG kMmSlotMarker = 0x4D4D4246;
// Answer of the IDCT query when the timestamp is still pending, kept apart from the error codes.
constexpr ULONG kStatusNotRetired = 0x10000;

CmmqsDevice* deviceOf(const CmmqsQueueServer* server) { return server ? server->header.device : nullptr; }

// The handle table used for the buffer slots belongs to the first chip's list, whichever engines
// later run the buffer.
CmmqsEngineQueueList* primaryList(const CmmqsQueueServer* server) {
  CmmqsDevice* device = deviceOf(server);
  return device && device->chip ? &device->chip->engineQueues : nullptr;
}

// Engine i of the device: the first chip alone, or its linked chips up to the first empty entry.
CmmqsChip* engineAt(CmmqsDevice* device, ULONG i) {
  CmmqsChip* first = device ? device->chip : nullptr;
  if (!first) return nullptr;
  if (!first->linked[0]) return i == 0 ? first : nullptr;
  // Each entry up to i is tested, so a gap ends the list: with entries 0, 1 and 3 filled, i = 3
  // answers null at k = 2. The bound is tested before the entry is read.
  for (ULONG k = 0; k <= i; ++k)
    if (k >= CMMQS_CHIP_MAX_LINKED || !first->linked[k]) return nullptr;
  return first->linked[i];
}

// An escape caller reaches only its own lists; the kernel path any list of the server.
CmmqsQueueList* findList(CmmqsQueueServer* server, ULONG handle, const CmmqsMmCaller& caller) {
  // Handle 0 means no list and is refused before either lookup.
  if (!server || !handle) return nullptr;
  if (caller.path == CmmqsCallPath::escape) return pCmmqsFindQueueList(server, caller.context, handle);
  return static_cast<CmmqsQueueList*>(pCmmqsQueueListOf(server, handle));
}

// The list's slot registered under the index for this queue, holding a block; null otherwise.
CmmqsMmBufferSlot* findSlot(CmmqsQueueServer* server, CmmqsQueueList* list, ULONG index, const CmmqsQueue* queue) {
  CmmqsEngineQueueList* engine = primaryList(server);
  if (!engine || !engine->handleTable.slots) return nullptr;
  const CmmqsHandleTable& table = engine->handleTable;
  // The object found is only compared by address with the list's own slots. An index that leads to
  // some other kind of object therefore yields null without that object being read.
  void* object = pvCmmqsHandleLookup(&table, index);
  if (!object || !table.side || index >= table.sideCount || table.side[index].currentKey != list->handle)
    return nullptr;
  for (CmmqsMmBufferSlot& slot : list->mmSlots)
    if (&slot == object) return slot.block && slot.queue == queue ? &slot : nullptr;
  return nullptr;
}

// Unregisters and clears the slot but does not free its block. Callers must copy or use the heap
// and block first, and the handle has to be removed before the memset wipes the index.
void forgetSlot(CmmqsQueueServer* server, CmmqsQueueList* list, CmmqsMmBufferSlot* slot) {
  CmmqsEngineQueueList* engine = primaryList(server);
  if (slot->index && engine && engine->handleTable.slots)
    vCmmqsHandleRemoveWithKey(&engine->handleTable, slot->index, list->handle);
  std::memset(slot, 0, sizeof *slot);
}

// Walks the whole used list. `block` is compared and not dereferenced, so a pointer to a block
// that has already gone gives false; the heap itself must still exist.
bool onUsedList(const CmmqsHeap* heap, const CmmqsHeapBlock* block) {
  for (void* e = heap->usedList.links.first; e; e = CmmqsBlockLinks::next(e))
    if (e == block) return true;
  return false;
}

// Rounds up to a multiple of the unit: 100 with unit 64 gives 163 / 64 * 64 = 128. Unit 0 leaves
// the value alone. The sum can wrap in 32 bits, which the caller has to check for.
ULONG roundUp(ULONG value, ULONG unit) { return unit ? (value + unit - 1) / unit * unit : value; }

bool severalEngines(const CmmqsQueueServer* server) { return server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES; }

// One entry onto the kind's queues of the selected engines; the others get a fence with the same
// timestamp so that all of them advance in step.
ULONG submitToKind(CmmqsQueueServer* server, CmmqsQueue* primary, ULONG engineMask, ULONG entryFlags,
                   CmmqsMultimediaBuffer* buffer, const ULONG* words, ULONG dwords, CmmqsMmSubmitResult* result) {
  // Taken once, before the loop, so that all engines receive the same value. It is stored in the
  // result at once and is therefore present even when the submission fails.
  const LONGLONG stamp = primary->NextTimestamp();
  result->timestamp = stamp;
  ULONG set = engineMask;
  // Mask 0 means engine 0. Without several engines, engine 0 is added whatever the mask says.
  if (engineMask == 0 || !severalEngines(server)) set |= 1;
  CmmqsDevice* device = deviceOf(server);
  ULONG status = CMMQS_QS_DONE;
  bool failed = false;
  for (ULONG i = 0; i < CMMQS_QUEUE_ENGINES; ++i) {
    CmmqsChip* engine = engineAt(device, i);
    CmmqsQueue* q = engine ? FindQueue(&engine->engineQueues, primary->kind) : nullptr;
    // A missing queue leaves its bit in `set`, which the check after the loop relies on.
    if (!q) continue;
    const ULONG bit = 1u << i;
    // After the first failure no further engine gets the work, so `status` keeps the code of the
    // engine that failed.
    if (failed) {
      // Waits for the stamp must not stall on the engines that never got the work.
      q->Kick();
      q->SetSubmitTimestamp(stamp);
      set &= ~bit;
      continue;
    }
    if (set & bit) {
      // Cleared before the outcome is known: bits left at the end stand for missing queues and not
      // for failed submissions.
      set &= ~bit;
      const ULONG passed = entryFlags & CMMQS_MMF_QUEUE_BITS;
      // Command words take precedence; the caller passes either words or a buffer and null for the
      // other.
      ULONG st = words ? q->SubmitCommands(words, dwords, stamp, passed) : q->SubmitBuffer(buffer, dwords, stamp, passed);
      if (st != CMMQS_SUBMIT_OK) {
        failed = true;
        status = st;
      }
    } else {
      q->WriteFenceOnly(stamp);
    }
  }
  // The other engines have already been served here. With several engines, mask 5 and no such
  // queue on engine 2, engine 0 has its work, `set` is still 4 and the answer is a bad argument.
  if (status == CMMQS_QS_DONE && set) status = CMMQS_QS_BAD_ARGUMENT;  // a selected engine lacks the kind
  return status;
}

// An inactive queue counts as retired, so nobody waits for a queue that is not running. The
// comparison is unsigned: a negative stamp becomes a huge value and stays pending on an active
// queue.
bool retired(CmmqsQueue* queue, LONGLONG stamp) {
  return !queue->active || OldestRetiredTimestamp(queue) >= static_cast<ULONGLONG>(stamp);
}

// Carries both values of the test through the single untyped pointer of the wait callback.
struct RetireWait {
  CmmqsQueue* queue;
  LONGLONG stamp;
};

// The lambda captures nothing and so can be passed as a plain function pointer; its data travels
// in `w` on this stack frame. The device and chip must exist, which holds once a primary queue has
// been found.
bool waitRetired(CmmqsQueueServer* server, CmmqsQueue* queue, LONGLONG stamp) {
  RetireWait w{queue, stamp};
  auto test = [](void* c) {
    auto* x = static_cast<RetireWait*>(c);
    return retired(x->queue, x->stamp);
  };
  ULONG hangs = 0;
  return bCmmqsWaitUntil(deviceOf(server)->chip, test, &w, &hangs);
}

// The entry functions turn untyped word records into typed ones and name the kernel path with no
// context, so list handles are looked up among all lists of the server.
ULONG STDCALL entryAlloc(CmmqsQueueServer* server, const ULONG* request, ULONG* reply) {
  return ulCmmqsMmAlloc(server, reinterpret_cast<const CmmqsMmAllocRequest*>(request),
                        reinterpret_cast<CmmqsMmAllocReply*>(reply), CmmqsMmCaller{CmmqsCallPath::kernel, nullptr});
}
ULONG STDCALL entryFree(CmmqsQueueServer* server, const ULONG* request) {
  return ulCmmqsMmFree(server, reinterpret_cast<const CmmqsMmFreeRequest*>(request),
                       CmmqsMmCaller{CmmqsCallPath::kernel, nullptr});
}
ULONG STDCALL entrySubmit(CmmqsQueueServer* server, const ULONG* request, ULONG* reply) {
  return ulCmmqsMmSubmit(server, reinterpret_cast<const CmmqsMmSubmitRequest*>(request),
                         reinterpret_cast<CmmqsMmSubmitReply*>(reply), CmmqsMmCaller{CmmqsCallPath::kernel, nullptr});
}
// Flush and query name no queue list, so they need no caller.
ULONG STDCALL entryFlush(CmmqsQueueServer* server, const ULONG* request) {
  return ulCmmqsMmFlush(server, reinterpret_cast<const CmmqsMmFlushRequest*>(request));
}
ULONG STDCALL entryQuery(CmmqsQueueServer* server, const ULONG* request, ULONG* reply) {
  return ulCmmqsMmQuery(server, reinterpret_cast<const CmmqsMmQueryRequest*>(request),
                        reinterpret_cast<CmmqsMmQueryReply*>(reply));
}

}  // namespace

// Answers null alike for a missing server, device, chip or kind, so callers need just one test.
CmmqsQueue* pCmmqsPrimaryQueue(CmmqsQueueServer* server, ULONG kind) {
  CmmqsEngineQueueList* list = primaryList(server);
  return list ? FindQueue(list, kind) : nullptr;
}

// Picks a free slot, takes a heap block, registers the slot and answers its index and CPU address.
// The slot is filled only once a block exists, so the failures before that leave it free.
ULONG ulCmmqsMmAlloc(CmmqsQueueServer* server, const CmmqsMmAllocRequest* rq, CmmqsMmAllocReply* reply,
                     const CmmqsMmCaller& caller) {
  if (!server || !rq || !reply) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueue* queue = pCmmqsPrimaryQueue(server, rq->kind);
  if (!queue) return CMMQS_QS_NOTHING_DONE;
  EnableQueueOnAllEngines(queue);
  if (!queue->ibMode) return CMMQS_QS_NOT_NOW;
  // Failures from here on answer index 0 and address 0; the earlier returns leave the reply
  // untouched.
  reply->index = 0;
  reply->cpu = 0;
  CmmqsQueueList* list = findList(server, rq->list, caller);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  CmmqsHeap* heap = queue->ibMemory.heap;
  if (!heap) return CMMQS_QS_NO_BLOCK;
  // A kernel address goes only to kernel callers; escape callers get their own view.
  ULONG cpuBase = 0;
  if ((rq->flags & 1u) && caller.path == CmmqsCallPath::kernel) {
    // A list must carry the kernel address flag before a kernel caller can ask for that address
    // with bit 0.
    if (!(list->stateFlags & CMMQS_QL_KERNEL_ADDRESS)) return CMMQS_QS_BAD_ARGUMENT;
    cpuBase = heap->cpuAddress;
  } else {
    ULONG& view = list->mmHeapCpu[queue->kind < 5 ? queue->kind : 0];
    if (!view) view = heap->cpuAddress;  // the client's view of a heap is its kernel address here
    if (!view) return CMMQS_QS_NOT_MAPPED;
    cpuBase = view;
  }
  CmmqsMmBufferSlot* slot = nullptr;
  for (CmmqsMmBufferSlot& s : list->mmSlots)
    if (!s.block) {
      slot = &s;
      break;
    }
  if (!slot) return CMMQS_QS_SLOTS_FULL;
  // The upper limit keeps the byte count within 32 bits: 0x3FFFFFFF * 4 is 0xFFFFFFFC, while one
  // dword more would wrap to 0.
  if (rq->dwords == 0 || rq->dwords > 0x3FFFFFFFu) return CMMQS_QS_NO_BLOCK;
  const ULONG size = roundUp(rq->dwords * 4, queue->lengthAlignment);
  // Catches a wrap in the rounding: 0xFFFFFFFC with alignment 64 wraps to 0, which is below the
  // size asked for.
  if (size < rq->dwords * 4) return CMMQS_QS_NO_BLOCK;
  // Runs at most twice. A first failure retires pending blocks and tries again, and a second gives
  // up; with nothing pending there is no point in a retry and the answer is a timeout.
  for (int attempt = 0;; ++attempt) {
    // The free total is only a first filter, and the allocation may still answer null, for
    // instance when no single free piece is large enough.
    CmmqsHeapBlock* block = heap->freeList.total >= size
                                ? pCmmqsHeapAlloc(false, heap, 0, size, CmmqsAlignment{queue->addressAlignment, 0}, nullptr)
                                : nullptr;
    if (block) {
      slot->marker = kMmSlotMarker;
      slot->heap = heap;
      slot->block = block;
      slot->queue = queue;
      CmmqsEngineQueueList* engine = primaryList(server);
      slot->index = engine && engine->handleTable.slots ? ulCmmqsHandleInsertWithKey(&engine->handleTable, slot, list->handle) : 0;
      // Index 0 means that there is no handle table or that the insertion failed. The block goes
      // back and the slot is cleared, because without an index no caller could name the buffer
      // again.
      if (!slot->index) {
        CmmqsMemHandle h{heap, block};
        vCmmqsHeapFreeBlock(&h);
        std::memset(slot, 0, sizeof *slot);
        return 768;
      }
      reply->index = slot->index;
      reply->cpu = cpuBase + static_cast<ULONG>(block->offset);
      return CMMQS_QS_DONE;
    }
    if (!heap->pendingList.links.first) return CMMQS_QS_TIMED_OUT;
    if (attempt > 0) return CMMQS_QS_NO_BLOCK;
    ULONGLONG oldest = OldestRetiredTimestamp(queue);
    // The heap takes signed limits. An all-ones value would become -1 in a plain cast and retire
    // nothing, so large values are held at the signed maximum.
    LONGLONG limit = oldest > 0x7FFFFFFFFFFFFFFFull ? 0x7FFFFFFFFFFFFFFFll : static_cast<LONGLONG>(oldest);
    bCmmqsHeapRetire(heap, limit, limit);
  }
}

// Returns the block at once, without looking at timestamps. A buffer that is still to be executed
// is released through the free-after flag of its submission instead.
ULONG ulCmmqsMmFree(CmmqsQueueServer* server, const CmmqsMmFreeRequest* rq, const CmmqsMmCaller& caller) {
  if (!server || !rq) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueue* queue = pCmmqsPrimaryQueue(server, rq->kind);
  if (!queue) return CMMQS_QS_NOTHING_DONE;
  CmmqsQueueList* list = findList(server, rq->list, caller);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  CmmqsMmBufferSlot* slot = findSlot(server, list, rq->index, queue);
  if (!slot) return CMMQS_QS_NOTHING_DONE;
  // Heap and block are copied first because forgetting the slot erases them.
  CmmqsMemHandle h{slot->heap, slot->block};
  forgetSlot(server, list, slot);
  if (onUsedList(h.heap, h.block)) vCmmqsHeapFreeBlock(&h);
  return CMMQS_QS_DONE;
}

// Handles up to three entries in order and stops at the first failure. Entries before it stay
// submitted and their results stay in the reply.
ULONG ulCmmqsMmSubmit(CmmqsQueueServer* server, const CmmqsMmSubmitRequest* rq, CmmqsMmSubmitReply* reply,
                      const CmmqsMmCaller& caller) {
  if (!server || !rq || !reply) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueList* list = findList(server, rq->list, caller);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  ULONG status = CMMQS_QS_DONE;
  for (ULONG i = 0; i < 3 && status == CMMQS_QS_DONE; ++i) {
    const CmmqsMmSubmitEntry& e = rq->entries[i];
    if (!e.kind) continue;
    CmmqsQueue* queue = pCmmqsPrimaryQueue(server, e.kind);
    if (!queue) return CMMQS_QS_NOTHING_DONE;
    EnableQueueOnAllEngines(queue);
    CmmqsMmSubmitResult& result = reply->results[i];
    result.kind = e.kind;
    if (CmmqsEngineQueueList* engine = primaryList(server); engine && engine->countOnly) {
      // Count-only mode queues nothing and raises the timestamp that came in with the reply: 7
      // becomes 8. The reply's incoming contents therefore matter.
      ++result.timestamp;
      continue;
    }
    if (e.flags & CMMQS_MMF_COMMAND_WORDS) {
      // Command words have no slot and no heap block, so there is nothing to free afterwards.
      if (e.flags & CMMQS_MMF_FREE_AFTER) return CMMQS_QS_BAD_ARGUMENT;
      const auto* words = reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(e.buffer));
      // The kernel copies these words into its ring: from an escape they must lie in the
      // caller's own user memory and be readable.
      if (!words || e.dwords > 0x3FFFFFFFu) return CMMQS_QS_BAD_ARGUMENT;
      // Widened before the multiplication; with the limit above, the product fits even a 32-bit
      // SIZE_T.
      const SIZE_T bytes = SIZE_T{e.dwords} * 4;
      if (caller.path == CmmqsCallPath::escape &&
          (!EngProbeUserWrite(const_cast<ULONG*>(words), bytes) || !EngProbeUserRead(words, bytes)))
        return CMMQS_QS_BAD_ARGUMENT;
      status = submitToKind(server, queue, rq->engineMask, e.flags, nullptr, words, e.dwords, &result);
      continue;
    }
    // Without the command words flag, `buffer` is a slot index and not an address. A slot of
    // another list or another queue is not found.
    CmmqsMmBufferSlot* slot = findSlot(server, list, e.buffer, queue);
    if (!slot) return CMMQS_QS_BAD_ARGUMENT;
    CmmqsMultimediaBuffer buffer{reinterpret_cast<ULONG*>(pCmmqsBlockCpuAddress(slot->heap, slot->block)),
                                 CmmqsMemHandle{slot->heap, slot->block}, e.dwords, list->handle};
    status = submitToKind(server, queue, rq->engineMask, e.flags, &buffer, nullptr, e.dwords, &result);
    if (status != CMMQS_QS_DONE) break;
    if (e.flags & CMMQS_MMF_FREE_AFTER) {
      // The timestamp comes from the submission just made, so the block stays in place until the
      // engines have passed it. The slot is forgotten last because this call still reads its heap
      // and block.
      vCmmqsHeapFreeDeferred(slot->heap, slot->block, 0, result.timestamp);
      forgetSlot(server, list, slot);
    }
  }
  return status;
}

// Kicks the active queues of each kind named, on all engines. Kind 0, missing engines and missing
// queues are passed over, and null arguments count as nothing to do.
ULONG ulCmmqsMmFlush(CmmqsQueueServer* server, const CmmqsMmFlushRequest* rq) {
  if (!server || !rq) return CMMQS_QS_DONE;
  CmmqsDevice* device = deviceOf(server);
  for (ULONG kind : rq->kinds) {
    if (!kind) continue;
    for (ULONG i = 0; i < CMMQS_QUEUE_ENGINES; ++i) {
      CmmqsChip* engine = engineAt(device, i);
      CmmqsQueue* q = engine ? FindQueue(&engine->engineQueues, kind) : nullptr;
      if (q && q->active) q->Kick();
    }
  }
  return CMMQS_QS_DONE;
}

ULONG ulCmmqsMmQuery(CmmqsQueueServer* server, const CmmqsMmQueryRequest* rq, CmmqsMmQueryReply* reply) {
  if (!server || !rq || !reply) return CMMQS_QS_BAD_ARGUMENT;
  // Only the low two bits count: 0 polls, 1 waits, and 2 and 3 are refused.
  const ULONG mode = rq->mode & 3;
  if (mode >= 2) return CMMQS_QS_NOTHING_DONE;
  for (ULONG i = 0; i < 3; ++i) {
    const CmmqsMmQueryEntry& e = rq->entries[i];
    if (!e.kind) continue;
    CmmqsQueue* queue = pCmmqsPrimaryQueue(server, e.kind);
    if (!queue) return CMMQS_QS_BAD_ARGUMENT;
    reply->entries[i].kind = e.kind;
    bool done = retired(queue, e.timestamp);
    // A wait that ends without success is no error: the entry answers done = 0 and the call still
    // succeeds.
    if (!done && mode == 1) done = waitRetired(server, queue, e.timestamp);
    reply->entries[i].done = done ? 1 : 0;
  }
  return CMMQS_QS_DONE;
}

// Releases whatever multimedia buffers the list still holds. Slots are cleared even when their
// block can no longer be freed.
void vCmmqsFreeListMmBuffers(CmmqsQueueServer* server, CmmqsQueueList* list) {
  if (!server || !list) return;
  for (CmmqsMmBufferSlot& slot : list->mmSlots) {
    if (!slot.block) continue;
    CmmqsMemHandle h{slot.heap, slot.block};
    // A heap the queue has given back since took its blocks with it.
    bool live = slot.queue && slot.queue->ibMemory.heap == slot.heap && onUsedList(h.heap, h.block);
    forgetSlot(server, list, &slot);
    if (live) vCmmqsHeapFreeBlock(&h);
  }
}

// Fills the caller's record with the server and the kernel entry functions, each of which takes
// that server as its first argument. The size field must match before anything is written, and the
// engine queues must have been started.
ULONG CMMQS_PROC ulCmmqsGetEngineInterface(CmmqsContext* context, void* second, CmmqsMmEngineInterface* record) {
  CmmqsQueueServer* server = context && context->device ? context->device->queueServer : nullptr;
  if (!server || !record || record->size != sizeof *record) return CMMQS_QS_BAD_ARGUMENT;
  if (second) return CMMQS_QS_NOT_NOW;
  CmmqsEngineQueueList* engine = primaryList(server);
  if (!engine || !engine->started) return 32;
  record->server = server;
  record->AllocMmBuffer = entryAlloc;
  record->FreeMmBuffer = entryFree;
  record->SubmitMmBuffers = entrySubmit;
  record->FlushMmQueues = entryFlush;
  record->QueryMmBuffers = entryQuery;
  return CMMQS_QS_DONE;
}

namespace {

// Queue-list buffers 1 and 2 of the IDCT record through procedure 79.
ULONG submitListBuffers(CmmqsQueueServer* server, CmmqsContext* context, CmmqsIdctRecord* r) {
  // Buffers with a byte count of 0 are skipped. The record keeps the timestamp of the last one
  // accepted, also when a later one fails.
  for (ULONG i = 0; i < 2; ++i) {
    if (!r->bufferBytes[i]) continue;
    CmmqsQueueBufferRequest rq{};
    rq.size = sizeof rq;
    rq.flags = r->submitFlags;
    rq.queue = r->list;
    rq.buffer = r->buffers[i];
    rq.bytes = r->bufferBytes[i];
    if (bCmmqsHighPriorityQueueCreated(server) && (server->highPriorityEnable & 1) && !severalEngines(server)) {
      // Bit 2 outranks bit 1, so options 6 give level 2. The level is set only when the high
      // priority queue exists and is enabled and there is a single engine.
      ULONG level = (r->options & 4) ? 2 : (r->options & 2) ? 1 : 0;
      rq.options |= level << CMMQS_QBO_PRIORITY_SHIFT;
    }
    ULONG status = ulCmmqsSubmitQueueBuffer(context, &rq);
    if (status != CMMQS_QS_DONE) return status;
    r->bufferTimestamp = rq.timestamp;
  }
  return CMMQS_QS_DONE;
}

// Each block goes as its own one-entry request with engine mask 0. The block value is an address
// of command words, so the caller is passed on for the memory probes.
ULONG submitIdctBlocks(CmmqsQueueServer* server, CmmqsIdctRecord* r, const CmmqsMmCaller& caller) {
  for (ULONG i = 0; i < 2; ++i) {
    if (!r->blocks[i]) continue;
    CmmqsMmSubmitRequest rq{};
    rq.size = sizeof rq;
    rq.list = r->list;
    rq.entries[0].kind = CMMQS_QUEUE_IDCT;
    rq.entries[0].flags = CMMQS_MMF_COMMAND_WORDS;
    rq.entries[0].buffer = r->blocks[i];
    // Whole dwords only: 10 bytes give 2 dwords and the remainder is dropped.
    rq.entries[0].dwords = r->blockBytes[i] / 4;
    CmmqsMmSubmitReply reply{};
    ULONG status = ulCmmqsMmSubmit(server, &rq, &reply, caller);
    if (status != CMMQS_QS_DONE) return status;
    r->idctTimestamp = reply.results[0].timestamp;
  }
  return CMMQS_QS_DONE;
}

}  // namespace

// Operation 0 submits, 1 flushes and 2 queries. Only the flush works without a record.
ULONG IdctOperation(ULONG operation, CmmqsEngineQueueList* engine, CmmqsContext* context, ULONG* record,
                    const CmmqsMmCaller& caller) {
  CmmqsQueueServer* server = context && context->device ? context->device->queueServer : nullptr;
  if (!server || !engine || (!record && operation != 1)) return CMMQS_QS_BAD_ARGUMENT;
  switch (operation) {
    case 1: {
      CmmqsMmFlushRequest rq{};
      rq.kinds[0] = CMMQS_QUEUE_IDCT;
      return ulCmmqsMmFlush(server, &rq);
    }
    case 2: {
      if (record[0] != 64 && record[0] != 104) return CMMQS_QS_BAD_ARGUMENT;
      CmmqsMmQueryRequest rq{};
      // Both accepted record sizes reach past byte 32, where this 8-byte timestamp ends. Bit 0 of
      // byte 6 chooses between polling and waiting.
      std::memcpy(&rq.entries[0].timestamp, reinterpret_cast<const BYTE*>(record) + 24, 8);
      rq.entries[0].kind = CMMQS_QUEUE_IDCT;
      rq.mode = reinterpret_cast<const BYTE*>(record)[6] & 1;
      CmmqsMmQueryReply reply{};
      ULONG status = ulCmmqsMmQuery(server, &rq, &reply);
      if (status != CMMQS_QS_DONE) return status;
      return reply.entries[0].done ? CMMQS_QS_DONE : kStatusNotRetired;
    }
    case 0: break;
    default: return CMMQS_QS_BAD_ARGUMENT;
  }
  auto* r = reinterpret_cast<CmmqsIdctRecord*>(record);
  if (r->size != sizeof *r || !r->list) return CMMQS_QS_BAD_ARGUMENT;
  // Option bit 0 sets the order: list buffers before IDCT blocks, or blocks first and then the
  // buffers.
  const bool buffersFirst = r->options & 1;
  ULONG status = CMMQS_QS_DONE;
  if (buffersFirst && (status = submitListBuffers(server, context, r)) != CMMQS_QS_DONE) return status;
  if ((status = submitIdctBlocks(server, r, caller)) != CMMQS_QS_DONE) return status;
  // In this order the operation ends here, and the free-after indices are not looked at.
  if (buffersFirst) return CMMQS_QS_DONE;
  if ((status = submitListBuffers(server, context, r)) != CMMQS_QS_DONE) return status;
  CmmqsQueueList* list = findList(server, r->list, caller);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  for (ULONG index : r->freeAfter) {
    if (!index) continue;
    CmmqsQueueBufferSlot* slot = pCmmqsFindQueueBuffer(server, list, index);
    if (!slot) return CMMQS_DEFER_NOT_LISTED;
    // Deferring needs just the memory and the list, so the buffer has no CPU address and no
    // dwords.
    CmmqsMultimediaBuffer buffer{nullptr, CmmqsMemHandle{slot->heap, slot->block}, 0, list->handle};
    // Must succeed before the handle is removed: on failure the slot stays registered and the
    // buffer can still be named. Entries already handled stay deferred.
    status = DeferFree(engine, list->handle, &buffer);
    if (status != CMMQS_SUBMIT_OK) return status;
    vCmmqsHandleRemoveWithKey(&server->buffers, slot->index, list->handle);
    std::memset(slot, 0, sizeof *slot);
  }
  return CMMQS_QS_DONE;
}

// Submits the multimedia entries and then one queue buffer. The request holds the first record at
// byte 16 and the second at 192; the reply holds their answers at 16 and 104.
ULONG SubmitMmAndQueueBuffer(BYTE* request, CmmqsQueueServer* server, BYTE* reply, const CmmqsMmCaller& caller) {
  // Both start at 0, so a null request or reply fails the size test.
  ULONG requestSize = 0, replySize = 0;
  if (request) std::memcpy(&requestSize, request, 4);
  if (reply) std::memcpy(&replySize, reply, 4);
  if (!server || requestSize != 296 || replySize != 208) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsMmSubmitRequest mm;
  std::memcpy(&mm, request + 16, sizeof mm);
  CmmqsMmSubmitReply mmReply;
  // The reply is read in as well because count-only mode counts on from its timestamps.
  std::memcpy(&mmReply, reply + 16, sizeof mmReply);
  ULONG status = ulCmmqsMmSubmit(server, &mm, &mmReply, caller);
  // Copied back before the status is tested, so the caller sees the results of entries submitted
  // before a failure.
  std::memcpy(reply + 16, &mmReply, sizeof mmReply);
  if (status != CMMQS_QS_DONE) return status;
  // An escape caller submits in its own name: it may reach only its own queue lists.
  CmmqsContext* context =
      caller.path == CmmqsCallPath::escape ? caller.context : pCmmqsReportingContext(deviceOf(server));
  if (!context) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueBufferRequest rq;
  std::memcpy(&rq, request + 192, sizeof rq);
  status = ulCmmqsSubmitQueueBuffer(context, &rq);
  // The second answer is written only on success. When this step fails, the multimedia work above
  // has already been submitted.
  if (status == CMMQS_QS_DONE) std::memcpy(reply + 104, &rq, sizeof rq);
  return status;
}
