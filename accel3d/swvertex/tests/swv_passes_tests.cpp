// The IR passes over small hand-built lists: each case is the list before and the rows it must leave.
#include <gtest/gtest.h>

#include <vector>

#include "swv_codegen_rig.h"
#include "swvertex/swv_passes.h"
#include "swvertex/swv_x86.h"

using namespace swvtest;

namespace {

constexpr DWORD kErased = SWV_X86_NOP;
constexpr DWORD kCmov = 20, kTest = 14, kMovImm = 2;

class SwvPasses : public ::testing::Test, public CodegenRig {
 protected:
  void SetUp() override {
    Init(SWV_CAP_SSE | SWV_CAP_SSE2);
    e.pRegAlloc = nullptr;  // the lists are hand-built: no allocator notes
    Fresh();
  }
  void TearDown() override {
    e.pRegAlloc = &ra;
    Free();
  }
  void Fresh() {
    ASSERT_EQ(dSwvEmitterInit(0, &e, &ir, nullptr, 0, nullptr, nullptr, 0), SWV_OK);
    e.pRegAlloc = nullptr;
  }
  LONG Temp(DWORD k) const { return ctx->alRegionOffset[SWV_RT_TEMP] + 16 * static_cast<LONG>(k); }
  LONG Out(DWORD k) const { return ctx->alRegionOffset[SWV_RT_OUTPUT] + 16 * static_cast<LONG>(k); }
  static SwvOperand F(LONG d) { return SwvMemOperand(SWV_REG_FILE_BASE, d); }
  static SwvOperand Ebp() { return SwvRegOperand(5); }
  DWORD Op(SwvOperand d, SwvOperand s, DWORD op = SWV_X86_MOVAPS) {
    const DWORD i = ulSwvIrCount(&ir);
    dSwvEmit(&e, op, d, s);
    return i;
  }
  DWORD Imm(DWORD op, SwvOperand d, DWORD imm) {
    const DWORD i = ulSwvIrCount(&ir);
    vSwvEmitImm(&e, op, d, imm, 0);
    return i;
  }
  DWORD Label() {
    const DWORD i = ulSwvIrCount(&ir);
    vSwvEmitNoOperand(&e, SWV_X86_NOP, 0, 0);
    return i;
  }
  DWORD Branch(DWORD op, DWORD cc, DWORD target) {
    const DWORD i = ulSwvIrCount(&ir);
    dSwvEmitDst(&e, op, SwvOperand{cc, SWV_AM_NONE, 0});
    vSwvSetIrLink(pSwvIrAt(&ir, i), target, 0);
    return i;
  }
  // Padding rows that touch nothing the case looks at.
  void Filler(DWORD n, DWORD reg = 7) {
    for (DWORD k = 0; k < n; ++k) Op(Xmm(reg), Xmm(reg), SWV_X86_ADDPS);
  }
  SwvIrInstr& At(DWORD p) { return *pSwvIrAt(&ir, p); }
  std::vector<DWORD> Opcodes() {
    std::vector<DWORD> v;
    for (DWORD p = 0; p < ulSwvIrCount(&ir); ++p) v.push_back(At(p).usOpcode);
    return v;
  }
  std::vector<DWORD> Numbers() {
    std::vector<DWORD> v;
    for (DWORD p = 0; p < ulSwvIrCount(&ir); ++p) v.push_back(At(p).usIndex);
    return v;
  }
  std::vector<DWORD> Starts() {
    const DWORD* p = reinterpret_cast<const DWORD*>(e.passWork.blockStarts.pbData);
    return std::vector<DWORD>(p, p + e.passWork.blockStarts.cjUsed / 4);
  }
  void Blocks() { ASSERT_EQ(dSwvIrFindBlocks(&e.passWork), SWV_OK); }
};

TEST_F(SwvPasses, BlocksLoopAndMainEnd) {
  Op(Xmm(0), F(Temp(0)));
  const DWORD head = Label();
  Op(Xmm(1), Xmm(0), SWV_X86_ADDPS);
  const DWORD fwd = Branch(SWV_X86_JCC, SWV_CC_E, 0);
  Op(Xmm(1), Xmm(0), SWV_X86_MULPS);
  const DWORD after = Label();
  vSwvSetIrLink(&At(fwd), after, 0);
  const DWORD back = Branch(SWV_X86_JCC, SWV_CC_NE, head);
  const DWORD endMain = Branch(SWV_X86_JMP, 0, 0);
  const DWORD fn = Label();
  vSwvSetIrLink(&At(endMain), fn + 2, 0);
  vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
  Label();
  e.alCfState[SWV_CF_END_MAIN] = static_cast<LONG>(endMain);
  Blocks();
  EXPECT_EQ(Starts(), (std::vector<DWORD>{0, head, fwd + 1, after, back + 1, endMain + 1, fn + 2, fn + 3}));
  EXPECT_EQ(e.passWork.ulLoopHead, head);
  EXPECT_EQ(e.passWork.ulBackEdge, back);
  EXPECT_EQ(e.passWork.ulMainEnd, endMain);
}

TEST_F(SwvPasses, BlockAnalysisOutOfMemory) {
  Filler(2000);  // more entries than the first block holds
  pool().failAfter = 0;
  EXPECT_EQ(dSwvIrFindBlocks(&e.passWork), SWV_ERR_NOMEMORY);
  pool().failAfter = -1;
  // The passes then leave the list alone.
  const std::vector<DWORD> before = Opcodes();
  EXPECT_FALSE(bSwvIrForwardStores(&e.passWork));
  EXPECT_EQ(Opcodes(), before);
}

// A reload right after a store: erased when it reloads the same register, else a register copy; only the
// first reload changes, and a store into the outputs is never forwarded.
TEST_F(SwvPasses, StoreForwarding) {
  Op(F(Temp(1)), Xmm(1));
  const DWORD same = Op(Xmm(1), F(Temp(1)));
  Op(F(Temp(2)), Xmm(1));
  const DWORD other = Op(Xmm(2), F(Temp(2)));
  const DWORD second = Op(Xmm(3), F(Temp(2)));
  Op(F(Out(0)), Xmm(4));
  const DWORD out = Op(Xmm(5), F(Out(0)));
  Op(F(Temp(3)), Xmm(6));
  Op(F(Temp(3) + 4), Xmm(0), 86);  // a partial store into the row ends the scan
  const DWORD partial = Op(Xmm(7), F(Temp(3)));
  Filler(1);  // the block's last row is never examined
  Blocks();
  EXPECT_TRUE(bSwvIrForwardStores(&e.passWork));
  EXPECT_EQ(At(same).usOpcode, kErased);
  EXPECT_EQ(At(other).usOpcode, SWV_X86_MOVAPS);
  EXPECT_EQ(ulSwvMode(At(other).src), SWV_AM_REG);
  EXPECT_EQ(At(other).src.ulValue, Xmm(1).ulValue);
  EXPECT_EQ(ulSwvMode(At(second).src), SWV_AM_BASE_DISP);
  EXPECT_EQ(ulSwvMode(At(out).src), SWV_AM_BASE_DISP);
  EXPECT_EQ(ulSwvMode(At(partial).src), SWV_AM_BASE_DISP);
}

// main loop: head, j, [call], back-edge; end of main; a function that reads j's store.
struct LoopList {
  DWORD j, overwrite;
};

class SwvDead : public SwvPasses {
 protected:
  LoopList Build(bool bCall, bool bOverwrite, DWORD jOp = SWV_X86_MOVAPS) {
    Fresh();
    Op(Xmm(0), F(Temp(0)));
    const DWORD head = Label();
    LoopList l{};
    l.j = jOp == SWV_X86_MOVAPS ? Op(F(Temp(5)), Xmm(0)) : Op(Ebp(), Ebp(), jOp);
    l.overwrite = bOverwrite ? (jOp == SWV_X86_MOVAPS ? Op(F(Temp(5)), Xmm(1)) : Imm(kMovImm, Ebp(), 7)) : 0;
    const DWORD call = bCall ? Branch(SWV_X86_CALL_REL, 0, 0) : 0;
    Filler(1);
    Branch(SWV_X86_JCC, SWV_CC_NE, head);
    const DWORD endMain = Branch(SWV_X86_JMP, 0, 0);
    const DWORD fn = Label();
    Op(Xmm(2), F(Temp(5)));
    vSwvEmitNoOperand(&e, SWV_X86_RET, 0, 0);
    const DWORD tail = Label();
    vSwvSetIrLink(&At(endMain), tail, 0);
    if (bCall) vSwvSetIrLink(&At(call), fn, 0);
    e.alCfState[SWV_CF_END_MAIN] = static_cast<LONG>(endMain);
    Blocks();
    return l;
  }
};

TEST_F(SwvDead, LoopValuesAndCalls) {
  LoopList l = Build(false, false);
  EXPECT_TRUE(bSwvIrRemoveDead(&e.passWork));
  EXPECT_EQ(At(l.j).usOpcode, kErased);  // nobody reads it before the main program ends
  l = Build(true, false);
  bSwvIrRemoveDead(&e.passWork);
  EXPECT_EQ(At(l.j).usOpcode, SWV_X86_MOVAPS);  // the function called in the loop reads it
  l = Build(true, true);
  bSwvIrRemoveDead(&e.passWork);
  EXPECT_EQ(At(l.j).usOpcode, kErased);  // overwritten before the call
  EXPECT_EQ(At(l.overwrite).usOpcode, SWV_X86_MOVAPS);
}

// An instruction that sets the flags stays while a later reader in the block sees them.
TEST_F(SwvDead, FlagsKeepTheirWriter) {
  struct Case {
    DWORD reader;
    bool bKept;
  } cases[] = {{kCmov, true}, {kTest, false}};
  for (const Case& c : cases) {
    Fresh();
    Op(Xmm(0), F(Temp(0)));
    const DWORD head = Label();
    const DWORD j = Op(Ebp(), Ebp(), SWV_X86_ADD);
    Imm(kMovImm, Ebp(), 7);  // the value dies here
    Op(SwvRegOperand(3 | SWV_REG_GP32), Ebp(), c.reader);
    Filler(1);
    Branch(SWV_X86_JCC, SWV_CC_NE, head);
    Branch(SWV_X86_JMP, 0, 0);
    Label();
    Blocks();
    bSwvIrRemoveDead(&e.passWork);
    EXPECT_EQ(At(j).usOpcode == SWV_X86_ADD, c.bKept) << c.reader;
  }
}

TEST_F(SwvDead, OutputStoresAndIndexedReadsStay) {
  Op(Xmm(0), F(Temp(0)));
  const DWORD head = Label();
  const DWORD out = Op(F(Out(1)), Xmm(0));
  const DWORD temp = Op(F(Temp(6)), Xmm(0));
  // A relatively addressed read may reach the temporary.
  SwvOperand rel;
  vSwvSetOperand(&rel, SWV_REG_FILE_BASE, 0, SWV_AM_SIB1 + 8, Temp(0));
  Op(Xmm(3), rel);
  Filler(1);
  Branch(SWV_X86_JCC, SWV_CC_NE, head);
  Branch(SWV_X86_JMP, 0, 0);
  Label();
  Blocks();
  bSwvIrRemoveDead(&e.passWork);
  EXPECT_EQ(At(out).usOpcode, SWV_X86_MOVAPS);
  EXPECT_EQ(At(temp).usOpcode, SWV_X86_MOVAPS);
}

// A store moves down to just before its source is overwritten, when two or more rows lie between.
TEST_F(SwvPasses, StoreSinking) {
  Filler(3);
  const DWORD s = Op(F(Temp(1)), Xmm(1));
  Filler(2);
  const DWORD w = Op(Xmm(1), Xmm(2), SWV_X86_MULPS);
  Op(F(Temp(2)), Xmm(3));  // source never overwritten: stays
  Filler(1);
  const DWORD s3 = Op(F(Temp(3)), Xmm(4));
  Op(Xmm(5), F(Temp(3)));  // read back in between: stays
  Filler(1);
  Op(Xmm(4), Xmm(2), SWV_X86_MULPS);
  Filler(1);
  const std::vector<DWORD> numbers = Numbers();
  Blocks();
  EXPECT_TRUE(bSwvIrSinkStores(&e.passWork));
  EXPECT_EQ(At(w - 1).usIndex, numbers[s]);
  EXPECT_EQ(At(w).usOpcode, SWV_X86_MULPS);
  EXPECT_EQ(At(s3).usIndex, numbers[s3]);
  EXPECT_EQ(ulSwvIrCount(&ir), numbers.size());
}

// Stores of one register right before it is overwritten: the pass ends, and the run keeps its order.
TEST_F(SwvPasses, StoreSinkingEndsOnARunOfOneRegister) {
  Filler(3);
  const DWORD first = Op(F(Temp(1)), Xmm(1));
  for (DWORD k = 2; k <= 6; ++k) Op(F(Temp(k)), Xmm(1));
  Op(Xmm(1), Xmm(2), SWV_X86_MULPS);
  Filler(1);
  const std::vector<DWORD> numbers = Numbers();
  Blocks();
  bSwvIrSinkStores(&e.passWork);
  for (DWORD k = 0; k < 6; ++k) EXPECT_EQ(At(first + k).usIndex, numbers[first + k]) << k;
}

// Runs of stores sort by displacement; a branch target splits a run; overlapping stores keep their order.
TEST_F(SwvPasses, StoreSorting) {
  Filler(1);
  const DWORD a = Op(F(Temp(3)), Xmm(1));
  Op(F(Temp(1)), Xmm(2));
  const DWORD target = Op(F(Temp(2)), Xmm(3));
  Op(F(Temp(0)), Xmm(4));
  Op(F(Temp(5) + 8), Xmm(5), SWV_X86_MOVUPS);
  Op(F(Temp(5)), Xmm(6));
  Filler(1);
  Branch(SWV_X86_JCC, SWV_CC_NE, target);
  Blocks();
  EXPECT_TRUE(bSwvIrSortStores(&e.passWork));
  std::vector<LONG> disp;
  for (DWORD p = a; p < a + 6; ++p) disp.push_back(At(p).dst.lDisp);
  EXPECT_EQ(disp, (std::vector<LONG>{Temp(1), Temp(3), Temp(2), Temp(0), Temp(5) + 8, Temp(5)}));
}

// A load whose result the next row waits for gets an independent row moved in between. Arithmetic rows
// write MXCSR, so they are never the first of a pair.
TEST_F(SwvPasses, HoistingNeedsSixteenRows) {
  for (DWORD filler : {4u, 12u}) {
    Fresh();
    Op(Xmm(1), F(Temp(0)));
    const DWORD n = Op(Xmm(2), Xmm(1), SWV_X86_MULPS);  // waits for the load
    const DWORD m = Op(Xmm(4), F(Temp(7)));             // independent
    Filler(filler, 6);
    const std::vector<DWORD> numbers = Numbers();
    Blocks();
    bSwvIrHoistIndependent(&e.passWork);
    if (numbers.size() < 16) {
      EXPECT_EQ(Numbers(), numbers);
    } else {
      EXPECT_EQ(At(n).usIndex, numbers[m]);
      EXPECT_EQ(At(n + 1).usIndex, numbers[n]);
    }
  }
}

TEST_F(SwvPasses, HoistingKeepsDependencies) {
  Op(Xmm(1), F(Temp(0)));
  const DWORD n = Op(Xmm(2), Xmm(1), SWV_X86_MULPS);
  Op(Xmm(2), F(Temp(7)));   // writes what n writes
  Op(Xmm(1), F(Temp(8)));   // writes what n reads
  Op(Xmm(5), Xmm(2));       // reads what n writes
  const DWORD free = Op(Xmm(3), F(Temp(9)));
  Filler(12, 6);
  const std::vector<DWORD> numbers = Numbers();
  Blocks();
  EXPECT_TRUE(bSwvIrHoistIndependent(&e.passWork));
  std::vector<DWORD> expected = numbers;
  expected.erase(expected.begin() + free);
  expected.insert(expected.begin() + n, numbers[free]);
  EXPECT_EQ(Numbers(), expected);
}

TEST_F(SwvPasses, AliasingAndRegisterSets) {
  const SwvOperand eax = SwvRegOperand(SWV_REG_PTR | 0), eax32 = SwvRegOperand(0);
  SwvOperand sib;
  vSwvSetOperand(&sib, SWV_REG_PTR | 6, 0, SWV_AM_SIB1 + 2, 4);
  const SwvOperand fa = F(0x100), fb = F(0x10C), fc = F(0x110), viaEax = SwvMemOperand(SWV_REG_PTR | 0, 8);
  EXPECT_TRUE(bSwvOperandAliases(&fa, &fb));  // one 16-byte row
  EXPECT_FALSE(bSwvOperandAliases(&fa, &fc));
  EXPECT_TRUE(bSwvOperandAliases(&eax32, &eax));  // the pointer-size view
  EXPECT_TRUE(bSwvOperandAliases(&eax32, &viaEax));
  EXPECT_TRUE(bSwvOperandAliases(&eax32, &sib));  // the index register
  EXPECT_FALSE(bSwvOperandAliases(&viaEax, &eax32));
  EXPECT_TRUE(bSwvOperandImplicitReg(&eax));
  const SwvOperand ebp = Ebp(), xmm0 = Xmm(0);
  EXPECT_FALSE(bSwvOperandImplicitReg(&ebp));
  EXPECT_FALSE(bSwvOperandImplicitReg(&xmm0));
  SwvRegSet set{};
  vSwvRegSetAddOperand(&set, &eax32);
  EXPECT_TRUE(bSwvRegSetHasImplicit(&set, SWV_RES_EAX));
  EXPECT_FALSE(bSwvRegSetHasImplicit(&set, SWV_RES_FLAGS | SWV_RES_EDX));
  vSwvRegSetAddImplicit(&set, SWV_RES_FLAGS);
  EXPECT_TRUE(bSwvRegSetHasImplicit(&set, SWV_RES_FLAGS));
  SwvRegSet x{};
  vSwvRegSetAddOperand(&x, &xmm0);
  EXPECT_FALSE(bSwvRegSetHasImplicit(&x, SWV_RES_EAX));
}

}  // namespace
