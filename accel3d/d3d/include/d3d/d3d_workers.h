// Worker records of a Direct3D context, as far as the software vertex engine uses them: it writes a
// record's routine and argument only after waiting on its idle event, then sets its wake event. The
// front end's own fields of the record join with its worker threads.
#pragma once
#include "win/types.h"

struct ENG_EVENT;

using PFN_WorkerJob = void (*)(void* pvArgument);

struct WorkerRecord {
  PFN_WorkerJob pfnJob;
  void* pvJobArgument;
  ENG_EVENT* pIdleEvent;    // set once at creation, then after every job
  ENG_EVENT* pWakeEvent;    // auto-reset: consumed by the worker's wait
};

// The context's worker set, one entry per job kind.
struct WorkerSetEntry {
  WorkerRecord* pRecords;
  LONG lFirst;  // first worker index of the kind; -1 none (the engine then gets a worker count of 0)
  DWORD ulCount;
};
