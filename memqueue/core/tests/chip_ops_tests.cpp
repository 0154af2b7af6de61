// The chip's operation table and the operations behind it: reserved answers, surface register
// images, fills and copies on the three lines, the copy by registers, clip rectangles, layout
// slots, the submission body after a signature mismatch, linked chips and the context index.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_packets.h"
#include "cmmqs_ring.h"

namespace {

// Runs the chip's operations against plain memory: a register array, a ring buffer and a
// write-back block that the fixture owns and hands to a chip record. Make comes before any
// operation, since it picks the operation table for the line and attaches an empty ring. The
// effects are then read from the answers, from the register array, or from the ring through Walk.
// No hardware stands behind the array, so a register keeps the last value written to it. The clip
// flag and the break counter are globals that outlive a test, so tests set or sample them first.
class ChipOps : public ::testing::Test {
 protected:
  // Rebuilds the chip, the ring, its memory and the write-back block, so a test can switch lines
  // halfway. The register array is not cleared: values written under one line are still there
  // after the next Make.
  void Make(CmmqsChipLine line, ULONG ringDwords = 0x4000) {
    chip = CmmqsChip{};
    chip.line = line;
    chip.registers = registers.data();
    // The enumerator's number is the index of the operation table, so table and line have to be
    // set from the same argument.
    chip.ops = pCmmqsChipOps(static_cast<ULONG>(line));
    // Line A's table is shorter. The count has to match the table chosen above, because a slot
    // past the end must be answered without reading beyond it.
    chip.opCount = line == CmmqsChipLine::A ? CMMQS_CHIP_SLOTS_LINE_A : CMMQS_CHIP_SLOTS;
    chip.constructorWords[2] = 0x3FFF;
    chip.config.settings.MaximumContexts = 7;
    memory.assign(ringDwords, 0);
    wb = CmmqsWriteBackBlock{};
    ring = CmmqsRing{};
    vCmmqsRingInit(&ring, &chip);
    vCmmqsRingAttach(&ring, memory.data(), ringDwords, nullptr, &wb, 0);
    wb.flags = CMMQS_WB_READ_POINTER_WRITEBACK;
    chip.ring = &ring;
    chip.writeBack = &wb;
  }
  // Takes a byte address, as the chip's code does, and turns it into an index: 0x8760 / 4 =
  // 0x21D8. The array's 0x10000 dwords cover byte addresses below 0x40000.
  ULONG& reg(ULONG address) { return registers[address / 4]; }
  // Both arguments are pointer-sized, so a test can pass either a plain number or the address of
  // an argument array.
  ULONG_PTR Call(ULONG slot, ULONG_PTR a = 0, ULONG_PTR b = 0) { return ulCmmqsChipCall(&chip, slot, a, b); }
  // The processor reads everything up to the write pointer register.
  void Consume() { wb.readPointer = reg(CMMQS_REG_RING_WRITE_POINTER); }

  // What the ring holds up to its write index: type-0 register writes and type-3 packets.
  struct Seen {
    std::vector<std::pair<ULONG, ULONG>> writes;  // byte address, value
    std::vector<std::vector<ULONG>> packets;      // header and payload
  };
  // Decodes from dword 0 up to the write index, so it relies on a ring that has not wrapped. A
  // second Walk without a Make in between reports the earlier packets again, which is why some
  // tests look at the last entries.
  Seen Walk() const {
    Seen seen;
    for (ULONG i = 0; i < wb.writeIndex;) {
      ULONG h = memory[i];
      // The header stores the payload length less one in bits 16 to 29. For 0xC0044100 the field
      // is 4, so five dwords follow and the recorded packet has six, index 5 being its last.
      ULONG n = ((h >> 16) & 0x3FFF) + 1;
      if (h >> 30 == 0) {
        // A type-0 header carries the dword index of the first register; the values that follow go
        // to consecutive registers. Multiplying by 4 gives the byte addresses the tests compare
        // with.
        for (ULONG k = 0; k < n; ++k) seen.writes.push_back({((h & 0xFFFF) + k) * 4, memory[i + 1 + k]});
        i += n + 1;
      } else if (h >> 30 == 3) {
        // Opcode 0x10 is the no-operation packet. It is stepped over but not recorded, so padding
        // does not disturb the packet counts.
        if (((h >> 8) & 0xFF) != 0x10) seen.packets.emplace_back(&memory[i], &memory[i] + n + 1);
        i += n + 1;
      } else {
        // Any other header type is taken as a filler of a single dword with no payload.
        ++i;
      }
    }
    return seen;
  }
  // Each comparison adds 0 or 1, so the sum is the number of writes to that one address, whatever
  // their values.
  static ULONG CountWrites(const Seen& s, ULONG address) {
    ULONG n = 0;
    for (auto& w : s.writes) n += w.first == address;
    return n;
  }

