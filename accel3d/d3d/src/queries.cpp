// Query objects by id: the front end's record, the hardware layer's part through slots 57-60, and the
// pending list whose ready results go back to the runtime after each DrawPrimitives2 call.
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kEventQuery = 8;
constexpr ULONG kIssueEnd = 0x1;
constexpr ULONG kResultBytes = 4;
constexpr ULONG kSlotCreate = 57, kSlotDestroy = 58, kSlotIssue = 59;

extern "C" {
using PFN_HWL_QUERY_ISSUE = HRESULT(APIENTRY*)(D3dContext*, D3dQuery*, ULONG flags);
using PFN_HWL_QUERY_OP = HRESULT(APIENTRY*)(D3dContext*, D3dQuery*);
}

D3dQuery** ppQuerySlot(D3dContext* ctx, ULONG id) {
  GrowArray& a = ctx->Queries.Handles;
  return id && id < a.ulCapacity && a.pData ? static_cast<D3dQuery**>(a.pData) + id : nullptr;
}

void vUnlinkPending(D3dContext* ctx, D3dQuery* q) {
  for (D3dQuery** link = &ctx->Queries.pPending; *link; link = &(*link)->pNextPending) {
    if (*link == q) {
      *link = q->pNextPending;
      q->pNextPending = nullptr;
      return;
    }
  }
}

bool bPending(const D3dContext* ctx, const D3dQuery* q) {
  for (const D3dQuery* p = ctx->Queries.pPending; p; p = p->pNextPending) {
    if (p == q) return true;
  }
  return false;
}

void vFreeQuery(D3dContext* ctx, D3dQuery* q) {
  vUnlinkPending(ctx, q);
  if (q->ulType != kEventQuery) {
    if (auto destroy = pfnHwlSlot<PFN_HWL_QUERY_OP>(ctx->pDevice, kSlotDestroy)) destroy(ctx, q);
  }
  EngFreeMem(q);
}
}  // namespace

void vCtxQueryTableInit(D3dContext* ctx) { ctx->Queries.Handles = {nullptr, sizeof(D3dQuery*), 0}; }

void vCtxQueryTableDestroy(D3dContext* ctx) {
  GrowArray& a = ctx->Queries.Handles;
  for (ULONG id = 1; a.pData && id < a.ulCapacity; ++id) {
    if (D3dQuery* q = static_cast<D3dQuery**>(a.pData)[id]) vFreeQuery(ctx, q);
  }
  if (a.pData) EngFreeMem(a.pData);
  a = {nullptr, sizeof(D3dQuery*), 0};
  ctx->Queries.pPending = nullptr;
}

HRESULT dQueryCreate(D3dContext* ctx, ULONG id, ULONG type) {
  if (id == 0 || (ppQuerySlot(ctx, id) && *ppQuerySlot(ctx, id))) return E_INVALIDARG;
  auto** slot = static_cast<D3dQuery**>(pArrayElement(id, &ctx->Queries.Handles));
  if (!slot) return E_OUTOFMEMORY;
  auto* q = static_cast<D3dQuery*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(D3dQuery), D3D_TAG));
  if (!q) return E_OUTOFMEMORY;
  q->ulId = id;
  q->ulType = type;
  q->ulResultBytes = kResultBytes;
  if (type != kEventQuery) {
    auto create = pfnHwlSlot<PFN_HWL_QUERY_OP>(ctx->pDevice, kSlotCreate);
    HRESULT hr = create ? create(ctx, q) : E_NOTIMPL;
    if (hr != S_OK) {
      EngFreeMem(q);
      return hr;
    }
  }
  *slot = q;
  return S_OK;
}

HRESULT dQueryDelete(D3dContext* ctx, ULONG id) {
  D3dQuery** slot = ppQuerySlot(ctx, id);
  if (!slot || !*slot) return E_INVALIDARG;
  vFreeQuery(ctx, *slot);
  *slot = nullptr;
  return S_OK;
}

HRESULT dQueryIssue(D3dContext* ctx, ULONG id, ULONG flags) {
  D3dQuery** slot = ppQuerySlot(ctx, id);
  if (!slot || !*slot) return E_INVALIDARG;
  D3dQuery* q = *slot;
  auto issue = pfnHwlSlot<PFN_HWL_QUERY_ISSUE>(ctx->pDevice, kSlotIssue);
  HRESULT hr = issue ? issue(ctx, q, flags) : S_OK;
  if (hr != S_OK) return hr;
  if ((flags & kIssueEnd) && !bPending(ctx, q)) {
    D3dQuery** tail = &ctx->Queries.pPending;
    while (*tail) tail = &(*tail)->pNextPending;
    *tail = q;
  }
  return S_OK;
}

// Ready when the layer answers a positive value; a failure code is no answer.
BOOL bQueryResultReady(D3dContext* ctx, D3dQuery* q) {
  auto getData = pfnHwlSlot<PFN_HWL_QUERY>(ctx->pDevice, HWL_SLOT_QUERY_GET_DATA);
  return getData && static_cast<LONG>(getData(ctx, q)) > 0;
}
