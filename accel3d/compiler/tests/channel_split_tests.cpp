// Channel split: per-component and w-split of ALU instructions, and phis split per component.
#include "component_pass_fixture.h"

namespace {

// A partial write over a previous value, which it counts as one more use.
void Over(IrInst* write, IrInst* previous) {
  write->SetTrailingSource(previous, false);
  previous->AddUse();
}

// The pass gives the last piece to the original instruction and puts the new pieces in front of
// it. The tests therefore start from the instruction they built and walk backwards to find the
// pieces.
struct SplitTest : ComponentPassTest {
  static IrInst* Before(IrInst* i) { return i->PrevInst(); }
};

// The x piece becomes a new instruction and i keeps z, continuing x through its trailing source. A
// reader that names i therefore still gets both components without being changed.
TEST_F(SplitTest, PerComponentModeMakesAChainOfSingleComponentPieces) {
  IrInst* a = Input();
  IrInst* b = Input();
  // The reversed selector gives each lane a different source component, so the narrowed selectors
  // show which lane went where. Lane x reads component 3 and becomes (3,4,4,4); lane z reads
  // component 1 and becomes (4,4,1,4). A 4 marks a lane that reads nothing.
  IrInst* i = Op(17, kWriteXZ, {{a}, {b, MakeSelector(3, 2, 1, 0)}});
  Root(Op(48, kWriteXZ, {{i}}, kTypeOutput));
  const auto before = Meanings();

  // The first argument turns on the per-component split, the second the w split.
  g->SplitChannelsPass(true, false);
  IrInst* x = Before(i);
  ASSERT_EQ(x->Opcode(), 17u);
  EXPECT_EQ(x->DestMask(), kWriteX);
  // Operand 0 is the destination. A new piece is a value of its own and must write the register
  // numbered by its own id, not the one of the instruction it came from.
  EXPECT_EQ(x->OperandRegNumber(0), int32_t(x->id));
  EXPECT_EQ(x->GetOperandSwizzle(2), MakeSelector(3, 4, 4, 4));
  EXPECT_EQ(i->DestMask(), kWriteZ);
  EXPECT_EQ(i->GetOperandSwizzle(2), MakeSelector(4, 4, 1, 4));
  EXPECT_EQ(i->TrailingSourceDef(), x);
  // b was the last instruction in front of i before the pass, so finding it directly before x
  // shows that a single instruction was inserted.
  EXPECT_EQ(Before(x), b) << "one piece for two components";
  EXPECT_EQ(Meanings(), before);
}

// A write of all four components becomes an xyz piece followed by the original instruction, which
// keeps only w and continues the piece. An instruction that does not write w has nothing to take
// off and stays whole.
TEST_F(SplitTest, WSplitTakesWOffAFullWriteAndLeavesXYAlone) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* full = Op(18, kWriteAll, {{a}, {b}});
  IrInst* xy = Op(17, kWriteXY, {{a}, {b}});
  Root(Op(17, kWriteAll, {{full}, {xy, MakeSelector(0, 1, 1, 0)}}, kTypeOutput));
  const auto before = Meanings();

  g->SplitChannelsPass(false, true);
  IrInst* xyz = Before(full);
  ASSERT_EQ(xyz->Opcode(), 18u);
  EXPECT_EQ(xyz->DestMask(), kWriteXYZ);
  EXPECT_EQ(full->DestMask(), kWriteW);
  EXPECT_EQ(full->TrailingSourceDef(), xyz);
  EXPECT_EQ(xy->DestMask(), kWriteXY);
  EXPECT_EQ(Before(xy), full) << "x and y alone are not split";
  EXPECT_EQ(Meanings(), before);
}

// Phis split whatever the two modes say, but only when they write a temporary and carry neither of
// the two fixed marks. The second, third and fourth rows each break one of these conditions.
TEST_F(SplitTest, OnlyAllocatablePhisWithoutFixedMarksSplit) {
  struct Row {
    int32_t type;
    uint32_t flag;
    bool split;
  } rows[] = {{kTypeTemp, 0, true}, {kTypeOutput, 0, false}, {kTypeTemp, kInstFixedB, false},
              {kTypeTemp, kInstFixedA, false}};
  for (const Row& r : rows) {
    // The rows add to one graph, so these lists are emptied to hold only the instructions of the
    // current row.
    roots.clear();
    inputs.clear();
    IrInst* a = Input();
    IrInst* alu = Op(17, kWriteXZ, {{a}, {a}});
    IrInst* phi = Op(kIrOpPhi, kWriteAll, {{a}, {a}}, r.type);
    if (r.flag) phi->SetFlag(r.flag);
    // The reader takes all four components of the phi and both written components of the ALU
    // instruction. Component liveness, run further down, therefore has no reason to drop any of
    // them.
    Root(Op(17, kWriteAll, {{phi}, {alu, MakeSelector(0, 0, 2, 2)}}, kTypeOutput));
    const auto before = Meanings();

    g->SplitChannelsPass(false, false);
    EXPECT_EQ(alu->DestMask(), kWriteXZ) << "both modes off: ALU instructions stay whole";
    if (!r.split) {
      EXPECT_EQ(phi->DestMask(), kWriteAll) << r.type << " " << r.flag;
      // The ALU instruction was built directly before the phi, so finding it there still means
      // that no piece was inserted.
      EXPECT_EQ(Before(phi), alu);
      continue;
    }
    // The sibling links run backwards through the pieces: the original phi holds w and leads to z,
    // then y, then x, where the chain ends with null. The instructions stand in the block in the
    // order x, y, z, w.
    IrInst* z = phi->PhiSibling();
    ASSERT_NE(z, nullptr);
    IrInst* y = z->PhiSibling();
    ASSERT_NE(y, nullptr);
    IrInst* x = y->PhiSibling();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->PhiSibling(), nullptr);
    EXPECT_EQ(phi->DestMask(), kWriteW);
    EXPECT_EQ(z->DestMask(), kWriteZ);
    EXPECT_EQ(y->DestMask(), kWriteY);
    EXPECT_EQ(x->DestMask(), kWriteX);
    EXPECT_EQ(Before(phi), z);
    EXPECT_EQ(Before(z), y);
    EXPECT_EQ(Before(y), x);
    EXPECT_EQ(x->OperandRegNumber(0), int32_t(x->id));

    // Component liveness joins them again for the reader that needs all four.
    g->Pass21b();
    // Joining gives the whole write back to the original phi. The other three stay as objects
    // whose mask is 1 in each byte, which writes nothing; a 0 byte is a written component.
    EXPECT_EQ(phi->DestMask(), kWriteAll);
    for (IrInst* p : {x, y, z}) EXPECT_EQ(p->DestMask(), MakeSelector(1, 1, 1, 1));
    EXPECT_EQ(Meanings(), before);
  }
}

}  // namespace

