// Colour formats, the reset snapshot and its restore, and the deprecated mode setting.
#include "fixture.h"
#include "frame.h"
#include "modehelper/ddcr.h"
#include "modehelper/modehelper.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/set_adapter_config.h"

namespace {
using mhtest::kDebugger;
using mhtest::Mode;
using mhtest::ShortDeviceKey;

// The driver model is XPDM for these tests. The helpers look at the outcome from two sides: Value
// reads what a head's key holds now, while Writes lists what was asked of medpanel in order. A
// value that is written and later deleted shows up only in Writes, so the palette switch tests
// need both.
class ColorResetTest : public mhtest::ModehelperTest {
 protected:
  void SetUp() override {
    ModehelperTest::SetUp();
    // Built fresh rather than read back, so every fact other than the driver type starts at its
    // default.
    MedpanelFacts facts;
    facts.driverType = QELT_DRIVER_XPDM;
    MedpanelTestSetFacts(facts);
  }
  // Reads the present facts, changes one and stores them all again, so the other facts a test has
  // set survive.
  static void SetDriverType(DWORD type) {
    MedpanelFacts facts = MedpanelTestFacts();
    facts.driverType = type;
    MedpanelTestSetFacts(facts);
  }
  // A head's value, or ~0u when it does not exist.
  static DWORD Value(int head, const char16_t* name) {
    // The result is chosen by whether the read succeeded, not by what it left in v. A stored
    // 0xFFFFFFFF would therefore look the same as an absent value.
    DWORD v = ~0u;
    return UserTestGetDword(ShortDeviceKey(head), name, &v) ? v : ~0u;
  }
  // The values medpanel was asked to write under this name, in order.
  static std::vector<DWORD> Writes(const char16_t* name) {
    // Walks the recorded calls of all heads together. A test tells the heads apart only by
    // position, as in {1, 1, 0, 0}: 1 to both heads, then 0 to both.
    std::vector<DWORD> out;
    for (const auto& c : Calls("TalenRegSetValueEx"))
      if (c.valueName == name) out.push_back(Word(c.data, 0));
    return out;
  }
  static DEVMODEW Current(DWORD d) {
    // The check on the next line does not stop the test. If the display has no current mode the
    // caller gets this zeroed one, and its own comparison then fails as well.
    DEVMODEW m{};
    EXPECT_TRUE(UserTestGetMode(d, ENUM_CURRENT_SETTINGS, &m));
    return m;
  }
};

// Colour formats

struct FormatRow {
  const char* what;
  DWORD driverType;
  DWORD format;
  // True passes a pointer to the value 1, false passes null, which asks for the dual value to be
  // left alone.
  bool dualGiven;
  DWORD expected;
  // Not compared in the format 4 row, whose loop pass ends before the registry checks.
  DWORD enable30, staticPalette, dual;  // afterwards on both heads (~0u: absent)
  std::vector<DWORD> switchWrites;      // in order, both heads each time
};

// Each row starts with 7 in the dual value and 0 in the other two on both heads, so an expected 7
// means "not touched" and an expected 1 means "written". The 30-bit XPDM row ends with 1, 0, 1.
// The WDDM row asks for the same format but ends with 0, 0, 7 and result 31, because the
// write-back doubles the switch writes to eight and returns the enable value to 0.
TEST_F(ColorResetTest, ColourFormatsWriteBothHeadsAndRemoveTheSwitch) {
  const FormatRow rows[] = {
      {"30-bit desktop with the dual value", QELT_DRIVER_XPDM, 3, true, 0, 1, 0, 1, {1, 1, 0, 0}},
      {"16 bits without it: dual untouched", QELT_DRIVER_XPDM, 1, false, 0, 0, 0, 7, {0, 0, 0, 0}},
      // WDDM cannot apply: the values are written, then the saved ones written back.
      {"WDDM", QELT_DRIVER_WDDM, 3, false, 31, 0, 0, 7, {1, 1, 0, 0, 1, 1, 0, 0}},
      {"format 4", QELT_DRIVER_XPDM, 4, false, 13, ~0u, ~0u, 7, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetDriverType(row.driverType);
    for (int h = 0; h < 2; ++h) {
      UserTestSetMode(h, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 32, 60, h ? 1280 : 0));
      // 7 is a value none of the requests would write, which is what makes an untouched dual value
      // visible.
      UserTestSetDword(ShortDeviceKey(h), TALEN_REG_USE_DUAL10_IN_24BIT_STR, 7);
      UserTestSetDword(ShortDeviceKey(h), TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR, 0);
      UserTestSetDword(ShortDeviceKey(h), TALEN_REG_STATIC_PALETTE_MODE_STR, 0);
    }
    // Drops the calls of the earlier rows, so Calls and Writes below see this row alone. The
    // driver type is set again right after it, before the helper is constructed.
    MedpanelTestReset();
    MedpanelFacts facts = MedpanelTestFacts();
    facts.driverType = row.driverType;
    MedpanelTestSetFacts(facts);
    const DWORD one = 1;
    // Must come after the facts and registry values are in place, since the helper takes part of
    // its configuration when it is created.
    Cmodehelper_DLL helper(kDebugger, 0);
    EXPECT_EQ(helper.SetColorFormatWrapper(row.format, row.dualGiven ? &one : nullptr, kDebugger), row.expected);
    // The unknown format is refused with 13 before any registry write, so there is nothing more to
    // compare in this row.
    if (row.format == 4) {
      EXPECT_TRUE(Calls("TalenRegSetValueEx").empty());
      continue;
    }
    for (int h = 0; h < 2; ++h) {
      EXPECT_EQ(Value(h, TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR), row.enable30);
      EXPECT_EQ(Value(h, TALEN_REG_STATIC_PALETTE_MODE_STR), row.staticPalette);
      EXPECT_EQ(Value(h, TALEN_REG_USE_DUAL10_IN_24BIT_STR), row.dual);
      // The switch must be absent at the end on both heads. That it was there in between is shown
      // by the list of writes checked after this loop.
      EXPECT_EQ(Value(h, TALEN_REG_PALETTE_MODE_SWITCH_STR), ~0u);
    }
    // Written to both heads as the format asks, then cleared to 0 before it is deleted.
    EXPECT_EQ(Writes(TALEN_REG_PALETTE_MODE_SWITCH_STR), row.switchWrites);
  }
}

// Both heads run at 16 bits and the saved depth is 16 too, yet the desktop must end at 32. The
// saved enable value of 1 decides the depth, and the saved 16 is passed over.
TEST_F(ColorResetTest, ASaved30BitValueRestoresTheThirtyBitDesktopWhateverItsDepth) {
  UserTestSetMode(0, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 16, 60, 0));
  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 16, 60, 1280));
  Cmodehelper_DLL helper(kDebugger, 0);
  // In order: the 30-bit enable, the static palette mode, the depth, the dual value and whether
  // the dual value was saved. The last 0 means the dual value of 0 is not one to restore.
  const ColorFormatResetData saved = {1, 0, 16, 0, 0};
  ASSERT_EQ(helper.ResetColorFormat(&saved, 0, kDebugger), 0u);
  EXPECT_EQ(Current(0).dmBitsPerPel, 32u);
  EXPECT_EQ(Value(1, TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR), 1u);
}

