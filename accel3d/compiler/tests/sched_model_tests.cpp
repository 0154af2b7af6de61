// The ALU-group models: lane classes and fits per generation, clause slots, forwarding and the
// heuristics' tables.
#include <gtest/gtest.h>

#include "sched_fixture.h"
#include "sched_node.h"

namespace {

// Feeds hand-shaped instructions to the ALU-group model and checks where they land and what they
// cost. The usual path is Fits, which tries an instruction without changing the lanes, then Place,
// which fills them, then CloseGroup, which charges the clause for the group and leaves its results
// in prevLane for the next one. Reset starts a test or a loop pass from an empty clause. The
// remaining tests cover the heuristics' score, bounds and driver values, and the simpler model
// with one instruction per group.
constexpr uint32_t kVec = kRowGroupInst | kRowAlu;                   // class 4 (unit class 0)
constexpr uint32_t kScalarOnly = kRowGroupInst | kRowAlu | kRowScalarOnly;
constexpr uint32_t kNoLaneRow = kRowGroupInst;                       // class 1
const std::pair<uint32_t, uint8_t> kAluDesc{kFb0, 0x80};

// Bits 0 to 3 stand for x to w and bit 4 for t. One instruction can own several lanes: a double
// writing zw gives 0xC, and an instruction that fills the whole group gives 0x1F.
uint32_t LaneMask(const AluGroupModelHw* m, const IrInst* i) {
  uint32_t mask = 0;
  for (uint32_t l = 0; l < kLaneCount; ++l)
    if (m->lane[l] == i) mask |= 1u << l;
  return mask;
}

struct FitCase {
  const char* name;
  uint32_t kind;
  uint32_t candidateRow, candidateUnit, candidateMask;
  uint32_t opcode;           // 0: a free opcode
  bool byte21Queue;          // descriptor byte 21 flag 0x08
  uint32_t occupantMask;     // components an earlier plain vector instruction writes (0: empty group)
  // Slots already used in the clause, which holds 128. A queue op needs 8 of them, so it fits
  // after 120 (120 + 8 = 128) but not after 121.
  int32_t clauseSlotsBefore;
  bool fits;
  uint32_t lanes;            // lanes the candidate takes once placed (bit 4 = t)
  // Expected kIfScalarLane after the trial. It is set where a vector instruction has to fall back
  // to t, and not for a scalar-only instruction, which belongs there anyway.
  bool scalarFlag;
};

// Lane classes: 0 row without the group bit, 1 no lane, 2 scalar only, 3 dot, 4 vector, 5 double,
// 6 queue op, 7 replicated scalar op (third generation).
const FitCase kFitCases[] = {
    {"no-lane fits a full group", 7, kNoLaneRow, 0, 0x1, 0, false, 0xF, 0, true, 0, false},
    {"non-ALU into an empty group fills five", 7, 0, 0, 0x1, 0, false, 0, 0, true, 0x1F, false},
    {"non-ALU refused beside another", 7, 0, 0, 0x1, 0, false, 0x1, 0, false, 0, false},
    {"vector x free", 7, kVec, 0, 0x1, 0, false, 0x2, 0, true, 0x1, false},
    {"vector falls back to t, gen 1", 7, kVec, 0, 0x1, 0, false, 0x1, 0, true, 0x10, true},
    {"vector falls back to t, gen 2", 11, kVec, 0, 0x1, 0, false, 0x1, 0, true, 0x10, true},
    {"vector never to t on gen 3", 13, kVec, 0, 0x1, 0, false, 0x1, 0, false, 0, false},
    {"two components never to t", 7, kVec, 0, 0x3, 0, false, 0x1, 0, false, 0, false},
    {"double writing zw takes z and w", 7, kVec, 10, 0xC, 0, false, 0, 0, true, 0xC, false},
    {"double writing xy beside z", 7, kVec, 10, 0x3, 0, false, 0x4, 0, true, 0x3, false},
    {"dot product takes x..w", 7, kVec, 3, 0x1, 0, false, 0, 0, true, 0xF, false},
    {"dot product refused beside w", 7, kVec, 3, 0x1, 0, false, 0x8, 0, false, 0, false},
    {"scalar only takes t", 7, kScalarOnly, 0, 0x1, 0, false, 0x1, 0, true, 0x10, false},
    {"gen 3 scalar op takes x..z", 13, kScalarOnly, 0, 0x1, 0, false, 0, 0, true, 0x7, false},
    {"gen 3 scalar op writing w takes x..w", 13, kScalarOnly, 0, 0x9, 0, false, 0, 0, true, 0xF, false},
    {"gen 3 opcode 250 takes all four", 13, kScalarOnly, 0, 0x1, 250, false, 0, 0, true, 0xF, false},
    {"gen 3 opcode 253 refused beside w", 13, kScalarOnly, 0, 0x1, 253, false, 0x8, 0, false, 0, false},
    {"queue op with 8 slots left", 7, kVec, 0, 0x1, 0, true, 0, 120, true, 0x1, false},
    {"queue op with 7 slots left", 7, kVec, 0, 0x1, 0, true, 0, 121, false, 0, false},
};

struct ModelFits : SchedFixture, ::testing::WithParamInterface<FitCase> {};

TEST_P(ModelFits, PlacesAsTheLaneClassSays) {
  const FitCase& k = GetParam();
  UseKind(k.kind);
  AluGroupModelHw* m = Model();
  ASSERT_NE(m, nullptr);
  // Reset clears the clause count, so the slots are added after it.
  m->Reset();
  m->AddClauseSlots(k.clauseSlotsBefore);
  if (k.occupantMask) {
    uint32_t op = NewOp(kVec, 0, {kAluDesc});
    IrInst* occupant = Inst(op, k.occupantMask);
    ASSERT_TRUE(m->Fits(occupant));
    m->Place(occupant);
  }
  // Rows that test a particular opcode, 250 or 253, reshape that opcode; the others get a new one,
  // so they do not affect each other.
  uint32_t op = k.opcode ? k.opcode : NewOp(0);
  // The two lists are named because a conditional expression cannot choose between bare braced
  // lists.
  std::initializer_list<std::pair<uint32_t, uint8_t>> queue = {kAluDesc, {kFb5, 0x08}};
  std::initializer_list<std::pair<uint32_t, uint8_t>> plain = {kAluDesc};
  Shape(op, k.candidateRow, k.candidateUnit, k.byte21Queue ? queue : plain);
  IrInst* candidate = Inst(op, k.candidateMask);
  IrInst* before[kLaneCount];
  for (uint32_t l = 0; l < kLaneCount; ++l) before[l] = m->lane[l];
  EXPECT_EQ(m->Fits(candidate), k.fits);
  // A trial leaves the lanes as they were.
  for (uint32_t l = 0; l < kLaneCount; ++l) EXPECT_EQ(m->lane[l], before[l]) << l;
  // The trial does leave one trace, this flag on the instruction, and Place relies on it to choose
  // t.
  EXPECT_EQ((candidate->flags[0] & kIfScalarLane) != 0, k.scalarFlag);
  // Place expects an instruction that fits, so refused rows end here.
  if (!k.fits) return;
  m->Place(candidate);
  EXPECT_EQ(LaneMask(m, candidate), k.lanes);
}

// Test names may not contain spaces, so the row index is used. The row's own text appears just in
// the table.
INSTANTIATE_TEST_SUITE_P(Table, ModelFits, ::testing::ValuesIn(kFitCases),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return "case" + std::to_string(info.index); });

