// The XP driver model's controller configuration over DDCR requests: both controllers read, a clone
// configuration built in a mode, the single-display or clone set-up from the one enabled head, and the
// driver's choice of single-view or clone modes.
#include <cstring>

#include "modehelper/head_data.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/set_adapter_config.h"
#include "xpdm_private.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

namespace {
// Both head ids start with this value, and an id that still holds it after the lookup marks a
// display whose head is unknown. It is above 1, so it can't pass the range checks on head ids
// either.
constexpr DWORD kNoHeadId = 0xFFFFFFFFu;
constexpr DWORD kShowModesRequest = 0x0011000B;
constexpr DWORD kDefaultModeHeadSelector = 2;

// The number is pasted into the message as a string literal, so each failing read in
// GetControllerConfiguration can be told apart in a report. Numbers 0 to 4 belong to reads through
// the first display, 5 to 7 to reads through the second.
#define GCC_TEXT(n) XPD("GetControllerConfiguration", "Get Controller configuration for single head Failed (" n ")")

DWORD readOne(DWORD index, DWORD controller, ControllerConfig* record, DWORD destination) {
  return Vantor::GetControllerConfigForOneHead(index, controller, record, destination);
}

// Reads `controller` into `record`, else the other one; the controller read, or fails with `text`.
DWORD readEither(DWORD index, DWORD controller, ControllerConfig* record, DWORD destination, PCWSTR text) {
  // The failure of the first read is dropped here, and just the second one is raised with the
  // text. Since 1 - controller swaps 0 and 1, the argument must be one of those two.
  if (readOne(index, controller, record, destination) == ERROR_SUCCESS) return controller;
  Check(readOne(index, 1 - controller, record, destination), destination, text);
  return 1 - controller;
}
}  // namespace

