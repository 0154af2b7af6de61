// The monitor INF and default modes, in their least form: no monitor needs the INF and no mode is set.
#include "monarrange/monitor_inf.h"

BOOL InstallNeeded(BOOL) { return 0; }

BOOL InstallTalenPnPMonitor(HWND, BOOL) { return 0; }

BOOL SetDefaultModeForDisplays(HWND) { return 0; }
