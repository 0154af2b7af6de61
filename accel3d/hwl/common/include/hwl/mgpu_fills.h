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

// Slot 82's family part: the companion a surface's owning context holds, the descriptor of a surface,
// the library copy, the peer flag of the surface's format marks and the re-emit mark.
struct HwlMgpuSyncOps {
  SurfRecord* (*pfnCompanion)(SurfRecord* surface);
  void (*pfnDescribe)(DeviceRecord* device, SurfRecord* surface, BltSurfaceDesc* desc);
  ULONG (*pfnCopy)(DeviceRecord* device, BltCopyDesc* request);
  ULONG ulPeerMark;  // the format-marks bit passed as the peer flag
  BOOL bTakeFirst;   // the request is taken before the companion is looked at
  void (*pfnReemit)(DeviceRecord* device);
};
constexpr ULONG HWL_SURF_MS_COMPANION = 0x40;  // first flag word

// Slot 82: sync, transfer into the companion, sync, peer copy back. 0, or 0x88760827 when no request
// memory can be had.
struct MgpuSyncSurfaceRequest;
HRESULT dHwlMgpuSyncSurface(DeviceRecord* device, const MgpuSyncSurfaceRequest* request, const HwlMgpuSyncOps& ops,
                            ULONG formatMarks);

// Slot 77's family part: preparing the source (and the depth bookkeeping of family 6), describing a
// surface, the library copy, the conditional transfer (family 8; null where the family has none) and
// what family 6 does once the copy request is held (null elsewhere): nothing of it may happen when no
// request memory can be had.
struct MgpuTransferRequest;
struct HwlMgpuTransferOps {
  void (*pfnPrepare)(DeviceRecord* device, const MgpuTransferRequest* request);
  void (*pfnDescribe)(DeviceRecord* device, SurfRecord* surface, BltSurfaceDesc* desc);
  ULONG (*pfnCopy)(DeviceRecord* device, BltCopyDesc* request);
  ULONG (*pfnTransfer)(DeviceRecord* device, BltTransferRequest* request);
  void (*pfnHeld)(DeviceRecord* device, const MgpuTransferRequest* transfer, BltCopyDesc* request);
  HRESULT hrNoMemory;
};
constexpr ULONG HWL_DESC_ALT_ADDRESS = 0x40;  // target descriptor flag of a transfer to the alternate address
constexpr ULONG HWL_TRANSFER_CONDITIONAL = 0x2;  // transfer flag: abort on the frame-marker word
// The descriptors carry a transfer's GPU words in a word the library does not read.
inline uint32_t& ulHwlDescGpuWord(BltSurfaceDesc& desc) { return desc.Reserved1; }
inline uint32_t ulHwlDescGpuWord(const BltSurfaceDesc& desc) { return desc.Reserved1; }
// The frame-marker word of the current frame's GPU g (marker base + 4 x g - 4), which drops to 0 once
// the next GPU takes over. FALSE for GPU 0, whose word would lie before the marker array, and without
// a marker block: such a transfer is unconditional.
BOOL bHwlMgpuMarkerWord(DeviceRecord* device, ULONGLONG* address);
// Slot 77: 0, or the family's failure when the request is null or no request memory can be had. With
// flag bit 31, "GemelEnableSWAFRCondAbort" on and a marker word, the family's conditional transfer;
// else the ordinary copy of the request's rows.
HRESULT dHwlMgpuTransfer(DeviceRecord* device, const MgpuTransferRequest* request, const HwlMgpuTransferOps& ops);

// Slot 78: the device core's buffer copy run through the family's copy. 0, or `noMemory` for a null
// request or when no request memory can be had; an empty range copies nothing.
struct HwPresentCopyRequest;
HRESULT dHwlMgpuPresentCopy(DeviceRecord* device, const HwPresentCopyRequest* request,
                            ULONG (*copy)(DeviceRecord*, BltCopyDesc*), HRESULT noMemory);

// 0, or E_FAIL when no request memory can be had (nothing written).
HRESULT dHwlMgpuFillPrimary(DeviceRecord* device, SurfRecord* surface, const HwlMgpuFillOps& ops);
// 0 without an active multi-GPU mode; else as above.
HRESULT dHwlMgpuVisualConfirm(DeviceRecord* device, SurfRecord* surface, const HwlMgpuFillOps& ops);
