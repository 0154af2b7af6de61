// The compile slots of a context's worker threads, shared by both layers: one slot per worker (at
// most the family's cap), handed out round robin. The thread holding the device lock waits for a
// worker's ready event before it hands the worker a job and before it reads what the job made.
#pragma once
#include "d3d/d3d_workers.h"
#include "win/types.h"

struct D3dContext;

// The context has DrawPrimitives2 workers to compile on.
BOOL bHwlHasCompileWorkers(const D3dContext* context);
// The slot count: the worker count within 1 and `cap`.
ULONG ulHwlCompileSlots(const D3dContext* context, ULONG cap);
WorkerRecord* pHwlCompileWorker(const D3dContext* context, ULONG slot);
// Takes the next slot of the round robin, waiting until its worker is ready.
ULONG ulHwlTakeCompileSlot(const D3dContext* context, ULONG* next, ULONG cap);
void vHwlStartCompileJob(const D3dContext* context, ULONG slot, PFN_WORKER_JOB job, PVOID argument);
// Waits for the job of a slot to finish, then lets later waiters pass too.
void vHwlWaitCompileSlot(const D3dContext* context, ULONG slot);
// Copies the front end's IL (buffer 0) into IL buffer `to`, so the front end may reuse its own at once.
BOOL bHwlCopyMainIl(D3dContext* context, ULONG to);
inline void vHwlSetPending(volatile LONG* word, LONG value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }
inline bool bHwlPending(const volatile LONG* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE) == 1; }
