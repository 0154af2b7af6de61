// The ring's command processor over a ring and a write-back block in plain memory.
#include <gtest/gtest.h>

#include <vector>

#include "sim/ring_processor.h"

namespace {

constexpr ULONGLONG kRingGpu = 0x100000;
constexpr ULONGLONG kBlockGpu = 0x200000;
constexpr ULONG kRingDwords = 64;  // size field 5: 256 bytes

class RingProcessorTest : public ::testing::Test {
 protected:
  RingProcessorTest() : ring(kRingDwords), block(256), processor(regs, [this](ULONGLONG gpu, ULONG bytes) {
    return translate(gpu, bytes);
  }) {}

  // The whole range must lie inside one of the two buffers; a range that crosses an end gets null,
  // just like an address outside both.
  void* translate(ULONGLONG gpu, ULONG bytes) {
    if (gpu >= kRingGpu && gpu + bytes <= kRingGpu + ring.size() * 4) return &ring[(gpu - kRingGpu) / 4];
    if (gpu >= kBlockGpu && gpu + bytes <= kBlockGpu + block.size() * 4) return &block[(gpu - kBlockGpu) / 4];
    return nullptr;
  }
  // Stores before notifying, because the processor reads its pointers back from regs.
  void write(ULONG address, ULONG value) {
    regs.Set(address, value);
    processor.Written(address, value);
  }
  // The chip's ring start: base, size, read-pointer write-back into the block at 128.
  void start(ULONG readPointer = 0) {
    // With the reset bit set, the write pointer write below moves the register without starting a
    // run. The bit is cleared only once both pointers agree.
    write(sim::kRingControlRegister, 5 | 0x80000000);
    write(sim::kRingBaseRegister, static_cast<ULONG>(kRingGpu >> 8));
    write(sim::kRingReadPointerSetRegister, readPointer);
    write(sim::kRingWritePointerRegister, readPointer);
    write(sim::kRingControlRegister, 5);
    write(sim::kRingReadPointerAddressLow, static_cast<ULONG>(kBlockGpu + 128));
    write(sim::kScratchAddressRegister, static_cast<ULONG>(kBlockGpu >> 8));
  }
  void submit(ULONG writePointer) { write(sim::kRingWritePointerRegister, writePointer); }

  // Declaration order matters: the processor refers to regs and reaches ring and block through
  // translate, so it is built last and destroyed first.
  std::vector<ULONG> ring, block;
  sim::RegisterAperture regs;
  sim::RingProcessor processor;
};

TEST_F(RingProcessorTest, ExecutesRegisterWritesSkipsPaddingAndWritesBackScratchTimestampsAndTheReadPointer) {
  start();
  write(sim::kScratchMaskRegister, 0x11);  // scratch 0 and 4
  const ULONG words[] = {
      0x00012140, 7, 8,                     // scratch 0 and 1 (0x8500, 0x8504)
      0x00002144, 0x55,                     // scratch 4 (0x8510)
      0x80000000,                           // filler
      0xC0044700, 0x514, static_cast<ULONG>(kBlockGpu + 8) | 1, 0x40000000, 0x1234, 0x1,  // end of pipe
      0xC0011000, 0xDEAD, 0xBEEF,           // a NOP's payload is never read
      0x80000000};
  std::copy(std::begin(words), std::end(words), ring.begin());
  // The packets take 3 + 2 + 1 + 6 + 3 + 1 = 16 dwords, so the write pointer lands just after the
  // last filler.
  submit(16);

  EXPECT_EQ(processor.Error(), "");
  EXPECT_EQ(regs.Get(0x8500), 7u);
  EXPECT_EQ(regs.Get(0x8504), 8u);
  EXPECT_EQ(block[0], 7u);   // mask bit 0
  EXPECT_EQ(block[1], 0u);   // scratch 1 not in the mask
  EXPECT_EQ(block[4], 0x55u);
  EXPECT_EQ(block[2], 0x1234u);  // end-of-pipe data at the packet's address, bits 0-1 ignored
  EXPECT_EQ(block[3], 1u);
  // Byte 128 of the block is dword 32, where the read pointer is written back.
  EXPECT_EQ(block[32], 16u);
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 16u);

