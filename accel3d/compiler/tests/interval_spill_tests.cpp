// Spill code of register strategy 1 on a hardware target: the range that gives way is stored once
// after its definition and read back in front of the reader past its cut, and the next round
// places everything.
#include <gtest/gtest.h>

#include "hw_regalloc_fixture.h"

namespace {

constexpr uint32_t kOpScratchRead = 176;
constexpr uint32_t kOpScratchStore = 177;
constexpr uint32_t kX = MakeSelector(0, 4, 4, 4);

struct IntervalSpill : HwAllocFixture {
  void SetUp() override {
    HwAllocFixture::SetUp();
    context->registerStrategy = 1;
  }
  std::vector<IrInst*> All(IrBlock* b, uint32_t opcode) {
    std::vector<IrInst*> out;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked) && i->Opcode() == opcode) out.push_back(i);
    return out;
  }
};

// Two registers, three x components live at the middle reader: the one that lives longest (lng)
// is cut after its definition and read back for its last reader only.
TEST_F(IntervalSpill, TheLongestLivingRangeIsStoredOnceAndReloadedForItsLateReader) {
  target.temps = 2;
  IrBlock* b = Block();
  IrInst* in = Make(b, kTestOpAlu, 0, 1, 0x1);  // an input fixed to register 1
  in->SetFlag(kInstPrecoloured);
  IrInst* lng = Def(b, 0x1);
  IrInst* p = Def(b, 0x1, {{in, kX}});
  IrInst* q = Def(b, 0x1);
  IrInst* mid = Def(b, 0x1, {{p, kX}, {q, kX}});
  IrInst* last = Use(b, {{lng, kX}, {mid, kX}});
  bool ok = false;
  ASSERT_FALSE(Exits([&] { ok = g->AllocateRegistersIterative(); })) << "code " << context->resultCode;
  ASSERT_TRUE(ok);
  auto stores = All(b, kOpScratchStore);
  auto reloads = All(b, kOpScratchRead);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(stores[0]->SourceDef(1), lng);
  EXPECT_EQ(stores[0]->PrevInst(), lng) << "right after the defining group";
  EXPECT_EQ(stores[0]->SourceDef(2), reloads[0]->SourceDef(2)) << "one slot for both";
  EXPECT_EQ(reloads[0]->NextInst(), last) << "in front of the reader";
  EXPECT_EQ(last->SourceDef(1), reloads[0]);
  EXPECT_EQ(mid->SourceDef(1), p) << "values that kept their register are read as before";
  EXPECT_TRUE(lng->TestFlag(kInstSpillCode)) << "a later round never spills it again";
  EXPECT_TRUE(reloads[0]->TestFlag(kInstSpillCode));
  EXPECT_EQ(g->spillStoreCounter, 1);
  EXPECT_EQ(in->ops[0].number, 1) << "the fixed input keeps its register through the rounds";
  for (IrInst* d : {lng, p, q, mid, reloads[0]}) {
    EXPECT_GE(d->ops[0].number, 0);
    EXPECT_LT(d->ops[0].number, 2);
  }
  EXPECT_NE(p->ops[0].number, q->ops[0].number);
  EXPECT_NE(reloads[0]->ops[0].number, mid->ops[0].number);
}

// A reader whose opcode takes its source in one piece, reading a value that two writes assembled,
// reads a copy made in front of its group (and so does its tie to that value); an ordinary reader
// reads the chain itself.
TEST_F(IntervalSpill, AnAssembledSourceOfAnExportLikeReaderIsCopiedInFrontOfIt) {
  for (bool assembled : {true, false}) {
    SCOPED_TRACE(assembled ? "property 0x20000" : "no property");
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    rows[kTestOpRead].flags = assembled ? 0x20000u : 0u;
    IrBlock* b = Block();
    IrInst* x = Def(b, 0x1);
    IrInst* xy = Def(b, 0x2);
    xy->SetTrailingSource(x, false);  // y written over x's value: one chain
    Def(b, 0x1);
    IrInst* reader = Use(b, {{xy, MakeSelector(0, 1, 4, 4)}});
    reader->SetTrailingSource(xy, false);  // a tie to the same value reads the copy too
    bool ok = false;
    ASSERT_FALSE(Exits([&] { ok = g->AllocateRegistersIterative(); })) << "code " << context->resultCode;
    ASSERT_TRUE(ok);
    IrInst* read = reader->SourceDef(1);
    if (!assembled) {
      EXPECT_EQ(read, xy);
      continue;
    }
    ASSERT_NE(read, xy);
    EXPECT_EQ(read->Opcode(), 48u);
    EXPECT_EQ(read->NextInst(), reader) << "in front of the reader's group";
    EXPECT_EQ(read->SourceDef(1), xy);
    EXPECT_EQ(reader->TrailingSourceDef(), read);
    EXPECT_TRUE(read->DestWritesComponent(0) && read->DestWritesComponent(1));
    EXPECT_FALSE(read->DestWritesComponent(2) || read->DestWritesComponent(3));
    EXPECT_TRUE(read->TestFlag(kInstGroupHead));
    EXPECT_EQ(x->ops[0].number, xy->ops[0].number) << "the chain keeps one register";
  }
}