// The second argument decides whether a depth of 24 matters. With 0 a mode would have to be set,
// so the call is refused with 13. With 1 only the registry is restored, so the depth is not used
// and the call succeeds.
TEST_F(ColorResetTest, AnOddSavedDepthIsPutBackInTheRegistryOnly) {
  Cmodehelper_DLL helper(kDebugger, 0);
  const ColorFormatResetData saved = {0, 2, 24, 5, 1};
  EXPECT_EQ(helper.ResetColorFormat(&saved, 0, kDebugger), 13u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: Cmodehelper_DLL::ResetColorFormat: Passed in BPP is invalid and we are trying to set the mode\n"));
  // Counted after the refused call, so the comparison below covers the registry-only restore by
  // itself.
  size_t changes = UserTestDisplayChanges().size();
  ASSERT_EQ(helper.ResetColorFormat(&saved, 1, kDebugger), 0u);
  EXPECT_EQ(UserTestDisplayChanges().size(), changes);  // no mode set
  EXPECT_EQ(Value(0, TALEN_REG_STATIC_PALETTE_MODE_STR), 2u);
  EXPECT_EQ(Value(1, TALEN_REG_USE_DUAL10_IN_24BIT_STR), 5u);
  // The call log was not reset between the two restores, so four zeros are the writes of one: 0 to
  // both heads for a desktop without 30 bits, then the clearing 0 to both. The refused call has
  // added none.
  EXPECT_EQ(Writes(TALEN_REG_PALETTE_MODE_SWITCH_STR), (std::vector<DWORD>{0, 0, 0, 0}));
}

// The registry values come from the head that is asked for, while the depth comes from the first
// head that is on. Head 0 has 32 bits and head 1 has 16, so the depth goes 32, then 16 with head 0
// off, then back to 32 as the fallback with both off.
TEST_F(ColorResetTest, TheSavedValuesAndTheDesktopDepth) {
  UserTestSetDword(ShortDeviceKey(0), TALEN_REG_ENABLE_30BIT_COLOR_DESKTOP_STR, 1);
  UserTestSetDword(ShortDeviceKey(0), TALEN_REG_USE_DUAL10_IN_24BIT_STR, 1);
  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 16, 60, 1280));
  Cmodehelper_DLL helper(kDebugger, 0);
  ColorFormatResetData r{};
  // TRUE asks for the dual value as well, and dual10Saved then records that the field holds a real
  // one.
  ASSERT_EQ(helper.RetrieveCurrentColorFormatData(&r, 0, TRUE, kDebugger), 0u);
  EXPECT_EQ(r.enable30BitDesktop, 1u);
  EXPECT_EQ(r.staticPaletteMode, 0u);
  EXPECT_EQ(r.bitsPerPel, 32u);
  EXPECT_EQ(r.useDual10In24Bit, 1u);
  EXPECT_EQ(r.dual10Saved, 1u);
  UserTestSetDisplayState(0, 0);  // head 1's depth when head 0 is off
  // Asks for head 1, whose key was not given the enable value that head 0 has, hence the 0
  // expected below.
  ASSERT_EQ(helper.RetrieveCurrentColorFormatData(&r, 1, FALSE, kDebugger), 0u);
  EXPECT_EQ(r.bitsPerPel, 16u);
  EXPECT_EQ(r.enable30BitDesktop, 0u);
  // Head 1's mode is still the 16-bit one set above, but a head that is off no longer counts, so
  // 32 is answered.
  UserTestSetDisplayState(1, 0);
  ASSERT_EQ(helper.RetrieveCurrentColorFormatData(&r, 1, FALSE, kDebugger), 0u);
  EXPECT_EQ(r.bitsPerPel, 32u);
  // A head number that does not exist is refused with 13.
  EXPECT_EQ(helper.RetrieveCurrentColorFormatData(&r, 5, FALSE, kDebugger), 13u);
}

