// Output-scale push-down (a result multiplier moved from adds, multiplies and mads into the
// producers of their sources) and the rebuilding of partial writes as one component combine.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kMaxReceivers = 16;   // producers of one source's components
constexpr uint32_t kChainBound = 64;     // steps through moves and trailing chains
constexpr uint32_t kWorklistBound = 4096;
constexpr uint32_t kMaxPieces = 8;      // sources of a combine built here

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
        if (!receiver) return result;  // a mad that keeps its scale ends the push-down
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

namespace {

uint32_t PutByte(uint32_t w, uint32_t i, uint32_t v) { return (w & ~(0xFFu << (8 * i))) | ((v & 0xFFu) << (8 * i)); }

// One source of a combine being built: the definition and the operand that reads it.
struct Piece {
  IrInst* def;
  IrOperand op;
};

Piece PieceOf(const IrInst* x, uint32_t k, uint32_t selector) {
  Piece p{x->SourceDef(k), *x->Operand(k)};
  p.op.SetSelector(selector);
  return p;
}

Piece PieceReading(IrInst* def, uint32_t selector) {
  Piece p{def, {}};
  p.op.reg = def->OperandReg(0);
  p.op.number = def->OperandRegNumber(0);
  p.op.type = def->OperandRegType(0);
  p.op.SetSelector(selector);
  return p;
}

void AddReader(IrInst* def, IrInst* reader) {
  def->AddUse();
  if (def->uses) def->uses->Append(reinterpret_cast<uintptr_t>(reader));
}

void DropReader(IrInst* def, IrInst* reader) {
  if (def->uses) def->uses->RemoveValue(reinterpret_cast<uintptr_t>(reader));
  def->DropUse();
}

// d's storage becomes a combine (157, type 59) of the pieces writing mask: its id, use counter, use
// list, kept mark and place stay, so its readers read the combine. The new reads are taken before
// the old ones are given back, so a definition read by both never looks dead on the way.
void RebuildAsCombine(IrInst* d, const Piece* pieces, uint32_t n, uint32_t mask, ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrInst* old[kMaxPieces];
  const uint32_t oldCount = d->sourceCount;
  for (uint32_t k = 0; k < oldCount; ++k) old[k] = d->SourceDef(k + 1);
  for (uint32_t k = 0; k < n; ++k) AddReader(pieces[k].def, d);
  for (uint32_t k = 0; k < oldCount; ++k)
    if (old[k]) DropReader(old[k], d);
  const uint32_t id = d->id;
  const uint32_t counter = d->counter;
  GrowArray* uses = d->uses;
  const bool kept = d->TestFlag(kInstPinned);
  const IrOperand dest = d->ops[0];
  IrBlock* b = d->block;
  IrListNode* before = d->prev;
  d->UnlinkFromBlock();
  d->Construct(157, c);
  d->id = id;
  d->counter = counter;
  d->uses = uses;
  d->defFlag = 1;
  d->ops[0] = dest;
  d->SetOperandNumberType(0, dest.number, 59);
  d->SetOperandSwizzle(0, mask);
  d->sourceCount = n;
  for (uint32_t k = 0; k < n; ++k) {
    d->SetOperand(k + 1, pieces[k].op);
    d->SetSourceDefRaw(k + 1, pieces[k].def);
  }
  if (kept) d->SetFlag(kInstPinned);
  IrListNode::LinkAfter(d, before);
  d->block = b;
  d->SetFlag(kInstLinked);
}

// Literal components of x's source 1 that the target takes inline; a source of another register
// type has none to place.
bool LiteralsFit(const IrInst* x, CompileContext& c) {
  const IrInst* s = x->SourceDef(1);
  const int32_t type = s ? s->OperandRegType(0) : -1;
  if (type != kRegTypeConst && type != kRegTypeLiteral && type != kRegTypeEnc) return true;
  return IrInst::SourceLiteralFitsTarget(1, x, c.graph);
}

// A move below a partial write that can be read past: plain, with no trailing value of its own.
bool IsPassableMove(const IrInst* t, CompileContext& c) {
  return t->IsMoveLike() && IrInst::IsPlainSource(t) && !t->TestFlag(kInstTrailingSource) && t->SourceDef(1) &&
         !t->DestHasSpecialSelect() && LiteralsFit(t, c);
}

// The selector that reads d's own components of a value written in place (unused elsewhere).
uint32_t OwnComponents(const IrInst* d) {
  uint32_t sel = kSelNoneRead;
  for (uint32_t p = 0; p < 4; ++p)
    if (d->DestWritesComponent(p)) sel = PutByte(sel, p, p);
  return sel;
}

// The union of d's components and those t supplies under it.
uint32_t UnionMask(const IrInst* d, const IrInst* t) {
  uint32_t mask = d->DestMask();
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p) && t->DestWritesComponent(p)) mask = PutByte(mask, p, 0);
  return mask;
}

