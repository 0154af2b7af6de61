/*
 * Creates, runs and destroys compiler handles through the caller's allocate and free functions.
 * Creation takes two blocks: the zeroed handle, then the context that Init constructs, whose
 * resultCode tells IsUsable whether the handle may be given out. A compile passes from the C entry
 * through the handle to the context's loop, and the internal code that comes back is mapped to an
 * ScResult. Destruction releases the context before the handle, because the handle holds the free
 * function both blocks need.
 */
#include <cstring>
#include <new>

#include "chip_holder.h"
#include "compile_context.h"
#include "sc_compiler_internal.h"

namespace {

// service1 is not tested, so it may reach Construct as null.
bool CreateInfoComplete(const ScCreateInfo* info) {
  return info && info->allocate && info->free && info->service0 && info->service2 && info->service3 &&
         info->service4 && info->service5;
}

uint32_t LimitOrUnbounded(uint32_t limit) { return limit ? limit : kUnboundedLimit; }

}  // namespace

ScCompiler* ScCompilerCreate(const ScCreateInfo* createInfo, const void* reserved, uint32_t /*version*/) {
  if (!CreateInfoComplete(createInfo) || !reserved) return nullptr;
  void* memory = createInfo->allocate(createInfo->userData, sizeof(ScCompiler));
  if (!memory) return nullptr;
  // Zeroing leaves the input and output slots null until the first Compile, and the readers and
  // writers test for that.
  std::memset(memory, 0, sizeof(ScCompiler));
  auto* handle = static_cast<ScCompiler*>(memory);
  try {
    handle->Init(*createInfo);
  } catch (...) {
    // Init catches its own exit; this only guards the interface.
  }
  if (!handle->IsUsable()) {
    handle->Shutdown(true);
    createInfo->free(createInfo->userData, handle);
    return nullptr;
  }
  return handle;
}

void ScCompiler::Init(const ScCreateInfo& info) {
  void* memory = info.allocate(info.userData, sizeof(CompileContext));
  // Stored before anything can fail, because Shutdown frees the context through these two fields.
  free = info.free;
  userData = info.userData;
  callerWord0 = info.callerWord0;
  callerWord1 = info.callerWord1;
  callerWord2 = info.callerWord2;
  if (!memory) {
    context = nullptr;
    return;
  }
  context = static_cast<CompileContext*>(memory);
  context->Construct(info.userData, info.allocate, info.free, info.callerWord0, info.callerWord1, info.service1,
                     info.service2, info.service3, info.service4, info.service5, info.service0);
  if (context->resultCode == kIcOutOfMemory) return;
  try {
    targetKind = info.targetKind;
    // Kinds 5 to 14 pass; 4 and 15 are refused, and the stored code makes ScCompilerCreate return
    // null.
    if (targetKind < 5 || targetKind > 14) {
      context->resultCode = kIcBadTargetKind;
      context->SelectTarget(16);
      return;
    }
    context->SelectTarget(targetKind);
    context->holder->PixelTarget()->pixelLimit = LimitOrUnbounded(info.pixelLimit);
    context->holder->VertexTarget()->vertexLimit = LimitOrUnbounded(info.vertexLimit);
  } catch (CompileExit&) {
    // The code is in the context.
  }
}

bool ScCompiler::IsUsable() const {
  // A bad target kind is refused here too: such a handle could never compile.
  return context && context->resultCode != kIcOutOfMemory && context->resultCode != kIcBadTargetKind;
}

void ScCompiler::Shutdown(bool freeTargets) {
  if (!context) return;
  context->Release(freeTargets);
  free(userData, context);
  context = nullptr;
}

uint32_t ScCompiler::Compile(const ScCompileInput* input, ScCompileOutput* output) {
  // The slots are filled before the checks, since the literal and constant helpers reach the
  // caller's structures through the handle.
  for (auto& slot : inputs) slot = input;
  for (auto& slot : outputs) slot = output;
  if (!context) return kIcOutOfMemory;
  if (!input || !output) return kIcTranslate;
  return context->Compile(output, input, this);
}

ScResult ScCompilerCompile(ScCompiler* handle, const ScCompileInput* input, ScCompileOutput* output) {
  if (!handle) return kScNullHandle;
  if (!handle->context) return kScNoContext;
  try {
    return ScMapResult(handle->Compile(input, output));
  } catch (...) {
    return ScMapResult(kIcInternalCheck);
  }
}

ScResult ScCompilerDestroy(ScCompiler* handle) {
  if (!handle) return kScNullHandle;
  // Copied out first because they live inside the block that freeFn releases.
  ScFreeFn freeFn = handle->free;
  void* data = handle->userData;
  handle->Shutdown(true);
  freeFn(data, handle);
  return kScOk;
}

// Bit 37 is bit 5 of word 1. The caller must supply at least n / 32 + 1 words.
uint32_t ScBitTest(const uint32_t* words, uint32_t n) { return (words[n / 32] >> (n % 32)) & 1u; }

void ScBitSet(uint32_t* words, uint32_t n, bool on) {
  if (on) words[n / 32] |= 1u << (n % 32);
  else words[n / 32] &= ~(1u << (n % 32));
}

ScResult ScMapResult(uint32_t internalCode) {
  struct Row {
    uint8_t internal, external;
  };
  static constexpr Row kRows[] = {
      {0, 0},   {1, 1},   {2, 2},   {3, 20},  {5, 6},   {6, 7},   {7, 8},   {8, 9},
      {9, 10},  {11, 11}, {12, 12}, {13, 4},  {14, 13}, {15, 14}, {16, 15}, {17, 16},
      {18, 17}, {19, 18}, {20, 19}, {21, 21}, {24, 22}, {25, 23}, {26, 24}, {27, 25},
  };
  // Codes without a row, such as 4, 10, 22, 23 or anything above 27, fall through to 5.
  for (const Row& row : kRows)
    if (row.internal == internalCode) return row.external;
  return 5;
}