namespace {

// This is a bit index, the form TestFlag takes, and not a mask. The mark is expected on a
// multiplication read by another multiplication, and not on one read by an addition.
constexpr uint32_t kInstMulNotForAdd = 17;  // 0x20000

// Where a test compares Meanings() across the pass, it catches a narrowing that changes a result
// even if no check on masks or selectors looks at that place.
struct ComponentLivenessTest : ComponentPassTest {};

// Need flows from the readers to the sources. The first root reads only x of v, so v writes x
// alone, and then lane x alone of its own operands stays: component 0 of a and component 3 of b.
// The multiplication m is read in y and shrinks to y in the same way.
TEST_F(ComponentLivenessTest, AValueReadOnlyInXShrinksToXAndItsSourcesReadOnlyX) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* v = Op(17, kWriteAll, {{a}, {b, MakeSelector(3, 2, 1, 0)}});
  IrInst* m = Op(18, kWriteAll, {{a}, {b}});
  IrInst* forAdd = Op(18, kWriteAll, {{a}, {b}});
  // This addition is the only reader of forAdd, which keeps the multiplication unmarked; m is read
  // by a multiplication instead and must be marked.
  IrInst* sum = Op(17, kWriteX, {{forAdd, kSelReplicateX}, {a}});
  IrInst* kept = Op(176, kWriteAll, {{a}});
  Root(Op(48, kWriteAll, {{v, kSelReplicateX}}, kTypeOutput));
  Root(Op(18, kWriteXY, {{m, MakeSelector(1, 1, 4, 4)}, {sum, kSelReplicateX}}, kTypeOutput));
  // Only x of the IR 176 result is read here, so its full mask afterwards comes from the opcode
  // and not from a reader that needs the rest.
  Root(Op(48, kWriteX, {{kept}}, kTypeOutput));
  const auto before = Meanings();

  g->Pass21b();
  EXPECT_EQ(v->DestMask(), kWriteX);
  EXPECT_EQ(v->GetOperandSwizzle(1), MakeSelector(0, 4, 4, 4));
  EXPECT_EQ(v->GetOperandSwizzle(2), MakeSelector(3, 4, 4, 4));
  EXPECT_EQ(m->DestMask(), kWriteY);
  EXPECT_TRUE(m->TestFlag(kInstMulNotForAdd)) << "read by a multiplication";
  EXPECT_FALSE(forAdd->TestFlag(kInstMulNotForAdd)) << "read by an addition";
  EXPECT_EQ(forAdd->DestMask(), kWriteX);
  EXPECT_EQ(kept->DestMask(), kWriteAll) << "IR 176 keeps its write mask";
  EXPECT_TRUE(g->TestFlag(15));
  EXPECT_EQ(Meanings(), before);
}

// The reader names only high, but high writes just z and w, so a read of x passes through it to
// low. Of the selector (0,0,3,3), component 0 is charged to low and component 3 to high. The z of
// high and the y, z and w of low are needed by nobody.
TEST_F(ComponentLivenessTest, APartialWriteChainSuppliesEachComponentFromItsOwnMember) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* low = Op(17, kWriteAll, {{a}, {b}});
  IrInst* high = Op(18, kWriteZW, {{a}, {b}});
  Over(high, low);
  Root(Op(17, kWriteAll, {{high, MakeSelector(0, 0, 3, 3)}, {a}}, kTypeOutput));
  const auto before = Meanings();

  g->Pass21b();
  EXPECT_EQ(low->DestMask(), kWriteX) << "only x comes from the first member";
  EXPECT_EQ(high->DestMask(), kWriteW);
  EXPECT_EQ(Meanings(), before);
}

// The per-component split leaves phi with w alone, and the reader takes the components in reverse
// order. Joining must restore the full mask on the original phi, because that is the value the
// reader names and its selector still counts from x to w.
TEST_F(ComponentLivenessTest, FourSplitPhisRejoinForAReaderOfAllFour) {
  IrInst* a = Input();
  IrInst* phi = Op(kIrOpPhi, kWriteAll, {{a}, {a}});
  Root(Op(48, kWriteAll, {{phi, MakeSelector(3, 2, 1, 0)}}, kTypeOutput));
  const auto before = Meanings();

  g->SplitChannelsPass(true, false);
  IrInst* z = phi->PhiSibling();
  ASSERT_NE(z, nullptr);
  g->Pass21b();
  EXPECT_EQ(phi->DestMask(), kWriteAll);
  EXPECT_EQ(z->DestMask(), MakeSelector(1, 1, 1, 1));
  EXPECT_EQ(Meanings(), before);
}

