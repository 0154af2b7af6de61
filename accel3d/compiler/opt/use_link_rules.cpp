// Use-link rewrite rules: moves are propagated into their users, their modifiers pushed into the
// producers of their value, single-use definitions made to compute into the move's register, and
// partial writes repeating their trailing definition's operation merged with it. Each rule tests
// everything before it changes anything.
#include <iterator>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_classes.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kTrailingBound = 64;  // no rule follows a trailing chain further
constexpr uint32_t kMaxProducers = 4;
constexpr uint32_t kOptionReplicatedRead = 70;
constexpr uint32_t kOptionSwizzleFold = 78;

uint32_t Byte(uint32_t w, uint32_t i) { return (w >> (8 * i)) & 0xFFu; }
uint32_t Put(uint32_t w, uint32_t i, uint32_t v) { return (w & ~(0xFFu << (8 * i))) | ((v & 0xFFu) << (8 * i)); }

bool SlotNeg(const IrInst* u, uint32_t i) { return !u->IsPhi() && u->SourceNeg(i); }
bool SlotAbs(const IrInst* u, uint32_t i) { return !u->IsPhi() && u->SourceAbs(i); }

bool CopyBudgetLeft(const ShaderGraph* g) {
  return int32_t(g->copyPropCount) < g->context->copyPropLimit;
}

void Place(IrInst* instruction, IrInst* position, bool after) {
  if (after) position->block->InsertInstrAfter(position, instruction);
  else position->block->InsertInstrBefore(position, instruction);
  instruction->SetFlag(kInstLinked);
}

// The slot of U that reads through its trailing source, when i names it.
bool ReadsAsTrailing(const IrInst* u, uint32_t i, const IrInst* d) {
  return i > u->SourceCount() && u->TestFlag(kInstTrailingSource) && i == u->sourceCount && u->SourceDef(i) == d;
}

void DropTrailingSource(IrInst* d) {
  if (!d->TestFlag(kInstTrailingSource) || !d->sourceCount) return;
  d->ClearOperand(d->sourceCount);
  --d->sourceCount;
  d->ClearFlag(kInstTrailingSource);
}

// Rebinds slot i of u to def with use bookkeeping; the old definition goes once unused.
void Rebind(IrInst* u, uint32_t i, IrInst* def, CompileContext& c) {
  IrInst* old = u->SourceDef(i);
  u->SetSourceDef(i, def, true);
  u->SetOperandNumberType(i, def->OperandRegNumber(0), def->OperandRegType(0));
  if (old && old != def) old->RemoveIfDead(c, false);
}

bool IsFloatZeroBits(uint32_t v) { return (v & 0x7FFFFFFFu) == 0; }

// Source j of a reads a literal +0.0 or -0.0 at position p, through component selects.
bool LiteralZeroAt(const IrInst* a, uint32_t j, uint32_t p) {
  const IrInst* d = a->SourceDef(j);
  uint32_t comp = Byte(a->GetOperandSwizzle(j), p);
  for (uint32_t step = 0; d && comp < 4 && d->IsComponentSelect() && step < kTrailingBound; ++step) {
    uint32_t k = 1, n = d->SourceCount();
    while (k <= n && Byte(d->GetOperandSwizzle(k), comp) == 4) ++k;
    if (k > n) return false;
    comp = Byte(d->GetOperandSwizzle(k), comp);
    d = d->SourceDef(k);
  }
  if (!d || comp > 3 || !d->IsLiteralDef() || !d->HasLiteralComponent(comp)) return false;
  const auto* w = reinterpret_cast<const LiteralWords*>(d->classData);
  return w->pairs[comp].kind != kLitRef && IsFloatZeroBits(w->pairs[comp].value);
}

bool SourceIsFloatZero(const IrInst* a, uint32_t j) {
  bool any = false;
  for (uint32_t p = 0; p < 4; ++p) {
    if (Byte(a->GetOperandSwizzle(j), p) == 4) continue;
    if (!LiteralZeroAt(a, j, p)) return false;
    any = true;
  }
  return any;
}

void SetNegUnlessZero(IrInst* p, uint32_t j, bool on) { p->SetSourceNeg(j, on && !SourceIsFloatZero(p, j)); }

void FlipNeg(IrInst* p, uint32_t j) { SetNegUnlessZero(p, j, !p->SourceNeg(j)); }

// An add-like pair of sources takes the modifiers a (absolute) and n (negate).
void PairTakes(IrInst* p, uint32_t j, uint32_t k, bool a, bool n) {
  for (uint32_t s : {j, k}) {
    if (a) {
      p->SetSourceAbs(s, true);
      SetNegUnlessZero(p, s, n);
    } else {
      FlipNeg(p, s);
    }
  }
}

void TakeModifier(IrInst* p, bool a, bool n) {
  switch (p->Opcode()) {
    case 17:
      PairTakes(p, 1, 2, a, n);
      break;
    case 18:
      if (a) {
        p->SetSourceAbs(1, true);
        p->SetSourceAbs(2, true);
        p->SetSourceNeg(2, false);
        SetNegUnlessZero(p, 1, n);
      } else {
        FlipNeg(p, 1);
      }
      break;
    case 35:
    case 36:
    case 37:
      PairTakes(p, 2, 3, a, n);
      break;
    default:
      if (a) {
        if (n || !p->SourceIsNonNegativeLiteral(1)) p->SetSourceAbs(1, true);
        SetNegUnlessZero(p, 1, n);
      } else {
        FlipNeg(p, 1);
      }
  }
}

// Thread-id registers (types 84-89) stay where they are written.
bool WritesThreadId(const IrInst* s) { return RegClassOfType(s->OperandRegType(0)) == RegClass::kThreadId; }

bool IsDoubleOrThreadId(const IrInst* s, const CompileContext& c) {
  return WritesThreadId(s) || c.OpIsDoubleFamily(s->Opcode());
}

