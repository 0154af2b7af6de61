// The command processor stand-in over the GPU model: fences retire and result writes land whatever
// the model makes of the rest of a buffer.
#include <gtest/gtest.h>

#include <vector>

#include "sim/command_processor.h"

namespace {

constexpr ULONGLONG kResults = 0x80000000ull;

TEST(CommandProcessor, AFaultIsRecordedAndTheBufferGoesOnToItsResultWrites) {
  std::vector<ULONG> results(16);
  sim::CommandProcessor processor;
  processor.SetMemory([&](ULONGLONG gpu, ULONG bytes) -> void* {
    if (gpu < kResults || gpu + bytes > kResults + results.size() * 4) return nullptr;
    return &results[(gpu - kResults) / 4];
  });
  processor.SetTimestamps(0x500, 0x10);
  const ULONG words[] = {
      0xC0036100, 0x1000, 0, 0x10, 1,          // a load from memory the test never gave the model
      0xC0016900, 0x10, 0x77,                  // context register 0xA010
      0xC0044700, 0x504, static_cast<ULONG>(kResults), 0x60000000, 0, 0,  // the next timestamp
  };
  const ULONGLONG stamp = processor.Submit(words, 14, 1);
  EXPECT_TRUE(processor.Done(stamp));
  EXPECT_EQ(results[0], 0x500u);
  EXPECT_EQ(processor.MemoryWrites(), 1u);
  EXPECT_EQ(processor.Model().Registers().Reg(0xA010), 0x77u);
  ASSERT_EQ(processor.Model().Faults().size(), 1u);
  EXPECT_EQ(processor.Model().Faults()[0].kind, sim::gpu::FaultKind::outOfRange) << processor.Model().Faults()[0].text;
  EXPECT_EQ(processor.Model().Faults()[0].buffer, "submission 1");
}

// The family-8 copy on the DMA engine as the layer submits it: the 3D buffer's end-of-pipe writes
// of 0 to block + 16 and 1 to block + 0; the DMA buffer's wait on + 0; the DMA copy; the 3D buffer
// that waits for + 16 to hold 1 and then reads the copied bytes; last the DMA buffer's signal on
// + 16. The 3D reader is held at its wait until the signal runs, so it reads what the DMA copy wrote.
class EngineOrder : public ::testing::Test {
 protected:
  static constexpr ULONGLONG kBlock = kResults, kSource = kResults + 0x100, kCopy = kResults + 0x200,
                             kRead = kResults + 0x300;
  EngineOrder() : memory(0x400 / 4, 0) {
    processor.SetMemory([this](ULONGLONG gpu, ULONG bytes) -> void* {
      if (gpu < kResults || gpu + bytes > kResults + memory.size() * 4) return nullptr;
      return &memory[(gpu - kResults) / 4];
    });
    for (ULONG i = 0; i < 16; ++i) memory[(kSource - kResults) / 4 + i] = 0xA0 + i;
    memory[4] = 1;  // the block's initial words: + 16 holds 1
  }
  static ULONG Low(ULONGLONG a) { return static_cast<ULONG>(a); }
  static std::vector<ULONG> EndOfPipe(ULONGLONG at, ULONG value) {
    return {0xC0044700, 0x504, Low(at) & ~3u, 0x20000000, value, 0};
  }
  ULONG At(ULONGLONG a) const { return memory[(a - kResults) / 4]; }
  std::vector<ULONG> GfxToDma() const {
    std::vector<ULONG> w = EndOfPipe(kBlock + 16, 0), one = EndOfPipe(kBlock, 1);
    w.insert(w.end(), one.begin(), one.end());
    return w;
  }
  // Waits for + 16, then copies the 64 DMA-copied bytes to kRead with CP_DMA.
  static std::vector<ULONG> WaitThenRead() {
    return {0xC0053C00, 0x115, Low(kBlock + 16), 0, 1, 0xFFFFFFFF, 10,
            0xC0044100, Low(kCopy), 0, Low(kRead), 0, 64};
  }
  const std::vector<ULONG> dmaWait{0x50200000, Low(kBlock), 0};
  const std::vector<ULONG> dmaCopy{0x30000000 | 16, Low(kCopy), Low(kSource), 0, 0};
  const std::vector<ULONG> dmaSignal{0x50600000, Low(kBlock + 16), 0};
  ULONGLONG Gfx(const std::vector<ULONG>& w) { return processor.Submit(w.data(), static_cast<ULONG>(w.size()), 1); }
  ULONGLONG Dma(const std::vector<ULONG>& w) {
    return processor.Submit(w.data(), static_cast<ULONG>(w.size()), 1, sim::CommandProcessor::dma);
  }
  void ExpectRead() {
    for (ULONG i = 0; i < 16; ++i) ASSERT_EQ(0xA0 + i, At(kRead + 4 * i)) << "dword " << i;
  }
  std::vector<ULONG> memory;
  sim::CommandProcessor processor;
};

TEST_F(EngineOrder, The3DReaderWaitsForTheDmaSignal) {
  Gfx(GfxToDma());
  Dma(dmaWait);
  EXPECT_EQ(0u, At(kBlock)) << "the DMA wait took the 3D engine's signal";
  Dma(dmaCopy);
  const ULONGLONG reader = Gfx(WaitThenRead());
  EXPECT_FALSE(processor.Done(reader)) << "held at its wait";
  EXPECT_EQ(1u, processor.Queued());
  EXPECT_EQ(0u, At(kRead)) << "nothing read before the signal";
  const ULONGLONG signal = Dma(dmaSignal);
  EXPECT_TRUE(processor.Done(reader));
  EXPECT_TRUE(processor.Done(signal));
  ExpectRead();
  EXPECT_TRUE(processor.Model().Faults().empty()) << processor.Model().Faults()[0].text;
}

// The DMA buffer submitted ahead of the 3D engine's end-of-pipe writes waits for them; a stamp is
// complete only with every earlier one.
TEST_F(EngineOrder, ADmaWaitHoldsItsCopyUntilThe3DEngineSignals) {
  memory[0] = 0;
  const ULONGLONG dma = Dma({0x50200000, Low(kBlock), 0, 0x30000000 | 16, Low(kCopy), Low(kSource), 0, 0});
  EXPECT_FALSE(processor.Done(dma));
  EXPECT_EQ(0u, At(kCopy));
  const ULONGLONG gfx = Gfx(GfxToDma());
  EXPECT_TRUE(processor.Done(dma) && processor.Done(gfx));
  EXPECT_EQ(0xA0u, At(kCopy));
  EXPECT_EQ(0u, At(kBlock));
}

// A wait nothing will signal: Finish runs the held buffer past it as a named endless wait.
TEST_F(EngineOrder, FinishEndsAWaitNothingSignals) {
  memory[4] = 0;
  Dma(dmaCopy);
  const ULONGLONG reader = Gfx(WaitThenRead());
  processor.Run();
  EXPECT_FALSE(processor.Done(reader));
  processor.Finish();
  EXPECT_TRUE(processor.Done(reader));
  ASSERT_EQ(1u, processor.Model().Faults().size());
  EXPECT_EQ(sim::gpu::FaultKind::endlessWait, processor.Model().Faults()[0].kind);
}

}  // namespace
