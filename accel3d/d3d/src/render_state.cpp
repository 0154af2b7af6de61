// Render state: a packed block of one word per supported state (plus a few derived words), the dirty
// bits that tell the hardware layer which register groups to re-emit, the legacy and translated
// states, the point-size switches and the stage count.
#include <algorithm>
#include <array>
#include <bit>

#include "core/cmdbuf.h"
#include "core/driver_calls.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_shaders.h"
#include "d3d_parts.h"
#include "d3d_private.h"

namespace {
// Derived words of the block, named above the render-state numbers.
constexpr ULONG kFogFloats = 1000;  // four words: red, green, blue, alpha
constexpr ULONG kA2m = 1001;
constexpr ULONG kWBothOne = 1002;
constexpr ULONG kDither = 1003;
constexpr ULONG kMsaaMaskWorking = 1004;

constexpr ULONG kBlockOrder[] = {
    139, kFogFloats, 137, 142, 143, 141, 145, 146, 147, 148, 136, 152, 22, 9, 15, 24, 25, kA2m, 140, 28, 35, 34,
    36, 37, 38, kWBothOne, 48, 14, 7, 23, 195, 175, 185, 186, 187, 188, 189, 52, 53, 54, 55, 56, 57, 58, 59, 27,
    19, 20, 171, 206, 207, 208, 209, 193, 174, 194, kDither, 8, 29, 21, 4, 41, 144, 60, 39, 64, 65, 66, 67, 68, 69,
    70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 12,
    13, 168, 190, 191, 192, 16, 176, 10, 2, 161, 162, kMsaaMaskWorking, 151, 167, 170, 163, 164, 153, 172, 173,
    178, 179, 180, 181, 182, 183, 184, 156, 157, 154, 155, 166, 158, 159, 160};
constexpr ULONG kBoolStates[] = {137, 142, 143, 141, 136, 15, 28, 48, 14, 185, 52, 27, 206, 174, 29,
                                 16,  176, 161, 167, 153, 156, 157};
constexpr ULONG kLastState = 209;
constexpr BYTE kNoWord = 0xFF;

struct RsEntry {
  BYTE word = kNoWord;
  bool boolean = false;
  ULONG dirtyA = 0;
  ULONG dirtyB = 0;
};

struct DirtyRow {
  ULONG first, last, dirtyB, dirtyA;
};
constexpr DirtyRow kDirtyRows[] = {
    {2, 2, 0x8000, 0},          {4, 4, 0x4, 0},           {5, 6, 0x200, 0x40},       {7, 7, 0x40, 0},
    {14, 14, 0x40, 0},          {175, 175, 0x40, 0},      {195, 195, 0x40, 0},       {8, 9, 0x8, 0x40000},
    {22, 22, 0x8, 0x40000},     {10, 10, 0x4000, 0},      {16, 16, 0x4000, 0},       {176, 176, 0x4000, 0},
    {12, 12, 0x1000, 0},        {13, 13, 0x2000, 0},      {168, 168, 0x2000, 0},     {190, 192, 0x2000, 0},
    {15, 15, 0x10, 0},          {24, 25, 0x10, 0},        {19, 20, 0x100, 0},        {27, 27, 0x100, 0},
    {171, 171, 0x100, 0},       {193, 193, 0x100, 0},     {206, 209, 0x100, 0},      {23, 23, 0x40, 0},
    {47, 47, 0x40, 0},          {26, 26, 0x2, 0},         {194, 194, 0x2, 0},        {28, 28, 0x20, 0x2},
    {35, 38, 0x20, 0x2},        {29, 29, 0x1, 0x1},       {34, 34, 0x20, 0},         {39, 39, 0x800, 0},
    {64, 95, 0x800, 0},         {48, 48, 0, 0x2},         {140, 140, 0, 0x2},        {52, 59, 0x80, 0},
    {185, 189, 0x80, 0},        {60, 60, 0x400, 0},       {128, 135, 0x200, 0x40},   {198, 205, 0x200, 0x40},
    {136, 136, 0, 0x4},         {152, 152, 0, 0x4},       {137, 137, 0, 0x8},        {139, 139, 0, 0x8},
    {142, 143, 0, 0x8},         {141, 141, 0, 0x20},      {145, 148, 0, 0x20},       {151, 151, 0, 0x10},
    {167, 167, 0, 0x10},        {170, 170, 0, 0x10},      {154, 156, 0x400000, 0x100000},
    {166, 166, 0x400000, 0x100000}, {157, 160, 0, 0x100000}, {161, 161, 0x8000, 0},  {162, 162, 0x20000000, 0},
    {174, 174, 0x10000, 0},
};

struct RsTable {
  std::array<RsEntry, kLastState + 1> state{};
  BYTE fogFloats = 0, a2m = 0, wBothOne = 0, dither = 0, msaaMaskWorking = 0;
};

constexpr RsTable MakeTable() {
  RsTable t{};
  BYTE word = 0;
  for (ULONG s : kBlockOrder) {
    switch (s) {
      case kFogFloats: t.fogFloats = word; word += 4; continue;
      case kA2m: t.a2m = word++; continue;
      case kWBothOne: t.wBothOne = word++; continue;
      case kDither: t.dither = word++; continue;
      case kMsaaMaskWorking: t.msaaMaskWorking = word++; continue;
      default: t.state[s].word = word++;
    }
  }
  for (ULONG s : kBoolStates) t.state[s].boolean = true;
  for (const DirtyRow& r : kDirtyRows)
    for (ULONG s = r.first; s <= r.last; ++s) {
      t.state[s].dirtyA |= r.dirtyA;
      t.state[s].dirtyB |= r.dirtyB;
    }
  return t;
}
constexpr RsTable kTable = MakeTable();
static_assert(kTable.state[160].word + 1u <= sizeof(D3dContext::abRenderStates) / 4);

ULONG* pBlock(D3dContext* ctx) { return reinterpret_cast<ULONG*>(ctx->abRenderStates); }
const ULONG* pBlock(const D3dContext* ctx) { return reinterpret_cast<const ULONG*>(ctx->abRenderStates); }
ULONG& Word(D3dContext* ctx, ULONG state) { return pBlock(ctx)[kTable.state[state].word]; }
ULONG ulFloatWord(FLOAT f) { return std::bit_cast<ULONG>(f); }

constexpr ULONG Fourcc(char a, char b, char c, char d) {
  return ULONG(BYTE(a)) | ULONG(BYTE(b)) << 8 | ULONG(BYTE(c)) << 16 | ULONG(BYTE(d)) << 24;
}
constexpr ULONG kCtxFlagCentroid = 0x20;
constexpr ULONG kCtxFlagInstancing = 0x80;
constexpr ULONG kViBindSelect = 0x8000;
constexpr ULONG kSourceNone = 5;   // a stream that feeds no vertex texture
constexpr ULONG kStreamNone = 16;  // a vertex-texture source fed by no stream
constexpr ULONG kHwlSlotBeginScene = 42;
constexpr ULONG kHwlSlotEndScene = 43;
constexpr ULONG kHwlSlotSpecialState = 73;

extern "C" {
using PFN_HWL_SPECIAL_STATE = ULONG(APIENTRY*)(D3dContext* context, ULONG type, ULONG value);
}

// The A2M flag follows the alpha states only when a settings word ties it to them; no settings key
// carries that tie, so it stays with the point-size switches.
constexpr bool kA2mFollowsAlpha = false;

void vRefreshDither(D3dContext* ctx) {
  const bool blend = Word(ctx, 27) != 0;
  const ULONG dither = blend && !ulD3dSetting(ctx->pDevice, SET_DitherBlending) ? 0 : ctx->bRenderState26;
  ULONG& word = pBlock(ctx)[kTable.dither];
  if (word != dither) ctx->ulDirtyB |= 0x2;
  word = dither;
}

void vRefreshA2m(D3dContext* ctx) {
  if (!kA2mFollowsAlpha) return;
  pBlock(ctx)[kTable.a2m] = Word(ctx, 15) && !Word(ctx, 27) ? 1 : 0;
}

// Older runtimes give the depth bias as an integer in state 47; the two bias words take it over.
void vOldDepthBias(D3dContext* ctx) {
  if (ctx->ulInterfaceVersion >= 5) return;
  const ULONG b = ctx->ulRenderState47;
  FLOAT slope = 0.0f, bias = 0.0f;
  if (b) {
    slope = 2.0f * FLOAT(b);
    bias = 0.125f * FLOAT(b) + 0.25f;
    const ULONG zFunc = Word(ctx, 23);
    if (zFunc == 2 || zFunc == 4) {
      slope = -slope;
      bias = -bias;
    }
  }
  Word(ctx, 195) = ulFloatWord(slope);
  Word(ctx, 175) = ulFloatWord(bias);
}

// The depth image into sampler 0's texture of the same size: resolved from the depth's companion when
// it has one (the samples are the current image), else copied whole.
void vRenderStateDepthCopy(D3dContext* ctx) {
  SurfRecord* depth = ctx->pDepth;
  auto* texture = pBound(ctx, 0);
  if (!depth || !texture || texture->ulWidth != depth->ulWidth || texture->ulHeight != depth->ulHeight) return;
  if (depth->pMsaaCompanion) {
    dMsaaResolveInto(depth->pMsaaCompanion, ctx, texture);
    return;
  }
  const RECTL whole{0, 0, LONG(depth->ulWidth), LONG(depth->ulHeight)};
  dDp2SurfaceBlt(0, ctx, ctx->ulDepthHandle, 0, texture->ulHandle, &whole, &whole, 0);
}

ULONG ulSpecialState(D3dContext* ctx, ULONG type, ULONG value) {
  auto slot = pfnHwlSlot<PFN_HWL_SPECIAL_STATE>(ctx->pDevice, kHwlSlotSpecialState);
  return slot ? slot(ctx, type, value) : 1;
}

// Sampler and stage state numbers of the legacy translations.
constexpr ULONG kSsMinFilter = 17, kSsMaxAnisotropy = 21;
constexpr ULONG kTssColorOp = 1, kTssColorArg1 = 2, kTssColorArg2 = 3, kTssAlphaOp = 4, kTssAlphaArg1 = 5;
constexpr ULONG kTssAlphaArg2 = 6;
constexpr ULONG kSamplerDirtyFilters = 0x8;
constexpr ULONG kAlphaOpFromTexture = 0x7FFFFFFF;  // the bound texture decides the alpha operation
constexpr ULONG kStageCountMayChange = 0x80000000;
constexpr ULONG kDirtyAStageCount = 0x4000000;

// State 18 by value: (minification, mip filter as the old runtime numbers it). Newer runtimes number
// mip filters one higher.
void vLegacyMinification(D3dContext* ctx, ULONG value) {
  static constexpr ULONG kFilters[7][2] = {{0, 0}, {1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 3}, {2, 3}};
  if (value < 1 || value > 6) return;
  const ULONG mip = ctx->ulInterfaceVersion > 3 ? kFilters[value][1] : kFilters[value][1] - 1;
  vSamplerStateSet(ctx, 0, kSsMinFilter, kFilters[value][0]);
  // The raw word is the newer numbering; the mip rule sees the runtime's own.
  ctx->aulSampler[0][SS_MIP_FILTER_SET] = kFilters[value][1];
  ctx->aulSampler[0][SS_MIP_FILTER] = ulTexMipRule(ctx, 0, mip);
  ctx->ulSamplerDirtyMask |= 1;
  ctx->aulSamplerDirty[0] |= kSamplerDirtyFilters;
}

// State 21: the legacy blend modes as stage-0 operations {colour op, colour arg 1, colour arg 2,
// alpha op, alpha arg 1, alpha arg 2}; ~0 leaves a word as it is.
void vLegacyTextureBlend(D3dContext* ctx, ULONG value) {
  constexpr ULONG k = ~0u;
  static constexpr ULONG kModes[9][6] = {
      {k, k, k, k, k, k}, {2, 2, k, 2, 2, k}, {4, 2, 0, kAlphaOpFromTexture, 2, 0}, {13, 2, 0, 2, 0, k},
      {4, 2, 0, 4, 2, 0}, {k, k, k, k, k, k}, {k, k, k, k, k, k},                    {2, 2, k, 2, 2, k},
      {7, 2, 0, 2, 0, k}};
  if (value >= std::size(kModes) || kModes[value][0] == k) return;
  if (value == 2 && ctx->aulStage[0][TSS_COLOR_OP] == 1) {
    ctx->ulStageDirtyMask |= kStageCountMayChange;
    ctx->ulDirtyA |= kDirtyAStageCount;
  }
  constexpr ULONG kStates[6] = {kTssColorOp, kTssColorArg1, kTssColorArg2, kTssAlphaOp, kTssAlphaArg1, kTssAlphaArg2};
  for (ULONG i = 0; i < 6; ++i) {
    if (kModes[value][i] != k) vTssSet(ctx, 0, kStates[i], kModes[value][i]);
  }
  ctx->aulStageDirty[0] |= 0x3;
}

// State 49: sampler 0's anisotropy, the "AnisoDegree" copy taking over from 2 up.
void vLegacyAnisotropy(D3dContext* ctx, ULONG value) {
  const ULONG degree = ctx->Settings.ulAnisoDegree;
  ULONG level = degree < 2 ? value : degree;
  if (level > ctx->pDevice->D3d.Caps.MaxAnisotropy) level = 1;
  ctx->ulSamplerDirtyMask |= 1;
  ctx->aulSamplerDirty[0] |= kSamplerDirtyFilters;
  vSamplerStateSet(ctx, 0, kSsMaxAnisotropy, level);
}

void vSetLegacyTextureState(D3dContext* ctx, ULONG state, ULONG value) {
  switch (state) {
    case 1:
      vTexSetByHandle(0, value, ctx);
      break;
    case 3:
    case 43:
    case 44:
    case 45:
    case 46: {
      constexpr ULONG kSamplerState[] = {12, 15, 13, 14, 19};
      ctx->ulStageDirtyMask |= 1;
      vSamplerStateSet(ctx, 0, kSamplerState[state == 3 ? 0 : state - 42], value);
      break;
    }
    case 17: vSamplerStateSet(ctx, 0, 16, value == 1 ? 1 : 2); break;
    case 18: vLegacyMinification(ctx, value); break;
    case 21: vLegacyTextureBlend(ctx, value); break;
    case 49: vLegacyAnisotropy(ctx, value); break;
    default: break;
  }
}
}  // namespace

