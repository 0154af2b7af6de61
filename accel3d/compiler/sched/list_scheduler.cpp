// The scheduling driver: the whole-graph run and the per-block driver. The dependence graph and
// the cycle loop arrive later; until then a block keeps its program order, one ALU instruction
// per group, which is also the benchmark's reference schedule.
#include "list_scheduler.h"

#include "arena.h"
#include "chip_info.h"
#include "compile_context.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "sched_types.h"
#include "shader_graph.h"

namespace {

// The block's instructions between its markers.
IrListNode* FirstInstr(const IrBlock* b) {
  return b->startMarker ? b->startMarker->next : b->instrs.head.next;
}
bool AtEnd(const IrBlock* b, const IrListNode* p) { return !p || !p->next || p == b->endMarker; }


}  // namespace

BumpArena* ListScheduler::Arena() const { return context->PassArena(); }
ChipInfo* ListScheduler::Target() const { return context->target; }

void ListScheduler::Construct(ShaderGraph* g) {
  graph = g;
  context = g->context;
  model = context->AluGroupModelOf();
  policy = context->SchedPolicyOf();
}

void ListScheduler::Destroy() {}

void ListScheduler::CreateTables() {
  CompileContext& c = *context;
  ChipInfo* t = Target();
  regRange = t->TempRegisterLimit(c) + t->ScratchRegisters();
  if (regRange < 0) regRange = 0;
  int32_t extra = t->DriverReservedRegisters(c);
  regFree = BitVector::Create(uint32_t(regRange), Arena());
  for (uint32_t k = 0; k < 4; ++k) {
    occupant[k] = static_cast<SchedNode**>(Arena()->AllocZeroed(uint32_t(regRange) + 1, sizeof(SchedNode*)));
    if (extra > 0) {
      freeTime[k] = static_cast<int32_t*>(Arena()->AllocZeroed(uint32_t(regRange) + 1, sizeof(int32_t)));
      extraFreeTime[k] = static_cast<int32_t*>(Arena()->AllocZeroed(uint32_t(extra), sizeof(int32_t)));
    } else {
      freeTime[k] = extraFreeTime[k] = nullptr;
    }
  }
  occupantCount = occupantCapacity = regRange;
  group = ArenaNew<SchedGroup>(Arena());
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
  ArenaDelete(group);
  regFree = nullptr;
  group = nullptr;
}

void ListScheduler::Run(ShaderGraph* g) {
  Construct(g);
  if (!model || !policy || !Target()) return;
  CompileContext& c = *context;
  CreateTables();
  regBudget = model->RegisterBudget();
  maxGeneral = maxSecond = maxGeneralSeen = maxExtra = -1;
  constState[kConstSlotsInUse] = -1;
  constState[kConstPendingTemplate] = 0;
  totalCycles = splitCount = forwardCount = 0;
  FoldEntryAndExit();
  model->BeginGraph(g);
  PrepareGraph();
  ComputeBlockLiveRegisters();
  constUse = static_cast<int32_t*>(Arena()->AllocZeroed(uint32_t(constUseCount) + 1, sizeof(int32_t)));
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
  if (Target()->DriverReservedRegisters(c) > 0) maxGeneral = maxGeneralSeen;
  MarkUsedRegisters();
  g->flags[0] = (g->flags[0] & ~0x10000u) | 0x40000000u;
  g->FreeBlockLiveSets();
  ReleaseTables();
}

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
  auto movable = [](const IrInst* i) { return !i->DescHas(kFb1, 0x18); };
  if (entry && entry->startMarker && entry->SuccessorCount() == 1) {
    IrBlock* s = entry->Successor(0);
    if (s && s != exit && !s->IsExit() && s->startMarker) {
      // Behind the successor's phis, which stay first.
      IrInst* at = s->FirstNonPhi();
      for (IrInst* i = entry->endMarker->PrevInst(); i && i != entry->startMarker;) {
        IrInst* prev = i->PrevInst();
        if (movable(i)) {
          i->Unlink();
          s->InsertInstrBefore(at, i);
          at = i;
        }
        i = prev;
      }
    }
  }
  if (exit && exit->startMarker && exit->PredecessorCount() == 1) {
    IrBlock* p = exit->Predecessor(0);
    if (p && p != entry && p->startMarker) {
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
    if (graph->IsPhysRegAllocatable(uint32_t(r)) && !(liveOut && liveOut->Test(uint32_t(r)))) regFree->Set(uint32_t(r));
    for (uint32_t k = 0; k < 4; ++k) {
      occupant[k][r] = nullptr;
      if (freeTime[k]) freeTime[k][r] = 0;
    }
  }
  int32_t extra = Target()->DriverReservedRegisters(c);
  for (uint32_t k = 0; k < 4; ++k)
    for (int32_t i = 0; extraFreeTime[k] && i < extra; ++i) extraFreeTime[k][i] = 0;
  for (int32_t i = 0; i < kConstIndexSlots; ++i) constState[i] = 0;
  uint32_t locks = Target()->ConstantCacheSetCount();
  for (uint32_t i = 0; i < locks && i < uint32_t(kConstLockSlots); ++i) constState[kConstFirstLock + i] = 0;
  for (int32_t i = 0; constUse && i < constUseCount; ++i) constUse[i] = 0;
}

// Least form: program order, every ALU instruction closes its group.
void ListScheduler::ScheduleBlock(IrBlock* b) {
  block = b;
  ResetBlockState(b);
  model->Reset();
  policy->Reset();
  groupStartCycle = 0;
  cycle = 1;
  SchedNode node;
  for (IrListNode* n = FirstInstr(b); !AtEnd(b, n); n = n->next) {
    auto* inst = static_cast<IrInst*>(n);
    inst->flags[0] &= ~kIfJoinsNext;
    node = SchedNode();
    node.inst = inst;
    node.cycle = cycle;
    node.unitKind = model->UnitKind(inst);
    policy->NoteScheduled(&node);
    if (node.unitKind == 0) continue;  // takes no lane
    model->Place(inst);
    model->CloseGroup();
    ++cycle;
  }
  if (policy->AtLimit() && b->successors) {
    for (uint32_t i = 0; i < b->successors->size; ++i)
      if (auto* s = reinterpret_cast<IrBlock*>(b->successors->data[i])) s->flags |= kBlockEmitFlag;
  }
}

void ShaderGraph::Schedule() {
  ListScheduler scheduler;
  scheduler.Run(this);
  scheduler.Destroy();
}
