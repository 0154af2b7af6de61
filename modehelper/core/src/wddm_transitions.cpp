// WDDM transitions between single display, clone and dual view: each edits the adapter driver
// configuration and writes it; topology changes are written at the safe mode first, the mode lists
// refreshed, then the requested modes set.
#include <cstring>

#include "modehelper/ddcr.h"
#include "modehelper/display_tools.h"
#include "modehelper/talen_os.h"
#include "modehelper/xpdm.h"
#include "wddm_private.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

namespace {
// A device context for the first display, else the second, with the positions of the heads that
// sub-configurations 0 and 1 describe.
struct EitherDc {
  // p0 and p1 are positions in the caller's dwIndex array, not display indexes. With the context
  // on the second display they are 1 and 0, and per-display arguments have to be picked through
  // them.
  mh::ScopedDc dc;
  DWORD p0 = 0, p1 = 1;
};
void eitherDc(EitherDc* out, const DWORD* dwIndex, DWORD destination, PCWSTR failText) {
  Check(CWDDM::CreateDCFrompdwIndex_2(out->dc.out(), dwIndex[0], dwIndex[1], &out->p0, &out->p1, destination),
        destination, failText);
}
void displayDc(mh::ScopedDc* dc, DWORD index, DWORD destination, PCWSTR failText) {
  DWORD rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc->out(), index, destination);
  // Check lets ERROR_SUCCESS pass, so a missing context needs an error code of its own.
  if (rc == ERROR_SUCCESS && !dc->get()) rc = ERROR_INVALID_HANDLE;
  Check(rc, destination, failText);
}
// A context of one display and the record aligned to it: the saved copy when given, else a fresh read.
struct DisplayRecord {
  // record points either at the caller's saved copy or at scratch in this same object, so the
  // object must not be copied or moved and must live as long as record is used.
  mh::ScopedDc dc;
  SavedAdapterDriverConfig scratch{};
  SavedAdapterDriverConfig* record = nullptr;
};
void readThrough(DisplayRecord* r, DWORD index, SavedAdapterDriverConfig* saved, DWORD destination, PCWSTR dcText,
                 PCWSTR setupText) {
  // The context comes first because a fresh record is read through it. When saved is given, later
  // edits through r->record change the caller's copy.
  displayDc(&r->dc, index, destination, dcText);
  Check(CWDDM::SetupWDDMAdapterDriverConfig(&r->record, saved, index, r->dc.get(), &r->scratch, destination),
        destination, setupText);
}
// A disabled sub-configuration is cleared but for its driver words at 0, 20 to 47.
void disable(SubAdapterDriverConfig* s) {
  s->disabled = 1;
  s->controllerVector = 0;
  s->displayVector[0] = s->displayVector[1] = 0;
  s->driverWord8 = s->driverWord12 = s->driverWord60 = 0;
  s->width = s->height = s->bitsPerPel = s->refreshRate = 0;
}
// The display vector of its controller 1, or of controller 2 when that is 0.
DWORD knownVector(const SubAdapterDriverConfig& s) { return s.displayVector[0] ? s.displayVector[0] : s.displayVector[1]; }
// A zeroed DEVMODEW stands for "no mode for this head"; callers pass one to have a head skipped.
bool hasMode(const DEVMODEW& m) { return m.dmPelsWidth != 0; }
bool completeMode(const DEVMODEW& m) { return m.dmPelsWidth != 0 && m.dmPelsHeight != 0; }
}  // namespace

