// monarrange: the plug-and-play helper program. It binds installkit through a record of entries
// loaded by name, runs its steps once and exits.
#pragma once
#include <deque>
#include <string>

#include "installkit/installkit.h"
#include "user/win32.h"

// The installkit entries in the order they are resolved.
#define MONARRANGE_INSTALLKIT_ENTRIES(X)                                                                          \
  X(FileExists) X(GetFileVersion) X(Get32BitProgramFilesFolder) X(GetWindowsOSVersion) X(Is64BitOS)              \
  X(GetDisabledDecoratedModelsRequirement) X(SetDisableDecoratedModelsRequirement) X(GetDriverSigningPolicy)      \
  X(IsAdministrator) X(Reboot) X(FileIsShared) X(AdjustSharedFileRefCount) X(AddMonarrangeToRun)                 \
  X(RemoveMonarrangeFromRun) X(GetDisplayNameForOtherHead) X(GetDeviceRegistryPathFromDisplayName)              \
  X(GetServiceNameFromDeviceRegistryPath) X(GetDeviceRegistryPathFromServiceName) X(GetRegistryDWORD)            \
  X(GetRegistryString) X(SetRegistryDWORD) X(SetRegistryDWORDForAllDeviceSubkeys) X(SetRegistryString)           \
  X(SetRegistryBinary) X(SaveRegistrySettings) X(RestoreRegistrySettings) X(GetApplicationComponentList)         \
  X(ReleaseApplicationComponentList) X(GetINISectionKeysList) X(ReleaseINISectionKeysList) X(LaunchApplication)  \
  X(LaunchApplicationAndGetReturnValue) X(LaunchApplicationWithSysWow64RedirectionDisabled)                      \
  X(EnumTalenDisplayControllers) X(EnumUninstallableDisplayControllers) X(InstallDriverForDevice)                \
  X(AddDriverToDriverStore) X(UnInstallDriverForDevice) X(GetINIKeyValue)                                        \
  X(GetRegistryPathToCurrentlyInstalledDriver) X(Shell_CreateLink) X(DisablePreInstalledWDDMDrivers)            \
  X(ReEnablePreInstalledWDDMDrivers) X(RestoreDWMServiceSetting) X(SaveAndDisableDWMServiceSetting)             \
  X(StopDWMService) X(StartDWMService)

// installkit's module and one pointer per entry, all null until loaded.
struct InstallkitEntries {
#define MONARRANGE_ENTRY_MEMBER(name) decltype(&::name) name = nullptr;
  MONARRANGE_INSTALLKIT_ENTRIES(MONARRANGE_ENTRY_MEMBER)
#undef MONARRANGE_ENTRY_MEMBER
  HMODULE module = nullptr;

  InstallkitEntries() = default;
  InstallkitEntries(const InstallkitEntries&) = delete;
  InstallkitEntries& operator=(const InstallkitEntries&) = delete;
  ~InstallkitEntries() { Release(); }

  // Loads installkit from the program's own folder and resolves every entry in order. Throws a wide
  // text (std::u16string) when the library or an entry is missing.
  void Load();
  // Frees the library when it was loaded; the pointers go back to null.
  void Release();
};
constexpr size_t kInstallkitEntryCount = 47;

constexpr int kExitUnsupportedSystem = 1150;  // ERROR_OLD_WIN_VERSION
constexpr int kExitInstallkitMissing = 1157;  // ERROR_DLL_NOT_FOUND

// A list of display device names (the detach list is one).
struct DisplayListEntry {
  WCHAR deviceName[32];
  DWORD placed;
  WCHAR deviceKey[128];
};
using DisplayList = std::deque<DisplayListEntry>;

// What the run keeps between its steps.
struct MonarrangeState {
  HINSTANCE instance = nullptr;
  InstallkitEntries* entries = nullptr;  // the program-wide entry record
  WindowsOSVersionCode osCode = WINDOWS_OS_UNKNOWN;
  bool initialize = false;
  HWND progressWindow = nullptr;
  HWND hiddenWindow = nullptr;
  DisplayList* detachList = nullptr;
};
MonarrangeState& Monarrange();
// Frees what a run left (entry record, detach list) so that a test can run WinMain again.
void ReleaseMonarrangeState();

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, PSTR commandLine, int show);
LRESULT WINAPI HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Nonzero when the shell accepted a notification icon for the window within five tries.
BOOL WaitForSystemToBeReady(HWND window);
// 1 when byte 1 of the user's preference mask was changed for a board of type 2.
BOOL AdjustUserPreferencesMask(HINSTANCE instance, HWND window);
