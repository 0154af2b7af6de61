// Corpus shaders with loops through the whole compile on a family-8 kind, run in the test
// interpreter along their edges in SSA form when the control-flow sub-pipeline starts and when it
// has finished: loop counters, counter-indexed constant reads and phis by predecessor. The exports
// must come out equal, whatever the sub-pipeline unrolled, moved or folded.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "compile_context.h"
#include "corpus.h"
#include "corpus_compile.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "shader_graph.h"

namespace {

using Exports = std::map<std::pair<int32_t, int32_t>, std::array<uint32_t, 4>>;

// The graph as built (outside SSA form, before the build unrolls), when the sub-pipeline starts,
// and when it has finished.
struct Observed {
  bool buildUnrolls = true;  // off: the build leaves its loops to the sub-pipeline (option 3 off)
  bool ran[3] = {};
  Exports exports[3];
  uint32_t loops[3] = {};
};
Observed* gObserved = nullptr;

uint32_t LoopHeaders(const ShaderGraph& g) {
  uint32_t n = 0;
  for (const IrListNode* b = g.blocks.head.next; b && b->next; b = b->next) n += static_cast<const IrBlock*>(b)->IsLoopHeader();
  return n;
}

template <class F>
void ForEachInstr(const ShaderGraph& g, F f) {
  for (const IrListNode* bn = g.blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<const IrBlock*>(bn);
    for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next)
      f(static_cast<const IrInst*>(k));
  }
}

// A register's made-up starting value, the same in every run whatever form the graph is in.
void SetInput(ir_eval::Machine& m, const IrOperand* op, const VirtualReg* r) {
  const uint32_t h = uint32_t(r->type) * 2654435761u ^ uint32_t(r->number) * 40503u;
  m.Set(op->type, op->number,
        {ir_eval::B(float(h % 17) - 8.0f), ir_eval::B(float(h % 5) * 0.5f), ir_eval::B(float(h % 11) - 5.0f), ir_eval::kOne});
}

bool MadeUp(int32_t type) {
  return type != kRegTypeConst && type != 3 && type != 4 && type != kRegTypeLiteral && type != kRegTypeEnc &&
         (type < 44 || type > 46) && type != 62 && type != 63;
}

// Every constant register its own values, the boolean constants true, and every other register
// read before it is written (as built) or every graph input (SSA form) a value from its register.
Exports RunGraph(const ShaderGraph& g, bool* reached) {
  ir_eval::Machine m;
  m.followDefs = g.InSsa();
  for (int32_t n = 0; n < 96; ++n)
    m.Set(kRegTypeConst, n, {ir_eval::B(0.25f * float(n) - 3.0f), ir_eval::B(float(n % 7) - 2.5f),
                             ir_eval::B(1.0f / float(n + 1)), ir_eval::B(float(n) * 0.125f)});
  m.Set(3, 0, {1, 1, 1, 1});
  ForEachInstr(g, [&](const IrInst* i) {
    if (i->Opcode() == 127 && i->OperandReg(0)) m.loopIndexBase[i->Operand(0)->number] = i->OperandReg(0)->recordedNumber;
    if (g.InSsa()) {
      const VirtualReg* r = i->OperandReg(0);
      if ((i->Opcode() == 119 || i->Opcode() == 159 || i->Opcode() == 130) && r && MadeUp(r->type)) SetInput(m, i->Operand(0), r);
      return;
    }
    for (uint32_t s = 1; s <= i->sourceCount; ++s)
      if (const VirtualReg* r = i->OperandReg(s); r && MadeUp(r->type)) SetInput(m, i->Operand(s), r);
  });
  *reached = m.RunCountedFlow(g, 10000);
  Exports out;
  // The exports' moves (IR 47) are not run: their sources are the values exported.
  for (const IrListNode* k = g.exitBlock->startMarker->next; k != g.exitBlock->endMarker; k = k->next) {
    auto* i = static_cast<const IrInst*>(k);
    if (i->Opcode() != 47 || i->sourceCount < 1) continue;
    out[{i->Operand(0)->type, i->Operand(0)->number}] = {m.Read(i, 1, 0), m.Read(i, 1, 1), m.Read(i, 1, 2), m.Read(i, 1, 3)};
  }
  return out;
}

