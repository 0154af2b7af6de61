// The service-library wrappers of the main helper object, and the head data.
#include <cstring>

#include "fixture.h"
#include "modehelper/display_tools.h"
#include "modehelper/head_data.h"
#include "modehelper/modehelper_dll.h"

namespace {
using mhtest::kDebugger;
using mhtest::Mode;
using H = Cmodehelper_DLL;

// Tests of the static medpanel and installkit wrappers in Cmodehelper_DLL, and of CTalenHeadData,
// which describes one head. The usual course is to set the facts the simulated library answers
// with, call the wrapper, and compare its number, its output and the recorded library call. The
// failing paths follow, with a forced result, a missing export or a missing library. Such settings
// stay in force for the rest of a test, so the order of the steps matters.
class ServiceCalls : public mhtest::ModehelperTest {
 protected:
  // Applies a change to the current facts and stores the result, so several calls in one test
  // build on each other.
  static void SetFacts(const std::function<void(MedpanelFacts&)>& change) {
    MedpanelFacts f = MedpanelTestFacts();
    change(f);
    MedpanelTestSetFacts(f);
  }
  static std::vector<std::u16string> EventTexts() {
    std::vector<std::u16string> out;
    for (auto& e : UserTestEventLog())
      if (!e.strings.empty()) out.push_back(e.strings[0]);
    return out;
  }
};

TEST_F(ServiceCalls, DriverTypeOrTheReasonThereIsNone) {
  QeltDriverType type = QELT_DRIVER_UNKNOWN;
  SetFacts([](MedpanelFacts& f) { f.driverType = 1; });
  ASSERT_EQ(H::GetQeltDriverType(&type, kDebugger), 0u);
  EXPECT_EQ(type, QELT_DRIVER_XPDM);

  MedpanelTestSetResult("TalenGetDriverType", 5);
  EXPECT_EQ(H::GetQeltDriverType(&type, kDebugger), 5u);
  // The earlier success had left XPDM in the variable, so this shows that a failure resets the
  // output.
  EXPECT_EQ(type, QELT_DRIVER_UNKNOWN);
  EXPECT_TRUE(Reported(u"MODEHELPER: Cmodehelper_DLL::GetQeltDriverType: Medpanel.dll Function Failed\n"));

  UserTestHideExport("medpanel", "TalenGetDriverType");
  // Set to a known type again, because the last failure left UNKNOWN there and the check would
  // otherwise prove nothing.
  type = QELT_DRIVER_WDDM;
  // A missing export gives 13 in this wrapper, whereas GetVexaConnectorID answers 127 for the same
  // situation.
  EXPECT_EQ(H::GetQeltDriverType(&type, kDebugger), 13u);
  EXPECT_EQ(type, QELT_DRIVER_UNKNOWN);

  UserTestHideLibrary("medpanel", true);
  type = QELT_DRIVER_WDDM;
  EXPECT_EQ(H::GetQeltDriverType(&type, kDebugger), 126u) << "the load's error";
  EXPECT_EQ(type, QELT_DRIVER_UNKNOWN);
  EXPECT_TRUE(Reported(u"MODEHELPER: Cmodehelper_DLL::GetQeltDriverType: Failed to Load medpanel.dll\n"));
  EXPECT_EQ(H::GetQeltDriverType(nullptr, kDebugger), 13u);
}

TEST_F(ServiceCalls, DefaultModeOrTheSafeMode) {
  HDC dc = nullptr;
  ASSERT_EQ(CTalenDisplayTools::CreateDCFromDeviceIndex(&dc, 0, kDebugger), 0u);
  SetFacts([](MedpanelFacts& f) {
    // The first index is the head; the second selects width, height and refresh rate in that
    // order.
    f.defaultMode[2][0] = 2560;
    f.defaultMode[2][1] = 1600;
    f.defaultMode[2][2] = 59;
  });
  DefaultMode mode{};
  ASSERT_EQ(H::QueryDefaultModeForSpecifiedHead(dc, 2, &mode, kDebugger), 0u);
  EXPECT_EQ(mode.width, 2560u);
  EXPECT_EQ(mode.refreshRate, 59u);
  EXPECT_EQ(Calls("TalenQueryDefaultModeForSpecifiedHead").back().args, std::vector<DWORD>{2});

  // For this entry 0 is the failing answer, unlike the wrappers where 0 means success.
  MedpanelTestSetResult("TalenQueryDefaultModeForSpecifiedHead", 0);
  mode = {};
  // The wrapper still returns 0, since it has filled in 800 x 600 at 60 as a substitute. A caller
  // can notice the failure from the reports but not from the number.
  ASSERT_EQ(H::QueryDefaultModeForSpecifiedHead(dc, 0, &mode, kDebugger), 0u);
  EXPECT_EQ(mode.width, 800u);
  EXPECT_EQ(mode.height, 600u);
  EXPECT_EQ(mode.refreshRate, 60u);
  EXPECT_EQ(Reports(),
            (std::vector<std::u16string>{
                u"MODEHELPER: Cmodehelper_DLL::QueryDefaultModeForSpecifiedHead: Medpanel.dll Function Failed\n",
                u"MODEHELPER: Cmodehelper_DLL::QueryDefaultModeForSpecifiedHead: Error Encountered! Setting Safe "
                u"Mode as Default Mode\n"}));
  DeleteDC(dc);

  UserTestClearOutputs();
  mode = {};
  // A null device context is handled the same way, with the substitute mode and two reports; a
  // null output pointer is what gets refused with 13.
  EXPECT_EQ(H::QueryDefaultModeForSpecifiedHead(nullptr, 0, &mode, kDebugger), 0u);
  EXPECT_EQ(mode.width, 800u);
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_EQ(H::QueryDefaultModeForSpecifiedHead(nullptr, 0, nullptr, kDebugger), 13u);
}

TEST_F(ServiceCalls, DisplayFactsArePresetAndWrittenOnSuccessOnly) {
  SetFacts([](MedpanelFacts& f) {
    f.largeDisplay = 1;
    f.generation = 0x80017;
    f.connectorId = 4;
  });
  BOOL large = 0;
  DWORD generation = 0;
  LONG connector = 0;
  ASSERT_EQ(H::IsLargeDisplay(&large, u"\\\\.\\DISPLAY1", 1), 0u);
  EXPECT_EQ(large, 1);
  EXPECT_EQ(Calls("TalenIsTalenLargeDisplay").back().args, (std::vector<DWORD>{1, 2}));
  ASSERT_EQ(H::GetZynASICGenerationAndChipID(&generation, u"\\\\.\\DISPLAY1"), 0u);
  EXPECT_EQ(generation, 0x80017u);
  ASSERT_EQ(H::GetVexaConnectorID(u"\\\\.\\DISPLAY1", &connector, kDebugger), 0u);
  EXPECT_EQ(connector, 4);

  for (const char* entry :
       {"TalenIsTalenLargeDisplay", "TalenGetZynASICGenerationAndChipID", "TalenGetVexaConnectorID"})
    MedpanelTestSetResult(entry, 21);
  EXPECT_EQ(H::IsLargeDisplay(&large, u"\\\\.\\DISPLAY1", 0), 21u);
  // All three outputs held values from the successful calls, so these checks show that each is
  // reset on failure: to 0, to 0 and to -1.
  EXPECT_EQ(large, 0);
  EXPECT_EQ(H::GetZynASICGenerationAndChipID(&generation, u"\\\\.\\DISPLAY1"), 21u);
  EXPECT_EQ(generation, 0u);
  EXPECT_EQ(H::GetVexaConnectorID(u"\\\\.\\DISPLAY1", &connector, kDebugger), 21u);
  EXPECT_EQ(connector, -1);
  // The two wrappers without a destination report to the event log.
  EXPECT_EQ(EventTexts(),
            (std::vector<std::u16string>{u"MODEHELPER: Cmodehelper_DLL::IsLargeDisplay: Medpanel function failed\n",
                                         u"MODEHELPER: Cmodehelper_DLL::GetZynASICGenerationAndChipID: Medpanel.dll "
                                         u"Function Failed\n"}));
  // Both null-pointer cases come back as 13 even though the medpanel entries are still set to
  // return 21.
  EXPECT_EQ(H::GetVexaConnectorID(nullptr, &connector, kDebugger), 13u);
  EXPECT_EQ(H::IsLargeDisplay(nullptr, u"x", 0), 13u);
  UserTestHideExport("medpanel", "TalenGetVexaConnectorID");
  EXPECT_EQ(H::GetVexaConnectorID(u"\\\\.\\DISPLAY1", &connector, kDebugger), 127u);
  EXPECT_TRUE(Reported(u"MODEHELPER: Cmodehelper_DLL::GetVexaConnectorID: Failed to Get medpanel function pointer\n"));
}

TEST_F(ServiceCalls, SecondHeadFlag) {
  HDC dc = nullptr;
  ASSERT_EQ(CTalenDisplayTools::CreateDCFromDeviceIndex(&dc, 1, kDebugger), 0u);
  ASSERT_EQ(H::SetDriverAllowEnablingOfSecondHeadFlag(dc, kDebugger), 0u);
  auto call = Calls("TalenSetAllowCloneModeChange").back();
  // The caller passes just a device context; the display name that reaches medpanel is that of the
  // display it was created for.
  EXPECT_EQ(call.display, u"\\\\.\\DISPLAY2");
  EXPECT_EQ(call.args, std::vector<DWORD>{1});
  MedpanelTestSetResult("TalenSetAllowCloneModeChange", 9);
  EXPECT_EQ(H::SetDriverAllowEnablingOfSecondHeadFlag(dc, kDebugger), 9u);
  // Deleted after its last use; the call that follows tests the null context on purpose.
  DeleteDC(dc);
  EXPECT_EQ(H::SetDriverAllowEnablingOfSecondHeadFlag(nullptr, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: Cmodehelper_DLL::SetDriverAllowEnablingOfSecondHeadFlag: hDC is NULL\n"));
}

TEST_F(ServiceCalls, OtherHeadThroughInstallkit) {
  DWORD other = 99;
  ASSERT_EQ(H::GetOtherHeadDisplayDeviceIndex(&other, 0, kDebugger), 0u);
  EXPECT_EQ(other, 1u);
  ASSERT_EQ(H::GetOtherHeadDisplayDeviceIndex(&other, 1, kDebugger), 0u);
  EXPECT_EQ(other, 0u);
  // installkit comes from this library's own folder, by full path.
  auto requests = UserTestLoadRequests();
  // Guards the back() calls that follow, which need at least one entry.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find("installkit.dll"), std::string::npos);
  EXPECT_NE(requests.back().find_first_of("/\\"), std::string::npos);

  // A board with one head has no other head.
  userboard::AddSharedKeyBoard(3, u"{C1}", 1);
  // The added board's display has index 2, after the two that the set-up provides.
  EXPECT_EQ(H::GetOtherHeadDisplayDeviceIndex(&other, 2, kDebugger), 31u);
  EXPECT_TRUE(
      Reported(u"MODEHELPER: Cmodehelper_DLL::GetOtherHeadDisplayDeviceIndex: installkit.dll Function Failed\n"));
  UserTestHideLibrary("installkit", true);
  EXPECT_EQ(H::GetOtherHeadDisplayDeviceIndex(&other, 0, kDebugger), 126u);
  EXPECT_EQ(H::GetOtherHeadDisplayDeviceIndex(nullptr, 0, kDebugger), 13u);
}

class HeadData : public ServiceCalls {};

TEST_F(HeadData, HeadOfAnAttachedDisplay) {
  // The arguments are display index, head id and rotation. The rotation is stored as given, while
  // the device, mode and monitor name are looked up.
  CTalenHeadData head(1, 1, 90, kDebugger);
  EXPECT_EQ(head.record.displayIndex, 1u);
  EXPECT_EQ(head.record.headId, 1u);
  // 840 is the size of DISPLAY_DEVICEW: two 4-byte fields, a name of 64 bytes and three strings of
  // 256. Windows expects this field to be filled in before the structure is used.
  EXPECT_EQ(head.record.displayDevice.cb, 840u);
  EXPECT_EQ(std::u16string(head.record.displayDevice.DeviceName), u"\\\\.\\DISPLAY2");
  EXPECT_EQ(head.record.devMode.dmPelsWidth, 1280u);
  EXPECT_EQ(head.record.rotation, 90u);
  EXPECT_EQ(std::u16string(head.monitorName), u"Plug and Play Monitor");

  CTalenHeadData copy(head.record, u"Panel");
  // Compares the whole record byte for byte, so a field that is added later but not copied will
  // fail here.
  EXPECT_EQ(std::memcmp(&copy.record, &head.record, sizeof(HeadDataRecord)), 0);
  EXPECT_EQ(std::u16string(copy.monitorName), u"Panel");

  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, Mode(1600, 1200));
  ASSERT_EQ(head.UpdateDevMode(kDebugger), 0u);
  EXPECT_EQ(head.record.devMode.dmPelsWidth, 1600u);
  UserTestClearMode(1, ENUM_CURRENT_SETTINGS);
  // The current mode is gone and there is no registry mode to fall back on, so the update fails
  // with 31.
  EXPECT_EQ(head.UpdateWithCurrent(kDebugger), 31u);
  EXPECT_TRUE(Reported(u"TalenHeadData: CTalenHeadData::UpdateWithCurrent: InitializeHeadData Failed\n"));
}

TEST_F(HeadData, ModeFallsBackToTheRegistryAndADetachedDisplayKeepsItsSizeOnlyRecord) {
  UserTestClearMode(1, ENUM_CURRENT_SETTINGS);
  UserTestSetMode(1, ENUM_REGISTRY_SETTINGS, Mode(1024, 768));
  HeadDataRecord r{};
  ASSERT_EQ(CTalenHeadData::InitializeHeadData(1, &r, 1, 0, kDebugger), 0u);
  EXPECT_EQ(r.devMode.dmPelsWidth, 1024u);

  // State flags of 0 make the new display, index 2, a detached one.
  AddDisplay(u"\\\\.\\DISPLAY3", 0, u"\\Registry\\Machine\\System\\Video\\{C}\\0000");
  UserTestSetMode(2, ENUM_REGISTRY_SETTINGS, Mode(1920, 1080));
  // The same record is used again, with 1024 still in it from the first call. A width of 0
  // therefore shows that the old mode was cleared and that the registry mode of 1920 was not
  // taken.
  ASSERT_EQ(CTalenHeadData::InitializeHeadData(2, &r, 0, 0, kDebugger), 0u);
  // 220 is the size of DEVMODEW, the one field set in an otherwise empty mode.
  EXPECT_EQ(r.devMode.dmSize, 220u);
  EXPECT_EQ(r.devMode.dmPelsWidth, 0u) << "the current read of a detached display holds";
  EXPECT_EQ(CTalenHeadData::InitializeHeadData(1, nullptr, 0, 0, kDebugger), 13u);
}

TEST_F(HeadData, CreationFailuresReachTheCreator) {
  struct Row {
    DWORD index, headId, number;
    const char16_t* report;
  };
  const Row rows[] = {
      {0, 2, 31, u"TalenHeadData: CTalenHeadData::CTalenHeadData: ulHeadID is invalid\n"},
      {7, 0, 13, u"TalenHeadData: CTalenHeadData::CTalenHeadData: InitializeHeadData Failed\n"},
  };
  for (const auto& row : rows) {
    UserTestClearOutputs();
    try {
      CTalenHeadData head(row.index, row.headId, 0, kDebugger);
      // Reached only if the constructor returns normally, which would otherwise go unnoticed.
      ADD_FAILURE() << "created with head id " << row.headId;
    } catch (const TalenError& e) {
      EXPECT_EQ(e.errorNumber, row.number);
      EXPECT_TRUE(e.rethrow);
    }
    auto r = Reports();
    // Counted instead of merely searched for, so that a second report of the same failure is
    // caught.
    EXPECT_EQ(std::count(r.begin(), r.end(), std::u16string(row.report)), 1) << "reported once, by the constructor";
  }
}

TEST_F(HeadData, HeadIdFromMedpanel) {
  SetFacts([](MedpanelFacts& f) { f.headIds[u"\\\\.\\DISPLAY1"] = 1; });
  DWORD id = 0;
  ASSERT_EQ(CTalenHeadData::GetHeadIDFromDisplayIndex(&id, 0, kDebugger), 0u);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(Calls("TalenGetDriverID").back().display, u"\\\\.\\DISPLAY1");

  // medpanel succeeds here, but 2 is not a valid head, so the wrapper turns the answer into 13 and
  // sets the id to 0xFFFFFFFF.
  SetFacts([](MedpanelFacts& f) { f.headIds[u"\\\\.\\DISPLAY1"] = 2; });
  EXPECT_EQ(CTalenHeadData::GetHeadIDFromDisplayIndex(&id, 0, kDebugger), 13u);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_TRUE(
      Reported(u"TalenHeadData: CTalenHeadData::GetHeadIDFromDisplayIndex: pfnTalenGetDriverID returned "
               u"invalid Head ID\n"));
  MedpanelTestSetResult("TalenGetDriverID", 50);
  EXPECT_EQ(CTalenHeadData::GetHeadIDFromDisplayIndex(&id, 0, kDebugger), 50u);
}

TEST_F(HeadData, DetachedDisplayHasNoHeadIdAndLoadsNothing) {
  AddDisplay(u"\\\\.\\DISPLAY3", 0, u"\\Registry\\Machine\\System\\Video\\{C}\\0000");
  DWORD id = 0;
  // The attachment check comes first, so the call ends before a library is needed.
  EXPECT_EQ(CTalenHeadData::GetHeadIDFromDisplayIndex(&id, 2, kDebugger), 13u);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_TRUE(UserTestLoadRequests().empty()) << "medpanel is not loaded";
  EXPECT_TRUE(
      Reported(u"TalenHeadData: Warning: CTalenHeadData::GetHeadIDFromDisplayIndex: Display is not attached "
               u"to the desktop\n"));
}

TEST_F(HeadData, RotationsThroughOneAttachedDisplay) {
  SetFacts([](MedpanelFacts& f) {
    f.rotation[0] = 90;
    f.rotation[1] = 270;
  });
  // Entry h is the display index of head h, and the rotations come back in the same order.
  const DWORD both[2] = {0, 1};
  DWORD rotation[2] = {};
  ASSERT_EQ(CTalenHeadData::GetRotationAngleForEachHead(both, rotation, kDebugger), 0u);
  EXPECT_EQ(rotation[0], 90u);
  EXPECT_EQ(rotation[1], 270u);
  auto calls = Calls("TalenGetRotationForHead");
  ASSERT_EQ(calls.size(), 2u);
  // Both heads are asked for through the name of one attached display, here the first; the head
  // number travels as the argument.
  EXPECT_EQ(calls[0].display, u"\\\\.\\DISPLAY1");
  EXPECT_EQ(calls[1].args, std::vector<DWORD>{1});

  // Only the second display on the desktop: both through its name.
  AddDisplay(u"\\\\.\\DISPLAY3", 0, u"\\Registry\\Machine\\System\\Video\\{C}\\0000");
  // Head 0 now belongs to the detached display at index 2 and head 1 to the attached one at index
  // 1.
  const DWORD secondOnly[2] = {2, 1};
  ASSERT_EQ(CTalenHeadData::GetRotationAngleForEachHead(secondOnly, rotation, kDebugger), 0u);
  calls = Calls("TalenGetRotationForHead");
  // The call log keeps growing within the test, so entries 2 and 3 belong to this second query.
  EXPECT_EQ(calls[2].display, u"\\\\.\\DISPLAY2");
  EXPECT_EQ(calls[3].display, u"\\\\.\\DISPLAY2");

  // Index 2 is detached and index 5 does not exist, so there is no display name to ask through.
  const DWORD neither[2] = {2, 5};
  EXPECT_EQ(CTalenHeadData::GetRotationAngleForEachHead(neither, rotation, kDebugger), 31u);
  EXPECT_TRUE(
      Reported(u"TalenHeadData: CTalenHeadData::GetRotationAngleForEachHead: "
               u"GetIfDisplayDeviceIsConnectedToDesktop Failed both heads or neither head is connected\n"));
  // medpanel's 4 is not passed on: the function for both heads answers 31 and says in its report
  // which head failed.
  MedpanelTestSetResult("TalenGetRotationForHead", 4, 1);
  EXPECT_EQ(CTalenHeadData::GetRotationAngleForEachHead(both, rotation, kDebugger), 31u);
  EXPECT_TRUE(Reported(u"TalenHeadData: CTalenHeadData::GetTalenGetRotationForHead: Medpanel function failed\n"));
  EXPECT_TRUE(
      Reported(u"TalenHeadData: CTalenHeadData::GetRotationAngleForEachHead: "
               u"CTalenHeadData::TalenGetRotationForHead Failed Head 0\n"));
  EXPECT_EQ(CTalenHeadData::GetTalenGetRotationForHead(rotation, nullptr, 0, kDebugger), 13u);
}
}  // namespace
