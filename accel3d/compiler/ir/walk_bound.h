// A step count for walks whose length the input program decides (chains through sources, blocks,
// region headers): a well-formed graph never needs more steps than it has instructions or blocks,
// so running out means a broken graph, and the compile ends with internal code 3 instead of
// circling.
#pragma once

#include <cstdint>

#include "compile_context.h"

struct WalkBound {
  CompileContext& c;
  uint64_t left;
  WalkBound(CompileContext& context, uint64_t steps) : c(context), left(steps) {}
  void Step() {
    if (left-- == 0) c.Fail(kIcInternalCheck);
  }
  // A walk that found the graph broken outright.
  [[noreturn]] void Broken() { c.Fail(kIcInternalCheck); }
  // Enough for a chain through every instruction of the attempt once.
  static WalkBound Instructions(CompileContext& context) { return {context, uint64_t(context.nextInstrId) + 1}; }
  // Enough for a walk through every block of the attempt once.
  static WalkBound Blocks(CompileContext& context) { return {context, uint64_t(context.blockCounter) + 1}; }
};

// The phis a walk over a value's joins has entered, at most Max of them: a loop's phis form a
// cycle, and a phi met again adds no value of its own, so the walk goes on with the other sources.
template <uint32_t Max>
struct PhisEntered {
  static constexpr uint32_t kMax = Max;
  const void* at[Max];
  uint32_t n = 0;
  bool Has(const void* v) const {
    for (uint32_t k = 0; k < n; ++k)
      if (at[k] == v) return true;
    return false;
  }
};
