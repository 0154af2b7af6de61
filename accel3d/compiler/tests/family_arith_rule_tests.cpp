// The float add, multiply and multiply-add use-link rules on small graphs: each rewrite is run on
// the reference evaluator before and after over a table of values with signed zeros, infinities
// and NaN, and refused patterns leave the graph alone.
#include <cmath>
#include <cstring>
#include <functional>

#include "chip_info.h"
#include "family_rules.h"
#include "rewrite_fixture.h"

namespace {

// Opcodes this file names for itself; others appear as bare numbers in the cases. kOpMul183 and
// kOpMad262 belong together: an add of a 183 is expected to become a 262, where an add of a plain
// multiply becomes kOpMad.
constexpr uint32_t kOpExp = 53, kOpMul183 = 183, kOpMad262 = 262, kOpAnd = 195;
constexpr uint32_t kOpSetGt = 39, kOpSetGe = 40, kOpMaskEq = 186, kOpMaskGt = 187;
constexpr uint32_t kSecondGeneration = 11;

const float kInf = INFINITY;
// Per input, the rows of values its components take; the last input's table serves the rest.
const float kAny[] = {1.5f, -0.0f, 0.0f, kInf, -kInf, NAN, -2.25f, 3.0e30f, -7.0f, 0.75f, 1.0f, -1.0f};
// Finite values only, with zeros of both signs. The largest product with kNonZero is 3.0e30 * 100
// = 3.0e32, which still fits a float, so infinities in the product tests come from kAddend alone.
const float kFactor[] = {1.5f, -0.0f, 0.0f, -2.25f, 3.0e30f, -7.0f, 0.75f, 1.0f, -1.0e-3f};
const float kNonZero[] = {2.0f, 5.0f, -0.5f, 0.25f, -3.0f, 100.0f, -1.0f, 6.5f, 0.1f};
const float kAddend[] = {0.0f, -0.0f, -kInf, kInf, 7.0f, -1.5f, 2.0e30f, -4.0f, 0.5f};

// A test builds an instruction, gives it a reader with Read, takes Values, applies Rule and takes
// Values again. The graph, the roots and the inputs are not reset between the cases of one loop,
// so later cases also re-evaluate the earlier roots, and counters on the graph have to be zeroed
// by hand.
struct ArithRuleTest : RewriteTest {
  // Which table input k draws from; the default mixes everything.
  std::vector<const float*> tables;
  // Table lengths, kept in step with tables: entry k of both describes inputs[k].
  std::vector<size_t> sizes;

  void SetUp() override {
    RewriteTest::SetUp();
    // The fusion of an add with a product needs option 37; with it off the add is expected to
    // stay.
    On(37);
  }
  OpcodeInfo* Desc(const IrInst* i) { return const_cast<OpcodeInfo*>(i->desc); }
  // Offers d to its rule as source 1 of the newest root, so Read(d) must be the last Read before
  // this call. The result is no success flag: a plain fusion into a multiply-add returns 0, just
  // as a refusal does, which is why the tests also check the opcode.
  uint32_t Rule(IrInst* d) { return Desc(d)->UseLinkRule(roots.back(), 1, d, *context); }
  // The move into an output register makes d a root that Values can sample. It also counts as a
  // use, so an extra Read on an inner instruction is how the tests build one that is "read
  // elsewhere".
  IrInst* Read(IrInst* d, uint32_t mask = kWriteAll) { return Root(Op(kOpMov, mask, {{d}}, kTypeOutput)); }
  template <size_t N>
  IrInst* From(const float (&table)[N]) {
    // Tables are matched to inputs by position, so each input has to be created through here.
    // Braced operand lists are evaluated left to right, which fixes which operand gets which
    // position.
    tables.push_back(table);
    sizes.push_back(N);
    return Input();
  }
  IrInst* Any() { return From(kAny); }

  // The roots' written components over every row of the tables.
  std::vector<uint32_t> Values() {
    // Values are appended by row, then root, then component, so two calls can be compared index by
    // index as long as the roots and their masks stay the same. With one root of four components,
    // value 9 is row 2, component y.
    std::vector<uint32_t> all;
    // Twelve rows let each component meet all nine entries of the shorter tables, because the step
    // of 4 shares no factor with 9. In the twelve-entry kAny a component meets only three entries,
    // and the four components together cover the table.
    for (uint32_t n = 0; n < 12; ++n) {
      ir_eval::Machine m;
      m.followDefs = true;
      for (size_t k = 0; k < inputs.size(); ++k) {
        // An input beyond the recorded tables draws from kAny.
        const float* t = k < tables.size() ? tables[k] : kAny;
        const size_t size = k < sizes.size() ? sizes[k] : std::size(kAny);
        uint32_t v[4];
        // The offset of 5 per input keeps operands from the same table from being equal. For input
        // 1, row 2, component 3 the index is 8 + 3 + 5 = 16, which is entry 7 of a nine-entry
        // table: 1.0 in kFactor.
        for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(t[(n * 4 + c + k * 5) % size]);
        m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
      }
      m.Run(*g);
      EXPECT_EQ(m.unknown, "") << "row " << n;
      for (IrInst* r : roots)
        for (uint32_t c = 0; c < 4; ++c)
          if (r->DestWritesComponent(c)) all.push_back(m.Get(r->OperandRegType(0), r->OperandRegNumber(0))[c]);
    }
    return all;
  }
  // Exact rules: equal bits, any NaN for a NaN.
  static void ExpectSame(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    // A fatal assertion leaves only this helper, not the calling test; it keeps the loop from
    // reading past the end of the shorter vector.
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
      // The relaxed check applies only where the first value is a NaN. A NaN that appears only
      // after the rewrite still fails the bit comparison below.
      if (ir_eval::IsNan(a[k])) EXPECT_TRUE(ir_eval::IsNan(b[k])) << "value " << k;
      else EXPECT_EQ(a[k], b[k]) << "value " << k;
    }
  }
  // Rules that fuse a product into one rounding: close values, equal classes; a zero of either sign
  // for a zero, as the multiply-add's own zero rule gives +0.0 for a zero factor.
  static void ExpectClose(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) {
      const float x = ir_eval::F(a[k]), y = ir_eval::F(b[k]);
      // These classes cannot use a relative bound: it would be zero for a zero and meaningless for
      // an infinity or a NaN.
      if (std::isnan(x) || std::isinf(x) || x == 0.0f) {
        EXPECT_EQ(std::isnan(x), std::isnan(y)) << "value " << k;
        if (!std::isnan(x)) {
          // Float equality accepts -0.0 for +0.0 but still tells +infinity from -infinity.
          EXPECT_EQ(x, y) << "value " << k;
        }
      } else {
        // The bound follows the result, not the operands: 100.0 may be off by about 0.001. A sum
        // that nearly cancels has a tiny bound, so new table values can make a correct fusion fail
        // here.
        EXPECT_NEAR(x, y, 1e-5f * std::fabs(x)) << "value " << k;
      }
    }
  }
};

// The fixture type is a parameter so that the builders of a derived fixture can call its own
// helpers. The builder runs only when the loop reaches its case, so a case that was not reached
// adds nothing to the graph.
template <typename Fixture>
struct CaseOf {
  const char* name;
  std::function<IrInst*(Fixture&)> build;  // the add, multiply or multiply-add under test
  // The value Rule is expected to return, which may be 0 for a rewrite that took place.
  uint32_t bits;
  uint32_t opcode;  // afterwards
};
using Case = CaseOf<ArithRuleTest>;

// The add becomes the multiply-add in place, whichever slot held the product, and the multiply
// dies. Signs and selectors on the link to the product have to move onto the factors.
TEST_F(ArithRuleTest, AddsOfProductsBecomeMultiplyAdds) {
  using T = ArithRuleTest;
  const Case cases[] = {
      {"a b + c", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(kOpMul, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}})}, {t.From(kAddend)}}); }, 0, kOpMad},
      {"c + a b", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.From(kAddend)}, {t.Op(kOpMul, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}})}}); }, 0, kOpMad},
      {"-(a b) + c",
       [](T& t) {
         IrInst* a = t.Op(kOpAdd, kWriteAll, {{t.Op(kOpMul, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}})}, {t.From(kAddend)}});
         // Slots count from 1 for sources; slot 0 is the destination.
         a->SetSourceNeg(1, true);
         return a;
       },
       0, kOpMad},
      {"-|a (-b)| + c",
       [](T& t) {
         IrInst* m = t.Op(kOpMul, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}});
         m->SetSourceNeg(2, true);
         IrInst* a = t.Op(kOpAdd, kWriteAll, {{m}, {t.From(kAddend)}});
         a->SetSourceNeg(1, true);
         // The absolute value applies before the negation, so the term is -(|a| |b|). With a = 1.5
         // and b = 2.0 the product is -3.0, its absolute value 3.0 and the term -3.0; dropping
         // either modifier or the inner sign carelessly gives +3.0 for some rows.
         a->SetSourceAbs(1, true);
         return a;
       },
       0, kOpMad},
      {"a product read through a swizzle",
       [](T& t) {
         IrInst* m = t.Op(kOpMul, kWriteAll, {{t.From(kFactor), MakeSelector(3, 2, 1, 0)}, {t.From(kNonZero)}});
         // The two selectors have to be composed. Lane x of the add reads lane y of the product,
         // which is a.z * b.y, so the fused form must read a through (2, 3, 0, 1) and b through
         // (1, 0, 3, 2).
         return t.Op(kOpAdd, kWriteAll, {{m, MakeSelector(1, 0, 3, 2)}, {t.From(kAddend)}});
       },
       0, kOpMad},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    // Found before the rule runs, because the rewrite replaces the sources of d.
    IrInst* product = d->SourceDef(1)->Opcode() == kOpMul ? d->SourceDef(1) : d->SourceDef(2);
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_FALSE(Live(product));
    EXPECT_EQ(g->madFormationCount, 1u);
    ExpectClose(before, Values());
    // The graph outlives the case, so the next case would otherwise see a count of 2.
    g->madFormationCount = 0;
  }
}

