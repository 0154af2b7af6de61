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
// reads a copy made in front of its group; an ordinary reader reads the chain itself.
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

}  // namespace
