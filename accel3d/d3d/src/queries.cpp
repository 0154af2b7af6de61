// Query objects by id: records from the context's pool, the hardware layer's part through slots 57-60,
// event queries answered from the device's fences, and the pending list the DrawPrimitives2 call
// answers after each command stream.
#include <cstring>

#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
// Creates, issues and answers queries that are looked up by id in a growing table and stored in a
// per-context pool. An end issue puts a query on the pool's pending list, and a successful poll
// copies out the result and takes it off again. Event queries compare fences and bypass the
// hardware layer; the other types go through its function slots. The flags in each record tie this
// together: one tracks membership of the pending list, one a result waiting to be read, and one an
// open begin.
constexpr ULONG kEventQuery = 8;
constexpr ULONG kOcclusionQuery = 9;
constexpr ULONG kTimeStampQuery = 10;
constexpr ULONG kIssueEnd = 0x1;
constexpr ULONG kIssueBegin = 0x2;
constexpr ULONG kSlotCreate = 57, kSlotDestroy = 58, kSlotIssue = 59;
constexpr ULONG kFenceTest = 2;
constexpr ULONG kLagAppId = 88;

extern "C" {
using PFN_HWL_QUERY_ISSUE = HRESULT(APIENTRY*)(D3dContext*, D3dQuery*, ULONG flags);
using PFN_HWL_QUERY_OP = HRESULT(APIENTRY*)(D3dContext*, D3dQuery*);
}

// Result bytes of a supported type; 0 for a type the driver does not offer.
ULONG ulResultBytesOf(ULONG type) {
  switch (type) {
    case 4:
      return 16;
    case 6:
    case 10:
    case 12:
      return 8;
    case 8:
    case 9:
    case 11:
      return 4;
    default:
      return 0;
  }
}

// Id 0 is valid here, unlike for pixel shader handles. The returned address holds only until the
// table grows.
D3dQuery** ppQuerySlot(D3dContext* ctx, ULONG id) {
  GrowArray& a = ctx->Queries.Handles;
  return a.pData && id < a.ulCapacity ? static_cast<D3dQuery**>(a.pData) + id : nullptr;
}

D3dQuery* pQueryOf(D3dContext* ctx, ULONG id) {
  D3dQuery** slot = ppQuerySlot(ctx, id);
  return slot ? *slot : nullptr;
}

ObjPool* pPool(D3dContext* ctx) { return &ctx->Queries.Pool; }

void vUnlinkPending(D3dContext* ctx, D3dQuery* q) {
  // The flag mirrors list membership, so calling this for a query that is not pending does
  // nothing.
  if (!(q->ulFlags & QUERY_FLAG_PENDING)) return;
  vPoolListUnlink(pPool(ctx), q);
  q->ulFlags &= ~QUERY_FLAG_PENDING;
}

ULONG ulCurrentFence(const D3dContext* ctx) { return ctx->pCmdBuf ? ctx->pCmdBuf->ulFence : 0; }

void vSubmitCurrent(D3dContext* ctx) {
  if (ctx->pCmdBuf) vCmdBufSubmitCurrent(ctx->pCmdBuf);
}

// With alternate-frame rendering chosen for application 88, event query 0 answers one issue late.
bool bLagApplies(const D3dContext* ctx, const D3dQuery* q) {
  const DeviceRecord* device = ctx->pDevice;
  return q->ulId == 0 && device->ulAfrMode == 1 && device->Mgpu.ulAfrAppId == kLagAppId;
}

bool bForcedOcclusion(const DeviceRecord* device) {
  return ulD3dSetting(device, SET_IFH) || ulD3dSetting(device, SET_NullDriver) || ulD3dSetting(device, SET_ForceOQD);
}

void vSetResult(D3dQuery* q, ULONG value) {
  // Clearing the whole buffer makes the upper bytes of an 8- or 16-byte result zero when only a
  // 4-byte value is stored.
  std::memset(q->abResult, 0, sizeof(q->abResult));
  std::memcpy(q->abResult, &value, sizeof(value));
  q->ulFlags |= QUERY_FLAG_READY;
}
}  // namespace

