// The image's exports of the DirectDraw and HSL sets, with the records the 2D display driver reads.
#pragma once
#include <cstddef>

#include "core/device_record.h"
#include "ddi/ddraw.h"
#include "win/types.h"

// Filled by bDD4DISPDescribeSurface; a record of the 2D display driver.
struct SurfaceDescribeInfo {
  // A fixed record for another driver image, so order and width are the contract: sixteen
  // four-byte members fill 64 bytes, and handles and pointers count as four bytes each. A new
  // member would break the asserts below.
  ULONG hMemMgrConn;
  HANDLE hMem;
  ULONG ulFlags;
  ULONG ulPitch;
  ULONG ulPaddedWidth;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBytesPerPixel;
  ULONG ulSize;
  PVOID pvCpu;
  ULONG ulGpuAddr;
  ULONG ulHeapOffset;
  ULONG ulFormatCode;
  ULONG ulPaddedHeight;
  PVOID pRecord;
  ULONG ulSurfWord;
};
static_assert(sizeof(SurfaceDescribeInfo) == 64);
static_assert(offsetof(SurfaceDescribeInfo, ulGpuAddr) == 40);
static_assert(offsetof(SurfaceDescribeInfo, pRecord) == 56);

// The larger describe record. Up to pvCpu it matches SurfaceDescribeInfo; then both address words
// become low/high pairs, moving everything from the format code on by 8 bytes, and a tiling word
// ends it. ulFormatCode thus sits at 56 here but at 48 in the small record, so the two cannot be
// cast to each other.
struct SurfaceDescribeInfoWA {
  ULONG hMemMgrConn;
  HANDLE hMem;
  ULONG ulFlags;
  ULONG ulPitch;
  ULONG ulPaddedWidth;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBytesPerPixel;
  ULONG ulSize;
  PVOID pvCpu;
  // Each pair stands for high * 2^32 + low: 0x120000000 is low 0x20000000, high 1. Two ULONGs also
  // keep the record at four-byte alignment; a ULONGLONG aligned to 8 would round its 76 bytes up
  // to 80.
  ULONG ulGpuAddrLow;
  ULONG ulGpuAddrHigh;
  ULONG ulHeapOffsetLow;
  ULONG ulHeapOffsetHigh;
  ULONG ulFormatCode;
  ULONG ulPaddedHeight;
  PVOID pRecord;
  ULONG ulSurfWord;
  ULONG ulTiling;
};
static_assert(sizeof(SurfaceDescribeInfoWA) == 76);
static_assert(offsetof(SurfaceDescribeInfoWA, ulFormatCode) == 56);
static_assert(offsetof(SurfaceDescribeInfoWA, ulTiling) == 72);

// Shares no bit with the DESCRIBE_OUT values below.
constexpr ULONG DESCRIBE_IN_ACCEPT_MSAA = 0x100;
// Two bits, 0x1000 and 0x8. The OUT values don't overlap, so they can be combined with OR: this
// one with LOCAL and RECORD gives 0x1218.
constexpr ULONG DESCRIBE_OUT_ALWAYS = 0x1008;
constexpr ULONG DESCRIBE_OUT_LOCAL = 0x10;
constexpr ULONG DESCRIBE_OUT_NONLOCAL = 0x20;
constexpr ULONG DESCRIBE_OUT_CACHED = 0x40;
constexpr ULONG DESCRIBE_OUT_RECORD = 0x200;
constexpr ULONG DESCRIBE_OUT_WA = 0x2000;
constexpr ULONG DESCRIBE_TILING_MASK = 0xFFFF;

