// The compiler handle: what the interface hands out. The IR reads its input and output views;
// its operations belong to the interface (src).
#pragma once

#include "compiler/sc_interface.h"

struct CompileContext;

// The driver's program-allocation callback, kept as the creation record's caller word 2 (0: none):
// user data, the byte size and the program-buffer tag of the compile output
// (ScProgramInfoPrefix::programBufferTag); null when the driver has no memory for the program.
using ScProgramAllocFn = void* (*)(void* userData, uint32_t byteCount, void* programTag);

struct ScCompiler {
  ScFreeFn free;
  void* userData;
  CompileContext* context;  // null when it could not be made
  uint32_t callerWord0;
  uint32_t callerWord2;
  uint32_t callerWord1;
  uint32_t targetKind;
  const ScCompileInput* inputs[4];
  ScCompileOutput* outputs[4];  // 0 pixel, 1 types 0, 4 and 5, 2 type 2, 3 type 3

  void Init(const ScCreateInfo& info);
  bool IsUsable() const;
  void Shutdown(bool freeTargets);
  uint32_t Compile(const ScCompileInput* input, ScCompileOutput* output);
};

// The driver's constant tables of the compile input, read through the handle's input slots
// (src/sc_output.cpp): the first set with selector true, the second with false.
uint32_t ScInputVectorConstCount(const ScCompiler* handle, bool selector);
uint32_t ScInputBoolConstCount(const ScCompiler* handle, bool selector);
uint32_t ScInputIndexedConstCount(const ScCompiler* handle, bool selector);
void ScInputGetVectorConst(const ScCompiler* handle, bool selector, uint32_t i, uint32_t* out);
void ScInputGetBoolConst(const ScCompiler* handle, bool selector, uint32_t i, uint32_t* out);
void ScInputGetIndexedConst(const ScCompiler* handle, bool selector, uint32_t i, uint32_t* out, uint32_t* outB,
                            uint32_t* outA);
