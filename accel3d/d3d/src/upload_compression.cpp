// Upload-time texture compression: the decision at each upload, the switch of a texture's levels to
// DXTn blocks with each level's own description kept aside, the level encode into the device's
// scratch buffer, and the switch back, which decodes the blocks when the content is still wanted.
#include <algorithm>
#include <cstring>

#include "core/blt.h"
#include "core/cmdbuf.h"
#include "core/surf_internal.h"
#include "core/surf_record.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_parts.h"
#include "d3d_private.h"
#include "ddi/ddraw_surface.h"
#include "dxt_encoder.h"
#include "tex_compress.h"

namespace {

constexpr ULONG kCapsSystemMemory = 0x800, kCapsTarget = 0x2000, kCapsVideoMemory = 0x4000;
constexpr ULONG kCaps2CubeMap = 0x200, kCaps2Volume = 0x200000;
constexpr ULONG kCaps3AutoGenMips = 0x800;
// "tcflag" bits.
constexpr ULONG kTcContentRule = 0x1, kTc32Bit = 0x2, kTc16Bit = 0x4, kTcZeroScratch = 0x8, kTcNoPretest = 0x100;
constexpr ULONG kTcBudgetShift = 12, kTcBudgetMask = 0xFF, kTcBudgetStep = 20;
constexpr ULONG kMinSide = 64;
// The content rule: one application's 512 x 512 textures of 10 levels whose content it knows.
constexpr ULONG kAppContentRule = 33, kRuleSide = 512, kRuleLevels = 10, kRuleLevel = 4;
constexpr ULONG kRuleLevel4[2] = {0x00202029, 0x00646457};  // sorted
constexpr ULONG kRuleLevel0[2] = {0x00E5BF2A, 0x0070AF15};
constexpr ULONG kSsDirtyTexture = 0x1;

using PFN_BACKING_NOTIFY = HRESULT(APIENTRY*)(DeviceRecord*, SurfRecord*);

SurfRecord* pTop(SurfRecord* s) { return s->pChainTop ? s->pChainTop : s; }
TexRecord* pTexOf(SurfRecord* s) { return static_cast<TexRecord*>(pTop(s)->pTexRecord); }
TexBackingRecord* pBackingOf(const TexRecord* t, ULONG level) { return static_cast<TexBackingRecord*>(t->apBacking[level]); }
ULONG ulTcflag(const DeviceRecord* device) { return ulD3dSetting(device, SET_tcflag); }
ULONG ulLevels(const TexRecord* t) { return std::min(t->ulLevelCount, TEX_LEVELS); }
bool bPow2(ULONG v) { return v != 0 && (v & (v - 1)) == 0; }
bool bInSystemMemory(const SurfRecord* s) { return (s->ulCaps & kCapsSystemMemory) != 0; }
ULONG ulBits(const SurfRecord* s) { return s->PixelFormat.dwRGBBitCount; }

BYTE* pLock(DeviceRecord* device, SurfRecord* s) { return static_cast<BYTE*>(bSurfLockMemory(0, device, s, 0, nullptr)); }

void vNotify(DeviceRecord* device, HwlOp slot, SurfRecord* top) {
  if (auto notify = reinterpret_cast<PFN_BACKING_NOTIFY>(slot)) notify(device, top);
}

// ---- content rule ----

ULONG ulLevelFingerprint(DeviceRecord* device, SurfRecord* level) {
  if (!level || ulBits(level) != 32 || ULONGLONG{level->ulWidth} * 4 > level->ulPitch) return 0;
  const BYTE* bits = pLock(device, level);
  if (!bits) return 0;
  const ULONG n = ulTexFingerprint(level->ulWidth, level->ulHeight, bits, level->ulPitch);
  bSurfUnlockMemory(device, level);
  return n;
}

bool bContentRuleForces(D3dContext* ctx, SurfRecord* source, SurfRecord* destination) {
  DeviceRecord* device = ctx->pDevice;
  if (!(ulTcflag(device) & kTcContentRule) || ctx->ulAppId != kAppContentRule) return false;
  const TexRecord* dt = pTexOf(destination);
  const TexRecord* st = pTexOf(source);
  if (!dt || !st || destination->ulWidth != kRuleSide || destination->ulHeight != kRuleSide ||
      ulBits(destination) != 32 || dt->ulLevelCount != kRuleLevels) {
    return false;
  }
  const ULONG level4 = st->ulLevelCount > kRuleLevel ? ulLevelFingerprint(device, st->apLevel[kRuleLevel]) : 0;
  ULONG lo = 0, hi = 2;
  while (lo < hi) {
    const ULONG mid = (lo + hi) / 2;
    if (kRuleLevel4[mid] == level4) return ulLevelFingerprint(device, st->apLevel[0]) == kRuleLevel0[mid];
    if (kRuleLevel4[mid] < level4) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

// ---- level descriptions ----

void vSaveLevel(const SurfRecord* s, const TexRecord* t, SurfRecord* top, TexBackingRecord* b) {
  b->ulAlpha = t->ulFlags & TEX_FLAG_ALPHA;
  b->aulAddress[0] = ULONG(s->ullSurfGpuAddr);
  b->aulAddress[1] = ULONG(s->ullSurfGpuAddr >> 32);
  b->aulAddress[2] = s->ulAllocOffset;
  b->ulFlagBits = s->ulSurfFlags & SURF_FLAG_LAYOUT_MASK;
  b->ulPitch = s->ulPitch;
  b->aulLayout[0] = s->ulTileParams;
  b->aulLayout[1] = s->ulTileWord;
  b->ulBpp = s->ulBpp;
  b->ulSize = s->ulSize;
  b->aulExtra[0] = s->ulPitchPixels;
  b->aulExtra[1] = s->ulSlicePitch;
  b->PixelFormat = s->PixelFormat;
  b->ulFormatCode = s->ulFormatCode;
  b->pTexture = top;
}

void vRestoreLevel(SurfRecord* s, const TexBackingRecord* b) {
  s->ulPitch = b->ulPitch;
  s->PixelFormat = b->PixelFormat;
  s->ulFormatCode = b->ulFormatCode;
  s->ulTileParams = b->aulLayout[0];
  s->ulTileWord = b->aulLayout[1];
  s->ulBpp = b->ulBpp;
  s->ulSize = b->ulSize;
  s->ullSurfGpuAddr = ULONGLONG{b->aulAddress[1]} << 32 | b->aulAddress[0];
  s->ulAllocOffset = b->aulAddress[2];
  s->ulPitchPixels = b->aulExtra[0];
  s->ulSlicePitch = b->aulExtra[1];
  s->ulSurfFlags = (s->ulSurfFlags & ~SURF_FLAG_LAYOUT_MASK) | b->ulFlagBits;
}

void vSwitchLevel(SurfRecord* s) {
  const DDPIXELFORMAT was = s->PixelFormat;
  const ULONG fourcc = !(was.dwFlags & DDPF_ALPHAPIXELS) ? FOURCC_DXT1 : was.dwRGBBitCount == 32 ? FOURCC_DXT5 : FOURCC_DXT3;
  s->PixelFormat = {};
  s->PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  s->PixelFormat.dwFlags = DDPF_FOURCC;
  s->PixelFormat.dwFourCC = fourcc;
  s->ulFormatCode = fourcc;
  s->ulSurfFlags2 |= SURF_FLAG2_COMPRESSED;
}

// ---- switch back ----

// Copies a compressed level's blocks into the scratch buffer, block rows `pitch` bytes apart. A level
// the CPU cannot reach (kind 4) is first copied by the GPU into an internal surface it can.
bool bReadBlocks(DeviceRecord* device, SurfRecord* s, ULONG pitch) {
  BYTE* scratch = device->D3d.pbCompressScratch;
  const ULONG fourcc = s->PixelFormat.dwFourCC;
  const ULONG rows = (s->ulHeight + 3) / 4;
  if (!scratch || !pitch || ULONGLONG{rows} * pitch > device->D3d.ulCompressScratchBytes) return false;
  SurfRecord* from = s;
  SurfRecord* internal = nullptr;
  if (s->ulKind == PLACEMENT_LOCAL_INVISIBLE) {
    internal = pSurfCreateInternalRect(&s->PixelFormat, device, s->ulWidth, s->ulHeight);
    if (!internal) return false;
    if (lSurfCopyWhole(s, device, internal) != S_OK) {
      vSurfDestroyInternal(internal, device);
      return false;
    }
    vCmdBufSubmitIfWork(device);
    from = internal;
  }
  const RECTL pixels{0, 0, LONG(s->ulWidth), LONG(s->ulHeight)};
  RECTL blocks;
  vBlockRectFromPixels(fourcc, &blocks, &pixels);
  bool ok = false;
  if (ULONG(blocks.right) <= from->ulPitch && ULONG(blocks.right) <= pitch) {
    if (const BYTE* bits = pLock(device, from)) {
      ok = vCpuCopyRect(&blocks, &blocks, scratch, bits, LONG(pitch), LONG(from->ulPitch), 8, 0) != FALSE;
      bSurfUnlockMemory(device, from);
    }
  }
  if (internal) vSurfDestroyInternal(internal, device);
  return ok;
}

void vFreeBackingRecords(TexRecord* t) {
  for (PVOID& b : t->apBacking) {
    if (b) EngFreeMem(b);
    b = nullptr;
  }
}

// Every texture stage of the owner that samples the texture reads it anew.
void vMarkStagesUsing(SurfRecord* top) {
  auto* owner = static_cast<D3dContext*>(top->pOwnerContext);
  if (!owner || !top->ulHandle) return;
  for (ULONG b = 0; b < 16; ++b) {
    if (owner->aulSampler[b][SS_HANDLE] != top->ulHandle) continue;
    owner->ulSamplerDirtyMask |= 1u << b;
    owner->aulSamplerDirty[b] |= kSsDirtyTexture;
  }
}

}  // namespace

ULONG ulTexScratchPitch(ULONG fourcc, ULONG width) { return ulBlockFormatBytes(fourcc) * ((width + 3) / 4); }

BOOL bSurfSwapBacking(DeviceRecord* device, SurfRecord* surface, BOOL keepContent) {
  if (!surface || !(surface->ulSurfFlags2 & SURF_FLAG2_COMPRESSED)) return TRUE;
  SurfRecord* top = pTop(surface);
  TexRecord* t = pTexOf(surface);
  if (!t) return FALSE;
  ulSurfWaitIdle(top, TRUE, device);
  const ULONG count = ulLevels(t);
  if (TexBackingRecord* b0 = pBackingOf(t, 0)) {
    const ULONG alpha = t->ulFlags & TEX_FLAG_ALPHA;
    t->ulFlags = (t->ulFlags & ~TEX_FLAG_ALPHA) | (b0->ulAlpha & TEX_FLAG_ALPHA);
    b0->ulAlpha = (b0->ulAlpha & ~TEX_FLAG_ALPHA) | alpha;
  }
  bool keep = keepContent && device->D3d.pbCompressScratch;
  // A level the CPU cannot reach is decoded into one system buffer and uploaded from there.
  const bool invisible = top->ulKind == PLACEMENT_LOCAL_INVISIBLE;
  ULONG offsets[TEX_LEVELS] = {};
  ULONGLONG total = 0;
  for (ULONG l = 0; l < count; ++l) {
    offsets[l] = ULONG(total);
    if (const TexBackingRecord* b = pBackingOf(t, l)) total += b->ulSize;
  }
  BYTE* temp = nullptr;
  if (keep && invisible) {
    temp = total && total <= 0xFFFFFFFF ? static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, ULONG(total), D3D_TAG)) : nullptr;
    if (!temp) keep = false;
  }
  for (ULONG l = count; l-- > 0;) {
    SurfRecord* s = t->apLevel[l];
    if (!s || !(s->ulSurfFlags2 & SURF_FLAG2_COMPRESSED)) continue;
    const TexBackingRecord* b = pBackingOf(t, l);
    const ULONG fourcc = s->PixelFormat.dwFourCC;
    const ULONG pitch = ulTexScratchPitch(fourcc, s->ulWidth);
    if (keep && !bReadBlocks(device, s, pitch)) keep = false;
    if (b) vRestoreLevel(s, b);
    // The decode writes height rows of the restored pitch: they must lie inside the level.
    if (keep && b && ULONGLONG{s->ulHeight} * s->ulPitch <= s->ulSize) {
      BYTE* to = invisible ? temp + offsets[l] : pLock(device, s);
      if (to) {
        vTexDecodeLevel(s->ulHeight, &s->PixelFormat, s->ulWidth, device->D3d.pbCompressScratch, to, s->ulPitch, fourcc, pitch);
        if (!invisible) bSurfUnlockMemory(device, s);
      } else {
        keep = false;
      }
    }
    s->ulSurfFlags2 &= ~(SURF_FLAG2_COMPRESSED | SURF_FLAG2_PRETEST_RAN);
  }
  vNotify(device, device->Hwl.pfnSurfaceBackingSwap, top);
  if (temp) {
    // Every level goes up, also after keeping stopped part-way: the levels decoded before that hold
    // their content, the others are undefined either way.
    for (ULONG l = 0; l < count; ++l) {
      SurfRecord* s = t->apLevel[l];
      if (!s) continue;
      DdUploadRequest u{};
      u.ulWidth = u.ulSrcWidth = s->ulWidth;
      u.ulHeight = u.ulSrcHeight = s->ulHeight;
      u.pDst = s;
      u.pbSrc = temp + offsets[l];
      u.ulSrcPitch = s->ulPitch, u.ulBpp = s->ulBpp, u.ulD3dFormat = s->ulFormatCode;
      lBltFromSysMem(&u, device);
    }
    vCmdBufSubmitIfWork(device);
    EngFreeMem(temp);
  }
  vFreeBackingRecords(t);
  vMarkStagesUsing(top);
  return TRUE;
}

