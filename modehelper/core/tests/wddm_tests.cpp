// The WDDM path: the adapter driver configuration, the transitions that write it, and its read and reset.
#include "fixture.h"
#include "modehelper/display_tools.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/set_adapter_config.h"
#include "modehelper/wddm.h"

namespace {
using mhtest::kDebugger;
using mhtest::Mode;
using mhtest::Request;

// Builds an enabled sub-configuration, since `disabled` stays zero. The driver words get marker
// values so that a test can tell which of them a transition carries over and which it clears. `v1`
// and `v2` fill the two display slots, and a zero leaves that slot empty.
SubAdapterDriverConfig Sub(DWORD controller, DWORD v1, DWORD v2, DWORD w = 1280, DWORD h = 1024) {
  SubAdapterDriverConfig s{};
  s.driverWord0 = 0xD0;
  s.controllerVector = controller;
  s.displayVector[0] = v1;
  s.displayVector[1] = v2;
  s.driverWord8 = s.driverWord12 = 0x88;
  s.driverWord60 = 0x60;
  s.width = w;
  s.height = h;
  s.bitsPerPel = 32;
  s.refreshRate = 60;
  return s;
}
// A sub-configuration with nothing but the disabled flag set, so its vectors, mode and driver
// words are zero.
SubAdapterDriverConfig Off() {
  SubAdapterDriverConfig s{};
  s.disabled = 1;
  return s;
}
// Puts two sub-configurations in a record as display 0 sees it, or as display 1 sees it when a
// test passes them the other way round. The 0xAB byte is a marker that a read must bring back
// unchanged.
AdapterDriverConfig Record(SubAdapterDriverConfig s0, SubAdapterDriverConfig s1) {
  AdapterDriverConfig c{};
  c.size = sizeof(c);
  c.driverData[0] = 0xAB;
  c.sub[0] = s0;
  c.sub[1] = s1;
  return c;
}
// The controller vector is a bit mask. In the dual view controller 1 drives the display in slot 0
// and controller 2 the display in slot 1. In the clone one sub-configuration has vector 3 = 1 | 2
// and fills both display slots, while the other is off.
const AdapterDriverConfig kDualView = Record(Sub(1, 1, 0), Sub(2, 0, 2));
const AdapterDriverConfig kClone = Record(Sub(3, 1, 2, 1024, 768), Off());

// One write as the driver got it: the display it went through and the record.
struct Written {
  // Names count from 1 while display indices count from 0, so index 0 appears here as
  // `DisplayName(1)`.
  std::u16string display;
  KmdPrivateData data;
};

// The fixture's board on WDDM under Windows Vista (code 8); its driver holds `kDualView` unless set.
class WddmTest : public mhtest::ModehelperTest {
 protected:
  // The base set-up runs first, because the WDDM facts, driver model and version set afterwards
  // are meant to replace what it leaves.
  void SetUp() override {
    ModehelperTest::SetUp();
    MedpanelFacts facts;
    facts.driverType = QELT_DRIVER_WDDM;
    MedpanelTestSetFacts(facts);
    MedpanelDriverModel model;
    // Covers controller bits 1 and 2, the two that the records use.
    model.vectorMask = 0x3;
    MedpanelTestSetDriverModel(model);
    UserTestSetOsVersion(6, 0, 1);
    UserTestSetVirtualTime(true);
    // Both displays list 800 x 600, the mode that the transitions write first and that `SafeMode`
    // checks.
    for (DWORD d = 0; d < 2; ++d) UserTestSetRawModes(d, {Mode(800, 600), Mode(1280, 1024)});
    SetDriver(kDualView);
  }
  void TearDown() override {
    UserTestSetVirtualTime(false);
    ModehelperTest::TearDown();
  }
  // Hands the fake driver a byte copy of the record, so a caller may pass a temporary. It replaces
  // whatever the driver held before.
  static void SetDriver(const AdapterDriverConfig& c) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&c);
    UserTestSetAdapterConfig(std::vector<BYTE>(p, p + sizeof(c)));
  }
  // The driver's record as seen through display 0.
  static AdapterDriverConfig Driver() {
    AdapterDriverConfig c{};
    auto bytes = UserTestAdapterConfig();
    std::memcpy(&c, bytes.data(), sizeof(c));
    return c;
  }
  // Decodes the recorded invalidations in order, so that `w[0]` is the first write of a
  // transition. A write that the driver refused is in the list as well.
  static std::vector<Written> Writes() {
    std::vector<Written> out;
    for (auto& w : UserTestVidPnInvalidations()) {
      Written x{w.display, {}};
      EXPECT_EQ(w.data.size(), sizeof(KmdPrivateData));
      std::memcpy(&x.data, w.data.data(), sizeof(KmdPrivateData));
      out.push_back(x);
    }
    return out;
  }
  // The intermediate mode, 800 x 600 at 32 bits and 60 Hz, which a transition writes before the
  // modes asked for.
  static bool SafeMode(const SubAdapterDriverConfig& s) {
    return s.width == 800 && s.height == 600 && s.bitsPerPel == 32 && s.refreshRate == 60;
  }
  static bool Attached(DWORD d) { return UserTestDisplayState(d) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP; }
  // The caller owns the context and must delete it. The expectation does not stop the test, so a
  // failed creation also hands back whatever `dc` then holds.
  static HDC Dc(DWORD index) {
    HDC dc = nullptr;
    EXPECT_EQ(CTalenDisplayTools::CreateDCFromDeviceIndex(&dc, index, kDebugger), 0u);
    return dc;
  }
  // Display indices in head order, as the transitions take them.
  const DWORD index_[2] = {0, 1};
};

