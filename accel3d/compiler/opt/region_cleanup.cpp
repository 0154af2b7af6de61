// Region clean-ups: pad blocks around regions, unreachable blocks, empty regions, block merging
// and arm swapping. Every walk is bounded by the blocks the graph has, so a malformed edge list
// ends the walk instead of looping.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "loop_edits.h"
#include "shader_graph.h"
#include "walk_bound.h"

namespace {

// Simplifies the block graph by rewriting edges, layout order and instruction lists together.
// MergeBlocks repeats its scan until nothing changes, using IsRegionEmpty to find regions that
// StripRegion and then DeleteRegion take out, and MergeSimplePair to join what is left on either
// side. RestructureIfLoops uses the same two steps to remove a loop whose first iteration runs
// into a break, after moving the code before that break out of it. The region walks share the
// graph's traversal stamp, so one must finish before the next begins.
constexpr uint32_t kBlockNoPropagation = 0x40;

IrBlock* BlockOf(uintptr_t w) { return reinterpret_cast<IrBlock*>(w); }
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

IrBlock* LayoutNext(IrBlock* b) {
  IrListNode* n = b->next;
  return n && n->next ? static_cast<IrBlock*>(n) : nullptr;
}

bool IsClosingBlock(const IrBlock* b) { return b->IsIfFooter() || b->IsPostLoopFooter(); }

// True when the block holds nothing between its markers.
bool IsEmptyBlock(const IrBlock* b) {
  for (const IrListNode* n = b->instrs.head.next; n && n->next; n = n->next) {
    const auto* i = static_cast<const IrInst*>(n);
    if (i != b->startMarker && i != b->endMarker) return false;
  }
  return true;
}

uint32_t NodeCount(const IrBlock* b) { return b->instrs.Count(); }

// The table is its own inverse, pairing 0 with 1, 2 with 5, 3 with 4 and 6 with 7, so negating
// twice gives the old code back. Codes from 8 up pass unchanged.
uint32_t NegatedRelation(uint32_t code) {
  static const uint32_t kNegated[8] = {1, 0, 5, 4, 3, 2, 7, 6};
  return code < 8 ? kNegated[code] : code;
}

// Takes an instruction out of its block; phis keep their sources' counts.
void TakeOut(IrInst* i, ShaderGraph* g) {
  if (i->TestFlag(kInstInFixedList) || i->DescHas(kFb1, 0x20) || i->DescHas(kFb1, 0x40)) g->RemoveFixedDef(i);
  if (i->IsPhi()) {
    i->ClearFlag(kInstLinked);
    i->Unlink();
  } else {
    i->Remove(*g->context);
  }
}

// The header's pointer is cleared before anything else, so a second call on the same header does
// nothing. StripRegion and DeleteRegion rely on that, since both can reach the same if header.
void DropCondition(IfHeaderBlock* h, ShaderGraph* g) {
  IrInst* c = h->condition;
  h->condition = nullptr;
  if (!c || !c->TestFlag(kInstLinked)) return;
  if (c->TestFlag(kInstInFixedList)) g->RemoveFixedDef(c);
  c->Remove(*g->context);
}

// Cleanups revisit blocks as they merge and swap them: a few passes over each block at most.
WalkBound Bound(CompileContext& context) { return {context, 4 * (uint64_t(context.blockCounter) + 4)}; }

}  // namespace

