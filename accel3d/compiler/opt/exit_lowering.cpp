// Lowering of exits, breaks and continues to flags. The generated code runs structured regions
// only, so a jump out of the middle of a region becomes a write of a flag temporary, guard ifs
// that skip the rest of every region between the jump and its target, and, for a loop, a test at
// the top of its body that breaks out once a flag is set. Every walk here navigates by the region
// links (opt/regions.cpp) and ends the attempt with internal code 3 on a broken region.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kIrMove = 48, kIrAdd = 17, kIrCompare = 134, kIrTest = 135, kIrEarlyExit = 288;
constexpr uint32_t kRelEq = 0, kRelIntEq = 6, kRelIntNe = 7;
constexpr uint32_t kFloatOne = 0x3F800000u;
constexpr uint32_t kCompareConditionFlag = 1u << 28;

uintptr_t Word(const void* p) { return reinterpret_cast<uintptr_t>(p); }

IrBlock* Succ0(const IrBlock* b) {
  return b && b->successors && b->successors->size ? reinterpret_cast<IrBlock*>(b->successors->data[0]) : nullptr;
}
IrBlock* Pred0(const IrBlock* b) {
  return b && b->predecessors && b->predecessors->size ? reinterpret_cast<IrBlock*>(b->predecessors->data[0])
                                                       : nullptr;
}

int32_t IndexIn(const GrowArray* list, const IrBlock* b) {
  for (uint32_t i = 0; list && i < list->size; ++i)
    if (list->data[i] == Word(b)) return int32_t(i);
  return -1;
}

[[noreturn]] void Broken(CompileContext& c) { c.Fail(kIcInternalCheck); }

IrBlock* Need(IrBlock* b, CompileContext& c) {
  if (!b) Broken(c);
  return b;
}

LoopHeaderBlock* LoopOf(IrBlock* closing) {
  if (closing->IsLoopFooter()) return static_cast<LoopFooterBlock*>(closing)->header;
  if (closing->IsPostLoopFooter()) return static_cast<PostLoopFooterBlock*>(closing)->header;
  return nullptr;
}

IrBlock* NewSimple(CompileContext& c, uint32_t depth) {
  IrBlock* b = IrBlock::New<IrBlock>(c);
  b->loopDepth = depth;
  return b;
}

// The edge (a, b) now ends at c, in place on both sides, so the order of b's and c's other edges
// keeps its meaning.
void RetargetEdge(IrBlock* a, IrBlock* b, IrBlock* c, CompileContext& ctx) {
  const int32_t s = IndexIn(a->successors, b);
  if (s < 0) Broken(ctx);
  a->successors->data[s] = Word(c);
  b->predecessors->RemoveValue(Word(a));
  c->predecessors->Append(Word(a));
}

// The edge (a, b) now starts at c: b keeps its predecessor slot.
void ReseatEdge(IrBlock* a, IrBlock* b, IrBlock* c, CompileContext& ctx) {
  const int32_t p = IndexIn(b->predecessors, a);
  if (p < 0) Broken(ctx);
  b->predecessors->data[p] = Word(c);
  a->successors->RemoveValue(Word(b));
  c->successors->Append(Word(b));
}

// The (kind, value) pairs of a four-component float literal.
void SetFloatLiteral(ShaderGraph* g, IrInst* i, uint32_t slot, uint32_t bits) {
  const uint32_t values[4] = {bits, bits, bits, bits};
  i->SetSourceLiteralBits(g, slot, values);
}

// Mov of the destination register of def into the flag, after position in its block (or appended).
IrInst* FlagSet(ShaderGraph* g, int32_t flag, IrBlock* block, IrInst* after) {
  CompileContext& c = *g->context;
  if (!g->exitOneConstant) Broken(c);
  IrInst* set = IrInst::CreateDestSrc(kIrMove, g->Reg(0, flag), kMaskAll, g->exitOneConstant->OperandReg(0),
                                      kSelIdentity, c);
  if (after) {
    block->InsertInstrAfter(after, set);
    g->BindInstrRegisters(set);
  } else {
    g->AppendInstrToBlock(set, block);
  }
  return set;
}

void MakeConstants(ShaderGraph* g) {
  g->CreateZeroConstant();
  g->CreateOneConstant();
}

}  // namespace

// ---- shared pieces ----

IrInst* ShaderGraph::CreateZeroConstant() {
  IrInst* i = IrInst::CreateDestSrc(kIrMove, TakeFresh(), kMaskAll, nullptr, kSelIdentity, *context);
  SetFloatLiteral(this, i, 1, 0);
  AppendInstrToBlock(i, entryBlock);
  exitZeroConstant = i;
  return i;
}

