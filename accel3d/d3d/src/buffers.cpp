// Buffer records of a context: the scratch records and the per-context statistics.
#include "d3d_parts.h"
#include "d3d_private.h"

void vResMemFree(D3dContext*, BufRecord** record) {
  if (*record) EngFreeMem(*record);
  *record = nullptr;
}

// No statistics record is kept until the statistics capture is laid out.
HRESULT dCtxAllocStats(D3dContext*) { return S_OK; }
void vCtxFlushStats(D3dContext*) {}
void vCtxDropSwvRefs(D3dContext*) {}
