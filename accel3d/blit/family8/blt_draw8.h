// Family-8 3D-engine path: the batch loop with its one command-space reservation per batch, the
// batch preamble, the rectangle-list and per-rectangle draws, and the dither texture.
#pragma once
#include <cstdint>

class BltDevice8;
class BltContext8;
class BltPacketWriter8;
struct BltOpState;

uint32_t RunDrawPath(BltDevice8& device, BltOpState* op);
// Reserves a whole batch and writes its preamble; a refused reservation ends the pass with the
// client's status, nothing of the batch written.
uint32_t BeginBatch(BltContext8& context, BltPacketWriter8& w, BltOpState* op, uint32_t* batchRects,
                    uint32_t* rectDwords);
bool IsRectList(const BltOpState& op);
// Dwords and relocations one rectangle of the pass may need.
void PerRectSize(const BltDevice8& device, const BltOpState& op, uint32_t* dwords, uint32_t* relocs);
// The 16 x 16 ordered-dither value of row i, column j (0 to 255).
uint32_t DitherValue(uint32_t i, uint32_t j);
