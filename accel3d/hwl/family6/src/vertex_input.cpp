// Family-6 vertex streams, instancing, pixel booleans, fog and the screen-space override.
#include "hwl6/vertex_input.h"

#include <algorithm>
#include <cstring>

#include "core/alloc.h"
#include "core/device_core.h"
#include "core/packet_writers.h"
#include "d3d/d3d_buffer.h"
#include "d3d/d3d_shaders.h"
#include "hwl/packets.h"
#include "hwl/vertex_common.h"
#include "hwl6/fetch_program.h"
#include "hwl6/hwl6.h"
#include "hwl6/settings.h"
#include "hwl6/surface_notify.h"
#include "hwl6/textures.h"
#include "hwl6/writers.h"

ULONG ulGetRenderState(const D3dContext* context, ULONG state);
BOOL bMgpuTexNeedsUpdate(DeviceRecord* device, const SurfRecord* texture);
void vMgpuTexClearStale(DeviceRecord* device, SurfRecord* texture);

namespace {

constexpr ULONG RS_FOGENABLE = 28, RS_FOGCOLOR = 34, RS_FOGTABLEMODE = 35, RS_FOGSTART = 36, RS_FOGEND = 37,
                RS_FOGDENSITY = 38, RS_SRGBWRITEENABLE = 194;
constexpr ULONG kRegColorControl = 514, kRegViewportControl = 518;
constexpr ULONG FOG_LINEAR = 3;
constexpr ULONG kLog2E = 0x3FB8AA3B;
constexpr ULONG kPs30 = 0xFFFF0300;
constexpr ULONG kBufNeedsFetchSync = 1u << 22;
constexpr ULONG kVsShaderClass = 1u << 30;
constexpr ULONG kCompilerScreenSpace = 1u << 1;

ULONG ulRs(const D3dContext* c, ULONG s) { return ulGetRenderState(c, s); }
FLOAT fRs(const D3dContext* c, ULONG s) {
  const ULONG bits = ulRs(c, s);
  FLOAT f;
  std::memcpy(&f, &bits, 4);
  return f;
}
ULONG ulBits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
ULONG ulTail(const D3dContext* c, ULONG Hwl6Settings::*field) {
  const Hwl6Settings* t = pHwl6Settings(c->pDevice);
  return t ? t->*field : 0;
}
bool bLate(const D3dContext* c) { return bHwl6LateChip(ulChipCode(c->pDevice), ulChipRevision(c->pDevice)); }
// Fog computed in the pixel program: enabled, with a program below pixel shader 3.0 bound.
bool bProgramFog(const D3dContext* c, const Hwl6ContextState* s) {
  return ulRs(c, RS_FOGENABLE) && s->pBoundPixelProgram && s->pBoundPixelProgram->Info.ulVersion < kPs30;
}
void vWriteFogControlAndInput(D3dContext* c, Hwl6ContextState* s) {
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_FOG_CONTROL, s->aulCtxReg[HWL6_REG_FOG_CONTROL]);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_FOG_INPUT, s->aulCtxReg[HWL6_REG_FOG_INPUT]);
}
FLOAT* FogBlock(Hwl6ContextState* s) { return reinterpret_cast<FLOAT*>(s->aulFogConsts); }

}  // namespace

void vHwl6EmitStreams(D3dContext* c, Hwl6ContextState* s) {
  ULONG n = c->ulStreamsUsed;
  for (ULONG i = 0; i < 16 && n > 0; ++i) {
    const D3dStreamRecord& r = c->aStreams[i];
    if (!(r.ulFlags & STREAM_FLAG_USED)) continue;
    --n;
    BufRecord* b = r.pBuffer;
    if (!b) continue;
    ULONG* w = s->aulStreamFetch[i];
    const ULONGLONG a = ullHwlStreamAddress(r, &w[1]);
    w[0] = static_cast<ULONG>(a);
    w[2] = (w[2] & ~0xFFu) | static_cast<ULONG>(a >> 32 & 0xFF);
    w[2] = (w[2] & 0xFFF000FFu) | ((r.ulStride << 10) & 0x7FF00);
    w[3] = 1;
    w[6] = 0xC0000000;
    const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b->Alloc.hKmm));
    vHwl6EmitFetchResource(c->pCmdBuf, handle, w, i);
    bool sync = false;
    if (b->ulFlags & kBufNeedsFetchSync) {
      b->ulFlags &= ~kBufNeedsFetchSync;
      sync = true;
    }
    if ((r.ulFlags & STREAM_FLAG_VERTEX_TEXTURE) && r.pVertexTexture && bMgpuTexNeedsUpdate(c->pDevice, r.pVertexTexture)) {
      vMgpuTexClearStale(c->pDevice, r.pVertexTexture);
      sync = true;
    }
    // The whole buffer from its base: the GPU may have written any of it.
    if (sync) vHwl6SyncMemoryRange(c->pDevice, b->ulGpuBase, b->ulGpuHigh, b->ulSize, handle);
  }
}

