// The operating system as one code.
#pragma once
#include "modehelper/modehelper_types.h"

class CTalenOS {
 public:
  // The code is 0 unless the system is one of the table's.
  static DWORD GetOSVersion(TalenOSVersion* peOSVersion, DWORD destination);
  static bool IsVistaOrServer2008(TalenOSVersion version);
};
