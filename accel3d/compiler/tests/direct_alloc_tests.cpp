// The direct allocator's next-use distances and its register-file picture: eviction by the
// farthest next use, shared entries joining one class.
#include <gtest/gtest.h>

#include <vector>

#include "arena.h"
#include "direct_alloc.h"
#include "test_support.h"

namespace {

struct BlockSpec {
  std::vector<NextUseEvent> events;
  int32_t groups;
  int32_t loopDepth;
  std::vector<int32_t> successors;
};

struct DirectAlloc_ : ContextFixture {
  std::vector<std::vector<NextUseEvent>> events;
  std::vector<std::vector<int32_t>> successors;
  std::vector<NextUseBlock> blocks;
  NextUseTable table;

  void Release() {
    for (NextUseBlock& b : blocks) {
      context->PassArena()->Free(b.liveIn);
      context->PassArena()->Free(b.liveOut);
    }
    blocks.clear();
  }
  void Build(std::vector<BlockSpec> spec, int32_t elements) {
    Release();
    events.clear();
    successors.clear();
    for (BlockSpec& b : spec) {
      events.push_back(b.events);
      successors.push_back(b.successors);
    }
    blocks.assign(spec.size(), NextUseBlock{});
    for (size_t k = 0; k < spec.size(); ++k)
      blocks[k] = NextUseBlock{events[k].data(), int32_t(events[k].size()), spec[k].groups, spec[k].loopDepth,
                               successors[k].data(), int32_t(successors[k].size()), nullptr, nullptr};
    table.blocks = blocks.data();
    table.blockCount = int32_t(blocks.size());
    table.elementCount = elements;
    table.Solve(context->PassArena());
  }
  void TearDown() override {
    Release();
    ContextFixture::TearDown();
  }
  int32_t At(int32_t block, int32_t group, int32_t element) {
    table.EnterBlock(block);
    for (int32_t k = 0; k < group; ++k) table.Advance();
    return table.Distance(element);
  }
};

NextUseEvent Read(int32_t e, int32_t p) { return {e, p, 0}; }
NextUseEvent Def(int32_t e, int32_t p) { return {e, p, 1}; }

TEST_F(DirectAlloc_, DistancesCountGroupsWithinAndAcrossBlocks) {
  // Block 0: element 4 defined at 0, read at 2 and 5; block 1 reads it at 1, element 8 defined first.
  Build({{{Def(4, 0), Read(4, 2), Read(4, 5)}, 7, 0, {1}},
         {{Read(4, 1), Def(8, 2), Read(8, 3)}, 4, 0, {}}},
        12);
  struct Row {
    int32_t block, group, element, distance;
  } rows[] = {
      {0, 1, 4, 1},           // the read at 2
      {0, 3, 4, 2},           // the read at 5
      {0, 6, 4, 2},           // one group to the block end, then block 1's read at 1
      {1, 0, 4, 1},
      {1, 2, 4, kNoNextUse},  // no read after 1
      {1, 0, 8, kNoNextUse},  // before its definition the element holds nothing to keep
      {0, 0, 8, kNoNextUse},  // block 1 defines it before reading
      {0, 0, 0, kNoNextUse},  // never mentioned
  };
  for (const Row& r : rows) EXPECT_EQ(At(r.block, r.group, r.element), r.distance) << r.block << "/" << r.group << "/" << r.element;
}

TEST_F(DirectAlloc_, LeavingALoopAddsDistancePerLevelAndTheFixedPointSettles) {
  // 0 -> 1 (loop header, depth 1) -> 2 (body) -> 1; 1 -> 3 (exit, depth 0) reads element 4 at 2.
  // Element 5 is read in the header at group 1.
  Build({{{}, 2, 0, {1}},
         {{Read(5, 1)}, 3, 1, {2, 3}},
         {{}, 4, 1, {1}},
         {{Read(4, 2)}, 3, 0, {}}},
        8);
  EXPECT_EQ(At(3, 0, 4), 2);
  EXPECT_EQ(At(1, 3, 4), kLoopExitDistance + 2);                 // from the header's end, out of the loop
  EXPECT_EQ(At(2, 0, 4), 4 + 3 + kLoopExitDistance + 2);         // round the back edge first
  EXPECT_EQ(At(2, 0, 5), 4 + 1);                                 // the header's read through the back edge
  EXPECT_EQ(At(0, 0, 5), 2 + 1);
  EXPECT_EQ(At(1, 2, 5), 1 + 4 + 1);                             // past the read: round the loop again
}

struct RegisterState_ : DirectAlloc_ {
  DirectRegisterState s;
  std::vector<int32_t> parents;
  void Make(int32_t r, int32_t values) {
    parents.resize(size_t(values));
    for (int32_t v = 0; v < values; ++v) parents[size_t(v)] = v;
    if (s.entries) context->PassArena()->Free(s.entries);
    s.Construct(r, values, parents.data(), &table, context->PassArena());
  }
  void TearDown() override {
    context->PassArena()->Free(s.entries);
    DirectAlloc_::TearDown();
  }
  static PlaceRequest X(int32_t value) { return {1, {4 * value, -1, -1, -1}, value}; }
};

TEST_F(RegisterState_, WithREntriesAndRPlusOneValuesTheFarthestNextUseLeaves) {
  // Values 0, 1, 2 (component x); next uses at 1, 5 and 3.
  Build({{{Read(0, 1), Read(8, 3), Read(4, 5)}, 6, 0, {}}}, 12);
  Make(2, 3);
  table.EnterBlock(0);
  ASSERT_EQ(s.PlaceInRegister(X(0), false, -1, false), 0);
  ASSERT_EQ(s.PlaceInRegister(X(1), false, -1, false), 1);
  // Compared, value 2 stays out when its own use is the farthest; value 1's is farther here.
  EXPECT_EQ(s.PlaceInRegister(X(2), true, -1, false), 1);
  ASSERT_EQ(s.evictedCount, 1);
  EXPECT_EQ(s.evicted[0], 4);
  EXPECT_EQ(s.FindElement(4), -1);
  EXPECT_EQ(s.FindElement(8), 1);
  EXPECT_EQ(s.FindElement(0), 0);
  // A request whose own use lies farther than every occupant's is refused when compared.
  Build({{{Read(0, 1), Read(4, 2), Read(8, 9)}, 10, 0, {}}}, 12);
  Make(2, 3);
  table.EnterBlock(0);
  s.PlaceInRegister(X(0), false, -1, false);
  s.PlaceInRegister(X(1), false, -1, false);
  EXPECT_EQ(s.PlaceInRegister(X(2), true, -1, false), -1);
  EXPECT_EQ(s.evictedCount, 0);
  EXPECT_EQ(s.PlaceInRegister(X(2), false, -1, false), 1);  // uncompared it takes the farther one's entry
  EXPECT_EQ(s.evicted[0], 4);
}

TEST_F(RegisterState_, ValuesSharingAnEntryAreOneClass) {
  Build({{{Read(0, 2), Read(5, 2), Read(8, 3)}, 4, 0, {}}}, 16);
  Make(2, 4);
  table.EnterBlock(0);
  ASSERT_EQ(s.PlaceInRegister(X(0), false, -1, false), 0);
  // Value 1 in component y: entry 0's y is free, and entry 0 comes first on the tie with entry 1.
  PlaceRequest y{2, {-1, 5, -1, -1}, 1};
  EXPECT_EQ(s.PlaceInRegister(y, false, -1, false), 0);
  EXPECT_EQ(s.ClassOf(1), s.ClassOf(0));
  // Value 2 prefers value 0's class and takes its entry even for a component in use.
  EXPECT_EQ(s.PlaceInRegister(X(2), false, 0, true), 0);
  EXPECT_EQ(s.ClassOf(2), s.ClassOf(0));
  EXPECT_NE(s.ClassOf(3), s.ClassOf(0));
  EXPECT_EQ(s.highestEntry, 0);
}

TEST_F(RegisterState_, ElementsWithoutFurtherUseAreReleasedOnTheWay) {
  Build({{{Read(0, 0), Read(4, 3)}, 4, 0, {}}}, 12);
  Make(1, 3);
  table.EnterBlock(0);
  s.PlaceInRegister(X(0), false, -1, false);
  table.Advance();  // past value 0's last read
  EXPECT_EQ(s.PlaceInRegister(X(1), true, -1, false), 0);
  EXPECT_EQ(s.evictedCount, 0);  // released, not evicted: value 0 needs no spill
  EXPECT_NE(s.ClassOf(1), s.ClassOf(0));
  // An element defined in the current group counts as used now.
  int32_t defs[] = {4};
  s.groupDefs = defs;
  s.groupDefCount = 1;
  table.Advance();
  table.Advance();
  table.Advance();
  EXPECT_EQ(s.EntryNextUse(0, 1), 0);
}

}  // namespace