// The shared product has a second reader and survives in any case, so fusing it would remove no
// multiply. Fusing the single one does, and the shared product becomes the addend in slot 3.
TEST_F(ArithRuleTest, TheProductWithFewerPendingUsesIsFused) {
  IrInst* shared = Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}});
  IrInst* single = Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}});
  Read(shared);
  IrInst* d = Op(kOpAdd, kWriteAll, {{shared}, {single}});
  Read(d);
  const auto before = Values();
  EXPECT_EQ(Rule(d), 0u);
  ASSERT_EQ(d->Opcode(), uint32_t(kOpMad));
  EXPECT_FALSE(Live(single));
  EXPECT_TRUE(Live(shared));
  EXPECT_EQ(d->SourceDef(3), shared);
  ExpectClose(before, Values());
}

// Each case breaks one condition of the fusion, and the add must keep its opcode, its first source
// and that source's life.
TEST_F(ArithRuleTest, AddsThatCannotTakeTheProductStay) {
  using T = ArithRuleTest;
  const Case cases[] = {
      {"a scaled product",
       [](T& t) {
         IrInst* m = t.Op(kOpMul, kWriteAll, {{t.Any()}, {t.Any()}});
         // A scale of 1 doubles the product alone. With a b = 3 and c = 1 the sum is 7, while a
         // multiply-add doubled as a whole would give 8.
         m->outputScale = 1;
         return t.Op(kOpAdd, kWriteAll, {{m}, {t.Any()}});
       },
       0, kOpAdd},
      {"a product read in a component it does not write",
       [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(kOpMul, kWriteX, {{t.Any()}, {t.Any()}})}, {t.Any()}}); },
       0, kOpAdd},
      {"a product and an addend both read elsewhere",
       [](T& t) {
         IrInst* m = t.Op(kOpMul, kWriteAll, {{t.Any()}, {t.Any()}});
         IrInst* c = t.Op(kOpMov, kWriteAll, {{t.Any()}});
         // Both operands get their extra reader before the add gets its own, so the add's reader
         // is still the newest root when Rule uses it.
         t.Read(m);
         t.Read(c);
         return t.Op(kOpAdd, kWriteAll, {{m}, {c}});
       },
       0, kOpAdd},
      {"a variant multiply on a first-generation target",
       [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(kOpMul183, kWriteAll, {{t.Any()}, {t.Any()}})}, {t.Any()}}); }, 0, kOpAdd},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    IrInst* s1 = d->SourceDef(1);
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_EQ(d->SourceDef(1), s1);
    // The operand must still be alive as well as still be linked, so a refusal cannot leave a
    // half-finished rewrite behind.
    EXPECT_TRUE(Live(s1));
  }
  IrInst* kept = Op(kOpAdd, kWriteAll, {{Op(kOpMul, kWriteAll, {{Any()}, {Any()}})}, {Any()}});
  Read(kept);
  // Apart from this flag the add has the shape that fuses, so the flag alone accounts for the
  // refusal.
  kept->SetFlag(kInstPinned);
  EXPECT_EQ(Rule(kept), 0u);
  EXPECT_EQ(kept->Opcode(), uint32_t(kOpAdd)) << "the kept mark";
  Off(37);
  IrInst* off = Op(kOpAdd, kWriteAll, {{Op(kOpMul, kWriteAll, {{Any()}, {Any()}})}, {Any()}});
  Read(off);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpAdd)) << "option 37 off";
}

// The same add of a 183 is tried twice on one target: it fuses into a 262 first and stays once
// option 168 is on.
TEST_F(ArithRuleTest, TheVariantMultiplyFusesOnlyWhereTheTargetAllowsIt) {
  context->SelectTarget(kSecondGeneration);
  // Set again after the switch of target, so the test does not depend on what SelectTarget does to
  // the options.
  On(37);
  EXPECT_TRUE(context->target->AllowsMadVariant(0, true));
  EXPECT_FALSE(context->target->AllowsMadVariant(1, true));
  EXPECT_FALSE(context->target->AllowsMadVariant(0, false));
  IrInst* d = Op(kOpAdd, kWriteAll, {{Any()}, {Op(kOpMul183, kWriteAll, {{Any()}, {Any()}})}});
  Read(d);
  EXPECT_EQ(Rule(d), 0u);
  EXPECT_EQ(d->Opcode(), kOpMad262);
  On(168);
  IrInst* off = Op(kOpAdd, kWriteAll, {{Any()}, {Op(kOpMul183, kWriteAll, {{Any()}, {Any()}})}});
  Read(off);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpAdd)) << "option 168";
  context->SelectTarget(14);
  EXPECT_FALSE(context->target->AllowsMadVariant(0, true)) << "the IL target";
}

// The multiply-add's descriptor asks for allocatable sources; an output register is not one.
TEST_F(ArithRuleTest, ARefusedOperandLeavesTheAddUnlessBuiltInPlace) {
  // With option 127 off the rewrite asks the target about the operands and may be refused; with it
  // on the multiply-add is built in place without asking.
  Off(127);
  const_cast<OpcodeInfo*>(context->OpcodeInfoOf(kOpMad))->flags[0] |= 0x20;
  // The addend sits in an output register, which is the operand the changed descriptor will not
  // accept.
  IrInst* addend = Op(kOpMov, kWriteAll, {{From(kAddend)}}, kTypeOutput);
  IrInst* m = Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}});
  IrInst* d = Op(kOpAdd, kWriteAll, {{m}, {addend}});
  Read(d);
  EXPECT_EQ(Rule(d), 0u);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpAdd));
  EXPECT_TRUE(Live(m));
  On(127);
  // Taken after the refused attempt, so the second attempt starts from the very graph the refusal
  // left behind.
  const auto before = Values();
  EXPECT_EQ(Rule(d), 0u);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMad)) << "the in-place form asks no operand of the target";
  EXPECT_FALSE(Live(m));
  ExpectClose(before, Values());
}

// A move with an output scale is a product with a power of two, so c + x * 2^scale can be one
// multiply-add. The scale field is the exponent: 1 doubles, 3 multiplies by 8 and -1 halves.
TEST_F(ArithRuleTest, AnAddOfAScaledMoveBecomesAMultiplyAddByTheScale) {
  struct {
    const char* name;
    int32_t scale;
    bool linkNeg, linkAbs, innerNeg;
  } cases[] = {
      {"x2", 1, false, false, false},
      {"x0.5 negated", -1, true, false, false},
      {"x4 of a negated source", 2, false, false, true},
      {"|x8 of a negated source|", 3, false, true, true},
      {"-|x2 of a negated source|", 1, true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* m = Op(kOpMov, kWriteAll, {{From(kFactor), MakeSelector(1, 2, 3, 0)}});
    m->outputScale = k.scale;
    m->SetSourceNeg(1, k.innerNeg);
    IrInst* d = Op(kOpAdd, kWriteAll, {{From(kAddend)}, {m}});
    // Modifiers on the link act after the move's own sign and scale. For "-|x2 of a negated
    // source|" and x = 1.5 the move gives -3.0, its absolute value is 3.0 and the add sees -3.0;
    // for x = -2.25 it sees -4.5.
    d->SetSourceNeg(2, k.linkNeg);
    d->SetSourceAbs(2, k.linkAbs);
    Read(d);
    const auto before = Values();
    EXPECT_EQ(Rule(d), 0u);
    ASSERT_EQ(d->Opcode(), uint32_t(kOpMad));
    EXPECT_FALSE(Live(m));
    EXPECT_EQ(g->scaleTransferCount, 1u);
    ExpectClose(before, Values());
    g->scaleTransferCount = 0;
  }
  IrInst* scaled = Op(kOpMov, kWriteAll, {{Any()}});
  scaled->outputScale = 1;
  IrInst* d = Op(kOpAdd, kWriteAll, {{scaled}, {Any()}});
  // Here the add carries a scale itself, and the expected result is no rewrite even though the
  // move is scaled and has one reader.
  d->outputScale = 1;
  Read(d);
  EXPECT_EQ(Rule(d), 0u);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpAdd)) << "an add with its own scale";
  IrInst* clamped = Op(kOpMov, kWriteAll, {{Any()}});
  clamped->outputScale = 1;
  // The clamp acts on the term before the addition, while a clamp on a multiply-add would act on
  // the finished sum, so it has no place to go.
  clamped->clamp = 1;
  IrInst* e = Op(kOpAdd, kWriteAll, {{clamped}, {Any()}});
  Read(e);
  EXPECT_EQ(Rule(e), 0u);
  EXPECT_EQ(e->Opcode(), uint32_t(kOpAdd)) << "a clamped move";
}

