// The Windows primary display; the desktop arrangement is still to come.
#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

#define TDP(method, text) MH_TEXT("MODEHELPER: CTalenDisplayTools::", method, text)

DWORD CTalenDisplayTools::SaveCurrentPrimaryDisplayWIDE(DEVMODEW* pwDM, DWORD* pulIndexPrimary, DWORD destination) {
  return Frame(destination, TDP("SaveCurrentPrimaryDisplayWIDE", "Exception Encountered!"), [&]() -> DWORD {
    Require(pulIndexPrimary != nullptr, destination, TDP("SaveCurrentPrimaryDisplayWIDE", "pulIndexPrimary is NULL"));
    Require(pwDM != nullptr, destination, TDP("SaveCurrentPrimaryDisplayWIDE", "pwDM is NULL"));
    bool found = false;
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    // Every device is visited: the last primary whose mode reads wins.
    for (DWORD n = 0; EnumDisplayDevicesW(nullptr, n, &dd, 0); ++n) {
      if (!(dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) continue;
      std::memset(pwDM, 0, sizeof(*pwDM));
      pwDM->dmSize = sizeof(DEVMODEW);
      if (EnumDisplaySettingsExW(dd.DeviceName, ENUM_CURRENT_SETTINGS, pwDM, 0)) {
        *pulIndexPrimary = n;
        found = true;
      }
    }
    Require(found, destination, TDP("SaveCurrentPrimaryDisplayWIDE", "Unable to Find Primary Display"),
            ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::SetPrimaryDisplayWIDE(const DEVMODEW* pwDM, DWORD index, DWORD destination) {
  return Frame(destination, TDP("SetPrimaryDisplayWIDE", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwDM != nullptr, destination, TDP("SetPrimaryDisplayWIDE", "pwDM is NULL"));
    DEVMODEW old{};
    DWORD oldIndex = 0;
    Check(SaveCurrentPrimaryDisplayWIDE(&old, &oldIndex, destination), destination,
          TDP("SetPrimaryDisplayWIDE", "SaveCurrentPrimaryDisplay Failed"));
    old.dmPosition.x = static_cast<LONG>(pwDM->dmPelsWidth);
    old.dmFields = 0x00200020;
    WCHAR oldName[kTalenDeviceNameChars] = {}, newName[kTalenDeviceNameChars] = {};
    Check(GetDisplayDeviceNameFromDeviceIndex(oldName, oldIndex, destination), destination,
          TDP("SetPrimaryDisplayWIDE", "GetDisplayDeviceNameFromDeviceIndex Failed on current primary"));
    Check(GetDisplayDeviceNameFromDeviceIndex(newName, index, destination), destination,
          TDP("SetPrimaryDisplayWIDE", "GetDisplayDeviceNameFromDeviceIndex Failed on new primary"));
    Require(ChangeDisplaySettingsExW(oldName, &old, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr) ==
                DISP_CHANGE_SUCCESSFUL,
            destination,
            TDP("SetPrimaryDisplayWIDE", "ChangeDisplaySettings to move current primary over in the registry failed"),
            ERROR_GEN_FAILURE);
    DEVMODEW mode = *pwDM;
    mode.dmPosition = {0, 0};
    mode.dmFields = 0x007C0020;
    ChangeDisplaySettingsExW(newName, &mode, nullptr, CDS_SET_PRIMARY | CDS_UPDATEREGISTRY | CDS_NORESET, nullptr);
    ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr);
    LONG rc = ChangeDisplaySettingsExW(newName, &mode, nullptr, CDS_RESET | CDS_SET_PRIMARY | CDS_UPDATEREGISTRY,
                                       nullptr);
    if (rc != DISP_CHANGE_SUCCESSFUL)
      Fail(destination, TDP("SetPrimaryDisplayWIDE", "ChangeDisplaySettings To Set New Primary Failed"),
           static_cast<DWORD>(rc));
    return ERROR_SUCCESS;
  });
}

BOOL CTalenDisplayTools::SaveDesktopArrangement(void*, DWORD, DWORD) { return FALSE; }
BOOL CTalenDisplayTools::ResetDesktopArrangement(const void*, DWORD, DWORD) { return FALSE; }
