// Display devices, their modes, device contexts and the present PCI devices of the model machine.
#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "machine.h"

// What an HDC points at. It copies the device name, so it does not depend on the display's entry
// staying in the list.
struct UserDc {
  std::u16string device;
};

namespace {
// One display with its modes. A mode record counts only while its has flag is set; detaching or
// clearing resets the flag and leaves the old record behind it.
struct DisplayState {
  UserDisplayDevice device;
  bool hasCurrent = false, hasRegistry = false;
  DEVMODEW current{}, registry{};
  bool hasPending = false;  // recorded with CDS_NORESET, shown at the next apply
  DEVMODEW pending{};
  DWORD pendingFlags = 0;
  bool refuseDc = false;
  unsigned failures = 0;  // changes of this display that fail before one succeeds
  LONG failResult = DISP_CHANGE_FAILED;
  std::vector<DEVMODEW> raw;
  std::vector<DEVMODEW> singleView;  // offered instead of `raw` while the driver shows single-view modes
};
// Adding a display may move the elements, so pointers and references into this list hold only
// under the lock and until the next addition.
std::vector<DisplayState>& displays() {
  static std::vector<DisplayState> d;
  return d;
}
// Handles created and not yet deleted. Membership is checked before a handle is dereferenced, so a
// stale one is refused without reading freed memory.
std::set<HDC>& liveDcs() {
  static std::set<HDC> s;
  return s;
}
std::vector<UserDisplayChange>& changes() {
  static std::vector<UserDisplayChange> c;
  return c;
}
// Anything but success makes each ChangeDisplaySettingsExW call return this value, with
// g_changeError as the last error, until it is set back or reset.
LONG g_changeResult = DISP_CHANGE_SUCCESSFUL;
DWORD g_changeError = 0;
bool g_failDc = false;
// Counts mode-list reads made with EDS_RAWMODE; reads of the current or registry mode return
// before the count.
size_t g_rawReads = 0;
bool g_singleViewShown = false;
bool g_checkModes = false;

// While single-view modes are shown, a display that was given none offers an empty list.
const std::vector<DEVMODEW>& offered(const DisplayState& d) { return g_singleViewShown ? d.singleView : d.raw; }

// A detaching (zero-size) mode is always taken; any other must be one the driver offers.
bool offers(const DisplayState& d, const DEVMODEW& m) {
  if (!g_checkModes || m.dmPelsWidth == 0 || m.dmPelsHeight == 0) return true;
  // Size, frequency and colour depth must all match one entry. Position is not compared, so a
  // display may be placed anywhere.
  for (const auto& o : offered(d))
    if (o.dmPelsWidth == m.dmPelsWidth && o.dmPelsHeight == m.dmPelsHeight &&
        o.dmDisplayFrequency == m.dmDisplayFrequency && o.dmBitsPerPel == m.dmBitsPerPel)
      return true;
  return false;
}

DisplayState* byName(LPCWSTR name) {
  std::u16string n = usermodel::text(name);
  for (auto& d : displays())
    if (usermodel::sameText(d.device.name, n)) return &d;
  return nullptr;
}

// Builds a full record from the short form. Orientation and display flags are named in dmFields
// but stay zero from the initialisation.
DEVMODEW toDevMode(const std::u16string& name, const UserMode& m) {
  DEVMODEW dm{};
  usermodel::copyOut(dm.dmDeviceName, 32, name);
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_POSITION | DM_DISPLAYORIENTATION | DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFLAGS |
                DM_DISPLAYFREQUENCY;
  dm.dmPosition = {m.x, m.y};
  dm.dmBitsPerPel = m.bitsPerPel;
  dm.dmPelsWidth = m.width;
  dm.dmPelsHeight = m.height;
  dm.dmDisplayFrequency = m.frequency;
  return dm;
}

// The caller's record keeps its own size and extra words; a short record is refused.
BOOL copyMode(const DEVMODEW& from, DEVMODEW* to) {
  // The caller must set dmSize before asking; a zeroed record fails here.
  if (!to || to->dmSize < sizeof(DEVMODEW)) return FALSE;
  // Saved first because the assignment below overwrites the whole record.
  WORD size = to->dmSize, extra = to->dmDriverExtra;
  *to = from;
  to->dmSize = size;
  to->dmDriverExtra = extra;
  return TRUE;
}

// The fields the record names, over the display's current mode (its registry mode when detached).
DEVMODEW mergedMode(const DisplayState& d, const DEVMODEW& m) {
  // Fields the record does not name come from this base. Over a current mode of 1920 by 1080 at 60
  // Hz, a record naming just the frequency 75 gives 1920 by 1080 at 75 Hz.
  DEVMODEW out = d.hasCurrent ? d.current : d.hasRegistry ? d.registry : toDevMode(d.device.name, {});
  if (m.dmFields & DM_POSITION) out.dmPosition = m.dmPosition;
  if (m.dmFields & DM_BITSPERPEL) out.dmBitsPerPel = m.dmBitsPerPel;
  if (m.dmFields & DM_PELSWIDTH) out.dmPelsWidth = m.dmPelsWidth;
  if (m.dmFields & DM_PELSHEIGHT) out.dmPelsHeight = m.dmPelsHeight;
  if (m.dmFields & DM_DISPLAYFLAGS) out.dmDisplayFlags = m.dmDisplayFlags;
  if (m.dmFields & DM_DISPLAYFREQUENCY) out.dmDisplayFrequency = m.dmDisplayFrequency;
  return out;
}

void showMode(DisplayState& d, const DEVMODEW& m, DWORD flags) {
  // One zero dimension is enough to detach. The registry mode is left alone, so a later change
  // that names only some fields can build on it.
  if (m.dmPelsWidth == 0 || m.dmPelsHeight == 0) {
    d.device.stateFlags &= ~(DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
    d.hasCurrent = false;
    return;
  }
  d.current = m;
  d.hasCurrent = true;
  d.device.stateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  if (flags & CDS_SET_PRIMARY) {
    // Clears the bit on all displays, this one included, before setting it below; the other order
    // would leave no primary.
    for (auto& other : displays()) other.device.stateFlags &= ~DISPLAY_DEVICE_PRIMARY_DEVICE;
    d.device.stateFlags |= DISPLAY_DEVICE_PRIMARY_DEVICE;
  }
}

// Kept beside the set as an atomic so that UserTestLiveDcs can read it without the lock.
std::atomic<size_t> g_liveDcs{0};
}  // namespace

namespace usermodel {
// Device contexts are not released here: one held across a reset stays live and counted until
// DeleteDC.
void resetDisplays() {
  std::lock_guard<std::recursive_mutex> g(lock());
  displays().clear();
  changes().clear();
  g_changeResult = DISP_CHANGE_SUCCESSFUL;
  g_changeError = 0;
  g_failDc = false;
  g_rawReads = 0;
  g_singleViewShown = false;
  g_checkModes = false;
}
}  // namespace usermodel

using usermodel::lock;

extern "C" {

// Adapter level only (no device name): the product never asks for the monitors of a display here.
BOOL WINAPI EnumDisplayDevicesW(LPCWSTR lpDevice, DWORD iDevNum, DISPLAY_DEVICEW* lpDisplayDevice, DWORD) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The caller sets cb first; a smaller record is refused rather than overrun.
  if (!lpDisplayDevice || lpDisplayDevice->cb < sizeof(DISPLAY_DEVICEW)) return FALSE;
  if (lpDevice) {
    // With a device name, iDevNum counts that adapter's monitors instead of the adapters.
    DisplayState* adapter = byName(lpDevice);
    if (!adapter || iDevNum >= adapter->device.monitors.size()) return FALSE;
    // Starts after the four bytes of cb so that the caller's size survives the clearing.
    std::memset(reinterpret_cast<BYTE*>(lpDisplayDevice) + 4, 0, sizeof(DISPLAY_DEVICEW) - 4);
    std::string n = std::to_string(iDevNum);
    // Monitor 0 of \\.\DISPLAY1 is named \\.\DISPLAY1\Monitor0. The digits are widened one by one
    // because to_string gives a narrow string.
    usermodel::copyOut(lpDisplayDevice->DeviceName, 32, adapter->device.name + u"\\Monitor" + std::u16string(n.begin(), n.end()));
    usermodel::copyOut(lpDisplayDevice->DeviceString, 128, adapter->device.monitors[iDevNum]);
    lpDisplayDevice->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    return TRUE;
  }
  // The first index past the end returns FALSE, which is how callers counting up from 0 know to
  // stop.
  if (iDevNum >= displays().size()) return FALSE;
  const auto& d = displays()[iDevNum].device;
  std::memset(reinterpret_cast<BYTE*>(lpDisplayDevice) + 4, 0, sizeof(DISPLAY_DEVICEW) - 4);
  usermodel::copyOut(lpDisplayDevice->DeviceName, 32, d.name);
  usermodel::copyOut(lpDisplayDevice->DeviceString, 128, d.string);
  lpDisplayDevice->StateFlags = d.stateFlags;
  usermodel::copyOut(lpDisplayDevice->DeviceID, 128, d.id);
  usermodel::copyOut(lpDisplayDevice->DeviceKey, 128, d.key);
  return TRUE;
}

HDC WINAPI CreateDCW(LPCWSTR, LPCWSTR pwszDevice, LPCWSTR, const void*) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The global switch, an unknown name and a refusal set for this display all end in the same null
  // handle and error.
  DisplayState* d = g_failDc ? nullptr : byName(pwszDevice);
  if (d && d->refuseDc) d = nullptr;
  if (!d) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  g_liveDcs++;
  HDC dc = new UserDc{d->device.name};
  liveDcs().insert(dc);
  return dc;
}

