// Window classes and windows made by a program, their messages, the notification area, thread priority
// and the command line. Windows have no message queue: SendMessageW calls the procedure at once.
#include <deque>
#include <vector>

#include "machine.h"

// Models window classes, windows, tray icons and thread priority with file-level containers and
// counters guarded by the shared lock. A program registers a class, CreateWindowExW copies the
// class's procedure into the window record, and SendMessageW and DestroyWindow fetch that
// procedure under the lock but call it after letting go. Tray calls, quit posts and priorities are
// recorded for the UserTest functions, which also plan tray failures and set the command line.
// resetWindows empties the containers and clears the planned failures.
struct UserIcon {
  int kind;
};
struct UserBrush {
  COLORREF colour;
};

namespace {
// Recognised by address: LoadCursorW hands out this object and RegisterClassExW compares the
// class's cursor with it.
UserIcon g_arrow{32512};

std::vector<UserWindowClass> g_classes;
// CreateSolidBrush hands out addresses of elements, and a deque keeps them valid as it grows,
// where a vector would move them. They last until resetWindows.
std::deque<UserBrush> g_brushes;
size_t g_quitPosts = 0;
int g_lastPriority = THREAD_PRIORITY_NORMAL;
std::vector<UserTrayCall> g_trayCalls;
std::vector<HWND> g_trayIcons;
unsigned g_trayRefusals = 0;
bool g_failTrayDelete = false;
// Holds at least the terminator, so GetCommandLineW can return a proper empty string before a test
// sets a line.
std::vector<WCHAR> g_commandLine{0};
// Each thread has its own value, while g_lastPriority keeps the latest one set by any thread, so a
// test can see what a worker chose.
thread_local int t_priority = THREAD_PRIORITY_NORMAL;

HANDLE currentThreadPseudo() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

// The pointer goes into a vector and dies when another class is registered, so callers use it
// while they still hold the lock.
const UserWindowClass* findClass(const std::u16string& name) {
  for (const auto& c : g_classes)
    if (usermodel::sameText(c.name, name)) return &c;
  return nullptr;
}
}  // namespace

namespace usermodel {
void resetWindows() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_classes.clear();
  g_brushes.clear();
  g_quitPosts = 0;
  g_lastPriority = THREAD_PRIORITY_NORMAL;
  g_trayCalls.clear();
  g_trayIcons.clear();
  g_trayRefusals = 0;
  g_failTrayDelete = false;
  g_commandLine.assign(1, 0);
}
}  // namespace usermodel

extern "C" {
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* wc) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (findClass(wc->lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  // Filled by position, in the member order of UserWindowClass. A background handle is
  // dereferenced here, so it must be null or a brush from CreateSolidBrush; ~0u records that there
  // was none.
  g_classes.push_back({wc->lpszClassName, wc->style, wc->lpfnWndProc, wc->cbClsExtra, wc->cbWndExtra,
                       wc->hInstance, wc->hIcon, wc->hIconSm, wc->hCursor == &g_arrow, wc->lpszMenuName != nullptr,
                       wc->hbrBackground ? wc->hbrBackground->colour : ~0u});
  // The first class gets 0xC001, which keeps a success apart from the failure value 0.
  return static_cast<ATOM>(0xC000 + g_classes.size());
}

HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR title, DWORD style, int x, int y, int width,
                            int height, HWND, HMENU, HINSTANCE, void*) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  const UserWindowClass* c = className ? findClass(className) : nullptr;
  if (!c) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  const bool visible = (style & 0x10000000u) != 0;  // WS_VISIBLE
  HWND w = usermodel::openWindow(c->name, usermodel::text(title), visible);
  w->proc = c->proc;
  w->info.style = style;
  w->info.x = x;
  w->info.y = y;
  w->info.width = width;
  w->info.height = height;
  return w;
}

BOOL WINAPI IsWindow(HWND window) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // DestroyWindow marks the record and does not free it, so an old handle can still be asked
  // about.
  return window && !window->info.destroyed;
}

