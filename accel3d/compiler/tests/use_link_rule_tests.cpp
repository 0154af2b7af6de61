// Use-link rules: copy propagation with its budget, modifier push-down into producers, replicated
// reads, partial-write merges and the kc_al copy for phis. Each rewrite keeps the roots' meaning.
#include "rewrite_fixture.h"

namespace {

struct UseLinkTest : RewriteTest {
  // A graph of its own for each row of a table.
  void Fresh() {
    roots.clear();
    inputs.clear();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
  }
};

TEST_F(UseLinkTest, PartialMoveRepeatingItsTrailingDefinitionDisappears) {
  IrInst* s = Input();
  IrInst* other = Input();
  IrInst* t = Partial(kOpMov, kWriteY, {{other}}, s);   // t: y from other, the rest from s
  IrInst* d = Partial(kOpMov, kWriteX, {{s}}, t);       // d: x from s over t, which is t itself
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{d}, {other}}, kTypeOutput));
  const auto before = Meanings();
  bool changed = false;
  ASSERT_TRUE(IrInst::PropagateCopyAtLink(u, 1, d, g, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(u->SourceDef(1), t);
  EXPECT_FALSE(Live(d));
  EXPECT_EQ(g->copyPropCount, 1u);
  EXPECT_EQ(Meanings(), before);
}

TEST_F(UseLinkTest, OverlappingMasksOrASpentBudgetLeaveTheLinkAlone) {
  IrInst* s = Input();
  IrInst* other = Input();
  IrInst* t = Partial(kOpMov, kWriteXY, {{other}}, s);
  IrInst* d = Partial(kOpMov, kWriteX, {{s}}, t);
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{d}, {other}}, kTypeOutput));
  EXPECT_FALSE(IrInst::PropagateCopyAtLink(u, 1, d, g, nullptr));
  EXPECT_EQ(u->SourceDef(1), d);

  IrInst* t2 = Partial(kOpMov, kWriteY, {{other}}, s);
  IrInst* d2 = Partial(kOpMov, kWriteX, {{s}}, t2);
  IrInst* u2 = Root(Op(kOpAdd, kWriteAll, {{d2}, {other}}, kTypeOutput));
  context->copyPropLimit = int32_t(g->copyPropCount);
  EXPECT_FALSE(IrInst::PropagateCopyAtLink(u2, 1, d2, g, nullptr));
  EXPECT_EQ(u2->SourceDef(1), d2);
  EXPECT_TRUE(Live(d2));
}

