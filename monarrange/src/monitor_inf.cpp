// The maker's monitor INF for plug-and-play monitors on its boards, and each maker display's default
// mode, with the large panels that take both heads of a board.
#include "monarrange/monitor_inf.h"

#include <cstring>
#include <vector>

#include "displays.h"
#include "libraries.h"
#include "monarrange/arrange.h"
#include "monarrange/detection.h"
#include "monarrange/monarrange.h"
#include "monarrange/progress.h"

using namespace ma;

namespace {
using QueryDefaultModeFn = DWORD(WINAPI*)(HDC, void*);
using DriverTypeFn = DWORD(WINAPI*)(DWORD*);
using SerialNumbersFn = DWORD(WINAPI*)(HDC, DWORD*);
using RefreshModesFn = DWORD(WINAPI*)(PCWSTR, DWORD);
using DisableHeadFn = BOOL(WINAPI*)(HDC);
using SetNewModeFn = BOOL(WINAPI*)(DWORD, DWORD);

constexpr char16_t kMonitorInf[] = u"quenbymonitors.inf";
constexpr UINT kInfDirectoryChars = 50;
constexpr DWORD kDriverXpdm = 1;
constexpr DWORD kDriverWddm = 2;
constexpr DWORD kDestinationEventLog = 4;
constexpr DWORD kSingleView = 16;
constexpr DWORD kNameChars = 260;
// The four fields setMode fills: bits per pixel 0x40000, width 0x80000, height 0x100000 and
// frequency 0x400000 add up to 0x5C0000.
constexpr DWORD kFieldsMode = 0x5C0000;
// Writes the mode to the registry and leaves the screen alone, so several displays can be stored
// first and changed together by one apply().
constexpr DWORD kStore = CDS_NORESET | CDS_UPDATEREGISTRY;
constexpr DWORD kStoreAndReset = CDS_RESET | CDS_UPDATEREGISTRY;
constexpr char16_t kRegistryRoot[] = u"\\Registry\\Machine\\";
constexpr size_t kRegistryRootChars = 18;
static_assert(sizeof(kRegistryRoot) / sizeof(kRegistryRoot[0]) - 1 == kRegistryRootChars);

struct DefaultMode {
  DWORD width, height, frequency;
};
// The library entry fills this record through a void pointer, so its three DWORDs must stay in
// this order and without padding.
static_assert(sizeof(DefaultMode) == 12);


// No device, no mode and no flags: this form puts the modes already stored in the registry into
// effect.
LONG apply() { return SafeDisplayChangeWithRetry(nullptr, nullptr, nullptr, 0, nullptr); }

// The field bits are added to those already set, so whatever else the record was read with, such
// as the position, stays part of the change.
void setMode(DEVMODEW* mode, DWORD width, DWORD height, DWORD bits, DWORD frequency) {
  mode->dmFields |= kFieldsMode;
  mode->dmPelsWidth = width;
  mode->dmPelsHeight = height;
  mode->dmBitsPerPel = bits;
  mode->dmDisplayFrequency = frequency;
}

// Stored, then reset into place.
void storeAndReset(PCWSTR name, DEVMODEW* mode) {
  SafeDisplayChangeWithRetry(name, mode, nullptr, kStore, nullptr);
  SafeDisplayChangeWithRetry(name, mode, nullptr, kStoreAndReset, nullptr);
}

// Case matters here, unlike in the adapter test: a monitor described as "TALEN" does not count as
// having the maker's INF.
bool hasTalen(const WCHAR* text) { return contains(text, u"Talen"); }

// Gives monitor j of one adapter and false past the last one. The record is cleared first, so
// after a failed call its text reads as empty.
bool monitorOf(PCWSTR adapter, DWORD j, DISPLAY_DEVICEW* monitor) {
  *monitor = DISPLAY_DEVICEW{};
  monitor->cb = sizeof(*monitor);
  return EnumDisplayDevicesW(adapter, j, monitor, 0) != FALSE;
}

// The first id of a hardware id list; the buffer grows only to the size the call asks for.
std::u16string firstHardwareId(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  // Two bytes hold just a terminator; a real list makes the first call fail and report the size it
  // needs.
  std::vector<BYTE> buffer(2, 0);
  for (;;) {
    DWORD type = 0, need = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, dev, SPDRP_HARDWAREID, &type, buffer.data(),
                                          static_cast<DWORD>(buffer.size()), &need))
      break;
    // Going round again makes sense only when the call asks for more than it was given. Without
    // the size test, a call that repeats the same answer would loop forever.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buffer.size()) return {};
    buffer.assign(need, 0);
  }
  std::u16string id;
  // The bytes are joined low byte first, so 0x51 0x00 gives "Q". The list holds several strings
  // with a zero after each, and stopping at the first zero leaves the first id alone.
  for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
    char16_t c = static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8));
    if (!c) break;
    id.push_back(c);
  }
  return id;
}

