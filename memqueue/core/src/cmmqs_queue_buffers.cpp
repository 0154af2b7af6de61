// Command buffers of the queue server: allocate (70), free (73), submit (79) and the list
// procedures (77, 78, 80, 84, 85, 86, 87).
#include <cstdarg>
#include <cstring>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_hpq.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_packets.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_manager.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_wait.h"
#include "cmmqs_window.h"
#include "eng/eng.h"

namespace {

constexpr ULONG kRequestSize = sizeof(CmmqsQueueBufferRequest);
constexpr ULONG kFetchAlignmentDwords = 16;  // the ring's own 64-byte fetch unit
constexpr ULONG kKeptSlack = 8188;
constexpr ULONG kSlotMarker = 0x51425546;
constexpr ULONG kScissorRegister = 0xA00C;  // type-0 header index of the scissor corners
constexpr ULONG kNextFlagsKept = 0x16010;

CmmqsQueueServer* serverOf(const CmmqsContext* context) {
  return context && context->device ? context->device->queueServer : nullptr;
}

bool skipsEngines(const CmmqsQueueServer* server) {
  return (server->noticeByte & CMMQS_QSB_SUSPENDED) || server->halted;
}

ULONG roundToGranule(ULONG bytes) {
  return (bytes + CMMQS_QS_BUFFER_GRANULE - 1) & ~(CMMQS_QS_BUFFER_GRANULE - 1);
}

CmmqsChip* engineOf(CmmqsQueueServer* server, ULONG i) {
  return i == 0 ? server->header.device->chip : static_cast<CmmqsChip*>(server->engines[i]);
}

// What every engine has passed: on several engines the oldest of their retired stamps, since a
// buffer another engine still reads must not be handed out again.
LONGLONG retiredStamp(CmmqsQueueServer* server) {
  LONGLONG oldest = llCmmqsChipRetiredTimestamp(server->header.device->chip);
  if (!(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES)) return oldest;
  for (ULONG i = 1; i < CMMQS_QUEUE_ENGINES; ++i) {
    const CmmqsChip* engine = engineOf(server, i);
    if (!engine || !engine->ring) continue;
    const LONGLONG retired = llCmmqsChipRetiredTimestamp(engine);
    if (retired < oldest) oldest = retired;
  }
  return oldest;
}

bool nothingPending(const CmmqsHeap* heap) { return heap->pendingList.links.first == nullptr; }

bool waitingAllowed(const CmmqsQueueServer* server, ULONG flags) {
  if ((server->flags & CMMQS_QS_NO_WAIT) && !(flags & CMMQS_QBF_MAY_WAIT)) return false;
  return server->holdWord == 0;
}

}  // namespace

bool bCmmqsReclaimCommandBuffers(CmmqsQueueServer* server) {
  CmmqsChip* primary = server->header.device->chip;
  LONGLONG retired = retiredStamp(server);
  bool freed = server->commandBuffers && bCmmqsHeapRetire(server->commandBuffers, retired, retired);
  if (primary) freed = RetirePendingFrees(&primary->engineQueues) || freed;
  return freed;
}

