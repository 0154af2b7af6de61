// The main helper object's wrappers of medpanel's and installkit's entries.
#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "sim/medpanel.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;
using mh::ScopedLibrary;

// Each wrapper here turns one entry of medpanel or installkit into a call that answers with a
// DWORD error code: it checks its pointers, loads the library, looks the entry up by name and
// calls it, with a separate log text for every step. Failures leave the body through Fail, Require
// or Check. Most results are collected in a local and copied to the caller only after the entry
// has succeeded. No library handle or answer is kept between calls, so every call loads the
// library anew. The default mode query differs: it answers a failure with the safe mode and
// ERROR_SUCCESS.
#define MHD(method, text) MH_TEXT("MODEHELPER: Cmodehelper_DLL::", method, text)

namespace {
using PFN_GetDisplayNameForOtherHead = BOOL(WINAPI*)(PCWSTR displayName, PWSTR otherName);

// Call this directly after the load: the failure number comes from the thread's last error, which
// any later system call may overwrite. Fail does not come back, so a caller that gets past this
// line holds a loaded library.
ScopedLibrary* loadOrFail(ScopedLibrary* library, DWORD destination, PCWSTR message) {
  if (!*library) Fail(destination, message, LastErrorOrGenFailure());
  return library;
}

// Fn has to match the entry's real signature and calling convention, because a lookup by name
// cannot check either. The returned pointer is usable only while the library stays loaded, so
// callers keep the ScopedLibrary in the scope where they make the call.
template <typename Fn>
Fn entryOrFail(const ScopedLibrary& library, PCSTR name, DWORD destination, PCWSTR message) {
  Fn fn = library.entry<Fn>(name);
  if (!fn) Fail(destination, message, LastErrorOrGenFailure());
  return fn;
}

// The texts of one wrapper's medpanel call, in the order of its checks.
struct MedpanelCallTexts {
  // Callers fill these by position in a brace list, so changing the order here would make a failed
  // load log the text of a failed lookup without any compile error.
  PCWSTR noLibrary, noEntry, failed;
};

// Loads medpanel, fetches the entry and calls it; a nonzero answer is the wrapper's number.
template <typename Fn, typename Call>
void callMedpanel(PCSTR entry, DWORD destination, const MedpanelCallTexts& t, Call call) {
  ScopedLibrary medpanel(mh::LoadMedpanel());
  loadOrFail(&medpanel, destination, t.noLibrary);
  Fn fn = entryOrFail<Fn>(medpanel, entry, destination, t.noEntry);
  // Check treats a nonzero answer as the error number. An entry that signals failure with zero,
  // such as TalenQueryDefaultModeForSpecifiedHead, must not be routed through this helper, since
  // its failures would pass as success.
  Check(call(fn), destination, t.failed);
}
}  // namespace

// The type is stored as medpanel gives it, cast without a range check, so a caller that branches
// on it has to test for the values it knows, as driverType does in the dispatcher.
DWORD Cmodehelper_DLL::GetQeltDriverType(QeltDriverType* peDriverType, DWORD destination) {
  return Frame(destination, MHD("GetQeltDriverType", "Exception Encountered!"), [&]() -> DWORD {
    // This check precedes the first write through the pointer. From then on the caller's variable
    // holds QELT_DRIVER_UNKNOWN unless the whole call succeeds.
    Require(peDriverType != nullptr, destination, MHD("GetQeltDriverType", "peDriverType is NULL"));
    *peDriverType = QELT_DRIVER_UNKNOWN;
    ScopedLibrary medpanel(mh::LoadMedpanel());
    loadOrFail(&medpanel, destination, MHD("GetQeltDriverType", "Failed to Load medpanel.dll"));
    auto fn = medpanel.entry<PFN_TalenGetDriverType>("TalenGetDriverType");
    // Unlike entryOrFail, this passes no error number, so a missing entry is reported with
    // Require's default number and not with the thread's last error.
    Require(fn != nullptr, destination, MHD("GetQeltDriverType", "Get Medpanel.dll Function Failed"));
    DWORD type = 0;
    Check(fn(&type), destination, MHD("GetQeltDriverType", "Medpanel.dll Function Failed"));
    *peDriverType = static_cast<QeltDriverType>(type);
    return ERROR_SUCCESS;
  });
}