// A value assembled by two writes that gives way as a whole: both writes are stored into the one
// slot, each with the component it writes, so the reload of either component finds it there.
TEST_F(IntervalSpill, EveryWriteOfASpilledChainIsStored) {
  target.temps = 3;
  target.featureWord = 0x8000000;  // reloads write what is read: a whole read needs no picks
  IrBlock* b = Block();
  IrInst* p = Def(b, 0xF);
  IrInst* q = Def(b, 0xF);
  IrInst* r = Def(b, 0xF);
  IrInst* x = Def(b, 0x1);  // finds every register taken
  IrInst* xy = Def(b, 0x2);
  xy->SetTrailingSource(x, false);
  IrInst* pqr = Def(b, 0xF, {{p, kSelIdentity}, {q, kSelIdentity}, {r, kSelIdentity}});
  IrInst* reader = Use(b, {{xy, MakeSelector(0, 1, 4, 4)}});
  Use(b, {{pqr, kSelIdentity}});
  bool ok = false;
  ASSERT_FALSE(Exits([&] { ok = g->AllocateRegistersIterative(); })) << "code " << context->resultCode;
  ASSERT_TRUE(ok);
  std::vector<IrInst*> stores = All(b, kOpScratchStore);
  auto storedBy = [&](const IrInst* d) {
    for (IrInst* st : stores)
      if (st->SourceDef(1) == d) return st;
    return static_cast<IrInst*>(nullptr);
  };
  ASSERT_NE(reader->SourceDef(1), xy) << "the chain was spilled";
  IrInst* sx = storedBy(x);
  IrInst* sy = storedBy(xy);
  ASSERT_TRUE(sx && sy);
  EXPECT_EQ(sx->SourceDef(2), sy->SourceDef(2)) << "one slot for the value";
  EXPECT_TRUE(sx->DestWritesComponent(0));
  EXPECT_FALSE(sx->DestWritesComponent(1));
  EXPECT_TRUE(sy->DestWritesComponent(1));
  EXPECT_FALSE(sy->DestWritesComponent(0)) << "the second write leaves x as the first stored it";
}