BOOL bTexCompressPretest(SurfRecord* source, DeviceRecord* device) {
  if (ulBits(source) != 32) return TRUE;
  TexQualityLimits limits;
  if (!bTexQualityLimits(device, &limits)) return FALSE;
  const BYTE* bits = pLock(device, source);
  if (!bits) return FALSE;
  const LONG metric = lDxtQualityMetric(LONG(source->ulHeight), LONG(source->ulWidth), reinterpret_cast<const ULONG*>(bits),
                                        LONG(source->ulPitch / 4));
  bSurfUnlockMemory(device, source);
  return metric <= limits.lPretest ? TRUE : FALSE;
}

BOOL bTexCompressEligible(D3dContext* ctx, BOOL forced, SurfRecord* texture) {
  DeviceRecord* device = ctx->pDevice;
  SurfRecord* top = pTop(texture);
  top->ulSurfFlags2 |= SURF_FLAG2_COMPRESS_DONE;
  const TexRecord* t = pTexOf(top);
  const ULONG tc = ulTcflag(device);
  const ULONG budget = (tc >> kTcBudgetShift) & kTcBudgetMask;
  if (!t || !device->Hwl.pfnSurfaceBackingCheck || device->Hwl.cjSurfaceBacking == 0) return FALSE;
  // The count may reach n x 20 + 1: the test refuses only once it already exceeds the budget.
  if (!forced && budget && device->D3d.ulCompressedTextures > budget * kTcBudgetStep) return FALSE;
  if ((t->ulFlags & (TEX_FLAG_CUBE | TEX_FLAG_VOLUME)) || (top->ulCaps2 & (kCaps2CubeMap | kCaps2Volume)) ||
      (top->ulCaps & kCapsTarget) || (top->ulCaps3 & kCaps3AutoGenMips)) {
    return FALSE;
  }
  if (!bPow2(top->ulWidth) || !bPow2(top->ulHeight) || !(top->PixelFormat.dwFlags & DDPF_RGB)) return FALSE;
  const ULONG bits = ulBits(top);
  if ((bits != 16 && bits != 32) || top->ulWidth < kMinSide || top->ulHeight < kMinSide) return FALSE;
  if (!forced && !(tc & (bits == 32 ? kTc32Bit : kTc16Bit))) return FALSE;
  D3dDeviceData& d = device->D3d;
  if (!d.pbCompressScratch) {
    const ULONGLONG bytes = ULONGLONG{d.Caps.MaxTextureWidth} * d.Caps.MaxTextureHeight;
    if (bytes == 0 || bytes > 0xFFFFFFFF) return FALSE;
    d.pbCompressScratch = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, ULONG(bytes), D3D_TAG));
    if (!d.pbCompressScratch) return FALSE;
    d.ulCompressScratchBytes = ULONG(bytes);
  }
  top->ulSurfFlags2 &= ~SURF_FLAG2_COMPRESS_DONE;
  return TRUE;
}

