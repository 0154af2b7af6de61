// ALU pairing: scores, operand groups, the merge bound and the shape rules, each checked against
// the evaluator's meaning of the graph before and after.
#include <algorithm>

#include "component_pass_fixture.h"

namespace {

constexpr uint32_t kOpAdd = 17;
constexpr uint32_t kOpMul = 18;

struct PairingTest : ComponentPassTest {
  void GroupCase(uint32_t xyzCount, bool option70, bool merged);
  void ShapeCase(bool clampDiffers);
  void Run() {
    ListUses();
    g->flags[0] |= kGraphUseLists;
    g->Pass24();
  }
  uint32_t Count(uint32_t opcode) {
    uint32_t n = 0;
    for (IrListNode* m = body->startMarker->next; m != body->endMarker; m = m->next)
      if (static_cast<IrInst*>(m)->Opcode() == opcode) ++n;
    return n;
  }
};

// Multiplies writing x, y and z of a * b (a read differently by each), and one writing w of a * d: every (xyz, w) pair needs the
// one group {b.xyz, d.w}; two xyz multiplies never fit four lanes.
void PairingTest::GroupCase(uint32_t xyzCount, bool option70, bool merged) {
  {
    if (option70) {
      context->SetOption(70);
      context->target->featureBits[70 / 32] |= 1u << (70 % 32);
    } else {
      context->ClearOption(70);
    }
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* d = Input();
    std::vector<IrInst*> xyz;
    // Every two of these read a in at least two lanes differently, so no two share lanes.
    for (uint32_t k = 0; k < xyzCount; ++k) {
      const uint32_t p = k % 4, q = k / 4;
      xyz.push_back(Op(kOpMul, kWriteXYZ, {{a, MakeSelector(p, q, (p + q) % 4, 4)}, {b}}));
      Root(Op(48, kWriteXYZ, {{xyz.back()}}, kTypeOutput));
    }
    IrInst* w = Op(kOpMul, kWriteW, {{a}, {d}});
    IrInst* reader = Root(Op(48, kWriteX, {{w, MakeSelector(3, 4, 4, 4)}}, kTypeOutput));
    const auto before = Meanings();
    Run();
    EXPECT_EQ(Meanings(), before);
    EXPECT_EQ(g->pairedMerges, merged ? 1u : 0u);
    if (!merged) {
      EXPECT_EQ(Count(kOpAdd), 0u) << "no group is made for a pair that is not merged";
      EXPECT_EQ(reader->SourceDef(1), w);
      return;
    }
    IrInst* f = reader->SourceDef(1);
    EXPECT_EQ(f->DestMask(), kWriteAll);
    EXPECT_EQ(std::count(xyz.begin(), xyz.end(), f), 1);
    EXPECT_EQ(reader->GetOperandSwizzle(1), MakeSelector(3, 4, 4, 4));
    IrInst* group = f->SourceDef(2);
    ASSERT_EQ(group->Opcode(), kOpAdd);
    EXPECT_EQ(group->SourceDef(1)->Opcode(), 157u);
    EXPECT_EQ(group->SourceDef(2)->Opcode(), 157u);
    EXPECT_EQ(f->GetOperandSwizzle(2), kSelIdentity);
  }
}
TEST_F(PairingTest, OneGroupForOnePairScoresBelowZero) { GroupCase(1, false, false); }
TEST_F(PairingTest, SevenSharesOfAGroupAreNotEnough) { GroupCase(7, false, false); }
TEST_F(PairingTest, EightSharesOfAGroupMakeTheMerge) { GroupCase(8, false, true); }
TEST_F(PairingTest, WOnlyNeverPairsWithOption70) { GroupCase(8, true, false); }

// Additions with both operand definitions in common need no group (1000): the second moves to a
// free lane and its reader follows.
TEST_F(PairingTest, SharedOperandsMergeIntoFreeLanes) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* first = Op(kOpAdd, kWriteX, {{a}, {b, MakeSelector(2, 4, 4, 4)}});
  IrInst* second = Op(kOpAdd, kWriteX, {{a, MakeSelector(3, 4, 4, 4)}, {b}});
  IrInst* r1 = Root(Op(48, kWriteX, {{first}}, kTypeOutput));
  IrInst* r2 = Root(Op(48, kWriteXY, {{second, MakeSelector(0, 0, 4, 4)}}, kTypeOutput));
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  EXPECT_EQ(g->pairedMerges, 1u);
  EXPECT_EQ(first->DestMask(), kWriteXY);
  EXPECT_EQ(first->GetOperandSwizzle(1), MakeSelector(0, 3, 4, 4));
  EXPECT_EQ(first->GetOperandSwizzle(2), MakeSelector(2, 0, 4, 4));
  EXPECT_EQ(r1->SourceDef(1), first);
  EXPECT_EQ(r2->SourceDef(1), first);
  EXPECT_EQ(r2->GetOperandSwizzle(1), MakeSelector(1, 1, 4, 4));
  EXPECT_EQ(Count(kOpAdd), 1u);
}

