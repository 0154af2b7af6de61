// medpanel stand-in: the display's EDID sits behind the I2C addresses 0xA0, 0xA2, ... (two
// 128-byte blocks per address, wrapping past 0xFE); the driver's cache holds its first 256 bytes.
#include "sim/medpanel.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "user/user_test.h"

namespace {
// The entry points and test controls hold this lock while they touch the globals below, and
// helpers without a Guard rely on their caller holding it. Being recursive, it lets the same
// thread come back in through another entry without deadlock.
std::recursive_mutex g_mutex;
using Guard = std::lock_guard<std::recursive_mutex>;
std::vector<BYTE> g_edid;
std::map<std::u16string, std::vector<BYTE>> g_displayEdids;
DWORD g_boardType = 6;
bool g_cache = true;
// Counts down once per well-formed write: with 2, two writes answer 0 and the third succeeds. ~0u
// is never decremented, so it fails for good.
unsigned g_failWrites = 0;
bool g_failReads = false;
MedpanelTestCounts g_counts{};
std::vector<MedpanelCall> g_calls;
// A spent entry stays in the map with times 0, which answer() treats as no forced result.
struct ForcedResult {
  DWORD result;
  unsigned times;  // ~0u: always
};
// Keyed by entry name and read only through answer(). The board type, cached EDID, I2C and DDCR
// entries do not ask it, so a result set under their names has no effect.
std::map<std::string, ForcedResult> g_results;
std::set<std::u16string> g_unsupported;
MedpanelFacts g_facts;
MedpanelDriverModel g_model;
// Index into g_model.objects of the next object to hand out. It belongs to the current model, so
// whatever replaces g_model must set it back to 0.
size_t g_nextObject = 0;

std::u16string text(PCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

// The reference points into g_calls and holds only until the next record(), so callers fill in the
// extra fields at once. Entries record before they check arguments, which keeps rejected calls in
// the list too.
MedpanelCall& record(const char* entry, const std::u16string& display, std::vector<DWORD> args) {
  g_calls.push_back(MedpanelCall{entry, display, std::move(args), {}, {}, {}});
  return g_calls.back();
}

// The test's answer for an entry, or the entry's own.
DWORD answer(const char* entry, DWORD own) {
  // Entries ask after their argument checks, so a rejected call uses up none of the forced
  // answers. With result 5 and times 2, two accepted calls get 5 and the third gets the entry's
  // own answer.
  auto it = g_results.find(entry);
  if (it == g_results.end() || it->second.times == 0) return own;
  if (it->second.times != ~0u) it->second.times--;
  return it->second.result;
}

// The index is the one EnumDisplayDevicesW counts by; a name it does not list gives ~0u.
DWORD positionOf(const std::u16string& display) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i)
    if (std::u16string(dd.DeviceName) == display) return i;
  return ~0u;
}

// Copied with memcpy because the offsets lie in byte buffers that need not be aligned for a DWORD.
DWORD word(const BYTE* p, size_t offset) {
  DWORD v;
  std::memcpy(&v, p + offset, 4);
  return v;
}
void putWord(BYTE* p, size_t offset, DWORD v) { std::memcpy(p + offset, &v, 4); }

// The registry functions take an empty value name as the key's default value, so the marker is
// turned into one before the call.
std::u16string withoutDefault(PCWSTR name) {
  std::u16string n = text(name);
  return n == u"{Default}" ? std::u16string() : n;
}
}  // namespace

#define MEDPANEL_EXPORT extern "C" __attribute__((visibility("default")))

// A display with its own entry never falls back to the common EDID, even when that entry is empty;
// reading a byte or more from it then fails.
static const std::vector<BYTE>& edidOf(HDC hdc) {
  auto it = g_displayEdids.find(UserTestDcDevice(hdc));
  return it != g_displayEdids.end() ? it->second : g_edid;
}

MEDPANEL_EXPORT DWORD WINAPI TalenBoardType(HDC hdc) {
  Guard g(g_mutex);
  if (!hdc) return 0;
  auto it = g_facts.boardTypes.find(UserTestDcDevice(hdc));
  return it != g_facts.boardTypes.end() ? it->second : g_boardType;
}

