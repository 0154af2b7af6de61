// Output-scale push-down into the producers of an add, mul or mad, and partial writes rebuilt as
// one component combine; each checked against the roots' meaning.
#include "rewrite_fixture.h"

namespace {

// Exercises two groups of rules: moving an output scale from an add, mul or mad into the
// instructions that feed it, and turning a partial write over a trailing definition into an opcode
// 157 combine, which gathers components from several sources. The tests call the rules on
// hand-built graphs, then check scales, masks, selectors and use counts, and compare Meanings()
// where a rewrite takes place. CombineTiedDef() and CombineTiedSource() take the reader, the
// source index and the definition read there. Table-driven tests call Fresh() for each row, so
// that one row's rewrites cannot reach the next.
struct ScalePushTest : RewriteTest {
  // A graph of its own for each row of a table.
  void Fresh() {
    // The root and input lists have to start empty, since a test below picks roots[0] and
    // inputs[0] and means those of its current row.
    roots.clear();
    inputs.clear();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    // body would otherwise still name a block of the previous graph.
    body = g->entryBlock;
  }
};

// For a * b = 3 the sum is (3 + 3) * 2 = 12, and with the scale on m it is 6 + 6 = 12. m feeds
// both sources, so raising it once per link would give 12 + 12 = 24.
TEST_F(ScalePushTest, AddOfOneMultiplyReadTwiceRaisesItsScaleOnce) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* m = Op(kOpMul, kWriteAll, {{a}, {b}});
  IrInst* sum = Op(kOpAdd, kWriteAll, {{m}, {m}});
  sum->outputScale = 1;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  const auto before = Meanings();
  EXPECT_TRUE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(sum->outputScale, 0);
  EXPECT_EQ(m->outputScale, 1);
  EXPECT_EQ(Meanings(), before);
}

// A product needs its factor of one half in a single operand; halving both would give a quarter.
// The clamped add cannot take it, because clamping comes after the scale: 4 clamped to 1 and
// halved is 0.5, but 4 halved to 2 and then clamped is 1. So the scale goes to the other source.
TEST_F(ScalePushTest, MultiplyGivesItsScaleToTheSourceThatCanTakeIt) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* clamped = Op(kOpAdd, kWriteAll, {{a}, {b}});
  clamped->clamp = 1;
  IrInst* free = Op(kOpAdd, kWriteAll, {{b}, {b}});
  IrInst* product = Op(kOpMul, kWriteAll, {{clamped}, {free}});
  product->outputScale = -1;
  Root(Op(kOpMov, kWriteAll, {{product}}, kTypeOutput));
  const auto before = Meanings();
  // Only an add at the start answers true, whatever moved.
  EXPECT_FALSE(IrInst::PushOutputScaleDown(product, g));
  EXPECT_EQ(product->outputScale, 0);
  EXPECT_EQ(clamped->outputScale, 0);
  EXPECT_EQ(free->outputScale, -1);
  EXPECT_EQ(Meanings(), before);
}

// The add gives its scale to both mads; the one taken first finds no multiply operand that can
// take it, and that ends the push-down: the other mad keeps its scale too.
TEST_F(ScalePushTest, AMadThatKeepsItsScaleEndsThePushDown) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* f1 = Op(kOpAdd, kWriteAll, {{a}, {b}});
  IrInst* f2 = Op(kOpAdd, kWriteAll, {{b}, {b}});
  IrInst* f3 = Op(kOpAdd, kWriteAll, {{a}, {a}});
  IrInst* first = Op(19, kWriteAll, {{f1}, {f2}, {f3}});
  IrInst* c1 = Op(kOpAdd, kWriteAll, {{a}, {b}});
  IrInst* c2 = Op(kOpAdd, kWriteAll, {{b}, {a}});
  c1->clamp = c2->clamp = 1;
  // This addend could take a scale by itself, but a mad has to scale its product and its addend
  // together: 2 * r without a doubled c1 * c2 would change the sum. With c1 and c2 both clamped, r
  // therefore stays at 0.
  IrInst* r = Op(kOpAdd, kWriteAll, {{b}, {b}});
  IrInst* second = Op(19, kWriteAll, {{c1}, {c2}, {r}});
  IrInst* sum = Op(kOpAdd, kWriteAll, {{first}, {second}});
  sum->outputScale = 1;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  const auto before = Meanings();
  // True because the add itself gave its scale away, even though the push-down stopped at the next
  // level.
  EXPECT_TRUE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(second->outputScale, 1);
  EXPECT_EQ(r->outputScale, 0);
  EXPECT_EQ(first->outputScale, 1) << "not reached after the push-down ended";
  EXPECT_EQ(f1->outputScale + f2->outputScale + f3->outputScale, 0);
  EXPECT_EQ(Meanings(), before);
}

