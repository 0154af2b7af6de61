// Display changes that know the two heads of the maker's dual-view boards, attaching and detaching the
// maker's displays, and the one-row arrangement of the desktop.
#include "monarrange/arrange.h"

#include <memory>
#include <new>

#include "displays.h"
#include "libraries.h"
#include "monarrange/detection.h"

using namespace ma;

namespace {
using BoardTypeFn = DWORD(WINAPI*)(HDC);
using DualViewFn = DWORD(WINAPI*)(HDC, PCWSTR);
using Is3DFn = DWORD(WINAPI*)(HDC, PCWSTR);
using AllowCloneFn = DWORD(WINAPI*)(HDC, DWORD);
using GetConfigFn = DWORD(WINAPI*)(PCWSTR, DWORD*, DWORD);
using SetConfigFn = DWORD(WINAPI*)(PCWSTR, DWORD, const DEVMODEW*, const DEVMODEW*, DWORD);

// MakeRoomOnOtherHead compares the answer of TalenBoardType with this; on a board of any other
// type the other head is left as it is.
constexpr DWORD kDualViewBoard = 2;
constexpr DWORD kNameChars = 32;
constexpr DWORD kPathChars = 260;
constexpr LONG kChangeNotMade = 31;  // ERROR_GEN_FAILURE
constexpr DWORD kDestinationEventLog = 4;
constexpr DWORD kConfigClone = 2;
constexpr DWORD kConfigDualView = 4;

// Position, width and height.
constexpr DWORD kFieldsAttach = 0x180020;
// The same fields plus the colour depth.
constexpr DWORD kFieldsAttachDepth = 0x1C0020;
// Depth, width and height without a position.
constexpr DWORD kFieldsMode = 0x1C0000;
// Position and depth.
constexpr DWORD kFieldsPlace = 0x40020;
// Position, depth, width, height, display flags and frequency. Used with a cleared mode, whose
// zero width and height tell Windows to detach the display.
constexpr DWORD kFieldsAll = 0x7C0020;
// Takes effect at once and is written to the registry.
constexpr DWORD kStoreAndReset = CDS_RESET | CDS_UPDATEREGISTRY;
// Only writes the registry; the desktop does not change until apply() runs, so several displays
// can be stored first and switched together.
constexpr DWORD kStore = CDS_NORESET | CDS_UPDATEREGISTRY;
constexpr DWORD kStorePrimary = CDS_NORESET | CDS_UPDATEREGISTRY | CDS_SET_PRIMARY;

enum ListType : DWORD { kList3D = 0, kListOther = 1, kListNon3D = 2, kListNone = 3 };

// Owns a device context for one scope. The handle may be null, which the destructor allows for;
// copying is deleted because two owners would delete the same handle twice.
struct Dc {
  HDC dc;
  explicit Dc(HDC d) : dc(d) {}
  ~Dc() {
    if (dc) DeleteDC(dc);
  }
  Dc(const Dc&) = delete;
  Dc& operator=(const Dc&) = delete;
};

// With a null name and a null mode Windows applies whatever the registry holds, which completes
// the earlier kStore changes. The null name also keeps this call clear of the medpanel check in
// changeOrThrow.
LONG apply() { return SafeDisplayChangeWithRetry(nullptr, nullptr, nullptr, 0, nullptr); }

// Changes the position only. The fixed y of 0 is what keeps the desktop a single row.
void place(DEVMODEW* mode, LONG x) {
  mode->dmFields |= DM_POSITION;
  mode->dmPosition.x = x;
  mode->dmPosition.y = 0;
}

// The position is left out on purpose of the comparison: two heads in the same mode side by side
// still count as equal.
bool sameShape(const DEVMODEW& a, const DEVMODEW& b) {
  return a.dmBitsPerPel == b.dmBitsPerPel && a.dmDisplayFlags == b.dmDisplayFlags &&
         a.dmDisplayFrequency == b.dmDisplayFrequency && a.dmPelsWidth == b.dmPelsWidth &&
         a.dmPelsHeight == b.dmPelsHeight;
}

// The program-wide entry's answer for the other head; false without the record.
bool otherHeadName(PCWSTR name, WCHAR* other) {
  // The record may not exist yet, so both it and the pointer are tested; callers treat false as a
  // display without a second head. `other` must hold 32 characters.
  InstallkitEntries* entries = Monarrange().entries;
  if (!entries || !entries->GetDisplayNameForOtherHead) return false;
  return entries->GetDisplayNameForOtherHead(name, other) != FALSE;
}

// The display's modes of the same size, placed at x and stored, until one is taken.
LONG storeSameSizeMode(PCWSTR name, DWORD width, DWORD height, LONG x) {
  // Starting at -1 makes the loop run and also reports failure when no mode has the wanted size.
  LONG rc = -1;
  DEVMODEW m = clearedMode();
  // The mode is cleared again before each enumeration, so the fields that place() and a failed
  // change set do not leak into the next candidate.
  for (DWORD j = 0; rc != 0 && EnumDisplaySettingsW(name, j, &m); ++j, m = clearedMode()) {
    if (m.dmPelsWidth != width || m.dmPelsHeight != height) continue;
    place(&m, x);
    // This only stores the mode; the caller still has to run apply().
    rc = SafeDisplayChangeWithRetry(name, &m, nullptr, kStore, nullptr);
  }
  return rc;
}

// Before the change: on a dual-view board the other head may have to leave its mode.
void makeRoomOnOtherHead(PCWSTR name, DEVMODEW* mode, HMODULE medpanel) {
  auto boardType = Entry<BoardTypeFn>(medpanel, "TalenBoardType");
  auto dualView = Entry<DualViewFn>(medpanel, "TalenDualViewEnabled");
  // A throw here ends in SafeDisplayChange as code 31, so the requested change is not attempted
  // without these entries.
  if (!boardType) throw std::u16string(u"TalenBoardType entrypoint not found");
  if (!dualView) throw std::u16string(u"TalenDualViewEnabled entrypoint not found");
  Dc dc(CreateDCW(name, name, nullptr, nullptr));
  if (!dc.dc || boardType(dc.dc) != kDualViewBoard || !dualView(dc.dc, nullptr)) return;
  // A record of its own is loaded, so this works whether or not the program-wide one is set. Its
  // destructor frees the library on every return, and a throw from Load() also cancels the change.
  InstallkitEntries entries;
  entries.Load();
  WCHAR other[kNameChars] = {};
  if (!entries.GetDisplayNameForOtherHead(name, other)) return;
  bool otherAttached = false, otherPrimary = false;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i)
    if (std::u16string(other) == dd.DeviceName) {
      otherAttached = attached(dd);
      otherPrimary = (dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
      break;
    }
  DEVMODEW current = clearedMode();
  // An other head whose current mode cannot be read counts as matching, and so is left alone.
  bool match = !EnumDisplaySettingsW(other, ENUM_CURRENT_SETTINGS, &current) || sameShape(*mode, current);
  // The primary display is never detached here, even when its mode differs.
  if (!otherAttached || match || otherPrimary) return;
  DEVMODEW off = clearedMode();
  off.dmFields = kFieldsAll;
  // Windows is called directly: going through SafeDisplayChange would enter this function again
  // for the other head. The first call detaches that head, the second hands it the mode meant for
  // this one.
  ChangeDisplaySettingsExW(other, &off, nullptr, CDS_UPDATEREGISTRY, nullptr);
  ChangeDisplaySettingsExW(other, mode, nullptr, CDS_NORESET, nullptr);
}

LONG changeOrThrow(PCWSTR name, DEVMODEW* mode, HWND window, DWORD flags, void* parameter) {
  // Only a change with both a name and a mode can disturb another head, so apply() and other
  // null-mode calls need no medpanel.
  if (name && mode) {
    Library medpanel(LoadSystemLibrary(u"medpanel.dll"));
    if (!medpanel.module) throw std::u16string(u"TalenBoardType entrypoint not found");
    makeRoomOnOtherHead(name, mode, medpanel.module);
  }
  LONG rc = ChangeDisplaySettingsExW(name, mode, window, flags, parameter);
  // Both bits must be set for the second attempt. A kStore change, or one with CDS_RESET alone,
  // goes straight to the error below.
  if (rc != 0 && (flags & kStoreAndReset) == kStoreAndReset) {
    // The driver may refuse a reset it cannot make at once: store the whole mode and apply it.
    if (mode) mode->dmFields = kFieldsAll;
    // From here on the result is that of storing the mode; the answer of the apply call that
    // follows is not looked at.
    rc = ChangeDisplaySettingsExW(name, mode, nullptr, kStore, nullptr);
    ChangeDisplaySettingsExW(nullptr, nullptr, nullptr, CDS_RESET, nullptr);
  }
  // Every nonzero code counts as failure, including DISP_CHANGE_RESTART, which is 1.
  if (rc != 0)
    throw u"SafeDisplayChange: ChangeDisplaySettings Failed, Returned Error: " + number(rc) + u"\n";
  return rc;
}

// The first entry of the first non-empty list: other, 3D, non-3D.
DisplayList* primaryList(DisplayList* threeD, DisplayList* other, DisplayList* nonThreeD, DWORD* type) {
  // The comma operator writes the type first and then returns the list.
  if (other && !other->empty()) return *type = kListOther, other;
  if (threeD && !threeD->empty()) return *type = kList3D, threeD;
  if (nonThreeD && !nonThreeD->empty()) return *type = kListNon3D, nonThreeD;
  *type = kListNone;
  // The type is written here too, so RearrangeMonitorsOnDesktop can rely on it when there is no
  // list to choose.
  return nullptr;
}

// The entry starts zeroed and the loops copy at most 31 and 127 characters, so both texts stay
// terminated and `placed` starts at 0.
DisplayListEntry entryOf(const DISPLAY_DEVICEW& dd) {
  DisplayListEntry e{};
  for (size_t i = 0; i + 1 < 32 && dd.DeviceName[i]; ++i) e.deviceName[i] = dd.DeviceName[i];
  for (size_t i = 0; i + 1 < 128 && dd.DeviceKey[i]; ++i) e.deviceKey[i] = dd.DeviceKey[i];
  return e;
}

// Pass 1: every attached display back at its registry settings unless it is already there; a
// frequency off by one counts as the same.
void restoreRegistrySettings() {
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    DEVMODEW current = clearedMode();
    // A detached display, or one without a current mode, is skipped; sortDisplays deals with the
    // detached ones.
    if (!EnumDisplaySettingsW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &current) || !attached(dd)) continue;
    DEVMODEW stored = clearedMode();
    if (!EnumDisplaySettingsW(dd.DeviceName, ENUM_REGISTRY_SETTINGS, &stored)) {
      // Nothing is stored for this display, so its current mode becomes the registry setting.
      SafeDisplayChangeWithRetry(dd.DeviceName, &current, nullptr, kStore, nullptr);
      continue;
    }
    // The casts make the difference signed: 59 stored against 60 current gives -1 and counts as
    // the same, where an unsigned subtraction would wrap to a huge value. 75 against 60 gives 15
    // and is restored.
    LONG df = static_cast<LONG>(stored.dmDisplayFrequency) - static_cast<LONG>(current.dmDisplayFrequency);
    bool same = stored.dmBitsPerPel == current.dmBitsPerPel && stored.dmPelsWidth == current.dmPelsWidth &&
                stored.dmPelsHeight == current.dmPelsHeight && stored.dmPosition.x == current.dmPosition.x &&
                stored.dmPosition.y == current.dmPosition.y && df >= -1 && df <= 1;
    if (!same) SafeDisplayChangeWithRetry(dd.DeviceName, &stored, nullptr, kStoreAndReset, nullptr);
  }
}

