// Checked pools. A block of n bytes takes whole pages of its own next to an inaccessible page: in
// "end" mode the block (rounded to 16 bytes, so alignment holds) ends where the inaccessible page
// begins, in "start" mode it begins where that page ends. The bytes between the block and its page
// boundary carry a pattern that is checked on free. A freed block's pages become inaccessible and
// stay mapped in a bounded ring, so its address is not handed out again while a late use can still
// be told apart. Faults inside a managed region are explained (which block, allocated and freed by
// whom) before the process aborts.
#include "checked_pool.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <sys/ucontext.h>
#include <sys/mman.h>
#include <unistd.h>

namespace checkedpool {
namespace {

constexpr uint8_t kFillByte = 0xCD;
constexpr uint8_t kSlackByte = 0xFD;
// Two map entries a live block (its pages and its inaccessible page) against the kernel's limit of
// about 65,000 per process: past this many live blocks the pools fall back to the heap.
constexpr size_t kMaxMappedBlocks = 24000;
constexpr size_t kQuarantineBlocks = 4096;
constexpr size_t kQuarantineBytes = size_t{256} << 20;
// Small regions are cut from large reservations and reused once out of quarantine: a fresh mapping
// per block costs the emulator a search of the whole address space.
constexpr size_t kArenaBytes = size_t{32} << 20;
constexpr size_t kSmallRegionBytes = size_t{64} << 10;

struct Region {
  uintptr_t base = 0;      // first byte of the mapping (the block itself for a heap fallback)
  size_t mapBytes = 0;     // 0: a heap fallback
  uintptr_t user = 0;
  size_t size = 0;
  size_t slack = 0;        // pattern bytes after the block, up to its page boundary
  uint32_t tag = 0;
  Kind kind = kKernel;
  Mode mode = Mode::end;
  bool executable = false;
  bool freed = false;
  const void* allocatedBy = nullptr;
  const void* freedBy = nullptr;
};

struct State {
  std::mutex mutex;
  std::map<uintptr_t, Region> regions;  // by base
  std::deque<uintptr_t> quarantine;     // bases of freed blocks, oldest first
  size_t quarantineBytes = 0;
  size_t mapped = 0;                    // live mapped blocks
  std::map<size_t, std::vector<uintptr_t>> spare;  // small regions out of quarantine, by size
  uintptr_t arenaNext = 0, arenaEnd = 0;
  size_t fallbacks = 0;
  bool fallbackNoted = false;
};

State& state() {
  static State* s = new State;  // never destroyed: images free blocks while the process ends
  return *s;
}

std::atomic<int> g_mode{-1};
void (*g_reporter)(const char*) = nullptr;
const char* g_owner = "pool";
struct sigaction g_previous {};
std::once_flag g_handlerOnce;

size_t pageSize() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

size_t roundUp(size_t v, size_t to) { return (v + to - 1) / to * to; }

void tagText(uint32_t tag, char out[16]) {
  char c[4];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    c[i] = static_cast<char>(tag >> (8 * i));
    if (c[i] < 0x20 || c[i] > 0x7E) printable = false;
  }
  if (printable)
    std::snprintf(out, 16, "\"%c%c%c%c\"", c[0], c[1], c[2], c[3]);
  else
    std::snprintf(out, 16, "0x%08X", tag);
}

// A code address as image+offset, which the image's debug information turns into a line.
void codeText(const void* at, char* out, size_t cap) {
  Dl_info info{};
  if (at && dladdr(at, &info) && info.dli_fname) {
    const char* slash = std::strrchr(info.dli_fname, '/');
    std::snprintf(out, cap, "%s+0x%lx", slash ? slash + 1 : info.dli_fname,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(info.dli_fbase)));
  } else {
    std::snprintf(out, cap, "%p", at);
  }
}

const char* kindText(Kind k) {
  switch (k) {
    case kKernel: return "kernel pool";
    case kEngineUser: return "user memory";
    case kModel: return "model memory";
    case kLocal: return "local memory";
    case kHeap: return "process heap";
  }
  return "memory";
}

