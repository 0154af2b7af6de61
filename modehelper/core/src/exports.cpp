// The exported functions: each checks its pointers, finds the display index, makes one helper object,
// calls one method and deletes it. No exception leaves them.
#include "modehelper/modehelper.h"

#include <memory>
#include <new>
#include <type_traits>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/wddm.h"

using mh::Check;
using mh::Fail;
using mh::Require;

// Adjacent literals join into one, so function and text must be string literals: "SetNewMode" and
// "mhlSetNewMode Failed" give "MODEHELPER: SetNewMode: mhlSetNewMode Failed" and a line break.
#define MHX(function, text) u"MODEHELPER: " function ": " text "\n"
#define MHX_EXCEPTION(function) MHX(function, "Exception Encountered!")

namespace {
constexpr DWORD kEventLog = TALEN_ERROR_OUTPUT_EVENT_LOG;

// The empty lambda fills the last argument of TalenExportFrame; the bodies leave no work for it,
// as their helper sits in a unique_ptr.
template <typename Body>
DWORD exportFrame(DWORD destination, PCWSTR exceptionText, Body body) {
  return TalenExportFrame(destination, exceptionText, body, [] {});
}

// The texts of a function of the common shape, in the order of its checks.
struct ShapeTexts {
  PCWSTR exception, lookupFailed, methodFailed;
  bool lookupFailureIs13;  // else the lookup's own number; these also answer a failed creation with the last error
  PCWSTR createFailed;
};

// Name to index, one helper object, one method; the object is deleted on every path.
template <typename Method>
DWORD withHelper(PCWSTR pwcDeviceName, DWORD destination, const ShapeTexts& t, Method method) {
  DWORD index = 0;
  DWORD rc = CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR(&index, pwcDeviceName, destination);
  // For a name that matches no display the lookup answers ERROR_GEN_FAILURE. Functions with
  // lookupFailureIs13 set turn that into ERROR_INVALID_DATA, and the others hand it on as it is.
  if (rc != ERROR_SUCCESS) Fail(destination, t.lookupFailed, t.lookupFailureIs13 ? ERROR_INVALID_DATA : rc);
  // The nothrow form gives null when memory runs out, which the next line turns into the
  // function's own message.
  std::unique_ptr<Cmodehelper_DLL> helper(new (std::nothrow) Cmodehelper_DLL(destination, index));
  if (!helper) Fail(destination, t.createFailed, t.lookupFailureIs13 ? LastErrorOrGenFailure() : ERROR_GEN_FAILURE);
  // Chosen when the template is compiled: a lambda that also takes a DWORD gets the display index,
  // the others just the helper. RetrieveCurrentColorFormatResetData is the one that asks for the
  // index.
  if constexpr (std::is_invocable_v<Method, Cmodehelper_DLL&, DWORD>)
    Check(method(*helper, index), destination, t.methodFailed);
  else
    Check(method(*helper), destination, t.methodFailed);
  return ERROR_SUCCESS;
}
}  // namespace

