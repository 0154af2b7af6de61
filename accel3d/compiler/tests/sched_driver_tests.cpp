// The scheduling driver and its preparation: values living beyond their block, identity-copy
// classes, per-block register sets, and the run over a graph.
#include <gtest/gtest.h>

#include <cstring>

#include "list_scheduler.h"
#include "sched_fixture.h"

namespace {

// The register file of a hardware target comes with its IR hooks; the test's target gives one
// and lends the first generation's model and policy.
struct SchedTarget : ChipInfo {
  // Counts toward the index RunKeepsOrderMarksClausesAndReservedRegisters checks: 16 plus the
  // scratch and driver-reserved counts gives the first clause temporary, and the 2 below makes it
  // a pair.
  int32_t TempRegisterLimit(CompileContext&) const override { return 16; }
  int32_t ClauseTempRegisters() const override { return 2; }
};

// Tests call Use() first, since both opcodes are 0 until then. Block() and Add() then grow the
// graph in program order, and the tests drive either single stages of ListScheduler or the whole
// Run().
struct SchedDriver : SchedFixture {
  uint32_t aluOp = 0, moveOp = 0;
  SchedTarget testTarget;
  // The largest int32_t, so no graph built here comes near a fetch depth limit.
  SchedDriver() { testTarget.FetchDepthLimit = 0x7FFFFFFF; }
  ChipInfo* realTarget = nullptr;
  // realTarget is null if Use() did not run, and then there is nothing to restore. The swap is
  // undone before the base teardown, which therefore sees the target it started with instead of
  // this fixture's member.
  void TearDown() override {
    if (realTarget) context->target = realTarget;
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  // Swaps testTarget into the context. The opcode table, group model and policy are borrowed
  // pointers that stay with the real target, so UseKind() has to come first to supply them. The
  // opcodes are made after the swap.
  void Use(uint32_t kind = 7) {
    UseKind(kind);
    realTarget = context->target;
    testTarget.opcodeHwTable = realTarget->opcodeHwTable;
    testTarget.aluGroupModel = realTarget->aluGroupModel;
    testTarget.schedPolicy = realTarget->schedPolicy;
    testTarget.context = context;
    context->target = &testTarget;
    aluOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    moveOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb3, 0x40}});
    BumpArena* arena = context->ShaderArena();
    // 256 bits are 32 bytes, hence the memset length. Every register starts out unused, so a bit
    // found clear after a run was cleared by the scheduler.
    g->unusedRegs = BitVector::Create(256, arena);
    std::memset(g->unusedRegs->words, 0xFF, 32);
  }
  // Appends an empty block at the end of the graph's list, so creation order is list order. The
  // walk stops at the node without a successor, which is the list's end sentinel and not a block.
  // Edges are left to the caller.
  IrBlock* Block() {
    IrBlock* b = IrBlock::New<IrBlock>(*context);
    IrBlock* last = g->entryBlock;
    for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) last = static_cast<IrBlock*>(n);
    g->InsertBlockAfter(last, b);
    return b;
  }
  IrInst* Add(IrBlock* b, IrInst* i) {
    b->AppendInstr(i);
    return i;
  }
  static bool Beyond(const IrInst* i) { return i->flags[0] & kIfBeyondBlock; }
};

// The copy is read in b, while v is read only in a, so v can get its mark only through the class
// it shares with the copy. The local pair has the same shape but its reader stays in a, which
// shows that copying alone marks nothing.
TEST_F(SchedDriver, IdentityCopiesShareAClassAndTheMarkSpreads) {
  Use();
  IrBlock* a = g->entryBlock;
  IrBlock* b = Block();
  IrBlock::AddSuccessor(a, b);
  IrInst* v = Add(a, Inst(aluOp, 0xF));
  IrInst* copy = Add(a, Inst(moveOp, 0xF, {{v, kSelIdentity}}));
  IrInst* local = Add(a, Inst(aluOp, 0xF));
  IrInst* localCopy = Add(a, Inst(moveOp, 0xF, {{local, kSelIdentity}}));
  Add(b, Inst(aluOp, 0x1, {{copy, kSelXXXX}}));
  Add(a, Inst(aluOp, 0x1, {{localCopy, kSelXXXX}}));
  ListScheduler s;
  s.Construct(g);
  s.PrepareGraph();
  EXPECT_TRUE(Beyond(copy));
  EXPECT_TRUE(Beyond(v)) << "its copy lives beyond the block";
  EXPECT_FALSE(Beyond(local));
  EXPECT_FALSE(Beyond(localCopy));
}

