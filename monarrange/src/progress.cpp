// The progress dialog on its own thread, the program's string table and message boxes, and the reboot
// warning. ELF carries no resources: the string table and the dialog templates are registered with the
// stand-in from here.
#include <string>

#include "monarrange/monarrange.h"
#include "monarrange/progress.h"
#include "user/user_program.h"

namespace {
// Shows progress and messages while the program works in another thread. CreateProgressWindow
// allocates a record, starts ProgressWindowThread and polls until that thread publishes its dialog
// handle; the caller then drives the dialog by sending messages, which ProgressDialogProc handles
// on the dialog's own thread. A null handle in the record ends the thread's loop, and
// CloseProgressWindow waits for the thread before it frees the record. The message box and the
// reboot dialog run on the caller's thread and register the strings and templates themselves.
constexpr UserStringResource kStrings[] = {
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

constexpr WORD kProgressDialog = 114;

// The two dialogs, as the program's resources carry them; bitmap 115 is the product picture.
constexpr UserDialogItem kProgressItems[] = {
    {1006, u"msctls_progress32", u"Progress1", 95, 50, 205, 10},
    {-1, u"Static", u"Please wait while we set up your Talen display system.", 95, 5, 185, 10},
    {1007, u"Static", u"Current status:", 95, 25, 65, 10},
    {1008, u"Static", u"Initializing", 165, 25, 140, 10},
    {1009, u"Static", u"#115", 5, 10, 67, 62},
};
// Ids 6 and 7 must match kButtonReboot and kButtonNo. The three static pieces form one running
// text, so an edit to one must fit the next.
constexpr UserDialogItem kRebootItems[] = {
    {6, u"Button", u"Yes (reboot)", 65, 70, 50, 14},
    {7, u"Button", u"No", 117, 70, 50, 14},
    {-1, u"Static",
     u"At least one of the talen displays that is currently active on the desktop may not be in the same "
     u"orientaton.  Please reboot the",
     12, 10, 221, 17},
    {-1, u"Static",
     u"system to allow the monarrange application to automatically change the display mode to match the current "
     u"display ",
     12, 25, 209, 20},
    {-1, u"Static",
     u"orientation.  Before doing so, please check to make sure that both displays attached to the same graphics "
     u"board are positioned in the same orientaton.",
     12, 41, 218, 26},
};
void registerDialogs() {
  UserRegisterDialogTemplate({kProgressDialog, nullptr, u"MS Sans Serif", 8, 0x800008C0u, 314, 78, kProgressItems,
                              sizeof(kProgressItems) / sizeof(kProgressItems[0])});
  UserRegisterDialogTemplate({kRebootWarningDialog, u"monarrange Warning", u"MS Shell Dlg", 8, 0x90C808C8u, 246, 107,
                              kRebootItems, sizeof(kRebootItems) / sizeof(kRebootItems[0])});
}
constexpr int kCaptionChars = 260;
constexpr int kTextChars = 1000;
}  // namespace

namespace {
// The record the two threads share; its window handle is the only word both touch.
struct ProgressRecord {
  HINSTANCE instance;
  HWND window;
};
static_assert(sizeof(ProgressRecord) == 8);

constexpr int kProgressBar = 1006;
constexpr int kStatusLabel = 1007;
constexpr int kStatusText = 1008;
constexpr int kButtonReboot = 6;
constexpr int kButtonNo = 7;
constexpr DWORD kPollMs = 5;
constexpr int kPolls = 400;  // 2000 ms

ProgressRecord* g_progress = nullptr;
HANDLE g_progressThread = nullptr;
// Set in WM_INITDIALOG so that the close branch, whose message carries no record, can clear the
// handle.
ProgressRecord* g_dialogRecord = nullptr;

// The acquire load pairs with the release store below: a thread that sees the handle also sees
// what the other thread wrote before storing it.
HWND loadWindow(const ProgressRecord* r) { return __atomic_load_n(&r->window, __ATOMIC_ACQUIRE); }
void storeWindow(ProgressRecord* r, HWND w) { __atomic_store_n(&r->window, w, __ATOMIC_RELEASE); }

void rebootFailed() {
  MessageBoxW(nullptr, u"Automatically rebooting the system failed.  Please reboot the system manually.\n", nullptr,
              MB_OK);
}
}  // namespace

void RegisterMonarrangeStrings() {
  UserRegisterStringTable(kStrings, sizeof(kStrings) / sizeof(kStrings[0]));
  registerDialogs();
}

INT_PTR WINAPI ProgressDialogProc(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      g_dialogRecord = reinterpret_cast<ProgressRecord*>(lParam);
      SendDlgItemMessageW(dialog, kProgressBar, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
      // The range is 0 to 100, so a step of 20 fills the bar in five kProgressStep messages.
      SendDlgItemMessageW(dialog, kProgressBar, PBM_SETSTEP, 20, 0);
      return TRUE;
    case WM_CLOSE:
    case kProgressClose:
      // DestroyWindow works only on the thread that made the window, which is why closing is asked
      // for by message. The handle is cleared afterwards, so whoever sees null knows the dialog is
      // gone.
      DestroyWindow(dialog);
      if (g_dialogRecord) storeWindow(g_dialogRecord, nullptr);
      return TRUE;
    case kProgressStep:
      SendDlgItemMessageW(dialog, kProgressBar, PBM_STEPIT, 0, 0);
      return FALSE;
    case kProgressStatus:
      // lParam points into the sender's memory. It stays valid as long as the sender uses
      // SendMessageW, which does not return until this has run.
      SetDlgItemTextW(dialog, kStatusText, reinterpret_cast<LPCWSTR>(lParam));
      return FALSE;
    case kProgressLabel:
      SetDlgItemTextW(dialog, kStatusLabel, reinterpret_cast<LPCWSTR>(lParam));
      return FALSE;
    default:
      return FALSE;
  }
}

DWORD WINAPI ProgressWindowThread(void* parameter) {
  auto* record = static_cast<ProgressRecord*>(parameter);
  InitCommonControls();
  HWND dialog = CreateDialogParamW(record->instance, MAKEINTRESOURCEW(kProgressDialog), nullptr,
                                   ProgressDialogProc, reinterpret_cast<LPARAM>(record));
  // Publishing the handle releases the poll in CreateProgressWindow. If creation failed it is
  // null, the loop below does not start and the thread ends.
  storeWindow(record, dialog);
  if (dialog) {
    ShowWindow(dialog, SW_SHOW);
    SetWindowPos(dialog, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  while (loadWindow(record)) {
    MSG message{};
    // PeekMessageW also delivers messages sent from other threads, even when it returns FALSE, and
    // that is how the progress messages reach ProgressDialogProc. It does not block, so the loop
    // soon sees the cleared handle.
    if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) && !IsDialogMessageW(dialog, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  storeWindow(record, nullptr);
  return 0;
}

HWND CreateProgressWindow(HINSTANCE instance) {
  RegisterMonarrangeStrings();
  auto* record = static_cast<ProgressRecord*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProgressRecord)));
  if (!record) return nullptr;
  // The instance must be in place before the thread starts, because the thread reads it without
  // waiting.
  record->instance = instance;
  storeWindow(record, nullptr);
  // Recorded before the outcome is known, so that CloseProgressWindow still has the record and the
  // thread to clean up when this function returns null.
  g_progress = record;
  g_progressThread = CreateThread(nullptr, 0, ProgressWindowThread, record, 0, nullptr);
  if (g_progressThread) {
    Sleep(10);
    for (int poll = 0; poll < kPolls; ++poll) {
      if (HWND window = loadWindow(record)) {
        Sleep(10);
        return window;
      }
      Sleep(kPollMs);
    }
  }
  MessageBoxW(nullptr, u"Couldn't create progress window thread", u"Error", MB_ICONERROR);
  return nullptr;
}

void CloseProgressWindow() {
  if (!g_progress) return;
  if (HWND window = loadWindow(g_progress)) {
    SendMessageW(window, kProgressClose, 0, 0);
    while (loadWindow(g_progress)) Sleep(kPollMs);
  }
  // The thread may still be on its way to its window: it must be gone before its record is.
  if (g_progressThread) {
    WaitForSingleObject(g_progressThread, INFINITE);
    CloseHandle(g_progressThread);
  }
  HeapFree(GetProcessHeap(), 0, g_progress);
  g_progress = nullptr;
  g_progressThread = nullptr;
  g_dialogRecord = nullptr;
}

// A string that cannot be loaded is replaced by a visible marker: text number 7 would give
// "**Message #7" and a line break, followed by extra if that is not null.
void ShowResourceMessage(HWND owner, UINT textNumber, UINT captionNumber, PCWSTR extra, UINT type) {
  WCHAR caption[kCaptionChars] = {};
  RegisterMonarrangeStrings();
  HINSTANCE instance = Monarrange().instance;
  if (!LoadStringW(instance, captionNumber, caption, kCaptionChars))
    std::u16string(u"**String Resource Not Available").copy(caption, kCaptionChars - 1);
  WCHAR buffer[kTextChars] = {};
  std::u16string text;
  if (LoadStringW(instance, textNumber, buffer, kTextChars)) {
    text = buffer;
  } else {
    std::string n = std::to_string(textNumber);
    text = u"**Message #" + std::u16string(n.begin(), n.end()) + u"\n";
  }
  if (extra) text += extra;
  // Cuts the joined text to the limit without its terminator: 990 characters plus an extra of 20
  // make 1010, and the first 999 are shown.
  if (text.size() > kTextChars - 1) text.resize(kTextChars - 1);
  MessageBoxW(owner, text.c_str(), caption, type);
}

// Restarting needs the shutdown privilege enabled in the process token, so that comes first. A
// failure there shows the manual reboot message, but the restart is still tried.
void RebootSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    rebootFailed();
  } else {
    TOKEN_PRIVILEGES privileges{};
    LookupPrivilegeValueW(nullptr, u"SeShutdownPrivilege", &privileges.Privileges[0].Luid);
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    // AdjustTokenPrivileges can return success without having granted the privilege. The last
    // error tells the difference, so it must be read before another call changes it.
    if (GetLastError() != ERROR_SUCCESS) rebootFailed();
    CloseHandle(token);
  }
  if (!ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0)) rebootFailed();
  Sleep(1000);
}

INT_PTR WINAPI RebootDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) return TRUE;
  if (message != WM_COMMAND) return FALSE;
  // The low word of wParam is the control id; the high word holds the notification code and has to
  // be masked off.
  if ((wParam & 0xFFFF) == kButtonReboot) {
    RebootSystem();  // the dialog stays: the system is going down
    return TRUE;
  }
  if ((wParam & 0xFFFF) == kButtonNo) {
    EndDialog(dialog, 0);
    return TRUE;
  }
  return FALSE;
}

LONG_PTR ShowRebootWarning(HINSTANCE instance, HWND owner) {
  RegisterMonarrangeStrings();
  return DialogBoxParamW(instance, MAKEINTRESOURCEW(kRebootWarningDialog), owner, RebootDialogProc, 0);
}
