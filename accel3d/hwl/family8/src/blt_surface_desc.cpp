// The family-8 filler of the blit library's surface descriptor: the device core's common words,
// then the family's slice, tiling, sample, metadata, stencil-plane and GPU-validity words.
#include <cstring>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "core/library_client.h"
#include "hwl8/surface.h"
#include "surface_internal.h"

using namespace hwl8;

namespace {
constexpr ULONG kCaps2Volume = 0x200000;          // fifth flags word
constexpr ULONG kFlags2SuperSample = 1u << 4;     // second flags word
constexpr ULONG kFlagsValidOnGpus = 1u << 23;     // first flags word
constexpr ULONG kFlagsKeepTcLayout = 1u << 24;    // first flags word of the chain top
constexpr ULONG kCapsPrimary = 0x200;             // fourth flags word bit 9

constexpr BYTE kPixelLocationCode[8] = {0, 4, 6, 8, 8, 0, 1, 1};
constexpr BYTE kSuperSampleLocationCode[9] = {0, 0, 6, 8, 8, 8, 8, 8, 8};
constexpr BYTE kSampleLocationCode[9] = {0, 0, 4, 6, 6, 8, 8, 8, 8};

bool bIsDepth(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_ZBUFFER) != 0; }
bool bIsColour(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_3DDEVICE) != 0; }

// Chips outside the TC work-around's default round block counts down, not up.
bool bTcExemptChip(const DeviceRecord* device) {
  const ULONG chip = ulChipCode(device), rev = ulChipRevision(device);
  return chip != 100 && (rev == 1 || rev == 20) && bHwl8InBandW(chip, rev);
}

// On the variant chip the quality level and count yield a mode type that picks code and pattern.
// Elsewhere the count indexes a nine-entry table, and 9 or more gives code 0: four samples give 8
// when supersampled, otherwise 6.
void vFillSamples(BltSurfaceDesc* d, const SurfRecord* s, DeviceRecord* device) {
  const ULONG count = s->ulSampleCount;
  const bool super = (s->ulSurfFlags2 & kFlags2SuperSample) != 0;
  d->SampleCount = count;
  if (bVariant(device)) {
    ULONG first = 0, type = 0, third = 0;
    vHwl8MsaaModeFromLevel(s->ulSampleQuality, count, &first, &type, &third);
    if (super) return;
    d->SampleCode = kPixelLocationCode[type & 7];
    d->SamplePattern[0] = pHwl8PixelSamplePositions(type);
    return;
  }
  const BYTE* codes = super ? kSuperSampleLocationCode : kSampleLocationCode;
  d->SampleCode = count < 9 ? codes[count] : 0;
  for (ULONG i = 0; i < (super ? 2u : 1u); ++i) d->SamplePattern[i] = pHwl8SamplePositions(super, count, i);
}

// The two metadata planes are independent: each needs its own surface flag and the hardware
// record. The last clear words are copied even without either, so a nonzero ClearValue does not
// imply metadata.
void vFillColourMetadata(BltSurfaceDesc* d, SurfRecord* s) {
  const Hwl8SurfWords* w = pHwl8Words(s);
  SurfHwRecord* hw = pHwl8Hw(s);
  if (hw && (s->ulSurfFlags & HWL8_SURF_METADATA)) {
    d->MetaAllocation = &hw->Meta.Color.Cmask;
    d->MetaAddress.Set(hw->Meta.Color.Cmask.ullGpuAddr);
    d->MetaPitch = w->ulCmaskSlice & 0x3FFF;
  }
  if (hw && (s->ulSurfFlags & HWL8_SURF_FMASK)) {
    d->Meta2Allocation = &hw->Fmask;
    d->Meta2Address.Set(hw->Fmask.ullGpuAddr);
    d->Meta2TileSwizzle = s->ulTileWord;
    d->Meta2Size = w->ulFmaskSlice & 0x3FFFFF;
  }
  const ULONG both = HWL8_SURF_METADATA | HWL8_SURF_FMASK;
  if (bHwl8Msaa(s) && (s->ulSurfFlags & both) == both) d->Flags |= BLT_DESC_BOTH_META;
  for (ULONG k = 0; k < 4; ++k) d->ClearValue[k] = w->aulLastClear[k];
}

