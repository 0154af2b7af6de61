// Controls of the user-mode stand-in: tests and the host demonstration set up the model machine and
// read back what the components showed or wrote.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "user/win32.h"

struct UserEventRecord {
  std::u16string source;
  WORD type;
  WORD category;
  DWORD eventId;
  std::vector<std::u16string> strings;
};

struct UserMessageBox {
  std::u16string text;
  std::u16string caption;
  UINT type;
};

struct UserDisplayDevice {
  std::u16string name;    // "\\\\.\\DISPLAY1"
  std::u16string string;  // adapter description
  DWORD stateFlags;
  std::u16string id;
  std::u16string key;  // "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\{...}\\0000"
  // Texts of the display's monitors, "\\\\.\\DISPLAY1\\Monitor0" and on, as EnumDisplayDevicesW lists them
  // under the display's name.
  std::vector<std::u16string> monitors = {};
};

// Everything back to an empty machine: registry, displays and their modes, logs, PCI devices, the
// adapter's record, failures, loader switches, OS version 6.1 workstation.
void UserTestReset();

// Registry under HKEY_LOCAL_MACHINE; paths are relative to it. A path that starts with
// "HKEY_CURRENT_USER\\" names the current user's tree instead.
void UserTestSetDword(const std::u16string& key, const std::u16string& name, DWORD value);
void UserTestSetString(const std::u16string& key, const std::u16string& name, const std::u16string& value);
void UserTestSetValue(const std::u16string& key, const std::u16string& name, DWORD type, const std::vector<BYTE>& data);
void UserTestCreateKey(const std::u16string& key);
void UserTestDeleteKey(const std::u16string& key);
bool UserTestKeyExists(const std::u16string& key);
// False when the key or value is missing.
bool UserTestGetValue(const std::u16string& key, const std::u16string& name, DWORD* type, std::vector<BYTE>* data);
bool UserTestGetDword(const std::u16string& key, const std::u16string& name, DWORD* value);
bool UserTestGetString(const std::u16string& key, const std::u16string& name, std::u16string* value);
size_t UserTestOpenKeys();       // registry handles not yet closed
size_t UserTestRegistryReads();  // RegQueryValueExW calls so far

// Display devices in the order EnumDisplayDevicesW lists them.
void UserTestAddDisplayDevice(const UserDisplayDevice& device);
void UserTestAddMonitor(DWORD display, const std::u16string& text);
size_t UserTestLiveDcs();
void UserTestFailCreateDc(bool fail);
void UserTestRefuseDc(DWORD display, bool refuse);  // CreateDCW fails for this display only
// The device name a live device context was created for; empty for an unknown handle.
std::u16string UserTestDcDevice(HDC dc);

// Modes of a display (by its position in the list). A display has no current or registry mode until
// one is set; the raw list is what EnumDisplaySettingsExW with EDS_RAWMODE walks.
struct UserMode {
  DWORD width, height, bitsPerPel, frequency;
  LONG x, y;
};
void UserTestSetMode(DWORD display, DWORD which, const UserMode& mode);  // ENUM_CURRENT/REGISTRY_SETTINGS
void UserTestClearMode(DWORD display, DWORD which);
bool UserTestGetMode(DWORD display, DWORD which, DEVMODEW* mode);
void UserTestSetRawModes(DWORD display, const std::vector<UserMode>& modes);
size_t UserTestRawModeReads();  // EnumDisplaySettingsExW calls with EDS_RAWMODE so far
// The driver's second mode list: while it shows single-view modes (its mode-list switch, which the
// service library's stand-in passes on here), the raw walk reads this list in place of the raw one.
void UserTestSetSingleViewModes(DWORD display, const std::vector<UserMode>& modes);
void UserTestShowSingleViewModes(bool on);
bool UserTestSingleViewModesShown();
// With checking on, a change to a mode that the display's current list does not offer (width, height,
// bits per pixel, refresh rate) answers DISP_CHANGE_BADMODE and changes nothing; detaching always works.
void UserTestCheckModes(bool on);

// ChangeDisplaySettingsExW calls, in order; the next calls answer `result` (setting `lastError`).
struct UserDisplayChange {
  std::u16string device;
  bool hasMode;
  DEVMODEW mode;
  DWORD flags;
};
std::vector<UserDisplayChange> UserTestDisplayChanges();
void UserTestSetDisplayChangeResult(LONG result, DWORD lastError);
// The next `count` changes naming this display answer `result` and change nothing.
void UserTestFailDisplayChanges(DWORD display, unsigned count, LONG result = DISP_CHANGE_FAILED);
// StateFlags as EnumDisplayDevicesW gives them (attached 1, primary 4).
DWORD UserTestDisplayState(DWORD display);
void UserTestSetDisplayState(DWORD display, DWORD stateFlags);