ULONG vSetRenderState(D3dContext* ctx, ULONG state, ULONG value) {
  if (state == 0 || state > kLastState) return value;
  const RsEntry& e = kTable.state[state];
  ctx->ulDirtyA |= e.dirtyA;
  ctx->ulDirtyB |= e.dirtyB;
  switch (state) {
    case 21:
      Word(ctx, state) = value;
      vSetLegacyTextureState(ctx, state, value);
      return value;
    case 1: case 3: case 17: case 18: case 43: case 44: case 45: case 46: case 49:
      vSetLegacyTextureState(ctx, state, value);
      return value;
    case 5:
    case 6: {
      const ULONG bit = state == 5 ? 1 : 2;
      ctx->aulWrap[0] = value ? ctx->aulWrap[0] | bit : ctx->aulWrap[0] & ~bit;
      return value;
    }
    case 26:
      ctx->bRenderState26 = value ? 1 : 0;
      vRefreshDither(ctx);
      return value;
    case 47:
      ctx->ulRenderState47 = std::min<ULONG>(value, 16);
      vOldDepthBias(ctx);
      return value;
    case 62:
      if (!ctx->apTarget[0]) return value;
      if (value == 1) {
        if (auto begin = pfnHwlSlot<PFN_HWL_CONTEXT>(ctx->pDevice, kHwlSlotBeginScene)) begin(ctx);
      } else {
        if (auto end = pfnHwlSlot<PFN_HWL_CONTEXT>(ctx->pDevice, kHwlSlotEndScene)) end(ctx);
        if (ctx->pCmdBuf) vCmdBufSubmitCurrent(ctx->pCmdBuf);
      }
      return value;
    case 154:
      if (ULONG answer = ulRenderStateFourcc(value, ctx)) return answer;
      break;
    default: break;
  }
  if (state >= 128 && state <= 135) {
    ctx->aulWrap[state - 128] = value;
    return value;
  }
  if (state >= 198 && state <= 205) {
    ctx->aulWrap[state - 198 + 8] = value;
    return value;
  }
  if (e.word == kNoWord) return value;

  ULONG stored = e.boolean ? (value ? 1 : 0) : value;
  if (state == 9 && (value < 1 || value > 3)) stored = 2;
  if (state == 24) stored = value & 0xFF;
  if (state == 167 && ctx->ulInterfaceVersion < 4) stored = 0;
  if (state == 174 && ulD3dSetting(ctx->pDevice, SET_UserScissorEnable)) stored = 1;
  Word(ctx, state) = stored;

  switch (state) {
    case 139: {
      ULONG* fog = pBlock(ctx) + kTable.fogFloats;
      for (ULONG i = 0; i < 4; ++i) {
        constexpr ULONG kShift[] = {16, 8, 0, 24};  // red, green, blue, alpha
        fog[i] = ulFloatWord(FLOAT((value >> kShift[i]) & 0xFF) * (1.0f / 255.0f));
      }
      break;
    }
    case 15: vRefreshA2m(ctx); break;
    case 27:
      vRefreshA2m(ctx);
      vRefreshDither(ctx);
      break;
    case 23: vOldDepthBias(ctx); break;
    case 41:
    case 144:
      for (ULONG& stage : ctx->aulStageDirty) stage |= 0x2;
      ctx->ulSamplerDirtyMask |= 0xFFFF;
      break;
    case 162: pBlock(ctx)[kTable.msaaMaskWorking] = value; break;
    default: break;
  }
  return value;
}

