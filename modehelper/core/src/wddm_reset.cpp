// WDDM configuration read and reset: the desktop configuration and a head's rotation from the adapter
// driver configuration, and the reset record's WDDM part saved and written back (safe mode first).
#include <cstring>

#include "modehelper/display_tools.h"
#include "modehelper/set_adapter_config.h"
#include "wddm_private.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

namespace {
// The record read through a device context of the display.
void readThrough(DWORD index, AdapterDriverConfig* config, DWORD destination, PCWSTR createFailed, DWORD noDcNumber,
                 PCWSTR noDc, PCWSTR readFailed) {
  mh::ScopedDc dc;
  // A failed call and a successful call that yields no context are told apart: the first keeps its
  // own error code, the second gets noDcNumber.
  Check(CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), index, destination), destination, createFailed);
  Require(dc.get() != nullptr, destination, noDc, noDcNumber);
  Check(CWDDM::GetDIAdapterConfig(dc.get(), config, destination), destination, readFailed);
}

// The driver's rotation codes 1 and 3 are the other way round from the library's.
DWORD libraryRotation(DWORD code) { return code == 1 ? 3 : code == 3 ? 1 : code; }
}  // namespace

// Reads the record through the display's context and decides from the two controller vectors
// alone; disabled flags and modes aren't consulted.
DWORD CWDDM::GetDesktopConfiguration(DWORD index, DWORD* peCurrentDesktopConfig, DWORD* pdwCurrentMode,
                                     DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetDesktopConfiguration"), [&]() -> DWORD {
    Require(peCurrentDesktopConfig != nullptr, destination, WDM("GetDesktopConfiguration", "peCurrentDesktopConfig is NULL"));
    Require(pdwCurrentMode != nullptr, destination, WDM("GetDesktopConfiguration", "pdwCurrentMode is NULL"));
    AdapterDriverConfig config{};
    {
      mh::ScopedDc dc;
      // Whatever code the creation returned, the caller sees ERROR_INVALID_DATA.
      if (CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), index, destination) != ERROR_SUCCESS)
        Fail(destination, WDM("GetDesktopConfiguration", "CreateDCFromDeviceIndex Failed"), ERROR_INVALID_DATA);
      Require(dc.get() != nullptr, destination, WDM("GetDesktopConfiguration", "Failed to Create DC"));
      Check(GetDIAdapterConfig(dc.get(), &config, destination), destination,
            WDM("GetDesktopConfiguration", "GetDIAdapterConfig Failed"));
    }
    const DWORD v0 = config.sub[0].controllerVector, v1 = config.sub[1].controllerVector;
    // A controller vector is a bit mask: 1 and 2 are single controllers, 3 is both on one
    // sub-configuration. Vectors 3 and 0 mean clone, 1 and 2 dual view, 1 and 0 a single display,
    // which is reported under the dual-view configuration. The test for 3 must come first, or 3
    // and 0 would be taken for a single display.
    if (v0 == 3 || v1 == 3) {
      *peCurrentDesktopConfig = TALEN_CONFIG_CLONE;
      *pdwCurrentMode = TALEN_MODE_CLONE;
    } else if (v0 && v1) {
      *peCurrentDesktopConfig = TALEN_CONFIG_DUAL_VIEW;
      *pdwCurrentMode = TALEN_MODE_DUAL_VIEW;
    } else if (v0 || v1) {
      *peCurrentDesktopConfig = TALEN_CONFIG_DUAL_VIEW;
      *pdwCurrentMode = TALEN_MODE_SINGLE_DISPLAY;
    } else {
      *peCurrentDesktopConfig = 0;
      *pdwCurrentMode = TALEN_MODE_SINGLE_DISPLAY;
      // Both outputs are already set here, so a caller that ignores the error reads configuration
      // 0 and single-display mode.
      Fail(destination, WDM("GetDesktopConfiguration", "Unknown Configuration"), ERROR_GEN_FAILURE);
    }
    return ERROR_SUCCESS;
  });
}