// The index is translated in three steps: index to device name, name to the other head's name
// through installkit, and that name back to an index. *pdwOtherIndex is written only at the end,
// so after any failure the caller's value is unchanged.
DWORD Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex(DWORD* pdwOtherIndex, DWORD index, DWORD destination) {
  return Frame(destination, MHD("GetOtherHeadDisplayDeviceIndex", "Exception Encountered!"), [&]() -> DWORD {
    Require(pdwOtherIndex != nullptr, destination, MHD("GetOtherHeadDisplayDeviceIndex", "pdwOtherIndex is NULL"));
    ScopedLibrary installkit(mh::LoadProductLibrary(u"installkit.dll"));
    loadOrFail(&installkit, destination, MHD("GetOtherHeadDisplayDeviceIndex", "Failed to load installkit.dll"));
    auto other = entryOrFail<PFN_GetDisplayNameForOtherHead>(
        installkit, "GetDisplayNameForOtherHead", destination,
        MHD("GetOtherHeadDisplayDeviceIndex", "Get installkit.dll Function Pointer Failed"));
    WCHAR name[kTalenDeviceNameChars] = {};
    Check(CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, index, destination), destination,
          MHD("GetOtherHeadDisplayDeviceIndex",
              "GetDisplayDeviceNameWCHARFromDeviceIndex Failed for Known Device Index"));
    WCHAR otherName[kTalenDeviceNameChars] = {};
    // This entry returns a BOOL, so zero is the failure, the reverse of the medpanel calls that go
    // through Check. It supplies no error number, hence the fixed ERROR_GEN_FAILURE.
    Require(other(name, otherName) != 0, destination,
            MHD("GetOtherHeadDisplayDeviceIndex", "installkit.dll Function Failed"), ERROR_GEN_FAILURE);
    // The entry gets no buffer length, so the last character is forced to zero. The name lookup
    // that follows then finds an end within the array even if the name filled it completely.
    otherName[kTalenDeviceNameChars - 1] = 0;
    DWORD otherIndex = 0;
    Check(CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR(&otherIndex, otherName, destination),
          destination, MHD("GetOtherHeadDisplayDeviceIndex", "GetDisplayDeviceIndexFromDeviceNameWCHAR Failed"));
    *pdwOtherIndex = otherIndex;
    return ERROR_SUCCESS;
  });
}

namespace {
void fillSafeMode(DefaultMode* mode) { *mode = {kTalenSafeWidth, kTalenSafeHeight, kTalenSafeRefresh}; }

// This does the query and throws on any failure; the public method below decides what becomes of
// the error. It has no Frame of its own because that method needs to catch the error itself to
// substitute the safe mode.
DWORD queryDefaultMode(HDC hDC, DWORD head, DefaultMode* pDefaultMode, DWORD destination) {
  Require(hDC != nullptr, destination, MHD("QueryDefaultModeForSpecifiedHead", "hDC is NULL"));
  Require(pDefaultMode != nullptr, destination, MHD("QueryDefaultModeForSpecifiedHead", "pDefaultMode is NULL"));
  ScopedLibrary medpanel(mh::LoadMedpanel());
  loadOrFail(&medpanel, destination, MHD("QueryDefaultModeForSpecifiedHead", "Failed to Load medpanel.dll"));
  auto fn = entryOrFail<PFN_TalenQueryDefaultModeForSpecifiedHead>(
      medpanel, "TalenQueryDefaultModeForSpecifiedHead", destination,
      MHD("QueryDefaultModeForSpecifiedHead", "Get Medpanel.dll Function Failed"));
  DWORD rc = fn(hDC, pDefaultMode, head);
  // Zero means failure here, so rc carries no useful error number. That zero does not reach the
  // caller as a false success: pDefaultMode was checked above, so the catch goes on to fill in the
  // safe mode.
  if (rc == 0) Fail(destination, MHD("QueryDefaultModeForSpecifiedHead", "Medpanel.dll Function Failed"), rc);
  return ERROR_SUCCESS;
}
}  // namespace

// Any failure with an output record becomes the safe mode, after its report and a note of the rule.
DWORD Cmodehelper_DLL::QueryDefaultModeForSpecifiedHead(HDC hDC, DWORD head, DefaultMode* pDefaultMode,
                                                        DWORD destination) {
  try {
    // Success returns from here directly, so the safe mode at the end of the method is reached
    // only from the two handlers.
    return queryDefaultMode(hDC, head, pDefaultMode, destination);
  } catch (const TalenError& caught) {
    TalenError copy = caught;
    copy.Report();
    // Without an output record there is nowhere to put a safe mode, so this is one of the two
    // paths on which the caller sees an error code.
    if (!pDefaultMode) return copy.errorNumber;
    TalenError(destination,
               MHD("QueryDefaultModeForSpecifiedHead", "Error Encountered! Setting Safe Mode as Default Mode"),
               TALEN_LEVEL_ERROR, 0)
        .Report();
  } catch (...) {
    if (!pDefaultMode) {
      TalenError(destination, MHD("QueryDefaultModeForSpecifiedHead", "Exception Encountered!"), ERROR_GEN_FAILURE)
          .Report();
      return ERROR_GEN_FAILURE;
    }
    TalenError(destination,
               MHD("QueryDefaultModeForSpecifiedHead", "Exception Encountered! Setting Safe Mode as Default Mode"),
               TALEN_LEVEL_ERROR, 0)
        .Report();
  }
  // The whole record is overwritten, including anything a failed entry may have written to it. The
  // caller cannot tell from ERROR_SUCCESS whether the mode came from medpanel or from this line.
  fillSafeMode(pDefaultMode);
  return ERROR_SUCCESS;
}