// Two registers, two phis each with its two copies holding one, and a third value live beside
// them: nothing but a phi can give way. The phi whose reader comes last goes to its slot as a
// whole (a store after each copy, a reload for the reader); with a reader the spill walk cannot
// rewrite, no value can give way and the compile ends with code 3.
TEST_F(IntervalSpill, APhiWithItsCopiesGoesToItsSlotAsAWholeWhenNothingElseGivesWay) {
  for (bool rewritable : {true, false}) {
    SCOPED_TRACE(rewritable ? "ordinary readers" : "readers the walk skips");
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    target.temps = 2;
    target.featureWord = 0x8000000;  // reloads write what is read: a whole read needs no picks
    IrBlock* b = Block();
    auto phiValue = [&](IrInst** copies) {
      IrInst* x = Def(b, 0xF);
      const int32_t number = nextValue++;
      for (int k = 0; k < 2; ++k) {
        copies[k] = Move(b, x);
        copies[k]->ops[0].number = number;
        copies[k]->SetFlag(kInstPhiCopy);
      }
      IrInst* phi = Make(b, kIrOpPhi, 0, number, 0xF);
      Read(phi, copies[0], kSelIdentity);
      Read(phi, copies[1], kSelIdentity);
      return phi;
    };
    IrInst* copiesA[2];
    IrInst* copiesB[2];
    IrInst* phiA = phiValue(copiesA);
    IrInst* phiB = phiValue(copiesB);
    IrInst* t = Def(b, 0xF);
    Use(b, {{t, kSelIdentity}});
    IrInst* readA = Use(b, {{phiA, kSelIdentity}});
    IrInst* readB = Use(b, {{phiB, kSelIdentity}});
    if (!rewritable)
      for (IrInst* r : {readA, readB}) r->SetFlag(kInstAuxiliary);
    bool ok = false;
    const bool exited = Exits([&] { ok = g->AllocateRegistersIterative(); });
    if (!rewritable) {
      EXPECT_TRUE(exited);
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      continue;
    }
    ASSERT_FALSE(exited) << "code " << context->resultCode;
    ASSERT_TRUE(ok);
    EXPECT_EQ(readA->SourceDef(1), phiA) << "the phi that ends first keeps its register";
    IrInst* reload = readB->SourceDef(1);
    ASSERT_EQ(reload->Opcode(), kOpScratchRead);
    for (IrInst* c : copiesB) {
      IrInst* store = c->NextInst();
      ASSERT_EQ(store->Opcode(), kOpScratchStore) << "a store right after each copy";
      EXPECT_EQ(store->SourceDef(1), c);
      EXPECT_EQ(store->SourceDef(2), reload->SourceDef(2)) << "one slot for the phi";
      EXPECT_TRUE(c->TestFlag(kInstSpillCode));
    }
    for (IrInst* d : {copiesA[0], copiesA[1], copiesB[0], copiesB[1], phiA, reload, t}) {
      EXPECT_GE(d->ops[0].number, 0);
      EXPECT_LT(d->ops[0].number, 2);
    }
    EXPECT_EQ(copiesA[0]->ops[0].number, phiA->ops[0].number) << "the kept phi and its copies share a register";
    EXPECT_EQ(copiesA[1]->ops[0].number, phiA->ops[0].number);
    EXPECT_NE(t->ops[0].number, phiA->ops[0].number);
  }
}

// One register: a two-component write that nothing reads needs it while a longer value holds it.
// Cut, the write would leave nothing to reload and every round would be the same until the
// limit; it takes the register and the longer value goes to its slot.
TEST_F(IntervalSpill, AWriteNothingReadsTakesTheRegisterOfAValueThatLivesOn) {
  target.temps = 1;
  target.featureWord = 0x8000000;  // reloads write what is read: a whole read needs no picks
  IrBlock* b = Block();
  IrInst* kept = Def(b, 0x3);
  IrInst* dead = Def(b, 0x3);
  IrInst* last = Use(b, {{kept, MakeSelector(0, 1, 4, 4)}});
  bool ok = false;
  ASSERT_FALSE(Exits([&] { ok = g->AllocateRegistersIterative(); })) << "code " << context->resultCode;
  ASSERT_TRUE(ok);
  auto stores = All(b, kOpScratchStore);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->SourceDef(1), kept);
  ASSERT_NE(last->SourceDef(1), kept);
  EXPECT_EQ(last->SourceDef(1)->Opcode(), kOpScratchRead);
  EXPECT_EQ(last->SourceDef(1)->NextInst(), last) << "read back in front of its reader";
  EXPECT_EQ(dead->ops[0].number, 0);
}

}  // namespace

#include <cstdio>
#include <map>
#include <random>
#include <tuple>

namespace {

// Seeded straight-line programs on four registers (every third on three, where fixed inputs must
// give way), two inputs fixed to registers 0 and 1 and
// read to the end, and in some a later write of register 1: the allocated program is run over
// the register file and the slots, and every lane a source reads must hold what its writer put
// there before allocation.
struct IntervalSeeded_ : IntervalSpill {
  using Identity = std::pair<const IrInst*, uint32_t>;  // the writer and its component
  std::map<std::tuple<const IrInst*, uint32_t, uint32_t>, Identity> expected;  // by reader, source, lane
  std::vector<IrBlock*> order;
  std::vector<std::pair<IrInst*, int32_t>> fixed;

  static uint32_t Mask(const IrInst* i) {
    uint32_t m = 0;
    for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(i->DestWritesComponent(c)) << c;
    return m;
  }
  template <class F>
  void ForEach(F f) {
    for (IrBlock* b : order)
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
        if (i->TestFlag(kInstLinked)) f(i);
  }
  static bool Trailing(const IrInst* i, uint32_t s) { return i->TestFlag(kInstTrailingSource) && s == i->sourceCount; }
  IrInst* Fixed(IrBlock* b, int32_t reg, uint32_t mask) {
    IrInst* i = Make(b, kTestOpAlu, 0, reg, mask);
    i->SetFlag(kInstPrecoloured);
    g->MarkPhysRegUsed(uint32_t(reg));
    fixed.push_back({i, reg});
    return i;
  }

