/*
 * Maps a type-3 opcode and a GPU family to the row that gives its payload limits, its operation
 * and, for register writes, its bank. The rows are constant, and FindPacket scans them in order
 * and returns a pointer into the table, valid for the whole run. The same opcode can mean
 * different things in the two families, so a lookup needs both numbers.
 */
#include "packet_table.h"

namespace sim::gpu {
namespace {

constexpr ULONG kBoth = kFamily6Bit | kFamily8Bit;
// Serves as the upper payload limit of packets whose length varies with what they carry, such as
// the SET and LOAD rows.
constexpr ULONG kAny = 0x4000;

// An opcode may appear twice only if the family masks do not overlap, as 0x62 does; otherwise the
// earlier row would hide the later one. The rows are not sorted by opcode, so a binary search
// would not work here. BLIT_RECT and FILL_RECT share the cpDma operation with CP_DMA but carry 4
// dwords instead of 5, so the operation alone does not tell the three apart.
constexpr PacketRow kPackets[] = {
    {0x10, "NOP", kBoth, 1, kAny, Op::nop, Bank::config},
    {0x12, "CLEAR_STATE", kFamily8Bit, 1, 1, Op::nop, Bank::config},
    {0x22, "COND_EXEC", kBoth, 3, 3, Op::condExec, Bank::config},
    {0x23, "PRED_EXEC", kBoth, 1, 1, Op::predExec, Bank::config},
    {0x24, "STREAM_MARK", kFamily6Bit, 1, 1, Op::nop, Bank::config},
    {0x28, "CONTEXT_CONTROL", kBoth, 2, 2, Op::contextControl, Bank::config},
    {0x2A, "INDEX_TYPE", kBoth, 1, 1, Op::indexType, Bank::config},
    {0x2B, "DRAW_INDEX", kBoth, 4, 4, Op::drawIndex, Bank::config},
    {0x2D, "DRAW_INDEX_AUTO", kBoth, 2, 2, Op::drawAuto, Bank::config},
    {0x2E, "DRAW_INDEX_IMMEDIATE", kBoth, 2, kAny, Op::drawImmediate, Bank::config},
    {0x2F, "NUM_INSTANCES", kBoth, 1, 1, Op::numInstances, Bank::config},
    {0x32, "INDIRECT_BUFFER", kBoth, 3, 3, Op::indirectBuffer, Bank::config},
    {0x3B, "COPY_DW", kBoth, 5, 5, Op::copyDword, Bank::config},
    {0x3C, "WAIT_REG_MEM", kBoth, 6, 6, Op::waitRegMem, Bank::config},
    {0x3D, "MEM_WRITE", kBoth, 3, kAny, Op::memWrite, Bank::config},
    {0x3F, "INDIRECT_CALL", kBoth, 3, 3, Op::indirectCall, Bank::config},
    {0x41, "CP_DMA", kBoth, 5, 5, Op::cpDma, Bank::config},
    {0x43, "SURFACE_SYNC", kBoth, 4, 4, Op::surfaceSync, Bank::config},
    {0x46, "EVENT_WRITE", kBoth, 1, 3, Op::eventWrite, Bank::config},
    {0x47, "EVENT_WRITE_EOP", kBoth, 5, 5, Op::eventWriteEop, Bank::config},
    {0x44, "MICRO_ENGINE_INIT", kBoth, 6, 6, Op::nop, Bank::config},
    {0x4A, "PREAMBLE_CONTROL", kFamily8Bit, 1, 1, Op::nop, Bank::config},
    {0x60, "LOAD_CONFIG_REG", kBoth, 4, kAny, Op::load, Bank::config},
    {0x61, "LOAD_CONTEXT_REG", kBoth, 4, kAny, Op::load, Bank::context},
    {0x62, "LOAD_ALU_CONST", kFamily6Bit, 4, kAny, Op::load, Bank::alu},
    {0x62, "SET_SCRATCH_BASE", kFamily8Bit, 1, 1, Op::scratchBase, Bank::config},
    {0x63, "LOAD_BOOL_CONST", kBoth, 4, kAny, Op::load, Bank::boolean},
    {0x64, "LOAD_LOOP_CONST", kBoth, 4, kAny, Op::load, Bank::loop},
    {0x65, "LOAD_RESOURCE", kBoth, 4, kAny, Op::load, Bank::resource},
    {0x66, "LOAD_SAMPLER", kBoth, 4, kAny, Op::load, Bank::sampler},
    {0x67, "LOAD_CTL_CONST", kBoth, 4, kAny, Op::load, Bank::control},
    {0x68, "SET_CONFIG_REG", kBoth, 2, kAny, Op::set, Bank::config},
    {0x69, "SET_CONTEXT_REG", kBoth, 2, kAny, Op::set, Bank::context},
    {0x6A, "SET_ALU_CONST", kBoth, 2, kAny, Op::set, Bank::alu},
    {0x6B, "SET_BOOL_CONST", kBoth, 2, kAny, Op::set, Bank::boolean},
    {0x6C, "SET_LOOP_CONST", kBoth, 2, kAny, Op::set, Bank::loop},
    {0x6D, "SET_RESOURCE", kBoth, 2, kAny, Op::set, Bank::resource},
    {0x6E, "SET_SAMPLER", kBoth, 2, kAny, Op::set, Bank::sampler},
    {0x6F, "SET_CTL_CONST", kBoth, 2, kAny, Op::set, Bank::control},
    // Family 6's rectangle path (copy_engine.cpp): control word, colour or source position, position, size.
    {0x92, "BLIT_RECT", kBoth, 4, 4, Op::cpDma, Bank::config},
    {0x9A, "FILL_RECT", kBoth, 4, 4, Op::cpDma, Bank::config},
    {0x73, "SURFACE_BASE_UPDATE", kFamily6Bit, 1, 1, Op::nop, Bank::config},
    {0x74, "SET_CONTEXT_REG_ALT", kFamily6Bit, 2, 2, Op::contextRegAlt, Bank::context},
};

}  // namespace

const PacketRow* FindPacket(ULONG family, ULONG opcode) {
  // A family other than 6 or 8 gives an empty mask, which matches no row and ends in null. For
  // opcode 0x62, family 8 gives mask 2: LOAD_ALU_CONST has mask 1 and is passed over, and
  // SET_SCRATCH_BASE is returned.
  const ULONG bit = family == 6 ? kFamily6Bit : family == 8 ? kFamily8Bit : 0;
  for (const PacketRow& r : kPackets)
    if (r.opcode == opcode && (r.families & bit)) return &r;
  return nullptr;
}

}  // namespace sim::gpu
