// Render state. Until the render-state block takes its own layout, it keeps one word per state
// number, with the both-W-1.0 flag in its last word.
#include "core/driver_calls.h"
#include "d3d/d3d_frontend.h"
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kStateWords = sizeof(D3dContext::abRenderStates) / 4;
constexpr ULONG kWBothOneWord = kStateWords - 1;
ULONG* pStates(D3dContext* ctx) { return reinterpret_cast<ULONG*>(ctx->abRenderStates); }
const ULONG* pStates(const D3dContext* ctx) { return reinterpret_cast<const ULONG*>(ctx->abRenderStates); }
}  // namespace

void vSetRenderState(D3dContext* ctx, ULONG state, ULONG value) {
  if (state < kWBothOneWord) pStates(ctx)[state] = value;
}

ULONG ulGetRenderState(const D3dContext* ctx, ULONG state) { return state < kWBothOneWord ? pStates(ctx)[state] : 0; }

void vRenderStateSetWBothOne(D3dContext* ctx, BOOL bothOne) { pStates(ctx)[kWBothOneWord] = bothOne ? 1 : 0; }

// The passes come from the hardware layer's stage validation.
extern "C" DWORD APIENTRY dD3dValidateTextureStageState(PVOID data) {
  auto* v = static_cast<D3dValidateTssData*>(data);
  if (!v) return 1;
  auto* ctx = reinterpret_cast<D3dContext*>(v->dwhContext);
  if (!ctx || ctx->pAllocation != ctx) {
    v->ddrval = E_INVALIDARG;
    return 1;
  }
  DxCallbackState entry = vDxCallbackEnter(pDxDeviceLock(), DX_KIND_DRAW);
  ULONG passes = 1;
  auto validate = pfnHwlSlot<PFN_HWL_VALIDATE_TSS>(ctx->pDevice, HWL_SLOT_VALIDATE_TSS);
  v->ddrval = validate ? validate(ctx, &passes) : S_OK;
  v->dwNumPasses = passes;
  vDxCallbackLeave(entry);
  return 1;
}
