// The cycle loop: one ALU group per cycle from the fetch or ALU ready list, written back into the
// block, then the next cycle and the choice between fetch runs and ALU runs.
#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "list_scheduler.h"
#include "sched_internal.h"
#include "shader_graph.h"
#include "swizzle.h"

void SchedList::Append(SchedNode* n) {
  if (n->list) n->list->Remove(n);
  n->prev = last;
  n->next = nullptr;
  if (last) last->next = n;
  else first = n;
  last = n;
  n->list = this;
  ++count;
}
void SchedList::Prepend(SchedNode* n) {
  if (n->list) n->list->Remove(n);
  n->prev = nullptr;
  n->next = first;
  if (first) first->prev = n;
  else last = n;
  first = n;
  n->list = this;
  ++count;
}
void SchedList::InsertAfter(SchedNode* at, SchedNode* n) {
  if (!at) return Prepend(n);
  if (n->list) n->list->Remove(n);
  n->prev = at;
  n->next = at->next;
  if (at->next) at->next->prev = n;
  else last = n;
  at->next = n;
  n->list = this;
  ++count;
}
void SchedList::Remove(SchedNode* n) {
  if (n->list != this) return;
  if (n->prev) n->prev->next = n->next;
  else first = Next(n);
  if (n->next) n->next->prev = n->prev;
  else last = Prev(n);
  n->prev = n->next = nullptr;
  n->list = nullptr;
  --count;
}
void SchedList::Clear() {
  while (first) Remove(first);
}

namespace {
bool ReadsConstCache(const IrInst* i) {
  for (uint32_t k = 1; k <= i->sourceCount; ++k)
    if (const IrInst* d = i->SourceDef(k))
      if (d->IsDestKcAlOrCk()) return true;
  return false;
}
bool GroupEmpty(const SchedGroup* g) {
  for (SchedNode* n : g->lane)
    if (n) return false;
  return !g->members || g->members->size == 0;
}
}  // namespace

bool ListScheduler::ConstLocksFit(const SchedNode* node) const {
  ConstLockSlot slots[kConstLockSlots];
  SnapshotLocks(slots);
  const IrInst* i = node->inst;
  for (uint32_t k = 1; k <= i->sourceCount; ++k) {
    const IrInst* d = i->SourceDef(k);
    if (!d || !d->IsDestKcAlOrCk()) continue;
    const IrInst* a = d->SourceDef(1);
    if (a && a->OperandRegType(0) == kRtOri) continue;  // already locked
    const SchedNode* r = NodeOf(d);
    if (a && a->Opcode() == 327 && !model->AtFreshClause() && r && policy->ClauseStart() < r->earliest) return false;
    if (!model->SimulateLock(d, LockSlotCount(), slots)) return false;
  }
  return true;
}

bool ListScheduler::RunCycle() {
  int32_t limit = 0x7FFFFFFF;
  if (pressureMode) {
    int32_t lowest = minAluPosition < minFetchPosition ? minAluPosition : minFetchPosition;
    limit = model->PressureRegisterLimit() + lowest;
  }
  while (!model->IsGroupFull()) {
    SchedNode* n = SelectNext(limit);
    if (!n) break;
    PlaceNode(n);
  }
  // Nodes that did not fit whole may fit as a part in the lanes left free.
  for (SchedList& s : splitCandidates)
    while (SchedNode* n = s.first) {
      s.Remove(n);
      if (model->IsGroupFull()) {
        waiting.Append(n);
        continue;
      }
      SchedNode* part = SplitOperation(n, int32_t(&s - splitCandidates) + 1);
      if (n->predsLeft == 0) waiting.Append(n);
      if (part) {
        NoteStep();
        PlaceNode(part);
      }
    }
  // Lanes still free take pass-through definitions their readers would otherwise read through.
  while (!model->IsGroupFull() && !preferFetch) {
    SchedNode* n = MaterialisePassThrough();
    if (!n) break;
    NoteStep();
    PlaceNode(n);
  }
  IrInst* last = EmitGroup();
  if (last && context->OptionOn(94)) {
    FreeLaneRecord record{};
    if (model->FreeLaneInfo(&record)) {
      auto* m = ArenaNew<GroupMarker>(Arena());
      // The model's answer is what the marker is for: the lanes a later read may still take.
      for (uint32_t l = 0; l < 4; ++l)
        if (record.laneFree[l]) m->mask |= 1u << l;
      m->flags[0] = record.scalarFree;
      m->flags[1] = record.allMayUseScalar;
      m->cycle = cycle;
      m->last = last;
      markers->Append(uintptr_t(m));
    }
  }
  AdvanceCycle();
  NoteStep();
  if (!fetchReady.Empty() || !aluReady.Empty()) return false;
  if (pending.Empty() && waiting.Empty()) return true;
  EmitGroup();
  AdvanceCycle();
  return false;
}

