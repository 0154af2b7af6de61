// A shader graph for unit tests: constructed in the shader arena and made the context's graph,
// with the opcode table built.
#pragma once

#include <new>

#include "compile_context.h"
#include "ir_block.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"

inline ShaderGraph* NewTestGraph(CompileContext& c) {
  c.BuildOpcodeTable();
  auto* g = static_cast<ShaderGraph*>(c.ShaderArena()->AllocZeroed(1, sizeof(ShaderGraph)));
  new (g) ShaderGraph();
  g->Construct(c);
  c.graph = g;
  return g;
}

// The same with an entry block in the block list and the register table initialised.
inline ShaderGraph* NewTestGraphWithEntry(CompileContext& c) {
  ShaderGraph* g = NewTestGraph(c);
  g->entryBlock = IrBlock::New<EntryBlock>(c);
  g->InsertBlockAfter(&g->blocks.head, g->entryBlock);
  g->regTable->Init(0);
  return g;
}