// dp4 counts two sources; a partial write of it names, as a third, the write whose other components
// it keeps. On the IL target that write, in the block before, is read only there and must not die
// with its block.
TEST_F(SchedDriver, ATrailingSourceFromAnotherBlockLivesBeyondItOnTheIlTarget) {
  Use(14);
  IrBlock* a = g->entryBlock;
  IrBlock* b = Block();
  IrBlock::AddSuccessor(a, b);
  IrInst* kept = Add(a, Inst(aluOp, 0xF));
  IrInst* x = Add(b, Inst(aluOp, 0xF));
  IrInst* dot = Add(b, Inst(28, 0x8, {{x, kSelIdentity}, {x, kSelIdentity}, {kept, kSelIdentity}}));
  dot->SetFlag(kInstTrailingSource);
  // Guards the premise: SourceCount() gives the opcode's two sources, the sourceCount field the
  // three stored ones. A walk bounded by SourceCount() would miss kept, and the test would prove
  // nothing if the two were equal.
  ASSERT_LT(dot->SourceCount(), dot->sourceCount);
  ListScheduler s;
  s.Construct(g);
  s.PrepareGraph();
  EXPECT_TRUE(Beyond(kept));
  EXPECT_FALSE(Beyond(x));
}

// There is a single block here, so v's mark cannot come from a reader elsewhere; being a phi's
// source is enough. The unread w is the control.
TEST_F(SchedDriver, PhiSourceLivesBeyondItsBlockEvenInTheSameBlock) {
  Use();
  IrBlock* a = g->entryBlock;
  IrInst* v = Add(a, Inst(aluOp, 0xF));
  IrInst* w = Add(a, Inst(aluOp, 0xF));
  IrInst* phi = Add(a, Inst(kIrOpPhi, 0xF, {{v, kSelIdentity}}));
  ListScheduler s;
  s.Construct(g);
  s.PrepareGraph();
  EXPECT_TRUE(Beyond(phi));
  EXPECT_TRUE(Beyond(v));
  EXPECT_FALSE(Beyond(w));
}

TEST_F(SchedDriver, BlockRegisterSetsKeepWhatTheyGainAndSkipReservedRegisters) {
  Use();
  IrBlock* a = g->entryBlock;
  IrBlock* b = Block();
  IrBlock::AddSuccessor(a, b);
  ListScheduler s;
  s.Construct(g);
  s.CreateTables();
  // Register 5, used below, has to lie inside the tables, while regRange + 1 has to lie outside
  // them.
  ASSERT_GT(s.regRange, 6);
  IrInst* d = Add(a, Inst(aluOp, 0xF));
  d->SetOperandNumberType(0, 5, 0);
  d->flags[0] |= kIfHasRegister;
  IrInst* reserved = Add(a, Inst(aluOp, 0xF));
  reserved->SetOperandNumberType(0, s.regRange + 1, 0);  // a class-2 register past the tables
  reserved->flags[0] |= kIfHasRegister;
  Add(b, Inst(aluOp, 0x1, {{d, kSelXXXX}, {reserved, kSelXXXX}}));
  IrInst* later = Add(b, Inst(aluOp, 0xF));  // written later in the block: 5 stays live in
  later->SetOperandNumberType(0, 5, 0);
  later->flags[0] |= kIfHasRegister;
  s.ComputeBlockLiveRegisters();
  auto* inB = static_cast<BitVector*>(b->liveIn);
  auto* outA = static_cast<BitVector*>(a->liveOut);
  auto* inA = static_cast<BitVector*>(a->liveIn);
  EXPECT_TRUE(inB->Test(5));
  EXPECT_TRUE(outA->Test(5));
  // Block a itself writes register 5, yet the register is in its live-in set: a write does not
  // take a register out again. The later write in b likewise leaves b's live-in alone.
  EXPECT_TRUE(inA->Test(5)) << "live-in takes what lives out";
  EXPECT_EQ(inB->words[0], 1u << 5) << "nothing set past the table";
  // The live sets hang off the graph's blocks and are freed through the graph, separately from the
  // scheduler's tables.
  g->FreeBlockLiveSets();
  s.ReleaseTables();
}