struct AluModel : SchedFixture {};

TEST_F(AluModel, ScalarMarkOfAnEarlierTrialDoesNotSendTheNextPlacementToT) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  m->Reset();
  uint32_t op = NewOp(kVec, 0, {kAluDesc});
  IrInst* a = Inst(op, 0x1);
  IrInst* b = Inst(op, 0x1);
  IrInst* t = Inst(NewOp(kScalarOnly, 0, {kAluDesc}), 0x1);
  m->Place(a);
  ASSERT_TRUE(m->Fits(b));
  // The trial marks b for t because x is taken, but b is never placed in this group. The mark is
  // therefore stale when the next group starts, and Fits has to decide it afresh.
  ASSERT_TRUE(b->flags[0] & kIfScalarLane);
  m->CloseGroup();
  // Next group: t is taken and x is free; b must go to x, not over the occupant of t.
  m->Place(t);
  ASSERT_TRUE(m->Fits(b));
  m->Place(b);
  EXPECT_EQ(m->lane[kLaneT], t);
  EXPECT_EQ(m->lane[kLaneX], b);
}

// A fresh model keeps the last group's results readable, and a reset keeps that switch.
TEST_F(AluModel, ForwardingIsOnFromConstructionAndTheSwitchDecidesWhatAClosedGroupLeaves) {
  UseKind(7);
  AluGroupModelHw fresh(*context, static_cast<ChipInfoGen1*>(context->target));
  uint32_t op = NewOp(kVec, 0, {kAluDesc});
  for (const bool on : {true, false}) {
    // The first pass uses the constructor's setting untouched. The switch comes before Reset, so
    // the second pass also shows that a reset does not turn forwarding back on.
    if (!on) fresh.SetForwarding(false);
    fresh.Reset();
    IrInst* one = Inst(op, 0x1);
    ASSERT_TRUE(fresh.Fits(one));
    fresh.Place(one);
    fresh.CloseGroup();
    EXPECT_EQ(fresh.prevLane[0], on ? one : nullptr) << "forwarding " << on;
  }
}

