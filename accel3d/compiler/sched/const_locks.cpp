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

SchedNode* ListScheduler::CloneForConsumers(SchedNode* user, IrInst* clone) {
  SchedNode* cn = NewNode(clone, user, cycle);
  for (uint32_t k = 1; k <= clone->sourceCount; ++k) AddDataEdges(cn, clone, k, 0);
  // Edges from values already placed (or from outside the block) are satisfied at once.
  for (uint32_t e = 0; e < cn->in.count; ++e) {
    const SchedEdge* edge = cn->in.data[e];
    if (edge->from->cycle >= 0 && cn->predsLeft > 0) --cn->predsLeft;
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
    } else {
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
    auto* n = reinterpret_cast<SchedNode*>(uintptr_t(uint32_t(constState[s])));
    if (n && n->cycle >= 0 && n->cycle < cycle) constState[s] = 0;
  }
  for (uint32_t s = 0; s < LockSlotCount(); ++s) {
    SchedNode* lock = LockNode(s);
    if (!lock || lock->cycle >= cycle) continue;
    constState[kConstFirstLock + s] = 0;
    ReissueLockUsers(lock);
  }
  if (markers) markers->size = 0;
}
