// State blocks. No block can be made yet, so a state-block operation is refused and recording never
// starts.
#include "d3d_parts.h"
#include "d3d_private.h"

HRESULT dSbStateSet(D3dContext*, const BYTE*) { return E_NOTIMPL; }
HRESULT dSbRecordCommand(D3dContext*, const Dp2Command*) { return E_NOTIMPL; }

void vSbTableDestroy(D3dContext* ctx) {
  if (ctx->StateBlocks.Handles.pData) EngFreeMem(ctx->StateBlocks.Handles.pData);
  ctx->StateBlocks.Handles = {nullptr, 16, 0};
  ctx->StateBlocks.pRecording = nullptr;
}
