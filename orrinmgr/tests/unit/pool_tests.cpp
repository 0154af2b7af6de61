// Pool information of both memory-manager revisions: pool records, the adapter's summary, the pool
// sizes and usage records, and the conversions.
#include <gtest/gtest.h>

#include "orrin_fixture.h"

namespace {

// Runs the pool code against a simulated memory manager and compares what reaches the pool records
// and the adapter's info block with the simulated pool table. The table has to be filled before
// bring-up, because bring-up already queries it. A registry value read on the way up picks the
// revision, and later queries go through a call scope whose context flags choose narrow or wide
// result fields. The conversion tests at the end need no adapter.
constexpr ULONGLONG kMiB = 1ull << 20;

std::vector<BYTE> Dword(ULONG v) { return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)}; }

struct OrrinPoolTest : CoreTest {
  // Pools as a board of 256 MiB local memory reports them; pool 3 keeps nothing.
  void SetPools() {
    sim::OrrinMmPool* p = fake.services.memoryManager.pools;
    // Columns are size, reserved size, present flag, kept value, extra word and the two usage
    // figures. The usage figures differ for every pool, so a wrong index shows.
    p[1] = {256 * kMiB, 16 * kMiB, 1, 0x1000, 0x11, 0x100, 0x200};
    p[2] = {64 * kMiB, 0, 1, 0x2000, 0x22, 0x300, 0x400};
    p[3] = {128 * kMiB, 8 * kMiB, 1, 0, 0, 0x500, 0x600};
    p[4] = {32 * kMiB, 1 * kMiB, 1, 0x4000, 0, 0x700, 0x800};
    p[5] = {16 * kMiB, 0, 1, 0x5000, 0, 0x900, 0xA00};
    p[7] = {8 * kMiB, 2 * kMiB, 1, 0x7000, 0, 0xB00, 0xC00};
    p[8] = {4 * kMiB, 1 * kMiB, 1, 0x8000, 0, 0xD00, 0xE00};
  }
  void BringUpWithPools(bool second) {
    // The second revision comes up without this value, so only the first sets it, and it must do
    // so before BringUp.
    if (!second) fake.board.registryRaw["OrrinFlags"] = Dword(0x30);
    SetPools();
    BringUp(false);
  }
  OrrinAdapterInfo* Info() { return fake.root->info; }
  OrrinPoolRecord& Record(ULONG type) { return fake.root->directory->pools[type]; }
};

TEST_F(OrrinPoolTest, SecondRevisionFillsRecordsAndSummary) {
  BringUpWithPools(true);
  ASSERT_GE(fake.services.memoryManager.Count(0x22), 2u);
  const OrrinPoolRecord& fb = Record(1);
  EXPECT_EQ(256 * kMiB, fb.sizes[0]);
  EXPECT_EQ(16 * kMiB, fb.sizes[1]);
  EXPECT_EQ(0x11u, fb.sizes[2]);
  EXPECT_EQ(0u, fb.sizes[3]);
  // The division comes first and truncates: 268435456 / 100 = 2684354, times 60. Multiplying first
  // would give 161061273.
  EXPECT_EQ(161061240u, fb.lockBudget);  // 256 MiB / 100 x 60
  EXPECT_EQ(0x22u, Record(2).sizes[2]);
  EXPECT_EQ(0u, Record(3).sizes[2]);

  OrrinAdapterInfo* info = Info();
  EXPECT_EQ((256 + 64 + 128 + 32 + 16 + 8 + 4) * kMiB, info->totalPoolSize);
  EXPECT_EQ((240 + 64 + 120 + 31 + 16 + 6 + 3) * kMiB, info->totalAvailable);
  const ULONGLONG available[9] = {0, 240 * kMiB, 64 * kMiB, 120 * kMiB, 31 * kMiB, 16 * kMiB, 0, 6 * kMiB, 3 * kMiB};
  // Bring-up's pool-sizes query lets pool 3's available size stand in for its missing kept value.
  const ULONGLONG kept[9] = {0, 0x1000, 0x2000, 120 * kMiB, 0x4000, 0x5000, 0, 0x7000, 0x8000};
  for (ULONG t = 0; t < 9; ++t) {
    EXPECT_EQ(available[t], info->poolFigures1[t]) << "pool " << t;
    EXPECT_EQ(kept[t], info->poolFigures2[t]) << "pool " << t;
  }
  EXPECT_EQ(0xC0000000ull, info->frameBufferBase);
  EXPECT_EQ(0x1234u, info->frameBufferValue);
  // Pool n owns bit n - 1, so the clear bit 0x20 belongs to pool 6.
  EXPECT_EQ(0xDFu, info->poolMask);  // every pool but 6

  // A plain refresh keeps pool 3's kept value as the memory manager reports it.
  OrrinCallScope s = Scope();
  ASSERT_EQ(kOrrinOk, ulOrrinRefreshPools(&s));
  EXPECT_EQ(0u, info->poolFigures2[3]);
}

