// Closing an ALU group: lane words into the pending clause, the template NOP for a lane left
// free by a move to lane t, option 158's fillers, literal words, and the forwarding records.
#include <cstring>
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "ir_list.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "reg_table.h"
#include "test_support.h"

namespace {

// Checks how the assembler turns ALU groups and whole instruction lists into ALU words, fetch
// words and control-flow words. The group tests write lane words straight into the open group and
// call CloseGroup, while the list tests build instructions and run EmitInstrList, then
// FlushPending where the last clause has to be written out. Results are compared as disassembly,
// as decoded fields and as the assembler's own counters. Several fixtures replace descriptor rows,
// flags or target table entries so that a chosen opcode reaches a chosen path, and they put the
// old values back afterwards. Loops over targets destroy the assembler and clear hw before the
// next Start.
struct GroupTest : EmitFixture {
  // A two-source word in lane `lane` writing R`reg`.`chan` from R1.x and R2.x.
  void Lane(uint32_t lane, uint32_t reg, uint32_t chan) {
    // Writes into the open group's own storage, bypassing operand handling. The last-word bit is
    // left clear on purpose, since CloseGroup sets it on the group's final word.
    uint32_t* w = hw->groupWords[lane];
    const InstWordCodec& cd = Codec();
    w[0] = w[1] = 0;
    cd.SetAluInst(w, 2);
    cd.SetAluSrc0Sel(w, 1);
    cd.SetAluSrc1Sel(w, 2);
    cd.SetAluDstGpr(w, reg);
    cd.SetAluDstChan(w, chan);
    cd.SetAluWriteMask(w, 1);
    // These three records must agree with the word. CloseGroup finds occupied lanes through the
    // mask, and the register and channel become the forwarding record of the next group.
    hw->laneUseMask |= 1 << lane;
    hw->curGroupRegs[lane] = int32_t(reg);
    hw->curGroupChans[lane] = int32_t(chan);
  }
  // Lists the positions flagged as instruction words in the pending clause; literal words must not
  // appear among them.
  std::vector<uint32_t> Marked() {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 128; ++i)
      if (hw->curInstrMask.Test(i)) out.push_back(i);
    return out;
  }
};

TEST_F(GroupTest, MovedVectorOperationLeavesTemplateNopInItsLane) {
  struct Case {
    uint8_t moved;
    std::vector<std::string> alu;
    uint32_t counted;
  };
  // Both cases put one word in lane t, index 4, writing R5.y. With no word before it, it reads
  // back as lane y, the lane of its channel. A NOP holding y keeps it in t, and that NOP is
  // counted, so the group size is 2 instead of 1.
  for (const Case& k : {Case{1, {"y: NOP R0.y, PV.y, PV.y nowrite", "t: op2.2 R5.y, R1.x, R2.x last=1"}, 2},
                        Case{0, {"y: op2.2 R5.y, R1.x, R2.x last=1"}, 1}}) {
    Start(7);
    Off(158);
    Lane(4, 5, 1);
    hw->scalarLaneVector = k.moved;
    hw->CloseGroup();
    EXPECT_EQ(Alu(), k.alu) << int(k.moved);
    EXPECT_EQ(hw->Graph().groupSizeCount[k.counted], 1u);
    EXPECT_EQ(Codec().GetAluLast(hw->aluWords.Item(hw->aluWords.count - 1)), 1u);
    if (k.moved) {
      // Were the bit set on the NOP, the group would end there and the operation would fall into a
      // group of its own.
      EXPECT_EQ(Codec().GetAluLast(hw->aluWords.Item(0)), 0u);
    }
    codeGen.Destroy();
    hw = nullptr;
  }
}

