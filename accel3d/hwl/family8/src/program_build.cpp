// Family-8 program building: the programs' memory requests, the compiler bindings, the compile input
// and output, and the upload of compiled code.
#include <cstring>

#include "core/device_core.h"
#include "hwl/helpers.h"
#include "hwl8/program.h"
#include "hwl8/settings.h"

void vHwl8ProgramMemRequest(const ULONG* rows, const Hwl8Settings* settings, MemBlock* request,
                            const DeviceRecord* device, ULONG onWorker) {
  auto* words = reinterpret_cast<ULONG*>(request);
  if (rows) {
    std::memcpy(words, rows, 16 * sizeof(ULONG));
    return;
  }
  std::memset(words, 0, 14 * sizeof(ULONG));
  const ULONG kind = ulHwlPlacementNibble(settings ? settings->ulResourceHeapSelect : 0, 0);
  ULONG kinds[2] = {}, count = 0;
  if (kind >= 1) {
    kinds[count++] = kind;
  } else if (device && device->ulGpuCount > 1) {
    kinds[count++] = PLACEMENT_NONLOCAL;
  } else {
    kinds[count++] = PLACEMENT_LOCAL;
    kinds[count++] = PLACEMENT_NONLOCAL;
  }
  if (device && ulSettingOf(device, SET_AGPEnable) == 0) {
    ULONG kept = 0;
    for (ULONG i = 0; i < count; ++i)
      if (kinds[i] != PLACEMENT_NONLOCAL) kinds[kept++] = kinds[i];
    count = kept;
  }
  if (count == 0) kinds[count++] = PLACEMENT_LOCAL;
  request->ulKindCount = count;
  for (ULONG i = 0; i < count; ++i) request->aulKind[i] = kinds[i];
  request->ulAlignment = 512;
  request->ulExtra = 0;
  request->ulSizeGranule = 4096;
  request->ulSubCount = 0;
  request->bSystemMemory = onWorker ? 1 : 0;
}