IrInst* ShaderGraph::CreateOneConstant() {
  IrInst* i = IrInst::CreateDestSrc(kIrMove, TakeFresh(), kMaskAll, nullptr, kSelIdentity, *context);
  SetFloatLiteral(this, i, 1, kFloatOne);
  AppendInstrToBlock(i, entryBlock);
  exitOneConstant = i;
  return i;
}

int32_t ShaderGraph::AppendFlagReset(IrBlock* block) {
  if (!exitZeroConstant || !block) Broken(*context);
  VirtualReg* flag = TakeFresh();
  IrInst* reset =
      IrInst::CreateDestSrc(kIrMove, flag, kMaskAll, exitZeroConstant->OperandReg(0), kSelIdentity, *context);
  AppendInstrToBlock(reset, block);
  return flag->number;
}

IrInst* ShaderGraph::BuildFlagTest(int32_t flag, const IrInst* reference) {
  CompileContext& c = *context;
  const bool compare = c.target->capabilityFlags & kCompareConditionFlag;
  IrInst* t = IrInst::Create(compare ? kIrCompare : kIrTest, c);
  t->BindOperandReg(1, Reg(0, flag));
  t->SetOperandSwizzle(1, kSelXXXX);
  if (compare) {
    SetFloatLiteral(this, t, 2, 0);
    t->sourceCount = 2;
    t->classData[0] = kRelEq;
  } else {
    t->sourceCount = 1;
    // The kind of the test follows the condition of the if just left; none counts as integer.
    const uint32_t rel = reference ? reference->classData[0] : kRelIntEq;
    t->classData[0] = rel == kRelIntEq || rel == kRelIntNe ? kRelIntEq : kRelEq;
  }
  return t;
}

IrBlock* ShaderGraph::ReplaceWithJumpToFooter(CompileContext& c, IrBlock* k) {
  IrBlock* n = NewSimple(c, k->loopDepth);
  IrBlock* p = Need(Pred0(k), c);
  IrBlock* s = Succ0(k);
  bool inThen = false;
  auto* h = static_cast<IfHeaderBlock*>(Need(IrBlock::FindEnclosingHeader(k, &inThen), c));
  IrBlock* f = Need(h->footer, c);
  RetargetEdge(p, k, n, c);
  InsertBlockAfter(p, n);
  IrBlock* q = Pred0(f);
  if (inThen && q) {
    // The new block becomes the footer's predecessor 0: the end of the then arm.
    f->predecessors->data[0] = Word(n);
    f->predecessors->Append(Word(q));
    n->successors->Append(Word(f));
  } else {
    IrBlock::AddSuccessor(n, f);
  }
  if (s) IrBlock::RemoveSuccessor(k, s);
  IrBlock::Delete(k);
  if (p->IsIfHeader()) {
    if (inThen) h->thenArm = n;
    else h->elseArm = n;
  }
  return n;
}

void ShaderGraph::HoistBreakPastFooter(IrBlock* k, IrBlock* f) {
  CompileContext& c = *context;
  IrBlock* s = Need(Succ0(k), c);
  IrBlock* p = Need(Pred0(k), c);
  auto* loop = static_cast<LoopHeaderBlock*>(static_cast<BreakBlock*>(k)->target);
  bool inThen = false;
  IrBlock::FindEnclosingHeader(k, &inThen);
  IrBlock::RemoveSuccessor(p, k);
  IrBlock::RemoveSuccessor(k, s);
  // The arm now runs into the footer; the end of the then arm stays the footer's predecessor 0.
  IrBlock::AddSuccessor(p, f);
  if (inThen && f->predecessors->size > 1) {
    f->predecessors->RemoveAt(f->predecessors->size - 1);
    *f->predecessors->InsertAt(0) = Word(p);
  }
  IrBlock* after = Succ0(f);
  if (after && after->IsBreak() && static_cast<BreakBlock*>(after)->target == loop) {
    // A break of the other arm already stands after the footer: one break serves both.
    if (loop && loop->breakCount) --loop->breakCount;
  } else {
    // The footer led nowhere, so the arms that end in it leave the loop after it.
    auto* copy = static_cast<BreakBlock*>(k->Clone());
    if (copy->value) --copy->value;
    InsertBlockAfter(f, copy);
    IrBlock::AddSuccessor(f, copy);
    IrBlock::AddSuccessor(copy, s);
  }
  IrBlock::Delete(k);
}

// ---- the guard walk ----

