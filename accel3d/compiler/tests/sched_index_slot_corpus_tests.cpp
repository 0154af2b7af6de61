// Index slots on a whole compile: the skinning shader's bone rows are read through loop-counter-type
// definitions, which the scheduler serves from index slots. The scheduled program is checked
// against what the slots promise, and the image against the scheduled program.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "corpus.h"
#include "corpus_compile.h"
#include "inst_word_codec.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "isa_disasm.h"
#include "sched_internal.h"
#include "shader_graph.h"

namespace {

constexpr int32_t kRtKnIndex = 35;

// One instruction of a block as the scheduler left it, with its ALU group's number (copied: the
// compile frees its instructions before the checks run).
struct Placed {
  uint32_t id, opcode, group;
  int32_t type, number;
  uint32_t written;  // component bits
  bool counterType;
  std::vector<uint32_t> sources;  // definition ids, 0 for none
  uint32_t firstSelector = 0, sourceOfFirst = 0, firstSourceType = 0;
};

struct Seen {
  // Per counter-type definition (by id): the index value it read as built, and, where that is a
  // float-to-integer conversion, the value converted (the first generation's load converts it
  // itself and reads it directly).
  std::map<uint32_t, uint32_t> builtIndex, converted;
  std::vector<std::vector<Placed>> blocks;
  bool scheduled = false;
} gSeen;

template <typename F>
void ForEachInst(const ShaderGraph* g, F f) {
  for (const IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<const IrBlock*>(bn);
    f(static_cast<const IrInst*>(nullptr));
    for (const IrListNode* k = b->startMarker ? b->startMarker->next : nullptr; k && k != b->endMarker && k->next;
         k = k->next)
      f(static_cast<const IrInst*>(k));
  }
}

void Watch(CompileContext& c, const char* step) {
  if (!c.graph) return;
  const std::string s(step);
  if (s == "Schedule") {
    ForEachInst(c.graph, [](const IrInst* i) {
      if (!i || !i->IsDestLoopCounterType() || !i->SourceDef(1)) return;
      const IrInst* index = i->SourceDef(1);
      gSeen.builtIndex[i->id] = index->id;
      if ((index->Opcode() == 243 || index->Opcode() == 244) && index->SourceDef(1))
        gSeen.converted[i->id] = index->SourceDef(1)->id;
    });
  } else if (s == "InsertBarrierBlock") {
    uint32_t group = 0;
    ForEachInst(c.graph, [&](const IrInst* i) {
      if (!i) {
        gSeen.blocks.emplace_back();
        return;
      }
      Placed p{i->id, i->Opcode(), group, i->OperandRegType(0), i->ops[0].number, SchedWriteBits(i),
               i->IsDestLoopCounterType(), {}};
      for (uint32_t k = 1; k <= i->sourceCount; ++k) p.sources.push_back(i->SourceDef(k) ? i->SourceDef(k)->id : 0);
      if (const IrInst* d = i->sourceCount ? i->SourceDef(1) : nullptr) {
        p.firstSelector = i->GetOperandSwizzle(1);
        p.firstSourceType = uint32_t(i->OperandRegType(1));
        p.sourceOfFirst = d->SourceDef(1) ? d->SourceDef(1)->id : 0;
      }
      gSeen.blocks.back().push_back(p);
      if (!(i->flags[0] & kIfJoinsNext)) ++group;
    });
    gSeen.scheduled = true;
  }
}

uint32_t Replicated(uint32_t c) { return c * 0x01010101u; }

uint32_t AddressLoadsInImage(uint32_t kind, const CorpusCompile& c) {
  InstWordCodecC gen2;
  InstWordCodecD gen3;
  const InstWordCodec& codec = kind == 13 ? static_cast<const InstWordCodec&>(gen3) : gen2;
  const auto lines = DisasmImage(codec, reinterpret_cast<const uint32_t*>(c.image.data()), c.image.size() / 4,
                                 c.info.cfSize * 8);
  return uint32_t(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("op2.204 ") != std::string::npos; }));
}

