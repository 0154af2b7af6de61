// Vertex-input, vertex-output and fog computations both families share: a stream's fetch range under
// the rule for offsets outside the buffer, the output ids of a compiled vertex program, the
// linear-fog reciprocal and the fog colour.
#pragma once
#include "compiler/sc_interface.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "win/types.h"

// The fetch address of a stream and its descriptor's last-byte word: size - offset - 1, 0xFFFFFFFF
// (nothing to fetch) when the offset is the size or lies outside the buffer, which then fetches
// from the base.
ULONGLONG ullHwlStreamAddress(const D3dStreamRecord& stream, ULONG* lastByte);
// The output-id bytes of a compiled vertex program: ten words of four semantic bytes (usage | usage
// index << 4, 0xFF none), word k for parameter export k. Each of the compiler's output rows names
// its export by its semantic index and the components it writes by its selectors (8: not written).
// Below 3.0 the row's kind and register give the usage and index (colour n, texture coordinate n);
// from 3.0 the shader's declaration of the row's output register for that component does. Rows of
// kinds 0 and 1 carry none, nor does a row past the ten words. A below-3.0 kind-4 row (the fog)
// also gives its register back in `kind4Reg` (-1 when there is none) for the control word.
void vHwlMapVertexOutputIds(const ScOutputRow20* rows, ULONG count, const VsObject* vs, ULONG version,
                            BYTE ids[40], LONG* kind4Reg);
// Linear fog: start limited to end; 1 / (end - start), or 16777216 when they meet.
FLOAT eHwlFogLinearRecip(FLOAT start, FLOAT end);
// The fog colour as red, green, blue, 1.0; raised to 2.2 when `linearize`.
void vHwlFogColor(ULONG argb, BOOL linearize, FLOAT rgba[4]);
// The wrap bits of texture-coordinate inputs: bits 13-16 of each pixel input-control word cleared,
// then, while `wrapMask` is non-zero, an input of usage 5 (bits 0-3) and index k (bits 4-7) takes
// D3DRS_WRAPk & 0xF.
void vHwlApplyWrapToInputs(ULONG* controls, ULONG count, const ULONG* wrap, ULONG wrapMask);