TEST_F(UseLinkTest, MovePropagatesIntoItsUserWithComposedSelectorAndSigns) {
  IrInst* s = Input();
  IrInst* z = Input();
  IrInst* m = Op(kOpMov, kWriteAll, {{s, MakeSelector(3, 2, 1, 0)}});
  m->SetSourceNeg(1, true);
  IrInst* u = Root(Op(kOpMul, kWriteAll, {{m, MakeSelector(1, 1, 0, 0)}, {z}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::PropagateCopyAtLink(u, 1, m, g, nullptr));
  EXPECT_EQ(u->SourceDef(1), s);
  EXPECT_EQ(u->GetOperandSwizzle(1), MakeSelector(2, 2, 3, 3));
  EXPECT_TRUE(u->SourceNeg(1));
  EXPECT_FALSE(Live(m));
  EXPECT_EQ(Meanings(), before);
}

// A memory read (IR 176) takes only the selector it has: a move that reorders the components is
// not propagated into it, one that reads them in place is.
TEST_F(UseLinkTest, AUserWhoseSelectorsTheTargetLimitsKeepsItsMove) {
  constexpr uint32_t kMemRead = 176;
  for (const bool reordered : {true, false}) {
    SCOPED_TRACE(reordered ? "reordering move" : "move in place");
    Fresh();
    IrInst* s = Input();
    IrInst* m = Op(kOpMov, kWriteAll, {{s, reordered ? MakeSelector(3, 2, 1, 0) : kSelIdentity}});
    IrInst* u = Root(Op(kMemRead, kWriteAll, {{m}}, kTypeOutput));
    ASSERT_GE(u->SourceCount(), 1u);
    EXPECT_EQ(IrInst::PropagateCopyAtLink(u, 1, m, g, nullptr), !reordered);
    EXPECT_EQ(u->SourceDef(1), reordered ? m : s);
    EXPECT_EQ(u->GetOperandSwizzle(1), kSelIdentity);
  }
}

// The fixed-register step compares components as sets: x written is not within y read although
// its flag word is numerically below.
// A move of an index-register load of a loop-counter register, read in another block: the reader
// gets a load of its own beside it (the evaluator has no index-register loads, so the clone is
// compared with the load it copies); in the load's own block the reader reads the load.
TEST_F(UseLinkTest, ALoopCounterValueIsLoadedAgainInTheReadersBlock) {
  constexpr uint32_t kIndexLoad = 129;
  constexpr int32_t kLoopType = 43;
  for (const bool otherBlock : {true, false}) {
    SCOPED_TRACE(otherBlock ? "reader in another block" : "reader in the load's block");
    Fresh();
    IrBlock* later = body;
    if (otherBlock) {
      later = IrBlock::New<IrBlock>(*context);
      g->InsertBlockAfter(body, later);
      IrBlock::AddSuccessor(body, later);
    }
    IrInst* address = Input();
    IrInst* load = Op(kIndexLoad, kWriteX, {{address, kSelReplicateX}}, kLoopType);
    IrInst* m = Op(kOpMov, kWriteX, {{load}});
    IrInst* u = Root(Op(kOpAdd, kWriteX, {{m}, {Input()}}, kTypeOutput, later));
    ASSERT_TRUE(IrInst::PropagateCopyAtLink(u, 1, m, g, nullptr));
    EXPECT_FALSE(Live(m));
    IrInst* read = u->SourceDef(1);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read == load, !otherBlock);
    if (!otherBlock) continue;
    EXPECT_EQ(read->Opcode(), kIndexLoad);
    EXPECT_EQ(read->OperandRegType(0), kLoopType);
    EXPECT_EQ(read->OperandRegNumber(0), int32_t(read->id));
    EXPECT_EQ(read->block, later);
    EXPECT_EQ(read->NextInst(), u) << "placed before its reader";
    EXPECT_EQ(read->SourceDef(1), address);
    EXPECT_EQ(read->GetOperandSwizzle(1), kSelReplicateX);
    EXPECT_EQ(read->DestMask(), load->DestMask());
  }
}

// A component select whose main value is a move reads the move's source itself; it may not take a
// component the move does not write, nor read past a negated or partial move.
TEST_F(UseLinkTest, AComponentSelectReadsTheMovesSourceThroughIt) {
  constexpr uint32_t kSelect = 157;
  struct Row {
    const char* name;
    uint32_t moveMask;
    bool negated, partial;
    bool rewritten;
  };
  const Row rows[] = {
      {"a plain move", kWriteAll, false, false, true},
      {"a move writing only what the select takes", kWriteXZ, false, false, true},
      {"a select taking y, which the move does not write", kWriteX, false, false, false},
      {"a negated move", kWriteAll, true, false, false},
      {"a partial move over a trailing value", kWriteXZ, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fresh();
    IrInst* s = Input();
    IrInst* m = r.partial ? Partial(kOpMov, r.moveMask, {{s, MakeSelector(3, 2, 1, 0)}}, Input())
                          : Op(kOpMov, r.moveMask, {{s, MakeSelector(3, 2, 1, 0)}});
    m->SetSourceNeg(1, r.negated);
    // x and z from the move (or x and y where the move writes x alone), y and w from the literal.
    const uint32_t taken = r.moveMask == kWriteX ? MakeSelector(0, 1, 4, 4) : MakeSelector(0, 4, 2, 4);
    const uint32_t rest = r.moveMask == kWriteX ? MakeSelector(4, 4, 2, 3) : MakeSelector(4, 1, 4, 3);
    IrInst* x = Op(kSelect, kWriteAll, {{m, taken}, {Lit(0.5f, -1.0f, 2.0f, 4.0f), rest}});
    IrInst* u = Root(Op(kOpAdd, kWriteAll, {{x}, {Input()}}, kTypeOutput));
    const auto before = Meanings();
    EXPECT_EQ(IrInst::PropagateCopyAtLink(u, 1, x, g, nullptr), r.rewritten);
    EXPECT_EQ(u->SourceDef(1), x) << "the user reads the select still";
    EXPECT_EQ(x->SourceDef(1), r.rewritten ? s : m);
    EXPECT_EQ(Live(m), !r.rewritten);
    if (r.rewritten) {
      EXPECT_EQ(x->GetOperandSwizzle(1), MakeSelector(3, 4, 1, 4));
      EXPECT_EQ(Meanings(), before);
    }
  }
}

// A select over a move of a select takes the inner select's main value and literals itself: a
// literal value it holds already is read from its own literal, another one is appended. With a
// second reader the select is cloned for the user.
TEST_F(UseLinkTest, ASelectOverAMoveOfASelectIsFlattened) {
  constexpr uint32_t kSelect = 157;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "the select has a second reader" : "one reader");
    Fresh();
    IrInst* a = Input();
    // S: x and y from a.zw, z from 7.0, w from -0.0.
    IrInst* s = Op(kSelect, kWriteAll, {{a, MakeSelector(2, 3, 4, 4)}, {Lit(1.0f, 7.0f, 3.0f, -0.0f), MakeSelector(4, 4, 1, 3)}});
    IrInst* m = Op(kOpMov, kWriteAll, {{s, MakeSelector(3, 2, 1, 0)}});  // m = s.wzyx
    // X: x = m.x (-0.0 from S's literal), y = m.z (a.w), z = m.y (7.0), w from its own 0.0 literal.
    IrInst* x = Op(kSelect, kWriteAll, {{m, MakeSelector(0, 2, 1, 4)}, {Lit(0.0f, -0.0f, 5.0f, 0.0f), MakeSelector(4, 4, 4, 0)}});
    IrInst* u = Root(Op(kOpAdd, kWriteAll, {{x}, {Input()}}, kTypeOutput));
    IrInst* other = shared ? Root(Op(kOpMul, kWriteAll, {{x}, {Input()}}, kTypeOutput)) : nullptr;
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::PropagateCopyAtLink(u, 1, x, g, nullptr));
    IrInst* h = u->SourceDef(1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h == x, !shared);
    EXPECT_EQ(h->Opcode(), kSelect);
    EXPECT_EQ(h->SourceDef(1), a);
    EXPECT_EQ(h->GetOperandSwizzle(1), MakeSelector(4, 3, 4, 4));
    // -0.0 is found in X's own literal (with its sign: 0.0 would not do); 7.0 is appended.
    EXPECT_EQ(h->SourceDef(2), x->SourceDef(2));
    EXPECT_EQ(h->GetOperandSwizzle(2), MakeSelector(1, 4, 4, 0));
    EXPECT_EQ(h->sourceCount, 3u);
    EXPECT_EQ(Live(m), shared) << "the move stays while the other reader's select reads it";
    if (shared) {
      EXPECT_EQ(other->SourceDef(1), x);
      EXPECT_EQ(x->SourceDef(1), m) << "the other reader's select is as it was";
    }
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(UseLinkTest, FixedUserTakesTheMoveMaskOnlyWhenItReadsEveryWrittenComponent) {
  struct Row {
    uint32_t moveMask;
    uint32_t userRead;
    bool narrowed;
  };
  const Row rows[] = {
      {kWriteX, MakeSelector(0, 1, 4, 4), true},
      {kWriteX, MakeSelector(1, 4, 4, 4), false},
      {kWriteXY, MakeSelector(0, 4, 4, 4), false},
  };
  for (const Row& r : rows) {
    IrInst* s = Input();
    IrInst* m = Op(kOpMov, r.moveMask, {{s}});
    IrInst* u = Op(kOpMov, kWriteAll, {{m, r.userRead}}, kTypeOutput);
    u->SetFlag(kInstFixedA);
    ASSERT_TRUE(IrInst::PropagateCopyAtLink(u, 1, m, g, nullptr));
    EXPECT_EQ(u->DestMask(), r.narrowed ? r.moveMask : kWriteAll);
  }
}

TEST_F(UseLinkTest, NegatePushedIntoTwoSingleUseMultiplies) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* low = Op(kOpMul, kWriteAll, {{a}, {b}});
  IrInst* high = Partial(kOpMul, kWriteY, {{b}, {b}}, low);
  IrInst* d = Op(kOpMov, kWriteXY, {{high}});
  d->SetSourceNeg(1, true);
  Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::PushSourceModifiersDown(d, g));
  EXPECT_FALSE(d->SourceNeg(1));
  EXPECT_TRUE(high->SourceNeg(1));
  EXPECT_TRUE(low->SourceNeg(1));
  EXPECT_FALSE(high->SourceNeg(2));
  EXPECT_EQ(Meanings(), before);
}