namespace {

CmmqsHeapBlock* carve(CmmqsHeap* heap, ULONG size) {
  if (heap->freeList.total < size) return nullptr;
  return pCmmqsHeapAlloc(false, heap, 0, size, CmmqsAlignment{CMMQS_QS_BUFFER_GRANULE, 0}, nullptr);
}

// A block of `*size` bytes from the command-buffer heap, waiting for retired work as the flags
// allow; 0, 256 or 1280.
ULONG takeBlock(CmmqsQueueServer* server, ULONG flags, ULONG* size, CmmqsHeapBlock** out) {
  CmmqsHeap* heap = server->commandBuffers;
  bool shrunk = false, counting = false;
  LONGLONG deadline = 0;
  for (;;) {
    if (CmmqsHeapBlock* block = carve(heap, *size)) {
      *out = block;
      return CMMQS_QS_DONE;
    }
    if (bCmmqsReclaimCommandBuffers(server)) continue;
    if ((flags & CMMQS_QBF_SHRINK_TO_FIT) && !shrunk) {
      shrunk = true;
      ULONGLONG largest = ullCmmqsLargestAlignedExtent(heap, CmmqsAlignment{CMMQS_QS_BUFFER_GRANULE, 0});
      ULONG rounded = static_cast<ULONG>(largest > 0xFFFFF000u ? 0xFFFFF000u : largest) & ~(CMMQS_QS_BUFFER_GRANULE - 1);
      if (rounded < CMMQS_QS_BUFFER_GRANULE) return CMMQS_QS_NO_BLOCK;
      *size = rounded;
      continue;
    }
    if (!waitingAllowed(server, flags) || nothingPending(heap)) {
      *size = 0;
      return CMMQS_QS_NO_BLOCK;
    }
    // The engine stand-in's clock moves only when it is read, so it is read every round.
    LONGLONG now = 0;
    EngQueryPerformanceCounter(&now);
    if (!counting) {
      counting = true;
      deadline = now + server->counterFrequency * server->commandTimeout / 10000000LL;
    } else if (now >= deadline) {
      *size = 0;
      return CMMQS_QS_TIMED_OUT;
    }
  }
}

CmmqsQueueBufferSlot* freeSlot(CmmqsQueueList* list) {
  for (CmmqsQueueBufferSlot& slot : list->slots)
    if (!slot.block) return &slot;
  return nullptr;
}

void releaseSlot(CmmqsQueueServer* server, CmmqsQueueList* list, CmmqsQueueBufferSlot* slot) {
  if (slot->index) vCmmqsHandleRemoveWithKey(&server->buffers, slot->index, list->handle);
  std::memset(slot, 0, sizeof *slot);
}

bool onUsedList(CmmqsHeap* heap, const CmmqsHeapBlock* block) {
  for (void* e = heap->usedList.links.first; e; e = CmmqsBlockLinks::next(e))
    if (e == block) return true;
  return false;
}

ULONG* bufferWords(const CmmqsQueueBufferSlot* slot) {
  return reinterpret_cast<ULONG*>(pCmmqsBlockCpuAddress(slot->heap, slot->block));
}

void report(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  EngDebugPrint(const_cast<char*>("memqueue: "), const_cast<char*>(format), arguments);
  va_end(arguments);
}

// The guard words of a pre-filled buffer: the commands must not have run past their size, and
// the last two words must not both still be the fill. Reported only: the submission goes on.
void checkGuards(CmmqsQueueServer* server, const CmmqsQueueBufferSlot* slot, ULONG bytes, ULONG flags) {
  const ULONG* words = bufferWords(slot);
  const ULONG count = bytes / 4;
  if (!(flags & CMMQS_QBF_KEEP) && slot->block->size > bytes && words[count] != CMMQS_QS_GUARD_WORD)
    report("command buffer %u overran its size", slot->index);
  bool lastTwoFill = words[count - 1] == CMMQS_QS_GUARD_WORD && (count < 2 || words[count - 2] == CMMQS_QS_GUARD_WORD);
  if (lastTwoFill)
    report("command buffer %u ends in guard words", slot->index);
  (void)server;
}

ULONG padCommands(CmmqsQueueBufferSlot* slot, ULONG bytes) {
  ULONG dwords = bytes / 4;
  ULONG padded = (dwords + kFetchAlignmentDwords - 1) / kFetchAlignmentDwords * kFetchAlignmentDwords;
  if (padded * 4ull > slot->block->size) padded = dwords;
  ULONG* words = bufferWords(slot);
  for (ULONG i = dwords; i < padded; ++i) words[i] = CMMQS_PACKET_FILLER;
  slot->dwords = padded;
  return padded;
}

ULONG corner(LONG x, LONG y) { return (static_cast<ULONG>(y) << 16 & 0x7FFF0000) | (static_cast<ULONG>(x) & 0x7FFF); }

// The engines a submission runs on, as a mask: those of the request's engine mask that exist on a
// multi-engine server, else the primary engine alone.
ULONG selectedEngines(CmmqsQueueServer* server, ULONG engineMask) {
  if (!(server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES)) return 1;
  ULONG mask = 0;
  for (ULONG i = 0; i < CMMQS_QUEUE_ENGINES; ++i) {
    const CmmqsChip* engine = engineOf(server, i);
    if ((engineMask >> i & 1) && engine && engine->ring) mask |= 1u << i;
  }
  return mask;
}

// One indirect-buffer packet per pass on one engine, each behind the scissor of its rectangle;
// the number of passes.
ULONG runOnEngine(CmmqsChip* chip, CmmqsQueueList* list, const CmmqsQueueBufferSlot* slot, ULONG passes) {
  const ULONGLONG gpu = ullCmmqsBlockGpuAddress(slot->block, slot->heap);
  const CmmqsTrackedWindow* window = list->window;
  const ULONG rects = window ? window->visible.count : 0;
  ULONG done = 0;
  for (ULONG i = 0; i < passes; ++i) {
    ULONG* at = pCmmqsRingReserve(chip->ring, 8);
    if (!at) break;
    ULONG* p = at;
    if (rects) {
      const CmmqsQueueClipRect& r = window->visible.rects[i];
      *p++ = kScissorRegister;
      *p++ = corner(r.left, r.top);
      *p++ = kScissorRegister + 1;
      *p++ = corner(r.right, r.bottom);
    }
    p = pCmmqsWriteIndirectBufferPacket(p, gpu, slot->dwords);
    vCmmqsRingCommit(chip->ring, p);
    ++done;
  }
  chip->lastQueueList = list;
  if (done) chip->busy = 1;
  return done;
}

// The buffer on every selected engine; the passes one engine made.
ULONG executeOnRing(CmmqsQueueServer* server, CmmqsQueueList* list, const CmmqsQueueBufferSlot* slot, ULONG options,
                    ULONG engines) {
  if (skipsEngines(server)) return 0;
  const CmmqsTrackedWindow* window = list->window;
  const ULONG rects = window ? window->visible.count : 0;
  if (window && rects == 0 && !(options & CMMQS_QBO_EMPTY_ONCE)) return 0;
  const ULONG passes = rects ? rects : 1;
  // A sprite over the window would be drawn over by the commands and then left behind.
  WNDOBJ* sprites = window && (window->state & CMMQS_TW_SPRITE) ? window->window : nullptr;
  if (sprites) EngControlSprites(sprites, ECS_TEARDOWN);
  ULONG done = 0;
  for (ULONG i = 0; i < CMMQS_QUEUE_ENGINES; ++i)
    if (engines >> i & 1) {
      ULONG ran = runOnEngine(engineOf(server, i), list, slot, passes);
      if (ran > done) done = ran;
    }
  vCmmqsQueueServerFlush(server);
  if (sprites) EngControlSprites(sprites, ECS_REDRAW);
  return done;
}

// The submission's stamp goes on every engine, behind the work of those that ran it: buffers are
// freed by what all engines have passed, so an engine left without stamps would hold them all.
LONGLONG issueStamp(CmmqsQueueServer* server) {
  LONGLONG stamp = server->timestamps.Next();
  if (skipsEngines(server)) return stamp;
  const ULONG engines = server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES ? CMMQS_QUEUE_ENGINES : 1;
  for (ULONG i = 0; i < engines; ++i) {
    CmmqsChip* engine = engineOf(server, i);
    if (engine && engine->ring) bCmmqsChipEmitTimestamp(engine, stamp);
  }
  return stamp;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsAllocQueueBuffer(CmmqsContext* context, CmmqsQueueBufferRequest* rq) {
  if (!context || !rq || rq->size != kRequestSize || rq->bytes == 0) return CMMQS_QS_BAD_ARGUMENT;
  rq->bufferOut = 0;
  rq->cpuAddress = 0;
  CmmqsQueueServer* server = serverOf(context);
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, rq->queue);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  // No alternate heap is set up on these boards, so it cannot be mapped for the client.
  if (rq->flags & CMMQS_QBF_ALTERNATE_HEAP) return CMMQS_QS_NOT_MAPPED;
  CmmqsHeap* heap = server->commandBuffers;
  if (!bCmmqsQueueEngineRunning(server) || !heap) return CMMQS_QS_ENGINE_STOPPED;
  ULONG cpuBase = list->heapCpu;
  if ((list->stateFlags & CMMQS_QL_KERNEL_ADDRESS) && (rq->options & CMMQS_QBO_KERNEL_ADDRESS)) cpuBase = heap->cpuAddress;
  CmmqsQueueBufferSlot* slot = freeSlot(list);
  if (!slot) return CMMQS_QS_SLOTS_FULL;
  std::memset(slot, 0, sizeof *slot);
  if (rq->bytes > 0xFFFFFFFFu - (CMMQS_QS_BUFFER_GRANULE - 1)) {
    rq->bytes = 0;
    return CMMQS_QS_NO_BLOCK;
  }
  ULONG size = roundToGranule(rq->bytes);
  CmmqsHeapBlock* block = nullptr;
  ULONG status = takeBlock(server, rq->flags, &size, &block);
  if (status == CMMQS_QS_DONE) {
    slot->marker = kSlotMarker;
    slot->heap = heap;
    slot->block = block;
    slot->index = ulCmmqsHandleInsertWithKey(&server->buffers, slot, list->handle);
    if (!slot->index) {
      CmmqsMemHandle h{heap, block};
      vCmmqsHeapFreeBlock(&h);
      std::memset(slot, 0, sizeof *slot);
      rq->bytes = 0;
      return CMMQS_QS_TIMED_OUT;
    }
    rq->bufferOut = slot->index;
    rq->bytes = size;
    rq->cpuAddress = cpuBase + static_cast<ULONG>(block->offset);
    rq->gpuAddress = heap->gpuAddress + block->offset;
    rq->timestamp = retiredStamp(server);
    if (server->header.device->settings.testControl & 1u) std::memset(bufferWords(slot), 0xFE, size);
    return CMMQS_QS_DONE;
  }
  rq->bytes = size;
  if (status == CMMQS_QS_NO_BLOCK && nothingPending(heap)) {
    ULONGLONG largest = ullCmmqsLargestAlignedExtent(heap, CmmqsAlignment{CMMQS_QS_BUFFER_GRANULE, 0});
    rq->nextBytes = static_cast<ULONG>(largest > 0xFFFFFFFFu ? 0xFFFFFFFFu : largest);
    return CMMQS_QS_TIMED_OUT;
  }
  return status;
}

ULONG CMMQS_PROC ulCmmqsFreeQueueBuffer(CmmqsContext* context, CmmqsQueueBufferRequest* rq) {
  if (!context || !rq || rq->size != kRequestSize || rq->buffer == 0) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueServer* server = serverOf(context);
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, rq->queue);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  CmmqsQueueBufferSlot* slot = pCmmqsFindQueueBuffer(server, list, rq->buffer);
  if (!slot) return CMMQS_QS_NOTHING_DONE;
  // Checked while the buffer is still registered: a refused trim must leave it the caller's.
  if ((rq->flags & CMMQS_QBF_TRIM) && rq->bytes > 0xFFFFFFFFu - (CMMQS_QS_BUFFER_GRANULE - 1))
    return CMMQS_QS_BAD_ARGUMENT;
  ULONG flags = rq->flags;
  if (!bCmmqsQueueEngineRunning(server)) flags &= ~(CMMQS_QBF_AFTER_SUBMITTED | CMMQS_QBF_HIGH_RING | CMMQS_QBF_NORMAL_RING);
  CmmqsMemHandle h{slot->heap, slot->block};
  releaseSlot(server, list, slot);
  if (!onUsedList(h.heap, h.block)) return CMMQS_QS_DONE;
  if (flags & CMMQS_QBF_TRIM) {
    ULONG newSize = roundToGranule(rq->bytes);
    if (newSize == 0) {
      vCmmqsHeapFreeBlock(&h);
      return CMMQS_QS_DONE;
    }
    if (newSize < h.block->size) vCmmqsHeapShrinkBlock(h.heap, h.block, newSize);
  }
  // The board has no high-priority ring: its bits name the normal ring.
  if (flags & CMMQS_QBF_HIGH_RING) flags = (flags & ~CMMQS_QBF_HIGH_RING) | CMMQS_QBF_NORMAL_RING;
  if (flags & CMMQS_QBF_AFTER_HIGH_STAMP) flags = (flags & ~CMMQS_QBF_AFTER_HIGH_STAMP) | CMMQS_QBF_AFTER_NORMAL_STAMP;
  if (flags & (CMMQS_QBF_AFTER_SUBMITTED | CMMQS_QBF_NORMAL_RING)) {
    if (!skipsEngines(server)) vCmmqsQueueServerFlush(server);
    vCmmqsHeapFreeDeferred(h.heap, h.block, 0, server->timestamps.counter);
  } else if (flags & CMMQS_QBF_AFTER_NORMAL_STAMP) {
    vCmmqsHeapFreeDeferred(h.heap, h.block, 0, rq->timestamp);
  } else {
    vCmmqsHeapFreeBlock(&h);
  }
  return CMMQS_QS_DONE;
}