extern "C" {

// Answers TRUE for each reason, with no set-up or release of its own.
BOOL WINAPI modehelperDllMain(HMODULE, DWORD, void*) { return TRUE; }

// Takes a display index instead of a device name, so it makes its helper itself rather than
// through withHelper. The caller gets just TRUE or FALSE; the failure code goes no further than
// the comparison at the end.
BOOL WINAPI SetNewMode(DWORD mode, DWORD index) {
  return exportFrame(kEventLog, MHX_EXCEPTION("SetNewMode"), [&]() -> DWORD {
           std::unique_ptr<Cmodehelper_DLL> helper(new (std::nothrow) Cmodehelper_DLL(kEventLog, index));
           if (!helper)
             Fail(kEventLog, MHX("SetNewMode", "Failed to Create Cmodehelper_DLL Class Instance"),
                  LastErrorOrGenFailure());
           Check(helper->mhlSetNewMode(mode, kEventLog), kEventLog, MHX("SetNewMode", "mhlSetNewMode Failed"));
           return ERROR_SUCCESS;
         }) == ERROR_SUCCESS;
}

DWORD WINAPI GetCurrentMode(DWORD index) {
  // config is here because GetDesktopConfiguration fills two outputs; its value is dropped. The
  // result code decides below, so a value written to mode before a failure is not returned.
  DWORD mode = 1, config = 0;
  DWORD rc = exportFrame(kEventLog, MHX_EXCEPTION("GetCurrentMode"), [&]() -> DWORD {
    Check(Cmodehelper_DLL::GetDesktopConfiguration(index, &mode, &config, kEventLog), kEventLog,
          MHX("GetCurrentMode", "Cmodehelper_DLL::GetCurrentDesktopConfiguration Failed"));
    return ERROR_SUCCESS;
  });
  return rc == ERROR_SUCCESS ? mode : 1;  // the callers' contract: 1 on any failure
}

BOOL WINAPI bDisableHead_WDDM(HDC hDC) {
  // A null device context is answered before the frame is entered: the error is built and reported
  // on the spot, not thrown.
  if (!hDC) {
    TalenError(kEventLog, MHX("bDisableHead_WDDM", "hDC is NULL"), ERROR_INVALID_DATA).Report();
    return FALSE;
  }
  const DWORD destination = kEventLog;
  return exportFrame(kEventLog, MHX_EXCEPTION("bDisableHead_WDDM"), [&]() -> DWORD {
           return CWDDM::DisableHead_WDDM(hDC, 0, nullptr, destination);
         }) == ERROR_SUCCESS;
}

namespace {
// The shared path of the two arrangement exports. op answers with a BOOL instead of an error code,
// so a failure carries no reason of its own and is reported as ERROR_INVALID_DATA. count and size
// are handed on as given.
BOOL arrangement(void* list, PCWSTR nullText, PCWSTR failText, BOOL (*op)(void*, DWORD, DWORD), DWORD count,
                 DWORD size) {
  if (!list) {
    TalenError(kEventLog, nullText, ERROR_INVALID_DATA).Report();
    return FALSE;
  }
  if (op(list, count, size)) return TRUE;
  TalenError(kEventLog, failText, ERROR_INVALID_DATA).Report();
  return FALSE;
}
// Gives the reset call the signature that the op pointer of arrangement needs.
BOOL resetArrangement(void* list, DWORD count, DWORD size) {
  return CTalenDisplayTools::ResetDesktopArrangement(list, count, size);
}
}  // namespace

// SaveDesktopArrangement already has the shape op needs and is passed directly. The list travels
// as an untyped block, with its count and element size beside it.
BOOL WINAPI bSaveDesktopArrangement(void* pDevModeList, DWORD count, DWORD elementSize) {
  return arrangement(pDevModeList, MHX("bSaveDesktopArrangement", "pDevModeList is NULL"),
                     MHX("bSaveDesktopArrangement", "CTalenDisplayTools::SaveDesktopArrangement Failed"),
                     CTalenDisplayTools::SaveDesktopArrangement, count, elementSize);
}

BOOL WINAPI bResetDesktopArrangement(void* pDevModeList, DWORD count, DWORD elementSize) {
  return arrangement(pDevModeList, MHX("bResetDesktopArrangement", "pDevModeList is NULL"),
                     MHX("bResetDesktopArrangement", "CTalenDisplayTools::ResetDesktopArrangement Failed"),
                     resetArrangement, count, elementSize);
}

DWORD WINAPI RetrieveResetConfigurationData(PCWSTR pwcDeviceName, ResetConfigurationData* pResetData,
                                            DWORD destination) {
  // The fields go by position: the true here makes an unknown device name come back as
  // ERROR_INVALID_DATA.
  static const ShapeTexts t = {
      MHX_EXCEPTION("RetrieveResetConfigurationData"),
      MHX("RetrieveResetConfigurationData", "CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR Failed"),
      MHX("RetrieveResetConfigurationData", "RetrieveResetConfigData Failed"), true,
      MHX("RetrieveResetConfigurationData", "Failed to Create Cmodehelper_DLL Class Instance")};
  return exportFrame(destination, t.exception, [&]() -> DWORD {
    // Both pointers are checked before withHelper, so a null fails before a display is looked up
    // or a helper made.
    Require(pwcDeviceName != nullptr, destination, MHX("RetrieveResetConfigurationData", "pwcDeviceName is NULL"));
    Require(pResetData != nullptr, destination, MHX("RetrieveResetConfigurationData", "pResetData is NULL"));
    return withHelper(pwcDeviceName, destination, t, [&](Cmodehelper_DLL& h) {
      return h.RetrieveResetConfigurationData(pResetData, destination);
    });
  });
}

// Calls a static method, so there is no device name to look up and no helper object. message is
// handed on without a null check.
DWORD WINAPI ResetDesktopConfiguration(const ResetConfigurationData* pResetData, PCWSTR message, DWORD destination) {
  return exportFrame(destination, MHX_EXCEPTION("ResetDesktopConfiguration"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, MHX("ResetDesktopConfiguration", "pResetData is NULL"));
    Check(Cmodehelper_DLL::ResetDesktopConfig(pResetData, message, destination), destination,
          MHX("ResetDesktopConfiguration", "Cmodehelper_DLL::ResetDesktopConfiguration Failed"));
    return ERROR_SUCCESS;
  });
}