// The conditions a definition must meet to be computed straight into a move's place.
bool CanComputeIntoMove(const IrInst* s, const CompileContext& c) {
  return s && !(s->flags[0] & 0x80000000u) && !s->TestFlag(kInstTrailingSource) && s->DescHas(kFb0, 0x80) &&
         s->IsVisitedInPass() && !IsDoubleOrThreadId(s, c) && s->TestFlag(kInstLinked);
}

}  // namespace

IrInst* IrInst::SourceDefOrDefault(const IrInst* user, uint32_t slot, IrInst* fallback) {
  return user ? user->SourceDef(slot) : fallback;
}

bool IrInst::IsPlainSource(const IrInst* d) { return !d->clamp && !d->outputScale && !d->SourceHasModifier(1); }

bool IrInst::SameWOnlyShape(const IrInst* a, const IrInst* b, const ShaderGraph* g) {
  if (!g->context->OptionOn(kOptionReplicatedRead)) return true;
  constexpr uint32_t kWOnly = MakeSelector(1, 1, 1, 0);
  return (a->DestMask() == kWOnly) == (b->DestMask() == kWOnly);
}

bool IrInst::IsMergeAdd(const IrInst* a) {
  if (a->Opcode() != 17) return false;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!a->DestWritesComponent(p)) continue;
    uint32_t live = 0;
    for (uint32_t j = 1; j <= 2; ++j)
      if (!LiteralZeroAt(a, j, p)) ++live;
    if (live > 1) return false;
  }
  return true;
}

bool IrInst::CanTakeSourceModifier(const IrInst* a) {
  switch (a->Opcode()) {
    case 18: case 35: case 36: case 37: case 48: case 60: case 61: case 62:
      return true;
    default:
      return IsMergeAdd(a);
  }
}

bool IrInst::IsOutsideIfRegions(const IrInst* d, const ShaderGraph* g) {
  const bool needs = (d->desc && (d->desc->descriptorWord & 0x2)) || d->IsMemoryOrFlagged();
  if (!needs) return true;
  uint32_t bound = ContextBlockCounter(g) + 1;
  for (IrBlock* b = d->block; b && b != g->entryBlock && bound--; b = IrBlock::EnclosingHeader(b))
    if (b->IsIfHeader()) return false;
  return true;
}

