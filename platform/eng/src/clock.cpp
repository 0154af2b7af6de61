// The engine's clock, real or virtual. Under virtual time each read steps the clock a little, so a
// polling loop with a deadline ends, and sleeps and timed waits move it by their length.
#include <atomic>
#include <chrono>

#include "clock_internal.h"
#include "eng/eng_test.h"

namespace {
constexpr LONGLONG kFrequency = 10'000'000;  // 100 ns ticks
constexpr LONGLONG kReadStep = 10;           // 1 microsecond per read under virtual time

std::atomic<bool> g_virtual{false};
std::atomic<LONGLONG> g_virtualNow{1'000'000};

LONGLONG realNow() {
  using namespace std::chrono;
  return duration_cast<duration<LONGLONG, std::ratio<1, kFrequency>>>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

namespace engclock {
bool isVirtual() { return g_virtual.load(); }
void advance(LONGLONG ticks) {
  if (ticks > 0) g_virtualNow.fetch_add(ticks);
}
LONGLONG now() { return g_virtual.load() ? g_virtualNow.load() : realNow(); }
}  // namespace engclock

extern "C" {

void APIENTRY EngQueryPerformanceCounter(LONGLONG* pPerformanceCount) {
  if (!pPerformanceCount) return;
  *pPerformanceCount = g_virtual.load() ? g_virtualNow.fetch_add(kReadStep) + kReadStep : realNow();
}

void APIENTRY EngQueryPerformanceFrequency(LONGLONG* pFrequency) {
  if (pFrequency) *pFrequency = kFrequency;
}

// A fixed 100 ticks per counter tick stands for a 1 GHz time-stamp counter.
ULONGLONG APIENTRY EngReadTimeStampCounter() {
  LONGLONG t = 0;
  EngQueryPerformanceCounter(&t);
  return static_cast<ULONGLONG>(t) * 100;
}

void EngTestSetVirtualTime(bool on) { g_virtual.store(on); }
bool EngTestVirtualTime() { return g_virtual.load(); }
LONGLONG EngTestNow100ns() { return engclock::now(); }
void EngTestAdvance100ns(LONGLONG ticks) { engclock::advance(ticks); }
}