// Only block a holds instructions. They form a chain, i1 to i2 to i3, so no two can share a group
// and program order is the one possible result.
TEST_F(SchedDriver, RunKeepsOrderMarksClausesAndReservedRegisters) {
  Use();
  IrBlock* entry = g->entryBlock;
  IrBlock* a = Block();
  IrBlock* b = Block();
  IrBlock::AddSuccessor(entry, a);
  IrBlock::AddSuccessor(a, b);
  IrInst* i1 = Add(a, Inst(aluOp, 0x1));
  IrInst* i2 = Add(a, Inst(aluOp, 0x1, {{i1, kSelXXXX}}));
  IrInst* i3 = Add(a, Inst(aluOp, 0x1, {{i2, kSelXXXX}}));
  // Kept live: a value nobody reads would be dropped.
  for (IrInst* i : {i1, i2, i3}) i->flags[0] |= kIfJoinsNext | kIfKeptLive;
  ListScheduler s;
  s.Run(g);
  // Program order, one instruction per group, the clause start on the first.
  EXPECT_EQ(a->startMarker->next, i1);
  EXPECT_EQ(i1->next, i2);
  EXPECT_EQ(i2->next, i3);
  EXPECT_EQ(i3->next, a->endMarker);
  // The flag was set on all three before the run, so finding it clear shows that the scheduler
  // rewrites group boundaries and does not inherit them.
  for (IrInst* i : {i1, i2, i3}) EXPECT_FALSE(i->flags[0] & kIfJoinsNext);
  EXPECT_TRUE(i1->flags[0] & kIfClauseStart);
  EXPECT_FALSE(i2->flags[0] & kIfClauseStart);
  EXPECT_EQ(s.totalCycles, 4) << "blocks of only their markers add nothing";
  EXPECT_EQ(a->visitStamp, g->traversalStamp) << "a scheduled block takes the run's stamp";
  EXPECT_EQ(b->visitStamp, g->traversalStamp - 1) << "a block left alone keeps the preparation's";
  EXPECT_TRUE(g->flags[0] & 0x40000000u);
  EXPECT_EQ(a->liveIn, nullptr);
  // The two clause temporaries above every other class are always marked.
  ChipInfo* t = context->target;
  // Clause temporaries are numbered after the general, scratch and driver-reserved registers. With
  // ClauseTempRegisters() at 2 they are top and top + 1, and top + 2 must still be unused.
  int32_t top = t->TempRegisterLimit(*context) + t->ScratchRegisters() + t->DriverReservedRegisters(*context);
  EXPECT_FALSE(g->IsPhysRegUnused(uint32_t(top)));
  EXPECT_FALSE(g->IsPhysRegUnused(uint32_t(top + 1)));
  EXPECT_TRUE(g->IsPhysRegUnused(uint32_t(top + 2)));
  EXPECT_TRUE(g->IsPhysRegUnused(0)) << "no in-scheduler assignment: the general bank stays";
}

