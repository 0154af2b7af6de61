// Rewrites the list scheduler makes while it fills groups: copies, component moves, operation
// splits and the combining of pass-through definitions. Each keeps the dependence graph exact:
// edges on both ends, predecessor counts and per-component use counts.
#include <cstring>

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "reg_table.h"
#include "sched_internal.h"
#include "shader_graph.h"
#include "swizzle.h"
#include "virtual_reg.h"

namespace {

void SetWrites(IrInst* i, uint32_t bits) {
  for (uint32_t c = 0; c < 4; ++c) i->ops[0].selector[c] = (bits >> c & 1u) ? 0 : 1;
}

void RemoveFrom(SchedEdgeArray& a, const SchedEdge* e) {
  for (uint32_t k = 0; k < a.count; ++k)
    if (a.data[k] == e) {
      for (uint32_t j = k + 1; j < a.count; ++j) a.data[j - 1] = a.data[j];
      --a.count;
      return;
    }
}

uint32_t MaskBitsOf(const uint8_t* m) {
  return uint32_t(m[0] != 0) | uint32_t(m[1] != 0) << 1 | uint32_t(m[2] != 0) << 2 | uint32_t(m[3] != 0) << 3;
}

bool Unplaced(const SchedNode* n) { return n->cycle < 0; }

}  // namespace

void ListScheduler::Untrack(SchedNode* node) { model->UncountReady(node); }

void ListScheduler::Retrack(SchedNode* node) {
  node->unitKind = model->UnitKind(node->inst);
  node->choosesComponents = context->OptionOn(50) && model->MayChooseComponents(node);
  node->flexible = model->HasFreeComponents(node->inst);
  model->CountReady(node);
}

void ListScheduler::Rebind(IrInst* user, uint32_t k, IrInst* d) {
  user->SetSourceDef(k, d, graph && graph->KeepsUseLists());
  IrOperand* op = user->EnsureOperand(k);
  op->reg = d->ops[0].reg;
  op->number = d->ops[0].number;
  op->type = d->OperandRegType(0);
}

SchedNode* ListScheduler::NewCopyNode(IrInst* s, uint32_t writeBits, int32_t earliest, const SchedNode* t) {
  IrInst* c = IrInst::Create(48, *context);
  c->ClearFlags();
  c->SetFlag(kInstLinked);
  c->defFlag = 1;
  c->sourceCount = 1;
  // A fresh number rather than the copy's instruction id: ids and temporary numbers share no
  // counter, so an id could name a temporary that already exists.
  SchedGiveFreshNumber(*context, c);
  c->ops[0].type = 0;
  c->ops[0].reg = nullptr;
  SetWrites(c, writeBits);
  c->EnsureOperand(1);
  c->SetSourceDefRaw(1, s);
  c->ops[1].reg = s->ops[0].reg;
  c->SetOperandNumberType(1, s->ops[0].number, s->OperandRegType(0));
  c->SetOperandSwizzle(1, kSelIdentity);
  if (IsRegisterCandidate(s) && (s->flags[0] & kIfBeyondBlock)) c->flags[0] |= kIfBeyondBlock;
  c->ClearUnwrittenSourceSelects();
  ++copyCount;
  SchedNode* n = NewNode(c, t, earliest);
  if (t) n->topDepth = t->topDepth;
  return n;
}

void ListScheduler::MoveConsumers(SchedNode* from, SchedNode* to, bool unplacedOnly) {
  const bool fromPlaced = !Unplaced(from);
  for (uint32_t e = from->out.count; e-- > 0;) {
    SchedEdge* edge = from->out.data[e];
    SchedNode* s = edge->to;
    if (s == to || (unplacedOnly && !Unplaced(s))) continue;
    RemoveFrom(from->out, edge);
    edge->from = to;
    to->out.Append(edge, Arena());
    if (edge->kind == kEdgeData && Unplaced(s))
      for (uint32_t c = 0; c < 4; ++c)
        if (edge->mask[c]) {
          --from->usesLeft[c];
          ++to->usesLeft[c];
        }
    IrInst* user = s->inst;
    uint32_t k = uint32_t(edge->operand);
    if (edge->kind == kEdgeData && edge->subOperand == 0 && k > 0 && k <= user->sourceCount &&
        user->SourceDef(k) == from->inst)
      Rebind(user, k, to->inst);
    edge->latency = EdgeLatency(to->inst, user, edge->operand, edge->kind);
    // A consumer that waited for nothing now waits for the new producer.
    if (fromPlaced && Unplaced(to) && Unplaced(s)) {
      ++s->predsLeft;
      if (s->list) s->list->Remove(s);
    }
  }
  CloneLookThroughs(from, to);
}

namespace {
// Readers through a pass-through definition would need a clone of that definition per rewrite;
// such values are left as they are.
bool HasLookThroughReaders(const SchedNode* n) {
  for (uint32_t e = 0; e < n->out.count; ++e)
    if (n->out.data[e]->kind == kEdgeData && n->out.data[e]->subOperand > 0) return true;
  return false;
}

// The component select through which the edge's consumer reads n, when every source of the
// select is n: a clone of it can read a copy of n instead. Null for any other pass-through.
IrInst* SelectOf(const SchedEdge* e, const IrInst* n) {
  IrInst* user = e->to->inst;
  const uint32_t k = uint32_t(e->operand);
  if (k == 0 || k > user->sourceCount) return nullptr;
  IrInst* d = user->SourceDef(k);
  if (!d || !d->DescHas(kFb3, 0x20) || !d->sourceCount || uint32_t(e->subOperand) > d->sourceCount) return nullptr;
  for (uint32_t j = 1; j <= d->sourceCount; ++j)
    if (d->SourceDef(j) != n) return nullptr;
  return d;
}

// The definition a look-through edge reads the value through: the consumer's source, or the
// combining definition a select of it reads.
const IrInst* LookedThrough(const SchedEdge* e) {
  const IrInst* user = e->to->inst;
  const uint32_t k = uint32_t(e->operand);
  const IrInst* d = k > 0 && k <= user->sourceCount ? user->SourceDef(k) : nullptr;
  if (d && d->DescHas(kFb3, 0x20))
    if (const IrInst* s1 = d->SourceDef(1); s1 && SchedDescFlag(s1, 0x01)) return s1;
  return d;
}
}  // namespace

