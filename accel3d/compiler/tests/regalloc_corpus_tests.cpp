// The corpus through register allocation: each shader is translated to IL and IR, taken into SSA
// form and out again, then allocated on a target with 120 general registers (and with 8, where the
// bigger shaders spill); a brute-force
// per-component liveness of the allocated program finds no definition that overwrites a live
// component of another value in its register. Inputs the IR build leaves unfixed are refused;
// fixed to registers of their own, they keep them.
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chip_gen.h"
#include "chip_holder.h"
#include "corpus.h"
#include "corpus_compile.h"
#include "corpus_inputs.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_eval.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "test_support.h"
#include "unwritten_reads.h"

namespace {

struct CorpusTarget : ChipInfoGen1 {
  int32_t temps = 120;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t TempRegisterLimit(CompileContext&) const override { return temps; }
};

struct CorpusRun {
  std::vector<std::string> allocated, refused, spilled, failed;
  uint32_t compared = 0, mismatched = 0;  // components the interpreter checked after allocation
  // The same along the edges, for the shaders whose run reaches the exit.
  std::vector<std::string> ranFlow;
  uint32_t flowCompared = 0, flowMismatched = 0;
};

// What each live instruction computes (its last value when it runs more than once). Instructions
// the interpreter does not know (and inputs) write a value made from their id, the same before
// allocation and after it, so that a wrong register or slot shows as a different result further
// down. The run goes through the blocks once in order, or, with flow, along the edges: loops
// their counted number of times, ifs by their condition, calls into their subroutine and back.
using Results = std::map<const IrInst*, std::array<uint32_t, 4>>;
Results Evaluate(ShaderGraph* g, bool flow = false, bool* reached = nullptr) {
  ir_eval::Machine m;
  m.followDefs = true;
  Results out;
  // Definitions that the allocators give register 0 of their own kind (descriptor byte 20 bit
  // 0x04) are not in the temporary file: the run keeps them apart by id.
  std::vector<std::pair<IrInst*, std::pair<int32_t, int32_t>>> apart;
  auto each = [&](auto f) {
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      for (IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next)
        f(static_cast<IrInst*>(k));
    }
  };
  each([&](IrInst* i) {
    if (i->DescHas(kFb4, 0x04) && !i->IsPhi()) {
      apart.push_back({i, {i->ops[0].number, i->ops[0].type}});
      i->ops[0].number = int32_t(i->id);
      i->ops[0].type = 0x7000;
    }
  });
  // Slot loads stand for their slot's number; a constant register's declaration holds a value
  // made from its id: all zeros would hide a reload of the wrong slot.
  auto preset = [](const IrInst* i) {
    return i->Opcode() == 295 || (i->Opcode() == 118 && !i->sourceCount && i->OperandRegType(0) != kRegTypeEnc);
  };
  each([&](IrInst* i) {
    if (i->Opcode() == 295) {
      const uint32_t slot = i->classData[1];
      m.Set(i->OperandRegType(0), i->ops[0].number, {slot, slot, slot, slot});
    } else if (preset(i) && i->TestFlag(kInstLinked)) {
      uint32_t v[4];
      for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(int32_t((i->id * 2246822519u ^ c * 668265263u) % 2001u) - 1000) / 256.0f);
      m.Set(i->OperandRegType(0), i->ops[0].number, v);
    }
  });
  auto step = [&](const IrInst* i) {
    if (preset(i) || !i->TestFlag(kInstLinked) || i->IsPhi()) return;
    const size_t known = m.unknown.size();
    m.Step(i);
    uint32_t* d = m.Reg(i->Operand(0));
    if (m.unknown.size() != known) {
      const IrInst* t = i->TrailingSourceDef();
      for (uint32_t c = 0; c < 4; ++c) {
        if (i->ops[0].selector[c] == 0) d[c] = ir_eval::B(float(int32_t((i->id * 2654435761u ^ c * 977u) % 2001u) - 1000) / 64.0f);
        else if (i->ops[0].selector[c] == 1 && t) d[c] = m.Reg(t->Operand(0))[c];
      }
    }
    if (i->Opcode() != 176 && i->Opcode() != 177) out[i] = {d[0], d[1], d[2], d[3]};
  };
  if (!flow) {
    each(step);
  } else {
    bool done = false;
    std::map<const IrBlock*, uint32_t> trips;
    std::vector<const IrBlock*> calls;
    const IrBlock* from = nullptr;
    const IrBlock* b = g->entryBlock;
    // Out of SSA form a phi's copies have written its register: the phis themselves do nothing.
    for (uint32_t steps = 0; b && !done && steps < 20000; ++steps) {
      uint32_t k = 0;
      if (b->IsLoopHeader()) {
        auto* loop = static_cast<const LoopHeaderBlock*>(b);
        uint32_t& t = trips[b];
        t = from == loop->footer ? t + 1 : 0;
        if (t >= loop->CountValue()) k = 1;
        else if (loop->control) {
          const uint32_t counter = uint32_t(loop->StartConstant() + int32_t(t) * loop->StepConstant());
          m.Set(loop->control->OperandRegType(0), loop->control->ops[0].number, {counter, counter, counter, counter});
        }
      }
      for (const IrListNode* n = b->startMarker ? b->startMarker->next : nullptr; n && n != b->endMarker; n = n->next) {
        auto* i = static_cast<const IrInst*>(n);
        const uint32_t op = i->Opcode();
        if (op == 126 || op == 273 || (op >= 134 && op <= 136)) continue;  // the walk's own control
        step(i);
      }
      if (b->IsExit()) {
        done = true;
        break;
      }
      if (b->IsCallBlock() && static_cast<const CallBlock*>(b)->callee) {
        calls.push_back(b);
        from = b;
        b = static_cast<const CallBlock*>(b)->callee;
        continue;
      }
      if (b->IsSubrExit()) {
        if (calls.empty()) break;
        from = calls.back();
        calls.pop_back();
        b = from->successors && from->successors->size ? reinterpret_cast<const IrBlock*>(from->successors->data[0]) : nullptr;
        continue;
      }
      if (b->IsIfHeader()) k = m.Holds(static_cast<const IfHeaderBlock*>(b)->condition) ? 0 : 1;
      from = b;
      b = b->successors && k < b->successors->size ? reinterpret_cast<const IrBlock*>(b->successors->data[k]) : nullptr;
    }
    if (reached) *reached = done;
  }
  for (auto& [i, was] : apart) {
    i->ops[0].number = was.first;
    i->ops[0].type = was.second;
  }
  return out;
}