BOOL WINAPI DeleteDC(HDC hdc) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The erase doubles as the check: it finds nothing for an unknown or already deleted handle, so
  // a second DeleteDC returns FALSE and frees nothing.
  if (!hdc || !liveDcs().erase(hdc)) return FALSE;
  delete hdc;
  g_liveDcs--;
  return TRUE;
}

BOOL WINAPI EnumDisplaySettingsExW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> g(lock());
  DisplayState* d = byName(lpszDeviceName);
  if (!d) return FALSE;
  // The two special numbers are handled before iModeNum is used as a list index.
  if (iModeNum == ENUM_CURRENT_SETTINGS) return d->hasCurrent && copyMode(d->current, lpDevMode);
  if (iModeNum == ENUM_REGISTRY_SETTINGS) return d->hasRegistry && copyMode(d->registry, lpDevMode);
  // Counted before the index is checked, so reading a list of three modes to its end adds four.
  if (dwFlags & EDS_RAWMODE) g_rawReads++;
  const auto& list = offered(*d);
  return iModeNum < list.size() && copyMode(list[iModeNum], lpDevMode);
}

BOOL WINAPI EnumDisplaySettingsW(LPCWSTR lpszDeviceName, DWORD iModeNum, DEVMODEW* lpDevMode) {
  return EnumDisplaySettingsExW(lpszDeviceName, iModeNum, lpDevMode, 0);
}

