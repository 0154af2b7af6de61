// Register strategy 1's ranges and interval scan: segments normalised by kind, fixed ranges
// lending their component inside a hole, and the spill choice.
#include <gtest/gtest.h>

#include <vector>

#include "live_ranges.h"
#include "sched_fixture.h"

namespace {

struct IntervalScan_ : ContextFixture {
  std::vector<LiveRange*> made;
  GrowArray* list = nullptr;
  ShaderGraph* g = nullptr;
  IrInst* Def() {
    if (!g) g = NewTestGraphWithEntry(*context);
    IrInst* i = IrInst::Create(119, *context);
    i->ClearFlags();
    return i;
  }
  LiveRange* Range(int32_t key, std::vector<std::pair<int32_t, int32_t>> segments, bool fixed = false, int32_t reg = -1) {
    LiveRange* r = LiveRange::Construct(*context, nullptr, 0);
    r->key = key;
    r->fixed = fixed;
    r->reg = reg;
    for (auto [s, e] : segments) r->AddSegment(s, e, nullptr);
    made.push_back(r);
    return r;
  }
  // Ranges in start order, as the driver sorts them.
  bool Scan(int32_t registers, std::vector<LiveRange*> order) {
    if (!list) list = GrowArray::Create(context->PassArena(), 4);
    list->size = 0;
    for (LiveRange* r : order) list->Append(reinterpret_cast<uintptr_t>(r));
    IntervalScan s;
    s.Construct(*context, list, registers);
    bool spilled = false;
    try {
      spilled = s.ScanAssign();
    } catch (...) {
      s.Destroy();
      throw;
    }
    s.Destroy();
    return spilled;
  }
  // One register over ranges whose components share registers: byKey places each range at its key
  // (four components a value), the values in `grouped` are never half in a register.
  bool ScanGrouped(std::vector<LiveRange*> order, std::vector<uint32_t> grouped, LiveRange* (&byKey)[8],
                   bool* spilled, int32_t registers = 1) {
    BumpArena* a = context->PassArena();
    BitVector* groupedValues = BitVector::Create(2, a);
    BitVector* present = BitVector::Create(8, a);
    for (uint32_t v : grouped) groupedValues->Set(v);
    for (uint32_t k = 0; k < 8; ++k)
      if (byKey[k]) present->Set(k);
    list = GrowArray::Create(a, 4);
    for (LiveRange* r : order) list->Append(reinterpret_cast<uintptr_t>(r));
    IntervalScan s;
    s.Construct(*context, list, registers);
    s.groupedValues = groupedValues;
    s.presentComponents = present;
    s.byKey = byKey;
    s.keyCount = 8;
    const bool exited = Exits([&] { *spilled = s.ScanAssign(); });
    s.Destroy();
    a->Free(present);
    a->Free(groupedValues);
    return exited;
  }
  void TearDown() override {
    for (LiveRange* r : made) LiveRange::Destroy(r);
    if (list) {
      context->PassArena()->Free(list->data);
      context->PassArena()->Free(list);
    }
    ContextFixture::TearDown();
  }
  static std::vector<std::pair<int32_t, int32_t>> Segments(const LiveRange* r) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (uint32_t k = 0; k < r->SegmentCount(); ++k) out.push_back({r->SegmentAt(k)->start, r->SegmentAt(k)->end});
    return out;
  }
};

using Segs = std::vector<std::pair<int32_t, int32_t>>;

TEST_F(IntervalScan_, OnlyFixedRangesKeepTheirHoles) {
  IrInst* d = Def();
  LiveRange* plain = LiveRange::Construct(*context, d, 5);  // defined at 5
  made.push_back(plain);
  plain->AddSegment(1, 3, nullptr);  // a read before the definition's position (a loop's way round)
  plain->AddSegment(8, 9, nullptr);
  plain->NormaliseSegments();
  EXPECT_EQ(Segments(plain), (Segs{{5, 9}}));  // one segment, not before the definition
  LiveRange* fixed = Range(0, {{7, 8}, {2, 5}, {1, 3}}, true, 0);
  fixed->NormaliseSegments();
  EXPECT_EQ(Segments(fixed), (Segs{{1, 5}, {7, 8}}));
  LiveRange* into = Range(4, {{10, 12}});
  LiveRange::Absorb(Range(8, {{0, 4}}), into);
  EXPECT_TRUE(into->noSpill);
  EXPECT_EQ(Segments(into), (Segs{{0, 12}}));
  EXPECT_TRUE(LiveRange::Overlaps(into, plain));
  EXPECT_FALSE(LiveRange::Overlaps(fixed, Range(12, {{5, 7}})));
}

