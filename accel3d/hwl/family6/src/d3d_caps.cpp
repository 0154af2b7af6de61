// Slot 34: the Direct3D 9 caps, extended display modes, query types and the format list of a
// family-6 device. Pure: chip, settings and fixed data; nothing is programmed.
#include <iterator>

#include "core/cmdbuf.h"
#include "core/library_client.h"
#include "hwl/caps_common.h"
#include "hwl6/hwl6.h"
#include "win/status.h"

namespace {

// Placeholders the resolver turns into operation sets.
enum : ULONG {
  OP_DEPTH1 = 1,           // first depth set: Z, ZC or Z0 by "DTex" and "TarnDepthCompareFormats"
  OP_DEPTH2 = 2,           // second depth set: ZC or Z0
  OP_RTD_IF_EXTMODES = 3,  // RTD while "ExtModes" is on, else RT
  OP_PLAIN = 0x4000,       // OFFSCREENPLAIN
  OP_VD_PIXELSIZE = HWL_OP_VD | HWL_FORMAT_OP_PIXELSIZE,
};

enum Cond : BYTE {
  None, Bump, BumpL6V5U5, BumpEarly, Compressed, Sort, Gi, Fetch4, R2vb, Tess, EventFlag, DTexExDF, DTexExtended,
  Extended, Early, Kessa,
};

using Mask = HwlFormatMask;
using When = HwlFormatWhen;

constexpr ULONG F(char a, char b, char c, char d) { return MakeFourcc(a, b, c, d); }
constexpr ULONG kDepth24Of = 76;

// In list order. The video and marker codes the front end passes on by FourCC are written as they
// stand; every other row takes pFormatListAdd's rules.
constexpr HwlFormatRow kFormats[] = {
    {24, 16, HWL_OP_RT, Mask::R, When::Full, None, false},
    {25, 16, HWL_OP_RT, Mask::R, When::Full, None, false},
    {26, 16, HWL_OP_FT, Mask::R, When::Full, None, false},
    {23, 16, HWL_OP_RTD, Mask::A, When::All, None, false},
    {60, 16, HWL_OP_BM, Mask::None, When::All, Bump, false},
    {61, 16, HWL_OP_BM, Mask::None, When::Full, BumpL6V5U5, false},
    {62, 32, HWL_OP_BM, Mask::None, When::Full, Bump, false},
    {63, 32, HWL_OP_BR, Mask::R, When::Full, Bump, false},
    {64, 32, HWL_OP_BM, Mask::None, When::Full, Bump, false},
    {65, 32, HWL_OP_BM, Mask::None, When::Full, BumpEarly, false},
    {67, 32, HWL_OP_BM, Mask::None, When::Full, Bump, false},
    {110, 64, HWL_OP_BR, Mask::R, When::Full, Bump, false},
    {22, 32, HWL_OP_XR, Mask::A, When::All, None, false},
    {21, 32, HWL_OP_AR, Mask::A, When::All, None, false},
    {33, 32, HWL_OP_AR, Mask::A, When::Full, None, false},
    {50, 8, HWL_OP_TX, Mask::None, When::Full, None, false},
    {F('D', 'X', 'T', '1'), 0, HWL_OP_CT, Mask::None, When::All, Compressed, false},
    {F('D', 'X', 'T', '2'), 0, HWL_OP_CT, Mask::None, When::Full, Compressed, false},
    {F('D', 'X', 'T', '3'), 0, HWL_OP_CT, Mask::None, When::Full, Compressed, false},
    {F('D', 'X', 'T', '4'), 0, HWL_OP_CT, Mask::None, When::Full, Compressed, false},
    {F('D', 'X', 'T', '5'), 0, HWL_OP_CT, Mask::None, When::Full, Compressed, false},
    {F('Z', 'Y', 'N', '1'), 8, HWL_OP_BC, Mask::None, When::Full, Compressed, false},
    {F('Z', 'Y', 'N', '2'), 8, HWL_OP_BC, Mask::None, When::Full, Compressed, false},
    {F('U', 'Y', 'V', 'Y'), 0, HWL_OP_VD, Mask::None, When::All, None, false},
    {F('Y', 'U', 'Y', '2'), 0, HWL_OP_VD, Mask::None, When::Full, None, true},
    {F('N', 'V', '1', '2'), 0, HWL_OP_VD, Mask::None, When::Full, None, true},
    {F('N', 'V', '2', '1'), 0, HWL_OP_VD, Mask::None, When::Full, None, true},
    {F('Y', 'V', '1', '2'), 0, HWL_OP_VD, Mask::None, When::Full, None, true},
    {F('A', 'Y', 'U', 'V'), 32, OP_VD_PIXELSIZE, Mask::None, When::Full, None, true},
    {HWL6_FOURCC_SORT, 32, HWL_OP_FT, Mask::None, When::Full, Sort, false},
    {F('S', 'Y', 'V', '2'), 0, HWL_OP_VD, Mask::None, When::Full, None, true},
    {F('I', 'N', 'S', 'T'), 0, HWL_OP_VD, Mask::None, When::Full, Gi, true},
    {F('G', 'E', 'T', '4'), 0, HWL_OP_VD, Mask::None, When::Full, Fetch4, true},
    {F('R', '2', 'V', 'B'), 0, HWL_OP_VD, Mask::None, When::Full, R2vb, true},
    {F('T', 'E', 'S', 'S'), 0, HWL_OP_VD, Mask::None, When::Full, Tess, true},
    {F('T', 'E', 'S', '1'), 0, HWL_OP_VD, Mask::None, When::Full, Tess, true},
    {F('E', 'F', 'L', 'G'), 0, HWL_OP_VD, Mask::None, When::Full, EventFlag, false},
    {70, 16, OP_DEPTH1, Mask::A, When::Filter, None, false},
    {76, 32, OP_DEPTH1, Mask::A, When::Filter, None, false},
    {F('D', 'F', '1', '6'), 16, HWL_OP_Z, Mask::R, When::Full, DTexExDF, false},
    {F('D', 'F', '2', '4'), 32, HWL_OP_Z, Mask::R, When::Full, DTexExDF, false},
    {F('I', 'N', 'T', 'Z'), 32, HWL_OP_Z, Mask::None, When::Full, DTexExtended, false},
    {82, 32, OP_DEPTH2, Mask::A, When::All, None, false},
    {83, 32, OP_DEPTH2, Mask::A, When::All, Early, false},
    {74, 32, OP_DEPTH2, Mask::A, When::Filter, None, false},
    {28, 8, HWL_OP_TX, Mask::None, When::Filter, None, false},
    {F('E', 'A', 'P', 'I'), 0, OP_PLAIN, Mask::None, When::Full, None, true},
    {F('N', 'U', 'L', 'L'), 32, HWL_OP_FT, Mask::A, When::Full, Extended, false},
    {52, 8, HWL_OP_TX, Mask::None, When::Filter, None, false},
    {51, 16, HWL_OP_TX, Mask::None, When::Filter, None, false},
    {31, 32, HWL_OP_RT, Mask::A, When::Filter, None, false},
    {34, 32, HWL_OP_FT, Mask::R, When::Filter, None, false},
    {81, 16, HWL_OP_FT, Mask::R, When::Full, None, false},
    {35, 32, OP_RTD_IF_EXTMODES, Mask::A, When::Filter, None, false},
    {113, 64, HWL_OP_RT, Mask::A, When::Full, None, false},
    {36, 64, HWL_OP_RT, Mask::None, When::Filter, None, false},
    {111, 16, HWL_OP_FT, Mask::R, When::Full, None, false},
    {112, 32, HWL_OP_FT, Mask::R, When::Full, None, false},
    {114, 32, HWL_OP_FT, Mask::R, When::Full, None, false},
    {115, 64, HWL_OP_FT, Mask::R, When::Full, None, false},
    {116, 128, HWL_OP_RT, Mask::R, When::All, None, false},
    {F('R', 'E', 'S', 'Z'), 32, HWL_OP_FT, Mask::None, When::Full, None, false},
    {F('Z', 'Y', 'N', 'P'), 8, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', '8', 'X', '1'), 8, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '8', 'X', '1'), 8, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', '8', 'X', '2'), 16, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '8', 'X', '2'), 16, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '8', 'X', '4'), 32, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', '6', 'X', '1'), 16, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '6', 'X', '1'), 16, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '6', 'X', '2'), 32, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '6', 'X', '4'), 64, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', 'E', 'M', 'A'), 8, HWL_OP_FT, Mask::None, When::Full, Kessa, false},
};

