// The central draw routine: every primitive of a DrawPrimitives2 call ends in `dDrawDispatch`, which
// checks the draw, sets up the streams, runs the state check and calls the context's per-primitive
// draw table once per pass, then marks what the draw used with the command buffer's fence. The typed
// draw commands reach it through entries that turn a primitive type and count into a kind and a
// vertex (or index) count.
#include <algorithm>

#include "core/cmdbuf.h"
#include "core/surf_create.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_msaa.h"
#include "d3d/d3d_shaders.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "dp2_private.h"
#include "swvertex/swv_glue.h"
#include "mgpu/rules.h"
#include "mgpu/stats.h"

namespace {

constexpr ULONG kTypeLineList = 2, kTypeLineStrip = 3;
constexpr ULONG kKindNone = D3D_PRIMITIVE_NONE;
constexpr ULONG kKindLineStripIndexed = 9;
constexpr HRESULT kSwvFailed = MakeDdHresult(0x827);

// Vertex count of a draw = base + (primitives - 1) x per primitive, by kind.
constexpr ULONG kCountBase[D3D_DRAW_ENTRIES + 1] = {3, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 1, 0};
constexpr ULONG kCountPer[D3D_DRAW_ENTRIES + 1] = {3, 3, 3, 1, 1, 1, 1, 2, 2, 1, 1, 1, 0};

// Kinds whose vertices come through indices.
constexpr bool bKindIndexed(ULONG kind) { return kind <= kKindLineStripIndexed && (0x2ABu >> kind & 1); }

// The runtime's primitive type of each kind, which the multi-GPU draw hint tests.
constexpr ULONG kTypeOfKind[D3D_DRAW_ENTRIES] = {4, 4, 4, 5, 5, 6, 6, 2, 2, 3, 3, 1};
constexpr ULONG kAfrActive = 1;
constexpr ULONG kPixelStages = 8;
constexpr ULONG kDisplacementBlock = ulSamplerBlock(D3D_SAMPLER_DISPLACEMENT);  // the vertex samplers follow

constexpr ULONG kDirtyAKind = 0x200000;
constexpr ULONG kDirtyBKind = 0x800000;
constexpr ULONG kDirtyBMarkSurfaces = 0x3000000;
constexpr ULONG kDirtyBMsaaMask = 0x20000000;
constexpr ULONG kStageTextureDirty = 0x80000000;
constexpr ULONG kRsMultisampleMask = 162;
constexpr ULONG kDirtyAIndexRange = 0x8000000;

ULONG ulCmdBufFence(const D3dContext* ctx) { return ctx->pCmdBuf ? ctx->pCmdBuf->ulFence : 0; }

// The index-buffer checks of the indexed draws: a draw with no index data, or whose index bytes pass
// the end of the buffer or of 32 bits, is dropped.
bool bIndexRangeFits(const D3dContext* ctx, ULONG count, ULONGLONG startByte) {
  if (!(ctx->ulVertexInputDirty & VI_DIRTY_INDEX_BOUND) || !ctx->Index.pBuffer) return false;
  const ULONGLONG end = ULONGLONG{count} * ctx->Index.ulStride + startByte;
  if (end > 0xFFFFFFFFull) return false;
  return (ctx->ulVertexInputDirty & VI_DIRTY_INLINE_INDICES) || end <= ctx->Index.pBuffer->ulSize;
}

// GPUs that the last draw did not run on hold none of the state emitted since: emit all of it again.
void vDrawMgpuMaskCheck(D3dContext* ctx) {
  DeviceRecord* device = ctx->pDevice;
  if (!device->D3d.ulMgpuDrawMaskCheck) return;
  const ULONG mask = ulMgpuMask(device, 8);
  if (mask & ~device->D3d.ulMgpuLastDrawMask) vDrawMarkAllDirty(ctx);
  device->D3d.ulMgpuLastDrawMask = mask;
}

// The first stage with a bound texture, which the per-application draw hint reads.
void vDrawNoteFirstTexture(D3dContext* ctx) {
  ctx->pMgpuFirstTexture = nullptr;
  ctx->ulMgpuFirstTextureStage = 0;
  for (ULONG n = 0; n < kPixelStages; ++n) {
    const ULONG texture = ctx->aulSampler[n][SS_TEXTURE];
    if (!texture) continue;
    ctx->pMgpuFirstTexture = reinterpret_cast<SurfRecord*>(static_cast<ULONG_PTR>(texture));
    ctx->ulMgpuFirstTextureStage = n;
    return;
  }
}

// What the GPUs about to draw must hold: under alternate frames the bound textures and the targets'
// bookkeeping, in the split modes the targets, and the streams' buffers when they go over lazily.
void vDrawMgpuPreDraw(D3dContext* ctx, ULONG kind, bool textureChange) {
  DeviceRecord* device = ctx->pDevice;
  if (device->ulAfrMode == kAfrActive) {
    vDrawNoteFirstTexture(ctx);
    vMgpuSyncDrawTextures(ctx);
    vMgpuAppDetectHint(ctx, bKindIndexed(kind), kTypeOfKind[kind]);
    vMgpuTrackDrawTargets(ctx);
  }
  if (device->ulMgpuMode >= 2 && device->ulMgpuMode <= 4) vMgpuSyncDrawTargets(ctx);
  if (textureChange) vTexFlushForDraw(ctx);
  if (bMgpuModeOn(device) && device->Mgpu.ulDeferredBufferP2P) vMgpuSyncDrawBuffers(ctx);
}

// The super-sample passes draw each pass with its share of the samples.
HRESULT dDrawPasses(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count) {
  const ULONG passes = ctx->Draw.ulPasses ? ctx->Draw.ulPasses : 1;
  HRESULT hr = S_OK;
  for (ULONG i = 0; i < passes; ++i) {
    hr = ctx->pDrawTable[kind](ctx, kind, primitives, count);
    if (!(ctx->ulFlags & CTX_FLAG_SUPER_SAMPLE)) continue;
    const bool last = i + 1 == passes;
    if (!last) {
      const ULONG shift = ctx->ulSampleCount / passes;
      vRenderStateSetMsaaMask(ctx, shift < 32 ? ulRenderStateMsaaMask(ctx) << shift : 0);
      if (dSwvCaptureDraw(ctx, kind, primitives, count) != S_OK) break;
    } else {
      vRenderStateSetMsaaMask(ctx, ulGetRenderState(ctx, kRsMultisampleMask));
    }
    ctx->ulDirtyB |= kDirtyBMsaaMask;
    // A failing state check is the draw's answer and later passes are not drawn.
    if (HRESULT check = dCtxValidateState(ctx, 0); check != S_OK) {
      if (!last) vSwvRestoreContextState(ctx, static_cast<SwvPipeline*>(ctx->pSwvPipeline));
      return check;
    }
    if (!last && dSwvSetupDraw(ctx) != S_OK) break;
  }
  return hr;
}

// The layers program their index-range registers from these two words, not from the range the
// commands set: they take the range as it stands once the streams and any internal copy are set up.
void vDrawPublishRange(D3dContext* ctx) {
  if (ctx->ulMinVertexIndex == ctx->ulRangeLow && ctx->ulMaxVertexIndex == ctx->ulRangeCount) return;
  ctx->ulMinVertexIndex = ctx->ulRangeLow;
  ctx->ulMaxVertexIndex = ctx->ulRangeCount;
  ctx->ulDirtyA |= kDirtyAIndexRange;
}

void vDrawMarkAfter(D3dContext* ctx, bool textureChange, ULONG dirtyBBefore) {
  const ULONG fence = ulCmdBufFence(ctx);
  if (textureChange || (dirtyBBefore & kDirtyBMarkSurfaces) || ctx->ulLastDrawFence != fence) {
    vDrawMarkSurfacesUsed(ctx);
  }
  vStreamsMarkUsed(ctx);
  ctx->Draw.ulDeclFence = fence;
  // Deleting a program or declaration waits for the last draw that used it.
  if (fence) {
    if (auto* program = static_cast<VsObject*>(ctx->Vs.pCurrentProgram)) {
      program->ulFence = fence;
      program->ulFlags |= VS_FLAG_BUSY;
    }
    if (VsDeclObject* declaration = ctx->Vs.pCurrentDecl) {
      declaration->ulFence = fence;
      declaration->ulFlags |= VS_FLAG_BUSY;
    }
  }
  vDrawMarkPixelProgram(ctx);
  DeviceRecord* device = ctx->pDevice;
  if (auto note = pfnHwlSlot<PFN_HWL_CONTEXT>(device, HWL_SLOT_NOTE_SCRATCH_USE)) note(ctx);
  if (ulD3dSetting(device, SET_SubmitOnDraw) == 1 && ctx->pCmdBuf) vCmdBufSubmitCurrent(ctx->pCmdBuf);
}

}  // namespace

