#include <gtest/gtest.h>

#include <vector>

#include <thread>

#include "eng/eng_test.h"

namespace {

constexpr ULONG kTag = MakePoolTag("TEST");

class VirtualTime : public ::testing::Test {
 protected:
  void SetUp() override { EngTestSetVirtualTime(true); }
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
  EXPECT_EQ(MakePoolTag("DZYN"), 0x4E595A44u);
}

TEST(EngMemory, InjectedFailureHitsTheChosenAllocationOnce) {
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

TEST_F(VirtualTime, TimedWaitOnAnUnsetEventAdvancesTheClockByItsTimeOut) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  LONGLONG before = EngTestNow100ns();
  LARGE_INTEGER t;
  t.QuadPart = -1'000'000;  // 100 ms
  EXPECT_FALSE(EngWaitForSingleObject(e, &t));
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
  setter.join();
  LARGE_INTEGER t;
  t.QuadPart = -10'000'000;
  LONGLONG before = EngTestNow100ns();
  EXPECT_TRUE(EngWaitForSingleObject(e, &t));
  EXPECT_EQ(EngTestNow100ns(), before);
  EXPECT_EQ(EngReadStateEvent(e), 0);  // a synchronization event clears when it releases a waiter
  EngDeleteEvent(e);
}

TEST(EngSync, UntimedWaitIsReleasedBySetEvent) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  std::thread waiter([&] { EXPECT_TRUE(EngWaitForSingleObject(e, nullptr)); });
  EngSetEvent(e);
  waiter.join();
  EngDeleteEvent(e);
}

TEST(EngSync, ThreadIdentityDiffersBetweenThreads) {
  PVOID mine = EngGetCurrentThread();
  PVOID theirs = nullptr;
  std::thread([&] { theirs = EngGetCurrentThread(); }).join();
  EXPECT_EQ(mine, EngGetCurrentThread());
  EXPECT_NE(mine, theirs);
}

TEST(EngFloatingPoint, SaveAndRestoreRoundTripTheControlWords) {
  ULONG size = EngSaveFloatingPointState(nullptr, 0);
  ASSERT_GE(size, 8u);
  std::vector<uint8_t> area(size);
  ASSERT_TRUE(EngSaveFloatingPointState(area.data(), size));
  uint32_t mxcsr = 0, changed = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  changed = mxcsr ^ 0x6000;  // flip the rounding mode
  __asm__ volatile("ldmxcsr %0" : : "m"(changed));
  ASSERT_TRUE(EngRestoreFloatingPointState(area.data()));
  uint32_t after = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(after));
  EXPECT_EQ(after, mxcsr);
  EXPECT_FALSE(EngSaveFloatingPointState(area.data(), 4));
}

TEST(EngImages, UnknownImageIsNotFoundAndNamesWithPathsAreRefused) {
  EXPECT_EQ(EngLoadImage(u"no_such_image"), nullptr);
  EXPECT_EQ(EngLoadImage(u"../etc/passwd"), nullptr);
}

TEST(EngImages, TheEngineItselfAnswersItsOwnServicesOnly) {
  EXPECT_NE(EngFindImageProcAddress(nullptr, "EngReadStateEvent"), nullptr);
  EXPECT_EQ(EngFindImageProcAddress(nullptr, "EngTestLiveEvents"), nullptr);
}

TEST(EngIoControl, RoutesToTheRegisteredDevice) {
  HANDLE dev = reinterpret_cast<HANDLE>(0x1234);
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
  EngTestUnregisterDevice(dev);
  EXPECT_NE(EngDeviceIoControl(dev, 1, nullptr, 0, nullptr, 0, nullptr), 0u);
}

}  // namespace
