// Indexable temporary arrays: run search, index and size bookkeeping, the spare array, and the
// placement of arrays into the register file.
#include <string>
#include <vector>

#include "chip_gen.h"
#include "graph_dump.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// Sets bits 0 to firstSet - 1 and leaves the rest clear, so equal arguments give a full set. The
// memory comes from the arena, so the tests do not free it. firstSet must not exceed n.
BitVector* Bits(uint32_t n, uint32_t firstSet, BumpArena* arena) {
  BitVector* v = BitVector::Create(n, arena);
  for (uint32_t i = 0; i < firstSet; ++i) v->Set(i);
  return v;
}

// One search over a set whose first setBits bits are set and whose remaining bits are clear. The
// search wants n clear bits in a row; expected is the position of the first one, or -1 when no run
// fits. The cases with step 0 behave as if every position may start a run.
struct RunCase {
  uint32_t length, setBits, n, step, offset;
  int32_t expected;
};

TEST(FindClearRun, FirstRunOfClearBits) {
  const RunCase cases[] = {
      {64, 40, 1, 0, 0, 40},  // skips the full first word
      {64, 31, 2, 0, 0, 31},  // a run across a word boundary
      {40, 39, 2, 0, 0, -1},  // a run would pass the bit count
      {64, 64, 1, 0, 0, -1},  // all set
      {64, 4, 2, 4, 1, 5},    // multiples of 4, moved by 1: 1 is set, 5 and 6 are clear
      {64, 0, 3, 8, 0, 0},
  };
  for (const RunCase& k : cases) {
    // The set is laid over plain words, with its two counts filled in by hand. The size leaves at
    // least two words beyond what the bits need: 40 bits take two words and the vector holds 40 /
    // 32 + 3 = 4.
    std::vector<uint32_t> storage(k.length / 32 + 3, 0);
    auto* v = reinterpret_cast<BitVector*>(storage.data());
    v->wordCount = (k.length + 31) / 32;
    v->bitCount = k.length;
    for (uint32_t i = 0; i < k.setBits; ++i) v->Set(i);
    EXPECT_EQ(v->FindClearRun(k.n, k.step, k.offset), k.expected)
        << k.length << " bits, " << k.setBits << " set, run " << k.n << " step " << k.step << " offset " << k.offset;
  }
}

// fileSize is a plain member so that a test can shrink the register file after the fixture is
// built; SpillTest lowers it to 32.
struct PlacementTarget : ChipInfoGen1 {
  int32_t fileSize = 40;
  int32_t RegisterFileSize(CompileContext&) const override { return fileSize; }
  // The used registers are counted over the register index limit: the file's size here.
  int32_t TempRegisterLimit(CompileContext& c) const override {
    return fileSize - ClauseTempRegisters() - ScratchRegisters() - DriverReservedRegisters(c);
  }
  // The expected dumps show this value as the opcode of the instruction that copies a computed
  // index into the address register.
  uint32_t AddressLoadOpcode() const override { return 42; }
};

// Builds a graph with one block, body, after the entry block. The helpers append their
// instructions to body in call order, and the tests compare the dump of that block, so the order
// of helper calls is part of each expected text.
struct IndexedTempTest : TargetFixture<PlacementTarget> {
  ShaderGraph* g = nullptr;
  IrBlock* body = nullptr;

