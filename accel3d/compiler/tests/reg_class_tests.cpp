/*
 * Checks what creating a register does to a shader graph: which numbers a type accepts, which
 * definitions and imports land in the entry block, and which export instructions are made. Each
 * test works on a graph built in SetUp, with the context's target pointing at the fixture's own
 * RegTarget, so a test changes the target's fields before it creates the register that depends on
 * them. Creation goes through the graph's register table, which returns the existing object on a
 * repeated request. Instructions pile up in creation order, so some expectations hold only for the
 * order in which registers are asked for.
 */
#include <cstring>
#include <string>

#include "chip_info.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_classes.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "test_support.h"
#include "value_context.h"

namespace {

// A target whose limits and hardware registers the tests set.
struct RegTarget : ChipInfo {
  uint32_t physCount = 64;
  int32_t domainRegister = 2;
  // One byte per component, x in the lowest: 0 writes the component and 1 leaves it unwritten. The
  // destination masks in the tests below read the same way, so 0x01000101 is z alone.
  uint32_t depthMask = 0x01010100;  // x only
  bool vectorIds = false;
  uint32_t PhysRegisterCount() const override { return physCount; }
  int32_t DomainRegister(uint32_t* selector, CompileContext&) const override {
    *selector = kSelIdentity;
    return domainRegister;
  }
  int32_t ThreadIdRegister(uint32_t* selector, int32_t type, CompileContext&) const override {
    *selector = kSelIdentity;
    return type == 84 || type == 85 ? 0 : 1;
  }
  bool HasVectorThreadIds() const override { return vectorIds; }
  bool readsRefs = true;
  uint32_t nextSlot = 0;
  bool ReadsLiteralRefs() const override { return readsRefs; }
  uint32_t NextConstBufferSlot(CompileContext&) override { return nextSlot; }
  const uint32_t* DepthExportMask(int32_t) const override { return &depthMask; }
  int32_t AllocFreeSlot(int32_t, uint32_t, int32_t number, bool, CompileContext&) override {
    // The offset of 1000 tells a placed number from the requested one.
    return 1000 + number;
  }
  // Literals stay whole, as on a target that splits none.
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
};

struct RegClassTest : ContextFixture {
  RegTarget target;
  ChipInfo* saved = nullptr;
  ShaderGraph* graph = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    context->SetOptionDefaults();
    context->BuildOpcodeTable();
    target.boolConstLimit = 16;
    target.intConstLimit = 8;
    target.floatConstLimit = 100;
    saved = context->target;
    context->target = &target;
    graph = static_cast<ShaderGraph*>(context->ShaderArena()->AllocZeroed(1, sizeof(ShaderGraph)));
    new (graph) ShaderGraph();
    graph->Construct(*context);
    context->graph = graph;
    graph->entryBlock = IrBlock::New<EntryBlock>(*context);
    graph->exitBlock = IrBlock::New<ExitBlock>(*context);
    // The list runs entry, then exit. Both blocks must be in place before the first Reg call, as
    // new registers put their definitions in the one and exports in the other.
    graph->InsertBlockAfter(&graph->blocks.head, graph->entryBlock);
    graph->InsertBlockAfter(graph->entryBlock, graph->exitBlock);
    graph->regTable->Init(0);
  }
  void TearDown() override {
    graph->Destroy();
    context->graph = nullptr;
    context->target = saved;
    ContextFixture::TearDown();
  }
  VirtualReg* Reg(int32_t type, int32_t number) { return graph->regTable->FindOrCreate(type, number, 0); }
  uint32_t FailureOf(int32_t type, int32_t number) {
    // A call that completes returns 0 and leaves the register in the table, so a later Reg with
    // the same type and number finds it instead of creating it. The result code is read only after
    // an exit.
    if (!Exits([&] { Reg(type, number); })) return 0;
    return context->resultCode;
  }
  // The opcodes of a block's instructions, in order.
  static std::string Ops(const IrBlock* b) {
    std::string out;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst())
      out += (out.empty() ? "" : " ") + std::to_string(i->Opcode());
    return out;
  }
};