BOOL bHwl6StreamFetchImage(D3dContext* c, ULONG stream, ULONG* descriptor, ULONG* hAlloc) {
  const Hwl6ContextState* s = c ? pHwl6Block(c) : nullptr;
  if (!s || stream >= D3D_STREAMS) return FALSE;
  const D3dStreamRecord& r = c->aStreams[stream];
  if (!(r.ulFlags & STREAM_FLAG_USED) || !r.pBuffer) return FALSE;
  for (ULONG k = 0; k < 7; ++k) descriptor[k] = s->aulStreamFetch[stream][k];
  *hAlloc = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(r.pBuffer->Alloc.hKmm));
  return TRUE;
}

void vHwl6ValidateInstancing(D3dContext* c, Hwl6ContextState* s) {
  VsDeclObject* decl = c->Vs.pCurrentDecl;
  if (!decl) return;
  Hwl6DeclHw* hw = pHwl6Decl(decl);
  const Hwl6Program* vp = s->pBoundVertexProgram;
  const bool shaderClass = vp ? (vp->Info.ulFlags & kVsShaderClass) != 0 : c->ulVsHandle != 0;
  if (c->ulInstanceCount && shaderClass) {
    s->ulInstanceCount = c->ulInstanceCount;
    hw->ulInstancing = 1;
    if (bHwl6UpdateInstancingModes(c, decl)) dHwl6BuildFetchProgram(c, decl, FETCH6_INSTANCED);
  } else {
    s->ulInstanceCount = 1;
    hw->ulInstancing = 0;
  }
}

void vHwl6EmitPixelBoolConsts(D3dContext* c, Hwl6ContextState* s) {
  const ULONG ranges = c->ulPixelBoolRangeCount < 16 ? c->ulPixelBoolRangeCount : 16;
  if (!ranges) return;
  ULONG& word = s->aulBoolConst[0];
  for (ULONG k = 0; k < ranges; ++k) {
    const ULONG first = c->ausPixelBoolRange[k][0], count = c->ausPixelBoolRange[k][1];
    // The front end keeps sixteen constants.
    for (ULONG j = first; j < first + count && j < 16; ++j) {
      if (c->aulPixelBool[j]) word |= 1u << (j % 32);
      else word &= ~(1u << (j % 32));
    }
  }
  c->ulPixelBoolRangeCount = 0;
  bHwlEmitReg(c->pCmdBuf, PKT3_SET_BOOL_CONST, 0, word, TRUE);
}

void vHwl6EmitFogFunction(D3dContext* c, Hwl6ContextState* s) {
  static constexpr ULONG kMode[4] = {0, 1, 2, 3};
  const ULONG table = ulRs(c, RS_FOGTABLEMODE);
  const ULONG mode = table < 4 ? kMode[table] : 0;
  ULONG* r = s->aulCtxReg;
  r[HWL6_REG_FOG_CONTROL] = (r[HWL6_REG_FOG_CONTROL] & ~6u) | mode << 1;
  if (mode == 0) {
    vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_FOG_CONTROL, r[HWL6_REG_FOG_CONTROL]);
    return;
  }
  FLOAT* block = FogBlock(s);
  const FLOAT density = fRs(c, RS_FOGDENSITY);
  FLOAT scale, bias = 0.0f;
  if (mode == FOG_LINEAR) {
    const FLOAT end = fRs(c, RS_FOGEND);
    const FLOAT recip = eHwlFogLinearRecip(fRs(c, RS_FOGSTART), end);
    scale = -recip;
    bias = -end * scale;
    block[0] = end;
    block[1] = recip;
  } else {
    scale = mode == 1 ? density / 11.09035f : density / 3.330218f;
  }
  block[2] = density;
  std::memcpy(&block[3], &kLog2E, 4);
  r[HWL6_REG_FOG_SCALE] = ulBits(scale);
  r[HWL6_REG_FOG_BIAS] = ulBits(bias);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_FOG_SCALE, r[HWL6_REG_FOG_SCALE]);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_FOG_BIAS, r[HWL6_REG_FOG_BIAS]);
  vHwlEmitCtxReg(c->pCmdBuf, HWL6_REG_FOG_CONTROL, r[HWL6_REG_FOG_CONTROL]);
}