// Reset data

TEST_F(ColorResetTest, TheSnapshotHoldsThePrimaryTheArrangementAndTheCreationsConfiguration) {
  // Created while both displays are on. The dual view and the second saved head expected below
  // come from this moment, and the arrangement comes from the later call.
  Cmodehelper_DLL helper(kDebugger, 0);
  UserTestSetDisplayState(1, 0);  // changes after creation do not reach the XPDM part
  ResetConfigurationData r;
  // The fill makes the zero checks mean something: an entry or reserved word that reads 0
  // afterwards was cleared by the method and not merely left alone.
  std::memset(&r, 0xEE, sizeof(r));
  ASSERT_EQ(helper.RetrieveResetConfigurationData(&r, kDebugger), 0u);
  EXPECT_EQ(r.driverType, QELT_DRIVER_XPDM);
  EXPECT_EQ(r.primaryIndex, 0u);
  EXPECT_EQ(r.primaryMode.dmPelsWidth, 1280u);
  // Display names count from 1 and array entries from 0, so entry 0 carries the name of display 1.
  EXPECT_EQ(mh::Field(r.arrangement[0].dmDeviceName), userboard::DisplayName(1));
  EXPECT_EQ(r.arrangement[1].dmDeviceName[0], 0);  // display 2 is off now; the rest is zero
  EXPECT_EQ(r.xpdm.desktopConfig, TALEN_CONFIG_DUAL_VIEW);
  EXPECT_EQ(r.xpdm.savedHead[1].displayIndex, 1u);
  EXPECT_EQ(r.xpdm.reserved2148[0], 0);
}

// The record is turned into a well-formed WDDM one on an XPDM board. The refusal is therefore 31
// for the mismatched type and not the 13 that a malformed record gets.
TEST_F(ColorResetTest, ARecordOfTheOtherDriverModelChangesNothing) {
  ResetConfigurationData r{};
  {
    Cmodehelper_DLL helper(kDebugger, 0);
    ASSERT_EQ(helper.RetrieveResetConfigurationData(&r, kDebugger), 0u);
  }
  r.driverType = QELT_DRIVER_WDDM;
  // Copied out first because writing the WDDM part overwrites bytes of the XPDM part it is read
  // from, and memcpy does not allow its source and target to overlap.
  HeadDataRecord heads[2] = {r.xpdm.savedHead[0], r.xpdm.savedHead[1]};  // the two parts overlap
  std::memcpy(r.wddm.headData, heads, sizeof(heads));
  size_t changes = UserTestDisplayChanges().size();
  EXPECT_EQ(ResetDesktopConfiguration(&r, u"done", kDebugger), 31u);
  EXPECT_TRUE(Reported(u"MODEHELPER: Cmodehelper_DLL::ResetDesktopConfig: Unknown Driver Type or, Driver Type and "
                       u"ResetConfig Type don't match\n"));
  EXPECT_EQ(UserTestDisplayChanges().size(), changes);
  EXPECT_TRUE(UserTestMessageBoxes().empty());  // no message after a failed reset
}