void PairingTest::ShapeCase(bool clampDiffers) {
  {
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* first = Op(kOpAdd, kWriteX, {{a}, {b}});
    IrInst* second = Op(kOpAdd, kWriteY, {{a}, {b}});
    if (clampDiffers) second->clamp = 1;
    else second->outputScale = 1;
    Root(Op(48, kWriteX, {{first}}, kTypeOutput));
    Root(Op(48, kWriteY, {{second}}, kTypeOutput));
    const auto before = Meanings();
    Run();
    EXPECT_EQ(Meanings(), before);
    EXPECT_EQ(g->pairedMerges, 0u);
    EXPECT_EQ(Count(kOpAdd), 2u);
  }
}
TEST_F(PairingTest, DifferentClampNeverPairs) { ShapeCase(true); }
TEST_F(PairingTest, DifferentOutputScaleNeverPairs) { ShapeCase(false); }

// Nine groups of four single-component additions could make 27 merges; a run makes 24. Each group
// has its own clamp and output scale, so no pair crosses groups; few readers come after all the
// additions so that the pairs among the additions fall within the collection budget.
TEST_F(PairingTest, TheTwentyFifthMergeIsNotMade) {
  const uint32_t masks[4] = {kWriteX, kWriteY, kWriteZ, kWriteW};
  std::vector<IrInst*> in, adds;
  for (uint32_t q = 0; q < 18; ++q) in.push_back(Input());
  for (uint32_t q = 0; q < 9; ++q)
    for (uint32_t m : masks) {
      IrInst* add = Op(kOpAdd, m, {{in[2 * q]}, {in[2 * q + 1]}});
      add->clamp = q % 2;
      add->outputScale = int32_t(q / 2) - 2;
      adds.push_back(add);
    }
  for (uint32_t k = 0; k < adds.size(); k += 3) {
    Src s[3];
    for (uint32_t j = 0; j < 3; ++j) {
      const uint32_t c = (k + j) % 4;
      s[j] = {adds[k + j], MakeSelector(c, 4, 4, 4)};
    }
    Root(Op(19, kWriteX, {s[0], s[1], s[2]}, kTypeOutput));
  }
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  EXPECT_EQ(g->pairedMerges, 24u);
  EXPECT_EQ(Count(kOpAdd), 36u - 24u);
}

// Partial writes: the last source is the previous value, whose unwritten lanes pass through in
// place (the trailing selector names the ones wanted).
IrInst* Over(IrInst* i) {
  i->SetFlag(kInstTrailingSource);
  return i;
}
constexpr uint32_t kPassZ = MakeSelector(4, 4, 2, 4), kPassW = MakeSelector(4, 4, 4, 3);