void vHwl6EmitFogControl(D3dContext* c, Hwl6ContextState* s) {
  const bool fog = bProgramFog(c, s);
  ULONG* r = s->aulCtxReg;
  ULONG blend = bLate(c) ? 0 : (fog ? 1 : 0);
  const Hwl6Program* p = s->pBoundPixelProgram;
  if (p && (p->Info.ulFogKind == 2 || p->Info.ulFogKind == 3)) blend = 0;
  r[kRegColorControl] = (r[kRegColorControl] & ~1u) | blend;
  r[HWL6_REG_FOG_CONTROL] = (r[HWL6_REG_FOG_CONTROL] & ~1u) | (fog ? 1 : 0);
  const bool zImport = fog && c->bUnitDepthRange && !ulTail(c, &Hwl6Settings::ulForceNoZImport);
  r[HWL6_REG_FOG_INPUT] = (r[HWL6_REG_FOG_INPUT] & ~1u) | (zImport ? 1 : 0);
  if (fog) vHwl6EmitFogFunction(c, s);
  s->ulGroupDirty |= 0x8;
  vWriteFogControlAndInput(c, s);
}

void vHwl6FillFogColor(D3dContext* c, Hwl6ContextState* s) {
  const ULONG argb = ulRs(c, RS_FOGCOLOR);
  FLOAT raw[4];
  vHwlFogColor(argb, FALSE, raw);
  FLOAT* block = FogBlock(s);
  vHwlFogColor(argb, s->bFogLinearize && ulRs(c, RS_SRGBWRITEENABLE), &block[4]);
  ULONG* copy = &s->aulCtxReg[HWL6_REG_FOG_COLOR];
  for (ULONG k = 0; k < 3; ++k) copy[k] = ulBits(raw[k]);
  const ULONG chip = ulChipCode(c->pDevice);
  if ((chip >= 70 && chip <= 72) || chip == 75)
    bHwlEmitRegs(c->pCmdBuf, PKT3_SET_CONTEXT_REG, HWL6_REG_FOG_COLOR, copy, 3, TRUE);
}

void vHwl6EmitFog(D3dContext* c, Hwl6ContextState* s) {
  vHwl6EmitFogControl(c, s);
  vHwl6FillFogColor(c, s);
}

void vHwl6EmitDepthRangeFog(D3dContext* c, Hwl6ContextState* s) {
  ULONG* r = s->aulCtxReg;
  if (c->bUnitDepthRange) {
    r[HWL6_REG_FOG_CONTROL] &= ~8u;
    const bool zImport = bProgramFog(c, s) && !ulTail(c, &Hwl6Settings::ulForceNoZImport);
    r[HWL6_REG_FOG_INPUT] = (r[HWL6_REG_FOG_INPUT] & ~1u) | (zImport ? 1 : 0);
  } else {
    r[HWL6_REG_FOG_CONTROL] |= 8u;
    r[HWL6_REG_FOG_INPUT] &= ~1u;
  }
  vWriteFogControlAndInput(c, s);
}

// ---- the screen-space override ----