  // The round brackets ask for 0x10000 zeroed dwords; braces would make a vector holding one
  // element. The vector is never resized, so the pointer Make stores in the chip stays valid.
  std::vector<ULONG> registers = std::vector<ULONG>(0x10000);
  std::vector<ULONG> memory;
  CmmqsWriteBackBlock wb{};
  CmmqsRing ring{};
  CmmqsChip chip{};
};

TEST_F(ChipOps, ReservedSlotsAnswerTheirFixedValuesOnEveryLine) {
  const std::pair<ULONG, ULONG_PTR> reserved[] = {
      {kChipReserved4, 0},  {kChipReserved18, 0},  {kChipReserved27, 0}, {kChipReserved48, 1},
      {kChipReserved54, 1}, {kChipReserved55, 1},  {kChipReserved67, 0}, {kChipReserved74, 2},
      {kChipReserved75, 0}, {kChipReserved76, 31}, {kChipReserved81, 1}, {kChipReserved85, 32},
      {kChipReserved93, 0}, {kChipReturnsOne, 1},  {kChipGetValueA, 256}, {kChipGetValueB, 1024},
  };
  for (CmmqsChipLine line : {CmmqsChipLine::A, CmmqsChipLine::B, CmmqsChipLine::C}) {
    Make(line);
    for (auto [slot, value] : reserved) EXPECT_EQ(Call(slot), value) << "slot " << slot;
  }
  // Line A's table ends before the direct flush: the call writes nothing.
  Make(CmmqsChipLine::A);
  EXPECT_EQ(Call(kChipFlushHostPathDirect), 0u);
  EXPECT_EQ(reg(0x5480), 0u);
  Make(CmmqsChipLine::C);
  Call(kChipFlushHostPathDirect);
  EXPECT_EQ(reg(0x5480), 1u);
}

// Make leaves the slot count of line B in place and only the table pointer is swapped, so the
// calls reach the base entries.
TEST_F(ChipOps, TheBaseTableBreaksOnUnsetSlotsAndAnswersSevenAtSlot76) {
  Make(CmmqsChipLine::B);
  chip.ops = pCmmqsChipBaseOps();
  // The counter is global and may already have counted breaks elsewhere, so only its growth is
  // compared. A growth of one over the two calls also shows that slot 76 does not break.
  ULONG breaks = g_ulCmmqsChipDebugBreaks;
  EXPECT_EQ(Call(kChipReserved76), 7u);
  EXPECT_EQ(Call(kChipFillSurface), 0u);
  EXPECT_EQ(g_ulCmmqsChipDebugBreaks, breaks + 1);
  wb.readPointer = 5;
  // The answer points eight bytes into the write-back block, not at its start.
  EXPECT_EQ(Call(kChipGetWriteBackBlock), reinterpret_cast<ULONG_PTR>(&wb) + 8);
}

// Each operation here answers from its arguments or from fields Make set, so the cases can share
// one chip.
TEST_F(ChipOps, CodesPoolKindsApertureWordsAndAlignment) {
  Make(CmmqsChipLine::B);
  for (ULONG code = 0; code < 64; ++code)
    EXPECT_EQ(Call(kChipCheckCode, code), code == 16 || code == 32 || code == 63 ? 207u : 0u) << code;
  // Kinds 1, 3 and 4 are accepted with 0 and the rest refused with 203. Kind 9 lies past this
  // table and must be refused as well.
  const ULONG kinds[8] = {203, 0, 203, 0, 0, 203, 203, 203};
  for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(Call(kChipCheckPoolKind, k, static_cast<ULONG_PTR>(-1)), kinds[k]) << k;
  EXPECT_EQ(Call(kChipCheckPoolKind, 9, static_cast<ULONG_PTR>(-1)), 203u);
  // size 0x40000 / 2 = 0x20000 -> 0x20000 & 0x3FE0 = 0; offset 0x5000 -> 5.
  ULONG in[4] = {2, 0x5000, 0x8000, 1};
  // 0x8000 has no bit in common with 0x3FE0, so the size part is 0 and 5 remains. Shifted left by
  // 2 that is 0x14, and with the top bit the word is 0x80000014.
  EXPECT_EQ(Call(kChipEncodeApertureWord, reinterpret_cast<ULONG_PTR>(in)), (((0x8000u & 0x3FE0) << 15 | 5) << 2) | 0x80000000);
  // Changing the first input from 2 to 1 has to drop the top bit of the word.
  in[0] = 1;
  EXPECT_FALSE(Call(kChipEncodeApertureWord, reinterpret_cast<ULONG_PTR>(in)) & 0x80000000);
  EXPECT_TRUE(Call(kChipIsAligned, 2048, 64));
  EXPECT_FALSE(Call(kChipIsAligned, 2049, 64));
  // 65 is no power of two. 2048 & 64 is 0, so a bare mask check would accept it, while the
  // division leaves 33.
  EXPECT_FALSE(Call(kChipIsAligned, 2048, 65));
  // The limit itself already counts as beyond: 0x3FFF is the value Make stores in the third
  // constructor word, and one less is still below it.
  EXPECT_TRUE(Call(kChipIsAtOrBeyondLimit, 0x3FFF));
  EXPECT_FALSE(Call(kChipIsAtOrBeyondLimit, 0x3FFE));
}

TEST_F(ChipOps, QueueThresholdsByLine) {
  Make(CmmqsChipLine::A);
  Call(kChipSetQueueThresholds);
  EXPECT_EQ(reg(0x8760), 0x2C10u);
  EXPECT_EQ(reg(0x8764), 0x40400000u);
  Make(CmmqsChipLine::C);
  // The settings are given more bits than the registers take. 0xFFFF arrives as 0x3F3F, six bits
  // for each byte, and 0xFF arrives as 0x3F.
  chip.config.settings.CsqFifoSizes = 0xFFFF;
  chip.config.settings.Meqthreshold = 0xFF;
  Call(kChipSetQueueThresholds);
  EXPECT_EQ(reg(0x8760), 0x3F3Fu);
  EXPECT_EQ(reg(0x8764), 0x3Fu);
}

// One request goes through all three lines. The address is 0x4000 into the window, and the
// expected words follow from that offset, the pitch of 256 and the height of 64.
TEST_F(ChipOps, SurfaceRegisterImages) {
  Make(CmmqsChipLine::B);
  CmmqsSurfaceRegisterRequest rq{};
  rq.windowStart = 0x1000'0000;
  rq.windowSize = 0x100'0000;
  rq.address = 0x1000'4000;
  rq.locationCode = 3;
  rq.pitch = 256;
  rq.height = 64;
  rq.formatIndex = 6;  // 32 bits
  ULONG image[7];
  ASSERT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &rq, image), 0u);
  EXPECT_EQ(image[1], 3u * 2 + 256);
  EXPECT_EQ(image[2], 0x40u);
  // The last 256-byte unit covered, inclusive: 0x4000 + 0x4000 = 0x8000, which is 128 units, less
  // one is 127. The size is pitch times height with no factor for the 32 bits.
  EXPECT_EQ(image[3], (0x4000u + 256 * 64) / 256 - 1);
  // Two counts, each stored less one: 256 / 8 = 32 units across gives 31, and 32 * 8 = 256 units
  // in all gives 255, placed from bit 10. The word is 0x3FC1F.
  EXPECT_EQ(image[5], (256u / 8 - 1) | (256u / 8 * 8 - 1) << 10);

  CmmqsSurfaceRegisterRequest outside = rq;
  // 256 bytes below the window's start. The next case takes the first address after its end, so
  // the end is exclusive.
  outside.address = 0x0FFF'FF00;
  EXPECT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &outside, image), CMMQS_REGISTERS_OUTSIDE_WINDOW);
  outside.address = rq.windowStart + rq.windowSize;
  EXPECT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &outside, image), CMMQS_REGISTERS_OUTSIDE_WINDOW);
  CmmqsSurfaceRegisterRequest tooBig = rq;
  // 256 * 0x10000 is 0x1000000, the size of the whole window. Starting 0x4000 into it, the surface
  // would run 0x4000 past the end, and that answer differs from the one for a start outside.
  tooBig.height = 0x10000;
  EXPECT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &tooBig, image), CMMQS_REGISTERS_SIZE_REFUSED);

  CmmqsSurfaceRegisterRequest eightBit = rq;
  eightBit.formatIndex = 2;
  Make(CmmqsChipLine::A);
  EXPECT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &eightBit, image), CMMQS_REGISTERS_FORMAT_REFUSED);
  // Line A takes this format only with the top bit of the eighth capability word set. Make has
  // just cleared the words, so the refusal above is the default.
  chip.caps[7] = 0x80000000;
  EXPECT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &eightBit, image), 0u);

  Make(CmmqsChipLine::C);
  rq.tiling[0] = 3;
  rq.tilingField = 5;
  ASSERT_EQ(ulCmmqsChipComputeSurfaceRegisters(&chip, &rq, image), 0u);
  // 3 goes in from bit 20 and 5 into the three bits below it, from bit 17: 0x106 | 0x300000 |
  // 0xA0000 = 0x3A0106.
  EXPECT_EQ(image[1], (3u * 2 + 256) | 3u << 20 | 5u << 17);
  // Same two counts as on line B, but line C places the second one a bit higher, from bit 11.
  EXPECT_EQ(image[5], (256u / 8 - 1) | (256u / 8 * 8 - 1) << 11);
}

