// Register strategy 2 over the corpus: each shader is built twice, once taken out of SSA form as
// the reference, once allocated directly on SSA form; the IR interpreter runs both and every
// value the original instructions compute must be the same. Where the registers cannot hold the
// live values the allocation ends with internal error 3.
#include <algorithm>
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
#include "direct_alloc.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "test_support.h"
#include "unwritten_reads.h"

namespace {

struct DirectTarget : ChipInfoGen1 {
  int32_t temps = 120;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t TempRegisterLimit(CompileContext&) const override { return temps; }
};

using Values = std::map<uint32_t, std::array<uint32_t, 4>>;  // by instruction id

std::vector<IrBlock*> BlocksOf(ShaderGraph* g) {
  std::vector<IrBlock*> out;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
  return out;
}

template <class F>
void ForEachInst(ShaderGraph* g, F f) {
  for (IrBlock* b : BlocksOf(g))
    if (b->startMarker)
      for (IrListNode* k = b->startMarker->next; k && k != b->endMarker; k = k->next) f(static_cast<IrInst*>(k));
}

// The ids of the instructions whose results depend on what a register held before.
std::set<uint32_t> UnwrittenIds(ShaderGraph* g) {
  std::set<uint32_t> ids;
  for (const IrInst* i : ReadsUnwritten(g)) ids.insert(i->id);
  return ids;
}

// What each live instruction computes, blocks in list order. Instructions the interpreter does not
// know write a value made from their id, so that a wrong register shows further down.
void StepOne(ir_eval::Machine& m, IrInst* i, uint32_t idLimit, Values& out) {
  if (!i->TestFlag(kInstLinked) || i->IsPhi()) return;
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
  if (i->id < idLimit) out[i->id] = {d[0], d[1], d[2], d[3]};
}

Values Evaluate(ShaderGraph* g, uint32_t idLimit) {
  ir_eval::Machine m;
  m.followDefs = true;
  Values out;
  ForEachInst(g, [&](IrInst* i) { StepOne(m, i, idLimit, out); });
  return out;
}

// As Evaluate, an ALU group at a time as the hardware runs it: every member reads the registers as
// they were before the group, and only what the members write reaches them.
Values EvaluateGroups(ShaderGraph* g, uint32_t idLimit) {
  ir_eval::Machine m;
  m.followDefs = true;
  Values out;
  for (IrBlock* b : BlocksOf(g)) {
    if (!b->startMarker) continue;
    for (IrListNode* k = b->startMarker->next; k && k != b->endMarker;) {
      auto* head = static_cast<IrInst*>(k);
      IrInst* tail = IrInst::GroupTailRaw(head);
      if (!tail || tail == head) {
        StepOne(m, head, idLimit, out);
        k = head->next;
        continue;
      }
      struct Write {
        const IrOperand* to;
        uint32_t comp, value;
      };
      std::vector<Write> writes;
      for (IrListNode* n = head;; n = n->next) {
        auto* i = static_cast<IrInst*>(n);
        ir_eval::Machine t = m;
        StepOne(t, i, idLimit, out);
        if (i->TestFlag(kInstLinked) && !i->IsPhi())
          for (uint32_t c = 0; c < 4; ++c)
            if (i->ops[0].selector[c] != 1) writes.push_back({i->Operand(0), c, t.Reg(i->Operand(0))[c]});
        m.memory = t.memory;
        m.words = t.words;
        m.unknown = t.unknown;
        if (n == tail || n == b->endMarker) break;
      }
      for (const Write& w : writes) m.Reg(w.to)[w.comp] = w.value;
      k = tail->next;
    }
  }
  return out;
}

struct DirectRun {
  std::vector<std::string> allocated, failed;
  std::map<std::string, int32_t> registers;  // highest register used + 1
  std::map<std::string, std::pair<uint32_t, uint32_t>> spillCode;  // stores, reloads
  uint32_t compared = 0, mismatched = 0;
};

struct DirectCorpus : TargetFixture<DirectTarget> {
  ShaderGraph* g = nullptr;
  uint32_t idLimit = 0;

