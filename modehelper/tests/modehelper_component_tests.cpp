// modehelper.so loaded by name: its table by name and by ordinal, and the exports' answers to bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "modehelper/modehelper.h"
#include "sim/medpanel.h"
#include "talen/talen_error.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace {
constexpr DWORD kDebugger = TALEN_ERROR_OUTPUT_DEBUGGER;

// The order of the lines matters: TableByNameAndByOrdinal derives a name's row from its ordinal.
// Empty lines and those starting with # are skipped.
std::vector<std::string> exportNames() {
  std::ifstream in(MODEHELPER_EXPORTS);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') names.push_back(line);
  return names;
}

// Loads the module by name for each test on a simulated board with two displays. Teardown frees it
// and checks that no library, device context or registry key is left, so a test must give back
// what it took itself.
class ModehelperImage : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestRefusePlainNames(false);
    // At 4 every report passes the filter, so tests can look for exact texts.
    UserTestSetDword(u"SOFTWARE\\Talen", u"TalenError_ErrorOutputLevel", 4);
    userboard::AddSharedKeyBoard(1, u"{B0A7}");
    // Two displays of 1280 by 1024, the second starting at 1280, right beside the first.
    for (DWORD d = 0; d < 2; ++d) UserTestSetMode(d, ENUM_CURRENT_SETTINGS, {1280, 1024, 32, 60, d ? 1280 : 0, 0});
    MedpanelFacts facts;
    facts.driverType = 1;
    MedpanelTestSetFacts(facts);
    module_ = LoadLibraryW(u"modehelper.dll");
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    FreeLibrary(module_);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
  }
  template <typename Fn>
  Fn entry(const char* name) {
    // GetProcAddress gives a generic function pointer; taking Fn as decltype of the declared
    // export keeps the signature in step with the header.
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  static bool reported(const std::u16string& text) {
    auto r = UserTestDebugOutput();
    return std::find(r.begin(), r.end(), text) != r.end();
  }
  HMODULE module_ = nullptr;
};

TEST_F(ModehelperImage, TableByNameAndByOrdinal) {
  auto names = exportNames();
  ASSERT_EQ(names.size(), 21u);
  for (const auto& n : names) EXPECT_NE(GetProcAddress(module_, n.c_str()), nullptr) << n;
  for (uintptr_t ordinal = 1; ordinal <= 24; ++ordinal) {
    // A small integer in place of the name pointer asks for an ordinal.
    FARPROC byOrdinal = GetProcAddress(module_, reinterpret_cast<PCSTR>(ordinal));
    if (ordinal >= 20 && ordinal <= 22) {
      EXPECT_EQ(byOrdinal, nullptr) << ordinal;
    } else {
      // Skips the gap at 20 to 22: ordinal 19 is row 18, 23 is row 19 and 24 is row 20, the last
      // of the 21 names.
      size_t row = ordinal <= 19 ? ordinal - 1 : ordinal - 4;
      EXPECT_EQ(byOrdinal, GetProcAddress(module_, names[row].c_str())) << ordinal;
    }
  }
}

TEST_F(ModehelperImage, CurrentConfigurationOfAnXpdmBoard) {
  auto getConfig = entry<decltype(&GetCurrentDesktopConfiguration)>("GetCurrentDesktopConfiguration");
  auto getMode = entry<decltype(&GetCurrentMode)>("GetCurrentMode");
  // Starts at a value that is no expected answer, so the 4 must have been written by the export.
  DWORD config = 9;
  EXPECT_EQ(getConfig(userboard::DisplayName(2).c_str(), &config, kDebugger), 0u);
  EXPECT_EQ(config, 4u);
  EXPECT_EQ(getMode(0), 4u);
  // Displays are counted from 0 here but from 1 in DisplayName, so this detaches DisplayName(2).
  UserTestSetDisplayState(1, 0);
  EXPECT_EQ(getMode(0), 1u);  // dual view with one display attached
}

