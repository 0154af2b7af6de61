// The maker's monitor INF and the default modes of its displays.
#pragma once
#include "user/win32.h"

// 1 when some monitor of a maker board needs the INF; with the flag, unnamed monitors count too.
BOOL InstallNeeded(BOOL countUnnamed);
// Nonzero when at least one monitor driver was updated.
BOOL InstallTalenPnPMonitor(HWND owner, BOOL progress);
// 1 when a mode change was stored and applied at the end.
BOOL SetDefaultModeForDisplays(HWND owner);