TEST_F(IntervalScan_, AFixedRangeLendsItsComponentInsideAHoleAndTakesItBack) {
  LiveRange* f = Range(0, {{0, 2}, {10, 12}}, true, 0);
  LiveRange* inHole = Range(4, {{3, 8}});
  EXPECT_FALSE(Scan(1, {f, inHole}));
  EXPECT_EQ(inHole->reg, 0);
  // A range whose life reaches the fixed range's return may not have the component.
  LiveRange* g2 = Range(8, {{3, 11}});
  EXPECT_TRUE(Scan(1, {f, g2}));
  EXPECT_TRUE(g2->spilled);
  // Once back, the fixed range holds the component again: a later range finds none free.
  LiveRange* a = Range(12, {{3, 8}});
  LiveRange* later = Range(16, {{10, 13}});
  EXPECT_TRUE(Scan(1, {f, a, later}));
  EXPECT_EQ(a->reg, 0);
  EXPECT_TRUE(later->spilled);
  EXPECT_FALSE(f->spilled);
  // Another component of the same register stays free throughout.
  LiveRange* y = Range(21, {{0, 20}});
  EXPECT_FALSE(Scan(1, {f, y}));
  EXPECT_EQ(y->reg, 0);
}

// One register; a occupies its x component, b arrives at 2 needing x too.
struct SpillRow {
  int32_t aEnd, bEnd;
  bool aNoSpill, bNoSpill;
  char spilled;  // 'a', 'b', or 'f' for code 3
};

TEST_F(IntervalScan_, SpillChoiceRules) {
  const SpillRow rows[] = {
      {10, 20, false, false, 'b'},  // b ends no earlier than every candidate: b is spilled
      {10, 10, false, false, 'b'},  // ... also on equal ends
      {15, 8, false, false, 'a'},   // a ends later: a gives up its register
      {10, 20, false, true, 'a'},   // b must keep one: it takes a's though it lives longer
      {10, 20, true, true, 'f'},    // nobody can give way
      {15, 8, true, false, 'b'},    // a may not be spilled: b is
  };
  for (const SpillRow& row : rows) {
    SCOPED_TRACE(testing::Message() << row.aEnd << "/" << row.bEnd << "/" << row.aNoSpill << row.bNoSpill);
    LiveRange* a = Range(0, {{0, row.aEnd}});
    LiveRange* b = Range(4, {{2, row.bEnd}});
    a->noSpill = row.aNoSpill;
    b->noSpill = row.bNoSpill;
    bool failed = false;
    try {
      Scan(1, {a, b});
    } catch (CompileExit&) {
      failed = true;
    }
    EXPECT_EQ(failed, row.spilled == 'f');
    if (failed) {
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      context->resultCode = 0;
      continue;
    }
    EXPECT_EQ(a->spilled, row.spilled == 'a');
    EXPECT_EQ(b->spilled, row.spilled == 'b');
    EXPECT_EQ((row.spilled == 'a' ? b : a)->reg, 0);
    // The spilled range is cut at its definition: one group long.
    LiveRange* cut = row.spilled == 'a' ? a : b;
    EXPECT_EQ(cut->SegmentCount(), 1u);
    EXPECT_EQ(cut->spillFrom, cut->Start() + 1);
  }
}

TEST_F(IntervalScan_, TheVictimComesFromTheSameComponentAndTheLongestLivingCandidate) {
  LiveRange* x1 = Range(0, {{0, 30}});   // register 0.x
  LiveRange* x2 = Range(4, {{0, 40}});   // register 1.x
  LiveRange* y = Range(9, {{0, 50}});    // register 0.y: another component, never the victim
  LiveRange* need = Range(12, {{5, 60}});
  need->noSpill = true;
  EXPECT_TRUE(Scan(2, {x1, x2, y, need}));
  EXPECT_TRUE(x2->spilled);
  EXPECT_FALSE(x1->spilled);
  EXPECT_FALSE(y->spilled);
  EXPECT_EQ(need->reg, 1);
  // Fixed candidates are passed over first; with no other they are taken on the second pass.
  LiveRange* f = Range(16, {{0, 30}}, true, 0);
  LiveRange* need2 = Range(20, {{5, 60}});
  need2->noSpill = true;
  EXPECT_TRUE(Scan(1, {f, need2}));
  EXPECT_TRUE(f->spilled);
  EXPECT_EQ(need2->reg, 0);
}

