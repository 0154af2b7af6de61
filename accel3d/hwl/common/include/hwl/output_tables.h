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

struct D3dContext;
// The hierarchical-stencil rule: in `mode` 1 an increment or decrement fills the second compare
// word with the cleared value (function 1), a replace with a reference other than the cleared value
// with the reference (function 2); in mode 2 a stencil function other than NEVER and ALWAYS fills
// the first word, or the second once the first is taken. A word is filled only while it is empty.
void vHwlHiStencilRule(const D3dContext* context, ULONG mode, ULONG cleared, ULONG* first, ULONG* second);
// Alpha to coverage: the request (or context flag 0x1000) while multisampling.
BOOL bHwlAlphaToCoverage(const D3dContext* context);
// The three alpha-sharpen constants from "ATMAlphaSharpenScale" and "ATMAlphaSharpenBias" for the
// alpha reference; FALSE (nothing to write) without sharpening, a reference of 0 or a bound program.
BOOL bHwlAlphaSharpenConsts(const D3dContext* context, BOOL programBound, FLOAT k[4]);
