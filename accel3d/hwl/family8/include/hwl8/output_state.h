// Family-8 depth, stencil, alpha, blend, colour-output and sample-mask state (output_state.cpp).
#pragma once
#include "win/types.h"

struct D3dContext;
struct HwlContextState;
struct SurfRecord;

// Translation tables: a value past a table's end gives the default.
ULONG ulHwl8CompareCode(ULONG d3dFunc, ULONG fallback);
ULONG ulHwl8StencilOpCode(ULONG d3dOp);
ULONG ulHwl8BlendFunction(ULONG d3dOp);
ULONG ulHwl8ColorFactor(ULONG d3dBlend);
ULONG ulHwl8AlphaFactor(ULONG d3dBlend);

// The number kind of a colour target for the alpha reference: 1 half float, else 0.
ULONG ulHwl8TargetNumberKind(const SurfRecord* target);
// The alpha reference byte as float bits for a number kind; eHwl8AlphaRefToFloat for colour target 0.
ULONG ulHwl8AlphaRefBits(ULONG ref, ULONG numberKind);
FLOAT eHwl8AlphaRefToFloat(ULONG ref, const D3dContext* context);
bool bHwl8AlphaToCoverage(const D3dContext* context);

void vHwl8PackColorBlend(D3dContext* context, HwlContextState* state);
void vHwl8PackAlphaBlend(D3dContext* context, HwlContextState* state);
void vHwl8EmitColorMode(D3dContext* context, HwlContextState* state);
