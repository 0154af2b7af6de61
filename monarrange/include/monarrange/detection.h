// Which displays are the maker's, and which panel model a display shows, from adapter texts and the
// monitor's EDID read over the board's I2C bus.
#pragma once
#include "user/win32.h"

// Panel classes: the type bits of the panel-model table.
constexpr DWORD kPanelWide3280 = 1;  // default width 3280 or 3072
constexpr DWORD kPanelWide2560 = 2;
constexpr DWORD kPanelPauseAfterModeChange = 4;
constexpr DWORD kPanelWide4096 = 8;  // default width 4080 or 4096
constexpr DWORD kPanelLargeClasses = kPanelWide3280 | kPanelWide2560 | kPanelWide4096;

// Answers of ReadEdidBlockOverI2C.
constexpr DWORD kEdidReadOk = 0;
constexpr DWORD kEdidBadArgument = 1;
constexpr DWORD kEdidNoSystemDirectory = 2;
constexpr DWORD kEdidTimeOut = 3;
constexpr DWORD kEdidReadFailed = 4;
constexpr DWORD kEdidNoLibrary = 5;

// True when the text contains any entry of the null-terminated list (case-sensitive).
bool TextContainsAnyOf(PCWSTR text, const PCWSTR* list);
bool IsQeltBoardName(PCWSTR text);
// Block 0 to 7 of the EDID on bus 0 or 1 into 128 bytes.
DWORD ReadEdidBlockOverI2C(HDC dc, DWORD bus, DWORD block, BYTE* out);
// The monitor name of tag 0xFC, 12 characters at most; `out` holds 13.
bool GetMonitorNameFromEdid(const BYTE* edid, WCHAR* out);
// 1 when the display's monitor name matches a panel-model row whose type bit is in the mask.
BOOL MatchPanelModel(HDC dc, DWORD mask);
BOOL IsTalenEdidManufacturer(HDC dc, DWORD bus);
// 1 when the display is driven by the maker's medical board or shows the maker's monitor.
BOOL IsTalenDisplay(const DISPLAY_DEVICEW* display, DWORD bus);
