// The IR of one shader. Only the fields the instruction layer reads so far.
#pragma once

#include <cstdint>

#include "ir_list.h"

struct CompileContext;
struct IrBlock;
struct IrInst;
struct GrowArray;

constexpr uint32_t kGraphSsa = 0x4;
constexpr uint32_t kGraphUseLists = 0x40;
constexpr uint32_t kGraphHasMove2 = 0x400000;
constexpr uint32_t kGraphHasDataBlock = 0x2000000;

struct ShaderGraph {
  CompileContext* context = nullptr;
  uint32_t shaderType = 0;
  uint32_t flags[2] = {};
  uint32_t passCounter = 0;
  IrBlock* entryBlock = nullptr;
  GrowArray* fixedRegList = nullptr;

  bool TestFlag(uint32_t n) const { return n < 64 && ((flags[n / 32] >> (n % 32)) & 1u); }
  void SetFlag(uint32_t n) { if (n < 64) flags[n / 32] |= 1u << (n % 32); }
  void ClearFlag(uint32_t n) { if (n < 64) flags[n / 32] &= ~(1u << (n % 32)); }
  bool IsPixelShader() const { return shaderType == 1; }
  bool InSsa() const { return flags[0] & kGraphSsa; }
  bool KeepsUseLists() const { return flags[0] & kGraphUseLists; }
  void ReleaseArrayIndex(const IrInst* declaration);
};

constexpr uint32_t kIrOpStartMarker = 132;
constexpr uint32_t kIrOpEndMarker = 133;
constexpr uint32_t kIrOp116 = 116;
constexpr uint32_t kBlockHasOpcode116 = 0x4;

struct IrBlock : IrListNode {
  ShaderGraph* graph = nullptr;
  IrInst* insertionPoint = nullptr;
  IrBlock* immediateDominator = nullptr;
  InstrList instrs;
  IrInst* startMarker = nullptr;
  IrInst* endMarker = nullptr;
  uint32_t flags = 0;

  void InitInstrList(CompileContext& context);
  void AppendInstr(IrInst* instruction);
  void PrependInstr(IrInst* instruction);
  void InsertInstrAfter(IrInst* position, IrInst* instruction);
  void InsertInstrBefore(IrInst* position, IrInst* instruction);
  void DeleteInstr(IrInst* instruction);
  bool HasMoreThanTwoInstrs() const;
  uint32_t CountExportLike() const;
  bool HasOpcode116() const;
  bool Dominates(const IrBlock* other) const;
  static IrBlock* NearestCommonDominator(IrBlock* a, IrBlock* b);
};

uint32_t ContextBlockCounter(const ShaderGraph* graph);