TEST_F(OrrinPoolTest, PoolSixKeepsItsRecordAndNeverItsMaskBit) {
  BringUpWithPools(true);
  OrrinCallScope s = Scope();
  Record(6).sizes[0] = 0xABC;
  fake.services.memoryManager.pools[1].present = 0;
  // Type 0 with no output record still refreshes the summary: pool 1, no longer present, loses bit
  // 0 and 0xDF becomes 0xDE.
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolSizes(&s, 0, nullptr));
  EXPECT_EQ(0xABCu, Record(6).sizes[0]);
  EXPECT_EQ(0xDEu, Info()->poolMask);
  EXPECT_EQ(0u, Info()->poolFigures1[6]);
}

TEST_F(OrrinPoolTest, SecondRevisionPoolSizesInBothWidths) {
  BringUpWithPools(true);
  OrrinCallScope s = Scope();
  OrrinPoolSizes out{};
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolSizes(&s, 1, &out));
  EXPECT_EQ(256 * kMiB, out.first64);
  EXPECT_EQ(16 * kMiB, out.second64);
  EXPECT_EQ(1u, out.third64);
  EXPECT_EQ(0x11u, out.extra);
  EXPECT_EQ(0u, out.first);  // a 64-bit context reads only the wide fields

  s.context->contextFlags &= ~kContextWide;
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolSizes(&s, 3, &out));
  EXPECT_EQ(static_cast<ULONG>(128 * kMiB), out.first);
  EXPECT_EQ(static_cast<ULONG>(8 * kMiB), out.second);
  EXPECT_EQ(1u, out.third);
  EXPECT_EQ(0u, out.extra);

  // Pool 6 and types beyond 8 clear the record.
  for (ULONG type : {6u, 9u}) {
    // Non-zero seeds make the zero sum below meaningful; the wide field must be cleared even
    // though the context is narrow here.
    out.first = out.extra = 7;
    out.first64 = 7;
    ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolSizes(&s, type, &out));
    EXPECT_EQ(0u, out.first + out.extra + out.first64) << type;
  }
  // A refused query leaves the record as it was.
  out.first = 0x55;
  fake.services.memoryManager.injected[0x22] = {106};
  EXPECT_EQ(8u, ulOrrinQueryPoolSizes(&s, 1, &out));
  EXPECT_EQ(0x55u, out.first);
}

TEST_F(OrrinPoolTest, FirstRevisionPoolsSevenAndEightReportTheirSizeAsAvailableAndKept) {
  BringUpWithPools(false);
  EXPECT_EQ(0u, fake.services.memoryManager.Count(0x22));
  OrrinAdapterInfo* info = Info();
  // The table reserves 2 MiB of pool 7 and keeps 0x7000, yet neither shows here; the second
  // revision reports 6 MiB and 0x7000 from the same row.
  EXPECT_EQ(8 * kMiB, info->poolFigures1[7]);
  EXPECT_EQ(8 * kMiB, info->poolFigures2[7]);
  EXPECT_EQ(4 * kMiB, info->poolFigures1[8]);
  EXPECT_EQ(4 * kMiB, info->poolFigures2[8]);
  EXPECT_EQ(64 * kMiB, info->poolFigures1[2]);  // no reserved size: all of it is available
  EXPECT_EQ(240 * kMiB, info->poolFigures1[1]);
  EXPECT_EQ(0x11u, Record(1).sizes[2]);
  EXPECT_EQ(0x22u, Record(2).sizes[2]);
  EXPECT_EQ(0xC0000000ull, info->frameBufferBase);
  EXPECT_EQ(0xDFu, info->poolMask);

  OrrinCallScope s = Scope();
  EXPECT_EQ(0u, s.context->contextFlags & kContextWide);
  OrrinPoolSizes out{};
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolSizes(&s, 7, &out));
  EXPECT_EQ(static_cast<ULONG>(8 * kMiB), out.first);
  EXPECT_EQ(0u, out.second);  // pools 7 and 8 have no reserved word
  EXPECT_EQ(1u, out.third);
  EXPECT_EQ(0u, out.first64);
  // With the wide flag the first revision fills both sets of fields, while the second leaves the
  // narrow ones alone.
  s.context->contextFlags |= kContextWide;
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolSizes(&s, 1, &out));
  EXPECT_EQ(static_cast<ULONG>(256 * kMiB), out.first);
  EXPECT_EQ(256 * kMiB, out.first64);
  EXPECT_EQ(16 * kMiB, out.second64);
  EXPECT_EQ(0x11u, out.extra);
}

