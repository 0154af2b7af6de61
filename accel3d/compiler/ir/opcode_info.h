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

// Flag byte k holds the flags k.0 to k.7.
enum OpcodeFlagByte : uint32_t { kFb0 = 0, kFb1, kFb2, kFb3, kFb4, kFb5, kFb6, kFb7 };

struct OpcodeInfo {
  uint32_t opcode;
  uint32_t opClass;
  uint8_t flags[8];
  int32_t sourceCount;  // negative: the instruction's stored count holds
  bool replicateSources;  // source 1 replicate w, sources 2 to 5 replicate x after a reset
  void (*init)(IrInst& instruction);

  bool Has(uint32_t byte, uint8_t mask) const { return (flags[byte] & mask) != 0; }
};

void BuildOpcodeTable(CompileContext& context);
