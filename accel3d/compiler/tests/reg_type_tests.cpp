/*
 * Tests the register type table, single registers, the register table and the values that blocks
 * keep for registers, from plain lookups up to objects that work together. The type tests compare
 * the table with lists written out by hand. The register tests build the opcode table first and
 * construct registers directly, while RegTableTest adds a graph, a table and a handle so that
 * registers come from FindOrCreate with their serials and mapped numbers. The value tests follow a
 * register's stack of per-block values as it is pushed, replaced, popped and pushed again.
 */
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ir_inst.h"
#include "opcode_info.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// The types that carry each flag bit, listed by name: an oracle kept apart from the rows.
const std::map<uint32_t, std::string> kTypesByFlag = {
    {0x001, "R Rt BARY_HOS PRIM QUAD P AP AV PARAM IN INTEX INC0 INC1 INFOG INS V FACE SPRITE SI WP PRIMC PRIMT PIVO "
            "SA I_TID I_TIDF A_TID A_TIDF T_BID T_BIDF BARY_COORD DOMAIN OCP_ID PHASE_IID GS_INSTANCE_ID "
            "Coverage_Mask"},
    {0x002, "SLOT EP ES EZ EZS EC EM AP PARAM IN INTEX INC0 INC1 INFOG INS PIVO OLI RTA CLD CUD VPA ORI OMSK EPSFOG "
            "EF EZLE EZGE"},
    {0x010, "C"},
    {0x040, "C B I F K KI KB CBI CLI U ENC FP Vx H_WID SE_ID AC_MASK THIS LOAD_STORE_OFFSET LDS_PARAM_BASE "
            "NEW_PRIM_MASK_PIXQUAD NEW_RPIM_MASK_PIXEL TIMER"},
    {0x080, "C K KI KB CBI LOOP CLI ENC FP icb kc kc_al"},
    {0x100, "BARY_HOS PRIM QUAD AP AV IN INTEX INC0 INC1 INFOG INS FACE SPRITE WP PRIMC PRIMT PIVO VLI Vx BARY_COORD "
            "DOMAIN OCP_ID Coverage_Mask"},
    {0x200, "R Rt C K KI P IN INTEX INC0 INC1 FACE SPRITE WP PRIMC PRIMT PIVO CBI CLI VLI FP Vx SR"},
    {0x400, "INC0 INC1"},
    {0x800, "SLOT IN INTEX INFOG PIVO"},
};

// A multiset, because two types can share a name: types 19 and 80 are both P. P stands once in the
// list for 0x001, so the test fails if both carry that bit.
std::multiset<std::string> Names(const std::string& list) {
  std::multiset<std::string> out;
  std::istringstream in(list);
  for (std::string n; in >> n;) out.insert(n);
  return out;
}

TEST(RegTypes, FlagBitsMatchTheListsOfTypes) {
  for (const auto& [bit, list] : kTypesByFlag) {
    std::multiset<std::string> carriers;
    for (int32_t t = 0; t < kRegTypeCount; ++t)
      if (RegTypeFlags(t) & bit) carriers.insert(RegTypeName(t));
    EXPECT_EQ(carriers, Names(list)) << "flag 0x" << std::hex << bit;
  }
  // The keys together make 0xFD3. A type with a bit outside it fails, so a new flag needs its own
  // list above.
  uint32_t known = 0;
  for (const auto& entry : kTypesByFlag) known |= entry.first;
  for (int32_t t = 0; t < kRegTypeCount; ++t) EXPECT_EQ(RegTypeFlags(t) & ~known, 0u) << RegTypeName(t);
}