// Both arguments point to two entries. The displays are put in head order first, then one
// controller is read through an attached display and the other controller fills the remaining
// record. A record's position therefore doesn't prove which controller it holds: if controller 0
// can't be read through the first display, record 0 holds controller 1 and record 1 holds
// controller 0.
DWORD CXPDM::GetControllerConfiguration(const DWORD* dwIndex, ControllerConfig* pConfig, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("GetControllerConfiguration"), [&]() -> DWORD {
    Require(dwIndex != nullptr, destination, XPD("GetControllerConfiguration", "dwIndex is NULL"));
    Require(pConfig != nullptr, destination, XPD("GetControllerConfiguration", "ControllerConfig is NULL"));
    DWORD id[2] = {kNoHeadId, kNoHeadId};
    DWORD rc0 = CTalenHeadData::GetHeadIDFromDisplayIndex(&id[0], dwIndex[0], destination);
    DWORD rc1 = CTalenHeadData::GetHeadIDFromDisplayIndex(&id[1], dwIndex[1], destination);
    // One failed lookup is tolerated, because the head of one display also settles the head of the
    // other. When both fail, the code of display 0 is the one passed on.
    if (rc0 != ERROR_SUCCESS && rc1 != ERROR_SUCCESS)
      Fail(destination,
           XPD("GetControllerConfiguration", "CTalenHeadData::GetHeadIDFromDisplayIndex Failed for both heads"), rc0);
    bool zeroFirst;  // display 0 shows head 0
    if (id[1] == kNoHeadId) {
      Require(id[0] <= 1, destination, XPD("GetControllerConfiguration", "ulHeadID[0] Invalid"), ERROR_GEN_FAILURE);
      zeroFirst = id[0] == 0;
    } else if (id[0] == kNoHeadId) {
      Require(id[1] <= 1, destination, XPD("GetControllerConfiguration", "ulHeadID[1] Invalid"), ERROR_GEN_FAILURE);
      // Display 1 on head 1 leaves head 0 for display 0, so the order follows without knowing
      // id[0].
      zeroFirst = id[1] == 1;
    } else {
      Require(id[0] <= 1, destination, XPD("GetControllerConfiguration", "ulHeadID[0] Invalid (1)"),
              ERROR_GEN_FAILURE);
      Require(id[1] <= 1, destination, XPD("GetControllerConfiguration", "ulHeadID[1] Invalid (1)"),
              ERROR_GEN_FAILURE);
      zeroFirst = id[0] == 0;
    }
    // From here on the displays go by head, not by the caller's order. With ids {1, 0}, zeroFirst
    // is false, so first is dwIndex[1] and second is dwIndex[0].
    const DWORD first = zeroFirst ? dwIndex[0] : dwIndex[1], second = zeroFirst ? dwIndex[1] : dwIndex[0];
    BOOL on[2] = {};
    Check(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on[0], first, destination), destination,
          XPD("GetControllerConfiguration", "CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed (0)"));
    Check(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&on[1], second, destination), destination,
          XPD("GetControllerConfiguration", "CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop Failed (1)"));
    // The reads below go through an attached display, so one is required. It also means that when
    // on[0] is false, on[1] must be true.
    Require(on[0] || on[1], destination, XPD("GetControllerConfiguration", "Neither Head Connected To Desktop"),
            ERROR_GEN_FAILURE);
    // The caller's records are cleared after the checks above, so a failure up to this point
    // leaves them as they were. A failure further down can leave them zeroed or partly filled.
    std::memset(pConfig, 0, 2 * sizeof(ControllerConfig));
    if (on[0]) {
      DWORD rc = readOne(first, 0, &pConfig[0], destination);
      DWORD held = 0;
      if (rc != ERROR_SUCCESS) {
        rc = readOne(first, 1, &pConfig[0], destination);
        held = 1;
      }
      if (rc == ERROR_SUCCESS) {
        // Record 1 is always the other controller: through the second display when it is attached.
        PCWSTR text = held == 0 ? (on[1] ? GCC_TEXT("3") : GCC_TEXT("4")) : (on[1] ? GCC_TEXT("1") : GCC_TEXT("2"));
        // Example: with controller 0 unreadable through the first display and both displays
        // attached, held is 1, so controller 0 is read through the second display into record 1,
        // and a failure carries number 1.
        Check(readOne(on[1] ? second : first, 1 - held, &pConfig[1], destination), destination, text);
        return ERROR_SUCCESS;
      }
      // Without a second attached display there is no other route, so the error is final.
      // Otherwise it is reported as a warning and both records are read again through the second
      // display.
      if (!on[1]) Fail(destination, GCC_TEXT("0"), rc);
      TalenError(destination,
                 u"MODEHELPER: Warning CXPDM::GetControllerConfiguration: Get Controller configuration for single head "
                 u"Failed (0)\n",
                 TALEN_LEVEL_WARNING, rc)
          .Report();
    }
    // The second display is attached whenever control gets here: either the first one isn't, or
    // the check above has ended the call. The preference is turned round, with controller 1 tried
    // first for record 1, and record 0 then takes the controller not held.
    const DWORD held = readEither(second, 1, &pConfig[1], destination, GCC_TEXT("5"));
    Check(readOne(second, 1 - held, &pConfig[0], destination), destination, held == 0 ? GCC_TEXT("6") : GCC_TEXT("7"));
    return ERROR_SUCCESS;
  });
}

DWORD CXPDM::SetupControllerConfigForCloneInSpecifiedMode(DWORD refreshRate, DWORD sourceIndex, DWORD otherIndex,
                                                          DWORD width, DWORD height, ControllerConfig* pConfig,
                                                          DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetupControllerConfigForCloneInSpecifiedMode"), [&]() -> DWORD {
    Require(pConfig != nullptr, destination,
            XPD("SetupControllerConfigForCloneInSpecifiedMode", "ControllerConfig is NULL"));
    // The work is done on a local pair that is copied out as the last step, so a failure leaves
    // the caller's records untouched.
    ControllerConfig pair[2] = {};
    const DWORD index[2] = {sourceIndex, otherIndex};
    Check(GetControllerConfiguration(index, pair, destination), destination,
          XPD("SetupControllerConfigForCloneInSpecifiedMode", "GetControllerConfiguration Failed"));
    mh::ScopedDc dc;
    Check(CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), sourceIndex, destination), destination,
          XPD("SetupControllerConfigForCloneInSpecifiedMode", "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"));
    // Both records get the same size and refresh rate, since a clone shows one mode on both heads.
    // For 800 by 600 at 60, each holds valuePair {800, 600} and driverWord44 60. Clearing
    // driverWords keeps values read from the present set-up out of the new one.
    for (auto& r : pair) {
      r.valuePair[0] = width;
      r.valuePair[1] = height;
      r.driverWord44 = refreshRate;
      std::memset(r.driverWords, 0, sizeof(r.driverWords));
    }
    pair[0].displayValue = 1;
    pair[1].displayValue = 0;
    DWORD vectors[2] = {};
    Check(Vantor::GetAdapterDisplayVectorList(vectors, dc.get(), destination), destination,
          XPD("SetupControllerConfigForCloneInSpecifiedMode", "Get Display Vector List Failed"));
    // The two records must not end up with the same display vector. The record that matches a
    // listed vector keeps it and the other takes the remaining one, with record 0 asked first: if
    // it holds vectors[1], record 1 gets vectors[0]. If neither record matches, both masks stay as
    // read.
    if (pair[0].displayVectorMask == vectors[0])
      pair[1].displayVectorMask = vectors[1];
    else if (pair[0].displayVectorMask == vectors[1])
      pair[1].displayVectorMask = vectors[0];
    else if (pair[1].displayVectorMask == vectors[0])
      pair[0].displayVectorMask = vectors[1];
    else if (pair[1].displayVectorMask == vectors[1])
      pair[0].displayVectorMask = vectors[0];
    std::memcpy(pConfig, pair, sizeof(pair));
    return ERROR_SUCCESS;
  });
}

