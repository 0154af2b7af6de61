// The scheduling driver: the whole-graph run and the per-block driver.
#include "list_scheduler.h"

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "sched_internal.h"
#include "sched_types.h"

#include <functional>
#include "shader_graph.h"


// Reorders a shader graph's instructions block by block, cycle by cycle. Schedule runs two
// optional graph passes, then Run, which sets up tables shared by the blocks, folds entry and exit
// code into their neighbours, prepares the graph and drives ScheduleBlock. For one block that
// means building a dependence graph, resetting and seeding the register state, filling the ready
// lists and repeating RunCycle until it reports the end. Tables, array storage and the register
// maxima carry over between blocks, while nodes and edges are released after each one. The maxima
// finally tell MarkUsedRegisters what to record in the graph.
BumpArena* ListScheduler::Arena() const { return context->PassArena(); }
ChipInfo* ListScheduler::Target() const { return context->target; }

void ListScheduler::Construct(ShaderGraph* g) {
  graph = g;
  context = g->context;
  model = context->AluGroupModelOf();
  policy = context->SchedPolicyOf();
  assignRegisters = context->schedulerAssignsRegisters;
  BumpArena* a = Arena();
  nodes = GrowArray::Create(a, 2);
  outsideNodes = GrowArray::Create(a, 2);
  barrierQueue = GrowArray::Create(a, 2);
  markers = GrowArray::Create(a, 2);
}

void ListScheduler::Destroy() {
  for (GrowArray*& a : {std::ref(nodes), std::ref(outsideNodes), std::ref(barrierQueue), std::ref(markers)}) {
    SchedFreeArray(a);
    a = nullptr;
  }
}

void ListScheduler::CreateTables() {
  CompileContext& c = *context;
  ChipInfo* t = Target();
  // Table indices cover the general registers first, then the scratch registers. The
  // driver-reserved ones lie outside this range and get their own free-time arrays.
  regRange = t->TempRegisterLimit(c) + t->ScratchRegisters();
  if (regRange < 0) regRange = 0;
  int32_t extra = t->DriverReservedRegisters(c);
  regFree = BitVector::Create(uint32_t(regRange), Arena());
  for (uint32_t k = 0; k < 4; ++k) {
    // The extra entry keeps the request non-empty when the range is zero.
    occupant[k] = static_cast<SchedNode**>(Arena()->AllocZeroed(uint32_t(regRange) + 1, sizeof(SchedNode*)));
    // Free times exist only on targets with driver-reserved registers. Elsewhere the pointers stay
    // null, so users of these arrays have to test them first.
    if (extra > 0) {
      freeTime[k] = static_cast<int32_t*>(Arena()->AllocZeroed(uint32_t(regRange) + 1, sizeof(int32_t)));
      extraFreeTime[k] = static_cast<int32_t*>(Arena()->AllocZeroed(uint32_t(extra), sizeof(int32_t)));
    } else {
      freeTime[k] = extraFreeTime[k] = nullptr;
    }
  }
  occupantCount = occupantCapacity = regRange;
  group = ArenaNew<SchedGroup>(Arena());
  group->members = GrowArray::Create(Arena(), 4);
}

void ListScheduler::ReleaseTables() {
  BumpArena* a = Arena();
  for (uint32_t k = 0; k < 4; ++k) {
    for (void** p : {reinterpret_cast<void**>(&occupant[k]), reinterpret_cast<void**>(&freeTime[k]),
                     reinterpret_cast<void**>(&extraFreeTime[k])}) {
      if (*p) a->Free(*p);
      *p = nullptr;
    }
  }
  if (regFree) a->Free(regFree);
  if (group) SchedFreeArray(group->members);
  ArenaDelete(group);
  regFree = nullptr;
  group = nullptr;
}

void ListScheduler::Run(ShaderGraph* g) {
  Construct(g);
  // Leaving here is fine for Destroy: Construct has made its four arrays, and no tables exist yet.
  if (!model || !policy || !Target()) return;
  CompileContext& c = *context;
  CreateTables();
  regBudget = model->RegisterBudget();
  // -1 means no register used, so the inclusive loops in MarkUsedRegisters then run zero times.
  maxGeneral = maxSecond = maxGeneralSeen = maxExtra = -1;
  constState[kConstSlotsInUse] = -1;
  constState[kConstPendingTemplate] = 0;
  totalCycles = splitCount = forwardCount = 0;
  // Folding has to precede the live-register pass, so that the live sets describe the blocks as
  // they will be scheduled.
  FoldEntryAndExit();
  model->BeginGraph(g);
  PrepareGraph();
  ComputeBlockLiveRegisters();
  constUse = static_cast<int32_t*>(Arena()->AllocZeroed(uint32_t(constUseCount) + 1, sizeof(int32_t)));
  // The list ends in a sentinel whose next is null; testing n->next stops before the sentinel is
  // cast to a block.
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    // The two markers count: a block holding only them is left alone.
    if (!b->HasMoreThanTwoInstrs()) continue;
    ScheduleBlock(b);
    totalCycles += cycle;
    b->visitStamp = g->traversalStamp;
  }
  Arena()->Free(constUse);
  constUse = nullptr;
  // Must come before MarkUsedRegisters, which reads maxGeneral.
  if (Target()->DriverReservedRegisters(c) > 0) maxGeneral = maxGeneralSeen;
  MarkUsedRegisters();
  g->flags[0] = (g->flags[0] & ~0x10000u) | 0x40000000u;
  g->FreeBlockLiveSets();
  ReleaseTables();
}

