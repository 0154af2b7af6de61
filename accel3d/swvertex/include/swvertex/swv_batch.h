// Batch processors by primitive kind; the execution context holds one of the three tables.
#pragma once
#include <cstddef>

#include "win/types.h"

struct SwvExecContext;

// The argument of the pre-generated triangle and line routines (72 words).
struct SwvPrimJob {
  DWORD ulBusy;
  DWORD flDrawFlags;
  DWORD ulRebase;  // base vertex minus the run's first vertex
  const void* pvIndices;
  void* pvOutIndices;
  const BYTE* pbPrimBytes;  // per-primitive bytes of the input, or null
  BYTE* pbOutPrimBytes;
  DWORD* pulCodes;
  const float* pfPositions;  // 16 bytes per vertex
  DWORD ulLast;              // last vertex of the run, relative to its first
  DWORD ulCullDirection;
  DWORD ulRunFlags;
  DWORD ulCount;
  DWORD ulIndexSize;
  SwvExecContext* pContext;
  DWORD ulMark;
  DWORD ulClipped;  // result: kept primitives that need clipping
  DWORD ulKept;     // result
  void* pvRoutine;
  DWORD aulUnused[53];
};
static_assert(offsetof(SwvPrimJob, ulLast) == 9 * 4 && offsetof(SwvPrimJob, pvRoutine) == 18 * 4);
static_assert(sizeof(SwvPrimJob) == 72 * 4 && offsetof(SwvPrimJob, ulCount) == 12 * 4 &&
              offsetof(SwvPrimJob, ulKept) == 17 * 4);

// The argument of the pre-generated point routines; the routine adds to the result count. The last vertex
// bounds index + rebase as in the triangle routines.
struct SwvPointJob {
  const void* pvIndices;  // null for point lists
  void* pvOutIndices;
  DWORD* pulCodes;
  DWORD ulRebase;
  DWORD ulCount;
  DWORD ulResult;
  DWORD ulLast;
};
static_assert(sizeof(SwvPointJob) == 28);

constexpr DWORD SWV_PRIMITIVE_KINDS = 13;

using PFN_SwvBatch = DWORD (*)(SwvExecContext* pContext);

struct SwvBatchTable {
  PFN_SwvBatch apfnKind[SWV_PRIMITIVE_KINDS];
  const char* pszName;  // for what a host shows
};

extern const SwvBatchTable SwvBatchTableBasic;     // portable processors
extern const SwvBatchTable SwvBatchTableFourKind;  // SSE processors, list kinds only
extern const SwvBatchTable SwvBatchTableFull;      // SSE2: the converted kinds too

DWORD dSwvBatchTriListPortable(SwvExecContext* pContext);
DWORD dSwvBatchLineListPortable(SwvExecContext* pContext);
DWORD dSwvBatchPointListPortable(SwvExecContext* pContext);
DWORD dSwvBatchIndexedPointsPortable(SwvExecContext* pContext);
DWORD dSwvBatchTriList(SwvExecContext* pContext);
DWORD dSwvBatchLineList(SwvExecContext* pContext);
DWORD dSwvBatchPointList(SwvExecContext* pContext);
DWORD dSwvBatchIndexedPoints(SwvExecContext* pContext);
DWORD dSwvBatchConverted(SwvExecContext* pContext);
// Kinds a table has no processor for.
DWORD dSwvBatchNoKind(SwvExecContext* pContext);

struct SwvClipper;
// Scans the indices for their range when it can be smaller than the given one: 0, or 2 for bad arguments.
DWORD dSwvScanIndexRange(DWORD ulCount, const void* pvIndices, SwvExecContext* pContext, DWORD ulIndexSize,
                         DWORD* pulFirst, DWORD* pulLast);
BOOL bSwvCullDrawByBox(SwvExecContext* pContext);
// The job's primitive routine from its flags: 0, or 1 when no routine serves the case.
DWORD dSwvSelectTriRoutine(SwvPrimJob* pJob);
DWORD ulSwvRunPrimJob(PVOID pvJob);
// 0, or 1 when the routine was not generated.
DWORD vSwvRunLineRoutine(DWORD ulIndexSize, DWORD ulSelector, SwvExecContext* pContext, SwvPrimJob* pJob);
DWORD dSwvEmitPoints(SwvExecContext* pContext, SwvClipper* pClipper);
