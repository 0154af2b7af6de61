// Constant-cache locks: each ALU clause reads constants through a few locked lines of 16 or 32
// constants; a read is placed with the lock it goes through.
#include "alu_group_model.h"
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "sched_internal.h"
#include "shader_graph.h"

// Lock slots hold node pointers in 32-bit words.
static_assert(sizeof(void*) <= sizeof(int32_t), "constState words hold node pointers");

namespace {
// Class data of a lock instruction.
constexpr uint32_t kLockLength = 0, kLockBuffer = 1, kLockFirst = 2, kLockKind = 3;
}  // namespace

uint32_t ListScheduler::LockSlotCount() const {
  uint32_t n = Target()->ConstantCacheSetCount();
  return n < uint32_t(kConstLockSlots) ? n : uint32_t(kConstLockSlots);
}

SchedNode* ListScheduler::LockNode(uint32_t s) const {
  if (s >= uint32_t(kConstLockSlots)) return nullptr;
  return reinterpret_cast<SchedNode*>(uintptr_t(uint32_t(constState[kConstFirstLock + s])));
}

void ListScheduler::SnapshotLocks(ConstLockSlot* out) const {
  for (uint32_t s = 0; s < uint32_t(kConstLockSlots); ++s) {
    out[s] = ConstLockSlot{};
    SchedNode* n = s < LockSlotCount() ? LockNode(s) : nullptr;
    if (!n) continue;
    const IrInst* l = n->inst;
    const IrInst* a = l->SourceDef(1);
    out[s] = {int32_t(l->classData[kLockBuffer]), int32_t(l->classData[kLockFirst]), int32_t(l->classData[kLockLength]),
              int32_t(l->classData[kLockKind]), a && a->Opcode() == 327 ? a : nullptr};
  }
}

void ListScheduler::LockConstRead(SchedNode* r) {
  IrInst* ri = r->inst;
  if (r->list) r->list->Remove(r);
  const int32_t b = ConstReadBuffer(ri);
  if (b < 0 || uint32_t(b) >= Target()->ConstBufferCount()) context->Fail(1, b);
  if (constUse && b < constUseCount && constUse[b] > 0) --constUse[b];
  const int32_t c = ri->allocValue;
  const int32_t k = ri->OperandRegType(0) == kRtCk ? 2 : 1;
  IrInst* a = ri->SourceDef(1);
  const int32_t line = int32_t(Target()->ConstantCacheLineSize());
  auto join = [&](SchedNode* lock) {
    IrInst* l = lock->inst;
    if (ri->sourceCount == 0) {
      ri->sourceCount = 1;
      ri->EnsureOperand(1);
    }
    ri->SetSourceDefRaw(1, l);
    ri->SetOperandNumberType(1, l->ops[0].number, kRtOri);
    r->nextLockUser = lock->nextLockUser;
    lock->nextLockUser = r;
    r->cycle = cycle;
    model->AssignToGroupRecord(r, group);
  };
  const uint32_t count = LockSlotCount();
  for (uint32_t s = 0; s < count; ++s) {
    SchedNode* lock = LockNode(s);
    if (!lock) continue;
    IrInst* l = lock->inst;
    const int32_t lb = int32_t(l->classData[kLockBuffer]);
    if (int32_t(l->classData[kLockKind]) != k) continue;
    if (!((lb == b && l->SourceDef(1) == a) || model->DriverMaskBit(uint32_t(lb), uint32_t(b)))) continue;
    const int32_t f = int32_t(l->classData[kLockFirst]), len = int32_t(l->classData[kLockLength]);
    if (c >= f && c < f + len) return join(lock);
    if (k == 1 && len == 16 && line == 32) {
      if (c >= f && c < f + 32) {
        l->classData[kLockLength] = 32;
        return join(lock);
      }
      if (f >= 16 && c >= f - 16 && c < f + 16) {
        l->classData[kLockFirst] = uint32_t(f - 16);
        l->classData[kLockLength] = 32;
        return join(lock);
      }
    }
  }
  int32_t slot = -1;
  const bool low = context->OptionOn(161);
  if (low && c >= 0 && c < 8) {
    if (count > 0 && !LockNode(0)) slot = 0;
  } else {
    for (uint32_t s = low ? 1 : 0; s < count && slot < 0; ++s)
      if (!LockNode(s)) slot = int32_t(s);
  }
  // The callers' fit check leaves a slot free; a wrong check must not write outside the slots.
  if (slot < 0) context->Fail(3);
  IrInst* l = IrInst::Create(181, *context);
  l->SetOperandNumberType(0, slot, kRtOri);
  l->ops[0].SetSelector(0);
  l->defFlag = 1;
  l->sourceCount = 0;
  if (a) {
    l->sourceCount = 1;
    l->EnsureOperand(1);
    l->SetSourceDefRaw(1, a);
    l->SetOperandNumberType(1, a->ops[0].number, a->OperandRegType(0));
  }
  l->classData[kLockLength] = 16;
  l->classData[kLockBuffer] = uint32_t(b);
  l->classData[kLockFirst] = uint32_t(c < 0 ? 0 : c / 16 * 16);
  l->classData[kLockKind] = uint32_t(k);
  l->ClearFlags();
  l->SetFlag(kInstLinked);
  SchedNode* lock = NewNode(l, r, cycle);
  lock->cycle = cycle;
  constState[kConstFirstLock + slot] = int32_t(uint32_t(reinterpret_cast<uintptr_t>(lock)));
  model->AssignToGroupRecord(lock, group);
  join(lock);
}

