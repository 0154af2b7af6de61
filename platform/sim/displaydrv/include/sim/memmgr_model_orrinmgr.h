// A scripted central memory manager behind kernel-services slot 16, as the command and memory manager
// reaches it: it records every operation, answers from per-pool values and a few surfaces, and lets a
// test inject result codes per operation.
#pragma once
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "sim/model_buffer.h"
#include "win/types.h"

namespace sim {

// One pool, named by the manager's pool type 1-8 (6 has no memory-manager pool).
struct OrrinMmPool {
  ULONGLONG size = 0;
  ULONGLONG reserved = 0;
  ULONGLONG present = 0;  // the configuration's second size; non-zero marks the pool present
  ULONGLONG kept = 0;     // the further value kept per pool
  ULONG perPool = 0;      // pools 1 and 2 only
  ULONGLONG usageA = 0;   // the two usage values per pool
  ULONGLONG usageB = 0;
};

// A surface the model describes: memory-manager pool code, addresses, placed size.
struct OrrinMmSurface {
  ULONG poolCode = 1;
  ULONG cpuAddress = 0;
  ULONGLONG gpuAddress = 0;
  ULONGLONG size = 0;
};

class OrrinMemoryManagerModel {
 public:
  static constexpr ULONG kPoolTypes = 9;

  OrrinMemoryManagerModel();

  // Slot 16: (operation, request size, request, reply size, reply) -> the memory manager's result.
  ULONG Answer(ULONG operation, ULONG requestSize, const void* request, ULONG replySize, void* reply);

  // The replies built from the pools, as the memory manager lays them out.
  std::vector<BYTE> MemoryConfigReply() const;  // operation 0x22, 1,848 bytes
  std::vector<BYTE> HeapInfoReply() const;      // operation 0x0A, 352 bytes
  std::vector<BYTE> PoolUsageReply(bool second) const;  // 0x21 (212 bytes) or 0x0F (112 bytes)

  struct Operation {
    ULONG number;
    std::vector<BYTE> request;
    ULONG replySize;
  };
  size_t Count(ULONG operation) const;
  const Operation* Last(ULONG operation) const;  // null when never asked
  ULONG RequestWord(ULONG operation, ULONG offset) const;  // of the last such request; 0 when none

  // Behaviour the test sets.
  OrrinMmPool pools[kPoolTypes];
  ULONGLONG frameBufferBase = 0xC0000000ull;
  ULONG frameBufferValue = 0x1234;
  ULONG grantFlags = 0xC00000;  // added to the client's flags in the open-client reply
  std::map<ULONG, OrrinMmSurface> surfaces;  // by handle; 0 is the primary surface
  // Bytes a pool code holds at most; a buffer past it is refused with 10 (no entry: no limit).
  std::map<ULONG, ULONGLONG> poolCodeLimits;
  std::map<ULONG, std::deque<ULONG>> injected;  // per operation: results answered first, one per call
  // New surfaces get real memory, whose address is their CPU address (the process is 32-bit).
  bool backSurfaces = false;
  std::map<ULONG, ModelBuffer<BYTE>> memory;  // by surface handle
  std::map<std::pair<ULONG, ULONG>, ModelBuffer<BYTE>> gpuMemory;  // (handle, GPU 1..3) of backed surfaces
  ULONGLONG blockLimit = 0;  // memory blocks above this many bytes fail (0: no limit)
  // Second-revision surfaces lie above 4 GB, so that a dropped high word shows. A board whose driver
  // patches only the low address words (no high-part relocations) needs them below.
  bool highAddresses = true;

  // A memory block over system memory: the GPU address the model gave it.
  struct Block {
    ULONG systemAddress;
    ULONGLONG size;
    ULONGLONG gpuAddress;
  };
  std::map<ULONG, Block> blocks;  // by handle, while placed
  // Host memory behind [gpu, gpu + bytes) of a backed surface or a block; null when none holds it.
  // With low32 only the low 32 bits of the model's addresses are compared.
  BYTE* Resolve(ULONGLONG gpu, ULONGLONG bytes, bool low32 = false);

  std::vector<Operation> operations;
  std::set<ULONG> clients;  // open clients
  ULONG lastClientFlags = 0;

 private:
  ULONG Describe(ULONG handle, bool second, ULONG replySize, BYTE* reply) const;
  ULONG nextClient_ = 0x7000;
  ULONG nextSurface_ = 0x4001;  // buffers and blocks the model hands out
  // Surfaces never share GPU addresses, and their low words are non-zero; the first revision's
  // descriptions carry 32-bit addresses.
  ULONGLONG nextGpu_ = 0x200100000ull;
  ULONGLONG nextGpu32_ = 0x40100000ull;
  ULONG nextBlockGpu_ = 0xB0010000u;
};

}  // namespace sim