  void Program(uint32_t seed, int32_t values, bool rewrite) {
    std::mt19937 rng(seed);
    order = {Block(), Block()};
    IrBlock::AddSuccessor(g->entryBlock, order[0]);
    IrBlock::AddSuccessor(order[0], order[1]);
    std::vector<IrInst*> defs, live;
    const int32_t rewriteAt = rewrite ? values / 2 + int32_t(rng() % uint32_t(values / 2)) : -1;
    for (int32_t k = 0; k < values; ++k) {
      IrBlock* b = order[k < values / 2 ? 0 : 1];
      const uint32_t mask = 1 + rng() % 15;
      IrInst* d = k < 2 ? Fixed(b, k, mask) : k == rewriteAt ? Fixed(b, 1, mask) : Def(b, mask);
      for (uint32_t s = 0, n = k < 2 ? 0 : 1 + rng() % 2; s < n; ++s) {
        IrInst* src = defs[rng() % defs.size()];
        uint32_t m = Mask(src), c = 0;
        for (uint32_t pick = rng() % 4; !(m >> c & 1) || pick--;) c = (c + 1) % 4;
        Read(d, src, MakeSelector(uint8_t(c), uint8_t(c), uint8_t(c), uint8_t(c)));
      }
      // Register 1 written again: what it held before is read no more.
      if (k == rewriteAt) defs.erase(std::find(defs.begin(), defs.end(), fixed[1].first));
      defs.push_back(d);
      if (k < 2 || k % 3 == 0) live.push_back(d);
    }
    for (IrInst* d : live)
      if (std::find(defs.begin(), defs.end(), d) != defs.end()) Use(order[1], {{d, kSelIdentity}});
    Expect();
  }
  // What every lane read holds before allocation: its writer and the writer's component.
  void Expect() {
    ForEach([&](IrInst* i) {
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        for (uint32_t q = 0; q < 4 && !Trailing(i, s); ++q) {
          uint32_t c = i->Operand(s)->selector[q], at = 0;
          const IrInst* w = c < 4 && i->SourceDef(s) ? IrInst::FindChannelDef(i->SourceDef(s), c, &at) : nullptr;
          if (w && w->IsAllocatableDef()) expected[{i, s, q}] = {w, at};
        }
    });
  }

  // Runs the allocated program: answers the lanes read that do not hold their writer's value.
  // Moves the allocator made copy what they read; reloads take what the store put in the slot.
  int Mismatches() {
    std::map<std::pair<int32_t, uint32_t>, Identity> regs;
    std::map<std::pair<const IrInst*, uint32_t>, Identity> slots;
    auto lane = [&](IrInst* i, uint32_t s, uint32_t q, Identity* out) {
      uint32_t c = i->Operand(s)->selector[q], at = 0;
      IrInst* w = c < 4 && i->SourceDef(s) ? IrInst::FindChannelDef(i->SourceDef(s), c, &at) : nullptr;
      if (!w || !w->IsAllocatableDef()) return false;
      *out = regs[{w->ops[0].number, at}];
      return true;
    };
    int bad = 0;
    ForEach([&](IrInst* i) {
      if (i->Opcode() == kOpScratchStore) {
        for (uint32_t c = 0; c < 4; ++c) {
          Identity held{};
          if (i->DestWritesComponent(c) && lane(i, 1, c, &held)) slots[{i->SourceDef(2), c}] = held;
        }
        return;
      }
      for (uint32_t s = 1; s <= i->sourceCount; ++s)
        for (uint32_t q = 0; q < 4 && !Trailing(i, s); ++q) {
          auto want = expected.find({i, s, q});
          Identity held{};
          if (want != expected.end() && (!lane(i, s, q, &held) || held != want->second)) ++bad;
        }
      if (!i->IsAllocatableDef()) return;
      for (uint32_t c = 0; c < 4; ++c) {
        if (!i->DestWritesComponent(c)) continue;
        Identity v{i, c};
        if (i->Opcode() == kOpScratchRead) v = slots[{i->SourceDef(2), c}];
        else if (i->Opcode() == kTestOpMove) lane(i, 1, c, &v);
        regs[{i->ops[0].number, c}] = v;
      }
    });
    return bad;
  }
};

TEST_F(IntervalSeeded_, SpilledProgramsReadWhatTheirWritersPutThere) {
  int allocated = 0, refused = 0, spilling = 0, fixedStored = 0, reloads = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    expected.clear();
    fixed.clear();
    target.temps = seed % 3 == 0 ? 3 : 4;
    Program(seed, 18, seed % 2 == 0);
    bool ok = false;
    if (Exits([&] { ok = g->AllocateRegistersIterative(); })) {
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      ++refused;
      continue;
    }
    ASSERT_TRUE(ok);
    ++allocated;
    EXPECT_EQ(Mismatches(), 0);
    for (auto& [d, reg] : fixed) EXPECT_EQ(d->ops[0].number, reg) << "a fixed value keeps its register";
    bool spilled = false, stored = false;
    ForEach([&](IrInst* i) {
      if (i->IsAllocatableDef()) {
        EXPECT_GE(i->ops[0].number, 0);
        EXPECT_LT(i->ops[0].number, target.temps) << "nothing past the limit";
      }
      spilled = spilled || i->Opcode() == kOpScratchRead;
      reloads += i->Opcode() == kOpScratchRead;
      if (i->Opcode() == kOpScratchStore)
        for (auto& [d, reg] : fixed) stored = stored || i->SourceDef(1) == d;
    });
    spilling += spilled;
    fixedStored += stored;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GE(spilling, 20);
  EXPECT_GE(fixedStored, 5) << "fixed inputs that gave way went to their slots";
  std::printf("strategy 1, seeded programs on 3 and 4 registers: %d allocated (%d spilling, %d reloads, %d storing a fixed value), %d ended with code 3\n",
              allocated, spilling, reloads, fixedStored, refused);
}

}  // namespace

