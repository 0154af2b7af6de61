// Direct3D driver records that accel3d reads and fills: driver information and driver state, caps,
// global driver data, HAL callbacks, context create and destroy, and DrawPrimitives2.
#pragma once
#include <cstddef>

#include "ddi/ddraw.h"
#include "ddi/ddraw_driverinfo.h"
#include "win/types.h"

// ---- driver-information GUIDs (this platform's own values) ----
inline constexpr GUID GUID_D3DCallbacks3 = {0x7A01D301, 0x0001, 0x4D33, {0x8A, 0x10, 0, 0, 0, 0, 0, 0x01}};
inline constexpr GUID GUID_D3DExtendedCaps = {0x7A01D301, 0x0002, 0x4D33, {0x8A, 0x10, 0, 0, 0, 0, 0, 0x02}};
inline constexpr GUID GUID_ZPixelFormats = {0x7A01D301, 0x0003, 0x4D33, {0x8A, 0x10, 0, 0, 0, 0, 0, 0x03}};
inline constexpr GUID GUID_D3DParseUnknownCommandCallback = {
    0x7A01D301, 0x0004, 0x4D33, {0x8A, 0x10, 0, 0, 0, 0, 0, 0x04}};
inline constexpr GUID GUID_GetDriverState = {0x7A01D301, 0x0005, 0x4D33, {0x8A, 0x10, 0, 0, 0, 0, 0, 0x05}};

// A driver-state request: a header, the value or index word, then the answer words.
struct D3dDriverStateRequest {
  DWORD dwReserved;
  DWORD dwMarker;  // 0xFFFFFFFF
  DWORD dwCode;
  DWORD dwExpectedSize;
  DWORD dwValue;   // value or index
};
static_assert(sizeof(D3dDriverStateRequest) == 20);
constexpr DWORD D3D_DRIVER_STATE_MARKER = 0xFFFFFFFF;

// ---- Direct3D 9 caps: 76 words ----
struct D3dShader20Caps {
  DWORD aulWord[4];
};
struct D3dPixelShader20Caps {
  DWORD aulWord[5];
};
struct D3dCaps9 {
  DWORD DeviceType, AdapterOrdinal, Caps, Caps2, Caps3, PresentationIntervals, CursorCaps, DevCaps;
  DWORD PrimitiveMiscCaps, RasterCaps, ZCmpCaps, SrcBlendCaps, DestBlendCaps, AlphaCmpCaps, ShadeCaps;
  DWORD TextureCaps, TextureFilterCaps, CubeTextureFilterCaps, VolumeTextureFilterCaps, TextureAddressCaps;
  DWORD VolumeTextureAddressCaps, LineCaps, MaxTextureWidth, MaxTextureHeight, MaxVolumeExtent;
  DWORD MaxTextureRepeat, MaxTextureAspectRatio, MaxAnisotropy;
  FLOAT MaxVertexW, GuardBandLeft, GuardBandTop, GuardBandRight, GuardBandBottom, ExtentsAdjust;
  DWORD StencilCaps, FVFCaps, TextureOpCaps, MaxTextureBlendStages, MaxSimultaneousTextures;
  DWORD VertexProcessingCaps, MaxActiveLights, MaxUserClipPlanes, MaxVertexBlendMatrices;
  DWORD MaxVertexBlendMatrixIndex;
  FLOAT MaxPointSize;
  DWORD MaxPrimitiveCount, MaxVertexIndex, MaxStreams, MaxStreamStride, VertexShaderVersion;
  DWORD MaxVertexShaderConst, PixelShaderVersion;
  FLOAT PixelShader1xMaxValue;
  DWORD DevCaps2;
  FLOAT MaxNpatchTessellationLevel;
  DWORD Reserved5, MasterAdapterOrdinal, AdapterOrdinalInGroup, NumberOfAdaptersInGroup, DeclTypes;
  DWORD NumSimultaneousRTs, StretchRectFilterCaps;
  D3dShader20Caps VS20Caps;
  D3dPixelShader20Caps PS20Caps;
  DWORD VertexTextureFilterCaps, MaxVShaderInstructionsExecuted, MaxPShaderInstructionsExecuted;
  DWORD MaxVertexShader30InstructionSlots, MaxPixelShader30InstructionSlots;
};
static_assert(sizeof(D3dCaps9) == 304);
static_assert(offsetof(D3dCaps9, Caps) == 8 && offsetof(D3dCaps9, DevCaps) == 28);
static_assert(offsetof(D3dCaps9, VertexProcessingCaps) == 156 && offsetof(D3dCaps9, MaxPointSize) == 176);
static_assert(offsetof(D3dCaps9, VertexShaderVersion) == 196 && offsetof(D3dCaps9, PixelShaderVersion) == 204);
static_assert(offsetof(D3dCaps9, DevCaps2) == 212 && offsetof(D3dCaps9, DeclTypes) == 236);
static_assert(offsetof(D3dCaps9, NumSimultaneousRTs) == 240 && offsetof(D3dCaps9, VS20Caps) == 248);
static_assert(offsetof(D3dCaps9, PS20Caps) == 264 && offsetof(D3dCaps9, MaxVertexShader30InstructionSlots) == 296);
// The version-8 caps are the first 53 words.
constexpr ULONG D3D_CAPS8_BYTES = 212;
constexpr DWORD D3DDEVCAPS_HWTRANSFORMANDLIGHT = 0x10000;