extern "C" {
EXPORT_API BOOL APIENTRY GsDrvEnableDriver(ULONG engineVersion, ULONG size, PVOID driverEnable);
EXPORT_API void APIENTRY vD3dHslSetDriverCalls(const ULONG_PTR* slots);
// Slots are four bytes wide in both hand-over forms, as DriverCallsTable's size assert demands.
// Neither form takes a slot count, and slot 35 is a lock pointer, not a routine.
EXPORT_API BOOL APIENTRY bD3dHslSetDriverCallsEx(ULONG version, const ULONG* calls);

EXPORT_API BOOL APIENTRY bDD4DISPInitDD(HANDLE hDev, PVOID ignored, ULONG_PTR videoContext, DeviceRecord** deviceCell,
                                        PVOID halInfo, ULONG* fourCcCount, ULONG* fourCcCodes);
EXPORT_API void APIENTRY vDD4DISPSetDDCallBacks(PVOID ignored, DD_CALLBACKS* callbacks,
                                                DD_SURFACECALLBACKS* surfaceCallbacks);
EXPORT_API BOOL APIENTRY bDD4DISPEnableDD(PVOID ignored);
EXPORT_API void APIENTRY vDD4DISPDisableDD(DeviceRecord* device);
EXPORT_API void APIENTRY vDD4DISPExitDD(DeviceRecord* device);
EXPORT_API void APIENTRY vDD4DISPResetDxObj(DeviceRecord* oldDevice, DeviceRecord* newDevice);
EXPORT_API void APIENTRY vDD4DISPFlush3D(DeviceRecord* device);
EXPORT_API void APIENTRY vDD4DISPSurfaceNotify(DeviceRecord* device, const ULONG_PTR* notice);
EXPORT_API void APIENTRY vDD4DispGDIPrimaryAccess(DeviceRecord* device, ULONG begin);
EXPORT_API BOOL APIENTRY bDD4DISPDescribeSurface(DeviceRecord* device, DD_SURFACE_LOCAL* surface,
                                                 SurfaceDescribeInfo* info);
// No size is passed for info, so the record must match the export: a SurfaceDescribeInfo is 12
// bytes shorter than the record declared here.
EXPORT_API BOOL APIENTRY bDD4DISPDescribeSurface_WA(DeviceRecord* device, DD_SURFACE_LOCAL* surface,
                                                    SurfaceDescribeInfoWA* info);
EXPORT_API void APIENTRY vDD4DISPHandlePanCallback(DeviceRecord* device, ULONG_PTR a, ULONG_PTR b, ULONG_PTR c);

// Takes its arguments in the order of PFN_DC_ESCAPE, but starts from the device record where that
// call takes the 2D driver's handle.
EXPORT_API ULONG APIENTRY dDdHslEscape(DeviceRecord* device, ULONG escapeCode, ULONG inSize, PVOID in,
                                       ULONG outSize, PVOID out);
EXPORT_API PVOID APIENTRY pDdHslQueryDeviceObject(HANDLE handle, ULONG type);
// Unlike its APIENTRY neighbours this is cdecl: the caller pops the arguments. A caller's
// prototype with the wrong convention unbalances the stack on 32-bit x86.
EXPORT_API BOOL CDECLCALL bDdHslQueryCIInfo(DeviceRecord* device, ULONG type, ULONG* out);
EXPORT_API BOOL APIENTRY bDdHslQueryRegistryValue(DeviceRecord* device, PCSTR name, ULONG kind, PVOID out);
// Zero-filled kernel memory with the driver's pool tag; the software vertex engine allocates through it too.
EXPORT_API PVOID APIENTRY pDdHslSharedMemCalloc(ULONG size);
EXPORT_API BOOL APIENTRY bDdHslSharedMemFree(PVOID memory);
EXPORT_API void APIENTRY vDdHslVideoMemoryAlloc(DeviceRecord* device, PVOID ignored, ULONG size, PVOID* out,
                                                ULONG kind);
// The ignored parameters must stay: under stdcall the callee pops all 16 argument bytes, so
// dropping one would shift the caller's stack.
EXPORT_API BOOL APIENTRY bDdHslVideoMemoryFree(DeviceRecord* device, PVOID ignored, PVOID block, PVOID ignored2);
EXPORT_API void CDECLCALL vDVDHSLUpdatePDEV(PVOID value);
EXPORT_API ULONG_PTR APIENTRY VPEAccessCallback(ULONG_PTR a, ULONG_PTR b, ULONG_PTR c, ULONG_PTR d, ULONG_PTR e);
}

