// The deprecated mode setting: the caller names only the arrangement; the modes come from the heads'
// current modes, medpanel's default modes and, last, the safe mode, tried in turn.
#include <algorithm>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/set_adapter_config.h"

using mh::Fail;
using mh::Frame;
using mh::Require;

// A bare arrangement number is turned into concrete modes, which are tried from the most to the
// least desirable until SetDesktopConfiguration accepts one. The heads' states and modes are read
// first, then medpanel's default modes, and each arrangement then walks its own list of
// candidates. A failed attempt logs a warning and moves on, and the last error number is the one
// returned. Clone takes its first candidate from GetCloneModeForOldSetMode, and single view first
// passes a series of checks that can refuse it. The head records and m_currentConfig must be
// filled in beforehand.
#define MSN(text) MH_TEXT("MODEHELPER: Cmodehelper_DLL::", "mhlSetNewMode", text)
#define MSNW(text) u"MODEHELPER: Warning: Cmodehelper_DLL::mhlSetNewMode: " text "\n"
#define MCM(text) MH_TEXT("MODEHELPER: Cmodehelper_DLL::", "GetCloneModeForOldSetMode", text)

namespace {
constexpr DWORD kEventLog = TALEN_ERROR_OUTPUT_EVENT_LOG;
constexpr DWORD kTooWideForSingleView = 3280, kWidestOnSplitGenerations = 2040;

void warn(PCWSTR text) { mh::Warn(kEventLog, text); }

// Only size and refresh rate are replaced. Colour depth, dmFields and the rest come from m, so
// each fallback keeps the other settings of the mode it started from.
DEVMODEW withSize(DEVMODEW m, DWORD width, DWORD height, DWORD refresh) {
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmDisplayFrequency = refresh;
  return m;
}
DEVMODEW withDefault(const DEVMODEW& m, const DefaultMode& d) { return withSize(m, d.width, d.height, d.refreshRate); }
DEVMODEW withSafe(const DEVMODEW& m) { return withSize(m, kTalenSafeWidth, kTalenSafeHeight, kTalenSafeRefresh); }
}  // namespace

