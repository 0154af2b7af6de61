// Family-8 vertex input and fog (vertex_input.cpp).
#pragma once
#include "win/types.h"

struct D3dContext;
struct D3dStreamRecord;
struct HwlContextState;

// Words 0-3 and 7 of a stream's fetch descriptor; an offset outside the buffer fetches nothing.
void vHwl8FillStreamDescriptor(ULONG* words, const D3dStreamRecord& stream, bool variantChip);
// Writes the used streams' descriptors into resource slots 992 on; the number written.
ULONG ulHwl8EmitStreams(D3dContext* context, HwlContextState* state);
void vHwl8EmitFogControl(D3dContext* context, HwlContextState* state);
void vHwl8FillFogParams(D3dContext* context, HwlContextState* state);
void vHwl8FillFogColor(D3dContext* context, HwlContextState* state);
