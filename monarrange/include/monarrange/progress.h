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

// The string of a number, copied into `out` (cch characters with the terminator); its length, 0 when
// the table has no such string.
int LoadMonarrangeString(UINT number, WCHAR* out, int cch);

HWND CreateProgressWindow(HINSTANCE instance);
void CloseProgressWindow();
void ShowResourceMessage(HWND owner, UINT textNumber, UINT captionNumber, PCWSTR extra, UINT type);
// Shows dialog 106 modal, owned by the window; its result.
LONG_PTR ShowRebootWarning(HINSTANCE instance, HWND owner);