// Exchanges the arms without changing behaviour, which takes four matching edits: the arm
// pointers, the successor slots (slot 0 is the then side), the layout order and the sense of the
// condition.
IfHeaderBlock* IfHeaderBlock::SwapArms(IfHeaderBlock* h) {
  IrBlock* oldThen = h->thenArm;
  IrBlock* oldElse = h->elseArm;
  h->thenArm = oldElse;
  h->elseArm = oldThen;
  if (h->successors->size >= 2) {
    uintptr_t t = h->successors->data[0];
    h->successors->data[0] = h->successors->data[1];
    h->successors->data[1] = t;
  }
  // The old then arm's blocks follow the else arm in layout, in front of the footer.
  if (oldThen && oldElse && h->footer && oldThen != oldElse) {
    IrListNode* stop = oldElse;
    // Layout goes from header, then, else, footer to header, else, then, footer: the blocks from
    // the old then arm up to the start of the old else arm move in front of the footer.
    IrListNode* n = oldThen;
    WalkBound bound = Bound(*h->context);
    while (n && n != stop && n != h->footer && n->next) {
      bound.Step();
      IrListNode* after = n->next;
      IrListNode::Unlink(n);
      IrListNode::LinkBefore(n, h->footer);
      n = after;
    }
    if (h->graph) h->graph->InvalidateOrders();
  }
  if (IrInst* c = h->condition) {
    uint32_t op = c->Opcode();
    if (op >= 134 && op <= 136) c->classData[0] = NegatedRelation(c->classData[0]);
    // The compare that feeds the branch records the relation too; it follows the arms.
    if (IrInst* d = c->sourceCount ? c->SourceDef(1) : nullptr; d && d->TestFlag(kInstBranchRelation))
      d->SetBranchRelation(true, NegatedRelation(d->BranchRelation()));
  }
  return h;
}

// Moves b's linked instructions to the end of a and takes b out of the chain. On success a has b's
// old successor as its own, so a caller can try again with the next block.
bool ShaderGraph::MergeSimplePair(IrBlock* a, IrBlock* b) {
  if (!a || !b || !a->IsSimple() || !b->IsSimple() || a == b) return false;
  // Unsplicing keeps only b's first successor: a b that branches would lose its other edges.
  if (a->SuccessorCount() != 1 || b->PredecessorCount() != 1 || b->SuccessorCount() != 1) return false;
  if (a->Successor(0) != b) return false;
  IrListNode* n = b->instrs.head.next;
  while (n && n->next) {
    IrListNode* after = n->next;
    auto* i = static_cast<IrInst*>(n);
    if (i != b->startMarker && i != b->endMarker && i->TestFlag(kInstLinked)) {
      IrListNode::Unlink(i);
      a->AppendInstr(i);
    }
    n = after;
  }
  IrBlock::Unsplice(b, a, b->Successor(0));
  InvalidateOrders();
  return true;
}

// Gives region headers and closing blocks in the range a plain neighbour on the outside where they
// lack one, and joins chains of simple blocks on the way. FoldDecidedIf, for one, fails when it
// finds no plain predecessor to rewire.
void ShaderGraph::InsertRegionPadBlocks(IrBlock* first, IrBlock* last) {
  CompileContext& c = *context;
  WalkBound bound = Bound(c);
  for (IrBlock* b = first; b && b != last;) {
    bound.Step();
    if (b->HasSuccessors() && IsClosingBlock(b) && !b->FirstPlainSuccessor()) {
      IrBlock* s = b->Successor(0);
      IrBlock* p = IrBlock::New<IrBlock>(c);
      p->loopDepth = b->loopDepth;
      p->flags |= s->flags & kBlockNoPropagation;
      InsertBlockAfter(b, p);
      IrBlock::SplitEdge(b, s, p);
      s->immediateDominator = p;
      p->immediateDominator = b;
    }
    if ((b->IsIfHeader() || b->IsLoopHeader()) && b->HasPredecessors() && !b->FirstPlainPredecessor()) {
      IrBlock* a = b->Predecessor(0);
      IrBlock* p = IrBlock::New<IrBlock>(c);
      p->loopDepth = b->loopDepth;
      p->flags |= b->flags & kBlockNoPropagation;
      InsertBlockBefore(b, p);
      IrBlock::SplitEdge(a, b, p);
      b->immediateDominator = p;
      p->immediateDominator = a;
      if (a->IsIfHeader()) {
        auto* ah = static_cast<IfHeaderBlock*>(a);
        // Arm pointers are kept apart from the edge lists, so an outer if whose arm began at this
        // header must be pointed at the pad as well.
        if (ah->thenArm == b) ah->thenArm = p;
        else if (ah->elseArm == b) ah->elseArm = p;
      }
    }
    IrBlock* looked = nullptr;
    while (b->HasSuccessors()) {
      bound.Step();
      looked = b->Successor(0);
      // The last block is never absorbed, since the walk needs it as its end. After a successful
      // merge, successor 0 is a new block to try.
      if (looked == last || !MergeSimplePair(b, looked)) break;
    }
    if (looked && looked == last) break;
    b = LayoutNext(b);
  }
  InvalidateOrders();
}

