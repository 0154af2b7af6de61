// Chain depth with its side marks, operand matching across trailing definitions, and selector
// concatenation.
#include <vector>

#include "component_pass_fixture.h"

namespace {

constexpr uint32_t kAdd = 17;
constexpr uint32_t kMul = 18;
constexpr uint32_t kMov = 48;

// PartialMove builds chains of partial writes for the matching tests, and Depth gives the chain
// tests one way to call ChainDepth.
struct OperandMatchTest : ComponentPassTest {
  // A move writing mask of value over the trailing definition below.
  IrInst* PartialMove(IrInst* value, uint32_t mask, IrInst* below) {
    // The value is source 1 and the definition below is source 2, which selects nothing for the
    // move itself. The flag set next marks that last source as the trailing definition.
    IrInst* m = Op(kMov, mask, {{value}, {below, kSelNoneRead}});
    m->SetFlag(kInstTrailingSource);
    return m;
  }
  // Starts the walk at depth 0 with bestIn as the depth to beat. best is cleared first, so a null
  // afterwards means no leaf pair went deeper than bestIn. The updated bestDepth is dropped, and
  // callers see only the returned depth.
  int32_t Depth(IrInst* top, int32_t bestIn, IrInst** best) {
    int32_t bestDepth = bestIn;
    *best = nullptr;
    return IrInst::ChainDepth(top, 0, g, best, &bestDepth);
  }
};

TEST_F(OperandMatchTest, ChainDepthFollowsTheLongerSideAndMarksIt) {
  IrInst* a = Input();
  IrInst* b = Input();
  // ((a + b) + a) + (a + b): the left side is two deep, the right one.
  IrInst* inner = Op(kAdd, kWriteAll, {{a}, {b}});
  IrInst* mid = Op(kAdd, kWriteAll, {{inner}, {a}});
  IrInst* right = Op(kAdd, kWriteAll, {{a}, {b}});
  IrInst* top = Root(Op(kAdd, kWriteAll, {{mid}, {right}}));
  IrInst* best = nullptr;
  // top, mid and inner make three levels, while the path through right makes only two.
  EXPECT_EQ(Depth(top, 0, &best), 3);
  // best names the leaf pair at the far end of the chain, not the instruction the walk started
  // from.
  EXPECT_EQ(best, inner);
  EXPECT_EQ(IrInst::DeeperSource(top), 1u);
  EXPECT_EQ(IrInst::DeeperSource(mid), 1u);

  // Mirrored, the marks point at source 2.
  IrInst* inner2 = Op(kAdd, kWriteAll, {{a}, {b}});
  IrInst* mid2 = Op(kAdd, kWriteAll, {{a}, {inner2}});
  IrInst* top2 = Root(Op(kAdd, kWriteAll, {{b}, {mid2}}));
  EXPECT_EQ(Depth(top2, 0, &best), 3);
  EXPECT_EQ(best, inner2);
  EXPECT_EQ(IrInst::DeeperSource(top2), 2u);
  EXPECT_EQ(IrInst::DeeperSource(mid2), 2u);
  EXPECT_EQ(IrInst::ShallowerSource(top2), 1u);
}

// A leaf pair adds one level for itself and the walk goes no further, even where its shared source
// heads a chain of its own.
TEST_F(OperandMatchTest, LeafPairsEndTheChain) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* deep = Op(kAdd, kWriteAll, {{Op(kAdd, kWriteAll, {{a}, {b}})}, {a}});
  // Both sources the same instruction: a leaf pair, however deep that instruction is.
  IrInst* same = Root(Op(kAdd, kWriteAll, {{deep}, {deep}}));
  IrInst* best = nullptr;
  // Following deep would give 3. The pair counts as one level, which still beats the starting best
  // of 0.
  EXPECT_EQ(Depth(same, 0, &best), 1);
  EXPECT_EQ(best, same);
  // A leaf pair no deeper than the best so far answers the best and leaves the mark alone.
  IrInst::MarkDeeperRight(same);
  // One level does not beat 5, so 5 comes back and best stays null. The mark set by hand to source
  // 2 must survive the call.
  EXPECT_EQ(Depth(same, 5, &best), 5);
  EXPECT_EQ(best, nullptr);
  EXPECT_EQ(IrInst::DeeperSource(same), 2u);
}

