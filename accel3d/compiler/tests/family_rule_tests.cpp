// The opcode-family rules behind the descriptors' hooks, run on small graphs: every rewrite keeps
// the roots' values on the evaluator's inputs, and refused patterns leave the graph alone.
#include <algorithm>
#include <functional>

#include "compile_handle.h"
#include "family_rules.h"
#include "graph_dump.h"
#include "rewrite_fixture.h"

namespace {

// The shift tests rely on the two right shifts differing: kOpAshr copies the sign bit in from
// above, kOpShr brings in zeros. That is why a pair of kOpAshr by 20 can become one shift by 31,
// while the same pair of kOpShr has to be left as it is.
constexpr uint32_t kOpMax = 22, kOpMin = 24, kOpRoundZ = 25;
constexpr uint32_t kOpAnd = 195, kOpIor = 196, kOpIadd = 199, kOpIsub = 204;
constexpr uint32_t kOpAshr = 247, kOpShr = 248, kOpShl = 249;

// Used through VectorShifts, which switches option 65 on again after selecting this target,
// because the shift rules tested here are gated on that option.
constexpr uint32_t kVectorShiftTarget = 11;

// Base of the fixtures below. A test builds a small graph with Op, hangs the definition under test
// on a root with Read, takes Meanings, and only then calls Rule, which rewrites the definition in
// place. The order matters: values taken after Rule would be compared with themselves. Derived
// fixtures call this SetUp first and then switch further options on or off, so their settings win.
struct FamilyRuleTest : RewriteTest {
  void SetUp() override {
    RewriteTest::SetUp();
    On(65);
    On(37);
    On(135);
    On(138);
  }
  // A target whose shifts run on every lane (on the fixture's usual one they are scalar-only).
  void VectorShifts() {
    context->SelectTarget(kVectorShiftTarget);
    On(65);
  }
  OpcodeInfo* Desc(const IrInst* i) { return const_cast<OpcodeInfo*>(i->desc); }
  // The use-link rule of d as its root reader sees it.
  uint32_t Rule(IrInst* user, IrInst* d) { return Desc(d)->UseLinkRule(user, 1, d, *context); }
  // The root made here keeps d live and is the user that Rule expects. A definition that writes
  // only some components has to be read with its own mask, as in Read(d, kWriteXYZ), so that the
  // root takes no component the definition leaves unwritten.
  IrInst* Read(IrInst* d, uint32_t mask = kWriteAll) { return Root(Op(kOpMov, mask, {{d}}, kTypeOutput)); }
  // The same integer in all four lanes. Tests that must notice mixed-up lanes call IntLit with
  // different values instead.
  IrInst* I(uint32_t v) { return IntLit(v, v, v, v); }
};

// One row of the integer tables. The build function returns the definition itself, not its root;
// the loop that runs the table adds the root, so a build function may create extra readers of
// inner values first.
struct IntCase {
  const char* name;
  // Builds the definition under test; its root reads it.
  std::function<IrInst*(FamilyRuleTest&, IrInst* x, IrInst* y)> build;
  // The value UseLinkRule must return. A 0 does not mean that nothing happened: ((x + 1) - 3) + 10
  // folds its chain and returns 0, because the top stays an add. In these tables a top that became
  // a move returns 1, and the merges with a negated operand return 3.
  uint32_t bits;
  uint32_t opcode;  // the definition's opcode afterwards
};

// Rewrites that must fire. The definition object stays the same and only its opcode and sources
// change, so d can be inspected after the rule has run and its root needs no new link.
TEST_F(FamilyRuleTest, IntegerRulesKeepTheValue) {
  VectorShifts();
  using T = FamilyRuleTest;
  // For the arithmetic shift pair the counts add up to 40, which is held at 31: a right shift by
  // 31 already fills the word with the sign bit, and so do the two shifts by 20. The subtract rows
  // turn on signs alone, for example x - (0 - z) with x = 5 and z = 2 is 5 + 2 = 7.
  const IntCase cases[] = {
      {"x + (0 - y) is x - y",
       [](T& t, IrInst* x, IrInst* y) { return t.Op(kOpIadd, kWriteAll, {{x}, {t.Op(kOpIsub, kWriteAll, {{t.I(0)}, {y}})}}); },
       3, kOpIsub},
      {"(0 - y) + x is x - y",
       [](T& t, IrInst* x, IrInst* y) {
         // The selector on y makes the rewrite carry a swizzle into another source slot: y moves
         // from the inner subtrahend to source 2 of the outer subtract, and lane x must still
         // compute x.x - y.y.
         return t.Op(kOpIadd, kWriteAll, {{t.Op(kOpIsub, kWriteAll, {{t.I(0)}, {y, MakeSelector(1, 0, 3, 2)}})}, {x}});
       },
       3, kOpIsub},
      {"x - (0 - z) is x + z",
       [](T& t, IrInst* x, IrInst* y) { return t.Op(kOpIsub, kWriteAll, {{x}, {t.Op(kOpIsub, kWriteAll, {{t.I(0)}, {y}})}}); },
       3, kOpIadd},
      {"0 - (0 - z) is z",
       [](T& t, IrInst*, IrInst* y) {
         // The outer subtract reads lane w of the inner one four times, so the resulting move has
         // to read z.wwww. Dropping the outer selector would give z.xyzw and change three lanes.
         return t.Op(kOpIsub, kWriteAll, {{t.I(0)}, {t.Op(kOpIsub, kWriteAll, {{t.I(0)}, {y}}), kSelReplicateW}});
       },
       3, kOpMov},
      {"0 - (a - b) is b - a",
       [](T& t, IrInst* x, IrInst* y) { return t.Op(kOpIsub, kWriteAll, {{t.I(0)}, {t.Op(kOpIsub, kWriteAll, {{x}, {y}})}}); },
       3, kOpIsub},
      {"two arithmetic shifts by 20 are one by 31",
       [](T& t, IrInst* x, IrInst*) { return t.Op(kOpAshr, kWriteAll, {{t.Op(kOpAshr, kWriteAll, {{x}, {t.I(20)}})}, {t.I(20)}}); },
       1, kOpAshr},
      {"shifts left by 3 and 4 are one by 7",
       [](T& t, IrInst* x, IrInst*) {
         // The selector swaps lanes, so the counts add crosswise. Lane x is (x.y << 1) << 4 = x.y
         // << 5, and lane y is (x.x << 3) << 5 = x.x << 8. Adding the literals lane by lane
         // without following the selector would give 7 and 6.
         return t.Op(kOpShl, kWriteXY, {{t.Op(kOpShl, kWriteAll, {{x}, {t.IntLit(3, 1, 0, 0)}}), MakeSelector(1, 0, 4, 4)},
                                        {t.IntLit(4, 5, 0, 0)}});
       },
       1, kOpShl},
      {"an and of a sign extension with a low mask reads x",
       [](T& t, IrInst* x, IrInst*) {
         // Shifting left and then arithmetically right by 8 keeps bits 0 to 23 of x and copies bit
         // 23 into bits 24 to 31. The mask 0x00FFFFFF clears exactly those copied bits, so the and
         // can read x directly and keep its mask.
         IrInst* ext = t.Op(kOpAshr, kWriteAll, {{t.Op(kOpShl, kWriteAll, {{x}, {t.I(8)}})}, {t.I(8)}});
         return t.Op(kOpAnd, kWriteAll, {{ext}, {t.I(0x00FFFFFFu)}});
       },
       1, kOpAnd},
      {"a shift left of a masked shift right is a mask",
       [](T& t, IrInst* x, IrInst*) {
         // With equal counts the field returns to where it came from: ((x >> 4) & 0xFF) << 4 is x
         // & 0xFF0. The mask moves up by the shift count, and both shifts go away.
         IrInst* m = t.Op(kOpAnd, kWriteAll, {{t.Op(kOpShr, kWriteAll, {{x}, {t.I(4)}})}, {t.I(0xFFu)}});
         return t.Op(kOpShl, kWriteAll, {{m}, {t.I(4)}});
       },
       1, kOpAnd},
      {"or of two masks of one value is one mask",
       [](T& t, IrInst* x, IrInst*) {
         // Masks of the same value join by or: (x & 0xF0) | (x & 0x0F) is x & 0xFF, so one and is
         // left and reads x.
         return t.Op(kOpIor, kWriteAll, {{t.Op(kOpAnd, kWriteAll, {{x}, {t.I(0xF0u)}})}, {t.Op(kOpAnd, kWriteAll, {{x}, {t.I(0x0Fu)}})}});
       },
       1, kOpAnd},
      {"or of complementary masks is a move",
       [](T& t, IrInst* x, IrInst*) {
         // The joined mask is 0xFFFF0000 | 0xFFFF = 0xFFFFFFFF, which clears nothing. The and
         // would have no effect, so the result is a plain move of x and not an and with all ones.
         return t.Op(kOpIor, kWriteAll, {{t.Op(kOpAnd, kWriteAll, {{x}, {t.I(0xFFFF0000u)}})},
                                         {t.Op(kOpAnd, kWriteAll, {{x}, {t.I(0xFFFFu)}})}});
       },
       1, kOpMov},
  };
  // The cases share one graph and their roots pile up in it, so Meanings compares the roots of
  // earlier cases as well: a rewrite that damaged a previous case's instructions would show here
  // too.
  for (const IntCase& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* x = Input();
    IrInst* y = Input();
    IrInst* d = k.build(*this, x, y);
    IrInst* user = Read(d);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_EQ(Meanings(), before);
  }
}

// Integer chains through subtracts: a subtrahend folds in negated, and a subtract whose literal is
// its minuend receives the combined literal.
TEST_F(FamilyRuleTest, IntegerChainsThroughSubtractsFoldTheirLiterals) {
  VectorShifts();
  using T = FamilyRuleTest;
  // The literals differ from lane to lane so that the folding has to add modulo 2^32 in each lane
  // on its own. Values such as 0x80000000, whose negation is itself, check the sign handling when
  // a literal passes through a subtract.
  const IntCase cases[] = {
      {"((5 - y) + 7) + 3: the subtract receives 15, the top copies it",
       [](T& t, IrInst*, IrInst* y) {
         // Lane by lane the literals sum to 5 + 7 + 3 = 15, then -1 + 2 - 1 = 0, 0 - 16 + 16 = 0,
         // and 0x80000000 + 1 + 0x7FFFFFFF, which wraps to 0. The bottom becomes (15, 0, 0, 0) -
         // y. Both adds above it then have nothing left to add, so the top is a copy.
         IrInst* bottom = t.Op(kOpIsub, kWriteAll, {{t.IntLit(5, 0xFFFFFFFFu, 0, 0x80000000u)}, {y}});
         IrInst* mid = t.Op(kOpIadd, kWriteAll, {{bottom}, {t.IntLit(7, 2, 0xFFFFFFF0u, 1)}});
         return t.Op(kOpIadd, kWriteAll, {{mid}, {t.IntLit(3, 0xFFFFFFFFu, 16, 0x7FFFFFFFu)}});
       },
       1, kOpMov},
      {"((x + 1) - 3) + 10: the top receives 8",
       [](T& t, IrInst* x, IrInst*) {
         // A literal that is a subtrahend enters the sum negated: lane x is 1 - 3 + 10 = 8 and
         // lane w is 1 - (-1) + 10 = 12. In lane y, 1 - 0x80000000 + 10 wraps to 0x8000000B.
         IrInst* bottom = t.Op(kOpIadd, kWriteAll, {{x}, {t.I(1)}});
         IrInst* mid = t.Op(kOpIsub, kWriteAll, {{bottom}, {t.IntLit(3, 0x80000000u, 0, 0xFFFFFFFFu)}});
         return t.Op(kOpIadd, kWriteAll, {{mid}, {t.I(10)}});
       },
       0, kOpIadd},
      {"(x + 6) - 4: the subtract takes the negated sum",
       [](T& t, IrInst* x, IrInst*) {
         // The top is a subtract and stays one, so the literal it receives is the negated sum. In
         // lane x, (x + 6) - 4 is x + 2, written as x - (-2). In lane y, (x + 1) - 2 is x - 1,
         // which puts 1 in the literal.
         IrInst* mid = t.Op(kOpIadd, kWriteAll, {{x}, {t.IntLit(6, 1, 0xFFFFFFFFu, 0)}});
         return t.Op(kOpIsub, kWriteAll, {{mid}, {t.IntLit(4, 2, 0x80000000u, 7)}});
       },
       0, kOpIsub},
  };
  for (const IntCase& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* x = Input();
    IrInst* y = Input();
    IrInst* d = k.build(*this, x, y);
    IrInst* user = Read(d);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    // Two shapes are accepted. Where the top became a copy, its source is the bottom subtract that
    // took the literal; where the top kept its opcode, it must read x itself, with no link left in
    // between.
    EXPECT_TRUE(d->SourceDef(1) == x || d->SourceDef(1)->Opcode() == kOpIsub) << "the chain collapsed to one link";
    EXPECT_EQ(Meanings(), before);
  }
}

// A long integer chain through subtracts: the subtrahends gather under the top's source 2, and
// both chains of adds are rebalanced.
TEST_F(FamilyRuleTest, SubtrahendsGatherIntoTheirOwnChain) {
  VectorShifts();
  // The two rounds differ only in the sign of the last term, which decides whether the top is
  // already a subtract or has to be turned into one. Afterwards the top is a subtract in both.
  for (const bool subtractTop : {false, true}) {
    SCOPED_TRACE(subtractTop ? "a subtract on top" : "an add on top");
    IrInst* x = Input();
    std::vector<IrInst*> terms;
    for (int k = 0; k < 8; ++k) terms.push_back(Input());
    // x - t0 + t1 - t2 + t3 - t4 + t5 - t6 + t7, or ending in - t7.
    IrInst* d = x;
    // Terms t0, t2, t4 and t6 are subtracted, and t7 too when the top is a subtract. With an add
    // on top, x and four terms remain on the left, which takes four adds, and four subtrahends
    // take three. With a subtract on top it is three adds on the left and four on the right.
    for (int k = 0; k < 8; ++k) {
      const bool minus = k % 2 == 0 || (subtractTop && k == 7);
      d = Op(minus ? kOpIsub : kOpIadd, kWriteAll, {{d}, {terms[size_t(k)]}});
    }
    IrInst* user = Read(d);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, d), 0u);
    EXPECT_EQ(d->Opcode(), kOpIsub);
    // Source 2 sums the subtrahends with adds alone, source 1 the rest, each rebalanced: one
    // rotation takes a level off a chain of three or four adds.
    const uint32_t chain[2] = {subtractTop ? 3u : 4u, subtractTop ? 4u : 3u};
    // Walks the tree under one source of the top with an explicit stack, starting at level 1. Only
    // adds are counted and descended into; an input ends its path. The expected depth is one less
    // than the number of adds: four in a row reach level 3 after a rotation, three reach level 2.
    for (uint32_t side = 1; side <= 2; ++side) {
      std::vector<std::pair<IrInst*, uint32_t>> walk = {{d->SourceDef(side), 1}};
      uint32_t adds = 0, depth = 0;
      while (!walk.empty()) {
        auto [i, level] = walk.back();
        walk.pop_back();
        if (i->Opcode() == kOpIsub) ADD_FAILURE() << "a subtract left under side " << side;
        if (i->Opcode() != kOpIadd) continue;
        ++adds;
        depth = std::max(depth, level);
        walk.push_back({i->SourceDef(1), level + 1});
        walk.push_back({i->SourceDef(2), level + 1});
      }
      EXPECT_EQ(adds, chain[side - 1]) << "side " << side;
      EXPECT_EQ(depth, chain[side - 1] - 1) << "side " << side;
    }
    EXPECT_EQ(Meanings(), before);
  }
}

