// Store combining: buffer stores (IR 350) of one resource at constant offsets become fewer stores;
// every case compares the buffer the evaluator writes before and after.
#include <cstring>
#include <map>

#include "chip_gen.h"
#include "component_pass_fixture.h"
#include "reg_table.h"

namespace {

constexpr uint32_t kOpStore = 350;
constexpr uint32_t kSlot = 1;

// The stock target with a resource table of four entries.
struct StoreTarget : ChipInfoGen1 {
  int32_t HighestResourceIndex() const override { return 3; }
};

struct StoreCombineTest : ComponentPassTest {
  StoreTarget target;
  ChipInfo* savedTarget = nullptr;
  ChipHolder* savedHolder = nullptr;
  IrInst* chainStart = nullptr;

  void SetUp() override {
    ComponentPassTest::SetUp();
    savedTarget = context->target;
    savedHolder = context->holder;
    context->holder = nullptr;
    target.opcodeHwTable = savedTarget->opcodeHwTable;
    target.context = context;
    std::memcpy(target.ilOpTable, savedTarget->ilOpTable, sizeof target.ilOpTable);
    std::memcpy(target.featureBits, savedTarget->featureBits, sizeof target.featureBits);
    context->target = &target;
    NewRow();
  }
  void TearDown() override {
    context->target = savedTarget;
    context->holder = savedHolder;
    ComponentPassTest::TearDown();
  }
  void NewRow(uint32_t format = 5) {
    roots.clear();
    inputs.clear();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    g->resourceTable = static_cast<IlResourceEntry*>(context->PassArena()->AllocZeroed(4, sizeof(IlResourceEntry)));
    g->resourceTable[kSlot].kind = 1;
    g->resourceTable[kSlot].format = format;
    chainStart = Input();
  }
  void Option(uint32_t n, bool on) {
    if (on) {
      context->SetOption(n);
      target.featureBits[n / 32] |= 1u << (n % 32);
    } else {
      context->ClearOption(n);
    }
  }
  // A store whose element address is a literal.
  IrInst* Store(IrInst* data, uint32_t selector, int32_t offset, IrInst* before, uint32_t spacing = 4) {
    IrInst* s = Op(kOpStore, kWriteAll, {{data, selector}});
    s->EnsureOperand(2)->SetSelector(kSelReplicateX);
    const uint32_t v[4] = {uint32_t(offset), uint32_t(offset), uint32_t(offset), uint32_t(offset)};
    s->SetSourceLiteralInt(g, 2, v);
    s->SetSourceDefRaw(3, before);
    s->SetOperandNumberType(3, int32_t(before->id), before->OperandRegType(0));
    s->SetOperandSwizzle(3, kSelIdentity);
    before->AddUse();
    s->sourceCount = 3;
    s->SetAuxWord(kSlot);  // the translator's field for the resource
    s->classData[5] = spacing;
    return Root(s);
  }
  std::map<uint32_t, uint32_t> Buffer() {
    ir_eval::Machine m;
    m.followDefs = true;
    for (size_t k = 0; k < inputs.size(); ++k) {
      uint32_t v[4];
      for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(3 + k * 10 + c));
      m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
    }
    m.Run(*g);
    EXPECT_EQ(m.unknown, "");
    return m.words;
  }
  void Combine() {
    ListUses();
    g->flags[0] |= kGraphUseLists;
    g->CombineStoresPass();
  }
  std::vector<IrInst*> Stores() {
    std::vector<IrInst*> out;
    for (IrListNode* m = body->startMarker->next; m != body->endMarker; m = m->next)
      if (static_cast<IrInst*>(m)->Opcode() == kOpStore || static_cast<IrInst*>(m)->Opcode() == 439)
        out.push_back(static_cast<IrInst*>(m));
    return out;
  }
};

constexpr uint32_t kX = MakeSelector(0, 4, 4, 4);
constexpr uint32_t kXY = MakeSelector(0, 1, 4, 4);
constexpr uint32_t kY = MakeSelector(4, 1, 4, 4);

// One-component stores at the offsets of a row, in chain order, each of its own value.
struct OffsetRow {
  const char* name;
  std::vector<int32_t> offsets;
  bool option179;
  uint32_t storesAfter;
  std::vector<uint32_t> spacings;  // of the new stores, in order
};

