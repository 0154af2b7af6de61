// DrawPrimitives2 surface operations (blits, clears, fills, mip generation): not built yet, so each
// is refused rather than reported done.
#include "d3d_parts.h"
#include "d3d_private.h"

HRESULT dDp2SurfaceOp(D3dContext*, BYTE, const BYTE*, ULONG count) { return count ? E_NOTIMPL : S_OK; }