#include "regalloc_fixture.h"

namespace {

struct DirectSpill_ : AllocFixture {
  DirectSpiller spiller;
  void SetUp() override {
    AllocFixture::SetUp();
    context->graph = g;
    spiller.Construct(g);
  }
  void TearDown() override {
    spiller.Destroy();
    context->graph = nullptr;
    AllocFixture::TearDown();
  }
  static std::vector<IrInst*> Order(IrBlock* b) {
    std::vector<IrInst*> out;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) out.push_back(i);
    return out;
  }
};

TEST_F(DirectSpill_, AStoreAfterTheDefinitionAndAOneComponentReloadBeforeTheUse) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* d = Def(b, 0x3);
  IrInst* other = Def(b, 0x1);
  IrInst* u = Use(b, {{d, kSelIdentity}, {other, kSelIdentity}});
  const int32_t v = ValueOf(d);
  SpillRecord* r = spiller.SpillValue(v, d);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(spiller.SpillValue(v, d), r);  // one record and one slot per value
  EXPECT_EQ(r->store->Opcode(), 177u);
  EXPECT_EQ(r->store->SourceDef(1), d);
  EXPECT_EQ(r->store->SourceDef(2), r->slotLoad);
  EXPECT_EQ(r->store->DestMask(), d->DestMask());
  IrInst* reload = spiller.ReloadElement(u, 4 * v + 1, d);
  EXPECT_EQ(reload->Opcode(), 176u);
  EXPECT_EQ(reload->SourceDef(2), r->slotLoad);
  for (uint32_t c = 0; c < 4; ++c) EXPECT_EQ(reload->DestWritesComponent(c), c == 1) << c;
  EXPECT_TRUE(r->reloadNeeded);
  spiller.PlaceSpillStores();
  EXPECT_EQ(Order(b), (std::vector<IrInst*>{d, r->store, other, reload, u}));
  spiller.PlaceSpillStores();  // a placed store is not placed twice
  EXPECT_EQ(Order(b).size(), 5u);
}

TEST_F(DirectSpill_, RunningOutOfSpillSlotsEndsWithCode3) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* first = Def(b, 0xF);
  IrInst* second = Def(b, 0xF);
  Use(b, {{first, kSelIdentity}, {second, kSelIdentity}});
  ASSERT_NE(spiller.SpillValue(ValueOf(first), first), nullptr);
  // Every other slot taken as well: the next value has nowhere to go.
  for (uint32_t k = 0; k < g->spareSlots->bitCount; ++k) g->spareSlots->Clear(k);
  EXPECT_TRUE(Exits([&] { spiller.SpillValue(ValueOf(second), second); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  EXPECT_EQ(spiller.RecordOf(ValueOf(second)), nullptr);
  EXPECT_EQ(spiller.records->size, 1u);
}

}  // namespace
