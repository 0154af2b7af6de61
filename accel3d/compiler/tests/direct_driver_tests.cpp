// Register strategy 2 on small programs: values sharing an entry, partial writes, fixed inputs,
// phis with and without copies, and a register file too small for the live values.
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "regalloc_fixture.h"

namespace {

struct DirectDriver_ : AllocFixture {
  void SetUp() override {
    AllocFixture::SetUp();
    context->graph = g;
    context->registerStrategy = 2;
    std::memset(context->opcodeTable[kIrOpPhi]->flags, 0, 8);
  }
  void TearDown() override {
    context->graph = nullptr;
    AllocFixture::TearDown();
  }
  // Made first in its block, one operand per predecessor in edge order.
  IrInst* Phi(IrBlock* b, uint32_t mask, std::vector<IrInst*> operands) {
    IrInst* p = Make(b, kIrOpPhi, 0, nextValue++, mask);
    for (IrInst* o : operands) Read(p, o, kSelIdentity);
    return p;
  }
  bool Allocate() {
    return !Exits([&] { ShaderGraph::AllocateRegistersDirect(*context, g); });
  }
  static std::vector<IrInst*> Copies(IrBlock* b) {
    std::vector<IrInst*> out;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked) && i->TestFlag(kInstPhiCopy)) out.push_back(i);
    return out;
  }
};