// A reader through a pass-through definition follows the value when that definition is itself an
// unplaced consumer (it moves with the others), or takes a clone when it is a select of the value;
// through anything else the value keeps its register.
bool ListScheduler::HasUnclonableReaders(const SchedNode* n, bool unplacedOnly) const {
  for (uint32_t e = 0; e < n->out.count; ++e) {
    const SchedEdge* edge = n->out.data[e];
    if (edge->kind != kEdgeData || edge->subOperand <= 0 || (unplacedOnly && !Unplaced(edge->to))) continue;
    const IrInst* look = LookedThrough(edge);
    const SchedNode* ln = NodeOf(look);
    const uint32_t b = uint32_t(edge->subOperand);
    if (ln && Unplaced(ln) && b <= look->sourceCount && look->SourceDef(b) == n->inst) continue;
    if (!SelectOf(edge, n->inst)) return true;
  }
  return false;
}

void ListScheduler::CloneLookThroughs(SchedNode* from, SchedNode* to) {
  for (uint32_t e = 0; e < to->out.count; ++e) {
    SchedEdge* edge = to->out.data[e];
    SchedNode* m = edge->to;
    if (edge->kind != kEdgeData || edge->subOperand <= 0 || !Unplaced(m)) continue;
    IrInst* user = m->inst;
    const uint32_t k = uint32_t(edge->operand);
    // A select that is itself a moved consumer reads the copy already.
    IrInst* d = SelectOf(edge, from->inst);
    if (!d) continue;
    IrInst* x = IrInst::Clone(d, *context, false);
    x->flags[0] &= ~(kIfJoinsNext | kIfClauseStart);
    x->SetFlag(kInstLinked);
    for (uint32_t j = 1; j <= x->sourceCount; ++j) {
      x->SetSourceDefRaw(j, nullptr);
      Rebind(x, j, to->inst);
    }
    SchedNode* xn = NewNode(x, m, to->earliest);
    xn->topDepth = m->topDepth;
    for (uint32_t j = 1; j <= x->sourceCount; ++j) AddEdge(to, xn, int32_t(j), 0, edge->mask);
    // The consumer's edge from the select goes; it reads the clone now.
    uint8_t mask[4] = {};
    bool found = false;
    for (uint32_t q = m->in.count; q-- > 0;) {
      SchedEdge* old = m->in.data[q];
      if (old->kind != kEdgeData || old->operand != int32_t(k) || old->subOperand != 0 || old->from->inst != d) continue;
      SchedNode* dn = old->from;
      for (uint32_t c = 0; c < 4; ++c)
        if (old->mask[c]) {
          mask[c] = 1;
          --dn->usesLeft[c];
        }
      RemoveFrom(m->in, old);
      RemoveFrom(dn->out, old);
      if (Unplaced(dn) && uint32_t(dn->index) < NodeCount() && NodeAt(uint32_t(dn->index)) == dn) --m->predsLeft;
      found = true;
    }
    if (!found) {
      const uint32_t wanted = Swizzle::ToComponentFlags(user->GetOperandSwizzle(k));
      const uint32_t writes = SchedWriteBits(x);
      for (uint32_t c = 0; c < 4; ++c) mask[c] = ((wanted >> (8 * c)) & 1u) && (writes >> c & 1u);
    }
    Rebind(user, k, x);
    AddEdge(xn, m, int32_t(k), 0, mask);
    if (m->list) m->list->Remove(m);
  }
}

SchedNode* ListScheduler::SplitToCopy(SchedNode* n) {
  IrInst* i = n->inst;
  if (!Unplaced(n) || HasUnclonableReaders(n, false) || !SchedWriteBits(i)) return nullptr;
  SchedNode* c = NewCopyNode(i, SchedWriteBits(i), n->earliest + 1, n);
  IrInst* ci = c->inst;
  // The copy writes what N wrote (register, type and the beyond-block and register marks); N
  // writes a fresh temporary.
  ci->ops[0].reg = i->ops[0].reg;
  ci->ops[0].number = i->ops[0].number;
  ci->ops[0].type = i->ops[0].type;
  ci->flags[0] = (ci->flags[0] & ~(kIfBeyondBlock | kIfHasRegister)) | (i->flags[0] & (kIfBeyondBlock | kIfHasRegister));
  Untrack(n);
  i->flags[0] &= ~(kIfBeyondBlock | kIfHasRegister);
  SchedGiveFreshNumber(*context, i);
  i->ops[0].reg = nullptr;
  i->ops[0].type = 0;
  c->web = n->web;
  n->web = nullptr;
  if (c->web && c->web->owner == n) c->web->owner = c;
  if (IrInst* t = i->TrailingSourceDef()) {
    i->ClearFlag(kInstTrailingSource);
    --i->sourceCount;
    ci->SetTrailingSource(t, false);
  }
  MoveConsumers(n, c, false);
  uint8_t m[4];
  for (uint32_t k = 0; k < 4; ++k) m[k] = ci->DestWritesComponent(k) ? 1 : 0;
  AddEdge(n, c, 1, 0, m);
  Retrack(n);
  return c;
}

