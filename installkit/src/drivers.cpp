// Driver installation: finding the product's controllers, installing a driver package for one of
// them (on an installer thread with a wizard closer before Windows Vista, through newdev from then on),
// removing a device with its package, and the registry path of the installed driver.
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

using ik::wstr;

namespace {
// Finds PCI devices through SetupAPI, describes one at a time in a DisplayControllerInfo record,
// and installs or removes driver packages for that record. Callers raise n from 0 until an
// enumeration function returns FALSE. The record's deviceIndex leads the install code back to the
// device, so it must come from a list of all present PCI devices, as EnumTalenDisplayControllers
// builds; removal matches hardware id and location instead. InstallDriverForDevice saves registry
// settings, picks the install route by Windows version, then restores and frees what it saved.
constexpr char16_t kPci[] = u"PCI";
constexpr DWORD kInstallerMissing = 31;  // the installer thread's code when nothing was installed

// Owns one SetupAPI device list for its scope. Copying is deleted because two owners would destroy
// the same handle twice. With DIGCF_ALLCLASSES the display class GUID is ignored and only the PCI
// enumerator narrows the list.
struct DeviceSet {
  HDEVINFO set;
  explicit DeviceSet(DWORD flags) : set(SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, kPci, nullptr, flags)) {}
  ~DeviceSet() {
    if (ok()) SetupDiDestroyDeviceInfoList(set);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  bool ok() const { return set && set != INVALID_HANDLE_VALUE_DEVINFO; }
};

// SetupAPI checks cbSize to recognise the structure, so a record without it is rejected. The
// driver record and the install parameters below follow the same rule.
SP_DEVINFO_DATA deviceRecord() {
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  return dev;
}
SP_DRVINFO_DATA_W driverRecord() {
  SP_DRVINFO_DATA_W drv{};
  drv.cbSize = sizeof(drv);
  return drv;
}
// Starts from the parameters already in force so that callers change only their own flags. A null
// dev reads those of the list itself. If the read fails, the zeroed block with its size set is
// returned.
SP_DEVINSTALL_PARAMS_W installParams(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  SP_DEVINSTALL_PARAMS_W params{};
  params.cbSize = sizeof(params);
  SetupDiGetDeviceInstallParamsW(set, dev, &params);
  return params;
}

bool contains(const wstr& text, const char16_t* what) { return text.find(what) != wstr::npos; }

// Reads a property as text, growing the buffer on demand. The output is emptied first, so a
// missing property gives an empty text rather than old contents. Of a multi-string such as the
// hardware ids, only the first string is kept, since the copy stops at the first NUL.
void GetDeviceRegistryPropertyText(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property, PWSTR out, size_t size) {
  std::vector<BYTE> buf(64);
  DWORD need = 0;
  ik::copyOut(out, size, wstr());
  while (!SetupDiGetDeviceRegistryPropertyW(set, dev, property, nullptr, buf.data(), static_cast<DWORD>(buf.size()),
                                            &need)) {
    // The size test keeps the loop finite: it goes round again only when the buffer will really
    // grow. A property of 180 bytes fails at 64, sets need to 180 and is read on the second pass.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return;
    buf.resize(need);
  }
  // Registry data need not be terminated, so two zero bytes, one UTF-16 NUL, are added before it
  // is read as a string.
  buf.resize(buf.size() + 2, 0);
  ik::copyOut(out, size, wstr(reinterpret_cast<const char16_t*>(buf.data())));
}

wstr propertyText(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD property) {
  WCHAR text[ik::kPathChars];
  GetDeviceRegistryPropertyText(set, dev, property, text, ik::kPathChars);
  return text;
}

void FormatFileVersion(ULONGLONG version, PWSTR out) {
  char text[64];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>((version >> 32) & 0xFFFF), static_cast<unsigned>((version >> 16) & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  wstr w;
  for (const char* p = text; *p; ++p) w.push_back(static_cast<char16_t>(*p));
  ik::copyOut(out, ik::kPathChars, w);
}

void FillDisplayControllerInfo(HDEVINFO set, SP_DEVINFO_DATA* dev, DisplayControllerInfo* info) {
  GetDeviceRegistryPropertyText(set, dev, SPDRP_HARDWAREID, info->hardwareId, ik::kPathChars);
  GetDeviceRegistryPropertyText(set, dev, SPDRP_LOCATION_INFORMATION, info->location, ik::kPathChars);
  GetDeviceRegistryPropertyText(set, dev, SPDRP_DEVICEDESC, info->description, ik::kPathChars);
  GetDeviceRegistryPropertyText(set, dev, SPDRP_SERVICE, info->serviceName, ik::kPathChars);
  // A service name is the sign that a driver is installed. Without one, driverKey is not written
  // and keeps what the caller had in it.
  if (info->serviceName[0]) {
    GetDeviceRegistryPropertyText(set, dev, SPDRP_DRIVER, info->driverKey, ik::kPathChars);
    info->serviceKnown = 1;
  } else {
    info->serviceKnown = 0;
  }
}

// The file version of the service's driver file, 0 when it has none.
ULONGLONG serviceFileVersion(const DisplayControllerInfo& info) {
  // The file name is derived from the service name: service "abc" is looked up as abc.sys in the
  // Drivers folder of the system directory.
  WCHAR dir[ik::kPathChars] = {};
  GetSystemDirectoryW(dir, ik::kPathChars);
  return GetFileVersion((wstr(dir) + u"\\Drivers").c_str(), (wstr(info.serviceName) + u".sys").c_str());
}

// Running out of items is the normal end of an enumeration; another error means the walk broke
// off.
bool walkOk(DWORD error) { return error == ERROR_SUCCESS || error == ERROR_NO_MORE_ITEMS; }

// The product's and the GPU maker's controllers of the display class, present only or all.
BOOL enumVendorControllers(DWORD n, DisplayControllerInfo* info, DWORD flags) {
  if (!info) return FALSE;
  DeviceSet devices(flags);
  if (!devices.ok()) return FALSE;
  // One block, made from the list's own parameters, is set on each device that passes the
  // description test below.
  SP_DEVINSTALL_PARAMS_W params = installParams(devices.set, nullptr);
  params.Flags |= DI_NEEDREBOOT;
  params.DriverPath[0] = 0;
  DWORD candidates = 0, error = ERROR_SUCCESS;
  bool found = false;
  SP_DEVINFO_DATA dev = deviceRecord();
  for (DWORD d = 0; !found; ++d) {
    if (!SetupDiEnumDeviceInfo(devices.set, d, &dev)) {
      error = GetLastError();
      break;
    }
    // Devices with these descriptions are passed over before counting, so they never use up a
    // value of n. The comparison is case-sensitive.
    wstr description = propertyText(devices.set, &dev, SPDRP_DEVICEDESC);
    if (contains(description, u"Video Controller") || contains(description, u"VGA")) continue;
    if (!SetupDiSetDeviceInstallParamsW(devices.set, &dev, &params)) {
      error = GetLastError();
      break;
    }
    wstr hardwareId = propertyText(devices.set, &dev, SPDRP_HARDWAREID);
    if (!contains(hardwareId, u"VEN_7A02") && !contains(hardwareId, u"VEN_7A01")) continue;
    // Counts matching devices, not list positions. With n = 1 the first match compares 0 and is
    // skipped, the second compares 1 and is filled in.
    if (candidates++ != n) continue;
    FillDisplayControllerInfo(devices.set, &dev, info);
    // The position in this list, skipped devices included, which is not the same number as n.
    info->deviceIndex = d;
    FormatFileVersion(serviceFileVersion(*info), info->driverVersion);
    found = true;
  }
  // Past the last match the caller gets FALSE with ERROR_NO_MORE_ITEMS, which tells the end of the
  // list from a real failure.
  SetLastError(error);
  return walkOk(error) && found;
}

// The record's device in a list of all present PCI devices.
bool deviceAtIndex(const DeviceSet& devices, const DisplayControllerInfo& info, SP_DEVINFO_DATA* dev) {
  // The index holds only if the record came from a list built with the same flags and the devices
  // have not changed since.
  return devices.ok() && SetupDiEnumDeviceInfo(devices.set, info.deviceIndex, dev);
}

// Walks the device's compatible drivers to the one with the record's description from this INF and
// runs `install` on it; false when there is none or the install failed.
template <typename Install>
bool installMatchingDriver(HDEVINFO set, SP_DEVINFO_DATA* dev, const DisplayControllerInfo& info, const wstr& inf,
                           Install install) {
  // A driver list built here has to be destroyed again, so the loop below leaves by break and not
  // by return.
  if (!SetupDiBuildDriverInfoList(set, dev, SPDIT_COMPATDRIVER)) return false;
  bool installed = false;
  SP_DRVINFO_DATA_W drv = driverRecord();
  for (DWORD k = 0; SetupDiEnumDriverInfoW(set, dev, SPDIT_COMPATDRIVER, k, &drv); ++k) {
    wstr driverInf, description;
    if (!ik::driverDetail(set, dev, &drv, &driverInf, &description)) break;
    // Both tests are needed: the same description can occur in several INF files, and one INF can
    // describe several drivers.
    if (!ik::sameNoCase(description, info.description) || !ik::sameNoCase(driverInf, inf)) continue;
    installed = install(&drv);
    // Only the first match is tried; a failed install does not move on to a later driver.
    break;
  }
  SetupDiDestroyDriverInfoList(set, dev, SPDIT_COMPATDRIVER);
  return installed;
}

// Makes the driver the selected one for the device, then narrows the device's parameters to this
// INF. With DI_ENUMSINGLEINF in the flags, DriverPath names a single file instead of a folder to
// search.
bool selectDriver(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* drv, const wstr& inf, DWORD flags) {
  if (!SetupDiSetSelectedDevice(set, dev) || !SetupDiSetSelectedDriverW(set, dev, drv)) return false;
  SP_DEVINSTALL_PARAMS_W params = installParams(set, dev);
  ik::copyOut(params.DriverPath, ik::kPathChars, inf);
  params.Flags |= flags;
  return SetupDiSetDeviceInstallParamsW(set, dev, &params);
}

// ---- installation before Windows Vista ----

struct InstallerParameter {
  // A block of the installer thread, allocated by installBeforeVista and freed there only after
  // the thread has ended. It holds a copy of the record, so the thread does not depend on the
  // caller's.
  DisplayControllerInfo info;
  WCHAR copiedInf[1024];
  DWORD unused[2];
};
struct CloserParameter {
  DWORD processId;
  // Filled in by CreateThread when the installer starts. The closer is started afterwards, so it
  // finds the id in place.
  DWORD installerThreadId;
};

using InstallSelectedDriverFn = BOOL(WINAPI*)(HWND, HDEVINFO, LPCWSTR, BOOL, DWORD*);

// Thread body for systems before Windows Vista. It exits with 0 after an install and with a
// nonzero code otherwise; installerSucceeded relies on that. The driver is matched against the
// path of the copied INF, not the one the caller passed.
DWORD WINAPI Install2KXPThread(void* parameter) {
  if (!parameter || GetWindowsOSVersion() >= WINDOWS_OS_VISTA) return ERROR_INVALID_PARAMETER;
  const auto* p = static_cast<const InstallerParameter*>(parameter);
  DeviceSet devices(DIGCF_ALLCLASSES | DIGCF_PRESENT);
  SP_DEVINFO_DATA dev = deviceRecord();
  if (!deviceAtIndex(devices, p->info, &dev)) return kInstallerMissing;
  wstr inf = p->copiedInf;
  bool installed = installMatchingDriver(devices.set, &dev, p->info, inf, [&](SP_DRVINFO_DATA_W* drv) {
    if (!selectDriver(devices.set, &dev, drv, inf,
                      DI_QUIETINSTALL | DI_DONOTCALLCONFIGMG | DI_ENUMSINGLEINF | DI_NEEDRESTART))
      return false;
    HMODULE newdev = ik::loadSystemLibrary(u"newdev.dll");
    auto fn = newdev ? reinterpret_cast<InstallSelectedDriverFn>(GetProcAddress(newdev, "InstallSelectedDriver"))
                     : nullptr;
    DWORD reboot = 0;
    bool ok = fn && fn(nullptr, devices.set, nullptr, FALSE, &reboot);
    // Reported before FreeLibrary, which could replace the last error of the failed call.
    if (!ok) ik::reportWindowsError(u"Install2KXPThread::InstallSelectedDriver");
    if (newdev) FreeLibrary(newdev);
    return ok;
  });
  return installed ? 0 : kInstallerMissing;
}

// The first letter is left out so that "Wizard" and "wizard", or "Assistent" and "assistent", both
// match.
bool wizardTitle(const wstr& title) { return contains(title, u"izard") || contains(title, u"ssistent"); }

// Looks once a second, 120 times, for a visible wizard of the installer thread and hides it. Exit
// code 0 means one was hidden, WAIT_TIMEOUT that none appeared; installBeforeVista decides by this
// difference.
DWORD WINAPI CloseWizardWindowsThread(void* parameter) {
  if (!parameter) return ERROR_INVALID_PARAMETER;
  const auto* p = static_cast<const CloserParameter*>(parameter);
  for (int second = 0; second < 120; ++second) {
    // #32770 is the window class of standard dialogs. With a null parent the search runs over
    // top-level windows, each call continuing behind the last one found.
    for (HWND w = FindWindowExW(nullptr, nullptr, u"#32770", nullptr); w;
         w = FindWindowExW(nullptr, w, u"#32770", nullptr)) {
      DWORD processId = 0;
      DWORD threadId = GetWindowThreadProcessId(w, &processId);
      // Matching process and thread leaves dialogs of other programs, and of this program's other
      // threads, alone.
      if (!IsWindowVisible(w) || processId != p->processId || threadId != p->installerThreadId) continue;
      WCHAR title[ik::kPathChars] = {};
      GetWindowTextW(w, title, ik::kPathChars);
      if (!wizardTitle(title)) continue;
      ShowWindow(w, SW_HIDE);
      return 0;
    }
    Sleep(1000);
  }
  return WAIT_TIMEOUT;
}

bool installerSucceeded(HANDLE installer) {
  // The wait must come first: the exit code of a running thread reads as STILL_ACTIVE, which would
  // count as a failure.
  WaitForSingleObject(installer, INFINITE);
  DWORD code = STILL_ACTIVE;
  return GetExitCodeThread(installer, &code) && code == 0;
}

// Copies the INF into the system's INF folder, then runs the installer thread beside the closer.
// Whichever ends first decides how the result is found.
bool installBeforeVista(const DisplayControllerInfo& info, const wstr& inf) {
  WCHAR copied[ik::kPathChars] = {};
  // An INF that is already there is no failure: with SP_COPY_NOOVERWRITE the call then gives
  // ERROR_FILE_EXISTS and still returns the existing copy's path in `copied`.
  if (!SetupCopyOEMInfW(inf.c_str(), nullptr, SPOST_PATH, SP_COPY_NOOVERWRITE, copied, ik::kPathChars, nullptr,
                        nullptr) &&
      GetLastError() != ERROR_FILE_EXISTS) {
    ik::reportWindowsError(u"installkit.DLL: SetupCopyOEMInf");
    return false;
  }
  auto* installerParameter = new InstallerParameter{};
  installerParameter->info = info;
  ik::copyOut(installerParameter->copiedInf, 1024, copied);
  auto* closerParameter = new CloserParameter{GetCurrentProcessId(), 0};
  HANDLE installer =
      CreateThread(nullptr, 0, Install2KXPThread, installerParameter, 0, &closerParameter->installerThreadId);
  HANDLE closer = installer ? CreateThread(nullptr, 0, CloseWizardWindowsThread, closerParameter, 0, nullptr) : nullptr;
  bool ok = false;
  if (installer && closer) {
    HANDLE both[2] = {installer, closer};
    DWORD first = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    DWORD closerCode = STILL_ACTIVE;
    // If both threads have ended, the wait returns the lower index, so the installer's own exit
    // code takes precedence over the closer's.
    if (first == WAIT_OBJECT_0) {
      ok = installerSucceeded(installer);
    } else if (first == WAIT_OBJECT_0 + 1 && GetExitCodeThread(closer, &closerCode) && closerCode != 0) {
      // The closer gave up without seeing a wizard, which says nothing about the install, so the
      // installer's code is awaited.
      ok = installerSucceeded(installer);
    } else if (first == WAIT_OBJECT_0 + 1) {
      // A hidden wizard is taken as the end of a successful install. Its thread would wait for
      // input nobody can give, so it is ended, and the code 1 passed here does not enter the
      // result.
      TerminateThread(installer, 1);
      WaitForSingleObject(installer, INFINITE);
      ok = true;
    } else {
      // The outcome is unknown, so it is not a success.
      ik::report(3, u"WaitForMultipleObjects failed in InstallDriverForDevice");
    }
    // Neither thread may outlive its parameter block: the closer ends within its 120 seconds, and
    // an installer held by a wizard the closer hid is ended.
    WaitForSingleObject(closer, INFINITE);
    if (GetExitCodeThread(closer, &closerCode) && closerCode == 0) TerminateThread(installer, 1);
    WaitForSingleObject(installer, INFINITE);
  } else if (installer) {
    // Without a closer the installer still runs to its end, and its exit code alone decides.
    ok = installerSucceeded(installer);
  }
  if (closer) CloseHandle(closer);
  if (installer) CloseHandle(installer);
  delete closerParameter;
  delete installerParameter;
  return ok;
}

// ---- saving and restoring the device keys around an installation ----

std::vector<wstr> deviceRegistryPaths(const wstr& service) {
  std::vector<wstr> paths;
  WCHAR path[ik::kPathChars];
  // The index rises until the look-up stops returning ERROR_SUCCESS, so an unknown service gives
  // an empty list.
  for (DWORD i = 0; GetDeviceRegistryPathFromServiceName(service.c_str(), path, i) == ERROR_SUCCESS; ++i)
    paths.emplace_back(path);
  return paths;
}

// Runs the body on the opened key and closes it afterwards. A key that cannot be opened is passed
// over without a sign to the caller.
template <typename Body>
void withDeviceKey(const wstr& path, Body body) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  body(key);
  RegCloseKey(key);
}
}  // namespace