// A scale moves down only if both sides of the add can take it. Here a is an input, and shared
// also feeds a root of its own, whose value would double. A refusal leaves both scales as they
// were.
TEST_F(ScalePushTest, ScaleStaysWhereAProducerIsSharedOrCannotTakeIt) {
  IrInst* a = Input();
  IrInst* shared = Op(kOpMul, kWriteAll, {{a}, {a}});
  IrInst* sum = Op(kOpAdd, kWriteAll, {{shared}, {a}});  // a is no producer that takes scales
  sum->outputScale = 1;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  Root(Op(kOpMov, kWriteAll, {{shared}}, kTypeOutput));
  EXPECT_FALSE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(sum->outputScale, 1);
  EXPECT_EQ(shared->outputScale, 0);
  IrInst* big = Op(kOpMul, kWriteAll, {{a}, {a}});
  big->outputScale = 3;
  IrInst* sum2 = Op(kOpAdd, kWriteAll, {{big}, {big}});
  sum2->outputScale = 1;  // 3 + 1 is past what a target applies
  EXPECT_FALSE(IrInst::PushOutputScaleDown(sum2, g));
  EXPECT_EQ(big->outputScale, 3);
}

// sum reads x and y of high, but high writes y alone and x comes from low below it. The factor of
// 4 therefore has to reach both; scaling high alone would leave the x of the sum as low.x + 4 *
// other.x.
TEST_F(ScalePushTest, ScaleFollowsTheTrailingChainToEveryProducerOfTheReadComponents) {
  IrInst* a = Input();
  IrInst* low = Op(kOpMul, kWriteAll, {{a}, {a}});
  IrInst* high = Partial(kOpMul, kWriteY, {{a}, {Input()}}, low);
  IrInst* other = Op(kOpMul, kWriteAll, {{a}, {Input()}});
  IrInst* sum = Op(kOpAdd, kWriteXY, {{high}, {other}});
  sum->outputScale = 2;
  Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
  const auto before = Meanings();
  EXPECT_TRUE(IrInst::PushOutputScaleDown(sum, g));
  EXPECT_EQ(high->outputScale, 2);
  EXPECT_EQ(low->outputScale, 2);
  EXPECT_EQ(other->outputScale, 2);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ScalePushTest, MoveOverATrailingDefinitionBecomesOneCombine) {
  IrInst* s = Input();
  IrInst* y = Input();
  IrInst* t = Op(kOpMov, kWriteY, {{y}});
  IrInst* d = Partial(kOpMov, kWriteX, {{s, MakeSelector(2, 4, 4, 4)}}, t);
  // Reads x and y alone, the two components that d and t write between them, so nothing else has
  // to be supplied to the combine.
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{d, MakeSelector(0, 1, 0, 1)}, {s}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::CombineTiedDef(u, 1, d, g));
  EXPECT_EQ(d->Opcode(), 157u);
  EXPECT_EQ(d->DestMask(), kWriteXY);
  // The copy propagation after the combine reads through the move t to its source.
  EXPECT_EQ(d->SourceDef(1), y);
  EXPECT_FALSE(t->TestFlag(kInstLinked));
  EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(4, 1, 4, 4));
  EXPECT_EQ(d->SourceDef(2), s);
  EXPECT_EQ(d->GetOperandSwizzle(2), MakeSelector(2, 4, 4, 4));
  EXPECT_FALSE(d->TestFlag(kInstTrailingSource));
  EXPECT_EQ(g->combineCount, 1u);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(ScalePushTest, CombineNeedsAPlainMoveOverADefinitionThatSuppliesTheRest) {
  IrInst* s = Input();
  IrInst* t = Op(kOpMov, kWriteY, {{Input()}});
  IrInst* negated = Partial(kOpMov, kWriteX, {{s}}, t);
  // A negated source makes this more than a plain copy, so it does not qualify.
  negated->SetSourceNeg(1, true);
  IrInst* u = Root(Op(kOpMov, kWriteAll, {{negated}}, kTypeOutput));
  EXPECT_FALSE(IrInst::CombineTiedDef(u, 1, negated, g));
  IrInst* deeper = Partial(kOpMov, kWriteY, {{Input()}}, Input());  // z and w come from further down
  IrInst* d = Partial(kOpMov, kWriteX, {{s}}, deeper);
  IrInst* u2 = Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
  EXPECT_FALSE(IrInst::CombineTiedDef(u2, 1, d, g));
  EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
}

