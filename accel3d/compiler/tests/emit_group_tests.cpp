// Closing an ALU group: lane words into the pending clause, the template NOP for a lane left
// free by a move to lane t, option 158's fillers, literal words, and the forwarding records.
#include <cstring>
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "ir_list.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "test_support.h"

namespace {

struct GroupTest : EmitFixture {
  // A two-source word in lane `lane` writing R`reg`.`chan` from R1.x and R2.x.
  void Lane(uint32_t lane, uint32_t reg, uint32_t chan) {
    uint32_t* w = hw->groupWords[lane];
    const InstWordCodec& cd = Codec();
    w[0] = w[1] = 0;
    cd.SetAluInst(w, 2);
    cd.SetAluSrc0Sel(w, 1);
    cd.SetAluSrc1Sel(w, 2);
    cd.SetAluDstGpr(w, reg);
    cd.SetAluDstChan(w, chan);
    cd.SetAluWriteMask(w, 1);
    hw->laneUseMask |= 1 << lane;
    hw->curGroupRegs[lane] = int32_t(reg);
    hw->curGroupChans[lane] = int32_t(chan);
  }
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
  for (const Case& k : {Case{1, {"y: NOP R0.y, PV.y, PV.y nowrite", "t: op2.2 R5.y, R1.x, R2.x last=1"}, 2},
                        Case{0, {"y: op2.2 R5.y, R1.x, R2.x last=1"}, 1}}) {
    Start(7);
    Off(158);
    Lane(4, 5, 1);
    hw->scalarLaneVector = k.moved;
    hw->CloseGroup();
    EXPECT_EQ(Alu(), k.alu) << int(k.moved);
    EXPECT_EQ(hw->groupSizeCount[k.counted], 1u);
    EXPECT_EQ(Codec().GetAluLast(hw->aluWords.Item(hw->aluWords.count - 1)), 1u);
    if (k.moved) {
      EXPECT_EQ(Codec().GetAluLast(hw->aluWords.Item(0)), 0u);
    }
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(GroupTest, Option158FillsEveryFreeLane) {
  Start(7);
  On(158);
  Lane(0, 4, 0);
  hw->CloseGroup();
  EXPECT_EQ(Alu(), (std::vector<std::string>{"x: op2.2 R4.x, R1.x, R2.x", "y: op2.17 R0.y, 0.x, 0.x nowrite",
                                             "z: op2.17 R0.z, 0.x, 0.x nowrite", "w: op2.17 R0.w, 0.x, 0.x nowrite",
                                             "t: op2.17 R0.x, 0.x, 0.x nowrite last=1"}));
  EXPECT_EQ(Marked(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Codec().GetAluDstChan(hw->aluWords.Item(4)), 0u);
  // Fillers are not counted: one word of a lane holding an instruction.
  EXPECT_EQ(hw->groupSizeCount[1], 1u);
  EXPECT_EQ(hw->prevGroupRegs[0], 4);
  for (uint32_t j = 1; j < 5; ++j) EXPECT_EQ(hw->prevGroupRegs[j], -1) << j;
}

TEST_F(GroupTest, LiteralWordsFollowUnmarked) {
  struct Case {
    int32_t count;
    std::vector<std::vector<uint32_t>> words;
  };
  for (const Case& k : {Case{1, {{0x3F800000u, 0}}},
                        Case{2, {{0x3F800000u, 0x40000000u}}},
                        Case{3, {{0x3F800000u, 0x40000000u}, {0x40400000u, 0}}},
                        Case{4, {{0x3F800000u, 0x40000000u}, {0x40400000u, 0x40800000u}}}}) {
    Start(7);
    Off(158);
    Lane(0, 4, 0);
    const uint32_t values[4] = {0x3F800000u, 0x40000000u, 0x40400000u, 0x40800000u};
    for (int32_t s = 0; s < k.count; ++s) hw->literalSlots[s] = {values[s], 0};
    hw->literalCount = k.count;
    hw->CloseGroup();
    ASSERT_EQ(hw->aluWords.count, 1 + k.words.size()) << k.count;
    for (size_t i = 0; i < k.words.size(); ++i) {
      EXPECT_EQ(hw->aluWords.Item(uint32_t(1 + i))[0], k.words[i][0]) << k.count << " word " << i;
      EXPECT_EQ(hw->aluWords.Item(uint32_t(1 + i))[1], k.words[i][1]) << k.count << " word " << i;
    }
    EXPECT_EQ(Marked(), (std::vector<uint32_t>{0}));
    EXPECT_EQ(hw->clauseWordCount, int32_t(k.words.size()));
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

constexpr uint32_t kGroupContinues = 2;

struct InstrListEmitTest : EmitFixture {
  InstrList list;
  uint32_t op = 0;
  OpcodeRow row{};
  const OpcodeRow* savedRow = nullptr;
  void Start(uint32_t kind) {
    Restore();
    EmitFixture::Start(kind);
    Off(158);
    Off(99);
    list.Init();
    op = NewOp(kHwAlu | (1u << 4));
    // The descriptor hands the operation to EmitInstr, as ALU opcodes' descriptors do.
    OpcodeInfo* desc = context->opcodeTable[op];
    savedRow = desc->row;
    row = *savedRow;
    row.emit = kEmitInstr;
    desc->row = &row;
  }
  void Restore() {
    if (savedRow) context->opcodeTable[op]->row = savedRow;
    savedRow = nullptr;
  }
  void TearDown() override {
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
    IrInst* i = Inst(op, mask, {{Reg(1), 0x03020100}, {Reg(2), 0x03020100}});
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    if (continues) i->SetFlag(kGroupContinues);
    list.Append(i);
    return i;
  }
};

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
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU barrier=1", "TEX count=1 barrier=1", "ALU addr=1 barrier=1"}));
  EXPECT_EQ(hw->fetchWords.count, 2u);
  EXPECT_EQ(hw->stats[9], 2u);
}

TEST_F(InstrListEmitTest, MaskOperationIsAGroupAndClauseOfItsOwn) {
  for (bool isContinue : {false, true}) {
    Start(13);
    Group(1);
    IrInst* i = Inst(op, 0x1, {{Reg(1), 0x03020100}, {Reg(2), 0x03020100}});
    i->SetOperandNumberType(0, 5, 0);
    i->SetFlag(kInstPrecoloured);
    hw->EmitMaskOpGroup(i, isContinue);
    EXPECT_EQ(hw->pendingKind, kPendingNone);
    ASSERT_EQ(hw->aluWords.count, 2u);
    EXPECT_EQ(Codec().GetAluWord1Mode(hw->aluWords.Item(1)), isContinue ? 2u : 1u);
    EXPECT_EQ(hw->controlOpCount, 1u);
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
  const IrInst* redundant = nullptr;
  bool IsRedundantMove(const IrInst* i, const ShaderGraph*) const override { return i == redundant; }
};

struct RedundantMoveTest : TargetFixture<MoveTarget> {
  CodeGenContext codeGen;
  HwAssembler* hw = nullptr;
  InstrList list;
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
  for (const Case& k : {Case{-1, 1}, Case{2, 0}, Case{10, 0}, Case{28, 0}}) {
    list.Init();
    hw->droppedMoveCount = 0;
    IrInst* mov = IrInst::Create(48, *context);
    mov->ClearFlags();
    if (k.flag >= 0) mov->SetFlag(uint32_t(k.flag));
    target.redundant = mov;
    list.Append(mov);
    // A kept move goes on to its descriptor, whose emission this bare operation cannot finish.
    const bool exited = Exits([&] { hw->EmitInstrList(&list, false); });
    EXPECT_EQ(exited, k.dropped == 0) << k.flag;
    EXPECT_EQ(hw->droppedMoveCount, k.dropped) << k.flag;
  }
}

}  // namespace
