// Operand-read checks of a tentative ALU group: literals and inline constants, constant reads and
// their pairing, read slots with forwarding, and the bank-swizzle search.
#include <gtest/gtest.h>

#include <random>

#include "sched_fixture.h"
#include "virtual_reg.h"

namespace {

// Checks how an ALU group model charges operand reads to the group being built. A test calls Use
// to pick a target kind, then builds instructions, tries them with Fits, commits them with Place
// and looks at the counters in m->reads. Fits must leave those counters as they were; Place adds
// to them, and CloseGroup turns the placed lanes into the previous group that later reads may
// forward from. Other checks bypass the counters and hand a lane array to AssignReadSlots, or a
// hand-filled ReadSlotRecord to the swizzle search.
constexpr uint32_t kVec = kRowGroupInst | kRowAlu;
constexpr uint32_t kOne = 0x3F800000u, kHalf = 0x3F000000u, kMinusOne = 0xBF800000u;

struct OperandReads : SchedFixture {
  uint32_t aluOp = 0, queueOp = 0, litOp = 0, constOp = 0, valueOp = 0, paramOp = 0;
  AluGroupModelHw* m = nullptr;
  // Must run before m or an opcode member is used. A test may call it again for another kind,
  // which fetches the model anew, resets it and replaces the opcodes.
  void Use(uint32_t kind) {
    UseKind(kind);
    m = Model();
    m->Reset();
    aluOp = NewOp(kVec, 0, {{kFb0, 0x80}});
    // Differs from aluOp by the two kFb5 flags alone, so a different slot count for the same
    // literal comes from them.
    queueOp = NewOp(kVec, 0, {{kFb0, 0x80}, {kFb5, 0x08}, {kFb5, 0x10}});
    litOp = NewOp(0, 0, {{kFb2, 0x08}});
    constOp = NewOp(0, 0, {{kFb2, 0x08}});
    valueOp = NewOp(kVec, 0, {{kFb0, 0x80}});
  }
  IrInst* Value() { return Inst(valueOp, 0xF); }
};

struct LiteralCase {
  const char* name;
  uint32_t values[3];
  uint32_t count;
  bool queueReader;  // descriptor byte 21 flag 0x08
  // Expected reads.literalCount after Place, starting from an empty group.
  int32_t literalSlots;
};

// Slots go by value, not by component: the last row reads 3.0 through x, y and z and pays once,
// while 3.0, 4.0 and 5.0 take three slots.
const LiteralCase kLiteralCases[] = {
    {"1.0 and 0.5 are free", {kOne, kHalf, 0}, 2, false, 0},
    {"-1.0 is free", {kMinusOne, 0, 0}, 1, false, 0},
    {"-1.0 costs a slot for a queue reader", {kMinusOne, 0, 0}, 1, true, 1},
    {"three distinct values", {0x40400000u, 0x40800000u, 0x40A00000u}, 3, false, 3},
    {"a repeated value reuses its slot", {0x40400000u, 0x40400000u, 0x40400000u}, 3, false, 1},
};

TEST_F(OperandReads, LiteralsAndInlineConstants) {
  Use(7);
  for (const LiteralCase& k : kLiteralCases) {
    m->Reset();
    IrInst* l = Literal(litOp, k.values[0], k.values[1], k.values[2], 0);
    std::vector<SchedSource> src;
    const uint32_t sels[3] = {kSelXXXX, kSelYYYY, kSelZZZZ};
    // Source i reads component i of the literal, and count keeps the unused zero entries of values
    // from being read.
    for (uint32_t i = 0; i < k.count; ++i) src.push_back({l, sels[i]});
    IrInst* u = Inst(k.queueReader ? queueOp : aluOp, 0x1, src);
    ASSERT_TRUE(m->Fits(u)) << k.name;
    EXPECT_EQ(m->reads.literalCount, 0) << k.name << ": the trial keeps its slots";
    m->Place(u);
    EXPECT_EQ(m->reads.literalCount, k.literalSlots) << k.name;
  }
}

// a takes slots for 3.0, 4.0 and 5.0. b adds 6.0 and finds 3.0 again although it comes from a
// different literal instruction, which makes four. The refusal of c must leave the count at four.
TEST_F(OperandReads, FifthDistinctLiteralDoesNotFit) {
  Use(7);
  IrInst* l = Literal(litOp, 0x40400000u, 0x40800000u, 0x40A00000u, 0x40C00000u);
  IrInst* l2 = Literal(litOp, 0x41000000u, 0x40400000u, 0, 0);
  IrInst* a = Inst(aluOp, 0x1, {{l, kSelXXXX}, {l, kSelYYYY}, {l, kSelZZZZ}});
  IrInst* b = Inst(aluOp, 0x2, {{l, kSelWWWW}, {l2, kSelYYYY}});  // 6.0 new, 3.0 repeated
  IrInst* c = Inst(aluOp, 0x4, {{l2, kSelXXXX}});                 // 8.0: a fifth value
  m->Place(a);
  ASSERT_TRUE(m->Fits(b));
  m->Place(b);
  EXPECT_EQ(m->reads.literalCount, 4);
  EXPECT_FALSE(m->Fits(c));
  EXPECT_EQ(m->reads.literalCount, 4);
}

TEST_F(OperandReads, IntegerZeroLiteralSharesOneSlot) {
  Use(7);
  auto* zero = static_cast<VirtualReg*>(context->ShaderArena()->AllocZeroed(1, sizeof(VirtualReg)));
  g->zeroLiteral = zero;
  IrInst* z = Inst(constOp, 0xF, {}, kRtLiteralKi);
  // Ties z to the graph's zero literal through its destination register. The reads of x, y and z
  // from two instructions then count as one slot marked sharedZero.
  z->ops[0].reg = zero;
  IrInst* a = Inst(aluOp, 0x1, {{z, kSelXXXX}, {z, kSelYYYY}});
  IrInst* b = Inst(aluOp, 0x2, {{z, kSelZZZZ}});
  m->Place(a);
  m->Place(b);
  EXPECT_EQ(m->reads.literalCount, 1);
  EXPECT_TRUE(m->reads.literal[0].sharedZero);
}

TEST_F(OperandReads, ConstantReadsAndPairing) {
  for (uint32_t kind : {7u, 11u}) {
    Use(kind);
    IrInst* c4 = Const(constOp, 4);
    IrInst* c5 = Const(constOp, 5);
    IrInst* u = Inst(aluOp, 0x1, {{c4, kSelXXXX}, {c4, kSelZZZZ}, {c5, kSelXXXX}});
    // Three keys (4.xy, 4.zw, 5.xy) on a pairing target; three plain reads elsewhere.
    EXPECT_EQ(m->Fits(u), kind == 7) << kind;
    // 4.x and 4.y share the key 4.xy and 5.y falls under 5.xy, so a pairing target needs two keys
    // here against three for u. Neither instruction is placed, so both are tried on an empty
    // group.
    IrInst* pairs = Inst(aluOp, 0x1, {{c4, kSelXXXX}, {c4, kSelYYYY}, {c5, kSelYYYY}});
    EXPECT_TRUE(m->Fits(pairs)) << kind;
  }
  // The loop ended on kind 11; the limit of four plain reads is checked on the target without
  // pairing.
  Use(7);
  IrInst* regs[5];
  for (int32_t r = 0; r < 5; ++r) regs[r] = Const(constOp, 10 + r);
  IrInst* a = Inst(aluOp, 0x1, {{regs[0], kSelXXXX}, {regs[1], kSelXXXX}, {regs[2], kSelXXXX}});
  IrInst* b = Inst(aluOp, 0x2, {{regs[3], kSelXXXX}});
  IrInst* c = Inst(aluOp, 0x4, {{regs[4], kSelXXXX}});
  m->Place(a);
  ASSERT_TRUE(m->Fits(b));
  m->Place(b);
  EXPECT_FALSE(m->Fits(c)) << "a fifth plain constant read";
  EXPECT_EQ(m->reads.constReadCount, 4);
}

TEST_F(OperandReads, SixteenthConstantReadIsRefusedInsideTheList) {
  Use(7);
  // Known literal values that a slot already holds cost nothing, so only the list bounds them:
  // every selector byte of every source names a (register, component) read.
  const uint32_t same[4] = {0x40400000u, 0x40400000u, 0x40400000u, 0x40400000u};
  IrInst* l = Literal(litOp, 0x40400000u, 0, 0, 0);
  std::vector<IrInst*> regs;
  for (int32_t r = 0; r < 4; ++r) regs.push_back(Const(constOp, 20 + r, same, 0xF));
  // Has to be placed first: it puts 3.0 in a literal slot, and the constants below, all known to
  // be 3.0, then cost neither a new slot nor a plain constant read.
  IrInst* seed = Inst(aluOp, 0x8, {{l, kSelXXXX}});
  IrInst* twelve = Inst(aluOp, 0x1, {{regs[0], kSelIdentity}, {regs[1], kSelIdentity}, {regs[2], kSelIdentity}});
  IrInst* sixteen = Inst(aluOp, 0x2, {{regs[3], kSelIdentity}});
  // Selector 0, 1, 2, 2 names three different components, and the repeated one counts once: 12 + 3
  // = 15 fits, where the identity selector gives 12 + 4 = 16 and is refused.
  IrInst* fifteen = Inst(aluOp, 0x2, {{regs[3], MakeSelector(0, 1, 2, 2)}});
  m->Place(seed);
  ASSERT_TRUE(m->Fits(twelve));
  m->Place(twelve);
  EXPECT_EQ(m->reads.constReadCount, 12);
  EXPECT_FALSE(m->Fits(sixteen));
  EXPECT_EQ(m->reads.constReadCount, 12);
  EXPECT_EQ(m->reads.literalCount, 1);
  EXPECT_TRUE(m->Fits(fifteen));
  m->Place(fifteen);
  EXPECT_EQ(m->reads.constReadCount, 15);
}

TEST_F(OperandReads, ForwardingAndTheFourthRegisterOfAChannel) {
  Use(7);
  IrInst* p = Inst(aluOp, 0x1, {});
  m->Place(p);
  // Moves p from the current lanes to prevLane, where AssignReadSlots looks for values it can
  // forward.
  m->CloseGroup();
  ASSERT_EQ(m->prevLane[0], p);
  IrInst* same = Inst(aluOp, 0x1, {{p, kSelXXXX}});
  IrInst* other = Inst(aluOp, 0x2, {{p, kSelXXXX}});  // lane y reads x of p: channel x, not forwarded from y
  IrInst* lanes[kLaneCount] = {same, other, nullptr, nullptr, nullptr};
  ReadSlotRecord r;
  ASSERT_TRUE(AluGroupModelHw::AssignReadSlots(lanes, m->prevLane, m->prevScalar, &r));
  EXPECT_EQ(r.vecSlot[0][0], -1) << "same component forwards";
  // Vector slots are numbered three to a channel, so the first register on channel y gets slot 3 *
  // 1 + 0 = 3.
  IrInst* py = Inst(aluOp, 0x1, {{p, kSelYYYY}});
  lanes[0] = py;
  lanes[1] = nullptr;
  ASSERT_TRUE(AluGroupModelHw::AssignReadSlots(lanes, m->prevLane, m->prevScalar, &r));
  EXPECT_EQ(r.vecSlot[0][0], 3) << "another component is a register read on its channel";
  // Four distinct registers on channel x: the fourth fails before any swizzle search.
  IrInst* v[4] = {Value(), Value(), Value(), Value()};
  IrInst* three = Inst(aluOp, 0x1, {{v[0], kSelXXXX}, {v[1], kSelXXXX}, {v[2], kSelXXXX}});
  IrInst* fourth = Inst(aluOp, 0x2, {{v[3], kSelXXXX}});
  m->CloseGroup();
  m->Reset();
  m->Place(three);
  EXPECT_FALSE(m->Fits(fourth));
  // Repeats the refusal on the slot assignment itself, which shows that the channel limit causes
  // it and not the literal or constant checks of Fits.
  IrInst* lanes2[kLaneCount] = {three, fourth, nullptr, nullptr, nullptr};
  EXPECT_FALSE(AluGroupModelHw::AssignReadSlots(lanes2, m->prevLane, m->prevScalar, &r));
}

// The four-lane dot product reads two sources per lane; a lane whose two sources name one value
// and component reads it once, as the emitter encodes it.
TEST_F(OperandReads, AFourLaneDotProductLaneReadingOneValueTwiceTakesOneRead) {
  Use(7);
  Shape(268, kVec, 3, {{kFb0, 0x80}});
  IrInst* v[4] = {Value(), Value(), Value(), Value()};
  std::vector<SchedSource> src;
  // Sources come in pairs, one pair per lane: lane l reads component l of v[l] through both, so
  // each lane stays on its own channel.
  for (uint32_t l = 0; l < 4; ++l) {
    const uint32_t sel = MakeSelector(uint8_t(l), uint8_t(l), uint8_t(l), uint8_t(l));
    src.push_back({v[l], sel});
    src.push_back({v[l], sel});
  }
  IrInst* dot = Inst(268, 0xF, src);
  IrInst* lanes[kLaneCount] = {dot, dot, dot, dot, nullptr};
  ReadSlotRecord r;
  ASSERT_TRUE(AluGroupModelHw::AssignReadSlots(lanes, m->prevLane, m->prevScalar, &r));
  for (uint32_t l = 0; l < 4; ++l) {
    EXPECT_EQ(r.vecSlot[l][0], int32_t(3 * l)) << "lane " << l << ": the first register read on its channel";
    EXPECT_EQ(r.vecSlot[l][1], -1) << "lane " << l << ": the second read of the same value is shared";
    EXPECT_EQ(r.vecSlot[l][2], -1) << "lane " << l;
  }
}

TEST_F(OperandReads, SwizzleRulesOfTheScalarLaneAndParamReads) {
  ReadSlotRecord r{};
  for (auto& lane : r.vecSlot)
    for (int32_t& s : lane) s = -1;
  // Lane t with two constants reads its register only in cycle 2.
  r.scalarConstCount = 2;
  // Slot 0 is tried in each operand position. An option passes exactly when its table puts that
  // position in cycle 2, because the two constants take up cycles 0 and 1.
  for (int32_t p = 0; p < 3; ++p) {
    for (int32_t& s : r.scalarSlot) s = -1;
    r.scalarSlot[p] = 0;
    int32_t none[4] = {0, 0, 0, 0};
    for (int32_t option = 0; option < 4; ++option)
      EXPECT_EQ(AluGroupModelHw::CheckBankSwizzle(option, &r, none), kScalarSwizzleCycles[option][p] == 2)
          << "position " << p << " option " << option;
  }
  // An LDS_PARAM read of x must land in cycle 0, of another component in cycle 1.
  r.scalarConstCount = 0;
  for (int32_t& s : r.scalarSlot) s = -1;
  r.vecSlot[0][1] = kSlotParamX;
  int32_t out[5];
  ASSERT_TRUE(AluGroupModelHw::FindBankSwizzle(&r, out));
  EXPECT_EQ(kVectorSwizzleCycles[out[0]][1], 0);
  r.vecSlot[0][1] = kSlotParamOther;
  ASSERT_TRUE(AluGroupModelHw::FindBankSwizzle(&r, out));
  EXPECT_EQ(kVectorSwizzleCycles[out[0]][1], 1);
  // Two lanes reading LDS_PARAM x in different positions cannot both take cycle 0 of channel x
  // with another register there.
  r.vecSlot[0][1] = kSlotParamX;
  // Slots 0, 1 and 2 are three registers of channel x, which delivers one per cycle. Lane y
  // therefore fills all three cycles of that channel, including cycle 0, which the param read of
  // lane x needs.
  r.vecSlot[1][0] = 0;
  r.vecSlot[1][1] = 1;
  r.vecSlot[1][2] = 2;
  EXPECT_FALSE(AluGroupModelHw::FindBankSwizzle(&r, out));
}

// Brute-force check of a swizzle choice: no channel delivers two registers in one cycle.
bool SwizzleIsSound(const ReadSlotRecord& r, const int32_t* out) {
  // Indexed by cycle and channel; holds the slot delivered there, or -1 while free.
  int32_t grid[3][4];
  for (auto& row : grid)
    for (int32_t& c : row) c = -1;
  auto take = [&](int32_t cycle, int32_t slot) {
    // Slots below 12 lie three to a channel, those from 12 on one to a channel: slot 7 is on
    // channel 2, slot 13 on channel 1. Taking the same slot again in the same cycle is a shared
    // read and succeeds.
    int32_t ch = slot < 12 ? slot / 3 : slot - 12;
    if (grid[cycle][ch] != -1 && grid[cycle][ch] != slot) return false;
    grid[cycle][ch] = slot;
    return true;
  };
  for (int32_t p = 0; p < 3; ++p) {
    int32_t cycle = kScalarSwizzleCycles[out[4]][p];
    // In lane t the constants occupy the first scalarConstCount cycles, so a register read landing
    // in one of them is unsound even if its channel is free.
    if (r.scalarSlot[p] >= 0 && (cycle < r.scalarConstCount || !take(cycle, r.scalarSlot[p]))) return false;
  }
  for (int32_t l = 0; l < 4; ++l)
    for (int32_t p = 0; p < 3; ++p)
      if (r.vecSlot[l][p] >= 0 && !take(kVectorSwizzleCycles[out[l]][p], r.vecSlot[l][p])) return false;
  return true;
}

TEST_F(OperandReads, AcceptedRandomGroupsHaveASoundSwizzleAndTrialsLeaveCounts) {
  Use(7);
  // A fixed seed and plain remainders, with no library distributions, give the same groups on
  // every run and platform.
  std::mt19937 rng(20261216);
  IrInst* values[6];
  for (IrInst*& v : values) v = Value();
  IrInst* c0 = Const(constOp, 2);
  // The z component is 1.0, an inline constant, so reads of this literal mix free values with ones
  // that need a slot.
  IrInst* lit = Literal(litOp, 0x40400000u, 0x40800000u, kOne, 0x41000000u);
  IrInst* pool[8] = {values[0], values[1], values[2], values[3], values[4], values[5], c0, lit};
  uint32_t accepted = 0, refused = 0;
  for (int32_t round = 0; round < 300; ++round) {
    m->Reset();
    for (int32_t n = 0; n < 6; ++n) {
      uint32_t mask = 1u << (rng() % 4);
      std::vector<SchedSource> src;
      uint32_t count = 1 + rng() % 3;
      for (uint32_t s = 0; s < count; ++s) {
        uint32_t c = rng() % 4;
        src.push_back({pool[rng() % 8], MakeSelector(uint8_t(c), uint8_t(c), uint8_t(c), uint8_t(c))});
      }
      IrInst* u = Inst(aluOp, mask, src);
      int32_t consts = m->reads.constReadCount, lits = m->reads.literalCount;
      bool fits = m->Fits(u);
      EXPECT_EQ(m->reads.constReadCount, consts);
      EXPECT_EQ(m->reads.literalCount, lits);
      // A refused instruction is dropped and the next one is tried against the same, unchanged
      // group.
      if (!fits) {
        ++refused;
        continue;
      }
      ++accepted;
      m->Place(u);
      ReadSlotRecord r;
      int32_t out[5];
      ASSERT_TRUE(AluGroupModelHw::AssignReadSlots(m->lane, m->prevLane, m->prevScalar, &r));
      ASSERT_TRUE(AluGroupModelHw::FindBankSwizzle(&r, out));
      EXPECT_TRUE(SwizzleIsSound(r, out)) << "round " << round;
    }
    m->CloseGroup();
  }
  // Guards against a vacuous pass: of 1800 trials, more than one per round on average must be
  // accepted, and at least one refused.
  EXPECT_GT(accepted, 300u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
