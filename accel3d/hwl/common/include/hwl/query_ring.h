// Queries of both families: occlusion counts and timestamps the GPU writes into a small results
// allocation each query owns, four result slots in a ring, one region per GPU. A family gives its
// registers, packets, backend rule and validation bits through an `HwlQueryFamily` table.
#pragma once
#include <cstddef>

#include "core/alloc.h"
#include "core/cmdbuf.h"
#include "core/surf_record.h"
#include "d3d/d3d_context.h"
#include "win/types.h"

constexpr ULONG HWL_QUERY_SLOTS = 4;
constexpr ULONG HWL_QUERY_BYTES = 200;  // the front end's record, then the layer's part
constexpr ULONG HWL_QUERY_MAX_GPUS = 2;
constexpr ULONG HWL_ZPASS_DONE = 21;
constexpr ULONGLONG HWL_TIMESTAMP_MARKER = ~0ull;

// The layer's part of a query record; it follows the front end's `D3dQuery`.
struct HwlQueryState {
  ULONG aulSlotGpuMask[HWL_QUERY_SLOTS];
  AllocRecord Results;
  BYTE* pbMapped;  // the results while they stay mapped, else null
  ULONG ulSlotBytes;
  ULONG ulRegionBytes;  // one GPU's share: four slots
  ULONG ulCurrentSlot;
  ULONG aulSlotFence[HWL_QUERY_SLOTS][2];  // {begin, end}; 0 not issued
};
static_assert(sizeof(HwlQueryState) == 144);
static_assert(sizeof(D3dQuery) + sizeof(HwlQueryState) == HWL_QUERY_BYTES);
static_assert(offsetof(HwlQueryState, Results) == 16 && offsetof(HwlQueryState, aulSlotFence) == 112);

inline HwlQueryState* pHwlQueryState(D3dQuery* q) { return reinterpret_cast<HwlQueryState*>(q + 1); }

// What differs between the families.
struct HwlQueryFamily {
  ULONG ulValidateExact;    // validation bit set between begin and end
  ULONG ulValidateControl;  // validation bit asking for the count-control register again
  BOOL bMarkerAtCreate;     // a mapped timestamp result gets its marker at creation
  BOOL bCurrentBeforeWait;  // a full timestamp ring waits on the slot about to be reused
  ULONG* (*pulValidation)(D3dContext* context);  // null while the context has no state
  ULONG (*ulBackends)(DeviceRecord* device);
  BOOL (*bBackendRead)(DeviceRecord* device, ULONG backend);
  void (*vFlushHostRead)(DeviceRecord* device);
  void (*vEmitCountEvent)(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc, BOOL predicated,
                          ULONG gpuSelect);
  void (*vEmitTimestamp)(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc);
  // The placement kinds and flags of a new results allocation, and the GPU regions it holds.
  void (*vPlacement)(DeviceRecord* device, AllocRequest* request, ULONG* regions);
  const ULONG* (*pulFrequencies)(DeviceRecord* device);  // per GPU, null without a private record
  const double* (*pdRatios)(DeviceRecord* device);
};

// The GPUs a results allocation holds regions for while a multi-GPU mode is configured.
ULONG ulHwlQueryRegions(const DeviceRecord* device);
BOOL bHwlQueryMgpuConfigured(const DeviceRecord* device);

HRESULT dHwlQueryCreate(const HwlQueryFamily& f, D3dContext* context, D3dQuery* query);
HRESULT dHwlQueryDestroy(const HwlQueryFamily& f, D3dContext* context, D3dQuery* query);
HRESULT dHwlQueryIssue(const HwlQueryFamily& f, D3dContext* context, D3dQuery* query, ULONG flags);
HRESULT dHwlQueryGetData(const HwlQueryFamily& f, D3dContext* context, D3dQuery* query);

HRESULT dHwlQueryAllocResults(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);
BOOL bHwlQueryFreeResults(D3dQuery* query, D3dContext* context);
ULONG ulHwlOcclusionSlot(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);
ULONG ulHwlTimestampSlot(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);
void vHwlOcclusionBegin(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);
void vHwlOcclusionEnd(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);
void vHwlTimestampIssue(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);
BOOL bHwlOcclusionRead(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context, BOOL endIssued);
BOOL bHwlTimestampRead(const HwlQueryFamily& f, D3dQuery* query, D3dContext* context);

// EVENT_WRITE_EOP of the GPU clock into memory (relocation kinds 62 and 102).
void vHwlEmitTimestamp(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc);