// A fill puts one pattern dword at the destination through its CPU address and lets the engine
// copy it over the surface. Each case sits on a step boundary: 0x100000 bytes fit one step, one
// byte more needs a second.
TEST_F(ChipOps, LinearFillsAndCopiesGoInStepsOfAtMostOneMegabyte) {
  struct Case {
    CmmqsChipLine line;
    ULONGLONG bytes;
    ULONG steps;
  } cases[] = {
      {CmmqsChipLine::B, 0x100000, 1}, {CmmqsChipLine::B, 0x100001, 2}, {CmmqsChipLine::B, 0, 1},
      {CmmqsChipLine::C, 0x100000, 1}, {CmmqsChipLine::C, 0x100001, 2}, {CmmqsChipLine::C, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.line == CmmqsChipLine::B ? "B " : "C ") << c.bytes);
    Make(c.line);
    ULONG target = 0;
    CmmqsChipFill fill{};
    // Above 4 GB, so the high address word is 2 and an address cut to 32 bits would show.
    fill.destination = 0x2'0000'0000ull;
    fill.bytes = c.bytes;
    fill.destinationCpu = &target;
    fill.bitsPerPixel = 8;
    fill.value = 0x80;
    ASSERT_EQ(ulCmmqsChipFillSurface(&chip, &fill), 0u);
    // The 8-bit value 0x80 is repeated to fill the dword. With no bytes to fill, the CPU must not
    // touch the destination, even on line B, which still sends one step with a count of 0.
    EXPECT_EQ(target, c.bytes ? 0x80808080u : 0u);
    Seen seen = Walk();
    if (c.line == CmmqsChipLine::B) {
      ASSERT_EQ(CountWrites(seen, 0x8608), c.steps);
      for (auto& w : seen.writes) {
        if (w.first == 0x8608) {
          // The mask leaves out the low 21 bits, which hold the byte count. A full step of
          // 0x100000 needs bit 20, so 20 bits would not be enough.
          EXPECT_EQ(w.second & 0xFFE00000, 0xD0200000u) << "a fill's count word";
        }
      }
      if (c.steps == 2) {
        EXPECT_EQ(seen.writes.back().second, 0xD0200001u);  // the one byte left
        // Entries 5, 7 and 8 belong to the second step. Its destination is 0x2'0010'0000, one full
        // step on, while the source has not moved.
        EXPECT_EQ(seen.writes[8], std::make_pair(0x8630u, 2u)) << "the destination's high word";
        EXPECT_EQ(seen.writes[7], std::make_pair(0x8604u, 0x100000u));
        EXPECT_EQ(seen.writes[5], std::make_pair(0x8600u, 0u)) << "the source stays on the pattern";
      }
      if (!c.bytes) {
        EXPECT_EQ(seen.writes.back().second, 0xD0200000u);
      }
    } else {
      ASSERT_EQ(seen.packets.size(), c.steps);
      for (auto& p : seen.packets) {
        EXPECT_EQ(p[0], 0xC0044100u);
        EXPECT_EQ(p[1], 0u) << "the source is the pattern dword, held";
        EXPECT_TRUE(p[5] & 1u << 28);
      }
      if (c.steps == 2) {
        EXPECT_EQ(seen.packets[1][5] & 0x1FFFFF, 1u);
        EXPECT_EQ(seen.packets[1][3], 0x100000u);
      }
    }
  }
}

