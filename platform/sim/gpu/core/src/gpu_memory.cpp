/*
 * Resolves simulated GPU addresses to host memory. Placed ranges are kept sorted by base and never
 * overlap, so one ordered lookup finds the only candidate; the added sources are asked in turn
 * when that fails. Read and Write go through View, so a span that does not resolve whole copies
 * nothing.
 */
#include "sim/gpu/gpu_memory.h"

#include <cstring>

namespace sim::gpu {

bool GpuMemory::Place(ULONGLONG base, ULONGLONG size, void* host, std::string name) {
  // The sum wraps when the range would run past the 64-bit address space; a range ending exactly
  // at 2^64 is refused too.
  if (!size || !host || base + size < base) return false;
  auto next = ranges_.lower_bound(base);
  if (next != ranges_.end() && next->first < base + size) return false;
  if (next != ranges_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > base) return false;
  }
  ranges_[base] = Range{size, static_cast<BYTE*>(host), std::move(name)};
  return true;
}

bool GpuMemory::Remove(ULONGLONG base) { return ranges_.erase(base) != 0; }

void GpuMemory::AddSource(std::string name, Translate translate) {
  if (translate) sources_.push_back({std::move(name), std::move(translate)});
}

void* GpuMemory::View(ULONGLONG address, ULONG bytes) const {
  if (address + bytes < address) return nullptr;
  auto it = ranges_.upper_bound(address);
  if (it != ranges_.begin()) {
    --it;
    const ULONGLONG into = address - it->first;
    // The first test keeps the subtraction from underflowing. A span running from one range into
    // its neighbour is not joined here.
    if (into < it->second.size && it->second.size - into >= bytes) return it->second.host + into;
  }
  for (const Source& s : sources_)
    if (void* p = s.translate(address, bytes)) return p;
  return nullptr;
}

bool GpuMemory::Read(ULONGLONG address, void* out, ULONG bytes) const {
  const void* p = View(address, bytes);
  if (!p) return false;
  std::memcpy(out, p, bytes);
  return true;
}

bool GpuMemory::Write(ULONGLONG address, const void* data, ULONG bytes) {
  void* p = View(address, bytes);
  if (!p) return false;
  std::memcpy(p, data, bytes);
  return true;
}

std::string GpuMemory::Owner(ULONGLONG address) const {
  auto it = ranges_.upper_bound(address);
  if (it != ranges_.begin()) {
    --it;
    if (address - it->first < it->second.size) return it->second.name;
  }
  for (const Source& s : sources_)
    if (s.translate(address, 1)) return s.name;
  return {};
}

}  // namespace sim::gpu
