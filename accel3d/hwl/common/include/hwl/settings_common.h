// What the two layers' settings slots share: table-driven registry reads, the fast-CPU rule, the
// "TES1" data block, the per-GPU time-stamp clocks and the relocation capability.
#pragma once
#include <cstddef>

#include "core/settings.h"
#include "win/types.h"

// One registry value of a family tail: its key, its kind (REG_VALUE_BOOL or REG_VALUE_INT) and
// the byte offset of its field in the tail.
struct HwlSettingValue {
  PCSTR pszKey;
  ULONG ulKind;
  size_t offset;
};

inline ULONG& ulHwlTailField(void* tail, size_t offset) {
  return *reinterpret_cast<ULONG*>(static_cast<BYTE*>(tail) + offset);
}

// How a family reads its values. By default as the common record: text that is no number reads as
// 0 and a number too wide for 32 bits saturates. HWL_READ_KEEP_BAD_TEXT: text that does not start
// with a number leaves the field as it was, and a number too wide keeps its low 32 bits.
constexpr ULONG HWL_READ_COMMON = 0;
constexpr ULONG HWL_READ_KEEP_BAD_TEXT = 0x1;

// Reads one family value into its 32-bit field: a bool is a decimal number stored as 0/1, an int
// takes the base of its prefix. TRUE when the field was written.
BOOL bHwlReadSettingValue(const SettingsInputs* reader, PCSTR key, ULONG kind, ULONG* field,
                          ULONG rules = HWL_READ_COMMON);

// Reads the values in order; a value that cannot be read leaves its field as it was.
void vHwlReadSettingValues(const SettingsInputs* reader, void* tail, const HwlSettingValue* values, ULONG count,
                           ULONG rules);
template <size_t N>
void vHwlReadSettingValues(const SettingsInputs* reader, void* tail, const HwlSettingValue (&values)[N],
                           ULONG rules = HWL_READ_COMMON) {
  vHwlReadSettingValues(reader, tail, values, N, rules);
}

// One row of a family's settings table: the registry value (null for a field no value names), its
// kind, the family's default and the field's byte offset in the tail.
struct HwlSettingRow {
  PCSTR pszKey;
  ULONG ulKind;
  ULONG ulDefault;
  size_t offset;
};
// Writes every row's default; reads the rows that name a value, in order (as vHwlReadSettingValues).
void vHwlSettingDefaults(void* tail, const HwlSettingRow* rows, ULONG count);
void vHwlReadSettingRows(const SettingsInputs* reader, void* tail, const HwlSettingRow* rows, ULONG count,
                         ULONG rules);
template <size_t N>
void vHwlSettingDefaults(void* tail, const HwlSettingRow (&rows)[N]) {
  vHwlSettingDefaults(tail, rows, N);
}
template <size_t N>
void vHwlReadSettingRows(const SettingsInputs* reader, void* tail, const HwlSettingRow (&rows)[N], ULONG rules) {
  vHwlReadSettingRows(reader, tail, rows, N, rules);
}

// The adapter words the settings slots read from the display driver's chip-information records
// (the display driver's own layout, as with the rotation word): the chip-information version and the
// memory word in the chip-information block; the capability byte and the configuration-override block
// (flag word: bit 0 quad word, bit 2 unit word, bits 4-6 back-end words; then those words) in the
// caps block.
constexpr ULONG CHIPINFO_VERSION_WORD = 1;
constexpr ULONG CHIPINFO_MEMORY_WORD = 9;
constexpr ULONG CHIPCAPS_ADAPTER_BYTE_WORD = 3;
constexpr ULONG CHIPCAPS_OVERRIDE_WORD = 4;
constexpr ULONG HWL_OVERRIDE_WORDS = 5;  // quad, unit, back-end mask, count, maximum
struct HwlAdapterFacts {
  ULONG ulChipInfoVersion;
  ULONG ulMemoryWord;
  ULONG ulCapsByte;
  ULONG ulOverrideFlags;
  ULONG aulOverride[HWL_OVERRIDE_WORDS];
};
struct DeviceRecord;
void vHwlAdapterFacts(const DeviceRecord* device, HwlAdapterFacts* facts);

// A processor fast enough for the software vertex engine.
bool bHwlFastCpu(ULONG cpuKind, ULONG cpuMhz);

constexpr ULONG HWL_TES_DATA_WORDS = 32;
// The 128-byte block a locked "TES1" private surface returns.
void vHwlInitTesData(ULONG (&block)[HWL_TES_DATA_WORDS]);

// Per-GPU time-stamp frequencies and their ratios to GPU 0's; FALSE (nothing stored past the first
// zero) when a GPU reports 0, which turns the timestamp queries off. Null outputs store nothing.
BOOL bHwlTimestampClocks(ULONG gpus, const ULONG* freqs, ULONG* outFreq, double* outRatio);

// The device's relocation capability word: 1 when either adapter word reports high-part relocations.
inline ULONG ulHwlRelocCapability(ULONG adapterCaps0, ULONG adapterCaps1) {
  constexpr ULONG kRelocCapBit = 1u << 23;
  return ((adapterCaps0 | adapterCaps1) & kRelocCapBit) ? 1 : 0;
}
