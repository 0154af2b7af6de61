// Family-6 queries (slots 57 to 60): the shared query machinery with the family's flush registers,
// enabled-backend mask and validation bits.
#pragma once
#include "hwl/query_ring.h"

// Validation-word bits of the state check.
constexpr ULONG HWL6_VALIDATE_OCCLUSION_EXACT = 1u << 2;
constexpr ULONG HWL6_VALIDATE_OCCLUSION_CONTROL = 1u << 11;
// The host read-path flush: late chips write the first register once, others the second twice.
constexpr ULONG HWL6_REG_HOST_READ_FLUSH_LATE = 3021;
constexpr ULONG HWL6_REG_HOST_READ_FLUSH = 5408;

extern const HwlQueryFamily kHwl6QueryFamily;

extern "C" {
HRESULT APIENTRY dHwl6QueryCreate(D3dContext* context, D3dQuery* query);
HRESULT APIENTRY dHwl6QueryDestroy(D3dContext* context, D3dQuery* query);
HRESULT APIENTRY dHwl6QueryIssue(D3dContext* context, D3dQuery* query, ULONG flags);
HRESULT APIENTRY dHwl6QueryGetData(D3dContext* context, D3dQuery* query);
}

void vHwl6FlushHostRead(DeviceRecord* device);
void vHwl6EmitTimestamp(CmdBuf* cmdbuf, ULONG addressLow, ULONG addressHigh, ULONG hAlloc);
// The slot choice, the issue steps and the reads are the shared query machinery's own steps
// (hwl/query_ring.h), run with kHwl6QueryFamily; the family has no copies of them.
