// The main helper object. So far it holds the wrappers of the service-library calls: each loads
// medpanel (or installkit), resolves one entry, calls it and frees the library again.
#pragma once
#include "modehelper/modehelper_types.h"

class Cmodehelper_DLL {
 public:
  static DWORD GetQeltDriverType(QeltDriverType* peDriverType, DWORD destination);
  static DWORD GetOtherHeadDisplayDeviceIndex(DWORD* pdwOtherIndex, DWORD index, DWORD destination);
  // Any failure with an output given answers the safe mode 800 x 600 at 60 Hz and 0.
  static DWORD QueryDefaultModeForSpecifiedHead(HDC hDC, DWORD head, DefaultMode* pDefaultMode, DWORD destination);
  // Reported to the event log.
  static DWORD IsLargeDisplay(BOOL* pbIsLargeDisplay, PCWSTR pwcDeviceName, DWORD kind);
  static DWORD GetZynASICGenerationAndChipID(DWORD* pdwValue, PCWSTR pwcDeviceName);
  static DWORD SetDriverAllowEnablingOfSecondHeadFlag(HDC hDC, DWORD destination);
  // The id is -1 unless medpanel gave one.
  static DWORD GetVexaConnectorID(PCWSTR pwcDeviceName, LONG* peVexaConnectorID, DWORD destination);
};