void Observe(CompileContext& c, const char* step) {
  if (!gObserved || !c.graph) return;
  const std::string s = step;
  const int k = s == "build:UnrollLoops" ? 0 : s == "ControlFlowPipeline" ? 1 : s == "PadRegionsForType2" ? 2 : -1;
  if (k < 0) return;
  if (k == 0 && !gObserved->buildUnrolls) c.ClearOption(3);
  gObserved->exports[k] = RunGraph(*c.graph, &gObserved->ran[k]);
  gObserved->loops[k] = LoopHeaders(*c.graph);
}

Observed CompileObserved(const corpus::Shader& sh, bool buildUnrolls) {
  Observed seen;
  seen.buildUnrolls = buildUnrolls;
  gObserved = &seen;
  const CorpusCompile r = CompileCorpusShader(sh, 13, Observe);
  gObserved = nullptr;
  EXPECT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
  return seen;
}

// The shader's loop reads c[10 + aL] and c[20 + aL]: each copy must read its own constants,
// whether the build unrolls the loop outside SSA form or the sub-pipeline unrolls it in SSA form.
TEST(LoopPipeline, CounterIndexedReadsKeepTheirLoopThroughTheSubPipeline) {
  const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* sh = FindCorpusShader(all, "vs20 loops and ifs");
  ASSERT_NE(sh, nullptr);
  for (bool buildUnrolls : {true, false}) {
    SCOPED_TRACE(buildUnrolls ? "unrolled by the build" : "unrolled by the sub-pipeline");
    const Observed seen = CompileObserved(*sh, buildUnrolls);
    EXPECT_GT(seen.loops[0], 0u);
    EXPECT_EQ(seen.loops[1], buildUnrolls ? 0u : seen.loops[0]);
    EXPECT_EQ(seen.loops[2], 0u);
    ASSERT_FALSE(seen.exports[0].empty());
    for (int k = 1; k < 3; ++k) {
      SCOPED_TRACE(k == 1 ? "before the sub-pipeline" : "after it");
      ASSERT_TRUE(seen.ran[0] && seen.ran[k]) << "a run did not reach the exit";
      ASSERT_EQ(seen.exports[k].size(), seen.exports[0].size());
      for (const auto& [key, value] : seen.exports[0]) {
        auto found = seen.exports[k].find(key);
        ASSERT_NE(found, seen.exports[k].end()) << "export " << key.first << ":" << key.second;
        for (uint32_t c = 0; c < 4; ++c)
          EXPECT_EQ(found->second[c], value[c]) << "export " << key.first << ":" << key.second << " component " << c
                                                << ": " << ir_eval::F(found->second[c]) << " against " << ir_eval::F(value[c]);
      }
    }
  }
}

}  // namespace

