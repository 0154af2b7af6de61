// The simulated memory manager behind accel3d's kernel-services slot 16.
#include "sim/memmgr_accel3d.h"

#include <cstring>

namespace sim {

namespace {

// Answers numbered memory-manager requests from tables held in process memory. Answer logs each
// request it can read, releases fenced frees whose stamp has completed, and then dispatches to the
// handlers. Allocations sit in a map keyed by handle, and heap usage is summed from that map on
// demand, so a delayed free occupies its heap until it is reclaimed. GpuView goes the other way,
// turning a GPU address handed out in a reply back into the bytes behind it.
constexpr ULONG kOk = 0;
constexpr ULONG kBadSize = 104;
constexpr ULONG kNoMemory = 101;
constexpr ULONG kBadHandle = 102;
constexpr ULONG kFreeAfterFence = 1;  // kind word of a free: release once the stamp completes
constexpr ULONG kAllocRequestBytes = 40;
constexpr ULONG kReply144 = 144;
constexpr ULONG kReply208 = 208;
constexpr ULONG kHeapInfoBytes = 352;
constexpr ULONG kMemoryConfigBytes = 1848;

void Put(BYTE* out, ULONG offset, ULONG v) { std::memcpy(out + offset, &v, 4); }
void Put64(BYTE* out, ULONG offset, ULONGLONG v) { std::memcpy(out + offset, &v, 8); }
ULONG Addr(const void* p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); }

}  // namespace

// Only the low byte chooses the heap, so flags 0x121 count as 0x21 and give kLocal. Codes not
// listed fall into kCached.
MemoryManagerAccel3d::Heap MemoryManagerAccel3d::HeapOfFlags(ULONG flags) {
  switch (flags & 0xFF) {
    case 0x01:
    case 0x21: return kLocal;
    case 0x06: return kInvisible;
    case 0x07:
    case 0x0B: return kNonLocal;
    case 0x04: return kSystem;
    default: return kCached;
  }
}

// A request too short to hold the word contributes 0 rather than being skipped, so the result has
// one entry per logged request, in arrival order.
std::vector<ULONG> MemoryManagerAccel3d::RequestsOf(ULONG operation, ULONG word) const {
  std::vector<ULONG> out;
  for (const Request& r : requests) {
    if (r.operation == operation) out.push_back(word < r.words.size() ? r.words[word] : 0);
  }
  return out;
}

ULONGLONG MemoryManagerAccel3d::UsedBytes(Heap heap) const {
  ULONGLONG used = 0;
  // Allocations waiting for a fence are still in this map and count as used. Sizes are summed as
  // requested, without page rounding.
  for (const auto& [handle, a] : allocations) {
    if (a.heap == heap) used += a.size;
  }
  return used;
}

