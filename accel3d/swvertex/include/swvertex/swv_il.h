// The decoded IL instruction the code generators work on.
#pragma once
#include "win/types.h"

struct SwvIlInstr {
  DWORD aulWord[19];  // 0 destination, 1 write codes and opcode, 7 + 4k .. 10 + 4k source k
};
static_assert(sizeof(SwvIlInstr) == 76);

inline DWORD ulSwvIlOpcode(const SwvIlInstr& i) { return (i.aulWord[1] >> 10) & 0x3FFF; }
