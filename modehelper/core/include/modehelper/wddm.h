// The Windows display driver model's path: the adapter driver configuration that the display driver
// keeps for a board (read by DDCR request, written as the private data of a VidPn invalidation), the
// transitions built on it, and the configuration read and reset. No state; records are the callers'.
#pragma once
#include "modehelper/head_data.h"

// One head's part of the adapter configuration. The driver's own words are carried, never changed.
struct SubAdapterDriverConfig {
  DWORD driverWord0;
  DWORD disabled;  // 1: the head is off
  DWORD driverWord8;
  DWORD driverWord12;
  DWORD rotation;  // the driver's code
  DWORD driverWords20[7];
  DWORD controllerVector;  // bit 0 controller 1, bit 1 controller 2; 3 is clone
  DWORD displayVector[2];  // on controller 1 and 2: a one-bit display mask, 0 for none
  DWORD driverWord60;
  DWORD width, height, bitsPerPel, refreshRate;
};
static_assert(sizeof(SubAdapterDriverConfig) == 80 && offsetof(SubAdapterDriverConfig, rotation) == 16 &&
              offsetof(SubAdapterDriverConfig, controllerVector) == 48 &&
              offsetof(SubAdapterDriverConfig, displayVector) == 52 &&
              offsetof(SubAdapterDriverConfig, driverWord60) == 60 && offsetof(SubAdapterDriverConfig, width) == 64 &&
              offsetof(SubAdapterDriverConfig, refreshRate) == 76);

// Sub-configuration 0 belongs to the head of the display whose device context carried the request.
struct AdapterDriverConfig {
  DWORD size;  // 208
  BYTE driverData[44];
  SubAdapterDriverConfig sub[2];
};
static_assert(sizeof(AdapterDriverConfig) == 208 && offsetof(AdapterDriverConfig, sub) == 48);

// A copy and the display it is aligned to.
struct SavedAdapterDriverConfig {
  AdapterDriverConfig config;
  DWORD displayIndex;
};
static_assert(sizeof(SavedAdapterDriverConfig) == 212);

// The private data of the invalidation.
struct KmdPrivateData {
  DWORD size;  // 220
  DWORD kind;  // 2
  DWORD vidPnSourceId;
  AdapterDriverConfig config;
};
static_assert(sizeof(KmdPrivateData) == 220 && offsetof(KmdPrivateData, config) == 12);
constexpr DWORD kKmdPrivateDataKind = 2;

// The WDDM part of a reset record.
struct WddmResetData {
  AdapterDriverConfig savedConfig;
  DWORD desktopConfig;  // not read by the reset
  HeadDataRecord headData[2];
  DWORD dwSavedDDIndexForAdapterConfig;
};
static_assert(sizeof(WddmResetData) == 2360 && offsetof(WddmResetData, headData) == 212 &&
              offsetof(WddmResetData, dwSavedDDIndexForAdapterConfig) == 2356);

constexpr DWORD DDCRDI_AdapterGetDriverConfiguration = 0x11002D;

class CWDDM {
 public:
  // The record and its write.
  static DWORD GetDIAdapterConfig(HDC hDC, AdapterDriverConfig* pAdapterConfig, DWORD destination);
  // The invalidation's status (0 success), not reported here.
  static DWORD SetInvalidateVidPnConfig(HDC hDC, const AdapterDriverConfig* pAdapterConfig, DWORD destination);
  static DWORD SwapSubAdapterDriverConfigs_WDDM(AdapterDriverConfig* pAdapterConfig, DWORD destination);
  // *ppConfig is the saved copy aligned to `index` when one is given, else `scratch` read through hDC.
  static DWORD SetupWDDMAdapterDriverConfig(SavedAdapterDriverConfig** ppConfig, SavedAdapterDriverConfig* saved,
                                            DWORD index, HDC hDC, SavedAdapterDriverConfig* scratch,
                                            DWORD destination);
  // A context of the first display (positions 0, 1), else of the second (1, 0); the caller deletes it.
  static DWORD CreateDCFrompdwIndex_2(HDC* phDC, DWORD index0, DWORD index1, DWORD* pulConfigIndex0,
                                      DWORD* pulConfigIndex1, DWORD destination);
  static DWORD GetAdapterLUIDAndVidPnSourceIDFromHDC(HDC hDC, LUID* pAdapterLuid, UINT* puiVidPnSourceID,
                                                     DWORD destination);
  static DWORD GetAdapterLUIDAndVidPnSourceIDFromDeviceName(PCWSTR pwcDeviceName, LUID* pAdapterLuid,
                                                            UINT* puiVidPnSourceID, DWORD destination);
  // The name buffer holds kTalenDeviceNameChars characters.
  static DWORD GetDeviceNameFromHDCWide(HDC hDC, PWSTR pwcDeviceName, DWORD destination);
  static DWORD GetDeviceIndexFromHDC(HDC hDC, DWORD* pdwDisplayDeviceIndex, DWORD destination);