void describe(const Region& r, char* out, size_t cap) {
  char tag[16], by[160], freedBy[160];
  tagText(r.tag, tag);
  codeText(r.allocatedBy, by, sizeof by);
  if (r.freed) {
    codeText(r.freedBy, freedBy, sizeof freedBy);
    std::snprintf(out, cap, "block %p (%s, tag %s, %zu bytes, allocated by %s, freed by %s)",
                  reinterpret_cast<void*>(r.user), kindText(r.kind), tag, r.size, by, freedBy);
  } else {
    std::snprintf(out, cap, "block %p (%s, tag %s, %zu bytes, allocated by %s)", reinterpret_cast<void*>(r.user),
                  kindText(r.kind), tag, r.size, by);
  }
}

[[noreturn]] void fail(const char* line) {
  char text[1300];
  std::snprintf(text, sizeof text, "%s: checked pool: %s\n", g_owner, line);
  if (write(STDERR_FILENO, text, std::strlen(text)) < 0) {
  }
  if (g_reporter) g_reporter(text);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// The region holding an address, live, freed or its inaccessible page.
const Region* regionAt(State& s, uintptr_t at) {
  auto it = s.regions.upper_bound(at);
  if (it == s.regions.begin()) return nullptr;
  --it;
  const Region& r = it->second;
  const size_t extent = r.mapBytes ? r.mapBytes : r.size;
  return at - r.base < extent || at == r.base ? &r : nullptr;
}

void faultHandler(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  State& s = state();
  if (s.mutex.try_lock()) {
    const Region* r = regionAt(s, at);
    if (r && r->mapBytes) {
      char block[480], line[600];
      describe(*r, block, sizeof block);
      const char* what = r->freed                        ? "use after free of"
                         : at >= r->user + r->size       ? "over-run after"
                         : at < r->user                  ? "under-run before"
                                                         : "fault inside";
      char code[160];
      const auto* uc = static_cast<const ucontext_t*>(context);
      codeText(reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_EIP]), code, sizeof code);
      std::snprintf(line, sizeof line, "%s %s at %p, by the code at %s", what, block, info->si_addr, code);
      s.mutex.unlock();
      fail(line);
    }
    s.mutex.unlock();
  }
  // Not ours: whoever was there before decides.
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN && g_previous.sa_handler) {
    g_previous.sa_handler(sig);
    return;
  }
  std::signal(sig, SIG_DFL);  // the faulting access runs again and ends the process
}

void installHandler() {
  std::call_once(g_handlerOnce, [] {
    struct sigaction sa {};
    sa.sa_sigaction = faultHandler;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous);
  });
}

void evictOldest(State& s) {
  const uintptr_t base = s.quarantine.front();
  s.quarantine.pop_front();
  auto it = s.regions.find(base);
  if (it == s.regions.end()) return;
  const size_t bytes = it->second.mapBytes;
  if (bytes <= kSmallRegionBytes)
    s.spare[bytes].push_back(base);  // stays inaccessible until handed out again
  else
    munmap(reinterpret_cast<void*>(base), bytes);
  s.quarantineBytes -= bytes;
  s.regions.erase(it);
}

