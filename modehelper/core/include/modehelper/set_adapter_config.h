// Picks the transition from the current to the requested desktop configuration by driver model,
// operating system and, within dual view on WDDM, the attached displays and usable modes.
#pragma once
#include "modehelper/modehelper_types.h"

class CTalenSetAdapterConfiguration {
 public:
  static DWORD SetDesktopConfiguration(const DWORD* dwDisplayDeviceIndex, const DEVMODEW* pwdmHead0,
                                       DWORD currentConfig, DWORD requestedConfig, const DEVMODEW* pwdmHead1,
                                       DWORD destination);
  static DWORD SetSingleView(DWORD index0, const DEVMODEW* pwdmMode, DWORD index1, DWORD currentConfig,
                             DWORD destination);
  static DWORD SetCloneDisplay(DWORD index0, DWORD index1, const DEVMODEW* pwdmMode, DWORD currentConfig,
                               DWORD destination);
  static DWORD SetDualView(const DEVMODEW* wdmModes, const DWORD* dwIndex, DWORD currentConfig, DWORD destination);
};