void ShaderGraph::RemoveUnreachableBlocks() {
  for (bool again = true; again;) {
    again = false;
    WalkBound bound = Bound(*context);
    for (IrBlock* b = static_cast<IrBlock*>(blocks.head.next); b && b->next;) {
      bound.Step();
      IrBlock* next = LayoutNext(b);
      if (!b->IsEntry() && !b->IsSubrEntry() && !b->HasPredecessors() && !b->IsIfFooter() && !b->IsLoopFooter()) {
        ++unreachableBlocksRemoved;
        while (b->SuccessorCount()) {
          IrBlock* s = b->Successor(0);
          IrBlock::RemoveSuccessor(b, s);
          // The successor may lie earlier in layout, where this pass has already been, so a new
          // pass is asked for. Each repeat costs at least one deleted block, so the passes come to
          // an end.
          if (!s->HasPredecessors()) again = true;
        }
        IrBlock::Delete(b);
        InvalidateOrders();
      }
      b = next;
    }
  }
}

bool ShaderGraph::IsRegionEmpty(IrBlock* x, IrBlock* close) {
  if (!IsEmptyBlock(close)) return false;
  int32_t stamp = ++traversalStamp;
  BumpArena* arena = context->PassArena();
  GrowArray* work = GrowArray::Create(arena, 4);
  work->Append(W(x));
  x->visitStamp = stamp;
  bool empty = true;
  while (work->size && empty) {
    IrBlock* b = BlockOf(work->data[--work->size]);
    if (b->IsIfHeader() || b->IsLoopHeader()) {
      // A header may hold three list nodes, its markers among them; a fourth makes the region
      // non-empty.
      if (NodeCount(b) > 3) empty = false;
    } else if (b->IsCallBlock() || b->IsInlineFuncEnd()) {
      empty = false;
    } else if ((b->IsBreak() || b->IsContinue()) && !x->IsLoopHeader()) {
      // Such a block can carry control out of an if region, so dropping the region would change
      // the flow. In a region opened by a loop header it only has to be empty.
      empty = false;
    } else if (!IsEmptyBlock(b)) {
      empty = false;
    }
    for (uint32_t i = 0; empty && i < b->SuccessorCount(); ++i) {
      IrBlock* s = b->Successor(i);
      if (!s || s == close || s->visitStamp == stamp) continue;
      s->visitStamp = stamp;
      work->Append(W(s));
    }
  }
  arena->Free(work);
  return empty;
}

// Removes instructions but leaves blocks and edges for DeleteRegion, which has to run second
// because this walk follows those edges.
void ShaderGraph::StripRegion(IrBlock* x, IrBlock* close) {
  int32_t stamp = ++traversalStamp;
  BumpArena* arena = context->PassArena();
  GrowArray* work = GrowArray::Create(arena, 4);
  work->Append(W(x));
  x->visitStamp = stamp;
  // Kept as a wall, so the block after the region is not stripped when an edge other than close's
  // leads to it.
  IrBlock* afterClose = close->SuccessorCount() ? close->Successor(0) : nullptr;
  while (work->size) {
    IrBlock* b = BlockOf(work->data[--work->size]);
    if (b->IsIfHeader()) {
      DropCondition(static_cast<IfHeaderBlock*>(b), this);
    } else {
      IrListNode* n = b->instrs.head.next;
      while (n && n->next) {
        IrListNode* after = n->next;
        auto* i = static_cast<IrInst*>(n);
        if (i != b->startMarker && i != b->endMarker && i->TestFlag(kInstLinked)) TakeOut(i, this);
        n = after;
      }
    }
    if (b == close) continue;
    for (uint32_t i = 0; i < b->SuccessorCount(); ++i) {
      IrBlock* s = b->Successor(i);
      if (!s || s == afterClose || s->IsLoopFooter() || s->IsBreak() || s->IsContinue() || s->visitStamp == stamp)
        continue;
      s->visitStamp = stamp;
      work->Append(W(s));
    }
  }
  arena->Free(work);
}

