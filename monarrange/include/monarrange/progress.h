// The progress window, the program's messages from its string table and the reboot warning.
#pragma once
#include "user/win32.h"

// Private messages of the progress dialog.
constexpr UINT kProgressClose = 1066;
constexpr UINT kProgressStep = 1067;
constexpr UINT kProgressStatus = 1068;  // lParam: the wide text
constexpr UINT kProgressLabel = 1069;   // lParam: the wide text

// String table numbers.
constexpr UINT kStringUnknownOs = 1;
constexpr UINT kStringNoOsVersion = 2;
constexpr UINT kStringError = 3;
constexpr UINT kStringIncompatibleOs = 4;
constexpr UINT kStringPleaseNote = 5;
constexpr UINT kStringNeedAdministrator = 6;
constexpr UINT kStringDriverInfoError = 7;
constexpr UINT kStringNoAccessRights = 8;
constexpr int kRebootWarningDialog = 106;

// Hands the program's string table to the system (what its resources would carry).
void RegisterMonarrangeStrings();

// The progress dialog (114) on its own thread; null when it did not appear within 2000 ms.
HWND CreateProgressWindow(HINSTANCE instance);
// Closes the dialog, waits for its thread and frees the record; nothing without a record.
void CloseProgressWindow();
DWORD WINAPI ProgressWindowThread(void* record);
INT_PTR WINAPI ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR WINAPI RebootDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void RebootSystem();
void ShowResourceMessage(HWND owner, UINT textNumber, UINT captionNumber, PCWSTR extra, UINT type);
// Shows dialog 106 modal, owned by the window; its result.
LONG_PTR ShowRebootWarning(HINSTANCE instance, HWND owner);