// Physical numbers run general, second, extra, clause temporaries. With 120 general, 4 scratch and
// 2 reserved registers, the second bank starts at 120, the extra bank at 124 and the clause
// temporaries at 126. The first three are marked up to the highest one used, the clause
// temporaries in full.
void ListScheduler::MarkUsedRegisters() {
  CompileContext& c = *context;
  ChipInfo* t = Target();
  int32_t general = t->TempRegisterLimit(c), second = t->ScratchRegisters(), extra = t->DriverReservedRegisters(c);
  if (assignRegisters)
    for (int32_t r = 0; r <= maxGeneral; ++r) graph->MarkPhysRegUsed(uint32_t(r));
  for (int32_t i = 0; i <= maxSecond; ++i) graph->MarkPhysRegUsed(uint32_t(general + i));
  for (int32_t i = 0; i <= maxExtra; ++i) graph->MarkPhysRegUsed(uint32_t(general + second + i));
  for (int32_t i = 0; i < t->ClauseTempRegisters(); ++i) graph->MarkPhysRegUsed(uint32_t(general + second + extra + i));
}

// Entry code moves into the entry's only successor, exit code into the exit's only predecessor,
// so that it is scheduled with the block it runs with.
void ListScheduler::FoldEntryAndExit() {
  IrBlock* entry = graph->entryBlock;
  IrBlock* exit = graph->exitBlock;
  // These descriptor bits are the ones ScheduleBlock also leaves in place when it strips a block.
  auto movable = [](const IrInst* i) { return !i->DescHas(kFb1, 0x18); };
  if (entry && entry->startMarker && entry->SuccessorCount() == 1) {
    IrBlock* s = entry->Successor(0);
    if (s && s != exit && !s->IsExit() && s->startMarker) {
      // Behind the successor's phis, which stay first.
      IrInst* at = s->FirstNonPhi();
      // Walking backwards and moving the insertion point to each inserted instruction keeps the
      // order: entry code A B C before X goes in as C, then B, then A, giving A B C X.
      for (IrInst* i = entry->endMarker->PrevInst(); i && i != entry->startMarker;) {
        // Read before Unlink and the insertion change the links.
        IrInst* prev = i->PrevInst();
        if (movable(i)) {
          i->Unlink();
          s->InsertInstrBefore(at, i);
          at = i;
        }
        i = prev;
      }
      graph->leadingBlock = s;
    }
  }
  if (exit && exit->startMarker && exit->PredecessorCount() == 1) {
    IrBlock* p = exit->Predecessor(0);
    if (p && p->startMarker) {
      // Appending needs a forward walk to keep the order. Instructions with the extra kFb4 bit
      // stay in the exit block.
      for (IrInst* i = exit->startMarker->NextInst(); i && i != exit->endMarker;) {
        IrInst* next = i->NextInst();
        if (movable(i) && !i->DescHas(kFb4, 0x40)) {
          i->Unlink();
          p->AppendInstr(i);
        }
        i = next;
      }
    }
  }
}

