// ALU instruction emission: lane choice, the scalar lane and its replication on the third
// generation, forwarding-only destinations, output scale, empty source slots and rows without
// an instruction. Groups are closed and read back through the disassembler.
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "opcode_info.h"
#include "reg_assigner.h"
#include "test_support.h"

namespace {

// Each byte of a selector names the channel one component reads, with x in the lowest byte.
// 0x03020100 therefore maps x to x, y to y, z to z and w to w, so a channel that differs in the
// expected text was chosen by the emitter.
constexpr uint32_t kIdentity = 0x03020100;
// Row flag that gives an operation the two-source word, printed as op2. A row without it gets the
// three-source word, op3, apart from the swapped forms tested further down.
constexpr uint32_t kTwoSource = 1u << 4;

// Builds single operations with fixed registers, so that the expected text can be written out in
// full. Start has to run before Reg or Op, because both rely on the opcode and context it sets up.
struct AluTest : EmitFixture {
  uint32_t plainOp = 0;
  void Start(uint32_t kind) {
    EmitFixture::Start(kind);
    plainOp = NewOp(kHwAlu | kTwoSource);
  }
  // The returned instruction is never emitted. It only supplies a source operand whose register
  // number is already fixed, so no register assignment has to run before the emission.
  IrInst* Reg(int32_t n) {
    IrInst* d = Inst(plainOp, 0xF);
    d->SetOperandNumberType(0, n, 0);
    d->SetFlag(kInstPrecoloured);
    return d;
  }
  // An operation of row flags `row` with hardware opcode hw writing R`dest` under mask.
  IrInst* Op(uint32_t row, int32_t hw, int32_t dest, uint32_t mask, uint32_t sources) {
    const uint32_t op = NewOp(row);
    // The hardware opcode goes into the table entry of the new opcode, because the emitter looks
    // it up there. A test passes -1 to get a row that has no instruction.
    context->target->opcodeHwTable[op].hwOpcode = hw;
    std::vector<SchedSource> s;
    // Source slot k reads R(k+1): with two sources the first slot is R1 and the second R2. A
    // swapped or lost slot therefore shows in the register number.
    for (uint32_t k = 0; k < sources; ++k) s.push_back({Reg(int32_t(k + 1)), kIdentity});
    IrInst* i = Inst(op, mask, s);
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    return i;
  }
  // The group has to be closed before reading back: until then its words sit in groupWords, and
  // the closing also puts last=1 on the final word.
  std::vector<std::string> Emit(IrInst* i) {
    hw->EmitInstr(i, 0, *context);
    hw->CloseGroup();
    return Alu();
  }
  // Lets a loop call Start again within one test. The assembler pointer is cleared along with the
  // code generator, so nothing from the previous pass can be used by mistake.
  void Reset() {
    codeGen.Destroy();
    hw = nullptr;
  }
};

using Words = std::vector<std::string>;

// In laneUseMask, bits 0 to 3 stand for lanes x to w and bit 4 for lane t. A scalar operation goes
// to lane t on kind 7 (0x10). On kind 13 it is repeated over x, y and z, and over w as well only
// when w is written: mask 0x2 gives lanes 0x7, mask 0x8 gives 0xF.
TEST_F(AluTest, LanesByGeneration) {
  struct Case {
    const char* what;
    uint32_t kind, row, mask, lanes;
    Words alu;
  };
  // The two rows differ only in kHwAlu: with it each written component gets its own lane and reads
  // its own channel, without it the operation yields one scalar result. The repeated scalar words
  // all read the channel of the highest written component, so a write to .xz reads R1.z and R2.z
  // in every lane.
  const uint32_t vec = kHwAlu | kTwoSource, scalar = kTwoSource;
  for (const Case& k : {
           Case{"vector .xz", 7, vec, 0x5, 0x5, {"x: op2.5 R9.x, R1.x, R2.x", "z: op2.5 R9.z, R1.z, R2.z last=1"}},
           Case{"scalar .y, first generation", 7, scalar, 0x2, 0x10, {"y: op2.5 R9.y, R1.y, R2.y last=1"}},
           Case{"scalar .y, third generation", 13, scalar, 0x2, 0x7,
                {"x: op2.5 R9.x, R1.y, R2.y nowrite", "y: op2.5 R9.y, R1.y, R2.y",
                 "z: op2.5 R9.z, R1.y, R2.y nowrite last=1"}},
           Case{"scalar .w, third generation", 13, scalar, 0x8, 0xF,
                {"x: op2.5 R9.x, R1.w, R2.w nowrite", "y: op2.5 R9.y, R1.w, R2.w nowrite",
                 "z: op2.5 R9.z, R1.w, R2.w nowrite", "w: op2.5 R9.w, R1.w, R2.w last=1"}},
           // One result replicated to .xz: both written lanes write it.
           Case{"scalar .xz, third generation", 13, scalar, 0x5, 0x7,
                {"x: op2.5 R9.x, R1.z, R2.z", "y: op2.5 R9.y, R1.z, R2.z nowrite",
                 "z: op2.5 R9.z, R1.z, R2.z last=1"}},
           Case{"scalar .yw, third generation", 13, scalar, 0xA, 0xF,
                {"x: op2.5 R9.x, R1.w, R2.w nowrite", "y: op2.5 R9.y, R1.w, R2.w",
                 "z: op2.5 R9.z, R1.w, R2.w nowrite", "w: op2.5 R9.w, R1.w, R2.w last=1"}},
       }) {
    Start(k.kind);
    Off(158);
    IrInst* i = Op(k.row, 5, 9, k.mask, 2);
    hw->EmitInstr(i, 0, *context);
    // The lane mask describes the group that is still open, so it is compared before CloseGroup.
    EXPECT_EQ(hw->laneUseMask, int32_t(k.lanes)) << k.what;
    hw->CloseGroup();
    EXPECT_EQ(Alu(), k.alu) << k.what;
    Reset();
  }
}

// curGroupRegs and curGroupChans are indexed by lane and hold -1 where the lane has no result to
// forward. Lanes x and z run the operation too, but they are marked nowrite, so recording R9 for
// them would let a later group forward a value that never reached the register. Index 4 is lane t,
// which stays unused here.
TEST_F(AluTest, ThirdGenerationScalarReplicationForwardsOnlyTheWrittenLane) {
  Start(13);
  Off(158);
  hw->EmitInstr(Op(kTwoSource, 5, 9, 0x2, 2), 0, *context);
  EXPECT_EQ(hw->laneUseMask, 0x7);
  EXPECT_EQ(hw->curGroupRegs[1], 9);
  EXPECT_EQ(hw->curGroupChans[1], 1);
  EXPECT_EQ(hw->curGroupRegs[0], -1);
  EXPECT_EQ(hw->curGroupRegs[2], -1);
  EXPECT_EQ(hw->curGroupRegs[4], -1);
}

// Lane t holds one word: a second one (a scalar result for two components, or a vector operation
// whose lane and lane t are both taken) would replace the first, so the emission stops.
TEST_F(AluTest, ASecondWordForLaneTStopsTheEmission) {
  struct Case {
    const char* what;
    uint32_t firstRow, firstMask, secondRow, secondMask;
  };
  const uint32_t vec = kHwAlu | kTwoSource, scalar = kTwoSource;
  // In the first case one instruction is enough: .xy needs two scalar words, and both want lane t.
  // In the second, R8.x takes lane x and the scalar R9.x takes lane t, so the third operation, a
  // vector write to x, finds neither lane free.
  for (const Case& k : {Case{"scalar .xy", scalar, 0x3, 0, 0}, Case{"lane x and t taken", vec, 0x1, scalar, 0x1}}) {
    Start(7);
    Off(158);
    IrInst* first = Op(k.firstRow, 5, 8, k.firstMask, 2);
    // A zero secondRow means that the first instruction alone has to stop the emission. All
    // operations are built before the Exits block, so an exit counted there comes from emitting
    // them and not from their construction.
    IrInst* second = k.secondRow ? Op(k.secondRow, 6, 9, k.secondMask, 2) : nullptr;
    IrInst* third = k.secondRow ? Op(vec, 7, 10, 0x1, 2) : nullptr;
    EXPECT_TRUE(Exits([&] {
      hw->EmitInstr(first, 0, *context);
      if (second) hw->EmitInstr(second, 0, *context);
      if (third) hw->EmitInstr(third, 0, *context);
    })) << k.what;
    EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck)) << k.what;
    Reset();
  }
}

