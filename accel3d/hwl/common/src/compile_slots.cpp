// The compile slots of a context's worker threads.
#include "hwl/compile_slots.h"

#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "il/il_buffer.h"

#include <cstring>

namespace {
// The layers' background jobs have their own kind in the worker set.
const WorkerSetEntry& Workers(const D3dContext* c) { return c->aWorkerSet[WORKER_SLOT_HWL]; }
}  // namespace

BOOL bHwlHasCompileWorkers(const D3dContext* c) {
  const WorkerSetEntry& w = Workers(c);
  return w.pRecords && w.lFirst >= 0 && w.ulCount > 0;
}

// Answers 1 without workers so that the modulo in ulHwlTakeCompileSlot has a divisor; `cap` must
// not be 0 for the same reason. Six workers and a cap of 4 give 4 slots.
ULONG ulHwlCompileSlots(const D3dContext* c, ULONG cap) {
  const ULONG n = Workers(c).ulCount;
  return n == 0 ? 1 : n > cap ? cap : n;
}

WorkerRecord* pHwlCompileWorker(const D3dContext* c, ULONG slot) {
  const WorkerSetEntry& w = Workers(c);
  return &w.pRecords[w.lFirst + slot];
}

// Hands out the slots in turn, blocking until the chosen one is idle. Check bHwlHasCompileWorkers
// first: without workers the count of 1 stands for no real record.
ULONG ulHwlTakeCompileSlot(const D3dContext* c, ULONG* next, ULONG cap) {
  const ULONG n = ulHwlCompileSlots(c, cap);
  const ULONG slot = *next % n;
  EngWaitForSingleObject(pHwlCompileWorker(c, slot)->pIdleEvent, nullptr);
  *next = (slot + 1) % n;
  return slot;
}

void vHwlStartCompileJob(const D3dContext* c, ULONG slot, PFN_WORKER_JOB job, PVOID argument) {
  WorkerRecord* w = pHwlCompileWorker(c, slot);
  w->pvJobArgument = argument;
  w->pfnJob = job;
  // The wake event comes last, since the worker may run at once and must find both job fields
  // written.
  EngSetEvent(w->pWakeEvent);
}

void vHwlWaitCompileSlot(const D3dContext* c, ULONG slot) {
  if (!bHwlHasCompileWorkers(c)) return;
  WorkerRecord* w = pHwlCompileWorker(c, slot < ulHwlCompileSlots(c, ~0u) ? slot : 0);
  EngWaitForSingleObject(w->pIdleEvent, nullptr);
  // Set again after the wait, so the slot still counts as idle for whoever takes it next.
  EngSetEvent(w->pIdleEvent);
}

// Buffer 0 is the source, so index 0 is refused. On failure the target keeps its old cUsed.
BOOL bHwlCopyMainIl(D3dContext* c, ULONG index) {
  if (index == 0 || index >= D3D_IL_BUFFERS) return FALSE;
  const IlTokenBuffer& from = c->aIlBuffers[0];
  IlTokenBuffer* to = &c->aIlBuffers[index];
  if (!to->pBegin && !bIlBufferInit(to)) return FALSE;
  while (static_cast<ULONG>(to->pEnd - to->pBegin) < from.cUsed)
    if (!bIlBufferGrow(to)) return FALSE;
  if (from.cUsed) std::memcpy(to->pBegin, from.pBegin, from.cUsed * sizeof(DWORD));
  to->cUsed = from.cUsed;
  return TRUE;
}