// Supplies the two shapes of a scaled compare that the pair rule recognises: a mask compare cut
// down to a constant, and a set compare with a halving scale.
struct ComparePairTest : ArithRuleTest {
  // and(mask compare, 0.25): a quarter when the compare holds.
  IrInst* Quarter(uint32_t maskOp) {
    IrInst* cmp = Op(maskOp, kWriteAll, {{Any()}, {Any()}});
    // The mask is all ones or zero in each lane, so the and gives either the bits 0x3E800000,
    // which are 0.25f, or +0.0.
    return Op(kOpAnd, kWriteAll, {{cmp}, {IntLit(0x3E800000u, 0x3E800000u, 0x3E800000u, 0x3E800000u)}});
  }
  // A halving move of a 1.0/0.0 set compare.
  IrInst* Half(uint32_t setOp) {
    IrInst* m = Op(kOpMov, kWriteAll, {{Op(setOp, kWriteAll, {{Any()}, {Any()}}), MakeSelector(2, 3, 0, 1)}});
    // Scale -1 turns the 1.0 of a compare that holds into 0.5.
    m->outputScale = -1;
    return m;
  }
};

TEST_F(ComparePairTest, ScaledComparesAddAsOneHalvedAdd) {
  using T = ComparePairTest;
  const CaseOf<T> cases[] = {
      {"quarter + half", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Quarter(kOpMaskGt)}, {t.Half(kOpSetGe)}}); }, 1, kOpAdd},
      {"half - quarter",
       [](T& t) {
         IrInst* a = t.Op(kOpAdd, kWriteAll, {{t.Half(kOpSetGt)}, {t.Quarter(188), MakeSelector(3, 3, 1, 0)}});
         a->SetSourceNeg(2, true);
         return a;
       },
       1, kOpAdd},
      {"half + half", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Half(kOpSetGt)}, {t.Half(41)}}); }, 1, kOpAdd},
  };
  Off(37);  // the pair does not need the option
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    // The and, or the halving move, must disappear, so both are remembered before the sources are
    // replaced.
    IrInst* was[2] = {d->SourceDef(1), d->SourceDef(2)};
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->outputScale, -1);
    for (uint32_t s = 0; s < 2; ++s) {
      EXPECT_FALSE(Live(was[s]));
      // The add now has to read set compares directly, with no move or and in between.
      EXPECT_TRUE(d->SourceDef(s + 1)->desc->IsSetRelop());
    }
    // The terms are 0, 0.25 and 0.5, whose sums and differences a float holds exactly, so equal
    // bits can be demanded here.
    ExpectSame(before, Values());
  }
}

// Each case spoils one requirement of the pair rule; the add must keep its first source and its
// scale.
TEST_F(ComparePairTest, PairsThatWouldChangeTheSumStay) {
  using T = ComparePairTest;
  const CaseOf<T> cases[] = {
      // Equality masks compare bit patterns: +0.0 and -0.0 differ there, not in the set compare.
      {"an equality mask", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Quarter(kOpMaskEq)}, {t.Half(kOpSetGe)}}); }, 0, kOpAdd},
      {"an add already scaled",
       [](T& t) {
         IrInst* a = t.Op(kOpAdd, kWriteAll, {{t.Quarter(kOpMaskGt)}, {t.Half(kOpSetGe)}});
         a->outputScale = 1;
         return a;
       },
       0, kOpAdd},
      {"a mask compare read twice",
       [](T& t) {
         IrInst* q = t.Quarter(kOpMaskGt);
         // The extra reader wants the mask itself. Turning the compare into a 1.0/0.0 one would
         // change what that reader sees.
         t.Read(q->SourceDef(1));
         return t.Op(kOpAdd, kWriteAll, {{q}, {t.Half(kOpSetGe)}});
       },
       0, kOpAdd},
      {"a set compare giving all ones", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Quarter(kOpMaskGt)}, {t.Half(91)}}); }, 0, kOpAdd},
      {"only one scaled compare", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Quarter(kOpMaskGt)}, {t.Any()}}); }, 0, kOpAdd},
  };
  Off(37);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    IrInst* s1 = d->SourceDef(1);
    // Read from the instruction and not assumed to be zero, because one case starts with a scale
    // of 1.
    const int32_t scale = d->outputScale;
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->SourceDef(1), s1);
    EXPECT_EQ(d->outputScale, scale);
    EXPECT_TRUE(Live(s1));
  }
}

// Uses exp(a) * exp(b) = exp(a + b), which trades two exponentials and a multiply for an add and
// one exponential. Both exponentials must have no other reader, or they would have to be kept
// anyway.
TEST_F(ArithRuleTest, AProductOfExponentialsIsTheExponentialOfTheSum) {
  On(130);
  for (const bool negated : {false, true}) {
    SCOPED_TRACE(negated ? "one factor negated" : "plain");
    IrInst* e1 = Op(kOpExp, kWriteXY, {{From(kNonZero), kSelReplicateX}});
    IrInst* e2 = Op(kOpExp, kWriteAll, {{From(kFactor), MakeSelector(2, 2, 2, 2)}});
    e2->SetSourceNeg(1, true);
    // The two lanes read different components of e2, but e2 replicates one source component, so
    // both lanes see the same value. The 4s stand in lanes this multiply does not write.
    IrInst* d = Op(kOpMul, kWriteXY, {{e1}, {e2, MakeSelector(3, 1, 4, 4)}});
    d->SetSourceNeg(2, negated);
    Read(d, kWriteXY);
    const auto before = Values();
    EXPECT_EQ(Rule(d), 1u);
    // An exponential is never negative, so a sign on the product cannot be moved into the
    // exponent. The negated case therefore ends in a move that reads the new exponential with the
    // sign on its link.
    EXPECT_EQ(d->Opcode(), negated ? uint32_t(kOpMov) : kOpExp);
    EXPECT_EQ(d->SourceNeg(1), negated);
    EXPECT_FALSE(Live(e1));
    EXPECT_FALSE(Live(e2));
    ExpectClose(before, Values());
  }
  // Only one of the two factors has another reader, and that is already enough to keep the
  // multiply.
  IrInst* shared = Op(kOpExp, kWriteAll, {{Any(), kSelReplicateX}});
  Read(shared);
  IrInst* d = Op(kOpMul, kWriteAll, {{shared}, {Op(kOpExp, kWriteAll, {{Any(), kSelReplicateX}})}});
  Read(d);
  EXPECT_EQ(Rule(d), 0u);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMul)) << "an exponential read elsewhere";
  IrInst* mixed = Op(kOpMul, kWriteAll, {{Op(kOpExp, kWriteAll, {{Any()}})}, {Op(kOpExp, kWriteAll, {{Any(), kSelReplicateX}})}});
  Read(mixed);
  EXPECT_EQ(Rule(mixed), 0u);
  EXPECT_EQ(mixed->Opcode(), uint32_t(kOpMul)) << "an exponential of a vector";
  Off(130);
  IrInst* off = Op(kOpMul, kWriteAll, {{Op(kOpExp, kWriteAll, {{Any(), kSelReplicateX}})}, {Op(kOpExp, kWriteAll, {{Any(), kSelReplicateX}})}});
  Read(off);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpMul));
}

// Multiplying by 1.0 or -1.0 leaves at most a sign change, so the multiply-add drops to an add.
// For a = 1.5 and b = 7.0, mad(a, -1, b) is -1.5 + 7.0 = 5.5.
TEST_F(ArithRuleTest, AMultiplyAddByOneIsAnAdd) {
  struct {
    const char* name;
    float factor, addend;
    bool negated;
    int32_t scale;
    uint32_t opcode;
  } cases[] = {
      {"mad(a, 1, b)", 1.0f, 0.0f, false, 0, kOpAdd},
      {"mad(a, -1, b)", 1.0f, 0.0f, true, 0, kOpAdd},
      {"mad(a, 1, b) at scale 2", 1.0f, 0.0f, false, 1, kOpAdd},
      {"mad(a, 1, 0.5) at scale 2", 1.0f, 0.5f, false, 1, kOpMad},
      {"mad(a, 2, b)", 2.0f, 0.0f, false, 0, kOpMad},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // An addend of 0.0 in the case table is a marker for an input drawn from kAddend; any other
    // number becomes a literal of that value.
    IrInst* b = k.addend == 0.0f ? From(kAddend) : Lit(k.addend);
    IrInst* d = Op(kOpMad, kWriteAll, {{From(kFactor)}, {Lit(k.factor)}, {b}});
    d->SetSourceNeg(2, k.negated);
    d->outputScale = k.scale;
    Read(d);
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.opcode == kOpAdd ? 1u : 0u);
    EXPECT_EQ(d->Opcode(), k.opcode);
    ExpectClose(before, Values());
  }
}