// Per block: the registers its own values may take, empty occupancy, no index or lock slots.
void ListScheduler::ResetBlockState(IrBlock* b) {
  CompileContext& c = *context;
  regFree->ClearAll();
  auto* liveOut = static_cast<const BitVector*>(b->liveOut);
  for (int32_t r = 0; r < regRange; ++r) {
    // A register that is live out is withheld from the block's own values. Without a live-out set,
    // allocatability alone decides.
    if (graph->IsPhysRegAllocatable(uint32_t(r)) && !(liveOut && liveOut->Test(uint32_t(r)))) regFree->Set(uint32_t(r));
    for (uint32_t k = 0; k < 4; ++k) {
      occupant[k][r] = nullptr;
      if (freeTime[k]) freeTime[k][r] = 0;
    }
  }
  // Overflow entries past the register range hold the last block's nodes: cleared too.
  for (uint32_t k = 0; k < 4; ++k)
    for (int32_t r = regRange; r < occupantCapacity; ++r) occupant[k][r] = nullptr;
  // The capacity stays as it is, so arrays that grew for an earlier block are reused.
  occupantCount = regRange;
  int32_t extra = Target()->DriverReservedRegisters(c);
  for (uint32_t k = 0; k < 4; ++k)
    for (int32_t i = 0; extraFreeTime[k] && i < extra; ++i) extraFreeTime[k][i] = 0;
  for (int32_t i = 0; i < kConstIndexSlots; ++i) constState[i] = 0;
  uint32_t locks = Target()->ConstantCacheSetCount();
  // The locks are words 6 to 9 of the ten in constState; the second bound stops a larger target
  // count from running past them.
  for (uint32_t i = 0; i < locks && i < uint32_t(kConstLockSlots); ++i) constState[kConstFirstLock + i] = 0;
  for (int32_t i = 0; constUse && i < constUseCount; ++i) constUse[i] = 0;
}

// Values defined outside the block that already hold a register occupy it from the start.
int32_t ListScheduler::SeedOutsideValues() {
  CompileContext& c = *context;
  const int32_t general = Target()->TempRegisterLimit(c);
  int32_t seeded = 0;
  for (SchedNode* n : SchedNodes(outsideNodes)) {
    IrInst* i = n->inst;
    if (!IsRegisterCandidate(i) || !(i->flags[0] & kIfHasRegister)) continue;
    int32_t r = i->ops[0].number;
    uint32_t m = n->web ? n->web->MaskBits() : SchedWriteBits(i);
    if (n->web) {
      n->web->owner = n;
      n->web->reg = r;
    }
    if (r >= 0 && r < occupantCount)
      for (uint32_t k = 0; k < 4; ++k)
        if (m >> k & 1u) {
          occupant[k][r] = n;
          // The largest int32 keeps the register from counting as free at any cycle of this block.
          if (freeTime[k] && r < regRange) freeTime[k][r] = 0x7FFFFFFF;
        }
    if (n->web) n->web->earliestFree = 0;
    ++seeded;
    if (i->OperandRegType(0) == kRtC) {
      // Stored relative to the second bank: with 120 general registers, register 122 gives 2, and
      // MarkUsedRegisters adds the 120 back.
      if (r - general > maxSecond) maxSecond = r - general;
    } else {
      if (r > maxGeneral) maxGeneral = r;
      if (r > maxGeneralSeen) maxGeneralSeen = r;
    }
  }
  return seeded;
}

