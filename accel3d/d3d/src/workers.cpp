// DrawPrimitives2 worker threads. No worker set is made yet: every kind has no workers, and no tail
// of a command stream is handed off.
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"

void vWorkerSetCreate(D3dContext* ctx) {
  for (WorkerSetEntry& e : ctx->aWorkerSet) e = {nullptr, -1, 0};
}

void vWorkerSetDestroy(D3dContext* ctx) {
  for (WorkerSetEntry& e : ctx->aWorkerSet) e = {nullptr, -1, 0};
}

BOOL dDp2SplitToWorker(D3dContext*, DrawPrimitives2Data*, BYTE*, BYTE* end, BYTE** split) {
  *split = end;
  return FALSE;
}

// With "NullDriver" the pre-scan runs only the query operations, which the query objects bring.
HRESULT dDp2WorkerPrescan(D3dContext*, BYTE*, BYTE*, BOOL) { return S_OK; }

void vJobQueryRebegin(D3dContext* ctx, const BYTE* records, ULONG count) {
  constexpr ULONG kOcclusion = 9, kIssueBegin = 0x2;
  for (ULONG i = 0; i < count; ++i, records += 8) {
    D3dQuery* q = pQueryFind(ctx, ulDp2Word(records));
    if (q && q->ulType == kOcclusion && (q->ulFlags & QUERY_FLAG_PENDING) && (ulDp2Word(records, 4) & kIssueBegin)) {
      vQueryUnpend(ctx, q);
    }
  }
}