  void SetUp() override {
    TargetFixture::SetUp();
    // MapIndexedTemps returns false unless both this target flag and the s121 switch are on.
    target.capabilityFlags |= 0x8000;
    context->retry.s121 = true;
    g = NewTestGraphWithEntry(*context);
    body = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, body);
    BumpArena* arena = context->ShaderArena();
    // A set bit means the register is free. The two sets differ on purpose: registers 0-3 are
    // cleared in unusedRegs alone, so a test can tell which set a placement has changed.
    g->unusedRegs = Bits(64, 64, arena);
    g->allocatableRegs = Bits(64, 64, arena);
    for (uint32_t r = 0; r < 4; ++r) g->unusedRegs->Clear(r);  // registers 0-3 in use: base 4
  }
  IrInst* Value(int32_t number) {
    IrInst* v = IrInst::Create(119, *context);
    v->SetOperandNumberType(0, number, 0);
    body->AppendInstr(v);
    return v;
  }
  // Takes the next free array index, then records the size through SetInstrSlot, which updates
  // both the declaration and the graph's size table.
  IrInst* Array(uint32_t size) {
    IrInst* decl = g->CreateArrayDecl(g->NewArrayIndex(), 0);
    g->SetInstrSlot(decl, size);
    return decl;
  }
  // The def link and the operand's register number and type are separate data, and both are set
  // here. The number and type are copied from def's operand 0 at this moment, so def needs its
  // destination set beforehand.
  void Read(IrInst* user, uint32_t k, IrInst* def, uint32_t selector) {
    user->SetSourceDef(k, def, true);
    user->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
    user->SetOperandSwizzle(k, selector);
  }
  // Source 2 is the index of both the array store and the array load. The same value goes into all
  // four components; the cast lets -1 through as 0xFFFFFFFF.
  void LiteralIndex(IrInst* access, int32_t k) {
    const uint32_t v[4] = {uint32_t(k), uint32_t(k), uint32_t(k), uint32_t(k)};
    access->SetSourceLiteralInt(g, 2, v);
  }
  // The store is incomplete on return: the caller must still give it an index in source 2, through
  // LiteralIndex or Read. It goes to the end of body, where a test can find it as the end marker's
  // predecessor.
  IrInst* Store(IrInst* decl, IrInst* value, uint32_t mask) {
    IrInst* s = IrInst::Create(177, *context);
    s->SetOperandNumberType(0, decl->OperandRegNumber(0), kRegTypeIndexed);
    s->ops[0].SetSelector(mask);
    Read(s, 1, value, kSelIdentity);
    body->AppendInstr(s);
    return s;
  }
  // As with Store, the caller has to add the index in source 2.
  IrInst* Load(IrInst* decl, int32_t dest, uint32_t selector) {
    IrInst* l = IrInst::Create(176, *context);
    l->SetOperandNumberType(0, dest, 0);
    Read(l, 1, decl, selector);
    body->AppendInstr(l);
    return l;
  }
  std::string Body() const { return DumpBlockInstrs(body); }
};

// In a destination selector 0 writes the component and 1 leaves it alone, so this one is dumped as
// .xy.
constexpr uint32_t kMaskXY = MakeSelector(0, 0, 1, 1);

TEST_F(IndexedTempTest, IndicesAreReusedAndTheSetsGrowByDoubling) {
  // The 33rd index, 32, no longer fits in 32 bits, so the three sets go to 64 bits together.
  for (uint32_t n = 0; n < 33; ++n) EXPECT_EQ(g->NewArrayIndex(), n);
  EXPECT_EQ(g->arrayIndexSet->bitCount, 64u);
  EXPECT_EQ(g->arrayExcludedSet->bitCount, 64u);
  EXPECT_EQ(g->arrayGrownSet->bitCount, 64u);
  *g->arraySizes->At(5) = 9;
  // Releasing must also zero the size, or the next array to get index 5 would start with the old
  // 9. The lowest free index is handed out first, hence 5 and then 33.
  g->ReleaseArrayIndex(5);
  EXPECT_EQ(*g->arraySizes->At(5), 0u);
  EXPECT_EQ(g->NewArrayIndex(), 5u);
  EXPECT_EQ(g->NewArrayIndex(), 33u);
  // Doubling from 64 passes 128 and stops at 256, the first size with a bit 200. The call also
  // marks index 200 as taken.
  g->GrowArraySets(200);
  EXPECT_EQ(g->arrayIndexSet->bitCount, 256u);
  EXPECT_TRUE(g->arrayIndexSet->Test(200));
  EXPECT_TRUE(g->arrayIndexSet->Test(32));  // kept across the growth
}