TEST_F(UseLinkTest, AnOrdinaryAddTakesNoModifier) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* sum = Op(kOpAdd, kWriteAll, {{a}, {b}});
  IrInst* d = Op(kOpMov, kWriteAll, {{sum}});
  d->SetSourceAbs(1, true);
  EXPECT_FALSE(IrInst::PushSourceModifiersDown(d, g));
  EXPECT_TRUE(d->SourceAbs(1));
  EXPECT_FALSE(sum->SourceAbs(1));
  // An add with a literal zero on the other side is a plain pass-through and takes it.
  IrInst* passing = Op(kOpAdd, kWriteAll, {{a}, {Lit(0.0f)}});
  IrInst* d2 = Op(kOpMov, kWriteAll, {{passing}});
  d2->SetSourceAbs(1, true);
  Root(Op(kOpMov, kWriteAll, {{d2}}, kTypeOutput));
  EXPECT_TRUE(IrInst::PushSourceModifiersDown(d2, g));
  EXPECT_TRUE(passing->SourceAbs(1));
}

TEST_F(UseLinkTest, ReplicatedReadOfAVectorAddComputesOnlyTheMovesComponents) {
  On(70);
  for (bool twoUses : {false, true}) {
    SCOPED_TRACE(twoUses ? "two uses" : "one use");
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* sum = Op(kOpAdd, kWriteAll, {{a}, {b, MakeSelector(1, 2, 3, 0)}});
    IrInst* d = Op(kOpMov, kWriteZ, {{sum, kSelReplicateX}});
    Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
    if (twoUses) Root(Op(kOpMov, kWriteAll, {{sum}}, kTypeOutput));
    const auto before = Meanings();
    IrInst::FoldReplicatedRead(d, g);
    IrInst* now = d->SourceDef(1);
    EXPECT_EQ(now == sum, !twoUses);
    EXPECT_EQ(now->DestMask(), kWriteZ);
    EXPECT_EQ(now->GetOperandSwizzle(2), MakeSelector(1, 1, 1, 1));
    EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(4, 4, 2, 4));
    if (twoUses) {
      EXPECT_EQ(sum->DestMask(), kWriteAll);
      EXPECT_EQ(sum->PendingUses(), 1u);
    }
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(UseLinkTest, ReplicatedReadNeedsItsOption) {
  IrInst* a = Input();
  IrInst* sum = Op(kOpAdd, kWriteAll, {{a}, {a}});
  IrInst* d = Op(kOpMov, kWriteZ, {{sum, kSelReplicateX}});
  IrInst::FoldReplicatedRead(d, g);
  EXPECT_EQ(sum->DestMask(), kWriteAll);
}

TEST_F(UseLinkTest, PartialWriteRepeatingItsTrailingOperationMerges) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* t = Op(kOpAdd, kWriteX, {{a}, {b, MakeSelector(2, 4, 4, 4)}});
  IrInst* d = Partial(kOpAdd, kWriteY, {{b, MakeSelector(4, 3, 4, 4)}, {a, MakeSelector(4, 1, 4, 4)}}, t);
  Root(Op(kOpMov, kWriteAll, {{d, MakeSelector(0, 1, 0, 1)}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::MergePartialWrite(d, g));  // crosswise: add is commutative
  EXPECT_EQ(d->DestMask(), kWriteXY);
  EXPECT_FALSE(d->TestFlag(kInstTrailingSource));
  EXPECT_EQ(d->sourceCount, 2u);
  EXPECT_FALSE(Live(t));
  EXPECT_EQ(g->partialMergeCount, 1u);
  EXPECT_EQ(Meanings(), before);

  // Different definitions do not merge.
  IrInst* t2 = Op(kOpMul, kWriteX, {{a}, {b}});
  IrInst* d2 = Partial(kOpMul, kWriteY, {{a}, {a}}, t2);
  EXPECT_FALSE(IrInst::MergePartialWrite(d2, g));
  EXPECT_TRUE(Live(t2));
}

TEST_F(UseLinkTest, APhiReadingAKcAlValueReadsOneSharedMove) {
  IrInst* base = Input();
  IrInst* kc = Op(129, kWriteAll, {{base}}, 74);
  IrInst* other = Root(Op(kOpMov, kWriteAll, {{kc}}, kTypeOutput));
  IrInst* phi = Op(kIrOpPhi, kWriteAll, {{kc}, {base}});
  Root(Op(kOpMov, kWriteAll, {{phi}}, kTypeOutput));
  IrInst::IsolateKcAlPhiSource(phi, 1, kc, g);
  IrInst* mov = phi->SourceDef(1);
  EXPECT_EQ(mov->Opcode(), kOpMov);
  EXPECT_EQ(other->SourceDef(1), mov);
  EXPECT_EQ(mov->OperandRegType(0), 0);
  IrInst* clone = mov->SourceDef(1);
  EXPECT_EQ(clone->Opcode(), 129u);
  EXPECT_EQ(clone->OperandRegType(0), 74);
  EXPECT_EQ(clone->NextInst(), mov);
  EXPECT_EQ(mov->PendingUses(), 2u);
  EXPECT_EQ(clone->PendingUses(), 1u);
}

TEST_F(UseLinkTest, SingleUseDefinitionComputesStraightIntoThePartialMove) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* below = Op(kOpMul, kWriteAll, {{a}, {b}});
  IrInst* s = Op(kOpAdd, kWriteAll, {{a}, {b}});
  IrInst* d = Partial(kOpMov, kWriteX, {{s}}, below);
  Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
  const auto before = Meanings();
  bool changed = true;
  ASSERT_TRUE(IrInst::MoveToCopy(d, g, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(d->Opcode(), uint32_t(kOpAdd));
  EXPECT_EQ(d->DestMask(), kWriteX);
  EXPECT_EQ(d->TrailingSourceDef(), below);
  EXPECT_FALSE(Live(s));
  EXPECT_EQ(Meanings(), before);
}

TEST_F(UseLinkTest, TheTrailingDefinitionComputesIntoThePartialMoveOverItsSource) {
  for (bool lists : {false, true}) {
    SCOPED_TRACE(lists);
    Fresh();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* s = Op(kOpAdd, kWriteAll, {{a}, {b}});
    s->flags[0] |= 0x80000000u;  // cannot compute into the move itself
    IrInst* t = Op(kOpMul, MakeSelector(1, 0, 0, 1), {{a}, {b}});
    IrInst* d = Partial(kOpMov, kWriteX, {{s, MakeSelector(0, 4, 4, 4)}}, t);
    Root(Op(kOpMov, kWriteXYZ, {{d}}, kTypeOutput));
    if (lists) ListUses();
    if (lists) g->flags[0] |= kGraphUseLists;
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::MoveToCopy(d, g, nullptr));
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMul));
    EXPECT_EQ(d->DestMask(), MakeSelector(1, 0, 0, 1));
    EXPECT_EQ(d->TrailingSourceDef(), s);
    EXPECT_FALSE(Live(t));
    EXPECT_EQ(s->PendingUses(), 1u);
    EXPECT_EQ(a->PendingUses(), 2u);
    if (lists) {
      EXPECT_EQ(s->uses->size, 1u);
    }
    EXPECT_EQ(Meanings(), before);
  }
}

