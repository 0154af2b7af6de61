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

// Registers a program: folds its hashes into its slot's key, parses and analyses it once, then takes each
// variant of its mask from the cache or builds it. 0, or the status of the step that failed; on failure no
// reference taken is kept, the record is freed and not handed out, and the key keeps the folded hashes.
DWORD dSwvRegisterProgram(SwvCompileState* pState, SwvProgramDesc* pDesc);
// Parses, builds the variants of the mask and fills the descriptor's record.
DWORD dSwvCompileVariants(SwvCompileState* pState, SwvProgramDesc* pDesc, DWORD ulMask);
// The variant's work area into one compiled-variant block, left in the last-built slot: 0, 2 for a work
// area whose counts exceed its tables, or 3.
DWORD pSwvBuildCompiledVariant(SwvCompileState* pState, const SwvProgramDesc* pDesc, DWORD ulVariant);
// Drops one reference from each variant (the last one removes it from the cache and frees it), then frees
// the record. Always 0.
DWORD vSwvReleaseProgram(SwvReleaseDesc* pRelease, SwvCompileState* pState);
// The block of decoded records a variant's code points into (its texture calls pass their record's
// address), kept in the record's last pointer-sized word; null when the code needs none.
void* pSwvKeptRecords(const SwvCompiledVariant* pVariant);
// One reference less: at none the variant leaves the cache and is freed with the records it kept.
void vSwvReleaseVariant(SwvCompileState* pState, SwvCompiledVariant* pVariant);
