/*
 * Checks how GPU addresses resolve to host memory and how register numbers resolve to bank
 * entries. The memory cases place ranges over vectors that the test itself owns, then look them up
 * by address and compare host pointers or bytes. The register cases use no memory: they address an
 * entry by bank and index, or turn one register number into that pair.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/gpu/gpu_memory.h"
#include "sim/gpu/register_file.h"

namespace sim::gpu {
namespace {

TEST(GpuMemory, PlacedRangesNeverOverlapAndAccessesMustFitOneRangeWhole) {
  std::vector<BYTE> a(0x100), b(0x100);
  GpuMemory m;
  ASSERT_TRUE(m.Place(0x1000, a.size(), a.data(), "a"));
  ASSERT_TRUE(m.Place(0x1100, b.size(), b.data(), "b"));  // adjacent, not overlapping
  // Range a ends at 0x10FF and b starts at 0x1100, so these two bytes touch both; the next call
  // ends at 0x1000 and hits only a's first byte.
  EXPECT_FALSE(m.Place(0x10FF, 2, b.data(), "straddles a and b"));
  EXPECT_FALSE(m.Place(0x0F00, 0x101, b.data(), "reaches into a"));
  EXPECT_FALSE(m.Place(~0ull - 4, 16, b.data(), "wraps"));
  EXPECT_FALSE(m.Place(0x5000, 0, b.data(), "empty"));

  EXPECT_EQ(m.View(0x1000, 0x100), a.data());
  EXPECT_EQ(m.View(0x10FC, 4), a.data() + 0xFC);
  EXPECT_EQ(m.View(0x10FC, 8), nullptr) << "an access across two ranges is not one host view";
  EXPECT_EQ(m.View(0x0FFF, 1), nullptr);
  EXPECT_EQ(m.View(0x1200, 1), nullptr);
  // The end wraps round to 2, so a plain comparison of end addresses would be misleading here.
  EXPECT_EQ(m.View(~0ull - 1, 4), nullptr);
  EXPECT_EQ(m.Owner(0x1180), "b");
  EXPECT_TRUE(m.Remove(0x1100));
  EXPECT_EQ(m.View(0x1180, 4), nullptr);
}

TEST(GpuMemory, WritesLandInTheHostBytesTheCpuSees) {
  std::vector<BYTE> host(64);
  GpuMemory m;
  m.Place(0x2'0000'0000ull, host.size(), host.data(), "above 4 GB");
  const ULONG v = 0xA1B2C3D4;
  ASSERT_TRUE(m.Write(0x2'0000'0010ull, &v, 4));
  EXPECT_EQ(host[0x10], 0xD4);
  EXPECT_EQ(host[0x13], 0xA1);
  ULONG back = 0;
  ASSERT_TRUE(m.Read32(0x2'0000'0010ull, back));
  EXPECT_EQ(back, v);
  // Offset 0x3E plus 4 is 0x42, two bytes past the 64-byte range; the two bytes that would fit
  // must stay unwritten too.
  EXPECT_FALSE(m.Write(0x2'0000'003Eull, &v, 4));
  EXPECT_EQ(host[0x3E], 0) << "a refused write changes nothing";
}

TEST(GpuMemory, SourcesAnswerAfterThePlacedRanges) {
  std::vector<BYTE> placed(16), pool(0x1000);
  GpuMemory m;
  m.Place(0x8000, placed.size(), placed.data(), "placed");
  int asked = 0;
  // The pool also claims 0x8000 to 0x800F, which the placed range covers, so the count of calls
  // shows who was asked.
  m.AddSource("pool", [&](ULONGLONG gpu, ULONG bytes) -> void* {
    ++asked;
    if (gpu < 0x8000 || gpu + bytes > 0x9000) return nullptr;
    return pool.data() + (gpu - 0x8000);
  });
  EXPECT_EQ(m.View(0x8004, 4), placed.data() + 4) << "the placed range wins";
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(m.View(0x8100, 4), pool.data() + 0x100);
  EXPECT_EQ(m.Owner(0x8100), "pool");
  EXPECT_EQ(m.View(0x9000, 4), nullptr);
}

// Each bank's size is the shadow area its layer reserves; one entry past it is outside the file.
TEST(RegisterFile, BanksEndWhereTheirShadowAreasEnd) {
  struct Row {
    ULONG family;
    Bank bank;
    ULONG entries;
  } rows[] = {
      {8, Bank::config, 0xB00},   {8, Bank::context, 0x400}, {8, Bank::boolean, 2}, {8, Bank::loop, 64},
      {8, Bank::resource, 8192},  {8, Bank::sampler, 108},   {8, Bank::control, 4}, {8, Bank::alu, 2048},
      {6, Bank::resource, 2352},  {6, Bank::control, 580},   {6, Bank::alu, 2048},
  };
  for (const Row& r : rows) {
    RegisterFile f(r.family);
    SCOPED_TRACE(std::string(f.Layout(r.bank).name) + " of family " + std::to_string(r.family));
    EXPECT_TRUE(f.Set(r.bank, r.entries - 1, 7));
    EXPECT_EQ(f.Get(r.bank, r.entries - 1), 7u);
    EXPECT_FALSE(f.Set(r.bank, r.entries, 7));
  }
  RegisterFile f(8);
  Bank b;
  ULONG i;
  // The context bank starts at 0xA000 and has 0x400 entries, so 0xA3FF is its last; 0x1FFF lies
  // just below the config bank.
  ASSERT_TRUE(f.Locate(0xA3FF, b, i));
  EXPECT_EQ(b, Bank::context);
  EXPECT_EQ(i, 0x3FFu);
  EXPECT_FALSE(f.Locate(0xA400, b, i));
  EXPECT_FALSE(f.Locate(0x1FFF, b, i));
}

}  // namespace
}  // namespace sim::gpu
