// The XP driver model's configuration transitions between dual view, clone and single view, the
// configuration query, its restore and the colour-depth change, built from the display settings and
// the controller configuration.
#include <cstring>

#include "modehelper/modehelper_dll.h"
#include "modehelper/reset_data.h"
#include "modehelper/set_adapter_config.h"
#include "modehelper/talen_registry.h"
#include "sim/medpanel.h"
#include "xpdm_private.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

using xpdm::ApplyAll;
using xpdm::kRecordOnly;
using xpdm::kSetAtOnce;

// Asks medpanel.dll for the configuration code of the named device. The code goes out as the
// driver gave it, with no range check here; GetDesktopConfiguration is the one that rejects values
// it does not know.
DWORD CXPDM::GetDesktopConfigurationFromDriver(PCWSTR pwcDeviceName, DWORD* peDriverType, DWORD destination) {
  return Frame(destination, XPD("GetDesktopConfigurationFromDriver", "Exception Encountered!"), [&]() -> DWORD {
    // The out value is zeroed once the pointer is known to be good, so a failure further down
    // leaves 0 in the caller's variable and not a leftover from an earlier query.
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
    // The driver writes into a local and is told its size, 4 bytes. The local is copied out after
    // the call has succeeded, so a half-finished answer never reaches the caller.
    Check(fn(pwcDeviceName, &config, sizeof(config)), destination,
          XPD("GetDesktopConfigurationFromDriver", "medpanel.dll Function Failed"));
    *peDriverType = config;
    return ERROR_SUCCESS;
  });
}

namespace {
// Dual view shows as a single display unless both displays are attached.
DWORD dualViewMode(DWORD index, DWORD destination) {
  // Failures in this function become a warning and the answer "single display", so
  // GetDesktopConfiguration still succeeds when the second display cannot be found or asked.
  DWORD other = 0;
  if (Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex(&other, index, destination) != ERROR_SUCCESS) {
    TalenError(destination,
               u"MODEHELPER: Warning: CXPDM::GetDesktopConfiguration: Cmodehelper_DLL::GetOtherHeadsDisplayDeviceIndex "
               u"Failed\n",
               TALEN_LEVEL_ERROR, 0)
        .Report();
    return TALEN_MODE_SINGLE_DISPLAY;
  }
  BOOL a = 0, b = 0;
  // The second query is skipped when the first one fails, and either failure takes the same way
  // out.
  if (CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&a, index, destination) != ERROR_SUCCESS ||
      CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&b, other, destination) != ERROR_SUCCESS) {
    TalenError(destination,
               u"MODEHELPER: Warning: CXPDM::GetDesktopConfiguration: "
               u"CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed\n",
               TALEN_LEVEL_ERROR, 0)
        .Report();
    return TALEN_MODE_SINGLE_DISPLAY;
  }
  // With a = 1 and b = 0 the adapter is configured for dual view, yet the mode reported is
  // TALEN_MODE_SINGLE_DISPLAY. That is a different answer from TALEN_MODE_SINGLE_VIEW, which comes
  // from the driver's own single view configuration.
  return a && b ? TALEN_MODE_DUAL_VIEW : TALEN_MODE_SINGLE_DISPLAY;
}
}  // namespace

// Gives two answers: the configuration as the driver names it, and the mode derived from it.
// Single view and clone map straight across; dual view needs a look at which displays are
// attached. The display index is turned into a device name first, because the driver is asked by
// name.
DWORD CXPDM::GetDesktopConfiguration(DWORD* peCurrentDesktopConfig, DWORD* pdwCurrentMode, DWORD index,
                                     DWORD destination) {
  return Frame(destination, XPD("GetDesktopConfiguration", "Exception Encountered!"), [&]() -> DWORD {
    Require(peCurrentDesktopConfig != nullptr, destination,
            XPD("GetDesktopConfiguration", "peCurrentDesktopConfig is NULL"));
    Require(pdwCurrentMode != nullptr, destination, XPD("GetDesktopConfiguration", "pdwCurrentMode is NULL"));
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex(name, index, destination), destination,
          XPD("GetDesktopConfiguration", "CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex Failed"));
    // Writes straight into the caller's variable, so it is already filled when the switch below
    // looks at it.
    Check(GetDesktopConfigurationFromDriver(name, peCurrentDesktopConfig, destination), destination,
          XPD("GetDesktopConfiguration", "GetDesktopConfigurationFromDriver Failed"));
    switch (*peCurrentDesktopConfig) {
      case TALEN_CONFIG_SINGLE_VIEW:
        *pdwCurrentMode = TALEN_MODE_SINGLE_VIEW;
        return ERROR_SUCCESS;
      case TALEN_CONFIG_CLONE:
        *pdwCurrentMode = TALEN_MODE_CLONE;
        return ERROR_SUCCESS;
      case TALEN_CONFIG_DUAL_VIEW:
        *pdwCurrentMode = dualViewMode(index, destination);
        return ERROR_SUCCESS;
      // An unknown code ends in ERROR_GEN_FAILURE. By then the caller's configuration variable
      // holds that code, while the mode variable has not been written, so neither should be used
      // after a failure.
      default:
        Fail(destination, XPD("GetDesktopConfiguration", "peCurrentDesktopConfig Invalid"), ERROR_GEN_FAILURE);
    }
  });
}

