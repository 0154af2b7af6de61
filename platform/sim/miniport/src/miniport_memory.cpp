// The miniport's memory services: the adapter memory description, backing memory it owns (paged
// allocations, AGP memory and system pages), and the record of what it was sent.
#include <cstdlib>
#include <cstring>

#include "eng/eng_checked.h"
#include "miniport_internal.h"

namespace sim {
namespace {

template <typename T>
void put(BYTE* p, ULONG offset, T value) {
  std::memcpy(p + offset, &value, sizeof value);
}

constexpr ULONG kRowBase = 0x40;
constexpr ULONG kRowStride = 0x40;
constexpr ULONG kPoolFrameBuffer = 1;
constexpr ULONG kPoolInvisibleFrameBuffer = 2;
constexpr ULONG kPoolGartUswc = 3;
constexpr ULONG kPoolGartCacheable = 6;
constexpr ULONGLONG kApertureBase = 0x40000000;
// Tags of the model's own memory: what the components reach through CPU addresses it hands out.
constexpr ULONG kPoolBackingTag = MakePoolTag("MPPL");
constexpr ULONG kPagesTag = MakePoolTag("MPPG");

ULONG addressOf(const void* p) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

AdapterMemory DefaultAdapterMemory(const Board& board) {
  AdapterMemory m;
  ULONGLONG local = board.localMemoryBytes;
  ULONGLONG nonLocal = board.nonLocalMemoryBytes;
  m.rows[kPoolFrameBuffer].size = local / 2;
  m.rows[kPoolInvisibleFrameBuffer].gpuAddress = local / 2;
  m.rows[kPoolInvisibleFrameBuffer].size = local - local / 2;
  m.gartUswcSize = m.gartUswcLimit = nonLocal / 2;
  m.gartCacheableSize = nonLocal - nonLocal / 2;
  m.rows[kPoolGartUswc].gpuAddress = kApertureBase;
  m.rows[kPoolGartUswc].size = m.gartUswcSize;
  m.rows[kPoolGartCacheable].gpuAddress = kApertureBase + m.gartUswcSize;
  m.rows[kPoolGartCacheable].size = m.gartCacheableSize;
  return m;
}

void BuildAdapterMemoryDescription(const AdapterMemory& m, BYTE out[kMemoryReportSize]) {
  std::memset(out, 0, kMemoryReportSize);
  put<ULONG>(out, 0, kMemoryReportSize);
  put(out, 0x08, m.reservedSize);
  put(out, 0x10, m.agpSize);
  put(out, 0x14, m.pciGartSize);
  put(out, 0x18, m.gartUswcSize);
  put(out, 0x20, m.gartUswcLimit);
  put(out, 0x28, m.gartCacheableSize);
  put(out, 0x30, m.sharedGartCacheableSize);
  put(out, 0x38, m.sharedGartUswcSize);
  for (ULONG id = 0; id < 11; ++id) {
    ULONG at = kRowBase + kRowStride * id;
    const AdapterMemory::Row& r = m.rows[id];
    put(out, at + 0x18, r.secondAddress);
    put(out, at + 0x20, r.cpuAddress);
    put(out, at + 0x24, r.furtherValue);
    put(out, at + 0x28, r.gpuAddress);
    put(out, at + 0x30, r.size);
    put(out, at + 0x38, r.backingHandle);
  }
}

AdapterMemory& Miniport::Memory() {
  if (!memorySet_) {
    memory_ = DefaultAdapterMemory(board_);
    memorySet_ = true;
  }
  return memory_;
}

ULONG Miniport::BackPool(ULONG poolId) {
  AdapterMemory& m = Memory();
  if (poolId >= 11 || !m.rows[poolId].size) return 0;
  if (m.rows[poolId].cpuAddress) return m.rows[poolId].cpuAddress;
  // Fresh zero pages: a large pool costs only what is written.
  void* p = EngTestModelAlloc(static_cast<size_t>(m.rows[poolId].size), kPoolBackingTag);
  if (!p) return 0;
  poolMemory_.push_back(p);
  return m.rows[poolId].cpuAddress = addressOf(p);
}

void* Miniport::CpuOfGpu(ULONGLONG gpu, ULONG bytes) {
  for (const AdapterMemory::Row& r : Memory().rows) {
    if (!r.cpuAddress || gpu < r.gpuAddress || gpu - r.gpuAddress > r.size || r.size - (gpu - r.gpuAddress) < bytes)
      continue;
    return reinterpret_cast<BYTE*>(static_cast<uintptr_t>(r.cpuAddress)) + static_cast<size_t>(gpu - r.gpuAddress);
  }
  return nullptr;
}

ULONG Miniport::MemoryReport(BYTE* out) {
  if (Memory().frameBufferCpuView) BackPool(kPoolFrameBuffer);
  BuildAdapterMemoryDescription(Memory(), out);
  if (!regions_.empty()) put<ULONG>(out, 0x40, static_cast<ULONG>(regions_.size()));
  return kMiniportSuccess;
}

bool Miniport::Failing(ULONG code) {
  auto it = failures_.find(code);
  if (it == failures_.end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  if (--it->second.count == 0) failures_.erase(it);
  return true;
}

void Miniport::FailCall(ULONG code, unsigned skip, unsigned count) {
  std::lock_guard<std::mutex> g(mutex_);
  if (count) failures_[code] = Failure{skip, count};
}

void Miniport::ClearFailures() {
  std::lock_guard<std::mutex> g(mutex_);
  failures_.clear();
}

void Miniport::Record(ULONG code, void* context, const void* in, ULONG inSize) {
  SentCall call{code, context, {}};
  if (in) {
    call.words.resize(inSize / 4);
    std::memcpy(call.words.data(), in, call.words.size() * 4);
  }
  sent_.push_back(std::move(call));
}

std::vector<SentCall> Miniport::Sent() const {
  std::lock_guard<std::mutex> g(mutex_);
  return sent_;
}

std::vector<SentCall> Miniport::SentWith(ULONG code) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<SentCall> calls;
  for (const auto& c : sent_)
    if (c.code == code) calls.push_back(c);
  return calls;
}

void Miniport::ClearSent() {
  std::lock_guard<std::mutex> g(mutex_);
  sent_.clear();
}

void Miniport::SetTable(ULONG rows, ULONG columns, std::vector<ULONG> words) {
  std::lock_guard<std::mutex> g(mutex_);
  tableRows_ = rows;
  tableColumns_ = columns;
  tableWords_ = std::move(words);
}

// Backing memory is the process's zero pages: large apertures cost nothing until written.
void* Miniport::TakeBacking(ULONGLONG size) {
  if (size == 0 || size > 0x40000000ull) return nullptr;
  void* p = EngTestModelAlloc(static_cast<size_t>(size), kPagesTag);
  if (!p) return nullptr;
  backing_[addressOf(p)] = size;
  ++allocations_;
  return p;
}

bool Miniport::DropBacking(ULONG address) {
  auto it = backing_.find(address);
  if (it == backing_.end()) return false;
  EngTestModelFree(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), kPagesTag);
  backing_.erase(it);
  return true;
}

void Miniport::FreePoolBacking() {
  for (void* p : poolMemory_) EngTestModelFree(p, kPoolBackingTag);
  poolMemory_.clear();
}

void Miniport::FreeAllBacking() {
  for (const auto& [address, size] : backing_)
    EngTestModelFree(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), kPagesTag);
  backing_.clear();
}