// A group the words cannot hold is refused on every kind, never emitted with a word lost: a dot
// product over a lane already taken, two words for one lane of the third generation's
// replication, and an export written while the group still holds ALU words (which would run
// after it, past the program's end).
TEST_F(AluTest, AGroupTheLanesCannotHoldIsRefusedOnEveryKind) {
  const uint32_t vec = kHwAlu | kTwoSource, scalar = kTwoSource;
  enum Then { kDot, kScalar, kExport };
  struct Case {
    const char* what;
    uint32_t firstRow, firstMask;
    Then then;
    bool thirdGenerationOnly;  // elsewhere the scalar word has lane t to itself, and the group fits
  };
  for (const Case& k : {Case{"a dot product after a vector word", vec, 0x2, kDot, false},
                        Case{"a dot product after a scalar word", scalar, 0x1, kDot, true},
                        Case{"a scalar word after a vector word in lanes x and y", vec, 0x3, kScalar, true},
                        Case{"an export after a vector word", vec, 0x1, kExport, false},
                        Case{"an export after a scalar word", scalar, 0x1, kExport, false}})
    for (uint32_t kind = 5; kind <= 13; ++kind) {
      // Three of the cases run on all nine kinds from 5 to 13 and the two marked ones on kind 13
      // alone, which makes 29 combinations.
      if (k.thirdGenerationOnly && kind != 13) continue;
      SCOPED_TRACE(std::string(k.what) + ", kind " + std::to_string(kind));
      Start(kind);
      Off(158);
      IrInst* first = Op(k.firstRow, 5, 8, k.firstMask, 2);
      // A dot product needs all four lanes x to w at once, although it writes only .x here. A
      // single word already in lane y, as in the first case, is therefore enough to make it
      // collide.
      IrInst* dot = Inst(28, 0x1, {{Reg(1), kIdentity}, {Reg(2), kIdentity}});
      dot->SetOperandNumberType(0, 9, 0);
      dot->SetFlag(kInstPrecoloured);
      IrInst* second = Op(scalar, 6, 9, 0x1, 2);
      IrInst* out = Inst(NewOp(0), 0xF, {{Reg(8), kIdentity}}, 6);
      out->SetOperandNumberType(0, 0, 6);
      // The first operation is emitted outside the Exits block because it has to succeed. Only the
      // step that follows it may be refused.
      hw->EmitInstr(first, 0, *context);
      EXPECT_TRUE(Exits([&] {
        if (k.then == kDot) hw->EmitDotProduct(dot);
        else if (k.then == kScalar) hw->EmitInstr(second, 0, *context);
        else hw->EmitRingWrite(out, 0, *context);
      }));
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
      Reset();
    }
}