ULONG ulDrawKindForType(ULONG type) {
  switch (type) {
    case 2: return 8;
    case 3: return 10;
    case 4: return 2;
    case 5: return 4;
    case 6: return 6;
    default: return 11;
  }
}

ULONG ulDrawIndexedKindForType(ULONG type) {
  switch (type) {
    case 2: return 7;
    case 3: return 9;
    case 4: return 0;
    case 5: return 3;
    case 6: return 5;
    default: return 11;
  }
}

// Counts are formed in 64 bits: any count past 32 bits is 0xFFFFFFFF (the draw is then bounded by
// the caps' primitive limit).
ULONG ulDrawCount(ULONG kind, ULONG primitives) {
  if (kind > kKindNone || primitives == 0) return 0;
  const ULONGLONG count = kCountBase[kind] + ULONGLONG{primitives - 1} * kCountPer[kind];
  return count > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(count);
}

void vDrawSetKind(D3dContext* ctx, ULONG kind) {
  if (ctx->ulPrimitiveKind == kind) return;
  ctx->ulPrimitiveKind = kind;
  if (bKindIndexed(kind)) {
    ctx->ulVertexInputDirty |= VI_DIRTY_INDEXED;
  } else {
    ctx->ulVertexInputDirty &= ~VI_DIRTY_INDEXED;
  }
  ctx->ulDirtyA |= kDirtyAKind;
  ctx->ulDirtyB |= kDirtyBKind;
}

