// Surface handle tables of the DirectDraw locals. Until the tables exist, a context reaches its
// surfaces through the DirectDraw surface itself (the driver keeps its record there) and knows by
// handle only the targets it has bound.
#include "core/cmdbuf.h"
#include "d3d_parts.h"
#include "d3d_private.h"

PVOID pLocalSurfListFind(DeviceRecord*, DD_DIRECTDRAW_LOCAL*) { return nullptr; }
BOOL bCtxNodeAdd(PVOID, D3dContext*) { return TRUE; }
void vCtxNodeRemove(PVOID, D3dContext*) {}

SurfRecord* pSurfFromLocal(const DD_SURFACE_LOCAL* local) {
  return local && local->lpGbl ? reinterpret_cast<SurfRecord*>(local->lpGbl->dwReserved1) : nullptr;
}

SurfRecord* pSurfFromHandle(D3dContext* ctx, ULONG handle) {
  if (handle == 0) return nullptr;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    if (ctx->apTarget[i] && ctx->apTarget[i]->ulHandle == handle) return ctx->apTarget[i];
  }
  return ctx->pDepth && ctx->pDepth->ulHandle == handle ? ctx->pDepth : nullptr;
}

void vCmdBufMarkSurfacesUsed(D3dContext* ctx, SurfRecord* const* surfaces, ULONG count) {
  const ULONG fence = ctx->pCmdBuf ? ctx->pCmdBuf->ulFence : 0;
  for (ULONG i = 0; i < count; ++i) surfaces[i]->ulFence = fence;
}