namespace {
void RemoveOutEdge(SchedNode* n, const SchedEdge* e) {
  uint32_t k = 0;
  for (uint32_t j = 0; j < n->out.count; ++j)
    if (n->out.data[j] != e) n->out.data[k++] = n->out.data[j];
  n->out.count = k;
}
}  // namespace

namespace {
// A node made during scheduling is one more reader of each value its data edges carry.
void CountNewReads(SchedNode* n) {
  for (uint32_t e = 0; e < n->in.count; ++e) {
    const SchedEdge* edge = n->in.data[e];
    if (edge->kind != kEdgeData) continue;
    for (uint32_t c = 0; c < 4; ++c)
      if (edge->mask[c]) ++edge->from->usesLeft[c];
  }
}
}  // namespace

SchedNode* ListScheduler::CloneForConsumers(SchedNode* user, IrInst* clone) {
  SchedNode* cn = NewNode(clone, user, cycle);
  for (uint32_t k = 1; k <= clone->sourceCount; ++k) AddDataEdges(cn, clone, k, 0);
  CountNewReads(cn);
  // Edges from values already placed (or from outside the block) are satisfied at once.
  for (uint32_t e = 0; e < cn->in.count; ++e) {
    const SchedEdge* edge = cn->in.data[e];
    if (edge->kind == kEdgeData && edge->from->cycle >= 0 && cn->predsLeft > 0) --cn->predsLeft;
  }
  const bool keep = graph->KeepsUseLists();
  for (uint32_t e = 0; e < user->out.count;) {
    SchedEdge* edge = user->out.data[e];
    SchedNode* to = edge->to;
    if (edge->kind != kEdgeData || to->cycle >= 0) {
      ++e;
      continue;
    }
    RemoveOutEdge(user, edge);
    edge->from = cn;
    cn->out.Append(edge, Arena());
    for (uint32_t c = 0; c < 4; ++c)
      if (edge->mask[c]) {
        --user->usesLeft[c];
        ++cn->usesLeft[c];
      }
    IrInst* ti = to->inst;
    if (edge->operand > 0 && uint32_t(edge->operand) <= ti->sourceCount && ti->SourceDef(uint32_t(edge->operand)) == user->inst) {
      ti->SetSourceDef(uint32_t(edge->operand), clone, keep);
      ti->SetOperandNumberType(uint32_t(edge->operand), clone->ops[0].number, clone->OperandRegType(0));
    }
    // The consumer waits for the clone now.
    ++to->predsLeft;
    if (to->list) to->list->Remove(to);
  }
  return cn;
}