TEST_F(UseLinkTest, ACopiedMoveOfTheTrailingValueWritesBothParts) {
  for (bool lists : {false, true}) {
    SCOPED_TRACE(lists);
    Fresh();
    IrInst* a = Input();
    IrInst* deeper = Op(kOpMul, kWriteAll, {{a}, {a}});
    IrInst* t = Partial(kOpAdd, kWriteXY, {{a}, {Input()}}, deeper);
    IrInst* s = Op(kOpMov, kWriteX, {{t}});
    IrInst* d = Partial(kOpMov, kWriteX, {{s}}, t);
    Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
    if (lists) ListUses();
    if (lists) g->flags[0] |= kGraphUseLists;
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::MoveToCopy(d, g, nullptr));
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
    EXPECT_EQ(d->SourceDef(1), t);
    EXPECT_EQ(d->DestMask(), kWriteXY);
    EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(0, 1, 4, 4));
    EXPECT_EQ(d->TrailingSourceDef(), deeper);  // one step further down
    EXPECT_FALSE(Live(s));
    EXPECT_EQ(t->PendingUses(), 1u);
    EXPECT_EQ(deeper->PendingUses(), 2u);
    if (lists) {
      EXPECT_EQ(t->uses->size, 1u);
      EXPECT_EQ(deeper->uses->size, 2u);
    }
    EXPECT_EQ(Meanings(), before);
  }
}