  const auto& seen = processor.Consumed();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].type, 0u);
  EXPECT_EQ(seen[0].registerAddress, 0x8500u);
  EXPECT_EQ(seen[0].values, (std::vector<ULONG>{7, 8}));
  EXPECT_EQ(seen[2].type, 2u);
  EXPECT_EQ(seen[3].command.opcode, sim::kOpcodeEndOfPipe);
  EXPECT_EQ(seen[3].command.payload[0], 0x514u);
  // The NOP still counts its header and both payload dwords, although the payload is not acted on.
  EXPECT_EQ(seen[4].dwords, 3u);
  EXPECT_EQ(processor.ConsumedDwords(), 16u);
}

TEST_F(RingProcessorTest, GoesRoundTheEndOfTheRingAndWithoutWriteBackOnlyMovesTheRegister) {
  start(48);
  write(sim::kRingControlRegister, 5 | 1u << 27);
  // The count field 0xE means 15 payload dwords, so with the header the packet fills 16 and the
  // read pointer wraps to 0.
  ring[48] = 0xC00E1000;  // NOP covering 48..63
  ring[0] = 0x80000000;
  ring[1] = 0x00002144;
  ring[2] = 9;
  // From 48 to 3 round the end is 19 dwords: the NOP's 16, one filler and a two-dword register
  // write.
  submit(3);
  EXPECT_EQ(processor.Error(), "");
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 3u);
  EXPECT_EQ(regs.Get(0x8510), 9u);
  EXPECT_EQ(block[32], 0u);
  EXPECT_EQ(processor.Consumed().size(), 3u);
}

TEST_F(RingProcessorTest, AStalledProcessorReadsNothingUntilReleasedAndAResetRingNothing) {
  start();
  for (ULONG i = 0; i < 16; ++i) ring[i] = 0x80000000;
  processor.Stall(true);
  submit(16);
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 0u);
  // Releasing the stall consumes the queue by itself; no further write pointer write is needed.
  processor.Stall(false);
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 16u);

  write(sim::kRingControlRegister, 5 | 0x80000000);
  // The pointers now differ, 16 against 0, yet nothing may be read while the reset bit is set.
  submit(0);
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 16u);
  EXPECT_EQ(processor.Consumed().size(), 16u);
}

// stopsAt is the dword of the offending header, where the read pointer must remain; good packets
// before it are still consumed.
struct Malformed {
  const char* name;
  std::vector<ULONG> words;
  ULONG writePointer, stopsAt;
};

TEST_F(RingProcessorTest, MalformedPacketsStopTheProcessorWhereTheyStand) {
  const Malformed cases[] = {
      {"type 1", {0x80000000, 0x40000000}, 2, 1},
      {"other type 2", {0x80000001}, 1, 0},
      {"past the write pointer", {0x80000000, 0xC0031000, 0, 0}, 4, 1},
      {"register write past the write pointer", {0x00022144, 1, 2}, 3, 0},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(ring.begin(), ring.end(), 0);
    // An error is permanent for a processor, so each case gets a new one. The registers are set
    // directly because write() would drive the fixture's processor instead.
    sim::RingProcessor p(regs, [this](ULONGLONG gpu, ULONG bytes) { return translate(gpu, bytes); });
    regs.Set(sim::kRingControlRegister, 5);
    regs.Set(sim::kRingBaseRegister, static_cast<ULONG>(kRingGpu >> 8));
    regs.Set(sim::kRingReadPointerRegister, 0);
    std::copy(c.words.begin(), c.words.end(), ring.begin());
    regs.Set(sim::kRingWritePointerRegister, c.writePointer);
    p.Written(sim::kRingWritePointerRegister, c.writePointer);
    EXPECT_NE(p.Error(), "");
    EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), c.stopsAt);
    // Stopped for good: later submissions are not read.
    ring[c.writePointer] = 0x80000000;
    // A valid filler now follows, so a processor that had not stopped for good would have
    // something new to read.
    regs.Set(sim::kRingWritePointerRegister, c.writePointer + 1);
    p.Written(sim::kRingWritePointerRegister, c.writePointer + 1);
    EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), c.stopsAt);
  }
}