// The opening order matters: webs are gathered from the built nodes, seeding writes into those
// webs and into the freshly cleared occupancy, and the priorities take the seeded count.
void ListScheduler::ScheduleBlock(IrBlock* b) {
  CompileContext& c = *context;
  block = b;
  BuildGraph(b);
  GatherWebs();
  ResetBlockState(b);
  int32_t outside = SeedOutsideValues();
  ComputePriorities(outside);
  deferredCount = 0;
  if (c.OptionOn(98) && c.OptionOn(46)) GroupFixedRuns();
  else if (shortProgram && graph->shaderType == 1 && c.OptionOn(46)) MarkDeferredFixed();
  model->Reset();
  policy->Reset();
  groupStartCycle = 0;
  cycle = 1;
  preferFetch = true;
  aluLevelMax = fetchLevelMax = -1;
  lastFetchSwitchCycle = 0;
  fetchRunLevel = -1;
  fetchRunCount = 0;
  paramReaderX = paramReaderY = nullptr;
  // Strip the block; group emission links the instructions back in their new order.
  IrInst* lastKept = nullptr;
  for (IrListNode* p = SchedFirstInstr(b); !SchedAtEnd(b, p);) {
    auto* i = static_cast<IrInst*>(p);
    // Advance first, because stripping sets the instruction's own next to null.
    p = p->next;
    if (i->DescHas(kFb1, 0x18)) {
      i->flags[0] &= ~kIfJoinsNext;
      continue;
    }
    if (i->IsUnscheduledKind()) {
      // Chains the kept instructions: of A, B and C, all three get the flag here, and C loses it
      // after the loop because nothing kept follows it.
      i->flags[0] |= kIfJoinsNext;
      lastKept = i;
      continue;
    }
    IrListNode::Unlink(i);
    i->prev = i->next = nullptr;
    // A null block also marks the instruction as not yet emitted, which the sweep near the end
    // relies on.
    i->block = nullptr;
  }
  if (lastKept) lastKept->flags[0] &= ~kIfJoinsNext;
  const uint32_t n = NodeCount();
  minAluPosition = minFetchPosition = 0x10000000;
  for (uint32_t k = 0; k < n; ++k) {
    SchedNode* node = NodeAt(k);
    // Released already when a lane-less predecessor was placed at once.
    if (node->predsLeft != 0 || node->cycle >= 0 || node->list) continue;
    const bool fetch = IsFetchNode(node);
    int32_t& level = fetch ? fetchLevelMax : aluLevelMax;
    int32_t& pos = fetch ? minFetchPosition : minAluPosition;
    if (node->fetchDepth > level) level = node->fetchDepth;
    if (node->position < pos) pos = node->position;
    MakeReady(node);
  }
  // Fetches go first even when one level behind: with an ALU level of 3, a fetch level of 2 is
  // preferred and a level of 1 is not.
  preferFetch = !fetchReady.Empty() && fetchLevelMax >= aluLevelMax - 1;
  if (preferFetch) fetchRunLevel = fetchLevelMax;
  // A node the model never takes must not keep the loop going: a generous bound on the cycles.
  const int64_t bound = cycleBound > 0 ? cycleBound : 4 * (int64_t(n) + heightMax) + 64;
  if (!fetchReady.Empty() || !aluReady.Empty() || !pending.Empty() || !deferred.Empty()) {
    // Filling the ready lists may already have placed lane-less nodes, so that work is closed off
    // before the cycle loop starts.
    if (EmitGroup() || !placedSpecial.Empty()) {
      // Only deferred nodes are left to choose from, so holding them back would leave both ready
      // lists empty. They all become ordinary ready nodes.
      AdvanceCycle();
    } else if (fetchReady.Empty() && aluReady.Empty() && !deferred.Empty() && deferred.count == deferredCount) {
      while (SchedNode* d = deferred.first) {
        deferred.Remove(d);
        d->deferredMark = false;
        InsertReady(d);
      }
    }
    // RunCycle returns true once the block is done; the bound is checked after each cycle that
    // returns false.
    while (!RunCycle()) {
      if (cycle > bound) c.Fail(3);
    }
  }
  EmitGroup();
  // The group outlives the block but its nodes do not, so stale lane pointers must not reach the
  // next block.
  for (SchedNode*& l : group->lane) l = nullptr;
  if (group->members) group->members->size = 0;
  // Nothing placed may be lost: an instruction still out of the block goes at its end.
  for (SchedNode* node : SchedNodes(nodes)) {
    IrInst* i = node->inst;
    if (i->block == nullptr && i->TestFlag(kInstLinked)) {
      b->AppendInstr(i);
      i->flags[0] &= ~kIfJoinsNext;
    }
  }
  // Asked before the next block resets the policy.
  if (policy->AtLimit() && b->successors) {
    for (uint32_t s = 0; s < b->successors->size; ++s)
      if (auto* succ = reinterpret_cast<IrBlock*>(b->successors->data[s])) succ->flags |= kBlockEmitFlag;
  }
  // Comes last, since the sweep above still reads the nodes.
  ReleaseNodes();
}

void ListScheduler::ReleaseNodes() {
  // The lists go first because they refer to nodes deleted below.
  for (SchedList* l : {&fetchReady, &aluReady, &pending, &waiting, &placedSpecial, &splitCandidates[0], &splitCandidates[1],
                       &splitCandidates[2], &deferred, &constLockList, &immediate})
    l->Clear();
  BumpArena* a = Arena();
  for (GrowArray* arr : {nodes, outsideNodes}) {
    if (!arr) continue;
    for (SchedNode* n : SchedNodes(arr)) {
      // Edges are deleted through the out lists only; for the in lists just the array is freed, so
      // no edge is deleted twice.
      for (uint32_t e = 0; e < n->out.count; ++e) ArenaDelete(n->out.data[e]);
      if (n->out.data) a->Free(n->out.data);
      if (n->in.data) a->Free(n->in.data);
      if (RegWeb* w = n->web) {
        n->web = nullptr;
        // A web is shared by its member nodes: with three members, the third release deletes it.
        if (--w->memberCount <= 0) ArenaDelete(w);
      }
    }
    for (SchedNode* n : SchedNodes(arr)) ArenaDelete(n);
    // Only the size is reset, so the next block reuses the storage.
    arr->size = 0;
  }
  for (uint32_t k = 0; markers && k < markers->size; ++k) ArenaDelete(reinterpret_cast<GroupMarker*>(markers->data[k]));
  if (markers) markers->size = 0;
  if (barrierQueue) barrierQueue->size = 0;
}

void ShaderGraph::Schedule() {
  if (context->OptionOn(89)) BalanceChains();
  if (context->OptionOn(90)) ReorderForPressure();
  ListScheduler scheduler;
  scheduler.Run(this);
  // Run releases its tables itself; the arrays from Construct are left for this call.
  scheduler.Destroy();
}