TEST_F(IndexedTempTest, DeclarationsCarryIndexBaseAndSize) {
  IrInst* first = Array(3);
  IrInst* second = Array(5);
  EXPECT_TRUE(first->IsArrayDecl());
  EXPECT_EQ(second->classData[kArrayDeclIndexWord], 1u);
  EXPECT_EQ(second->classData[kArrayDeclSizeWords[0]], 5u);
  EXPECT_EQ(second->classData[kArrayDeclSizeWords[1]], 5u);
  // The argument is an exclusive upper index: 0 sums nothing, and 2 sums arrays 0 and 1, 3 + 5 =
  // 8.
  EXPECT_EQ(g->SumSlotSizes(0), 0u);
  EXPECT_EQ(g->SumSlotSizes(2), 8u);
  EXPECT_EQ(g->SumSlotSizes(9), 8u);  // past the table
  // The spare array is created once and returned again by later calls. It takes the next index, 2,
  // and its base is the sum of the sizes before it, 8.
  IrInst* spare = g->EnsureSpareRegister();
  EXPECT_EQ(g->EnsureSpareRegister(), spare);
  EXPECT_EQ(spare->classData[kArrayDeclIndexWord], 2u);
  EXPECT_EQ(spare->classData[kArrayDeclBaseWord], 8u);
  EXPECT_EQ(spare->block, g->entryBlock);
  // Deleting a declaration gives its index back.
  first->Remove(*context);
  EXPECT_FALSE(g->arrayIndexSet->Test(0));
  EXPECT_EQ(g->NewArrayIndex(), 0u);
}

TEST_F(IndexedTempTest, SlotLoadsComeFirstAndClearOnlyTheSpareArraysSlots) {
  IrInst* other = Array(2);
  IrInst* spare = g->EnsureSpareRegister();
  // Sixteen slots, all set, make each cleared bit visible: 7 is in range and 99 is not.
  g->spareSlots = Bits(16, 16, context->ShaderArena());
  g->passCounter = 30;
  IrInst* load = g->CreateSlotLoad(spare->classData[kArrayDeclIndexWord], 7);
  EXPECT_EQ(load->Opcode(), 295u);
  EXPECT_EQ(load->OperandRegType(0), 65);
  EXPECT_EQ(load->OperandRegNumber(0), 7);
  EXPECT_EQ(load->counter, 30u);
  EXPECT_EQ(g->entryBlock->startMarker->next, load);
  EXPECT_FALSE(g->spareSlots->Test(7));
  // Slot 3 exists in the set, but the load names another array, so the bit must stay.
  g->CreateSlotLoad(other->classData[kArrayDeclIndexWord], 3);
  EXPECT_TRUE(g->spareSlots->Test(3));
  g->CreateSlotLoad(spare->classData[kArrayDeclIndexWord], 99);  // past the set: nothing to clear
  EXPECT_EQ(g->spareSlots->PopCount(), 15u);
}

TEST_F(IndexedTempTest, AnArrayPastTheFileStaysInMemoryAndTheNextTakesItsBase) {
  IrInst* big = Array(40);  // 4 + 40 > 40 - 4
  IrInst* small = Array(8);
  IrInst* v = Value(100);
  Store(big, v, kMaskXY);
  // The end marker's predecessor is the store appended just before.
  LiteralIndex(body->endMarker->PrevInst(), 1);
  Store(small, v, kMaskXY);
  LiteralIndex(body->endMarker->PrevInst(), 2);
  IrInst* unplaced = Load(big, 199, kSelIdentity);
  LiteralIndex(unplaced, 0);
  IrInst* load = Load(small, 200, MakeSelector(1, 1, 2, 3));
  LiteralIndex(load, 3);
  ASSERT_TRUE(g->MapIndexedTemps());
  // The small array gets base 4, since 4 + 8 = 12 fits. Its store at index 2 becomes a move to
  // register 6, and its load at index 3 a move from register 7, keeping the yyzw selector. A new
  // instruction defining register 7 is put in front of that load, while the big array's accesses
  // keep their opcodes.
  EXPECT_EQ(Body(),
            "119 0:100.xyzw <-\n"
            "177 64:0.xy <- 0:100.xyzw K(1,1,1,1)\n"
            "48 0:6.xy <- 0:100.xyzw\n"
            "176 0:199.xyzw <- 64:0.xyzw K(0,0,0,0)\n"
            "119 0:7.xyzw <-\n"
            "48 0:200.xyzw <- 0:7.yyzw\n");
  EXPECT_TRUE(load->TestFlag(28));
  EXPECT_TRUE(load->PrevInst()->TestFlag(kInstFixedB));
  // The access in memory just before a rewritten load is exempt from the later split.
  EXPECT_TRUE(unplaced->TestFlag(kInstExemptFrom174));
  // Registers 4 to 11 hold the eight elements and must leave both sets, or something else could be
  // given the same registers.
  for (uint32_t r = 4; r < 12; ++r) {
    EXPECT_FALSE(g->allocatableRegs->Test(r)) << r;
    EXPECT_FALSE(g->unusedRegs->Test(r)) << r;
  }
  // Register 12 is the first one past the array. Register 3 was in use but never removed from
  // allocatableRegs, and placement must not remove it either.
  EXPECT_TRUE(g->allocatableRegs->Test(12));
  EXPECT_TRUE(g->allocatableRegs->Test(3));
}

