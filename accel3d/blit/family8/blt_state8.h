// The family-8 context: the register shadow block through which a batch collects its context
// registers before sending them as runs, and the staging of the shader constants.
#pragma once
#include <cstdint>
#include "../src/blt_consts.h"
#include "../src/blt_device.h"

class BltContext8;
class BltDevice8;
class BltPacketWriter8;

constexpr uint32_t BLT8_SAMPLERS = 5;

// The fields are in the order of their registers, so each run of consecutive registers is one
// run of fields.
struct BltRegShadow8 {
    BltContext8* Context;
    uint32_t Flag;            // its low byte
    uint32_t DepthRender;     // 0xA000
    uint32_t DepthControl2;   // 0xA003
    uint32_t StencilClear;    // 0xA00A
    uint32_t DepthClear;      // 0xA00B
    uint32_t ScissorTopLeft;  // 0xA00C, x in the low half
    uint32_t ScissorBottomRight;  // 0xA00D
    uint32_t ClipRule;        // 0xA083
    uint32_t TargetMask[2];   // 0xA08E, 0xA08F
    uint32_t BlendColor[4];   // 0xA105 to 0xA108
    uint32_t StencilRefMask;  // 0xA10C
    uint32_t BlendControl[8]; // 0xA1E0 to 0xA1E7
    uint32_t DepthControl;    // 0xA200
    uint32_t ColorControl;    // 0xA202
    uint32_t ModeWords[2];    // 0xA292, 0xA293
    uint32_t DepthInfo[2];    // 0xA2B0, 0xA2B1
    uint32_t SampleConfig;    // 0xA2F8 with the second layout, else 0xA301
    uint32_t Samplers[BLT8_SAMPLERS][3];
};

class BltContext8 : public BltContext, public BltConstStage {
public:
    void Destroy(uint32_t deleteFlag) override { vBltLibDestroy(this, deleteFlag); }
    // Slots 3 and 4: the two clear-state blocks, into the main command buffer.
    uint32_t FamilySlot3() override;
    uint32_t FamilySlot4() override;

    // At every batch start: shadow block reset, the recorded initial state called (or written
    // inline), staging cleared, the work area's base.
    void BeginState(BltPacketWriter8& w);
    void ResetShadow();
    void FlushShadow(BltPacketWriter8& w) const;
    // The first `count` samplers, filtering or not.
    void FlushSamplers(BltPacketWriter8& w, uint32_t count, bool filtering);
    // The staged constants, just before a draw.
    void FlushConsts(BltPacketWriter8& w) const;

    BltDevice8& Device8() const;
    uint32_t SampleConfigReg() const;

    BltRegShadow8 RegShadow = {};
    // A pass's own copies of its descriptors when PrepareDraw rebinds or moves them.
    BltSurfaceDesc SourceSlots[2] = {};
    BltSurfaceDesc TargetSlot = {};
    // The rows of the current batch of a buffer pass: destination, then source.
    BltRect BufferRows[2][64] = {};
    // A row-by-row pass's destination and source rectangles, and a banded pass's rows per band.
    BltRect KeptRects[2] = {};
    uint32_t BandRows = 0;
};
