// One error output for the user-mode components; the build record says whose it is. The library
// build's record and class are in talen_error_library.cpp, since its level read is modehelper's own
// registry helper, which installkit and monarrange do not contain.
#include "talen/talen_error.h"

#include <string>

namespace {
// A missing or unreadable value counts as 0, the setting at which TalenLevelPasses lets errors
// alone through, so an unconfigured machine still shows errors.
DWORD readProgramLevel(const TalenErrorBuild& build) {
  DWORD level = 0;
  if (!ReadHklmValue(build.levelKey, build.levelValue, &level)) return 0;
  return level;
}
}  // namespace

// The fields are filled by position, so their order must follow TalenErrorBuild.
// TalenRecordToEventLog picks the identifiers by index: 0 for information, 1 for warning, 2 for
// the rest. The key has no root because ReadHklmValue opens it below HKEY_LOCAL_MACHINE.
const TalenErrorBuild kTalenProgramBuild = {
    u"Talen",
    {0x6000002Du, 0xA000002Du, 0xE000002Du},
    u"SOFTWARE\\Talen",
    u"TALENERROR_ERROR_OUTPUT_LEVEL_STR",
    u"Talen: ERROR",
    u"TalenErrorOutput.txt",
    readProgramLevel,
};

namespace {
constexpr WCHAR kApplicationLogKey[] = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr size_t kPathChars = 260;

size_t wideLength(PCWSTR s) { return std::char_traits<char16_t>::length(s); }

}  // namespace

void TalenRecordToMessageBox(TalenErrorRecord& r) { MessageBoxW(nullptr, r.message, r.sinkText, MB_OK); }
void TalenRecordToDebugger(TalenErrorRecord& r) { OutputDebugStringW(r.message); }

PCWSTR TalenSinkText(const TalenErrorBuild& build, DWORD destination) {
  return destination == TALEN_ERROR_OUTPUT_MESSAGE_BOX ? build.messageBoxCaption : build.otherSinkText;
}

// Error is the starting choice, so levels outside the known ones, such as 4, are logged as errors.
// The record is writable because the handle used is stored in it.
void TalenRecordToEventLog(const TalenErrorBuild& build, TalenErrorRecord& r) {
  WORD type = EVENTLOG_ERROR_TYPE;
  DWORD id = build.eventIds[2];
  if (r.level == TALEN_LEVEL_INFORMATION) {
    type = EVENTLOG_INFORMATION_TYPE;
    id = build.eventIds[0];
  } else if (r.level == TALEN_LEVEL_WARNING) {
    type = EVENTLOG_WARNING_TYPE;
    id = build.eventIds[1];
  }
  r.eventSource = RegisterEventSourceW(nullptr, build.eventSource);
  if (!r.eventSource) return;
  PCWSTR strings[1] = {r.message};
  ReportEventW(r.eventSource, type, 0, id, nullptr, 1, 0, strings, nullptr);
  // The handle stays in the record as the one used; the source itself is not kept open.
  DeregisterEventSource(r.eventSource);
}

// The settings are sets, not rising thresholds: 2 lets information and warnings through but holds
// back errors, and 0 is errors alone. With setting 3, levels 1 to 3 pass and 4 does not; from 4
// up, as with 0xFFFFFFFF, every level passes.
bool TalenLevelPasses(DWORD setting, DWORD level) {
  switch (setting) {
    case 0:
      return level == TALEN_LEVEL_ERROR;
    case 1:
      return level == TALEN_LEVEL_INFORMATION;
    case 2:
      return level == TALEN_LEVEL_INFORMATION || level == TALEN_LEVEL_WARNING;
    case 3:
      return level >= TALEN_LEVEL_INFORMATION && level <= TALEN_LEVEL_ERROR;
    default:
      return true;
  }
}

