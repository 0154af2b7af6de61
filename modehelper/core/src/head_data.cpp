// One head's data, and medpanel's head ids and rotations.
#include "modehelper/head_data.h"

#include <cstring>

#include "frame.h"
#include "modehelper/display_tools.h"
#include "sim/medpanel.h"

using mh::Check;
using mh::Fail;
using mh::Frame;
using mh::Require;
using mh::ScopedLibrary;

// Fills and refreshes the stored state of one display head, and asks medpanel.dll which head a
// display drives and how each head is turned. The first constructor reads the display device and
// mode through CTalenDisplayTools into record, and the second only copies a record that already
// exists. The medpanel queries work from a display index or name and use no object state, so they
// can run before there is an object. Failures are thrown as records inside a frame and come back
// as return codes, except in the first constructor, where they reach the creator.
#define THD(method, text) MH_TEXT("TalenHeadData: CTalenHeadData::", method, text)

namespace {
constexpr char16_t kDefaultMonitorName[] = u"Plug and Play Monitor";
// Lies outside the valid ids 0 and 1, so an id that was not filled in can be told from head 0.
constexpr DWORD kNoHeadId = 0xFFFFFFFFu;

// Clears the whole field first and copies at most kTalenMonitorNameChars - 1 characters, so the
// result is terminated even when the name is cut. A name of exactly kTalenMonitorNameChars
// characters loses its last one. The name must not be null, because its length is taken without a
// check.
void setMonitorName(WCHAR* out, PCWSTR name) {
  std::memset(out, 0, kTalenMonitorNameChars * sizeof(WCHAR));
  size_t n = mh::Length(name);
  if (n >= kTalenMonitorNameChars) n = kTalenMonitorNameChars - 1;
  std::memcpy(out, name, n * sizeof(WCHAR));
}
}  // namespace

CTalenHeadData::CTalenHeadData(DWORD index, DWORD headId, DWORD rotation, DWORD destination) {
  PCWSTR exception = THD("CTalenHeadData", "Exception Encountered");
  DWORD rc = TalenMethodFrame(
      destination, exception,
      [&]() -> DWORD {
        // A constructor has no return code, so its records carry TALEN_RETHROW to leave the frame
        // and reach the creator. The id is checked before any display is queried.
        if (headId > 1)
          throw TalenError(destination, THD("CTalenHeadData", "ulHeadID is invalid"), ERROR_GEN_FAILURE, TALEN_RETHROW);
        std::memset(monitorName, 0, sizeof(monitorName));
        std::memset(&record, 0, sizeof(record));
        DWORD init = InitializeHeadData(index, &record, headId, rotation, destination);
        if (init != ERROR_SUCCESS)
          throw TalenError(destination, THD("CTalenHeadData", "InitializeHeadData Failed"), init, TALEN_RETHROW);
        setMonitorName(monitorName, kDefaultMonitorName);
        return ERROR_SUCCESS;
      },
      [] {});
  // Only an exception that was no record gets here with a result: it was reported, and goes on
  // as a record so that the creator learns of it.
  if (rc != ERROR_SUCCESS) throw TalenError(destination, exception, rc, TALEN_RETHROW);
}

// Copies a record without asking the system, so the copy keeps the mode and device as they were
// when the source was filled. A null name leaves monitorName empty rather than giving it the
// default text.
CTalenHeadData::CTalenHeadData(HeadDataRecord from, PCWSTR name) {
  std::memset(monitorName, 0, sizeof(monitorName));
  std::memcpy(&record, &from, sizeof(record));
  if (name) setMonitorName(monitorName, name);
}

// Gathers the device and the mode in locals and writes to pHeadData only when both are known, so a
// failure leaves the caller's record as it was.
DWORD CTalenHeadData::InitializeHeadData(DWORD index, HeadDataRecord* pHeadData, DWORD headId, DWORD rotation,
                                         DWORD destination) {
  return Frame(destination, THD("InitializeHeadData", "Exception Encountered!"), [&]() -> DWORD {
    Require(pHeadData != nullptr, destination, THD("InitializeHeadData", "pHeadData is NULL"));
    DISPLAY_DEVICEW dd;
    Check(CTalenDisplayTools::GetDisplayDeviceWIDEFromDisplayDeviceIndex(&dd, index, destination), destination,
          THD("InitializeHeadData", "CTalenDisplayTools::GetDisplayDeviceWIDEFromDisplayDeviceIndex Failed"));
    DEVMODEW mode{};
    // A display that is not part of the desktop has no current mode, so the mode stored in the
    // registry is the second choice. The stored devMode may therefore be one that is not in
    // effect. Only the second query's failure ends the method.
    if (CTalenDisplayTools::GetCurrentDevModeWIDEFromDisplayDevice(&dd, &mode, ENUM_CURRENT_SETTINGS, destination) !=
        ERROR_SUCCESS)
      Check(CTalenDisplayTools::GetCurrentDevModeWIDEFromDisplayDevice(&dd, &mode, ENUM_REGISTRY_SETTINGS, destination),
            destination,
            THD("InitializeHeadData", "CTalenDisplayTools::GetCurrentDevModeWIDEFromDisplayDevice Failed"));
    pHeadData->displayIndex = index;
    pHeadData->headId = headId;
    pHeadData->displayDevice = dd;
    pHeadData->devMode = mode;
    pHeadData->rotation = rotation;
    return ERROR_SUCCESS;
  });
}

