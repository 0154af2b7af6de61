// The XP driver model's mode setting by display settings: enable, change and detach a display, move the
// Windows primary off a head about to go, new modes within dual view, dual view from clone.
#include <cstring>

#include "modehelper/modehelper_dll.h"
#include "xpdm_private.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;
using xpdm::ApplyAll;
using xpdm::kRecordOnly;
using xpdm::kSetAtOnce;

namespace {
void deviceName(DWORD index, PWSTR name, DWORD destination, PCWSTR failText) {
  Check(CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex(name, index, destination), destination, failText);
}

// The result is a DISP_CHANGE code, not a Win32 error. Callers compare it with
// DISP_CHANGE_SUCCESSFUL and cast it for the report, so DISP_CHANGE_FAILED, which is -1, shows up
// as 0xFFFFFFFF.
LONG changeSettings(PCWSTR name, DEVMODEW* mode, DWORD flags) {
  return ChangeDisplaySettingsExW(name, mode, nullptr, flags, nullptr);
}

// Position and dmFields are left alone on purpose of the callers' flow: they start from the
// display's own mode, take these four values, then decide the position and set dmFields
// themselves.
void takeModeFields(DEVMODEW* to, const DEVMODEW& from) {
  to->dmBitsPerPel = from.dmBitsPerPel;
  to->dmPelsWidth = from.dmPelsWidth;
  to->dmPelsHeight = from.dmPelsHeight;
  to->dmDisplayFrequency = from.dmDisplayFrequency;
}

// A display enabled without a position of its own lands right of the primary (800 when none is found).
LONG enablePosition(DWORD destination) {
  // Windows keeps the primary's top left corner at (0, 0), so its width is the first free x to its
  // right. A primary 1280 wide gives 1280.
  DEVMODEW primary{};
  DWORD index = 0;
  if (CTalenDisplayTools::SaveCurrentPrimaryDisplayWIDE(&primary, &index, destination) != ERROR_SUCCESS)
    return static_cast<LONG>(kTalenSafeWidth);
  return static_cast<LONG>(primary.dmPelsWidth);
}
}  // namespace

