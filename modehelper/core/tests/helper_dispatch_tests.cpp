// The main helper object's creation and queries, and the configuration dispatcher's choices.
#include "fixture.h"
#include <cstdlib>
#include <functional>
#include <new>

#include "modehelper/modehelper.h"
#include "modehelper/modehelper_dll.h"
#include "modehelper/set_adapter_config.h"

// The exports make their helper object with the non-throwing new; a test can make the next one fail.
namespace {
// The tests create Cmodehelper_DLL objects against simulated medpanel and display layers, call the
// exports, and run the dispatcher CTalenSetAdapterConfiguration::SetDesktopConfiguration through a
// table of cases. A case first sets the facts the simulated layers will answer with, then makes
// the call, then compares the returned number and the report texts. The flag below links the
// replaced non-throwing new with the last test: the test arms it right before an export call, and
// the first non-throwing allocation after that uses it up.
bool g_failNextNothrowNew = false;
}
// A replacement of a global allocation function has to sit at global scope, so it stands between
// the two unnamed-namespace blocks. It serves every non-throwing new in the test program, not just
// the exports' one.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (g_failNextNothrowNew) {
    // Cleared before the null is returned, so exactly one allocation fails and later ones succeed.
    // The cleared flag is also the proof that an export reached its allocation.
    g_failNextNothrowNew = false;
    return nullptr;
  }
  // malloc(0) may return null, which a caller of the non-throwing new would take for a failed
  // allocation, so a zero size is raised to 1.
  return std::malloc(size ? size : 1);
}

namespace {
using mhtest::kDebugger;

class HelperTest : public mhtest::ModehelperTest {
 protected:
  void SetUp() override {
    // The base set-up runs first so that the facts written here are the ones that stay. They start
    // from a default-constructed MedpanelFacts, so the driver type is the one value this fixture
    // changes.
    ModehelperTest::SetUp();
    MedpanelFacts facts;
    facts.driverType = QELT_DRIVER_XPDM;
    MedpanelTestSetFacts(facts);
  }
  static void SetDriverType(DWORD type) {
    // Starts from the current facts so that head ids or other values set earlier in a test survive
    // the change of driver type.
    MedpanelFacts facts = MedpanelTestFacts();
    facts.driverType = type;
    MedpanelTestSetFacts(facts);
  }
  // Compares at position 0 only. The dispatcher table uses it to name the transition that was
  // reached, such as "MODEHELPER: CXPDM::SetDualViewFromClone:", without fixing the rest of the
  // message.
  static bool ReportedPrefix(const std::u16string& prefix) {
    for (const auto& r : Reports())
      if (r.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(HelperTest, CreationFindsBothHeadsAndTheBoardsConfiguration) {
  MedpanelFacts facts = MedpanelTestFacts();
  // The ids are crossed on purpose: display 1 (index 0) answers head 1 and display 2 (index 1)
  // answers head 0. Had both orders been the same, a mix-up of head id and display index would go
  // unnoticed.
  facts.headIds = {{userboard::DisplayName(1), 1}, {userboard::DisplayName(2), 0}};
  MedpanelTestSetFacts(facts);
  Cmodehelper_DLL helper(kDebugger, 0);
  // An ASSERT, because the checks after it dereference the head pointers.
  ASSERT_EQ(helper.m_headDataReady, 1u);
  // Indexed by head id, not by display order.
  EXPECT_EQ(helper.m_pHeadData[0]->record.displayIndex, 1u);
  EXPECT_EQ(helper.m_pHeadData[1]->record.displayIndex, 0u);
  // The saved copy is indexed by head id as well, so a restore finds the same display for a head
  // as the live data does.
  EXPECT_EQ(helper.m_pSavedHeadData[1]->record.displayIndex, 0u);
  EXPECT_EQ(helper.m_currentConfig, TALEN_CONFIG_DUAL_VIEW);
  EXPECT_EQ(helper.m_primaryIndex, 0u);
  EXPECT_EQ(helper.m_primaryMode.dmPelsWidth, 1280u);
}

TEST_F(HelperTest, AFailedHeadIdQueryTakesTheOtherId) {
  MedpanelFacts facts = MedpanelTestFacts();
  // Display 2 answers head 0 and display 1's query is made to fail, so display 1 can have only the
  // remaining id, 1. The expectations are therefore the same crossed layout as in the previous
  // test.
  facts.headIds = {{userboard::DisplayName(2), 0}};
  MedpanelTestSetFacts(facts);
  MedpanelTestSetResult("TalenGetDriverID", ERROR_GEN_FAILURE, 1);  // the named display's query
  Cmodehelper_DLL helper(kDebugger, 0);
  EXPECT_EQ(helper.m_pHeadData[0]->record.displayIndex, 1u);
  EXPECT_EQ(helper.m_pHeadData[1]->record.displayIndex, 0u);
}

TEST_F(HelperTest, EqualHeadIdsFailCreationWith31) {
  MedpanelFacts facts = MedpanelTestFacts();
  // Both displays claim head 0, which would leave head 1 without a display, so creation has to
  // stop.
  facts.headIds = {{userboard::DisplayName(1), 0}, {userboard::DisplayName(2), 0}};
  MedpanelTestSetFacts(facts);
  // Starts at 0 so that a constructor that does not throw fails the comparison with 31 further
  // down.
  DWORD number = 0;
  try {
    Cmodehelper_DLL helper(kDebugger, 0);
  } catch (const TalenError& e) {
    number = e.errorNumber;
  }
  EXPECT_EQ(number, ERROR_GEN_FAILURE);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: Cmodehelper_DLL::Initialize: CTalenHeadData::GetHeadIDFromDisplayIndex succeeded but we have the "
      u"same head id for both heads\n"));
  // Two reports are expected for the one failure: Initialize gives the reason, and the constructor
  // adds that creation failed.
  EXPECT_TRUE(Reported(u"MODEHELPER: Cmodehelper_DLL::Cmodehelper_DLL: Initialization Failed\n"));
}

TEST_F(HelperTest, WddmAfterServer2008AsksTheXpdmConfigurationFirstAndSilently) {
  SetDriverType(QELT_DRIVER_WDDM);  // the stand-in's system is 6.1, code 10
  DWORD mode = 0, config = 0;
  // Outputs are cleared after the set-up so that the check for no reports covers this one call.
  UserTestClearOutputs();
  EXPECT_EQ(Cmodehelper_DLL::GetDesktopConfiguration(0, &mode, &config, kDebugger), 0u);
  EXPECT_EQ(config, TALEN_CONFIG_DUAL_VIEW);
  EXPECT_EQ(mode, 4u);
  EXPECT_TRUE(Reports().empty());
  // When the driver cannot tell, the WDDM getter and the XPDM getter again are tried, each reporting.
  MedpanelTestSetResult("TalenGetAdapterConfiguration", ERROR_GEN_FAILURE);
  // The forced result was given without a call count, and each getter that is tried meets it. The
  // number that comes back is medpanel's own.
  EXPECT_EQ(Cmodehelper_DLL::GetDesktopConfiguration(0, &mode, &config, kDebugger), ERROR_GEN_FAILURE);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: Cmodehelper_DLL::GetDesktopConfiguration: CWDDM:: & CXPDM::GetCurrentDesktopConfiguration Both "
      u"Failed\n"));
}

