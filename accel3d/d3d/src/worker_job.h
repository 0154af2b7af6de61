// The DrawPrimitives2 worker job: what the pre-scan learns of a command buffer, the tail the caller
// copied for the worker, and the caller's callback entry that the worker finishes.
#pragma once
#include "core/device_lock.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_context.h"

constexpr ULONG WORKER_JOB_BUSY = 0x1;   // handed to a worker and not finished
constexpr ULONG WORKER_JOB_SPLIT = 0x2;  // the split point is set
constexpr ULONG WORKER_JOB_WHOLE = 0x4;  // record whole buffers

constexpr ULONG WORKER_STREAM_INSTANCED = 0x4;
constexpr ULONG WORKER_INDEX_STREAM = 16;  // the index buffer's job stream record
constexpr ULONG WORKER_SYS_INDEX_BIT = 0x80000000;

// Streams 0-15 {flags, stride, offset, buffer} in bytes; the index record is {flags, index size,
// start byte offset, buffer}.
struct WorkerJobStream {
  ULONG ulFlags;
  ULONG ulStride;
  ULONG ulOffset;
  BufRecord* pBuffer;
};

struct WorkerJob {
  ULONG ulFlags;
  D3dContext* pContext;
  BYTE* pCopy;
  BYTE* pCopyEnd;
  ULONG ulCopyCapacity;
  ULONG ulSysStreamMask;  // bits 0-15 streams in system memory, bit 31 the index buffer
  HRESULT hrWorker;       // non-zero refuses every later split
  WorkerRangeList Ranges;
  WorkerJobStream aStream[WORKER_DRAW_RANGES];
  BYTE* pSplit;
  ULONG ulSplitThreshold;   // average frame interval (1,024-tick units) of a third of a second
  DxCallbackState Entry;    // the handing-off call's, left to the worker
  ULONG ulWorker;           // index of the DrawPrimitives2 worker
};

BOOL bWorkersPossible(DeviceRecord* device, const D3dContext* context);
// One row of the job-kind table.
struct WorkerKindRow {
  ULONG ulKindBit;
  ULONG ulMinimumLeft;
  ULONG ulWorkers;
  ULONG ulSlot;
};
const WorkerKindRow* pWorkerKindTable(ULONG cpuCount);
ULONG ulWorkerCount(DeviceRecord* device, const WorkerKindRow* table, const D3dContext* context);
void vWorkerStart(DeviceRecord* device, D3dContext* context);
void vWorkerJobInit(D3dContext* context);
BOOL bDp2PreScan(D3dContext* context, BYTE* start, BYTE* end, const DrawPrimitives2Data* data);
void vWorkerHandOff(WorkerJob* job);
extern "C" void APIENTRY ulWorkerRunDp2(PVOID job);
BOOL bJobRecordDraw(WorkerJob* job, BYTE op, const BYTE* record);
BOOL bJobRecordIndexedDraw(WorkerJob* job, const BYTE* record);
BOOL bJobRecordIndexedDraw2(WorkerJob* job, const BYTE* record);
BOOL bJobRecordCapture(WorkerJob* job);
