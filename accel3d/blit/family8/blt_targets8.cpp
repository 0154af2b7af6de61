#include "blt_targets8.h"
#include "blt_packets8.h"
#include "blt_state8.h"

uint32_t DepthFormat8(uint32_t format) {
    switch (format) {
        case 15: case 16: case 34: case 35: case 36: case 37: return 3;
        case 38: return 2;
        case 45: case 46: return 1;
        default: return 0;
    }
}

uint32_t ElementSizeCode8(uint32_t bytesPerElement) {
    if (bytesPerElement == 0 || (bytesPerElement & (bytesPerElement - 1))) return 0;
    uint32_t code = 0;
    while (bytesPerElement >>= 1) ++code;
    return code;
}

uint32_t CheckSupport(BltContext8&, const BltOpState&) { return BLT_OK; }
void SetColorTargets(BltContext8&, BltPacketWriter8&, const BltOpState&) {}
void SetLinearTarget(BltContext8&, BltPacketWriter8&, const BltOpState&, uint32_t, uint64_t) {}
void SetDepthTarget(BltContext8&, BltPacketWriter8&, const BltOpState&) {}
void SetResources(BltContext8&, BltPacketWriter8&, const BltOpState&) {}
void SelectPrograms(BltContext8&, BltPacketWriter8&, const BltOpState&) {}
void SetSampleLocations(BltContext8&, BltPacketWriter8&, const BltOpState&) {}