// Pitch 1024 and height 16 make the expected words easy to follow: 1024 / 8 - 1 = 127 and 1024 *
// 16 / 64 - 1 = 255.
TEST_F(ChipOps, LineACopiesChooseTheDataTypeFromTheBitsPerPixel) {
  Make(CmmqsChipLine::A);
  CmmqsChipFill copy{};
  copy.pitch = copy.sourcePitch = 1024;
  copy.height = 16;
  copy.source = 0x10000;
  copy.destination = 0x20000;
  copy.bitsPerPixel = 16;
  ASSERT_EQ(ulCmmqsChipCopySurface(&chip, &copy), 0u);
  Seen seen = Walk();
  ASSERT_EQ(seen.packets.size(), 1u);
  // The data type for 16 bits is 4, put in from bit 8, which makes the word 0x72CC34F0.
  EXPECT_EQ(seen.packets[0][1], 0x72CC30F0u | 4u << 8);
  ASSERT_EQ(seen.writes.size(), 5u);
  EXPECT_EQ(seen.writes[0], std::make_pair(0x8558u, ((1024u / 8 - 1) << 8 & 0x7FF00) | 1u));
  // 0x80000000 | 127 | 255 << 10 = 0x8003FC7F.
  EXPECT_EQ(seen.writes[2].second, 0x80000000u | (1024u / 8 - 1) | (1024u * 16 / 64 - 1) << 10);
  copy.bitsPerPixel = 24;
  EXPECT_EQ(ulCmmqsChipCopySurface(&chip, &copy), 22u);
  // A fill of a surface without a placed block writes base 0.
  CmmqsChipFill fill = copy;
  // The fill inherits the 24 bits per pixel the copy has just refused and still succeeds. It also
  // inherits destination 0x20000, so a base of 0 can only come from the cleared placed flag.
  fill.placed = 0;
  ASSERT_EQ(ulCmmqsChipFillSurface(&chip, &fill), 0u);
  seen = Walk();
  EXPECT_EQ(seen.writes.back(), std::make_pair(0x8568u, 0u));
  EXPECT_EQ(seen.writes[seen.writes.size() - 2], std::make_pair(0x8564u, 0u));
}

