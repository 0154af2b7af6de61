// Navigation over the structured regions: walks that follow successor 0 or predecessor 0 and step
// over nested regions through their header and closing-block links, never through the edges, so
// a walk started in one arm cannot wander into the other. The walks allocate nothing.
#include "arena.h"
#include "compile_context.h"
#include "ir_block.h"
#include "shader_graph.h"
#include "walk_bound.h"

namespace {

// The edge lists may hold nulls after removals, and IrBlock::Successor grows the list.
IrBlock* Succ0(const IrBlock* b) {
  // A missing list, an empty one and a nulled first edge look alike to the callers: each gives
  // null, and the walks take that as their end.
  return b->successors && b->successors->size ? reinterpret_cast<IrBlock*>(b->successors->data[0]) : nullptr;
}
IrBlock* Pred0(const IrBlock* b) {
  return b->predecessors && b->predecessors->size ? reinterpret_cast<IrBlock*>(b->predecessors->data[0]) : nullptr;
}

// Each kind named here needs a case in RegionClose, and each kind in IsClosing needs one in
// RegionHeader. Without it CloseOf or HeaderOf gets null and reports the walk as broken.
bool IsHeader(const IrBlock* b) { return b->IsIfHeader() || b->IsLoopHeader() || b->IsJumpTable(); }
bool IsClosing(const IrBlock* b) {
  return b->IsIfFooter() || b->IsLoopFooter() || b->IsPostLoopFooter() || b->IsJumpTableFooter();
}

// Each walk passes a block once at most: WalkBound::Blocks.
IrBlock* HeaderOf(const IrBlock* closing, WalkBound& bound) {
  IrBlock* h = closing->RegionHeader();
  if (!h) bound.Broken();
  return h;
}

IrBlock* CloseOf(const IrBlock* header, WalkBound& bound) {
  IrBlock* f = header->RegionClose();
  if (!f) bound.Broken();
  return f;
}

// A jump-table footer is not an end, so a walk begun inside a table's arm runs on past it to the
// end of the region around the table. An inline-function end counts only when skipMarkers is false
// and its callDepth equals function.
bool IsRegionEnd(const IrBlock* b, bool skipMarkers, int32_t function) {
  if (b->IsIfFooter() || b->IsLoopFooter() || b->IsPostLoopFooter() || b->IsExit() || b->IsSubrExit()) return true;
  return !skipMarkers && b->IsInlineFuncEnd() &&
         int32_t(static_cast<const InlineFuncEndBlock*>(b)->callDepth) == function;
}

// The forward walk of FindRegionEnd; *from is the block the end was reached from (null: the start).
IrBlock* WalkToRegionEnd(bool skipMarkers, int32_t function, IrBlock* start, IrBlock** from) {
  WalkBound bound = WalkBound::Blocks(*start->context);
  *from = nullptr;
  for (IrBlock* b = start; b;) {
    bound.Step();
    if (IsRegionEnd(b, skipMarkers, function)) return b;
    // A nested region is crossed in one step, from header to closing block. For A, then an if from
    // H to F, then B before the outer footer, *from takes the values A, F, B, so it finishes as
    // the block whose successor 0 is the end.
    IrBlock* last = IsHeader(b) ? CloseOf(b, bound) : b;
    *from = last;
    b = Succ0(last);
  }
  return nullptr;
}

}  // namespace

IrBlock* IrBlock::RegionHeader() const {
  if (IsIfFooter()) return static_cast<const IfFooterBlock*>(this)->header;
  if (IsLoopFooter()) return static_cast<const LoopFooterBlock*>(this)->header;
  if (IsPostLoopFooter()) return static_cast<const PostLoopFooterBlock*>(this)->header;
  if (IsJumpTableFooter()) return static_cast<const JumpTableFooterBlock*>(this)->table;
  return nullptr;
}

// Not an exact inverse of RegionHeader: a loop footer and a post-loop footer both lead to the loop
// header, but the header leads to the post-loop footer alone, so stepping over a loop passes its
// loop footer too.
IrBlock* IrBlock::RegionClose() const {
  if (IsIfHeader()) return static_cast<const IfHeaderBlock*>(this)->footer;
  if (IsLoopHeader()) return static_cast<const LoopHeaderBlock*>(this)->postFooter;
  if (IsJumpTable()) return static_cast<const JumpTableBlock*>(this)->footer;
  return nullptr;
}

