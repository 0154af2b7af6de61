// Output-scale push-down (a result multiplier moved from adds, multiplies and mads into the
// producers of their sources) and the rebuilding of partial writes as one component combine.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kMaxReceivers = 16;   // producers of one source's components
constexpr uint32_t kChainBound = 64;     // steps through moves and trailing chains
constexpr uint32_t kWorklistBound = 4096;

uint32_t Byte(uint32_t w, uint32_t i) { return (w >> (8 * i)) & 0xFFu; }

bool WritesAny(const IrInst* d, uint32_t flags) {
  for (uint32_t c = 0; c < 4; ++c)
    if (Byte(flags, c) && d->DestWritesComponent(c)) return true;
  return false;
}

bool IsSkippableMove(const IrInst* p) {
  for (int32_t t : {p->OperandRegType(0), p->OperandRegType(1)})
    if (t == 83 || t == 95) return false;
  return p->IsMoveLike() && p->IsPlainIdentityDef() && !p->HasOutputModifier() && !p->TestFlag(kInstFixedA) &&
         !p->TestFlag(kInstTrailingSource) && p->IsVisitedInPass() && p->SourceDef(1);
}

// The producers of the components that can each take scale k; uses is the count the start may
// have (both sources of one add may read it).
bool CollectProducers(IrInst* p, int32_t k, uint32_t flags, ShaderGraph* g, uint32_t uses, IrInst** out,
                      uint32_t* count) {
  CompileContext& c = *g->context;
  for (uint32_t step = 0; p; ++step) {
    if (step == kChainBound) return false;
    while (uses == 1 && IsSkippableMove(p)) {
      p = p->SourceDef(1);
      if (++step == kChainBound) return false;
    }
    if (!p->DescHas(kFb0, 0x80) || p->PendingUses() != uses || (uses == 1 && !p->IsVisitedInPass()) || p->clamp)
      return false;
    if (c.target && !c.target->AcceptsOutputScale(k + p->outputScale, p->Opcode(), c)) return false;
    bool known = false;
    for (uint32_t j = 0; j < *count; ++j) known |= out[j] == p;
    if (!known) {
      if (*count == kMaxReceivers) return false;
      out[(*count)++] = p;
    }
    uses = 1;
    IrInst* t = p->TrailingSourceDef();
    while (t && !WritesAny(t, flags)) {
      t = t->TrailingSourceDef();
      if (++step == kChainBound) return false;
    }
    p = t;
  }
  return true;
}

bool CanTake(IrInst* p, int32_t k, uint32_t flags, ShaderGraph* g, uint32_t uses) {
  IrInst* found[kMaxReceivers];
  uint32_t n = 0;
  return p && CollectProducers(p, k, flags, g, uses, found, &n);
}

void GiveScale(IrInst* p, int32_t k, uint32_t flags, ShaderGraph* g, uint32_t uses) {
  IrInst* found[kMaxReceivers];
  uint32_t n = 0;
  if (!CollectProducers(p, k, flags, g, uses, found, &n)) return;
  for (uint32_t j = 0; j < n; ++j) found[j]->outputScale += k;
  ++g->scalePushCount;
}

uint32_t ReadFlags(const IrInst* w, uint32_t i) { return Swizzle::ToComponentFlags(w->GetOperandSwizzle(i)); }

void BypassSimpleMove(IrInst* w, uint32_t i, ShaderGraph* g) {
  IrInst* m = w->SourceDef(i);
  if (!m || !m->IsSimpleMoveForAlloc() || int32_t(g->copyPropCount) >= g->context->copyPropLimit) return;
  IrInst* s = m->SourceDef(1);
  if (!s) return;
  ++g->copyPropCount;
  w->SetSourceDef(i, s, true);
  w->SetOperandNumberType(i, s->OperandRegNumber(0), s->OperandRegType(0));
  w->SetSourceNeg(i, w->SourceNeg(i) != m->SourceNeg(1));
  m->RemoveIfDead(*g->context, false);
}

}  // namespace

