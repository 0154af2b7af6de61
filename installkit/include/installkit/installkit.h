// installkit: installation services for the display product, bound by name at run time.
// Registry paths are relative to HKEY_LOCAL_MACHINE; texts are wide unless the name ends in A.
#pragma once
#include "user/win32.h"

// A display controller as the enumeration exports fill it and the install exports take it back.
// Texts are 260 characters with their terminator.
struct DisplayControllerInfo {
  DWORD callerWord;   // not written here
  DWORD deviceIndex;  // position in the device list the enumeration used
  WCHAR hardwareId[260];
  WCHAR location[260];
  WCHAR description[260];
  WCHAR driverKey[260];  // only when a service is known
  WCHAR serviceName[260];
  WCHAR driverVersion[260];  // "%d.%d.%d.%d"
  DWORD serviceKnown;
  DWORD disablePeerToPeer;  // set by the caller
};
static_assert(sizeof(DisplayControllerInfo) == 3136);
static_assert(offsetof(DisplayControllerInfo, hardwareId) == 8 && offsetof(DisplayControllerInfo, location) == 528 &&
              offsetof(DisplayControllerInfo, description) == 1048 &&
              offsetof(DisplayControllerInfo, driverKey) == 1568 &&
              offsetof(DisplayControllerInfo, serviceName) == 2088 &&
              offsetof(DisplayControllerInfo, driverVersion) == 2608 &&
              offsetof(DisplayControllerInfo, serviceKnown) == 3128 &&
              offsetof(DisplayControllerInfo, disablePeerToPeer) == 3132);

// One line of an INI section: key and value, each NUL-terminated and cut to its field.
struct INISectionKeyEntry {
  WCHAR key[64];
  WCHAR value[256];
};
static_assert(sizeof(INISectionKeyEntry) == 640, "entry layout");
// A section's entries, one contiguous block in line order; the count comes beside it.
struct INISectionKeyList {
  INISectionKeyEntry entries[1];
};
// A shortcut: the target and each part whose flag is set (1 description, 2 arguments, 4 icon,
// 8 working directory, 0x10 hotkey, 0x20 show command).
struct ShellLinkRecord {
  PCWSTR target;
  DWORD flags;
  PCWSTR description;
  PCWSTR arguments;
  PCWSTR iconPath;
  int iconIndex;
  PCWSTR workingDirectory;
  int showCommand;
  DWORD hotkey;
};

// Saved-values list of SaveRegistrySettings, newest first.
struct SavedRegistryValue {
  WCHAR name[260];
  DWORD nameLength;
  DWORD type;
  DWORD dataSize;
  BYTE* data;
  SavedRegistryValue* next;
};
static_assert(sizeof(SavedRegistryValue) == 540);
static_assert(offsetof(SavedRegistryValue, nameLength) == 520 && offsetof(SavedRegistryValue, type) == 524 &&
              offsetof(SavedRegistryValue, dataSize) == 528 && offsetof(SavedRegistryValue, data) == 532 &&
              offsetof(SavedRegistryValue, next) == 536);

enum WindowsOSVersionCode : DWORD {
  WINDOWS_OS_UNKNOWN = 0,
  WINDOWS_OS_NT4 = 4,
  WINDOWS_OS_2000 = 5,
  WINDOWS_OS_XP = 6,
  WINDOWS_OS_SERVER_2003 = 7,
  WINDOWS_OS_VISTA = 8,
  WINDOWS_OS_SERVER_2008 = 9,
  WINDOWS_OS_7_OR_LATER = 10,
};