SchedNode* ListScheduler::CopyOut(SchedNode* n, uint32_t maskBits, int32_t indexSlot) {
  if (HasUnclonableReaders(n, true) || !maskBits) return nullptr;
  SchedNode* c = NewCopyNode(n->inst, maskBits, cycle, n);
  MoveConsumers(n, c, true);
  // The consumers read the copy now; the copy, not they, keeps the slot's index register in use.
  if (SchedNode* h = indexSlot >= 0 ? IndexSlotNode(uint32_t(indexSlot)) : nullptr) {
    const uint32_t comp = uint32_t(indexSlot) % 4;
    for (uint32_t e = 0; e < h->out.count; ++e) {
      SchedEdge* edge = h->out.data[e];
      SchedNode* to = edge->to;
      if (edge->kind != kEdgeData || !edge->mask[comp] || to == c || !Unplaced(to)) continue;
      bool readsCopy = false;
      for (uint32_t k = 0; k < to->in.count && !readsCopy; ++k) readsCopy = to->in.data[k]->from == c;
      if (!readsCopy) continue;
      RemoveFrom(to->in, edge);
      if (Unplaced(h)) --to->predsLeft;
      edge->to = c;
      edge->operand = 1;
      c->in.Append(edge, Arena());
      if (Unplaced(h)) ++c->predsLeft;
    }
  }
  uint8_t m[4];
  for (uint32_t k = 0; k < 4; ++k) m[k] = (maskBits >> k) & 1u;
  AddEdge(n, c, 1, 0, m);
  // N is placed: the copy does not wait for it, only for its latency.
  if (!Unplaced(n)) {
    --c->predsLeft;
    int32_t at = n->cycle + EdgeLatency(n->inst, c->inst, 1, 0);
    if (at > c->earliest) c->earliest = at;
  }
  return c;
}

void ListScheduler::MoveComponent(SchedNode* n, SchedNode* m, uint32_t c) {
  if (c > 3) return;
  IrInst* ni = n->inst;
  IrInst* mi = m->inst;
  m->usesLeft[c] = n->usesLeft[c];
  mi->ops[0].selector[c] = 0;
  ni->ops[0].selector[c] = 1;
  ni->ClearUnwrittenSourceSelects();
  n->usesLeft[c] = 0;
  n->fixedComponent[c] = 0;
  for (uint32_t e = n->out.count; e-- > 0;) {
    SchedEdge* edge = n->out.data[e];
    SchedNode* s = edge->to;
    if (edge->kind != kEdgeData) {
      SchedEdge* d = Link(m, s, edge->kind, edge->latency);
      d->operand = edge->operand;
      d->subOperand = edge->subOperand;
      std::memcpy(d->mask, edge->mask, 4);
      d->fromFetch = edge->fromFetch;
      if (Unplaced(s)) ++s->predsLeft;
      continue;
    }
    if (!edge->mask[c]) continue;
    edge->mask[c] = 0;
    if (!MaskBitsOf(edge->mask)) {
      RemoveFrom(n->out, edge);
      edge->from = m;
      edge->mask[c] = 1;
      m->out.Append(edge, Arena());
      IrInst* user = s->inst;
      uint32_t k = uint32_t(edge->operand);
      if (edge->subOperand == 0 && k > 0 && k <= user->sourceCount && user->SourceDef(k) == ni) Rebind(user, k, mi);
      continue;
    }
    SchedEdge* d = Link(m, s, kEdgeData, edge->latency);
    d->operand = edge->operand;
    d->subOperand = edge->subOperand;
    d->fromFetch = edge->fromFetch;
    for (uint32_t k = 0; k < 4; ++k) d->mask[k] = k == c;
    if (Unplaced(s)) ++s->predsLeft;
  }
  // M reads what N read: the same producers feed it.
  for (uint32_t e = 0; e < n->in.count; ++e) {
    SchedEdge* edge = n->in.data[e];
    if (edge->kind != kEdgeData) continue;
    SchedEdge* d = Link(edge->from, m, kEdgeData, edge->latency);
    d->operand = edge->operand;
    d->subOperand = edge->subOperand;
    d->fromFetch = edge->fromFetch;
    std::memcpy(d->mask, edge->mask, 4);
    if (Unplaced(m))
      for (uint32_t k = 0; k < 4; ++k)
        if (d->mask[k]) ++edge->from->usesLeft[k];
    if (Unplaced(edge->from) && uint32_t(edge->from->index) < NodeCount() && NodeAt(uint32_t(edge->from->index)) == edge->from)
      ++m->predsLeft;
  }
  uint8_t flags[4];
  for (uint32_t k = 0; k < 4; ++k) flags[k] = mi->DestWritesComponent(k) ? 1 : 0;
  if (RegWeb* w = n->web) {
    m->web = w;
    w->AddMember(flags);
    if (IrInst* t = ni->TrailingSourceDef()) mi->SetTrailingSource(t, false);
  } else {
    RegWeb* w2 = NewWeb();
    uint8_t nf[4];
    for (uint32_t k = 0; k < 4; ++k) nf[k] = ni->DestWritesComponent(k) ? 1 : 0;
    w2->AddMember(nf);
    w2->AddMember(flags);
    n->web = m->web = w2;
    if (IrInst* t = ni->TrailingSourceDef()) mi->SetTrailingSource(t, false);
  }
  // N now only overwrites part of M's register, and so comes after it.
  ni->SetTrailingSource(mi, false);
  SchedEdge* tie = Link(m, n, kEdgePartialTie, 0);
  for (uint32_t k = 0; k < 4; ++k) tie->mask[k] = ni->DestWritesComponent(k) ? 1 : 0;
  if (Unplaced(m) && Unplaced(n)) ++n->predsLeft;
}

namespace {

// The rebuilt opcode when a part w leaves a dot product i: the remaining products keep their
// form and read w as the addend.
uint32_t RemainderOpcode(uint32_t w, uint32_t i) {
  if (w == 18 && i == 27) return 29;
  if (w == 18 && i == 28) return 158;
  if (w == 27) return 19;
  if (w == 19 && i == 29) return 19;
  if (w == 19 && i == 158) return 29;
  return 0;
}

// Products of a dot product of these opcodes (source positions 0 .. n-1).
uint32_t ProductCount(uint32_t op) {
  switch (op) {
    case 27: return 3;
    case 28: return 4;
    case 29: return 2;
    case 158: return 3;
    default: return 0;
  }
}

uint32_t Replicate(uint32_t c) { return c * 0x01010101u; }

}  // namespace

