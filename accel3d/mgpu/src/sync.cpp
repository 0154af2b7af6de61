// Inter-GPU sync commands and the staging memory of two-step transfers. The semaphores, the sync
// packets and the transfers are not built yet: with nothing to synchronise every command succeeds
// without memory, and no staging memory is made, so there is none to free.
#include "mgpu/mode.h"

LONG lMgpuSyncCommand(DeviceRecord*, ULONG) { return 0; }

BOOL bMgpuStagingCreate(DeviceRecord*, ULONG, ULONG) { return TRUE; }

void vMgpuStagingFree(DeviceRecord* device) {
  if (!device) return;
  for (AllocRecord& a : device->Mgpu.aStaging) a = AllocRecord{};
}
