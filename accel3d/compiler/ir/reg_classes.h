// The register classes: what each register type builds in the graph when it is first requested,
// its definition at program entry, and the register that accesses to it use.
#pragma once

#include <cstdint>

#include "virtual_reg.h"

struct IrInst;
struct ShaderGraph;

enum class RegClass : uint8_t {
  kNone, kValue, kCopy, kThreadId, kConst, kInput, kOutput, kSpecial, kResource, kVx, kSr, kIcb,
  kIndexBase, kIndex, kLoop, kFixedP, kAddr,
};
RegClass RegClassOfType(int32_t type);

struct ValueReg : VirtualReg {
  uint8_t flagByte = 0;
  VirtualReg* auxTemp = nullptr;  // thread ids: the flattened value's temporary
  void ConstructValue(int32_t number, int32_t type, uint32_t key, CompileContext& context);
  bool IsValue() const override { return true; }
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
};

struct ConstReg : VirtualReg {
  int32_t location = 0;
  uint8_t placed = 0;
  VirtualReg* aux = nullptr;
  int32_t Number() const override { return location; }
  bool IsTargetPlaced() const override { return placed != 0; }
  bool IsConst() const override { return true; }
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
  VirtualReg* AccessFor(uint32_t mask, ShaderGraph* graph) override;
};

struct InputReg : VirtualReg {
  IrInst* interface = nullptr;
  GrowArray* keyed = nullptr;
  IrInst* pixelImport = nullptr;
  VirtualReg* temp = nullptr;
  bool IsInput() const override { return true; }
  VirtualReg* AccessFor(uint32_t mask, ShaderGraph* graph) override;
  IrInst* InterfaceInstr() const override { return interface; }
  IrInst* InputForKey(int32_t type, uint32_t key, CompileContext& context) override;
};

struct OutputReg : VirtualReg {
  IrInst* exportInstr = nullptr;
  VirtualReg* temp = nullptr;
  bool IsOutput() const override { return true; }
  VirtualReg* AccessFor(uint32_t mask, ShaderGraph* graph) override;
  IrInst* InterfaceInstr() const override { return exportInstr; }
};

struct SpecialReg : VirtualReg {
  bool IsSpecial() const override { return true; }
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
};

struct ResourceReg : VirtualReg {
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
};

struct VxReg : VirtualReg {
  bool IsConst() const override { return true; }
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
};

struct SrReg : VirtualReg {
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
};

struct IcbReg : VirtualReg {
  ValueContext* CreateEntryDef(IrBlock* block, CompileContext& context) override;
};

struct IndexBaseReg : VirtualReg {
  uint32_t assigned = 0;
  bool IsIndexBase() const override { return true; }
  uint32_t AssignedValue() const override { return assigned; }
};

struct IndexReg : VirtualReg {
  uint32_t assigned = 0;
  bool IsIndex() const override { return true; }
  uint32_t AssignedValue() const override { return assigned; }
};

// The creation routine of a type's class; null for PSB, REGTYPE_UNSET and types outside the table.
RegFactory RegClassFactory(int32_t type);

// The IL data block (count word, then the values) that the immediate-constant instruction keeps.
void SetIcbBlock(IrInst* holder, const uint32_t* block);
const uint32_t* IcbBlockOf(const IrInst* holder);

// P k with its import, first in the entry block, made once per graph for hardware register k.
VirtualReg* HardwareRegister(ShaderGraph* graph, int32_t k, CompileContext& context);

// Thread ids (I_TID .. T_BIDF): the value built in the entry block from the hardware's registers.
void BuildThreadId(ValueReg* reg, CompileContext& context);
