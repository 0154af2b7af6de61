// The main helper object: made by an exported function for one display, it finds the other head,
// both heads' data and the board's configuration, runs one method and is deleted. The wrappers of the
// service-library calls load medpanel (or installkit), resolve one entry, call it and free it again.
#pragma once
#include "modehelper/head_data.h"
#include "modehelper/reset_data.h"
#include "modehelper/wddm.h"

class Cmodehelper_DLL {
 public:
  // Throws the initialization's record on (rethrow flag set) after reporting it.
  Cmodehelper_DLL(DWORD destination, DWORD index);
  ~Cmodehelper_DLL();
  Cmodehelper_DLL(const Cmodehelper_DLL&) = delete;
  Cmodehelper_DLL& operator=(const Cmodehelper_DLL&) = delete;

  DWORD Initialize(DWORD index);
  DWORD InitializeDriverSpecificData();
  DWORD InitializeWDDM();
  static DWORD GetDesktopConfiguration(DWORD index, DWORD* pdwCurrentMode, DWORD* peCurrentConfig, DWORD destination);
  DWORD SetDesktopConfiguration(const DEVMODEW* pwdmHead0, DWORD requestedConfig, const DEVMODEW* pwdmHead1,
                                DWORD destination);
  static DWORD WriteDALObjectDataToRegistry(DWORD index0, DWORD index1, DWORD destination);
  static DWORD GetRotationForHead_WDDM(PCWSTR pwcDeviceName, DWORD headId, DWORD* pulAngle, DWORD destination);

  // The reset snapshot and its restore.
  DWORD RetrieveResetConfigurationData(ResetConfigurationData* pResetData, DWORD destination);
  DWORD RetrieveXPDMResetConfigData(XpdmResetData* pResetData, DWORD destination);
  DWORD RetrieveWDDMResetConfigData(WddmResetData* pResetData, DWORD destination);
  static DWORD ResetDesktopConfig(const ResetConfigurationData* pResetData, PCWSTR message, DWORD destination);
  // Colour formats. The display-index pair is head 0's and head 1's.
  DWORD SetColorFormatWrapper(DWORD format, const DWORD* pUseDual10In24Bit, DWORD destination);
  static DWORD SetColorFormat(const DWORD* dwDisplayDeviceIndex, DWORD format, LONG registryOnly,
                              DWORD enable30BitDesktop, DWORD staticPaletteMode, const DWORD* pUseDual10In24Bit,
                              DWORD destination);
  DWORD RetrieveCurrentColorFormatData(ColorFormatResetData* pResetData, DWORD index, BOOL dual10, DWORD destination);
  DWORD ResetColorFormat(const ColorFormatResetData* pResetData, LONG registryOnly, DWORD destination);
  static DWORD WriteColorFormatRegistryValues(DWORD index, DWORD enable30BitDesktop, DWORD staticPaletteMode,
                                              DWORD paletteModeSwitch, const DWORD* pUseDual10In24Bit,
                                              DWORD destination);
  DWORD ForceModeSet(DWORD format, DWORD destination);
  // Sets the value to 0, then deletes it; 31 only when both steps threw.
  static DWORD ClearAndDeleteRegistryDWORD(DWORD index, PCWSTR valueName, DWORD destination);
  // The deprecated mode setting: the modes are chosen here, every attempt goes to SetDesktopConfiguration.
  // `mode` is a TalenDesktopMode; values outside it answer 31.
  DWORD mhlSetNewMode(DWORD mode, DWORD destination);
  static DWORD GetCloneModeForOldSetMode(DEVMODEW* pdmCloneMode, const DEVMODEW* pdmHead1, const DEVMODEW* pdmHead0,
                                         DWORD currentConfig, DWORD destination);

  // The adapter configuration read at creation (WDDM) and the display it was read through.
  SavedAdapterDriverConfig m_savedAdapterConfig{};
  DWORD m_primaryIndex = 0;
  DEVMODEW m_primaryMode{};
  CTalenHeadData* m_pHeadData[2] = {};
  CTalenHeadData* m_pSavedHeadData[2] = {};
  DWORD m_currentConfig = 0;
  DWORD m_headDataReady = 0;

 private:
  void DeleteHeadData();
  DWORD m_destination;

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
