// The family-6 context: the register shadow block through which a batch builds its context
// registers before one emission, and the staging areas of the shader constants.
#pragma once
#include <cstdint>
#include "../src/blt_consts.h"
#include "../src/blt_device.h"

class BltDevice6;
class BltPacketWriter6;

struct BltSampler6 {
    uint32_t ClampX, ClampY, ClampZ;
    uint32_t MagFilter, MinFilter, VolumeFilter, MipFilter;
    uint32_t BorderType, ChromaKey;
    uint32_t Reserved[7];
};
static_assert(sizeof(BltSampler6) == 64);

constexpr uint32_t BLT6_SAMPLERS = 5;

struct BltRegShadow6 {
    BltContext* Context;  // null until the first batch
    uint32_t GpuWord[4];        // bit 11 goes into bit 18 of GPU i's mode word
    uint32_t DepthDebug[8];     // config 0x260C per GPU: 0-3 below 8 samples, 4-7 with 8
    uint32_t ModeWord;          // 0xA293
    uint32_t MultisampleConfig; // 0xA301
    uint32_t SampleMask;        // 0xA312
    uint32_t ClipRule;          // 0xA083
    uint32_t ClipTopLeft[4];    // 0xA084 + 2k
    uint32_t ClipBottomRight[4];// 0xA085 + 2k
    uint32_t ScissorTopLeft;    // 0xA00C
    uint32_t ScissorBottomRight;// 0xA00D
    uint32_t PixelExports;      // 0xA215
    uint32_t DepthClear;        // 0xA00B
    uint32_t DepthControl;      // 0xA200
    uint32_t RenderControl;     // 0xA343
    uint32_t RenderOverride;    // 0xA344
    uint32_t ShaderControl;     // 0xA203
    uint32_t StencilClear;      // 0xA00A
    uint32_t StencilRefMask;    // 0xA10C
    uint32_t CompareState[2];   // 0xA34A, 0xA34B
    uint32_t BlendColor[4];     // 0xA105 to 0xA108
    uint32_t ClearColor[4];     // 0xA048 to 0xA04B
    uint32_t BlendControl;      // 0xA201, or 0xA1E0 to 0xA1E7
    uint32_t ColorControl;      // 0xA202
    uint32_t ColorKeyControl;   // 0xA30C
    uint32_t ColorKeyRef;       // 0xA30E
    uint32_t TargetMask;        // 0xA08E and 0xA08F
    uint32_t OutputEnable;      // 0xA1E8
    BltSampler6 Samplers[BLT6_SAMPLERS];
    uint32_t Reserved[81];
};
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(BltRegShadow6) == 848);
#endif

constexpr uint32_t BLT6_CONTEXT_BYTES = 5096;
constexpr uint32_t BLT6_BATCH_RECTS = 64;

// The context's scratch area of a draw: descriptor and rectangle copies a pass is pointed at
// while it is prepared and cut into batches, and what the preparation remembers.
struct BltDrawScratch6 {
    BltSurfaceDesc Target;
    BltSurfaceDesc Sources[2];
    BltRect DstRects[BLT6_BATCH_RECTS];
    BltRect SrcRects[BLT6_BATCH_RECTS];
    BltRect DstRect, SrcRect;  // the pass's own rectangle of a row-split pass
    uint32_t FillColor[4];
    uint32_t FirstSourceFormat, FirstTargetFormat;
    uint32_t RectDwords, RectRelocs;
    uint32_t BandRows;  // rows per band of a banded pass
};

class BltContext6 : public BltContext, public BltConstStage {
public:
    BltRegShadow6 RegShadow = {};
    BltDrawScratch6 Scratch = {};
    void FlushConstants(BltPacketWriter6& w) const;

    // Start of a batch's state: shadow block reset, initial state or the call of the recorded
    // one, the shader partition; staged constants dropped.
    void BeginState(BltPacketWriter6& w);
    // The shadow block's registers, once per batch.
    void EmitShadow(BltPacketWriter6& w, const BltOpState& op) const;

    // Shadow-word setter the depth binding needs.
    void SetDepthStencilOverride(uint32_t a, uint32_t b, uint32_t flag, uint32_t flag2);

    BltDevice6& Device6() const;
};
