#include "value_context.h"

#include "arena.h"
#include "compile_context.h"

ValueContext* ValueContext::Create(IrInst* instruction, uint32_t selector, CompileContext& c) {
  auto* v = static_cast<ValueContext*>(c.PassArena()->AllocZeroed(1, sizeof(ValueContext)));
  v->instruction = instruction;
  v->selector = selector;
  v->context = &c;
  return v;
}
