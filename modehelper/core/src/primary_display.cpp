// The Windows primary display and the arrangement of all attached displays.
#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

// Like the rest of the class, these messages carry no module prefix.
#define TDP(method, text) MH_TEXT("CTalenDisplayTools::", method, text)

namespace {
// Reads the Windows primary display, moves the primary role to another display, and saves and
// restores the layout of the attached displays. Both save methods share savePrimary and differ
// only in their message texts. SetPrimaryDisplayWIDE uses the saved primary to shift the old one
// aside, and ResetPrimaryDisplay calls it only when the role has to move. A layout is a flat list
// of wide or narrow mode records that ends at an empty device name or at its last element. Both
// setters write changes to the registry first and then apply them together.
struct PrimaryTexts {
  PCWSTR exception, noIndex, noMode, notFound;
};

// Every device is visited: the last primary whose mode reads wins.
DWORD savePrimary(DEVMODEW* pwDM, DWORD* pulIndexPrimary, DWORD destination, const PrimaryTexts& t) {
  return Frame(destination, t.exception, [&]() -> DWORD {
    Require(pulIndexPrimary != nullptr, destination, t.noIndex);
    Require(pwDM != nullptr, destination, t.noMode);
    bool found = false;
    // EnumDisplayDevicesW needs cb set before the first call; the same record is then refilled on
    // each pass.
    DISPLAY_DEVICEW dd{};
    dd.cb = sizeof(dd);
    for (DWORD n = 0; EnumDisplayDevicesW(nullptr, n, &dd, 0); ++n) {
      if (!(dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) continue;
      // The caller's record is cleared and given its size before each read, so nothing from an
      // earlier device mixes into it. Its old contents are therefore lost even when the search
      // fails.
      std::memset(pwDM, 0, sizeof(*pwDM));
      pwDM->dmSize = sizeof(DEVMODEW);
      if (EnumDisplaySettingsExW(dd.DeviceName, ENUM_CURRENT_SETTINGS, pwDM, 0)) {
        *pulIndexPrimary = n;
        found = true;
      }
    }
    Require(found, destination, t.notFound, ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}
}  // namespace

DWORD CTalenDisplayTools::SaveCurrentPrimaryDisplay(DEVMODEW* pwDM, DWORD* pulIndexPrimary, DWORD destination) {
  static const PrimaryTexts t = {TDP("SaveCurrentPrimaryDisplay", "Exception Encountered!"),
                                 TDP("SaveCurrentPrimaryDisplay", "pulIndexPrimary is NULL"),
                                 TDP("SaveCurrentPrimaryDisplay", "pwDM is NULL"),
                                 TDP("SaveCurrentPrimaryDisplay", "Unable to Find Primary Display")};
  return savePrimary(pwDM, pulIndexPrimary, destination, t);
}

DWORD CTalenDisplayTools::SaveCurrentPrimaryDisplayWIDE(DEVMODEW* pwDM, DWORD* pulIndexPrimary, DWORD destination) {
  static const PrimaryTexts t = {TDP("SaveCurrentPrimaryDisplayWIDE", "Exception Encountered!"),
                                 TDP("SaveCurrentPrimaryDisplayWIDE", "pulIndexPrimary is NULL"),
                                 TDP("SaveCurrentPrimaryDisplayWIDE", "pwDM is NULL"),
                                 TDP("SaveCurrentPrimaryDisplayWIDE", "Unable to Find Primary Display")};
  return savePrimary(pwDM, pulIndexPrimary, destination, t);
}

// Makes the display at index the primary with the mode in pwDM. The old primary keeps its vertical
// position and moves right by the new mode's width, because the new primary takes the origin. With
// a 1920 wide mode the old primary goes to x = 1920 and the new one to (0, 0).
DWORD CTalenDisplayTools::SetPrimaryDisplayWIDE(const DEVMODEW* pwDM, DWORD index, DWORD destination) {
  return Frame(destination, TDP("SetPrimaryDisplayWIDE", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwDM != nullptr, destination, TDP("SetPrimaryDisplayWIDE", "pwDM is NULL"));
    DEVMODEW old{};
    DWORD oldIndex = 0;
    Check(SaveCurrentPrimaryDisplay(&old, &oldIndex, destination), destination,
          TDP("SetPrimaryDisplayWIDE", "SaveCurrentPrimaryDisplay Failed"));
    old.dmPosition.x = static_cast<LONG>(pwDM->dmPelsWidth);
    old.dmFields = 0x00200020;
    // Both names are looked up before the first registry write, so an index without a name fails
    // while the layout is still untouched.
    WCHAR oldName[kTalenDeviceNameChars] = {}, newName[kTalenDeviceNameChars] = {};
    Check(GetDisplayDeviceNameFromDeviceIndex(oldName, oldIndex, destination), destination,
          TDP("SetPrimaryDisplayWIDE", "GetDisplayDeviceNameFromDeviceIndex Failed on current primary"));
    Check(GetDisplayDeviceNameFromDeviceIndex(newName, index, destination), destination,
          TDP("SetPrimaryDisplayWIDE", "GetDisplayDeviceNameFromDeviceIndex Failed on new primary"));
    // CDS_NORESET only stores the move in the registry. The screen does not change until the call
    // with null arguments below.
    Require(ChangeDisplaySettingsExW(oldName, &old, nullptr, CDS_UPDATEREGISTRY | CDS_NORESET, nullptr) ==
                DISP_CHANGE_SUCCESSFUL,
            destination,
            TDP("SetPrimaryDisplayWIDE", "ChangeDisplaySettings to move current primary over in the registry failed"),
            ERROR_GEN_FAILURE);
    // The caller's mode is const, so the position and field mask are set on a copy. Windows
    // requires the primary display to sit at (0, 0).
    DEVMODEW mode = *pwDM;
    mode.dmPosition = {0, 0};
    mode.dmFields = 0x007C0020;
    // The new primary is stored, both stored changes are applied by the null call, and the new
    // primary is then set once more with CDS_RESET. The results of the first two calls are not
    // looked at; only the last one decides success.
    ChangeDisplaySettingsExW(newName, &mode, nullptr, CDS_SET_PRIMARY | CDS_UPDATEREGISTRY | CDS_NORESET, nullptr);
    ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr);
    LONG rc = ChangeDisplaySettingsExW(newName, &mode, nullptr, CDS_RESET | CDS_SET_PRIMARY | CDS_UPDATEREGISTRY,
                                       nullptr);
    // Any result but DISP_CHANGE_SUCCESSFUL counts as failure, including DISP_CHANGE_RESTART. The
    // code is passed on as a DWORD, so DISP_CHANGE_BADMODE, which is -2, is reported as
    // 0xFFFFFFFE.
    if (rc != DISP_CHANGE_SUCCESSFUL)
      Fail(destination, TDP("SetPrimaryDisplayWIDE", "ChangeDisplaySettings To Set New Primary Failed"),
           static_cast<DWORD>(rc));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenDisplayTools::ResetPrimaryDisplay(DWORD index, const DEVMODEW* pwDM, DWORD destination) {
  return Frame(destination, TDP("ResetPrimaryDisplay", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwDM != nullptr, destination, TDP("ResetPrimaryDisplay", "pwDM is NULL"));
    BOOL primary = FALSE, attached = FALSE;
    Check(GetIfDisplayDeviceIsWindowsPrimary(&primary, index, destination), destination,
          TDP("ResetPrimaryDisplay", "GetIfDisplayDeviceIsWindowsPrimary Failed"));
    Check(GetIfDisplayDeviceIsConnectedToDesktop(&attached, index, destination), destination,
          TDP("ResetPrimaryDisplay", "GetIfDisplayDeviceIsConnectedToDesktop Failed"));
    // A detached display is left alone and the call still succeeds. The display that is already
    // primary is skipped too, since SetPrimaryDisplayWIDE would begin by moving that same display
    // aside by its own width.
    if (attached && !primary)
      Check(SetPrimaryDisplayWIDE(pwDM, index, destination), destination,
            TDP("ResetPrimaryDisplay", "SetPrimaryDisplay Failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
// The element size is the only sign of which record type a list holds. The two sizes differ
// because DEVMODE has two names of 32 characters, which makes the wide record 64 bytes larger.
constexpr DWORD kWideElement = sizeof(DEVMODEW);
constexpr DWORD kNarrowElement = sizeof(DEVMODEA);
// ChangeDisplaySettingsExW uses only the members named in dmFields, so a restore applies position,
// display flags and frequency; the width, height and depth in the record are not applied.
constexpr DWORD kArrangementFields = DM_POSITION | DM_DISPLAYFLAGS | DM_DISPLAYFREQUENCY;

// Two levels are needed so that __LINE__ is expanded before # turns it into text. With one level
// the message would show the word __LINE__ instead of a number.
#define MH_STR2(x) #x
#define MH_STR(x) MH_STR2(x)
// A failed check: the expression text with the file and line on the debugger output.
#define ARRANGEMENT_ASSERT(expr)                                                                      \
  ((expr) ? true                                                                                      \
          : (OutputDebugStringW(u"Assertion failed: " #expr u", file " __FILE__ u", line " MH_STR(__LINE__) u"\n"), \
             false))

// An element of the caller's list as the wide record it applies; false when the list ends here.
bool elementMode(const BYTE* element, DWORD size, DEVMODEW* mode) {
  std::memset(mode, 0, sizeof(*mode));
  mode->dmSize = sizeof(DEVMODEW);
  if (size == kWideElement) {
    std::memcpy(mode, element, kWideElement);
  } else {
    // The narrow branch carries over just the members that SaveDesktopArrangement writes into a
    // narrow element; the rest stay zero from the memset above.
    DEVMODEA narrow;
    std::memcpy(&narrow, element, kNarrowElement);
    MultiByteToWideChar(CP_ACP, 0, narrow.dmDeviceName, -1, mode->dmDeviceName, 31);
    // The last slot is set apart from the conversion, so the name ends inside its 32 characters
    // whatever was converted.
    mode->dmDeviceName[31] = 0;
    mode->dmPosition = narrow.dmPosition;
    mode->dmBitsPerPel = narrow.dmBitsPerPel;
    mode->dmPelsWidth = narrow.dmPelsWidth;
    mode->dmPelsHeight = narrow.dmPelsHeight;
    mode->dmDisplayFrequency = narrow.dmDisplayFrequency;
  }
  return mode->dmDeviceName[0] != 0;
}

// Every element up to the list's end must hold a terminated name and its own size, or the restore
// would read past the record; checked before anything changes.
bool wellFormedList(const BYTE* list, DWORD count, DWORD size) {
  for (DWORD i = 0; i < count; ++i) {
    const BYTE* e = list + static_cast<size_t>(i) * size;
    if (size == kWideElement) {
      DEVMODEW w;
      std::memcpy(&w, e, sizeof(w));
      // An empty name ends the check, because the restore stops at the same element. With two
      // displays in a list of eight, elements 0 and 1 are checked and element 2 ends the walk.
      if (!w.dmDeviceName[0]) return true;
      if (!mh::Terminated(w.dmDeviceName) || w.dmSize != kWideElement) return false;
    } else {
      DEVMODEA a;
      std::memcpy(&a, e, sizeof(a));
      if (!a.dmDeviceName[0]) return true;
      if (!mh::Terminated(a.dmDeviceName) || a.dmSize != kNarrowElement) return false;
    }
  }
  return true;
}
}  // namespace

// Fills the list with one element per attached display, in enumeration order. The caller owns the
// buffer, which must hold ulListSize elements of ulElementSize bytes, and passes the same element
// size to ResetDesktopArrangement.
BOOL CTalenDisplayTools::SaveDesktopArrangement(void* modeList, DWORD ulListSize, DWORD ulElementSize) {
  // The text after && is a non-null literal and never changes the result; it is there to appear in
  // the debugger message, which prints the whole expression.
  if (!ARRANGEMENT_ASSERT(modeList != nullptr && "Invalid modeList parameter. Must be allocated by calling function.") ||
      !ARRANGEMENT_ASSERT(ulListSize > 0 && "Invalid ulListSize parameter. Must be > 0.") ||
      !ARRANGEMENT_ASSERT(ulElementSize > 0 && "Invalid ulElementSize parameter. Must be > 0."))
    return FALSE;
  if (!ARRANGEMENT_ASSERT((ulElementSize == kWideElement || ulElementSize == kNarrowElement) && "invalid element size"))
    return FALSE;
  auto* list = static_cast<BYTE*>(modeList);
  // Clearing the whole list gives each unused element an empty name, which is the end mark the
  // restore looks for.
  std::memset(list, 0, static_cast<size_t>(ulListSize) * ulElementSize);
  DWORD filled = 0;
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD n = 0; EnumDisplayDevicesW(nullptr, n, &dd, 0); ++n) {
    if (!(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    // The macro evaluates its expression in every build, unlike the standard assert, so a call
    // that does real work can stand inside it.
    ARRANGEMENT_ASSERT(EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &mode) && "EnumDisplaySettings failed");
    // The check comes before the write. With room for eight, a ninth attached display makes the
    // call return FALSE while the first eight elements stay filled.
    if (!ARRANGEMENT_ASSERT(filled < ulListSize &&
                            "Insufficient allocation of devModeList. Need to allocate more DEVMODE elements."))
      return FALSE;
    // The enumerated name replaces what EnumDisplaySettingsW put in dmDeviceName, because the
    // restore hands this field to ChangeDisplaySettingsExW to pick the display.
    std::memcpy(mode.dmDeviceName, dd.DeviceName, sizeof(mode.dmDeviceName));
    BYTE* element = list + static_cast<size_t>(filled) * ulElementSize;
    if (ulElementSize == kWideElement) {
      std::memcpy(element, &mode, kWideElement);
    } else {
      DEVMODEA narrow{};
      WideCharToMultiByte(CP_ACP, 0, dd.DeviceName, -1, narrow.dmDeviceName, sizeof(narrow.dmDeviceName), nullptr,
                          nullptr);
      narrow.dmDeviceName[sizeof(narrow.dmDeviceName) - 1] = 0;
      // dmSize must hold the narrow record's own size, or wellFormedList rejects the element on
      // restore.
      narrow.dmSize = kNarrowElement;
      narrow.dmPosition = mode.dmPosition;
      narrow.dmBitsPerPel = mode.dmBitsPerPel;
      narrow.dmPelsWidth = mode.dmPelsWidth;
      narrow.dmPelsHeight = mode.dmPelsHeight;
      narrow.dmDisplayFrequency = mode.dmDisplayFrequency;
      std::memcpy(element, &narrow, kNarrowElement);
    }
    ++filled;
  }
  return TRUE;
}

// Applies a list from SaveDesktopArrangement in two phases: each display is stored in the
// registry, then one final call applies them all. A failure in between returns FALSE at once, and
// entries already stored are not rolled back.
BOOL CTalenDisplayTools::ResetDesktopArrangement(const void* modeList, DWORD listSize, DWORD ulElementSize) {
  if (!ARRANGEMENT_ASSERT(modeList != nullptr && "Invalid modeList parameter. Must be allocated by calling function.") ||
      !ARRANGEMENT_ASSERT(listSize > 0 && "Invalid listSize parameter. Must be > 0.") ||
      !ARRANGEMENT_ASSERT(ulElementSize > 0 && "Invalid ulElementSize parameter. Must be > 0."))
    return FALSE;
  if (!ARRANGEMENT_ASSERT((ulElementSize == kWideElement || ulElementSize == kNarrowElement) && "invalid element size"))
    return FALSE;
  const auto* list = static_cast<const BYTE*>(modeList);
  if (!ARRANGEMENT_ASSERT(wellFormedList(list, listSize, ulElementSize) && "malformed element")) return FALSE;
  for (DWORD i = 0; i < listSize; ++i) {
    DEVMODEW mode;
    if (!elementMode(list + static_cast<size_t>(i) * ulElementSize, ulElementSize, &mode)) break;
    mode.dmFields = kArrangementFields;
    // CDS_NORESET holds each change back, so the displays do not pass through half-restored
    // layouts.
    DWORD flags = CDS_UPDATEREGISTRY | CDS_NORESET;
    // The primary is not marked in the list; it is recognised by its position at the origin. Of
    // two displays at (0, 0) and (1920, 0), the first gets CDS_SET_PRIMARY.
    if (mode.dmPosition.x == 0 && mode.dmPosition.y == 0) flags |= CDS_SET_PRIMARY;
    if (!ARRANGEMENT_ASSERT(ChangeDisplaySettingsExW(mode.dmDeviceName, &mode, nullptr, flags, nullptr) ==
                                DISP_CHANGE_SUCCESSFUL &&
                            "ChangeDisplaySettingsEx failed"))
      return FALSE;
  }
  // A call with null name and mode makes Windows apply what the registry now holds for all
  // displays.
  if (!ARRANGEMENT_ASSERT(ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, 0, nullptr) == DISP_CHANGE_SUCCESSFUL &&
                          "ChangeDisplaySettingsEx failed"))
    return FALSE;
  return TRUE;
}