// gdi32's kernel thunks over one recording adapter. Each display's VidPn source id is its position in
// the list unless set. The handler sees each escape's private data and may answer in it; without one
// an escape succeeds and leaves the data as sent.
struct UserKmtEscape {
  D3DKMT_HANDLE adapter;
  D3DKMT_HANDLE device;
  UINT type;
  UINT flags;
  D3DKMT_HANDLE context;
  std::u16string display;
  std::vector<BYTE> data;  // as sent
};
using UserKmtEscapeHandler = std::function<NTSTATUS(const std::u16string& display, BYTE* data, UINT size)>;
void UserTestSetKmtEscapeHandler(UserKmtEscapeHandler handler);
void UserTestSetVidPnSource(DWORD display, UINT sourceId);
void UserTestFailOpenAdapter(bool fail);
std::vector<UserKmtEscape> UserTestKmtEscapes();
size_t UserTestOpenAdapters();

// The board's adapter driver configuration (208 bytes: size, driver data, two 80-byte sub-records), as
// the driver hands it through its first display (position 0); through the second the sub-records come
// swapped. An invalidation's private data (220 bytes: size, kind, source id, record) replaces it and
// shows it: an enabled sub-record with a controller attaches its display at its mode (the second right
// of the first), any other detaches it. Failed invalidations change nothing.
void UserTestSetAdapterConfig(const std::vector<BYTE>& record);
std::vector<BYTE> UserTestAdapterConfig();
std::vector<BYTE> UserTestAdapterConfigFor(const std::u16string& display);
struct UserVidPnInvalidation {
  std::u16string display;
  std::vector<BYTE> data;  // as sent
  NTSTATUS status;
};
std::vector<UserVidPnInvalidation> UserTestVidPnInvalidations();
// The next `count` invalidations answer `status`.
void UserTestFailInvalidate(NTSTATUS status, unsigned count);

// user32's display configuration: one path per attached display (its VidPn source id; a source mode
// at its position, then a target mode) unless a test supplies the active paths and modes.
void UserTestSetDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                              const std::vector<DISPLAYCONFIG_MODE_INFO>& modes);
// The next `count` queries answer ERROR_INSUFFICIENT_BUFFER; the buffer-size call answers `result`.
void UserTestFailDisplayConfigQuery(unsigned count);
void UserTestSetDisplayConfigSizesResult(LONG result);
// The buffer-size call answers these counts, whatever the query then delivers.
void UserTestSetDisplayConfigSizes(UINT numPaths, UINT numModes);
// The next `count` sets whose flags hold `flag` answer `result` and change nothing.
void UserTestFailSetDisplayConfig(UINT flag, LONG result, unsigned count = ~0u);
struct UserDisplayConfigSet {
  UINT flags;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};
std::vector<UserDisplayConfigSet> UserTestDisplayConfigSets();

// PCI devices for SetupAPI, in the order the device lists walk them. A device offers its drivers to
// the compatible-driver list: all of them, or with DI_ENUMSINGLEINF those of the INF given as the
// driver path. A service name makes SPDRP_SERVICE answer, a driver key SPDRP_DRIVER.
struct UserDriverOffer {
  std::u16string description, infPath;
  ULONGLONG version = 0;
};
struct UserPciDevice {
  std::u16string hardwareId, location, description, service, driverKey;
  bool present = true, display = true;
  std::vector<UserDriverOffer> drivers;
  std::vector<std::u16string> moreHardwareIds;  // after the first in SPDRP_HARDWAREID's list
};
// A present monitor (not display class) with its hardware ids, first to last, and the drivers it is
// offered.
void UserTestAddMonitorDevice(const std::vector<std::u16string>& hardwareIds, const std::vector<UserDriverOffer>& drivers);
// UpdateDriverForPlugAndPlayDevicesW calls, in order; the next ones fail with this error (0: succeed).
struct UserDriverUpdate {
  HWND owner;
  std::u16string hardwareId, infPath;
  DWORD flags;
};
std::vector<UserDriverUpdate> UserTestDriverUpdates();
void UserTestFailDriverUpdates(DWORD error);
void UserTestAddPciDevice(const UserPciDevice& device);
// A present display-class device with a hardware id and location only.
void UserTestAddPciDevice(const std::u16string& hardwareId, const std::u16string& location);
bool UserTestPciDeviceRemoved(size_t position);
size_t UserTestOpenDeviceSets();
// Driver installations through newdev, in order: the device's position, the selected driver, the
// install parameters' flags and driver path, and the entry used.
struct UserDriverInstall {
  size_t device;
  std::u16string description, infPath, driverPath, entry;
  DWORD installFlags, entryFlags;
};
std::vector<UserDriverInstall> UserTestDriverInstalls();
// The next installs fail with this error (0: they succeed); `onInstall` runs inside each successful
// install, as the new driver's INF would write its values.
void UserTestFailDriverInstall(DWORD error);
void UserTestOnDriverInstall(std::function<void()> onInstall);
// InstallSelectedDriver opens a visible wizard window of class "#32770" with this title on its own
// thread and does not return before that thread is ended; empty: no wizard.
void UserTestSetInstallWizard(const std::u16string& title);
// The INF store: names of copied INF files ("oem0.inf", ...) with their sources; removed ones go.
struct UserStoredInf {
  std::u16string name, source;
};
std::vector<UserStoredInf> UserTestInfStore();
void UserTestFailInfCopy(DWORD error);
// The next WaitForMultipleObjects calls fail.
void UserTestFailMultipleWaits(bool fail);
// Top-level windows: class, title, visibility and owning thread.
struct UserWindowInfo {
  std::u16string className, title;
  bool visible;
  DWORD threadId;
  // Windows made by CreateWindowExW: style, place and size, and whether DestroyWindow has ended it.
  DWORD style = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool destroyed = false;
};
void UserTestAddWindow(const UserWindowInfo& window);
std::vector<UserWindowInfo> UserTestWindows();
// Threads created through CreateThread that have not ended yet.
size_t UserTestLiveThreads();