// A width counts only together with its own panel class: 2560 with c1 alone is not a large panel,
// while 3072 with c1 is.
bool largePanel(DWORD width, BOOL c1, BOOL c2, BOOL c8) {
  return ((width == 3280 || width == 3072) && c1) || (width == 2560 && c2) || ((width == 4080 || width == 4096) && c8);
}

// The head is already shown by the other head of its board: it is switched off by driver model.
void switchOffHead(const DISPLAY_DEVICEW& dd, DEVMODEW* mode, HDC dc, BOOL* pending) {
  DWORD type = 0;
  if (GetQeltDriverType(&type) != 0) {
    fail(u"SetDefaultModeForDisplays: Get Qelt Driver Type Failed");
    return;
  }
  if (type == kDriverXpdm) {
    currentElseRegistry(dd.DeviceName, mode);
    // A stored mode of zero width and height is how Windows is told to detach a display from the
    // desktop.
    setMode(mode, 0, 0, 0, 0);
    storeAndReset(dd.DeviceName, mode);
    return;
  }
  if (type != kDriverWddm) {
    fail(u"SetDefaultModeForDisplays: Get Qelt Driver Type returned invalid driver type");
    return;
  }
  Library modehelper(LoadSystemLibrary(u"modehelper.dll"));
  if (!modehelper.module) {
    fail(u"SetDefaultModeForDisplays: Failed to load modehelper.dll");
    return;
  }
  auto disable = Entry<DisableHeadFn>(modehelper.module, "bDisableHead_WDDM");
  // Modes stored for earlier displays take effect before the head goes. With the flag cleared, the
  // closing apply in SetDefaultModeForDisplays runs only if a later display stores another mode.
  if (disable && *pending) {
    apply();
    *pending = 0;
  }
  if (!disable || !disable(dc)) fail(u"SetDefaultModeForDisplays: Failed to disable requested head");
}

// Qelt boards on the XP driver model start from the safe mode, then refresh their mode list.
void startQeltAtSafeMode(const DISPLAY_DEVICEW& dd, DEVMODEW* mode, HDC dc) {
  currentElseRegistry(dd.DeviceName, mode);
  setMode(mode, 800, 600, 32, 60);
  storeAndReset(dd.DeviceName, mode);
  // The caller runs this step before its own test of the device context, so dc can be null here,
  // and then no pause is made.
  if (dc && MatchPanelModel(dc, kPanelPauseAfterModeChange)) Sleep(1500);
  Library modehelper(LoadSystemLibrary(u"modehelper.dll"));
  if (!modehelper.module) {
    fail(u"SetDefaultModeForDisplays: Failed to Load modehelper.dll");
    return;
  }
  auto refresh = Entry<RefreshModesFn>(modehelper.module, "RefreshModeListFromDeviceName");
  if (!refresh)
    fail(u"SetDefaultModeForDisplays: Failed to get function pointer from modehelper.dll");
  else if (refresh(dd.DeviceName, kDestinationEventLog) != 0)
    fail(u"SetDefaultModeForDisplays: Failed to refresh mode list");
}

