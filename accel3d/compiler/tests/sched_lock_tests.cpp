// Constant-cache locks: which line a read locks, when a lock grows, and what the scheduler makes
// of a read that has no lock slot left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "list_scheduler.h"
#include "sched_fixture.h"
#include "sched_internal.h"

namespace {

// Builds constant reads by hand and checks how they get lock slots, at three levels. The table
// test passes plain slot arrays to SimulateLock. The SchedLockRun tests call LockConstRead,
// ConstLocksFit and ReleaseSlots on a scheduler whose group and cycle they set themselves, and the
// SchedLockBlock tests run the whole scheduler over one block. Use() has to come first, since it
// picks the target and creates the opcode that Read() and the consumers share. A read carries its
// constant index in allocValue and its buffer in the number of operand 0.
struct SchedLock : SchedFixture {
  uint32_t readOp = 0;
  void Use() {
    UseKind(7);  // first generation: two lock slots, lines of 32 constants
    readOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    // With the feature present but the option cleared, the ordinary slot choice applies. Tests
    // that want slot 0 kept for low constants set option 161 themselves.
    context->target->SetFeature(161);
    context->ClearOption(161);
  }
  IrInst* Read(int32_t buffer, int32_t constant, int32_t type = kRtKcAl) {
    IrInst* r = Inst(readOp, 0x1, {}, type);
    r->SetOperandNumberType(0, buffer, type);
    r->allocValue = constant;
    return r;
  }
};

// One trial: the slots before, the read, the answer, and the slots after. A slot lists buffer,
// first constant, length and kind, where kind 1 goes with kRtKcAl and 2 with kRtCk. Lines start at
// multiples of 16, so constant 50 belongs to the line at 48, and a lock on [32, 48) grows to [32,
// 64) to take it in.
struct LockRow {
  const char* what;
  bool option161;
  ConstLockSlot before[2];
  int32_t buffer, constant, type;
  bool fits;
  ConstLockSlot after[2];
};

// A default slot has a negative buffer, which is what marks it as free. Its other fields carry no
// meaning then.
constexpr ConstLockSlot kFree{};

TEST_F(SchedLock, SimulateLockTable) {
  Use();
  const LockRow rows[] = {
      {"inside a 16-line", false, {{0, 16, 16, 1}, kFree}, 0, 20, kRtKcAl, true, {{0, 16, 16, 1}, kFree}},
      {"grows upwards", false, {{0, 32, 16, 1}, kFree}, 0, 50, kRtKcAl, true, {{0, 32, 32, 1}, kFree}},
      {"grows down by 16", false, {{0, 32, 16, 1}, kFree}, 0, 24, kRtKcAl, true, {{0, 16, 32, 1}, kFree}},
      {"line 0 grows upwards", false, {{0, 0, 16, 1}, kFree}, 0, 20, kRtKcAl, true, {{0, 0, 32, 1}, kFree}},
      {"CK lines never grow", false, {{0, 32, 16, 2}, kFree}, 0, 50, kRtCk, true, {{0, 32, 16, 2}, {0, 48, 16, 2}}},
      {"kinds keep apart", false, {{0, 16, 16, 2}, kFree}, 0, 20, kRtKcAl, true, {{0, 16, 16, 2}, {0, 16, 16, 1}}},
      {"other buffer: new slot", false, {{1, 0, 16, 1}, kFree}, 2, 5, kRtKcAl, true, {{1, 0, 16, 1}, {2, 0, 16, 1}}},
      {"no slot left", false, {{1, 0, 32, 1}, {2, 0, 32, 1}}, 3, 5, kRtKcAl, false, {{1, 0, 32, 1}, {2, 0, 32, 1}}},
      {"161: low constants in slot 0", true, {kFree, kFree}, 0, 3, kRtKcAl, true, {{0, 0, 16, 1}, kFree}},
      {"161: others from slot 1", true, {kFree, kFree}, 0, 40, kRtKcAl, true, {kFree, {0, 32, 16, 1}}},
      {"161: slot 0 in use waits", true, {{4, 64, 16, 1}, kFree}, 0, 3, kRtKcAl, false, {{4, 64, 16, 1}, kFree}},
      {"161: slot 0 serving reuses", true, {{0, 0, 16, 1}, kFree}, 0, 7, kRtKcAl, true, {{0, 0, 16, 1}, kFree}},
  };
  for (const LockRow& row : rows) {
    SCOPED_TRACE(row.what);
    // The context is shared by the whole loop, so the option is written both ways; otherwise a row
    // with 161 would change the rows after it.
    if (row.option161) context->SetOption(161);
    else context->ClearOption(161);
    // SimulateLock updates the array it is given, so it works on a copy. The comparison below also
    // covers the refused rows, whose slots must come back unchanged.
    ConstLockSlot slots[2] = {row.before[0], row.before[1]};
    EXPECT_EQ(Model()->SimulateLock(Read(row.buffer, row.constant, row.type), 2, slots), row.fits);
    for (int s = 0; s < 2; ++s) {
      EXPECT_EQ(slots[s].buffer, row.after[s].buffer) << s;
      // For a free slot just the negative buffer is compared.
      if (row.after[s].buffer < 0) continue;
      EXPECT_EQ(slots[s].first, row.after[s].first) << s;
      EXPECT_EQ(slots[s].length, row.after[s].length) << s;
      EXPECT_EQ(slots[s].kind, row.after[s].kind) << s;
    }
  }
}

// Buffer numbers 16 and -1 lie just outside the two ends of the accepted range. Both end the
// compile with result code 1 instead of being reported as a read that has to wait.
TEST_F(SchedLock, BufferBeyondTheTargetFailsWithCodeOne) {
  Use();
  ConstLockSlot slots[2];
  EXPECT_THROW(Model()->SimulateLock(Read(16, 0), 2, slots), CompileExit);
  EXPECT_EQ(context->resultCode, 1u);
  EXPECT_THROW(Model()->SimulateLock(Read(-1, 0), 2, slots), CompileExit);
  EXPECT_EQ(context->resultCode, 1u);
}

// Drives single scheduler steps without Run(). LockConstRead puts the lock and the read into the
// current group, so Start() has to supply a group with a member array before the first call.
struct SchedLockRun : SchedLock {
  ListScheduler s;
  void Start() {
    Use();
    s.Construct(g);
    s.group = ArenaNew<SchedGroup>(context->PassArena());
    s.group->members = GrowArray::Create(context->PassArena(), 4);
  }
  void TearDown() override {
    // The group is missing if Start() did not get that far. The member array is reached through
    // the group and so goes first, and the base teardown comes last because both were allocated
    // from the context's arena.
    if (s.group) {
      SchedFreeArray(s.group->members);
      ArenaDelete(s.group);
    }
    s.Destroy();
    SchedLock::TearDown();
  }
  SchedNode* Node(IrInst* i) { return s.NewNode(i, nullptr, 0); }
  // Gives the lock only after LockConstRead has run. Before that, source 1 of a read holds its
  // address, or nothing.
  IrInst* LockOf(IrInst* read) { return read->SourceDef(1); }
};

TEST_F(SchedLockRun, ReadsShareAndGrowOneLockAndJoinItsChain) {
  Start();
  IrInst* address = Inst(readOp, 0x1);
  IrInst* a = Read(0, 20, kRtKcAl);
  // The operand must exist before its source can be set. LockConstRead later moves this address to
  // source 1 of the lock and puts the lock in its place on the read.
  a->sourceCount = 1;
  a->EnsureOperand(1);
  a->SetSourceDefRaw(1, address);
  SchedNode* na = Node(a);
  s.LockConstRead(na);
  IrInst* lock = LockOf(a);
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->Opcode(), 181u);
  EXPECT_EQ(lock->OperandRegType(0), kRtOri);
  // The number of the lock's operand 0 is the slot it occupies, here the first.
  EXPECT_EQ(lock->ops[0].number, 0);
  EXPECT_EQ(a->OperandRegType(1), kRtOri);
  EXPECT_EQ(lock->SourceDef(1), address) << "the lock reads through the read's address source";
  SchedNode* nl = s.LockNode(0);
  ASSERT_NE(nl, nullptr);
  EXPECT_EQ(nl->inst, lock);
  ASSERT_GE(s.group->members->size, 1u);
  EXPECT_EQ(reinterpret_cast<SchedNode*>(s.group->members->data[0]), nl) << "the lock is recorded first";
  bool readInGroup = false;
  // The read may sit in one of the group's lanes or in its member array, so both are searched.
  for (SchedNode* m : s.group->lane) readInGroup |= m == na;
  for (SchedNode* m : SchedNodes(s.group->members)) readInGroup |= m == na;
  EXPECT_TRUE(readInGroup) << "the read goes into the current group with its lock";
  EXPECT_EQ(na->cycle, s.cycle);

