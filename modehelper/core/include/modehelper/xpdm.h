// The XP driver model's path: the driver's controller configuration over DDCR requests, mode setting
// by display settings, and the configuration transitions built on them. Class-level; no state.
#pragma once
#include "modehelper/ddcr.h"
#include "modehelper/reset_data.h"

// Groups static operations that read a two-head board's configuration, move it between single
// view, clone and dual view, and put a saved one back. The class has no data members, so what a
// call needs comes in through its arguments, and the result is a DWORD code. Heads are named
// either by an array of two display indices or by separate DWORDs whose order differs from method
// to method. Colour changes arrive at SetColorFormat from Cmodehelper_DLL, with both heads'
// indices and a format number.
class CXPDM {
 public:
  // Current configuration
  static DWORD GetDesktopConfigurationFromDriver(PCWSTR pwcDeviceName, DWORD* peDriverType, DWORD destination);
  // The index follows the two outputs here, while CWDDM::GetDesktopConfiguration takes it first; a
  // call carried over between the classes needs its arguments reordered.
  static DWORD GetDesktopConfiguration(DWORD* peCurrentDesktopConfig, DWORD* pdwCurrentMode, DWORD index,
                                       DWORD destination);

  // Controller configuration
  static DWORD GetControllerConfiguration(const DWORD* dwIndex, ControllerConfig* pConfig, DWORD destination);
  // The refresh rate leads the list, apart from width and height. The first five arguments are all
  // DWORDs, so the compiler accepts them in a wrong order.
  static DWORD SetupControllerConfigForCloneInSpecifiedMode(DWORD refreshRate, DWORD sourceIndex, DWORD otherIndex,
                                                            DWORD width, DWORD height, ControllerConfig* pConfig,
                                                            DWORD destination);
  // The two heads are passed mirrored: head then index for the enabled one, index then head for
  // the other.
  static DWORD SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(DWORD enabledHead, DWORD enabledIndex,
                                                                           DWORD otherIndex, DWORD otherHead,
                                                                           DWORD currentConfig, DWORD configToSet,
                                                                           DWORD destination);
  static DWORD SetShowSingleViewModesInModeList(HDC hDC, DWORD show, DWORD destination);

  // Display settings
  static DWORD DisableHead(DWORD index, DWORD flags, DWORD destination);
  static DWORD SetupAndSetAOneDisplayWIDE(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD flags, BOOL usePosition,
                                          DWORD destination);
  static DWORD SetupAndSetAOneDisplay(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD flags, BOOL usePosition,
                                      DWORD destination);
  static DWORD ChangeModesOfCurrentConfiguration(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet,
                                                 DWORD destination);
  static DWORD SwapWindowsPrimaryIfNeededForDualView(const DWORD* dwIndex, BOOL disable0, BOOL disable1,
                                                     DWORD destination);
  static DWORD SetDualViewFromDualView(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination);
  static DWORD SetDualViewFromClone_CDS_Method(const DWORD* dwIndex, DWORD enabledHead, DWORD disabledHead,
                                               const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode, DWORD destination);

  // Transitions
  static DWORD ResetDesktopConfig(DWORD currentConfig, const XpdmResetData* pResetData, DWORD destination);
  // Formats 0 to 3: 8, 16, 32, 32 bits per pixel on both heads.
  static DWORD SetColorFormat(const DWORD* dwDisplayDeviceIndex, DWORD eColorFormatToSet, DWORD destination);
  // Takes no head numbers, unlike the CDS and DDCR variants, which share one parameter list and
  // must be told which head is enabled and which is disabled.
  static DWORD SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode,
                                    DWORD destination);
  static DWORD SetDualViewFromClone_DDCR_Method(const DWORD* dwIndex, DWORD enabledHead, DWORD disabledHead,
                                                const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode, DWORD destination);
  static DWORD SetDualViewFromSingleView(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode,
                                         DWORD destination);
  // The display to keep comes first. There is no mode argument; the kTalenSafe constants give the
  // safe mode as 800 by 600, 32 bits per pixel, 60 Hz.
  static DWORD SetSafeModeCloneFromDualView(DWORD keepIndex, DWORD dropIndex, DWORD destination);
  // The display to drop comes first, the reverse of SetSafeModeCloneFromDualView and
  // SetSingleViewFromDualView; exchanging the two names the wrong display as the one to keep.
  static DWORD SetCloneFromDualView(DWORD dropIndex, DWORD keepIndex, const DEVMODEW* pwdmModeToSet,
                                    BOOL bSetFinalMode, DWORD destination);
  static DWORD SwapCloneHeads(DWORD fromIndex, DWORD toIndex, const DEVMODEW* pwDMToSet, BOOL bSetFinalMode,
                              DWORD destination);
  static DWORD SetCloneFromSingleView(const DEVMODEW* pwdmModeToSet, DWORD cloneIndex, DWORD otherIndex,
                                      DWORD destination);
  static DWORD SetSingleViewFromDualView(DWORD keepIndex, DWORD dropIndex, const DEVMODEW* pwdmModeToSet,
                                         DWORD destination);
  // Has no bSetFinalMode, unlike SwapCloneHeads, whose first three parameters are the same.
  static DWORD SwapSingleViewHeads(DWORD fromIndex, DWORD toIndex, const DEVMODEW* pwDMToSet, DWORD destination);
  static DWORD SetSingleViewFromClone(DWORD keepIndex, DWORD otherIndex, const DEVMODEW* pwdmModeToSet,
                                      DWORD destination);
};
