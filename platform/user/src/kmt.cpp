// gdi32's kernel thunks over one recording adapter: each open names the display of a device context,
// each escape is recorded as sent and then handed to the test's handler.
#include <cstring>
#include <map>

#include "machine.h"

namespace {
std::map<D3DKMT_HANDLE, std::u16string>& openAdapters() {
  static std::map<D3DKMT_HANDLE, std::u16string> m;
  return m;
}
std::map<std::u16string, UINT>& sourceIds() {
  static std::map<std::u16string, UINT> m;
  return m;
}
std::vector<UserKmtEscape>& escapes() {
  static std::vector<UserKmtEscape> e;
  return e;
}
UserKmtEscapeHandler& handler() {
  static UserKmtEscapeHandler h;
  return h;
}
D3DKMT_HANDLE g_nextAdapter = 0x40000000;
bool g_failOpen = false;

// The display's position in the list, or its set id.
UINT sourceIdOf(const std::u16string& display) {
  auto it = sourceIds().find(display);
  if (it != sourceIds().end()) return it->second;
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i)
    if (usermodel::sameText(dd.DeviceName, display)) return i;
  return 0;
}

std::u16string displayAt(DWORD index) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  return EnumDisplayDevicesW(nullptr, index, &dd, 0) ? std::u16string(dd.DeviceName) : std::u16string();
}
}  // namespace

namespace usermodel {
void resetAdapter() {
  std::lock_guard<std::recursive_mutex> g(lock());
  openAdapters().clear();
  sourceIds().clear();
  escapes().clear();
  handler() = nullptr;
  g_failOpen = false;
}
}  // namespace usermodel

using usermodel::lock;

extern "C" {

NTSTATUS WINAPI D3DKMTOpenAdapterFromHdc(D3DKMT_OPENADAPTERFROMHDC* pData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!pData) return STATUS_INVALID_PARAMETER;
  std::u16string display = UserTestDcDevice(pData->hDc);
  if (display.empty() || g_failOpen) return STATUS_INVALID_PARAMETER;
  D3DKMT_HANDLE h = g_nextAdapter++;
  openAdapters()[h] = display;
  pData->hAdapter = h;
  pData->AdapterLuid = {0x7A02, 0};
  pData->VidPnSourceId = sourceIdOf(display);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI D3DKMTCloseAdapter(const D3DKMT_CLOSEADAPTER* pData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!pData || !openAdapters().erase(pData->hAdapter)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI D3DKMTEscape(const D3DKMT_ESCAPE* pData) {
  UserKmtEscapeHandler h;
  std::u16string display;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    if (!pData) return STATUS_INVALID_PARAMETER;
    auto it = openAdapters().find(pData->hAdapter);
    if (it == openAdapters().end()) return STATUS_INVALID_PARAMETER;
    if (pData->PrivateDriverDataSize && !pData->pPrivateDriverData) return STATUS_INVALID_PARAMETER;
    display = it->second;
    const BYTE* data = static_cast<const BYTE*>(pData->pPrivateDriverData);
    escapes().push_back(UserKmtEscape{pData->hAdapter, pData->hDevice, pData->Type, pData->Flags, pData->hContext,
                                      display, std::vector<BYTE>(data, data + pData->PrivateDriverDataSize)});
    h = handler();
  }
  if (!h) return STATUS_SUCCESS;
  return h(display, static_cast<BYTE*>(pData->pPrivateDriverData), pData->PrivateDriverDataSize);
}
}

void UserTestSetKmtEscapeHandler(UserKmtEscapeHandler h) {
  std::lock_guard<std::recursive_mutex> g(lock());
  handler() = std::move(h);
}

void UserTestSetVidPnSource(DWORD display, UINT sourceId) {
  std::lock_guard<std::recursive_mutex> g(lock());
  std::u16string name = displayAt(display);
  if (!name.empty()) sourceIds()[name] = sourceId;
}

void UserTestFailOpenAdapter(bool fail) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_failOpen = fail;
}

std::vector<UserKmtEscape> UserTestKmtEscapes() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return escapes();
}

size_t UserTestOpenAdapters() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return openAdapters().size();
}