// A detached maker display of another board joins the row at x.
void attachAt(const DISPLAY_DEVICEW& dd, DEVMODEW* mode, LONG* x) {
  mode->dmFields |= kFieldsAttachDepth;
  mode->dmPosition.x = *x;
  mode->dmPosition.y = 0;
  // Without a size from the current or registry settings the display gets 800 by 600, and 60 Hz
  // only if no frequency is known either. A known size keeps its own frequency.
  if (mode->dmPelsWidth == 0 || mode->dmPelsHeight == 0) {
    mode->dmPelsWidth = 800;
    mode->dmPelsHeight = 600;
    if (mode->dmDisplayFrequency == 0) mode->dmDisplayFrequency = 60;
  }
  LONG rc = SafeDisplayChangeWithRetry(dd.DeviceName, mode, nullptr, kStoreAndReset, nullptr);
  inform(std::u16string(dd.DeviceName) + u" - Attach head SafeDisplayChange result = " + number(rc));
  DEVMODEW m = clearedMode();
  // Reached with a nonzero rc only when the direct attach failed. Each mode of the same size is
  // stored and applied in turn until one works, and x then moves past the new display.
  for (DWORD j = 0; rc != 0 && EnumDisplaySettingsW(dd.DeviceName, j, &m); ++j, m = clearedMode()) {
    if (m.dmPelsWidth != mode->dmPelsWidth || m.dmPelsHeight != mode->dmPelsHeight) continue;
    place(&m, *x);
    if (SafeDisplayChangeWithRetry(dd.DeviceName, &m, nullptr, kStore, nullptr) != 0) continue;
    rc = apply();
    if (rc == 0) *x += static_cast<LONG>(m.dmPelsWidth);
  }
  apply();
}