#pragma GCC visibility push(default)
extern "C" {
// Display enumeration and the other head.
BOOL WINAPI GetDisplayNameForOtherHead(PCWSTR displayName, PWSTR otherName);
DWORD WINAPI EnumAllDisplaysPerAdapterW(PCWSTR displayName, PWSTR outName, DWORD index);
DWORD WINAPI EnumAllDisplaysPerAdapterA(PCSTR displayName, PSTR outName, DWORD index);
DWORD WINAPI GetDeviceRegistryPathFromDisplayName(PCWSTR displayName, PWSTR outPath);

// Registry helpers and device registry paths.
DWORD WINAPI GetRegistryDWORD(PCWSTR keyPath, PCWSTR valueName, DWORD* out);
DWORD WINAPI GetRegistryString(PCWSTR keyPath, PCWSTR valueName, PWSTR out, DWORD sizeChars);
DWORD WINAPI SetRegistryDWORD(PCWSTR keyPath, PCWSTR valueName, DWORD value);
DWORD WINAPI SetRegistryBinary(PCWSTR keyPath, PCWSTR valueName, const BYTE* data, DWORD size);
DWORD WINAPI SetRegistryString(PCWSTR keyPath, PCWSTR valueName, PCWSTR text);
DWORD WINAPI SetRegistryDWORDForAllDeviceSubkeys(PCWSTR deviceRegistryPath, PCWSTR valueName, DWORD value);
BOOL WINAPI SaveRegistrySettings(HKEY key, SavedRegistryValue** list);
BOOL WINAPI RestoreRegistrySettings(HKEY key, SavedRegistryValue* list);
DWORD WINAPI GetDeviceRegistryPathFromServiceName(PCWSTR serviceName, PWSTR outPath, DWORD index);
DWORD WINAPI GetServiceNameFromDeviceRegistryPath(PCWSTR registryPath, PWSTR outService, DWORD sizeChars);

// System facts.
WindowsOSVersionCode WINAPI GetWindowsOSVersion();
BOOL WINAPI Is64BitOS();
BOOL WINAPI IsAdministrator();
BOOL WINAPI GetDriverSigningPolicy(BYTE* out4);
DWORD WINAPI GetDisabledDecoratedModelsRequirement(DWORD* out);
BOOL WINAPI SetDisableDecoratedModelsRequirement(BOOL on);
void WINAPI Reboot(BOOL force);

// Driver installation.
BOOL WINAPI AddDriverToDriverStore(PCWSTR infPath, PWSTR outInfName, DWORD sizeChars);
BOOL WINAPI EnumTalenDisplayControllers(DWORD index, DisplayControllerInfo* info, PCWSTR infPath);
BOOL WINAPI EnumPresentDisplayControllers(DWORD index, DisplayControllerInfo* info);
BOOL WINAPI EnumUninstallableDisplayControllers(DWORD index, DisplayControllerInfo* info);
BOOL WINAPI GetRegistryPathToCurrentlyInstalledDriver(PCWSTR infPath, PWSTR outPath, DWORD index);
BOOL WINAPI InstallDriverForDevice(DisplayControllerInfo* info, PCWSTR infPath, DWORD unused, BOOL restoreSettings);
BOOL WINAPI UnInstallDriverForDevice(DisplayControllerInfo* info);
BOOL WINAPI DisablePreInstalledWDDMDrivers();
BOOL WINAPI ReEnablePreInstalledWDDMDrivers();

// Services, files, processes and shortcuts.
DWORD WINAPI AddMonarrangeToRun(DWORD unused);
BOOL WINAPI RemoveMonarrangeFromRun();
HRESULT WINAPI Shell_CreateLink(PCWSTR linkPath, const ShellLinkRecord* record);
DWORD WINAPI StartDWMService(DWORD check);
DWORD WINAPI StopDWMService();
DWORD WINAPI SaveAndDisableDWMServiceSetting();
DWORD WINAPI RestoreDWMServiceSetting(DWORD start);
BOOL WINAPI FileExists(PCWSTR folder, PCWSTR fileName);
BOOL WINAPI FileIsShared(PCWSTR filePath);
BOOL WINAPI AdjustSharedFileRefCount(PCWSTR filePath, LONG change);
ULONGLONG WINAPI GetFileVersion(PCWSTR folder, PCWSTR fileName);
DWORD WINAPI CheckUpgradeFileVersions(PCWSTR fileName, PCWSTR installedFolder, PCWSTR newFolder, DWORD expectedLow,
                                      DWORD expectedHigh);
BOOL WINAPI Get32BitProgramFilesFolder(PWSTR out, DWORD sizeChars);
BOOL WINAPI LaunchApplication(PCWSTR program, PCWSTR commandLine, BOOL wait);
BOOL WINAPI LaunchApplicationAndGetReturnValue(PCWSTR program, PCWSTR commandLine, BOOL wait, DWORD* exitCode);
BOOL WINAPI LaunchApplicationWithSysWow64RedirectionDisabled(PCWSTR program, PCWSTR commandLine, BOOL wait);

// INI and component lists.
BOOL WINAPI GetINIKeyValue(PCWSTR iniPath, PCWSTR section, PCWSTR key, PWSTR outValue, DWORD sizeChars);
BOOL WINAPI GetINISectionKeysList(PCWSTR iniPath, PCWSTR section, INISectionKeyList** list, DWORD* count);
BOOL WINAPI ReleaseINISectionKeysList(INISectionKeyList* list);
BOOL WINAPI GetApplicationComponentList(PCWSTR iniPath, void** list, DWORD* count);
BOOL WINAPI ReleaseApplicationComponentList(void* list);
}
#pragma GCC visibility pop