void vHwl6EmitScreenSpaceOverride(D3dContext* c, Hwl6ContextState* s) {
  if (!(ulTail(c, &Hwl6Settings::ulShaderCompilerEnable) & kCompilerScreenSpace)) return;
  DeviceRecord* d = c->pDevice;
  Hwl6Private* p = pHwl6Private(d);
  if (!p) return;
  AllocRecord& block = p->ScreenSpaceBlock;
  if (!block.pvDriver) {
    // Made once per device under the device lock; disable frees it with the device.
    static const FLOAT kVectors[24] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 100, 0, 1, 0, 1, 0, 1, 100, 0, 0, 1, 1, 0, 1, 1};
    static_assert(sizeof(kVectors) == HWL6_SCREEN_SPACE_BYTES);
    const ULONG kinds[] = {1, PLACEMENT_LOCAL};
    vAllocCreateAligned(kinds, d, 4096, HWL6_SCREEN_SPACE_BYTES, &block);
    if (!block.pvDriver || block.ulSize < HWL6_SCREEN_SPACE_BYTES) {
      if (block.pvDriver) bAllocFree(&block, d, nullptr);
      std::memset(&block, 0, sizeof(block));
      return;
    }
    std::memcpy(block.pvDriver, kVectors, sizeof(kVectors));
    ULONG* w = p->aulScreenSpaceResource;
    const ULONGLONG a = block.ullGpuAddr;
    w[0] = static_cast<ULONG>(a);
    w[1] = HWL6_SCREEN_SPACE_BYTES - 1;
    w[2] = (static_cast<ULONG>(a >> 32 & 0xFF) & 0xFE3820FF) | 0x2302000;
    w[3] = 1;
    w[4] = w[5] = 0;
    w[6] = 0xC0000000;
  }
  vHwl6EmitResource(0, c->pCmdBuf, 0, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(block.hMem)),
                    p->aulScreenSpaceResource);
  s->aulCtxReg[kRegViewportControl] = 0x300;
  vHwlEmitCtxReg(c->pCmdBuf, kRegViewportControl, 0x300);
}

void vHwl6FreeScreenSpaceBlock(DeviceRecord* d) {
  Hwl6Private* p = pHwl6Private(d);
  if (!p || !p->ScreenSpaceBlock.pvDriver) return;
  bAllocFree(&p->ScreenSpaceBlock, d, nullptr);
  std::memset(&p->ScreenSpaceBlock, 0, sizeof(p->ScreenSpaceBlock));
}

// ---- shader-resource balancing ----

namespace {
enum Balance : ULONG { BAL_PIXEL, BAL_PIXEL_LIMIT, BAL_SPARE2, BAL_VERTEX, BAL_VERTEX_LIMIT, BAL_SPARE5, BAL_TEMPS, BAL_TOTAL };
ULONG ulRegisters(const Hwl6Program* p) { return p ? p->Info.aulResources[0] & 0xFF : 0; }
ULONG ulRoundUp4(ULONG v) { return (v + 3) & ~3u; }

void vWriteSplit(D3dContext* c, Hwl6ContextState* s, ULONG p, ULONG v, ULONG t) {
  s->aulBalance[BAL_PIXEL] = p;
  s->aulBalance[BAL_VERTEX] = v;
  s->aulConfig2300[1] = (v & 0xFF) << 16 | (p & 0xFF) | t << 28;
  s->aulConfig2300[2] = 0;
  vHwl6WaitIdle(c->pCmdBuf);
  vHwl6EmitConfigRegs769_770(c->pCmdBuf, s->aulConfig2300[1], 0);
}
}  // namespace

