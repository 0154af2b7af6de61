// Family-6 multisampling: slots 49 to 51 and the private expanded copy a depth resolve reads.
#pragma once
#include "core/surf_record.h"
#include "d3d/d3d_context.h"

extern "C" {
HRESULT APIENTRY dHwl6MsaaSurfaceCreate(D3dContext* context, SurfRecord* single, SurfRecord* ms, PVOID placementList,
                                        ULONG* out);
HRESULT APIENTRY dHwl6MsaaResolve(D3dContext* context, SurfRecord* single, SurfRecord* ms);
HRESULT APIENTRY dHwl6TargetCopy(D3dContext* context, SurfRecord* destination, SurfRecord* source);
}

// Whether the chip lays out `samples` samples per pixel.
BOOL bHwl6SampleCountSupported(ULONG chip, ULONG revision, ULONG samples);
// 0 when the private record exists or was made, 0x8876017C when it could not be made whole.
LONG lHwl6MsaaCreatePrivate(D3dContext* context, SurfRecord* ms);
// Frees a surface's private record (slot 13).
void vHwl6MsaaFreePrivate(DeviceRecord* device, SurfRecord* ms);
// The private record's two metadata allocations (surface slots).
BOOL bHwl6PrivateMsaaMetadata(DeviceRecord* device, SurfRecord* record);
