// Family-8 state validation (slot 39): the full re-emit when asked for, the pixel-side and
// vertex-side dispatchers, the draw table and the dirty register groups, in that order.
#include "core/device_core.h"
#include "d3d/d3d_context.h"
#include "hwl8/context_state.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

// The dispatchers run the group emitters of the depth, raster and vertex-input units and the
// program units; least forms in later_units.cpp until they are built.
void vHwl8ValidatePixelGroups(HwlContextState* state, D3dContext* context);
void vHwl8ValidateVertexGroups(D3dContext* context, HwlContextState* state);
void vHwl8SelectDrawTable(D3dContext* context);
void vHwl8ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling);

extern "C" HRESULT APIENTRY dHwl8ValidateState(D3dContext* context, ULONG force) {
  HwlContextState* s = pHwl8State(context);
  if (!s) return S_OK;
  DeviceRecord* d = context->pDevice;
  const ULONG anyDirty = context->ulDirtyA | context->ulDirtyB | context->ulStageDirtyMask | context->ulSamplerDirtyMask;
  if (force || (d->ulReemitRequest & 2)) s->bFullEmitRequest = 1;
  if (s->bFullEmitRequest) vHwl8EmitStateReemit(context, s);
  if (context->ulDirtyB || context->ulStageDirtyMask || context->ulSamplerDirtyMask ||
      context->ulVertexSamplerDirtyMask)
    vHwl8ValidatePixelGroups(s, context);
  if (context->ulDirtyA) vHwl8ValidateVertexGroups(context, s);
  if (anyDirty) vHwl8SelectDrawTable(context);
  vHwl8EmitDirtyGroups(context, s);
  if (const ULONG profiling = ulSettingOf(d, SET_HwProfiling))
    vHwl8ApplyProfilingOverrides(context, profiling, ulSettingOf(d, SET_HwTProfiling));
  return S_OK;
}