void vCtxQueryTableInit(D3dContext* ctx) {
  const DeviceRecord* device = ctx->pDevice;
  const ULONG hwBytes = device ? device->Hwl.cjQuery : 0;
  // The layer's part follows the front end's, so a smaller size would cut the record.
  const ULONG bytes = hwBytes > sizeof(D3dQuery) ? hwBytes : sizeof(D3dQuery);
  vPoolInit(FALSE, bytes, &ctx->Queries.Pool, ulD3dSetting(device, SET_HeavyValidation));
  ctx->Queries.Handles = {nullptr, sizeof(D3dQuery*), 0};
}

void vCtxQueryTableDestroy(D3dContext* ctx) {
  GrowArray& a = ctx->Queries.Handles;
  for (ULONG id = 0; a.pData && id < a.ulCapacity; ++id) {
    // Each record goes back to the pool, so this has to run before vPoolDestroy.
    if (static_cast<D3dQuery**>(a.pData)[id]) vQueryDelete(id, ctx);
  }
  if (a.pData) EngFreeMem(a.pData);
  a = {nullptr, sizeof(D3dQuery*), 0};
  vPoolDestroy(&ctx->Queries.Pool);
}

HRESULT dQueryCreate(D3dContext* ctx, ULONG id, ULONG type) {
  const ULONG resultBytes = ulResultBytesOf(type);
  // Refused before a record is taken, so the pool is left as it was.
  if (resultBytes == 0) return E_NOTIMPL;
  // A live id is replaced: the old record would otherwise leak and stay pending.
  if (pQueryOf(ctx, id)) vQueryDelete(id, ctx);
  auto* q = static_cast<D3dQuery*>(pPoolAlloc(pPool(ctx)));
  if (!q) return E_OUTOFMEMORY;
  q->cjRecord = pPool(ctx)->ulElemSize;
  q->ulId = id;
  q->ulType = type;
  q->ulResultBytes = resultBytes;
  q->ulFlags = 0;
  q->ulCleared = 0;
  // Event queries live entirely in the front end; create, delete and issue all leave the layer out
  // for them.
  if (type != kEventQuery) {
    if (auto create = pfnHwlSlot<PFN_HWL_QUERY_OP>(ctx->pDevice, kSlotCreate)) {
      const HRESULT hr = create(ctx, q);
      if (hr != S_OK) {
        pPoolFree(pPool(ctx), q);
        return hr;
      }
    }
  }
  auto** slot = static_cast<D3dQuery**>(pD3dHandleSlot(id, &ctx->Queries.Handles));
  // The slot is claimed last, so a failure here has to undo the layer's part as well as the pool
  // record.
  if (!slot) {
    if (type != kEventQuery) {
      if (auto destroy = pfnHwlSlot<PFN_HWL_QUERY_OP>(ctx->pDevice, kSlotDestroy)) destroy(ctx, q);
    }
    pPoolFree(pPool(ctx), q);
    return E_OUTOFMEMORY;
  }
  *slot = q;
  return S_OK;
}

void vQueryDelete(ULONG id, D3dContext* ctx) {
  D3dQuery** slot = ppQuerySlot(ctx, id);
  if (!slot || !*slot) return;
  D3dQuery* q = *slot;
  if (q->ulType != kEventQuery) {
    if (auto destroy = pfnHwlSlot<PFN_HWL_QUERY_OP>(ctx->pDevice, kSlotDestroy)) destroy(ctx, q);
  }
  // Must come before the flags are zeroed: vUnlinkPending tests the pending flag, and without it a
  // freed record would stay on the list.
  vUnlinkPending(ctx, q);
  q->ulId = q->ulFlags = q->ulType = q->ulResultBytes = 0;
  *slot = nullptr;
  pPoolFree(pPool(ctx), q);
}

