// The copies of one control-flow edge happen at once; a register machine needs them one by one.
#pragma once

#include <cstdint>

// One copy of a parallel copy: writes the components in mask of dstReg, component c from
// component srcComp[c] of register srcReg[c].
struct RegCopy {
  int32_t dstReg;
  int32_t mask;
  int32_t srcReg[4];
  int32_t srcComp[4];
  uint8_t isSave;  // a copy into the temporary register that breaks a cycle
};

// Orders the copies of one edge so that each is emitted only when no copy still pending reads a
// component it overwrites. When only blocked copies remain, the read components of one source
// register are saved into free components of the temporary register and the pending copies read
// them there.
struct ParallelCopy {
  static constexpr int32_t kBadCopy = -1;   // a register or component out of range, a component written twice
  static constexpr int32_t kNoRoom = -2;    // the output is too small, or the temporary has no free component left

  // Answers the number of copies written to out, or one of the codes above. tempReg must be a
  // register no copy reads or writes; registerCount bounds every register number.
  static int32_t Sequence(const RegCopy* copies, int32_t count, int32_t tempReg, int32_t registerCount, RegCopy* out,
                          int32_t capacity);
};