// Joins the block before x directly to the one after close, then deletes the region, close
// included. Predecessor 0 is taken as the way in and successor 0 as the way out.
void ShaderGraph::DeleteRegion(IrBlock* x, IrBlock* close) {
  if (!x->HasPredecessors() || !close->HasSuccessors()) context->Fail(3);
  IrBlock* p = x->Predecessor(0);
  IrBlock* s = close->Successor(0);
  IrBlock::RemoveSuccessor(p, x);
  IrBlock::RemoveSuccessor(close, s);
  IrBlock::AddSuccessor(p, s);
  s->immediateDominator = p;

  int32_t stamp = ++traversalStamp;
  BumpArena* arena = context->PassArena();
  GrowArray* work = GrowArray::Create(arena, 4);
  GrowArray* doomed = GrowArray::Create(arena, 4);
  work->Append(W(x));
  x->visitStamp = stamp;
  // Stamped ahead so that it never enters the doomed list; it is deleted once, on its own, at the
  // end.
  close->visitStamp = stamp;
  auto enqueue = [&](IrBlock* b) {
    if (!b || b == close || b->visitStamp == stamp) return;
    b->visitStamp = stamp;
    work->Append(W(b));
  };
  while (work->size) {
    IrBlock* b = BlockOf(work->data[--work->size]);
    for (uint32_t i = 0; i < b->SuccessorCount(); ++i) enqueue(b->Successor(i));
    // Footers are queued through the header pointers too, because a body that cannot reach its
    // footer by edges would leave it behind.
    if (b->IsLoopHeader()) enqueue(static_cast<LoopHeaderBlock*>(b)->footer);
    if (b->IsIfHeader()) {
      auto* h = static_cast<IfHeaderBlock*>(b);
      enqueue(h->footer);
      DropCondition(h, this);
    }
    doomed->Append(W(b));
  }
  // Deleted once the walk has read every edge list.
  for (uint32_t i = 0; i < doomed->size; ++i) IrBlock::Delete(BlockOf(doomed->data[i]));
  IrBlock::Delete(close);
  arena->Free(doomed);
  arena->Free(work);
  InvalidateOrders();
}

void ShaderGraph::MergeBlocks() {
  CompileContext& c = *context;
  WalkBound passes = Bound(c);
  for (bool changed = true; changed;) {
    passes.Step();
    changed = false;
    WalkBound bound = Bound(c);
    auto removeRegion = [&](IrBlock* x, IrBlock* close) -> IrBlock* {
      if (!x->HasPredecessors()) c.Fail(3);
      IrBlock* p = x->Predecessor(0);
      IrBlock* n = close->FirstPlainSuccessor();
      StripRegion(x, close);
      DeleteRegion(x, close);
      changed = true;
      // A merge takes n out of the chain, so the scan resumes at what now follows p; otherwise n
      // itself is the next block to look at.
      if (n && MergeSimplePair(p, n)) return p->SuccessorCount() ? p->Successor(0) : LayoutNext(p);
      return n ? n : LayoutNext(p);
    };
    for (IrBlock* b = static_cast<IrBlock*>(blocks.head.next); b && b->next;) {
      bound.Step();
      if (b->IsIfHeader()) {
        auto* h = static_cast<IfHeaderBlock*>(b);
        IrBlock* t = h->thenArm;
        IrBlock* e = h->elseArm;
        IrBlock* f = h->footer;
        if (f && IsRegionEmpty(h, f)) {
          b = removeRegion(h, f);
          continue;
        }
        // An if with code only on its else side is turned round so that the code sits in the then
        // arm. The new then arm is not empty, so this test does not swap it straight back.
        if (c.OptionOn(44) && t && e && f && t->SuccessorCount() == 1 && t->Successor(0) == f && IsEmptyBlock(t) &&
            !IsEmptyBlock(e)) {
          IfHeaderBlock::SwapArms(h);
          changed = true;
          b = h->thenArm;
          continue;
        }
      } else if (b->IsSimple() && IsEmptyBlock(b) && b->PredecessorCount() == 1 && b->SuccessorCount() == 1) {
        IrBlock* p = b->Predecessor(0);
        IrBlock* s = b->Successor(0);
        // Empty blocks next to a region header or footer stay, which leaves the pads of
        // InsertRegionPadBlocks in place.
        if ((p->IsSimple() || p->IsEntry()) && (s->IsSimple() || s->IsExit())) {
          IrBlock::Unsplice(b, p, s);
          InvalidateOrders();
          changed = true;
          b = s;
          continue;
        }
      } else if (b->IsLoopHeader()) {
        auto* l = static_cast<LoopHeaderBlock*>(b);
        if (l->postFooter && IsRegionEmpty(l, l->postFooter)) {
          b = removeRegion(l, l->postFooter);
          continue;
        }
      }
      b = LayoutNext(b);
    }
    if (changed) {
      InvalidateOrders();
      // Dead code removal can empty further blocks; changed is still set, so another pass looks at
      // them.
      if (c.OptionOn(23)) RemoveDeadCode(false);
    }
  }
}