// Puts back a saved configuration. The present configuration is not queried here: the caller
// passes it in, and it picks the transition together with the saved one, so it has to be right.
DWORD CXPDM::ResetDesktopConfig(DWORD currentConfig, const XpdmResetData* pResetData, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("ResetDesktopConfig"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, XPD("ResetDesktopConfig", "pResetData is NULL"));
    const DWORD index[2] = {pResetData->savedHead[0].displayIndex, pResetData->savedHead[1].displayIndex};
    // The first head's mode comes before the two configurations and the second head's mode after
    // them. Both mode pointers point into the caller's reset data, which must stay unchanged until
    // the call returns.
    Check(CTalenSetAdapterConfiguration::SetDesktopConfiguration(index, &pResetData->savedHead[0].devMode,
                                                                 currentConfig, pResetData->desktopConfig,
                                                                 &pResetData->savedHead[1].devMode, destination),
          destination, XPD("ResetDesktopConfig", "CTalenSetAdapterConfiguration::SetDesktopConfig Failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
#define SCF(text) XPD("SetColorFormat", text)
constexpr char16_t k8BitModes[] = u"TalenEnable8BitModes";
// Indexed by the colour format number: 0 gives 8 bits, 1 gives 16, and both 2 and 3 give 32. The
// range check in SetColorFormat keeps the index inside these four entries.
constexpr DWORD kColorFormatBits[4] = {8, 16, 32, 32};

// Both heads to the new depth: at once (through 8 bits when staying at 32, so the driver sets the
// mode again), then recorded.
DWORD setHeadDepths(const DWORD* index, DWORD bits, DWORD destination) {
  // Has a frame of its own, so a failing head comes back to SetColorFormat as a number and the
  // registry clean-up there still runs.
  return Frame(destination, XPD_EXCEPTION("SetColorFormat"), [&]() -> DWORD {
    for (int h = 0; h < 2; ++h) {
      // A detached display is passed over without an error. With neither display attached the loop
      // changes nothing and the result is success.
      if (!xpdm::Attached(index[h], destination,
                          SCF("CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed")))
        continue;
      DEVMODEW mode{};
      // Starting from the current mode keeps size, refresh rate and position as they are; the
      // depth is what gets replaced below.
      Check(CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, index[h], ENUM_CURRENT_SETTINGS,
                                                                        destination),
            destination, SCF("CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex Failed"));
      WCHAR name[kTalenDeviceNameChars] = {};
      Check(CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex(name, index[h], destination), destination,
            SCF("CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex Failed"));
      // The two masks differ in bit 0x80 alone, which is added when the current mode has a nonzero
      // orientation. The same mask serves both calls below.
      const DWORD fields = mode.dmDisplayOrientation ? 0x005C0085 : 0x005C0005;
      // Going from 32 to 32 sets 8 here, from 16 to 32 sets 32, and from 32 to 16 sets 16. The
      // 8-bit case needs the driver to list 8-bit modes, which SetColorFormat arranges before it
      // calls.
      mode.dmBitsPerPel = (mode.dmBitsPerPel == 32 && bits == 32) ? 8 : bits;
      mode.dmFields = fields;
      LONG rc = ChangeDisplaySettingsExW(name, &mode, nullptr, CDS_RESET, nullptr);
      // Ends the whole function, so when head 0 fails head 1 is not touched. The display settings
      // result is passed on as the error number; such results are negative, so they show up as
      // large unsigned values.
      if (rc != DISP_CHANGE_SUCCESSFUL) Fail(destination, SCF("ChangeDisplaySettingsEx Failed"), static_cast<DWORD>(rc));
      mode.dmBitsPerPel = bits;
      mode.dmFields = fields;
      // The requested depth is written to the registry, without a mode change from this call. A
      // failure is just a warning, and the loop goes on to the next head.
      if (ChangeDisplaySettingsExW(name, &mode, nullptr, kRecordOnly, nullptr) != DISP_CHANGE_SUCCESSFUL)
        mh::Warn(destination, u"MODEHELPER: Warning: CXPDM::SetColorFormat: ChangeDisplaySettingsEx Failed\n");
    }
    return ERROR_SUCCESS;
  });
}
}  // namespace

// Changes the depth of both displays. For 8 and 16 bits that is one call; for 32 bits it is
// wrapped in a temporary registry value: read the old value, set it to 1, enumerate, change the
// depth, put the old state back, enumerate again.
DWORD CXPDM::SetColorFormat(const DWORD* dwDisplayDeviceIndex, DWORD eColorFormatToSet, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetColorFormat"), [&]() -> DWORD {
    Require(dwDisplayDeviceIndex != nullptr, destination, SCF("dwDisplayDeviceIndex is NULL"));
    Require(eColorFormatToSet <= 3, destination, SCF("eColorFormatToSet is Invalid"));
    const DWORD bits = kColorFormatBits[eColorFormatToSet];
    if (bits != 32) return setHeadDepths(dwDisplayDeviceIndex, bits, destination);
    // 32 bits: the driver must offer 8-bit modes for the step through 8 bits.
    DWORD old = 0;
    // Remembers whether the value was there before, which decides between writing the old number
    // back and deleting the value at the end.
    BOOL existed = 0;
    if (CTalenRegistry::GetRegistryValue(dwDisplayDeviceIndex[0], k8BitModes, &old, &existed, destination) !=
        ERROR_SUCCESS) {
      mh::Warn(destination,
           u"MODEHELPER: Warning: CXPDM::SetColorFormat: GetRegistryValue Failed for 8bit key, assuming its at its "
           u"default and does not exist\n");
      // A failed read counts as "was not there", so the value written below is deleted afterwards.
      existed = 0;
    }
    // A failure here stops the operation before either display has changed. The value is written
    // through the first display of the pair alone, and the clean-up uses the same one.
    Check(CTalenRegistry::SetRegistryDWORD(dwDisplayDeviceIndex[0], k8BitModes, 1, destination), destination,
          SCF("SetRegistryDWORD Failed (Enable)"));
    // The mode lists are enumerated again with the registry value in place, so that 8-bit modes
    // can be found before the first head is set.
    CTalenDisplayTools::RefreshModeListsOfPair(dwDisplayDeviceIndex, destination);
    // The result is kept instead of checked at once: leaving here on a failure would leave the
    // temporary registry value behind.
    const DWORD rc = setHeadDepths(dwDisplayDeviceIndex, bits, destination);
    if (existed) {
      if (CTalenRegistry::SetRegistryDWORD(dwDisplayDeviceIndex[0], k8BitModes, old, destination) != ERROR_SUCCESS)
        mh::Warn(destination,
             u"MODEHELPER: Warning: CXPDM::SetColorFormat: Failed to Set 8bit registry key to previous value\n");
    } else if (Cmodehelper_DLL::ClearAndDeleteRegistryDWORD(dwDisplayDeviceIndex[0], k8BitModes, destination) !=
               ERROR_SUCCESS) {
      mh::Warn(destination,
           u"MODEHELPER: Warning: CXPDM::SetColorFormat: ClearAndDeleteRegistryDWORD failed to remove 8bit registry "
           u"key\n");
    }
    // A second enumeration brings the lists back in line with the restored registry. The result
    // returned is that of the depth change; trouble with the clean-up is reported as warnings and
    // does not alter it.
    CTalenDisplayTools::RefreshModeListsOfPair(dwDisplayDeviceIndex, destination);
    return rc;
  });
}

