// gdi32's kernel thunks over one recording adapter: each open names the display of a device context,
// each escape is recorded as sent and then handed to the test's handler.
#include <cstring>
#include <algorithm>
#include <map>

#include "machine.h"

namespace {
// Keeps a table from adapter handle to display name. The two opens fill it, and the escape,
// invalidate and close calls look handles up there, returning STATUS_INVALID_PARAMETER for one it
// does not hold. An accepted invalidation cuts a 208-byte record out of the caller's private data,
// stores it as the board's first display sees it and passes its two sub-records on as head modes.
// The state is guarded by the model's recursive lock; the helpers in the anonymous namespace do
// not take it, so their callers must hold it. The UserTest functions arrange that state or return
// copies of it.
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
// Counts up by one per open and is not rewound by resetAdapter, so a handle kept across a reset
// fails its lookup instead of naming a newer open.
D3DKMT_HANDLE g_nextAdapter = 0x40000000;
bool g_failOpen = false;

// The adapter driver configuration as seen through the board's first display.
constexpr size_t kRecordSize = 208, kSubOffset = 48, kSubSize = 80, kPrivateSize = 220, kPrivateRecord = 12;
// Must stay kRecordSize bytes long, because alignedTo and wordAt index it unchecked. The length is
// 48 leading bytes plus two sub-records of 80: 48 + 2 * 80 = 208.
std::vector<BYTE>& adapterRecord() {
  static std::vector<BYTE> r(kRecordSize, 0);
  return r;
}
std::vector<UserVidPnInvalidation>& invalidations() {
  static std::vector<UserVidPnInvalidation> v;
  return v;
}
NTSTATUS g_invalidateStatus = STATUS_SUCCESS;
unsigned g_invalidateFailures = 0;

// The display's position in the list, or its set id.
UINT sourceIdOf(const std::u16string& display) {
  auto it = sourceIds().find(display);
  if (it != sourceIds().end()) return it->second;
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i)
    if (usermodel::sameText(dd.DeviceName, display)) return i;
  // An unlisted display gets 0, the same answer as the first one in the list.
  return 0;
}

std::u16string displayAt(DWORD index) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  return EnumDisplayDevicesW(nullptr, index, &dd, 0) ? std::u16string(dd.DeviceName) : std::u16string();
}

// Ignores ids set by UserTestSetVidPnSource, so the odd or even test in alignedTo follows the list
// alone.
DWORD positionOf(const std::u16string& display) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i)
    if (usermodel::sameText(dd.DeviceName, display)) return i;
  return 0;
}

// Through the second display of the board the two sub-records change places.
std::vector<BYTE> alignedTo(std::vector<BYTE> record, const std::u16string& display) {
  // For list position 1, bytes 48 to 127 trade places with bytes 128 to 207; positions 0 and 2
  // leave the record alone. The swap undoes itself, so the same call turns a display's view into
  // the stored form and back.
  if (positionOf(display) % 2 == 1)
    std::swap_ranges(record.begin() + kSubOffset, record.begin() + kSubOffset + kSubSize,
                     record.begin() + kSubOffset + kSubSize);
  return record;
}

// Copying avoids any alignment demand on the offset. The caller keeps offset + 4 within the
// record; the furthest read is 128 + 76 = 204, which ends exactly at 208.
DWORD wordAt(const std::vector<BYTE>& r, size_t offset) {
  DWORD v;
  std::memcpy(&v, r.data() + offset, 4);
  return v;
}

// Places the heads side by side from x = 0. If the first is on and 1920 wide, the second starts at
// 1920; if the first is off, the second starts at 0. A head that is off is still reported, so that
// it gets detached.
void showRecord(const std::vector<BYTE>& r) {
  LONG x = 0;
  for (DWORD s = 0; s < 2; ++s) {
    size_t sub = kSubOffset + s * kSubSize;
    // Both tests matter: a zeroed sub-record passes the first and is off only because of the
    // second.
    bool on = wordAt(r, sub + 4) == 0 && wordAt(r, sub + 48) != 0;
    UserMode m{wordAt(r, sub + 64), wordAt(r, sub + 68), wordAt(r, sub + 72), wordAt(r, sub + 76), x, 0};
    usermodel::showAdapterHead(s, on, m);
    if (on) x += static_cast<LONG>(m.width);
  }
}
}  // namespace

namespace usermodel {
UINT vidPnSourceOf(const std::u16string& display) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return sourceIdOf(display);
}