DWORD Cmodehelper_DLL::mhlSetNewMode(DWORD mode, DWORD) {
  const DWORD destination = kEventLog;  // whatever the caller asked
  TalenError(destination,
             u"MODEHELPER: Note: SetNewMode is deprecated and should not be used anymore.  Please use "
             u"SetDesktopConfiguration\n",
             TALEN_LEVEL_ERROR, 0)
      .Report();
  // An unknown number is refused before any device is touched, with no report beyond the
  // deprecation note above. It also means that only the single view request can reach the default
  // branch of the switch.
  if (mode != TALEN_MODE_SINGLE_DISPLAY && mode != TALEN_MODE_CLONE && mode != TALEN_MODE_DUAL_VIEW &&
      mode != TALEN_MODE_PORT_SINGLE_VIEW && mode != TALEN_MODE_SINGLE_VIEW)
    return ERROR_GEN_FAILURE;
  return Frame(destination, MSN("Exception Encountered!"), [&]() -> DWORD {
    const HeadDataRecord& head0 = m_pHeadData[0]->record;
    const HeadDataRecord& head1 = m_pHeadData[1]->record;
    // These flags and the modes below are copies, so later attempts keep working from the state at
    // entry even if the head records change in between.
    const bool attached[2] = {(head0.displayDevice.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0,
                              (head1.displayDevice.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0};
    const DEVMODEW current[2] = {head0.devMode, head1.devMode};
    // This describes a dual view in which exactly one head is lit. The variable single below names
    // that head and is meaningful only when this is true.
    const bool oneHead = m_currentConfig == TALEN_CONFIG_DUAL_VIEW && attached[0] != attached[1];
    const int single = attached[0] ? 0 : 1;

    mh::ScopedDc dc;
    DWORD rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), head0.displayIndex, destination);
    // A device context from either head will do, because the head number is passed separately to
    // the default mode query. Head 1 is tried when head 0 gives an error or a null context; a null
    // context without an error number becomes ERROR_INVALID_HANDLE.
    if (rc != ERROR_SUCCESS || !dc.get()) {
      rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), head1.displayIndex, destination);
      if (rc != ERROR_SUCCESS || !dc.get())
        Fail(destination, MSN("CTalenDisplayTools::CreateDCFromDeviceIndex Failed both heads"),
             rc != ERROR_SUCCESS ? rc : ERROR_INVALID_HANDLE);
    }
    DefaultMode defaults[2];
    for (DWORD h = 0; h < 2; ++h)
      if (QueryDefaultModeForSpecifiedHead(dc.get(), h, &defaults[h], destination) != ERROR_SUCCESS)
        defaults[h] = {kTalenSafeWidth, kTalenSafeHeight, kTalenSafeRefresh};
    // The context is given up before the attempts begin, so none is held while the display modes
    // change.
    dc.reset();

    auto attempt = [&](const DEVMODEW* m0, DWORD config, const DEVMODEW* m1) {
      return SetDesktopConfiguration(m0, config, m1, destination);
    };
    const DEVMODEW none{};

    switch (mode) {
      case TALEN_MODE_SINGLE_DISPLAY: {
        // Outside the one-head state head 0's mode serves.
        const DEVMODEW base = oneHead ? current[single] : current[0];
        if ((rc = attempt(&base, TALEN_CONFIG_DUAL_VIEW, &none)) == ERROR_SUCCESS) return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Single Display with current mode"));
        const DEVMODEW byDefault = withDefault(base, defaults[0]);
        if ((rc = attempt(&byDefault, TALEN_CONFIG_DUAL_VIEW, &none)) == ERROR_SUCCESS) return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Single Display with default mode"));
        const DEVMODEW safe = withSafe(base);
        if ((rc = attempt(&safe, TALEN_CONFIG_DUAL_VIEW, &none)) == ERROR_SUCCESS) return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Single Display with safe mode"));
        Fail(destination, MSN("Failed to set single display"), rc);
      }
      case TALEN_MODE_CLONE: {
        // A detached head may still have a mode in its record. Replacing it with the empty one
        // keeps that mode out of the clone choice.
        const DEVMODEW shown[2] = {attached[0] ? current[0] : none, attached[1] ? current[1] : none};
        DEVMODEW clone{};
        // Head 1 comes before head 0 in this parameter list. Swapping the two would change which
        // head wins a tie.
        if ((rc = GetCloneModeForOldSetMode(&clone, &shown[1], &shown[0], m_currentConfig, destination)) !=
            ERROR_SUCCESS)
          Fail(destination, MSN("GetCloneModeForOldSetMode Failed"), rc);
        if ((rc = attempt(&clone, TALEN_CONFIG_CLONE, nullptr)) == ERROR_SUCCESS) return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Clone in chosen mode"));
        const DEVMODEW safe = withSafe(clone);
        if ((rc = attempt(&safe, TALEN_CONFIG_CLONE, nullptr)) == ERROR_SUCCESS) return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Clone in Safe Mode"));
        Fail(destination, MSN("Failed to set Clone"), rc);
      }
      case TALEN_MODE_DUAL_VIEW: {
        // With one head lit there are two extra tries: the lit head's mode on both heads, then
        // that mode on the lit head with the other head's own default. With both heads lit the
        // sequence starts at the default modes.
        if (oneHead) {
          DEVMODEW both[2] = {current[single], current[single]};
          if ((rc = attempt(&both[0], TALEN_CONFIG_DUAL_VIEW, &both[1])) == ERROR_SUCCESS) return ERROR_SUCCESS;
          warn(MSNW("Failed to Set Dualview with current mode (both heads)"));
          const int detached = 1 - single;
          both[detached] = withDefault(both[detached], defaults[detached]);
          if ((rc = attempt(&both[0], TALEN_CONFIG_DUAL_VIEW, &both[1])) == ERROR_SUCCESS) return ERROR_SUCCESS;
          warn(MSNW("Failed to Set Dualview with current mode on enabled head and default mode on other head"));
        }
        // A detached head borrows the other head's record, so that the default and safe sizes are
        // laid over settings that are in use.
        const DEVMODEW base[2] = {attached[0] ? current[0] : current[1], attached[1] ? current[1] : current[0]};
        const DEVMODEW byDefault[2] = {withDefault(base[0], defaults[0]), withDefault(base[1], defaults[1])};
        if ((rc = attempt(&byDefault[0], TALEN_CONFIG_DUAL_VIEW, &byDefault[1])) == ERROR_SUCCESS)
          return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Dualview with default mode"));
        const DEVMODEW safe[2] = {withSafe(base[0]), withSafe(base[1])};
        if ((rc = attempt(&safe[0], TALEN_CONFIG_DUAL_VIEW, &safe[1])) == ERROR_SUCCESS) return ERROR_SUCCESS;
        warn(MSNW("Failed to Set Dualview with safe mode"));
        Fail(destination, MSN("Failed to set Dualview"), rc);
      }
      case TALEN_MODE_PORT_SINGLE_VIEW:
        Fail(destination, MSN("Port_Singleview not supported"), ERROR_GEN_FAILURE);
      default:
        break;
    }

    // Single view: both heads' panels side by side as one display.
    DWORD generation = 0;
    if (GetZynASICGenerationAndChipID(&generation, head0.displayDevice.DeviceName) != ERROR_SUCCESS &&
        GetZynASICGenerationAndChipID(&generation, head0.displayDevice.DeviceName) != ERROR_SUCCESS) {
      warn(MSNW("Failed to Get Asic Generation"));
      // Zero has its lowest bit clear, so an unknown generation switches off the 2040 limit below
      // and leaves only the 3280 test.
      generation = 0;
    }
    // A default width of 3280 on either head is refused for every generation. A width above 2040
    // is refused only if the generation value is odd: 2560 with value 5 fails because 5 & 1 is 1,
    // while 2560 with value 4 passes.
    const bool tooWide = defaults[0].width == kTooWideForSingleView || defaults[1].width == kTooWideForSingleView ||
                         ((defaults[0].width > kWidestOnSplitGenerations ||
                           defaults[1].width > kWidestOnSplitGenerations) &&
                          (generation & 1));
    if (tooWide) Fail(destination, MSN("Singleview not supported with requested configuration / mode"), ERROR_ACCESS_DENIED);
    BOOL large = FALSE;
    // Both kinds are asked until one answers yes. Head 1 is consulted only when the query for head
    // 0 fails, and if both fail the flag stays zero, so the single view is not refused on that
    // account.
    for (DWORD kind = 0; kind < 2 && !large; ++kind) {
      if (IsLargeDisplay(&large, head0.displayDevice.DeviceName, kind) != ERROR_SUCCESS &&
          IsLargeDisplay(&large, head1.displayDevice.DeviceName, kind) != ERROR_SUCCESS)
        warn(MSNW("IsLargeDisplay Failed for both heads"));
    }
    if (large) Fail(destination, MSN("Singleview not supported with requested configuration / mode"), ERROR_ACCESS_DENIED);
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    // This returns without a further report because GetQeltDriverType has already made one. The
    // WDDM refusal then saves four attempts that SetSingleView would turn down anyway.
    if ((rc = GetQeltDriverType(&type, destination)) != ERROR_SUCCESS) return rc;
    if (type == QELT_DRIVER_WDDM)
      Fail(destination, MSN("Singleview not currently supported on the WDDM driver"), ERROR_ACCESS_DENIED);
    // Sorting the sides makes the comparison independent of rotation: 1200x1600 and 1600x1200 both
    // give 1200 and 1600.
    DWORD smaller[2], larger[2];
    for (int h = 0; h < 2; ++h) {
      smaller[h] = std::min(defaults[h].width, defaults[h].height);
      larger[h] = std::max(defaults[h].width, defaults[h].height);
    }
    if (smaller[0] != smaller[1])
      Fail(destination,
           MSN("SetNewMode does not support displays of different resolution, please use SetDesktopConfiguration "
               "which replaces SetNewMode"),
           ERROR_ACCESS_DENIED);
    const DEVMODEW& base = attached[0] ? current[0] : current[1];
    struct Case {
      DWORD width, height, refresh;
      PCWSTR failed;
    };
    // The sizes are built from head 0, first with the short sides adjoining and then with the long
    // ones. For 1600x1200 panels that is 2400x1600 and then 3200x1200, each with head 0's refresh
    // rate before head 1's. If the two rates are equal, the second and fourth entries repeat the
    // ones before them.
    const Case cases[] = {
        {2 * smaller[0], larger[0], defaults[0].refreshRate,
         MSNW("Failed to Set SingleView Landscape with Head 0's Refresh, trying next case")},
        {2 * smaller[0], larger[0], defaults[1].refreshRate,
         MSNW("Failed to Set SingleView Landscape with Head 1's Refresh, trying next case")},
        {2 * larger[0], smaller[0], defaults[0].refreshRate,
         MSNW("Failed to Set SingleView Landscape-Landscape with Head 0's Refresh, trying next case")},
        {2 * larger[0], smaller[0], defaults[1].refreshRate,
         MSNW("Failed to Set SingleView Landscape-Landscape with Head 1's Refresh, no more cases to try")},
    };
    for (const auto& c : cases) {
      const DEVMODEW m = withSize(base, c.width, c.height, c.refresh);
      if ((rc = attempt(&m, TALEN_CONFIG_SINGLE_VIEW, nullptr)) == ERROR_SUCCESS) return ERROR_SUCCESS;
      warn(c.failed);
    }
    Fail(destination, MSN("Failed to set singleview in any of the four combination of modes"), rc);
  });
}

