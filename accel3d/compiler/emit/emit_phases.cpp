// Code emission: the blocks in layout order through the target's emitter, then the retry check
// of a complete program.
#include "asm_emitter.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "shader_graph.h"

void ShaderGraph::RunTargetLatePass2() { context->target->LatePassB(this); }

void ShaderGraph::EmitCode(uint32_t* resultWord, uint32_t) {
  CompileContext& c = *context;
  CodeGenContext codeGen;
  codeGen.emitter = c.target->CreateEmitter(c);
  if (!codeGen.emitter) c.Fail(kIcEmitFailed);
  int32_t result = 0;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) result = static_cast<IrBlock*>(n)->Accept(codeGen);
  if (resultWord) *resultWord = uint32_t(result);
  c.retry.OnError(kIcOk);
  if (c.retry.retry) c.Fail(kIcRetryRequested);
}
