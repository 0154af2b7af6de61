// What the core's DirectDraw callbacks and the video-image binding share among their own files.
#pragma once
#include "core/device_core.h"
#include "win/types.h"

struct DD_SURFACE_GLOBAL;
struct D3dContext;

// Second flag word: the surface's content is shared between the GPUs.
constexpr ULONG SURF_FLAG2_SPREAD_OVER_GPUS = 0x2;

// Entry `entry` of the video image with the object and `count` (1 or 2) further arguments, in the
// entry's own calling convention; 0, and `called` FALSE, when the entry or the object does not exist.
LONG lVidEntryCall(ULONG entry, PVOID object, ULONG count, const PVOID* args, BOOL* called);
// The video image's claim on a FourCC surface (entry 11 with the global); FALSE for other formats.
BOOL bVidClaimsSurface(DeviceRecord* device, DD_SURFACE_GLOBAL* global);

// One application's presented surfaces are resolved in the settings' anti-aliasing mode: the mode
// is set in the context that drew the surface and put back to 1 after the presentation's resolve.
D3dContext* pPresentResolveModeOn(DeviceRecord* device, SurfRecord* presented);
void vPresentResolveModeOff(D3dContext* context);

// The front end's multisample companion marks: whether its image still waits to be used on the
// current GPUs, and the end of that wait.
BOOL bMgpuIsValid(DeviceRecord* device, PVOID companion);
void vMsaaClearLoadPending(DeviceRecord* device, PVOID companion, ULONG all);
