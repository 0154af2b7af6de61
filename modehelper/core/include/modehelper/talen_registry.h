// Registry values by full path (a root name, a backslash, the sub-path) or under a display's device
// key. Reads use the registry directly; writes, key creation and deletes go through medpanel on a
// display of the maker's board, and only under the device key of a listed display.
#pragma once
#include "modehelper/modehelper_types.h"

// The value kinds that writes hand to medpanel.
constexpr DWORD TALEN_VALUE_KIND_DWORD = 0;
constexpr DWORD TALEN_VALUE_KIND_BINARY = 2;

class CTalenRegistry {
 public:
  // A missing key or value is no failure: 0, exists 0, size 0. With no buffer and a short size the
  // call is a size query.
  static DWORD GetRegValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD dwValueType, BYTE* pBuffer, DWORD* pdwSize,
                           BOOL* pbKeyExists, DWORD destination);
  static DWORD GetRegistryValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD* lpValue, BOOL* pbKeyExists,
                                DWORD destination);
  static DWORD GetRegistryValue(DWORD index, PCWSTR ptcValueName, DWORD* lpValue, BOOL* pbKeyExists, DWORD destination);
  // No value name (or an empty one) is the key's default value.
  static DWORD SetRegValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD kind, const BYTE* lpData, DWORD size,
                           DWORD destination);
  static DWORD SetRegistryDWORD(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD value, DWORD destination);
  static DWORD SetRegistryDWORD(DWORD index, PCWSTR ptcValueName, DWORD value, DWORD destination);
  static DWORD SetRegistryBinary(PCWSTR ptcPath, PCWSTR ptcValueName, const BYTE* lpValue, DWORD size,
                                 DWORD destination);
  static DWORD SetRegistryBinary(DWORD index, PCWSTR ptcValueName, const BYTE* lpValue, DWORD size, DWORD destination);
  static DWORD DeleteRegistryValue(PCWSTR ptcPath, PCWSTR ptcValueName, DWORD destination);
  static DWORD DeleteRegistryValue(DWORD index, PCWSTR ptcValueName, DWORD destination);
  static DWORD CreateRegistryPath(PCWSTR ptcPath, DWORD destination);
  // The caller closes the key with RegCloseKey.
  static DWORD CreateRegistryKey(PCWSTR ptcSubKey, HKEY hKey, DWORD subKeyLength, HKEY* hKResult, DWORD destination);
  // The first attached display whose medpanel supports the function on board type 6.
  static DWORD GetDisplayDeviceIndexForMedPanelOperation(DWORD* pdwIndex, PCWSTR pwcSupportedFunctionName,
                                                         DWORD destination);
  // Root names match at the start only, followed by the separator or the end; the sub-path is what
  // follows the separator. No root at the start: 13 when a root name appears later, else 31 unreported.
  static DWORD GetHKeyAndOrPathWithoutHKey(PCWSTR ptcPath, HKEY* phKey, PWSTR ptcKeyPath, DWORD keyPathChars,
                                           DWORD destination);
  // pbRet 1 when the path begins with the root name and its separator (or ends there), 0 when the name
  // is nowhere in the path; 13 when it appears elsewhere.
  static DWORD IsThisPathThisHKEY(PCWSTR ptcPath, PCWSTR ptcHKEYString, BOOL* pbRet, DWORD destination);
  // A new wide copy (LocalAlloc, freed by the caller) and its size n + 2.
  static DWORD AllocateAndCopyCharStringToWCHARString(PCSTR ptcString, PWSTR* ppwcString, DWORD* pSizeAllocated,
                                                      DWORD destination);
  // The library works in wide characters: the same string back and its length, nothing allocated.
  static DWORD AllocateAndCopyTCHARStringToWCHARString(PCWSTR ptcString, PCWSTR* ppwcString, DWORD* pSizeAllocated,
                                                       DWORD destination);
};