ULONG ulGetRenderState(const D3dContext* ctx, ULONG state) {
  if (state == 0 || state > kLastState) return 0;
  if (state == 5 || state == 6) return (ctx->aulWrap[0] >> (state - 5)) & 1;
  if (state == 26) return ctx->bRenderState26;
  if (state == 47) return ctx->ulRenderState47;
  if (state >= 128 && state <= 135) return ctx->aulWrap[state - 128];
  if (state >= 198 && state <= 205) return ctx->aulWrap[state - 198 + 8];
  const BYTE word = kTable.state[state].word;
  return word == kNoWord ? 0 : pBlock(ctx)[word];
}

FLOAT fRenderStateFogColor(const D3dContext* ctx, ULONG component) {
  return component < 4 ? std::bit_cast<FLOAT>(pBlock(ctx)[kTable.fogFloats + component]) : 0.0f;
}
ULONG ulRenderStateA2m(const D3dContext* ctx) { return pBlock(ctx)[kTable.a2m]; }
ULONG ulRenderStateDither(const D3dContext* ctx) { return pBlock(ctx)[kTable.dither]; }
ULONG ulRenderStateMsaaMask(const D3dContext* ctx) { return pBlock(ctx)[kTable.msaaMaskWorking]; }
ULONG ulRenderStateWBothOne(const D3dContext* ctx) { return pBlock(ctx)[kTable.wBothOne]; }

