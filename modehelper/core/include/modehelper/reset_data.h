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

// A board's colour-format values as saved for a later restore.
struct ColorFormatResetData {
  DWORD enable30BitDesktop;  // 0 when absent
  DWORD staticPaletteMode;   // 0 when absent
  DWORD bitsPerPel;          // of the desktop, 32 when it cannot be told
  DWORD useDual10In24Bit;    // 0 when absent
  DWORD dual10Saved;         // 1: useDual10In24Bit belongs to the saved set and is restored
};
static_assert(sizeof(ColorFormatResetData) == 20);

// The colour format: 8, 16 or 32 bits per pixel, or 32 with the 30-bit desktop.
enum TalenColorFormat : DWORD {
  TALEN_COLOR_FORMAT_8BPP = 0,
  TALEN_COLOR_FORMAT_16BPP = 1,
  TALEN_COLOR_FORMAT_32BPP = 2,
  TALEN_COLOR_FORMAT_30BIT_DESKTOP = 3,
};

// The registry values under both heads' device keys that the driver reads at its next mode set.
inline constexpr char16_t TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR[] = u"TalenEnable30BitDesktop";
inline constexpr char16_t TALEN_REG_STATIC_PALETTE_MODE_STR[] = u"TalenStaticPaletteMode";
inline constexpr char16_t TALEN_REG_PALETTE_MODE_SWITCH_STR[] = u"TalenPaletteModeSwitch";
inline constexpr char16_t TALEN_REG_USE_DUAL10_IN_24BIT_STR[] = u"TalenUseDual10In24Bit";
