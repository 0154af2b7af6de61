// Display attachment and the desktop arrangement.
#pragma once
#include "monarrange/monarrange.h"

void AttachAllDisplays(DisplayList* detachList);
// Detaches every listed display and empties the list.
void DetachListedDisplays(DisplayList* list);
void RearrangeMonitorsOnDesktop();