TEST_F(ScalePushTest, APhiReadingACombineReadsAMoveOfIt) {
  IrInst* s = Input();
  IrInst* combine = Op(157, kWriteXY, {{s}});
  IrInst* phi = Op(kIrOpPhi, kWriteAll, {{combine}, {s}});
  // The answer is false although the graph has changed: a move has been put right below the
  // combine and the phi reads that move. Callers cannot take false to mean that the phi's source
  // is the same as before.
  EXPECT_FALSE(IrInst::CombineTiedSource(phi, 1, combine, g));
  IrInst* m = phi->SourceDef(1);
  ASSERT_NE(m, combine);
  EXPECT_EQ(m->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(m->SourceDef(1), combine);
  EXPECT_EQ(m->DestMask(), kWriteXY);
  EXPECT_EQ(combine->NextInst(), m);
  EXPECT_EQ(m->PendingUses(), 1u);
}

TEST_F(ScalePushTest, MoveOverACombineTakesTheCombinesSources) {
  for (bool lists : {false, true}) {
    Fresh();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* s = Input();
    // y comes from a.z and x from b.w; with d's z from s.x, one combine with three sources can
    // supply xyz.
    IrInst* t = Op(157, kWriteXY, {{a, MakeSelector(4, 2, 4, 4)}, {b, MakeSelector(3, 4, 4, 4)}});
    IrInst* d = Partial(kOpMov, kWriteZ, {{s, MakeSelector(4, 4, 0, 4)}}, t);
    IrInst* u = Root(Op(kOpAdd, kWriteAll, {{d}, {s}}, kTypeOutput));
    // Run with and without use lists: the use counts have to come out the same, and with lists
    // their sizes must agree with the counts.
    if (lists) {
      g->flags[0] |= kGraphUseLists;
      ListUses();
    }
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::CombineTiedDef(u, 1, d, g));
    EXPECT_EQ(d->Opcode(), 157u);
    EXPECT_EQ(d->DestMask(), kWriteXYZ);
    ASSERT_EQ(d->sourceCount, 3u);
    EXPECT_EQ(d->SourceDef(1), a);
    EXPECT_EQ(d->SourceDef(2), b);
    EXPECT_EQ(d->SourceDef(3), s);
    EXPECT_EQ(d->GetOperandSwizzle(3), MakeSelector(4, 4, 0, 4));
    EXPECT_FALSE(Live(t));  // read by nobody else
    // t's use of a has passed to d, so the count stays 1 instead of growing to 2 or dropping to 0.
    EXPECT_EQ(a->PendingUses(), 1u) << lists;
    EXPECT_EQ(s->PendingUses(), 2u) << lists;
    if (lists) {
      EXPECT_EQ(a->uses->size, 1u);
      EXPECT_EQ(s->uses->size, 2u);
    }
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(ScalePushTest, APartialWriteReadsPastAPlainMoveBelowIt) {
  // A literal no target carries inline beside the trailing value, and a computation: both
  // combine with the move's source, and the move goes.
  for (bool literal : {true, false}) {
    Fresh();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* c = Input();
    IrInst* t = Op(kOpMov, kWriteY, {{c, MakeSelector(4, 3, 4, 4)}});
    IrInst* d = literal ? Partial(kOpMov, kWriteX, {{Lit(2.5f)}}, t) : Partial(kOpAdd, kWriteX, {{a}, {b}}, t);
    // The clamp belongs to the add's x alone. Left on the combine it would also clamp the y taken
    // from c, so it has to follow the computation into the clone.
    d->clamp = literal ? 0 : 1;
    IrInst* u = Root(Op(kOpMul, kWriteAll, {{d, MakeSelector(0, 1, 1, 0)}, {a}}, kTypeOutput));
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::CombineTiedDef(u, 1, d, g)) << literal;
    EXPECT_EQ(d->Opcode(), 157u);
    EXPECT_EQ(d->DestMask(), kWriteXY);
    EXPECT_EQ(d->clamp, 0u);
    EXPECT_FALSE(Live(t));
    ASSERT_EQ(d->sourceCount, 2u);
    EXPECT_EQ(d->SourceDef(2), c);
    EXPECT_EQ(d->GetOperandSwizzle(2), MakeSelector(4, 3, 4, 4));
    if (!literal) {
      // d itself becomes the combine, so u needs no new link; the add lives on as a clone right
      // above it, without the trailing source, since the combine now supplies y from c.
      IrInst* clone = d->SourceDef(1);
      ASSERT_NE(clone, nullptr);
      EXPECT_EQ(clone->Opcode(), uint32_t(kOpAdd));
      EXPECT_EQ(clone->clamp, 1u);
      EXPECT_FALSE(clone->TestFlag(kInstTrailingSource));
      EXPECT_EQ(clone->NextInst(), d);
      EXPECT_EQ(clone->PendingUses(), 1u);
    }
    EXPECT_EQ(Meanings(), before) << literal;
  }
}

// A scale of 1 makes t twice its source, so reading past it would lose the doubling. In the other
// row t takes its remaining components from a further value, which would be lost if t were
// bypassed. In both, d keeps its opcode and its trailing link.
TEST_F(ScalePushTest, APartialComputationKeepsItsTrailingValueUnlessAPlainMoveSuppliesIt) {
  struct Row {
    const char* what;
    int32_t scale;
    bool trailingBelow;
  } rows[] = {{"scaled move", 1, false}, {"move over a further value", 0, true}};
  for (const Row& r : rows) {
    Fresh();
    IrInst* a = Input();
    IrInst* t = r.trailingBelow ? Partial(kOpMov, kWriteY, {{Input()}}, Input()) : Op(kOpMov, kWriteY, {{Input()}});
    t->outputScale = r.scale;
    IrInst* d = Partial(kOpAdd, kWriteX, {{a}, {a}}, t);
    IrInst* u = Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
    EXPECT_FALSE(IrInst::CombineTiedDef(u, 1, d, g)) << r.what;
    EXPECT_EQ(d->Opcode(), uint32_t(kOpAdd)) << r.what;
    EXPECT_EQ(d->TrailingSourceDef(), t) << r.what;
  }
}

TEST_F(ScalePushTest, APartialWriteOverACombineReadsAMoveOfIt) {
  IrInst* a = Input();
  IrInst* b = Input();
  // The write mask has one byte for each component, 0 for written and 1 for left alone, so this
  // combine writes y and z, the components its two selectors supply.
  IrInst* t = Op(157, MakeSelector(1, 0, 0, 1), {{a, MakeSelector(4, 0, 4, 4)}, {b, MakeSelector(4, 4, 1, 4)}});
  IrInst* d = Partial(kOpAdd, kWriteX, {{a}, {b}}, t);
  IrInst* u = Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::CombineTiedSource(u, 1, d, g));
  IrInst* m = d->TrailingSourceDef();
  ASSERT_NE(m, t);
  EXPECT_EQ(m->Opcode(), uint32_t(kOpMov));
  EXPECT_EQ(m->SourceDef(1), t);
  EXPECT_EQ(t->NextInst(), m);
  EXPECT_EQ(m->PendingUses(), 1u);
  // The new move is now the combine's one reader, and d reads the move.
  EXPECT_EQ(t->PendingUses(), 1u);
  EXPECT_EQ(Meanings(), before);
  // The move is no combine: a second visit leaves the link alone.
  EXPECT_FALSE(IrInst::CombineTiedSource(u, 1, d, g));
  EXPECT_EQ(d->TrailingSourceDef(), m);
}

