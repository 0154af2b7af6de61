// If-conversion: small approved if regions become straight-line code whose footer phis are
// selects on the condition, and an earlier if on the same condition gives its code to a later one.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

constexpr uint32_t kIrAdd = 17;
constexpr uint32_t kIrSelectGe = 36;      // source 1 >= 0 picks source 2
constexpr uint32_t kIrSelectLogical = 256;
constexpr uint32_t kIrCompareBranch = 134;
constexpr uint32_t kIrConditionValue = 135;
constexpr uint32_t kSwapOperands[8] = {0, 1, 4, 5, 2, 3, 6, 7};

bool Live(const IrInst* i) { return i && i->TestFlag(kInstLinked); }
uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }

void SetWord(IrBlock* b, bool successors, uint32_t k, IrBlock* to) {
  GrowArray* list = successors ? b->successors : b->predecessors;
  if (list && k < list->size) list->data[k] = W(to);
}

// Source k of the condition reads a literal zero in every component the condition reads.
bool ReadsZero(const IrInst* c, uint32_t k) {
  uint32_t kind = 0, value = 0;
  return k <= c->sourceCount && c->SourceDef(k) && c->SourceUniformLiteral(k, &kind, &value, c->DestMask()) &&
         (value & 0x7FFFFFFFu) == 0;
}

// The value a region's selects test, read as the given operand of an instruction.
struct ConditionValue {
  IrInst* def = nullptr;
  IrOperand operand{};
  bool integer = false;
  bool flip = false;
  uint32_t relation = 0;
};

bool OneSourceRelationConverts(uint32_t code) { return code == 0 || code == 6 || code == 7; }

// Moves every instruction of from but its sentinels to the end of to (or after position), in order.
IrInst* MoveInstrs(IrBlock* from, IrBlock* to, IrInst* after) {
  if (!from->startMarker) return after;
  for (IrListNode* n = from->startMarker->next; n && n != from->endMarker;) {
    IrListNode* next = n->next;
    auto* i = static_cast<IrInst*>(n);
    IrListNode::Unlink(i);
    if (after) to->InsertInstrAfter(after, i);
    else to->InsertInstrBefore(to->endMarker, i);
    i->block = to;
    after = i;
    n = next;
  }
  return after;
}

}  // namespace

uint32_t ChipInfo::BlockCost(const IrBlock* block) const { return block ? block->instrs.Count() : 0; }

void IrInst::ApplyRelationToSelect(const IrInst* compare, IrInst* select, CompileContext&) {
  IrOperand* s1 = select->Operand(1);
  // Under the absolute value a negate the operand already had means nothing: -|x| is wanted
  // either way, where inverting it would give |x| and always pick source 2.
  switch (compare->classData[0]) {
    case 0:
      s1->modifiers |= kModAbsolute | kModNegate;
      break;
    case 1:
      s1->modifiers |= kModAbsolute | kModNegate;
      SwapOperands(select, 2, 3);
      break;
    case 2:
      s1->modifiers ^= kModNegate;
      SwapOperands(select, 2, 3);
      break;
    case 4:
      SwapOperands(select, 2, 3);
      break;
    case 5:
      s1->modifiers ^= kModNegate;
      break;
    default:
      break;
  }
}