// A WDDM board under Windows Vista in dual view: the exports switch a head off and find its adapter.
TEST_F(ModehelperImage, AWddmHeadIsSwitchedOffAndItsAdapterFound) {
  auto disableHead = entry<decltype(&bDisableHead_WDDM)>("bDisableHead_WDDM");
  auto luidByName =
      entry<decltype(&GetAdapterLUIDAndVidPnSourceIDFromDeviceName)>("GetAdapterLUIDAndVidPnSourceIDFromDeviceName");
  MedpanelFacts facts;
  facts.driverType = 2;
  // Replaces driver type 1 from SetUp, before the first call to an export.
  MedpanelTestSetFacts(facts);
  UserTestSetOsVersion(6, 0, 1);
  UserTestSetVirtualTime(true);
  // A 48-byte head and two blocks of 80 make 48 + 2 * 80 = 208, the size that is also stored in
  // the first byte. The blocks start at 48 and 128, and 20 DWORDs fill each exactly.
  std::vector<BYTE> record(208, 0);
  record[0] = 208;
  for (int s = 0; s < 2; ++s) {
    const DWORD sub[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, DWORD(s + 1), DWORD(s ? 0 : 1), DWORD(s ? 2 : 0),
                           0, 1280, 1024, 32, 60};
    std::memcpy(record.data() + 48 + 80 * s, sub, sizeof(sub));
  }
  UserTestSetAdapterConfig(record);
  const std::u16string second = userboard::DisplayName(2);
  HDC dc = CreateDCW(nullptr, second.c_str(), nullptr, nullptr);
  EXPECT_TRUE(disableHead(dc));
  auto writes = UserTestVidPnInvalidations();
  ASSERT_EQ(writes.size(), 1u);
  // The invalidation must name the second display, and only that one may lose its attached flag.
  EXPECT_EQ(writes[0].display, second);
  EXPECT_FALSE(UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  EXPECT_TRUE(UserTestDisplayState(0) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  LUID luid{};
  UINT source = 9;
  EXPECT_EQ(luidByName(second.c_str(), &luid, &source, kDebugger), 0u);
  EXPECT_EQ(luid.LowPart, 0x7A02u);
  EXPECT_EQ(source, 1u);
  // Windows 7 takes the display-configuration path: the display's path goes, no invalidation is sent.
  UserTestSetOsVersion(6, 1, 1);
  // Attached again with its mode, since the first part of the test left it off and there would be
  // nothing to switch off.
  UserTestSetDisplayState(1, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  UserTestSetMode(1, ENUM_CURRENT_SETTINGS, {1280, 1024, 32, 60, 1280, 0});
  EXPECT_TRUE(disableHead(dc));
  // Still 1: the count from the Vista part has not grown.
  EXPECT_EQ(UserTestVidPnInvalidations().size(), 1u);
  auto sets = UserTestDisplayConfigSets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].paths.size(), 1u);
  EXPECT_FALSE(UserTestDisplayState(1) & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP);
  // TearDown expects no live device context.
  DeleteDC(dc);
  UserTestSetVirtualTime(false);
}

TEST_F(ModehelperImage, BadInput) {
  auto getConfig = entry<decltype(&GetCurrentDesktopConfiguration)>("GetCurrentDesktopConfiguration");
  auto getMode = entry<decltype(&GetCurrentMode)>("GetCurrentMode");
  auto setConfig = entry<decltype(&SetDesktopConfiguration)>("SetDesktopConfiguration");
  auto disableHead = entry<decltype(&bDisableHead_WDDM)>("bDisableHead_WDDM");
  auto otherHead = entry<decltype(&GetOtherHeadDisplayDeviceIndex)>("GetOtherHeadDisplayDeviceIndex");
  auto colorReset = entry<decltype(&RetrieveCurrentColorFormatResetData)>("RetrieveCurrentColorFormatResetData");
  auto setColor = entry<decltype(&SetTalenColorFormat)>("SetTalenColorFormat");
  auto saveArrangement = entry<decltype(&bSaveDesktopArrangement)>("bSaveDesktopArrangement");
  auto rotation = entry<decltype(&TalenGetRotationForHead_WDDM)>("TalenGetRotationForHead_WDDM");
  const std::u16string display = userboard::DisplayName(1);
  DWORD config = 9;
  ColorFormatResetData reset{};

  EXPECT_EQ(getMode(99), 1u);
  EXPECT_EQ(getConfig(u"\\\\.\\DISPLAY9", &config, kDebugger), ERROR_GEN_FAILURE);
  // The failed call still overwrites the 9 with 0.
  EXPECT_EQ(config, 0u);
  // A null name is told apart from an unknown one: 13 here, ERROR_GEN_FAILURE above.
  EXPECT_EQ(getConfig(nullptr, &config, kDebugger), 13u);
  EXPECT_TRUE(reported(u"MODEHELPER: GetCurrentDesktopConfiguration: pwcDeviceName is NULL\n"));
  EXPECT_FALSE(disableHead(nullptr));
  EXPECT_EQ(otherHead(0, nullptr, kDebugger), 31u);
  EXPECT_EQ(colorReset(u"\\\\.\\DISPLAY9", 0, &reset, kDebugger), 13u);
  EXPECT_EQ(rotation(display.c_str(), 0, nullptr, kDebugger), 13u);
  EXPECT_EQ(saveArrangement(nullptr, 8, 220), FALSE);

  // Refused before any helper object is made: nothing asked of medpanel, nothing changed.
  size_t callsBefore = MedpanelTestCalls().size();
  EXPECT_EQ(setConfig(display.c_str(), 4, nullptr, nullptr, kDebugger), 13u);
  EXPECT_TRUE(reported(u"MODEHELPER: SetDesktopConfiguration: pwdmHead0 and pwdmHead1 are NULL\n"));
  EXPECT_EQ(MedpanelTestCalls().size(), callsBefore);
  // An unknown colour format is the wrapper's to refuse, before it saves or writes anything.
  EXPECT_EQ(setColor(display.c_str(), 4, nullptr, kDebugger), 13u);
  EXPECT_TRUE(reported(u"MODEHELPER: Cmodehelper_DLL::SetColorFormatWrapper: eColorFormat is Invalid\n"));
  EXPECT_TRUE(reported(u"MODEHELPER: SetTalenColorFormat: pmodehelper->SetColorFormatWrapper Failed\n"));
  // Looks through all calls made so far, so a registry write by an earlier refusal would fail here
  // too.
  for (const MedpanelCall& call : MedpanelTestCalls()) EXPECT_NE(call.entry, "TalenRegSetValueEx");
  EXPECT_TRUE(UserTestDisplayChanges().empty());
}

TEST_F(ModehelperImage, AFailedCreationIsReportedByTheObjectAndByTheExport) {
  auto setConfig = entry<decltype(&SetDesktopConfiguration)>("SetDesktopConfiguration");
  MedpanelFacts facts = MedpanelTestFacts();
  // Gives both display names the same head id 1, which makes the creation of the helper object
  // fail.
  facts.headIds = {{userboard::DisplayName(1), 1}, {userboard::DisplayName(2), 1}};
  MedpanelTestSetFacts(facts);
  DEVMODEW mode{};
  mode.dmPelsWidth = 1024;
  mode.dmPelsHeight = 768;
  UserTestClearOutputs();
  EXPECT_EQ(setConfig(userboard::DisplayName(1).c_str(), 2, &mode, nullptr, kDebugger), 31u);
  auto r = UserTestDebugOutput();
  // The same text is expected twice, once from the object's constructor and once from the export
  // that receives its record.
  EXPECT_EQ(std::count(r.begin(), r.end(), u"MODEHELPER: Cmodehelper_DLL::Cmodehelper_DLL: Initialization Failed\n"),
            2);
  EXPECT_TRUE(UserTestDisplayChanges().empty());
}
}  // namespace