// Pass 2: the displays into their lists, detached maker displays attached on the way.
void sortDisplays(Is3DFn is3D, DisplayList* threeD, DisplayList* other, DisplayList* nonThreeD) {
  LONG x = 0;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    // The text is upper-cased because both the TALEN search and IsQeltBoardName are
    // case-sensitive.
    std::u16string text = upper(dd.DeviceString);
    inform(u"ArrangeDesktop found display " + number(i) + u"=" + text + u", attach state = " +
           number(attached(dd) ? 1 : 0) + u"\n");
    DEVMODEW mode = clearedMode();
    if (contains(text, u"TALEN")) {
      currentElseRegistry(dd.DeviceName, &mode);
      if (!attached(dd)) {
        // Detached QELT displays are not attached in this pass. Either way the loop moves on, so a
        // display found detached enters none of the lists.
        if (!IsQeltBoardName(text.c_str())) attachAt(dd, &mode, &x);
        continue;
      }
      x += static_cast<LONG>(mode.dmPelsWidth);
      Dc dc(CreateDCW(u"DISPLAY", dd.DeviceName, nullptr, nullptr));
      // Without a device context TalenIs3DDevice cannot be asked, so the display joins no list,
      // though its width is already counted in x.
      if (!dc.dc) continue;
      (is3D(dc.dc, dd.DeviceName) ? threeD : nonThreeD)->push_back(entryOf(dd));
    } else if (attached(dd)) {
      currentElseRegistry(dd.DeviceName, &mode);
      other->push_back(entryOf(dd));
      x += static_cast<LONG>(mode.dmPelsWidth);
    }
  }
}
}  // namespace

