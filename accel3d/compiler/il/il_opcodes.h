// IL opcodes that the reader treats specially.
#pragma once

#include <cstdint>

namespace ilop {
// The enum is unscoped, so its values compare with uint32_t opcodes without a cast.
enum : uint32_t {
  kOpBreak = 6, kOpBreakc = 7, kOpCall = 8, kOpCallNz = 9, kOpPredicatedCopy = 12, kOpSkipData = 15, kOpDeadFrom = 16,
  kOpDef = 28, kOpDefb = 29, kOpElse = 39, kOpEnd = 40, kOpEndIf = 41, kOpEndLoop = 42, kOpEndMain = 43,
  kOpLabel = 50, kOpIfc = 52, kOpIf = 53, kOpLoop = 62, kOpRet = 83, kOpBreakNz = 101, kOpBreakZ = 102,
  kOpCallIfNz = 103, kOpCallIfZ = 104, kOpCase = 105, kOpDefault = 108, kOpEndSwitch = 109,
  kOpInlineEnd = 110, kOpIfNz = 111, kOpIfZ = 112, kOpWhileLoop = 113, kOpSwitch = 114, kOpEarlyRet = 115,
  kOpRetNz = 116, kOpRetZ = 117, kOpExpand210 = 210, kOpContinuePastMain = 313, kOpSectionFirst = 305,
  // The matrix product's five forms occupy expansion rows 392 to 396, so 393 to 396 are taken too.
  kOpSectionLast = 307, kOpSectionClose = 308, kOpDataBlock = 118, kOpRefused = 347, kOpMatrixBase = 392,
  // 398 is the last row of the 399-entry standard program table; IlStandardProgram returns null
  // above it.
  kOpSwitchIfBreak = 398,
};
}  // namespace ilop
