// Block liveness of the temporaries before SSA construction: gen, kill, live-in and live-out bit
// vectors per block, iterated backwards over the layout order to the fixed point.
#include <cstring>

#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

// Fills gen and kill by scanning each ordered block forwards, then sweeps the blocks until a whole
// round changes no live set. Vectors within one run must share a size, since they are compared and
// copied word by word. ComputeBlockLiveness has to attach a block's gen and kill vectors before
// AddGenKill runs on its instructions.
constexpr int32_t kRegTypeTemp = 0;  // "Rt"

BitVector* Vec(void* p) { return static_cast<BitVector*>(p); }

bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }

template <class F>
void ForEachInst(IrBlock* b, F f) {
  if (!b->startMarker) return;
  for (IrListNode* n = b->startMarker->next; n && n != b->endMarker; n = n->next) f(static_cast<IrInst*>(n));
}

// The register index of an operand: its number when it is a temporary, -1 otherwise.
int32_t TempIndex(const IrOperand* op) { return op && op->type == kRegTypeTemp ? op->number : -1; }

// The vectors are sized by the highest temporary number any live instruction names.
uint32_t TempIndexCount(ShaderGraph* g) {
  // Starting at -1 makes a graph that names no temporary yield a count of 0; a highest number of 7
  // yields 8.
  int32_t highest = -1;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next)
    ForEachInst(static_cast<IrBlock*>(n), [&](IrInst* i) {
      if (!Live(i)) return;
      for (uint32_t k = 0; k <= i->sourceCount; ++k) {
        int32_t x = TempIndex(i->Operand(k));
        if (x > highest) highest = x;
      }
    });
  return uint32_t(highest + 1);
}

// Both vectors must have the same word count, because only the first one's count sets the length
// compared.
bool SameBits(const BitVector* a, const BitVector* b) {
  return std::memcmp(a->words, b->words, a->wordCount * sizeof(uint32_t)) == 0;
}

void CopyBits(BitVector* to, const BitVector* from) {
  std::memcpy(to->words, from->words, to->wordCount * sizeof(uint32_t));
}

}  // namespace

void IrInst::AddGenKill() {
  BitVector* gen = Vec(block->used);
  BitVector* kill = Vec(block->defined);
  // Sources come before the destination, so an instruction that reads and writes temporary 3 puts
  // 3 in gen before adding it to kill. A read after an earlier write in the block stays out of
  // gen.
  for (uint32_t k = 1; k <= sourceCount; ++k) {
    int32_t x = TempIndex(Operand(k));
    if (x >= 0 && uint32_t(x) < gen->bitCount && !kill->Test(uint32_t(x))) gen->Set(uint32_t(x));
  }
  if (!defFlag || TestFlag(kInstFixedA)) return;
  int32_t d = TempIndex(Operand(0));
  if (d >= 0 && uint32_t(d) < kill->bitCount) kill->Set(uint32_t(d));
}

void ShaderGraph::ComputeBlockLiveness(IrBlock* b) {
  uint32_t n = TempIndexCount(this);
  b->used = BitVector::Create(n, context->PassArena());
  b->defined = BitVector::Create(n, context->PassArena());
  ForEachInst(b, [](IrInst* i) {
    if (Live(i)) i->AddGenKill();
  });
}

void ShaderGraph::LiveValuesPass() {
  BumpArena* arena = context->PassArena();
  const uint32_t n = TempIndexCount(this);
  IrBlock** order = LayoutOrder();
  const uint32_t count = orderCount;
  // The layout order is indexed from 1 to count, so entry 0 is not touched.
  for (uint32_t k = 1; k <= count; ++k) {
    IrBlock* b = order[k];
    ComputeBlockLiveness(b);
    b->liveIn = BitVector::Create(n, arena);
    b->liveOut = BitVector::Create(n, arena);
  }
  BitVector* out = BitVector::Create(n, arena);
  BitVector* in = BitVector::Create(n, arena);
  liveValueIterations = 0;
  bool changed = true;
  // The last round only confirms that nothing changed, so the iteration count includes it.
  while (changed) {
    changed = false;
    ++liveValueIterations;
    // Going backwards lets a block see live-in sets its later successors updated in this same
    // round; loop back edges are what need further rounds.
    for (uint32_t k = count; k >= 1; --k) {
      IrBlock* b = order[k];
      out->ClearAll();
      for (uint32_t s = 0; s < b->SuccessorCount(); ++s) {
        IrBlock* succ = b->Successor(s);
        if (succ && succ->liveIn) out->OrWith(Vec(succ->liveIn));
      }
      if (!SameBits(out, Vec(b->liveOut))) {
        CopyBits(Vec(b->liveOut), out);
        changed = true;
      }
      const BitVector* gen = Vec(b->used);
      const BitVector* kill = Vec(b->defined);
      // With gen 0001, kill 0110 and out 1110, the result is 0001 | 1000 = 1001.
      for (uint32_t w = 0; w < in->wordCount; ++w) in->words[w] = gen->words[w] | (out->words[w] & ~kill->words[w]);
      if (!SameBits(in, Vec(b->liveIn))) {
        CopyBits(Vec(b->liveIn), in);
        changed = true;
      }
    }
  }
}
