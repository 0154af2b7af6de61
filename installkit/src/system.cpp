// The Windows version code, and the exports whose services this build does not provide yet: they
// answer as their operations do when the platform service they need is unavailable.
#include "internal.h"

namespace {
// What an unavailable platform service leaves as the last error.
constexpr DWORD kUnavailable = ERROR_CALL_NOT_IMPLEMENTED;

BOOL unavailableBool() {
  SetLastError(kUnavailable);
  return FALSE;
}
DWORD unavailableError() {
  SetLastError(kUnavailable);
  return kUnavailable;
}
}  // namespace

extern "C" {

WindowsOSVersionCode WINAPI GetWindowsOSVersion() {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (!GetVersionExW(&v)) return WINDOWS_OS_UNKNOWN;
  bool workstation = v.wProductType == VER_NT_WORKSTATION;
  if (v.dwMajorVersion == 4 && v.dwMinorVersion == 0) return WINDOWS_OS_NT4;
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 0) return WINDOWS_OS_2000;
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 1) return workstation ? WINDOWS_OS_XP : WINDOWS_OS_SERVER_2003;
  if (v.dwMajorVersion == 5 && v.dwMinorVersion == 2)
    return workstation && Is64BitOS() ? WINDOWS_OS_XP : WINDOWS_OS_SERVER_2003;
  if (v.dwMajorVersion == 6 && v.dwMinorVersion == 0) return workstation ? WINDOWS_OS_VISTA : WINDOWS_OS_SERVER_2008;
  if (v.dwMajorVersion == 6) return WINDOWS_OS_7_OR_LATER;
  return WINDOWS_OS_UNKNOWN;
}

// The native system information is not part of this build: the system counts as 32-bit.
BOOL WINAPI Is64BitOS() { return FALSE; }
BOOL WINAPI IsAdministrator() { return unavailableBool(); }
BOOL WINAPI GetDriverSigningPolicy(BYTE*) { return unavailableBool(); }
DWORD WINAPI GetDisabledDecoratedModelsRequirement(DWORD* out) {
  if (out) *out = 0;
  return 1;
}
BOOL WINAPI SetDisableDecoratedModelsRequirement(BOOL) { return unavailableBool(); }
void WINAPI Reboot(BOOL) { SetLastError(kUnavailable); }

BOOL WINAPI AddDriverToDriverStore(PCWSTR, PWSTR, DWORD) { return unavailableBool(); }
BOOL WINAPI EnumTalenDisplayControllers(DWORD, DisplayControllerInfo*, PCWSTR) { return unavailableBool(); }
BOOL WINAPI EnumPresentDisplayControllers(DWORD, DisplayControllerInfo*) { return unavailableBool(); }
BOOL WINAPI EnumUninstallableDisplayControllers(DWORD, DisplayControllerInfo*) { return unavailableBool(); }
BOOL WINAPI GetRegistryPathToCurrentlyInstalledDriver(PCWSTR, PWSTR, DWORD) { return unavailableBool(); }
BOOL WINAPI InstallDriverForDevice(DisplayControllerInfo*, PCWSTR, DWORD, BOOL) { return unavailableBool(); }
BOOL WINAPI UnInstallDriverForDevice(DisplayControllerInfo*) { return unavailableBool(); }
BOOL WINAPI DisablePreInstalledWDDMDrivers() { return unavailableBool(); }
BOOL WINAPI ReEnablePreInstalledWDDMDrivers() { return unavailableBool(); }

DWORD WINAPI AddMonarrangeToRun(DWORD) { return unavailableError(); }
BOOL WINAPI RemoveMonarrangeFromRun() { return unavailableBool(); }
HRESULT WINAPI Shell_CreateLink(PCWSTR, const ShellLinkRecord*) { return E_NOTIMPL; }
DWORD WINAPI StartDWMService(DWORD) { return unavailableError(); }
DWORD WINAPI StopDWMService() { return unavailableError(); }
DWORD WINAPI SaveAndDisableDWMServiceSetting() { return unavailableError(); }
DWORD WINAPI RestoreDWMServiceSetting(DWORD) { return unavailableError(); }
BOOL WINAPI FileExists(PCWSTR, PCWSTR) { return unavailableBool(); }
BOOL WINAPI FileIsShared(PCWSTR) { return unavailableBool(); }
BOOL WINAPI AdjustSharedFileRefCount(PCWSTR, LONG) { return unavailableBool(); }
ULONGLONG WINAPI GetFileVersion(PCWSTR, PCWSTR) {
  SetLastError(kUnavailable);
  return 0;
}
DWORD WINAPI CheckUpgradeFileVersions(PCWSTR, PCWSTR, PCWSTR, DWORD, DWORD) {
  SetLastError(kUnavailable);
  return 0;
}
BOOL WINAPI Get32BitProgramFilesFolder(PWSTR, DWORD) { return unavailableBool(); }
BOOL WINAPI LaunchApplication(PCWSTR, PCWSTR, BOOL) { return unavailableBool(); }
BOOL WINAPI LaunchApplicationAndGetReturnValue(PCWSTR, PCWSTR, BOOL, DWORD*) { return unavailableBool(); }
BOOL WINAPI LaunchApplicationWithSysWow64RedirectionDisabled(PCWSTR, PCWSTR, BOOL) { return unavailableBool(); }

}

// The library entry: nothing to set up.
BOOL installkitDllMain(HMODULE, DWORD, void*) { return TRUE; }