// A reader whose components all come from one member of a chain is bound to that member directly.
// Once readsX names low, no reader needs anything that high passes on, so high drops its trailing
// source and low is no longer kept alive through it.
TEST_F(ComponentLivenessTest, AReaderBindsToTheChainMemberThatSuppliesWhatItReads) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* low = Op(17, kWriteAll, {{a}, {b}});
  IrInst* high = Op(18, kWriteZW, {{a}, {b}});
  Over(high, low);
  IrInst* readsX = Root(Op(48, kWriteX, {{high, kSelReplicateX}}, kTypeOutput));
  IrInst* readsW = Root(Op(48, kWriteW, {{high, MakeSelector(3, 3, 3, 3)}}, kTypeOutput));
  ListUses();
  // The flag tells the passes that the graph keeps use lists, so a pass that moves a reader to
  // another definition must leave lists that match.
  g->flags[0] |= kGraphUseLists;
  const auto before = Meanings();

  g->Pass21b();
  EXPECT_EQ(readsX->SourceDef(1), low) << "x is low's, not high's";
  EXPECT_EQ(readsW->SourceDef(1), high);
  EXPECT_EQ(high->TrailingSourceDef(), nullptr) << "nothing passes through high any more";
  // The trailing source counts as a source: high had its two operands and the previous value, and
  // two remain once that value is gone.
  EXPECT_EQ(high->sourceCount, 2u);
  // A use list stores its readers as integers made from their addresses, so the lookup compares
  // against the address of the reader.
  auto lists = [](const IrInst* d, const IrInst* user) {
    for (uint32_t k = 0; k < d->uses->size; ++k)
      if (d->uses->data[k] == reinterpret_cast<uintptr_t>(user)) return true;
    return false;
  };
  EXPECT_TRUE(lists(low, readsX));
  EXPECT_FALSE(lists(high, readsX)) << "the use lists are built again";
  EXPECT_TRUE(lists(high, readsW));
  EXPECT_TRUE(g->KeepsUseLists());
  EXPECT_EQ(Meanings(), before);
}

// The chain is low, then mid writing y, then top writing z. Readers take x and z through top.
// Since mid supplies only y, top can continue low directly, and mid drops out of the chain.
TEST_F(ComponentLivenessTest, TheTrailingValueSkipsAMemberThatPassesNothingNeeded) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* low = Op(17, kWriteAll, {{a}, {b}});
  IrInst* mid = Op(18, kWriteY, {{a}, {b}});
  Over(mid, low);
  IrInst* top = Op(17, kWriteZ, {{a}, {a}});
  Over(top, mid);
  // Both operands read x and z together, so neither can be bound to a single member. That keeps
  // the chain in place and makes the pass shorten it instead.
  Root(Op(17, kWriteXZ, {{top, MakeSelector(0, 4, 2, 4)}, {top, MakeSelector(2, 4, 0, 4)}}, kTypeOutput));
  const auto before = Meanings();

  g->Pass21b();
  EXPECT_EQ(top->TrailingSourceDef(), low) << "no reader takes y through the top";
  // The trailing value is the last source, so its operand index equals sourceCount. Its selector
  // is narrowed like any other: z comes from top itself and y is not read, which leaves x.
  EXPECT_EQ(top->GetOperandSwizzle(top->sourceCount), MakeSelector(0, 4, 4, 4)) << "only x passes through";
  EXPECT_EQ(low->DestMask(), kWriteX);
  EXPECT_EQ(Meanings(), before);
}

// A trailing value that stays is continued by a partial write; one that goes, or a last member, is not.
TEST_F(ComponentLivenessTest, TheTrailingValueThatStaysIsMarkedContinued) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* low = Op(17, kWriteAll, {{a}, {b}});
  IrInst* mid = Op(18, kWriteY, {{a}, {b}});
  Over(mid, low);
  IrInst* top = Op(17, kWriteZ, {{a}, {a}});
  Over(top, mid);
  // This second chain covers the other outcome. Only x of its top member is read, so the w below
  // it is not needed, the trailing source goes, and lone must not be marked as continued.
  IrInst* lone = Op(18, kWriteW, {{a}, {b}});
  IrInst* over = Op(17, kWriteX, {{b}, {b}});
  Over(over, lone);
  Root(Op(17, kWriteXZ, {{top, MakeSelector(0, 4, 2, 4)}, {over, kSelReplicateX}}, kTypeOutput));
  const auto before = Meanings();

  g->Pass21b();
  ASSERT_EQ(top->TrailingSourceDef(), low);
  EXPECT_TRUE(low->TestFlag(kInstContinued));
  EXPECT_FALSE(mid->TestFlag(kInstContinued)) << "skipped: nothing continues it";
  EXPECT_FALSE(top->TestFlag(kInstContinued)) << "the last member";
  EXPECT_EQ(over->TrailingSourceDef(), nullptr) << "lone's w is read by nobody";
  EXPECT_FALSE(lone->TestFlag(kInstContinued));
  EXPECT_EQ(Meanings(), before);
}

// Add packing reads the mark: a partial move that continues an addition folds into it.
TEST_F(ComponentLivenessTest, APartialMoveOverAnAdditionFoldsIntoItAfterwards) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* sum = Op(17, kWriteX, {{a}, {b}});
  // The move puts component z of a into lane y, over an addition that writes x. The addition also
  // reads a, which is what lets it take over the moved component.
  IrInst* move = Op(48, kWriteY, {{a, MakeSelector(4, 2, 4, 4)}});
  Over(move, sum);
  IrInst* reader = Root(Op(48, kWriteXY, {{move, MakeSelector(0, 1, 4, 4)}}, kTypeOutput));
  ListUses();
  g->flags[0] |= kGraphUseLists;
  const auto before = Meanings();

  // The order of the two passes matters: component liveness sets the continued mark on the
  // addition, and add packing looks for that mark.
  g->Pass21b();
  ASSERT_EQ(move->TrailingSourceDef(), sum);
  ASSERT_TRUE(sum->TestFlag(kInstContinued));
  g->AddChainPass();
  // The addition now writes both components itself. The move has left the block and the reader
  // names the addition.
  EXPECT_EQ(sum->DestMask(), kWriteXY);
  EXPECT_FALSE(move->TestFlag(kInstLinked));
  EXPECT_EQ(reader->SourceDef(1), sum);
  EXPECT_EQ(Meanings(), before);
}