// Either mode may be null, but not both. The last parameter is ignored and reports go to the event
// log.
DWORD Cmodehelper_DLL::GetCloneModeForOldSetMode(DEVMODEW* pdmCloneMode, const DEVMODEW* pdmHead1,
                                                 const DEVMODEW* pdmHead0, DWORD currentConfig, DWORD) {
  const DWORD destination = kEventLog;
  return Frame(destination, MCM("Exception Encountered!"), [&]() -> DWORD {
    Require(pdmCloneMode != nullptr, destination, MCM("pdmCloneMode is NULL"));
    Require(pdmHead0 || pdmHead1, destination, MCM("pdmHead0 and pdmHead1 are NULL"));
    const DEVMODEW* p = pdmHead1;
    const DEVMODEW* q = pdmHead0;
    const DEVMODEW* candidate = nullptr;
    // This branch handles a missing or zero-width mode. A null pointer yields the other mode; with
    // both present, head 0 wins unless only head 1 has a width. If both widths are zero, the
    // result is head 0's empty mode, still with ERROR_SUCCESS.
    if (!p || !q || p->dmPelsWidth == 0 || q->dmPelsWidth == 0) {
      if (!p)
        candidate = q;
      else if (!q)
        candidate = p;
      else
        candidate = q->dmPelsWidth != 0 || p->dmPelsWidth == 0 ? q : p;
      *pdmCloneMode = *candidate;
      // A single-view mode spans both panels: one panel's share is half of its longer side.
      if (currentConfig == TALEN_CONFIG_SINGLE_VIEW) {
        // A single view of 3200x1200 gives a clone of 1600x1200, and 2400x1600 gives 1200x1600.
        // Equal sides halve the height.
        if (pdmCloneMode->dmPelsWidth > pdmCloneMode->dmPelsHeight)
          pdmCloneMode->dmPelsWidth /= 2;
        else
          pdmCloneMode->dmPelsHeight /= 2;
      }
      return ERROR_SUCCESS;
    }
    // With two usable modes the wider one wins, and height decides between equal widths: 1920x1080
    // beats 1600x1200 despite being lower. If both sizes match, head 0's mode is taken, with its
    // refresh rate. Nothing is halved on this path.
    if (p->dmPelsWidth != q->dmPelsWidth)
      candidate = p->dmPelsWidth > q->dmPelsWidth ? p : q;
    else
      candidate = p->dmPelsHeight > q->dmPelsHeight ? p : q;
    *pdmCloneMode = *candidate;
    return ERROR_SUCCESS;
  });
}
