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
// IEEE 802.3 CRC-32 (reflected), continued from ulInitial; no bytes return ulInitial.
DWORD ulSwvCrc32(DWORD ulInitial, const void* pv, DWORD cj);

// Identity of the programs registered under one key slot: every registration folds its hashes in.
struct SwvProgramKey {
  DWORD ulHashXor;
  DWORD ulCrcXor;
  DWORD ulHashSum;
  DWORD ulCrcSum;
};
static_assert(sizeof(SwvProgramKey) == 16);
constexpr DWORD SWV_PROGRAM_KEYS = 4;

void vSwvFoldProgramKey(SwvProgramKey* pKey, const void* pvTokens, DWORD cjTokens);

// The compiled-program cache's key of one variant.
struct SwvVariantKey {
  DWORD ulInputMapHash;
  DWORD ulInputMapCount;
  DWORD ulOutputMapHash;
  DWORD ulListHash;
  DWORD ulListCrc;
  DWORD cjList;
  DWORD ulVariant;
  DWORD ulProgramDataHash;  // literal list and constant-block values
  DWORD ulIsaLevel;         // low 20 bits
};
static_assert(sizeof(SwvVariantKey) == 36 && offsetof(SwvVariantKey, ulProgramDataHash) == 7 * 4);