namespace {
#define DVC(text) XPD("SetDualViewFromClone", text)
#define DDM(text) XPD("SetDualViewFromClone_DDCR_Method", text)
}  // namespace

// Finds out which head is showing the picture, then tries two methods in turn: the controller
// configuration first and display settings if that fails. The modes are an array of two in the
// order of dwIndex, and may be null unless bSetFinalMode is 1.
DWORD CXPDM::SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode,
                                  DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetDualViewFromClone"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, DVC("dwIndex is NULL"));
    Require(wdmModeToSet != nullptr || bSetFinalMode != 1, destination,
            DVC("wdmModeToSet is NULL and bSetFinalMode is TRUE"));
    BOOL on[2] = {};
    // Both heads are asked before either result is judged, because one good answer is enough to go
    // on.
    const DWORD rc0 = CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on[0], dwIndex[0], destination);
    const DWORD rc1 = CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on[1], dwIndex[1], destination);
    Require(rc0 == ERROR_SUCCESS || rc1 == ERROR_SUCCESS, destination,
            DVC("CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed (HEAD0)"), ERROR_GEN_FAILURE);
    // Head 0's answer decides when there is one: attached means enabled is 0, otherwise 1, without
    // looking at head 1. If head 0 could not be asked, head 1 decides: attached gives 1, detached
    // gives 0.
    const DWORD enabled = rc0 == ERROR_SUCCESS ? (on[0] ? 0 : 1) : (on[1] ? 1 : 0);
    const DWORD disabled = 1 - enabled;
    // Any failure of this method leads to the second one, so its errors come out as a warning
    // here. That includes a failure in its last step, when the configuration may already have
    // changed.
    DWORD rc = SetDualViewFromClone_DDCR_Method(dwIndex, enabled, disabled, wdmModeToSet, bSetFinalMode, destination);
    if (rc == ERROR_SUCCESS) return ERROR_SUCCESS;
    TalenError(destination,
               u"MODEHELPER: Warning: CXPDM::SetDualViewFromClone: DDCR Method Failed, trying CDS Method\n",
               TALEN_LEVEL_WARNING, rc)
        .Report();
    Check(SetDualViewFromClone_CDS_Method(dwIndex, enabled, disabled, wdmModeToSet, bSetFinalMode, destination),
          destination, DVC("Both methods for setting DualView from Clone Failed"));
    return ERROR_SUCCESS;
  });
}