void vFillDepthMetadata(BltSurfaceDesc* d, SurfRecord* s, DeviceRecord* device) {
  const Hwl8SurfWords* w = pHwl8Words(s);
  SurfHwRecord* hw = pHwl8Hw(s);
  if (hw && (s->ulSurfFlags & HWL8_SURF_METADATA)) {
    d->MetaFlags = ((w->ulHtileSurface >> 2) & 1) | ((w->ulDepthInfo >> 31) << 1);
    d->MetaAllocation = &hw->Meta.Htile;
    d->MetaAddress.Set(hw->Meta.Htile.ullGpuAddr);
    d->MetaTileSwizzle = s->ulTileWord;
    d->MetaPitch = 0;
    d->MetaBlockWidth = d->MetaBlockHeight = 8;
  }
  vHwl8FillStencilPlane(s, d, device);
  // The surface words keep stencil in [0] and the depth bits in [1], the descriptor the reverse,
  // so the two are crossed here.
  d->ClearValue[0] = w->aulLastClear[1];
  d->ClearValue[1] = w->aulLastClear[0];
}

// In AFR mode one valid GPU in the current mask is enough: valid bits 0x2 pass under mask 0x3 but
// not under 0x1. Otherwise a single surface flag answers.
bool bValidForRenderedGpus(const SurfRecord* s, const DeviceRecord* device) {
  if (device->ulAfrMode == 1) return (s->ulMgpuValid & ulGpuMaskTop(device) & 0xFF) != 0;
  return (s->ulSurfFlags & kFlagsValidOnGpus) != 0;
}
}  // namespace

// The layout flag is read from the top of the surface's chain; a surface without one uses its own
// flag.
BOOL bHwl8TcWorkaroundApplies(DeviceRecord* device, SurfRecord* s) {
  if (!(ulTail(device, &Hwl8Settings::ulTCworkarounds) & 1)) return FALSE;
  if (!ulBlockFormatBytes(s->ulFormatCode)) return FALSE;
  const SurfRecord* top = pHwl8ChainTop(s);
  return ((top ? top : s)->ulSurfFlags & kFlagsKeepTcLayout) ? FALSE : TRUE;
}

BOOL bHwl8DepthOrNonDisplay(SurfRecord* s, DeviceRecord* device) {
  if (bIsDepth(s) && pHwl8Words(s)->ulAddrMode > 1) return TRUE;
  return bHwl8NonDisplayOrder(s, device, FALSE);
}

// Unpacks ulTileParams: 0x21053 gives 1, 2, 3, 2, 1 in entries 0-4. With the stencil-split mark,
// entry 1 comes from ulStencilInfo instead; entry 5 comes from the FMASK's own tile word.
void vHwl8FillTileFields(SurfRecord* s, BltSurfaceDesc* d) {
  const ULONG t = s->ulTileParams;
  const Hwl8SurfWords* w = pHwl8Words(s);
  d->TilingParams[0] = (t >> 12) & 0xF;
  d->TilingParams[1] = (w->ulFormatMarks & HWL8_MARK_STENCIL_SPLIT) ? (w->ulStencilInfo >> 8) & 0x7 : (t >> 16) & 0xF;
  d->TilingParams[2] = t & 0x7;
  d->TilingParams[3] = (t >> 3) & 0x7;
  d->TilingParams[4] = (t >> 6) & 0x7;
  const SurfHwRecord* hw = pHwl8Hw(s);
  d->TilingParams[5] = hw && (s->ulSurfFlags & HWL8_SURF_FMASK) ? (hw->ulFmaskTileWord >> 6) & 0x7 : 0;
  d->TilingParams[6] = (t >> 9) & 0x7;
}

