// Compile-driver steps over short decoded programs.
#include <gtest/gtest.h>

#include <vector>

#include "swv_gen_rig.h"
#include "swvertex/swv_compile.h"

using namespace swvtest;

namespace {

class SwvNesting : public ::testing::Test, public CodegenRig {
 protected:
  void SetUp() override { Init(SWV_CAP_SSE | SWV_CAP_SSE2); }
  void TearDown() override { Free(); }
  static SwvIlInstr Bare(DWORD op, DWORD label = 0, DWORD k = 0) {
    Il i(op, 0, 0);
    pSwvIlSource(i.in, k)[0] = label;
    return i;
  }
  DWORD Scan(const std::vector<SwvIlInstr>& p) {
    return dSwvScanBranchNesting(&e, p.data(), static_cast<DWORD>(p.size()), static_cast<DWORD>(SWV_LABEL_MAIN), 0);
  }
  std::vector<std::pair<DWORD, DWORD>> Functions() {
    const SwvBuffer& f = e.aSideLists[SWV_SIDE_FUNCTIONS];
    std::vector<std::pair<DWORD, DWORD>> v;
    for (DWORD i = 0; i < f.cjUsed / 8; ++i) {
      const DWORD* w = reinterpret_cast<const DWORD*>(f.pbData) + 2 * i;
      v.push_back({w[0], w[1]});
    }
    return v;
  }
};

TEST_F(SwvNesting, CallsRecordWhetherANestingLevelEnclosesThem) {
  struct Case {
    const char* what;
    std::vector<SwvIlInstr> program;
    std::vector<std::pair<DWORD, DWORD>> functions;
  } cases[] = {
      {"top level", {Bare(8, 3), Bare(43), Bare(50, 3), Bare(83)}, {{3, 0}}},
      {"inside a compare if", {Bare(52), Bare(8, 3), Bare(41), Bare(43), Bare(50, 3), Bare(83)}, {{3, 1}}},
      {"a boolean if is no level", {Bare(53), Bare(8, 3), Bare(41), Bare(43), Bare(50, 3), Bare(83)}, {{3, 0}}},
      {"after the if closed", {Bare(52), Bare(41), Bare(8, 3), Bare(43), Bare(50, 3), Bare(83)}, {{3, 0}}},
      {"a break in the loop", {Bare(62), Bare(6), Bare(9, 4, 1), Bare(42), Bare(43), Bare(50, 4), Bare(83)}, {{4, 1}}},
      {"after the loop", {Bare(62), Bare(6), Bare(42), Bare(8, 4), Bare(43), Bare(50, 4), Bare(83)}, {{4, 0}}},
      {"a label no function has", {Bare(8, 9), Bare(43)}, {}},
      {"scan stops at the first function", {Bare(43), Bare(50, 3), Bare(8, 5), Bare(83), Bare(50, 5), Bare(83)}, {}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    EXPECT_EQ(Scan(c.program), SWV_OK) << c.what;
    EXPECT_EQ(Functions(), c.functions) << c.what;
    EXPECT_EQ(e.aSideLists[SWV_SIDE_IF_STACK].cjUsed, 0u) << c.what;
    EXPECT_EQ(e.aSideLists[SWV_SIDE_LOOP_STACK].cjUsed, 0u) << c.what;
  }
}

TEST_F(SwvNesting, AFullStackIsOutOfMemory) {
  std::vector<SwvIlInstr> p(1000, Bare(52));  // more entries than the first block holds
  ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
  pool().failAfter = 0;
  EXPECT_EQ(Scan(p), SWV_ERR_NOMEMORY);
  pool().failAfter = -1;
}

}  // namespace
