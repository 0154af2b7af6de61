// The compile loop: one attempt after another through the context's pipeline until the retry
// policy stops asking for another.
#include "compile_context.h"
#include "compile_handle.h"
#include "il_input.h"

uint32_t CompileContext::Compile(ScCompileOutput* out, const ScCompileInput* input, ScCompiler* h) {
  handle = h;
  retry.context = this;
  retry.attemptCount = 0;
  retry.retry = false;
  do {
    try {
      ClearPerCall();
      for (uint32_t i = 0; i < kArenaCount; ++i) CreateArena(i);
      SetOptionDefaults();
      ApplyCompileFlags(input->compileFlags);
      ShaderInputRecord* record = ShaderInputRecord::Create(input, *this);
      output = out;
      inputRecord = record;
      out->shaderType = record->ShaderType();
      out->targetKind = h ? h->targetKind : 0;
      runPipeline(*this);
      ShaderInputRecord::Release(record);
      CallArena()->Free(record);
    } catch (CompileExit&) {
      // The code and value are in the context already.
    } catch (...) {
      // Nothing but the compiler's own exit is expected; anything else is a failed internal check.
      retry.retry = false;
      resultCode = kIcInternalCheck;
      resultValue = -1;
    }
    emitResult[0] = emitResult[1] = 0;
    programInfoWord[0] = programInfoWord[1] = 0;
    FreeArenas();
    graph = nullptr;
    inputRecord = nullptr;
    opcodeTable = nullptr;
  } while (retry.retry);
  output = nullptr;
  return resultCode;
}