// Selector s with d's components marked unused.
uint32_t WithoutOwn(const IrInst* d, uint32_t s) {
  for (uint32_t p = 0; p < 4; ++p)
    if (d->DestWritesComponent(p)) s = PutByte(s, p, 4);
  return s;
}

// Selector s on t's components that d does not write (unused elsewhere).
uint32_t OnSupplied(const IrInst* d, const IrInst* t, uint32_t s) {
  uint32_t out = kSelNoneRead;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p) && t->DestWritesComponent(p)) out = PutByte(out, p, Byte(s, p));
  return out;
}

}  // namespace

bool IrInst::CombineTiedDef(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrInst* t = d->TrailingSourceDef();
  if (!u || u->IsPhi() || !t || t == d || !RegTypeIsAllocatable(d->OperandRegType(0))) return false;
  if (d->TestFlag(kInstFixedA) || d->TestFlag(kInstInFixedList) || d->DestHasSpecialSelect()) return false;
  const uint32_t mask = UnionMask(d, t);
  Piece pieces[kMaxPieces];
  uint32_t n = 0;
  const bool moveLike = d->IsMoveLike();
  // The storage becomes the combine of the pieces, the trailing value goes when nothing else reads
  // it, and the user reads past the combine where that is asked.
  auto combine = [&](bool propagate) {
    ++g->combineCount;
    RebuildAsCombine(d, pieces, n, mask, g);
    t->RemoveIfDead(c, g->KeepsUseLists());  // with lists the removal gives the counts back
    if (propagate) PropagateCopyAtLink(u, i, d, g, nullptr);
    return true;
  };
  if (moveLike && d->SourceCount() == 1 && d->sourceCount == 2 && IsPlainSource(d) && d->SourceDef(1)) {
    uint32_t dSel = d->GetOperandSwizzle(1);
    for (uint32_t p = 0; p < 4; ++p)
      if (!d->DestWritesComponent(p)) dSel = PutByte(dSel, p, 4);
    if (LiteralsFit(d, c)) {
      // The components neither writes would come from further down the chain, which the combine
      // has no place for.
      for (uint32_t p = 0; p < 4; ++p)
        if (!d->DestWritesComponent(p) && !t->DestWritesComponent(p) && t->TrailingSourceDef()) return false;
      if (t->IsComponentSelect()) {
        const uint32_t own = t->sourceCount - (t->TestFlag(kInstTrailingSource) ? 1u : 0u);
        if (own == 0 || own + 1 > kMaxPieces) return false;
        for (uint32_t k = 1; k <= own; ++k) {
          if (!t->SourceDef(k)) return false;
          pieces[n++] = PieceOf(t, k, WithoutOwn(d, t->GetOperandSwizzle(k)));
        }
      } else {
        pieces[n++] = PieceOf(d, d->sourceCount, OnSupplied(d, t, kSelIdentity));
      }
      pieces[n++] = PieceOf(d, 1, dSel);
      return combine(t->IsMoveLike());
    }
    // A literal the combine cannot carry beside the trailing value: read past a plain move below.
    if (!IsPassableMove(t, c)) return false;
    pieces[n++] = PieceOf(d, 1, dSel);
    pieces[n++] = PieceOf(t, 1, OnSupplied(d, t, t->GetOperandSwizzle(1)));
    return combine(true);
  }
  if (moveLike || d->IsPhi() || d->IsComponentSelect() || !IsPassableMove(t, c)) return false;
  if (d->sourceCount < 2 || d->sourceCount - 1 > kMaxPieces) return false;
  // The computation goes into a clone without the trailing value; the storage combines the clone's
  // components with the move's source on the rest.
  IrInst* clone = IrInst::Clone(d, c, false);
  clone->uses = g->KeepsUseLists() ? GrowArray::Create(c.PassArena(), 2) : nullptr;
  clone->ClearOperand(clone->sourceCount);
  --clone->sourceCount;
  clone->ClearFlag(kInstTrailingSource);
  clone->ClearFlag(kInstInFixedList);
  clone->SetOperandNumberType(0, int32_t(clone->id), d->OperandRegType(0));
  clone->counter = g->passCounter;
  for (uint32_t k = 1; k <= clone->sourceCount; ++k)
    if (IrInst* s = clone->SourceDef(k)) AddReader(s, clone);
  d->block->InsertInstrBefore(d, clone);
  clone->SetFlag(kInstLinked);
  pieces[n++] = PieceReading(clone, OwnComponents(d));
  pieces[n++] = PieceOf(t, 1, OnSupplied(d, t, t->GetOperandSwizzle(1)));
  return combine(true);
}