namespace {

IrBlock* ClosingOf(IrBlock* b) {
  if (b->IsIfHeader()) return static_cast<IfHeaderBlock*>(b)->footer;
  if (b->IsLoopHeader()) return static_cast<LoopHeaderBlock*>(b)->postFooter;
  return b->Partner();
}

// Swaps the entry of from in a list for to; the edge must be there.
void SwapEntry(GrowArray* list, IrBlock* from, IrBlock* to, CompileContext& c) {
  // The entry is replaced in its slot and not re-added, because order carries meaning: successor 0
  // of an if is its then arm, and predecessor i of a block supplies phi source i + 1.
  for (uint32_t i = 0; i < list->size; ++i)
    if (list->data[i] == W(from)) {
      list->data[i] = W(to);
      return;
    }
  c.Fail(3);
}

}  // namespace

// Looks for a BREAK on the straight path of the first iteration by following successor 0 from the
// start of the body. On success first and last bound the code in front of it, and last is a
// closing block if that code ends in a region.
bool LoopHeaderBlock::FindFirstIterationExit(IrBlock** first, IrBlock** last) {
  bool whileBreaks = breakCount > 0 && whileForm;
  // A zero count is refused unless this is a while loop with breaks, since a prefix moved out of
  // the loop runs whatever the count says.
  if (!whileBreaks && CountValue() == 0) return false;
  if (!SuccessorCount()) return false;
  WalkBound bound = Bound(*context);
  IrBlock* prev = nullptr;
  for (IrBlock* b = Successor(0); b;) {
    bound.Step();
    if (b->IsBreak()) {
      // A body that starts with its BREAK has no code to keep.
      if (!prev) return false;
      *first = Successor(0);
      *last = prev;
      return true;
    }
    if (b->IsContinue() || b == footer || b->IsLoopFooter() || b->IsExit() || b->IsSubrExit()) return false;
    // A break or continue inside this if could end the iteration early, so the code after it is
    // not certain to run.
    if (b->IsIfHeader() && IfHeaderBlock::ContainsBreakOrContinue(static_cast<IfHeaderBlock*>(b))) return false;
    IrBlock* end = (b->IsIfHeader() || b->IsLoopHeader()) ? ClosingOf(b) : b;
    if (!end || !end->SuccessorCount()) return false;
    prev = end;
    b = end->Successor(0);
  }
  return false;
}