// Copying the producer would lose what the move itself does to the value.
TEST_F(UseLinkTest, MoveThatChangesItsValueIsNotReplacedByItsProducer) {
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    IrInst* a = Input();
    IrInst* below = Op(kOpMul, kWriteAll, {{a}, {a}});
    IrInst* s = Op(kOpAdd, kWriteAll, {{a}, {Input()}});
    IrInst* d = Partial(kOpMov, kWriteX, {{s, variant == 1 ? MakeSelector(1, 4, 4, 4) : kSelIdentity}}, below);
    if (variant == 0) d->SetSourceNeg(1, true);
    if (variant == 2) d->outputScale = 1;
    EXPECT_FALSE(IrInst::MoveToCopy(d, g, nullptr));
    EXPECT_EQ(d->Opcode(), uint32_t(kOpMov));
    EXPECT_TRUE(Live(s));
  }
}

TEST_F(UseLinkTest, MoveClampAndScaleMoveIntoItsSingleUseProducers) {
  IrInst* a = Input();
  IrInst* low = Op(kOpMul, kWriteAll, {{a}, {a}});
  IrInst* high = Partial(kOpAdd, kWriteY, {{a}, {a}}, low);
  IrInst* d = Op(kOpMov, kWriteXY, {{high}});
  d->clamp = 1;
  d->outputScale = -1;
  Root(Op(kOpMov, kWriteAll, {{d}}, kTypeOutput));
  const auto before = Meanings();
  IrInst::PushOutputModifiersDown(d, g);
  EXPECT_EQ(d->clamp, 0u);
  EXPECT_EQ(d->outputScale, 0);
  for (IrInst* p : {low, high}) {
    EXPECT_EQ(p->clamp, 1u);
    EXPECT_EQ(p->outputScale, -1);
  }
  EXPECT_EQ(Meanings(), before);
  // A producer read elsewhere too keeps its result as it is.
  IrInst* shared = Op(kOpMul, kWriteAll, {{a}, {a}});
  Root(Op(kOpMov, kWriteAll, {{shared}}, kTypeOutput));
  IrInst* d2 = Op(kOpMov, kWriteAll, {{shared}});
  d2->outputScale = 1;
  IrInst::PushOutputModifiersDown(d2, g);
  EXPECT_EQ(d2->outputScale, 1);
  EXPECT_EQ(shared->outputScale, 0);
}

}  // namespace