// The default mode, kept when the display already shows it at a frequency off by at most one.
void setDefaultMode(const DISPLAY_DEVICEW& dd, DEVMODEW* mode, HDC dc, QueryDefaultModeFn query, BOOL* pending) {
  DefaultMode d{};
  // Without a default mode from the library the display is left as it is, and nothing is stored.
  if (!query(dc, &d)) return;
  DEVMODEW current = clearedMode();
  // Drivers may round a rate either way, so with a default of 60 Hz a current 59, 60 or 61 is
  // kept. Adding one on either side avoids the unsigned wrap that subtracting from 0 would bring.
  if (EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &current) && current.dmPelsWidth == d.width &&
      current.dmPelsHeight == d.height &&
      (current.dmDisplayFrequency == d.frequency || current.dmDisplayFrequency + 1 == d.frequency ||
       current.dmDisplayFrequency == d.frequency + 1)) {
    // The mode on screen is still written to the registry, so that a later apply() does not bring
    // back an older stored one. As nothing changes on screen, pending stays as it was.
    SafeDisplayChangeWithRetry(dd.DeviceName, &current, nullptr, kStore, nullptr);
    return;
  }
  // Starting from the display's own settings keeps the fields that setMode does not touch. The new
  // mode is only stored here; the caller applies all stored modes at once.
  currentElseRegistry(dd.DeviceName, mode);
  setMode(mode, d.width, d.height, 32, d.frequency);
  SafeDisplayChangeWithRetry(dd.DeviceName, mode, nullptr, kStore, nullptr);
  *pending = 1;
}

// The width of a display's current else registry settings, and of its registry settings alone.
DWORD widthOf(PCWSTR name, DWORD which) {
  // The record starts cleared, so a display whose settings cannot be read has width 0, which fits
  // no panel class.
  DEVMODEW m = clearedMode();
  if (which == ENUM_CURRENT_SETTINGS) {
    currentElseRegistry(name, &m);
  } else {
    EnumDisplaySettingsW(name, ENUM_REGISTRY_SETTINGS, &m);
  }
  return m.dmPelsWidth;
}
}  // namespace

// Only looks and reports; InstallTalenPnPMonitor does the installing. The answer is 1 as soon as
// one monitor on a maker display lacks the maker's name, yet the scan goes on so that the log
// covers the remaining displays.
BOOL InstallNeeded(BOOL countUnnamed) {
  inform(u"InstallNeeded about to probe display devices...");
  BOOL needed = 0;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    inform(u"Scanning " + std::u16string(dd.DeviceName) + u" for Monitors that need installing");
    std::u16string text = upper(dd.DeviceString);
    // The board tests below then see upper-case text. Stopping at 127 leaves the last of the 128
    // characters for the terminator.
    for (size_t c = 0; c < text.size() && c < 127; ++c) dd.DeviceString[c] = text[c];
    if (!contains(text, u"TALEN")) continue;
    DISPLAY_DEVICEW monitor;
    // Qelt boards get a first pass over their monitors, and one whose monitors all carry the
    // maker's name is skipped. A marked board is not yet counted: the second loop decides, since
    // an unnamed monitor marks the board here but counts there only with countUnnamed.
    if (IsQeltBoardName(dd.DeviceString)) {
      bool marked = false;
      for (DWORD j = 0; monitorOf(dd.DeviceName, j, &monitor); ++j) {
        inform(u"monarrange:: Found " + std::u16string(monitor.DeviceName) + u" - " + monitor.DeviceString);
        if (!hasTalen(monitor.DeviceString)) {
          inform(u"Found display that needs INF installed");
          marked = true;
        }
      }
      if (!marked) {
        inform(u"Not Continuing Check Installing Any INFs for the monitors on " + std::u16string(dd.DeviceName) + u" " +
               dd.DeviceString);
        continue;
      }
      inform(u"Continuing Check for Installing INFs for the monitors on " + std::u16string(dd.DeviceName) + u" " +
             dd.DeviceString + u"\n");
    }
    if (!IsTalenDisplay(&dd, 0)) continue;
    for (DWORD j = 0;; ++j) {
      bool found = monitorOf(dd.DeviceName, j, &monitor);
      // The log line comes before the end test, so each list closes with a line that has an empty
      // monitor name.
      inform(u"Monitor name for display " + std::u16string(dd.DeviceName) + u" is " + monitor.DeviceString);
      if (!found) break;
      // A monitor with an empty description may just not be identified, so it counts only when the
      // caller asks for it.
      if (!hasTalen(monitor.DeviceString) && (monitor.DeviceString[0] || countUnnamed)) {
        inform(u"Found a PnP monitor -- needs an INF!");
        needed = 1;
      }
    }
  }
  return needed;
}