void ListScheduler::ReissueLockUsers(SchedNode* lock) {
  IrInst* address = lock->inst->SourceDef(1);
  for (SchedNode* u = lock->nextLockUser; u; u = u->nextLockUser) {
    if (!u->HasUsesLeft()) continue;
    IrInst* clone = IrInst::Clone(u->inst, *context, false);
    clone->block = nullptr;
    clone->flags[0] &= ~kIfJoinsNext;
    if (address) {
      clone->sourceCount = clone->sourceCount ? clone->sourceCount : 1;
      clone->EnsureOperand(1);
      clone->SetSourceDefRaw(1, address);
      clone->SetOperandNumberType(1, address->ops[0].number, address->OperandRegType(0));
    } else if (clone->sourceCount) {
      // The user read through the lock; a clone without an address source reads nothing.
      clone->ClearOperand(1);
      clone->sourceCount = 0;
    }
    SchedNode* cn = CloneForConsumers(u, clone);
    const int32_t b = ConstReadBuffer(clone);
    if (constUse && b >= 0 && b < constUseCount) ++constUse[b];
    if (cn->predsLeft == 0) MakeReady(cn);
  }
}

// A clause break ends every lock taken in an earlier cycle; reads still needed are issued again
// so that they lock anew in the next clause.
void ListScheduler::ReleaseSlots() {
  for (uint32_t s = 0; s < uint32_t(kConstIndexSlots); ++s) {
    SchedNode* h = IndexSlotNode(s);
    if (!h || h->cycle < 0 || h->cycle >= cycle) continue;
    constState[s] = 0;
    // Users still needed read the holder's own value again through a clone of their own.
    IrInst* value = h->inst->SourceDef(1);
    for (SchedNode* u = h->nextLockUser; u && value; u = u->nextLockUser) {
      if (u->inst->SourceDef(1) != h->inst) continue;
      if (u->cycle < 0) {
        // Served but never placed: it reads the value again and asks for a slot anew.
        u->inst->SetSourceDef(1, value, graph->KeepsUseLists());
        u->inst->SetOperandNumberType(1, value->ops[0].number, value->OperandRegType(0));
        u->inst->SetOperandSwizzle(1, h->inst->GetOperandSwizzle(1));
        continue;
      }
      if (!u->HasUsesLeft()) continue;
      IrInst* clone = IrInst::Clone(u->inst, *context, false);
      clone->block = nullptr;
      clone->flags[0] &= ~kIfJoinsNext;
      clone->SetSourceDefRaw(1, value);
      clone->SetOperandNumberType(1, value->ops[0].number, value->OperandRegType(0));
      clone->SetOperandSwizzle(1, h->inst->GetOperandSwizzle(1));
      SchedNode* cn = CloneForConsumers(u, clone);
      if (cn->predsLeft == 0) MakeReady(cn);
    }
  }
  for (uint32_t s = 0; s < LockSlotCount(); ++s) {
    SchedNode* lock = LockNode(s);
    if (!lock || lock->cycle >= cycle) continue;
    constState[kConstFirstLock + s] = 0;
    ReissueLockUsers(lock);
  }
  if (markers) markers->size = 0;
}

// ---- Index slots: slot s is component s mod 4 of index register s / 4 ----

namespace {
constexpr int32_t kRtKn = 35;
uint32_t Replicate(uint32_t c) { return c * 0x01010101u; }
uint32_t OnlyWrites(uint32_t c) {
  uint32_t m = 0x01010101u;
  return m & ~(0xFFu << (8 * c));
}
}  // namespace

