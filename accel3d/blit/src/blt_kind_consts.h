// Pixel constants both family layers stage the same way: the filtered-resolve taps, the encode
// pass, the composition and its rotation transforms. The sampler modes around them stay with
// each family's shadow block.
#pragma once
#include <cstdint>
#include "blt_consts.h"
#include "blt_opstate.h"

// The nine tap constants of a filtered resolve (sub-modes 1 and 2 of 2, 4 or 8 samples), per GPU
// copy with OpFlags bit 25; nothing for other cases. Copy i takes sample set i & 1.
void StageFilterWeights(BltConstStage& c, const BltOpState& op);
// Three sources of nonzero size: what the encode constants divide by.
bool EncodeSourcesUsable(const BltOpState& op);
// Constants 0 to 4 of the encode pass; nothing when a source has no size.
void StageEncodeConsts(BltConstStage& c, const BltOpState& op);
// Two vectors mapping a plane's coordinates for rotation r (scaled: the window's halves).
void RotationTransform(const BltCoordMap& m, uint32_t r, uint32_t scaled, uint32_t pixelsPerElement, uint32_t t0[4],
                       uint32_t t1[4]);
// The composition's constants from its layout row; nothing without one.
void StageCompositionConsts(BltConstStage& c, const BltOpState& op);