namespace {

// The literal a plain source of a component select reads, when it is one.
const LiteralWords* SelectLiteral(const IrInst* i, uint32_t k) {
  const IrInst* l = i->SourceDef(k);
  if (!l || !l->IsLiteralDef() || l->OperandRegType(0) != kRegTypeLiteral || i->SourceHasModifier(k)) return nullptr;
  return reinterpret_cast<const LiteralWords*>(l->classData);
}

// X selects through move M from S, itself a component select: X takes S's main value and S's
// literals directly. A component of S that comes from a literal is found among X's own literal
// sources (with equal bits: -0.0 is not 0.0, nor an integer 0x80000000 zero) or appended as a
// literal of its own. X is cloned for U when others read it too.
bool FlattenSelects(IrInst* u, IrInst* x, IrInst* m, CompileContext& c) {
  ShaderGraph* g = c.graph;
  IrInst* s = m->SourceDef(1);
  IrInst* main = s->SourceDef(1);
  if (!main || s->SourceHasModifier(1) || s->TestFlag(kInstTrailingSource) || x->TestFlag(kInstTrailingSource) ||
      x->SourceHasModifier(1))
    return false;
  const uint32_t ms = m->GetOperandSwizzle(1), xs = x->GetOperandSwizzle(1), ss = s->GetOperandSwizzle(1);
  // Plan every component first: from S's main value (byte), or a literal value (kind, pattern).
  struct Plan {
    bool used = false, literal = false;
    uint32_t byte = 4, kind = 0, value = 0;
  } plan[4];
  for (uint32_t d = 0; d < 4; ++d) {
    const uint32_t b = Byte(xs, d);
    if (b > 3) continue;
    const uint32_t t = Byte(ms, b);
    if (!m->DestWritesComponent(b) || t > 3 || !s->DestWritesComponent(t)) return false;
    plan[d].used = true;
    if (Byte(ss, t) < 4) {
      plan[d].byte = Byte(ss, t);
      continue;
    }
    // The first other source of S that names the component supplies it.
    uint32_t k = 2;
    while (k <= s->sourceCount && Byte(s->GetOperandSwizzle(k), t) > 3) ++k;
    if (k > s->sourceCount) return false;
    const LiteralWords* w = SelectLiteral(s, k);
    const uint32_t v = Byte(s->GetOperandSwizzle(k), t);
    if (!w || !s->SourceDef(k)->HasLiteralComponent(v)) return false;
    plan[d].literal = true;
    plan[d].kind = w->pairs[v].kind;
    plan[d].value = w->pairs[v].value;
  }
  // X's own further sources must be literals too, so that a component is found in them.
  for (uint32_t k = 2; k <= x->sourceCount; ++k)
    if (!SelectLiteral(x, k)) return false;
  ++g->copyPropCount;
  IrInst* h = x;
  if (x->PendingUses() >= 2) {
    h = IrInst::Clone(x, c, false);
    h->SetOperandNumberType(0, int32_t(h->id), 59);
    h->counter = g->passCounter;
    h->uses = nullptr;
    for (uint32_t k = 1; k <= h->sourceCount; ++k)
      if (IrInst* d = h->SourceDef(k)) d->AddUse();
    Place(h, u, false);
    const uint32_t slot = [&] {
      for (uint32_t k = 1; k <= u->sourceCount; ++k)
        if (u->SourceDef(k) == x) return k;
      return 0u;
    }();
    if (slot) {
      u->SetSourceDef(slot, h, true);
      u->SetOperandNumberType(slot, h->OperandRegNumber(0), h->OperandRegType(0));
    }
  }
  uint32_t first = kSelNoneRead;
  for (uint32_t d = 0; d < 4; ++d) {
    if (!plan[d].used) continue;
    if (!plan[d].literal) {
      first = Put(first, d, plan[d].byte);
      continue;
    }
    // The component leaves source 1; no other source named it while source 1 did.
    for (uint32_t k = 2; k <= h->sourceCount; ++k) h->SetOperandSwizzle(k, Put(h->GetOperandSwizzle(k), d, 4));
    uint32_t j = 2;
    for (; j <= h->sourceCount; ++j) {
      const IrInst* l = h->SourceDef(j);
      const LiteralWords* w = SelectLiteral(h, j);
      uint32_t v = 0;
      while (v < 4 && !(l->HasLiteralComponent(v) && w->pairs[v].kind == plan[d].kind &&
                        w->pairs[v].value == plan[d].value))
        ++v;
      if (v < 4) {
        h->SetOperandSwizzle(j, Put(h->GetOperandSwizzle(j), d, v));
        break;
      }
    }
    if (j <= h->sourceCount) continue;
    const uint32_t values[4] = {plan[d].value, plan[d].value, plan[d].value, plan[d].value};
    uint32_t sel = Put(kSelNoneRead, d, 0);
    IrInst* l = g->FindOrCreateLiteralDef(values, plan[d].kind, &sel);
    if (!l) c.Fail(kIcInternalCheck, int32_t(h->id));
    h->sourceCount = j;
    h->SetOperand(j, IrOperand{});
    h->SetSourceDef(j, l, true);
    h->SetOperandNumberType(j, l->OperandRegNumber(0), l->OperandRegType(0));
    h->SetOperandSwizzle(j, sel);
  }
  h->SetSourceDef(1, main, true);
  h->SetOperandNumberType(1, main->OperandRegNumber(0), main->OperandRegType(0));
  h->SetOperandSwizzle(1, first);
  IrInst::ReplaceExtraSourceDef(u, m, main, c);
  if (h != x) x->RemoveIfDead(c, false);
  m->RemoveIfDead(c, false);
  return true;
}

// U reads move M through the component select X, whose main value M is: X reads M's source S
// itself. Every component X takes from M must be one M writes (a component M does not write holds
// no value of S). A select over a select is left as it is.
bool PropagateIntoSelect(IrInst* u, IrInst* x, IrInst* m, CompileContext& c) {
  IrInst* s = m->SourceDef(1);
  if (m->SourceHasModifier(1) || m->TrailingSourceDef()) return false;
  if (s->IsComponentSelect()) return FlattenSelects(u, x, m, c);
  const uint32_t ms = m->GetOperandSwizzle(1), xs = x->GetOperandSwizzle(1);
  uint32_t next = xs;
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t b = Byte(xs, p);
    if (b > 3) continue;
    if (!m->DestWritesComponent(b) || Byte(ms, b) > 3) return false;
    next = Put(next, p, Byte(ms, b));
  }
  if (c.target && !c.target->AcceptSwizzle(next, s->IsConstantClass())) return false;
  ShaderGraph* g = c.graph;
  ++g->copyPropCount;
  IrInst* source = s;
  if (s->IsConstantClass() && m->PendingUses() > 1) {
    source = IrInst::Clone(s, c, false);
    source->SetOperandNumberType(0, int32_t(source->id), 54);
    source->counter = g->passCounter;
    source->uses = nullptr;
    for (uint32_t k = 1; k <= source->sourceCount; ++k)
      if (IrInst* d = source->SourceDef(k)) d->AddUse();
    Place(source, s, true);
  }
  x->SetSourceDef(1, source, true);
  x->SetOperandNumberType(1, source->OperandRegNumber(0), source->OperandRegType(0));
  x->SetOperandSwizzle(1, next);
  // The first extra source of U that reads the move reads the new value instead.
  IrInst::ReplaceExtraSourceDef(u, m, source, c);
  m->RemoveIfDead(c, false);
  return true;
}

}  // namespace

bool IrInst::PropagateCopy(IrInst* u, uint32_t i, IrInst* m, uint32_t* selector, CompileContext& c) {
  if (m->TestFlag(kInstInFixedList) || u->DescHas(kFb3, 0x10)) return false;
  IrInst* s = m->SourceDef(1);
  IrInst* x = u->SourceDef(i);
  if (!s || !x) return false;
  if (x != m) return x->IsComponentSelect() && x->SourceDef(1) == m && PropagateIntoSelect(u, x, m, c);
  uint32_t sel = Swizzle::Compose(*selector, u->GetOperandSwizzle(i));
  // A user whose selectors the target limits (memory reads, fixed-selector opcodes) is asked
  // whenever its read would change.
  if (c.target && (sel != u->GetOperandSwizzle(i) ? !c.target->AcceptSelector(u, i, &sel, s)
                                                   : !c.target->AcceptSwizzle(sel, s->IsConstantClass())))
    return false;
  const bool absolute = u->SourceAbs(i) || m->SourceAbs(1);
  const bool negate = u->SourceAbs(i) ? u->SourceNeg(i) : (u->SourceNeg(i) != m->SourceNeg(1));
  // An export reads its register as it is: a modifier of the move cannot ride on it.
  if (c.target && !c.target->AcceptSourceRebind(u, i, s, absolute, negate, c)) return false;
  ShaderGraph* g = c.graph;
  ++g->copyPropCount;
  IrInst* source = s;
  // A constant-class value is duplicated for each reader rather than shared; a loop-counter value
  // is made again in the reader's block, beside the reader.
  const bool constant = s->IsConstantClass() && m->PendingUses() > 1;
  const bool counter = s->IsDestLoopCounterType() && s->block != u->block;
  if (constant || counter) {
    source = IrInst::Clone(s, c, false);
    source->SetOperandNumberType(0, int32_t(source->id), constant ? 54 : s->OperandRegType(0));
    source->counter = g->passCounter;
    source->uses = nullptr;
    for (uint32_t k = 1; k <= source->sourceCount; ++k)
      if (IrInst* d = source->SourceDef(k)) d->AddUse();
    if (constant) Place(source, s, true);
    else Place(source, u, false);
  }
  u->SetSourceDef(i, source, true);
  u->SetOperandNumberType(i, source->OperandRegNumber(0), source->OperandRegType(0));
  u->SetOperandSwizzle(i, sel);
  u->SetSourceAbs(i, absolute);
  u->SetSourceNeg(i, negate);
  // Extra sources of the move (not its trailing one) go with the read.
  const uint32_t lastExtra = m->sourceCount - (m->TestFlag(kInstTrailingSource) ? 1 : 0);
  for (uint32_t k = m->SourceCount() + 1; k <= lastExtra; ++k)
    if (IrInst* e = m->SourceDef(k))
      if (u->AppendSourceBeforeTrailing(e)) e->AddUse();
  *selector = sel;
  m->RemoveIfDead(c, false);
  return true;
}