// Adds of lanes of one value, the shape that option 126 lets the rule turn into a dot product with
// ones.
struct HorizontalSumTest : ArithRuleTest {
  void SetUp() override {
    ArithRuleTest::SetUp();
    On(126);
  }
  // (v.a + v.b) into x, the outer add into y reading it.
  IrInst* Inner(IrInst* v, uint8_t a, uint8_t b) {
    // Only lane x is written, so only the first entry of each selector matters and the outer add
    // has to read lane x.
    return Op(kOpAdd, kWriteX, {{v, MakeSelector(a, 4, 4, 4)}, {v, MakeSelector(b, 4, 4, 4)}});
  }
};

// v.x + v.y + v.z is the dot product of v with (1, 1, 1). The three lanes may be any distinct ones
// in any order, and the nested add may be in either slot of the outer one.
TEST_F(HorizontalSumTest, HorizontalSumsOfOneValueBecomeADotProduct) {
  using T = HorizontalSumTest;
  const CaseOf<T> cases[] = {
      {"(v.x + v.y) + v.z",
       [](T& t) {
         IrInst* v = t.Any();
         return t.Op(kOpAdd, kWriteY, {{t.Inner(v, 0, 1), MakeSelector(4, 0, 4, 4)}, {v, MakeSelector(4, 2, 4, 4)}});
       },
       0, 27},
      {"v.w + (v.z + v.x)",
       [](T& t) {
         IrInst* v = t.Any();
         return t.Op(kOpAdd, kWriteY, {{v, MakeSelector(4, 3, 4, 4)}, {t.Inner(v, 2, 0), MakeSelector(4, 0, 4, 4)}});
       },
       0, 27},
      {"(-v.x - v.y) - v.w",
       [](T& t) {
         IrInst* v = t.Any();
         IrInst* a = t.Inner(v, 0, 1);
         a->SetSourceNeg(1, true);
         a->SetSourceNeg(2, true);
         IrInst* d = t.Op(kOpAdd, kWriteY, {{a, MakeSelector(4, 0, 4, 4)}, {v, MakeSelector(4, 3, 4, 4)}});
         // With all three terms negated one sign covers the whole sum: lanes 2, 3 and 5 give -2 -
         // 3 - 5 = -(2 + 3 + 5) = -10.
         d->SetSourceNeg(2, true);
         return d;
       },
       0, 27},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d, kWriteY);
    // Remembered before the rule runs, since the outer add no longer reads it afterwards.
    IrInst* a = d->SourceDef(1)->Opcode() == kOpAdd ? d->SourceDef(1) : d->SourceDef(2);
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_FALSE(Live(a));
    ExpectClose(before, Values());
  }
}

TEST_F(HorizontalSumTest, SumsADotProductCannotStandForStay) {
  using T = HorizontalSumTest;
  const CaseOf<T> cases[] = {
      // -(v.x + v.y) + v.z is not a dot product of v with one sign.
      {"a negated inner add",
       [](T& t) {
         IrInst* v = t.Any();
         IrInst* d = t.Op(kOpAdd, kWriteY, {{t.Inner(v, 0, 1), MakeSelector(4, 0, 4, 4)}, {v, MakeSelector(4, 2, 4, 4)}});
         // For lanes 1, 2 and 4 this sum is -3 + 4 = 1, while a dot product of v with ones can
         // only give 7 or -7.
         d->SetSourceNeg(1, true);
         return d;
       },
       0, kOpAdd},
      {"mixed signs",
       [](T& t) {
         IrInst* v = t.Any();
         IrInst* d = t.Op(kOpAdd, kWriteY, {{t.Inner(v, 0, 1), MakeSelector(4, 0, 4, 4)}, {v, MakeSelector(4, 2, 4, 4)}});
         d->SetSourceNeg(2, true);
         return d;
       },
       0, kOpAdd},
      {"a third term of another value",
       [](T& t) {
         return t.Op(kOpAdd, kWriteY, {{t.Inner(t.Any(), 0, 1), MakeSelector(4, 0, 4, 4)}, {t.Any(), MakeSelector(4, 2, 4, 4)}});
       },
       0, kOpAdd},
      {"an inner add read elsewhere",
       [](T& t) {
         IrInst* v = t.Any();
         IrInst* a = t.Inner(v, 0, 1);
         // The extra reader needs the sum of two lanes, so the nested add would stay alive and the
         // dot product would save nothing on it. The reader takes only x, the one lane written.
         t.Read(a, kWriteX);
         return t.Op(kOpAdd, kWriteY, {{a, MakeSelector(4, 0, 4, 4)}, {v, MakeSelector(4, 2, 4, 4)}});
       },
       0, kOpAdd},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d, kWriteY);
    IrInst* s1 = d->SourceDef(1);
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_EQ(d->SourceDef(1), s1);
  }
  Off(126);
  IrInst* v = Any();
  IrInst* off = Op(kOpAdd, kWriteY, {{Inner(v, 0, 1), MakeSelector(4, 0, 4, 4)}, {v, MakeSelector(4, 2, 4, 4)}});
  Read(off, kWriteY);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpAdd));
}

// mad(±a ± n, ±0.5, ±n): exactly the sign patterns whose n terms cancel to half of n become a halved
// add; every other one stays.
TEST_F(ArithRuleTest, AHalvedSumMinusATermIsAHalvedAdd) {
  On(106);  // strict arithmetic: the scale does not move into the sum first
  for (uint32_t index = 0; index < 32; ++index) {
    const bool e = index & 16, dn = index & 8, h = index & 4, gl = index & 2, f = index & 1;
    SCOPED_TRACE(index);
    IrInst* n = From(kNonZero);
    IrInst* a = Op(kOpAdd, kWriteAll, {{From(kFactor)}, {n}});
    a->SetSourceNeg(1, e);
    a->SetSourceNeg(2, dn);
    IrInst* d = Op(kOpMad, kWriteAll, {{a}, {Lit(0.5f)}, {n}});
    d->SetSourceNeg(1, gl);
    d->SetSourceNeg(2, f);
    d->SetSourceNeg(3, h);
    Read(d);
    // The product contributes n with a weight of one half and the sign of gl, f and dn; the addend
    // contributes a whole n with the sign of h. Opposite signs leave half of n, equal signs leave
    // one and a half. Index 4 gives 0.5 (a + n) - n = 0.5 (a - n): for a = 1.5 and n = 2.0 both
    // are -0.25. The sign e of a plays no part.
    const bool cancels = (gl + f + dn + h) % 2 == 1;
    const auto before = Values();
    EXPECT_EQ(Rule(d), cancels ? 1u : 0u);
    EXPECT_EQ(d->Opcode(), cancels ? uint32_t(kOpAdd) : uint32_t(kOpMad));
    EXPECT_EQ(d->outputScale, cancels ? -1 : 0);
    EXPECT_EQ(Live(a), !cancels);
    ExpectClose(before, Values());
  }
  IrInst* n = From(kNonZero);
  // 2 (a + n) - n is 2a + n. The two weights differ, so no scaled add can stand for it.
  IrInst* twice = Op(kOpMad, kWriteAll, {{Op(kOpAdd, kWriteAll, {{From(kFactor)}, {n}})}, {Lit(2.0f)}, {n}});
  twice->SetSourceNeg(3, true);
  Read(twice);
  EXPECT_EQ(Rule(twice), 0u);
  EXPECT_EQ(twice->Opcode(), uint32_t(kOpMad)) << "a factor of 2.0";
}