TEST_F(RegClassTest, ConstantLimitsByType) {
  struct Row {
    int32_t type, number;
    uint32_t code;
    bool defined;
  } rows[] = {
      {3, 16, kIcConstLimitA, false}, {3, 15, 0, true},  {2, 100, kIcConstLimitB, false}, {2, 99, 0, true},
      {14, 8, kIcConstLimitC, false}, {4, 8, kIcConstLimitC, false}, {13, 0, 0, false},  {13, -4, 0, true},
  };
  // The limits are exclusive: with boolConstLimit 16, number 15 of type 3 is accepted and 16
  // exits; type 2 splits the same way at 99 and 100. Type 13 gets a definition for -4 but none for
  // 0.
  for (const Row& row : rows) {
    // Taken before FailureOf, because that call creates the register and adds its instruction; the
    // Reg call further down only looks it up.
    uint32_t before = graph->entryBlock->CountPlainInstrs();
    EXPECT_EQ(FailureOf(row.type, row.number), row.code) << row.type << " " << row.number;
    if (row.code) continue;
    VirtualReg* r = Reg(row.type, row.number);
    EXPECT_EQ(r->defs->size, row.defined ? 1u : 0u) << row.type << " " << row.number;
    EXPECT_EQ(graph->entryBlock->CountPlainInstrs(), before + (row.defined ? 1 : 0));
  }
}

// The slots the target hands out for literals leave out the constants the shader declares.
TEST_F(RegClassTest, DeclaredConstantsAreNoFreeSlots) {
  // Every slot starts out free, so if the declaration did not take its slot away the allocator
  // would answer 0.
  std::memset(target.freeBoolSlots, 0xFF, sizeof target.freeBoolSlots);
  std::memset(target.freeIntSlots, 0xFF, sizeof target.freeIntSlots);
  std::memset(target.freeSlotRegs, 0xFF, sizeof target.freeSlotRegs);
  struct Row {
    int32_t type, number, kind;  // kind: the slot kind whose set the constant shares
  } rows[] = {{2, 0, 13}, {3, 0, 15}, {4, 0, 14}};
  for (const Row& row : rows) {
    Reg(row.type, row.number);
    // The qualified call reaches ChipInfo's own search; RegTarget's override would just return
    // 1000 + number.
    int32_t slot = target.ChipInfo::AllocFreeSlot(row.kind, 0, -1, true, *context);
    EXPECT_EQ(slot, 1) << "type " << row.type << ": slot 0 is the declared constant's";
  }
}

