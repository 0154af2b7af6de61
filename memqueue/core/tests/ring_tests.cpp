// Command ring: reservation, wrap, NOP fill, commit padding, staging and the time-out path,
// against a small command processor that consumes what the write pointer register publishes.
#include <gtest/gtest.h>

#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_packets.h"
#include "cmmqs_ring.h"

namespace {

// Runs the ring code with no device: registers, ring memory, staging copy and write-back block are
// plain members that a test can read and set. Make wires them to the ring and has to come before
// the other helpers; Place then moves an empty ring to a chosen index. A test reserves room,
// writes words and commits or submits them, which moves the write index and the write pointer
// register. Consume plays the processor: it walks from the read pointer to that register and
// stores the new read pointer, which frees the room again.
class Ring : public ::testing::Test {
 protected:
  void Make(ULONG sizeDwords, ULONG headSize = 0, bool staging = false) {
    chip.line = CmmqsChipLine::B;
    chip.registers = registers.data();
    // Sized before the attach, which is given raw data() pointers: a later resize could move the
    // storage and leave the ring pointing at freed memory.
    memory.assign(sizeDwords, 0);
    if (staging) stage.assign(sizeDwords, 0);
    vCmmqsRingInit(&ring, &chip);
    vCmmqsRingAttach(&ring, memory.data(), sizeDwords, staging ? stage.data() : nullptr, &wb, headSize);
    wb.flags = CMMQS_WB_READ_POINTER_WRITEBACK;
  }
  // The processor has read everything up to `at`, and the CPU writes from there.
  void Place(ULONG at) {
    wb.writeIndex = at;
    wb.readPointer = at;
    ring.writePosition = ring.base + at;
    // The result is dropped; the call lets the ring take in the indices just set by hand.
    ulCmmqsRingFreeDwords(&ring);
  }
  ULONG WritePointerRegister() const { return registers[CMMQS_REG_RING_WRITE_POINTER / 4]; }
  // Reads from the read pointer to the write pointer register, keeping every non-padding word.
  void Consume() {
    // Types 3 and 0 are as long as their count field plus 2, so 0xC0054400 with count 5 is 7
    // dwords; other types are one dword. The loop ends only when the lengths land exactly on the
    // write pointer, and copying a packet in one piece relies on it not crossing the ring's end.
    ULONG rp = wb.readPointer, wp = WritePointerRegister(), size = ring.sizeDwords;
    while (rp != wp) {
      ULONG h = memory[rp];
      ULONG len = 1;
      if (h >> 30 == 3) {
        len = ((h >> 16) & 0x3FFF) + 2;
        // NOPs are left out as padding, so that seen can be compared with what a test wrote.
        if (((h >> 8) & 0xFF) != 0x10) seen.insert(seen.end(), &memory[rp], &memory[rp] + len);
      } else if (h >> 30 == 0) {
        len = ((h >> 16) & 0x3FFF) + 2;
        seen.insert(seen.end(), &memory[rp], &memory[rp] + len);
      }
      rp = (rp + len) % size;
    }
    wb.readPointer = rp;
  }
  CmmqsChip chip{};
  std::vector<ULONG> registers = std::vector<ULONG>(0x4000);
  std::vector<ULONG> memory, stage, seen;
  CmmqsWriteBackBlock wb{};
  CmmqsRing ring{};
};

TEST_F(Ring, WrapFillsTheEndWithNopsInPiecesOfTheLongestNop) {
  // A NOP is its count plus 2 dwords: 0xC01E1000 has count 30 and fills the 32 from 224. In the
  // large ring 0xFFFD1000 covers 0x3FFF dwords. From 0xC000 that leaves one, too short for a NOP,
  // so a filler ends it; from 0xBFFF it leaves two, the shortest NOP.
  struct Case {
    ULONG size, at, reserve;
    std::vector<std::pair<ULONG, ULONG>> words;  // ring index, word
  } cases[] = {
      // 16 dwords reserved from 32 before the end need 32: reaching the end wraps.
      {256, 224, 16, {{224, 0xC01E1000}}},
      {0x10000, 0xC000, 0x4000, {{0xC000, 0xFFFD1000}, {0xFFFF, 0x80000000}}},
      {0x10000, 0xBFFF, 0x4000, {{0xBFFF, 0xFFFD1000}, {0xFFFE, 0xC0001000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Make(c.size);
    Place(c.at);
    ULONG* at = pCmmqsRingReserve(&ring, c.reserve);
    ASSERT_EQ(at, ring.base);
    for (auto [i, word] : c.words) EXPECT_EQ(memory[i], word) << i;
    EXPECT_EQ(wb.writeIndex, 0u);
    // The wrap is published by the reservation itself, before anything is committed.
    EXPECT_EQ(WritePointerRegister(), 0u);
  }
}

TEST_F(Ring, ReservationShortOfTheEndDoesNotWrap) {
  Make(256);
  Place(224);
  ULONG* at = pCmmqsRingReserve(&ring, 13);  // needs 16, ends before the last dword
  EXPECT_EQ(at, ring.base + 224);
}

TEST_F(Ring, CommitsEndOn64ByteBoundariesWithFillers) {
  Make(1024);
  // Nothing consumes here, so the ring must be large enough for all five commits together.
  for (ULONG n : {1u, 5u, 14u, 16u, 17u}) {
    SCOPED_TRACE(n);
    ULONG start = wb.writeIndex;
    ULONG* at = pCmmqsRingReserve(&ring, n);
    ASSERT_NE(at, nullptr);
    // Bare headers will do, as nothing parses them; they only have to differ from the filler.
    for (ULONG i = 0; i < n; ++i) at[i] = ulCmmqsType0(0x8000 + 4 * i);
    vCmmqsRingCommit(&ring, at + n);
    EXPECT_EQ(wb.writeIndex % 16, 0u);
    for (ULONG i = start + n; i < wb.writeIndex; ++i) EXPECT_EQ(memory[i], CMMQS_PACKET_FILLER);
    EXPECT_EQ(ring.pending, 0u);
  }
}

TEST_F(Ring, SubmissionEndingAtTheRingEndRestartsAtTheHead) {
  for (ULONG head : {0u, 1u, 8u}) {
    SCOPED_TRACE(head);
    Make(256, head);
    Place(240);
    wb.readPointer = 100;  // the processor is past the head
    ulCmmqsRingSubmit(&ring, ring.base + 256, false);
    EXPECT_EQ(wb.writeIndex, head);
    EXPECT_EQ(WritePointerRegister(), head);
    // A head of 1 is too short for a NOP and gets a filler; a head of 8 gets one NOP with count 6,
    // so 6 + 2 dwords.
    if (head == 1) {
      EXPECT_EQ(memory[0], CMMQS_PACKET_FILLER);
    }
    if (head == 8) {
      EXPECT_EQ(memory[0], 0xC0061000u);
    }
  }
}

TEST_F(Ring, StagedWordsAreWhatTheProcessorReads) {
  Make(256, 1, true);
  std::vector<ULONG> written;
  // 40 rounds of 7 words are 280 dwords even without padding, so they pass the end of the
  // 256-dword ring.
  for (int round = 0; round < 40; ++round) {
    ULONG* at = pCmmqsRingReserve(&ring, 7);
    ASSERT_NE(at, nullptr) << round;
    ASSERT_GE(at, stage.data());
    ASSERT_LT(at, stage.data() + stage.size());
    ULONG words[7] = {ulCmmqsType0(0x8500, 2), ULONG(round), 0xABC, ulCmmqsType3(0x47, 3), 1, 2, 3};
    std::copy(words, words + 7, at);
    written.insert(written.end(), words, words + 7);
    ASSERT_EQ(ulCmmqsRingSubmit(&ring, at + 7, false), 0u);
    Consume();
    ULONG wi = wb.writeIndex;
    // The whole ring is compared, so padding and wrap NOPs must reach the ring memory as well as
    // the packets.
    for (ULONG i = 0; i < 256; ++i) ASSERT_EQ(memory[i], stage[i]) << i << " wi " << wi;
  }
  EXPECT_EQ(seen, written);
}

TEST_F(Ring, StalledProcessorFailsTheReservationUntilItCatchesUp) {
  Make(256);
  ASSERT_TRUE(bCmmqsRingSubmitWords(&ring, std::vector<ULONG>(200, CMMQS_PACKET_FILLER).data(), 200));
  std::vector<ULONG> before = memory;
  ULONG wi = wb.writeIndex;
  EXPECT_EQ(pCmmqsRingReserve(&ring, 40), nullptr);  // would wrap over unread words
  // Not even the NOPs for the wrap may be written before the room is known to be free.
  EXPECT_EQ(memory, before);
  EXPECT_EQ(wb.writeIndex, wi);
  EXPECT_EQ(ring.hangReports, 1u);
  Consume();
  EXPECT_NE(pCmmqsRingReserve(&ring, 40), nullptr);
}

TEST_F(Ring, LostDeviceAndOversizedCommandsTouchNothing) {
  Make(256);
  ring.deviceState = CMMQS_RING_LOST;
  ULONG* at = pCmmqsRingReserve(&ring, 4);
  // The reservation still hands out memory on a lost device; it is the submission that reports the
  // state and publishes nothing.
  EXPECT_EQ(ulCmmqsRingSubmit(&ring, at + 4, false), CMMQS_RING_LOST);
  EXPECT_EQ(WritePointerRegister(), 0u);
  EXPECT_EQ(ring.pending, 0u);
  ring.deviceState = 0;
  std::vector<ULONG> before = memory;
  std::vector<ULONG> big(256, CMMQS_PACKET_FILLER);
  // 250 dwords round up to 256, but an empty ring has at most 255 free, so waiting could never
  // help.
  EXPECT_FALSE(bCmmqsRingSubmitWords(&ring, big.data(), 250));
  EXPECT_EQ(memory, before);
}

TEST_F(Ring, ARingWithoutMemoryTakesNothing) {
  CmmqsRing bare{};
  vCmmqsRingInit(&bare, &chip);
  EXPECT_EQ(pCmmqsRingReserve(&bare, 4), nullptr);
  const ULONG words[2] = {1, 2};
  EXPECT_FALSE(bCmmqsRingSubmitWords(&bare, words, 2));
}

TEST_F(Ring, PendingFlushStartsTheReservationWithItsPacket) {
  Make(256);
  chip.state |= CMMQS_CHIP_FLUSH_PENDING;
  ULONG* at = pCmmqsRingReserve(&ring, 2);
  // The flush takes two register writes in front of the caller's words: count 1 makes 3 dwords and
  // count 0 makes 2, together 5.
  EXPECT_EQ(at, ring.base + 5);
  EXPECT_EQ(memory[0], 0x00012012u);
  EXPECT_EQ(memory[3], 0x00002011u);
  EXPECT_EQ(memory[4], 0x02001537u);
  vCmmqsRingCommit(&ring, at + 2);
  EXPECT_FALSE(chip.state & CMMQS_CHIP_FLUSH_PENDING);
}

TEST_F(Ring, TimestampPacketsOnEveryLine) {
  for (CmmqsChipLine line : {CmmqsChipLine::A, CmmqsChipLine::B, CmmqsChipLine::C}) {
    Make(256);
    // Set after Make, which puts the chip back on line B.
    chip.line = line;
    chip.ring = &ring;
    chip.scratchTimestamps = 0;
    chip.writeBackGpuAddress = 0x12'3456789Bull;
    ASSERT_TRUE(bCmmqsChipEmitTimestamp(&chip, 0x1'00000002ll));
    EXPECT_EQ(memory[0], 0xC0044700u);
    EXPECT_EQ(memory[1], CMMQS_END_OF_PIPE_EVENT);
    EXPECT_EQ(memory[2], 0x34567898u);
    EXPECT_EQ(memory[3], 0x40000012u);
    EXPECT_EQ(memory[4], 2u);
    EXPECT_EQ(memory[5], 1u);
    EXPECT_EQ(WritePointerRegister(), 16u);
    chip.scratchTimestamps = 1;
    ASSERT_TRUE(bCmmqsChipEmitTimestamp(&chip, 7));
    // The second submission starts at dword 16, after the padded first one, and its flush length
    // depends on the line.
    ULONG flushDwords = line == CmmqsChipLine::C ? 5 : 11;
    EXPECT_EQ(memory[16 + 1], line == CmmqsChipLine::C ? 0x1E080FFFu : 0x9600FFFFu);
    EXPECT_EQ(memory[16 + flushDwords + 2], 0x00012140u);
    EXPECT_EQ(memory[16 + flushDwords + 3], 7u);
  }
}

TEST_F(Ring, EngineSetUpPackets) {
  Make(256);
  chip.ring = &ring;
  chip.line = CmmqsChipLine::A;
  chip.maxContextIndex = 13;
  chip.deviceIdShift = 1;
  chip.lastContext = 4;
  ASSERT_TRUE(bCmmqsChipWriteMeInitialize(&chip));
  std::vector<ULONG> me(memory.begin(), memory.begin() + 7);
  EXPECT_EQ(me, (std::vector<ULONG>{0xC0054400, 1, 3, 5, 0x20000, 0xFFFF0000, 0x1000}));
  EXPECT_FALSE(chip.state & CMMQS_CHIP_ME_INIT);
  ASSERT_TRUE(bCmmqsChipWriteContextControl(&chip, 4));
  ASSERT_TRUE(bCmmqsChipWriteContextControl(&chip, 5));
  // Each submission is padded to 16 dwords, so the packets start at 0, 16, 32, 48 and 64. Context
  // 4 equals lastContext and sets no low bits; context 5 does.
  EXPECT_EQ(memory[16 + 1], 0x80000000u);
  EXPECT_EQ(memory[32 + 1], 0x800000FFu);
  chip.line = CmmqsChipLine::C;
  ASSERT_TRUE(bCmmqsChipWriteContextControl(&chip, 5));
  EXPECT_EQ(memory[48 + 1], 0x80003FFBu);
  chip.fullFlush = 1;
  ASSERT_TRUE(bCmmqsChipWriteCacheFlush(&chip));
  EXPECT_EQ(memory[64], 0xC0034300u);
  EXPECT_EQ(memory[65], 0x89900000u);
  // Count 3 makes the flush 5 dwords, 64 to 68, so padding begins at 69.
  EXPECT_EQ(memory[69], CMMQS_PACKET_FILLER);
}

TEST_F(Ring, ScanlineWaitSwapsTheTimingHalves) {
  Make(256);
  chip.line = CmmqsChipLine::C;
  registers[0x7A34 / 4] = 0x0123'0456;
  ULONG words[9] = {};
  EXPECT_EQ(pCmmqsWriteScanlineWait(&chip, 2, words), words + 9);
  EXPECT_EQ(words[2], 0x1DC2u);
  // 0x01230456 goes out as 0x84560123: halves exchanged, top bit set.
  EXPECT_EQ(words[3], 0x80000000u | 0x0456u << 16 | 0x0123u);
  EXPECT_EQ(words[8], 0x02000000u | 0x1DEE);
}

}  // namespace
