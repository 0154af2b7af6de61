// Immediate dominators (the simple Lengauer-Tarjan method), the dominator tree and dominance
// frontiers. Every walk is iterative so that deep graphs cost no native stack.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "shader_graph.h"

namespace {

template <class F>
void ForEachBlock(const ShaderGraph& g, F f) {
  for (IrListNode* n = g.blocks.head.next; n && n->next; n = n->next) f(static_cast<IrBlock*>(n));
}

void Push(GrowArray* list, IrBlock* b) { list->Append(reinterpret_cast<uintptr_t>(b)); }

void Clear(GrowArray* list) {
  if (list) list->size = 0;
}

}  // namespace

void DfsOrder::Eval(uint32_t v) {
  // The chain v, ancestor[v], ... up to the node whose ancestor is a root.
  uint32_t depth = 0;
  for (uint32_t x = v; ancestor[ancestor[x]] != 0; x = ancestor[x]) {
    if (depth > n) context->Fail(kIcInternalCheck);
    chain[depth++] = x;
  }
  while (depth > 0) {
    uint32_t x = chain[--depth];
    uint32_t a = ancestor[x];
    if (semi[label[a]] < semi[label[x]]) label[x] = label[a];
    ancestor[x] = ancestor[a];
  }
}

void DfsOrder::ComputeDominators() {
  IrBlock* entry = graph->entryBlock;
  if (!entry) return;
  const bool saveNumbers = entry->dfsNumber == 0;
  ForEachBlock(*graph, [&](IrBlock* b) {
    if (saveNumbers) b->savedDfsNumber = b->dfsNumber;
    // Results of an earlier computation would otherwise stand beside the new ones.
    b->immediateDominator = nullptr;
    Clear(b->dominatorChildren);
    Clear(b->dominanceFrontier);
  });
  Walk(entry);
  Publish(graph);
  const int32_t stamp = graph->traversalStamp;
  BumpArena* arena = context->PassArena();
  // Only the numbered blocks take part: an unreached block (a LOOP_FOOTER without predecessors)
  // has no vertex and may still be a predecessor of a reached one.
  for (uint32_t i = count; i >= 2; --i) {
    IrBlock* w = preorder[i];
    for (uint32_t p = 0; p < w->predecessors->size; ++p) {
      auto* vb = reinterpret_cast<IrBlock*>(w->predecessors->data[p]);
      if (!vb || vb->visitStamp != stamp) continue;
      uint32_t v = uint32_t(vb->dfsNumber);
      if (ancestor[v]) Eval(v);
      if (semi[label[v]] < semi[i]) semi[i] = semi[label[v]];
    }
    auto* node = static_cast<BucketNode*>(arena->AllocZeroed(1, sizeof(BucketNode)));
    node->block = i;
    node->next = buckets[semi[i]];
    buckets[semi[i]] = node;
    ancestor[i] = parent[i];
    for (BucketNode* b = buckets[parent[i]]; b; b = b->next) {
      uint32_t v = b->block;
      if (ancestor[v]) Eval(v);
      idom[v] = semi[v] == semi[label[v]] ? semi[v] : label[v];
    }
  }
  idom[1] = 0;
  for (uint32_t i = 2; i <= count; ++i)
    if (idom[i] != semi[i]) idom[i] = idom[idom[i]];
  for (uint32_t i = 1; i <= count; ++i) {
    IrBlock* b = preorder[i];
    if (i == 1) continue;
    IrBlock* d = preorder[idom[i]];
    b->immediateDominator = d;
    Push(d->dominatorChildren, b);
  }
  ComputeFrontiers();
  if (saveNumbers) ForEachBlock(*graph, [](IrBlock* b) { b->dfsNumber = b->savedDfsNumber; });
}

void DfsOrder::ComputeFrontiers() {
  // A block stands once in each frontier, so that nests of loops do not multiply the entries.
  BumpArena* arena = context->PassArena();
  auto* mark = static_cast<uint32_t*>(arena->AllocZeroed(n + 1, sizeof(uint32_t)));
  auto add = [&](IrBlock* b, uint32_t i, IrBlock* front) {
    uint32_t f = uint32_t(front->dfsNumber);
    if (f > count || preorder[f] != front || mark[f] == i) return;
    mark[f] = i;
    Push(b->dominanceFrontier, front);
  };
  for (uint32_t i = count; i >= 1; --i) {
    IrBlock* b = preorder[i];
    for (uint32_t s = 0; s < b->successors->size; ++s) {
      auto* succ = reinterpret_cast<IrBlock*>(b->successors->data[s]);
      if (succ && succ->immediateDominator != b) add(b, i, succ);
    }
    for (uint32_t c = 0; c < b->dominatorChildren->size; ++c) {
      auto* child = reinterpret_cast<IrBlock*>(b->dominatorChildren->data[c]);
      for (uint32_t f = 0; f < child->dominanceFrontier->size; ++f) {
        auto* front = reinterpret_cast<IrBlock*>(child->dominanceFrontier->data[f]);
        if (front->immediateDominator != b) add(b, i, front);
      }
    }
  }
  arena->Free(mark);
}

void ShaderGraph::ComputeDominators() {
  DfsOrder order;
  order.Construct(this);
  order.ComputeDominators();
  order.Destroy();
}
