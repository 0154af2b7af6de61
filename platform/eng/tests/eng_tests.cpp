#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <thread>

#include "eng/eng_checked.h"
#include "eng/eng_test.h"

namespace {

// Shared by the pool tests, some of which expect a live count of exactly 0, so a block leaked
// under this tag in one test can fail another.
constexpr ULONG kTag = MakePoolTag("TEST");

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { EngTestSetVirtualTime(true); }
  // gtest runs this even after a failed ASSERT, so later tests do not inherit the virtual clock.
  void TearDown() override { EngTestSetVirtualTime(false); }
};

TEST(EngMemory, CountsLiveBlocksPerTagAndZeroFills) {
  size_t before = EngTestLiveAllocations(kTag);
  auto* p = static_cast<uint8_t*>(EngAllocMem(FL_ZERO_MEMORY, 64, kTag));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before + 1);
  EngFreeMem(p);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
  // The first letter lands in the lowest byte: D is 0x44, Z 0x5A, Y 0x59 and N 0x4E, which read
  // from the top give 0x4E595A44.
  EXPECT_EQ(MakePoolTag("DZYN"), 0x4E595A44u);
}

TEST(EngMemory, InjectedFailureHitsTheChosenAllocationOnce) {
  // The index counts from 0 over allocations with this tag: a is number 0, other has another tag
  // and is not counted, b is number 1 and fails, and c succeeds again.
  EngTestFailAllocation(kTag, 1);
  void* a = EngAllocMem(0, 8, kTag);
  void* other = EngAllocMem(0, 8, MakePoolTag("OTHR"));
  void* b = EngAllocMem(0, 8, kTag);
  void* c = EngAllocMem(0, 8, kTag);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  EngFreeMem(a);
  EngFreeMem(other);
  EngFreeMem(c);
}

// A size from outside can ask for gigabytes; the pool refuses what the platform's could never give.
TEST(EngMemory, ABlockLargerThanAPoolFailsAndCountsNothing) {
  // One byte over 256 MiB. A refused request must leave the live count alone, as there is no block
  // to free later.
  EXPECT_EQ(EngAllocMem(0, (256u << 20) + 1, kTag), nullptr);
  EXPECT_EQ(EngAllocMem(0, 0x7FFFFF00u, kTag), nullptr);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
  void* largest = EngAllocMem(FL_ZERO_MEMORY, 4u << 20, kTag);
  EXPECT_NE(largest, nullptr);
  EngFreeMem(largest);
}

TEST(EngMemory, UserMemoryIsCountedApart) {
  void* u = EngAllocUserMem(100, kTag);
  EXPECT_EQ(EngTestLiveUserAllocations(kTag), 1u);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
  EngFreeUserMem(u);
  EXPECT_EQ(EngTestLiveUserAllocations(kTag), 0u);
}

TEST(EngMemoryDeath, FreeingAFreedBlockAborts) {
  void* p = EngAllocMem(0, 8, kTag);
  EngFreeMem(p);
  EXPECT_DEATH(EngFreeMem(p), "not live");
}

// The checks themselves, whatever mode the run was started in.
class CheckedPools : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // The run may have been started in a checked mode, so the earlier mode is kept and put back
    // rather than set to 0.
    before_ = EngTestCheckedPoolMode();
    EngTestSetCheckedPoolMode(GetParam());
  }
  void TearDown() override { EngTestSetCheckedPoolMode(before_); }
  int before_ = 0;
};
using CheckedPoolsDeath = CheckedPools;

constexpr int kAtEnd = 1, kAtStart = 2;
INSTANTIATE_TEST_SUITE_P(Modes, CheckedPools, ::testing::Values(kAtEnd, kAtStart));
// gtest treats the alias as a suite of its own, so it needs its own instantiation for its tests to
// run.
INSTANTIATE_TEST_SUITE_P(Modes, CheckedPoolsDeath, ::testing::Values(kAtEnd, kAtStart));

// Being volatile, it keeps the compiler from dropping the faulty reads whose results nothing else
// uses.
volatile uint8_t g_sink;