void vDrawMarkAllDirty(D3dContext* ctx) {
  ctx->ulDirtyA = ctx->ulDirtyB = ~0u;
  ctx->ulStageDirtyMask = ctx->ulSamplerDirtyMask = ctx->ulDisplacementDirty = ~0u;
  ctx->ulVertexSamplerDirtyMask = ~0u;
  for (ULONG& w : ctx->aulStageDirty) w = ~0u;
  for (ULONG& w : ctx->aulSamplerDirty) w = ~0u;
  for (ULONG& w : ctx->aulVertexSamplerDirty) w = ~0u;
  ctx->ulVertexInputDirty |= VI_DIRTY_DRAW_BITS;
}

// The colour targets and the depth surface, with both surfaces of their multisample companions, the
// textures of the active stages and the vertex shader's textures get the command buffer's fence.
void vDrawMarkSurfacesUsed(D3dContext* ctx) {
  ctx->ulLastDrawFence = ulCmdBufFence(ctx);
  SurfRecord* used[3 * (D3D_COLOR_TARGETS + 1) + 16 + D3D_VT_SOURCES];
  ULONG n = 0;
  auto withCompanion = [&](SurfRecord* s) {
    if (!s) return;
    used[n++] = s;
    if (const auto* c = static_cast<const MsaaCompanion*>(s->pMsaaCompanion)) {
      if (c->pMsaaSurface && c->pMsaaSurface != s) used[n++] = c->pMsaaSurface;
      if (c->pSingle && c->pSingle != s) used[n++] = c->pSingle;
    }
  };
  for (SurfRecord* target : ctx->apTarget) withCompanion(target);
  withCompanion(ctx->pDepth);
  const ULONG stages = std::min<ULONG>(ctx->ulActiveStages, 16);
  for (ULONG i = 0; i < stages; ++i) {
    if (SurfRecord* t = pBound(ctx, i)) used[n++] = t;
  }
  // A declared vertex shader's textures: the displacement sampler's when the shader samples it, each
  // vertex sampler's it declares, and any whose stream reads a vertex texture.
  const ULONG sources = ulVsSampledSources(ctx);
  for (ULONG source = 0; source < D3D_VT_SOURCES; ++source) {
    SurfRecord* t = pBound(ctx, kDisplacementBlock + source);
    if (t && (sources >> source & 1)) used[n++] = t;
  }
  vCmdBufMarkSurfacesUsed(ctx->pCmdBuf, n, used);
}