// Switches the controller from clone to dual view, proves by a query that the switch took place,
// and then gives both displays their modes. Returning an error is the signal for
// SetDualViewFromClone to try the other method.
DWORD CXPDM::SetDualViewFromClone_DDCR_Method(const DWORD* dwIndex, DWORD enabledHead, DWORD disabledHead,
                                              const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetDualViewFromClone_DDCR_Method"), [&]() -> DWORD {
    xpdm::CheckCloneMethod(dwIndex, enabledHead, disabledHead, wdmModeToSet, bSetFinalMode, destination,
                           {DDM("dwIndex is NULL"), DDM("wdmModeToSet is NULL and bSetFinalMode is TRUE"),
                            DDM("ulHeadIndexOfCurrentlyEnabledHead Invalid"),
                            DDM("ulHeadIndexOfCurrentlyDisabledHead Invalid")});
    // From here on there are two numberings: enabledHead and disabledHead are slots 0 or 1 in
    // dwIndex, while enabled and disabled are the display indices held there. With dwIndex {4, 7}
    // and enabledHead 1, enabled is 7.
    const DWORD enabled = dwIndex[enabledHead], disabled = dwIndex[disabledHead];
    Check(SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(enabledHead, enabled, disabled, disabledHead,
                                                                      TALEN_CONFIG_CLONE, TALEN_CONFIG_DUAL_VIEW,
                                                                      destination),
          destination, DDM("SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead Failed"));
    DWORD config = 0, mode = 0;
    // Success from the controller call is not taken as proof. The configuration is read back
    // through the enabled display, and through the other one if that fails; if neither can be
    // read, the error goes back to the caller.
    if (GetDesktopConfiguration(&config, &mode, enabled, destination) != ERROR_SUCCESS) {
      DWORD rc = GetDesktopConfiguration(&config, &mode, disabled, destination);
      if (rc != ERROR_SUCCESS) {
        TalenError(destination,
                   u"MODEHELPER: Warning: CXPDM::SetDualViewFromClone_DDCR_Method: DDCR Method Succeeded, but we were "
                   u"unable to determine if the configuration changed, trying CDS Method\n",
                   TALEN_LEVEL_ERROR, rc)
            .Report();
        return rc;
      }
    }
    // Both displays belong to the same adapter change, so one reading of dual view is enough.
    // Anything else counts as a failure even though the controller call succeeded.
    Require(config == TALEN_CONFIG_DUAL_VIEW, destination,
            u"MODEHELPER: Warning: CXPDM::SetDualViewFromClone_DDCR_Method: DDCR Method Succeeded, but didn't change "
            u"configuration, trying CDS Method\n",
            ERROR_GEN_FAILURE);
    // Done after the switch and before modes are set, so the lists reflect the new configuration.
    xpdm::RefreshBoth(dwIndex[0], dwIndex[1], destination);
    // Compared with 1 exactly, as in the argument check. Another nonzero value takes the safe mode
    // path below, and so does not touch a null mode pointer.
    if (bSetFinalMode == 1) {
      Check(SetDualViewFromDualView(dwIndex, wdmModeToSet, destination), destination,
            DDM("SetDualViewFromDualView Failed (Final)"));
      return ERROR_SUCCESS;
    }
    DEVMODEW safe[2] = {};
    // If the enabled display's safe mode is at x = 0 and 800 wide, the other one is placed at x =
    // 800. With enabledHead 1, safe[1] is filled first and safe[0] lies to its right, so the slots
    // still match dwIndex.
    xpdm::SafeDualView(dwIndex, enabledHead, disabledHead, safe, destination,
                       DDM("CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed"));
    Check(SetDualViewFromDualView(dwIndex, safe, destination), destination, DDM("SetDualViewFromDualView Failed (Safe)"));
    return ERROR_SUCCESS;
  });
}

