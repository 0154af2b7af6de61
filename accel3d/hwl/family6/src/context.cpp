// The family's per-context hardware state. Not built yet: a context gets none, so the context's
// destruction never calls the destroy slot for it.
#include "hwl6/hwl6.h"
#include "win/status.h"

extern "C" HRESULT APIENTRY dHwl6ContextCreate(D3dContext*) { return S_OK; }
