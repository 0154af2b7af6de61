// Compiled variants of registered programs, program records and the keys of the compiled-program cache.
#pragma once
#include "win/types.h"

struct SwvOutputDecl;
struct SwvInputDecl;
struct SwvOutputWrite;
struct SwvSpecialInput;
struct SwvFlowRecord;
struct SwvRangeRecord;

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

constexpr DWORD SWV_REMAP_ENTRIES = 28;
constexpr DWORD SWV_INPUT_ROUTINES = 4;

// A compiled variant: the 196-word head, then its sections in the same block (from allocate slot 1,
// 64-byte aligned); the block's last pointer-sized word holds the decoded records the code points into, or
// null. It lives while a program record refers to it; the cache never holds a reference.
struct SwvCompiledVariant {
  DWORD ulLanguage;                        // 0
  DWORD ulVersion;                         // 1
  const SwvOutputDecl* pOutputMap;         // 2
  const SwvInputDecl* pInputMap;           // 3
  const SwvOutputWrite* pOutputWrites;     // 4
  const BYTE* pCode;                       // 5: 64-byte aligned, null unless compiled
  const DWORD* pRawTokens;                 // 6: interpreted mode
  const DWORD* pJumpTable;                 // 7: interpreted mode
  const SwvSpecialInput* pSpecialInputs;   // 8: interpreted mode, 25 entries
  const DWORD* pTokenCounts;               // 9
  const SwvFlowRecord* pFlowRecords;       // 10
  const DWORD* pSamplers;                  // 11
  const SwvRangeRecord* pRanges;           // 12
  const DWORD* pConstBlockValues;          // 13: null when the program has none
  const BYTE* pLiteralTable;               // 14: 16 bytes per literal register
  const DWORD* pConstBlockTable;           // 15: 32 words
  DWORD cjRecord;                          // 16
  DWORD flFlags;                           // 17: SWV_CV_*
  DWORD ulInstructionCount;                // 18
  DWORD cjCode;                            // 19
  DWORD ulInputMapCount;                   // 20
  DWORD ulOutputMapCount;                  // 21
  DWORD ulOutputWriteCount;                // 22
  DWORD ulRefCount;                        // 23
  DWORD ulId;                              // 24: sequence number | variant tag
  DWORD ulConstantSet;                     // 25: the program's key slot
  DWORD aulIndexValues[4];                 // 26-29
  SwvVariantKey key;                       // 30-38: only set while cached
  DWORD ulCacheFlag;                       // 39: 0 not cached, else the insert's answer
  DWORD ulSamplerCount;                    // 40
  DWORD aulRemap[SWV_REMAP_ENTRIES * 3];   // 41-124
  DWORD ulLiteralCount;                    // 125
  DWORD ulListHash;                        // 126
  DWORD aulConstUse[64];                   // 127-190
  DWORD ulConstUseCount;                   // 191
  LONG alInputRoutines[SWV_INPUT_ROUTINES];  // 192-195: shader type 2
};
static_assert(sizeof(SwvCompiledVariant) == 196 * 4);
static_assert(offsetof(SwvCompiledVariant, pConstBlockValues) == 13 * 4 &&
              offsetof(SwvCompiledVariant, pLiteralTable) == 14 * 4 &&
              offsetof(SwvCompiledVariant, cjRecord) == 16 * 4 && offsetof(SwvCompiledVariant, ulRefCount) == 23 * 4 &&
              offsetof(SwvCompiledVariant, key) == 30 * 4 && offsetof(SwvCompiledVariant, ulCacheFlag) == 39 * 4 &&
              offsetof(SwvCompiledVariant, ulLiteralCount) == 125 * 4 &&
              offsetof(SwvCompiledVariant, aulConstUse) == 127 * 4 &&
              offsetof(SwvCompiledVariant, alInputRoutines) == 192 * 4);
constexpr DWORD SWV_CV_PARSED = 0x100, SWV_CV_COMPILED = 0x200, SWV_CV_ONE_MATRIX = 0x400, SWV_CV_ENCODED = 0x800,
                SWV_CV_PROGRAM_FLAG8 = 0x2000;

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


struct SwvEngine;

// A registered program: 22 words from allocate slot 0, then the caller's extra area.
struct SwvProgramRecord {
  DWORD ulShaderType;
  // From the first compiled variant in variant order.
  const SwvInputDecl* pInputMap;
  DWORD ulInputMapCount;
  const SwvOutputDecl* pOutputMap;
  DWORD ulOutputMapCount;
  DWORD aulReserved[5];
  void* pvExtra;  // null when the extra size is 0
  DWORD cjExtraOffset;
  DWORD cjExtra;
  DWORD flFlags;  // bits 0-3 the variant mask; SWV_CV_PROGRAM_FLAG8
  SwvCompiledVariant* apVariants[4];
  DWORD aulDeclValues[3];  // declared by opcodes 120, 124 and 122
  DWORD ulPositionRegister;
};
static_assert(sizeof(SwvProgramRecord) == 88 && offsetof(SwvProgramRecord, apVariants) == 14 * 4);

// Program flags of a registration.
constexpr DWORD SWV_PF_KEY_SLOT = 0x3;
constexpr DWORD SWV_PF_POSITION_ONLY = 0x4;  // with position-first: variant 1 alone
constexpr DWORD SWV_PF_FLAG8 = 0x8;
constexpr DWORD SWV_PF_POSITION_SPECIAL = 0x80000000;  // out: see the analysis

// Built by the caller, which keeps it for the program's life.
struct SwvProgramDesc {
  SwvEngine* pEngine;  // holds the program keys
  DWORD flFlags;       // SWV_PF_*; the compile state's out-flags are ORed in on return
  DWORD* pTokens;
  DWORD cjTokens;
  DWORD cjExtra;
  void* apvReserved[4];
  SwvProgramRecord* pRecord;  // out
};

struct SwvReleaseDesc {
  SwvEngine* pEngine;
  SwvProgramRecord* pRecord;
};
