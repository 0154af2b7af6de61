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

}  // namespace