namespace {

// One register: the fixed input f gives way to a (nothing else can), goes to its slot after its
// group and comes back for its late reader; the later write of the same register is a value of
// its own that keeps the register and is read where it stands.
TEST_F(IntervalSeeded_, AFixedInputThatGivesWayIsStoredAndItsRegistersLaterWriteKeepsIt) {
  target.temps = 1;
  IrBlock* b = Block();
  order = {b};
  IrBlock::AddSuccessor(g->entryBlock, b);
  IrInst* f = Fixed(b, 0, 0x1);
  IrInst* a = Def(b, 0x1);
  Use(b, {{a, kX}});
  IrInst* late = Use(b, {{f, kX}});
  IrInst* again = Fixed(b, 0, 0x1);
  IrInst* last = Use(b, {{again, kX}});
  Expect();
  bool ok = false;
  ASSERT_FALSE(Exits([&] { ok = g->AllocateRegistersIterative(); })) << "code " << context->resultCode;
  ASSERT_TRUE(ok);
  EXPECT_EQ(Mismatches(), 0);
  auto stores = All(b, kOpScratchStore);
  auto reloads = All(b, kOpScratchRead);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(stores[0]->SourceDef(1), f);
  EXPECT_EQ(stores[0]->PrevInst(), f) << "right after the input's group";
  EXPECT_EQ(late->SourceDef(1), reloads[0]);
  EXPECT_EQ(reloads[0]->NextInst(), late);
  EXPECT_EQ(last->SourceDef(1), again) << "the later write is not reloaded";
  for (IrInst* d : {f, again, a, reloads[0]}) EXPECT_EQ(d->ops[0].number, 0);
}

// Two registers: r must keep one while an input holds register 0 and t register 1, and register
// 1 is fixed again (f) inside r's life. Handing r t's register would leave f without it: the
// fixed input gives way instead, and the program still reads what its writers put there.
TEST_F(IntervalSeeded_, ARegisterAFixedRangeTakesBackInsideTheTakersLifeIsNotHandedOver) {
  target.temps = 2;
  IrBlock* b = Block();
  order = {b};
  IrBlock::AddSuccessor(g->entryBlock, b);
  IrInst* in = Fixed(b, 0, 0x1);
  IrInst* t = Def(b, 0x1);
  IrInst* r = Def(b, 0x1);
  r->flags[1] |= 0x1;  // no-spill: r keeps a register
  Use(b, {{t, kX}});
  IrInst* f = Fixed(b, 1, 0x1);
  Use(b, {{r, kX}, {f, kX}});
  Use(b, {{in, kX}});
  Expect();
  bool ok = false;
  ASSERT_FALSE(Exits([&] { ok = g->AllocateRegistersIterative(); })) << "code " << context->resultCode;
  ASSERT_TRUE(ok);
  EXPECT_EQ(Mismatches(), 0);
  EXPECT_EQ(f->ops[0].number, 1);
  EXPECT_EQ(r->ops[0].number, 0) << "r takes the register whose fixed range does not come back";
}

}  // namespace
