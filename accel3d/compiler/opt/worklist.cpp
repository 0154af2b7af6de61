// Path-based strongly connected components over instructions or blocks, walked with explicit
// stacks: a 10,000-block chain must not need 10,000 native frames.
#include "worklist.h"

#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

// Items travel as plain words so that one walk serves instructions and blocks alike; As must name
// the type that W was given, since nothing records it.
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
template <typename T>
T* As(uintptr_t w) { return reinterpret_cast<T*>(w); }

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked) && i->block; }

uintptr_t Top(const GrowArray* a) { return a->data[a->size - 1]; }
void Pop(GrowArray* a) { a->RemoveAt(a->size - 1); }

}  // namespace

WorklistPass::WorklistPass(ShaderGraph* g) : graph(g), context(g->context), componentCounter(0) {
  BumpArena* a = context->PassArena();
  componentStack = GrowArray::Create(a, 16);
  boundaryStack = GrowArray::Create(a, 16);
  members = GrowArray::Create(a, 16);
  numberMap = GrowArray::Create(a, 64);
  walkStack = GrowArray::Create(a, 16);
}

// An id past the end of the map reads as 0, unvisited, so an item needs no entry before its first
// query.
uint32_t WorklistPass::NumberOf(uintptr_t item) const {
  const uint32_t id = ItemId(item);
  return id < numberMap->size ? uint32_t(numberMap->data[id]) : 0;
}

void WorklistPass::SetNumber(uintptr_t item, uint32_t n) { *numberMap->At(ItemId(item)) = n; }

// An item is numbered on its first turn at the top and looked at again once the neighbours it
// pushed are done. With A and B reading each other, A gets 1 and B 2; B's edge to A pops boundary
// 2, so B closes nothing, and A, still matching boundary 1, takes both off componentStack as one
// component. The root closes its component last, which leaves componentStack and boundaryStack
// empty for the next root.
void WorklistPass::Walk(uintptr_t root) {
  walkStack->size = 0;
  walkStack->Append(root);
  while (walkStack->size) {
    const uintptr_t x = Top(walkStack);
    if (NumberOf(x) == 0) {
      componentStack->Append(x);
      SetNumber(x, componentStack->size);
      boundaryStack->Append(componentStack->size);
    }
    const uint32_t own = NumberOf(x);
    bool descended = false;
    const int32_t first = int32_t(FirstNeighbour(x));
    // Pushed from last to first, so the first neighbour is walked first. The signed bounds let an
    // empty range, such as a block without predecessors (0 to -1), skip the loop.
    for (int32_t k = LastNeighbour(x); k >= first; --k) {
      if (!AcceptEdge(x, uint32_t(k))) continue;
      const uintptr_t n = Neighbour(x, uint32_t(k));
      if (!n) continue;
      const uint32_t number = NumberOf(n);
      if (number) {
        while (boundaryStack->size && number < Top(boundaryStack)) Pop(boundaryStack);
      } else {
        // An item can be pushed again before its first visit; the later turn finds it numbered and
        // cannot close it twice, because component numbers have to lie above every boundary
        // number.
        walkStack->Append(n);
        descended = true;
      }
    }
    if (descended) continue;
    if (boundaryStack->size && Top(boundaryStack) == own) {
      // The array is reused for each component, so VisitComponent has to finish with it or copy
      // it.
      members->size = 0;
      Pop(boundaryStack);
      ++componentCounter;
      for (;;) {
        const uintptr_t m = Top(componentStack);
        Pop(componentStack);
        SetNumber(m, uint32_t(componentCounter));
        members->Append(m);
        if (m == x) break;
      }
      VisitComponent();
    }
    Pop(walkStack);
  }
}

void WorklistPass::RunAll() {
  Reset();
  Seed();
}

// Live instructions in reverse postorder get empty context lists; the counter starts above every
// preorder number.
void WorklistPass::Reset() {
  componentCounter = 0;
  graph->InvalidateOrders();
  graph->EnsureOrders();
  IrBlock** post = graph->postorder;
  // The order is read from index 1, and entries are cleared by instruction id, not through ItemId,
  // so this version fits passes over instructions.
  for (uint32_t i = graph->orderCount; i >= 1; --i) {
    IrBlock* b = post[i];
    for (IrInst* in = b->startMarker ? b->startMarker->NextInst() : nullptr; in && in != b->endMarker;
         in = in->NextInst()) {
      if (!Live(in)) continue;
      *numberMap->At(in->id) = 0;
      for (GrowArray* list : in->valueContexts)
        if (list) list->size = 0;
      ++componentCounter;
    }
  }
}

void WorklistPass::SeedInstrs() {
  for (IrListNode* n = graph->blocks.head.next; n && n != &graph->blocks.tail; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    for (IrInst* in = b->startMarker ? b->startMarker->NextInst() : nullptr; in && in != b->endMarker;
         in = in->NextInst())
      if (Live(in) && NumberOf(W(in)) == 0) Walk(W(in));
  }
}

// ---- instructions ----

int32_t InstrWorklistPass::LastNeighbour(uintptr_t item) { return int32_t(As<IrInst>(item)->sourceCount); }

uintptr_t WorklistPass::SourceNeighbour(uintptr_t item, uint32_t k) {
  IrInst* d = As<IrInst>(item)->SourceDef(k);
  return Live(d) ? W(d) : 0;
}

uint32_t InstrWorklistPass::ItemId(uintptr_t item) const { return As<IrInst>(item)->id; }

// ---- blocks ----

void BlockWorklistPass::SeedBlocks() {
  for (IrListNode* n = graph->blocks.head.next; n && n != &graph->blocks.tail; n = n->next)
    if (NumberOf(W(n)) == 0) Walk(W(static_cast<IrBlock*>(n)));
}

int32_t BlockWorklistPass::LastPredIndex(uintptr_t item) {
  return int32_t(As<IrBlock>(item)->PredecessorCount()) - 1;
}

uintptr_t BlockWorklistPass::PredNeighbour(uintptr_t item, uint32_t k) { return W(As<IrBlock>(item)->Predecessor(k)); }

uint32_t BlockWorklistPass::ItemId(uintptr_t item) const { return As<IrBlock>(item)->id; }