TEST_F(IndexedTempTest, ComputedIndicesGoThroughTheAddressRegister) {
  IrInst* array = Array(4);
  IrInst* v = Value(100);
  IrInst* index = Value(5);
  IrInst* store = Store(array, v, kMaskXY);
  // The first component of the selector picks the index component: 1 gives y here, and the 2 used
  // for the load gives z. The address loads show it replicated, as yyyy and zzzz.
  Read(store, 2, index, MakeSelector(1, 0, 0, 0));
  IrInst* load = Load(array, 200, kSelIdentity);
  Read(load, 2, index, MakeSelector(2, 2, 2, 2));
  // Taken before the rewrite, because the two array accesses stop reading the index and the two
  // address loads start to.
  uint32_t indexUses = index->PendingUses();
  ASSERT_TRUE(g->MapIndexedTemps());
  EXPECT_EQ(Body(),
            "119 0:100.xyzw <-\n"
            "119 0:5.xyzw <-\n"
            "42 35:0.x <- 0:5.yyyy\n"
            "129 63:0.xyzw <- 35:0.yyyy\n"
            "48 77:0.xy <- 0:100.xyzw 63:0.xyzw\n"
            "42 35:0.x <- 0:5.zzzz\n"
            "129 63:0.xyzw <- 35:0.zzzz\n"
            "48 0:200.xyzw <- 63:0.xyzw\n");
  EXPECT_EQ(index->PendingUses(), indexUses);  // the uses moved to the address loads
  // Each access becomes three instructions in a row, address load, relative operand and move, so
  // two steps back from the store is its address load.
  IrInst* address = store->PrevInst()->PrevInst();
  EXPECT_TRUE(address->TestFlag(kInstNeighbourMark) && address->TestFlag(kInstExemptFrom174));
  // The element is not known until run time, so the array's base, register 4, is kept as data on
  // both instructions instead of being added into a register number.
  EXPECT_EQ(store->PrevInst()->classData[kRelativeBaseWord], 4u);
  EXPECT_EQ(store->classData[kRelativeBaseWord], 4u);
  // The rewritten load with a literal index carries this flag in the test above; a store with a
  // computed index must not.
  EXPECT_FALSE(store->TestFlag(28));
}

// A literal index outside the array would reach another array's registers or past the file.
TEST_F(IndexedTempTest, ALiteralIndexOutsideTheArrayKeepsItInMemory) {
  IrInst* v = Value(100);
  IrInst* below = Store(Array(4), v, kMaskXY);
  LiteralIndex(below, -1);
  IrInst* above = Load(Array(4), 200, kSelIdentity);
  // An array of 4 has elements 0 to 3, so 4 is the first index out of range.
  LiteralIndex(above, 4);
  IrInst* inside = Store(Array(2), v, kMaskXY);
  LiteralIndex(inside, 1);
  ASSERT_TRUE(g->MapIndexedTemps());
  EXPECT_EQ(below->Opcode(), 177u);
  EXPECT_EQ(above->Opcode(), 176u);
  EXPECT_EQ(inside->Opcode(), 48u);
  EXPECT_EQ(inside->OperandRegNumber(0), 5);  // the kept-back arrays' base went to the next one
  EXPECT_TRUE(g->allocatableRegs->Test(6));
}