constexpr ULONG kReducedFormats[] = {21, 22, 23, 60, 70, 74, 76, 82, 83, 116, F('D', 'X', 'T', '1'), F('U', 'Y', 'V', 'Y')};

// The layer's own copy of the extended modes: the same five 10-bit modes as family 8.
constexpr D3dDisplayMode kExtModes[] = {
    {640, 480, 60, 35}, {800, 600, 60, 35}, {1024, 768, 60, 35}, {1280, 1024, 60, 35}, {1600, 1200, 60, 35},
};

constexpr ULONG kQueryOcclusion = 9, kQueryTimestamp = 10, kQueryTimestampDisjoint = 11, kQueryTimestampFreq = 12;
constexpr DWORD kCaps2CanAutoGenMipMap = 0x40000000;

// What the slot reads, gathered once.
struct CapsInputs {
  const ULONG* words;
  const Hwl6Settings* tail;
  ULONG ulChip;
  ULONG ulRev;
  bool bEventFlag;
};

ULONG w(const CapsInputs& in, ULONG word) { return in.words[word]; }
bool bEarlyChip(ULONG chip) { return chip == 70 || chip == 71 || chip == 72 || chip == 75; }

void vHwl6FillD3dCapsBase(const CapsInputs& in, D3dCaps9& c) {
  vHwlFillD3dCapsBase(in.words, c);
  vHwlFillTextureCaps(in.words, c);
  const bool tcl = w(in, SET_TCLEnable);
  c.Caps2 |= kCaps2CanAutoGenMipMap;
  c.DevCaps2 = 0x60;
  c.LineCaps = in.tail->ulAALineEnable ? 0x3F : 0x1F;
  c.MaxVolumeExtent = 8192;
  const bool guardband = w(in, SET_RasterGuardbandEnable);
  c.GuardBandLeft = c.GuardBandTop = guardband ? -8192.0f : 0.0f;
  c.GuardBandRight = c.GuardBandBottom = guardband ? 8192.0f : 0.0f;
  c.VertexProcessingCaps = tcl ? 0x17F : 0x100;
}

