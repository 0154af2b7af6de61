// A context's default state, making it current, the per-frame bookkeeping, and the small operations
// the hardware layers call.
#include <bit>

#include "d3d/d3d_frontend.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "core/alloc.h"
#include "swvertex/swv_glue.h"

namespace {

// Gives a context its default Direct3D state and does the work that recurs when it becomes current
// or ends a frame. The defaults sit in tables that are replayed through the state setters, while
// some words are stored directly and have their dirty bits raised by hand. At the end of a frame
// vCtxEndFrame calls vCtxFrameTiming, which measures the interval and hands it to vTemporalAa to
// decide whether temporal anti-aliasing stays on. vMgpuMarkSurface and bMgpuSurfValidOnGpu share
// the surface's ulMgpuValid word and must choose its bits in the same way.
constexpr ULONG kFloatOne = std::bit_cast<ULONG>(1.0f);

// Render-state defaults in the order they are applied: {first state, last state, value}.
struct StateDefault {
  ULONG first, last, value;
};
constexpr ULONG kMaxPointSize = ~0u;  // stands for the device caps' maximum point size
// Both ends of a row are included, so {64, 95, ~0u} sets 32 states and {128, 135, 0} sets eight.
// Rows run from top to bottom, so a later row for the same state would win.
constexpr StateDefault kRenderStateDefaults[] = {
    {4, 4, 1},       {7, 7, 1},         {8, 8, 3},       {9, 9, 2},         {10, 10, 0},     {14, 14, 1},
    {15, 15, 0},     {16, 16, 1},       {19, 19, 2},     {20, 20, 1},       {22, 22, 3},     {23, 23, 4},
    {24, 24, 0},     {25, 25, 8},       {26, 26, 0},     {27, 27, 0},       {28, 28, 0},     {52, 52, 0},
    {34, 34, 0},     {35, 35, 0},       {36, 36, 0},     {37, 37, 0},       {38, 38, kFloatOne},
    {47, 47, 0},     {48, 48, 0},       {52, 52, 0},     {53, 53, 1},       {54, 54, 1},     {55, 55, 1},
    {56, 56, 8},     {57, 57, 0},       {58, 58, ~0u},   {59, 59, ~0u},     {60, 60, 0},     {136, 136, 1},
    {139, 139, 0},   {137, 137, 1},     {140, 140, 0},   {143, 143, 0},     {151, 151, 0},   {152, 152, 0},
    {141, 141, 1},   {142, 142, 1},     {138, 138, 0},   {145, 145, 1},     {146, 146, 2},   {147, 147, 2},
    {148, 148, 0},   {128, 135, 0},     {41, 41, 0},     {144, 144, 0},     {39, 39, 0},     {64, 95, ~0u},
    {12, 12, 13},    {13, 13, ~0u},     {161, 161, 0},   {162, 162, ~0u},   {168, 168, 15},  {171, 171, 1},
    {154, 154, kFloatOne}, {155, 155, kFloatOne}, {166, 166, kMaxPointSize}, {172, 172, 3}, {173, 173, 1},
    {174, 174, 0},   {175, 175, 0},     {195, 195, 0},   {176, 176, 0},     {178, 178, kFloatOne},
    {179, 179, kFloatOne}, {180, 180, 0}, {181, 181, 0}, {182, 182, kFloatOne}, {183, 183, 0}, {184, 184, 0},
    {185, 185, 0},   {186, 186, 1},     {187, 187, 1},   {188, 188, 1},     {189, 189, 8},   {190, 190, 15},
    {191, 191, 15},  {192, 192, 15},    {206, 206, 0},   {207, 207, 2},     {208, 208, 1},   {209, 209, 1},
    {193, 193, ~0u}, {194, 194, 0},
};

// Texture-stage states applied through the setter after the stored colour and alpha words.
struct StageDefault {
  ULONG state, value;
};
constexpr StageDefault kStageDefaults[] = {{27, 1}, {5, 2}, {6, 1}, {28, 1}, {11, 0}, {24, 0}, {7, 0},
                                           {8, 0},  {9, 0}, {10, 0}, {22, 0}, {23, 0}, {32, 0}};
constexpr ULONG kStageColorOp = 1;
constexpr ULONG kStageDirtyColor = 0x2, kStageDirtyAlpha = 0x1;

constexpr StageDefault kSamplerDefaults[] = {{12, 1}, {25, 1}, {16, 1}, {17, 1}, {18, 0}, {19, 0},
                                             {20, 0}, {21, 1}, {15, 0}, {29, 0}, {31, 0}};

constexpr ULONG kSurfFlag2ZBuffer = 0x20000;
constexpr ULONG kPixelFormatStencil = 0x4000;
constexpr ULONG kMgpuValidFlag = 0x800000;  // one GPU: the whole surface is valid
constexpr ULONG kAfrActive = 1;
constexpr ULONG kRsZEnable = 7, kRsZWriteEnable = 14, kRsZFunc = 23, kRsStencilEnable = 52, kRsStencilWriteMask = 59;
constexpr ULONG kCmpNever = 1;

constexpr ULONGLONG kStampHighBit = 1ull << 63;
constexpr ULONG kIntervalShift = 10;
// This is 2^42 ticks. An accepted interval is below it, so after the shift by 10 it is below 2^32
// and fits the ULONG average.
constexpr LONGLONG kIntervalLimit = 1024ll << 32;

// Bypasses vTssSet, so it must raise both marks itself: the bits for the changed part of the
// stage, and the stage's own bit in the context mask. The shift needs a stage below 32.
void vStoreStageWord(D3dContext* ctx, ULONG stage, ULONG word, ULONG value, ULONG dirty) {
  ctx->aulStage[stage][word] = value;
  ctx->aulStageDirty[stage] |= dirty;
  ctx->ulStageDirtyMask |= 1u << stage;
}

// Only stage 0 starts with different operations and arguments; the later stages share one set of
// values. The rows of kStageDefaults are the same for every stage.
void vDefaultStages(D3dContext* ctx) {
  for (ULONG stage = 0; stage < D3D_STAGES; ++stage) {
    const bool first = stage == 0;
    vTssSet(ctx, stage, kStageColorOp, first ? 4 : 1);
    vStoreStageWord(ctx, stage, TSS_COLOR_ARG0, first ? 0 : 1, kStageDirtyColor);
    vStoreStageWord(ctx, stage, TSS_COLOR_ARG1, 2, kStageDirtyColor);
    vStoreStageWord(ctx, stage, TSS_COLOR_ARG2, first ? 0 : 1, kStageDirtyColor);
    vStoreStageWord(ctx, stage, TSS_ALPHA_OP, first ? 2 : 1, kStageDirtyAlpha);
    for (const StageDefault& d : kStageDefaults) vTssSet(ctx, stage, d.state, d.value);
  }
}

void vDefaultSamplers(D3dContext* ctx) {
  for (ULONG block = 0; block < D3D_SAMPLERS; ++block) {
    // The stored words are indexed by block, but the bind and state calls take a sampler number,
    // so the two must not be swapped.
    const ULONG sampler = ulSamplerNumber(block);
    vTexBindToSampler(nullptr, sampler, ctx);  // unbound
    ctx->aulSampler[block][SS_HANDLE] = 0;
    for (const StageDefault& d : kSamplerDefaults) vSamplerStateSet(ctx, sampler, d.state, d.value);
  }
}

// Falls back to mask 1 when the depth lies outside the array or the top entry is 0, so callers get
// a non-zero mask.
ULONG ulStackTopMask(const DeviceRecord* device) {
  const GpuMaskStack& s = device->MaskStack;
  ULONG top = s.lDepth >= 0 && s.lDepth < static_cast<LONG>(GPU_MASK_STACK_ENTRIES) ? s.aulEntry[s.lDepth] : 0;
  return top ? top : 1;
}

// Applies hysteresis to the frame rate, so a few slow or fast frames do not toggle the effect. The
// flag survives only while the enable count has reached its setting; slow frames leave that count
// alone until there are more of them than the disable setting.
void vTemporalAa(D3dContext* ctx, LONGLONG interval, bool ignored) {
  const DeviceRecord* device = ctx->pDevice;
  if (!device->pSettings || ulD3dSetting(device, SET_TemporalAAMultiplier) <= 1 ||
      ulD3dSetting(device, SET_AntiAlias) != 2) {
    return;
  }
  ctx->ulMsaaFlags |= MSAA_FLAG_TEMPORAL;
  ctx->ulDirtyB |= DIRTY_B_TEMPORAL_AA;
  const ULONGLONG ticksPerSecond = ULONGLONG{device->ulCpuClockMhz} * 1'000'000;
  // An ignored interval may be zero or negative, so it skips the division and counts as rate 0. As
  // an example, a 2000 MHz clock and 40,000,000 ticks give 2,000,000,000 / 40,000,000 = 50 frames
  // per second.
  const ULONGLONG rate = ignored ? 0 : ticksPerSecond / static_cast<ULONGLONG>(interval);
  const ULONG enableCount = ulD3dSetting(device, SET_TemporalAAFrameEnableCount);
  D3dFrameTiming& t = ctx->Timing;
  if (rate < ulD3dSetting(device, SET_TemporalAAFrameThreshold)) {
    if (++t.ulTaaDisableCount > ulD3dSetting(device, SET_TemporalAAFrameDisableCount)) t.ulTaaEnableCount = 0;
  } else if (++t.ulTaaEnableCount > enableCount) {
    t.ulTaaDisableCount = 0;
    // Holding the count at the setting stops it from growing. With a setting of 3, the fourth fast
    // frame raises it to 4, clears the slow count and puts it back to 3.
    t.ulTaaEnableCount = enableCount;
  }
  if (t.ulTaaEnableCount < enableCount) ctx->ulMsaaFlags &= ~MSAA_FLAG_TEMPORAL;
}

}  // namespace

