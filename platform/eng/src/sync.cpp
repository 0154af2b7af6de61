// Events, timed waits, recursive semaphores and thread identity.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "clock_internal.h"
#include "eng/eng_test.h"

struct ENG_EVENT {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

struct ENG_SEMAPHORE {
  std::recursive_mutex mutex;
};

namespace {
// EngCreateEvent raises it and EngDeleteEvent lowers it, so tests can tell whether each created
// event was deleted.
std::atomic<size_t> g_liveEvents{0};
// Under virtual time a timed wait still gives other threads this long, really, to set its event.
constexpr auto kVirtualGrace = std::chrono::milliseconds(2);
}  // namespace

extern "C" {

BOOL APIENTRY EngCreateEvent(PEVENT* ppEvent) {
  if (!ppEvent) return FALSE;
  *ppEvent = new ENG_EVENT;
  g_liveEvents++;
  return TRUE;
}

BOOL APIENTRY EngDeleteEvent(PEVENT pEvent) {
  if (!pEvent) return FALSE;
  delete pEvent;
  g_liveEvents--;
  return TRUE;
}

LONG APIENTRY EngSetEvent(PEVENT pEvent) {
  if (!pEvent) return 0;
  std::lock_guard<std::mutex> g(pEvent->mutex);
  LONG previous = pEvent->signalled ? 1 : 0;
  // The state stays set when nobody is waiting, so a later wait returns at once. Setting twice
  // before a wait still releases one waiter.
  pEvent->signalled = true;
  pEvent->cv.notify_one();
  return previous;
}

void APIENTRY EngClearEvent(PEVENT pEvent) {
  if (!pEvent) return;
  std::lock_guard<std::mutex> g(pEvent->mutex);
  pEvent->signalled = false;
}

LONG APIENTRY EngReadStateEvent(PEVENT pEvent) {
  if (!pEvent) return 0;
  std::lock_guard<std::mutex> g(pEvent->mutex);
  return pEvent->signalled ? 1 : 0;
}

// A null time-out waits without limit. A negative one is a duration in 100 ns ticks, any other an
// absolute clock time.
BOOL APIENTRY EngWaitForSingleObject(PEVENT pEvent, PLARGE_INTEGER pTimeOut) {
  if (!pEvent) return FALSE;
  std::unique_lock<std::mutex> lk(pEvent->mutex);
  // Call with the mutex held: testing and clearing the flag must be one step, or two waiters could
  // use the same signal.
  auto take = [&] {
    if (!pEvent->signalled) return false;
    pEvent->signalled = false;  // synchronization event: one waiter proceeds
    return true;
  };
  if (!pTimeOut) {
    pEvent->cv.wait(lk, [&] { return pEvent->signalled; });
    return take();
  }
  LONGLONG t = pTimeOut->QuadPart;
  // A value of -1,000,000 waits 1,000,000 ticks, which is 100 ms; an absolute time already past
  // waits 0.
  LONGLONG ticks = t < 0 ? -t : (t > engclock::now() ? t - engclock::now() : 0);
  if (engclock::isVirtual()) {
    pEvent->cv.wait_for(lk, kVirtualGrace, [&] { return pEvent->signalled; });
    if (take()) return TRUE;
    // The time-out passes on the virtual clock instead of in real time, and only when no signal
    // came.
    engclock::advance(ticks);
    return FALSE;
  }
  pEvent->cv.wait_for(lk, std::chrono::microseconds(ticks / 10), [&] { return pEvent->signalled; });
  return take() ? TRUE : FALSE;
}

HSEMAPHORE APIENTRY EngCreateSemaphore() { return new ENG_SEMAPHORE; }
void APIENTRY EngAcquireSemaphore(HSEMAPHORE hsem) {
  if (hsem) hsem->mutex.lock();
}
void APIENTRY EngReleaseSemaphore(HSEMAPHORE hsem) {
  if (hsem) hsem->mutex.unlock();
}
void APIENTRY EngDeleteSemaphore(HSEMAPHORE hsem) { delete hsem; }

PVOID APIENTRY EngGetCurrentThread() {
  // Two threads alive at once have different addresses for this variable; its content is unused.
  static thread_local char identity;
  return &identity;
}

namespace {
// Each thread starts with 0x1000, and a change reaches only the calling thread.
thread_local HANDLE t_processId = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1000));
}

HANDLE APIENTRY EngGetCurrentProcessId() { return t_processId; }
void EngTestSetCurrentProcessId(HANDLE pid) { t_processId = pid; }

size_t EngTestLiveEvents() { return g_liveEvents.load(); }
}