LONG SafeDisplayChange(PCWSTR name, DEVMODEW* mode, HWND window, DWORD flags, void* parameter) {
  try {
    // Callers see only 0 or 31: the code Windows returned survives just in the text of the
    // warning.
    return changeOrThrow(name, mode, window, flags, parameter);
  } catch (const std::u16string& text) {
    warn(text);
  } catch (...) {
    warn(u"SafeDisplayChange: ChangeDisplaySettings Failed.");
  }
  return kChangeNotMade;
}

// Makes a single attempt, adds a second warning on failure and passes the code through.
LONG SafeDisplayChangeWithRetry(PCWSTR name, DEVMODEW* mode, HWND window, DWORD flags, void* parameter) {
  LONG rc = SafeDisplayChange(name, mode, window, flags, parameter);
  if (rc != 0) warn(u"SafeDisplayChange reached its max number of retries and gave up");
  return rc;
}

DWORD AttachTalenDisplays(DisplayList* list, BOOL withOtherHead) {
  if (!list) return 0;
  DWORD count = 0;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    std::u16string text = upper(dd.DeviceString);
    if (attached(dd) || !contains(text, u"TALEN")) continue;
    // The display is listed and counted before the change and whatever its result, so
    // DetachListedDisplays later also handles one that failed to attach.
    list->push_back(entryOf(dd));
    ++count;
    DEVMODEW mode = clearedMode();
    mode.dmFields = kFieldsAttach;
    mode.dmPelsWidth = 800;
    mode.dmPelsHeight = 600;
    if (IsQeltBoardName(text.c_str())) {
      mode.dmFields |= DM_BITSPERPEL;
      mode.dmBitsPerPel = 32;
      WCHAR other[kNameChars] = {};
      if (withOtherHead && otherHeadName(dd.DeviceName, other)) {
        // Only the name is swapped for the other head's; the copy keeps `dd` intact for the attach
        // below. The answer of AllowCloneModeChange is ignored, so the attach is tried in any
        // case.
        DISPLAY_DEVICEW copy = dd;
        std::copy(std::begin(other), std::end(other), copy.DeviceName);
        AllowCloneModeChange(&copy);
      }
    }
    SafeDisplayChangeWithRetry(dd.DeviceName, &mode, nullptr, kStoreAndReset, nullptr);
  }
  return count;
}

