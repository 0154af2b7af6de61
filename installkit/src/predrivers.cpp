// Pre-installed GPU drivers: their INF files are parked in the product's folder while the product's
// own driver installs, and the registry remembers where each came from.
#include <string>
#include <vector>

#include "internal.h"

using ik::wstr;

namespace {
constexpr char16_t kListKey[] = u"SOFTWARE\\Talen\\DisabledDrivers";
constexpr char16_t kParkingFolder[] = u"C:\\Program Files\\Talen\\";
// The search for these names is case-sensitive, which is why one name stands here in two
// spellings.
constexpr const char16_t* kGpuDriverNames[] = {u"Ardena", u"Bellmar", u"Corvine", u"Pyrrin", u"PYRRIN"};

// Positions count from 1, so the values are infPath1, infPath2 and so on. Reading and writing both
// build their names here.
wstr valueName(size_t position) {
  wstr name = u"infPath";
  for (char c : std::to_string(position)) name.push_back(static_cast<char16_t>(c));
  return name;
}

// Only the file name is kept: an INF such as C:\Windows\INF\oem12.inf is parked as oem12.inf. The
// original folder is therefore known only from the registry list, and re-enabling needs that list
// to put the file back.
wstr parkedPath(const wstr& infPath) {
  PCWSTR name = FileNameOfPath(infPath.c_str());
  return wstr(kParkingFolder) + (name ? name : u"");
}

// Changes only a to z. Other letters in a path must already match exactly.
wstr upper(wstr s) {
  for (auto& c : s) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  return s;
}

// The registry hands these paths back to file moves, so only a ".inf" file inside the system's INF
// folder is taken: absolute, whole components, none of them empty, "." or "..".
bool isSystemInfPath(const wstr& path) {
  WCHAR windows[ik::kPathChars] = {};
  UINT n = GetWindowsDirectoryW(windows, ik::kPathChars);
  if (n == 0 || n >= ik::kPathChars) return false;
  wstr folder = upper(wstr(windows) + u"\\INF\\");
  wstr p = upper(path);
  // With Windows in C:\Windows the folder text has 15 characters, so a path needs at least 20: one
  // character before ".inf". The length test comes first because the later compare counts back
  // from the end.
  if (p.size() <= folder.size() + 4 || p.compare(0, folder.size(), folder) != 0) return false;
  if (p.compare(p.size() - 4, 4, u".INF") != 0 || p.find(u'/') != wstr::npos) return false;
  // Walks the components after the INF folder. A doubled backslash yields an empty part and is
  // refused, as is "..", which would lead out of the folder. After the last part, start is one
  // past the length and the loop ends.
  for (size_t start = folder.size(), end; start <= p.size(); start = end + 1) {
    end = p.find(u'\\', start);
    if (end == wstr::npos) end = p.size();
    wstr part = p.substr(start, end - start);
    if (part.empty() || part == u"." || part == u"..") return false;
  }
  return true;
}

// Appends to the caller's list. A missing key means that nothing is parked and counts as success
// with no entries.
BOOL ReadDisabledDriverList(std::vector<wstr>* list) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kListKey, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return TRUE;
  if (rc != ERROR_SUCCESS) return FALSE;
  // The first number that cannot be read ends the list, so the values must be numbered without a
  // gap.
  for (size_t n = 1;; ++n) {
    WCHAR path[ik::kPathChars] = {};
    // Set anew in each round, because the query replaces it with the number of bytes it found.
    DWORD size = sizeof(path);
    DWORD type = 0;
    if (RegQueryValueExW(key, valueName(n).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(path), &size) !=
        ERROR_SUCCESS)
      break;
    // Stored without a terminator; a full buffer is cut to the field.
    size_t chars = size / sizeof(WCHAR);
    path[chars < ik::kPathChars ? chars : ik::kPathChars - 1] = 0;
    list->emplace_back(path);
  }
  RegCloseKey(key);
  return TRUE;
}

// Writes the whole list from infPath1 on and stops at the first failure. The disabling call only
// appends to the list it has read, so older entries keep their numbers. Each text is stored
// without its terminator, which ReadDisabledDriverList adds back.
BOOL WriteDisabledDriverList(const std::vector<wstr>& list) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kListKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return FALSE;
  BOOL ok = TRUE;
  for (size_t i = 0; ok && i < list.size(); ++i)
    ok = RegSetValueExW(key, valueName(i + 1).c_str(), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(list[i].data()),
                        static_cast<DWORD>(list[i].size() * sizeof(WCHAR))) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool DisabledDriverListContains(const std::vector<wstr>& list, const wstr& infPath) {
  for (const auto& p : list)
    if (p == infPath) return true;
  return false;
}

