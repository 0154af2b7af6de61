// Copy shapes and format codes, as far as the layout request needs them: 0 keeps the view's width.
#include "orrin/core.h"
#include "orrin/parts.h"

ULONG ulOrrinViewBytesPerElement(ULONG) { return 0; }