// One register. The fixed value f holds x throughout and y with a hole; r, written in x and y
// and needing a register, arrives inside the hole and lives past its end. f gives way in both
// components: the y part that would come back inside r's life is cut as well, rather than take
// the component r holds.
TEST_F(IntervalScan_, AFixedVictimInAHoleGivesUpTheComponentThatWouldComeBack) {
  LiveRange* fx = Range(0, {{0, 10}}, true, 0);
  LiveRange* fy = Range(1, {{0, 1}, {6, 8}}, true, 0);
  LiveRange* rx = Range(4, {{3, 7}});
  LiveRange* ry = Range(5, {{3, 7}});
  rx->noSpill = ry->noSpill = true;
  LiveRange* byKey[8] = {fx, fy, nullptr, nullptr, rx, ry, nullptr, nullptr};
  bool spilled = false;
  const bool exited = ScanGrouped({fx, fy, rx, ry}, {0, 1}, byKey, &spilled);
  ASSERT_FALSE(exited) << "code " << context->resultCode;
  EXPECT_TRUE(spilled);
  EXPECT_TRUE(fx->spilled);
  EXPECT_TRUE(fy->spilled);
  EXPECT_EQ(Segments(fy), (Segs{{0, 1}})) << "cut before it comes back";
  EXPECT_EQ(fy->spillFrom, 1);
  EXPECT_EQ(rx->reg, 0);
  EXPECT_EQ(ry->reg, 0);
}

// One register. The grouped value v (x and y in one register) gives way to r, a lone x that must
// keep a register: v leaves with both components, since a grouped value is never half in its
// register and half in its slot.
TEST_F(IntervalScan_, AGroupedVictimGivesWayWithEveryComponent) {
  LiveRange* vx = Range(0, {{0, 20}});
  LiveRange* vy = Range(1, {{0, 20}});
  LiveRange* r = Range(4, {{5, 10}});
  r->noSpill = true;
  LiveRange* byKey[8] = {vx, vy, nullptr, nullptr, r, nullptr, nullptr, nullptr};
  bool spilled = false;
  const bool exited = ScanGrouped({vx, vy, r}, {0}, byKey, &spilled);
  ASSERT_FALSE(exited) << "code " << context->resultCode;
  EXPECT_TRUE(spilled);
  EXPECT_TRUE(vx->spilled);
  EXPECT_TRUE(vy->spilled) << "the y component leaves with x";
  EXPECT_EQ(r->reg, 0);
}

// A partial write tied to an input: the input's component stays in its fixed register, and the
// written components join it there when they fit, else go where they fit without moving it.
TEST_F(IntervalScan_, AGroupedValueKeepsItsFixedComponentInPlace) {
  for (const bool blocked : {false, true}) {
    LiveRange* w = Range(3, {{0, 6}}, true, 2);
    LiveRange* x = Range(0, {{2, 6}});
    LiveRange* y = Range(1, {{2, 6}});
    LiveRange* z = Range(2, {{2, 6}});
    LiveRange* other = blocked ? Range(4, {{0, 6}}, true, 2) : nullptr;  // register 2's x, fixed
    LiveRange* byKey[8] = {x, y, z, w, other, nullptr, nullptr, nullptr};
    std::vector<LiveRange*> order{w};
    if (other) order.push_back(other);
    order.insert(order.end(), {x, y, z});
    bool spilled = true;
    ASSERT_FALSE(ScanGrouped(order, {0}, byKey, &spilled, 3)) << "code " << context->resultCode;
    EXPECT_FALSE(spilled);
    EXPECT_EQ(w->reg, 2) << "the fixed component moved" << (blocked ? " (register 2 taken)" : "");
    const int32_t expected = blocked ? 0 : 2;
    for (LiveRange* c : {x, y, z}) EXPECT_EQ(c->reg, expected) << (blocked ? "register 2 taken" : "register 2 free");
  }
}

}  // namespace

