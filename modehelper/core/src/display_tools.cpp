// Display devices and their modes through the Windows display interfaces.
#include "modehelper/display_tools.h"

#include <cstring>

#include "frame.h"
#include "modehelper/talen_os.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

// Method names are given as text here, so renaming a method means changing its messages by hand.
#define TDT(method, text) MH_TEXT("CTalenDisplayTools::", method, text)
#define TDT_EXCEPTION(method) TDT(method, "Exception Encountered!")
// This one operation's messages carry the module prefix.
#define TDT_SAFE(text) \
  MH_TEXT("MODEHELPER: CTalenDisplayTools::", "SetupSafeModeDevModeStructFromDisplayDeviceIndex", text)

namespace {
constexpr char16_t kMachineRoot[] = u"HKEY_LOCAL_MACHINE\\";

// Just the two special numbers pass; a plain mode index such as 0 is refused.
bool validModeNum(DWORD iModeNum) { return iModeNum == ENUM_CURRENT_SETTINGS || iModeNum == ENUM_REGISTRY_SETTINGS; }

// Windows needs cb set before the call to know the record's size, so it is written after the
// clearing. The null device name asks for display adapters rather than their monitors. FALSE also
// marks the end of the list, which the name search relies on to stop.
BOOL enumDisplay(DWORD index, DISPLAY_DEVICEW* out) {
  std::memset(out, 0, sizeof(*out));
  out->cb = sizeof(DISPLAY_DEVICEW);
  return EnumDisplayDevicesW(nullptr, index, out, 0);
}

// The caller's buffer must hold kTalenDeviceNameChars characters. A longer name is cut to one less
// than that, leaving room for the terminating zero. Characters after the terminator are left as
// they were.
void copyName(PWSTR out, const DISPLAY_DEVICEW& dd) {
  std::u16string name = mh::Field(dd.DeviceName);
  if (name.size() >= kTalenDeviceNameChars) name.resize(kTalenDeviceNameChars - 1);
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
}

// Both mode reads: the twins differ only in their texts.
struct ModeTexts {
  PCWSTR noDevice, noMode, badModeNum, enumFailed;
};

// The checks run in the order of the arguments, and the mode is read into a local record, so a
// refused call or a reported read failure leaves out unchanged.
DWORD readMode(const DISPLAY_DEVICEW* dd, DEVMODEW* out, DWORD iModeNum, DWORD destination, const ModeTexts& t) {
  Require(dd != nullptr, destination, t.noDevice);
  Require(out != nullptr, destination, t.noMode);
  Require(validModeNum(iModeNum), destination, t.badModeNum);
  DEVMODEW local{};
  local.dmSize = sizeof(DEVMODEW);
  std::u16string name = mh::Field(dd->DeviceName);
  BOOL ok = EnumDisplaySettingsW(name.c_str(), iModeNum, &local);
  // A failed read is an error just for a display on the desktop. For one off the desktop it counts
  // as success, so ERROR_SUCCESS alone does not tell a caller that a real mode was found.
  if (!ok && (dd->StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) Fail(destination, t.enumFailed, ERROR_GEN_FAILURE);
  // A display off the desktop has no mode: the record then holds only its size.
  std::memset(out, 0, sizeof(*out));
  *out = local;
  return ERROR_SUCCESS;
}
}  // namespace

// Fills a local record first, so a failed enumeration leaves the caller's record as it was.
DWORD CTalenDisplayTools::GetDisplayDeviceFromDisplayDeviceIndex(DISPLAY_DEVICEW* pDD, DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetDisplayDeviceFromDisplayDeviceIndex"), [&]() -> DWORD {
    Require(pDD != nullptr, destination, TDT("GetDisplayDeviceFromDisplayDeviceIndex", "pDD is NULL"));
    DISPLAY_DEVICEW local;
    Require(enumDisplay(index, &local), destination,
            TDT("GetDisplayDeviceFromDisplayDeviceIndex", "EnumDisplayDevices Failed"));
    std::memcpy(pDD, &local, sizeof(local));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::GetDisplayDeviceWIDEFromDisplayDeviceIndex(DISPLAY_DEVICEW* pwDD, DWORD index,
                                                                     DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetDisplayDeviceWIDEFromDisplayDeviceIndex"), [&]() -> DWORD {
    Require(pwDD != nullptr, destination, TDT("GetDisplayDeviceWIDEFromDisplayDeviceIndex", "pwDD is NULL"));
    DISPLAY_DEVICEW local;
    // Unlike the twin above, this one reports a missing display as a warning with
    // ERROR_INVALID_DATA. The mode list refresh and the registry update get their device names
    // through this one.
    if (!enumDisplay(index, &local))
      throw TalenError(destination, TDT("GetDisplayDeviceWIDEFromDisplayDeviceIndex", "EnumDisplayDevicesW Failed"),
                       TALEN_LEVEL_WARNING, ERROR_INVALID_DATA);
    std::memcpy(pwDD, &local, sizeof(local));
    return ERROR_SUCCESS;
  });
}