uint32_t ListScheduler::IndexSlotCount() const {
  const int32_t set = constState[kConstSlotsInUse];
  if (set > 0) return set < kConstIndexSlots ? uint32_t(set) : uint32_t(kConstIndexSlots);
  const uint32_t kind = Target()->targetKind;
  return kind >= 11 && kind <= 13 ? 1u : 4u;
}

SchedNode* ListScheduler::IndexSlotNode(uint32_t s) const {
  if (s >= uint32_t(kConstIndexSlots)) return nullptr;
  return reinterpret_cast<SchedNode*>(uintptr_t(uint32_t(constState[s])));
}

bool ListScheduler::TakeIndexSlot(SchedNode* n, int32_t /*mode*/) {
  IrInst* i = n->inst;
  IrInst* value = i->SourceDef(1);
  if (!value) return false;
  // Served in an earlier attempt whose group then had no lane left for the definition.
  for (uint32_t s = 0; s < uint32_t(kConstIndexSlots); ++s)
    if (SchedNode* h = IndexSlotNode(s))
      if (h->inst == value) return true;
  const bool keep = graph->KeepsUseLists();
  auto* pendingLoad = reinterpret_cast<IrInst*>(uintptr_t(uint32_t(constState[kConstPendingTemplate])));
  IrInst* t = model->MakeAddressLoad(pendingLoad, (i->classData[0] & 0xFF) != 0, ((i->classData[0] >> 8) & 0xFF) != 0,
                                     i->OperandRegType(0) == kRtSmb);
  if (!t) return false;
  constState[kConstPendingTemplate] = int32_t(uint32_t(reinterpret_cast<uintptr_t>(t)));
  uint32_t a = 4;
  for (uint32_t c = 0; c < 4 && a == 4; ++c)
    if (i->DestWritesComponent(c)) a = i->Operand(1)->selector[c];
  const uint32_t count = IndexSlotCount();
  // The definition reads the slot's component; its consumers wait for the slot's load too.
  auto serve = [&](uint32_t s, SchedNode* holder, bool placedAlready) {
    const uint32_t c = s % 4;
    i->SetSourceDef(1, holder->inst, keep);
    i->SetOperandNumberType(1, holder->inst->ops[0].number, holder->inst->OperandRegType(0));
    i->SetOperandSwizzle(1, Replicate(c));
    n->nextLockUser = holder->nextLockUser;
    holder->nextLockUser = n;
    uint8_t mask[4] = {};
    mask[c] = 1;
    const uint32_t edges = n->out.count;
    for (uint32_t e = 0; e < edges; ++e) {
      SchedEdge* edge = n->out.data[e];
      if (edge->kind != kEdgeData) continue;
      AddEdge(holder, edge->to, edge->operand, edge->subOperand, mask);
      if (placedAlready) --edge->to->predsLeft;
    }
    return true;
  };
  for (uint32_t s = 0; s < count; ++s) {
    SchedNode* h = IndexSlotNode(s);
    if (!h) continue;
    const IrInst* l = h->inst;
    if (l->SourceDef(1) == value && l->Opcode() == t->Opcode() && (l->classData[0] & 0xFF) == (t->classData[0] & 0xFF) &&
        l->Operand(1)->selector[s % 4] == a)
      return serve(s, h, true);
  }
  int32_t slot = -1;
  for (uint32_t s = 0; s < count && slot < 0; ++s)
    if (!IndexSlotNode(s)) slot = int32_t(s);
  if (slot < 0) {
    int32_t best = 0x7FFFFFFF;
    for (uint32_t s = 0; s < count; ++s) {
      SchedNode* h = IndexSlotNode(s);
      if (h->usesLeft[s % 4] > 0 || h->cycle < 0 || h->cycle >= best) continue;
      best = h->cycle;
      slot = int32_t(s);
    }
    // Without capability 0x200 a slot of the same index register whose holder loads this value
    // may serve instead, once that holder's readers are done by the time the chosen one was
    // placed (and none is still waiting for it).
    if (slot >= 0 && !(Target()->capabilityFlags & 0x200)) {
      const int32_t placed = IndexSlotNode(uint32_t(slot))->cycle;
      const uint32_t from = uint32_t(slot) / 4 * 4;
      for (uint32_t s = from; s < count && s < from + 4; ++s) {
        SchedNode* h = IndexSlotNode(s);
        if (int32_t(s) == slot || !h || h->inst->SourceDef(1) != value || h->usesLeft[s % 4] > 0 || h->cycle < 0) continue;
        if (LastUseCycle(h, s % 4) <= placed) {
          slot = int32_t(s);
          break;
        }
      }
    }
  }
  if (slot < 0) return false;
  const uint32_t c = uint32_t(slot) % 4;
  t->ClearFlags();
  t->defFlag = 1;
  t->SetOperandNumberType(0, slot / 4, kRtKn);
  t->ops[0].SetSelector(OnlyWrites(c));
  t->sourceCount = 1;
  t->EnsureOperand(1);
  t->SetSourceDefRaw(1, value);
  t->SetOperandNumberType(1, value->ops[0].number, value->OperandRegType(0));
  t->SetOperandSwizzle(1, Replicate(a < 4 ? a : 0));
  if (!model->Fits(t)) return false;
  t->SetFlag(kInstLinked);
  SchedNode* tn = NewNode(t, n, cycle);
  AddDataEdges(tn, t, 1, 0);
  CountNewReads(tn);
  for (uint32_t e = 0; e < tn->in.count; ++e)
    if (tn->in.data[e]->kind == kEdgeData && tn->in.data[e]->from->cycle >= 0 && tn->predsLeft > 0) --tn->predsLeft;
  constState[slot] = int32_t(uint32_t(reinterpret_cast<uintptr_t>(tn)));
  constState[kConstPendingTemplate] = 0;
  serve(uint32_t(slot), tn, false);
  PlaceNode(tn);
  return true;
}