namespace {

// Step 20: a fresh buffer for the caller's next commands; its words stay 0 when none came.
void allocateNext(CmmqsContext* context, CmmqsQueueServer* server, CmmqsQueueBufferRequest* rq) {
  rq->timestamp = server->timestamps.counter;
  CmmqsQueueBufferRequest next{};
  next.size = kRequestSize;
  next.flags = rq->flags & kNextFlagsKept;
  next.queue = rq->queue;
  next.bytes = rq->nextBytes;
  if (ulCmmqsAllocQueueBuffer(context, &next) == CMMQS_QS_DONE) {
    rq->bufferOut = next.bufferOut;
    rq->nextBytes = next.bytes;
    rq->cpuAddress = next.cpuAddress;
    rq->gpuAddress = next.gpuAddress;
  } else {
    rq->bufferOut = 0;
    rq->nextBytes = 0;
    rq->cpuAddress = 0;
    rq->gpuAddress = 0;
  }
}

// The list's pending marks, in their order: a view check (3 or 5; no view uses the display modes
// of 3), a list condition (8) and a list event (6); each is cleared when it is not reported.
ULONG listConditions(CmmqsQueueList* list, const CmmqsQueueBufferRequest* rq) {
  constexpr ULONG kViewCheck = 1u << 2, kEvent = 1u << 3, kCondition = 1u << 13;
  constexpr ULONG kFlagViewCheck = 1u << 21, kFlagNoViewCheck = 1u << 22;
  constexpr ULONG kOptionWait = 1u << 3, kOptionIgnore = 1u << 4;
  if (list->stateFlags & kViewCheck) {
    if (!(rq->flags & kFlagNoViewCheck) && (rq->flags & kFlagViewCheck)) return 5;
    list->stateFlags &= ~kViewCheck;
  }
  if (list->stateFlags & kCondition) {
    if (!(rq->options & kOptionIgnore) && !(rq->flags & kFlagNoViewCheck) && (rq->options & kOptionWait)) return 8;
    list->stateFlags &= ~kCondition;
  }
  if (list->stateFlags & kEvent) {
    list->stateFlags &= ~kEvent;
    if (rq->flags & CMMQS_QBF_REPORT_EVENT) return 6;
  }
  return CMMQS_QS_DONE;
}

// A client whose process has no clean-up registered yet gets it now, before its work can outlive
// the process.
void registerPendingCleanup(CmmqsContext* context) {
  CmmqsClient* client = pCmmqsContextClient(context);
  CmmqsProcessBinding* b = client ? client->binding : nullptr;
  CmmqsClientTable* table = context->device->clientTable;
  if (!b || !b->needsDriverObject || b == table->defaultBinding) return;
  if (b->process != ulCmmqsCallingProcess(context->device)) return;
  bCmmqsBindDriverObject(b, context);
}

// Drawing waits while window changes are still to be processed, unless the engine or the display
// driver says it need not.
bool drawingMustWait(const CmmqsContext* context, const CmmqsQueueServer* server, ULONG options) {
  const CmmqsDevice* device = server->header.device;
  if (!(options & CMMQS_QBO_CHECK_WINDOW_STATE) || (device->chip->state & 0x20)) return false;
  if (context->values[CMMQS_CTX_DRAW_OVERRIDE]) return false;
  return device->surfaceManager && device->surfaceManager->windowChangesPending;
}

ULONG submitBuffer(CmmqsContext* context, CmmqsQueueServer* server, CmmqsQueueList* list, CmmqsQueueBufferSlot* slot,
                   CmmqsQueueBufferRequest* rq) {
  if (!slot->block->size || slot->block->size < rq->bytes) return CMMQS_QS_BAD_ARGUMENT;
  registerPendingCleanup(context);
  if (list->stateFlags & CMMQS_QL_REBIND_WINDOW) {
    CmmqsTrackedWindow* window = pCmmqsFindTrackedWindow(server->header.device->surfaceManager, list->windowHandle);
    if (!window) return CMMQS_QS_WINDOW_GONE;
    list->window = window;
    list->stateFlags &= ~CMMQS_QL_REBIND_WINDOW;
  }
  if (ULONG pending = listConditions(list, rq)) return pending;
  if (drawingMustWait(context, server, rq->options)) return CMMQS_QS_ENGINE_REFUSES;
  // A mask naming no engine would leave the buffer waiting for a stamp no engine writes.
  const ULONG engines = selectedEngines(server, rq->engineMask);
  if (!engines) return CMMQS_QS_BAD_ARGUMENT;
  const bool guards = server->header.device->settings.testControl & 1u;
  if (guards && rq->bytes) checkGuards(server, slot, rq->bytes, rq->flags);
  const ULONG padded = rq->bytes ? padCommands(slot, rq->bytes) : (slot->dwords = 0);
  ULONG status = CMMQS_QS_DONE;
  if (rq->bytes) {
    rq->flags &= ~CMMQS_QBF_HIGH_RING;  // no high-priority ring on these boards
    rq->flags |= CMMQS_QBF_NORMAL_RING;
    if (!skipsEngines(server)) vCmmqsQueueServerFlush(server);
    // On the high-priority queue each submission is one batch behind its marker.
    CmmqsHpqHolder* hpq = bCmmqsHpqInUse(server) ? server->header.device->chip->hpq : nullptr;
    if (hpq) OpenBatch(hpq, list, nullptr, (rq->options >> CMMQS_QBO_PRIORITY_SHIFT) & 3, 0);
    ULONG passes = executeOnRing(server, list, slot, rq->options, engines);
    const bool single = rq->flags & CMMQS_QBF_SINGLE_PASS;
    rq->flags &= ~CMMQS_QBF_SINGLE_PASS;
    if (single && passes > 1) status = CMMQS_QS_RAN_SEVERAL_TIMES;
    if (hpq) {
      CloseBatch(hpq);
      rq->timestamp = BatchTimestamp(hpq);
    } else {
      rq->timestamp = issueStamp(server);
    }
  }
  if (!(rq->flags & CMMQS_QBF_KEEP)) {
    CmmqsMemHandle h{slot->heap, slot->block};
    if (padded) {
      ULONGLONG kept = (4ull * padded + kKeptSlack) & ~ULONGLONG(CMMQS_QS_BUFFER_GRANULE - 1);
      if (kept < h.block->size) vCmmqsHeapShrinkBlock(h.heap, h.block, kept);
      vCmmqsHeapFreeDeferred(h.heap, h.block, 0, rq->timestamp);
    } else {
      vCmmqsHeapFreeBlock(&h);
    }
    releaseSlot(server, list, slot);
  }
  if (!skipsEngines(server) && (server->noticeByte & CMMQS_QSB_FLUSH_AFTER_SUBMIT)) vCmmqsQueueServerFlush(server);
  // A device that keeps the client context's callback wants its value with every submission.
  CmmqsChip* primary = server->header.device->chip;
  if (primary->line == CmmqsChipLine::C && primary->clientCopyRecord[2])
    rq->valueOut = static_cast<ULONG>(ulCmmqsChipCall(primary, kChipCallClientCopyCallback, list->handle));
  return status;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsSubmitQueueBuffer(CmmqsContext* context, CmmqsQueueBufferRequest* rq) {
  if (!context || !rq || rq->size != kRequestSize) return CMMQS_QS_BAD_ARGUMENT;
  if (rq->bytes % 4) return CMMQS_QS_BAD_COMMAND_SIZE;
  CmmqsQueueServer* server = serverOf(context);
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, rq->queue);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  // The device offers no capability behind options bit 13.
  if (rq->options & CMMQS_QBO_NEEDS_CAPABILITY) return CMMQS_QS_NOT_NOW;
  if (((list->stateFlags & CMMQS_QL_WINDOW_MODE) || list->hold) && context->values[CMMQS_CTX_PENDING_FIRST] &&
      context->values[CMMQS_CTX_PENDING_SECOND])
    return CMMQS_QS_NOT_NOW;
  if ((rq->options & CMMQS_QBO_REPORT_WINDOW_CHANGE) && (list->stateFlags & CMMQS_QL_ATTACHED) &&
      bCmmqsWindowLive(list->window) && (list->window->state & CMMQS_TW_CHANGED)) {
    list->window->state &= ~CMMQS_TW_CHANGED;
    return CMMQS_QS_WINDOW_CHANGED;
  }
  if (!bCmmqsQueueEngineRunning(server)) return CMMQS_QS_ENGINE_STOPPED;
  ULONG status;
  if (CmmqsQueueBufferSlot* slot = pCmmqsFindQueueBuffer(server, list, rq->buffer))
    status = submitBuffer(context, server, list, slot, rq);
  else
    // Only a caller that asked for its next buffer goes on with 0; any other is told nothing
    // was submitted, so that it does not wait for a timestamp that never comes.
    status = (rq->flags & (CMMQS_QBF_KEEP | CMMQS_QBF_NEXT)) == CMMQS_QBF_NEXT ? CMMQS_QS_DONE : CMMQS_QS_NOTHING_DONE;
  if (status == CMMQS_QS_DONE && !(rq->flags & CMMQS_QBF_KEEP) && (rq->flags & CMMQS_QBF_NEXT))
    allocateNext(context, server, rq);
  return status;
}

ULONG CMMQS_PROC ulCmmqsProc77(CmmqsContext* context, ULONG* handle, ULONG open) {
  CmmqsQueueServer* server = serverOf(context);
  if (!context || !handle) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueList* list = pCmmqsCreateQueueList(server, context, open != 0, false);
  if (!list) return CMMQS_QS_LIST_NOT_CREATED;
  *handle = list->handle;
  return CMMQS_QS_DONE;
}

ULONG CMMQS_PROC ulCmmqsProc87(CmmqsContext* context, const ULONG* request, ULONG* reply) {
  if (!context || !request || !reply || request[0] < 64) return CMMQS_QS_BAD_ARGUMENT;
  const ULONG mode = request[2] & 7;
  if (mode > 2) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueList* list = pCmmqsCreateQueueList(serverOf(context), context, mode != 0, (request[2] & 16) != 0);
  if (!list) return CMMQS_QS_LIST_NOT_CREATED;
  if (mode == 2) list->stateFlags |= CMMQS_QL_KERNEL_ADDRESS;
  std::memset(reply, 0, 64);
  reply[0] = 64;
  reply[1] = list->handle;
  reply[2] = mode | 8 | (list->synchronised ? 16 : 0);
  return CMMQS_QS_DONE;
}

ULONG CMMQS_PROC ulCmmqsProc84(CmmqsContext* context, ULONG handle) {
  if (!context) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueServer* server = serverOf(context);
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, handle);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  if (list->stateFlags & CMMQS_QL_CLOSING) return CMMQS_QS_DONE;
  list->stateFlags |= CMMQS_QL_CLOSING;
  vCmmqsDestroyQueueList(server, list);
  return CMMQS_QS_DONE;
}

