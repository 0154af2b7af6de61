// Entries of the display maker's panel library that the product loads by name ("medpanelfd.dll").
#pragma once
#include <string>

#include "user/win32.h"

extern "C" {
// 1 on success; `connection` is nonzero when a panel is connected to the display.
using PFN_GetConnection = DWORD(WINAPI*)(HDC hdc, DWORD reserved, DWORD* connection);
// 1 on success; `position` is the mounting of panel 0 or 1 (0 and 3 landscape, 1 and 4 portrait).
using PFN_GetPanelPosition = DWORD(WINAPI*)(HDC hdc, DWORD panel, DWORD* position);
}

// What each display's panels report, by display name; a display that was not set has no connection.
struct MedpanelfdPanels {
  DWORD connection = 1;
  DWORD positions[2] = {0, 0};
};
__attribute__((visibility("default"))) void MedpanelfdTestReset();
__attribute__((visibility("default"))) void MedpanelfdTestSetPanels(const std::u16string& display,
                                                                    const MedpanelfdPanels& panels);
