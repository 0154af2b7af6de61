// The miniport device: registration with the engine, I/O-control dispatch, memory and the
// display driver's shared lock record.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "eng/eng_checked.h"
#include "eng/eng_test.h"
#include "miniport_internal.h"
#include "sim/miniport_threads.h"
#include "win/status.h"

namespace sim {
namespace {

// Written when a table is filled and read by entries that cannot rely on their context; atomic
// because no mutex guards it.
std::atomic<Miniport*> g_lastOwner{nullptr};

DWORD IoControlThunk(void* context, DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  return static_cast<Miniport*>(context)->IoControl(code, in, inSize, out, outSize, returned);
}

// The lock record layout fields the display driver's lock carries.
constexpr ULONG kLockOwner = 0x04;
constexpr ULONG kLockWakeEvent = 0x0C;
constexpr ULONG kLockDrainEvent = 0x18;
constexpr ULONG kLockKind = 0x3C;
// The two function pointers sit four bytes apart, so this layout holds only with 32-bit pointers.
constexpr ULONG kLockSetEvent = 0x44;
constexpr ULONG kLockWait = 0x48;

// Copies bytes, so the offset needs no alignment; the type of the value decides how many bytes are
// written.
template <typename T>
void put(BYTE* p, ULONG offset, T value) {
  std::memcpy(p + offset, &value, sizeof value);
}
template <typename T>
T get(const BYTE* p, ULONG offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

}  // namespace

Miniport* LastTableOwner() { return g_lastOwner.load(); }
void SetLastTableOwner(Miniport* m) { g_lastOwner.store(m); }
// Clears the owner only if it is still m. If another miniport has filled a table since, that one
// stays the owner.
void ForgetTableOwner(Miniport* m) {
  Miniport* expected = m;
  g_lastOwner.compare_exchange_strong(expected, nullptr);
}

Miniport::Miniport(const Board& board, HANDLE device)
    : board_(board),
      device_(device),
      processor_(registers_, [this](ULONGLONG gpu, ULONG bytes) { return CpuOfGpu(gpu, bytes); }),
      engines_(registers_, [this](ULONGLONG gpu, ULONG bytes) { return CpuOfGpu(gpu, bytes); }) {
  // Both processors see every observed register write and pick out the addresses they serve. Their
  // translators go through CpuOfGpu, so only memory with a CPU address behind it can be reached.
  registers_.SetObserver([this](ULONG address, ULONG value) {
    processor_.Written(address, value);
    engines_.Written(address, value);
  });
  put<ULONG>(lock_, kLockOwner, 0xFFFFFFFFu);
  PEVENT wake = nullptr, drain = nullptr;
  EngCreateEvent(&wake);
  EngCreateEvent(&drain);
  put(lock_, kLockWakeEvent, wake);
  put(lock_, kLockDrainEvent, drain);
  put<ULONG>(lock_, kLockKind, 3);
  put(lock_, kLockSetEvent, &EngSetEvent);
  put(lock_, kLockWait, &EngWaitForSingleObject);
  // Registered last, so the lock record is complete before an I/O control can arrive.
  EngTestRegisterDevice(device_, IoControlThunk, this);
}

// Takes things down in dependency order: the device is unregistered and the worker threads joined
// before the events and memory they might use are released. The events are found through the lock
// record, so those two slots must keep their original values.
Miniport::~Miniport() {
  EngTestUnregisterDevice(device_);
  JoinWorkerThreads(this);
  ForgetTableOwner(this);
  EngDeleteEvent(get<PEVENT>(lock_, kLockWakeEvent));
  EngDeleteEvent(get<PEVENT>(lock_, kLockDrainEvent));
  for (void* b : blocks_) EngFreeMem(b);
  FreeAllBacking();
  FreePoolBacking();
}

void Miniport::SetSharedLockKind(ULONG kind) { put(lock_, kLockKind, kind); }

DWORD Miniport::IoControl(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) {
  *returned = 0;
  switch (code) {
    case kIoctlQueryInterface:
      if (!out || outSize < kInterfaceTableSize) return ERROR_INSUFFICIENT_BUFFER;
      FillInterfaceTable(static_cast<BYTE*>(out));
      *returned = kInterfaceTableSize;
      return ERROR_SUCCESS;
    case kIoctlDirectRequest: {
      if (!in || inSize < 8 || inSize % 4 != 0) return ERROR_INVALID_PARAMETER;
      DirectRequest r;
      r.words.resize(inSize / 4);
      std::memcpy(r.words.data(), in, inSize);
      // The first word repeats the request's size in bytes: a 12-byte request has three words and
      // starts with 12. A mismatch is refused without being recorded.
      if (r.words[0] != inSize) return ERROR_INVALID_PARAMETER;
      std::lock_guard<std::mutex> g(mutex_);
      // A refused request is recorded too; its function code (word 1) is what FailCall names.
      const bool refused = Failing(r.words[1]);
      // The move empties r.words, so the function code has to be read before this.
      direct_.push_back(std::move(r));
      return refused ? ERROR_GEN_FAILURE : ERROR_SUCCESS;
    }
    default:
      return WorkerThreadIoControl(this, code, in, inSize, out, outSize, returned);
  }
}

void Miniport::Log(const char* text) {
  std::lock_guard<std::mutex> g(mutex_);
  log_.emplace_back(text);
}

std::vector<std::string> Miniport::LogLines() const {
  std::lock_guard<std::mutex> g(mutex_);
  return log_;
}

std::vector<DirectRequest> Miniport::DirectRequests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return direct_;
}

// Returns zeroed memory, or null for size 0, a planned failure or an exhausted allocator. Size 0
// returns before Failing is asked, so it uses up no planned failure.
void* Miniport::Allocate(ULONG size) {
  if (size == 0) return nullptr;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (Failing(EntryCode(24))) return nullptr;
  }
  // The mutex is not held during the engine call; it is taken again to enter the block in the
  // list.
  void* p = EngAllocMem(FL_ZERO_MEMORY, size, kPoolTag);
  if (!p) return nullptr;
  std::lock_guard<std::mutex> g(mutex_);
  blocks_.push_back(p);
  ++allocations_;
  return p;
}

// Blocks the miniport did not hand out are left alone.
void Miniport::Free(void* block) {
  std::lock_guard<std::mutex> g(mutex_);
  // Null and already freed blocks are not in the list, so freeing them does nothing.
  auto it = std::find(blocks_.begin(), blocks_.end(), block);
  if (it == blocks_.end()) return;
  blocks_.erase(it);
  EngTestFreeMemWithTag(block, kPoolTag);
}

size_t Miniport::LiveBlocks() const {
  std::lock_guard<std::mutex> g(mutex_);
  // Counts backing memory as well as pool blocks, so memory obtained through entries 32 and 40 or
  // request 21 also shows up here.
  return blocks_.size() + backing_.size();
}

}  // namespace sim