// Distributes the factor: x (y + 1) = x y + x. For x = -2.25 and y = 5.0 both sides are -13.5.
// With -1 the addend becomes -x, and a sign on the sum reaches both terms.
TEST_F(ArithRuleTest, AProductWithASumOfOneIsAMultiplyAdd) {
  On(55);
  Off(106);
  struct {
    const char* name;
    float one;
    bool literalNeg, linkNeg, xInSlot1;
  } cases[] = {
      {"x (y + 1)", 1.0f, false, false, false},
      {"(y - 1) x", -1.0f, false, false, true},
      {"x (y + -(1))", 1.0f, true, false, false},
      {"x -(y + 1)", 1.0f, false, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* x = From(kFactor);
    IrInst* a = Op(kOpAdd, kWriteAll, {{From(kNonZero), MakeSelector(2, 0, 1, 3)}, {Lit(k.one)}});
    a->SetSourceNeg(2, k.literalNeg);
    IrInst* d = k.xInSlot1 ? Op(kOpMul, kWriteAll, {{x}, {a}}) : Op(kOpMul, kWriteAll, {{a}, {x}});
    // The sign belongs to the slot that holds the sum, which depends on the case.
    d->SetSourceNeg(k.xInSlot1 ? 2 : 1, k.linkNeg);
    Read(d);
    const auto before = Values();
    EXPECT_EQ(Rule(d), 1u);
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMad));
    EXPECT_FALSE(Live(a));
    ExpectClose(before, Values());
  }
  // x (y + 2) would need 2x as its addend, which is not a plain read of x.
  IrInst* two = Op(kOpMul, kWriteAll, {{Op(kOpAdd, kWriteAll, {{Any()}, {Lit(2.0f)}})}, {Any()}});
  Read(two);
  EXPECT_EQ(Rule(two), 0u);
  EXPECT_EQ(two->Opcode(), uint32_t(kOpMul)) << "a sum with 2.0";
  IrInst* absolute = Op(kOpMul, kWriteAll, {{Op(kOpAdd, kWriteAll, {{Any()}, {Lit(1.0f)}})}, {Any()}});
  // An absolute value does not distribute over the sum: for y = -3.0, |y + 1| is 2.0 but |y| + 1
  // is 4.0.
  absolute->SetSourceAbs(1, true);
  Read(absolute);
  EXPECT_EQ(Rule(absolute), 0u);
  EXPECT_EQ(absolute->Opcode(), uint32_t(kOpMul)) << "|y + 1|";
  Off(55);
  IrInst* off = Op(kOpMul, kWriteAll, {{Op(kOpAdd, kWriteAll, {{Any()}, {Lit(1.0f)}})}, {Any()}});
  Read(off);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpMul));
}

// Constant-class y and x are not given further uses: the multiply-add reads copies made beside it
// where it took y from the add and x as its addend.
TEST_F(ArithRuleTest, AProductWithASumOfOneReadsItsConstantsThroughCopies) {
  On(55);
  Off(106);
  IrInst* x = Op(151, kWriteAll, {{From(kFactor)}});
  IrInst* y = Op(148, kWriteAll, {{From(kNonZero)}});
  IrInst* a = Op(kOpAdd, kWriteAll, {{y}, {Lit(-1.0f)}});
  IrInst* d = Op(kOpMul, kWriteAll, {{a}, {x}});
  Read(d);
  const auto before = Values();
  // Counts from before the rewrite: x is read by the multiply and y by the add, once each.
  const uint32_t xUses = x->PendingUses(), yUses = y->PendingUses();
  EXPECT_EQ(Rule(d), 1u);
  ASSERT_EQ(d->Opcode(), uint32_t(kOpMad));
  EXPECT_FALSE(Live(a));
  EXPECT_EQ(d->SourceDef(2), x);
  for (uint32_t slot : {1u, 3u}) {
    SCOPED_TRACE(slot);
    const IrInst* copy = d->SourceDef(slot);
    const IrInst* of = slot == 1 ? y : x;
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, of);
    EXPECT_EQ(copy->Opcode(), of->Opcode());
    EXPECT_EQ(copy->OperandRegType(0), 54) << "the constant-copy register type";
    // The copy reads what the original reads, not the original itself, and so gives it no further
    // use.
    EXPECT_EQ(copy->SourceDef(1), of->SourceDef(1));
    // The copies stand directly before the multiply-add, in slot order: the one of y, then the one
    // of x, then d.
    EXPECT_EQ(copy->NextInst(), slot == 1 ? d->SourceDef(3) : d);
  }
  EXPECT_EQ(x->PendingUses(), xUses) << "x keeps its one read";
  EXPECT_EQ(y->PendingUses(), yUses - 1) << "the add's read of y is gone";
  ExpectClose(before, Values());
}

// A factor of 4.0 is an output scale of 2, so the multiply that made the first factor can apply it
// and the multiply-add becomes an add. For -0.5 the scale covers only the half, and the sign has
// to be carried separately.
TEST_F(ArithRuleTest, AMultiplyAddByAPowerOfTwoScalesItsFirstFactor) {
  for (const float k : {4.0f, -0.5f, 2.0f}) {
    SCOPED_TRACE(k);
    IrInst* p = Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}});
    IrInst* d = Op(kOpMad, kWriteAll, {{p}, {Lit(k)}, {From(kAddend)}});
    Read(d);
    const auto before = Values();
    EXPECT_EQ(Rule(d), 3u);
    EXPECT_EQ(d->Opcode(), uint32_t(kOpAdd));
    // The multiply is scaled where it stands; no new instruction takes its place.
    EXPECT_EQ(d->SourceDef(1), p);
    EXPECT_NE(p->outputScale, 0);
    ExpectClose(before, Values());
  }
  // Scaling this product would also multiply the value its other reader gets by 4.
  IrInst* shared = Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}});
  Read(shared);
  IrInst* d = Op(kOpMad, kWriteAll, {{shared}, {Lit(4.0f)}, {From(kAddend)}});
  Read(d);
  EXPECT_EQ(Rule(d), 0u);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMad)) << "a factor read elsewhere";
  EXPECT_EQ(shared->outputScale, 0);
  IrInst* three = Op(kOpMad, kWriteAll, {{Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}})}, {Lit(3.0f)}, {From(kAddend)}});
  Read(three);
  EXPECT_EQ(Rule(three), 0u);
  EXPECT_EQ(three->Opcode(), uint32_t(kOpMad)) << "3.0 is no scale";
}

// dot((1, 1, 1), v) * s = dot((s, s, s), v). With v = (1.5, -7.0, 0.75) and s = 2.0, both are
// -9.5.
TEST_F(ArithRuleTest, AProductOfADotWithOnesIsADotWithTheFactor) {
  On(129);
  for (const uint32_t op : {27u, 28u}) {
    SCOPED_TRACE(op);
    IrInst* dot = Op(op, kWriteXY, {{Lit(1.0f)}, {From(kFactor), MakeSelector(1, 2, 3, 0)}});
    dot->outputScale = 1;
    // Both written lanes read component z, so the factor is one value, and its sign can go with it
    // into the dot product.
    IrInst* d = Op(kOpMul, kWriteXY, {{From(kNonZero), MakeSelector(2, 2, 4, 4)}, {dot}});
    d->SetSourceNeg(1, true);
    Read(d, kWriteXY);
    const auto before = Values();
    EXPECT_EQ(Rule(d), 1u);
    EXPECT_EQ(d->Opcode(), op);
    // The doubling belonged to the old dot product and has to be carried to the new one, or the
    // result would be half as large.
    EXPECT_EQ(d->outputScale, 1);
    EXPECT_FALSE(Live(dot));
    ExpectClose(before, Values());
  }
  IrInst* negated = Op(kOpMul, kWriteAll, {{Op(27, kWriteAll, {{Lit(1.0f)}, {From(kFactor)}})}, {From(kNonZero), kSelReplicateX}});
  negated->SetSourceNeg(1, true);
  Read(negated);
  EXPECT_EQ(Rule(negated), 0u);
  EXPECT_EQ(negated->Opcode(), uint32_t(kOpMul)) << "a negated dot product";
  // Each lane multiplies the sum by a different value here, while a dot product puts one value in
  // all its lanes.
  IrInst* vector = Op(kOpMul, kWriteAll, {{Op(27, kWriteAll, {{Lit(1.0f)}, {From(kFactor)}})}, {From(kNonZero)}});
  Read(vector);
  EXPECT_EQ(Rule(vector), 0u);
  EXPECT_EQ(vector->Opcode(), uint32_t(kOpMul)) << "a factor that is not one value";
  IrInst* twos = Op(kOpMul, kWriteAll, {{Op(27, kWriteAll, {{Lit(2.0f)}, {From(kFactor)}})}, {From(kNonZero), kSelReplicateX}});
  Read(twos);
  EXPECT_EQ(Rule(twos), 0u);
  EXPECT_EQ(twos->Opcode(), uint32_t(kOpMul)) << "a dot with 2.0";
}

// Sets the options for nesting an addend. With option 27 off the outer add is expected to stay.
struct NestedMadTest : ArithRuleTest {
  void SetUp() override {
    ArithRuleTest::SetUp();
    Off(127);
    On(128);
    On(27);
  }
  IrInst* Product() { return Op(kOpMul, kWriteAll, {{From(kFactor)}, {From(kNonZero)}}); }
};