// The result covers earlier calls too: it tells whether the graph's count of restructured loops is
// above zero, even when the option is off and nothing is done now.
bool ShaderGraph::RestructureIfLoops() {
  CompileContext& c = *context;
  if (!c.OptionOn(6)) return restructuredLoops > 0;
  WalkBound bound = Bound(c);
  // Scanning from the tail meets a nested loop's header before that of the loop around it, so
  // inner loops are resolved first.
  for (IrListNode* n = blocks.tail.prev; n && n->prev;) {
    bound.Step();
    auto* b = static_cast<IrBlock*>(n);
    n = n->prev;
    if (!b->IsLoopHeader()) continue;
    auto* loop = static_cast<LoopHeaderBlock*>(b);
    IrBlock *first = nullptr, *lastBlock = nullptr;
    if (!loop->postFooter || !loop->HasPredecessors() || !loop->FindFirstIterationExit(&first, &lastBlock)) continue;
    // The header that derives the counter's index registers goes: the prefix reads the first
    // iteration's values instead, or the loop stays.
    if (!loop_edit::ReadCounterAsFirstIteration(this, loop, first, lastBlock)) continue;
    IrBlock* pre = loop->Predecessor(0);
    IrBlock* k = lastBlock->Successor(0);
    // The order pre, loop, first ... lastBlock, k becomes pre, first ... lastBlock, loop, k, so
    // the prefix runs once ahead of a loop that goes straight to its break. Six list entries
    // change, one for each end of three edges.
    SwapEntry(pre->successors, loop, first, c);
    SwapEntry(first->predecessors, loop, pre, c);
    SwapEntry(lastBlock->successors, k, loop, c);
    SwapEntry(loop->predecessors, pre, lastBlock, c);
    SwapEntry(k->predecessors, lastBlock, loop, c);
    SwapEntry(loop->successors, first, k, c);
    // The prefix lies in layout from its first block to its last; it leaves the loop.
    WalkBound prefixBound = Bound(c);
    for (IrListNode* p = first; p && p->next; p = p->next) {
      prefixBound.Step();
      auto* pb = static_cast<IrBlock*>(p);
      if (pb->loopDepth) --pb->loopDepth;
      if (pb->IsLoopHeader() && static_cast<LoopHeaderBlock*>(pb)->enclosingLoop == loop)
        static_cast<LoopHeaderBlock*>(pb)->enclosingLoop = loop->enclosingLoop;
      if (pb == lastBlock) break;
    }
    // A layout position before the deleted region keeps the scan valid.
    n = loop->prev;
    // Successor 0 of the loop is now k, so neither walk reaches the prefix. The swaps kept slots,
    // and lastBlock therefore sits in predecessor slot 0, where DeleteRegion looks for the way in.
    StripRegion(loop, loop->postFooter);
    DeleteRegion(loop, loop->postFooter);
    ++restructuredLoops;
    InvalidateOrders();
  }
  return restructuredLoops > 0;
}

namespace {

// The block a BREAK or CONTINUE leaves from drops it: phis there lose the matching source.
void LeaveTarget(IrBlock* from, IrBlock* target) {
  int32_t index = target->PredecessorIndex(from);
  if (index < 0) return;
  target->RemovePredecessorAt(uint32_t(index));
  from->RemoveSuccessorBlock(target);
  for (IrListNode* n = target->instrs.head.next; n && n->next; n = n->next) {
    auto* i = static_cast<IrInst*>(n);
    if (!i->IsPhi() || !i->TestFlag(kInstLinked)) continue;
    // Phi sources count from 1 and predecessors from 0: losing predecessor 2 removes source 3,
    // which keeps the rest paired.
    if (uint32_t(index) + 1 <= i->sourceCount) i->RemoveOperand(uint32_t(index) + 1);
    i->sourceCount = target->PredecessorCount();
  }
  if (from->IsBreak() && target->IsPostLoopFooter())
    if (LoopHeaderBlock* loop = static_cast<PostLoopFooterBlock*>(target)->header)
      if (loop->breakCount) --loop->breakCount;
}

// Whether a walk from one of the header's arms meets an if header other than skip before the
// header's footer.
bool ArmsReachAnotherIf(IfHeaderBlock* p, IfHeaderBlock* skip, IrBlock* skipTo) {
  WalkBound bound = Bound(*p->context);
  for (uint32_t a = 0; a < p->SuccessorCount(); ++a) {
    for (IrBlock* b = p->Successor(a); b && b != p->footer;) {
      bound.Step();
      if (b->IsBreak() || b->IsContinue()) break;
      if (b == skip) {
        // The skipped if is treated as already folded, so the walk goes on in the block that will
        // replace it.
        b = skipTo;
        continue;
      }
      if (b->IsIfHeader()) return true;
      if (b->IsLoopHeader() || b->IsJumpTable()) b = ClosingOf(b);
      if (!b || !b->SuccessorCount()) break;
      b = b->Successor(0);
    }
  }
  return false;
}

}  // namespace

