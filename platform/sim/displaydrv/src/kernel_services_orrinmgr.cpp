// The display driver's kernel services as orrinmgr uses them. The slots are plain functions that find
// their instance by the device handle they are called with; the engine entries by their context word.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "sim/displaydrv_orrinmgr.h"

#include "sim/command_processor.h"

namespace sim {
namespace {
// The largest command buffer the stand-in hands out; larger requests fail as an exhausted pool would.
constexpr ULONG kMaxBufferBytes = 64u << 20;

// Guards the map alone, not the instances it points to.
std::mutex g_servedLock;
std::map<ULONG, OrrinKernelServices*> g_served;  // by device handle

// The lock is released before the pointer is used, so an instance has to outlive the calls made on
// its handles.
OrrinKernelServices* Of(ULONG hDevice) {
  std::lock_guard<std::mutex> g(g_servedLock);
  auto it = g_served.find(hDevice);
  return it == g_served.end() ? nullptr : it->second;
}

// The context is the instance's own address, which EngineInterfaceSlot hands out in word 4; the
// casts rely on 32-bit pointers.
OrrinKernelServices* OfEngine(ULONG context) { return reinterpret_cast<OrrinKernelServices*>(context); }

// Reads count * 4 bytes, so the record has to be that long. A null record gives zeros.
std::vector<ULONG> Words(const void* record, ULONG count) {
  std::vector<ULONG> w(count);
  if (record) std::memcpy(w.data(), record, count * 4);
  return w;
}

// The record's first word is its size in bytes, capped at 176, so at most 44 words are taken: 64
// gives 16, and 1000 gives 44.
ULONG RecordWords(const void* record) {
  ULONG size = 0;
  if (record) std::memcpy(&size, record, 4);
  return std::min<ULONG>(size, 176) / 4;
}

ULONG APIENTRY GetBufferSlot(ULONG h, void* record) {
  OrrinKernelServices* s = Of(h);
  return s ? s->GetBuffer(static_cast<ULONG*>(record)) : 1;
}

ULONG APIENTRY ReleaseBufferSlot(ULONG h, void* record) {
  OrrinKernelServices* s = Of(h);
  return s ? s->ReleaseBuffer(static_cast<const ULONG*>(record)) : 1;
}

ULONG APIENTRY OpenQueueOldSlot(ULONG h, ULONG* queue) {
  OrrinKernelServices* s = Of(h);
  if (!s || !queue) return 1;
  // Record runs before Script here and in the other slots, so a call that is scripted to fail has
  // already been recorded.
  s->Record(6, {});
  if (ULONG answer = s->Script(6, s->slots[6])) return answer;
  *queue = 0x2F0;
  s->openQueues.insert(*queue);
  return 0;
}

ULONG APIENTRY SubmitSlot(ULONG h, void* record) {
  OrrinKernelServices* s = Of(h);
  return s ? s->Submit(static_cast<ULONG*>(record)) : 1;
}

ULONG APIENTRY KickSlot(ULONG h) {
  OrrinKernelServices* s = Of(h);
  if (!s) return 1;
  s->Record(9, {});
  return s->Script(9, s->slots[9]);
}

ULONG APIENTRY CloseQueueSlot(ULONG h, ULONG queue) {
  OrrinKernelServices* s = Of(h);
  if (!s) return 1;
  s->Record(11, {queue});
  if (ULONG answer = s->Script(11, s->slots[11])) return answer;
  // Closing a queue that is not open answers 4, unlike the 1 given for an unknown device.
  return s->openQueues.erase(queue) ? 0 : 4;
}

// Shared by slots 13 and 14; the slot number picks the script and labels the record. The mode is
// recorded but does not change the answer.
ULONG Fence(ULONG slot, ULONG h, ULONG queue, ULONG mode, ULONG low, ULONG high) {
  OrrinKernelServices* s = Of(h);
  if (!s) return 1;
  s->Record(slot, {queue, mode, low, high});
  if (ULONG answer = s->Script(slot, s->slots[slot])) return answer;
  const ULONGLONG stamp = static_cast<ULONGLONG>(high) << 32 | low;
  // With a processor attached, an unfinished stamp makes it run once before the second look.
  // Without one, reachedFence decides.
  if (CommandProcessor* p = s->processor) {
    if (!p->Done(stamp)) p->Run();
    return p->Done(stamp) ? 0 : 1;
  }
  return stamp <= s->reachedFence ? 0 : 1;
}

ULONG APIENTRY FenceSlot13(ULONG h, ULONG queue, ULONG mode, ULONG low, ULONG high) {
  return Fence(13, h, queue, mode, low, high);
}

ULONG APIENTRY FenceSlot14(ULONG h, ULONG queue, ULONG mode, ULONG low, ULONG high) {
  return Fence(14, h, queue, mode, low, high);
}

ULONG APIENTRY QueueControlSlot(ULONG h, void* record) {
  OrrinKernelServices* s = Of(h);
  if (!s || !record) return 1;
  auto* w = static_cast<ULONG*>(record);
  // The words are copied before a read fills in word 5, so the record shows the request as it
  // came.
  s->Record(15, Words(record, 8));
  if (ULONG answer = s->Script(15, s->slots[15])) return answer;
  if (w[1] == 0x100) {
    // Operation 0x100 writes word 5 to the register in word 4. Operation 0x80 reads it back into
    // word 5, asking the copy unit first, then the registers map, and falling back to
    // registerValue.
    s->copyUnit.Write(w[4], w[5]);
  } else if (w[1] == 0x80 && !s->copyUnit.Read(w[4], &w[5])) {
    auto listed = s->registers.find(w[4]);
    w[5] = listed != s->registers.end() ? listed->second : s->registerValue;
  }
  return 0;
}

ULONG APIENTRY MemoryManagerSlot(ULONG h, ULONG operation, ULONG requestSize, void* request, ULONG replySize,
                                 void* reply) {
  OrrinKernelServices* s = Of(h);
  // An unknown device answers 100 here, not the 1 of the other slots.
  if (!s) return 100;
  s->Record(16, {operation, requestSize, replySize});
  // Slot 16 does not consult its script; the answer comes wholly from the memory manager.
  return s->memoryManager.Answer(operation, requestSize, request, replySize, reply);
}

ULONG APIENTRY QueueValueSlot(ULONG h, void* record) {
  OrrinKernelServices* s = Of(h);
  if (!s || !record) return 1;
  s->Record(17, Words(record, 4));
  if (ULONG answer = s->Script(17, s->slots[17])) return answer;
  static_cast<ULONG*>(record)[3] = s->queueValue;
  return 0;
}

ULONG APIENTRY EngineQuerySlot(ULONG h, void* request, void* reply) {
  OrrinKernelServices* s = Of(h);
  if (!s || !request || !reply) return 1;
  s->Record(21, Words(request, 3));
  if (ULONG answer = s->Script(21, s->slots[21])) return answer;
  static_cast<ULONG*>(reply)[2] = s->engineFlags;
  return 0;
}

ULONG APIENTRY OpenQueueSlot(ULONG h, void* request, void* reply) {
  OrrinKernelServices* s = Of(h);
  return s && request && reply ? s->OpenQueue(static_cast<const ULONG*>(request), static_cast<ULONG*>(reply)) : 1;
}

// The engine entries skip the device lookup and use the context directly, so it has to be the word
// from EngineInterfaceSlot, with its instance still alive.
ULONG APIENTRY EngineGetEntry(ULONG context, void* request, void* reply) {
  return OfEngine(context)->EngineGet(static_cast<const ULONG*>(request), static_cast<ULONG*>(reply));
}
ULONG APIENTRY EngineReleaseEntry(ULONG context, void* request, void*) {
  return OfEngine(context)->EngineRelease(static_cast<const ULONG*>(request));
}
ULONG APIENTRY EngineSubmitEntry(ULONG context, void* request, void* reply) {
  return OfEngine(context)->EngineSubmit(static_cast<const ULONG*>(request), static_cast<ULONG*>(reply));
}
ULONG APIENTRY EngineFenceEntry(ULONG context, void* request, void* reply) {
  return OfEngine(context)->EngineFence(static_cast<const ULONG*>(request), static_cast<ULONG*>(reply));
}

ULONG APIENTRY EngineInterfaceSlot(ULONG h, ULONG, void* record) {
  OrrinKernelServices* s = Of(h);
  if (!s || !record) return 1;
  s->Record(24, {});
  if (ULONG answer = s->Script(24, s->slots[24])) return answer;
  // An engine that is not offered still answers success, with the record untouched, so the caller
  // has to look at the entries themselves.
  if (!s->offerEngine) return 0;
  auto* w = static_cast<ULONG*>(record);
  // 40 bytes are ten words, so word 9 below is the last one that fits. Word 8 keeps what the
  // caller put there.
  if (w[0] != 40) return 1;
  w[4] = reinterpret_cast<ULONG>(s);
  w[5] = reinterpret_cast<ULONG>(&EngineGetEntry);
  w[6] = reinterpret_cast<ULONG>(&EngineReleaseEntry);
  w[7] = reinterpret_cast<ULONG>(&EngineSubmitEntry);
  w[9] = reinterpret_cast<ULONG>(&EngineFenceEntry);
  return 0;
}

struct SlotRow {
  ULONG slot;
  void* function;
};
// The slot number is also the word index in the caller's table and the index into slots.
const SlotRow kSlots[] = {
    {2, reinterpret_cast<void*>(&GetBufferSlot)},     {3, reinterpret_cast<void*>(&ReleaseBufferSlot)},
    {6, reinterpret_cast<void*>(&OpenQueueOldSlot)},  {8, reinterpret_cast<void*>(&SubmitSlot)},
    {9, reinterpret_cast<void*>(&KickSlot)},          {11, reinterpret_cast<void*>(&CloseQueueSlot)},
    {13, reinterpret_cast<void*>(&FenceSlot13)},      {14, reinterpret_cast<void*>(&FenceSlot14)},
    {15, reinterpret_cast<void*>(&QueueControlSlot)}, {16, reinterpret_cast<void*>(&MemoryManagerSlot)},
    {17, reinterpret_cast<void*>(&QueueValueSlot)},   {21, reinterpret_cast<void*>(&EngineQuerySlot)},
    {23, reinterpret_cast<void*>(&OpenQueueSlot)},    {24, reinterpret_cast<void*>(&EngineInterfaceSlot)},
};

}  // namespace

// The copy unit resolves addresses through this instance's memory manager. The lambda captures
// this, so the instance must not move.
OrrinKernelServices::OrrinKernelServices() {
  copyUnit.resolve = [this](ULONGLONG gpu, ULONGLONG bytes, bool low32) {
    return memoryManager.Resolve(gpu, bytes, low32);
  };
}

OrrinKernelServices::~OrrinKernelServices() {
  std::lock_guard<std::mutex> g(g_servedLock);
  for (ULONG h : served_) {
    // Another instance may have taken the handle over through Serve, so an entry is erased only if
    // it still points here.
    auto it = g_served.find(h);
    if (it != g_served.end() && it->second == this) g_served.erase(it);
  }
}

void OrrinKernelServices::Serve(ULONG hDevice) {
  std::lock_guard<std::mutex> g(g_servedLock);
  // The latest instance to serve a handle wins; the earlier one simply stops being found.
  g_served[hDevice] = this;
  served_.push_back(hDevice);
}

// The caller states the table size and version 4 in the first two words. The rest is cleared
// first, so a slot marked absent, or one with no row in kSlots, reads as null.
ULONG OrrinKernelServices::FillTable(void* table, ULONG id) {
  if (!table || id != kRequestId) return 1;
  auto* w = static_cast<ULONG*>(table);
  if (w[0] != kTableBytes || w[1] != 4) return 1;
  std::memset(w + 2, 0, kTableBytes - 8);
  for (const SlotRow& row : kSlots) {
    if (!slots[row.slot].absent) w[row.slot] = reinterpret_cast<ULONG>(row.function);
  }
  return 0;
}

size_t OrrinKernelServices::Count(ULONG slot) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.slot == slot; }));
}