TEST_P(CheckedPools, BlocksAreFilledCountedAlignedAndNotReusedAtOnce) {
  const size_t before = EngTestLiveAllocations(kTag);
  auto* fresh = static_cast<uint8_t*>(EngAllocMem(0, 37, kTag));
  auto* zeroed = static_cast<uint8_t*>(EngAllocMem(FL_ZERO_MEMORY, 37, kTag));
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 37; ++i) {
    // Memory not asked to be zeroed carries a fixed fill, so code that reads it before writing
    // does not find zeros by luck.
    EXPECT_EQ(fresh[i], 0xCD) << i;
    EXPECT_EQ(zeroed[i], 0) << i;
  }
  EXPECT_EQ(reinterpret_cast<uintptr_t>(fresh) % 16, 0u);
  EXPECT_EQ(EngTestKernelBlockBytes(fresh), 37u);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before + 2);
  const size_t held = EngTestQuarantinedBlocks();
  EngFreeMem(fresh);
  EXPECT_EQ(EngTestKernelBlockBytes(fresh), 0u);
  // The freed block goes into quarantine. If that already held 4096 blocks, the oldest leaves and
  // the count stays at 4096.
  EXPECT_EQ(EngTestQuarantinedBlocks(), std::min<size_t>(held + 1, 4096));
  void* next = EngAllocMem(0, 37, kTag);
  // The freed address is still held in quarantine, so a request of the same size must get another
  // one.
  EXPECT_NE(next, fresh);
  EngFreeMem(next);
  EngFreeMem(zeroed);
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
}

TEST_P(CheckedPools, ManyBlocksComeAndGoWithinTheQuarantineBound) {
  // More frees than the quarantine holds: the oldest leave, the address space stays bounded.
  std::vector<void*> blocks;
  // Three rounds free 9000 blocks, more than twice the bound of 4096. Sizes run from 64 to 263
  // bytes.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3000; ++i) blocks.push_back(EngAllocMem(0, 64 + i % 200, kTag));
    for (void* b : blocks) {
      ASSERT_NE(b, nullptr);
      EngFreeMem(b);
    }
    blocks.clear();
  }
  EXPECT_LE(EngTestQuarantinedBlocks(), 4096u);
  EXPECT_EQ(EngTestLiveAllocations(kTag), 0u);
}

TEST_P(CheckedPools, ModelMemoryIsZeroFilledAndItsTagChecked) {
  auto* p = static_cast<uint8_t*>(EngTestModelAlloc(5000, kTag));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 5000; i += 97) EXPECT_EQ(p[i], 0);
  // Writing the last byte shows that the whole requested size is usable and that the free does not
  // take it for an over-run.
  p[4999] = 1;
  EngTestModelFree(p, kTag);
}

// Each check: what the faulty code does, and the words the report must carry.
struct Fault {
  const char* name;
  void (*run)();
  const char* endReport;    // with the block at the end of its pages
  const char* startReport;  // at their start
};

const Fault kFaults[] = {
    {"over-run past the page", [] {
       // With 4096 bytes the block fills a page exactly, so at the end placement the next byte
       // lies on the following page and the read itself faults.
       auto* p = static_cast<uint8_t*>(EngAllocMem(0, 4096, kTag));
       g_sink = p[4096];
     },
     "over-run after block 0x[0-9a-f]+ \\(kernel pool, tag \"TEST\", 4096 bytes, allocated by [^)]*eng_tests\\+0x",
     // at the start the byte after the block lies in its own pages: the next page is the guard
     "."},
    {"over-run into the padding", [] {
       // Blocks are 16-byte aligned, so 13 bytes leave 3 of padding. Writing there touches no
       // guard page and shows up only when the free checks the padding; index 13 is reported as
       // byte 0 past the end.
       auto* p = static_cast<uint8_t*>(EngAllocMem(0, 13, kTag));
       p[13] = 1;
       EngFreeMem(p);
     },
     "over-run after block .*13 bytes.*byte 0 past its end was written, found on free",
     "over-run after block .*13 bytes.*byte 0 past its end was written, found on free"},
    {"under-run", [] {
       auto* p = static_cast<uint8_t*>(EngAllocMem(0, 4096, kTag));
       // Only a block at the start of its pages has the guard right before it; at the end
       // placement this case is skipped.
       g_sink = p[-1];
     },
     ".", "under-run before block 0x[0-9a-f]+ \\(kernel pool, tag \"TEST\""},
    {"read after free", [] {
       auto* p = static_cast<uint8_t*>(EngAllocMem(0, 64, kTag));
       EngFreeMem(p);
       g_sink = p[10];
     },
     "use after free of block 0x[0-9a-f]+ \\(kernel pool, tag \"TEST\", 64 bytes, allocated by .*, freed by .*eng_tests",
     "use after free of block 0x[0-9a-f]+ \\(kernel pool, tag \"TEST\", 64 bytes"},
    {"double free", [] {
       void* p = EngAllocMem(0, 8, kTag);
       EngFreeMem(p);
       EngFreeMem(p);
     },
     "double free of block .*tag \"TEST\".*not live, by .*eng_tests", "double free of block .*tag \"TEST\""},
    {"wrong-tag free", [] { EngTestFreeMemWithTag(EngAllocMem(0, 8, kTag), MakePoolTag("OTHR")); },
     "free with the wrong tag \"OTHR\" of block .*tag \"TEST\"", "free with the wrong tag \"OTHR\""},
    {"free of an address never allocated", [] {
       // Static storage does not come from the pool, so the report has no block to describe and
       // says the address was never allocated.
       static uint8_t notABlock[64];
       EngFreeMem(notABlock + 16);
     },
     "free of 0x[0-9a-f]+, which is not live \\(never allocated\\)", "never allocated"},
    {"kernel block freed as user memory", [] { EngFreeUserMem(EngAllocMem(0, 8, kTag)); },
     "free of block .*kernel pool.* as user memory", "kernel pool.* as user memory"},
};