SchedNode* ListScheduler::TakeParamReader(bool xReader) {
  SchedNode* r = xReader ? paramReaderX : paramReaderY;
  if (!r || r->cycle >= 0 || !r->list) return nullptr;
  // A reader whose register still holds a value in use writes a copy's temporary instead; where
  // no copy can be made it waits, as any other node would.
  if (!WebRegisterFree(r)) {
    if (!SplitToCopy(r)) return nullptr;
    NoteStep();
  }
  // Both take the group only where the model has room: placing past it would overwrite a lane.
  if (model->IsGroupEmpty() || model->Fits(r->inst)) {
    r->list->Remove(r);
    return r;
  }
  if (!xReader && r->choosesComponents) {
    SchedNode* chosen = model->PlaceChoosingComponents(r, this, int32_t(NodeCount()));
    if (chosen == r) r->list->Remove(r);
    if (chosen) NoteStep();
    return chosen;
  }
  return nullptr;
}

bool ListScheduler::PlaceByRegister(SchedNode* r) {
  // A node that may take other components can still ask the model for a register that fits.
  if (r->choosesComponents && model->PlaceChoosingRegister(r, cycle, this)) {
    NoteStep();
    return true;
  }
  // A lone member that may choose is asked again with r in the group first. The group is rebuilt
  // by taking the member out rather than by a reset, which would also end the clause's counts.
  SchedNode* member = nullptr;
  int32_t filled = 0, at = -1;
  for (int32_t l = 0; l < int32_t(kLaneCount); ++l)
    if (group->lane[l]) ++filled, member = group->lane[l], at = l;
  if (filled != 1 || !member->choosesComponents) return false;
  model->Remove(member->inst);
  model->Place(r->inst);
  const bool fits = model->PlaceChoosingRegister(member, cycle, this);
  // PlaceNode places r; the member goes back in every case, where its choice put it.
  model->Remove(r->inst);
  model->Place(member->inst);
  group->lane[at] = nullptr;
  model->AssignToGroupRecord(member, group);
  if (fits) NoteStep();
  return fits;
}