// pUseDual10In24Bit is handed on without a null check, so a null there is for
// SetColorFormatWrapper to interpret. An unknown device name returns the lookup's own code here.
DWORD WINAPI SetTalenColorFormat(PCWSTR pwcDeviceName, DWORD format, const DWORD* pUseDual10In24Bit,
                                 DWORD destination) {
  static const ShapeTexts t = {MHX_EXCEPTION("SetTalenColorFormat"),
                               MHX("SetTalenColorFormat", "GetDisplayDeviceIndexFromDeviceNameW Failed"),
                               MHX("SetTalenColorFormat", "pmodehelper->SetColorFormatWrapper Failed"), false,
      MHX("SetTalenColorFormat", "Failed to Create Cmodehelper_DLL")};
  return exportFrame(destination, t.exception, [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("SetTalenColorFormat", "pwcDeviceName is NULL"));
    return withHelper(pwcDeviceName, destination, t, [&](Cmodehelper_DLL& h) {
      return h.SetColorFormatWrapper(format, pUseDual10In24Bit, destination);
    });
  });
}

DWORD WINAPI GetOtherHeadDisplayDeviceIndex(DWORD index, DWORD* pdwOtherIndex, DWORD destination) {
  return exportFrame(destination, MHX_EXCEPTION("GetOtherHeadDisplayDeviceIndex"), [&]() -> DWORD {
    // A null output is answered with ERROR_GEN_FAILURE, passed explicitly here; the index is left
    // for the method to judge.
    Require(pdwOtherIndex != nullptr, destination, MHX("GetOtherHeadDisplayDeviceIndex", "pdwOtherIndex is NULL"),
            ERROR_GEN_FAILURE);
    // The method takes the output first and the index second, the reverse of this function.
    Check(Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex(pdwOtherIndex, index, destination), destination,
          MHX("GetOtherHeadDisplayDeviceIndex", "Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex Failed"));
    return ERROR_SUCCESS;
  });
}

// Takes the index as given; one with no display behind it fails in the name lookup inside the
// tools method.
DWORD WINAPI RefreshModeListFromDeviceIndex(DWORD index, DWORD destination) {
  return exportFrame(destination, MHX_EXCEPTION("RefreshModeListFromDeviceIndex"), [&]() -> DWORD {
    Check(CTalenDisplayTools::RefreshModeListFromDeviceIndex(index, destination), destination,
          MHX("RefreshModeListFromDeviceIndex", "CTalenDisplayTools::RefreshModeListFromDeviceIndex Failed"));
    return ERROR_SUCCESS;
  });
}

