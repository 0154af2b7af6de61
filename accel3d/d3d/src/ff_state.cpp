// Fixed-function transform state, lights, the generated-program cache and vertex-cache reordering.
// The viewport is stored; matrices, lights and programs join with their own records.
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"

void vFfSetViewport(D3dContext* ctx, const BYTE* record) {
  ctx->Viewport.ulX = ulDp2Word(record);
  ctx->Viewport.ulY = ulDp2Word(record, 4);
  ctx->Viewport.ulWidth = ulDp2Word(record, 8);
  ctx->Viewport.ulHeight = ulDp2Word(record, 12);
  ctx->ulDirtyA |= DIRTY_A_VIEWPORT;
}

void vFfSetTransform(D3dContext*, const BYTE*) {}
void vFfMultiplyTransform(D3dContext*, const BYTE*) {}
void vFfCacheDestroy(D3dContext*) {}

HRESULT dLightTableCreate(D3dContext*) { return S_OK; }
void vLightTableDestroy(D3dContext*) {}
HRESULT dLightEnable(D3dContext*, ULONG) { return E_NOTIMPL; }
HRESULT dLightDisable(D3dContext*, ULONG) { return E_NOTIMPL; }
HRESULT dLightSetData(D3dContext*, ULONG, const BYTE*) { return E_NOTIMPL; }
HRESULT dLightCreate(D3dContext*, ULONG) { return E_NOTIMPL; }

HRESULT dReorderInit(D3dContext*) { return S_OK; }
void vReorderDestroy(D3dContext*) {}
