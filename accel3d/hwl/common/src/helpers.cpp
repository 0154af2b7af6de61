// Helpers shared by both layers.
#include "hwl/helpers.h"

#include <cmath>
#include <cstring>

#include "core/device_core.h"
#include "core/alloc.h"
#include "core/device_record.h"
#include "core/library_client.h"
#include "core/numeric.h"
#include "core/surf_record.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_surfaces.h"
#include "hwl/packets.h"

// Provides small services for emitting constants and registers, converting colours, choosing
// placements, borrowing request memory and managing the engine sync block. Most functions stand
// alone, and the emitters clamp ranges to their arrays before writing packets. Two pairs share
// state: bHwlTakeRequest and vHwlReleaseRequest through the scratch-in-use flag, and the sync
// block's init and free through the caller's valid word and the device's DMA flag.
ULONG ulGetRenderState(const D3dContext* context, ULONG state);

namespace {
constexpr ULONG kCapsNoCompressUnlessForced = 0x1000;  // fourth flag word
constexpr ULONG kZCompressForce = 0x80000000;
}  // namespace

// The setting has one bit per depth layout: bit 0 for 16 bits a pixel, bit 1 for 24-bit depth
// masks and bit 2 for a full 32-bit mask. The force bit lifts just the surface-flag check, so
// 0x80000002 still refuses a 16-bit surface.
BOOL bHwl6FormatSupported(const SurfRecord* surface, const DeviceRecord* device) {
  if (!surface || !device) return FALSE;
  const ULONG mode = ulSettingOf(device, SET_ZCompressionMode);
  if ((surface->ulCaps & kCapsNoCompressUnlessForced) && !(mode & kZCompressForce)) return FALSE;
  switch (surface->ulBpp) {
    case 16:
      return mode & 1 ? TRUE : FALSE;
    case 32: {
      const ULONG mask = surface->PixelFormat.dwGBitMask;  // the depth mask of a depth format
      if (mask == 0x00FFFFFF || mask == 0xFFFFFF00) return mode & 2 ? TRUE : FALSE;
      if (mask == 0xFFFFFFFF) return mode & 4 ? TRUE : FALSE;
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Ranges count four-dword constants, while base is a dword offset, and consts is the whole array
// rather than the range's own data. With 256 constants, the range 250, 16 is cut to 6 and sends 24
// dwords to base + 1000.
void vHwlEmitConstRanges(CmdBuf* cmdbuf, ULONG base, const ULONG (*ranges)[2], ULONG rangeCount,
                         const ULONG (*consts)[4], ULONG constCount) {
  if (!consts || !ranges) return;
  const ULONG n = rangeCount < D3D_CONST_RANGES ? rangeCount : D3D_CONST_RANGES;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG first = ranges[i][0];
    if (first >= constCount) continue;
    // Comparing with the remainder avoids adding first and count, a sum that could wrap.
    const ULONG count = ranges[i][1] < constCount - first ? ranges[i][1] : constCount - first;
    if (count) bHwlEmitRegs(cmdbuf, PKT3_SET_ALU_CONST, base + 4 * first, consts[first], 4 * count, TRUE);
  }
}

void vHwlEmitPixelInputControls(CmdBuf* cmdbuf, ULONG word, const ULONG* controls) {
  constexpr ULONG kInterpolationWords = 32;
  ULONG n = word & 0x3F;
  // The six-bit field can say up to 63, more than the 32 controls there are.
  if (n > kInterpolationWords) n = kInterpolationWords;
  if (n && controls) bHwlEmitRegs(cmdbuf, PKT3_SET_CONTEXT_REG, 401, controls, n, TRUE);
}

void vHwl6FlushLoopConsts(D3dContext* context) {
  D3dLoopConstState& s = context->LoopConsts;
  const ULONG ranges = s.ulDirtyRangeCount < D3D_PIXEL_INT_CONSTS ? s.ulDirtyRangeCount : D3D_PIXEL_INT_CONSTS;
  for (ULONG i = 0; i < ranges; ++i) {
    const ULONG first = s.aulDirtyRange[i][0];
    if (first >= D3D_PIXEL_INT_CONSTS) continue;
    // A range is the front end's word: never past the array.
    ULONG count = s.aulDirtyRange[i][1];
    if (count > D3D_PIXEL_INT_CONSTS - first) count = D3D_PIXEL_INT_CONSTS - first;
    vHwlEmitLoopConsts(context->pCmdBuf, first, &s.aulPixelInt[first], count);
  }
  // With the count cleared, another flush emits nothing until new ranges are recorded.
  s.ulDirtyRangeCount = 0;
}

// Takes a five-bit channel code from 0 to 31, not a fraction: 1 lands on the linear part and gives
// about 0.0025, while 31 gives 1.
FLOAT eHwlSrgb5ToLinear(FLOAT value) {
  const FLOAT x = value / 31.0f;
  if (x <= 0.04045f) return x / 12.92f;
  return static_cast<FLOAT>(std::pow((x + 0.055) / 1.055, 2.4));
}

FLOAT eHwlLinearToSrgb(FLOAT x) {
  // Negative input also leaves here, so pow does not get a negative base.
  if (x < 0.0031308f) return x * 12.92f;
  // The constants as single-precision values, the arithmetic in double.
  const double exponent = 0.41666f, scale = 1.055f, offset = 0.055f;
  return static_cast<FLOAT>(scale * std::pow(static_cast<double>(x), exponent) - offset);
}

namespace {
ULONG ulChannel255(FLOAT f) {
  const FLOAT v = std::nearbyint(f * 255.0f);
  if (!(v > 0.0f)) return 0;  // NaN too
  return v >= 255.0f ? 255 : static_cast<ULONG>(v);
}
}  // namespace

// Channels saturate before packing: 1, 0, 0, 0.5 gives 0x80FF0000 under the default rounding mode,
// since 127.5 rounds to 128.
ULONG ulHwlPackFloat4(FLOAT r, FLOAT g, FLOAT b, FLOAT a) {
  return ulChannel255(a) << 24 | ulChannel255(r) << 16 | ulChannel255(g) << 8 | ulChannel255(b);
}

ULONG ulHwlRoundUpPow2(ULONG n) {
  // Besides answering for 0 and 1, this keeps __builtin_clz from being given 0, for which its
  // result is undefined.
  if (n <= 1) return 1;
  if (n > 0x80000000u) return 0;
  // Subtracting 1 first leaves exact powers unchanged: 64 stays 64 and 65 becomes 128. Above
  // 0x80000000 no 32-bit power is large enough, hence the 0 returned earlier.
  return 1u << (32 - __builtin_clz(n - 1));
}

// Divides each channel by the largest value its bits can hold, so full intensity is 1.0 in each of
// the packed formats listed.
void vHwlUnpackPixel(ULONG v, ULONG d3dFormat, FLOAT* out) {
  auto f = [](ULONG bits, ULONG max) { return static_cast<FLOAT>(bits) / static_cast<FLOAT>(max); };
  switch (d3dFormat) {
    case 23:  // R5G6B5
      // This format has no alpha, and out[3] keeps the value the caller had there.
      out[0] = f(v >> 11 & 31, 31), out[1] = f(v >> 5 & 63, 63), out[2] = f(v & 31, 31);
      return;
    case 24:  // X1R5G5B5
    case 25:  // A1R5G5B5
      out[0] = f(v >> 10 & 31, 31), out[1] = f(v >> 5 & 31, 31), out[2] = f(v & 31, 31);
      out[3] = f(v >> 15 & 1, 1);
      return;
    case 26:  // A4R4G4B4
    case 30:  // X4R4G4B4
      out[0] = f(v >> 8 & 15, 15), out[1] = f(v >> 4 & 15, 15), out[2] = f(v & 15, 15);
      out[3] = f(v >> 12 & 15, 15);
      return;
    case 50:  // L8
      out[0] = out[1] = out[2] = f(v & 0xFF, 255);
      out[3] = 1.0f;
      return;
    case 51:  // A8L8
      out[0] = out[1] = out[2] = f(v & 0xFF, 255);
      out[3] = f(v >> 8 & 0xFF, 255);
      return;
    case 52:  // A4L4
      out[0] = out[1] = out[2] = f(v & 15, 15);
      out[3] = f(v >> 4 & 15, 15);
      return;
    default:
      vColorToFloat4(v, out);
      return;
  }
}

// Both outputs are valid or both are 0; one missing word discards the other.
BOOL bHwlDisplayPitch(const DeviceRecord* device, ULONG* bpp, ULONG* pitch) {
  const auto* area = reinterpret_cast<const ULONG*>(device->abDisplayEvent160a);
  *bpp = area[16];
  *pitch = area[19];
  if (*bpp && *pitch) return TRUE;
  *bpp = *pitch = 0;
  return FALSE;
}

ULONG ulHwlGpuExpand(const SurfRecord* s) { return (s->ulMgpuValid >> 8) & 0xFF; }
// The mask is cut to eight bits before shifting, so the other bits of ulMgpuValid are kept.
void vHwlClearGpuExpand(SurfRecord* s, ULONG gpus) { s->ulMgpuValid &= ~((gpus & 0xFF) << 8); }

ULONG ulHwlPlacementNibble(ULONG word, ULONG shift) {
  // A shift of 32 or more would be undefined for a 32-bit word, so it reads as 0.
  const ULONG nibble = shift < 32 ? (word >> shift) & 0xF : 0;
  return nibble <= 7 ? nibble : 0;  // 8-15 are negative and name no kind
}

// Reads four characters, so the string must have at least that many; one it does not recognise,
// such as '1', becomes code 5. "XYZ1" gives 0x0A880000.
ULONG ulHwlTexSelects(const char* selects) {
  ULONG word = 0;
  for (ULONG i = 0; i < 4; ++i) {
    ULONG code = 5;
    switch (selects[i]) {
      case 'X': code = 0; break;
      case 'Y': code = 1; break;
      case 'Z': code = 2; break;
      case 'W': code = 3; break;
      case '0': code = 4; break;
      default: break;
    }
    word |= code << (16 + 3 * i);
  }
  return word;
}

void vHwlDropNonLocal(ULONG* list, const DeviceRecord* device) {
  const ULONG agp = ulSettingOf(device, SET_AGPEnable);
  if (agp == 0 || agp == 2) vListRemoveValue(list, PLACEMENT_NONLOCAL);
  // The list holds its count first and the placements after it. If the removal empties it, local
  // memory takes the place, so callers get at least one placement.
  if (list[0] == 0) list[0] = 1, list[1] = PLACEMENT_LOCAL;
}

// Lends the device's one scratch buffer when it is free and large enough, and allocates otherwise.
// Each successful call needs a vHwlReleaseRequest, or the scratch buffer stays marked as taken.
BOOL bHwlTakeRequest(DeviceRecord* device, ULONG size, HwlRequestBuffer* b) {
  *b = {};
  if (device->pScratchRequest && !device->LibClient.bScratchInUse && size <= BLT_SCRATCH_REQUEST_BYTES) {
    device->LibClient.bScratchInUse = 1;
    // The buffer still holds the previous request, so the part about to be used is cleared.
    std::memset(device->pScratchRequest, 0, size);
    *b = {device->pScratchRequest, TRUE};
    return TRUE;
  }
  b->pv = pHwAlloc(device, size);
  return b->pv != nullptr;
}

// Scratch memory is handed back by clearing the flag and must not be freed. Emptying the
// descriptor afterwards makes a second release of it harmless.
void vHwlReleaseRequest(DeviceRecord* device, HwlRequestBuffer* b) {
  if (b->bScratch) {
    device->LibClient.bScratchInUse = 0;
  } else if (b->pv) {
    vHwFree(b->pv, device);
  }
  *b = {};
}

ULONG ulHwlTextureFlagMask(const D3dContext* context, ULONG n) {
  ULONG mask = 0;
  for (ULONG i = 0; i < n && i < 16; ++i) {
    const auto* s = reinterpret_cast<const SurfRecord*>(static_cast<ULONG_PTR>(context->aulSampler[i][SS_TEXTURE]));
    const auto* t = s ? static_cast<const TexRecord*>(s->pTexRecord) : nullptr;
    if (t && (t->ulFlags & TEX_FLAG_CUBE)) mask |= 1u << i;
  }
  return mask;
}

// The tighter dimension decides, capped at 1: 800 by 600 gives about 0.5, and 1600 by 1200 gives
// 1.
FLOAT eHwlTargetSizeScale(ULONG width, ULONG height) {
  const FLOAT w = static_cast<FLOAT>(width) * (1.0f / 1598.0f);
  const FLOAT h = static_cast<FLOAT>(height) * (1.0f / 1198.0f);
  const FLOAT s = w < h ? w : h;
  return s < 0.0f ? 0.0f : s > 1.0f ? 1.0f : s;
}

ULONG ulHwlWorkerSlots(const D3dContext* context, ULONG cap) {
  const ULONG n = context->aWorkerSet[WORKER_SLOT_HWL].ulCount;
  return n < 1 ? 1 : n > cap ? cap : n;
}

// Rebuilds the two target masks and reports which bits differ from the previous ones. Bit 0 of w
// enables the R32F check and bit 1 the G16R16 check; with w at 0 the old masks are left alone.
// Without a pixel shader both masks become empty, which counts as a change if either had bits set.
BOOL bHwlCheckTargetKinds(const D3dContext* c, ULONG w, ULONG* masks, ULONG* pixelWord, ULONG* changed) {
  constexpr ULONG kFormatR32F = 114, kFormatG16R16 = 34, kRsAlphaTest = 15, kRsBlend = 27;
  *changed = 0;
  if (!w) return FALSE;
  const ULONG saved[2] = {masks[0], masks[1]};
  masks[0] = masks[1] = 0;
  if (c->pCurrentPixelShader) {
    const bool blend = ulGetRenderState(c, kRsBlend) != 0;
    const bool alphaTest = ulGetRenderState(c, kRsAlphaTest) != 0;
    // The scan ends at the first empty slot, so targets bound after a gap are not considered.
    for (ULONG i = 0; i < D3D_COLOR_TARGETS && c->apTarget[i]; ++i) {
      const SurfRecord* t = c->apTarget[i];
      // Alpha testing rules out target 0 alone, while blending rules out every target for both
      // kinds.
      if ((w & 1) && t->ulFormatCode == kFormatR32F && !blend && t->ulSampleCount < 2 && (i > 0 || !alphaTest))
        masks[0] |= 1u << i;
      else if ((w & 2) && t->ulFormatCode == kFormatG16R16 && !blend)
        masks[1] |= 1u << i;
    }
  }
  *changed = (masks[0] ^ saved[0]) | (masks[1] ^ saved[1]);
  // Even with unchanged masks, any of these bits in the pixel word makes the call set 0x2000 and
  // return TRUE.
  if (!*changed && !(*pixelWord & 0x1042110)) return FALSE;
  *pixelWord |= 0x2000;
  return TRUE;
}

void vHwlEmitEndOfPipe(ULONG predicated, CmdBuf* cmdbuf, ULONG gpuIndex, ULONG hAlloc, ULONG addressLow,
                       ULONG addressHigh, ULONG value);

// Does nothing without a second command buffer or when the block is already valid, so repeated
// calls are cheap.
void vHwlInitEngineSyncBlock(DeviceRecord* device, AllocRecord* block, ULONG* valid, ULONG alignment, ULONG bytes) {
  if (!device->CmdBufs.bSecondCmdBuf || *valid) return;
  const ULONG description[9] = {2, PLACEMENT_LOCAL_INVISIBLE, PLACEMENT_LOCAL};
  std::memset(block, 0, sizeof(*block));
  vAllocCreateAligned(description, device, alignment, bytes, block);
  // The valid word stays 0 on failure, so a later call tries the allocation again.
  if (!block->pvDriver) {
    device->ulDmaAvailable = 0;
    return;
  }
  *valid = 1;
  device->ulDmaAvailable = 1;
  static constexpr ULONG kOffsets[6] = {0, 4, 16, 20, 32, 36};
  static constexpr ULONG kValues[6] = {0, 0, 1, 0, 0, 0};
  const ULONG handle = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(block->hMem));
  // The GPU writes these starting values, 1 at offset 16 and 0 at the other five, so they reach
  // memory when the current command buffer executes, not when this function returns.
  for (ULONG i = 0; i < 6; ++i) {
    const ULONGLONG at = block->ullGpuAddr + kOffsets[i];
    vHwlEmitEndOfPipe(0, device->CmdBufs.pCmdBufCur, 0, handle, static_cast<ULONG>(at), static_cast<ULONG>(at >> 32),
                      kValues[i]);
  }
}

// Clearing the valid word and the block lets the init function create a new one later.
void vHwlFreeEngineSyncBlock(DeviceRecord* device, AllocRecord* block, ULONG* valid) {
  if (!*valid) return;
  if (block->pvDriver) bAllocFree(block, device, nullptr);
  *valid = 0;
  device->ulDmaAvailable = 0;
  std::memset(block, 0, sizeof(*block));
}

// The GPU goes on copying register writes into the block named last until a context control says
// otherwise, so buffers written after the destroy (surface notifies, blits) would write freed memory.
// Another current context has already named its own blocks in the buffer.
void vHwlEndShadowing(D3dContext* context, ULONG* lastUseFence) {
  CmdBuf* cb = context->pCmdBuf;
  if (!cb) return;
  const D3dContext* current = context->pDevice->D3d.pCurrentContext;
  if (current == context || !current) {
    const ULONG off[2] = {0x80000000, 0x80000000};
    bCmdBufWritePacket(cb, Type3Header(PKT3_CONTEXT_CONTROL, 2), off, 2, 0, FALSE);
    *lastUseFence = cb->ulFence;
  }
  // Equal fences mean the buffer being filled is the one that last used this context's blocks. It
  // is submitted now so that those commands do not wait in an open buffer; a fence of 0 means
  // there was no use.
  if (*lastUseFence && *lastUseFence == cb->ulFence) vCmdBufSubmitCurrent(cb);
}