// Three copies of a good record, each with a single defect, so each refusal with 13 can be put
// down to that defect.
TEST_F(ColorResetTest, AMalformedRecordIsRefusedBeforeAnythingChanges) {
  ResetConfigurationData good{};
  {
    Cmodehelper_DLL helper(kDebugger, 0);
    ASSERT_EQ(helper.RetrieveResetConfigurationData(&good, kDebugger), 0u);
  }
  ResetConfigurationData bad[3] = {good, good, good};
  // Fills the whole array and so leaves no terminating NUL in the device name.
  for (auto& c : bad[0].xpdm.savedHead[1].displayDevice.DeviceName) c = u'A';
  // Larger than a DEVMODEW, which is 220 bytes. The next record has the opposite defect, a size of
  // 0.
  bad[1].arrangement[1].dmSize = 300;
  bad[2].primaryMode.dmSize = 0;
  for (auto& r : bad) {
    // With both heads off a reset would begin by bringing one back, so an unchanged count shows
    // that the record is checked before that step.
    UserTestSetDisplayState(0, 0);
    UserTestSetDisplayState(1, 0);
    size_t changes = UserTestDisplayChanges().size();
    EXPECT_EQ(Cmodehelper_DLL::ResetDesktopConfig(&r, nullptr, kDebugger), 13u);
    EXPECT_EQ(UserTestDisplayChanges().size(), changes);
  }
}

TEST_F(ColorResetTest, WithBothHeadsOffHeadZeroComesBackInSafeModeFirst) {
  ResetConfigurationData r{};
  {
    Cmodehelper_DLL helper(kDebugger, 0);
    ASSERT_EQ(helper.RetrieveResetConfigurationData(&r, kDebugger), 0u);
  }
  UserTestSetDisplayState(0, 0);
  UserTestSetDisplayState(1, 0);
  // Removes the stored current modes too, so that nothing of the earlier desktop is left to be
  // read for either head.
  UserTestClearMode(0, ENUM_CURRENT_SETTINGS);
  UserTestClearMode(1, ENUM_CURRENT_SETTINGS);
  // The result is not looked at, since the test is about how the recovery begins.
  Cmodehelper_DLL::ResetDesktopConfig(&r, nullptr, kDebugger);
  auto changes = UserTestDisplayChanges();
  ASSERT_GE(changes.size(), 2u);
  // The recovery takes two steps. The first change stores an 800-wide mode for display 1 in the
  // registry with CDS_NORESET, which leaves the screen as it is. The second names no mode and has
  // CDS_RESET, which puts the stored settings into effect.
  EXPECT_EQ(changes[0].device, userboard::DisplayName(1));
  EXPECT_EQ(changes[0].mode.dmPelsWidth, 800u);
  EXPECT_EQ(changes[0].mode.dmFields, 0x7C0020u);
  EXPECT_EQ(changes[0].flags, CDS_UPDATEREGISTRY | CDS_NORESET);
  EXPECT_FALSE(changes[1].hasMode);
  EXPECT_EQ(changes[1].flags, CDS_RESET);
}

TEST_F(ColorResetTest, AHeadThatWillNotComeBackIsAWarningAndTheOtherHeadIsTried) {
  ResetConfigurationData r{};
  {
    Cmodehelper_DLL helper(kDebugger, 0);
    ASSERT_EQ(helper.RetrieveResetConfigurationData(&r, kDebugger), 0u);
  }
  for (DWORD d = 0; d < 2; ++d) {
    UserTestSetDisplayState(d, 0);
    UserTestClearMode(d, ENUM_CURRENT_SETTINGS);
  }
  // Fails changes 0 and 1, the two ways of bringing head 0 back. Change 2 is let through and has
  // to be the one for display 2.
  UserTestFailDisplayChanges(0, 2);  // head 0's record and its set at once
  Cmodehelper_DLL::ResetDesktopConfig(&r, nullptr, kDebugger);
  EXPECT_TRUE(Reported(u"MODEHELPER: Warning: Cmodehelper_DLL::ResetDesktopConfig: Failed to re-enable this head when "
                       u"both heads are disabled or we were unable to determine if both heads were disabled.  Trying "
                       u"other head.\n"));
  auto changes = UserTestDisplayChanges();
  // Refused changes are listed too, so the indexes follow the attempts: head 0's record, head 0
  // set at once, then head 1's record.
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[1].flags, CDS_RESET | CDS_UPDATEREGISTRY) << "head 0 set at once after its record failed";
  EXPECT_EQ(changes[2].device, userboard::DisplayName(2));
  EXPECT_EQ(changes[2].mode.dmPelsWidth, 800u);
}

