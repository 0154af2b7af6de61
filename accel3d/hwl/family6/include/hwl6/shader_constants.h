// Family-6 shader constants beyond the range writers: the vertex boolean word and the constant
// groups of fixed-function pixel programs, on the groups both families share.
#pragma once
#include "d3d/d3d_context.h"
#include "hwl6/context_state.h"

// Validation-word bits of the fixed-function groups.
constexpr ULONG HWL6_VALIDATE_FF_BUMP = 0x20, HWL6_VALIDATE_FF_STAGE = 0x40, HWL6_VALIDATE_FF_KEY = 0x80,
                HWL6_VALIDATE_FF_TEXFACTOR = 0x100;

// The colours of the groups convert through the shared vHwlFfColorToFloat4 (1/255 per byte).
void vHwl6EmitFfPixelConsts(D3dContext* context, Hwl6ContextState* state);
void vHwl6ReemitFfPixelConsts(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitVertexBools(Hwl6ContextState* state, D3dContext* context);
// With `reload`, all 256 vertex constants are marked dirty; then the vertex ranges are flushed.
void vHwl6ReloadVertexConsts(Hwl6ContextState* state, BOOL reload, D3dContext* context);
void vHwl6EmitVertexFloatConsts(D3dContext* context, Hwl6ContextState* state);
// The destination select w of a texture's resource (bits 25-27 of word 4).
ULONG ulHwl6TextureWSelect(const SurfRecord* surface);