DWORD CXPDM::DisableHead(DWORD index, DWORD flags, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("DisableHead"), [&]() -> DWORD {
    WCHAR name[kTalenDeviceNameChars] = {};
    deviceName(index, name, destination,
               XPD("DisableHead", "CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex Failed"));
    DEVMODEW mode = xpdm::SafeMode(
        index, 0, 0, destination,
        XPD("DisableHead", "CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed"));
    // Windows detaches a display when it is given a mode of zero width and height. The safe mode
    // serves as a filled-in structure to start from, and its own size is not used.
    mode.dmBitsPerPel = mode.dmPelsWidth = mode.dmPelsHeight = mode.dmDisplayFrequency = 0;
    mode.dmPosition = {0, 0};
    mode.dmFields = xpdm::kSetFields;
    LONG rc = changeSettings(name, &mode, flags);
    if (rc != DISP_CHANGE_SUCCESSFUL)
      Fail(destination, XPD("DisableHead", "ChangeDisplaySettingsEx Failed"), static_cast<DWORD>(rc));
    PCWSTR attachedFailed = XPD("DisableHead", "CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed");
    // Only a change shown at once can be checked; a recorded one waits for the apply.
    if (!xpdm::Attached(index, destination, attachedFailed) || !(flags & CDS_RESET)) return ERROR_SUCCESS;
    // The first call reported success yet the display is still attached, so the same change is
    // sent once more and applied. The check that follows decides the result, because the return
    // code alone has just proved insufficient.
    rc = changeSettings(name, &mode, flags);
    if (rc != DISP_CHANGE_SUCCESSFUL)
      Fail(destination, XPD("DisableHead", "ChangeDisplaySettingsEx Failed (2)"), static_cast<DWORD>(rc));
    ApplyAll();
    Require(!xpdm::Attached(index, destination, attachedFailed), destination, XPD("DisableHead", "Failed"),
            ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}

// The display's state and the requested size choose the path. Detached with zero size does
// nothing, attached with zero size detaches, detached with a real size enables, and attached with
// a real size changes the mode. usePosition counts in the last case alone. With kRecordOnly the
// caller must call ApplyAll afterwards for the mode to show.
DWORD CXPDM::SetupAndSetAOneDisplayWIDE(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD flags, BOOL usePosition,
                                        DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetupAndSetAOneDisplayWIDE"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr, destination, XPD("SetupAndSetAOneDisplayWIDE", "pwdmModeToSet is NULL"));
    const BOOL on = xpdm::Attached(
        index, destination,
        XPD("SetupAndSetAOneDisplayWIDE", "CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed"));
    WCHAR name[kTalenDeviceNameChars] = {};
    deviceName(index, name, destination,
               XPD("SetupAndSetAOneDisplayWIDE", "CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex Failed"));
    const bool zero = xpdm::ZeroSize(*pwdmModeToSet);
    if (!on && zero) return ERROR_SUCCESS;
    if (on && zero) {
      // A detach is always shown at once, whatever the caller asked.
      Check(DisableHead(index, kSetAtOnce, destination), destination,
            XPD("SetupAndSetAOneDisplayWIDE", "DisableHead Failed"));
      return ERROR_SUCCESS;
    }
    DEVMODEW mode{};
    if (!on) {
      // A detached display isn't running a mode, so the one stored in the registry is the base. It
      // also supplies the position the display had before, if one was kept.
      Check(CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, index, ENUM_REGISTRY_SETTINGS,
                                                                        destination),
            destination,
            XPD("SetupAndSetAOneDisplayWIDE", "CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex Failed (D E)"));
      takeModeFields(&mode, *pwdmModeToSet);
      // The position (0, 0) is read as none, since that is the primary's place. A stored position
      // wins, then the caller's, then the spot right of the primary. With both at (0, 0) and a
      // primary 1024 wide, the display lands at (1024, 0).
      if (mode.dmPosition.x == 0 && mode.dmPosition.y == 0) {
        if (pwdmModeToSet->dmPosition.x != 0 || pwdmModeToSet->dmPosition.y != 0)
          mode.dmPosition = pwdmModeToSet->dmPosition;
        else
          mode.dmPosition = {enablePosition(destination), 0};
      }
      mode.dmFields = xpdm::kEnableFields;
      // For a reset the mode is first recorded and applied, then set again with the caller's
      // flags. The result of the recording is ignored, and the last call decides success.
      if (flags & CDS_RESET) {
        changeSettings(name, &mode, kRecordOnly);
        ApplyAll();
      }
      LONG rc = changeSettings(name, &mode, flags);
      if (rc != DISP_CHANGE_SUCCESSFUL)
        Fail(destination, XPD("SetupAndSetAOneDisplayWIDE", "ChangeDisplaySettingsEx Failed (D E)"),
             static_cast<DWORD>(rc));
      return ERROR_SUCCESS;
    }
    // An attached display starts from its running mode, so it stays where it is unless usePosition
    // asks for the caller's position.
    Check(CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, index, ENUM_CURRENT_SETTINGS, destination),
          destination,
          XPD("SetupAndSetAOneDisplayWIDE", "CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex Failed (E E)"));
    takeModeFields(&mode, *pwdmModeToSet);
    if (usePosition) mode.dmPosition = pwdmModeToSet->dmPosition;
    mode.dmFields = xpdm::kSetFields;
    LONG rc = changeSettings(name, &mode, flags);
    if (rc != DISP_CHANGE_SUCCESSFUL)
      Fail(destination, XPD("SetupAndSetAOneDisplayWIDE", "ChangeDisplaySettingsEx Failed (E E)"),
           static_cast<DWORD>(rc));
    return ERROR_SUCCESS;
  });
}