bool IrInst::CanMoveScaleInto(IrInst* p, int32_t k, uint32_t flags, ShaderGraph* g) {
  return CanTake(p, k, flags, g, 1);
}

void IrInst::MoveScaleInto(IrInst*, IrInst* p, int32_t k, uint32_t flags, ShaderGraph* g) {
  GiveScale(p, k, flags, g, 1);
}

void IrInst::MoveMulScale(IrInst* m, uint32_t a, uint32_t b, ShaderGraph* g) {
  IrInst* q = m->SourceDef(a);
  IrInst* r = m->SourceDef(b);
  // The move's scale is taken off it, so nothing else may read it.
  if (!q || !r || q == r || !q->IsMoveLike() || q->clamp || q->TestFlag(kInstTrailingSource) || !q->outputScale ||
      !q->IsVisitedInPass())
    return;
  const int32_t d = q->outputScale;
  if (!CanMoveScaleInto(r, d, ReadFlags(m, b), g)) return;
  MoveScaleInto(q, r, d, ReadFlags(m, b), g);
  q->outputScale = 0;
}

bool IrInst::PushOutputScaleDown(IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  GrowArray* work = GrowArray::Create(c.PassArena(), 8);
  work->Append(reinterpret_cast<uintptr_t>(d));
  bool result = false;
  for (uint32_t steps = 0; work->size && steps < kWorklistBound; ++steps) {
    auto* w = reinterpret_cast<IrInst*>(work->data[--work->size]);
    const int32_t k = w->outputScale;
    IrInst* gd = w->SourceDef(1);
    IrInst* hd = w->SourceDef(2);
    if (!gd || !hd) continue;
    const uint32_t gf = ReadFlags(w, 1), hf = ReadFlags(w, 2);
    switch (w->Opcode()) {
      case 17: {
        if (!k) break;
        const uint32_t uses = gd == hd ? 2 : 1;
        if (!CanTake(gd, k, gf | (gd == hd ? hf : 0), g, uses) || (gd != hd && !CanTake(hd, k, hf, g, 1))) break;
        w->outputScale = 0;
        if (w == d) result = true;
        GiveScale(gd, k, gf | (gd == hd ? hf : 0), g, uses);
        work->Append(reinterpret_cast<uintptr_t>(gd));
        if (hd != gd) {
          GiveScale(hd, k, hf, g, 1);
          work->Append(reinterpret_cast<uintptr_t>(hd));
        }
        break;
      }
      case 18: {
        if (!gd->IsVisitedOrPinned() || !hd->IsVisitedOrPinned() || gd == hd) break;
        MoveMulScale(w, 1, 2, g);
        MoveMulScale(w, 2, 1, g);
        if (!k) break;
        IrInst* receiver = CanMoveScaleInto(gd, k, gf, g) ? gd : CanMoveScaleInto(hd, k, hf, g) ? hd : nullptr;
        if (!receiver) break;
        MoveScaleInto(w, receiver, k, receiver == gd ? gf : hf, g);
        w->outputScale = 0;
        work->Append(reinterpret_cast<uintptr_t>(receiver));
        break;
      }
      case 19: {
        IrInst* third = w->SourceDef(3);
        if (!third || !gd->IsVisitedOrPinned() || !hd->IsVisitedOrPinned() || gd == hd) break;
        MoveMulScale(w, 1, 2, g);
        MoveMulScale(w, 2, 1, g);
        BypassSimpleMove(w, 1, g);
        BypassSimpleMove(w, 2, g);
        gd = w->SourceDef(1);
        hd = w->SourceDef(2);
        third = w->SourceDef(3);
        if (!k || third == gd || third == hd) break;
        const uint32_t tf = ReadFlags(w, 3);
        if (!CanMoveScaleInto(third, k, tf, g)) break;
        IrInst* receiver = CanMoveScaleInto(gd, k, gf, g) ? gd : CanMoveScaleInto(hd, k, hf, g) ? hd : nullptr;
        if (!receiver) break;
        MoveScaleInto(w, receiver, k, receiver == gd ? gf : hf, g);
        MoveScaleInto(w, third, k, tf, g);
        w->outputScale = 0;
        work->Append(reinterpret_cast<uintptr_t>(receiver));
        work->Append(reinterpret_cast<uintptr_t>(third));
        break;
      }
      default:
        break;
    }
  }
  return result;
}