void vTexSwitchToCompressed(D3dContext* ctx, SurfRecord* texture) {
  DeviceRecord* device = ctx->pDevice;
  SurfRecord* top = pTop(texture);
  TexRecord* t = pTexOf(top);
  if (!t) return;
  const ULONG count = ulLevels(t);
  const ULONG bytes = std::max<ULONG>(device->Hwl.cjSurfaceBacking, sizeof(TexBackingRecord));
  for (ULONG l = 0; l < count; ++l) {
    SurfRecord* s = t->apLevel[l];
    if (s && !t->apBacking[l]) t->apBacking[l] = EngAllocMem(FL_ZERO_MEMORY, bytes, D3D_TAG);
    if (!s || !t->apBacking[l]) {
      // A level without a record to keep its description stays as it is, and so does the texture:
      // the levels already switched get their own format back, and it is not tried again.
      for (ULONG k = 0; k < l; ++k) {
        vRestoreLevel(t->apLevel[k], pBackingOf(t, k));
        t->apLevel[k]->ulSurfFlags2 &= ~SURF_FLAG2_COMPRESSED;
      }
      vFreeBackingRecords(t);
      top->ulSurfFlags2 |= SURF_FLAG2_COMPRESS_DONE;
      return;
    }
    vSaveLevel(s, t, top, pBackingOf(t, l));
    vSwitchLevel(s);
  }
  vNotify(device, device->Hwl.pfnSurfaceBackingCheck, top);
}

