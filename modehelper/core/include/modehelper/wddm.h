// The Windows display driver model's path. So far only what the dispatcher and the main object call,
// each answering as a path that is not there yet (31).
#pragma once
#include "modehelper/modehelper_types.h"

struct AdapterDriverConfig {
  DWORD words[52];
};
static_assert(sizeof(AdapterDriverConfig) == 208);

class CWDDM {
 public:
  static DWORD GetDIAdapterConfig(HDC hDC, AdapterDriverConfig* pConfig, DWORD destination);
  static DWORD GetDesktopConfiguration(DWORD index, DWORD* pdwCurrentMode, DWORD* peCurrentConfig, DWORD destination);
  static DWORD GetRotationForHead(DWORD* pulAngle, DWORD index, DWORD headId, DWORD destination);
  static DWORD ChangeModesOfCurrentConfiguration(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet,
                                                 DWORD destination);
  static DWORD SwapCloneHeads(const DEVMODEW* pwdmModeToSet, DWORD indexHead1, DWORD destination);
  static DWORD SetCloneFromDualView(const DEVMODEW* pwdmModeToSet, BOOL swap, DWORD index0, DWORD index1,
                                    DWORD destination);
  static DWORD SetDualViewFromSingleDisplay(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, BOOL swap,
                                            DWORD destination);
  static DWORD SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination);
  static DWORD SetSingleDisplayFromDualView(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD destination);
  static DWORD SwapSingleDisplayEnabledHead(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD toHead,
                                            DWORD destination);
  static DWORD CreateDCFrompdwIndex_2(HDC* phDC, const DWORD* dwIndex, DWORD destination);
  static DWORD SetupWDDMAdapterDriverConfig(HDC hDC, BOOL* pbSwap, DWORD destination);
};

class CWDDM11 {
 public:
  static DWORD SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination);
};