TEST_F(AluModel, ClauseEndsAt121SlotsWithRoomStillTo128) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  m->Reset();
  uint32_t op = NewOp(kVec, 0, {kAluDesc});
  // 118 + 2 = 120 stays below 121, so the clause remains open and its results can be forwarded.
  // The next group brings it to 124, which ends the clause: the count returns to 0 and prevLane is
  // emptied, since nothing is forwarded across the break.
  m->AddClauseSlots(118);
  IrInst* two = Inst(op, 0x3);
  m->Place(two);
  m->CloseGroup();
  EXPECT_EQ(m->clauseSlots, 120);
  EXPECT_EQ(m->prevLane[0], two);
  EXPECT_TRUE(m->ClauseHasRoom(8));
  EXPECT_FALSE(m->ClauseHasRoom(9));
  IrInst* four = Inst(op, 0xF);
  m->Place(four);
  m->CloseGroup();
  EXPECT_EQ(m->clauseSlots, 0);
  EXPECT_EQ(m->prevLane[0], nullptr);
  // The next group opens the new clause.
  IrInst* next = Inst(op, 0x1);
  m->Place(next);
  EXPECT_TRUE(next->flags[0] & kIfClauseStart);
}

TEST_F(AluModel, SlotCostsOfLanesLiteralsAndOption158) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  uint32_t op = NewOp(kVec, 0, {kAluDesc});
  uint32_t litOp = NewOp(0, 0, {{kFb2, 0x08}});
  // Lanes cost one slot each, literals one slot per two, option 158 five per group.
  struct Case {
    uint32_t literals;
    bool option158;
    int32_t slots;
  } cases[] = {{0, false, 1}, {1, false, 2}, {2, false, 2}, {3, false, 3}, {4, false, 4}, {0, true, 5}, {3, true, 7}};
  const uint32_t sels[4] = {kSelXXXX, kSelYYYY, kSelZZZZ, kSelWWWW};
  for (const Case& k : cases) {
    m->Reset();
    if (k.option158) {
      context->SetOption(158);
      context->target->SetFeature(158);
    } else {
      context->ClearOption(158);
    }
    // Four different values, so the literal count must equal the number of components read.
    IrInst* l = Literal(litOp, 0x40400000u, 0x40800000u, 0x40A00000u, 0x40C00000u);  // 3, 4, 5, 6
    std::vector<SchedSource> src;
    // One instruction reads at most three of the literals here. The fourth is read by a second
    // instruction in lane y, which adds a lane: 2 lanes + 2 slots for 4 literals = 4.
    for (uint32_t i = 0; i < k.literals && i < 3; ++i) src.push_back({l, sels[i]});
    IrInst* u = Inst(op, 0x1, src);
    ASSERT_TRUE(m->Fits(u)) << k.literals;
    m->Place(u);
    if (k.literals == 4) {
      IrInst* v = Inst(op, 0x2, {{l, sels[3]}});
      ASSERT_TRUE(m->Fits(v));
      m->Place(v);
    }
    // Checked before the group is closed, while the reads still belong to it. Odd counts round up:
    // 3 literals take 2 slots, giving 1 + 2 = 3, or 5 + 2 = 7 with option 158.
    EXPECT_EQ(m->reads.literalCount, int32_t(k.literals));
    m->CloseGroup();
    EXPECT_EQ(m->clauseSlots, k.slots) << k.literals << " literals, option " << k.option158;
  }
}