struct CorpusAllocation : TargetFixture<CorpusTarget> {
  ShaderGraph* g = nullptr;
  std::map<int32_t, int32_t> joined;  // values a coalesced move made one

  int32_t Joined(int32_t v) const {
    for (auto it = joined.find(v); it != joined.end() && it->second != v; it = joined.find(v)) v = it->second;
    return v;
  }
  static const IrInst* Resolve(const IrInst* d) {
    while (d && !d->TestFlag(kInstLinked) && d->IsMoveLike()) d = d->SourceDef(1);
    return d;
  }
  using Live = std::set<std::pair<int32_t, uint32_t>>;
  void Gen(const IrInst* i, Live& live) const {
    for (uint32_t s = 1; s <= i->sourceCount; ++s) {
      const IrInst* d = Resolve(i->SourceDef(s));
      if (!d || !d->IsAllocatableDef()) continue;
      for (uint32_t k = 0; k < 4; ++k)
        if (uint32_t c = i->Operand(s)->selector[k]; c < 4 && IrInst::ComponentWrittenOnChain(d, c))
          live.insert({Joined(ValueOf(d)), c});
    }
  }
  void Kill(const IrInst* i, Live& live) const {
    for (uint32_t k = 0; k < 4 && i->IsAllocatableDef(); ++k)
      if (i->DestWritesComponent(k)) live.erase({Joined(ValueOf(i)), k});
  }
  std::vector<IrBlock*> Blocks() const {
    std::vector<IrBlock*> out;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
    return out;
  }
  // Phis are left out as allocation leaves them out: their copies write their value.
  uint32_t Conflicts() const {
    std::vector<IrBlock*> blocks = Blocks();
    std::map<IrBlock*, Live> in, out;
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        IrBlock* b = *it;
        Live live;
        for (uint32_t k = 0; k < b->SuccessorCount(); ++k) live.insert(in[b->Successor(k)].begin(), in[b->Successor(k)].end());
        out[b] = live;
        for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
          if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
          Kill(i, live);
          Gen(i, live);
        }
        if (live != in[b]) {
          in[b] = live;
          changed = true;
        }
      }
    }
    uint32_t conflicts = 0;
    for (IrBlock* b : blocks) {
      Live live = out[b];
      for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
        if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
        if (i->IsAllocatableDef()) {
          const IrInst* source = i->IsSimpleMoveForAlloc() ? Resolve(i->SourceDef(1)) : nullptr;
          for (auto& [v, c] : live)
            if (v != Joined(ValueOf(i)) && (!source || v != Joined(ValueOf(source))) && i->DestWritesComponent(c) &&
                g->physRegTable[v] == g->AssignedRegister(i))
              ++conflicts;
        }
        Kill(i, live);
        Gen(i, live);
      }
    }
    return conflicts;
  }
  // Strategy 1 writes registers into the destinations and keeps no value tables: liveness by
  // definition, registers from the destination numbers.
  std::map<const IrInst*, int64_t> identity;  // the number a definition had before allocation
  int64_t IdentityOf(const IrInst* d) const {
    auto it = identity.find(d);
    return it == identity.end() ? -1 - int64_t(reinterpret_cast<uintptr_t>(d)) : it->second;
  }
  // Definitions of one number (a phi's copies with the phi) in one register are one value, live
  // from any of them; a value the spill code split holds one value per register.
  static int64_t Held(int64_t id, int32_t reg) { return id * 1024 + (reg & 1023); }
  int64_t HeldBy(const IrInst* d) const { return Held(IdentityOf(d), d->ops[0].number); }
  uint32_t ConflictsByDefinition() const {
    using Defs = std::set<std::pair<int64_t, uint32_t>>;
    auto gen = [&](const IrInst* i, Defs& live) {
      // The register that holds a read component is its actual writer's.
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        IrInst* d = i->SourceDef(s);
        if (!d) continue;
        for (uint32_t k = 0; k < 4; ++k) {
          uint32_t c = i->Operand(s)->selector[k], at = 0;
          IrInst* h = c < 4 ? IrInst::FindChannelDef(d, c, &at) : nullptr;
          if (!h || !h->IsAllocatableDef()) continue;
          live.insert({HeldBy(h), at});
        }
      }
    };
    auto kill = [&](const IrInst* i, Defs& live) {
      for (uint32_t k = 0; k < 4 && i->IsAllocatableDef(); ++k)
        if (i->DestWritesComponent(k)) live.erase({HeldBy(i), k});
    };
    std::vector<IrBlock*> blocks = Blocks();
    std::map<IrBlock*, Defs> in, out;
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        IrBlock* b = *it;
        Defs live;
        for (uint32_t k = 0; k < b->SuccessorCount(); ++k) live.insert(in[b->Successor(k)].begin(), in[b->Successor(k)].end());
        out[b] = live;
        for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
          if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
          kill(i, live);
          gen(i, live);
        }
        if (live != in[b]) {
          in[b] = live;
          changed = true;
        }
      }
    }
    uint32_t conflicts = 0;
    for (IrBlock* b : blocks) {
      Defs live = out[b];
      for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
        if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
        if (i->IsAllocatableDef())
          for (auto& [v, c] : live)
            if (v != HeldBy(i) && i->DestWritesComponent(c) && (v & 1023) == (i->ops[0].number & 1023) &&
                !(((v >> 10) & 1) && i->TestFlag(kInstPrecoloured)))
              ++conflicts;
        kill(i, live);
        gen(i, live);
      }
    }
    return conflicts;
  }
  CorpusRun AllocateCorpus(int32_t temps, uint32_t strategy = 0) {
    vIlInitPixelOpTable();
    CorpusRun run;
    for (const corpus::Shader& sh : corpus::All()) {
      SCOPED_TRACE(sh.name);
      asmt::Buffer il;
      if (!corpus::TranslateToIl(sh, &il)) {
        ADD_FAILURE() << "translation";
        continue;
      }
      auto build = [&] {
        TearDown();
        SetUp();
        context->SetOptionDefaults();
        context->retry.context = context;
        target.ilRegTypeMap = sh.pixel ? PixelRegTypeMap() : VertexRegTypeMap();
        std::memcpy(target.ilOpTable, savedTarget->ilOpTable, sizeof target.ilOpTable);
        target.subprograms = nullptr;
        target.temps = temps;
        return !Exits([&] {
          g = NewTestGraphWithEntry(*context);
          g->exitBlock = IrBlock::New<ExitBlock>(*context);
          g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
          context->freshCounter = 0x10000;
          std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
          g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), *context));
          g->EnterSsa();
          g->LeaveSsa();
        });
      };
      if (!build()) {
        ADD_FAILURE() << "code " << context->resultCode;
        continue;
      }
      bool inputs = false;
      for (IrBlock* b : Blocks())
        for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
          if (i->TestFlag(kInstLinked) && i->IsAllocatableDef() && ShaderGraph::ValueClass(i, g, *context) < 0) inputs = true;
      if (inputs && strategy == 1) {
        corpus::PinInputs(g);
      } else if (inputs) {
        // An input left unfixed has no register class: the allocator refuses it rather than guess.
        EXPECT_TRUE(Exits([&] { g->AllocateRegisters(); }));
        EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
        run.refused.push_back(sh.name);
        if (!build()) {
          ADD_FAILURE() << "code " << context->resultCode;
          continue;
        }
        corpus::PinInputs(g);
      }
      std::vector<IrInst*> moves;
      std::vector<std::pair<IrInst*, int32_t>> fixed;
      for (IrBlock* b : Blocks())
        for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
          if (!i->TestFlag(kInstLinked) || !i->IsAllocatableDef()) continue;
          if (i->IsSimpleMoveForAlloc()) moves.push_back(i);
          if (i->TestFlag(kInstPrecoloured)) fixed.push_back({i, i->ops[0].number});
        }
      if (strategy == 1) {
        identity.clear();
        for (IrBlock* b : Blocks())
          for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
            if (i->IsAllocatableDef()) identity[i] = int64_t(i->ops[0].number) * 2 + i->TestFlag(kInstPrecoloured);
        context->registerStrategy = 1;
        const Results before = Evaluate(g);
        bool reached = false;
        const Results beforeFlow = Evaluate(g, true, &reached);
        const std::set<const IrInst*> unwritten = ReadsUnwritten(g);
        if (Exits([&] { g->AllocateRegistersIterative(); })) {
          EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
          run.failed.push_back(sh.name);
          continue;
        }
        for (auto& [i, r] : fixed) EXPECT_EQ(i->ops[0].number, r) << "a fixed input keeps its register";
        EXPECT_EQ(ConflictsByDefinition(), 0u);
        if (g->spillStoreCounter) run.spilled.push_back(sh.name);
        auto compare = [&](const Results& was, const Results& now, uint32_t& compared, uint32_t& mismatched) {
          for (const auto& [i, want] : was) {
            auto found = now.find(i);
            if (found == now.end() || unwritten.count(i)) continue;
            for (uint32_t comp = 0; comp < 4; ++comp) {
              if (!i->DestWritesComponent(comp)) continue;
              ++compared;
              if (found->second[comp] == want[comp]) continue;
              if (++mismatched <= 5)
                ADD_FAILURE() << "instruction " << i->id << " (IR " << i->Opcode() << ") component " << comp << ": "
                              << ir_eval::F(found->second[comp]) << " against " << ir_eval::F(want[comp]);
            }
          }
        };
        compare(before, Evaluate(g), run.compared, run.mismatched);
        if (reached) {
          bool again = false;
          const Results afterFlow = Evaluate(g, true, &again);
          EXPECT_TRUE(again) << "the allocated program's run stops short of the exit";
          compare(beforeFlow, afterFlow, run.flowCompared, run.flowMismatched);
          run.ranFlow.push_back(sh.name);
        }
        run.allocated.push_back(sh.name);
        continue;
      }
      if (Exits([&] { g->AllocateRegisters(); })) {
        EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
        run.failed.push_back(sh.name);
        continue;
      }
      // Unpinning after a spill may free a fixed input; without spilling each keeps its register.
      if (!g->spillIterations)
        for (auto& [i, r] : fixed) EXPECT_EQ(g->AssignedRegister(i), r) << "a fixed input keeps its register";
      else
        run.spilled.push_back(sh.name);
      joined.clear();
      for (IrInst* m : moves)
        if (!m->TestFlag(kInstLinked))
          if (const IrInst* src = Resolve(m->SourceDef(1))) {
            int32_t a = Joined(ValueOf(m)), b = Joined(ValueOf(src));
            if (a != b) joined[a] = b;
          }
      EXPECT_EQ(Conflicts(), 0u);
      run.allocated.push_back(sh.name);
    }
    return run;
  }
};