// Each definition reads its own bone's index through a load that holds the slot then; the three
// rows of one bone share one load; a slot is loaded again only once the readers of its last load
// are placed, and the loads stay within the target's slots.
TEST(IndexSlotCompile, SkinningReadsEachBonesIndexThroughTheSlotThatHoldsIt) {
  const std::vector<corpus::Shader> all = corpus::All();
  const corpus::Shader* sh = FindCorpusShader(all, "vs20 skinning");
  ASSERT_NE(sh, nullptr);
  struct Case {
    uint32_t kind, slots, loads, load;
  };
  // The first generation has four slots, so the second bone takes the next one; the later ones
  // have one, which the second bone's load takes over once the first bone's rows are read. The
  // first generation's load rounds the float index itself (42); the later ones move the integer.
  for (const Case& k : {Case{7, 4, 2, 42}, Case{11, 1, 2, 194}, Case{13, 1, 2, 194}}) {
    SCOPED_TRACE(k.kind);
    gSeen = Seen{};
    const CorpusCompile c = CompileCorpusShader(*sh, k.kind, Watch);
    ASSERT_TRUE(gSeen.scheduled) << "result " << c.result << " code " << c.internalCode;
    ASSERT_EQ(gSeen.builtIndex.size(), 6u) << "two bones, three rows each";
    uint32_t loads = 0, served = 0;
    std::vector<uint32_t> slotsUsed;
    for (const std::vector<Placed>& block : gSeen.blocks) {
      std::map<uint32_t, uint32_t> holder;  // slot -> id of the load that holds it
      std::map<uint32_t, const Placed*> byId;
      for (const Placed& p : block) byId[p.id] = &p;
      auto slotOf = [](const Placed& load) { return uint32_t(load.number) * 4 + uint32_t(__builtin_ctz(load.written)); };
      for (size_t at = 0; at < block.size(); ++at) {
        const Placed& i = block[at];
        if (i.type == kRtKnIndex) {
          ASSERT_EQ(__builtin_popcount(i.written), 1) << "an index load writes one component";
          const uint32_t slot = slotOf(i);
          EXPECT_LT(slot, k.slots);
          EXPECT_EQ(i.opcode, k.load) << "the index load of the generation";
          ASSERT_FALSE(i.sources.empty());
          EXPECT_EQ(i.firstSelector % 0x01010101u, 0u) << "the load replicates one component";
          holder[slot] = i.id;
          if (std::find(slotsUsed.begin(), slotsUsed.end(), slot) == slotsUsed.end()) slotsUsed.push_back(slot);
          ++loads;
          continue;
        }
        if (!i.counterType) continue;
        ASSERT_FALSE(i.sources.empty());
        ASSERT_EQ(i.firstSourceType, uint32_t(kRtKnIndex)) << "definition " << i.id << " reads no index slot";
        ASSERT_TRUE(byId.count(i.sources[0])) << "its load is in its block";
        const Placed& load = *byId[i.sources[0]];
        const uint32_t slot = slotOf(load);
        EXPECT_EQ(holder[slot], load.id) << "definition " << i.id << " reads a slot another load holds now";
        EXPECT_EQ(i.firstSelector, Replicated(slot % 4)) << "it reads the slot's component";
        ASSERT_TRUE(gSeen.builtIndex.count(i.id));
        const bool converts = k.kind < 11 && gSeen.converted.count(i.id);
        EXPECT_EQ(i.sourceOfFirst, converts ? gSeen.converted[i.id] : gSeen.builtIndex[i.id])
            << "definition " << i.id << " reads another index";
        EXPECT_LE(load.group, i.group);
        // Its readers come after it.
        for (size_t q = 0; q < at; ++q)
          for (uint32_t d : block[q].sources) EXPECT_NE(d, i.id) << "instruction " << block[q].id << " reads " << i.id << " before it";
        ++served;
      }
    }
    EXPECT_EQ(served, 6u);
    EXPECT_EQ(loads, k.loads) << "one load per bone: a bone's rows share it";
    EXPECT_EQ(slotsUsed.size(), std::min(k.slots, k.loads));
    if (k.kind != 7) {
      ASSERT_EQ(c.result, kScOk) << "internal code " << c.internalCode;
      EXPECT_EQ(AddressLoadsInImage(k.kind, c), loads) << "the image loads the address register once per index load";
    }
  }
}

}  // namespace