#include "regalloc_fixture.h"

namespace {

struct IntervalRanges_ : AllocFixture {
  GrowArray* ranges = nullptr;
  GrowArray* fixedRanges = nullptr;
  IrBlock* b = nullptr;
  int32_t count = 0;
  void SetUp() override {
    AllocFixture::SetUp();
    context->graph = g;
    b = Block();
    Edge(g->entryBlock, b);
  }
  void Build() {
    ranges = GrowArray::Create(context->PassArena(), 4);
    fixedRanges = GrowArray::Create(context->PassArena(), 4);
    count = g->BuildLiveRanges(ranges, fixedRanges);
    g->valueCount = count / 4;
    context->target->ComputeLiveness(nullptr, g, 0, *context);
    g->BuildSegments(ranges, count);
  }
  LiveRange* Of(int32_t key) const { return LiveRange::LookupByKey(ranges, key); }
  void TearDown() override {
    if (ranges) {
      for (uint32_t k = 0; k < ranges->size; ++k) LiveRange::Destroy(reinterpret_cast<LiveRange*>(ranges->data[k]));
      for (GrowArray* a : {ranges, fixedRanges}) {
        context->PassArena()->Free(a->data);
        context->PassArena()->Free(a);
      }
    }
    g->FreeBlockLiveSets();
    context->graph = nullptr;
    AllocFixture::TearDown();
  }
  static std::vector<std::pair<int32_t, int32_t>> Segments(const LiveRange* r) {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (uint32_t k = 0; r && k < r->SegmentCount(); ++k) out.push_back({r->SegmentAt(k)->start, r->SegmentAt(k)->end});
    return out;
  }
};

TEST_F(IntervalRanges_, AValueWrittenInTwoComponentsMakesTwoRanges) {
  IrInst* v = Def(b, 0x3);                          // position 0, writes x and y
  IrInst* w = Def(b, 0x1, {{v, kSelReplicateX}});   // 1, reads v.x
  Use(b, {{w, kSelReplicateX}, {v, MakeSelector(1, 1, 1, 1)}});  // 2, reads w.x and v.y
  Build();
  EXPECT_EQ(count, 8);  // two values
  EXPECT_EQ(ranges->size, 3u);
  EXPECT_EQ(Segments(Of(0)), (Segs{{0, 1}}));  // v.x up to its reader
  EXPECT_EQ(Segments(Of(1)), (Segs{{0, 2}}));  // v.y
  EXPECT_EQ(Of(2), nullptr);                   // v's z and w never occupy a register
  EXPECT_EQ(Of(3), nullptr);
  EXPECT_EQ(Segments(Of(4)), (Segs{{1, 2}}));
  EXPECT_EQ(ValueOf(w), 1);
}

TEST_F(IntervalRanges_, AFixedRangeKeepsItsHoleAndAnotherRangeUsesIt) {
  IrInst* f1 = Fixed(b, 0, 0x1);                          // 0
  IrInst* a = Def(b, 0x1, {{f1, kSelReplicateX}});        // 1: f1's last read
  IrInst* f2 = Fixed(b, 0, 0x1);                          // 2: the register again, reading a
  Read(f2, a, kSelReplicateX);
  Use(b, {{f2, kSelReplicateX}});                         // 3
  Build();
  ASSERT_EQ(fixedRanges->size, 1u);
  LiveRange* f = Of(0);
  ASSERT_TRUE(f && f->fixed);
  EXPECT_EQ(f->members->size, 2u);
  EXPECT_EQ(Segments(f), (Segs{{0, 1}, {2, 3}}));
  EXPECT_EQ(Segments(Of(4)), (Segs{{1, 2}}));
  // One register: a fits into the fixed range's hole.
  GrowArray* sorted = GrowArray::Create(context->PassArena(), 2);
  sorted->Append(reinterpret_cast<uintptr_t>(f));
  sorted->Append(reinterpret_cast<uintptr_t>(Of(4)));
  IntervalScan s;
  s.Construct(*context, sorted, 1);
  EXPECT_FALSE(s.ScanAssign());
  s.Destroy();
  EXPECT_EQ(Of(4)->reg, 0);
  context->PassArena()->Free(sorted->data);
  context->PassArena()->Free(sorted);
}

// A subroutine laid out after the main program returns a value read after its call: the value's
// range reaches back from its definition to the end of the call block, where the call writes it.
TEST_F(IntervalRanges_, AReturnedValueIsLiveFromTheEndOfItsCallBlock) {
  IrInst* a = Def(b, 0x1);                                  // 0
  auto* call = IrBlock::New<CallBlock>(*context, 1u);
  g->InsertBlockAfter(b, call);
  IrInst* arg = Def(call, 0x1, {{a, kSelReplicateX}});      // 1: the copies in front of the call
  IrInst* other = Def(call, 0x1, {{a, kSelReplicateX}});    // 2: read after the call
  IrBlock* ret = Block();
  Use(ret, {{other, kSelReplicateX}});                      // 3
  auto* entry = SubrEntryBlock::Construct(*context, 1u);
  g->InsertBlockAfter(ret, entry);
  IrBlock* body = Block();
  auto* exit = SubrExitBlock::Construct(*context);
  g->InsertBlockAfter(body, exit);
  IrInst* x = Def(body, 0x1, {{arg, kSelReplicateX}});      // 4: the subroutine's result
  IrInst* use = ret->endMarker->PrevInst();
  Read(use, x, kSelReplicateX);
  entry->partner = exit;
  entry->callers = GrowArray::Create(context->ShaderArena(), 1);
  entry->callers->Append(reinterpret_cast<uintptr_t>(call));
  call->callee = entry;
  for (IrBlock* in : {static_cast<IrBlock*>(entry), body, static_cast<IrBlock*>(exit)}) in->functionEntry = entry;
  Edge(b, call);
  Edge(call, ret);
  Edge(entry, body);
  Edge(body, exit);
  Build();
  EXPECT_TRUE(static_cast<BitVector*>(exit->liveOut)->Test(4u * uint32_t(ValueOf(x))))
      << "the exit returns to the block after the call";
  EXPECT_EQ(Segments(Of(4 * ValueOf(x))), (Segs{{2, 5}}));
  EXPECT_EQ(Segments(Of(4 * ValueOf(arg))), (Segs{{1, 4}})) << "the argument lives into the subroutine";
  EXPECT_EQ(Segments(Of(4 * ValueOf(other))), (Segs{{2, 5}})) << "live across the call: through the subroutine too";
}

}  // namespace