void ShaderGraph::GuardRegionTails(IrBlock* stop, IrBlock* cur, int32_t flag, bool conditional, int32_t function,
                                   bool continueMode) {
  CompileContext& c = *context;
  if (!cur->HasSuccessors()) return;
  if (cur->IsLoopFooter()) cur = Need(LoopOf(cur)->postFooter, c);
  if (cur == stop) return;
  // Each level climbs out of one region; a well-formed graph has fewer levels than blocks.
  for (uint32_t left = c.blockCounter + 1;; --left) {
    if (!left) Broken(c);
    if (!cur->HasSuccessors()) return;
    IrBlock* pad = EnsureEmptySuccessor(cur);
    IrBlock* nxt = Need(Succ0(pad), c);
    IrBlock* last = nullptr;
    IrBlock* end = Need(IrBlock::FindRegionEndWithLast(conditional, function, nxt, &last), c);
    if (end->IsPostLoopFooter()) {
      if (!continueMode) {
        end = last;
        last = Need(Pred0(last), c);
      } else {
        end = Need(LoopOf(end)->footer, c);
      }
    }
    IrBlock* parent = IrBlock::EnclosingHeader(nxt);
    const IrInst* reference = cur->IsIfFooter() ? static_cast<IfFooterBlock*>(cur)->header->condition : nullptr;
    if (nxt != end) {
      IrInst* test = BuildFlagTest(flag, reference);
      IrBlock* p = Need(Pred0(nxt), c);
      const uint32_t d = nxt->loopDepth;
      if (!nxt->IsSimple()) nxt = EnsureEmptySuccessor(p);
      auto* g = IfHeaderBlock::ConstructWithCondition(c, test, parent, nxt);
      if (!p->IsSimple()) {
        IrBlock* q = NewSimple(c, p->loopDepth);
        InsertBlockAfter(p, q);
        IrBlock::SplitEdge(p, nxt, q);
        p = q;
      }
      IrBlock* e = NewSimple(c, d);
      IrBlock* f = g->footer;
      g->elseArm = e;
      g->loopDepth = f->loopDepth = d;
      InsertBlockAfter(p, g);
      InsertBlockAfter(last, e);
      InsertBlockAfter(e, f);
      IrBlock::AddSuccessor(g, e);
      // (p, nxt) becomes (p, g) in place; g already leads to nxt.
      const int32_t sp = IndexIn(p->successors, nxt);
      if (sp < 0) Broken(c);
      p->successors->data[sp] = Word(g);
      nxt->predecessors->RemoveValue(Word(p));
      g->predecessors->Append(Word(p));
      if (!last->IsBreak()) {
        // (last, end) becomes (last, f) and f takes last's place among end's predecessors.
        const int32_t sl = IndexIn(last->successors, end);
        const int32_t pe = IndexIn(end->predecessors, last);
        if (sl < 0 || pe < 0) Broken(c);
        last->successors->data[sl] = Word(f);
        f->predecessors->Append(Word(last));
        end->predecessors->data[pe] = Word(f);
        f->successors->Append(Word(end));
        IrBlock::AddSuccessor(e, f);
      } else {
        IrBlock::AddSuccessor(e, f);
        IrBlock::AddSuccessor(f, end);
      }
      if (!end->IsSimple() && !end->IsLoopFooter()) end = EnsureEmptySuccessor(Need(Pred0(end), c));
      BindInstrRegisters(test);
    }
    AddLoopExitTest(end, flag, reference, c, continueMode);
    if (end->IsBreak()) end = Need(Succ0(end), c);
    IrBlock* next = end->IsLoopFooter() ? Need(LoopOf(end)->postFooter, c) : end;
    if (next->IsBreak() || next == stop) return;
    cur = next;
  }
}

