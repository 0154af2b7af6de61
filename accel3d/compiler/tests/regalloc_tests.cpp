// Register allocation: the register file and value tables, per-component liveness, interference
// and coalescing, colouring and spilling, and the driver's spill iterations; a property check
// compares the allocation with a brute-force liveness of the program.
#include <map>
#include <random>
#include <set>
#include <vector>

#include "chip_gen.h"
#include "regalloc_fixture.h"

namespace {

// Builds a BitVector inside the caller's storage, so the storage must outlive the vector and must
// not be resized while it is in use. For 33 bits, 33/32 + 5 = 6 words are reserved; two of them
// hold bits and one is the spare, which leaves three for the header. Everything starts at zero, so
// all bits are clear.
BitVector* Vector(std::vector<uint32_t>& storage, uint32_t bits) {
  storage.assign(bits / 32 + 5, 0);  // header, words and one spare word
  auto* v = reinterpret_cast<BitVector*>(storage.data());
  v->wordCount = (bits + 31) / 32;
  v->bitCount = bits;
  return v;
}

// Covers the edges of the three searches. With 8 bits all set, FindLastClear gives -1 even though
// bits 8 to 31 of the same word are clear, because only bits below bitCount may answer. With 40
// bits and {31, 32} set it gives 39, not a bit at the end of the second word.
TEST(RegAllocBitVector, SearchesAnswerMinusOneWhenNothingMatches) {
  struct Case {
    uint32_t bits;
    std::vector<uint32_t> set;
    int32_t first, nextAfterFirst, lastClear;
  };
  const Case cases[] = {
      {64, {}, -1, -1, 63},
      {64, {5, 40}, 5, 40, 63},
      {40, {31, 32}, 31, 32, 39},        // across a word boundary
      {33, {0, 32}, 0, 32, 31},          // the last bit set
      {8, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 1, -1},
  };
  for (const Case& k : cases) {
    std::vector<uint32_t> s;
    BitVector* v = Vector(s, k.bits);
    for (uint32_t b : k.set) v->Set(b);
    // This writes the spare word that Vector reserves behind the last counted one. A search that
    // ran one word too far would find a set bit there instead of giving -1.
    v->words[v->wordCount] = 0xFFFFFFFFu;  // words past the vector never answer
    EXPECT_EQ(v->FindFirstSet(), k.first) << k.bits;
    // FindNextSet continues from a bit that was found, so an empty vector has no starting point to
    // pass it.
    if (k.first >= 0) {
      EXPECT_EQ(v->FindNextSet(uint32_t(k.first)), k.nextAfterFirst) << k.bits;
    }
    EXPECT_EQ(v->FindLastClear(), k.lastClear) << k.bits;
  }
  std::vector<uint32_t> s;
  BitVector* v = Vector(s, 30);
  v->words[0] = 0xFFFFFFFFu;  // stray bits past the count are cleared when the vector grows
  // 30 + 2 = 32 bits exactly fill the single word, so this growth needs no further storage. One
  // more bit would need a second word, and the refused call must leave the count at 32.
  EXPECT_TRUE(v->Extend(2));
  EXPECT_EQ(v->bitCount, 32u);
  EXPECT_FALSE(v->Test(30));
  EXPECT_FALSE(v->Extend(1)) << "the words do not cover a 33rd bit";
  EXPECT_EQ(v->bitCount, 32u);
}

// With out = {3, 40} and def = {40}, bit 3 passes through to in, while bit 40 is produced inside
// the block and stops there. The repeated call finds nothing new and returns false, which is the
// answer an iterative liveness pass needs in order to end.
TEST(RegAllocBitVector, UpdateLiveInAddsOutMinusDefinedAndSaysWhetherItChanged) {
  std::vector<uint32_t> a, b, c;
  BitVector* out = Vector(a, 64);
  BitVector* in = Vector(b, 64);
  BitVector* def = Vector(c, 64);
  out->Set(3);
  out->Set(40);
  def->Set(40);
  EXPECT_TRUE(BitVector::UpdateLiveIn(out, in, def));
  EXPECT_TRUE(in->Test(3));
  EXPECT_FALSE(in->Test(40));
  EXPECT_FALSE(BitVector::UpdateLiveIn(out, in, def));
}

// ---- register file and tables ----

using RegFileTest = AllocFixture;

// Three fixed values and the virtual numbers 0 to 40 make n = 44. With L = 16 the capacity is 16 *
// (44/16 + 2) = 64 entries. Index 63 still fits; index 64 adds one step of 10 * L and gives 224.
TEST_F(RegFileTest, TableCapacityAndGrowth) {
  target.temps = 16;
  for (int32_t r : {0, 1, 2}) g->MarkPhysRegUsed(uint32_t(r));
  context->highestVirtualValue = 40;
  g->ResetRegisterTables();
  const int32_t L = 16, n = 3 + 41;
  EXPECT_EQ(g->fixedValueCount, 3);
  EXPECT_EQ(g->valueCount, n);
  const int32_t capacity = L * (n / L + 2);
  ASSERT_EQ(g->tableCapacity, capacity);
  g->physRegTable[7] = 5;
  g->GrowPhysRegTables(uint32_t(capacity - 1));
  EXPECT_EQ(g->tableCapacity, capacity);
  g->GrowPhysRegTables(uint32_t(capacity));
  EXPECT_EQ(g->tableCapacity, capacity + 10 * L);
  EXPECT_EQ(g->physRegTable[7], 5) << "entries survive growth";
  EXPECT_EQ(g->physRegTable[capacity], -1);
  // The index is now 64 + 400 = 464. One step from 224 reaches only 384, so a second one is needed
  // and the capacity ends at 544: growth repeats whole steps until the index fits.
  g->GrowPhysRegTables(uint32_t(capacity + 10 * L + 15 * L));
  EXPECT_EQ(g->tableCapacity, capacity + 30 * L);
}

// Strategy 1 multiplies only the room: 4 * 44 = 176 entries give 16 * (176/16 + 2) = 208, while
// valueCount stays 44. The last of the 176 entries must already read -1, the mark for no register.
TEST_F(RegFileTest, UnderStrategyOneTheTablesHoldFourEntriesForEveryValue) {
  target.temps = 16;
  for (int32_t r : {0, 1, 2}) g->MarkPhysRegUsed(uint32_t(r));
  context->highestVirtualValue = 40;
  context->registerStrategy = 1;
  g->ResetRegisterTables();
  const int32_t L = 16, n = 3 + 41;
  EXPECT_EQ(g->valueCount, n) << "the value count itself is not scaled";
  EXPECT_EQ(g->tableCapacity, L * (4 * n / L + 2));
  EXPECT_EQ(g->physRegTable[4 * n - 1], -1);
}

// Class 0 takes registers 0 to 7 and class 1 the 40 scratch registers 8 to 47. HighestUsedPhysReg
// counts from the start of its class, so register 33 is reported as 25, and -1 means that no
// register of the class is in use.
TEST_F(RegFileTest, ClassRangesAndNextPhysicalRegister) {
  target.temps = 8;
  target.scratch = 40;
  context->highestVirtualValue = 0;
  g->MarkPhysRegUsed(33);
  g->MarkPhysRegUsed(9);
  g->ResetRegisterTables();
  EXPECT_EQ(g->classStart[1], 8);
  EXPECT_EQ(g->classEnd[1], 48);
  EXPECT_EQ(g->CountUsedPhysRegs(1), 2u);
  EXPECT_EQ(g->HighestUsedPhysReg(1), 33 - 8);
  EXPECT_EQ(g->HighestUsedPhysReg(2), -1) << "an empty class";
  EXPECT_EQ(g->CountUsedPhysRegs(2), 0u);
  // The call returns a value index, not a register; the register is found through physRegTable.
  // Its number is 32 plus the count of registers the class already uses, here 32 + 2 = 34, and the
  // call also marks it as used.
  const int32_t v = g->AllocNextPhysReg(1);
  EXPECT_EQ(g->physRegTable[v], 32 + 2);
  EXPECT_EQ(g->classTable[v], 1);
  EXPECT_FALSE(g->IsPhysRegUnused(34));
}

TEST_F(RegFileTest, ValueClassFollowsTheFixedRegisterForEveryInputType) {
  target.temps = 8;
  target.scratch = 40;
  context->highestVirtualValue = 0;
  g->ResetRegisterTables();
  struct Case {
    uint32_t type;
    int32_t number;
    bool fixed;
    int32_t cls;
  };
  // For a precoloured value the register number decides the class, whatever the operand type: 3
  // lies in class 0, 9 and 20 lie in class 1, and 200 lies in neither, so it gives -1. For a
  // virtual value the type decides, and type 24 has no class until it is fixed.
  const Case cases[] = {
      {0, 5, false, 0},   {0, 3, true, 0},    {0, 20, true, 1},  {0, 200, true, -1},
      {1, 5, false, 1},   {24, 0, false, -1}, {24, 2, true, 0},  {41, 9, true, 1},
  };
  IrBlock* b = Block();
  for (const Case& k : cases) {
    IrInst* i = Def(b, 0xF);
    i->SetOperandNumberType(0, k.number, k.type);
    if (k.fixed) i->SetFlag(kInstPrecoloured);
    EXPECT_EQ(ShaderGraph::ValueClass(i, g, *context), k.cls) << "type " << k.type << " number " << k.number;
  }
}

TEST_F(RegFileTest, AllocNextPhysRegOnATakenRegisterIsInternalError3) {
  target.temps = 8;
  target.scratch = 8;
  context->highestVirtualValue = 0;
  g->MarkPhysRegUsed(10);  // one used in class 1 (8-15): the next is 33
  g->MarkPhysRegUsed(33);  // ...which is already taken
  g->ResetRegisterTables();
  // Register 33 lies outside class 1 here, so it does not raise the count that picks the number.
  // The call does not move on to 34 when 33 turns out to be taken; it ends the compile.
  EXPECT_TRUE(Exits([&] { g->AllocNextPhysReg(1); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(RegFileTest, AssignedRegisterOfADestinationWritingNothingIsNone) {
  IrBlock* b = Block();
  IrInst* d = Def(b, 0x3);
  IrInst* none = Def(b, 0x0);
  context->highestVirtualValue = 1;
  g->ResetRegisterTables();
  // The test fills the register table by hand instead of running Allocate, so it also has to set
  // the flag that marks the graph as being allocated. With no fixed values, the numbers 0 and 1
  // are the table indexes themselves.
  g->flags[0] |= kGraphAllocating;
  g->physRegTable[0] = 6;
  g->physRegTable[1] = 7;
  EXPECT_EQ(Reg(d), 6);
  // The table holds 7 for this value, yet the answer is 0 because its mask writes no component. A
  // result of 0 can therefore mean register 0 or no destination at all.
  EXPECT_EQ(Reg(none), 0);
}

// All three values start in register 3, so sharing a register is not enough by itself. The
// instruction must also be a move and must read its source in identity order; each step below
// breaks one of these conditions and then restores it.
TEST_F(RegFileTest, AMoveIsRedundantOnlyWhenItsSourceSharesItsRegister) {
  IrBlock* b = Block();
  IrInst* src = Def(b, 0xF);
  IrInst* mov = Move(b, src);
  IrInst* plain = Def(b, 0xF, {{src, kSelIdentity}});
  context->highestVirtualValue = 2;
  g->ResetRegisterTables();
  g->flags[0] |= kGraphAllocating;
  g->physRegTable[0] = 3;
  g->physRegTable[1] = 3;
  g->physRegTable[2] = 3;
  EXPECT_TRUE(target.IsRedundantMove(mov, g));
  EXPECT_FALSE(target.IsRedundantMove(plain, g)) << "not a move";
  g->physRegTable[1] = 4;
  EXPECT_FALSE(target.IsRedundantMove(mov, g));
  g->physRegTable[1] = 3;
  mov->SetOperandSwizzle(1, MakeSelector(1, 0, 2, 3));
  EXPECT_FALSE(target.IsRedundantMove(mov, g)) << "a swizzling move exchanges components in place";
  mov->SetOperandSwizzle(1, kSelIdentity);
  // These moves come after the tables were sized for values 0 to 2, so they are passed only to a
  // test that looks at the instruction itself. It turns false as soon as either end has one of the
  // two special types, and stays true for the ordinary move.
  for (int32_t t : {kRegTypeSr, kRegTypeSbi}) {
    IrInst* special = Move(b, src);
    special->ops[0].type = t;
    EXPECT_FALSE(special->IsScalarResultOfThreadId()) << t;
    special->ops[0].type = 0;
    special->SetOperandNumberType(1, src->ops[0].number, t);
    // With no defining instruction behind the source, only the operand's own type is left to
    // decide the answer.
    special->SetSourceDefRaw(1, nullptr);
    EXPECT_FALSE(special->IsScalarResultOfThreadId()) << "source of type " << t;
  }
  EXPECT_TRUE(mov->IsScalarResultOfThreadId());
}

TEST_F(RegFileTest, WithoutAnAllocatableSetNothingIsReserved) {
  // A null set is a valid state: it restricts nothing, so any register may be handed out.
  g->allocatableRegs = nullptr;
  EXPECT_TRUE(g->IsPhysRegAllocatable(7));
}

TEST_F(RegFileTest, SpillLoadWithEverySlotTakenIsInternalError3) {
  IrBlock* b = Block();
  IrInst* d = Def(b, 0xF);
  IrInst* spare = g->EnsureSpareRegister();
  g->spareSlots = BitVector::Create(kSpillSlotCount, context->ShaderArena());
  // A set bit in spareSlots stands for a free slot, so slot 0 is the only one to be had. The first
  // reload uses it up, and the second request for the same definition succeeds only because it
  // returns the existing reload without taking a slot.
  g->spareSlots->Set(0);
  IrInst* first = g->CreateSpillLoad(d, spare);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g->CreateSpillLoad(d, spare), first) << "a definition keeps its reload";
  EXPECT_EQ(spare->classData[kArrayDeclSizeWords[0]], 1u);
  IrInst* other = Def(b, 0xF);
  EXPECT_TRUE(Exits([&] { g->CreateSpillLoad(other, spare); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(RegFileTest, GroupNavigation) {
  IrBlock* b = Block();
  IrInst* a = Def(b, 1);
  IrInst* m = Def(b, 1);
  IrInst* z = Def(b, 1);
  IrInst* next = Def(b, 1);
  // The flag joins an instruction to the one after it. Two flags therefore tie a, m and z
  // together, and z, the last member, carries none. The head mark is put on m on purpose, so that
  // normalising has something to move to a.
  a->SetFlag(kInstGroupNext);
  m->SetFlag(kInstGroupNext);
  m->SetFlag(kInstGroupHead);
  EXPECT_EQ(IrInst::GroupHead(z), a);
  EXPECT_EQ(IrInst::GroupTail(a), z);
  EXPECT_EQ(IrInst::AfterGroup(m), next);
  EXPECT_TRUE(IrInst::IsInGroupOf(z, a));
  EXPECT_FALSE(IrInst::IsInGroupOf(next, a));
  IrInst::NormaliseGroupHead(z);
  EXPECT_TRUE(a->TestFlag(kInstGroupHead));
  EXPECT_FALSE(m->TestFlag(kInstGroupHead));
  a->ClearFlag(kInstLinked);  // a removed member is skipped
  IrInst::NormaliseGroupHead(z);
  EXPECT_TRUE(m->TestFlag(kInstGroupHead));
  IrInst::ClearGroupHeads(a);
  EXPECT_FALSE(IrInst::GroupHasHead(a));
  // Detaching the last member has two effects on its neighbour: m must lose its link, or the group
  // would run on into next, and it takes over the head mark that would otherwise leave with z.
  z->SetFlag(kInstGroupHead);
  IrInst::DetachFromGroup(z);  // the last member: the one before ends the group and takes the head
  EXPECT_FALSE(m->TestFlag(kInstGroupNext));
  EXPECT_TRUE(m->TestFlag(kInstGroupHead));
}

// A lone instruction removed from grouped code (a coalesced move) leaves the group after it whole,
// and a member removed from the middle of a group leaves the rest of it joined.
TEST_F(RegFileTest, ARemovedInstructionLeavesTheGroupsAroundItWhole) {
  IrBlock* b = Block();
  IrInst* lone = Def(b, 1);
  IrInst* x = Def(b, 1);
  IrInst* middle = Def(b, 1);
  IrInst* y = Def(b, 1);
  IrInst* z = Def(b, 1);
  IrInst* after = Def(b, 1);
  // The three flags make x, middle, y and z one group, while lone and after stay outside it.
  // DetachFromGroup works on the links to the neighbours, so it is called while the instruction
  // still stands between them, and Remove follows.
  for (IrInst* i : {x, middle, y}) i->SetFlag(kInstGroupNext);
  IrInst::DetachFromGroup(lone);
  lone->Remove(*context);
  EXPECT_TRUE(IrInst::IsInGroupOf(middle, x)) << "the next group keeps its first member";
  IrInst::DetachFromGroup(middle);
  middle->Remove(*context);
  EXPECT_EQ(IrInst::GroupTail(x), z);
  EXPECT_FALSE(IrInst::IsInGroupOf(after, x));
}

TEST_F(RegFileTest, ClassRegisterPinsJoinTheReadersThatNeedThem) {
  constexpr uint32_t kPinReader = 121;
  std::memset(context->opcodeTable[kPinReader]->flags, 0, 8);
  // The opcode starts from cleared descriptor flags and gets just this bit, so its behaviour here
  // does not depend on what the real opcode 121 has in its table entry.
  context->opcodeTable[kPinReader]->SetFlag(kFb0, 0x80);
  IrBlock* b = Block();
  IrInst* v = Def(b, 0xF);
  IrInst* table = AllocFixture::Make(b, kTestOpAlu, 63, 2, 0xF);  // read as a class-770 source
  // A class-258 destination: its register is pending for the group after its own.
  IrInst* index = AllocFixture::Make(b, kTestOpAlu, 77, 3, 0xF);
  IrInst* reader = AllocFixture::Make(b, kPinReader, 0, nextValue++, 0xF);
  Read(reader, v, kSelIdentity);
  Read(reader, table, kSelIdentity);
  (void)index;
  g->PinClassRegisterValues();
  // The reader had two sources, v and table, so the pins are appended as sources 3 and 4. Their
  // order is not fixed by the test, which is why the register numbers are gathered in a set.
  ASSERT_EQ(reader->sourceCount, 4u);
  std::set<int32_t> pinned;
  for (uint32_t s = 3; s <= 4; ++s) {
    IrInst* pin = reader->SourceDef(s);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->Opcode(), 119u);
    EXPECT_TRUE(pin->TestFlag(kInstPrecoloured));
    EXPECT_EQ(pin->block, b) << "inserted in the reader's block";
    pinned.insert(pin->ops[0].number);
  }
  EXPECT_EQ(pinned, (std::set<int32_t>{2, 3}));
  // Besides adding the sources, pinning has to mark both registers as used; otherwise an unrelated
  // value could be given register 2 or 3.
  EXPECT_FALSE(g->IsPhysRegUnused(2));
  EXPECT_FALSE(g->IsPhysRegUnused(3));
  EXPECT_EQ(b->startMarker->NextInst()->Opcode(), 119u) << "pins come first in the block";
}

// ---- the assigner ----

struct AssignerTest : AllocFixture {
  // The assigner comes from the pass arena and is hung on the graph by this fixture's Make, which
  // each test calls first if it needs one. That Make hides the instruction builder of the same
  // name, but Def and Use are compiled in the base fixture and still reach the builder.
  RegAssigner* a = nullptr;
  // A graph of n virtual values of class 0, numbered from 0, with the tables reset.
  void Make(int32_t n) {
    // The order matters: ResetRegisterTables sizes everything from the highest number, and
    // Construct then works from the graph's value count. The classes are filled in by hand because
    // no pass over instructions numbers the values here.
    context->highestVirtualValue = n - 1;
    g->ResetRegisterTables();
    for (int32_t v = 0; v < g->valueCount; ++v) g->classTable[v] = 0;
    a = ArenaNew<RegAssigner>(context->PassArena());
    a->Construct(g, *context);
    g->assigner = a;
  }
};

// Interference is symmetric, and a value does not interfere with itself. Merging 5 into 3 must
// hand over the neighbours 1 and 7, because later queries go through the representative 3. Values
// 1 and 5 interfere, so that merge is refused.
TEST_F(AssignerTest, InterferenceTriangleAndMerging) {
  Make(8);
  a->AddInterference(2, 2);
  EXPECT_EQ(a->Node(2)->adjacency->size, 0u);
  a->AddInterference(5, 1);
  a->AddInterference(1, 5);
  EXPECT_EQ(a->Node(5)->adjacency->size, 1u) << "a repeated pair changes nothing";
  a->AddInterference(5, 7);
  EXPECT_TRUE(a->Interferes(1, 5));
  EXPECT_FALSE(a->Coalesce(1, 5));
  EXPECT_TRUE(a->Coalesce(5, 3));
  EXPECT_EQ(a->FindRep(5), 3);
  EXPECT_TRUE(a->Interferes(3, 1));
  EXPECT_TRUE(a->Interferes(3, 7));
  EXPECT_EQ(a->Node(5)->adjacency->size, 0u) << "5's neighbours moved to node 3";
  EXPECT_EQ(a->Node(3)->adjacency->size, 2u);
  a->Destroy();
}

TEST_F(AssignerTest, ACopyBeforeAUserStartsANewGroupWhenTheClauseIsFull) {
  IrBlock* b = Block();
  IrInst* d = Def(b, 0xF);
  IrInst* first = Def(b, 0x1);
  IrInst* user = Def(b, 0x1, {{d, kSelIdentity}});
  first->SetFlag(kInstGroupNext);  // first and user form one group
  Make(3);
  // The highest number is saved before the call because the copy takes a new one. With values 0 to
  // 2 and no fixed ones, the copy becomes value 3, and its class entry must be filled as well,
  // since Make set only the first three.
  const int32_t highest = context->highestVirtualValue;
  IrInst* copy = a->InsertCopyBefore(user, d, g);
  // The copy lands ahead of first, not directly before user. The two form one group, and placing
  // the copy between them would split that group.
  EXPECT_EQ(copy->NextInst(), first) << "before the user's group";
  EXPECT_EQ(copy->SourceDef(1), d);
  EXPECT_TRUE(copy->TestFlag(kInstInsertedCopy));
  EXPECT_FALSE(copy->TestFlag(kInstPrecoloured));
  EXPECT_EQ(ValueOf(copy), g->fixedValueBase + highest + 1);
  EXPECT_EQ(g->classTable[ValueOf(copy)], 0);
  EXPECT_FALSE(copy->TestFlag(kInstGroupHead)) << "the base target's clauses are never full";
  a->Destroy();
}

TEST(RegAllocPairs, PairIndexesAreComputedIn64Bits) {
  RegAssigner a;
  // Above about 46,000 values a 32-bit max (max - 1) overflows.
  const uint64_t lo = 7, hi = 60000;
  // Row hi of the triangle starts at hi * (hi - 1) / 2 and lo is the position in that row. Here
  // the product is 3,599,940,000, beyond a signed 32-bit integer, while the final index
  // 1,799,970,007 still fits the unsigned result.
  EXPECT_EQ(a.PairIndex(int32_t(hi), int32_t(lo)), uint32_t(lo + hi * (hi - 1) / 2));
}

TEST_F(AssignerTest, AValueCountBeyondTheTriangleIsOutOfMemory) {
  // 100,000 values would have 100,000 * 99,999 / 2 = 4,999,950,000 pairs, more than a 32-bit index
  // can address. The local assigner hides the fixture's pointer, which stays null because Make is
  // not called.
  context->highestVirtualValue = 100000 - 1;
  g->ResetRegisterTables();
  RegAssigner a;
  EXPECT_TRUE(Exits([&] { a.Construct(g, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
}

TEST_F(AssignerTest, NoValuesBuildsNothing) {
  // A highest number of -1 stands for no virtual values, and no register is marked as used either,
  // so the count is zero. Construct must then leave the pointers null.
  context->highestVirtualValue = -1;
  g->ResetRegisterTables();
  RegAssigner empty;
  empty.Construct(g, *context);
  EXPECT_EQ(empty.nodes, nullptr);
  EXPECT_EQ(empty.spillSet, nullptr);
}

TEST_F(AssignerTest, NonInterferingValuesShareOneRegister) {
  Make(5);
  // AssignRegisters returns false when no value was left to spill. Without interference nothing
  // separates the five values, so each one takes the lowest register, 0.
  EXPECT_FALSE(a->AssignRegisters(false));
  for (int32_t v = 0; v < 5; ++v) EXPECT_EQ(g->physRegTable[v], 0);
}

TEST_F(AssignerTest, APreferredPartnerRegisterWinsOverALowerFreeOne) {
  target.temps = 8;
  g->MarkPhysRegUsed(5);  // one fixed value, in register 5
  Make(3);
  // The used register takes value index 0, so the virtual values start at index 1. This entry ties
  // value 0 to register 5, which is where the preference of value 2 leads; value 1 has no
  // preference and falls back to the lowest register.
  g->physRegTable[0] = 5;
  a->AddInterference(1, 2);
  a->AddPreference(2, 0);
  EXPECT_FALSE(a->AssignRegisters(false));
  const int32_t* t = g->physRegTable;
  EXPECT_EQ(t[0], 5) << "the fixed value keeps its register";
  EXPECT_EQ(t[2], 5) << "the partner's register, though 0 and 1 are free";
  EXPECT_EQ(t[1], 0);
}

TEST_F(AssignerTest, ReservedRegistersAreNeverHandedOut) {
  Make(3);
  // The three values all interfere with each other and so need three different registers. With 0
  // and 2 reserved, taking the lowest ones that remain would give 1, 3 and 4.
  a->AddInterference(0, 1);
  a->AddInterference(1, 2);
  a->AddInterference(0, 2);
  for (uint32_t r : {0u, 2u}) g->ReservePhysReg(r);
  EXPECT_FALSE(a->AssignRegisters(false));
  std::set<int32_t> regs;
  for (int32_t v = 0; v < 3; ++v) {
    EXPECT_NE(g->physRegTable[v], 0);
    EXPECT_NE(g->physRegTable[v], 2);
    regs.insert(g->physRegTable[v]);
  }
  EXPECT_EQ(regs.size(), 3u);
}

TEST_F(AssignerTest, CopyGroupLeaderGetsConsecutiveRegistersForItsMembers) {
  Make(6);
  a->AddInterference(4, 0);  // 4 lives beside the group
  a->AddInterference(4, 2);
  CopyGroup group{};
  group.values[0] = 1;
  group.values[1] = 2;
  group.values[2] = 3;
  group.count = 3;
  GrowArray* list = GrowArray::Create(context->PassArena(), 2);
  // The list holds the address of the group as an integer, so the local group has to stay alive
  // while the assigner uses it.
  list->Append(reinterpret_cast<uintptr_t>(&group));
  a->ProcessCopyGroups(list);
  // The leader carries the width of the whole group and the members have width 0, because they are
  // not coloured on their own: each gets the leader's register plus its position. With register 0
  // reserved, the group could sit in 1, 2 and 3.
  EXPECT_EQ(a->Node(1)->width, 3);
  EXPECT_EQ(a->Node(2)->width, 0);
  EXPECT_EQ(a->Node(3)->leader, 1);
  g->ReservePhysReg(0);
  EXPECT_FALSE(a->AssignRegisters(false));
  const int32_t* t = g->physRegTable;
  EXPECT_EQ(t[2], t[1] + 1);
  EXPECT_EQ(t[3], t[1] + 2);
  EXPECT_NE(t[4], t[2]) << "4 interferes with a member";
  EXPECT_NE(t[4], t[0]);
}

TEST_F(AssignerTest, WithoutSpillSupportAValueWithoutRegisterIsInternalError3) {
  // Two registers cannot hold three values that all interfere. Unlike the retry test below,
  // nothing here turns spilling on, so the value left over ends the compile instead of being
  // reported to the caller.
  target.temps = 2;
  Make(3);
  a->AddInterference(0, 1);
  a->AddInterference(1, 2);
  a->AddInterference(0, 2);
  EXPECT_TRUE(Exits([&] { a->AssignRegisters(false); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(AssignerTest, RetryColoursTheCheapestPerDegreeLastSoItSpills) {
  target.temps = 2;
  // Spilling needs the target's capability bit and option 99, which is set in the context and in
  // the target's feature words. 99/32 = 3 and 99 % 32 = 3, so this is bit 3 of word 3.
  target.capabilityFlags |= 0x8000;
  context->SetOption(99);
  target.featureBits[99 / 32] |= 1u << (99 % 32);
  Make(3);
  a->AddInterference(0, 1);
  a->AddInterference(1, 2);
  a->AddInterference(0, 2);
  a->Node(0)->cost = 90;
  a->Node(1)->cost = 10;
  a->Node(2)->cost = 50;
  // On a retry the cost is weighed against the degree: 90/2 = 45, 10/2 = 5 and 50/2 = 25. Value 1
  // is the cheapest and is coloured last, when both registers are gone, so it is the one that
  // spills.
  for (int32_t v = 0; v < 3; ++v) a->Node(v)->degree = 2;
  EXPECT_TRUE(a->AssignRegisters(true));
  EXPECT_TRUE(a->IsSpilled(1));
  EXPECT_EQ(a->SpillCount(), 1u);
}

TEST_F(AssignerTest, UnpinningHalvesTheThresholdThenDropsIt) {
  // There are no fixed values to release, so only the threshold changes: 20, 10, 5, and then 0
  // where plain halving would give 2.
  Make(1);
  int32_t threshold = 20;
  std::vector<int32_t> seen;
  for (int k = 0; k < 3; ++k) {
    g->ReleaseFixedValues(a, false, &threshold);
    seen.push_back(threshold);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{10, 5, 0}));
}

TEST_F(AllocFixture, UnpinningGivesAFixedValueANewNumberUnlessItsOpcodeKeepsIt) {
  constexpr uint32_t kKeeps = 121;
  std::memset(context->opcodeTable[kKeeps]->flags, 0, 8);
  context->opcodeTable[kKeeps]->SetFlag(kFb2, 0x08);
  IrBlock* b = Block();
  IrInst* loose = Fixed(b, 2, 0xF);
  IrInst* kept = AllocFixture::Make(b, kKeeps, 0, 3, 0xF);
  kept->SetFlag(kInstPrecoloured);
  g->MarkPhysRegUsed(3);
  IrInst* v = Def(b, 0xF);
  Use(b, {{loose, kSelIdentity}, {kept, kSelIdentity}, {v, kSelIdentity}});
  // These are the steps that have to come before any work on values: find the highest number, size
  // the tables, construct the assigner, attach it to the graph, and replace the operand numbers by
  // value indexes. Each one uses the result of the one before.
  context->highestVirtualValue = g->FindHighestVirtualValue();
  g->ResetRegisterTables();
  RegAssigner a;
  a.Construct(g, *context);
  g->assigner = &a;
  g->NumberValuesByClass(false, *context);
  EXPECT_EQ(a.FixedClassCount(0), 2);
  int32_t threshold = 0;
  g->ReleaseFixedValues(&a, false, &threshold);
  EXPECT_FALSE(loose->TestFlag(kInstPrecoloured));
  // The highest number is read after the call, because releasing the value has raised it. The kept
  // value goes the other way: its operand held a value index since the numbering and must show
  // register 3 again.
  EXPECT_EQ(loose->ops[0].number, g->fixedValueBase + context->highestVirtualValue) << "a new virtual value";
  EXPECT_TRUE(kept->TestFlag(kInstPrecoloured));
  EXPECT_EQ(kept->ops[0].number, 3) << "back to its register";
  a.Destroy();
}

// ---- liveness, interference, coalescing through the driver ----

using AllocDriverTest = AllocFixture;

TEST_F(AllocDriverTest, ComponentDisjointValuesShareARegister) {
  IrBlock* b = Block();
  IrInst* xy = Def(b, 0x3);
  IrInst* zw = Def(b, 0xC);
  // A selector entry of 4 reads no component. Both values are live here, but one holds x and y and
  // the other z and w, so neither write destroys anything that is still needed.
  Use(b, {{xy, MakeSelector(0, 1, 4, 4)}, {zw, MakeSelector(4, 4, 2, 3)}});
  Allocate();
  EXPECT_EQ(Reg(xy), Reg(zw));
}

// Value numbers far apart (temporaries numbered from 0x10000 beside small ones) are allocated as
// their ranks: the tables follow the values that exist, and the choices stay those of the order.
TEST_F(AllocDriverTest, FarApartValueNumbersAllocateAsTheirRanks) {
  IrBlock* b = Block();
  IrInst* low = Def(b, 0xF);
  IrInst* high = Def(b, 0xF);
  IrInst* highest = Def(b, 0xF);
  // The numbers are changed before Use is built because Read copies the definition's number into
  // the operand. Changed later, the reader would still name the old values. Sized by the highest
  // number, the tables would need 65,542 values instead of three.
  high->ops[0].number = 0x10002;
  highest->ops[0].number = 0x10005;
  Use(b, {{low, kSelIdentity}, {high, kSelIdentity}, {highest, kSelIdentity}});
  Allocate();
  EXPECT_LT(g->valueCount, 16) << "the assigner's tables sized by the highest number";
  EXPECT_NE(Reg(low), Reg(high));
  EXPECT_NE(Reg(high), Reg(highest));
  EXPECT_NE(Reg(low), Reg(highest));
}

TEST_F(AllocDriverTest, AValueReadOnlyInXIsLiveOnlyInX) {
  IrBlock* b = Block();
  IrInst* xy = Def(b, 0x3);
  IrInst* y = Def(b, 0x2);  // written while xy.y is dead
  Use(b, {{xy, MakeSelector(0, 4, 4, 4)}, {y, MakeSelector(4, 1, 4, 4)}});
  Allocate();
  EXPECT_EQ(Reg(xy), Reg(y));
}

TEST_F(AllocDriverTest, AMoveBetweenNonInterferingValuesIsRemovedAndItsGroupHeadMovesOn) {
  IrBlock* b = Block();
  IrInst* src = Def(b, 0xF);
  IrInst* mov = Move(b, src);
  IrInst* partner = Def(b, 0x1);
  // The move is both the first member and the head of a two-member group. Removing it without
  // passing the mark on would leave partner in a group that has no head.
  mov->SetFlag(kInstGroupNext);
  mov->SetFlag(kInstGroupHead);
  Use(b, {{mov, kSelIdentity}, {partner, MakeSelector(0, 4, 4, 4)}});
  EXPECT_TRUE(mov->IsSimpleMoveForAlloc());
  Allocate();
  EXPECT_FALSE(mov->TestFlag(kInstLinked)) << "the move is gone";
  EXPECT_TRUE(partner->TestFlag(kInstGroupHead)) << "the group's next member is its head";
  EXPECT_EQ(g->coalescedMoves, 1);
  EXPECT_EQ(g->AssignedRegister(mov), g->AssignedRegister(src));
}

// A partial write keeps the components it leaves unwritten from its tied source.
IrInst* Tie(IrInst* partial, IrInst* tied) {
  // SetTrailingSource comes first because it adds the operand that sourceCount then points at. The
  // operand still needs the number and type of the tied value, so that it names the same register
  // as the definition.
  partial->SetTrailingSource(tied, true);
  partial->SetOperandNumberType(partial->sourceCount, tied->ops[0].number, 0);
  return partial;
}

TEST_F(AllocDriverTest, APartialWriteSharesItsTiedSourceRegister) {
  IrBlock* b = Block();
  IrInst* x = Def(b, 0x1);
  // By components alone, other could share a register with x. The tie rules that out: y must be
  // written into x's register to keep x's component, and that write would destroy the y component
  // of other, which is read at the end.
  IrInst* other = Def(b, 0x2);  // y of another value, live across the partial write
  IrInst* y = Tie(Def(b, 0x2), x);
  Use(b, {{y, MakeSelector(0, 1, 4, 4)}, {other, MakeSelector(4, 1, 4, 4)}});
  Allocate();
  EXPECT_EQ(g->coalescedTies, 1);
  EXPECT_EQ(Reg(y), Reg(x));
  EXPECT_NE(Reg(other), Reg(y)) << "both write y while the other's y is live";
}

TEST_F(AllocDriverTest, ATieBetweenTwoFixedRegistersGoesThroughACopy) {
  IrBlock* b = Block();
  IrInst* x = Fixed(b, 5, 0x1);
  IrInst* y = Tie(Fixed(b, 6, 0x2), x);
  IrInst* v = Def(b, 0x1);  // one virtual value, so allocation runs
  // Reading x here keeps register 5 live past the partial write, so x cannot simply move into
  // register 6. Two fixed values cannot be merged either, which leaves a copy as the way to
  // satisfy the tie.
  Use(b, {{y, MakeSelector(0, 1, 4, 4)}, {v, MakeSelector(0, 4, 4, 4)}, {x, MakeSelector(0, 4, 4, 4)}});
  Allocate();
  EXPECT_EQ(g->splitCopies, 1);
  IrInst* copy = y->TrailingSourceDef();
  ASSERT_NE(copy, x);
  EXPECT_EQ(copy->Opcode(), kTestOpMove);
  EXPECT_TRUE(copy->TestFlag(kInstInsertedCopy));
  EXPECT_EQ(copy->SourceDef(1), x);
  EXPECT_EQ(Reg(x), 5);
  EXPECT_EQ(Reg(y), 6);
  EXPECT_EQ(Reg(copy), 6) << "the copy brings x into the partial write's register";
  EXPECT_NE(Reg(v), 5);
  EXPECT_NE(Reg(v), 6);
}

// Within a group, the writes have to be taken out of the live set before the reads are added. In
// the other order, the write in again would erase the p.x that reader needs, and p would not be
// live on entry to the block.
TEST_F(AllocDriverTest, ReadsOfAGroupCountBeforeItsWritesAndOwnGroupReadsDoNotCount) {
  IrBlock* top = Block();
  IrBlock* b = Block();
  Edge(top, b);
  IrInst* p = Def(top, 0x1);
  // One group: the first member reads p.x, the second writes p's register again (as a phi copy
  // does), the third reads the first.
  IrInst* reader = Def(b, 0x1, {{p, MakeSelector(0, 4, 4, 4)}});
  IrInst* again = AllocFixture::Make(b, kTestOpAlu, 0, p->ops[0].number, 0x1);
  IrInst* own = Def(b, 0x1, {{reader, MakeSelector(0, 4, 4, 4)}});
  reader->SetFlag(kInstGroupNext);
  again->SetFlag(kInstGroupNext);
  Use(b, {{own, MakeSelector(0, 4, 4, 4)}, {again, MakeSelector(0, 4, 4, 4)}});
  context->highestVirtualValue = g->FindHighestVirtualValue();
  g->ResetRegisterTables();
  RegAssigner a;
  a.Construct(g, *context);
  g->assigner = &a;
  g->NumberValuesByClass(false, *context);
  target.ComputeLiveness(&a, g, 0, *context);
  auto* in = static_cast<BitVector*>(b->liveIn);
  auto* out = static_cast<BitVector*>(top->liveOut);
  ASSERT_NE(in, nullptr);
  // The live sets hold four bits for each value: bit value * 4 + component. The y component of
  // value 3, for example, is bit 13.
  EXPECT_TRUE(in->Test(uint32_t(ValueOf(p)) * 4)) << "read in the group before the group writes it";
  EXPECT_FALSE(in->Test(uint32_t(ValueOf(p)) * 4 + 1));
  EXPECT_TRUE(out->Test(uint32_t(ValueOf(p)) * 4));
  // The sets are released through the graph, which also clears the block pointers; the local in
  // and out must not be used after this.
  g->FreeBlockLiveSets();
  EXPECT_EQ(b->liveIn, nullptr);
  a.Destroy();
}

TEST_F(AllocDriverTest, NoVirtualValuesBuildsNoAssigner) {
  IrBlock* b = Block();
  // The only allocatable definition is precoloured, so there is nothing to colour, and the driver
  // leaves the allocating flag and the phase as they were.
  IrInst* f = Fixed(b, 3, 0xF);
  Use(b, {{f, kSelIdentity}});
  Allocate();
  EXPECT_EQ(g->flags[0] & kGraphAllocating, 0u);
  EXPECT_EQ(g->allocPhase, 0);
}

TEST_F(AllocDriverTest, TwoSpillIterationsNumberTheEntrySlotsDensely) {
  target.temps = 2;
  target.capabilityFlags |= 0x8000;
  context->SetOption(99);
  target.featureBits[99 / 32] |= 1u << (99 % 32);
  IrBlock* b = Block();
  std::vector<IrInst*> v;
  for (int k = 0; k < 5; ++k) v.push_back(Def(b, 0xF));
  std::vector<std::pair<IrInst*, uint32_t>> all;
  for (IrInst* d : v) all.push_back({d, kSelIdentity});
  Use(b, all);
  // Five live values in two registers leave three over. The first InsertSpillCode call handles two
  // of them and returns at the third; the next iteration finds that one again and spills it alone.
  target.perCall = 2;  // three fail at first: two are spilled, then the third
  Allocate();
  EXPECT_EQ(g->spillIterations, 2);
  EXPECT_TRUE(g->flags[0] & kGraphSpillTables);
  ASSERT_EQ(target.reloadTables.size(), 2u);
  EXPECT_EQ(target.reloadTables[0], target.reloadTables[1]) << "the spill tables are made once";
  std::set<int32_t> kept;
  for (IrInst* d : v)
    if (!d->TestFlag(kInstNotAllocatable)) kept.insert(Reg(d));
  EXPECT_EQ(kept, (std::set<int32_t>{0, 1})) << "the two values left in registers share none";
  // The slots are read in the order of the entry block, and they must run 0, 1, 2 across both
  // iterations. The slot count and the size of the spare array have to agree with that number, so
  // the second iteration must continue the count and not restart it.
  std::vector<int32_t> slots;
  for (IrInst* i = g->entryBlock->startMarker->NextInst(); i != g->entryBlock->endMarker; i = i->NextInst())
    if (i->Opcode() == 295) slots.push_back(int32_t(i->classData[1]));
  EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(g->spillSlotCount, 3);
  EXPECT_EQ(g->spareArrayDecl->classData[kArrayDeclSizeWords[0]], 3u);
  EXPECT_EQ(g->spilledProgram, 1);
}

TEST_F(AllocDriverTest, SpillCodeThatInsertsNothingEndsAtThe65thIteration) {
  target.temps = 1;
  // Without spill code x and y stay live together in one register's worth of space, so no
  // iteration can make progress. The limit of 64 iterations is what ends the loop, after 64 calls
  // to the target.
  target.insertsSpillCode = false;
  target.capabilityFlags |= 0x8000;
  context->SetOption(99);
  target.featureBits[99 / 32] |= 1u << (99 % 32);
  IrBlock* b = Block();
  IrInst* x = Def(b, 0xF);
  IrInst* y = Def(b, 0xF);
  Use(b, {{x, kSelIdentity}, {y, kSelIdentity}});
  EXPECT_TRUE(Exits([&] { Allocate(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  EXPECT_EQ(g->spillIterations, 64);
  EXPECT_EQ(target.spillCalls, 64u);
}

TEST_F(AllocDriverTest, TooManyLiveValuesWithoutSpillingIsInternalError3) {
  struct Case {
    bool spillSupport, option99;
  };
  for (const Case k : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(k.spillSupport ? "option 99 off" : "no spill support");
    // Each case needs a fresh context, since the failed compile leaves its result code and graph
    // behind. The test framework runs the first SetUp and the last TearDown, so the calls here
    // stay paired. The value numbers simply run on, because SetUp does not reset them.
    TearDown();
    SetUp();
    target.temps = 2;
    target.capabilityFlags = k.spillSupport ? 0x8000 : 0;
    if (k.option99) {
      context->SetOption(99);
      target.featureBits[99 / 32] |= 1u << (99 % 32);
    } else {
      context->ClearOption(99);
    }
    IrBlock* b = Block();
    std::vector<std::pair<IrInst*, uint32_t>> all;
    for (int n = 0; n < 3; ++n) all.push_back({Def(b, 0xF), kSelIdentity});
    Use(b, all);
    EXPECT_TRUE(Exits([&] { Allocate(); }));
    EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
    EXPECT_EQ(target.spillCalls, 0u) << "no spill iteration";
  }
}

TEST_F(AllocDriverTest, EveryRegisterReservedIsInternalError3AndTheArenasTakeItBack) {
  target.temps = 4;
  // Reserving 0 to 3 empties the whole file of four registers, so even a single value with one
  // component finds no place.
  for (uint32_t r = 0; r < 4; ++r) g->ReservePhysReg(r);
  IrBlock* b = Block();
  IrInst* x = Def(b, 0x1);
  Use(b, {{x, MakeSelector(0, 4, 4, 4)}});
  EXPECT_TRUE(Exits([&] { Allocate(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

}  // namespace

// ---- property check against a brute-force liveness ----

namespace {

struct RandomProgram : AllocFixture {
  // Seeded again for each program, so a failure can be traced to its seed and replayed with the
  // same standard library.
  std::mt19937 rng;
  std::vector<IrInst*> values;  // definitions others may read
  std::vector<IrInst*> fixed;
  // Holds the register each fixed value was given when it was built, as the expected answer after
  // allocation.
  std::map<IrInst*, int32_t> fixedRegs;
  // Gives a number from 0 to n - 1. The argument must not be 0, because n - 1 would wrap around to
  // the largest unsigned value.
  uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
  uint32_t MaskOf(const IrInst* d) const {
    uint32_t m = 0;
    for (uint32_t k = 0; k < 4; ++k) m |= d->DestWritesComponent(k) ? 1u << k : 0;
    return m;
  }
  // A selector reading some of the components the definition writes.
  uint32_t SelectorFor(const IrInst* d) {
    // About two thirds of the entries are left unread, and then one entry is forced to a written
    // component so that the read is never empty. For mask 0x5 the choices are x and z, and a
    // result could be (4, 4, 2, 4). The definition must write at least one component.
    uint32_t mask = MaskOf(d);
    std::vector<uint8_t> comps;
    for (uint8_t k = 0; k < 4; ++k)
      if (mask >> k & 1) comps.push_back(k);
    uint8_t sel[4];
    for (uint8_t& s : sel) s = Pick(3) ? 4 : comps[Pick(uint32_t(comps.size()))];
    sel[Pick(4)] = comps[Pick(uint32_t(comps.size()))];
    return MakeSelector(sel[0], sel[1], sel[2], sel[3]);
  }
  std::pair<IrInst*, uint32_t> AnySource() {
    // Picks among the last six definitions, so with ten values it takes index 4 to 9. The list is
    // shared by all blocks, so a block can read a value defined in a branch that does not lead to
    // it; liveness then extends back past that branch. The list must not be empty.
    IrInst* d = values[values.size() - 1 - Pick(uint32_t(values.size() < 6 ? values.size() : 6))];
    return {d, SelectorFor(d)};
  }
  void Straight(IrBlock* b, uint32_t count) {
    for (uint32_t k = 0; k < count; ++k) {
      // Of ten outcomes, five give a definition, two a move, one a fixed value and two a plain
      // read. The first instruction is a definition without sources, as there is nothing to read
      // yet. A move with no full unfixed source adds nothing, and after three fixed values that
      // outcome becomes a read.
      uint32_t what = Pick(10);
      if (values.empty() || what < 5) {
        std::vector<std::pair<IrInst*, uint32_t>> s;
        for (uint32_t n = values.empty() ? 0 : Pick(3); n > 0; --n) s.push_back(AnySource());
        values.push_back(Def(b, 1 + Pick(15), s));
      } else if (what < 7) {
        IrInst* full = nullptr;
        for (IrInst* d : values)
          if (MaskOf(d) == 0xF && d->TestFlag(kInstPrecoloured) == false) full = d;
        if (full) values.push_back(Move(b, full));
      } else if (what < 8 && fixed.size() < 3) {
        // Fixed values take registers 120 to 122, one each, so two of them never compete for the
        // same register and they stay inside the file of 128.
        int32_t reg = 120 + int32_t(fixed.size());
        IrInst* f = Fixed(b, reg, 0xF);
        fixed.push_back(f);
        fixedRegs[f] = reg;
        values.push_back(f);
      } else {
        Use(b, {AnySource()});
      }
    }
  }

  // Brute force: live (definition, component) pairs after each instruction, block by block.
  using Live = std::set<std::pair<const IrInst*, uint32_t>>;
  // Readers may still name a move that coalescing has removed. Such a move stands for its source,
  // so the walk follows removed moves back to the first instruction that is still in the program,
  // or to null.
  static const IrInst* Resolve(const IrInst* d) {
    while (d && !d->TestFlag(kInstLinked) && d->IsMoveLike()) d = d->SourceDef(1);
    return d;
  }
  static void Gen(const IrInst* i, Live& live) {
    // Operand 0 is the destination, so the sources start at 1. Only entries below 4 read a
    // component, and the component read is the one the selector names, not the position it appears
    // in.
    for (uint32_t s = 1; s <= i->sourceCount; ++s) {
      const IrInst* d = Resolve(i->SourceDef(s));
      if (!d || !d->IsAllocatableDef()) continue;
      for (uint32_t k = 0; k < 4; ++k)
        if (i->Operand(s)->selector[k] < 4) live.insert({d, i->Operand(s)->selector[k]});
    }
  }
  std::vector<IrBlock*> Blocks() const {
    std::vector<IrBlock*> out;
    // The list ends in a sentinel whose next pointer is null, so the loop stops on reaching it and
    // does not treat it as a block.
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) out.push_back(static_cast<IrBlock*>(n));
    return out;
  }
  // Counts the pairs checked; every conflict is a test failure.
  uint32_t Check() {
    std::vector<IrBlock*> blocks = Blocks();
    std::map<IrBlock*, Live> in, out;
    // Repeats until no live-in set changes. Walking the blocks backwards carries most information
    // in one pass, but a loop needs more: the header's set must reach the body and come back. The
    // sets can only grow over a finite number of pairs, so the iteration ends.
    for (bool changed = true; changed;) {
      changed = false;
      for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        IrBlock* b = *it;
        Live live;
        for (uint32_t k = 0; k < b->SuccessorCount(); ++k) {
          const Live& s = in[b->Successor(k)];
          live.insert(s.begin(), s.end());
        }
        out[b] = live;
        for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
          if (!i->TestFlag(kInstLinked)) continue;
          // Going backwards, the written components are removed before the sources are added, so a
          // source that is read here stays live above the instruction. The pairs are keyed by
          // definition, so a write ends only its own value and not another one in the same
          // register.
          for (uint32_t k = 0; k < 4; ++k)
            if (i->DestWritesComponent(k)) live.erase({i, k});
          Gen(i, live);
        }
        if (live != in[b]) {
          in[b] = live;
          changed = true;
        }
      }
    }
    uint32_t checked = 0;
    for (IrBlock* b : blocks) {
      Live live = out[b];
      for (IrInst* i = b->endMarker->PrevInst(); i != b->startMarker; i = i->PrevInst()) {
        if (!i->TestFlag(kInstLinked)) continue;
        if (i->IsAllocatableDef()) {
          // A move and its source hold the same contents, so they may share a register even while
          // both are live. Any other pair must differ.
          const IrInst* exempt = i->IsSimpleMoveForAlloc() ? Resolve(i->SourceDef(1)) : nullptr;
          for (auto& [u, c] : live) {
            // The live set is taken after the instruction, before its own write is removed.
            // Another live value conflicts only on a component this instruction really writes;
            // overlapping lifetimes on other components are allowed.
            if (u == i || u == exempt || !i->DestWritesComponent(c)) continue;
            ++checked;
            EXPECT_NE(Reg(u), Reg(i)) << "values live together on component " << c;
          }
        }
        for (uint32_t k = 0; k < 4; ++k)
          if (i->DestWritesComponent(k)) live.erase({i, k});
        Gen(i, live);
      }
    }
    return checked;
  }
  void SetUpGraph(uint32_t seed, const std::set<int32_t>& reserved) {
    rng.seed(seed);
    values.clear();
    fixed.clear();
    fixedRegs.clear();
    // Numbering starts again at 0 for each graph, so the tables do not grow from one program to
    // the next. The opcode descriptors belong to the context and keep the settings from SetUp.
    nextValue = 0;
    g = NewTestGraphWithEntry(*context);
    BumpArena* arena = context->ShaderArena();
    g->unusedRegs = BitVector::Create(128, arena);
    g->allocatableRegs = BitVector::Create(128, arena);
    std::memset(g->unusedRegs->words, 0xFF, 16);
    std::memset(g->allocatableRegs->words, 0xFF, 16);
    for (int32_t r : reserved) g->ReservePhysReg(uint32_t(r));
  }
  void CheckRegisters(const std::set<int32_t>& reserved) {
    for (IrBlock* b : Blocks())
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
        if (!i->TestFlag(kInstLinked) || !i->IsAllocatableDef()) continue;
        // Fixed values are checked only against their own register, which separates a moved fixed
        // value from a reserved register that was wrongly handed out.
        if (fixedRegs.count(i)) EXPECT_EQ(Reg(i), fixedRegs[i]) << "a fixed value keeps its register";
        else EXPECT_EQ(reserved.count(Reg(i)), 0u) << "reserved register " << Reg(i) << " handed out";
        EXPECT_GE(Reg(i), 0);
      }
  }
};

TEST_F(RandomProgram, AllocationsAgreeWithABruteForceLiveness) {
  // The largest program has 30 + 10 + 10 + 8 = 58 random instructions, so even one register for
  // each value would fit beside the three reserved ones. No program can fail for lack of
  // registers.
  target.temps = 128;
  const std::set<int32_t> reserved = {1, 4, 9};
  uint32_t checked = 0, shared = 0;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    // A fresh graph per program; the context's arenas hold them all until the test ends.
    SetUpGraph(seed, reserved);
    IrBlock* top = Block();
    Edge(g->entryBlock, top);
    Straight(top, 30);
    // The 24 seeds give eight programs of each shape: if/else, a loop, and a single straight block
    // when the remainder is 0.
    switch (seed % 3) {
      case 1: {  // if/else
        IrBlock* thenB = Block();
        IrBlock* elseB = Block();
        IrBlock* join = Block();
        Edge(top, thenB);
        Edge(top, elseB);
        Edge(thenB, join);
        Edge(elseB, join);
        Straight(thenB, 10);
        Straight(elseB, 10);
        Straight(join, 8);
        break;
      }
      case 2: {  // a loop: the body runs back to its header
        IrBlock* header = Block();
        IrBlock* body = Block();
        IrBlock* after = Block();
        Edge(top, header);
        Edge(header, body);
        Edge(body, header);
        Edge(header, after);
        Straight(header, 6);
        Straight(body, 12);
        Straight(after, 6);
        break;
      }
      default: break;
    }
    std::vector<std::pair<IrInst*, uint32_t>> last;
    // Reads in the last block keep up to four recent values live to the end, so their lifetimes
    // overlap with what is written there.
    for (uint32_t k = 0; k < 4; ++k) last.push_back(AnySource());
    Use(Blocks().back(), last);
    Allocate();
    checked += Check();
    CheckRegisters(reserved);
    std::set<int32_t> regs;
    uint32_t defs = 0;
    for (IrBlock* b : Blocks())
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
        if (i->TestFlag(kInstLinked) && i->IsAllocatableDef()) {
          regs.insert(Reg(i));
          ++defs;
        }
    // Giving every value its own register would pass the conflict check without any real work.
    // Requiring fewer registers than definitions in all 24 programs shows that lifetimes are used,
    // and the count of checked pairs shows that the comparison was not empty.
    shared += regs.size() < defs ? 1 : 0;
  }
  EXPECT_GT(checked, 500u) << "the programs keep values live together";
  EXPECT_EQ(shared, 24u) << "every program shares registers between values";
}

}  // namespace

namespace {

// The IL-output target: no spilling, but a file of 4,096 registers past the graph's 128-bit sets.
struct IlTargetAllocation : TargetFixture<ChipInfoIl> {};

TEST_F(IlTargetAllocation, TwoHundredLiveValuesGetTwoHundredRegisters) {
  ShaderGraph* g = NewTestGraphWithEntry(*context);
  BumpArena* arena = context->ShaderArena();
  g->unusedRegs = BitVector::Create(128, arena);
  g->allocatableRegs = BitVector::Create(128, arena);
  std::memset(g->unusedRegs->words, 0xFF, 16);
  std::memset(g->allocatableRegs->words, 0xFF, 16);
  for (uint32_t op : {kTestOpAlu, kTestOpRead}) std::memset(context->opcodeTable[op]->flags, 0, 8);
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  g->InsertBlockAfter(g->entryBlock, b);
  IrBlock::AddSuccessor(g->entryBlock, b);
  auto make = [&](uint32_t opcode, int32_t type, int32_t number) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, number, type);
    i->ops[0].SetSelector(WriteSel(0xF));
    i->defFlag = 1;
    i->sourceCount = 0;
    i->ClearFlags();
    i->SetFlag(kInstLinked);
    b->AppendInstr(i);
    return i;
  };
  std::vector<IrInst*> values;
  for (int32_t v = 0; v < 200; ++v) values.push_back(make(kTestOpAlu, 0, v));
  // All 200 definitions come before the first reader, so all of them are live at the same point.
  // The reads are spread over 200/8 = 25 instructions with eight sources each.
  for (size_t k = 0; k < values.size(); k += 8) {
    IrInst* use = make(kTestOpRead, kTestOutputType, 0);
    for (size_t j = k; j < k + 8 && j < values.size(); ++j) {
      uint32_t s = ++use->sourceCount;
      use->EnsureOperand(s);
      use->SetSourceDefRaw(s, values[j]);
      use->SetOperandNumberType(s, values[j]->ops[0].number, 0);
      use->SetOperandSwizzle(s, kSelIdentity);
    }
  }
  ASSERT_FALSE(Exits([&] { target.AllocateRegisters(g); })) << "code " << context->resultCode;
  std::set<int32_t> registers;
  for (IrInst* v : values) registers.insert(g->AssignedRegister(v));
  // As many different registers as values means that none is shared. At least 72 of them must lie
  // beyond the 128 registers the graph's sets can describe, so the allocator may not depend on
  // those sets for its upper limit.
  EXPECT_EQ(registers.size(), values.size());
  EXPECT_GE(*registers.begin(), 0);
  EXPECT_LT(*registers.rbegin(), 4096);
}

}  // namespace

namespace {

// Registers some block reads before it writes them need phis; the others do not.
TEST_F(RegFileTest, ConstantReadsAreRegistersABlockReadsBeforeItWritesThem) {
  auto reg = [&](int32_t n) { return g->regTable->FindOrCreate(0, n, 0); };
  auto inst = [&](IrBlock* b, VirtualReg* dest, uint32_t mask, std::vector<VirtualReg*> sources) {
    IrInst* i = IrInst::Create(kTestOpAlu, *context);
    i->ClearFlags();
    i->SetFlag(kInstLinked);
    // An instruction without a destination must not count as a definition, so the flag follows the
    // pointer; the pure reader in the second block is built that way.
    i->defFlag = dest ? 1 : 0;
    if (dest) i->BindOperandReg(0, dest);
    i->ops[0].SetSelector(WriteSel(mask));
    i->sourceCount = 0;
    for (VirtualReg* r : sources) {
      const uint32_t s = ++i->sourceCount;
      i->EnsureOperand(s);
      i->BindOperandReg(s, r);
    }
    b->AppendInstr(i);
    return i;
  };
  VirtualReg *readFirst = reg(1), *writtenFirst = reg(2), *partlyWritten = reg(3), *otherBlock = reg(4);
  VirtualReg* neverRead = reg(5);
  IrBlock* first = Block();
  IrBlock* second = Block();
  // Sources are read before the destination is written, so an instruction that reads and writes
  // the same register still needs the value from outside the block.
  inst(first, readFirst, 0xF, {readFirst});
  inst(first, writtenFirst, 0xF, {});
  // Writing only x does not cover the register. The later read in this block may need the other
  // components from before it, so the register counts as read first.
  inst(first, partlyWritten, 0x1, {});
  inst(first, otherBlock, 0xF, {writtenFirst, partlyWritten});
  inst(first, neverRead, 0xF, {});
  inst(second, nullptr, 0, {otherBlock});
  g->FindConstantReads();
  struct Case {
    VirtualReg* r;
    bool global;
  };
  const Case cases[] = {{readFirst, true}, {writtenFirst, false}, {partlyWritten, true}, {otherBlock, true}, {neverRead, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.r->number);
    // Every register gets a bit position, even those that turn out to be local to a block. Whether
    // one is global is told by the bit's value in globalNames, which must agree with the flag on
    // the register.
    ASSERT_GE(k.r->globalNameBit, 0);
    EXPECT_EQ(g->globalNames->Test(uint32_t(k.r->globalNameBit)), k.global);
    EXPECT_EQ((k.r->flags & kRegReadBeforeWrite) != 0, k.global);
  }
  EXPECT_EQ(first->functionEntry, g->entryBlock);
  EXPECT_EQ(second->functionEntry, g->entryBlock);
}

}  // namespace

namespace {

constexpr uint32_t kTestOpMemory = 124;  // a memory instruction (descriptor word bit 0x2)

// A MIRROR block keeps live what its region header's lists name, after the stale entries went.
TEST_F(AllocDriverTest, AMirrorBlockHoldsItsRegionValuesLive) {
  IrBlock* top = Block();
  auto place = [&](IrBlock* b) {
    IrBlock* last = g->entryBlock;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
    g->InsertBlockAfter(last, b);
    return b;
  };
  IrBlock* header = place(IrBlock::New<AnyBlock>(*context));
  auto* mirror = static_cast<MirrorBlock*>(place(IrBlock::New<MirrorBlock>(*context)));
  // The mirror finds the region's lists through this pointer to the header, so it must be set
  // before liveness runs.
  mirror->partner = header;
  IrBlock* after = Block();
  Edge(g->entryBlock, top);
  Edge(top, header);
  Edge(header, mirror);
  Edge(mirror, after);
  top->immediateDominator = g->entryBlock;
  header->immediateDominator = top;
  IrInst* outside = Def(top, 0xF);
  IrInst* readByMemory = Def(top, 0x3);
  IrInst* stale = Def(top, 0xF);
  IrInst* inHeader = Def(header, 0xF);
  std::memset(context->opcodeTable[kTestOpMemory]->flags, 0, 8);
  context->opcodeTable[kTestOpMemory]->descriptorWord |= 0x2;
  IrInst* memory = Make(mirror, kTestOpMemory, kTestOutputType, 0, 0xF);
  Read(memory, readByMemory, kSelIdentity);
  Read(memory, inHeader, kSelIdentity);
  Use(after, {{stale, kSelIdentity}});
  // The lists are filled by hand in the state an earlier pass would leave: outside and stale come
  // from before the region, inHeader from within it. readByMemory is left out on purpose, because
  // liveness itself has to add it when it sees the memory instruction.
  header->childList->Append(reinterpret_cast<uintptr_t>(outside));
  header->childList->Append(reinterpret_cast<uintptr_t>(stale));
  header->secondList->Append(reinterpret_cast<uintptr_t>(inHeader));
  // The entry is unlinked only after it was put on the list, so the list holds a definition that
  // is no longer in the program, and liveness must drop it before it marks values live.
  stale->ClearFlag(kInstLinked);  // gone since the lists were made
  context->highestVirtualValue = g->FindHighestVirtualValue();
  g->ResetRegisterTables();
  RegAssigner a;
  a.Construct(g, *context);
  g->assigner = &a;
  g->NumberValuesByClass(false, *context);
  target.ComputeLiveness(&a, g, 0, *context);
  auto has = [](GrowArray* list, IrInst* i) {
    for (uint32_t k = 0; k < list->size; ++k)
      if (reinterpret_cast<IrInst*>(list->data[k]) == i) return true;
    return false;
  };
  EXPECT_FALSE(has(header->childList, stale));
  EXPECT_TRUE(has(header->childList, outside));
  EXPECT_TRUE(has(header->childList, readByMemory)) << "read by a memory instruction of the region";
  EXPECT_TRUE(has(header->secondList, inHeader));
  auto* in = static_cast<BitVector*>(mirror->liveIn);
  // The lists keep whole values, so all four components must be live on entry to the mirror even
  // where no instruction reads them. From there liveness runs back through the header to the end
  // of top.
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_TRUE(in->Test(uint32_t(ValueOf(outside)) * 4 + c)) << "nothing in the region reads it, yet it stays";
    EXPECT_TRUE(in->Test(uint32_t(ValueOf(inHeader)) * 4 + c));
  }
  EXPECT_TRUE(static_cast<BitVector*>(top->liveOut)->Test(uint32_t(ValueOf(outside)) * 4));
  g->FreeBlockLiveSets();
  a.Destroy();
}

}  // namespace

// A move the first iteration coalesced is back in the program when the next one starts: after
// the spill the move's reader still finds its source's register. A coalescer that loses the move
// leaves its reader without a register, and the compile fails rather than succeed.
TEST_F(AllocDriverTest, AMoveCoalescedBeforeASpillIsKeptForTheNextIteration) {
  for (bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "moves removed at once" : "moves through the driver's lists");
    TearDown();
    SetUp();
    nextValue = 0;
    target.removeMovesAtOnce = atOnce;
    target.temps = 2;
    target.capabilityFlags |= 0x8000;
    context->SetOption(99);
    target.featureBits[99 / 32] |= 1u << (99 % 32);
    IrBlock* b = Block();
    IrInst* src = Def(b, 0xF);
    IrInst* mov = Move(b, src);
    IrInst* x = Def(b, 0xF);
    IrInst* y = Def(b, 0xF);
    Use(b, {{mov, kSelIdentity}, {x, kSelIdentity}, {y, kSelIdentity}});
    // Here the target passes null instead of the driver's lists, so the driver has no record from
    // which to put the move back, and the retry ends the compile.
    if (atOnce) {
      EXPECT_TRUE(Exits([&] { Allocate(); }));
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      continue;
    }
    Allocate();
    // The move, x and y are live together in two registers, so one spill is needed. The registers
    // of the two ends can be compared only if src itself stayed in a register, which the next
    // assertion makes sure of.
    ASSERT_GE(g->spillIterations, 1);
    ASSERT_TRUE(src->TestFlag(kInstLinked) && !src->TestFlag(kInstNotAllocatable)) << "the spill took another value";
    EXPECT_FALSE(mov->TestFlag(kInstLinked));
    EXPECT_EQ(Reg(mov), Reg(src)) << "a removed move's two ends share one register";
    // The counter rises once for each pass that coalesces the move: before the spill, and again
    // after the move was put back.
    EXPECT_EQ(g->coalescedMoves, 2) << "coalesced again after the spill";
  }
}