// The register array keeps what the last step wrote, so the values checked are those of the second
// step: 0x180000 - 0x100000 = 0x80000 bytes are left for it.
TEST_F(ChipOps, CopyByRegistersGivesUpOnAStepStillBusy) {
  Make(CmmqsChipLine::C);
  ULONGLONG in[4] = {0x1'0000'0000ull, 0x2000, 0x180000, 2};
  EXPECT_TRUE(Call(kChipCopyMemoryByRegisters, reinterpret_cast<ULONG_PTR>(in)));
  EXPECT_EQ(reg(0x8610), 0x80000u);
  EXPECT_EQ(reg(0x8604), 1u);
  EXPECT_EQ(reg(0x8608), 0x2000u + 0x100000);
  // Bit 31 marks the engine busy. Nothing ever clears it in the array, so the operation has to
  // stop waiting and answer false instead of hanging.
  reg(0x8680) = 0x80000000;
  EXPECT_FALSE(Call(kChipCopyMemoryByRegisters, reinterpret_cast<ULONG_PTR>(in)));
  in[2] = 0;
  // Still marked busy, but with a length of 0 there is no step to wait for.
  EXPECT_TRUE(Call(kChipCopyMemoryByRegisters, reinterpret_cast<ULONG_PTR>(in)));
  Make(CmmqsChipLine::B);
  in[2] = 16;
  EXPECT_FALSE(Call(kChipCopyMemoryByRegisters, reinterpret_cast<ULONG_PTR>(in))) << "line C only";
}

