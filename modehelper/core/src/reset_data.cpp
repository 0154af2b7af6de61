// The reset snapshot: the primary display with its mode, the arrangement of all displays and both
// heads' driver-model state, taken before every change and rebuilt from when a change fails.
#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/xpdm.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

// Copies the object's saved display state into one record and rebuilds the desktop from such a
// record. The driver type found at save time selects the XPDM or WDDM part, and a restore goes
// ahead only if the running driver has the same type. ResetDesktopConfig checks the record, makes
// sure a head is on, restores the driver's configuration, writes the registry data, and then puts
// back the arrangement and the primary display. The arrangement and the primary go through
// CTalenDisplayTools, while the head records, current configuration and primary mode are read from
// members that must be up to date beforehand.
#define MRD(method, text) MH_TEXT("MODEHELPER: Cmodehelper_DLL::", method, text)

namespace {
// This count goes to both the save and the restore and must not exceed the arrangement array in
// the record, since the save clears that many elements. A ninth attached display makes the save
// fail.
constexpr DWORD kArrangementElements = 8;
// Marks a head whose display index is not known, either because the record has no heads or because
// this value was saved.
constexpr DWORD kUnknownIndex = 0xFFFFFFFFu;

// Reports without leaving the caller, so it suits problems after which the restore goes on.
void report(DWORD destination, PCWSTR text, DWORD number) {
  TalenError(destination, text, TALEN_LEVEL_ERROR, number).Report();
}

bool wellFormedMode(const DEVMODEW& m) { return m.dmSize == sizeof(DEVMODEW) && mh::Terminated(m.dmDeviceName); }
// The name checked is the one in displayDevice, because that is what reenableOneHead passes to
// Windows.
bool wellFormedHead(const HeadDataRecord& h) {
  return mh::Terminated(h.displayDevice.DeviceName) && h.devMode.dmSize == sizeof(DEVMODEW);
}

// The saved head records of a record of type 1 or 2; null for any other type.
const HeadDataRecord* savedHeads(const ResetConfigurationData& r) {
  // driverType decides which part of the record is read, so it has to be set correctly before the
  // heads are used.
  if (r.driverType == QELT_DRIVER_XPDM) return r.xpdm.savedHead;
  if (r.driverType == QELT_DRIVER_WDDM) return r.wddm.headData;
  return nullptr;
}

// A caller's record is used only when every name it hands on ends inside its field and every mode
// record has its own size; otherwise the rebuild would read past the record.
bool wellFormed(const ResetConfigurationData& r) {
  if (!wellFormedMode(r.primaryMode)) return false;
  for (const auto& m : r.arrangement) {
    // Unused slots are all zero, so their dmSize would fail the check; stopping at the first empty
    // name keeps a short list valid. With two displays, slots 2 to 7 are not examined.
    if (!m.dmDeviceName[0]) break;
    if (!wellFormedMode(m)) return false;
  }
  if (const HeadDataRecord* heads = savedHeads(r))
    for (int h = 0; h < 2; ++h)
      if (!wellFormedHead(heads[h])) return false;
  return true;
}

// Both heads off (or their state unknown): head 0, else head 1, is put back at the safe mode.
void reenableOneHead(const HeadDataRecord* heads, DWORD destination) {
  // A head counts as off until a query succeeds and says otherwise, so a failed query leads to an
  // attempt to switch a head on.
  BOOL attached[2] = {FALSE, FALSE};
  for (int h = 0; h < 2; ++h) {
    BOOL on = FALSE;
    if (CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on, heads[h].displayIndex, destination) ==
        ERROR_SUCCESS)
      attached[h] = on;
  }
  // One working head is enough for the rest of the restore, so nothing is changed then.
  if (attached[0] || attached[1]) return;
  // Holds the latest Windows result for the final report. If head 0 fails with -2 and no safe mode
  // can be built for head 1, the report carries 0xFFFFFFFE; it stays 0 if no change was tried at
  // all.
  LONG last = 0;
  for (int h = 0; h < 2; ++h) {
    DEVMODEW mode{};
    if (CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex(FALSE, &mode, heads[h].displayIndex, 0,
                                                                              destination) != ERROR_SUCCESS) {
      report(destination,
             u"MODEHELPER: Warning: Cmodehelper_DLL::ResetDesktopConfig: SetupSafeModeDevModeStructFromDisplayDeviceIndex "
             u"Failed.  Failed to re-enable this head when both heads are disabled or we were unable to determine if "
             u"both heads were disabled.  Trying other head.\n",
             0);
      continue;
    }
    // These flags name the members Windows should take from the safe mode; members without a flag
    // would be ignored.
    mode.dmFields = DM_POSITION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;
    PCWSTR name = heads[h].displayDevice.DeviceName;
    // Each head gets two tries: first the mode is stored in the registry and applied by a separate
    // call, and if storing fails, it is set directly with CDS_RESET.
    last = ChangeDisplaySettingsExW(name, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr);
    if (last == DISP_CHANGE_SUCCESSFUL) {
      // Success is judged by the storing call above; the result of this one is not looked at.
      ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, CDS_RESET, nullptr);
      return;
    }
    last = ChangeDisplaySettingsExW(name, &mode, nullptr, CDS_RESET | CDS_UPDATEREGISTRY, nullptr);
    if (last == DISP_CHANGE_SUCCESSFUL) return;
    report(destination,
           u"MODEHELPER: Warning: Cmodehelper_DLL::ResetDesktopConfig: Failed to re-enable this head when both heads "
           u"are disabled or we were unable to determine if both heads were disabled.  Trying other head.\n",
           0);
  }
  // Reached only when neither head could be set. The method returns nothing, so the caller carries
  // on with the restore either way.
  report(destination,
         u"MODEHELPER: Warning: Cmodehelper_DLL::ResetDesktopConfig: Failed to re-enable either head. If both heads "
         u"were disabled then reset configuration will probably fail, but we'll try anyway.\n",
         static_cast<DWORD>(last));
}
}  // namespace