namespace {

// Swizzle folding into a fetch on a target with both selector capabilities: the reader's selector
// goes into the fetch's result selector, and a plain single-use move becomes the fetch itself.
// The evaluator's fetch returns fixed channels through the result selector.
struct SwizzleFoldTest : UseLinkTest {
  static constexpr uint32_t kFetch = 102;
  const uint32_t texel[4] = {ir_eval::B(1.5f), ir_eval::B(-2.0f), ir_eval::B(3.25f), ir_eval::B(8.0f)};
  void SetUp() override {
    UseLinkTest::SetUp();
    context->target->capabilityFlags |= 0x1800u;
    On(78);
  }
  std::vector<uint32_t> Values() {
    std::vector<uint32_t> all;
    for (uint32_t n = 0; n < 3; ++n) {
      ir_eval::Machine m;
      m.followDefs = true;
      m.fetchTexel = texel;
      for (size_t k = 0; k < inputs.size(); ++k) {
        uint32_t v[4];
        for (uint32_t c = 0; c < 4; ++c) v[c] = ir_eval::B(float(1 + k * 7 + c * 3 + n * 11) * 0.5f);
        m.Set(kTypeTemp, int32_t(inputs[k]->id), v);
      }
      m.Run(*g);
      EXPECT_EQ(m.unknown, "");
      for (IrInst* r : roots)
        for (uint32_t c = 0; c < 4; ++c)
          if (r->DestWritesComponent(c)) all.push_back(m.Get(r->OperandRegType(0), r->OperandRegNumber(0))[c]);
    }
    return all;
  }
};

TEST_F(SwizzleFoldTest, AReadersSelectorGoesIntoTheFetch) {
  IrInst* f = Op(kFetch, kWriteAll, {{Input()}});
  IrInst* u = Root(Op(kOpAdd, kWriteXYZ, {{f, MakeSelector(3, 1, 1, 4)}, {Input()}}, kTypeOutput));
  const auto before = Values();
  EXPECT_TRUE(IrInst::FoldSwizzleIntoDef(u, 1, g));
  EXPECT_EQ(u->GetOperandSwizzle(1), MakeSelector(0, 1, 2, 4));
  EXPECT_EQ(f->selectorWord, MakeSelector(3, 1, 1, 4));
  EXPECT_EQ(f->DestMask(), kWriteXYZ) << "the fetch writes exactly what is read";
  EXPECT_TRUE(Live(f));
  EXPECT_EQ(Values(), before);
}

// A fetch that already replicates x (selector word 0) keeps replicating it under a reader's selector.
TEST_F(SwizzleFoldTest, AFetchAlreadyReplicatingXKeepsItUnderTheReadersSelector) {
  IrInst* f = Op(kFetch, kWriteAll, {{Input()}});
  f->selectorWord = kSelXXXX;
  IrInst* u = Root(Op(kOpAdd, kWriteAll, {{f, MakeSelector(1, 0, 3, 2)}, {Input()}}, kTypeOutput));
  const auto before = Values();
  EXPECT_TRUE(IrInst::FoldSwizzleIntoDef(u, 1, g));
  EXPECT_EQ(f->selectorWord, kSelXXXX);
  EXPECT_EQ(Values(), before);
}

TEST_F(SwizzleFoldTest, APlainSingleUseMoveBecomesTheFetchWhereItStands) {
  IrInst* f = Op(kFetch, kWriteAll, {{Input()}});
  f->selectorWord = MakeSelector(1, 0, 3, 2);
  IrInst* m = Op(kOpMov, kWriteAll, {{f, MakeSelector(3, 2, 1, 0)}});
  IrInst* other = Input();
  Root(Op(kOpAdd, kWriteAll, {{m}, {other}}, kTypeOutput));
  const uint32_t id = m->id;
  const auto before = Values();
  EXPECT_TRUE(IrInst::FoldSwizzleIntoDef(m, 1, g));
  EXPECT_FALSE(Live(f));
  EXPECT_EQ(m->Opcode(), kFetch);
  EXPECT_EQ(m->id, id);
  EXPECT_EQ(m->selectorWord, MakeSelector(2, 3, 0, 1));
  EXPECT_EQ(m->GetOperandSwizzle(0), kWriteAll);
  EXPECT_EQ(Values(), before);
}

// Each row stops somewhere: the selector fold alone, or nothing at all.
TEST_F(SwizzleFoldTest, RefusalsLeaveTheFetchOrTheMoveAlone) {
  struct Row {
    const char* name;
    uint32_t capabilities;
    bool twoUses, negated, user134;
    bool answer, folded, moved;
  };
  const Row rows[] = {
      {"the fold and the move", 0x1800u, false, false, false, true, true, true},
      {"a target without 0x1000", 0x0800u, false, false, false, false, false, false},
      {"a target without 0x800", 0x1000u, false, false, false, false, false, false},
      {"a fetch with two readers", 0x1800u, true, false, false, false, false, false},
      {"a negated move: the selector only", 0x1800u, false, true, false, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Fresh();
    context->target->capabilityFlags = (context->target->capabilityFlags & ~0x1800u) | r.capabilities;
    IrInst* f = Op(kFetch, kWriteAll, {{Input()}});
    IrInst* m = Op(kOpMov, kWriteAll, {{f, MakeSelector(2, 2, 0, 1)}});
    m->SetSourceNeg(1, r.negated);
    IrInst* other = Input();
    Root(Op(kOpAdd, kWriteAll, {{m}, {other}}, kTypeOutput));
    if (r.twoUses) Root(Op(kOpMul, kWriteAll, {{f}, {other}}, kTypeOutput));
    const auto before = Values();
    EXPECT_EQ(IrInst::FoldSwizzleIntoDef(m, 1, g), r.answer);
    EXPECT_EQ((r.moved ? m : f)->selectorWord == MakeSelector(2, 2, 0, 1), r.folded);
    EXPECT_EQ(m->Opcode() == kFetch, r.moved);
    EXPECT_EQ(Live(f), !r.moved);
    EXPECT_EQ(Values(), before);
  }
  context->target->capabilityFlags |= 0x1800u;
}

TEST_F(SwizzleFoldTest, AnIfConditionIsNotFolded) {
  IrInst* f = Op(kFetch, kWriteAll, {{Input()}});
  IrInst* u = Op(134, kWriteAll, {{f, MakeSelector(1, 1, 1, 1)}, {Input()}});
  EXPECT_FALSE(IrInst::FoldSwizzleIntoDef(u, 1, g));
  EXPECT_EQ(u->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1));
}

}  // namespace
