// The multi-GPU decisions per surface and resource (placement, classification at finish, buffer
// thresholds, the logo) and the application-specific exceptions to them.
#pragma once
#include "core/device_core.h"
#include "win/types.h"

// Split partition words of a surface (SurfRecord::aulMgpuSplit).
enum MgpuSplitWord : ULONG {
  SPLIT_LEFT, SPLIT_TOP, SPLIT_X, SPLIT_BOTTOM, SPLIT_X_IN_USE, SPLIT_Y_IN_USE, SPLIT_WIDTH, SPLIT_HEIGHT
};
// The split point of P percent of `size`: a multiple of 8.
inline ULONG ulMgpuSplitPoint(ULONG size, ULONG percent) { return size * percent / 800 * 8; }

// `surface` is the surface being placed (its caps, levels and size).
void vMgpuFilterPlacementAfr(PVOID placementList, DeviceRecord* device, const SurfRecord* request);
void vMgpuTrackResourceRule(DeviceRecord* device, ULONG bufferKind, ULONG size, ULONG* resourceFlags, BOOL isStatic);
BOOL bMgpuInvisiblePeerOk(const DeviceRecord* device);

// The logo square's rectangle on a primary of `width` pixels: left, top, right, bottom.
void vMgpuLogoRect(ULONG width, LONG* rect);
// Made once; without memory there is no logo to draw.
void vMgpuLogoCreate(DeviceRecord* device);
void vMgpuDrawLogo(DeviceRecord* device, SurfRecord* target);

// ---- application-specific rules ----
void vMgpuAppSurfaceClass(DeviceRecord* device, SurfRecord* surface);
void vMgpuProfileSurfaceClass(DeviceRecord* device, SurfRecord* surface);
BOOL bMgpuAppSkipCopy(DeviceRecord* device, const SurfRecord* surface, const SurfRecord* other);
struct D3dContext;
// A draw's hint for one application's recognisable pass (a plain draw of primitive type 4).
void vMgpuAppDetectHint(D3dContext* context, BOOL indexed, ULONG primitiveType);
struct DdRectRequest;
// The blit rules read the request's source, destination and recorded destination size.
void vMgpuAppBltRule(DdRectRequest* request, DeviceRecord* device);
// 2 where the application's row says so, else 0.
LONG lMgpuAppSurfRule(DeviceRecord* device, SurfRecord* surface);

// ---- draw-time rules (the front end calls them) ----
struct D3dContext;
struct MgpuTexRecord;
void vMgpuSurfSyncForD3d(DeviceRecord* device, SurfRecord* surface);
ULONG ulMgpuSurfSyncClass(DeviceRecord* device, const SurfRecord* surface, PVOID record);
BOOL bMgpuTextureNeedsSync(const MgpuTexRecord* texture, const SurfRecord* surface);
BOOL bMgpuStageOpsMatch(const D3dContext* context, BOOL alternate);
// `clearFlags` bit 0 targets, bits 1 and 2 depth and stencil.
BOOL bMgpuDrawNeedsSync(ULONG clearFlags, const D3dContext* context);
// D3dContext::ulMgpuTargetFlags bits.
constexpr ULONG MGPU_CTX_SUPER_AA_TARGET = 0x10;
constexpr ULONG MGPU_CTX_DEPTH_SYNC_A = 1u << 24;
constexpr ULONG MGPU_CTX_DEPTH_SYNC_B = 1u << 25;
void vMgpuSyncDrawTargets(D3dContext* context);
// Before an alternate-frame draw: every bound texture (pixel, displacement and vertex samplers) made
// valid on the GPUs that draw, by the rule of `vMgpuSurfSyncForD3d`.
void vMgpuSyncDrawTextures(D3dContext* context);
BOOL bMgpuCompatDepthOk(const D3dContext* context);
// Draw-time bookkeeping of the targets and the depth buffer: what compatible alternate frames bring
// to the top mask's GPUs first, and which of them the draw writes.
void vMgpuTrackDrawTargets(D3dContext* context);
// A bound colour target: marks the context (and the companion) when it renders super-sampled.
void vMgpuSuperAaTargetFlag(D3dContext* context, SurfRecord* surface);
struct BufRecord;
void vMgpuBufferSync(DeviceRecord* device, BufRecord* buffer);
// The index buffer and the streams of the context's stream mask.
void vMgpuSyncDrawBuffers(D3dContext* context);