bool IrInst::CombineTiedDef(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  IrInst* t = d->TrailingSourceDef();
  IrInst* s = d->SourceDef(1);
  if (!u || u->IsPhi() || !t || !s || !RegTypeIsAllocatable(d->OperandRegType(0))) return false;
  // Only the move over a plain value is rebuilt; the other shapes are left as they are.
  if (!d->IsMoveLike() || !IsPlainSource(d) || t->IsComponentSelect() || d->sourceCount != 2) return false;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p) && !t->DestWritesComponent(p) && t->TrailingSourceDef()) return false;
  uint32_t mask = d->DestMask();
  uint32_t tSel = kSelNoneRead;
  for (uint32_t p = 0; p < 4; ++p)
    if (t->DestWritesComponent(p) && !d->DestWritesComponent(p)) {
      mask = (mask & ~(0xFFu << (8 * p)));
      tSel = (tSel & ~(0xFFu << (8 * p))) | p << (8 * p);
    }
  uint32_t sSel = d->GetOperandSwizzle(1);
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) sSel = (sSel & ~(0xFFu << (8 * p))) | 4u << (8 * p);
  ++g->combineCount;
  const bool moveBelow = t->IsMoveLike();
  // Same storage, id and readers: source 1 is the trailing value on its components, source 2 the
  // moved value on the move's.
  const IrOperand sOp = *d->Operand(1);
  const IrOperand tOp = *d->Operand(2);
  d->ClearFlag(kInstTrailingSource);
  d->SetOpcode(157);
  d->SetOperand(1, tOp);
  d->SetOperandSwizzle(1, tSel);
  d->SetOperand(2, sOp);
  d->SetOperandSwizzle(2, sSel);
  d->SetOperandNumberType(0, d->OperandRegNumber(0), 59);
  d->SetOperandSwizzle(0, mask);
  if (moveBelow) PropagateCopyAtLink(u, i, d, g, nullptr);
  return true;
}

bool IrInst::CombineTiedSource(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrInst* t = d->TrailingSourceDef();
  if (!u || (t && t->IsComponentSelect())) {
    // Rebuilding over a combine is not built; a phi reading a combine reads a move of it.
    return false;
  }
  if (!u->IsPhi() || !d->IsComponentSelect() || u->SourceDef(i) != d) return false;
  IrInst* m = IrInst::Create(48, c);
  m->defFlag = 1;
  m->SetOperandNumberType(0, int32_t(m->id), 0);
  m->SetOperandSwizzle(0, d->DestMask());
  m->sourceCount = 1;
  m->SetSourceDefRaw(1, d);
  m->SetOperandNumberType(1, d->OperandRegNumber(0), d->OperandRegType(0));
  m->SetOperandSwizzle(1, kSelIdentity);
  m->ClearUnwrittenSourceSelects();
  m->flags[0] |= 0x10000000u;
  if (u->TestFlag(kInstPinned)) m->SetFlag(kInstPinned);
  m->counter = g->passCounter;
  if (g->KeepsUseLists()) m->uses = GrowArray::Create(c.PassArena(), 2);
  d->block->InsertInstrAfter(d, m);
  m->SetFlag(kInstLinked);
  if (d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(m));
  // The phi's read moves from d to the new move: d's count stays, the move gains one.
  if (d->uses) d->uses->RemoveValue(reinterpret_cast<uintptr_t>(u));
  u->SetSourceDefRaw(i, m);
  u->SetOperandNumberType(i, int32_t(m->id), 0);
  if (m->uses) m->uses->Append(reinterpret_cast<uintptr_t>(u));
  m->AddUse();
  return false;
}