TEST_F(SchedDriver, EntryCodeMovesIntoItsOnlySuccessorUnlessThatIsTheExitWhoseCodeMovesIntoTheEntry) {
  Use();
  uint32_t stays = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb1, 0x08}});
  // Both rounds build the same two blocks; the only difference is whether the successor is also
  // the graph's exit, which reverses the direction the code moves.
  for (bool toExit : {false, true}) {
    g = NewTestGraphWithEntry(*context);  // builds the descriptors again
    // The new graph rebuilt the descriptors, so both opcodes need their shapes again before any
    // instruction is made from them.
    Shape(aluOp, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    Shape(stays, kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb1, 0x08}});
    IrBlock* entry = g->entryBlock;
    IrBlock* next = Block();
    if (toExit) g->exitBlock = next;
    IrBlock::AddSuccessor(entry, next);
    IrInst* e1 = Add(entry, Inst(aluOp, 0x1));
    // Sits between e1 and e2 on purpose: the entry code must move around it and still arrive in
    // order. From e1, pinned, e2 the entry keeps pinned, and the successor becomes phi, e1, e2,
    // own.
    IrInst* pinned = Add(entry, Inst(stays, 0x1));
    IrInst* e2 = Add(entry, Inst(aluOp, 0x1));
    IrInst* phi = Add(next, Inst(kIrOpPhi, 0x1, {{e1, kSelXXXX}}));
    IrInst* own = Add(next, Inst(aluOp, 0x1));
    ListScheduler s;
    s.Construct(g);
    s.FoldEntryAndExit();
    if (toExit) {
      EXPECT_EQ(e1->block, entry);
      EXPECT_EQ(e2->block, entry);
      EXPECT_EQ(g->leadingBlock, nullptr) << "no block took the entry code";
      // The exit's only predecessor is the entry: the exit code folds into it, behind its code.
      EXPECT_EQ(own->block, entry);
      EXPECT_EQ(own->next, entry->endMarker);
      EXPECT_EQ(pinned->next, e2);
      continue;
    }
    EXPECT_EQ(g->leadingBlock, next) << "the graph records the block holding the entry code";
    // Behind the successor's phis, in their order; byte 17 flag 0x08 keeps one in the entry.
    EXPECT_EQ(next->startMarker->next, phi);
    EXPECT_EQ(phi->next, e1);
    EXPECT_EQ(e1->next, e2);
    EXPECT_EQ(e2->next, own);
    // The block pointers are checked as well as the list links, since a move has to update both.
    EXPECT_EQ(e1->block, next);
    EXPECT_EQ(pinned->block, entry);
    EXPECT_EQ(entry->startMarker->next, pinned);
    EXPECT_EQ(pinned->next, entry->endMarker);
  }
}

TEST_F(SchedDriver, FetchAddressChainsAreMarkedInPixelShaders) {
  Use();
  uint32_t fetch = NewOp(0, 0, {});
  context->opcodeTable[fetch]->descriptorWord |= 0x2;
  IrBlock* a = g->entryBlock;
  IrInst* base = Add(a, Inst(aluOp, 0x1));
  IrInst* address = Add(a, Inst(aluOp, 0x1, {{base, kSelXXXX}}));
  IrInst* other = Add(a, Inst(aluOp, 0x1));
  Add(a, Inst(fetch, 0xF, {{address, kSelXXXX}, {other, kSelXXXX}}));
  // Off has to come first: the option and the target feature are not cleared again, so a later
  // round could not run without them.
  for (bool on : {false, true}) {
    // The rounds share one graph, so marks are wiped to keep one round from deciding the next.
    for (IrInst* i : {base, address, other}) i->flags[0] &= ~kIfFetchAddress;
    g->shaderType = 1;
    if (on) {
      context->SetOption(84);
      // This is the fixture's testTarget, installed by Use(), so the real target's features stay
      // as they were.
      context->target->SetFeature(84);
    }
    ListScheduler s;
    s.Construct(g);
    s.PrepareGraph();
    EXPECT_EQ((address->flags[0] & kIfFetchAddress) != 0, on);
    EXPECT_EQ((base->flags[0] & kIfFetchAddress) != 0, on) << "the mark spreads through the sources";
    EXPECT_FALSE(other->flags[0] & kIfFetchAddress) << "only the first source is an address";
  }
}

