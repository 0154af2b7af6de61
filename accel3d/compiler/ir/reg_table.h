// The graph's register table: one register object per (type, number, owner key).
#pragma once

#include <cstdint>

#include "arena.h"
#include "virtual_reg.h"

struct CompileContext;
struct IrInst;
struct ShaderGraph;

// A (kind, value) pair of a literal component.
enum LiteralPairKind : uint32_t { kLitRef = 1, kLitFloat = 2, kLitInt = 3, kLitBool = 4 };
struct LiteralPair {
  uint32_t kind;
  uint32_t value;
};

// The literal view of an opcode-118 instruction's class data: known-component mask, then four pairs.
struct LiteralWords {
  uint32_t mask;
  LiteralPair pairs[4];
};

struct RegTable {
  CompileContext* context = nullptr;
  ShaderGraph* graph = nullptr;
  HashTable registers;
  HashTable literals[4] = {};
  GrowArray* floatLiterals = nullptr;     // FloatLiteral records of the ENC literals
  GrowArray* recordedLiterals = nullptr;  // the second literal list  // by 1 .. 4 component values, every subset of a literal entered
  VirtualReg probe;
  LiteralWords probeLiteral{};
  uint8_t flagByte = 0;
  int32_t literalCounter = -1;
  int32_t pivoEp0 = -1;  // PIVO number that stands for EP 0
  int32_t pivoEs0 = -1;  // PIVO number that stands for ES 0
  int32_t spare[2] = {-1, -1};

  void Construct(CompileContext& context, ShaderGraph* graph);
  void Init(uint8_t flag);
  VirtualReg* Find(int32_t type, int32_t number, uint32_t ownerKey);
  VirtualReg* Create(int32_t type, int32_t number, uint32_t ownerKey);
  VirtualReg* FindOrCreate(int32_t type, int32_t number, uint32_t ownerKey);
  void DestroyRegisters();
  void Destroy();
  void MapPivo(int32_t* type, int32_t* number) const;
  static bool IsKeyedOutputType(int32_t type) { return type >= 68 && type <= 71; }
  int32_t NextLiteralNumber() { return literalCounter--; }

  // The literal pool. Selectors out name the literal's components in the caller's order.
  void IndexLiteral(uint32_t n, IrInst* literal);
  void UnindexLiteral(IrInst* literal);
  VirtualReg* FindOrCreateLiteralReg(uint32_t n, uint32_t* selector, const LiteralPair* pairs);
  VirtualReg* FindOrCreateLiteral4(uint32_t* selector, const LiteralPair* pairs) {
    return FindOrCreateLiteralReg(4, selector, pairs);
  }
  IrInst* FindOrCreateLiteralSsa(uint32_t n, uint32_t* selector, const LiteralPair* pairs);
  IrInst* LiteralDefFor(int32_t type, int32_t number);
  // The ENC literal for four float values (kDontCare where the value does not matter); null when
  // the target declines.
  IrInst* FindOrCreateFloatLiteral(const uint32_t* values, uint32_t selector);
  bool RecordLiteral(IrInst* literal, uint32_t count, const uint32_t* values);
  IrInst* FindLiteralWithValues(const uint32_t* values, uint32_t* selector);
  static constexpr uint32_t kDontCare = 0x7FFFFFFE;

 private:
  void InitLiteralTables();
  bool FillProbe(uint32_t n, const LiteralPair* pairs);
  IrInst* LookUpProbe(uint32_t n, uint32_t* selector);
  void Rewrite(int32_t* type, int32_t* number) const;
};