// A subroutine that returns three values to two call sites, while one value of the main program
// lives across both calls.
corpus::Shader ThreeResults() {
  using namespace corpus;
  return {"vs20 three results", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpDcl, {Dcl(kUsageNormal), D(v(1))})
              (kOpMul, {D(r(0)), S(v(0)), S(c(8))})
              (kOpMov, {D(r(1)), S(v(1))})
              (kOpAdd, {D(r(3)), S(v(0)), S(c(7))})
              (kOpCall, {S(l(1))})
              (kOpMul, {D(r(4)), S(r(0)), S(r(2))})
              (kOpAdd, {D(r(5)), S(r(1)), S(r(2))})
              (kOpAdd, {D(r(0)), S(r(0)), S(c(9))})
              (kOpCall, {S(l(1))})
              (kOpMad, {D(r(4)), S(r(1)), S(r(4)), S(r(5))})
              (kOpM4x4, {D(oPos), S(r(0)), S(c(0))})
              (kOpMad, {D(oD(0)), S(r(2)), S(r(3)), S(r(4))})
              (kOpRet)
              (kOpLabel, {S(l(1))})
              (kOpMad, {D(r(2)), S(r(0)), S(c(10)), S(r(1))})
              (kOpDp3, {D(r(1)), S(r(0)), S(c(11))})
              (kOpAdd, {D(r(0)), S(r(2)), S(r(1))})
              (kOpMul, {D(r(2)), S(r(2)), S(r(0))})
              (kOpMad, {D(r(1)), S(r(1)), S(c(13)), S(r(2))})
              (kOpRet)
              .End()};
}