void UserTestSetOsVersion(DWORD major, DWORD minor, BYTE productType);
void UserTestSetOsPlatform(DWORD platformId);  // VER_PLATFORM_WIN32_NT unless set
void UserTestSetServerR2(bool r2);             // GetSystemMetrics(SM_SERVERR2)
void UserTestFailGetVersion(bool fail);

// What the components showed or wrote.
std::vector<UserEventRecord> UserTestEventLog();
std::vector<UserMessageBox> UserTestMessageBoxes();
std::vector<std::u16string> UserTestDebugOutput();
size_t UserTestOpenEventSources();
void UserTestClearOutputs();

// The LocalAlloc after `skip` successful ones fails, once.
void UserTestFailAllocation(unsigned skip);
size_t UserTestLiveLocalAllocations();

// Virtual time: Sleep returns at once and moves the clock; each GetTickCount read steps it by 1 ms.
void UserTestSetVirtualTime(bool on);

// Libraries: the folder searched (default PROJECT_BIN_DIR, else the stand-in's own folder).
void UserTestSetLibraryFolder(const std::string& folder);
std::string UserTestLibraryFolder();
size_t UserTestLoadedLibraries();  // LoadLibrary calls not yet balanced by FreeLibrary
// The system directory that GetSystemDirectoryW answers, "C:\\Windows\\system32".
std::u16string UserTestSystemDirectory();
// Every LoadLibrary name as the caller gave it, in order.
std::vector<std::string> UserTestLoadRequests();
// A plain name (no directory) is refused when set, so a test sees a load that names no folder.
void UserTestRefusePlainNames(bool refuse);
// A hidden library is not found; a hidden export is not found in its library (base name, no extension).
void UserTestHideLibrary(const std::string& base, bool hidden);
void UserTestHideExport(const std::string& base, const std::string& name);

// Helpers for wide texts in tests.
std::u16string U16(const char* s);
std::string Narrow(const std::u16string& s);

// INI files by path (the text as the file holds it, lines ending in "\r\n" or "\n").
void UserTestSetIniFile(const std::u16string& path, const std::u16string& text);

// Services of the model machine. A stop or start takes `changeMs` milliseconds of the clock (virtual
// time serves), never when it is ~0u; each query while pending advances the check point. A service
// whose "Start" value under "System\\CurrentControlSet\\Services\\<name>" is 4 refuses to start.
struct UserServiceModel {
  DWORD state = 4;  // SERVICE_RUNNING
  DWORD changeMs = 0;
  DWORD waitHint = 1000;
};
void UserTestAddService(const std::u16string& name, const UserServiceModel& model);
DWORD UserTestServiceState(const std::u16string& name);  // 0 when there is no such service
size_t UserTestOpenServiceHandles();

// Files of the model machine. A version of 0 means the file has no version record; without a
// translation the record lacks "\\VarFileInfo\\Translation".
void UserTestAddFile(const std::u16string& path, ULONGLONG version = 0, bool translation = true);
bool UserTestFileExists(const std::u16string& path);
size_t UserTestOpenFileHandles();

