// Upload-time texture compression. No texture is put on a compressed backing yet, so switching one
// back has nothing to do.
#include "d3d_parts.h"

BOOL bSurfSwapBacking(DeviceRecord*, SurfRecord*, BOOL) { return TRUE; }
