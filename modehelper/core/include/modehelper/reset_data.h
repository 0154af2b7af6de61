// Records the callers keep between a snapshot and its restore.
#pragma once
#include "modehelper/head_data.h"

struct ResetConfigurationData {
  DWORD driverType;  // QeltDriverType of the snapshot
  DWORD primaryIndex;
  DEVMODEW primaryMode;
  DEVMODEW arrangement[8];
  HeadDataRecord savedHead[2];  // XPDM part
  DWORD desktopConfig;
  BYTE reserved4136[212];
};
static_assert(sizeof(ResetConfigurationData) == 4348 && offsetof(ResetConfigurationData, arrangement) == 228 &&
              offsetof(ResetConfigurationData, savedHead) == 1988 &&
              offsetof(ResetConfigurationData, desktopConfig) == 4132);

struct ColorFormatResetData {
  DWORD words[5];
};
static_assert(sizeof(ColorFormatResetData) == 20);
