// Primitive list conversion: kinds 4-12 become plain lists. Arrives with the batch runtime; until then the
// full table's entry for those kinds cannot run a draw.
#include "swvertex/swv_batch.h"
#include "swvertex/swv_engine.h"

DWORD dSwvBatchConverted(SwvExecContext*) { return SWV_ERR_UNSUPPORTED; }
