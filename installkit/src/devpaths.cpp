// Device registry paths: short and adapter keys, board serial numbers, PCI locations, and the
// service-name translations that differ between Windows versions.
#include <cstring>
#include <vector>

#include "internal.h"

using ik::wstr;

namespace {
// Setup class key of display adapters. pathFromDisplays searches its subkeys when no display
// device carries the service.
constexpr char16_t kDisplayClass[] = u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E968-E325-11CE-BFC1-08002BE10318}";

}  // namespace

// Returns a pointer into the argument, valid only as long as that text is. A long key such as
// \REGISTRY\MACHINE\System\CurrentControlSet becomes System\CurrentControlSet, which can be opened
// under HKEY_LOCAL_MACHINE. The search is case-sensitive, and a path without "System" comes back
// whole.
PCWSTR GetShortRegistryPathFromLongPath(PCWSTR deviceKey) {
  if (!deviceKey) {
    ik::debug("Invalid inputs to GetShortRegistryPathFromLongPath\n");
    return nullptr;
  }
  wstr key(deviceKey);
  size_t at = key.find(u"System");
  return at == wstr::npos ? deviceKey : deviceKey + at;
}

BOOL ChopDeviceNumberFromRegPath(PCWSTR path, wstr* adapterKey) {
  if (!path || !adapterKey) {
    ik::debug("Invalid inputs to ChopDeviceNumberFromRegPath\n");
    return FALSE;
  }
  wstr p(path);
  // Cuts at the first match, trying the "\Device0" form before the numbered one. A key ending in
  // \{id}\0001 becomes the part up to \{id}, so two heads of one adapter give the same text. On
  // failure adapterKey is left alone.
  size_t at = p.find(u"\\Dev");
  if (at == wstr::npos) at = p.find(u"\\000");
  if (at == wstr::npos) return FALSE;
  *adapterKey = p.substr(0, at);
  return TRUE;
}

BOOL RegistryKeyExists(PCWSTR path) { return path && ik::keyExists(path); }

// Compares the serial numbers stored under each board's Halden subkey. FALSE also covers a missing
// key or serial number, so it does not prove that the boards differ.
BOOL bRegPathsPointToSameHaldenBoard(PCWSTR shortKey1, PCWSTR shortKey2) {
  if (!shortKey1 || !shortKey2) {
    ik::debug("Invalid inputs to bRegPathsPointToSameHaldenBoard\n");
    return FALSE;
  }
  wstr halden1 = wstr(shortKey1) + u"\\Halden", halden2 = wstr(shortKey2) + u"\\Halden";
  if (!ik::keyExists(halden1) || !ik::keyExists(halden2)) {
    ik::debug("bRegPathsPointToSameHaldenBoard couldn't open registry path\n");
    return FALSE;
  }
  wstr serial1, serial2;
  if (ik::readString(halden1, u"FlashROMHeader1.SerialNum", ik::kPathChars, &serial1) != ERROR_SUCCESS ||
      ik::readString(halden2, u"FlashROMHeader1.SerialNum", ik::kPathChars, &serial2) != ERROR_SUCCESS) {
    ik::debug("bRegPathsPointToSameHaldenBoard couldn't find serial number\n");
    return FALSE;
  }
  return serial1 == serial2;
}

// Hands back the raw bytes without their length or type and adds no terminator, so a caller
// reading text must clear the buffer first and leave room at its end. A value larger than
// sizeBytes fails.
BOOL ReadRegistryValue(PCWSTR keyPath, PCWSTR valueName, BYTE* buffer, DWORD sizeBytes) {
  LONG rc = ERROR_INVALID_PARAMETER;
  if (keyPath && valueName && buffer) {
    HKEY key = nullptr;
    rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) {
      DWORD size = sizeBytes;
      rc = RegQueryValueExW(key, valueName, nullptr, nullptr, buffer, &size);
      RegCloseKey(key);
    }
  }
  if (rc != ERROR_SUCCESS) ik::debug("Failed to read registry value\n");
  return rc == ERROR_SUCCESS;
}

// Takes the last parenthesised group, so a text ending in "(1,0,0)" becomes "PCI bus 1, device 0,
// function 0". Anything without exactly three comma-separated parts is returned unchanged, which
// callers cannot tell from success except by the debug text.
wstr RewritePciLocation(const wstr& location) {
  size_t open = location.rfind(u'(');
  size_t close = open == wstr::npos ? wstr::npos : location.find(u')', open);
  if (close == wstr::npos) {
    ik::debug("Malformed location information!\n");
    return location;
  }
  wstr inner = location.substr(open + 1, close - open - 1);
  std::vector<wstr> numbers;
  size_t start = 0;
  for (size_t comma; (comma = inner.find(u',', start)) != wstr::npos; start = comma + 1)
    numbers.push_back(inner.substr(start, comma - start));
  // The part after the last comma is not reached by the loop and is added here.
  numbers.push_back(inner.substr(start));
  if (numbers.size() != 3) {
    ik::debug("Malformed location information!\n");
    return location;
  }
  return u"PCI bus " + numbers[0] + u", device " + numbers[1] + u", function " + numbers[2];
}