TEST_F(StoreCombineTest, OffsetRunsBecomeStoresOfTheirSpacing) {
  const OffsetRow rows[] = {
      {"0/1/2", {0, 1, 2}, false, 1, {4}},
      {"0/2 without 179", {0, 2}, false, 2, {0, 0}},
      {"0/2 with 179", {0, 2}, true, 1, {8}},
      {"0/1/3", {0, 1, 3}, false, 1, {4}},
      {"0/2/3 with 179", {0, 2, 3}, true, 1, {4}},
      {"gap of 1024", {0, 1024}, true, 2, {0, 0}},
      {"later of equal offsets", {5, 5}, false, 1, {0}},
  };
  for (const OffsetRow& r : rows) {
    SCOPED_TRACE(r.name);
    NewRow();
    Option(179, r.option179);
    IrInst* prev = chainStart;
    for (int32_t o : r.offsets) prev = Store(Input(), kX, o, prev);
    const auto before = Buffer();
    Combine();
    EXPECT_EQ(Buffer(), before);
    const auto after = Stores();
    ASSERT_EQ(after.size(), r.storesAfter);
    for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k]->classData[5], r.spacings[k]) << k;
    // Layout order: a third store combines again with the store the first two became.
    EXPECT_EQ(g->memoryRewrites, r.offsets.size() - 1);
    EXPECT_EQ(after.front()->SourceDef(3), chainStart) << "the first new store continues the chain";
  }
}

// The first store writes x and y at 0, the later one x at 2: one store of three components.
TEST_F(StoreCombineTest, TwoStoresOfThreeComponentsBecomeOneFedByMoves) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* first = Store(a, kXY, 0, chainStart);
  IrInst* second = Store(b, kX, 2, first);
  int32_t at = -1;
  ASSERT_EQ(second->ResourceSlotIndex(), int32_t(kSlot));
  ASSERT_TRUE(second->ConstAddressValue(&at));
  EXPECT_EQ(at, 2);
  const auto before = Buffer();
  Combine();
  EXPECT_EQ(Buffer(), before);
  EXPECT_FALSE(first->TestFlag(kInstLinked));
  EXPECT_FALSE(second->TestFlag(kInstLinked));
  const auto after = Stores();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]->classData[5], 4u);
  EXPECT_EQ(after[0]->GetOperandSwizzle(1), MakeSelector(0, 1, 2, 4));
  EXPECT_EQ(after[0]->SourceDef(1)->Opcode(), 48u) << "the data is assembled by moves";
  EXPECT_EQ(after[0]->ResourceSlotIndex(), int32_t(kSlot));
}

// Cases that leave the stores as they are.
TEST_F(StoreCombineTest, ALoadOfThePredecessorOrALoneStoreStopsCombining) {
  {
    SCOPED_TRACE("predecessor read by a load");
    IrInst* first = Store(Input(), kX, 0, chainStart);
    Root(Op(48, kWriteX, {{first}}, kTypeOutput));  // any non-store reader
    Store(Input(), kY, 1, first);
    const auto before = Buffer();
    Combine();
    EXPECT_EQ(Buffer(), before);
    EXPECT_EQ(Stores().size(), 2u);
    EXPECT_EQ(g->memoryRewrites, 0u);
  }
  {
    SCOPED_TRACE("one store alone");
    NewRow();
    Store(Input(), kXY, 0, chainStart);
    Combine();
    EXPECT_EQ(Stores().size(), 1u);
    EXPECT_EQ(g->memoryRewrites, 0u);
  }
}

// Option 175 with a format-0 resource: one component goes out as a compact store.
TEST_F(StoreCombineTest, CompactFormCarriesTheAddressInW) {
  NewRow(0);
  Option(175, true);
  IrInst* prev = Store(Input(), kX, 0, chainStart);
  Store(Input(), kX, 8, prev);
  const auto before = Buffer();
  Combine();
  EXPECT_EQ(Buffer(), before);
  const auto after = Stores();
  ASSERT_EQ(after.size(), 2u);
  for (IrInst* s : after) {
    EXPECT_EQ(s->Opcode(), 439u);
    EXPECT_EQ(s->GetOperandSwizzle(1), MakeSelector(0, 4, 4, 3));
  }
  EXPECT_EQ(after[1]->SourceDef(2), after[0]);
  Option(175, false);
}

}  // namespace

// A long chain: each new store continues the chain, so the walk is bounded; consecutive
// one-component stores still end as full four-component stores, and any order keeps the buffer.
TEST_F(StoreCombineTest, ALongChainOfStoresCombinesWithinTheWalksBound) {
  struct Row {
    const char* name;
    bool descending;
  };
  for (const Row& r : {Row{"ascending", false}, Row{"descending", true}}) {
    SCOPED_TRACE(r.name);
    NewRow();
    constexpr int32_t kCount = 200;
    IrInst* data = Input();
    IrInst* prev = chainStart;
    for (int32_t k = 0; k < kCount; ++k)
      prev = Store(data, MakeSelector(uint32_t(k % 4), 4, 4, 4), r.descending ? kCount - 1 - k : k, prev);
    const auto before = Buffer();
    ASSERT_EQ(before.size(), size_t(kCount));
    Combine();
    EXPECT_EQ(Buffer(), before);
    const auto after = Stores();
    if (!r.descending) {
      ASSERT_EQ(after.size(), size_t(kCount / 4));
      for (IrInst* s : after) EXPECT_EQ(s->GetOperandSwizzle(1), kSelIdentity);
    }
    EXPECT_LT(after.size(), size_t(kCount));
  }
}