TEST(RegTypes, NamesClassWordsAndCanonicalTypes) {
  EXPECT_STREQ(RegTypeName(0), "R");
  EXPECT_STREQ(RegTypeName(19), "P");
  EXPECT_STREQ(RegTypeName(80), "P");
  EXPECT_STREQ(RegTypeName(116), "NEW_RPIM_MASK_PIXEL");
  // 118 is the last type with a name; one past it and -1 give null instead of reading outside the
  // table.
  EXPECT_STREQ(RegTypeName(118), "REGTYPE_UNSET");
  EXPECT_EQ(RegTypeName(119), nullptr);
  EXPECT_EQ(RegTypeName(-1), nullptr);
  const std::pair<int32_t, uint32_t> classes[] = {{47, 0x101}, {77, 0x102}, {46, 0x201}, {44, 0x301}, {78, 0x301},
                                                  {63, 0x302}, {45, 0x401}, {75, 0x401}, {43, 0x402}, {95, 0x502},
                                                  {94, 0x600}, {0, 0},      {13, 0}};
  for (const auto& [t, cw] : classes) EXPECT_EQ(RegTypeClassWord(t), cw) << t;
  EXPECT_EQ(RegTypeCanonical(26), 25);
  EXPECT_EQ(RegTypeCanonical(41), 24);
  EXPECT_EQ(RegTypeCanonical(5), 24);
  EXPECT_EQ(RegTypeCanonical(0), 0);
  // Either bit is enough: type 2 carries 0x010 and type 0 carries 0x001, while type 3 has neither.
  EXPECT_TRUE(RegTypeHasFlag0x11(2));
  EXPECT_TRUE(RegTypeHasFlag0x11(0));
  EXPECT_FALSE(RegTypeHasFlag0x11(3));
}

using RegTypeInstTest = ContextFixture;

TEST_F(RegTypeInstTest, AllocatableDefinitionsAndClassWords) {
  context->BuildOpcodeTable();
  IrInst* i = IrInst::Create(141, *context);
  // Three conditions must hold at once: the definition flag is set, kInstNotAllocatable is clear
  // and the destination's type is in the register file. The steps below break them one at a time.
  i->ops[0].type = 0;  // R
  EXPECT_FALSE(i->IsAllocatableDef()) << "no definition flag";
  i->defFlag = 1;
  EXPECT_TRUE(i->IsAllocatableDef());
  i->SetFlag(kInstNotAllocatable);
  EXPECT_FALSE(i->IsAllocatableDef());
  i->ClearFlag(kInstNotAllocatable);
  i->ops[0].type = 2;  // C is not in the register file
  EXPECT_FALSE(i->IsAllocatableDef());
  i->ops[0].type = 0;
  i->ops[0].SetSelector(MakeSelector(0, 2, 1, 1));
  EXPECT_TRUE(i->DestHasSpecialSelect());
  IrInst* idx = IrInst::Create(141, *context);
  idx->ops[0].type = 47;
  i->SetSourceDefRaw(1, idx);
  EXPECT_EQ(i->OperandRegTypeClass(1), 0x101u) << "a source answers for its definition's type";
  EXPECT_EQ(i->OperandRegTypeClass(0), 0u);
}

}  // namespace

namespace {

struct VirtualRegTest : ContextFixture {
  void SetUp() override {
    ContextFixture::SetUp();
    context->BuildOpcodeTable();
  }
};

TEST_F(VirtualRegTest, ConstructionAndSerials) {
  VirtualReg a, b;
  a.Construct(3, 0, 0, *context);
  // The arguments are number, type and owner key. Construct alone leaves the allocation value,
  // value base and block id at -1, the mark for not set.
  b.Construct(-1, 13, 9, *context);
  EXPECT_EQ(b.serial, a.serial + 1);
  EXPECT_EQ(a.allocValue, -1);
  EXPECT_EQ(a.valueBase, -1);
  EXPECT_EQ(b.ownerKey, 9u);
  EXPECT_EQ(a.valueBlockId, -1);
  ASSERT_NE(a.uses, nullptr);
  EXPECT_FALSE(a.IsValue() || a.IsConst() || a.IsInput());
  EXPECT_TRUE(RegTypeIsExportLike(110));
  EXPECT_FALSE(RegTypeIsExportLike(8));
  EXPECT_EQ(IrOpcodeBaseLoadOp(298), 296u);
  EXPECT_EQ(IrOpcodeBaseLoadOp(1), 102u);
}

TEST_F(VirtualRegTest, ReadsListAnInstructionOnceAndCollectComponents) {
  VirtualReg r;
  r.Construct(1, 0, 0, *context);
  IrInst* i = IrInst::Create(17, *context);
  i->BindOperandReg(1, &r);
  i->BindOperandReg(2, &r);
  // Selector 4 reads nothing. Operand 1 reads component 0 and operand 2 component 3, so the read
  // mask becomes 1 + 8 = 9.
  i->SetOperandSwizzle(1, MakeSelector(0, 0, 4, 4));
  i->SetOperandSwizzle(2, MakeSelector(3, 4, 4, 4));
  r.AddUse(1, i, *context);
  r.AddUse(2, i, *context);
  EXPECT_EQ(r.uses->size, 1u);
  EXPECT_EQ(r.readMask, 0x9u);
  EXPECT_TRUE(r.flags & kRegRead);
  r.RemoveUse(i);
  EXPECT_EQ(r.uses->size, 0u);
  r.AddDef(i, *context);
  r.RemoveDef(i);
  EXPECT_EQ(r.defs->size, 0u);
}

TEST_F(VirtualRegTest, ValueStackKeepsOneEntryPerBlockVisit) {
  VirtualReg r;
  r.Construct(1, 0, 0, *context);
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  IrBlock* c = IrBlock::New<IrBlock>(*context);
  r.PushBlockValue(b, 1, *context);
  r.PushBlockValue(b, 2, *context);
  EXPECT_EQ(r.values->size, 1u);
  EXPECT_EQ(r.NewestValue(), 2u);
  r.PushBlockValue(c, 3, *context);
  EXPECT_EQ(r.values->size, 2u);
  // Popping brings b's value 2 back to the top but does not restore b as the recorded block.
  r.PopValue();
  EXPECT_EQ(r.valueBlockId, -1);
  EXPECT_EQ(r.NewestValue(), 2u);
  r.PushBlockValue(b, 4, *context);  // the record was cleared: a new entry
  EXPECT_EQ(r.values->size, 2u);
}

}  // namespace

