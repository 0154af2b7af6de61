// The dispatcher: from the current to the requested configuration by driver model and system.
#include "modehelper/set_adapter_config.h"

#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/talen_os.h"
#include "modehelper/wddm.h"
#include "modehelper/xpdm.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

// These methods choose which driver-specific routine moves the desktop from its current
// arrangement to the requested one. SetDesktopConfiguration picks the target and checks the modes;
// SetSingleView, SetCloneDisplay and SetDualView then ask for the driver type and branch on the
// current configuration, ending in CXPDM, CWDDM or CWDDM11. Attachment to the desktop is queried
// at the moment of the change, while the current configuration is taken from the caller, who must
// pass the true one. Device indexes and modes travel in parallel pairs, with element 0 for head 0
// and element 1 for head 1.
#define TSA(method, text) MH_TEXT("MODEHELPER: CTalenSetAdapterConfiguration::", method, text)

namespace {
// Only the width is looked at, and a null pointer counts as unusable. The dual view code uses the
// stricter valid below, which needs both width and height to be nonzero.
bool usable(const DEVMODEW* m) { return m && m->dmPelsWidth != 0; }
bool valid(const DEVMODEW& m) { return m.dmPelsWidth != 0 && m.dmPelsHeight != 0; }

// The structure starts zeroed, and dmSize and dmFields are then set because the Windows display
// functions rely on them: dmSize gives the structure's size, and a member whose flag is missing
// from dmFields is ignored. A member added here needs its flag as well.
DEVMODEW safeMode() {
  DEVMODEW m{};
  m.dmSize = sizeof(DEVMODEW);
  m.dmBitsPerPel = kTalenSafeBitsPerPel;
  m.dmPelsWidth = kTalenSafeWidth;
  m.dmPelsHeight = kTalenSafeHeight;
  m.dmDisplayFrequency = kTalenSafeRefresh;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  return m;
}

// The driver type, 1 or 2; any other is the operation's "Unknown Driver Type".
QeltDriverType driverType(DWORD destination, PCWSTR unknown) {
  QeltDriverType type = QELT_DRIVER_UNKNOWN;
  DWORD rc = Cmodehelper_DLL::GetQeltDriverType(&type, destination);
  // TALEN_ERROR_OUTPUT_NONE keeps the failure from being logged twice while its number still
  // reaches the caller. The type check on the next line does use the real destination, because
  // nothing has reported that case yet.
  if (rc != ERROR_SUCCESS) throw TalenError(TALEN_ERROR_OUTPUT_NONE, unknown, rc);  // reported by the call
  Require(type == QELT_DRIVER_XPDM || type == QELT_DRIVER_WDDM, destination, unknown, ERROR_GEN_FAILURE);
  return type;
}

// True selects the CWDDM routines. False, on any other system, leads WDDM callers either to
// CWDDM11 or to a "not implemented for WDDM 1.1" failure. A failed version query throws, so it is
// never mistaken for false.
bool vistaCodes(DWORD destination) {
  TalenOSVersion os = TALEN_OS_UNKNOWN;
  DWORD rc = CTalenOS::GetOSVersion(&os, destination);
  if (rc != ERROR_SUCCESS) throw TalenError(TALEN_ERROR_OUTPUT_NONE, u"", rc);
  return CTalenOS::IsVistaOrServer2008(os);
}

// A failed query throws instead of returning zero. Callers take zero as "this display is off" and
// would otherwise start a head swap on the strength of a query that did not work.
BOOL attached(DWORD index, DWORD destination) {
  BOOL on = 0;
  DWORD rc = CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on, index, destination);
  if (rc != ERROR_SUCCESS) throw TalenError(TALEN_ERROR_OUTPUT_NONE, u"", rc);
  return on;
}

}  // namespace

