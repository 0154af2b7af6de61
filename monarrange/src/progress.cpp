// The program's string table and message boxes; the progress dialog and the reboot warning in their
// least form: no dialog window exists yet, so the progress handle is null and messages sent to it do
// nothing.
#include <string>

#include "monarrange/progress.h"

namespace {
struct TableString {
  UINT number;
  const char16_t* text;
};
constexpr TableString kStrings[] = {
    {kStringUnknownOs, u"Unknown OS version."},
    {kStringNoOsVersion, u"Unable to detect OS version."},
    {kStringError, u"ERROR:"},
    {kStringIncompatibleOs, u"This program is not compatible with your operating system."},
    {kStringPleaseNote, u"PLEASE NOTE:"},
    {kStringNeedAdministrator,
     u"You must have administrator rights to install the driver.\nPlease log in as Administrator and try again."},
    {kStringDriverInfoError, u"Error building driver info."},
    {kStringNoAccessRights, u"Unable to get user access right information."},
};
constexpr int kCaptionChars = 260;
constexpr int kTextChars = 1000;
}  // namespace

int LoadMonarrangeString(UINT number, WCHAR* out, int cch) {
  for (const auto& s : kStrings) {
    if (s.number != number) continue;
    std::u16string text = s.text;
    if (!out || cch <= 0) return 0;
    size_t n = text.size() < static_cast<size_t>(cch - 1) ? text.size() : static_cast<size_t>(cch - 1);
    text.copy(out, n);
    out[n] = 0;
    return static_cast<int>(n);
  }
  return 0;
}

HWND CreateProgressWindow(HINSTANCE) { return nullptr; }

void CloseProgressWindow() {}

void ShowResourceMessage(HWND owner, UINT textNumber, UINT captionNumber, PCWSTR extra, UINT type) {
  WCHAR caption[kCaptionChars] = {};
  if (!LoadMonarrangeString(captionNumber, caption, kCaptionChars))
    std::u16string(u"**String Resource Not Available").copy(caption, kCaptionChars - 1);
  WCHAR buffer[kTextChars] = {};
  std::u16string text;
  if (LoadMonarrangeString(textNumber, buffer, kTextChars)) {
    text = buffer;
  } else {
    std::string n = std::to_string(textNumber);
    text = u"**Message #" + std::u16string(n.begin(), n.end()) + u"\n";
  }
  if (extra) text += extra;
  if (text.size() > kTextChars - 1) text.resize(kTextChars - 1);
  MessageBoxW(owner, text.c_str(), caption, type);
}

// The warning's text in a plain box; the answer is "No".
LONG_PTR ShowRebootWarning(HINSTANCE, HWND owner) {
  MessageBoxW(owner,
              u"At least one of the talen displays that is currently active on the desktop may not be in the same "
              u"orientaton.  Please reboot the system to allow the monarrange application to automatically change "
              u"the display mode to match the current display orientation.  Before doing so, please check to make "
              u"sure that both displays attached to the same graphics board are positioned in the same orientaton.",
              u"monarrange Warning", MB_OK);
  return 0;
}