#include "reg_table.h"
#include "sc_compiler_internal.h"

namespace {

struct RegTableTest : VirtualRegTest {
  ShaderGraph graph;
  RegTable table;
  ScCompiler handle{};
  ScCompileInput inA{}, inB{};
  void SetUp() override {
    VirtualRegTest::SetUp();
    graph.context = context;
    context->graph = &graph;
    context->handle = &handle;
    // One record in every input makes the table see a single view, so PIVO numbers are not shifted
    // unless a test changes an input.
    for (auto& v : handle.inputs) v = &inA;
    table.Construct(*context, &graph);
    table.Init(0);
  }
  void TearDown() override {
    // The graph and the handle are members of this fixture, so the context lets go of them before
    // the base teardown runs.
    context->graph = nullptr;
    context->handle = nullptr;
    VirtualRegTest::TearDown();
  }
};

TEST_F(RegTableTest, OneObjectPerIdentity) {
  VirtualReg* r = table.FindOrCreate(0, 3, 0);
  EXPECT_EQ(table.FindOrCreate(0, 3, 0), r);
  EXPECT_NE(table.FindOrCreate(0, 3, 1), r) << "the owner key is part of the identity";
  EXPECT_NE(table.FindOrCreate(1, 3, 0), r);
  EXPECT_EQ(table.Find(0, 4, 0), nullptr);
  for (int32_t n = 0; n < 100; ++n) table.FindOrCreate(2, n, 0);  // grows the hash table
  EXPECT_EQ(table.Find(0, 3, 0), r);
  EXPECT_EQ(r->serial, 0u);
  // Literal numbers count down from -1, which keeps them apart from registers numbered from 0
  // upwards.
  EXPECT_EQ(table.NextLiteralNumber(), -1);
  EXPECT_EQ(table.NextLiteralNumber(), -2);
  EXPECT_TRUE(RegTable::IsKeyedOutputType(68));
  EXPECT_FALSE(RegTable::IsKeyedOutputType(72));
}

TEST_F(RegTableTest, AFreshTableNumbersRegistersValuesAndConstantsFromTheStart) {
  // The first graph's registers advance the context's counters ...
  table.FindOrCreate(0, 1, 0);
  table.FindOrCreate(0, 2, 0);
  table.FindOrCreate(2, 0, 0);
  ASSERT_GT(context->shaderCounter1, 1u);
  // ... and the next graph's table, in the same context, starts them again.
  ShaderGraph next;
  next.context = context;
  RegTable second;
  second.Construct(*context, &next);
  second.Init(0);
  VirtualReg* v = second.FindOrCreate(0, 1, 0);
  EXPECT_EQ(v->serial, 0u);
  EXPECT_EQ(v->valueBase, 1);
  second.FindOrCreate(2, 0, 0);
  // The first graph already made a constant, so a counter that ran on would be past 1 here.
  EXPECT_EQ(context->constCounter, 1u);
  second.Destroy();
}

TEST_F(RegTableTest, CreateRegisterPassesTheValueToTheTypesFactory) {
  // Number comes before type here, the reverse of FindOrCreate.
  VirtualReg* r = RegTypeTable::CreateRegister(5, 0, 7, *context);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->number, 5);
  EXPECT_EQ(r->type, 0);
  EXPECT_EQ(r->ownerKey, 7u);
  // PSB and the unset type have no factory.
  for (int32_t type : {54, 118, 500}) {
    // 500 lies past the end of the type table and exits with the same code as a type without a
    // factory.
    EXPECT_TRUE(Exits([&] { RegTypeTable::CreateRegister(1, type, 0, *context); })) << type;
    EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck)) << type;
  }
}

