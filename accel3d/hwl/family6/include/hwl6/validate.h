// Family-6 state validation (slot 39): the pixel-side and vertex-side dispatchers and the emitters
// they run.
#pragma once
#include "hwl6/context_state.h"

using Hwl6Emitter = void (*)(D3dContext* context, Hwl6ContextState* state);

// C linkage gives this entry a single unmangled name, so it cannot be overloaded the way
// vHwl6EmitTextureStages is across two headers. It returns an HRESULT and takes a force word in
// place of the state pointer, so it does not fit Hwl6Emitter either.
extern "C" HRESULT APIENTRY dHwl6ValidateState(D3dContext* context, ULONG force);
// Both dispatchers are handed the context alone, while the emitters below also want the
// Hwl6ContextState, so the state has to be found from the context before an emitter can be called.
void vHwl6ValidatePixelGroups(D3dContext* context);
void vHwl6ValidateVertexGroups(D3dContext* context);
// Step 3 of the check: with several targets bound only target 0 keeps its fast-clear mark.
void vHwl6LimitTargetClearMarks(D3dContext* context);
// Whether a dirty vertex-sampler word reaches the sampler emitter.
BOOL bHwl6ReadsVertexSamplers(const D3dContext* context);

// ---- emitters and selections of later units ----
// textures and samplers; kind 0 pixel, 1 vertex
void vHwl6EmitTextureStages(D3dContext* context, Hwl6ContextState* state);
// The extra kind argument keeps this out of an Hwl6Emitter table; it needs a direct call or a
// small wrapper per kind. The two-argument vHwl6EmitTextureStages above does fit, and is a
// separate overload from the three-argument one in textures.h.
void vHwl6EmitSamplers(D3dContext* context, Hwl6ContextState* state, ULONG kind);
// depth, stencil, blend and multisample state
ULONG lHwl6App88DepthTrick(D3dContext* context, Hwl6ContextState* state, ULONG pixelWord);
void vHwl6App88DepthControl(D3dContext* context, Hwl6ContextState* state);
void vHwl6ApplyMsaaPartialWriteFix(D3dContext* context, Hwl6ContextState* state);
// Emitters of this form return nothing. The writers in writers.h skip their packet when no buffer
// can be had, and a void signature gives the caller no return value to learn that from.
void vHwl6EmitTargetMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateColorWriteUse(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitTargetClearColor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitAlphaTest(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitAlphaToMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitStencil(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthFunc(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthClearValues(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateHiStencil(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitBlend(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitSampleMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitMultisample(D3dContext* context, Hwl6ContextState* state);
void vHwl6ApplyDepthReadBit(D3dContext* context, Hwl6ContextState* state);
// raster, viewport, scissor and clip state
void vHwl6EmitFillCullShade(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthBias(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitSlopeScale(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitLegacyDepthBias(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateScanTilingBits(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitScreenScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitViewportScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitGenericScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitWindowScissor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPointSize(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateLineModeBits(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipDisable(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipPlanes(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipPlanesTransformed(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitViewport(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitGuardBand(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitClipPlaneEnable(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitTessellationAndFetch(D3dContext* context, Hwl6ContextState* state);
// vertex input, constants, fog and shader resources
void vHwl6App88ShaderFix(D3dContext* context, Hwl6ContextState* state);
// This group is declared again in vertex_input.h. Changing the parameters in just one header
// creates an overload instead of a compile error, and the mistake then shows up as an unresolved
// symbol at link time.
void vHwl6ApplyWrapToInterp(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitFog(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthRangeFog(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitPixelBoolConsts(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitStreams(D3dContext* context, Hwl6ContextState* state);
void vHwl6ValidateInstancing(D3dContext* context, Hwl6ContextState* state);
void vHwl6BalanceShaderResources(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitScreenSpaceOverride(D3dContext* context, Hwl6ContextState* state);
// shader objects, programs and constants
void vHwl6SelectPixelShader(D3dContext* context, Hwl6ContextState* state);
// Zero is the sole "no change" result, so a plain nonzero test also takes in a class change;
// compare with 1 to single that out.
ULONG ulHwl6SelectVertexShader(D3dContext* context, Hwl6ContextState* state);  // 0 same, 1 class changed, 2 other
void vHwl6CollectVertexProgramState(D3dContext* context, Hwl6ContextState* state);
void vHwl6FinishVertexProgram(D3dContext* context, Hwl6ContextState* state);
BOOL bHwl6PsVariantKeyMatches(D3dContext* context, Hwl6ContextState* state);
// This selector and the fixed-function one below return an HRESULT, so a caller can see a failed
// selection. vHwl6SelectPixelShader is void and cannot pass such a failure on through its return
// value.
HRESULT dHwl6SelectPsVariant(D3dContext* context, Hwl6ContextState* state);
HRESULT dHwl6SelectFfPixelProgram(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitFfPixelConsts(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitVertexFloatConsts(D3dContext* context, Hwl6ContextState* state);
// The arguments are the other way round from the other emitters, state first, so this does not
// convert to Hwl6Emitter and cannot go into a table of them without a wrapper.
void vHwl6EmitVertexBools(Hwl6ContextState* state, D3dContext* context);
// Does the current pixel-shader object declare per-pixel depth output?
BOOL bHwl6PsWritesDepth(const D3dContext* context);
// draw tables
void vHwl6SelectDrawTables(D3dContext* context, Hwl6ContextState* state);
