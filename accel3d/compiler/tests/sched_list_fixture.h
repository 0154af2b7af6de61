// A scheduler fixture on one block after the entry block, over a test target with 16 general
// registers that lends the chosen generation's model, policy and property table.
#pragma once

#include <cstring>
#include <vector>

#include "list_scheduler.h"
#include "sched_fixture.h"
#include "sched_internal.h"

struct ListTarget : ChipInfo {
  int32_t general = 16;
  int32_t extra = 0;
  bool queryC = false;  // the later generations read queue results out at a fresh clause
  bool allows = true;
  bool SchedulerQueryC() const override { return queryC; }
  bool AllowsInstr(const IrInst*) const override { return allows; }
  int32_t TempRegisterLimit(CompileContext&) const override { return general; }
  int32_t ClauseTempRegisters() const override { return 2; }
  int32_t DriverReservedRegisters(CompileContext&) const override { return extra; }
  // Literals stay whole in the graph's pool.
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
};

struct SchedListFixture : SchedFixture {
  uint32_t aluOp = 0;
  ListTarget testTarget;
  ChipInfo* realTarget = nullptr;
  IrBlock* b = nullptr;
  void TearDown() override {
    if (realTarget) context->target = realTarget;
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  void Use(uint32_t kind = 7) {
    UseKind(kind);
    realTarget = context->target;
    testTarget.opcodeHwTable = realTarget->opcodeHwTable;
    testTarget.aluGroupModel = realTarget->aluGroupModel;
    testTarget.schedPolicy = realTarget->schedPolicy;
    testTarget.context = context;
    testTarget.FetchDepthLimit = 0x7FFFFFFF;
    std::memcpy(testTarget.featureBits, realTarget->featureBits, sizeof testTarget.featureBits);
    testTarget.capabilityFlags = realTarget->capabilityFlags;
    context->target = &testTarget;
    aluOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    g->unusedRegs = BitVector::Create(256, context->ShaderArena());
    std::memset(g->unusedRegs->words, 0xFF, 32);
    b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, b);
    IrBlock::AddSuccessor(g->entryBlock, b);
  }
  IrInst* Add(IrInst* i, bool keep = true) {
    b->AppendInstr(i);
    if (keep) i->flags[0] |= kIfKeptLive;
    return i;
  }
  // Scheduler ready for BuildGraph on b.
  void Prepare(ListScheduler& s) {
    s.Construct(g);
    s.CreateTables();
    s.block = b;
  }
  std::vector<IrInst*> Order() const {
    std::vector<IrInst*> out;
    for (IrListNode* p = b->startMarker->next; p != b->endMarker; p = p->next) out.push_back(static_cast<IrInst*>(p));
    return out;
  }
  static int Count(const ListScheduler& s, int32_t kind) {
    int n = 0;
    for (uint32_t i = 0; i < s.NodeCount(); ++i)
      for (uint32_t e = 0; e < s.NodeAt(i)->out.count; ++e) n += s.NodeAt(i)->out.data[e]->kind == kind;
    return n;
  }
};
