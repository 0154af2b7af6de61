// user32's display-configuration interface over the model machine's displays: one adapter, one path
// per attached display (its VidPn source id, a source mode at its position and a target mode), unless
// a test supplies the active paths and modes itself (a clone has two paths on one source).
#include <cstring>
#include <vector>

#include "machine.h"

namespace {
constexpr LUID kAdapter = {0x7A02, 0};

struct Config {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
};
// While set, active returns g_config instead of reading the displays. A successful SDC_APPLY
// clears it.
bool g_supplied = false;
Config g_config;
// How many QueryDisplayConfig calls will still report a buffer that is too small, whatever sizes
// they pass.
unsigned g_insufficient = 0;
// A non-zero value is returned before the given sizes are looked at, so it wins over
// UserTestSetDisplayConfigSizes.
LONG g_sizesResult = 0;
bool g_sizesGiven = false;
UINT g_sizesPaths = 0, g_sizesModes = 0;
// A failure planned for SetDisplayConfig. Its count runs down to zero, after which the entry stays
// in the list but no longer matches.
struct SetFailure {
  UINT flag;
  LONG result;
  unsigned count;
};
std::vector<SetFailure>& setFailures() {
  static std::vector<SetFailure> v;
  return v;
}
std::vector<UserDisplayConfigSet>& sets() {
  static std::vector<UserDisplayConfigSet> v;
  return v;
}

// Builds the configuration afresh from the displays on each call, so it follows mode changes
// without any notice. A path owns two neighbouring modes: the second path has its source mode at
// index 2 and its target mode at 3.
Config derived() {
  Config c;
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i) {
    if (!(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP)) continue;
    DEVMODEW m{};
    // Needed before the call below, which refuses a record with a smaller size.
    m.dmSize = sizeof(m);
    // An attached display without a current mode gets no path.
    if (!EnumDisplaySettingsExW(dd.DeviceName, ENUM_CURRENT_SETTINGS, &m, 0)) continue;
    UINT source = usermodel::vidPnSourceOf(dd.DeviceName);
    DISPLAYCONFIG_PATH_INFO p{};
    p.sourceInfo.adapterId = kAdapter;
    p.sourceInfo.id = source;
    // These indexes are taken before the modes are added, so the source mode must be pushed first
    // and the target mode right after it.
    p.sourceInfo.modeInfoIdx = static_cast<UINT>(c.modes.size());
    p.targetInfo.adapterId = kAdapter;
    // The target id is the enumeration index, while the source id comes from vidPnSourceOf; the
    // two need not be equal.
    p.targetInfo.id = i;
    p.targetInfo.modeInfoIdx = static_cast<UINT>(c.modes.size() + 1);
    DISPLAYCONFIG_MODE_INFO sm{};
    sm.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    sm.id = source;
    sm.adapterId = kAdapter;
    sm.sourceMode = {m.dmPelsWidth, m.dmPelsHeight, 4, m.dmPosition};
    DISPLAYCONFIG_MODE_INFO tm{};
    tm.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    tm.id = i;
    tm.adapterId = kAdapter;
    c.paths.push_back(p);
    c.modes.push_back(sm);
    c.modes.push_back(tm);
  }
  return c;
}
Config active() { return g_supplied ? g_config : derived(); }

// Reverses vidPnSourceOf by trying the displays in order. A source that no display has gives an
// empty name.
std::u16string displayOfSource(UINT source) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i)
    if (usermodel::vidPnSourceOf(dd.DeviceName) == source) return dd.DeviceName;
  return {};
}

// A supplied configuration keeps the displays whose sources it names; a supplied topology attaches
// each named source's display at its registry mode, left to right.
void apply(const Config& next, bool topology) {
  DISPLAY_DEVICEW dd{};
  dd.cb = sizeof(dd);
  std::vector<std::u16string> named;
  // All names are resolved before the loop below starts to attach and detach displays.
  for (const auto& p : next.paths) named.push_back(displayOfSource(p.sourceInfo.id));
  LONG x = 0;
  for (DWORD i = 0; EnumDisplayDevicesW(nullptr, i, &dd, 0); ++i) {
    bool kept = false;
    // Asked once per display, so a clone, whose two paths name one source, still places its
    // display once.
    for (const auto& n : named) kept = kept || usermodel::sameText(n, dd.DeviceName);
    bool attached = dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    if (!kept && attached) {
      usermodel::showAdapterHead(i, false, {});
    } else if (kept && topology) {
      // A kept display is repositioned only for a supplied topology; with a plain supplied
      // configuration it stays as it is.
      DEVMODEW m{};
      m.dmSize = sizeof(m);
      // Used when the display has no stored mode to read. An attached display keeps its current
      // size, and a detached one takes its registry size.
      UserMode mode{800, 600, 32, 60, x, 0};
      if (EnumDisplaySettingsExW(dd.DeviceName, attached ? ENUM_CURRENT_SETTINGS : ENUM_REGISTRY_SETTINGS, &m, 0))
        mode = {m.dmPelsWidth, m.dmPelsHeight, m.dmBitsPerPel, m.dmDisplayFrequency, x, 0};
      usermodel::showAdapterHead(i, true, mode);
      // Places displays in enumeration order, not path order: kept widths of 1920 and 1280 give x
      // positions 0 and 1920. Displays that are not kept take no room.
      x += static_cast<LONG>(mode.width);
    }
  }
  // From here on queries describe the displays as they now stand, not the configuration a test
  // supplied.
  g_supplied = false;
}
}  // namespace

