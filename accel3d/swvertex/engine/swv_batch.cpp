// Batch processors by primitive kind. The processors themselves arrive with the batch runtime; until then
// each answers that it cannot run the draw.
#include "swvertex/swv_batch.h"

#include "swvertex/swv_engine.h"

DWORD dSwvBatchTriListPortable(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchLineListPortable(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchPointListPortable(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchIndexedPointsPortable(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchTriList(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchLineList(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchPointList(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchIndexedPoints(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
DWORD dSwvBatchNoKind(SwvExecContext*) { return SWV_ERR_INVALID; }

#define SWV_NO_KINDS_4_TO_12                                                                              \
  dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind, \
      dSwvBatchNoKind, dSwvBatchNoKind, dSwvBatchNoKind

const SwvBatchTable SwvBatchTableBasic = {{dSwvBatchTriListPortable, dSwvBatchLineListPortable,
                                           dSwvBatchPointListPortable, dSwvBatchIndexedPointsPortable,
                                           SWV_NO_KINDS_4_TO_12}};
const SwvBatchTable SwvBatchTableFourKind = {
    {dSwvBatchTriList, dSwvBatchLineList, dSwvBatchPointList, dSwvBatchIndexedPoints, SWV_NO_KINDS_4_TO_12}};
const SwvBatchTable SwvBatchTableFull = {{dSwvBatchTriList, dSwvBatchLineList, dSwvBatchPointList,
                                          dSwvBatchIndexedPoints, dSwvBatchConverted, dSwvBatchConverted,
                                          dSwvBatchConverted, dSwvBatchConverted, dSwvBatchConverted,
                                          dSwvBatchConverted, dSwvBatchConverted, dSwvBatchConverted,
                                          dSwvBatchConverted}};