DWORD CXPDM::SetupAndSetAOneDisplay(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD flags, BOOL usePosition,
                                    DWORD destination) {
  // This passes its arguments on unchanged and adds its own name to a failure. Since a failure
  // comes back as a code, callers can try both heads before judging either.
  return Frame(destination, XPD_EXCEPTION("SetupAndSetAOneDisplay"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr, destination, XPD("SetupAndSetAOneDisplay", "pwdmModeToSet is NULL"));
    Check(SetupAndSetAOneDisplayWIDE(pwdmModeToSet, index, flags, usePosition, destination), destination,
          XPD("SetupAndSetAOneDisplay", "SetupAndSetAOneDisplayWIDE Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CXPDM::ChangeModesOfCurrentConfiguration(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("ChangeModesOfCurrentConfiguration"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, XPD("ChangeModesOfCurrentConfiguration", "dwIndex is NULL"));
    Require(wdmModeToSet != nullptr, destination, XPD("ChangeModesOfCurrentConfiguration", "wdmModeToSet is NULL"));
    // Both arrays hold two entries. The changes are recorded one by one and shown together by the
    // single ApplyAll, which isn't reached if either fails. A zero-size entry is the exception: an
    // attached display is detached at once, even though kRecordOnly is passed.
    Check(SetupAndSetAOneDisplayWIDE(&wdmModeToSet[0], dwIndex[0], kRecordOnly, 0, destination), destination,
          XPD("ChangeModesOfCurrentConfiguration", "SetupAndSetAOneDisplayWIDE Failed (Head0)"));
    Check(SetupAndSetAOneDisplayWIDE(&wdmModeToSet[1], dwIndex[1], kRecordOnly, 0, destination), destination,
          XPD("ChangeModesOfCurrentConfiguration", "SetupAndSetAOneDisplayWIDE Failed (Head1)"));
    ApplyAll();
    return ERROR_SUCCESS;
  });
}

DWORD CXPDM::SwapWindowsPrimaryIfNeededForDualView(const DWORD* dwIndex, BOOL disable0, BOOL disable1,
                                                   DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SwapWindowsPrimaryIfNeededForDualView"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, XPD("SwapWindowsPrimaryIfNeededForDualView", "dwIndex is NULL"));
    // The flags are compared with 1, so callers must pass exactly 1 for a head that is to go. At
    // least one head has to stay, as it must be able to take over as primary.
    Require(!(disable0 == 1 && disable1 == 1), destination,
            XPD("SwapWindowsPrimaryIfNeededForDualView", "Both heads being disabled is not valid"));
    BOOL primary[2] = {};
    for (int h = 0; h < 2; ++h)
      Check(CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary(&primary[h], dwIndex[h], destination), destination,
            XPD("SwapWindowsPrimaryIfNeededForDualView", "CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary Failed"));
    // The value is the head that is both going and primary, or -1 when the primary stays and
    // nothing needs doing. With disable1 set and head 1 primary, leaving is 1 and dwIndex[0] takes
    // over.
    int leaving = (disable0 == 1 && primary[0]) ? 0 : (disable1 == 1 && primary[1]) ? 1 : -1;
    if (leaving < 0) return ERROR_SUCCESS;
    const DWORD other = dwIndex[leaving == 0 ? 1 : 0];
    DEVMODEW mode{};
    // The new primary needs a usable mode. A detached display gets a safe one, while an attached
    // one keeps its running mode, or its registry mode if the running one can't be read.
    if (!xpdm::Attached(other, destination,
                        XPD("SwapWindowsPrimaryIfNeededForDualView",
                            "CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed"))) {
      mode = xpdm::SafeMode(other, 0, 0, destination,
                            XPD("SwapWindowsPrimaryIfNeededForDualView",
                                "CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed"));
    } else if (CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, other, ENUM_CURRENT_SETTINGS,
                                                                           destination) != ERROR_SUCCESS) {
      Check(CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(&mode, other, ENUM_REGISTRY_SETTINGS,
                                                                        destination),
            destination,
            XPD("SwapWindowsPrimaryIfNeededForDualView",
                "CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex Failed"));
    }
    Check(CTalenDisplayTools::SetPrimaryDisplayWIDE(&mode, other, destination), destination,
          XPD("SwapWindowsPrimaryIfNeededForDualView", "CTalenDisplayTools::SetPrimaryDisplay"));
    return ERROR_SUCCESS;
  });
}