MEDPANEL_EXPORT DWORD WINAPI TalenRetrieveDriverCachedDisplayEDID(HDC hdc, DWORD, BYTE* buffer, DWORD size) {
  Guard g(g_mutex);
  g_counts.cacheReads++;
  if (!hdc || !buffer || !g_cache || g_edid.empty()) return ERROR_GEN_FAILURE;
  // Zeroed first so that a short EDID leaves no stale bytes: 128 bytes copied into a 256-byte
  // buffer leave the second half zero.
  std::memset(buffer, 0, size);
  std::memcpy(buffer, g_edid.data(), g_edid.size() < size ? g_edid.size() : size);
  return 0;
}

MEDPANEL_EXPORT DWORD WINAPI TalenWriteI2CDevice(HDC hdc, DWORD bus, DWORD, DWORD, DWORD address, LONG, DWORD,
                                                 DWORD length, DWORD, BYTE* buffer) {
  Guard g(g_mutex);
  // Counters move before any check, so refused and failed writes are counted as well.
  g_counts.i2cWrites++;
  g_counts.lastBus = bus;
  // Bit 0 of an 8-bit I2C address is the read/write flag, so device addresses must be even. These
  // refusals come before the failure countdown and do not use it up.
  if (!hdc || !buffer || !length || (address & 1) || bus > 1) return 0;
  if (g_failWrites == ~0u) return 0;
  if (g_failWrites) {
    g_failWrites--;
    return 0;
  }
  return 1;
}

MEDPANEL_EXPORT DWORD WINAPI TalenReadI2CDevice(HDC hdc, DWORD bus, DWORD, DWORD, DWORD address, LONG offset,
                                                DWORD length, DWORD, BYTE* buffer) {
  Guard g(g_mutex);
  g_counts.i2cReads++;
  g_counts.lastBus = bus;
  g_counts.lastReadAddress = address;
  g_counts.lastReadOffset = offset;
  // The negative test must come before the sum, because adding a DWORD makes the offset unsigned.
  // A read may not run past the 256 bytes behind one address; the next ones need the next address.
  if (!hdc || !buffer || g_failReads || address > 0xFF || (address & 1) || offset < 0 || offset + length > 256)
    return 0;
  // Address pairs count on from 0xA0 and wrap at 0x100, as an 8-bit address does.
  size_t segment = ((address + 0x100 - 0xA0) % 0x100) / 2;
  size_t start = segment * 256 + static_cast<size_t>(offset);
  const std::vector<BYTE>& edid = edidOf(hdc);
  if (start + length > edid.size()) return 0;  // no such block on this display
  std::memcpy(buffer, edid.data() + start, length);
  return 1;
}

void MedpanelTestReset() {
  Guard g(g_mutex);
  g_calls.clear();
  g_results.clear();
  g_unsupported.clear();
  g_facts = MedpanelFacts{};
  g_model = MedpanelDriverModel{};
  g_nextObject = 0;
  g_edid.clear();
  g_displayEdids.clear();
  g_boardType = 6;
  g_cache = true;
  g_failWrites = 0;
  g_failReads = false;
  g_counts = {};
}
MEDPANEL_EXPORT DWORD WINAPI TalenSupports(HDC hdc, PCWSTR functionName) {
  Guard g(g_mutex);
  std::u16string display = UserTestDcDevice(hdc);
  record("TalenSupports", display, {}).valueName = text(functionName);
  if (display.empty() || !functionName) return 0;
  // Support is decided per display, whatever function is named; the name is only recorded. A
  // forced result wins over the unsupported list.
  return answer("TalenSupports", g_unsupported.count(display) ? 0 : 1);
}

// The key is created with the caller's access and handed back; the caller closes it.
MEDPANEL_EXPORT LONG WINAPI TalenCreateRegistryKey(HDC hdc, HKEY root, PCWSTR subPath, DWORD subPathLength,
                                                   REGSAM access, HKEY* key) {
  Guard g(g_mutex);
  auto& call = record("TalenCreateRegistryKey", UserTestDcDevice(hdc), {subPathLength, access});
  call.path = text(subPath);
  if (!hdc || !subPath || !key) return ERROR_INVALID_PARAMETER;
  // The key is made from the first subPathLength characters, while the recorded path keeps the
  // whole string. A length beyond the end takes all of it.
  std::u16string sub = call.path.substr(0, subPathLength);
  LONG own = answer("TalenCreateRegistryKey", ERROR_SUCCESS);
  // A forced error returns before the registry is touched, so no key is created and the caller's
  // handle is left as it was.
  if (own != ERROR_SUCCESS) return own;
  return RegCreateKeyExW(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key, nullptr);
}