// Writes the configuration just read back unchanged, so that the driver applies the current state
// again.
DWORD CWDDM::ForceModeSet(const DWORD* dwIndex, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("ForceModeSet"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, WDM("ForceModeSet", "dwIndex[] is NULL"));
    EitherDc dc;
    eitherDc(&dc, dwIndex, destination, WDM("ForceModeSet", "CreateDCFrompdwIndex_2 Failed"));
    AdapterDriverConfig config{};
    Check(GetDIAdapterConfig(dc.dc.get(), &config, destination), destination, WDM("ForceModeSet", "GetDIAdapterConfig Failed"));
    Check(SetInvalidateVidPnConfig(dc.dc.get(), &config, destination), destination,
          WDM("ForceModeSet", "SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}

// Works in two stages: the modes go into the driver record and are written as one configuration,
// then each display that has a mode is set on its own. The transitions from dual view to clone and
// back finish with this call and pass their edited record as saved.
DWORD CWDDM::ChangeModesOfCurrentConfiguration(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet,
                                               SavedAdapterDriverConfig* saved, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("ChangeModesOfCurrentConfiguration"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, WDM("ChangeModesOfCurrentConfiguration", "dwIndex[] is NULL"));
    Require(wdmModeToSet != nullptr, destination, WDM("ChangeModesOfCurrentConfiguration", "wdmModeToSet[] is NULL"));
    EitherDc dc;
    eitherDc(&dc, dwIndex, destination, WDM("ChangeModesOfCurrentConfiguration", "CreateDCFrompdwIndex_2 Failed"));
    SavedAdapterDriverConfig scratch{};
    SavedAdapterDriverConfig* record = nullptr;
    // The record is aligned to the display the context was made for, which needn't be the first
    // one.
    Check(SetupWDDMAdapterDriverConfig(&record, saved, dwIndex[dc.p0], dc.dc.get(), &scratch, destination), destination,
          WDM("ChangeModesOfCurrentConfiguration", "SetupWDDMAdapterDriverConfig Failed"));
    const DWORD pos[2] = {dc.p0, dc.p1};
    // pos maps a sub-configuration to its display's mode: when the context is on the second
    // display, pos is {1, 0} and sub-configuration 0 takes wdmModeToSet[1]. A disabled
    // sub-configuration keeps its cleared mode.
    for (int s = 0; s < 2; ++s)
      if (!record->config.sub[s].disabled) wddm::SetMode(&record->config.sub[s], wdmModeToSet[pos[s]]);
    // Kept rather than checked at once, because the mode sets below can still succeed after a
    // failed write.
    const DWORD status = SetInvalidateVidPnConfig(dc.dc.get(), &record->config, destination);
    bool setFailed = false;
    // This loop runs over displays, not sub-configurations, so h indexes both arrays directly
    // without pos.
    for (int h = 0; h < 2; ++h) {
      if (!hasMode(wdmModeToSet[h])) continue;
      DWORD rc = CXPDM::SetupAndSetAOneDisplayWIDE(&wdmModeToSet[h], dwIndex[h], CDS_RESET | CDS_UPDATEREGISTRY, 0,
                                                   destination);
      if (rc == ERROR_SUCCESS) continue;
      setFailed = true;
      // Reported as a warning, and the loop goes on, so a failure on one head doesn't keep the
      // other from getting its mode.
      TalenError(destination,
                 h == 0 ? WDM("ChangeModesOfCurrentConfiguration", "SetupAndSetAOneDisplayWIDE Failed (Head0)")
                        : WDM("ChangeModesOfCurrentConfiguration", "SetupAndSetAOneDisplayWIDE Failed (Head1)"),
                 TALEN_LEVEL_WARNING, rc)
          .Report();
    }
    // Only a failed write together with a failed mode set is raised as an error. If the write
    // succeeded the result is ERROR_SUCCESS, even when a mode set failed and left just its
    // warning.
    if (status != ERROR_SUCCESS && setFailed)
      Fail(destination, WDM("ChangeModesOfCurrentConfiguration", "SetInvalidateVidPnConfig Failed"), status);
    // A failed write followed by good mode sets goes back as the result, unreported.
    return status;
  });
}

namespace {
#define DVC(text) WDM("SetDualViewFromClone", text)

// The working record aligned to `index`: swapped when it was aligned to another display.
void alignTo(SavedAdapterDriverConfig* record, DWORD index) {
  // Assumes two displays: an index other than the recorded one is taken to be the other display.
  // Updating displayIndex makes a second call for the same display do nothing and keeps later
  // alignment of this record correct.
  if (record->displayIndex == index) return;
  CWDDM::SwapSubAdapterDriverConfigs_WDDM(&record->config, TALEN_ERROR_OUTPUT_NONE);
  record->displayIndex = index;
}
}  // namespace

// Splits the clone into two sub-configurations at the safe mode, refreshes both mode lists, turns
// a head off if it has no complete mode, then sets the requested modes. One working record is
// carried through all the steps, so each step has to leave it aligned with its displayIndex.
DWORD CWDDM::SetDualViewFromClone(const DWORD* dwIndex, const DEVMODEW* wdmModeToSet, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SetDualViewFromClone"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, DVC("dwIndex[] is NULL"));
    Require(wdmModeToSet != nullptr, destination, DVC("wdmModeToSet[] is NULL"));
    SavedAdapterDriverConfig working{};
    {
      EitherDc dc;
      eitherDc(&dc, dwIndex, destination, DVC("CreateDCFrompdwIndex_2 Failed"));
      SavedAdapterDriverConfig* record = nullptr;
      // With no saved copy given, the record is read into working, which the code below edits
      // directly.
      Check(SetupWDDMAdapterDriverConfig(&record, nullptr, dwIndex[dc.p0], dc.dc.get(), &working, destination),
            destination, DVC("SetupWDDMAdapterDriverConfig Failed"));
      SubAdapterDriverConfig& s0 = working.config.sub[0];
      SubAdapterDriverConfig& s1 = working.config.sub[1];
      // Controller 1 for the first display, 2 for the second; the other controller's display moves over.
      const int own = dc.p0 == 0 ? 0 : 1, other = 1 - own;
      // Taken before the slot is cleared below. With the context on the first display and display
      // vectors {4, 8}, s0 ends with controller 1 and {4, 0}, s1 with controller 2 and {0, 8}. On
      // the second display s0 gets controller 2 and {0, 8}, s1 controller 1 and {4, 0}.
      const DWORD moved = s0.displayVector[other];
      s0.disabled = 0;
      s0.controllerVector = own == 0 ? 1 : 2;
      s0.displayVector[other] = 0;
      s0.driverWord8 = s0.driverWord12 = 0;
      wddm::SetSafeMode(&s0);
      // Clearing also sets disabled to 0, which enables this sub-configuration. Its fields have to
      // be filled after this.
      std::memset(&s1, 0, sizeof(s1));
      s1.controllerVector = other == 0 ? 1 : 2;
      s1.displayVector[other] = moved;
      s1.driverWord60 = s0.driverWord60;
      wddm::SetSafeMode(&s1);
      Check(SetInvalidateVidPnConfig(dc.dc.get(), &working.config, destination), destination,
            DVC("SetInvalidateVidPnConfig Failed (800x600)"));
    }
    // Both displays have just been given the safe mode in a new topology, so their mode lists are
    // renewed before the requested modes are set. A failure here ends the transition.
    Check(CTalenDisplayTools::RefreshModeListFromDeviceIndex(dwIndex[0], destination), destination,
          DVC("RefreshModeListFromDeviceIndex Failed Index 0"));
    Check(CTalenDisplayTools::RefreshModeListFromDeviceIndex(dwIndex[1], destination), destination,
          DVC("RefreshModeListFromDeviceIndex Failed Index 1"));
    // If neither mode is complete, head 0 is the one turned off.
    if (!completeMode(wdmModeToSet[0]) || !completeMode(wdmModeToSet[1])) {
      // One head goes off: head 1 when head 0 has a complete mode, else head 0.
      const int off = completeMode(wdmModeToSet[0]) ? 1 : 0;
      mh::ScopedDc dc;
      if (CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), dwIndex[off], destination) == ERROR_SUCCESS &&
          dc.get()) {
        // The context belongs to the head going off, so after alignment that head is
        // sub-configuration 0, hence the 0 passed below.
        alignTo(&working, dwIndex[off]);
        Check(DisableHead_WDDM(dc.get(), 0, &working.config, destination), destination,
              DVC("DisableThisHead_WDDM Failed"));
      } else {
        // Without a context for the head going off, the remaining display's is used; seen from
        // there the head is sub-configuration 1. If this context fails too, the transition fails.
        displayDc(&dc, dwIndex[1 - off], destination, DVC("CreateDCFromDeviceIndex Failed (Disable Head)"));
        alignTo(&working, dwIndex[1 - off]);
        Check(DisableHead_WDDM(dc.get(), 1, &working.config, destination), destination, DVC("DisableHead_WDDM Failed"));
      }
    }
    // Passing the working record hands on the topology edited above.
    Check(ChangeModesOfCurrentConfiguration(dwIndex, wdmModeToSet, &working, destination), destination,
          DVC("ChangeModesOfCurrentConfiguration Failed"));
    return ERROR_SUCCESS;
  });
}