ULONG MemoryManagerAccel3d::Answer(ULONG operation, ULONG inSize, PVOID in, ULONG outSize, PVOID out) {
  if (inSize && !in) return kBadSize;
  // Division drops a trailing partial word: 42 bytes become 10 words. Each handler checks byte
  // sizes itself before indexing.
  std::vector<ULONG> words(inSize / 4);
  if (inSize) std::memcpy(words.data(), in, words.size() * 4);
  // Logged before forced answers and size checks, so refused requests show up in RequestsOf as
  // well.
  requests.push_back({operation, words});
  // Must run before the dispatch, so that an allocation in this same request can use space whose
  // fence has just completed.
  Reclaim();
  // A forced answer stays in force for later requests too, and it skips both the handler and the
  // reply.
  if (auto it = forcedAnswer.find(operation); it != forcedAnswer.end()) return it->second;
  auto* o = static_cast<BYTE*>(out);
  // A case that breaks out early on a short buffer leaves this value as its answer.
  ULONG answer = kBadSize;
  switch (operation) {
    case 1:  // open a connection
      if (inSize < 8 || outSize < 32 || !o) break;
      std::memset(o, 0, 32);
      Put(o, 0, 32);
      Put(o, 4, connFlags);
      Put(o, 8, nextConn_++);
      ++opens;
      answer = kOk;
      break;
    case 2:  // close
      if (inSize < 12) break;
      ++closes;
      answer = kOk;
      break;
    case 4:
      answer = Free(words.data(), inSize);
      break;
    case 8:
    case 9:
    case 31:
    case 37:  // surface layouts
      // Anything under 48 bytes is refused in any case. With layoutSizeRefused set, exactly 80 is
      // refused too, while 84 still passes.
      answer = (layoutSizeRefused && inSize == 80) || inSize < 48 ? kBadSize : kOk;
      break;
    case 10:
      answer = HeapInfo(outSize, o);
      break;
    case 34:
      answer = MemoryConfig(outSize, o);
      break;
    case 13:
    case 32:
      answer = RegisterBlock(operation, words.data(), outSize, o);
      break;
    case 14:
      if (inSize < 16) break;
      // The erase count tells whether the handle was known, so releasing a block twice gives
      // kBadHandle.
      answer = blocks.erase(words[3]) ? kOk : kBadHandle;
      break;
    case 5:
    case 27:  // the desktop primary's description
      if (inSize < 48) break;
      answer = DescribePrimary(operation, outSize, o);
      break;
    case 18:
    case 26:
      if (inSize < kAllocRequestBytes) break;
      answer = Allocate(operation, words.data(), outSize, o);
      break;
    case 0x13:  // map an allocation for the processor: reply word 2 its address
      if (inSize < 16 || outSize < 16 || !o) break;
      if (auto it = allocations.find(words[2]); it != allocations.end() && it->second.driver) {
        Put(o, 8, it->second.driver);
        ++mappings[words[2]];
        answer = kOk;
      } else {
        answer = kBadHandle;
      }
      break;
    case 0x14:  // undo one mapping
      if (inSize < 12) break;
      if (auto it = mappings.find(words[2]); it != mappings.end() && it->second > 0) {
        // Dropping the entry at zero keeps only handles with open mappings, so one unmap too many
        // is answered kBadHandle.
        if (--it->second == 0) mappings.erase(it);
        answer = kOk;
      } else {
        answer = kBadHandle;
      }
      break;
    default:
      answer = kBadSize;
      break;
  }
  // Runs after the handler so that it replaces the size word the handler wrote. Zero leaves the
  // reply alone.
  if (answer == kOk && replySizeWord && o && outSize >= 4) Put(o, 0, replySizeWord);
  return answer;
}

ULONG MemoryManagerAccel3d::Allocate(ULONG operation, const ULONG* in, ULONG outSize, BYTE* out) {
  const bool wide = operation == 26;
  const ULONG replyBytes = wide ? kReply208 : kReply144;
  if (outSize < replyBytes || !out) return kBadSize;
  const ULONG flags = in[1];
  const ULONG size = wide ? in[4] : in[3];
  const Heap heap = HeapOfFlags(flags);
  // The sum is 64-bit, and a request that fills the heap exactly is accepted.
  if (refuseHeap[heap] || size == 0 || UsedBytes(heap) + size > heapBytes[heap]) return kNoMemory;
  // Invisible memory is exempt because no storage is set aside for it here; GpuView creates it on
  // first use.
  if (heap != kInvisible && size > maxBackedBytes) return kNoMemory;
  // The GPU address honours the requested alignment, as the manager's callers rely on.
  const ULONG alignment = wide ? in[6] : in[4];
  // Rounds up by division, so the alignment need not be a power of two: cursor 0x1001000 with
  // alignment 0x10000 becomes 0x1010000.
  if (alignment > 1) nextGpu_[heap] = (nextGpu_[heap] + alignment - 1) / alignment * alignment;
  const ULONG handle = nextHandle_++;
  Allocation a{flags, size, heap, {}, 0, 0, nextGpu_[heap]};
  // The cursor moves in whole pages while the recorded size stays exact: 0x1234 bytes advance it
  // by 0x2000.
  nextGpu_[heap] += (size + 0xFFF) & ~0xFFFull;
  if (heap == kInvisible) {
    a.driver = nextFake_;  // never read by the CPU
    nextFake_ += (size + 0xFFF) & ~0xFFFu;
  } else {
    a.storage.assign(size, 0);
    // Read after assign, since that call sets up the buffer this address points at.
    a.driver = Addr(a.storage.data());
  }
  // The client's mapping: the same memory seen at an address of its own, in 64 KB steps that never
  // let one allocation's range run into the next one's.
  if (!omitProcessAddress) {
    a.process = nextProcess_;
    nextProcess_ += (size + 0xFFFFu) & ~0xFFFFu;
  }
  std::memset(out, 0, replyBytes);
  Put(out, 0, replyBytes);
  Put(out, 4, flags);
  Put(out, 8, handle);
  Put(out, 12, a.process);
  Put(out, 16, a.driver);
  // A second GPU address 4 GB above the first; GpuView accepts either one.
  const ULONGLONG second = a.gpu + 0x100000000ull;
  if (wide) {
    Put64(out, 48, a.gpu);
    Put64(out, 104, size);
    Put64(out, 136, second);
  } else {
    Put64(out, 44, a.gpu);
    Put64(out, 108, second);
  }
  allocations.emplace(handle, std::move(a));
  return kOk;
}