  // Builds the shader's SSA form with its inputs fixed; the reference leaves SSA form as the
  // other strategies' pipeline does.
  bool Build(const corpus::Shader& sh, const asmt::Buffer& il, int32_t temps, bool leave) {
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
      corpus::PinInputs(g);
      idLimit = context->nextInstrId;
      if (leave) g->LeaveSsa();
    });
  }

  DirectRun AllocateCorpus(int32_t temps) {
    vIlInitPixelOpTable();
    DirectRun run;
    for (const corpus::Shader& sh : corpus::All()) {
      SCOPED_TRACE(sh.name);
      asmt::Buffer il;
      if (!corpus::TranslateToIl(sh, &il)) {
        ADD_FAILURE() << "translation";
        continue;
      }
      if (!Build(sh, il, temps, true)) {
        ADD_FAILURE() << "code " << context->resultCode;
        continue;
      }
      const Values before = Evaluate(g, idLimit);
      const std::set<uint32_t> unwritten = UnwrittenIds(g);
      if (!Build(sh, il, temps, false)) {
        ADD_FAILURE() << "code " << context->resultCode;
        continue;
      }
      std::vector<std::pair<IrInst*, int32_t>> fixed;
      ForEachInst(g, [&](IrInst* i) {
        if (i->TestFlag(kInstLinked) && i->IsAllocatableDef() && i->TestFlag(kInstPrecoloured)) fixed.push_back({i, i->ops[0].number});
      });
      context->registerStrategy = 2;
      if (Exits([&] { ShaderGraph::AllocateRegistersDirect(*context, g); })) {
        EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
        run.failed.push_back(sh.name);
        continue;
      }
      for (auto& [i, r] : fixed) EXPECT_EQ(g->AssignedRegister(i), r) << "a fixed input keeps its register";
      int32_t highest = -1;
      ForEachInst(g, [&](IrInst* i) {
        bool writes = false;
        for (uint32_t c = 0; c < 4; ++c) writes = writes || i->DestWritesComponent(c);
        if (i->TestFlag(kInstLinked) && i->IsAllocatableDef() && writes) {
          EXPECT_EQ(g->AssignedRegister(i), i->ops[0].number);
          highest = std::max(highest, i->ops[0].number);
        }
      });
      EXPECT_LT(highest, temps);
      run.registers[sh.name] = highest + 1;
      ForEachInst(g, [&](IrInst* i) {
        if (!i->TestFlag(kInstLinked)) return;
        if (i->Opcode() == 177) ++run.spillCode[sh.name].first;
        if (i->Opcode() == 176) ++run.spillCode[sh.name].second;
      });
      const Values after = Evaluate(g, idLimit);
      for (const auto& [id, want] : before) {
        auto found = after.find(id);
        if (found == after.end() || unwritten.count(id)) continue;
        const IrInst* i = nullptr;
        ForEachInst(g, [&](IrInst* k) {
          if (k->id == id && k->TestFlag(kInstLinked)) i = k;
        });
        for (uint32_t comp = 0; comp < 4; ++comp) {
          if (!i || !i->DestWritesComponent(comp)) continue;
          ++run.compared;
          if (found->second[comp] == want[comp]) continue;
          if (++run.mismatched <= 5)
            ADD_FAILURE() << "instruction " << id << " component " << comp << ": " << ir_eval::F(found->second[comp])
                          << " against " << ir_eval::F(want[comp]);
        }
      }
      run.allocated.push_back(sh.name);
    }
    return run;
  }
};

// Live sets as the driver took them from its next-use events: a group's reads ahead of its
// definitions, live-in the reads before any definition in the block and what is live out and not
// defined there, live-out the union over the successors. With phi edges, the components a phi
// writes of each operand are live out of the predecessor the operand comes from.
struct EventSets {
  std::vector<std::vector<char>> in, out;
};