void ShaderGraph::RelinkRegionEdges() {
  CompileContext& c = *context;
  bool changed = false;
  for (IrListNode* n = blocks.head.next; n && n->next;) {
    auto* f = static_cast<IrBlock*>(n);
    n = n->next;
    if (!f->IsIfFooter() || f->IsSVariant()) continue;
    if (int64_t(ifConversionCount) >= int64_t(c.ifConversionLimit)) break;
    IfHeaderBlock* h = static_cast<IfFooterBlock*>(f)->header;
    if (!h || h->IsShortBreakOrContinueIf(nullptr) || !Live(h->condition)) continue;
    IrInst* cond = h->condition;
    const uint32_t op = cond->Opcode();
    // A one-source condition tests its value against zero only for the equal relations.
    if (op != kIrCompareBranch && (op != kIrConditionValue || !OneSourceRelationConverts(cond->classData[0]))) continue;
    if (op == kIrCompareBranch && cond->classData[0] > 7) continue;
    if (!h->thenArm || !h->elseArm || f->PredecessorCount() != 2 || f->SuccessorCount() < 1 ||
        h->PredecessorCount() < 1 || !c.target->ApproveIfConversion(h, c))
      continue;
    IrBlock *t = h->thenArm, *e = h->elseArm, *a = f->Predecessor(0), *b = f->Predecessor(1);
    bool swapped = false;
    // b ends the then arm when the arm's first block dominates it.
    if (t->Dominates(b)) {
      std::swap(a, b);
      swapped = true;
    }
    IrBlock *p = h->Predecessor(0), *s = f->Successor(0);
    // Arms that are blocks of their own, entered from the header and leaving to the footer.
    if (t == f || e == f || a == h || b == h || !p || !s || p->Successor(0) != h || s->Predecessor(0) != f) continue;
    // The condition value, settled before anything changes.
    ConditionValue v;
    v.relation = cond->classData[0];
    uint32_t source = 1;
    bool needAdd = false;
    if (op == kIrConditionValue) {
      v.integer = v.relation == 6 || v.relation == 7;
      v.flip = v.relation == 7;
    } else if (ReadsZero(cond, 2)) {
      source = 1;
    } else if (ReadsZero(cond, 1)) {
      source = 2;
      v.relation = kSwapOperands[v.relation];
      cond->classData[0] = v.relation;
    } else {
      needAdd = true;
    }
    if (v.flip) swapped = !swapped;
    // Relink in place: P, T ... a, E ... b, S.
    SetWord(p, true, 0, t);
    SetWord(t, false, 0, p);
    SetWord(s, false, 0, b);
    SetWord(b, true, 0, s);
    SetWord(a, true, 0, e);
    SetWord(e, false, 0, a);
    t->immediateDominator = p;
    e->immediateDominator = a;
    s->immediateDominator = b;
    // What the header computes besides its condition runs before the arms now.
    for (IrListNode* m = h->startMarker->next; m && m != h->endMarker;) {
      IrListNode* next = m->next;
      auto* i = static_cast<IrInst*>(m);
      if (i != cond) {
        IrListNode::Unlink(i);
        p->InsertInstrBefore(p->endMarker, i);
        i->block = p;
      }
      m = next;
    }
    IrInst* last = s->startMarker;
    if (needAdd) {
      IrInst* add = IrInst::Create(kIrAdd, c);
      add->defFlag = 1;
      add->ops[0] = cond->ops[0];
      add->SetOperandNumberType(0, int32_t(add->id), 0);
      add->SetOperandSwizzle(0, kSelAllWritten);
      add->ops[0].reg = nullptr;
      for (uint32_t k = 1; k <= 2; ++k) {
        add->SetOperand(k, *cond->Operand(k));
        add->SetSourceDefRaw(k, nullptr);
        add->SetSourceDef(k, cond->SourceDef(k), true);
      }
      add->sourceCount = 2;
      add->Operand(2)->modifiers ^= kModNegate;
      s->InsertInstrAfter(last, add);
      add->SetFlag(kInstLinked);
      if (KeepsUseLists()) add->uses = GrowArray::Create(c.PassArena(), 2);
      last = add;
      v.def = add;
      v.operand = IrOperand{};
      v.operand.number = add->OperandRegNumber(0);
      v.operand.type = add->OperandRegType(0);
      v.operand.SetSelector(kSelIdentity);
    } else {
      v.def = cond->SourceDef(source);
      v.operand = *cond->Operand(source);
      if (op == kIrConditionValue) {
        v.operand.modifiers = 0;
        if (v.relation == 0) v.operand.modifiers = kModNegate | kModAbsolute;
      }
    }
    // Each footer phi becomes a select in place.
    for (IrListNode* m = f->startMarker->next; m && m != f->endMarker;) {
      IrListNode* next = m->next;
      auto* phi = static_cast<IrInst*>(m);
      if (!phi->IsPhi()) break;
      m = next;
      if (!Live(phi) || phi->sourceCount < 2) continue;
      IrOperand thenOp = *phi->Operand(swapped ? 2 : 1), elseOp = *phi->Operand(swapped ? 1 : 2);
      IrListNode::Unlink(phi);
      const bool pinned = phi->TestFlag(kInstPinned);
      phi->SetOpcode(v.integer ? kIrSelectLogical : kIrSelectGe);
      if (pinned) phi->SetFlag(kInstPinned);
      IrOperand cv = v.operand;
      uint32_t sel = cv.Selector();
      for (uint32_t k = 0; k < 4; ++k)
        if (!phi->DestWritesComponent(k)) sel = (sel & ~(0xFFu << (8 * k))) | 4u << (8 * k);
      cv.SetSelector(sel);
      cv.def = nullptr;
      phi->SetOperand(1, cv);
      phi->SetOperand(2, thenOp);
      phi->SetOperand(3, elseOp);
      phi->sourceCount = 3;
      phi->SetSourceDef(1, v.def, true);
      if (op == kIrCompareBranch) IrInst::ApplyRelationToSelect(cond, phi, c);
      s->InsertInstrAfter(last, phi);
      phi->block = s;
      last = phi;
    }
    ++ifConversionCount;
    // The condition goes, and with it a value nothing reads any more.
    if (cond->TestFlag(kInstInFixedList) && fixedRegList) RemoveFixedDef(cond);
    cond->ClearFlag(kInstInFixedList);
    IrInst* old = op == kIrConditionValue || !needAdd ? cond->SourceDef(source) : nullptr;
    if (!KeepsUseLists())
      for (uint32_t k = 1; k <= cond->sourceCount; ++k)
        if (IrInst* d = cond->SourceDef(k)) d->DropUse();
    cond->Remove(c);
    if (Live(old) && !old->PendingUses() && !old->TestFlag(kInstInFixedList)) old->Remove(c);
    h->condition = nullptr;
    if (h->byteA && h->enclosing && h->enclosing->IsIfHeader()) static_cast<IfHeaderBlock*>(h->enclosing)->byteA = 1;
    MoveInstrs(f, s, last);
    IrBlock::Delete(h);
    IrBlock::Delete(f);
    changed = true;
    for (uint32_t steps = 0; steps < 1000 && p->SuccessorCount() == 1 && MergeSimplePair(p, p->Successor(0)); ++steps) {
    }
    n = blocks.head.next;  // the layout changed: start again; converted regions are gone
  }
  if (!changed) return;
  InvalidateOrders();
  RemoveDeadCode(false);
}