// A stencil offset of 0 means no separate plane, and the Aux fields stay untouched. The plane
// shares the surface's allocation, so only its address and swizzle differ.
void vHwl8FillStencilPlane(SurfRecord* s, BltSurfaceDesc* d, DeviceRecord* device) {
  const Hwl8SurfWords* w = pHwl8Words(s);
  if (!w->ulStencilOffset) return;
  d->AuxAllocation = &s->Alloc;
  d->AuxAddress.Set(s->ullSurfGpuAddr + w->ulStencilOffset);
  d->AuxTileSwizzle = w->ulStencilSwizzle;
  if ((s->ulSurfFlags & HWL8_SURF_METADATA) && ulTail(device, &Hwl8Settings::ulHiSEnabled)) d->Flags |= 1u << 4;
}

// Starts from zeros because the helpers write only the fields that apply, and callers reuse one
// descriptor for several surfaces. Flags a caller adds must therefore be set after this call.
void vHwl8FillBltSurfaceDesc(BltSurfaceDesc* d, DeviceRecord* device, SurfRecord* s, ULONG offsetLow,
                             ULONG offsetHigh) {
  std::memset(d, 0, sizeof(*d));
  vHwFillSurfInfo(device, d, s);
  const Hwl8SurfWords* w = pHwl8Words(s);
  if (ulBlockFormatBytes(s->ulFormatCode) && bTcExemptChip(device) && !bHwl8TcWorkaroundApplies(device, s)) {
    // 10 texels give 2 blocks here, where rounding up would give 3; fewer than 4 give 1, so that
    // no extent is 0.
    d->Width = s->ulWidth >> 2 ? s->ulWidth >> 2 : 1;
    d->Height = s->ulHeight >> 2 ? s->ulHeight >> 2 : 1;
  }
  // A slice size of 0 names no slice: the offset cannot be divided.
  const ULONGLONG offset = ULONGLONG{offsetHigh} << 32 | offsetLow;
  // An offset of 0x30000 with slices of 0x10000 bytes gives slice 3; a remainder is dropped.
  if ((s->ulCaps2 & kCaps2Volume) && s->ulSliceWord) d->SliceIndex = static_cast<ULONG>(offset / s->ulSliceWord);
  d->Format = w->ulHwFormat;
  d->TileMode = Hwl8ArrayModeTable[w->ulAddrMode < 19 ? w->ulAddrMode : 0][0];
  d->IsDepth = bHwl8DepthOrNonDisplay(s, device);
  vHwl8FillTileFields(s, d);
  if (bHwl8Msaa(s)) vFillSamples(d, s, device);
  if (bIsColour(s)) vFillColourMetadata(d, s);
  if (bIsDepth(s)) vFillDepthMetadata(d, s, device);
  if (bValidForRenderedGpus(s, device)) d->Flags |= BLT_DESC_COLOR_META;
}

// Call after vHwl8FillBltSurfaceDesc: this replaces addresses stored there, and the AuxAllocation
// set there tells whether a stencil address needs replacing too.
void vHwl8UseAllocOffsets(BltSurfaceDesc* d, SurfRecord* s, DeviceRecord* device) {
  if (!bHwCommandManagerActive(device) || device->aulOrrinCaps[1]) {
    d->GpuAddress.Set(s->ulAllocOffset);
    if (d->AuxAllocation) d->AuxAddress.Set(pHwl8Words(s)->ulStencilOffset);
  }
  if (!device->Ks.bEmuActive && (s->ulCaps & kCapsPrimary)) d->TileMode = 1;
}

// shift is an addend, not a bit count: extent 10 gives 3 blocks with shift 3 and 2 with shift 0.
// Sums from 0 to 7 give 1. The sum must not be negative, since it is taken as unsigned.
LONG lHwl8BlockCount(LONG extent, ULONG shift) {
  const ULONG sum = static_cast<ULONG>(extent) + shift;
  return sum > 7 ? static_cast<LONG>(sum >> 2) : 1;
}

// Only the extents are scaled; left and top keep their values. With shift 3, left 8 and right 18
// become 8 and 11.
void vHwl8ScaleBlockRect(SurfRecord* s, ULONG shift, RECTL* r) {
  if (!(pHwl8Words(s)->ulFormatMarks & 0x4) || !ulBlockFormatBytes(s->ulFormatCode)) return;
  r->right = r->left + lHwl8BlockCount(r->right - r->left, shift);
  r->bottom = r->top + lHwl8BlockCount(r->bottom - r->top, shift);
}