bool IrInst::PropagateCopyAtLink(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g, bool* changed) {
  CompileContext& c = *g->context;
  if (!u || !d) return false;
  if (d->IsComponentSelect()) d = d->SourceDef(1);
  if (!d || !d->IsMoveLike() || !RegTypeIsAllocatable(d->OperandRegType(0))) return false;
  IrInst* s = d->SourceDef(1);
  if (!s) return false;
  IrInst* t = d->TrailingSourceDef();
  const bool asTrailing = ReadsAsTrailing(u, i, d);

  // A partial move that repeats its trailing definition is that definition.
  if (t && d->SourceSwizzleIsIdentity(1) && IsPlainSource(d) && !d->DestHasSpecialSelect() && CopyBudgetLeft(g) &&
      WriteMask::ToUsedFlags(d->DestMask()) != 0 && (u->SourceDef(i) == d) &&
      SwizzleDisjoint(d->DestMask(), t->DestMask()) &&
      t->TrailingSourceDef() == s) {
    ++g->copyPropCount;
    Rebind(u, i, t, c);
    if (changed) *changed = true;
    return true;
  }

  if (asTrailing) {
    if (t || !IsPlainSource(d) || d->DestHasSpecialSelect() || d->OperandRegTypeClass(0) != 0 ||
        !s->IsAllocatableDef() || s->IsConstantClass() || !d->SourceSwizzleIsIdentity(1) || !CopyBudgetLeft(g))
      return false;
    ++g->copyPropCount;
    if (d->IsVisitedInPass() && u->IsMoveLike() && u->SourceDef(1) == s && u->clamp == d->clamp &&
        u->outputScale == d->outputScale && u->SourceNeg(1) == d->SourceNeg(1) &&
        u->SourceAbs(1) == d->SourceAbs(1)) {
      // Both write parts of s: one move writes the union.
      uint32_t mask = u->DestMask();
      for (uint32_t p = 0; p < 4; ++p)
        if (d->DestWritesComponent(p)) mask = Put(mask, p, Byte(d->DestMask(), p));
      u->SetOperandSwizzle(0, mask);
      uint32_t read = u->GetOperandSwizzle(1);
      Swizzle::FillUnusedInPlace(&read, d->GetOperandSwizzle(1));
      u->SetOperandSwizzle(1, read);
      DropTrailingSource(u);
      d->RemoveIfDead(c, false);
    } else {
      Rebind(u, i, s, c);
      u->SetOperandSwizzle(i, kSelNoneRead);
    }
    if (changed) *changed = true;
    return true;
  }

  if (i == 0 || i > u->SourceCount()) return false;
  if (d->HasOutputModifier() || d->DestHasSpecialSelect() || d->OperandRegTypeClass(0) != 0) return false;
  if (u->IsPhi() && (!d->SourceSwizzleIsIdentity(1) || !s->IsAllocatableDef() || d->SourceHasModifier(1)))
    return false;
  if (u->IsComponentSelect()) return false;
  if (!((u->DescHas(kFb3, 0x08) || u->DescHas(kFb3, 0x02)) && i == 2) && u->DescHas(kFb0, 0x20) &&
      (s->IsConstantClass() || RegTypeFlagBit7(s->OperandRegType(0))))
    return false;
  if (!CopyBudgetLeft(g)) return false;
  IrInst* x = u->SourceDef(i);
  // U may read the move through a component select whose main value it is; not with a trailing
  // value of the move, nor for a phi.
  const bool throughSelect = x && x != d && x->IsComponentSelect() && x->SourceDef(1) == d;
  if (x != d && !throughSelect) return false;
  if (throughSelect && (t || u->IsPhi())) return false;
  uint32_t sel = d->GetOperandSwizzle(1);
  if (t) {
    if (t == s && !d->SourceHasModifier(1)) {
      for (uint32_t p = 0; p < 4; ++p)
        if (!x->DestWritesComponent(p)) sel = Put(sel, p, p);
    } else {
      if (!t->IsMoveLike() || t->SourceDef(1) != s || t->SourceAbs(1) != d->SourceAbs(1) ||
          t->SourceNeg(1) != d->SourceNeg(1) || t->HasOutputModifier())
        return false;
      const uint32_t read = Swizzle::ToComponentFlags(u->GetOperandSwizzle(i));
      for (uint32_t p = 0; p < 4; ++p) {
        if (!Byte(read, p) || x->DestWritesComponent(p)) continue;
        if (!t->DestWritesComponent(p)) return false;
        sel = Put(sel, p, Byte(t->GetOperandSwizzle(1), p));
      }
      if (u->IsPhi() && Swizzle::Compose(sel, u->GetOperandSwizzle(i)) != u->GetOperandSwizzle(i)) return false;
    }
  }
  // A fixed-register user that reads at least what the move writes takes the move's mask; the
  // components are compared as sets.
  bool narrowUser = false;
  if (!t && u->TestFlag(kInstFixedA)) {
    const uint32_t written = WriteMask::ToUsedFlags(x->DestMask());
    const uint32_t read = Swizzle::ToComponentFlags(u->GetOperandSwizzle(i));
    narrowUser = (written & ~read) == 0;
  }
  const uint32_t dMask = d->DestMask();
  if (!PropagateCopy(u, i, d, &sel, c)) return false;
  if (narrowUser) u->SetOperandSwizzle(0, dMask);
  if (changed) *changed = true;
  return true;
}