  // Transitions. Display indices and modes are pairs in head order; a mode of width 0 asks for none.
  static DWORD ForceModeSet(const DWORD* dwIndex, DWORD destination);
  static DWORD ChangeModesOfCurrentConfiguration(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet,
                                                 SavedAdapterDriverConfig* saved, DWORD destination);
  static DWORD SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination);
  static DWORD SetSingleDisplayFromDualView(const DEVMODEW* dmModeToSet, DWORD index, DWORD destination);
  static DWORD SetDualViewFromSingleDisplay(const DWORD* dwIndex, const DEVMODEW* dmModeToSet,
                                            SavedAdapterDriverConfig* saved, DWORD destination);
  static DWORD SwapSingleDisplayEnabledHead(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD destination);
  static DWORD SetCloneFromDualView(const DEVMODEW* wdmModeToSet, SavedAdapterDriverConfig* saved, DWORD index0,
                                    DWORD index1, DWORD destination);
  static DWORD SwapCloneHeads(const DEVMODEW* pwDMToSet, DWORD index, DWORD destination);
  static DWORD DisableHead_WDDM(HDC hDC, DWORD head, AdapterDriverConfig* pConfig, DWORD destination);

  // Configuration read and reset.
  static DWORD GetDesktopConfiguration(DWORD index, DWORD* peCurrentDesktopConfig, DWORD* pdwCurrentMode,
                                       DWORD destination);
  static DWORD GetRotationForHead(DWORD displayHeadId, DWORD index, DWORD askedHeadId, DWORD* pulRotation,
                                  DWORD destination);
  static DWORD SaveResetConfigData(const AdapterDriverConfig* pSavedAdapterDriverConfig, WddmResetData* pResetData,
                                   DWORD desktopConfig, const HeadDataRecord* HeadData, DWORD savedIndex,
                                   DWORD destination);
  static DWORD CreateResetDC(HDC* phDC, DWORD preferredIndex, DWORD otherIndex, BOOL* pbNeedToSwapSubConfigs,
                             DWORD destination);
  static DWORD ResetDesktopConfiguration(const WddmResetData* pResetData, DWORD destination);
};

// The display-configuration path of Windows 7 and later.
class CWDDM11 {
 public:
  // Both arrays come from LocalAlloc and are the caller's to free with LocalFree (also on failure,
  // when they are already null). The counts and arrays of the last query, or its error unreported.
  static DWORD CallQueryDisplayConfig(DISPLAYCONFIG_MODE_INFO** ppModeInfoArray, UINT* puiNumModeInfoArrayElements,
                                      UINT* puiNumPathArrayElements, DISPLAYCONFIG_PATH_INFO** ppPathInfoArray,
                                      DWORD destination);
  // SetDisplayConfig's own result.
  static DWORD CallSetDisplayConfig(DISPLAYCONFIG_PATH_INFO* pPathInfoArray, DISPLAYCONFIG_MODE_INFO* pModeInfoArray,
                                    UINT numPathArrayElements, UINT numModeInfoArrayElements, UINT flags,
                                    DWORD destination);
  static DWORD SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination);
  static DWORD DisableHead_WDDM_Win7(HDC hDC, DWORD head, DWORD destination);
};
