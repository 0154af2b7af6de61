// modehelper's exported functions ("modehelper.dll"), bound by name with GetProcAddress.
#pragma once
#include "modehelper/ddcr.h"
#include "modehelper/reset_data.h"

#pragma GCC visibility push(default)
extern "C" {
BOOL WINAPI SetNewMode(DWORD mode, DWORD index);
DWORD WINAPI GetCurrentMode(DWORD index);
BOOL WINAPI bDisableHead_WDDM(HDC hDC);
// The element size tells the two record kinds apart: DEVMODEW is 220 bytes and DEVMODEA 156, the
// 64 bytes between them being two 32-character names at one extra byte per character.
BOOL WINAPI bSaveDesktopArrangement(void* pDevModeList, DWORD count, DWORD elementSize);
BOOL WINAPI bResetDesktopArrangement(void* pDevModeList, DWORD count, DWORD elementSize);
// The snapshot filled here is the input of ResetDesktopConfiguration, so it has to be taken before
// the configuration is changed.
DWORD WINAPI RetrieveResetConfigurationData(PCWSTR pwcDeviceName, ResetConfigurationData* pResetData,
                                            DWORD destination);
DWORD WINAPI ResetDesktopConfiguration(const ResetConfigurationData* pResetData, PCWSTR message, DWORD destination);
DWORD WINAPI SetTalenColorFormat(PCWSTR pwcDeviceName, DWORD format, const DWORD* pUseDual10In24Bit,
                                 DWORD destination);
// The index comes first and the output second, the reverse of the Cmodehelper_DLL method of the
// same name.
DWORD WINAPI GetOtherHeadDisplayDeviceIndex(DWORD index, DWORD* pdwOtherIndex, DWORD destination);
DWORD WINAPI RefreshModeListFromDeviceIndex(DWORD index, DWORD destination);
DWORD WINAPI RefreshModeListFromDeviceName(PCWSTR pwcDeviceName, DWORD destination);
DWORD WINAPI GetCurrentDesktopConfiguration(PCWSTR pwcDeviceName, DWORD* peCurrentDesktopConfig, DWORD destination);
// The configuration precedes both modes here, while the Cmodehelper_DLL method takes it between
// them; keep the order straight when forwarding.
DWORD WINAPI SetDesktopConfiguration(PCWSTR pwcDeviceName, DWORD config, const DEVMODEW* pwdmHead0,
                                     const DEVMODEW* pwdmHead1, DWORD destination);
// Pairs with TalenResetColorFormat, which takes this record back.
DWORD WINAPI RetrieveCurrentColorFormatResetData(PCWSTR pwcDeviceName, BOOL dual10, ColorFormatResetData* pResetData,
                                                 DWORD destination);
DWORD WINAPI TalenResetColorFormat(PCWSTR pwcDeviceName, const ColorFormatResetData* pResetData, BOOL registryOnly,
                                   DWORD destination);
DWORD WINAPI TalenGetRotationForHead_WDDM(PCWSTR pwcDeviceName, DWORD headId, DWORD* pulciRotationAngle,
                                          DWORD destination);
DWORD WINAPI TalenForceModeSet(PCWSTR pwcDeviceName, DWORD format, DWORD destination);
// Source ids are numbered per adapter, so the LUID and the id are only meaningful together. A LUID
// is unique only until the system restarts and should not be stored.
DWORD WINAPI GetAdapterLUIDAndVidPnSourceIDFromDeviceName(PCWSTR pwcDeviceName, LUID* pLuid, UINT* pSourceId,
                                                          DWORD destination);
DWORD WINAPI GetAdapterLUIDAndVidPnSourceIDFromHDC(HDC hDC, LUID* pLuid, UINT* pSourceId, DWORD destination);
BOOL WINAPI modehelperDllMain(HMODULE module, DWORD reason, void* reserved);
}
#pragma GCC visibility pop