struct KeptCalls : CorpusAllocation {
  uint32_t calls = 0, compared = 0, mismatched = 0;
  // The shader with its calls kept, allocated by the strategy; both runs follow the edges, into
  // the subroutine at each call and back to the block after it.
  void Allocate(const corpus::Shader& sh, uint32_t strategy) {
    vIlInitPixelOpTable();
    asmt::Buffer il;
    ASSERT_TRUE(corpus::TranslateToIl(sh, &il));
    TearDown();
    SetUp();
    context->SetOptionDefaults();
    context->retry.context = context;
    context->retry.s5 = false;
    target.ilRegTypeMap = VertexRegTypeMap();
    std::memcpy(target.ilOpTable, savedTarget->ilOpTable, sizeof target.ilOpTable);
    target.subprograms = nullptr;
    ASSERT_FALSE(Exits([&] {
      g = NewTestGraphWithEntry(*context);
      g->exitBlock = IrBlock::New<ExitBlock>(*context);
      g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
      context->freshCounter = 0x10000;
      std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
      g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), *context));
      g->EnterSsa();
      g->LeaveSsa();
    })) << "code " << context->resultCode;
    for (IrBlock* b : Blocks()) calls += b->IsCallBlock();
    corpus::PinInputs(g);
    bool reached = false;
    const Results before = Evaluate(g, true, &reached);
    ASSERT_TRUE(reached);
    const std::set<const IrInst*> unwritten = ReadsUnwritten(g);
    context->registerStrategy = strategy;
    ASSERT_FALSE(Exits([&] { strategy == 1 ? (void)g->AllocateRegistersIterative() : g->AllocateRegisters(); }))
        << "code " << context->resultCode;
    if (strategy == 0) {
      // The run reads registers from the destinations: each definition's assigned one.
      for (IrBlock* b : Blocks())
        for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
          if (i->IsAllocatableDef() && !i->DescHas(kFb4, 0x04)) i->ops[0].number = g->AssignedRegister(i);
    }
    const Results after = Evaluate(g, true, &reached);
    EXPECT_TRUE(reached);
    for (const auto& [i, want] : before) {
      auto found = after.find(i);
      if (found == after.end() || unwritten.count(i)) continue;
      for (uint32_t c = 0; c < 4; ++c) {
        if (!i->DestWritesComponent(c)) continue;
        ++compared;
        if (found->second[c] != want[c] && ++mismatched <= 5)
          ADD_FAILURE() << "instruction " << i->id << " (IR " << i->Opcode() << ") component " << c << ": "
                        << ir_eval::F(found->second[c]) << " against " << ir_eval::F(want[c]);
      }
    }
  }
};