// ---- merging ifs on one condition ----

namespace {

bool SameCondition(const IrInst* a, const IrInst* b) {
  if (!Live(a) || !Live(b) || a->Opcode() != b->Opcode() || a->classData[0] != b->classData[0] ||
      a->sourceCount != b->sourceCount)
    return false;
  for (uint32_t k = 1; k <= a->sourceCount; ++k) {
    const IrOperand *x = a->Operand(k), *y = b->Operand(k);
    if (a->SourceDef(k) != b->SourceDef(k) || x->Selector() != y->Selector() ||
        (x->modifiers & (kModNegate | kModAbsolute)) != (y->modifiers & (kModNegate | kModAbsolute)))
      return false;
  }
  return true;
}

bool Dominates(const IrBlock* d, const IrBlock* b, uint32_t bound) {
  for (uint32_t steps = 0; b && steps <= bound; ++steps, b = b->immediateDominator)
    if (b == d) return true;
  return false;
}

// Every user of i lies below footer (dominated by it, not in it). Without a use list nothing is
// known, and nothing moves.
bool UsedOnlyBelow(const IrInst* i, const IrBlock* footer, uint32_t bound) {
  if (!i->uses) return !i->PendingUses();
  for (uint32_t k = 0; k < i->uses->size; ++k) {
    auto* u = reinterpret_cast<const IrInst*>(i->uses->data[k]);
    if (!u || !u->block || u->block == footer || !Dominates(footer, u->block, bound)) return false;
  }
  return true;
}

// Moves i to the start of to (after its phis), or right after the instruction moved before it.
void MoveAfter(IrInst* i, IrBlock* to, IrInst** previous) {
  IrListNode::Unlink(i);
  if (*previous) to->InsertInstrAfter(*previous, i);
  else to->InsertAfterPhis(i);
  i->block = to;
  i->SetFlag(kInstLinked);
  *previous = i;
}

void MoveToEnd(IrBlock* from, IrBlock* to) {
  for (IrListNode* n = from->startMarker->next; n && n != from->endMarker;) {
    auto* i = static_cast<IrInst*>(n);
    n = n->next;
    IrListNode::Unlink(i);
    to->InsertInstrBefore(to->endMarker, i);
    i->block = to;
    i->SetFlag(kInstLinked);
  }
}

}  // namespace

