// The maker's monitor INF and the default modes of its displays.
#pragma once
#include "user/win32.h"

// 1 when some monitor of a maker board needs the INF; with the flag, unnamed monitors count too.
BOOL InstallNeeded(BOOL countUnnamed);
// Nonzero when at least one monitor driver was updated.
BOOL InstallTalenPnPMonitor(HWND owner, BOOL progress);
// 1 when a mode change was stored and applied at the end.
BOOL SetDefaultModeForDisplays(HWND owner);
// 0 on success; 13 for a null output, 6 without medpanel or its entry, else medpanel's answer.
DWORD GetQeltDriverType(DWORD* driverType);
BOOL DisplaySerialNumbersMatch(DWORD index);
// 1 when the other head of the display's board already runs the panel class's default width.
BOOL OtherHeadHasPanelDefaultMode(DWORD index, DWORD panelClass, BOOL pending, DWORD driverType);
// 1 when the display's device key holds TalenEnableDualviewForQuilt = 1; a key outside
// "\Registry\Machine\" is not opened.
BOOL IsDualviewForQuiltEnabled(HDC dc, const DISPLAY_DEVICEW* display);
BOOL SetNewModeThroughModehelper(DWORD index, HWND owner);