TEST_F(OperandMatchTest, UnfollowedLinksAreLeaves) {
  struct Row {
    const char* name;
    int32_t depth;  // of the top with the child on source 1
  };
  // The plain row is the control, where top and child count as two levels. Each other row changes
  // one thing about the link or the child, which must cut the chain to top alone.
  const Row rows[] = {{"plain", 2}, {"other block", 1}, {"allocation value", 1}, {"negate", 1},
                      {"two uses", 1}, {"output scale", 1}, {"other opcode", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* a = Input();
    IrBlock* blockOfChild = body;
    // The row's name selects the change here and below. A renamed row would build the plain shape
    // and miss its expected depth of 1.
    if (std::string(r.name) == "other block") {
      blockOfChild = IrBlock::New<IrBlock>(*context);
      g->InsertBlockAfter(g->entryBlock, blockOfChild);
    }
    // Both sources of the child are a, read through different selectors, so the child is a leaf
    // pair and ends the plain chain at depth 2.
    IrInst* child = Op(std::string(r.name) == "other opcode" ? kMul : kAdd, kWriteAll, {{a}, {a, kSelReplicateX}},
                       kTypeTemp, blockOfChild);
    IrInst* top = Op(kAdd, kWriteAll, {{child}, {a}});
    if (std::string(r.name) == "allocation value") child->allocValue = 3;
    // The negation sits on top's read of the child; the child itself is unchanged.
    if (std::string(r.name) == "negate") top->SetSourceNeg(1, true);
    // Raises the use count directly, so no second reader has to be built.
    if (std::string(r.name) == "two uses") child->AddUse();
    if (std::string(r.name) == "output scale") child->outputScale = 1;
    IrInst* best = nullptr;
    EXPECT_EQ(Depth(top, 0, &best), r.depth);
  }
}

TEST_F(OperandMatchTest, IntegerChainsFollowOnlySourceOneOf204) {
  IrInst* a = Input();
  // This pair would add a third level if the walk went through source 2 of viaShift.
  IrInst* leafPair = Op(199, kWriteAll, {{a}, {a, kSelReplicateX}});
  IrInst* viaShift = Op(204, kWriteAll, {{a}, {leafPair}});
  IrInst* top = Op(199, kWriteAll, {{a}, {viaShift}});
  int32_t bestDepth = 0;
  IrInst* best = nullptr;
  // 199 follows source 2 into 204, which does not follow its source 2.
  EXPECT_EQ(IrInst::IntAddChainDepth(top, 0, g, &best, &bestDepth), 2);
  EXPECT_EQ(best, viaShift);
  EXPECT_EQ(IrInst::DeeperSource(top), 2u);
}

TEST_F(OperandMatchTest, LongChainsNeedNoDeepStack) {
  IrInst* a = Input();
  IrInst* x = Op(kAdd, kWriteAll, {{a}, {a, kSelReplicateX}});
  // Each step puts the previous sum on source 2. With the first add that makes 20001 levels, so a
  // walk that recursed once per link would need as many frames.
  for (int k = 0; k < 20000; ++k) x = Op(kAdd, kWriteAll, {{a}, {x}});
  IrInst* best = nullptr;
  EXPECT_EQ(Depth(x, 0, &best), 20001);
}

// Two operands reading one register through different trailing definitions.
TEST_F(OperandMatchTest, OperandsMatchAcrossTrailingDefinitions) {
  struct Row {
    const char* name;
    uint32_t readSelector;  // what A reads of the partial move
    bool between;           // a further partial write of y between the move and the full value
    bool match;
  };
  // A selector slot of 4 reads nothing, and the move always writes x. Reading y and z passes it,
  // so the first row matches; reading x and y does not. With a write of y in between, reading y
  // and z is stopped there, while reading z and w passes both writes.
  const Row rows[] = {
      {"reads only what the move leaves", MakeSelector(1, 2, 4, 4), false, true},
      {"reads the move's own component", MakeSelector(0, 1, 4, 4), false, false},
      {"a write between supplies the read", MakeSelector(1, 2, 4, 4), true, false},
      {"a write between supplies other components", MakeSelector(2, 3, 4, 4), true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    IrInst* full = Input();
    IrInst* other = Input();
    IrInst* below = full;
    // The chain then runs from the write of x, through the write of y, to the full value.
    if (r.between) below = PartialMove(other, kWriteY, full);
    IrInst* partial = PartialMove(other, kWriteX, below);
    IrInst* a = Op(kAdd, kWriteAll, {{partial, r.readSelector}, {other}});
    IrInst* b = Op(kAdd, kWriteAll, {{full, r.readSelector}, {other}});
    bool forced = false;
    // The order of the two instructions matters: the fourth row matches from a to b but not from b
    // to a, as the reverse check below expects.
    EXPECT_EQ(IrInst::OperandsMatch(a, 1, b, 1, g, false, &forced), r.match);
    EXPECT_EQ(b->SourceDef(1), full) << "a test without apply changes nothing";
    // From the other side the full value's reader has no trailing definition to follow.
    EXPECT_EQ(IrInst::OperandsMatch(b, 1, a, 1, g, false, &forced), r.match && !r.between);
    if (r.match) {
      uint32_t before = partial->PendingUses();
      // With apply set, a match also rewrites b to read the partial move instead of the full
      // value. The move gains exactly one use, which the count taken beforehand shows.
      EXPECT_TRUE(IrInst::OperandsMatch(a, 1, b, 1, g, true, &forced));
      EXPECT_EQ(b->SourceDef(1), partial);
      EXPECT_EQ(partial->PendingUses(), before + 1);
    }
    EXPECT_FALSE(forced);
  }
}

// Starts from two equal instructions and changes one modifier at a time, so each refusal has a
// single cause.
TEST_F(OperandMatchTest, OperandsDifferingInModifiersOrOutputDoNotMatch) {
  IrInst* x = Input();
  IrInst* y = Input();
  IrInst* a = Op(kMul, kWriteAll, {{x}, {y}});
  IrInst* b = Op(kMul, kWriteAll, {{x}, {y}});
  EXPECT_TRUE(IrInst::OperandsMatch(a, 1, b, 1, g, false, nullptr));
  b->SetSourceNeg(1, true);
  EXPECT_FALSE(IrInst::OperandsMatch(a, 1, b, 1, g, false, nullptr));
  // The negation is cleared before the absolute value goes on source 2, so that the next check
  // sees only the latter.
  b->SetSourceNeg(1, false);
  b->SetSourceAbs(2, true);
  EXPECT_FALSE(IrInst::OperandsMatch(a, 2, b, 2, g, false, nullptr));
  EXPECT_FALSE(IrInst::OperandsMatch(a, 1, b, 2, g, false, nullptr));
}

// The joined selectors follow the operand order of the first instruction, even when the second has
// its sources the other way round.
TEST_F(OperandMatchTest, PairsMatchStraightOrCrossedWithConcatenatedSelectors) {
  IrInst* p = Input();
  IrInst* q = Input();
  IrInst* a = Op(kMul, kWriteX, {{p, MakeSelector(0, 4, 4, 4)}, {q, MakeSelector(1, 4, 4, 4)}});
  // Here q is source 1 and p is source 2, so s1 must take its second half from source 2 of this
  // instruction.
  IrInst* crossed = Op(kMul, kWriteX, {{q, MakeSelector(3, 4, 4, 4)}, {p, MakeSelector(2, 4, 4, 4)}});
  uint32_t s1 = 0, s2 = 0;
  bool straight = true;
  ASSERT_TRUE(IrInst::MatchOperandPairs(a, crossed, g, &s1, &s2, &straight));
  EXPECT_FALSE(straight);
  EXPECT_EQ(s1, MakeSelector(0, 2, 4, 4));  // p.x then p.z
  EXPECT_EQ(s2, MakeSelector(1, 3, 4, 4));  // q.y then q.w
  IrInst* straightB = Op(kMul, kWriteX, {{p, MakeSelector(1, 4, 4, 4)}, {q, MakeSelector(0, 4, 4, 4)}});
  ASSERT_TRUE(IrInst::MatchOperandPairs(a, straightB, g, &s1, &s2, &straight));
  EXPECT_TRUE(straight);
  EXPECT_EQ(s1, MakeSelector(0, 1, 4, 4));
  // Both sources read p, so neither pairing finds a partner for q.
  IrInst* unrelated = Op(kMul, kWriteX, {{p}, {p}});
  EXPECT_FALSE(IrInst::MatchOperandPairs(a, unrelated, g, &s1, &s2, &straight));
}

TEST_F(OperandMatchTest, ConcatenationAgreesWithAReferenceOverAllSelectorPairs) {
  IrInst* v = Input();
  IrInst* a = Op(kMov, kWriteAll, {{v}});
  IrInst* b = Op(kMov, kWriteAll, {{v}});
  // Examples spelt out first.
  a->SetOperandSwizzle(1, MakeSelector(0, 1, 4, 4));
  b->SetOperandSwizzle(1, MakeSelector(2, 3, 4, 4));
  EXPECT_EQ(IrInst::ConcatUsedSelectors(a, 1, b, 1), MakeSelector(0, 1, 2, 3));
  // The first selector uses 0, 1, 2 and the second uses 1, 2. Only four slots exist, so the final
  // 2 is dropped and the result is 0, 1, 2, 1.
  a->SetOperandSwizzle(1, MakeSelector(0, 1, 2, 4));
  b->SetOperandSwizzle(1, MakeSelector(4, 1, 2, 4));
  EXPECT_EQ(IrInst::ConcatUsedSelectors(a, 1, b, 1), MakeSelector(0, 1, 2, 1));

  std::vector<uint32_t> words;
  // The four base-5 digits of n give every mix of components 0 to 3 and the unused mark 4. For
  // example, n = 7 gives 2, 1, 0, 0. Pairing all 625 words makes 390625 checks.
  for (uint32_t n = 0; n < 625; ++n)
    words.push_back(MakeSelector(n % 5, n / 5 % 5, n / 25 % 5, n / 125 % 5));
  uint32_t mismatches = 0;
  for (uint32_t x : words) {
    a->SetOperandSwizzle(1, x);
    for (uint32_t y : words) {
      b->SetOperandSwizzle(1, y);
      // The reference gathers the used slots of x and then of y, lowest byte first. It keeps the
      // first four and leaves the remaining slots at 4.
      std::vector<uint8_t> used;
      for (uint32_t w : {x, y})
        for (uint32_t p = 0; p < 4; ++p)
          if (((w >> (8 * p)) & 0xFF) != 4) used.push_back(uint8_t(w >> (8 * p)));
      uint8_t want[4] = {4, 4, 4, 4};
      for (size_t k = 0; k < used.size() && k < 4; ++k) want[k] = used[k];
      if (IrInst::ConcatUsedSelectors(a, 1, b, 1) != MakeSelector(want[0], want[1], want[2], want[3])) ++mismatches;
    }
  }
  // Mismatches are counted and checked once, so a broken rule gives one failure rather than
  // thousands.
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(OperandMatchTest, ConstantClassValuesMatchByWhatTheyRead) {
  IrInst* v = Input();
  IrInst* w = Input();
  // c1 and c2 write different components but read the same v, which is enough for SameValue; other
  // reads w and differs.
  IrInst* c1 = Op(148, kWriteX, {{v, MakeSelector(0, 4, 4, 4)}});
  IrInst* c2 = Op(148, kWriteY, {{v, MakeSelector(4, 1, 4, 4)}});
  IrInst* other = Op(148, kWriteX, {{w}});
  EXPECT_TRUE(IrInst::SameValue(c1, c2));
  EXPECT_TRUE(IrInst::SameValue(c1, c1));
  EXPECT_FALSE(IrInst::SameValue(c1, other));
  EXPECT_FALSE(IrInst::SameConstOp(v, v));  // not of constant class
  // Merging comes after the comparisons because it changes c1. Slot 0 stays from c1 and slot 1
  // comes from c2, so the selector becomes 0, 1, 4, 4 and the mask covers x and y.
  IrInst::MergeConstInto(c1, c2);
  EXPECT_EQ(c1->DestMask(), kWriteXY);
  EXPECT_EQ(c1->GetOperandSwizzle(1), MakeSelector(0, 1, 4, 4));
  IrInst::MergeConstInto(v, c2);  // only a constant-class value takes another's components
  EXPECT_EQ(v->DestMask(), kWriteAll);
}

}  // namespace