// The buffer is written after the lookup succeeds, so on failure it keeps its old content. It must
// have room for kTalenDeviceNameChars characters.
DWORD CTalenDisplayTools::GetDisplayDeviceNameFromDeviceIndex(PWSTR ptcDeviceName, DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetDisplayDeviceNameFromDeviceIndex"), [&]() -> DWORD {
    Require(ptcDeviceName != nullptr, destination, TDT("GetDisplayDeviceNameFromDeviceIndex", "ptcDeviceName is NULL"));
    DISPLAY_DEVICEW dd;
    Check(GetDisplayDeviceFromDisplayDeviceIndex(&dd, index, destination), destination,
          TDT("GetDisplayDeviceNameFromDeviceIndex", "GetDisplayDeviceFromDisplayDeviceIndex Failed"));
    copyName(ptcDeviceName, dd);
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(PWSTR pwcDeviceName, DWORD index,
                                                                   DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetDisplayDeviceNameWCHARFromDeviceIndex"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination,
            TDT("GetDisplayDeviceNameWCHARFromDeviceIndex", "pwcDeviceName is NULL"));
    // Clears the whole buffer before the lookup, so a failure leaves an empty name, where the
    // method above leaves the buffer alone.
    std::memset(pwcDeviceName, 0, kTalenDeviceNameChars * sizeof(WCHAR));
    DISPLAY_DEVICEW dd;
    DWORD rc = GetDisplayDeviceWIDEFromDisplayDeviceIndex(&dd, index, destination);
    if (rc != ERROR_SUCCESS)
      throw TalenError(
          destination,
          TDT("GetDisplayDeviceNameWCHARFromDeviceIndex", "GetDisplayDeviceWIDEFromDisplayDeviceIndex Failed"),
          TALEN_LEVEL_WARNING, rc);
    copyName(pwcDeviceName, dd);
    return ERROR_SUCCESS;
  });
}

// Walks the adapters from 0 and stops at the first whose name matches. The result is a position in
// the present enumeration, so it is good just as long as the set of displays stays the same.
DWORD CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR(DWORD* pdwDeviceIndex, PCWSTR pwcDeviceName,
                                                                   DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetDisplayDeviceIndexFromDeviceNameWCHAR"), [&]() -> DWORD {
    Require(pdwDeviceIndex != nullptr, destination,
            TDT("GetDisplayDeviceIndexFromDeviceNameWCHAR", "pdwDeviceIndex is NULL"));
    Require(pwcDeviceName != nullptr, destination,
            TDT("GetDisplayDeviceIndexFromDeviceNameWCHAR", "pwcDeviceName is NULL"));
    // The comparison is exact, case included, so \\.\display1 does not find \\.\DISPLAY1.
    std::u16string wanted(pwcDeviceName);
    DISPLAY_DEVICEW dd;
    for (DWORD n = 0; enumDisplay(n, &dd); ++n) {
      if (mh::Field(dd.DeviceName) == wanted) {
        *pdwDeviceIndex = n;
        return ERROR_SUCCESS;
      }
    }
    // A name not found is returned as a plain code rather than through Fail, and the caller's
    // index is left unwritten.
    return ERROR_GEN_FAILURE;
  });
}

namespace {
// Shared by the two state queries below. The masked flag is turned into 1 or 0: the bit for a
// primary display is 0x4, but the caller gets 1. On failure the output is not written.
DWORD stateBit(BOOL* out, DWORD index, DWORD bit, DWORD destination, PCWSTR noOut, PCWSTR readFailed) {
  Require(out != nullptr, destination, noOut);
  DISPLAY_DEVICEW dd;
  Check(CTalenDisplayTools::GetDisplayDeviceFromDisplayDeviceIndex(&dd, index, destination), destination, readFailed);
  *out = (dd.StateFlags & bit) ? 1 : 0;
  return ERROR_SUCCESS;
}
}  // namespace

