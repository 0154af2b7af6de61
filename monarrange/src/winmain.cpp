// The program's one pass: installkit's entries, the operating system, the hidden window, then the
// display steps in order.
#include <cstring>
#include <new>
#include <string>

#include "monarrange/arrange.h"
#include "monarrange/monarrange.h"
#include "monarrange/monitor_inf.h"
#include "monarrange/orientation.h"
#include "monarrange/progress.h"
#include "talen/talen_error.h"

namespace {
// Runs the program's work in one pass: WinMain loads installkit, identifies the system, opens the
// progress and hidden windows, and then checks, installs and arranges the monitors. The shared
// state behind Monarrange() holds the instance, the loaded entries, both windows and the list of
// displays attached for the run. The order matters: the system version is asked through the loaded
// entries, and displays attached under -initialize are detached after the installation step. A
// failed load or an unsupported system ends the run early with its own exit code.
constexpr int kReportInformation = 1;
constexpr int kReportError = 3;
constexpr DWORD kHiddenWindowStyle = 0x80000020u;
constexpr COLORREF kHiddenWindowColour = 0x808080;

void inform(PCWSTR text) { ReportMessage(kReportInformation, FALSE, text); }

std::u16string errorCodeCaption() {
  // The cast makes the code signed, so 0xFFFFFFFF is shown as -1. Call this before anything else
  // can replace the last error.
  std::string n = std::to_string(static_cast<int>(GetLastError()));
  return u"Error code " + std::u16string(n.begin(), n.end());
}

// 0, or the exit code when installkit could not be loaded completely.
int loadInstallkit(MonarrangeState& s) {
  // Entries that are already set are taken as loaded, which lets a caller supply them beforehand.
  if (s.entries) return 0;
  s.entries = new (std::nothrow) InstallkitEntries;
  if (!s.entries) {
    MessageBoxW(nullptr, u"monarrange was unable to load a installkit.DLL and must quit.", errorCodeCaption().c_str(),
                MB_OK);
    return kExitInstallkitMissing;
  }
  try {
    s.entries->Load();
  } catch (const std::u16string& text) {
    MessageBoxW(nullptr, (u"installkit.DLL failed to load: " + text).c_str(), u"Error", MB_OK);
    return kExitInstallkitMissing;
  } catch (...) {
    MessageBoxW(nullptr, u"monarrange caught exception while loading installkit.DLL and must quit.",
                errorCodeCaption().c_str(), MB_OK);
    return kExitInstallkitMissing;
  }
  return 0;
}

void setStatus(HWND progress, PCWSTR text) {
  SendMessageW(progress, kProgressStatus, 0, reinterpret_cast<LPARAM>(text));
}

HWND createHiddenWindow(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = HiddenWindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = CreateSolidBrush(kHiddenWindowColour);
  wc.lpszClassName = u"monarrange";
  RegisterClassExW(&wc);
  HWND window = CreateWindowExW(0, u"monarrange", u"Talen PnP Monitor Installation", kHiddenWindowStyle, 0, 0, 100,
                                100, nullptr, nullptr, instance, nullptr);
  ShowWindow(window, SW_HIDE);
  return window;
}
}  // namespace

MonarrangeState& Monarrange() {
  static MonarrangeState state;
  return state;
}

void ReleaseMonarrangeState() {
  MonarrangeState& s = Monarrange();
  delete s.entries;
  delete s.detachList;
  if (s.hiddenWindow) DestroyWindow(s.hiddenWindow);
  // A fresh state drops the deleted pointers, so a second release finds nothing to delete.
  s = MonarrangeState{};
}

LRESULT WINAPI HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

extern "C" int WINAPI WinMain(HINSTANCE instance, HINSTANCE, PSTR, int) {
  MonarrangeState& s = Monarrange();
  s.instance = instance;
  if (!s.detachList) s.detachList = new DisplayList;
  RegisterMonarrangeEventSource();
  inform(u"monarrange::WinMain started");

  if (int failed = loadInstallkit(s)) return failed;
  if (s.osCode == WINDOWS_OS_UNKNOWN) s.osCode = s.entries->GetWindowsOSVersion();

  inform(u"monarrange::WinMain Parsing command line");
  const std::u16string line = GetCommandLineW();
  // Matches the text anywhere in the command line, so a longer option such as -initialize2 counts
  // too.
  s.initialize = line.find(u"-initialize") != std::u16string::npos;
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);

  s.progressWindow = CreateProgressWindow(instance);
  setStatus(s.progressWindow, u"Initializing...");
  if (s.osCode == WINDOWS_OS_NT4 || s.osCode == WINDOWS_OS_UNKNOWN) {
    // The dialog goes before the message box opens, and its thread is joined on this path too.
    CloseProgressWindow();
    ShowResourceMessage(nullptr, kStringIncompatibleOs, kStringPleaseNote, nullptr, MB_ICONINFORMATION);
    return kExitUnsupportedSystem;
  }

  s.hiddenWindow = createHiddenWindow(instance);
  setStatus(s.progressWindow, u"Examining your display configuration...");
  SendMessageW(s.progressWindow, kProgressStep, 0, 0);
  // Tries up to five times with a second's pause before each try. The result is not used, so the
  // run goes on even when the shell did not take the icon.
  WaitForSystemToBeReady(s.hiddenWindow);

  if (s.initialize) {
    inform(u"Attaching all displays to desktop");
    // Attached first so that the check and installation below run with these displays on the
    // desktop; the list remembers which ones to detach again.
    AttachAllDisplays(s.detachList);
  }
  bool installed = false;
  if (InstallNeeded(FALSE)) {
    inform(u"Monitor INF installation required");
    installed = InstallTalenPnPMonitor(s.hiddenWindow, TRUE) != FALSE;
  } else {
    inform(u"No need to install monitor INFs -- all displays are up to date.");
  }
  if (s.initialize) DetachListedDisplays(s.detachList);

  setStatus(s.progressWindow, u"Verify default display modes...");
  SendMessageW(s.progressWindow, kProgressStep, 0, 0);
  if (s.initialize || installed) {
    // An exception here is reported and the run continues with the orientation check instead of
    // ending the program.
    try {
      inform(u"Now setting default mode on enabled displays...");
      SetDefaultModeForDisplays(s.hiddenWindow);
      inform(u"monarrange - RearrangeMonitorsOnDesktop");
      RearrangeMonitorsOnDesktop();
    } catch (...) {
      ReportMessage(kReportError, FALSE, u"monarrange caught an exception in the arrange desktop code.\n");
    }
  }

  // The count is tested first, so the orientation is not compared when there are no such displays.
  if (CountMedPanelDisplays() > 0 && !AllDisplaysMatchOrientation()) {
    inform(u"at least one display has resolution that doesn't match orientation");
    ShowRebootWarning(instance, s.hiddenWindow);
  }
  AdjustUserPreferencesMask(instance, s.hiddenWindow);

  inform(u"finished!");
  CloseProgressWindow();
  return 0;
}
