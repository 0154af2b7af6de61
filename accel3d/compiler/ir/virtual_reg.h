// Virtual registers and the register-type table. Only what the instruction layer reads so far.
#pragma once

#include <cstdint>

struct GrowArray;
struct IrBlock;
struct IrInst;
struct CompileContext;
struct ValueContext;
struct ShaderGraph;

constexpr int32_t kRegTypeNone = 118;       // no register: destinations and SSA operands
constexpr int32_t kRegTypeNoSource = 119;   // no register: sources outside SSA form
constexpr int32_t kRegTypeLiteral = 13;     // K
constexpr int32_t kRegTypeConst = 2;        // C
constexpr int32_t kRegTypeEnc = 56;         // ENC
constexpr int32_t kRegTypeIndexed = 64;     // SMB
constexpr int32_t kRegTypeNotLiteral = 65;
constexpr int32_t kRegTypeSr = 83;
constexpr int32_t kRegTypeSbi = 95;
constexpr int32_t kRegTypeLdsQ = 101;

constexpr uint16_t kRegReadBeforeWrite = 0x1;  // some block reads it before writing it
constexpr uint16_t kRegFixed = 0x2;
constexpr uint16_t kRegRead = 0x4;

struct VirtualReg {
  int32_t type = kRegTypeNoSource;
  int32_t number = -1;
  uint32_t ownerKey = 0;
  int32_t allocValue = -1;  // allocation number: hardware register or index, -1 when none
  GrowArray* uses = nullptr;
  GrowArray* defs = nullptr;
  int32_t valueBase = -1;
  uint32_t serial = 0;
  uint16_t flags = 0;
  uint16_t readMask = 0;  // bit c: some instruction reads component c
  int32_t valueBlockId = -1;
  int32_t valueCallerIndex = -1;
  GrowArray* values = nullptr;  // value records, newest last (SSA construction only)
  IrInst* currentDef = nullptr;
  int32_t recordedNumber = -1;  // index registers of the translation: the register number they stand for
  int32_t globalNameBit = -1;  // bit in the graph's global-name set; -1 when not a global name
  // Temporary class: the register types SSA renaming turns into numbered temporaries.
  bool IsTemporary() const {
    return type == 0 || type == 1 || type == 16 || type == 17 || type == 18 || type == 29 || type == 34 ||
           type == 42 || (type >= 84 && type <= 89);
  }

  virtual ~VirtualReg() = default;
  void Construct(int32_t number, int32_t type, uint32_t ownerKey, CompileContext& context);
  bool HasAllocValue() const { return allocValue != -1; }

  void AddDef(IrInst* instruction, CompileContext& context);
  void RemoveDef(IrInst* instruction);
  void RemoveUse(IrInst* instruction);
  void AddUse(uint32_t i, IrInst* instruction, CompileContext& context);
  void PushBlockValue(const IrBlock* block, uintptr_t value, CompileContext& context);
  void PopValue();
  uintptr_t NewestValue() const;
  bool ValueUnchangedSince(uintptr_t value, uint32_t component) const;
  void SetInstrAllocation(IrInst* instruction) const;
  // The value that reaches block, carried into subroutines through their call sites.
  ValueContext* ReachingValue(IrBlock* block, CompileContext& context);

  // The definition that gives the register its value at entry; the classes make their own.
  virtual ValueContext* CreateEntryDef(IrBlock*, CompileContext&) { return nullptr; }
  virtual int32_t Number() const { return number; }
  virtual bool IsTargetPlaced() const { return false; }
  virtual bool IsInput() const { return false; }
  virtual bool IsOutput() const { return false; }
  virtual bool IsConst() const { return false; }
  virtual bool IsValue() const { return false; }
  virtual bool IsIndexBase() const { return false; }
  virtual bool IsIndex() const { return false; }
  virtual bool IsSpecial() const { return false; }
  virtual uint32_t AssignedValue() const { return 0; }
  // The register instructions use in place of this one when they access the components of mask.
  virtual VirtualReg* AccessFor(uint32_t /*mask*/, ShaderGraph*) { return nullptr; }
  virtual IrInst* InterfaceInstr() const { return nullptr; }
  virtual IrInst* InputForKey(int32_t /*type*/, uint32_t /*key*/, CompileContext&) { return nullptr; }
};

constexpr int32_t kRegTypeCount = 119;

struct RegTypeRow {
  const char* name;
  uint32_t flags;
  uint32_t classWord;  // index-register family (high byte) and role (low byte)
};

// Queries over the register-type table; a type outside it has no flags, class 0 and no name.
uint32_t RegTypeFlags(int32_t type);
uint32_t RegTypeClassWord(int32_t type);
const char* RegTypeName(int32_t type);
inline bool RegTypeIsAllocatable(int32_t type) { return RegTypeFlags(type) & 0x001; }
inline bool RegTypeIsInterface(int32_t type) { return RegTypeFlags(type) & 0x002; }
inline bool RegTypeHasFlag0x11(int32_t type) { return (RegTypeFlags(type) & 0x011) != 0; }
inline bool RegTypeFlagBit6(int32_t type) { return RegTypeFlags(type) & 0x040; }
inline bool RegTypeFlagBit7(int32_t type) { return RegTypeFlags(type) & 0x080; }
inline bool RegTypeFlagBit8(int32_t type) { return RegTypeFlags(type) & 0x100; }
inline bool RegTypeFlagBit9(int32_t type) { return RegTypeFlags(type) & 0x200; }
int32_t RegTypeCanonical(int32_t type);

// Creation routine of a register class: allocates from the shader arena and constructs.
using RegFactory = VirtualReg* (*)(int32_t number, int32_t type, uint32_t ownerKey, CompileContext& context);
// Null for PSB, REGTYPE_UNSET and types outside the table.
RegFactory RegTypeFactory(int32_t type);

struct RegTypeTable {
  // A type without a creation routine ends the compile attempt through the error exit.
  static VirtualReg* CreateRegister(int32_t number, int32_t type, uint32_t ownerKey, CompileContext& context);
};
bool RegTypeIsExportLike(int32_t type);
uint32_t IrOpcodeBaseLoadOp(uint32_t opcode);
