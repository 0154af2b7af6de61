// Surface format and tiling helpers, as far as the surface operations need them: the codes pass
// unchanged until the format tables exist.
#include "orrin/core.h"
#include "orrin/parts.h"

ULONG ulOrrinCheckLayoutMode(ULONG mode) { return mode; }

ULONG ulOrrinCheckFormatBack(ULONG code) { return code; }

ULONG ulOrrinFormatCode(ULONG format) { return format; }