// A move writes one constant component over a value whose own per-component code already says it
// holds that constant. Such a move adds nothing and becomes a full copy of the value below it.
// Code 3 matches 1.0 and code 5 matches -0; a different constant, or an opcode without such codes,
// leaves the move as it was.
TEST_F(ComponentLivenessTest, AMoveOfConstantsTheValueAlreadyHoldsBecomesACopyOfIt) {
  constexpr uint32_t kOne = 0x3F800000u, kMinusZero = 0x80000000u, kFloat = 2;
  struct Row {
    const char* name;
    uint32_t reader, component, code, value;
    bool copies;
  } rows[] = {
      {"1.0 where the code is 3", 101, 3, 3, kOne, true},
      {"-0 where the code is 5", 101, 0, 5, kMinusZero, true},
      {"0 where the code is 3", 101, 3, 3, 0, false},
      {"1.0 where the code is 5", 101, 3, 5, kOne, false},
      {"a value without per-component codes", 118, 3, 3, kOne, false},
  };
  for (const Row& r : rows) {
    // Each row gets a new graph. body must then point at its entry block and the two lists must be
    // emptied, or they would still refer to instructions of the previous graph.
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    IrInst* t = Op(r.reader, kWriteAll, {});
    // This descriptor flag separates the last row from the others: IR 118 is given the same code
    // and the same constant, but without the flag the code must not count.
    ASSERT_EQ(t->DescHas(kFb0, 0x08), r.reader == 101) << "IR 101's descriptor has flag 0.3";
    for (uint32_t c = 0; c < 4; ++c) t->SetChannelWordFull(c, uint8_t(c == r.component ? r.code : 0), 0, 0);
    IrInst* lit = Op(118, kWriteAll, {}, 1);  // a literal definition
    lit->classData[0] = 0xF;
    // After the first word, each component takes two words, its kind and then its value: x lies in
    // words 1 and 2, w in words 7 and 8.
    for (uint32_t c = 0; c < 4; ++c) {
      lit->classData[1 + 2 * c] = kFloat;
      lit->classData[2 + 2 * c] = r.value;
    }
    ASSERT_TRUE(lit->IsLiteralDef());
    // In a write mask 0 means written and 1 means not written, so component 3 gives (1,1,1,0) and
    // component 0 gives (0,1,1,1).
    IrInst* move = Op(48, MakeSelector(r.component == 0 ? 0 : 1, 1, 1, r.component == 3 ? 0 : 1), {{lit}});
    Over(move, t);
    Root(Op(48, kWriteAll, {{move}}, kTypeOutput));

    g->Pass21b();
    SCOPED_TRACE(r.name);
    if (r.copies) {
      // The copy reads t whole and writes all components, so it no longer needs t as a trailing
      // source as well. Its reader keeps naming the move.
      EXPECT_EQ(move->SourceDef(1), t);
      EXPECT_EQ(move->GetOperandSwizzle(1), kSelIdentity);
      EXPECT_EQ(move->DestMask(), kWriteAll);
      EXPECT_EQ(move->TrailingSourceDef(), nullptr);
    } else {
      EXPECT_EQ(move->SourceDef(1), lit);
      EXPECT_EQ(move->DestMask(), MakeSelector(r.component == 0 ? 0 : 1, 1, 1, r.component == 3 ? 0 : 1));
    }
  }
}

// IR 176 is clamped and writes only z and w over a. The pass puts a new IR 176 in front that keeps
// the clamp and the operands but continues nothing. The original instruction turns into an
// unclamped move that merges the result over a.
TEST_F(ComponentLivenessTest, AClampedPartialWriteTheTargetCannotNarrowSplitsIntoAComputationAndAMove) {
  IrInst* a = Input();
  IrInst* element = Input();
  IrInst* data = Input();
  Root(Op(177, kWriteAll, {{data}, {element}}));  // stored values above 1 and below 0 show the clamp
  IrInst* load = Op(176, kWriteZW, {{data}, {element}});
  load->clamp = 1;
  Over(load, a);
  IrInst* reader = Root(Op(48, kWriteAll, {{load}}, kTypeOutput));
  ListUses();
  g->flags[0] |= kGraphUseLists;
  const auto before = Meanings();

  g->Pass21b();
  IrInst* computed = load->PrevInst();
  ASSERT_EQ(computed->Opcode(), 176u);
  EXPECT_EQ(computed->clamp, 1u);
  EXPECT_EQ(computed->TrailingSourceDef(), nullptr);
  EXPECT_EQ(computed->SourceDef(2), element);
  EXPECT_EQ(computed->DestMask(), kWriteZW);
  EXPECT_EQ(load->Opcode(), 48u) << "the move keeps the instruction its reader names";
  EXPECT_EQ(load->clamp, 0u);
  EXPECT_EQ(load->SourceDef(1), computed);
  EXPECT_EQ(load->TrailingSourceDef(), a);
  EXPECT_EQ(reader->SourceDef(1), load);
  // The new computation has one reader, the move, and the use lists must say so because the graph
  // is marked as keeping them.
  ASSERT_EQ(computed->uses->size, 1u);
  EXPECT_EQ(computed->uses->data[0], reinterpret_cast<uintptr_t>(load));
  EXPECT_EQ(Meanings(), before);
}

// In a component select each written component comes from one source. Here x is component 2 of a
// and y is component 3 of b. With only y read, a serves no component and is removed, and b moves
// up from source 2 to source 1 with its selector unchanged.
TEST_F(ComponentLivenessTest, AComponentSelectLosesTheSourcesOfComponentsNobodyReads) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* select = Op(157, kWriteXY, {{a, MakeSelector(2, 4, 4, 4)}, {b, MakeSelector(4, 3, 4, 4)}});
  Root(Op(48, kWriteX, {{select, MakeSelector(1, 4, 4, 4)}}, kTypeOutput));
  const auto before = Meanings();

  g->Pass21b();
  EXPECT_EQ(select->DestMask(), kWriteY);
  ASSERT_EQ(select->sourceCount, 1u);
  EXPECT_EQ(select->SourceDef(1), b);
  EXPECT_EQ(select->GetOperandSwizzle(1), MakeSelector(4, 3, 4, 4));
  EXPECT_EQ(a->PendingUses(), 0u) << "the dropped source gives its use back";
  EXPECT_EQ(Meanings(), before);
}