// Deleting the shader waits for this fence. Fixed-function pixel programs belong to the layers'
// caches, which free their code after the current command buffer's fence: nothing to mark for them.
void vDrawMarkPixelProgram(D3dContext* ctx) {
  auto* ps = static_cast<PsObject*>(ctx->pCurrentPixelShader);
  if (const ULONG fence = ulCmdBufFence(ctx); ps && fence) ps->ulFence = fence;
}

namespace {
constexpr ULONG kRsZEnable = 7, kRsAlphaTest = 15, kRsAlphaBlend = 27;
constexpr ULONG kDirtyBAlphaToMask = 0x10, kDirtyBSuperSample = 0x48000;

void vLeaveAlphaToMask(D3dContext* ctx) {
  if (!(ctx->ulFlags & CTX_FLAG_ALPHA_TO_MASK)) return;
  ctx->ulFlags &= ~CTX_FLAG_ALPHA_TO_MASK;
  ctx->ulDirtyB |= kDirtyBAlphaToMask;
  ctx->Settings.ulSharpen = ulD3dSetting(ctx->pDevice, SET_ATMAlphaSharpenMode);
}
void vEnterAlphaToMask(D3dContext* ctx) {
  if (ctx->ulFlags & CTX_FLAG_ALPHA_TO_MASK) return;
  ctx->ulFlags |= CTX_FLAG_ALPHA_TO_MASK;
  ctx->ulDirtyB |= kDirtyBAlphaToMask;
  ctx->Settings.ulSharpen = ulD3dSetting(ctx->pDevice, SET_ATMFSM);
}
void vLeaveSuperSample(D3dContext* ctx) {
  if (!(ctx->ulFlags & CTX_FLAG_SUPER_SAMPLE)) return;
  ctx->ulFlags &= ~CTX_FLAG_SUPER_SAMPLE;
  ctx->ulDirtyB |= kDirtyBMsaaMask | kDirtyBSuperSample;
  ctx->Settings.ulCentroid = ulD3dSetting(ctx->pDevice, SET_UseCentroid);
}
void vEnterSuperSample(D3dContext* ctx) {
  if (ctx->ulFlags & CTX_FLAG_SUPER_SAMPLE) return;
  ctx->ulFlags |= CTX_FLAG_SUPER_SAMPLE;
  ctx->Settings.ulCentroid = 1;
  ctx->ulDirtyB |= kDirtyBSuperSample;
}
}  // namespace