// One real operation in lane x leaves four lanes to fill, so the closed group has five words, and
// the last bit moves to the filler in t.
TEST_F(GroupTest, Option158FillsEveryFreeLane) {
  Start(7);
  On(158);
  Lane(0, 4, 0);
  hw->CloseGroup();
  EXPECT_EQ(Alu(), (std::vector<std::string>{"x: op2.2 R4.x, R1.x, R2.x", "y: op2.17 R0.y, 0.x, 0.x nowrite",
                                             "z: op2.17 R0.z, 0.x, 0.x nowrite", "w: op2.17 R0.w, 0.x, 0.x nowrite",
                                             "t: op2.17 R0.x, 0.x, 0.x nowrite last=1"}));
  // Fillers are instruction words like any other, so all five positions are flagged.
  EXPECT_EQ(Marked(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Codec().GetAluDstChan(hw->aluWords.Item(4)), 0u);
  // Fillers are not counted: one word of a lane holding an instruction.
  EXPECT_EQ(hw->Graph().groupSizeCount[1], 1u);
  // Only lane x produced a result. The fillers write nothing, so their lanes record -1 and offer
  // nothing to forward.
  EXPECT_EQ(hw->prevGroupRegs[0], 4);
  for (uint32_t j = 1; j < 5; ++j) EXPECT_EQ(hw->prevGroupRegs[j], -1) << j;
}

TEST_F(GroupTest, LiteralWordsFollowUnmarked) {
  struct Case {
    int32_t count;
    std::vector<std::vector<uint32_t>> words;
  };
  // Two 32-bit literals share one ALU word, and an odd count is padded with zero: three literals
  // take two words, the second holding the third value and 0.
  for (const Case& k : {Case{1, {{0x3F800000u, 0}}},
                        Case{2, {{0x3F800000u, 0x40000000u}}},
                        Case{3, {{0x3F800000u, 0x40000000u}, {0x40400000u, 0}}},
                        Case{4, {{0x3F800000u, 0x40000000u}, {0x40400000u, 0x40800000u}}}}) {
    Start(7);
    Off(158);
    Lane(0, 4, 0);
    const uint32_t values[4] = {0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u};
    // The first field is the value; a second field of 0 says that the value is already known.
    for (int32_t s = 0; s < k.count; ++s) hw->literalSlots[s] = {values[s], 0};
    hw->literalCount = k.count;
    hw->CloseGroup();
    ASSERT_EQ(hw->aluWords.count, 1 + k.words.size()) << k.count;
    for (size_t i = 0; i < k.words.size(); ++i) {
      EXPECT_EQ(hw->aluWords.Item(uint32_t(1 + i))[0], k.words[i][0]) << k.count << " word " << i;
      EXPECT_EQ(hw->aluWords.Item(uint32_t(1 + i))[1], k.words[i][1]) << k.count << " word " << i;
    }
    EXPECT_EQ(Marked(), (std::vector<uint32_t>{0}));
    // The lane word is not part of this count: three literals give 2 here although the clause
    // holds three words.
    EXPECT_EQ(hw->clauseWordCount, int32_t(k.words.size()));
    // The slots must be free again, or the next group would emit these literals a second time.
    EXPECT_EQ(hw->literalCount, 0);
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(GroupTest, ReservedLiteralHalvesAreListedForPatching) {
  Start(7);
  Off(158);
  Lane(0, 4, 0);
  Lane(1, 4, 1);
  hw->literalSlots[0] = {0x3F800000u, 0};
  // A second field of 1 reserves the half without a value. Its position is twice the lane words
  // plus the slot number: 2 * 2 + 1 = 5 here and 2 * 2 + 2 = 6 for the next. Slot 0 has its value
  // and is not listed.
  hw->literalSlots[1] = {0, 1};
  hw->literalSlots[2] = {0, 1};
  hw->literalCount = 3;
  hw->CloseGroup();
  // Two lane words at 0 and 1: the literal words are words 2 and 3, in 32-bit units 4-7.
  ASSERT_EQ(hw->literalPatchList->size, 2u);
  EXPECT_EQ(*hw->literalPatchList->At(0), 5u);
  EXPECT_EQ(*hw->literalPatchList->At(1), 6u);
}

TEST_F(GroupTest, SecondCloseEmitsNothing) {
  Start(7);
  Off(158);
  Lane(2, 6, 2);
  hw->literalSlots[0] = {0x3F800000u, 0};
  hw->literalCount = 1;
  hw->CloseGroup();
  const uint32_t words = hw->aluWords.count;
  const int32_t instrs = hw->clauseInstrCount;
  // Closing again with nothing added must find neither a lane nor a literal left over, and must
  // not count an empty group.
  hw->CloseGroup();
  EXPECT_EQ(hw->aluWords.count, words);
  EXPECT_EQ(hw->clauseInstrCount, instrs);
  EXPECT_EQ(hw->aluGroupTotal, 1u);
  // Nothing was emitted in between, so the last group's results stay forwardable.
  EXPECT_EQ(hw->prevGroupRegs[2], 6);
  EXPECT_EQ(hw->prevGroupChans[2], 2);
  EXPECT_EQ(hw->prevGroupRegs[0], -1);
}

}  // namespace

namespace {

// Flag number saying that the next instruction belongs to the same group; the last instruction of
// a group goes without it.
constexpr uint32_t kGroupContinues = 2;

// Runs whole lists through EmitInstrList, using one opcode whose descriptor row is swapped for a
// private copy.
struct InstrListEmitTest : EmitFixture {
  InstrList list;
  uint32_t op = 0;
  OpcodeRow row{};
  // The descriptor's own row while the copy is installed; null means that there is nothing to put
  // back.
  const OpcodeRow* savedRow = nullptr;
  void Start(uint32_t kind) {
    // Must come first: Restore finds the descriptor through op, and op is overwritten further
    // down. A second Start in one test would otherwise lose the first opcode's row.
    Restore();
    EmitFixture::Start(kind);
    Off(158);
    Off(99);
    list.Init();
    op = NewOp(kHwAlu | (1u << 4));
    // The descriptor hands the operation to EmitInstr, as ALU opcodes' descriptors do.
    OpcodeInfo* desc = context->opcodeTable[op];
    savedRow = desc->row;
    // The original row is const, so the emit event is changed in a copy and the descriptor is
    // pointed at that copy.
    row = *savedRow;
    row.emit = kEmitInstr;
    desc->row = &row;
  }
  void Restore() {
    if (savedRow) context->opcodeTable[op]->row = savedRow;
    savedRow = nullptr;
  }
  void TearDown() override {
    // The installed row is a member of this fixture, so the descriptor must let go of it before
    // the fixture ends, and while the context still exists.
    Restore();
    EmitFixture::TearDown();
  }
  IrInst* Reg(int32_t n) {
    IrInst* d = Inst(op, 0xF);
    d->SetOperandNumberType(0, n, 0);
    d->SetFlag(kInstPrecoloured);
    return d;
  }
  // A two-source operation into R`dest` under mask, appended to the list.
  IrInst* Add(int32_t dest, uint32_t mask, bool continues) {
    // Selector 0x03020100 has one byte per component, x lowest, so each component reads itself: an
    // operation with mask 0x2 reads R1.y and R2.y.
    IrInst* i = Inst(op, mask, {{Reg(1), 0x03020100}, {Reg(2), 0x03020100}});
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    if (continues) i->SetFlag(kGroupContinues);
    list.Append(i);
    return i;
  }
};

// The first instruction continues its group, so R5 and R6 share one and R7 gets the second. Unlike
// a bare CloseGroup, which keeps its records, the end of the list clears all five forwarding
// entries.
TEST_F(InstrListEmitTest, GroupsRunWhileInstructionsContinueAndForwardingEndsWithTheList) {
  Start(7);
  Add(5, 0x1, true);
  Add(6, 0x2, false);
  Add(7, 0x1, false);
  hw->EmitInstrList(&list, false);
  EXPECT_EQ(Alu(), (std::vector<std::string>{"x: op2.1 R5.x, R1.x, R2.x", "y: op2.1 R6.y, R1.y, R2.y last=1",
                                             "x: op2.1 R7.x, R1.x, R2.x last=1"}));
  EXPECT_EQ(hw->aluGroupTotal, 2u);
  for (uint32_t j = 0; j < 5; ++j) EXPECT_EQ(hw->prevGroupRegs[j], -1) << j;
}

TEST_F(InstrListEmitTest, FetchesBetweenAluGroupsShareOneClause) {
  Start(11);
  // Opcode 101's descriptor hands it to the vertex-fetch event; marked as a vertex fetch.
  OpcodeInfo* fetch = context->opcodeTable[101];
  // Opcode 101 was not created by the test, so its flags are saved here and copied back once
  // emission is done.
  uint8_t savedFlags[8];
  std::memcpy(savedFlags, fetch->flags, 8);
  std::memset(fetch->flags, 0, 8);
  fetch->SetFlag(0, 0x08);
  context->target->opcodeHwTable[101].hwOpcode = 0;
  Add(5, 0x1, false);
  for (int32_t dest : {8, 9}) {
    IrInst* f = Inst(101, 0xF, {{Reg(3), kSelReplicateX}});
    f->SetOperandNumberType(0, dest, 0);
    f->SetFlag(kInstPrecoloured);
    list.Append(f);
  }
  Add(6, 0x1, false);
  hw->EmitInstrList(&list, false);
  hw->FlushPending();
  std::memcpy(fetch->flags, savedFlags, 8);
  // Counts are shown less one, so count=1 on the fetch clause means both fetches. The second ALU
  // clause starts at word 1, after the single word of the first.
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU barrier=1", "TEX count=1 barrier=1", "ALU addr=1 barrier=1"}));
  EXPECT_EQ(hw->fetchWords.count, 2u);
  EXPECT_EQ(hw->stats[9], 2u);
}

TEST_F(InstrListEmitTest, ComputeProgramsWithManyResidentWavesGiveEachTextureFetchItsOwnClause) {
  struct Case {
    uint32_t kind, shaderType;
    int32_t type3Count;
    uint32_t threads;     // 1024 threads of 64 lanes keep 16 waves resident, 64 one
    uint8_t byte20;       // the fetch descriptor's flag byte 20
    uint8_t aux;          // the fetch's first flag byte
    uint32_t texClauses;  // for two fetches in a row
  };
  // The first two rows split the fetches. Rows three to seven each change one value of the first
  // row and get a single clause. The last has the 0x10 bit that row two also has, but sets the
  // fetch's own flag byte and is not split either.
  const Case cases[] = {
      {8, 3, 1, 1024, 0, 0, 2},     {10, 3, 1, 1024, 0x10, 0, 2}, {8, 3, 0, 1024, 0, 0, 1},
      {8, 0, 1, 1024, 0, 0, 1},     {11, 3, 1, 1024, 0, 0, 1},     {8, 3, 1, 64, 0, 0, 1},
      {8, 3, 1, 1024, 0x20, 0, 1},  {8, 3, 1, 1024, 0x10, 1, 1},
  };
  for (const Case& k : cases) {
    Start(k.kind);
    g->shaderType = k.shaderType;
    g->type3Count = k.type3Count;
    g->threadsPerGroup = k.threads;
    OpcodeInfo* fetch = context->opcodeTable[101];
    uint8_t savedFlags[8];
    std::memcpy(savedFlags, fetch->flags, 8);
    std::memset(fetch->flags, 0, 8);
    fetch->SetFlag(0, 0x08);
    fetch->SetFlag(4, k.byte20);
    context->target->opcodeHwTable[101].hwOpcode = 0;
    for (int32_t dest : {8, 9}) {
      IrInst* f = Inst(101, 0xF, {{Reg(3), kSelReplicateX}});
      f->SetOperandNumberType(0, dest, 0);
      f->SetFlag(kInstPrecoloured);
      f->auxSetBytes[0] = k.aux;
      list.Append(f);
    }
    hw->EmitInstrList(&list, false);
    hw->FlushPending();
    std::memcpy(fetch->flags, savedFlags, 8);
    uint32_t tex = 0;
    // The comparison is 0 or 1, so this counts the disassembled lines that begin with TEX.
    for (const std::string& w : Cf()) tex += w.rfind("TEX", 0) == 0;
    EXPECT_EQ(tex, k.texClauses) << "kind " << k.kind << " type " << k.shaderType << " count " << k.type3Count
                                 << " threads " << k.threads << " byte20 " << int(k.byte20) << " aux " << int(k.aux);
    // Splitting changes the clauses alone; each row still emits two fetch words.
    EXPECT_EQ(hw->fetchWords.count, 2u);
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(InstrListEmitTest, MaskOperationIsAGroupAndClauseOfItsOwn) {
  for (bool isContinue : {false, true}) {
    Start(13);
    // Leaves an ALU clause pending, so the test can show that the mask operation joins it as the
    // final group: two ALU words, one control-flow word and nothing pending afterwards.
    Group(1);
    IrInst* i = Inst(op, 0x1, {{Reg(1), 0x03020100}, {Reg(2), 0x03020100}});
    i->SetOperandNumberType(0, 5, 0);
    i->SetFlag(kInstPrecoloured);
    hw->EmitMaskOpGroup(i, isContinue);
    EXPECT_EQ(hw->pendingKind, kPendingNone);
    ASSERT_EQ(hw->aluWords.count, 2u);
    // The mode field tells the two uses apart: 2 for a continue, 1 otherwise.
    EXPECT_EQ(Codec().GetAluWord1Mode(hw->aluWords.Item(1)), isContinue ? 2u : 1u);
    EXPECT_EQ(hw->Graph().controlOpCount, 1u);
    EXPECT_EQ(Cf().size(), 1u) << "the open clause ends after the operation";
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(InstrListEmitTest, FewerThanFiveSlotsLeftStartsANewClause) {
  struct Case {
    uint32_t pending;
    std::vector<std::string> cf;
  };
  // With 122 words pending the new one still fits, giving 123 words, shown as 122 because the
  // count is stored less one. With 123 pending, the clause is closed first and the new word opens
  // another at address 123.
  for (const Case& k : {Case{122, {"ALU count=122 barrier=1"}},
                        Case{123, {"ALU count=122 barrier=1", "ALU addr=123 barrier=1"}}}) {
    Start(7);
    Off(104);  // no merge back into the full clause
    for (uint32_t w = 0; w < k.pending; ++w) Group(1);
    Add(5, 0x1, false);
    hw->EmitInstrList(&list, false);
    hw->FlushPending();
    EXPECT_EQ(Cf(), k.cf) << k.pending;
    codeGen.Destroy();
    hw = nullptr;
  }
}

}  // namespace

namespace {

// A target on which the marked moves already sit in their registers.
struct MoveTarget : ChipInfoGen1 {
  // Compared by address, so one chosen instruction is redundant and no other.
  const IrInst* redundant = nullptr;
  bool IsRedundantMove(const IrInst* i, const ShaderGraph*) const override { return i == redundant; }
};

struct RedundantMoveTest : TargetFixture<MoveTarget> {
  CodeGenContext codeGen;
  HwAssembler* hw = nullptr;
  InstrList list;
  // Does by hand what EmitFixture::Start does, in the same order: the target kind first, then the
  // graph, the emitter and StartProgram. A test-defined target is needed here, which EmitFixture
  // does not take.
  void SetUp() override {
    TargetFixture::SetUp();
    context->BuildOpcodeTable();
    context->ClearOption(99);
    target.targetKind = 7;
    ShaderGraph* g = NewTestGraphWithEntry(*context);
    context->graph = g;
    codeGen.Construct(g, 0);
    hw = static_cast<HwAssembler*>(codeGen.emitter);
    hw->StartProgram();
    list.Init();
  }
  void TearDown() override {
    codeGen.Destroy();
    TargetFixture::TearDown();
  }
};

TEST_F(RedundantMoveTest, OnlyALoneRedundantMoveIsLeftOut) {
  struct Case {
    int32_t flag;  // -1: alone
    uint32_t dropped;
  };
  // Flag 2 continues a group and flag 10 starts a clause. With either of them, or flag 28, the
  // move is kept even though the target calls it redundant.
  for (const Case& k : {Case{-1, 1}, Case{2, 0}, Case{10, 0}, Case{28, 0}}) {
    list.Init();
    codeGen.droppedMoveCount = 0;
    IrInst* mov = IrInst::Create(48, *context);
    // Starts from no flags, so the flag under test is the only one set.
    mov->ClearFlags();
    if (k.flag >= 0) mov->SetFlag(uint32_t(k.flag));
    target.redundant = mov;
    list.Append(mov);
    // A kept move goes on to its descriptor, whose emission this bare operation cannot finish.
    const bool exited = Exits([&] { hw->EmitInstrList(&list, false); });
    // The exit is the evidence that a kept move reached emission; a dropped move never gets there,
    // so the list ends normally.
    EXPECT_EQ(exited, k.dropped == 0) << k.flag;
    EXPECT_EQ(codeGen.droppedMoveCount, k.dropped) << k.flag;
  }
}

}  // namespace

namespace {

// Lists inside flattened regions: the region's compare opens a predicate clause with its push,
// work that cannot run predicated closes it, and a predicated clause starts with the setup group.
using Words = std::vector<std::string>;

struct PredicatedListTest : EmitFixture {
  InstrList list;
  // One copy serves every opcode a test makes: a second AluOp call overwrites the row that the
  // first opcode's descriptor already points at.
  OpcodeRow row{};
  // A test may make several opcodes, so each one is remembered with its original row.
  std::vector<std::pair<uint32_t, const OpcodeRow*>> saved;
  void Start(uint32_t kind) {
    Restore();
    EmitFixture::Start(kind);
    Off(158);
    Off(99);
    Off(104);  // each clause stays a CF word of its own
    list.Init();
    hw->target->emitParamA = 1;
  }
  // An ALU opcode whose descriptor (byte 16 + i, mask) hands it to EmitInstr.
  uint32_t AluOp(std::initializer_list<std::pair<uint32_t, uint8_t>> desc = {}) {
    const uint32_t op = NewOp(kHwAlu | (1u << 4), 0, desc);
    OpcodeInfo* d = context->opcodeTable[op];
    saved.push_back({op, d->row});
    row = *d->row;
    row.emit = kEmitInstr;
    d->row = &row;
    return op;
  }
  void Restore() {
    for (auto& [op, r] : saved) context->opcodeTable[op]->row = r;
    saved.clear();
  }
  void TearDown() override {
    Restore();
    EmitFixture::TearDown();
  }
  // A group of one operation into R`dest`.x heading its clause.
  IrInst* Head(uint32_t op, int32_t dest) {
    IrInst* i = Inst(op, 0x1, {{Reg(1), 0x03020100}, {Reg(2), 0x03020100}});
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    i->SetFlag(kInstGroupHead);
    list.Append(i);
    return i;
  }
  // The assembler picks the scratch register, so its name is built from the scratch instruction's
  // destination rather than written into the expectations.
  std::string Scratch() { return "R" + std::to_string(hw->GetScratchInstr()->ops[0].number); }
};

TEST_F(PredicatedListTest, FlattenedRegionOpensAPredicateClauseAndPopsItAtTheListEnd) {
  for (int32_t region : {3, 2}) {
    Start(7);
    const uint32_t op = AluOp();
    // The entry puts the list inside a flattened region without building the region's control flow
    // in the graph.
    hw->regionStack->Append(uint32_t(region));
    Head(op, 5);
    hw->EmitInstrList(&list, false);
    hw->FlushPending();
    const Words cf = Cf();
    // The compare's clause, the clause with R5 and the pop. The compare updates the execution mask
    // and ends its clause, so R5 does not join it.
    ASSERT_EQ(cf.size(), 3u) << region;
    EXPECT_EQ(Codec().GetCfAluInst(hw->cfWords.Item(0)), 9u) << "the compare's clause pushes first";
    EXPECT_EQ(cf[2].rfind("POP", 0), 0u) << cf[2];
    EXPECT_EQ(Codec().GetCfPopCount(hw->cfWords.Item(2)), 1u);
    // The compare writes the predicate from scratch.w against 0; 81 in an IF region, 82 otherwise.
    const Words alu = Alu();
    ASSERT_EQ(alu.size(), 2u);
    const std::string s = Scratch();
    EXPECT_NE(alu[0].find(s + ".w, 0"), std::string::npos) << alu[0];
    const int32_t compare = context->OpHwOpcode(region == 3 ? 81 : 82);
    EXPECT_EQ(Codec().GetAluInst(hw->aluWords.Item(0)), uint32_t(compare)) << region;
    EXPECT_EQ(Codec().GetAluUpdateExecMask(hw->aluWords.Item(0)), 1u);
    EXPECT_EQ(hw->Graph().controlOpCount, 1u);
    EXPECT_EQ(hw->stackMax, 1) << "the push of the predicate clause";
    EXPECT_EQ(hw->stackDepth, 0) << "and its pop";
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(PredicatedListTest, WorkThatCannotRunPredicatedEndsTheClauseFirst) {
  Start(7);
  const uint32_t op = AluOp();
  // Bit 0x20 of descriptor byte 16 marks an operation that may not run under a predicate.
  const uint32_t unpredicable = AluOp({{0, 0x20}});
  hw->regionStack->Append(3);
  Head(op, 5);
  Head(unpredicable, 6);
  Head(op, 7);
  hw->EmitInstrList(&list, false);
  hw->FlushPending();
  // compare, R5, pop, R6, compare again for R7, R7, pop.
  const Words cf = Cf();
  ASSERT_EQ(cf.size(), 7u);
  EXPECT_EQ(Codec().GetCfAluInst(hw->cfWords.Item(0)), 9u);
  EXPECT_EQ(cf[2].rfind("POP", 0), 0u) << cf[2];
  EXPECT_EQ(cf[3].rfind("ALU", 0), 0u) << cf[3];
  // The region is still on the stack after the pop, so the next operation that can be predicated
  // needs a fresh compare and push.
  EXPECT_EQ(Codec().GetCfAluInst(hw->cfWords.Item(4)), 9u);
  EXPECT_EQ(cf[6].rfind("POP", 0), 0u) << cf[6];
  EXPECT_EQ(hw->stackDepth, 0);
}

// A kill in a flattened region runs predicated inside the region's clause, unlike the fetches
// its descriptor groups it with.
TEST_F(PredicatedListTest, AKillStaysInsideTheRegionsPredicateClause) {
  Start(7);
  const uint32_t op = AluOp();
  hw->regionStack->Append(3);
  Head(op, 5);
  IrInst* kill = Inst(116, 0x1, {{Reg(3), 0x03020100}}, 53);
  kill->SetOperandNumberType(0, 0, 53);
  kill->SetFlag(kInstGroupHead);
  // The predicate select is what brings the setup group in front of the kill, and it must reach
  // the kill's ALU words, as the loop below checks.
  kill->SetPredicateSelect(1);
  list.Append(kill);
  Head(op, 7);
  hw->EmitInstrList(&list, false);
  hw->FlushPending();
  // compare, R5, the setup group with the kill, R7, and the one pop at the end.
  const Words cf = Cf();
  ASSERT_EQ(cf.size(), 5u);
  // The bound leaves out the last word, which has to be the pop; an earlier pop would mean that
  // the kill had closed the region's clause.
  for (uint32_t k = 0; k + 1 < cf.size(); ++k) EXPECT_NE(cf[k].rfind("POP", 0), 0u) << cf[k];
  EXPECT_EQ(cf[4].rfind("POP", 0), 0u) << cf[4];
  bool seen = false;
  for (uint32_t k = 0; k < hw->aluWords.count; ++k) {
    const uint32_t* w = hw->aluWords.Item(k);
    // Skips words with format bits set and words of other instructions, leaving the lanes of the
    // kill itself.
    if (Codec().GetAluFormatBits(w) || Codec().GetAluInst(w) != uint32_t(context->OpHwOpcode(32))) continue;
    seen = true;
    EXPECT_EQ(Codec().GetAluPredSel(w), 1u);
  }
  // Guards the loop, which would pass without checking anything if no lane matched.
  EXPECT_TRUE(seen) << "the kill's compare-kill lane";
}

TEST_F(PredicatedListTest, PredicatedWorkHeadsItsClauseWithTheSetupGroup) {
  for (bool predicated : {true, false}) {
    Start(7);
    const uint32_t op = AluOp({{0, 0x80}});
    IrInst* i = Head(op, 5);
    if (predicated) i->SetPredicateSelect(1);
    hw->EmitInstrList(&list, false);
    // The lead word counts the setup group at the head of the clause: 1 when the work is
    // predicated, 0 when the clause begins with the operation itself.
    EXPECT_EQ(hw->clauseLeadWord, predicated ? 1 : 0);
    const Words alu = Alu();
    ASSERT_EQ(alu.size(), predicated ? 2u : 1u);
    if (predicated) {
      const std::string s = Scratch();
      EXPECT_EQ(Codec().GetAluInst(hw->aluWords.Item(0)), uint32_t(context->OpHwOpcode(88)));
      // The setup compares the scratch register's w with itself, unlike a region's compare, which
      // tests it against 0.
      EXPECT_NE(alu[0].find(s + ".w, " + s + ".w"), std::string::npos) << alu[0];
      EXPECT_EQ(Codec().GetAluPredSel(hw->aluWords.Item(1)), 1u);
    }
    EXPECT_EQ(hw->Graph().controlOpCount, predicated ? 1u : 0u);
    hw->FlushPending();
    // The setup group and the work stay in one clause, so predication adds an ALU word but no
    // control-flow word.
    EXPECT_EQ(Cf().size(), 1u);
    codeGen.Destroy();
    hw = nullptr;
  }
}

}  // namespace

namespace {

// Target-handled instructions leave no ALU words: the target records system inputs and
// declarations, literal definitions go to the compile output.
struct HandlingTarget : ChipInfoGen1 {
  std::vector<const IrInst*> inputs;
  // One entry per call in call order, holding the four arguments as they were passed.
  std::vector<std::vector<int64_t>> decls;
  void RecordSystemInput(IrInst* i, ShaderGraph*) override { inputs.push_back(i); }
  void AddKind6Declaration(uint32_t a, uint32_t b, int32_t reg, uint32_t sel) override {
    decls.push_back({a, b, reg, sel});
  }
};

struct TargetHandledTest : TargetFixture<HandlingTarget> {
  CodeGenContext codeGen;
  HwAssembler* hw = nullptr;
  InstrList list;
  uint8_t savedFlags[8] = {};
  int32_t savedRow182 = 0;
  // Opcode 48 comes from the ordinary table, so SetUp saves its flags and TearDown puts them back.
  static constexpr uint32_t kOp = 48;
  void SetUp() override {
    TargetFixture::SetUp();
    context->BuildOpcodeTable();
    context->ClearOption(99);
    target.targetKind = 7;
    target.emitParamA = 1;
    ShaderGraph* g = NewTestGraphWithEntry(*context);
    context->graph = g;
    codeGen.Construct(g, 0);
    hw = static_cast<HwAssembler*>(codeGen.emitter);
    hw->StartProgram();
    std::memcpy(savedFlags, context->opcodeTable[kOp]->flags, 8);
    savedRow182 = target.opcodeHwTable[182].hwOpcode;
    // Gives opcode 182 a recognisable encoding; the declaration test looks for 21 in the control
    // word.
    target.opcodeHwTable[182].hwOpcode = 21;
  }
  void TearDown() override {
    std::memcpy(context->opcodeTable[kOp]->flags, savedFlags, 8);
    target.opcodeHwTable[182].hwOpcode = savedRow182;
    codeGen.Destroy();
    TargetFixture::TearDown();
  }
  // A handled instruction whose descriptor carries byte 18's `mask`, writing R`reg` of `type`.
  IrInst* Handled(uint8_t mask, int32_t reg = 9, int32_t type = 0) {
    // All flag bytes are cleared first, so the one bit of byte 18 decides which path the
    // instruction takes.
    std::memset(context->opcodeTable[kOp]->flags, 0, 8);
    context->opcodeTable[kOp]->SetFlag(2, mask);
    IrInst* i = IrInst::Create(kOp, *context);
    i->ClearFlags();
    i->sourceCount = 0;
    i->SetOperandNumberType(0, reg, type);
    i->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    i->SetFlag(kInstPrecoloured);
    i->SetFlag(16);
    // Callers fill the class words after this returns and before they emit the list, so unset ones
    // read as zero.
    std::memset(i->classData, 0, sizeof i->classData);
    list.Init();
    list.Append(i);
    return i;
  }
};

TEST_F(TargetHandledTest, SystemInputsGoToTheTarget) {
  IrInst* i = Handled(0x10);
  hw->EmitInstrList(&list, false);
  ASSERT_EQ(target.inputs.size(), 1u);
  EXPECT_EQ(target.inputs[0], i);
  EXPECT_EQ(hw->aluWords.count, 0u);
  EXPECT_EQ(hw->cfWords.count, 0u);
}

TEST_F(TargetHandledTest, DeclarationsAddOneControlWordForTheFirstOnly) {
  // Each register is emitted as a list of its own. The single control word therefore depends on
  // state the assembler keeps from one list to the next.
  for (int32_t reg : {9, 10}) {
    IrInst* i = Handled(0x40, reg);
    i->classData[0] = 4;
    i->classData[1] = 7;
    hw->EmitInstrList(&list, false);
  }
  ASSERT_EQ(target.decls.size(), 2u);
  // Slot from the second class word, input register from the first, as the IL target's pass.
  EXPECT_EQ(target.decls[0], (std::vector<int64_t>{7, 4, 9, MakeSelector(0, 1, 1, 1)}));
  EXPECT_EQ(target.decls[1][2], 10);
  ASSERT_EQ(hw->cfWords.count, 1u);
  EXPECT_EQ(hw->Codec().GetCfInst(hw->cfWords.Item(0)), 21u);
  EXPECT_EQ(hw->stackMax, 1) << "the word takes a stack entry while it runs";
  EXPECT_EQ(hw->stackDepth, 0);
  EXPECT_EQ(hw->aluWords.count, 0u);
}

TEST_F(TargetHandledTest, LiteralDefinitionsAreRecordedUnlessPlainKiOrCb) {
  struct Case {
    int32_t type;
    uint32_t refKind;  // kind of the first literal pair
    uint32_t recorded;
  };
  // A plain float literal is recorded for type 2 but not for types 13 and 65. Type 13 is recorded
  // after all when its first pair is a reference.
  for (const Case& k : {Case{2, kLitFloat, 1}, Case{13, kLitFloat, 0}, Case{13, kLitRef, 1}, Case{65, kLitFloat, 0}}) {
    hw->literalDefCount = 0;
    IrInst* i = Handled(0x08, 3, k.type);
    // The literal is laid over the instruction's class words, so filling it must come after
    // Handled, which clears them.
    auto* w = reinterpret_cast<LiteralWords*>(i->classData);
    w->mask = 1;
    w->pairs[0] = {k.refKind, 0x3F800000u};
    hw->EmitInstrList(&list, false);
    EXPECT_EQ(hw->literalDefCount, k.recorded) << k.type << " " << k.refKind;
    EXPECT_EQ(hw->aluWords.count, 0u);
  }
}

}  // namespace

namespace {

struct WideOpTest : EmitFixture {};

TEST_F(WideOpTest, RunOfWideOperationsEndsWithItsSecondHalfAloneInLaneX) {
  Start(11);
  Off(158);
  hw->OpenGroup();
  hw->EmitWideLaneT(false);
  // Bit 4 is lane t. The first operation waits in the open group, since a run keeps its halves
  // overlapping until the final call.
  EXPECT_EQ(hw->laneUseMask, 0x10);
  EXPECT_EQ(hw->aluWords.count, 0u) << "the run goes on in the same group";
  hw->EmitWideLaneT(true);
  hw->CloseGroup();
  const InstWordCodec& cd = Codec();
  ASSERT_EQ(hw->aluWords.count, 2u);
  const uint32_t* t = hw->aluWords.Item(0);
  const uint32_t* x = hw->aluWords.Item(1);
  EXPECT_EQ(cd.GetAluInst(t), cd.GetSpecialAluOpcode());
  EXPECT_EQ(cd.GetAluSrc0Sel(t), 3u);
  EXPECT_EQ(cd.GetAluInst(x), cd.GetSpecialAluOpcode());
  EXPECT_EQ(cd.GetAluSrc0Sel(x), 0u);
  EXPECT_EQ(cd.GetAluLast(t), 1u);
  // Both words carry the last bit: the half in t closes one group, and the half in x stands alone
  // in the next, hence two groups for two words.
  EXPECT_EQ(cd.GetAluLast(x), 1u);
  EXPECT_EQ(hw->aluGroupTotal, 2u);
  EXPECT_EQ(hw->prevGroupRegs[0], -1);
}

}  // namespace

namespace {

struct CopyRewriteTest : InstrListEmitTest {};

TEST_F(CopyRewriteTest, Option99MakesMarkedReadsReadACopyInFrontOfTheirGroup) {
  for (bool on : {true, false}) {
    Start(7);
    // Must follow Start, which turns option 99 off.
    on ? On(99) : Off(99);
    // The instructions are put in a real block and its own list is emitted, because the rewrite
    // inserts a copy in front of the reader.
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    IrInst* a = Inst(op, 0x1, {{Reg(1), 0x03020100}, {Reg(2), 0x03020100}});
    a->SetOperandNumberType(0, 5, 0);
    a->SetFlag(kInstPrecoloured);
    b->AppendInstr(a);
    IrInst* r = Inst(op, 0x1, {{a, 0x03020100}, {Reg(2), 0x03020100}});
    r->SetOperandNumberType(0, 6, 0);
    r->SetFlag(kInstPrecoloured);
    // The read is marked in two places, on the source operand here and by flag 36 on the
    // instruction.
    r->Operand(1)->modifiers |= 0x4;
    r->SetFlag(36);
    b->AppendInstr(r);
    a->SetFlag(kInstLinked);
    r->SetFlag(kInstLinked);
    // Whether emission finishes is checked only with the option off; with it on, the test looks
    // just at the rewritten source.
    const bool exited = Exits([&] { hw->EmitInstrList(&b->instrs, false); });
    if (on) {
      EXPECT_NE(r->SourceDef(1), a) << "the group reads the copy";
      // The copy must be the reader's direct predecessor, so that it is emitted before the group
      // that reads it.
      EXPECT_EQ(static_cast<IrInst*>(r->prev), r->SourceDef(1));
    } else {
      EXPECT_FALSE(exited);
      EXPECT_EQ(r->SourceDef(1), a);
      EXPECT_EQ(hw->aluGroupTotal, 2u);
    }
    codeGen.Destroy();
    hw = nullptr;
  }
}

}  // namespace