void vCtxSetDefaultState(D3dContext* ctx) {
  // Without a colour target there is no size to use, so the viewport and scissor keep what they
  // had.
  if (SurfRecord* target = ctx->apTarget[0]) {
    ctx->Viewport = {0, 0, target->ulWidth, target->ulHeight, 0.0f, 1.0f};
    ctx->ulDirtyA |= DIRTY_A_VIEWPORT;
    RECTL whole{0, 0, static_cast<LONG>(target->ulWidth), static_cast<LONG>(target->ulHeight)};
    vCtxSetScissorRect(ctx, &whole);
  }
  // Stored directly rather than through vCtxSetWRange, which would also set CTX_FLAG_W_RANGE and
  // make the next range call look like a second one.
  ctx->fNearW = ctx->fFarW = 1.0f;
  ctx->ulDirtyB |= DIRTY_B_W_RANGE;
  const ULONG maxPointSize = std::bit_cast<ULONG>(ctx->pDevice->D3d.Caps.MaxPointSize);
  for (const StateDefault& d : kRenderStateDefaults) {
    for (ULONG state = d.first; state <= d.last; ++state) {
      // ~0u is also an ordinary value in the table, as in the rows for 58 and 193, so the device's
      // point size is used only at state 166.
      vSetRenderState(ctx, state, d.value == kMaxPointSize && state == 166 ? maxPointSize : d.value);
    }
  }
  vDefaultStages(ctx);
  vDefaultSamplers(ctx);
  ctx->ulPrimitiveKind = ctx->ulPrimitiveCompanion = D3D_PRIMITIVE_NONE;
  ctx->ulVertexSamplerMask = 0xFFFFFFFF;
  ctx->aul574C[0] = 1;
  ctx->aul574C[1] = 2;
}

