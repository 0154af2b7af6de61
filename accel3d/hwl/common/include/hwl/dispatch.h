// The hardware dispatch table: 118 slots of byte sizes, flags and operations, one fill per GPU family.
// A null operation slot means "not supported"; every caller tests it first.
#pragma once
#include <cstddef>

#include "win/types.h"

struct DeviceRecord;
struct SurfRecord;

extern "C" {
using PFN_HWL_DEVICE = HRESULT(APIENTRY*)(DeviceRecord*);
using PFN_HWL_DEVICE_VOID = void(APIENTRY*)(DeviceRecord*);
using PFN_HWL_DEVICE_PTR = HRESULT(APIENTRY*)(DeviceRecord*, PVOID);
using PFN_HWL_SURFACE = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);
using PFN_HWL_SURFACE_VOID = void(APIENTRY*)(DeviceRecord*, SurfRecord*);
using PFN_HWL_SURFACE_CREATE = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, PVOID placementList, PVOID request);
using PFN_HWL_SURFACE_FINISH = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, LONG mode);
using PFN_HWL_CAN_CREATE = HRESULT(APIENTRY*)(DeviceRecord*, PVOID surfaceDesc, ULONG differentFormat);
using PFN_HWL_FLIP = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*, ULONG headBit, ULONG immediate);
using PFN_HWL_HEAD_QUERY = ULONG(APIENTRY*)(DeviceRecord*, ULONG headBit);
using PFN_HWL_GENERIC = ULONG_PTR(APIENTRY*)(DeviceRecord*, ...);
}

// Slot numbers of the contract; the struct below pins each one to its byte offset (slot * 4).
enum HwlSlot : ULONG {
  HWL_SLOT_CJ_SETTINGS = 0,
  HWL_SLOT_ENABLE = 1,
  HWL_SLOT_READ_SETTINGS = 2,
  HWL_SLOT_DISABLE = 3,
  HWL_SLOT_CJ_SURFACE = 4,
  HWL_SLOT_CJ_SURFACE_HW = 5,
  HWL_SLOT_PACK_MIP_CHAIN = 6,
  HWL_SLOT_PACK_CUBE_MAP = 7,
  HWL_SLOT_PACK_MIP_CUBE = 8,
  HWL_SLOT_GET_HAL_INFO = 9,
  HWL_SLOT_CAN_CREATE_SURFACE = 10,
  HWL_SLOT_SURFACE_CREATE = 11,
  HWL_SLOT_SURFACE_FINISH = 12,
  HWL_SLOT_SURFACE_DESTROY = 13,
  HWL_SLOT_SURFACE_BEGIN_CPU_ACCESS = 14,
  HWL_SLOT_SURFACE_END_CPU_ACCESS = 15,
  HWL_SLOT_COLOR_FILL = 16,
  HWL_SLOT_STRETCH_BLT = 17,
  HWL_SLOT_COPY_TO_SURFACE = 18,
  HWL_SLOT_BLT_FROM_SYS_MEM = 19,
  HWL_SLOT_BLT = 20,
  HWL_SLOT_TILED_LINEAR_COPY = 21,
  HWL_SLOT_FLIP = 22,
  HWL_SLOT_GET_VBLANK_STATUS = 23,
  HWL_SLOT_GET_SCAN_LINE = 24,
  HWL_SLOT_BUFFER_COPY = 25,
  HWL_SLOT_SURFACE_NOTIFY = 26,
  HWL_SLOT_SIZES_FIRST = 27,  // 27 to 33 are byte sizes
  HWL_SLOT_SIZES_LAST = 33,
  HWL_SLOT_BUILD_TEXTURE_DESC = 35,
  HWL_SLOT_VALIDATE_STATE = 39,
  HWL_SLOT_CLEAR = 44,
  HWL_SLOT_VALIDATE_TSS = 45,
  HWL_SLOT_PIXEL_SHADER_CREATE = 46,
  HWL_SLOT_PIXEL_SHADER_DESTROY = 47,
  HWL_SLOT_SURFACE_EXPAND = 53,
  HWL_SLOT_MGPU_START = 75,
  HWL_SLOT_MGPU_STOP = 76,
  HWL_SLOT_MGPU_TRANSFER = 77,
  HWL_SLOT_MGPU_PRESENT_COPY = 78,
  HWL_SLOT_MGPU_SIGNAL = 79,
  HWL_SLOT_MGPU_WAIT = 80,
  HWL_SLOT_MGPU_SYNC_HOOK = 81,
  HWL_SLOT_MGPU_SYNC_SURFACE = 82,
  HWL_SLOT_MGPU_COPY = 83,
  HWL_SLOT_MGPU_CLEAR_SURFACE = 84,
  HWL_SLOT_MGPU_FLIP_MARK = 85,
  HWL_SLOT_PERF_STATE_ALLOC = 86,
  HWL_SLOT_PERF_STATE_FREE = 87,
  HWL_SLOT_PERF_FRAME_HOOK = 88,
  HWL_SLOT_PERF_COUNTER_PROGRAM = 89,
  HWL_SLOT_PERF_COUNTER_START = 90,
  HWL_SLOT_PERF_COUNTER_SAMPLE = 91,
  HWL_SLOT_PERF_COUNTER_COLLECT = 92,
  HWL_SLOT_PERF_COUNTER_GET_TABLE = 93,
  HWL_SLOT_PERF_COUNTER_CONTROL = 94,
  HWL_SLOT_PERF_COUNTER_STOP = 95,
  HWL_SLOT_PERF_EXTRA_SIZE = 96,
  HWL_SLOT_PERF_COUNTER_VALIDATE = 98,
  HWL_SLOT_SURFACE_ALLOC_METADATA = 100,
  HWL_SLOT_SURFACE_FREE_METADATA = 101,
  HWL_SLOT_REEMIT_STATE = 103,
  HWL_SLOT_GDI_FIRST = 104,  // 104 to 116: GDI operations
  HWL_SLOT_GDI_LAST = 116,
  HWL_SLOT_RECREATE_LIBRARY_OBJECTS = 117,
  HWL_SLOT_COUNT = 118,
};