// Recorded. A change with CDS_UPDATEREGISTRY becomes the registry mode; one with CDS_NORESET waits for
// an apply (no device and no mode), others show at once. A zero-size mode detaches the display; a shown
// mode attaches it, and CDS_SET_PRIMARY makes it the only primary.
LONG WINAPI ChangeDisplaySettingsExW(LPCWSTR lpszDeviceName, DEVMODEW* lpDevMode, HWND, DWORD dwflags, void*) {
  std::lock_guard<std::recursive_mutex> g(lock());
  UserDisplayChange c{usermodel::text(lpszDeviceName), lpDevMode != nullptr, {}, dwflags};
  if (lpDevMode) c.mode = *lpDevMode;
  // Recorded before the checks, so refused and failed changes appear in UserTestDisplayChanges as
  // well.
  changes().push_back(c);
  // Comes ahead of the apply and of the per-display failures, so a forced result shows no waiting
  // mode and uses up none of those failures.
  if (g_changeResult != DISP_CHANGE_SUCCESSFUL) {
    SetLastError(g_changeError);
    return g_changeResult;
  }
  // The apply call. Each waiting mode is shown with the flags it was recorded with; if two of them
  // ask to be primary, the later display in the list wins.
  if (!lpszDeviceName && !lpDevMode) {
    for (auto& d : displays())
      if (d.hasPending) {
        d.hasPending = false;
        showMode(d, d.pending, d.pendingFlags);
      }
    return DISP_CHANGE_SUCCESSFUL;
  }
  DisplayState* d = byName(lpszDeviceName);
  if (!d || !lpDevMode) return DISP_CHANGE_BADMODE;
  // With failures at 2, two changes fail and the third goes through. A failed change leaves the
  // registry and the waiting mode as they were.
  if (d->failures) {
    d->failures--;
    return d->failResult;
  }
  DEVMODEW merged = mergedMode(*d, *lpDevMode);
  // The merged mode is checked, since the record may name only some fields and mean nothing by
  // itself.
  if (!offers(*d, merged)) return DISP_CHANGE_BADMODE;
  // Done before the choice below, so a change that waits for an apply is already visible as the
  // registry mode while the current mode is still the old one.
  if (dwflags & CDS_UPDATEREGISTRY) {
    d->registry = merged;
    d->hasRegistry = true;
  }
  if (dwflags & CDS_NORESET) {
    // Replaces a mode that was already waiting. The merge starts from the current mode, so fields
    // of the earlier waiting change do not carry over.
    d->pending = merged;
    d->pendingFlags = dwflags;
    d->hasPending = true;
  } else {
    // An immediate change drops the waiting one; otherwise the next apply would bring the older
    // mode back.
    d->hasPending = false;
    showMode(*d, merged, dwflags);
  }
  return DISP_CHANGE_SUCCESSFUL;
}

}