ULONG MemoryManagerAccel3d::Free(const ULONG* in, ULONG inSize) {
  if (inSize < 16) return kBadSize;
  const ULONG handle = in[3];
  // A handle already waiting for its stamp is refused, so one allocation cannot be queued twice.
  if (!allocations.count(handle) || pendingFrees.count(handle)) return kBadHandle;
  if (in[1] == kFreeAfterFence && inSize >= 24) {
    // The low half comes first: words 5 and 1 make stamp 0x100000005.
    const ULONGLONG stamp = in[4] | ULONGLONG(in[5]) << 32;
    // With no stamp source, or a stamp already reached, control falls through to the immediate
    // release.
    if (completedStamp && completedStamp() < stamp) {
      pendingFrees.emplace(handle, stamp);
      return kOk;
    }
  }
  allocations.erase(handle);
  return kOk;
}

void MemoryManagerAccel3d::Reclaim() {
  // Without a stamp source the limit is the largest value, so every pending free is due.
  const ULONGLONG done = completedStamp ? completedStamp() : ~0ull;
  for (auto it = pendingFrees.begin(); it != pendingFrees.end();) {
    if (it->second > done) {
      ++it;
      continue;
    }
    allocations.erase(it->first);
    // erase returns the next entry, which is why the loop header does not advance the iterator.
    it = pendingFrees.erase(it);
  }
}

ULONG MemoryManagerAccel3d::HeapInfo(ULONG outSize, BYTE* out) const {
  if (outSize < kHeapInfoBytes || !out) return kBadSize;
  std::memset(out, 0, kHeapInfoBytes);
  Put(out, 0, kHeapInfoBytes);
  // Clamps to the 32-bit field: 6 GB reads as 0xFFFFFFFF instead of wrapping to 2 GB.
  auto low = [](ULONGLONG v) { return static_cast<ULONG>(v > 0xFFFFFFFFull ? 0xFFFFFFFFull : v); };
  Put(out, 8, low(heapBytes[kLocal]));
  Put(out, 12, low(heapBytes[kLocal] - UsedBytes(kLocal)));
  Put(out, 16, 0x00100000);
  Put(out, 200, low(heapBytes[kNonLocal]));
  Put(out, 204, low(heapBytes[kNonLocal] - UsedBytes(kNonLocal)));
  Put(out, 220, 0x80000000u);
  Put(out, 188, low(heapBytes[kInvisible]));
  Put(out, 192, low(heapBytes[kInvisible] - UsedBytes(kInvisible)));
  return kOk;
}