// An add, mul or mad writing x over a combine whose y and z hold 1.0 and 0.0 computes them itself:
// each of its sources reads a combine of its value with the literals in spare lanes. A literal
// other than 0.0 and 1.0, or a one that the negates cannot give, takes the move path.
TEST_F(ScalePushTest, LiteralsOneAndZeroBelowAPartialWriteAreComputedByIt) {
  struct Row {
    const char* name;
    // The value that component y of the literal holds below the partial write.
    uint32_t opcode;
    float y;
    // negFirst negates d's first source, valueInZ supplies z from a plain value instead of the
    // literal's 0.0, and fills tells whether d is expected to compute the literals itself.
    bool negFirst, valueInZ, fills;
    bool combineFirst = false;  // d's first source is itself a combine of a value and a literal
  } rows[] = {
      {"mul", kOpMul, 1.0f, false, false, true},
      {"mul of -a and -b", kOpMul, 1.0f, true, false, true},
      {"add, a further value in z", kOpAdd, 1.0f, false, true, true},
      {"mad with one negate", kOpMad, 1.0f, true, false, true},
      {"mul, y 2.0", kOpMul, 2.0f, false, false, false},
      {"mul with one negate, a further value in z", kOpMul, 1.0f, true, true, false},
      {"mul of a combine", kOpMul, 1.0f, false, false, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fresh();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* v = Input();
    IrInst* w = Input();
    // Components x and w hold 5.0 and 3.0, which t does not read; y and z are the ones that decide
    // the case.
    IrInst* lit = Lit(5.0f, r.y, 0.0f, 3.0f);
    lit->SetOperandNumberType(0, int32_t(lit->id), kRegTypeEnc);
    IrInst* t = r.valueInZ ? Op(157, kWriteXYZ, {{v, MakeSelector(0, 4, 4, 4)}, {lit, MakeSelector(4, 1, 4, 4)},
                                                 {w, MakeSelector(4, 4, 2, 4)}})
                           : Op(157, kWriteXYZ, {{v, MakeSelector(0, 4, 4, 4)}, {lit, MakeSelector(4, 1, 2, 4)}});
    if (r.combineFirst) {
      IrInst* enc = Lit(0.5f, -2.0f, 4.0f, 6.0f);
      enc->SetOperandNumberType(0, int32_t(enc->id), kRegTypeEnc);
      // y of this combine holds the original a.x and x holds 4.0 from the literal. d then reads
      // component 1, so the value it uses is still a.x.
      a = Op(157, kWriteXY, {{a, MakeSelector(4, 0, 4, 4)}, {enc, MakeSelector(2, 4, 4, 4)}});
    }
    IrInst* d = r.opcode == kOpMad ? Partial(r.opcode, kWriteX, {{a}, {b}, {Input()}}, t)
                                   : Partial(r.opcode, kWriteX, {{a, r.combineFirst ? MakeSelector(1, 4, 4, 4) : kSelIdentity}, {b}}, t);
    if (r.negFirst) d->SetSourceNeg(1, true);
    // Two negates still allow a one, since -1 * -1 is 1. With one negate a product of ones is -1,
    // which is why that row takes the move path; a mad can still get 1 from its addend, as 0 + 1.
    if (r.negFirst && r.opcode == kOpMul && !r.valueInZ) d->SetSourceNeg(2, true);
    Root(Op(kOpMov, kWriteXYZ, {{d}}, kTypeOutput));
    IrInst* u = roots[0];
    const auto before = Meanings();
    // True on both paths, so the answer does not tell whether d computes the literals or reads a
    // move.
    ASSERT_TRUE(IrInst::CombineTiedSource(u, 1, d, g));
    EXPECT_EQ(Meanings(), before);
    if (!r.fills) {
      ASSERT_NE(d->TrailingSourceDef(), nullptr);
      EXPECT_EQ(d->TrailingSourceDef()->Opcode(), uint32_t(kOpMov)) << "the move path";
      continue;
    }
    EXPECT_FALSE(Live(t));
    EXPECT_EQ(d->DestMask(), r.valueInZ ? kWriteXY : kWriteXYZ);
    // With a further value in z, d fills y alone and takes z straight from w through the trailing
    // link; otherwise nothing is left to trail.
    EXPECT_EQ(d->TrailingSourceDef(), r.valueInZ ? w : nullptr);
    for (uint32_t j = 1; j <= d->SourceCount(); ++j) {
      IrInst* piece = d->SourceDef(j);
      EXPECT_EQ(piece->Opcode(), 157u) << "source " << j;
      // The pieces stand in a row right above d, each followed by another combine or by d itself.
      EXPECT_EQ(piece->NextInst() == d || piece->NextInst()->Opcode() == 157u, true);
      EXPECT_EQ(piece->PendingUses(), 1u);
    }
    if (r.combineFirst) {
      // The new piece reads the input directly, not the combine that d read before; inputs[0] is
      // the first Input() since Fresh().
      EXPECT_EQ(d->SourceDef(1)->SourceDef(1), inputs[0]) << "read through the combine";
    }
  }
}

TEST_F(ScalePushTest, AnEncodedLiteralOverACombineBecomesOneCombine) {
  // The combine's first value is a temporary read in place, so the clone carries it as its own
  // previous value; read through another selector it stays a source of the combine.
  for (bool inPlace : {true, false}) {
    Fresh();
    IrInst* a = Input();
    IrInst* b = Input();
    // In place means that y of the result is read from component 1 of a; the other case reads
    // component 3. The mask writes y and z, with z coming from b.x.
    IrInst* t = Op(157, MakeSelector(1, 0, 0, 1), {{a, inPlace ? MakeSelector(4, 1, 4, 4) : MakeSelector(4, 3, 4, 4)},
                                     {b, MakeSelector(4, 4, 0, 4)}});
    IrInst* enc = Lit(0.25f, -3.0f, 8.0f, 1.0f);
    enc->SetOperandNumberType(0, int32_t(enc->id), kRegTypeEnc);
    // x becomes component 1 of the literal, -3.0.
    IrInst* d = Partial(kOpMov, kWriteX, {{enc, MakeSelector(1, 4, 4, 4)}}, t);
    d->SetOperandNumberType(d->sourceCount, int32_t(t->id), kRegTypeEnc);  // every source reads ENC
    t->SetOperandNumberType(0, int32_t(t->id), kRegTypeEnc);
    IrInst* u = Root(Op(kOpAdd, kWriteAll, {{d}, {a}}, kTypeOutput));
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::CombineTiedSource(u, 1, d, g)) << inPlace;
    EXPECT_EQ(d->Opcode(), 157u);
    EXPECT_EQ(d->DestMask(), kWriteXYZ);
    EXPECT_FALSE(Live(t));
    EXPECT_FALSE(d->TestFlag(kInstTrailingSource));
    // In place, the clone writes x and passes a's y along, so it stands in for a as the first
    // source. Otherwise a remains a source of its own and the clone comes second.
    IrInst* clone = inPlace ? d->SourceDef(1) : d->SourceDef(2);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->Opcode(), uint32_t(kOpMov));
    EXPECT_EQ(clone->SourceDef(1), enc);
    EXPECT_EQ(clone->TrailingSourceDef(), inPlace ? a : nullptr);
    EXPECT_EQ(clone->NextInst(), d);
    EXPECT_EQ(Meanings(), before) << inPlace;
  }
}

}  // namespace
