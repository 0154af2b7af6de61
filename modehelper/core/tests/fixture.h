// The model machine for modehelper's unit tests: a two-head board on the XP driver model (one adapter
// key, device numbers 0000 and 0001), both heads on the desktop at 1280 x 1024, medpanel answering
// as board 6. Reports go to the debugger output at every level so tests can read them. Plain library
// names are refused: the library must load what it calls by full path.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "modehelper/modehelper_types.h"
#include "sim/medpanel.h"
#include "talen/talen_error.h"
#include "user/user_board.h"
#include "user/user_test.h"

namespace mhtest {

constexpr DWORD kDebugger = TALEN_ERROR_OUTPUT_DEBUGGER;
constexpr char16_t kVideoId[] = u"{B0A7}";
// The device keys as the library builds them and as the stand-in registry names them.
inline std::u16string DeviceKey(int head) {
  return std::u16string(u"HKEY_LOCAL_MACHINE\\") + userboard::kShortVideoKey + kVideoId +
         (head ? u"\\0001" : u"\\0000");
}
inline std::u16string ShortDeviceKey(int head) {
  return std::u16string(userboard::kShortVideoKey) + kVideoId + (head ? u"\\0001" : u"\\0000");
}

inline UserMode Mode(DWORD w, DWORD h, DWORD bpp = 32, DWORD hz = 60, LONG x = 0) { return {w, h, bpp, hz, x, 0}; }
// A requested mode, as the callers of the transitions pass it.
inline DEVMODEW Request(DWORD w, DWORD h, DWORD bpp = 32, DWORD hz = 60) {
  DEVMODEW m{};
  m.dmSize = sizeof(m);
  m.dmPelsWidth = w;
  m.dmPelsHeight = h;
  m.dmBitsPerPel = bpp;
  m.dmDisplayFrequency = hz;
  return m;
}

class ModehelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    MedpanelTestReset();
    UserTestRefusePlainNames(true);
    UserTestSetDword(u"SOFTWARE\\Talen", u"TalenError_ErrorOutputLevel", 4);
    userboard::AddSharedKeyBoard(1, kVideoId);
    for (DWORD d = 0; d < 2; ++d) {
      UserTestSetMode(d, ENUM_CURRENT_SETTINGS, Mode(1280, 1024, 32, 60, d ? 1280 : 0));
      UserTestSetMode(d, ENUM_REGISTRY_SETTINGS, Mode(1280, 1024, 32, 60, d ? 1280 : 0));
    }
  }
  void TearDown() override {
    EXPECT_EQ(UserTestOpenKeys(), 0u);
    EXPECT_EQ(UserTestLiveDcs(), 0u);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestLiveLocalAllocations(), 0u);
    EXPECT_EQ(UserTestOpenAdapters(), 0u);
  }

  static std::vector<std::u16string> Reports() { return UserTestDebugOutput(); }
  static bool Reported(const std::u16string& text) {
    auto r = Reports();
    return std::find(r.begin(), r.end(), text) != r.end();
  }
  static std::vector<MedpanelCall> Calls(const std::string& entry) {
    std::vector<MedpanelCall> out;
    for (auto& c : MedpanelTestCalls())
      if (c.entry == entry) out.push_back(c);
    return out;
  }
  // The DDCR request codes sent, in order.
  static std::vector<DWORD> DdcrCodes() {
    std::vector<DWORD> codes;
    for (auto& c : Calls("TalenDDCR")) codes.push_back(c.data.size() >= 8 ? Word(c.data, 4) : 0);
    return codes;
  }
  static DWORD Word(const std::vector<BYTE>& bytes, size_t offset) {
    DWORD v = 0;
    if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
  static void AddDisplay(const std::u16string& name, DWORD flags, const std::u16string& key) {
    UserTestAddDisplayDevice({name, userboard::kBoardString, flags, u"PCI\\VEN_7A02&DEV_0100", key});
  }
};

}  // namespace mhtest
