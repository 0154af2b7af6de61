// Worker threads started and closed through the miniport's I/O controls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "eng/eng_test.h"
#include "sim/miniport.h"
#include "sim/miniport_threads.h"
#include "win/status.h"

namespace {

// The tests build the Miniport with this value and pass the same one to EngDeviceIoControl; it is
// a made-up number, not a handle that was opened.
HANDLE const kHandle = reinterpret_cast<HANDLE>(0x5210);

// Both fields are atomic because the worker thread writes them while the test thread holds and
// reads the same Probe.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<void*> thread{nullptr};
};

ULONG APIENTRY routine(PVOID argument) {
  auto* p = static_cast<Probe*>(argument);
  // Stored before the count rises, so a reader that sees runs at 1 also sees the thread.
  p->thread = EngGetCurrentThread();
  p->runs++;
  return 0;
}

// With 4-byte pointers the four fields take 16 bytes, the number a well-formed request carries in
// size.
struct Request {
  ULONG size;
  ULONG(APIENTRY* routine)(PVOID);
  PVOID context;
  PVOID argument;
};

TEST(MiniportThreads, StartRunsTheRoutineOnAThreadOfItsOwnAndCloseWaitsForIt) {
  sim::Board board;
  sim::Miniport miniport{board, kHandle};
  Probe probe;
  Request r{16, &routine, nullptr, &probe};
  ULONG answer = 0;
  DWORD returned = 0;
  ASSERT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlStartThread, &r, sizeof r, &answer, sizeof answer, &returned), 0u);
  EXPECT_EQ(returned, 4u);
  EXPECT_NE(answer, 0u);
  // Expected to be 1 even if the routine has already returned: a thread counts as live until it is
  // closed.
  EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 1u);
  // The start's answer is the close's input. The checks below read probe with no other wait, so
  // they hold only if the close returns after the routine has ended.
  ASSERT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlCloseThread, &answer, sizeof answer, nullptr, 0, &returned), 0u);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_NE(probe.thread.load(), EngGetCurrentThread());
  EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 0u);
  // Closed once: a second close names no thread.
  EXPECT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlCloseThread, &answer, sizeof answer, nullptr, 0, &returned),
            ERROR_INVALID_PARAMETER);
}

TEST(MiniportThreads, MalformedRequestsStartNothing) {
  sim::Board board;
  sim::Miniport miniport{board, kHandle};
  Probe probe;
  ULONG answer = 0;
  DWORD returned = 0;
  // Only the size field is wrong here; the buffer is passed at its full length.
  Request wrongSize{12, &routine, nullptr, &probe};
  EXPECT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlStartThread, &wrongSize, sizeof wrongSize, &answer, 4, &returned),
            ERROR_INVALID_PARAMETER);
  Request noRoutine{16, nullptr, nullptr, &probe};
  EXPECT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlStartThread, &noRoutine, sizeof noRoutine, &answer, 4, &returned),
            ERROR_INVALID_PARAMETER);
  // The request itself is well formed: first its input length is cut to 8, then the answer buffer
  // is left out.
  Request good{16, &routine, nullptr, &probe};
  EXPECT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlStartThread, &good, 8, &answer, 4, &returned),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(EngDeviceIoControl(kHandle, sim::kIoctlStartThread, &good, sizeof good, nullptr, 0, &returned),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(sim::LiveWorkerThreads(&miniport), 0u);
  EXPECT_EQ(probe.runs, 0);
}

}  // namespace