bool ik::driverDetail(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver, wstr* infPath,
                      wstr* description) {
  DWORD need = 0;
  // This first call is meant to fail: ERROR_INSUFFICIENT_BUFFER with a size is the expected
  // answer, and success or a size below the structure's is refused.
  if (SetupDiGetDriverInfoDetailW(set, dev, driver, nullptr, 0, &need) || GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
      need < sizeof(SP_DRVINFO_DETAIL_DATA_W))
    return false;
  std::vector<BYTE> block(need, 0);
  auto* detail = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(block.data());
  // cbSize is the size of the fixed structure, not of the larger block that also takes the
  // variable part behind it.
  detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
  if (!SetupDiGetDriverInfoDetailW(set, dev, driver, detail, need, nullptr)) return false;
  // The last element of both arrays is set to NUL, so the string copies below cannot run past
  // them.
  detail->InfFileName[259] = 0;
  detail->DrvDescription[255] = 0;
  *infPath = detail->InfFileName;
  *description = detail->DrvDescription;
  return true;
}

// Returns FALSE before Windows Vista. The exception handler turns a throw, such as a failed
// allocation, into FALSE, so none reaches the caller.
BOOL InstallDriverWithDiInstallDevice(const DisplayControllerInfo* info, PCWSTR infPath) {
  using DiInstallDeviceFn = BOOL(WINAPI*)(HWND, HDEVINFO, SP_DEVINFO_DATA*, SP_DRVINFO_DATA_W*, DWORD, BOOL*);
  if (!info || !infPath || GetWindowsOSVersion() < WINDOWS_OS_VISTA) return FALSE;
  try {
    DeviceSet devices(DIGCF_ALLCLASSES | DIGCF_PRESENT);
    SP_DEVINFO_DATA dev = deviceRecord();
    if (!deviceAtIndex(devices, *info, &dev)) return FALSE;
    wstr inf = infPath;
    return installMatchingDriver(devices.set, &dev, *info, inf, [&](SP_DRVINFO_DATA_W* drv) {
      if (!selectDriver(devices.set, &dev, drv, inf, DI_QUIETINSTALL | DI_ENUMSINGLEINF)) return false;
      HMODULE newdev = ik::loadSystemLibrary(u"newdev.dll");
      if (!newdev) {
        ik::report(3, u"Failed to load newdev.dll");
        return false;
      }
      auto fn = reinterpret_cast<DiInstallDeviceFn>(GetProcAddress(newdev, "DiInstallDevice"));
      BOOL reboot = FALSE;
      bool ok = fn && fn(nullptr, devices.set, &dev, drv, DIIDFLAG_NOFINISHINSTALLUI, &reboot);
      // Covers a missing entry point as well as a failed call, since ok is false in both cases.
      if (!ok) ik::report(3, u"DiInstallDevice failed.");
      FreeLibrary(newdev);
      return ok;
    });
  } catch (...) {
    ik::report(3, u"caught an unhandled exception");
    return FALSE;
  }
}

