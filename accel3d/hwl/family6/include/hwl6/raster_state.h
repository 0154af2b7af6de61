// Family-6 raster state: viewport and guard band, the four scissors, clip control, fill, cull and
// shade, depth bias, point size and the scan-converter tiling bits, on the shared raster algorithms.
#pragma once
#include "d3d/d3d_context.h"
#include "hwl6/context_state.h"

// Context registers, relative to 0xA000.
constexpr ULONG HWL6_REG_SCREEN_SCISSOR = 12, HWL6_REG_WINDOW_SCISSOR = 129, HWL6_REG_VIEWPORT_SCISSOR = 148,
                HWL6_REG_VIEWPORT = 271, HWL6_REG_INTERP_CONTROL = 437, HWL6_REG_CLIP_CONTROL = 516,
                HWL6_REG_SETUP_MODE = 517, HWL6_REG_VIEWPORT_CONTROL = 518, HWL6_REG_POINT_SIZE = 640,
                HWL6_REG_SC_MODE = 659, HWL6_REG_GUARD_BAND = 771, HWL6_REG_OFFSET_FORMAT = 894,
                HWL6_REG_OFFSET_FRONT_SCALE = 896, HWL6_REG_CLIP_PLANES = 904, HWL6_REG_DEPTH_OVERRIDE_LINES = 836,
                HWL6_REG_TESS_ENABLE = 0x284, HWL6_REG_TESS = 0x285;
// Without the scissor test the screen scissor ends here on this family.
constexpr ULONG HWL6_SCISSOR_MAX = 0x2000;

void vHwl6EmitViewport(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitGuardBand(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitScreenScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitWindowScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitGenericScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitViewportScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipDisable(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipPlaneEnable(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitFillCullShade(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthBias(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitSlopeScale(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitLegacyDepthBias(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPointSize(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateScanTilingBits(D3dContext* context, Hwl6ContextState* state);
// The six user clip planes, as given or carried by the inverse of view x projection; nothing while
// no plane is enabled.
// The six planes as they are, or each through the inverse of (view x projection).
void vHwl6EmitClipPlanes(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipPlanesTransformed(D3dContext* context, Hwl6ContextState* state);
// N-patch tessellation (registers 0x285-0x28F, then 0x284) and the current fetch program's words.
void vHwl6EmitTessellationAndFetch(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateLineModeBits(D3dContext* context, Hwl6ContextState* state);
// The offset-format image of a depth target's format code.
ULONG ulHwl6OffsetFormat(const SurfRecord* depth);
