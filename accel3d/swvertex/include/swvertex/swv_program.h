// Compiled variants of registered programs, as far as the execution context reads them so far.
#pragma once
#include "win/types.h"

// The 196-word head of a compiled variant; its sections follow it in the same block.
struct SwvCompiledVariant {
  DWORD aulWords0[13];
  const DWORD* pConstBlockValues;  // word 13: null when the program has none
  const BYTE* pLiteralTable;       // word 14: 16 bytes per literal register
  DWORD aulWords15[110];
  DWORD ulLiteralCount;  // word 125
  DWORD aulWords126[70];
};
static_assert(sizeof(SwvCompiledVariant) == 196 * 4);
static_assert(offsetof(SwvCompiledVariant, pConstBlockValues) == 13 * 4 &&
              offsetof(SwvCompiledVariant, pLiteralTable) == 14 * 4 &&
              offsetof(SwvCompiledVariant, ulLiteralCount) == 125 * 4);

constexpr DWORD SWV_CONST_BLOCK_WORDS = 16384;

// Program hashes: the device hash cache's lookup2 (0 for no bytes).
DWORD ulSwvHashLookup2(const void* pv, DWORD cj);
