// Opcode descriptors: one per IR opcode, built per compile attempt. The rows' contents belong to
// the optimisation subsystem; the core reads the fields below.
#pragma once

#include <cstdint>

struct CompileContext;
struct IrInst;

constexpr uint32_t kIrOpcodeCount = 473;
constexpr uint32_t kIrOpPhi = 137;
constexpr uint32_t kIrOpIndexedDecl = 181;
constexpr uint32_t kIrOpMove2 = 274;
constexpr uint32_t kIrOpDataBlock = 293;

// Flag bytes, first to eighth.
enum OpcodeFlagByte : uint32_t { kFb1 = 0, kFb2, kFb3, kFb4, kFb5, kFb6, kFb7, kFb8 };

struct OpcodeInfo {
  uint32_t opcode;
  uint32_t opClass;
  uint32_t descriptorWord;  // bit 0 reports resource use, bit 1 memory access keeping the auxiliary word
  uint8_t flags[8];
  int32_t sourceCount;  // negative: the instruction's stored count holds
  bool replicateSources;  // source 1 replicate w, sources 2 to 5 replicate x after a reset
  void (*init)(IrInst& instruction);

  bool Has(uint32_t byte, uint8_t mask) const { return (flags[byte] & mask) != 0; }
};

void BuildOpcodeTable(CompileContext& context);
