// The XPDM configuration query; the transitions themselves are still to come.
#include <cstring>

#include "later.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/set_adapter_config.h"
#include "modehelper/xpdm.h"
#include "sim/medpanel.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

#define XPD(method, text) MH_TEXT("MODEHELPER: CXPDM::", method, text)
#define XPDM_LATER(method) MH_LATER("MODEHELPER: CXPDM::", method)

DWORD CXPDM::GetDesktopConfigurationFromDriver(PCWSTR pwcDeviceName, DWORD* peDriverType, DWORD destination) {
  return Frame(destination, XPD("GetDesktopConfigurationFromDriver", "Exception Encountered!"), [&]() -> DWORD {
    Require(peDriverType != nullptr, destination, XPD("GetDesktopConfigurationFromDriver", "peDriverType is NULL"));
    *peDriverType = 0;
    mh::ScopedLibrary medpanel(mh::LoadMedpanel());
    if (!medpanel)
      Fail(destination, XPD("GetDesktopConfigurationFromDriver", "Failed to Load medpanel.dll"),
           LastErrorOrGenFailure());
    auto fn = medpanel.entry<PFN_TalenGetAdapterConfiguration>("TalenGetAdapterConfiguration");
    if (!fn)
      Fail(destination, XPD("GetDesktopConfigurationFromDriver", "Failed to Function Pointer from medpanel.dll"),
           LastErrorOrGenFailure());
    DWORD config = 0;
    Check(fn(pwcDeviceName, &config, sizeof(config)), destination,
          XPD("GetDesktopConfigurationFromDriver", "medpanel.dll Function Failed"));
    *peDriverType = config;
    return ERROR_SUCCESS;
  });
}

namespace {
// Dual view shows as one display (1) unless both displays are attached (4).
DWORD dualViewMode(DWORD index, DWORD destination) {
  DWORD other = 0;
  if (Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex(&other, index, destination) != ERROR_SUCCESS) {
    TalenError(destination,
               u"MODEHELPER: Warning: CXPDM::GetDesktopConfiguration: Cmodehelper_DLL::GetOtherHeadsDisplayDeviceIndex "
               u"Failed\n",
               TALEN_LEVEL_ERROR, 0)
        .Report();
    return 1;
  }
  BOOL a = 0, b = 0;
  if (CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&a, index, destination) != ERROR_SUCCESS ||
      CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&b, other, destination) != ERROR_SUCCESS) {
    TalenError(destination,
               u"MODEHELPER: Warning: CXPDM::GetDesktopConfiguration: "
               u"CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed\n",
               TALEN_LEVEL_ERROR, 0)
        .Report();
    return 1;
  }
  return a && b ? 4 : 1;
}
}  // namespace

DWORD CXPDM::GetDesktopConfiguration(DWORD* peCurrentDesktopConfig, DWORD* pdwCurrentMode, DWORD index,
                                     DWORD destination) {
  return Frame(destination, XPD("GetDesktopConfiguration", "Exception Encountered!"), [&]() -> DWORD {
    Require(peCurrentDesktopConfig != nullptr, destination,
            XPD("GetDesktopConfiguration", "peCurrentDesktopConfig is NULL"));
    Require(pdwCurrentMode != nullptr, destination, XPD("GetDesktopConfiguration", "pdwCurrentMode is NULL"));
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex(name, index, destination), destination,
          XPD("GetDesktopConfiguration", "CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex Failed"));
    Check(GetDesktopConfigurationFromDriver(name, peCurrentDesktopConfig, destination), destination,
          XPD("GetDesktopConfiguration", "GetDesktopConfigurationFromDriver Failed"));
    switch (*peCurrentDesktopConfig) {
      case TALEN_CONFIG_SINGLE_VIEW:
        *pdwCurrentMode = 16;
        return ERROR_SUCCESS;
      case TALEN_CONFIG_CLONE:
        *pdwCurrentMode = 2;
        return ERROR_SUCCESS;
      case TALEN_CONFIG_DUAL_VIEW:
        *pdwCurrentMode = dualViewMode(index, destination);
        return ERROR_SUCCESS;
      default:
        Fail(destination, XPD("GetDesktopConfiguration", "peCurrentDesktopConfig Invalid"), ERROR_GEN_FAILURE);
    }
  });
}

