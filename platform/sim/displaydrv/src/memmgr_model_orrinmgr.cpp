// The scripted memory manager of the orrinmgr kernel services (slot 16).
#include "sim/memmgr_model_orrinmgr.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Plays a memory manager whose answers can be scripted and whose requests can be inspected
// afterwards. Answer records each request, returns a queued code if one is waiting for that
// operation, and otherwise acts on the tables of clients, surfaces and blocks. Surfaces and blocks
// draw handles from one counter. When surfaces are backed, their bytes are real process memory,
// which locking exposes by CPU address and Resolve finds by GPU address. Pool figures are only
// reported: allocation limits come from a separate table keyed by pool code.
constexpr ULONG kMemoryConfigBytes = 1848;
constexpr ULONG kHeapInfoBytes = 352;
constexpr ULONG kUsageSecondBytes = 212;
constexpr ULONG kUsageFirstBytes = 112;

// The memory manager's configuration entry of each of the manager's pool types (15: none).
constexpr ULONG kConfigEntry[9] = {15, 0, 5, 6, 7, 8, 15, 9, 10};
constexpr ULONG kPoolCode[9] = {0, 1, 6, 7, 8, 9, 0, 10, 11};

// First-revision heap information, per pool type: size, reserved, present, per-pool, kept (0: none).
constexpr ULONG kHeapInfo[9][5] = {
    {0, 0, 0, 0, 0},         {8, 152, 12, 140, 288},   {188, 348, 192, 280, 292},
    {200, 216, 204, 0, 296}, {228, 236, 232, 0, 304},  {260, 268, 264, 0, 308},
    {0, 0, 0, 0, 0},         {332, 0, 336, 0, 0},      {316, 0, 320, 0, 0},
};

// Pool usage offsets per pool type: second revision, then first.
constexpr ULONG kUsageSecond[9][2] = {{0, 0},     {8, 16}, {24, 32},   {64, 72},  {100, 108},
                                      {116, 124}, {0, 0},  {140, 144}, {132, 136}};
constexpr ULONG kUsageFirst[9][2] = {{0, 0}, {4, 8}, {12, 16}, {44, 48}, {72, 76}, {80, 84}, {0, 0}, {96, 100}, {88, 92}};

void Put32(std::vector<BYTE>& b, ULONG offset, ULONG v) { std::memcpy(b.data() + offset, &v, 4); }
void Put64(std::vector<BYTE>& b, ULONG offset, ULONGLONG v) { std::memcpy(b.data() + offset, &v, 8); }
void Put32(BYTE* b, ULONG offset, ULONG v) { std::memcpy(b + offset, &v, 4); }
void Put64(BYTE* b, ULONG offset, ULONGLONG v) { std::memcpy(b + offset, &v, 8); }

// A missing or short request reads as 0 instead of running past its end, so callers may ask for a
// word without checking the size first.
ULONG Word(const void* p, ULONG size, ULONG offset) {
  if (!p || offset + 4 > size) return 0;
  ULONG v;
  std::memcpy(&v, static_cast<const BYTE*>(p) + offset, 4);
  return v;
}

// Types 0 and 6 have placeholder rows in the offset tables. Writing through their zero offsets
// would overwrite the size word at the start of a reply.
bool Backed(ULONG type) { return type >= 1 && type <= 8 && type != 6; }

// Answers a fixed reply into the caller's buffer when it is large enough.
ULONG CopyReply(const std::vector<BYTE>& built, ULONG replySize, void* reply) {
  // A larger buffer is accepted, and the bytes beyond the reply are left untouched.
  if (!reply || replySize < built.size()) return 105;
  std::memcpy(reply, built.data(), built.size());
  return 0;
}

}  // namespace

OrrinMemoryManagerModel::OrrinMemoryManagerModel() {
  // Handle 0 is described like any other surface, but it has no backing memory, so Resolve passes
  // over it.
  surfaces[0] = OrrinMmSurface{1, 0xE0000000u, 0x100000000ull, 0x800000};
}

std::vector<BYTE> OrrinMemoryManagerModel::MemoryConfigReply() const {
  // The vector starts zeroed, so fields not filled below read as 0.
  std::vector<BYTE> b(kMemoryConfigBytes);
  Put32(b, 0, kMemoryConfigBytes);
  for (ULONG type = 1; type < kPoolTypes; ++type) {
    if (!Backed(type)) continue;
    // Records are 104 bytes apart from offset 16: type 2 uses entry 5 and lands at 536, type 3
    // uses entry 6 and lands at 640.
    const ULONG entry = 16 + 104 * kConfigEntry[type];
    const OrrinMmPool& p = pools[type];
    Put64(b, entry, p.size);
    Put64(b, entry + 8, p.present);
    Put64(b, entry + 16, p.reserved);
    Put64(b, entry + 24, p.kept);
  }
  // These two fields lie inside the record of type 1, just past the four values the loop wrote
  // there.
  Put64(b, 16 + 32, frameBufferBase);
  Put32(b, 16 + 48, frameBufferValue);
  Put32(b, 1696, pools[1].perPool);
  Put32(b, 1700, pools[2].perPool);
  return b;
}

