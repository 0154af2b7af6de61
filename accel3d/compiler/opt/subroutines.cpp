// Subroutine ordering and inlining: every subroutine after all its callers, unreached subroutines
// and calls nested deeper than 32 levels gone, single-caller subroutines inlined and one-block
// subroutines copied into each call site.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kMaxCallDepth = 32;
constexpr uint32_t kIrOpNoCopy = 127;
constexpr uint32_t kSmallBlockNodes = 8;

uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The list's tail node is no block; it is recognised by its null next.
IrBlock* LayoutNext(IrBlock* b) {
  IrListNode* n = b->next;
  return n && n->next ? static_cast<IrBlock*>(n) : nullptr;
}

// Here pending counts the calls not handled yet. The depths are the shortest and longest call path
// from the main program, where a direct call has depth 1. minDepth starts at 33, above the limit,
// until a path is found.
struct SubroutineNode {
  SubrEntryBlock* entry;
  bool reached;
  bool queued;
  int32_t pending;
  uint32_t minDepth;
  uint32_t maxDepth;
};

struct Ordering {
  ShaderGraph& g;
  CompileContext& c;
  SubroutineNode* nodes = nullptr;
  uint32_t count = 0;
  GrowArray* ready = nullptr;
  uint32_t readyHead = 0;
  GrowArray* done = nullptr;

  // The stored index alone is not enough: the node must still hold this very entry, so a
  // subroutine taken out earlier yields null.
  SubroutineNode* NodeOf(const SubrEntryBlock* e) const {
    if (!e || e->subroutineIndex < 0 || uint32_t(e->subroutineIndex) >= count) return nullptr;
    SubroutineNode* n = &nodes[e->subroutineIndex];
    return n->entry == e ? n : nullptr;
  }
  void Queue(SubroutineNode* n) {
    if (n->queued) return;
    n->queued = true;
    ready->Append(W(n));
  }
  // Runs once per call block, so a subroutine becomes ready when the last of its calls has been
  // handled.
  void DropPending(SubroutineNode* n) {
    if (n && --n->pending == 0) Queue(n);
  }
  // The blocks T .. X in layout order; a subroutine whose exit is not after its entry is broken.
  GrowArray* BlocksOf(SubrEntryBlock* t) {
    GrowArray* list = GrowArray::Create(c.PassArena(), 8);
    IrBlock* x = t->partner;
    for (IrBlock* b = t; b; b = LayoutNext(b)) {
      if (list->size > c.blockCounter) c.Fail(kIcInternalCheck);
      list->Append(W(b));
      if (b == x) return list;
    }
    c.Fail(kIcInternalCheck);
  }
};

IrBlock* BlockAt(const GrowArray* a, uint32_t i) { return reinterpret_cast<IrBlock*>(a->data[i]); }

// The chain edge into the subroutine's entry is replaced by one into whatever follows its exit.
void CloseChain(IrBlock* t, IrBlock* x) {
  // Call blocks among the predecessors of t are passed over, which leaves the chain edge. For a
  // chain P, T..X, U the result is P to U with T..X cut loose; when nothing follows X, P just
  // loses its edge to T.
  IrBlock* w = nullptr;
  for (uint32_t i = 0; i < t->PredecessorCount(); ++i)
    if (IrBlock* p = t->Predecessor(i); p && !p->IsCallBlock()) w = p;
  IrBlock* after = x && x->SuccessorCount() ? x->Successor(0) : nullptr;
  if (after) IrBlock::RemoveSuccessor(x, after);
  if (w) {
    IrBlock::RemoveSuccessor(w, t);
    if (after) IrBlock::AddSuccessor(w, after);
  }
}

// Joins the call's predecessor and successor in place of the call, and deletes it.
void DropCall(CallBlock* call) {
  IrBlock* p = call->PredecessorCount() ? call->Predecessor(0) : nullptr;
  IrBlock* s = call->SuccessorCount() ? call->Successor(0) : nullptr;
  if (p) IrBlock::RemoveSuccessor(p, call);
  if (s) IrBlock::RemoveSuccessor(call, s);
  if (p && s) IrBlock::AddSuccessor(p, s);
  IrBlock::Delete(call);
}

}  // namespace

// Accepts just the shape entry, one block, exit, as CopySmallSubroutine clones that single block.
// A call or a linked instruction with opcode 127 rules it out, as does a list count above 8.
bool SubrEntryBlock::IsSingleSmallBlock(const SubrEntryBlock* entry) {
  if (!entry || entry->SuccessorCount() != 1) return false;
  IrBlock* b = const_cast<SubrEntryBlock*>(entry)->Successor(0);
  if (!b || b->IsCallBlock() || b->SuccessorCount() != 1 || !b->Successor(0)->IsSubrExit()) return false;
  if (b->instrs.Count() > kSmallBlockNodes) return false;
  for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
    if (i->TestFlag(kInstLinked) && i->Opcode() == kIrOpNoCopy) return false;
  return true;
}

