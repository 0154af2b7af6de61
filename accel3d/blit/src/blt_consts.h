// The shader-constant staging both family contexts share: vec4 vertex constants, pixel constants
// with one copy per GPU once a write names a subset of them, and one loop constant. A batch stages
// them step by step and sends them just before each draw.
#pragma once
#include <cstdint>

class BltPacketWriter;

constexpr uint32_t BLT_VS_CONSTS = 12;
constexpr uint32_t BLT_PS_CONSTS = 16;
constexpr uint32_t BLT_PS_COPIES = 4;

struct BltConstStage {
    uint32_t VsConstCount = 0;
    uint32_t PsConstCount = 0;
    uint32_t VsConsts[BLT_VS_CONSTS][4] = {};
    uint32_t PsConsts[BLT_PS_COPIES][BLT_PS_CONSTS][4] = {};
    uint32_t PsConstsPerGpu = 0;  // 1 once a write named a subset of the GPUs
    uint32_t LoopConstCount = 0;
    uint32_t LoopConst[3] = {};   // count, start, increment

    // The address of vertex constant `first`, which the caller fills; null past the staging area.
    uint32_t* StageVertexConsts(uint32_t first, uint32_t count);
    // Pixel constants for the GPUs of the mask; the first write for a subset splits the copies.
    void StagePixelConsts(uint32_t first, uint32_t count, const uint32_t* values, uint32_t gpuMask);
    // The one loop constant: index 0, one entry of (count, start, increment).
    void StageLoopConst(uint32_t index, uint32_t count, const uint32_t* words);
    // Pixel constants at ALU offset 0 (one packet per copy behind its GPU-select), then vertex
    // constants at 1024.
    void FlushAluConsts(BltPacketWriter& w) const;
    // Nothing staged carries from one batch into the next.
    void ClearStaging() { VsConstCount = PsConstCount = LoopConstCount = PsConstsPerGpu = 0; }
};