// Walks the present devices, keeps those the maker's INF has a driver for, and updates the ones
// whose first hardware id contains QDV. The result is nonzero when at least one update succeeded,
// and 0 when the INF path or the device list cannot be had.
BOOL InstallTalenPnPMonitor(HWND owner, BOOL progress) {
  inform(u"Installing INFs for displays");
  WCHAR dir[kInfDirectoryChars] = {};
  UINT n = GetSystemDirectoryW(dir, kInfDirectoryChars);
  if (n == 0 || n >= kInfDirectoryChars) return 0;
  const std::u16string inf = std::u16string(dir, n) + u"\\" + kMonitorInf;
  HWND window = Monarrange().progressWindow;
  if (progress && window) {
    SendMessageW(window, kProgressStatus, 0, reinterpret_cast<LPARAM>(u"Identify Talen displays..."));
    SendMessageW(window, kProgressStep, 0, 0);
  }
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_MONITOR, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  // DIGCF_ALLCLASSES widens the set beyond the monitor class, so the loop meets other devices too;
  // the INF's driver list and the id test sort them out.
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO) return 0;
  SP_DEVINSTALL_PARAMS_W params{};
  params.cbSize = sizeof(params);
  // DriverPath takes 260 characters with its terminator, so a path of 260 or more would overrun
  // the copy below.
  if (!SetupDiGetDeviceInstallParamsW(set, nullptr, &params) || inf.size() >= 260) {
    SetupDiDestroyDeviceInfoList(set);
    return 0;
  }
  std::memset(params.DriverPath, 0, sizeof(params.DriverPath));
  std::copy(inf.begin(), inf.end(), params.DriverPath);
  // Limits the driver search to the one INF named in DriverPath. Without it the compatible drivers
  // of other INFs would be counted as well.
  params.Flags |= DI_ENUMSINGLEINF;
  BOOL result = 0;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  // The index is not advanced in the loop head, because a deleted device gives its place to the
  // next one. Every other path through the body must advance k itself, or the loop would meet the
  // same device forever.
  for (DWORD k = 0; SetupDiEnumDeviceInfo(set, k, &dev);) {
    if (!SetupDiSetDeviceInstallParamsW(set, &dev, &params) || !SetupDiBuildDriverInfoList(set, &dev, SPDIT_COMPATDRIVER)) {
      ++k;
      continue;
    }
    DWORD drivers = 0;
    SP_DRVINFO_DATA_W driver{};
    driver.cbSize = sizeof(driver);
    while (SetupDiEnumDriverInfoW(set, &dev, SPDIT_COMPATDRIVER, drivers, &driver)) ++drivers;
    // Running out of drivers is the normal end of the count. After another error the count cannot
    // be relied on, so the device is skipped but kept in the set.
    if (GetLastError() != ERROR_NO_MORE_ITEMS) {
      ShowResourceMessage(owner, kStringDriverInfoError, kStringError, nullptr, MB_ICONERROR);
      ++k;
      continue;
    }
    if (drivers == 0) {
      SetupDiDeleteDeviceInfo(set, &dev);  // the next device takes this index
      continue;
    }
    ++k;
    std::u16string id = firstHardwareId(set, &dev);
    if (!contains(id, u"QDV")) continue;
    BOOL reboot = FALSE;
    // The force flag installs this INF's driver even where Windows ranks the present one higher.
    // The call works by hardware id, so it covers all present devices with that id.
    BOOL rc = UpdateDriverForPlugAndPlayDevicesW(owner, id.c_str(), inf.c_str(), INSTALLFLAG_FORCE, &reboot);
    result |= rc;
    inform(u"InstallTalenPnPMonitor for " + id + u" returned " + number(rc) + u"\n");
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

// Goes through the attached maker displays in order, storing modes as it goes, and applies them
// together at the end. Each display takes one of three ways: its head is switched off, modehelper
// sets its mode, or its default mode is stored. The result is 1 when stored modes were applied at
// the end.
BOOL SetDefaultModeForDisplays(HWND owner) {
  Library medpanel(LoadSystemLibrary(u"medpanel.dll"));
  if (!medpanel.module) {
    fail(u"Failed to load medpanel.dll.");
    return 0;
  }
  auto query = Entry<QueryDefaultModeFn>(medpanel.module, "TalenQueryDefaultModeForDisplay");
  if (!query) {
    fail(u"Failed to find TalenQueryDefaultModeForDisplay entrypoint in medpanel.dll.");
    return 0;
  }
  auto driverType = Entry<DriverTypeFn>(medpanel.module, "TalenGetDriverType");
  if (!driverType) {
    fail(u"Failed to find TalenGetDriverType entrypoint in medpanel.dll.");
    return 0;
  }
  DWORD type = 0;
  if (driverType(&type) != 0) {
    fail(u"Failed to Determine Display Driver Model.");
    // With type 0 the run goes on, and the tests against WDDM below treat the display as not WDDM.
    type = 0;
  }
  BOOL pending = 0;
  DEVMODEW mode = clearedMode();
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    if (!attached(dd) || (dd.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER) || !IsTalenDisplay(&dd, 0)) continue;
    HDC dc = CreateDCW(dd.DeviceName, dd.DeviceName, nullptr, nullptr);
    // This comes before the null test of dc, so a Qelt board gets the safe mode and its list
    // refresh even when no device context could be made.
    if (IsQeltBoardName(dd.DeviceString) && type != kDriverWddm) startQeltAtSafeMode(dd, &mode, dc);
    if (!dc) {
      fail(u"Couldn't create DC for display for determining default mode");
      continue;
    }
    const BOOL c1 = MatchPanelModel(dc, kPanelWide3280);
    const BOOL c2 = MatchPanelModel(dc, kPanelWide2560);
    const BOOL c8 = MatchPanelModel(dc, kPanelWide4096);
    // quilt starts at 1, so where the registry is not asked the display falls through to
    // setDefaultMode.
    BOOL handled = 0, other = 0, quilt = 1;
    DefaultMode d{};
    if (query(dc, &d) && largePanel(d.width, c1, c2, c8)) {
      handled = 1;
      DWORD panelClass = c1 ? kPanelWide3280 : c2 ? kPanelWide2560 : kPanelWide4096;
      // pending goes along because the other head may have its panel mode stored but not yet on
      // screen.
      other = OtherHeadHasPanelDefaultMode(i, panelClass, pending, type);
    }
    if ((c1 || c8) && type != kDriverWddm) quilt = IsDualviewForQuiltEnabled(dc, &dd);
    if (other == 1)
      switchOffHead(dd, &mode, dc, &pending);
    else if ((c1 || c8) && !handled && !quilt)
      SetNewModeThroughModehelper(i, owner);
    else
      setDefaultMode(dd, &mode, dc, query, &pending);
    DeleteDC(dc);
  }
  if (pending) apply();
  return pending;
}