void vTexLevelCompress(SurfRecord* source, SurfRecord* destination, DeviceRecord* device, ULONG level) {
  SurfRecord* top = pTop(destination);
  const ULONG fourcc = destination->PixelFormat.dwFourCC;
  // Blocks are written as tightly as the level copy reads them back (the layer may not have laid the
  // level out again), and never past the scratch buffer's end.
  const ULONG pitch = ulTexScratchPitch(fourcc, source->ulWidth);
  BYTE* scratch = device->D3d.pbCompressScratch;
  BOOL written = FALSE, passed = FALSE;
  if (scratch && pitch && ULONGLONG{(source->ulHeight + 3) / 4} * pitch <= device->D3d.ulCompressScratchBytes) {
    if (const BYTE* bits = pLock(device, source)) {
      passed = bTexEncodeLevel(&source->PixelFormat, fourcc, device, bits, scratch, source->ulWidth, source->ulHeight,
                               source->ulPitch, pitch, &written);
      bSurfUnlockMemory(device, source);
    }
  }
  // Blocks that were never written must not reach the texture.
  if (!written) {
    bSurfSwapBacking(device, destination, level != 0);
  } else if (level == 0 && !passed && (top->ulSurfFlags2 & SURF_FLAG2_PRETEST_RAN)) {
    bSurfSwapBacking(device, destination, FALSE);
  }
  if (level != 0) return;
  top->ulSurfFlags2 |= SURF_FLAG2_COMPRESS_DONE;
  device->D3d.ulCompressedTextures++;
}

