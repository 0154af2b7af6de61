/*
 * Exercises the packet, register-write and naming decoders on hand-built word streams. Type3Header
 * is checked first against literal headers, because later tests build their packet streams with
 * it. The decoders then get well-formed streams, compared field by field, and broken ones, where
 * the error's position and the items decoded before it matter. The last test chains DecodePackets
 * into PacketRegisterWrites and checks the names.
 */
#include <gtest/gtest.h>

#include <vector>

#include "sim/packets.h"
#include "sim/registers.h"

namespace {

using sim::DecodePackets;
using sim::DecodeStatus;
using sim::Type3Header;

TEST(Type3Header, MatchesTheWrittenForms) {
  // The count field holds n - 1. For the first row, 3 << 30 gives 0xC0000000, 1 << 16 adds 0x10000
  // and 0x69 << 8 adds 0x6900. In the last row 16383 fills all 14 count bits, so the upper half
  // becomes 0xFFFF.
  const struct {
    ULONG opcode, n, flags, header;
  } cases[] = {
      {0x69, 2, 0, 0xC0016900},     // one context register
      {0x69, 3, 0, 0xC0026900},     // two consecutive registers
      {0x6D, 9, 0, 0xC0086D00},     // offset and eight descriptor dwords
      {0x41, 5, 0, 0xC0044100},
      {0x6A, 1025, 0, 0xC4006A00},  // 256 constants
      {0x2D, 1, 1, 0xC0002D01},     // predicated
      {0x10, 16384, 0, 0xFFFF1000},  // the widest count
  };
  for (const auto& c : cases) EXPECT_EQ(Type3Header(c.opcode, c.n, c.flags), c.header) << std::hex << c.header;
}

TEST(DecodePackets, SplitsAStreamIntoPacketsWithTheirFields) {
  const std::vector<ULONG> words = {
      Type3Header(0x69, 2), 0x202, 0xCC0010,
      Type3Header(0x2D, 1, sim::kPacketPredicate), 7,
      Type3Header(0x6D, 9), 0, 1, 2, 3, 4, 5, 6, 7, 8,
      Type3Header(0x58, 1, 0x2), 0,
  };
  const auto d = DecodePackets(words);
  ASSERT_EQ(d.status, DecodeStatus::ok) << d.error;
  EXPECT_TRUE(d.error.empty());
  // Fatal on a mismatch, since the loop below indexes four packets.
  ASSERT_EQ(d.packets.size(), 4u);
  // Each offset is the one before plus a header and its payload: 0 + 3 = 3, 3 + 2 = 5, 5 + 10 =
  // 15. The last packet has flag bit 1 only, so its flags are 2 while predicate stays false.
  const struct {
    size_t offset;
    ULONG opcode, count;
    bool predicate;
    ULONG flags;
  } want[] = {{0, 0x69, 2, false, 0}, {3, 0x2D, 1, true, 1}, {5, 0x6D, 9, false, 0}, {15, 0x58, 1, false, 2}};
  for (size_t i = 0; i < 4; ++i) {
    const auto& p = d.packets[i];
    EXPECT_EQ(p.offset, want[i].offset) << "packet " << i;
    EXPECT_EQ(p.opcode, want[i].opcode) << "packet " << i;
    EXPECT_EQ(p.count, want[i].count) << "packet " << i;
    EXPECT_EQ(p.predicate, want[i].predicate) << "packet " << i;
    EXPECT_EQ(p.flags, want[i].flags) << "packet " << i;
    EXPECT_EQ(p.payload.size(), p.count) << "packet " << i;
  }
  EXPECT_EQ(d.packets[0].payload, (std::vector<ULONG>{0x202, 0xCC0010}));
  EXPECT_EQ(d.packets[2].payload.back(), 8u);
  EXPECT_EQ(sim::DescribePacket(d.packets[0]), "0x69 [0x00000202 0x00CC0010]");
  EXPECT_EQ(sim::DescribePacket(d.packets[1]), "0x2D pred [0x00000007]");
}

TEST(DecodePackets, EmptyStreamIsNoPackets) {
  // A null pointer sets the count to 0 before the loop, so the 5 given here has no effect.
  EXPECT_EQ(DecodePackets(nullptr, 5).status, DecodeStatus::ok);
  EXPECT_TRUE(DecodePackets(std::vector<ULONG>{}).packets.empty());
}

TEST(DecodePackets, MalformedStreamsAreReportedWithTheWholePacketsBeforeThem) {
  // errorOffset names the offending header, not the place where the data ran out. In the fourth
  // row a whole two-dword packet comes first, so the error is at dword 2, where 1025 payload
  // dwords are wanted and one is left.
  const struct {
    std::vector<ULONG> words;
    DecodeStatus status;
    size_t errorOffset;
    size_t packetsBefore;
  } cases[] = {
      {{0x80000000}, DecodeStatus::notType3, 0, 0},                        // a type-2 word
      {{Type3Header(0x69, 2), 1, 2, 0x00016900, 1, 2}, DecodeStatus::notType3, 3, 1},  // type 0
      {{Type3Header(0x69, 2), 1}, DecodeStatus::truncated, 0, 0},          // one payload dword short
      {{Type3Header(0x23, 1), 5, Type3Header(0x6A, 1025), 0}, DecodeStatus::truncated, 2, 1},
      {{Type3Header(0x10, 1)}, DecodeStatus::truncated, 0, 0},             // header alone
  };
  for (const auto& c : cases) {
    const auto d = DecodePackets(c.words);
    EXPECT_EQ(d.status, c.status) << d.error;
    EXPECT_EQ(d.errorOffset, c.errorOffset) << d.error;
    EXPECT_EQ(d.packets.size(), c.packetsBefore) << d.error;
    // The message must name the same dword as errorOffset.
    EXPECT_NE(d.error.find("dword " + std::to_string(c.errorOffset)), std::string::npos) << d.error;
  }
}

TEST(DecodePackets, ReadsNoWordBeyondTheGivenCount) {
  // The count claims more than is given; the words after it are not the caller's.
  std::vector<ULONG> words = {Type3Header(0x69, 2), 1, 2, Type3Header(0x69, 3), 9, 9, 9};
  // The vector does hold the second packet whole, so a decoder that ignored the count would answer
  // ok with two packets. Within 5 words the header at dword 3 wants three payload dwords and has
  // one.
  const auto d = DecodePackets(words.data(), 5);
  EXPECT_EQ(d.status, DecodeStatus::truncated);
  EXPECT_EQ(d.errorOffset, 3u);
  ASSERT_EQ(d.packets.size(), 1u);
}

}  // namespace