// The name goes straight to Windows instead of being matched against the display list, so a name
// that Windows does not know shows up as a list with no modes.
DWORD WINAPI RefreshModeListFromDeviceName(PCWSTR pwcDeviceName, DWORD destination) {
  return exportFrame(destination, MHX_EXCEPTION("RefreshModeListFromDeviceName"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("RefreshModeListFromDeviceName", "pwcDeviceName is NULL"),
            ERROR_GEN_FAILURE);
    Check(CTalenDisplayTools::RefreshModeListFromDeviceNameW(pwcDeviceName, destination), destination,
          MHX("RefreshModeListFromDeviceName", "CTalenDisplayTools::RefreshModeListFromDeviceNameW Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD WINAPI GetCurrentDesktopConfiguration(PCWSTR pwcDeviceName, DWORD* peCurrentDesktopConfig, DWORD destination) {
  DWORD rc = exportFrame(destination, MHX_EXCEPTION("GetCurrentDesktopConfiguration"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("GetCurrentDesktopConfiguration", "pwcDeviceName is NULL"));
    Require(peCurrentDesktopConfig != nullptr, destination,
            MHX("GetCurrentDesktopConfiguration", "peCurrentDesktopConfig is NULL"));
    // The queries report to the event log whatever the caller asked for.
    DWORD index = 0, mode = 0;
    Check(CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR(&index, pwcDeviceName, kEventLog), destination,
          MHX("GetCurrentDesktopConfiguration", "GetDisplayDeviceIndexFromDeviceNameW Failed"));
    // The mode is dropped; the query writes the configuration straight into the caller's variable.
    Check(Cmodehelper_DLL::GetDesktopConfiguration(index, &mode, peCurrentDesktopConfig, kEventLog), destination,
          MHX("GetCurrentDesktopConfiguration", "Cmodehelper_DLL::GetCurrentDesktopConfiguration Failed"));
    return ERROR_SUCCESS;
  });
  // Done after the frame so that it covers each failure, even one after the query wrote a value.
  // The null test is needed because a null output is itself one of the failures.
  if (rc != ERROR_SUCCESS && peCurrentDesktopConfig) *peCurrentDesktopConfig = 0;
  return rc;
}

DWORD WINAPI SetDesktopConfiguration(PCWSTR pwcDeviceName, DWORD config, const DEVMODEW* pwdmHead0,
                                     const DEVMODEW* pwdmHead1, DWORD destination) {
  static const ShapeTexts t = {MHX_EXCEPTION("SetDesktopConfiguration"),
                               MHX("SetDesktopConfiguration", "GetDisplayDeviceIndexFromDeviceNameW Failed"),
                               MHX("SetDesktopConfiguration", "SetDesktopConfiguration Failed"), false,
      MHX("SetDesktopConfiguration", "Failed to Create Cmodehelper_DLL")};
  return exportFrame(destination, t.exception, [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("SetDesktopConfiguration", "pwcDeviceName is NULL"));
    // One mode is enough, so either head may be null but not both.
    Require(pwdmHead0 || pwdmHead1, destination, MHX("SetDesktopConfiguration", "pwdmHead0 and pwdmHead1 are NULL"));
    return withHelper(pwcDeviceName, destination, t, [&](Cmodehelper_DLL& h) -> DWORD {
      // The head modes stand on either side of config in this call, unlike in this function's own
      // signature. Swapped, they would still compile.
      DWORD rc = h.SetDesktopConfiguration(pwdmHead0, config, pwdmHead1, destination);
      // A failed set ends here, and nothing is written to the registry.
      if (rc != ERROR_SUCCESS) return rc;
      // Both display indexes are read from the helper, so m_pHeadData must hold two entries once
      // the set succeeds. A failed save is reported but does not change the result, because the
      // new configuration has already been set.
      if (Cmodehelper_DLL::WriteDALObjectDataToRegistry(h.m_pHeadData[0]->record.displayIndex,
                                                        h.m_pHeadData[1]->record.displayIndex,
                                                        destination) != ERROR_SUCCESS)
        TalenError(destination,
                   MHX("SetDesktopConfiguration",
                       "Warning: New Configuration was Successfully set but a failure occured while writing save "
                       "data to the registry.\nConfiguration may not remain the same after reboot."),
                   TALEN_LEVEL_ERROR, 0)
            .Report();
      return ERROR_SUCCESS;
    });
  });
}

DWORD WINAPI RetrieveCurrentColorFormatResetData(PCWSTR pwcDeviceName, BOOL dual10, ColorFormatResetData* pResetData,
                                                 DWORD destination) {
  static const ShapeTexts t = {
      MHX_EXCEPTION("RetrieveCurrentColorFormatResetData"),
      MHX("RetrieveCurrentColorFormatResetData", "CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR Failed"),
      MHX("RetrieveCurrentColorFormatResetData", "RetrieveCurrentColorFormatData Failed"), true,
      MHX("RetrieveCurrentColorFormatResetData", "Failed to Create Cmodehelper_DLL Class Instance")};
  return exportFrame(destination, t.exception, [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("RetrieveCurrentColorFormatResetData", "pwcDeviceName is NULL"));
    Require(pResetData != nullptr, destination, MHX("RetrieveCurrentColorFormatResetData", "pResetData is NULL"));
    // The lambda takes the index found by withHelper, which the method needs besides the helper.
    return withHelper(pwcDeviceName, destination, t, [&](Cmodehelper_DLL& h, DWORD index) {
      return h.RetrieveCurrentColorFormatData(pResetData, index, dual10, destination);
    });
  });
}