std::vector<BYTE> OrrinMemoryManagerModel::HeapInfoReply() const {
  std::vector<BYTE> b(kHeapInfoBytes);
  Put32(b, 0, kHeapInfoBytes);
  for (ULONG type = 1; type < kPoolTypes; ++type) {
    if (!Backed(type)) continue;
    const ULONG* at = kHeapInfo[type];
    const OrrinMmPool& p = pools[type];
    Put32(b, at[0], static_cast<ULONG>(p.size));
    // An offset of 0 means the type has no such field; without the test the write would land on
    // the size word.
    if (at[1]) Put32(b, at[1], static_cast<ULONG>(p.reserved));
    Put32(b, at[2], static_cast<ULONG>(p.present));
    if (at[3]) Put32(b, at[3], p.perPool);
    if (at[4]) Put32(b, at[4], static_cast<ULONG>(p.kept));
  }
  Put32(b, 16, static_cast<ULONG>(frameBufferBase));
  Put32(b, 56, frameBufferValue);
  return b;
}

std::vector<BYTE> OrrinMemoryManagerModel::PoolUsageReply(bool second) const {
  std::vector<BYTE> b(second ? kUsageSecondBytes : kUsageFirstBytes);
  Put32(b, 0, static_cast<ULONG>(b.size()));
  for (ULONG type = 1; type < kPoolTypes; ++type) {
    if (!Backed(type)) continue;
    const ULONG* at = second ? kUsageSecond[type] : kUsageFirst[type];
    // Narrow pairs sit 4 bytes apart. For type 7 in the second revision the offsets are 140 and
    // 144, so a 64-bit first value would spill into the second.
    const bool narrow = !second || type == 7 || type == 8;
    if (narrow) {
      Put32(b, at[0], static_cast<ULONG>(pools[type].usageA));
      Put32(b, at[1], static_cast<ULONG>(pools[type].usageB));
    } else {
      Put64(b, at[0], pools[type].usageA);
      Put64(b, at[1], pools[type].usageB);
    }
  }
  return b;
}

ULONG OrrinMemoryManagerModel::Describe(ULONG handle, bool second, ULONG replySize, BYTE* reply) const {
  auto it = surfaces.find(handle);
  // The handle is looked up before the buffer is checked, so an unknown handle is reported even
  // when the reply is too small. Handle 0 has a code of its own.
  if (it == surfaces.end()) return handle == 0 ? 200 : 103;
  if (!reply || replySize < (second ? 208u : 144u)) return 105;
  const OrrinMmSurface& s = it->second;
  std::memset(reply, 0, second ? 208 : 144);
  Put32(reply, 0, second ? 208 : 144);
  Put32(reply, 4, s.poolCode);
  Put32(reply, 8, handle);
  Put32(reply, 16, s.cpuAddress);
  if (second) {
    Put64(reply, 48, s.gpuAddress);
    Put64(reply, 104, s.size);
  } else {
    // This form has room for just the low 32 bits, and Answer places its surfaces with the
    // separate nextGpu32_ cursor.
    Put32(reply, 44, static_cast<ULONG>(s.gpuAddress));
    Put32(reply, 88, static_cast<ULONG>(s.size));
  }
  return 0;
}

