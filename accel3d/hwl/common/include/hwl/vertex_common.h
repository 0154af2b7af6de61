// Vertex-input and fog computations both families share: a stream's fetch range under the rule for
// offsets outside the buffer, the linear-fog reciprocal and the fog colour.
#pragma once
#include "d3d/d3d_context.h"
#include "win/types.h"

// The fetch address of a stream and its descriptor's last-byte word: size - offset - 1, 0xFFFFFFFF
// (nothing to fetch) when the offset is the size or lies outside the buffer, which then fetches
// from the base.
ULONGLONG ullHwlStreamAddress(const D3dStreamRecord& stream, ULONG* lastByte);
// Linear fog: start limited to end; 1 / (end - start), or 16777216 when they meet.
FLOAT eHwlFogLinearRecip(FLOAT start, FLOAT end);
// The fog colour as red, green, blue, 1.0; raised to 2.2 when `linearize`.
void vHwlFogColor(ULONG argb, BOOL linearize, FLOAT rgba[4]);
// The wrap bits of texture-coordinate inputs: bits 13-16 of each pixel input-control word cleared,
// then, while `wrapMask` is non-zero, an input of usage 5 (bits 0-3) and index k (bits 4-7) takes
// D3DRS_WRAPk & 0xF.
void vHwlApplyWrapToInputs(ULONG* controls, ULONG count, const ULONG* wrap, ULONG wrapMask);
