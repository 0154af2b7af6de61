// Whether each maker display's mode fits the way its panel is mounted.
#pragma once
#include "user/win32.h"

// Attached, non-mirroring displays whose adapter text names the medical board.
DWORD CountMedPanelDisplays();
// 0 when a checked display's mode does not fit its panel's mounting, else 1.
BOOL AllDisplaysMatchOrientation();