namespace {

// A subroutine with two callers, kept by the IR build (the reader inlines calls only under option
// 5's attempt switch, turned off here): run as built, into SSA form and after the sub-pipeline.
struct CallsObserved {
  bool ran[3] = {};
  Exports exports[3];
  uint32_t subroutines[3] = {};
};
CallsObserved* gCalls = nullptr;

void ObserveCalls(CompileContext& c, const char* step) {
  const std::string s = step;
  if (s == "build:PatchIlTables") c.retry.s5 = false;
  if (!gCalls || !c.graph) return;
  const int k = s == "build:UnrollLoops" ? 0 : s == "ControlFlowPipeline" ? 1 : s == "PadRegionsForType2" ? 2 : -1;
  if (k < 0) return;
  gCalls->exports[k] = RunGraph(*c.graph, &gCalls->ran[k]);
  gCalls->subroutines[k] = c.graph->subroutineList ? c.graph->subroutineList->size : 0;
}

TEST(LoopPipeline, AKeptSubroutineKeepsTheExportsThroughSsa) {
  CallsObserved seen;
  gCalls = &seen;
  const CorpusCompile r = CompileCorpusShader(corpus::TwoCalls(), 13, ObserveCalls);
  gCalls = nullptr;
  ASSERT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
  ASSERT_FALSE(seen.exports[0].empty());
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(seen.ran[k]) << "run " << k << " did not reach the exit";
    EXPECT_EQ(seen.subroutines[k], 1u) << "run " << k;
  }
  for (int k = 1; k < 3; ++k) {
    SCOPED_TRACE(k == 1 ? "in SSA form" : "after the sub-pipeline");
    ASSERT_EQ(seen.exports[k].size(), seen.exports[0].size());
    for (const auto& [key, value] : seen.exports[0])
      for (uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ(seen.exports[k][key][c], value[c]) << "export " << key.first << ":" << key.second << " component " << c
                                                     << ": " << ir_eval::F(seen.exports[k][key][c]) << " against "
                                                     << ir_eval::F(value[c]);
  }
}

}  // namespace

namespace {

using namespace asmt;

// A REP loop whose body calls a subroutine that has a second caller after the loop and is too long
// to copy into them: every unrolled copy of the call must be a caller of its own, and in SSA form
// must hand the subroutine the values of its own iteration.
corpus::Shader CallInALoop(uint32_t count) {
  return {"vs20 a call in a loop", 0, false,
          Asm(VsVersion(2, 0))
              (kOpDefi, {D(i(0)), count, 0, 0, 0})
              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
              (kOpDcl, {Dcl(kUsageNormal), D(v(1))})
              (kOpMul, {D(r(0)), S(v(0)), S(c(8))})
              (kOpMov, {D(r(1)), S(v(1))})
              (kOpRep, {S(i(0))})
                (kOpCall, {S(l(1))})
                (kOpMul, {D(r(0)), S(r(0)), S(c(9))})
              (kOpEndRep)
              (kOpAdd, {D(r(0)), S(r(0)), S(c(9))})
              (kOpCall, {S(l(1))})
              (kOpM4x4, {D(oPos), S(r(0)), S(c(0))})
              (kOpMov, {D(oD(0)), S(r(1))})
              (kOpRet)
              (kOpLabel, {S(l(1))})
              (kOpMad, {D(r(0)), S(r(0)), S(c(10)), S(r(1))})
              (kOpDp3, {D(r(1), "x"), S(r(0)), S(c(11))})
              (kOpAdd, {D(r(1), "yzw"), S(r(1)), S(c(12))})
              (kOpMul, {D(r(0), "xy"), S(r(0)), S(r(1), "x")})
              (kOpMad, {D(r(1)), S(r(1)), S(c(13)), S(r(0))})
              (kOpAdd, {D(r(0), "zw"), S(r(0)), S(r(1))})
              (kOpMul, {D(r(1), "yz"), S(r(1)), S(c(14))})
              (kOpRet)
              .End()};
}

struct CallLoopObserved {
  bool buildUnrolls = true;
  bool ran[3] = {};
  Exports exports[3];
  uint32_t loops[3] = {}, callers[3] = {};
};
CallLoopObserved* gCallLoop = nullptr;

void ObserveCallLoop(CompileContext& c, const char* step) {
  const std::string s = step;
  if (s == "build:PatchIlTables") c.retry.s5 = false;
  if (!gCallLoop || !c.graph) return;
  const int k = s == "build:UnrollLoops" ? 0 : s == "ControlFlowPipeline" ? 1 : s == "PadRegionsForType2" ? 2 : -1;
  if (k < 0) return;
  if (k == 0 && !gCallLoop->buildUnrolls) c.ClearOption(3);
  gCallLoop->exports[k] = RunGraph(*c.graph, &gCallLoop->ran[k]);
  gCallLoop->loops[k] = LoopHeaders(*c.graph);
  uint32_t callers = 0;
  for (const IrListNode* b = c.graph->blocks.head.next; b && b->next; b = b->next)
    if (auto* e = static_cast<const IrBlock*>(b); e->IsSubrEntry() && static_cast<const SubrEntryBlock*>(e)->callers)
      callers += static_cast<const SubrEntryBlock*>(e)->callers->size;
  gCallLoop->callers[k] = callers;
}

// Three passes give three callers more; a loop that never runs takes its call with it, and in SSA
// form the subroutine's entry phis lose that caller's inputs.
TEST(LoopPipeline, ACallInAnUnrolledLoopIsACallerPerCopy) {
  for (uint32_t count : {3u, 0u})
  for (bool buildUnrolls : {true, false}) {
    SCOPED_TRACE(std::string(buildUnrolls ? "unrolled by the build" : "unrolled by the sub-pipeline") + ", count " +
                 std::to_string(count));
    CallLoopObserved seen;
    seen.buildUnrolls = buildUnrolls;
    gCallLoop = &seen;
    const CorpusCompile r = CompileCorpusShader(CallInALoop(count), 13, ObserveCallLoop);
    gCallLoop = nullptr;
    ASSERT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
    const uint32_t unrolledCallers = count ? 4u : 1u;
    EXPECT_EQ(seen.loops[0], 1u);
    EXPECT_EQ(seen.callers[0], 2u);
    EXPECT_EQ(seen.loops[1], buildUnrolls ? 0u : 1u);
    EXPECT_EQ(seen.callers[1], buildUnrolls ? unrolledCallers : 2u);
    EXPECT_EQ(seen.loops[2], 0u);
    EXPECT_EQ(seen.callers[2], unrolledCallers);
    ASSERT_FALSE(seen.exports[0].empty());
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(seen.ran[k]) << "run " << k << " did not reach the exit";
    for (int k = 1; k < 3; ++k) {
      SCOPED_TRACE(k == 1 ? "before the sub-pipeline" : "after it");
      ASSERT_EQ(seen.exports[k].size(), seen.exports[0].size());
      for (const auto& [key, value] : seen.exports[0])
        for (uint32_t c = 0; c < 4; ++c)
          EXPECT_EQ(seen.exports[k][key][c], value[c]) << "export " << key.first << ":" << key.second << " component "
                                                       << c << ": " << ir_eval::F(seen.exports[k][key][c])
                                                       << " against " << ir_eval::F(value[c]);
    }
  }
}

}  // namespace

