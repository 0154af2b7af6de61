// The IR of one shader. Only the fields the instruction layer reads so far.
#pragma once

#include <cstdint>

#include "ir_block.h"
#include "ir_list.h"

struct CompileContext;
struct IrBlock;
struct IrInst;
struct GrowArray;

// These are masks for flags[0], whereas TestFlag, SetFlag and ClearFlag take bit numbers:
// kGraphUseLists, 0x40, is flag 6.
constexpr uint32_t kGraphSsa = 0x4;
constexpr uint32_t kGraphUseLists = 0x40;
constexpr uint32_t kGraphHasMove2 = 0x400000;
constexpr uint32_t kGraphHasDataBlock = 0x2000000;

struct ShaderGraph {
  CompileContext* context = nullptr;
  uint32_t shaderType = 0;
  uint32_t flags[2] = {};
  uint32_t passCounter = 0;
  uint32_t barrierCount = 0;
  IrBlock* entryBlock = nullptr;
  GrowArray* fixedRegList = nullptr;

  // Flags 0 to 63 span both words: n = 38 is bit 6 of flags[1]. A larger n reads as false here and
  // is ignored by SetFlag and ClearFlag, so none of them indexes past the array.
  bool TestFlag(uint32_t n) const { return n < 64 && ((flags[n / 32] >> (n % 32)) & 1u); }
  void SetFlag(uint32_t n) { if (n < 64) flags[n / 32] |= 1u << (n % 32); }
  void ClearFlag(uint32_t n) { if (n < 64) flags[n / 32] &= ~(1u << (n % 32)); }
  bool IsPixelShader() const { return shaderType == 1; }
  bool InSsa() const { return flags[0] & kGraphSsa; }
  bool KeepsUseLists() const { return flags[0] & kGraphUseLists; }
  void ReleaseArrayIndex(const IrInst* declaration);
};

uint32_t ContextBlockCounter(const ShaderGraph* graph);
