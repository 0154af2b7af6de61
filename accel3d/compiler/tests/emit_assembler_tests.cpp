// The hardware assembler's clause flush: the merge into the previous ALU clause with its
// constant-cache plan and select rebasing, and the fetch clause words. Code is read back through
// the disassembler.
#include <deque>
#include <string>
#include <vector>

#include "emit_fixture.h"
#include "reg_assigner.h"
#include "graph_fixture.h"
#include "ir_block.h"
#include "test_support.h"

namespace {

// Each test fills a pending clause, flushes it and compares the control-flow words. The printed
// count is one less than the number of words, and fields that are zero are left out, so "ALU
// barrier=1" is a clause of one word at address 0.
struct FlushTest : EmitFixture {};

TEST_F(FlushTest, ClausesMergeUpTo128Words) {
  struct Case {
    uint32_t first, second;
    std::vector<std::string> cf;
  };
  // 64 + 64 = 128 words just fit into one clause, printed as count=127. With 65 + 64 = 129 the
  // clauses stay apart: the first shows count=64, and the second starts at address 65 with
  // count=63.
  for (const Case& k : {Case{64, 64, {"ALU count=127 barrier=1"}},
                        Case{65, 64, {"ALU count=64 barrier=1", "ALU addr=65 count=63 barrier=1"}}}) {
    Start(7);
    On(104);
    Clause(k.first);
    Clause(k.second);
    EXPECT_EQ(Cf(), k.cf) << k.first << " + " << k.second;
    // This total is the same whether or not the clauses were merged.
    EXPECT_EQ(hw->stats[8], k.first + k.second);
    codeGen.Destroy();
    hw = nullptr;
  }
}

TEST_F(FlushTest, WithoutOption104ClausesStayApart) {
  Start(7);
  Off(104);
  Clause(1);
  Clause(1);
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU barrier=1", "ALU addr=1 barrier=1"}));
}

TEST_F(FlushTest, PendingSetInsideThePreviousLockWidensItAndMovesSelects) {
  Start(7);
  On(104);
  // The first clause locks constants 0 to 15 of bank 3. The second needs 16 to 31, so the merge
  // widens set 0 to two lines, shown as mode0=2, and adds 16 to the selects of the moved words:
  // 130 is entry 2 and becomes 18, 143 is entry 15 and becomes 31.
  Set(0, 1, 3, 0);
  Group(129);
  hw->FlushPending();
  // Constants 16-31 of the same bank; the literal word holds a value inside the set's range.
  Set(0, 1, 3, 16);
  Group(130, 1, {135, 0});
  Group(143);
  hw->FlushPending();
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU count=3 bank0=3 mode0=2 barrier=1"}));
  const std::vector<std::string> alu = Alu();
  ASSERT_EQ(alu.size(), 4u);
  EXPECT_EQ(alu[0], "x: op2.2 R3.x, KC0[1].x, R1.x last=1") << "the previous clause is untouched";
  EXPECT_EQ(alu[1], "x: op2.2 R3.x, KC0[18].y, R1.x last=1");
  EXPECT_EQ(alu[2], "x: op2.0 R0.x, KC0[7].x, R0.x nowrite") << "literal words are never rebased";
  EXPECT_NE(alu[3].find("R3.x, KC0[31].x"), std::string::npos) << alu[3];
}

// The first clause already uses both constant sets, for banks 1 and 2, so there is no place for
// bank 5. The second clause keeps its own set 0, and its select must stay as it was, reading
// KC0[0].
TEST_F(FlushTest, NoFreeSetOnTheFirstGenerationKeepsClausesApart) {
  Start(7);
  On(104);
  Set(0, 1, 1, 0);
  Set(1, 1, 2, 0);
  Group(128);
  hw->FlushPending();
  Set(0, 1, 5, 0);
  Group(128);
  hw->FlushPending();
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU bank0=1 mode0=1 bank1=2 mode1=1 barrier=1",
                                            "ALU addr=1 bank0=5 mode0=1 barrier=1"}));
  EXPECT_EQ(Alu()[1], "x: op2.2 R3.x, KC0[0].x, R1.x last=1");
}