void AttachAllDisplays(DisplayList* list) {
  // The first pass attaches without touching the clone setting, and apply() runs only if a
  // detached display was found.
  if (AttachTalenDisplays(list, FALSE)) apply();
  InstallkitEntries* entries = Monarrange().entries;
  // Above code 9 the second pass is replaced by turning clone displays into dual view through
  // modehelper.
  if (entries && entries->GetWindowsOSVersion && entries->GetWindowsOSVersion() > 9) {
    EnableQeltCloneDisplays();
    return;
  }
  // The second pass meets only displays that are still detached, this time allowing the clone mode
  // change on the other head first. Such a display is then in the list twice.
  if (AttachTalenDisplays(list, TRUE)) apply();
}

BOOL EnableQeltCloneDisplays() {
  Library modehelper(LoadSystemLibrary(u"modehelper.dll"));
  if (!modehelper.module) {
    fail(u"EnableQeltCloneDisplays: Failed to load Library");
    return 0;
  }
  auto getConfig = Entry<GetConfigFn>(modehelper.module, "GetCurrentDesktopConfiguration");
  auto setConfig = Entry<SetConfigFn>(modehelper.module, "SetDesktopConfiguration");
  // Both entries are checked before returning, so the log names each failure.
  if (!getConfig) fail(u"EnableQeltCloneDisplays: Failed to get function pointer from library");
  if (!setConfig) fail(u"EnableQeltCloneDisplays: Failed to get function pointer from library");
  if (!getConfig || !setConfig) return 0;
  BOOL result = 1;
  DISPLAY_DEVICEW dd;
  for (DWORD i = 0; displayDevice(i, &dd); ++i) {
    if (!attached(dd) || !IsQeltBoardName(dd.DeviceString)) continue;
    DWORD config = 0;
    // A failure on one display sets the result to 0 but does not stop the others from being
    // converted.
    if (getConfig(dd.DeviceName, &config, kDestinationEventLog) != 0) {
      fail(u"EnableQeltCloneDisplays: Failed to get current adapter configuration for display");
      result = 0;
      continue;
    }
    // Any configuration other than clone is left as it is, and the result stays 1 when there is
    // nothing to convert.
    if (config != kConfigClone) continue;
    DEVMODEW mode = clearedMode();
    mode.dmFields = kFieldsMode;
    mode.dmPelsWidth = 800;
    mode.dmPelsHeight = 600;
    mode.dmBitsPerPel = 32;
    mode.dmDisplayFrequency = 60;
    if (setConfig(dd.DeviceName, kConfigDualView, &mode, &mode, kDestinationEventLog) != 0) {
      fail(u"EnableQeltCloneDisplays: Failed to Set Clone Displays to Dual View");
      result = 0;
    }
  }
  return result;
}