  // Constant 40 of the same buffer and address: the [16, 32) line grows to [16, 48).
  IrInst* b = Read(0, 40, kRtKcAl);
  b->sourceCount = 1;
  b->EnsureOperand(1);
  b->SetSourceDefRaw(1, address);
  SchedNode* nb = Node(b);
  s.LockConstRead(nb);
  EXPECT_EQ(LockOf(b), lock);
  // Growing rewrites the existing lock instruction: classData[2] is the first constant and
  // classData[0] the length. Constant 40 lies in the line at 32, next to [16, 32), so the start
  // stays 16 and the length goes from 16 to 32.
  EXPECT_EQ(lock->classData[2], 16u);
  EXPECT_EQ(lock->classData[0], 32u);
  // The chain starts at the lock's node and new users are put in at the front, which gives lock,
  // b, a.
  EXPECT_EQ(nl->nextLockUser, nb);
  EXPECT_EQ(nb->nextLockUser, na);
  EXPECT_EQ(s.LockNode(1), nullptr);

  // Another buffer takes the second slot; the snapshot shows both.
  s.LockConstRead(Node(Read(3, 70)));
  // The array has room for more slots than this target offers. SnapshotLocks marks the surplus
  // entries as free, as the check on entry 2 shows. Constant 70 rounds down to the line at 64.
  ConstLockSlot snap[kConstLockSlots];
  s.SnapshotLocks(snap);
  EXPECT_EQ(snap[0].buffer, 0);
  EXPECT_EQ(snap[1].buffer, 3);
  EXPECT_EQ(snap[1].first, 64);
  EXPECT_EQ(snap[2].buffer, -1) << "the first generation has two slots";
}