DWORD CTalenDisplayTools::GetIfDisplayDeviceIsWindowsPrimary(BOOL* pbIsPrimary, DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetIfDisplayDeviceIsWindowsPrimary"), [&]() -> DWORD {
    return stateBit(pbIsPrimary, index, DISPLAY_DEVICE_PRIMARY_DEVICE, destination,
                    TDT("GetIfDisplayDeviceIsWindowsPrimary", "pbIsPrimary is NULL"),
                    TDT("GetIfDisplayDeviceIsWindowsPrimary", "GetDisplayDeviceFromDisplayDeviceIndex Failed"));
  });
}

DWORD CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(BOOL* pbIsConnected, DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetIfDisplayDeviceIsConnectedToDesktop"), [&]() -> DWORD {
    return stateBit(pbIsConnected, index, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, destination,
                    TDT("GetIfDisplayDeviceIsConnectedToDesktop", "pbIsConnected is NULL"),
                    TDT("GetIfDisplayDeviceIsConnectedToDesktop", "GetDisplayDeviceFromDisplayDeviceIndex Failed"));
  });
}

// On success the caller owns the device context and must release it with DeleteDC. The output is
// cleared right after its own check, so later failures leave null in it.
DWORD CTalenDisplayTools::CreateDCFromDeviceIndex(HDC* phDC, DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("CreateDCFromDeviceIndex"), [&]() -> DWORD {
    Require(phDC != nullptr, destination, TDT("CreateDCFromDeviceIndex", "phDC is NULL"));
    *phDC = nullptr;
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(GetDisplayDeviceNameFromDeviceIndex(name, index, destination), destination,
          TDT("CreateDCFromDeviceIndex", "GetDisplayDeviceNameFromDeviceIndex Failed"));
    // The adapter's name is passed as both driver and device, which opens that display alone
    // rather than the whole desktop.
    HDC dc = CreateDCW(name, name, nullptr, nullptr);
    Require(dc != nullptr, destination, TDT("CreateDCFromDeviceIndex", "Failed to CreateDC"), ERROR_INVALID_HANDLE);
    *phDC = dc;
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::GetCurrentDevModeFromDisplayDevice(const DISPLAY_DEVICEW* pDD, DEVMODEW* pDM, DWORD iModeNum,
                                                             DWORD destination) {
  // Static, so the texts are set up once. Their order follows the members of ModeTexts; two
  // swapped texts would still compile and report the wrong message.
  static const ModeTexts texts = {TDT("GetCurrentDevModeFromDisplayDevice", "pDD is NULL"),
                                  TDT("GetCurrentDevModeFromDisplayDevice", "pDM is NULL"),
                                  TDT("GetCurrentDevModeFromDisplayDevice", "iModeNum is invalid"),
                                  TDT("GetCurrentDevModeFromDisplayDevice", "EnumDisplaySettings Failed")};
  return Frame(destination, TDT_EXCEPTION("GetCurrentDevModeFromDisplayDevice"),
               [&]() -> DWORD { return readMode(pDD, pDM, iModeNum, destination, texts); });
}

DWORD CTalenDisplayTools::GetCurrentDevModeWIDEFromDisplayDevice(const DISPLAY_DEVICEW* pwDD, DEVMODEW* pwDM,
                                                                 DWORD iModeNum, DWORD destination) {
  static const ModeTexts texts = {TDT("GetCurrentDevModeWIDEFromDisplayDevice", "pwDD is NULL"),
                                  TDT("GetCurrentDevModeWIDEFromDisplayDevice", "pwDM is NULL"),
                                  TDT("GetCurrentDevModeWIDEFromDisplayDevice", "iModeNum is invalid"),
                                  TDT("GetCurrentDevModeWIDEFromDisplayDevice", "EnumDisplaySettingsW Failed")};
  return Frame(destination, TDT_EXCEPTION("GetCurrentDevModeWIDEFromDisplayDevice"),
               [&]() -> DWORD { return readMode(pwDD, pwDM, iModeNum, destination, texts); });
}

DWORD CTalenDisplayTools::GetCurrentDevModeFromDisplayDeviceIndex(DEVMODEW* pDM, DWORD index, DWORD iModeNum,
                                                                  DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetCurrentDevModeFromDisplayDeviceIndex"), [&]() -> DWORD {
    // readMode checks both arguments again, but here a bad one fails before the display is looked
    // up and under this method's name.
    Require(pDM != nullptr, destination, TDT("GetCurrentDevModeFromDisplayDeviceIndex", "pDM is NULL"));
    Require(validModeNum(iModeNum), destination, TDT("GetCurrentDevModeFromDisplayDeviceIndex", "iModeNum is invalid"));
    DISPLAY_DEVICEW dd;
    Check(GetDisplayDeviceFromDisplayDeviceIndex(&dd, index, destination), destination,
          TDT("GetCurrentDevModeFromDisplayDeviceIndex", "GetDisplayDeviceFromDisplayDeviceIndex Failed"));
    Check(GetCurrentDevModeFromDisplayDevice(&dd, pDM, iModeNum, destination), destination,
          TDT("GetCurrentDevModeFromDisplayDeviceIndex", "GetCurrentDevModeFromDisplayDevice Failed"));
    return ERROR_SUCCESS;
  });
}