void IrInst::PushOutputModifiersDown(IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  const uint32_t clampFlag = d->clamp;
  const int32_t k = d->outputScale;
  if (!clampFlag && !k) return;
  IrInst* chain[kTrailingBound];
  uint32_t n = 0;
  for (IrInst* m = d->SourceDef(1); m; m = m->TrailingSourceDef()) {
    if (n == kTrailingBound) return;
    if (!m->DescHas(kFb0, 0x80) || !m->IsVisitedInPass()) return;
    chain[n++] = m;
  }
  if (!n) return;
  const bool pushClamp = clampFlag && (d->IsPhi() || !d->SourceHasModifier(1));
  for (uint32_t j = 0; j < n; ++j) {
    IrInst* m = chain[j];
    const bool canClamp = !c.target || c.target->ClampAllowed(m->Opcode(), c);
    if (clampFlag && !canClamp) return;
    if (k && (m->clamp || (c.target && !c.target->AcceptsOutputScale(k + m->outputScale, m->Opcode(), c)))) return;
  }
  for (uint32_t j = 0; j < n; ++j) {
    chain[j]->outputScale += k;
    if (pushClamp) chain[j]->clamp = clampFlag;
    ++g->modifierPushCount;
  }
  d->outputScale = 0;
  if (pushClamp) d->clamp = 0;
}

bool IrInst::PushSourceModifiersDown(IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  const bool a = SlotAbs(d, 1), n = SlotNeg(d, 1);
  bool moved = false;
  if (a || n) {
    IrInst* producers[kMaxProducers];
    uint32_t count = 0;
    const uint32_t sel = d->GetOperandSwizzle(1);
    for (uint32_t p = 0; p < 4; ++p) {
      if (!d->DestWritesComponent(p)) continue;
      const uint32_t comp = Byte(sel, p);
      if (comp > 3) continue;
      IrInst* m = d->SourceDef(1);
      for (uint32_t step = 0;; ++step) {
        if (!m || step == kTrailingBound) return false;
        if (!m->DescHas(kFb0, 0x80) || !m->IsVisitedInPass() || m->clamp || !CanTakeSourceModifier(m)) return false;
        if (m->DestWritesComponent(comp)) break;
        m = m->TrailingSourceDef();
      }
      bool known = false;
      for (uint32_t j = 0; j < count; ++j) known |= producers[j] == m;
      if (known) continue;
      if (count == kMaxProducers) return false;
      producers[count++] = m;
    }
    if (!count) return false;
    for (uint32_t j = 0; j < count; ++j) {
      TakeModifier(producers[j], a, n);
      ++g->modifierPushCount;
    }
    d->SetSourceNeg(1, false);
    d->SetSourceAbs(1, false);
    ++g->modifierPushCount;
    moved = true;
  }
  // A replicated read of a single-use vector result: the result is written where the move wants it.
  IrInst* s = d->SourceDef(1);
  const uint32_t sel = d->GetOperandSwizzle(1);
  const bool skip = (d->DestMaskIsReplicate() && Swizzle::IsIdentity(sel)) || !Swizzle::IsReplicated(sel) ||
                    Byte(sel, 3) != 4 || !s || s->PendingUses() > 1 || !c.OpPropBit6(s->Opcode()) ||
                    !c.InstrIsPlainAluOp(s) || s->TestFlag(kInstTrailingSource) || d->TestFlag(kInstTrailingSource);
  if (!skip) {
    s->SetOperandSwizzle(0, d->DestMask());
    uint32_t ident = kSelNoneRead;
    for (uint32_t p = 0; p < 4; ++p)
      if (d->DestWritesComponent(p)) ident = Put(ident, p, p);
    d->SetOperandSwizzle(1, ident);
    ++g->modifierPushCount;
    moved = true;
  }
  return moved;
}

