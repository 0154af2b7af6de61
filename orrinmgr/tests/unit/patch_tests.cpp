// Patch arithmetic per rule type and pair, and the fence rings.
#include <gtest/gtest.h>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin_fixture.h"

namespace {

// Most cases here are pure arithmetic: a rule, a template word and an address go into the patch
// functions, and the resulting word is compared with a value worked out by hand. The helper below
// takes the type first, although the rule stores the mask first and the type last. The fence case
// is the one that needs a started adapter, because its rings belong to the adapter's state. The
// closing cases cover a checksum that remembers its last result and a small packet writer, both on
// local memory.
OrrinPatchRule Rule(ULONG type, ULONG mask, ULONG shift = 0) { return OrrinPatchRule{mask, shift, 0, type}; }

// Together they form the address 0x9A12345678; the high part shows which forms take bits from
// above 32.
constexpr ULONG kLow = 0x12345678, kHigh = 0x9A;

TEST(PatchArithmetic, TypesMergeTheAddressIntoTheTemplate) {
  OrrinAllocation a{};
  a.pool = 2;
  const ULONGLONG base = 0x10000000;
  const ULONGLONG address = kLow | ULONGLONG{kHigh} << 32;
  // Type 1, traced: 0x12345678 plus the template's 0x100 is 0x12345778, the mask keeps 0x12345770,
  // and the template's low 5 comes back to give 0x12345775. Type 2 first subtracts the base
  // 0x10000000, leaving 0x02345678. The shifting types differ between the two widths because the
  // 64-bit form moves bits of 0x9A down into the word.
  struct Case {
    ULONG type, mask, templateWord, expected32, expected64;
  } cases[] = {
      {1, 0xFFFFFFF0, 0x00000105, 0x12345775, 0x12345775},  // offset 0x100 inside the mask is added
      {2, 0x7FFFFFF, 0x80000000, 0x82345678, 0x82345678},   // relative to the frame-buffer base
      {3, 0xFFFFFFFF, 0, kLow >> 10, static_cast<ULONG>(address >> 10)},
      {5, 0xFFFFFFFF, 0, kLow >> 11, static_cast<ULONG>(address >> 11)},
      {6, 0xFFFFFFFF, 1, (kLow >> 6) + 1, static_cast<ULONG>(address >> 6) + 1},
      {14, 0xFFFFFFFF, 0, kLow >> 8, static_cast<ULONG>(address >> 8)},
      {8, 0xFFFFFFFF, 1, 0x12345678, 0x12345678},
      {9, 0xFFFFFFFF, 3, 0x12345678, 0x12345678},
      {11, 0xFFFFFFFF, 7, 0x12345678, 0x12345678},
      {12, 0xFFFFFFFF, 4, 0x12345678, 0x12345678},
      {13, 0xFFFFFFFF, 0xF, 0x12345680, 0x12345680},
      {10, 0xFFFFFFFF, 0, kLow, kLow},
      {15, 0xFFFF0000, 0x0000ABCD, 0x1234ABCD, 0x1234ABCD},  // bits outside the mask stay the client's
      {4, 0xFFFFFFFF, 0x55, 0, 0},
  };
  for (const Case& c : cases) {
    const OrrinPatchRule r = Rule(c.type, c.mask);
    // The words start at 7 so that type 4's result of 0 is seen to be written and not just left
    // over.
    ULONG w32 = 7, w64 = 7;
    EXPECT_EQ(1u, ulOrrinPatchWord32(&r, &w32, c.templateWord, &a, 0, base, kLow, kHigh)) << c.type;
    EXPECT_EQ(1u, ulOrrinPatchWord64(&r, &w64, c.templateWord, &a, 0, base, kLow, kHigh)) << c.type;
    EXPECT_EQ(c.expected32, w32) << "type " << c.type;
    EXPECT_EQ(c.expected64, w64) << "type " << c.type;
  }
  // Type 25 exists in the 64-bit form alone: 0x9A12345678 >> 12 is 0x9A12345. The 32-bit form
  // returns 0 and also clears the word, which still held that value.
  const OrrinPatchRule t25 = Rule(25, 0xFFFFFFF);
  ULONG w = 7;
  EXPECT_EQ(1u, ulOrrinPatchWord64(&t25, &w, 0, &a, 0, base, kLow, kHigh));
  EXPECT_EQ(static_cast<ULONG>(address >> 12) & 0xFFFFFFF, w);
  EXPECT_EQ(0u, ulOrrinPatchWord32(&t25, &w, 0, &a, 0, base, kLow, kHigh));
  EXPECT_EQ(0u, w);
  const OrrinPatchRule t17 = Rule(17, 0xFF);
  EXPECT_EQ(0u, ulOrrinPatchWord64(&t17, &w, 0, &a, 0, base, kLow, kHigh)) << "pair types only in pairs";
}

TEST(PatchArithmetic, Type7ByLocalityBitOfThePool) {
  const OrrinPatchRule r = Rule(7, 0);
  struct Case {
    ULONG pool, code, expected;
  } cases[] = {{1, 0x100, 0x80000000}, {1, 0x200, 0xC0001000}, {2, 0x200, 0x80000000}, {3, 0x80, 0x80000000},
               {6, 0x380, 0xC0001000}, {8, 0x80, 0x80000000}, {0, 0xFFF, 0xC0001000}};
  for (const Case& c : cases) {
    OrrinAllocation a{};
    a.pool = c.pool;
    ULONG w = 0;
    ASSERT_EQ(1u, ulOrrinPatchWord32(&r, &w, 0, &a, c.code, 0, kLow, 0));
    EXPECT_EQ(c.expected, w) << c.pool << " " << c.code;
  }
}

TEST(PatchArithmetic, PairsCarryIntoTheHighWord) {
  const OrrinPatchRule first = Rule(1, 0xFFFFFFFF), second16 = Rule(16, 0xFF), second18 = Rule(18, 0xFF);
  ULONG lo = 0, hi = 0;
  // 0xFFFFFFF0 + 0x20 overflows to 0x10 and carries 1, so the high byte is 5 + 1 = 6 beside the
  // template's 0x1100.
  ASSERT_EQ(1u, ulOrrinPatchPair(&first, 0x20, &second16, &hi, 0x1100, &lo, 0xFFFFFFF0, 0x05));
  EXPECT_EQ(0x10u, lo);
  EXPECT_EQ(0x1106u, hi) << "carry out of the low word";
  ASSERT_EQ(1u, ulOrrinPatchPair(&first, 0x3, &second18, &hi, 0, &lo, 0x1000, 0x05));
  EXPECT_EQ(0x1000u, lo) << "type 18 clears bits 0-1";
  EXPECT_EQ(0x05u, hi);
  const OrrinPatchRule t24 = Rule(24, 0xFF0000, 16);
  const OrrinPatchRule low24 = Rule(1, 0xFFFFFFF8);
  // The masked low parts add up as 0xFFFFFFF8 + 0x10, which leaves 8 and a carry, and the
  // template's 5 is put back below the mask. The high field sums to 4 + 2 + 1 = 7 and is shifted
  // by 16, giving 0x00070033.
  ASSERT_EQ(1u, ulOrrinPatchPair(&low24, 0xFFFFFFF8 | 5, &t24, &hi, 0x00020033, &lo, 0x10, 0x04));
  EXPECT_EQ(0x00000008u | 5u, lo);
  EXPECT_EQ(((0x04u + 0x02u + 1u) & 0xFF) << 16 | 0x33u, hi);
  // Type 1 is not a valid second half, so the pair is refused.
  const OrrinPatchRule wrong = Rule(1, 0xFF);
  EXPECT_EQ(0u, ulOrrinPatchPair(&first, 0, &wrong, &hi, 0, &lo, 0, 0));
}

TEST(PatchArithmetic, RuleTablesAndAccessClass) {
  EXPECT_EQ(2u, pOrrinPatchRules(1)[4].type);
  EXPECT_EQ(0x7FFFFFFu, pOrrinPatchRules(1)[4].mask);
  EXPECT_EQ(12u, pOrrinPatchRules(2)[3].shift);
  EXPECT_EQ(pOrrinPatchRules(3), pOrrinPatchRules(0)) << "unknown families take the family-3 table";
  // Indexes keep their place across families while the type behind them changes: 23 is type 5 here
  // and type 6 in the next family, so a rule must be read from the right family's table.
  EXPECT_EQ(5u, pOrrinPatchRules(4)[23].type);
  EXPECT_EQ(6u, pOrrinPatchRules(5)[23].type);
  EXPECT_EQ(14u, pOrrinPatchRules(6)[57].type);
  EXPECT_EQ(0u, pOrrinPatchRules(7)[57].type);
  EXPECT_EQ(24u, pOrrinPatchRules(7)[121].type);
  EXPECT_EQ(0u, pOrrinPatchRules(8)[49].type);
  EXPECT_EQ(25u, pOrrinPatchRules(8)[140].type);
  EXPECT_EQ(16u, pOrrinPatchRules(8)[110].type);
  struct Case {
    ULONG code, access;
  } cases[] = {{0x800, 2}, {0x0400 | 0x0C000000, 1}, {0x00FFFFFF, 3}, {0x38000000, 3}, {0x04000000, 1},
               {0x0C000000, 2}, {0x14000000, 2}, {0x34000000, 1}, {0x15000000, 3}};
  for (const Case& c : cases) EXPECT_EQ(c.access, ulOrrinPatchAccessClass(c.code)) << std::hex << c.code;
}

struct FenceTest : CoreTest {};

TEST_F(FenceTest, TheTwoHundredthFenceStartsTheNextGeneration) {
  BringUp(false);
  ASSERT_NE(nullptr, fake.root);
  OrrinCallScope scope = Scope(kPrimary, 0);
  OrrinFencePosition at{};
  // Slots are numbered from 1, so fences 1 to 199 fill slots 1 to 199 and the 200th has to wrap.
  for (ULONG i = 1; i <= 199; ++i) {
    vOrrinRecordFence(&scope, fake.root->submission, 0, i, 0, &at, 0x42);
    ASSERT_EQ(i, at.slot);
  }
  EXPECT_EQ(0u, at.generation);
  vOrrinRecordFence(&scope, fake.root->submission, 0, 200, 0, &at, 0x42);
  EXPECT_EQ(1u, at.slot);
  EXPECT_EQ(1u, at.generation);
  // The slot is in the low 32 bits and the generation in the high 32. The generation tells this
  // slot 1 from the one that held stamp 1.
  EXPECT_EQ(1u | (1ull << 32), ullOrrinLastFenceSlot(&scope));
  const OrrinFenceSlot* slot = pOrrinFenceSlot(&scope, 1);
  ASSERT_NE(nullptr, slot);
  EXPECT_EQ(200u, slot->stamp);
  EXPECT_EQ(1u, slot->flags);
  EXPECT_EQ(0x42u, slot->allocationHandle);
  // Slot 0 is not part of the ring, and neither is 200 below, so both give null.
  EXPECT_EQ(nullptr, pOrrinFenceSlot(&scope, 0));
  EXPECT_EQ(nullptr, pOrrinRingSlot(&scope, 1, 200));
  vOrrinRecordFence(&scope, fake.root->submission, 1, 9, 0, &at, 0x43);
  EXPECT_EQ(1u, at.slot) << "the rings count apart";
  EXPECT_EQ(0u, at.generation);
}

}  // namespace