void vHwl6BalanceShaderResources(D3dContext* c, Hwl6ContextState* s) {
  const ULONG mode = s->ulShaderResourceMode;
  if (mode == 0) return;
  ULONG vs = s->pBoundVertexProgram ? ulRegisters(s->pBoundVertexProgram) : 32;
  ULONG ps = ulRegisters(s->pBoundPixelProgram);
  if (mode == 1) {
    const ULONG t = ulTail(c, &Hwl6Settings::ulSQGPRS) >> 28 & 0xF;
    // The chip's register total (chip word c4), shared by both program kinds.
    const Hwl6Settings* settings = pHwl6Settings(c->pDevice);
    const ULONG total = settings ? settings->aulChipWord[3] : 0;
    if (total <= 2 * t) return;
    const ULONG a = total - 2 * t;
    const ULONG k = !s->pBoundPixelProgram || ps <= 2 ? 2 : ps <= 4 ? 4 : ps <= 8 ? 8 : ps <= 12 ? 12 : 16;
    ULONG v = std::max(ulRoundUp4(a / k), ulRoundUp4(vs));
    if (v > a) v = a;
    const ULONG p = a - v;
    const ULONG img = s->aulConfig2300[1];
    if (v == (img >> 16 & 0xFF) && p == (img & 0xFF) && t == img >> 28) return;
    vWriteSplit(c, s, p, v, t);
    return;
  }
  const ULONG* b = s->aulBalance;
  const ULONG total = b[BAL_TOTAL], lv = b[BAL_VERTEX_LIMIT], lp = b[BAL_PIXEL_LIMIT];
  vs = std::max<ULONG>(vs, 1);
  ps = std::max<ULONG>(ps, 1);
  if (total <= vs) return;
  const long double x = ps < vs ? 1.25L * ps / vs : 1.0L - 0.2L * vs / ps;
  const ULONG o = static_cast<ULONG>(static_cast<long double>(total) * x) / ps;
  ULONG p = std::min(total - vs, std::max<ULONG>(o, 1) * ps);
  ULONG v = total - p;
  if (v > lv * vs) v = lv * vs, p = total - v;
  if (v / vs < 2 && o > 4 && 2 * (ps + vs) < total) p = ((total - 2 * vs) / ps) * ps, v = total - p;
  if (p == b[BAL_PIXEL] && v == b[BAL_VERTEX]) return;
  // Hysteresis on the thread counts: a small gain is not worth a pipeline drain.
  const ULONG pNew = std::min(p / ps, lp), vNew = std::min(v / vs, lv);
  const ULONG pOld = std::min(b[BAL_PIXEL] / ps, lp), vOld = std::min(b[BAL_VERTEX] / vs, lv);
  const bool pixelGain = pNew > pOld && (pOld <= 4 || static_cast<double>(pNew) / pOld > 0.2 * (pOld - 4.0));
  const bool vertexGain = vNew > vOld && (vOld <= 2 || static_cast<double>(vNew) / vOld > 0.6 * (vOld - 2.0));
  if (!pixelGain && !vertexGain) return;
  vWriteSplit(c, s, p, v, b[BAL_TEMPS]);
}

// ---- texture-coordinate wrapping ----

void vHwl6ApplyWrapToInterp(D3dContext* c, Hwl6ContextState* s) {
  Hwl6Program* p = s->pBoundPixelProgram;
  if (!p) return;
  // The control words carry each input's usage and index, by the shader version's rule.
  vHwlApplyWrapToInputs(p->Info.aulInputControl, HWL6_PS_INPUT_CONTROLS, c->aulWrap, s->ulWrapMask);
  s->ulGroupDirty |= 0x2;
}

// ---- application 88 ----

namespace {
constexpr ULONG kPsFlagMipChain = 0x20;
constexpr ULONG kValidationSampler15 = 1u << 14;
// Sampler words 2-11 of the substitution: wrap legacy, clamp U and V, wrap W, linear filters,
// point mip, no bias or level limit, anisotropy 4.
constexpr ULONG kSampler15Words[10] = {1, 3, 3, 1, 2, 2, 1, 0, 0, 4};
}  // namespace

void vHwl6App88ShaderFix(D3dContext* c, Hwl6ContextState* s) {
  const auto* ps = static_cast<const PsObject*>(c->pCurrentPixelShader);
  ULONG* sampler = c->aulSampler[15];
  if (ps && (ps->ulFlags & kPsFlagMipChain)) {
    bHwl6BuildStage0MipChain(c, s);
    if (!s->pStage0MipChain) return;
    sampler[SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(s->pStage0MipChain->apSurf[3]));
    std::memcpy(&sampler[2], kSampler15Words, sizeof(kSampler15Words));
    for (ULONG k = 12; k <= 15; ++k) sampler[k] = 0;
    s->ulValidation |= kValidationSampler15;
  } else if (s->ulValidation & kValidationSampler15) {
    s->ulValidation &= ~kValidationSampler15;
    sampler[SS_TEXTURE] = 0;
  } else {
    return;
  }
  c->aulSamplerDirty[15] |= 1;
  c->ulSamplerDirtyMask |= 0x8000;
  c->ulStageDirtyMask |= 1u << 31;
}
