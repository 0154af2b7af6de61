// Records of the two block-local passes that run before list scheduling.
#pragma once

#include <cstdint>

#include "ir_block.h"
#include "ir_inst.h"

// Register need of one instruction's value, for the bottom-up pressure order.
struct PressureRecord {
  IrInst* inst;
  int32_t users;  // in-block readers, each reader once
  float need;
  float weight;  // 1 / users for a value that takes a register, else 0
};

// Chain lengths of one instruction, for the throughput check before chain rebalancing.
struct ChainRecord {
  int32_t depth;
  int32_t height;
  int32_t chainSize;
  IrInst* user;
  int32_t userOperand;
  bool chainRoot;
};

// More than two instructions between the block's markers; smaller blocks are left alone.
bool PreBlockIsLarge(const IrBlock* block);

// Numbers the block's instructions 0, 1, 2, ... in program order in their first spare word (the
// scheduler's node-index word, rewritten when it builds its graph); answers the count.
uint32_t PreNumberBlock(IrBlock* block);

// The instruction-table index of the in-block definition that source k of i reads, or -1. The
// number alone could be stale on an instruction of another block, so the table confirms it.
int32_t PreSourceIndex(const IrInst* i, uint32_t k, const IrBlock* block, IrInst* const* insts, uint32_t count);

// The distinct in-block source definitions of i, as table indexes into out (room for every
// source); answers their number.
uint32_t PreSourceDefs(const IrInst* i, const IrBlock* block, IrInst* const* insts, uint32_t count, int32_t* out);