TEST_F(RegTableTest, PivoRegistersBecomeExportsAndShiftWithDistinctViews) {
  table.pivoEp0 = 5;
  table.pivoEs0 = 6;
  VirtualReg* ep = table.FindOrCreate(41, 5, 0);
  EXPECT_EQ(ep->type, 6);
  EXPECT_EQ(ep->number, 0);
  EXPECT_EQ(table.FindOrCreate(41, 6, 0)->type, 7);
  EXPECT_EQ(table.FindOrCreate(41, 9, 0)->number, 9) << "one input record: no shift";
  // A second, distinct record turns the shift on: 10 becomes 10 + 32 = 42. Flag bit 20 turns it
  // off again, so 11 stays 11.
  handle.inputs[2] = &inB;
  EXPECT_EQ(table.FindOrCreate(41, 10, 0)->number, 42);
  graph.flags[0] |= 1u << 20;
  EXPECT_EQ(table.FindOrCreate(41, 11, 0)->number, 11);
  graph.literalBase = 100;
  // 5 + 100 + 1 = 106; the negative number below, as literals have, is left alone.
  EXPECT_EQ(table.FindOrCreate(13, 5, 0)->number, 106) << "K numbers move past the literal base";
  EXPECT_EQ(table.FindOrCreate(13, -3, 0)->number, -3);
  int32_t t = 41, n = 5;
  table.MapPivo(&t, &n);
  EXPECT_EQ(t, 6);
  EXPECT_EQ(n, 0);
}

}  // namespace

#include "value_context.h"

namespace {

TEST_F(VirtualRegTest, BlocksTrackRegisterValues) {
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  VirtualReg r, s;
  r.Construct(1, 0, 0, *context);
  s.Construct(2, 0, 0, *context);
  IrInst* d1 = IrInst::Create(141, *context);
  IrInst* d2 = IrInst::Create(141, *context);
  ValueContext* v1 = ValueContext::Create(d1, kSelIdentity, *context);
  ValueContext* v2 = ValueContext::Create(d2, kSelIdentity, *context);
  // The return value is the register's index in the block's list. A second call for r returns 0
  // again and keeps v1; AddLiveReg is the one that replaces the value.
  EXPECT_EQ(b->AddRegisterWithValue(&r, v1), 0);
  EXPECT_EQ(b->AddRegisterWithValue(&r, v2), 0) << "already tracked";
  EXPECT_EQ(b->AddRegisterWithValue(&s, v2), 1);
  EXPECT_EQ(r.NewestValue(), reinterpret_cast<uintptr_t>(v1));
  b->AddLiveReg(&r, v2);
  EXPECT_EQ(b->trackedRegs->size, 2u);
  EXPECT_EQ(r.NewestValue(), reinterpret_cast<uintptr_t>(v2)) << "same block: replaced";
  // Collecting reads the newest values, so it must run before they are popped. It stores the
  // defining instructions, from which PushRegisterValues later makes the stack entries again.
  b->CollectRegisterValues();
  EXPECT_EQ(b->trackedValues->data[0], reinterpret_cast<uintptr_t>(d2));
  b->PopRegisterValues();
  EXPECT_EQ(r.NewestValue(), 0u);
  b->PushRegisterValues();
  auto* pushed = reinterpret_cast<ValueContext*>(r.NewestValue());
  ASSERT_NE(pushed, nullptr);
  EXPECT_EQ(pushed->instruction, d2);
}

}  // namespace