TEST_F(HelperTest, RotationQueryIsForWddmOnly) {
  DWORD angle = 7;
  // SetUp left the driver type at XPDM, so even a valid display name is refused with 13.
  EXPECT_EQ(Cmodehelper_DLL::GetRotationForHead_WDDM(userboard::DisplayName(1).c_str(), 0, &angle, kDebugger), 13u);
  // A null name gives 13 too, so the number alone cannot tell the two refusals apart; the report
  // text checked next names the driver as the reason.
  EXPECT_EQ(Cmodehelper_DLL::GetRotationForHead_WDDM(nullptr, 0, &angle, kDebugger), 13u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: Cmodehelper_DLL::GetRotationForHead_WDDM: Function is only supported for WDDM driver\n"));
}

TEST_F(HelperTest, AFailedChangeIsUndoneFromTheSnapshot) {
  Cmodehelper_DLL helper(kDebugger, 0);
  DEVMODEW mode{};
  mode.dmPelsWidth = 1024;
  mode.dmPelsHeight = 768;
  // The display settings refuse every change: the clone fails, and so does the restore of an empty snapshot.
  UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
  // Checked as non-zero only; the failure is identified by the combined report, which says that
  // both the change and the reset failed.
  EXPECT_NE(helper.SetDesktopConfiguration(&mode, TALEN_CONFIG_CLONE, nullptr, kDebugger), 0u);
  EXPECT_TRUE(Reported(
      u"MODEHELPER: Cmodehelper_DLL::SetDesktopConfiguration: SetDesktopConfiguration And ResetDesktopConfiguration "
      u"Failed\n"));
  // A null mode is refused as a bad parameter, 13, although the display layer is still set to fail
  // every change.
  EXPECT_EQ(helper.SetDesktopConfiguration(nullptr, TALEN_CONFIG_CLONE, nullptr, kDebugger), 13u);
}

// The dispatcher: (driver model, system, attached heads, current, requested, modes) -> number and the
// transition reached. Device contexts and display changes all fail, so each transition stops at once
// and its report names it.
struct DispatchRow {
  // Shown through SCOPED_TRACE, so a failing expectation inside the loop names its row.
  const char* what;
  // The rows use 1 to reach the CXPDM transitions and 2 to reach the CWDDM and CWDDM11 ones.
  DWORD driverType;
  DWORD osMinor;  // 6.0 is Vista (code 8), 6.1 Windows 7 (code 10)
  // Indexed by head. The loop maps head 0 to display 0 and head 1 to display 1, so it is also the
  // state of those displays.
  DWORD attached[2];
  // In the rows 1 is single view, 2 clone and 4 dual view; 3 as the requested and 8 as the current
  // configuration are values the dispatcher refuses.
  DWORD current, requested;
  int mode0, mode1;  // -1 NULL, 0 zero-filled, 1 usable
  DWORD expected;
  const char16_t* reached;  // a report that begins with this, or nullptr
};

// On Vista a dual view request is decided by the attached heads and the usable modes. With {1, 0}
// attached and modes 1, 1 it enables the second head; with modes 0, 1 it swaps the enabled head;
// with both attached and modes 1, 0 it detaches head 1; with modes 0, 0 it is refused with 31. On
// XPDM a zero-filled mode does not stop the dispatcher: that row still reaches
// SetDualViewFromClone.
const DispatchRow kDispatchRows[] = {
    {"single view with only a head-1 mode", 1, 1, {1, 1}, 4, 1, -1, 1, 5, nullptr},
    {"clone with a width-0 head-0 mode", 1, 1, {1, 1}, 4, 2, 0, -1, 13, nullptr},
    {"dual view with one mode NULL", 1, 1, {1, 1}, 2, 4, 1, -1, 13, nullptr},
    {"dual view with a zero-filled mode goes on", 1, 1, {1, 1}, 2, 4, 1, 0, 13,
     u"MODEHELPER: CXPDM::SetDualViewFromClone:"},
    {"unknown configuration", 1, 1, {1, 1}, 4, 3, 1, 1, 13, nullptr},
    {"single view on WDDM", 2, 1, {1, 1}, 4, 1, 1, -1, 31,
     u"MODEHELPER: CTalenSetAdapterConfiguration::SetSingleView: SingleView is currently not implemented for WDDM\n"},
    {"WDDM 1.1 dual view from clone", 2, 1, {1, 1}, 2, 4, 1, 1, 31, u"MODEHELPER: CWDDM11::SetDualViewFromClone:"},
    {"WDDM 1.1 within dual view", 2, 1, {1, 1}, 4, 4, 1, 1, 31,
     u"MODEHELPER: CTalenSetAdapterConfiguration::SetDualView: DualView To XXXX is currently not implemented"},
    {"Vista: both attached, zero head-1 mode detaches head 1", 2, 0, {1, 1}, 4, 4, 1, 0, 6,
     u"MODEHELPER: CWDDM::SetSingleDisplayFromDualView:"},
    {"Vista: one attached, both valid", 2, 0, {1, 0}, 4, 4, 1, 1, 6,
     u"MODEHELPER: CWDDM::SetDualViewFromSingleDisplay:"},
    {"Vista: head 0 attached, only head 1 valid", 2, 0, {1, 0}, 4, 4, 0, 1, 6,
     u"MODEHELPER: CWDDM::SwapSingleDisplayEnabledHead:"},
    {"Vista: no valid mode", 2, 0, {1, 1}, 4, 4, 0, 0, 31,
     u"MODEHELPER: CTalenSetAdapterConfiguration::SetDualView: Disabling both heads not supported\n"},
    {"clone from dual view with neither attached", 1, 1, {0, 0}, 4, 2, 1, -1, 13,
     u"MODEHELPER: CTalenSetAdapterConfiguration::SetCloneDisplay: Neither Display Connected To Desktop?\n"},
    {"XPDM clone from dual view", 1, 1, {1, 1}, 4, 2, 1, -1, static_cast<DWORD>(DISP_CHANGE_FAILED), u"MODEHELPER: CXPDM::SetCloneFromDualView:"},
    {"XPDM clone from dual view, one attached: safe dual view first", 1, 1, {1, 0}, 4, 2, 1, -1, 13,
     u"MODEHELPER: CXPDM::SetDualViewFromDualView:"},
    {"current configuration invalid", 1, 1, {1, 1}, 8, 2, 1, -1, 13,
     u"MODEHELPER: CTalenSetAdapterConfiguration::SetCloneDisplay: eCurrentConfig is Invalid\n"},
};

TEST_F(HelperTest, DispatcherPicksTheTransition) {
  for (const auto& row : kDispatchRows) {
    SCOPED_TRACE(row.what);
    // The fixture is set up once for the whole table, so each pass overwrites the driver type, the
    // system version and both display states; otherwise a row would inherit them from the row
    // before.
    SetDriverType(row.driverType);
    UserTestSetOsVersion(6, row.osMinor, 1);
    // The values are DISPLAY_DEVICE state flags: 5 is attached (1) plus primary (4), 1 is
    // attached, 0 is detached. Attached heads {1, 0} become 5 and 0, so display 0 is the primary
    // whenever it is attached.
    for (DWORD d = 0; d < 2; ++d) UserTestSetDisplayState(d, row.attached[d] ? (d ? 1u : 5u) : 0u);
    UserTestClearOutputs();
    UserTestFailCreateDc(true);
    UserTestSetDisplayChangeResult(DISP_CHANGE_FAILED, 0);
    // Taken after the set-up of the row, so the later comparison counts changes made by this call
    // alone.
    size_t changesBefore = UserTestDisplayChanges().size();
    DEVMODEW modes[2] = {};
    const int given[2] = {row.mode0, row.mode1};
    for (int h = 0; h < 2; ++h) {
      // A mode given as 0 stays zero-filled, with width 0. One given as -1 is also left alone here
      // and is replaced by a null pointer in the call.
      if (given[h] != 1) continue;
      modes[h].dmPelsWidth = 1024;
      modes[h].dmPelsHeight = 768;
    }
    DWORD index[2] = {0, 1};
    // The argument order is easy to get wrong: the head-0 mode comes before the two configurations
    // and the head-1 mode after them.
    DWORD rc = CTalenSetAdapterConfiguration::SetDesktopConfiguration(
        index, row.mode0 < 0 ? nullptr : &modes[0], row.current, row.requested, row.mode1 < 0 ? nullptr : &modes[1],
        kDebugger);
    EXPECT_EQ(rc, row.expected);
    if (row.reached) {
      EXPECT_TRUE(ReportedPrefix(row.reached));
    }
    // The dispatcher's own refusals come before anything is tried.
    if (!row.reached || std::u16string(row.reached).rfind(u"MODEHELPER: CTalenSetAdapterConfiguration", 0) == 0) {
      // Rows that got as far as a CXPDM, CWDDM or CWDDM11 transition are left out, since a
      // transition may already have asked for a display change.
      EXPECT_EQ(UserTestDisplayChanges().size(), changesBefore);
    }
  }
}
}  // namespace