// Replaces an if whose outcome is known by the arm it takes. Value 1 in decidedArm means the then
// arm; any other value selects the else arm.
void ShaderGraph::FoldDecidedIf(IfHeaderBlock* h, IrBlock* f) {
  CompileContext& c = *context;
  if (!h || !f || h->SuccessorCount() < 2) c.Fail(3);
  bool thenTaken = h->decidedArm == 1;
  IrBlock* taken = h->Successor(thenTaken ? 0 : 1);
  IrBlock* dead = h->Successor(thenTaken ? 1 : 0);
  bool takenLeaves = false, deadLeaves = false;
  IrBlock* r = IrBlock::FindRunEnd(taken, &takenLeaves);
  IrBlock* d = IrBlock::FindRunEnd(dead, &deadLeaves);
  // When the taken side leaves, nothing arrives at the footer from it, so the dead stretch runs on
  // through the footer to the end of the run that starts there.
  if (takenLeaves && f->HasSuccessors()) d = IrBlock::FindRunEnd(f, nullptr);
  IrBlock* e = d->SuccessorCount() ? d->Successor(0) : nullptr;

  // The dead side, never past the block after its run.
  int32_t stamp = ++traversalStamp;
  BumpArena* arena = c.PassArena();
  GrowArray* work = GrowArray::Create(arena, 4);
  GrowArray* doomed = GrowArray::Create(arena, 4);
  // Stamping the header and the block after the dead run before the walk makes both of them walls
  // that it cannot cross.
  h->visitStamp = stamp;
  if (e) e->visitStamp = stamp;
  dead->visitStamp = stamp;
  work->Append(W(dead));
  while (work->size) {
    IrBlock* b = BlockOf(work->data[--work->size]);
    doomed->Append(W(b));
    if (b->IsBreak() || b->IsContinue()) {
      if (IrBlock* target = b->SuccessorCount() ? b->Successor(0) : nullptr) LeaveTarget(b, target);
      continue;
    }
    if (b == d) continue;
    for (uint32_t i = 0; i < b->SuccessorCount(); ++i) {
      IrBlock* s = b->Successor(i);
      if (!s || s->visitStamp == stamp) continue;
      s->visitStamp = stamp;
      work->Append(W(s));
    }
  }
  bool footerDoomed = false;
  for (uint32_t i = 0; i < doomed->size; ++i) footerDoomed |= BlockOf(doomed->data[i]) == f;

  // The dead run's last edge goes. A loop footer's only successor is its header, so the walk
  // along it ends at once: the footer stays with its back edge and loses its dominator.
  if (e && d->SuccessorIndex(e) >= 0) {
    IrBlock::RemoveSuccessor(d, e);
    if ((e->IsLoopFooter() || e->IsIfFooter()) && !e->HasPredecessors()) e->immediateDominator = nullptr;
  }

  DropCondition(h, this);
  auto* parent = static_cast<IfHeaderBlock*>(h->enclosing && h->enclosing->IsIfHeader() ? h->enclosing : nullptr);
  {
    WalkBound bound = Bound(c);
    // Ifs directly on the taken run move up one level and get this header's enclosing block; those
    // deeper inside are stepped over and keep theirs.
    for (IrBlock* b = taken; b;) {
      bound.Step();
      if (b->IsIfHeader()) {
        auto* inner = static_cast<IfHeaderBlock*>(b);
        inner->enclosing = h->enclosing;
        if (h->byteB) inner->byteB = 1;
      }
      IrBlock* end = (b->IsIfHeader() || b->IsLoopHeader()) ? ClosingOf(b) : b;
      if (!end || end == r || b == r || !end->SuccessorCount()) break;
      b = end->Successor(0);
    }
  }
  // Asked while the header is still linked, because the walk over the parent's arms has to meet it
  // to be sent on to the taken arm.
  if (h->byteA && parent && !ArmsReachAnotherIf(parent, h, taken)) parent->byteA = 1;

  IrBlock* front = h->FirstPlainPredecessor();
  if (!front) c.Fail(3);
  SwapEntry(front->successors, h, taken, c);
  SwapEntry(taken->predecessors, h, front, c);
  taken->immediateDominator = front;
  IrBlock::Delete(h);
  // The taken run still flows into the footer, which has nothing left to join: the end of the run
  // is tied straight to the block after it and the footer goes.
  if (!takenLeaves) {
    IrBlock* v = f->FirstPlainSuccessor();
    if (!v) c.Fail(3);
    SwapEntry(r->successors, f, v, c);
    SwapEntry(v->predecessors, f, r, c);
    v->immediateDominator = r;
    IrBlock::Delete(f);
  } else if (deadLeaves && !footerDoomed) {
    while (f->SuccessorCount()) IrBlock::RemoveSuccessor(f, f->Successor(0));
    IrBlock::Delete(f);
  }
  for (uint32_t i = 0; i < doomed->size; ++i) {
    IrBlock* b = BlockOf(doomed->data[i]);
    if (b == f && !takenLeaves) continue;  // already gone
    IrBlock::Delete(b);
  }
  arena->Free(doomed);
  arena->Free(work);
  InvalidateOrders();
}