// Tells whether the other head of the same board already has a mode of this panel class, so that
// this one can go. No partner, a missing library or a missing entry gives 0, which leaves this
// head to its default mode.
BOOL OtherHeadHasPanelDefaultMode(DWORD index, DWORD panelClass, BOOL pending, DWORD driverType) {
  DISPLAY_DEVICEW dd;
  if (!displayDevice(index, &dd)) return 0;
  Library installkit(LoadInstallkitLibrary());
  auto otherHead = Entry<decltype(&::GetDisplayNameForOtherHead)>(installkit.module, "GetDisplayNameForOtherHead");
  WCHAR name[kNameChars] = {};
  if (!otherHead || !otherHead(dd.DeviceName, name)) return 0;
  LONG j = displayIndexOf(name);
  if (j < 0) return 0;
  DISPLAY_DEVICEW otherDd;
  displayDevice(static_cast<DWORD>(j), &otherDd);
  const DWORD current = widthOf(name, ENUM_CURRENT_SETTINGS);
  // For the two wider classes the width settles it. A width of 2560 also needs matching serial
  // numbers, as reported for this display.
  auto fits = [&](DWORD w) {
    if (panelClass == kPanelWide3280) return w == 3280 || w == 3072;
    if (panelClass == kPanelWide4096) return w == 4096 || w == 4080;
    return w == 2560 && DisplaySerialNumbersMatch(index);
  };
  BOOL result = 0;
  // With pending set, the other head can still show 1280 while 3280 is stored for it; its registry
  // width then gives 1 as well.
  if (panelClass == kPanelWide3280 || panelClass == kPanelWide4096 || panelClass == kPanelWide2560)
    result = fits(current) || (pending && fits(widthOf(name, ENUM_REGISTRY_SETTINGS)));
  // On Windows 7 and later with WDDM the head that comes first in the display order goes.
  if (result && static_cast<DWORD>(j) > index && driverType == kDriverWddm &&
      Monarrange().osCode == WINDOWS_OS_7_OR_LATER && attached(otherDd))
    result = 0;
  // Take heads 0 and 1 under WDDM on the later systems, both attached. Head 0 gets 0 here and
  // takes its default mode; head 1 then finds the lower index 0, keeps the result 1 and is
  // switched off.
  return result;
}

