// Value records of value numbering and SSA renaming. Only the fields the IR core reads so far.
#pragma once

#include <cstdint>

struct CompileContext;
struct IrInst;

struct ValueContext {
  IrInst* instruction = nullptr;
  uint32_t selector = 0;
  CompileContext* context = nullptr;

  static ValueContext* Create(IrInst* instruction, uint32_t selector, CompileContext& context);
};
