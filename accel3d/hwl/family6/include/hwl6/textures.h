// Family-6 textures and samplers: slot 35's seven resource words kept after the front end's texture
// record, the null resource of an empty stage, and the per-stage resource and sampler-block writes.
#pragma once
#include "d3d/d3d_context.h"
#include "d3d/d3d_surfaces.h"
#include "hwl6/context_state.h"

// The layer's part of a texture record.
struct Hwl6TexHw {
  ULONG aulResource[7];
};
constexpr ULONG HWL6_TEXTURE_BYTES = sizeof(TexRecord) + sizeof(Hwl6TexHw);
inline Hwl6TexHw* pHwl6TexHw(TexRecord* t) { return reinterpret_cast<Hwl6TexHw*>(t + 1); }

// Stage dirty flags.
constexpr ULONG HWL6_STAGE_TEXTURE = 0x1, HWL6_STAGE_PROPERTY = 0x2, HWL6_STAGE_ADDRESS = 0x4,
                HWL6_STAGE_FILTERS = 0x8, HWL6_STAGE_BORDER = 0x10, HWL6_STAGE_SRGB = 0x20;
constexpr ULONG HWL6_PIXEL_STAGES = 16, HWL6_VERTEX_STAGES = 4;

extern "C" HRESULT APIENTRY dHwl6BuildTextureDesc(PVOID unused, SurfRecord* surface);

// The seven resource words of a surface (slot 35's rule).
void vHwl6TextureResourceWords(SurfRecord* surface, ULONG words[7]);
void vHwl6NullResource(ULONG words[7]);
BOOL bHwl6IsDepthCompareFormat(ULONG format);
// The family's filter codes by Direct3D filter.
ULONG ulHwl6FilterCode(ULONG d3dFilter);
// Border mode: 0 none, 1 opaque black, 2 opaque white, 3 the colour registers.
ULONG ulHwl6BorderMode(ULONG colour);
// Word 14's LOD-bias tuning from the state's two tuning factors of the stage (under "SorrelAI").
void vHwl6StageLodTuning(Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* samplerState);
// The resource words and allocation stage `slot` of `kind` (0 pixel, 1 vertex) is written with again
// (re-emit and profiling); FALSE without a texture.
BOOL bHwl6StageResourceImage(D3dContext* context, ULONG kind, ULONG slot, ULONG* descriptor, ULONG* hAlloc);
// The per-stage writers of the stage pass, for stage `stage` of `kind` with its sampler state `ss`
// and bound texture `t` (null for none).
void vHwl6EmitStageTexture(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* ss,
                           SurfRecord* t);
void vHwl6EmitStageAddress(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* ss,
                           SurfRecord* t);
void vHwl6EmitStageFilters(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* ss);
void vHwl6EmitStageFilterSync(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* ss,
                              SurfRecord* t);
void vHwl6EmitStageFormat35Swizzle(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage,
                                   SurfRecord* t);
void vHwl6EmitStageBorder(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* ss);
void vHwl6EmitStageFilterBit(D3dContext* context, Hwl6ContextState* state, ULONG kind, ULONG stage, const ULONG* ss,
                             SurfRecord* t);
// The stages of `kind` (0 pixel, 1 vertex) whose dirty bit is set.
void vHwl6EmitTextureStages(D3dContext* context, Hwl6ContextState* state, ULONG kind);
// The dirty flags of the first eight texture stages folded into the validation word (they are
// cleared); the flags taken.
ULONG ulHwl6CollectStageDirt(D3dContext* context, ULONG* validation);
// Application 88's work-around: the stage-0 texture's four half-size levels, made on first use and
// filled from texture 0 on every call. FALSE (and the shader's flag 0x20 cleared) when they cannot be had.
BOOL bHwl6BuildStage0MipChain(D3dContext* context, Hwl6ContextState* state);
void vHwl6FreeStage0MipChain(DeviceRecord* device, Hwl6ContextState* state);
// Zeroes a surface record the family reuses and its hardware sub-record; the record keeps the device
// core's bookkeeping (its size, its pool) and its sub-record pointer.
void vHwl6ResetSurfaceRecord(DeviceRecord* device, SurfRecord* surface);
