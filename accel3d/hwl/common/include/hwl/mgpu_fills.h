// The multi-GPU fills both layers run for the multi-GPU code: the whole-surface fill of the shared
// primary (slot 83) and the visual-confirmation marks (slot 84). One algorithm; the family supplies
// how a surface is prepared and described and how its state is marked for re-emission.
#pragma once
#include "blit/bltlib.h"
#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;

struct HwlMgpuFillOps {
  void (*pfnPrepare)(DeviceRecord* device, SurfRecord* surface);  // metadata expand or compressed flag
  void (*pfnDescribe)(DeviceRecord* device, SurfRecord* surface, BltFillRequest* request, BOOL tiledBlock);
  ULONG (*pfnFill)(DeviceRecord* device, BltFillDesc* request);
  void (*pfnReemit)(DeviceRecord* device);
};

constexpr ULONG HWL_MGPU_FILL_FLAGS = 0x8 | 0x100;
constexpr ULONG HWL_SURF2_MGPU_FILLED = 0x4;  // bit 2 of the second flag word
constexpr ULONG HWL_SURF2_SPLIT_EDGE = 0x2;   // the split boundary is the surface's shared edge

// 0, or E_FAIL when no request memory can be had (nothing written).
HRESULT dHwlMgpuFillPrimary(DeviceRecord* device, SurfRecord* surface, const HwlMgpuFillOps& ops);
// 0 without an active multi-GPU mode; else as above.
HRESULT dHwlMgpuVisualConfirm(DeviceRecord* device, SurfRecord* surface, const HwlMgpuFillOps& ops);