// Two partial writes over one previous value share it: one instruction writes both lanes and
// passes the wanted one through; no group is made.
TEST_F(PairingTest, PartialWritesOverOneValueShareIt) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* p = Input();
  IrInst* first = Over(Op(kOpMul, kWriteX, {{a}, {b}, {p, kPassZ}}));
  IrInst* second = Over(Op(kOpMul, kWriteY, {{a, MakeSelector(4, 2, 4, 4)}, {b}, {p, kPassZ}}));
  IrInst* r1 = Root(Op(48, kWriteXZ, {{first}}, kTypeOutput));
  IrInst* r2 = Root(Op(48, kWriteXY, {{second, MakeSelector(1, 2, 4, 4)}}, kTypeOutput));
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  EXPECT_EQ(g->pairedMerges, 1u);
  EXPECT_EQ(first->DestMask(), kWriteXY);
  EXPECT_EQ(first->TrailingSourceDef(), p);
  EXPECT_EQ(first->sourceCount, 3u);
  EXPECT_EQ(r1->SourceDef(1), first);
  EXPECT_EQ(r2->SourceDef(1), first);
  EXPECT_EQ(Count(kOpAdd), 0u);
}

// Only the second write has a previous value: the merged instruction takes it over, and the lane
// passed through still reads it.
TEST_F(PairingTest, TheMergedWriteTakesThePreviousValueOfTheOther) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* q = Input();
  IrInst* first = Op(kOpAdd, kWriteX, {{a}, {b}});
  IrInst* second = Over(Op(kOpAdd, kWriteY, {{a}, {b}, {q, kPassW}}));
  Root(Op(48, kWriteX, {{first}}, kTypeOutput));
  IrInst* r2 = Root(Op(48, kWriteXY, {{second, MakeSelector(1, 3, 4, 4)}}, kTypeOutput));
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  EXPECT_EQ(g->pairedMerges, 1u);
  EXPECT_EQ(r2->SourceDef(1), first);
  EXPECT_EQ(first->TrailingSourceDef(), q);
  EXPECT_EQ(first->DestMask(), kWriteXY);
  EXPECT_EQ(first->GetOperandSwizzle(3), kPassW);
  ASSERT_NE(q->uses, nullptr);
  EXPECT_EQ(std::count(q->uses->data, q->uses->data + q->uses->size, reinterpret_cast<uintptr_t>(first)), 1);
  EXPECT_EQ(std::count(q->uses->data, q->uses->data + q->uses->size, reinterpret_cast<uintptr_t>(second)), 0);
}

// A component that moves to a free lane takes the instruction continuing it along: the
// continuation passes the moved lane through in its new place, and its readers follow. A lane the
// continuation's readers take (y) is not free for the move.
TEST_F(PairingTest, AMovedLaneMovesAlongTheContinuation) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* first = Op(kOpMul, kWriteX, {{a}, {b}});
  IrInst* second = Op(kOpMul, kWriteX, {{a, MakeSelector(1, 4, 4, 4)}, {b}});
  IrInst* cont = Over(Op(kOpAdd, kWriteY, {{a}, {b}, {second, MakeSelector(0, 4, 4, 4)}}));
  Root(Op(48, kWriteX, {{first}}, kTypeOutput));
  IrInst* r2 = Root(Op(48, kWriteXY, {{cont, MakeSelector(0, 1, 4, 4)}}, kTypeOutput));
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  EXPECT_EQ(g->pairedMerges, 1u);
  EXPECT_EQ(first->DestMask(), kWriteXZ);
  EXPECT_EQ(cont->TrailingSourceDef(), first);
  EXPECT_EQ(cont->GetOperandSwizzle(3), kPassZ);
  EXPECT_EQ(cont->DestMask(), kWriteY);
  EXPECT_EQ(r2->GetOperandSwizzle(1), MakeSelector(2, 1, 4, 4));
}