// The translator lays subroutines out after the main program without the chain edges; they are
// made here so that the chain can be relinked as subroutines move.
void ShaderGraph::EnsureSubroutineChain() {
  // An edge is added only where prev has no successor and the entry no predecessor, so a chain
  // already present is not doubled. An entry without a partner resets prev, and the next
  // subroutine is not tied to it.
  IrBlock* prev = exitBlock;
  for (uint32_t k = 0; k < subroutineList->size; ++k) {
    auto* e = reinterpret_cast<SubrEntryBlock*>(subroutineList->data[k]);
    if (!e || !e->partner) {
      prev = nullptr;
      continue;
    }
    if (prev && !prev->HasSuccessors() && !e->HasPredecessors()) IrBlock::AddSuccessor(prev, e);
    prev = e->partner;
  }
}

void ShaderGraph::OrderSubroutines() {
  if (!subroutineList || !subroutineList->size || !exitBlock) return;
  CompileContext& c = *context;
  EnsureSubroutineChain();
  Ordering o{*this, c};
  o.count = subroutineList->size;
  o.nodes = static_cast<SubroutineNode*>(c.PassArena()->AllocZeroed(o.count, sizeof(SubroutineNode)));
  o.ready = GrowArray::Create(c.PassArena(), o.count);
  o.done = GrowArray::Create(c.PassArena(), o.count);
  for (uint32_t k = 0; k < o.count; ++k) {
    auto* e = reinterpret_cast<SubrEntryBlock*>(subroutineList->data[k]);
    // The index refers to nodes, not to the list, and so still holds when RemoveValue shortens the
    // list during the pass.
    e->subroutineIndex = int32_t(k);
    o.nodes[k] = {e, false, false, int32_t(e->callers ? e->callers->size : 0), kMaxCallDepth + 1, 0};
    if (!o.nodes[k].pending) o.Queue(&o.nodes[k]);
  }
  for (IrBlock* b = entryBlock; b && b != exitBlock; b = LayoutNext(b)) {
    if (!b->IsCallBlock()) continue;
    SubroutineNode* n = o.NodeOf(static_cast<CallBlock*>(b)->callee);
    if (!n) continue;
    n->reached = true;
    n->minDepth = n->maxDepth = 1;
    o.DropPending(n);
  }

  IrBlock* insertion = exitBlock;
  while (o.readyHead < o.ready->size) {
    auto* n = reinterpret_cast<SubroutineNode*>(o.ready->data[o.readyHead++]);
    SubrEntryBlock* t = n->entry;
    IrBlock* x = t->partner;
    if (!x) c.Fail(kIcInternalCheck);
    GrowArray* body = o.BlocksOf(t);
    // Ready but unreached: it has no callers, or the calls to it sat in removed subroutines or
    // were dropped for depth. Its own calls still release their callees, which can then be removed
    // in the same way.
    if (!n->reached) {
      CloseChain(t, x);
      for (uint32_t i = 0; i < body->size; ++i) {
        IrBlock* b = BlockAt(body, i);
        for (IrInst* inst = b->startMarker->NextInst(); inst && inst != b->endMarker; inst = inst->NextInst())
          if (inst->TestFlag(kInstLinked) && inst->TestFlag(kInstInFixedList)) RemoveFixedDef(inst);
        if (b->IsCallBlock()) o.DropPending(o.NodeOf(static_cast<CallBlock*>(b)->callee));
      }
      for (uint32_t i = 0; i < body->size; ++i) IrBlock::Delete(BlockAt(body, i));
      subroutineList->RemoveValue(W(t));
      t->subroutineIndex = -1;
      n->entry = nullptr;
      continue;
    }
    o.done->Append(W(n));
    if (LayoutNext(insertion) != t) {
      // Out of the chain where it stands, back in after the insertion point.
      CloseChain(t, x);
      // The subroutine is spliced in between insertion and its old successor. With the chain E, U,
      // T and insertion E, closing leaves E, U; then E leads to T and T's exit to U.
      IrBlock* v = insertion->SuccessorCount() ? insertion->Successor(0) : nullptr;
      if (v) IrBlock::RemoveSuccessor(insertion, v);
      IrBlock::AddSuccessor(insertion, t);
      if (v) IrBlock::AddSuccessor(x, v);
      IrListNode* at = insertion;
      for (uint32_t i = 0; i < body->size; ++i) {
        IrBlock* b = BlockAt(body, i);
        IrListNode::Unlink(b);
        IrListNode::LinkAfter(b, at);
        at = b;
      }
    }
    for (uint32_t i = 0; i < body->size; ++i) {
      if (!BlockAt(body, i)->IsCallBlock()) continue;
      auto* call = static_cast<CallBlock*>(BlockAt(body, i));
      SubroutineNode* callee = o.NodeOf(call->callee);
      // minDepth is final here because the callers came earlier. At minDepth 32 a call would open
      // level 33 and is dropped. The callee's count is lowered before that, so it still gets its
      // turn, and is removed if no other call reached it.
      o.DropPending(callee);
      if (n->minDepth + 1 > kMaxCallDepth) {
        DropCall(call);
        continue;
      }
      if (!callee) continue;
      callee->reached = true;
      if (n->minDepth + 1 < callee->minDepth) callee->minDepth = n->minDepth + 1;
      if (n->maxDepth + 1 > callee->maxDepth) callee->maxDepth = n->maxDepth + 1;
    }
    insertion = x;
  }

  // Inlining waits until the ready subroutines have their final places and depths. One with a path
  // longer than 32 levels keeps its calls even if shorter paths reach it.
  for (uint32_t k = 0; k < o.done->size; ++k) {
    auto* n = reinterpret_cast<SubroutineNode*>(o.done->data[k]);
    SubrEntryBlock* t = n->entry;
    if (!t || n->maxDepth > kMaxCallDepth || !t->callers) continue;
    if (t->callers->size == 1) InlineSubroutine(t, reinterpret_cast<CallBlock*>(t->callers->data[0]));
    else if (SubrEntryBlock::IsSingleSmallBlock(t)) CopySmallSubroutine(t);
  }
  InvalidateOrders();
}