DWORD TalenRecordOutput(const TalenErrorBuild& build, const TalenErrorRecord& r) {
  // Checked before the level is read, so such a record touches no registry. The library build
  // depends on this order, since its level read passes the same destination.
  if (r.destination == TALEN_ERROR_OUTPUT_NONE) return TALEN_ERROR_OUTPUT_NONE;
  if (!TalenLevelPasses(build.readLevel(build), r.level)) return TALEN_ERROR_OUTPUT_NONE;
  switch (r.destination) {
    case TALEN_ERROR_OUTPUT_EVENT_LOG:
    case TALEN_ERROR_OUTPUT_MESSAGE_BOX:
      return r.destination;
    case TALEN_ERROR_OUTPUT_NOWHERE:
      return TALEN_ERROR_OUTPUT_NONE;
    default:
      return TALEN_ERROR_OUTPUT_DEBUGGER;
  }
}

// ---- program build ----

TalenErrorOutput::TalenErrorOutput(PCWSTR message, DWORD destination, DWORD errorNumber, DWORD level, DWORD extra)
    : TalenErrorRecord{message, TalenSinkText(kTalenProgramBuild, destination), destination, errorNumber, extra, level,
                       nullptr} {}

void TalenErrorOutput::Report() {
  switch (TalenRecordOutput(kTalenProgramBuild, *this)) {
    case TALEN_ERROR_OUTPUT_EVENT_LOG:
      ToEventLog();
      break;
    case TALEN_ERROR_OUTPUT_MESSAGE_BOX:
      ToMessageBox();
      break;
    case TALEN_ERROR_OUTPUT_DEBUGGER:
      ToDebugger();
      break;
  }
}
void TalenErrorOutput::ToEventLog() { TalenRecordToEventLog(kTalenProgramBuild, *this); }
void TalenErrorOutput::ToMessageBox() { TalenRecordToMessageBox(*this); }
void TalenErrorOutput::ToDebugger() { TalenRecordToDebugger(*this); }

DWORD LastErrorOrGenFailure() {
  // Must run straight after the failed call, since a later API call can overwrite the thread's
  // last error. A zero would read as success to callers, so it becomes ERROR_GEN_FAILURE, 31.
  DWORD e = GetLastError();
  return e ? e : ERROR_GEN_FAILURE;
}

// ---- registry helpers ----

BOOL ReadHklmValue(PCWSTR subKey, PCWSTR valueName, DWORD* out) {
  if (!subKey || !valueName || !out) return 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD value = 0, size = sizeof(value), type = 0;
  LONG rc = RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A shorter value can be read without error, so the size is checked too. *out is written after
  // this point alone, which leaves the caller's default in place on failure.
  if (rc != ERROR_SUCCESS || size != sizeof(value)) return 0;
  *out = value;
  return 1;
}

// Succeeds as well if the key is there already. The write helpers open a key without creating it,
// so a new key needs this call first.
BOOL CreateHklmKey(PCWSTR subKey) {
  if (!subKey) return 0;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_CREATE_SUB_KEY, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return 0;
  RegCloseKey(key);
  return 1;
}

namespace {
BOOL writeHklm(PCWSTR subKey, PCWSTR valueName, DWORD type, const BYTE* data, DWORD size) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_WRITE, &key) != ERROR_SUCCESS) return 0;
  LONG rc = RegSetValueExW(key, valueName, 0, type, data, size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS ? 1 : 0;
}
}  // namespace

