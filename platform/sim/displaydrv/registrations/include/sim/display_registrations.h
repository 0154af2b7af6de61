// The 2D display driver's display-surface registration routines (open, bind head, set surface,
// enable, close) as memqueue's operation 0x24 takes them: each records its call and answers
// non-zero when a test asks it to fail. One set per process; tests reset it.
#pragma once
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

struct DisplayRegistrations {
  // "open V", "bind V VALUE ONE", "surface V SIZE WIDTH", "enable V ON", "close V".
  static std::vector<std::string>& Calls();
  // Calls whose text starts with this fail (answer 1); empty: none fails.
  static void FailCallsStartingWith(const std::string& prefix);
  static void Reset();
  // Fills a 52-byte registration record with callback value `value` and the five routines.
  static void FillRecord(ULONG record[13], ULONG value);
};

}  // namespace sim