// An extended display mode (list B entries).
struct D3dDisplayMode {
  DWORD Width, Height, RefreshRate, Format;
};
static_assert(sizeof(D3dDisplayMode) == 16);

// ---- the version-7 device description inside the global driver data ----
struct D3dPrimCaps {
  DWORD dwSize;  // 56
  DWORD dwMiscCaps, dwRasterCaps, dwZCmpCaps, dwSrcBlendCaps, dwDestBlendCaps, dwAlphaCmpCaps, dwShadeCaps;
  DWORD dwTextureCaps, dwTextureFilterCaps, dwTextureBlendCaps, dwTextureAddressCaps;
  DWORD dwStippleWidth, dwStippleHeight;
};
static_assert(sizeof(D3dPrimCaps) == 56);

struct D3dDeviceDesc {
  DWORD dwSize;  // 172
  DWORD dwFlags;
  DWORD dcmColorModel;
  DWORD dwDevCaps;
  DWORD dtcTransformCaps[2];  // size 8, caps
  DWORD bClipping;
  DWORD dlcLightingCaps[4];   // size 16, caps, model, lights
  D3dPrimCaps dpcLineCaps;
  D3dPrimCaps dpcTriCaps;
  DWORD dwDeviceRenderBitDepth;
  DWORD dwDeviceZBufferBitDepth;
  DWORD dwMaxBufferSize;
  DWORD dwMaxVertexCount;
};
static_assert(sizeof(D3dDeviceDesc) == 172);
static_assert(offsetof(D3dDeviceDesc, dpcLineCaps) == 44 && offsetof(D3dDeviceDesc, dpcTriCaps) == 100);

// A texture format as the global driver data lists it: 108 bytes, pixel format at byte 64.
struct D3dSurfaceDesc {
  DWORD dwSize;  // 108
  DWORD dwFlags;
  DWORD adwReserved[14];
  DDPIXELFORMAT ddpfPixelFormat;
  DWORD adwReserved2[2];
  DWORD dwCaps;
};
static_assert(sizeof(D3dSurfaceDesc) == 108 && offsetof(D3dSurfaceDesc, ddpfPixelFormat) == 64);
static_assert(offsetof(D3dSurfaceDesc, dwCaps) == 104);
constexpr DWORD D3D_TEXDESC_FLAGS = 0x1001;
constexpr DWORD D3D_TEXDESC_CAPS = 0x1000;

struct D3dGlobalDriverData {
  DWORD dwSize;  // 192
  D3dDeviceDesc hwCaps;
  DWORD dwNumVertices;
  DWORD dwNumClipVertices;
  DWORD dwNumTextureFormats;
  D3dSurfaceDesc* lpTextureFormats;
};
static_assert(sizeof(D3dGlobalDriverData) == 192);

struct D3dExtendedCaps {
  DWORD dwSize;  // 116
  DWORD dwMinTextureWidth, dwMinTextureHeight, dwMaxTextureWidth, dwMaxTextureHeight;
  DWORD dwMinStippleWidth, dwMaxStippleWidth, dwMinStippleHeight, dwMaxStippleHeight;
  DWORD dwMaxTextureRepeat, dwMaxTextureAspectRatio, dwMaxAnisotropy;
  FLOAT dvGuardBandLeft, dvGuardBandTop, dvGuardBandRight, dvGuardBandBottom, dvExtentsAdjust;
  DWORD dwStencilCaps, dwFVFCaps, dwTextureOpCaps;
  WORD wMaxTextureBlendStages, wMaxSimultaneousTextures;
  DWORD dwMaxActiveLights;
  FLOAT dvMaxVertexW;
  WORD wMaxUserClipPlanes, wMaxVertexBlendMatrices;
  DWORD dwVertexProcessingCaps;
  DWORD dwReserved[4];
};
static_assert(sizeof(D3dExtendedCaps) == 116 && offsetof(D3dExtendedCaps, wMaxTextureBlendStages) == 80);
static_assert(offsetof(D3dExtendedCaps, dwVertexProcessingCaps) == 96);