TEST_F(SchedLockRun, FitCheckSeesTheLocksAndAWrongCheckFailsCleanly) {
  Start();
  s.LockConstRead(Node(Read(1, 0)));
  s.LockConstRead(Node(Read(2, 0)));
  // Buffer 2 holds [0, 16) in the second slot. Constant 20 is in the adjoining line, so that lock
  // can grow and no further slot is needed.
  IrInst* inSecond = Read(2, 20);
  IrInst* third = Read(5, 0);
  // ConstLocksFit is asked about the consumer and looks at the constant reads among its sources,
  // so the reads themselves need no nodes here.
  SchedNode* user1 = Node(Inst(readOp, 0x1, {{inSecond, kSelIdentity}}));
  SchedNode* user2 = Node(Inst(readOp, 0x1, {{third, kSelIdentity}}));
  EXPECT_TRUE(s.ConstLocksFit(user1));
  EXPECT_FALSE(s.ConstLocksFit(user2)) << "a third buffer waits for the next clause";
  // Locking without a successful fit check does not wait or drop a lock: it ends the compile with
  // result code 3. Callers therefore have to ask ConstLocksFit first.
  EXPECT_THROW(s.LockConstRead(Node(third)), CompileExit);
  EXPECT_EQ(context->resultCode, 3u);
  EXPECT_EQ(s.LockNode(2), nullptr) << "nothing written past the target's slots";
}

TEST_F(SchedLockRun, OptionKeepsSlotZeroForTheLowConstantsUntilItIsFree) {
  Start();
  context->SetOption(161);
  SchedNode* low = Node(Read(4, 3));
  // No edge is added in this test, so the outstanding use of component x is entered by hand.
  low->usesLeft[0] = 1;
  s.LockConstRead(low);
  EXPECT_NE(s.LockNode(0), nullptr);
  // Constant 5 is a low constant and may go into slot 0 alone under option 161. It has to wait
  // although slot 1 is free.
  SchedNode* other = Node(Inst(readOp, 0x1, {{Read(6, 5), kSelIdentity}}));
  EXPECT_FALSE(s.ConstLocksFit(other)) << "slot 0 serves buffer 4";
  // A clause break releases the locks of earlier cycles.
  s.cycle = 2;
  s.ReleaseSlots();
  EXPECT_EQ(s.LockNode(0), nullptr);
  EXPECT_TRUE(s.ConstLocksFit(other));
}

