// Kernel and user memory with pool tags, counted per tag so tests can assert that nothing leaks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

#include "eng/eng_test.h"

namespace {

constexpr uint32_t kKernelMagic = 0x4B4D454Du;
constexpr uint32_t kUserMagic = 0x554D454Du;
constexpr uint32_t kFreedMagic = 0xDEADF00Du;

constexpr size_t kLargestBlock = 256u << 20;

struct alignas(16) BlockHeader {
  uint32_t magic;
  uint32_t tag;
  uint32_t size;
  uint32_t reserved;
};
static_assert(sizeof(BlockHeader) == 16);

struct Counts {
  std::mutex mutex;
  std::map<ULONG, size_t> kernel;
  std::map<ULONG, size_t> user;
  std::map<uintptr_t, size_t> userRanges;  // live user blocks by start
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

void* allocate(uint32_t magic, size_t size, ULONG tag, bool zero) {
  Counts& c = counts();
  {
    std::lock_guard<std::mutex> g(c.mutex);
    if (shouldFail(c, tag)) return nullptr;
  }
  // The platform's kernel pools are 256 MB at most: a request for more fails there, and here, instead of
  // filling gigabytes that a size from outside asked for.
  if (size > kLargestBlock) return nullptr;
  auto* h = static_cast<BlockHeader*>(std::aligned_alloc(16, (sizeof(BlockHeader) + size + 15) & ~size_t{15}));
  if (!h) return nullptr;
  // Kernel pool memory of the 32-bit platform is executable: the vertex engine calls code it writes there.
  if (magic == kKernelMagic) {
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(h) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(h) + sizeof(BlockHeader) + size + page - 1) & ~(page - 1);
    mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE | PROT_EXEC);
  }
  h->magic = magic;
  h->tag = tag;
  h->size = static_cast<uint32_t>(size);
  h->reserved = 0;
  void* p = h + 1;
  // Unzeroed blocks get a pattern so code that relies on zero-fill it did not ask for shows up.
  std::memset(p, zero ? 0 : 0xCD, size);
  std::lock_guard<std::mutex> g(c.mutex);
  (magic == kKernelMagic ? c.kernel : c.user)[tag]++;
  if (magic == kUserMagic) c.userRanges[reinterpret_cast<uintptr_t>(p)] = size;
  return p;
}

void release(uint32_t magic, void* p) {
  if (!p) return;
  auto* h = static_cast<BlockHeader*>(p) - 1;
  if (h->magic != magic) {
    std::fprintf(stderr, "engine: free of a block that is not live (%p)\n", p);
    std::abort();
  }
  h->magic = kFreedMagic;
  {
    Counts& c = counts();
    std::lock_guard<std::mutex> g(c.mutex);
    auto& m = magic == kKernelMagic ? c.kernel : c.user;
    if (--m[h->tag] == 0) m.erase(h->tag);
    if (magic == kUserMagic) c.userRanges.erase(reinterpret_cast<uintptr_t>(p));
  }
  std::free(h);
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

}  // namespace

extern "C" {

PVOID APIENTRY EngAllocMem(ULONG flags, ULONG cjMemSize, ULONG ulTag) {
  return allocate(kKernelMagic, cjMemSize, ulTag, (flags & FL_ZERO_MEMORY) != 0);
}

void APIENTRY EngFreeMem(PVOID pv) { release(kKernelMagic, pv); }

// User memory is always zero-filled, as the platform's is.
PVOID APIENTRY EngAllocUserMem(SIZE_T cj, ULONG ulTag) { return allocate(kUserMagic, cj, ulTag, true); }

void APIENTRY EngFreeUserMem(PVOID pv) { release(kUserMagic, pv); }

// Writable user memory: the whole range inside one live user block.
BOOL APIENTRY EngProbeUserWrite(PVOID address, SIZE_T bytes) {
  auto start = reinterpret_cast<uintptr_t>(address);
  if (!address || start + bytes < start) return FALSE;
  Counts& c = counts();
  std::lock_guard<std::mutex> g(c.mutex);
  auto it = c.userRanges.upper_bound(start);
  if (it == c.userRanges.begin()) return FALSE;
  --it;
  return start + bytes <= it->first + it->second ? TRUE : FALSE;
}

size_t EngTestLiveAllocations(ULONG tag) { return live(counts().kernel, tag); }
size_t EngTestLiveUserAllocations(ULONG tag) { return live(counts().user, tag); }
size_t EngTestKernelBlockBytes(const void* pv) {
  if (!pv) return 0;
  const auto* h = static_cast<const BlockHeader*>(pv) - 1;
  return h->magic == kKernelMagic ? h->size : 0;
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
  if (pv == nullptr || at + cj < at) return FALSE;
  const uintptr_t from = g_probeFailFrom.load();
  const size_t bytes = g_probeFailBytes.load();
  return bytes && at < from + bytes && from < at + cj ? FALSE : TRUE;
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
}