// In a while loop that has breaks, removes the header's second way out together with the block on
// that edge; the breaks remain as exits.
void ShaderGraph::DropWhileLoopExitEdges() {
  bool removed = false;
  WalkBound bound = Bound(*context);
  for (IrListNode* n = blocks.head.next; n && n->next;) {
    bound.Step();
    auto* b = static_cast<IrBlock*>(n);
    n = n->next;
    if (!b->IsLoopHeader()) continue;
    auto* loop = static_cast<LoopHeaderBlock*>(b);
    if (!loop->whileForm || !loop->breakCount || loop->SuccessorCount() < 2) continue;
    IrBlock* x = loop->Successor(1);
    if (!x || !x->SuccessorCount()) continue;
    IrBlock* y = x->Successor(0);
    // Taken before any edge is cut, since it also names the phi source to drop: position 1 goes
    // with source 2.
    int32_t position = y->PredecessorIndex(x);
    if (position < 0) context->Fail(3);
    for (IrListNode* in = y->instrs.head.next; in && in->next; in = in->next) {
      auto* phi = static_cast<IrInst*>(in);
      if (!phi->IsPhi() || !phi->TestFlag(kInstLinked)) continue;
      if (uint32_t(position) + 1 <= phi->sourceCount) {
        if (IrInst* d = phi->SourceDef(uint32_t(position) + 1)) d->DropUse();
        phi->RemoveOperand(uint32_t(position) + 1);
      }
      IrInst* only = phi->UniquePhiSource();
      if (only && phi->IsAllocatableDef()) {
        // With just one distinct value left the phi has nothing to choose, so it shrinks to a
        // single source and becomes opcode 48.
        phi->SetSourceDefRaw(1, only);
        while (phi->sourceCount > 1) phi->RemoveOperand(phi->sourceCount);
        phi->SetOpcode(48);
        phi->ClearFlag(16);  // 0x10000
        phi->ClearFlag(15);  // 0x8000
      }
    }
    // x is about to be deleted, so a scan position that rests on it has to move on first.
    if (n == x) n = x->next;
    IrBlock::RemoveSuccessor(loop, x);
    IrBlock::RemoveSuccessor(x, y);
    while (x->PredecessorCount()) IrBlock::RemoveSuccessor(x->Predecessor(0), x);
    IrBlock::Delete(x);
    removed = true;
  }
  if (removed) InvalidateOrders();
}