// The user's rectangle wins over the caller's when the setting is on. Start 100 and width 640 give
// a right edge of 740. With the setting off, a null rect keeps the current rectangle but still
// marks it dirty.
void vCtxSetScissorRect(D3dContext* ctx, const RECTL* rect) {
  const DeviceRecord* device = ctx->pDevice;
  if (ulD3dSetting(device, SET_UserScissorEnable)) {
    LONG x = static_cast<LONG>(ulD3dSetting(device, SET_UserScissorStartX));
    LONG y = static_cast<LONG>(ulD3dSetting(device, SET_UserScissorStartY));
    ctx->Scissor = {x, y, x + static_cast<LONG>(ulD3dSetting(device, SET_UserScissorWidth)),
                    y + static_cast<LONG>(ulD3dSetting(device, SET_UserScissorHeight))};
  } else if (rect) {
    ctx->Scissor = *rect;
  }
  ctx->ulDirtyB |= DIRTY_B_SCISSOR;
}

void vCtxSetWRange(D3dContext* ctx, FLOAT nearW, FLOAT farW) {
  ctx->fNearW = nearW;
  ctx->fFarW = farW;
  ctx->ulDirtyB |= DIRTY_B_W_RANGE;
  // Skipped on the first call after the flags are cleared, because the flag is set only on the
  // next line. Later calls report whether both ends are exactly 1.0.
  if (ctx->ulFlags & CTX_FLAG_W_RANGE) vRenderStateSetWBothOne(ctx, nearW == 1.0f && farW == 1.0f);
  ctx->ulFlags |= CTX_FLAG_W_RANGE;
}

