// What the draw emitters of both layers share: the per-kind index tables and the rounding of an
// instance group to the step rates of the instanced streams.
#pragma once
#include "win/types.h"

struct D3dContext;

constexpr ULONG HWL_DRAW_KINDS = 12;
// Indexed by draw kind; entry 12 is 0.
extern const ULONG kHwlPrimFirstIndexCount[HWL_DRAW_KINDS + 1];
extern const ULONG kHwlPrimIndexStep[HWL_DRAW_KINDS + 1];
extern const ULONG kHwlPrimIndexOverlap[HWL_DRAW_KINDS + 1];

// Indices of n primitives of a kind (n >= 1); 0xFFFFFFFF when the count does not fit in 32 bits.
ULONG ulHwlIndexCount(ULONG kind, ULONG n);
// n rounded down to a multiple of the least common multiple of the step rates of the instanced
// streams in use; n itself without such streams, 0 when that multiple exceeds n.
ULONG ulHwlRoundToStreamLcm(const D3dContext* context, ULONG n);
