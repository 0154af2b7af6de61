// Builders of the packet forms the drivers write, and a model over one placed block of memory.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "sim/gpu/gpu.h"

namespace sim::gpu::test {

// The header holds the payload count minus one, so the payload must not be empty. Opcode 0x69 with
// two words gives 0xC0016900.
inline std::vector<ULONG> Type3(ULONG opcode, std::initializer_list<ULONG> payload, ULONG flags = 0) {
  std::vector<ULONG> w{3u << 30 | (static_cast<ULONG>(payload.size()) - 1) << 16 | opcode << 8 | flags};
  w.insert(w.end(), payload);
  return w;
}

// The type bits stay zero and the count is again one less: two values from 0x2010 give 0x00012010.
inline std::vector<ULONG> Type0(ULONG reg, std::initializer_list<ULONG> values) {
  std::vector<ULONG> w{(static_cast<ULONG>(values.size()) - 1) << 16 | reg};
  w.insert(w.end(), values);
  return w;
}

inline std::vector<ULONG> Cat(std::initializer_list<std::vector<ULONG>> parts) {
  std::vector<ULONG> w;
  for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
  return w;
}

class GpuFixture : public ::testing::Test {
 protected:
  static constexpr ULONGLONG kBase = 0x1'0010'0000ull;  // above 4 GB, so the high address word matters
  static constexpr ULONG kLow = 0x00100000, kHigh = 0x1;

  // The model works directly on this buffer through the raw pointer, so the vector must not be
  // resized afterwards.
  explicit GpuFixture(ULONG family = 8) : gpu(family), bytes(0x10000, 0) {
    gpu.Memory().Place(kBase, bytes.size(), bytes.data(), "test block");
  }
  bool Run(const std::vector<ULONG>& words) { return gpu.Execute(words.data(), words.size(), "test buffer"); }
  // Offsets are in bytes from the start of the block, and should be multiples of 4 below 0x10000.
  ULONG Word(ULONG offset) const { return reinterpret_cast<const ULONG*>(bytes.data())[offset / 4]; }
  void PutWord(ULONG offset, ULONG v) { reinterpret_cast<ULONG*>(bytes.data())[offset / 4] = v; }
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  ULONGLONG Qword(ULONG offset) const { return Word(offset) | ULONGLONG{Word(offset + 4)} << 32; }
  std::string FaultTexts() const {
    std::string s;
    for (const Fault& f : gpu.Faults()) s += f.text + "\n";
    return s;
  }

  Gpu gpu;
  std::vector<BYTE> bytes;
};

}  // namespace sim::gpu::test