// Reports the same heap figures as HeapInfo, but in 64-bit fields, so nothing is clamped.
ULONG MemoryManagerAccel3d::MemoryConfig(ULONG outSize, BYTE* out) const {
  if (outSize < kMemoryConfigBytes || !out) return kBadSize;
  std::memset(out, 0, kMemoryConfigBytes);
  Put(out, 0, kMemoryConfigBytes);
  Put64(out, 16, heapBytes[kLocal]);
  Put64(out, 24, heapBytes[kLocal] - UsedBytes(kLocal));
  Put64(out, 48, 0x00100000);
  Put64(out, 640, heapBytes[kNonLocal]);
  Put64(out, 648, heapBytes[kNonLocal] - UsedBytes(kNonLocal));
  Put64(out, 672, 0x80000000u);
  Put64(out, 536, heapBytes[kInvisible]);
  Put64(out, 544, heapBytes[kInvisible] - UsedBytes(kInvisible));
  return kOk;
}

ULONG MemoryManagerAccel3d::RegisterBlock(ULONG operation, const ULONG* in, ULONG outSize, BYTE* out) {
  const bool wide = operation == 32;
  const ULONG replyBytes = wide ? 64 : 32;
  if (outSize < replyBytes || !out || !in[3]) return kBadSize;
  const ULONG handle = nextHandle_++;
  blocks[handle] = in[3];
  std::memset(out, 0, replyBytes);
  Put(out, 0, replyBytes);
  Put(out, 8, handle);
  // The address is made from the low 24 bits of the given word: 0x12345678 yields 0xB0345678.
  Put64(out, wide ? 16 : 12, 0xB0000000ull + in[3] % 0x1000000);
  return kOk;
}

// Finds the allocation holding the whole range and returns null when the range runs past its end.
BYTE* MemoryManagerAccel3d::GpuView(ULONGLONG gpu, ULONG bytes) {
  for (auto& [handle, a] : allocations) {
    // Invisible memory has no CPU view, but the GPU reads and writes it: its bytes appear on first use.
    if (a.storage.empty() && a.heap == kInvisible && gpu >= a.gpu && gpu - a.gpu < a.size) a.storage.assign(a.size, 0);
    if (a.storage.empty()) continue;
    for (ULONGLONG base : {a.gpu, a.gpu + 0x100000000ull})
      if (gpu >= base && gpu - base < a.storage.size() && a.storage.size() - (gpu - base) >= bytes)
        return a.storage.data() + (gpu - base);
  }
  // Checked last, so an allocation covering the same address wins. The desktop is found only once
  // Desktop has created it.
  if (!desktop_.empty() && gpu >= kPrimaryGpu && gpu - kPrimaryGpu < desktop_.size() &&
      desktop_.size() - (gpu - kPrimaryGpu) >= bytes)
    return desktop_.data() + (gpu - kPrimaryGpu);
  return nullptr;
}

BYTE* MemoryManagerAccel3d::Desktop() {
  // A change in total size clears the picture and may move the buffer, so fetch the pointer again
  // after changing pitch or rows.
  if (desktop_.size() != ULONGLONG{primaryPitch} * primaryRows) desktop_.assign(ULONGLONG{primaryPitch} * primaryRows, 0);
  return desktop_.data();
}

// The wide form (27) takes no reply record under its full 208 bytes, as the memory manager does.
ULONG MemoryManagerAccel3d::DescribePrimary(ULONG operation, ULONG outSize, BYTE* out) {
  const ULONG bytes = operation == 27 ? 208 : 144;
  if (!out || outSize < bytes) return kBadSize;
  ULONG preset = 0;
  // The caller states its record size in the first word, which has to be read before the memset
  // wipes it.
  std::memcpy(&preset, out, 4);
  if (preset < bytes) return kBadSize;
  std::memset(out, 0, bytes);
  Put(out, 0, bytes);
  Put(out, 16, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(Desktop())));
  Put(out, 20, primaryTilingCode);
  Put(out, 40, primaryRows);
  if (operation == 27) {
    Put(out, 48, kPrimaryGpu);
    Put(out, 136, kPrimaryGpu2);
  } else {
    Put(out, 44, kPrimaryGpu);
    Put(out, 108, kPrimaryGpu2);
  }
  return kOk;
}

}  // namespace sim
