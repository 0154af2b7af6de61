// What the state check calls of the depth, raster, vertex-input, program, texture, draw and profiling
// units: one list, declared once.
#pragma once
#include "win/types.h"

// Only pointers to these types are used here, so the header needs neither definition.
struct D3dContext;
struct HwlContextState;

using Hwl8Emitter = void (*)(D3dContext* context, HwlContextState* state);
// Each list ends by calling the next, so one use of this macro reaches all of them. The later
// lists may be defined below it because macros are expanded where they are used. The order of
// names has no effect on emission; the dispatchers decide that.
#define HWL8_EMITTERS(X)                                                                      \
  X(vHwl8EmitPixelSamplers) X(vHwl8EmitVertexSamplers) X(vHwl8EmitTextureStages) X(vHwl8EmitFfPixelConsts) X(vHwl8SelectPixelProgram) X(vHwl8UploadPixelProgram) \
  X(vHwl8MapVertexProgramInputs) X(vHwl8UploadProgram) X(vHwl8SelectFfPixelProgram) X(vHwl8SelectPixelVariant) HWL8_OUTPUT_EMITTERS(X)
#define HWL8_OUTPUT_EMITTERS(X) X(vHwl8EmitSrgbWrite) X(vHwl8EmitTargetMask) X(vHwl8EmitSampleMask) X(vHwl8EmitAlphaTest) \
  X(vHwl8SetBlendEnable) X(vHwl8EmitBlend) X(vHwl8EmitStencil) X(vHwl8UpdateHiStencil) X(vHwl8UpdateTargetClearBits) HWL8_RASTER_EMITTERS(X)
// Last list in the chain. A name added here must be defined with the common two-argument
// signature, or linking fails.
#define HWL8_RASTER_EMITTERS(X) X(vHwl8EmitScreenScissor) X(vHwl8EmitWindowScissor) X(vHwl8EmitFillCullShade) \
  X(vHwl8EmitPointSize) X(vHwl8EmitDepthBias) X(vHwl8EmitLegacyDepthBias) X(vHwl8ApplyWrapToInterp) X(vHwl8EmitTessellation) X(vHwl8EmitSlopeScale) X(vHwl8EmitViewport) X(vHwl8EmitGuardBand) \
  X(vHwl8EmitClipPlaneEnable) X(vHwl8EmitClipDisable) X(vHwl8EmitClipPlanes) X(vHwl8EmitFog) \
  X(vHwl8ValidateInstancing) X(vHwl8EmitStreams) X(vHwl8EmitGenericScissor) X(vHwl8EmitViewportScissor) \
  X(vHwl8EmitMultisample) X(vHwl8EmitMultisampleAlt) X(vHwl8EmitVertexFloatConsts) X(vHwl8EmitAlphaToMask) \
  X(vHwl8EmitIndexRange) X(vHwl8EmitVertexBoolConsts) X(vHwl8EmitPixelBoolConsts)

// Turns each name into a prototype matching Hwl8Emitter, which lets the group table take the
// functions directly.
#define HWL8_DECLARE(name) void name(D3dContext* context, HwlContextState* state);
HWL8_EMITTERS(HWL8_DECLARE)
#undef HWL8_DECLARE