#include <random>

namespace {

struct IntervalAllocate_ : AllocFixture {
  std::vector<IrInst*> defs;  // in program order, with the register each fixed one names
  std::vector<int32_t> fixedReg;
  void SetUp() override {
    AllocFixture::SetUp();
    context->graph = g;
    context->registerStrategy = 1;
  }
  void TearDown() override {
    context->graph = nullptr;
    AllocFixture::TearDown();
  }
  static uint32_t Mask(const IrInst* i) {
    uint32_t m = 0;
    for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(i->DestWritesComponent(c)) << c;
    return m;
  }
  // Straight-line code over two blocks: values read earlier ones in written components, some are
  // fixed to a register, and a last reader keeps a few alive to the end.
  std::vector<IrInst*> Program(uint32_t seed, int32_t values) {
    std::mt19937 rng(seed);
    IrBlock* b1 = Block();
    IrBlock* b2 = Block();
    Edge(g->entryBlock, b1);
    Edge(b1, b2);
    std::vector<IrInst*> order;
    for (int32_t k = 0; k < values; ++k) {
      IrBlock* b = k < values / 2 ? b1 : b2;
      uint32_t mask = 1 + rng() % 15;
      IrInst* d;
      if (rng() % 8 == 0) {
        int32_t reg = 10 + int32_t(rng() % 3);
        d = Fixed(b, reg, mask);
        fixedReg.push_back(reg);
      } else {
        d = Def(b, mask);
        fixedReg.push_back(-1);
      }
      for (uint32_t s = 0, n = defs.empty() ? 0 : rng() % 3; s < n; ++s) {
        IrInst* src = defs[rng() % defs.size()];
        uint32_t m = Mask(src), c = 0;
        for (uint32_t pick = rng() % 4; !(m >> c & 1) || pick--;) c = (c + 1) % 4;
        Read(d, src, MakeSelector(uint8_t(c), uint8_t(c), uint8_t(c), uint8_t(c)));
      }
      defs.push_back(d);
      order.push_back(d);
    }
    std::vector<std::pair<IrInst*, uint32_t>> keep;
    for (size_t k = 0; k < defs.size(); k += 3) keep.push_back({defs[k], kSelIdentity});
    order.push_back(Use(b2, keep));
    return order;
  }
  // A register component written while another value still needs what it holds there.
  static int Conflicts(const std::vector<IrInst*>& order) {
    int found = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      IrInst* d = order[k];
      if (!d->IsAllocatableDef()) continue;
      for (size_t j = 0; j < k; ++j) {
        IrInst* v = order[j];
        if (!v->IsAllocatableDef() || v->ops[0].number != d->ops[0].number) continue;
        // Two writes of one fixed register are the program's own choice.
        if (v->TestFlag(kInstPrecoloured) && d->TestFlag(kInstPrecoloured)) continue;
        uint32_t shared = Mask(v) & Mask(d);
        for (size_t r = k + 1; r < order.size(); ++r)
          for (uint32_t s = 1; s <= order[r]->sourceCount; ++s) {
            if (order[r]->SourceDef(s) != v) continue;
            for (uint32_t q = 0; q < 4; ++q)
              if (uint32_t c = order[r]->Operand(s)->selector[q]; c < 4 && (shared >> c & 1)) ++found;
          }
      }
    }
    return found;
  }
};