namespace {
// Windows XP to Server 2008: present PCI devices matched to their enumeration keys by location.
DWORD pathFromPciDevices(const wstr& service, PWSTR outPath, DWORD index, WindowsOSVersionCode os) {
  HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
  // A last error of zero is turned into ERROR_GEN_FAILURE so that this failure cannot be read as
  // success.
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO) return GetLastError() ? GetLastError() : ERROR_GEN_FAILURE;
  DWORD matches = 0;
  // Also steers the outer loop, which goes on only while this value stands. It changes when a path
  // has been written or the PCI key cannot be listed.
  DWORD result = ERROR_NO_MORE_ITEMS;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  auto property = [&](DWORD which, wstr* out) {
    // Starts with 64 bytes and grows to the size asked for. If the call reports a short buffer but
    // asks for no more than it already has, the lambda gives up instead of looping forever.
    std::vector<BYTE> buf(64);
    DWORD need = 0;
    while (!SetupDiGetDeviceRegistryPropertyW(set, &dev, which, nullptr, buf.data(), static_cast<DWORD>(buf.size()),
                                              &need)) {
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || need <= buf.size()) return false;
      buf.resize(need);
    }
    // Two extra zero bytes guarantee a wide terminator. The hardware id property is a list of
    // texts, and the conversion below keeps its first one.
    buf.resize(buf.size() + 2, 0);
    *out = wstr(reinterpret_cast<const char16_t*>(buf.data()));
    return true;
  };
  for (DWORD d = 0; result == ERROR_NO_MORE_ITEMS && SetupDiEnumDeviceInfo(set, d, &dev); ++d) {
    wstr hardwareId, location;
    if (!property(SPDRP_HARDWAREID, &hardwareId) || !property(SPDRP_LOCATION_INFORMATION, &location)) continue;
    // The first four characters are the bus prefix, "PCI\" for PCI devices. What follows is
    // compared with the subkey names, so an id with nothing after the prefix is useless.
    if (hardwareId.size() <= 4) continue;
    LONG rc = ERROR_SUCCESS;
    auto devices = ik::subkeyNames(ik::kPciEnumPath, 256, &rc);
    if (rc != ERROR_SUCCESS) {
      result = static_cast<DWORD>(rc);
      break;
    }
    for (const auto& name : devices) {
      if (name != hardwareId.substr(4)) continue;
      wstr devicePath = wstr(ik::kPciEnumPath) + u"\\" + name;
      auto instances = ik::subkeyNames(devicePath, 260, &rc);
      for (const auto& inst : instances) {
        wstr p = devicePath + u"\\" + inst;
        wstr instLocation, instService, videoId;
        if (ik::readString(p, u"LocationInformation", 1000, &instLocation) != ERROR_SUCCESS) continue;
        // On the later systems the registry text ends in a group such as "(1,0,0)" and must be
        // reworded before it can equal the location property of the device.
        if (os > WINDOWS_OS_SERVER_2003) instLocation = RewritePciLocation(instLocation);
        if (ik::readString(p, u"Service", 64, &instService) != ERROR_SUCCESS) continue;
        if (instLocation != location || instService != service) continue;
        // Counts each match, so index 0 takes the first. A match keeps its number even if its
        // VideoID cannot be read below; the search then ends with ERROR_NO_MORE_ITEMS.
        if (matches++ != index) continue;
        if (ik::readString(p + u"\\Device Parameters", u"VideoID", 256, &videoId) != ERROR_SUCCESS) continue;
        ik::copyOut(outPath, ik::kPathChars, u"SYSTEM\\CurrentControlSet\\Control\\Video\\" + videoId + u"\\0000");
        result = ERROR_SUCCESS;
        break;
      }
      // Subkey names are unique, so no later name can equal this hardware id.
      break;
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return result;
}

// Windows 7 and later: the display devices' services, else the display class keys.
DWORD pathFromDisplays(const wstr& service, PWSTR outPath, DWORD index) {
  DWORD matches = 0;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; ik::displayDevice(i, &dd); ++i) {
    wstr key(dd.DeviceKey);
    size_t at = key.find(u"System\\");
    if (at == wstr::npos) continue;
    key = key.substr(at);
    size_t last = key.rfind(u'\\');
    // Replaces the head number with "Video": a key ending in \{id}\0000 leads to \{id}\Video,
    // whose Service value names the driver's service.
    wstr videoKey = key.substr(0, last) + u"\\Video";
    wstr displayService;
    if (ik::readString(videoKey, u"Service", ik::kPathChars, &displayService) != ERROR_SUCCESS) continue;
    if (displayService != service) continue;
    if (matches++ == index) {
      ik::copyOut(outPath, ik::kPathChars, GetShortRegistryPathFromLongPath(dd.DeviceKey));
      return ERROR_SUCCESS;
    }
  }
  // The class keys are a fallback for services that no display carries. Once a display has
  // matched, a larger index is the end of the list and must not run on into the class keys.
  if (matches) return ERROR_NO_MORE_ITEMS;

  LONG rc = ERROR_SUCCESS;
  auto classes = ik::subkeyNames(kDisplayClass, ik::kPathChars, &rc);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  for (const auto& sub : classes) {
    wstr path = wstr(kDisplayClass) + u"\\" + sub;
    WCHAR name[131] = {};  // 260 bytes and room for a terminator
    if (!ReadRegistryValue(path.c_str(), u"TalenServiceName", reinterpret_cast<BYTE*>(name), 260)) continue;
    // Case is ignored here, unlike in the comparison with the display's service above.
    if (!ik::sameNoCase(name, service)) continue;
    if (matches++ == index) {
      ik::copyOut(outPath, ik::kPathChars, path);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_NO_MORE_ITEMS;
}
}  // namespace

extern "C" {

// outPath must hold kPathChars characters, as no size is passed. The version codes rise with the
// Windows version, so the range checks pick the method, and an unknown version (0) is refused
// together with NT 4.
DWORD WINAPI GetDeviceRegistryPathFromServiceName(PCWSTR serviceName, PWSTR outPath, DWORD index) {
  if (!serviceName || !outPath) return ERROR_INVALID_PARAMETER;
  WindowsOSVersionCode os = GetWindowsOSVersion();
  if (os <= WINDOWS_OS_NT4) return ERROR_INVALID_FUNCTION;
  if (os == WINDOWS_OS_2000) {
    // Windows 2000 gets one fixed path per service, built without looking whether the key exists.
    if (index != 0) return ERROR_NO_MORE_ITEMS;
    ik::copyOut(outPath, ik::kPathChars, u"SYSTEM\\CurrentControlSet\\Services\\" + wstr(serviceName) + u"\\Device0");
    return ERROR_SUCCESS;
  }
  if (os <= WINDOWS_OS_SERVER_2008) return pathFromPciDevices(serviceName, outPath, index, os);
  return pathFromDisplays(serviceName, outPath, index);
}

DWORD WINAPI GetServiceNameFromDeviceRegistryPath(PCWSTR registryPath, PWSTR outService, DWORD sizeChars) {
  if (!registryPath || !outService) return ERROR_INVALID_PARAMETER;
  wstr path = wstr(registryPath).substr(0, 500);
  // A path ending in \System\CurrentControlSet\Control\Video\{id}\0000 loses its last part, gains
  // "\Video" and is then read from "System" on.
  size_t at = path.find(u"\\000");
  if (at == wstr::npos) at = path.find(u"\\Device");
  if (at == wstr::npos) return ERROR_GEN_FAILURE;
  path = path.substr(0, at) + u"\\Video";
  // The backslash before "System" is required, so a path that already starts with "System" fails
  // here; this function wants the long form.
  size_t system = path.find(u"\\System");
  if (system == wstr::npos) return ERROR_GEN_FAILURE;
  // Registry paths are relative to HKEY_LOCAL_MACHINE: the key starts after the backslash.
  return GetRegistryString(path.c_str() + system + 1, u"Service", outService, sizeChars);
}

// The name must match exactly, including case. ERROR_INVALID_PARAMETER stands both for a null
// argument and for a name that no display has. outPath needs kPathChars characters.
DWORD WINAPI GetDeviceRegistryPathFromDisplayName(PCWSTR displayName, PWSTR outPath) {
  if (!displayName || !outPath) return ERROR_INVALID_PARAMETER;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; ik::displayDevice(i, &dd); ++i) {
    if (wstr(dd.DeviceName) != displayName) continue;
    ik::copyOut(outPath, ik::kPathChars, GetShortRegistryPathFromLongPath(dd.DeviceKey));
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_PARAMETER;
}
}
