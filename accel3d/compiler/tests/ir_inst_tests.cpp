/*
 * Checks single IR instructions through the state they leave behind: operand records, swizzles,
 * use lists, counters, flags and list links. The fixture attaches its own shader graph to the
 * context, because creating an instruction reads graph flags and the opcode's descriptor. A test
 * therefore changes those before the Make call that depends on them. Sources are often attached
 * with raw writes, which leave the use counters alone, so tests of dead code raise the counters by
 * hand. Tests of removal and in-place cloning first chain their instructions with Link.
 */
#include <utility>

#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

struct IrTest : ContextFixture {
  ShaderGraph graph;
  IrBlock* block = nullptr;
  void SetUp() override {
    ContextFixture::SetUp();
    // Has to follow the base set-up, which provides the context, and precede any use of Desc,
    // which dereferences entries of this table.
    context->BuildOpcodeTable();
    graph.context = context;
    context->graph = &graph;
    block = IrBlock::New<IrBlock>(*context);
    block->graph = &graph;
  }
  void TearDown() override {
    // The graph is a member of this fixture, so the context's pointer to it is cleared before the
    // base tears the context down.
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // Answers the context's own descriptor rather than a copy, so a write through it affects
  // instructions of that opcode made later in the same test.
  OpcodeInfo& Desc(uint32_t n) { return *context->opcodeTable[n]; }
  IrInst* Make(uint32_t opcode) { return IrInst::Create(opcode, *context); }
  // Links instructions into one block list in the order given.
  void Link(std::initializer_list<IrInst*> list) {
    // Only the instructions' own fields are written; the block's list is not touched. The first
    // gets a null prev, but the next of the last one is left as it was, so an instruction that
    // already had a successor keeps it when it is linked last.
    IrInst* prev = nullptr;
    for (IrInst* i : list) {
      i->block = block;
      i->prev = prev;
      if (prev) prev->next = i;
      prev = i;
    }
  }
};

TEST_F(IrTest, ConstructionDefaults) {
  IrInst* a = Make(141);
  IrInst* b = Make(141);
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_EQ(a->Opcode(), 141u);
  EXPECT_TRUE(a->TestFlag(kInstLinked));
  // Operand 0 is the destination and starts with all channels written, while the sources after it
  // start with the identity swizzle.
  EXPECT_EQ(a->GetOperandSwizzle(0), kSelAllWritten);
  for (uint32_t i = 1; i < 6; ++i) EXPECT_EQ(a->GetOperandSwizzle(i), kSelIdentity);
  EXPECT_EQ(a->OperandRegType(0), kRegTypeNone);
  EXPECT_EQ(a->OperandRegType(1), kRegTypeNoSource);
  EXPECT_EQ(a->OperandRegNumber(1), -1);
  EXPECT_EQ(a->uses, nullptr) << "no use lists unless the graph keeps them";
  EXPECT_EQ(ArenaOf(a), context->ShaderArena());

  // The descriptor is changed before Make because the starting swizzles are chosen at creation.
  Desc(20).replicateSources = true;
  IrInst* r = Make(20);
  EXPECT_EQ(r->GetOperandSwizzle(1), kSelReplicateW);
  EXPECT_EQ(r->GetOperandSwizzle(2), kSelReplicateX);

  // These flags are read at creation too: u gets a use list, whereas a, made before they were set,
  // has none.
  graph.flags[0] = kGraphUseLists | kGraphSsa;
  IrInst* u = Make(kIrOpMove2);
  ASSERT_NE(u->uses, nullptr);
  EXPECT_EQ(u->OperandRegType(1), kRegTypeNone) << "SSA form clears sources to 118";
  // Creating certain opcodes records their presence in the graph flags. Each has its own bit, so
  // the move must not set the data block's.
  EXPECT_TRUE(graph.flags[0] & kGraphHasMove2);
  EXPECT_FALSE(graph.flags[0] & kGraphHasDataBlock);
  Make(kIrOpDataBlock);
  EXPECT_TRUE(graph.flags[0] & kGraphHasDataBlock);
}

TEST_F(IrTest, UnknownOpcodeIsAnInternalError) {
  // A bad opcode does not come back as a null instruction. Creation exits, and the cause is left
  // in the context's result code.
  EXPECT_TRUE(Exits([&] { Make(kIrOpcodeCount); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(IrTest, OverflowOperandsAreMadeOnDemand) {
  IrInst* i = Make(141);
  IrInst* d = Make(146);
  // Reading an operand that has no record yet makes none: the definition and the record read as
  // null and the swizzle as identity.
  EXPECT_EQ(i->SourceDef(7), nullptr);
  EXPECT_EQ(i->Operand(7), nullptr);
  EXPECT_EQ(i->GetOperandSwizzle(7), kSelIdentity);
  i->SetSourceDefRaw(7, d);
  EXPECT_EQ(i->SourceDef(7), d);
  // Writing operand 7 also creates operand 6, which was skipped over, and fills it with the
  // defaults of an unused source.
  ASSERT_NE(i->Operand(6), nullptr);
  EXPECT_EQ(i->OperandRegType(6), kRegTypeNoSource);
  EXPECT_EQ(i->GetOperandSwizzle(6), kSelIdentity);
  EXPECT_EQ(i->SourceDef(6), nullptr);
}

TEST_F(IrTest, PhiSourcesHaveNoModifiers) {
  IrInst* phi = Make(kIrOpPhi);
  IrInst* add = Make(17);
  // The add goes through the same writes as a control, since the phi checks alone would also pass
  // if the setters did nothing.
  for (IrInst* i : {phi, add}) {
    i->SetSourceNeg(1, true);
    i->SetSourceAbs(2, true);
  }
  EXPECT_FALSE(phi->SourceNeg(1));
  EXPECT_FALSE(phi->SourceAbs(2));
  EXPECT_TRUE(add->SourceNeg(1));
  EXPECT_TRUE(add->SourceHasModifier(2));
}

TEST_F(IrTest, UseCountsAreRelativeToThePassCounter) {
  graph.passCounter = 10;
  IrInst* d = Make(141);
  d->AddUse();
  d->AddUse();
  // The counter starts from the pass counter, so two uses take it from 10 to 12 and the pending
  // count is 12 - 10 = 2. Raising the pass counter to 12 then brings the pending count to zero
  // without touching the instruction.
  EXPECT_EQ(d->counter, 12u);
  EXPECT_EQ(d->PendingUses(), 2u);
  graph.passCounter = 12;
  EXPECT_EQ(d->PendingUses(), 0u);
  EXPECT_TRUE(d->IsNotVisited());
  d->AddUse();
  EXPECT_EQ(d->counter, 13u);
  EXPECT_TRUE(d->IsVisitedInPass());
  // What is returned depends on the case. With mark 20 above the counter, the old value 13 is
  // returned and the counter jumps to 21, one past the mark. With mark 5 below it, the counter's
  // 21 goes up by one and the new value 22 is returned.
  EXPECT_EQ(d->BumpUseMark(20), 13u);
  EXPECT_EQ(d->counter, 21u);
  EXPECT_EQ(d->BumpUseMark(5), 22u);
}

TEST_F(IrTest, CloneCopiesOperandsAndCanGiveBackItsId) {
  IrInst* d = Make(146);
  IrInst* i = Make(147);
  i->SetSourceDefRaw(2, d);
  i->SetSourceDefRaw(8, d);
  i->clamp = 1;
  uint32_t next = context->nextInstrId;
  // With true, the clone takes the next id but the context's id counter stays where it was. The
  // clone and the next instruction made then carry the same id, so ids do not tell those two
  // apart.
  IrInst* c = IrInst::Clone(i, *context, true);
  EXPECT_EQ(context->nextInstrId, next);
  EXPECT_EQ(c->id, next);
  EXPECT_EQ(c->SourceDef(2), d);
  EXPECT_EQ(c->SourceDef(8), d);
  EXPECT_NE(c->Operand(8), i->Operand(8)) << "overflow records are copied, not shared";
  EXPECT_EQ(c->clamp, 1u);
  EXPECT_EQ(c->block, nullptr);
  EXPECT_EQ(c->prev, nullptr);
  EXPECT_EQ(Make(147)->id, next) << "the next instruction takes the same id";
}

TEST_F(IrTest, FixedPointConversion) {
  struct Row {
    float in;
    int32_t out;
  };
  // With arguments 3 and 4 the input is clamped to the range -4 to 3.875, scaled by 16 and
  // truncated toward zero. So 5.0 becomes 3.875 * 16 = 62, and 1.03 becomes 16.48 and then 16. The
  // negative -1.03 gives -16, where rounding down would give -17.
  const Row rows[] = {{5.0f, 62}, {-5.0f, -64}, {3.875f, 62}, {1.03f, 16}, {-1.03f, -16}, {0.0f, 0}, {-4.0f, -64}};
  for (const Row& r : rows) EXPECT_EQ(FloatToFixed(r.in, 3, 4), r.out) << r.in;
  IrInst* i = Make(141);
  int16_t field = 0;
  i->classData[0] = uint32_t(reinterpret_cast<uintptr_t>(&field));
  i->SetFixedPoint34(5.0f);
  EXPECT_EQ(field, 62);
  i->SetFixedPoint34(-5.0f);
  EXPECT_EQ(field, -64);
}

TEST_F(IrTest, SetSourceDefKeepsUseListsAndCounters) {
  graph.flags[0] = kGraphUseLists | kGraphSsa;
  IrInst* a = Make(141);
  IrInst* b = Make(141);
  IrInst* user = Make(17);
  user->SetSourceDef(1, a, true);
  EXPECT_EQ(a->uses->size, 1u);
  EXPECT_EQ(a->PendingUses(), 1u);
  // Replacing a source first undoes the old link: the user leaves a's use list and a's counter
  // drops by one. If either were left behind, a would still look used.
  user->SetSourceDef(1, b, true);
  EXPECT_EQ(a->uses->size, 0u);
  EXPECT_EQ(a->PendingUses(), 0u);
  EXPECT_EQ(b->uses->data[0], reinterpret_cast<uintptr_t>(user));
  // In SSA form the source refers to the defining instruction itself, and the use is counted.
  user->SetSourceFromInstr(2, a);
  EXPECT_EQ(user->SourceDef(2), a);
  EXPECT_EQ(a->PendingUses(), 1u);
  IrInst* k = Make(371);  // its data operand is source 2
  k->SetSourceDefByKind(a, false);
  EXPECT_EQ(k->SourceDef(2), a);
}

TEST_F(IrTest, SourceFromInstrOutsideSsaBindsTheRegister) {
  VirtualReg r;
  r.number = 4;
  r.type = 0;
  r.allocValue = 9;
  IrInst* def = Make(141);
  def->BindOperandReg(0, &r);
  // Binding a destination register copies the register's allocation value to the instruction.
  EXPECT_EQ(def->allocValue, 9);
  IrInst* user = Make(17);
  // No graph flags are set here, so the source takes the register that the definition writes and
  // its definition link stays null. The writer is then found through the register's list of
  // definitions.
  user->SetSourceFromInstr(1, def);
  EXPECT_EQ(user->OperandReg(1), &r);
  EXPECT_EQ(user->OperandRegNumber(1), 4);
  EXPECT_EQ(user->SourceDef(1), nullptr);
  ASSERT_NE(r.defs, nullptr);
  EXPECT_EQ(r.defs->data[0], reinterpret_cast<uintptr_t>(def));
  EXPECT_EQ(user->OperandAllocValue(1), 9);
}

TEST_F(IrTest, TrailingSources) {
  VirtualReg dst, other;
  IrInst* i = Make(20);  // one source
  // Starting from zero makes the two appends fill sources 1 and 2. Opcode 20 declares one source,
  // so the second append lands beyond the descriptor's count.
  i->sourceCount = 0;
  i->defFlag = 1;
  i->BindOperandReg(0, &dst);
  i->AppendSourceReg(&other);
  EXPECT_FALSE(i->TestFlag(kInstTrailingSource));
  // Set to something other than identity so that the check below shows the append resetting it.
  i->SetOperandSwizzle(2, kSelNoneRead);
  i->AppendSourceReg(&dst);  // the destination's own register beyond the descriptor's count
  EXPECT_TRUE(i->TestFlag(kInstTrailingSource));
  EXPECT_EQ(i->GetOperandSwizzle(2), kSelIdentity);

  IrInst* t = Make(141);
  IrInst* a = Make(141);
  IrInst* b = Make(141);
  t->SetSourceDefRaw(1, a);
  t->sourceCount = 1;
  // The trailing source goes just past the current ones: with one source present it becomes source
  // 2, with a swizzle that reads no channel.
  t->SetTrailingSource(b, false);
  EXPECT_EQ(t->sourceCount, 2u);
  EXPECT_EQ(t->TrailingSourceDef(), b);
  EXPECT_EQ(t->GetOperandSwizzle(2), kSelNoneRead);
  IrInst* c = Make(141);
  // The trailing source must stay last, so b moves from source 2 to source 3, c takes its place
  // and the count goes from 2 to 3.
  EXPECT_TRUE(t->AppendSourceBeforeTrailing(c));
  EXPECT_EQ(t->SourceDef(2), c);
  EXPECT_EQ(t->TrailingSourceDef(), b);
  EXPECT_EQ(t->sourceCount, 3u);

  IrSourceInfo last;
  t->GetLastSourceInfo(&last);
  EXPECT_EQ(last.def, b);
  // Phis and constant-class definitions refuse the insertion and answer false, so a caller cannot
  // assume that the source was added.
  EXPECT_FALSE(Make(kIrOpPhi)->AppendSourceBeforeTrailing(c));
  EXPECT_FALSE(Make(148)->AppendSourceBeforeTrailing(c)) << "a constant-class definition";
}

TEST_F(IrTest, RemoveAndChangeOperands) {
  IrInst* d[4];
  for (auto*& x : d) x = Make(141);
  IrInst* i = Make(17);
  for (uint32_t s = 1; s <= 3; ++s) i->SetSourceDefRaw(s, d[s]);
  i->sourceCount = 3;
  // Later sources move down to close the gap: d[2] and d[3] end up in 1 and 2, slot 3 is emptied
  // and the count drops to 2.
  i->RemoveOperand(1);
  EXPECT_EQ(i->SourceDef(1), d[2]);
  EXPECT_EQ(i->SourceDef(2), d[3]);
  EXPECT_EQ(i->SourceDef(3), nullptr);
  EXPECT_EQ(i->sourceCount, 2u);
  // Clearing empties the slot in place and moves nothing, so source 2 still holds d[3], which the
  // copy further down relies on.
  i->ClearOperand(1);
  EXPECT_EQ(i->SourceDef(1), nullptr);
  EXPECT_EQ(i->OperandRegNumber(1), -1);

  IrInst* j = Make(40);
  j->SetSourceDefRaw(1, d[1]);
  j->SetSourceDefRaw(2, d[2]);
  j->sourceCount = 2;
  j->ChangeOpcode(19);  // two sources to three
  EXPECT_EQ(j->sourceCount, 3u);
  EXPECT_EQ(j->SourceDef(2), d[2]);
  // The source gained by the change has no definition until a caller sets one, while the existing
  // sources stay in their slots.
  EXPECT_EQ(j->SourceDef(3), nullptr);
  j->SetTrailingSource(d[3], false);
  // Opcode 42 takes one source, so the others are dropped, the trailing one included. Its flag has
  // to go as well, or the remaining source would pass for a trailing one.
  j->SetOpcodeAndTrim(42);
  EXPECT_EQ(j->sourceCount, 1u);
  EXPECT_FALSE(j->TestFlag(kInstTrailingSource));

  IrInst* k = Make(141);
  k->CopyOperandFrom(1, i, 2);
  EXPECT_EQ(k->SourceDef(1), d[3]);
  k->SetOperandNumberType(9, 5, 13);
  EXPECT_EQ(k->OperandRegNumber(9), 5);
  EXPECT_EQ(k->OperandRegType(9), 13);
}

TEST_F(IrTest, RemoveUnlinksAndMovesMarks) {
  IrInst* head = Make(16);
  IrInst* a = Make(123);  // kept at the top of the entry block
  IrInst* b = Make(121);
  IrInst* tail = Make(122);
  Link({Make(16), head, a, b, tail});  // the first stands for the block's start marker
  // The insertion point is kept on the graph's entry block, not on the block these instructions
  // are linked into, so Remove has to look it up through the graph.
  IrBlock& entry = *IrBlock::New<IrBlock>(*context);
  graph.entryBlock = &entry;
  entry.insertionPoint = a;
  // Groups {head, a} and {b, tail}: a, the last member of its group, goes; head ends its group and
  // b stays joined to tail.
  head->SetFlag(kInstNeighbourMark);
  b->SetFlag(kInstNeighbourMark);
  a->Remove(*context);
  EXPECT_EQ(head->next, b);
  EXPECT_EQ(b->prev, head);
  EXPECT_FALSE(a->TestFlag(kInstLinked));
  // The point was a itself, so it passes to the following instruction rather than staying on an
  // unlinked one.
  EXPECT_EQ(entry.insertionPoint, b);
  EXPECT_FALSE(head->TestFlag(kInstNeighbourMark));
  EXPECT_TRUE(b->TestFlag(kInstNeighbourMark));
  EXPECT_TRUE(IrInst::Precedes(head, b));
  EXPECT_FALSE(IrInst::Precedes(tail, b));
  // A member that is not the last leaves the chain as it is: {head, b, tail} becomes {head, tail}.
  head->SetFlag(kInstNeighbourMark);
  b->Remove(*context);
  EXPECT_EQ(head->next, tail);
  EXPECT_TRUE(head->TestFlag(kInstNeighbourMark));
  // Any instruction may be the point (a removed point passes to the next one, a move say); at the
  // end of the block the point steps back rather than onto the end marker.
  IrInst* move = Make(48);
  IrInst* last = Make(48);
  // The chain ends with the entry block's real end marker, which Remove has to recognise when the
  // last instruction before it goes.
  Link({head, move, tail, last, entry.endMarker});
  entry.insertionPoint = move;
  move->Remove(*context);
  EXPECT_EQ(entry.insertionPoint, tail);
  entry.insertionPoint = last;
  last->Remove(*context);
  EXPECT_EQ(entry.insertionPoint, tail);

  // Literal definitions of constant registers stay.
  IrInst* lit = Make(118);
  lit->ops[0].type = kRegTypeConst;
  Link({tail, lit});
  lit->Remove(*context);
  EXPECT_EQ(tail->next, lit);
  EXPECT_TRUE(lit->TestFlag(kInstLinked));
}

// The point passes to a move, which is no special: when the move goes too, the point must move
// on, and at the end of the block it steps back rather than past the end marker.
TEST_F(IrTest, RemoveIfDeadTakesDeadConstantSources) {
  graph.passCounter = 0;
  IrInst* c = Make(148);  // constant class
  IrInst* live = Make(51);
  IrInst* user = Make(52);
  IrInst* other = Make(53);
  Link({c, live, user, other});
  user->SetSourceDefRaw(1, c);
  user->SetSourceDefRaw(2, live);
  user->sourceCount = 2;
  other->SetSourceDefRaw(1, live);
  other->sourceCount = 1;
  // The raw writes above counted nothing, so the uses are added by hand: one for c, two for live,
  // which both user and other read, and one for user so that the first attempt leaves it in place.
  c->AddUse();
  live->AddUse();
  live->AddUse();
  user->AddUse();
  user->RemoveIfDead(*context, false);
  EXPECT_TRUE(user->TestFlag(kInstLinked)) << "still used";
  // The release takes user from one use to none, so it is removed and its own sources are released
  // in turn. c drops to zero and goes too, while live drops from 2 to 1 and stays for other.
  user->ReleaseUseAndRemoveIfDead(*context);
  EXPECT_FALSE(user->TestFlag(kInstLinked));
  EXPECT_FALSE(c->TestFlag(kInstLinked)) << "its dead constant source went with it";
  EXPECT_TRUE(live->TestFlag(kInstLinked));
  EXPECT_EQ(live->PendingUses(), 1u);
  EXPECT_EQ(live->next, other);
}

TEST_F(IrTest, CloneNextToForConstants) {
  IrInst* c = Make(148);
  IrInst* after = Make(60);
  Link({c, after});
  // An instruction outside the constant class is not cloned, and the answer is null.
  EXPECT_EQ(after->CloneNextTo(*context), nullptr);
  IrInst* clone = c->CloneNextTo(*context);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(c->next, clone);
  EXPECT_EQ(clone->next, after);
  EXPECT_EQ(after->prev, clone);
  // The clone's destination is numbered after its own id, so it does not share the original's
  // register number.
  EXPECT_EQ(clone->OperandRegNumber(0), int32_t(clone->id));
  EXPECT_TRUE(clone->IsVisitedInPass());
}

TEST_F(IrTest, ChannelWordsAndFlags) {
  IrInst* i = Make(141);
  i->SetChannelWordFull(0, 1, 7, 0x1234);
  i->SetChannelWordFull(1, 2, 0, 0);
  // This form replaces the third byte and the value but leaves the top byte at 1.
  i->SetChannelWord(0, 9, 0x55);
  // Channel 4 is out of range: the write is ignored and reading it back gives 0.
  i->SetChannelWord(4, 1, 1);
  EXPECT_EQ(i->ChannelTopByte(0), 1u);
  EXPECT_EQ(i->ChannelThirdByte(0), 9u);
  EXPECT_EQ(i->ChannelValue(0), 0x55u);
  EXPECT_EQ(i->ChannelValue(4), 0u);
  // Each selector is the channel's top byte plus 4: bytes 1 and 2 give 5 and 6, and the two
  // untouched channels give 4.
  EXPECT_EQ(i->ChannelSwizzle(), MakeSelector(5, 6, 4, 4));
  i->SetFlag(40);
  // Flag numbers run on across 32-bit words: 40 is 32 + 8, hence bit 8 of word 1.
  EXPECT_EQ(i->flags[1], 1u << 8);
  i->ClearFlags();
  EXPECT_FALSE(i->TestFlag(40));

  i->defFlag = 1;
  // Between them the two calls set both fixed flags and clear defFlag, yet the graph must list the
  // instruction just once.
  i->SetDestRegFixed(&graph, 83, 2);
  i->SetDestRegFixed(&graph, 83, 3);
  EXPECT_EQ(i->defFlag, 0u);
  EXPECT_TRUE(i->TestFlag(kInstFixedA) && i->TestFlag(kInstFixedB));
  ASSERT_NE(graph.fixedRegList, nullptr);
  EXPECT_EQ(graph.fixedRegList->size, 1u) << "registered once";
  EXPECT_TRUE(i->IsDestSrType());
}

TEST_F(IrTest, ResourceSlotGoesToTheClassWordFlagZeroChooses) {
  // Bit 0 of the descriptor's first flag byte picks the class word: set for opcode 17, which
  // selects word 0, and clear for 19, which selects word 1.
  Desc(17).flags[0] |= 0x01;
  Desc(19).flags[0] &= 0xFE;
  for (uint32_t op : {17u, 19u}) {
    IrInst* i = Make(op);
    // Both pairs are filled with known values so that a write to the wrong word shows. Only the
    // chosen word may become 7 and only its byte may be cleared.
    i->auxSetBytes[0] = i->auxSetBytes[1] = 1;
    i->classData[0] = i->classData[1] = 99;
    i->SetResourceSlot(7);
    uint32_t w = op == 17 ? 0 : 1;
    EXPECT_EQ(i->classData[w], 7u) << op;
    EXPECT_EQ(i->classData[1 - w], 99u) << op;
    EXPECT_EQ(i->auxSetBytes[w], 0u) << op;
    EXPECT_EQ(i->auxSetBytes[1 - w], 1u) << op;
  }
}

TEST_F(IrTest, OpcodePredicates) {
  struct Row {
    bool (IrInst::*pred)() const;
    std::vector<uint32_t> yes;
    std::vector<uint32_t> no;
  };
  // Rejected numbers probe the edges of the accepted ranges. For the integer compares, 186 to 189
  // and 205 to 210 are bracketed by 185, 190, 204 and 211, so a bound that is off by one fails.
  const Row rows[] = {
      {&IrInst::IsAddOp, {17, 50, 199}, {16, 18, 51}},
      {&IrInst::IsCompareSelectOp, {35, 37, 152, 166, 168, 256, 258, 264, 266}, {34, 38, 153, 259, 267}},
      {&IrInst::IsIntCompareOp, {186, 189, 205, 210}, {185, 190, 204, 211}},
      {&IrInst::IsSetRelOp, {38, 41, 89, 92}, {37, 42, 88, 93}},
      {&IrInst::IsOpcode311To324, {311, 324}, {310, 327}},
      {&IrInst::IsOpcodeGroup276, {276, 286, 292, 329, 331}, {277, 330}},
      {&IrInst::IsOpcode282Group, {282, 303, 318}, {281, 304}},
  };
  for (const Row& r : rows) {
    for (uint32_t op : r.yes) EXPECT_TRUE((Make(op)->*r.pred)()) << op;
    for (uint32_t op : r.no) EXPECT_FALSE((Make(op)->*r.pred)()) << op;
  }
  // Each pair is an opcode and the base operation expected for it. Opcode 1 still gets an answer,
  // 279, so the result does not tell whether an opcode belongs to the group.
  const uint32_t memOps[][2] = {{282, 280}, {299, 300}, {303, 302}, {314, 315}, {1, 279}};
  for (const auto& m : memOps) EXPECT_EQ(IrOpcodeBaseMemOp(m[0]), m[1]);
}

TEST_F(IrTest, RegisterTypePredicates) {
  IrInst* i = Make(129);  // index-register load
  IrInst* def = Make(141);
  def->ops[0].type = 77;
  i->SetSourceDefRaw(1, def);
  EXPECT_TRUE(i->IsSource1OliOrOri()) << "the definition's type counts";
  for (int32_t t : {43, 63, 77, 94, 95}) {
    i->ops[0].type = t;
    EXPECT_TRUE(i->IsDestLoopCounterType()) << t;
  }
  i->ops[0].type = 47;
  EXPECT_FALSE(i->IsDestLoopCounterType()) << "an address register is no counter";
  IrInst* plain = Make(141);
  plain->ops[0].type = 43;
  EXPECT_FALSE(plain->IsDestLoopCounterType()) << "needs the descriptor flag";
  const std::pair<int32_t, bool> constantReads[] = {{73, false}, {74, true}, {75, true}, {76, false}};
  for (auto [t, read] : constantReads) {
    plain->ops[0].type = t;
    EXPECT_EQ(plain->IsDestKcAlOrCk(), read) << t << ": only kc_al and CK are constant reads";
  }
  IrInst* k = Make(kIrOpIndexedDecl);
  k->ops[0].type = 76;
  EXPECT_TRUE(k->IsOpcode181WithOri());
  IrInst* g = Make(141);
  g->ops[0].type = 49;
  EXPECT_FALSE(g->IsDestTypeGroup49()) << "no sources";
  g->sourceCount = 1;
  EXPECT_TRUE(g->IsDestTypeGroup49());
  IrInst* mv = Make(48);
  mv->ops[0].type = kRegTypeSbi;
  EXPECT_TRUE(mv->IsMoveToType95());
  EXPECT_TRUE(mv->IsDestSrType());
  IrInst* lds = Make(141);
  lds->ops[0].type = kRegTypeLdsQ;
  IrInst* u = Make(141);
  u->SetSourceDefRaw(2, lds);
  u->sourceCount = 2;
  // The answer is the operand index, where sources count from 1, so the second source is 2.
  EXPECT_EQ(u->FindSourceOfType101(), 2u);
  // Source 1 now reads no channel, so the search passes over it and answers 2.
  u->SetOperandSwizzle(1, kSelNoneRead);
  EXPECT_EQ(u->FirstNonConstSource(0), 2);
}

}  // namespace