// (a b + c d) + e becomes a b + (c d + e): the inner product takes the addend.
TEST_F(NestedMadTest, ASumOfTwoProductsAndATermNestsTheTerm) {
  using T = NestedMadTest;
  const CaseOf<T> cases[] = {
      {"(a b + c d) + e",
       [](T& t) {
         // The term is made first because the inner product will read it after the rewrite, and a
         // definition has to come before its reader.
         IrInst* e = t.From(kAddend);
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {t.Product()}});
         return t.Op(kOpAdd, kWriteAll, {{f}, {e}});
       },
       3, kOpMov},
      {"-e + (a b - c d) through swizzles",
       [](T& t) {
         IrInst* e = t.From(kAddend);
         IrInst* g = t.Op(kOpMul, kWriteAll, {{t.From(kFactor), MakeSelector(3, 1, 2, 0)}, {t.From(kNonZero), MakeSelector(1, 1, 0, 2)}});
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {g, MakeSelector(2, 3, 0, 1)}});
         f->SetSourceNeg(3, true);
         // The term must be sent back through both links. Lane x of the add reads lane y of f,
         // which reads lane w of g, so lane w of g has to add e.x. The signs work out to a plus:
         // -e + (a b - c d) = a b - (c d + e).
         IrInst* d = t.Op(kOpAdd, kWriteAll, {{e, MakeSelector(0, 2, 2, 3)}, {f, MakeSelector(1, 0, 3, 2)}});
         d->SetSourceNeg(1, true);
         return d;
       },
       3, kOpMov},
      {"a two-lane add with a trailing definition",
       [](T& t) {
         IrInst* e = t.From(kAddend);
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {t.Product()}});
         return t.Partial(kOpAdd, kWriteXY, {{f, MakeSelector(3, 1, 4, 4)}, {e}}, t.Any());
       },
       2, kOpMov},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    IrInst* f = d->SourceDef(1)->Opcode() == kOpMad ? d->SourceDef(1) : d->SourceDef(2);
    // Both are remembered beforehand, since the checks below ask for the same instructions with
    // new roles.
    IrInst* product = f->SourceDef(3);
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_EQ(d->SourceDef(1), f);
    EXPECT_EQ(product->Opcode(), uint32_t(kOpMad));
    EXPECT_EQ(g->nestedMadCount, 1u);
    ExpectClose(before, Values());
    g->nestedMadCount = 0;
  }
}

// Each case makes the nested form read a value too early, serve two lanes or readers at once, or
// lose a modifier of the add; the inner product must still be a multiply afterwards.
TEST_F(NestedMadTest, NestingThatWouldReadTooLateOrTwiceStays) {
  using T = NestedMadTest;
  const CaseOf<T> cases[] = {
      {"a term defined after the inner product",
       [](T& t) {
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {t.Product()}});
         // The term is created after f and its product. The inner product would read it before it
         // is defined.
         return t.Op(kOpAdd, kWriteAll, {{f}, {t.From(kAddend)}});
       },
       0, kOpAdd},
      {"a link reading a lane twice",
       [](T& t) {
         IrInst* e = t.From(kAddend);
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {t.Product()}});
         // Lane x of f goes to two lanes of the add that take different components of e, and one
         // lane of the inner product cannot include both e.x and e.y.
         return t.Op(kOpAdd, kWriteAll, {{f, MakeSelector(0, 0, 1, 2)}, {e}});
       },
       0, kOpAdd},
      {"an inner product read elsewhere",
       [](T& t) {
         IrInst* e = t.From(kAddend);
         IrInst* g = t.Product();
         // The extra reader expects c d alone and would get c d + e.
         t.Read(g);
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {g}});
         return t.Op(kOpAdd, kWriteAll, {{f}, {e}});
       },
       0, kOpAdd},
      {"a negated multiply-add",
       [](T& t) {
         IrInst* e = t.From(kAddend);
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {t.Product()}});
         IrInst* d = t.Op(kOpAdd, kWriteAll, {{f}, {e}});
         d->SetSourceNeg(1, true);
         return d;
       },
       0, kOpAdd},
      {"a clamped add",
       [](T& t) {
         IrInst* e = t.From(kAddend);
         IrInst* f = t.Op(kOpMad, kWriteAll, {{t.From(kFactor)}, {t.From(kNonZero)}, {t.Product()}});
         IrInst* d = t.Op(kOpAdd, kWriteAll, {{f}, {e}});
         d->clamp = 1;
         return d;
       },
       0, kOpAdd},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    IrInst* f = d->SourceDef(1);
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_EQ(f->SourceDef(3)->Opcode(), uint32_t(kOpMul));
  }
  Off(27);
  IrInst* e = From(kAddend);
  IrInst* f = Op(kOpMad, kWriteAll, {{From(kFactor)}, {From(kNonZero)}, {Product()}});
  IrInst* off = Op(kOpAdd, kWriteAll, {{f}, {e}});
  Read(off);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpAdd)) << "option 27 off";
}

// A dot product has one value in its lanes, so adding a scalar to it is a single operation as
// well. The result is compared bit for bit, so opcode 158 has to round as the separate dot product
// and add do.
TEST_F(ArithRuleTest, ADotProductPlusAScalarIsOneDotProductAdd) {
  On(81);
  Off(126);
  for (const uint32_t side : {1u, 2u}) {
    SCOPED_TRACE(side);
    IrInst* dot = Op(27, kWriteXY, {{From(kFactor), MakeSelector(2, 0, 1, 3)}, {From(kNonZero)}});
    dot->SetSourceNeg(2, true);
    IrInst* s = Any();
    IrInst* d = side == 1 ? Op(kOpAdd, kWriteAll, {{dot, MakeSelector(1, 1, 1, 1)}, {s, MakeSelector(2, 2, 2, 2)}})
                          : Op(kOpAdd, MakeSelector(1, 0, 0, 1), {{s, MakeSelector(4, 2, 2, 4)}, {dot, kSelReplicateX}});
    // The add writes only some lanes on the second pass, and the reader takes exactly those.
    Read(d, d->DestMask());
    const auto before = Values();
    EXPECT_EQ(Rule(d), 0u);
    EXPECT_EQ(d->Opcode(), 158u);
    EXPECT_FALSE(Live(dot));
    ExpectSame(before, Values());
  }
  using T = ArithRuleTest;
  // Beyond a scalar addend, the rule needs a dot product that writes the lane being read, carries
  // no sign on its link and has no other reader.
  const Case stay[] = {
      {"a vector addend", [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(27, kWriteAll, {{t.Any()}, {t.Any()}}), kSelReplicateX}, {t.Any()}}); }, 0, kOpAdd},
      {"a lane the dot product does not write",
       [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(27, kWriteX, {{t.Any()}, {t.Any()}}), MakeSelector(1, 1, 1, 1)}, {t.Any(), kSelReplicateX}}); }, 0, kOpAdd},
      {"a negated dot product",
       [](T& t) {
         IrInst* d = t.Op(kOpAdd, kWriteAll, {{t.Op(27, kWriteAll, {{t.Any()}, {t.Any()}}), kSelReplicateX}, {t.Any(), kSelReplicateX}});
         d->SetSourceNeg(1, true);
         return d;
       },
       0, kOpAdd},
      {"a dot product read elsewhere",
       [](T& t) {
         IrInst* dot = t.Op(27, kWriteAll, {{t.Any()}, {t.Any()}});
         t.Read(dot);
         return t.Op(kOpAdd, kWriteAll, {{dot, kSelReplicateX}, {t.Any(), kSelReplicateX}});
       },
       0, kOpAdd},
  };
  for (const Case& k : stay) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
  }
}

// Shares two inputs between the multiply-add and the product it adds, since the rule pairs lanes
// of the same two values. Option 131 enables it.
struct ProductDotTest : ArithRuleTest {
  void SetUp() override {
    ArithRuleTest::SetUp();
    On(131);
  }
  IrInst* v = nullptr;
  IrInst* w = nullptr;
  // Makes the two shared inputs, not sampled values. It must run before the case's builder,
  // because Mad and the builders read v and w.
  void Values2() {
    v = From(kFactor);
    w = From(kNonZero);
  }
  // mad(v.x, w.x, p) into y, reading p's lane z.
  IrInst* Mad(IrInst* p) {
    return Op(kOpMad, kWriteY, {{v, MakeSelector(4, 0, 4, 4)}, {w, MakeSelector(4, 0, 4, 4)}, {p, MakeSelector(4, 2, 4, 4)}});
  }
};

// Products of matching lanes add up to a dot product, and the factors may come in either order: v
// = (1.5, -7.0) and w = (2.0, 0.25) give 3.0 - 1.75 = 1.25. Where the addend is already a two-lane
// opcode 29 with a zero addend of either sign, the third pair makes it a three-lane opcode 27.
TEST_F(ProductDotTest, AMultiplyAddOfPairedProductsIsADotProduct) {
  using T = ProductDotTest;
  const CaseOf<T> cases[] = {
      {"v.x w.x + v.y w.y", [](T& t) { return t.Mad(t.Op(kOpMul, kWriteZ, {{t.v, MakeSelector(4, 4, 1, 4)}, {t.w, MakeSelector(4, 4, 1, 4)}})); }, 1, 29},
      {"v.x w.x + w.w v.w (crossed)", [](T& t) { return t.Mad(t.Op(kOpMul, kWriteZ, {{t.w, MakeSelector(0, 0, 3, 0)}, {t.v, MakeSelector(2, 1, 3, 0)}})); }, 1, 29},
      {"v.x w.x + dp2add(v.yz, w.yz, 0)",
       [](T& t) { return t.Mad(t.Op(29, kWriteZ, {{t.v, MakeSelector(1, 2, 4, 4)}, {t.w, MakeSelector(1, 2, 4, 4)}, {t.Lit(-0.0f)}})); }, 1, 27},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Values2();
    IrInst* d = k.build(*this);
    Read(d, kWriteY);
    IrInst* p = d->SourceDef(3);
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_FALSE(Live(p));
    EXPECT_EQ(g->dotProductCount, 1u);
    ExpectClose(before, Values());
    g->dotProductCount = 0;
  }
}

