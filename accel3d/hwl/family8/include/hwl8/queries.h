// Family-8 queries (slots 57 to 60): occlusion counts and timestamps the GPU writes into a small
// results allocation each query owns, four result slots in a ring, one region per GPU.
#pragma once
#include "core/surf_record.h"
#include "d3d/d3d_context.h"
#include "win/types.h"

constexpr ULONG HWL8_QUERY_SLOTS = 4;
constexpr ULONG HWL8_QUERY_BYTES = 200;  // the front end's record, then the layer's part

// The layer's part of a query record; it follows the front end's `D3dQuery`.
struct HwlQueryState {
  ULONG aulSlotGpuMask[HWL8_QUERY_SLOTS];
  AllocRecord Results;
  BYTE* pbMapped;  // the results while they stay mapped, else null
  ULONG ulSlotBytes;
  ULONG ulRegionBytes;  // one GPU's share: four slots
  ULONG ulCurrentSlot;
  ULONG aulSlotFence[HWL8_QUERY_SLOTS][2];  // {begin, end}; 0 not issued
};
static_assert(sizeof(HwlQueryState) == 144);
static_assert(sizeof(D3dQuery) + sizeof(HwlQueryState) == HWL8_QUERY_BYTES);
static_assert(offsetof(HwlQueryState, Results) == 16 && offsetof(HwlQueryState, aulSlotFence) == 112);

inline HwlQueryState* pHwl8QueryState(D3dQuery* q) { return reinterpret_cast<HwlQueryState*>(q + 1); }

// Validation-word bits of the state check.
constexpr ULONG HWL8_VALIDATE_OCCLUSION_EXACT = 1u << 7;
constexpr ULONG HWL8_VALIDATE_OCCLUSION_CONTROL = 1u << 8;

constexpr ULONG HWL8_ZPASS_DONE = 21;
constexpr ULONGLONG HWL8_TIMESTAMP_MARKER = ~0ull;

extern "C" {
HRESULT APIENTRY dHwl8QueryCreate(D3dContext* context, D3dQuery* query);
HRESULT APIENTRY dHwl8QueryDestroy(D3dContext* context, D3dQuery* query);
HRESULT APIENTRY dHwl8QueryIssue(D3dContext* context, D3dQuery* query, ULONG flags);
HRESULT APIENTRY dHwl8QueryGetData(D3dContext* context, D3dQuery* query);
}

HRESULT dHwl8QueryAllocResults(D3dQuery* query, D3dContext* context);
BOOL bHwl8QueryFreeResults(D3dQuery* query, D3dContext* context);
ULONG ulHwl8OcclusionSlot(D3dQuery* query, D3dContext* context);
ULONG ulHwl8TimestampSlot(D3dQuery* query, D3dContext* context);
BOOL bHwl8OcclusionRead(D3dQuery* query, D3dContext* context, BOOL endIssued);
BOOL bHwl8TimestampRead(D3dQuery* query, D3dContext* context);
// EVENT_WRITE of an event that writes a count to memory (type 21), predicated on one GPU when asked.
void vHwl8EmitCountEvent(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc, BOOL predicated,
                         ULONG gpuSelect);