// Moves N's data in-edges for operand `from` to X, fed into X's operand `to`.
static void MoveInEdges(SchedNode* n, SchedNode* x, int32_t from, int32_t to, BumpArena* arena) {
  for (uint32_t e = n->in.count; e-- > 0;) {
    SchedEdge* edge = n->in.data[e];
    if (edge->kind != kEdgeData || edge->operand != from) continue;
    RemoveFrom(n->in, edge);
    edge->to = x;
    edge->operand = to;
    x->in.Append(edge, arena);
    // The producer's use moves with it; a placed producer already released both.
    if (edge->from->cycle < 0) {
      --n->predsLeft;
      ++x->predsLeft;
    }
  }
}

SchedNode* ListScheduler::SplitOperation(SchedNode* n, int32_t p) {
  if (splitCount >= context->splitLimit || !Unplaced(n)) return nullptr;
  IrInst* i = n->inst;
  for (uint32_t k = 1; k <= i->sourceCount; ++k)
    if (const IrInst* d = i->SourceDef(k))
      if (d->IsDestKcAlOrCk() && !ConstLocksFit(n)) return nullptr;
  const uint32_t op = i->Opcode();
  if (HasLookThroughReaders(n)) return nullptr;
  if (op == 268 || op == 269) return SplitFourLaneDot(n, p);
  // A remainder the target cannot encode is no split; the dot products' parts are known up front,
  // so the model is not asked for one.
  const OpcodeHwRow* rows = Target()->OpcodeHwTable();
  auto encodable = [&](uint32_t r) { return !r || !rows || rows[r].hwOpcode >= 0; };
  if (ProductCount(op) && !encodable(RemainderOpcode(op == 27 || op == 28 ? 18 : 19, op))) return nullptr;
  int32_t part = 0, c = 0;
  IrInst* w = model->SplitInstruction(i, &part, &c);
  if (!w) return nullptr;
  const uint32_t wop = w->Opcode();
  const bool multiplyAdd = op == 19 && (wop == 18 || wop == 52 || wop == 94);
  const uint32_t rebuilt = RemainderOpcode(wop, op);
  const bool plain = !multiplyAdd && !rebuilt && ProductCount(op) == 0 && context->InstrIsPlainAluOp(i) &&
                     w->sourceCount == i->SourceCount();
  if ((!multiplyAdd && !rebuilt && !plain) || !encodable(rebuilt)) {
    ArenaDelete(w);
    return nullptr;
  }
  ++splitCount;
  SchedNode* x = NewNode(w, n, n->earliest);
  x->topDepth = n->topDepth;
  if (plain) {
    Untrack(n);
    MoveComponent(n, x, uint32_t(c));
    Retrack(n);
    return x;
  }
  Untrack(n);
  IrInst* trailing = i->TrailingSourceDef();
  if (trailing) {
    i->ClearFlag(kInstTrailingSource);
    --i->sourceCount;
  }
  uint8_t mc[4] = {};
  mc[c] = 1;
  int32_t operand = 3;
  if (multiplyAdd) {
    // The multiply goes to X; what is left adds its result to the old addend.
    MoveInEdges(n, x, 1, 1, Arena());
    MoveInEdges(n, x, 2, 2, Arena());
    for (uint32_t e = 0; e < n->in.count; ++e)
      if (n->in.data[e]->kind == kEdgeData && n->in.data[e]->operand == 3) n->in.data[e]->operand = 2;
    i->CopyOperandFrom(2, i, 3);
    i->SetOpcode(17);
    i->sourceCount = 2;
    operand = 1;
    Rebind(i, 1, w);
    i->SetOperandSwizzle(1, Replicate(uint32_t(c)));
    i->SetSourceNeg(1, false);
    i->SetSourceAbs(1, false);
  } else {
    // Products left after removing position `part`, in order; a multiply-add remainder is per
    // component and replicates its one product.
    const uint32_t before = ProductCount(op);
    uint8_t keep[4];
    uint32_t kept = 0;
    for (uint32_t k = 0; k < before; ++k)
      if (int32_t(k) != part) keep[kept++] = uint8_t(k);
    for (uint32_t s = 1; s <= 2; ++s) {
      uint32_t old = i->GetOperandSwizzle(s), sel = 0;
      for (uint32_t q = 0; q < 4; ++q) {
        uint32_t from = rebuilt == 19 ? keep[0] : (q < kept ? keep[q] : keep[kept - 1]);
        sel |= (old >> (8 * from) & 0xFFu) << (8 * q);
      }
      i->SetOperandSwizzle(s, sel);
    }
    // An old addend moves into the part.
    if (op == 29 || op == 158) MoveInEdges(n, x, 3, 3, Arena());
    i->SetOpcode(rebuilt);
    i->sourceCount = 3;
    Rebind(i, 3, w);
    i->SetOperandSwizzle(3, Replicate(wop == 27 ? 0u : uint32_t(c)));
    i->SetSourceNeg(3, false);
    i->SetSourceAbs(3, false);
    // X reads what N's first two operands read, from the same producers.
    for (uint32_t e = 0; e < n->in.count; ++e) {
      SchedEdge* edge = n->in.data[e];
      if (edge->kind != kEdgeData || (edge->operand != 1 && edge->operand != 2)) continue;
      SchedEdge* d = Link(edge->from, x, kEdgeData, edge->latency);
      d->operand = edge->operand;
      d->fromFetch = edge->fromFetch;
      std::memcpy(d->mask, edge->mask, 4);
      for (uint32_t k = 0; k < 4; ++k)
        if (d->mask[k]) ++edge->from->usesLeft[k];
      if (Unplaced(edge->from)) ++x->predsLeft;
    }
    if (wop == 27) mc[c] = 0, mc[0] = 1;
  }
  if (trailing) i->SetTrailingSource(trailing, false);
  SchedEdge* e = AddEdge(x, n, operand, 0, mc);
  int32_t at = cycle + e->latency;
  if (at > n->earliest) n->earliest = at;
  Retrack(n);
  return x;
}

