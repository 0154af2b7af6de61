// Whether the shell is up: its notification area must accept an icon for the hidden window.
#include "monarrange/monarrange.h"
#include "talen/talen_error.h"

namespace {
constexpr int kTries = 5;
constexpr DWORD kTryPauseMs = 1000;
}  // namespace

BOOL WaitForSystemToBeReady(HWND window) {
  for (int i = 0; i < kTries; ++i) {
    Sleep(kTryPauseMs);
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof(icon);
    icon.hWnd = window;
    BOOL added = Shell_NotifyIconW(NIM_ADD, &icon);
    if (!added) continue;
    if (!Shell_NotifyIconW(NIM_DELETE, &icon))
      ReportMessage(3, FALSE, u"WaitForSystemToBeReady: Failed to remove system icon in tray");
    return added;
  }
  ReportMessage(3, FALSE, u"WaitForSystemToBeReady: Failed to add icon -- desktop may not be ready.");
  return 0;
}