BOOL WriteHklmDword(PCWSTR subKey, PCWSTR valueName, DWORD value) {
  if (!subKey || !valueName) return 0;
  return writeHklm(subKey, valueName, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

BOOL WriteHklmString(PCWSTR subKey, PCWSTR valueName, PCWSTR text) {
  if (!subKey || !valueName || !text) return 0;
  // REG_SZ data is counted in bytes and includes the terminator: "ab" gives (2 + 1) * 2 = 6.
  DWORD size = static_cast<DWORD>((wideLength(text) + 1) * sizeof(WCHAR));
  return writeHklm(subKey, valueName, REG_SZ, reinterpret_cast<const BYTE*>(text), size);
}

// ---- program reports and event source ----

void ReportMessage(DWORD kind, BOOL alsoMessageBox, PCWSTR text) {
  // Kinds 2, 3 and 4 are used as levels unchanged; 0, 1, 7 and the rest become information, which
  // the default setting 0 holds back.
  DWORD level = (kind == 2 || kind == 3 || kind == 4) ? kind : TALEN_LEVEL_INFORMATION;
  TalenErrorOutput(text, TALEN_ERROR_OUTPUT_EVENT_LOG, 0, level, 0).Report();
  // A record has a single destination, so the box needs a second one. It is filtered by level on
  // its own and shows nothing if the setting blocks it.
  if (alsoMessageBox) TalenErrorOutput(text, TALEN_ERROR_OUTPUT_MESSAGE_BOX, 0, level, 0).Report();
}

namespace {
// Appends the source to a "Sources" list unless it is there already (case-sensitive, as listed).
BOOL addToSources(HKEY app, PCWSTR sourceName) {
  DWORD size = 0;
  // Without a buffer the call only yields the byte size. A missing value is first created as an
  // empty list, one terminator of 2 bytes, and measured again, so the rest can treat it like other
  // lists.
  if (RegQueryValueExW(app, u"Sources", nullptr, nullptr, nullptr, &size) == ERROR_FILE_NOT_FOUND) {
    const WCHAR empty[1] = {0};
    RegSetValueExW(app, u"Sources", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(empty), sizeof(empty));
    if (RegQueryValueExW(app, u"Sources", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return 0;
  }
  size_t nameChars = wideLength(sourceName);
  size_t have = size / sizeof(WCHAR);
  // Room for a list that lacks its terminators, the name, its terminator and the list's.
  size_t blockChars = have + nameChars + 4;
  auto* block = static_cast<WCHAR*>(LocalAlloc(LMEM_ZEROINIT, blockChars * sizeof(WCHAR)));
  if (!block) return 0;
  DWORD type = 0, readSize = size;
  BOOL result = 0;
  if (RegQueryValueExW(app, u"Sources", nullptr, &type, reinterpret_cast<BYTE*>(block), &readSize) == ERROR_SUCCESS &&
      type == REG_MULTI_SZ) {
    have = readSize / sizeof(WCHAR);
    size_t pos = 0;
    bool found = false;
    // Walks the strings until the empty one that closes the list, or until the data ends. pos then
    // stands where a new string belongs, over the list terminator: for "Application", "monarrange"
    // that is 12 + 11 = 23.
    while (pos < have && block[pos] != 0) {
      size_t start = pos;
      while (pos < have && block[pos] != 0) ++pos;
      std::u16string item(block + start, pos - start);
      if (item == sourceName) found = true;
      ++pos;  // past the terminator (or where a missing one belongs)
    }
    if (!found) {
      for (size_t i = 0; i < nameChars; ++i) block[pos + i] = sourceName[i];
      block[pos + nameChars] = 0;
      block[pos + nameChars + 1] = 0;
      // Counts the name, its terminator and the list's. Adding the 10 letters of "Monarrange" at
      // 23 gives 23 + 10 + 2 = 35 characters, or 70 bytes.
      DWORD newSize = static_cast<DWORD>((pos + nameChars + 2) * sizeof(WCHAR));
      RegSetValueExW(app, u"Sources", 0, REG_MULTI_SZ, reinterpret_cast<BYTE*>(block), newSize);
    }
    result = 1;
  }
  LocalFree(block);
  return result;
}
}  // namespace

BOOL RegisterEventLogSource(PCWSTR messageFile, PCWSTR sourceName) {
  if (!messageFile || !sourceName) return 0;
  std::u16string path = std::u16string(kApplicationLogKey) + sourceName;
  // The prefix has 55 characters, so with the terminator counted a name may have up to 204.
  if (path.size() + 1 > kPathChars) return 0;  // a cut path would name another key
  CreateHklmKey(path.c_str());
  WriteHklmString(path.c_str(), u"EventMessageFile", messageFile);
  WriteHklmDword(path.c_str(), u"TypesSupported", 7);

  HKEY app = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApplicationLogKey, 0, KEY_ALL_ACCESS, &app) != ERROR_SUCCESS) return 0;
  BOOL result = addToSources(app, sourceName);
  RegCloseKey(app);
  return result;
}

BOOL RegisterMonarrangeEventSource() {
  WCHAR file[kPathChars] = {};
  if (GetModuleFileNameW(nullptr, file, kPathChars) == 0) return 0;
  return RegisterEventLogSource(file, u"monarrange");
}
