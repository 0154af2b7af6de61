// The pass pipeline of one compile attempt. The IR build and the phases after it are not here yet:
// an attempt that reaches them ends with internal code 14 rather than an empty program.
#include <cstring>

#include "chip_holder.h"
#include "compile_context.h"
#include "opcode_info.h"

void BuildOpcodeTable(CompileContext& c) {
  auto* table = static_cast<OpcodeInfo*>(c.CallArena()->AllocZeroed(kIrOpcodeCount, sizeof(OpcodeInfo)));
  for (uint32_t n = 0; n < kIrOpcodeCount; ++n) {
    table[n].opcode = n;
    table[n].sourceCount = -1;
  }
  // The literal definition is the one row the core's own code depends on.
  table[118].flags[kFb3] |= 0x08;
  c.opcodeTable = table;
}

void CompileContext::RunPipeline(CompileContext& c) {
  bool rewind = c.OptionBit(54);
  for (BumpArena* arena : c.arenas) arena->rewind = rewind;
  BuildOpcodeTable(c);
  c.subShaderIndex = 0;
  c.ResetShaderCounters();
  if (c.target) c.target->ResetForShader(c);
  if (c.holder && c.output) c.holder->ActivateShaderType(c.output->shaderType, c);
  if (c.retry.attemptCount == 0) {
    c.retry.Init();
    if (c.target) c.target->ResetForFirstAttempt();
  }
  c.Fail(kIcNotImplemented);
}