namespace {

TEST(ShadowCheck, ASwapOfTwoWordsCountsAsAChange) {
  ULONG block[4] = {1, 2, 3, 4};
  OrrinView view{};
  view.backing.cpuAddress = block;
  view.backing.size = sizeof block;
  // The call stores the new checksum as well as comparing it, so asking twice about the same bytes
  // gives true and then false.
  EXPECT_TRUE(bOrrinShadowChanged(&view));
  EXPECT_FALSE(bOrrinShadowChanged(&view)) << "unchanged bytes";
  block[0] = 2;
  block[1] = 1;  // same word sum
  EXPECT_TRUE(bOrrinShadowChanged(&view));
  // The size alone changes here. Standing as 1 keeps an empty block distinct from a view whose
  // checksum is still 0.
  view.backing.size = 0;
  EXPECT_TRUE(bOrrinShadowChanged(&view));
  EXPECT_EQ(1u, view.shadowChecksum) << "an empty block stands as 1";
  EXPECT_FALSE(bOrrinShadowChanged(&view));
}

}  // namespace

namespace {

TEST(SplitPacket, TheReplayPacketIsThreeDwords) {
  // The 0x55 after the packet shows that the fourth word is left untouched.
  ULONG out[4] = {0, 0, 0, 0x55};
  EXPECT_EQ(3u, ulOrrinEmitTwoWordPacket(out, 0x11, 0x22));
  EXPECT_EQ(0xC0012800u, out[0]);
  EXPECT_EQ(0x11u, out[1]);
  EXPECT_EQ(0x22u, out[2]);
  EXPECT_EQ(0x55u, out[3]);
  EXPECT_EQ(0u, ulOrrinEmitTwoWordPacket(nullptr, 1, 2));
}

}  // namespace