// A read whose consumers are not all placed at a clause break is issued again: the clone reads
// through the lock's own address source, takes over the unplaced consumers and waits for a lock
// of the next clause.
TEST_F(SchedLockRun, AClauseBreakReissuesAReadStillNeeded) {
  Start();
  IrInst* address = Inst(readOp, 0x1);
  IrInst* r = Read(1, 20);
  r->sourceCount = 1;
  r->EnsureOperand(1);
  r->SetSourceDefRaw(1, address);
  IrInst* placedUser = Inst(readOp, 0x1, {{r, kSelIdentity}});
  IrInst* laterUser = Inst(readOp, 0x1, {{r, kSelIdentity}});
  IrInst* doneRead = Read(2, 0);
  SchedNode* nr = Node(r);
  SchedNode* nPlaced = Node(placedUser);
  SchedNode* nLater = Node(laterUser);
  SchedNode* nDone = Node(doneRead);
  const uint8_t x[4] = {1, 0, 0, 0};
  // The two edges give the read two outstanding uses of x. One is taken off below for the placed
  // consumer, which leaves one for the clone to take over.
  s.AddEdge(nr, nPlaced, 1, 0, x);
  s.AddEdge(nr, nLater, 1, 0, x);
  s.LockConstRead(nr);
  s.LockConstRead(nDone);  // no consumer left: nothing to issue again
  IrInst* lock = r->SourceDef(1);
  ASSERT_EQ(lock->Opcode(), 181u);
  // A cycle on its node is what tells the release that this consumer is already placed and must
  // keep the old read.
  nPlaced->cycle = s.cycle;
  --nr->usesLeft[0];
  --nPlaced->predsLeft;
  --nLater->predsLeft;  // the read was placed and released its consumers
  const uint32_t before = s.NodeCount();

  // Locks taken in the current cycle are not yet of an earlier one, so the cycle has to advance
  // before ReleaseSlots can drop them.
  s.cycle += 1;
  s.ReleaseSlots();
  EXPECT_EQ(s.LockNode(0), nullptr);
  EXPECT_EQ(s.LockNode(1), nullptr);
  ASSERT_EQ(s.NodeCount(), before + 1) << "one read is issued again";
  // New nodes are appended, so the old node count is the index of the clone.
  SchedNode* clone = s.NodeAt(before);
  IrInst* ci = clone->inst;
  EXPECT_NE(ci, r);
  EXPECT_EQ(ci->OperandRegType(0), kRtKcAl);
  EXPECT_EQ(ci->allocValue, 20);
  EXPECT_EQ(ConstReadBuffer(ci), 1);
  EXPECT_EQ(ci->SourceDef(1), address) << "the clone reads through the lock's address source, not the lock";
  EXPECT_EQ(laterUser->SourceDef(1), ci);
  EXPECT_EQ(placedUser->SourceDef(1), r) << "a placed consumer keeps the old read";
  EXPECT_EQ(nr->usesLeft[0], 0);
  EXPECT_EQ(clone->usesLeft[0], 1);
  // The old edge is replaced and not joined by a second one. With two edges the consumer would
  // also wait for the read that was placed long ago.
  ASSERT_EQ(nLater->in.count, 1u);
  EXPECT_EQ(nLater->in.data[0]->from, clone);
  EXPECT_EQ(nLater->predsLeft, 1) << "the consumer now waits for the clone";
  EXPECT_NE(clone->list, nullptr) << "the clone is released";
  EXPECT_EQ(clone->predsLeft, 0);
  // In the next clause the clone locks a line of its own.
  s.LockConstRead(clone);
  ASSERT_NE(s.LockNode(0), nullptr);
  EXPECT_EQ(ci->SourceDef(1), s.LockNode(0)->inst);
  EXPECT_NE(s.LockNode(0)->inst, lock);
}

// A whole block: three buffers' reads on a two-slot target, each consumer with its read and lock.
struct LockTarget : ChipInfo {
  int32_t TempRegisterLimit(CompileContext&) const override { return 16; }
  int32_t ClauseTempRegisters() const override { return 2; }
  uint32_t ConstantCacheSetCount() const override { return 2; }
  uint32_t ConstantCacheLineSize() const override { return 32; }
  uint32_t ConstBufferCount() const override { return 16; }
};

