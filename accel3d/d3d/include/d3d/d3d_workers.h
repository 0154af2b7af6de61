// The context's worker records and worker set. One record serves the worker loop of the device core
// (handed the run flag's address), the front end's DrawPrimitives2 workers and the layers' background
// jobs, and the software vertex engine's fork-join, which writes a record's routine and argument only
// after waiting on its idle event, then sets its wake event.
#pragma once
#include <cstddef>

#include "win/types.h"

struct ENG_EVENT;

using PFN_WORKER_JOB = void(APIENTRY*)(PVOID argument);

struct WorkerRecord {
  LONG lThread;        // the miniport's answer to the start request
  volatile LONG lRun;  // 1 while the worker shall keep running; the loop's argument points here
  PFN_WORKER_JOB pfnJob;
  PVOID pvJobArgument;
  ENG_EVENT* pIdleEvent;  // set once at creation, then after every job
  ENG_EVENT* pWakeEvent;  // auto-reset: consumed by the worker's wait
  ENG_EVENT* pExitEvent;
  LONG lStatus;  // -1 at start
};
static_assert(sizeof(WorkerRecord) == 32 && offsetof(WorkerRecord, lRun) == 4 &&
              offsetof(WorkerRecord, pfnJob) == 8 && offsetof(WorkerRecord, pIdleEvent) == 16 &&
              offsetof(WorkerRecord, pExitEvent) == 24);

// The context's worker set, one entry per job kind.
struct WorkerSetEntry {
  WorkerRecord* pRecords;
  LONG lFirst;  // first worker index of the kind; -1 none (the engine then gets a worker count of 0)
  DWORD ulCount;
};

constexpr ULONG WORKER_JOB_KINDS = 7;  // slots of the job-kind table; the set keeps one entry more
constexpr ULONG WORKER_SLOT_DP2 = 1;   // DrawPrimitives2 tails
constexpr ULONG WORKER_SLOT_HWL = 5;   // the hardware layers' background jobs
// The single worker of this kind draws for the context: the set names it as the dedicated worker.
constexpr ULONG WORKER_SLOT_DEDICATED = 4;

struct WorkerJob;

// The set's own words: counts, the record array (which every kind's entry points into), the setting
// copies it was made with and the DrawPrimitives2 job.
struct D3dWorkerSet {
  ULONG ulRequested;
  ULONG ulCreated;
  WorkerRecord* pRecords;
  ULONG ulMTEnable;
  ULONG ulMTMaxWorkerThreads;
  ULONG ulMTMinWorkerThreads;
  ULONG ulMTTemp1;  // job kinds enabled
  ULONG ulMTTemp2;  // split control
  WorkerJob* pJob;
  LONG lDedicated;  // index of the context's dedicated worker in the record array; -1 none
  BYTE abReserved[24];
};
static_assert(sizeof(PVOID) != 4 || sizeof(D3dWorkerSet) == 64);