// Processes: each CreateProcessW is recorded; a program that is not a model file fails with 2.
struct UserProcessStart {
  std::u16string application;  // as given, empty for none
  std::u16string commandLine;
  std::u16string folder;       // empty for none
  bool inheritHandles;
  DWORD startupSize;
  bool redirectionOff = false;  // kernel32's redirection switch at the start
};
std::vector<UserProcessStart> UserTestProcessStarts();
void UserTestSetProcessExitCode(DWORD code);  // what the next processes answer, 0 unless set
size_t UserTestWaitedProcesses();             // processes waited for to their end

// Folders of the model machine; the common Programs folder is
// "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs" and exists from the start.
bool UserTestFolderExists(const std::u16string& path);
// A saved shell link read back: what each setter was given; `parts` has the record's flag of each
// part set (1 description, 2 arguments, 4 icon, 8 working directory, 0x10 hotkey, 0x20 show command).
struct UserShellLink {
  std::u16string target, description, arguments, iconPath, workingDirectory;
  int iconIndex = 0, showCommand = 0;
  WORD hotkey = 0;
  DWORD parts = 0;
  DWORD dataFlags = 0;  // the link's data-list flags
};
bool UserTestShellLink(const std::u16string& path, UserShellLink* link);
size_t UserTestShellLinkSaves();
size_t UserTestLiveComObjects();
int UserTestComInitDepth();

// The processor architecture GetNativeSystemInfo answers (GetSystemInfo always answers x86).
void UserTestSetNativeArchitecture(WORD architecture);
// The process token: whether the Administrators group is in it and enabled, and its elevation type
// (1 default, 2 full, 3 limited).
void UserTestSetToken(bool adminPresent, bool adminEnabled, DWORD elevationType);
// Restarts asked for: prompts shown, ExitWindowsEx flags in order, and whether the shutdown privilege
// was enabled in the token.
struct UserRestarts {
  unsigned prompts = 0;
  std::vector<UINT> exitFlags;
  bool shutdownPrivilege = false;
};
UserRestarts UserTestRestarts();
// Environment values of the model process; an empty value removes one.
void UserTestSetEnvironment(const std::u16string& name, const std::u16string& value);

// Window classes registered with RegisterClassExW, in order; a brush colour of ~0u means no brush
// from CreateSolidBrush.
struct UserWindowClass {
  std::u16string name;
  UINT style;
  WNDPROC proc;
  int classExtra, windowExtra;
  HINSTANCE instance;
  HICON icon, smallIcon;
  bool arrowCursor, menu;
  COLORREF brushColour;
};
std::vector<UserWindowClass> UserTestWindowClasses();
// PostQuitMessage calls so far, and the priority last set with SetThreadPriority.
size_t UserTestQuitPosts();
int UserTestLastThreadPriority();

// The notification area: every Shell_NotifyIconW call with the record's size and window and its answer.
// The next `adds` NIM_ADD calls fail (the shell is not ready yet); a delete can be made to fail.
struct UserTrayCall {
  DWORD message, size;
  HWND window;
  BOOL result;
};
std::vector<UserTrayCall> UserTestTrayCalls();
void UserTestSetTrayRefusals(unsigned adds);
void UserTestFailTrayDelete(bool fail);
size_t UserTestTrayIcons();  // icons added and not yet removed

// What GetCommandLineW answers; empty until set.
void UserTestSetCommandLine(const std::u16string& line);

// kernel32's redirection switch: whether it is off now, and failures of either call.
bool UserTestWow64RedirectionOff();
void UserTestFailWow64Redirection(bool disable, bool revert);

// Dialogs made by CreateDialogParamW and DialogBoxParamW, in order: their template, owner, caption, the
// texts of their items (a registered template's first, then those set), their progress bars and the messages sent to them with SendMessageW.
struct UserProgressBar {
  int low = 0, high = 100, step = 10, position = 0;
};
struct UserDialog {
  WORD templateId;
  HWND window, owner;
  std::u16string caption;  // from its registered template
  bool modal, visible = false, destroyed = false, ended = false;
  INT_PTR result = 0;
  int x = -1, y = -1;
  std::vector<std::pair<int, std::u16string>> texts;  // item, last text set, in first-set order
  std::vector<std::pair<int, UserProgressBar>> bars;
  std::vector<UINT> messages;
  std::vector<int> pressed;  // buttons pressed while it was open
};
std::vector<UserDialog> UserTestDialogs();
// CreateDialogParamW answers null while set.
void UserTestFailDialogs(bool fail);
// The buttons that the next modal dialogs press, in order; a dialog that has not ended when they run
// out answers -1.
void UserTestSetDialogButtons(const std::vector<int>& buttons);
size_t UserTestLiveHeapBlocks();