// A scalar-unit reader of one component keeps only the selector byte the scalar unit reads (w of
// source 1); the move it reads shrinks to w. The program computes what it did.
TEST_F(ComponentLivenessTest, AScalarUnitReaderOfANarrowedMoveKeepsItsValue) {
  IrInst* a = Input();
  IrInst* length = Op(27, kWriteX, {{a}, {a}});
  IrInst* spread = Op(48, kWriteAll, {{length, kSelReplicateX}});
  // The instruction writes x but reads its operand in lane w. Narrowing the selector by the
  // written component would keep lane x and lose the one that counts, so the expected selector is
  // (4,4,4,3).
  IrInst* root = Op(63, kWriteX, {{spread, MakeSelector(3, 3, 3, 3)}});
  Root(Op(18, kWriteAll, {{a}, {root, kSelReplicateX}}, kTypeOutput));
  const auto before = Meanings();

  g->Pass21b();
  EXPECT_EQ(spread->DestMask(), kWriteW);
  EXPECT_EQ(root->GetOperandSwizzle(1), MakeSelector(4, 4, 4, 3));
  EXPECT_EQ(Meanings(), before);
}

// A lane the destination does not write gives no value: a NaN a multiply-add meets only there
// (another value's component in a shared register) leaves the written lanes known.
TEST_F(ComponentLivenessTest, TheInterpreterIgnoresWhatAnUnwrittenLaneReads) {
  struct Row {
    uint32_t mask;
    bool known;
  } rows[] = {{kWriteX, true}, {kWriteXY, false}};
  for (const Row& r : rows) {
    IrInst* a = Input();
    IrInst* mad = Op(19, r.mask, {{a}, {a}, {a}});
    ir_eval::Machine m;
    m.followDefs = true;
    // The input holds 2.0 in x and a NaN in y. The multiply-add reads it three times, so x gives 2
    // * 2 + 2 = 6. Lane y meets the NaN, which matters only in the row whose mask writes y.
    m.Set(kTypeTemp, int32_t(a->id), {ir_eval::B(2.0f), 0x7FC00000u, ir_eval::B(1.0f), ir_eval::B(1.0f)});
    m.Step(mad);
    EXPECT_EQ(m.unknown.empty(), r.known) << std::hex << r.mask;
    if (r.known) {
      EXPECT_EQ(ir_eval::F(m.Get(kTypeTemp, int32_t(mad->id))[0]), 6.0f);
    }
  }
}

// A fetch of a resource whose coordinates include w (dimension codes 10 and 11) reads no w that
// only the undefined value (IR 130) supplies; the resource number is checked against the table.
TEST_F(ComponentLivenessTest, AFetchReadsNoWCoordinateThatOnlyTheUndefinedValueSupplies) {
  constexpr uint32_t kFetch = 102, kUndefined = 130;
  // Resource numbers run from 0 to count - 1, so count itself is the first number beyond the
  // table.
  const int32_t count = int32_t(context->target->TypedResourceCount());
  // Reading w is dropped only when three things hold together: the dimension is 10 or 11, w comes
  // from the undefined value, and the resource number lies within the table. The last three rows
  // each break one of them.
  struct Row {
    const char* name;
    int32_t resource;
    uint32_t dimension;
    bool undefinedW;
    bool readsW;
  } rows[] = {
      {"dimension 10", 3, 10, true, false},
      {"dimension 11", 3, 11, true, false},
      {"dimension 6", 3, 6, true, true},
      {"a w that is defined", 3, 11, false, true},
      {"a resource number beyond the table", count, 11, true, true},
  };
  static ResourceRecord slot{0, 11};  // the fetch reads x, y, z and w of its coordinates
  for (const Row& r : rows) {
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    g->typedResources = static_cast<IlTypedResource*>(
        context->PassArena()->AllocZeroed(uint32_t(count) + 1, sizeof(IlTypedResource)));
    g->typedResources[3].dimension = r.dimension;
    // If the pass used the number without checking it, it would find dimension 11 here and drop w.
    // The last row expects w to stay, which tells the two behaviours apart.
    g->typedResources[count].dimension = r.dimension;  // the spare entry past the end
    g->slotRecords = GrowArray::Create(context->ShaderArena(), 4);
    // All entries point to one record, so the rows differ only in resource number, dimension and
    // where w comes from.
    for (int32_t k = 0; k <= count; ++k) g->slotRecords->Append(reinterpret_cast<uintptr_t>(&slot));
    IrInst* a = Input();
    IrInst* previous = r.undefinedW ? Op(kUndefined, kWriteAll, {}) : Input();
    ASSERT_EQ(previous->DescHas(kFb4, 0x04), r.undefinedW);
    // The move writes x, y and z and takes w from the previous value, so the fetch reaches that
    // value only through the trailing source.
    IrInst* coord = Op(48, kWriteXYZ, {{a}});
    Over(coord, previous);
    IrInst* fetch = Op(kFetch, kWriteAll, {{coord}});
    ASSERT_TRUE(fetch->DescHas(kFb0, 0x01));
    fetch->classData[0] = uint32_t(r.resource);
    Root(Op(48, kWriteAll, {{fetch}}, kTypeOutput));

    g->Pass21b();
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fetch->GetOperandSwizzle(1), MakeSelector(0, 1, 2, r.readsW ? 3 : 4));
    EXPECT_EQ(coord->DestMask(), kWriteXYZ);
  }
}