namespace {
#define SDC_NAME "SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead"
#define SDC(text) u"MODEHELPER: Warning/Error: CXPDM::" SDC_NAME ": " text "\n"

struct CloneCandidate {
  DWORD width, height, refresh;
};
// The attempt number is the index into this table, so the order here is the order of trying. A
// change in its length must go together with kCloneAttempts and the attempt < 3 test in
// cloneAttempt.
constexpr CloneCandidate kCloneCandidates[] = {{800, 600, 60}, {640, 480, 60}, {640, 480, 59}};
constexpr int kCloneAttempts = 4;  // the three above, then the board's default mode

// One attempt; failures inside it are reported at `level` and end only the attempt.
bool cloneAttempt(int attempt, DWORD enabledIndex, DWORD otherIndex, DWORD otherHead, bool keepOtherOff, DWORD level,
                  DWORD destination) {
  // The throw is caught at the end of this same function, so a failed step becomes a report and a
  // false result, and the caller's loop goes on to the next mode.
  auto fail = [&](PCWSTR text, DWORD number) { throw TalenError(destination, text, level, number); };
  try {
    mh::ScopedDc dc;
    DWORD rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), enabledIndex, destination);
    if (rc != ERROR_SUCCESS) fail(SDC("CreateDCFromDeviceIndex Failed"), rc);
    if (!dc.get()) fail(SDC("hDC is NULL"), ERROR_INVALID_HANDLE);
    CloneCandidate mode{};
    if (attempt < 3) {
      mode = kCloneCandidates[attempt];
    } else {
      DefaultMode def{};
      rc = Cmodehelper_DLL::QueryDefaultModeForSpecifiedHead(dc.get(), kDefaultModeHeadSelector, &def, destination);
      if (rc != ERROR_SUCCESS) fail(SDC("Cmodehelper_DLL::QueryDefaultModeForSpecifiedHead Failed"), rc);
      mode = {def.width, def.height, def.refreshRate};
    }
    DEVMODEW dm{};
    // The current settings serve as the base first and the registry settings second, both with the
    // same requested size and refresh rate. The attempt fails when neither works.
    rc = CTalenDisplayTools::SetupDevModeStructFromDisplayDeviceIndexModeRequired(
        &dm, enabledIndex, ENUM_CURRENT_SETTINGS, mode.width, mode.height, mode.refresh, destination);
    if (rc != ERROR_SUCCESS)
      rc = CTalenDisplayTools::SetupDevModeStructFromDisplayDeviceIndexModeRequired(
          &dm, enabledIndex, ENUM_REGISTRY_SETTINGS, mode.width, mode.height, mode.refresh, destination);
    if (rc != ERROR_SUCCESS) fail(SDC("SetupDevModeStructFromDisplayDeviceIndex Failed"), rc);
    dm.dmBitsPerPel = 32;
    // The enabled display is put into the mode before the controllers are read, so the records
    // built next describe a display already running at that size. The 0 leaves its position alone.
    rc = CXPDM::SetupAndSetAOneDisplay(&dm, enabledIndex, xpdm::kSetAtOnce, 0, destination);
    if (rc != ERROR_SUCCESS) fail(SDC("SetupAndSetAOneDisplay Failed"), rc);
    ControllerConfig pair[2] = {};
    rc = CXPDM::SetupControllerConfigForCloneInSpecifiedMode(mode.refresh, enabledIndex, otherIndex, mode.width,
                                                            mode.height, pair, destination);
    if (rc != ERROR_SUCCESS) fail(SDC("SetupControllerConfigForCloneInSpecifiedMode Failed"), rc);
    // Leaving clone turns the set-up into a single display: the other head's record loses its
    // size, refresh word and vector. otherHead is used as an array index here, which is why the
    // caller checks its range in this case.
    if (keepOtherOff) {
      ControllerConfig& off = pair[otherHead];
      off.valuePair[0] = off.valuePair[1] = 0;
      off.driverWord44 = 0;
      off.displayVectorMask = 0;
    }
    // A refused request just gives false, without a TalenError being raised here, and so counts as
    // a failed attempt like the others.
    return DdcrSetControllerConfig(&pair[0], &pair[1], dc.get()) == ERROR_SUCCESS;
  } catch (const TalenError& caught) {
    TalenError copy = caught;
    copy.Report();
    return false;
  } catch (...) {
    TalenError(destination, SDC("Exception Encountered during clone set!"), level, ERROR_GEN_FAILURE).Report();
    return false;
  }
}
}  // namespace