// Searches from the newest call backwards. The result points into calls and is not a copy; null
// means the slot has no call.
const OrrinKernelServices::Call* OrrinKernelServices::Last(ULONG slot) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->slot == slot) return &*it;
  }
  return nullptr;
}

// Busy answers are used up first, then fail is returned on each call until it is changed; 0 lets
// the service proceed. With busy 2 and fail 5 the answers are 256, 256, 5, 5.
ULONG OrrinKernelServices::Script(ULONG, OrrinServiceScript& script) {
  if (script.busy) {
    --script.busy;
    return 256;
  }
  return script.fail;
}

ULONG OrrinKernelServices::OpenQueue(const ULONG* request, ULONG* reply) {
  Record(23, Words(request, 16));
  if (ULONG answer = Script(23, slots[23])) return answer;
  const ULONG queue = nextQueue_++;
  openQueues.insert(queue);
  reply[1] = queue;
  // The low three bits are the queue class. Bit 3 is granted only when the request asks for it and
  // grantSecondBuffers allows it, so class 5 becomes 0xD.
  reply[2] = (queueClass & 7) | ((request[2] & 0x8) && grantSecondBuffers ? 0x8 : 0);
  return 0;
}

ULONG OrrinKernelServices::GetBuffer(ULONG* record) {
  Record(2, Words(record, RecordWords(record)));
  if (ULONG answer = Script(2, slots[2])) return answer;
  // Like the kernel's own service, a buffer larger than it can give is refused, not attempted.
  if (record[5] > kMaxBufferBytes) return 1;
  // Handles and storage are shared with EngineGet, so a handle is unique across both paths.
  const ULONG handle = nextBuffer_++;
  ModelBuffer<BYTE>& storage = buffers[handle];
  // A request for zero bytes still gets four, so there is a real address to return.
  storage.assign(record[5] ? record[5] : 4, 0);
  record[4] = handle;
  record[8] = reinterpret_cast<ULONG>(storage.data());
  return 0;
}

