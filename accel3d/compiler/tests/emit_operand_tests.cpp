// ALU operand encoding: source selects, channels and negate bits for registers, forwarded
// results, inline constants, literal slots, the constant file and the constant-cache sets.
#include <vector>

#include "emit_fixture.h"
#include "reg_assigner.h"

namespace {

// Hand-builds small instructions and checks the select, channel and negate bit the hardware
// assembler gives their sources, and then the steps that work on a whole group: lane writes, read
// ports, literal binding and bank swizzles. Start creates the generator and the opcodes, so it
// comes before the instruction builders. Read wraps a definition in a one-source use and asks for
// its encoding. The assembler `hw` keeps literal slots, recorded constant reads and cache locks
// between reads, so the order of reads within a test matters. Tests that loop over Start destroy
// the generator after each case.
constexpr uint32_t kIdentity = 0x03020100;
// One byte per component, x in the lowest: this selector reads y (1) for each of the four, where
// kIdentity maps x to 0 up to w to 3.
constexpr uint32_t kAllY = 0x01010101;

struct OperandTest : EmitFixture {
  uint32_t plainOp = 0, literalOp = 0, strictOp = 0;
  // Hides the fixture's Start and makes the opcodes anew, since each test case that restarts gets
  // a new generator.
  void Start(uint32_t kind) {
    EmitFixture::Start(kind);
    plainOp = NewOp(0);
    literalOp = NewOp(0, 0, {{2, 0x08}});
    strictOp = NewOp(0, 0, {{5, 0x08}});  // descriptor byte 21 bit 3: no negated inline constants
  }
  // A general register already given its physical number.
  IrInst* Reg(int32_t n) {
    IrInst* d = Inst(plainOp, 0xF);
    d->SetOperandNumberType(0, n, 0);
    d->SetFlag(kInstPrecoloured);
    return d;
  }
  // The value fills all four components, so the selector does not matter. Each call takes a fresh
  // number, so two literals of equal value are still separate definitions and can share a slot
  // only by value.
  IrInst* Lit(uint32_t v, uint32_t kind = kLitFloat) {
    IrInst* l = Literal(literalOp, v, v, v, v, kind);
    l->SetOperandNumberType(0, nextNumber++, kRtLiteralKi);
    return l;
  }
  struct Enc {
    int32_t sel, chan, neg;
  };
  // Asks for component 0 of source 1, so only the lowest byte of `selector` counts here. An `op`
  // of 0 means plainOp. The call can take a literal slot, record a constant read or lock a cache
  // set, and that stays in `hw` for the next read.
  Enc Read(IrInst* def, uint32_t selector = kIdentity, uint32_t op = 0) {
    IrInst* use = Inst(op ? op : plainOp, 0x1, {{def, selector}});
    Enc e{};
    hw->SourceOperand(use, 1, 0, &e.sel, &e.chan, &e.neg);
    return e;
  }
};

TEST_F(OperandTest, LiteralValuesBecomeInlineConstantsOrSlots) {
  Start(7);
  struct Case {
    uint32_t value, kind, op;  // op 1: the use forbids negated inline constants
    int32_t sel, chan, neg;
  };
  // As floats the values are 0, 1.0, 0.5, -1.0, -0.5, -1.0 again and 3.0. A negative one reuses
  // the positive constant with the negate bit, unless the use forbids that: then -1.0 takes a slot
  // (253) like 3.0, which has no inline constant. Integers 1 and -1 have selects of their own, 250
  // and 251.
  for (const Case& k : {Case{0, kLitFloat, 0, 248, 0, 0}, Case{0x3F800000, kLitFloat, 0, 249, 0, 0},
                        Case{0x3F000000, kLitFloat, 0, 252, 0, 0}, Case{0xBF800000, kLitFloat, 0, 249, 0, 1},
                        Case{0xBF000000, kLitFloat, 0, 252, 0, 1}, Case{0xBF800000, kLitFloat, 1, 253, 0, 0},
                        Case{1, kLitInt, 0, 250, 0, 0}, Case{0xFFFFFFFF, kLitInt, 0, 251, 0, 0},
                        Case{0x40400000, kLitFloat, 0, 253, 0, 0}}) {
    // Frees the slots, so that each case needing one gets channel 0. Otherwise 3.0 would land
    // behind the -1.0 of the strict case.
    hw->literalCount = 0;
    const Enc e = Read(Lit(k.value, k.kind), kIdentity, k.op ? strictOp : 0);
    EXPECT_EQ(e.sel, k.sel) << std::hex << k.value;
    EXPECT_EQ(e.chan, k.chan) << std::hex << k.value;
    EXPECT_EQ(e.neg, k.neg) << std::hex << k.value;
  }
}

TEST_F(OperandTest, FifthLiteralValueReadsTheConstantFile) {
  Start(7);
  // Four different bit patterns fill the four slots; select 253 stays and the channel names the
  // slot.
  for (uint32_t k = 0; k < 4; ++k) {
    const Enc e = Read(Lit(0x41000000 + k));
    EXPECT_EQ(e.sel, 253);
    EXPECT_EQ(e.chan, int32_t(k));
  }
  EXPECT_EQ(Read(Lit(0x41000000)).chan, 0) << "an equal value reuses its slot";
  IrInst* fifth = Lit(0x42000000);
  const Enc e = Read(fifth);
  EXPECT_EQ(e.sel, 256 + fifth->ops[0].number);
  // Only the fallback counts as a constant read; the five reads before it were served from slots.
  // 0x42000000 is 32.0f, kept with the record as a known value.
  ASSERT_EQ(hw->constReadCount, 1);
  EXPECT_EQ(hw->constReadSel[0], e.sel);
  EXPECT_TRUE(hw->constReadIsValue[0]);
  EXPECT_EQ(hw->constReadValue[0], 32.0f);
}

TEST_F(OperandTest, PreviousGroupResultsAreForwarded) {
  Start(7);
  // Lane 2 wrote r5.y and lane 4 wrote r6.x. Lanes 0 to 3 are read back through select 254 with
  // the lane as channel, lane 4 through 255 with channel 0.
  hw->prevGroupRegs[2] = 5, hw->prevGroupChans[2] = 1;
  hw->prevGroupRegs[4] = 6, hw->prevGroupChans[4] = 0;
  const Enc z = Read(Reg(5), kAllY);
  EXPECT_EQ(z.sel, 254);
  EXPECT_EQ(z.chan, 2) << "the lane that wrote it";
  const Enc t = Read(Reg(6));
  EXPECT_EQ(t.sel, 255);
  EXPECT_EQ(t.chan, 0);
  const Enc plain = Read(Reg(5));
  EXPECT_EQ(plain.sel, 5) << "channel x of register 5 was not written by the previous group";
  EXPECT_EQ(plain.chan, 0);
}

TEST_F(OperandTest, RegistersPastTheTemporaryLimitCountDownFrom127) {
  Start(7);
  const int32_t limit = context->target->TempRegisterLimit(*context);
  ASSERT_GT(limit, 0);
  // Number limit + k encodes as 127 - k, so limit + 1 gives 126 both as source and as destination.
  // At limit + 128 the result would be -1, which must stop the emission.
  IrInst* past = Reg(limit + 1);
  EXPECT_EQ(Read(past).sel, 126);
  EXPECT_EQ(hw->DestRegister(past), 126);
  EXPECT_EQ(hw->DestRegister(Reg(limit - 1)), limit - 1);
  EXPECT_TRUE(Exits([&] { hw->DestRegister(Reg(limit + 128)); })) << "no 7-bit register number is left";
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

TEST_F(OperandTest, NoteLaneWriteKeepsOneLanePerRegisterChannel) {
  Start(7);
  // Arguments are lane, register and channel. Both lanes write r4.y; the later one takes over and
  // the entry of lane 0 goes back to -1, so a forwarded read finds a single writer.
  hw->NoteLaneWrite(0, 4, 1);
  hw->NoteLaneWrite(4, 4, 1);
  EXPECT_EQ(hw->curGroupRegs[0], -1);
  EXPECT_EQ(hw->curGroupRegs[4], 4);
  EXPECT_EQ(hw->curGroupChans[4], 1);
  // Lanes run from 0 to 4, so 5 is rejected.
  EXPECT_TRUE(Exits([&] { hw->NoteLaneWrite(5, 1, 0); }));
}

TEST_F(OperandTest, ReadPortSlotsHoldThreeRegistersPerChannel) {
  int32_t slots[12];
  // -1 marks a free slot. Channel c owns slots 3c to 3c + 2, so channel 1 starts at 3 and channel
  // 2 at 6; a full channel does not spill into the next.
  for (int32_t& s : slots) s = -1;
  EXPECT_EQ(HwAssembler::ReadPortSlot(slots, 7, 1), 3);
  EXPECT_EQ(HwAssembler::ReadPortSlot(slots, 7, 1), 3) << "the same register shares its slot";
  EXPECT_EQ(HwAssembler::ReadPortSlot(slots, 8, 1), 4);
  EXPECT_EQ(HwAssembler::ReadPortSlot(slots, 9, 1), 5);
  EXPECT_EQ(HwAssembler::ReadPortSlot(slots, 10, 1), -1);
  EXPECT_EQ(HwAssembler::ReadPortSlot(slots, 10, 2), 6);
}

TEST_F(OperandTest, KnownConstantsBecomeLiteralReadsAtGroupClose) {
  Start(7);
  const InstWordCodec& cd = Codec();
  // Fills one lane with a chosen first source. The second source is c5.z in every lane (261 is 256
  // + 5).
  auto word = [&](uint32_t lane, uint32_t sel, uint32_t chan, bool rel) {
    uint32_t* w = hw->groupWords[lane];
    w[0] = w[1] = 0;
    cd.SetAluSrc0Sel(w, sel);
    cd.SetAluSrc0Chan(w, chan);
    cd.SetAluSrc0Rel(w, rel);
    cd.SetAluSrc1Sel(w, 261);
    cd.SetAluSrc1Chan(w, 2);
    cd.SetAluDstChan(w, lane);
    hw->laneUseMask |= 1 << lane;
  };
  word(0, 261, 1, false);  // c5.y, known 2.0: a slot holds 2.0
  word(1, 261, 1, true);   // the same, relatively addressed
  word(2, 262, 0, false);  // c6.x, not a known value
  // Records are told apart by select and channel: c5.y is known as 2.0 and c5.z as 3.0, while c6.x
  // is recorded without a known value.
  hw->RecordConstRead(261, 1, true, 2.0f);
  hw->RecordConstRead(261, 2, true, 3.0f);
  hw->RecordConstRead(262, 0, false, 0.0f);
  // 0x40000000 is 2.0f. Just one slot is filled, and binding matches against it without adding 3.0
  // although slots are free.
  hw->literalSlots[0] = {0x40000000u, 0};
  hw->literalCount = 1;
  hw->BindLiterals();
  EXPECT_EQ(cd.GetAluSrc0Sel(hw->groupWords[0]), 253u);
  EXPECT_EQ(cd.GetAluSrc0Chan(hw->groupWords[0]), 0u);
  EXPECT_EQ(cd.GetAluSrc1Sel(hw->groupWords[0]), 261u) << "3.0 has no slot";
  EXPECT_EQ(cd.GetAluSrc0Sel(hw->groupWords[1]), 261u) << "relative reads stay";
  EXPECT_EQ(cd.GetAluSrc0Sel(hw->groupWords[2]), 262u);
}

TEST_F(OperandTest, IndexModesFollowTheOperandsRegisterClass) {
  struct Case {
    uint32_t kind;
    int32_t type;  // of the source's definition
    bool indexed;
    int32_t mode;
    bool waterfall;
  };
  // The register class of the definition picks the mode: 43 gives 2, 95 gives 6, 45 gives 4. Class
  // 45 needs the waterfall after Start(7) but not after Start(11). Class 0 is not indexed even
  // though its definition has an address source.
  for (const Case& k : {Case{7, 43, true, 2, false}, Case{7, 95, true, 6, false}, Case{7, 45, true, 4, true},
                        Case{11, 45, true, 4, false}, Case{7, 0, false, 0, false}}) {
    Start(k.kind);
    IrInst* address = Reg(2);
    IrInst* def = Inst(plainOp, 0xF, {{address, 0x02020202}}, k.type);
    IrInst* use = Inst(plainOp, 0x1, {{def, kIdentity}});
    int32_t mode = 0;
    bool waterfall = false;
    EXPECT_EQ(hw->SourceIndexMode(use, 1, &mode, &waterfall), k.indexed) << k.type;
    if (k.indexed) {
      EXPECT_EQ(mode, k.mode) << k.type;
    }
    EXPECT_EQ(waterfall, k.waterfall) << k.kind << " " << k.type;
    // The next case calls Start again, so the old generator goes first and `hw` is cleared with
    // it.
    codeGen.Destroy();
    hw = nullptr;
  }
}

// c[aL + n] reads constant-file register n relative to the loop index, whatever the count of
// such reads made the register's allocation number; v[aL + n] has no encoding yet.
TEST_F(OperandTest, LoopIndexedReadsSelectTheRecordedBase) {
  struct Case {
    int32_t type, recorded;
    int32_t select;  // -1: the emission stops with `code`
    uint32_t code;
  };
  // 256 + 255 = 511 is the last constant-file select, so a base of 256 fails, as does -1, no
  // recorded base. Class 46 ends with a different code.
  for (const Case& k : {Case{45, 23, 256 + 23, 0}, Case{45, 255, 511, 0}, Case{45, 256, -1, kIcInternalCheck},
                        Case{45, -1, -1, kIcInternalCheck}, Case{46, 2, -1, kIcNoTableEntry}}) {
    Start(7);
    VirtualReg* r = g->Reg(k.type, 1);
    r->recordedNumber = k.recorded;
    IrInst* def = Inst(plainOp, 0xF, {{Reg(2), 0x02020202}}, k.type);
    def->BindOperandReg(0, r);
    // Differs from the recorded bases, so a select built from the allocation number would show up
    // as 256 instead of 279 for base 23.
    def->allocValue = 0;  // the first such read
    if (k.select >= 0) {
      EXPECT_EQ(Read(def).sel, k.select) << k.type << " " << k.recorded;
    } else {
      EXPECT_TRUE(Exits([&] { Read(def); })) << k.type << " " << k.recorded;
      EXPECT_EQ(context->resultCode, k.code) << k.type << " " << k.recorded;
    }
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(OperandTest, BankSwizzlesKeepTwoLanesOffOneReadPort) {
  Start(7);
  const InstWordCodec& cd = Codec();
  auto word = [&](uint32_t lane, uint32_t a, uint32_t b) {
    uint32_t* w = hw->groupWords[lane];
    // Zeroed words leave both source channels at x, which is what makes the two lanes compete for
    // the same port.
    w[0] = w[1] = 0;
    cd.SetAluInst(w, 2);
    cd.SetAluSrc0Sel(w, a);
    cd.SetAluSrc1Sel(w, b);
    cd.SetAluDstChan(w, lane);
    cd.SetAluBankSwizzle(w, 7);
    hw->laneUseMask |= 1 << lane;
  };
  // Both lanes read R1.x and R2.x, in opposite order: with the same swizzle both would read
  // channel x of two registers in one cycle.
  word(0, 1, 2);
  word(1, 2, 1);
  hw->AssignBankSwizzles();
  const uint32_t x = cd.GetAluBankSwizzle(hw->groupWords[0]);
  const uint32_t y = cd.GetAluBankSwizzle(hw->groupWords[1]);
  EXPECT_EQ(x, 0u);
  EXPECT_NE(y, 0u);
  EXPECT_NE(y, 7u) << "every used lane gets the chosen swizzle";
}

TEST_F(OperandTest, ThreadIdReadsFollowTheTrailingSourceForComponentsNotWritten) {
  Start(7);
  IrInst* whole = Inst(plainOp, 0xF, {}, 83);
  whole->SetOperandNumberType(0, 9, 83);
  IrInst* partial = Inst(plainOp, 0x1, {}, 83);
  partial->SetOperandNumberType(0, 7, 83);
  // `partial` writes only x, so a read of y must go on to `whole`, register 9, and keep channel 1.
  partial->SetTrailingSource(whole, true);
  ASSERT_EQ(partial->TrailingSourceDef(), whole);
  EXPECT_EQ(Read(partial).sel, 7) << "x is its own";
  const Enc y = Read(partial, kAllY);
  EXPECT_EQ(y.sel, 9);
  EXPECT_EQ(y.chan, 1);
}

// A definition that was removed is read where its component really lives: through a removed move
// to the move's source component, through a partial write to its trailing source.
TEST_F(OperandTest, RemovedDefinitionsReadTheInstructionThatWritesTheComponent) {
  Start(7);
  IrInst* whole = Reg(9);
  whole->SetFlag(kInstLinked);
  const uint32_t moveOp = NewOp(0, 0, {{3, 0x40}});
  // Lowest byte first, the selector maps x to z, y to y, z to x and w to w. Without kInstLinked
  // the move counts as removed, so reading its x gives r9.z.
  IrInst* move = Inst(moveOp, 0xF, {{whole, 0x03000102}});
  move->SetOperandNumberType(0, 5, 0);
  move->SetFlag(kInstPrecoloured);
  const Enc removed = Read(move);
  EXPECT_EQ(removed.sel, 9);
  EXPECT_EQ(removed.chan, 2) << "x of the move is z of its source";
  move->SetFlag(kInstLinked);
  const Enc live = Read(move);
  EXPECT_EQ(live.sel, 5) << "a live move is read in its own register";
  EXPECT_EQ(live.chan, 0);

  IrInst* partial = Inst(plainOp, 0x1);
  partial->SetOperandNumberType(0, 7, 0);
  partial->SetFlag(kInstPrecoloured);
  partial->SetTrailingSource(whole, true);
  const Enc y = Read(partial, kAllY);
  EXPECT_EQ(y.sel, 9);
  EXPECT_EQ(y.chan, 1);
}

// Constant-cache reads: a declaration (set number, size, bank, first constant) and a read of
// constant `index` through it.
struct CacheTest : OperandTest {
  // A declaration's own operand number is the set; the cache range sits in classData.
  IrInst* Decl(int32_t set, uint32_t size, uint32_t bank, uint32_t first) {
    IrInst* buf = Inst(plainOp, 0xF);
    buf->SetOperandNumberType(0, set, 0);
    buf->classData[1] = 0;
    buf->classData[2] = size;
    buf->classData[3] = bank;
    buf->classData[4] = first;
    return buf;
  }
  // `index` counts from the start of the bank, not from the declaration's first constant.
  IrInst* Const(IrInst* decl, int32_t index) {
    IrInst* kc = Inst(plainOp, 0xF, {{decl, kIdentity}}, 74);
    kc->SetOperandNumberType(0, index, 74);
    return kc;
  }
};

TEST_F(CacheTest, EachSetReadsFromItsBase) {
  Start(11);
  // The select is the set's base plus the index less the first constant: 37 - 32 = 5, so set 0
  // gives 133 and set 3 gives 293.
  const int32_t bases[4] = {128, 160, 256, 288};
  for (int32_t k = 0; k < 4; ++k) {
    const Enc e = Read(Const(Decl(k, 32, 7 + uint32_t(k), 32), 37));
    EXPECT_EQ(e.sel, bases[k] + 5) << k;
    EXPECT_EQ(hw->kcacheMode[k], 2) << k;
    EXPECT_EQ(hw->kcacheBank[k], 7 + k) << k;
    EXPECT_EQ(hw->kcacheAddr[k], 32) << k;
  }
  EXPECT_EQ(hw->constReadCount, 4);
}

TEST_F(CacheTest, DeclarationOfSixteenLocksSixteen) {
  struct Case {
    uint32_t size;
    int32_t mode;
    bool indexTwentyFits;
  };
  // Size 16 locks in mode 1, 32 in mode 2, and 48 stays at mode 2. Set 0 starts at 128, so
  // constants 3 and 20 read as 131 and 148.
  for (const Case& k : {Case{16, 1, false}, Case{32, 2, true}, Case{48, 2, true}}) {
    Start(7);
    IrInst* decl = Decl(0, k.size, 2, 0);
    EXPECT_EQ(Read(Const(decl, 3)).sel, 131);
    EXPECT_EQ(hw->kcacheMode[0], k.mode) << k.size;
    if (k.indexTwentyFits) {
      EXPECT_EQ(Read(Const(decl, 20)).sel, 148) << k.size;
    } else {
      EXPECT_TRUE(Exits([&] { Read(Const(decl, 20)); })) << "constant 20 lies past a 16-constant lock";
      EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
    }
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(CacheTest, SetBeyondTheTargetsSetsFails) {
  Start(7);
  // Sets count from 0, so set 2 asks for a third one.
  EXPECT_TRUE(Exits([&] { Read(Const(Decl(2, 16, 1, 0), 0)); })) << "the first generation has two sets";
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

}  // namespace