DWORD CXPDM::ResetDesktopConfig(DWORD, const void*, DWORD destination) { XPDM_LATER("ResetDesktopConfig"); }
DWORD CXPDM::SetDualViewFromClone(const DWORD*, const DEVMODEW*, BOOL, DWORD destination) {
  XPDM_LATER("SetDualViewFromClone");
}
DWORD CXPDM::SetDualViewFromSingleView(const DWORD*, const DEVMODEW*, BOOL, DWORD destination) {
  XPDM_LATER("SetDualViewFromSingleView");
}
DWORD CXPDM::SetCloneFromDualView(DWORD, DWORD, const DEVMODEW*, BOOL, DWORD destination) {
  XPDM_LATER("SetCloneFromDualView");
}
DWORD CXPDM::SwapCloneHeads(DWORD, DWORD, const DEVMODEW*, BOOL, DWORD destination) { XPDM_LATER("SwapCloneHeads"); }
DWORD CXPDM::SetCloneFromSingleView(const DEVMODEW*, DWORD, DWORD, DWORD destination) {
  XPDM_LATER("SetCloneFromSingleView");
}
DWORD CXPDM::SetSingleViewFromDualView(DWORD, DWORD, const DEVMODEW*, DWORD destination) {
  XPDM_LATER("SetSingleViewFromDualView");
}
DWORD CXPDM::SwapSingleViewHeads(DWORD, DWORD, const DEVMODEW*, DWORD destination) {
  XPDM_LATER("SwapSingleViewHeads");
}
DWORD CXPDM::SetSingleViewFromClone(DWORD, DWORD, const DEVMODEW*, DWORD destination) {
  XPDM_LATER("SetSingleViewFromClone");
}

// Controller configuration and display settings: still to come.
DWORD CXPDM::GetControllerConfiguration(const DWORD*, ControllerConfig*, DWORD destination) {
  XPDM_LATER("GetControllerConfiguration");
}
DWORD CXPDM::SetupControllerConfigForCloneInSpecifiedMode(DWORD, DWORD, DWORD, DWORD, DWORD, ControllerConfig*,
                                                          DWORD destination) {
  XPDM_LATER("SetupControllerConfigForCloneInSpecifiedMode");
}
DWORD CXPDM::SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                                         DWORD destination) {
  XPDM_LATER("SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead");
}
DWORD CXPDM::SetShowSingleViewModesInModeList(HDC, DWORD, DWORD destination) {
  XPDM_LATER("SetShowSingleViewModesInModeList");
}
DWORD CXPDM::DisableHead(DWORD, DWORD, DWORD destination) { XPDM_LATER("DisableHead"); }
DWORD CXPDM::SetupAndSetAOneDisplayWIDE(const DEVMODEW*, DWORD, DWORD, BOOL, DWORD destination) {
  XPDM_LATER("SetupAndSetAOneDisplayWIDE");
}
DWORD CXPDM::SetupAndSetAOneDisplay(const DEVMODEW*, DWORD, DWORD, BOOL, DWORD destination) {
  XPDM_LATER("SetupAndSetAOneDisplay");
}
DWORD CXPDM::ChangeModesOfCurrentConfiguration(const DWORD*, const DEVMODEW*, DWORD destination) {
  XPDM_LATER("ChangeModesOfCurrentConfiguration");
}
DWORD CXPDM::SwapWindowsPrimaryIfNeededForDualView(const DWORD*, BOOL, BOOL, DWORD destination) {
  XPDM_LATER("SwapWindowsPrimaryIfNeededForDualView");
}
DWORD CXPDM::SetDualViewFromDualView(const DWORD*, const DEVMODEW*, DWORD destination) {
  XPDM_LATER("SetDualViewFromDualView");
}
DWORD CXPDM::SetDualViewFromClone_CDS_Method(const DWORD*, DWORD, DWORD, const DEVMODEW*, BOOL, DWORD destination) {
  XPDM_LATER("SetDualViewFromClone_CDS_Method");
}
