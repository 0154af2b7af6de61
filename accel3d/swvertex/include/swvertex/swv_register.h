// Program registration: the compiled-program cache's keys.
#pragma once
#include "swvertex/swv_compile_state.h"
#include "swvertex/swv_program.h"

// Word 7 of every variant key of one program, from variant 0's work area: lookup2 of the literal list
// with lookup2 of the constant-block values folded in, since the values are copied into the variant too.
DWORD ulSwvProgramDataHash(const SwvVariantWork* pWork0);
// 0, or 2 when the work area's map counts exceed its maps.
DWORD dSwvBuildVariantKey(const SwvVariantWork* pWork, DWORD ulVariant, DWORD ulProgramDataHash, DWORD ulIsaLevel,
                          SwvVariantKey* pKey);