// There is no destination parameter, so reports go to the event log. Once both pointers have
// passed, *pbIsLargeDisplay is zero on every failure, which lets a caller treat a failed query as
// "not large".
DWORD Cmodehelper_DLL::IsLargeDisplay(BOOL* pbIsLargeDisplay, PCWSTR pwcDeviceName, DWORD kind) {
  const DWORD destination = TALEN_ERROR_OUTPUT_EVENT_LOG;
  return Frame(destination, MHD("IsLargeDisplay", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHD("IsLargeDisplay", "pwcDeviceName is NULL"));
    Require(pbIsLargeDisplay != nullptr, destination, MHD("IsLargeDisplay", "pbIsLargeDisplay is NULL"));
    *pbIsLargeDisplay = 0;
    BOOL flag = 0;
    callMedpanel<PFN_TalenIsTalenLargeDisplay>(
        "TalenIsTalenLargeDisplay", destination,
        {MHD("IsLargeDisplay", "Failed to Load medpanel.dll"),
         MHD("IsLargeDisplay", "Failed to Get Function Pointer from medpanel.dll (0)"),
         MHD("IsLargeDisplay", "Medpanel function failed")},
        [&](PFN_TalenIsTalenLargeDisplay fn) { return fn(pwcDeviceName, kind, 2, &flag); });
    *pbIsLargeDisplay = flag;
    return ERROR_SUCCESS;
  });
}

// With a null pdwValue or device name nothing is written. After those checks a failure leaves zero
// in *pdwValue, so zero alone does not prove that the query worked; the return code does.
DWORD Cmodehelper_DLL::GetZynASICGenerationAndChipID(DWORD* pdwValue, PCWSTR pwcDeviceName) {
  const DWORD destination = TALEN_ERROR_OUTPUT_EVENT_LOG;
  return Frame(destination, MHD("GetZynASICGenerationAndChipID", "Exception Encountered"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHD("GetZynASICGenerationAndChipID", "pwcDeviceName is NULL"));
    Require(pdwValue != nullptr, destination, MHD("GetZynASICGenerationAndChipID", "pdwValue is NULL"));
    *pdwValue = 0;
    DWORD value = 0;
    callMedpanel<PFN_TalenGetZynASICGenerationAndChipID>(
        "TalenGetZynASICGenerationAndChipID", destination,
        {MHD("GetZynASICGenerationAndChipID", "Failed to Load medpanel.dll"),
         MHD("GetZynASICGenerationAndChipID", "Failed to Get medpanel function pointer"),
         MHD("GetZynASICGenerationAndChipID", "Medpanel.dll Function Failed")},
        [&](PFN_TalenGetZynASICGenerationAndChipID fn) { return fn(pwcDeviceName, &value, 0); });
    *pdwValue = value;
    return ERROR_SUCCESS;
  });
}

// The value 1 is fixed, so this wrapper can only set the flag. Clearing it would need another call
// with a different argument.
DWORD Cmodehelper_DLL::SetDriverAllowEnablingOfSecondHeadFlag(HDC hDC, DWORD destination) {
  return Frame(destination, MHD("SetDriverAllowEnablingOfSecondHeadFlag", "Exception Encountered!"), [&]() -> DWORD {
    Require(hDC != nullptr, destination, MHD("SetDriverAllowEnablingOfSecondHeadFlag", "hDC is NULL"));
    callMedpanel<PFN_TalenSetAllowCloneModeChange>(
        "TalenSetAllowCloneModeChange", destination,
        {MHD("SetDriverAllowEnablingOfSecondHeadFlag", "Failed to load medpanel.dll"),
         MHD("SetDriverAllowEnablingOfSecondHeadFlag", "Get Medpanel.dll Function Failed"),
         MHD("SetDriverAllowEnablingOfSecondHeadFlag", "Medpanel.dll Function Failed")},
        [&](PFN_TalenSetAllowCloneModeChange fn) { return fn(hDC, 1); });
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::GetVexaConnectorID(PCWSTR pwcDeviceName, LONG* peVexaConnectorID, DWORD destination) {
  return Frame(destination, MHD("GetVexaConnectorID", "Exception Encountered"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHD("GetVexaConnectorID", "pwcDeviceName is NULL"));
    Require(peVexaConnectorID != nullptr, destination, MHD("GetVexaConnectorID", "peVexaConnectorID is NULL"));
    *peVexaConnectorID = -1;
    // The local starts at -1 like the caller's variable, so an entry that reports success without
    // writing an id still yields -1 and not an undefined number.
    LONG id = -1;
    callMedpanel<PFN_TalenGetVexaConnectorID>("TalenGetVexaConnectorID", destination,
                                              {MHD("GetVexaConnectorID", "Failed to Load medpanel.dll"),
                                               MHD("GetVexaConnectorID", "Failed to Get medpanel function pointer"),
                                               MHD("GetVexaConnectorID", "Medpanel.dll Function Failed")},
                                              [&](PFN_TalenGetVexaConnectorID fn) { return fn(pwcDeviceName, &id); });
    *peVexaConnectorID = id;
    return ERROR_SUCCESS;
  });
}