MEDPANEL_EXPORT LONG WINAPI TalenRegSetValueEx(HDC hdc, HKEY root, PCWSTR subPath, PCWSTR valueName, DWORD kind,
                                               const BYTE* data, DWORD size) {
  Guard g(g_mutex);
  auto& call = record("TalenRegSetValueEx", UserTestDcDevice(hdc), {kind, size});
  call.path = text(subPath);
  call.valueName = text(valueName);
  // Kept before the checks and the forced result, so a test can see the data even of a write that
  // was turned down.
  if (data) call.data.assign(data, data + size);
  if (!hdc || !subPath || !valueName || (size && !data)) return ERROR_INVALID_PARAMETER;
  LONG own = answer("TalenRegSetValueEx", ERROR_SUCCESS);
  if (own != ERROR_SUCCESS) return own;
  HKEY key = nullptr;
  // Only opens: a missing key's error goes back to the caller, who has to create the key first.
  LONG rc = RegOpenKeyExW(root, subPath, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // Kind 0 is written as a DWORD and every other kind as binary. The temporary name lives until
  // the call returns, so its c_str() stays valid throughout.
  rc = RegSetValueExW(key, withoutDefault(valueName).c_str(), 0, kind == 0 ? REG_DWORD : REG_BINARY, data, size);
  RegCloseKey(key);
  return rc;
}

MEDPANEL_EXPORT LONG WINAPI TalenDeleteRegistryValue(HDC hdc, HKEY root, PCWSTR subPath, PCWSTR valueName) {
  Guard g(g_mutex);
  auto& call = record("TalenDeleteRegistryValue", UserTestDcDevice(hdc), {});
  call.path = text(subPath);
  call.valueName = text(valueName);
  if (!hdc || !subPath || !valueName) return ERROR_INVALID_PARAMETER;
  LONG own = answer("TalenDeleteRegistryValue", ERROR_SUCCESS);
  if (own != ERROR_SUCCESS) return own;
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(root, subPath, 0, KEY_SET_VALUE, &key);
  if (rc != ERROR_SUCCESS) return rc;
  // Deleting a value that is not there returns the registry's own error rather than success.
  rc = RegDeleteValueW(key, withoutDefault(valueName).c_str());
  RegCloseKey(key);
  return rc;
}

namespace {
constexpr DWORD kDdcrBadRequest = ERROR_INVALID_PARAMETER;

// Objects come out in order; a name of 256 characters or more fills its field without a NUL, and the
// data size word says what the test gave even where more than the 1024 bytes was asked for.
DWORD nextObject(BYTE* reply) {
  // The end shows in one of two ways: a nonzero objectsEnd is the call's result and leaves the
  // reply alone, while 0 succeeds with a size word of 0.
  if (g_nextObject >= g_model.objects.size()) {
    if (g_model.objectsEnd != 0) return g_model.objectsEnd;
    putWord(reply, 0, 0);
    return 0;
  }
  // Moves on with each answered request, so an object is handed out once per model.
  const auto& [name, data] = g_model.objects[g_nextObject++];
  // The reply is a size word at 0, the name at 4 to 259, the data size at 260 and the data from
  // 264 to 1287. Clearing the 1284 bytes after the size word gives short names their NUL and short
  // data a zero tail. The caller has checked that 1288 bytes fit.
  std::memset(reply + 4, 0, 1284);
  putWord(reply, 0, 1288);
  if (!name.empty()) std::memcpy(reply + 4, name.data(), name.size() < 256 ? name.size() : 256);
  putWord(reply, 260, static_cast<DWORD>(data.size()));
  if (!data.empty()) std::memcpy(reply + 264, data.data(), data.size() < 1024 ? data.size() : 1024);
  return 0;
}

void recordControllerSet(const BYTE* payload, DWORD size, bool bothDrive) {
  g_model.controllerSets++;
  // The buffer has room for the larger 228-byte payload. After a 152-byte one, bytes 152 to 227
  // are zero instead of left over from an earlier set. Callers must have checked the size.
  std::memset(g_model.lastControllerSet, 0, sizeof(g_model.lastControllerSet));
  std::memcpy(g_model.lastControllerSet, payload, size);
  g_model.adapterConfig = bothDrive ? 2 : 4;
}

// The driver's answer to one checked request.
DWORD ddcrAnswer(DWORD code, DWORD arg, const BYTE* payload, DWORD payloadSize, BYTE* reply, DWORD replySize) {
  // A null reply counts as too small, so a case that passes this check can write without testing
  // the pointer again.
  auto fits = [&](DWORD need) { return reply && replySize >= need; };
  switch (code) {
    case 0x110002:
      if (!fits(20)) return kDdcrBadRequest;
      putWord(reply, 0, 20);
      putWord(reply, 4, g_model.vectorMask);
      return 0;
    case 0x110005:
      if (!fits(1288)) return kDdcrBadRequest;
      return nextObject(reply);
    case 0x110020:
      // The probe's answer is the result of the call itself; nothing goes into the reply.
      return g_model.probeResult;
    case 0x120002:
      // The controller number is checked here because it indexes the two-element arrays below.
      if (arg > 1 || !fits(76)) return kDdcrBadRequest;
      // Each controller has its own countdown: a 2 for controller 1 fails its next two reads and
      // leaves controller 0 alone. A failed read does not touch the reply.
      if (g_model.failControllerReads[arg]) {
        g_model.failControllerReads[arg]--;
        return ERROR_GEN_FAILURE;
      }
      std::memcpy(reply, g_model.controllerConfig[arg], 76);
      return 0;
    case 0x120011:
      if (arg > 1 || !fits(112)) return kDdcrBadRequest;
      std::memcpy(reply, g_model.controllerEntry[arg], 112);
      return 0;
    case 0x120003:
      if (payloadSize != 152) return kDdcrBadRequest;
      if (g_model.failControllerSets) {
        g_model.failControllerSets--;
        return ERROR_GEN_FAILURE;
      }
      // The payload is two 76-byte records, and a controller counts as driving a display when the
      // word at 40 in its record is nonzero. The second record's word is at 116.
      recordControllerSet(payload, payloadSize, word(payload, 40) && word(payload, 76 + 40));
      return 0;
    case 0x120013:
      if (payloadSize != 228 || !fits(16)) return kDdcrBadRequest;
      // Here two 112-byte records follow a leading word, 4 + 2 * 112 = 228, so the words tested
      // are at 60 and 172. The 16-byte reply is required but left unwritten.
      recordControllerSet(payload, payloadSize, word(payload, 4 + 56) && word(payload, 4 + 112 + 56));
      return 0;
    case 0x11000B:
      if (payloadSize != 32) return kDdcrBadRequest;
      g_model.singleViewModes = word(payload, 8);
      UserTestShowSingleViewModes(g_model.singleViewModes != 0);  // the displays offer the switched list
      // The two tests need opposite flags, so one request cannot switch there and back. Dual view
      // (4) matches neither and stays as it is.
      if (g_model.singleViewModes && g_model.adapterConfig == 2) g_model.adapterConfig = 1;
      if (!g_model.singleViewModes && g_model.adapterConfig == 1) g_model.adapterConfig = 2;
      return 0;
    case 0x130014:
      if (arg > 8 || !fits(16)) return kDdcrBadRequest;
      putWord(reply, 0, 16);
      putWord(reply, 4, 3);
      // The value sits at offset 8 both here and in the payload of 0x130015, so sending this reply
      // back as the payload stores the same value. Bit numbers 0 to 8 index the nine values.
      putWord(reply, 8, g_model.displayValues[arg]);
      putWord(reply, 12, 0);
      return 0;
    case 0x130015:
      if (arg > 8 || payloadSize < 16) return kDdcrBadRequest;
      g_model.displayValues[arg] = word(payload, 8);
      return 0;
    default:
      // An unknown code succeeds without touching the reply, so a 0 result does not show that a
      // request is modelled.
      return 0;
  }
}
}  // namespace

constexpr DWORD kAdapterDriverConfiguration = 0x11002D;

MEDPANEL_EXPORT DWORD WINAPI TalenDDCR(HDC hdc, DWORD requestSize, void* request, DWORD replySize, void* reply) {
  Guard g(g_mutex);
  auto& call = record("TalenDDCR", UserTestDcDevice(hdc), {requestSize, replySize});
  const BYTE* req = static_cast<const BYTE*>(request);
  // Reads requestSize bytes before the request is checked, so the caller's buffer must really hold
  // that many.
  if (req) call.data.assign(req, req + requestSize);
  if (!hdc) return ERROR_INVALID_HANDLE;
  // The minimum size is tested before the size word is read, and it also keeps the payload size,
  // requestSize - 16, from wrapping below zero.
  if (!req || requestSize < 16 || word(req, 0) != requestSize || (replySize && !reply)) return kDdcrBadRequest;
  DWORD code = word(req, 4);
  // A forced result by code skips the model altogether: no countdown moves, no object is used up
  // and no set is recorded. The header must still be valid.
  auto forced = g_model.results.find(code);
  if (forced != g_model.results.end()) return forced->second;
  if (code == kAdapterDriverConfiguration) {
    // The WDDM adapter's record, aligned to the display of the device context.
    std::vector<BYTE> record = UserTestAdapterConfigFor(UserTestDcDevice(hdc));
    // The reply size must equal the record's size exactly; a larger buffer is refused too.
    if (replySize != record.size()) return kDdcrBadRequest;
    std::memcpy(reply, record.data(), record.size());
    return 0;
  }
  // The header's word at 8 is the argument, such as a controller or display bit number, and the
  // payload starts at 16. A 152-byte controller set therefore arrives as a 168-byte request.
  return ddcrAnswer(code, word(req, 8), req + 16, requestSize - 16, static_cast<BYTE*>(reply), replySize);
}

void MedpanelTestSetEdid(const std::vector<BYTE>& edid) {
  Guard g(g_mutex);
  g_edid = edid;
}
void MedpanelTestSetBoardType(DWORD type) {
  Guard g(g_mutex);
  // Applies to displays that have no entry of their own in the facts' boardTypes.
  g_boardType = type;
}
void MedpanelTestSetCache(bool available) {
  Guard g(g_mutex);
  g_cache = available;
}
void MedpanelTestFailWrites(unsigned count) {
  Guard g(g_mutex);
  g_failWrites = count;
}
void MedpanelTestFailReads(bool fail) {
  Guard g(g_mutex);
  g_failReads = fail;
}
MedpanelTestCounts MedpanelTestGetCounts() {
  Guard g(g_mutex);
  return g_counts;
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetDriverType(DWORD* driverType) {
  Guard g(g_mutex);
  record("TalenGetDriverType", u"", {});
  if (!driverType) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenGetDriverType", 0);
  // As in the other entries where 0 means success, the output is written only on 0; a forced error
  // leaves the caller's variable unchanged.
  if (rc == 0) *driverType = g_facts.driverType;
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenQueryDefaultModeForSpecifiedHead(HDC hdc, void* mode, DWORD head) {
  Guard g(g_mutex);
  record("TalenQueryDefaultModeForSpecifiedHead", UserTestDcDevice(hdc), {head});
  if (!hdc || !mode || head > 2) return 0;
  // Here nonzero is success. A head marked as failing answers 0 without asking for a forced
  // result, so none is used up.
  DWORD rc = g_facts.defaultModeFails[head] ? 0 : answer("TalenQueryDefaultModeForSpecifiedHead", 1);
  if (rc) std::memcpy(mode, g_facts.defaultMode[head], 12);
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenIsTalenLargeDisplay(PCWSTR deviceName, DWORD kind, DWORD constant, BOOL* isLarge) {
  Guard g(g_mutex);
  record("TalenIsTalenLargeDisplay", text(deviceName), {kind, constant});
  if (!deviceName || !isLarge) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenIsTalenLargeDisplay", 0);
  if (rc == 0) *isLarge = g_facts.largeDisplay;
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetZynASICGenerationAndChipID(PCWSTR deviceName, DWORD* value, DWORD reserved) {
  Guard g(g_mutex);
  record("TalenGetZynASICGenerationAndChipID", text(deviceName), {reserved});
  if (!deviceName || !value) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenGetZynASICGenerationAndChipID", 0);
  if (rc == 0) *value = g_facts.generation;
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenSetAllowCloneModeChange(HDC hdc, DWORD allow) {
  Guard g(g_mutex);
  record("TalenSetAllowCloneModeChange", UserTestDcDevice(hdc), {allow});
  if (!hdc) return ERROR_INVALID_HANDLE;
  return answer("TalenSetAllowCloneModeChange", 0);
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetVexaConnectorID(PCWSTR deviceName, LONG* connectorId) {
  Guard g(g_mutex);
  record("TalenGetVexaConnectorID", text(deviceName), {});
  if (!deviceName || !connectorId) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenGetVexaConnectorID", 0);
  if (rc == 0) *connectorId = g_facts.connectorId;
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetDriverID(HDC hdc, DWORD* headId) {
  Guard g(g_mutex);
  std::u16string display = UserTestDcDevice(hdc);
  record("TalenGetDriverID", display, {});
  // An empty display name means the device context belongs to no known display, which is reported
  // as a bad handle.
  if (display.empty() || !headId) return ERROR_INVALID_HANDLE;
  DWORD rc = answer("TalenGetDriverID", 0);
  if (rc) return rc;
  // A head id given in the facts wins; otherwise the display's enumeration index serves as its id.
  auto it = g_facts.headIds.find(display);
  *headId = it != g_facts.headIds.end() ? it->second : positionOf(display);
  return 0;
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetRotationForHead(PCWSTR deviceName, DWORD head, DWORD* rotation) {
  Guard g(g_mutex);
  record("TalenGetRotationForHead", text(deviceName), {head});
  if (!deviceName || !rotation || head > 1) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenGetRotationForHead", 0);
  if (rc == 0) *rotation = g_facts.rotation[head];
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetAdapterConfiguration(PCWSTR deviceName, DWORD* config, DWORD size) {
  Guard g(g_mutex);
  record("TalenGetAdapterConfiguration", text(deviceName), {size});
  if (!deviceName || !config || size != 4) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenGetAdapterConfiguration", 0);
  // Follows the DDCR requests: after a controller set in which both controllers drive a display it
  // is 2, a switch to single-view modes makes it 1, and switching back makes it 2 again.
  if (rc == 0) *config = g_model.adapterConfig;
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenGetExtendedDEVINFO(HDC hdc, PCWSTR deviceName, DWORD size, BYTE* info) {
  Guard g(g_mutex);
  record("TalenGetExtendedDEVINFO", UserTestDcDevice(hdc), {size});
  if (!hdc || !deviceName || !info || size != 592) return 0;
  DWORD rc = answer("TalenGetExtendedDEVINFO", 1);
  if (!rc) return 0;
  std::memset(info, 0, size);
  // The bus is looked up by the device name argument, while the call is recorded under the device
  // context's display.
  auto it = g_facts.i2cBus.find(text(deviceName));
  // Offset 588 is the last word of the 592-byte record; the rest stays zero.
  putWord(info, 588, it != g_facts.i2cBus.end() ? it->second : 0);
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenIs3DDevice(HDC hdc, PCWSTR deviceName) {
  Guard g(g_mutex);
  record("TalenIs3DDevice", text(deviceName), {});
  if (!hdc || !deviceName) return 0;
  auto it = g_facts.threeD.find(text(deviceName));
  return answer("TalenIs3DDevice", it != g_facts.threeD.end() && it->second ? 1 : 0);
}

MEDPANEL_EXPORT DWORD WINAPI TalenDualViewEnabled(HDC hdc, PCWSTR deviceName) {
  Guard g(g_mutex);
  // A null device name is accepted here, and the call is then recorded under the device context's
  // display.
  record("TalenDualViewEnabled", deviceName ? text(deviceName) : UserTestDcDevice(hdc), {});
  if (!hdc) return 0;
  return answer("TalenDualViewEnabled", g_facts.dualView);
}

MEDPANEL_EXPORT DWORD WINAPI TalenQueryDefaultModeForDisplay(HDC hdc, void* mode) {
  Guard g(g_mutex);
  const std::u16string display = UserTestDcDevice(hdc);
  record("TalenQueryDefaultModeForDisplay", display, {});
  if (!hdc || !mode) return 0;
  auto it = g_facts.displayDefaultModes.find(display);
  // Comes before the forced result, so forcing success cannot give a mode to a display without
  // one. Requiring exactly three words keeps the 12-byte copy inside the vector.
  if (it == g_facts.displayDefaultModes.end() || it->second.size() != 3) return 0;
  DWORD rc = answer("TalenQueryDefaultModeForDisplay", 1);
  if (rc) std::memcpy(mode, it->second.data(), 12);
  return rc;
}

MEDPANEL_EXPORT DWORD WINAPI TalenDisplaySerialNumbersMatch(HDC hdc, DWORD* match) {
  Guard g(g_mutex);
  record("TalenDisplaySerialNumbersMatch", UserTestDcDevice(hdc), {});
  if (!hdc || !match) return ERROR_INVALID_PARAMETER;
  DWORD rc = answer("TalenDisplaySerialNumbersMatch", 0);
  if (rc == 0) *match = g_facts.serialNumbersMatch;
  return rc;
}

void MedpanelTestSetDisplayEdid(const std::u16string& display, const std::vector<BYTE>& edid) {
  Guard g(g_mutex);
  g_displayEdids[display] = edid;
}

std::vector<MedpanelCall> MedpanelTestCalls() {
  Guard g(g_mutex);
  // Returns a copy, so a test can walk it while further calls are being recorded.
  return g_calls;
}
void MedpanelTestSetResult(const std::string& entry, DWORD result, unsigned times) {
  Guard g(g_mutex);
  // Replaces any earlier forced result for the entry, including what was left of its count; times
  // 0 gives the entry its own answer again.
  g_results[entry] = ForcedResult{result, times};
}
void MedpanelTestSetUnsupported(const std::u16string& display) {
  Guard g(g_mutex);
  g_unsupported.insert(display);
}
void MedpanelTestSetFacts(const MedpanelFacts& facts) {
  Guard g(g_mutex);
  // Replaces all the facts at once. To change one, take MedpanelTestFacts(), edit the copy and set
  // it back.
  g_facts = facts;
}
MedpanelFacts MedpanelTestFacts() {
  Guard g(g_mutex);
  return g_facts;
}
void MedpanelTestSetDriverModel(const MedpanelDriverModel& model) {
  Guard g(g_mutex);
  g_model = model;
  // The object list starts over, even when the model set is an edited copy of the current one.
  g_nextObject = 0;
}
MedpanelDriverModel MedpanelTestDriverModel() {
  Guard g(g_mutex);
  // The copy includes what requests have changed: the number of sets, the last set's payload,
  // stored display values and the failures still to come.
  return g_model;
}

// A program's set-up line (see user/user_program.h): "edid|hex bytes", "board-type|n", "driver-type|n",
// "default-mode|display|width|height|frequency". False for a line it does not know.
MEDPANEL_EXPORT BOOL MedpanelSetUpLine(const char* line) {
  if (!line) return FALSE;
  std::vector<std::string> f;
  std::string s = line;
  // Empty fields are kept, and the loop pushes at least one field even for an empty line, so f[0]
  // below exists.
  for (size_t start = 0;;) {
    size_t bar = s.find('|', start);
    f.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Base 0 takes the radix from the prefix: "0x10" is 16 and "010" is 8. Text that is not a number
  // gives 0.
  auto number = [](const std::string& t) { return static_cast<DWORD>(std::strtoul(t.c_str(), nullptr, 0)); };
  Guard g(g_mutex);
  // The field count must match as well as the keyword; a known keyword with too many or too few
  // fields falls through to FALSE.
  if (f[0] == "edid" && f.size() == 2) {
    g_edid.clear();
    // Takes two digits per byte and drops an odd last one: "00FFF" gives 00 and FF.
    for (size_t i = 0; i + 1 < f[1].size(); i += 2)
      g_edid.push_back(static_cast<BYTE>(std::strtoul(f[1].substr(i, 2).c_str(), nullptr, 16)));
  } else if (f[0] == "board-type" && f.size() == 2) {
    g_boardType = number(f[1]);
  } else if (f[0] == "driver-type" && f.size() == 2) {
    g_facts.driverType = number(f[1]);
  } else if (f[0] == "default-mode" && f.size() == 5) {
    // Sets the mode for TalenQueryDefaultModeForDisplay, not the per-head ones. The name is
    // widened character by character, which suits plain ASCII display names.
    g_facts.displayDefaultModes[std::u16string(f[1].begin(), f[1].end())] = {number(f[2]), number(f[3]), number(f[4])};
  } else {
    return FALSE;
  }
  return TRUE;
}