SchedNode* ListScheduler::SelectNext(int32_t limit) {
  if (SchedNode* r = TakeParamReader(true)) return r;
  if (SchedNode* r = TakeParamReader(false)) return r;
  SchedList* list = preferFetch ? &fetchReady : &aluReady;
  const bool alu = !preferFetch;
  bool reached = false;
  bool sawCounter = false;
  int32_t constMet = 0;
  const bool forwardingTarget = Target()->capabilityFlags & 0x200;
  for (SchedNode* r = list->first; r;) {
    SchedNode* next = SchedList::Next(r);
    IrInst* i = r->inst;
    if (alu && pressureMode && r->regGain <= 0 && r->position > limit) break;
    // The value reaches the hardware through an index register only: without a slot it waits.
    if (i->IsDestLoopCounterType()) {
      sawCounter = true;
      // The definition needs a lane of this group as well as the slot's load.
      if (model->Fits(i) && TakeIndexSlot(r, 0) && model->Fits(i)) {
        list->Remove(r);
        NoteStep();
        return r;
      }
      r = next;
      continue;
    }
    if (ReadsConstCache(i) && !ConstLocksFit(r)) {
      ++constMet;
      lockWait = true;
      list->Remove(r);
      waiting.Append(r);
      r = next;
      continue;
    }
    if (i->DescHas(kFb5, 0x08) && i->Opcode() == 371 && TryMergeIntoGroupHead(r)) {
      NoteStep();
      r = next;
      continue;
    }
    if (i->DescHas(kFb5, 0x08) && barrierQueue->size > 6) {
      list->Remove(r);
      waiting.Append(r);
      r = next;
      continue;
    }
    reached = true;
    if (!policy->MayIssue(i) || !WebRegisterFree(r)) {
      r = next;
      continue;
    }
    if (RegWeb* w = r->web) {
      SchedNode* o = w->owner;
      if (o && o != r && o->cycle == cycle && (SchedWriteBits(o->inst) & SchedWriteBits(i))) {
        list->Remove(r);
        waiting.Append(r);
        r = next;
        continue;
      }
      // Every part of a value lands in one bank: a part follows the bank its owner took.
      if (o && o != r && o->inst->OperandRegType(0) != i->OperandRegType(0)) {
        if (i->OperandRegType(0) == kRtC) {
          i->ops[0].type = 0;
        } else if ((i->flags[0] & kIfBeyondBlock) || o->inst->OperandRegType(0) != kRtC) {
          r = next;
          continue;
        } else {
          i->ops[0].type = kRtC;
        }
      }
    }
    // The second bank is empty on every target: such values take a general register.
    if (assignRegisters && (!r->web || r->web->reg < 0) && i->OperandRegType(0) == kRtC &&
        !(i->flags[0] & (kIfHasRegister | kIfBeyondBlock)) && !r->isSourceCopy) {
      const uint32_t wanted = !Target()->AllowsInstr(i) ? 0xFu : r->web ? r->web->MaskBits() : SchedWriteBits(i);
      const int32_t reg = ChooseRegister(kRtC, wanted);
      if (reg < 0 || reg >= Target()->TempRegisterLimit(*context) + 4) {
        // The ready counters saw the old destination; a model that chooses lanes hears of it.
        model->UncountReady(r);
        i->ops[0].type = 0;
        if (r->unitKind == 2 && r->choosesComponents) model->NoteNodeChanged(r);
        model->CountReady(r);
      }
    }
    bool take = false;
    if (forwardingTarget && context->OptionOn(97) && ForwardOperand(r)) {
      NoteStep();
      take = true;
    } else if (forwardingTarget && r->choosesComponents && context->OptionOn(50)) {
      SchedNode* chosen = model->PlaceChoosingComponents(r, this, int32_t(NodeCount()));
      if (chosen) NoteStep();
      // A component peeled into a node of its own; the rest of r stays on its list.
      if (chosen && chosen != r) return chosen;
      take = chosen == r;
    } else {
      take = model->Fits(i);
      if (!take && !forwardingTarget && !model->IsGroupEmpty() && context->OptionOn(50)) take = PlaceByRegister(r);
    }
    if (!take && forwardingTarget && context->OptionOn(49) && !(i->flags[0] & 0x2000) && context->OpUnitClass(i->Opcode()) == 3 &&
        model->SplitWidth(i) == 1) {
      if (SchedNode* part = SplitOperation(r, 1)) {
        list->Remove(r);
        if (r->predsLeft == 0) waiting.Append(r);
        NoteStep();
        return part;
      }
    }
    if (!take && !forwardingTarget && model->IsGroupEmpty()) {
      // An operand the group cannot read goes through a copy placed first.
      if (SchedNode* copy = alu ? SourceCopy(r) : nullptr) {
        // r waits for its copy now and comes back when the copy is placed.
        list->Remove(r);
        NoteStep();
        if (copy->predsLeft == 0) return copy;
        pending.Append(copy);
        r = next;
        continue;
      }
      take = true;
    }
    // An instruction the model refuses even in an empty group, with no copy or split that makes
    // it fit, goes alone rather than holding the block up.
    if (!take && forwardingTarget) take = GroupEmpty(group) && model->IsGroupEmpty();
    if (take) {
      list->Remove(r);
      return r;
    }
    list->Remove(r);
    const int32_t width = alu && context->OptionOn(49) && !(i->flags[0] & 0x2000) ? model->SplitWidth(i) : 0;
    if (width >= 1 && width <= 3) splitCandidates[width - 1].Append(r);
    else waiting.Append(r);
    r = next;
  }
  if (alu && !reached && (sawCounter || constMet) && pending.Empty() && GroupEmpty(group) && model->IsGroupEmpty()) {
    if (sawCounter) return IndexSlotFallback();
    ResolveMarkers(constMet);
    model->ForceClauseBreak();
    return nullptr;
  }
  if (!list->Empty() && !reached) return SelectAndGather(limit);
  return nullptr;
}