void ShaderGraph::AddLoopExitTest(IrBlock* end, int32_t flag, const IrInst* reference, CompileContext& c,
                                  bool continueMode) {
  if (continueMode) return;
  LoopHeaderBlock* l = LoopOf(end);
  if (!l) return;
  if (l->exitFlagBreak) {
    LoopHeaderBlock::MergeExitFlag(l, flag, c);
    return;
  }
  l->mergeTemp = TakeFresh()->number;
  IrInst* test = BuildFlagTest(flag, reference);
  IrBlock* s = Need(Succ0(l), c);
  IrBlock* post = Need(l->postFooter, c);
  IrBlock* b1 = NewSimple(c, l->loopDepth);
  IrBlock* b2 = NewSimple(c, l->loopDepth);
  IrBlock* b3 = NewSimple(c, l->loopDepth);
  auto* r = BreakBlock::Construct(l, 1u, c);
  r->loopDepth = l->loopDepth;
  IrBlock* parent = IrBlock::EnclosingHeader(l);
  auto* g = IfHeaderBlock::ConstructWithCondition(c, test, parent, b2);
  IrBlock* f = g->footer;
  g->elseArm = b3;
  g->loopDepth = f->loopDepth = l->loopDepth;
  InsertBlockAfter(l, b1);
  InsertBlockAfter(b1, g);
  InsertBlockAfter(g, b2);
  InsertBlockAfter(b2, b3);
  InsertBlockAfter(b3, r);
  InsertBlockAfter(r, f);
  // (l, s) becomes (l, b1); the body's first block keeps its predecessor slot, now for f.
  const int32_t sl = IndexIn(l->successors, s);
  const int32_t ps = IndexIn(s->predecessors, l);
  if (sl < 0 || ps < 0) Broken(c);
  l->successors->data[sl] = Word(b1);
  b1->predecessors->Append(Word(l));
  s->predecessors->data[ps] = Word(f);
  IrBlock::AddSuccessor(b1, g);
  IrBlock::AddSuccessor(g, b3);
  IrBlock::AddSuccessor(b3, r);
  IrBlock::AddSuccessor(b2, f);
  IrBlock::AddSuccessor(r, post);
  f->successors->Append(Word(s));
  BindInstrRegisters(test);
  ++l->breakCount;
  l->exitFlagBreak = r;
}

void LoopHeaderBlock::MergeExitFlag(LoopHeaderBlock* l, int32_t flag, CompileContext& c) {
  ShaderGraph* graph = c.graph;
  if (!graph || !l->exitFlagBreak) Broken(c);
  auto* g = static_cast<IfHeaderBlock*>(Need(IrBlock::EnclosingHeader(l->exitFlagBreak), c));
  IrBlock* p = Need(g->FirstPlainPredecessor(), c);
  IrInst* cond = g->condition;
  if (!cond || !cond->OperandReg(1)) Broken(c);
  const uint32_t sel = cond->GetOperandSwizzle(1);
  const uint32_t mask = cond->GetOperandSwizzle(0);
  VirtualReg* merge = graph->Reg(0, l->mergeTemp);
  if (!l->exitFlagMerge) {
    IrInst* mov = IrInst::CreateDestSrc(kIrMove, merge, mask, cond->OperandReg(1), sel, c);
    graph->AppendInstrToBlock(mov, p);
    l->exitFlagMerge = mov;
  }
  IrInst* add = IrInst::CreateDestSrc2(kIrAdd, merge, mask, merge, sel, graph->Reg(0, flag), kSelXXXX, c);
  graph->AppendInstrToBlock(add, p);
  cond->OperandReg(1)->RemoveUse(cond);
  cond->BindOperandReg(1, add->OperandReg(0));
  graph->BindInstrRegisters(cond);
}

// ---- the three lowerings ----

void ShaderGraph::LowerPendingExits() {
  CompileContext& c = *context;
  if (!callSites || !callSites->size) return;
  MakeConstants(this);
  while (callSites->size) {
    auto* x = reinterpret_cast<IrInst*>(callSites->data[callSites->size - 1]);
    callSites->RemoveAt(callSites->size - 1);
    IrBlock* b = x && x->TestFlag(kInstLinked) ? x->block : nullptr;
    if (!b) continue;  // already out of the program
    IrBlock* o = Need(OuterRegionHeader(b), c);
    const bool inIf = o->IsIfHeader();
    IrBlock* start = inIf ? Need(static_cast<IfHeaderBlock*>(o)->footer, c) : b;
    const bool conditional = inIf && x->Opcode() == kIrEarlyExit;
    const int32_t function = conditional ? -1 : int32_t(x->classData[0]);
    IrBlock* arm = nullptr;
    int32_t flag;
    if (conditional) {
      // Up to the if of the construct the exit leaves; the flag is cleared where its arm starts.
      IrBlock* h = o;
      bool inThen = false;
      do {
        h = Need(IrBlock::FindEnclosingHeader(h, &inThen), c);
      } while (!static_cast<IfHeaderBlock*>(h)->chainByte);
      auto* header = static_cast<IfHeaderBlock*>(h);
      arm = Need(inThen ? header->thenArm : header->elseArm, c);
    } else {
      // A region with nothing in front of it has no place for the reset.
      arm = Need(IrBlock::BlockBeforeOuterRegion(function, start), c);
    }
    flag = AppendFlagReset(arm);
    FlagSet(this, flag, b, x);
    x->UnlinkFromBlock();
    IrBlock* stop = Need(IrBlock::FindRegionEnd(conditional, function, Need(Succ0(arm), c), nullptr), c);
    GuardRegionTails(stop, start, flag, conditional, function, false);
  }
  InsertRegionPadBlocks(entryBlock, exitBlock);
}