void vCtxMakeCurrent(D3dContext* ctx) {
  DeviceRecord* device = ctx->pDevice;
  // A context that is already current, or has no colour target 0, is left as it is and nothing is
  // validated.
  if (device->D3d.pCurrentContext == ctx || !ctx->apTarget[0]) return;
  device->D3d.pCurrentContext = ctx;
  vSwvContextMakeCurrent(ctx);
  vFfSelectVertexProgram(ctx);
  if (auto validate = pfnHwlSlot<PFN_HWL_VALIDATE>(device, HWL_SLOT_VALIDATE_STATE)) validate(ctx, 1);
  if (ctx->pCmdBuf) ctx->pCmdBuf->bStateNotEmitted = 0;
}

void vCtxEndFrame(D3dContext* ctx) {
  if (!ctx) return;
  ctx->Timing.ulWord++;
  vCtxFrameTiming(ctx);
  vSwvFrameStats(ctx);
  ctx->pDevice->D3d.ulCallbacksSinceFrame = 0;
  vAllocCacheTrim(ctx->pDevice);
}

void vCtxFrameTiming(D3dContext* ctx) {
  D3dFrameTiming& t = ctx->Timing;
  // With the top bit cleared both stamps fit a signed 64-bit value, so a counter that went
  // backwards yields a negative interval, which is then ignored.
  const ULONGLONG now = EngReadTimeStampCounter() & ~kStampHighBit;
  const LONGLONG interval = static_cast<LONGLONG>(now - t.ullLastStamp);
  const bool ignored = interval <= 0 || interval >= kIntervalLimit;
  if (!ignored) {
    const ULONG step = static_cast<ULONG>(interval >> kIntervalShift);
    // Zero means no average yet, so the first step is taken whole. Halving before adding keeps the
    // sum within 32 bits: 3000 and 1000 give 1500 + 500 = 2000.
    t.ulAverageInterval = t.ulAverageInterval == 0 ? step : t.ulAverageInterval / 2 + step / 2;
  }
  t.ullLastStamp = now;
  // Cleared before the decision, so the flag stays off when vTemporalAa returns early on its
  // settings.
  ctx->ulMsaaFlags &= ~MSAA_FLAG_TEMPORAL;
  vTemporalAa(ctx, interval, ignored);
}

// Outside alternate-frame mode one flag stands for the whole surface; in that mode the low eight
// bits record GPUs. The flag lies above those bits, so neither mode reads the other's mark.
void vMgpuMarkSurface(DeviceRecord* device, SurfRecord* surface) {
  if (!device || !surface) return;
  if (device->ulAfrMode != kAfrActive) {
    surface->ulMgpuValid |= kMgpuValidFlag;
  } else {
    surface->ulMgpuValid |= ulStackTopMask(device) & 0xFF;
  }
}

BOOL bMgpuSurfValidOnGpu(DeviceRecord* device, const SurfRecord* surface) {
  if (!device || !surface) return FALSE;
  if (device->ulAfrMode != kAfrActive) return (surface->ulMgpuValid & kMgpuValidFlag) ? TRUE : FALSE;
  // One shared bit is enough: valid bits 0x1 against a top mask of 0x3 give TRUE.
  return (surface->ulMgpuValid & ulStackTopMask(device) & 0xFF) ? TRUE : FALSE;
}

// Answers from surface format and render state alone, without looking at draws or stencil
// operations, so TRUE means a write is possible, not that one happened. Depth and stencil are
// judged separately, and either is enough.
BOOL bCtxWritesDepthStencil(const D3dContext* ctx, const SurfRecord* surface) {
  if (!ctx || !surface) return FALSE;
  const bool depth = (surface->ulSurfFlags2 & kSurfFlag2ZBuffer) && ulGetRenderState(ctx, kRsZEnable) &&
                     ulGetRenderState(ctx, kRsZWriteEnable) && ulGetRenderState(ctx, kRsZFunc) != kCmpNever;
  const bool stencil = (surface->PixelFormat.dwFlags & kPixelFormatStencil) &&
                       ulGetRenderState(ctx, kRsStencilEnable) && ulGetRenderState(ctx, kRsStencilWriteMask) != 0;
  return depth || stencil ? TRUE : FALSE;
}
