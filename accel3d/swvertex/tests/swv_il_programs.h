// IL token streams the engine tests register and compile.
#pragma once
#include <vector>

#include "il/il_tokens.h"

namespace swvtest {

// "dp4 o0.x-w, v0, c0-c3" with v0 and o0 declared.
inline std::vector<DWORD> TransformTokens() {
  std::vector<DWORD> t{il::kLanguageDefault, il::kVersionVertex};
  t.push_back(il::Instr(26));
  t.push_back(il::Operand(il::kRegVertex, 0));
  t.push_back(il::Instr(27, 0));
  t.push_back(il::Operand(il::kRegVOutput, 0));
  for (DWORD r = 0; r < 4; ++r) {
    t.push_back(il::Instr(il::kOpDp4));
    t.push_back(il::Operand(il::kRegVOutput, 0) | il::kOpndModifier);
    t.push_back(il::Modes(r == 0, r == 1, r == 2, r == 3));
    t.push_back(il::Operand(il::kRegVertex, 0));
    t.push_back(il::Operand(il::kRegConstFloat, r));
  }
  t.push_back(il::kOpEnd);
  return t;
}

}  // namespace swvtest