void vRenderStateSetWBothOne(D3dContext* ctx, BOOL bothOne) { pBlock(ctx)[kTable.wBothOne] = bothOne ? 1 : 0; }
void vRenderStateSetMsaaMask(D3dContext* ctx, ULONG mask) { pBlock(ctx)[kTable.msaaMaskWorking] = mask; }

void vFourccBindSelect(D3dContext* ctx, ULONG low) {
  if (!ulD3dSetting(ctx->pDevice, SET_R2VB)) return;
  ctx->ulVertexInputDirty = (low & 1) ? ctx->ulVertexInputDirty | kViBindSelect : ctx->ulVertexInputDirty & ~kViBindSelect;
}

// Moves vertex-texture source n to stream s: the per-source stream bytes lead the context's
// vertex-texture area, the per-stream source bytes follow them.
void vFourccStreamSource(D3dContext* ctx, ULONG low) {
  if (!(ctx->ulVertexInputDirty & kViBindSelect)) return;
  const ULONG s = low & 0xF;
  const ULONG n = (low >> 4) & 0x7;
  BYTE* sourceStream = ctx->abVertexTextureStreams;
  BYTE* streamSource = ctx->abVertexTextureStreams + D3D_VT_SOURCES;
  if (streamSource[s] == n) return;
  if (n < D3D_VT_SOURCES) {
    const ULONG had = sourceStream[n];
    if (had < D3D_STREAMS) {  // a source fed by no stream has no stream to take it from
      streamSource[had] = kSourceNone;
      ctx->Draw.ulVtReevalMask |= 1u << had;
    }
    sourceStream[n] = BYTE(s);
  }
  const ULONG old = streamSource[s];
  if (old < D3D_VT_SOURCES) sourceStream[old] = kStreamNone;
  streamSource[s] = BYTE(n);
  ctx->Draw.ulVtReevalMask |= 1u << s;
}