void ShaderGraph::LowerBreaks() {
  CompileContext& c = *context;
  MakeConstants(this);
  for (IrListNode* n = blocks.tail.prev; n && n->prev; n = n->prev) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->IsLoopHeader()) continue;
    auto* l = static_cast<LoopHeaderBlock*>(b);
    GrowArray* list = l->pending;
    if (!l->breakCount || !list || !list->size) continue;
    const uint32_t listed = list->size;
    const bool flags = listed > 3 || l->unconditionalBreak;
    while (list->size) {
      auto* k = reinterpret_cast<IrBlock*>(list->data[list->size - 1]);
      list->RemoveAt(list->size - 1);
      IrBlock* o = k ? OuterRegionHeader(k) : nullptr;
      if (!o || !o->IsIfHeader()) continue;
      IrBlock* footer = Need(static_cast<IfHeaderBlock*>(o)->footer, c);
      // A footer that leads nowhere, or only to a break moved past it from the other arm.
      IrBlock* after = Succ0(footer);
      if (!after || (after->IsBreak() && static_cast<BreakBlock*>(after)->target == l)) {
        HoistBreakPastFooter(k, footer);
      } else if (flags) {
        IrBlock* a = Need(IrBlock::BlockBeforeOuterRegion(-1, Need(Succ0(k), c)), c);
        IrBlock* loop = Need(Succ0(a), c);
        if (!loop->IsLoopHeader()) Broken(c);
        auto* lh = static_cast<LoopHeaderBlock*>(loop);
        const int32_t flag = AppendFlagReset(a);
        IrBlock* jump = ReplaceWithJumpToFooter(c, k);
        FlagSet(this, flag, jump, nullptr);
        if (lh->breakCount) --lh->breakCount;
        GuardRegionTails(Need(lh->postFooter, c), footer, flag, false, -1, false);
      }
    }
  }
  InsertRegionPadBlocks(entryBlock, exitBlock);
}

void ShaderGraph::LowerContinues() {
  CompileContext& c = *context;
  if (!continueBlocks || !continueBlocks->size) return;
  MakeConstants(this);
  while (continueBlocks->size) {
    auto* k = reinterpret_cast<IrBlock*>(continueBlocks->data[continueBlocks->size - 1]);
    continueBlocks->RemoveAt(continueBlocks->size - 1);
    if (!k) continue;
    // A continue outside every if of its loop only repeats what the loop's end does; it stays.
    IrBlock* o = Need(OuterRegionHeader(k), c);
    if (!o->IsIfHeader()) continue;
    IrBlock* f = Need(static_cast<IfHeaderBlock*>(o)->footer, c);
    auto* loop = static_cast<LoopHeaderBlock*>(static_cast<ContinueBlock*>(k)->target);
    if (!f->HasSuccessors() && f->IsIfFooter()) {
      // The footer leads nowhere: the arm runs into it and the footer goes on to the loop footer.
      IrBlock* s = Need(Succ0(k), c);
      IrBlock* p = Need(Pred0(k), c);
      bool inThen = false;
      IrBlock::FindEnclosingHeader(k, &inThen);
      if (IrBlock::HasEdge(f, s)) IrBlock::RemoveSuccessor(k, s);
      else ReseatEdge(k, s, f, c);
      RetargetEdge(p, k, f, c);
      if (inThen && f->predecessors->size > 1) {
        f->predecessors->RemoveAt(f->predecessors->size - 1);
        *f->predecessors->InsertAt(0) = Word(p);
      }
      IrBlock::Delete(k);
      if (loop && loop->continueCount) --loop->continueCount;
      continue;
    }
    IrBlock* a = Need(IrBlock::BlockBeforeOuterRegion(-1, Need(Succ0(k), c)), c);
    IrBlock* l = Need(Succ0(a), c);
    if (!l->IsLoopHeader()) Broken(c);
    auto* lh = static_cast<LoopHeaderBlock*>(l);
    IrBlock* s = Need(Succ0(l), c);
    // Cleared in the body's first block, so the flag never carries into the next iteration.
    const int32_t flag = AppendFlagReset(s);
    IrBlock* jump = ReplaceWithJumpToFooter(c, k);
    FlagSet(this, flag, jump, nullptr);
    if (lh->continueCount) --lh->continueCount;
    GuardRegionTails(Need(lh->postFooter, c), f, flag, false, -1, true);
  }
  InsertRegionPadBlocks(entryBlock, exitBlock);
}