TEST_F(AluModel, OnlyLaneXOfADotProductForwards) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  uint32_t dot = NewOp(kVec, 3, {kAluDesc});
  Shape(26, kVec, 3, {kAluDesc});
  for (uint32_t op : {dot, 26u}) {
    m->Reset();
    IrInst* d = Inst(op, 0x1);
    m->Place(d);
    m->CloseGroup();
    EXPECT_EQ(m->prevLane[0], d);
    // A dot product occupies x to w but leaves its result in prevLane for x alone. Opcode 26,
    // though shaped the same way, leaves it in all four.
    for (uint32_t l = 1; l < 4; ++l) EXPECT_EQ(m->prevLane[l], op == 26 ? d : nullptr) << op << " lane " << l;
  }
}

TEST_F(AluModel, ShortProgramBoundsStopAtEightFetches) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  // A program without fetches does not count as short, however small it is.
  EXPECT_FALSE(m->IsShortProgram(5, 0, 0));
  // fetchB 12 uses k = 8: T1 142, T2 44.
  EXPECT_TRUE(m->IsShortProgram(142 + 44 + 12, 44, 12));
  // The second and third arguments are taken off the first before the comparison, so this leaves
  // 143 against a bound of 142. The next check leaves 0 there but fails on 45 against 44.
  EXPECT_FALSE(m->IsShortProgram(143 + 44 + 12, 44, 12));
  EXPECT_FALSE(m->IsShortProgram(12 + 45, 45, 12));
  EXPECT_TRUE(m->IsShortProgram(10 + 3 + 1, 3, 1));
  EXPECT_FALSE(m->IsShortProgram(11 + 3 + 1, 3, 1));
}

TEST_F(AluModel, PressureScoreClampsItsIndices) {
  // Below the lowest index: i1..i4 = 1; far above: 25, 10, 20, 10.
  double low = -4.1629972f + double(-2.3566523f) + double(-3.3028586f) + double(-0.9607005f) - double(2.2422519f);
  // The terms are added as doubles although the table values are floats, because adding in float
  // would round differently. The sums come to about -13.03 and 13.40.
  double high = double(2.8272593f) + double(3.988984f) + double(4.9271855f) + double(3.9019728f) - double(2.2422519f);
  EXPECT_DOUBLE_EQ(PressureScore(0, 0, 0, 0), low);
  EXPECT_DOUBLE_EQ(PressureScore(-5, 1, -100, -3), low);
  EXPECT_DOUBLE_EQ(PressureScore(1000, 1, 100000, 1000), high);
  EXPECT_LT(low, 0.0);
  EXPECT_GT(high, 0.0);
  // W3[6] is given by its bit pattern.
  float w3at6;
  uint32_t bits = 0x3ED408F2u;
  std::memcpy(&w3at6, &bits, 4);
  // Raising just the first argument to 6 changes the third term and leaves the other three at
  // their lowest entries.
  double expect = double(-4.1629972f) + double(-2.3566523f) + double(w3at6) + double(-0.9607005f) - double(2.2422519f);
  EXPECT_DOUBLE_EQ(PressureScore(6, 0, 0, 0), expect);
}

