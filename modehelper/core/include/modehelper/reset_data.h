// Records the callers keep between a snapshot and its restore.
#pragma once
#include "modehelper/head_data.h"
#include "modehelper/wddm.h"

// The XP driver model's part of a reset record.
struct XpdmResetData {
  HeadDataRecord savedHead[2];
  DWORD desktopConfig;
  BYTE reserved2148[212];  // the WDDM part is longer
};
static_assert(sizeof(XpdmResetData) == sizeof(WddmResetData) && offsetof(XpdmResetData, desktopConfig) == 2144);

struct ResetConfigurationData {
  DWORD driverType;  // QeltDriverType of the snapshot
  DWORD primaryIndex;
  DEVMODEW primaryMode;
  DEVMODEW arrangement[8];
  union {
    XpdmResetData xpdm;
    WddmResetData wddm;
  };
};
static_assert(sizeof(ResetConfigurationData) == 4348 && offsetof(ResetConfigurationData, arrangement) == 228 &&
              offsetof(ResetConfigurationData, xpdm) == 1988 && offsetof(ResetConfigurationData, wddm) == 1988);

struct ColorFormatResetData {
  DWORD words[5];
};
static_assert(sizeof(ColorFormatResetData) == 20);