// Both operations ask for lane x. The second moves to lane t, which gives the mask 0x01 | 0x10 =
// 0x11, and its word still names R9.x as the destination. scalarLaneVector goes from 0 to 1 to
// record that lane t now holds a vector operation.
TEST_F(AluTest, TakenLaneMovesVectorOperationToLaneT) {
  Start(7);
  Off(158);
  hw->EmitInstr(Op(kHwAlu | kTwoSource, 5, 8, 0x1, 2), 0, *context);
  EXPECT_EQ(hw->scalarLaneVector, 0);
  hw->EmitInstr(Op(kHwAlu | kTwoSource, 6, 9, 0x1, 2), 0, *context);
  EXPECT_EQ(hw->laneUseMask, 0x11);
  EXPECT_EQ(hw->scalarLaneVector, 1);
  hw->CloseGroup();
  EXPECT_EQ(Alu(), (Words{"x: op2.5 R8.x, R1.x, R2.x", "t: op2.6 R9.x, R1.x, R2.x last=1"}));
}

TEST_F(AluTest, ForwardingOnlyDestinationsWriteNothingButKeepTheirRecord) {
  Start(7);
  Off(158);
  // Register numbers from the limit upwards are turned round: limit + n becomes 127 - n. The
  // driver's e reserved registers take the first of these, so the test starts at n = e. With e = 0
  // the two passes expect registers 127 and 126.
  const int32_t e = context->target->DriverReservedRegisters(*context);
  const int32_t limit = context->target->TempRegisterLimit(*context);
  // Registers past the temporary limit count down from 127.
  for (int32_t k : {0, 1}) {
    // Each pass opens a group of its own, so lane x is free again and the word to check is always
    // groupWords[0].
    hw->OpenGroup();
    IrInst* i = Op(kHwAlu | kTwoSource, 5, limit + e + k, 0x1, 2);
    const int32_t reg = hw->DestRegister(i);
    ASSERT_EQ(reg, 127 - e - k);
    hw->EmitInstr(i, 0, *context);
    const uint32_t* w = hw->groupWords[0];
    EXPECT_EQ(Codec().GetAluWriteMask(w), 0u) << reg;
    EXPECT_EQ(Codec().GetAluDstGpr(w), 0u) << reg;
    // The word itself names register 0 with no write, while the record for lane x keeps the real
    // number. That record is the only place where a later read can still find the value to
    // forward.
    EXPECT_EQ(hw->curGroupRegs[0], reg);
  }
}

TEST_F(AluTest, ThreeSourceOutputScaleFoldsIntoTheOpcode) {
  struct Case {
    int32_t scale;
    uint32_t opcode;
  };
  // The scale is added to the opcode modulo four: 20 for scale 0, 21 for 1, 22 for 2, and 23 for
  // -1, since -1 taken modulo 4 is 3. The row's opcode must therefore be followed by three opcodes
  // that mean the same operation with another scale.
  for (const Case& k : {Case{0, 20}, Case{-1, 23}, Case{1, 21}, Case{2, 22}}) {
    Start(7);
    IrInst* i = Op(kHwAlu, 20, 9, 0x1, 3);
    i->outputScale = k.scale;
    hw->EmitInstr(i, 0, *context);
    EXPECT_EQ(Codec().GetAluOp3Inst(hw->groupWords[0]), k.opcode) << k.scale;
    Reset();
  }
}

