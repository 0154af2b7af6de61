// The XP driver model: display settings, the controller configuration and the transitions built on them.
#include "fixture.h"
#include "modehelper/ddcr.h"
#include "modehelper/set_adapter_config.h"
#include "modehelper/xpdm.h"

namespace {
using mhtest::kDebugger;
using mhtest::Mode;
using mhtest::Request;

// The board of the fixture with its driver: controller c drives display vector c + 1, both vectors
// loaded, both displays offering modes.
class XpdmTest : public mhtest::ModehelperTest {
 protected:
  // Runs before each test, and some tests call it again inside a loop after a reset, to put the
  // whole board back for the next row. It therefore sets facts, driver model and raw modes from
  // scratch and builds on nothing an earlier call left behind.
  void SetUp() override {
    ModehelperTest::SetUp();
    MedpanelFacts facts;
    facts.driverType = QELT_DRIVER_XPDM;
    // This 1600 by 1200 default is the mode the clone set-up falls back to on its fourth attempt.
    // It differs from the raw modes below, so a test can tell which source a mode came from.
    facts.defaultMode[2][0] = 1600;
    facts.defaultMode[2][1] = 1200;
    MedpanelTestSetFacts(facts);
    MedpanelDriverModel model;
    for (DWORD c = 0; c < 2; ++c) {
      ControllerConfig cc{};
      cc.size = sizeof(cc);
      cc.controller = c;
      cc.valuePair[0] = 1280;
      cc.valuePair[1] = 1024;
      // A non-zero marker: the clone set-up test later expects this word to be 0 in the record
      // sent to the driver, which would prove nothing if it started at 0.
      cc.driverWords[0] = 0x55;
      // Gives mask 1 for controller 0 and mask 2 for controller 1, one separate bit each, which
      // together make the 0x3 of vectorMask. The sum works for two controllers; a third would get
      // 3 and overlap both.
      cc.displayVectorMask = c + 1;
      std::memcpy(model.controllerConfig[c], &cc, sizeof(cc));
    }
    model.vectorMask = 0x3;
    MedpanelTestSetDriverModel(model);
    for (DWORD d = 0; d < 2; ++d) UserTestSetRawModes(d, {Mode(800, 600), Mode(1280, 1024)});
  }
  // Edits a copy of the current model and writes it back, so fields the edit leaves alone keep
  // their values. The parameter is a plain function pointer, so a lambda passed here cannot
  // capture; tests that need a row's value edit their own copy instead.
  static void SetModel(void (*edit)(MedpanelDriverModel&)) {
    MedpanelDriverModel m = MedpanelTestDriverModel();
    edit(m);
    MedpanelTestSetDriverModel(m);
  }
  // State 5 is attached plus primary, state 1 attached alone. Both on gives 5 and 1; with display
  // 0 off, display 1 gets 5, so an attached display is there to be primary. A detached display
  // also loses its current mode, but attaching one again does not give the mode back.
  static void SetAttached(bool d0, bool d1) {
    UserTestSetDisplayState(0, d0 ? 5u : 0u);
    UserTestSetDisplayState(1, d1 ? (d0 ? 1u : 5u) : 0u);
    if (!d0) UserTestClearMode(0, ENUM_CURRENT_SETTINGS);
    if (!d1) UserTestClearMode(1, ENUM_CURRENT_SETTINGS);
  }
  static bool Attached(DWORD d) { return UserTestDisplayState(d) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP; }
  // The result of the read is not checked. The structure starts zeroed, so a comparison after a
  // failed read does not depend on uninitialised memory.
  static DEVMODEW Current(DWORD d) {
    DEVMODEW m{};
    UserTestGetMode(d, ENUM_CURRENT_SETTINGS, &m);
    return m;
  }
  // Controller reads (0x120002): the display of each and the controller asked for.
  static std::vector<std::pair<std::u16string, DWORD>> ControllerReads() {
    // Keeps the calls in the order they were made, because the tests compare the sequence of reads
    // and not just the set. Other commands sent through the same escape are filtered out.
    std::vector<std::pair<std::u16string, DWORD>> out;
    for (auto& c : Calls("TalenDDCR"))
      if (Word(c.data, 4) == DDCR_GET_CONTROLLER_CONFIG) out.emplace_back(c.display, Word(c.data, 8));
    return out;
  }
  static ControllerConfig Record(const ControllerConfig* pair, int i) { return pair[i]; }
  const DWORD index_[2] = {0, 1};
};

// Display settings

constexpr DWORD kAtOnce = CDS_RESET | CDS_UPDATEREGISTRY;
// With CDS_NORESET the settings are stored in the registry and the screen stays as it is until a
// later call applies them. Tests therefore expect an attached display to stay attached after such
// a change.
constexpr DWORD kRecord = CDS_UPDATEREGISTRY | CDS_NORESET;

TEST_F(XpdmTest, AnEnabledDisplayWithoutPositionLandsRightOfThePrimary) {
  struct Row {
    const char* what;
    bool primaryFound;
    LONG expectedX;
  };
  for (const Row& row : {Row{"primary 1280 wide", true, 1280}, Row{"no primary", false, 800}}) {
    SCOPED_TRACE(row.what);
    SetAttached(true, false);
    UserTestSetMode(1, ENUM_REGISTRY_SETTINGS, Mode(1024, 768));
    // State 1 leaves display 0 attached but takes the primary flag away, so the search for a
    // primary finds nothing and the new display is expected at x = 800 instead of 1280.
    if (!row.primaryFound) UserTestSetDisplayState(0, 1);
    DEVMODEW want = Request(1024, 768);
    EXPECT_EQ(CXPDM::SetupAndSetAOneDisplayWIDE(&want, 1, kAtOnce, 0, kDebugger), 0u);
    EXPECT_TRUE(Attached(1));
    EXPECT_EQ(Current(1).dmPosition.x, row.expectedX);
    EXPECT_EQ(Current(1).dmPelsWidth, 1024u);
    // The DM_POSITION bit, 0x20, has to be among the fields, since Windows ignores dmPosition
    // without it and the computed x would have no effect.
    EXPECT_EQ(UserTestDisplayChanges().back().mode.dmFields, 0x007C0020u);
  }
}

TEST_F(XpdmTest, AZeroSizeModeDetachesAtOnceEvenWhenOnlyRecordingWasAsked) {
  // Width and height are not zero in this request; the zero is the fourth argument.
  DEVMODEW off = Request(1280, 1024, 32, 0);
  EXPECT_EQ(CXPDM::SetupAndSetAOneDisplayWIDE(&off, 1, kRecord, 0, kDebugger), 0u);
  EXPECT_FALSE(Attached(1));
  ASSERT_FALSE(UserTestDisplayChanges().empty());
  // The caller passed kRecord, yet the first change carries the at-once flags: the detach path
  // replaces the flags it was given.
  EXPECT_EQ(UserTestDisplayChanges().front().flags, kAtOnce);
}

TEST_F(XpdmTest, DisableHeadWithoutResetOnlyRecordsAndNeverRetries) {
  EXPECT_EQ(CXPDM::DisableHead(1, kRecord, kDebugger), 0u);
  EXPECT_TRUE(Attached(1));  // until the changes are applied
  ASSERT_EQ(UserTestDisplayChanges().size(), 1u);
  EXPECT_EQ(UserTestDisplayChanges()[0].mode.dmPelsWidth, 0u);
  EXPECT_EQ(UserTestDisplayChanges()[0].mode.dmFields, 0x005C0020u);
  UserTestFailDisplayChanges(1, 1, DISP_CHANGE_BADMODE);
  // The change's own result is handed back as a DWORD. DISP_CHANGE_BADMODE is -2, so the caller
  // sees 0xFFFFFFFE, and a test for a negative value would miss it.
  EXPECT_EQ(CXPDM::DisableHead(1, kAtOnce, kDebugger), static_cast<DWORD>(DISP_CHANGE_BADMODE));
  EXPECT_TRUE(Reported(u"MODEHELPER: CXPDM::DisableHead: ChangeDisplaySettingsEx Failed\n"));
}

TEST_F(XpdmTest, PrimarySwapRefusesBothHeadsBeforeReading) {
  EXPECT_EQ(CXPDM::SwapWindowsPrimaryIfNeededForDualView(index_, 1, 1, kDebugger), 13u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: CXPDM::SwapWindowsPrimaryIfNeededForDualView: Both heads being disabled is not valid\n"));
  // With neither head disabled there is nothing to swap, so the answer is success. The change list
  // checked next covers both calls, as nothing clears it between them.
  EXPECT_EQ(CXPDM::SwapWindowsPrimaryIfNeededForDualView(index_, 0, 0, kDebugger), 0u);
  EXPECT_TRUE(UserTestDisplayChanges().empty());
}

TEST_F(XpdmTest, DualViewWithAZeroSizePrimaryModeMakesTheOtherHeadPrimaryFirst) {
  DEVMODEW modes[2] = {Request(0, 0), Request(1280, 1024)};
  EXPECT_EQ(CXPDM::SetDualViewFromDualView(index_, modes, kDebugger), 0u);
  EXPECT_FALSE(Attached(0));
  EXPECT_TRUE(UserTestDisplayState(1) & DISPLAY_DEVICE_PRIMARY_DEVICE);
  auto changes = UserTestDisplayChanges();
  // The list size stands for "not found" in both indexes, and each is set once, at the first
  // match.
  size_t firstPrimary = changes.size(), detach = changes.size();
  for (size_t i = 0; i < changes.size(); ++i) {
    if ((changes[i].flags & CDS_SET_PRIMARY) && firstPrimary == changes.size()) firstPrimary = i;
    // hasMode is tested before the width, because a change made without a mode must not count as a
    // detach of width 0. Display names count from 1, so DisplayName(1) is display index 0.
    if (changes[i].hasMode && changes[i].device == userboard::DisplayName(1) && changes[i].mode.dmPelsWidth == 0 &&
        detach == changes.size())
      detach = i;
  }
  // Must stay an ASSERT: when no primary change was found the index equals the size, and the next
  // line would read past the end.
  ASSERT_LT(firstPrimary, changes.size());
  EXPECT_EQ(changes[firstPrimary].device, userboard::DisplayName(2));
  EXPECT_LT(firstPrimary, detach);
  // Needed beside the order check above. Had no detach happened, detach would equal the size and
  // the order check would still pass.
  EXPECT_LT(detach, changes.size());
  DEVMODEW both[2] = {Request(0, 0), Request(0, 0)};
  EXPECT_EQ(CXPDM::SetDualViewFromDualView(index_, both, kDebugger), 13u);
}

// Controller configuration

TEST_F(XpdmTest, ControllerRecordsFollowTheHeadIds) {
  struct Row {
    const char* what;
    DWORD id0, id1;
    bool on0, on1;
    unsigned failFirst;  // failed reads of controller 0
    std::vector<std::pair<std::u16string, DWORD>> reads;
    DWORD record0, record1;  // controllers held
  };
  const auto d1 = userboard::DisplayName(1), d2 = userboard::DisplayName(2);
  const Row rows[] = {
      {"head ids (0, 1)", 0, 1, true, true, 0, {{d1, 0}, {d2, 1}}, 0, 1},
      {"head ids (1, 0): record 0 through display 1", 1, 0, true, true, 0, {{d2, 0}, {d1, 1}}, 0, 1},
      {"only head 1 attached: both through it, record 1 first", 0, 1, false, true, 0, {{d2, 1}, {d2, 0}}, 0, 1},
      {"first read fails: controller 1 in record 0", 0, 1, true, true, 1, {{d1, 0}, {d1, 1}, {d2, 0}}, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Undoes the detached displays, head ids and failing reads of the row before, which would
    // otherwise change the reads of this one.
    MedpanelTestReset();
    SetUp();
    MedpanelFacts facts = MedpanelTestFacts();
    facts.headIds = {{d1, row.id0}, {d2, row.id1}};
    MedpanelTestSetFacts(facts);
    SetAttached(row.on0, row.on1);
    MedpanelDriverModel m = MedpanelTestDriverModel();
    // In the last row the read of controller 0 through display 1 fails once. Controller 1 is then
    // read through the same display into record 0, and controller 0 goes through display 2 into
    // record 1.
    m.failControllerReads[0] = row.failFirst;
    MedpanelTestSetDriverModel(m);
    ControllerConfig pair[2] = {};
    EXPECT_EQ(CXPDM::GetControllerConfiguration(index_, pair, kDebugger), 0u);
    EXPECT_EQ(ControllerReads(), row.reads);
    EXPECT_EQ(pair[0].controller, row.record0);
    EXPECT_EQ(pair[1].controller, row.record1);
    // Finds the record that holds controller 0 and expects its mask of 1 from SetUp. This shows
    // that the record's contents moved with the controller number, not the number alone.
    EXPECT_EQ(pair[row.record0 == 0 ? 0 : 1].displayVectorMask, 1u);
  }
  // Detached displays have no head id to read.
  SetAttached(false, false);
  ControllerConfig pair[2] = {};
  EXPECT_EQ(CXPDM::GetControllerConfiguration(index_, pair, kDebugger), 13u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: CXPDM::GetControllerConfiguration: CTalenHeadData::GetHeadIDFromDisplayIndex Failed for both "
      u"heads\n"));
}

TEST_F(XpdmTest, CloneSetUpUsesTheDefaultModeOnTheFourthAttempt) {
  MedpanelDriverModel m = MedpanelTestDriverModel();
  m.failControllerSets = 3;
  MedpanelTestSetDriverModel(m);
  EXPECT_EQ(CXPDM::SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(
                0xFFFFFFFFu, 0, 1, 0xFFFFFFFFu, TALEN_CONFIG_DUAL_VIEW, TALEN_CONFIG_CLONE, kDebugger),
            0u);
  std::vector<std::vector<DWORD>> tried;
  // Keeps the changes that took effect at once on display 1, one for each attempt. Recorded
  // changes are left out, as they would add entries that are not attempts.
  for (auto& c : UserTestDisplayChanges())
    if (c.device == userboard::DisplayName(1) && c.hasMode && (c.flags & CDS_RESET))
      tried.push_back({c.mode.dmPelsWidth, c.mode.dmPelsHeight, c.mode.dmDisplayFrequency});
  const std::vector<std::vector<DWORD>> expected = {{800, 600, 60}, {640, 480, 60}, {640, 480, 59}, {1600, 1200, 60}};
  EXPECT_EQ(tried, expected);
  MedpanelDriverModel after = MedpanelTestDriverModel();
  // Three refused sets and one accepted give a count of 1, so the model does not count refusals
  // here.
  EXPECT_EQ(after.controllerSets, 1u);
  EXPECT_EQ(after.adapterConfig, TALEN_CONFIG_CLONE);
  ControllerConfig sent[2];
  std::memcpy(sent, after.lastControllerSet, sizeof(sent));
  // The record carries the width of the mode that finally worked, not the 1280 the controller held
  // after SetUp.
  EXPECT_EQ(sent[0].valuePair[0], 1600u);
  EXPECT_EQ(sent[1].driverWords[0], 0u);  // the clone set-up clears the driver's mode words
  EXPECT_EQ(sent[0].displayValue, 1u);
}

TEST_F(XpdmTest, CloneSetUpChecksItsConfigurationsBeforeAnyDeviceContext) {
  for (DWORD config : {TALEN_CONFIG_CLONE, TALEN_CONFIG_DUAL_VIEW}) {
    // Empties the recorded calls so that the check for no driver call concerns this configuration
    // alone.
    UserTestClearOutputs();
    EXPECT_EQ(CXPDM::SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(0, 0, 1, 1, config, config, kDebugger),
              31u);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_TRUE(Calls("TalenDDCR").empty());
  }
  // Leaving clone needs both head numbers.
  EXPECT_EQ(CXPDM::SetDDCRConfig_ForSingleDisplayOrClone_FromSingleEnabledHead(
                2, 0, 1, 1, TALEN_CONFIG_CLONE, TALEN_CONFIG_DUAL_VIEW, kDebugger),
            31u);
}

// Transitions

TEST_F(XpdmTest, DesktopConfigurationByDriverConfigurationAndAttachedDisplays) {
  struct Row {
    DWORD config;
    bool on1;
    DWORD rc, mode;
  };
  // Driver configuration 4 is the one shown to depend on display 1: attached it gives mode 4,
  // detached mode 1. Configuration 3 is refused with 31, and the mode is then not compared.
  const Row rows[] = {{1, true, 0, 16}, {2, true, 0, 2}, {4, true, 0, 4}, {4, false, 0, 1}, {3, true, 31, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    SetModel([](MedpanelDriverModel&) {});
    MedpanelDriverModel m = MedpanelTestDriverModel();
    m.adapterConfig = row.config;
    MedpanelTestSetDriverModel(m);
    SetAttached(true, row.on1);
    DWORD config = 0, mode = 0;
    EXPECT_EQ(CXPDM::GetDesktopConfiguration(&config, &mode, 0, kDebugger), row.rc);
    if (row.rc == 0) {
      EXPECT_EQ(mode, row.mode);
    }
  }
}

TEST_F(XpdmTest, ColourDepthIsSetAtOnceAndRecorded) {
  struct Row {
    DWORD format, atOnce, recorded;
  };
  for (const Row& row : {Row{2, 8, 32}, Row{1, 16, 16}}) {
    SCOPED_TRACE(row.format);
    UserTestReset();
    SetUp();
    EXPECT_EQ(CXPDM::SetColorFormat(index_, row.format, kDebugger), 0u);
    auto changes = UserTestDisplayChanges();
    // Two changes for each head, at once and then recorded: entries 0 and 1 belong to head 0,
    // entries 2 and 3 to head 1. The indexes 2 * h and 2 * h + 1 below rely on this order.
    ASSERT_EQ(changes.size(), 4u);
    for (int h = 0; h < 2; ++h) {
      EXPECT_EQ(changes[2 * h].flags, static_cast<DWORD>(CDS_RESET));
      EXPECT_EQ(changes[2 * h].mode.dmBitsPerPel, row.atOnce);
      EXPECT_EQ(changes[2 * h + 1].flags, kRecord);
      // The recorded depth can differ from the one in use: format 2 runs at 8 bits but records 32,
      // while format 1 uses 16 for both.
      EXPECT_EQ(changes[2 * h + 1].mode.dmBitsPerPel, row.recorded);
      EXPECT_EQ(changes[2 * h + 1].mode.dmFields, 0x005C0005u);
    }
  }
  EXPECT_EQ(CXPDM::SetColorFormat(index_, 4, kDebugger), 13u);
}

TEST_F(XpdmTest, EightBitModesKeyIsRestoredOrDeletedAsItWasEvenAfterAFailedModeSet) {
  const std::u16string key = mhtest::ShortDeviceKey(0);
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    UserTestReset();
    SetUp();
    if (existed) UserTestSetDword(key, u"TalenEnable8BitModes", 0);
    UserTestFailDisplayChanges(0, 1);
    EXPECT_EQ(CXPDM::SetColorFormat(index_, 3, kDebugger), static_cast<DWORD>(DISP_CHANGE_FAILED));
    // Starts at a value that is neither the original 0 nor the temporary 1, so a read that leaves
    // it untouched cannot pass for a restored value.
    DWORD value = 7;
    EXPECT_EQ(UserTestGetDword(key, u"TalenEnable8BitModes", &value), existed);
    if (existed) {
      EXPECT_EQ(value, 0u);
    }
    // It was on while the mode was set.
    bool enabled = false;
    // The final registry state cannot show this, since the value has been put back or deleted by
    // now. The log of writes is searched for the moment it was 1.
    for (auto& c : Calls("TalenRegSetValueEx"))
      enabled = enabled || (c.valueName == u"TalenEnable8BitModes" && Word(c.data, 0) == 1);
    EXPECT_TRUE(enabled);
  }
}

TEST_F(XpdmTest, DualViewFromCloneFallsBackWhenTheDriverStillReportsClone) {
  SetAttached(true, false);
  MedpanelDriverModel m = MedpanelTestDriverModel();
  m.adapterConfig = TALEN_CONFIG_CLONE;
  m.results[DDCR_SET_CONTROLLER_CONFIG] = 0;  // accepted, but the driver stays in clone
  MedpanelTestSetDriverModel(m);
  DEVMODEW modes[2] = {Request(1280, 1024), Request(1024, 768)};
  EXPECT_EQ(CXPDM::SetDualViewFromClone(index_, modes, 1, kDebugger), 0u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: Warning: CXPDM::SetDualViewFromClone: DDCR Method Failed, trying CDS Method\n"));
  EXPECT_TRUE(Attached(0));
  EXPECT_TRUE(Attached(1));
  // The second head gets its own mode from modes[1], so the fallback does not just repeat the
  // first head's 1280.
  EXPECT_EQ(Current(1).dmPelsWidth, 1024u);
  EXPECT_FALSE(Calls("TalenSetAllowCloneModeChange").empty());
}

TEST_F(XpdmTest, DualViewToCloneAndBack) {
  DEVMODEW clone = Request(1024, 768);
  EXPECT_EQ(CXPDM::SetCloneFromDualView(1, 0, &clone, 1, kDebugger), 0u);
  EXPECT_EQ(MedpanelTestDriverModel().adapterConfig, TALEN_CONFIG_CLONE);
  EXPECT_TRUE(Attached(0));
  EXPECT_FALSE(Attached(1));
  EXPECT_EQ(Current(0).dmPelsWidth, 1024u);
  DEVMODEW modes[2] = {Request(1280, 1024), Request(1280, 1024)};
  EXPECT_EQ(CXPDM::SetDualViewFromClone(index_, modes, 1, kDebugger), 0u);
  EXPECT_EQ(MedpanelTestDriverModel().adapterConfig, TALEN_CONFIG_DUAL_VIEW);
  EXPECT_TRUE(Attached(0));
  EXPECT_TRUE(Attached(1));
  EXPECT_EQ(Current(0).dmPelsWidth, 1280u);
  // Display 1 starts where display 0, now 1280 wide, ends.
  EXPECT_EQ(Current(1).dmPosition.x, 1280);
  EXPECT_FALSE(Reported(
      u"MODEHELPER: Warning: CXPDM::SetDualViewFromClone: DDCR Method Failed, trying CDS Method\n"));
}

TEST_F(XpdmTest, SwapCloneHeadsAnswers13ForEitherStep) {
  DEVMODEW clone = Request(1024, 768);
  // First step: the dual view from clone cannot read either display's state.
  SetAttached(true, false);
  MedpanelDriverModel m = MedpanelTestDriverModel();
  m.adapterConfig = TALEN_CONFIG_CLONE;
  MedpanelTestSetDriverModel(m);
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
  EXPECT_EQ(CXPDM::SwapCloneHeads(0, 1, &clone, 1, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: CXPDM::SwapCloneHeads: SetDualViewFromClone Failed\n"));
  // Second step: the driver refuses every controller set, so the first step falls back to display
  // settings (four attempts) and the way back to clone finds none that works (four more).
  UserTestSetDisplayChangeResult(DISP_CHANGE_SUCCESSFUL, 0);
  // Drops the messages of the first step's failure, so the report checked below must come from
  // this second call.
  UserTestClearOutputs();
  m = MedpanelTestDriverModel();
  m.failControllerSets = 8;
  MedpanelTestSetDriverModel(m);
  EXPECT_EQ(CXPDM::SwapCloneHeads(0, 1, &clone, 1, kDebugger), 13u);
  EXPECT_TRUE(Reported(u"MODEHELPER: CXPDM::SwapCloneHeads: SetCloneFromDualView Failed\n"));
  // The counter reaching 0 shows that all eight refusals were used up, four in each direction.
  EXPECT_EQ(MedpanelTestDriverModel().failControllerSets, 0u);
}

TEST_F(XpdmTest, CloneFromSingleViewNeedsExactlyOneAttachedDisplay) {
  DEVMODEW clone = Request(1024, 768);
  for (bool on : {true, false}) {
    SetAttached(on, on);
    UserTestClearOutputs();
    // The refusal is reported as a message but the result is still 0, so a caller cannot tell it
    // from success by the return value.
    EXPECT_EQ(CXPDM::SetCloneFromSingleView(&clone, 0, 1, kDebugger), 0u);
    EXPECT_TRUE(Reported(u"MODEHELPER: CXPDM::SetCloneFromSingleView: Invalid current configuration detected for this "
                         u"function\n"));
    EXPECT_TRUE(UserTestDisplayChanges().empty());
    EXPECT_TRUE(Calls("TalenDDCR").empty());
  }
}
// A display that offers no raw mode makes its refresh answer 31; the transitions go on regardless.
struct RawlessCase {
  const char* name;
  bool clone;  // starts in clone showing display 0, else in dual view
  // A plain function pointer, so the lambdas in the table capture nothing. They can use the modes
  // because those live at namespace scope, and the display indexes are passed in because index_ is
  // a protected member of the fixture.
  DWORD (*run)(const DWORD* index);
  bool attached0, attached1;
};
const DEVMODEW kRawlessModes[2] = {Request(1280, 1024), Request(1024, 768)};
const RawlessCase kRawlessCases[] = {
    {"CdsMethod", true,
     [](const DWORD* i) { return CXPDM::SetDualViewFromClone_CDS_Method(i, 0, 1, kRawlessModes, 1, kDebugger); },
     true, true},
    {"DdcrMethod", true,
     [](const DWORD* i) { return CXPDM::SetDualViewFromClone_DDCR_Method(i, 0, 1, kRawlessModes, 1, kDebugger); },
     true, true},
    {"DualViewToClone", false,
     [](const DWORD*) { return CXPDM::SetCloneFromDualView(1, 0, &kRawlessModes[1], 1, kDebugger); }, true, false},
    {"DualViewToSingleView", false,
     [](const DWORD*) { return CXPDM::SetSingleViewFromDualView(0, 1, &kRawlessModes[1], kDebugger); }, true,
     false},
};

class XpdmRawlessTest : public XpdmTest, public ::testing::WithParamInterface<RawlessCase> {};

TEST_P(XpdmRawlessTest, ARefreshThatReadsNoModeDoesNotStopTheTransition) {
  const RawlessCase& c = GetParam();
  // Takes away the modes SetUp offered, so it has to come after SetUp and before the transition
  // runs.
  for (DWORD d = 0; d < 2; ++d) UserTestSetRawModes(d, {});
  if (c.clone) {
    SetAttached(true, false);
    SetModel([](MedpanelDriverModel& m) { m.adapterConfig = TALEN_CONFIG_CLONE; });
  }
  EXPECT_EQ(c.run(index_), 0u);
  // Without this check the test would also pass if the transition skipped the refresh altogether.
  EXPECT_GT(UserTestRawModeReads(), 0u) << "the refresh still runs";
  EXPECT_EQ(Attached(0), c.attached0);
  EXPECT_EQ(Attached(1), c.attached1);
  EXPECT_FALSE(Reported(u"MODEHELPER: Warning: CXPDM::SetDualViewFromClone: DDCR Method Failed, trying CDS Method\n"));
}
// The name of each case becomes part of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Transitions, XpdmRawlessTest, ::testing::ValuesIn(kRawlessCases),
                         [](const ::testing::TestParamInfo<RawlessCase>& i) { return std::string(i.param.name); });
}  // namespace