// Partial writes over two different previous values need a group that assembles the two passed
// lanes, each in its own lane. Eight writes over p share that group with the one write over q,
// which brings the score to 0. The writes over p cannot pair among themselves: each is continued
// by a write passing its x, whose readers take every other free lane.
TEST_F(PairingTest, TwoPreviousValuesAreAssembledInTheirOwnLanes) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* p = Input();
  IrInst* q = Input();
  std::vector<IrInst*> overP;
  for (uint32_t k = 0; k < 8; ++k) {
    overP.push_back(Over(Op(kOpMul, kWriteX, {{a, MakeSelector(k % 4, 4, 4, 4)}, {b}, {p, kPassZ}})));
    IrInst* cont = Over(Op(kOpAdd, MakeSelector(1, 0, 0, 0), {{a}, {b}, {overP.back(), MakeSelector(0, 4, 4, 4)}}));
    Root(Op(48, kWriteAll, {{cont}}, kTypeOutput));
  }
  IrInst* overQ = Over(Op(kOpMul, kWriteY, {{a}, {b}, {q, kPassW}}));
  IrInst* r = Root(Op(48, kWriteXY, {{overQ, MakeSelector(1, 3, 4, 4)}}, kTypeOutput));
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  ASSERT_EQ(g->pairedMerges, 1u);
  IrInst* f = r->SourceDef(1);
  EXPECT_EQ(std::count(overP.begin(), overP.end(), f), 1);
  EXPECT_EQ(f->DestMask(), kWriteXY);
  IrInst* group = f->TrailingSourceDef();
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->Opcode(), kOpAdd);
  EXPECT_EQ(group->DestMask(), kWriteZW);
  EXPECT_EQ(f->GetOperandSwizzle(3), MakeSelector(4, 4, 2, 3));
  EXPECT_EQ(group->SourceDef(1)->SourceDef(1), p);
  EXPECT_EQ(group->SourceDef(2)->SourceDef(1), q);
}

// Four multiplies reading b.y before one reading d.y, four after it: the pairs before name the
// group's operands b first, those after d first. Ordered by definition, both are one group that
// eight pairs share, so a pair merges (score 0); kept in arrival order they would be two groups of
// four shares each, and nothing would merge.
TEST_F(PairingTest, OperandsNamedInEitherOrderMakeOneGroup) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* d = Input();
  const uint32_t readY = MakeSelector(1, 1, 1, 4);
  std::vector<IrInst*> xyz;
  IrInst* w = nullptr;
  for (uint32_t k = 0; k < 8; ++k) {
    if (k == 4) {
      w = Op(kOpMul, kWriteW, {{a}, {d, MakeSelector(4, 4, 4, 1)}});
      Root(Op(48, kWriteX, {{w, MakeSelector(3, 4, 4, 4)}}, kTypeOutput));
    }
    const uint32_t p = k % 4, q = k / 4;
    xyz.push_back(Op(kOpMul, kWriteXYZ, {{a, MakeSelector(p, q, (p + q) % 4, 4)}, {b, readY}}));
    Root(Op(48, kWriteXYZ, {{xyz.back()}}, kTypeOutput));
  }
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  ASSERT_EQ(g->pairedMerges, 1u);
  IrInst* group = nullptr;
  for (IrInst* x : xyz)
    if (x->TestFlag(kInstLinked) && x->DestMask() == kWriteAll) group = x->SourceDef(2);
  ASSERT_NE(group, nullptr);
  ASSERT_EQ(group->Opcode(), kOpAdd);
  // Lane 0 holds the earlier definition's component.
  EXPECT_EQ(group->SourceDef(1)->SourceDef(1), b);
  EXPECT_EQ(group->SourceDef(1)->GetOperandSwizzle(1) & 0xFF, 1u);
  EXPECT_EQ(group->SourceDef(2)->SourceDef(1), d);
}

// Where a group is made when its definitions stand in the entry block or a loop header: at the
// start of the block where the code reading them begins (the entry's successor; the header's
// successor inside the loop, here its second), unless the readers can be reached without passing
// that block (they stand in the entry block, or after the loop).
enum class DefsIn { kEntry, kEntryWithCodeThere, kLoopHeader, kLoopHeaderReadAfterTheLoop };
struct GroupPlaceCase {
  DefsIn defs;
  bool movesToCode;
};
class GroupPlacementTest : public PairingTest, public ::testing::WithParamInterface<GroupPlaceCase> {};