DWORD CXPDM::SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(DWORD enabledHead, DWORD enabledIndex,
                                                                         DWORD otherIndex, DWORD otherHead,
                                                                         DWORD currentConfig, DWORD configToSet,
                                                                         DWORD destination) {
  return Frame(destination, XPD_EXCEPTION(SDC_NAME), [&]() -> DWORD {
    // Two changes are accepted, clone to dual view and dual view to clone, and other pairs are
    // refused. The first leaves the other head off, to be enabled later, and the second drives
    // both heads.
    const bool leaveClone = currentConfig == TALEN_CONFIG_CLONE && configToSet == TALEN_CONFIG_DUAL_VIEW;
    const bool enterClone = currentConfig == TALEN_CONFIG_DUAL_VIEW && configToSet == TALEN_CONFIG_CLONE;
    Require(leaveClone || enterClone, destination, SDC("Current and Config to set Configurations are invalid"),
            ERROR_GEN_FAILURE);
    if (leaveClone) {
      Require(enabledHead <= 1, destination, SDC("Enabled Head ID is Invalid and is Required"), ERROR_GEN_FAILURE);
      Require(otherHead <= 1, destination, SDC("Other Head ID is Invalid and is Required"), ERROR_GEN_FAILURE);
    }
    for (int attempt = 0; attempt < kCloneAttempts; ++attempt) {
      // Attempts 0 to 2 report their failures as warnings because another mode follows. Attempt 3
      // is the last, so its failures are errors.
      const DWORD level = attempt == kCloneAttempts - 1 ? TALEN_LEVEL_ERROR : TALEN_LEVEL_WARNING;
      if (cloneAttempt(attempt, enabledIndex, otherIndex, otherHead, leaveClone, level, destination))
        return ERROR_SUCCESS;
    }
    Fail(destination, XPD(SDC_NAME, "Failed to set any clone mode"), ERROR_GEN_FAILURE);
  });
}

DWORD CXPDM::SetShowSingleViewModesInModeList(HDC hDC, DWORD show, DWORD destination) {
  return Frame(destination, XPD_EXCEPTION("SetShowSingleViewModesInModeList"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, XPD("SetShowSingleViewModesInModeList", "hDC is NULL"));
    mh::ScopedLocal<DWORD> request(static_cast<DWORD*>(LocalAlloc(LMEM_ZEROINIT, 48)));
    Require(request.get() != nullptr, destination, XPD("SetShowSingleViewModesInModeList", "Allocation Failed"),
            ERROR_OUTOFMEMORY);
    // The seven words fill 28 of the 48 bytes, and the zeroed allocation keeps the other 20 at
    // zero. The first word repeats the block size given to the call, so the two must change
    // together. A nonzero show is sent as 1.
    const DWORD words[7] = {48, kShowModesRequest, 0, 0, 32, 3, show ? 1u : 0u};
    std::memcpy(request.get(), words, sizeof(words));
    Check(CallTalenDDCR(hDC, 48, request.get(), 0, nullptr), destination,
          XPD("SetShowSingleViewModesInModeList", "Escape Failed"));
    return ERROR_SUCCESS;
  });
}
