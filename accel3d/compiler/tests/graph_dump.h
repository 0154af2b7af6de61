// A small deterministic text form of a graph: one line per block in list order,
// "id KIND level=n -> successor ids".
#pragma once

#include <string>

#include "shader_graph.h"

inline std::string DumpGraph(const ShaderGraph& g) {
  std::string out;
  for (const IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<const IrBlock*>(n);
    out += std::to_string(b->id) + " " + b->KindName() + " level=" + std::to_string(b->nestLevel) + " ->";
    for (uint32_t i = 0; i < b->successors->size; ++i) {
      auto* s = reinterpret_cast<const IrBlock*>(b->successors->data[i]);
      out += " " + (s ? std::to_string(s->id) : std::string("null"));
    }
    out += "\n";
  }
  return out;
}