// Two queue reads take different paths: local is read only in its own block and becomes producer
// and move, while shared is read in b and gets a block-local copy in between.
TEST_F(SchedDriver, QueueResultsSplitIntoAProducerAndTheMoveReadingIt) {
  Use();
  uint32_t queue = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb5, 0x40}});
  IrBlock* a = g->entryBlock;
  IrBlock* b = Block();
  IrBlock::AddSuccessor(a, b);
  IrInst* v = Add(a, Inst(aluOp, 0xF));
  IrInst* local = Add(a, Inst(queue, 0x3, {{v, kSelIdentity}}));
  IrInst* shared = Add(a, Inst(queue, 0x1, {{v, kSelXXXX}}));
  IrInst* user = Add(a, Inst(aluOp, 0x1, {{local, kSelXXXX}}));
  Add(b, Inst(aluOp, 0x1, {{shared, kSelXXXX}}));
  shared->clamp = 1;
  ListScheduler s;
  s.Construct(g);
  s.PrepareGraph();
  IrInst* producer = local->PrevInst();
  ASSERT_NE(producer, v);
  EXPECT_EQ(producer->Opcode(), queue);
  EXPECT_EQ(producer->OperandRegType(0), kRtLdsParam);
  // The register number is the producer's own id, so two producers do not collide on one number.
  EXPECT_EQ(producer->OperandRegNumber(0), int32_t(producer->id));
  EXPECT_EQ(producer->DestMask(), kMaskOnlyX);
  EXPECT_EQ(producer->SourceDef(1), v);
  // The original instruction is turned into the move in place and the producer is inserted before
  // it. That is why its readers need no rewiring.
  EXPECT_EQ(local->Opcode(), 48u);
  EXPECT_EQ(local->sourceCount, 1u);
  EXPECT_EQ(local->SourceDef(1), producer);
  EXPECT_TRUE(local->Operand(1)->modifiers & kModForwarded);
  // Follows the write mask 0x3: x and y are selected by 0 and 1, and the two unwritten components
  // get 4.
  EXPECT_EQ(local->GetOperandSwizzle(1), MakeSelector(0, 1, 4, 4));
  EXPECT_EQ(user->SourceDef(1), local) << "readers keep reading the instruction";
  // A value living beyond its block reads the queue through a block-local copy.
  ASSERT_TRUE(shared->flags[0] & kIfBeyondBlock);
  // Walking back from shared gives the copy and then the producer. The forwarded mark sits on the
  // copy's read of the queue, and shared reads the copy as an ordinary value.
  IrInst* copy = shared->PrevInst();
  IrInst* producer2 = copy->PrevInst();
  EXPECT_EQ(producer2->OperandRegType(0), kRtLdsParam);
  EXPECT_EQ(producer2->clamp, 0u);
  EXPECT_EQ(copy->Opcode(), 48u);
  EXPECT_EQ(copy->OperandRegType(0), 0);
  EXPECT_EQ(copy->SourceDef(1), producer2);
  EXPECT_TRUE(copy->Operand(1)->modifiers & kModForwarded);
  EXPECT_FALSE(copy->flags[0] & kIfBeyondBlock);
  EXPECT_EQ(shared->SourceDef(1), copy);
  EXPECT_FALSE(shared->Operand(1)->modifiers & kModForwarded);
  EXPECT_EQ(shared->clamp, 1u) << "the move keeps its modifiers";
}

TEST_F(SchedDriver, BlockEndingInAFetchClauseFlagsItsSuccessors) {
  Use();
  uint32_t fetch = NewOp(0, 0, {{kFb0, 0x20}, {kFb6, 0x40}});
  IrBlock* entry = g->entryBlock;
  IrBlock* a = Block();
  IrBlock* b = Block();
  IrBlock* c = Block();
  IrBlock* d = Block();
  IrBlock::AddSuccessor(entry, a);
  IrBlock::AddSuccessor(a, b);
  IrBlock::AddSuccessor(b, c);
  IrBlock::AddSuccessor(c, d);
  // A braced list is evaluated left to right, so the instructions are appended in the order
  // written: a ends in the fetch, c starts with one and ends in ALU work.
  IrInst* keep[] = {Add(a, Inst(aluOp, 0x1)), Add(a, Inst(fetch, 0xF)), Add(c, Inst(fetch, 0xF)), Add(c, Inst(aluOp, 0x1))};
  // Nothing reads these results, so without the mark the run would drop them and leave no clauses
  // to check.
  for (IrInst* i : keep) i->flags[0] |= kIfKeptLive;
  IrInst* f = keep[1];
  ListScheduler s;
  s.Run(g);
  EXPECT_TRUE(f->flags[0] & kIfClauseStart);
  EXPECT_TRUE(b->flags & kBlockEmitFlag);
  EXPECT_FALSE(d->flags & kBlockEmitFlag) << "a block ending in ALU work";
}

TEST_F(SchedDriver, WithoutDriverReservedRegistersNoFreeTimeTables) {
  Use();
  // The premise of the test: with a nonzero count the null checks below would not apply.
  ASSERT_EQ(context->target->DriverReservedRegisters(*context), 0);
  ListScheduler s;
  s.Construct(g);
  s.CreateTables();
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_NE(s.occupant[c], nullptr);
    EXPECT_EQ(s.freeTime[c], nullptr);
    EXPECT_EQ(s.extraFreeTime[c], nullptr);
  }
  // The occupant tables have one entry per register in the scheduler's range, so regRange bounds
  // the index into them.
  EXPECT_EQ(s.occupantCapacity, s.regRange);
  s.ReleaseTables();
}

}  // namespace
