// Family-8 queries (slots 57 to 60): occlusion counts and timestamps the GPU writes into a small
// results allocation each query owns, four result slots in a ring, one region per GPU.
#pragma once
#include "core/surf_record.h"
#include "hwl/query_ring.h"
#include "d3d/d3d_context.h"
#include "win/types.h"

constexpr ULONG HWL8_QUERY_SLOTS = HWL_QUERY_SLOTS;
constexpr ULONG HWL8_QUERY_BYTES = HWL_QUERY_BYTES;

inline HwlQueryState* pHwl8QueryState(D3dQuery* q) { return pHwlQueryState(q); }

// Validation-word bits of the state check.
constexpr ULONG HWL8_VALIDATE_OCCLUSION_EXACT = 1u << 7;
constexpr ULONG HWL8_VALIDATE_OCCLUSION_CONTROL = 1u << 8;

constexpr ULONGLONG HWL8_TIMESTAMP_MARKER = HWL_TIMESTAMP_MARKER;
// The family's registers, packets and backend rule for the shared query machinery.
extern const HwlQueryFamily kHwl8QueryFamily;

extern "C" {
HRESULT APIENTRY dHwl8QueryCreate(D3dContext* context, D3dQuery* query);
HRESULT APIENTRY dHwl8QueryDestroy(D3dContext* context, D3dQuery* query);
HRESULT APIENTRY dHwl8QueryIssue(D3dContext* context, D3dQuery* query, ULONG flags);
HRESULT APIENTRY dHwl8QueryGetData(D3dContext* context, D3dQuery* query);
}

// The slots' steps (results memory, slot choice, begin, end, timestamp issue, reads) are the shared
// ones of hwl/query_ring.h (dHwlQueryAllocResults, ulHwlOcclusionSlot, bHwlOcclusionRead, ...),
// run with kHwl8QueryFamily.