BOOL AllowCloneModeChange(const DISPLAY_DEVICEW* display) {
  if (!display) return 0;
  Dc dc(CreateDCW(display->DeviceName, display->DeviceName, nullptr, nullptr));
  if (!dc.dc) {
    // When the display itself gives no device context, one on the other head of the same board is
    // used instead.
    DWORD index = 0;
    DISPLAY_DEVICEW other;
    if (!GetOtherHeadAndPanelPosition(display, &index))
      fail(u"AllowCloneModeChange: GetOtherHeadAndPanelPosition Failed");
    else if (displayDevice(index, &other))
      dc.dc = CreateDCW(other.DeviceName, other.DeviceName, nullptr, nullptr);
  }
  if (!dc.dc) {
    fail(u"AllowCloneModeChange: Failed to Create DC");
    return 0;
  }
  Library medpanel(LoadSystemLibrary(u"medpanel.dll"));
  if (!medpanel.module) {
    fail(u"AllowCloneModeChange: Failed to load Library");
    return 0;
  }
  auto allow = Entry<AllowCloneFn>(medpanel.module, "TalenSetAllowCloneModeChange");
  if (!allow) {
    fail(u"AllowCloneModeChange: Failed to get function pointer from library");
    return 0;
  }
  // This entry returns 0 for success, unlike the BOOL this function returns.
  if (allow(dc.dc, 1) != 0) {
    fail(u"AllowCloneModeChange: Library Function Failed");
    return 0;
  }
  return 1;
}

BOOL GetOtherHeadAndPanelPosition(const DISPLAY_DEVICEW* display, DWORD* index) {
  if (!display || !index) return 0;
  // Loads installkit itself rather than using the program-wide record, so it does not depend on
  // the run's state.
  Library installkit(LoadInstallkitLibrary());
  auto otherHead = Entry<decltype(&::GetDisplayNameForOtherHead)>(installkit.module, "GetDisplayNameForOtherHead");
  WCHAR other[kPathChars] = {};
  if (!otherHead || !otherHead(display->DeviceName, other)) return 0;
  LONG found = displayIndexOf(other);
  if (found < 0) return 0;  // no display of that name: there is nothing to open
  *index = static_cast<DWORD>(found);
  return 1;
}

void DetachListedDisplays(DisplayList* list) {
  if (!list || list->empty()) return;
  while (!list->empty()) {
    DEVMODEW off = clearedMode();
    off.dmFields = kFieldsAll;
    // The entry is dropped whatever the result, so the loop ends even when a display refuses to
    // detach.
    SafeDisplayChangeWithRetry(list->front().deviceName, &off, nullptr, CDS_RESET, nullptr);
    list->pop_front();
  }
  apply();
}

BOOL PairHeadsInList(DisplayList* source, DisplayList* target) {
  // An empty source gives 0 and leaves the target as it was; the caller only logs this.
  if (!source || !target || !Monarrange().entries || source->empty()) return 0;
  for (auto& entry : *source) {
    if (entry.placed) continue;
    WCHAR other[kNameChars] = {};
    // A display without a known second head is passed on unmarked and gets its own place in the
    // row.
    if (!otherHeadName(entry.deviceName, other)) {
      target->push_back(entry);
      continue;
    }
    // The copy is made before the mark is set, so the first head reaches the target with `placed`
    // 0, while the second is marked before it is copied. With displays A, B and C, where A and C
    // share a board, the target becomes A (0), C (1), B (0), and PlaceListedDisplays skips C.
    target->push_back(entry);
    entry.placed = 1;
    for (auto& second : *source) {
      // The first head is already marked, so it cannot be paired with itself.
      if (second.placed || std::u16string(second.deviceName) != other) continue;
      second.placed = 1;
      target->push_back(second);
    }
  }
  return 1;
}

BOOL PlacePrimaryDisplay(DisplayList* threeD, DisplayList* other, DisplayList* nonThreeD, LONG* x, DEVMODEW* mode,
                         DWORD* listType) {
  if (!x || !mode || !listType) return 0;
  DisplayList* list = primaryList(threeD, other, nonThreeD, listType);
  if (!list) return 0;
  // A reference, so that setting `placed` below marks the entry inside the list and
  // PlaceListedDisplays later drops it.
  DisplayListEntry& primary = list->front();
  currentElseRegistry(primary.deviceName, mode);
  mode->dmFields |= DM_POSITION;
  // Must be worked out before the position is overwritten in the next lines.
  BOOL changed = mode->dmPosition.x != *x || mode->dmPosition.y != 0;
  mode->dmPosition.x = *x;
  mode->dmPosition.y = 0;
  primary.placed = 1;
  if (changed) {
    LONG rc = SafeDisplayChangeWithRetry(primary.deviceName, mode, nullptr, kStorePrimary, nullptr);
    // Only a display from the 3D list gets the search for another mode of the same size.
    if (rc != 0 && list == threeD) storeSameSizeMode(primary.deviceName, mode->dmPelsWidth, mode->dmPelsHeight, *x);
  }
  *x += static_cast<LONG>(mode->dmPelsWidth);
  // Tells that the position had to move, not that the change succeeded; the caller uses it to
  // decide whether to apply.
  return changed;
}

