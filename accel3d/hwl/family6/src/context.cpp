// The family's per-context hardware state. Not built yet: a context gets none, so the context's
// destruction never calls the destroy slot for it, and the surface slots find no shared metadata.
#include "d3d/d3d_context.h"
#include "hwl6/hwl6.h"
#include "hwl6/surface_slots.h"
#include "win/status.h"

extern "C" HRESULT APIENTRY dHwl6ContextCreate(D3dContext*) { return S_OK; }

hwl6::ContextState* pHwl6ContextState(const D3dContext* context) {
  return context ? static_cast<hwl6::ContextState*>(context->pHwlState) : nullptr;
}