EventSets SetsFromEvents(ShaderGraph* g, bool phiEdges, BumpArena* arena) {
  const std::vector<IrBlock*> blocks = BlocksOf(g);
  const size_t elements = 4 * size_t(g->valueCount);
  EventSets s;
  std::vector<std::vector<char>> gen, kill, edge;
  for (std::vector<std::vector<char>>* v : {&s.in, &s.out, &gen, &kill, &edge}) v->assign(blocks.size(), std::vector<char>(elements));
  for (size_t b = 0; b < blocks.size(); ++b) {
    if (!blocks[b]->startMarker) continue;
    NextUseBlock blk;
    CollectNextUseEvents(blocks[b], &blk, arena);
    for (int32_t k = 0; k < blk.eventCount; ++k) {
      const NextUseEvent& ev = blk.events[k];
      if (ev.isDef) kill[b][size_t(ev.element)] = 1;
      else if (!kill[b][size_t(ev.element)]) gen[b][size_t(ev.element)] = 1;
    }
    for (uint32_t k = 0; phiEdges && k < blocks[b]->SuccessorCount(); ++k) {
      IrBlock* join = blocks[b]->Successor(k);
      for (uint32_t p = 0; join->startMarker && p < join->PredecessorCount(); ++p) {
        if (join->Predecessor(p) != blocks[b]) continue;
        for (IrInst* phi = join->startMarker->NextInst(); phi != join->endMarker && phi->IsPhi(); phi = phi->NextInst()) {
          int32_t lanes[4];
          if (!phi->TestFlag(kInstLinked) || !IrInst::SourceComponentElements(lanes, phi, p + 1)) continue;
          for (uint32_t c = 0; c < 4; ++c)
            if (lanes[c] >= 0 && phi->DestWritesComponent(c)) edge[b][size_t(lanes[c])] = 1;
        }
      }
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t b = blocks.size(); b-- > 0;) {
      std::vector<char> out = edge[b];
      for (uint32_t k = 0; k < blocks[b]->SuccessorCount(); ++k) {
        const size_t at = size_t(std::find(blocks.begin(), blocks.end(), blocks[b]->Successor(k)) - blocks.begin());
        for (size_t e = 0; at < blocks.size() && e < elements; ++e) out[e] |= s.in[at][e];
      }
      for (size_t e = 0; e < elements; ++e) {
        const char in = gen[b][e] || (out[e] && !kill[b][e]);
        changed |= in != s.in[b][e] || out[e] != s.out[b][e];
        s.in[b][e] = in;
      }
      s.out[b] = out;
    }
  }
  return s;
}

std::vector<char> Bits(const void* set, size_t elements) {
  std::vector<char> out(elements);
  const auto* v = static_cast<const BitVector*>(set);
  for (size_t e = 0; v && e < elements && e < v->bitCount; ++e) out[e] = v->Test(uint32_t(e));
  return out;
}

// Every corpus shader in SSA form, its allocatable definitions numbered in block order as the
// driver numbers them: the per-element sets are those of the events, with phi edges and without.
TEST_F(DirectCorpus, LiveSetsAreThoseOfTheNextUseEvents) {
  vIlInitPixelOpTable();
  size_t edgeOnly = 0, live = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    SCOPED_TRACE(sh.name);
    asmt::Buffer il;
    ASSERT_TRUE(corpus::TranslateToIl(sh, &il));
    ASSERT_TRUE(Build(sh, il, 120, false)) << context->resultCode;
    int32_t values = 0;
    ForEachInst(g, [&](IrInst* i) {
      if (i->IsAllocatableDef()) i->ops[0].number = values++;
    });
    g->valueCount = values;
    const size_t elements = 4 * size_t(values);
    std::vector<std::vector<char>> plainOut;
    for (bool skip : {true, false}) {
      const EventSets want = SetsFromEvents(g, !skip, context->PassArena());
      ComputeLivenessDirect(*g, skip);
      const std::vector<IrBlock*> blocks = BlocksOf(g);
      int reported = 0;
      for (size_t b = 0; b < blocks.size(); ++b) {
        const std::vector<char> in = Bits(blocks[b]->liveIn, elements), out = Bits(blocks[b]->liveOut, elements);
        for (size_t e = 0; e < elements; ++e) {
          live += in[e];
          if ((in[e] != want.in[b][e] || out[e] != want.out[b][e]) && ++reported <= 3)
            ADD_FAILURE() << "skip " << skip << " block " << b << " element " << e << ": in " << int(in[e]) << " against "
                          << int(want.in[b][e]) << ", out " << int(out[e]) << " against " << int(want.out[b][e]);
          if (!skip) edgeOnly += out[e] && !plainOut[b][e];
        }
        if (skip) plainOut.push_back(out);
      }
      g->FreeBlockLiveSets();
    }
  }
  EXPECT_GT(live, 1000u);
  EXPECT_GT(edgeOnly, 0u) << "some phi operand is live only through its edge";
}