TEST_F(FlushTest, APlanNeedingSetTwoInsertsTheExtendedWordBeforeTheMovedClauseWord) {
  Start(11);
  On(104);
  Set(0, 1, 3, 0);
  Group(128);
  hw->FlushPending();
  // Two new banks: the first takes free set 1, the second set 2, which lives in the extended word.
  Set(0, 1, 4, 0);
  Set(1, 1, 5, 16);
  Group(131);
  Group(162);
  hw->FlushPending();
  const std::vector<std::string> cf = Cf();
  ASSERT_EQ(cf.size(), 2u);
  EXPECT_EQ(cf[0].substr(0, 7), "ALU_EXT");
  EXPECT_NE(cf[0].find("bank2=5"), std::string::npos) << cf[0];
  EXPECT_NE(cf[0].find("kaddr2=1"), std::string::npos) << cf[0];
  EXPECT_EQ(cf[1], "ALU count=2 bank0=3 mode0=1 bank1=4 mode1=1 barrier=1");
  const std::vector<std::string> alu = Alu();
  EXPECT_EQ(alu[1], "x: op2.2 R3.x, KC1[3].x, R1.x last=1");
  EXPECT_EQ(alu[2], "x: op2.2 R3.x, KC2[2].x, R1.x last=1") << "set 1's select moves to set 2's base";
}

// With option 92 the pending clause's lead group is dropped in the merge; the marks of the words
// after it must move down with them, or an update of the execute mask is no longer seen.
TEST_F(FlushTest, DroppedLeadWordKeepsTheExecMaskMarkOnItsWord) {
  Start(7);
  On(104);
  On(92);
  Clause(1);
  // The pending clause has three words: the lead group, its literals and the group that updates
  // the mask. One is dropped, so the merged clause holds 1 + 3 - 1 = 3 words and the next starts
  // at address 3. The marked word moves from position 2 to position 1 of the pending clause, and
  // its mark has to follow.
  hw->clauseLeadWord = 1;
  Group(1, 0, {0, 0});              // lead group and a literal word
  Group(1, 0, {}, /*updatesExec=*/true);
  hw->FlushPending();
  ASSERT_EQ(Cf(), (std::vector<std::string>{"ALU count=2 barrier=1"})) << "merged, lead word dropped";
  Clause(1);
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU count=2 barrier=1", "ALU addr=3 barrier=1"}))
      << "a clause never merges across an update of the execute mask";
}

TEST_F(FlushTest, WholeQuadModeOrWaterfallDifferenceKeepsClausesApart) {
  for (bool waterfall : {false, true}) {
    Start(7);
    On(104);
    if (waterfall) hw->clauseUsesWaterfall = 1;
    else hw->wholeQuadMode = 1;
    Clause(1);
    // Whole quad mode stays on until it is switched off, so the test does that itself. The
    // waterfall flag is not cleared here, and its absence from the second clause shows that the
    // flush resets it.
    hw->wholeQuadMode = 0;
    Clause(1);
    const std::vector<std::string> cf = Cf();
    ASSERT_EQ(cf.size(), 2u) << waterfall;
    EXPECT_NE(cf[0].find(waterfall ? "waterfall" : "wqm"), std::string::npos) << cf[0];
    EXPECT_EQ(cf[1], "ALU addr=1 barrier=1") << "the flag does not carry into the next clause";
    codeGen.Destroy();
    hw = nullptr;
  }
}

// The mask is updated by the clause already written, not by the pending one, so the flush has to
// remember this from one clause to the next.
TEST_F(FlushTest, ExecMaskUpdateInThePreviousClauseBlocksTheMerge) {
  Start(7);
  On(104);
  Group(1, 0, {}, true);
  hw->FlushPending();
  Clause(1);
  EXPECT_EQ(Cf().size(), 2u);
}