// Adapter driver configuration

TEST_F(WddmTest, TheRecordIsReadThroughADisplayAndAlignedToIt) {
  // The driver holds controller 1 first. Read through display 1 the two sub-configurations are
  // exchanged, so controller 2 comes first.
  HDC dc = Dc(1);
  AdapterDriverConfig c{};
  EXPECT_EQ(CWDDM::GetDIAdapterConfig(dc, &c, kDebugger), 0u);
  EXPECT_EQ(c.size, 208u);
  EXPECT_EQ(c.sub[0].controllerVector, 2u);  // display 1's head first
  EXPECT_EQ(c.driverData[0], 0xAB);
  auto requests = Calls("TalenDDCR");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].data.size(), 16u);
  // The escape's function code sits at offset 4 of the 16-byte request.
  EXPECT_EQ(Word(requests[0].data, 4), DDCRDI_AdapterGetDriverConfiguration);
  // A failed read leaves the record zero but its size.
  MedpanelDriverModel m = MedpanelTestDriverModel();
  m.results[DDCRDI_AdapterGetDriverConfiguration] = ERROR_GEN_FAILURE;
  MedpanelTestSetDriverModel(m);
  // `c` still holds the record of the good read here, so the comparison below proves that a failed
  // read clears it instead of leaving old values behind.
  EXPECT_EQ(CWDDM::GetDIAdapterConfig(dc, &c, kDebugger), 31u);
  AdapterDriverConfig empty{};
  empty.size = 208;
  EXPECT_EQ(std::memcmp(&c, &empty, sizeof(c)), 0);
  EXPECT_TRUE(Reported(u"MODEHELPER: CWDDM::GetDIAdapterConfig: DDCRDI_AdapterGetDriverConfiguration Escape Failed\n"));
  DeleteDC(dc);
}

TEST_F(WddmTest, AFailedInvalidationStillWaitsClosesAndReturnsItsStatusUnreported) {
  HDC dc = Dc(1);
  // Source 7 differs from display index 1, so the check on the written record shows that the id
  // was looked up and not taken from the index.
  UserTestSetVidPnSource(1, 7);
  // Given in display 1's order, with its own head first, because the write goes through that
  // display's context.
  const AdapterDriverConfig c = Record(Sub(2, 0, 2), Sub(1, 1, 0));
  constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC01E0300u);
  for (NTSTATUS status : {kRefused, STATUS_SUCCESS}) {
    SCOPED_TRACE(status);
    // The first pass has one refusal queued, the second none, so both outcomes go through the same
    // wait and close.
    UserTestFailInvalidate(kRefused, status == kRefused ? 1 : 0);
    UserTestClearOutputs();
    DWORD before = GetTickCount();
    EXPECT_EQ(CWDDM::SetInvalidateVidPnConfig(dc, &c, kDebugger), static_cast<DWORD>(status));
    // The wait after a write is at least 500 ms, whether or not the write succeeded. The unsigned
    // subtraction stays right even if the tick count wraps between the two readings.
    EXPECT_GE(GetTickCount() - before, 500u);
    EXPECT_EQ(UserTestOpenAdapters(), 0u);
    EXPECT_TRUE(Reports().empty());
  }
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1].display, userboard::DisplayName(2));
  // 220 bytes are the 208 of the adapter record plus 12 for the size, kind and source id.
  EXPECT_EQ(w[1].data.size, 220u);
  EXPECT_EQ(w[1].data.kind, 2u);
  EXPECT_EQ(w[1].data.vidPnSourceId, 7u);
  EXPECT_EQ(std::memcmp(&w[1].data.config, &c, sizeof(c)), 0);
  // Written through display 1, the driver keeps it the other way round.
  EXPECT_EQ(Driver().sub[0].controllerVector, 1u);
  DeleteDC(dc);
}