// Keeps the display named by index and turns the other off. The record is read through the kept
// display, which makes it sub-configuration 0 and the other one 1. There are two writes: the
// disabling, then the kept display's mode.
DWORD CWDDM::SetSingleDisplayFromDualView(const DEVMODEW* dmModeToSet, DWORD index, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SetSingleDisplayFromDualView"), [&]() -> DWORD {
    Require(dmModeToSet != nullptr, destination, WDM("SetSingleDisplayFromDualView", "dmModeToSet[] is NULL"));
    DisplayRecord r;
    readThrough(&r, index, nullptr, destination, WDM("SetSingleDisplayFromDualView", "CreateDCFromDeviceIndex Failed"),
                WDM("SetSingleDisplayFromDualView", "SetupWDDMAdapterDriverConfig Failed"));
    AdapterDriverConfig& c = r.record->config;
    Check(DisableHead_WDDM(r.dc.get(), 1, &c, destination), destination,
          WDM("SetSingleDisplayFromDualView", "DisableHead_WDDM Failed"));
    c.sub[0].disabled = 0;
    wddm::SetMode(&c.sub[0], *dmModeToSet);
    Check(SetInvalidateVidPnConfig(r.dc.get(), &c, destination), destination,
          WDM("SetSingleDisplayFromDualView", "SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
// The other display of the board through the driver, into the target's field of its controller.
void otherDisplay(HDC dc, DWORD known, SubAdapterDriverConfig* target, DWORD destination, PCWSTR failText) {
  DWORD other = 0;
  // Asks the driver for the display that isn't known.
  Check(Vantor::GetOtherDisplayVector(&other, dc, known, destination), destination, failText);
  // The target's controllerVector must be set before this call, since it selects the slot: 1
  // writes slot 0, any other value slot 1.
  target->displayVector[target->controllerVector == 1 ? 0 : 1] = other;
}
}  // namespace

// Enables the second sub-configuration next to the running one and writes both requested modes in
// a single step, without the safe mode in between.
DWORD CWDDM::SetDualViewFromSingleDisplay(const DWORD* dwIndex, const DEVMODEW* dmModeToSet,
                                          SavedAdapterDriverConfig* saved, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SetDualViewFromSingleDisplay"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, WDM("SetDualViewFromSingleDisplay", "dwIndex[] is NULL"));
    Require(dmModeToSet != nullptr, destination, WDM("SetDualViewFromSingleDisplay", "dmModeToSet[] is NULL"));
    EitherDc dc;
    eitherDc(&dc, dwIndex, destination, WDM("SetDualViewFromSingleDisplay", "CreateDCFrompdwIndex_2 Failed"));
    SavedAdapterDriverConfig scratch{};
    SavedAdapterDriverConfig* record = nullptr;
    Check(SetupWDDMAdapterDriverConfig(&record, saved, dwIndex[dc.p0], dc.dc.get(), &scratch, destination), destination,
          WDM("SetDualViewFromSingleDisplay", "SetupWDDMAdapterDriverConfig Failed"));
    AdapterDriverConfig& c = record->config;
    // Finds the running sub-configuration, so it has to be read before the next line clears both
    // flags.
    const int source = c.sub[1].disabled ? 0 : 1, target = 1 - source;
    c.sub[0].disabled = c.sub[1].disabled = 0;
    // The record's order follows the context, so the modes are picked through p0 and p1.
    wddm::SetMode(&c.sub[0], dmModeToSet[dc.p0]);
    wddm::SetMode(&c.sub[1], dmModeToSet[dc.p1]);
    SubAdapterDriverConfig& from = c.sub[source];
    SubAdapterDriverConfig& to = c.sub[target];
    to.driverWord60 = from.driverWord60;
    // The new display takes the controller the running one doesn't use: 1 gives 2, anything else
    // gives 1. It must be set before otherDisplay, which depends on it.
    to.controllerVector = from.controllerVector == 1 ? 2 : 1;
    to.driverWord8 = to.driverWord12 = 0;
    // from still holds the running display's vector, and the driver uses it to find the other one.
    otherDisplay(dc.dc.get(), knownVector(from), &to, destination,
                 WDM("SetDualViewFromSingleDisplay", "Failed to find display vector for other head "));
    Check(SetInvalidateVidPnConfig(dc.dc.get(), &c, destination), destination,
          WDM("SetDualViewFromSingleDisplay", "SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}

// Moves a single display to the board's other head. index names the display that is on now; the
// record is read through it, so it is sub-configuration 0 and the new head becomes 1.
DWORD CWDDM::SwapSingleDisplayEnabledHead(const DEVMODEW* pwdmModeToSet, DWORD index, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SwapSingleDisplayEnabledHead"), [&]() -> DWORD {
    Require(pwdmModeToSet != nullptr, destination, WDM("SwapSingleDisplayEnabledHead", "pwdmModeToSet is NULL"));
    DisplayRecord r;
    readThrough(&r, index, nullptr, destination,
                WDM("SwapSingleDisplayEnabledHead", "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                WDM("SwapSingleDisplayEnabledHead", "SetupWDDMAdapterDriverConfig Failed"));
    AdapterDriverConfig& c = r.record->config;
    const DWORD known = knownVector(c.sub[0]);
    // Without a known vector the driver can't be asked for the other display, so this stops before
    // the record is cleared.
    Require(known != 0, destination, WDM("SwapSingleDisplayEnabledHead", "Couldn't find currently enabled display vector"),
            ERROR_GEN_FAILURE);
    const DWORD controller = c.sub[0].controllerVector;
    // Rules out 0, no controller, and 3, a clone: in neither case is there exactly one other
    // controller to move to.
    Require(controller == 1 || controller == 2, destination,
            WDM("SwapSingleDisplayEnabledHead", "Couldn't find currently enabled controller vector"), ERROR_GEN_FAILURE);
    const DWORD kept = c.sub[0].driverWord60;
    // Wipes both sub-configurations, driver words included. The display vector, controller and
    // driverWord60 needed below were therefore read beforehand.
    std::memset(c.sub, 0, sizeof(c.sub));
    c.sub[0].disabled = 1;
    // With controller 1 running, the new head gets 2, and otherDisplay then writes its display
    // vector into slot 1.
    c.sub[1].controllerVector = controller == 1 ? 2 : 1;
    wddm::SetMode(&c.sub[1], *pwdmModeToSet);
    c.sub[1].driverWord60 = kept;
    otherDisplay(r.dc.get(), known, &c.sub[1], destination,
                 WDM("SwapSingleDisplayEnabledHead", "Failed to find display vector for other head "));
    Check(SetInvalidateVidPnConfig(r.dc.get(), &c, destination), destination,
          WDM("SwapSingleDisplayEnabledHead", "SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}

// Puts both controllers on sub-configuration 0 at the safe mode, refreshes the mode lists, then
// has ChangeModesOfCurrentConfiguration set the real mode. When saved is given, the caller's
// record is edited in place.
DWORD CWDDM::SetCloneFromDualView(const DEVMODEW* wdmModeToSet, SavedAdapterDriverConfig* saved, DWORD index0,
                                  DWORD index1, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SetCloneFromDualView"), [&]() -> DWORD {
    Require(wdmModeToSet != nullptr, destination, WDM("SetCloneFromDualView", "wdmModeToSet is NULL"));
    DisplayRecord r;
    {
      readThrough(&r, index0, saved, destination, WDM("SetCloneFromDualView", "CreateDCFromDeviceIndex Failed"),
                  WDM("SetCloneFromDualView", "SetupWDDMAdapterDriverConfig Failed"));
      SubAdapterDriverConfig& s0 = r.record->config.sub[0];
      SubAdapterDriverConfig& s1 = r.record->config.sub[1];
      s0.disabled = 0;
      // Both controller bits, 1 and 2: the value GetDesktopConfiguration recognizes as clone.
      s0.controllerVector = 3;
      wddm::SetSafeMode(&s0);
      // Gathers both displays into one sub-configuration: {4, 0} and {0, 8} become {4, 8}. A slot
      // already filled is kept. This has to run before s1 is cleared.
      for (int v = 0; v < 2; ++v)
        if (!s0.displayVector[v]) s0.displayVector[v] = s1.displayVector[v];
      std::memset(&s1, 0, sizeof(s1));
      s1.disabled = 1;
      Check(SetInvalidateVidPnConfig(r.dc.get(), &r.record->config, destination), destination,
            WDM("SetCloneFromDualView", "SetInvalidateVidPnConfig Failed (800x600)"));
      // r outlives the block because its record is needed below, so the context is released by
      // hand before the refreshes.
      r.dc.reset();
    }
    Check(CTalenDisplayTools::RefreshModeListFromDeviceIndex(index0, destination), destination,
          WDM("SetCloneFromDualView", "RefreshModeListFromDeviceIndex Failed Index 0"));
    // Unlike the first display's refresh, a failure here doesn't stop the transition.
    CTalenDisplayTools::RefreshModeListFromDeviceIndex(index1, destination);
    // The second head gets no mode of its own: the clone shows the first.
    const DWORD pair[2] = {index0, index1};
    const DEVMODEW modes[2] = {*wdmModeToSet, DEVMODEW{}};
    // The record already holds the clone topology, so this call only replaces the safe mode in the
    // enabled sub-configuration and then sets the first display's mode.
    Check(ChangeModesOfCurrentConfiguration(pair, modes, r.record, destination), destination,
          WDM("SetCloneFromDualView", "ChangeModesOfCurrentConfiguration Failed"));
    return ERROR_SUCCESS;
  });
}

// Exchanges the two sub-configurations of a clone and writes them back; the display vectors travel
// with them.
DWORD CWDDM::SwapCloneHeads(const DEVMODEW* pwDMToSet, DWORD index, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SwapCloneHeads"), [&]() -> DWORD {
    Require(pwDMToSet != nullptr, destination, WDM("SwapCloneHeads", "pwDMToSet is NULL"));
    DisplayRecord r;
    readThrough(&r, index, nullptr, destination,
                WDM("SwapCloneHeads", "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                WDM("SwapCloneHeads", "SetupWDDMAdapterDriverConfig Failed"));
    Check(SwapSubAdapterDriverConfigs_WDDM(&r.record->config, destination), destination,
          WDM("SwapCloneHeads", "SwapSubAdapterDriverConfigs_WDDM Failed"));
    // In a clone as SetCloneFromDualView writes it, sub-configuration 0 is the active one; after
    // the swap it sits at 1, so the mode goes there.
    wddm::SetMode(&r.record->config.sub[1], *pwDMToSet);
    Check(SetInvalidateVidPnConfig(r.dc.get(), &r.record->config, destination), destination,
          WDM("SwapCloneHeads", "SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}

// head is a sub-configuration number relative to hDC, not a position in dwIndex: 0 is the
// context's own display, 1 the other. If pConfig is given it must be aligned to hDC, and it is
// edited in place.
DWORD CWDDM::DisableHead_WDDM(HDC hDC, DWORD head, AdapterDriverConfig* pConfig, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("DisableHead_WDDM"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, WDM("DisableHead_WDDM", "HDC is NULL"), ERROR_INVALID_HANDLE);
    TalenOSVersion os = TALEN_OS_UNKNOWN;
    Check(CTalenOS::GetOSVersion(&os, destination), destination, WDM("DisableHead_WDDM", "CTalenOS::GetOSVersion Failed"));
    // Systems other than Vista and Server 2008 are handed to CWDDM11 with just the context and the
    // head; pConfig plays no part there, and the range check below isn't reached.
    if (!CTalenOS::IsVistaOrServer2008(os)) return CWDDM11::DisableHead_WDDM_Win7(hDC, head, destination);
    Require(head <= 1, destination, WDM("DisableHead_WDDM", "ulHeadToDisable is Invalid"));
    AdapterDriverConfig fresh{};
    // Without a caller's record the current one is read into a local, and the edit is lost to the
    // caller once written.
    if (!pConfig) {
      Check(GetDIAdapterConfig(hDC, &fresh, destination), destination, WDM("DisableHead_WDDM", "GetDIAdapterConfig Failed"));
      pConfig = &fresh;
    }
    // Done before the write, so the caller's record shows the head as disabled even when the write
    // fails.
    disable(&pConfig->sub[head]);
    Check(SetInvalidateVidPnConfig(hDC, pConfig, destination), destination,
          WDM("DisableHead_WDDM", "SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}