HRESULT dQueryIssue(D3dContext* ctx, ULONG id, ULONG flags) {
  D3dQuery* q = pQueryOf(ctx, id);
  if (!q) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // A new end asks for a new answer; a result not yet handed back is superseded.
  if (flags & kIssueEnd) q->ulFlags &= ~QUERY_FLAG_READY;
  if (q->ulType == kEventQuery) {
    // Read before the submit below, so that it names the buffer current at the time of the issue.
    const ULONG fence = ulCurrentFence(ctx);
    if (bLagApplies(ctx, q)) {
      // Issues at fences 10, 14 and 19 report 10, 10 and 14: the first has no predecessor and
      // reports its own, and later ones report the fence before.
      q->ulReportedFence = q->bLag ? q->ulIssuedFence : fence;
      q->bLag = 1;
    }
    q->ulIssuedFence = fence;
    vSubmitCurrent(ctx);
  } else if (q->ulType == kOcclusionQuery && (flags & kIssueEnd) && !(q->ulFlags & QUERY_FLAG_BEGUN)) {
    // An end without a begin counted nothing, so the answer is 0 at once and the layer is not
    // called.
    vSetResult(q, 0);
  } else if (auto issue = pfnHwlSlot<PFN_HWL_QUERY_ISSUE>(ctx->pDevice, kSlotIssue)) {
    hr = issue(ctx, q, flags);
  }
  if (flags & kIssueBegin) q->ulFlags |= QUERY_FLAG_BEGUN;
  if (flags & kIssueEnd) {
    q->ulFlags &= ~QUERY_FLAG_BEGUN;
    if (q->ulType == kTimeStampQuery && ulD3dSetting(ctx->pDevice, SET_FlushDMATimeStampQuery)) vSubmitCurrent(ctx);
  }
  // A query the layer refused does not join the pending list through this issue.
  if (hr != S_OK) return hr;
  if ((flags & kIssueEnd) && !(q->ulFlags & QUERY_FLAG_PENDING)) {
    // Added at the tail, which keeps pending queries in order of issue; one already pending keeps
    // its place.
    vPoolListInsert(pPool(ctx), pPool(ctx)->pTail, q);
    q->ulFlags |= QUERY_FLAG_PENDING;
  }
  return S_OK;
}

BOOL bQueryCheckReady(D3dContext* ctx, D3dQuery* q) {
  DeviceRecord* device = ctx->pDevice;
  if (q->ulType == kEventQuery) {
    const ULONG fence = q->bLag ? q->ulReportedFence : q->ulIssuedFence;
    // The FALSE argument and the test mode ask whether the fence has passed, so that polling does
    // not block.
    if (ulD3dSetting(device, SET_GemelForceEventQueryDone) || ulFenceWait(fence, device, FALSE, kFenceTest)) {
      vSetResult(q, 1);
    }
    return (q->ulFlags & QUERY_FLAG_READY) ? TRUE : FALSE;
  }
  if (!(q->ulFlags & QUERY_FLAG_READY)) {
    // Without the layer's slot the answer is "ready, 0"; a failure code from it is no answer.
    auto getData = pfnHwlSlot<PFN_HWL_QUERY>(device, HWL_SLOT_QUERY_GET_DATA);
    if (!getData) {
      vSetResult(q, 0);
    } else if (static_cast<LONG>(getData(ctx, q)) > 0) {
      q->ulFlags |= QUERY_FLAG_READY;
    }
    // Overrides the layer's answer and also marks the query ready when the layer had none yet.
    if (q->ulType == kOcclusionQuery && bForcedOcclusion(device)) vSetResult(q, ulD3dSetting(device, SET_ForceOQV));
  }
  return (q->ulFlags & QUERY_FLAG_READY) ? TRUE : FALSE;
}

// Returns 1 while there is no answer and 0 once it is delivered. Delivery uses up the result, even
// with a null destination.
ULONG ulQueryPoll(D3dContext* ctx, D3dQuery* q, BYTE* destination) {
  if (!bQueryCheckReady(ctx, q)) return 1;
  // Bounds the copy by the record's buffer, whatever size the type claims.
  const ULONG bytes = q->ulResultBytes <= sizeof(q->abResult) ? q->ulResultBytes : sizeof(q->abResult);
  if (destination) std::memcpy(destination, q->abResult, bytes);
  q->ulFlags &= ~QUERY_FLAG_READY;
  vUnlinkPending(ctx, q);
  return 0;
}

D3dQuery* pQueryFind(D3dContext* ctx, ULONG id) { return pQueryOf(ctx, id); }

void vQueryUnpend(D3dContext* ctx, D3dQuery* query) { vUnlinkPending(ctx, query); }

D3dQuery* pQueryPendingFirst(D3dContext* ctx) { return static_cast<D3dQuery*>(pPool(ctx)->pHead); }

// ulQueryPoll takes an answered query off this list, so a caller that polls while walking should
// fetch the next one first.
D3dQuery* pQueryPendingNext(D3dContext* ctx, D3dQuery* q) {
  return static_cast<D3dQuery*>(pPoolTrailer(pPool(ctx), q)->pNext);
}
