// The HAL information and Direct3D caps both families report, and the format-list builder.
#include "hwl/caps_common.h"

#include <bit>
#include <cfloat>

#include "core/device_record.h"
#include "core/settings.h"

namespace {

constexpr ULONG kSurfaceBitDepths = 0xD00;  // 8, 16 and 32 bits
constexpr DWORD kCaps = 0x904203C1;
constexpr DWORD kCaps8Bit = 0x904200C1;  // no FourCC or stretching blits from a palettised primary
constexpr DWORD kCaps2 = 0x409E00;
constexpr DWORD kCKeyCaps = 0x201;
constexpr DWORD kFxCaps = 0x15420;
constexpr DWORD kPalCaps = 4;
constexpr DWORD kSurfaceCaps = 0x3042727C;
constexpr DWORD kSysVidBltCaps = 0x80000040;
constexpr DWORD kSvbCaps2 = 0x800;
// adwReserved260 starts at byte 260 of the structure, so the index is (312 - 260) / 4 = 13.
constexpr ULONG kSvbCaps2Word = (312 - 260) / 4;  // dwSVBCaps2 sits at byte 312 of the core caps
// The eight ROP words hold one bit for each of the 256 raster operations: operation r is bit r %
// 32 of word r / 32. SRCCOPY is operation 0xCC = 204, which gives word 6, bit 12, that is 0x1000.
constexpr DWORD kRopSrcCopyWord6 = 0x1000;
constexpr DWORD kMoreCaps2CubeMap = 0x200;

// Word indices into aulNonLocalCaps: five single words, then the eight ROP words, so NL_ROPS is 5
// and NL_WORDS is 13.
enum NonLocalCaps : ULONG { NL_SIZE, NL_CAPS, NL_CAPS2, NL_CKEY, NL_FX, NL_ROPS, NL_WORDS = NL_ROPS + 8 };

// A setting such as 30 means version 3.0; a value too wide keeps to its byte.
ULONG ulShaderVersion(ULONG prefix, ULONG v) { return prefix | ((v / 10) & 0xFF) << 8 | (v % 10); }

// The entry is added with a bit count of 1 and empty masks, then patched in place with the row's
// own bit count and operations. `before` is its index only because a new entry goes to the end of
// the list; after a failed add there is nothing there to patch.
void vAddDirect(HwlD3dFormatList* list, const HwlFormatRow& row, ULONG ops) {
  // Kept exactly as the row says: no bit-count or mask rules apply.
  const ULONG before = list->ulEntryCount;
  if (!pFormatListAdd(list, row.ulFormat, ops, 1, 0, 0)) return;
  HwlD3dFormatEntry& e = list->pEntries[before];
  e.dwBitCount = row.ulBits;
  e.dwOperations = ops;
}

}  // namespace

// Only the words named here are written, so the caller must have set the others, such as the
// remaining ROP words, beforehand. The FourCC array is kept by pointer and must outlive `info`. A
// null device counts as not palettised.
void vHwlFillHalInfo(const DeviceRecord* device, HwlHalInfo* info, const ULONG* fourCc, ULONG count) {
  static_assert(NL_WORDS == 13 && sizeof(HwlHalInfo::aulNonLocalCaps) == 52);
  info->ulFourCcCount = count;
  info->pulFourCc = const_cast<ULONG*>(fourCc);
  info->ulWord = kSurfaceBitDepths;
  DDNTCORECAPS& c = info->Caps;
  const bool palettised = device && device->ddpfDisplay.dwRGBBitCount == 8;
  c.dwCaps = palettised ? kCaps8Bit : kCaps;
  c.dwCaps2 = kCaps2;
  c.dwCKeyCaps = kCKeyCaps;
  c.dwFXCaps = kFxCaps;
  c.dwPalCaps = kPalCaps;
  c.ddsCaps.dwCaps = kSurfaceCaps;
  c.dwSVBCaps = c.dwVSBCaps = kSysVidBltCaps;
  c.dwSVBRops[6] = c.dwVSBRops[6] = kRopSrcCopyWord6;
  c.adwReserved260[kSvbCaps2Word] = kSvbCaps2;
  ULONG* nl = info->aulNonLocalCaps;
  nl[NL_SIZE] = sizeof(info->aulNonLocalCaps);
  nl[NL_CAPS] = kCaps;
  nl[NL_CAPS2] = 0;
  nl[NL_CKEY] = kCKeyCaps;
  nl[NL_FX] = kFxCaps;
  nl[NL_ROPS + 0] = 1;           // BLACKNESS
  nl[NL_ROPS + 6] = kRopSrcCopyWord6;
  nl[NL_ROPS + 7] = 0x80000000;  // WHITENESS
  info->aulMoreSurfaceCaps[0] = kMoreCaps2CubeMap;
  info->aulMoreSurfaceCaps[1] = info->aulMoreSurfaceCaps[2] = 0;
}