struct SchedLockBlock : SchedLock {
  LockTarget testTarget;
  ChipInfo* realTarget = nullptr;
  IrBlock* b = nullptr;
  void TearDown() override {
    // The replacement target is a member of this fixture, so the real one is put back before the
    // base teardown uses the context.
    if (realTarget) context->target = realTarget;
    context->graph = nullptr;
    SchedLock::TearDown();
  }
  void Start() {
    // Use() must run before the copies below: it sets feature 161 on the real target, and the
    // featureBits copy carries that over.
    Use();
    realTarget = context->target;
    testTarget.opcodeHwTable = realTarget->opcodeHwTable;
    testTarget.aluGroupModel = realTarget->aluGroupModel;
    testTarget.schedPolicy = realTarget->schedPolicy;
    testTarget.context = context;
    testTarget.FetchDepthLimit = 0x7FFFFFFF;
    std::memcpy(testTarget.featureBits, realTarget->featureBits, sizeof testTarget.featureBits);
    testTarget.capabilityFlags = realTarget->capabilityFlags;
    context->target = &testTarget;
    g->unusedRegs = BitVector::Create(256, context->ShaderArena());
    // Sets all 256 bits (32 bytes), so each register starts out as unused.
    std::memset(g->unusedRegs->words, 0xFF, 32);
    b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, b);
    IrBlock::AddSuccessor(g->entryBlock, b);
  }
};

TEST_F(SchedLockBlock, EveryReadIsEmittedBehindItsLockWithinTheSlots) {
  Start();
  std::vector<IrInst*> users;
  for (int32_t buffer : {1, 2, 3, 1}) {
    IrInst* r = Read(buffer, 4 * buffer);
    b->AppendInstr(r);
    IrInst* u = Inst(readOp, 0x1, {{r, kSelIdentity}});
    // Nothing reads these consumers, so they are flagged as kept live to remain in the block.
    u->flags[0] |= kIfKeptLive;
    b->AppendInstr(u);
    users.push_back(u);
  }
  ListScheduler s;
  ASSERT_NO_THROW(s.Run(g));
  std::vector<IrInst*> order;
  for (IrListNode* p = b->startMarker->next; p != b->endMarker; p = p->next) order.push_back(static_cast<IrInst*>(p));
  // An instruction that is not in the block yields order.size(). That is why positions are checked
  // against the size before they are compared with each other.
  auto at = [&](const IrInst* i) { return std::find(order.begin(), order.end(), i) - order.begin(); };
  int32_t locks = 0;
  for (IrInst* i : order) locks += i->Opcode() == 181;
  // Three is a lower bound: buffer 1 is read twice, and its second read may need another lock if a
  // clause break comes in between.
  EXPECT_GE(locks, 3) << "three buffers need three locks";
  for (IrInst* u : users) {
    // The read is looked up through the consumer after the run, because a clause break may have
    // replaced the original read by a clone.
    IrInst* r = u->SourceDef(1);
    ASSERT_LT(at(u), int64_t(order.size()));
    IrInst* lock = r->SourceDef(1);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(lock->Opcode(), 181u);
    EXPECT_LT(lock->ops[0].number, 2) << "a slot of the target";
    // The read goes with its consumer's group, the lock ahead of both.
    ASSERT_LT(at(r), int64_t(order.size()));
    EXPECT_LT(at(lock), at(r));
    EXPECT_LT(at(lock), at(u));
  }
}