// A needed value computed only from literals becomes a move of a literal of its results, keeping
// its id, destination, trailing value and readers; whatever is not fully known stays.
TEST_F(ComponentLivenessTest, AValueOfLiteralsBecomesAMoveOfItsFoldedResults) {
  using ir_eval::B;
  // A source of kind kInput is built as an ordinary input instead of a literal, which makes it
  // unknown to the fold. The other two are the kind tags stored beside each literal value.
  constexpr uint32_t kFloat = 2, kInt = 3, kInput = 0;
  struct Source {
    uint32_t kind;  // kInput: a value the evaluator is handed
    uint32_t v[4];
    bool negate;
  };
  const Source none{kInput, {}, false};
  // Folding works on each lane alone: in the integer add, 0xFFFFFFFF + 1 wraps to 0, and in the
  // select, a 0 in x picks 10 from the second source while a 1 in y picks 21 from the third. The
  // result field matters only for rows that fold, and there only in written components.
  struct Row {
    const char* name;
    uint32_t opcode;
    Source s[3];
    uint32_t mask;
    bool trailing;
    uint32_t clamp;
    int32_t scale;
    bool folds;
    uint32_t result[4];
  } rows[] = {
      {"add of floats", 17, {{kFloat, {B(1.5f), B(2.0f), B(-3.0f), B(0.25f)}, false},
                             {kFloat, {B(2.25f), B(0.5f), B(1.0f), B(4.0f)}, false}, none},
       kWriteAll, false, 0, 0, true, {B(3.75f), B(2.5f), B(-2.0f), B(4.25f)}},
      {"multiply with a negated source", 18, {{kFloat, {B(2.0f), B(3.0f), B(4.0f), B(5.0f)}, true},
                                              {kFloat, {B(3.0f), B(3.0f), B(0.5f), B(-1.0f)}, false}, none},
       kWriteAll, false, 0, 0, true, {B(-6.0f), B(-9.0f), B(-2.0f), B(5.0f)}},
      {"integer add", 199, {{kInt, {7, 0xFFFFFFFFu, 3, 100}, false}, {kInt, {5, 1, 4, 28}, false}, none},
       kWriteAll, false, 0, 0, true, {12, 0, 7, 128}},
      {"select of three", 35, {{kInt, {0, 1, 0, 1}, false}, {kInt, {10, 11, 12, 13}, false},
                               {kInt, {20, 21, 22, 23}, false}},
       kWriteAll, false, 0, 0, true, {10, 21, 12, 23}},
      {"a partial write keeps its previous value", 17, {{kFloat, {B(1.0f), B(2.0f), B(3.0f), B(4.0f)}, false},
                                                        {kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false}, none},
       kWriteXY, true, 0, 0, true, {B(2.0f), B(3.0f), 0, 0}},
      {"a source that is not a literal", 17, {none, {kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false}, none},
       kWriteAll, false, 0, 0, false, {}},
      {"a negated integer", 199, {{kInt, {7, 7, 7, 7}, true}, {kInt, {5, 5, 5, 5}, false}, none},
       kWriteAll, false, 0, 0, false, {}},
      {"a float and an integer", 17, {{kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false},
                                      {kInt, {1, 1, 1, 1}, false}, none},
       kWriteAll, false, 0, 0, false, {}},
      {"clamped", 17, {{kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false},
                       {kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false}, none},
       kWriteAll, false, 1, 0, false, {}},
      {"scaled", 17, {{kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false},
                      {kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false}, none},
       kWriteAll, false, 0, 1, false, {}},
      {"a denormal the fold refuses", 262, {{kFloat, {1, 1, 1, 1}, false},
                                            {kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false},
                                            {kFloat, {B(1.0f), B(1.0f), B(1.0f), B(1.0f)}, false}},
       kWriteAll, false, 0, 0, false, {}},
      {"a scalar-unit operation", 63, {{kFloat, {B(4.0f), B(4.0f), B(4.0f), B(4.0f)}, false}, none, none},
       kWriteAll, false, 0, 0, false, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    const uint32_t count = r.opcode == 35 || r.opcode == 262 ? 3 : r.opcode == 63 ? 1 : 2;
    std::vector<Src> sources;
    for (uint32_t k = 0; k < count; ++k) {
      if (r.s[k].kind == kInput) {
        sources.push_back({Input()});
        continue;
      }
      IrInst* l = Op(118, kWriteAll, {}, kRegTypeLiteral);
      l->classData[0] = 0xF;
      for (uint32_t c = 0; c < 4; ++c) {
        l->classData[1 + 2 * c] = r.s[k].kind;
        l->classData[2 + 2 * c] = r.s[k].v[c];
      }
      sources.push_back({l});
    }
    IrInst* previous = r.trailing ? Input() : nullptr;
    IrInst* i = Op(r.opcode, r.mask, {});
    // Operand 0 is the destination, so source k goes to operand k + 1. The operands are set one by
    // one because the rows also need negation, and the use of each definition is counted here by
    // hand.
    for (uint32_t k = 0; k < count; ++k) {
      i->SetSourceDefRaw(k + 1, sources[k].def);
      i->SetOperandNumberType(k + 1, int32_t(sources[k].def->id), sources[k].def->OperandRegType(0));
      i->SetOperandSwizzle(k + 1, kSelIdentity);
      i->SetSourceNeg(k + 1, r.s[k].negate);
      sources[k].def->AddUse();
    }
    // The instruction was made without sources, so the count is set before the previous value is
    // added behind them as the last source.
    i->sourceCount = count;
    if (previous) {
      Over(i, previous);
    }
    i->clamp = r.clamp;
    i->outputScale = r.scale;
    IrInst* reader = Root(Op(48, kWriteAll, {{i}}, kTypeOutput));
    ListUses();
    g->flags[0] |= kGraphUseLists;
    const auto before = Meanings();

    g->Pass21b();
    EXPECT_EQ(Meanings(), before);
    // The fold changes the instruction in place, so the reader names the same value whether the
    // row folds or not.
    EXPECT_EQ(reader->SourceDef(1), i);
    if (!r.folds) {
      EXPECT_EQ(i->Opcode(), r.opcode);
      EXPECT_EQ(i->SourceDef(1), sources[0].def);
      continue;
    }
    ASSERT_EQ(i->Opcode(), 48u);
    EXPECT_EQ(i->DestMask(), r.mask);
    EXPECT_EQ(i->OperandRegNumber(0), int32_t(i->id));
    IrInst* l = i->SourceDef(1);
    ASSERT_TRUE(l && l->IsLiteralDef());
    uint32_t v[4] = {};
    ASSERT_TRUE(i->SourceLiteralValues(1, r.mask, false, v));
    // Components outside the mask come from the previous value and not from the new literal, so
    // they are not compared.
    for (uint32_t c = 0; c < 4; ++c) {
      if (i->DestWritesComponent(c)) {
        EXPECT_EQ(v[c], r.result[c]) << c;
      }
    }
    EXPECT_EQ(i->TrailingSourceDef(), previous);
    // A folded instruction has one literal source, plus the trailing value where the row has one.
    EXPECT_EQ(i->sourceCount, previous ? 2u : 1u);
    ASSERT_NE(l->uses, nullptr);
    EXPECT_EQ(l->uses->size, 1u);
    EXPECT_EQ(l->PendingUses(), 1u);
    // The old literals lost their only reader. Both the use count and the use list must drop to
    // zero, or a later pass would take them for values still in use.
    for (const Src& s : sources) {
      EXPECT_EQ(s.def->PendingUses(), 0u) << "the sources give their uses back";
      EXPECT_EQ(s.def->uses->size, 0u);
    }
  }
}

TEST_F(ComponentLivenessTest, Options114And115TakeFixedDefinitionsOutOfTheRoots) {
  // With option 114 on, an export that writes a temporary leaves the fixed list and definitions
  // that write an output stay, whatever option 115 says. With 115 alone it is the reverse: the two
  // output definitions leave and the temporary export stays. The third row shows that 114 decides
  // when both are on.
  struct Row {
    bool o114, o115;
    bool exportStays, outputExportStays, outputMoveStays;
  } rows[] = {{false, false, true, true, true}, {true, false, false, true, true}, {true, true, false, true, true},
              {false, true, true, false, false}};
  for (const Row& r : rows) {
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    // The options and features belong to the context and its target, not to the graph, so a new
    // graph does not reset them. Each row therefore sets or clears both.
    for (uint32_t n : {114u, 115u}) {
      const bool on = n == 114 ? r.o114 : r.o115;
      if (on) context->SetOption(n);
      else context->ClearOption(n);
      context->target->SetFeature(n, on);
    }
    IrInst* a = Input();
    IrInst* exp = Root(Op(47, kWriteAll, {{a}}, kTypeTemp));
    ASSERT_TRUE(exp->DescHas(kFb1, 0x20) || exp->DescHas(kFb1, 0x40)) << "IR 47 is export-class";
    IrInst* outExp = Root(Op(47, kWriteAll, {{a}}, kTypeOutput));
    IrInst* outMove = Root(Op(48, kWriteAll, {{a}}, kTypeOutput));
    ASSERT_FALSE(outMove->DescHas(kFb1, 0x20) || outMove->DescHas(kFb1, 0x40));

    g->Pass21b();
    SCOPED_TRACE(std::to_string(r.o114) + std::to_string(r.o115));
    EXPECT_EQ(exp->TestFlag(kInstInFixedList), r.exportStays);
    EXPECT_EQ(outExp->TestFlag(kInstInFixedList), r.outputExportStays);
    EXPECT_EQ(outMove->TestFlag(kInstInFixedList), r.outputMoveStays);
  }
  for (uint32_t n : {114u, 115u}) context->ClearOption(n);
}

}  // namespace