void IrInst::FoldReplicatedRead(IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (!c.OptionOn(kOptionReplicatedRead)) return;
  IrInst* s = d->SourceDef(1);
  const uint32_t sel = d->GetOperandSwizzle(1);
  if (!s || d->SourceHasModifier(1) || d->TestFlag(kInstTrailingSource) || Swizzle::ReplicatedComponent(sel) < 0)
    return;
  if (c.OpUnitClass(s->Opcode()) != 0 || !s->DescHas(kFb0, 0x80) || s->TestFlag(kInstTrailingSource) ||
      s->DestMaskIsReplicate() || !s->TestFlag(kInstLinked) || !IsOutsideIfRegions(s, g) || s->IsPhi())
    return;
  ++g->replicatedReadFolds;
  IrInst* target = s;
  if (s->PendingUses() > 1) {
    target = IrInst::Clone(s, c, false);
    target->SetOperandNumberType(0, int32_t(target->id), s->OperandRegType(0));
    target->counter = g->passCounter + 1;
    target->uses = nullptr;
    target->ClearFlag(kInstInFixedList);
    for (uint32_t k = 1; k <= target->sourceCount; ++k) {
      IrInst* src = target->SourceDef(k);
      if (!src) continue;
      if (src->IsConstantClass() && src->TestFlag(kInstLinked)) {
        IrInst* own = IrInst::Clone(src, c, false);
        own->SetOperandNumberType(0, int32_t(own->id), src->OperandRegType(0));
        own->counter = g->passCounter + 1;
        own->uses = nullptr;
        for (uint32_t j = 1; j <= own->sourceCount; ++j)
          if (IrInst* dd = own->SourceDef(j)) dd->AddUse();
        Place(own, src, false);
        target->SetSourceDefRaw(k, own);
        target->SetOperandNumberType(k, own->OperandRegNumber(0), own->OperandRegType(0));
      } else {
        src->AddUse();
      }
    }
    Place(target, s, true);
    s->DropUse();
  }
  target->SetOperandSwizzle(0, d->DestMask());
  for (uint32_t k = 1; k <= target->sourceCount; ++k)
    target->SetOperandSwizzle(k, Swizzle::Compose(target->GetOperandSwizzle(k), sel));
  if (d->IsVisitedInPass()) {
    target->clamp |= d->clamp;
    d->clamp = 0;
    const int32_t sum = target->outputScale + d->outputScale;
    if (d->outputScale && (!c.target || c.target->AcceptsOutputScale(sum, d->Opcode(), c))) {
      target->outputScale = sum;
      d->outputScale = 0;
    }
  }
  uint32_t ident = kSelNoneRead;
  for (uint32_t p = 0; p < 4; ++p)
    if (d->DestWritesComponent(p)) ident = Put(ident, p, p);
  d->SetSourceDefRaw(1, target);
  d->SetOperandNumberType(1, target->OperandRegNumber(0), target->OperandRegType(0));
  d->SetOperandSwizzle(1, ident);
}

void IrInst::ReplaceExtraSourceDef(IrInst* u, const IrInst* oldDef, IrInst* newDef, CompileContext&) {
  const uint32_t lastExtra = u->sourceCount - (u->TestFlag(kInstTrailingSource) ? 1 : 0);
  for (uint32_t k = u->SourceCount() + 1; k <= lastExtra; ++k)
    if (u->SourceDef(k) == oldDef) {
      u->SetSourceDefRaw(k, newDef);
      return;
    }
}

// Every component that T writes is read by U's last source.
bool IrInst::TiedReadsAllWritten(const IrInst* u, const IrInst* t) {
  if (!u->sourceCount) return false;
  const uint32_t sel = u->GetOperandSwizzle(u->sourceCount);
  for (uint32_t p = 0; p < 4; ++p)
    if (t->DestWritesComponent(p) && Byte(sel, p) > 3) return false;
  return true;
}

// A fetch read through a selector by its one reader fetches in that order itself: the selector
// goes into the fetch's result selector, which the fetch instruction applies as it writes.
bool IrInst::FoldSwizzleIntoDef(IrInst* u, uint32_t i, ShaderGraph* g) {
  CompileContext& c = *g->context;
  ChipInfo* t = c.target;
  if (!t || (t->capabilityFlags & 0x1800u) != 0x1800u || !c.OptionOn(kOptionSwizzleFold)) return false;
  if (!u || u->Opcode() == 134 || i == 0 || i > u->SourceCount() || i > u->sourceCount) return false;
  IrInst* d = u->SourceDef(i);
  if (!d || d == u || !d->DescHas(kFb0, 0x01) || !d->IsVisitedInPass() || d->TestFlag(kInstTrailingSource))
    return false;
  const uint32_t s = u->GetOperandSwizzle(i);
  // Only component reads go into the fetch (no constant selects), and only of components it
  // writes.
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t b = Byte(s, p);
    if (b > 4 || (b < 4 && !d->DestWritesComponent(b))) return false;
  }
  if (!Swizzle::IsIdentity(s)) {
    const uint32_t word = d->selectorWord;
    uint32_t mask = 0x01010101u, ident = kSelNoneRead;
    for (uint32_t p = 0; p < 4; ++p)
      if (Byte(s, p) < 4) mask = Put(mask, p, 0), ident = Put(ident, p, p);
    d->selectorWord = Swizzle::Compose(word, s);
    d->SetOperandSwizzle(0, mask);
    u->SetOperandSwizzle(i, ident);
  }
  // The reader, a plain move, becomes the fetch itself where it stands.
  IrInst* tied = u->TrailingSourceDef();
  if (!u->IsMoveLike() || i != 1 || !IsPlainSource(u) || !u->IsVisitedInPass() || !u->block || !d->block) return true;
  if (tied && (!tied->DescHas(kFb0, 0x01) || !TiedReadsAllWritten(u, tied))) return true;
  if (u->block != d->block && u->block->dominanceFrontier && u->block->dominanceFrontier->size) return true;
  if (d->TestFlag(kInstInFixedList)) return true;
  const IrOperand dest = u->ops[0];
  const bool hadTied = u->TestFlag(kInstTrailingSource) && u->sourceCount > 1;
  const IrOperand trailing = hadTied ? *u->Operand(u->sourceCount) : IrOperand{};
  // What the move was for the rest of the compile stays: its fixed-list entry and fixed marks.
  const uint32_t kept[] = {kInstFixedA, kInstPinnedDef, kInstInFixedList, kInstFixedB, kInstPinned, kInstNotAllocatable};
  bool had[std::size(kept)];
  for (size_t k = 0; k < std::size(kept); ++k) had[k] = u->TestFlag(kept[k]);
  const bool lists = g->KeepsUseLists();
  IrInst::ReplaceWithCopy(u, d, g);
  u->ops[0] = dest;
  for (size_t k = 0; k < std::size(kept); ++k)
    if (had[k]) u->SetFlag(kept[k]);
  if (hadTied) {
    const uint32_t slot = u->sourceCount + 1;
    *u->EnsureOperand(slot) = trailing;
    u->sourceCount = slot;
    u->SetFlag(kInstTrailingSource);
    // The copy dropped the move's reads with use lists; the trailing one is read again.
    if (lists && trailing.def) {
      trailing.def->AddUse();
      if (trailing.def->uses) trailing.def->uses->Append(reinterpret_cast<uintptr_t>(u));
    }
  }
  return true;
}