// Each case upsets the pairing by other values, a lone sign, a scale, a remaining addend or a
// second result lane. The product must survive and the values stay bit for bit the same.
TEST_F(ProductDotTest, ProductsThatDoNotPairStay) {
  using T = ProductDotTest;
  const CaseOf<T> cases[] = {
      {"a product of other values", [](T& t) { return t.Mad(t.Op(kOpMul, kWriteZ, {{t.Any(), MakeSelector(4, 4, 1, 4)}, {t.w, MakeSelector(4, 4, 1, 4)}})); }, 0, kOpMad},
      {"a negated factor on one side",
       [](T& t) {
         IrInst* p = t.Op(kOpMul, kWriteZ, {{t.v, MakeSelector(4, 4, 1, 4)}, {t.w, MakeSelector(4, 4, 1, 4)}});
         // The sum becomes v.x w.x - v.y w.y, so the two pairs no longer share one sign.
         p->SetSourceNeg(1, true);
         return t.Mad(p);
       },
       0, kOpMad},
      {"a scaled product",
       [](T& t) {
         IrInst* p = t.Op(kOpMul, kWriteZ, {{t.v, MakeSelector(4, 4, 1, 4)}, {t.w, MakeSelector(4, 4, 1, 4)}});
         // Only one of the two pairs is doubled, and a scale on a dot product would double both.
         p->outputScale = 1;
         return t.Mad(p);
       },
       0, kOpMad},
      {"a dp2add with a non-zero addend",
       [](T& t) { return t.Mad(t.Op(29, kWriteZ, {{t.v, MakeSelector(1, 2, 4, 4)}, {t.w, MakeSelector(1, 2, 4, 4)}, {t.Lit(1.0f)}})); }, 0, kOpMad},
      {"a two-lane multiply-add",
       [](T& t) {
         IrInst* p = t.Op(kOpMul, kWriteZ, {{t.v, MakeSelector(4, 4, 1, 4)}, {t.w, MakeSelector(4, 4, 1, 4)}});
         return t.Op(kOpMad, kWriteXY, {{t.v}, {t.w}, {p, MakeSelector(2, 2, 2, 2)}});
       },
       0, kOpMad},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Values2();
    IrInst* d = k.build(*this);
    Read(d, d->DestMask());
    IrInst* p = d->SourceDef(3);
    const auto before = Values();
    EXPECT_EQ(Rule(d), k.bits);
    EXPECT_EQ(d->Opcode(), k.opcode);
    EXPECT_TRUE(Live(p));
    ExpectSame(before, Values());
  }
  Off(131);
  Values2();
  IrInst* off = Mad(Op(kOpMul, kWriteZ, {{v, MakeSelector(4, 4, 1, 4)}, {w, MakeSelector(4, 4, 1, 4)}}));
  Read(off, kWriteY);
  EXPECT_EQ(Rule(off), 0u);
  EXPECT_EQ(off->Opcode(), uint32_t(kOpMad)) << "option 131 off";
}

// The product of a multiply-add folds its literal factors as a multiply chain would.
TEST_F(ArithRuleTest, AMultiplyAddsProductFoldsItsLiteralFactors) {
  IrInst* inner = Op(kOpMul, kWriteAll, {{From(kFactor)}, {Lit(2.0f, 0.5f, -4.0f, 8.0f)}});
  IrInst* d = Op(kOpMad, kWriteAll, {{inner}, {Lit(3.0f, 0.25f, 1.5f, -2.0f)}, {From(kAddend)}});
  // The clamp belongs to the sum, not to the product, so folding the product must leave it in
  // place.
  d->clamp = 1;
  Read(d);
  const auto before = Values();
  EXPECT_EQ(Rule(d), 0u) << "the top did not become a copy";
  ASSERT_EQ(d->Opcode(), uint32_t(kOpMad));
  EXPECT_FALSE(Live(inner));
  EXPECT_EQ(d->clamp, 1u);
  EXPECT_EQ(g->chainFoldCount, 1u);
  ExpectClose(before, Values());
  // A uniform factor keeps the multiply-add for the scale rules.
  IrInst* uniform = Op(kOpMad, kWriteAll, {{Op(kOpMul, kWriteAll, {{Any()}, {Lit(2.0f)}})}, {Lit(3.0f)}, {Any()}});
  Read(uniform);
  IrInst* kept = uniform->SourceDef(1);
  // The returned value is not checked, since a scale rule may act on this one; what matters is
  // that the inner multiply was not folded away.
  Rule(uniform);
  EXPECT_TRUE(Live(kept));
}