// Takes the same record type that RetrieveCurrentColorFormatResetData fills. registryOnly is not
// interpreted here; the method gets it together with the data.
DWORD WINAPI TalenResetColorFormat(PCWSTR pwcDeviceName, const ColorFormatResetData* pResetData, BOOL registryOnly,
                                   DWORD destination) {
  static const ShapeTexts t = {
      MHX_EXCEPTION("TalenResetColorFormat"),
      MHX("TalenResetColorFormat", "CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR Failed"),
      MHX("TalenResetColorFormat", "ResetColorFormat Failed"), true,
      MHX("TalenResetColorFormat", "Failed to Create Cmodehelper_DLL Class Instance")};
  return exportFrame(destination, t.exception, [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("TalenResetColorFormat", "pwcDeviceName is NULL"));
    Require(pResetData != nullptr, destination, MHX("TalenResetColorFormat", "pResetData is NULL"));
    return withHelper(pwcDeviceName, destination, t, [&](Cmodehelper_DLL& h) {
      return h.ResetColorFormat(pResetData, registryOnly, destination);
    });
  });
}

// No display lookup and no helper here: the static method gets the device name itself, together
// with headId as given.
DWORD WINAPI TalenGetRotationForHead_WDDM(PCWSTR pwcDeviceName, DWORD headId, DWORD* pulciRotationAngle,
                                          DWORD destination) {
  return exportFrame(destination, MHX_EXCEPTION("TalenGetRotationForHead_WDDM"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("TalenGetRotationForHead_WDDM", "pwcDeviceName is NULL"));
    Require(pulciRotationAngle != nullptr, destination,
            MHX("TalenGetRotationForHead_WDDM", "pulciRotationAngle is NULL"));
    Check(Cmodehelper_DLL::GetRotationForHead_WDDM(pwcDeviceName, headId, pulciRotationAngle, destination),
          destination, MHX("TalenGetRotationForHead_WDDM", "CMODEHELPER_DLL::GetRotationForHead_WDDM Failed"));
    return ERROR_SUCCESS;
  });
}

// The messages say ForceModeSet without the prefix of the exported name, so a log search has to
// use the shorter form.
DWORD WINAPI TalenForceModeSet(PCWSTR pwcDeviceName, DWORD format, DWORD destination) {
  static const ShapeTexts t = {MHX_EXCEPTION("ForceModeSet"),
                               MHX("ForceModeSet", "GetDisplayDeviceIndexFromDeviceNameW Failed"),
                               MHX("ForceModeSet", "pmodehelper->ForceModeSet Failed"), false,
      MHX("ForceModeSet", "Failed to Create Cmodehelper_DLL")};
  return exportFrame(destination, t.exception, [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHX("ForceModeSet", "pwcDeviceName is NULL"));
    return withHelper(pwcDeviceName, destination, t,
                      [&](Cmodehelper_DLL& h) { return h.ForceModeSet(format, destination); });
  });
}

// The WDDM path answers the adapter identifiers.
DWORD WINAPI GetAdapterLUIDAndVidPnSourceIDFromDeviceName(PCWSTR pwcDeviceName, LUID* pLuid, UINT* pSourceId,
                                                          DWORD destination) {
  // Called without exportFrame, so the checks, messages and result are those of the CWDDM method.
  return CWDDM::GetAdapterLUIDAndVidPnSourceIDFromDeviceName(pwcDeviceName, pLuid, pSourceId, destination);
}
DWORD WINAPI GetAdapterLUIDAndVidPnSourceIDFromHDC(HDC hDC, LUID* pLuid, UINT* pSourceId, DWORD destination) {
  return CWDDM::GetAdapterLUIDAndVidPnSourceIDFromHDC(hDC, pLuid, pSourceId, destination);
}
}