ULONG CMMQS_PROC ulCmmqsProc78(CmmqsContext* context, const ULONG* request) {
  if (!context || !request || request[0] != 32 || !request[2] || !request[3]) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueServer* server = serverOf(context);
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, request[2]);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  const ULONG flags = request[1];
  if (!(list->stateFlags & CMMQS_QL_MAPPED) || (list->window && !(flags & (1u << 10)))) return CMMQS_QS_NOTHING_DONE;
  if (!bCmmqsQueueEngineRunning(server)) return CMMQS_QS_ENGINE_STOPPED;
  list->windowHandle = request[3];
  CmmqsTrackedWindow* window = pCmmqsFindTrackedWindow(context->device->surfaceManager, request[3]);
  if (!window) return CMMQS_QS_NOTHING_DONE;  // the caller attaches again once it is tracked
  if (flags & (1u << 10)) list->stateFlags |= CMMQS_QL_WINDOW_MODE;
  else list->stateFlags &= ~CMMQS_QL_WINDOW_MODE;
  list->window = window;
  list->stateFlags |= CMMQS_QL_ATTACHED;
  if (flags & (1u << 20)) list->stateFlags |= CMMQS_QL_WINDOW_OPTION;
  return CMMQS_QS_DONE;
}

ULONG CMMQS_PROC ulCmmqsProc85(CmmqsContext* context, ULONG handle) {
  if (!context) return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueServer* server = serverOf(context);
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, handle);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  if (!list->window) return CMMQS_QS_NOTHING_DONE;
  if (!bCmmqsQueueEngineRunning(server)) return CMMQS_QS_ENGINE_STOPPED;
  list->window = nullptr;
  list->windowHandle = 0;
  list->stateFlags &= ~(CMMQS_QL_ATTACHED | CMMQS_QL_WINDOW_MODE);
  return CMMQS_QS_DONE;
}