ULONG ulRenderStateFourcc(ULONG v, D3dContext* ctx) {
  DeviceRecord* device = ctx->pDevice;
  const ULONG appEng = ulD3dSetting(device, SET_AppEng);
  switch (v) {
    case Fourcc('C', 'E', 'N', 'T'):
      ctx->ulFlags |= kCtxFlagCentroid;
      Word(ctx, 154) = ulFloatWord(1.0f);
      return 1;
    case Fourcc('A', '2', 'M', '1'):
      pBlock(ctx)[kTable.a2m] = 1;
      ctx->ulDirtyB |= 0x10;
      return 1;
    case Fourcc('A', '2', 'M', '0'):
      if (!kA2mFollowsAlpha) {
        pBlock(ctx)[kTable.a2m] = 0;
        ctx->ulDirtyB |= 0x10;
      }
      return 1;
    case Fourcc('I', 'N', 'S', 'T'):
      if (ulD3dSetting(device, SET_GISupport)) ctx->ulFlags |= kCtxFlagInstancing;
      return 1;
    default: break;
  }
  switch (v >> 16) {
    case 0x70FF: vFourccBindSelect(ctx, v & 0xFF); return 1;
    case 0x71FF: vFourccStreamSource(ctx, v & 0xFF); return 1;
    case 0x574C:
      if (!(appEng & 1)) break;
      ctx->aul574C[0] = v & 0xFF;
      ctx->aul574C[1] = (v >> 8) & 0x3;
      ctx->ulDirtyB |= 0x4000;
      return 1;
    case 0x5046:
      if (!(appEng & 2)) break;
      ulSpecialState(ctx, 3, v & 0x1FF);
      return 1;
    case 0x5554:
      if (!(appEng & 4)) break;
      if ((v & 0xFF) < 16) {
        const ULONG bit = 1u << (v & 0xFF);
        ctx->ulSwitch5554Mask = (v & 0x100) ? ctx->ulSwitch5554Mask | bit : ctx->ulSwitch5554Mask & ~bit;
      }
      ctx->ulDirtyB |= 0x40000000;
      return 1;
    default: break;
  }
  // A command word: bit 31 clear, bits 23-30 set, bit 22 clear; group, command and argument below.
  if ((v & 0xFFC00000) != 0x7F800000) return 0;
  const ULONG g = (v >> 20) & 3;
  const ULONG c = (v >> 12) & 0xFF;
  const ULONG a = v & 0xFFF;
  if (g == 0 || c == 0 || (g < 3 && c > 5) || (g == 3 && c > 1)) return 0;
  if (g == 1) {
    switch (c) {
      case 1:
        if (device && device->pSettings) device->pSettings->aulWord[SET_TemporalAAMultiplier] = (a & 1) ? 2 : 1;
        return 1;
      case 2:
      case 5: return ulSpecialState(ctx, 1, v & 0xFFFFF);
      case 3:
        if (device && device->pSettings && device->pSettings->aulWord[SET_SorrelAI] != (a & 3)) {
          device->pSettings->aulWord[SET_SorrelAI] = a & 3;
          vSettingsDeriveTexOpt(device->pSettings->aulWord);
          for (ULONG& w : ctx->aulSamplerDirty) w |= kSamplerDirtyFilters;
        }
        return 1;
      case 4:
        vTexLodPreset(3 - (a & 3), ctx);
        return 1;
      default: return 1;
    }
  }
  if (g == 2) {
    switch (c) {
      case 1: ctx->bResolveNeeded = a & 1; return 1;
      case 2:
        if (a & 1) ctx->Settings.ulMas = 1;
        return 1;
      case 3:
      case 4: return ulSpecialState(ctx, 2, v & 0xFFFFF);
      case 5: vRenderStateDepthCopy(ctx); return 1;
      default: return 1;
    }
  }
  return 1;
}