SchedNode* ListScheduler::SelectAndGather(int32_t limit) {
  SchedList* list = preferFetch ? &fetchReady : &aluReady;
  for (SchedNode *r = list->first, *next = nullptr; r; r = next) {
    next = SchedList::Next(r);
    if (!preferFetch && pressureMode && r->regGain <= 0 && r->position > limit) break;
    if (r->inst->IsDestLoopCounterType()) continue;
    const bool fits = model->Fits(r->inst);
    if ((fits || GroupEmpty(group)) && policy->MayIssue(r->inst)) {
      // Only ALU groups have operand limits a copy can meet.
      if (!fits && !preferFetch)
        if (SchedNode* copy = SourceCopy(r)) {
          list->Remove(r);
          NoteStep();
          if (copy->predsLeft == 0) return copy;
          pending.Append(copy);
          continue;
        }
      list->Remove(r);
      if (!r->web && IsRegisterCandidate(r->inst)) {
        r->web = NewWeb();
        uint8_t f[4];
        for (uint32_t c = 0; c < 4; ++c) f[c] = r->inst->DestWritesComponent(c);
        r->web->AddMember(f);
      }
      return r;
    }
  }
  return nullptr;
}

void ListScheduler::PlaceAtOnce(SchedNode* node) {
  immediate.Append(node);
  if (draining) return;
  // Iterative: a lane-less chain must not recurse once per node.
  draining = true;
  while (SchedNode* n = immediate.first) {
    immediate.Remove(n);
    PlaceNode(n);
  }
  draining = false;
}

void ListScheduler::PlaceNode(SchedNode* node) {
  if (context->OptionOn(66)) node = ForwardThroughCopy(node);
  if (node->list) node->list->Remove(node);
  IrInst* i = node->inst;
  if (SchedDescFlag(i, 0x01)) {
    placedSpecial.Append(node);
  } else if (i->IsDestKcAlOrCk()) {
    const int32_t buffer = ConstReadBuffer(i);
    if (constUse && buffer >= 0 && buffer < constUseCount) ++constUse[buffer];
    SchedNode* at = constLockList.first;
    while (at && ComparePriority(node, at) > 0) at = SchedList::Next(at);
    constLockList.InsertAfter(at, node);
  } else {
    model->AssignToGroupRecord(node, group);
  }
  node->earliest = node->cycle = cycle;
  model->Place(i);
  model->UncountReady(node);
  policy->NoteScheduled(node);
  if (i->DescHas(kFb5, 0x10) || i->DescHas(kFb5, 0x40) || i->OperandRegType(0) == kRtGds) barrierQueue->Append(uintptr_t(node));
  CommitNode(node);
  // A clause starts here: the index registers loaded in the clause before do not reach it.
  if (Target()->SchedulerQueryC() && (i->flags[0] & kIfClauseStart)) ReleaseSlots();
  ReleaseSuccessors(node);
  if (IsFetchNode(node) && node->fetchDepth >= fetchRunLevel) ++fetchRunCount;
}