TEST_F(WddmTest, ASavedCopyIsSwappedOnceWhenAlignedToAnotherDisplay) {
  // A saved copy is a record together with the index of the display it is aligned to, here 0.
  SavedAdapterDriverConfig saved{kDualView, 0}, scratch{};
  SavedAdapterDriverConfig* out = nullptr;
  EXPECT_EQ(CWDDM::SetupWDDMAdapterDriverConfig(&out, &saved, 0, nullptr, &scratch, kDebugger), 0u);
  EXPECT_EQ(out, &saved);
  EXPECT_EQ(saved.config.sub[0].controllerVector, 1u);
  // The first pass exchanges the halves and sets the index to 1. The second finds the index
  // already matching and leaves them alone. Without the index update it would exchange them back
  // and controller 1 would come first again.
  for (int time = 0; time < 2; ++time) {
    EXPECT_EQ(CWDDM::SetupWDDMAdapterDriverConfig(&out, &saved, 1, nullptr, &scratch, kDebugger), 0u);
    EXPECT_EQ(saved.displayIndex, 1u);
    EXPECT_EQ(saved.config.sub[0].controllerVector, 2u);
  }
  // With a saved copy the driver is not asked, which is why a null context was enough so far.
  EXPECT_TRUE(Calls("TalenDDCR").empty());
  // Without a copy the scratch record is read through the context.
  HDC dc = Dc(1);
  EXPECT_EQ(CWDDM::SetupWDDMAdapterDriverConfig(&out, nullptr, 1, dc, &scratch, kDebugger), 0u);
  EXPECT_EQ(out, &scratch);
  EXPECT_EQ(scratch.displayIndex, 1u);
  EXPECT_EQ(scratch.config.sub[0].controllerVector, 2u);
  DeleteDC(dc);
  // 13 is the answer when there is nowhere to put the result pointer.
  EXPECT_EQ(CWDDM::SetupWDDMAdapterDriverConfig(nullptr, &saved, 1, nullptr, &scratch, kDebugger), 13u);
}