// Reads through the display device already held in record, so the record must have been filled
// before. There is no fallback to the registry mode here, so a display without a current mode
// makes this fail.
DWORD CTalenHeadData::UpdateDevMode(DWORD destination) {
  return Frame(destination, THD("UpdateDevMode", "Exception Encountered"), [&]() -> DWORD {
    Check(CTalenDisplayTools::GetCurrentDevModeWIDEFromDisplayDevice(&record.displayDevice, &record.devMode,
                                                                     ENUM_CURRENT_SETTINGS, destination),
          destination, THD("UpdateDevMode", "CTalenDisplayTools::GetCurrentDevModeWIDEFromDisplayDevice Failed"));
    return ERROR_SUCCESS;
  });
}

DWORD CTalenHeadData::UpdateWithCurrent(DWORD destination) {
  return Frame(destination, THD("UpdateWithCurrent", "Exception Encountered"), [&]() -> DWORD {
    // The mode is read through the device as last stored, and only then is the device itself read
    // again by its index. If the mode cannot be read, the stored device stays unchanged. The
    // index, head id and rotation are not refreshed.
    Check(UpdateDevMode(destination), destination, THD("UpdateWithCurrent", "InitializeHeadData Failed"));
    Check(CTalenDisplayTools::GetDisplayDeviceWIDEFromDisplayDeviceIndex(&record.displayDevice, record.displayIndex,
                                                                         destination),
          destination, THD("UpdateWithCurrent", "InitializeHeadData Failed"));
    return ERROR_SUCCESS;
  });
}

// Sets the output to kNoHeadId before any query, and replaces it only with a checked id of 0 or 1.
// After a failure past the null check the caller can thus still test the value.
DWORD CTalenHeadData::GetHeadIDFromDisplayIndex(DWORD* pulHeadID, DWORD index, DWORD destination) {
  return Frame(destination, THD("GetHeadIDFromDisplayIndex", "Exception Encountered"), [&]() -> DWORD {
    Require(pulHeadID != nullptr, destination, THD("GetHeadIDFromDisplayIndex", "pulHeadID is NULL"));
    *pulHeadID = kNoHeadId;
    DISPLAY_DEVICEW dd;
    Check(CTalenDisplayTools::GetDisplayDeviceFromDisplayDeviceIndex(&dd, index, destination), destination,
          THD("GetHeadIDFromDisplayIndex", "GetDisplayDeviceFromDisplayDeviceIndex Failed"));
    // The driver is asked through a device context on this display, so a display outside the
    // desktop is refused before medpanel.dll is loaded.
    Require(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, destination,
            u"TalenHeadData: Warning: CTalenHeadData::GetHeadIDFromDisplayIndex: Display is not attached to the "
            u"desktop\n");
    // Declared before the device context, so on every exit the context is deleted first and the
    // library is unloaded last.
    ScopedLibrary medpanel(mh::LoadMedpanel());
    if (!medpanel)
      Fail(destination, THD("GetHeadIDFromDisplayIndex", "Failed to Load medpanel.dll"), LastErrorOrGenFailure());
    auto fn = medpanel.entry<PFN_TalenGetDriverID>("TalenGetDriverID");
    if (!fn)
      Fail(destination, THD("GetHeadIDFromDisplayIndex", "Get medpanel.dll Function Pointer Failed"),
           LastErrorOrGenFailure());
    mh::ScopedDc dc(CreateDCW(dd.DeviceName, dd.DeviceName, nullptr, nullptr));
    if (!dc.get())
      Fail(destination, THD("GetHeadIDFromDisplayIndex", "Failed to get Valid DC"), LastErrorOrGenFailure());
    // The answer goes into a local that starts as kNoHeadId. If the driver function reports
    // success but writes nothing, the range check below rejects the value, as it would reject an
    // id of 2.
    DWORD headId = kNoHeadId;
    Check(fn(dc.get(), &headId), destination, THD("GetHeadIDFromDisplayIndex", "medpanel.dll Function Failed"));
    Require(headId <= 1, destination, THD("GetHeadIDFromDisplayIndex", "pfnTalenGetDriverID returned invalid Head ID"));
    *pulHeadID = headId;
    return ERROR_SUCCESS;
  });
}