ULONG OrrinMemoryManagerModel::Answer(ULONG operation, ULONG requestSize, const void* request, ULONG replySize,
                                      void* reply) {
  Operation recorded{operation, {}, replySize};
  if (request && requestSize) {
    const auto* bytes = static_cast<const BYTE*>(request);
    recorded.request.assign(bytes, bytes + requestSize);
  }
  // Recorded ahead of scripted codes and size checks, so Count and Last see refused requests too.
  operations.push_back(std::move(recorded));
  auto inj = injected.find(operation);
  if (inj != injected.end() && !inj->second.empty()) {
    // Codes are used up one per request in queue order; after the last one the operation is
    // answered normally again. A scripted code leaves clients, surfaces and blocks unchanged.
    const ULONG code = inj->second.front();
    inj->second.pop_front();
    return code;
  }
  auto* out = static_cast<BYTE*>(reply);
  switch (operation) {
    case 1: {  // open client
      // A short request is reported as 104 even if the reply is unusable as well; 105 means only
      // the reply was at fault.
      if (requestSize < 32 || !reply || replySize < 32) return requestSize < 32 ? 104 : 105;
      const ULONG flags = Word(request, requestSize, 4);
      // Tested before anything is stored, so a refused open uses up no client number.
      if (flags & 0x800000) return 102;
      lastClientFlags = flags;
      const ULONG client = nextClient_++;
      clients.insert(client);
      const ULONG words[4] = {32, flags | grantFlags, client, 1};
      std::memcpy(out, words, sizeof words);
      return 0;
    }
    case 2:  // close client
      if (requestSize < 32) return 104;
      // The erase count tells whether the client was open, so closing it a second time gives 101.
      return clients.erase(Word(request, requestSize, 8)) ? 0 : 101;
    case 4: {  // free surface
      const ULONG handle = Word(request, requestSize, 12);
      surfaces.erase(handle);
      memory.erase(handle);
      // Copies for GPUs 1 to 3 are keyed apart from the surface's own memory, so they have to be
      // dropped here one by one.
      for (ULONG gpu = 1; gpu < 4; ++gpu) gpuMemory.erase({handle, gpu});
      return 0;
    }
    case 0x0E:  // place or release a memory block
      blocks.erase(Word(request, requestSize, 12));
      return 0;
    case 0x18:  // layout callbacks of the tiling engine, and of the blit-library client
    case 0x26:
      return 0;
    case 0x0C:  // evict a table buffer
    case 0x10:  // resource identifiers
    case 0x11:
    case 0x14:  // unlock surface
    case 0x1F:  // surface layouts
    case 0x08:
    case 0x25:
    case 0x09:
      return 0;
    case 0x12:
    case 0x1A: {  // allocate a buffer: a new surface in the kind's pool code
      if (requestSize < 40) return 104;
      const bool second = operation == 0x1A;
      // The second form carries a 64-bit size, low word at 16 and high word at 20.
      const ULONGLONG size = second ? (static_cast<ULONGLONG>(Word(request, requestSize, 20)) << 32 |
                                       Word(request, requestSize, 16))
                                    : Word(request, requestSize, 12);
      const ULONG poolCode = Word(request, requestSize, 4) & 0xF;
      // Pool codes without an entry in the table are unlimited.
      if (auto limit = poolCodeLimits.find(poolCode); limit != poolCodeLimits.end()) {
        ULONGLONG used = 0;
        // The preset surface 0 is left out of the total, so it does not eat into the limit of its
        // pool code.
        for (const auto& [h, surface] : surfaces) used += h != 0 && surface.poolCode == poolCode ? surface.size : 0;
        if (used + size > limit->second) return 10;
      }
      const ULONG handle = nextSurface_++;
      // Each handle gets its own 1 MB step: handle 0x4003 gives offset 0x300000 and CPU address
      // 0xE1300000.
      const ULONG offset = 0x100000 * (handle - 0x4000);
      ULONG cpu = 0xE1000000u + offset;
      // An entry in memory is what marks a surface as backed; lock and Resolve both test for it.
      if (backSurfaces) {
        ModelBuffer<BYTE>& bytes = memory[handle];
        bytes.assign(static_cast<size_t>(size), 0);
        cpu = static_cast<ULONG>(reinterpret_cast<uintptr_t>(bytes.data()));
      }
      // Taken by reference so that the advance below moves whichever cursor was chosen.
      ULONGLONG& cursor = second && highAddresses ? nextGpu_ : nextGpu32_;
      const ULONGLONG gpu = cursor;
      // Rounds up to 1 MB and adds a 1 MB gap: size 0x180000 advances the cursor by 0x300000. Even
      // size 0 moves it, so addresses stay distinct.
      cursor += (size + 0xFFFFF) / 0x100000 * 0x100000 + 0x100000;
      // Stored first because Describe finds the surface by its handle.
      surfaces[handle] = OrrinMmSurface{poolCode, cpu, gpu, size};
      return Describe(handle, second, replySize, out);
    }
    case 0x1D:
    case 0x16:  // relocate: the surface as it is
      if (requestSize < 64) return 104;
      return Describe(Word(request, requestSize, 8), operation == 0x1D, replySize, out);
    case 0x1E:
    case 6:  // update a surface
      return requestSize == 48 ? 0 : 104;
    case 0x0D:
    case 0x20: {  // a memory block: handle and address
      if (!reply || replySize < 32) return 105;
      const bool second = operation == 0x20;
      const ULONGLONG size = second ? (static_cast<ULONGLONG>(Word(request, requestSize, 28)) << 32 |
                                       Word(request, requestSize, 24))
                                    : Word(request, requestSize, 20);
      // A blockLimit of 0 means no limit.
      if (blockLimit && size > blockLimit) return 103;
      const ULONG handle = nextSurface_++;
      const ULONG gpu = nextBlockGpu_;
      // Rounds up to 64 KB and adds a 64 KB gap, so size 0x12345 advances the cursor by 0x30000.
      nextBlockGpu_ += static_cast<ULONG>((size + 0xFFFF) / 0x10000 * 0x10000) + 0x10000;
      // The caller's own address is kept with the block, and Resolve turns it back into a pointer.
      blocks[handle] = Block{Word(request, requestSize, 12), size, gpu};
      Put32(out, 8, handle);
      Put32(out, second ? 16 : 12, gpu);
      return 0;
    }
    case 0x13: {  // lock a surface: its CPU address; a backed surface's own memory, per GPU
      if (!reply || replySize < 16) return 105;
      // The GPU number is in bits 1 and 2 of the word, so 4 selects GPU 2. GPU 0 uses the
      // surface's own memory.
      const ULONG handle = Word(request, requestSize, 8), gpu = (Word(request, requestSize, 12) >> 1) & 3;
      auto backed = memory.find(handle);
      // The process shares the host's address space: its mapping of a backed surface is the memory.
      if (backed == memory.end()) {
        // Surfaces without backing, and unknown handles, get fixed addresses and still succeed.
        Put32(out, 4, 0xA0000000u);
        Put32(out, 8, 0xA1000000u);
        return 0;
      }
      ModelBuffer<BYTE>* bytes = &backed->second;
      if (gpu) {
        ModelBuffer<BYTE>& own = gpuMemory[{handle, gpu}];
        // The copy is created at the first lock for that GPU and starts as zeros, not as a copy of
        // the surface's memory.
        if (own.size() != bytes->size()) own.assign(bytes->size(), 0);
        bytes = &own;
      }
      const ULONG address = static_cast<ULONG>(reinterpret_cast<uintptr_t>(bytes->data()));
      Put32(out, 4, address);
      Put32(out, 8, address);
      return 0;
    }
    case 5:
    case 0x1B:
      if (requestSize < 48) return 104;
      return Describe(Word(request, requestSize, 12), operation == 0x1B, replySize, out);
    case 0x0A:
      return CopyReply(HeapInfoReply(), replySize, reply);
    case 0x22:
      // The size must match exactly here, whereas CopyReply alone would accept a larger buffer.
      return replySize == kMemoryConfigBytes ? CopyReply(MemoryConfigReply(), replySize, reply) : 105;
    case 0x0F:
    case 0x21:
      if (requestSize != 16) return 104;
      return CopyReply(PoolUsageReply(operation == 0x21), replySize, reply);
    default:
      return 106;
  }
}