// The LOD preset moves every pixel sampler's LOD bias by the change of its offset and sets the level
// discard that goes with it. The settings' per-sampler offsets move too, so that a bias set later
// keeps the preset, and the maximum mip levels follow the new discard.
void vTexLodPreset(ULONG preset, D3dContext* ctx) {
  DeviceRecord* device = ctx->pDevice;
  if (!device || !device->pSettings) return;
  ULONG* words = device->pSettings->aulWord;
  if (words[SET_TextureLOD] == preset) return;
  auto offset = [](ULONG p) {
    static constexpr FLOAT kOffsets[4] = {0.0f, 0.2f, 0.4f, 0.6f};
    return p < 4 ? kOffsets[p] : 0.0f;
  };
  static constexpr ULONG kDiscard[4] = {0, 0, 4, 7};
  const FLOAT delta = offset(preset) - offset(words[SET_TextureLOD]);
  words[SET_TextureLOD] = preset;
  words[SET_TexLevelDiscard] = preset < 4 ? kDiscard[preset] : 0;
  for (ULONG n = 0; n < 16; ++n) {
    ULONG* sampler = ctx->aulSampler[n];
    sampler[SS_LOD_BIAS] = ulFloatWord(std::bit_cast<FLOAT>(sampler[SS_LOD_BIAS]) + delta);
    ULONG& offset = words[SET_LODAdj00 + n];
    offset = ulFloatWord(std::bit_cast<FLOAT>(offset) + delta);
    sampler[SS_MAX_MIP_LEVEL] = ulMaxMipLevel(n, ctx, pBound(ctx, n));
    ctx->aulSamplerDirty[n] |= kSamplerDirtyFilters;
  }
  ctx->ulSamplerDirtyMask |= 0xFFFF;
}

