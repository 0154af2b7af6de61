// SetupAPI over the model's PCI devices: device lists, properties, compatible-driver lists, the INF
// store, device removal, and newdev's two install entries.
#include <cstring>
#include <functional>

#include "machine.h"

// Plays SetupAPI and newdev over a list of model devices. A device set holds positions in that
// list, and the records given to callers hold positions plus one: DevInst for a member, Reserved
// for a driver, which memberOf and driverOf turn back. The usual path is to open a set, enumerate
// its devices, set parameters, build and enumerate a driver list, and install either a given
// driver or the selected one. Installs, updates and INF copies change only the model's records,
// which tests read back, and tests can make them fail.
struct UserDevInfoSet {
  struct Member {
    size_t device;  // position in the model's device list
    SP_DEVINSTALL_PARAMS_W params;
    std::vector<UserDriverOffer> drivers;
    bool built = false;
  };
  std::vector<Member> members;
  SP_DEVINSTALL_PARAMS_W params;
  size_t selectedDevice = 0;  // member + 1
  size_t selectedDriver = 0;  // driver + 1
};

namespace {
// A removed device stays in g_devices with its flag set, since open sets and install records name
// devices by position and erasing one would shift the rest.
struct Device {
  UserPciDevice model;
  bool removed = false;
  bool monitor = false;
};
std::vector<UserDriverUpdate> g_updates;
// Zero lets updates succeed; another value is the error they end with.
DWORD g_updateError = 0;
std::vector<Device> g_devices;
std::vector<UserDriverInstall> g_installs;
std::vector<UserStoredInf> g_store;
DWORD g_installError = 0, g_copyError = 0;
std::function<void()> g_onInstall;
std::u16string g_wizardTitle;
// Raised when a set is made and lowered when it is destroyed. resetSetup does not touch it.
size_t g_openSets = 0;
unsigned g_nextOem = 0;

bool validSet(HDEVINFO set) { return set && set != INVALID_HANDLE_VALUE_DEVINFO; }

// Valid numbers run from 1 to the member count, so 0, as in a zeroed record, is refused. The
// pointer holds until the set's member list changes.
UserDevInfoSet::Member* memberOf(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  if (!validSet(set) || !dev || dev->DevInst == 0 || dev->DevInst > set->members.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &set->members[dev->DevInst - 1];
}

SP_DEVINSTALL_PARAMS_W emptyParams() {
  SP_DEVINSTALL_PARAMS_W p{};
  p.cbSize = sizeof(p);
  return p;
}

// The driver a record names through its reserved word (its position in the member's list + 1).
const UserDriverOffer* driverOf(UserDevInfoSet::Member* m, const SP_DRVINFO_DATA_W* driver) {
  // A null member is accepted and refused here, so callers can pass memberOf's result straight on
  // and check once.
  if (!m || !driver || driver->Reserved == 0 || driver->Reserved > m->drivers.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &m->drivers[driver->Reserved - 1];
}

// Notes the attempt before looking at the error, so failed installs are listed too. The driver
// path and flags come from the member's own parameters.
BOOL recordInstall(UserDevInfoSet::Member* m, const UserDriverOffer& d, const char16_t* entry, DWORD entryFlags) {
  std::function<void()> hook;
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    g_installs.push_back({m->device, d.description, d.infPath, usermodel::text(m->params.DriverPath),
                          std::u16string(entry), m->params.Flags, entryFlags});
    if (g_installError) {
      SetLastError(g_installError);
      return FALSE;
    }
    // Copied under the lock but run after it is released, so the hook does not hold up other
    // threads that need the model.
    hook = g_onInstall;
  }
  if (hook) hook();
  return TRUE;
}
}  // namespace

namespace usermodel {
void resetSetup() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_devices.clear();
  g_updates.clear();
  g_updateError = 0;
  g_installs.clear();
  g_store.clear();
  g_installError = g_copyError = 0;
  g_onInstall = nullptr;
  g_wizardTitle.clear();
  // Numbering starts again, so the first INF copied after a reset is oem0.inf.
  g_nextOem = 0;
}
}  // namespace usermodel