ULONG OrrinKernelServices::ReleaseBuffer(const ULONG* record) {
  Record(3, Words(record, RecordWords(record)));
  if (ULONG answer = Script(3, slots[3])) return answer;
  return buffers.erase(record[3]) ? 0 : 1;
}

// Copies the buffer's words out, consumes the buffer and writes a 64-bit stamp to words 6 and 7.
// An unknown handle submits nothing but still gets the next stamp.
ULONG OrrinKernelServices::Submit(ULONG* record) {
  Record(8, Words(record, RecordWords(record)));
  if (ULONG answer = Script(8, slots[8])) return answer;
  if (auto b = buffers.find(record[3]); b != buffers.end()) {
    // The stated size is cut to the storage, and the division below drops a partial dword: 10
    // bytes give 2 words.
    const size_t bytes = record[5] < b->second.size() ? record[5] : b->second.size();
    std::vector<ULONG> words(bytes / 4);
    if (!words.empty()) std::memcpy(words.data(), b->second.data(), words.size() * 4);
    // One is taken off because the increment below applies with or without a processor: a stamp of
    // 7 is stored as 6 and goes out as 7.
    if (processor) lastFence = processor->Submit(words.data(), static_cast<ULONG>(words.size()), 1) - 1;
    // The move empties words, so it has to follow the processor's use of them.
    submitted.push_back(std::move(words));
  }
  buffers.erase(record[3]);
  ++lastFence;
  std::memcpy(&record[6], &lastFence, sizeof lastFence);
  return 0;
}

