// Hardware performance-counter records. The layers' counter tables (dispatch slot 93) are not read
// yet, so a capture has no counter blocks: nothing is allocated, programmed or sampled.
#include "core/device_record.h"
#include "mgpu/stats.h"
#include "win/status.h"

LONG lPerfRecordsAlloc(DeviceRecord*) { return S_OK; }
void lPerfRecordsFree(DeviceRecord*) {}
LONG lPerfSample(DeviceRecord*) { return S_OK; }
LONG lPerfBegin(DeviceRecord*) { return S_OK; }
// Without records every program is out of range.
LONG lPerfCounterProgram(DeviceRecord*, ULONG, ULONG, ULONG, ULONG, const BYTE*) { return E_NOTIMPL; }
