// installkit.so loaded by name: every export binds, and calls through the image reach the model machine.
#include <gtest/gtest.h>

#include <fstream>

#include "installkit/installkit.h"
#include "user/user_board.h"

namespace {
// Loads the installed image for each test and calls its exports by name, so the tests go through
// the export table and not through linked symbols. The module stays loaded for the whole test
// body, since a bound pointer is valid only while its image is.
class InstallkitImage : public ::testing::Test {
 protected:
  void SetUp() override {
    UserTestReset();
    module_ = LoadLibraryW(u"installkit.dll");
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // The module's own handle goes first, so that it is not itself counted among the loaded
    // libraries below.
    FreeLibrary(module_);
    EXPECT_EQ(UserTestLoadedLibraries(), 0u);
    EXPECT_EQ(UserTestOpenKeys(), 0u);
  }
  // Fn is given as decltype(&Function) from the header, because GetProcAddress returns an untyped
  // pointer and nothing else ties the call to the declared signature.
  template <typename Fn>
  Fn bind(const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  HMODULE module_ = nullptr;
};

TEST_F(InstallkitImage, EveryListedExportBinds) {
  std::ifstream list(std::string(INSTALLKIT_EXPORTS));
  ASSERT_TRUE(list.good());
  std::string line;
  size_t n = 0;
  while (std::getline(list, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_NE(GetProcAddress(module_, line.c_str()), nullptr) << line;
    ++n;
  }
  // Pins the number of names read: a truncated or empty list would otherwise pass with few or no
  // iterations. Adding or removing an export means changing this number too.
  EXPECT_EQ(n, 51u);
}

TEST_F(InstallkitImage, OtherHeadAndRegistryThroughTheImage) {
  userboard::AddSharedKeyBoard(1, u"{A1}");
  auto other = bind<decltype(&GetDisplayNameForOtherHead)>("GetDisplayNameForOtherHead");
  WCHAR out[32];
  ASSERT_TRUE(other(u"\\\\.\\DISPLAY2", out));
  EXPECT_EQ(std::u16string(out), u"\\\\.\\DISPLAY1");
  // The write goes through the image and the read back through the model's own helper, which shows
  // that both see the same registry.
  auto setDword = bind<decltype(&SetRegistryDWORD)>("SetRegistryDWORD");
  EXPECT_EQ(setDword(u"SOFTWARE\\Talen", u"X", 5), 0u);
  DWORD v = 0;
  EXPECT_TRUE(UserTestGetDword(u"SOFTWARE\\Talen", u"X", &v));
  EXPECT_EQ(v, 5u);
}

TEST_F(InstallkitImage, MissingArgumentsAndServicesAnswerFailure) {
  EXPECT_FALSE(bind<decltype(&InstallDriverForDevice)>("InstallDriverForDevice")(nullptr, u"x.inf", 0, 0));
  // A service the machine does not have.
  EXPECT_EQ(bind<decltype(&StopDWMService)>("StopDWMService")(), 1060u);
  EXPECT_EQ(bind<decltype(&GetFileVersion)>("GetFileVersion")(nullptr, u"a.dll"), 0u);
  EXPECT_EQ(bind<decltype(&Shell_CreateLink)>("Shell_CreateLink")(u"l.lnk", nullptr), E_INVALIDARG);
  // Starts at a value other than the expected 0, so the check below proves that the call wrote its
  // output.
  DWORD out = 9;
  EXPECT_EQ(bind<decltype(&GetDisabledDecoratedModelsRequirement)>("GetDisabledDecoratedModelsRequirement")(&out), 1u);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(UserTestOpenServiceHandles(), 0u);
}
}  // namespace
