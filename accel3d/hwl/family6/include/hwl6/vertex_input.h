// Family-6 vertex streams, instancing, pixel booleans, fog and the screen-space override of the
// state check, on the vertex-input and fog computations both families share.
#pragma once
#include "d3d/d3d_context.h"
#include "hwl6/context_state.h"

constexpr ULONG HWL6_REG_FOG_INPUT = 438, HWL6_REG_FOG_CONTROL = 439, HWL6_REG_FOG_SCALE = 440,
                HWL6_REG_FOG_BIAS = 441, HWL6_REG_FOG_COLOR = 265;
constexpr ULONG HWL6_SCREEN_SPACE_BYTES = 96;

void vHwl6EmitStreams(D3dContext* context, Hwl6ContextState* state);
// Stream `stream`'s last fetch-resource words and its buffer's handle (re-emit and profiling); FALSE
// for a stream not in use or without a buffer.
BOOL bHwl6StreamFetchImage(D3dContext* context, ULONG stream, ULONG* descriptor, ULONG* hAlloc);
void vHwl6ValidateInstancing(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPixelBoolConsts(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitFog(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitFogControl(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitFogFunction(D3dContext* context, Hwl6ContextState* state);
void vHwl6FillFogColor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthRangeFog(D3dContext* context, Hwl6ContextState* state);
// The split of shader registers between vertex and pixel programs (mode 1 fixed, 2 adaptive).
void vHwl6BalanceShaderResources(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitScreenSpaceOverride(D3dContext* context, Hwl6ContextState* state);
// Frees the device's screen-space block (disable).
void vHwl6FreeScreenSpaceBlock(DeviceRecord* device);
// The wrap bits of the bound pixel program's texture-coordinate inputs (pixel input controls dirty).
void vHwl6ApplyWrapToInterp(D3dContext* context, Hwl6ContextState* state);
// Application 88: the stage-0 mip chain's smallest level sampled through pixel sampler 15.
void vHwl6App88ShaderFix(D3dContext* context, Hwl6ContextState* state);