extern "C" {

// Finds the n-th present PCI device for which the given INF offers at least one driver. Unlike the
// vendor walk it looks at neither vendor id nor description.
BOOL WINAPI EnumTalenDisplayControllers(DWORD n, DisplayControllerInfo* info, PCWSTR infPath) {
  if (!info || !infPath) return FALSE;
  DeviceSet devices(DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (!devices.ok()) return FALSE;
  SP_DEVINSTALL_PARAMS_W params = installParams(devices.set, nullptr);
  // DI_ENUMSINGLEINF with the INF in DriverPath limits the driver lists built below to this one
  // file.
  params.Flags |= DI_ENUMSINGLEINF | DI_NEEDREBOOT;
  ik::copyOut(params.DriverPath, ik::kPathChars, infPath);
  SetLastError(ERROR_SUCCESS);
  DWORD candidates = 0, error = ERROR_SUCCESS;
  bool found = false;
  SP_DEVINFO_DATA dev = deviceRecord();
  for (DWORD d = 0; !found && SetupDiEnumDeviceInfo(devices.set, d, &dev); ++d) {
    if (!SetupDiSetDeviceInstallParamsW(devices.set, &dev, &params)) {
      ik::reportWindowsError(u"installkit.DLL: SetupDiSetDeviceInstallParams");
      error = GetLastError();
      break;
    }
    if (!SetupDiBuildDriverInfoList(devices.set, &dev, SPDIT_COMPATDRIVER)) {
      ik::reportWindowsError(u"installkit.DLL: SetupDiBuildDriverInfoList");
      error = GetLastError();
      break;
    }
    SP_DRVINFO_DATA_W drv = driverRecord(), last = driverRecord();
    DWORD drivers = 0;
    while (SetupDiEnumDriverInfoW(devices.set, &dev, SPDIT_COMPATDRIVER, drivers, &drv)) {
      // Kept apart from drv, which is handed to the enumeration once more for the call that ends
      // the loop.
      last = drv;
      ++drivers;
    }
    if (GetLastError() != ERROR_NO_MORE_ITEMS) {
      ik::reportWindowsError(u"installkit.DLL: SetupDiEnumDriverInfo");
      error = GetLastError();
      SetupDiDestroyDriverInfoList(devices.set, &dev, SPDIT_COMPATDRIVER);
      break;
    }
    // The count rises only for devices with a driver, because && stops at drivers == 0.
    if (drivers > 0 && candidates++ == n) {
      FillDisplayControllerInfo(devices.set, &dev, info);
      last.Description[255] = 0;
      // Replaces the device's description with the driver's, which installMatchingDriver and
      // UnInstallDriverForDevice compare to find the package again.
      ik::copyOut(info->description, ik::kPathChars, last.Description);
      info->deviceIndex = d;
      // With a service the version is that of the installed driver file, otherwise the one the INF
      // offers.
      FormatFileVersion(info->serviceKnown ? serviceFileVersion(*info) : last.DriverVersion, info->driverVersion);
      found = true;
    }
    SetupDiDestroyDriverInfoList(devices.set, &dev, SPDIT_COMPATDRIVER);
  }
  // Running past the last device leaves error at ERROR_SUCCESS here, while enumVendorControllers
  // reports ERROR_NO_MORE_ITEMS.
  SetLastError(error);
  return found && walkOk(error);
}

BOOL WINAPI EnumPresentDisplayControllers(DWORD n, DisplayControllerInfo* info) {
  return enumVendorControllers(n, info, DIGCF_PRESENT);
}

// Without DIGCF_PRESENT the list also holds devices that are known to the system but not plugged
// in now.
BOOL WINAPI EnumUninstallableDisplayControllers(DWORD n, DisplayControllerInfo* info) {
  return enumVendorControllers(n, info, 0);
}

BOOL WINAPI AddDriverToDriverStore(PCWSTR infPath, PWSTR outInfName, DWORD sizeChars) {
  if (!infPath) return FALSE;
  WCHAR copied[ik::kPathChars] = {};
  BOOL ok = SetupCopyOEMInfW(infPath, nullptr, SPOST_PATH, SP_COPY_NEWER, copied, ik::kPathChars, nullptr, nullptr);
  // The caller gets the full path of the copy; on failure its buffer is left alone.
  if (ok && outInfName) ik::copyOut(outInfName, sizeChars, copied);
  return ok;
}

BOOL WINAPI InstallDriverForDevice(DisplayControllerInfo* info, PCWSTR infPath, DWORD, BOOL restoreSettings) {
  if (!info || !infPath) return FALSE;
  ik::report(1, ik::format(u"Installing driver for %s (%s) at %s", info->description, info->hardwareId,
                           info->location));
  // One saved list per device registry path, in the order the paths are found.
  std::vector<SavedRegistryValue*> saved;
  if (restoreSettings) {
    for (const auto& path : deviceRegistryPaths(info->serviceName)) {
      SavedRegistryValue* list = nullptr;
      withDeviceKey(path, [&](HKEY key) { SaveRegistrySettings(key, &list); });
      // Pushed even when the key did not open and the list is null, so that saved[i] keeps
      // belonging to the i-th path.
      saved.push_back(list);
    }
  }
  bool ok = GetWindowsOSVersion() < WINDOWS_OS_VISTA ? installBeforeVista(*info, infPath)
                                                      : InstallDriverWithDiInstallDevice(info, infPath);
  if (restoreSettings && ok) {
    // The paths are read again because the install may have changed them. Old and new are paired
    // by position, and a surplus on either side is ignored.
    auto paths = deviceRegistryPaths(info->serviceName);
    for (size_t i = 0; i < paths.size() && i < saved.size(); ++i)
      withDeviceKey(paths[i], [&](HKEY key) { RestoreRegistrySettings(key, saved[i]); });
  }
  // Runs after success and failure alike, as the lists belong to this function.
  for (auto*& list : saved) ik::freeSaved(list);
  if (info->disablePeerToPeer) {
    for (const auto& path : deviceRegistryPaths(info->serviceName))
      SetRegistryDWORDForAllDeviceSubkeys(path.c_str(), u"TalenDisablePeer2Peer", 1);
  }
  ik::report(1, ok ? u"Driver install suceeded" : u"Driver install failed");
  return ok;
}

BOOL WINAPI UnInstallDriverForDevice(DisplayControllerInfo* info) {
  if (!info) return FALSE;
  // Flags 0 include absent devices, so positions differ from those behind deviceIndex and the
  // device is searched by its texts.
  DeviceSet devices(0);
  if (!devices.ok()) return FALSE;
  SP_DEVINFO_DATA dev = deviceRecord();
  bool found = false;
  // `!found` is tested before the next enumeration call, so dev still holds the match when the
  // loop ends. The location tells two boards with the same hardware id apart.
  for (DWORD d = 0; !found && SetupDiEnumDeviceInfo(devices.set, d, &dev); ++d)
    found = propertyText(devices.set, &dev, SPDRP_HARDWAREID) == info->hardwareId &&
            propertyText(devices.set, &dev, SPDRP_LOCATION_INFORMATION) == info->location;
  if (!found) return FALSE;
  if (SetupDiBuildDriverInfoList(devices.set, &dev, SPDIT_COMPATDRIVER)) {
    SP_DRVINFO_DATA_W drv = driverRecord();
    for (DWORD k = 0; SetupDiEnumDriverInfoW(devices.set, &dev, SPDIT_COMPATDRIVER, k, &drv); ++k) {
      wstr inf, description;
      if (!ik::driverDetail(devices.set, &dev, &drv, &inf, &description)) {
        SetupDiDestroyDriverInfoList(devices.set, &dev, SPDIT_COMPATDRIVER);
        return FALSE;
      }
      // There is no break after a match: each compatible driver with this description has its
      // package removed.
      if (!ik::sameNoCase(description, info->description)) continue;
      SetFileAttributesW(inf.c_str(), FILE_ATTRIBUTE_NORMAL);
      // SetupUninstallOEMInfW wants the bare file name, while the driver detail holds a full path.
      // A failure is reported but does not stop the removal of the device.
      PCWSTR name = FileNameOfPath(inf.c_str());
      if (!SetupUninstallOEMInfW(name ? name : inf.c_str(), SUOI_FORCEDELETE, nullptr))
        ik::reportWindowsError(u"installkit.DLL: SetupUninstallOEMInf");
    }
    SetupDiDestroyDriverInfoList(devices.set, &dev, SPDIT_COMPATDRIVER);
  }
  // The device's registry keys are reached through its record, so they are deleted while the
  // device still exists.
  SetupDiDeleteDevRegKey(devices.set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_BOTH);
  SetupDiDeleteDevRegKey(devices.set, &dev, DICS_FLAG_CONFIGSPECIFIC, 0, DIREG_BOTH);
  // Clears errors left by the steps above, which walkOk would otherwise take for a failure of the
  // removal.
  SetLastError(ERROR_SUCCESS);
  bool removed = SetupDiRemoveDevice(devices.set, &dev);
  return removed && walkOk(GetLastError());
}

BOOL WINAPI GetRegistryPathToCurrentlyInstalledDriver(PCWSTR infPath, PWSTR outPath, DWORD index) {
  if (!infPath || !outPath) return FALSE;
  DisplayControllerInfo controller{}, installed{};
  for (DWORD c = 0; EnumTalenDisplayControllers(c, &controller, infPath); ++c) {
    for (DWORD u = 0; EnumUninstallableDisplayControllers(u, &installed); ++u) {
      // Joins the two enumerations by hardware id: the INF decides which controllers count, the
      // second list supplies the service name. The first pair that agrees ends the search.
      if (wstr(controller.hardwareId) != installed.hardwareId) continue;
      GetDeviceRegistryPathFromServiceName(installed.serviceName, outPath, index);
      return TRUE;
    }
  }
  return FALSE;
}
}