ULONG CMMQS_PROC ulCmmqsProc80(CmmqsContext* context) {
  CmmqsQueueServer* server = serverOf(context);
  if (!context) return CMMQS_QS_BAD_ARGUMENT;
  if (server && !skipsEngines(server)) vCmmqsQueueServerFlush(server);
  return CMMQS_QS_DONE;
}

// Engine operations for a list (procedure 74): record {list handle, flags, out flags, out
// address}. The waits run on the list's engine; the answer is where the client reads the
// engine's timestamps.
ULONG CMMQS_PROC ulCmmqsProc74(CmmqsContext* context, ULONG* record) {
  CmmqsQueueServer* server = serverOf(context);
  if (!server || !record) return CMMQS_QS_BAD_ARGUMENT;
  const ULONG flags = record[1];
  CmmqsChip* engine = server->header.device->chip;
  if (server->noticeByte & CMMQS_QSB_SEVERAL_ENGINES) {
    const ULONG index = (flags >> 28) & 7;
    engine = index < CMMQS_QUEUE_ENGINES ? static_cast<CmmqsChip*>(server->engines[index]) : nullptr;
  }
  if (!engine) return CMMQS_QS_BAD_ARGUMENT;
  if (!bCmmqsQueueEngineRunning(server)) return CMMQS_QS_ENGINE_STOPPED;
  ULONG out = 0;
  const ULONG unsupported = server->unsupportedWaits;
  if ((flags & 3) == 3 && (flags & 0xC) == 0xC) {
    ulCmmqsChipCall(engine, kChipWaitGuiIdle);
    ulCmmqsChipCall(engine, kChipWaitCpIdle);
    out |= 3 & ~unsupported;  // bits 2-3 stay clear: the board has no high-priority ring
  }
  // A condition is reported only when the engine really waited for it.
  for (ULONG condition = 16; condition <= 128; condition <<= 1)
    if ((flags & condition) && !(unsupported & condition) && engine->conditionWait) {
      engine->conditionWait(engine, condition);
      out |= condition;
    }
  record[2] = out;
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, record[0]);
  if (!list || !engine->writeBack) return CMMQS_QS_NOT_MAPPED;
  // Mapped or not, the client's view of the write-back block is the kernel's on the stand-in.
  record[3] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(engine->writeBack));
  return CMMQS_QS_DONE;
}