// The subroutine's results reach both call sites and the value that lives across the calls keeps
// its register through the subroutine, under both strategies.
TEST_F(KeptCalls, SubroutineResultsAndValuesLiveAcrossTheCallsKeepTheirRegisters) {
  for (const corpus::Shader& sh : {ThreeResults(), corpus::TwoCalls()})
    for (uint32_t strategy : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << sh.name << ", strategy " << strategy);
      calls = compared = mismatched = 0;
      Allocate(sh, strategy);
      EXPECT_EQ(calls, 2u) << "both calls stay calls";
      EXPECT_GE(compared, 12u);
      EXPECT_EQ(mismatched, 0u) << compared << " compared";
    }
}

TEST_F(CorpusAllocation, ShadersWithFixedInputsAllocateWithoutConflicts) {
  CorpusRun run = AllocateCorpus(120);
  EXPECT_EQ(run.allocated.size(), corpus::All().size());
  EXPECT_TRUE(run.spilled.empty());
  EXPECT_FALSE(run.refused.empty()) << "some corpus shaders read inputs";
}

// Eight registers: the bigger shaders spill; what allocates has no conflict, what does not ends
// with internal error 3 (fixed inputs filling the file, unspillable loop phis).
TEST_F(CorpusAllocation, OnEightRegistersSpilledShadersStillHaveNoConflicts) {
  CorpusRun run = AllocateCorpus(8);
  EXPECT_GE(run.spilled.size(), 3u);
  EXPECT_GE(run.allocated.size(), corpus::All().size() - 3);
}

