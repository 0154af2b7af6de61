// Surface records.
#include "core/device_core.h"

// Only the placement kind is consulted so far: local visible and invisible memory count as local.
BOOL bSurfIsNonLocal(const DeviceRecord*, const SurfRecord* surface) {
  return surface->ulKind == PLACEMENT_LOCAL || surface->ulKind == PLACEMENT_LOCAL_INVISIBLE ? FALSE : TRUE;
}

// Change notices need the surface tracking: not built yet.
void vSurfNotifyChange(DeviceRecord*, SurfRecord*, ULONG) {}

// The display driver's format code comes from the surface format table: not built yet.
ULONG ulSurfDescribeFormat(const SurfRecord*) { return 0; }

// The surface format table is not built yet: every column reads 0.
ULONG ulSurfFormatColumn(ULONG, ULONG) { return 0; }
