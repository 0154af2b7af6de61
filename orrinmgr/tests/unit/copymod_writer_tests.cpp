// The copy module's command writer: reservations, the sink on overflow, commit, packet forms and the
// routines that pick registers by chip.
#include "copymod_fixture.h"

namespace {

// The writer belongs to the context that Start creates for the given chip. Start limits the
// command space to a number of bytes and ties the writer to the fixture's cmd and bytes, so a test
// calls vBcCommit before it checks Written or the decoded writes.
struct WriterTest : CopyModuleTest {
  BcCommandWriter* w = nullptr;
  void Start(ULONG chip, ULONG room) {
    ASSERT_EQ(kBcOk, Create(chip));
    Room(room);
    w = Context()->writer;
    vBcWriterInit(w, &cmd, &bytes, Context(), &submission);
  }
  void ExpectWrites(const std::vector<std::pair<ULONG, ULONG>>& expected) {
    const auto d = Decoded();
    ASSERT_TRUE(d.ok) << d.error;
    // A length mismatch has to stop here, because the loop indexes the decoded writes by the
    // expected count.
    ASSERT_EQ(expected.size(), d.writes.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i].first, d.writes[i].reg) << i << ": " << sim::DescribeWrite(d.writes[i]);
      EXPECT_EQ(expected[i].second, d.writes[i].value) << i << ": " << sim::DescribeWrite(d.writes[i]);
    }
  }
};

TEST_F(WriterTest, AReservationOfExactlyTheFreeDwordsLeavesNone) {
  Start(57, 40);
  // Room is given in bytes and reservations in dwords: 40 bytes are exactly 10 dwords, and using
  // the last one is not an overflow.
  ULONG* p = pBcReserve(w, 10);
  EXPECT_EQ(space.data(), p);
  EXPECT_EQ(0u, w->dwordsLeft);
  EXPECT_EQ(0u, w->status);
  vBcCommit(w);
  EXPECT_EQ(0u, bytes);
  EXPECT_EQ(40u, Written());
}

TEST_F(WriterTest, AnOverflowGoesToTheSinkAndLeavesTheCallersPointerAndCount) {
  Start(57, 16);
  // A single write takes a header and a value, so 2 of the 4 dwords are gone before the pair asks
  // for its 4.
  vBcWriteReg(w, 0x0501, 1);
  vBcWriteRegPair(w, 0x0502, 2, 0x0503, 3);  // 4 more dwords than the 2 left
  vBcWriteReg(w, 0x0504, 4);                 // would fit, but the operation already failed
  EXPECT_EQ(kBcWriterOverflow, w->status);
  vBcCommit(w);
  // The first write did fit, yet it is not counted either: one overflow voids the whole operation
  // at commit.
  EXPECT_EQ(reinterpret_cast<BYTE*>(space.data()), cmd);
  EXPECT_EQ(16u, bytes);
  EXPECT_EQ(0xDEADBEEFu, space[2]) << "nothing past the first write's room";
  EXPECT_EQ(0xDEADBEEFu, space[4]);
  // A block longer than the sink is dropped whole.
  std::vector<ULONG> values(200, 5);
  vBcWriteBlock(w, 0x1300, values.data(), 200);
  // Index 4 is the first dword past the 16 bytes of room.
  EXPECT_EQ(0xDEADBEEFu, space[4]);
}

TEST_F(WriterTest, PacketFormsAreWrittenAsTheirHeadersSay) {
  Start(57, 256);
  const ULONG values[3] = {7, 8, 9};
  vBcWriteBlock(w, 0x1300, values, 3);
  ULONG* at = pBcReserve(w, 4);
  pBcPortHeader(at, 0x0881, values, 3);
  vBcSelectWrite(w, 0, 0x1383, 0xF);
  vBcPacket21(w, 0x44, 6);
  pBcFill80(pBcReserve(w, 2), 2);
  vBcCommit(w);
  // A block header holds the count less one in its upper half and the register below: 3 values at
  // 0x1300 give 0x00021300. The port form also sets 0x8000, so 0x0881 becomes 0x8881 and takes all
  // three values itself. The calls add up to 4 + 4 + 4 + 4 + 2 = 18 dwords.
  const std::vector<ULONG> expected = {0x00021300, 7, 8, 9, 0x00028881, 7, 8, 9, 0xC0002000, 0x01000002,
                                       0x1383,     0xF, 0xC0022100, 0x44, 2, 6, 0x80000000, 0x80000000};
  ASSERT_EQ(expected.size() * 4, Written());
  EXPECT_EQ(expected, std::vector<ULONG>(space.begin(), space.begin() + expected.size()));
}

TEST_F(WriterTest, AProgramUploadPastTheLastSlotContinuesAtSlotZero) {
  Start(57, 4096);  // 256 slots
  std::vector<ULONG> program(4 * 6);
  for (size_t i = 0; i < program.size(); ++i) program[i] = 0x100 + static_cast<ULONG>(i);
  // From slot 253 only 3 of the 256 slots remain, so 3 instructions of 4 dwords (12 values) go
  // there and the other 12 values follow after the slot register is set to 0.
  vBcUploadVertexProgram(w, 253, 6, program.data(), 0);
  vBcCommit(w);
  std::vector<std::pair<ULONG, ULONG>> expected = {{0x0880, 253}};
  for (ULONG i = 0; i < 12; ++i) expected.push_back({0x0881, 0x100 + i});
  expected.push_back({0x0880, 0});
  for (ULONG i = 12; i < 24; ++i) expected.push_back({0x0881, 0x100 + i});
  ExpectWrites(expected);
}