// Alpha-tested (or killing) draws into companions, and depth-tested ones when asked, are smoothed
// either by drawing once per share of the samples or by turning alpha into coverage.
void vDrawAdaptiveAaPasses(D3dContext* ctx) {
  const D3dCtxSettings& s = ctx->Settings;
  const auto* ps = static_cast<const PsObject*>(ctx->pCurrentPixelShader);
  const bool kills = ps && (ps->ulFlags & PS_FLAG_TEXKILL);
  const bool blend = ulGetRenderState(ctx, kRsAlphaBlend) != 0;
  const bool alphaTest = ulGetRenderState(ctx, kRsAlphaTest) != 0;
  const bool wanted = ((ctx->ulMsaaFlags & MSAA_FLAG_ON) && s.ulAstt && ((alphaTest && (!blend || s.ulAsbt)) || (!blend && kills))) ||
                      (ulGetRenderState(ctx, kRsZEnable) && ctx->pDepth && s.ulAse);
  if (!wanted) {
    ctx->Draw.ulPasses = 1;
    vLeaveAlphaToMask(ctx);
    vLeaveSuperSample(ctx);
    return;
  }
  const ULONG samples = ctx->ulSampleCount;
  const ULONG all = samples >= 32 ? ~0u : (1u << samples) - 1;
  const ULONG passes = s.ulSuperSamplePasses;
  if (passes > 1 && (ulGetRenderState(ctx, kRsMultisampleMask) & all) == all && !ulRenderStateA2m(ctx) &&
      (!s.ulAtmf || !ps || kills || (ps->ulSamplerMask & ctx->ulSingleLevelMask))) {
    vLeaveAlphaToMask(ctx);
    vEnterSuperSample(ctx);
    if (s.ulAdaptiveAaMode) return;
    ctx->Draw.ulPasses = passes;
    const ULONG share = samples / passes;
    vRenderStateSetMsaaMask(ctx, share >= 32 ? ~0u : (1u << share) - 1);
    ctx->ulDirtyB |= kDirtyBMsaaMask;
    return;
  }
  ctx->Draw.ulPasses = 1;
  vLeaveSuperSample(ctx);
  vEnterAlphaToMask(ctx);
}

namespace {
// A depth surface made without its metadata gets it when it is first drawn with depth or stencil on.
void vDrawDepthMetadata(D3dContext* ctx) {
  constexpr ULONG kRsStencilEnable = 52;
  constexpr ULONG kFlags3StencilDrawn = 0x80;
  SurfRecord* z = ctx->pDepth;
  if (!z) return;
  const bool stencil = ulGetRenderState(ctx, kRsStencilEnable) != 0;
  if ((z->ulSurfFlags3 & SURF_FLAG3_DEPTH_DEFERRED) && (stencil || ulGetRenderState(ctx, kRsZEnable))) {
    z->ulSurfFlags3 &= ~SURF_FLAG3_DEPTH_DEFERRED;
    DeviceRecord* device = ctx->pDevice;
    if (device->Hwl.pfnSurfaceAllocMetadata) device->Hwl.pfnSurfaceAllocMetadata(device, z);
    dCtxApplyDepthTarget(ctx);
  }
  if (stencil) z->ulSurfFlags3 |= kFlags3StencilDrawn;
}
}  // namespace

