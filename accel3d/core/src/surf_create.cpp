// Surface creation and destruction. Only attaching an allocation to a record is built so far.
#include "core/device_core.h"
#include "win/status.h"

// The surface's own addresses follow the allocation it lies in.
LONG lSurfAttachAlloc(DeviceRecord*, SurfRecord* surface, const AllocRecord* alloc) {
  if (!surface || !alloc) return E_INVALIDARG;
  surface->ullSurfGpuAddr = alloc->ullGpuAddr + surface->ulAllocOffset;
  surface->ulKind = alloc->ulPlacement;
  return S_OK;
}