TEST_P(GroupPlacementTest, GroupsOfEntryAndHeaderValuesStartTheCode) {
  const GroupPlaceCase& t = GetParam();
  IrBlock* defs = g->entryBlock;
  IrBlock* code = IrBlock::New<IrBlock>(*context);
  IrBlock* after = IrBlock::New<IrBlock>(*context);
  if (t.defs == DefsIn::kLoopHeader || t.defs == DefsIn::kLoopHeaderReadAfterTheLoop) {
    auto* header = IrBlock::New<LoopHeaderBlock>(*context);
    auto* footer = IrBlock::New<LoopFooterBlock>(*context, header);
    header->footer = footer;
    g->InsertBlockAfter(g->entryBlock, header);
    g->InsertBlockAfter(header, code);
    g->InsertBlockAfter(code, footer);
    g->InsertBlockAfter(footer, after);
    IrBlock::AddSuccessor(g->entryBlock, header);
    IrBlock::AddSuccessor(header, after);  // the exit first: it lies past the footer
    IrBlock::AddSuccessor(header, code);
    IrBlock::AddSuccessor(code, footer);
    header->immediateDominator = g->entryBlock;
    code->immediateDominator = after->immediateDominator = header;
    footer->immediateDominator = code;
    defs = header;
  } else {
    g->InsertBlockAfter(g->entryBlock, code);
    IrBlock::AddSuccessor(g->entryBlock, code);
    code->immediateDominator = g->entryBlock;
  }
  IrBlock* readers = t.defs == DefsIn::kEntryWithCodeThere           ? g->entryBlock
                     : t.defs == DefsIn::kLoopHeaderReadAfterTheLoop ? after
                                                                     : code;
  IrInst* a = Input(defs);
  IrInst* b = Input(defs);
  IrInst* d = Input(defs);
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t p = k % 4, q = k / 4;
    IrInst* x = Op(kOpMul, kWriteXYZ, {{a, MakeSelector(p, q, (p + q) % 4, 4)}, {b}}, kTypeTemp, readers);
    Root(Op(48, kWriteXYZ, {{x}}, kTypeOutput, readers));
  }
  IrInst* w = Op(kOpMul, kWriteW, {{a}, {d}}, kTypeTemp, readers);
  IrInst* reader = Root(Op(48, kWriteX, {{w, MakeSelector(3, 4, 4, 4)}}, kTypeOutput, readers));
  const auto before = Meanings();
  Run();
  EXPECT_EQ(Meanings(), before);
  ASSERT_EQ(g->pairedMerges, 1u);
  IrInst* group = reader->SourceDef(1)->SourceDef(2);
  ASSERT_EQ(group->Opcode(), kOpAdd);
  IrInst* first = group->SourceDef(1);
  if (t.movesToCode) {
    EXPECT_EQ(group->block, code);
    EXPECT_EQ(first->block, code);
    EXPECT_EQ(code->startMarker->next, first) << "the assembly opens the block";
  } else {
    EXPECT_EQ(group->block, defs);
    EXPECT_EQ(d->next, first) << "right after the latest definition";
  }
}
INSTANTIATE_TEST_SUITE_P(Blocks, GroupPlacementTest,
                         ::testing::Values(GroupPlaceCase{DefsIn::kEntry, true},
                                           GroupPlaceCase{DefsIn::kEntryWithCodeThere, false},
                                           GroupPlaceCase{DefsIn::kLoopHeader, true},
                                           GroupPlaceCase{DefsIn::kLoopHeaderReadAfterTheLoop, false}));

// The pipeline's order for option 24: a graph that kept no use lists gets them from component
// liveness once it keeps them, and the pairing reads them. Set only afterwards, the flag finds no
// lists and nothing pairs.
TEST_F(PairingTest, ComponentLivenessBuildsTheUseListsThePairingReads) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before);
    TearDown();
    SetUp();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* first = Op(kOpAdd, kWriteX, {{a}, {b}});
    IrInst* second = Op(kOpAdd, kWriteX, {{a, MakeSelector(1, 4, 4, 4)}, {b, MakeSelector(1, 4, 4, 4)}});
    Root(Op(48, kWriteX, {{first}}, kTypeOutput));
    Root(Op(48, kWriteX, {{second}}, kTypeOutput));
    const auto result = Meanings();
    if (before) g->flags[0] |= kGraphUseLists;
    g->Pass21b();
    g->flags[0] |= kGraphUseLists;
    g->Pass24();
    EXPECT_EQ(Meanings(), result);
    EXPECT_EQ(g->pairedMerges, before ? 1u : 0u);
    EXPECT_EQ(Count(kOpAdd), before ? 1u : 2u);
  }
}

}  // namespace