unsigned Miniport::Allocations() const {
  std::lock_guard<std::mutex> g(mutex_);
  return allocations_;
}

size_t Miniport::LiveBacking() const {
  std::lock_guard<std::mutex> g(mutex_);
  return backing_.size();
}

// Request 21: {size (64), GPU address (64), kind code}; the 64-byte answer describes the pages.
ULONG Miniport::SystemPages(const ULONG* in, ULONG* out) {
  ULONGLONG size = in[0] | ULONGLONG{in[1]} << 32;
  if (size > pageLimit_) {
    out[8] = static_cast<ULONG>(pageLimit_);
    out[9] = static_cast<ULONG>(pageLimit_ >> 32);
    return kMiniportSuccess;
  }
  void* pages = TakeBacking(size);
  if (!pages) return 0;
  ULONG address = addressOf(pages);
  out[2] = address;   // second address
  out[4] = address;   // backing handle: the pages themselves
  out[5] = address;   // CPU address
  out[6] = 0x5000 + nextBacking_++;  // the request context of the pages
  out[7] = address;
  return kMiniportSuccess;
}

// Request 23 as memqueue sends it for a release: {48, kind code, GPU (64), size (64), CPU, handle}.
ULONG Miniport::ReleasePages(const ULONG* in) { return DropBacking(in[7]) ? kMiniportSuccess : 0; }

ULONG Miniport::EntryCall(ULONG offset, void* context, const ULONG* words, ULONG count, ULONG* answer,
                          ULONG answerWords) {
  std::lock_guard<std::mutex> g(mutex_);
  ULONG code = EntryCode(offset);
  Record(code, context, words, count * 4);
  if (Failing(code)) return 0;
  switch (offset) {
    case 32:  // paged allocation: size -> block
      return addressOf(TakeBacking(words[0]));
    case 36:  // paged free: block
      return DropBacking(words[0]) ? kMiniportSuccess : 0;
    case 40: {  // AGP memory: the size asked in the sixth word
      void* memory = TakeBacking(answer[5]);
      if (!memory) return 0;
      ULONG address = addressOf(memory);
      answer[0] = address;  // second address
      answer[1] = 0;
      answer[2] = address;  // CPU address
      answer[3] = address;  // backing words the release names
      answer[4] = nextBacking_++;
      answer[6] = address;
      return kMiniportSuccess;
    }
    case 44:  // AGP release: {second (64), CPU, two backing words, size (64)}
      return DropBacking(words[3]) ? kMiniportSuccess : 0;
    case 172:  // frame-buffer mapping {process, offset, size} -> {address, handle, mapping}
      if (answerWords >= 3) {
        answer[0] = 0x7000000 + words[1];
        answer[1] = 0x71;
        answer[2] = 0x7000000 + words[1];  // the process address
      }
      return kMiniportSuccess;
    default:
      return kMiniportSuccess;
  }
}

}  // namespace sim
