// Batch processors by primitive kind; the execution context holds one of the three tables.
#pragma once
#include "win/types.h"

struct SwvExecContext;

constexpr DWORD SWV_PRIMITIVE_KINDS = 13;

using PFN_SwvBatch = DWORD (*)(SwvExecContext* pContext);

struct SwvBatchTable {
  PFN_SwvBatch apfnKind[SWV_PRIMITIVE_KINDS];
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