namespace {
// An export that cannot have its helper object says so and answers 31, or the last error for the
// record-filling ones; SetNewMode answers FALSE.
TEST_F(HelperTest, ExportsWithoutMemoryForTheHelperObjectReportItAndChangeNothing) {
  const std::u16string name = userboard::DisplayName(1);
  ResetConfigurationData reset{};
  DEVMODEW mode = mhtest::Request(1024, 768);
  struct Row {
    const char* what;
    // The lambdas capture the locals above by reference, so name, reset and mode have to outlive
    // the table.
    std::function<DWORD()> call;
    DWORD expected;
    const char16_t* text;
  } rows[] = {
      {"SetTalenColorFormat", [&] { return SetTalenColorFormat(name.c_str(), 1, nullptr, kDebugger); }, 31,
       u"MODEHELPER: SetTalenColorFormat: Failed to Create Cmodehelper_DLL\n"},
      {"SetDesktopConfiguration",
       [&] { return SetDesktopConfiguration(name.c_str(), TALEN_CONFIG_DUAL_VIEW, &mode, &mode, kDebugger); }, 31,
       u"MODEHELPER: SetDesktopConfiguration: Failed to Create Cmodehelper_DLL\n"},
      {"RetrieveResetConfigurationData",
       [&] {
         // The expected answer is the last error, and the replaced new does not set one when it
         // returns null. Setting it here makes the result predictable.
         SetLastError(ERROR_NOT_ENOUGH_MEMORY);
         return RetrieveResetConfigurationData(name.c_str(), &reset, kDebugger);
       },
       ERROR_NOT_ENOUGH_MEMORY, u"MODEHELPER: RetrieveResetConfigurationData: Failed to Create Cmodehelper_DLL Class Instance\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    UserTestClearOutputs();
    const size_t changes = UserTestDisplayChanges().size();
    // Armed immediately before the call, because any other non-throwing allocation in between
    // would use up the failure.
    g_failNextNothrowNew = true;
    EXPECT_EQ(row.call(), row.expected);
    EXPECT_FALSE(g_failNextNothrowNew) << "the helper object was asked for";
    EXPECT_TRUE(Reported(row.text));
    EXPECT_EQ(UserTestDisplayChanges().size(), changes);
  }
  UserTestClearOutputs();
  g_failNextNothrowNew = true;
  EXPECT_FALSE(SetNewMode(TALEN_MODE_CLONE, 0));
  // SetNewMode takes no output destination, so its report is looked for in the event log, among
  // all strings of all entries.
  bool said = false;
  for (const auto& e : UserTestEventLog())
    for (const auto& t : e.strings) said = said || t == u"MODEHELPER: SetNewMode: Failed to Create Cmodehelper_DLL Class Instance\n";
  EXPECT_TRUE(said);
}
}  // namespace