namespace {

constexpr uint32_t kPlusOneBits = 0x3F800000u;

// Drops N's data in-edges for an operand no longer read.
void DropInEdges(SchedNode* n, int32_t operand, ListScheduler* s) {
  for (uint32_t e = n->in.count; e-- > 0;) {
    SchedEdge* edge = n->in.data[e];
    if (edge->kind != kEdgeData || edge->operand != operand) continue;
    RemoveFrom(n->in, edge);
    RemoveFrom(edge->from->out, edge);
    if (Unplaced(n))
      for (uint32_t c = 0; c < 4; ++c)
        if (edge->mask[c]) --edge->from->usesLeft[c];
    if (Unplaced(edge->from) && uint32_t(edge->from->index) < s->NodeCount() &&
        s->NodeAt(uint32_t(edge->from->index)) == edge->from)
      --n->predsLeft;
  }
}

void RenumberInEdges(SchedNode* n, int32_t from, int32_t to) {
  for (uint32_t e = 0; e < n->in.count; ++e)
    if (n->in.data[e]->kind == kEdgeData && n->in.data[e]->operand == from) n->in.data[e]->operand = to;
}

// Operand s of a four-lane dot product reads the literal v (all four components) at lane p.
void SetLaneLiteral(IrInst* i, ShaderGraph* g, uint32_t s, uint32_t p, uint32_t v) {
  const uint32_t kinds[4] = {kLitFloat, kLitFloat, kLitFloat, kLitFloat}, values[4] = {v, v, v, v};
  const uint32_t sel = (kSelNoneRead & ~(0xFFu << (8 * p))) | p << (8 * p);
  // The pool answers the selector that finds v in the literal it hands out.
  i->SetOperandSwizzle(s, sel);
  i->SetSourceLiteral(g, s, kinds, values);
  i->Operand(s)->modifiers = 0;
}

}  // namespace

SchedNode* ListScheduler::SplitFourLaneDot(SchedNode* n, int32_t p) {
  IrInst* i = n->inst;
  const uint32_t op = i->Opcode();
  IrInst* trailing = i->TrailingSourceDef();
  const uint32_t sources = i->sourceCount - (trailing ? 1u : 0u);
  // The remainder keeps lanes 0 .. p with the part in lane p: p is the split width.
  if (sources != 8 || p < 1 || p > 3 || p != model->SplitWidth(i)) return nullptr;
  // New literals come from the graph's pool.
  ShaderGraph* g = context->graph ? context->graph : graph;
  if (!g || !g->regTable) return nullptr;
  const uint32_t rest = p == 1 ? (op == 268 ? 19u : 262u) : op;
  if (const OpcodeHwRow* rows = Target()->OpcodeHwTable())
    if (rows[rest].hwOpcode < 0) return nullptr;
  int32_t part = 0, c = 0;
  IrInst* w = model->SplitInstruction(i, &part, &c);
  if (!w) return nullptr;
  const uint32_t wop = w->Opcode();
  const bool multiplyAdd = wop == 19 || wop == 262;
  // The model's part takes one of lanes 0 .. p, and a multiply-add also lane p + 1's addend.
  if (part < 0 || part > p || c < 0 || c > 3 || (multiplyAdd && p > 2)) {
    ArenaDelete(w);
    return nullptr;
  }
  ++splitCount;
  SchedNode* x = NewNode(w, n, n->earliest);
  x->topDepth = n->topDepth;
  Untrack(n);
  const bool keep = graph && graph->KeepsUseLists();
  if (trailing) {
    i->ClearFlag(kInstTrailingSource);
    --i->sourceCount;
  }
  const uint32_t k = uint32_t(part), lp = uint32_t(p), m = 2 * k + 1, at = 2 * lp + 1;
  MoveInEdges(n, x, int32_t(m), 1, Arena());
  MoveInEdges(n, x, int32_t(m + 1), 2, Arena());
  if (multiplyAdd) MoveInEdges(n, x, int32_t(at + 2), 3, Arena());
  // The part reads its sources itself now.
  for (uint32_t s = 1; s <= w->sourceCount; ++s)
    if (IrInst* d = w->SourceDef(s)) {
      w->SetSourceDefRaw(s, nullptr);
      w->SetSourceDef(s, d, keep);
    }
  if (at != m) {
    // Lane p's product takes lane k's place, its component bytes moved to position k.
    RenumberInEdges(n, int32_t(at), int32_t(m));
    RenumberInEdges(n, int32_t(at + 1), int32_t(m + 1));
    for (uint32_t side = 0; side < 2; ++side) {
      IrOperand moved = *i->Operand(at + side);
      *i->Operand(at + side) = *i->Operand(m + side);
      *i->Operand(m + side) = moved;
      const uint32_t byte = i->GetOperandSwizzle(m + side) >> (8 * lp) & 0xFFu;
      i->SetOperandSwizzle(m + side, (kSelNoneRead & ~(0xFFu << (8 * k))) | byte << (8 * k));
    }
  }
  // Lane p now holds the part's operands: it reads the part times 1.0.
  DropInEdges(n, int32_t(at + 1), this);
  Rebind(i, at, w);
  i->SetOperandSwizzle(at, (kSelNoneRead & ~(0xFFu << (8 * lp))) | uint32_t(c) << (8 * lp));
  i->Operand(at)->modifiers = 0;
  if (p == 1) {
    // One product and the part: a multiply-add of the product's components.
    for (uint32_t s = 4; s <= 8; ++s) {
      DropInEdges(n, int32_t(s), this);
      i->SetSourceDef(s, nullptr, keep);
      i->ClearOperand(s);
    }
    i->sourceCount = 3;
    for (uint32_t s = 1; s <= 2; ++s) i->SetOperandSwizzle(s, (i->GetOperandSwizzle(s) & 0xFFu) * 0x01010101u);
    i->SetOperandSwizzle(3, uint32_t(c) * 0x01010101u);
    i->SetOpcode(rest);
  } else {
    SetLaneLiteral(i, g, at + 1, lp, kPlusOneBits);
    if (multiplyAdd) {
      // The addend went into the part: its lane multiplies nothing.
      DropInEdges(n, int32_t(at + 3), this);
      SetLaneLiteral(i, g, at + 3, lp + 1, 0);
      SetLaneLiteral(i, g, at + 2, lp + 1, 0);
    }
  }
  if (trailing) i->SetTrailingSource(trailing, false);
  uint8_t mc[4] = {};
  mc[c] = 1;
  SchedEdge* e = AddEdge(x, n, int32_t(at), 0, mc);
  const int32_t ready = cycle + e->latency;
  if (ready > n->earliest) n->earliest = ready;
  Retrack(n);
  return x;
}