BYTE* OrrinMemoryManagerModel::Resolve(ULONGLONG gpu, ULONGLONG bytes, bool low32) {
  for (auto& [handle, s] : surfaces) {
    auto backed = memory.find(handle);
    // With low32 the surface is matched by the lower half of its address, so one at 0x123400000 is
    // found at 0x23400000.
    const ULONGLONG base = low32 ? s.gpuAddress & 0xFFFFFFFFull : s.gpuAddress;
    // Comparing bytes with the size first keeps the subtraction from wrapping. In a 0x1000-byte
    // surface, a 0x100-byte range may start no later than offset 0xF00.
    if (backed == memory.end() || gpu < base || bytes > s.size || gpu - base > s.size - bytes) continue;
    return backed->second.data() + (gpu - base);
  }
  // Blocks are tried after surfaces and by their stored address, whatever low32 says.
  for (auto& [handle, b] : blocks) {
    if (gpu < b.gpuAddress || bytes > b.size || gpu - b.gpuAddress > b.size - bytes) continue;
    return reinterpret_cast<BYTE*>(static_cast<uintptr_t>(b.systemAddress)) + (gpu - b.gpuAddress);
  }
  return nullptr;
}

size_t OrrinMemoryManagerModel::Count(ULONG operation) const {
  return static_cast<size_t>(std::count_if(operations.begin(), operations.end(),
                                           [&](const Operation& o) { return o.number == operation; }));
}

const OrrinMemoryManagerModel::Operation* OrrinMemoryManagerModel::Last(ULONG operation) const {
  // Searches from the newest request backwards, so repeated operations yield the latest one.
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if (it->number == operation) return &*it;
  }
  return nullptr;
}

ULONG OrrinMemoryManagerModel::RequestWord(ULONG operation, ULONG offset) const {
  const Operation* o = Last(operation);
  // Returns 0 if the operation was not requested or its request was too short, so check Count when
  // 0 is also a possible value.
  return o ? Word(o->request.data(), static_cast<ULONG>(o->request.size()), offset) : 0;
}

}  // namespace sim
