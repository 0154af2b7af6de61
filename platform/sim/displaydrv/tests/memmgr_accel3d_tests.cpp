// The memory manager stand-in: the client's view of each allocation is its own range.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/memmgr_accel3d.h"

namespace {

// Operation 18: an allocation of `bytes` from local memory; its handle.
ULONG Allocate(sim::MemoryManagerAccel3d& mm, ULONG bytes) {
  std::vector<ULONG> in(64, 0);
  in[1] = 0;  // local memory
  in[3] = bytes;
  in[4] = 0x1000;
  std::vector<BYTE> out(144);
  EXPECT_EQ(mm.Answer(18, static_cast<ULONG>(in.size() * 4), in.data(), static_cast<ULONG>(out.size()), out.data()), 0u);
  ULONG handle = 0;
  std::memcpy(&handle, out.data() + 8, 4);
  return handle;
}

// A client address inside one allocation's range never names another's memory: an allocation past
// 64 KB used to run into the process addresses of the ones after it.
TEST(MemoryManagerAccel3d, ProcessRangesOfAllocationsDoNotOverlap) {
  sim::MemoryManagerAccel3d mm;
  std::vector<ULONG> handles;
  for (ULONG bytes : {0x50000u, 0x1000u, 0x10000u, 0x10001u, 0x30u}) handles.push_back(Allocate(mm, bytes));
  for (ULONG a : handles)
    for (ULONG b : handles) {
      if (a == b) continue;
      const auto& x = mm.allocations.at(a);
      const auto& y = mm.allocations.at(b);
      ASSERT_NE(x.process, 0u);
      EXPECT_TRUE(x.process + x.size <= y.process || y.process + y.size <= x.process)
          << std::hex << x.process << "+" << x.size << " and " << y.process << "+" << y.size;
    }
}

// Operation 4 as accel3d sends it: kind 1 with a fence stamp, kind 4 at once.
ULONG Free(sim::MemoryManagerAccel3d& mm, ULONG handle, ULONG kind, ULONGLONG stamp) {
  ULONG in[12] = {48, kind, 0x300, handle, static_cast<ULONG>(stamp), static_cast<ULONG>(stamp >> 32)};
  return mm.Answer(4, sizeof(in), in, 0, nullptr);
}

// A buffer still queued may read what was freed after its fence: the memory stays behind its GPU
// address until the command processor completes that stamp, and goes at the first request after.
TEST(MemoryManagerAccel3d, AFreeAfterAFenceKeepsTheMemoryUntilTheStampCompletes) {
  sim::CommandProcessor processor;
  processor.SetAutoRun(false);
  sim::KernelServicesAccel3d services(processor);
  sim::MemoryManagerAccel3d& mm = services.memory;
  const ULONG filler = 0x80000000u;  // one type-2 packet
  const ULONGLONG stamp = processor.Submit(&filler, 1, 1);
  const ULONG fenced = Allocate(mm, 0x40000), now = Allocate(mm, 0x1000), past = Allocate(mm, 0x1000);
  const ULONGLONG gpu = mm.allocations.at(fenced).gpu;
  const auto heap = mm.allocations.at(fenced).heap;
  mm.allocations.at(fenced).storage[0] = 0x5A;

  EXPECT_EQ(Free(mm, fenced, 1, stamp), 0u);
  EXPECT_EQ(Free(mm, now, 4, 0), 0u);
  EXPECT_EQ(Free(mm, past, 1, stamp - 1), 0u);  // a stamp already completed
  EXPECT_FALSE(mm.allocations.count(now));
  EXPECT_FALSE(mm.allocations.count(past));
  BYTE* view = mm.GpuView(gpu, 0x40000);
  ASSERT_NE(view, nullptr) << "the queued buffer must still find the memory";
  EXPECT_EQ(view[0], 0x5A);
  EXPECT_EQ(Free(mm, fenced, 1, stamp), 102u) << "freed twice";
  EXPECT_EQ(mm.UsedBytes(heap), 0x40000u) << "not yet free for others";

  processor.Run();
  Allocate(mm, 0x1000);  // the next request releases it
  EXPECT_FALSE(mm.allocations.count(fenced));
  EXPECT_TRUE(mm.pendingFrees.empty());
  EXPECT_EQ(mm.GpuView(gpu, 4), nullptr);
  EXPECT_EQ(Free(mm, fenced, 4, 0), 102u);
}

}  // namespace