namespace {
// A device context of the display, or of the other one when asked; a failure of the last try ends the
// caller with its number, a missing handle with `noHandle`.
void displayDc(mh::ScopedDc* dc, DWORD index, DWORD destination, PCWSTR failText, PCWSTR noHandleText,
               DWORD noHandle) {
  Check(CTalenDisplayTools::CreateDCFromDeviceIndex(dc->out(), index, destination), destination, failText);
  // Checked apart from the call's result, since a call may report success and still leave no
  // handle.
  Require(dc->get() != nullptr, destination, noHandleText, noHandle);
}

// Builds a safe mode for the display without forcing a position, then shows and records it in one
// step. The two texts tell the caller's log which half failed.
void setSafeAtOnce(DWORD index, DWORD destination, PCWSTR safeText, PCWSTR setText) {
  DEVMODEW safe = xpdm::SafeMode(index, 0, 0, destination, safeText);
  Check(CXPDM::SetupAndSetAOneDisplayWIDE(&safe, index, kSetAtOnce, 0, destination), destination, setText);
}
#define DSV(text) XPD("SetDualViewFromSingleView", text)
#define SMC(text) XPD("SetSafeModeCloneFromDualView", text)
#define CDV(text) XPD("SetCloneFromDualView", text)
#define SCH(text) XPD("SwapCloneHeads", text)
#define CSV(text) XPD("SetCloneFromSingleView", text)
#define SVD(text) XPD("SetSingleViewFromDualView", text)
#define SSH(text) XPD("SwapSingleViewHeads", text)
#define SVC(text) XPD("SetSingleViewFromClone", text)
}  // namespace

// Goes to dual view by way of clone: the attached display gets a safe mode, the single view modes
// are switched off, and SetDualViewFromClone does the rest, including its own search for the
// enabled head.
DWORD CXPDM::SetDualViewFromSingleView(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode,
                                       DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetDualViewFromSingleView"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, DSV("dwIndex is NULL"));
    Require(wdmModeToSet != nullptr || bSetFinalMode != 1, destination,
            DSV("wdmModeToSet is NULL and bSetFinalMode is TRUE"));
    PCWSTR attachedFailed = DSV("CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed");
    DWORD enabled;
    // The first attached display wins, so if both are attached dwIndex[0] is used. With none
    // attached there is nothing to start from and the operation fails.
    if (xpdm::Attached(dwIndex[0], destination, attachedFailed))
      enabled = dwIndex[0];
    else if (xpdm::Attached(dwIndex[1], destination, attachedFailed))
      enabled = dwIndex[1];
    else
      Fail(destination, DSV("Couldn't determine the enabled head"), ERROR_GEN_FAILURE);
    setSafeAtOnce(enabled, destination, DSV("CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed"),
                  DSV("SetupAndSetAOneDisplay Failed"));
    {
      // The first display is tried and a failure there is tolerated; the second is tried through
      // displayDc, which ends the operation if it fails too. The braces end the device context's
      // scope before the lists are enumerated.
      mh::ScopedDc dc;
      if (CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), dwIndex[0], destination) != ERROR_SUCCESS ||
          !dc.get())
        displayDc(&dc, dwIndex[1], destination, DSV("CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                  DSV("hDC is NULL"), ERROR_GEN_FAILURE);
      Check(SetShowSingleViewModesInModeList(dc.get(), 0, destination), destination,
            DSV("SetShowSingleViewModesInModeList Failed"));
    }
    xpdm::RefreshBoth(dwIndex[0], dwIndex[1], destination);
    Check(SetDualViewFromClone(dwIndex, wdmModeToSet, bSetFinalMode, destination), destination,
          DSV("SetDualViewFromClone Failed"));
    return ERROR_SUCCESS;
  });
}

