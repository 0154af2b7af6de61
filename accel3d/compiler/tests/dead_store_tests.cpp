// Dead-store removal on address-order chains of indexed-temporary stores (IR 177) and reads (176).
#include <utility>

#include "component_pass_fixture.h"
#include "reg_table.h"
#include "virtual_reg.h"

namespace {

// Builds chains of indexed stores and loads, runs RemoveDeadStoresPass and checks both the rewired
// links and the values the graph computes. Each store or load names its predecessor as its third
// source, which FetchAddressDef returns, and the chain begins at a plain input. The graph is
// evaluated before and after the pass with the same inputs and index values, so a wrongly dropped
// store would change the result. Tests with several cases start each one on a fresh graph.
constexpr int32_t kUnknown = -1;

struct DeadStoreTest : ComponentPassTest {
  std::vector<std::pair<IrInst*, uint32_t>> presets;
  IrInst* chainStart = nullptr;

  void SetUp() override {
    ComponentPassTest::SetUp();
    chainStart = Input();
  }
  // The lists hold instructions of the previous graph, so they are emptied before the new one is
  // built, and `chainStart` is made anew in it.
  void SetUpRow() {
    roots.clear();
    inputs.clear();
    presets.clear();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    chainStart = Input();
  }
  static bool Live(const IrInst* i) { return i->TestFlag(kInstLinked); }
  // An element index: a literal when known, else a value the run is handed.
  IrInst* Index(int32_t known, uint32_t runValue) {
    IrInst* i = Op(118, kWriteAll, {});
    if (known != kUnknown) {
      auto* w = reinterpret_cast<LiteralWords*>(i->classData);
      w->mask = 0xF;
      for (LiteralPair& p : w->pairs) p = {1, uint32_t(known)};
    }
    presets.push_back({i, runValue});
    return i;
  }
  IrInst* Store(IrInst* value, uint32_t mask, int32_t index, uint32_t runIndex, IrInst* before) {
    return Op(177, mask, {{value}, {Index(index, runIndex), kSelReplicateX}, {before}}, kRegTypeIndexed);
  }
  // The first source is `chainStart` whatever the link is, so each load adds a use to it.
  IrInst* Load(int32_t index, uint32_t runIndex, IrInst* before) {
    return Op(176, kWriteAll, {{chainStart}, {Index(index, runIndex), kSelReplicateX}, {before}});
  }
  std::vector<uint32_t> Run() {
    ir_eval::Machine m;
    m.followDefs = true;
    for (size_t k = 0; k < inputs.size(); ++k) {
      uint32_t v[4];
      // Gives every input component its own value: input 0 gets 2 to 5, input 1 gets 7 to 10. Data
      // taken from the wrong store therefore shows.
      for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(2 + k * 5 + c));
      m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
    }
    for (auto& [i, value] : presets) {
      const uint32_t v[4] = {value, value, value, value};
      m.Set(kTypeTemp, int32_t(i->id), v);
    }
    m.Run(*g);
    std::vector<uint32_t> out;
    for (IrInst* r : roots)
      for (uint32_t c = 0; c < 4; ++c)
        if (r->DestWritesComponent(c)) out.push_back(m.Get(r->OperandRegType(0), r->OperandRegNumber(0))[c]);
    return out;
  }
};

TEST_F(DeadStoreTest, AnEarlierStoreGoesOnlyWhenALaterOneToTheSameElementCoversIt) {
  struct Row {
    uint32_t first, second;
    int32_t firstIndex, secondIndex;
    bool removed;
  } rows[] = {
      {kWriteX, kWriteXY, 3, 3, true},
      {kWriteXY, kWriteX, 3, 3, false},
      {kWriteXY, kWriteXY, 3, 5, false},  // another element of the same resource keeps its data
      {kWriteXY, kWriteXY, kUnknown, kUnknown, false},
      {kWriteXY, kWriteXY, 3, kUnknown, false},
  };
  for (const Row& r : rows) {
    SetUpRow();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* p = Store(a, r.first, r.firstIndex, 3, chainStart);
    // Unknown indices run as 3, so in the last two rows both stores do hit one element, yet the
    // pass cannot prove it and must keep both.
    IrInst* s = Store(b, r.second, r.secondIndex, r.secondIndex == kUnknown ? 3 : uint32_t(r.secondIndex), p);
    IrInst* load = Load(kUnknown, 3, s);  // an index only the run knows: no read forwarding
    Root(Op(48, kWriteXY, {{load}}, kTypeOutput));
    const auto before = Run();

    g->RemoveDeadStoresPass();
    EXPECT_EQ(!Live(p), r.removed) << r.firstIndex << " " << r.secondIndex;
    EXPECT_EQ(s->FetchAddressDef(), r.removed ? chainStart : p);
    EXPECT_EQ(Run(), before) << r.firstIndex << " " << r.secondIndex;
  }
}

TEST_F(DeadStoreTest, AReadSkipsStoresOfOtherElementsAndAnUnreadStoreGoes) {
  for (bool lists : {false, true}) {
    SetUpRow();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* at3 = Store(a, kWriteX, 3, 3, chainStart);
    IrInst* at5 = Store(b, kWriteX, 5, 5, at3);
    IrInst* load = Load(3, 3, at5);
    Root(Op(48, kWriteX, {{Op(48, kWriteX, {{load}})}}, kTypeOutput));  // the reader is itself read
    if (lists) {
      ListUses();
      g->flags[0] |= kGraphUseLists;
    }
    const auto before = Run();

    g->RemoveDeadStoresPass();
    EXPECT_EQ(load->FetchAddressDef(), at3);
    EXPECT_FALSE(Live(at5)) << "nothing reads it any more";
    EXPECT_TRUE(Live(at3));
    EXPECT_EQ(at3->PendingUses(), 1u) << "use lists kept: " << lists;
    // The load's link moves from `at5` to `at3`, leaving `chainStart` with the link of `at3` and
    // the load's first source.
    EXPECT_EQ(chainStart->PendingUses(), 2u) << "the first store and the load; use lists kept: " << lists;
    EXPECT_EQ(g->memoryRewrites, 1u);
    EXPECT_EQ(Run(), before);
  }
}

TEST_F(DeadStoreTest, AChainEndingInSomethingElseLeavesTheReadAlone) {
  IrInst* a = Input();
  IrInst* at5 = Store(a, kWriteX, 5, 5, chainStart);
  IrInst* at6 = Store(a, kWriteX, 6, 6, at5);
  IrInst* load = Load(3, 3, at6);
  Root(Op(48, kWriteX, {{Op(48, kWriteX, {{load}})}}, kTypeOutput));
  const auto before = Run();

  g->RemoveDeadStoresPass();
  // Neither 6 nor 5 matches 3 and the chain then reaches a plain input, so the link is not moved
  // even part of the way.
  EXPECT_EQ(load->FetchAddressDef(), at6);
  EXPECT_TRUE(Live(at5));
  EXPECT_TRUE(Live(at6));
  EXPECT_EQ(Run(), before);
}

}  // namespace
