// Replicated scalar-lane results on the targets with a scalar lane: before scheduling they write
// one component and their readers read that one, since the lane writes one channel.
#include <gtest/gtest.h>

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

struct Seen {
  uint32_t scalarWrites = 0, wide = 0;
  uint32_t wideBefore = 0;  // reaching the pre-scheduling pass
};
Seen gSeen;

void CountScalarWrites(CompileContext& c, const char* step) {
  const bool before = std::string(step) == "PreSchedulePassC";
  if (!c.graph || (!before && std::string(step) != "Schedule")) return;
  for (const IrListNode* bn = c.graph->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<const IrBlock*>(bn);
    for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next) {
      auto* i = static_cast<const IrInst*>(k);
      if (!i->TestFlag(0) || !c.OpIsTransUnit(i->Opcode()) || !c.OpPropHasAny(i->Opcode(), 0x100) ||
          !i->IsAllocatableDef())
        continue;
      uint32_t written = 0;
      for (uint32_t j = 0; j < 4; ++j) written += i->DestWritesComponent(j) ? 1 : 0;
      if (before) {
        gSeen.wideBefore += written > 1;
        continue;
      }
      ++gSeen.scalarWrites;
      gSeen.wide += written > 1;
    }
  }
}

// The normalisations write .xyz from one reciprocal square root, unless their readers already read
// one component of it (their selectors are canonicalised by value).
TEST(ScalarWrites, ReplicatedResultsWriteOneComponentOnlyWithAScalarLane) {
  const std::vector<corpus::Shader> all = corpus::All();
  uint32_t wideReaching[2] = {};
  for (const char* name : {"ps20 per-pixel lighting", "ps30 per-pixel lighting", "vs11 transform and lighting"}) {
    const corpus::Shader* sh = FindCorpusShader(all, name);
    ASSERT_NE(sh, nullptr) << name;
    for (uint32_t kind : {11u, 13u}) {
      SCOPED_TRACE(std::string(name) + " on kind " + std::to_string(kind));
      gSeen = {};
      const CorpusCompile c = CompileCorpusShader(*sh, kind, CountScalarWrites);
      ASSERT_EQ(c.result, kScOk) << c.internalCode;
      EXPECT_GT(gSeen.scalarWrites, 0u);
      // The third generation runs such a result in the vector lanes, each writing its component.
      if (kind == 11) EXPECT_EQ(gSeen.wide, 0u);
      else EXPECT_EQ(gSeen.wide, gSeen.wideBefore);
      wideReaching[kind == 11 ? 0 : 1] += gSeen.wideBefore;
    }
  }
  // Every live replicated result here is read through selectors canonicalised by value, so
  // component liveness already narrows it; the wide ones that once reached this point were the
  // exponential and square root of a lit's specular part that only lit's y is read of, which
  // component liveness now removes with the trailing value that fed it.
  EXPECT_EQ(wideReaching[0], 0u);
  EXPECT_EQ(wideReaching[1], 0u);
}

// What every instruction writes when the graph runs straight through (a phi takes its first
// source), each destination seeded from its id so that inputs and what the evaluator cannot run
// read the same in every run; recorded as pre-scheduling starts and as scheduling starts.
using Written = std::map<uint32_t, std::vector<uint32_t>>;
Written gBefore, gAfter;

Written WrittenValues(ShaderGraph* g) {
  ir_eval::Machine m;
  m.followDefs = true;
  std::vector<const IrInst*> all;
  for (const IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<const IrBlock*>(bn);
    for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker; k = k->next)
      all.push_back(static_cast<const IrInst*>(k));
  }
  for (const IrInst* i : all) {
    if (i->IsLiteralDef()) continue;
    uint32_t v[4];
    for (uint32_t c = 0; c < 4; ++c)
      v[c] = ir_eval::B(float(int32_t((i->id * 2654435761u ^ c * 977u) % 2001u) - 1000) / 64.0f);
    m.Set(i->OperandRegType(0), i->ops[0].number, v);
  }
  m.Run(*g);
  Written out;
  for (const IrInst* i : all)
    for (uint32_t c = 0; c < 4; ++c)
      if (i->DestWritesComponent(c)) out[i->id].push_back(m.Get(i->OperandRegType(0), i->ops[0].number)[c]);
  return out;
}

void CountAndRun(CompileContext& c, const char* step) {
  CountScalarWrites(c, step);
  if (!c.graph) return;
  if (std::string(step) == "PreSchedulePassC") gBefore = WrittenValues(c.graph);
  if (std::string(step) == "Schedule") gAfter = WrittenValues(c.graph);
}

// A replicated result that reaches pre-scheduling wide: an exponential written to every component
// in one arm of a branch, the other arm giving each component its own value, so that the phi after
// the branch reads all four of the exponential's. With a scalar lane the exponential writes one
// component and a move replicates it for the phi; without one it stays as it is.
TEST(ScalarWrites, AWideReplicatedResultReadWholeWritesOneComponentOnlyWithAScalarLane) {
  using namespace asmt;
  const corpus::Shader sh{"vs20 exponential in one arm", 0, false,
                          Asm(VsVersion(2, 0))
                              (kOpDcl, {Dcl(kUsagePosition), D(v(0))})
                              (kOpM4x4, {D(oPos), S(v(0)), S(c(0))})
                              (kOpIfc | kCmpGt << 16, {S(v(0), "y"), S(c(4), "y")})
                                (kOpExp, {D(r(0)), S(v(0), "x")})
                              (kOpElse)
                                (kOpMul, {D(r(0)), S(v(0)), S(c(4))})
                              (kOpEndIf)
                              (kOpMov, {D(oD(0)), S(r(0))})
                              .End()};
  for (uint32_t kind : {11u, 13u}) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    gSeen = {};
    const CorpusCompile c = CompileCorpusShader(sh, kind, CountAndRun);
    ASSERT_EQ(c.result, kScOk) << c.internalCode;
    // Every instruction there before writes what it wrote, the exponential's readers included.
    uint32_t compared = 0;
    for (const auto& [id, values] : gBefore) {
      auto after = gAfter.find(id);
      if (after == gAfter.end()) continue;
      EXPECT_EQ(after->second, values) << "instruction " << id;
      ++compared;
    }
    EXPECT_GT(compared, 0u);
    EXPECT_GT(gSeen.wideBefore, 0u) << "the exponential reaches pre-scheduling writing several components";
    if (kind == 11) EXPECT_EQ(gSeen.wide, 0u);
    else EXPECT_EQ(gSeen.wide, gSeen.wideBefore);
  }
}

}  // namespace