TEST_F(DirectCorpus, EveryShaderAllocatesAndComputesWhatItDidBefore) {
  DirectRun run = AllocateCorpus(120);
  for (const std::string& n : run.failed) ADD_FAILURE() << "failed: " << n;
  EXPECT_EQ(run.allocated.size(), corpus::All().size());
  EXPECT_EQ(run.mismatched, 0u) << run.compared << " compared";
  EXPECT_GT(run.compared, 1000u);
  for (auto& [name, regs] : run.registers) std::printf("  %-32s %d registers\n", name.c_str(), regs);
  // The arithmetic shaders keep N values live at their peak: N registers are enough for them.
  for (int32_t live : {8, 16, 24, 32}) {
    const std::string name = "vs30 arithmetic, " + std::to_string(live) + " live";
    ASSERT_TRUE(run.registers.count(name)) << name;
    EXPECT_LE(run.registers[name], live) << name;
  }
}

}  // namespace
namespace {

// Eight registers: the shaders whose live values need more go to the spill slots and still
// compute the same in at most eight registers; what cannot be allocated ends with internal
// error 3, never with overlapping registers.
TEST_F(DirectCorpus, OnEightRegistersSpilledShadersComputeWhatTheyDidBefore) {
  DirectRun run = AllocateCorpus(8);
  EXPECT_EQ(run.allocated.size() + run.failed.size(), corpus::All().size());
  EXPECT_EQ(run.mismatched, 0u) << run.compared << " compared";
  EXPECT_GT(run.compared, 1000u);
  for (auto& [name, regs] : run.registers) EXPECT_LE(regs, 8) << name;
  for (const char* big : {"vs30 arithmetic, 16 live", "vs30 arithmetic, 24 live", "vs30 arithmetic, 32 live"}) {
    EXPECT_NE(std::find(run.allocated.begin(), run.allocated.end(), std::string(big)), run.allocated.end()) << big;
    EXPECT_GT(run.spillCode[big].first, 0u) << big;
    EXPECT_GT(run.spillCode[big].second, 0u) << big;
  }
  EXPECT_EQ(run.spillCode["vs30 arithmetic, 8 live"].second, 0u);
  EXPECT_EQ(run.allocated.size(), corpus::All().size());
  std::printf("strategy 2 on 8 registers: %zu allocated, %zu failed\n", run.allocated.size(), run.failed.size());
  for (auto& [name, code] : run.spillCode)
    if (code.first || code.second) std::printf("  %-32s %u stores, %u reloads\n", name.c_str(), code.first, code.second);
  for (const std::string& name : run.failed) std::printf("  code 3: %s\n", name.c_str());
}

}  // namespace
namespace {

const char* gLastStep = "";
// The scheduled program as allocation finds it and as it leaves it: the interpreter's values of
// the instructions both hold must agree.
struct CompileCheck {
  Values before;
  std::set<uint32_t> unwritten;
  uint32_t idLimit = 0;
  uint32_t compared = 0, mismatched = 0;
} gCheck;

void SelectDirectStrategy(CompileContext& c, const char* step) {
  gLastStep = step;
  if (std::strcmp(step, "Schedule") == 0) c.registerStrategy = 2;
  if (std::strcmp(step, "AllocateRegistersDirect") == 0 && c.graph) {
    gCheck.idLimit = c.nextInstrId;
    gCheck.before = Evaluate(c.graph, gCheck.idLimit);
    gCheck.unwritten = UnwrittenIds(c.graph);
  }
  if (std::strcmp(step, "FixupExportRegisters") == 0 && c.graph && c.registerStrategy == 2) {
    const Values after = EvaluateGroups(c.graph, gCheck.idLimit);
    std::map<uint32_t, const IrInst*> live;
    ForEachInst(c.graph, [&](IrInst* i) {
      if (i->TestFlag(kInstLinked)) live[i->id] = i;
    });
    for (const auto& [id, want] : gCheck.before) {
      auto found = after.find(id);
      auto inst = live.find(id);
      if (found == after.end() || inst == live.end() || gCheck.unwritten.count(id)) continue;
      for (uint32_t comp = 0; comp < 4; ++comp) {
        if (!inst->second->DestWritesComponent(comp)) continue;
        ++gCheck.compared;
        if (found->second[comp] != want[comp] && ++gCheck.mismatched <= 5)
          ADD_FAILURE() << "instruction " << id << " component " << comp << ": " << ir_eval::F(found->second[comp])
                        << " against " << ir_eval::F(want[comp]);
      }
    }
  }
}

// The whole compile under strategy 2: every corpus shader reaches the driver's program buffer,
// phi copies, split copies and spill code included, and the interpreter finds after allocation
// the values the scheduled program computed before it. A shader that failed would have to fail
// cleanly (internal error 3, or 13 where the retry policy's later attempts stop on a declaration
// table) and leave nothing behind.
TEST(DirectCompile, CorpusShadersCompileOrFailCleanly) {
  uint32_t compiled = 0, totalCompared = 0;
  for (const corpus::Shader& sh : corpus::All()) {
    SCOPED_TRACE(sh.name);
    gCheck = CompileCheck{};
    const CorpusCompile r = CompileCorpusShader(sh, 8, SelectDirectStrategy);
    EXPECT_EQ(gCheck.mismatched, 0u) << gCheck.compared << " compared";
    totalCompared += gCheck.compared;
    if (r.result == kScOk) {
      ++compiled;
      EXPECT_FALSE(r.image.empty());
    } else {
      std::printf("  did not compile: %s (internal code %u, last step %s)\n", sh.name, r.internalCode, gLastStep);
      EXPECT_TRUE(r.internalCode == uint32_t(kIcInternalCheck) || r.internalCode == uint32_t(kIcNoTableEntry))
          << r.internalCode;
      EXPECT_FALSE(sh.pixel);
    }
    EXPECT_EQ(r.leftBlocks, 0u);
  }
  EXPECT_EQ(compiled, uint32_t(corpus::All().size()));
  EXPECT_GT(totalCompared, 1000u);
  std::printf("strategy 2 through the whole compile: %u of %zu shaders, %u components compared\n", compiled, corpus::All().size(), totalCompared);
}

// What the scheduler leaves: a pass-through definition's sources go into each reader once, also
// when it is a partial write's trailing source (which each insertion moves up one).
uint32_t gWidestSources = 0;
void SelectDirectStrategyAndMeasure(CompileContext& c, const char* step) {
  gLastStep = step;
  if (std::strcmp(step, "Schedule") == 0) c.registerStrategy = 2;
  if (std::strcmp(step, "InsertBarrierBlock") == 0 && c.graph)
    ForEachInst(c.graph, [](IrInst* i) { gWidestSources = std::max(gWidestSources, i->sourceCount); });
}

// A kill, then a branch whose arms write the killed value's register partially and whole: the
// multiply that keeps the rest of its register through a pass-through once grew its sources to
// the scheduler's limit, and the direct allocator's events overran their buffer on it. (The
// interpreter runs both arms one after the other, so the values are left to the model's runs.)
TEST(DirectCompile, APartialWriteThroughAPassThroughKeepsItsSourcesAndCompiles) {
  using namespace asmt;
  using namespace d3ds;
  const corpus::Shader sh{"ps30 discard and branches", 0, true,
                          Asm(PsVersion(3, 0))
                              (kOpDcl, {Dcl(kUsageTexCoord, 0), D(v(0))})(kOpDcl, {DclSampler(kTexType2D), D(s(0))})
                              (kOpTexLdl, {D(r(0)), S(v(0)), S(s(0))})(kOpAdd, {D(r(1)), S(r(0)), S(c(0))})
                              (kOpTexKill, {D(r(1))})
                              (kOpIfc | kCmpLt << 16, {S(r(0), "x"), S(c(1), "x")})(kOpMul, {D(r(0)), S(r(0)), S(c(2))})
                              (kOpElse)(kOpNrm, {D(r(0), "xyz"), S(v(0))})(kOpEndIf)
                              (kOpMov, {D(oC(0)), S(r(0))})
                              .End()};
  for (const uint32_t kind : {5u, 8u, 13u}) {
    SCOPED_TRACE(kind);
    gWidestSources = 0;
    const CorpusCompile r = CompileCorpusShader(sh, kind, SelectDirectStrategyAndMeasure);
    EXPECT_EQ(r.result, kScOk) << "internal code " << r.internalCode << ", last step " << gLastStep;
    EXPECT_FALSE(r.image.empty());
    EXPECT_LE(gWidestSources, 8u);
    EXPECT_EQ(r.leftBlocks, 0u);
  }
}

}  // namespace
