// Primitive list conversion: a draw of kinds 4-12 rewritten as an index list of one of the four list kinds.
#pragma once
#include "win/types.h"

struct SwvExecContext;

// 0, 2 for a kind past 12, or 3 when the index-list buffer cannot hold the list (its size passing 32 bits
// too).
DWORD dSwvConvertToList(SwvExecContext* pContext);
