// The direct allocator's next-use distances and its register-file picture: eviction by the
// farthest next use, shared entries joining one class.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "arena.h"
#include "direct_alloc.h"
#include "direct_colour.h"
#include "test_support.h"

namespace {

struct BlockShape {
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
  void Build(std::vector<BlockShape> shapes, int32_t elements, uint32_t* const* liveIn = nullptr,
             uint32_t* const* liveOut = nullptr) {
    Release();
    events.clear();
    successors.clear();
    for (BlockShape& b : shapes) {
      events.push_back(b.events);
      successors.push_back(b.successors);
    }
    blocks.assign(shapes.size(), NextUseBlock{});
    for (size_t k = 0; k < shapes.size(); ++k)
      blocks[k] = NextUseBlock{events[k].data(), int32_t(events[k].size()), shapes[k].groups, shapes[k].loopDepth,
                               successors[k].data(), int32_t(successors[k].size()), nullptr, nullptr, nullptr};
    table.blocks = blocks.data();
    table.blockCount = int32_t(blocks.size());
    table.elementCount = elements;
    table.liveInSets = liveIn;
    table.liveOutSets = liveOut;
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

// Seeded block graphs with loops: solved over the live elements only, every distance from every
// group must be the one the solve over all elements finds.
TEST_F(DirectAlloc_, DistancesSolvedOverLiveSetsAreThoseOfTheFullSolve) {
  uint32_t compared = 0, finite = 0;
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int32_t count = 3 + int32_t(rng() % 10), elements = 4 * (2 + int32_t(rng() % 12));
    std::vector<BlockShape> shapes(static_cast<size_t>(count));
    for (int32_t b = 0; b < count; ++b) {
      BlockShape& sh = shapes[size_t(b)];
      sh.groups = 1 + int32_t(rng() % 5);
      sh.loopDepth = int32_t(rng() % 3);
      for (int32_t p = 0; p < sh.groups; ++p) {
        for (uint32_t k = rng() % 3; k-- > 0;) sh.events.push_back(Read(int32_t(rng() % uint32_t(elements)), p));
        for (uint32_t k = rng() % 2; k-- > 0;) sh.events.push_back(Def(int32_t(rng() % uint32_t(elements)), p));
      }
      if (b + 1 < count) sh.successors.push_back(b + 1);
      if (rng() % 3 == 0) sh.successors.push_back(int32_t(rng() % uint32_t(b + 1)));   // a back edge
      if (b + 2 < count && rng() % 3 == 0) sh.successors.push_back(b + 2 + int32_t(rng() % uint32_t(count - b - 2)));
    }
    Build(shapes, elements);
    std::vector<int32_t> full;
    for (int32_t b = 0; b < count; ++b)
      for (int32_t gi = 0; gi <= shapes[size_t(b)].groups; ++gi)
        for (int32_t e = 0; e < elements; ++e) full.push_back(At(b, gi, e));
    // The live sets as the allocator's liveness finds them from the same events.
    const int32_t words = (elements + 31) / 32 + 1;
    const std::vector<uint32_t> none(static_cast<size_t>(words));
    std::vector<std::vector<uint32_t>> in(static_cast<size_t>(count), none), out = in, gen = in, kill = in;
    auto bit = [](std::vector<uint32_t>& v, int32_t e) { v[size_t(e >> 5)] |= 1u << (e & 31); };
    auto has = [](const std::vector<uint32_t>& v, int32_t e) { return v[size_t(e >> 5)] >> (e & 31) & 1; };
    for (int32_t b = 0; b < count; ++b)
      for (const NextUseEvent& ev : shapes[size_t(b)].events) {
        if (ev.isDef) bit(kill[size_t(b)], ev.element);
        else if (!has(kill[size_t(b)], ev.element)) bit(gen[size_t(b)], ev.element);
      }
    for (bool changed = true; changed;) {
      changed = false;
      for (int32_t b = count; b-- > 0;)
        for (int32_t w = 0; w < words; ++w) {
          uint32_t o = 0;
          for (int32_t si : shapes[size_t(b)].successors) o |= in[size_t(si)][size_t(w)];
          const uint32_t i = gen[size_t(b)][size_t(w)] | (o & ~kill[size_t(b)][size_t(w)]);
          changed |= i != in[size_t(b)][size_t(w)];
          in[size_t(b)][size_t(w)] = i;
          out[size_t(b)][size_t(w)] = o;
        }
    }
    std::vector<uint32_t*> inSets, outSets;
    for (int32_t b = 0; b < count; ++b) {
      inSets.push_back(in[size_t(b)].data());
      outSets.push_back(out[size_t(b)].data());
    }
    Build(shapes, elements, inSets.data(), outSets.data());
    size_t k = 0;
    for (int32_t b = 0; b < count; ++b)
      for (int32_t gi = 0; gi <= shapes[size_t(b)].groups; ++gi)
        for (int32_t e = 0; e < elements; ++e, ++k) {
          ++compared;
          finite += full[k] != kNoNextUse;
          ASSERT_EQ(At(b, gi, e), full[k]) << "block " << b << " group " << gi << " element " << e;
        }
  }
  EXPECT_GT(finite, compared / 10) << "the graphs keep enough elements live to compare";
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

TEST_F(RegisterState_, ValuesThatSharedAnEntryGetOnePhysicalRegister) {
  // Values 0 and 1 share entry 0 (x and y); value 2 lives beside them in entry 1.
  Build({{{Read(0, 2), Read(5, 2), Read(8, 2)}, 3, 0, {}}}, 12);
  Make(2, 3);
  table.EnterBlock(0);
  s.PlaceInRegister(X(0), false, -1, false);
  PlaceRequest y{2, {-1, 5, -1, -1}, 1};
  s.PlaceInRegister(y, false, 0, false);
  ASSERT_EQ(s.PlaceInRegister(X(2), false, -1, false), 1);
  DirectColourer colourer;
  colourer.Construct(*context, s.highestEntry + 1, 3);
  // The class leaders' definitions, then the last reads of the group at 2.
  std::vector<ColourEvent> events;
  for (int32_t v = 0; v < 3; ++v)
    if (s.ClassOf(v) == v) events.push_back({ColourEventKind::kNewDef, v, -1, -1});
  for (int32_t v = 0; v < 3; ++v)
    if (s.ClassOf(v) == v) events.push_back({ColourEventKind::kRelease, v, -1, -1});
  colourer.ProcessBlock(events.data(), int32_t(events.size()));
  auto reg = [&](int32_t v) { return colourer.classReg[s.ClassOf(v)]; };
  EXPECT_EQ(reg(0), reg(1));
  EXPECT_NE(reg(0), reg(2));
  EXPECT_GE(reg(0), 0);
  EXPECT_GE(reg(2), 0);
  colourer.Destroy();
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

struct Snapshot_ : RegisterState_ {
  std::vector<BlockSnapshot> snaps;
  IrInst* reloadA = reinterpret_cast<IrInst*>(&reloadWords[0]);
  IrInst* reloadB = reinterpret_cast<IrInst*>(&reloadWords[1]);
  int32_t reloadWords[2] = {};
  void TearDown() override {
    for (BlockSnapshot& b : snaps) b.Release(context->PassArena());
    RegisterState_::TearDown();
  }
  // A predecessor's exit picture holding the given elements, each with its reload.
  BlockSnapshot& Exit(std::vector<std::pair<int32_t, IrInst*>> held, std::vector<IrInst*>& reloadOf) {
    s.Clear();
    std::fill(reloadOf.begin(), reloadOf.end(), nullptr);
    for (auto& h : held) {
      PlaceRequest r{1 << (h.first & 3), {-1, -1, -1, -1}, h.first / 4};
      r.element[h.first & 3] = h.first;
      s.PlaceInRegister(r, false, -1, false);
      reloadOf[size_t(h.first)] = h.second;
    }
    snaps.emplace_back();
    s.TakeSnapshot(&snaps.back(), reloadOf.data(), context->PassArena());
    return snaps.back();
  }
};

TEST_F(Snapshot_, OnePredecessorsExitComesBackAsItWas) {
  Build({{{Read(0, 1), Read(5, 2), Read(8, 3)}, 4, 0, {}}}, 16);
  Make(3, 4);
  snaps.reserve(4);
  table.EnterBlock(0);
  std::vector<IrInst*> reloadOf(16, nullptr);
  s.PlaceInRegister(X(2), false, -1, false);
  PlaceRequest y{2, {-1, 5, -1, -1}, 1};
  s.PlaceInRegister(y, false, 2, false);  // shares value 2's entry
  s.PlaceInRegister(X(0), false, -1, false);
  reloadOf[5] = reloadA;
  std::vector<RegEntry> before(s.entries, s.entries + s.entryCount);
  snaps.emplace_back();
  s.TakeSnapshot(&snaps.back(), reloadOf.data(), context->PassArena());
  const BlockSnapshot& snap = snaps.back();
  ASSERT_EQ(snap.count, 3);
  EXPECT_EQ(snap.elements[0], 0);  // sorted for look-ups
  EXPECT_EQ(snap.elements[2], 8);
  EXPECT_EQ(snap.Find(5), 1);
  EXPECT_EQ(snap.Find(4), -1);
  s.Clear();
  std::fill(reloadOf.begin(), reloadOf.end(), nullptr);
  s.Restore(snap, reloadOf.data());
  for (int32_t k = 0; k < s.entryCount; ++k) {
    EXPECT_EQ(s.entries[k].mask, before[size_t(k)].mask) << k;
    EXPECT_EQ(s.entries[k].owner, before[size_t(k)].owner) << k;
    for (int32_t c = 0; c < 4; ++c)
      if (before[size_t(k)].mask >> c & 1) {
        EXPECT_EQ(s.entries[k].element[c], before[size_t(k)].element[c]) << k;
      }
  }
  EXPECT_EQ(reloadOf[5], reloadA);
  EXPECT_EQ(reloadOf[8], nullptr);
}

TEST_F(Snapshot_, SeveralPredecessorsPlaceOnlyWhatEveryWalkedOneAgreesOn) {
  // Elements 0, 4, 8, 12 (values 0-3, component x) are live in; value 4's phi writes x.
  Build({{{Read(0, 1), Read(4, 1), Read(8, 1), Read(12, 1), Read(16, 2)}, 3, 0, {}}}, 20);
  Make(5, 5);
  snaps.reserve(4);
  std::vector<IrInst*> reloadOf(20, nullptr);
  table.EnterBlock(0);
  BlockSnapshot& p0 = Exit({{0, nullptr}, {4, reloadA}, {8, reloadA}, {12, nullptr}}, reloadOf);
  BlockSnapshot& p1 = Exit({{0, nullptr}, {4, reloadA}, {8, reloadB}}, reloadOf);
  BlockSnapshot& unwalked = Exit({}, reloadOf);
  unwalked.valid = 0;  // a back edge not walked yet has no say
  const BlockSnapshot* preds[] = {&p0, &p1, &unwalked};
  int32_t liveIn[] = {0, 4, 8, 12};
  PlaceRequest phi{1, {16, -1, -1, -1}, 4};
  int32_t unplaced[1] = {-1};
  std::fill(reloadOf.begin(), reloadOf.end(), nullptr);
  EXPECT_EQ(s.EnterFromPredecessors(preds, 3, liveIn, 4, &phi, 1, reloadOf.data(), unplaced, context->PassArena()), 0);
  struct Row {
    int32_t element;
    bool held;
    const char* why;
  } rows[] = {
      {0, true, "both hold it as defined"},
      {4, true, "both hold it through the same reload"},
      {8, false, "the reloads differ"},
      {12, false, "one predecessor lacks it"},
      {16, true, "a phi is always placed"},
  };
  for (const Row& r : rows) EXPECT_EQ(s.FindElement(r.element) >= 0, r.held) << r.why;
  EXPECT_EQ(reloadOf[4], reloadA);
}

TEST_F(Snapshot_, AtEntryTheNearerUseWinsAndAPhiLeftOutIsReported) {
  // One entry: value 0 read at 1, value 1 read at 3, the phi (value 2) read at 2.
  Build({{{Read(0, 1), Read(8, 2), Read(4, 3)}, 4, 0, {}}}, 12);
  Make(1, 3);
  snaps.reserve(2);
  std::vector<IrInst*> reloadOf(12, nullptr);
  table.EnterBlock(0);
  BlockSnapshot& p0 = Exit({{4, nullptr}}, reloadOf);
  const BlockSnapshot* preds[] = {&p0, &p0};
  int32_t liveIn[] = {4};
  PlaceRequest phi{1, {8, -1, -1, -1}, 2};
  int32_t unplaced[1] = {-1};
  // The phi's use at 2 is nearer than value 1's at 3: the phi holds the entry.
  EXPECT_EQ(s.EnterFromPredecessors(preds, 2, liveIn, 1, &phi, 1, reloadOf.data(), unplaced, context->PassArena()), 0);
  EXPECT_EQ(s.FindElement(8), 0);
  EXPECT_EQ(s.FindElement(4), -1);
  // Value 0's use at 1 beats the phi, which is reported for spilling.
  int32_t liveIn0[] = {0};
  BlockSnapshot& p1 = Exit({{0, nullptr}}, reloadOf);
  const BlockSnapshot* preds1[] = {&p1};
  EXPECT_EQ(s.EnterFromPredecessors(preds1, 1, liveIn0, 1, &phi, 1, reloadOf.data(), unplaced, context->PassArena()), 1);
  EXPECT_EQ(unplaced[0], 2);
  EXPECT_EQ(s.FindElement(0), 0);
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

namespace {

// The elements the direct allocator reads and writes: 4 x value + component.
struct DirectElements_ : AllocFixture {
  static std::vector<int32_t> Packed(uint32_t (*f)(int32_t*, IrInst*, uint32_t), IrInst* i, uint32_t s) {
    int32_t out[4];
    uint32_t n = f(out, i, s);
    return std::vector<int32_t>(out, out + n);
  }
};

TEST_F(DirectElements_, SourcesReadTheElementsOfTheirAllocatableDefinitions) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* a = Def(b, 0xF);    // value 0
  IrInst* two = Def(b, 0x3);  // value 1
  IrInst* off = Def(b, 0xF);  // value 2, kept out of allocation
  off->SetFlag(kInstNotAllocatable);
  IrInst* use = Use(b, {{a, kSelIdentity}, {two, MakeSelector(1, 1, 0, 4)}, {off, kSelIdentity}});
  EXPECT_EQ(Packed(IrInst::SourceElements, use, 1), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(Packed(IrInst::SourceElements, use, 2), (std::vector<int32_t>{5, 4}));  // no repeats
  int32_t lanes[4];
  EXPECT_EQ(IrInst::SourceComponentElements(lanes, use, 2), 3u);
  EXPECT_EQ(std::vector<int32_t>(lanes, lanes + 4), (std::vector<int32_t>{5, 5, 4, -1}));
  EXPECT_TRUE(Packed(IrInst::SourceElements, use, 3).empty());
  EXPECT_TRUE(IrInst::SourceHasNoAllocatableDef(use, 3));
  EXPECT_FALSE(IrInst::SourceHasNoAllocatableDef(use, 2));
  EXPECT_TRUE(Packed(IrInst::SourceElements, use, 4).empty());  // past the sources
  int32_t all[16];
  EXPECT_EQ(IrInst::AllSourceElements(all, use), 6u);
  int32_t defs[4];
  ASSERT_EQ(IrInst::DefElements(defs, two), 2u);
  EXPECT_EQ(defs[0], 4);
  EXPECT_EQ(defs[1], 5);
  EXPECT_EQ(IrInst::DefElements(defs, off), 0u);
  use->flags[0] |= 0x10000u;  // an instruction whose sources hold nothing to keep
  EXPECT_EQ(IrInst::AllSourceElements(all, use), 0u);
}

TEST_F(DirectElements_, ABlocksGroupsGiveItsNextUseEvents) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  b->loopDepth = 2;
  IrInst* a = Def(b, 0xF);    // value 0, group 0
  a->SetFlag(kInstGroupNext);
  IrInst* two = Def(b, 0x3);  // value 1, group 0
  Use(b, {{a, kSelIdentity}, {two, MakeSelector(1, 4, 4, 4)}});  // group 1
  NextUseBlock blk;
  CollectNextUseEvents(b, &blk, context->PassArena());
  EXPECT_EQ(blk.groupCount, 2);
  EXPECT_EQ(blk.loopDepth, 2);
  ASSERT_EQ(blk.eventCount, 11);
  for (int32_t k = 0; k < 6; ++k) EXPECT_TRUE(blk.events[k].isDef && blk.events[k].position == 0) << k;
  for (int32_t k = 6; k < 11; ++k) EXPECT_TRUE(!blk.events[k].isDef && blk.events[k].position == 1) << k;
  NextUseTable table;
  table.blocks = &blk;
  table.blockCount = 1;
  table.elementCount = 8;
  table.Solve(context->PassArena());
  table.EnterBlock(0);
  table.Advance();
  EXPECT_EQ(table.Distance(5), 0);  // read by the current group
  EXPECT_EQ(table.Distance(4), kNoNextUse);  // written, never read
  context->PassArena()->Free(blk.liveIn);
  context->PassArena()->Free(blk.liveOut);
  context->PassArena()->Free(blk.events);
}

TEST_F(DirectElements_, SplitCopiesAreSeenThroughAndChainsFindTheirWriter) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* a = Def(b, 0xF);
  IrInst* split = Move(b, a);
  uint32_t at = 9;
  EXPECT_EQ(IrInst::FindChannelDefThroughSplits(split, 2, &at), split);  // a plain copy is a definition
  split->flags[0] |= 0x80000000u;
  EXPECT_EQ(IrInst::FindChannelDefThroughSplits(split, 2, &at), a);
  EXPECT_EQ(at, 2u);
  // A partial write tied to a: y and z come from the tie.
  IrInst* part = Def(b, 0x9);
  Read(part, a, kSelIdentity);
  part->SetFlag(kInstTrailingSource);
  EXPECT_EQ(IrInst::ChainWriterOf(part, 0x8), part);
  EXPECT_EQ(IrInst::ChainWriterOf(part, 0x6), a);
  EXPECT_EQ(IrInst::ChainWriterOf(a, 0x0), nullptr);
}

}  // namespace