// Register strategy 1 over the same corpus: no conflicts where it allocates, and every value the
// same as before allocation; on eight registers the bigger shaders spill and still compute the
// same, also when the run follows the edges and loops go round their counted number of times.
TEST_F(CorpusAllocation, IntervalAllocationOfTheCorpusHasNoConflicts) {
  CorpusRun run = AllocateCorpus(120, 1);
  EXPECT_EQ(run.allocated.size(), corpus::All().size()) << run.failed.size() << " failed";
  EXPECT_TRUE(run.spilled.empty());
  EXPECT_EQ(run.mismatched, 0u);
  // Branches and loops keep every temporary in a phi with its copies: some of these go to a slot
  // as a whole.
  CorpusRun small = AllocateCorpus(8, 1);
  EXPECT_EQ(small.allocated.size(), corpus::All().size());
  EXPECT_EQ(small.mismatched, 0u) << small.compared << " compared";
  EXPECT_EQ(small.flowMismatched, 0u) << small.flowCompared << " compared along the edges";
  EXPECT_EQ(small.ranFlow.size(), corpus::All().size()) << "every run reaches the exit";
  std::printf("strategy 1 on 8 registers, run along the edges: %zu shaders, %u components compared\n", small.ranFlow.size(),
              small.flowCompared);
  for (const std::string& n : small.ranFlow) std::printf("  %s\n", n.c_str());
  std::printf("strategy 1 on 8 registers: %zu allocated (%zu spilled), %zu failed, %u components compared\n",
              small.allocated.size(), small.spilled.size(), small.failed.size(), small.compared);
  for (const std::string& n : small.failed) std::printf("  failed: %s\n", n.c_str());
  EXPECT_GE(small.spilled.size(), 9u);
}

}  // namespace
namespace {

// The corpus keeps each shader's IL size; a translator change that alters it shows here.
TEST(CorpusShaders, EachTranslatesToTheIlInstructionCountItRecords) {
  vIlInitPixelOpTable();
  for (const corpus::Shader& sh : corpus::All()) {
    SCOPED_TRACE(sh.name);
    asmt::Buffer il;
    DWORD ok = 0;
    if (sh.pixel) {
      IlPsState state{};
      ok = dIlTranslatePixelShader(ULONG(sh.tokens.size() * 4), sh.tokens.data(), &state, &il.b) == IL_PS_OK;
    } else {
      IlVsOptions options{};
      IlShaderCode code{ULONG(sh.tokens.size() * 4), sh.tokens.data()};
      ok = dIlTranslateVertexShader(&code, &options, &il.b);
    }
    ASSERT_EQ(ok, 1u);
    EXPECT_EQ(il.Lines().size(), sh.ilInstructions);
  }
}

}  // namespace

