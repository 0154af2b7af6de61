#include "blt_opstate8.h"
#include "../src/blt_opstate.h"
#include "blt_packets8.h"
#include "blt_state8.h"

uint32_t PrepareDraw(BltContext8&, BltOpState*) { return BLT_OK; }
uint32_t KindState(BltContext8&, BltPacketWriter8&, BltOpState*) { return BLT_OK; }
void FinishState(BltContext8&, BltPacketWriter8&, BltOpState*) {}
void UpdateLinearRect(BltContext8&, BltPacketWriter8&, BltOpState*, uint32_t) {}
void RectVertices(BltContext8&, const BltOpState&, uint32_t) {}
void RectTexCoords(BltContext8&, const BltOpState&, uint32_t) {}

uint32_t SetClipRects(BltContext8&, BltPacketWriter8&, const BltOpState& op, uint32_t first) {
    const uint32_t left = op.ClipCount > first ? op.ClipCount - first : 0;
    return left < 4 ? left : 4;
}

void DrawOne(BltContext8& context, BltPacketWriter8& w, const BltOpState& op) {
    const bool triangle = (op.OpFlags & (1u << 23)) && op.IsTriangle == 1;
    w.WriteDrawAuto(triangle ? 3 : 4, context.Predicated != 0);
}

uint32_t CheckDmaCopy(BltDevice8&, const BltOpState& op) {
    return op.RectCount == 1 && op.SrcRects && op.DstRects ? BLT_OK : BLT_FAILED;
}