void ShaderGraph::InlineSubroutine(SubrEntryBlock* t, CallBlock* call) {
  CompileContext& c = *context;
  IrBlock* x = t->partner;
  IrBlock* a = call->PredecessorCount() ? call->Predecessor(0) : nullptr;
  IrBlock* l = call->SuccessorCount() ? call->Successor(0) : nullptr;
  IrBlock* m = t->SuccessorCount() ? t->Successor(0) : nullptr;
  IrBlock* b = x && x->PredecessorCount() ? x->Predecessor(0) : nullptr;
  if (!x || !a || !l || !m || !b) c.Fail(kIcInternalCheck);
  Ordering o{*this, c};
  GrowArray* body = o.BlocksOf(t);
  CloseChain(t, x);
  if (m == x) {  // an empty body: the call does nothing
    DropCall(call);
  } else {
    // The four moves trade ends: afterwards a leads to m and b to l, while t, call and x hang
    // together and are cut apart before their deletion.
    IrBlock::MovePredecessorEdge(m, t, a);
    IrBlock::MovePredecessorEdge(call, a, t);
    IrBlock::MoveSuccessorEdge(b, x, l);
    IrBlock::MoveSuccessorEdge(call, l, x);
    // The bounds skip t and x at the ends of the list, and inserting before l keeps the blocks in
    // order. Loop depths add up: a body block at depth 1, called at depth 2, ends at 3.
    for (uint32_t i = 1; i + 1 < body->size; ++i) {
      IrBlock* moved = BlockAt(body, i);
      IrListNode::Unlink(moved);
      IrListNode::LinkBefore(moved, l);
      moved->loopDepth += call->loopDepth;
      if (moved->IsCallBlock()) static_cast<CallBlock*>(moved)->nesting += call->nesting;
    }
    while (t->SuccessorCount()) IrBlock::RemoveSuccessor(t, t->Successor(0));
    while (x->PredecessorCount()) IrBlock::RemoveSuccessor(x->Predecessor(0), x);
    IrBlock::Delete(call);
  }
  subroutineList->RemoveValue(W(t));
  IrBlock::Delete(t);
  IrBlock::Delete(x);
}

void ShaderGraph::CopySmallSubroutine(SubrEntryBlock* t) {
  CompileContext& c = *context;
  IrBlock* body = t->Successor(0);
  IrBlock* x = t->partner;
  while (t->callers && t->callers->size) {
    auto* call = reinterpret_cast<CallBlock*>(t->callers->data[0]);
    IrBlock* p = call->PredecessorCount() ? call->Predecessor(0) : nullptr;
    IrBlock* s = call->SuccessorCount() ? call->Successor(0) : nullptr;
    if (!p || !s) c.Fail(kIcInternalCheck);
    // Each call site gets its own block of cloned instructions. It takes over the call's flags,
    // depths and place between p and s, since it now stands in the caller and not in the
    // subroutine.
    IrBlock* copy = IrBlock::New<IrBlock>(c);
    copy->flags = call->flags;
    copy->loopDepth = call->loopDepth;
    copy->functionEntry = call->functionEntry;
    copy->callerIndex = call->callerIndex;
    copy->nestLevel = call->nestLevel;
    InsertBlockBefore(s, copy);
    IrBlock::MoveSuccessorEdge(p, call, copy);
    IrBlock::MovePredecessorEdge(s, call, copy);
    for (IrInst* i = body->startMarker->NextInst(); i && i != body->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked) || i->DescHas(kFb1, 0x08)) continue;
      // Ends the copying: neither this instruction nor what follows it reaches the call site,
      // whereas the test above skips just one instruction.
      if (i->DescHas(kFb1, 0x10)) break;
      AppendInstrToBlock(IrInst::Clone(i, c, false), copy);
    }
    // Off the list before the call goes, so that the loop ends even for a call naming another entry.
    t->callers->RemoveValue(W(call));
    IrBlock::Delete(call);
  }
  // The list of callers is used up, so entry, body and exit can go once their edges are off.
  CloseChain(t, x);
  IrBlock::RemoveSuccessor(t, body);
  IrBlock::RemoveSuccessor(body, x);
  subroutineList->RemoveValue(W(t));
  IrBlock::Delete(t);
  IrBlock::Delete(body);
  IrBlock::Delete(x);
}