// Queue state (procedure 86): the update runs first, so the reply shows what the call left and a
// refused update writes nothing.
namespace {

constexpr ULONG kStatePartStamps = 1, kStatePartSubmission = 2, kStatePartZeros = 4;
constexpr ULONG kStateKeepSurface = 1u << 0;
constexpr ULONG kStateRequestMinimum = 12;
constexpr ULONG kStateReplyMinimum = 4;

bool replyCovers(const CmmqsQueueStateReply* reply, size_t end) { return reply->size >= end; }

ULONG updateSubmission(CmmqsContext* context, CmmqsQueueServer* server, CmmqsQueueList* list,
                       const CmmqsQueueStateRequest* rq) {
  if (rq->size < sizeof *rq) return CMMQS_QS_BAD_ARGUMENT;
  if (!(rq->flags & kStateKeepSurface)) {
    // Only a surface of the caller's own client may become the submission surface.
    CmmqsSurfaceManager* manager = context->device->surfaceManager;
    if (!manager || !pCmmqsClientSurface(manager, rq->surface, pCmmqsContextClient(context), false))
      return CMMQS_QS_BAD_ARGUMENT;
    server->submissionState[CMMQS_SUBMIT_STATE_SURFACE] = rq->surface;
  }
  std::memcpy(list->submissionState, server->submissionState, sizeof server->submissionState);
  if (!server->fixedSubmissionGeometry) {
    list->submissionState[CMMQS_SUBMIT_STATE_BYTES] = rq->bytes;
    list->submissionState[CMMQS_SUBMIT_STATE_PITCH] = rq->pitch;
  }
  list->submissionState[CMMQS_SUBMIT_STATE_COUNT] = rq->count + 1;
  return CMMQS_QS_DONE;
}

}  // namespace

