// The type-3 opcodes the model knows, one row each, with the families that have them and the
// payload sizes their writers use. The meanings come from what the layers, the blit library and
// the memory managers write; an opcode outside the table is a model fault.
#pragma once
#include "sim/gpu/register_file.h"
#include "win/types.h"

namespace sim::gpu {

enum class Op {
  nop,            // no effect beyond counting (markers the model has nothing to do for)
  condExec,       // next n dwords only when a memory dword is non-zero
  predExec,       // next n dwords only on the GPUs of a mask
  contextControl,
  indexType,
  numInstances,
  drawIndex,
  drawAuto,
  drawImmediate,
  indirectBuffer,  // ring form: address low, high, size in dwords
  indirectCall,    // address low, high (low byte), size in dwords
  waitRegMem,
  copyDword,       // a register's value to memory
  memWrite,
  cpDma,
  surfaceSync,
  eventWrite,
  eventWriteEop,
  load,            // LOAD_*: shadow area address, (offset, count) pairs
  set,             // SET_*: offset, values
  scratchBase,
  contextRegAlt,   // a context register through the family-6 alternate opcode
};

constexpr ULONG kFamily6Bit = 1, kFamily8Bit = 2;

struct PacketRow {
  ULONG opcode;
  const char* name;
  ULONG families;
  ULONG minPayload, maxPayload;  // dwords after the header
  Op op;
  Bank bank;  // set and load: the bank written
};

// The row of an opcode in the family, or null.
const PacketRow* FindPacket(ULONG family, ULONG opcode);

}  // namespace sim::gpu