TEST_P(CheckedPoolsDeath, EachFaultIsReportedWithTheBlockAndItsCaller) {
  // The fast style forks at the statement instead of running the test program again up to this
  // point.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Fault& f : kFaults) {
    SCOPED_TRACE(f.name);
    const char* report = GetParam() == kAtEnd ? f.endReport : f.startReport;
    if (std::string(report) == ".") continue;  // this mode does not see the fault at once
    EXPECT_DEATH(f.run(), report);
  }
}

// A block freed after a test changed the mode goes back the way it came: each service keeps one
// record of every block, plain or checked.
TEST(EngMemoryModes, BlocksAllocatedInOneModeAreFreedInAnother) {
  const int before = EngTestCheckedPoolMode();
  const int kOff = 0;
  // The changes cover plain to checked, checked to plain, and one block placement to the other.
  const std::pair<int, int> changes[] = {{kOff, kAtEnd}, {kAtEnd, kOff}, {kOff, kAtStart}, {kAtStart, kAtEnd}};
  for (const auto& [from, to] : changes) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    EngTestSetCheckedPoolMode(from);
    const size_t kernel = EngTestLiveAllocations(kTag), user = EngTestLiveUserAllocations(kTag);
    void* k = EngAllocMem(0, 24, kTag);
    void* u = EngAllocUserMem(24, kTag);
    void* m = EngTestModelAlloc(24, kTag);
    ASSERT_TRUE(k && u && m);
    // The three blocks are now freed under a mode they were not allocated in, so each free must go
    // by the block's record and not by the current mode.
    EngTestSetCheckedPoolMode(to);
    EXPECT_EQ(EngTestKernelBlockBytes(k), 24u);
    EngFreeMem(k);
    EngFreeUserMem(u);
    EngTestModelFree(m, kTag);
    EXPECT_EQ(EngTestKernelBlockBytes(k), 0u);
    EXPECT_EQ(EngTestLiveAllocations(kTag), kernel);
    EXPECT_EQ(EngTestLiveUserAllocations(kTag), user);
  }
  EngTestSetCheckedPoolMode(before);
}

TEST(EngMemoryModesDeath, PlainFreesAreMatchedToo) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const int before = EngTestCheckedPoolMode();
  // Mode 0 turns the checked pools off; frees are still matched against the record of live blocks.
  EngTestSetCheckedPoolMode(0);
  static uint8_t notABlock[64];
  EXPECT_DEATH(EngFreeMem(notABlock + 16), "never allocated");
  // The allocation is part of the death statement, so it happens in the child and leaves no live
  // block in the parent.
  EXPECT_DEATH(EngTestFreeMemWithTag(EngAllocMem(0, 8, kTag), MakePoolTag("OTHR")), "wrong tag \"OTHR\"");
  EXPECT_DEATH(EngFreeUserMem(EngAllocMem(0, 8, kTag)), "kernel pool.* as user memory");
  EngTestSetCheckedPoolMode(before);
}