namespace {

// A move of v placed right after it for a reader that may not read a combine directly.
IrInst* MoveAfter(IrInst* v, const IrInst* reader, ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrInst* m = IrInst::Create(48, c);
  m->defFlag = 1;
  m->SetOperandNumberType(0, int32_t(m->id), 0);
  m->SetOperandSwizzle(0, v->DestMask());
  m->sourceCount = 1;
  m->SetSourceDefRaw(1, v);
  m->SetOperandNumberType(1, v->OperandRegNumber(0), v->OperandRegType(0));
  m->SetOperandSwizzle(1, kSelIdentity);
  m->ClearUnwrittenSourceSelects();
  m->flags[0] |= 0x10000000u;
  if (reader->TestFlag(kInstPinned)) m->SetFlag(kInstPinned);
  m->counter = g->passCounter;
  if (g->KeepsUseLists()) m->uses = GrowArray::Create(c.PassArena(), 2);
  v->block->InsertInstrAfter(v, m);
  m->SetFlag(kInstLinked);
  AddReader(v, m);
  return m;
}

// Moves u's read at slot i from its definition to r, with the counts and lists.
void Reread(IrInst* u, uint32_t i, IrInst* r) {
  if (IrInst* old = u->SourceDef(i)) DropReader(old, u);
  u->SetSourceDefRaw(i, r);
  u->SetOperandNumberType(i, r->OperandRegNumber(0), r->OperandRegType(0));
  AddReader(r, u);
}

bool AllSourcesEnc(const IrInst* d) {
  for (uint32_t k = 1; k <= d->sourceCount; ++k) {
    const IrInst* s = d->SourceDef(k);
    if (!s || s->OperandRegType(0) != kRegTypeEnc) return false;
  }
  return d->sourceCount > 0;
}

// The trailing combine t's sources folded into d's storage beside a clone of d's own computation.
bool RebuildOverCombine(IrInst* u, uint32_t i, IrInst* d, IrInst* t, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (d->IsPhi() || d->IsComponentSelect() || d->TestFlag(kInstFixedA) || d->TestFlag(kInstInFixedList) ||
      d->DestHasSpecialSelect() || d->sourceCount < 2)
    return false;
  const bool tTrailing = t->TestFlag(kInstTrailingSource);
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p) && !t->DestWritesComponent(p) && tTrailing) return false;
  const uint32_t own = t->sourceCount - (tTrailing ? 1u : 0u);
  if (own == 0 || own + 1 > kMaxPieces) return false;
  for (uint32_t k = 1; k <= own; ++k)
    if (!t->SourceDef(k)) return false;
  IrInst* first = t->SourceDef(1);
  const uint32_t firstSel = OnSupplied(d, t, t->GetOperandSwizzle(1));
  // The clone can carry the first value as its own previous value only where it reads it in place.
  bool inPlace = first->OperandRegType(0) == 0;
  for (uint32_t p = 0; p < 4; ++p)
    if (Byte(firstSel, p) != 4 && Byte(firstSel, p) != p) inPlace = false;
  IrInst* clone = IrInst::Clone(d, c, false);
  clone->uses = g->KeepsUseLists() ? GrowArray::Create(c.PassArena(), 2) : nullptr;
  clone->ClearFlag(kInstInFixedList);
  clone->SetOperandNumberType(0, int32_t(clone->id), d->OperandRegType(0));
  clone->counter = g->passCounter;
  if (inPlace) {
    clone->SetSourceDefRaw(clone->sourceCount, first);
    clone->SetOperandNumberType(clone->sourceCount, first->OperandRegNumber(0), first->OperandRegType(0));
    clone->SetOperandSwizzle(clone->sourceCount, kSelIdentity);
  } else {
    clone->ClearOperand(clone->sourceCount);
    --clone->sourceCount;
    clone->ClearFlag(kInstTrailingSource);
  }
  for (uint32_t k = 1; k <= clone->sourceCount; ++k)
    if (IrInst* s = clone->SourceDef(k)) AddReader(s, clone);
  d->block->InsertInstrBefore(d, clone);
  clone->SetFlag(kInstLinked);
  Piece pieces[kMaxPieces];
  uint32_t n = 0;
  if (inPlace) {
    uint32_t sel = OwnComponents(d);
    for (uint32_t p = 0; p < 4; ++p)
      if (Byte(firstSel, p) != 4) sel = PutByte(sel, p, p);
    pieces[n++] = PieceReading(clone, sel);
  } else {
    pieces[n++] = PieceOf(t, 1, WithoutOwn(d, firstSel));
    pieces[n++] = PieceReading(clone, OwnComponents(d));
  }
  for (uint32_t k = 2; k <= own; ++k) pieces[n++] = PieceOf(t, k, WithoutOwn(d, OnSupplied(d, t, t->GetOperandSwizzle(k))));
  ++g->combineCount;
  RebuildAsCombine(d, pieces, n, UnionMask(d, t), g);
  t->RemoveIfDead(c, g->KeepsUseLists());  // with lists the removal gives the counts back
  bool changed = false;
  IrInst::CleanUpMove(d, g, &changed);
  if (u->SourceDef(i) == d) IrInst::PropagateCopyAtLink(u, i, d, g, nullptr);
  return true;
}

