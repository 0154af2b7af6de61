// Buffer records of a context: the scratch records and the per-context statistics.
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
constexpr ULONG kPlacementVideo = 1;
constexpr ULONG kFlagOwnsMemory = 0x8;  // the record's memory was allocated with it
}  // namespace

void vResMemFree(D3dContext*, BufRecord** record) {
  if (*record) {
    if (((*record)->ulFlags & kFlagOwnsMemory) && (*record)->pvCpu) EngFreeMem((*record)->pvCpu);
    EngFreeMem(*record);
  }
  *record = nullptr;
}

BufRecord* pBufFromHandle(D3dContext*, ULONG) { return nullptr; }

BufRecord* pBufAllocVidMem(D3dContext* ctx, ULONG bytes) {
  if (bytes == 0) return nullptr;
  auto* r = static_cast<BufRecord*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(BufRecord), D3D_TAG));
  if (!r) return nullptr;
  r->pvCpu = EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG);
  if (!r->pvCpu) {
    EngFreeMem(r);
    return nullptr;
  }
  r->ulKind = BUF_RECORD_KIND;
  r->ulFlags = kFlagOwnsMemory;
  r->ulPlacement = kPlacementVideo;
  r->ulSize = bytes;
  r->ulGpuBase = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r->pvCpu));
  r->pOwner = ctx;
  return r;
}

// No statistics record is kept until the statistics capture is laid out.
HRESULT dCtxAllocStats(D3dContext*) { return S_OK; }
void vCtxFlushStats(D3dContext*) {}
void vCtxDropSwvRefs(D3dContext*) {}