// The display name only selects the display through which medpanel.dll is asked, and head selects
// whose rotation is returned. One display name can therefore serve for both heads. Both pointers
// are checked before the library is loaded.
DWORD CTalenHeadData::GetTalenGetRotationForHead(DWORD* pulciRotationAngle, PCWSTR pulInput, DWORD head,
                                                 DWORD destination) {
  return Frame(destination, THD("GetTalenGetRotationForHead", "Exception Encountered!"), [&]() -> DWORD {
    Require(pulInput != nullptr, destination, THD("GetTalenGetRotationForHead", "pulInput is NULL"));
    Require(pulciRotationAngle != nullptr, destination,
            THD("GetTalenGetRotationForHead", "pulciRotationAngle is NULL"));
    ScopedLibrary medpanel(mh::LoadMedpanel());
    if (!medpanel)
      Fail(destination, THD("GetTalenGetRotationForHead", "Failed to Load medpanel.dll"), LastErrorOrGenFailure());
    auto fn = medpanel.entry<PFN_TalenGetRotationForHead>("TalenGetRotationForHead");
    if (!fn)
      Fail(destination, THD("GetTalenGetRotationForHead", "Failed to Get Function Pointer from Medpanel.dll"),
           LastErrorOrGenFailure());
    Check(fn(pulInput, head, pulciRotationAngle), destination,
          THD("GetTalenGetRotationForHead", "Medpanel function failed"));
    return ERROR_SUCCESS;
  });
}

namespace {
// The name of the display through which both rotations are asked.
void displayForRotations(const DWORD* index, WCHAR* name, DWORD destination) {
  // The query's own success and its answer are kept apart, and the first display is used only if
  // the query worked and the display is attached.
  BOOL firstAttached = 0;
  bool firstKnown = CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&firstAttached, index[0], destination) ==
                    ERROR_SUCCESS;
  if (firstKnown && firstAttached) {
    if (CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, index[0], destination) == ERROR_SUCCESS)
      return;
    // An attached first display whose name cannot be read is reported but does not end the search,
    // and the second display gets its chance. From here on, a failure is final.
    TalenError(destination,
               THD("GetRotationAngleForEachHead", "GetDisplayDeviceNameWCHARFromDeviceIndex Failed Head 0"),
               ERROR_GEN_FAILURE)
        .Report();
    BOOL secondAttached = 0;
    Require(
        CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&secondAttached, index[1], destination) ==
                ERROR_SUCCESS &&
            secondAttached,
        destination,
        THD("GetRotationAngleForEachHead", "GetIfDisplayDeviceIsConnectedToDesktop Failed Head 1 or its not connected"),
        ERROR_GEN_FAILURE);
    Check(CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, index[1], destination), destination,
          THD("GetRotationAngleForEachHead", "GetDisplayDeviceNameWCHARFromDeviceIndex Failed Head 1 (2)"));
    return;
  }
  // Reached when the first display is detached or its state is unknown. The second must then be
  // attached, or there is no display left to ask through.
  BOOL secondAttached = 0;
  Require(CTalenDisplayTools::GetIfDisplayDeviceIsConnectedToDesktop(&secondAttached, index[1], destination) ==
                  ERROR_SUCCESS &&
              secondAttached,
          destination,
          THD("GetRotationAngleForEachHead",
              "GetIfDisplayDeviceIsConnectedToDesktop Failed both heads or neither head is connected"),
          ERROR_GEN_FAILURE);
  Check(CTalenDisplayTools::GetDisplayDeviceNameWCHARFromDeviceIndex(name, index[1], destination), destination,
        THD("GetRotationAngleForEachHead", "GetDisplayDeviceNameWCHARFromDeviceIndex Failed Head 1"));
}
}  // namespace

// Both arrays need two entries. Entry 0 of the index array is the display tried first, and the
// angles come back by head number, entry 0 for head 0 and entry 1 for head 1.
DWORD CTalenHeadData::GetRotationAngleForEachHead(const DWORD* dwDisplayDeviceIndex, DWORD* ulCIRotationAngle,
                                                  DWORD destination) {
  return Frame(destination, THD("GetRotationAngleForEachHead", "Exception Encountered"), [&]() -> DWORD {
    Require(dwDisplayDeviceIndex != nullptr, destination,
            THD("GetRotationAngleForEachHead", "dwDisplayDeviceIndex is NULL"));
    Require(ulCIRotationAngle != nullptr, destination, THD("GetRotationAngleForEachHead", "ulCIRotationAngle is NULL"));
    WCHAR name[kTalenDeviceNameChars] = {};
    displayForRotations(dwDisplayDeviceIndex, name, destination);
    // Whatever number the inner query returned, the caller gets ERROR_GEN_FAILURE. If head 0
    // succeeds and head 1 fails, entry 0 has already been written, so the angles are valid only on
    // success.
    Require(GetTalenGetRotationForHead(&ulCIRotationAngle[0], name, 0, destination) == ERROR_SUCCESS, destination,
            THD("GetRotationAngleForEachHead", "CTalenHeadData::TalenGetRotationForHead Failed Head 0"),
            ERROR_GEN_FAILURE);
    Require(GetTalenGetRotationForHead(&ulCIRotationAngle[1], name, 1, destination) == ERROR_SUCCESS, destination,
            THD("GetRotationAngleForEachHead", "CTalenHeadData::TalenGetRotationForHead Failed Head 1"),
            ERROR_GEN_FAILURE);
    return ERROR_SUCCESS;
  });
}
