// Decoding of the register-write forms that the copy module of families 3 to 5 writes: one-register
// writes, register blocks, register port blocks, command packets and fillers. Tests turn a command
// block into (register, value) writes and compare them with their tables.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

struct RegisterWrite {
  ULONG reg = 0;
  ULONG value = 0;
};

// A command packet inside the stream (form 3): its opcode and payload, with the index of the write
// it precedes so that order can be checked.
struct ModulePacket {
  size_t writeIndex = 0;
  ULONG opcode = 0;
  std::vector<ULONG> payload;
};

struct DecodedWrites {
  bool ok = true;
  size_t errorOffset = 0;  // dword index of the header that ran past the stream
  std::vector<RegisterWrite> writes;
  std::vector<ModulePacket> packets;
  size_t fillers = 0;
  std::string error;
};

// Decodes `count` dwords from the start; never reads past them.
DecodedWrites DecodeRegisterWrites(const ULONG* dwords, size_t count);

// "0x051B <- 0x52CC36FF" for messages.
std::string DescribeWrite(const RegisterWrite& write);

}  // namespace sim
