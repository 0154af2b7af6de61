// The orientation check, in its least form: no maker display is counted, so nothing is checked.
#include "monarrange/orientation.h"

DWORD CountMedPanelDisplays() { return 0; }

BOOL AllDisplaysMatchOrientation() { return 1; }
