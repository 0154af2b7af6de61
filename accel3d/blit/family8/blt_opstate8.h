// Family-8 operation state of a batch: the preparation of a pass, the per-kind state and
// constants, the per-rectangle constants, the clip rectangles, the draw step and the support
// test of the copy-engine paths.
#pragma once
#include <cstdint>

class BltContext8;
class BltDevice8;
class BltPacketWriter8;
struct BltOpState;
struct BltRegShadow8;

uint32_t PrepareDraw(BltContext8& context, BltOpState* op);
// 4 (before any word of a batch) for kind 20 and for an encode whose sources it cannot divide by.
uint32_t CheckKindInput8(const BltOpState& op);
// The per-kind state and constants; 4 for a kind family 8 does not draw (nothing written).
uint32_t KindState(BltContext8& context, BltPacketWriter8& w, BltOpState* op);
// The steps after the per-kind state, up to the shadow block's flush.
void FinishState(BltContext8& context, BltPacketWriter8& w, BltOpState* op);
void UpdateLinearRect(BltContext8& context, BltPacketWriter8& w, BltOpState* op, uint32_t rect);
void RectVertices(BltContext8& context, const BltOpState& op, uint32_t rect);
void RectTexCoords(BltContext8& context, const BltOpState& op, uint32_t rect);
// Up to four clip rectangles from clip index `first`; answers how many.
uint32_t SetClipRects(BltContext8& context, BltPacketWriter8& w, const BltOpState& op, uint32_t first);
void DrawOne(BltContext8& context, BltPacketWriter8& w, const BltOpState& op);
// 0 for a copy the copy engine can do, 1 or 4 when it cannot.
uint32_t CheckDmaCopy(BltDevice8& device, const BltOpState& op);

// Shadow-block steps the kinds share.
void SetClamp8(BltRegShadow8& s, uint32_t sampler, uint32_t mode);
void SetSamplerMode2_8(BltRegShadow8& s, uint32_t sampler, uint32_t mode);
void SetColorControlMode8(BltRegShadow8& s, uint32_t mode);
void DepthTest8(BltRegShadow8& s, uint32_t write, uint32_t function, uint32_t clear);
void StencilPassState8(BltRegShadow8& s, const BltOpState& op);
// The raster-operation byte of an Option.
uint32_t RasterOp8(uint32_t option);
// Hardware blend factor of a blend-factor code 0 to 16.
uint32_t HardwareBlendFactor8(uint32_t code);