HRESULT dDrawDispatch(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count, ULONG start, ULONG byteOffset) {
  DeviceRecord* device = ctx->pDevice;
  const ULONG maxPrimitives = device->D3d.Caps.MaxPrimitiveCount;
  if (kind >= D3D_DRAW_ENTRIES || primitives == 0 || (maxPrimitives && primitives > maxPrimitives)) return S_OK;
  if (!bVsHasDeclaration(ctx) || !ctx->apTarget[0]) return S_OK;
  ctx->ulFlags |= CTX_FLAG_DREW;
  vDrawMgpuMaskCheck(ctx);
  // The two draw counters application detection reads: plain and indexed draws.
  device->AppDetect.aulDrawCounters[bKindIndexed(kind) ? 1 : 0]++;
  vDrawDepthMetadata(ctx);
  vIboReorderDrawHook(ctx, kind, primitives);
  vMsaaDrawCompanionStep(ctx);
  vDrawSetKind(ctx, kind);
  vStreamsSetupDraw(start, ctx, byteOffset, count);
  if (ulD3dSetting(device, SET_ForceDirtyAll) == 1) vDrawMarkAllDirty(ctx);
  const bool textureChange = ctx->ulSamplerDirtyMask || ctx->ulDisplacementDirty || ctx->ulVertexSamplerDirtyMask ||
                             (ctx->ulStageDirtyMask & kStageTextureDirty);
  const ULONG dirtyBBefore = ctx->ulDirtyB;
  vCtxWaitTargetIdle(ctx);

  // Under the software vertex engine's own mode only pre-transformed vertices are still copied.
  const VsDeclObject* decl = ctx->Vs.pCurrentDecl;
  const bool pretransformed = decl && (decl->ulFlags & (VSD_FLAG_PRETRANSFORMED | VSD_FLAG_AS_PRETRANSFORMED));
  if ((ctx->ulFlags & CTX_FLAG_INTERNAL_VB) && (ulD3dSetting(device, SET_SoftVAPEnable) != 3 || pretransformed)) {
    bStreamsInternalCopy(count, ctx, ctx->ulDrawStartVertex);
    kind = ctx->ulPrimitiveKind;
  }
  vStreamsNoteDrawSources(ctx);
  vDrawPublishRange(ctx);
  HRESULT hr = dSwvCaptureDraw(ctx, kind, primitives, count) == S_OK ? S_OK : kSwvFailed;
  if (hr == S_OK) {
    vDrawMgpuPreDraw(ctx, kind, textureChange);
    ULONG full = 1;
    if (device->D3d.pCurrentContext == ctx) {
      full = ctx->pCmdBuf ? ctx->pCmdBuf->bStateNotEmitted : 0;
      if (full && device->Hwl.pfnReemitState) {
        device->Hwl.pfnReemitState(device);
        full = 0;
      }
    } else {
      vCtxMakeCurrent(ctx);
    }
    if (ctx->Settings.ulAnisoDegree > 1 && textureChange) vTexAnisoPromote(ctx);
    hr = dCtxValidateState(ctx, full);
    if (ctx->pCmdBuf) ctx->pCmdBuf->bStateNotEmitted = 0;
    if (hr == S_OK && device->Capture.bOn && ctx->bSwvStatsReinstall) lPerfHookReinstall(ctx);
  }
  if (hr == S_OK && dSwvSetupDraw(ctx) != S_OK) {
    hr = kSwvFailed;
  } else if (hr != S_OK) {
    vSwvRestoreContextState(ctx, static_cast<SwvPipeline*>(ctx->pSwvPipeline));  // a taken draw gives the context back
  }
  if (hr == S_OK) {
    if (ctx->ulStreamsUsed && !ctx->bSwvOwnsDraw) hr = dDrawPasses(ctx, kind, primitives, count);
    vDrawMarkAfter(ctx, textureChange, dirtyBBefore);
  }
  vIboReorderDrawDone(ctx);
  return hr;
}

namespace {
// The vertex range a draw reads; "ForceMaxIndexRange" widens every range to all indices.
void vDrawUseRange(D3dContext* ctx, ULONG low, ULONG high) { vCtxSetIndexRange(ctx, low, high); }
}  // namespace

HRESULT dDrawPrimitive(ULONG type, D3dContext* ctx, ULONG primitives, ULONG start, ULONG byteOffset) {
  const ULONG kind = ulDrawKindForType(type);
  const ULONG count = ulDrawCount(kind, primitives);
  vDrawUseRange(ctx, 0, count);
  return dDrawDispatch(ctx, kind, primitives, count, start, byteOffset);
}

HRESULT dDrawIndexedPrimitive(ULONG minIndex, ULONG type, D3dContext* ctx, ULONG baseVertex, ULONG vertexCount,
                              ULONG startIndex, ULONG primitives) {
  const ULONG kind = ulDrawIndexedKindForType(type);
  const ULONG count = ulDrawCount(kind, primitives);
  vDrawUseRange(ctx, minIndex, minIndex + vertexCount);
  // The start byte is formed in 64 bits so that a wrapped start is dropped, not drawn elsewhere.
  const ULONGLONG startByte = ULONGLONG{startIndex} * ctx->Index.ulStride;
  if (!bIndexRangeFits(ctx, count, startByte)) return S_OK;
  ctx->Index.ulOffset = static_cast<ULONG>(startByte);
  return dDrawDispatch(ctx, kind, primitives, count, baseVertex, 0);
}

