// Whether each maker display's mode fits the way its panel is mounted.
#pragma once
#include "user/win32.h"

// Attached, non-mirroring displays whose adapter text names the medical board.
DWORD CountMedPanelDisplays();
// 0 when a checked display's mode does not fit its panel's mounting, else 1 (also without the
// libraries).
BOOL AllDisplaysMatchOrientation();
// 1 when the orientation could be judged, with the match written; 0 when not.
BOOL CheckDisplayOrientation(const DISPLAY_DEVICEW* display, HMODULE medpanel, HMODULE medpanelfd, BOOL* match);