BOOL DisplaySerialNumbersMatch(DWORD index) {
  DISPLAY_DEVICEW dd;
  if (!displayDevice(index, &dd) || !attached(dd)) return 0;
  HDC dc = CreateDCW(dd.DeviceName, dd.DeviceName, nullptr, nullptr);
  if (!dc) return 0;
  BOOL match = 0;
  {
    // The inner scope frees the library before the device context is deleted. The entry returns 0
    // on success and puts its answer in word, so a failed call leaves match at 0.
    Library medpanel(LoadSystemLibrary(u"medpanel.dll"));
    auto serials = Entry<SerialNumbersFn>(medpanel.module, "TalenDisplaySerialNumbersMatch");
    DWORD word = 0;
    if (serials && serials(dc, &word) == 0) match = word;
  }
  DeleteDC(dc);
  return match;
}

BOOL IsDualviewForQuiltEnabled(HDC, const DISPLAY_DEVICEW* display) {
  if (!display) return 0;
  // The bound keeps the scan inside the 128-character field even when no terminator is found.
  size_t length = 0;
  while (length < 128 && display->DeviceKey[length]) ++length;
  const std::u16string key(display->DeviceKey, length);
  if (key.size() < kRegistryRootChars) return 0;
  // The kernel-style root is compared without regard to ASCII case and then dropped:
  // "\Registry\Machine\System\X" is opened as "System\X" under HKEY_LOCAL_MACHINE.
  for (size_t i = 0; i < kRegistryRootChars; ++i) {
    char16_t a = key[i], b = kRegistryRoot[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return 0;
  }
  HKEY hkey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str() + kRegistryRootChars, 0, KEY_QUERY_VALUE, &hkey) != ERROR_SUCCESS)
    return 0;
  DWORD value = 0, size = sizeof(value), type = 0;
  LONG rc = RegQueryValueExW(hkey, u"TalenEnableDualviewForQuilt", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(hkey);
  return rc == ERROR_SUCCESS && size == sizeof(value) && value == 1;
}

// The result says that the entry was found and called; what SetNewMode itself returned is not
// passed on.
BOOL SetNewModeThroughModehelper(DWORD index, HWND) {
  Library modehelper(LoadSystemLibrary(u"modehelper.dll"));
  auto setNewMode = Entry<SetNewModeFn>(modehelper.module, "SetNewMode");
  if (!setNewMode) return 0;
  setNewMode(kSingleView, index);
  return 1;
}

// Returns 0 on success. The early error returns leave *driverType untouched, so callers should set
// it first, as switchOffHead does; a failed query sets it to 0.
DWORD GetQeltDriverType(DWORD* driverType) {
  if (!driverType) {
    fail(u"GetQeltDriverType: peDriverType is NULL");
    return ERROR_INVALID_DATA;
  }
  Library medpanel(LoadSystemLibrary(u"medpanel.dll"));
  if (!medpanel.module) {
    fail(u"GetQeltDriverType: hMedPanel is NULL");
    return ERROR_INVALID_HANDLE;
  }
  auto query = Entry<DriverTypeFn>(medpanel.module, "TalenGetDriverType");
  if (!query) {
    fail(u"GetQeltDriverType: pfnTalenGetDriverType is NULL");
    return ERROR_INVALID_HANDLE;
  }
  DWORD word = 0;
  DWORD rc = query(&word);
  *driverType = rc == 0 ? word : 0;
  return rc;
}
