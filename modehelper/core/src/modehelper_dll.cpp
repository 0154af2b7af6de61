// The main helper object: creation, the desktop configuration and the registry save of the driver's objects.
#include "modehelper/modehelper_dll.h"

#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "modehelper/set_adapter_config.h"
#include "modehelper/talen_os.h"
#include "modehelper/xpdm.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;

// Holds the state of a two-head display setup and changes the desktop configuration, with a way
// back if the change fails. Creation works out which display drives which head, builds a live and
// a saved CTalenHeadData for each, and records the current configuration, the primary display and,
// on a WDDM driver, the adapter configuration. Later calls rely on that state:
// SetDesktopConfiguration refreshes the saved heads, applies the request and resets on failure.
// Much of the work goes to CXPDM or CWDDM according to the driver type.
#define MHO(method, text) MH_TEXT("MODEHELPER: Cmodehelper_DLL::", method, text)

namespace {
// Has the same value as the constant in head_data.cpp, and the two must stay equal, since
// GetHeadIDFromDisplayIndex writes that one and settleHeadIds tests for this one.
constexpr DWORD kNoHeadId = 0xFFFFFFFFu;
}

// C++ does not run the destructor of an object whose constructor throws, so the frame is given
// DeleteHeadData to free the heads that Initialize had already created.
Cmodehelper_DLL::Cmodehelper_DLL(DWORD destination, DWORD index) : m_destination(destination) {
  TalenMethodFrame(
      destination, MHO("Cmodehelper_DLL", "Exception Encountered!"),
      [&]() -> DWORD {
        DWORD rc = Initialize(index);
        if (rc != ERROR_SUCCESS)
          throw TalenError(destination, MHO("Cmodehelper_DLL", "Initialization Failed"), rc, TALEN_RETHROW);
        return ERROR_SUCCESS;
      },
      [&] { DeleteHeadData(); });
}

Cmodehelper_DLL::~Cmodehelper_DLL() { DeleteHeadData(); }

// Sets each pointer to null after deleting it, so the method can run after a partial Initialize
// and again from the destructor without deleting anything twice.
void Cmodehelper_DLL::DeleteHeadData() {
  for (auto* p : {&m_pHeadData[0], &m_pHeadData[1], &m_pSavedHeadData[0], &m_pSavedHeadData[1]}) {
    delete *p;
    *p = nullptr;
  }
  m_headDataReady = 0;
}