TEST_F(WriterTest, AFetchedProgramSplitsItsAddressAsWell) {
  Start(60, 4096);  // 1024 slots
  // With no program in memory, the upload emits a fetch from the address. Slots 1020 to 1023 take
  // 4 instructions and the remaining 6 start at slot 0.
  vBcUploadVertexProgram(w, 1020, 10, nullptr, 0x10000 + 8);
  vBcCommit(w);
  const ULONG d = 2;  // (address >> 2) & 7
  // An instruction is 16 bytes, so the second fetch starts 64 bytes on, at 0x10048.
  const ULONG second = 0x10008 + 16 * 4;
  // Each fetch address has bits 2 to 4 cleared and the dwords skipped that way are added to the
  // length: 0x10008 becomes 0x10000 with 16 + 2 dwords, 0x10048 becomes 0x10040 with 24 + 2.
  const std::vector<ULONG> expected = {0x0880, 1020, 0xC0023300, 0x80000881 + (d << 16), 0x10008 & ~0x1Cu, 16 + d,
                                       0x0880, 0,    0xC0023300, 0x80000881 + (((second >> 2) & 7) << 16),
                                       second & ~0x1Cu, 24 + ((second >> 2) & 7)};
  ASSERT_EQ(expected.size() * 4, Written());
  EXPECT_EQ(expected, std::vector<ULONG>(space.begin(), space.begin() + expected.size()));
}

TEST_F(WriterTest, RegisterRoutinesPickTheirRegistersByTheChip) {
  const ULONG values[2] = {1, 2};
  Start(57, 1024);  // first shader generation
  vBcWriteTextureSize(w, 1, 0x00401002, 0xA60C, 0x18000);
  vBcWriteInterpolators(w, 2, values, 1);
  vBcWriteRasterInstructions(w, 0, values, 1);
  vBcWriteProgramEnd(w, 9);
  vBcWriteAlphaTest(w, 3, 4);
  vBcWriteDepthControl(w, 5);
  // A count of 0 emits nothing, which is why the expected list has no entry for this call.
  vBcWriteProgramConstants(w, 1, 2, values, 0);
  vBcWriteClipRect(w, 1, 0x10, 0x20);
  vBcCommit(w);
  ExpectWrites({{0x1121, 0x00401002}, {0x1131, 0xA60C}, {0x1141, 0x18000}, {0x10C6, 1}, {0x10CC, 1}, {0x1182, 9},
                {0x12F5, 3}, {0x13C5, 5}, {0x10EE, 0x10}, {0x10EF, 0x20}});
  // The first context is destroyed before Start creates the next one through the same fixture.
  vBcDestroyByInterface(&record);

  Start(62, 1024);  // second generation, revision 0: the depth write repeats
  std::vector<ULONG> constants(8, 6);
  vBcWriteTextureSize(w, 1, 0x00401002, 0xA60C, 0x18000);
  vBcWriteInterpolators(w, 2, values, 1);
  vBcWriteRasterInstructions(w, 0, values, 1);
  vBcWriteProgramEnd(w, 9);
  vBcWriteAlphaTest(w, 3, 4);
  vBcWriteDepthControl(w, 5);
  vBcWriteProgramConstants(w, 1, 0x203, constants.data(), 2);
  vBcCommit(w);
  // Compared with the first list, the size gains an extended word at 0x1191, the alpha reference
  // gets its own register 0x12F8, and the constant start 0x203 appears as 0x003 in the index word.
  // Two constants of four dwords make the 8 values at 0x1095.
  std::vector<std::pair<ULONG, ULONG>> expected = {
      {0x1121, 0x00401002}, {0x1191, ulBcExtendedTextureSize(0x00401002, 0x18000)}, {0x1131, 0xA60C},
      {0x1141, 0x18000},    {0x101F, 1}, {0x10C8, 1}, {0x118E, 9}, {0x12F5, 3}, {0x12F8, 4}, {0x13C5, 5},
      {0x13C5, 5},          {0x1094, 0x10000 | 0x20000 | 0x003}};
  for (int i = 0; i < 8; ++i) expected.push_back({0x1095, 6});
  ExpectWrites(expected);
}

TEST(BcWriterWords, TheExtendedTextureSizeHalvesAndMarksByThePitchBits) {
  // The three fields start at bits 0, 11 and 22.
  const ULONG s = 100 | 50u << 11 | 3u << 22;
  EXPECT_EQ(s | 0xFC000000u, ulBcExtendedTextureSize(s, 0xFC000000u));
  // Pitch bit 15 changes the low field: (100 + 2047) >> 1 is 1073.
  EXPECT_EQ(((100u + 2047) >> 1) | 50u << 11 | (3u | 0xD) << 22, ulBcExtendedTextureSize(s, 1u << 15));
  // Pitch bit 16 does the same to the middle field: (50 + 2047) >> 1 is 1048, while the low field
  // stays 100.
  EXPECT_EQ(100u | ((50u + 2047) >> 1) << 11 | (3u | 0xE) << 22, ulBcExtendedTextureSize(s, 1u << 16));
}

}  // namespace