#include "sim/register_writes.h"

namespace {

TEST(DecodeRegisterWrites, TurnsEachFormIntoWritesInOrder) {
  const std::vector<ULONG> words = {
      0x051B, 0x52CC36FF,                  // one register
      0x1300 | 1u << 16, 7, 8,             // a block of two
      0x0881 | 2u << 16 | 0x8000, 1, 2, 3,  // a port block of three
      0xC0002000, 0x01000002,              // a command packet of one payload dword
      0x80000000,                          // a filler
      0x05C8, 0x10000,
  };
  const auto d = sim::DecodeRegisterWrites(words.data(), words.size());
  ASSERT_TRUE(d.ok) << d.error;
  // The packet and the filler add no writes, which leaves 1 + 2 + 3 + 1 = 7. The block steps from
  // 0x1300 to 0x1301, while the port block repeats 0x0881, its bit 15 masked off the register
  // number.
  const std::vector<std::pair<ULONG, ULONG>> expected = {{0x051B, 0x52CC36FF}, {0x1300, 7}, {0x1301, 8}, {0x0881, 1},
                                                         {0x0881, 2},          {0x0881, 3}, {0x05C8, 0x10000}};
  ASSERT_EQ(d.writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d.writes[i].reg, expected[i].first) << i;
    EXPECT_EQ(d.writes[i].value, expected[i].second) << i;
  }
  ASSERT_EQ(d.packets.size(), 1u);
  EXPECT_EQ(d.packets[0].opcode, 0x20u);
  // The index is the number of writes made before the packet, 1 + 2 + 3 = 6, which is also the
  // position of the 0x05C8 write that follows it.
  EXPECT_EQ(d.packets[0].writeIndex, 6u);
  EXPECT_EQ(d.packets[0].payload, std::vector<ULONG>{0x01000002});
  EXPECT_EQ(d.fillers, 1u);
}