TEST_F(AluModel, PressureOrderRulesAndRetrySwitches) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  g->shaderType = 0;
  // For shader type 0, 85 is the first value of the third argument that is enough by itself. The
  // other rule is met here with 9 as first and fourth argument.
  EXPECT_TRUE(m->PreferPressureOrder(0, 0, 85, 0, 0, nullptr));
  EXPECT_FALSE(m->PreferPressureOrder(0, 0, 84, 0, 0, nullptr));
  EXPECT_TRUE(m->PreferPressureOrder(9, 0, 0, 9, 0, nullptr));
  g->shaderType = 1;
  // With a5 = 9 the products are 45 > 10 and 36 > 33, so all three conditions hold, the last two
  // by way of a5.
  EXPECT_TRUE(m->PreferPressureOrder(0, 10, 33, 0, 9, nullptr));  // a3 > 32, 5 a5 > a2, 4 a5 > a3
  context->retry.s51 = true;
  EXPECT_TRUE(m->PreferPressureOrder(0, 0, 0, 0, 0, nullptr));
  // s51 is still set, and the arguments are ones that were accepted above, so the refusal shows
  // that s52 overrides both.
  context->retry.s52 = true;
  EXPECT_FALSE(m->PreferPressureOrder(0, 10, 33, 0, 9, nullptr));
}

TEST_F(AluModel, EstimatesAndDriverValues) {
  UseKind(7);
  AluGroupModelHw* m = Model();
  // The estimate is at least the larger of the vector and scalar counts, and flexible instructions
  // fill the lanes left over. With 1, 3 and 7, (7 + 4 + 3) / 5 would round down to 2, so 3 stands;
  // with 8 the division itself gives 3.
  struct Case {
    int32_t v, s, f, estimate;
  } cases[] = {{6, 1, 2, 6}, {6, 1, 5, (5 + 24 + 1) / 5}, {1, 3, 7, 3}, {1, 3, 8, (8 + 4 + 3) / 5}, {0, 0, 0, 0}};
  for (const Case& k : cases) {
    m->vectorReady = k.v;
    m->scalarReady = k.s;
    m->flexibleReady = k.f;
    EXPECT_EQ(m->GroupEstimate(), k.estimate) << k.v << " " << k.s << " " << k.f;
  }
  // Without a control record the model answers with its defaults, 4 and 60.
  EXPECT_EQ(m->PressureFetchBatch(), 4);
  EXPECT_EQ(m->PressureRegisterLimit(), 60);
  EXPECT_FALSE(m->HasDriverMask());
  ShaderControlRecord control{};
  control.maskTableFollows = 1;
  control.maskWords[2] = 0x10;
  control.pressureFetchBatch = 6;
  control.pressureRegisterLimit = 40;
  m->control = &control;
  EXPECT_EQ(m->PressureFetchBatch(), 6);
  EXPECT_EQ(m->PressureRegisterLimit(), 40);
  EXPECT_TRUE(m->HasDriverMask());
  // 0x10 in word 2 is bit 4, so bit 5 is clear. Word 40 answers false as well.
  EXPECT_TRUE(m->DriverMaskBit(2, 4));
  EXPECT_FALSE(m->DriverMaskBit(2, 5));
  EXPECT_FALSE(m->DriverMaskBit(40, 4));
  // The record is a local of this test, so the model must let go of it before the test returns.
  m->control = nullptr;
}

TEST_F(AluModel, IlModelMakesOneGroupPerInstruction) {
  UseKind(7);
  AluGroupModelIl il(*context, context->target);
  uint32_t op = NewOp(kVec, 0, {kAluDesc});
  IrInst* a = Inst(op, 0x1);
  IrInst* b = Inst(op, 0x2);
  IrInst* rider = Inst(op, 0x1);
  rider->flags[0] |= kIfNoLane;
  EXPECT_TRUE(il.Fits(a));
  il.Place(a);
  EXPECT_TRUE(il.IsGroupFull());
  // b writes another component and would share a group in the hardware model. Here one instruction
  // fills the group, and just an instruction marked kIfNoLane may still join it.
  EXPECT_FALSE(il.Fits(b));
  EXPECT_TRUE(il.Fits(rider));
  il.CloseGroup();
  EXPECT_TRUE(il.Fits(b));
  EXPECT_EQ(il.RegisterBudget(), 1024);
  SchedPolicyIl policy(*context);
  SchedNode n;
  n.inst = a;
  n.cycle = 3;
  policy.NoteScheduled(&n);
  EXPECT_FALSE(policy.AtLimit());
}

}  // namespace
