// Settings helpers both layers' slot 2 use.
#include "hwl/settings_common.h"

#include <cstring>

void vHwlReadSettingValues(const SettingsInputs* reader, void* tail, const HwlSettingValue* values, ULONG count) {
  if (!reader) return;
  for (ULONG i = 0; i < count; ++i) {
    bSettingsReadValue(reader, values[i].pszKey, values[i].ulKind, &ulHwlTailField(tail, values[i].offset));
  }
}

bool bHwlFastCpu(ULONG kind, ULONG mhz) {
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
  for (const auto& k : kWords) w[k.byte / 4] = k.value;
}

BOOL bHwlTimestampClocks(ULONG gpus, const ULONG* freqs, ULONG* outFreq, double* outRatio) {
  for (ULONG i = 0; i < gpus; ++i) {
    if (freqs[i] == 0) return FALSE;
    if (outFreq) outFreq[i] = freqs[i];
    if (outRatio) outRatio[i] = i == 0 ? 1.0 : static_cast<double>(freqs[i]) / freqs[0];
  }
  return TRUE;
}