// ---- callbacks ----
extern "C" {
using PFN_D3D_CALLBACK = DWORD(APIENTRY*)(PVOID data);
// The runtime's parse-unknown-command callback: (command, address of the next-command variable).
using PFN_D3D_PARSE_UNKNOWN = HRESULT(APIENTRY*)(PVOID command, PVOID* next);
}

struct D3dHalCallbacks {
  DWORD dwSize;  // 140
  PFN_D3D_CALLBACK ContextCreate;
  PFN_D3D_CALLBACK ContextDestroy;
  DWORD adwReserved[32];
};
static_assert(sizeof(D3dHalCallbacks) == 140);

struct D3dHalCallbacks3 {
  DWORD dwSize;   // 24
  DWORD dwFlags;  // 12: the two entries below
  DWORD adwReserved[2];
  PFN_D3D_CALLBACK ValidateTextureStageState;
  PFN_D3D_CALLBACK DrawPrimitives2;
};
static_assert(sizeof(D3dHalCallbacks3) == 24);

struct ContextCreateData {
  DD_DIRECTDRAW_LOCAL* lpDDLcl;
  DD_SURFACE_LOCAL* lpDDSLcl;   // colour target
  DD_SURFACE_LOCAL* lpDDSZLcl;  // depth-stencil, or null
  DWORD dwPID;
  ULONG_PTR dwhContext;  // in: the runtime's interface version; out: the context
  HRESULT ddrval;
};
static_assert(sizeof(ContextCreateData) == 24 && offsetof(ContextCreateData, dwhContext) == 16);

struct ContextDestroyData {
  ULONG_PTR dwhContext;
  HRESULT ddrval;
};
static_assert(sizeof(ContextDestroyData) == 8);

// ---- DrawPrimitives2 ----
constexpr DWORD DP2_FLAG_USER_VERTICES = 0x1;
constexpr DWORD DP2_FLAG_WRITE_RENDER_STATES = 0x2;
constexpr DWORD DP2_FLAG_SWAP_VERTEX_BUFFER = 0x4;

struct DrawPrimitives2Data {
  ULONG_PTR dwhContext;
  DWORD dwFlags;
  DWORD dwVertexType;
  DD_SURFACE_LOCAL* lpDDCommands;
  DWORD dwCommandOffset;
  DWORD dwCommandLength;
  union {
    DD_SURFACE_LOCAL* lpDDVertex;
    PVOID lpVertices;  // with DP2_FLAG_USER_VERTICES
  };
  DWORD dwVertexOffset;
  DWORD dwVertexLength;  // the call's vertex count
  DWORD dwReqVertexBufSize;
  DWORD dwReqCommandBufSize;
  DWORD* lpdwRStates;
  HRESULT ddrval;
  DWORD dwErrorOffset;
};
static_assert(sizeof(DrawPrimitives2Data) == 56);
static_assert(offsetof(DrawPrimitives2Data, lpDDVertex) == 24 && offsetof(DrawPrimitives2Data, lpdwRStates) == 44);
static_assert(offsetof(DrawPrimitives2Data, ddrval) == 48 && offsetof(DrawPrimitives2Data, dwErrorOffset) == 52);

// The command stream's 4-byte header; its records follow directly. A command follows records of any
// length, so the header has no alignment of its own: every read of it is a byte-wise one.
struct __attribute__((packed)) Dp2Command {
  BYTE bCommand;
  BYTE bReserved;
  WORD wCount;
};
static_assert(sizeof(Dp2Command) == 4 && alignof(Dp2Command) == 1);
static_assert(offsetof(Dp2Command, bCommand) == 0 && offsetof(Dp2Command, wCount) == 2);

constexpr HRESULT D3DERR_COMMAND_UNPARSED = static_cast<HRESULT>(0x88760BB8u);

// ValidateTextureStageState: the passes the current stage state takes.
struct D3dValidateTssData {
  ULONG_PTR dwhContext;
  DWORD dwFlags;
  DWORD dwReserved;
  DWORD dwNumPasses;
  HRESULT ddrval;
};
static_assert(sizeof(D3dValidateTssData) == 20);