bool IrInst::MoveToCopy(IrInst* d, ShaderGraph* g, bool* changed) {
  CompileContext& c = *g->context;
  if (!d->IsMoveLike() || !RegTypeIsAllocatable(d->OperandRegType(0)) || WritesThreadId(d) ||
      RegClassOfType(d->OperandRegType(1)) == RegClass::kThreadId)
    return false;
  IrInst* s = d->SourceDef(1);
  if (!s || d->TestFlag(kInstFixedA) || d->TestFlag(kInstInFixedList)) return false;
  // The copy computes what the move read, so the move may carry no modifier and must read each
  // component from its own place.
  uint32_t sel = d->GetOperandSwizzle(1);
  bool inPlace = true;
  for (uint32_t p = 0; p < 4; ++p)
    if (d->DestWritesComponent(p) && Byte(sel, p) != p) inPlace = false;
  IrInst* t = d->TrailingSourceDef();
  const IrOperand dest = d->ops[0];
  const bool plainTied = t && t != s && inPlace && IsPlainSource(d);
  auto computable = [&](const IrInst* x) {
    return CanComputeIntoMove(x, c) && !x->TestFlag(kInstInFixedList) && !x->IsPhi() && x->block == d->block;
  };
  if (plainTied && (computable(s) || (s->IsAllocatableDef() && s->IsVisitedInPass() && computable(t)))) {
    // Either the move's source computes into the move over the trailing value, or the trailing
    // definition computes into it over the source's components.
    const bool fromSource = computable(s);
    IrInst* copied = fromSource ? s : t;
    IrInst* other = fromSource ? t : s;
    uint32_t mask = d->DestMask();
    if (!fromSource) {
      mask = 0x01010101u;
      for (uint32_t p = 0; p < 4; ++p)
        if (!d->DestWritesComponent(p) && t->DestWritesComponent(p)) mask = Put(mask, p, 0);
      if (mask == 0x01010101u) return false;
    }
    const uint32_t otherSel = fromSource ? d->GetOperandSwizzle(d->sourceCount) : sel;
    // A copied move of the other value reads it in place: the move then writes both parts itself.
    const bool tail = copied->IsSimpleMoveForAlloc() && copied->SourceDef(1) == other;
    const bool lists = g->KeepsUseLists();
    IrInst::ReplaceWithCopy(d, copied, g);
    d->ops[0] = dest;
    IrInst* below = other;
    if (tail) {
      for (uint32_t p = 0; p < 4; ++p)
        if (other->DestWritesComponent(p)) mask = Put(mask, p, 0);
      uint32_t id = kSelNoneRead;
      for (uint32_t p = 0; p < 4; ++p)
        if (Byte(mask, p) != 1) id = Put(id, p, p);
      d->SetOperandSwizzle(1, id);
      // The move's read of the other value as its previous value is gone.
      if (!lists) other->DropUse();
      below = other->TrailingSourceDef();
    }
    d->SetOperandSwizzle(0, mask);
    if (below) {
      // The previous value is read afresh where the copy made no read of it; without use lists the
      // move's own read of it still stands in its count.
      const bool fresh = lists || tail;
      const uint32_t k = ++d->sourceCount;
      d->SetOperand(k, IrOperand{});
      d->SetSourceDefRaw(k, below);
      d->SetOperandNumberType(k, below->OperandRegNumber(0), below->OperandRegType(0));
      d->SetOperandSwizzle(k, tail ? kSelNoneRead : otherSel);
      d->SetFlag(kInstTrailingSource);
      if (fresh) {
        below->AddUse();
        if (below->uses) below->uses->Append(reinterpret_cast<uintptr_t>(d));
      }
    }
    ++g->moveToCopyCount;
    if (changed) *changed = false;
    return true;
  }
  if (t || !IsPlainSource(d) || d->DestHasSpecialSelect() || d->OperandRegTypeClass(0) != 0) return false;
  if (!CanComputeIntoMove(s, c) || s->TestFlag(kInstInFixedList) || s->IsPhi() || s->block != d->block) return false;
  const int32_t dc = WriteMask::FirstWritten(d->DestMask());
  const int32_t sc = WriteMask::FirstWritten(s->DestMask());
  if (d->DestWriteCount() != 1 || s->DestWriteCount() != 1 || dc < 0 || sc < 0) return false;
  if (Byte(sel, uint32_t(dc)) != uint32_t(sc)) return false;
  const bool reselect = !c.OpPropBit7(s->Opcode()) && !c.OpHasScalarResult(s->Opcode());
  IrInst::ReplaceWithCopy(d, s, g);
  d->ops[0] = dest;
  if (reselect)
    for (uint32_t k = 1; k <= d->SourceCount(); ++k) {
      uint32_t b = Byte(d->GetOperandSwizzle(k), uint32_t(sc));
      d->SetOperandSwizzle(k, Put(kSelNoneRead, uint32_t(dc), b));
    }
  ++g->moveToCopyCount;
  if (changed) *changed = false;
  return true;
}

bool IrInst::CleanUpMove(IrInst* d, ShaderGraph* g, bool* changed) {
  if (d->IsComponentSelect()) d = d->SourceDef(1);
  if (!d || !d->IsMoveLike()) return false;
  PushOutputModifiersDown(d, g);
  PushSourceModifiersDown(d, g);
  FoldReplicatedRead(d, g);
  bool result = false;
  if (g->context->OptionOn(kOptionSwizzleFold)) result = FoldSwizzleIntoDef(d, 1, g);
  return MoveToCopy(d, g, changed) || result;
}