// T = (L + t3) + a with L = ((x + t0) + t1) - b and a made after L: gathering moves a's
// definition up to L, which then adds a, and T subtracts b.
TEST_F(FamilyRuleTest, GatheringMovesTheTopsLeafAboveTheFirstSubtract) {
  // The order in which the instructions are created is the point here. Input for a is called after
  // l and p, so its definition stands below l in the block, and l could not read it where it is.
  VectorShifts();
  IrInst* l0 = Op(kOpIadd, kWriteAll, {{Input()}, {Input()}});
  IrInst* l1 = Op(kOpIadd, kWriteAll, {{l0}, {Input()}});
  IrInst* l = Op(kOpIsub, kWriteAll, {{l1}, {Input()}});
  IrInst* p = Op(kOpIadd, kWriteAll, {{l}, {Input()}});
  IrInst* a = Input();
  IrInst* t = Op(kOpIadd, kWriteAll, {{p}, {a}});
  IrInst* user = Read(t);
  const auto before = Meanings();
  // The two operands trade places: l becomes ((x + t0) + t1) + a, and t subtracts b from l + t3.
  // The sum is the same, and the subtraction now happens once, at the top.
  EXPECT_EQ(Rule(user, t), 0u);
  EXPECT_EQ(t->Opcode(), uint32_t(kOpIsub));
  EXPECT_EQ(l->Opcode(), uint32_t(kOpIadd));
  // Without the move, l would read a value defined after it. Equal opcodes and values alone would
  // not reveal a wrong order in the block, so it is checked separately.
  EXPECT_TRUE(IrInst::Precedes(a, l));
  EXPECT_EQ(Meanings(), before);
}

// ((((5 - y) + t4) + t3) - t2) + t1) + 3: the bottom subtract receives 8 and the top becomes a copy;
// what is left below the copy is still a chain of five, gathered and rebalanced.
TEST_F(FamilyRuleTest, AChainUnderATopThatBecameACopyIsStillRebalanced) {
  // Six links are built. The literals 5 and 3 meet in the bottom subtract as 8 - y, which frees
  // the top add to become the copy. Serially, the other five links would reach level 5 below it.
  VectorShifts();
  IrInst* s = Op(kOpIsub, kWriteAll, {{I(5)}, {Input()}});
  IrInst* a0 = Op(kOpIadd, kWriteAll, {{s}, {Input()}});
  IrInst* a1 = Op(kOpIadd, kWriteAll, {{a0}, {Input()}});
  IrInst* m = Op(kOpIsub, kWriteAll, {{a1}, {Input()}});
  IrInst* a2 = Op(kOpIadd, kWriteAll, {{m}, {Input()}});
  IrInst* top = Op(kOpIadd, kWriteAll, {{a2}, {I(3)}});
  IrInst* user = Read(top);
  const auto before = Meanings();
  EXPECT_EQ(Rule(user, top), 1u);
  EXPECT_EQ(top->Opcode(), uint32_t(kOpMov));
  // Unlike the walk in the gathering test, this one descends through adds and subtracts alike,
  // because both count as links of the remaining chain. The exact shape is left open; only a depth
  // below five is required.
  std::vector<std::pair<IrInst*, uint32_t>> walk = {{top->SourceDef(1), 1}};
  uint32_t depth = 0;
  while (!walk.empty()) {
    auto [i, level] = walk.back();
    walk.pop_back();
    if (!i || (i->Opcode() != kOpIadd && i->Opcode() != kOpIsub)) continue;
    depth = std::max(depth, level);
    walk.push_back({i->SourceDef(1), level + 1});
    walk.push_back({i->SourceDef(2), level + 1});
  }
  EXPECT_LT(depth, 5u) << "the five links under the copy kept their serial order\n" << DumpBlockInstrs(body);
  EXPECT_EQ(Meanings(), before);
}

// Integer multiplies run on the scalar lane of the fixture's target: each link computes one
// component, and the chain is re-aimed at the top's before its literals fold or it rotates.
TEST_F(FamilyRuleTest, ScalarLaneChainsFoldAndRotateInTheTopsComponent) {
  // The whole test rests on this property of the selected target. Were the multiply not confined
  // to the scalar lane, the chains below would say nothing about re-aiming components.
  ASSERT_TRUE(context->OpIsTransUnit(250));
  {
    SCOPED_TRACE("literals in three lanes");
    // The links compute different components: z, then w from z, then y from w, and the literals
    // stand in those same lanes. Combining them means gathering 3, -5 and 7 into lane y: 3 * -5 *
    // 7 = -105, which is 0xFFFFFF97. The value is that of the input's w component times this
    // product.
    IrInst* bottom = Op(250, kWriteZ, {{Input(), MakeSelector(4, 4, 3, 4)}, {IntLit(0, 0, 3, 0)}});
    IrInst* mid = Op(250, kWriteW, {{bottom, MakeSelector(4, 4, 4, 2)}, {IntLit(0, 0, 0, 0xFFFFFFFBu)}});
    IrInst* d = Op(250, kWriteY, {{mid, MakeSelector(4, 3, 4, 4)}, {IntLit(0, 7, 0, 0)}});
    IrInst* user = Read(d, kWriteY);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, d), 0u);
    // Both lower links must go: the top then reads the input directly through a selector that has
    // w in lane y, and nobody else reads them.
    EXPECT_FALSE(Live(mid));
    EXPECT_FALSE(Live(bottom));
    EXPECT_EQ(Meanings(), before);
  }
  {
    SCOPED_TRACE("four links without literals");
    IrInst* l = Input();
    const uint32_t lanes[4] = {kWriteX, kWriteY, kWriteZ, kWriteW};
    // Link k writes component k and reads, through source 1, the component the previous link
    // wrote; the first link reads y of the input. The byte of a selector that belongs to the
    // written lane is replaced and the others stay unread. For k = 2 the link writes z, reads y of
    // the link below, and takes component (2 + 2) & 3 = 0 of its leaf.
    for (uint32_t k = 0; k < 4; ++k) {
      const uint8_t from = uint8_t(k == 0 ? 1 : k - 1), at = uint8_t(k);
      uint32_t sel = kSelNoneRead, leaf = kSelNoneRead;
      sel = (sel & ~(0xFFu << (8 * at))) | (uint32_t(from) << (8 * at));
      leaf = (leaf & ~(0xFFu << (8 * at))) | (uint32_t((k + 2) & 3) << (8 * at));
      l = Op(250, lanes[k], {{l, sel}, {Input(), leaf}});
    }
    IrInst* user = Read(l, kWriteW);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, l), 0u);
    EXPECT_EQ(Meanings(), before);
    // One rotation: three levels of multiplies instead of four.
    std::function<uint32_t(const IrInst*)> depth = [&](const IrInst* i) -> uint32_t {
      if (!i || i->Opcode() != 250) return 0;
      return 1 + std::max(depth(i->SourceDef(1)), depth(i->SourceDef(2)));
    };
    EXPECT_EQ(depth(l), 3u);
  }
}