TEST_F(AluTest, MissingSourcesSelectNone) {
  struct Case {
    uint32_t row;
    Words alu;
  };
  // The row alone decides the form, even when the operation has no sources: two empty slots for
  // op2 and three for op3. An empty slot prints as 0.x.
  for (const Case& k : {Case{kHwAlu | kTwoSource, {"x: op2.20 R9.x, 0.x, 0.x last=1"}},
                        Case{kHwAlu, {"x: op3.20 R9.x, 0.x, 0.x, 0.x last=1"}}}) {
    Start(7);
    Off(158);
    IrInst* i = Op(k.row, 20, 9, 0x1, 0);
    // The operation counts its own sources: none.
    OpcodeInfo* desc = context->opcodeTable[i->Opcode()];
    const OpcodeRow* saved = desc->row;
    // The row is copied so that the change to the source count stays with this one opcode's
    // descriptor. The saved pointer goes back at the end of the pass, because the copy lives only
    // as long as the loop body.
    OpcodeRow own = *saved;
    own.count = kCountOwnNumber;
    desc->row = &own;
    // Guards the premise of the test: if the operation still counted sources, the expected 0.x
    // operands would not be about empty slots at all.
    ASSERT_EQ(i->SourceCount(), 0u);
    EXPECT_EQ(Emit(i), k.alu) << k.row;
    desc->row = saved;
    Reset();
  }
}

