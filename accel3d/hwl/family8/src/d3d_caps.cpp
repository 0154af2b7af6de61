// Slot 34: the Direct3D 9 caps, extended display modes, query types and the format list of a
// family-8 device. Pure: chip, settings and fixed data; nothing is programmed.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <iterator>

#include "core/cmdbuf.h"
#include "core/library_client.h"
#include "hwl/d3d_caps_request.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

namespace {

// ---- format-list operation sets ----
enum : ULONG {
  OP_RT = 0xCA601F,
  OP_RTD = 0xCA6C1F,
  OP_FT = 0xC2601F,
  OP_XR = 0xDAEC1F,
  OP_AR = 0xDAE11F,
  OP_TX = 0x826007,
  OP_CT = 0x82E007,
  OP_BC = 0x821007,
  OP_BM = 0x830007,
  OP_BR = 0x83401F,
  OP_VD = 0x6000,
  OP_Z = 0xC1,
  OP_ZC = 0x800000C1,
  OP_Z0 = 0xC0,
  OP_DEPTH = 1,          // Z, ZC or Z0 by "DTex" and "CragDepthCompareFormats"
  OP_RTD_IF_EXTMODES = 2,  // RTD while "ExtModes" is on, else RT
};

enum class Mask : BYTE { None, A, R };
enum class When : BYTE { All, Full, Filter };
enum class Cond : BYTE {
  None, Bump, Compressed, DTex, DTexExtended, Kessa, Gi, R2vb, Extended, EventFlag,
};

struct FormatRow {
  ULONG ulFormat;
  ULONG ulBits;
  ULONG ulOps;
  Mask mask;
  When when;
  Cond cond;
  bool bDirect;  // written into the list as it stands, not through pFormatListAdd
};

constexpr ULONG F(char a, char b, char c, char d) { return MakeFourcc(a, b, c, d); }
constexpr ULONG kDf24 = F('D', 'F', '2', '4');
constexpr ULONG kDepth24Of = 76;

// In list order. The video and marker codes the front end passes on by FourCC (no pixel size, no
// texture use) are written as they stand; every other row takes pFormatListAdd's rules.
constexpr FormatRow kFormats[] = {
    {24, 16, OP_RT, Mask::R, When::Full, Cond::None, false},
    {25, 16, OP_RT, Mask::R, When::Full, Cond::None, false},
    {26, 16, OP_FT, Mask::R, When::Full, Cond::None, false},
    {23, 16, OP_RTD, Mask::A, When::All, Cond::None, false},
    {60, 16, OP_BM, Mask::None, When::All, Cond::Bump, false},
    {62, 32, OP_BM, Mask::None, When::Full, Cond::Bump, false},
    {63, 32, OP_BR, Mask::R, When::Full, Cond::Bump, false},
    {64, 32, OP_BM, Mask::None, When::Full, Cond::Bump, false},
    {67, 32, OP_BM, Mask::None, When::Full, Cond::Bump, false},
    {110, 64, OP_BR, Mask::R, When::Full, Cond::Bump, false},
    {22, 32, OP_XR, Mask::A, When::All, Cond::None, false},
    {21, 32, OP_AR, Mask::A, When::All, Cond::None, false},
    {33, 32, OP_AR, Mask::A, When::Full, Cond::None, false},
    {50, 8, OP_TX, Mask::None, When::Full, Cond::None, false},
    {F('D', 'X', 'T', '1'), 0, OP_CT, Mask::None, When::All, Cond::Compressed, false},
    {F('D', 'X', 'T', '2'), 0, OP_CT, Mask::None, When::Full, Cond::Compressed, false},
    {F('D', 'X', 'T', '3'), 0, OP_CT, Mask::None, When::Full, Cond::Compressed, false},
    {F('D', 'X', 'T', '4'), 0, OP_CT, Mask::None, When::Full, Cond::Compressed, false},
    {F('D', 'X', 'T', '5'), 0, OP_CT, Mask::None, When::Full, Cond::Compressed, false},
    {F('Z', 'Y', 'N', '1'), 8, OP_BC, Mask::None, When::Full, Cond::Compressed, false},
    {F('Z', 'Y', 'N', '2'), 8, OP_BC, Mask::None, When::Full, Cond::Compressed, false},
    {52, 8, OP_TX, Mask::None, When::Filter, Cond::None, false},
    {51, 16, OP_TX, Mask::None, When::Filter, Cond::None, false},
    {31, 32, OP_RT, Mask::A, When::Filter, Cond::None, false},
    {34, 32, OP_FT, Mask::R, When::Filter, Cond::None, false},
    {81, 16, OP_TX, Mask::R, When::Full, Cond::None, false},
    {35, 32, OP_RTD_IF_EXTMODES, Mask::A, When::Filter, Cond::None, false},
    {113, 64, OP_RT, Mask::A, When::Full, Cond::None, false},
    {36, 64, OP_RT, Mask::None, When::Filter, Cond::None, false},
    {111, 16, OP_FT, Mask::R, When::Full, Cond::None, false},
    {112, 32, OP_FT, Mask::R, When::Full, Cond::None, false},
    {114, 32, OP_FT, Mask::R, When::Full, Cond::None, false},
    {115, 64, OP_FT, Mask::R, When::Full, Cond::None, false},
    {116, 128, OP_RT, Mask::R, When::All, Cond::None, false},
    {F('R', 'E', 'S', 'Z'), 32, OP_FT, Mask::None, When::Full, Cond::None, false},
    {70, 16, OP_DEPTH, Mask::A, When::Filter, Cond::None, false},
    {76, 32, OP_DEPTH, Mask::A, When::Filter, Cond::None, false},
    {F('D', 'F', '1', '6'), 16, OP_Z, Mask::A, When::Full, Cond::DTex, false},
    {kDf24, 32, OP_Z, Mask::A, When::Full, Cond::DTex, false},
    {82, 32, OP_DEPTH, Mask::A, When::All, Cond::None, false},
    {74, 32, OP_DEPTH, Mask::A, When::Filter, Cond::None, false},
    {F('I', 'N', 'T', 'Z'), 32, OP_Z, Mask::None, When::Filter, Cond::DTexExtended, false},
    {28, 8, OP_TX, Mask::None, When::Filter, Cond::None, false},
    {F('Z', 'Y', 'N', 'P'), 8, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('U', '8', 'X', '1'), 8, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', '8', 'X', '1'), 8, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('U', '8', 'X', '2'), 16, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', '8', 'X', '2'), 16, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', '8', 'X', '4'), 32, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('U', '6', 'X', '1'), 16, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', '6', 'X', '1'), 16, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', '6', 'X', '2'), 32, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', '6', 'X', '4'), 64, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('S', 'E', 'M', 'A'), 8, OP_FT, Mask::None, When::Full, Cond::Kessa, false},
    {F('U', 'Y', 'V', 'Y'), 0, OP_VD, Mask::None, When::All, Cond::None, false},
    {F('Y', 'U', 'Y', '2'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('N', 'V', '1', '2'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('N', 'V', '2', '1'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('Y', 'V', '1', '2'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('A', 'Y', 'U', 'V'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('S', 'Y', 'V', '2'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('I', 'N', 'S', 'T'), 0, OP_VD, Mask::None, When::Full, Cond::Gi, true},
    {F('G', 'E', 'T', '4'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},  // fetch-4 is always on here
    {F('R', '2', 'V', 'B'), 0, OP_VD, Mask::None, When::Full, Cond::R2vb, true},
    {F('N', 'U', 'L', 'L'), 32, OP_FT, Mask::A, When::Full, Cond::Extended, false},
    {F('T', 'E', 'S', 'S'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('T', 'E', 'S', '1'), 0, OP_VD, Mask::None, When::Full, Cond::None, true},
    {F('E', 'F', 'L', 'G'), 0, OP_VD, Mask::None, When::Filter, Cond::EventFlag, false},
};

constexpr ULONG kReducedFormats[] = {21, 22, 23, 60, 70, 74, 76, 82, 116, F('D', 'X', 'T', '1'), F('U', 'Y', 'V', 'Y')};

constexpr D3dDisplayMode kExtModes[] = {
    {640, 480, 60, 35}, {800, 600, 60, 35}, {1024, 768, 60, 35}, {1280, 1024, 60, 35}, {1600, 1200, 60, 35},
};

constexpr ULONG kQueryOcclusion = 9, kQueryTimestamp = 10, kQueryTimestampDisjoint = 11, kQueryTimestampFreq = 12;

// What the slot reads, gathered once.
struct CapsInputs {
  const ULONG* words;
  const Hwl8Settings* tail;
  ULONG ulMaskA;
  ULONG ulMaskR;
  bool bEventFlag;
};

ULONG w(const CapsInputs& in, ULONG word) { return in.words[word]; }

void vHwl8FillD3dCapsBase(const CapsInputs& in, D3dCaps9& c) {
  const bool tcl = w(in, SET_TCLEnable);
  c.Caps3 = 0xA0;
  c.PresentationIntervals = 1;
  c.CursorCaps = 1;
  c.DevCaps = !tcl ? 0xA1EF1 : w(in, SET_HwIB) ? 0x40B1EF1 : 0xB1EF1;
  c.PrimitiveMiscCaps = 0x1FECF3;
  c.RasterCaps = w(in, SET_AntiAlias) == 2 ? 0xF427CB3 : 0xF4260B3;
  if (w(in, SET_TableFogEnable)) c.RasterCaps |= 0x100;
  if (w(in, SET_WFogEnable)) c.RasterCaps |= 0x100000;
  if (w(in, SET_ZFogEnable)) c.RasterCaps |= 0x200000;
  if (tcl) c.RasterCaps |= 0x10000;
  c.ZCmpCaps = c.AlphaCmpCaps = 0xFF;
  c.SrcBlendCaps = c.DestBlendCaps = 0x3FFF;
  c.ShadeCaps = 0xC528A;
  c.LineCaps = 0x1F;
  const bool guardband = w(in, SET_RasterGuardbandEnable);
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

void vHwl8FillTextureCaps(const CapsInputs& in, D3dCaps9& c) {
  const bool volume = w(in, SET_VolTxEnable);
  c.TextureCaps = w(in, SET_POW2TextureCaps) ? 0x74D4F : 0x14C4D;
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

// A setting such as 30 means version 3.0; a value too wide keeps to its byte.
ULONG ulShaderVersion(ULONG prefix, ULONG v) { return prefix | ((v / 10) & 0xFF) << 8 | (v % 10); }

void vHwl8FillShaderCaps(const CapsInputs& in, D3dCaps9& c) {
  const ULONG vs = w(in, SET_VertexShaderVersion), ps = w(in, SET_PixelShaderVersion);
  c.VertexShaderVersion = ulShaderVersion(0xFFFE0000, vs);
  c.MaxVertexShaderConst = vs ? w(in, SET_VertexShaderConstMax) : 0;
  c.PixelShaderVersion = ulShaderVersion(0xFFFF0000, ps);
  c.PixelShader1xMaxValue = FLT_MAX;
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

bool bReduced(const Hwl8Settings* t) { return t->ulReduceCaps & 1; }

// ---- the format list ----
bool bCondHolds(const CapsInputs& in, Cond cond) {
  switch (cond) {
    case Cond::None: return true;
    case Cond::Bump: return w(in, SET_ExportBumpMappedTex);
    case Cond::Compressed: return w(in, SET_ExportCompressedTex);
    case Cond::DTex: return w(in, SET_DTex);
    case Cond::DTexExtended: return w(in, SET_DTex) && in.tail->ulExtendedFormats;
    case Cond::Kessa: return w(in, SET_KessaAllowed);
    case Cond::Gi: return w(in, SET_GI) == 1 || w(in, SET_GISupport) == 1;
    case Cond::R2vb: return w(in, SET_R2VB) == 1;
    case Cond::Extended: return in.tail->ulExtendedFormats;
    case Cond::EventFlag: return in.bEventFlag;
  }
  return false;
}

ULONG ulRowOps(const CapsInputs& in, ULONG ops) {
  if (ops == OP_RTD_IF_EXTMODES) return w(in, SET_ExtModes) ? OP_RTD : OP_RT;
  if (ops != OP_DEPTH) return ops;
  if (!w(in, SET_DTex)) return OP_Z0;
  return in.tail->ulDepthCompareFormats ? OP_ZC : OP_Z;
}

ULONG ulRowMask(const CapsInputs& in, Mask m) { return m == Mask::A ? in.ulMaskA : m == Mask::R ? in.ulMaskR : 0; }

void vAddDirect(HwlD3dFormatList* list, const FormatRow& row, ULONG ops) {
  // Kept exactly as the row says: no bit-count or mask rules apply.
  const ULONG before = list->ulEntryCount;
  if (!pFormatListAdd(list, row.ulFormat, ops, 1, 0, 0)) return;
  HwlD3dFormatEntry& e = list->pEntries[before];
  e.dwBitCount = row.ulBits;
  e.dwOperations = ops;
}

}  // namespace

void vHwl8AddFormatReduced(const Hwl8Settings* settings, HwlD3dFormatList* list, ULONG format, ULONG ops, ULONG bits,
                           ULONG flipMask, ULONG bltMask) {
  if (bReduced(settings) && std::find(std::begin(kReducedFormats), std::end(kReducedFormats), format) ==
                                std::end(kReducedFormats)) {
    return;
  }
  pFormatListAdd(list, format, ops, bits, flipMask, bltMask);
}

namespace {

void vHwl8BuildFormatList(const CapsInputs& in, HwlD3dFormatList* list) {
  const bool reduced = bReduced(in.tail);
  const bool dtex = w(in, SET_DTex);
  for (const FormatRow& row : kFormats) {
    if (row.when == When::Full && reduced) continue;
    if (!bCondHolds(in, row.cond)) continue;
    const ULONG ops = ulRowOps(in, row.ulOps);
    const ULONG mask = ulRowMask(in, row.mask);
    if (row.when == When::Filter) {
      vHwl8AddFormatReduced(in.tail, list, row.ulFormat, ops, row.ulBits, mask, mask);
    } else if (row.bDirect) {
      vAddDirect(list, row, ops);
    } else {
      pFormatListAdd(list, row.ulFormat, ops, row.ulBits, mask, mask);
    }
  }
  if (dtex) list->ulDepth24Format = kDepth24Of;
}

ULONG ulMaskA(const ULONG* words, ULONG chip, ULONG rev) {
  if (words[SET_AntiAlias] == 0) return 0;
  return bHwl8IsBfcChip(chip, rev) ? 10 : 138;  // the same chips as the fast-vertex band
}

}  // namespace

extern "C" HRESULT APIENTRY dHwl8GetD3dCaps(DeviceRecord* device, HwlD3dCapsRequest* request) {
  if (!device || !request) return S_OK;
  const Hwl8Settings* tail = pHwl8Settings(device);
  if (!tail) return S_OK;
  CapsInputs in{};
  in.words = device->pSettings->aulWord;
  in.tail = tail;
  in.ulMaskA = ulMaskA(in.words, ulChipCode(device), ulChipRevision(device));
  in.ulMaskR = tail->ulEnableMsaaRTFormats ? in.ulMaskA : 0;
  in.bEventFlag = tail->ulReduceCaps & 1 ? false : bKmmHasFeature(device);
  vHwl8FillD3dCapsBase(in, request->Caps);
  vHwl8FillTextureCaps(in, request->Caps);
  vHwl8FillShaderCaps(in, request->Caps);
  vHwl8BuildFormatList(in, &request->Formats);
  request->ulModeCount = std::size(kExtModes);
  request->pModes = const_cast<D3dDisplayMode*>(kExtModes);
  ULONG n = 0;
  request->aulQueryTypes[n++] = kQueryOcclusion;
  if (tail->ulEnableTimeStampQueries) {
    request->aulQueryTypes[n++] = kQueryTimestamp;
    request->aulQueryTypes[n++] = kQueryTimestampFreq;
    request->aulQueryTypes[n++] = kQueryTimestampDisjoint;
  }
  request->ulQueryCount = n;
  request->ulTextureBlendCaps = 0xCF;
  request->ulMaxStippleWidth = request->ulMaxStippleHeight = 0;
  return S_OK;
}