int32_t ListScheduler::AdvanceCycle() {
  groupStartCycle = cycle;
  policy->NoteCycle(group);
  // Reads waiting for a lock slot and nothing else to place: the clause ends so the locks can go.
  const bool forced = lockWait && GroupEmpty(group) && model->IsGroupEmpty();
  if (forced) model->ForceClauseBreak();
  lockWait = false;
  model->CloseGroup();
  ++cycle;
  if (forced || model->AtFreshClause()) ReleaseSlots();
  for (SchedNode*& l : group->lane) l = nullptr;
  if (group->members) group->members->size = 0;
  if (barrierQueue->size) {
    auto* b = reinterpret_cast<SchedNode*>(barrierQueue->data[0]);
    const bool removed =
        (b->inst->DescHas(kFb5, 0x40) || b->inst->OperandRegType(0) == kRtGds) && b->usesLeft[0] <= 0 && b->usesLeft[1] <= 0;
    if (removed) barrierQueue->RemoveAt(0);
    // A reader placed while its producer stays queued reads its value, not the queue.
    for (SchedNode** reader : {&paramReaderX, &paramReaderY}) {
      SchedNode* r = *reader;
      if (!r || r->cycle < 0) continue;
      *reader = nullptr;
      if (removed) continue;
      const uint32_t only = reader == &paramReaderX ? 0x1u : 0x100u;
      IrInst* i = r->inst;
      for (uint32_t k = 1; k <= i->sourceCount; ++k)
        if (IrOperand::FlagBit3(i, k) && Swizzle::ToComponentFlags(i->GetOperandSwizzle(k)) == only)
          IrOperand::SetFlagBit3(i, k, false);
    }
    while (barrierQueue->size) {
      auto* f = reinterpret_cast<SchedNode*>(barrierQueue->data[0]);
      if (!SchedDescFlag(f->inst, 0x10)) break;
      barrierQueue->RemoveAt(0);
    }
  }
  if (paramReaderX && paramReaderX->cycle >= 0) paramReaderX = nullptr;
  if (paramReaderY && paramReaderY->cycle >= 0) paramReaderY = nullptr;
  for (SchedList* l : {&aluReady, &fetchReady})
    while (SchedNode* n = l->first) {
      l->Remove(n);
      waiting.Append(n);
    }
  aluLevelMax = fetchLevelMax = -1;
  heightMax = 0;
  minAluPosition = minFetchPosition = 0x10000000;
  int32_t a = -1, b = -1;
  auto note = [&](const SchedNode* n, int32_t at, bool fetchSide, bool positions) {
    int32_t& side = fetchSide ? b : a;
    if (side < 0 || at < side) side = at;
    if (n->height > heightMax) heightMax = n->height;
    int32_t& level = fetchSide ? fetchLevelMax : aluLevelMax;
    if (n->fetchDepth > level) level = n->fetchDepth;
    if (!positions) return;
    int32_t& pos = fetchSide ? minFetchPosition : minAluPosition;
    if (n->position < pos) pos = n->position;
  };
  for (SchedNode* n = waiting.first; n; n = SchedList::Next(n)) note(n, cycle, IsFetchNode(n), true);
  for (SchedNode* n = pending.first; n; n = SchedList::Next(n)) note(n, n->earliest, IsFetchNode(n), true);
  for (SchedNode* n = deferred.first; n; n = SchedList::Next(n)) note(n, n->earliest, policy->IsOtherClause(n->inst), false);
  groupEstimate = model->GroupEstimate();
  depthOrder = groupEstimate >= heightMax;
  if (a >= 0) {
    int32_t to = preferFetch && b >= 0 && b < a ? b : a;
    if (to > cycle) cycle = to;
  } else if (b >= 0 && b > cycle) {
    cycle = b;
  }
  int32_t chainSum = 0, fetchHeight = 0;
  auto reinserted = [&](SchedNode* n) {
    if (!IsFetchNode(n)) return;
    if (n->height > fetchHeight) fetchHeight = n->height;
    if (n->fetchDepth == fetchLevelMax) chainSum += FetchChainLength(n);
  };
  while (SchedNode* n = waiting.first) {
    waiting.Remove(n);
    reinserted(n);
    InsertReady(n);
  }
  for (SchedNode* n = pending.first; n;) {
    SchedNode* next = SchedList::Next(n);
    if (IsReady(n)) {
      pending.Remove(n);
      reinserted(n);
      InsertReady(n);
    }
    n = next;
  }
  if (fetchReady.Empty() && aluReady.Empty() && !deferred.Empty() && deferred.count == deferredCount) {
    while (SchedNode* n = deferred.first) {
      deferred.Remove(n);
      n->deferredMark = false;
      InsertReady(n);
    }
  }
  if (Target()->SchedulerQueryC() && model->AtFreshClause()) PlaceParamReaders();
  UpdateFetchPreference(chainSum, fetchHeight);
  return cycle - groupStartCycle;
}

void ListScheduler::PlaceParamReaders() {
  uint32_t written = 0;
  auto emit = [&] {
    EmitGroup();
    for (SchedNode*& l : group->lane) l = nullptr;
    if (group->members) group->members->size = 0;
    written = 0;
  };
  while (barrierQueue->size) {
    auto* b = reinterpret_cast<SchedNode*>(barrierQueue->data[0]);
    barrierQueue->RemoveAt(0);
    if (SchedDescFlag(b->inst, 0x10)) continue;
    // Edges may be added while readers are copied out: the count is read again each time.
    for (uint32_t e = 0; e < b->out.count; ++e) {
      SchedEdge* edge = b->out.data[e];
      SchedNode* s = edge->to;
      if (edge->kind != kEdgeData || s->cycle >= 0 || !s->inst->FindSourceOfType101()) continue;
      // Placed in the register it would overwrite, the reader would lose a value still read: it
      // stays on its list for the ordinary selection.
      if (!WebRegisterFree(s)) {
        if (!SplitToCopy(s)) continue;
        NoteStep();
      }
      if (s->list) s->list->Remove(s);
      if (paramReaderX == s) paramReaderX = nullptr;
      if (paramReaderY == s) paramReaderY = nullptr;
      const uint32_t w = SchedWriteBits(s->inst);
      if (w & written) {
        for (SchedNode* m : group->lane)
          if (m)
            for (uint32_t k = 1; k <= m->inst->sourceCount; ++k) IrOperand::SetFlagBit3(m->inst, k, false);
        emit();
      }
      written |= w;
      const int32_t at = b->cycle + 5 < cycle - 1 ? b->cycle + 5 : cycle - 1;
      s->earliest = s->cycle = at;
      model->AssignToGroupRecord(s, group);
      model->UncountReady(s);
      CommitNode(s);
      ReleaseSuccessors(s);
    }
  }
  if (!GroupEmpty(group)) emit();
}