void vHwl6AddD3dCaps(const CapsInputs& in, D3dCaps9& c) { vHwlFillShaderCaps(in.words, c); }

bool bCondHolds(const void* context, BYTE cond) {
  const CapsInputs& in = *static_cast<const CapsInputs*>(context);
  const Hwl6Settings* t = in.tail;
  switch (cond) {
    case None: return true;
    case Bump: return w(in, SET_ExportBumpMappedTex);
    case BumpL6V5U5: return w(in, SET_ExportBumpMappedTex) && t->ulExportL6V5U5TexFmt;
    case BumpEarly: return w(in, SET_ExportBumpMappedTex) && bEarlyChip(in.ulChip);
    case Compressed: return w(in, SET_ExportCompressedTex);
    case Sort: return bHwl6KeepsSort(in.ulChip, in.ulRev);
    case Gi: return w(in, SET_GI) == 1 || w(in, SET_GISupport) == 1;
    case Fetch4: return true;  // the family defaults always set the fetch-4 flag
    case R2vb: return w(in, SET_R2VB) == 1;
    case Tess: return t->ulTessellationSupport;
    case EventFlag: return in.bEventFlag;
    case DTexExDF: return w(in, SET_DTex) && t->ulExDF;
    case DTexExtended: return w(in, SET_DTex) && t->ulExtendedFormats;
    case Extended: return t->ulExtendedFormats;
    case Early: return bEarlyChip(in.ulChip);
    case Kessa: return w(in, SET_KessaAllowed);
  }
  return false;
}

