// Names for what the family-8 command buffers hold: the type-3 opcodes, and the registers that the
// register-setting packets write, by their absolute numbers, as the layer's descriptions call them.
#pragma once
#include <string>
#include <vector>

#include "sim/packets.h"
#include "sim/register_writes.h"

namespace sim {

constexpr ULONG kConfigRegBase = 0x2000;   // SET_CONFIG_REG
constexpr ULONG kContextRegBase = 0xA000;  // SET_CONTEXT_REG
constexpr ULONG kCtlConstBase = 0xF3FC;    // SET_CTL_CONST

// "SET_CONTEXT_REG" for 0x69; null for an opcode the layer does not write.
const char* PacketName(ULONG opcode);

// The registers a SET_CONFIG_REG, SET_CONTEXT_REG or SET_CTL_CONST packet writes, with absolute
// numbers, one per value; none for other packets or a packet without its register word.
std::vector<RegisterWrite> PacketRegisterWrites(const Packet3& packet);

// What the register is, or null when the decoder does not know it.
const char* RegisterName(ULONG absolute);

// "0xA31C colour target 0 info <- 0x00000000"; the number alone for an unknown register.
std::string DescribeNamedWrite(const RegisterWrite& write);

}  // namespace sim