extern "C" {
// The display class unless DIGCF_ALLCLASSES; present devices only with DIGCF_PRESENT. Every device of
// the model is on the PCI bus.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID*, LPCWSTR, HWND, DWORD flags) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  auto* set = new UserDevInfoSet;
  set->params = emptyParams();
  for (size_t i = 0; i < g_devices.size(); ++i) {
    const auto& d = g_devices[i];
    if (d.removed || ((flags & DIGCF_PRESENT) && !d.model.present) ||
        (!(flags & DIGCF_ALLCLASSES) && !d.model.display))
      continue;
    // The member keeps the device's position in the whole list: if devices 0 and 2 pass the
    // filter, members 0 and 1 hold 0 and 2.
    set->members.push_back({i, emptyParams(), {}, false});
  }
  ++g_openSets;
  return set;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
  // The caller must fill in cbSize before the call, as SetupAPI requires; a record without it is
  // refused.
  if (!validSet(set) || !data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= set->members.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->ClassGuid = GUID_DEVCLASS_DISPLAY;
  // Counted from 1, so that 0 can stand for no device in memberOf.
  data->DevInst = index + 1;
  return TRUE;
}

// Hardware ids come back as a multi-string, the rest as strings; a property the device lacks answers
// ERROR_INVALID_DATA, a short buffer ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* regType,
                                              BYTE* buffer, DWORD size, DWORD* required) {
  auto* m = memberOf(set, data);
  if (!m) return FALSE;
  std::u16string value;
  DWORD type = REG_SZ;
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    const auto& dev = g_devices[m->device].model;
    switch (property) {
      case SPDRP_HARDWAREID:
        // Each id is followed by its own null, and the terminator added below closes the list. "A"
        // and "BC" make 5 characters, so 12 bytes are needed.
        value = dev.hardwareId;
        value.push_back(0);
        for (const auto& id : dev.moreHardwareIds) {
          value += id;
          value.push_back(0);
        }
        type = REG_MULTI_SZ;
        break;
      case SPDRP_LOCATION_INFORMATION: value = dev.location; break;
      case SPDRP_DEVICEDESC: value = dev.description; break;
      case SPDRP_SERVICE: value = dev.service; break;
      case SPDRP_DRIVER: value = dev.driverKey; break;
      default: value.clear();
    }
  }
  if (value.empty()) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>((value.size() + 1) * 2);
  // Size and type are given before the buffer is checked, so a first call with a null buffer
  // learns how much to allocate.
  if (required) *required = need;
  if (regType) *regType = type;
  if (!buffer || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The cleared buffer supplies the closing null; the copy below takes only the value's own
  // characters.
  std::memset(buffer, 0, need);
  std::memcpy(buffer, value.data(), value.size() * 2);
  return TRUE;
}

BOOL WINAPI SetupDiDeleteDeviceInfo(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  if (!memberOf(set, dev)) return FALSE;
  set->members.erase(set->members.begin() + (dev->DevInst - 1));
  return TRUE;
}

BOOL WINAPI UpdateDriverForPlugAndPlayDevicesW(HWND owner, LPCWSTR hardwareId, LPCWSTR infPath, DWORD flags,
                                               BOOL* rebootRequired) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!hardwareId || !infPath) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Noted before the forced error is looked at, so UserTestDriverUpdates also lists updates that
  // failed.
  g_updates.push_back({owner, hardwareId, infPath, flags});
  if (rebootRequired) *rebootRequired = FALSE;
  if (g_updateError) {
    SetLastError(g_updateError);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  if (!validSet(set)) return FALSE;
  delete set;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  --g_openSets;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DEVINSTALL_PARAMS_W* params) {
  if (!validSet(set) || !params || params->cbSize != sizeof(*params)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without a device the call is about the set's own parameters, which are kept apart from those
  // of its members.
  if (!dev) {
    *params = set->params;
    return TRUE;
  }
  auto* m = memberOf(set, dev);
  if (!m) return FALSE;
  *params = m->params;
  return TRUE;
}

BOOL WINAPI SetupDiSetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* dev, const SP_DEVINSTALL_PARAMS_W* params) {
  if (!validSet(set) || !params || params->cbSize != sizeof(*params)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!dev) {
    set->params = *params;
    return TRUE;
  }
  auto* m = memberOf(set, dev);
  if (!m) return FALSE;
  // Flags and DriverPath take effect when SetupDiBuildDriverInfoList runs, so set them before
  // building the list. recordInstall reads them again at install time.
  m->params = *params;
  return TRUE;
}