TEST_F(SchedLockBlock, BufferUseCountsTheReadsWaitingForALockPerBuffer) {
  Start();
  for (int32_t buffer : {1, 2, 3, 1}) {
    IrInst* r = Read(buffer, 4 * buffer);
    b->AppendInstr(r);
    IrInst* u = Inst(readOp, 0x1, {{r, kSelIdentity}});
    u->flags[0] |= kIfKeptLive;
    b->AppendInstr(u);
  }
  struct Seen {
    int32_t steps = 0, mismatches = 0, waiting = 0;
  } seen;
  ListScheduler s;
  // Runs at each scheduler step and recounts the waiting reads per buffer from constLockList. It
  // captures nothing and gets its counters through the data pointer.
  s.stepObserver = [](const ListScheduler* s, void* data) {
    auto* seen = static_cast<Seen*>(data);
    ++seen->steps;
    int32_t perBuffer[8] = {};
    for (SchedNode* n = s->constLockList.first; n; n = SchedList::Next(n)) {
      const int32_t buffer = ConstReadBuffer(n->inst);
      if (buffer >= 0 && buffer < 8) ++perBuffer[buffer];
      ++seen->waiting;
    }
    // constUse is kept up to date step by step, so a missed increment or decrement shows up here
    // as a difference from the fresh count. Mismatches are summed and checked once after the run.
    for (int32_t k = 0; k < s->constUseCount && k < 8; ++k) seen->mismatches += s->constUse[k] != perBuffer[k];
  };
  s.stepObserverData = &seen;
  ASSERT_NO_THROW(s.Run(g));
  EXPECT_EQ(s.constUseCount, 4) << "one past the highest buffer read";
  // Without this check the comparison could pass on lists that were always empty.
  EXPECT_GT(seen.waiting, 0) << "some read waited for its lock at a step";
  EXPECT_EQ(seen.mismatches, 0);
}

// Two consumers fill the two lock slots; a third needs one of their buffers again and a third
// buffer, and it depends on the second: the clause breaks, both locks go, and its read of the
// first buffer is issued again behind a lock of the new clause.
TEST_F(SchedLockBlock, AReadStillNeededAfterTheClauseBreakIsIssuedAgainBehindANewLock) {
  Start();
  IrInst* a = Read(1, 4);
  IrInst* bRead = Read(2, 8);
  IrInst* cRead = Read(3, 12);
  for (IrInst* r : {a, bRead, cRead}) b->AppendInstr(r);
  IrInst* u1 = Inst(readOp, 0x1, {{a, kSelIdentity}});
  IrInst* u2 = Inst(readOp, 0x1, {{bRead, kSelIdentity}});
  // Reading u2 keeps this consumer behind the second one, when buffers 1 and 2 hold both slots.
  // Buffer 3 then finds no slot, which forces the break.
  IrInst* u3 = Inst(readOp, 0x1, {{a, kSelIdentity}, {cRead, kSelIdentity}, {u2, kSelIdentity}});
  for (IrInst* u : {u1, u2, u3}) {
    u->flags[0] |= kIfKeptLive;
    b->AppendInstr(u);
  }
  ListScheduler s;
  ASSERT_NO_THROW(s.Run(g));
  std::vector<IrInst*> order;
  for (IrListNode* p = b->startMarker->next; p != b->endMarker; p = p->next) order.push_back(static_cast<IrInst*>(p));
  auto at = [&](const IrInst* i) { return std::find(order.begin(), order.end(), i) - order.begin(); };
  ASSERT_LT(at(u3), int64_t(order.size()));
  // Source 1 was built as the read of buffer 1, so whatever stands there now is its replacement.
  IrInst* again = u3->SourceDef(1);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, a) << "the first buffer's read is issued again in the new clause";
  EXPECT_EQ(ConstReadBuffer(again), 1);
  EXPECT_EQ(again->allocValue, 4);
  IrInst* oldLock = a->SourceDef(1);
  IrInst* newLock = again->SourceDef(1);
  ASSERT_NE(newLock, nullptr);
  EXPECT_EQ(newLock->Opcode(), 181u);
  EXPECT_NE(newLock, oldLock);
  EXPECT_GT(at(newLock), at(u2)) << "the new lock belongs to the clause after the break";
  EXPECT_LT(at(newLock), at(again));
  EXPECT_NE(newLock->SourceDef(1), oldLock) << "the new lock reads what the old one read, not the old lock";
  EXPECT_EQ(u1->SourceDef(1), a) << "the placed consumer keeps the first read";
  // Source 2 is the read of buffer 3. Its lock and the new lock for buffer 1 serve the same
  // consumer in one clause, so they must not share a slot number.
  IrInst* lockC = u3->SourceDef(2)->SourceDef(1);
  ASSERT_NE(lockC, nullptr);
  EXPECT_NE(lockC->ops[0].number, newLock->ops[0].number) << "two slots in the new clause";
}

}  // namespace
