// Kernel and user memory with pool tags, counted per tag so tests can assert that nothing leaks.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "checked_pool.h"
#include "eng/eng_checked.h"
#include "eng/eng_test.h"

namespace {

constexpr uint32_t kKernelMagic = 0x4B4D454Du;
constexpr uint32_t kUserMagic = 0x554D454Du;

constexpr size_t kLargestBlock = 256u << 20;

struct UserRange {
  size_t bytes;
  bool writable;
};

struct Counts {
  std::mutex mutex;
  std::map<ULONG, size_t> kernel;
  std::map<ULONG, size_t> user;
  // Each process's user memory by start: what EngAllocUserMem handed out and what tests registered.
  std::map<HANDLE, std::map<uintptr_t, UserRange>> userRanges;
  bool failArmed = false;
  ULONG failTag = 0;
  unsigned failSkip = 0;
};

Counts& counts() {
  static Counts c;
  return c;
}

bool shouldFail(Counts& c, ULONG tag) {
  if (!c.failArmed || (c.failTag != 0 && c.failTag != tag)) return false;
  if (c.failSkip > 0) {
    --c.failSkip;
    return false;
  }
  c.failArmed = false;
  return true;
}

checkedpool::Kind kindOf(uint32_t magic) {
  return magic == kKernelMagic ? checkedpool::kKernel : checkedpool::kEngineUser;
}

void* allocate(uint32_t magic, size_t size, ULONG tag, bool zero, const void* caller) {
  Counts& c = counts();
  {
    std::lock_guard<std::mutex> g(c.mutex);
    if (shouldFail(c, tag)) return nullptr;
  }
  // The platform's kernel pools are 256 MB at most: a request for more fails there, and here, instead of
  // filling gigabytes that a size from outside asked for.
  if (size > kLargestBlock) return nullptr;
  // Kernel pool memory of the 32-bit platform is executable: the vertex engine calls code it writes there.
  void* p = checkedpool::obtain(size, tag, kindOf(magic), zero, magic == kKernelMagic, caller);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(c.mutex);
  (magic == kKernelMagic ? c.kernel : c.user)[tag]++;
  if (magic == kUserMagic) c.userRanges[EngGetCurrentProcessId()][reinterpret_cast<uintptr_t>(p)] = UserRange{size, true};
  return p;
}

void forgetUserBlock(Counts& c, uintptr_t at) {
  for (auto& [pid, ranges] : c.userRanges)
    if (ranges.erase(at)) return;
}

// Reports and aborts unless the block is live and of this kind (and of this tag when one is named).
void release(uint32_t magic, void* p, ULONG tag, const void* caller) {
  if (!p) return;
  uint32_t freedTag = 0;
  checkedpool::giveBack(p, kindOf(magic), tag, caller, &freedTag);
  Counts& c = counts();
  std::lock_guard<std::mutex> g(c.mutex);
  auto& m = magic == kKernelMagic ? c.kernel : c.user;
  if (--m[freedTag] == 0) m.erase(freedTag);
  if (magic == kUserMagic) forgetUserBlock(c, reinterpret_cast<uintptr_t>(p));
}

size_t live(std::map<ULONG, size_t>& m, ULONG tag) {
  std::lock_guard<std::mutex> g(counts().mutex);
  if (tag != 0) {
    auto it = m.find(tag);
    return it == m.end() ? 0 : it->second;
  }
  size_t n = 0;
  for (auto& [t, k] : m) n += k;
  return n;
}

// A pool fault goes to the kernel debugger's lines as well as stderr, so a test that reads them sees it.
void debugLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  EngDebugPrint(const_cast<char*>(""), const_cast<char*>(format), arguments);
  va_end(arguments);
}

void reportToDebugger(const char* line) { debugLine("%s", line); }

struct ReporterSetup {
  ReporterSetup() {
    checkedpool::setOwnerName("engine");
    checkedpool::setReporter(reportToDebugger);
  }
} g_reporterSetup;

