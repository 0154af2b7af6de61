// installkit's entry record: loaded by full path from the program's folder, resolved in order, and
// refused whole when the library or any one entry is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monarrange/monarrange.h"
#include "user/user_test.h"

namespace {
const std::vector<const char*> kOrder = {
#define MONARRANGE_NAME(name) #name,
    MONARRANGE_INSTALLKIT_ENTRIES(MONARRANGE_NAME)
#undef MONARRANGE_NAME
};

// The record's pointers in resolution order.
std::vector<void*> pointers(const InstallkitEntries& e) {
  return {
#define MONARRANGE_POINTER(name) reinterpret_cast<void*>(e.name),
      MONARRANGE_INSTALLKIT_ENTRIES(MONARRANGE_POINTER)
#undef MONARRANGE_POINTER
  };
}

std::u16string loadError(InstallkitEntries* e) {
  try {
    e->Load();
  } catch (const std::u16string& text) {
    return text;
  }
  return u"";
}

class Entries : public ::testing::Test {
 protected:
  void SetUp() override { UserTestReset(); }
  void TearDown() override { UserTestReset(); }
};

TEST_F(Entries, AllFortySevenResolvedFromTheProgramsFolder) {
  ASSERT_EQ(kOrder.size(), kInstallkitEntryCount);
  UserTestRefusePlainNames(true);
  size_t before = UserTestLoadedLibraries();
  {
    InstallkitEntries e;
    for (void* p : pointers(e)) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(loadError(&e), u"");
    ASSERT_NE(e.module, nullptr);
    for (size_t i = 0; i < kOrder.size(); ++i) EXPECT_NE(pointers(e)[i], nullptr) << kOrder[i];
  }
  EXPECT_EQ(UserTestLoadedLibraries(), before);
  std::string request = UserTestLoadRequests().back();
  EXPECT_NE(request.find_first_of("/\\"), std::string::npos) << request;
  EXPECT_EQ(request.substr(request.size() - 15), "\\installkit.DLL");
}

TEST_F(Entries, MissingLibraryIsThrownAsItsText) {
  UserTestHideLibrary("installkit", true);
  InstallkitEntries e;
  EXPECT_EQ(loadError(&e), u"Couldn't load installkit.DLL");
  EXPECT_EQ(e.module, nullptr);
}

// The first missing name ends the loading: the names before it are resolved, it and the rest are not.
TEST_F(Entries, FirstMissingEntryEndsTheLoading) {
  for (size_t missing : {size_t{0}, size_t{9}, kOrder.size() - 1}) {
    SCOPED_TRACE(kOrder[missing]);
    UserTestReset();
    UserTestHideExport("installkit", kOrder[missing]);
    size_t before = UserTestLoadedLibraries();
    {
      InstallkitEntries e;
      EXPECT_EQ(loadError(&e), u"Incorrect version of installkit.DLL found, and is missing entrypoints.");
      auto p = pointers(e);
      for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i] != nullptr, i < missing) << kOrder[i];
    }
    EXPECT_EQ(UserTestLoadedLibraries(), before);  // released with the record
  }
}
}  // namespace