namespace {

bool gIterativeReached = false;
void SelectIterativeStrategy(CompileContext& c, const char* step) {
  if (std::strcmp(step, "Schedule") == 0) c.registerStrategy = 1;
  if (std::strcmp(step, "AllocateRegistersIterative") == 0) gIterativeReached = true;
}

// The whole compile under strategy 1, on a target of each generation: every corpus shader goes
// through the interval allocator and reaches the driver's program buffer.
TEST(IterativeCompile, EveryCorpusShaderCompilesThroughTheIntervalAllocator) {
  for (uint32_t kind : {8u, 13u})
    for (const corpus::Shader& sh : corpus::All()) {
      SCOPED_TRACE(testing::Message() << sh.name << ", kind " << kind);
      gIterativeReached = false;
      const CorpusCompile r = CompileCorpusShader(sh, kind, SelectIterativeStrategy);
      EXPECT_TRUE(gIterativeReached);
      EXPECT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
      EXPECT_FALSE(r.image.empty());
      EXPECT_EQ(r.leftBlocks, 0u);
    }
}


int32_t gHighestWritten = -1, gCounted = -1;
void NoteRegistersIterative(CompileContext& c, const char* step) {
  SelectIterativeStrategy(c, step);
  if (!c.graph) return;
  if (std::strcmp(step, "FixupExportRegisters") == 0) {
    for (IrListNode* n = c.graph->blocks.head.next; n && n->next; n = n->next) {
      auto* b = static_cast<IrBlock*>(n);
      if (!b->startMarker) continue;
      for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
        if (i->TestFlag(kInstLinked) && i->IsAllocatableDef() && i->OperandRegType(0) == 0)
          gHighestWritten = std::max(gHighestWritten, i->OperandRegNumber(0));
    }
  }
  if (std::strcmp(step, "WriteProgramInfo") == 0) gCounted = c.graph->HighestUsedPhysReg(0);
}

// The program information's register count covers every register the interval allocator gave.
TEST(IterativeCompile, TheRegisterCountCoversEveryRegisterAssigned) {
  for (uint32_t kind : {8u, 13u})
    for (const corpus::Shader& sh : corpus::All()) {
      SCOPED_TRACE(testing::Message() << sh.name << ", kind " << kind);
      gHighestWritten = gCounted = -1;
      const CorpusCompile r = CompileCorpusShader(sh, kind, NoteRegistersIterative);
      ASSERT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
      EXPECT_GE(gCounted, gHighestWritten);
    }
}

}  // namespace