HRESULT dDrawIndexedPrimitive2(ULONG minIndex, ULONG type, D3dContext* ctx, ULONG baseByteOffset, ULONG vertexCount,
                               ULONG startByte, ULONG primitives) {
  const ULONG kind = ulDrawIndexedKindForType(type);
  const ULONG count = ulDrawCount(kind, primitives);
  vDrawUseRange(ctx, minIndex, minIndex + vertexCount);
  if (!bIndexRangeFits(ctx, count, startByte)) return S_OK;
  ctx->Index.ulOffset = startByte;
  return dDrawDispatch(ctx, kind, primitives, count, 0, baseByteOffset);
}

// One-segment line strips that continue each other (each starts two vertices after the last) are
// gathered and drawn as one line list.
BOOL bDrawBatchTry(ULONG type, D3dContext* ctx, ULONG start, ULONG word, ULONG byteOffset, ULONG primitives) {
  D3dDrawBatch& b = ctx->Batch;
  if (type != b.ulPendingType) vDrawBatchFlush(ctx);
  b.ulWord = word;
  if (type != kTypeLineStrip) return FALSE;
  if (b.ulPendingCount) {
    if (primitives == 1 && start == b.ulLastStart + 2) {
      b.ulPendingCount++;
      b.ulLastStart = start;
      return TRUE;
    }
    vDrawBatchFlush(ctx);
    return FALSE;
  }
  if (primitives != 1) return FALSE;
  b.ulPendingCount = 1;
  b.ulPendingType = type;
  b.ulPendingStart = b.ulLastStart = start;
  b.ulPendingOffset = byteOffset;
  return TRUE;
}

void vDrawBatchFlush(D3dContext* ctx) {
  D3dDrawBatch& b = ctx->Batch;
  if (!b.bEnabled || b.bFlushing) return;
  b.bFlushing = 1;
  if (b.ulPendingType == kTypeLineStrip && b.ulPendingCount) {
    const ULONG count = b.ulPendingCount;
    b.ulPendingCount = 0;
    dDrawPrimitive(kTypeLineList, ctx, count, b.ulPendingStart, b.ulPendingOffset);
  }
  b.bFlushing = 0;
}

// Ops 52 and 59 {type, start vertex or byte offset, primitive count}; 53 and 60 {type, base vertex
// (or its byte offset), min index, vertex count, start index (or its byte offset), primitive count}.
HRESULT dDp2DrawRecord(D3dContext* ctx, BYTE op, const BYTE* r) {
  const ULONG type = ulDp2Word(r);
  switch (op) {
    case 52:
    case 59: {
      const ULONG start = op == 52 ? ulDp2Word(r, 4) : 0, offset = op == 59 ? ulDp2Word(r, 4) : 0;
      const ULONG primitives = ulDp2Word(r, 8);
      if (ctx->Batch.bEnabled && bDrawBatchTry(type, ctx, start, 0, offset, primitives)) return S_OK;
      return dDrawPrimitive(type, ctx, primitives, start, offset);
    }
    case 53:
      return dDrawIndexedPrimitive(ulDp2Word(r, 8), type, ctx, ulDp2Word(r, 4), ulDp2Word(r, 12), ulDp2Word(r, 16),
                                   ulDp2Word(r, 20));
    case 60:
      return dDrawIndexedPrimitive2(ulDp2Word(r, 8), type, ctx, ulDp2Word(r, 4), ulDp2Word(r, 12), ulDp2Word(r, 16),
                                    ulDp2Word(r, 20));
    default:
      return E_INVALIDARG;
  }
}
