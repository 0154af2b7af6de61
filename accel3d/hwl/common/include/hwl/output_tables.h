// The translation tables of the output-merger state both families share: compare codes, stencil
// operations, blend functions, colour and alpha blend factors, the log2 sample-count codes and the
// maximum sample distances. A value past a table gives the fallback (0 where none is named).
#pragma once
#include "win/types.h"

ULONG ulHwlCompareCode(ULONG d3dFunc, ULONG fallback);
ULONG ulHwlStencilOpCode(ULONG d3dOp);
ULONG ulHwlBlendFunction(ULONG d3dOp);
ULONG ulHwlColorFactor(ULONG d3dBlend);
ULONG ulHwlAlphaFactor(ULONG d3dBlend);
// Sample counts 0 to 8; 0 past the tables.
ULONG ulHwlSampleCountLog2(ULONG samples);
ULONG ulHwlMaxSampleDistance(ULONG samples, BOOL wide);