void ListScheduler::UpdateFetchPreference(int32_t chainSum, int32_t fetchHeight) {
  if (preferFetch) {
    if (fetchReady.Empty()) {
      preferFetch = false;
    } else if (fetchRunCount >= fetchBatch && !aluReady.Empty()) {
      preferFetch = pressureMode ? minFetchPosition < minAluPosition : fetchHeight >= heightMax;
    }
    if (!preferFetch) lastFetchSwitchCycle = cycle;
    return;
  }
  if (barrierQueue->size) return;
  bool set = false;
  if (aluReady.Empty()) {
    set = fetchLevelMax >= aluLevelMax || chainSum >= fetchBatch;
  } else if (!fetchReady.Empty()) {
    if (graph->shaderType == 0 && model->AtFreshClause()) {
      set = true;
    } else if (fetchLevelMax >= aluLevelMax || chainSum >= fetchBatch) {
      if (pressureMode) {
        set = minFetchPosition < minAluPosition;
      } else {
        int32_t d = cycle - lastFetchSwitchCycle;
        set = d >= 8 || fetchHeight > heightMax - d;
      }
    } else if (pressureMode) {
      set = minAluPosition > model->PressureRegisterLimit() + minFetchPosition;
    }
  }
  if (fetchReady.Empty()) return;
  preferFetch = set;
  if (set) {
    fetchRunLevel = fetchLevelMax;
    fetchRunCount = 0;
  }
}

namespace {
// The two wait-marker bytes live in the opcode-class word the fetch and export emitters read as
// the wait-for-acknowledge flag (fetchw::kWait): byte 0 the first marker, byte 1 the second.
constexpr uint32_t kWaitMarkerWord = 8;

void MarkWait(IrInst* i) {
  i->classData[kWaitMarkerWord] |= i->DescHas(kFb3, 0x04) ? 0x100u : 0x1u;
}
}  // namespace

void ListScheduler::MarkWaits(IrInst* before) {
  const bool o107 = context->OptionOn(107), o108 = context->OptionOn(108);
  GrowArray* collected = GrowArray::Create(Arena(), 4);
  int32_t s = 0;
  auto markCollected = [&](bool mark) {
    if (mark)
      for (uint32_t k = 0; k < collected->size; ++k) MarkWait(reinterpret_cast<IrInst*>(collected->data[k]));
    collected->size = 0;
  };
  IrListNode* first = SchedFirstInstr(block);
  for (IrListNode* p = before; p && p != block->startMarker && p != &block->instrs.head; p = p->prev) {
    auto* i = static_cast<IrInst*>(p);
    const bool matters = i->TestFlag(kInstLinked) && (i->DescHas(kFb0, 0x08) || i->DescHas(kFb0, 0x01) || i->DescHas(kFb3, 0x04));
    if (matters) {
      const bool qualifies = ((i->Opcode() == 285 || i->Opcode() == 286) && o107) || (i->DescHas(kFb3, 0x04) && o108);
      bool collectedNow = false, passedOver = false;
      if (qualifies) {
        if (s == 0) {
          collected->Append(uintptr_t(i));
          collectedNow = true;
        } else if (s == 1) {
          MarkWait(i);
        }
      } else if (i->DescHas(kFb0, 0x01)) {
        s = 1;
      } else if (i->DescHas(kFb0, 0x08)) {
        s = 2;
      } else {
        passedOver = s == 0;
      }
      if (!collectedNow && !passedOver) markCollected(s == 1);
    }
    if ((i->flags[0] & kIfClauseStart) || p == first) break;
  }
  markCollected(true);
  SchedFreeArray(collected);
}