TEST(EngProbes, AcceptOnlyTheCallingProcesssMemory) {
  uint8_t storage[80] = {};
  // The layout is 8 + 64 + 8 bytes, so probes one byte outside the buffer still point into real
  // storage and can be refused only by ownership.
  uint8_t* buffer = storage + 8;  // the bytes around it are the test's, not the process's
  const uint8_t readOnly[16] = {};
  EXPECT_FALSE(EngProbeUserRead(buffer, 64));
  EXPECT_FALSE(EngProbeUserWrite(buffer, 64));
  {
    // Ownership lasts as long as this object; the probe after the block expects it to be gone.
    EngTestUserMemory mine(buffer, 64);
    // The last argument makes the range read-only: reads pass and writes are refused.
    EngTestUserMemory constant(readOnly, sizeof readOnly, false);
    struct Case {
      const void* at;
      size_t bytes;
      bool read, write;
    };
    // From offset 60, 4 bytes end exactly at 64 and pass, while 5 go one past and fail. A length
    // of 0 passes within the buffer. SIZE_MAX makes address plus length wrap round, so a check
    // that compares the bare sum would wrongly accept it.
    const Case cases[] = {
        {buffer, 64, true, true},        {buffer + 60, 4, true, true}, {buffer + 60, 5, false, false},
        {buffer - 1, 2, false, false},   {buffer, 0, true, true},      {readOnly, 16, true, false},
        {nullptr, 4, false, false},      {buffer + 8, SIZE_MAX, false, false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(EngProbeUserRead(c.at, c.bytes) != FALSE, c.read) << c.at << " " << c.bytes;
      EXPECT_EQ(EngProbeUserWrite(const_cast<void*>(c.at), c.bytes) != FALSE, c.write) << c.at << " " << c.bytes;
    }
    // Another process does not own this process's buffers.
    std::thread([&] {
      // The process id is kept per thread, so the change ends with this thread and the main thread
      // keeps its own.
      EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x2000));
      EXPECT_FALSE(EngProbeUserRead(buffer, 4));
      EXPECT_FALSE(EngProbeUserWrite(buffer, 4));
    }).join();
  }
  EXPECT_FALSE(EngProbeUserRead(buffer, 4));
}

TEST(EngProbes, UserMemoryBelongsToTheProcessThatAllocatedItUntilFreed) {
  void* u = EngAllocUserMem(100, kTag);
  ASSERT_NE(u, nullptr);
  EXPECT_TRUE(EngProbeUserRead(u, 100));
  EXPECT_TRUE(EngProbeUserWrite(u, 100));
  EXPECT_FALSE(EngProbeUserWrite(u, 101));
  // Byte 50 alone is made to fail. A probe of 100 bytes covers it and is refused; one of 50 bytes
  // covers 0 to 49 and passes.
  EngTestFailUserProbe(static_cast<uint8_t*>(u) + 50, 1);
  EXPECT_FALSE(EngProbeUserRead(u, 100));
  EXPECT_TRUE(EngProbeUserRead(u, 50));
  EngTestFailUserProbe(nullptr, 0);
  std::thread([&] {
    EngTestSetCurrentProcessId(reinterpret_cast<HANDLE>(0x2000));
    EXPECT_FALSE(EngProbeUserRead(u, 1));
  }).join();
  EngFreeUserMem(u);
  EXPECT_FALSE(EngProbeUserRead(u, 1));
}

TEST_F(VirtualTime, TimedWaitOnAnUnsetEventAdvancesTheClockByItsTimeOut) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  LONGLONG before = EngTestNow100ns();
  LARGE_INTEGER t;
  t.QuadPart = -1'000'000;  // 100 ms
  EXPECT_FALSE(EngWaitForSingleObject(e, &t));
  // The exact match also needs EngTestNow100ns not to move the clock, unlike the counter reads in
  // the next test.
  EXPECT_EQ(EngTestNow100ns() - before, 1'000'000);
  EngDeleteEvent(e);
}

TEST_F(VirtualTime, ClockReadsStepSoDeadlinesPass) {
  LONGLONG a = 0, b = 0;
  EngQueryPerformanceCounter(&a);
  EngQueryPerformanceCounter(&b);
  EXPECT_GT(b, a);
}