TEST_F(OrrinPoolTest, PoolUsageOfBothRevisions) {
  BringUpWithPools(true);
  OrrinCallScope s = Scope();
  OrrinPoolSizes out{};
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolUsage(&s, 1, 1, &out));
  // The request names the pool by its ulOrrinPoolMask bit, 0x1 here and 0x400 for pool 7; a third
  // argument of 1 adds 0x10000000.
  EXPECT_EQ(0x10000001u, fake.services.memoryManager.RequestWord(0x21, 4));
  EXPECT_EQ(0x100u, out.first64);
  EXPECT_EQ(0x200u, out.third64);
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolUsage(&s, 7, 0, &out));
  EXPECT_EQ(0x400u, fake.services.memoryManager.RequestWord(0x21, 4));
  EXPECT_EQ(0xB00u, out.first64);
  EXPECT_EQ(0xC00u, out.third64);
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolUsage(&s, 6, 0, &out));
  EXPECT_EQ(0u, out.first64 + out.third64);

  // A first-revision context on the same adapter asks operation 0x0F with the 112-byte reply.
  s.context->contextFlags &= ~(kContextSecondRevision | kContextWide);
  // The operations depend on the context flags, so they are installed again after the flags
  // change; otherwise the second revision's request would still go out.
  vOrrinInstallMemOps(s.context);
  ASSERT_EQ(kOrrinOk, ulOrrinQueryPoolUsage(&s, 4, 0, &out));
  EXPECT_EQ(112u, fake.services.memoryManager.Last(0x0F)->replySize);
  EXPECT_EQ(0x700u, out.first);
  EXPECT_EQ(0x800u, out.third);
}

TEST(OrrinPoolTables, Conversions) {
  // Columns are type, code, entry and mask. Where a code exists the entry is the code minus 1;
  // otherwise they are 0, 15 and 0. The masks are no plain shift of the type: 7 and 8 take 0x400
  // and 0x200.
  const ULONG rows[][4] = {{1, 1, 0, 0x1},   {2, 6, 5, 0x2},   {3, 7, 6, 0x20},  {4, 8, 7, 0x80},  {5, 9, 8, 0x100},
                           {6, 0, 15, 0},    {7, 10, 9, 0x400}, {8, 11, 10, 0x200}, {0, 0, 15, 0}, {9, 0, 15, 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(r[1], ulOrrinPoolCode(r[0], 0)) << r[0];
    EXPECT_EQ(r[2], ulOrrinPoolEntry(r[0])) << r[0];
    EXPECT_EQ(r[3], ulOrrinPoolMask(r[0])) << r[0];
    if (r[1]) {
      EXPECT_EQ(r[0], ulOrrinPoolType(r[1])) << r[0];
    }
  }
  // The second argument counts only when the type has no code of its own: type 12 with 5 gives 5,
  // type 1 with 5 stays 1.
  EXPECT_EQ(4u, ulOrrinPoolCode(0, 0x14));
  EXPECT_EQ(5u, ulOrrinPoolCode(12, 5));
  EXPECT_EQ(0u, ulOrrinPoolCode(0, 3));
  EXPECT_EQ(1u, ulOrrinPoolCode(1, 5));
  for (ULONG code : {0u, 2u, 3u, 4u, 5u, 12u, 15u}) EXPECT_EQ(0u, ulOrrinPoolType(code)) << code;
}

TEST(OrrinPoolTables, LockBudget) {
  // The percentage is the size in MiB / 3 + 10, held between 20 and 60 and applied to size / 100.
  // For 3 MiB, 3 / 3 + 10 = 11 is raised to 20.
  const ULONGLONG rows[][2] = {
      {256 * kMiB, 161061240},      // 256 / 3 + 10 is above 60
      {90 * kMiB, 943718 * 40ull},  // 90 / 3 + 10 = 40
      {30 * kMiB, 314572 * 20ull},  // 30 / 3 + 10 = 20
      {3 * kMiB, 31457 * 20ull},    // below 20: 20
      {0, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(r[1], ulOrrinLockBudget(r[0])) << r[0];
}

}  // namespace
