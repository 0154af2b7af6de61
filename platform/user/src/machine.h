// The model machine behind the user-mode stand-in: shared by its source files.
#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "user/user_test.h"

// A top-level window; windows made by CreateWindowExW carry their class's procedure.
struct UserWindow {
  UserWindowInfo info;
  WNDPROC proc = nullptr;
  DLGPROC dlgProc = nullptr;  // dialogs: their procedure, and their record's place in the dialog list
  size_t dialog = ~size_t{0};
};

namespace usermodel {

std::recursive_mutex& lock();

inline char16_t fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
inline bool sameText(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}
inline std::u16string text(LPCWSTR p) { return p ? std::u16string(p) : std::u16string(); }
// Copies with truncation and always terminates; cch counts the terminator.
inline void copyOut(WCHAR* out, size_t cch, const std::u16string& s) {
  if (!out || !cch) return;
  size_t n = s.size() < cch - 1 ? s.size() : cch - 1;
  for (size_t i = 0; i < n; ++i) out[i] = s[i];
  out[n] = 0;
}

void resetRegistry();
void resetDisplays();
void resetOutputs();
void resetSystem();
void resetAdapter();
void resetLibraries();
void resetProfiles();
void resetServices();
void resetFiles();
void resetShell();
void resetDisplayConfig();
// A display's VidPn source id: its position in the list unless a test set one.
UINT vidPnSourceOf(const std::u16string& display);
bool removeFile(const std::u16string& path);  // false when there is no such file
// The clock without stepping it (virtual time when on).
DWORD clockNow();
// The display at this position attached at the mode, or detached (the adapter model applies its record).
void showAdapterHead(DWORD position, bool on, const UserMode& mode);

void resetSetup();
void resetThreads();
void resetToken();
void resetWindows();
void resetDialogs();
// A message a program sent to a dialog, kept in its record.
void noteDialogMessage(size_t dialog, UINT message);
// Whether threads made by CreateThread are still running.
bool threadsLive();
bool folderExists(const std::u16string& path);
bool addFile(const std::u16string& path);  // false when it exists already
// A handle of the model: a file, a process or a thread.
struct ThreadState;
struct HandleObject {
  bool process;
  DWORD exitCode;
  std::shared_ptr<ThreadState> thread;
};
// A counted handle that CloseHandle frees.
HANDLE newHandle(std::shared_ptr<ThreadState> thread = nullptr);
// Waits, without the model's lock, for a thread object to end; false when it is not a thread.
bool waitForThread(HandleObject* object);
void waitUntilTerminated();
HWND openWindow(const std::u16string& className, const std::u16string& title, bool visible);

}  // namespace usermodel