int32_t ListScheduler::SameCycleProducers(const SchedNode* node, int32_t* component, int32_t* operand) const {
  int32_t count = 0;
  for (uint32_t e = 0; e < node->in.count && count < 2; ++e) {
    const SchedEdge* edge = node->in.data[e];
    const SchedNode* p = edge->from;
    if (edge->kind != kEdgeData || p->cycle != cycle || p->unitKind != 1) continue;
    if (count++ == 0) {
      int32_t first = -1;
      for (uint32_t c = 0; c < 4 && first < 0; ++c)
        if (p->inst->DestWritesComponent(c)) first = int32_t(c);
      *component = (p->inst->flags[0] & kIfScalarLane) ? 4 : first;
      *operand = edge->operand;
    }
  }
  return count;
}

namespace {
// Which operands of the instruction take the value forwarded from the lane before them.
constexpr uint32_t kIfForwardFirst = 1u << 26, kIfForwardSecond = 1u << 27;
// A move whose value is forwarded must stay: nothing may take it for a redundant copy.
constexpr uint32_t kIfKeepMove = 1u << 28;
}  // namespace

bool ListScheduler::ForwardOperand(SchedNode* n) {
  IrInst* i = n->inst;
  const uint32_t op = i->Opcode();
  if (op != 17 && op != 18 && op != 19 && op != 183 && op != 262) return false;
  int32_t component = -1, operand = 0;
  if (SameCycleProducers(n, &component, &operand) != 1 || (component != 2 && component != 3)) return false;
  SchedNode* producer = nullptr;
  for (uint32_t e = 0; e < n->in.count && !producer; ++e) {
    const SchedEdge* edge = n->in.data[e];
    if (edge->kind == kEdgeData && edge->from->cycle == cycle && edge->from->unitKind == 1) producer = edge->from;
  }
  if (!producer || !model->PlaceInLane(n, uint32_t(component - 2))) return false;
  ++forwardCount;
  if (op == 19 || op == 262) i->flags[0] |= kIfForwardFirst | kIfForwardSecond;
  else i->flags[0] |= operand == 1 ? kIfForwardFirst : kIfForwardSecond;
  if (producer->inst->DescHas(kFb3, 0x40)) producer->inst->flags[0] |= kIfKeepMove;
  return true;
}

bool ListScheduler::TryMergeIntoGroupHead(SchedNode* n) {
  if (!barrierQueue || !barrierQueue->size || !Unplaced(n)) return false;
  auto* b = reinterpret_cast<SchedNode*>(barrierQueue->data[barrierQueue->size - 1]);
  if (b == n || b->inst->Opcode() != 371 || b->cycle != cycle || !model->TryMergeMove(b, n)) return false;
  IrInst* head = b->inst;
  IrInst* i = n->inst;
  // The head reads the node's value now; the node's instruction leaves the program.
  const bool keep = graph && graph->KeepsUseLists();
  if (IrInst* d = head->SourceDef(2)) {
    head->SetSourceDefRaw(2, nullptr);
    head->SetSourceDef(2, d, keep);
  }
  for (uint32_t k = 1; k <= i->sourceCount; ++k) i->SetSourceDef(k, nullptr, keep);
  if (n->list) n->list->Remove(n);
  n->earliest = n->cycle = cycle;
  model->UncountReady(n);
  CommitNode(n);
  ReleaseSuccessors(n);
  // Its readers read the head's y.
  for (uint32_t e = n->out.count; e-- > 0;) {
    SchedEdge* edge = n->out.data[e];
    RemoveFrom(n->out, edge);
    edge->from = b;
    b->out.Append(edge, Arena());
    if (edge->kind != kEdgeData) continue;
    if (edge->mask[0]) {
      edge->mask[0] = 0;
      edge->mask[1] = 1;
      if (Unplaced(edge->to)) {
        --n->usesLeft[0];
        ++b->usesLeft[1];
      }
    }
    IrInst* user = edge->to->inst;
    const uint32_t k = uint32_t(edge->operand);
    if (edge->subOperand == 0 && k > 0 && k <= user->sourceCount && user->SourceDef(k) == i) {
      Rebind(user, k, head);
      IrOperand* op = user->Operand(k);
      for (uint8_t& s : op->selector)
        if (s <= 3) s = 1;
    }
  }
  return true;
}

IrInst* GroupInstrTable::FindOrAdd(GroupInstrTable* table, IrInst* inst) {
  if (!table || !inst) return inst;
  auto same = [](const IrInst* a, const IrInst* b) {
    if (a->Opcode() != b->Opcode() || a->clamp != b->clamp || a->outputScale != b->outputScale ||
        a->sourceCount != b->sourceCount)
      return false;
    const bool phi = a->IsPhi();
    for (uint32_t k = 1; k <= a->sourceCount; ++k) {
      if (a->SourceDef(k) != b->SourceDef(k) || a->GetOperandSwizzle(k) != b->GetOperandSwizzle(k)) return false;
      if (!phi && (a->SourceNeg(k) != b->SourceNeg(k) || a->SourceAbs(k) != b->SourceAbs(k))) return false;
    }
    return true;
  };
  for (IrInst* e : table->entries)
    if (e && same(e, inst)) return e;
  for (IrInst*& e : table->entries)
    if (!e) {
      e = inst;
      return inst;
    }
  return inst;
}

