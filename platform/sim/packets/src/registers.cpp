/*
 * Puts names and absolute register numbers to decoded type-3 packets. PacketRegisterWrites turns a
 * packet from DecodePackets into register writes, and DescribeNamedWrite prints one such write
 * with the name RegisterName finds; PacketName looks up opcodes separately.
 */
#include "sim/registers.h"

#include <cstdio>

namespace sim {

namespace {

struct OpcodeRow {
  ULONG opcode;
  const char* name;
};
// The opcodes the family-8 layer writes (0x62 is its scratch base, not family 6's constant load).
constexpr OpcodeRow kOpcodes[] = {
    {0x23, "PRED_EXEC"},       {0x28, "CONTEXT_CONTROL"},  {0x2A, "INDEX_TYPE"},       {0x2D, "DRAW_INDEX_AUTO"},
    {0x2E, "DRAW_INDEX_IMMEDIATE"}, {0x2B, "DRAW_INDEX"}, {0x2F, "NUM_INSTANCES"}, {0x3B, "COPY_DW"}, {0x3C, "WAIT_REG_MEM"},
    {0x43, "SURFACE_SYNC"},    {0x46, "EVENT_WRITE"},      {0x47, "EVENT_WRITE_EOP"},  {0x60, "LOAD_CONFIG_REG"},
    {0x61, "LOAD_CONTEXT_REG"}, {0x62, "SET_SCRATCH_BASE"}, {0x63, "LOAD_BOOL_CONST"},  {0x64, "LOAD_LOOP_CONST"},
    {0x65, "LOAD_RESOURCE"},   {0x66, "LOAD_SAMPLER"},     {0x67, "LOAD_CTL_CONST"},   {0x68, "SET_CONFIG_REG"},
    {0x69, "SET_CONTEXT_REG"}, {0x6A, "SET_ALU_CONST"},    {0x6B, "SET_BOOL_CONST"},   {0x6C, "SET_LOOP_CONST"},
    {0x6D, "SET_RESOURCE"},    {0x6E, "SET_SAMPLER"},      {0x6F, "SET_CTL_CONST"},
};

}  // namespace

const char* PacketName(ULONG opcode) {
  // A linear search, so the rows need no order; 0x2B stands after 0x2E.
  for (const OpcodeRow& row : kOpcodes)
    if (row.opcode == opcode) return row.name;
  return nullptr;
}

std::vector<RegisterWrite> PacketRegisterWrites(const Packet3& packet) {
  ULONG base;
  switch (packet.opcode) {
    case 0x68: base = kConfigRegBase; break;
    case 0x69: base = kContextRegBase; break;
    case 0x6F: base = kCtlConstBase; break;
    // Returning here also means base is set whenever the code below reads it.
    default: return {};
  }
  std::vector<RegisterWrite> writes;
  // payload[0] is the offset from base and the values follow it. Starting at 1 means an empty
  // payload is never indexed. Opcode 0x69 with 0x200, 0x11, 0x22 gives 0xA200 = 0x11 and 0xA201 =
  // 0x22.
  for (size_t i = 1; i < packet.payload.size(); ++i)
    writes.push_back({base + packet.payload[0] + static_cast<ULONG>(i - 1), packet.payload[i]});
  return writes;
}

std::string DescribeNamedWrite(const RegisterWrite& write) {
  char text[96];
  const char* name = RegisterName(write.reg);
  // A null name becomes two empty strings, so an unknown register prints without a doubled space.
  std::snprintf(text, sizeof text, "0x%04lX%s%s <- 0x%08lX", static_cast<unsigned long>(write.reg), name ? " " : "",
                name ? name : "", static_cast<unsigned long>(write.value));
  return text;
}

}  // namespace sim