// A zero-size mode stands for a head to be switched off. The primary is moved first, then each
// head is set, and ApplyAll closes the change.
DWORD CXPDM::SetDualViewFromDualView(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetDualViewFromDualView"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, XPD("SetDualViewFromDualView", "dwIndex is NULL"));
    Require(wdmModeToSet != nullptr, destination, XPD("SetDualViewFromDualView", "wdmModeToSet is NULL"));
    const BOOL off0 = xpdm::ZeroSize(wdmModeToSet[0]), off1 = xpdm::ZeroSize(wdmModeToSet[1]);
    Require(!(off0 && off1), destination,
            XPD("SetDualViewFromDualView", "Disabling both heads is not a valid configuration"));
    // This must come before the modes are set, because setting a zero-size mode detaches the
    // display at once, and the primary has to be off it by then.
    Check(SwapWindowsPrimaryIfNeededForDualView(dwIndex, off0, off1, destination), destination,
          XPD("SetDualViewFromDualView", "SwapWindowsPrimaryIfNeededForDualView Failed"));
    DEVMODEW modes[2] = {wdmModeToSet[0], wdmModeToSet[1]};
    // Each head is offered the x just past the other's width: widths of 1024 and 1280 give x 1280
    // for head 0 and 1024 for head 1. With usePosition 0, these values count just for a detached
    // head whose registry position is (0, 0), so attached heads don't move.
    modes[0].dmPosition.x = static_cast<LONG>(wdmModeToSet[1].dmPelsWidth);
    modes[1].dmPosition.x = static_cast<LONG>(wdmModeToSet[0].dmPelsWidth);
    DWORD rc[2];
    // Both results are kept, so head 1 is still set when head 0 fails, and the second pass knows
    // which head to repeat.
    for (int h = 0; h < 2; ++h) rc[h] = SetupAndSetAOneDisplay(&modes[h], dwIndex[h], kSetAtOnce, 0, destination);
    // One more try for each head that failed, head 0 first.
    for (int h = 0; h < 2; ++h)
      if (rc[h] != ERROR_SUCCESS) rc[h] = SetupAndSetAOneDisplay(&modes[h], dwIndex[h], kSetAtOnce, 0, destination);
    Require(rc[0] == ERROR_SUCCESS && rc[1] == ERROR_SUCCESS, destination,
            XPD("SetDualViewFromDualView", "CXPDM::SetupAndSetAOneDisplay Failed for at least one head"));
    ApplyAll();
    return ERROR_SUCCESS;
  });
}

namespace {
#define CDSM(text) XPD("SetDualViewFromClone_CDS_Method", text)

// A device context of head 0's display, else of head 1's, with the second head allowed.
void allowSecondHead(mh::ScopedDc* dc, const DWORD* dwIndex, DWORD destination, PCWSTR noDcText) {
  dc->reset();
  // A null context counts as a failure even when the call reports success. The code of the second
  // try isn't looked at, because the check for null below covers it.
  if (CTalenDisplayTools::CreateDCFromDeviceIndex(dc->out(), dwIndex[0], destination) != ERROR_SUCCESS ||
      !dc->get())
    CTalenDisplayTools::CreateDCFromDeviceIndex(dc->out(), dwIndex[1], destination);
  Require(dc->get() != nullptr, destination, noDcText, ERROR_GEN_FAILURE);
  Check(Cmodehelper_DLL::SetDriverAllowEnablingOfSecondHeadFlag(dc->get(), destination), destination,
        CDSM("Cmodehelper_DLL::SetDriverAllowEnablingOfSecondHeadFlag Failed"));
}

LONG connectorId(PCWSTR name, DWORD destination, PCWSTR failText) {
  // The id starts as -1, which the caller takes to mean unknown. A failed lookup doesn't return it
  // but ends the whole change.
  LONG id = -1;
  if (Cmodehelper_DLL::GetVexaConnectorID(name, &id, destination) != ERROR_SUCCESS)
    Fail(destination, failText, ERROR_GEN_FAILURE);
  return id;
}
}  // namespace