TEST_F(VirtualTime, TimedWaitSeesAnEventSetByAnotherThread) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  std::thread setter([&] { EngSetEvent(e); });
  // Joining first makes the result certain: the event is already set when the wait begins, so the
  // short real grace time does not matter.
  setter.join();
  LARGE_INTEGER t;
  t.QuadPart = -10'000'000;
  LONGLONG before = EngTestNow100ns();
  EXPECT_TRUE(EngWaitForSingleObject(e, &t));
  // A wait that succeeds takes the signal and returns before the clock is advanced.
  EXPECT_EQ(EngTestNow100ns(), before);
  EXPECT_EQ(EngReadStateEvent(e), 0);  // a synchronization event clears when it releases a waiter
  EngDeleteEvent(e);
}

TEST(EngSync, UntimedWaitIsReleasedBySetEvent) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  std::thread waiter([&] { EXPECT_TRUE(EngWaitForSingleObject(e, nullptr)); });
  // Either order works: a set before the wait is remembered, and one after it wakes the waiter.
  // The join must come before the delete, because the waiter uses the event's mutex.
  EngSetEvent(e);
  waiter.join();
  EngDeleteEvent(e);
}

TEST(EngSync, ThreadIdentityDiffersBetweenThreads) {
  PVOID mine = EngGetCurrentThread();
  PVOID theirs = nullptr;
  std::thread([&] { theirs = EngGetCurrentThread(); }).join();
  // The identity must be stable within a thread as well as different between threads.
  EXPECT_EQ(mine, EngGetCurrentThread());
  EXPECT_NE(mine, theirs);
}

TEST(EngFloatingPoint, SaveAndRestoreRoundTripTheControlWords) {
  // With no buffer the call returns the size needed, which the next call uses for its area.
  ULONG size = EngSaveFloatingPointState(nullptr, 0);
  ASSERT_GE(size, 8u);
  std::vector<uint8_t> area(size);
  ASSERT_TRUE(EngSaveFloatingPointState(area.data(), size));
  uint32_t mxcsr = 0, changed = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  // XOR changes the bits whatever mode was set before, so a restore that did nothing would fail
  // the comparison below.
  changed = mxcsr ^ 0x6000;  // flip the rounding mode
  __asm__ volatile("ldmxcsr %0" : : "m"(changed));
  ASSERT_TRUE(EngRestoreFloatingPointState(area.data()));
  uint32_t after = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(after));
  EXPECT_EQ(after, mxcsr);
  // Four bytes are less than the size reported above, so the save must be refused.
  EXPECT_FALSE(EngSaveFloatingPointState(area.data(), 4));
}

TEST(EngImages, UnknownImageIsNotFoundAndNamesWithPathsAreRefused) {
  EXPECT_EQ(EngLoadImage(u"no_such_image"), nullptr);
  EXPECT_EQ(EngLoadImage(u"../etc/passwd"), nullptr);
}

TEST(EngImages, TheEngineItselfAnswersItsOwnServicesOnly) {
  EXPECT_NE(EngFindImageProcAddress(nullptr, "EngReadStateEvent"), nullptr);
  // A null image stands for the engine itself, which must not hand out its test hooks even though
  // they are linked into the same program.
  EXPECT_EQ(EngFindImageProcAddress(nullptr, "EngTestLiveEvents"), nullptr);
}

TEST(EngIoControl, RoutesToTheRegisteredDevice) {
  HANDLE dev = reinterpret_cast<HANDLE>(0x1234);
  // It captures nothing, so it can be passed as a plain function pointer; the code it saw goes
  // back through ctx, which points at seen.
  auto handler = [](void* ctx, DWORD code, void*, DWORD, void* out, DWORD outSize, DWORD* ret) -> DWORD {
    *static_cast<DWORD*>(ctx) = code;
    if (outSize >= 4) *static_cast<DWORD*>(out) = 77;
    *ret = 4;
    return 0;
  };
  DWORD seen = 0, answer = 0, returned = 0;
  EngTestRegisterDevice(dev, handler, &seen);
  EXPECT_EQ(EngDeviceIoControl(dev, 0x23217C, nullptr, 0, &answer, 4, &returned), 0u);
  EXPECT_EQ(seen, 0x23217Cu);
  EXPECT_EQ(answer, 77u);
  EXPECT_EQ(returned, 4u);
  // The device holds a pointer to the local variable seen, so it must be unregistered before the
  // test returns. After that, the same handle gives a nonzero error.
  EngTestUnregisterDevice(dev);
  EXPECT_NE(EngDeviceIoControl(dev, 1, nullptr, 0, nullptr, 0, nullptr), 0u);
}

}  // namespace
