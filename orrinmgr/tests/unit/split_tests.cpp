// The cut points of a split submission, the item order and the marker packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin_fixture.h"

namespace {

// Feeds hand-written command dwords to the cut finder and checks its two outputs: 16-byte records
// in a byte vector and patch items added to an array. Start has to run first, because it overrides
// the family number and saves the old one for TearDown. RangeTest reuses that start-up with its
// own rule table and patches part of an item list into a small target. The sort and marker tests
// need no manager and work on local data.
struct SplitTest : CoreTest {
  OrrinCallScope scope{};
  OrrinArray items{nullptr, sizeof(OrrinPatchItem), 0};
  OrrinAllocation buffer{};
  std::vector<BYTE> records = std::vector<BYTE>(256, 0);
  ULONG family = 0;
  void Start(ULONG familyNumber) {
    BringUp(false);
    ASSERT_NE(nullptr, fake.root);
    family = fake.root->info->family;
    fake.root->info->family = familyNumber;
    scope = Scope(kPrimary, 0);
    // gpu0.size is the patch list's capacity in bytes: 16 × 16 leaves room for 16 items, as many
    // as the 256-byte record vector holds.
    buffer.gpu0.size = 16 * 16;
  }
  // The array is freed and the family number put back while the root still exists, so both come
  // before the base TearDown. The null check covers a Start that stopped at its ASSERT.
  void TearDown() override {
    vOrrinArrayFree(scope.pair, &items);
    if (fake.root && fake.root->info) fake.root->info->family = family;
    CoreTest::TearDown();
  }
  const OrrinPatchItem& Item(ULONG i) const { return static_cast<const OrrinPatchItem*>(items.data)[i]; }
  ULONG Record(ULONG cut, ULONG word) const {
    ULONG v;
    std::memcpy(&v, records.data() + cut * 16 + word * 4, 4);
    return v;
  }
};

// Families 6 and up: a register write, the state packet (opcode 40), a draw (41), a filler, opcode 25.
const std::vector<ULONG> kCommands = {0x00000100, 7, 0xC0012800, 0xAB, 0xCD, 0xC0002900, 1, 0x80000000, 0xC0001900, 2};

// A header gives its packet's length: 0xC0012800 has 1 in bits 16 to 29, so two payload dwords
// follow. The draw covers dwords 5 and 6 and ends at byte 7 × 4 = 28; the opcode-25 packet covers
// dwords 8 and 9 and ends at 40. The filler between them falls into the second piece.
TEST_F(SplitTest, CutsAfterPiecesEndingPacketsWithTheLastStateValues) {
  Start(6);
  ULONG count = 1;  // one patch item already
  ASSERT_EQ(2u, ulOrrinFindSplitPoints(&count, &scope, &buffer, &items, kCommands.data(), records.data(),
                                       static_cast<ULONG>(kCommands.size())));
  EXPECT_EQ(3u, count);
  const ULONG expected[2][4] = {{0x19000000, 0xAB, 0xCD, 28}, {0x19000000, 0xAB, 0xCD, 40}};
  for (ULONG c = 0; c < 2; ++c) {
    for (ULONG w = 0; w < 4; ++w) EXPECT_EQ(expected[c][w], Record(c, w)) << c << " " << w;
    // 0x100000 joins 0x1000 when a state packet came before the cut; without one, as in the next
    // test, 0x1000 stands alone.
    EXPECT_EQ(0x101000u, Item(1 + c).itemFlags);
    EXPECT_EQ(expected[c][3], Item(1 + c).offset);
    EXPECT_EQ(nullptr, Item(1 + c).allocation);
  }
  ULONG packet[3];
  ASSERT_EQ(3u, ulOrrinEmitTwoWordPacket(packet, Record(0, 1), Record(0, 2)));
  EXPECT_EQ(kCommands[2], packet[0]) << "the replay is the state packet itself";
}

TEST_F(SplitTest, NoStatePacketNoReplayAndTheOnlyCutAtTheEnd) {
  Start(6);
  const std::vector<ULONG> commands = {0x00000100, 7, 0xC0001900, 2};
  ULONG count = 0;
  ASSERT_EQ(1u, ulOrrinFindSplitPoints(&count, &scope, &buffer, &items, commands.data(), records.data(), 4));
  EXPECT_EQ(0x1000u, Item(0).itemFlags);
  EXPECT_EQ(16u, Item(0).offset) << "one cut at the very end: one piece";
  EXPECT_EQ(1u, Record(0, 1));
  EXPECT_EQ(0u, Record(0, 2));
}

TEST_F(SplitTest, APatchListTooSmallForTheRecordsGivesNoCuts) {
  Start(6);
  // Room for two items, while the one already counted and the two cuts of kCommands make three.
  // The answer is zero cuts, not a shortened list.
  buffer.gpu0.size = 2 * 16;
  ULONG count = 1;
  EXPECT_EQ(0u, ulOrrinFindSplitPoints(&count, &scope, &buffer, &items, kCommands.data(), records.data(),
                                       static_cast<ULONG>(kCommands.size())));
}

TEST_F(SplitTest, OlderFamiliesCutAtTheirOwnOpcodes) {
  Start(4);
  // Opcode 41 with a 3-dword packet followed by an opcode-0x33 packet: both in one piece.
  const std::vector<ULONG> commands = {0xC0012900, 1, 2, 0xC0003300, 3, 0xC0012800, 4, 5};
  ULONG count = 0;
  ASSERT_EQ(2u, ulOrrinFindSplitPoints(&count, &scope, &buffer, &items, commands.data(), records.data(), 8));
  // Dwords 0 to 2 and 3 to 4 form the first piece, 5 × 4 = 20 bytes; the opcode-40 packet in
  // dwords 5 to 7 ends the second.
  EXPECT_EQ(20u, Item(0).offset);
  EXPECT_EQ(32u, Item(1).offset) << "opcode 40 ends a piece below family 6";
  EXPECT_EQ(0x1000u, Item(1).itemFlags);
}

// A piece patched into its target: rule rows 1 (type 1), 2 (type 4), 3 and 4 (a pair, types 1 and 16).
struct RangeTest : SplitTest {
  // Indexed by the top byte of an entry's code, hence 256 rows. A row left at zero has type 0 and
  // patches nothing.
  OrrinPatchRule rules[256] = {};
  OrrinAllocation x{}, y{};
  std::vector<OrrinPatchEntry> entries;
  std::vector<OrrinPatchItem> list;
  ULONG target[8] = {};
  void SetUp() override {
    SplitTest::SetUp();
    Start(6);
    rules[1] = {0xFFFFFFFF, 0, 0, 1};
    rules[2] = {0xFFFFFFFF, 0, 0, 4};
    rules[3] = {0xFFFFFFFF, 0, 0, 1};
    rules[4] = {0xFF, 0, 0, 16};
    x.current.gpuAddress = 0x1000;
    x.gpu0.gpuAddress = 0x9000;
    y.current.gpuAddress = 0x2000;
    for (ULONG& w : target) w = 0xEEEEEEEE;
  }
  void Add(ULONG code, OrrinAllocation* a, ULONG templateWord, ULONG offset) {
    entries.push_back(OrrinPatchEntry{code, 0, templateWord, offset});
    list.push_back(OrrinPatchItem{code, templateWord, offset, 4, a, nullptr, nullptr, 0});
  }
  // Patches the items from start up to, but not including, end. The entry pointers are set here
  // and not in Add, because a later push_back may move the vector's storage and leave them
  // dangling.
  ULONG Apply(ULONG end, ULONG start) {
    for (size_t i = 0; i < list.size(); ++i) list[i].entry = &entries[i];
    return bOrrinApplyPatchRange(list.data(), &scope, end, start, rules, 0, 0, reinterpret_cast<BYTE*>(target),
                                 sizeof target);
  }
};

TEST_F(RangeTest, PatchesOnlyItsRangeWithTheCurrentLockState) {
  Add(0x01000000, &x, 0x10, 0);   // before the range
  Add(0x01000000, &x, 0x10, 4);
  Add(0x19000000, nullptr, 0, 8);  // a split record: row 25 is zero, skipped
  Add(0x02000000, &x, 0x55, 12);  // type 4 goes through the writer and writes 0
  Add(0x01000000, &y, 0x20, 16);
  Add(0x01000000, &y, 0x20, 20);  // after the range
  // A locked allocation is patched with its gpu0 address: 0x9000 + 0x10 = 0x9010. With the flag
  // cleared the current address counts: 0x1000 + 0x30 = 0x1030.
  x.stateFlags = kAllocLocked;
  ASSERT_EQ(1u, Apply(5, 1));
  const ULONG expected[8] = {0xEEEEEEEE, 0x9010, 0xEEEEEEEE, 0, 0x2020, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE};
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(expected[i], target[i]) << i;
  entries[1].templateWord = 0x30;  // the client's entry is what counts, not the item's copy
  x.stateFlags = 0;
  ASSERT_EQ(1u, Apply(2, 1));
  EXPECT_EQ(0x1030u, target[1]);
}

TEST_F(RangeTest, BadPairsAndOffsetsWriteNothing) {
  // Bit 0x1000 in the code ties this entry to the next one as a pair. Both halves are checked
  // before a write, so a refusal leaves the first word alone too.
  Add(0x03001000, &x, 0, 0);
  Add(0x04000000, &y, 0, 4);  // second half on another allocation
  EXPECT_EQ(30u, Apply(2, 0));
  EXPECT_EQ(0xEEEEEEEEu, target[0]);
  EXPECT_EQ(0xEEEEEEEEu, target[1]);
  EXPECT_EQ(30u, Apply(1, 0)) << "a pair cut off by the range end";
  list[1].allocation = &x;
  ASSERT_EQ(1u, Apply(2, 0));
  EXPECT_EQ(0x1000u, target[0]);
  EXPECT_EQ(0u, target[1]);
  // The word would end at byte 34, past the 32 bytes of target. The answer is then 0, whereas a
  // broken pair answers 30.
  Add(0x01000000, &x, 0, 30);  // the client moved an entry past the commands
  EXPECT_EQ(0u, Apply(3, 2));
  EXPECT_EQ(0xEEEEEEEEu, target[7]);
}

TEST(SplitOrder, ItemsSortStablyByOffset) {
  OrrinPatchItem items[4] = {};
  const ULONG offsets[4] = {40, 8, 40, 0};
  for (ULONG i = 0; i < 4; ++i) {
    items[i].offset = offsets[i];
    items[i].code = i;
  }
  vOrrinSortPatchItems(items, 4);
  const ULONG order[4] = {3, 1, 0, 2};
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(order[i], items[i].code) << i;

  // A submission-sized run with many equal offsets against the (offset, arrival) order.
  constexpr ULONG kCount = 8192;
  std::vector<OrrinPatchItem> many(kCount);
  std::vector<std::pair<ULONG, ULONG>> expected(kCount);
  ULONG seed = 12345;
  for (ULONG i = 0; i < kCount; ++i) {
    seed = seed * 1103515245u + 12345u;
    // At most 512 different offsets for 8192 items, so about 16 items share an offset. The fixed
    // seed repeats the same run.
    many[i].offset = (seed >> 16) % 512 * 4;
    many[i].code = i;
    expected[i] = {many[i].offset, i};
  }
  // Arrival numbers are unique, so sorting the pairs yields the one order that a stable sort by
  // offset can produce.
  std::sort(expected.begin(), expected.end());
  vOrrinSortPatchItems(many.data(), kCount);
  for (ULONG i = 0; i < kCount; ++i) {
    ASSERT_EQ(expected[i].first, many[i].offset) << i;
    ASSERT_EQ(expected[i].second, many[i].code) << i;
  }
}

TEST(SplitMarker, FourDwordsWhenTheyFit) {
  ULONG words[8] = {};
  OrrinAllocation a{};
  a.current.cpuAddress = words;
  a.size = sizeof words;
  EXPECT_EQ(16u, pOrrinWriteMarkerPacket(&a, 0, 9, 240, 5, 2, 1));
  EXPECT_EQ(0xC0021000u, words[0]);
  EXPECT_EQ(9u, words[1]);
  EXPECT_EQ((240u << 16) | 5u, words[2]);
  EXPECT_EQ((2u << 16) | 1u, words[3]);
  EXPECT_EQ(20u, pOrrinWriteMarkerPacket(&a, 20, 9, 1, 1, 1, 1)) << "20 + 16 passes 32 bytes";
  EXPECT_EQ(0u, words[5]);
}

}  // namespace