// Removes the key together with its values; a missing key counts as a failure.
BOOL DeleteDisabledDriverList() { return RegDeleteKeyW(HKEY_LOCAL_MACHINE, kListKey) == ERROR_SUCCESS; }

bool IsPreInstalledGpuDriverName(const wstr& description) {
  for (const char16_t* name : kGpuDriverNames)
    if (description.find(name) != wstr::npos) return true;
  return false;
}

// Parks every matching driver's INF file of one device; false at the first failure.
bool parkDriversOf(HDEVINFO set, SP_DEVINFO_DATA* dev, std::vector<wstr>* list) {
  if (!SetupDiBuildDriverInfoList(set, dev, SPDIT_COMPATDRIVER)) return false;
  bool ok = true;
  SP_DRVINFO_DATA_W drv{};
  // SetupAPI rejects the structure unless its size is filled in.
  drv.cbSize = sizeof(drv);
  for (DWORD k = 0; ok && SetupDiEnumDriverInfoW(set, dev, SPDIT_COMPATDRIVER, k, &drv); ++k) {
    wstr inf, description;
    if (!ik::driverDetail(set, dev, &drv, &inf, &description)) {
      ok = false;
      break;
    }
    // One INF file can appear several times among a device's drivers. After its first move it is
    // in the list, and skipping it here avoids a second move that would fail because the file is
    // gone.
    if (!IsPreInstalledGpuDriverName(description) || DisabledDriverListContains(*list, inf)) continue;
    // MoveFileW does not overwrite: a file of the same name in the parking folder makes it fail
    // and ends the run.
    ok = MoveFileW(inf.c_str(), parkedPath(inf).c_str());
    // Listed only once the move has succeeded, so each new entry stands for a file that is really
    // parked.
    if (ok) list->push_back(inf);
  }
  // Reached after a failure too, which is why the loop breaks instead of returning.
  SetupDiDestroyDriverInfoList(set, dev, SPDIT_COMPATDRIVER);
  return ok;
}
}  // namespace

extern "C" {

BOOL WINAPI DisablePreInstalledWDDMDrivers() {
  if (GetWindowsOSVersion() < WINDOWS_OS_VISTA) return TRUE;
  std::vector<wstr> list;
  if (!ReadDisabledDriverList(&list)) return FALSE;
  // With no flags set, devices that are not plugged in at the moment are included as well.
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_DISPLAY, u"PCI", nullptr, 0);
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO) return FALSE;
  // Remembers how many entries the registry already had, so that a failed run writes the list only
  // if it has parked something itself.
  size_t listed = list.size();
  bool ok = true;
  SP_DEVINFO_DATA dev{};
  dev.cbSize = sizeof(dev);
  for (DWORD d = 0; ok && SetupDiEnumDeviceInfo(set, d, &dev); ++d) ok = parkDriversOf(set, &dev, &list);
  SetupDiDestroyDeviceInfoList(set);
  // Files parked before a failure are listed too, or they could never be put back.
  if (!ok) {
    if (list.size() > listed) WriteDisabledDriverList(list);
    return FALSE;
  }
  // Written even when nothing was parked. The key then exists after every successful run on these
  // systems, and the re-enabling call has a key to delete.
  return WriteDisabledDriverList(list);
}

BOOL WINAPI ReEnablePreInstalledWDDMDrivers() {
  if (GetWindowsOSVersion() < WINDOWS_OS_VISTA) return TRUE;
  std::vector<wstr> list;
  if (!ReadDisabledDriverList(&list)) return FALSE;
  // Every path is checked before the first move, so one bad entry leaves all files where they are.
  for (const auto& path : list)
    if (!isSystemInfPath(path)) return FALSE;
  for (const auto& path : list)
    if (!MoveFileW(parkedPath(path).c_str(), path.c_str())) return FALSE;
  // The list is deleted only after each file is back; a failed move returns earlier and keeps it.
  return DeleteDisabledDriverList();
}
}
