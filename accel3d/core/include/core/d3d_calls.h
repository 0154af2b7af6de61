// What the device core calls of the Direct3D front end (accel3d/d3d).
#pragma once
#include "core/device_record.h"
#include "win/types.h"

struct DD_GETDRIVERINFODATA;
struct DD_SURFACE_LOCAL;
struct DD_DIRECTDRAW_GLOBAL;
struct DD_DIRECTDRAW_LOCAL;
struct DD_CREATESURFACEEXDATA;
struct DD_LOCKDATA;
struct DDSURFACEDESC;
struct BufRecord;
struct SurfHandleNode;

// The pre-draw state check of the current context, run before the layer re-emits its state.
HRESULT dCtxValidateState(D3dContext* context, ULONG fullState);
// Answers a GUID the DirectDraw query does not know; sets ddRVal to 0 when it answers.
BOOL bD3dGetDriverInfo(DD_GETDRIVERINFODATA* request, DeviceRecord* device);
BOOL bD3dGetDriverState(DeviceRecord* device, DD_GETDRIVERINFODATA* request);
// Resolves the multisample companion of a surface with ulSurfFlags bit 6.
PVOID pMsaaResolveSurface(SurfRecord* surface);
// The second form, after a CPU write.
BOOL bMsaaResolveSurface2(SurfRecord* surface);
void vMgpuMarkValid(DeviceRecord* device, PVOID companion, ULONG all);
// The GPUs on which a companion's single-sample image is stale (into `mask` when given).
BOOL bMgpuNeedsSync(DeviceRecord* device, ULONG* mask, PVOID companion);
// Releases the front end's records of the surface at `handle` of a handle node.
void vSurfFree(DeviceRecord* device, PVOID handleNode, ULONG handle);
// The current single-sample surface of a multisample companion.
SurfRecord* pMsaaCompanionSurface(PVOID companion);

// The Direct3D buffer callbacks' bodies (a buffer record lives in the surface's dwReserved1).
HRESULT dBufferCreate(DeviceRecord* device, DD_SURFACE_LOCAL* surface, const DDSURFACEDESC* desc,
                      DD_DIRECTDRAW_GLOBAL* dd);
HRESULT dBufferDestroy(DeviceRecord* device, DD_SURFACE_LOCAL* surface);
HRESULT dBufferLock(DeviceRecord* device, DD_LOCKDATA* lock);
HRESULT dBufferUnlock(BufRecord* record, DeviceRecord* device);
// Switches a texture on its compressed backing back to its own format (keeping its texels when asked);
// no work for any other surface.
BOOL bSurfSwapBacking(DeviceRecord* device, SurfRecord* surface, BOOL keepContent);
// The format table's pixel format of a format code (1 for a supported code; the record may be written
// either way), and the format code to create for a depth FourCC or for D16 (fills pf when given and the
// code resolved).
BOOL bD3dFormatToPixelFormat(DDPIXELFORMAT* pf, ULONG code);
ULONG ulDepthFourccFormat(ULONG code, DeviceRecord* device, DDPIXELFORMAT* pf);
// Surface creation with a handle, surface destruction and DirectDraw-local destruction.
void vSurfCreateAttach(DeviceRecord* device, DD_CREATESURFACEEXDATA* request);
void vSurfReleaseMem(DD_SURFACE_LOCAL* surface, DeviceRecord* device);
SurfHandleNode* pSurfHandleNodeFind(DD_DIRECTDRAW_LOCAL* local);
// The record of a handle when it is a video-memory texture with a texture record, and the copy of a
// local's source colour key into that texture record.
struct TexRecord;
SurfRecord* pHandleToVidTexture(ULONG handle, SurfHandleNode* node);
void vTexSetColorKey(TexRecord* texture, const DD_SURFACE_LOCAL* local);
void vSurfNodeDestroy(SurfHandleNode* node, DeviceRecord* device);