TEST_F(ColorResetTest, TheMessageIsShownAfterASuccessfulReset) {
  ResetConfigurationData r{};
  {
    Cmodehelper_DLL helper(kDebugger, 0);
    ASSERT_EQ(helper.RetrieveResetConfigurationData(&r, kDebugger), 0u);
  }
  // A null text means a successful reset without a message, so the single box counted below
  // belongs to the second call.
  ASSERT_EQ(ResetDesktopConfiguration(&r, nullptr, kDebugger), 0u);
  EXPECT_TRUE(UserTestMessageBoxes().empty());
  ASSERT_EQ(ResetDesktopConfiguration(&r, u"Configuration restored", kDebugger), 0u);
  auto boxes = UserTestMessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, u"Configuration restored");
  EXPECT_EQ(boxes[0].caption, u"MODEHELPER: Reset Adapter Configuration");
  EXPECT_EQ(boxes[0].type, MB_ICONINFORMATION);
}

// The deprecated mode setting, on the fixture's board with its XP-model driver (controller c drives
// display vector c + 1, both loaded).
class SetNewModeTest : public ColorResetTest {
 protected:
  // Every test of this class starts from the same driver state: both controllers at 1280 by 1024
  // and three modes offered on each display. The base class goes first because it prepares the
  // board that this changes.
  void SetUp() override {
    ColorResetTest::SetUp();
    MedpanelDriverModel model;
    for (DWORD c = 0; c < 2; ++c) {
      ControllerConfig cc{};
      cc.size = sizeof(cc);
      cc.controller = c;
      cc.valuePair[0] = 1280;
      cc.valuePair[1] = 1024;
      // Controller 0 gets vector 1 and controller 1 gets vector 2. Together they make the 0x3
      // stored as the model's mask of loaded vectors, and the two must agree.
      cc.displayVectorMask = c + 1;
      std::memcpy(model.controllerConfig[c], &cc, sizeof(cc));
    }
    model.vectorMask = 0x3;
    MedpanelTestSetDriverModel(model);
    for (DWORD d = 0; d < 2; ++d) UserTestSetRawModes(d, {Mode(800, 600), Mode(1280, 1024), Mode(1600, 1200)});
  }
  // Copies width, height and refresh of each head, in that order, into the default modes medpanel
  // reports. The other facts are kept. Call it before creating the helper, as the tests here do.
  static void SetDefaults(DefaultMode head0, DefaultMode head1) {
    MedpanelFacts facts = MedpanelTestFacts();
    for (int k = 0; k < 3; ++k) {
      facts.defaultMode[0][k] = (&head0.width)[k];
      facts.defaultMode[1][k] = (&head1.width)[k];
    }
    MedpanelTestSetFacts(facts);
  }
  // Flattens the log into one list in the order of logging, so back() is the last text written and
  // front the first.
  static std::vector<std::u16string> EventTexts() {
    std::vector<std::u16string> out;
    for (const auto& e : UserTestEventLog())
      for (const auto& s : e.strings) out.push_back(s);
    return out;
  }
};

struct RefusedRow {
  const char* what;
  DWORD mode;
  DefaultMode defaults[2];
  DWORD expected;
  const char16_t* text;  // the last record, or nullptr when the note is the only one
};