// Zeroing the record does not go through showRecord, so the displays keep their current modes.
// g_invalidateStatus also stays, but has no effect while the failure count is 0.
void resetAdapter() {
  std::lock_guard<std::recursive_mutex> g(lock());
  openAdapters().clear();
  sourceIds().clear();
  escapes().clear();
  handler() = nullptr;
  g_failOpen = false;
  adapterRecord().assign(kRecordSize, 0);
  invalidations().clear();
  g_invalidateFailures = 0;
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
  // Both kinds of open report this same LUID, so handles for different displays read as one
  // adapter.
  pData->AdapterLuid = {0x7A02, 0};
  pData->VidPnSourceId = sourceIdOf(display);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI D3DKMTOpenAdapterFromGdiDisplayName(D3DKMT_OPENADAPTERFROMGDIDISPLAYNAME* pData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!pData || g_failOpen) return STATUS_INVALID_PARAMETER;
  // The name field may be filled to its end without a terminator, so the scan stops at 32.
  size_t n = 0;
  while (n < 32 && pData->DeviceName[n]) ++n;
  std::u16string name(pData->DeviceName, n);
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  bool known = false;
  for (DWORD i = 0; !known && EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i)
    known = usermodel::sameText(dd.DeviceName, name);
  if (!known) return STATUS_INVALID_PARAMETER;
  D3DKMT_HANDLE h = g_nextAdapter++;
  openAdapters()[h] = name;
  pData->hAdapter = h;
  pData->AdapterLuid = {0x7A02, 0};
  pData->VidPnSourceId = sourceIdOf(name);
  return STATUS_SUCCESS;
}

NTSTATUS WINAPI D3DKMTInvalidateActiveVidPn(const D3DKMT_INVALIDATEACTIVEVIDPN* pData) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!pData) return STATUS_INVALID_PARAMETER;
  auto it = openAdapters().find(pData->hAdapter);
  // 220 bytes are the least accepted: 12 ahead of the record plus its 208. A longer buffer is
  // logged whole, but bytes past 220 are not applied.
  if (it == openAdapters().end() || !pData->pPrivateDriverData || pData->PrivateDriverDataSize < kPrivateSize)
    return STATUS_INVALID_PARAMETER;
  const BYTE* data = static_cast<const BYTE*>(pData->pPrivateDriverData);
  UserVidPnInvalidation record{it->second, std::vector<BYTE>(data, data + pData->PrivateDriverDataSize),
                               STATUS_SUCCESS};
  // Only calls that passed the checks above use up a forced failure. With a count of 2, the next
  // two are logged with the forced status and change nothing, and the third is applied.
  if (g_invalidateFailures) {
    g_invalidateFailures--;
    record.status = g_invalidateStatus;
    invalidations().push_back(record);
    return g_invalidateStatus;
  }
  invalidations().push_back(record);
  std::vector<BYTE> applied(data + kPrivateRecord, data + kPrivateRecord + kRecordSize);
  adapterRecord() = alignedTo(applied, it->second);
  showRecord(adapterRecord());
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
    // A null pointer is accepted with size 0, which gives an empty copy below.
    if (pData->PrivateDriverDataSize && !pData->pPrivateDriverData) return STATUS_INVALID_PARAMETER;
    display = it->second;
    const BYTE* data = static_cast<const BYTE*>(pData->pPrivateDriverData);
    // The bytes are copied before the handler runs, so the log keeps what was sent even if the
    // handler writes its answer into the caller's buffer.
    escapes().push_back(UserKmtEscape{pData->hAdapter, pData->hDevice, pData->Type, pData->Flags, pData->hContext,
                                      display, std::vector<BYTE>(data, data + pData->PrivateDriverDataSize)});
    // The handler is copied out and called after the lock is released, so it can wait on other
    // threads that need the model, and replacing it meanwhile does not destroy the one running.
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

// Counts handles, not displays: two opens of one display count twice until each is closed.
size_t UserTestOpenAdapters() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return openAdapters().size();
}

// A short record is padded with zeros and a long one cut to 208 bytes. The displays are not
// updated from it.
void UserTestSetAdapterConfig(const std::vector<BYTE>& record) {
  std::lock_guard<std::recursive_mutex> g(lock());
  adapterRecord() = record;
  adapterRecord().resize(kRecordSize, 0);
}

std::vector<BYTE> UserTestAdapterConfig() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return adapterRecord();
}

std::vector<BYTE> UserTestAdapterConfigFor(const std::u16string& display) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return alignedTo(adapterRecord(), display);
}

std::vector<UserVidPnInvalidation> UserTestVidPnInvalidations() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return invalidations();
}

void UserTestFailInvalidate(NTSTATUS status, unsigned count) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_invalidateStatus = status;
  g_invalidateFailures = count;
}