DWORD CWDDM::GetRotationForHead(DWORD displayHeadId, DWORD index, DWORD askedHeadId, DWORD* pulRotation,
                                DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("GetRotationForHead"), [&]() -> DWORD {
    Require(pulRotation != nullptr, destination, WDM("GetRotationForHead", "pulRotation is NULL"));
    // The comparison with askedHeadId below only makes sense for a head number of 0 or 1.
    Require(displayHeadId <= 1, destination, WDM("GetRotationForHead", "ulDriverID is Invalid"));
    AdapterDriverConfig config{};
    readThrough(index, &config, destination, WDM("GetRotationForHead", "CTalenDisplayTools::CreateDCFromDeviceIndex Failed"),
                ERROR_INVALID_HANDLE, WDM("GetRotationForHead", "Failed to Create DC"),
                WDM("GetRotationForHead", "GetDIAdapterConfig Failed"));
    // Sub-configuration 0 is the display's own head: the record was read through it.
    int sub;
    // Ids 0 and 1 name a head and are taken relative to the display's own: with displayHeadId 1,
    // asking for 1 reads sub-configuration 0 and asking for 0 reads 1. From 2 up the id names the
    // sub-configuration itself, 2 for the first and anything higher for the second, whatever
    // displayHeadId is.
    if (askedHeadId <= 1)
      sub = askedHeadId == displayHeadId ? 0 : 1;
    else
      sub = askedHeadId == 2 ? 0 : 1;
    *pulRotation = libraryRotation(config.sub[sub].rotation);
    return ERROR_SUCCESS;
  });
}

// Copies everything by value, so the reset data doesn't depend on the caller's buffers later. The
// null checks all come before the first write.
DWORD CWDDM::SaveResetConfigData(const AdapterDriverConfig* pSavedAdapterDriverConfig, WddmResetData* pResetData,
                                 DWORD desktopConfig, const HeadDataRecord* HeadData, DWORD savedIndex,
                                 DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("SaveResetConfigData"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, WDM("SaveResetConfigData", "pResetData is NULL"));
    Require(HeadData != nullptr, destination, WDM("SaveResetConfigData", "HeadData is NULL"));
    Require(pSavedAdapterDriverConfig != nullptr, destination,
            WDM("SaveResetConfigData", "pSavedAdapterDriverConfig is NULL"));
    pResetData->savedConfig = *pSavedAdapterDriverConfig;
    pResetData->desktopConfig = desktopConfig;
    // The size is that of the destination array, so HeadData must point to as many records as
    // headData holds, not to a single one.
    std::memcpy(pResetData->headData, HeadData, sizeof(pResetData->headData));
    // Must be the display the configuration was read through and one of the two displays in
    // headData; resetDc refuses any other value with ERROR_INVALID_DATA.
    pResetData->dwSavedDDIndexForAdapterConfig = savedIndex;
    return ERROR_SUCCESS;
  });
}

// Tries the preferred display, then the other. The flag tells the caller that the context belongs
// to the other display, so that a record aligned to the preferred one has to be swapped before it
// is written. If both attempts fail the flag isn't set.
DWORD CWDDM::CreateResetDC(HDC* phDC, DWORD preferredIndex, DWORD otherIndex, BOOL* pbNeedToSwapSubConfigs,
                           DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("CreateResetDC"), [&]() -> DWORD {
    Require(pbNeedToSwapSubConfigs != nullptr, destination, WDM("CreateResetDC", "pbNeedToSwapSubConfigs is NULL"));
    Require(phDC != nullptr, destination, WDM("CreateResetDC", "phDC is NULL"));
    *phDC = nullptr;
    // The error code of this attempt is dropped; only the second attempt's code can reach the
    // caller.
    if (CTalenDisplayTools::CreateDCFromDeviceIndex(phDC, preferredIndex, destination) == ERROR_SUCCESS && *phDC) {
      *pbNeedToSwapSubConfigs = 0;
      return ERROR_SUCCESS;
    }
    DWORD rc = CTalenDisplayTools::CreateDCFromDeviceIndex(phDC, otherIndex, destination);
    if (rc == ERROR_SUCCESS && *phDC) {
      *pbNeedToSwapSubConfigs = 1;
      return ERROR_SUCCESS;
    }
    // A creation that reported success without a context becomes ERROR_INVALID_HANDLE, so the
    // failure can't carry a success code.
    Fail(destination, WDM("CreateResetDC", "Unabled to Create DC for either head"),
         rc != ERROR_SUCCESS ? rc : ERROR_INVALID_HANDLE);
  });
}

