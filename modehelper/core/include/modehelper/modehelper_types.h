// Types shared by the helper library's classes and its exported functions.
#pragma once
#include "user/win32.h"

// The operating system, as the library branches on it.
enum TalenOSVersion : DWORD {
  TALEN_OS_UNKNOWN = 0,
  TALEN_OS_WINDOWS_95 = 1,
  TALEN_OS_WINDOWS_98 = 2,
  TALEN_OS_WINDOWS_ME = 3,
  TALEN_OS_WINDOWS_2000 = 4,
  TALEN_OS_WINDOWS_XP = 5,
  TALEN_OS_SERVER_2003 = 6,
  TALEN_OS_SERVER_2003_R2 = 7,
  TALEN_OS_VISTA = 8,
  TALEN_OS_SERVER_2008 = 9,
  TALEN_OS_WINDOWS_7 = 10,
  TALEN_OS_SERVER_2008_R2 = 11,
};

// The display-driver model that medpanel reports; other values are unknown to the callers.
enum QeltDriverType : DWORD {
  QELT_DRIVER_UNKNOWN = 0,
  QELT_DRIVER_XPDM = 1,
  QELT_DRIVER_WDDM = 2,
};

// The configuration the driver keeps for the board.
enum TalenDesktopConfig : DWORD {
  TALEN_CONFIG_SINGLE_VIEW = 1,
  TALEN_CONFIG_CLONE = 2,
  TALEN_CONFIG_DUAL_VIEW = 4,
};

// The arrangement as a user sees it: what the deprecated mode setting takes and GetCurrentMode gives.
enum TalenDesktopMode : DWORD {
  TALEN_MODE_SINGLE_DISPLAY = 1,  // dual view with one display attached
  TALEN_MODE_CLONE = 2,
  TALEN_MODE_DUAL_VIEW = 4,  // both displays attached
  TALEN_MODE_PORT_SINGLE_VIEW = 8,
  TALEN_MODE_SINGLE_VIEW = 16,
};

struct DefaultMode {
  DWORD width;
  DWORD height;
  DWORD refreshRate;
};
static_assert(sizeof(DefaultMode) == 12);

// The safe mode that topology changes and failed default-mode queries fall back to.
constexpr DWORD kTalenSafeWidth = 800;
constexpr DWORD kTalenSafeHeight = 600;
constexpr DWORD kTalenSafeBitsPerPel = 32;
constexpr DWORD kTalenSafeRefresh = 60;

constexpr size_t kTalenDeviceNameChars = 32;