TEST_F(ChipOps, ClipRectangles) {
  Make(CmmqsChipLine::A);
  g_bCmmqsClipPending = false;
  // The second rectangle reaches below the bounds, to 500. The third lies wholly outside them, yet
  // it still takes its pair in a longer list.
  const CmmqsRect rects[6] = {{0, 0, 100, 100}, {10, 10, 50, 500}, {1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 10, 10}, {0, 0, 1, 1}};
  const CmmqsRect bounds = {5, 5, 200, 200};
  ULONG buffer[64] = {};
  ULONG* at = buffer;
  // Kind 3: one full-screen rectangle whatever the count.
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 3, &at, rects, 6, bounds), nullptr);
  EXPECT_EQ(at - buffer, 3);
  EXPECT_EQ(buffer[0] >> 16, 1u) << "two registers";
  // Kind 1 takes at most its list's maximum and answers the next rectangle; rectangles are cut.
  g_bCmmqsClipPending = false;
  at = buffer;
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 1, &at, rects, 6, bounds), rects + 4);
  // One header, then two dwords for each rectangle, its two corners.
  EXPECT_EQ(at - buffer, 1 + 2 * 4);
  EXPECT_EQ(buffer[1], 5u << 16 | 5u);
  // The second rectangle's far corner, y in the high half: 500 is cut to 200, and 50 stays.
  EXPECT_EQ(buffer[4], 200u << 16 | 50u);
  // A single refused rectangle sends nothing and leaves the pending flag.
  g_bCmmqsClipPending = false;
  at = buffer;
  const CmmqsRect empty = {10, 10, 10, 20};
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 1, &at, &empty, 1, bounds), nullptr);
  EXPECT_EQ(at, buffer);
  EXPECT_TRUE(g_bCmmqsClipPending);
  // The pending rectangle goes once with the next list.
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 1, &at, rects, 1, bounds), nullptr);
  EXPECT_EQ(at - buffer, 1 + 2 * 2);
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 7, &at, rects, 1, bounds), nullptr);
  // The position was not moved back, so the count of 5 left by the previous list must be
  // unchanged.
  EXPECT_EQ(at - buffer, 5) << "an unknown kind sends none";
}

// A pending rectangle never takes a list past what it holds: a fifth pair on line A's first list
// would be written into the registers after it, and kind 3 stays one rectangle.
TEST_F(ChipOps, APendingRectangleWaitsForAListWithRoom) {
  Make(CmmqsChipLine::A);
  const CmmqsRect rects[6] = {{0, 0, 10, 10}, {10, 0, 20, 10}, {20, 0, 30, 10}, {30, 0, 40, 10}, {40, 0, 50, 10}, {50, 0, 60, 10}};
  const CmmqsRect bounds = {0, 0, 100, 100};
  ULONG buffer[64] = {};
  ULONG* at = buffer;
  g_bCmmqsClipPending = true;
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 3, &at, rects, 1, bounds), nullptr);
  EXPECT_EQ(at - buffer, 3);
  EXPECT_EQ(buffer[0] >> 16, 1u) << "one rectangle, two registers";
  ASSERT_TRUE(g_bCmmqsClipPending);
  at = buffer;
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 1, &at, rects, 6, bounds), rects + 4);
  EXPECT_EQ(at - buffer, 1 + 2 * 4);
  EXPECT_EQ(buffer[0] >> 16, 7u) << "the list's four rectangles";
  EXPECT_TRUE(g_bCmmqsClipPending) << "still waiting for a list with room";
  at = buffer;
  // The two rectangles left over and the pending one make three pairs, which fit in the four: 1 +
  // 2 * 3 = 7 dwords.
  EXPECT_EQ(pCmmqsChipWriteClipRects(&chip, 1, &at, rects + 4, 2, bounds), nullptr);
  EXPECT_EQ(at - buffer, 1 + 2 * 3) << "the rest and the pending one";
}