// Fills the record in steps, so after a failure it may be partly filled and must not be used for a
// restore.
DWORD Cmodehelper_DLL::RetrieveResetConfigurationData(ResetConfigurationData* pResetData, DWORD destination) {
  return Frame(destination, MRD("RetrieveResetConfigurationData", "Exception Encountered!"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MRD("RetrieveResetConfigData", "pResetData is NULL"));
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    // The type is asked for before the record is cleared, so a failure here leaves the caller's
    // data as it was.
    if (DWORD rc = GetQeltDriverType(&type, destination); rc != ERROR_SUCCESS) return rc;
    std::memset(pResetData, 0, sizeof(*pResetData));
    // The primary comes from the members and is not read from Windows again, whereas the
    // arrangement below is read live.
    pResetData->primaryIndex = m_primaryIndex;
    pResetData->primaryMode = m_primaryMode;
    if (!CTalenDisplayTools::SaveDesktopArrangement(pResetData->arrangement, kArrangementElements, sizeof(DEVMODEW)))
      Fail(destination,
           MRD("RetrieveResetConfigurationData", "CTalenDisplayTools::SaveDesktopArrangement Failed"),
           ERROR_GEN_FAILURE);
    // driverType is stored along with the matching part, because savedHeads and ResetDesktopConfig
    // later use it to find that part.
    if (type == QELT_DRIVER_XPDM) {
      pResetData->driverType = QELT_DRIVER_XPDM;
      Check(RetrieveXPDMResetConfigData(&pResetData->xpdm, destination), destination,
            MRD("RetrieveResetConfigurationData", "RetrieveXPDMResetConfigData Failed"));
    } else if (type == QELT_DRIVER_WDDM) {
      pResetData->driverType = QELT_DRIVER_WDDM;
      Check(RetrieveWDDMResetConfigData(&pResetData->wddm, destination), destination,
            MRD("RetrieveResetConfigurationData", "RetrieveWDDMResetConfigData Failed"));
    } else {
      Fail(destination, MRD("RetrieveResetConfigurationData", "Unknown Driver Type"), ERROR_GEN_FAILURE);
    }
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::RetrieveXPDMResetConfigData(XpdmResetData* pResetData, DWORD destination) {
  return Frame(destination, MRD("RetrieveXPDMResetConfigData", "Exception Encountered!"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MRD("RetrieveXPDMResetConfigData", "pResetData is NULL"));
    // The records are copied by value, so later changes to the saved heads do not reach the
    // snapshot. Both head pointers must be set before this call.
    for (int h = 0; h < 2; ++h) pResetData->savedHead[h] = m_pSavedHeadData[h]->record;
    pResetData->desktopConfig = m_currentConfig;
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::RetrieveWDDMResetConfigData(WddmResetData* pResetData, DWORD destination) {
  return Frame(destination, MRD("RetrieveWDDMResetConfigData", "Exception Encountered!"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MRD("RetrieveWDDMResetConfigData", "pResetData is NULL"));
    // The head records sit behind two separate pointers, so they are copied into one array that
    // can be passed as a pair.
    const HeadDataRecord pair[2] = {m_pSavedHeadData[0]->record, m_pSavedHeadData[1]->record};
    Check(CWDDM::SaveResetConfigData(&m_savedAdapterConfig.config, pResetData, m_currentConfig, pair,
                                     m_savedAdapterConfig.displayIndex, destination),
          destination, MRD("RetrieveWDDMResetConfigData", "SaveResetConfigData Failed"));
    return ERROR_SUCCESS;
  });
}

// Rebuilds the desktop from a record made by RetrieveResetConfigurationData. The order matters:
// the driver's configuration comes first, and the Windows arrangement and primary are laid over
// it. A null message means no dialog is shown.
DWORD Cmodehelper_DLL::ResetDesktopConfig(const ResetConfigurationData* pResetData, PCWSTR message, DWORD destination) {
  return Frame(destination, MRD("ResetDesktopConfig", "Exception Encountered!"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MRD("ResetDesktopConfig", "pResetData is NULL"));
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    if (DWORD rc = GetQeltDriverType(&type, destination); rc != ERROR_SUCCESS) return rc;
    const ResetConfigurationData& r = *pResetData;
    // The whole record is checked before the first display change, so a malformed one is refused
    // with the desktop untouched.
    Require(wellFormed(r), destination,
            MRD("ResetDesktopConfig", "pResetData holds a name or mode record that does not fit its field"));
    const HeadDataRecord* heads = savedHeads(r);
    DWORD index[2] = {kUnknownIndex, kUnknownIndex};
    if (heads) {
      index[0] = heads[0].displayIndex;
      index[1] = heads[1].displayIndex;
    }
    // Without both indices the attempt to switch a head on is skipped with a warning, and the
    // restore still goes on.
    if (!heads || index[0] == kUnknownIndex || index[1] == kUnknownIndex)
      report(destination,
             u"MODEHELPER: Warning: Cmodehelper_DLL::ResetDesktopConfig: Failed to get display device indecies for "
             u"both heads from saved data, reset configuration may fail\n",
             0);
    else
      reenableOneHead(heads, destination);

    // This comes after the heads are handled, so a head may already have been switched on when a
    // record for another driver type is refused.
    Require(r.driverType == type, destination,
            MRD("ResetDesktopConfig",
                "Unknown Driver Type or, Driver Type and ResetConfig Type don't match"),
            ERROR_GEN_FAILURE);
    if (type == QELT_DRIVER_XPDM) {
      DWORD config = 0, mode = 0;
      // Head 0 is asked first and head 1 only if that fails or gives configuration 0, which counts
      // as no answer. If head 0 gives 0 and head 1 gives 2, the restore runs with 2; if both give
      // 0, it fails with ERROR_GEN_FAILURE.
      DWORD rc = CXPDM::GetDesktopConfiguration(&config, &mode, index[0], destination);
      if (rc != ERROR_SUCCESS || config == 0) {
        rc = CXPDM::GetDesktopConfiguration(&config, &mode, index[1], destination);
        if (rc == ERROR_SUCCESS && config == 0) rc = ERROR_GEN_FAILURE;
        Check(rc, destination, MRD("ResetDesktopConfig", "CXPDM::GetDesktopConfiguration Failed"));
      }
      Check(CXPDM::ResetDesktopConfig(config, &r.xpdm, destination), destination,
            MRD("ResetDesktopConfig", "CXPDM::ResetDesktopConfiguration Failed"));
    } else {
      Check(CWDDM::ResetDesktopConfiguration(&r.wddm, destination), destination,
            MRD("ResetDesktopConfig", "CWDDM::ResetDesktopConfiguration Failed"));
    }
    // A failed registry write is only a warning and ends the call as a success here, so the
    // arrangement, primary and message steps below run only after a successful write.
    if (WriteDALObjectDataToRegistry(index[0], index[1], destination) != ERROR_SUCCESS) {
      report(destination,
             u"MODEHELPER: Warning: New Configuration was Successfully set but a failure occured while writing save "
             u"data to the registry.\nConfiguration may not remain the same after reboot.\n",
             0);
      return ERROR_SUCCESS;
    }
    // The element size must match the one used for the save, or the elements would be read at the
    // wrong offsets.
    if (!CTalenDisplayTools::ResetDesktopArrangement(r.arrangement, kArrangementElements, sizeof(DEVMODEW)))
      Fail(destination, MRD("ResetDesktopConfig", "CTalenDisplayTools::ResetDesktopArrangement Failed"),
           ERROR_GEN_FAILURE);
    // The arrangement step already marks the display at the origin as primary, so this changes
    // something only if the saved primary is attached but does not hold that role.
    Check(CTalenDisplayTools::ResetPrimaryDisplay(r.primaryIndex, &r.primaryMode, destination), destination,
          MRD("ResetDesktopConfig", "CTalenDisplayTools::ResetPrimaryDisplay Failed"));
    // MessageBoxW waits until the user closes it, so the call does not return before then.
    if (message) MessageBoxW(nullptr, message, u"MODEHELPER: Reset Adapter Configuration", MB_ICONINFORMATION);
    return ERROR_SUCCESS;
  });
}
