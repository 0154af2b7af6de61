// What the components show or write: the event log, message boxes and debugger output.
#include <atomic>
#include <vector>

#include "machine.h"

// Collects events, message boxes and debugger text in lists that the UserTest functions return as
// copies, and answers FormatMessageW from a small table. An event log handle is a heap object that
// belongs to the caller from RegisterEventSourceW until DeregisterEventSource deletes it.
// ReportEventW copies the source's name into each record, so records outlive their source. The
// model's lock guards the lists, while the count of open sources is atomic and is used without it.
struct UserEventSource {
  std::u16string name;
};

namespace {
std::vector<UserEventRecord>& eventLog() {
  static std::vector<UserEventRecord> v;
  return v;
}
std::vector<UserMessageBox>& boxes() {
  static std::vector<UserMessageBox> v;
  return v;
}
std::vector<std::u16string>& debugOutput() {
  static std::vector<std::u16string> v;
  return v;
}
std::atomic<size_t> g_openSources{0};
}  // namespace

namespace usermodel {
// Open event sources belong to their callers, so their count is not reset.
void resetOutputs() {
  std::lock_guard<std::recursive_mutex> g(lock());
  eventLog().clear();
  boxes().clear();
  debugOutput().clear();
}
}  // namespace usermodel

using usermodel::lock;

extern "C" {

HANDLE WINAPI RegisterEventSourceW(LPCWSTR, LPCWSTR lpSourceName) {
  if (!lpSourceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_openSources++;
  return new UserEventSource{lpSourceName};
}

// The handle must come from RegisterEventSourceW and is dead afterwards, since its object is
// deleted here.
BOOL WINAPI DeregisterEventSource(HANDLE hEventLog) {
  if (!hEventLog) return FALSE;
  delete static_cast<UserEventSource*>(hEventLog);
  g_openSources--;
  return TRUE;
}

BOOL WINAPI ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void*, WORD wNumStrings,
                         DWORD, LPCWSTR* lpStrings, void*) {
  if (!hEventLog || (wNumStrings && !lpStrings)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  UserEventRecord r{static_cast<UserEventSource*>(hEventLog)->name, wType, wCategory, dwEventID, {}};
  // A null entry is kept as an empty string, so the positions of the strings still match the
  // caller's array.
  for (WORD i = 0; i < wNumStrings; ++i) r.strings.push_back(usermodel::text(lpStrings[i]));
  std::lock_guard<std::recursive_mutex> g(lock());
  eventLog().push_back(std::move(r));
  return TRUE;
}

// Shows nothing and does not wait; the answer is IDOK whichever buttons uType asks for.
int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType) {
  std::lock_guard<std::recursive_mutex> g(lock());
  boxes().push_back(UserMessageBox{usermodel::text(lpText), usermodel::text(lpCaption), uType});
  return IDOK;
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString) {
  std::lock_guard<std::recursive_mutex> g(lock());
  debugOutput().push_back(usermodel::text(lpOutputString));
}
}

std::vector<UserEventRecord> UserTestEventLog() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return eventLog();
}
std::vector<UserMessageBox> UserTestMessageBoxes() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return boxes();
}
std::vector<std::u16string> UserTestDebugOutput() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return debugOutput();
}
size_t UserTestOpenEventSources() { return g_openSources.load(); }
void UserTestClearOutputs() { usermodel::resetOutputs(); }

namespace {
struct MessageText {
  DWORD id;
  const char16_t* text;
};
// The few system texts the components' reports show; others get a generic line.
constexpr MessageText kMessageTexts[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
};
}  // namespace

extern "C" DWORD WINAPI FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                                       void*) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string text = u"Unknown error.";
  // An id without a row keeps the generic text set above.
  for (const auto& m : kMessageTexts)
    if (m.id == messageId) text = m.text;
  text += u"\r\n";
  usermodel::copyOut(buffer, size, text);
  // Measured in the buffer because copyOut may have cut the text: "Access is denied." with size 10
  // leaves "Access is" and returns 9.
  return static_cast<DWORD>(std::char_traits<char16_t>::length(buffer));
}
