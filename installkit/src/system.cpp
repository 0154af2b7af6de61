// The Windows version code, and the exports whose services this build does not provide yet: they
// answer as their operations do when the platform service they need is unavailable.
#include "internal.h"

namespace {
// What an unavailable platform service leaves as the last error.
constexpr DWORD kUnavailable = ERROR_CALL_NOT_IMPLEMENTED;
constexpr char16_t kSigningKey[] = u"Software\\Microsoft\\Driver Signing";
constexpr char16_t kSetupKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup";
constexpr char16_t kDecoratedValue[] = u"DisableDecoratedModelsRequirement";
constexpr char16_t kSharedKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs";

BOOL unavailableBool() {
  SetLastError(kUnavailable);
  return FALSE;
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

BOOL WINAPI GetDriverSigningPolicy(BYTE* policy) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSigningKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  if (policy) {
    DWORD size = sizeof(DWORD);
    RegQueryValueExW(key, u"Policy", nullptr, nullptr, policy, &size);
  }
  RegCloseKey(key);
  return TRUE;
}

DWORD WINAPI GetDisabledDecoratedModelsRequirement(DWORD* out) {
  DWORD value = 0;
  if (out) *out = GetRegistryDWORD(kSetupKey, kDecoratedValue, &value) == ERROR_SUCCESS && value != 0 ? 1 : 0;
  return 1;
}

BOOL WINAPI SetDisableDecoratedModelsRequirement(BOOL on) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return FALSE;
  DWORD value = on ? 1 : 0;
  LONG rc = RegSetValueExW(key, kDecoratedValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}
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

BOOL WINAPI FileIsShared(PCWSTR filePath) {
  DWORD count = 0;
  return filePath && GetRegistryDWORD(kSharedKey, filePath, &count) == ERROR_SUCCESS && count != 0;
}

BOOL WINAPI AdjustSharedFileRefCount(PCWSTR filePath, LONG change) {
  if (!filePath || !*filePath) return FALSE;
  DWORD count = 0;
  LONGLONG next = change;
  if (GetRegistryDWORD(kSharedKey, filePath, &count) == ERROR_SUCCESS) {
    next = static_cast<LONGLONG>(count) + change;
    if (next < 0) next = 0;
  } else if (change <= 0) {
    return FALSE;
  }
  if (next > 0xFFFFFFFFll) next = 0xFFFFFFFFll;
  return SetRegistryDWORD(kSharedKey, filePath, static_cast<DWORD>(next)) == ERROR_SUCCESS;
}

BOOL WINAPI Get32BitProgramFilesFolder(PWSTR, DWORD) { return unavailableBool(); }

}

// The library entry: nothing to set up.
BOOL installkitDllMain(HMODULE, DWORD, void*) { return TRUE; }
