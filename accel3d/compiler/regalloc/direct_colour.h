// The final colouring of the direct allocator: every union-find class of values that shared a
// register entry gets one physical register, block by block in program order.
#pragma once

#include <cstdint>

struct BitVector;
struct CompileContext;

enum class ColourEventKind : uint8_t {
  kBusy,        // the class is live into the block: its register stays taken
  kRelease,     // a last read, or a definition nothing reads: the class's register is free again
  kFixedDef,    // a precoloured definition takes its own register
  kOperandDef,  // a post-loop phi takes the register of its operand's class
  kNewDef,      // the lowest register not busy
};

struct ColourEvent {
  ColourEventKind kind;
  int32_t cls;
  int32_t reg;           // kFixedDef
  int32_t operandClass;  // kOperandDef
};

// Events are processed in the order given: the block's busy classes, then per group its last
// reads, its definitions and the releases of its dead definitions. A class whose register cannot
// be known (an operand class without one, a register out of range, no register left) or that
// another live class holds (a precoloured register taken before its definition) ends the
// compile with code 3: overlapping registers are never handed out.
struct DirectColourer {
  CompileContext* context = nullptr;
  int32_t registerCount = 0;  // R': the highest register entry used + 1
  int32_t classCount = 0;
  int32_t* classReg = nullptr;  // per class, -1 none
  int32_t* regOwner = nullptr;  // per register, the class holding it in the block, -1 none
  BitVector* used = nullptr;
  BitVector* busy = nullptr;
  BitVector* fixed = nullptr;  // registers precoloured definitions have still to take
  BitVector* reserved = nullptr;  // registers post-loop phis of the block have still to take

  void Construct(CompileContext& c, int32_t registers, int32_t classes);
  void Destroy();
  void AddFixed(int32_t reg);
  void ProcessBlock(const ColourEvent* events, int32_t count);
};