TEST_F(FlushTest, JumpsToTheNextWordOrALoopBodyStartEndTheChain) {
  Start(7);
  On(104);
  Clause(1);
  // This makes word 1, the next to be written, the target of a jump. Merging the pending clause
  // into word 0 would leave the jump without the code it should reach.
  hw->PatchJumpToHere(0);
  Clause(1);
  EXPECT_EQ(Cf().size(), 2u) << "a jump lands on the pending clause";
  // Two control-flow words exist by now, so index 2 is the one the next clause will get. The
  // clause after it would be word 3, which nothing refers to, and so it merges again and the size
  // stays at 3.
  codeGen.loopBodyStarts->Append(2);
  Clause(1);
  EXPECT_EQ(Cf().size(), 3u) << "the pending clause is the first word of a loop body";
  Clause(1);
  EXPECT_EQ(Cf().size(), 3u);
}

TEST_F(FlushTest, ValidPixelModeOnlyForPixelTextureAndDataShareClauses) {
  struct Case {
    uint32_t shaderType;
    bool option84;
    bool blocks;
    int32_t kind;
    bool valid;
  };
  // The first two cases show that both the texture and the data-share kind get the bit. Each of
  // the other four changes one condition of the first: the kind, the blocking flag, the option or
  // the shader type. Any one of them is enough to clear it.
  for (const Case& k : {Case{1, true, false, kPendingTex, true}, Case{1, true, false, kPendingGds, true},
                        Case{1, true, false, kPendingVtx, false}, Case{1, true, true, kPendingTex, false},
                        Case{1, false, false, kPendingTex, false}, Case{0, true, false, kPendingTex, false}}) {
    Start(11);
    g->shaderType = k.shaderType;
    if (k.option84) On(84);
    else Off(84);
    hw->fetchBlocksValidPixel = k.blocks;
    hw->pendingKind = k.kind;
    hw->clauseInstrCount = 1;
    hw->FlushPending();
    const uint32_t* w = hw->cfWords.Item(0);
    EXPECT_EQ(Codec().GetCfValidPixelMode(w), k.valid ? 1u : 0u) << k.shaderType << k.option84 << k.blocks << k.kind;
    EXPECT_EQ(hw->stats[9], 2u);
    // A fetch instruction takes 16 bytes and addresses count units of 8, so a clause of one
    // instruction moves the address on by 2.
    EXPECT_EQ(hw->fetchAddress, 2);
    codeGen.Destroy();
    hw = nullptr;
  }
}

// Control-flow and ALU words count 8 bytes each and a fetch slot 12, which gives 8 + 24 + 12 = 44.
// This is not the size of the image, where a fetch slot takes 16 bytes and the sections are
// padded.
TEST_F(FlushTest, CodeSizeCountsTheThreeStreams) {
  Start(7);
  Clause(3);
  hw->fetchWords.AppendSlot();
  EXPECT_EQ(hw->CodeSize(), 1u * 8 + 3u * 8 + 12u);
}

TEST_F(FlushTest, WordBufferGrowsPastItsFirstCapacity) {
  Start(7);
  // The second half of each pair is the complement of the first, so a swapped or misplaced half
  // shows up. The later checks on items 0 and 299 prove that growing kept the old contents.
  for (uint32_t k = 0; k < 300; ++k) hw->cfWords.Push(k, ~k);
  EXPECT_EQ(hw->cfWords.count, 300u);
  EXPECT_GE(hw->cfWords.capacity, 300u);
  EXPECT_EQ(hw->cfWords.Item(299)[0], 299u);
  EXPECT_EQ(hw->cfWords.Item(0)[1], ~0u);
  hw->cfWords.RemoveAt(0);
  EXPECT_EQ(hw->cfWords.Item(0)[0], 1u);
}

}  // namespace