TEST_F(IntervalAllocate_, SeededProgramsGetRegistersThatNeverOverlap) {
  // Few registers, so that they are reused; a program the scan cannot place without spill code
  // ends with code 3 and is counted apart.
  target.temps = 6;
  int allocated = 0, refused = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    defs.clear();
    fixedReg.clear();
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    BumpArena* arena = context->ShaderArena();
    g->unusedRegs = BitVector::Create(128, arena);
    std::memset(g->unusedRegs->words, 0xFF, 16);
    std::vector<IrInst*> order = Program(seed, 14);
    bool ok = false;
    if (Exits([&] { ok = g->AllocateRegistersIterative(); })) {
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      context->resultCode = 0;
      ++refused;
      continue;
    }
    ASSERT_TRUE(ok);
    ++allocated;
    EXPECT_EQ(Conflicts(order), 0);
    for (size_t k = 0; k < defs.size(); ++k) {
      if (fixedReg[k] >= 0) EXPECT_EQ(defs[k]->ops[0].number, fixedReg[k]);  // fixed values keep theirs
      else EXPECT_LT(defs[k]->ops[0].number, target.temps);                  // nothing past the limit
      EXPECT_GE(defs[k]->ops[0].number, 0);
    }
  }
  EXPECT_GT(allocated, 20) << refused << " refused";
}

TEST_F(IntervalAllocate_, AComponentStaysInItsPlaceAndAGroupedValueTakesOneRegister) {
  target.temps = 4;
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* xy = Def(b, 0x3);
  IrInst* z = Def(b, 0x4);  // another component: may share xy's register
  IrInst* x = Def(b, 0x1);  // x is taken in register 0: the next one
  Use(b, {{xy, kSelIdentity}, {z, kSelIdentity}, {x, kSelIdentity}});
  ASSERT_TRUE(g->AllocateRegistersIterative());
  EXPECT_EQ(xy->ops[0].number, 0);
  EXPECT_EQ(z->ops[0].number, 0);
  EXPECT_EQ(x->ops[0].number, 1);
  EXPECT_FALSE(g->IsPhysRegUnused(0));
  EXPECT_FALSE(g->IsPhysRegUnused(1));
  EXPECT_TRUE(g->IsPhysRegUnused(2));
}

TEST_F(IntervalAllocate_, MoreLiveThanTheRegistersHoldWithoutSpillCodeEndsWithCode3) {
  target.temps = 8;
  context->spillIterationLimit = 4;
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  std::vector<std::pair<IrInst*, uint32_t>> all;
  for (int k = 0; k < 9; ++k) all.push_back({Def(b, 0xF), kSelIdentity});  // nine registers at once
  Use(b, all);
  EXPECT_TRUE(Exits([&] { g->AllocateRegistersIterative(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

}  // namespace
