// Display devices, device contexts and the present PCI devices of the model machine.
#include <atomic>
#include <cstring>
#include <vector>

#include "machine.h"

struct UserDc {
  std::u16string device;
};
struct UserDevInfoSet {
  std::vector<std::pair<std::u16string, std::u16string>> devices;  // hardware id, location
};

namespace {
std::vector<UserDisplayDevice>& displays() {
  static std::vector<UserDisplayDevice> d;
  return d;
}
std::vector<std::pair<std::u16string, std::u16string>>& pciDevices() {
  static std::vector<std::pair<std::u16string, std::u16string>> p;
  return p;
}
std::atomic<size_t> g_liveDcs{0};
}  // namespace

namespace usermodel {
void resetDisplays() {
  std::lock_guard<std::recursive_mutex> g(lock());
  displays().clear();
  pciDevices().clear();
}
}  // namespace usermodel

using usermodel::lock;

extern "C" {

// Adapter level only (no device name): the product never asks for the monitors of a display here.
BOOL WINAPI EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEW* lpDisplayDevice, DWORD) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!lpDisplayDevice || lpDisplayDevice->cb < sizeof(DISPLAY_DEVICEW)) return FALSE;
  if (lpDevice) return FALSE;
  if (iDevNum >= displays().size()) return FALSE;
  const auto& d = displays()[iDevNum];
  std::memset(reinterpret_cast<BYTE*>(lpDisplayDevice) + 4, 0, sizeof(DISPLAY_DEVICEW) - 4);
  usermodel::copyOut(lpDisplayDevice->DeviceName, 32, d.name);
  usermodel::copyOut(lpDisplayDevice->DeviceString, 128, d.string);
  lpDisplayDevice->StateFlags = d.stateFlags;
  usermodel::copyOut(lpDisplayDevice->DeviceID, 128, d.id);
  usermodel::copyOut(lpDisplayDevice->DeviceKey, 128, d.key);
  return TRUE;
}

HDC WINAPI CreateDCW(LPCWSTR, LPCWSTR pwszDevice, LPCWSTR, const void*) {
  std::lock_guard<std::recursive_mutex> g(lock());
  std::u16string name = usermodel::text(pwszDevice);
  for (const auto& d : displays()) {
    if (usermodel::sameText(d.name, name)) {
      g_liveDcs++;
      return new UserDc{d.name};
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

BOOL WINAPI DeleteDC(HDC hdc) {
  if (!hdc) return FALSE;
  delete hdc;
  g_liveDcs--;
  return TRUE;
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID*, LPCWSTR, HWND, DWORD) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return new UserDevInfoSet{pciDevices()};
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO || !data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  data->DevInst = index + 1;
  return TRUE;
}

// Hardware ids come back as a multi-string, locations as a string; a short buffer answers
// ERROR_INSUFFICIENT_BUFFER with the size needed.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* regType,
                                              BYTE* buffer, DWORD size, DWORD* required) {
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO || !data || data->DevInst == 0 ||
      data->DevInst > set->devices.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto& dev = set->devices[data->DevInst - 1];
  std::u16string value;
  DWORD type = REG_SZ;
  if (property == SPDRP_HARDWAREID) {
    value = dev.first;
    value.push_back(0);
    type = REG_MULTI_SZ;
  } else if (property == SPDRP_LOCATION_INFORMATION) {
    value = dev.second;
  } else {
    SetLastError(13);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>((value.size() + 1) * 2);
  if (required) *required = need;
  if (regType) *regType = type;
  if (!buffer || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memset(buffer, 0, need);
  std::memcpy(buffer, value.data(), value.size() * 2);
  return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  if (!set || set == INVALID_HANDLE_VALUE_DEVINFO) return FALSE;
  delete set;
  return TRUE;
}
}

void UserTestAddDisplayDevice(const UserDisplayDevice& device) {
  std::lock_guard<std::recursive_mutex> g(lock());
  displays().push_back(device);
}

size_t UserTestLiveDcs() { return g_liveDcs.load(); }

void UserTestAddPciDevice(const std::u16string& hardwareId, const std::u16string& location) {
  std::lock_guard<std::recursive_mutex> g(lock());
  pciDevices().emplace_back(hardwareId, location);
}
