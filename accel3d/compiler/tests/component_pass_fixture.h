// Hand-built SSA graphs for the component and memory passes, and a check of their meaning: the
// reference evaluator runs the graph before and after a pass on a few inputs, and the roots'
// written components must agree.
#pragma once

#include <initializer_list>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

constexpr uint32_t kWriteX = MakeSelector(0, 1, 1, 1);
constexpr uint32_t kWriteY = MakeSelector(1, 0, 1, 1);
constexpr uint32_t kWriteZ = MakeSelector(1, 1, 0, 1);
constexpr uint32_t kWriteW = MakeSelector(1, 1, 1, 0);
constexpr uint32_t kWriteXZ = MakeSelector(0, 1, 0, 1);
constexpr uint32_t kWriteXY = MakeSelector(0, 0, 1, 1);
constexpr uint32_t kWriteZW = MakeSelector(1, 1, 0, 0);
constexpr uint32_t kWriteXYZ = MakeSelector(0, 0, 0, 1);
constexpr uint32_t kWriteAll = MakeSelector(0, 0, 0, 0);
constexpr int32_t kTypeTemp = 0;
constexpr int32_t kTypeOutput = 6;  // not allocatable: a root's value stays where it is

struct Src {
  IrInst* def;
  uint32_t selector = kSelIdentity;
};

struct ComponentPassTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrBlock* body = nullptr;
  std::vector<IrInst*> inputs;
  std::vector<IrInst*> roots;
  const uint32_t* fetchTexel = nullptr;  // handed to the evaluator: what a fetch returns

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }

  IrInst* Op(uint32_t opcode, uint32_t mask, std::initializer_list<Src> sources, int32_t type = kTypeTemp,
             IrBlock* b = nullptr) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->defFlag = 1;
    i->SetOperandNumberType(0, int32_t(i->id), type);
    i->SetOperandSwizzle(0, mask);
    uint32_t k = 0;
    for (const Src& s : sources) {
      ++k;
      i->SetSourceDefRaw(k, s.def);
      i->SetOperandNumberType(k, int32_t(s.def->id), s.def->OperandRegType(0));
      i->SetOperandSwizzle(k, s.selector);
      s.def->AddUse();
    }
    i->sourceCount = k;
    (b ? b : body)->AppendInstr(i);
    i->SetFlag(kInstLinked);
    return i;
  }
  // A value the evaluator is handed (opcode 118 is skipped when run).
  IrInst* Input(IrBlock* b = nullptr) {
    IrInst* i = Op(118, kWriteAll, {}, kTypeTemp, b);
    inputs.push_back(i);
    return i;
  }
  IrInst* Root(IrInst* i) {
    g->AddFixedDef(i);
    i->SetFlag(kInstInFixedList);
    roots.push_back(i);
    return i;
  }

  // Gives every instruction a use list naming its readers.
  void ListUses() {
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrListNode* m = b->startMarker->next; m != b->endMarker; m = m->next)
        static_cast<IrInst*>(m)->uses = GrowArray::Create(context->PassArena(), 2);
    }
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrListNode* m = b->startMarker->next; m != b->endMarker; m = m->next) {
        auto* i = static_cast<IrInst*>(m);
        for (uint32_t k = 1; k <= i->sourceCount; ++k)
          if (IrInst* d = i->SourceDef(k)) d->uses->Append(reinterpret_cast<uintptr_t>(i));
      }
    }
  }
  // The roots' written components for input set n.
  std::vector<uint32_t> Meaning(uint32_t n) {
    ir_eval::Machine m;
    m.followDefs = true;
    m.fetchTexel = fetchTexel;
    for (size_t k = 0; k < inputs.size(); ++k) {
      uint32_t v[4];
      for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(1 + k * 7 + c * 3 + n * 11) * (n % 2 ? -0.5f : 1.25f));
      m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
    }
    m.Run(*g);
    std::vector<uint32_t> out;
    for (IrInst* r : roots)
      for (uint32_t c = 0; c < 4; ++c)
        if (r->DestWritesComponent(c)) out.push_back(m.Get(r->OperandRegType(0), r->OperandRegNumber(0))[c]);
    return out;
  }
  std::vector<std::vector<uint32_t>> Meanings() { return {Meaning(0), Meaning(1), Meaning(2)}; }
};
