// Settings helpers both layers' slot 2 use.
#include "hwl/settings_common.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/device_record.h"

namespace {

// Fills setting fields, found by their offsets in a tail block, from defaults and from text
// supplied by a reader callback. Defaults must be written before the rows are read, because they
// overwrite whatever is there. The remaining helpers stand alone and derive adapter facts, a CPU
// speed test, tessellation data and clock ratios from their arguments.
constexpr ULONG kValueChars = 32;

// The number the text starts with (after blanks), in the given base; false when it starts with none.
bool bLeadingNumber(const char* text, int base, ULONGLONG* out) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good number look too large.
  errno = 0;
  const ULONGLONG v = std::strtoull(p, &end, base);
  if (end == p) return false;
  *out = errno == ERANGE ? ~0ull : v;
  return true;
}

}  // namespace

BOOL bHwlReadSettingValue(const SettingsInputs* reader, PCSTR key, ULONG kind, ULONG* field, ULONG rules) {
  // With this rule, text without a leading number fails and leaves the field as it was, while
  // 12abc reads as 12.
  if (!(rules & HWL_READ_KEEP_BAD_TEXT)) return bSettingsReadValue(reader, key, kind, field);
  if (!reader || !reader->pfnRead || !key || !field) return FALSE;
  char text[kValueChars + 1] = {};
  // As the common reader: one more try before the value counts as absent.
  if (!reader->pfnRead(reader->pvReadContext, key, text, kValueChars)) {
    std::memset(text, 0, sizeof(text));
    if (!reader->pfnRead(reader->pvReadContext, key, text, kValueChars)) return FALSE;
  }
  // The reader may fill all 32 characters without a terminator; the buffer has one more for it.
  text[kValueChars] = '\0';
  ULONGLONG value = 0;
  // Base 0 takes hexadecimal and octal prefixes, so 0x10 is 16 and 010 is 8. Booleans are read as
  // decimal, so 0x1 stops at the x and gives 0.
  if (!bLeadingNumber(text, kind == REG_VALUE_BOOL ? 10 : 0, &value)) return FALSE;
  *field = kind == REG_VALUE_BOOL ? (value != 0 ? 1 : 0) : static_cast<ULONG>(value & 0xFFFFFFFFu);
  return TRUE;
}

void vHwlReadSettingValues(const SettingsInputs* reader, void* tail, const HwlSettingValue* values, ULONG count,
                           ULONG rules) {
  if (!reader) return;
  for (ULONG i = 0; i < count; ++i) {
    bHwlReadSettingValue(reader, values[i].pszKey, values[i].ulKind, &ulHwlTailField(tail, values[i].offset), rules);
  }
}

void vHwlSettingDefaults(void* tail, const HwlSettingRow* rows, ULONG count) {
  for (ULONG i = 0; i < count; ++i) ulHwlTailField(tail, rows[i].offset) = rows[i].ulDefault;
}

void vHwlReadSettingRows(const SettingsInputs* reader, void* tail, const HwlSettingRow* rows, ULONG count,
                         ULONG rules) {
  if (!reader) return;
  for (ULONG i = 0; i < count; ++i) {
    // A row without a key has a default but cannot be overridden.
    if (!rows[i].pszKey) continue;
    bHwlReadSettingValue(reader, rows[i].pszKey, rows[i].ulKind, &ulHwlTailField(tail, rows[i].offset), rules);
  }
}

void vHwlAdapterFacts(const DeviceRecord* device, HwlAdapterFacts* f) {
  *f = {};
  if (!device) return;
  const ChipInfoBlocks& ci = device->ChipInfo;
  f->ulChipInfoVersion = ci.aulChipInfo[CHIPINFO_VERSION_WORD];
  f->ulMemoryWord = ci.aulChipInfo[CHIPINFO_MEMORY_WORD];
  f->ulCapsByte = ci.aulCaps[CHIPCAPS_ADAPTER_BYTE_WORD] & 0xFF;
  f->ulOverrideFlags = ci.aulCaps[CHIPCAPS_OVERRIDE_WORD];
  for (ULONG i = 0; i < HWL_OVERRIDE_WORDS; ++i) f->aulOverride[i] = ci.aulCaps[CHIPCAPS_OVERRIDE_WORD + 1 + i];
}

bool bHwlFastCpu(ULONG kind, ULONG mhz) {
  // The limits are exclusive: kind 8 passes at 1601 but not at 1600, while kinds 9, 23 and 24 pass
  // at any speed.
  return mhz > 1900 || (kind == 8 && mhz > 1600) || kind == 9 || (kind == 21 && mhz > 1400) || kind == 23 ||
         kind == 24;
}

void vHwlInitTesData(ULONG (&w)[HWL_TES_DATA_WORDS]) {
  std::memset(w, 0, sizeof(w));
  constexpr ULONG kFifteen = 0x41700000;  // 15.0f
  const struct {
    ULONG byte, value;
  } kWords[] = {{0, 7},          {4, 0x3C}, {8, 0x2000003C},  {36, 0x30}, {40, 0x20000030}, {52, 1},
                {56, kFifteen}, {68, 0},   {72, 0x20000030}, {84, 1},    {88, kFifteen}};
  // The table gives byte offsets, so 36 lands in word 9; words it does not list stay 0.
  for (const auto& k : kWords) w[k.byte / 4] = k.value;
}

BOOL bHwlTimestampClocks(ULONG gpus, const ULONG* freqs, ULONG* outFreq, double* outRatio) {
  for (ULONG i = 0; i < gpus; ++i) {
    // Stops at the first zero frequency, with entries for earlier GPUs already written, so the
    // outputs are complete only on TRUE.
    if (freqs[i] == 0) return FALSE;
    if (outFreq) outFreq[i] = freqs[i];
    // Ratios are relative to the first GPU: 27000 and 33750 give 1.0 and 1.25.
    if (outRatio) outRatio[i] = i == 0 ? 1.0 : static_cast<double>(freqs[i]) / freqs[0];
  }
  return TRUE;
}