// An inaccessible region of mapBytes; *fresh when its pages were never written.
uintptr_t takeRegion(State& s, size_t mapBytes, bool* fresh) {
  *fresh = true;
  if (mapBytes > kSmallRegionBytes) {
    void* base = mmap(nullptr, mapBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return base == MAP_FAILED ? 0 : reinterpret_cast<uintptr_t>(base);
  }
  auto spare = s.spare.find(mapBytes);
  if (spare != s.spare.end() && !spare->second.empty()) {
    const uintptr_t base = spare->second.back();
    spare->second.pop_back();
    *fresh = false;
    return base;
  }
  if (s.arenaEnd - s.arenaNext < mapBytes) {
    void* arena = mmap(nullptr, kArenaBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (arena == MAP_FAILED) return 0;
    s.arenaNext = reinterpret_cast<uintptr_t>(arena);
    s.arenaEnd = s.arenaNext + kArenaBytes;
  }
  const uintptr_t base = s.arenaNext;
  s.arenaNext += mapBytes;
  return base;
}

void dropRegion(uintptr_t base, size_t mapBytes) {
  if (mapBytes > kSmallRegionBytes) munmap(reinterpret_cast<void*>(base), mapBytes);
}

// A plain block from the heap, recorded like a checked one (mapBytes 0) so that its free is matched.
void* heapBlock(State& s, size_t size, uint32_t tag, Kind kind, bool zero, bool executable, const void* caller) {
  const size_t bytes = roundUp(size ? size : 1, 16);
  void* p = std::aligned_alloc(16, bytes);
  if (!p) return nullptr;
  if (executable) {
    const uintptr_t page = pageSize();
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes + page - 1) & ~(page - 1);
    mprotect(reinterpret_cast<void*>(first), end - first, PROT_READ | PROT_WRITE | PROT_EXEC);
  }
  std::memset(p, zero ? 0 : kFillByte, size);
  Region r;
  r.base = r.user = reinterpret_cast<uintptr_t>(p);
  r.size = size;
  r.tag = tag;
  r.kind = kind;
  r.executable = executable;
  r.allocatedBy = caller;
  s.regions[r.base] = r;
  return p;
}

void* heapFallback(State& s, size_t size, uint32_t tag, Kind kind, bool zero, bool executable, const void* caller) {
  void* p = heapBlock(s, size, tag, kind, zero, executable, caller);
  if (!p) return nullptr;
  ++s.fallbacks;
  if (!s.fallbackNoted) {
    s.fallbackNoted = true;
    std::fprintf(stderr, "%s: checked pool: %zu blocks live, further blocks come from the heap unchecked\n", g_owner,
                 s.mapped);
  }
  return p;
}

}  // namespace

Mode mode() {
  int m = g_mode.load();
  if (m < 0) {
    const char* v = std::getenv("CHECKED_POOLS");
    Mode chosen = Mode::off;
    if (v && std::strcmp(v, "end") == 0) chosen = Mode::end;
    if (v && std::strcmp(v, "start") == 0) chosen = Mode::start;
    int expected = -1;
    g_mode.compare_exchange_strong(expected, static_cast<int>(chosen));
    m = g_mode.load();
  }
  return static_cast<Mode>(m);
}

void setMode(Mode m) { g_mode = static_cast<int>(m); }
void setReporter(void (*report)(const char*)) { g_reporter = report; }
void setOwnerName(const char* name) { g_owner = name; }

