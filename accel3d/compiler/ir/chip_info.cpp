#include "chip_info.h"

#include <cstring>

#include "ir_inst.h"

// Every option is allowed until the generation's own feature table is written.
ChipInfo::ChipInfo() { std::memset(featureBits, 0xFF, sizeof(featureBits)); }

void ChipInfo::SetFeature(uint32_t n, bool on) {
  if (n >= kOptionCount) return;
  if (on) featureBits[n / 32] |= 1u << (n % 32);
  else featureBits[n / 32] &= ~(1u << (n % 32));
}

void DeleteTarget(CompileContext& context, ChipInfo* target) {
  if (!target) return;
  target->~ChipInfo();
  context.FreeBlock(target);
}

void ChipHolder::ReleaseTarget(CompileContext& context) {
  // The hardware holders put one target into every slot: free each distinct target once.
  for (uint32_t i = 0; i < 4; ++i) {
    ChipInfo* t = slots[i];
    if (!t) continue;
    for (uint32_t j = i; j < 4; ++j)
      if (slots[j] == t) slots[j] = nullptr;
    DeleteTarget(context, t);
  }
}

uint32_t ShaderGroupOfType(uint32_t shaderType) {
  switch (shaderType) {
    case 1: return kSlotPixel;
    case 0: case 4: case 5: return kSlotVertexLike;
    case 2: return kSlotType2;
    case 3: return kSlotType3;
    default: return 4;
  }
}

namespace {
constexpr uint32_t kFetchOpcode = 102;  // the plain load
}  // namespace

// A vertex input fetched from stream 0 by register number; the generations build their own fetch.
IrInst* ChipInfo::CreateVertexFetch(int32_t number, int32_t, CompileContext& context) {
  IrInst* fetch = IrInst::Create(kFetchOpcode, context);
  fetch->classData[0] = uint32_t(number);
  return fetch;
}
