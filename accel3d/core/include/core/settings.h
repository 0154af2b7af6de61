// The settings record's common part: one 32-bit word per key, in the order of settings_keys.def, after the
// size word. Values are read as strings through a reader (the display driver's registry escape on a device)
// and parsed as boolean, integer or float.
#pragma once
#include <bit>

#include "win/types.h"

enum SettingWord : ULONG {
  SET_cjSize = 0,
#define B(n, d) SET_##n,
#define I(n, d) SET_##n,
#define F(n, d) SET_##n,
#define W(n, d) SET_##n,
#define A(n, t)
#define Q(n, d) SET_##n, SET_##n##High,
#define D(n, k, d) SET_##n,
#include "core/settings_keys.def"
#undef B
#undef I
#undef F
#undef W
#undef A
#undef Q
#undef D
  SET_CommonWords
};
constexpr ULONG SETTINGS_COMMON_BYTES = 1488;
static_assert(SET_CommonWords * 4 == SETTINGS_COMMON_BYTES);

// Kinds of the typed read.
constexpr ULONG REG_VALUE_BOOL = 0;
constexpr ULONG REG_VALUE_INT = 1;
constexpr ULONG REG_VALUE_FLOAT = 2;
enum SettingRowKind : BYTE { ROW_BOOL, ROW_INT, ROW_FLOAT, ROW_WORD, ROW_ALIAS, ROW_INT64 };

struct SettingRow {
  PCSTR pszKey;  // null for words no key sets
  SettingRowKind kind;
  ULONG ulWord;  // the word it fills
  ULONG ulDefault;
};
// Every row of the common part in record order, aliases included.
const SettingRow* pSettingRows(ULONG* count);
const SettingRow* pSettingRowByKey(PCSTR key);

// ---- parsing value text (at most `chars` characters are looked at) ----
// Boolean: 1 when the text's decimal value is non-zero ("True" is 0).
ULONG ulParseRegBool(const char* text, ULONG chars);
// Integer with the base from the text: decimal, "0x" hexadecimal, leading-0 octal; text that is not a number is 0.
ULONG ulParseRegInteger(const char* text, ULONG chars);
FLOAT fParseRegFloat(const char* text, ULONG chars);

// ---- reading the record ----
// The value text of one key into `text` (a 32-byte buffer in practice); FALSE when it cannot be read.
using PFN_SETTINGS_READ = BOOL (*)(void* context, PCSTR key, char* text, ULONG chars);

// What the settings depend on, filled by device creation; the multi-GPU words are updated in place.
struct SettingsInputs {
  PFN_SETTINGS_READ pfnRead;
  void* pvReadContext;
  ULONG ulCapsWord2;        // capability block word 2
  ULONGLONG ullLocalMemSize;
  ULONG ulSuperAaCaps;      // the device's super-AA capability word
  ULONG ulChipRefClock;     // 16-bit value at byte 32 of the chip-information block
  ULONG ulMemMgrFlags[2];   // flag words of the two memory-manager connections
  BOOL bMainEventsRegistered;
  ULONG ulFrameRate;        // the head's refresh rate from its information block, read while registered
  // in and out
  ULONG ulGpuCount;
  LONG lLinkWord;           // -1: no usable link
  ULONG ulLinkMask;
  ULONG ulSavedGpuCount;
  ULONG ulTiledLayoutMode;
};

// Typed read of one key: TRUE when the text was read (a failed read is tried once more). Kind 0 stores
// a boolean, 1 an integer, 2 a float; any other kind stores nothing.
BOOL bSettingsReadValue(const SettingsInputs* in, PCSTR key, ULONG kind, PVOID out);

// Common defaults and derived defaults into `words` (the size word is left alone).
void vSettingsDefaults(ULONG* words, const SettingsInputs* in);
// The keys read before the family's own settings slot.
void vSettingsReadEarly(ULONG* words, const SettingsInputs* in);
// The common keys with their rules, texture optimisation included.
void vSettingsReadCommon(ULONG* words, SettingsInputs* in);
void vSettingsDeriveTexOpt(ULONG* words);

inline FLOAT fSettingWord(const ULONG* words, ULONG w) { return std::bit_cast<FLOAT>(words[w]); }
inline void vSetSettingFloat(ULONG* words, ULONG w, FLOAT f) { words[w] = std::bit_cast<ULONG>(f); }
inline ULONGLONG ullSettingMaxLocalVb(const ULONG* words) {
  return ULONGLONG{words[SET_MaxLocalVbHigh]} << 32 | words[SET_MaxLocalVb];
}