IrBlock* IrBlock::FindRegionEnd(bool skipMarkers, int32_t function, IrBlock* start, bool* thenArm) {
  IrBlock* from = nullptr;
  IrBlock* end = WalkToRegionEnd(skipMarkers, function, start, &from);
  // True stands unless the end is an if footer reached from some other block. In that case the arm
  // is told by the footer's predecessor 0, so the order of a footer's predecessors carries
  // meaning.
  if (thenArm) *thenArm = true;
  if (end && from && end->IsIfFooter() && thenArm) *thenArm = Pred0(end) == from;
  return end;
}

IrBlock* IrBlock::FindRegionEndWithLast(bool skipMarkers, int32_t function, IrBlock* start, IrBlock** last) {
  IrBlock* from = nullptr;
  IrBlock* end = WalkToRegionEnd(skipMarkers, function, start, &from);
  // from is still null when start is itself the end; start then stands in as the last block.
  if (last) *last = from ? from : start;
  return end;
}

IrBlock* IrBlock::FindEnclosingJumpTable(IrBlock* block, uint32_t* index) {
  if (block->IsEntry() || block->IsSubrEntry()) return nullptr;
  WalkBound bound = WalkBound::Blocks(*block->context);
  // For a jump table the question is which table encloses it, so the walk starts one block further
  // out and remembers the table as the block it came from.
  IrBlock* b = block->IsJumpTable() ? Pred0(block) : block;
  IrBlock* from = block->IsJumpTable() ? block : nullptr;
  while (b) {
    bound.Step();
    if (b->IsEntry() || b->IsSubrEntry()) return nullptr;
    if (b->IsJumpTable()) {
      // from is the block just stepped back from, the first one of the arm, so its place among the
      // table's successors is the arm's index. *index stays unwritten when null is returned.
      if (index) *index = uint32_t(b->SuccessorIndex(from));
      return b;
    }
    // Regions that ended before the block are met at their closing block and crossed to the
    // header. An enclosing region is met at its header directly, and that difference is how the
    // walk tells the two apart.
    IrBlock* x = IsClosing(b) ? HeaderOf(b, bound) : b;
    from = x;
    b = Pred0(x);
  }
  return nullptr;
}

// Null covers two cases: the block is itself an entry of either kind, or the walk back ran into
// the main entry or out of predecessors.
IrBlock* IrBlock::FindSubroutineEntry(IrBlock* block) {
  if (block->IsEntry() || block->IsSubrEntry()) return nullptr;
  WalkBound bound = WalkBound::Blocks(*block->context);
  for (IrBlock* b = block; b;) {
    bound.Step();
    if (b->IsSubrEntry()) return b;
    if (b->IsEntry()) return nullptr;
    b = Pred0(IsClosing(b) ? HeaderOf(b, bound) : b);
  }
  return nullptr;
}

IrBlock* IrBlock::FindEnclosingHeader(IrBlock* block, bool* thenArm) {
  if (block->IsEntry() || block->IsSubrEntry()) return nullptr;
  WalkBound bound = WalkBound::Blocks(*block->context);
  // The enclosing header of a header is the next one out.
  IrBlock* b = block->IsIfHeader() ? Pred0(block) : block;
  IrBlock* from = block->IsIfHeader() ? block : nullptr;
  while (b) {
    bound.Step();
    if (b->IsEntry() || b->IsSubrEntry()) return nullptr;
    if (b->IsIfHeader()) {
      // The then arm is the one behind successor 0 of the header. *thenArm is written only when a
      // header is found.
      if (thenArm) *thenArm = Succ0(b) == from;
      return b;
    }
    IrBlock* x = IsClosing(b) ? HeaderOf(b, bound) : b;
    from = x;
    b = Pred0(x);
  }
  return nullptr;
}

IrBlock* IrBlock::EnclosingHeader(IrBlock* block) { return FindEnclosingHeader(block, nullptr); }

// Loop headers stop this walk as well as if headers, and with no region around the block the entry
// comes back instead of null.
IrBlock* ShaderGraph::OuterRegionHeader(IrBlock* block) {
  WalkBound bound = WalkBound::Blocks(*block->context);
  IrBlock* b = block->IsLoopHeader() || block->IsIfHeader() ? Pred0(block) : block;
  while (b) {
    bound.Step();
    if (b->IsEntry() || b->IsSubrEntry() || b->IsIfHeader() || b->IsLoopHeader()) return b;
    b = Pred0(IsClosing(b) ? HeaderOf(b, bound) : b);
  }
  return nullptr;
}

