// Slot 34: the Direct3D 9 caps, extended display modes, query types and the format list of a
// family-8 device. Pure: chip, settings and fixed data; nothing is programmed.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <iterator>

#include "core/cmdbuf.h"
#include "core/library_client.h"
#include "hwl/caps_common.h"
#include "hwl8/hwl8.h"
#include "win/status.h"

namespace {

// Placeholders the resolver turns into operation sets.
enum : ULONG {
  // Plain aliases that keep the table rows short. OP_DEPTH and OP_RTD_IF_EXTMODES must stay
  // different from all of these values, because ulRowOps recognises them by comparing the whole
  // number.
  OP_RT = HWL_OP_RT, OP_RTD = HWL_OP_RTD, OP_FT = HWL_OP_FT, OP_XR = HWL_OP_XR, OP_AR = HWL_OP_AR,
  OP_TX = HWL_OP_TX, OP_CT = HWL_OP_CT, OP_BC = HWL_OP_BC, OP_BM = HWL_OP_BM, OP_BR = HWL_OP_BR,
  OP_VD = HWL_OP_VD, OP_Z = HWL_OP_Z, OP_ZC = HWL_OP_ZC, OP_Z0 = HWL_OP_Z0,
  OP_DEPTH = 1,            // Z, ZC or Z0 by "DTex" and "CragDepthCompareFormats"
  OP_RTD_IF_EXTMODES = 2,  // RTD while "ExtModes" is on, else RT
};

using Mask = HwlFormatMask;
using When = HwlFormatWhen;
// Kept to one byte so that a table row can carry it. A new name needs its own case in bCondHolds,
// or it reads as false there.
enum Cond : BYTE {
  None, Bump, Compressed, DTex, DTexExtended, Kessa, Gi, R2vb, Extended, EventFlag,
};
using FormatRow = HwlFormatRow;

constexpr ULONG F(char a, char b, char c, char d) { return MakeFourcc(a, b, c, d); }
constexpr ULONG kDf24 = F('D', 'F', '2', '4');
// The same code as the 76 row of the table; the list reports it as its 24-bit depth format while
// SET_DTex is on.
constexpr ULONG kDepth24Of = 76;

// In list order. The video and marker codes the front end passes on by FourCC (no pixel size, no
// texture use) are written as they stand; every other row takes pFormatListAdd's rules.
constexpr FormatRow kFormats[] = {
    {24, 16, OP_RT, Mask::R, When::Full, None, false},
    {25, 16, OP_RT, Mask::R, When::Full, None, false},
    {26, 16, OP_FT, Mask::R, When::Full, None, false},
    {23, 16, OP_RTD, Mask::A, When::All, None, false},
    {60, 16, OP_BM, Mask::None, When::All, Bump, false},
    {62, 32, OP_BM, Mask::None, When::Full, Bump, false},
    {63, 32, OP_BR, Mask::R, When::Full, Bump, false},
    {64, 32, OP_BM, Mask::None, When::Full, Bump, false},
    {67, 32, OP_BM, Mask::None, When::Full, Bump, false},
    {110, 64, OP_BR, Mask::R, When::Full, Bump, false},
    {22, 32, OP_XR, Mask::A, When::All, None, false},
    {21, 32, OP_AR, Mask::A, When::All, None, false},
    {33, 32, OP_AR, Mask::A, When::Full, None, false},
    {50, 8, OP_TX, Mask::None, When::Full, None, false},
    {F('D', 'X', 'T', '1'), 0, OP_CT, Mask::None, When::All, Compressed, false},
    {F('D', 'X', 'T', '2'), 0, OP_CT, Mask::None, When::Full, Compressed, false},
    {F('D', 'X', 'T', '3'), 0, OP_CT, Mask::None, When::Full, Compressed, false},
    {F('D', 'X', 'T', '4'), 0, OP_CT, Mask::None, When::Full, Compressed, false},
    {F('D', 'X', 'T', '5'), 0, OP_CT, Mask::None, When::Full, Compressed, false},
    {F('Z', 'Y', 'N', '1'), 8, OP_BC, Mask::None, When::Full, Compressed, false},
    {F('Z', 'Y', 'N', '2'), 8, OP_BC, Mask::None, When::Full, Compressed, false},
    {52, 8, OP_TX, Mask::None, When::Filter, None, false},
    {51, 16, OP_TX, Mask::None, When::Filter, None, false},
    {31, 32, OP_RT, Mask::A, When::Filter, None, false},
    {34, 32, OP_FT, Mask::R, When::Filter, None, false},
    {81, 16, OP_TX, Mask::R, When::Full, None, false},
    {35, 32, OP_RTD_IF_EXTMODES, Mask::A, When::Filter, None, false},
    {113, 64, OP_RT, Mask::A, When::Full, None, false},
    {36, 64, OP_RT, Mask::None, When::Filter, None, false},
    {111, 16, OP_FT, Mask::R, When::Full, None, false},
    {112, 32, OP_FT, Mask::R, When::Full, None, false},
    {114, 32, OP_FT, Mask::R, When::Full, None, false},
    {115, 64, OP_FT, Mask::R, When::Full, None, false},
    {116, 128, OP_RT, Mask::R, When::All, None, false},
    {F('R', 'E', 'S', 'Z'), 32, OP_FT, Mask::None, When::Full, None, false},
    {70, 16, OP_DEPTH, Mask::A, When::Filter, None, false},
    {76, 32, OP_DEPTH, Mask::A, When::Filter, None, false},
    {F('D', 'F', '1', '6'), 16, OP_Z, Mask::A, When::Full, DTex, false},
    {kDf24, 32, OP_Z, Mask::A, When::Full, DTex, false},
    {82, 32, OP_DEPTH, Mask::A, When::All, None, false},
    {74, 32, OP_DEPTH, Mask::A, When::Filter, None, false},
    {F('I', 'N', 'T', 'Z'), 32, OP_Z, Mask::None, When::Filter, DTexExtended, false},
    {28, 8, OP_TX, Mask::None, When::Filter, None, false},
    {F('Z', 'Y', 'N', 'P'), 8, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', '8', 'X', '1'), 8, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '8', 'X', '1'), 8, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', '8', 'X', '2'), 16, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '8', 'X', '2'), 16, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '8', 'X', '4'), 32, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', '6', 'X', '1'), 16, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '6', 'X', '1'), 16, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '6', 'X', '2'), 32, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', '6', 'X', '4'), 64, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('S', 'E', 'M', 'A'), 8, OP_FT, Mask::None, When::Full, Kessa, false},
    {F('U', 'Y', 'V', 'Y'), 0, OP_VD, Mask::None, When::All, None, false},
    {F('Y', 'U', 'Y', '2'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('N', 'V', '1', '2'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('N', 'V', '2', '1'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('Y', 'V', '1', '2'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('A', 'Y', 'U', 'V'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('S', 'Y', 'V', '2'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('I', 'N', 'S', 'T'), 0, OP_VD, Mask::None, When::Full, Gi, true},
    {F('G', 'E', 'T', '4'), 0, OP_VD, Mask::None, When::Full, None, true},  // fetch-4 is always on here
    {F('R', '2', 'V', 'B'), 0, OP_VD, Mask::None, When::Full, R2vb, true},
    {F('N', 'U', 'L', 'L'), 32, OP_FT, Mask::A, When::Full, Extended, false},
    {F('T', 'E', 'S', 'S'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('T', 'E', 'S', '1'), 0, OP_VD, Mask::None, When::Full, None, true},
    {F('E', 'F', 'L', 'G'), 0, OP_VD, Mask::None, When::Filter, EventFlag, false},
};

// This is a filter and adds nothing by itself: a code also needs its row in kFormats. It names the
// codes of all the When::All rows and, of the When::Filter rows, only 70, 74 and 76.
constexpr ULONG kReducedFormats[] = {21, 22, 23, 60, 70, 74, 76, 82, 116, F('D', 'X', 'T', '1'), F('U', 'Y', 'V', 'Y')};

// Every mode uses format 35, whose own table row takes its operations from SET_ExtModes.
constexpr D3dDisplayMode kExtModes[] = {
    {640, 480, 60, 35}, {800, 600, 60, 35}, {1024, 768, 60, 35}, {1280, 1024, 60, 35}, {1600, 1200, 60, 35},
};

// These go to the caller as they are, so they must keep Direct3D's own query-type numbers.
constexpr ULONG kQueryOcclusion = 9, kQueryTimestamp = 10, kQueryTimestampDisjoint = 11, kQueryTimestampFreq = 12;

// What the slot reads, gathered once.
struct CapsInputs {
  // Borrowed from the device's settings, like the tail below. The struct lives on the stack of
  // dHwl8GetD3dCaps and must not be kept after that call.
  const ULONG* words;
  const Hwl8Settings* tail;
  ULONG ulMaskA;
  // Either equal to ulMaskA or 0, depending on ulEnableMsaaRTFormats, so it is also 0 whenever
  // antialiasing is off.
  ULONG ulMaskR;
  bool bEventFlag;
};

ULONG w(const CapsInputs& in, ULONG word) { return in.words[word]; }

// Only bit 0 counts: a setting of 2 leaves the full list in place.
bool bReduced(const Hwl8Settings* t) { return t->ulReduceCaps & 1; }

// ---- the format list ----
bool bCondHolds(const void* context, BYTE cond) {
  // The untyped pointer is the one placed in the rules by vHwl8BuildFormatList, so it must point
  // to a CapsInputs. The same holds for ulRowOps and vFilter.
  const CapsInputs& in = *static_cast<const CapsInputs*>(context);
  switch (cond) {
    case None: return true;
    case Bump: return w(in, SET_ExportBumpMappedTex);
    case Compressed: return w(in, SET_ExportCompressedTex);
    case DTex: return w(in, SET_DTex);
    // Needs both settings, so INTZ disappears together with DF16 and DF24 when SET_DTex is off.
    case DTexExtended: return w(in, SET_DTex) && in.tail->ulExtendedFormats;
    case Kessa: return w(in, SET_KessaAllowed);
    // The comparison is with exactly 1, so any other nonzero value does not satisfy the condition.
    // R2vb below follows the same rule, while most cases accept any nonzero value.
    case Gi: return w(in, SET_GI) == 1 || w(in, SET_GISupport) == 1;
    case R2vb: return w(in, SET_R2VB) == 1;
    case Extended: return in.tail->ulExtendedFormats;
    case EventFlag: return in.bEventFlag;
  }
  // Reached only by a byte outside the enumeration, which counts as a condition that does not
  // hold.
  return false;
}

// Replaces the two placeholders and passes all other operation sets through unchanged. For the row
// of format 76, SET_DTex at 0 gives OP_Z0; with it on, ulDepthCompareFormats decides between OP_ZC
// and OP_Z.
ULONG ulRowOps(const void* context, ULONG ops) {
  const CapsInputs& in = *static_cast<const CapsInputs*>(context);
  if (ops == OP_RTD_IF_EXTMODES) return w(in, SET_ExtModes) ? OP_RTD : OP_RT;
  if (ops != OP_DEPTH) return ops;
  if (!w(in, SET_DTex)) return OP_Z0;
  return in.tail->ulDepthCompareFormats ? OP_ZC : OP_Z;
}

}  // namespace

// Defined outside the unnamed namespaces, so other units can add formats under the same
// restriction. With reduced caps, format 113 is dropped without notice and 116 goes through; with
// full caps everything reaches pFormatListAdd.
void vHwl8AddFormatReduced(const Hwl8Settings* settings, HwlD3dFormatList* list, ULONG format, ULONG ops, ULONG bits,
                           ULONG flipMask, ULONG bltMask) {
  if (bReduced(settings) && !bHwlFormatIn(kReducedFormats, std::size(kReducedFormats), format)) return;
  pFormatListAdd(list, format, ops, bits, flipMask, bltMask);
}

namespace {

// Adapts the shared builder's callback to the function above, using the single mask of a row for
// both flip and blt.
void vFilter(const void* context, HwlD3dFormatList* list, ULONG format, ULONG ops, ULONG bits, ULONG mask) {
  vHwl8AddFormatReduced(static_cast<const CapsInputs*>(context)->tail, list, format, ops, bits, mask, mask);
}

void vHwl8BuildFormatList(const CapsInputs& in, HwlD3dFormatList* list) {
  // Holds the address of the inputs and the three callbacks that read them back, so both only need
  // to live until the builder returns.
  const HwlFormatListRules rules{&in, &bCondHolds, &ulRowOps, &vFilter, bReduced(in.tail), in.ulMaskA, in.ulMaskR};
  vHwlBuildFormatList(kFormats, std::size(kFormats), rules, list);
  // Written only when SET_DTex is on; otherwise the field keeps whatever the request came in with.
  if (w(in, SET_DTex)) list->ulDepth24Format = kDepth24Of;
}

// No antialiasing means an empty mask. Otherwise 10 has bits 1 and 3 set, and 138 has the same two
// plus bit 7, so the listed chips lack only that top bit.
ULONG ulMaskA(const ULONG* words, ULONG chip, ULONG rev) {
  if (words[SET_AntiAlias] == 0) return 0;
  return bHwl8IsBfcChip(chip, rev) ? 10 : 138;  // the same chips as the fast-vertex band
}

}  // namespace

extern "C" HRESULT APIENTRY dHwl8GetD3dCaps(DeviceRecord* device, HwlD3dCapsRequest* request) {
  // A null argument, or a device without a tail below, still reports success and leaves the
  // request untouched, so the caller cannot tell from the result whether it was filled.
  if (!device || !request) return S_OK;
  const Hwl8Settings* tail = pHwl8Settings(device);
  if (!tail) return S_OK;
  CapsInputs in{};
  in.words = device->pSettings->aulWord;
  in.tail = tail;
  // The inputs must be complete before the list is built, because the callbacks read them for each
  // row. The R mask on the next line is derived from this one.
  in.ulMaskA = ulMaskA(in.words, ulChipCode(device), ulChipRevision(device));
  in.ulMaskR = tail->ulEnableMsaaRTFormats ? in.ulMaskA : 0;
  in.bEventFlag = tail->ulKernelFeatureState && bKmmHasFeature(device);
  vHwlFillD3dCapsBase(in.words, request->Caps);
  vHwlFillTextureCaps(in.words, request->Caps);
  vHwlFillShaderCaps(in.words, request->Caps);
  vHwl8BuildFormatList(in, &request->Formats);
  request->ulModeCount = std::size(kExtModes);
  // The cast is there only because the request's field is not const. The table is constant data
  // shared by all callers, so nobody may write through this pointer.
  request->pModes = const_cast<D3dDisplayMode*>(kExtModes);
  ULONG n = 0;
  // Occlusion is offered on every device. The timestamp types come as a set of three, so the count
  // below is 1 or 4 and the array needs room for four entries.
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
