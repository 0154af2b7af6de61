// The memory manager stand-in: the client's view of each allocation is its own range.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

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

}  // namespace