IrInst* ListScheduler::EmitGroup() {
  AssignGroupRegisters(group);
  IrListNode* q = block->endMarker ? block->endMarker->prev : block->instrs.tail.prev;
  IrListNode* const before = q;
  IrInst* last = nullptr;
  auto unlinked = [](const IrInst* i) { return i->block == nullptr; };
  auto append = [&](SchedNode* m) {
    IrInst* i = m->inst;
    if (!i->TestFlag(kInstLinked) || !unlinked(i)) return;
    block->AppendInstr(i);
    ExpandPassThroughSources(i);
    i->flags[0] |= kIfJoinsNext;
    last = i;
    for (uint32_t e = 0; e < m->out.count; ++e) {
      SchedEdge* edge = m->out.data[e];
      IrInst* s = edge->to->inst;
      if (edge->kind != kEdgeData || !SchedDescFlag(s, 0x01) || !unlinked(s)) continue;
      // A fetch runs in a clause of its own: it waits for its own cycle rather than join the
      // group of the ALU operation that computes its address.
      if (policy->IsFetch(s)) continue;
      block->InsertInstrAfter(static_cast<IrInst*>(q), s);
      s->flags[0] |= kIfJoinsNext;
      q = s;
    }
  };
  // A special node no lane member pulled in goes with the group of its own cycle, never later.
  for (SchedNode* m = placedSpecial.first; m; m = SchedList::Next(m))
    if (m->cycle == cycle) append(m);
  for (SchedNode* m : group->lane)
    if (m) append(m);
  if (group->members)
    for (SchedNode* m : SchedNodes(group->members)) {
      IrInst* i = m->inst;
      if (i->OperandRegType(0) == kRtOri || i->IsDestKcAlOrCk()) {
        if (!i->TestFlag(kInstLinked) || !unlinked(i)) continue;
        block->InsertInstrAfter(static_cast<IrInst*>(q), i);
        i->flags[0] |= kIfJoinsNext;
        q = i;
        if (!last) last = i;
      } else {
        append(m);
      }
    }
  if (context->OptionOn(107) || context->OptionOn(108)) {
    // What this group wrote: from the first instruction after the one before it to the end.
    bool clauseStart = false, wrote = false;
    for (IrListNode* p = before->next; p && p != block->endMarker && p != &block->instrs.tail; p = p->next) {
      wrote = true;
      clauseStart |= (static_cast<IrInst*>(p)->flags[0] & kIfClauseStart) != 0;
    }
    const bool atStart = before == block->startMarker || before == &block->instrs.head;
    if ((clauseStart || !wrote) && !atStart) {
      auto* b = static_cast<IrInst*>(before);
      if (!b->DescHas(kFb0, 0x80) && !b->DescHas(kFb1, 0x08)) MarkWaits(b);
    }
  }
  if (last) last->flags[0] &= ~kIfJoinsNext;
  return last;
}

void ListScheduler::ExpandPassThroughSources(IrInst* i) {
  // What goes in before the trailing source moves it up: it is expanded once, and what it added
  // in its place is examined next.
  bool trailingSeen = false;
  for (uint32_t k = 1; k <= i->sourceCount && k < 64; ++k) {
    const bool trailing = i->TestFlag(kInstTrailingSource) && k == i->sourceCount;
    if (trailing && trailingSeen) continue;
    trailingSeen |= trailing;
    const uint32_t had = i->sourceCount;
    IrInst* d = i->SourceDef(k);
    if (!d) continue;
    IrInst* s1 = d->SourceDef(1);
    const bool selectThrough = d->DescHas(kFb3, 0x20);
    if ((SchedDescFlag(d, 0x01) && !i->DescHas(kFb3, 0x20)) ||
        (selectThrough && !(s1 && s1->DescHas(kFb4, 0x01)))) {
      uint32_t count = selectThrough ? (d->sourceCount ? 1 : 0) : d->sourceCount;
      for (uint32_t j = 1; j <= count; ++j)
        if (IrInst* x = d->SourceDef(j)) i->AppendSourceBeforeTrailing(x);
    } else if (selectThrough && s1 && s1->DescHas(kFb4, 0x01)) {
      for (uint32_t j = 1; j <= s1->sourceCount; ++j)
        if (IrInst* x = s1->SourceDef(j)) i->AppendSourceBeforeTrailing(x);
    }
    if (trailing && i->sourceCount > had) --k;
  }
}
