// One GPU address space over the simulated board's memory: ranges placed with their host bytes,
// and sources (a memory manager's allocations, a miniport's pools) asked to translate an address,
// so that what the CPU views and what the GPU reads and writes are the same bytes.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim::gpu {

class GpuMemory {
 public:
  // The host view of `bytes` bytes at a GPU address, or null when the source holds none of them whole.
  using Translate = std::function<void*(ULONGLONG gpuAddress, ULONG bytes)>;

  // Places [base, base + size) over host bytes that outlive the placement; false when it overlaps
  // a placed range, is empty or wraps.
  bool Place(ULONGLONG base, ULONGLONG size, void* host, std::string name);
  bool Remove(ULONGLONG base);
  // Sources are asked in the order they were added, after the placed ranges.
  void AddSource(std::string name, Translate translate);
  void ClearSources() { sources_.clear(); }

  // The host view of [address, address + bytes), or null when no one range or source holds it whole.
  void* View(ULONGLONG address, ULONG bytes) const;
  bool Read(ULONGLONG address, void* out, ULONG bytes) const;
  bool Write(ULONGLONG address, const void* data, ULONG bytes);
  bool Read32(ULONGLONG address, ULONG& value) const { return Read(address, &value, 4); }

  // The name of the range or source that holds the address; empty when none does.
  std::string Owner(ULONGLONG address) const;
  size_t Ranges() const { return ranges_.size(); }

 private:
  struct Range {
    ULONGLONG size;
    BYTE* host;
    std::string name;
  };
  struct Source {
    std::string name;
    Translate translate;
  };
  std::map<ULONGLONG, Range> ranges_;  // by base
  std::vector<Source> sources_;
};

}  // namespace sim::gpu