// In the last row the smaller sides are 1200 and 1024, which is what gets it refused. Two displays
// of 1200 by 1600 and 1200 by 1920 share the smaller side 1200 and are accepted for an attempt in
// the tests below.
TEST_F(SetNewModeTest, RequestsThatCannotBeServedEndBeforeAnyChange) {
  const RefusedRow rows[] = {
      {"mode 3", 3, {{1280, 1024, 60}, {1280, 1024, 60}}, 31, nullptr},
      {"mode 0", 0, {{1280, 1024, 60}, {1280, 1024, 60}}, 31, nullptr},
      {"port single view", 8, {{1280, 1024, 60}, {1280, 1024, 60}}, 31,
       u"MODEHELPER: Cmodehelper_DLL::mhlSetNewMode: Port_Singleview not supported\n"},
      {"default width 3280", 16, {{3280, 2048, 60}, {1280, 1024, 60}}, 5,
       u"MODEHELPER: Cmodehelper_DLL::mhlSetNewMode: Singleview not supported with requested configuration / mode\n"},
      {"different smaller sides", 16, {{1600, 1200, 60}, {1280, 1024, 60}}, 5,
       u"MODEHELPER: Cmodehelper_DLL::mhlSetNewMode: SetNewMode does not support displays of different resolution, "
       u"please use SetDesktopConfiguration which replaces SetNewMode\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetDefaults(row.defaults[0], row.defaults[1]);
    Cmodehelper_DLL helper(kDebugger, 0);
    // Clears what creating the helper may have logged, so the deprecation note must be the first
    // text of the call itself.
    UserTestClearOutputs();
    size_t changes = UserTestDisplayChanges().size();
    EXPECT_EQ(helper.mhlSetNewMode(row.mode, kDebugger), row.expected);
    EXPECT_EQ(UserTestDisplayChanges().size(), changes);
    auto texts = EventTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0], u"MODEHELPER: Note: SetNewMode is deprecated and should not be used anymore.  Please use "
                        u"SetDesktopConfiguration\n");
    // A row without a text of its own allows nothing after the note. Otherwise the row's text must
    // be the last one.
    if (row.text)
      EXPECT_EQ(texts.back(), row.text);
    else
      EXPECT_EQ(texts.size(), 1u);
  }
}

