// What the differential runs feed a vertex or pixel program and how they read its results, apart
// from any one executor: the seeded inputs and constants, the reference's inputs, the output slots
// and the comparison with its tolerance. The GPU model's runs (differential.h) and the software
// vertex engine's runs share them, so both meet the same values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "reference_d3d.h"

namespace difftest {

// Calls fn(start, end) for each instruction of a token program, declarations and definitions too.
template <typename Fn>
void ForEachInstruction(const std::vector<DWORD>& tokens, Fn fn) {
  using namespace d3ds;
  for (size_t p = 1; p < tokens.size() && tokens[p] != kEndToken;) {
    const DWORD op = Opcode(tokens[p]);
    size_t end = p + 1;
    if (op == kOpDef || op == kOpDefi) end = p + 6;
    else if (op == kOpDefb) end = p + 3;
    else if (op == kCommentOpcode) end = p + 1 + CommentLength(tokens[p]);
    else
      while (end < tokens.size() && (tokens[end] & kParamTokenBit)) ++end;
    if (op != kCommentOpcode) fn(p, std::min(end, tokens.size()));
    p = end;
  }
}

constexpr ULONG kLanes = 4;

// A small seeded generator; the same seed gives the same inputs on every host.
struct Rng {
  uint32_t s;
  uint32_t Next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
  // Multiples of 1/64 in [lo, hi]: exact in float, so the reference starts from the model's values.
  float Value(float lo, float hi) { return lo + float(Below(uint32_t((hi - lo) * 64) + 1)) / 64.0f; }
};

// What feeds an input, and so which seeded vector it holds: a vertex element by its usage and usage
// index, an interpolated pixel input by its colour or texture-coordinate number below 3.0 and by its
// usage and usage index in 3.0.
inline uint32_t VertexElementKey(DWORD usage, DWORD index) { return 0x10000u | (usage & 0xFF) << 8 | (index & 0xFF); }
inline uint32_t ColourKey(DWORD n) { return 0x20000u | n; }
inline uint32_t TexCoordKey(DWORD n) { return 0x30000u | n; }
inline uint32_t PixelInputKey(DWORD usage, DWORD index) { return 0x40000u | (usage & 0xFF) << 8 | (index & 0xFF); }

// Each input of each lane has its own vector, in [0.125, 1] and exact in float.
inline void InputVector(uint32_t seed, ULONG lane, uint32_t key, float out[4]) {
  Rng rng{seed ^ key * 0x9E3779B9u ^ (lane + 1) * 0x85EBCA6Bu};
  for (int k = 0; k < 3; ++k) rng.Next();
  for (ULONG k = 0; k < 4; ++k) out[k] = rng.Value(0.125f, 1.0f);
}

// The float constants and bool constants of a run: the same for every lane and every executor.
struct SeededConstants {
  double constants[256][4];
  bool boolValues[16] = {};
  explicit SeededConstants(uint32_t seed) {
    Rng rng{seed};
    for (ULONG k = 0; k < kLanes * 4; ++k) rng.Next();  // the draws the lanes' inputs once took: constants as before
    for (ULONG n = 0; n < 256; ++n)
      for (ULONG k = 0; k < 4; ++k) constants[n][k] = rng.Value(-0.5f, 0.75f);
    for (ULONG n = 0; n < 16; ++n) boolValues[n] = rng.Below(2) != 0;
  }
};

// The reference's input registers: each declared input holds the vector of what feeds it.
inline void FillReferenceInputs(const std::vector<DWORD>& tokens, bool pixel, uint32_t seed, ULONG lane,
                                shadertest::RefShader* ref) {
  using namespace d3ds;
  auto put = [&](double* reg, uint32_t key) {
    float f[4];
    InputVector(seed, lane, key, f);
    for (ULONG k = 0; k < 4; ++k) reg[k] = f[k];
  };
  const bool three = VersionCode(tokens[0]) >= 0x300;
  if (pixel && !three) {
    for (DWORD n = 0; n < 2; ++n) put(ref->v[n], ColourKey(n));
    for (DWORD n = 0; n < 8; ++n) put(ref->t[n], TexCoordKey(n));
    return;
  }
  ForEachInstruction(tokens, [&](size_t p, size_t end) {
    if (Opcode(tokens[p]) != kOpDcl || end != p + 3) return;
    const DWORD usage = tokens[p + 1], reg = tokens[p + 2];
    if (RegType(reg) != kRegInput || RegNumber(reg) >= 16) return;
    put(ref->v[RegNumber(reg)], pixel ? PixelInputKey(DclUsage(usage), DclUsageIndex(usage))
                                      : VertexElementKey(DclUsage(usage), DclUsageIndex(usage)));
  });
}

// The reference slots in the order the compiled program numbers its parameter exports: below 3.0
// the colours (the fog rides in the second colour's w), then the texture coordinates; in 3.0 the
// declared outputs other than the position, in declaration order; either until the compiled record
// renumbers them (NumberParametersAsExported). `positionSlot` gets the slot of the position.
struct OutputMap {
  unsigned positionSlot = shadertest::kSlotPos;
  std::vector<unsigned> params;
};

inline OutputMap MapOutputs(const std::vector<DWORD>& tokens) {
  using namespace d3ds;
  OutputMap m;
  const bool three = VersionCode(tokens[0]) >= 0x300;
  bool wrote[shadertest::kSlotCount] = {};
  ForEachInstruction(tokens, [&](size_t p, size_t end) {
    const DWORD op = Opcode(tokens[p]);
    if (op == kOpDcl && three && end == p + 3 && RegType(tokens[p + 2]) == kRegOutput) {
      const unsigned slot = shadertest::kSlotO0 + RegNumber(tokens[p + 2]);
      if (DclUsage(tokens[p + 1]) == kUsagePosition && DclUsageIndex(tokens[p + 1]) == 0) m.positionSlot = slot;
      else m.params.push_back(slot);
    } else if (!three && op != kOpDcl && end > p + 1 && op < kOpTexCoord) {
      const DWORD d = tokens[p + 1], type = RegType(d), n = RegNumber(d);
      if (type == kRegAttrOut && n < 2) wrote[shadertest::kSlotD0 + n] = true;
      if (type == kRegRastOut && n == kRastOutFog) wrote[shadertest::kSlotD1] = true;
      if (type == kRegTexCrdOut && n < 8) wrote[shadertest::kSlotT0 + n] = true;
    }
  });
  if (!three)
    for (unsigned s = shadertest::kSlotD0; s < shadertest::kSlotT0 + 8; ++s)
      if (wrote[s]) m.params.push_back(s);
  return m;
}

inline bool Close(float got, double want, double tolerance) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::fabs(want) > 3.4028234e38) return std::isinf(got) && std::signbit(got) == std::signbit(want);
  if (!std::isfinite(got)) return false;
  return std::fabs(double(got) - want) <= tolerance * std::max(1.0, std::fabs(want));
}

inline bool UsesTranscendentals(const std::vector<DWORD>& tokens) {
  using namespace d3ds;
  for (size_t p = 1; p < tokens.size(); ++p) {
    if (tokens[p] & kParamTokenBit) continue;
    switch (Opcode(tokens[p])) {
      case kOpRcp: case kOpRsq: case kOpExp: case kOpLog: case kOpExpp: case kOpLogp: case kOpPow: case kOpNrm:
      case kOpSinCos: case kOpLit:
        return true;
      default: break;
    }
  }
  return false;
}

inline bool ReadsWindowPositionOrFace(const std::vector<DWORD>& tokens) {
  using namespace d3ds;
  bool reads = false;
  ForEachInstruction(tokens, [&](size_t p, size_t end) {
    const DWORD op = Opcode(tokens[p]);
    if (op == kOpDcl || op == kOpDef || op == kOpDefi || op == kOpDefb) return;
    for (size_t q = p + 1; q < end; ++q) reads |= RegType(tokens[q]) == kRegMiscType;
  });
  return reads;
}

}  // namespace difftest
