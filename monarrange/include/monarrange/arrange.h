// Display attachment and the desktop arrangement.
#pragma once
#include "monarrange/monarrange.h"

// Every display change of the program: never throws; 31 when the change was not made after a caught
// failure (also for every named change without medpanel).
LONG SafeDisplayChange(PCWSTR name, DEVMODEW* mode, HWND window, DWORD flags, void* parameter);
LONG SafeDisplayChangeWithRetry(PCWSTR name, DEVMODEW* mode, HWND window, DWORD flags, void* parameter);

// Attaches the detached maker displays and lists them; their number.
DWORD AttachTalenDisplays(DisplayList* list, BOOL withOtherHead);
void AttachAllDisplays(DisplayList* detachList);
BOOL EnableQeltCloneDisplays();
BOOL AllowCloneModeChange(const DISPLAY_DEVICEW* display);
// 1 with the index of the other head's display; 0 when installkit or the other head is missing, or no
// display has the other head's name.
BOOL GetOtherHeadAndPanelPosition(const DISPLAY_DEVICEW* display, DWORD* index);
// Detaches every listed display and empties the list.
void DetachListedDisplays(DisplayList* list);
void RearrangeMonitorsOnDesktop();
BOOL PairHeadsInList(DisplayList* source, DisplayList* target);
BOOL PlacePrimaryDisplay(DisplayList* threeD, DisplayList* other, DisplayList* nonThreeD, LONG* x, DEVMODEW* mode,
                         DWORD* listType);
BOOL PlaceListedDisplays(DisplayList* list, LONG* x, DEVMODEW* mode, BOOL changed);