// A literal naming another register's component is read through a constant-buffer copy, on
// whichever slot the target hands out below its slot limit.
TEST_F(RegClassTest, ALiteralReferenceIsReadThroughAConstantBufferCopy) {
  target.readsRefs = false;
  auto literal = [&](uint32_t component) {
    const uint32_t refs[4] = {component, component, component, component};
    IrInst* user = IrInst::Create(17, *context);
    user->EnsureOperand(1);
    user->SetSourceLiteralRef(graph, 1, refs);
    return user->OperandReg(1);
  };
  target.nextSlot = target.ConstBufferSlotLimit() - 1;
  VirtualReg* k = literal(5);
  VirtualReg* copy = k->AccessFor(kMaskAll, graph);
  ASSERT_NE(copy, k);
  ASSERT_TRUE(copy->defs && copy->defs->size);
  const auto* mov = reinterpret_cast<const IrInst*>(copy->defs->data[0]);
  EXPECT_EQ(mov->Opcode(), 274u);
  EXPECT_EQ(mov->OperandReg(1)->type, 66);
  EXPECT_EQ(mov->OperandReg(1)->number, int32_t(target.nextSlot));
  EXPECT_EQ(mov->OperandReg(2), k);
  EXPECT_EQ(k->AccessFor(kMaskAll, graph), copy) << "made once per register";

  target.nextSlot = target.ConstBufferSlotLimit();
  // This has to be a new register: k already has its copy and would return it without asking for a
  // slot.
  VirtualReg* full = literal(6);
  EXPECT_TRUE(Exits([&] { full->AccessFor(kMaskAll, graph); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcLimitReached));
}

TEST_F(RegClassTest, PlacedIntegerConstantsSkipTheLimit) {
  // With these set, number 500 passes although intConstLimit is 8, and the target's AllocFreeSlot
  // supplies the number: 1000 + 500.
  target.SetFeature(4);
  context->SetOption(4);
  VirtualReg* r = Reg(4, 500);
  EXPECT_TRUE(r->IsTargetPlaced());
  EXPECT_EQ(r->Number(), 1500);
}

TEST_F(RegClassTest, IcbReadsTheDataBlockAndZeroPastItsCount) {
  // The first word is the count, 6, and the values follow. Register 1 covers values 4 to 7: the
  // first two are 4 and 5, the other two lie past the count and read as 0.
  const uint32_t block[] = {6, 0, 1, 2, 3, 4, 5};
  IrInst* holder = IrInst::Create(293, *context);
  SetIcbBlock(holder, block);
  graph->SpecialWord(12) = holder;
  ValueContext* v = Reg(73, 1)->CreateEntryDef(graph->entryBlock, *context);
  ASSERT_NE(v, nullptr);
  const auto& w = *reinterpret_cast<const LiteralWords*>(v->instruction->classData);
  const uint32_t expected[4] = {4, 5, 0, 0};
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(w.pairs[c].kind, uint32_t(kLitInt));
    EXPECT_EQ(w.pairs[c].value, expected[c]) << "component " << c;
  }
  // Creating the register with a negative number succeeds; the range check comes when its entry
  // definition is made.
  VirtualReg* negative = Reg(73, -1);
  EXPECT_TRUE(Exits([&] { negative->CreateEntryDef(graph->entryBlock, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcRegisterRange));
}

TEST_F(RegClassTest, IndexFamiliesCountTheirOwnAllocationNumbers) {
  // Order matters here: 47 takes 0 and 77 then takes 1 from the shared counter. The register
  // number plays no part, as 45 with number 5 still gets 0.
  EXPECT_EQ(Reg(47, 0)->allocValue, 0);  // OLI
  EXPECT_EQ(Reg(77, 0)->allocValue, 1);  // ORI shares the OLI counter
  EXPECT_EQ(Reg(45, 5)->allocValue, 0);  // CLI counts apart
  EXPECT_EQ(Reg(78, 9)->allocValue, 0);  // TRI too
  EXPECT_EQ(Reg(43, 7)->allocValue, 7);  // index bases take their number
}

TEST_F(RegClassTest, FixedRegisters) {
  VirtualReg* p = Reg(19, 5);
  EXPECT_EQ(p->allocValue, 5);
  EXPECT_TRUE(p->flags & kRegFixed);
  EXPECT_TRUE(graph->flags[0] & 0x2000) << "marked used in the graph";
  EXPECT_EQ(Reg(48, 0)->allocValue, 32);
  EXPECT_EQ(Reg(5, 3)->allocValue, 3 + (5 << 16));
}

TEST_F(RegClassTest, HardwareCopiesShareOneImportPerIndex) {
  VirtualReg* bary = Reg(16, 3);
  VirtualReg* quad = Reg(18, 3);
  EXPECT_EQ(Ops(graph->entryBlock), "119 48 48");
  IrInst* mov = reinterpret_cast<IrInst*>(bary->defs->data[0]);
  EXPECT_EQ(mov->OperandReg(1), Reg(19, 3));
  EXPECT_EQ(reinterpret_cast<IrInst*>(quad->defs->data[0])->OperandReg(1), Reg(19, 3));
}

TEST_F(RegClassTest, RegisterNumbersOutsideThePhysicalRangeFailWithCode20) {
  for (auto [type, number] : {std::pair{16, 64}, {18, -1}, {34, 1000}, {19, 64}, {19, -2}}) {
    EXPECT_EQ(FailureOf(type, number), uint32_t(kIcRegisterRange)) << type << " " << number;
  }
  target.domainRegister = -1;
  EXPECT_EQ(FailureOf(104, 0), uint32_t(kIcNoSystemValueSlot));
}

TEST_F(RegClassTest, DomainComputesItsThirdComponent) {
  VirtualReg* d = Reg(104, 0);
  EXPECT_EQ(Ops(graph->entryBlock), "118 119 48 17 17") << "the 1.0 literal, the import of P 2, the copy, the two adds";
  // The register has three definitions, the copy and the two adds; the literal and the import
  // write registers of their own. The last add negates its first source and adds 1.0 (0x3F800000),
  // so z is 1.0 minus that source.
  IrInst* rest = reinterpret_cast<IrInst*>(d->defs->data[2]);
  EXPECT_EQ(rest->DestMask(), 0x01000101u) << "z only";
  EXPECT_TRUE(rest->SourceNeg(1));
  uint32_t values[4];
  ASSERT_TRUE(rest->SourceLiteralValues(2, 0, false, values));
  EXPECT_EQ(values[0], 0x3F800000u);
}

TEST_F(RegClassTest, OutputsExportTheirTemporary) {
  VirtualReg* ez = Reg(8, 0);
  VirtualReg* ec = Reg(10, 0);
  EXPECT_EQ(graph->SpecialWord(6), ez->InterfaceInstr());
  EXPECT_EQ(graph->SpecialWord(5), ec->InterfaceInstr());
  EXPECT_EQ(ez->AccessFor(0x00000000, graph), ez->InterfaceInstr()->OperandReg(1));
  EXPECT_EQ(ez->InterfaceInstr()->DestMask(), 0x01010100u) << "the target's depth mask holds";
  EXPECT_EQ(ec->InterfaceInstr()->DestMask(), 0x01010101u);
  // The export begins with nothing written, 0x01010101. Asking for x clears the lowest byte and
  // asking for z the third, which gives 0x01000100; components asked for earlier stay written.
  ec->AccessFor(0x01010100, graph);
  ec->AccessFor(0x01000101, graph);
  EXPECT_EQ(ec->InterfaceInstr()->DestMask(), 0x01000100u) << "grows with each access";
  EXPECT_EQ(Reg(6, 0)->InterfaceInstr(), graph->SpecialWord(13));
}

TEST_F(RegClassTest, InputsOfVertexLikeShadersAreExports) {
  VirtualReg* param = Reg(22, 2);
  ASSERT_NE(param->InterfaceInstr(), nullptr);
  EXPECT_EQ(param->InterfaceInstr()->block, graph->exitBlock);
  EXPECT_EQ(param->AccessFor(0x01010100, graph), param->InterfaceInstr()->OperandReg(1));
  EXPECT_EQ(param->InterfaceInstr()->DestMask(), 0x01010100u);
}

TEST_F(RegClassTest, TemporaryReadBeforeAnyWriteReadsTheDefaultValue) {
  // Kind 2 defaults to 1.0, kind 1 to 0 and kind 0 to no value. The kinds must be set before the
  // definition is made, since later registers of the graph share it.
  graph->defaultKinds[0] = 2;
  graph->defaultKinds[1] = 1;
  graph->defaultKinds[2] = 1;
  graph->defaultKinds[3] = 0;
  VirtualReg* r = Reg(0, 4);
  ValueContext* v = r->CreateEntryDef(graph->entryBlock, *context);
  ASSERT_NE(v, nullptr);
  IrInst* mov = v->instruction;
  EXPECT_EQ(mov->Opcode(), 48u);
  EXPECT_EQ(mov->DestMask(), 0x01000000u) << "w is undefined and stays unwritten";
  uint32_t values[4];
  ASSERT_TRUE(mov->SourceLiteralValues(1, 0, false, values));
  EXPECT_EQ(values[0], 0x3F800000u);
  EXPECT_EQ(values[1], 0u);
  EXPECT_NE(mov->TrailingSourceDef(), nullptr);
  EXPECT_EQ(mov->TrailingSourceDef()->Opcode(), 130u);
  EXPECT_EQ(Reg(1, 2)->CreateEntryDef(graph->entryBlock, *context), v) << "made once per graph";
}

struct ThreadIdTest : RegClassTest {
  void Declare(uint32_t x, uint32_t y, uint32_t z) {
    graph->groupSize[0] = x;
    graph->groupSize[1] = y;
    graph->groupSize[2] = z;
    graph->threadsPerGroup = x * y * z;
  }
  // Opcodes of the instructions that write the register, in the order they were made.
  std::string OpsOf(int32_t type) {
    VirtualReg* r = Reg(type, 0);
    std::string out;
    for (uint32_t i = 0; i < r->defs->size; ++i)
      out += " " + std::to_string(reinterpret_cast<IrInst*>(r->defs->data[i])->Opcode());
    return out;
  }
};

TEST_F(ThreadIdTest, GroupOfEightByOneByOneNeedsNoDivision) {
  for (uint32_t strategy : {1u, 2u}) {
    Declare(8, 1, 1);
    graph->threadIdStrategy = strategy;
    OpsOf(85);  // I_TIDF first, so only I_TID's own instructions are looked at
    std::string ops = OpsOf(84);
    EXPECT_EQ(ops.find("434"), std::string::npos) << "strategy " << strategy << ": " << ops;
    EXPECT_EQ(ops.find("435"), std::string::npos) << "strategy " << strategy << ": " << ops;
    EXPECT_EQ(ops, " 48 48 48") << "z and w, then y are 0, x is the flattened id";
    // Reg would return the registers of the last pass, so the second strategy needs an empty
    // graph. It is rebuilt in the same memory, which keeps context->graph valid.
    graph->Destroy();
    graph->Construct(*context);
    graph->entryBlock = IrBlock::New<EntryBlock>(*context);
    graph->InsertBlockAfter(&graph->blocks.head, graph->entryBlock);
    graph->regTable->Init(0);
  }
}

TEST_F(ThreadIdTest, TallGroupsDivideTheFlattenedId) {
  // A plane holds 8 * 4 = 32 ids and a row 8, so flattened id 45 = 32 + 8 + 5 is z 1, y 1, x 5.
  Declare(8, 4, 2);
  graph->threadIdStrategy = 2;
  OpsOf(85);
  EXPECT_EQ(OpsOf(84), " 434 434 435") << "z and w by the plane, then y and x by the row";
}

TEST_F(ThreadIdTest, StrategyChoice) {
  Reg(85, 0);
  EXPECT_EQ(graph->threadIdStrategy, 1u) << "few instructions so far";
  target.vectorIds = true;
  // Zero leaves the strategy open; otherwise the 1 chosen above would stay in force.
  graph->threadIdStrategy = 0;
  Reg(84, 1);
  EXPECT_EQ(graph->threadIdStrategy, 3u) << "the target's vector ids win";
}

TEST_F(ThreadIdTest, UndeclaredGroupCountsComeFromTheDispatchInformation) {
  Declare(8, 1, 1);
  // The test declares a group size but no group count, so the divisor has to come from the
  // register in dispatchAux[0], which instruction 285 writes.
  graph->threadIdStrategy = 2;
  OpsOf(89);
  EXPECT_EQ(OpsOf(88), " 48 434 435") << "z and w are 0; y and x divide by the count in x";
  EXPECT_EQ(graph->groupCount[0], 0x10000u);
  ASSERT_NE(graph->dispatchAux[0], nullptr);
  EXPECT_EQ(reinterpret_cast<IrInst*>(graph->dispatchAux[0]->defs->data[0])->Opcode(), 285u);
}

TEST_F(ThreadIdTest, MissingHardwareRegisterFailsWithCode17) {
  struct NoIds : RegTarget {
    int32_t ThreadIdRegister(uint32_t*, int32_t, CompileContext&) const override { return -1; }
  } none;
  context->target = &none;
  graph->threadIdStrategy = 2;
  EXPECT_EQ(FailureOf(85, 0), uint32_t(kIcNoSystemValueSlot));
  // The local target dies at the end of this test while TearDown still works with the context, so
  // the context must point at the fixture's target again.
  context->target = &target;
}

}  // namespace