namespace {

// The IL loop's repeat bit sets both repeat bytes: the REP byte and the no-partial-unroll byte
// after it, so the shader's REP loops are unrolled fully or not at all.
uint32_t gRepHeaders = 0, gLoopHeaders = 0, gWrongBytes = 0;

void ObserveRepBytes(CompileContext& c, const char* step) {
  if (std::string(step) != "build:UnrollLoops" || !c.graph) return;
  for (const IrListNode* b = c.graph->blocks.head.next; b && b->next; b = b->next) {
    auto* h = static_cast<const IrBlock*>(b);
    if (!h->IsLoopHeader()) continue;
    auto* l = static_cast<const LoopHeaderBlock*>(h);
    (l->repByte ? gRepHeaders : gLoopHeaders) += 1;
    if (l->noPartialUnroll != l->repByte) ++gWrongBytes;
  }
}

TEST(LoopPipeline, TheRepeatBitMarksRepLoopsAsNotPartiallyUnrolled) {
  const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* sh = FindCorpusShader(all, "vs30 nested loops");
  ASSERT_NE(sh, nullptr);
  gRepHeaders = gLoopHeaders = gWrongBytes = 0;
  const CorpusCompile r = CompileCorpusShader(*sh, 13, ObserveRepBytes);
  EXPECT_EQ(r.result, kScOk) << "internal code " << r.internalCode;
  EXPECT_EQ(gRepHeaders, 2u);
  EXPECT_EQ(gLoopHeaders, 2u);
  EXPECT_EQ(gWrongBytes, 0u);
}

}  // namespace