// The GDI acceleration set (gdi_exports.cpp): each runs the hardware layer's operation of its slot on
// GPU 1 and submits what it wrote. The request's layout is the layer's.
extern "C" {
EXPORT_API void APIENTRY vGDI3DStretchBlt(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DAlphaBlt(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DGradientFill(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DAATextOut(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DSolidFill(DeviceRecord* device, PVOID request);
// The _WA exports have the same C signature as the plain ones and an untyped request, so the
// compiler cannot catch a request passed to the wrong form.
EXPORT_API void APIENTRY vGDI3DStretchBlt_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DAlphaBlt_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DGradientFill_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DAATextOut_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DSolidFill_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DDesktopComposition_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DTalenEncode_WA(DeviceRecord* device, PVOID request);
EXPORT_API void APIENTRY vGDI3DTalenTranslatePalette_WA(DeviceRecord* device, PVOID request);
EXPORT_API BOOL APIENTRY bGDI3DQueryDesktopCompositionSupport(DeviceRecord* device, ULONG* capabilities);
EXPORT_API BOOL APIENTRY bGDI3DQueryInfo(DeviceRecord* device, ULONG reserved, ULONG* information);
}
constexpr ULONG GDI_CAPS_BLOCK_MIN_BYTES = 64;
// The low eleven bits, 0 to 10, all set.
constexpr ULONG GDI_CAPS_OFFERED = 0x7FF;
constexpr ULONG GDI_INFO_BLOCK_BYTES = 64;
constexpr ULONG GDI_INFO_VERSION = 3;

// The DirectDraw callbacks these exports hand out (their own units build them).
extern "C" {
// These carry no EXPORT_API: DirectDraw reaches them through callback tables. By its convention
// the DWORD says whether the driver handled the call, while the operation's own result goes into
// the data record.
DWORD APIENTRY DdCreateSurface(PVOID data);
DWORD APIENTRY DdCanCreateSurface(PVOID data);
DWORD APIENTRY DdWaitForVerticalBlank(PVOID data);
DWORD APIENTRY DdGetScanLine(PVOID data);
DWORD APIENTRY DdDestroySurface(PVOID data);
DWORD APIENTRY DdFlip(PVOID data);
DWORD APIENTRY DdLock(PVOID data);
DWORD APIENTRY DdUnlock(PVOID data);
DWORD APIENTRY DdBlt(PVOID data);
// Marked as DX_KIND_DRAW, the bit it shares with drawing, not as a blit.
DWORD APIENTRY DdSetColorKey(PVOID data);
// Shares kind bit 31 with the flip-status, free-memory and driver-information queries, so a set
// mark doesn't tell which of them runs.
DWORD APIENTRY DdGetBltStatus(PVOID data);
DWORD APIENTRY DdGetFlipStatus(PVOID data);
DWORD APIENTRY DdUpdateOverlay(PVOID data);
DWORD APIENTRY DdSetOverlayPosition(PVOID data);
// Driver information and the miscellaneous callbacks (hal_info.cpp).
DWORD APIENTRY DdGetDriverInfo(PVOID data);
DWORD APIENTRY DdGetAvailDriverMemory(PVOID data);
DWORD APIENTRY DdSetExclusiveMode(PVOID data);
DWORD APIENTRY DdColorControl(PVOID data);
// Surface-extension and Direct3D buffer callbacks (surface_callbacks.cpp).
DWORD APIENTRY DdCreateSurfaceEx(PVOID data);
DWORD APIENTRY DdGetDriverState(PVOID data);
DWORD APIENTRY DdDestroyDDLocal(PVOID data);
// DirectDraw treats Direct3D buffers as surfaces: these five take the same data records as their
// surface counterparts but are handed out in a table of their own.
DWORD APIENTRY DdCanCreateD3DBuffer(PVOID data);
DWORD APIENTRY DdCreateD3DBuffer(PVOID data);
DWORD APIENTRY DdDestroyD3DBuffer(PVOID data);
DWORD APIENTRY DdLockD3DBuffer(PVOID data);
DWORD APIENTRY DdUnlockD3DBuffer(PVOID data);
}