// Leaves keepIndex as the one attached display, in a safe mode, and then switches the controller
// to clone. Three cases follow from what is attached and which display is primary; the controller
// step is common to them.
DWORD CXPDM::SetSafeModeCloneFromDualView(DWORD keepIndex, DWORD dropIndex, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetSafeModeCloneFromDualView"), [&]() -> DWORD {
    PCWSTR attachedFailed = SMC("CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed");
    PCWSTR safeFailed = SMC("CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed (HEAD0)");
    PCWSTR setFailed = SMC("SetupAndSetAOneDisplayWIDE Failed");
    const BOOL keepOn = xpdm::Attached(keepIndex, destination, attachedFailed);
    const BOOL dropOn = xpdm::Attached(dropIndex, destination, attachedFailed);
    BOOL dropPrimary = 0;
    // Asked just when keepIndex is detached, as its being attached already settles the branch
    // below.
    if (!keepOn)
      Check(CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary(&dropPrimary, dropIndex, destination), destination,
            SMC("CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary Failed"));
    if (keepOn && !dropOn) {
      setSafeAtOnce(keepIndex, destination, safeFailed, setFailed);
    } else if (keepOn || dropPrimary) {
      const DWORD pair[2] = {keepIndex, dropIndex};
      // Comes before the detach because dropIndex may be the Windows primary at this point, and
      // the next step takes it off the desktop.
      Check(SwapWindowsPrimaryIfNeededForDualView(pair, 0, 1, destination), destination,
            SMC("SwapWindowsPrimaryIfNeededForDualView Failed"));
      Check(DisableHead(dropIndex, kSetAtOnce, destination), destination, SMC("DisableHead Failed"));
      setSafeAtOnce(keepIndex, destination, safeFailed, setFailed);
    } else {
      // keepIndex is detached here and dropIndex is not primary, so the safe mode is built from
      // dropIndex and then set on keepIndex, which attaches it.
      DEVMODEW safe = xpdm::SafeMode(dropIndex, 0, 0, destination, safeFailed);
      Check(SetupAndSetAOneDisplayWIDE(&safe, keepIndex, kSetAtOnce, 0, destination), destination, setFailed);
      // The detach is just recorded; the call below, with no device and no mode, makes it take
      // effect and is checked, unlike ApplyAll.
      Check(DisableHead(dropIndex, kRecordOnly, destination), destination, SMC("DisableHead Failed"));
      Require(ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, CDS_RESET, nullptr) == DISP_CHANGE_SUCCESSFUL,
              destination, SMC("ChangeDisplaySettingsEx Failed"), ERROR_GEN_FAILURE);
    }
    // Runs last, once the display settings are down to one display. Display indices are all this
    // method is given, so both head arguments carry 0xFFFFFFFF in place of a slot number.
    Check(SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(
              0xFFFFFFFFu, keepIndex, dropIndex, 0xFFFFFFFFu, TALEN_CONFIG_DUAL_VIEW, TALEN_CONFIG_CLONE, destination),
          destination, SMC("SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead Failed"));
    return ERROR_SUCCESS;
  });
}