namespace usermodel {
void resetDisplayConfig() {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_supplied = false;
  g_config = {};
  g_insufficient = 0;
  g_sizesResult = 0;
  // The sizes themselves need no clearing, as they are read only while this flag is set.
  g_sizesGiven = false;
  setFailures().clear();
  sets().clear();
}
}  // namespace usermodel

using usermodel::lock;

extern "C" {

LONG WINAPI GetDisplayConfigBufferSizes(UINT flags, UINT* numPathArrayElements, UINT* numModeInfoArrayElements) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The flag value must match exactly; combining it with others is refused.
  if (!numPathArrayElements || !numModeInfoArrayElements || flags != QDC_ONLY_ACTIVE_PATHS)
    return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (g_sizesResult) return g_sizesResult;
  // Lets a test announce sizes that differ from what QueryDisplayConfig will then deliver.
  if (g_sizesGiven) {
    *numPathArrayElements = g_sizesPaths;
    *numModeInfoArrayElements = g_sizesModes;
    return 0;
  }
  Config c = active();
  *numPathArrayElements = static_cast<UINT>(c.paths.size());
  *numModeInfoArrayElements = static_cast<UINT>(c.modes.size());
  return 0;
}

LONG WINAPI QueryDisplayConfig(UINT flags, UINT* numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                               UINT* numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray,
                               UINT* currentTopologyId) {
  std::lock_guard<std::recursive_mutex> g(lock());
  if (!numPathArrayElements || !numModeInfoArrayElements || !pathArray || !modeInfoArray || currentTopologyId ||
      flags != QDC_ONLY_ACTIVE_PATHS)
    return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  // Comes after the argument check, so a malformed call does not use up a planned failure.
  if (g_insufficient) {
    g_insufficient--;
    return static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER);
  }
  Config c = active();
  // The counts carry the capacity in and the number written out. When either array is too small,
  // nothing is copied and both counts keep the caller's values.
  if (*numPathArrayElements < c.paths.size() || *numModeInfoArrayElements < c.modes.size())
    return static_cast<LONG>(ERROR_INSUFFICIENT_BUFFER);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!c.paths.empty()) std::memcpy(pathArray, c.paths.data(), c.paths.size() * sizeof(DISPLAYCONFIG_PATH_INFO));
  if (!c.modes.empty()) std::memcpy(modeInfoArray, c.modes.data(), c.modes.size() * sizeof(DISPLAYCONFIG_MODE_INFO));
  *numPathArrayElements = static_cast<UINT>(c.paths.size());
  *numModeInfoArrayElements = static_cast<UINT>(c.modes.size());
  return 0;
}

// Recorded. A check (SDC_VALIDATE) changes nothing; an apply of supplied paths shows them.
LONG WINAPI SetDisplayConfig(UINT numPathArrayElements, DISPLAYCONFIG_PATH_INFO* pathArray,
                             UINT numModeInfoArrayElements, DISPLAYCONFIG_MODE_INFO* modeInfoArray, UINT flags) {
  std::lock_guard<std::recursive_mutex> g(lock());
  Config next;
  if (pathArray) next.paths.assign(pathArray, pathArray + numPathArrayElements);
  if (modeInfoArray) next.modes.assign(modeInfoArray, modeInfoArray + numModeInfoArrayElements);
  // Recorded ahead of the checks, so rejected calls are listed too. A null array is recorded as
  // empty whatever its count says.
  sets().push_back({flags, next.paths, next.modes});
  if ((numPathArrayElements && !pathArray) || (numModeInfoArrayElements && !modeInfoArray))
    return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  for (auto& f : setFailures()) {
    // The first entry sharing a flag with the call and having a count left decides the result. One
    // planned for SDC_APPLY with count 1 fails the first apply and lets the next through.
    if ((flags & f.flag) && f.count) {
      f.count--;
      return f.result;
    }
  }
  // Tested before SDC_APPLY, so a call with both flags changes nothing.
  if (flags & SDC_VALIDATE) return 0;
  if (flags & SDC_APPLY) apply(next, (flags & SDC_TOPOLOGY_SUPPLIED) != 0);
  return 0;
}
}

// Changes what the queries report and leaves the displays themselves alone. Two paths with one
// source id describe a clone, which derived does not produce by design of one path per display.
void UserTestSetDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                              const std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_supplied = true;
  g_config = {paths, modes};
}

void UserTestFailDisplayConfigQuery(unsigned count) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_insufficient = count;
}

void UserTestSetDisplayConfigSizesResult(LONG result) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_sizesResult = result;
}

void UserTestSetDisplayConfigSizes(UINT numPaths, UINT numModes) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_sizesGiven = true;
  g_sizesPaths = numPaths;
  g_sizesModes = numModes;
}

// Adds to the list, so several failures can wait together; where two share a flag, the one added
// first is used up first.
void UserTestFailSetDisplayConfig(UINT flag, LONG result, unsigned count) {
  std::lock_guard<std::recursive_mutex> g(lock());
  setFailures().push_back({flag, result, count});
}

std::vector<UserDisplayConfigSet> UserTestDisplayConfigSets() {
  std::lock_guard<std::recursive_mutex> g(lock());
  return sets();
}