ULONG ulRowOps(const void* context, ULONG ops) {
  const CapsInputs& in = *static_cast<const CapsInputs*>(context);
  const bool dtex = w(in, SET_DTex);
  const bool compare = dtex && in.tail->ulDepthCompareFormats;
  switch (ops) {
    case OP_DEPTH1: return !dtex ? HWL_OP_Z0 : compare ? HWL_OP_ZC : HWL_OP_Z;
    case OP_DEPTH2: return compare ? HWL_OP_ZC : HWL_OP_Z0;
    case OP_RTD_IF_EXTMODES: return w(in, SET_ExtModes) ? HWL_OP_RTD : HWL_OP_RT;
    default: return ops;
  }
}

void vFilter(const void* context, HwlD3dFormatList* list, ULONG format, ULONG ops, ULONG bits, ULONG mask) {
  const bool reduced = static_cast<const CapsInputs*>(context)->tail->ulReduceCaps & 1;
  vHwl6AddFormatReduced(format, mask, bits, ops, reduced, list);
}

ULONG ulMaskA(const ULONG* words, ULONG chip, ULONG rev) {
  if (words[SET_AntiAlias] == 0) return 0;
  const bool fourSamples = ((chip == 71 || chip == 72) && (rev < 21 || bHwl6Rev(rev, 61, 80))) || chip == 75 ||
                           ((chip == 81 || chip == 82) && bHwl6Rev(rev, 41, 60)) || (chip == 85 && bHwl6Rev(rev, 1, 254));
  return fourSamples ? 10 : 138;
}

void vHwl6BuildFormatList(const CapsInputs& in, HwlD3dFormatList* list) {
  const ULONG maskA = ulMaskA(in.words, in.ulChip, in.ulRev);
  const HwlFormatListRules rules{&in,  &bCondHolds, &ulRowOps, &vFilter, (in.tail->ulReduceCaps & 1) != 0,
                                 maskA, in.tail->ulEnableMsaaRTZFormats ? maskA : 0};
  vHwlBuildFormatList(kFormats, std::size(kFormats), rules, list);
  if (w(in, SET_DTex) && in.tail->ulExDF) list->ulDepth24Format = kDepth24Of;
}

}  // namespace

void vHwl6AddFormatReduced(ULONG format, ULONG mask, ULONG bits, ULONG ops, BOOL reduced, HwlD3dFormatList* list) {
  if (reduced && !bHwlFormatIn(kReducedFormats, std::size(kReducedFormats), format)) return;
  pFormatListAdd(list, format, ops, bits, mask, mask);
}

extern "C" HRESULT APIENTRY dHwl6GetD3dCaps(DeviceRecord* device, HwlD3dCapsRequest* request) {
  if (!device || !request) return S_OK;
  const Hwl6Settings* tail = pHwl6Settings(device);
  if (!tail) return S_OK;
  CapsInputs in{};
  in.words = device->pSettings->aulWord;
  in.tail = tail;
  in.ulChip = ulChipCode(device);
  in.ulRev = ulChipRevision(device);
  in.bEventFlag = tail->ulKernelFeatureState && bKmmHasFeature(device);
  vHwl6FillD3dCapsBase(in, request->Caps);
  request->ulModeCount = std::size(kExtModes);
  request->pModes = const_cast<D3dDisplayMode*>(kExtModes);
  ULONG n = 0;
  request->aulQueryTypes[n++] = kQueryOcclusion;
  if (tail->ulTimeStampQueries) {
    request->aulQueryTypes[n++] = kQueryTimestamp;
    request->aulQueryTypes[n++] = kQueryTimestampFreq;
    request->aulQueryTypes[n++] = kQueryTimestampDisjoint;
  }
  request->ulQueryCount = n;
  vHwl6AddD3dCaps(in, request->Caps);
  vHwl6BuildFormatList(in, &request->Formats);
  request->ulTextureBlendCaps = 0xCF;
  request->ulMaxStippleWidth = request->ulMaxStippleHeight = 0;
  return S_OK;
}