constexpr uint32_t kFloatOneBits = 0x3F800000u;

// The trailing combine t's literal components below an add, mul or mad d become d's own: each
// source of d reads a combine of its value and the literals 1.0 and 0.0 in spare lanes, chosen
// so that d computes 1 or 0 where t held it. Components of one further value x of t stay below
// d as its trailing source. False, with nothing changed, when the shape does not fit.
bool FillLiterals(IrInst* d, IrInst* t, ShaderGraph* g) {
  CompileContext& c = *g->context;
  const uint32_t op = d->Opcode();
  if (op < 17 || op > 19 || !d->TestFlag(kInstTrailingSource) || t->TestFlag(kInstTrailingSource)) return false;
  // A scaled result of 1.0 is no longer 1.0.
  if (d->outputScale) return false;
  const uint32_t n = d->SourceCount();
  if (n + 1 != d->sourceCount || n < 2 || n > 3) return false;
  const uint32_t trailingSel = d->GetOperandSwizzle(d->sourceCount);
  enum { kNone, kZero, kOne, kValue } kind[4] = {kNone, kNone, kNone, kNone};
  uint32_t valueSource = 0;
  bool anyOne = false, anyZero = false;
  for (uint32_t p = 0; p < 4; ++p) {
    if (d->DestWritesComponent(p) || !t->DestWritesComponent(p)) continue;
    // The previous value passes through in place.
    if (Byte(trailingSel, p) != 4 && Byte(trailingSel, p) != p) return false;
    uint32_t s = 1;
    while (s <= t->sourceCount && Byte(t->GetOperandSwizzle(s), p) == 4) ++s;
    if (s > t->sourceCount || s == 1 || !t->SourceDef(s)) return false;
    const IrInst* src = t->SourceDef(s);
    if (src->OperandRegType(0) == kRegTypeEnc) {
      uint32_t values[4] = {};
      const uint32_t skip = PutByte(0x01010101u, p, 0);
      if (!t->SourceLiteralValues(s, skip, false, values)) return false;
      if ((values[p] & 0x7FFFFFFFu) == 0) {
        kind[p] = kZero;
        anyZero = true;
      } else if (values[p] == kFloatOneBits) {
        kind[p] = kOne;
        anyOne = true;
      } else {
        return false;
      }
      continue;
    }
    // One further value, read in place and plain, can stay below.
    if ((valueSource && valueSource != s) || Byte(t->GetOperandSwizzle(s), p) != p || t->SourceHasModifier(s))
      return false;
    valueSource = s;
    kind[p] = kValue;
  }
  if (!anyOne && !anyZero) return false;
  // The sources that carry 1.0 where t held one.
  bool receives[4] = {false, false, false, false};
  if (anyOne) {
    if (op != 17 && d->SourceNeg(1) == d->SourceNeg(2)) receives[1] = receives[2] = true;
    else if (op == 19 && !d->SourceNeg(3)) receives[3] = true;
    else if (op == 17 && !d->SourceNeg(2)) receives[2] = true;
    else if (op == 17 && !d->SourceNeg(1)) receives[1] = true;
    else return false;
  }
  // Spare lanes of the combines: what d does not write.
  uint32_t spare[4], spareCount = 0;
  for (uint32_t p = 0; p < 4; ++p)
    if (!d->DestWritesComponent(p)) spare[spareCount++] = p;
  struct Plan {
    uint32_t count, value;  // the combine's form: its source count and first literal
  } plan[4] = {};
  for (uint32_t j = 1; j <= n; ++j) {
    if (!d->SourceDef(j)) return false;
    const bool three = anyOne && !(!anyZero && op == 18) && receives[j];
    plan[j] = {three ? 3u : 2u, receives[j] ? kFloatOneBits : 0u};
    if (spareCount < plan[j].count - 1) return false;
  }

  ++g->combineCount;
  IrInst* x = valueSource ? t->SourceDef(valueSource) : nullptr;
  uint32_t mask = d->DestMask();
  for (uint32_t p = 0; p < 4; ++p)
    if (kind[p] == kZero || kind[p] == kOne) mask = PutByte(mask, p, 0);
  for (uint32_t j = 1; j <= n; ++j) {
    IrInst* def = d->SourceDef(j);
    const uint32_t dSel = d->GetOperandSwizzle(j);
    const uint32_t first = spare[0], second = plan[j].count == 3 ? spare[1] : 4;
    uint32_t cMask = MakeSelector(1, 1, 1, 1), s1 = kSelNoneRead, newSel = kSelNoneRead;
    for (uint32_t p = 0; p < 4; ++p) {
      if (!d->DestWritesComponent(p)) continue;
      s1 = PutByte(s1, p, Byte(dSel, p));
      cMask = PutByte(cMask, p, 0);
      newSel = PutByte(newSel, p, p);
    }
    cMask = PutByte(cMask, first, 0);
    if (second < 4) cMask = PutByte(cMask, second, 0);
    // The lane that holds 1.0 and the one that holds 0.0 in this combine.
    const uint32_t oneLane = receives[j] ? first : 4;
    const uint32_t zeroLane = plan[j].count == 3 ? second : receives[j] ? 4 : first;
    for (uint32_t p = 0; p < 4; ++p) {
      if (kind[p] == kOne) newSel = PutByte(newSel, p, receives[j] ? oneLane : zeroLane);
      if (kind[p] == kZero) newSel = PutByte(newSel, p, zeroLane);
    }
    IrInst* piece = IrInst::CreateOpcode157(plan[j].count, cMask, def, g, c, plan[j].value);
    piece->SetOperandSwizzle(1, s1);
    piece->SetOperandSwizzle(2, PutByte(kSelNoneRead, first, first));
    if (second < 4) piece->SetOperandSwizzle(3, PutByte(kSelNoneRead, second, second));
    if (g->KeepsUseLists()) piece->uses = GrowArray::Create(c.PassArena(), 2);
    piece->counter = g->passCounter;  // d's read below is its one use
    d->block->InsertInstrBefore(d, piece);
    piece->SetFlag(kInstLinked);
    // A combine below reads through to the value behind it.
    if (def->IsComponentSelect()) IrInst::BypassCopy(def, piece, c);
    // d reads the combine where it read def; the combine holds def's own reference.
    AddReader(piece, d);
    DropReader(def, d);
    d->SetSourceDefRaw(j, piece);
    d->SetOperandNumberType(j, piece->OperandRegNumber(0), piece->OperandRegType(0));
    d->SetOperandSwizzle(j, newSel);
  }
  d->SetOperandSwizzle(0, mask);
  // The trailing combine goes; the further value stays below where it still supplies something.
  const uint32_t k = d->sourceCount;
  DropReader(t, d);
  bool supplies = false;
  for (uint32_t p = 0; p < 4; ++p) supplies |= kind[p] == kValue;
  if (x && supplies) {
    d->SetSourceDefRaw(k, x);
    d->SetOperandNumberType(k, x->OperandRegNumber(0), x->OperandRegType(0));
    uint32_t sel = trailingSel;
    for (uint32_t p = 0; p < 4; ++p)
      if (kind[p] == kZero || kind[p] == kOne || d->DestWritesComponent(p)) sel = PutByte(sel, p, 4);
    d->SetOperandSwizzle(k, sel);
    AddReader(x, d);
  } else {
    d->SetSourceDefRaw(k, nullptr);
    d->ClearOperand(k);
    --d->sourceCount;
    d->ClearFlag(kInstTrailingSource);
  }
  t->RemoveIfDead(c, g->KeepsUseLists());
  return true;
}

}  // namespace