// The second head is brought up in safe modes first, and the wanted modes follow as an ordinary
// change within dual view. If bSetFinalMode isn't 1, the displays stay in the safe modes. The
// driver flag is set again before each step that changes the displays.
DWORD CXPDM::SetDualViewFromClone_CDS_Method(const DWORD* dwIndex, DWORD enabledHead, DWORD disabledHead,
                                             const DEVMODEW* wdmModeToSet, BOOL bSetFinalMode, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetDualViewFromClone_CDS_Method"), [&]() -> DWORD {
    xpdm::CheckCloneMethod(dwIndex, enabledHead, disabledHead, wdmModeToSet, bSetFinalMode, destination,
                           {CDSM("dwIndex is NULL"), CDSM("wdmModeToSet is NULL and bSetFinalMode is TRUE"),
                            CDSM("ulHeadIndexOfCurrentlyEnabledHead Invalid"),
                            CDSM("ulHeadIndexOfCurrentlyDisabledHead Invalid")});
    const DWORD enabled = dwIndex[enabledHead], disabled = dwIndex[disabledHead];
    DEVMODEW safe[2] = {};
    xpdm::SafeDualView(dwIndex, enabledHead, disabledHead, safe, destination,
                       CDSM("CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Failed"));
    // Both modes are just recorded here and wait for the ApplyAll below. Both calls run before
    // either result is judged.
    DWORD rcOn = SetupAndSetAOneDisplay(&safe[enabledHead], enabled, kRecordOnly, 0, destination);
    DWORD rcOff = SetupAndSetAOneDisplay(&safe[disabledHead], disabled, kRecordOnly, 1, destination);
    Require(rcOn == ERROR_SUCCESS && rcOff == ERROR_SUCCESS, destination,
            CDSM("CXPDM::SetupAndSetAOneDisplay Failed for at least one head"));
    WCHAR name[kTalenDeviceNameChars] = {};
    if (CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex(name, enabled, destination) != ERROR_SUCCESS)
      Fail(destination, CDSM("CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex Failed"), ERROR_GEN_FAILURE);
    // The id has to be read before ApplyAll and again after the refresh, under the same device
    // name, as comparing the two shows whether the displays changed places.
    const LONG before = connectorId(name, destination, CDSM("Cmodehelper_DLL::GetVexaConnectorID (Pre) Failed"));
    mh::ScopedDc dc;
    {
      mh::ScopedDc first;
      if (CTalenDisplayTools::CreateDCFromDeviceIndex(first.out(), enabled, destination) != ERROR_SUCCESS ||
          !first.get())
        Fail(destination, CDSM("CTalenDisplayTools::CreateDCFromDeviceIndex Failed"), ERROR_GEN_FAILURE);
      // The flag goes to the driver before ApplyAll, the step that shows the recorded second head.
      // The inner block limits this context to that step, and a new one is made for the next.
      Check(Cmodehelper_DLL::SetDriverAllowEnablingOfSecondHeadFlag(first.get(), destination), destination,
            CDSM("Cmodehelper_DLL::SetDriverAllowEnablingOfSecondHeadFlag Failed"));
      ApplyAll();
    }
    allowSecondHead(&dc, dwIndex, destination, CDSM("CTalenDisplayTools::CreateDCFromDeviceIndex Failed (2)"));
    // The disabled head is set once more, this time at once rather than recorded, so a failure to
    // bring it up is seen here and not after the final modes.
    Check(SetupAndSetAOneDisplay(&safe[disabledHead], disabled, kSetAtOnce, 0, destination), destination,
          CDSM("CXPDM::SetupAndSetAOneDisplay Failed (CDH)"));
    xpdm::RefreshBoth(dwIndex[0], dwIndex[1], destination);
    const LONG after = connectorId(name, destination, CDSM("Cmodehelper_DLL::GetVexaConnectorID (Post) Failed"));
    if (bSetFinalMode == 1) {
      // Both ids known and different: the displays changed places, so the modes go crosswise.
      const bool moved = before != -1 && after != -1 && before != after;
      // Example: with ids 1 before and 2 after, moved is true, so head 0 gets wdmModeToSet[1] and
      // head 1 gets wdmModeToSet[0]. If either id is -1, the modes keep the caller's order.
      DEVMODEW finalModes[2] = {wdmModeToSet[moved ? 1 : 0], wdmModeToSet[moved ? 0 : 1]};
      dc.reset();
      allowSecondHead(&dc, dwIndex, destination, CDSM("CTalenDisplayTools::CreateDCFromDeviceIndex Failed (3)"));
      Check(SetDualViewFromDualView(dwIndex, finalModes, destination), destination,
            CDSM("SetDualViewFromDualView Failed"));
    }
    return ERROR_SUCCESS;
  });
}