void vTexScratchClear(DeviceRecord* device, const SurfRecord* source) {
  D3dDeviceData& d = device->D3d;
  if (!(ulTcflag(device) & kTcZeroScratch) || !d.pbCompressScratch) return;
  const ULONGLONG bytes = std::min<ULONGLONG>(ULONGLONG{source->ulPitch} * source->ulHeight, d.ulCompressScratchBytes);
  std::memset(d.pbCompressScratch, 0, size_t(bytes));
}

void vTexUploadCompressDecide(D3dContext* ctx, SurfRecord* source, SurfRecord* destination, LONG dx, LONG dy,
                              LONG left, LONG top, LONG right, LONG bottom) {
  DeviceRecord* device = ctx->pDevice;
  SurfRecord* dst = pTop(destination);
  const bool partial = dx || dy || left || top || ULONG(right) != source->ulWidth || ULONG(bottom) != source->ulHeight;
  // A copy that writes only part of a compressed texture keeps the rest of it.
  if (!bInSystemMemory(source) || !(dst->ulCaps & kCapsVideoMemory)) {
    bSurfSwapBacking(device, dst, partial);
    return;
  }
  if (dst->ulSurfFlags2 & SURF_FLAG2_COMPRESS_DONE) {
    bSurfSwapBacking(device, dst, partial);
    return;
  }
  if (dst->ulSurfFlags2 & SURF_FLAG2_COMPRESSED) {
    if (!bTexCompressPretest(source, device)) bSurfSwapBacking(device, dst, partial);
    return;
  }
  // Blocks would stand for the texels a first partial upload does not write, which the texture may
  // already hold from a GPU copy: only a whole upload starts compression.
  if (partial) return;
  const bool forced = bContentRuleForces(ctx, source, dst);
  if (!bTexCompressEligible(ctx, forced, dst)) return;
  if (!forced && !(ulTcflag(device) & kTcNoPretest)) {
    dst->ulSurfFlags2 |= SURF_FLAG2_PRETEST_RAN;
    if (!bTexCompressPretest(source, device)) return;
  }
  vTexSwitchToCompressed(ctx, dst);
}

void vTexFreeBackings(TexRecord* texture) {
  if (texture) vFreeBackingRecords(texture);
}