// `w` is the settings array, indexed by the SET_ values. With TCLEnable off, the vertex-processing
// caps, lights, clip planes and blend matrices are all reported as 0; keep these fields in step
// when one changes.
void vHwlFillD3dCapsBase(const ULONG* w, D3dCaps9& c) {
  const bool tcl = w[SET_TCLEnable];
  c.Caps3 = 0xA0;
  c.PresentationIntervals = 1;
  c.CursorCaps = 1;
  c.DevCaps = !tcl ? 0xA1EF1 : w[SET_HwIB] ? 0x40B1EF1 : 0xB1EF1;
  c.PrimitiveMiscCaps = 0x1FECF3;
  c.RasterCaps = w[SET_AntiAlias] == 2 ? 0xF427CB3 : 0xF4260B3;
  if (w[SET_TableFogEnable]) c.RasterCaps |= 0x100;
  if (w[SET_WFogEnable]) c.RasterCaps |= 0x100000;
  if (w[SET_ZFogEnable]) c.RasterCaps |= 0x200000;
  if (tcl) c.RasterCaps |= 0x10000;
  c.ZCmpCaps = c.AlphaCmpCaps = 0xFF;
  c.SrcBlendCaps = c.DestBlendCaps = 0x3FFF;
  c.ShadeCaps = 0xC528A;
  c.LineCaps = 0x1F;
  const bool guardband = w[SET_RasterGuardbandEnable];
  c.GuardBandLeft = c.GuardBandTop = guardband ? -32768.0f : 0.0f;
  c.GuardBandRight = c.GuardBandBottom = guardband ? 32768.0f : 0.0f;
  c.ExtentsAdjust = 0.0f;
  c.MaxVertexW = std::bit_cast<FLOAT>(0x501502F9u);
  c.StencilCaps = 0x1FF;
  c.FVFCaps = 0x100008;
  c.TextureOpCaps = 0x3FFFFFF;
  c.MaxTextureBlendStages = c.MaxSimultaneousTextures = 8;
  c.VertexProcessingCaps = tcl ? 0x17F : 0;
  c.MaxActiveLights = tcl ? 8 : 0;
  c.MaxUserClipPlanes = tcl ? 6 : 0;
  c.MaxVertexBlendMatrices = tcl ? 4 : 0;
  c.MaxVertexBlendMatrixIndex = 0;
  c.MaxPointSize = 256.0f;
  // 0x555555 is 0xFFFFFF / 3, so the longest triangle list uses 0xFFFFFF indices.
  c.MaxPrimitiveCount = 0x555555;
  c.MaxVertexIndex = 0xFFFFFF;
  c.MaxStreams = 16;
  c.MaxStreamStride = 508;
  c.DevCaps2 = 0x40000060;
  c.MaxNpatchTessellationLevel = 1.0f;
  c.DeclTypes = 0x3FF;
  c.NumSimultaneousRTs = 4;
  c.StretchRectFilterCaps = 0x3000300;
  c.MaxVShaderInstructionsExecuted = c.MaxPShaderInstructionsExecuted = 0xFFFFFFFF;
}