DWORD CTalenSetAdapterConfiguration::SetDesktopConfiguration(const DWORD* dwDisplayDeviceIndex,
                                                             const DEVMODEW* pwdmHead0, DWORD currentConfig,
                                                             DWORD requestedConfig, const DEVMODEW* pwdmHead1,
                                                             DWORD destination) {
  return Frame(destination, TSA("SetDesktopConfiguration", "Exception Encountered!"), [&]() -> DWORD {
    Require(dwDisplayDeviceIndex != nullptr, destination,
            TSA("SetDesktopConfiguration", "dwDisplayDeviceIndex[] is NULL"));
    Require(pwdmHead0 || pwdmHead1, destination,
            TSA("SetDesktopConfiguration",
                "pwdmHead0 and pwdmHead1 are both NULL, at least one has to be non-null depending on the configuration"));
    // Both entries are read for every configuration, so the caller's array needs two elements even
    // when only a single view is requested.
    const DWORD i0 = dwDisplayDeviceIndex[0], i1 = dwDisplayDeviceIndex[1];
    switch (requestedConfig) {
      case TALEN_CONFIG_SINGLE_VIEW:
        // With head 0 unusable, two errors are told apart. If head 1 has a width of 1280, the
        // request was for the wrong head and gives ERROR_ACCESS_DENIED; if neither head has a
        // width, it gives ERROR_INVALID_DATA. Clone follows the same scheme.
        if (usable(pwdmHead0)) return SetSingleView(i0, pwdmHead0, i1, currentConfig, destination);
        Require(!usable(pwdmHead1), destination,
                TSA("SetDesktopConfiguration", "SingleView can only be done off of Head 0 not Head 1"),
                ERROR_ACCESS_DENIED);
        // Fail throws, so control does not run on into the clone case. Replacing it with something
        // that returns would need a break or a return here.
        Fail(destination, TSA("SetDesktopConfiguration", "Invalid Devmodes"), ERROR_INVALID_DATA);
      case TALEN_CONFIG_CLONE:
        if (usable(pwdmHead0)) return SetCloneDisplay(i0, i1, pwdmHead0, currentConfig, destination);
        Require(!usable(pwdmHead1), destination,
                TSA("SetDesktopConfiguration", "Clone can only be done off of Head 0 not Head 1"), ERROR_ACCESS_DENIED);
        Fail(destination, TSA("SetDesktopConfiguration", "Invalid Devmodes"), ERROR_INVALID_DATA);
      case TALEN_CONFIG_DUAL_VIEW: {
        Require(pwdmHead0 != nullptr, destination,
                TSA("SetDesktopConfiguration", "pwdmHead0 is NULL, trying to set dualview"));
        Require(pwdmHead1 != nullptr, destination,
                TSA("SetDesktopConfiguration", "pwdmHead1 is NULL, trying to set dualview"));
        // Here the pointers must be non-null but the sizes may be zero: a mode of 0x0 asks for
        // that head to be off, which the WDDM dual view code sorts out later. Testing with usable
        // would reject such requests.
        DEVMODEW modes[2] = {*pwdmHead0, *pwdmHead1};
        return SetDualView(modes, dwDisplayDeviceIndex, currentConfig, destination);
      }
      default:
        Fail(destination, TSA("SetDesktopConfiguration", "Invalid Configuration to Set"), ERROR_INVALID_DATA);
    }
  });
}

DWORD CTalenSetAdapterConfiguration::SetSingleView(DWORD index0, const DEVMODEW* pwdmMode, DWORD index1,
                                                   DWORD currentConfig, DWORD destination) {
  return Frame(destination, TSA("SetSingleView", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwdmMode != nullptr, destination, TSA("SetSingleView", "pwdmMode is NULL"));
    // The driver is checked before the current configuration, so under WDDM each request for a
    // single view fails, whatever arrangement is active.
    if (driverType(destination, TSA("SetSingleView", "Unknown Driver Type")) == QELT_DRIVER_WDDM)
      Fail(destination, TSA("SetSingleView", "SingleView is currently not implemented for WDDM"), ERROR_GEN_FAILURE);
    switch (currentConfig) {
      case TALEN_CONFIG_SINGLE_VIEW:
        // If the wanted display already shows the single view, only its mode changes, and the
        // second mode is left all zero. Otherwise the view has to move, and the swap takes the
        // display being left (index1) before the one being entered (index0).
        if (attached(index0, destination)) {
          DWORD index[2] = {index0, index1};
          DEVMODEW modes[2] = {*pwdmMode, {}};
          Check(CXPDM::ChangeModesOfCurrentConfiguration(index, modes, destination), destination,
                TSA("SetSingleView", "ChangeModesOfCurrentConfiguration Failed"));
        } else {
          Check(CXPDM::SwapSingleViewHeads(index1, index0, pwdmMode, destination), destination,
                TSA("SetSingleView", "SwapSingleViewHeads Failed"));
        }
        return ERROR_SUCCESS;
      case TALEN_CONFIG_CLONE:
        Check(CXPDM::SetSingleViewFromClone(index0, index1, pwdmMode, destination), destination,
              TSA("SetSingleView", "SetSingleViewFromClone Failed"));
        return ERROR_SUCCESS;
      case TALEN_CONFIG_DUAL_VIEW:
        Check(CXPDM::SetSingleViewFromDualView(index0, index1, pwdmMode, destination), destination,
              TSA("SetSingleView", "SetSingleViewFromDualView Failed"));
        return ERROR_SUCCESS;
      default:
        Fail(destination, TSA("SetSingleView", "eCurrentConfig is Invalid"), ERROR_INVALID_DATA);
    }
  });
}

