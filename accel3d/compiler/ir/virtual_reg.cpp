/*
 * Tracks who reads and writes a virtual register and which value it holds during a block walk, and
 * answers queries on the register-type table. PushBlockValue and PopValue treat the value list as
 * a stack, whose top NewestValue returns and which ValueUnchangedSince searches downward. The
 * lists live in the shader arena and are made again on demand when missing.
 */
#include "virtual_reg.h"

#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_classes.h"
#include "value_context.h"

void VirtualReg::Construct(int32_t n, int32_t t, uint32_t key, CompileContext& c) {
  type = t;
  number = n;
  ownerKey = key;
  allocValue = -1;
  valueBase = -1;
  serial = c.registerCounter++;
  flags = 0;
  readMask = 0;
  valueBlockId = -1;
  valueCallerIndex = -1;
  uses = GrowArray::Create(c.ShaderArena(), 2);
  defs = GrowArray::Create(c.ShaderArena(), 2);
  values = GrowArray::Create(c.ShaderArena(), 2);
}

void VirtualReg::AddDef(IrInst* instruction, CompileContext& c) {
  if (!defs) defs = GrowArray::Create(c.ShaderArena(), 2);
  defs->Append(reinterpret_cast<uintptr_t>(instruction));
}

void VirtualReg::RemoveDef(IrInst* instruction) {
  if (defs) defs->RemoveValue(reinterpret_cast<uintptr_t>(instruction));
}

// Leaves kRegRead and readMask as they are, so both may overstate the reads that remain.
void VirtualReg::RemoveUse(IrInst* instruction) {
  if (uses) uses->RemoveValue(reinterpret_cast<uintptr_t>(instruction));
}

void VirtualReg::AddUse(uint32_t i, IrInst* instruction, CompileContext& c) {
  flags |= kRegRead;
  uint32_t sel = instruction->GetOperandSwizzle(i);
  // Each selector byte names a component; values of 4 and above read none. For example, 0x03020100
  // sets mask 0xF, while 0 sets only bit 0.
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t comp = (sel >> (8 * lane)) & 0xFF;
    if (comp < 4) readMask |= uint16_t(1u << comp);
  }
  // An instruction reading the register in several slots is listed once, by its lowest such slot.
  // The mask is updated before this return because each slot may read other components.
  for (uint32_t s = 1; s < i; ++s)
    if (instruction->OperandReg(s) == this) return;
  if (!uses) uses = GrowArray::Create(c.ShaderArena(), 2);
  uses->Append(reinterpret_cast<uintptr_t>(instruction));
}

void VirtualReg::PushBlockValue(const IrBlock* block, uintptr_t value, CompileContext& c) {
  if (!values) values = GrowArray::Create(c.ShaderArena(), 2);
  // A second write in the same block and caller index replaces the top entry, so one pop undoes
  // the whole block.
  if (values->size && valueBlockId == int32_t(block->id) && valueCallerIndex == block->callerIndex) {
    values->data[values->size - 1] = value;
    return;
  }
  values->Append(value);
  valueBlockId = int32_t(block->id);
  valueCallerIndex = block->callerIndex;
}

void VirtualReg::PopValue() {
  if (values && values->size) values->RemoveAt(values->size - 1);
  // Forgetting the block makes the next push append; otherwise it could overwrite an outer block's
  // value.
  valueBlockId = -1;
  valueCallerIndex = -1;
}

bool VirtualReg::ValueUnchangedSince(uintptr_t value, uint32_t component) const {
  if (!values) return true;
  for (uint32_t n = values->size; n-- > 0;) {
    uintptr_t entry = values->data[n];
    if (entry == value) return true;
    auto* record = reinterpret_cast<const ValueContext*>(entry);
    const IrInst* inst = record ? record->instruction : nullptr;
    const IrInst* literal = inst ? inst->SourceDef(1) : nullptr;
    // A newer entry is tolerated only if its source 1 is a literal whose classData[2] differs from
    // the component asked about.
    if (!literal || !literal->HasLiteralComponent(0) || literal->classData[2] == component) return false;
  }
  return true;
}

void VirtualReg::SetInstrAllocation(IrInst* instruction) const {
  // The fixed allocation takes precedence over value numbering; a register that is neither leaves
  // the destination untouched.
  if (flags & kRegFixed) {
    instruction->ops[0].number = allocValue;
    instruction->ops[0].type = type;
    instruction->SetFlag(kInstFixedB);
  } else if (IsValue()) {
    instruction->ops[0].number = int32_t(instruction->id);
    instruction->ops[0].type = 0;
  }
}

uintptr_t VirtualReg::NewestValue() const { return values && values->size ? values->data[values->size - 1] : 0; }

bool RegTypeIsExportLike(int32_t type) {
  return type == 6 || type == 7 || type == 69 || type == 70 || type == 110;
}

uint32_t IrOpcodeBaseLoadOp(uint32_t opcode) {
  switch (opcode) {
    case 283: return 277;
    case 298: return 296;
    case 304: return 301;
    default: return 102;
  }
}

namespace {
#include "reg_type_rows.inc"

const RegTypeRow* RowOf(int32_t type) {
  // Type 118 is the last with a row; 119 and negative types give null.
  return type >= 0 && type < kRegTypeCount ? &kRegTypeTable[type] : nullptr;
}
}  // namespace

uint32_t RegTypeFlags(int32_t type) { const RegTypeRow* r = RowOf(type); return r ? r->flags : 0; }
uint32_t RegTypeClassWord(int32_t type) { const RegTypeRow* r = RowOf(type); return r ? r->classWord : 0; }
const char* RegTypeName(int32_t type) { const RegTypeRow* r = RowOf(type); return r ? r->name : nullptr; }

RegFactory RegTypeFactory(int32_t type) { return RegClassFactory(type); }

VirtualReg* RegTypeTable::CreateRegister(int32_t number, int32_t type, uint32_t ownerKey, CompileContext& c) {
  RegFactory f = RegTypeFactory(type);
  if (!f) c.Fail(kIcInternalCheck, type);
  return f(number, type, ownerKey, c);
}

int32_t RegTypeCanonical(int32_t type) {
  uint32_t f = RegTypeFlags(type);
  // Bit 0x400 is tested first, so a type with both bits maps to 25.
  if (f & 0x400) return 25;
  if (f & 0x800) return 24;
  return type;
}