BOOL PlaceListedDisplays(DisplayList* list, LONG* x, DEVMODEW* mode, BOOL changed) {
  if (!list || !x || !mode) return changed;
  while (!list->empty()) {
    // Copied before pop_front, which would leave a reference dangling.
    DisplayListEntry entry = list->front();
    list->pop_front();
    if (entry.placed) continue;  // the primary, or the second head of a board
    currentElseRegistry(entry.deviceName, mode);
    mode->dmFields |= kFieldsPlace;
    // With a primary 1920 wide, x is 1920 for the next display. One 1280 wide that already sits at
    // (1920, 0) is not moved, and the one after it belongs at 3200.
    if (mode->dmPosition.x != *x || mode->dmPosition.y != 0) {
      mode->dmPosition.x = *x;
      mode->dmPosition.y = 0;
      changed = 1;
    }
    // Once one display has moved, `changed` stays set and each later display that is not skipped
    // is stored too, even if its own position was right.
    if (changed && SafeDisplayChangeWithRetry(entry.deviceName, mode, nullptr, kStore, nullptr) != 0)
      storeSameSizeMode(entry.deviceName, mode->dmPelsWidth, mode->dmPelsHeight, *x);
    *x += static_cast<LONG>(mode->dmPelsWidth);
  }
  return changed;
}

void RearrangeMonitorsOnDesktop() {
  DisplayList threeD, other, nonThreeD, paired3D, pairedOther, pairedNon3D;
  std::u16string dir = SystemDirectory();
  if (dir.empty()) {
    fail(u"GetSystemDirectory failed");
    return;
  }
  {
    Library medpanel(LoadLibraryW((dir + u"\\medpanel.dll").c_str()));
    auto is3D = Entry<Is3DFn>(medpanel.module, "TalenIs3DDevice");
    if (!is3D) {
      // The lists stay empty in this case, so the switch below ends in its default branch and
      // nothing is moved.
      fail(u"Failed to get address to TalenIs3DDevice function");
    } else {
      inform(u"Attaching and identifying displays...");
      // Must come before sortDisplays, which reads the current modes to build the lists and the
      // running width.
      restoreRegistrySettings();
      sortDisplays(is3D, &threeD, &other, &nonThreeD);
    }
  }
  LONG x = 0;
  if (!PairHeadsInList(&threeD, &paired3D)) inform(u"PairHeadsInList failed: 3D Talen list may be empty.");
  if (!PairHeadsInList(&other, &pairedOther)) inform(u"PairHeadsInList failed: non-Talen list may be empty.");
  if (!PairHeadsInList(&nonThreeD, &pairedNon3D)) inform(u"PairHeadsInList failed: non-3D Talen list may be empty.");
  DEVMODEW mode = clearedMode();
  DWORD type = kListNone;
  // With x at 0 the chosen display lands at (0, 0), where Windows expects the primary.
  BOOL changed = PlacePrimaryDisplay(&paired3D, &pairedOther, &pairedNon3D, &x, &mode, &type);
  // The primary's list goes first so that its remaining displays stand next to it; the other two
  // follow in a fixed order.
  DisplayList* order[3] = {};
  switch (type) {
    case kList3D:
      order[0] = &paired3D, order[1] = &pairedOther, order[2] = &pairedNon3D;
      break;
    case kListOther:
      order[0] = &pairedOther, order[1] = &paired3D, order[2] = &pairedNon3D;
      break;
    case kListNon3D:
      order[0] = &pairedNon3D, order[1] = &paired3D, order[2] = &pairedOther;
      break;
    default:
      fail(u"Unknown list type encountered  No primary display could be set.");
      if (changed) apply();
      return;
  }
  for (DisplayList* list : order) changed = PlaceListedDisplays(list, &x, &mode, changed);
  // Everything above was only stored with CDS_NORESET; this call makes the new row visible.
  if (changed) apply();
}