// (v.z + w) + k of a literal k becomes (v.z + k) + w: the constants meet in the inner add.
TEST_F(ArithRuleTest, AConstantMovesIntoTheNestedLikeInstruction) {
  Off(127);
  struct {
    const char* name;
    uint32_t op;
    bool linkNeg, linkAbs, replicatedSecond;
  } cases[] = {
      {"(v.z + w) + k", kOpAdd, false, false, false},
      {"-(w + v.y) + k", kOpAdd, true, false, true},
      {"|v.z w| k", kOpMul, false, true, false},
      {"(w v.x) k", kOpMul, false, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* v = From(kFactor);
    IrInst* w = From(kNonZero);
    IrInst* lit = Lit(0.75f, -2.5f, 4.0f, 1.25f);
    IrInst* inner = k.replicatedSecond ? Op(k.op, kWriteAll, {{w, MakeSelector(3, 2, 1, 0)}, {v, MakeSelector(1, 1, 1, 1)}})
                                       : Op(k.op, kWriteAll, {{v, MakeSelector(2, 2, 2, 2)}, {w, MakeSelector(3, 2, 1, 0)}});
    // The operand that moves out needs its selector composed with the link's: reading (1, 0, 3)
    // through (3, 2, 1, 0) makes the outer instruction read components 2, 3 and 0 of w. The
    // replicated operand and the literal are the same in each lane read and need no such care.
    IrInst* d = Op(k.op, kWriteXYZ, {{inner, MakeSelector(1, 0, 3, 4)}, {lit, MakeSelector(2, 2, 2, 4)}});
    d->SetSourceNeg(1, k.linkNeg);
    d->SetSourceAbs(1, k.linkAbs);
    Read(d, kWriteXYZ);
    const auto before = Values();
    // The result is left open because the rule may go on to other rewrites after the exchange; the
    // counter shows whether the exchange itself took place.
    Rule(d);
    EXPECT_EQ(g->nestedExchangeCount, 1u);
    EXPECT_EQ(d->SourceDef(1), inner);
    EXPECT_EQ(d->SourceDef(2), w) << "the operand that is not replicated moved out";
    EXPECT_TRUE(inner->SourceDef(1) == lit || inner->SourceDef(2) == lit);
    EXPECT_TRUE(IrInst::Precedes(inner, d));
    ExpectClose(before, Values());
    g->nestedExchangeCount = 0;
  }
}

// The exchange would hand the outer add the operand in the output register, which the changed
// descriptor refuses. By then both instructions may have been altered, so both must be put back
// exactly.
TEST_F(ArithRuleTest, AnExchangeTheTargetRefusesIsUndoneCompletely) {
  Off(127);
  // The add's descriptor asks for allocatable sources; the output-register value is not one.
  const_cast<OpcodeInfo*>(context->OpcodeInfoOf(kOpAdd))->flags[0] |= 0x20;
  IrInst* v = From(kFactor);
  IrInst* w = Op(kOpMov, kWriteAll, {{From(kNonZero)}}, kTypeOutput);
  IrInst* lit = Lit(0.75f);
  IrInst* inner = Op(kOpAdd, kWriteAll, {{v, MakeSelector(2, 2, 2, 2)}, {w}});
  IrInst* d = Op(kOpAdd, kWriteAll, {{inner}, {lit, kSelReplicateX}});
  d->SetSourceNeg(1, true);
  Read(d);
  // First index 0 is the outer add and 1 the inner one; the second index is the operand slot, with
  // the destination at 0.
  IrOperand was[2][3];
  for (uint32_t k = 0; k < 3; ++k) {
    was[0][k] = *d->Operand(k);
    was[1][k] = *inner->Operand(k);
  }
  const auto before = Values();
  // Called directly and not through Rule, so no other rewrite can hide an incomplete undo.
  EXPECT_FALSE(family_rules::ExchangeNestedOperand(d, 1, false, true, *context));
  for (uint32_t k = 0; k < 3; ++k) {
    // A byte comparison also catches a sign, selector or definition that was not restored, even
    // where the computed values happen to agree.
    EXPECT_EQ(std::memcmp(d->Operand(k), &was[0][k], sizeof(IrOperand)), 0) << "outer operand " << k;
    EXPECT_EQ(std::memcmp(inner->Operand(k), &was[1][k], sizeof(IrOperand)), 0) << "inner operand " << k;
  }
  EXPECT_EQ(g->nestedExchangeCount, 0u);
  ExpectSame(before, Values());
}

// Without a replicated inner operand and an outer constant there is nothing to gain, and with an
// absolute link or a second reader the exchange would change a value.
TEST_F(ArithRuleTest, ExchangesWithoutAConstantToMeetStay) {
  Off(127);
  using T = ArithRuleTest;
  const Case cases[] = {
      {"no replicated inner operand",
       [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(kOpAdd, kWriteAll, {{t.Any()}, {t.Any()}})}, {t.Lit(2.0f), kSelReplicateX}}); }, 0, kOpAdd},
      {"an outer operand that is not a constant",
       [](T& t) { return t.Op(kOpAdd, kWriteAll, {{t.Op(kOpAdd, kWriteAll, {{t.Any(), kSelReplicateX}, {t.Any()}})}, {t.Op(kOpMov, kWriteAll, {{t.Any()}}), kSelReplicateX}}); }, 0, kOpAdd},
      {"an absolute link into an add",
       [](T& t) {
         IrInst* d = t.Op(kOpAdd, kWriteAll, {{t.Op(kOpAdd, kWriteAll, {{t.Any(), kSelReplicateX}, {t.Any()}})}, {t.Lit(2.0f), kSelReplicateX}});
         // Terms cannot be swapped across an absolute value: |-3 + 1| + 2 is 4, but |-3 + 2| + 1
         // is 2.
         d->SetSourceAbs(1, true);
         return d;
       },
       0, kOpAdd},
      {"an inner add read elsewhere",
       [](T& t) {
         IrInst* inner = t.Op(kOpAdd, kWriteAll, {{t.Any(), kSelReplicateX}, {t.Any()}});
         t.Read(inner);
         return t.Op(kOpAdd, kWriteAll, {{inner}, {t.Lit(2.0f), kSelReplicateX}});
       },
       0, kOpAdd},
      // The continued flag is no use count: the kept mark alone decides.
      {"a kept inner add that a partial write continues",
       [](T& t) {
         IrInst* inner = t.Op(kOpAdd, kWriteAll, {{t.Any(), kSelReplicateX}, {t.Any()}});
         inner->SetFlag(kInstPinned);
         inner->SetFlag(kInstContinued);
         return t.Op(kOpAdd, kWriteAll, {{inner}, {t.Lit(2.0f), kSelReplicateX}});
       },
       0, kOpAdd},
      {"the same inner add read elsewhere too",
       [](T& t) {
         IrInst* inner = t.Op(kOpAdd, kWriteAll, {{t.Any(), kSelReplicateX}, {t.Any()}});
         inner->SetFlag(kInstPinned);
         inner->SetFlag(kInstContinued);
         t.Read(inner);
         return t.Op(kOpAdd, kWriteAll, {{inner}, {t.Lit(2.0f), kSelReplicateX}});
       },
       0, kOpAdd},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    IrInst* d = k.build(*this);
    Read(d);
    IrInst* s2 = d->SourceDef(2);
    const auto before = Values();
    // Other rules may still apply to these shapes, so the checks below cover only the outer
    // operand and the exchange counter.
    Rule(d);
    EXPECT_EQ(d->SourceDef(2), s2);
    EXPECT_EQ(g->nestedExchangeCount, 0u);
    ExpectSame(before, Values());
  }
}

// Folding the literal leaves can leave the top with literals alone; it folds in its turn.
TEST_F(ArithRuleTest, ATopLeftWithLiteralsFoldsIntoOne) {
  IrInst* inner = Op(kOpAdd, kWriteAll, {{Lit(1.0f, 2.0f, 3.0f, 4.0f)}, {Lit(0.5f)}});
  IrInst* d = Op(kOpAdd, kWriteAll, {{inner}, {Lit(-3.0f, 8.0f, 0.25f, 1.0f)}});
  Read(d);
  const auto before = Values();
  EXPECT_EQ(Rule(d), 1u) << "the top became a literal move";
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
  EXPECT_FALSE(Live(inner));
  ExpectSame(before, Values());
  // In a multiply-add's product, the multiply-add becomes an add of the literal.
  IrInst* p = Op(kOpMul, kWriteAll, {{Lit(1.5f, 2.0f, -4.0f, 0.5f)}, {Lit(2.0f)}});
  IrInst* m = Op(kOpMad, kWriteAll, {{p}, {Lit(3.0f, 4.0f, 5.0f, 6.0f)}, {From(kAddend)}});
  Read(m);
  const auto madBefore = Values();
  EXPECT_EQ(Rule(m), 1u);
  EXPECT_EQ(m->Opcode(), uint32_t(kOpAdd));
  ExpectClose(madBefore, Values());
}

// IR 472 becomes a 374 of its first two sources, two 371 reads of the other two through it, and
// the second read less the first in the component it wrote.
TEST_F(ArithRuleTest, Opcode472BecomesAPairTwoReadsAndTheirDifference) {
  IrInst* a = Any();
  IrInst* b = Any();
  IrInst* p = Any();
  IrInst* q = Any();
  IrInst* d = Op(472, kWriteY, {{a, MakeSelector(4, 2, 4, 4)}, {b, MakeSelector(4, 0, 4, 4)}, {p, MakeSelector(4, 3, 4, 4)}, {q, MakeSelector(4, 1, 4, 4)}});
  d->SetSourceNeg(3, true);
  Read(d, kWriteY);
  EXPECT_EQ(Rule(d), 1u);
  ASSERT_EQ(d->Opcode(), uint32_t(kOpAdd));
  EXPECT_EQ(d->sourceCount, 2u);
  IrInst* second = d->SourceDef(1);
  IrInst* first = d->SourceDef(2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Opcode(), 371u);
  EXPECT_EQ(second->Opcode(), 371u);
  EXPECT_FALSE(d->SourceNeg(1));
  // The difference is the read of q less the read of p, so the link to the first read is negated.
  // The sign that was on p moves into the first read instead.
  EXPECT_TRUE(d->SourceNeg(2));
  EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(4, 0, 4, 4));
  EXPECT_EQ(d->GetOperandSwizzle(2), MakeSelector(4, 0, 4, 4));
  EXPECT_EQ(first->SourceDef(1), p);
  EXPECT_TRUE(first->SourceNeg(1));
  EXPECT_EQ(first->GetOperandSwizzle(1), MakeSelector(3, 4, 4, 4));
  EXPECT_EQ(second->SourceDef(1), q);
  EXPECT_EQ(second->GetOperandSwizzle(1), MakeSelector(1, 4, 4, 4));
  // Both reads take the 374 as their last source, which is what makes them work through the same
  // pair.
  IrInst* pair = first->SourceDef(first->sourceCount);
  ASSERT_TRUE(pair);
  EXPECT_EQ(second->SourceDef(second->sourceCount), pair);
  EXPECT_EQ(pair->Opcode(), 374u);
  EXPECT_EQ(pair->OperandRegType(0), 91);
  EXPECT_EQ(pair->OperandRegNumber(0), 0);
  // The pair holds its sources in swapped order: b comes first and a second.
  EXPECT_EQ(pair->SourceDef(1), b);
  EXPECT_EQ(pair->GetOperandSwizzle(1), MakeSelector(0, 4, 4, 4));
  EXPECT_EQ(pair->SourceDef(2), a);
  EXPECT_EQ(pair->GetOperandSwizzle(2), MakeSelector(2, 4, 4, 4));
  EXPECT_TRUE(IrInst::Precedes(pair, first));
  EXPECT_TRUE(IrInst::Precedes(first, second));
  EXPECT_TRUE(IrInst::Precedes(second, d));
  // The reads that d had of the four inputs moved to the new instructions, so no input gained or
  // kept an extra use.
  for (IrInst* s : {a, b, p, q}) EXPECT_EQ(s->PendingUses(), 1u);
  EXPECT_EQ(pair->PendingUses(), 2u);
  // An instruction short of its four sources is left as it is.
  IrInst* shortOne = Op(472, kWriteY, {{Any()}, {Any()}, {Any()}});
  Read(shortOne, kWriteY);
  EXPECT_EQ(Rule(shortOne), 0u);
  EXPECT_EQ(shortOne->Opcode(), 472u);
}

}  // namespace