// A hardware opcode of -1 marks a row that has no instruction on this target. The emission has to
// stop with its own result code instead of encoding -1 into the opcode field.
TEST_F(AluTest, RowWithoutInstructionFailsWithNoTableEntry) {
  Start(7);
  IrInst* i = Op(kHwAlu | kTwoSource, -1, 9, 0x1, 2);
  EXPECT_TRUE(Exits([&] { hw->EmitInstr(i, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
}

// The driver's substitution flags reach every opcode the assembler takes from the table.
TEST_F(AluTest, SubstitutionFlagsReplaceTheTablesOpcode) {
  struct Case {
    uint32_t kind, flags;
    int32_t hw;
    const char* word;
  };
  // On kind 7, flag 0x10 turns opcode 102 into 101, and 0x20 set beside it makes that 100; flag
  // 0x01 leaves it alone. Kind 11 applies 0x10 to opcode 134, giving 133, and not to 102, so the
  // replacement depends on kind and opcode together.
  for (const Case& k : {Case{7, 0, 102, "x: op2.102 R9.x, R1.x, R2.x last=1"},
                        Case{7, 0x10, 102, "x: op2.101 R9.x, R1.x, R2.x last=1"},
                        Case{7, 0x30, 102, "x: op2.100 R9.x, R1.x, R2.x last=1"},
                        Case{7, 0x01, 102, "x: op2.102 R9.x, R1.x, R2.x last=1"},
                        Case{11, 0x10, 134, "x: op2.133 R9.x, R1.x, R2.x last=1"},
                        Case{11, 0x10, 102, "x: op2.102 R9.x, R1.x, R2.x last=1"}}) {
    Start(k.kind);
    UseState();
    state.opcodeSubstFlags = k.flags;
    IrInst* i = Op(kHwAlu | kTwoSource, k.hw, 9, 0x1, 2);
    EXPECT_EQ(Emit(i), Words{k.word}) << k.kind << " " << k.flags;
    Reset();
  }
  // A row without an instruction is not turned into one by the flags.
  Start(7);
  UseState();
  // Setting all eight low flags makes sure that none of them replaces the -1 before it is checked.
  state.opcodeSubstFlags = 0xFF;
  IrInst* i = Op(kHwAlu | kTwoSource, -1, 9, 0x1, 2);
  EXPECT_TRUE(Exits([&] { hw->EmitInstr(i, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
}

// Opcode 27 uses three components and opcode 28 four, yet both fill lanes x to w with the same
// hardware opcode 80. For 27, lane w gets empty sources, so that it adds nothing to the sum. Only
// the lane of the written component names R9; the other three have nowrite set and leave no
// forwarding record, hence -1 for lane w.
TEST_F(AluTest, Dp3IsFourDp4LanesWithLaneWReadingNothing) {
  struct Case {
    uint32_t op;
    Words alu;
  };
  for (const Case& k : {Case{27,
                             {"x: op2.80 R9.x, R1.x, R2.x", "y: op2.80 R0.y, R1.y, R2.y nowrite",
                              "z: op2.80 R0.z, R1.z, R2.z nowrite", "w: op2.80 R0.w, 0.x, 0.x nowrite last=1"}},
                        Case{28,
                             {"x: op2.80 R9.x, R1.x, R2.x", "y: op2.80 R0.y, R1.y, R2.y nowrite",
                              "z: op2.80 R0.z, R1.z, R2.z nowrite", "w: op2.80 R0.w, R1.w, R2.w nowrite last=1"}}}) {
    Start(7);
    Off(158);
    IrInst* i = Inst(k.op, 0x1, {{Reg(1), kIdentity}, {Reg(2), kIdentity}});
    i->SetOperandNumberType(0, 9, 0);
    i->SetFlag(kInstPrecoloured);
    hw->EmitDotProduct(i);
    EXPECT_EQ(hw->curGroupRegs[0], 9);
    EXPECT_EQ(hw->curGroupRegs[3], -1);
    hw->CloseGroup();
    EXPECT_EQ(Alu(), k.alu) << k.op;
    Reset();
  }
}

// A double takes two channels, with the high half in y and the low half in x. Lanes x, y and z
// read the high halves and lane w the low ones. The sign of a double is in its high half, so the
// negation of R2 appears on the three words that read R2.y and not on the word in w.
TEST_F(AluTest, DmulUsesAllFourLanesWithTheLowHalvesInW) {
  Start(7);
  Off(158);
  IrInst* i = Inst(335, 0x3, {{Reg(1), kIdentity}, {Reg(2), kIdentity}});
  i->SetOperandNumberType(0, 9, 0);
  i->SetFlag(kInstPrecoloured);
  // Sources are numbered from 1 here, as operand 0 is the destination, so this negates R2.
  i->SetSourceNeg(2, true);
  hw->EmitDoubleOp(i);
  EXPECT_EQ(hw->laneUseMask, 0xF);
  hw->CloseGroup();
  EXPECT_EQ(Alu(), (Words{"x: op2.27 R9.x, R1.y, -R2.y", "y: op2.27 R9.y, R1.y, -R2.y",
                          "z: op2.27 R0.z, R1.y, -R2.y nowrite", "w: op2.27 R0.w, R1.x, R2.x nowrite last=1"}));
}

}  // namespace

namespace {

// Gives existing opcodes a hardware row of the test's choosing. Use it where the emitter
// recognises the opcode number itself, so that a fresh one from NewOp would not reach the code
// under test.
struct AluFormTest : AluTest {
  // Row `op` set for the test and put back afterwards.
  std::vector<std::pair<uint32_t, OpcodeHwRow>> savedRows;
  void Row(uint32_t op, uint32_t flags, int32_t hwOpcode) {
    OpcodeHwRow& r = context->target->opcodeHwTable[op];
    savedRows.push_back({op, r});
    r.flags = flags;
    r.hwOpcode = hwOpcode;
    r.irOpcode = op;
    r.unitClass = 0;
  }
  void PutBack() {
    // Rows go back in reverse order: if a test sets the same opcode twice, the oldest saved copy
    // is written last, and that is the original row.
    for (auto it = savedRows.rbegin(); it != savedRows.rend(); ++it) context->target->opcodeHwTable[it->first] = it->second;
    savedRows.clear();
  }
  void TearDown() override {
    // The rows are restored first, because PutBack reaches the table through the context that the
    // base fixture is about to tear down. A loop that has already called PutBack leaves the list
    // empty, and this call then does nothing.
    PutBack();
    AluTest::TearDown();
  }
  // Unlike Op, this takes the opcode number as given and always starts with a write to .x. Tests
  // that need more components replace the selector of operand 0 afterwards.
  IrInst* Fixed(uint32_t op, int32_t dest, uint32_t sources) {
    std::vector<SchedSource> s;
    for (uint32_t k = 0; k < sources; ++k) s.push_back({Reg(int32_t(k + 1)), kIdentity});
    IrInst* i = Inst(op, 0x1, s);
    i->SetOperandNumberType(0, dest, 0);
    i->SetFlag(kInstPrecoloured);
    return i;
  }
};

TEST_F(AluFormTest, SwappedFormsTakeTheCodecsOpcodeAndReadTheOtherOperand) {
  struct Case {
    uint32_t op, flag, hw, src0, src1;
  };
  // Selects after the swap: 248 is the slot the form leaves empty.
  for (const Case& k : {Case{17, 26, 211, 2, 248}, Case{18, 27, 209, 248, 1}, Case{183, 27, 210, 248, 1},
                        Case{18, 26, 209, 248, 2}}) {
    Start(11);
    Off(158);
    // The row is set to a three-source form with opcode 3 on purpose. Neither may show up in the
    // word, since the swapped form brings its own opcode and always uses two sources.
    Row(k.op, kHwAlu, 3);
    IrInst* i = Fixed(k.op, 9, 2);
    i->SetFlag(k.flag);
    hw->EmitAluOp(i);
    hw->CloseGroup();
    ASSERT_EQ(hw->aluWords.count, 1u) << k.op;
    const uint32_t* w = hw->aluWords.Item(0);
    EXPECT_EQ(Codec().GetAluFormatBits(w), 0u) << "two-source form, whatever the row says";
    EXPECT_EQ(Codec().GetAluInst(w), k.hw) << k.op;
    EXPECT_EQ(Codec().GetAluSrc0Sel(w), k.src0) << k.op << " flag " << k.flag;
    EXPECT_EQ(Codec().GetAluSrc1Sel(w), k.src1) << k.op << " flag " << k.flag;
    PutBack();
    Reset();
  }
}

TEST_F(AluFormTest, FirstGenerationHasNoSwappedForm) {
  Start(7);
  Row(17, kHwAlu, 3);
  IrInst* i = Fixed(17, 9, 2);
  i->SetFlag(26);
  EXPECT_TRUE(Exits([&] { hw->EmitAluOp(i); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcNoTableEntry));
}

TEST_F(AluFormTest, IndexedConstantLoadPicksItsOpcodeByAddressRegister) {
  struct Case {
    uint32_t kind;
    int32_t dest;
    uint32_t hw;
  };
  // The destination number is the address register. Kind 7 takes the opcode from row 325 for
  // register 0, from row 326 for register 1 and from the operation's own row 327 for register 2.
  // Kind 13 takes row 194 whichever register is asked for. The four rows hold different opcodes,
  // so the one found in the word tells which row was used.
  for (const Case& k : {Case{7, 0, 40}, Case{7, 1, 41}, Case{7, 2, 42}, Case{13, 0, 44}, Case{13, 1, 44}}) {
    Start(k.kind);
    Off(158);
    Row(327, kHwAlu | kTwoSource, 42);
    Row(325, kHwAlu | kTwoSource, 40);
    Row(326, kHwAlu | kTwoSource, 41);
    Row(194, kHwAlu | kTwoSource, 44);
    IrInst* i = Fixed(327, k.dest, 1);
    hw->EmitAluOp(i);
    EXPECT_EQ(hw->clauseIndexedConst, 1u);
    hw->CloseGroup();
    ASSERT_GE(hw->aluWords.count, 1u);
    EXPECT_EQ(Codec().GetAluInst(hw->aluWords.Item(0)), k.hw) << k.kind << " a" << k.dest;
    PutBack();
    Reset();
  }
}

// The operation asks to write .z, but its word has to sit in lane x with destination channel 0.
// The sources follow component 0 of their selectors as well: MakeSelector(1, 2, 3, 0) gives
// channel 1, whereas the component for z would have given channel 3.
TEST_F(AluFormTest, DataShareOperationRunsInLaneXWithChannelZeroSources) {
  Start(11);
  Off(158);
  const uint32_t op = NewOp(kHwAlu, 0, {{5, 0x08}});
  context->target->opcodeHwTable[op].hwOpcode = 7;
  std::vector<SchedSource> s;
  for (int32_t k = 1; k <= 3; ++k) s.push_back({Reg(k), MakeSelector(1, 2, 3, 0)});
  IrInst* i = Inst(op, 0x4, s);
  i->SetOperandNumberType(0, 9, 0);
  i->SetFlag(kInstPrecoloured);
  ASSERT_FALSE(Exits([&] { hw->EmitInstr(i, 0, *context); })) << context->resultCode;
  EXPECT_EQ(hw->laneUseMask, 1);
  EXPECT_EQ(hw->curGroupRegs[0], -1) << "its result is not forwarded";
  hw->CloseGroup();
  ASSERT_EQ(hw->aluWords.count, 1u);
  const uint32_t* w = hw->aluWords.Item(0);
  const InstWordCodec& cd = Codec();
  EXPECT_NE(cd.GetAluFormatBits(w), 0u) << "three-source form";
  EXPECT_EQ(cd.GetAluDstChan(w), 0u);
  EXPECT_EQ(cd.GetAluSrc0Sel(w), 1u);
  EXPECT_EQ(cd.GetAluSrc0Chan(w), 1u) << "component 0 of the selector";
  EXPECT_EQ(cd.GetAluSrc1Sel(w), 2u);
  EXPECT_EQ(cd.GetAluSrc2Sel(w), 3u);
  EXPECT_EQ(cd.GetAluSrc2Chan(w), 1u);
}

}  // namespace

namespace {

struct DoublePairTest : AluFormTest {};

TEST_F(DoublePairTest, LanePairsReadTheHalvesByTheirTable) {
  struct Case {
    uint32_t op;
    uint32_t mask;
    int32_t lanes;
    // Per used lane x..w: slot 0 and slot 1 as select*10 + channel (2480: select 248).
    std::vector<std::vector<uint32_t>> slots;
  };
  // In a slot value such as 11 the tens are the register and the last digit the channel, so 11 is
  // R1.y, a high half, and 20 is R2.x. The exponent of dldexp is one word, not a pair, so both
  // lanes read it from R2.x.
  for (const Case& k : {
           Case{334, 0x3, 0x3, {{11, 21}, {10, 20}}},              // dadd: x the high halves, y the low
           Case{334, 0xC, 0xC, {{}, {}, {11, 21}, {10, 20}}},      // on z, w
           Case{337, 0x3, 0x3, {{10, 2480}, {2480, 2480}}},        // f2d: one source in x
           Case{336, 0x1, 0x3, {{11, 2480}, {10, 2480}}},          // d2f
           Case{338, 0x1, 0x3, {{11, 20}, {10, 20}}},              // dldexp: its exponent in slot 1
           Case{431, 0x3, 0x3, {{10, 2480}, {11, 2480}}},
           Case{333, 0x3, 0xF, {{11, 2480}, {10, 2480}, {11, 2480}, {10, 2480}}},  // dfrexp: all four lanes
       }) {
    Start(11);
    Off(158);
    Row(k.op, kHwAlu | kTwoSource, 6);
    IrInst* i = Fixed(k.op, 9, k.op == 334 || k.op == 338 ? 2 : 1);
    // Fixed always writes .x, so the mask of the case is set on the destination here, before the
    // emission chooses its lanes from it.
    i->ops[0].SetSelector(SchedWriteSel(k.mask));
    hw->EmitDoubleOp(i);
    EXPECT_EQ(hw->laneUseMask, k.lanes) << k.op;
    const InstWordCodec& cd = Codec();
    for (uint32_t lane = 0; lane < k.slots.size(); ++lane) {
      // An empty list stands for a lane the operation does not use, whose group word holds nothing
      // to compare.
      if (k.slots[lane].empty()) continue;
      const uint32_t* w = hw->groupWords[lane];
      EXPECT_EQ(cd.GetAluSrc0Sel(w) * 10 + cd.GetAluSrc0Chan(w), k.slots[lane][0]) << k.op << " lane " << lane;
      EXPECT_EQ(cd.GetAluSrc1Sel(w) * 10 + cd.GetAluSrc1Chan(w), k.slots[lane][1]) << k.op << " lane " << lane;
      EXPECT_EQ(cd.GetAluInst(w), 6u);
      // A lane can run without writing. With mask 0x1, d2f occupies lanes x and y, but the bit for
      // y is (0x1 >> 1) & 1 = 0.
      EXPECT_EQ(cd.GetAluWriteMask(w), (k.mask >> lane) & 1) << k.op << " lane " << lane;
    }
    PutBack();
    Reset();
  }
}

// For this opcode lane x reads the high halves, which hold the signs. Negation and absolute value
// therefore belong on that word alone; on the word in y they would alter a bit in the middle of
// the number.
TEST_F(DoublePairTest, OnlyTheLowLaneCarriesTheSourceModifiers) {
  Start(11);
  Row(334, kHwAlu | kTwoSource, 6);
  IrInst* i = Fixed(334, 9, 2);
  i->ops[0].SetSelector(SchedWriteSel(0x3));
  i->SetSourceNeg(1, true);
  i->SetSourceAbs(2, true);
  hw->EmitDoubleOp(i);
  EXPECT_EQ(Codec().GetAluSrc0Neg(hw->groupWords[0]), 1u);
  EXPECT_EQ(Codec().GetAluSrc1Abs(hw->groupWords[0]), 1u);
  EXPECT_EQ(Codec().GetAluSrc1Abs(hw->groupWords[1]), 0u);
  EXPECT_EQ(Codec().GetAluSrc0Neg(hw->groupWords[1]), 0u);
  EXPECT_EQ(hw->curGroupRegs[0], 9);
  EXPECT_EQ(hw->curGroupChans[1], 1);
}

}  // namespace

namespace {

struct DoubleMulAddTest : AluFormTest {};

// The third source follows the same split as the first two: lanes x, y and z read the high half
// from channel 1 and lane w the low half from channel 0. Its negation goes with the high half and
// is absent in w.
TEST_F(DoubleMulAddTest, AddendHalvesFollowTheProductsLanes) {
  Start(11);
  Off(158);
  Row(343, kHwAlu, 8);  // three-source row
  IrInst* i = Fixed(343, 9, 3);
  i->ops[0].SetSelector(SchedWriteSel(0x3));
  i->SetSourceNeg(3, true);
  hw->EmitDoubleOp(i);
  EXPECT_EQ(hw->laneUseMask, 0xF);
  const InstWordCodec& cd = Codec();
  for (uint32_t lane = 0; lane < 4; ++lane) {
    const uint32_t* w = hw->groupWords[lane];
    EXPECT_NE(cd.GetAluFormatBits(w), 0u) << lane;
    EXPECT_EQ(cd.GetAluSrc2Sel(w), 3u) << lane;
    EXPECT_EQ(cd.GetAluSrc2Chan(w), lane == 3 ? 0u : 1u) << "low half in w, lane " << lane;
    EXPECT_EQ(cd.GetAluSrc2Neg(w), lane == 3 ? 0u : 1u) << lane;
    EXPECT_EQ(cd.GetAluSrc0Chan(w), lane == 3 ? 0u : 1u) << lane;
  }
  // Lanes z and w write nothing: the three-source form names the forwarding-only register.
  const uint32_t unused = uint32_t(127 - context->target->DriverReservedRegisters(*context));
  EXPECT_EQ(cd.GetAluDstGpr(hw->groupWords[2]), unused);
  EXPECT_EQ(cd.GetAluDstGpr(hw->groupWords[0]), 9u);
}

}  // namespace

namespace {

// Parameter reads: the parameter goes into a source select from 448 on the later generations,
// the interpolation source's halves into slot 0 of the lane pairs.
struct ParamReadTest : AluFormTest {
  static constexpr uint32_t kParamRow = kTwoSource;
  // Source 1 is the parameter and source 2, still R2, the interpolation source. Renumbering the
  // definition behind source 1 is what selects the parameter.
  IrInst* Read(uint32_t op, uint32_t mask, int32_t paramReg) {
    // The hardware opcode is 30 plus the last digit of the operation's number, so 400 gives 30 and
    // 402 gives 32. Row resets unitClass to 0, which is why the class is set only after it.
    Row(op, kParamRow, 30 + int32_t(op % 10));
    context->target->opcodeHwTable[op].unitClass = 9;
    IrInst* i = Fixed(op, 9, 2);
    i->ops[0].SetSelector(SchedWriteSel(mask));
    i->SourceDef(1)->SetOperandNumberType(0, paramReg, 0);
    return i;
  }
};

// All four lanes run although only x and y are written. Parameter 3 becomes select 448 + 3 = 451
// in slot 1 of each word, while slot 0 alternates between R2.y in lanes x and z and R2.x in y and
// w.
TEST_F(ParamReadTest, InterpolationPairsReadTheParameterAndTheSourceHalves) {
  Start(11);
  Off(158);
  IrInst* i = Read(400, 0x3, 3);
  i->outputScale = 1;
  ASSERT_FALSE(Exits([&] { hw->EmitInstr(i, 0, *context); })) << context->resultCode;
  EXPECT_EQ(hw->laneUseMask, 0xF);
  const InstWordCodec& cd = Codec();
  for (uint32_t lane = 0; lane < 4; ++lane) {
    const uint32_t* w = hw->groupWords[lane];
    const bool written = lane < 2, xz = lane == 0 || lane == 2;
    EXPECT_EQ(cd.GetAluFormatBits(w), 0u) << lane;
    EXPECT_EQ(cd.GetAluInst(w), 30u) << lane;
    EXPECT_EQ(cd.GetAluBankSwizzle(w), 5u) << lane;
    EXPECT_EQ(cd.GetAluSrc1Sel(w), 448u + 3) << lane;
    EXPECT_EQ(cd.GetAluSrc0Sel(w), 2u) << lane;
    EXPECT_EQ(cd.GetAluSrc0Chan(w), xz ? 1u : 0u) << "x and z read the second half, lane " << lane;
    EXPECT_EQ(cd.GetAluDstChan(w), lane);
    EXPECT_EQ(cd.GetAluWriteMask(w), written ? 1u : 0u) << lane;
    EXPECT_EQ(cd.GetAluOmod(w), xz ? 1u : 0u) << "output scale on x and z only, lane " << lane;
    EXPECT_EQ(hw->curGroupRegs[lane], written ? 9 : -1) << lane;
    EXPECT_EQ(hw->curGroupChans[lane], written ? int32_t(lane) : -1) << lane;
  }
  EXPECT_EQ(cd.GetAluDstGpr(hw->groupWords[1]), 9u);
}

// Here the parameter is in slot 0, as select 452, and each lane reads the channel of its own
// number. Mask 0x6 therefore uses lanes y and z only, with no helper words in x and w.
TEST_F(ParamReadTest, SingleLaneFormUsesOnlyTheWrittenLanes) {
  Start(13);
  Off(158);
  IrInst* i = Read(402, 0x6, 4);
  ASSERT_FALSE(Exits([&] { hw->EmitInstr(i, 0, *context); })) << context->resultCode;
  EXPECT_EQ(hw->laneUseMask, 0x6);
  const InstWordCodec& cd = Codec();
  for (uint32_t lane : {1u, 2u}) {
    const uint32_t* w = hw->groupWords[lane];
    EXPECT_EQ(cd.GetAluSrc0Sel(w), 448u + 4) << lane;
    EXPECT_EQ(cd.GetAluSrc0Chan(w), lane) << lane;
    EXPECT_EQ(cd.GetAluBankSwizzle(w), 0u) << lane;
    EXPECT_EQ(cd.GetAluWriteMask(w), 1u) << lane;
  }
}

TEST_F(ParamReadTest, ParameterIndexByGenerationAndSource) {
  struct Case {
    const char* what;
    uint32_t kind;
    int32_t paramReg;
    bool primitive;
    uint32_t select;
  };
  for (const Case& k : {Case{"first generation writes no parameter select", 7, 3, false, 0},
                        Case{"the primitive input follows the pinned pixel inputs", 11, 3, true, 448 + 5}}) {
    Start(k.kind);
    Off(158);
    IrInst* i = Read(401, 0xC, k.paramReg);
    if (k.primitive) {
      // With this value in classData[2] the register number 3 is ignored, and the index is taken
      // as one past highestOutputSlot: 4 + 1 = 5, hence select 453.
      i->SourceDef(1)->classData[2] = 39;
      g->highestOutputSlot = 4;
    }
    ASSERT_FALSE(Exits([&] { hw->EmitInstr(i, 0, *context); })) << k.what << " " << context->resultCode;
    EXPECT_EQ(Codec().GetAluSrc1Sel(hw->groupWords[0]), k.select) << k.what;
    PutBack();
    Reset();
  }
}

TEST_F(ParamReadTest, ParameterPastTheSelectRangeStops) {
  Start(11);
  // Parameter 64 would need select 448 + 64 = 512, which is beyond the field. The emission must
  // stop here, as a cut-off value would silently name another source.
  IrInst* i = Read(400, 0x3, 64);
  EXPECT_TRUE(Exits([&] { hw->EmitInstr(i, 0, *context); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

}  // namespace
