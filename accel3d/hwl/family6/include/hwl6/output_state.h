// Family-6 depth, stencil, alpha, blend, target-mask, clear-value and sample-mask emitters of the
// pixel-side state check, on the output-merger tables both families share.
#pragma once
#include "d3d/d3d_context.h"
#include "hwl6/context_state.h"

// Context registers, relative to 0xA000.
constexpr ULONG HWL6_REG_DEPTH_CONTROL = 0x200, HWL6_REG_STENCIL_REF = 268, HWL6_REG_COLOR_CONTROL = 514,
                HWL6_REG_BLEND_CONTROL = 480, HWL6_REG_BLEND_CONSTANT = 261, HWL6_REG_TARGET_MASK = 142,
                HWL6_REG_ALPHA_TEST = 260, HWL6_REG_ALPHA_REF = 270, HWL6_REG_SAMPLE_MASK = 786,
                HWL6_REG_CLEAR_DEPTH = 11, HWL6_REG_CLEAR_COLOR = 72, HWL6_REG_DEPTH_RENDER_CONTROL = 835,
                HWL6_REG_DEPTH_OVERRIDE = 836,
                HWL6_REG_AA_CONFIG = 769, HWL6_REG_SC_MODE_MS = 659, HWL6_REG_LINE_CONTROL = 768, HWL6_REG_ALPHA_TO_MASK = 849;

// The n-bit value a as a / (2^n - 1), exact to the float's precision.
FLOAT eHwl6UnormToFloat(ULONG value, ULONG bits);

void vHwl6EmitDepthFunc(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitStencil(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitDepthClearValues(D3dContext* context, Hwl6ContextState* state);
void vHwl6ApplyDepthReadBit(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitAlphaTest(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitBlend(D3dContext* context, Hwl6ContextState* state);
void vHwl6PackColorBlend(D3dContext* context, Hwl6ContextState* state);
void vHwl6PackAlphaBlend(D3dContext* context, Hwl6ContextState* state);
void vHwl6PackAlphaFromColor(D3dContext* context, Hwl6ContextState* state);
void vHwl6ApplyMsaaPartialWriteFix(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitTargetMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitTargetClearColor(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitSampleMask(D3dContext* context, Hwl6ContextState* state);
// Application 88's single-pass depth trick: the pixel-side word to use.
ULONG lHwl6App88DepthTrick(D3dContext* context, Hwl6ContextState* state, ULONG pixelWord);
void vHwl6App88DepthControl(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateColorWriteUse(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitAlphaToMask(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateHiStencil(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateStencilCompareUse(D3dContext* context, Hwl6ContextState* state);
void vHwl6EmitMultisample(D3dContext* context, Hwl6ContextState* state);
// Location words of a position set: words 0-2 hold samples 0-3 and word 3 samples 4-7, repeating
// for small counts, x then y of each sample in successive nibbles.
void vHwl6FillSamplePositions(ULONG set, ULONG samples, ULONG pass, ULONG words[4]);
void vHwl6UpdateAaDepthBits(D3dContext* context, Hwl6ContextState* state);
void vHwl6UpdateGuardBandLimits(D3dContext* context, Hwl6ContextState* state, ULONG oldCode, ULONG newCode);