BOOL WINAPI SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD driverType) {
  auto* m = memberOf(set, dev);
  if (!m) return FALSE;
  if (driverType != SPDIT_COMPATDRIVER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Starts afresh, so building twice does not double the entries. With DI_ENUMSINGLEINF only
  // offers whose INF path matches DriverPath are taken; otherwise all of the device's offers are.
  // The entries are copies.
  m->drivers.clear();
  for (const auto& d : g_devices[m->device].model.drivers)
    if (!(m->params.Flags & DI_ENUMSINGLEINF) || usermodel::sameText(d.infPath, usermodel::text(m->params.DriverPath)))
      m->drivers.push_back(d);
  m->built = true;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD, DWORD index, SP_DRVINFO_DATA_W* driver) {
  auto* m = memberOf(set, dev);
  if (!m) return FALSE;
  if (!driver || driver->cbSize != sizeof(*driver)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // A list that has not been built answers like one that has come to its end.
  if (!m->built || index >= m->drivers.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  const auto& d = m->drivers[index];
  // Skips the first 4 bytes, which hold the caller's cbSize, and clears the rest so nothing of an
  // earlier record remains.
  std::memset(reinterpret_cast<BYTE*>(driver) + 4, 0, sizeof(*driver) - 4);
  driver->DriverType = SPDIT_COMPATDRIVER;
  // driverOf finds the driver again by this number, so a record belongs to the list it was read
  // from.
  driver->Reserved = index + 1;
  usermodel::copyOut(driver->Description, 256, d.description);
  driver->DriverVersion = d.version;
  return TRUE;
}

// The record holds the hardware ids after its fixed part; a short buffer answers the size needed.
BOOL WINAPI SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver,
                                        SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required) {
  auto* m = memberOf(set, dev);
  const UserDriverOffer* d = driverOf(m, driver);
  if (!d) return FALSE;
  std::u16string ids;
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    ids = g_devices[m->device].model.hardwareId;
  }
  // Room for the fixed part, the id, its null and the null that closes the list: an id of 10
  // characters adds (10 + 2) * 2 = 24 bytes to the offset of HardwareID.
  DWORD need = static_cast<DWORD>(offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + (ids.size() + 2) * 2);
  if (required) *required = need;
  if (!detail || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // cbSize is the size of the declared structure, not of the whole buffer. It is checked after the
  // length, so a call that only asks for the size need not supply a record.
  if (detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  usermodel::copyOut(detail->InfFileName, 260, d->infPath);
  usermodel::copyOut(detail->DrvDescription, 256, d->description);
  std::memcpy(detail->HardwareID, ids.data(), ids.size() * 2);
  detail->HardwareID[ids.size()] = 0;
  detail->HardwareID[ids.size() + 1] = 0;
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD) {
  auto* m = memberOf(set, dev);
  if (!m) return FALSE;
  // Driver records read earlier are refused from here on, because driverOf finds no entry for
  // their number.
  m->drivers.clear();
  m->built = false;
  return TRUE;
}

BOOL WINAPI SetupDiSetSelectedDevice(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  if (!memberOf(set, dev)) return FALSE;
  set->selectedDevice = dev->DevInst;
  // A driver number counts within one member's list, so a choice made for the former device would
  // mean nothing for the new one.
  set->selectedDriver = 0;
  return TRUE;
}

BOOL WINAPI SetupDiSetSelectedDriverW(HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver) {
  if (!driverOf(memberOf(set, dev), driver)) return FALSE;
  // Select the device first: SetupDiSetSelectedDevice clears this choice. InstallSelectedDriver
  // applies the number to the selected device's list.
  set->selectedDriver = driver->Reserved;
  return TRUE;
}

BOOL WINAPI SetupDiDeleteDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* dev, DWORD, DWORD, DWORD) {
  return memberOf(set, dev) != nullptr;
}

BOOL WINAPI SetupDiRemoveDevice(HDEVINFO set, SP_DEVINFO_DATA* dev) {
  auto* m = memberOf(set, dev);
  if (!m) return FALSE;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Sets already open keep the member; sets made later leave the device out.
  g_devices[m->device].removed = true;
  return TRUE;
}

// Copies land in the store as "oemN.inf"; the same source copied again is answered with its name and,
// under SP_COPY_NOOVERWRITE, ERROR_FILE_EXISTS.
BOOL WINAPI SetupCopyOEMInfW(LPCWSTR source, LPCWSTR, DWORD, DWORD style, LPWSTR destName, DWORD destSize,
                             DWORD* required, LPWSTR*) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  std::u16string src = usermodel::text(source);
  // A forced error wins over the file check, so it is reported even when the source exists.
  if (g_copyError || !UserTestFileExists(src)) {
    SetLastError(g_copyError ? g_copyError : ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const UserStoredInf* stored = nullptr;
  for (const auto& s : g_store)
    if (usermodel::sameText(s.source, src)) stored = &s;
  bool existed = stored != nullptr;
  if (!stored) {
    std::u16string name = u"oem";
    // The number goes up only for a source not yet stored and does not go back on uninstall, so a
    // name is not given twice between resets: oem0.inf, then oem1.inf.
    for (char c : std::to_string(g_nextOem++)) name.push_back(static_cast<char16_t>(c));
    g_store.push_back({name + u".inf", src});
    // Taken after the push_back, which may move the entries of g_store.
    stored = &g_store.back();
  }
  std::u16string full = u"C:\\Windows\\inf\\" + stored->name;
  // Name and size are handed out before the check below, so a caller refused with
  // ERROR_FILE_EXISTS still learns the stored name. The length includes the terminator:
  // C:\Windows\inf\oem0.inf gives 24.
  if (required) *required = static_cast<DWORD>(full.size() + 1);
  if (destName && destSize) usermodel::copyOut(destName, destSize, full);
  if (existed && (style & SP_COPY_NOOVERWRITE)) {
    SetLastError(ERROR_FILE_EXISTS);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI SetupUninstallOEMInfW(LPCWSTR infName, DWORD, void*) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Compares with the bare stored name, such as oem0.inf, and not with the full path
  // SetupCopyOEMInfW hands out.
  for (size_t i = 0; i < g_store.size(); ++i)
    if (usermodel::sameText(g_store[i].name, usermodel::text(infName))) {
      g_store.erase(g_store.begin() + static_cast<long>(i));
      return TRUE;
    }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return FALSE;
}

// Installs the driver passed in and pays no regard to the set's selection. The caller's flags go
// into the record, and no restart is asked for.
BOOL WINAPI DiInstallDevice(HWND, HDEVINFO set, SP_DEVINFO_DATA* dev, SP_DRVINFO_DATA_W* driver, DWORD flags,
                            BOOL* needReboot) {
  auto* m = memberOf(set, dev);
  const UserDriverOffer* d = driverOf(m, driver);
  if (!d) return FALSE;
  if (needReboot) *needReboot = FALSE;
  return recordInstall(m, *d, u"DiInstallDevice", flags);
}

// Installs the set's selected driver on its selected device; with a wizard set, the wizard opens on the
// calling thread and the call only ends when that thread is ended.
BOOL WINAPI InstallSelectedDriver(HWND, HDEVINFO set, LPCWSTR, BOOL, DWORD* reboot) {
  // Both choices must have been made; 0 in either means none.
  if (!validSet(set) || !set->selectedDevice || !set->selectedDriver) {
    SetLastError(ERROR_NO_SUCH_DEVINST);
    return FALSE;
  }
  auto* m = &set->members[set->selectedDevice - 1];
  std::u16string wizard;
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    // Copied so that the lock is free before the wizard opens. Waiting with it held would block
    // every other thread that needs the model.
    wizard = g_wizardTitle;
  }
  if (!wizard.empty()) {
    usermodel::openWindow(u"#32770", wizard, true);
    usermodel::waitUntilTerminated();
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  if (reboot) *reboot = 0;
  return recordInstall(m, m->drivers[set->selectedDriver - 1], u"InstallSelectedDriver", 0);
}
}

// Devices are numbered in the order they are added, from 0; UserTestPciDeviceRemoved takes that
// position.
void UserTestAddPciDevice(const UserPciDevice& device) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_devices.push_back({device, false});
}
void UserTestAddPciDevice(const std::u16string& hardwareId, const std::u16string& location) {
  UserPciDevice d;
  d.hardwareId = hardwareId;
  d.location = location;
  UserTestAddPciDevice(d);
}
bool UserTestPciDeviceRemoved(size_t position) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // A position beyond the list answers false, the same as a device that is still there.
  return position < g_devices.size() && g_devices[position].removed;
}
size_t UserTestOpenDeviceSets() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_openSets;
}
// Returns a copy, so a test can go through it without the lock while the program goes on
// installing.
std::vector<UserDriverInstall> UserTestDriverInstalls() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_installs;
}
// The error stays in force for later installs until it is set to 0 or the model is reset.
void UserTestFailDriverInstall(DWORD error) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_installError = error;
}
// The hook runs on the installing thread, after an install that was not made to fail. An empty
// function turns it off.
void UserTestOnDriverInstall(std::function<void()> onInstall) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_onInstall = std::move(onInstall);
}
// An empty title means no wizard, and InstallSelectedDriver then installs directly.
void UserTestSetInstallWizard(const std::u16string& title) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_wizardTitle = title;
}
std::vector<UserStoredInf> UserTestInfStore() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_store;
}
// As long as the error is not 0, SetupCopyOEMInfW stores nothing and fails with it.
void UserTestFailInfCopy(DWORD error) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_copyError = error;
}

// The first id becomes the main one and the rest follow it in the multi-string. Without the
// display flag the device is listed only under DIGCF_ALLCLASSES. With no ids the main one stays as
// the model's default.
void UserTestAddMonitorDevice(const std::vector<std::u16string>& hardwareIds, const std::vector<UserDriverOffer>& drivers) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  Device d;
  d.monitor = true;
  d.model.display = false;
  if (!hardwareIds.empty()) d.model.hardwareId = hardwareIds[0];
  for (size_t i = 1; i < hardwareIds.size(); ++i) d.model.moreHardwareIds.push_back(hardwareIds[i]);
  d.model.drivers = drivers;
  g_devices.push_back(d);
}

std::vector<UserDriverUpdate> UserTestDriverUpdates() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_updates;
}

// Applies to later updates until it is set to 0 or the model is reset; those updates are still
// recorded.
void UserTestFailDriverUpdates(DWORD error) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_updateError = error;
}