// Takes the display to drop first and the one to keep second, the reverse of
// SetSafeModeCloneFromDualView and SetSingleViewFromDualView. Swapped arguments would compile and
// keep the wrong display.
DWORD CXPDM::SetCloneFromDualView(DWORD dropIndex, DWORD keepIndex, const DEVMODEW* pwdmModeToSet, BOOL bSetFinalMode,
                                  DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetCloneFromDualView"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr || bSetFinalMode != 1, destination,
            CDV("pwdmModeToSet is NULL and bSetFinalMode is TRUE"));
    Check(SetSafeModeCloneFromDualView(keepIndex, dropIndex, destination), destination,
          CDV("SetSafeModeCloneFromDualView Failed"));
    xpdm::RefreshBoth(keepIndex, dropIndex, destination);
    // Without a final mode the clone stays in the safe mode set above, which is what
    // SetSingleViewFromClone relies on when it swaps heads.
    if (bSetFinalMode != 1) return ERROR_SUCCESS;
    Check(SetupAndSetAOneDisplayWIDE(pwdmModeToSet, keepIndex, kSetAtOnce, 0, destination), destination,
          CDV("SetupAndSetAOneDisplayWIDE Failed"));
    Require(ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, CDS_RESET, nullptr) == DISP_CHANGE_SUCCESSFUL,
            destination, CDV("ChangeDisplaySettingsEx Failed"), ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}

// Moves a clone to the other display by going out to dual view and back, keeping toIndex. From 0
// to 1 the pair is {1, 0}; display 0 is then dropped and display 1 kept.
DWORD CXPDM::SwapCloneHeads(DWORD fromIndex, DWORD toIndex, const DEVMODEW* pwDMToSet, BOOL bSetFinalMode,
                            DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SwapCloneHeads"), [&]() -> DWORD {
    Require(pwDMToSet != nullptr || bSetFinalMode != 1, destination,
            SCH("pwDMToSet is NULL and bSetFinalMode is TRUE"));
    const DWORD pair[2] = {toIndex, fromIndex};
    // Either half's failure is 13, whatever its own number.
    Require(SetDualViewFromClone(pair, nullptr, 0, destination) == ERROR_SUCCESS, destination,
            SCH("SetDualViewFromClone Failed"));
    Require(SetCloneFromDualView(fromIndex, toIndex, pwDMToSet, bSetFinalMode, destination) == ERROR_SUCCESS,
            destination, SCH("SetCloneFromDualView Failed"));
    return ERROR_SUCCESS;
  });
}

// Reaches clone by switching off the single view modes rather than by a controller call of its
// own. If the attached display is not cloneIndex, the picture is moved there afterwards.
DWORD CXPDM::SetCloneFromSingleView(const DEVMODEW* pwdmModeToSet, DWORD cloneIndex, DWORD otherIndex,
                                    DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetCloneFromSingleView"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr, destination, CSV("pwdmModeToSet is NULL"));
    PCWSTR attachedFailed = CSV("CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed");
    const BOOL cloneOn = xpdm::Attached(cloneIndex, destination, attachedFailed);
    const BOOL otherOn = xpdm::Attached(otherIndex, destination, attachedFailed);
    // The negations compare the two as plain yes or no, so different nonzero values count as
    // equal. Both attached or both detached returns success with nothing changed, and the report
    // is the sole sign of it.
    if (!cloneOn == !otherOn) {
      // A warning that ends the operation: nothing to do from this state.
      TalenError(destination, CSV("Invalid current configuration detected for this function"), 0).Report();
      return ERROR_SUCCESS;
    }
    const DWORD shown = cloneOn ? cloneIndex : otherIndex;
    setSafeAtOnce(shown, destination, CSV("CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed"),
                  CSV("SetupAndSetAOneDisplayWIDE Failed"));
    {
      mh::ScopedDc dc;
      // No second display is tried here, since the other one is known to be detached.
      displayDc(&dc, shown, destination, CSV("CTalenDisplayTools::CreateDCFromDeviceIndex Failed"), CSV("hDC is NULL"),
                ERROR_INVALID_HANDLE);
      Check(SetShowSingleViewModesInModeList(dc.get(), 0, destination), destination,
            CSV("Failed to switch to clone mode list from singleview mode list"));
    }
    xpdm::RefreshBoth(cloneIndex, otherIndex, destination);
    if (cloneOn) {
      Check(SetupAndSetAOneDisplayWIDE(pwdmModeToSet, cloneIndex, kRecordOnly, 0, destination), destination,
            CSV("SetupAndSetAOneDisplayWIDE Failed"));
      Require(ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, CDS_RESET, nullptr) == DISP_CHANGE_SUCCESSFUL,
              destination, CSV("ChangeDisplaySettingsEx Failed"), ERROR_GEN_FAILURE);
    } else {
      // The swap goes through dual view and applies the final mode itself, so no further display
      // settings call is needed. Its own error number is replaced by ERROR_GEN_FAILURE.
      Require(SwapCloneHeads(otherIndex, cloneIndex, pwdmModeToSet, 1, destination) == ERROR_SUCCESS, destination,
              CSV("SwapCloneHeads Failed"), ERROR_GEN_FAILURE);
    }
    return ERROR_SUCCESS;
  });
}

