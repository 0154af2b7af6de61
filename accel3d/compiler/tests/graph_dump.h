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

// One line per instruction: "opcode dest.mask <- sources", registers as type:number, literal
// sources as K(lane values) ('_' for a lane not read), '-' and |..| for negate and absolute value.
#include <cstdio>
#include <cstring>

#include "ir_inst.h"
#include "reg_table.h"
#include "virtual_reg.h"

inline std::string DumpOperand(const IrInst* i, uint32_t k) {
  const IrOperand* op = i->Operand(k);
  std::string s;
  const char* letters = "xyzw_01";
  if (k == 0) {
    s = std::to_string(op->type) + ":" + std::to_string(op->number) + ".";
    for (uint32_t c = 0; c < 4; ++c)
      if (op->selector[c] == 0) s += letters[c];
    return s;
  }
  if (op->type == kRegTypeLiteral && op->reg && op->reg->defs && op->reg->defs->size) {
    auto* def = reinterpret_cast<const IrInst*>(op->reg->defs->data[0]);
    auto* w = reinterpret_cast<const LiteralWords*>(def->classData);
    s = "K(";
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t b = op->selector[c];
      if (c) s += ",";
      if (b >= 4) {
        s += "_";
        continue;
      }
      char text[32];
      if (w->pairs[b].kind == kLitFloat) {
        float f;
        std::memcpy(&f, &w->pairs[b].value, 4);
        std::snprintf(text, sizeof text, "%g", double(f));
      } else {
        std::snprintf(text, sizeof text, "%d", int(w->pairs[b].value));
      }
      s += text;
    }
    s += ")";
  } else {
    s = std::to_string(op->type) + ":" + std::to_string(op->number) + ".";
    for (uint32_t c = 0; c < 4; ++c) s += op->selector[c] < 7 ? letters[op->selector[c]] : '?';
  }
  if (op->modifiers & kModAbsolute) s = "|" + s + "|";
  if (op->modifiers & kModNegate) s = "-" + s;
  return s;
}

inline std::string DumpInstr(const IrInst* i) {
  std::string s = std::to_string(i->Opcode()) + " " + DumpOperand(i, 0) + " <-";
  for (uint32_t k = 1; k <= i->sourceCount; ++k) s += " " + DumpOperand(i, k);
  if (i->clamp) s += " sat";
  if (i->outputScale) s += " scale=" + std::to_string(i->outputScale);
  return s;
}

// The instructions between head and tail (an instruction list, or a block's markers).
inline std::string DumpInstrs(const IrListNode* head, const IrListNode* tail) {
  std::string out;
  for (const IrListNode* n = head->next; n && n != tail; n = n->next) out += DumpInstr(static_cast<const IrInst*>(n)) + "\n";
  return out;
}
inline std::string DumpBlockInstrs(const IrBlock* b) { return DumpInstrs(b->startMarker, b->endMarker); }
