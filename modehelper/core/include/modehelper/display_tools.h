// The library's toolbox over the Windows display devices: a display index (the device number of
// EnumDisplayDevicesW with no device name) to its record, name, device context, modes and device key.
// Every operation returns 0 or a Win32 error number and reports to the destination.
#pragma once
#include "modehelper/modehelper_types.h"

class CTalenDisplayTools {
 public:
  static DWORD GetDisplayDeviceFromDisplayDeviceIndex(DISPLAY_DEVICEW* pDD, DWORD index, DWORD destination);
  // The same; its failure is reported as a warning.
  static DWORD GetDisplayDeviceWIDEFromDisplayDeviceIndex(DISPLAY_DEVICEW* pwDD, DWORD index, DWORD destination);
  // Name buffers hold kTalenDeviceNameChars characters.
  static DWORD GetDisplayDeviceNameFromDeviceIndex(PWSTR ptcDeviceName, DWORD index, DWORD destination);
  static DWORD GetDisplayDeviceNameWCHARFromDeviceIndex(PWSTR pwcDeviceName, DWORD index, DWORD destination);
  // Case matters; a name that is not listed gives 31 without a report.
  static DWORD GetDisplayDeviceIndexFromDeviceNameWCHAR(DWORD* pdwDeviceIndex, PCWSTR pwcDeviceName, DWORD destination);
  static DWORD GetIfDisplayDeviceIsWindowsPrimary(BOOL* pbIsPrimary, DWORD index, DWORD destination);
  static DWORD GetIfDisplayDeviceIsConnectedToDesktop(BOOL* pbIsConnected, DWORD index, DWORD destination);
  // The caller deletes the context with DeleteDC.
  static DWORD CreateDCFromDeviceIndex(HDC* phDC, DWORD index, DWORD destination);

  // iModeNum: ENUM_CURRENT_SETTINGS or ENUM_REGISTRY_SETTINGS only. A display that is not attached
  // yields a record holding only its size, with success.
  static DWORD GetCurrentDevModeFromDisplayDevice(const DISPLAY_DEVICEW* pDD, DEVMODEW* pDM, DWORD iModeNum,
                                                  DWORD destination);
  static DWORD GetCurrentDevModeWIDEFromDisplayDevice(const DISPLAY_DEVICEW* pwDD, DEVMODEW* pwDM, DWORD iModeNum,
                                                      DWORD destination);
  static DWORD GetCurrentDevModeFromDisplayDeviceIndex(DEVMODEW* pDM, DWORD index, DWORD iModeNum, DWORD destination);

  // Fills pdm from the device's mode (when a device is given), then the given fields; dmFields is
  // left as the system filled it.
  static DWORD SetupDevModeStruct(const DISPLAY_DEVICEW* pDD, DEVMODEW* pdm, DWORD iModeNum, const DWORD* width,
                                  const DWORD* height, DWORD bitsPerPel, const DWORD* refreshRate, BOOL force32Bpp,
                                  LONG xPosition, BOOL setX, DWORD destination);
  static DWORD SetupDevModeStructFromDisplayDeviceIndex(DEVMODEW* pdm, DWORD index, DWORD iModeNum, const DWORD* width,
                                                        const DWORD* height, const DWORD* refreshRate, BOOL force32Bpp,
                                                        DWORD destination);
  static DWORD SetupDevModeStructFromDisplayDeviceIndexModeRequired(DEVMODEW* pdm, DWORD index, DWORD iModeNum,
                                                                    DWORD width, DWORD height, DWORD refreshRate,
                                                                    DWORD destination);
  static DWORD SetupSafeModeDevModeStruct(const DISPLAY_DEVICEW* pDD, DEVMODEW* pdm, DWORD iModeNum, BOOL setX,
                                          LONG xPosition, DWORD destination);
  // On the current mode, else on the registry mode.
  static DWORD SetupSafeModeDevModeStructFromDisplayDeviceIndex(BOOL setX, DEVMODEW* wdmModeToSet, DWORD index,
                                                                LONG xPosition, DWORD destination);

  // Walks the driver's raw modes so that the system fetches its current list; 31 when none was read.
  static DWORD RefreshModeListFromDeviceNameW(PCWSTR pwcDeviceName, DWORD destination);
  static DWORD RefreshModeListFromDeviceIndex(DWORD index, DWORD destination);
  // Both displays of a head pair; the results are not examined.
  static void RefreshModeListsOfPair(const DWORD* dwDisplayDeviceIndex, DWORD destination);
  // The primary display: the last primary whose current mode reads; moves it with CDS_SET_PRIMARY,
  // the new primary at (0, 0) and the old one right of it.
  static DWORD SaveCurrentPrimaryDisplay(DEVMODEW* pwDM, DWORD* pulIndexPrimary, DWORD destination);
  static DWORD SaveCurrentPrimaryDisplayWIDE(DEVMODEW* pwDM, DWORD* pulIndexPrimary, DWORD destination);
  static DWORD SetPrimaryDisplayWIDE(const DEVMODEW* pwDM, DWORD index, DWORD destination);
  // Makes the display primary again only when it is attached and not primary.
  static DWORD ResetPrimaryDisplay(DWORD index, const DEVMODEW* pwDM, DWORD destination);
  // Arrangement lists of DEVMODEW (220) or DEVMODEA (156) elements; an empty device name ends a list.
  // Failed checks are reported as assertion texts on the debugger output.
  static BOOL SaveDesktopArrangement(void* modeList, DWORD ulListSize, DWORD ulElementSize);
  static BOOL ResetDesktopArrangement(const void* modeList, DWORD listSize, DWORD ulElementSize);

  // Writes the current mode to the registry without changing the screen.
  static DWORD UpdateWindowsRegistryWithNewMode(DWORD index, DWORD destination);
  // "HKEY_LOCAL_MACHINE\..." of the display's device key, in a LocalAlloc block the caller frees
  // with LocalFree; its length in characters.
  static DWORD GetDeviceRegistryKey(PWSTR* pptcDeviceKey, DWORD index, LONG* plReturnStringLength, DWORD destination);
};