BOOL WINAPI DestroyWindow(HWND window) {
  WNDPROC proc = nullptr;
  DLGPROC dlgProc = nullptr;
  {
    // The scope ends the lock before the procedures run. A procedure may wait for another thread
    // that needs the lock, and holding it would stop both.
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    if (!window || window->info.destroyed) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    proc = window->proc;
    dlgProc = window->dlgProc;
  }
  if (proc) proc(window, WM_DESTROY, 0, 0);
  if (dlgProc) dlgProc(window, WM_DESTROY, 0, 0);
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // Marked only after WM_DESTROY has been handled: inside the handler IsWindow still answers TRUE
  // and messages to the window still arrive.
  window->info.destroyed = true;
  window->info.visible = false;
  return TRUE;
}

LRESULT WINAPI DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }

LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  DLGPROC dlgProc = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(usermodel::lock());
    if (!window || window->info.destroyed) return 0;
    proc = window->proc;
    dlgProc = window->dlgProc;
    if (dlgProc) usermodel::noteDialogMessage(window->dialog, message);
  }
  // The dialog procedure wins when a window has both, unlike in DestroyWindow, which calls each. A
  // window with neither answers 0.
  if (dlgProc) return dlgProc(window, message, wParam, lParam);
  return proc ? proc(window, message, wParam, lParam) : 0;
}

void WINAPI PostQuitMessage(int) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  ++g_quitPosts;
}

// Only the system's arrow cursor is known.
HCURSOR WINAPI LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  if (instance || name != IDC_ARROW) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &g_arrow;
}

HBRUSH WINAPI CreateSolidBrush(COLORREF colour) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_brushes.push_back({colour});
  return &g_brushes.back();
}

HANDLE WINAPI GetCurrentThread() { return currentThreadPseudo(); }

// The calling thread's own priority; other threads' handles are not followed.
BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
  if (thread != currentThreadPseudo() || priority < -2 || priority > 2) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Needs no lock, as no other thread sees this copy; the shared g_lastPriority below does.
  t_priority = priority;
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_lastPriority = priority;
  return TRUE;
}

int WINAPI GetThreadPriority(HANDLE thread) {
  return thread == currentThreadPseudo() ? t_priority : THREAD_PRIORITY_ERROR_RETURN;
}

// An icon needs the full-size record and a live window; the shell may not accept adds yet.
BOOL WINAPI Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  DWORD size = data ? data->cbSize : 0;
  HWND window = data ? data->hWnd : nullptr;
  BOOL result = FALSE;
  // The order of the tests matters: the window is looked into only after the record's size and a
  // non-null handle are established.
  bool valid = data && size == sizeof(NOTIFYICONDATAW) && window && !window->info.destroyed;
  auto icon = g_trayIcons.end();
  for (auto it = g_trayIcons.begin(); it != g_trayIcons.end(); ++it)
    if (*it == window) icon = it;
  if (valid && message == NIM_ADD) {
    // Only a valid add uses up a planned refusal. With one planned, the first valid add fails, the
    // second succeeds and a third fails because the window already has its icon.
    if (g_trayRefusals) {
      --g_trayRefusals;
    } else if (icon == g_trayIcons.end()) {
      g_trayIcons.push_back(window);
      result = TRUE;
    }
  } else if (valid && message == NIM_DELETE && icon != g_trayIcons.end() && !g_failTrayDelete) {
    g_trayIcons.erase(icon);
    result = TRUE;
  }
  // Failed calls are logged too; a null record appears with size 0 and no window.
  g_trayCalls.push_back({message, size, window, result});
  return result;
}

LPWSTR WINAPI GetCommandLineW() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  // The pointer goes into g_commandLine and may dangle once a test sets another line or resets the
  // model.
  return g_commandLine.data();
}
}

std::vector<UserWindowClass> UserTestWindowClasses() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_classes;
}

size_t UserTestQuitPosts() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_quitPosts;
}

int UserTestLastThreadPriority() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_lastPriority;
}

std::vector<UserTrayCall> UserTestTrayCalls() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_trayCalls;
}

void UserTestSetTrayRefusals(unsigned adds) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_trayRefusals = adds;
}

void UserTestFailTrayDelete(bool fail) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_failTrayDelete = fail;
}

size_t UserTestTrayIcons() {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  return g_trayIcons.size();
}

void UserTestSetCommandLine(const std::u16string& line) {
  std::lock_guard<std::recursive_mutex> g(usermodel::lock());
  g_commandLine.assign(line.begin(), line.end());
  // The assignment above copies the characters without a terminator, and callers read the buffer
  // up to a zero.
  g_commandLine.push_back(0);
}