namespace {

struct PackTest : ComponentPassTest {};

// Both additions write x and read a. To share one register the later one moves up next to the
// first, writes y instead and continues the first. Its operand lanes move with it, so (2,4,4,4)
// becomes (4,2,4,4), and its reader must switch from x to y.
TEST_F(PackTest, TwoAdditionsSharingAnOperandShareOneRegister) {
  IrInst* a = Input();
  IrInst* b = Input();
  IrInst* c = Input();
  IrInst* first = Op(17, kWriteX, {{a}, {b}});
  // This unrelated value stands between the additions, so packing has to move the later one across
  // it.
  IrInst* between = Op(18, kWriteAll, {{a}, {b}});
  IrInst* second = Op(17, kWriteX, {{a}, {c, MakeSelector(2, 4, 4, 4)}});
  Root(Op(48, kWriteAll, {{first, kSelReplicateX}}, kTypeOutput));
  Root(Op(17, kWriteAll, {{second, kSelReplicateX}, {between}}, kTypeOutput));
  ListUses();
  const auto before = Meanings();

  g->AddChainPass();
  EXPECT_EQ(first->NextInst(), second) << "moved next to the earlier addition";
  EXPECT_EQ(second->DestMask(), kWriteY);
  EXPECT_EQ(second->GetOperandSwizzle(2), MakeSelector(4, 2, 4, 4));
  EXPECT_EQ(second->TrailingSourceDef(), first);
  EXPECT_EQ(roots[1]->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1)) << "its reader follows it to y";
  EXPECT_EQ(g->packedPairs, 1u);
  EXPECT_EQ(Meanings(), before);
}

// The later addition reads its own operand through a component select standing between the two:
// the select moves along, in front of it, unless it reads something made between them.
TEST_F(PackTest, AComponentSelectOfTheOtherOperandMovesAlongWithTheLaterAddition) {
  for (bool selectReadsBetween : {false, true}) {
    SCOPED_TRACE(selectReadsBetween ? "the select reads a value made between" : "plain");
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* c = Input();
    IrInst* first = Op(17, kWriteX, {{a}, {b}});
    IrInst* between = Op(18, kWriteAll, {{a}, {b}});
    // The second source is read in no component, yet naming a value made between the additions is
    // enough to hold the select back: its definition must still come before it.
    IrInst* select = Op(157, kWriteAll, {{c}, {selectReadsBetween ? between : b, kSelNoneRead}});
    IrInst* second = Op(17, kWriteX, {{a}, {select, MakeSelector(2, 4, 4, 4)}});
    Root(Op(48, kWriteAll, {{first, kSelReplicateX}}, kTypeOutput));
    Root(Op(17, kWriteAll, {{second, kSelReplicateX}, {between}}, kTypeOutput));
    ListUses();
    const auto before = Meanings();

    g->AddChainPass();
    EXPECT_EQ(Meanings(), before);
    if (selectReadsBetween) {
      EXPECT_EQ(g->packedPairs, 0u);
      EXPECT_EQ(select->NextInst(), second);
      continue;
    }
    EXPECT_EQ(g->packedPairs, 1u);
    EXPECT_EQ(second->TrailingSourceDef(), first);
    // The select has to stay in front of the addition that reads it, so the order after packing is
    // first, select, second.
    EXPECT_EQ(first->NextInst(), select);
    EXPECT_EQ(select->NextInst(), second);
    EXPECT_EQ(second->DestMask(), kWriteY);
  }
}