// Passes through a safe mode clone on keepIndex, then switches the single view modes on and sets
// the requested one.
DWORD CXPDM::SetSingleViewFromDualView(DWORD keepIndex, DWORD dropIndex, const DEVMODEW* pwdmModeToSet,
                                       DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetSingleViewFromDualView"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr, destination, SVD("pwdmModeToSet is NULL"));
    Check(SetSafeModeCloneFromDualView(keepIndex, dropIndex, destination), destination,
          SVD("SetSafeModeCloneFromDualView Failed"));
    {
      mh::ScopedDc dc;
      displayDc(&dc, keepIndex, destination, SVD("CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                SVD("hDC is NULL"), ERROR_GEN_FAILURE);
      Check(SetShowSingleViewModesInModeList(dc.get(), 1, destination), destination,
            SVD("SetShowSingleViewModesInModeList Failed"));
    }
    // Must lie between the switch and the final mode, so that the list holds the single view modes
    // when one of them is asked for.
    xpdm::RefreshBoth(keepIndex, dropIndex, destination);
    Check(SetupAndSetAOneDisplayWIDE(pwdmModeToSet, keepIndex, kSetAtOnce, 0, destination), destination,
          SVD("SetupAndSetAOneDisplayWIDE Failed"));
    return ERROR_SUCCESS;
  });
}

// Chains the two transitions above: single view to a safe dual view, then to single view on
// toIndex. The null mode is allowed because the final mode flag is 0. The caller's mode is used in
// the second half alone.
DWORD CXPDM::SwapSingleViewHeads(DWORD fromIndex, DWORD toIndex, const DEVMODEW* pwDMToSet, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SwapSingleViewHeads"), [&]() -> DWORD {
    Require(pwDMToSet != nullptr, destination, SSH("pwDMToSet is NULL"));
    const DWORD pair[2] = {toIndex, fromIndex};
    Require(SetDualViewFromSingleView(pair, nullptr, 0, destination) == ERROR_SUCCESS, destination,
            SSH("SetDualViewFromSingleView Failed"));
    Require(SetSingleViewFromDualView(toIndex, fromIndex, pwDMToSet, destination) == ERROR_SUCCESS, destination,
            SSH("SetSingleViewFromDualView Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CXPDM::SetSingleViewFromClone(DWORD keepIndex, DWORD otherIndex, const DEVMODEW* pwdmModeToSet,
                                    DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetSingleViewFromClone"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr, destination, SVC("pwdmModeToSet is NULL"));
    // The final mode is set on keepIndex, so it has to be the attached one. If it is not, the
    // clone is swapped over to it in a safe mode first; if it is, its current mode stays until the
    // final one is set.
    if (!xpdm::Attached(keepIndex, destination, SVC("CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed")))
      Check(SwapCloneHeads(otherIndex, keepIndex, nullptr, 0, destination), destination, SVC("SwapCloneHeads Failed"));
    {
      mh::ScopedDc dc;
      displayDc(&dc, keepIndex, destination, SVC("CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                SVC("hDC is NULL"), ERROR_INVALID_HANDLE);
      Check(SetShowSingleViewModesInModeList(dc.get(), 1, destination), destination,
            SVC("SetShowSingleViewModesInModeList Failed"));
    }
    xpdm::RefreshBoth(keepIndex, otherIndex, destination);
    Check(SetupAndSetAOneDisplayWIDE(pwdmModeToSet, keepIndex, kSetAtOnce, 0, destination), destination,
          SVC("SetupAndSetAOneDisplayWIDE Failed"));
    // The mode has already been shown and recorded by the checked call above, so the ignored
    // result here does not change what is returned.
    ApplyAll();
    return ERROR_SUCCESS;
  });
}