// The counterparts of the accepted patterns, each spoiled in one respect. Meanings is not
// compared: the test asks for more, namely the same opcode, the same first source, and that source
// still live.
TEST_F(FamilyRuleTest, IntegerPatternsThatWouldChangeTheValueStay) {
  VectorShifts();
  using T = FamilyRuleTest;
  // Two logical shifts by 20 clear the whole word. No single count below 32 does that, since a
  // shift by 31 still leaves the top bit of x, so unlike the arithmetic pair the counts cannot be
  // held at 31.
  const IntCase cases[] = {
      {"logical shifts summing to 32 or more",
       [](T& t, IrInst* x, IrInst*) { return t.Op(kOpShr, kWriteAll, {{t.Op(kOpShr, kWriteAll, {{x}, {t.I(20)}})}, {t.I(20)}}); },
       0, kOpShr},
      {"a mask keeping a sign-extended bit",
       [](T& t, IrInst* x, IrInst*) {
         // The mask is one bit wider than in the accepted case. Bit 24 of the extension is a copy
         // of bit 23, while bit 24 of x is its own, so reading x directly would change the result
         // for x = 0x01000000 from 0 to 0x01000000.
         IrInst* ext = t.Op(kOpAshr, kWriteAll, {{t.Op(kOpShl, kWriteAll, {{x}, {t.I(8)}})}, {t.I(8)}});
         return t.Op(kOpAnd, kWriteAll, {{ext}, {t.I(0x01FFFFFFu)}});
       },
       0, kOpAnd},
      {"sign extension by unequal amounts",
       [](T& t, IrInst* x, IrInst*) {
         // Left by 8 and right by 4 leaves x moved up by 4 bits, not extended. The low byte then
         // holds bits 0 to 3 of x above four zeros, which x & 0xFF does not give.
         IrInst* ext = t.Op(kOpAshr, kWriteAll, {{t.Op(kOpShl, kWriteAll, {{x}, {t.I(8)}})}, {t.I(4)}});
         return t.Op(kOpAnd, kWriteAll, {{ext}, {t.I(0xFFu)}});
       },
       0, kOpAnd},
      {"masked shift pair by unequal amounts",
       [](T& t, IrInst* x, IrInst*) {
         // With counts 4 and 5 the field ends one bit higher than it began: bit 4 of x lands in
         // bit 5. A mask of x cannot move bits, so the shifts have to stay.
         IrInst* m = t.Op(kOpAnd, kWriteAll, {{t.Op(kOpShr, kWriteAll, {{x}, {t.I(4)}})}, {t.I(0xFFu)}});
         return t.Op(kOpShl, kWriteAll, {{m}, {t.I(5)}});
       },
       0, kOpShl},
      {"masks of two different values",
       [](T& t, IrInst* x, IrInst* y) {
         // The masks would join to 0xFF as before, but one selects from x and the other from y,
         // and a single and has only one value to read.
         return t.Op(kOpIor, kWriteAll, {{t.Op(kOpAnd, kWriteAll, {{x}, {t.I(0xF0u)}})}, {t.Op(kOpAnd, kWriteAll, {{y}, {t.I(0x0Fu)}})}});
       },
       0, kOpIor},
      {"a shift of a shared shift",
       [](T& t, IrInst* x, IrInst*) {
         // Two roots read the inner shift besides the outer one. The extra readers are added
         // inside the builder, before the loop adds the root of the outer shift.
         IrInst* inner = t.Op(kOpShl, kWriteAll, {{x}, {t.I(2)}});
         t.Read(inner);
         t.Read(inner);
         return t.Op(kOpShl, kWriteAll, {{inner}, {t.I(3)}});
       },
       0, kOpShl},
  };
  for (const IntCase& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* x = Input();
    IrInst* y = Input();
    IrInst* d = k.build(*this, x, y);
    IrInst* user = Read(d);
    // Taken before the rule runs, so that the later comparison catches a source that was replaced
    // even when the opcode is unchanged.
    IrInst* s1 = d->SourceDef(1);
    EXPECT_EQ(Rule(user, d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_EQ(d->SourceDef(1), s1);
    EXPECT_TRUE(Live(s1));
  }
}

TEST_F(FamilyRuleTest, ShiftRulesNeedTheirOption) {
  VectorShifts();
  // Switched off after VectorShifts and not before, because that helper switches the option on.
  // The pair by 20 is the one that folds in the accepted table, so only the option can be what
  // stops it.
  Off(65);
  IrInst* inner = Op(kOpAshr, kWriteAll, {{Input()}, {I(20)}});
  IrInst* d = Op(kOpAshr, kWriteAll, {{inner}, {I(20)}});
  EXPECT_EQ(Rule(Read(d), d), 0u);
  EXPECT_EQ(d->SourceDef(1), inner);
}

// The fixture's usual target runs shifts on the scalar lane only.
TEST_F(FamilyRuleTest, ScalarOnlyShiftsStay) {
  // No VectorShifts here: apart from the target, this is a pair of left shifts with literal counts
  // 2 and 3 that could add up to 5.
  IrInst* inner = Op(kOpShl, kWriteAll, {{Input()}, {I(2)}});
  IrInst* d = Op(kOpShl, kWriteAll, {{inner}, {I(3)}});
  EXPECT_EQ(Rule(Read(d), d), 0u);
  EXPECT_EQ(d->SourceDef(1), inner);
}

TEST_F(FamilyRuleTest, SubtractDoesNotCombineUnderAnIntegerAdd) {
  IrInst* sub = Op(kOpIsub, kWriteAll, {{Input()}, {Input()}});
  IrInst* add = Op(kOpIadd, kWriteAll, {{sub}, {Input()}});
  Read(add);
  // The subtract is asked about with an integer add as its reader. It is then a link inside a
  // longer chain and not its top, so it leaves the work to the add above it.
  EXPECT_EQ(Rule(add, sub), 0u);
  // The add has two sources and is asked about operand 3 with a null user. The rule has to return
  // on the operand index before it looks at the user.
  EXPECT_EQ(Desc(add)->UseLinkRule(nullptr, 3, add, *context), 0u) << "fewer sources than the operand index";
}

TEST_F(FamilyRuleTest, ClampAndMagnitudeBecomeMoves) {
  struct Case {
    const char* name;
    uint32_t outer, inner;
    float outerLit, innerLit;
    bool clamps;
  };
  // A clamp needs the bounds 0 and 1 exactly, one from a min and one from a max, in either
  // nesting. With 0.5 as the upper bound the result would differ for x = 0.8. In max(max(x, 1), 0)
  // nothing bounds x from above.
  const Case cases[] = {
      {"max(min(x, 1), 0)", kOpMax, kOpMin, 0.0f, 1.0f, true},
      {"min(max(x, 0), 1)", kOpMin, kOpMax, 1.0f, 0.0f, true},
      {"max(min(x, 0.5), 0)", kOpMax, kOpMin, 0.0f, 0.5f, false},
      {"max(max(x, 1), 0)", kOpMax, kOpMax, 0.0f, 1.0f, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* x = Input();
    // The two selectors have to be composed. Lanes x and y of the outer read lane y of the inner,
    // which is x.z, and lane z reads the inner's x, which is x.w. The move that replaces the pair
    // must therefore read (z, z, w).
    IrInst* in = Op(k.inner, kWriteAll, {{x, MakeSelector(3, 2, 1, 0)}, {Lit(k.innerLit)}});
    IrInst* d = Op(k.outer, kWriteXYZ, {{in, MakeSelector(1, 1, 0, 4)}, {Lit(k.outerLit)}});
    IrInst* user = Read(d, kWriteXYZ);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, d), k.clamps ? 1u : 0u);
    EXPECT_EQ(d->Opcode(), k.clamps ? uint32_t(kOpMov) : k.outer);
    EXPECT_EQ(d->clamp != 0, k.clamps);
    if (k.clamps) {
      EXPECT_EQ(d->SourceDef(1), x);
      EXPECT_FALSE(Live(in));
    }
    // Checked for the refused rows as well: their values must not change either, although their
    // bits are 0 and their opcode stays.
    EXPECT_EQ(Meanings(), before);
  }
  EXPECT_EQ(g->clampCount, 2u) << "the two clamps are counted";
}

TEST_F(FamilyRuleTest, MagnitudeOfOppositeSigns) {
  for (uint32_t op : {kOpMax, kOpMin}) {
    SCOPED_TRACE(op);
    IrInst* x = Input();
    IrInst* d = Op(op, kWriteAll, {{x}, {x}});
    // The negation sits on source 1 for max and on source 2 for min, so both positions are
    // covered. max(-x, x) is |x| and min(x, -x) is -|x|; for x = -3 they give 3 and -3.
    d->SetSourceNeg(op == kOpMax ? 1 : 2, true);
    IrInst* user = Read(d);
    const auto before = Meanings();
    EXPECT_EQ(Rule(user, d), 1u);
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
    EXPECT_TRUE(d->SourceAbs(1));
    // The min form needs both modifiers on the move, and the sign applies after the magnitude.
    // Absolute value alone would turn -3 into 3.
    EXPECT_EQ(d->SourceNeg(1), op == kOpMin);
    EXPECT_EQ(Meanings(), before);
  }
  IrInst* x = Input();
  IrInst* same = Op(kOpMax, kWriteAll, {{x}, {x}});
  EXPECT_EQ(Rule(Read(same), same), 0u) << "equal signs are no magnitude";
  // Counts the two rewrites of the loop. It is read after the refused pair with equal signs, so it
  // also shows that a refusal adds nothing.
  EXPECT_EQ(g->magnitudeCount, 2u);
  Off(138);
  IrInst* off = Op(kOpMax, kWriteAll, {{x}, {x}});
  off->SetSourceNeg(1, true);
  EXPECT_EQ(Rule(Read(off), off), 0u);
}

TEST_F(FamilyRuleTest, TruncationOfALiteralFolds) {
  // The source is negated before truncation: 2.75 becomes -2.75 and truncates to -2, -2.75 gives
  // 2, and -0.5 gives 0.5 and then +0.0. Lane w holds a value far outside the integer range, but
  // the destination writes only x, y and z, so it takes no part.
  IrInst* l = Lit(2.75f, -2.75f, -0.5f, 1e20f);
  IrInst* d = Op(kOpRoundZ, kWriteXYZ, {{l, MakeSelector(0, 1, 2, 3)}});
  d->SetSourceNeg(1, true);
  Read(d, kWriteXYZ);
  // FoldIntoUser is another hook than the one Rule calls. It takes no user and reports by its
  // result whether the instruction became a move of a literal.
  ASSERT_TRUE(Desc(d)->FoldIntoUser(d, *context));
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
  uint32_t v[4];
  ASSERT_TRUE(d->SourceLiteralValues(1, d->DestMask(), false, v));
  // Compared as bit patterns, so the sign of the zero in lane z counts: as floats -0.0 and 0.0
  // would be equal.
  EXPECT_EQ(v[0], ir_eval::B(-2.0f));
  EXPECT_EQ(v[1], ir_eval::B(2.0f));
  EXPECT_EQ(v[2], ir_eval::B(0.0f));
  IrInst* notLiteral = Op(kOpRoundZ, kWriteAll, {{Input()}});
  EXPECT_FALSE(Desc(notLiteral)->FoldIntoUser(notLiteral, *context));
  EXPECT_EQ(notLiteral->Opcode(), uint32_t(kOpRoundZ));
}

// Tests of chains of one operation. Option 97 makes the rule leave chains of float adds alone, so
// it is off here, and the guard test below switches it back on for a moment.
struct ChainTest : FamilyRuleTest {
  void SetUp() override {
    FamilyRuleTest::SetUp();
    Off(97);
  }
  // x op l0 op l1 ... with the chain continuing through source 1; the top is last.
  std::vector<IrInst*> Chain(uint32_t op, IrInst* x, const std::vector<IrInst*>& leaves) {
    std::vector<IrInst*> links;
    IrInst* below = x;
    // emplace_back returns a reference to the new element, so the link just added becomes source 1
    // of the next one. The links are in order from bottom to top, and only the last gets a root.
    for (IrInst* leaf : leaves) below = links.emplace_back(Op(op, kWriteAll, {{below}, {leaf}}));
    Read(links.back());
    return links;
  }
  // Calls the chain routine directly, without the checks of the descriptor's hook. It passes the
  // latest root as the user, so it must run before another root is added. The result is false in
  // these tests even when literals were folded, as long as the top keeps its operation.
  bool Combine(IrInst* top) {
    return family_rules::CombineChainConstants(Desc(top), roots.back(), top, *context);
  }
  int32_t Depth(IrInst* top) {
    IrInst* bottom = nullptr;
    int32_t best = 0;
    return IrInst::ChainDepth(top, 0, g, &bottom, &best);
  }
};

TEST_F(ChainTest, ThreeLiteralAddsBecomeOne) {
  IrInst* x = Input();
  auto links = Chain(kOpAdd, x, {Lit(1.0f), Lit(2.0f, 3.0f, 4.0f, 5.0f), Lit(0.5f)});
  const auto before = Meanings();
  EXPECT_FALSE(Combine(links[2])) << "the top stays an add";
  EXPECT_EQ(links[2]->Opcode(), uint32_t(kOpAdd));
  EXPECT_FALSE(Live(links[0]));
  EXPECT_FALSE(Live(links[1]));
  // The rule does not promise which source the literal ends in. DeeperSource and ShallowerSource
  // find the two ends of the link, so the test holds for either order.
  EXPECT_EQ(links[2]->SourceDef(IrInst::DeeperSource(links[2])), x);
  uint32_t v[4];
  // Lane x is 1 + 2 + 0.5 = 3.5 and lane w is 1 + 5 + 0.5 = 6.5. These sums are exact in binary
  // floating point, so comparing bits is sound.
  ASSERT_TRUE(links[2]->SourceLiteralValues(IrInst::ShallowerSource(links[2]), links[2]->DestMask(), false, v));
  EXPECT_EQ(v[0], ir_eval::B(3.5f));
  EXPECT_EQ(v[3], ir_eval::B(6.5f));
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ChainTest, IntegerLiteralsWrapAsTheAddDoes) {
  IrInst* x = Input();
  // The literals are not adjacent: an input stands between the first and the other two. Together
  // they are 0x7FFFFFFF + 3 + 0xFFFFFFFE, which wraps to 0x80000000. The bottom link loses its
  // literal and goes, while the link that adds the input is still needed.
  auto links = Chain(kOpIadd, x, {I(0x7FFFFFFFu), Input(), I(3), I(0xFFFFFFFEu)});
  const auto before = Meanings();
  EXPECT_FALSE(Combine(links[3]));
  EXPECT_FALSE(Live(links[0]));
  EXPECT_TRUE(Live(links[1])) << "a link without a literal stays";
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ChainTest, LongChainsAreRebalanced) {
  // Depth after (n - 3) / 2 + 1 rotations: 4 links one, 5 and 6 links two. Integer adds, so the
  // evaluator's values are exact in any order.
  const struct {
    uint32_t links;
    int32_t depth;
  } cases[] = {{3, 3}, {4, 3}, {5, 3}, {6, 4}};  // 3 links without literals stay
  for (const auto& k : cases) {
    SCOPED_TRACE(k.links);
    std::vector<IrInst*> leaves;
    for (uint32_t n = 0; n < k.links; ++n) leaves.push_back(Input());
    auto links = Chain(kOpIadd, Input(), leaves);
    // Confirms the starting shape: a serial chain is as deep as it has links. Without this the
    // depth after the call would prove nothing about a rotation.
    ASSERT_EQ(Depth(links.back()), int32_t(k.links));
    const auto before = Meanings();
    EXPECT_FALSE(Combine(links.back()));
    EXPECT_EQ(Depth(links.back()), k.depth);
    // A rotation reuses the links and only changes what they read. Without literals the number of
    // operations cannot shrink, so all of them must survive.
    for (IrInst* l : links) EXPECT_TRUE(Live(l));
    EXPECT_EQ(Meanings(), before);
  }
}

// Leaves defined between the links: a rotated link that now reads a leaf defined after it moves
// down to its reader, every definition still stands before its readers, and the block's ids are
// those it had.
TEST_F(ChainTest, RotatedLinksMoveBelowLaterLeavesAndIdsStay) {
  for (uint32_t n : {4u, 7u}) {
    SCOPED_TRACE(n);
    IrInst* below = Input();
    std::vector<IrInst*> links;
    // Each leaf is created just before its link and so stands after the links below. Creating all
    // leaves first, as the depth test does, would never force a link to move.
    for (uint32_t k = 0; k < n; ++k) below = links.emplace_back(Op(kOpIadd, kWriteAll, {{below}, {Input()}}));
    Read(links.back());
    IrBlock* block = links.back()->block;
    // Pairs the instructions with their ids before the rewrite. Rotated links change their
    // position in the list, so the ids are compared per instruction and not by walking the block
    // in order again.
    std::vector<std::pair<IrInst*, uint32_t>> ids;
    for (IrListNode* m = block->startMarker->next; m != block->endMarker; m = m->next)
      ids.emplace_back(static_cast<IrInst*>(m), static_cast<IrInst*>(m)->id);
    const auto before = Meanings();
    EXPECT_FALSE(Combine(links.back()));
    EXPECT_LT(Depth(links.back()), int32_t(n));
    for (IrListNode* m = block->startMarker->next; m != block->endMarker; m = m->next) {
      auto* i = static_cast<IrInst*>(m);
      // Sources are numbered from 1, operand 0 being the destination. A source without a
      // definition has no order to keep and is skipped.
      for (uint32_t s = 1; s <= i->sourceCount; ++s) {
        if (IrInst* d = i->SourceDef(s)) {
          EXPECT_TRUE(IrInst::Precedes(d, i)) << "source " << s << " of " << i->id;
        }
      }
    }
    for (const auto& [i, id] : ids) EXPECT_EQ(i->id, id);
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(ChainTest, AddGuardAndOptionLeaveChainsAlone) {
  On(97);
  auto plain = Chain(kOpAdd, Input(), {Lit(1.0f), Lit(2.0f), Lit(3.0f)});
  EXPECT_FALSE(Combine(plain[2]));
  EXPECT_TRUE(Live(plain[0]) && Live(plain[1]));
  // The guard is taken away again before option 37 goes off, so that the second chain can only be
  // held back by the missing option and not by the guard tested first.
  Off(97);
  Off(37);
  auto off = Chain(kOpAdd, Input(), {Lit(1.0f), Lit(2.0f), Lit(3.0f)});
  EXPECT_FALSE(Combine(off[2]));
  EXPECT_TRUE(Live(off[0]) && Live(off[1]));
}

TEST_F(ChainTest, GenericRuleFoldsABitChain) {
  IrInst* x = Input();
  auto links = Chain(197, x, {I(0xF0u), I(0x0Fu), I(0x3Cu)});
  const auto before = Meanings();
  // This goes through the descriptor's hook and not through Combine, which shows that the generic
  // rule reaches the same chain folding. The result is 0 because the top keeps its opcode,
  // although both lower links are gone.
  EXPECT_EQ(Rule(roots.back(), links[2]), 0u);
  EXPECT_FALSE(Live(links[0]));
  EXPECT_FALSE(Live(links[1]));
  EXPECT_EQ(Meanings(), before);
}

// High halves of products do not associate: umulhi(umulhi(x, ~0), ~0) is x - 2, but its literals
// combined would give umulhi(x, 0xFFFFFFFE), x - 1.
TEST_F(ChainTest, HighHalvesOfProductsKeepTheirLiterals) {
  // One lane: the product's high half is a scalar-lane opcode.
  IrInst* low = Op(253, kWriteX, {{Input()}, {I(0xFFFFFFFFu)}});
  IrInst* top = Op(253, kWriteX, {{low}, {I(0xFFFFFFFFu)}});
  Read(top, kWriteX);
  const auto before = Meanings();
  // The returned bits are left open on purpose of scope: what counts is that the lower product is
  // still there and the value is the same.
  Rule(roots.back(), top);
  EXPECT_TRUE(Live(low));
  EXPECT_EQ(Meanings(), before);
}

TEST_F(FamilyRuleTest, GenericChainRuleGatesOnTheChainTop) {
  IrInst* a = Op(197, kWriteAll, {{Input()}, {I(1)}});
  IrInst* b = Op(197, kWriteAll, {{a}, {I(2)}});
  Read(b);
  // The reader b has the same opcode as a, so a is only a link inside b's chain. Working on it
  // here would handle the chain from the middle; it waits until the rule is asked about b.
  EXPECT_EQ(Rule(b, a), 0u) << "a link below the top";
  Off(37);
  EXPECT_EQ(Desc(b)->UseLinkRule(nullptr, 1, b, *context), 0u);
}

}  // namespace

namespace {

// Selects with the layout condition, source 2, source 3. Opcodes 35, 36 and 37 test the condition
// for equal to, at least and greater than 0, and take source 2 in the lanes where the test holds
// and source 3 elsewhere. Many rewrites below turn on which of the two comes second.
struct CompareRuleTest : FamilyRuleTest {
  void SetUp() override {
    FamilyRuleTest::SetUp();
    for (uint32_t o : {134u, 137u, 140u, 141u}) On(o);
  }
  // A select of p and q by the condition's source, read by a root.
  IrInst* Select(uint32_t op, Src condition, IrInst* p, IrInst* q) {
    IrInst* s = Op(op, kWriteAll, {condition, {p}, {q}});
    Read(s);
    return s;
  }
};

TEST_F(CompareRuleTest, ConstantConditionsSelectOneSource) {
  // A select can become a move only when all lanes choose the same source. In the first row -0.0
  // is at least 0, so the four lanes agree on source 2. With mixed signs lane y would need source
  // 3 and the others source 2, which one move cannot do.
  const struct {
    const char* name;
    uint32_t op;
    IrInst* (*literal)(CompareRuleTest&);
    uint32_t picked;  // 0: unchanged
  } cases[] = {
      {"ge of non-negatives", 36, [](CompareRuleTest& t) { return t.Lit(1.0f, 2.0f, 0.0f, -0.0f); }, 2},
      {"ge of negatives", 36, [](CompareRuleTest& t) { return t.Lit(-1.0f); }, 3},
      {"ge of mixed signs", 36, [](CompareRuleTest& t) { return t.Lit(1.0f, -1.0f, 1.0f, 1.0f); }, 0},
      {"eq of zero", 35, [](CompareRuleTest& t) { return t.Lit(0.0f); }, 2},
      {"eq of minus zero, as the fold compares", 35, [](CompareRuleTest& t) { return t.Lit(-0.0f); }, 3},
      {"gt of zero", 37, [](CompareRuleTest& t) { return t.Lit(0.0f); }, 3},
      {"no relation", 265, [](CompareRuleTest& t) { return t.Lit(5.0f); }, 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* p = Input();
    IrInst* q = Input();
    IrInst* s = Select(k.op, {k.literal(*this)}, p, q);
    const auto before = Meanings();
    const uint32_t bits = Rule(roots.back(), s);
    if (k.picked) {
      EXPECT_EQ(bits, 1u);
      EXPECT_EQ(s->Opcode(), uint32_t(kOpMov));
      EXPECT_EQ(s->SourceDef(1), k.picked == 2 ? p : q);
    } else {
      // For the undecided row only the source is checked: p must still be the value taken where
      // the condition holds.
      EXPECT_EQ(s->SourceDef(2), p);
    }
    if (k.op != 265) {  // the evaluator has no meaning for 265
      EXPECT_EQ(Meanings(), before);
    }
  }
  IrInst* nan = Select(36, {Lit(ir_eval::F(0x7FC00000u))}, Input(), Input());
  EXPECT_EQ(nan->Opcode(), 36u);
  Rule(roots.back(), nan);
  EXPECT_EQ(nan->Opcode(), 36u) << "a NaN constant decides nothing";
}

TEST_F(CompareRuleTest, EqAndGtBecomeGe) {
  // x equal to 0 is the same as -|x| at least 0, so eq keeps its sources in order. x greater than
  // 0 is the opposite of -x at least 0, so gt has to swap p and q. For x = 3 both negated tests
  // fail: eq then takes q and gt takes p, as before the rewrite.
  for (uint32_t op : {35u, 37u}) {
    SCOPED_TRACE(op);
    IrInst* x = Input();
    IrInst* p = Input();
    IrInst* q = Input();
    IrInst* s = Select(op, {x}, p, q);
    const auto before = Meanings();
    EXPECT_EQ(Rule(roots.back(), s), 1u);
    EXPECT_EQ(s->Opcode(), 36u);
    EXPECT_TRUE(s->SourceNeg(1));
    EXPECT_EQ(s->SourceAbs(1), op == 35);
    EXPECT_EQ(s->SourceDef(2), op == 35 ? p : q);
    EXPECT_EQ(Meanings(), before);
  }
  Off(140);
  Off(141);
  IrInst* s = Select(35, {Input()}, Input(), Input());
  EXPECT_EQ(Rule(roots.back(), s), 0u);
  EXPECT_EQ(s->Opcode(), 35u);
}

TEST_F(CompareRuleTest, SelectOfAValueAndItsNegationIsAMagnitude) {
  // ge(x, x, -x) is |x|. With the condition negated it picks x where x is at most 0 and -x
  // elsewhere, which is -|x|: both 3 and -3 give -3. Hence the sign of the condition becomes the
  // sign of the move.
  for (bool negatedCondition : {false, true}) {
    IrInst* x = Input();
    IrInst* s = Select(36, {x}, x, x);
    s->SetSourceNeg(1, negatedCondition);
    s->SetSourceNeg(3, true);
    const auto before = Meanings();
    EXPECT_EQ(Rule(roots.back(), s), 1u);
    EXPECT_EQ(s->Opcode(), uint32_t(kOpMov));
    EXPECT_TRUE(s->SourceAbs(1));
    EXPECT_EQ(s->SourceNeg(1), negatedCondition);
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(CompareRuleTest, NestedSelectsOnConstantsCollapse) {
  // The inner select gives a where y is at least 0 and b elsewhere, and the outer one tests the
  // sign of that. When a and b have the same sign the answer is fixed. With 1 and -2 the outer
  // test is just y's own; with -1 and 2 it is the opposite, so y is tested and p and q change
  // places.
  const struct {
    const char* name;
    float a, b;
    uint32_t mov;  // source the outer select becomes a copy of; 0: it reads y directly
    bool swapped;
  } cases[] = {
      {"both at least 0", 2.0f, 0.0f, 2, false},
      {"both negative", -1.0f, -2.0f, 3, false},
      {"straddling", 1.0f, -2.0f, 0, false},
      {"straddling the other way", -1.0f, 2.0f, 0, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* y = Input();
    IrInst* n = Op(36, kWriteAll, {{y}, {Lit(k.a)}, {Lit(k.b)}});
    IrInst* p = Input();
    IrInst* q = Input();
    IrInst* s = Select(36, {n}, p, q);
    const auto before = Meanings();
    Rule(roots.back(), s);
    if (k.mov) {
      EXPECT_EQ(s->Opcode(), uint32_t(kOpMov));
      EXPECT_EQ(s->SourceDef(1), k.mov == 2 ? p : q);
    } else {
      EXPECT_EQ(s->Opcode(), 36u);
      EXPECT_EQ(s->SourceDef(1), y);
      EXPECT_EQ(s->SourceDef(2), k.swapped ? q : p);
      EXPECT_FALSE(Live(n));
    }
    EXPECT_EQ(Meanings(), before);
  }
  // Nested and branch folds draw on one budget. Setting the limit to what the graph has counted so
  // far leaves room for none, and a pair of literals that would otherwise collapse stays.
  context->compareFoldLimit = int32_t(g->nestedCompareCount + g->branchCompareCount);
  IrInst* n = Op(36, kWriteAll, {{Input()}, {Lit(2.0f)}, {Lit(3.0f)}});
  IrInst* s = Select(36, {n}, Input(), Input());
  EXPECT_EQ(Rule(roots.back(), s), 0u) << "the compare-fold budget is spent";
  EXPECT_EQ(s->SourceDef(1), n);
}

// A shared constant-class condition (148 computes 1 - 2v) is read through a copy beside it, whether
// only the nested select or also another reader keeps the inner select.
TEST_F(CompareRuleTest, NestedSelectReadsASharedConstantThroughACopy) {
  for (bool innerKept : {false, true}) {
    SCOPED_TRACE(innerKept ? "the inner select has another reader" : "only the outer select reads it");
    IrInst* v = Input();
    IrInst* y = Op(148, kWriteAll, {{v}});
    Read(y);
    IrInst* n = Op(36, kWriteAll, {{y}, {Lit(1.0f)}, {Lit(-2.0f)}});
    if (innerKept) Read(n);
    IrInst* s = Select(36, {n}, Input(), Input());
    const auto before = Meanings();  // v is positive in input set 0, negative in 1: both arms
    // The counter runs over the whole graph and is not reset between rounds, so only its increase
    // by one is checked.
    const uint32_t counted = g->nestedCompareCount;
    Rule(roots.back(), s);
    EXPECT_EQ(g->nestedCompareCount, counted + 1);
    IrInst* copy = s->SourceDef(1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, y);
    EXPECT_EQ(copy->Opcode(), 148u);
    // The copy has to stand directly after the original, where its own source is known to be
    // defined. The next check makes sure that the select's register number follows the copy, as
    // the definition link alone is not enough.
    EXPECT_EQ(y->next, copy);
    EXPECT_EQ(s->OperandRegNumber(1), int32_t(copy->id));
    EXPECT_EQ(copy->PendingUses(), 1u);
    // The root reads y in both rounds. The inner select counts as a second reader only while it is
    // kept; once it goes, its use of y must be given back.
    EXPECT_EQ(y->PendingUses(), innerKept ? 2u : 1u);
    EXPECT_EQ(Live(n), innerKept);
    EXPECT_EQ(v->PendingUses(), 2u) << "the copy counts its source";
    EXPECT_EQ(Meanings(), before);
  }
}

// ge(0.5 - x, p, q) written either way round: -x + 0.5 under a plain link, x - 0.5 under a negated one.
struct HalfCompareTest : CompareRuleTest {
  // The four pointers describe the pattern built last. HalfSelect sets them anew on each call;
  // Picks and the spoiling functions below read them, so they refer to the latest select only.
  IrInst* x = nullptr;
  IrInst* p = nullptr;
  IrInst* q = nullptr;
  IrInst* difference = nullptr;
  IrInst* HalfSelect(bool negatedLink, IrInst* value = nullptr, float half = 0.5f) {
    x = value ? value : Input();
    difference = Op(kOpAdd, kWriteAll, {{x}, {Lit(half)}});
    // The signs on the two sources are opposites and follow the link: -x + 0.5 is read plainly, x
    // - 0.5 is read negated. Both present 0.5 - x to the select, so both must end in the same
    // form.
    difference->SetSourceNeg(1, !negatedLink);
    difference->SetSourceNeg(2, negatedLink);
    p = Input();
    q = Input();
    IrInst* s = Select(36, {difference}, p, q);
    s->SetSourceNeg(1, negatedLink);
    return s;
  }
  // The root's four components with x holding the probes and p, q distinct values.
  std::vector<uint32_t> Picks(const uint32_t (&probes)[4]) {
    ir_eval::Machine m;
    m.followDefs = true;
    // p and q share no value, so a result names both the source and the lane: in lane z a 3 means
    // p and a 7 means q. The values are only copied and never calculated with, so small integers
    // serve as well as floats.
    const uint32_t pv[4] = {1, 2, 3, 4}, qv[4] = {5, 6, 7, 8};
    m.Set(kTypeTemp, int32_t(x->id), probes);
    m.Set(kTypeTemp, int32_t(p->id), pv);
    m.Set(kTypeTemp, int32_t(q->id), qv);
    m.Run(*g);
    EXPECT_EQ(m.unknown, "");
    const uint32_t* r = m.Get(roots.back()->OperandRegType(0), roots.back()->OperandRegNumber(0));
    return {r[0], r[1], r[2], r[3]};
  }
};

TEST_F(HalfCompareTest, AGeOnHalfMinusAValueBecomesTheHalfSelect) {
  const uint32_t kHalf = ir_eval::B(0.5f);
  // Around 0.5 and the values a difference could mistake: signed zeros, infinities, NaN.
  const uint32_t probes[][4] = {
      {kHalf, kHalf - 1, kHalf + 1, 0x80000000u},
      {0, 0x7FC00000u, 0x7F800000u, 0xFF800000u},
      {ir_eval::B(-0.5f), ir_eval::B(1.0f), 0x00000001u, ir_eval::B(0.49999997f)},
  };
  for (bool negatedLink : {false, true}) {
    SCOPED_TRACE(negatedLink ? "x - 0.5 negated" : "-x + 0.5");
    IrInst* s = HalfSelect(negatedLink);
    std::vector<std::vector<uint32_t>> before;
    // All probe rows are run before the rewrite, since the original select is gone afterwards. In
    // the first row 0.5 and the next value below take p, the next value above takes q, and -0.0
    // takes p, giving 1, 2, 7, 4.
    for (const auto& v : probes) before.push_back(Picks(v));
    EXPECT_EQ(Rule(roots.back(), s), 1u);
    EXPECT_EQ(s->Opcode(), 152u);
    EXPECT_EQ(s->SourceDef(1), x);
    EXPECT_FALSE(s->SourceNeg(1));
    // The new opcode takes source 2 where the value exceeds one half, while the old select took p
    // where it does not. The sources therefore trade places, q first.
    EXPECT_EQ(s->SourceDef(2), q);
    EXPECT_EQ(s->SourceDef(3), p);
    EXPECT_FALSE(Live(difference));
    for (size_t k = 0; k < std::size(probes); ++k) EXPECT_EQ(Picks(probes[k]), before[k]) << "probe row " << k;
  }
}

TEST_F(HalfCompareTest, ASharedConstantIsReadThroughACopy) {
  IrInst* v = Input();
  // The base is read by another root as well as by the difference. The rewrite must not link the
  // select to this shared value directly, so it makes a copy beside it and drops the difference.
  IrInst* constant = Op(148, kWriteAll, {{v}});
  Read(constant);
  IrInst* s = HalfSelect(false, constant);
  EXPECT_EQ(Rule(roots.back(), s), 1u);
  IrInst* copy = s->SourceDef(1);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, constant);
  EXPECT_EQ(copy->Opcode(), 148u);
  EXPECT_EQ(constant->next, copy);
  EXPECT_EQ(s->OperandRegNumber(1), int32_t(copy->id));
  EXPECT_EQ(copy->PendingUses(), 1u);
  EXPECT_EQ(constant->PendingUses(), 1u) << "only the other root reads the original";
  EXPECT_EQ(v->PendingUses(), 2u) << "the copy counts its source";
}

TEST_F(HalfCompareTest, OtherFormsStay) {
  const struct {
    const char* name;
    std::function<void(HalfCompareTest&, IrInst* s)> spoil;
  } cases[] = {
      {"option off", [](HalfCompareTest& t, IrInst*) { t.Off(140); }},
      {"not in SSA form", [](HalfCompareTest& t, IrInst*) { t.g->flags[0] &= ~kGraphSsa; }},
      {"budget spent", [](HalfCompareTest& t, IrInst*) { t.context->compareFoldLimit = 0; }},
      {"absolute link", [](HalfCompareTest&, IrInst* s) { s->SetSourceAbs(1, true); }},
      {"clamped difference", [](HalfCompareTest& t, IrInst*) { t.difference->clamp = 1; }},
      {"scaled difference", [](HalfCompareTest& t, IrInst*) { t.difference->outputScale = 1; }},
      {"x + 0.5", [](HalfCompareTest& t, IrInst*) { t.difference->SetSourceNeg(1, false); }},
      {"-x - 0.5", [](HalfCompareTest& t, IrInst*) { t.difference->SetSourceNeg(2, true); }},
      {"magnitude of x", [](HalfCompareTest& t, IrInst*) { t.difference->SetSourceAbs(1, true); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* s = HalfSelect(false);
    // The change is applied after the pattern is complete, since several rows alter the difference
    // or the link. Each starts from the form -x + 0.5, so clearing the first sign gives x + 0.5
    // and setting the second gives -x - 0.5.
    k.spoil(*this, s);
    Rule(roots.back(), s);
    EXPECT_EQ(s->Opcode(), 36u);
    EXPECT_EQ(s->SourceDef(1), difference);
    // Puts back the option, graph flag and limit that some rows change. Changes to instructions
    // need no undoing, because the next round builds new ones.
    On(140);
    g->flags[0] |= kGraphSsa;
    context->compareFoldLimit = 0x7FFFFFFF;
  }
  IrInst* quarter = HalfSelect(false, nullptr, 0.25f);
  Rule(roots.back(), quarter);
  EXPECT_EQ(quarter->Opcode(), 36u) << "only 0.5";
  // A value of a register type without the input flag that is no constant either.
  IrInst* flag = Op(118, kWriteAll, {}, 3);
  IrInst* other = HalfSelect(false, flag);
  Rule(roots.back(), other);
  EXPECT_EQ(other->Opcode(), 36u);
}

TEST_F(CompareRuleTest, MaskComparesTakeTheWantedForm) {
  IrInst* a = Input();
  IrInst* b = Input();
  // A mask is all ones or zero, so and-ing it with 0x3F800000, the bits of 1.0f, leaves 1.0 or
  // 0.0. That is what a set compare yields directly, and one instruction can replace the two.
  IrInst* andOne = Op(195, kWriteAll, {{Op(187, kWriteAll, {{a}, {b}})}, {I(0x3F800000u)}});
  Read(andOne);
  // Comparing a mask with all ones gives all ones exactly where the mask has them, so the result
  // is the mask itself and the comparison becomes a copy. The literal stands first here, so the
  // rule cannot rely on finding it in source 2.
  IrInst* ieq = Op(205, kWriteAll, {{I(0xFFFFFFFFu)}, {Op(188, kWriteAll, {{a}, {b}})}});
  Read(ieq);
  IrInst* intAnd = Op(195, kWriteAll, {{Op(206, kWriteAll, {{a}, {b}})}, {I(0x3F800000u)}});
  Read(intAnd);
  const auto before = Meanings();
  const uint32_t folds = g->addFoldCount;
  EXPECT_TRUE(Desc(andOne)->ExtraUseLinkRule(andOne, *context));
  EXPECT_EQ(andOne->Opcode(), 39u);
  EXPECT_EQ(andOne->SourceDef(1), a);
  EXPECT_EQ(g->addFoldCount, folds + 1);
  EXPECT_TRUE(Desc(ieq)->ExtraUseLinkRule(ieq, *context));
  EXPECT_EQ(ieq->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(g->addFoldCount, folds + 2);
  EXPECT_FALSE(Desc(intAnd)->ExtraUseLinkRule(intAnd, *context)) << "an integer relation is no float set compare";
  EXPECT_EQ(g->addFoldCount, folds + 2) << "a refused rewrite counts nothing";
  EXPECT_EQ(Meanings(), before);
}

// inot of a mask compare is the inverse compare of the swapped operands; set compares (1.0 or 0.0)
// and the float order compares, which an unordered pair would make disagree, stay.
TEST_F(CompareRuleTest, NegatedComparesInvertInPlace) {
  IrInst* a = Input();
  IrInst* b = Input();
  struct Case {
    uint32_t compare, inverse;  // 0: refused
  };
  const Case cases[] = {{186, 189}, {189, 186}, {205, 210}, {206, 207}, {207, 206}, {208, 209},
                        {209, 208}, {210, 205}, {38, 0},    {39, 0},    {41, 0},    {187, 0}, {188, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.compare);
    // Both the compare and the negation carry selectors, and these must be composed after the
    // swap. Lane x of the result reads lane w of the compare, which took b.z, so the new first
    // source starts with component 2; going on this way gives (2, 3, 0, 1).
    IrInst* cmp = Op(k.compare, kWriteAll, {{a, MakeSelector(0, 1, 2, 3)}, {b, MakeSelector(1, 0, 3, 2)}});
    IrInst* inot = Op(198, kWriteAll, {{cmp, MakeSelector(3, 2, 1, 0)}});
    Read(inot);
    const auto before = Meanings();
    const uint32_t folds = g->addFoldCount;
    EXPECT_EQ(Desc(inot)->UseLinkRule(roots.back(), 1, inot, *context), k.inverse ? 1u : 0u);
    EXPECT_EQ(inot->Opcode(), k.inverse ? k.inverse : 198u);
    // The counter must move with the rewrite: one up for an inverted compare, unchanged for a
    // refused one.
    EXPECT_EQ(g->addFoldCount, folds + (k.inverse ? 1 : 0));
    if (k.inverse) {
      EXPECT_EQ(inot->SourceDef(1), b);
      EXPECT_EQ(inot->SourceDef(2), a);
      EXPECT_EQ(inot->GetOperandSwizzle(1), MakeSelector(2, 3, 0, 1));
    }
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(CompareRuleTest, LogicalMovesOfMasksAndZeroTests) {
  IrInst* a = Input();
  IrInst* b = Input();
  // Opcode 256 takes source 2 where its condition is zero. A zero mask thus gives 0 and a set mask
  // gives all ones, which is the mask again, so the select is a copy.
  IrInst* pass = Select(256, {Op(186, kWriteAll, {{a}, {b}})}, I(0), I(0xFFFFFFFFu));
  IrInst* v = Input();
  IrInst* p = Input();
  IrInst* q = Input();
  // The equality mask is zero where v is not 0, and there p was taken. Testing v directly takes
  // source 2 where v is 0, so q has to come first. The unequal test below is the reverse of this
  // and keeps p and q in place.
  IrInst* eqZero = Select(256, {Op(205, kWriteAll, {{v}, {I(0)}})}, p, q);
  IrInst* neZero = Select(256, {Op(210, kWriteAll, {{I(0)}, {v}})}, p, q);
  const auto before = Meanings();
  // Select adds one root per call, so the roots are numbered in the order of the three selects
  // above, and each rule gets the reader of its own select.
  EXPECT_EQ(Rule(roots[0], pass), 1u);
  EXPECT_EQ(pass->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(Rule(roots[1], eqZero), 1u);
  EXPECT_EQ(eqZero->SourceDef(1), v);
  EXPECT_EQ(eqZero->SourceDef(2), q);
  EXPECT_EQ(Rule(roots[2], neZero), 1u);
  EXPECT_EQ(neZero->SourceDef(1), v);
  EXPECT_EQ(neZero->SourceDef(2), p);
  EXPECT_EQ(Meanings(), before);
}

}  // namespace

namespace {

struct IndexRuleTest : FamilyRuleTest {
  void SetUp() override {
    FamilyRuleTest::SetUp();
    On(155);
  }
  // An integer add of the x components.
  IrInst* X(IrInst* a, IrInst* b) { return Op(199, kWriteX, {{a, kSelReplicateX}, {b, kSelReplicateX}}); }
  IrInst* Load(IrInst* index) {
    // Source 2 is the index, read in lane x only. The two class words are set to a known start so
    // that the tests can tell a load that received an offset from one left alone.
    IrInst* l = Op(176, kWriteAll, {{Input()}, {index, kSelReplicateX}});
    l->classData[4] = 0;
    l->classData[5] = kSelIdentity;
    Read(l);
    return l;
  }
};

TEST_F(IndexRuleTest, BasePlusNonNegativeLiteralBecomesAnOffset) {
  // The base is made of literals alone: 2 + 3 * 5 = 17, which can be shown to be non-negative. The
  // index 17 + 4 = 21 is then split: the load reads the base and keeps 4 in its own word, and the
  // outer add has no reader left.
  IrInst* base = Op(199, kWriteAll, {{I(2)}, {Op(250, kWriteAll, {{I(3)}, {I(5)}})}});
  IrInst* index = X(base, I(4));
  IrInst* load = Load(index);
  EXPECT_EQ(Rule(roots.back(), load), 1u);
  EXPECT_EQ(load->SourceDef(2), base);
  EXPECT_EQ(load->classData[4], 109u);
  EXPECT_EQ(load->classData[5], 4u);
  EXPECT_FALSE(Live(index));
}

TEST_F(IndexRuleTest, IndexesThatCouldBeNegativeOrVariableStay) {
  // In the first row the base is 2 + (-3) = -1. In the second the base is 5 but the offset is -1.
  // Neither split is allowed, even where the complete index, such as -1 + 4 = 3, is not negative.
  const struct {
    const char* name;
    IrInst* (*index)(IndexRuleTest&);
  } cases[] = {
      {"a negative constant in the base",
       [](IndexRuleTest& t) { return t.X(t.Op(199, kWriteAll, {{t.I(2)}, {t.I(0xFFFFFFFDu)}}), t.I(4)); }},
      {"a negative offset",
       [](IndexRuleTest& t) { return t.X(t.Op(199, kWriteAll, {{t.I(2)}, {t.I(3)}}), t.I(0xFFFFFFFFu)); }},
      // The words hold a base and a constant: a variable second term would be lost.
      {"a variable term", [](IndexRuleTest& t) { return t.X(t.Input(), t.Input()); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* index = k.index(*this);
    IrInst* load = Load(index);
    EXPECT_EQ(Rule(roots.back(), load), 0u);
    EXPECT_EQ(load->SourceDef(2), index);
    EXPECT_EQ(load->classData[4], 0u);
  }
  Off(155);
  // The same kind of index as in the accepted test, with base 5 and offset 4, so only the option
  // that was just switched off can refuse it.
  IrInst* index = X(Op(199, kWriteAll, {{I(2)}, {I(3)}}), I(4));
  IrInst* load = Load(index);
  EXPECT_EQ(Rule(roots.back(), load), 0u);
  EXPECT_EQ(load->SourceDef(2), index);
}

}  // namespace

namespace {

TEST_F(FamilyRuleTest, AddAndMultiplyOfLiteralsFold) {
  // The sources are read through their selectors and signs before adding: 1.5 - 0.25, 2 - 0.25 and
  // -3 - 0.25 give 1.25, 1.75 and -3.25. The 9 in lane w is not written and must not matter.
  IrInst* add = Op(kOpAdd, kWriteXYZ, {{Lit(1.5f, 2.0f, -3.0f, 9.0f)}, {Lit(0.25f), MakeSelector(3, 2, 1, 0)}});
  add->SetSourceNeg(2, true);
  Read(add, kWriteXYZ);
  // The magnitude applies first, so the products are 2 * (4, 0.5, -1, 3) = (8, 1, -2, 6). The move
  // keeps the scale code, so its literal has to hold these unscaled products; storing scaled ones
  // would apply the scale twice.
  IrInst* mul = Op(kOpMul, kWriteAll, {{Lit(-2.0f)}, {Lit(4.0f, 0.5f, -1.0f, 3.0f)}});
  mul->SetSourceAbs(1, true);
  mul->outputScale = 1;
  Read(mul);
  IrInst* open = Op(kOpAdd, kWriteAll, {{Lit(1.0f)}, {Input()}});
  Read(open);
  const auto before = Meanings();
  EXPECT_TRUE(Desc(add)->FoldIntoUser(add, *context));
  EXPECT_TRUE(Desc(mul)->FoldIntoUser(mul, *context));
  EXPECT_FALSE(Desc(open)->FoldIntoUser(open, *context)) << "a source without a literal";
  EXPECT_EQ(add->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(mul->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(mul->outputScale, 1) << "the move keeps the result scale";
  EXPECT_EQ(open->Opcode(), uint32_t(kOpAdd));
  EXPECT_EQ(Meanings(), before);
}

}  // namespace

namespace {

struct SetCompareTest : CompareRuleTest {
  void SetUp() override {
    CompareRuleTest::SetUp();
    On(139);
  }
  // The value the evaluator gives component x of d's result, where d reads only literals.
  uint32_t Evaluated(IrInst* d) {
    ir_eval::Machine m;
    m.followDefs = true;
    m.Run(*g);
    return m.Get(d->OperandRegType(0), d->OperandRegNumber(0))[0];
  }
};

TEST_F(SetCompareTest, SetComparesBecomeSelectsOfADifference) {
  for (uint32_t op : {38u, 39u, 40u, 41u, 90u, 91u, 92u}) {
    SCOPED_TRACE(op);
    IrInst* x = Input();
    IrInst* y = Input();
    // The negated and swizzled second source checks that both modifiers reach the difference: lane
    // x compares x.x with -y.w, and the new add must subtract exactly that value.
    IrInst* apart = Op(op, kWriteAll, {{x}, {y, MakeSelector(3, 2, 1, 0)}});
    apart->SetSourceNeg(2, true);
    Read(apart);
    // A value compared with itself has the difference 0, the boundary where at least and greater
    // than part. It also writes two lanes only, so the new instructions must respect a partial
    // mask.
    IrInst* same = Op(op, kWriteXY, {{x}, {x}});
    Read(same, kWriteXY);
    const auto before = Meanings();
    // Both definitions are passed with the latest root as user, although that root reads only the
    // second one. The rule is expected to act in both cases.
    for (IrInst* d : {apart, same}) {
      EXPECT_EQ(Rule(roots.back(), d), 1u);
      EXPECT_EQ(d->Opcode(), 36u);
      ASSERT_NE(d->SourceDef(1), nullptr);
      EXPECT_EQ(d->SourceDef(1)->Opcode(), uint32_t(kOpAdd));
    }
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(SetCompareTest, RewriteGivesWhatTheFoldGives) {
  // One pair in each order, one equal pair, and zeros of opposite sign, which compare as equal
  // numbers and have a zero difference.
  const float pairs[][2] = {{1.0f, 2.0f}, {2.0f, 1.0f}, {-3.5f, -3.5f}, {0.0f, -0.0f}};
  for (uint32_t op : {38u, 39u, 40u, 41u, 90u, 91u, 92u}) {
    for (const auto& ab : pairs) {
      SCOPED_TRACE(testing::Message() << op << " of " << ab[0] << ", " << ab[1]);
      IrInst* d = Op(op, kWriteAll, {{Lit(ab[0])}, {Lit(ab[1])}});
      Read(d);
      // Slot 0 belongs to the destination, so the operands start at index 1. The fold must be
      // asked before Rule runs, because afterwards d is a select and no longer the compare in
      // question.
      const uint32_t src[5] = {0, ir_eval::B(ab[0]), ir_eval::B(ab[1]), 0, 0};
      uint32_t folded = 0;
      ASSERT_TRUE(Desc(d)->FoldComponent(&folded, src, *context));
      ASSERT_EQ(Rule(roots.back(), d), 1u);
      EXPECT_EQ(Evaluated(d), folded);
    }
  }
}

TEST_F(SetCompareTest, BitEqualityAndTheOptionLeaveTheCompare) {
  // +0.0 and -0.0 differ as bits but not by their difference.
  IrInst* bits = Op(89, kWriteAll, {{Input()}, {Input()}});
  Read(bits);
  EXPECT_EQ(Rule(roots.back(), bits), 0u);
  EXPECT_EQ(bits->Opcode(), 89u);
  Off(139);
  IrInst* off = Op(38, kWriteAll, {{Input()}, {Input()}});
  Read(off);
  EXPECT_EQ(Rule(roots.back(), off), 0u);
  EXPECT_EQ(off->Opcode(), 38u);
}

}  // namespace

namespace {

struct SumTestTest : CompareRuleTest {
  void SetUp() override {
    CompareRuleTest::SetUp();
    On(132);
  }
};

TEST_F(SumTestTest, TestsOfASumAgainstZeroCompareItsTerms) {
  // A sum t1 + t2 exceeds 0 just where t1 exceeds -t2, so the terms can be compared without adding
  // them. Here the sum is -a + b: tested first it becomes -a against -b, and tested second, 0 > -a
  // + b becomes a > b. In all six rows a stays in source 1 and b in source 2, and only the signs
  // vary.
  const struct {
    const char* name;
    uint32_t op;
    uint32_t sumSlot;
    bool negatedLink;
  } cases[] = {
      {"gt, sum first", 32, 1, false},        {"gt, negated sum first", 32, 1, true},
      {"ge, sum second", 33, 2, false},       {"ge, negated sum second", 33, 2, true},
      {"gt, sum second", 32, 2, false},       {"ge, negated sum first", 33, 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* a = Input();
    IrInst* b = Input();
    // The terms are read through two selectors. Lane x of the test takes lane z of the sum, which
    // is -a.z + b.w, so the rewritten test must compare a.z with b.w there.
    IrInst* sum = Op(kOpAdd, kWriteAll, {{a}, {b, MakeSelector(1, 2, 3, 0)}});
    sum->SetSourceNeg(1, true);
    IrInst* zero = Lit(0.0f);
    IrInst* t = k.sumSlot == 1 ? Op(k.op, kWriteXYZ, {{sum, MakeSelector(2, 1, 0, 3)}, {zero}})
                               : Op(k.op, kWriteXYZ, {{zero}, {sum, MakeSelector(2, 1, 0, 3)}});
    t->SetSourceNeg(k.sumSlot, k.negatedLink);
    Read(t, kWriteXYZ);
    const auto before = Meanings();
    EXPECT_EQ(Rule(roots.back(), t), 1u);
    EXPECT_EQ(t->SourceDef(1), a);
    EXPECT_EQ(t->SourceDef(2), b);
    EXPECT_FALSE(Live(sum));
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(SumTestTest, SumsThatTheTermsCannotStandForStay) {
  // In the first two rows the sum's sign is lost before the test. A sum of -2 clamps to 0, which
  // is at least 0, and its magnitude 2 exceeds 0, while the terms themselves would answer no both
  // times.
  const struct {
    const char* name;
    uint32_t op;
    bool clamped, absolute;
    float other;
  } cases[] = {
      {"a clamped sum", 33, true, false, 0.0f},
      {"a magnitude of the sum", 32, false, true, 0.0f},
      {"a test against 1", 32, false, false, 1.0f},
      {"a bit-pattern ne test", 34, false, false, 0.0f},
      {"the integer eq test", 221, false, false, 0.0f},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* sum = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
    sum->clamp = k.clamped;
    IrInst* t = Op(k.op, kWriteAll, {{sum}, {Lit(k.other)}});
    t->SetSourceAbs(1, k.absolute);
    Read(t);
    EXPECT_EQ(Rule(roots.back(), t), 0u);
    EXPECT_EQ(t->SourceDef(1), sum);
  }
  Off(132);
  // The plain form of a sum tested for more than 0, refused now only because the option is off.
  IrInst* sum = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  IrInst* t = Op(32, kWriteAll, {{sum}, {Lit(0.0f)}});
  Read(t);
  EXPECT_EQ(Rule(roots.back(), t), 0u);
  EXPECT_EQ(t->SourceDef(1), sum);
}

}  // namespace

namespace {

// Tests of an exponential whose argument is a multiple of a logarithm. Option 39 gates the rule.
// Log writes x and reads z, Exp writes y and reads x, so a rewrite has to route component z of the
// base into lane y.
struct PowerRuleTest : FamilyRuleTest {
  void SetUp() override {
    FamilyRuleTest::SetUp();
    On(39);
  }
  // log2 |y.z| into x.
  IrInst* Log(IrInst* y) {
    // The magnitude on the source belongs to the pattern: the power is one of |y|, not of y. For
    // an exponent of 1 the resulting move must therefore keep the absolute value, or a negative
    // input would change the result.
    IrInst* l = Op(56, kWriteX, {{y, MakeSelector(2, 2, 2, 2)}});
    l->SetSourceAbs(1, true);
    return l;
  }
  IrInst* Exp(IrInst* q) {
    IrInst* e = Op(53, kWriteY, {{q, MakeSelector(0, 0, 0, 0)}});
    Read(e, kWriteY);
    return e;
  }
  // The sqrt row of the target's property table has a hardware instruction or none.
  void SquareRoot(bool present) {
    // Changes the row in the context's target, which the rule consults before it produces a square
    // root. A test that depends on the answer has to call this itself before running the rule.
    OpcodeHwRow* table = context->target->OpcodeHwTable();
    ASSERT_NE(table, nullptr);
    table[66].hwOpcode = present ? 1 : -1;
  }
  // The rewrite changes rounding only: values agree to a few units in the last place.
  static void ExpectClose(const std::vector<std::vector<uint32_t>>& a, const std::vector<std::vector<uint32_t>>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t n = 0; n < a.size(); ++n) {
      ASSERT_EQ(a[n].size(), b[n].size());
      for (size_t k = 0; k < a[n].size(); ++k) {
        const float x = ir_eval::F(a[n][k]), y = ir_eval::F(b[n][k]);
        // The tolerance is relative to the first value, so where that value is 0 the second must
        // be exactly 0.
        EXPECT_NEAR(x, y, 1e-5f * std::fabs(x)) << "input set " << n << ", value " << k;
      }
    }
  }
};

TEST_F(PowerRuleTest, PowersOfALogBecomeMultipliesCopiesOrARoot) {
  using T = PowerRuleTest;
  // The factor may be spelled in several ways, and the rule has to work out the total. A result
  // scale of 1 doubles and one of -1 halves, and adding a log to itself doubles as well. The
  // totals 4, 2, 1, 0 and 0.5 lead to two multiplies, one multiply, a copy, a copy of 1.0 and a
  // square root.
  const struct {
    const char* name;
    IrInst* (*exponent)(T&, IrInst* log);
    uint32_t opcode;  // the exponential afterwards
  } cases[] = {
      {"exp(4 log y) is (y y)(y y)", [](T& t, IrInst* l) { return t.Op(kOpMul, kWriteX, {{l}, {t.Lit(4.0f)}}); }, kOpMul},
      {"exp(2 log y) is y y", [](T& t, IrInst* l) { return t.Op(kOpMul, kWriteX, {{t.Lit(2.0f)}, {l}}); }, kOpMul},
      {"exp(log y) is y", [](T&, IrInst* l) { return l; }, kOpMov},
      {"exp(0 log y) is 1", [](T& t, IrInst* l) { return t.Op(kOpMul, kWriteX, {{l}, {t.Lit(0.0f)}}); }, kOpMov},
      {"a multiply by 1 with scale code 1 counts as 2",
       [](T& t, IrInst* l) {
         IrInst* m = t.Op(kOpMul, kWriteX, {{l}, {t.Lit(1.0f)}});
         m->outputScale = 1;
         return m;
       },
       kOpMul},
      {"log y + log y counts as 2", [](T& t, IrInst* l) { return t.Op(kOpAdd, kWriteX, {{l}, {l}}); }, kOpMul},
      {"a halving move is a square root",
       [](T& t, IrInst* l) {
         IrInst* m = t.Op(kOpMov, kWriteX, {{l}});
         m->outputScale = -1;
         return m;
       },
       66},
  };
  // Only the halving row needs the root instruction; the refusal test further down runs the same
  // total of 0.5 without one.
  SquareRoot(true);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* y = Input();
    IrInst* log = Log(y);
    IrInst* q = k.exponent(*this, log);
    IrInst* e = Exp(q);
    const auto before = Meanings();
    EXPECT_EQ(Rule(roots.back(), e), 1u);
    EXPECT_EQ(e->Opcode(), k.opcode);
    // In the row where the exponent is the log itself, q and log are the same instruction. In the
    // others the factor and the log must both disappear.
    EXPECT_FALSE(Live(q));
    EXPECT_FALSE(Live(log));
    ExpectClose(Meanings(), before);
  }
}

TEST_F(PowerRuleTest, AConstantBaseIsReadThroughACopy) {
  for (float k : {2.0f, 4.0f}) {
    SCOPED_TRACE(k);
    IrInst* y = Op(148, kWriteAll, {{Input()}});
    Read(y);  // another reader keeps the constant
    IrInst* e = Exp(Op(kOpMul, kWriteX, {{Log(y)}, {Lit(k)}}));
    EXPECT_EQ(Rule(roots.back(), e), 1u);
    // For the power 4 the exponential multiplies a square by itself, so the base is one level
    // further down. For the power 2 the exponential is itself the square.
    IrInst* square = k == 4.0f ? e->SourceDef(1) : e;
    ASSERT_NE(square, nullptr);
    IrInst* copy = square->SourceDef(1);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, y);
    EXPECT_EQ(copy->Opcode(), 148u);
    EXPECT_EQ(square->SourceDef(2), copy);
    // Both sources of the square read the copy, which makes two uses of one instruction; a
    // separate copy per source would leave one each.
    EXPECT_EQ(copy->PendingUses(), 2u);
    EXPECT_EQ(y->PendingUses(), 1u) << "the log went; only the other reader is left";
  }
}

TEST_F(PowerRuleTest, OtherPowersAndRefusedFormsStay) {
  using T = PowerRuleTest;
  // These totals or forms have no replacement. The NaN factor matches no power, a clamped exponent
  // is not simply a multiple of the log, and with two different logs the sum is the log of a
  // product and not twice one log.
  const struct {
    const char* name;
    IrInst* (*exponent)(T&, IrInst* log);
  } cases[] = {
      {"exp(3 log y)", [](T& t, IrInst* l) { return t.Op(kOpMul, kWriteX, {{l}, {t.Lit(3.0f)}}); }},
      {"exp(0.5 log y) without a square root", [](T& t, IrInst* l) { return t.Op(kOpMul, kWriteX, {{l}, {t.Lit(0.5f)}}); }},
      {"a NaN factor", [](T& t, IrInst* l) { return t.Op(kOpMul, kWriteX, {{l}, {t.Lit(ir_eval::F(0x7FC00000u))}}); }},
      {"a clamped exponent",
       [](T& t, IrInst* l) {
         IrInst* m = t.Op(kOpMul, kWriteX, {{l}, {t.Lit(2.0f)}});
         m->clamp = 1;
         return m;
       }},
      {"a log of a negated value",
       [](T& t, IrInst* l) {
         // The source already carries a magnitude, so this asks for the logarithm of -|y|, and the
         // rewrite, which works with |y|, must not treat the two as equal.
         l->SetSourceNeg(1, true);
         return t.Op(kOpMul, kWriteX, {{l}, {t.Lit(2.0f)}});
       }},
      {"the sum of two different logs",
       [](T& t, IrInst* l) { return t.Op(kOpAdd, kWriteX, {{l}, {t.Log(t.Input())}}); }},
  };
  SquareRoot(false);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* q = k.exponent(*this, Log(Input()));
    IrInst* e = Exp(q);
    EXPECT_EQ(Rule(roots.back(), e), 0u);
    EXPECT_EQ(e->Opcode(), 53u);
    EXPECT_EQ(e->SourceDef(1), q);
  }
  IrInst* kept = Exp(Log(Input()));
  // exp(log y) would become a copy, as the accepted table shows; the flag on the exponential alone
  // has to prevent it.
  kept->SetFlag(kInstPinned);
  EXPECT_EQ(Rule(roots.back(), kept), 0u);
  EXPECT_EQ(kept->Opcode(), 53u);
  Off(39);
  IrInst* off = Exp(Log(Input()));
  EXPECT_EQ(Rule(roots.back(), off), 0u);
  EXPECT_EQ(off->Opcode(), 53u);
}

}  // namespace

namespace {

constexpr uint32_t kOpDp3 = 27, kOpDp4 = 28;

// Adds option 82 to the power fixture, whose ExpectClose it reuses: moving a factor out of a sum
// of products changes the rounding.
struct DotRuleTest : PowerRuleTest {
  void SetUp() override {
    PowerRuleTest::SetUp();
    On(82);
  }
};

TEST_F(DotRuleTest, AScalarFactorMovesOutOfTheDotProduct) {
  // The rule rests on dot(v * s, y) = s * dot(v, y). The rows vary where the product stands, which
  // of its sources is the scalar, the modifiers on the link and the written component, since the
  // scalar is recognised by its replicated selector and not by its position.
  const struct {
    const char* name;
    uint32_t op;
    uint32_t productSlot;
    bool scalarFirst, linkAbs, linkNeg;
    uint32_t dest;
  } cases[] = {
      {"dp3, product first", kOpDp3, 1, false, false, false, kWriteX},
      {"dp3, product second, scalar first", kOpDp3, 2, true, false, false, kWriteZ},
      {"dp4 of a negated product", kOpDp4, 1, true, false, true, kWriteW},
      {"dp3 of the magnitude of a product", kOpDp3, 2, false, true, false, kWriteY},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Mixed signs, so that a lost magnitude shows.
    IrInst* v = Lit(1.5f, -2.0f, 3.0f, -4.0f);
    IrInst* s = Input();
    IrInst* y = Input();
    // The vector is read through two selectors, which have to be composed in the new dot. Lane x
    // takes lane y of the product, which is v.x, so a dp3 uses v.x, v.y and v.w, here 1.5, -2 and
    // -4. The sign set below belongs to the vector and must go along with it.
    IrInst* m = k.scalarFirst ? Op(kOpMul, kWriteAll, {{s, kSelReplicateW}, {v, MakeSelector(2, 0, 1, 3)}})
                              : Op(kOpMul, kWriteAll, {{v, MakeSelector(2, 0, 1, 3)}, {s, kSelReplicateW}});
    m->SetSourceNeg(k.scalarFirst ? 2 : 1, true);
    IrInst* d = k.productSlot == 1 ? Op(k.op, k.dest, {{m, MakeSelector(1, 2, 3, 0)}, {y}})
                                   : Op(k.op, k.dest, {{y}, {m, MakeSelector(1, 2, 3, 0)}});
    // When the link takes a magnitude, it applies to the product, and |v * s| is |v| * |s|. Both
    // factors then need it, which is why v holds values of both signs.
    d->SetSourceAbs(k.productSlot, k.linkAbs);
    d->SetSourceNeg(k.productSlot, k.linkNeg);
    Read(d, k.dest);
    const auto before = Meanings();
    EXPECT_EQ(Rule(roots.back(), d), 1u);
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMul));
    // The two instructions swap roles in place: the old product computes the dot and the old dot
    // multiplies it by the scalar. The former product must end up directly before its reader,
    // where the dot's other operand is already defined.
    EXPECT_EQ(m->Opcode(), k.op);
    EXPECT_EQ(d->PrevInst(), m);
    EXPECT_TRUE(d->SourceDef(1) == s || d->SourceDef(2) == s);
    EXPECT_TRUE(m->SourceDef(1) == y || m->SourceDef(2) == y);
    ExpectClose(Meanings(), before);
  }
}

TEST_F(DotRuleTest, ProductsThatCannotGiveUpTheirFactorStay) {
  // A product with another reader cannot be turned into a dot, as that reader still needs the
  // product. The remaining rows are a scale on the product, a destination of two components, and a
  // product in which both factors are replicated.
  const struct {
    const char* name;
    bool shared, scaled, twoComponents, bothReplicated;
  } cases[] = {
      {"a product read twice", true, false, false, false},
      {"a scaled product", false, true, false, false},
      {"a dot product written to two components", false, false, true, false},
      {"two scalar factors", false, false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* m = Op(kOpMul, kWriteAll, {{Input(), k.bothReplicated ? kSelReplicateX : kSelIdentity}, {Input(), kSelReplicateW}});
    m->outputScale = k.scaled ? 1 : 0;
    if (k.shared) Read(m);
    IrInst* d = Op(kOpDp3, k.twoComponents ? kWriteXY : kWriteX, {{m}, {Input()}});
    // The mask comes from the dot itself, so the row that writes two components is also read in
    // both.
    Read(d, d->DestMask());
    EXPECT_EQ(Rule(roots.back(), d), 0u);
    EXPECT_EQ(d->Opcode(), uint32_t(kOpDp3));
    EXPECT_EQ(m->Opcode(), uint32_t(kOpMul));
  }
  Off(82);
  IrInst* m = Op(kOpMul, kWriteAll, {{Input()}, {Input(), kSelReplicateW}});
  IrInst* d = Op(kOpDp3, kWriteX, {{m}, {Input()}});
  Read(d, kWriteX);
  EXPECT_EQ(Rule(roots.back(), d), 0u);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpDp3));
}

}  // namespace

namespace {

struct BranchRuleTest : CompareRuleTest {
  void SetUp() override {
    CompareRuleTest::SetUp();
    On(142);
  }
  IrInst* Branch(uint32_t relation, IrInst* a, IrInst* b) {
    // The relation is held in the first class word, and both sources are read in lane x. The codes
    // are those indexed in Taken: 0 equal, 1 not equal, 2 greater, 3 at least, 4 less, 5 at most.
    IrInst* br = Op(134, kWriteX, {{a, kSelReplicateX}, {b, kSelReplicateX}});
    br->classData[0] = relation;
    Read(br, kWriteX);
    return br;
  }
  // Whether the branch is taken, for each input set.
  std::vector<bool> Taken(const IrInst* br) {
    std::vector<bool> out;
    // Sets the inputs to the same values in three rounds. The first input's x is 1.25, then -6,
    // then 28.75, so a branch that depends on its sign goes both ways and an inverted rewrite is
    // noticed.
    for (uint32_t n = 0; n < 3; ++n) {
      ir_eval::Machine m;
      m.followDefs = true;
      for (size_t k = 0; k < inputs.size(); ++k) {
        uint32_t v[4];
        for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(1 + k * 7 + c * 3 + n * 11) * (n % 2 ? -0.5f : 1.25f));
        m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
      }
      m.Run(*g);
      const float x = ir_eval::F(m.Read(br, 1, 0)), y = ir_eval::F(m.Read(br, 2, 0));
      const bool holds[6] = {x == y, x != y, x > y, x >= y, x < y, x <= y};
      // A relation outside the six codes counts as not taken, and the range check comes first so
      // that the table is not read beyond its end.
      out.push_back(br->classData[0] < 6 && holds[br->classData[0]]);
    }
    return out;
  }
};

TEST_F(BranchRuleTest, BranchesOnASelectOfLiteralsCompareItsCondition) {
  using T = BranchRuleTest;
  // A select of two literals compared with a third has at most two outcomes, so the branch can
  // test the select's condition instead. With 2 or 3 against 1 both outcomes are true and the
  // branch is decided. With 1 or -1 against 0 it holds exactly where x is at least 0.
  const struct {
    const char* name;
    IrInst* (*build)(T&, IrInst* x);
    bool decided;
  } cases[] = {
      {"both literals exceed the bound",
       [](T& t, IrInst* x) { return t.Branch(2, t.Op(36, kWriteAll, {{x}, {t.Lit(2.0f)}, {t.Lit(3.0f)}}), t.Lit(1.0f)); }, true},
      {"literals either side of zero",
       [](T& t, IrInst* x) { return t.Branch(2, t.Op(36, kWriteAll, {{x}, {t.Lit(1.0f)}, {t.Lit(-1.0f)}}), t.Lit(0.0f)); }, false},
      {"a negated select against 0.5",
       [](T& t, IrInst* x) {
         // Negated, the select gives 1 where x is at least 0 and -1 elsewhere, so at least 0.5
         // holds just where x is at least 0. Ignoring the sign would invert the branch.
         IrInst* br = t.Branch(3, t.Op(36, kWriteAll, {{x}, {t.Lit(-1.0f)}, {t.Lit(1.0f)}}), t.Lit(0.5f));
         br->SetSourceNeg(1, true);
         return br;
       },
       false},
      {"the literal first",
       [](T& t, IrInst* x) { return t.Branch(4, t.Lit(0.5f), t.Op(36, kWriteAll, {{x}, {t.Lit(1.0f)}, {t.Lit(0.0f)}})); }, false},
      {"an eq select",
       [](T& t, IrInst* x) { return t.Branch(2, t.Op(35, kWriteAll, {{x}, {t.Lit(1.0f)}, {t.Lit(0.0f)}}), t.Lit(0.5f)); }, false},
      {"a gt select",
       [](T& t, IrInst* x) { return t.Branch(5, t.Op(37, kWriteAll, {{x}, {t.Lit(1.0f)}, {t.Lit(0.0f)}}), t.Lit(0.5f)); }, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* x = Input();
    IrInst* br = k.build(*this, x);
    // Finds the select by its three sources, since one row has it in the second place. This must
    // happen before the rule runs, because the branch no longer reads it afterwards.
    IrInst* select = br->SourceDef(2)->sourceCount == 3 ? br->SourceDef(2) : br->SourceDef(1);
    const auto before = Taken(br);
    // The result is 0 even when the branch was rewritten, so the change is judged by its sources
    // and its relation.
    EXPECT_EQ(Rule(roots.back(), br), 0u);
    EXPECT_EQ(br->SourceDef(1) != x, k.decided);
    if (!k.decided) {
      EXPECT_EQ(br->SourceDef(1), x);
      EXPECT_TRUE(br->classData[0] == 3 || br->classData[0] == 4);
    }
    EXPECT_FALSE(Live(select));
    EXPECT_EQ(Taken(br), before);
  }
}

TEST_F(BranchRuleTest, ASharedConstantConditionIsReadThroughACopyBeforeTheBranch) {
  IrInst* v = Input();
  IrInst* x = Op(148, kWriteAll, {{v}});
  Read(x);
  IrInst* select = Op(36, kWriteAll, {{x}, {Lit(1.0f)}, {Lit(-1.0f)}});
  IrInst* br = Branch(2, select, Lit(0.5f));
  const auto before = Taken(br);
  // Guards the comparison at the end. Were the branch taken in all three input sets or in none,
  // equal results before and after would not show that the condition survived.
  ASSERT_NE(std::count(before.begin(), before.end(), true), 0);
  ASSERT_NE(std::count(before.begin(), before.end(), false), 0);
  const uint32_t counted = g->branchCompareCount;
  EXPECT_EQ(Rule(roots.back(), br), 0u);
  EXPECT_EQ(g->branchCompareCount, counted + 1);
  IrInst* copy = br->SourceDef(1);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, x);
  EXPECT_EQ(copy->Opcode(), 148u);
  // Here the copy goes directly before the branch, whereas the nested select places its copy
  // directly after the original. The block is checked as well, since the copy must run where the
  // branch does.
  EXPECT_EQ(copy->next, br);
  EXPECT_EQ(copy->block, br->block);
  EXPECT_EQ(br->classData[0], 3u) << "1.0 exceeds 0.5: the branch holds where the select picks it";
  EXPECT_EQ(copy->PendingUses(), 1u);
  EXPECT_EQ(x->PendingUses(), 1u) << "only the other reader is left";
  EXPECT_EQ(v->PendingUses(), 2u);
  EXPECT_FALSE(Live(select));
  EXPECT_EQ(Taken(br), before);
}

TEST_F(BranchRuleTest, BranchesOnOtherValuesStay) {
  // Three values the rule cannot judge: a select with one source that is not a literal, one that
  // may yield NaN, and a branch on two plain inputs without any select.
  IrInst* notLiterals = Op(36, kWriteAll, {{Input()}, {Input()}, {Lit(1.0f)}});
  IrInst* a = Branch(2, notLiterals, Lit(0.0f));
  IrInst* nan = Op(36, kWriteAll, {{Input()}, {Lit(ir_eval::F(0x7FC00000u))}, {Lit(1.0f)}});
  IrInst* b = Branch(2, nan, Lit(0.0f));
  IrInst* neither = Branch(2, Input(), Input());
  for (IrInst* br : {a, b, neither}) {
    IrInst* s1 = br->SourceDef(1);
    // The branch is passed as its own user here, since it has no ordinary reader that would matter
    // to the rule.
    EXPECT_EQ(Rule(br, br), 0u);
    EXPECT_EQ(br->SourceDef(1), s1);
  }
  Off(142);
  IrInst* off = Branch(2, Op(36, kWriteAll, {{Input()}, {Lit(2.0f)}, {Lit(3.0f)}}), Lit(1.0f));
  IrInst* s1 = off->SourceDef(1);
  Rule(off, off);
  EXPECT_EQ(off->SourceDef(1), s1);
}

}  // namespace

namespace {

// Turns option 82 off after the dot fixture has turned it on, so that only the length rule can
// match.
struct LengthRuleTest : DotRuleTest {
  void SetUp() override {
    DotRuleTest::SetUp();
    // The scalar factor would take the same products first.
    Off(82);
    On(136);
  }
};

TEST_F(LengthRuleTest, ADotOfANormalisedVectorIsItsLengthSquaredTimesTheRoot) {
  // Scaling v by r and taking the dot with v gives r * dot(v, v), and dot(v, v) already exists as
  // the length squared. For v = (3, 4, 0) that is 25 * r. The dot thus becomes a multiply of two
  // values already computed, and the scaled vector is no longer needed. Both operand orders are
  // tried.
  for (uint32_t slot : {1u, 2u}) {
    SCOPED_TRACE(slot);
    IrInst* v = Input();
    IrInst* len = Op(kOpDp3, kWriteX, {{v}, {v}});
    IrInst* r = Op(63, kWriteY, {{len, kSelReplicateX}});
    IrInst* m = Op(kOpMul, kWriteAll, {{v}, {r, MakeSelector(1, 1, 1, 1)}});
    IrInst* d = slot == 1 ? Op(kOpDp3, kWriteZ, {{m}, {v}}) : Op(kOpDp3, kWriteZ, {{v}, {m}});
    Read(d, kWriteZ);
    const auto before = Meanings();
    EXPECT_EQ(Rule(roots.back(), d), 1u);
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMul));
    EXPECT_EQ(d->SourceDef(1), len);
    EXPECT_EQ(d->SourceDef(2), r);
    EXPECT_FALSE(Live(m));
    ExpectClose(Meanings(), before);
  }
}

TEST_F(LengthRuleTest, OtherVectorsOrModifiersKeepTheDot) {
  IrInst* v = Input();
  IrInst* w = Input();
  // The factor comes from w while the dot is of v with itself, so the existing length squared is
  // not the value the dot needs. Only the identity of the vectors tells this form from the
  // accepted one.
  IrInst* len = Op(kOpDp3, kWriteX, {{w}, {w}});
  IrInst* r = Op(63, kWriteX, {{len, kSelReplicateX}});
  IrInst* other = Op(kOpDp3, kWriteX, {{Op(kOpMul, kWriteAll, {{v}, {r, kSelReplicateX}})}, {v}});
  Read(other, kWriteX);
  EXPECT_EQ(Rule(roots.back(), other), 0u) << "the length of another vector";
  EXPECT_EQ(other->Opcode(), uint32_t(kOpDp3));
  IrInst* lenV = Op(kOpDp3, kWriteX, {{v}, {v}});
  IrInst* rv = Op(63, kWriteX, {{lenV, kSelReplicateX}});
  IrInst* negated = Op(kOpDp3, kWriteX, {{Op(kOpMul, kWriteAll, {{v}, {rv, kSelReplicateX}})}, {v}});
  // With one source negated the result is -r * dot(v, v), so a plain multiply of the two existing
  // values would have the wrong sign.
  negated->SetSourceNeg(2, true);
  Read(negated, kWriteX);
  EXPECT_EQ(Rule(roots.back(), negated), 0u) << "a negated source";
  EXPECT_EQ(negated->Opcode(), uint32_t(kOpDp3));
}

}  // namespace

namespace {

constexpr uint32_t kOpBranch = 134;
constexpr uint32_t kSelReplicateY = MakeSelector(1, 1, 1, 1), kSelReplicateZ = MakeSelector(2, 2, 2, 2);

// A branch in an if header whose one predecessor is the entry block, where its inputs live.
struct PlacementTest : BranchRuleTest {
  IfHeaderBlock* header = nullptr;
  void SetUp() override {
    BranchRuleTest::SetUp();
    On(143);
    // The block is inserted after the entry and linked as its only successor. Both steps are
    // needed: insertion gives the order of the blocks and AddSuccessor the control flow, from
    // which a branch here has one block before it.
    header = IrBlock::New<IfHeaderBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, header);
    IrBlock::AddSuccessor(g->entryBlock, header);
  }
  IrInst* BranchAt(IrBlock* b, uint32_t relation, Src a, Src s2) {
    // The last argument puts the branch into the given block; the values built without it go
    // elsewhere, namely to the entry block where the condition is to be placed.
    IrInst* br = Op(kOpBranch, kWriteX, {a, s2}, kTypeTemp, b);
    br->classData[0] = relation;
    return br;
  }
  IrInst* Placed(uint32_t relation, Src a, Src s2) { return BranchAt(header, relation, a, s2); }
  // The condition instruction: the branch's source-1 definition, at the end of the entry block.
  IrInst* Condition(const IrInst* br) {
    IrInst* f = br->SourceDef(1);
    EXPECT_EQ(f->block, g->entryBlock);
    EXPECT_TRUE(f->TestFlag(kInstBranchRelation));
    EXPECT_EQ(f->BranchRelation(), br->classData[0]);
    return f;
  }
};

TEST_F(PlacementTest, ZeroComparesAreComputedInTheBlockBefore) {
  using T = PlacementTest;
  // The condition ends as a comparison with 0 using one of the relations equal, not equal, at
  // least or less. Greater and at most are reached by negation: v > 0 is -v < 0, and v <= 0 is -v
  // >= 0. That explains the relations 4 and 3 for branches built with 2 and 5.
  const struct {
    const char* name;
    IrInst* (*build)(T&, IrInst* x, IrInst* y);
    uint32_t relation;   // the placed relation
    uint32_t opcode;     // the condition instruction's
    uint32_t destCount;  // the condition instruction's afterwards
  } cases[] = {
      {"a sum greater than 0 is negated in place",
       [](T& t, IrInst* x, IrInst*) { return t.Placed(2, {t.Op(kOpAdd, kWriteAll, {{x}, {t.Lit(-12.0f)}})}, {t.Lit(0.0f)}); }, 4,
       kOpAdd, 0},
      {"a negated product greater than 0 is the product below 0",
       [](T& t, IrInst* x, IrInst* y) {
         // Two negations meet here: -(x * y) > 0 is x * y < 0. The product can be used as it is,
         // and the modifier on the branch must go.
         IrInst* br = t.Placed(2, {t.Op(kOpMul, kWriteAll, {{x}, {y}})}, {t.Lit(0.0f)});
         br->SetSourceNeg(1, true);
         return br;
       },
       4, kOpMul, 0},
      {"a multiply-add at most 0 in w is negated in all three sources",
       [](T& t, IrInst* x, IrInst*) {
         return t.Placed(5, {t.Op(kOpMad, kWriteAll, {{x}, {t.Lit(0.25f)}, {t.Lit(-8.0f)}}), kSelReplicateW}, {t.Lit(0.0f)});
       },
       3, kOpMad, 0},
      {"a shared sum keeps its register and is read through a move",
       [](T& t, IrInst* x, IrInst* y) {
         // The test needs the negated sum, but another root reads the sum as it is. So the sum is
         // left alone and a move with the opposite sign is placed for the branch.
         IrInst* sum = t.Op(kOpAdd, kWriteAll, {{x}, {y}});
         t.Read(sum);
         return t.Placed(2, {sum}, {t.Lit(0.0f)});
       },
       4, kOpMov, 0},
      {"a value read in y moves to w",
       [](T& t, IrInst* x, IrInst* y) { return t.Placed(5, {t.Op(kOpAdd, kWriteAll, {{x}, {y}}), kSelReplicateY}, {t.Lit(-0.0f)}); },
       3, kOpMov, 0},
      {"an absolute value is moved",
       [](T& t, IrInst* x, IrInst*) {
         IrInst* br = t.Placed(0, {x}, {t.Lit(0.0f)});
         br->SetSourceAbs(1, true);
         return br;
       },
       0, kOpMov, 0},
      {"a literal against 0", [](T& t, IrInst*, IrInst*) { return t.Placed(4, {t.Lit(0.0f)}, {t.Lit(2.0f, 3.0f, 4.0f, 5.0f)}); },
       4, kOpMov, 0},
      {"a literal first is swapped behind",
       [](T& t, IrInst* x, IrInst* y) { return t.Placed(4, {t.Lit(0.0f)}, {t.Op(kOpMul, kWriteAll, {{x}, {y}})}); }, 4, kOpMul, 0},
      {"a value with a second reader keeps its register",
       [](T& t, IrInst* x, IrInst* y) {
         // Shared as well, but no sign change is needed, as -p > 0 is p < 0. The product itself
         // can serve as the condition, and because of its other reader it must go on writing its
         // register, hence the count of 1.
         IrInst* p = t.Op(kOpMul, kWriteAll, {{x}, {y}});
         t.Read(p);
         IrInst* br = t.Placed(2, {p}, {t.Lit(0.0f)});
         br->SetSourceNeg(1, true);
         return br;
       },
       4, kOpMul, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* br = k.build(*this, Input(), Input());
    const auto before = Taken(br);
    const auto meaning = Meanings();
    EXPECT_EQ(Rule(br, br), 2u);
    EXPECT_EQ(br->classData[0], k.relation);
    EXPECT_FALSE(br->SourceHasModifier(1));
    IrInst* f = Condition(br);
    EXPECT_EQ(f->Opcode(), k.opcode);
    EXPECT_EQ(f->defFlag, k.destCount);
    // The condition is usable in lane x or w only, so a value read in y is first brought to w. The
    // instruction must also write the lane that the branch names.
    const uint32_t lane = br->GetOperandSwizzle(1) & 0xFF;
    EXPECT_TRUE(lane == 0 || lane == 3);
    EXPECT_TRUE(f->DestWritesComponent(lane));
    EXPECT_EQ(Taken(br), before);
    EXPECT_EQ(Meanings(), meaning);
  }
}

TEST_F(PlacementTest, TwoValuesAreComparedThroughTheirDifference) {
  using T = PlacementTest;
  // Without a zero to compare with, the difference takes its place: x > y becomes y - x < 0 and x
  // >= y becomes x - y >= 0. When both values are read in x the difference is tested there;
  // otherwise it is formed in w.
  const struct {
    const char* name;
    IrInst* (*build)(T&, IrInst* x, IrInst* y);
    uint32_t relation;
    uint32_t lane;
  } cases[] = {
      {"x greater than y, both in x", [](T& t, IrInst* x, IrInst* y) { return t.Placed(2, {x}, {y}); }, 4, 0},
      {"x at least y", [](T& t, IrInst* x, IrInst* y) { return t.Placed(3, {x}, {y}); }, 3, 0},
      {"different lanes meet in w",
       [](T& t, IrInst* x, IrInst* y) { return t.Placed(5, {x, kSelReplicateW}, {y, kSelReplicateZ}); }, 3, 3},
      {"a negated value against a literal",
       [](T& t, IrInst* x, IrInst*) {
         IrInst* br = t.Placed(1, {x, kSelReplicateY}, {t.Lit(13.0f)});
         br->SetSourceNeg(1, true);
         return br;
       },
       1, 3},
      {"two literals", [](T& t, IrInst*, IrInst*) { return t.Placed(4, {t.Lit(1.0f)}, {t.Lit(2.0f, 3.0f, 4.0f, 5.0f)}); }, 4, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* br = k.build(*this, Input(), Input());
    const auto before = Taken(br);
    EXPECT_EQ(Rule(br, br), 2u);
    EXPECT_EQ(br->classData[0], k.relation);
    IrInst* diff = Condition(br);
    EXPECT_EQ(diff->Opcode(), kOpAdd);
    EXPECT_EQ(diff->defFlag, 0u);
    EXPECT_EQ(br->GetOperandSwizzle(1) & 0xFF, k.lane);
    // Starts at 1 so that a call which stores nothing cannot pass as a zero. The branch's second
    // source must be the literal 0, because both values are now in the difference.
    uint32_t zero = 1;
    EXPECT_TRUE(br->SourceUniformLiteral(2, &zero, &zero, br->DestMask()) && zero == 0);
    EXPECT_EQ(Taken(br), before);
  }
}

TEST_F(PlacementTest, BranchesWithoutOneBlockBeforeOrOptionStay) {
  IrInst* x = Input();
  IrInst* y = Input();
  // A value computed in the branch's own block is not yet there at the end of the block before.
  IrInst* own = Op(kOpAdd, kWriteAll, {{x}, {y}}, kTypeTemp, header);
  IrInst* late = Placed(2, {own}, {Lit(0.0f)});
  EXPECT_EQ(Rule(late, late), 0u);
  EXPECT_EQ(late->SourceDef(1), own);
  EXPECT_EQ(late->classData[0], 2u);
  // A second way into the block.
  IrBlock* other = IrBlock::New<IrBlock>(*context);
  g->InsertBlockAfter(g->entryBlock, other);
  IrBlock* join = IrBlock::New<IfHeaderBlock>(*context);
  g->InsertBlockAfter(header, join);
  // With the header and another block both leading to the join, there is no single place before
  // the branch where the condition would be computed on either path.
  IrBlock::AddSuccessor(header, join);
  IrBlock::AddSuccessor(other, join);
  IrInst* two = BranchAt(join, 2, {x}, {y});
  EXPECT_EQ(Rule(two, two), 0u);
  EXPECT_EQ(two->SourceDef(1), x);
  Off(143);
  IrInst* off = Placed(2, {x}, {y});
  EXPECT_EQ(Rule(off, off), 0u);
  EXPECT_EQ(off->SourceDef(1), x);
  EXPECT_FALSE(x->TestFlag(kInstBranchRelation));
}

}  // namespace

namespace {

constexpr uint32_t kOpIndexedLoad = 176;
// In a destination mask a byte of 0 means the lane is written and 1 that it is not, so this writes
// y only. In a source selector the same bytes are component numbers, which is why kSelY beside it
// means y in all lanes.
constexpr uint32_t kWriteOnlyY = MakeSelector(1, 0, 1, 1);
constexpr uint32_t kSelY = MakeSelector(1, 1, 1, 1);

// These tests need the graph's use lists. The flag is set here, but the lists are filled by
// ListUses, which a test calls once its graph is complete and before Rewrite.
struct NarrowTest : FamilyRuleTest {
  void SetUp() override {
    FamilyRuleTest::SetUp();
    On(155);
    g->flags[0] |= kGraphUseLists;
  }
  IrInst* Load(IrInst* index) { return Root(Op(kOpIndexedLoad, kWriteAll, {{Input()}, {index, kSelReplicateX}}, kTypeOutput)); }
  // Calls RewriteInstr, a hook of its own that works on the reading instruction, here the load,
  // and reports whether it changed something.
  bool Rewrite(IrInst* u) { return Desc(u)->RewriteInstr(u, *context); }
  // The index the load reads, for each input set.
  std::vector<uint32_t> Index(const IrInst* u) {
    std::vector<uint32_t> out;
    for (uint32_t n = 0; n < 3; ++n) {
      ir_eval::Machine m;
      m.followDefs = true;
      for (size_t k = 0; k < inputs.size(); ++k) {
        uint32_t v[4];
        for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(1 + k * 7 + c * 3 + n * 11) * (n % 2 ? -0.5f : 1.25f));
        m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
      }
      m.Run(*g);
      // Reads the index as the load sees it, through source 2 and its selector. Comparing this
      // before and after shows that the index is the same although another lane now computes it.
      out.push_back(m.Read(u, 2, 0));
    }
    return out;
  }
};

TEST_F(NarrowTest, AnIndexComputedInAnotherLaneIsComputedInX) {
  // The sum exists in y only, a move spreads it, and the load reads the move's x. Computing the
  // sum in x makes the move needless. Its sources must still read component 1, so their selectors
  // become (1, 4, 4, 4), with 4 for lanes not read.
  IrInst* sum = Op(kOpAdd, kWriteOnlyY, {{Input()}, {Input()}});
  IrInst* load = Load(Op(kOpMov, kWriteAll, {{sum, kSelY}}));
  ListUses();
  const auto before = Index(load);
  EXPECT_TRUE(Rewrite(load));
  EXPECT_EQ(load->SourceDef(2), sum);
  EXPECT_EQ(sum->DestMask(), MakeSelector(0, 1, 1, 1));
  EXPECT_EQ(sum->GetOperandSwizzle(1), MakeSelector(1, 4, 4, 4));
  EXPECT_EQ(Index(load), before);
}

TEST_F(NarrowTest, AnAddOfALiteralIsNarrowedWithItsValue) {
  // The index is sum.y + 3: the move brings y into lane x, where the literal holds 3. After
  // narrowing, the add must still use 3 and not the 5 that stands in the lane the sum came from.
  IrInst* sum = Op(kOpAdd, kWriteOnlyY, {{Input()}, {Input()}});
  IrInst* move = Op(kOpMov, kWriteAll, {{sum, kSelY}});
  IrInst* add = Op(kOpIadd, kWriteAll, {{move, kSelReplicateX}, {IntLit(3, 5, 7, 9)}});
  IrInst* load = Load(Op(kOpMov, kWriteAll, {{add}}));
  ListUses();
  const auto before = Index(load);
  Rewrite(load);
  EXPECT_EQ(load->SourceDef(2), add);
  EXPECT_EQ(add->SourceDef(1), sum);
  EXPECT_EQ(add->DestMask(), MakeSelector(0, 1, 1, 1));
  EXPECT_EQ(Index(load), before);
}

TEST_F(NarrowTest, IndicesWhoseLanesOthersNeedStay) {
  using T = NarrowTest;
  const struct {
    const char* name;
    IrInst* (*build)(T&, IrInst* sum);
  } cases[] = {
      {"another reader of the sum",
       [](T& t, IrInst* sum) {
         t.Read(sum);
         return t.Op(kOpMov, kWriteAll, {{sum, kSelY}});
       }},
      {"a negated move", [](T& t, IrInst* sum) {
         IrInst* m = t.Op(kOpMov, kWriteAll, {{sum, kSelY}});
         m->SetSourceNeg(1, true);
         return m;
       }},
      {"a move with a second reader", [](T& t, IrInst* sum) {
         IrInst* m = t.Op(kOpMov, kWriteAll, {{sum, kSelY}});
         // The inner move feeds both this move and a further root. Bypassing it would be possible
         // for the load alone, but the other reader keeps the lanes as they are.
         IrInst* top = t.Op(kOpMov, kWriteAll, {{m}});
         t.Read(m);
         return top;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* sum = Op(kOpAdd, kWriteOnlyY, {{Input()}, {Input()}});
    IrInst* index = k.build(*this, sum);
    IrInst* load = Load(index);
    ListUses();
    const auto meaning = Meanings();
    EXPECT_FALSE(Rewrite(load));
    EXPECT_EQ(load->SourceDef(2), index);
    EXPECT_EQ(sum->DestMask(), kWriteOnlyY);
    EXPECT_EQ(Meanings(), meaning);
  }
  // All four lanes are written, and x already holds the sum of the x components. Putting the value
  // of y there would overwrite it, so the load goes on reading through the move.
  IrInst* wide = Op(kOpAdd, kWriteAll, {{Input()}, {Input()}});
  IrInst* load = Load(Op(kOpMov, kWriteAll, {{wide, kSelY}}));
  ListUses();
  EXPECT_FALSE(Rewrite(load)) << "x computes another value";
  EXPECT_EQ(wide->DestMask(), kWriteAll);
  Off(155);
  IrInst* sum = Op(kOpAdd, kWriteOnlyY, {{Input()}, {Input()}});
  IrInst* off = Load(Op(kOpMov, kWriteAll, {{sum, kSelY}}));
  ListUses();
  EXPECT_FALSE(Rewrite(off));
}

}  // namespace

namespace {

TEST_F(FamilyRuleTest, AMemoryAccessWithAZeroLastAddressComponentTakesItsBaseForm) {
  const uint32_t writeW = MakeSelector(1, 1, 1, 0);
  const struct {
    uint32_t opcode, base;
    float w;
    // A zero in the last address component selects the form without it, and -0.0 counts as zero
    // too. With 1.0 the component has an effect and the opcode has to stay.
    bool rewritten;
  } cases[] = {{278, 279, 0.0f, true}, {282, 280, -0.0f, true}, {314, 315, 0.0f, true}, {278, 278, 1.0f, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.opcode);
    IrInst* address = Partial(kOpMov, writeW, {{Lit(k.w)}}, Input());
    IrInst* access = Op(k.opcode, kWriteAll, {{address}});
    if (k.rewritten) {
      // The rewrite is only allowed when the target has the base form, so its presence is made
      // certain first; otherwise a refusal would look like a failure of the rule.
      ASSERT_TRUE(context->target->HasHardwareOpcode(k.base, *context));
    }
    EXPECT_EQ(Rule(access, access), 0u);
    EXPECT_EQ(access->Opcode(), k.base);
    // The top byte is the selector of lane w. After the rewrite it is 4, not read, so the zero is
    // no longer needed there, while the three lower lanes must be untouched.
    EXPECT_EQ(access->GetOperandSwizzle(1) >> 24, k.rewritten ? 4u : 3u);
    EXPECT_EQ(access->GetOperandSwizzle(1) & 0xFFFFFFu, kSelIdentity & 0xFFFFFFu);
  }
  // The last component read through the trailing input is not known.
  IrInst* xOnly = Partial(kOpMov, kWriteX, {{Lit(0.0f)}}, Input());
  IrInst* access = Op(278, kWriteAll, {{xOnly}});
  Rule(access, access);
  EXPECT_EQ(access->Opcode(), 278u);
  // Without the base form in the target's property table the access keeps its own.
  OpcodeHwRow* table = context->target->OpcodeHwTable();
  ASSERT_NE(table, nullptr);
  // This comes last because the changed row stays in force for the rest of the test, and the loop
  // above needs the base form to be present.
  table[279].hwOpcode = -1;
  ASSERT_FALSE(context->target->HasHardwareOpcode(279, *context));
  IrInst* noBase = Op(278, kWriteAll, {{Partial(kOpMov, writeW, {{Lit(0.0f)}}, Input())}});
  EXPECT_EQ(Rule(noBase, noBase), 0u);
  EXPECT_EQ(noBase->Opcode(), 278u);
  EXPECT_EQ(noBase->GetOperandSwizzle(1) >> 24, 3u);
}

}  // namespace

namespace {

// The rule tested here writes into the compile output and not into the graph. The handle and
// output are members of the fixture, so the context may point to them only while the test runs;
// TearDown clears the pointer before the base fixture is taken down.
struct SharedPowerTest : PowerRuleTest {
  ScCompiler handle{};
  ScCompileOutput out{};
  void SetUp() override {
    PowerRuleTest::SetUp();
    handle.outputs[1] = &out;  // shader types 0, 4 and 5
    context->handle = &handle;
    g->shaderType = 0;
  }
  void TearDown() override {
    context->handle = nullptr;
    PowerRuleTest::TearDown();
  }
  // exp(table * log y) written in y over the same form written in x.
  IrInst* Pair(IrInst* tableX, IrInst* tableY, IrInst* y, IrInst* yY = nullptr) {
    // The lower half computes lane x from the first table's x factor. The upper half writes lane y
    // from the second table's y factor and passes lane x through. Log is called once for each
    // half, so the logs are two instructions even when they read the same value.
    IrInst* below = Op(53, kWriteX, {{Op(kOpMul, kWriteAll, {{tableX}, {Log(y), kSelReplicateX}}), kSelReplicateX}});
    IrInst* mul = Op(kOpMul, kWriteAll, {{tableY}, {Log(yY ? yY : y), kSelReplicateX}});
    IrInst* e = Partial(53, kWriteY, {{mul, MakeSelector(1, 1, 1, 1)}}, below);
    Read(e);
    return e;
  }
  bool Marked(const IrInst* e) {
    // The slot is the number of the destination register, one bit each in words of 32: number 37
    // is bit 5 of word 1. Numbers from 256 on are outside the mask and count as not marked.
    const uint32_t n = uint32_t(e->OperandRegNumber(0));
    return n < 256 && ((out.usedMask5[n / 32] >> (n % 32)) & 1u);
  }
};

TEST_F(SharedPowerTest, TwoHalvesOfOneTablePowerMarkTheirSlot) {
  // Lanes x and y hold different factors, 2 and 3, and both halves read the same literal
  // instruction. These two properties and the common base are what the three refused pairs take
  // away one by one.
  IrInst* table = Lit(2.0f, 3.0f, 4.0f, 5.0f);
  IrInst* y = Input();
  IrInst* e = Pair(table, table, y);
  const auto meaning = Meanings();
  EXPECT_EQ(Rule(roots.back(), e), 0u);
  EXPECT_TRUE(Marked(e));
  EXPECT_EQ(out.usedSlotCount, 1u);
  EXPECT_EQ(Meanings(), meaning) << "the mark changes no instruction";

  // The values equal those of the first table, but it is another instruction, so equal contents
  // are not enough for a mark.
  IrInst* other = Pair(table, Lit(2.0f, 3.0f, 4.0f, 5.0f), y);
  Rule(roots.back(), other);
  EXPECT_FALSE(Marked(other)) << "two tables";
  IrInst* uniform = Lit(3.0f);
  IrInst* one = Pair(uniform, uniform, y);
  Rule(roots.back(), one);
  EXPECT_FALSE(Marked(one)) << "a single factor";
  IrInst* apart = Pair(table, table, y, Op(kOpAdd, kWriteAll, {{y}, {Input()}}));
  Rule(roots.back(), apart);
  EXPECT_FALSE(Marked(apart)) << "logs of different values";
  // The count is still that of the first pair, so none of the refused pairs has added a slot.
  EXPECT_EQ(out.usedSlotCount, 1u);
}

}  // namespace