// Attaches or detaches a display directly: nothing is recorded as a change and the offered modes
// are not consulted. Switching on writes the current and registry modes alike; switching off keeps
// the registry mode.
void usermodel::showAdapterHead(DWORD position, bool on, const UserMode& mode) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (position >= displays().size()) return;
  auto& d = displays()[position];
  if (!on) {
    d.device.stateFlags &= ~(DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
    d.hasCurrent = false;
    return;
  }
  d.current = toDevMode(d.device.name, mode);
  d.hasCurrent = true;
  d.registry = d.current;
  d.hasRegistry = true;
  d.device.stateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  bool primary = false;
  // Looks at all displays, this one included, so the head becomes primary only when there is no
  // primary yet.
  for (const auto& other : displays()) primary = primary || (other.device.stateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE);
  if (!primary) d.device.stateFlags |= DISPLAY_DEVICE_PRIMARY_DEVICE;
}

void UserTestAddMonitor(DWORD display, const std::u16string& text) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display < displays().size()) displays()[display].device.monitors.push_back(text);
}

void UserTestAddDisplayDevice(const UserDisplayDevice& device) {
  std::lock_guard<std::recursive_mutex> g(lock());
  DisplayState d;
  d.device = device;
  // The position in the list is the display number the other test functions take.
  displays().push_back(d);
}

size_t UserTestLiveDcs() { return g_liveDcs.load(); }

void UserTestFailCreateDc(bool fail) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_failDc = fail;
}

void UserTestRefuseDc(DWORD display, bool refuse) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display < displays().size()) displays()[display].refuseDc = refuse;
}

std::u16string UserTestDcDevice(HDC dc) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return liveDcs().count(dc) ? dc->device : std::u16string();
}

// Stores the mode without touching the state flags, so it does not attach the display;
// UserTestSetDisplayState does that. Other values of which change nothing.
void UserTestSetMode(DWORD display, DWORD which, const UserMode& mode) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display >= displays().size()) return;
  auto& d = displays()[display];
  DEVMODEW dm = toDevMode(d.device.name, mode);
  if (which == ENUM_CURRENT_SETTINGS) {
    d.current = dm;
    d.hasCurrent = true;
  }
  if (which == ENUM_REGISTRY_SETTINGS) {
    d.registry = dm;
    d.hasRegistry = true;
  }
}

void UserTestClearMode(DWORD display, DWORD which) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display >= displays().size()) return;
  auto& d = displays()[display];
  if (which == ENUM_CURRENT_SETTINGS) d.hasCurrent = false;
  if (which == ENUM_REGISTRY_SETTINGS) d.hasRegistry = false;
}

// Copies the whole record, dmSize included, so the caller need not prepare it. On false the record
// is untouched.
bool UserTestGetMode(DWORD display, DWORD which, DEVMODEW* mode) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display >= displays().size() || !mode) return false;
  const auto& d = displays()[display];
  bool current = which == ENUM_CURRENT_SETTINGS && d.hasCurrent;
  bool registry = which == ENUM_REGISTRY_SETTINGS && d.hasRegistry;
  if (current) *mode = d.current;
  if (registry) *mode = d.registry;
  return current || registry;
}

void UserTestSetRawModes(DWORD display, const std::vector<UserMode>& modes) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display >= displays().size()) return;
  auto& d = displays()[display];
  // The new list replaces the old one, and an empty argument leaves the display with no raw modes.
  d.raw.clear();
  for (const auto& m : modes) d.raw.push_back(toDevMode(d.device.name, m));
}

void UserTestSetSingleViewModes(DWORD display, const std::vector<UserMode>& modes) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display >= displays().size()) return;
  auto& d = displays()[display];
  d.singleView.clear();
  for (const auto& m : modes) d.singleView.push_back(toDevMode(d.device.name, m));
}

void UserTestShowSingleViewModes(bool on) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_singleViewShown = on;
}

bool UserTestSingleViewModesShown() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return g_singleViewShown;
}

void UserTestCheckModes(bool on) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_checkModes = on;
}

size_t UserTestRawModeReads() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return g_rawReads;
}

std::vector<UserDisplayChange> UserTestDisplayChanges() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return changes();
}

void UserTestSetDisplayChangeResult(LONG result, DWORD lastError) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_changeResult = result;
  g_changeError = lastError;
}


// Sets the count rather than adding to it, so zero cancels failures still outstanding.
void UserTestFailDisplayChanges(DWORD display, unsigned count, LONG result) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (display >= displays().size()) return;
  displays()[display].failures = count;
  displays()[display].failResult = result;
}

DWORD UserTestDisplayState(DWORD display) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // An unknown display reads as 0, the same as one with no flags set.
  return display < displays().size() ? displays()[display].device.stateFlags : 0;
}

void UserTestSetDisplayState(DWORD display, DWORD stateFlags) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // Stored as given: the rule of a single primary is not applied, so the caller must clear the bit
  // on the other displays.
  if (display < displays().size()) displays()[display].device.stateFlags = stateFlags;
}