TEST_F(RingProcessorTest, ARingOutsideBackedMemoryOrAPointerOutsideTheRingIsNotRead) {
  start();
  // Base 0x9000 stands for address 0x900000, which translate does not back. Run returns quietly
  // there, leaving both the error and the read pointer alone.
  write(sim::kRingBaseRegister, 0x9000);
  submit(4);
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 0u);
  EXPECT_EQ(processor.Error(), "");
  write(sim::kRingBaseRegister, static_cast<ULONG>(kRingGpu >> 8));
  // Valid pointers are 0 to 63, so 64 is the first one outside; Run reports it before touching the
  // read pointer.
  submit(kRingDwords);
  EXPECT_NE(processor.Error(), "");
  EXPECT_EQ(regs.Get(sim::kRingReadPointerRegister), 0u);
}

}  // namespace

namespace {

// The indirect buffer the ring names runs on the GPU model from memory, its packets and all.
TEST_F(RingProcessorTest, TheModelRunsTheIndirectBuffersTheRingNames) {
  start();
  const ULONG inner[] = {0xC0016900, 0x10, 0x4242,                                              // context register 0xA010
                         0xC0044700, 0x514, static_cast<ULONG>(kBlockGpu + 0x40), 0x40000000, 5, 6};  // end of pipe
  std::copy(std::begin(inner), std::end(inner), block.begin());
  // The indirect packet carries the address low, the address high and a length of 9 dwords, which
  // is inner's 3 + 6. A filler brings the submission to 5.
  const ULONG words[] = {0xC0023200, static_cast<ULONG>(kBlockGpu), 0, 9, 0x80000000};
  std::copy(std::begin(words), std::end(words), ring.begin());
  submit(5);
  EXPECT_EQ(processor.Error(), "");
  EXPECT_EQ(processor.Model().Registers().Reg(0xA010), 0x4242u);
  // Offset 0x40 in the block is dword 16, so the inner end-of-pipe data lands in dwords 16 and 17.
  EXPECT_EQ(block[16], 5u);
  EXPECT_EQ(block[17], 6u);
  EXPECT_TRUE(processor.Model().Faults().empty());
  ASSERT_EQ(processor.Executed().size(), 1u);
  EXPECT_EQ(processor.Executed()[0].firstWord, 0xC0016900u);
}

// The copies the chip programs through registers reach the model: a family-6 ring's transfer
// registers written as type-0 words, and the family-8 copy unit written through the aperture.
TEST_F(RingProcessorTest, CopiesProgrammedThroughRegistersMoveTheirBytes) {
  // Every dword gets a different value, so a copy shifted by even one dword would show.
  for (ULONG i = 0; i < 32; ++i) block[i] = 0x01010101u * (i + 1);
  processor.Model().SetFamily(6);
  start();
  const ULONG source = static_cast<ULONG>(kBlockGpu), destination = static_cast<ULONG>(kBlockGpu + 0x200);  // clear of the write-back at 128
  // Source low, source high, destination low, destination high, then the byte count starts it.
  const ULONG words[] = {0x2180, source, 0x218D, 0, 0x2181, destination, 0x218C, 0, 0x2182, 0xC0200000 | 0x40};
  std::copy(std::begin(words), std::end(words), ring.begin());
  // Five one-register packets make 10 dwords. Header 0x2180 addresses register 0x2180 * 4 =
  // 0x8600, and the last packet asks for 0x40 bytes, the 16 dwords compared below.
  submit(10);
  EXPECT_EQ(processor.Error(), "");
  EXPECT_TRUE(processor.Model().Faults().empty());
  for (ULONG i = 0; i < 16; ++i) EXPECT_EQ(block[i], block[128 + i]) << "dword " << i;

  processor.Model().SetFamily(8);
  // The count is written last because it starts the copy. Source + 0x10 is dword 4, destination +
  // 0x40 is dword 144 and 0x20 bytes are 8 dwords; the first copy ended at dword 143, so a match
  // can only come from this one.
  const std::pair<ULONG, ULONG> unit[] = {
      {0x8600, source + 0x10}, {0x8604, 0}, {0x8608, destination + 0x40}, {0x860C, 0}, {0x8610, 0x20}};
  for (const auto& [address, value] : unit) write(address, value);
  EXPECT_TRUE(processor.Model().Faults().empty());
  for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(block[4 + i], block[144 + i]) << "dword " << i;
}

}  // namespace