namespace {
// The ids of the named display (a) and the other (b) after the fallback for one failed query.
void settleHeadIds(DWORD* a, DWORD* b, DWORD destination) {
  // Both queries may have failed to give an id, and then nothing is left to derive one from.
  if (*a == kNoHeadId && *b == kNoHeadId)
    Fail(destination,
         MHO("Initialize", "CTalenHeadData::GetHeadIDFromDisplayIndex succeeded but did not return valid Head ID"),
         ERROR_GEN_FAILURE);
  // With two heads, one known id fixes the other: if the other display is head 0, this one must be
  // head 1.
  if (*a == kNoHeadId) *a = *b == 0 ? 1 : 0;
  // This test comes before b is filled in, and an unknown b cannot equal a known a. It therefore
  // catches only two displays that both reported the same head.
  if (*a == *b)
    Fail(destination,
         MHO("Initialize",
             "CTalenHeadData::GetHeadIDFromDisplayIndex succeeded but we have the same head id for both heads"),
         ERROR_GEN_FAILURE);
  if (*b == kNoHeadId) *b = *a == 0 ? 1 : 0;
}

// Turns a failed allocation into null, which the caller reports as ERROR_OUTOFMEMORY. A record
// thrown by the CTalenHeadData constructor is not caught here and ends Initialize with its own
// number.
CTalenHeadData* newHeadData(DWORD index, DWORD headId, DWORD rotation, DWORD destination) {
  try {
    return new CTalenHeadData(index, headId, rotation, destination);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
}  // namespace

DWORD Cmodehelper_DLL::Initialize(DWORD index) {
  const DWORD destination = m_destination;
  return Frame(destination, MHO("Initialize", "Exception Encountered!"), [&]() -> DWORD {
    // The pointers are cleared without being freed, so this is meant for a new object. Clearing
    // them first also lets DeleteHeadData run after a failure at any later step.
    m_pHeadData[0] = m_pHeadData[1] = m_pSavedHeadData[0] = m_pSavedHeadData[1] = nullptr;
    m_headDataReady = 0;
    DWORD other = 0;
    Check(GetOtherHeadDisplayDeviceIndex(&other, index, destination), destination,
          MHO("Initialize", "GetOtherHeadDisplayDeviceIndex Failed"));
    DWORD a = kNoHeadId, b = kNoHeadId;
    DWORD rcA = CTalenHeadData::GetHeadIDFromDisplayIndex(&a, index, destination);
    DWORD rcB = CTalenHeadData::GetHeadIDFromDisplayIndex(&b, other, destination);
    // One failed query is tolerated, because settleHeadIds can derive the missing id from the
    // other display. Only when both fail does initialization stop, with the first query's number.
    if (rcA != ERROR_SUCCESS && rcB != ERROR_SUCCESS)
      Fail(destination, MHO("Initialize", "Unable to retrieve Head ID for either head"), rcA);
    settleHeadIds(&a, &b, destination);
    DWORD byHead[2];
    // After settleHeadIds, a and b are 0 and 1 in some order, so both entries are filled and stay
    // in range. If the named display is 3 and drives head 1, and the other is 2, byHead becomes
    // {2, 3}.
    byHead[a] = index;
    byHead[b] = other;
    DWORD rotation[2] = {};
    Check(CTalenHeadData::GetRotationAngleForEachHead(byHead, rotation, destination), destination,
          MHO("Initialize", "GetRotationAngleForEachHead Failed"));
    for (DWORD h = 0; h < 2; ++h) {
      m_pHeadData[h] = newHeadData(byHead[h], h, rotation[h], destination);
      Require(m_pHeadData[h] != nullptr, destination, MHO("Initialize", "new CTalenHeadData Failed"),
              ERROR_OUTOFMEMORY);
    }
    // The saved heads are copies of the live ones rather than new queries, so both sets start out
    // identical.
    for (DWORD h = 0; h < 2; ++h) {
      m_pSavedHeadData[h] = new (std::nothrow) CTalenHeadData(m_pHeadData[h]->record, m_pHeadData[h]->monitorName);
      Require(m_pSavedHeadData[h] != nullptr, destination, MHO("Initialize", "new CTalenHeadData Failed"),
              ERROR_OUTOFMEMORY);
    }
    // Must be set before InitializeDriverSpecificData, because InitializeWDDM refuses to run
    // without it.
    m_headDataReady = 1;
    DWORD mode = 0;
    // Either display can answer for the desktop, so the other one is asked if the named one fails.
    if (GetDesktopConfiguration(index, &mode, &m_currentConfig, destination) != ERROR_SUCCESS)
      Check(GetDesktopConfiguration(other, &mode, &m_currentConfig, destination), destination,
            MHO("Initialize", "GetCurrentDesktopConfiguration Failed"));
    Check(CTalenDisplayTools::SaveCurrentPrimaryDisplayWIDE(&m_primaryMode, &m_primaryIndex, destination), destination,
          u"MODEHELPER: Cmodehelper_DLL::Initialize - CTalenDisplayTools::SaveCurrentPrimaryDisplayWIDE Failed\n");
    Check(InitializeDriverSpecificData(), destination, MHO("Initialize", "InitializeDriverSpecificData Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::InitializeDriverSpecificData() {
  const DWORD destination = m_destination;
  return Frame(destination, MHO("InitializeDriverSpecificData", "Exception Encountered!"), [&]() -> DWORD {
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    DWORD rc = GetQeltDriverType(&type, destination);
    // An XPDM driver needs nothing more to be saved here, while a WDDM driver has its adapter
    // configuration recorded. A driver of neither type ends initialization.
    if (rc != ERROR_SUCCESS) return rc;
    if (type == QELT_DRIVER_XPDM) return ERROR_SUCCESS;
    if (type == QELT_DRIVER_WDDM) return InitializeWDDM();
    Fail(destination, MHO("InitializeDriverSpecificData", "Unknown Driver Type"), ERROR_GEN_FAILURE);
  });
}

DWORD Cmodehelper_DLL::InitializeWDDM() {
  const DWORD destination = m_destination;
  return Frame(destination, MHO("InitializeWDDM", "Exception Encountered!"), [&]() -> DWORD {
    Require(m_headDataReady == 1, destination, MHO("InitializeWDDM", "Head Data not properly Initialized"),
            ERROR_GEN_FAILURE);
    mh::ScopedDc dc;
    // Remembers which display the device context belongs to, so that the saved index matches the
    // configuration read through it, even when head 1 has to stand in for head 0.
    DWORD used = m_pHeadData[0]->record.displayIndex;
    DWORD rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), used, destination);
    if (rc != ERROR_SUCCESS || !dc.get()) {
      used = m_pHeadData[1]->record.displayIndex;
      rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), used, destination);
    }
    // A call may return success and still leave no context. ERROR_GEN_FAILURE then takes the place
    // of the 0, so that the failure is not returned as success.
    if (!dc.get()) Fail(destination, MHO("InitializeWDDM", "Failed to CreateDC"), rc ? rc : ERROR_GEN_FAILURE);
    m_savedAdapterConfig.displayIndex = used;
    Check(CWDDM::GetDIAdapterConfig(dc.get(), &m_savedAdapterConfig.config, destination), destination,
          u"MODEHELPER: Cmodehelper_DLL::InitializeWDDM - CWDDM::GetDIAdapterConfig Failed\n");
    return ERROR_SUCCESS;
  });
}

// Picks the driver model's own query. XPDM drivers are asked through CXPDM, and WDDM drivers on
// Vista or Server 2008 through CWDDM alone. Later systems try both. The two classes take the
// index, configuration and mode in different orders, so their calls cannot be exchanged by name
// alone.
DWORD Cmodehelper_DLL::GetDesktopConfiguration(DWORD index, DWORD* pdwCurrentMode, DWORD* peCurrentConfig,
                                               DWORD destination) {
  return Frame(destination, MHO("GetDesktopConfiguration", "Exception Encountered!"), [&]() -> DWORD {
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    DWORD rc = GetQeltDriverType(&type, destination);
    if (rc != ERROR_SUCCESS) return rc;
    if (type == QELT_DRIVER_XPDM) return CXPDM::GetDesktopConfiguration(peCurrentConfig, pdwCurrentMode, index, destination);
    if (type != QELT_DRIVER_WDDM) return ERROR_GEN_FAILURE;
    TalenOSVersion os = TALEN_OS_UNKNOWN;
    rc = CTalenOS::GetOSVersion(&os, destination);
    if (rc != ERROR_SUCCESS) return rc;
    if (CTalenOS::IsVistaOrServer2008(os))
      return CWDDM::GetDesktopConfiguration(index, peCurrentConfig, pdwCurrentMode, destination);
    // Later systems may still show the XP model's configuration: asked first, silently.
    if (CXPDM::GetDesktopConfiguration(peCurrentConfig, pdwCurrentMode, index, TALEN_ERROR_OUTPUT_NONE) ==
        ERROR_SUCCESS)
      return ERROR_SUCCESS;
    if (CWDDM::GetDesktopConfiguration(index, peCurrentConfig, pdwCurrentMode, destination) == ERROR_SUCCESS)
      return ERROR_SUCCESS;
    // The first CXPDM attempt was silent, so once both models have failed it is repeated with the
    // real destination, which lets its failure be reported. Should it succeed this time, its
    // answer is used.
    Check(CXPDM::GetDesktopConfiguration(peCurrentConfig, pdwCurrentMode, index, destination), destination,
          MHO("GetDesktopConfiguration", "CWDDM:: & CXPDM::GetCurrentDesktopConfiguration Both Failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
// A missing head mode goes on as all-zero on WDDM (the transitions take width 0 as no mode); a head
// turned by 90 or 270 degrees gets width and height exchanged.
DEVMODEW wddmMode(const DEVMODEW* mode, DWORD rotation) {
  DEVMODEW out{};
  if (mode) out = *mode;
  // A 1920 by 1080 mode on a head with rotation 1 becomes 1080 by 1920, while rotations 0 and 2
  // keep it as it is.
  if (rotation == 1 || rotation == 3) std::swap(out.dmPelsWidth, out.dmPelsHeight);
  return out;
}
}  // namespace

DWORD Cmodehelper_DLL::SetDesktopConfiguration(const DEVMODEW* pwdmHead0, DWORD requestedConfig,
                                               const DEVMODEW* pwdmHead1, DWORD destination) {
  return Frame(destination, MHO("SetDesktopConfiguration", "Exception Encountered!"), [&]() -> DWORD {
    // One head may be left out, but not both.
    Require(pwdmHead0 || pwdmHead1, destination, MHO("SetDesktopConfiguration", "pwdmHead0 and pwdmHead1 are NULL"));
    // The saved heads and the reset data must be taken before anything changes, since they
    // describe the state to return to. If any of these reads fails, the desktop has not been
    // touched yet.
    Check(m_pSavedHeadData[0]->UpdateWithCurrent(destination), destination,
          MHO("SetDesktopConfiguration", "m_pSavedHeadData[HEAD0]->UpdateWithCurrent() Failed"));
    Check(m_pSavedHeadData[1]->UpdateWithCurrent(destination), destination,
          MHO("SetDesktopConfiguration", "m_pSavedHeadData[HEAD1]->UpdateWithCurrent() Failed"));
    ResetConfigurationData reset{};
    Check(RetrieveResetConfigurationData(&reset, destination), destination,
          MHO("SetDesktopConfiguration", "RetrieveResetConfigData Failed"));
    DWORD index[2] = {m_pSavedHeadData[0]->record.displayIndex, m_pSavedHeadData[1]->record.displayIndex};
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    DWORD rc = GetQeltDriverType(&type, destination);
    if (rc != ERROR_SUCCESS) return rc;
    // The turned modes are local copies, because the caller's modes are const and must stay
    // unturned. From here on neither pointer is null on WDDM, and a head that was left out is
    // known only by its zero width.
    DEVMODEW turned[2];
    if (type == QELT_DRIVER_WDDM) {
      turned[0] = wddmMode(pwdmHead0, m_pHeadData[0]->record.rotation);
      turned[1] = wddmMode(pwdmHead1, m_pHeadData[1]->record.rotation);
      pwdmHead0 = &turned[0];
      pwdmHead1 = &turned[1];
    }
    rc = CTalenSetAdapterConfiguration::SetDesktopConfiguration(index, pwdmHead0, m_currentConfig, requestedConfig,
                                                                 pwdmHead1, destination);
    if (rc != ERROR_SUCCESS) {
      // The method fails even when the reset works, since the requested configuration is not in
      // place. The returned number is then that of the failed change. If the reset fails too, its
      // own number is returned instead.
      DWORD undo = ResetDesktopConfig(&reset, nullptr, destination);
      if (undo != ERROR_SUCCESS)
        Fail(destination,
             MHO("SetDesktopConfiguration", "SetDesktopConfiguration And ResetDesktopConfiguration Failed"), undo);
      Fail(destination, MHO("SetDesktopConfiguration", "SetDesktopConfiguration Failed, Reset Cofiguration Successful"),
           rc);
    }
    // The new configuration is already active at this point, so a failed registry update for
    // either head gives a warning and the call still succeeds.
    if (CTalenDisplayTools::UpdateWindowsRegistryWithNewMode(index[0], destination) != ERROR_SUCCESS)
      TalenError(destination,
                 u"MODEHELPER: Warning: Cmodehelper_DLL::SetDesktopConfiguration: Failed to update windows registry "
                 u"with new mode (Head 0)\n",
                 TALEN_LEVEL_WARNING, 0)
          .Report();
    if (CTalenDisplayTools::UpdateWindowsRegistryWithNewMode(index[1], destination) != ERROR_SUCCESS)
      TalenError(destination,
                 u"MODEHELPER: Warning: Cmodehelper_DLL::SetDesktopConfiguration: Failed to update windows registry "
                 u"with new mode (Head 1)\n",
                 TALEN_LEVEL_WARNING, 0)
          .Report();
    return ERROR_SUCCESS;
  });
}

DWORD Cmodehelper_DLL::WriteDALObjectDataToRegistry(DWORD index0, DWORD index1, DWORD destination) {
  return Frame(destination, MHO("WriteDALObjectDataToRegistry", "Exception Encountered!"), [&]() -> DWORD {
    mh::ScopedDc dc;
    DWORD rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), index0, destination);
    // The second display is tried only when the first gave no device context, and the test looks
    // at the context rather than the return code.
    if (!dc.get()) rc = CTalenDisplayTools::CreateDCFromDeviceIndex(dc.out(), index1, destination);
    if (!dc.get())
      Fail(destination, MHO("WriteDALObjectDataToRegistry", "Failed to Create DC from either head"),
           rc ? rc : ERROR_GEN_FAILURE);
    Check(Vantor::WriteObjectDataToRegistry(dc.get(), index0, destination), destination,
          MHO("WriteDALObjectDataToRegistry", "Vantor::WriteObjectDataToRegistry Failed"));
    return ERROR_SUCCESS;
  });
}

// Takes two different heads into account: id is the head that the named display drives, found
// here, and headId is the head whose rotation the caller wants. CWDDM needs both. The display must
// be attached to the desktop, or GetHeadIDFromDisplayIndex fails and its number is returned.
DWORD Cmodehelper_DLL::GetRotationForHead_WDDM(PCWSTR pwcDeviceName, DWORD headId, DWORD* pulAngle,
                                               DWORD destination) {
  return Frame(destination, MHO("GetRotationForHead_WDDM", "Exception Encountered!"), [&]() -> DWORD {
    Require(pwcDeviceName != nullptr, destination, MHO("GetRotationForHead_WDDM", "pwcDeviceName is NULL"));
    Require(pulAngle != nullptr, destination, MHO("GetRotationForHead_WDDM", "pulciRotationAngle is NULL"));
    QeltDriverType type = QELT_DRIVER_UNKNOWN;
    DWORD rc = GetQeltDriverType(&type, destination);
    if (rc != ERROR_SUCCESS) return rc;
    Require(type == QELT_DRIVER_WDDM, destination,
            MHO("GetRotationForHead_WDDM", "Function is only supported for WDDM driver"));
    DWORD index = 0, id = kNoHeadId;
    rc = CTalenDisplayTools::GetDisplayDeviceIndexFromDeviceNameWCHAR(&index, pwcDeviceName, destination);
    if (rc != ERROR_SUCCESS) return rc;
    rc = CTalenHeadData::GetHeadIDFromDisplayIndex(&id, index, destination);
    if (rc != ERROR_SUCCESS) return rc;
    Check(CWDDM::GetRotationForHead(id, index, headId, pulAngle, destination), destination,
          MHO("GetRotationForHead_WDDM", "CWDDM::GetRotationForHead Failed"));
    return ERROR_SUCCESS;
  });
}