IrBlock* IrBlock::BlockBeforeOuterRegion(int32_t function, IrBlock* block) {
  WalkBound bound = WalkBound::Blocks(*block->context);
  // outer is the header of the widest enclosing region seen so far. Each closing block reached
  // from inside moves it outward: for a block in an inner if within an outer if it becomes the
  // inner header, then the outer one, and the result is the predecessor of the latter.
  IrBlock* outer = block;
  if (block->IsIfFooter() || block->IsLoopFooter() || block->IsPostLoopFooter()) outer = HeaderOf(block, bound);
  for (IrBlock* cur = block;;) {
    bound.Step();
    // A negative function limits the search to the first loop whose end is reached, whether that
    // loop encloses the block or was stepped over.
    if (function < 0 && (cur->IsLoopFooter() || cur->IsPostLoopFooter())) break;
    IrBlock* s = Succ0(cur);
    if (!s || s->IsExit() || s->IsSubrExit()) break;
    if (s->IsInlineFuncEnd() && int32_t(static_cast<const InlineFuncEndBlock*>(s)->callDepth) == function) break;
    if (IsHeader(s)) {
      // This region begins after the block and so does not enclose it; it is jumped over and outer
      // stays as it is.
      cur = CloseOf(s, bound);
    } else if (IsClosing(s)) {
      outer = HeaderOf(s, bound);
      cur = s;
    } else {
      cur = s;
    }
  }
  return Pred0(outer);
}

// *leaves is only ever set to true, so the caller must clear it first. Without a break, continue
// or exit, the result is the last block before the enclosing footer.
IrBlock* IrBlock::FindRunEnd(IrBlock* block, bool* leaves) {
  if (block->IsExit()) return block;
  WalkBound bound = WalkBound::Blocks(*block->context);
  for (IrBlock* b = block;;) {
    bound.Step();
    if (b->IsExit()) return b;
    if (b->IsBreak() || b->IsContinue()) {
      if (leaves) *leaves = true;
      return b;
    }
    if (b->IsIfHeader() || b->IsLoopHeader()) b = CloseOf(b, bound);
    IrBlock* s = Succ0(b);
    if (!s || s->IsIfFooter() || s->IsLoopFooter() || s->IsPostLoopFooter()) return b;
    b = s;
  }
}

namespace {

bool SearchArms(IfHeaderBlock* header, WalkBound& bound) {
  IrBlock* footer = CloseOf(header, bound);
  for (uint32_t arm = 0; arm < 2 && arm < header->successors->size; ++arm) {
    for (IrBlock* b = reinterpret_cast<IrBlock*>(header->successors->data[arm]); b && b != footer;) {
      // The nested calls share one bound, so the limit covers the whole search and not each level
      // of nesting.
      bound.Step();
      if (b->IsBreak() || b->IsContinue()) return true;
      if (b->IsIfHeader()) {
        if (SearchArms(static_cast<IfHeaderBlock*>(b), bound)) return true;
        b = CloseOf(b, bound);
      } else if (b->IsLoopHeader()) {
        b = CloseOf(b, bound);  // its breaks are its own
      }
      b = Succ0(b);
    }
  }
  return false;
}

}  // namespace

bool IfHeaderBlock::ContainsBreakOrContinue(IfHeaderBlock* header) {
  WalkBound bound = WalkBound::Blocks(*header->context);
  return SearchArms(header, bound);
}

IrBlock* ShaderGraph::EnsureEmptySuccessor(IrBlock* block) {
  IrBlock* s = Succ0(block);
  if (!s) context->Fail(kIcInternalCheck);
  // The instruction list also holds the block's start and end markers, hence a count of two for a
  // block without instructions.
  if (s->IsSimple() && s->instrs.Count() <= 2) return s;
  IrBlock* pad = IrBlock::New<IrBlock>(*context);
  pad->loopDepth = block->loopDepth;
  InsertBlockAfter(block, pad);
  // The pad must already have its place after the block before it is put on the edge from the
  // block to its old successor.
  IrBlock::SplitEdge(block, s, pad);
  return pad;
}

uintptr_t* GrowArray::PushBack(uintptr_t value) {
  // Asking At for the slot one past the end is what extends the list; size is not touched here.
  uintptr_t* slot = At(size);
  *slot = value;
  return slot;
}
