// Multisample companions and target binding. No companion is made yet; targets are bound by
// remembering their handle, level and record (the hardware layer learns them at its state check).
#include <algorithm>

#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kTargetRebindPending = 0x4;
}

void vMsaaPoolInit(D3dContext* ctx) { vPoolInit(FALSE, 64, &ctx->CompanionPool, 0); }
void vMsaaDisable(D3dContext* ctx) { ctx->ulMsaaFlags |= MSAA_FLAG_REFUSED; }
void vMsaaReleaseAll(D3dContext*) {}
// No companion exists yet, so there is nothing to resolve.
HRESULT dMsaaResolve(D3dContext*, PVOID) { return S_OK; }
// Flips are not queued against targets yet, so no target is ever busy with one.
void vCtxWaitTargetIdle(D3dContext*) {}

namespace {
// A target by handle: the local's table, or a surface the context already has bound.
SurfRecord* pTargetFromHandle(D3dContext* ctx, ULONG handle) {
  if (handle == 0) return nullptr;
  if (auto* s = pHandleToTextureLevel(handle, static_cast<SurfHandleNode*>(ctx->pSurfNode), 0)) return s;
  for (ULONG i = 0; i < D3D_COLOR_TARGETS; ++i) {
    if (ctx->apTarget[i] && ctx->apTarget[i]->ulHandle == handle) return ctx->apTarget[i];
  }
  return ctx->pDepth && ctx->pDepth->ulHandle == handle ? ctx->pDepth : nullptr;
}
}  // namespace

HRESULT dCtxSetRenderTargetHandle(D3dContext* ctx, ULONG index, ULONG handle, ULONG level) {
  if (index >= D3D_COLOR_TARGETS) return E_INVALIDARG;
  SurfRecord* surface = pTargetFromHandle(ctx, handle);
  if (!surface && (handle != 0 || index == 0)) return E_INVALIDARG;
  ctx->aulTargetHandle[index] = handle;
  ctx->aulTargetLevel[index] = level;
  ctx->apTarget[index] = surface;
  ctx->ulColorTargets = std::max(ctx->ulColorTargets, index + 1);
  ctx->ulMsaaFlags |= kTargetRebindPending;
  return S_OK;
}

HRESULT dCtxSetDepthHandle(D3dContext* ctx, ULONG handle) {
  SurfRecord* surface = pTargetFromHandle(ctx, handle);
  if (!surface && handle != 0) return E_INVALIDARG;
  ctx->ulDepthHandle = handle;
  ctx->pDepth = surface;
  return S_OK;
}

// No companion is made yet: there is nothing to load, and a clear pass needs no companion step.
void vMsaaCompanionLoad(PVOID, D3dContext*) {}
HRESULT dMsaaClearPrepare(D3dContext*, ULONG, ULONG, FLOAT, ULONG, const RECTL*, ULONG) { return S_OK; }
