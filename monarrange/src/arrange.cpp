// Display attachment and the desktop arrangement, in their least form: no display is attached or
// moved yet.
#include "monarrange/arrange.h"

void AttachAllDisplays(DisplayList*) {}

void DetachListedDisplays(DisplayList* list) {
  if (list) list->clear();
}

void RearrangeMonitorsOnDesktop() {}