TEST_F(ChipOps, ReprogrammingAfterAResetLeavesTheDisplaySlotsAlone) {
  Make(CmmqsChipLine::B);
  CmmqsChip::LayoutSlot layout{1, 0x100000, 1024};
  for (ULONG slot = 0; slot < 4; ++slot) ASSERT_EQ(ulCmmqsChipSetLayoutSlot(&chip, slot, &layout), 0u);
  EXPECT_EQ(ulCmmqsChipSetLayoutSlot(&chip, CMMQS_CHIP_LAYOUT_SLOTS, &layout), 17u);
  EXPECT_EQ(reg(0x2C14 + 24 * 2), 0x1000u);
  // The chip was reset: every register set reads 0.
  for (ULONG slot = 0; slot < CMMQS_CHIP_LAYOUT_SLOTS; ++slot) reg(0x2C14 + 24 * slot) = 0xDEAD;
  // Slots 0 and 2 are marked in the first mask and slot 1 in the second. Slots 0 and 1 are also
  // kept for the display, and being kept wins over being marked.
  const ULONG masks[2] = {1u << 0 | 1u << 2, 1u << 1};
  vCmmqsChipReprogramLayoutSlots(&chip, masks, 1u << 4 | 1u << 5);  // slots 0 and 1 kept for the display
  EXPECT_EQ(reg(0x2C14 + 24 * 0), 0xDEADu);
  EXPECT_EQ(reg(0x2C14 + 24 * 1), 0xDEADu);
  EXPECT_EQ(reg(0x2C14 + 24 * 2), 0x1000u) << "marked: programmed again";
  EXPECT_EQ(reg(0x2C14 + 24 * 3), 0u) << "not marked: cleared";
  EXPECT_EQ(chip.layouts[3].pitch, 0u);
  EXPECT_EQ(chip.committedSlotCount, CMMQS_CHIP_LAYOUT_SLOTS);
}

// With argument 1 the check records the register's value, with 0 it compares: 1 is recorded, 2 is
// found, and the mismatch bit is set. The submission has to clear the bit and record 2 as the new
// value.
TEST_F(ChipOps, AMismatchIsRecordedAgainByTheNextSubmissionAfterAQuiesce) {
  Make(CmmqsChipLine::B);
  chip.signatureRegisters[0] = 0x3000;
  reg(0x3000) = 1;
  vCmmqsChipCheckSignatures(&chip, 1);
  reg(0x3000) = 2;
  vCmmqsChipCheckSignatures(&chip, 0);
  ASSERT_TRUE(chip.state & CMMQS_CHIP_SIGNATURE_MISMATCH);
  const ULONG nop[2] = {0xC0001000, 0};
  ASSERT_TRUE(bCmmqsChipSubmitBody(&chip, CMMQS_SUBMIT_THROUGH_RING, nop, 2));
  EXPECT_FALSE(chip.state & CMMQS_CHIP_SIGNATURE_MISMATCH);
  EXPECT_EQ(chip.signatures[0], 2u);
  // The two dwords submitted are padded to 16, and the write pointer register shows they were
  // handed over.
  EXPECT_EQ(reg(CMMQS_REG_RING_WRITE_POINTER), 16u) << "the words went through the ring";
  EXPECT_FALSE(chip.state & CMMQS_CHIP_QUIESCED) << "a submission clears the quiesced bit";
}

TEST_F(ChipOps, DeferredWorkRunsOnce) {
  Make(CmmqsChipLine::C);
  // Static because the callback is a plain function pointer, so its lambda cannot capture a local.
  // It is set to 0 each time in case the test is repeated in one process.
  static int runs;
  runs = 0;
  chip.deferred = [](CmmqsChip*) { ++runs; };
  Call(kChipCompleteDeferred);
  EXPECT_EQ(runs, 0);
  chip.state |= CMMQS_CHIP_DEFERRED;
  Call(kChipCompleteDeferred);
  Call(kChipCompleteDeferred);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(chip.state & (CMMQS_CHIP_DEFERRED | CMMQS_CHIP_DEFERRED_DONE), CMMQS_CHIP_DEFERRED_DONE);
}