DWORD CTalenSetAdapterConfiguration::SetCloneDisplay(DWORD index0, DWORD index1, const DEVMODEW* pwdmMode,
                                                     DWORD currentConfig, DWORD destination) {
  return Frame(destination, TSA("SetCloneDisplay", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwdmMode != nullptr, destination, TSA("SetCloneDisplay", "pwdmMode is NULL"));
    // The type is fetched once and kept, so every later step of this call works with the same
    // driver model, including the two-step route from a one-head dual view.
    const bool wddm = driverType(destination, TSA("SetCloneDisplay", "Unknown Driver Type")) == QELT_DRIVER_WDDM;
    DWORD index[2] = {index0, index1};
    DEVMODEW modes[2] = {*pwdmMode, {}};
    if (currentConfig == TALEN_CONFIG_SINGLE_VIEW) {
      Require(!wddm, destination, TSA("SetCloneDisplay", "SingleView is currently not implemented for WDDM"),
              ERROR_GEN_FAILURE);
      Check(CXPDM::SetCloneFromSingleView(pwdmMode, index0, index1, destination), destination,
            TSA("SetCloneDisplay", "SetCloneFromSingleView Failed"));
      return ERROR_SUCCESS;
    }
    if (currentConfig == TALEN_CONFIG_CLONE) {
      // Clone to clone under WDDM is limited to the systems vistaCodes accepts. The test comes
      // before any display is touched, so a refusal leaves the desktop as it was.
      if (wddm)
        Require(vistaCodes(destination), destination,
                TSA("SetCloneDisplay", "Set Clone not currently implemented for WDDM 1.1"), ERROR_GEN_FAILURE);
      if (attached(index0, destination)) {
        DWORD rc = wddm ? CWDDM::ChangeModesOfCurrentConfiguration(index, modes, nullptr, destination)
                        : CXPDM::ChangeModesOfCurrentConfiguration(index, modes, destination);
        Check(rc, destination, TSA("SetCloneDisplay", "ChangeModesOfCurrentConfiguration Failed"));
      } else {
        // The two swaps take their arguments differently: CWDDM gets the mode and index1 alone,
        // while CXPDM gets index1, index0, the mode and a 1. Keep each order when editing, because
        // swapped DWORD indexes would still compile.
        DWORD rc = wddm ? CWDDM::SwapCloneHeads(pwdmMode, index1, destination)
                        : CXPDM::SwapCloneHeads(index1, index0, pwdmMode, 1, destination);
        Check(rc, destination, TSA("SetCloneDisplay", "SwapCloneHeads Failed"));
      }
      return ERROR_SUCCESS;
    }
    Require(currentConfig == TALEN_CONFIG_DUAL_VIEW, destination, TSA("SetCloneDisplay", "eCurrentConfig is Invalid"));
    // A dual view may have only one head lit, so both are asked. At least one must be on, because
    // the steps below start from a lit display.
    const BOOL on0 = attached(index0, destination), on1 = attached(index1, destination);
    Require(on0 || on1, destination, TSA("SetCloneDisplay", "Neither Display Connected To Desktop?"));
    if (wddm)
      Require(vistaCodes(destination), destination,
              TSA("SetCloneDisplay", "Set DualView not currently implemented for WDDM 1.1"), ERROR_GEN_FAILURE);
    // The record aligned for the safe dual view is the one the clone then starts from.
    SavedAdapterDriverConfig scratch{};
    // It stays null when both heads are already on, and the WDDM clone call then receives null.
    // The scratch record sits at this level because the setup call that fills in aligned is given
    // it, and aligned is used again after the inner blocks have ended.
    SavedAdapterDriverConfig* aligned = nullptr;
    // A clone is built only from a dual view with both heads lit. With one head on, both are first
    // brought up in the safe mode, and the requested mode is applied by the clone step afterwards.
    // For example, on0 = 1 and on1 = 0 gives a safe dual view and then the clone, while 1 and 1
    // goes straight to the clone.
    if (!(on0 && on1)) {
      DEVMODEW safe[2] = {safeMode(), safeMode()};
      if (wddm) {
        {
          // The extra braces end the device context's life before the mode change that follows, so
          // it is not held across the switch.
          mh::ScopedDc dc;
          DWORD p0 = 0, p1 = 1;
          Check(CWDDM::CreateDCFrompdwIndex_2(dc.out(), index0, index1, &p0, &p1, destination), destination,
                TSA("SetCloneDisplay", "CWDDM::CreateDCFrompdwIndex_2 Failed"));
          Require(dc.get() != nullptr, destination, TSA("SetCloneDisplay", "hDC is NULL"), ERROR_GEN_FAILURE);
          // p0 is passed by address to the call above, so the index is chosen by its value after
          // that call and not by the initial 0. It has to be 0 or 1 to stay within the array.
          Check(CWDDM::SetupWDDMAdapterDriverConfig(&aligned, nullptr, index[p0], dc.get(), &scratch, destination),
                destination, TSA("SetCloneDisplay", "CWDDM::SetupWDDMAdapterDriverConfig Failed"));
        }
        Check(CWDDM::SetDualViewFromSingleDisplay(index, safe, aligned, destination), destination,
              TSA("SetCloneDisplay", "SetDualViewFromSingleDisplay Failed"));
      } else {
        Check(CXPDM::SetDualViewFromDualView(index, safe, destination), destination,
              TSA("SetCloneDisplay", "CXPDM::SetDualViewFromDualView Failed"));
      }
    }
    // CWDDM takes index0 before index1, and CXPDM takes them the other way round.
    DWORD rc = wddm ? CWDDM::SetCloneFromDualView(pwdmMode, aligned, index0, index1, destination)
                    : CXPDM::SetCloneFromDualView(index1, index0, pwdmMode, 1, destination);
    Check(rc, destination, TSA("SetCloneDisplay", "SetCloneFromDualView Failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
#define TSD(text) TSA("SetDualView", text)

// Four facts decide the route: whether each head is on now (on0, on1) and whether each requested
// mode has a size (v0, v1). It has no Frame, so its failures travel up to the Frame in
// SetDualView.
DWORD wddmWithinDualView(const DEVMODEW* modes, const DWORD* index, DWORD destination) {
  BOOL on0 = 0, on1 = 0;
  Check(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on0, index[0], destination), destination,
        TSD("GetIfDisplayDeviceIsConnectedToDesktop Failed Index 0"));
  Check(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on1, index[1], destination), destination,
        TSD("GetIfDisplayDeviceIsConnectedToDesktop Failed Index 1"));
  const bool v0 = valid(modes[0]), v1 = valid(modes[1]);
  // At least one mode must be valid, and if no head is on, both must be. This also makes the last
  // else below sound: by then exactly one head is on and the only valid mode belongs to the other
  // head.
  Require((v0 || v1) && (on0 || on1 || (v0 && v1)), destination, TSD("Disabling both heads not supported"),
          ERROR_GEN_FAILURE);
  // Both modes valid and both heads on is a plain mode change; both valid with fewer heads on
  // lights the missing one. With both on and one valid, the other head is switched off. With one
  // on and one valid, the same head gets a mode change and a different head gets a swap. For
  // example, 1280x1024 and 0x0 with only head 0 on is a mode change, but with only head 1 on it is
  // a swap to head 0.
  if (v0 && v1 && on0 && on1) {
    Check(CWDDM::ChangeModesOfCurrentConfiguration(index, modes, nullptr, destination), destination,
          TSD("ChangeModesOfCurrentConfiguration Failed"));
  } else if (v0 && v1) {
    Check(CWDDM::SetDualViewFromSingleDisplay(index, modes, nullptr, destination), destination,
          TSD("SetDualViewFromSingleDisplay Failed"));
  } else if (on0 && on1) {
    if (v0)
      Check(CWDDM::SetSingleDisplayFromDualView(&modes[0], index[0], destination), destination,
            TSD("SetSingleDisplayFromDualView Failed (Index 0)"));
    else
      Check(CWDDM::SetSingleDisplayFromDualView(&modes[1], index[1], destination), destination,
            TSD("SetSingleDisplayFromDualView Failed (Index 1)"));
  } else if ((on0 && v0) || (on1 && v1)) {
    Check(CWDDM::ChangeModesOfCurrentConfiguration(index, modes, nullptr, destination), destination,
          TSD("ChangeModesOfCurrentConfiguration Failed"));
  } else if (on0) {
    // The single display moves from head 0's display to head 1 with head 1's mode, and back below.
    Check(CWDDM::SwapSingleDisplayEnabledHead(&modes[1], index[0], destination), destination,
          TSD("SwapSingleDisplayEnabledHead (Index 0 -> Index 1) Failed"));
  } else {
    Check(CWDDM::SwapSingleDisplayEnabledHead(&modes[0], index[1], destination), destination,
          TSD("SwapSingleDisplayEnabledHead (Index 1 -> Index 0) Failed"));
  }
  return ERROR_SUCCESS;
}
}  // namespace

// wdmModes and dwIndex must each point to two elements. Only the pointers are checked here; a
// zero-sized mode is passed on as it is.
DWORD CTalenSetAdapterConfiguration::SetDualView(const DEVMODEW* wdmModes, const DWORD* dwIndex, DWORD currentConfig,
                                                 DWORD destination) {
  return Frame(destination, TSD("Exception Encountered!"), [&]() -> DWORD {
    Require(wdmModes != nullptr, destination, TSD("wdmModeToSet is NULL"));
    Require(dwIndex != nullptr, destination, TSD("dwIndex is NULL"));
    const bool wddm = driverType(destination, TSD("Unknown Driver Type")) == QELT_DRIVER_WDDM;
    switch (currentConfig) {
      case TALEN_CONFIG_SINGLE_VIEW:
        Require(!wddm, destination, TSD("SingleView is currently not implemented for WDDM"), ERROR_GEN_FAILURE);
        Check(CXPDM::SetDualViewFromSingleView(dwIndex, wdmModes, 1, destination), destination,
              TSD("SetDualViewFromSingleView Failed"));
        return ERROR_SUCCESS;
      case TALEN_CONFIG_CLONE: {
        // The system version is asked only under WDDM, so an XPDM clone does not depend on that
        // query. This is the one transition with a routine for WDDM outside Vista and Server 2008.
        DWORD rc = !wddm                      ? CXPDM::SetDualViewFromClone(dwIndex, wdmModes, 1, destination)
                   : vistaCodes(destination) ? CWDDM::SetDualViewFromClone(dwIndex, wdmModes, destination)
                                              : CWDDM11::SetDualViewFromClone(dwIndex, wdmModes, destination);
        Check(rc, destination, TSD("SetDualViewFromClone Failed"));
        return ERROR_SUCCESS;
      }
      case TALEN_CONFIG_DUAL_VIEW:
        if (!wddm) {
          Check(CXPDM::SetDualViewFromDualView(dwIndex, wdmModes, destination), destination,
                TSD("CXPDM::SetDualViewFromDualView Failed"));
          return ERROR_SUCCESS;
        }
        // XPDM hands every dual view change to one routine, while WDDM needs the case split in
        // wddmWithinDualView, which is built on CWDDM alone. That is why other systems are turned
        // away here.
        Require(vistaCodes(destination), destination, TSD("DualView To XXXX is currently not implemented for WDDM 1.1"),
                ERROR_GEN_FAILURE);
        return wddmWithinDualView(wdmModes, dwIndex, destination);
      default:
        Fail(destination, TSD("eCurrentConfig is Invalid"), ERROR_INVALID_DATA);
    }
  });
}