// Slots the contract names have their typed member; the rest are kept as raw words so a family can
// fill them without the core knowing their shape.
struct HwlDispatchTable {
  ULONG cjSettings;                                  // 0
  PFN_HWL_DEVICE pfnEnable;                          // 1
  PFN_HWL_DEVICE_PTR pfnReadSettings;                // 2
  PFN_HWL_DEVICE_VOID pfnDisable;                    // 3
  ULONG cjSurface;                                   // 4
  ULONG cjSurfaceHw;                                 // 5
  ULONG bPackMipChain;                               // 6
  ULONG bPackCubeMap;                                // 7
  ULONG bPackMipCube;                                // 8
  PFN_HWL_DEVICE_PTR pfnGetHalInfo;                  // 9
  PFN_HWL_CAN_CREATE pfnCanCreateSurface;            // 10
  PFN_HWL_SURFACE_CREATE pfnSurfaceCreate;           // 11
  PFN_HWL_SURFACE_FINISH pfnSurfaceFinish;           // 12
  PFN_HWL_SURFACE pfnSurfaceDestroy;                 // 13
  PFN_HWL_SURFACE pfnSurfaceBeginCpuAccess;          // 14
  PFN_HWL_SURFACE_VOID pfnSurfaceEndCpuAccess;       // 15
  PFN_HWL_DEVICE_PTR pfnColorFill;                   // 16
  PFN_HWL_DEVICE_PTR pfnStretchBlt;                  // 17
  PFN_HWL_DEVICE_PTR pfnCopyToSurface;               // 18
  PFN_HWL_DEVICE_PTR pfnBltFromSysMem;               // 19
  PFN_HWL_DEVICE_PTR pfnBlt;                         // 20
  PFN_HWL_DEVICE_PTR pfnTiledLinearCopy;             // 21
  PFN_HWL_FLIP pfnFlip;                              // 22
  PFN_HWL_HEAD_QUERY pfnGetVBlankStatus;             // 23
  PFN_HWL_HEAD_QUERY pfnGetScanLine;                 // 24
  PFN_HWL_GENERIC pfnBufferCopy;                     // 25
  PFN_HWL_GENERIC pfnSurfaceNotify;                  // 26
  ULONG aulSizes[7];                                 // 27-33
  ULONG_PTR aSlots34to117[HWL_SLOT_COUNT - 34];      // 34-117, by slot number below

  ULONG_PTR& slot(ULONG index) { return reinterpret_cast<ULONG_PTR*>(this)[index]; }
  ULONG_PTR slot(ULONG index) const { return reinterpret_cast<const ULONG_PTR*>(this)[index]; }
};
static_assert(sizeof(HwlDispatchTable) == HWL_SLOT_COUNT * 4);
static_assert(offsetof(HwlDispatchTable, pfnEnable) == HWL_SLOT_ENABLE * 4);
static_assert(offsetof(HwlDispatchTable, cjSurface) == HWL_SLOT_CJ_SURFACE * 4);
static_assert(offsetof(HwlDispatchTable, pfnSurfaceBeginCpuAccess) == HWL_SLOT_SURFACE_BEGIN_CPU_ACCESS * 4);
static_assert(offsetof(HwlDispatchTable, pfnSurfaceEndCpuAccess) == HWL_SLOT_SURFACE_END_CPU_ACCESS * 4);
static_assert(offsetof(HwlDispatchTable, pfnFlip) == HWL_SLOT_FLIP * 4);
static_assert(offsetof(HwlDispatchTable, pfnSurfaceNotify) == HWL_SLOT_SURFACE_NOTIFY * 4);
static_assert(offsetof(HwlDispatchTable, aulSizes) == HWL_SLOT_SIZES_FIRST * 4);
static_assert(offsetof(HwlDispatchTable, aSlots34to117) == 34 * 4);
