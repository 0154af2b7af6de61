// The operation state: what every entry hands to the family layer's Execute, one pass at a time.
#pragma once
#include <cstdint>
#include "blit/bltlib.h"

class BltContext;

// Operation kinds.
enum BltOpKind : uint32_t {
    BLT_KIND_COPY = 0,
    BLT_KIND_FILL = 1,
    BLT_KIND_META_EXPAND = 2,
    BLT_KIND_MASK_EXPAND = 3,
    BLT_KIND_RESOLVE = 4,
    BLT_KIND_GRADIENT = 5,
    BLT_KIND_RAW_COPY = 6,
    BLT_KIND_AA_TEXT = 7,
    BLT_KIND_DEPTH_EXPAND = 8,
    BLT_KIND_DEPTH_STENCIL_EXPAND = 9,
    BLT_KIND_DEPTH_COPY = 10,
    BLT_KIND_YUV_PLANES = 11,
    BLT_KIND_YUV_MATRIX = 12,
    BLT_KIND_META_DECODE = 13,
    BLT_KIND_COMPOSITION = 14,
    BLT_KIND_FILTER_SPLIT = 15,        // filtered resolve: plain resolve and edge marks
    BLT_KIND_FILTER_GATHER = 16,       // filtered resolve: per-sample gather
    BLT_KIND_FILTER_EDGES = 17,        // filtered resolve: edge pass over the marks
    BLT_KIND_FILTER_FIT = 18,          // filtered resolve: the fit with the filter records
    BLT_KIND_FILTER_APPLY = 19,        // filtered resolve: the final filter
    BLT_KIND_THIRD_EXPAND = 21,
    BLT_KIND_FILTER_GATHER_MASK = 22,  // the gather reading the mask as well
    BLT_KIND_FILTER_APPLY_MASK = 23,   // the final filter reading the mask as well
    BLT_KIND_MASK_RESOLVE = 24,
    BLT_KIND_STENCIL_GRADIENT = 25,
    BLT_KIND_ENCODE = 26,
    BLT_KIND_ENCODE_RECT = 27,
    BLT_KIND_PALETTE = 28,
};

// A composition coordinate map: reference size, position, plane size and the normalised window.
struct BltCoordMap {
    uint32_t RefWidth, RefHeight;
    int32_t X0, Y0;
    uint32_t PlaneWidth, PlaneHeight;
    uint32_t Zero[2];
    float Window[4];  // -x0/W, -y0/H, (ref width - x0)/W, (ref height - y0)/H
};
static_assert(sizeof(BltCoordMap) == 48);

struct BltOpState {
    uint32_t Kind;
    uint32_t OpFlags;
    uint32_t OpFlags2;
    uint32_t Param;
    BltContext* Context;
    uint32_t EnginePath;  // 0 3D engine, 1 command-processor DMA, 2 copy engine
    uint32_t WriteMask;   // never 0
    const BltSurfaceDesc* Sources;
    uint32_t SourceCount;
    const BltSurfaceDesc* Targets;
    uint32_t TargetCount;
    const BltSurfaceDesc* DepthTarget;
    const BltSurfaceDesc* DepthTarget2;
    uint32_t RectCount;
    const BltRect* SrcRects;  // may be null
    const BltRect* DstRects;  // three (x, y, 0, 1) float positions with IsTriangle
    uint32_t IsTriangle;
    uint32_t ClipCount;
    const BltRect* ClipRects;
    uint32_t SampleCount;
    uint32_t SampleWords[4];  // the two pattern pointers, then the two sample words
    float DepthValue;
    uint32_t StencilValue;
    const uint32_t* FillColor;
    const uint32_t* FillColor2;
    uint32_t SrcColorKey;
    uint32_t DstColorKey;
    const uint32_t* GradientColors;
    uint32_t ExtraWord0;
    uint32_t ExtraWord1;
    const uint32_t* ExtraBlock;
    const float* TextColors;
    uint32_t Rotation;
    const uint32_t* BlendParams;
    uint32_t ResolveMode;
    uint32_t Option;
    uint32_t ResolveSamples;
    uint32_t SampleCode;
    uint32_t ExtraSelect;
    const uint32_t* Blocks[3];
    uint32_t BufferOption;
    uint32_t ResolveSubMode;
    const float* FilterMoments[4];
    const float* FilterInverse[4];
    const float* FilterOffsets[4];
    uint32_t PatternCount;
    uint32_t SampleIndex;
    uint32_t DmaOption;
    uint32_t PatternMode;
    const uint32_t* PatternData;
    uint32_t PatternIndex;
    uint32_t PatternWidth;
    uint32_t PatternHeight;
    const BltPoint* PatternPositions;
    const void* StencilState;
    uint32_t SrcCornerOrder[4];
    uint32_t CornerOrder[4];
    uint32_t FilterWords[3];
    const uint32_t* CompositionLayout;
    int32_t DstX;
    int32_t DstY;
    float CompositionMatrix[12];
    BltCoordMap CompositionSrcMap;
    BltCoordMap CompositionDstMap;
    uint32_t CompositionCornerOrder[4];
    uint32_t RectsDone;      // set by the family layer
    uint32_t ClipRectsDone;  // set by the family layer
    uint32_t Remaining;      // set by the family layer: elements not done (engines 1 and 2)
};
static_assert(offsetof(BltOpState, PatternCount) == 59 * 4);
static_assert(sizeof(BltOpState) == 126 * 4);

// OpFlags bits set by the library core (the others pass through to the family layer).
constexpr uint32_t BLT_OP_FILL_COLOR = 1u << 3;
constexpr uint32_t BLT_OP_ROTATE_DST = 1u << 19;  // copy flag 11, fill rotation
constexpr uint32_t BLT_OP_ROTATE_SRC = 1u << 20;  // copy flag 12
constexpr uint32_t BLT_OP_TWO_SOURCES = 1u << 12;
constexpr uint32_t BLT_OP_THREE_SOURCES = 1u << 13;
constexpr uint32_t BLT_OP_YUV_MATRIX = 1u << 14;
constexpr uint32_t BLT_OP_TRIANGLE = 1u << 23;
constexpr uint32_t BLT_OP_DESC_BIT7 = 1u << 25;
constexpr uint32_t BLT_OP_BUFFER_BIT1 = 1u << 26;
constexpr uint32_t BLT_OP_ALT_SOURCE = 1u << 29;

constexpr uint32_t BLT_OP2_COPY_ENGINE_OPTION = 1u << 2;
constexpr uint32_t BLT_OP2_DMA_OPTION = 1u << 3;
constexpr uint32_t BLT_OP2_FILL_OPTION = 1u << 4;
constexpr uint32_t BLT_OP2_ROW_SPLIT = 1u << 5;
constexpr uint32_t BLT_OP2_SINGLE_PLANE = 1u << 6;
constexpr uint32_t BLT_OP2_TRANSFER_BIT1 = 1u << 7;

// A zero-filled state on the given context with both corner orders the identity.
void vBltInitOpState(BltOpState* op, BltContext* context);

// The rectangle completion rule: fills the request's not-done count and gives the entry's status.
uint32_t dBltComplete(const BltOpState& op, uint32_t passStatus, uint32_t* notDone);
