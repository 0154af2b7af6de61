// One head of the board as the library found it: its display, head id, display-device record, mode
// and rotation; and helpers that ask medpanel for head ids and rotations.
#pragma once
#include "modehelper/modehelper_types.h"

struct HeadDataRecord {
  DWORD displayIndex;
  DWORD headId;  // 0 or 1
  DISPLAY_DEVICEW displayDevice;
  DEVMODEW devMode;  // the current mode, or the registry's when there is none
  DWORD rotation;    // as medpanel reported it when the object was made
};
static_assert(sizeof(HeadDataRecord) == 1072 && offsetof(HeadDataRecord, displayDevice) == 8 &&
              offsetof(HeadDataRecord, devMode) == 848 && offsetof(HeadDataRecord, rotation) == 1068);

constexpr size_t kTalenMonitorNameChars = 260;

class CTalenHeadData {
 public:
  // Raises its TalenError with the rethrow mark, after reporting it.
  CTalenHeadData(DWORD index, DWORD headId, DWORD rotation, DWORD destination);
  CTalenHeadData(HeadDataRecord record, PCWSTR monitorName);

  static DWORD InitializeHeadData(DWORD index, HeadDataRecord* pHeadData, DWORD headId, DWORD rotation,
                                  DWORD destination);
  DWORD UpdateDevMode(DWORD destination);
  DWORD UpdateWithCurrent(DWORD destination);
  // 0xFFFFFFFF stays in the out value unless a valid id was found.
  static DWORD GetHeadIDFromDisplayIndex(DWORD* pulHeadID, DWORD index, DWORD destination);
  static DWORD GetTalenGetRotationForHead(DWORD* pulciRotationAngle, PCWSTR pulInput, DWORD head, DWORD destination);
  // Both heads' rotations through one attached display of the two.
  static DWORD GetRotationAngleForEachHead(const DWORD* dwDisplayDeviceIndex, DWORD* ulCIRotationAngle,
                                           DWORD destination);

  HeadDataRecord record;
  WCHAR monitorName[kTalenMonitorNameChars];
};