void vHwlFillTextureCaps(const ULONG* w, D3dCaps9& c) {
  const bool volume = w[SET_VolTxEnable];
  c.TextureCaps = w[SET_POW2TextureCaps] ? 0x74D4F : 0x14C4D;
  if (volume) c.TextureCaps |= 0xA000;
  c.TextureFilterCaps = 0x703073F;
  c.CubeTextureFilterCaps = 0x3030300;
  c.VolumeTextureFilterCaps = volume ? 0x7030700 : 0;
  c.TextureAddressCaps = 0x3F;
  c.VolumeTextureAddressCaps = volume ? 0x3F : 0;
  c.MaxTextureWidth = c.MaxTextureHeight = 8192;
  c.MaxVolumeExtent = 16384;
  c.MaxTextureRepeat = c.MaxTextureAspectRatio = 8192;
  c.MaxAnisotropy = 16;
  c.VertexTextureFilterCaps = 0x3000300;
}

void vHwlFillShaderCaps(const ULONG* w, D3dCaps9& c) {
  const ULONG vs = w[SET_VertexShaderVersion], ps = w[SET_PixelShaderVersion];
  // A setting of 30 gives 0xFFFE0300 and 21 gives 0xFFFE0201. A setting of 0 leaves the bare
  // prefix, and the constant count below is then 0 too.
  c.VertexShaderVersion = ulShaderVersion(0xFFFE0000, vs);
  c.MaxVertexShaderConst = vs ? w[SET_VertexShaderConstMax] : 0;
  c.PixelShaderVersion = ulShaderVersion(0xFFFF0000, ps);
  c.PixelShader1xMaxValue = FLT_MAX;
  // This word is OR-ed while the others are assigned, so it must hold a defined value before the
  // call.
  c.VS20Caps.aulWord[0] |= 1;
  c.VS20Caps.aulWord[1] = 24;
  c.VS20Caps.aulWord[2] = 32;
  c.VS20Caps.aulWord[3] = 4;
  c.PS20Caps.aulWord[0] = 31;
  c.PS20Caps.aulWord[1] = 24;
  c.PS20Caps.aulWord[2] = 32;
  c.PS20Caps.aulWord[3] = 4;
  c.PS20Caps.aulWord[4] = 512;
  c.MaxVertexShader30InstructionSlots = c.MaxPixelShader30InstructionSlots = 32768;
}

bool bHwlFormatIn(const ULONG* set, ULONG count, ULONG format) {
  for (ULONG i = 0; i < count; ++i) {
    if (set[i] == format) return true;
  }
  return false;
}

// Rows are handled in table order, which is therefore the order of the entries. `when` and `cond`
// can drop a row (a zero `cond` means no condition); pfnRowOps then turns the row's operations
// into the final ones.
void vHwlBuildFormatList(const HwlFormatRow* rows, ULONG count, const HwlFormatListRules& rules,
                         HwlD3dFormatList* list) {
  for (ULONG i = 0; i < count; ++i) {
    const HwlFormatRow& row = rows[i];
    if (row.when == HwlFormatWhen::Full && rules.bReduced) continue;
    if (row.cond && !rules.pfnCondHolds(rules.pvContext, row.cond)) continue;
    const ULONG ops = rules.pfnRowOps(rules.pvContext, row.ulOps);
    const ULONG mask = row.mask == HwlFormatMask::A ? rules.ulMaskA : row.mask == HwlFormatMask::R ? rules.ulMaskR : 0;
    // Filter is tested before bDirect, so a row with both goes to the callback, which itself
    // decides what to add to the list.
    if (row.when == HwlFormatWhen::Filter) {
      rules.pfnFilter(rules.pvContext, list, row.ulFormat, ops, row.ulBits, mask);
    } else if (row.bDirect) {
      vAddDirect(list, row, ops);
    } else {
      pFormatListAdd(list, row.ulFormat, ops, row.ulBits, mask, mask);
    }
  }
}
