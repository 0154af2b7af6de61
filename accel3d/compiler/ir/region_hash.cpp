// Hash and equality of block regions: the instructions from a block through its partner, compared
// up to the numbering of scratch registers.
#include <cstdint>

#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

bool IsScratch(const IrOperand* op) { return op->type == 0 && op->number < 0; }

// The live instructions of a region in order; Next answers null at its end.
struct RegionWalk {
  const IrBlock* block;
  const IrBlock* last;
  const IrInst* at;

  // A block without a partner is a region by itself. The walk starts on the start marker, which
  // Next steps past before it tests an instruction.
  explicit RegionWalk(const IrBlock* first) : block(first), last(first->Partner() ? first->Partner() : first),
                                              at(first->startMarker) {}
  const IrInst* Next() {
    while (block) {
      for (at = at ? at->NextInst() : nullptr; at && at != block->endMarker; at = at->NextInst())
        if (at->TestFlag(kInstLinked)) return at;
      // The node after the final block is the list's end node, whose next is null, so the walk
      // stops there even if the partner was not met.
      if (block == last || !block->next || !block->next->next) {
        block = nullptr;
        break;
      }
      block = static_cast<const IrBlock*>(block->next);
      at = block->startMarker;
    }
    return nullptr;
  }
};

// Literals compare by content, the low four mask bits and the four kind and value pairs, so
// different numbers with the same data count as equal. Both numbers need a record, or
// LiteralRecordOfNumber fails.
bool SameLiteral(const IrOperand* a, const IrOperand* b, ShaderGraph* graph) {
  IrInst* la = graph->LiteralRecordOfNumber(a->number);
  IrInst* lb = graph->LiteralRecordOfNumber(b->number);
  if ((la->classData[0] & 0xF) != (lb->classData[0] & 0xF)) return false;
  for (uint32_t c = 0; c < 8; ++c)
    if (la->classData[1 + c] != lb->classData[1 + c]) return false;
  return true;
}

// Scratch numbers -1 .. -32768 pair up by a small table of the pairs met so far.
struct ScratchPairs {
  int32_t a[64];
  int32_t b[64];
  uint32_t n = 0;
  // Keeps the pairing one to one: after -1 pairs with -5, both -1 with -6 and -2 with -5 are
  // refused. A 65th distinct pair is refused too, and the regions then count as different.
  bool Match(int32_t x, int32_t y) {
    for (uint32_t i = 0; i < n; ++i)
      if (a[i] == x || b[i] == y) return a[i] == x && b[i] == y;
    if (n == 64) return false;
    a[n] = x;
    b[n++] = y;
    return true;
  }
};

bool SameRegister(const IrOperand* a, const IrOperand* b, ShaderGraph* graph, ScratchPairs& pairs) {
  if (a->type != b->type) return false;
  if (a->type == kRegTypeLiteral) return SameLiteral(a, b, graph);
  if (IsScratch(a) || IsScratch(b)) return IsScratch(a) && IsScratch(b) && pairs.Match(a->number, b->number);
  if (a->type == 0) return a->number == b->number;
  return a->reg == b->reg && a->number == b->number;
}

bool SameInstr(const IrInst* x, const IrInst* y, ScratchPairs& pairs) {
  if (x->Opcode() != y->Opcode() || x->DestMask() != y->DestMask() || x->clamp != y->clamp ||
      x->outputScale != y->outputScale || x->ops[0].type != y->ops[0].type || x->sourceCount != y->sourceCount)
    return false;
  ShaderGraph* graph = x->context->graph;
  if (!SameRegister(&x->ops[0], &y->ops[0], graph, pairs)) return false;
  for (uint32_t i = 1; i <= x->sourceCount; ++i) {
    const IrOperand* a = x->Operand(i);
    const IrOperand* b = y->Operand(i);
    if (!SameRegister(a, b, graph, pairs) || a->Selector() != b->Selector() || a->modifiers != b->modifiers)
      return false;
  }
  return true;
}

}  // namespace

// What equality looks past is left out of the sum: a literal adds 13 whatever its number, and a
// scratch source adds only its selector. Rotating each instruction's sum by its position makes
// order count; position 0 is not rotated, because a shift by 32 is undefined.
uint32_t BlockRegionHash(uintptr_t block) {
  RegionWalk walk(reinterpret_cast<const IrBlock*>(block));
  uint32_t h = 0;
  uint32_t r = 0;
  for (const IrInst* i = walk.Next(); i; i = walk.Next()) {
    uint32_t d = i->Opcode() + i->DestMask() + i->sourceCount;
    for (uint32_t s = 1; s <= i->sourceCount; ++s) {
      const IrOperand* op = i->Operand(s);
      if (op->type == kRegTypeLiteral) {
        d += 13;
        continue;
      }
      if (!IsScratch(op)) d += uint32_t(reinterpret_cast<uintptr_t>(op->reg));
      d += op->Selector();
    }
    h ^= r ? (d << r) | (d >> (32 - r)) : d;
    r = (r + 1) & 31;
  }
  return h / 3;
}

int32_t BlockRegionEqual(uintptr_t a, uintptr_t b) {
  RegionWalk wa(reinterpret_cast<const IrBlock*>(a));
  RegionWalk wb(reinterpret_cast<const IrBlock*>(b));
  // One pair table serves the whole comparison, so a scratch register has to keep its counterpart
  // from one instruction to the next. Both walks must also end together.
  ScratchPairs pairs;
  for (;;) {
    const IrInst* x = wa.Next();
    const IrInst* y = wb.Next();
    if (!x || !y) return x == y ? 0 : -1;
    if (!SameInstr(x, y, pairs)) return -1;
  }
}