// On lines A and C the capability bits come before the configured maximum. On line B a maximum of
// 7 is cut to 3. On line C a maximum of 0 answers 7, and the top capability bit gives 1 where A
// and B give 0.
TEST_F(ChipOps, MaximumContextIndexByLine) {
  struct Case {
    CmmqsChipLine line;
    ULONG cap0, cap7, maximum, index;
  } cases[] = {
      {CmmqsChipLine::A, 0x80000000, 0, 7, 0}, {CmmqsChipLine::A, 0, 1u << 30, 7, 0},
      {CmmqsChipLine::A, 0, 1u << 3, 7, 3},    {CmmqsChipLine::A, 0, 0, 5, 5},
      {CmmqsChipLine::B, 0x80000000, 0, 7, 0}, {CmmqsChipLine::B, 0, 0, 2, 2},
      {CmmqsChipLine::B, 0, 0, 7, 3},          {CmmqsChipLine::C, 0x80000000, 0, 7, 1},
      {CmmqsChipLine::C, 0, 1u << 30, 7, 1},   {CmmqsChipLine::C, 0, 1u << 3, 7, 3},
      {CmmqsChipLine::C, 0, 0, 0, 7},          {CmmqsChipLine::C, 0, 0, 4, 4},
  };
  for (const Case& c : cases) {
    Make(c.line);
    chip.caps[0] = c.cap0;
    chip.caps[7] = c.cap7;
    chip.config.settings.MaximumContexts = c.maximum;
    EXPECT_EQ(Call(kChipComputeMaxContextIndex), c.index) << int(c.line) << " " << c.cap0 << " " << c.cap7;
    // The getter must return what the computation above stored, so the order of the two calls
    // matters.
    EXPECT_EQ(Call(kChipGetMaxContextIndex), c.index);
  }
}

TEST_F(ChipOps, AChipWideOperationRunsOnEveryLinkedChipInIndexOrder) {
  Make(CmmqsChipLine::B);
  std::vector<ULONG> registers2(0x10000), registers3(0x10000);
  // The copies share the first chip's ring and write-back block. Only the registers are replaced,
  // which is what lets the last check tell the chips apart.
  CmmqsChip second = chip, third = chip;
  second.registers = registers2.data();
  third.registers = registers3.data();
  ASSERT_TRUE(bCmmqsChipLink(&chip, &second));
  ASSERT_TRUE(bCmmqsChipLink(&chip, &third));
  EXPECT_EQ(second.deviceIdShift, 1u);
  EXPECT_EQ(third.deviceIdShift, 2u);
  static std::vector<CmmqsChip*> order;
  order.clear();
  // A private copy of the table, so one slot can be replaced without changing the shared table
  // other tests use.
  CmmqsChipOp ops[CMMQS_CHIP_SLOTS];
  for (ULONG i = 0; i < CMMQS_CHIP_SLOTS; ++i) ops[i] = chip.ops[i];
  ops[kChipPostingRead] = [](CmmqsChip* c, ULONG_PTR, ULONG_PTR) -> ULONG_PTR {
    order.push_back(c);
    return 0;
  };
  chip.ops = second.ops = third.ops = ops;
  ulCmmqsChipCallAll(&chip, kChipPostingRead);
  EXPECT_EQ(order, (std::vector<CmmqsChip*>{&chip, &second, &third}));
  // An empty entry ends the walk.
  chip.linked[1] = nullptr;
  order.clear();
  ulCmmqsChipCallAll(&chip, kChipPostingRead);
  EXPECT_EQ(order, (std::vector<CmmqsChip*>{&chip}));
  // Setting the queue thresholds on all chips reaches each chip's own registers.
  chip.ops = second.ops = third.ops = pCmmqsChipOps(1);
  chip.linked[1] = &second;
  ulCmmqsChipCallAll(&chip, kChipSetQueueThresholds);
  EXPECT_EQ(registers3[0x8760 / 4], 0x2C16u);
}

}  // namespace