bool IrInst::MergeTiedSameOp(IrInst* d, bool skipShapeTest, ShaderGraph* g) {
  CompileContext& c = *g->context;
  IrInst* t = d->TrailingSourceDef();
  if (!t || t == d || !c.InstrIsPlainAluOp(d) || t->Opcode() != d->Opcode()) return false;
  if (!SwizzleDisjoint(d->DestMask(), t->DestMask())) return false;
  if (d->clamp != t->clamp || d->outputScale != t->outputScale) return false;
  if (!skipShapeTest && !SameWOnlyShape(d, t, g)) return false;
  const uint32_t n = d->SourceCount();
  if (n != t->SourceCount() || n == 0) return false;
  auto pairOk = [&](uint32_t j, uint32_t k) {
    return d->SourceDef(j) == t->SourceDef(k) && SlotNeg(d, j) == SlotNeg(t, k) && d->SourceAbs(j) == t->SourceAbs(k);
  };
  bool straight = true;
  for (uint32_t j = 1; j <= n; ++j) straight = straight && pairOk(j, j);
  bool crossed = false;
  if (!straight && n >= 2 && c.OpIsCommutative(d->Opcode())) {
    crossed = pairOk(1, 2) && pairOk(2, 1);
    for (uint32_t j = 3; j <= n; ++j) crossed = crossed && pairOk(j, j);
  }
  if (!straight && !crossed) return false;
  uint32_t merged[8];
  if (n > 8) return false;
  uint32_t mask = d->DestMask();
  for (uint32_t j = 1; j <= n; ++j) merged[j - 1] = d->GetOperandSwizzle(j);
  for (uint32_t p = 0; p < 4; ++p) {
    if (!t->DestWritesComponent(p)) continue;
    mask = Put(mask, p, Byte(t->DestMask(), p));
    for (uint32_t j = 1; j <= n; ++j) {
      uint32_t partner = crossed && j <= 2 ? 3 - j : j;
      merged[j - 1] = Put(merged[j - 1], p, Byte(t->GetOperandSwizzle(partner), p));
    }
  }
  if (c.target)
    for (uint32_t j = 1; j <= n; ++j)
      if (!c.target->AcceptSwizzle(merged[j - 1], d->SourceDef(j) && d->SourceDef(j)->IsConstantClass()))
        return false;
  d->SetOperandSwizzle(0, mask);
  for (uint32_t j = 1; j <= n; ++j) d->SetOperandSwizzle(j, merged[j - 1]);
  if (IrInst* below = t->TrailingSourceDef()) {
    uint32_t sel = t->GetOperandSwizzle(t->sourceCount);
    for (uint32_t p = 0; p < 4; ++p)
      if (d->DestWritesComponent(p)) sel = Put(sel, p, 4);
    d->SetSourceDef(d->sourceCount, below, false);
    d->SetOperandNumberType(d->sourceCount, below->OperandRegNumber(0), below->OperandRegType(0));
    d->SetOperandSwizzle(d->sourceCount, sel);
    below->AddUse();
  } else {
    d->SetSourceDefRaw(d->sourceCount, nullptr);
    d->ClearOperand(d->sourceCount);
    --d->sourceCount;
    d->ClearFlag(kInstTrailingSource);
  }
  return true;
}

bool IrInst::MergePartialWrite(IrInst* d, ShaderGraph* g) {
  IrInst* t = d->TrailingSourceDef();
  if (!t || !MergeTiedSameOp(d, false, g)) return false;
  ++g->partialMergeCount;
  t->ReleaseUseAndRemoveIfDead(*g->context);
  return true;
}

void IrInst::IsolateKcAlPhiSource(IrInst* u, uint32_t i, IrInst* d, ShaderGraph* g) {
  CompileContext& c = *g->context;
  if (!u->IsPhi() || u->SourceDef(i) != d || !d->TestFlag(kInstLinked)) return;
  const uint32_t pending = d->PendingUses();
  IrInst* clone = IrInst::Clone(d, c, false);
  clone->uses = nullptr;
  clone->ClearFlag(kInstInFixedList);
  clone->counter = g->passCounter + 1;
  if (g->KeepsUseLists())
    for (uint32_t k = 1; k <= clone->sourceCount; ++k)
      if (IrInst* src = clone->SourceDef(k); src && src->uses) {
        src->uses->RemoveValue(reinterpret_cast<uintptr_t>(d));
        src->uses->Append(reinterpret_cast<uintptr_t>(clone));
      }
  Place(clone, d, false);
  // The storage keeps its readers: every user of the kc_al value now reads the one mov.
  const uint32_t keptId = d->id;
  GrowArray* keptUses = d->uses;
  IrListNode* before = d->prev;
  d->UnlinkFromBlock();
  d->Construct(48, c);
  d->id = keptId;
  d->uses = keptUses;
  d->defFlag = 1;
  d->SetOperandNumberType(0, int32_t(keptId), 0);
  d->SetOperandSwizzle(0, clone->DestMask());
  d->sourceCount = 1;
  d->SetSourceDefRaw(1, clone);
  d->SetOperandNumberType(1, clone->OperandRegNumber(0), clone->OperandRegType(0));
  d->SetOperandSwizzle(1, kSelIdentity);
  d->ClearUnwrittenSourceSelects();
  d->counter = g->passCounter + pending;
  if (u->TestFlag(kInstPinned)) d->SetFlag(kInstPinned);
  IrListNode::LinkAfter(d, before);
  d->block = clone->block;
  d->SetFlag(kInstLinked);
  if (clone->uses == nullptr && keptUses) clone->uses = GrowArray::Create(c.PassArena(), 2);
  if (clone->uses) clone->uses->Append(reinterpret_cast<uintptr_t>(d));
  ++g->kcAlCopyCount;
}