TEST_F(WddmTest, ContextForEitherHeadGivesThePositionsOfTheSubConfigurations) {
  struct Row {
    const char* what;
    bool refuse0, refuse1;
    DWORD rc, p0, p1;
    int display;  // of the context
  };
  // Display 0 is tried first and gives positions 0 and 1. If only display 1 gives a context, the
  // record will be read in its order, so head 0 is found at position 1 and head 1 at position 0.
  // If neither does, the result is 6 and the positions keep their starting 9.
  const Row rows[] = {{"first display", false, false, 0, 0, 1, 1},
                      {"second display", true, false, 0, 1, 0, 2},
                      {"neither", true, true, 6, 9, 9, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both refusals are set in every row, so none carries over from the row before.
    UserTestRefuseDc(0, row.refuse0);
    UserTestRefuseDc(1, row.refuse1);
    HDC dc = nullptr;
    DWORD p0 = 9, p1 = 9;
    EXPECT_EQ(CWDDM::CreateDCFrompdwIndex_2(&dc, 0, 1, &p0, &p1, kDebugger), row.rc);
    EXPECT_EQ(p0, row.p0);
    EXPECT_EQ(p1, row.p1);
    if (row.display) {
      EXPECT_EQ(UserTestDcDevice(dc), userboard::DisplayName(row.display));
    }
    if (dc) DeleteDC(dc);
  }
}

TEST_F(WddmTest, DisplayLookupsFromAContextOrAName) {
  HDC dc = Dc(1);
  DWORD index = 9;
  EXPECT_EQ(CWDDM::GetDeviceIndexFromHDC(dc, &index, kDebugger), 0u);
  EXPECT_EQ(index, 1u);
  // Missing arguments are 6, not 13.
  LUID luid{};
  UINT source = 0;
  EXPECT_EQ(CWDDM::GetAdapterLUIDAndVidPnSourceIDFromHDC(nullptr, &luid, &source, kDebugger), 6u);
  EXPECT_EQ(CWDDM::GetAdapterLUIDAndVidPnSourceIDFromDeviceName(userboard::DisplayName(1).c_str(), nullptr, &source,
                                                                kDebugger),
            6u);
  // A name that does not fit the field is refused, not cut.
  std::u16string longName = userboard::DisplayName(1) + std::u16string(32, u'0');
  // The 32 added characters alone fill a 32-character device name field, leaving no room for the
  // rest or the terminator.
  EXPECT_EQ(CWDDM::GetAdapterLUIDAndVidPnSourceIDFromDeviceName(longName.c_str(), &luid, &source, kDebugger), 13u);
  EXPECT_EQ(UserTestOpenAdapters(), 0u);
  // The name search skips displays silently and ends at the first index without a name.
  UserTestHideExport("gdi32", "D3DKMTOpenAdapterFromGdiDisplayName");
  UserTestClearOutputs();
  // With the export hidden no display can be matched to the context. The full list is compared, so
  // a report for a single skipped display would fail the test.
  WCHAR name[32] = {};
  EXPECT_EQ(CWDDM::GetDeviceNameFromHDCWide(dc, name, kDebugger), 31u);
  EXPECT_EQ(Reports(), std::vector<std::u16string>{
                           u"MODEHELPER: CWDDM::GetDeviceNameFromHDCWide: Failed to find Display Device name for HDC\n"});
  DeleteDC(dc);
}

// Transitions

TEST_F(WddmTest, DualViewFromCloneWritesTheSafeModeFirstAndSwitchesOffAHeadWithoutAMode) {
  struct Row {
    const char* what;
    DEVMODEW mode0, mode1;
    bool on0, on1;
    size_t writes;
  };
  // Two writes are the safe dual view and the modes asked for. A head without a mode adds a third,
  // which disables it. The last row has a height but no width, so a zero width alone is enough to
  // count as no mode.
  const Row rows[] = {
      {"both modes", Request(1280, 1024), Request(1024, 768), true, true, 2},
      {"head 0 only", Request(1280, 1024), Request(0, 0), true, false, 3},
      {"no head-0 mode", Request(0, 768), Request(1024, 768), false, true, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row changes the driver record and the attached displays, so the fixture is built anew.
    // `SetUp` loads the dual view, hence the clone has to be set after it.
    UserTestReset();
    MedpanelTestReset();
    SetUp();
    SetDriver(kClone);
    DEVMODEW modes[2] = {row.mode0, row.mode1};
    EXPECT_EQ(CWDDM::SetDualViewFromClone(index_, modes, kDebugger), 0u);
    auto w = Writes();
    ASSERT_EQ(w.size(), row.writes);
    const AdapterDriverConfig& first = w[0].data.config;
    EXPECT_TRUE(SafeMode(first.sub[0]) && SafeMode(first.sub[1]));
    EXPECT_EQ(first.sub[0].controllerVector, 1u);
    EXPECT_EQ(first.sub[1].controllerVector, 2u);
    EXPECT_EQ(first.sub[0].displayVector[1], 0u);
    EXPECT_EQ(first.sub[1].displayVector[1], 2u);  // the second display moved to controller 2
    // The clone's second sub-configuration was all zero but its flag, so this marker can only come
    // from the first one. `driverWord8`, 0x88 in the clone, is cleared instead.
    EXPECT_EQ(first.sub[1].driverWord60, 0x60u);
    EXPECT_EQ(first.sub[0].driverWord8, 0u);
    EXPECT_EQ(Attached(0), row.on0);
    EXPECT_EQ(Attached(1), row.on1);
    const AdapterDriverConfig last = Driver();
    // A width is compared just for a head that stays on, since the other has no mode to match.
    if (row.on0) {
      EXPECT_EQ(last.sub[0].width, row.mode0.dmPelsWidth);
    }
    if (row.on1) {
      EXPECT_EQ(last.sub[1].width, row.mode1.dmPelsWidth);
    }
  }
}

TEST_F(WddmTest, TheOffDisplayIsDisabledThroughTheOtherDisplaysContext) {
  SetDriver(kClone);
  // Display 1 gives no context, so even the write that disables it has to go through display 0.
  UserTestRefuseDc(1, true);
  DEVMODEW modes[2] = {Request(1280, 1024), Request(0, 0)};
  EXPECT_EQ(CWDDM::SetDualViewFromClone(index_, modes, kDebugger), 0u);
  auto w = Writes();
  ASSERT_EQ(w.size(), 3u);
  for (auto& x : w) EXPECT_EQ(x.display, userboard::DisplayName(1));
  // The disabling write comes second, between the safe dual view and the final modes, and clears
  // the controller vector along with setting the flag.
  EXPECT_EQ(w[1].data.config.sub[1].disabled, 1u);
  EXPECT_EQ(w[1].data.config.sub[1].controllerVector, 0u);
  EXPECT_FALSE(Attached(1));
}

TEST_F(WddmTest, CloneFromDualViewSetsOnlyTheFirstDisplay) {
  DEVMODEW mode = Request(1024, 768);
  // No mode is passed for the second display, which is not needed as the clone has one
  // sub-configuration for both.
  EXPECT_EQ(CWDDM::SetCloneFromDualView(&mode, nullptr, 0, 1, kDebugger), 0u);
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  // The two dual-view vectors are joined, 1 | 2 = 3, and the second display's bit moves into slot
  // 1 of the first sub-configuration.
  EXPECT_EQ(w[0].data.config.sub[0].controllerVector, 3u);
  EXPECT_EQ(w[0].data.config.sub[0].displayVector[1], 2u);
  EXPECT_TRUE(SafeMode(w[0].data.config.sub[0]));
  EXPECT_EQ(w[0].data.config.sub[1].disabled, 1u);
  EXPECT_EQ(w[1].data.config.sub[0].width, 1024u);
  for (auto& c : UserTestDisplayChanges()) EXPECT_EQ(c.device, userboard::DisplayName(1));
  // Keeps the loop above from passing merely because no mode was set.
  EXPECT_FALSE(UserTestDisplayChanges().empty());
  EXPECT_FALSE(Attached(1));
}

TEST_F(WddmTest, RefusedTransitionsWriteNothing) {
  DEVMODEW mode = Request(1024, 768);
  SetDriver(kClone);
  // A swap needs one controller to move away from. The clone's vector is 3, which is neither
  // controller alone, so the call ends with 31.
  EXPECT_EQ(CWDDM::SwapSingleDisplayEnabledHead(&mode, 0, kDebugger), 31u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: CWDDM::SwapSingleDisplayEnabledHead: Couldn't find currently enabled controller vector\n"));
  HDC dc = Dc(0);
  // Heads are 0 and 1, and 2 is refused with 13.
  EXPECT_EQ(CWDDM::DisableHead_WDDM(dc, 2, nullptr, kDebugger), 13u);
  EXPECT_EQ(CWDDM::SetDualViewFromClone(index_, nullptr, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: CWDDM::SetDualViewFromClone: wdmModeToSet[] is NULL\n"));
  EXPECT_TRUE(Writes().empty());
  DeleteDC(dc);
}

TEST_F(WddmTest, AFailedWriteAfterGoodModeSetsIsTheResultWithoutAReport) {
  SetDriver(Record(Sub(1, 1, 0), Off()));
  DEVMODEW modes[2] = {Request(1024, 768), Request(1600, 1200)};
  AdapterDriverConfig off = Record(Sub(1, 1, 0), Off());
  // The width marks the disabled half: had the call applied the second requested mode to it, the
  // write would carry 1600 instead of 640.
  off.sub[1].width = 640;
  SetDriver(off);
  constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC01E0300u);
  UserTestFailInvalidate(kRefused, 1);
  UserTestSetDisplayState(1, 0);
  EXPECT_EQ(CWDDM::ChangeModesOfCurrentConfiguration(index_, modes, nullptr, kDebugger), static_cast<DWORD>(kRefused));
  // The mode set succeeded, so the refused write shows in the result and nowhere else.
  EXPECT_TRUE(Reports().empty());
  auto w = Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].data.config.sub[0].width, 1024u);
  EXPECT_EQ(w[0].data.config.sub[1].width, 640u);  // a disabled sub-configuration keeps its values
  // When a mode set fails too, the write's status is reported.
  UserTestFailInvalidate(kRefused, 1);
  UserTestFailDisplayChanges(0, 1);
  EXPECT_EQ(CWDDM::ChangeModesOfCurrentConfiguration(index_, modes, nullptr, kDebugger), static_cast<DWORD>(kRefused));
  EXPECT_TRUE(Reported(u"MODEHELPER: CWDDM::ChangeModesOfCurrentConfiguration: SetInvalidateVidPnConfig Failed\n"));
}

// Read and reset

TEST_F(WddmTest, DesktopConfigurationFromTheControllerVectors) {
  struct Row {
    DWORD v0, v1, rc, config, mode;
  };
  // A vector of 3 in either position gives 2 for both outputs, whatever the other holds. Otherwise
  // the configuration is 4, and the mode is 4 with both controllers in use or 1 with one. With no
  // controller the result is 31, and the outputs are still written, as 0 and 1.
  const Row rows[] = {{3, 0, 0, 2, 2}, {3, 2, 0, 2, 2}, {0, 3, 0, 2, 2}, {1, 2, 0, 4, 4},
                      {1, 0, 0, 4, 1}, {0, 2, 0, 4, 1}, {0, 0, 31, 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.v0 << ", " << row.v1);
    SetDriver(Record(Sub(row.v0, 1, 0), Sub(row.v1, 0, 2)));
    // 9 is not an expected value in any row, so an output left untouched would show.
    DWORD config = 9, mode = 9;
    EXPECT_EQ(CWDDM::GetDesktopConfiguration(0, &config, &mode, kDebugger), row.rc);
    EXPECT_EQ(config, row.config);
    EXPECT_EQ(mode, row.mode);
  }
}

TEST_F(WddmTest, RotationOfAHeadWithCodes1And3Exchanged) {
  struct Row {
    DWORD displayHead, asked, rotation0, rotation1, expected;
  };
  // The head asked for counts only as zero or not zero. If that agrees with the display's own
  // head, the first sub-configuration is used, otherwise the second. So 7 asked from head 0 reads
  // `rotation1`, 3, and returns 1, while 2 asked from head 1 reads `rotation0` and returns 2,
  // which is not exchanged.
  const Row rows[] = {{0, 0, 1, 0, 3}, {0, 0, 3, 0, 1}, {0, 0, 2, 0, 2}, {0, 1, 0, 1, 3},
                      {1, 1, 1, 0, 3}, {1, 0, 0, 3, 1}, {1, 2, 2, 1, 2}, {0, 7, 0, 3, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.displayHead << " asked " << row.asked);
    AdapterDriverConfig c = kDualView;
    c.sub[0].rotation = row.rotation0;
    c.sub[1].rotation = row.rotation1;
    SetDriver(c);
    DWORD rotation = 9;
    EXPECT_EQ(CWDDM::GetRotationForHead(row.displayHead, 0, row.asked, &rotation, kDebugger), 0u);
    EXPECT_EQ(rotation, row.expected);
  }
  DWORD rotation = 0;
  EXPECT_EQ(CWDDM::GetRotationForHead(2, 0, 0, &rotation, kDebugger), 13u);
}

class WddmResetTest : public WddmTest {
 protected:
  // Saves reset data for a dual view with heads on displays 0 and 1. `savedIndex` names the
  // display whose order `c` is in. The reset needs it to tell whether the halves must be
  // exchanged.
  WddmResetData Saved(const AdapterDriverConfig& c, DWORD savedIndex) {
    WddmResetData r{};
    HeadDataRecord heads[2] = {};
    heads[0].displayIndex = 0;
    heads[1].displayIndex = 1;
    EXPECT_EQ(CWDDM::SaveResetConfigData(&c, &r, TALEN_CONFIG_DUAL_VIEW, heads, savedIndex, kDebugger), 0u);
    return r;
  }
};

TEST_F(WddmResetTest, AResetThroughHead0ExchangesTheRecordSavedThroughHead1) {
  // Saved through display 1: its own head first.
  WddmResetData reset = Saved(Record(Sub(2, 0, 2, 1024, 768), Sub(1, 1, 0)), 1);
  EXPECT_EQ(reset.dwSavedDDIndexForAdapterConfig, 1u);
  // The reset must now use display 0 while the record is in display 1's order. Written as saved,
  // controller 2 and its width of 1024 would land on the wrong half.
  UserTestRefuseDc(1, true);
  EXPECT_EQ(CWDDM::ResetDesktopConfiguration(&reset, kDebugger), 0u);
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  for (auto& x : w) EXPECT_EQ(x.display, userboard::DisplayName(1));
  EXPECT_TRUE(SafeMode(w[0].data.config.sub[0]) && SafeMode(w[0].data.config.sub[1]));
  EXPECT_EQ(w[1].data.config.sub[0].controllerVector, 1u);
  EXPECT_EQ(w[1].data.config.sub[1].width, 1024u);
  EXPECT_EQ(Driver().sub[1].width, 1024u);
}

TEST_F(WddmResetTest, CloneBackToASingleDisplayGoesThroughSafeDualViewFirst) {
  SetDriver(kClone);
  // Single display as saved: controller 1 on and the second half off.
  WddmResetData reset = Saved(Record(Sub(1, 1, 0), Off()), 0);
  EXPECT_EQ(CWDDM::ResetDesktopConfiguration(&reset, kDebugger), 0u);
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  const AdapterDriverConfig& first = w[0].data.config;
  // The first write turns the second half on although both the clone and the saved record have it
  // off, because the way out of a clone leads through a dual view.
  EXPECT_EQ(first.sub[1].disabled, 0u);
  EXPECT_EQ(first.sub[1].controllerVector, 2u);
  EXPECT_EQ(first.sub[1].displayVector[1], 2u);  // the clone's other display
  EXPECT_TRUE(SafeMode(first.sub[0]) && SafeMode(first.sub[1]));
  // Saved and written through display 0, so no exchange takes place and the record must match byte
  // for byte.
  EXPECT_EQ(std::memcmp(&w[1].data.config, &reset.savedConfig, sizeof(AdapterDriverConfig)), 0);
  EXPECT_TRUE(Attached(0));
  EXPECT_FALSE(Attached(1));
}

TEST_F(WddmResetTest, ADisabledSavedFirstSubConfigurationIsRefusedBeforeAnyWrite) {
  // The second sub-configuration is enabled, yet a disabled first one is enough for the refusal.
  WddmResetData reset = Saved(Record(Off(), Sub(2, 0, 2)), 0);
  EXPECT_EQ(CWDDM::ResetDesktopConfiguration(&reset, kDebugger), 13u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: CWDDM::ResetDesktopConfiguration: Both Heads are disabled in reset configuration\n"));
  reset.dwSavedDDIndexForAdapterConfig = 5;
  EXPECT_EQ(CWDDM::ResetDesktopConfiguration(&reset, kDebugger), 13u);
  EXPECT_TRUE(Writes().empty());
}

// The helper object on a WDDM board: creation reads the adapter configuration, and a head turned by
// 90 degrees gets its mode with width and height exchanged.
TEST_F(WddmTest, TheHelperObjectPassesARotatedHeadsModeTurned) {
  // Starts from the facts already set, so the WDDM driver type from `SetUp` is kept.
  MedpanelFacts facts = MedpanelTestFacts();
  facts.rotation[0] = 1;
  MedpanelTestSetFacts(facts);
  SetDriver(kClone);
  // In a clone the second display is not on the desktop.
  UserTestSetDisplayState(1, 0);
  Cmodehelper_DLL helper(kDebugger, 0);
  // Stops here if the object did not read its heads, since everything below depends on them.
  ASSERT_EQ(helper.m_headDataReady, 1u);
  EXPECT_EQ(helper.m_currentConfig, TALEN_CONFIG_CLONE);
  EXPECT_EQ(helper.m_savedAdapterConfig.displayIndex, 0u);
  EXPECT_EQ(helper.m_savedAdapterConfig.config.sub[0].controllerVector, 3u);
  // Head 0 asks for an upright 1200 x 1600 and the driver record gets 1600 x 1200. Head 1 is not
  // turned and keeps 1280 as its width.
  DEVMODEW head0 = Request(1200, 1600), head1 = Request(1280, 1024);
  EXPECT_EQ(helper.SetDesktopConfiguration(&head0, TALEN_CONFIG_DUAL_VIEW, &head1, kDebugger), 0u);
  const AdapterDriverConfig last = Driver();
  EXPECT_EQ(last.sub[0].width, 1600u);
  EXPECT_EQ(last.sub[0].height, 1200u);
  EXPECT_EQ(last.sub[1].width, 1280u);
}
}  // namespace