// Single view is refused by what the board answers, before any display change.
TEST_F(SetNewModeTest, SingleViewIsRefusedForALargeDisplayOrAWideDefaultOnASplitGeneration) {
  // The rows differ in one fact at a time. A width of 2048 is refused on generation bit 1 and
  // accepted on bit 2, and a width of 1280 is refused once the display is large.
  struct Row {
    const char* what;
    BOOL large;
    DWORD generation;
    DWORD width;
    DWORD expected;
  } rows[] = {
      {"large display", 1, 0, 1280, 5},
      {"wider than 2040 on generation bit 1", 0, 1, 2048, 5},
      {"wider than 2040 elsewhere: tried", 0, 2, 2048, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MedpanelFacts facts = MedpanelTestFacts();
    facts.largeDisplay = row.large;
    facts.generation = row.generation;
    MedpanelTestSetFacts(facts);
    SetDefaults({row.width, 1024, 60}, {row.width, 1024, 60});
    Cmodehelper_DLL helper(kDebugger, 0);
    UserTestClearOutputs();
    const size_t changes = UserTestDisplayChanges().size();
    EXPECT_EQ(helper.mhlSetNewMode(16, kDebugger), row.expected);
    // Compares two truths: no new display change exactly when the row expects a refusal. An
    // accepted row must therefore have made at least one change.
    EXPECT_EQ(UserTestDisplayChanges().size() == changes, row.expected != 0);
    if (row.expected) {
      EXPECT_EQ(EventTexts().back(),
                u"MODEHELPER: Cmodehelper_DLL::mhlSetNewMode: Singleview not supported with requested configuration / "
                u"mode\n");
    }
  }
  // A large-display question that fails for both heads is only a warning.
  MedpanelTestSetResult("TalenIsTalenLargeDisplay", 31);
  SetDefaults({1280, 1024, 60}, {1280, 1024, 60});
  Cmodehelper_DLL helper(kDebugger, 0);
  UserTestClearOutputs();
  // The rows above have asked this question already, so only the difference counts. Two kinds for
  // each of two heads give 4.
  const size_t asked = Calls("TalenIsTalenLargeDisplay").size();
  EXPECT_EQ(helper.mhlSetNewMode(16, kDebugger), 0u);
  EXPECT_EQ(Calls("TalenIsTalenLargeDisplay").size() - asked, 4u) << "both kinds, both heads";
}

TEST_F(SetNewModeTest, SingleViewTriesTheFourCombinationsInTurn) {
  // Both heads share the smaller side 1200 but differ in height and refresh, so all four
  // combinations are distinct modes.
  SetDefaults({1200, 1600, 60}, {1200, 1920, 75});
  Cmodehelper_DLL helper(kDebugger, 0);
  UserTestClearOutputs();
  // Makes every display change fail, which drives the method through all its cases to the final
  // error.
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
  EXPECT_NE(helper.mhlSetNewMode(16, kDebugger), 0u);
  std::vector<std::u16string> warnings;
  // rfind with position 0 matches only at the start of the text, so it works as a prefix test. The
  // 11 skips "SingleView " with its space and keeps the part that names the combination.
  for (const auto& t : EventTexts())
    if (t.rfind(u"MODEHELPER: Warning: Cmodehelper_DLL::mhlSetNewMode: Failed to Set SingleView", 0) == 0)
      warnings.push_back(t.substr(t.find(u"SingleView ") + 11));
  EXPECT_EQ(warnings, (std::vector<std::u16string>{
                          u"Landscape with Head 0's Refresh, trying next case\n",
                          u"Landscape with Head 1's Refresh, trying next case\n",
                          u"Landscape-Landscape with Head 0's Refresh, trying next case\n",
                          u"Landscape-Landscape with Head 1's Refresh, no more cases to try\n"}));
  EXPECT_EQ(EventTexts().back(),
            u"MODEHELPER: Cmodehelper_DLL::mhlSetNewMode: Failed to set singleview in any of the four combination of "
            u"modes\n");
}

// The driver offers only some modes, so each attempt is taken or refused by the mode it asks for: the
// first one the driver offers ends the method with 0, and each refused one before it leaves its warning.
struct AttemptRow {
  const char* what;
  DWORD mode;
  DefaultMode defaults[2];
  bool head1Attached;
  // The modes offered per head in dual view, and one list given to both displays for single view.
  std::vector<UserMode> raw[2], singleView;
  std::vector<const char16_t*> warnings;  // after "Failed to Set ", in order
  DWORD width0, height0, hz0;             // display 0's mode afterwards
  DWORD width1;                           // display 1's width afterwards, 0 when detached
  DWORD config;                           // the driver's configuration afterwards
};

// The expected sizes follow from the defaults. Upright, two heads of 1200 by 1600 make 2400 by
// 1600 at head 0's 60 Hz, the first combination. Turned, they make 3200 by 1200, and at head 1's
// 75 Hz that is the fourth. Offering only the latter leaves three warnings before the success.
TEST_F(SetNewModeTest, EachAttemptIsTakenOrRefusedByTheModeItAsksFor) {
  const std::vector<UserMode> dual = {Mode(800, 600), Mode(1280, 1024), Mode(1600, 1200)};
  const AttemptRow rows[] = {
      {"single view: the fourth combination is the one offered",
       16,
       {{1200, 1600, 60}, {1200, 1920, 75}},
       true,
       {dual, dual},
       {Mode(800, 600), Mode(3200, 1200, 32, 75)},
       {u"SingleView Landscape with Head 0's Refresh, trying next case\n",
        u"SingleView Landscape with Head 1's Refresh, trying next case\n",
        u"SingleView Landscape-Landscape with Head 0's Refresh, trying next case\n"},
       3200, 1200, 75, 0, TALEN_CONFIG_SINGLE_VIEW},
      {"single view: the first combination",
       16,
       {{1200, 1600, 60}, {1200, 1920, 75}},
       true,
       {dual, dual},
       {Mode(800, 600), Mode(2400, 1600, 32, 60), Mode(3200, 1200, 32, 75)},
       {},
       2400, 1600, 60, 0, TALEN_CONFIG_SINGLE_VIEW},
      {"dual view from one head: the other head's current mode is not offered, its default is",
       4,
       {{1280, 1024, 60}, {1600, 1200, 60}},
       false,
       {dual, {Mode(800, 600), Mode(1600, 1200)}},
       {},
       {u"Dualview with current mode (both heads)\n"},
       1280, 1024, 60, 1600, TALEN_CONFIG_DUAL_VIEW},
      {"single display: the current mode is not offered, the default is",
       1,
       {{1600, 1200, 60}, {1600, 1200, 60}},
       false,
       {{Mode(800, 600), Mode(1600, 1200)}, dual},
       {},
       {u"Single Display with current mode\n"},
       1600, 1200, 60, 0, TALEN_CONFIG_DUAL_VIEW},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Builds the whole board again for each row, with TearDown at the end of the loop. A row
    // changes modes, attachment and the driver's configuration, and the next must not start from
    // those.
    SetUp();
    SetDefaults(row.defaults[0], row.defaults[1]);
    // A detached head loses its current mode as well as its state, so the method has to find a
    // mode for it elsewhere.
    if (!row.head1Attached) {
      UserTestSetDisplayState(1, 0);
      UserTestClearMode(1, ENUM_CURRENT_SETTINGS);
    }
    for (DWORD d = 0; d < 2; ++d) {
      UserTestSetRawModes(d, row.raw[d]);
      UserTestSetSingleViewModes(d, row.singleView);
    }
    // From here a change to a mode outside the lists set above is refused. Without it the first
    // attempt would succeed in every row and no warning would appear.
    UserTestCheckModes(true);
    Cmodehelper_DLL helper(kDebugger, 0);
    UserTestClearOutputs();
    EXPECT_EQ(helper.mhlSetNewMode(row.mode, kDebugger), 0u);
    std::vector<std::u16string> warnings, expected;
    const std::u16string prefix = u"MODEHELPER: Warning: Cmodehelper_DLL::mhlSetNewMode: Failed to Set ";
    for (const auto& t : EventTexts())
      if (t.rfind(prefix, 0) == 0) warnings.push_back(t.substr(prefix.size()));
    for (auto w : row.warnings) expected.push_back(w);
    // Compares the whole list, so a missing, extra or misplaced attempt fails the row.
    EXPECT_EQ(warnings, expected);
    DEVMODEW m{};
    ASSERT_TRUE(UserTestGetMode(0, ENUM_CURRENT_SETTINGS, &m));
    EXPECT_EQ(m.dmPelsWidth, row.width0);
    EXPECT_EQ(m.dmPelsHeight, row.height0);
    EXPECT_EQ(m.dmDisplayFrequency, row.hz0);
    DEVMODEW m1{};
    const bool on1 = UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    // A detached display counts as width 0, whatever mode is still stored for it.
    EXPECT_EQ(on1 && UserTestGetMode(1, ENUM_CURRENT_SETTINGS, &m1) ? m1.dmPelsWidth : 0u, row.width1);
    EXPECT_EQ(MedpanelTestDriverModel().adapterConfig, row.config);
    TearDown();
  }
}

// A requested mode with its refresh set explicitly, so that two modes of equal size can be told
// apart.
DEVMODEW Sized(DWORD w, DWORD h, DWORD hz = 60) {
  DEVMODEW m = mhtest::Request(w, h);
  m.dmDisplayFrequency = hz;
  return m;
}

struct CloneRow {
  const char* what;
  // Head 1 comes first here, as it does in the arguments of the method.
  int head1, head0;  // index into the modes below, -1 for none
  DWORD config;
  DWORD width, height, hz;
};

// A mode of width 0 is treated like a missing one, so the third and fourth rows agree: 2560 by
// 1024 spans two heads in single view and gives 1280 by 1024 for one. In the second row the sizes
// tie, and 60 Hz rather than 75 shows that head 0's mode was taken. Two modes of width 0 are still
// an answer, while two null pointers are refused.
TEST_F(SetNewModeTest, TheCloneModeIsTheLargerOrTheOnlyMode) {
  const DEVMODEW modes[] = {Sized(1600, 1200), Sized(1280, 1024), Sized(2560, 1024), Sized(0, 0), Sized(1280, 1024, 75)};
  const CloneRow rows[] = {
      {"dual view: the wider", 1, 0, 4, 1600, 1200, 60},
      {"equal sizes: head 0's", 4, 1, 4, 1280, 1024, 60},
      {"only head 1 in single view: half its width", 2, 3, 1, 1280, 1024, 60},
      {"no head 0 mode in single view", 2, -1, 1, 1280, 1024, 60},
      {"both widths 0: head 0's", 3, 3, 4, 0, 0, 60},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    DEVMODEW out{};
    ASSERT_EQ(Cmodehelper_DLL::GetCloneModeForOldSetMode(&out, row.head1 < 0 ? nullptr : &modes[row.head1],
                                                         row.head0 < 0 ? nullptr : &modes[row.head0], row.config,
                                                         kDebugger),
              0u);
    EXPECT_EQ(out.dmPelsWidth, row.width);
    EXPECT_EQ(out.dmPelsHeight, row.height);
    EXPECT_EQ(out.dmDisplayFrequency, row.hz);
  }
  DEVMODEW out{};
  EXPECT_EQ(Cmodehelper_DLL::GetCloneModeForOldSetMode(&out, nullptr, nullptr, 4, kDebugger), 13u);
  EXPECT_EQ(Cmodehelper_DLL::GetCloneModeForOldSetMode(nullptr, &modes[0], nullptr, 4, kDebugger), 13u);
}

TEST_F(SetNewModeTest, AFailedDefaultModeQueryServesTheSafeMode) {
  MedpanelFacts facts = MedpanelTestFacts();
  // Only head 1's query fails. Head 0 still answers, so the message looked for below can come only
  // from the second query.
  facts.defaultModeFails[1] = true;
  MedpanelTestSetFacts(facts);
  Cmodehelper_DLL helper(kDebugger, 0);
  UserTestClearOutputs();
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
  helper.mhlSetNewMode(4, kDebugger);
  auto calls = Calls("TalenQueryDefaultModeForSpecifiedHead");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args, (std::vector<DWORD>{1}));
  auto texts = EventTexts();
  // Searches the whole log, because the display changes forced to fail add texts after this one.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      u"MODEHELPER: Cmodehelper_DLL::QueryDefaultModeForSpecifiedHead: Error Encountered! Setting Safe "
                      u"Mode as Default Mode\n"),
            texts.end());
}
}  // namespace