TEST(DecodeRegisterWrites, StopsAtABlockThatRunsPastTheStream) {
  // The header at dword 2 asks for 3 + 1 = 4 values and two are left. The length is checked before
  // any value is taken, so the block adds no partial writes and only the 0x0501 write remains.
  const std::vector<ULONG> words = {0x0501, 5, 0x1300 | 3u << 16, 1, 2};
  const auto d = sim::DecodeRegisterWrites(words.data(), words.size());
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.errorOffset, 2u);
  ASSERT_EQ(d.writes.size(), 1u);
  EXPECT_EQ(d.writes[0].value, 5u);
}

// The register-setting packets become absolute register writes, one per value, with the names the
// decoder knows.
TEST(RegisterNames, SettingPacketsBecomeNamedAbsoluteWrites) {
  // The count given to Type3Header includes the register word, so a count of 3 carries two values
  // and a count of 1 carries none.
  const std::vector<ULONG> words = {
      Type3Header(0x69, 3), 0x200, 0x11, 0x22,  // depth and stencil control, then the next register
      Type3Header(0x68, 2), 0x010, 0x8000,      // the engine-idle wait
      Type3Header(0x6F, 2), 0x004, 7,           // a control constant
      Type3Header(0x69, 1), 0x105,              // a register word and no value
      Type3Header(0x6A, 2), 0, 1,               // constants are no registers
  };
  const auto d = DecodePackets(words);
  ASSERT_EQ(d.packets.size(), 5u);
  // The expected numbers are base plus register word: 0x2000 + 0x010 = 0x2010 and 0xF3FC + 0x004 =
  // 0xF400. Packets 3 and 4 expect an empty list, one for want of a value and the other for its
  // opcode.
  struct Row {
    size_t packet;
    std::vector<std::pair<ULONG, ULONG>> writes;
  } rows[] = {{0, {{0xA200, 0x11}, {0xA201, 0x22}}}, {1, {{0x2010, 0x8000}}}, {2, {{0xF400, 7}}}, {3, {}}, {4, {}}};
  for (const Row& row : rows) {
    const auto writes = sim::PacketRegisterWrites(d.packets[row.packet]);
    ASSERT_EQ(writes.size(), row.writes.size()) << row.packet;
    for (size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ(writes[i].reg, row.writes[i].first) << row.packet;
      EXPECT_EQ(writes[i].value, row.writes[i].second) << row.packet;
    }
  }
  EXPECT_EQ(sim::DescribeNamedWrite({0xA200, 0x11}), "0xA200 depth and stencil control <- 0x00000011");
  // 0xA201 falls between two rows of the name table, so only the number is printed.
  EXPECT_EQ(sim::DescribeNamedWrite({0xA201, 0x22}), "0xA201 <- 0x00000022");
  EXPECT_STREQ(sim::RegisterName(0xA1E7), "blend control 7");
  // The blend control row starts at 0xA1E0 and has 8 names, so 0xA1E7 is its last register and
  // 0xA1E8 the first one past it.
  EXPECT_EQ(sim::RegisterName(0xA1E8), nullptr);
  EXPECT_STREQ(sim::PacketName(0x69), "SET_CONTEXT_REG");
  EXPECT_STREQ(sim::PacketName(0x62), "SET_SCRATCH_BASE");
  EXPECT_EQ(sim::PacketName(0x01), nullptr);
}

}  // namespace