ULONG OrrinKernelServices::EngineGet(const ULONG* request, ULONG* reply) {
  engineRequest = Words(request, 8);
  if (ULONG answer = Script(0, engineGet)) return answer;
  // The size is in dwords and is widened before multiplying; in 32 bits, 0x40000001 * 4 would wrap
  // to 4 and pass.
  if (ULONGLONG{request[2]} * 4 > kMaxBufferBytes) return 1;
  const ULONG handle = nextBuffer_++;
  ModelBuffer<BYTE>& storage = buffers[handle];
  storage.assign(request[2] ? request[2] * 4 : 4, 0);
  reply[1] = handle;
  reply[2] = reinterpret_cast<ULONG>(storage.data());
  return 0;
}

ULONG OrrinKernelServices::EngineRelease(const ULONG* request) {
  engineRequest = Words(request, 8);
  if (ULONG answer = Script(0, engineRelease)) return answer;
  // The handle is in word 2 here, while ReleaseBuffer takes it from word 3.
  return buffers.erase(request[2]) ? 0 : 1;
}

// Unlike Submit, this leaves the buffer in place, and EngineRelease is what frees it. Requests
// whose word 8 is not 4, or that match no buffer, only receive the next stamp.
ULONG OrrinKernelServices::EngineSubmit(const ULONG* request, ULONG* reply) {
  engineRequest = Words(request, 44);
  if (ULONG answer = Script(0, engineSubmit)) return answer;
  // A kind-1 buffer (+32 holds 4) is the DMA engine's; +48 bit 3 says +56 is its address, not its handle.
  if (processor && request[8] == 4) {
    const bool byAddress = request[12] & 0x8;
    for (const auto& [handle, storage] : buffers) {
      if (byAddress ? request[14] != reinterpret_cast<ULONG>(storage.data()) : request[14] != handle) continue;
      // The dword count in word 16 is cut to what the storage holds.
      const size_t dwords = std::min<size_t>(request[16], storage.size() / 4);
      std::vector<ULONG> words(dwords);
      if (dwords) std::memcpy(words.data(), storage.data(), dwords * 4);
      // The same minus one as in Submit, cancelled by the increment after the loop.
      lastFence = processor->Submit(words.data(), static_cast<ULONG>(dwords), request[5], CommandProcessor::dma) - 1;
      engineSubmitted.push_back(std::move(words));
      break;
    }
  }
  ++lastFence;
  std::memcpy(&reply[4], &lastFence, sizeof lastFence);
  return 0;
}

// Returns 0 whether or not the stamp has passed, and tells the caller in reply word 4: 1 for
// passed, 0 for not yet. The slot fences instead report that in their return value, where 0 means
// passed.
ULONG OrrinKernelServices::EngineFence(const ULONG* request, ULONG* reply) {
  engineRequest = Words(request, 18);
  if (ULONG answer = Script(0, engineFence)) return answer;
  ULONGLONG stamp;
  std::memcpy(&stamp, &request[6], sizeof stamp);
  if (processor && request[8] == 4) {  // the DMA engine's stamps are the processor's
    if (!processor->Done(stamp)) processor->Run();
    reply[4] = processor->Done(stamp) ? 1 : 0;
    return 0;
  }
  reply[4] = stamp <= reachedFence ? 1 : 0;
  return 0;
}

}  // namespace sim
