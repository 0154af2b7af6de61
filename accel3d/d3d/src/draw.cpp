// The central draw routine, as far as the parser needs it: a primitive goes to the context's
// per-primitive draw table. Stream set-up, vertex-cache reordering, the software vertex path, the
// multi-GPU steps and the state check join here with their own work.
#include "d3d_parts.h"
#include "d3d_private.h"

HRESULT dDrawPrimitive(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count) {
  if (kind >= D3D_DRAW_ENTRIES || !ctx->pDrawTable) return E_INVALIDARG;
  ctx->ulPrimitiveKind = kind;
  ctx->ulFlags |= CTX_FLAG_DREW;
  return ctx->pDrawTable[kind](ctx, kind, primitives, count);
}

// Batching is never switched on without the batching draw path, so nothing is ever pending.
void vDrawBatchFlush(D3dContext* ctx) { ctx->Batch.ulPendingCount = 0; }

// Draws with type records (ops 52, 53, 58, 59, 60) need the primitive-type mapping of the draw
// routine, not built yet.
HRESULT dDp2DrawRecord(D3dContext*, BYTE, const BYTE*) { return E_NOTIMPL; }