void ShaderGraph::MergeEqualConditionIfs() {
  const int32_t stamp = ++traversalStamp;
  const uint32_t bound = context->blockCounter + 4;
  for (IrListNode* n = blocks.head.next; n && n->next; n = n->next) {
    auto* qb = static_cast<IrBlock*>(n);
    if (!qb->IsIfHeader() || qb->visitStamp == stamp) continue;
    auto* q = static_cast<IfHeaderBlock*>(qb);
    if (!q->HasSingleEdgeFooter() || !q->footer || !Live(q->condition)) continue;
    IrBlock* after = q->footer->SuccessorCount() ? q->footer->Successor(0) : nullptr;
    bool stop = false;
    IrBlock* b = q->immediateDominator;
    for (uint32_t steps = 0; b && !stop && steps <= bound; ++steps) {
      if (b->IsCallBlock() || b->IsIfHeader() || b->IsLoopHeader()) break;
      if (b->IsIfFooter()) {
        IfHeaderBlock* k = static_cast<IfFooterBlock*>(b)->header;
        if (k && k->visitStamp != stamp && k->HasSingleEdgeFooter() && SameCondition(k->condition, q->condition) &&
            after) {
          // The code between the two ifs goes below the later one, when nothing of it is read
          // before that.
          IrInst* previous = nullptr;
          for (IrListNode* m = b->next; m && m != q && m->next && !stop; m = m->next) {
            auto* between = static_cast<IrBlock*>(m);
            for (IrListNode* in = between->startMarker->next; in && in != between->endMarker;) {
              auto* i = static_cast<IrInst*>(in);
              in = in->next;
              if (!Live(i) || i->IsPhi()) continue;
              if (i->TestFlag(kInstPinnedDef)) break;
              if (!UsedOnlyBelow(i, q->footer, bound)) {
                stop = true;
                break;
              }
              MoveAfter(i, after, &previous);
            }
          }
          if (stop) break;
          bool movable = true;
          for (IrListNode* in = b->startMarker->next; in && in != b->endMarker && movable; in = in->next)
            movable = UsedOnlyBelow(static_cast<IrInst*>(in), q->footer, bound);
          if (movable) {
            for (IrListNode* in = b->endMarker->prev; in && in != b->startMarker;) {
              auto* i = static_cast<IrInst*>(in);
              in = in->prev;
              IrListNode::Unlink(i);
              q->footer->PrependInstr(i);
              i->block = q->footer;
              i->SetFlag(kInstLinked);
            }
            MoveToEnd(k->thenArm, q->thenArm);
            MoveToEnd(k->elseArm, q->elseArm);
            k->visitStamp = stamp;
          }
        }
        b = k ? k->immediateDominator : b->immediateDominator;
        continue;
      }
      if (b->IsLoopFooter()) {
        IrBlock* header = b->Partner();
        b = header ? header->immediateDominator : nullptr;
        continue;
      }
      b = b->immediateDominator;
    }
  }
}
