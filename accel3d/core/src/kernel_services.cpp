// Kernel services and the memory-manager connections.
#include <cstring>

#include "core/device_core.h"
#include "core/driver_calls.h"
#include "win/status.h"

namespace {
constexpr ULONG kServicesBytes = 116;
constexpr ULONG kServicesVersion = 4;
constexpr ULONG kServicesRequest = 0x11010;
}  // namespace

// Only the table itself is fetched so far; what its slots serve comes with the command buffers.
HRESULT lKernelServicesInit(DeviceRecord* device) {
  if (!DriverCalls.pfnKernelServices) return E_NOTIMPL;
  ULONG table[kServicesBytes / 4] = {kServicesBytes, kServicesVersion};
  if (DriverCalls.pfnKernelServices(device->hDev2DServices, table, kServicesRequest) != 0) return E_NOTIMPL;
  std::memcpy(device->abKernelServices, table, sizeof(table));
  return S_OK;
}

// The memory-manager connections are not built yet: nothing is opened, nothing to close.
HRESULT lMemMgrOpen(DeviceRecord*) { return S_OK; }
void vMemMgrClose(DeviceRecord*) {}