namespace {
// A definition reading through (descriptor byte 19 bit 0x20) stands for its first source.
const IrInst* ValueDef(const IrInst* d) { return d && d->DescHas(kFb3, 0x20) ? d->SourceDef(1) : d; }
bool PlainValue(const IrInst* d) {
  d = ValueDef(d);
  return d && d->OperandRegType(0) == 0;
}
}  // namespace

// Source k of N's instruction reads a copy placed ahead of N; N's edges for that operand move
// to the copy.
SchedNode* ListScheduler::CopySourceForNode(SchedNode* n, uint32_t k) {
  IrInst* i = n->inst;
  IrInst* s = k <= i->sourceCount ? i->SourceDef(k) : nullptr;
  // Values read through another definition keep their look-through edges: no copy.
  if (!s || s->DescHas(kFb3, 0x20) || SchedDescFlag(s, 0x01)) return nullptr;
  const uint32_t flags = Swizzle::ToComponentFlags(i->GetOperandSwizzle(k));
  uint32_t mask = 0;
  for (uint32_t c = 0; c < 4; ++c) mask |= ((flags >> (8 * c)) & 1u) << c;
  mask &= SchedWriteBits(s);
  if (!mask) return nullptr;
  for (uint32_t e = 0; e < n->in.count; ++e)
    if (n->in.data[e]->kind == kEdgeData && n->in.data[e]->operand == int32_t(k) && n->in.data[e]->subOperand > 0) return nullptr;
  SchedNode* c = NewCopyNode(s, mask, cycle, n);
  AddDataEdges(c, c->inst, 1, 0);
  for (uint32_t e = 0; e < c->in.count; ++e) {
    const SchedEdge* edge = c->in.data[e];
    if (edge->kind != kEdgeData) continue;
    for (uint32_t q = 0; q < 4; ++q)
      if (edge->mask[q]) ++edge->from->usesLeft[q];
    if (!Unplaced(edge->from) && c->predsLeft > 0) --c->predsLeft;
  }
  for (uint32_t e = n->in.count; e-- > 0;) {
    SchedEdge* edge = n->in.data[e];
    if (edge->kind != kEdgeData || edge->operand != int32_t(k)) continue;
    SchedNode* from = edge->from;
    RemoveFrom(n->in, edge);
    RemoveFrom(from->out, edge);
    for (uint32_t q = 0; q < 4; ++q)
      if (edge->mask[q]) --from->usesLeft[q];
    if (Unplaced(from) && n->predsLeft > 0) --n->predsLeft;
  }
  const uint32_t selector = i->GetOperandSwizzle(k);
  Rebind(i, k, c->inst);
  i->SetOperandSwizzle(k, selector);
  c->inst->ops[0].type = kRtC;
  c->isSourceCopy = true;
  uint8_t m[4];
  for (uint32_t q = 0; q < 4; ++q) m[q] = (mask >> q) & 1u;
  AddEdge(c, n, int32_t(k), 0, m);
  return c;
}

SchedNode* ListScheduler::SourceCopy(SchedNode* n) {
  IrInst* i = n->inst;
  const uint32_t count = i->sourceCount;
  if (count > 2 && i->Opcode() != 19 && PlainValue(i->SourceDef(1)) && PlainValue(i->SourceDef(2)) &&
      PlainValue(i->SourceDef(3)))
    return CopySourceForNode(n, 1);
  // Second-bank sources must share one register: the first one elsewhere is copied, or, when its
  // definition is in a block still to come, moved to the general bank.
  auto scheduled = [&](const IrInst* d) {
    return d->block == block || (d->block && d->block->visitStamp == graph->traversalStamp);
  };
  int32_t b = 0;
  bool set = false;
  for (uint32_t k = 1; k <= count; ++k) {
    const IrInst* d = i->SourceDef(k);
    if (!d || d->OperandRegType(0) != kRtC) continue;
    if (scheduled(d) || !set) b = d->ops[0].number;
    set = true;
  }
  for (uint32_t k = 1; k <= count && set; ++k) {
    IrInst* d = i->SourceDef(k);
    if (!d || d->OperandRegType(0) != kRtC || d->ops[0].number == b) continue;
    if (scheduled(d)) return CopySourceForNode(n, k);
    d->ops[0].type = 0;
  }
  return nullptr;
}

namespace {
// A copy that reads its value straight from the queue (operand flag bit 3) and does nothing else.
bool ForwardsFromQueue(const SchedNode* n) {
  const IrInst* i = n->inst;
  return i->DescHas(kFb3, 0x40) && i->sourceCount >= 1 && i->SourceDef(1) && IrOperand::FlagBit3(i, 1) &&
         !i->HasOutputModifier() && !n->web && !(i->flags[0] & kIfBeyondBlock);
}
uint32_t DataOutCount(const SchedNode* n, SchedEdge** only) {
  uint32_t k = 0;
  for (uint32_t e = 0; e < n->out.count; ++e)
    if (n->out.data[e]->kind == kEdgeData) {
      ++k;
      if (only) *only = n->out.data[e];
    }
  return k;
}
}  // namespace

