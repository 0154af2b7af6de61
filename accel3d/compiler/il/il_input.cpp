/*
 * Turns the compile input into a zeroed call-arena record of one sub-shader, whose first stream
 * points straight at the input's tokens.
 */
#include "il_input.h"

#include "compile_context.h"

namespace {
constexpr uint32_t kShaderKindFlags[6] = {2, 4, 16, 64, 256, 128};
constexpr uint32_t kMinTokens = 2;  // language token and version token
}  // namespace

ShaderInputRecord* ShaderInputRecord::Create(const ScCompileInput* input, CompileContext& c) {
  if (!input || !input->ilTokens || input->ilTokenCount < kMinTokens) c.Fail(kIcTranslate);
  auto* record = static_cast<ShaderInputRecord*>(c.CallArena()->AllocZeroed(1, sizeof(ShaderInputRecord)));
  record->context = &c;
  record->shaderType = (input->ilTokens[1] >> 16) & 0xFF;
  // A version token of 0x00020005 gives type 2 and flags 16; types from 6 up get 0.
  record->shaderKindFlags = record->shaderType < 6 ? kShaderKindFlags[record->shaderType] : 0;
  record->subShaderCount = 1;
  record->streams[0] = input->ilTokens;
  record->tokenCount = input->ilTokenCount;
  return record;
}

void ShaderInputRecord::Release(ShaderInputRecord* record) {
  // Only the array of further streams is freed here; the record itself is left in the call arena.
  if (record && record->furtherStreams) record->context->CallArena()->Free(record->furtherStreams);
}
