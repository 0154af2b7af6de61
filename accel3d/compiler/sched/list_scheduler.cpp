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
  group = static_cast<SchedGroup*>(Arena()->AllocZeroed(1, sizeof(SchedGroup)));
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
  if (group) a->Free(group);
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
  constState[4] = -1;
  totalCycles = splitCount = forwardCount = 0;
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

// Least form: program order, every ALU instruction closes its group.
void ListScheduler::ScheduleBlock(IrBlock* b) {
  block = b;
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
    if (node.unitKind == 0 && model->IsHardwareModel()) continue;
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
