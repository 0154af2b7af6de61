// The chip's ring on the miniport's command processor: what the chip submits is consumed, the
// read pointer and timestamps come back through the write-back block, and a stalled processor
// makes the waits time out without anything unread being overwritten.
#include <cstring>
#include <vector>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_pool.h"
#include "cmmqs_ring.h"
#include "cmmqs_wait.h"
#include "device_fixture.h"

namespace {

class RingOnTheBoard : public DeviceFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(miniport.BackPool(CMMQS_POOL_FRAME_BUFFER), 0u);
    chipArgumentRecord = miniport.Registers().ChipArgument();
    Create();
    chip = device->chip;
    ring = chip->ring;
    ASSERT_NE(ring, nullptr);
    ASSERT_NE(ring->base, nullptr);
    ASSERT_TRUE(ulCmmqsChipCall(chip, kChipStartRing));
    ulCmmqsChipCall(chip, kChipEnableReadPointerWriteBack);
    miniport.Processor().ClearConsumed();
  }
  sim::RingProcessor& processor() { return miniport.Processor(); }
  // Fillers and register writes the processor takes; `dwords` of them in one submission.
  bool submitFillers(ULONG dwords) {
    std::vector<ULONG> words(dwords, CMMQS_PACKET_FILLER);
    return bCmmqsRingSubmitWords(ring, words.data(), dwords);
  }

  CmmqsChip* chip = nullptr;
  CmmqsRing* ring = nullptr;
};

TEST_F(RingOnTheBoard, ASubmittedNopIsConsumedAndTheReadPointerComesBackThroughTheBlock) {
  ULONG at = chip->writeBack->writeIndex;
  const ULONG nop[] = {0xC0001000, 0};
  ASSERT_TRUE(bCmmqsRingSubmitWords(ring, nop, 2));
  EXPECT_EQ(processor().Error(), "");
  ASSERT_FALSE(processor().Consumed().empty());
  EXPECT_EQ(processor().Consumed()[0].offset, at);
  EXPECT_EQ(processor().Consumed()[0].header, 0xC0001000u);
  EXPECT_EQ(processor().ConsumedDwords(), 16u);  // the NOP and the fillers up to 64 bytes
  EXPECT_EQ(chip->writeBack->readPointer, chip->writeBack->writeIndex);
  EXPECT_EQ(ulCmmqsRingFreeDwords(ring), ring->sizeDwords - 1);
}

TEST_F(RingOnTheBoard, TheEndOfPipeTimestampIsWrittenBackAndItsWaitPasses) {
  LONGLONG stamp = chip->completedTimestamps[0] + 1;
  ULONG reports = ring->hangReports + chip->hangReports;
  ASSERT_TRUE(ulCmmqsChipCall(chip, kChipEmitTimestampAndRetire, reinterpret_cast<ULONG_PTR>(&stamp)));
  EXPECT_EQ(chip->writeBack->retiredTimestamp, stamp);
  EXPECT_TRUE(bCmmqsTimestampPassed(chip, stamp));
  EXPECT_EQ(ring->hangReports + chip->hangReports, reports);
  bool sawEvent = false;
  for (const sim::RingPacket& p : processor().Consumed())
    if (p.command.opcode == sim::kOpcodeEndOfPipe) {
      sawEvent = true;
      EXPECT_EQ(p.command.payload[0], 0x514u);
    }
  EXPECT_TRUE(sawEvent);
}

TEST_F(RingOnTheBoard, SubmissionsGoRoundTheRingManyTimesWithNothingMalformed) {
  ULONGLONG before = processor().ConsumedDwords();
  ULONG rounds = 0, last = chip->writeBack->writeIndex;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(submitFillers(0x3000 + 7 * i)) << i;
    if (chip->writeBack->writeIndex < last) ++rounds;
    last = chip->writeBack->writeIndex;
    ASSERT_EQ(chip->writeBack->readPointer, chip->writeBack->writeIndex) << i;
  }
  EXPECT_GE(rounds, 1u);
  EXPECT_EQ(processor().Error(), "");
  EXPECT_GT(processor().ConsumedDwords() - before, ULONGLONG{ring->sizeDwords});
}

// The board changes a signature register: the next wrap marks the chip and goes on, and the next
// submission records the signatures again after a quiesce, all consumed by the processor.
TEST_F(RingOnTheBoard, ASignatureChangedOnTheBoardIsFoundAtTheWrapAndRecordedByTheNextSubmission) {
  chip->signatureRegisters[0] = 0x3000;
  miniport.Registers().Set(0x3000, 1);
  vCmmqsChipCheckSignatures(chip, 1);
  miniport.Registers().Set(0x3000, 2);
  ULONG last = chip->writeBack->writeIndex;
  bool wrapped = false;
  for (int i = 0; i < 40 && !wrapped; ++i) {
    ASSERT_TRUE(submitFillers(0x3000));
    wrapped = chip->writeBack->writeIndex < last;
    last = chip->writeBack->writeIndex;
  }
  ASSERT_TRUE(wrapped);
  EXPECT_TRUE(chip->state & CMMQS_CHIP_SIGNATURE_MISMATCH);
  EXPECT_EQ(chip->writeBack->readPointer, chip->writeBack->writeIndex);

  const ULONG nop[2] = {0xC0001000, 0};
  ASSERT_TRUE(bCmmqsChipSubmitBody(chip, CMMQS_SUBMIT_THROUGH_RING, nop, 2));
  EXPECT_FALSE(chip->state & CMMQS_CHIP_SIGNATURE_MISMATCH);
  EXPECT_EQ(chip->signatures[0], 2u);
  EXPECT_EQ(chip->writeBack->readPointer, chip->writeBack->writeIndex);
  EXPECT_EQ(processor().Error(), "");
}

// A stalled processor: the wait for room times out and the reservation fails with nothing
// written over unread words; once the processor catches up, submissions work again.
TEST_F(RingOnTheBoard, AStalledProcessorFailsTheReservationWithoutOverwritingAndCatchingUpRecovers) {
  EngTestSetVirtualTime(true);
  processor().Stall(true);
  ULONG reports = ring->hangReports;
  int accepted = 0;
  while (submitFillers(0x3000)) {
    ASSERT_LT(++accepted, 100);
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(ring->hangReports, reports);
  // Every word between the read pointer and the write index is still the processor's to read.
  ULONG rp = miniport.Registers().Get(CMMQS_REG_RING_READ_POINTER);
  ULONG wp = miniport.Registers().Get(CMMQS_REG_RING_WRITE_POINTER);
  EXPECT_EQ(wp, chip->writeBack->writeIndex);
  ULONG unread = (wp + ring->sizeDwords - rp) % ring->sizeDwords;
  EXPECT_GE(unread, ULONG(accepted) * 0x3000);

  processor().Stall(false);
  EXPECT_EQ(processor().Error(), "");
  EXPECT_EQ(chip->writeBack->readPointer, chip->writeBack->writeIndex);
  EXPECT_TRUE(submitFillers(0x3000));
  EXPECT_EQ(processor().Error(), "");
}

}  // namespace