// Every slot is held by a load whose value is still read: the readers take copies of what the
// slots' users hold, so that the slots come free once the copies are placed.
SchedNode* ListScheduler::IndexSlotFallback() {
  const uint32_t count = IndexSlotCount();
  for (uint32_t s = 0; s < count; ++s) {
    SchedNode* h = IndexSlotNode(s);
    if (!h) continue;
    for (SchedNode* u = h->nextLockUser; u; u = u->nextLockUser) {
      if (u->inst->SourceDef(1) != h->inst) continue;
      uint32_t mask = 0;
      for (uint32_t c = 0; c < 4; ++c)
        if (u->usesLeft[c] > 0) mask |= 1u << c;
      if (!mask) continue;
      SchedNode* copy = CopyOut(u, mask, int32_t(s));
      if (copy && copy->predsLeft == 0) MakeReady(copy);
    }
  }
  // A loop-counter-type node still goes only through a slot.
  for (SchedNode* r = aluReady.first; r; r = SchedList::Next(r)) {
    if (r->inst->IsDestLoopCounterType()) {
      if (!TakeIndexSlot(r, 0)) continue;
      aluReady.Remove(r);
      return r;
    }
    if (!model->Fits(r->inst) || !policy->MayIssue(r->inst)) return nullptr;
    aluReady.Remove(r);
    return r;
  }
  return nullptr;
}

void ListScheduler::ResolveMarkers(int32_t n) {
  for (uint32_t s = 0; s < LockSlotCount(); ++s)
    if (SchedNode* lock = LockNode(s)) ReissueLockUsers(lock);
  int32_t buffers = 0;
  for (int32_t b = 0; constUse && b < constUseCount; ++b) buffers += constUse[b] > 0;
  const int32_t over = buffers - int32_t(LockSlotCount());
  if (over <= 0 || n <= 0) return;
  // The reads wait for the next clause, which the caller opens by breaking this one. A read moved
  // into an earlier group's free lanes would need a lock of that clause, and nothing makes one there.
}