// Whether a stage's operation reads its texture (an argument reads it when its low 4 bits are 2).
BOOL bTssUsesTexture(ULONG arg0, ULONG op, ULONG arg1, ULONG arg2) {
  auto reads = [](ULONG arg) { return (arg & 0xF) == 2; };
  if (op == 2 || op == 17) return reads(arg1);
  if (op == 3) return reads(arg2);
  return reads(arg1) || reads(arg2) || op == 13 || op == 15 || op == 22 || op == 23 ||
         (reads(arg0) && (op == 25 || op == 26));
}

// With a pixel shader the shader's samplers count (after the layer has read the shader's resources).
// The fixed-function stages end at the first disabled one, or at the first that reads a texture it
// has not got; the test passes colour argument 1 for argument 2 as well, as the layers count stages.
void vTssCountStages(D3dContext* ctx) {
  if (const auto* ps = static_cast<const PsObject*>(ctx->pCurrentPixelShader)) {
    vHwlReleaseShaderResources(ctx, ctx->pCurrentPixelShader);
    ctx->ulActiveStages = static_cast<ULONG>(std::bit_width(ps->ulSamplerMask));
    return;
  }
  ULONG i = 0;
  for (; i < D3D_STAGES; ++i) {
    const ULONG* stage = ctx->aulStage[i];
    const bool noTexture = ctx->aulSampler[i][SS_TEXTURE] == 0;
    if (stage[TSS_COLOR_OP] == 1) break;
    if (noTexture && bTssUsesTexture(stage[TSS_COLOR_ARG0], stage[TSS_COLOR_OP], stage[TSS_COLOR_ARG1], stage[TSS_COLOR_ARG1])) {
      break;
    }
  }
  ctx->ulActiveStages = i;
}