// Builds a mode in two layers: the display's current or stored mode first, then the values the
// caller gives. With a null pDD the first layer is skipped and pdm must already hold a usable
// record, whose fields are kept where nothing replaces them.
DWORD CTalenDisplayTools::SetupDevModeStruct(const DISPLAY_DEVICEW* pDD, DEVMODEW* pdm, DWORD iModeNum,
                                             const DWORD* width, const DWORD* height, DWORD bitsPerPel,
                                             const DWORD* refreshRate, BOOL force32Bpp, LONG xPosition, BOOL setX,
                                             DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("SetupDevModeStruct"), [&]() -> DWORD {
    Require(pdm != nullptr, destination, TDT("SetupDevModeStruct", "pdm is NULL"));
    // This has to come before the changes below, since the read replaces the whole record.
    if (pDD)
      Check(GetCurrentDevModeFromDisplayDevice(pDD, pdm, iModeNum, destination), destination,
            TDT("SetupDevModeStruct", "GetCurrentDevModeFromDisplayDevice Failed"));
    // A null pointer keeps the field as read, while a pointer to 0 writes 0.
    if (width) pdm->dmPelsWidth = *width;
    if (height) pdm->dmPelsHeight = *height;
    // A nonzero depth wins over force32Bpp: 16 with the flag set gives 16, and 0 with it gives 32.
    // With 0 and no flag the depth stays as read.
    if (bitsPerPel)
      pdm->dmBitsPerPel = bitsPerPel;
    else if (force32Bpp)
      pdm->dmBitsPerPel = 32;
    if (refreshRate) pdm->dmDisplayFrequency = *refreshRate;
    // The position changes just for setX equal to 1; another nonzero value counts as not set.
    if (setX == 1) pdm->dmPosition.x = xPosition;
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::SetupDevModeStructFromDisplayDeviceIndex(DEVMODEW* pdm, DWORD index, DWORD iModeNum,
                                                                   const DWORD* width, const DWORD* height,
                                                                   const DWORD* refreshRate, BOOL force32Bpp,
                                                                   DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("SetupDevModeStructFromDisplayDeviceIndex"), [&]() -> DWORD {
    // Refused before any query.
    Require(pdm != nullptr, destination, TDT("SetupDevModeStructFromDisplayDeviceIndex", "pdm is NULL"));
    Require(validModeNum(iModeNum), destination,
            TDT("SetupDevModeStructFromDisplayDeviceIndex", "iModeNum is invalid"));
    DISPLAY_DEVICEW dd{};
    Check(GetDisplayDeviceFromDisplayDeviceIndex(&dd, index, destination), destination,
          TDT("SetupDevModeStructFromDisplayDeviceIndex",
              "CTalenDisplayTools::GetDisplayDeviceFromDisplayDeviceIndex Failed"));
    // The depth is given as 0, so force32Bpp alone decides whether it changes, and the two zeros
    // after the flag leave the x position as read.
    Check(SetupDevModeStruct(&dd, pdm, iModeNum, width, height, 0, refreshRate, force32Bpp, 0, 0, destination),
          destination, TDT("SetupDevModeStructFromDisplayDeviceIndex", "SetupDevModeStruct Failed"));
    return ERROR_SUCCESS;
  });
}

// Takes the three values by value and passes their addresses on, so on success they replace what
// was read, and the depth becomes 32.
DWORD CTalenDisplayTools::SetupDevModeStructFromDisplayDeviceIndexModeRequired(DEVMODEW* pdm, DWORD index,
                                                                               DWORD iModeNum, DWORD width,
                                                                               DWORD height, DWORD refreshRate,
                                                                               DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("SetupDevModeStructFromDisplayDeviceIndexModeRequired"), [&]() -> DWORD {
    Check(
        SetupDevModeStructFromDisplayDeviceIndex(pdm, index, iModeNum, &width, &height, &refreshRate, 1, destination),
        destination,
        TDT("SetupDevModeStructFromDisplayDeviceIndexModeRequired", "SetupDevModeStructFromDisplayDeviceIndex Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::SetupSafeModeDevModeStruct(const DISPLAY_DEVICEW* pDD, DEVMODEW* pdm, DWORD iModeNum,
                                                     BOOL setX, LONG xPosition, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("SetupSafeModeDevModeStruct"), [&]() -> DWORD {
    const DWORD width = kTalenSafeWidth, height = kTalenSafeHeight, refresh = kTalenSafeRefresh;
    // The depth is passed as a number, so force32Bpp is 0. setX and xPosition come in opposite
    // order in the two signatures, and a mix-up would still compile.
    Check(SetupDevModeStruct(pDD, pdm, iModeNum, &width, &height, kTalenSafeBitsPerPel, &refresh, 0, xPosition, setX,
                             destination),
          destination, TDT("SetupSafeModeDevModeStruct", "SetupDevModeStruct Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex(BOOL setX, DEVMODEW* wdmModeToSet,
                                                                           DWORD index, LONG xPosition,
                                                                           DWORD destination) {
  return Frame(
      destination,
      u"MODEHELPER: CTalenDisplayTools::SetupSafeModeDevModeStructFromDisplayDeviceIndex Exception "
      u"Encountered!\n",
      [&]() -> DWORD {
        Require(wdmModeToSet != nullptr, destination, TDT_SAFE("wdmModeToSet is NULL"));
        DISPLAY_DEVICEW dd;
        Check(GetDisplayDeviceFromDisplayDeviceIndex(&dd, index, destination), destination,
              TDT_SAFE("CTalenDisplayTools::GetDisplayDeviceFromDisplayDeviceIndex Failed (Head 1)"));
        // The current mode is the first choice as a base. If that cannot be read, the mode stored
        // in the registry is tried, and just the second failure decides the result. The second try
        // rebuilds the whole record, so nothing of the first remains in it.
        if (SetupSafeModeDevModeStruct(&dd, wdmModeToSet, ENUM_CURRENT_SETTINGS, setX, xPosition, destination) ==
            ERROR_SUCCESS)
          return ERROR_SUCCESS;
        Check(SetupSafeModeDevModeStruct(&dd, wdmModeToSet, ENUM_REGISTRY_SETTINGS, setX, xPosition, destination),
              destination, TDT_SAFE("CTalenDisplayTools::SetupSafeModeDevModeStruct Failed"));
        return ERROR_SUCCESS;
      });
}

// Counting from 0 matters: Windows reloads its cached mode information for the device when mode 0
// is asked for, and later numbers read that cache. The modes themselves are dropped; one mode is
// enough for success.
DWORD CTalenDisplayTools::RefreshModeListFromDeviceNameW(PCWSTR pwcDeviceName, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("RefreshModeListFromDeviceNameW"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, TDT("RefreshModeListFromDeviceNameW", "pwcDeviceName is NULL"));
    DWORD n = 0;
    for (;; ++n) {
      DEVMODEW mode{};
      mode.dmSize = sizeof(DEVMODEW);
      if (!EnumDisplaySettingsExW(pwcDeviceName, n, &mode, EDS_RAWMODE)) break;
    }
    return n > 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
  });
}

DWORD CTalenDisplayTools::RefreshModeListFromDeviceIndex(DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("RefreshModeListFromDeviceIndex"), [&]() -> DWORD {
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(GetDisplayDeviceNameWCHARFromDeviceIndex(name, index, destination), destination,
          TDT("RefreshModeListFromDeviceIndex", "GetDisplayDeviceNameWCHARFromDeviceIndex Failed"));
    return RefreshModeListFromDeviceNameW(name, destination);
  });
}

// The array must hold two indexes. Both results are ignored, so a failure on the first display
// does not keep the second from being refreshed.
void CTalenDisplayTools::RefreshModeListsOfPair(const DWORD* dwDisplayDeviceIndex, DWORD destination) {
  RefreshModeListFromDeviceIndex(dwDisplayDeviceIndex[0], destination);
  RefreshModeListFromDeviceIndex(dwDisplayDeviceIndex[1], destination);
}

// Stores the mode the display is in now, so a new mode must be in force before this is called.
DWORD CTalenDisplayTools::UpdateWindowsRegistryWithNewMode(DWORD index, DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("UpdateWindowsRegistryWithNewMode"), [&]() -> DWORD {
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(GetDisplayDeviceNameWCHARFromDeviceIndex(name, index, destination), destination,
          TDT("UpdateWindowsRegistryWithNewMode", "GetDisplayDeviceNameWCHARFromDeviceIndex Failed"));
    DEVMODEW mode{};
    Check(GetCurrentDevModeFromDisplayDeviceIndex(&mode, index, ENUM_CURRENT_SETTINGS, destination), destination,
          TDT("UpdateWindowsRegistryWithNewMode", "GetCurrentDevModeFromDisplayDeviceIndex Failed"));
    // CDS_UPDATEREGISTRY stores the mode and CDS_NORESET keeps it from being applied now, so the
    // screen does not change. The DISP_CHANGE code is not passed on; the caller gets the result of
    // LastErrorOrGenFailure.
    if (ChangeDisplaySettingsExW(name, &mode, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr) !=
        DISP_CHANGE_SUCCESSFUL)
      return LastErrorOrGenFailure();
    return ERROR_SUCCESS;
  });
}

// On success the caller owns the string and frees it with LocalFree. The length counts characters
// without the terminating zero.
DWORD CTalenDisplayTools::GetDeviceRegistryKey(PWSTR* pptcDeviceKey, DWORD index, LONG* plReturnStringLength,
                                               DWORD destination) {
  return Frame(destination, TDT_EXCEPTION("GetDeviceRegistryKey"), [&]() -> DWORD {
    Require(plReturnStringLength != nullptr, destination, TDT("GetDeviceRegistryKey", "plReturnStringLength is NULL"));
    *plReturnStringLength = 0;
    // The length is cleared before this check, so each later failure leaves 0 in it. The key
    // pointer is written at the very end and keeps its old value on failure.
    Require(pptcDeviceKey != nullptr, destination, TDT("GetDeviceRegistryKey", "pptcDeviceKey is NULL"));
    TalenOSVersion os = TALEN_OS_UNKNOWN;
    Check(CTalenOS::GetOSVersion(&os, destination), destination, TDT("GetDeviceRegistryKey", "GetOSVersion Failed"));
    // Server 2008 R2 keeps its device keys as Windows 7 does.
    if (os == TALEN_OS_SERVER_2008_R2) os = TALEN_OS_WINDOWS_7;
    // Windows 2000 is turned down here without the message that the range test below gives.
    if (os == TALEN_OS_WINDOWS_2000) return ERROR_GEN_FAILURE;
    // The test relies on the order of the TalenOSVersion values, so a value added between these
    // two would be accepted. Server 2008 R2 passes because it was mapped to Windows 7 above.
    if (os < TALEN_OS_WINDOWS_XP || os > TALEN_OS_WINDOWS_7)
      Fail(destination, TDT("GetDeviceRegistryKey", "Unknown OS or older then Windows 2000"), ERROR_GEN_FAILURE);

    DISPLAY_DEVICEW dd;
    Require(enumDisplay(index, &dd), destination,
            TDT("GetDeviceRegistryKey", "EnumDisplayDevices Failed invalid devnum"));
    // The kernel's machine root is replaced by the HKEY_LOCAL_MACHINE root: anything else would name
    // another key.
    std::u16string rest = mh::DeviceKeyBelowMachineRoot(dd);
    Require(!rest.empty(), destination, TDT("GetDeviceRegistryKey", "DeviceKey is not under \\Registry\\Machine\\"),
            ERROR_GEN_FAILURE);
    // More than the copy needs: the root is 19 characters, so a rest of 100 needs 19 + 100 + 1 =
    // 120 characters and gets 2 * 100 + 44 = 244.
    size_t chars = 2 * rest.size() + 44;
    auto* out = static_cast<PWSTR>(LocalAlloc(LMEM_ZEROINIT, chars * sizeof(WCHAR)));
    Require(out != nullptr, destination, TDT("GetDeviceRegistryKey", "pptcDeviceKey allocation Failed"),
            ERROR_OUTOFMEMORY);
    std::u16string whole = kMachineRoot + rest;
    std::memcpy(out, whole.c_str(), (whole.size() + 1) * sizeof(WCHAR));
    *pptcDeviceKey = out;
    *plReturnStringLength = static_cast<LONG>(whole.size());
    return ERROR_SUCCESS;
  });
}