namespace {
#define RDC(text) WDM("ResetDesktopConfiguration", text)

// The reset's device context by the display the saved record was read through, and the saved record
// aligned to it.
void resetDc(const WddmResetData& reset, mh::ScopedDc* dc, AdapterDriverConfig* copy, DWORD destination) {
  // The display the record was saved through is preferred, as its record then fits without a swap.
  // If the saved index equals i1, i1 is tried first and i0 is the fallback that sets swap.
  const DWORD i0 = reset.headData[0].displayIndex, i1 = reset.headData[1].displayIndex;
  const DWORD saved = reset.dwSavedDDIndexForAdapterConfig;
  BOOL swap = 0;
  if (saved == i0) {
    Check(CWDDM::CreateResetDC(dc->out(), i0, i1, &swap, destination), destination,
          RDC("Failed to Create DC (HEAD0 preferred)"));
  } else if (saved == i1) {
    Check(CWDDM::CreateResetDC(dc->out(), i1, i0, &swap, destination), destination,
          RDC("Failed to Create DC (HEAD1 preferred)"));
  } else {
    Fail(destination,
         RDC("pResetData->dwSavedDDIndexForAdapterConfig is not one of the heads in pResetData->HeadData"),
         ERROR_INVALID_DATA);
  }
  *copy = reset.savedConfig;
  // Sub-configuration 0 must describe the display behind the context, and with the fallback
  // display that is the saved record's sub-configuration 1.
  if (swap)
    Check(CWDDM::SwapSubAdapterDriverConfigs_WDDM(copy, destination), destination,
          RDC("SwapSubAdapterDriverConfigs_WDDM Failed"));
}
}  // namespace

// Writes the saved configuration twice: a preparatory pass at the safe mode, then, after both mode
// lists are refreshed, the saved modes. Only the second write decides the result.
DWORD CWDDM::ResetDesktopConfiguration(const WddmResetData* pResetData, DWORD destination) {
  return Frame(destination, WDM_EXCEPTION("ResetDesktopConfiguration"), [&]() -> DWORD {
    Require(pResetData != nullptr, destination, RDC("pResetData is NULL"));
    {
      // This context and copy end with the block. The copy picks up safe modes and perhaps a
      // converted topology that must not reach the final write.
      mh::ScopedDc dc;
      AdapterDriverConfig copy{};
      resetDc(*pResetData, &dc, &copy, destination);
      Require(!copy.sub[0].disabled, destination, RDC("Both Heads are disabled in reset configuration"));
      AdapterDriverConfig current{};
      SubAdapterDriverConfig& s0 = copy.sub[0];
      SubAdapterDriverConfig& s1 = copy.sub[1];
      // Back from clone to one display: the saved topology goes through dual view first. Only a clone in
      // the current sub-configuration 0 is converted.
      if (GetDIAdapterConfig(dc.get(), &current, TALEN_ERROR_OUTPUT_NONE) == ERROR_SUCCESS &&
          current.sub[0].controllerVector == 3 && (s0.controllerVector == 1 || s0.controllerVector == 2) &&
          s1.controllerVector == 0) {
        // The second sub-configuration gets the free controller and the clone's other display. Say
        // the clone has display vectors 4 and 8, and the saved sub-configuration 0 has controller
        // 1 with display 4: s1 gets controller 2, and 8 goes into its slot 1. If the saved one has
        // controller 2 with 8, its slot 0 is 0, so 4 is chosen and goes into slot 0.
        s1.controllerVector = s0.controllerVector == 1 ? 2 : 1;
        const DWORD vector = current.sub[0].displayVector[0] != s0.displayVector[0] ? current.sub[0].displayVector[0]
                                                                                     : current.sub[0].displayVector[1];
        s1.displayVector[s1.controllerVector == 1 ? 0 : 1] = vector;
        s0.disabled = s1.disabled = 0;
      }
      wddm::SetSafeMode(&s0);
      // A disabled sub-configuration keeps its saved fields; after the conversion above both are
      // enabled and both get the safe mode.
      if (!s1.disabled) wddm::SetSafeMode(&s1);
      // The result isn't checked: a failure here still leaves the final write to try. The same
      // goes for the two refreshes.
      SetInvalidateVidPnConfig(dc.get(), &copy, destination);
      CTalenDisplayTools::RefreshModeListFromDeviceIndex(pResetData->headData[0].displayIndex, destination);
      CTalenDisplayTools::RefreshModeListFromDeviceIndex(pResetData->headData[1].displayIndex, destination);
    }
    mh::ScopedDc dc;
    AdapterDriverConfig copy{};
    // Starts again from the untouched saved record. The context may come from the other head this
    // time, so the alignment is worked out anew.
    resetDc(*pResetData, &dc, &copy, destination);
    Check(SetInvalidateVidPnConfig(dc.get(), &copy, destination), destination, RDC("SetInvalidateVidPnConfig Failed"));
    return ERROR_SUCCESS;
  });
}

