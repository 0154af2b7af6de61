// What the GPU model could not carry out: a model fault names the packet or access, so a meaning
// the model lacks shows in a test instead of being ignored.
#pragma once
#include <string>

#include "win/types.h"

namespace sim::gpu {

enum class FaultKind {
  unknownPacket,    // packet type 1, or a type-2 word that is not the filler
  unknownOpcode,    // a type-3 opcode the family does not have
  unknownRegister,  // a register or constant outside the family's register file
  badPacket,        // a payload too short or too long for its opcode, or a field the model has no meaning for
  truncated,        // a packet that runs past the end of its buffer
  outOfRange,       // a GPU access outside every placed range
  endlessWait,      // a wait whose condition did not hold within the poll bound
  stepBudget,       // a buffer that ran more packets than the budget allows
  nesting,          // indirect buffers nested deeper than the model allows
  draw,             // a draw whose state, programs or targets the draw stage cannot execute
};

const char* FaultKindName(FaultKind kind);

struct Fault {
  FaultKind kind;
  std::string buffer;     // which buffer: its name, or "indirect 0x..." for one read from memory
  ULONG offset = 0;       // dword index of the packet's header in that buffer
  ULONG header = 0;
  ULONG opcode = 0;       // type 3
  ULONG reg = 0;          // unknownRegister: the register number or constant offset
  ULONGLONG address = 0;  // outOfRange and waits: the GPU address
  std::string text;       // one line that says all of the above
};

}  // namespace sim::gpu
