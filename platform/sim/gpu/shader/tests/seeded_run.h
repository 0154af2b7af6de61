// Seeded runs of compiled images on the model: a small linear texture behind every resource slot,
// and inputs and constants that differ by lane and component. The corpus runs and the compiler
// tests' image check share them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/gpu/shader_core.h"

namespace seeded {

using namespace sim::gpu;

constexpr ULONG kLanes = 4;

// A 4x4 texture of four-byte texels in linear layout, bound to every resource slot.
struct TextureMemory : ShaderMemory {
  static constexpr ULONGLONG kBase = 0x100000;
  unsigned char bytes[8 * 4 * 4];
  TextureMemory() {
    for (ULONG i = 0; i < sizeof bytes; ++i) bytes[i] = (unsigned char)(i * 37);
  }
  bool Read(ULONGLONG address, void* out, ULONG n) override {
    if (address < kBase || address + n > kBase + sizeof bytes) return false;
    std::memcpy(out, bytes + (address - kBase), n);
    return true;
  }
};

struct Seeds {
  std::vector<ULONG> inputs, alu, loops, bools;
  std::vector<ULONG> buffers[16];
  std::vector<ULONG> resources1, resources2, samplers1, samplers2;
  Seeds() {
    for (ULONG r = 0; r < 176; ++r) {
      const ULONG one[7] = {1u | (3u << 19), 3u | (26u << 26), ULONG(TextureMemory::kBase >> 8), 0, 0x6880000u, 0, 0};
      resources1.insert(resources1.end(), one, one + 7);
      const ULONG two[8] = {1u | (3u << 18), 3u | (1u << 28), ULONG(TextureMemory::kBase >> 8), 0, 0x6880000u, 0, 0,
                            26u | (2u << 30)};
      resources2.insert(resources2.end(), two, two + 8);
    }
    for (ULONG k = 0; k < 32; ++k) {
      ULONG block[16] = {0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      samplers1.insert(samplers1.end(), block, block + 16);
      const ULONG three[3] = {(1u << 9) | (1u << 11), 0, 0};
      samplers2.insert(samplers2.end(), three, three + 3);
    }
    // Every input register of a lane holds the same vector, so a reference evaluation need not
    // know which register the compiler gave each input.
    inputs.resize(kLanes * 16 * 4);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const size_t lane = i / 64, comp = i % 4;
      const float f = 0.25f + float((lane * 4 + comp) % 13) * 0.125f;
      std::memcpy(&inputs[i], &f, 4);
    }
    alu.resize(256 * 4);
    for (size_t i = 0; i < alu.size(); ++i) {
      const float f = 0.5f + float(i % 7) * 0.25f;
      std::memcpy(&alu[i], &f, 4);
    }
    for (auto& b : buffers) b = alu;
    loops.assign(64, 2u | (0u << 12) | (1u << 24));  // two trips, index from 0 by 1
    bools.assign(8, 0x55555555u);
  }
};

inline ShaderRun MakeRun(const Seeds& s, ULONG kind, bool pixel, const std::vector<uint8_t>& image, ULONG stackUnits,
                         ULONG wavefrontSize = 64) {
  ShaderRun run;
  run.targetKind = kind;
  run.stackUnits = stackUnits;
  run.wavefrontSize = wavefrontSize;
  run.stage = pixel ? ShaderStage::kPixel : ShaderStage::kVertex;
  run.image = image.data();
  run.imageBytes = ULONG(image.size());
  run.laneCount = kLanes;
  run.inputs = s.inputs.data();
  run.inputRegisters = 16;
  run.aluConstants = s.alu.data();
  run.aluConstantCount = 256;
  for (int b = 0; b < 16; ++b) {
    run.constantBuffers[b] = s.buffers[b].data();
    run.constantBufferCount[b] = 256;
  }
  run.loopConstants = s.loops.data();
  run.loopConstantCount = ULONG(s.loops.size());
  run.boolConstants = s.bools.data();
  run.boolConstantCount = 256;
  const bool first = kind <= 10;
  run.resourceWords = first ? s.resources1.data() : s.resources2.data();
  run.resourceCount = 176;
  run.samplerWords = first ? s.samplers1.data() : s.samplers2.data();
  run.samplerCount = 32;
  return run;
}

}  // namespace seeded