TEST_F(DirectDriver_, ValuesSharingAnEntryGetOneRegisterInTheirOwnComponents) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* x = Def(b, 0x1);
  IrInst* y = Def(b, 0x2);
  IrInst* full = Def(b, 0xF);
  Use(b, {{x, kSelIdentity}, {y, kSelIdentity}, {full, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_EQ(Reg(x), Reg(y)) << "x and y fit one register";
  EXPECT_NE(Reg(full), Reg(x)) << "a four-component value live with them needs its own";
  EXPECT_EQ(g->allocPhase, 6);
}

TEST_F(DirectDriver_, APartialWriteKeepsItsTiedSourcesRegister) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* a = Def(b, 0x3);
  IrInst* other = Def(b, 0xF);
  IrInst* part = Def(b, 0x4);
  Read(part, a, kSelIdentity);
  part->SetFlag(kInstTrailingSource);
  Use(b, {{part, kSelIdentity}, {other, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_EQ(Reg(part), Reg(a));
  EXPECT_NE(Reg(other), Reg(a));
}

// One group: high writes w and passes x's xyz, low writes xyz and passes high's w, so both share
// x's register and low overwrites the xyz high passed. x's xyz are read after the group: they go
// to x's slot and come back, instead of the walk ending with code 3.
TEST_F(DirectDriver_, APartialWriteOverwritingWhatItsGroupPassedSendsThatToItsSlot) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* x = Def(b, 0xF);
  IrInst* low = Def(b, 0x7);
  IrInst* high = Def(b, 0x8);
  Read(high, x, kSelIdentity);
  high->SetFlag(kInstTrailingSource);
  Read(low, high, kSelIdentity);
  low->SetFlag(kInstTrailingSource);
  low->SetFlag(kInstGroupNext);
  IrInst* first = Use(b, {{low, kSelIdentity}});
  IrInst* later = Use(b, {{x, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_EQ(Reg(low), Reg(high));
  EXPECT_EQ(Reg(high), Reg(x));
  EXPECT_EQ(first->SourceDef(1), low);
  IrInst* reload = later->SourceDef(1);
  ASSERT_NE(reload, x);
  EXPECT_EQ(reload->Opcode(), 176u);
  EXPECT_EQ(reload->NextInst(), later);
  bool stored = false;
  for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
    stored |= i->TestFlag(kInstLinked) && i->Opcode() == 177 && i->SourceDef(1) == x && i->SourceDef(2) == reload->SourceDef(2);
  EXPECT_TRUE(stored) << "x's slot is written after x";
}

// An if whose else block is laid out after the join: the walk takes the else block before the
// join all the same, so the join is no loop header. The then block sends x to its slot and
// reloads it; the else block still holds x itself, so the join brings x in from neither and
// reloads it at its use.
TEST_F(DirectDriver_, AJoinIsWalkedAfterABranchLaidOutBehindIt) {
  target.temps = 2;
  IrBlock* head = Block();
  IrBlock* then = Block();
  IrBlock* join = Block();
  IrBlock* other = Block();
  Edge(g->entryBlock, head);
  Edge(head, then);
  Edge(head, other);
  Edge(then, join);
  Edge(other, join);
  IrInst* x = Def(head, 0xF);
  IrInst* a = Def(then, 0xF, {{x, kSelIdentity}});
  IrInst* b = Def(then, 0xF);
  Def(then, 0xF, {{a, kSelIdentity}, {b, kSelIdentity}});
  Use(then, {{x, kSelIdentity}});
  Use(other, {{x, kSelIdentity}});
  IrInst* last = Use(join, {{x, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  IrInst* read = last->SourceDef(1);
  EXPECT_EQ(read->Opcode(), 176u) << "x comes back from its slot at the join";
  EXPECT_EQ(read->block, join);
}

// Components nothing reads after their group are not written; a partial write, a fixed value and
// a definition nothing reads at all keep what they write.
TEST_F(DirectDriver_, DeadComponentsOfADefinitionAreNotWritten) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* wide = Def(b, 0xF);
  IrInst* tied = Def(b, 0x3);
  IrInst* part = Def(b, 0x4);
  Read(part, tied, kSelIdentity);
  part->SetFlag(kInstTrailingSource);
  IrInst* in = Fixed(b, 0, 0xF);
  IrInst* unread = Def(b, 0xF);
  Use(b, {{wide, MakeSelector(0, 2, 0, 0)}, {part, MakeSelector(2, 2, 2, 2)}, {in, MakeSelector(1, 1, 1, 1)}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  struct Row {
    const IrInst* def;
    uint32_t writes;
  } rows[] = {{wide, 0x5}, {part, 0x4}, {tied, 0x3}, {in, 0xF}, {unread, 0xF}};
  for (const Row& r : rows) {
    uint32_t m = 0;
    for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(r.def->DestWritesComponent(c)) << c;
    EXPECT_EQ(m, r.writes) << "definition " << r.def->id;
  }
}

TEST_F(DirectDriver_, AFixedInputKeepsItsRegisterAndOthersKeepOff) {
  IrBlock* b = Block();
  Edge(g->entryBlock, b);
  IrInst* in = Fixed(b, 0, 0xF);
  IrInst* v = Def(b, 0xF);
  Use(b, {{in, kSelIdentity}, {v, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_EQ(Reg(in), 0);
  EXPECT_NE(Reg(v), 0);
}

// R entries, each value four components wide, all read by one instruction: R fit; R + 1 cannot
// be in registers together whatever goes to a slot, so the allocation ends with code 3.
TEST_F(DirectDriver_, OneInstructionReadingMoreValuesThanEntriesEndsWithCodeThree) {
  for (int32_t live : {4, 5}) {
    SCOPED_TRACE(live);
    TearDown();
    SetUp();
    target.temps = 4;
    IrBlock* b = Block();
    Edge(g->entryBlock, b);
    std::vector<std::pair<IrInst*, uint32_t>> reads;
    for (int32_t k = 0; k < live; ++k) reads.push_back({Def(b, 0xF), kSelIdentity});
    Use(b, reads);
    const bool ok = Allocate();
    EXPECT_EQ(ok, live <= 4);
    if (!ok) {
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
    }
  }
}

// R + 1 values live at once, read one by one in the order they were made, the first also at the
// end: its next use is the farthest, so it goes to its slot after its definition and comes back
// in front of that last use, which reads the reload; everything fits R registers.
struct DirectSpillWalk_ : DirectDriver_ {
  IrBlock* b = nullptr;
  std::vector<IrInst*> values, uses;
  void Build(int32_t live) {
    target.temps = 4;
    b = Block();
    Edge(g->entryBlock, b);
    for (int32_t k = 0; k < live; ++k) values.push_back(Def(b, 0xF));
    for (int32_t k = 1; k < live; ++k) uses.push_back(Use(b, {{values[k], kSelIdentity}}));
    uses.push_back(Use(b, {{values[0], kSelIdentity}}));
  }
  std::vector<IrInst*> WithOpcode(uint32_t op) const {
    std::vector<IrInst*> out;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked) && i->Opcode() == op) out.push_back(i);
    return out;
  }
};

TEST_F(DirectSpillWalk_, TheFarthestNextUseIsStoredAndReloadedBeforeIt) {
  Build(5);
  ASSERT_TRUE(Allocate()) << context->resultCode;
  const std::vector<IrInst*> stores = WithOpcode(177), reloads = WithOpcode(176);
  ASSERT_EQ(stores.size(), 1u);
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(stores[0]->SourceDef(1), values[0]);
  EXPECT_EQ(stores[0]->PrevInst(), values[0]) << "the store follows the definition's group";
  EXPECT_EQ(reloads[0]->NextInst(), uses.back()) << "the reload goes in front of the use";
  EXPECT_EQ(uses.back()->SourceDef(1), reloads[0]);
  EXPECT_EQ(reloads[0]->SourceDef(2), stores[0]->SourceDef(2)) << "one slot";
  for (uint32_t c = 0; c < 4; ++c) EXPECT_TRUE(reloads[0]->DestWritesComponent(c)) << c;
  std::vector<IrInst*> all(values);
  all.push_back(reloads[0]);
  for (IrInst* i : all) {
    EXPECT_GE(Reg(i), 0);
    EXPECT_LT(Reg(i), 4);
  }
  // Values live together hold different registers: the first is dead once stored.
  for (size_t x = 1; x < values.size(); ++x)
    for (size_t y = x + 1; y < values.size(); ++y) EXPECT_NE(Reg(values[x]), Reg(values[y])) << x << " " << y;
  EXPECT_EQ(g->valueCount, int32_t(all.size())) << "the graph counts the program's values, the reload's too";
  EXPECT_EQ(g->virtualValueCount, int32_t(context->highestVirtualValue) + 2) << "the reload is a new virtual value";
}

// Every spill slot already taken: the value that must go to a slot has none, and the allocation
// ends with code 3 without storing anywhere.
TEST_F(DirectSpillWalk_, NoSpillSlotLeftEndsWithCodeThree) {
  Build(5);
  g->spareSlots = BitVector::Create(kSpillSlotCount, context->ShaderArena());
  g->spillReloads = static_cast<IrInst**>(context->ShaderArena()->AllocZeroed(kSpillSlotCount * 4, sizeof(IrInst*)));
  g->flags[0] |= kGraphSpillTables;
  EXPECT_FALSE(Allocate());
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  EXPECT_TRUE(WithOpcode(177).empty());
  EXPECT_EQ(g->spareSlots->FindFirstSet(), -1);
  for (uint32_t k = 0; k < kSpillSlotCount * 4; ++k) ASSERT_EQ(g->spillReloads[k], nullptr) << k;
}

// An if/else diamond: each arm defines the phi's operand. Where the operand's register is the
// phi's, the copy goes and the phi reads the operand; where it is not, the copy writes the phi's.
TEST_F(DirectDriver_, APhiWhoseOperandSitsInItsRegisterNeedsNoCopy) {
  IrBlock* top = Block();
  IrBlock* left = Block();
  IrBlock* right = Block();
  IrBlock* join = Block();
  Edge(g->entryBlock, top);
  Edge(top, left);
  Edge(top, right);
  Edge(left, join);
  Edge(right, join);
  IrInst* kept = Def(top, 0xF);
  // Left: the operand is made while kept is still live, so it takes a register of its own.
  IrInst* l = Def(left, 0xF);
  Use(left, {{kept, kSelIdentity}});
  // Right: kept's last read comes first, so the operand can take kept's register.
  Use(right, {{kept, kSelIdentity}});
  IrInst* r = Def(right, 0xF);
  IrInst* p = Phi(join, 0xF, {l, r});
  Use(join, {{p, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  // kept is dead at the join: the phi takes the lowest register, kept's.
  EXPECT_EQ(Reg(p), Reg(kept));
  EXPECT_NE(Reg(l), Reg(p));
  const std::vector<IrInst*> leftCopies = Copies(left), rightCopies = Copies(right);
  ASSERT_EQ(leftCopies.size(), 1u);
  EXPECT_EQ(leftCopies[0]->SourceDef(1), l);
  EXPECT_EQ(leftCopies[0]->ops[0].number, Reg(p));
  // Emission takes a kept copy's register as any definition's.
  EXPECT_TRUE(leftCopies[0]->IsAllocatableDef());
  EXPECT_EQ(g->AssignedRegister(leftCopies[0]), Reg(p));
  EXPECT_EQ(p->SourceDef(1), leftCopies[0]);
  EXPECT_EQ(Reg(r), Reg(p));
  EXPECT_TRUE(rightCopies.empty());
  EXPECT_EQ(p->SourceDef(2), r);
}


// A loop whose header has two phis fed around the back edge by the body.
struct DirectLoop_ : DirectDriver_ {
  IrBlock *pre = nullptr, *header = nullptr, *body = nullptr, *after = nullptr;
  void Build() {
    pre = Block();
    header = Block();
    body = Block();
    after = Block();
    Edge(g->entryBlock, pre);
    Edge(pre, header);
    Edge(header, body);
    Edge(body, header);
    Edge(header, after);
  }
  std::vector<IrInst*> BodyCopies() const { return Copies(body); }
};

// p2 is made first, so its copy comes first at the body's end; p1's copy reads p2's register,
// so it has to go before the copy that overwrites that register.
TEST_F(DirectLoop_, ACopyThatReadsAnotherPhisRegisterGoesBeforeTheCopyIntoIt) {
  Build();
  IrInst* a = Def(pre, 0xF);
  IrInst* b = Def(pre, 0xF);
  IrInst* p2 = Phi(header, 0xF, {b});
  IrInst* p1 = Phi(header, 0xF, {a});
  IrInst* c = Def(body, 0xF, {{p1, kSelIdentity}});
  Use(body, {{p1, kSelIdentity}});  // p1 outlives c: c takes a register of its own
  Read(p2, c, kSelIdentity);
  Read(p1, p2, kSelIdentity);
  Use(after, {{p1, kSelIdentity}, {p2, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  ASSERT_NE(Reg(p1), Reg(p2));
  const std::vector<IrInst*> copies = BodyCopies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(copies[0]->SourceDef(1), p2) << "the read of p2's register first";
  EXPECT_EQ(copies[0]->ops[0].number, Reg(p1));
  EXPECT_EQ(copies[1]->SourceDef(1), c);
  EXPECT_EQ(copies[1]->ops[0].number, Reg(p2));
}

// Two phis that swap around the loop: each copy reads the register the other writes, so one
// source is saved in a free register first. Played through in order, the copies swap the values.
TEST_F(DirectLoop_, TwoPhisThatSwapGoThroughATemporaryRegister) {
  Build();
  IrInst* a = Def(pre, 0xF);
  IrInst* b = Def(pre, 0xF);
  IrInst* p1 = Phi(header, 0xF, {a});
  IrInst* p2 = Phi(header, 0xF, {b});
  Read(p1, p2, kSelIdentity);
  Read(p2, p1, kSelIdentity);
  Use(body, {{p1, kSelIdentity}});
  Use(after, {{p1, kSelIdentity}, {p2, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  const std::vector<IrInst*> copies = BodyCopies();
  ASSERT_EQ(copies.size(), 3u);
  std::map<int32_t, const IrInst*> held = {{Reg(p1), p1}, {Reg(p2), p2}};
  for (const IrInst* copy : copies) {
    auto from = held.find(Reg(copy->SourceDef(1)));
    ASSERT_NE(from, held.end());
    EXPECT_TRUE(copy->IsAllocatableDef());
    EXPECT_EQ(g->AssignedRegister(copy), copy->ops[0].number);
    held[copy->ops[0].number] = from->second;
  }
  EXPECT_EQ(held[Reg(p1)], p2);
  EXPECT_EQ(held[Reg(p2)], p1);
  EXPECT_EQ(held.size(), 3u) << "one temporary register";
}

// The same swap beside a phi that the back edge feeds with itself: it has no copy, so nothing in
// the live sets (which skip phi edges) keeps its register busy at the body's end. The save must
// not take that register all the same, or the swap overwrites the phi's value.
TEST_F(DirectLoop_, TheSaveOfASwapKeepsOffTheRegisterOfAPhiWithoutACopy) {
  Build();
  IrInst* k = Def(pre, 0xF);
  IrInst* a = Def(pre, 0xF);
  IrInst* b = Def(pre, 0xF);
  IrInst* kept = Phi(header, 0xF, {k});
  IrInst* p1 = Phi(header, 0xF, {a});
  IrInst* p2 = Phi(header, 0xF, {b});
  Read(kept, kept, kSelIdentity);
  Read(p1, p2, kSelIdentity);
  Read(p2, p1, kSelIdentity);
  Use(body, {{p1, kSelIdentity}});
  Use(after, {{p1, kSelIdentity}, {p2, kSelIdentity}, {kept, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_EQ(kept->SourceDef(2), kept);
  const std::vector<IrInst*> copies = BodyCopies();
  ASSERT_EQ(copies.size(), 3u);
  std::map<int32_t, const IrInst*> held = {{Reg(p1), p1}, {Reg(p2), p2}, {Reg(kept), kept}};
  for (const IrInst* copy : copies) {
    auto from = held.find(Reg(copy->SourceDef(1)));
    ASSERT_NE(from, held.end());
    held[copy->ops[0].number] = from->second;
  }
  EXPECT_EQ(held[Reg(p1)], p2);
  EXPECT_EQ(held[Reg(p2)], p1);
  EXPECT_EQ(held[Reg(kept)], kept);
}

// A phi the back edge feeds with itself keeps its value in its register all round the loop, though
// nothing in the loop reads it: a value of the body must not take that register.
TEST_F(DirectLoop_, APhiThatTheBackEdgeFeedsWithItselfKeepsItsRegisterOverTheBody) {
  Build();
  IrInst* k = Def(pre, 0xF);
  IrInst* kept = Phi(header, 0xF, {k});
  Read(kept, kept, kSelIdentity);
  IrInst* x = Def(body, 0xF);
  Use(body, {{x, kSelIdentity}});
  Use(after, {{kept, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_NE(Reg(x), Reg(kept)) << "x would overwrite the value the phi carries round the loop";
  EXPECT_EQ(kept->SourceDef(2), kept) << "its operand is in its register already: no copy";
  EXPECT_TRUE(BodyCopies().empty());
}

// Four phis of a loop header on three registers: the phis are one group, so one of them finds no
// entry and lives in its slot, which each edge fills. It takes no register of its own there and
// has no copies left; the body reads it through a reload.
TEST_F(DirectLoop_, APhiWithoutAnEntryHasNoRegisterOrCopiesAndIsReadFromItsSlot) {
  target.temps = 3;
  Build();
  std::vector<IrInst*> phis, next;
  for (int k = 0; k < 4; ++k) phis.push_back(Phi(header, 0xF, {Def(pre, 0xF)}));
  for (IrInst* p : phis) next.push_back(Def(body, 0xF, {{p, kSelIdentity}}));
  for (int k = 0; k < 4; ++k) Read(phis[size_t(k)], next[size_t(k)], kSelIdentity);
  Use(after, {{phis[0], kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  int slotted = 0;
  for (size_t k = 0; k < phis.size(); ++k) {
    if (next[k]->SourceDef(1)->Opcode() != 176) continue;
    ++slotted;
    for (IrBlock* b : {pre, body})
      for (IrInst* copy : Copies(b)) EXPECT_TRUE(phis[k]->SourceDef(1) != copy && phis[k]->SourceDef(2) != copy);
    int stores = 0;
    for (IrBlock* b : {pre, body})
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
        stores += i->TestFlag(kInstLinked) && i->Opcode() == 177 && i->SourceDef(2) == next[k]->SourceDef(1)->SourceDef(2);
    EXPECT_EQ(stores, 2) << "each edge fills the slot";
  }
  EXPECT_GE(slotted, 1);
}

// The same swap on two registers, both the phis': no register is left for the save, so one
// source goes to a slot of its own and comes back into the other phi's register.
TEST_F(DirectLoop_, TwoPhisThatSwapWithNoRegisterFreeGoThroughASlot) {
  target.temps = 2;
  Build();
  IrInst* a = Def(pre, 0xF);
  IrInst* b = Def(pre, 0xF);
  IrInst* p1 = Phi(header, 0xF, {a});
  IrInst* p2 = Phi(header, 0xF, {b});
  Read(p1, p2, kSelIdentity);
  Read(p2, p1, kSelIdentity);
  IrInst* use = Use(body, {{p1, kSelIdentity}});
  Use(after, {{p1, kSelIdentity}, {p2, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  ASSERT_NE(Reg(p1), Reg(p2));
  std::map<int32_t, const IrInst*> held = {{Reg(p1), p1}, {Reg(p2), p2}};
  std::map<const IrInst*, const IrInst*> slots;
  int stores = 0, reloads = 0;
  for (IrInst* i = use->NextInst(); i != body->endMarker; i = i->NextInst()) {
    if (!i->TestFlag(kInstLinked)) continue;
    if (i->Opcode() == 177) {
      ++stores;
      slots[i->SourceDef(2)] = held[Reg(i->SourceDef(1))];
      continue;
    }
    ASSERT_TRUE(i->Opcode() == 48 || i->Opcode() == 176) << i->Opcode();
    EXPECT_TRUE(i->IsAllocatableDef());
    EXPECT_EQ(g->AssignedRegister(i), i->ops[0].number);
    EXPECT_LT(i->ops[0].number, 2);
    if (i->Opcode() == 176) {
      ++reloads;
      ASSERT_TRUE(slots.count(i->SourceDef(2))) << "the reload reads the slot the store wrote";
      held[i->ops[0].number] = slots[i->SourceDef(2)];
    } else {
      held[i->ops[0].number] = held[Reg(i->SourceDef(1))];
    }
  }
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(held[Reg(p1)], p2);
  EXPECT_EQ(held[Reg(p2)], p1);
}

// Back edges whose operands were spilled in the body: each copy's source comes back from its slot
// in front of it, into a register the copies before it may have just finished reading. Played
// through in block order from the body's start, every phi's register ends with its operand, also
// where an operand already sits in its phi's register and a reload for another copy lands there.
TEST_F(DirectLoop_, ReloadsAmongTheBackEdgeCopiesComeAfterTheCopiesThatReadTheirRegister) {
  // {registers, phis, fillers}
  for (const auto& [temps, phiCount, fillers] : {std::tuple{4, 3, 4}, std::tuple{4, 2, 4}, std::tuple{5, 3, 5},
                                                  std::tuple{4, 3, 3}, std::tuple{5, 4, 4}, std::tuple{3, 2, 2}}) {
    TearDown();
    SetUp();
    target.temps = temps;
    Build();
    std::vector<IrInst*> phis, next, filler;
    for (int k = 0; k < phiCount; ++k) phis.push_back(Phi(header, 0xF, {Def(pre, 0xF)}));
    for (IrInst* p : phis) next.push_back(Def(body, 0xF, {{p, kSelIdentity}}));
    for (int k = 0; k < fillers; ++k) filler.push_back(Def(body, 0xF, {{next[size_t(k) % next.size()], kSelIdentity}}));
    for (IrInst* f : filler) Use(body, {{f, kSelIdentity}});
    for (int k = 0; k < phiCount; ++k) Read(phis[size_t(k)], next[size_t(k)], kSelIdentity);
    Use(after, {{phis[0], kSelIdentity}});
    const std::string where = std::to_string(temps) + " registers, " + std::to_string(phiCount) + " phis, " +
                              std::to_string(fillers) + " fillers";
    ASSERT_TRUE(Allocate()) << where << ": " << context->resultCode;
    std::map<int32_t, const IrInst*> held;
    std::map<const IrInst*, const IrInst*> slots;
    for (IrInst* i = body->startMarker->NextInst(); i != body->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked)) continue;
      if (i->Opcode() == 177) {
        slots[i->SourceDef(2)] = held[Reg(i->SourceDef(1))];
      } else if (i->Opcode() == 176) {
        held[i->ops[0].number] = slots.count(i->SourceDef(2)) ? slots[i->SourceDef(2)] : nullptr;
      } else if (i->TestFlag(kInstPhiCopy)) {
        held[i->ops[0].number] = held[Reg(i->SourceDef(1))];
      } else if (i->IsAllocatableDef()) {
        held[Reg(i)] = i;
      }
    }
    for (int k = 0; k < phiCount; ++k) {
      if (Reg(phis[size_t(k)]) < 0) continue;  // a phi in its slot
      EXPECT_EQ(held[Reg(phis[size_t(k)])], next[size_t(k)]) << where << ", phi " << k;
    }
  }
}

// A post-loop phi's copies go to the header's predecessors, the body's beside the back edge's
// copies: its register is written there every time round, so it must not be a header phi's.
TEST_F(DirectLoop_, APostLoopPhiKeepsOffTheRegistersOfTheHeadersPhis) {
  pre = Block();
  auto* loop = IrBlock::New<LoopHeaderBlock>(*context);
  g->InsertBlockAfter(pre, loop);
  header = loop;
  body = Block();
  IrBlock* out = Block();
  auto* footer = IrBlock::New<PostLoopFooterBlock>(*context, loop);
  g->InsertBlockAfter(out, footer);
  Edge(g->entryBlock, pre);
  Edge(pre, header);
  Edge(header, body);
  Edge(body, header);
  Edge(header, out);
  Edge(out, footer);
  IrInst* a = Def(pre, 0x1);
  IrInst* w = Def(pre, 0xF);
  IrInst* h = Phi(header, 0x1, {a});
  IrInst* next = Def(body, 0x1, {{h, kSelIdentity}});
  Read(h, next, kSelIdentity);
  IrInst* f = Phi(footer, 0xF, {w});
  Use(footer, {{f, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  bool copiedInBody = false;
  for (IrInst* copy : BodyCopies()) copiedInBody |= copy->SourceDef(1) == w;
  EXPECT_TRUE(copiedInBody) << "the post-loop phi's copy sits at the body's end";
  EXPECT_NE(Reg(f), Reg(h)) << "the post-loop phi's copy would overwrite the header phi";
}

// A post-loop phi whose operand on the loop's exit is a header phi: its copies run in the
// header's predecessors, where the header phi does not yet have the value it leaves the loop
// with. Played through the way in and once round, the post-loop phi's register holds what the
// header phi holds when the loop is left.
TEST_F(DirectLoop_, APostLoopPhiOfAHeaderPhiTakesTheValueTheHeaderPhiLeavesWith) {
  pre = Block();
  auto* loop = IrBlock::New<LoopHeaderBlock>(*context);
  g->InsertBlockAfter(pre, loop);
  header = loop;
  body = Block();
  IrBlock* out = Block();
  auto* footer = IrBlock::New<PostLoopFooterBlock>(*context, loop);
  g->InsertBlockAfter(out, footer);
  Edge(g->entryBlock, pre);
  Edge(pre, header);
  Edge(header, body);
  Edge(body, header);
  Edge(header, out);
  Edge(out, footer);
  IrInst* a = Def(pre, 0xF);
  IrInst* h = Phi(header, 0xF, {a});
  IrInst* next = Def(body, 0xF, {{h, kSelIdentity}});
  Read(h, next, kSelIdentity);
  IrInst* f = Phi(footer, 0xF, {h});
  Use(footer, {{f, kSelIdentity}});
  ASSERT_TRUE(Allocate()) << context->resultCode;
  std::map<int32_t, const IrInst*> held;
  auto play = [&](IrBlock* b) {
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked) || i->IsPhi()) continue;
      if (i->TestFlag(kInstPhiCopy)) held[i->ops[0].number] = held[Reg(i->SourceDef(1))];
      else if (i->IsAllocatableDef()) held[Reg(i)] = i;
    }
  };
  play(pre);
  EXPECT_EQ(held[Reg(f)], a) << "left at once, the loop leaves with what came in";
  play(body);
  EXPECT_EQ(held[Reg(f)], next) << "left after one time round";
  EXPECT_EQ(held[Reg(h)], next);
}

}  // namespace

#include <random>

namespace {

// Seeded straight-line programs on four registers, most of them needing spill code. The check
// runs the allocated program over the register file and the slots: every component a source
// reads must still hold what the original program's writer put there, so a register component
// that two values live together share, or a reload of the wrong slot, shows as a mismatch.
struct DirectSeeded_ : DirectDriver_ {
  using Identity = std::pair<const IrInst*, uint32_t>;  // the writer and its component
  std::map<std::tuple<const IrInst*, uint32_t, uint32_t>, Identity> expected;  // by reader, source, lane
  std::vector<IrBlock*> order;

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

  std::vector<std::pair<IrInst*, int32_t>> Program(uint32_t seed, int32_t values) {
    std::mt19937 rng(seed);
    order = {Block(), Block()};
    Edge(g->entryBlock, order[0]);
    Edge(order[0], order[1]);
    std::vector<IrInst*> defs;
    std::vector<std::pair<IrInst*, int32_t>> fixed;
    for (int32_t k = 0; k < values; ++k) {
      IrBlock* b = order[k < values / 2 ? 0 : 1];
      const uint32_t mask = 1 + rng() % 15;
      IrInst* d = k == 0 ? Fixed(b, 3, mask) : Def(b, mask);
      if (k == 0) fixed.push_back({d, 3});
      for (uint32_t s = 0, n = defs.empty() ? 0 : 1 + rng() % 2; s < n; ++s) {
        IrInst* src = defs[rng() % defs.size()];
        uint32_t m = Mask(src), c = 0;
        for (uint32_t pick = rng() % 4; !(m >> c & 1) || pick--;) c = (c + 1) % 4;
        Read(d, src, MakeSelector(uint8_t(c), uint8_t(c), uint8_t(c), uint8_t(c)));
      }
      defs.push_back(d);
    }
    // Every third value stays live to the end, each read on its own.
    for (size_t k = 0; k < defs.size(); k += 3) Use(order[1], {{defs[k], kSelIdentity}});
    Expect();
    return fixed;
  }

  // What each lane read in the program as built must find when the allocated program runs.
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
      if (i->Opcode() == 177) {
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
        // A reload brings what its slot holds, a copy what it reads.
        Identity moved{};
        if (i->Opcode() == 176) moved = slots[{i->SourceDef(2), c}];
        else if (i->Opcode() == 48 && lane(i, 1, c, &moved)) {
        } else moved = Identity{i, c};
        regs[{i->ops[0].number, c}] = moved;
      }
    });
    return bad;
  }
};

TEST_F(DirectSeeded_, SpilledProgramsReadWhatTheirWritersPutThere) {
  int allocated = 0, refused = 0, spilling = 0, reloadsChecked = 0;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    expected.clear();
    target.temps = 4;
    const auto fixed = Program(seed, 18);
    if (!Allocate()) {
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      ++refused;
      continue;
    }
    ++allocated;
    EXPECT_EQ(Mismatches(), 0);
    for (auto& [d, reg] : fixed) EXPECT_EQ(d->ops[0].number, reg) << "a fixed value keeps its register";
    int reloads = 0;
    ForEach([&](IrInst* i) {
      if (i->IsAllocatableDef()) {
        EXPECT_GE(i->ops[0].number, 0);
        EXPECT_LT(i->ops[0].number, target.temps) << "nothing past the limit";
      }
      reloads += i->Opcode() == 176;
    });
    spilling += reloads > 0;
    reloadsChecked += reloads;
  }
  EXPECT_EQ(refused, 0) << "every program fits four registers with spill code";
  EXPECT_GE(spilling, 10);
  std::printf("strategy 2, seeded programs on 4 registers: %d allocated (%d with %d reloads), %d ended with code 3\n",
              allocated, spilling, reloadsChecked, refused);
}

// One group: a writes xyzw, part writes x and passes a's yzw, and a's x is read after the group.
// Sharing a's register, both would write x; a's yzw cannot be reloaded or copied in front of the
// group that writes them. part takes a register of its own: a reader of only the passed ones
// reads a, and a reader of part's four components reads them copied together, one copy per element.
TEST_F(DirectSeeded_, APartialWriteWhoseTiedSourceItsGroupWritesReadsThroughSplitCopies) {
  order = {Block()};
  IrBlock* b = order[0];
  Edge(g->entryBlock, b);
  IrInst* in = Def(b, 0xF);
  IrInst* a = Def(b, 0xF, {{in, kSelIdentity}});
  IrInst* part = Def(b, 0x1, {{in, MakeSelector(1, 1, 1, 1)}});
  Read(part, a, kSelIdentity);
  part->SetFlag(kInstTrailingSource);
  a->SetFlag(kInstGroupNext);
  IrInst* passed = Use(b, {{part, MakeSelector(1, 2, 3, 3)}});
  IrInst* whole = Use(b, {{part, kSelIdentity}});
  IrInst* ax = Use(b, {{a, MakeSelector(0, 0, 0, 0)}});
  Expect();
  ASSERT_TRUE(Allocate()) << context->resultCode;
  EXPECT_EQ(Mismatches(), 0);
  EXPECT_NE(Reg(part), Reg(a));
  EXPECT_EQ(ax->SourceDef(1), a);
  EXPECT_EQ(passed->SourceDef(1), a) << "part's register does not hold what it passes";
  IrInst* gathered = whole->SourceDef(1);
  ASSERT_NE(gathered, part);
  for (uint32_t c = 0; c < 4; ++c) {
    SCOPED_TRACE(c);
    uint32_t at = 0;
    IrInst* copy = IrInst::FindChannelDef(gathered, c, &at);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->Opcode(), 48u);
    EXPECT_TRUE(copy->TestFlag(31)) << "a split copy";
    EXPECT_EQ(Mask(copy), 1u << c) << "one copy per element";
    EXPECT_EQ(copy->SourceDef(1), c == 0 ? part : a);
    EXPECT_EQ(Reg(copy), Reg(gathered));
  }
}

}  // namespace