// The whole range inside one of the calling process's user ranges (writable ones for a write).
bool inProcessMemory(const void* address, size_t bytes, bool write) {
  const auto start = reinterpret_cast<uintptr_t>(address);
  if (!address || start + bytes < start) return false;
  Counts& c = counts();
  std::lock_guard<std::mutex> g(c.mutex);
  auto process = c.userRanges.find(EngGetCurrentProcessId());
  if (process == c.userRanges.end()) return false;
  auto it = process->second.upper_bound(start);
  if (it == process->second.begin()) return false;
  --it;
  if (write && !it->second.writable) return false;
  return start - it->first <= it->second.bytes && bytes <= it->second.bytes - (start - it->first);
}

}  // namespace

extern "C" {

PVOID APIENTRY EngAllocMem(ULONG flags, ULONG cjMemSize, ULONG ulTag) {
  return allocate(kKernelMagic, cjMemSize, ulTag, (flags & FL_ZERO_MEMORY) != 0, __builtin_return_address(0));
}

void APIENTRY EngFreeMem(PVOID pv) { release(kKernelMagic, pv, 0, __builtin_return_address(0)); }

// User memory is always zero-filled, as the platform's is.
PVOID APIENTRY EngAllocUserMem(SIZE_T cj, ULONG ulTag) {
  return allocate(kUserMagic, cj, ulTag, true, __builtin_return_address(0));
}

void APIENTRY EngFreeUserMem(PVOID pv) { release(kUserMagic, pv, 0, __builtin_return_address(0)); }

BOOL APIENTRY EngProbeUserWrite(PVOID address, SIZE_T bytes) { return inProcessMemory(address, bytes, true); }

size_t EngTestLiveAllocations(ULONG tag) { return live(counts().kernel, tag); }
size_t EngTestLiveUserAllocations(ULONG tag) { return live(counts().user, tag); }
size_t EngTestKernelBlockBytes(const void* pv) {
  size_t size = 0;
  return pv && checkedpool::live(pv, checkedpool::kKernel, &size, nullptr) ? size : 0;
}

void EngTestFailAllocation(ULONG tag, unsigned skip) {
  std::lock_guard<std::mutex> g(counts().mutex);
  counts().failArmed = true;
  counts().failTag = tag;
  counts().failSkip = skip;
}

namespace {
std::atomic<uintptr_t> g_probeFailFrom{0};
std::atomic<size_t> g_probeFailBytes{0};
}  // namespace

BOOL APIENTRY EngProbeUserRead(const void* pv, SIZE_T cj) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(pv);
  const uintptr_t from = g_probeFailFrom.load();
  const size_t bytes = g_probeFailBytes.load();
  if (bytes && at < from + bytes && from < at + cj) return FALSE;
  return inProcessMemory(pv, cj, false);
}

void EngTestFailUserProbe(const void* from, size_t bytes) {
  g_probeFailFrom = reinterpret_cast<uintptr_t>(from);
  g_probeFailBytes = bytes;
}

bool EngTestAllocationFailureFired() {
  std::lock_guard<std::mutex> g(counts().mutex);
  return !counts().failArmed;
}

void EngTestClearAllocationFailure() {
  std::lock_guard<std::mutex> g(counts().mutex);
  counts().failArmed = false;
}

void EngTestAddUserMemory(const void* p, size_t bytes, bool writable) {
  if (!p) return;
  Counts& c = counts();
  std::lock_guard<std::mutex> g(c.mutex);
  c.userRanges[EngGetCurrentProcessId()][reinterpret_cast<uintptr_t>(p)] = UserRange{bytes, writable};
}

void EngTestRemoveUserMemory(const void* p) {
  Counts& c = counts();
  std::lock_guard<std::mutex> g(c.mutex);
  forgetUserBlock(c, reinterpret_cast<uintptr_t>(p));
}

int EngTestCheckedPoolMode() { return static_cast<int>(checkedpool::mode()); }
void EngTestSetCheckedPoolMode(int mode) { checkedpool::setMode(static_cast<checkedpool::Mode>(mode)); }
size_t EngTestQuarantinedBlocks() { return checkedpool::quarantined(); }

void* EngTestModelAlloc(size_t bytes, ULONG tag) {
  return checkedpool::obtain(bytes, tag, checkedpool::kModel, true, false, __builtin_return_address(0));
}

void EngTestModelFree(void* p, ULONG tag) {
  checkedpool::giveBack(p, checkedpool::kModel, tag, __builtin_return_address(0));
}

void EngTestFreeMemWithTag(PVOID pv, ULONG tag) { release(kKernelMagic, pv, tag, __builtin_return_address(0)); }
}
