// Replicated scalar-lane results on the targets with a scalar lane: before scheduling they write
// one component and their readers read that one, since the lane writes one channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compile_context.h"
#include "corpus.h"
#include "corpus_compile.h"
#include "ir_block.h"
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

}  // namespace
