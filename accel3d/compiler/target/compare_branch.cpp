// The compare-and-branch of an IL comparison: the compare goes to the end of the given block, the
// ifc reading its result comes back for the caller to place. The hardware targets and the IL-output
// target build the same compares; they differ only in the integer branch's auxiliary word.
#include <cstdint>

#include "chip_gen.h"
#include "compile_context.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {
// Only the hardware wrapper passes this word; the IL wrapper passes 0.
constexpr uint32_t kHardwareIntBranchWord = 6;
}  // namespace

// Compares a register with a literal into a fresh register and appends the compare to the block.
// The returned branch belongs to no block until the caller places it.
IrInst* BuildIntCompareAndBranch(uint32_t relation, int32_t reg, uint32_t tableIndex, uint32_t literal,
                                 uint32_t branchWord, IrBlock* block, CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !g->regTable || !block) c.Fail(kIcInternalCheck);
  // Four opcodes serve six relations because 2 and 3 exchange their operands. Relation 5 is 207,
  // register >= literal; relation 3 is also 207 but with the literal first, literal >= register,
  // which means register <= literal.
  static constexpr uint32_t kOpcode[6] = {205, 210, 206, 207, 206, 207};
  const uint32_t op = relation < 6 ? kOpcode[relation] : 0;
  const bool swapped = relation == 2 || relation == 3;
  // Taking a new number from the counter gives each compare a result register of its own.
  VirtualReg* d = g->regTable->FindOrCreate(0, c.freshCounter++, 0);
  VirtualReg* r = g->regTable->FindOrCreate(g->TargetTableEntry(tableIndex), reg, 0);
  // The null operand holds the literal's place, which is source 1 when swapped and source 2
  // otherwise. SetSourceLiteralInt below must fill that same slot.
  IrInst* cmp = swapped ? IrInst::CreateDestSrc2(op, d, kMaskOnlyX, nullptr, kSelIdentity, r, kSelIdentity, c)
                        : IrInst::CreateDestSrc2(op, d, kMaskOnlyX, r, kSelIdentity, nullptr, kSelIdentity, c);
  const uint32_t values[4] = {literal, literal, literal, literal};
  cmp->SetSourceLiteralInt(g, swapped ? 1 : 2, values);
  g->AppendInstrToBlock(cmp, block);
  IrInst* branch = IrInst::Create(135, c);
  branch->sourceCount = 1;
  branch->BindOperandReg(1, d);
  // The compare writes only x, so the branch must read x in every lane.
  branch->SetOperandSwizzle(1, kSelXXXX);
  branch->classData[0] = branchWord;
  return branch;
}

// Works like the integer form, but both operands are registers with source tokens, and the result
// is written to w instead of x.
IrInst* BuildFloatCompareAndBranch(uint32_t relation, int32_t reg1, uint32_t tableIndex1, const uint32_t* token1,
                                   int32_t reg2, uint32_t tableIndex2, const uint32_t* token2, IrBlock* block,
                                   CompileContext& c) {
  ShaderGraph* g = c.graph;
  if (!g || !g->regTable || !block) c.Fail(kIcInternalCheck);
  // The layout matches the integer table, so relations 2 and 3 again depend on the operand
  // exchange below.
  static constexpr uint32_t kOpcode[6] = {38, 41, 39, 40, 39, 40};
  const uint32_t op = relation < 6 ? kOpcode[relation] : 0;
  const bool swapped = relation == 2 || relation == 3;
  VirtualReg* d = g->regTable->FindOrCreate(0, c.freshCounter++, 0);
  VirtualReg* a = g->regTable->FindOrCreate(g->TargetTableEntry(tableIndex1), reg1, 0);
  VirtualReg* b = g->regTable->FindOrCreate(g->TargetTableEntry(tableIndex2), reg2, 0);
  constexpr uint32_t kMaskOnlyW = 0x00010101u;
  IrInst* cmp = swapped ? IrInst::CreateDestSrc2(op, d, kMaskOnlyW, b, kSelIdentity, a, kSelIdentity, c)
                        : IrInst::CreateDestSrc2(op, d, kMaskOnlyW, a, kSelIdentity, b, kSelIdentity, c);
  // The IL's ifc compares component x of its sources: every lane, w among them, reads what the
  // token selects for x.
  uint32_t sel = kSelReplicateX;
  // A token must follow its register: when the operands are exchanged, token1 applies to source 2
  // and token2 to source 1.
  IlReader::ApplySourceModifiers(&sel, token1, swapped ? 2 : 1, cmp);
  // The selector is passed by pointer and may have been changed for the first token, so it starts
  // again from x.
  sel = kSelReplicateX;
  IlReader::ApplySourceModifiers(&sel, token2, swapped ? 1 : 2, cmp);
  g->AppendInstrToBlock(cmp, block);
  IrInst* branch = IrInst::Create(135, c);
  branch->sourceCount = 1;
  branch->BindOperandReg(1, d);
  // Has to match the compare's write mask, which leaves w as the only written component.
  branch->SetOperandSwizzle(1, kSelWWWW);
  branch->classData[0] = 0;
  return branch;
}

IrInst* ChipInfoGen1::BuildIntCompareBranch(uint32_t relation, int32_t reg, uint32_t tableIndex, uint32_t literal,
                                            IrBlock* block, CompileContext& c) {
  return BuildIntCompareAndBranch(relation, reg, tableIndex, literal, kHardwareIntBranchWord, block, c);
}

IrInst* ChipInfoGen1::BuildFloatCompareBranch(uint32_t relation, int32_t reg1, uint32_t tableIndex1,
                                              const uint32_t* token1, int32_t reg2, uint32_t tableIndex2,
                                              const uint32_t* token2, IrBlock* block, CompileContext& c) {
  return BuildFloatCompareAndBranch(relation, reg1, tableIndex1, token1, reg2, tableIndex2, token2, block, c);
}

// Passes 0 as the branch word, the sole difference from the hardware version.
IrInst* ChipInfoIl::BuildIntCompareBranch(uint32_t relation, int32_t reg, uint32_t tableIndex, uint32_t literal,
                                          IrBlock* block, CompileContext& c) {
  return BuildIntCompareAndBranch(relation, reg, tableIndex, literal, 0, block, c);
}

// Needs no target-specific argument, because the shared float builder sets the branch word to 0
// for both kinds of target.
IrInst* ChipInfoIl::BuildFloatCompareBranch(uint32_t relation, int32_t reg1, uint32_t tableIndex1,
                                            const uint32_t* token1, int32_t reg2, uint32_t tableIndex2,
                                            const uint32_t* token2, IrBlock* block, CompileContext& c) {
  return BuildFloatCompareAndBranch(relation, reg1, tableIndex1, token1, reg2, tableIndex2, token2, block, c);
}