ULONG CMMQS_PROC ulCmmqsQueryQueueState(CmmqsContext* context, CmmqsQueueStateRequest* rq,
                                        CmmqsQueueStateReply* reply) {
  if (!context || !rq || rq->size < kStateRequestMinimum || !rq->queue) return CMMQS_QS_BAD_ARGUMENT;
  if (rq->updateMask & ~(kStatePartSubmission | kStatePartZeros)) return CMMQS_QS_BAD_ARGUMENT;
  if (reply && (reply->size < kStateReplyMinimum || (reply->size >= 8 && (reply->parts & ~7u))))
    return CMMQS_QS_BAD_ARGUMENT;
  const ULONG parts = reply && reply->size >= 8 ? reply->parts : 0;
  if ((parts & kStatePartStamps && !replyCovers(reply, offsetof(CmmqsQueueStateReply, empty))) ||
      (parts & kStatePartSubmission && !replyCovers(reply, offsetof(CmmqsQueueStateReply, zero))) ||
      (parts & kStatePartZeros && !replyCovers(reply, offsetof(CmmqsQueueStateReply, reserved))))
    return CMMQS_QS_BAD_ARGUMENT;
  CmmqsQueueServer* server = serverOf(context);
  if (!server || !bCmmqsQueueEngineRunning(server)) return CMMQS_QS_ENGINE_STOPPED;
  CmmqsQueueList* list = pCmmqsFindQueueList(server, context, rq->queue);
  if (!list) return CMMQS_QS_UNKNOWN_LIST;
  if (rq->updateMask & kStatePartSubmission) {
    const ULONG status = updateSubmission(context, server, list, rq);
    if (status != CMMQS_QS_DONE) return status;
  }
  if (parts & kStatePartStamps) {
    reply->issued = server->timestamps.counter;
    reply->distance = server->timestamps.counter - server->baseCount;
  }
  if (parts & kStatePartSubmission) {
    const ULONG* state = list->submissionState;
    reply->empty = state[CMMQS_SUBMIT_STATE_COUNT] == 0;
    reply->bytes = state[CMMQS_SUBMIT_STATE_BYTES];
    reply->count = state[CMMQS_SUBMIT_STATE_COUNT];
    reply->pitch = state[CMMQS_SUBMIT_STATE_PITCH];
    reply->surface = state[CMMQS_SUBMIT_STATE_SURFACE];
  }
  if (parts & kStatePartZeros) reply->zero[0] = reply->zero[1] = 0;
  return CMMQS_QS_DONE;
}