bool IrInst::CombineTiedSource(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  if (!u || !d || u->SourceDef(i) != d) return false;
  IrInst* t = d->TrailingSourceDef();
  if (!t || !t->IsComponentSelect()) {
    // A phi reading a combine reads a move of it.
    if (!u->IsPhi() || !d->IsComponentSelect()) return false;
    Reread(u, i, MoveAfter(d, u, g));
    return false;
  }
  if (t == d) return false;
  // Every source an encoded literal: the combine takes the literals over directly.
  if (AllSourcesEnc(d)) return RebuildOverCombine(u, i, d, t, g);
  // Literals 1.0 and 0.0 below an add, mul or mad come from the instruction itself.
  if (FillLiterals(d, t, g)) return true;
  // A combine of other values below: the partial write reads a move of it.
  if (t->OperandRegType(0) != kRegTypeEnc) {
    IrInst* m = MoveAfter(t, u, g);
    const uint32_t k = d->sourceCount;
    const IrOperand keep = *d->Operand(k);
    DropReader(t, d);
    d->SetSourceDefRaw(k, m);
    d->SetOperandNumberType(k, m->OperandRegNumber(0), m->OperandRegType(0));
    d->SetOperandSwizzle(k, keep.Selector());
    AddReader(m, d);
    ++g->combineCount;
    return true;
  }
  return RebuildOverCombine(u, i, d, t, g);
}