namespace {
constexpr HRESULT kWrongTextureFormat = static_cast<HRESULT>(0x88760818);
constexpr HRESULT kUnsupportedColorArg = static_cast<HRESULT>(0x8876081A);
constexpr ULONG kSurfFlagUnusable = 0x800;  // refused as a context's target and as a stage's texture
constexpr ULONG kPixelFormatBumpDuDv = 0x80000;

// What the bound textures allow of the stages: a surface flagged unusable, and fixed-function
// stages that read a bump-map texture other than through the bump-map operations.
HRESULT dValidateStageTextures(D3dContext* ctx, HRESULT hr) {
  auto* node = static_cast<SurfHandleNode*>(ctx->pSurfNode);
  for (ULONG i = 0; i < D3D_STAGES; ++i) {
    const SurfRecord* r = pHandleToTextureLevel(ctx->aulSampler[i][SS_HANDLE], node, 0);
    if (!r) continue;
    if (r->ulSurfFlags & kSurfFlagUnusable) {
      hr = kWrongTextureFormat;
      continue;
    }
    const ULONG* st = ctx->aulStage[i];
    const ULONG op = st[TSS_COLOR_OP];
    if (ctx->pCurrentPixelShader || op == 1 || op == 22 || op == 23) continue;
    if (!(r->PixelFormat.dwFlags & kPixelFormatBumpDuDv)) continue;
    if (bTssUsesTexture(st[TSS_COLOR_ARG0], op, st[TSS_COLOR_ARG1], st[TSS_COLOR_ARG2]) ||
        bTssUsesTexture(st[TSS_ALPHA_ARG0], st[TSS_ALPHA_OP], st[TSS_ALPHA_ARG1], st[TSS_ALPHA_ARG2])) {
      hr = kUnsupportedColorArg;
    }
  }
  return hr;
}
}  // namespace

// The passes come from the hardware layer's stage validation; the bound textures may refuse it.
extern "C" DWORD APIENTRY dValidateTextureStageState(PVOID data) {
  auto* v = static_cast<D3dValidateTssData*>(data);
  if (!v) return 1;
  auto* ctx = reinterpret_cast<D3dContext*>(v->dwhContext);
  if (!ctx || ctx->pAllocation != ctx) {
    v->ddrval = E_INVALIDARG;
    return 1;
  }
  DxCallbackState entry = vDxCallbackEnter(pDxDeviceLock(), DX_KIND_DRAW);
  ULONG passes = 1;
  auto validate = pfnHwlSlot<PFN_HWL_VALIDATE_TSS>(ctx->pDevice, HWL_SLOT_VALIDATE_TSS);
  const HRESULT hr = validate ? validate(ctx, &passes) : S_OK;
  v->ddrval = dValidateStageTextures(ctx, hr);
  v->dwNumPasses = passes;
  vDxCallbackLeave(entry);
  return 1;
}