// Instead of a separate move, the addition writes the moved component itself. This needs masks
// that do not overlap, equal clamps and a move that reads an operand of the addition; the last
// three rows each break one of these.
TEST_F(PackTest, APartialMoveOfTheSharedOperandFoldsIntoTheAddition) {
  struct Row {
    const char* name;
    bool moveContinuesAddition;  // else the addition continues the move
    uint32_t moveMask;
    bool moveClamped, moveReadsOther, folds;
  } rows[] = {
      {"addition over the move", false, kWriteY, false, false, true},
      {"move over the addition", true, kWriteY, false, false, true},
      {"overlapping writes", false, kWriteXY, false, false, false},
      {"clamp differs", false, kWriteY, true, false, false},
      {"the move reads no operand of the addition", false, kWriteY, false, true, false},
  };
  for (const Row& r : rows) {
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* c = Input();
    IrInst* x = nullptr;
    IrInst* move = nullptr;
    IrInst* value = nullptr;
    // Lane y reads component z, so a folded addition must show a 2 in byte 1 of its selector for
    // a.
    const uint32_t moveSel = MakeSelector(4, 2, 4, 4);
    if (r.moveContinuesAddition) {
      x = Op(17, kWriteX, {{a}, {b}});
      // In the row where the move continues the addition, the addition gets this flag by hand, and
      // it must be gone after the fold because nothing continues the addition any more.
      x->SetFlag(22);
      move = Op(48, r.moveMask, {{a, moveSel}});
      Over(move, x);
      value = move;
    } else {
      move = Op(48, r.moveMask, {{r.moveReadsOther ? c : a, moveSel}});
      move->clamp = r.moveClamped ? 1 : 0;
      x = Op(17, kWriteX, {{a}, {b}});
      Over(x, move);
      value = x;
    }
    IrInst* reader = Root(Op(48, kWriteXY, {{value, MakeSelector(0, 1, 4, 4)}}, kTypeOutput));
    ListUses();
    g->flags[0] |= kGraphUseLists;
    const auto before = Meanings();

    g->AddChainPass();
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Meanings(), before);
    if (!r.folds) {
      EXPECT_EQ(x->DestMask(), kWriteX);
      EXPECT_TRUE(move->TestFlag(kInstLinked));
      continue;
    }
    EXPECT_EQ(x->DestMask(), kWriteXY);
    EXPECT_EQ(x->TrailingSourceDef(), nullptr);
    EXPECT_EQ((x->GetOperandSwizzle(1) >> 8) & 0xFF, 2u) << "a supplies the moved component";
    // In the added lane the sum must equal the moved component, so b cannot simply be read there.
    // The second operand becomes a component select that has b as its first source and stands
    // directly before the addition.
    IrInst* assembled = x->SourceDef(2);
    ASSERT_EQ(assembled->Opcode(), 157u);
    EXPECT_EQ(assembled->SourceDef(1), b);
    EXPECT_EQ(assembled->NextInst(), x);
    EXPECT_FALSE(move->TestFlag(kInstLinked)) << "nothing reads the move any more";
    EXPECT_EQ(reader->SourceDef(1), x);
    EXPECT_FALSE(x->TestFlag(22));
  }
}

// In the first row the masks xyz and xy need 3 + 2 = 5 lanes, one more than a register has. In the
// second a phi reads the later addition. In the third an addition between the two reads the first
// one.
TEST_F(PackTest, PairsThatCannotShareALaneSetStayApart) {
  struct Row {
    const char* name;
    uint32_t firstMask, firstRead;
    bool phiReadsSecond, secondReadsFirst;
  } rows[] = {
      {"five components", kWriteXYZ, MakeSelector(0, 1, 2, 4), false, false},
      {"read by a phi", kWriteX, kSelReplicateX, true, false},
      {"reads the earlier candidate", kWriteX, kSelReplicateX, false, true},
  };
  for (const Row& r : rows) {
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa;
    body = g->entryBlock;
    inputs.clear();
    roots.clear();
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* c = Input();
    IrInst* first = Op(17, r.firstMask, {{a}, {b}});
    // This addition reads first, so it cannot share a register with it. It does share c with
    // second, and their 1 + 2 = 3 components fit, which is why one pair is still expected in this
    // row.
    IrInst* mid = r.secondReadsFirst ? Op(17, kWriteX, {{first}, {c}}) : nullptr;
    IrInst* second = Op(17, kWriteXY, {{a}, {c}});
    Root(Op(48, kWriteAll, {{first, r.firstRead}}, kTypeOutput));
    if (mid) Root(Op(48, kWriteX, {{mid, kSelReplicateX}}, kTypeOutput));
    if (r.phiReadsSecond) Root(Op(kIrOpPhi, kWriteAll, {{second}, {second}}, kTypeOutput));
    else Root(Op(48, kWriteXY, {{second, MakeSelector(0, 1, 4, 4)}}, kTypeOutput));
    ListUses();
    const auto before = Meanings();

    g->AddChainPass();
    EXPECT_NE(second->TrailingSourceDef(), first) << r.name;
    EXPECT_EQ(g->packedPairs, mid ? 1u : 0u) << r.name << ": the later candidate may still pair with the reader";
    EXPECT_EQ(Meanings(), before) << r.name;
  }
}

}  // namespace
