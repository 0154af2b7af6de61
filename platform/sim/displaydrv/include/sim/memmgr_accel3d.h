// The memory manager as accel3d reaches it through kernel-services slot 16: connections, allocations
// over one simulated heap per kind, registered blocks, surface layouts and heap reports, with the
// reply sizes accel3d reads. Tests set what it answers and read what it was asked.
#pragma once
#include <functional>
#include <map>
#include <vector>

#include "sim/model_buffer.h"
#include "win/types.h"

namespace sim {

class MemoryManagerAccel3d {
 public:
  // Heap kinds, by the low byte of an allocation's flags word.
  enum Heap : ULONG { kLocal, kInvisible, kNonLocal, kSystem, kCached, kHeapCount };
  static Heap HeapOfFlags(ULONG flags);

  ULONG Answer(ULONG operation, ULONG inSize, PVOID in, ULONG outSize, PVOID out);

  // Behaviour the test chooses.
  std::map<ULONG, ULONG> forcedAnswer;  // operation -> answer given instead of doing it
  bool refuseHeap[kHeapCount] = {};      // allocations from this heap are refused (answer 101)
  bool omitProcessAddress = false;       // allocation replies carry no process address
  ULONG replySizeWord = 0;               // non-zero: replies carry this size word instead of their own
  bool layoutSizeRefused = false;        // 80-byte layout records answer 104
  ULONG connFlags = 0;                   // second word of the connection replies
  ULONGLONG heapBytes[kHeapCount] = {256ull << 20, 64ull << 20, 256ull << 20, 64ull << 20, 64ull << 20};
  ULONG maxBackedBytes = 64u << 20;      // larger CPU-visible allocations are refused
  // The desktop primary that operations 5 and 27 describe (the display driver's own memory).
  ULONG primaryPitch = 1920 * 4, primaryRows = 1080, primaryTilingCode = 0;
  static constexpr ULONG kPrimaryGpu = 0x00080000, kPrimaryGpu2 = 0x00090000;
  BYTE* Desktop();  // the desktop's bytes, made on first use
  // The command processor's completed stamp: a free given a fence stamp (operation 4, kind 1) keeps
  // the memory until that stamp completes, since buffers not yet run may still read it. Null: no
  // GPU behind the manager, every stamp counts as completed.
  std::function<ULONGLONG()> completedStamp;

  // What accel3d did.
  struct Request {
    ULONG operation;
    std::vector<ULONG> words;  // the input record
  };
  std::vector<Request> requests;
  std::vector<ULONG> RequestsOf(ULONG operation, ULONG word) const;  // one word of each such request
  struct Allocation {
    ULONG flags;
    ULONG size;
    Heap heap;
    ModelBuffer<BYTE> storage;  // CPU-visible memory; invisible memory gets it when the GPU first uses it
    ULONG driver, process;
    ULONGLONG gpu;
  };
  std::map<ULONG, Allocation> allocations;  // those freed after a fence stay here until it passes
  std::map<ULONG, ULONGLONG> pendingFrees;  // allocation handle -> the stamp its free waits for
  // Releases the pending frees whose stamp has completed (every request does it first).
  void Reclaim();
  std::map<ULONG, ULONG> blocks;  // registered block handle -> address
  std::map<ULONG, ULONG> mappings;  // allocation handle -> processor mappings held (operations 0x13/0x14)
  ULONG opens = 0, closes = 0;
  ULONGLONG UsedBytes(Heap heap) const;
  // The bytes behind [gpu, gpu + bytes) of one CPU-visible allocation (at its GPU address or its
  // second address 4 GB above) or of the desktop primary; null when none holds them whole. The
  // GPU model reads and writes the allocations through it.
  BYTE* GpuView(ULONGLONG gpu, ULONG bytes);

 private:
  ULONG Allocate(ULONG operation, const ULONG* in, ULONG outSize, BYTE* out);
  ULONG Free(const ULONG* in, ULONG inSize);
  ULONG HeapInfo(ULONG outSize, BYTE* out) const;
  ULONG MemoryConfig(ULONG outSize, BYTE* out) const;
  ULONG RegisterBlock(ULONG operation, const ULONG* in, ULONG outSize, BYTE* out);
  ULONG DescribePrimary(ULONG operation, ULONG outSize, BYTE* out);
  std::vector<BYTE> desktop_;
  ULONG nextHandle_ = 0x1000;
  ULONG nextConn_ = 0x300;
  ULONGLONG nextGpu_[kHeapCount] = {0x00100000, 0x10000000, 0x80000000ull, 0xC0000000ull, 0xA0000000ull};
  ULONG nextFake_ = 0xD0000000u;
  ULONG nextProcess_ = 0x50000000u;
};

}  // namespace sim
