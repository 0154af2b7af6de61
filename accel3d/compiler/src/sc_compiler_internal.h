#pragma once

#include "compile_handle.h"
#include "compiler/sc_interface.h"

constexpr uint32_t kUnboundedLimit = 0x3FFFFFFF;

// Output writers used by the phases (the input readers are declared with the handle).
bool ScOutputAddFloatLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* output, bool flat);
bool ScOutputAddIntLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* output, bool flat);
bool ScOutputAddBoolLiteral(uint32_t key, uint8_t value, uint32_t component, ScCompileOutput* output, bool flat);
bool ScOutputAddLiteralRef(uint32_t key, uint32_t kind, uint32_t refWord, uint32_t component, ScCompileOutput* output);
struct IrInst;
// Reads the nine-word source description s0 to s8 that the translation attached to the instruction.
bool ScOutputAddIntLiteralSource(const IrInst* instruction, uint32_t value, ScCompileOutput* output);
void ScOutputMarkSlotUsed(ScCompiler* handle, bool secondSlot, uint32_t n);

