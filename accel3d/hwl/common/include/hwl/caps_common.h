// What both layers' slots 9 and 34 share: the DirectDraw HAL information (the families differ only in
// their FourCC lists), the Direct3D 9 caps both report, the format-list operation sets and the
// table-driven format-list builder.
#pragma once
#include "core/surf_record.h"
#include "hwl/d3d_caps_request.h"
#include "hwl/hal_info.h"
#include "win/types.h"

// Slot 9 with the family's FourCC list (fixed data the caller keeps).
void vHwlFillHalInfo(const DeviceRecord* device, HwlHalInfo* info, const ULONG* fourCc, ULONG count);
// The FourCC list both families' HAL information reports, in order; family 6 adds "SORT" on some chips.
constexpr ULONG HWL_HAL_FOURCC_COUNT = 27;
inline constexpr ULONG HwlHalFourcc[HWL_HAL_FOURCC_COUNT] = {
    MakeFourcc('Y', 'U', 'Y', '2'), MakeFourcc('U', 'Y', 'V', 'Y'), MakeFourcc('Y', 'V', '1', '2'),
    MakeFourcc('N', 'V', '1', '2'), MakeFourcc('N', 'V', '2', '1'), MakeFourcc('A', 'Y', 'U', 'V'),
    MakeFourcc('D', 'X', 'T', '1'), MakeFourcc('D', 'X', 'T', '2'), MakeFourcc('D', 'X', 'T', '3'),
    MakeFourcc('D', 'X', 'T', '4'), MakeFourcc('D', 'X', 'T', '5'), MakeFourcc('Z', 'Y', 'N', 'C'),
    MakeFourcc('Z', 'Y', 'N', '1'), MakeFourcc('Z', 'Y', 'N', '2'), MakeFourcc('D', 'D', 'E', 'S'),
    MakeFourcc('P', 'B', 'S', 'M'), MakeFourcc('Z', 'Y', 'N', 'P'), MakeFourcc('U', '8', 'X', '1'),
    MakeFourcc('S', '8', 'X', '1'), MakeFourcc('U', '8', 'X', '2'), MakeFourcc('S', '8', 'X', '2'),
    MakeFourcc('S', '8', 'X', '4'), MakeFourcc('U', '6', 'X', '1'), MakeFourcc('S', '6', 'X', '1'),
    MakeFourcc('S', '6', 'X', '2'), MakeFourcc('S', '6', 'X', '4'), MakeFourcc('S', 'E', 'M', 'A'),
};

// ---- slot 34: the caps both families report, from the common settings words ----
void vHwlFillD3dCapsBase(const ULONG* words, D3dCaps9& caps);
void vHwlFillTextureCaps(const ULONG* words, D3dCaps9& caps);
void vHwlFillShaderCaps(const ULONG* words, D3dCaps9& caps);

// ---- the format list ----
enum : ULONG {
  HWL_OP_RT = 0xCA601F,
  HWL_OP_RTD = 0xCA6C1F,
  HWL_OP_FT = 0xC2601F,
  HWL_OP_XR = 0xDAEC1F,
  HWL_OP_AR = 0xDAE11F,
  HWL_OP_TX = 0x826007,
  HWL_OP_CT = 0x82E007,
  HWL_OP_BC = 0x821007,
  HWL_OP_BM = 0x830007,
  HWL_OP_BR = 0x83401F,
  HWL_OP_VD = 0x6000,
  HWL_OP_Z = 0xC1,
  HWL_OP_ZC = 0x800000C1,
  HWL_OP_Z0 = 0xC0,
};

enum class HwlFormatMask : BYTE { None, A, R };
// "all": always; "full": only while the reduced flag is clear; "filter": through the family's filter.
enum class HwlFormatWhen : BYTE { All, Full, Filter };

struct HwlFormatRow {
  ULONG ulFormat;
  ULONG ulBits;
  ULONG ulOps;  // an operation set, or a family's placeholder its resolver turns into one
  HwlFormatMask mask;
  HwlFormatWhen when;
  BYTE cond;     // a family's condition; 0 always holds
  bool bDirect;  // written into the list as it stands, not through pFormatListAdd
};

// The family's answers while the list is built.
struct HwlFormatListRules {
  const void* pvContext;
  bool (*pfnCondHolds)(const void* context, BYTE cond);
  ULONG (*pfnRowOps)(const void* context, ULONG ops);
  // The family's reduced-caps filter for "filter" rows.
  void (*pfnFilter)(const void* context, HwlD3dFormatList* list, ULONG format, ULONG ops, ULONG bits, ULONG mask);
  bool bReduced;
  ULONG ulMaskA;
  ULONG ulMaskR;
};

void vHwlBuildFormatList(const HwlFormatRow* rows, ULONG count, const HwlFormatListRules& rules,
                         HwlD3dFormatList* list);
bool bHwlFormatIn(const ULONG* set, ULONG count, ULONG format);
