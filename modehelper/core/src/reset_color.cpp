// The reset snapshot, colour formats and the deprecated mode setting of the main object: their own
// code is still to come. The snapshot is left empty, so a restore from it cannot succeed.
#include <cstring>

#include "later.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/talen_registry.h"

#define MHL(method) MH_LATER("MODEHELPER: Cmodehelper_DLL::", method)

DWORD Cmodehelper_DLL::RetrieveResetConfigurationData(ResetConfigurationData* pResetData, DWORD destination) {
  if (!pResetData) {
    TalenError(destination, u"MODEHELPER: Cmodehelper_DLL::RetrieveResetConfigData: pResetData is NULL\n",
               ERROR_INVALID_DATA)
        .Report();
    return ERROR_INVALID_DATA;
  }
  std::memset(pResetData, 0, sizeof(*pResetData));
  return ERROR_SUCCESS;
}
DWORD Cmodehelper_DLL::ResetDesktopConfig(const ResetConfigurationData*, PCWSTR, DWORD destination) {
  MHL("ResetDesktopConfig");
}
DWORD Cmodehelper_DLL::SetColorFormatWrapper(DWORD, const DWORD*, DWORD destination) { MHL("SetColorFormatWrapper"); }
DWORD Cmodehelper_DLL::RetrieveCurrentColorFormatData(BOOL, ColorFormatResetData*, DWORD destination) {
  MHL("RetrieveCurrentColorFormatData");
}
DWORD Cmodehelper_DLL::ResetColorFormat(const ColorFormatResetData*, BOOL, DWORD destination) {
  MHL("ResetColorFormat");
}
DWORD Cmodehelper_DLL::ForceModeSet(DWORD, DWORD destination) { MHL("ForceModeSet"); }
DWORD Cmodehelper_DLL::mhlSetNewMode(DWORD, DWORD destination) { MHL("mhlSetNewMode"); }

// Each step's failure is only a warning; an exception counts the step as failed.
DWORD Cmodehelper_DLL::ClearAndDeleteRegistryDWORD(DWORD index, PCWSTR valueName, DWORD destination) {
  auto step = [&](auto op, PCWSTR warning) -> bool {
    try {
      if (op() != ERROR_SUCCESS) TalenError(destination, warning, TALEN_LEVEL_WARNING, 0).Report();
      return true;
    } catch (...) {
      return false;
    }
  };
  const bool cleared = step([&] { return CTalenRegistry::SetRegistryDWORD(index, valueName, 0, destination); },
                            u"MODEHELPER: Warning: Cmodehelper_DLL::ClearAndDeleteRegistryDWORD: SetRegistryDWORD failed "
                            u"to Set Key to clear value\n");
  const bool deleted = step([&] { return CTalenRegistry::DeleteRegistryValue(index, valueName, destination); },
                            u"MODEHELPER: Warning: Cmodehelper_DLL::ClearAndDeleteRegistryDWORD: DeleteRegistryValue "
                            u"failed\n");
  return cleared || deleted ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}