namespace {

void* allocateChecked(Mode m, size_t size, uint32_t tag, Kind kind, bool zero, bool executable, const void* caller) {
  installHandler();
  const size_t page = pageSize();
  const size_t rounded = roundUp(size ? size : 1, 16);
  const size_t dataBytes = roundUp(rounded, page);
  const size_t mapBytes = dataBytes + page;
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (s.mapped >= kMaxMappedBlocks || mapBytes < dataBytes)
    return heapFallback(s, size, tag, kind, zero, executable, caller);
  bool fresh = true;
  uintptr_t b = takeRegion(s, mapBytes, &fresh);
  while (!b && !s.quarantine.empty()) {
    evictOldest(s);
    b = takeRegion(s, mapBytes, &fresh);
  }
  if (!b) return heapFallback(s, size, tag, kind, zero, executable, caller);
  const uintptr_t data = m == Mode::start ? b + page : b;
  const int prot = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
  if (mprotect(reinterpret_cast<void*>(data), dataBytes, prot) != 0) {
    dropRegion(b, mapBytes);
    return heapFallback(s, size, tag, kind, zero, executable, caller);
  }
  Region r;
  r.base = b;
  r.mapBytes = mapBytes;
  r.user = m == Mode::start ? data : data + dataBytes - rounded;
  r.size = size;
  r.slack = (m == Mode::start ? dataBytes : rounded) - size;
  r.tag = tag;
  r.kind = kind;
  r.mode = m;
  r.executable = executable;
  r.allocatedBy = caller;
  auto* p = reinterpret_cast<uint8_t*>(r.user);
  if (!zero || !fresh) std::memset(p, zero ? 0 : kFillByte, size);  // fresh pages are zero already
  std::memset(p + size, kSlackByte, r.slack);
  s.regions[b] = r;
  ++s.mapped;
  return p;
}

void release(void* p, Kind kind, uint32_t tag, const void* caller, uint32_t* freedTag) {
  State& s = state();
  std::unique_lock<std::mutex> g(s.mutex);
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const Region* found = regionAt(s, at);
  char line[1200], block[480], by[160];
  codeText(caller, by, sizeof by);
  if (!found || found->user != at) {
    g.unlock();
    std::snprintf(line, sizeof line, "free of %p, which is not live (never allocated), by %s", p, by);
    fail(line);
  }
  Region& r = s.regions[found->base];
  if (r.freed) {
    describe(r, block, sizeof block);
    g.unlock();
    std::snprintf(line, sizeof line, "double free of %s, which is not live, by %s", block, by);
    fail(line);
  }
  if (r.kind != kind) {
    describe(r, block, sizeof block);
    g.unlock();
    std::snprintf(line, sizeof line, "free of %s as %s by %s", block, kindText(kind), by);
    fail(line);
  }
  if (tag != 0 && r.tag != tag) {
    char wrong[16];
    tagText(tag, wrong);
    describe(r, block, sizeof block);
    g.unlock();
    std::snprintf(line, sizeof line, "free with the wrong tag %s of %s by %s", wrong, block, by);
    fail(line);
  }
  const auto* slack = reinterpret_cast<const uint8_t*>(r.user + r.size);
  for (size_t i = 0; i < r.slack; ++i) {
    if (slack[i] == kSlackByte) continue;
    describe(r, block, sizeof block);
    g.unlock();
    std::snprintf(line, sizeof line, "over-run after %s: byte %zu past its end was written, found on free by %s",
                  block, i, by);
    fail(line);
  }
  if (freedTag) *freedTag = r.tag;
  if (!r.mapBytes) {
    std::free(p);
    s.regions.erase(r.base);
    return;
  }
  mprotect(reinterpret_cast<void*>(r.base), r.mapBytes, PROT_NONE);
  r.freed = true;
  r.freedBy = caller;
  --s.mapped;
  s.quarantine.push_back(r.base);
  s.quarantineBytes += r.mapBytes;
  while (s.quarantine.size() > kQuarantineBlocks || (s.quarantineBytes > kQuarantineBytes && s.quarantine.size() > 1))
    evictOldest(s);
}

}  // namespace

void* obtain(size_t size, uint32_t tag, Kind kind, bool zero, bool executable, const void* caller) {
  const Mode m = mode();
  if (m != Mode::off) return allocateChecked(m, size, tag, kind, zero, executable, caller);
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return heapBlock(s, size, tag, kind, zero, executable, caller);
}

void giveBack(void* p, Kind kind, uint32_t tag, const void* caller, uint32_t* freedTag) {
  if (p) release(p, kind, tag, caller, freedTag);
}

bool live(const void* p, Kind kind, size_t* size, uint32_t* tag) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  const Region* r = regionAt(s, reinterpret_cast<uintptr_t>(p));
  if (!r || r->user != reinterpret_cast<uintptr_t>(p) || r->freed || r->kind != kind) return false;
  if (size) *size = r->size;
  if (tag) *tag = r->tag;
  return true;
}

size_t quarantined() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.quarantine.size();
}

size_t heapFallbacks() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.fallbacks;
}

}  // namespace checkedpool