TEST_F(IndexedTempTest, PlacementNeedsTheSwitchTheTargetFlagAndSizedArrays) {
  EXPECT_FALSE(g->MapIndexedTemps());  // no size table
  IrInst* array = Array(2);
  IrInst* s = Store(array, Value(100), kMaskXY);
  LiteralIndex(s, 0);
  context->retry.s121 = false;
  EXPECT_FALSE(g->MapIndexedTemps());
  context->retry.s121 = true;
  target.capabilityFlags &= ~0x8000u;
  EXPECT_FALSE(g->MapIndexedTemps());
  target.capabilityFlags |= 0x8000u;
  // The only array is now excluded, which leaves nothing to place and makes the call return false.
  g->arrayExcludedSet->Set(0);
  EXPECT_FALSE(g->MapIndexedTemps());
  // The refused calls must leave the store as it was, since the last call succeeds on the same
  // graph.
  EXPECT_EQ(s->Opcode(), 177u);
  g->arrayExcludedSet->Clear(0);
  EXPECT_TRUE(g->MapIndexedTemps());
}

}  // namespace

namespace {

// Adds shader inputs in the entry block to the array fixture and shrinks the file to 32 registers,
// so that inputs at 14 to 17 already count as too high.
struct SpillTest : IndexedTempTest {
  std::vector<IrInst*> inputs;
  void SetUp() override {
    IndexedTempTest::SetUp();
    target.fileSize = 32;
    g->shaderType = 0;
  }
  // Both ends are included. inputs keeps creation order, so after Inputs(14, 17) inputs[1] is
  // register 15.
  void Inputs(int32_t from, int32_t to) {
    for (int32_t n = from; n <= to; ++n) {
      IrInst* i = IrInst::Create(123, *context);
      i->SetOperandNumberType(0, n, 0);
      i->SetFlag(kInstFixedB);
      g->entryBlock->AppendInstr(i);
      inputs.push_back(i);
    }
  }
};

TEST_F(SpillTest, InputsReachingTheTopOfTheFileAreReadFromAnArray) {
  Inputs(14, 17);
  IrInst* add = IrInst::Create(17, *context);
  add->SetOperandNumberType(0, 50, 0);
  Read(add, 1, inputs[1], kSelIdentity);
  // Both operands read the same input, so the expected text has one array load serving the two of
  // them.
  Read(add, 2, inputs[1], kSelIdentity);
  body->AppendInstr(add);
  IrInst* other = IrInst::Create(17, *context);
  other->SetOperandNumberType(0, 51, 0);
  Read(other, 1, inputs[2], kSelIdentity);
  Read(other, 2, add, kSelIdentity);
  body->AppendInstr(other);
  g->SpillInputsToArray();
  EXPECT_TRUE(g->flags[0] & 0x800000);
  ASSERT_TRUE(g->arraySizes);
  // The array is indexed by register number, so its size is the highest input plus one, 17 + 1,
  // and the input in register 15 is read back with index 15.
  EXPECT_EQ(*g->arraySizes->At(0), 18u);  // registers 0 to 17
  // Exclusion keeps MapIndexedTemps from placing this array back into the register file that the
  // spill relieves.
  EXPECT_TRUE(g->arrayExcludedSet->Test(0));
  for (IrInst* i : inputs) EXPECT_TRUE(i->TestFlag(kInstInFixedList));
  for (uint32_t r = 14; r <= 17; ++r) EXPECT_TRUE(g->allocatableRegs->Test(r)) << r;
  // The load's destination number is its instruction id, which the test can't know beforehand, so
  // the expected text is built from the graph.
  std::string loads = std::to_string(add->SourceDef(1)->id);
  EXPECT_EQ(Body(),
            "177 64:0.xyzw <- 0:14.xyzw K(14,14,14,14) 0:15.xyzw 0:16.xyzw 0:17.xyzw\n"
            "176 0:" + loads + ".xyzw <- 64:0.xyzw K(15,15,15,15)\n"
            "17 0:50.xyzw <- 0:" + loads + ".xyzw 0:" + loads + ".xyzw\n"
            "176 0:" + std::to_string(other->SourceDef(1)->id) + ".xyzw <- 64:0.xyzw K(16,16,16,16)\n"
            "17 0:51.xyzw <- 0:" + std::to_string(other->SourceDef(1)->id) + ".xyzw 0:50.xyzw\n");
  EXPECT_EQ(Body().find("K(_"), std::string::npos);
  // The word holds the number of stored values minus one: registers 14 to 17 go out in one store.
  EXPECT_EQ(body->startMarker->NextInst()->classData[4], 3u);  // a chunk of four
}

TEST_F(SpillTest, InputsBelowTheBoundStayAndTooManyFailTheCompile) {
  Inputs(4, 9);
  g->SpillInputsToArray();
  EXPECT_FALSE(g->flags[0] & 0x800000);
  EXPECT_EQ(g->arraySizes, nullptr);
  // This empties the test's list and nothing more; the instructions for registers 4 to 9 stay in
  // the entry block.
  inputs.clear();
  IrInst* low = IrInst::Create(123, *context);
  low->SetOperandNumberType(0, 0, 0);
  low->SetFlag(kInstFixedB);
  g->entryBlock->AppendInstr(low);
  Inputs(40, 40);  // 0 to 40 cannot fit a file of 32
  // A fresh full set, which also undoes the clearing of registers 0-3 in SetUp.
  g->unusedRegs = Bits(64, 64, context->ShaderArena());
  EXPECT_TRUE(Exits([&] { g->SpillInputsToArray(); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcRegisterRange));
}

}  // namespace

namespace {

// Indexed loads (IR 374, address in source 1) over hand-built address chains.
struct AddressTest : IndexedTempTest {
  IrInst* base = nullptr;
  void SetUp() override {
    IndexedTempTest::SetUp();
    base = Value(7);
  }
  // With from, source 1 is that value and the literal goes in source 2; without it, the literal is
  // the one source. sourceCount is set to match. The destination number is the instruction's own
  // id, so chained values don't share a register.
  IrInst* Literal(uint32_t opcode, IrInst* from, int32_t k) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    if (from) Read(i, 1, from, kSelIdentity);
    const uint32_t v[4] = {uint32_t(k), uint32_t(k), uint32_t(k), uint32_t(k)};
    i->SetSourceLiteralInt(g, from ? 2 : 1, v);
    i->sourceCount = from ? 2 : 1;
    body->AppendInstr(i);
    return i;
  }
  // Hides the array Load of the base fixture. The address is read through its x component, and
  // fetchAfter, when given, becomes source 3.
  IrInst* Load(IrInst* address, IrInst* fetchAfter = nullptr) {
    IrInst* l = IrInst::Create(374, *context);
    l->SetOperandNumberType(0, int32_t(l->id), 0);
    Read(l, 1, address, kSelReplicateX);
    Read(l, 2, base, kSelIdentity);
    if (fetchAfter) Read(l, 3, fetchAfter, kSelIdentity);
    body->AppendInstr(l);
    return l;
  }
};

TEST_F(AddressTest, ConstantAddressesAndOffsetsOverABase) {
  IrInst* constant = Literal(48, nullptr, 40);      // mov of the literal 40
  IrInst* offset = Literal(199, base, 12);           // base + 12
  // The inner instruction is created and appended first, so definitions precede uses. The offsets
  // add up along the chain: 4 + 8 = 12.
  IrInst* twice = Literal(199, Literal(199, base, 4), 8);
  IrInst* negated = Literal(48, nullptr, 40);
  // A negated source no longer counts as a plain literal, so the lookup gives -1 and neither 40
  // nor -40.
  negated->SetSourceNeg(1, true);
  int32_t v = 0;
  EXPECT_TRUE(Load(constant)->ConstAddressValue(&v));
  EXPECT_EQ(v, 40);
  EXPECT_EQ(Load(offset)->ConstAddressOrMinus1(), 12);
  // ConstAddressValue accepts a whole address that is constant, while ConstAddressOrMinus1 also
  // accepts a constant offset over a base.
  EXPECT_FALSE(Load(offset)->ConstAddressValue(&v));
  EXPECT_EQ(Load(twice)->ConstAddressOrMinus1(), 12);
  EXPECT_EQ(Load(negated)->ConstAddressOrMinus1(), -1);
  // Across calls the base must stay the same.
  IndexedAddressState state;
  EXPECT_EQ(Load(offset)->ConstAddressOrMinus1Multi(&state), 12);
  EXPECT_EQ(Load(twice)->ConstAddressOrMinus1Multi(&state), 12);
  // The offset 4 is constant, but the state already holds the base from the earlier calls and this
  // address starts from another value.
  EXPECT_EQ(Load(Literal(199, Value(8), 4))->ConstAddressOrMinus1Multi(&state), -1);
  const IrInst* indexBase = nullptr;
  // The null pointer is filled in by the first call, and later calls compare against it. The base
  // alone, with no offset, matches; an address over another value does not.
  EXPECT_TRUE(Load(offset)->IndexBaseOf(&indexBase));
  EXPECT_EQ(indexBase, base);
  EXPECT_TRUE(Load(base)->IndexBaseOf(&indexBase));
  EXPECT_FALSE(Load(Literal(199, Value(9), 4))->IndexBaseOf(&indexBase));
}

// first and second are byte offsets over the same base. classWord is the distance between them in
// 4-byte words, whichever is lower: 252 / 4 = 63 and (20 - 16) / 4 = 1.
struct PairCase {
  int32_t first, second;
  bool pairs;
  uint32_t classWord;
};

TEST_F(AddressTest, LoadsLessThan256BytesApartPair) {
  const PairCase cases[] = {{0, 252, true, 63}, {0, 256, false, 0}, {252, 0, true, 63}, {16, 20, true, 1}};
  for (const PairCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.first) + " and " + std::to_string(k.second));
    g->passCounter += 100;  // fresh use counts for this case
    IrInst* after = Value(30);
    // Built by hand because first takes second as its source 3. It therefore needs its destination
    // before Load runs, yet it is appended after first, so it follows first in the block.
    IrInst* second = IrInst::Create(374, *context);
    second->SetOperandNumberType(0, int32_t(second->id), 0);
    IrInst* secondAddress = Literal(199, base, k.second);
    IrInst* firstAddress = Literal(199, base, k.first);
    IrInst* first = Load(firstAddress, second);
    Read(second, 1, secondAddress, kSelReplicateX);
    Read(second, 2, after, kSelIdentity);
    Read(second, 3, after, kSelIdentity);
    body->AppendInstr(second);
    ASSERT_TRUE(second->IsVisitedInPass());
    // On success first takes over the work of both loads and second is unlinked from the block. On
    // failure first keeps its opcode.
    EXPECT_EQ(IrInst::TryPairIndexedLoads(first, g), k.pairs);
    if (!k.pairs) {
      EXPECT_EQ(first->Opcode(), 374u);
      continue;
    }
    EXPECT_EQ(first->Opcode(), 375u);
    EXPECT_EQ(first->classData[0], k.classWord);
    EXPECT_FALSE(second->TestFlag(kInstLinked));
    // The paired load starts from the lower address. For 252 and 0 that is the second one's, and
    // the distance is still stored as 63.
    EXPECT_EQ(first->SourceDef(1), k.second < k.first ? secondAddress : firstAddress);
    // This value was read by second, so its source has to move into first when second goes away.
    EXPECT_EQ(first->SourceDef(4), after);
  }
}

}  // namespace