// The consumer reads the copy's queued value itself; the copy needs no group of its own.
SchedNode* ListScheduler::ForwardThroughCopy(SchedNode* n) {
  if (!ForwardsFromQueue(n)) return n;
  SchedEdge* only = nullptr;
  if (DataOutCount(n, &only) != 1) return n;
  SchedNode* r = only->to;
  IrInst* j = r->inst;
  const uint32_t k = uint32_t(only->operand);
  if (!Unplaced(r) || only->subOperand != 0 || k < 1 || k > j->sourceCount || j->SourceDef(k) != n->inst) return n;
  if (!j->DescHas(kFb0, 0x80) || j->DescHas(kFb5, 0x08) || SchedIsFixed(j) || r->unitKind == 2 || r->web) return n;
  for (uint32_t e = 0; e < r->in.count; ++e) {
    const SchedEdge* edge = r->in.data[e];
    const SchedNode* p = edge->from;
    if (edge->kind != kEdgeData || p == n) continue;
    if (Unplaced(p)) return n;
    if (p->cycle + (ForwardsFromQueue(p) ? 0 : edge->latency) > cycle) return n;
  }
  const bool keep = graph->KeepsUseLists();
  auto forward = [&](uint32_t q, IrInst* copy) {
    IrInst* value = copy->SourceDef(1);
    const uint32_t selector = Swizzle::Compose(copy->GetOperandSwizzle(1), j->GetOperandSwizzle(q));
    Rebind(j, q, value);
    j->SetOperandSwizzle(q, selector);
    IrOperand::SetFlagBit3(j, q, true);
  };
  const IrOperand saved = j->ops[k];
  forward(k, n->inst);
  if (!model->Fits(j)) {
    j->SetSourceDef(k, n->inst, keep);
    j->ops[k] = saved;
    return n;
  }
  for (uint32_t q = 1; q <= j->sourceCount; ++q) {
    IrInst* d = j->SourceDef(q);
    SchedNode* p = d && q != k ? NodeOf(d) : nullptr;
    if (!p || p->cycle != cycle || !ForwardsFromQueue(p)) continue;
    forward(q, d);
    // Read by J alone: the copy leaves the group.
    if (DataOutCount(p, nullptr) == 1) {
      model->Remove(d);
      for (SchedNode*& l : group->lane)
        if (l == p) l = nullptr;
    }
  }
  n->earliest = n->cycle = cycle;
  if (n->list) n->list->Remove(n);
  Untrack(n);
  CommitNode(n);
  ReleaseSuccessors(n);
  NoteStep();
  return r;
}

// A pass-through definition whose value is still read becomes a real addition in a free lane, so
// its readers stop reading through it.
SchedNode* ListScheduler::MaterialisePassThrough() {
  IrInst* spare = nullptr;
  for (SchedNode *r = placedSpecial.first, *next = nullptr; r; r = next) {
    next = SchedList::Next(r);
    IrInst* old = r->inst;
    if (old->sourceCount <= 1 || !r->HasUsesLeft()) {
      placedSpecial.Remove(r);
      continue;
    }
    if (!old->SourceDef(1) || !old->SourceDef(2)) continue;
    // A placed reader still names the definition, which must reach the block first.
    bool placedReader = false;
    for (uint32_t e = 0; e < r->out.count && !old->block; ++e)
      placedReader |= r->out.data[e]->kind == kEdgeData && !Unplaced(r->out.data[e]->to);
    if (placedReader) continue;
    if (!spare) {
      spare = IrInst::Create(17, *context);
      spare->ClearFlags();
      spare->defFlag = 1;
    }
    spare->ops[0] = old->ops[0];
    spare->ops[0].def = nullptr;
    spare->flags[0] = (spare->flags[0] & ~(kIfBeyondBlock | kIfHasRegister)) | (old->flags[0] & (kIfBeyondBlock | kIfHasRegister));
    spare->sourceCount = 2;
    for (uint32_t k = 1; k <= 2; ++k) {
      spare->EnsureOperand(k);
      spare->SetSourceDefRaw(k, old->SourceDef(k));
      spare->ops[k].reg = old->ops[k].reg;
      spare->ops[k].number = old->ops[k].number;
      spare->ops[k].type = old->ops[k].type;
      spare->ops[k].modifiers = old->ops[k].modifiers;
      spare->SetOperandSwizzle(k, old->GetOperandSwizzle(k));
    }
    if (old->Opcode() == 149) spare->ops[2].modifiers ^= kModNegate;
    if (!model->Fits(spare)) continue;
    spare->SetFlag(kInstLinked);
    r->inst = spare;
    r->cycle = -1;
    SchedSetNodeIndexWord(spare, uint32_t(r->index));
    // The addition reads its two sources again; whatever else the definition read it does not.
    for (uint32_t e = r->in.count; e-- > 0;) {
      SchedEdge* edge = r->in.data[e];
      if (edge->kind != kEdgeData) continue;
      if (edge->operand == 1 || edge->operand == 2) {
        for (uint32_t c = 0; c < 4; ++c)
          if (edge->mask[c]) ++edge->from->usesLeft[c];
        edge->fromFetch = policy->IsFetch(edge->from->inst);
      } else {
        RemoveFrom(r->in, edge);
        RemoveFrom(edge->from->out, edge);
      }
    }
    for (uint32_t e = r->out.count; e-- > 0;) {
      SchedEdge* edge = r->out.data[e];
      SchedNode* to = edge->to;
      if (edge->kind != kEdgeData) continue;
      if (!Unplaced(to)) {
        RemoveFrom(r->out, edge);
        RemoveFrom(to->in, edge);
        continue;
      }
      const uint32_t k = uint32_t(edge->operand);
      IrInst* ti = to->inst;
      if (k >= 1 && k <= ti->sourceCount && ti->SourceDef(k) == old) {
        const uint32_t selector = ti->GetOperandSwizzle(k);
        Rebind(ti, k, spare);
        ti->SetOperandSwizzle(k, selector);
      }
      if (to->predsLeft == 0 && to->list) to->list->Remove(to);
      ++to->predsLeft;
      // Reads through the definition go: the consumer reads the addition.
      for (uint32_t q = to->in.count; q-- > 0;) {
        SchedEdge* look = to->in.data[q];
        if (look->kind != kEdgeData || look->operand != edge->operand || look->subOperand <= 0) continue;
        RemoveFrom(to->in, look);
        RemoveFrom(look->from->out, look);
        for (uint32_t c = 0; c < 4; ++c)
          if (look->mask[c]) --look->from->usesLeft[c];
        if (Unplaced(look->from) && to->predsLeft > 0) --to->predsLeft;
      }
    }
    Retrack(r);
    placedSpecial.Remove(r);
    return r;
  }
  // The spare addition stays unused in the shader arena, which goes with the compile.
  return nullptr;
}
