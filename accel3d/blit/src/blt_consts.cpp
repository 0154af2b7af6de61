/*
 * Collects shader constants in fixed arrays and replays them as packets. The staging methods raise
 * high-water counts, and the flush sends everything from constant 0 up to those counts, so a gap
 * below a staged constant is sent too.
 */
#include "blt_consts.h"
#include <algorithm>
#include <cstring>
#include "blt_packets.h"

uint32_t* BltConstStage::StageVertexConsts(uint32_t first, uint32_t count) {
    // Subtracting on the right keeps first + count from wrapping: first 4 with count 2 passes as 2
    // <= 8 and raises the count to 6.
    if (first >= BLT_VS_CONSTS || count > BLT_VS_CONSTS - first) return nullptr;
    VsConstCount = std::max(VsConstCount, first + count);
    return VsConsts[first];
}

void BltConstStage::StagePixelConsts(uint32_t first, uint32_t count, const uint32_t* values, uint32_t gpuMask) {
    if (values == nullptr || first >= BLT_PS_CONSTS || count > BLT_PS_CONSTS - first) return;
    gpuMask &= 15;
    // Copies 1 to 3 are not written before the split, so they take copy 0 here, before the masked
    // write makes them differ.
    if (gpuMask != 15 && !PsConstsPerGpu) {
        for (uint32_t i = 1; i < BLT_PS_COPIES; ++i) std::memcpy(PsConsts[i], PsConsts[0], sizeof(PsConsts[0]));
        PsConstsPerGpu = 1;
    }
    for (uint32_t i = 0; i < BLT_PS_COPIES; ++i) {
        const bool wanted = PsConstsPerGpu ? (gpuMask & (1u << i)) != 0 : i == 0;
        if (wanted) std::memcpy(PsConsts[i][first], values, count * 16);
    }
    PsConstCount = std::max(PsConstCount, first + count);
}

void BltConstStage::StageLoopConst(uint32_t index, uint32_t count, const uint32_t* words) {
    if (words == nullptr || index != 0 || count != 1) return;
    std::memcpy(LoopConst, words, sizeof(LoopConst));
    LoopConstCount = 1;
}

void BltConstStage::FlushAluConsts(BltPacketWriter& w) const {
    if (PsConstCount) {
        if (PsConstsPerGpu) {
            for (uint32_t i = 0; i < BLT_PS_COPIES; ++i) w.WriteAluConsts(0, PsConsts[i][0], 4 * PsConstCount, 1u << i);
        } else {
            w.WriteAluConsts(0, PsConsts[0][0], 4 * PsConstCount, 15);
        }
    }
    if (VsConstCount) w.WriteAluConsts(1024, VsConsts[0], 4 * VsConstCount, 15);
}