namespace {

// A target whose program memory the test owns, or refuses.
struct ProgramTarget : ChipInfoGen1 {
  std::vector<uint8_t> memory;
  bool refuse = false;
  uint32_t asked = 0;
  std::deque<std::vector<uint32_t>> constBlocks;  // immediate-constant memory, kind 1
  // Kind 1 asks for immediate-constant memory and gets a new block for each call; other kinds
  // share the one program buffer. The deque keeps earlier blocks in place while new ones are
  // added, so the assembler's pointer into a block stays valid.
  void* AllocProgramBuffer(uint32_t size, uint32_t kind, bool, CompileContext&) override {
    if (kind == 1) {
      if (refuse) return nullptr;
      constBlocks.emplace_back(size / 4 + 1, 0xEEEEEEEEu);  // one guard word past the block
      return constBlocks.back().data();
    }
    asked = size;
    if (refuse) return nullptr;
    // The buffer starts out full of 0xEE, so a zero found later between two sections must have
    // been written by the assembler.
    memory.assign(size, 0xEE);
    return memory.data();
  }
};

// Runs the assembler on a target that hands out the test's own memory. The kind is set before the
// code generator is constructed, because that step creates the emitter this fixture then uses as
// hw.
struct OutputTest : TargetFixture<ProgramTarget> {
  CodeGenContext codeGen;
  HwAssembler* hw = nullptr;
  void SetUp() override {
    TargetFixture::SetUp();
    context->BuildOpcodeTable();
    target.targetKind = 7;
    ShaderGraph* g = NewTestGraphWithEntry(*context);
    context->graph = g;
    codeGen.Construct(g, 0);
    hw = static_cast<HwAssembler*>(codeGen.emitter);
    hw->StartProgram();
  }
  void TearDown() override {
    // The code generator is destroyed first, while the context it was built on still exists.
    codeGen.Destroy();
    TargetFixture::TearDown();
  }
};

TEST_F(OutputTest, ProgramIsLaidOutInItsThreeSections) {
  hw->AppendCfWord(0x11, 0x22);
  hw->AppendCfWord(0x33, 0x44);
  hw->aluWords.Push(0x55, 0x66);
  uint32_t* f = hw->fetchWords.AppendSlot();
  // The fourth dword gets a value too, so the check at byte 396 shows that the whole 16-byte slot
  // reaches the image.
  f[0] = 0x77, f[3] = 0x0DEADFEC;
  hw->Finish();
  uint32_t slot = 0;
  hw->WriteOutput(&slot, 0);
  // Control flow at 0, ALU at 256, fetch at the next multiple of 128 after the ALU words.
  ASSERT_EQ(target.asked, 384u + 16u);
  EXPECT_EQ(slot, 400u / 4);
  auto word = [&](uint32_t byte) { return *reinterpret_cast<uint32_t*>(&target.memory[byte]); };
  EXPECT_EQ(word(0), 0x11u);
  EXPECT_EQ(word(12), 0x44u);
  EXPECT_EQ(word(256), 0x55u);
  EXPECT_EQ(word(384), 0x77u);
  EXPECT_EQ(word(396), 0x0DEADFECu);
  EXPECT_EQ(word(20), 0u) << "the gap between sections is cleared";
  EXPECT_EQ(target.stats.cfBytes, 16u);
}

TEST_F(OutputTest, TheProgramInformationReportsTheImagesSections) {
  hw->AppendCfWord(0x11, 0x22);
  hw->AppendCfWord(0x33, 0x44);
  hw->aluWords.Push(0x55, 0x66);
  hw->fetchWords.AppendSlot();
  hw->Finish();
  uint32_t slot = 0;
  hw->WriteOutput(&slot, 0);
  std::vector<uint8_t> record(sizeof(ScVertexInfo1), 0);
  auto* info = reinterpret_cast<ScVertexInfo1*>(record.data());
  // The caller states the size of its record before the call, and the size is still the same
  // afterwards.
  info->rows.prefix.head.recordSize = sizeof(ScVertexInfo1);
  target.WriteProgramInfo(&info->rows.prefix.head, 0, *context);
  EXPECT_EQ(info->rows.prefix.head.recordSize, 12864u);
  EXPECT_EQ(info->rows.prefix.programSize, slot * 4) << "the image's size";
  EXPECT_EQ(info->rows.prefix.cfSize, 2u);
  // The ALU and fetch sizes are end offsets from the start of the image in units of 8 bytes,
  // padding included: 264 / 8 = 33 and 400 / 8 = 50, although the sections hold only one ALU word
  // and one fetch slot.
  EXPECT_EQ(info->rows.prefix.aluSize, 264u / 8);
  EXPECT_EQ(info->rows.prefix.fetchSize, 400u / 8);
  EXPECT_EQ(info->regCount, 0u) << "a program without registers";
}

TEST_F(OutputTest, RefusedProgramMemoryIsOutOfMemory) {
  target.refuse = true;
  hw->AppendCfWord(1, 2);
  hw->Finish();
  uint32_t slot = 5;
  try {
    hw->WriteOutput(&slot, 0);
    FAIL() << "no exit";
  } catch (CompileExit&) {
  }
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
  // The slot counter must keep its value of 5: it may move only once the memory has been obtained.
  EXPECT_EQ(slot, 5u);
}

TEST_F(OutputTest, ImmediateConstantsNeverWritePastTheirMemory) {
  const uint32_t op = context->opcodeTable[293] ? 293 : 0;
  ASSERT_NE(op, 0u);
  IrInst* small = IrInst::Create(op, *context);
  // classData[0] holds the number of constants and the values follow from index 1. The guard word
  // after each block shows any write beyond the requested size.
  small->classData[0] = 2;
  small->classData[1] = 10, small->classData[2] = 11;
  hw->CopyImmediateConstants(small);
  ASSERT_EQ(target.constBlocks.size(), 1u);
  EXPECT_EQ(target.constBlocks[0], (std::vector<uint32_t>{10, 11, 0xEEEEEEEEu}));
  IrInst* large = IrInst::Create(op, *context);
  large->classData[0] = 4;
  for (uint32_t k = 0; k < 4; ++k) large->classData[1 + k] = 20 + k;
  hw->CopyImmediateConstants(large);
  ASSERT_EQ(target.constBlocks.size(), 2u) << "a larger block gets memory of its size";
  EXPECT_EQ(target.constBlocks[0][2], 0xEEEEEEEEu) << "the first memory is not written past";
  EXPECT_EQ(target.constBlocks[1], (std::vector<uint32_t>{20, 21, 22, 23, 0xEEEEEEEEu}));
  EXPECT_EQ(hw->immConsts, target.constBlocks[1].data());
  hw->CopyImmediateConstants(small);
  EXPECT_EQ(target.constBlocks.size(), 2u) << "a smaller one reuses it";
  EXPECT_EQ(target.constBlocks[1][0], 10u);
  target.refuse = true;
  // Six constants are more than the current block of four can hold, so a new request is
  // unavoidable and the refusal is noticed. With four or fewer the old block would be reused
  // without asking.
  large->classData[0] = 6;
  EXPECT_TRUE(Exits([&] { hw->CopyImmediateConstants(large); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcOutOfMemory));
}

TEST_F(OutputTest, AnyBlockFlushesAroundItselfAndLeavesWholeQuadModeOff) {
  hw->pendingKind = kPendingAlu;
  hw->AppendAluWord(0, 0, true);
  hw->clauseInstrCount = 0;
  IrBlock* any = IrBlock::New<AnyBlock>(*context);
  hw->EmitBlock(any);
  EXPECT_EQ(hw->cfWords.count, 1u) << "the clause before the block ends before it";
  EXPECT_EQ(hw->Codec().GetCfWholeQuadMode(hw->cfWords.Item(0)), 0u);
  EXPECT_EQ(hw->wholeQuadMode, 0);
}

}  // namespace

namespace {

struct StartTest : EmitFixture {};

// Each marked instruction yields one group of four moves that sets its register to 0, 0, 0, 1.
// Registers 4 and 6 therefore give eight words, printed as count=7, with last=1 on the fourth word
// of each group.
TEST_F(StartTest, Option118ClearsEachMarkedEntryInstructionsRegister) {
  Start(7);
  const uint32_t marked = NewOp(0, 0, {{2, 0x40}});
  for (int32_t reg : {4, 6}) {
    IrInst* i = Inst(marked, 0xF);
    i->SetOperandNumberType(0, reg, 0);
    i->SetFlag(kInstPrecoloured);
    g->entryBlock->AppendInstr(i);
  }
  g->entryBlock->AppendInstr(Inst(NewOp(0), 0xF));  // unmarked: nothing
  On(118);
  hw->StartProgram();
  EXPECT_EQ(Cf(), (std::vector<std::string>{"ALU count=7 barrier=1"}));
  const std::vector<std::string> alu = Alu();
  ASSERT_EQ(alu.size(), 8u);
  // The opcode of the move is read from the target's table, so the expected text follows the table
  // and not a number fixed in the test.
  const int32_t mov = context->OpHwOpcode(48);
  const std::string op = "op2." + std::to_string(mov) + " ";
  for (uint32_t k = 0; k < 8; ++k) {
    const char chan = "xyzw"[k % 4];
    const std::string reg = std::string("R") + (k < 4 ? "4" : "6") + "." + chan;
    EXPECT_NE(alu[k].find(op + reg + ", " + (k % 4 == 3 ? "1.0" : "0")), std::string::npos) << alu[k];
    EXPECT_EQ(alu[k].find("last=1") != std::string::npos, k % 4 == 3) << alu[k];
  }
  EXPECT_EQ(hw->stats[8], 2u) << "one group per marked instruction";
}

TEST_F(StartTest, GraphFlag24BeginsWithTheProgramStartWord) {
  Start(7);
  g->flags[0] |= 0x1000000;
  hw->StartProgram();
  ASSERT_EQ(hw->cfWords.count, 1u);
  EXPECT_EQ(Codec().GetCfInst(hw->cfWords.Item(0)), uint32_t(context->OpHwOpcode(287)));
  EXPECT_EQ(Codec().GetCfBarrier(hw->cfWords.Item(0)), 1u);
  g->flags[0] |= 0x100000;
  EXPECT_TRUE(Exits([&] { hw->StartProgram(); })) << "the input split needs the ALU emission";
  EXPECT_EQ(context->resultCode, uint32_t(kIcNotImplemented));
}

}  // namespace

namespace {

TEST_F(OutputTest, CaseBlockPatchesTheTablesJumpToItself) {
  // This fixture turns option 104 on by hand: the target must have the feature, which is bit 8 of
  // word 3, and the context must have the option set.
  target.featureBits[104 / 32] |= 1u << (104 % 32);
  context->SetOption(104);
  hw->AppendCfWord(0, 0);  // the table's jump
  hw->switchJumps->Append(0);
  auto* table = IrBlock::New<JumpTableBlock>(*context, nullptr);
  IrBlock* arm = IrBlock::New<IrBlock>(*context);
  IrBlock::AddSuccessor(table, arm);
  // The block is a successor of the jump table, so emitting it takes entry 0 off switchJumps,
  // writes address 1 into that jump and lists it in jumpsToHere. The list keeps the next clause
  // from merging with earlier code, and it is emptied when that clause gets its own word.
  hw->EmitBlock(arm);
  EXPECT_EQ(hw->switchJumps->size, 0u);
  EXPECT_EQ(hw->Codec().GetCfAddr(hw->cfWords.Item(0)), 1u) << "the jump lands on the next word";
  ASSERT_EQ(hw->jumpsToHere->size, 1u);
  hw->AppendAluWord(0, 0, true);
  hw->clauseInstrCount = 0;
  hw->pendingKind = kPendingAlu;
  hw->FlushPending();
  EXPECT_EQ(hw->jumpsToHere->size, 0u) << "appending a word empties the list";
  EXPECT_EQ(hw->cfWords.count, 2u);
}

}  // namespace

namespace {

TEST_F(StartTest, RegionPredicateReachesEveryInstructionButPredicateWriters) {
  Start(7);
  IrBlock* b = IrBlock::New<IrBlock>(*context);
  IrInst* plain = Inst(NewOp(0), 0xF);
  IrInst* setsPredicate = IrInst::Create(43, *context);
  IrInst* phi = IrInst::Create(kIrOpPhi, *context);
  for (IrInst* i : {plain, setsPredicate, phi}) {
    // The starting value 9 is neither the region's predicate 3 nor the cleared value 0, so each of
    // the three outcomes can be told apart: replaced, cleared and left alone.
    i->SetPredicateSelect(9);
    b->AppendInstr(i);
  }
  hw->SetBlockPredicate(&b->instrs, 3);
  EXPECT_EQ(plain->PredicateSelect(), 3);
  EXPECT_EQ(setsPredicate->PredicateSelect(), 0);
  EXPECT_EQ(phi->PredicateSelect(), 9) << "phis are left alone";
}

}  // namespace
