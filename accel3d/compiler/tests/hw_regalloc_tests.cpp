// Register allocation on the hardware generations: liveness and interference per ALU group,
// coalescing with its clause-head transfer and split copies, and clause legalisation.
#include <array>
#include <map>

#include "hw_regalloc_fixture.h"

namespace {

// Builds small grouped programs, runs one stage of the hardware register allocator on them and
// checks the instructions, flags and tables it leaves. The usual path is to create blocks and
// instructions, chain groups, call Analyse to number the values and build liveness and
// interference, and then run coalescing, clause legalisation or spill insertion on the same graph
// and assigner. Some tests call Allocate for the whole sequence instead. The spill tests also run
// the program in a small interpreter before and after, so that a rewrite is judged by its outputs.
// The last tests pair exports and indexed writes into bursts through the graph's target hooks.
constexpr uint32_t kX = MakeSelector(0, 4, 4, 4);
constexpr uint32_t kY = MakeSelector(4, 1, 4, 4);
constexpr uint32_t kXY = MakeSelector(0, 1, 4, 4);

// ---- liveness and interference ----

using HwLiveness = HwAllocFixture;

// The members of a group read before any of them writes. The incoming x of p is therefore live
// into the block although the same group overwrites that register.
TEST_F(HwLiveness, AGroupReadingAndWritingXSeesTheIncomingXAndItsWriteMeetsWhatIsLiveAfter) {
  IrBlock* top = Block();
  IrBlock* b = Block();
  IrBlock::AddSuccessor(top, b);
  IrInst* p = Def(top, 0x1);
  IrInst* across = Def(top, 0x1);  // live in x over the group
  IrInst* reader = Def(b, 0x1, {{p, kX}});
  // Takes p's register number instead of a fresh nextValue, which makes it a second write of the
  // same register.
  IrInst* again = Make(b, kTestOpAlu, 0, p->ops[0].number, 0x1);
  Group({reader, again});
  // Reading all three results after the group keeps them live in x past it, which is what makes
  // the writes of the group conflict with each other and with the value passing over it.
  Use(b, {{reader, kX}, {again, kX}, {across, kX}});
  RegAssigner* a = Analyse();
  EXPECT_TRUE(LiveIn(b, p, 0)) << "the group reads x before it writes it";
  EXPECT_FALSE(LiveIn(b, p, 1));
  EXPECT_TRUE(a->Interferes(ValueOf(again), ValueOf(across)));
  EXPECT_TRUE(a->Interferes(ValueOf(again), ValueOf(reader))) << "the group's other result is live in x after it";
}

// Interference is judged per component: x and y values can share a register, two x values cannot.
// A definition without readers is the exception and conflicts even with values in other
// components, so its write to z still meets x, y and the second x.
TEST_F(HwLiveness, ComponentDisjointValuesDoNotInterfereAndADeadDefinitionMeetsEverything) {
  IrBlock* b = Block();
  IrInst* x = Def(b, 0x1);
  IrInst* y = Def(b, 0x2);
  IrInst* alsoX = Def(b, 0x1);
  IrInst* dead = Def(b, 0x4);  // z, read by nobody
  Use(b, {{x, kX}, {y, kY}, {alsoX, kX}});
  RegAssigner* a = Analyse();
  EXPECT_FALSE(a->Interferes(ValueOf(x), ValueOf(y)));
  EXPECT_TRUE(a->Interferes(ValueOf(x), ValueOf(alsoX)));
  for (IrInst* other : {x, y, alsoX}) EXPECT_TRUE(a->Interferes(ValueOf(dead), ValueOf(other)));
}

TEST_F(HwLiveness, AUseFedInsideItsOwnGroupAddsNothing) {
  IrBlock* top = Block();
  IrBlock* b = Block();
  IrBlock::AddSuccessor(top, b);
  IrInst* p = Def(top, 0x1);
  IrInst* other = Def(top, 0x1);
  // The reader comes first in the group; the value it names is written later in the same group.
  IrInst* q = Make(b, kTestOpAlu, 0, nextValue++, 0x1);
  IrInst* reader = Def(b, 0x1, {{q, kX}});
  IrInst* writer = Def(b, 0x1, {{p, kX}});
  // In list order the reader stands before q, which it names. Since q is written in that very
  // group, the read must not make q live at the block's start, while the writer's read of p must.
  Group({reader, q, writer});
  Use(b, {{reader, kX}, {writer, kX}, {other, kX}});
  RegAssigner* a = Analyse();
  EXPECT_FALSE(LiveIn(b, q, 0));
  EXPECT_TRUE(LiveIn(b, p, 0));
  EXPECT_FALSE(a->Interferes(ValueOf(q), ValueOf(p))) << "q is not live before its group";
}

// With no instructions in the graph, edges can come only from the fixed values. For a count of 3
// these are values 0 to 2, giving the pairs 1-0, 2-0 and 2-1; values 3 and 4 stay free, and a
// count of 0 gives no edge.
TEST_F(HwLiveness, FixedValuesFormACliqueOfExactlyTheirPairs) {
  for (int32_t fixed : {0, 3}) {
    ShaderGraph* graph = NewTestGraphWithEntry(*context);
    graph->fixedValueCount = fixed;
    // There are no definitions to number, so the value count and class table are supplied by hand
    // instead of by Analyse.
    graph->valueCount = 5;
    graph->classTable = static_cast<int32_t*>(context->PassArena()->AllocZeroed(8, sizeof(int32_t)));
    RegAssigner a;
    a.Construct(graph, *context);
    target.ComputeLiveness(&a, graph, 0, *context);
    target.BuildInterference(&a, graph, false, *context);
    std::vector<std::pair<int32_t, int32_t>> edges;
    // Visiting j below i lists a pair once, in the order in which the expected list is written.
    for (int32_t i = 0; i < 5; ++i)
      for (int32_t j = 0; j < i; ++j)
        if (a.Interferes(i, j)) edges.push_back({i, j});
    const std::vector<std::pair<int32_t, int32_t>> expected =
        fixed ? std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 0}, {2, 1}} : std::vector<std::pair<int32_t, int32_t>>{};
    EXPECT_EQ(edges, expected) << "F = " << fixed;
    a.Destroy();
  }
}

// The mark set here is the one that stops coalescing from removing a move. It depends on the
// reader being the very next group of the same clause, so a clause head on the reader leaves the
// move unmarked.
TEST_F(HwLiveness, AMoveFeedingTheNextGroupOfItsClauseIsKeptButNotAcrossAClauseHead) {
  for (bool head : {false, true}) {
    SCOPED_TRACE(head ? "reader starts a clause" : "same clause");
    g = NewTestGraphWithEntry(*context);
    IrBlock* b = Block();
    IrInst* src = Def(b, 0xF);
    IrInst* mov = Move(b, src);
    IrInst* reader = Def(b, 0x1, {{mov, kX}});
    if (head) reader->SetFlag(kInstGroupHead);
    Use(b, {{reader, kX}});
    Analyse();
    EXPECT_EQ(mov->TestFlag(kInstInsertedCopy), !head);
  }
}

// Strategy 1 counts an auxiliary write of a storing opcode as a definition; value liveness does not.
TEST_F(HwLiveness, ByNumberAnAuxiliaryStoringWriteDefinesItsRegister) {
  IrBlock* b = Block();
  IrInst* stored = Make(b, kHwOpLiteral, 0, nextValue++, 0x1);  // descriptor byte 18 bit 0x08
  stored->SetFlag(kInstAuxiliary);
  IrInst* plain = Make(b, kTestOpAlu, 0, nextValue++, 0x1);
  plain->SetFlag(kInstAuxiliary);
  // Looks the bit set up through the block at each call, so the same check reads the result of
  // whichever liveness run came last. A register's x component sits at bit number * 4.
  auto defined = [&](const IrInst* i) {
    return static_cast<BitVector*>(b->defined)->Test(uint32_t(i->ops[0].number) * 4);
  };
  target.ComputeLivenessByNumber(g, *context, nextValue * 4);
  EXPECT_TRUE(defined(stored));
  EXPECT_FALSE(defined(plain));
  // Analyse is not used here, so the value count that value liveness needs is set by hand; the
  // register numbers double as value numbers.
  g->valueCount = nextValue;
  target.ComputeLiveness(nullptr, g, 0, *context);
  EXPECT_FALSE(defined(stored));
}

// The mirrored region's values are written at the MIRROR block's start: each meets what is live
// there in the components it writes.
TEST_F(HwLiveness, AMirrorBlocksRegionValuesMeetWhatIsLiveAtItsStart) {
  auto* header = IrBlock::New<AnyBlock>(*context);
  g->InsertBlockAfter(g->entryBlock, header);
  auto* mirror = IrBlock::New<MirrorBlock>(*context);
  g->InsertBlockAfter(header, mirror);
  mirror->partner = header;
  IrInst* live = Def(header, 0x1);
  IrInst* inX = Def(header, 0x1);
  IrInst* inY = Def(header, 0x2);
  IrInst* gone = Def(header, 0x1);
  // Stays on the child list but is no longer linked, which must be enough for it to be passed over
  // even though it writes x like inX.
  gone->ClearFlag(kInstLinked);
  for (IrInst* i : {inX, inY, gone}) header->childList->Append(reinterpret_cast<uintptr_t>(i));
  g->valueCount = nextValue;
  g->classTable = static_cast<int32_t*>(context->PassArena()->AllocZeroed(uint32_t(nextValue), sizeof(int32_t)));
  RegAssigner a;
  a.Construct(g, *context);
  auto* out = BitVector::Create(uint32_t(nextValue) * 4, context->PassArena());
  out->Set(uint32_t(ValueOf(live)) * 4);  // live in x through the mirror block, which is empty
  // Liveness is not computed in this test. The mirror has no instructions, so what is live at its
  // end is also live at its start, where the region values are checked.
  mirror->liveOut = out;
  target.BuildInterference(&a, g, false, *context);
  EXPECT_TRUE(a.Interferes(ValueOf(inX), ValueOf(live)));
  EXPECT_FALSE(a.Interferes(ValueOf(inY), ValueOf(live))) << "y meets nothing live in y";
  EXPECT_FALSE(a.Interferes(ValueOf(gone), ValueOf(live))) << "a removed instruction writes nothing";
  a.Destroy();
}

// ---- coalescing ----

struct HwCoalescing : HwAllocFixture {
  // A group between a move and its reader: a move read by the very next group of its clause is
  // kept.
  void Gap(IrBlock* b) { Def(b, 0x1); }
  GrowArray* listA = nullptr;
  GrowArray* listB = nullptr;
  // Analyses the current graph and coalesces it once. The lists are created anew per call because
  // a test may switch to another graph in between; removed moves end up on listB.
  RegAssigner* Coalesce() {
    RegAssigner* a = Analyse();
    listA = GrowArray::Create(context->PassArena(), 2);
    listB = GrowArray::Create(context->PassArena(), 2);
    target.CoalesceRegisters(a, g, false, listA, listB, nullptr, *context);
    return a;
  }
};

// Both the source and the copy are read after the move, so their values are live at the same time
// in all four components and cannot become one. What remains of the wish to share a register is an
// entry in the move's preference list that points at the source.
TEST_F(HwCoalescing, AMoveWhoseEndsInterfereStaysWithAPreference) {
  IrBlock* b = Block();
  IrInst* src = Def(b, 0xF);
  IrInst* mov = Move(b, src);
  Use(b, {{src, kSelIdentity}, {mov, kSelIdentity}});
  RegAssigner* a = Coalesce();
  EXPECT_TRUE(mov->TestFlag(kInstLinked));
  RaNode* node = a->Node(a->FindRep(ValueOf(mov)));
  ASSERT_EQ(node->preferences->size, 1u);
  EXPECT_EQ(reinterpret_cast<RaNode*>(node->preferences->data[0])->value, ValueOf(src));
}

// The first case is a move that can go; the others change a single property of it, so a move that
// stays behind points to the one check that held it.
TEST_F(HwCoalescing, OnlyAPlainUnmarkedMoveIsRemoved) {
  struct Case {
    const char* name;
    void (*change)(IrInst* mov);
    bool removed;
  };
  const Case cases[] = {
      {"plain", [](IrInst*) {}, true},
      {"keep mark", [](IrInst* m) { m->SetFlag(kInstInsertedCopy); }, false},
      {"destination type 83", [](IrInst* m) { m->ops[0].type = 83; }, false},
      {"source type 95", [](IrInst* m) { m->SourceDef(1)->ops[0].type = 95; }, false},
      {"negated source", [](IrInst* m) { m->Operand(1)->modifiers |= kModNegate; }, false},
      {"swizzled source", [](IrInst* m) { m->SetOperandSwizzle(1, MakeSelector(1, 0, 2, 3)); }, false},
      {"fixed", [](IrInst* m) { m->SetFlag(kInstFixedA); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g = NewTestGraphWithEntry(*context);
    IrBlock* b = Block();
    IrInst* src = Def(b, 0xF);
    IrInst* mov = Move(b, src);
    Gap(b);
    Use(b, {{mov, kSelIdentity}});
    // Applied before the analysis, so that liveness, numbering and coalescing all see the changed
    // move.
    k.change(mov);
    // The counter is compared as a difference, which keeps the check independent of where it
    // started.
    const int32_t before = g->coalescedMoves;
    RegAssigner* a = Coalesce();
    EXPECT_EQ(!mov->TestFlag(kInstLinked), k.removed);
    EXPECT_EQ(g->coalescedMoves - before, k.removed ? 1 : 0);
    EXPECT_EQ(listB->size, k.removed ? 1u : 0u) << "removed moves wait on the driver's list";
    if (k.removed) {
      // A removed move leaves no copy behind, so source and destination have to be represented by
      // the same value.
      EXPECT_EQ(a->FindRep(ValueOf(mov)), a->FindRep(ValueOf(src)));
    }
  }
}

// Losing the flag together with the move would let the clause run on past the point where it has
// to start. The three parts cover the places it can go: a member of the same group, a later
// instruction of the block, and the successors of the block.
TEST_F(HwCoalescing, ARemovedClauseHeadPassesItsFlagOn) {
  // Head on the move of a group whose first eligible member is another instruction.
  {
    IrBlock* b = Block();
    IrInst* src = Def(b, 0xF);
    IrInst* first = Def(b, 0x1);
    IrInst* mov = Move(b, src);
    // The flag sits on the second member although the group starts with another one, so it must
    // travel backwards when the move goes.
    Group({first, mov});
    mov->SetFlag(kInstGroupHead);
    Gap(b);
    Use(b, {{mov, kSelIdentity}, {first, kX}});
    Coalesce();
    EXPECT_FALSE(mov->TestFlag(kInstLinked));
    EXPECT_TRUE(first->TestFlag(kInstGroupHead)) << "the group's first eligible member";
  }
  // The move is its group's first eligible member: the next eligible instruction takes the head.
  {
    g = NewTestGraphWithEntry(*context);
    IrBlock* b = Block();
    IrInst* src = Def(b, 0xF);
    IrInst* mov = Move(b, src);
    mov->SetFlag(kInstGroupHead);
    IrInst* aux = Def(b, 0x1);
    // Serves two ends: it separates the move from its reader, so the move can be coalesced, and it
    // must be skipped in the search for a new head.
    aux->SetFlag(kInstAuxiliary);
    IrInst* next = Def(b, 0x1, {{mov, kX}});
    Use(b, {{next, kX}, {aux, kX}});
    Coalesce();
    EXPECT_FALSE(mov->TestFlag(kInstLinked));
    EXPECT_FALSE(aux->TestFlag(kInstGroupHead)) << "an auxiliary instruction is not eligible";
    EXPECT_TRUE(next->TestFlag(kInstGroupHead));
  }
  // The block ends first: its successors open a clause.
  {
    g = NewTestGraphWithEntry(*context);
    IrBlock* b = Block();
    IrBlock* succ = Block();
    IrBlock::AddSuccessor(b, succ);
    IrInst* src = Def(b, 0xF);
    IrInst* mov = Move(b, src);
    mov->SetFlag(kInstGroupHead);
    // The reader is in the other block, so nothing after the move in its own block could take the
    // flag.
    Use(succ, {{mov, kSelIdentity}});
    Coalesce();
    EXPECT_FALSE(mov->TestFlag(kInstLinked));
    EXPECT_TRUE(succ->flags & 0x4000);
  }
}

// The user reads one value put together from two partial writes: x from xy and y from the later
// write. Because xy's own y is read afterwards, both y components are live at once and the parts
// cannot share a register. A copy directly before the user gathers them in one.
TEST_F(HwCoalescing, AnAssembledSourceOfInterferingPartsGetsOneCopyOfItsDefinedComponents) {
  rows[kTestOpRead].flags |= 0x20000;
  IrBlock* b = Block();
  IrInst* xy = Def(b, 0x3);
  IrInst* y = Def(b, 0x2);
  // Makes the second write a partial one on top of xy, so components it does not write come from
  // there. The trailing source is the last operand, which is why its number is set at index
  // sourceCount.
  y->SetTrailingSource(xy, true);
  y->SetOperandNumberType(y->sourceCount, xy->ops[0].number, 0);
  IrInst* user = Use(b, {{y, MakeSelector(0, 1, 2, 4)}});  // z is defined by nobody
  Use(b, {{xy, kY}});  // xy's y stays live over y's write
  Coalesce();
  IrInst* copy = user->SourceDef(1);
  ASSERT_NE(copy, y);
  EXPECT_EQ(copy->Opcode(), kTestOpMove);
  EXPECT_EQ(copy->NextInst(), user);
  EXPECT_EQ(copy->ops[0].Selector(), WriteSel(0x3)) << "x and y written, z not";
  // Lane z has no definition behind it, so the copy neither writes nor reads it: the user's
  // selector 0, 1, 2, 4 becomes 0, 1, 4, 4.
  EXPECT_EQ(copy->Operand(1)->Selector(), MakeSelector(0, 1, 4, 4));
  EXPECT_TRUE(copy->TestFlag(kInstSpillCode));
  EXPECT_EQ(copy->SourceDef(1), y);
}

// The loop stops after the first round without a merge, so that round is counted too: a program
// with nothing to merge takes one, a program with a single removable move takes two.
TEST_F(HwCoalescing, AnIterationThatMergesNothingEndsTheLoop) {
  IrBlock* b = Block();
  IrInst* x = Def(b, 0xF);
  Use(b, {{x, kSelIdentity}});
  Coalesce();
  EXPECT_EQ(g->coalesceIterations, 1);
  g = NewTestGraphWithEntry(*context);
  b = Block();
  IrInst* src = Def(b, 0xF);
  IrInst* mov = Move(b, src);
  Gap(b);
  Use(b, {{mov, kSelIdentity}});
  const int32_t before = g->coalesceIterations;
  Coalesce();
  EXPECT_EQ(g->coalesceIterations - before, 2) << "one that merged, one that found nothing left";
}

// A coalesced move leaves the program with its group intact around it: removed from the end of a
// group, the member before it ends the group rather than join the next one to it.
TEST_F(HwCoalescing, ARemovedMoveLeavesItsGroupEndingWhereItEnded) {
  for (const bool last : {true, false}) {
    SCOPED_TRACE(last ? "the move ends its group" : "the move inside its group");
    g = NewTestGraphWithEntry(*context);
    IrBlock* b = Block();
    IrInst* src = Def(b, 0x8);
    IrInst* first = Def(b, 0x7);
    IrInst* mov = Move(b, src);
    // The move is built with a full mask and then narrowed to w, so that together with the xyz
    // write before it the group covers four different components.
    mov->ops[0].SetSelector(WriteSel(0x8));
    IrInst* third = last ? nullptr : Def(b, 0x1);
    if (last) Group({first, mov});
    else Group({first, mov, third});
    IrInst* next = Def(b, 0x7, {{first, kSelIdentity}});
    Gap(b);
    Use(b, {{mov, MakeSelector(4, 4, 4, 3)}, {next, kSelIdentity}, {third ? third : first, kX}});
    // Runs the complete allocation instead of coalescing alone, since the check is on the final
    // list, from which the move must be gone.
    Allocate();
    ASSERT_FALSE(mov->TestFlag(kInstLinked)) << "the move is coalesced away";
    ASSERT_NE(first->NextInst(), mov);
    EXPECT_EQ(IrInst::GroupTail(first), last ? first : third);
    EXPECT_FALSE(IrInst::IsInGroupOf(next, first)) << "the next group stays a group of its own";
    EXPECT_FALSE(next->TestFlag(kInstGroupNext));
  }
}

// ---- clause legalisation ----

using HwClauses = HwAllocFixture;

// A written component costs one slot here. The 30th full group still fits with 116 + 4 + 5 = 125,
// and so does the two-component group after it; the last one would pass the limit and has to open
// a clause.
TEST_F(HwClauses, AClauseTakesAGroupWhileSlotsPlusFiveStayBelow128) {
  IrBlock* b = Block();
  std::vector<IrInst*> groups;
  for (int k = 0; k < 30; ++k) groups.push_back(Def(b, 0xF));  // 120 slots
  groups[0]->SetFlag(kInstGroupHead);
  IrInst* two = Def(b, 0x3);
  IrInst* four = Def(b, 0xF);
  Use(b, {{two, kXY}, {four, kX}});
  // Called without an assigner, which is enough for a program whose values carry no
  // clause-temporary class.
  target.LegaliseAluClauses(g, nullptr, 0, 0);
  EXPECT_FALSE(two->TestFlag(kInstGroupHead)) << "120 + 2 + 5 = 127";
  EXPECT_TRUE(four->TestFlag(kInstGroupHead)) << "122 + 4 + 5 = 131";
  for (int k = 1; k < 30; ++k) EXPECT_FALSE(groups[size_t(k)]->TestFlag(kInstGroupHead));
}

// 1.0, 0.5, 0.0 and -1.0 need no literal word. Three other values need three words, rounded up to
// 2 slots, and five values still give 2, so the count does not grow past that.
TEST_F(HwClauses, InlineLiteralsTakeNoSlotAndTwoWordsShareOne) {
  struct Case {
    std::vector<float> values;
    uint32_t slots;
  };
  const Case cases[] = {{{1.0f, 0.5f, 0.0f}, 0}, {{2.0f, 3.0f, 5.0f}, 2}, {{2.0f, 3.0f, 5.0f, 7.0f, 9.0f}, 2}, {{-1.0f}, 0}};
  for (const Case& k : cases) {
    IrBlock* b = Block();
    std::vector<IrInst*> literals, members;
    for (float value : k.values) {
      IrInst* lit = Make(b, kHwOpLiteral, 56, nextValue++, 0x1);
      // Has to be set for the value to count: a literal without known components takes no slot by
      // itself, as the shared zero further down shows.
      lit->classData[0] = 1;  // component x holds a known literal
      auto* words = reinterpret_cast<LiteralWords*>(lit->classData);
      words->pairs[0].kind = kLitFloat;
      // Copies the bit pattern of the float into the integer word without converting the value.
      std::memcpy(&words->pairs[0].value, &value, 4);
      literals.push_back(lit);
    }
    for (IrInst* lit : literals) members.push_back(Def(b, 0x1, {{lit, kX}}));
    Group(members);
    IrInst* head = members[0];
    EXPECT_EQ(GroupLiteralSlots(head, *context), k.slots) << k.values.size() << " literals";
  }
  // The graph's shared zero knows no components but still takes a literal word of its group.
  IrBlock* b = Block();
  IrInst* zero = g->regTable->LiteralDefFor(kRegTypeLiteral, g->regTable->NextLiteralNumber());
  IrInst* reader = Def(b, 0x1, {{zero, kX}});
  EXPECT_EQ(GroupLiteralSlots(reader, *context), 0u) << "an unknown literal of its own";
  // The same instruction is counted differently as soon as the graph names its register as the
  // shared zero, so the check has to go by identity and not by the known components.
  g->zeroLiteral = zero->OperandReg(0);
  EXPECT_EQ(GroupLiteralSlots(reader, *context), 1u);
}

// The expectations build on each other: the single written component counts 1, then 3 once the
// target stops using four-lane ranges, then 4 when the scalar flag is replaced by unit class 3.
// The target stays in its third-generation setting for the last one.
TEST_F(HwClauses, SlotCountsOfTheOpcodeKinds) {
  IrBlock* b = Block();
  IrInst* one = Def(b, 0x1);
  rows[kTestOpAlu].flags |= kHwScalarLane;
  EXPECT_EQ(AluSlotCount(one, target, *context), 1u) << "four-lane targets count components";
  target.fourLanes = false;
  EXPECT_EQ(AluSlotCount(one, target, *context), 3u) << "third generation: scalar-lane-only counts 3";
  rows[kTestOpAlu].flags &= ~kHwScalarLane;
  rows[kTestOpAlu].unitClass = 3;
  EXPECT_EQ(AluSlotCount(one, target, *context), 4u) << "dot product";
}

// A fetch run takes 16 groups. The first one opens it because an ALU clause stands before, and
// index 16, the 17th, opens the next; the 15 between them must stay without the flag.
TEST_F(HwClauses, TheSeventeenthFetchGroupRestartsTheFetchRun) {
  IrBlock* b = Block();
  IrInst* alu = Def(b, 0x1);
  alu->SetFlag(kInstGroupHead);
  std::vector<IrInst*> fetches;
  for (int k = 0; k < 17; ++k) fetches.push_back(Def(b, 0x1, {{alu, kX}}, kHwOpFetch));
  Use(b, {{fetches.back(), kX}});
  target.LegaliseAluClauses(g, nullptr, 0, 0);
  for (int k = 0; k < 17; ++k)
    EXPECT_EQ(fetches[size_t(k)]->TestFlag(kInstGroupHead), k == 0 || k == 16) << "fetch group " << k + 1;
}

// The barrier and the fetch it reads are chained together, and the fetch has already opened the
// run. Whether the barrier then needs a clause of its own depends on the mark of the fetch alone,
// so the two blocks are otherwise the same.
TEST_F(HwClauses, ABarrierReadingTheMarkedReloadAtItsGroupsHeadStartsAClause) {
  constexpr uint32_t kTestOpBarrier = 122;
  // This opcode number is also the literal opcode of the fixture, so its old descriptor bits are
  // cleared before it is turned into a barrier.
  std::memset(context->opcodeTable[kTestOpBarrier]->flags, 0, 8);
  context->opcodeTable[kTestOpBarrier]->SetFlag(kFb5, 0x02);
  context->opcodeTable[kHwOpFetch]->SetFlag(kFb3, 0x02);  // a flagged read, like a scratch read
  struct Case {
    IrInst* reload;
    IrInst* barrier;
  };
  std::vector<Case> cases;
  for (bool marked : {true, false}) {
    IrBlock* b = Block();
    IrInst* alu = Def(b, 0x1);
    alu->SetFlag(kInstGroupHead);
    IrInst* reload = Def(b, 0xF, {{alu, kX}}, kHwOpFetch);
    if (marked) reload->SetFlag(kInstMarkedB40);
    IrInst* barrier = Def(b, 0x1, {{reload, kX}}, kTestOpBarrier);
    ASSERT_TRUE(barrier->IsGroupBarrier());
    Group({reload, barrier});
    IrInst* next = Def(b, 0x1, {{barrier, kX}}, kHwOpFetch);
    Use(b, {{next, kX}});
    cases.push_back({reload, barrier});
  }
  // One call walks both blocks. The first case holds the marked reload, the second the unmarked
  // read.
  target.LegaliseAluClauses(g, nullptr, 0, 0);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k == 0 ? "marked reload" : "unmarked read");
    EXPECT_TRUE(cases[k].reload->TestFlag(kInstGroupHead)) << "the fetch run's first group";
    EXPECT_EQ(cases[k].barrier->TestFlag(kInstGroupHead), k == 0);
  }
}

// A value in a clause-temporary class is good for the next group only. A reader further away
// forces it into an ordinary new value, and the number of such new values is what the call
// returns.
TEST_F(HwClauses, AClauseTemporaryReadTwoGroupsLaterGetsANewValue) {
  IrBlock* b = Block();
  IrInst* t = Def(b, 0x1);
  t->SetFlag(kInstGroupHead);
  IrInst* next = Def(b, 0x1, {{t, kX}});
  IrInst* later = Def(b, 0x1, {{t, kX}});
  Use(b, {{next, kX}, {later, kX}});
  RegAssigner* a = Analyse();
  // Analyse has to come first, because the class table is indexed by the value numbers it hands
  // out.
  g->classTable[ValueOf(t)] = 3;
  const int32_t before = ValueOf(t);
  // Read by the very next group only: it keeps its class.
  later->Operand(1)->def = next;
  EXPECT_EQ(target.LegaliseAluClauses(g, a, 0, 0), 0);
  EXPECT_EQ(ValueOf(t), before);
  later->Operand(1)->def = t;
  EXPECT_EQ(target.LegaliseAluClauses(g, a, 0, 0), 1);
  EXPECT_NE(ValueOf(t), before);
}

// Counts backwards from the given instruction. Indices 0 to 127 are 128 instructions, so the
// clause is full; with a head at index 10 the count ends after 118.
TEST_F(HwClauses, AClauseIsFullAt128InstructionsUnlessAHeadComesFirst) {
  IrBlock* b = Block();
  std::vector<IrInst*> v;
  for (int k = 0; k < 130; ++k) v.push_back(Def(b, 0x1));
  EXPECT_TRUE(target.ClauseIsFull(v[127]));
  v[10]->SetFlag(kInstGroupHead);
  EXPECT_FALSE(target.ClauseIsFull(v[127]));
  EXPECT_FALSE(target.ClauseIsFull(v[5]));
  // Each group is counted from its head forward: the 128th member ends the walk even when a later
  // member of its group opens a clause.
  v[10]->ClearFlag(kInstGroupHead);
  Group({v[0], v[1]});
  // From index 128 back to 2 there are 127 instructions, so v[0] is the 128th and the clause is
  // full before v[1] is looked at. From index 127 the count is one lower at v[0], and the head on
  // v[1] then ends the walk.
  v[1]->SetFlag(kInstGroupHead);
  EXPECT_TRUE(target.ClauseIsFull(v[128]));
  EXPECT_FALSE(target.ClauseIsFull(v[127]));
}

// The move reads x and y through a chained value, and the two components come from different
// definitions. Checking the register of the last write alone would miss that x is somewhere else.
TEST_F(HwClauses, AMoveIsRedundantOnlyWhenEveryComponentSitsInItsRegister) {
  IrBlock* b = Block();
  IrInst* x = Def(b, 0x1);
  IrInst* y = Def(b, 0x2);
  y->SetTrailingSource(x, true);
  IrInst* mov = Move(b, y, kXY);
  Use(b, {{mov, kXY}});
  Analyse();
  // Stands in for an allocation: the value numbers come from Analyse, and the registers are then
  // written into the table by hand.
  g->physRegTable[ValueOf(x)] = 4;
  g->physRegTable[ValueOf(y)] = 4;
  g->physRegTable[ValueOf(mov)] = 4;
  EXPECT_TRUE(target.IsRedundantMove(mov, g));
  g->physRegTable[ValueOf(x)] = 5;
  EXPECT_FALSE(target.IsRedundantMove(mov, g)) << "x came from another register";
}

// The seven marked reads name six values. The repeated one must reuse its copy, and the new group
// of copies goes in front of the readers and takes over their clause head.
TEST_F(HwClauses, MarkedReadsOfAFullGroupAreCopiedWithoutOverrunningTheTable) {
  IrBlock* b = Block();
  std::vector<IrInst*> defs;
  for (int k = 0; k < 6; ++k) defs.push_back(Def(b, 0x1));
  // Five lanes reading six different values, the last one twice.
  IrInst* m1 = Def(b, 0x1, {{defs[0], kX}, {defs[1], kX}, {defs[2], kX}});
  IrInst* m2 = Def(b, 0x1, {{defs[3], kX}, {defs[4], kX}, {defs[5], kX}});
  IrInst* m3 = Def(b, 0x1, {{defs[5], kX}});
  Group({m1, m2, m3});
  m1->SetFlag(kInstGroupHead);
  // This modifier bit is what selects an operand for copying. It is set on the reads themselves,
  // after the group is chained.
  for (IrInst* m : {m1, m2, m3})
    for (uint32_t s = 1; s <= m->sourceCount; ++s) m->Operand(s)->modifiers |= 0x4;
  Use(b, {{m1, kX}, {m2, kX}, {m3, kX}});
  EXPECT_EQ(IrInst::CopyPreviousGroupReads(m1, *context), 6u);
  EXPECT_EQ(m3->SourceDef(1), m2->SourceDef(3)) << "one copy per value and mask";
  IrInst* firstCopy = m1->SourceDef(1);
  EXPECT_TRUE(firstCopy->TestFlag(kInstGroupHead)) << "the copies open the clause";
  EXPECT_FALSE(m1->TestFlag(kInstGroupHead));
  EXPECT_EQ(IrInst::GroupTailRaw(firstCopy)->NextInst(), m1) << "the copies form one group before the readers";
  // More distinct marked reads than five lanes can hold is malformed: a clear error, no overrun.
  std::vector<IrInst*> values, wide;
  for (int k = 0; k < 18; ++k) values.push_back(Def(b, 0x1));
  // Six members with three sources each give 18 different reads, while five lanes of three sources
  // hold 15.
  for (size_t k = 0; k < 6; ++k) wide.push_back(Def(b, 0x1, {{values[3 * k], kX}, {values[3 * k + 1], kX}, {values[3 * k + 2], kX}}));
  Group(wide);
  for (IrInst* m : wide)
    for (uint32_t s = 1; s <= m->sourceCount; ++s) m->Operand(s)->modifiers |= 0x4;
  EXPECT_TRUE(Exits([&] { IrInst::CopyPreviousGroupReads(wide[0], *context); }));
  // The failure has to arrive as a result code of the context and not just as an exit.
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
}

// A loaded index is of use within its clause. If a read of it opens a new clause, the read is
// carried out at the end of the loading clause instead, either by a new move or, when the reader
// is a move already, by relocating that move.
TEST_F(HwClauses, IndexReadsOpeningANewClauseMoveToTheEndOfTheClauseThatLoadedTheIndex) {
  enum Reader { kAlu, kMove };
  struct Case {
    Reader reader;
    uint32_t selector;
    bool clauseHead, readBefore, moved;
  };
  const Case cases[] = {
      {kAlu, kX, true, false, true},     // copied into a move at the end of the loading clause
      {kMove, kX, true, false, true},    // the move itself leaves the new clause
      {kAlu, kX, false, false, false},   // same clause: the index register still holds it
      {kAlu, kX, true, true, false},     // the loading clause already read it
      {kAlu, 0x02020202u, true, false, false},  // z has no counter
  };
  for (const Case& k : cases) {
    // Resets the entire fixture, because a case changes flags, clause heads and the list order of
    // its program.
    TearDown();
    SetUp();
    IrBlock* b = Block();
    IrInst* base = Def(b, 0x1);
    base->SetFlag(kInstGroupHead);
    IrInst* load = Def(b, 0x1, {{base, kX}}, kHwOpIndexLoad);
    // Reads the index once before the new clause starts, which is the condition of the case where
    // nothing moves.
    if (k.readBefore) Use(b, {{load, kX}});
    IrInst* lead = Def(b, 0x1);
    IrInst* reader = k.reader == kMove ? Move(b, load, k.selector) : Def(b, 0x1, {{load, k.selector}});
    // The reader is the second member of its group, so a case that moves it also shows whether the
    // group before it is closed properly.
    Group({lead, reader});
    if (k.clauseHead) lead->SetFlag(kInstGroupHead);
    // Marks the read as forwarded. When a new move takes over the read of the index, this bit has
    // to travel to the move and disappear from the reader.
    reader->Operand(1)->modifiers |= 0x8;
    Use(b, {{reader, kX}, {lead, kX}});
    RegAssigner* a = Analyse();
    const int32_t created = target.LegaliseAluClauses(g, a, 0, 0);
    SCOPED_TRACE(testing::Message() << "reader " << k.reader << " selector " << std::hex << k.selector);
    EXPECT_TRUE(lead->TestFlag(kInstGroupHead) == k.clauseHead);
    if (!k.moved) {
      EXPECT_EQ(created, 0);
      EXPECT_EQ(reader->SourceDef(1), load);
      EXPECT_EQ(reader->NextInst() == lead || reader->PrevInst() == lead, true);
      continue;
    }
    IrInst* placed = k.reader == kMove ? reader : reader->SourceDef(1);
    ASSERT_NE(placed, load);
    EXPECT_EQ(placed->SourceDef(1), load);
    EXPECT_EQ(placed->NextInst(), lead) << "at the end of the loading clause, before the new one";
    EXPECT_FALSE(placed->TestFlag(kInstGroupNext));
    EXPECT_FALSE(placed->TestFlag(kInstGroupHead));
    // With the reader gone from the group, the remaining member would chain into the instruction
    // after it if its flag stayed set.
    EXPECT_EQ(lead->TestFlag(kInstGroupNext), k.reader == kAlu) << "a moved reader leaves the new clause's group";
    if (k.reader == kAlu) {
      // A new move defines one new value, which the call reports so that the caller knows the
      // numbering has grown.
      EXPECT_EQ(created, 1);
      EXPECT_EQ(placed->Opcode(), 48u);
      // The reader uses x only, so the new move writes x and leaves y alone.
      EXPECT_TRUE(placed->DestWritesComponent(0));
      EXPECT_FALSE(placed->DestWritesComponent(1));
      EXPECT_EQ(placed->Operand(1)->selector[0], 0u);
      EXPECT_TRUE(placed->Operand(1)->modifiers & 0x8) << "the forwarded mark goes with the read";
      EXPECT_FALSE(reader->Operand(1)->modifiers & 0x8);
      EXPECT_EQ(reader->NextInst() == lead || reader->PrevInst() == lead, true) << "the reader stays in its clause";
    }
  }
}

// Constant reads go through a lock of their own clause after allocation opened clauses the
// scheduler did not.
struct HwClauseLocks : HwAllocFixture {
  static constexpr uint32_t kOpConstRead = 123, kOpLock = 181;
  // The two opcodes get an empty descriptor and hardware row on top of the base setup, so the
  // tests depend only on the opcode numbers and the operand types.
  void SetUp() override {
    HwAllocFixture::SetUp();
    for (uint32_t op : {kOpConstRead, kOpLock}) {
      std::memset(context->opcodeTable[op]->flags, 0, 8);
      rows[op].flags = 0;
      rows[op].unitClass = 0;
    }
  }
  // Slot, buffer and first constant are the parts the tests vary. The four words describe what the
  // lock covers, and a copy of the lock has to repeat them exactly.
  IrInst* Lock(IrBlock* b, int32_t slot, uint32_t buffer, uint32_t first) {
    IrInst* l = Make(b, kOpLock, 76, slot, 0xF);
    l->classData[0] = 16, l->classData[1] = buffer, l->classData[2] = first, l->classData[3] = 1;
    return l;
  }
  IrInst* ConstRead(IrBlock* b, IrInst* lock, int32_t constant) {
    IrInst* r = Make(b, kOpConstRead, 74, constant, 0xF);
    // The constant's number is kept in allocValue as well as in the operand, and the tests check
    // that a copied read still has it.
    r->allocValue = constant;
    Read(r, lock, kSelIdentity);
    return r;
  }
  // Analyses the program as it stands at the call, so blocks, groups and clause heads must be
  // complete by then.
  int32_t Legalise() { return target.LegaliseAluClauses(g, Analyse(), 0, 0); }
  // Follows the chain flags backwards without regard to clause heads, which makes instructions
  // inserted at the front of a group visible.
  static IrInst* GroupStart(IrInst* m) {
    while (m->PrevInst() && m->PrevInst()->TestFlag(kInstGroupNext)) m = m->PrevInst();
    return m;
  }
};

// A lock serves the reads of its own clause. A read that ends up in a later clause gets a copy of
// both the constant read and the lock, and if the original lock then has no reader left in its
// clause, it is removed.
TEST_F(HwClauseLocks, AReadInANewClauseGoesThroughACopyOfItsLockPlacedInItsGroup) {
  struct Case {
    bool readerInFirstClause, secondIsClauseHead;
  };
  for (const Case& k : {Case{true, true}, Case{false, true}, Case{true, false}}) {
    TearDown();
    SetUp();
    SCOPED_TRACE(testing::Message() << "first clause reads " << k.readerInFirstClause << ", head " << k.secondIsClauseHead);
    IrBlock* b = Block();
    IrInst* lock = Lock(b, 1, 3, 16);
    lock->SetFlag(kInstGroupHead);
    IrInst* read = ConstRead(b, lock, 21);
    IrInst* first = Def(b, 0x1, {{read, kX}});
    // Drops the read by cutting the source count, so the first clause keeps its three members but
    // nobody in it uses the constant.
    if (!k.readerInFirstClause) first->sourceCount = 0;
    Group({lock, read, first});
    IrInst* second = Def(b, 0x1, {{read, kY}});
    if (k.secondIsClauseHead) second->SetFlag(kInstGroupHead);
    Use(b, {{first, kX}, {second, kX}});
    Legalise();
    if (!k.secondIsClauseHead) {
      EXPECT_EQ(second->SourceDef(1), read) << "one clause: its lock serves every read";
      continue;
    }
    IrInst* copy = second->SourceDef(1);
    ASSERT_NE(copy, read);
    EXPECT_EQ(copy->OperandRegType(0), 74);
    EXPECT_EQ(copy->allocValue, 21);
    EXPECT_EQ(copy->Operand(1)->Selector(), read->Operand(1)->Selector());
    IrInst* copiedLock = copy->SourceDef(1);
    ASSERT_NE(copiedLock, lock);
    EXPECT_TRUE(copiedLock->IsOpcode181WithOri());
    EXPECT_EQ(copiedLock->ops[0].number, 1);
    for (uint32_t w = 0; w < 4; ++w) EXPECT_EQ(copiedLock->classData[w], lock->classData[w]) << "word " << w;
    // The lock comes before the read that depends on it, and both before the reader, so the clause
    // head moves from the reader to the lock.
    EXPECT_EQ(GroupStart(second), copiedLock) << "the copies join the reader's group, the lock first";
    EXPECT_TRUE(copiedLock->TestFlag(kInstGroupHead)) << "and the clause opens with them";
    EXPECT_FALSE(second->TestFlag(kInstGroupHead));
    EXPECT_EQ(read->SourceDef(1), lock);
    EXPECT_EQ(lock->TestFlag(kInstLinked), k.readerInFirstClause)
        << "a lock that no read of its own clause used goes at the next clause";
  }
}

// Two readers in one new clause need the constant just once. The clause after it already has slot
// 0 locked for buffer 5, so the read of buffer 2 cannot be moved under that lock and stays
// unchanged.
TEST_F(HwClauseLocks, ReadsOfOneLineInANewClauseShareOneCopyAndALockForAnotherLineIsLeftAlone) {
  IrBlock* b = Block();
  IrInst* lock = Lock(b, 0, 2, 0);
  lock->SetFlag(kInstGroupHead);
  IrInst* read = ConstRead(b, lock, 4);
  IrInst* first = Def(b, 0x1, {{read, kX}});
  Group({lock, read, first});
  IrInst* a = Def(b, 0x1, {{read, kX}});
  a->SetFlag(kInstGroupHead);
  IrInst* c = Def(b, 0x1, {{read, kY}});
  Group({a, c});
  // The next clause's own lock of slot 0 covers another buffer: a read through the older lock
  // would name the wrong constant if it were rebound, so it keeps its lock.
  IrInst* other = Lock(b, 0, 5, 0);
  other->SetFlag(kInstGroupHead);
  IrInst* otherRead = ConstRead(b, other, 4);
  IrInst* d = Def(b, 0x1, {{otherRead, kX}, {read, kX}});
  Group({other, otherRead, d});
  Use(b, {{first, kX}, {a, kX}, {c, kX}, {d, kX}});
  Legalise();
  ASSERT_NE(a->SourceDef(1), read);
  EXPECT_EQ(c->SourceDef(1), a->SourceDef(1)) << "one copy per constant and clause";
  EXPECT_EQ(d->SourceDef(1), otherRead);
  EXPECT_EQ(d->SourceDef(2), read);
  EXPECT_TRUE(other->TestFlag(kInstLinked));
}

// ---- spill code ----

constexpr uint32_t kOpScratchRead = 176;
// Takes the stored value as source 1 and the slot as source 2. The slot's number is word 1 of the
// instruction that defines source 2, and the tests compare slots by that word.
constexpr uint32_t kOpScratchStore = 177;
constexpr uint32_t kIrOpExport272 = 272;
constexpr uint32_t kIrOpPixelExport = 47;

// Sets up what the allocation driver would provide for one spill attempt and runs the insertion
// alone, so the inserted loads and stores can be examined before registers are assigned.
struct HwSpill : HwAllocFixture {
  RegAssigner* a = nullptr;
  // The driver's spill tables, then the assigner of one attempt with the given values spilled.
  void Spill(std::vector<IrInst*> spilled) {
    a = Analyse();
    // A set bit is a free slot, so the table starts with all bits set.
    g->spareSlots = BitVector::Create(kSpillSlotCount, context->ShaderArena());
    std::memset(g->spareSlots->words, 0xFF, g->spareSlots->wordCount * sizeof(uint32_t));
    // One entry per slot and component, at slot * 4 + component, empty at the start.
    g->spillReloads = static_cast<IrInst**>(context->ShaderArena()->AllocZeroed(kSpillSlotCount * 4, sizeof(IrInst*)));
    // The values to spill are named by their value numbers, so this has to follow the analysis.
    for (IrInst* d : spilled) a->spillSet->Set(uint32_t(ValueOf(d)));
    target.InsertSpillCode(g, a);
  }
  // Skips unlinked instructions, since a removed definition may still be in the list, and keeps
  // list order, so index 0 is the earliest.
  std::vector<IrInst*> All(IrBlock* b, uint32_t opcode) {
    std::vector<IrInst*> out;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked) && i->Opcode() == opcode) out.push_back(i);
    return out;
  }
  // Two groups that do not touch the spilled value, so its readers are past the recent groups.
  void Distance(IrBlock* b) {
    Def(b, 0x1);
    Def(b, 0x1);
  }
};

// The three members belong to one group and need x at the same moment, so a single load in front
// of the group is enough; more would only add register pressure.
TEST_F(HwSpill, MembersOfOneGroupReadingOneComponentShareOneReload) {
  IrBlock* b = Block();
  IrInst* v = Def(b, 0xF);
  Distance(b);
  IrInst* m1 = Def(b, 0x1, {{v, kX}});
  IrInst* m2 = Def(b, 0x1, {{v, kX}});
  IrInst* m3 = Def(b, 0x1, {{v, kX}});
  Group({m1, m2, m3});
  Use(b, {{m1, kX}, {m2, kX}, {m3, kX}});
  Spill({v});
  auto reloads = All(b, kOpScratchRead);
  ASSERT_EQ(reloads.size(), 1u);
  EXPECT_EQ(reloads[0]->NextInst(), m1) << "in front of the reading group";
  for (IrInst* m : {m1, m2, m3}) EXPECT_EQ(m->SourceDef(1), reloads[0]);
  auto stores = All(b, kOpScratchStore);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->PrevInst(), v) << "right after the defining group";
  EXPECT_EQ(stores[0]->SourceDef(1), v);
  EXPECT_EQ(stores[0]->SourceDef(2), reloads[0]->SourceDef(2)) << "one slot for both";
  EXPECT_TRUE(v->TestFlag(kInstSpillCode)) << "the next attempt keeps it in a register";
}

// A full-width reload is followed by moves that pick out what is read, here x and then y, written
// to one value. With the feature bit set, the reload itself is narrowed to those components and
// the reader uses it directly.
TEST_F(HwSpill, TwoComponentsGiveOneReloadAndTwoPicksOrOneWiderReload) {
  for (bool oneComponent : {false, true}) {
    SCOPED_TRACE(oneComponent ? "reloads write only what is read" : "reloads write all four");
    g = NewTestGraphWithEntry(*context);
    // The target outlives the graph of a loop round, so the word is written in both directions
    // instead of only being set.
    target.featureWord = oneComponent ? 0x8000000 : 0;
    IrBlock* b = Block();
    IrInst* v = Def(b, 0xF);
    Distance(b);
    IrInst* m = Def(b, 0x1, {{v, kXY}});
    Use(b, {{m, kX}});
    Spill({v});
    auto reloads = All(b, kOpScratchRead);
    ASSERT_EQ(reloads.size(), 1u);
    auto picks = All(b, kTestOpMove);
    if (oneComponent) {
      EXPECT_TRUE(picks.empty());
      EXPECT_EQ(reloads[0]->ops[0].Selector(), WriteSel(0x3));
      EXPECT_EQ(m->SourceDef(1), reloads[0]);
      continue;
    }
    ASSERT_EQ(picks.size(), 2u);
    EXPECT_EQ(picks[0]->ops[0].Selector(), WriteSel(0x1));
    EXPECT_EQ(picks[1]->ops[0].Selector(), WriteSel(0x2));
    EXPECT_EQ(picks[1]->TrailingSourceDef(), picks[0]) << "chained as partial writes";
    EXPECT_EQ(ValueOf(picks[0]), ValueOf(picks[1]));
    EXPECT_EQ(picks[0]->SourceDef(1), reloads[0]);
    // The last pick is the one to read: it writes y and takes x from the pick it is chained to.
    EXPECT_EQ(m->SourceDef(1), picks[1]);
  }
}

// A phi has no point of its own where its value could be stored. The store therefore goes behind
// the definition in each arm, and both write the slot from which the join reloads.
TEST_F(HwSpill, ASpilledPhiIsStoredAtEachIncomingDefinition) {
  IrBlock* left = Block();
  IrBlock* right = Block();
  IrBlock* join = Block();
  IrBlock::AddSuccessor(left, join);
  IrBlock::AddSuccessor(right, join);
  IrInst* l = Def(left, 0xF);
  IrInst* r = Def(right, 0xF);
  IrInst* phi = Make(join, kIrOpPhi, 0, nextValue++, 0xF);
  // The sources follow the order in which the edges into the join were added: left first, then
  // right.
  Read(phi, l, kSelIdentity);
  Read(phi, r, kSelIdentity);
  Distance(join);
  IrInst* m = Def(join, 0x1, {{phi, kX}});
  Use(join, {{m, kX}});
  Spill({phi});
  ASSERT_EQ(All(join, kOpScratchRead).size(), 1u);
  EXPECT_TRUE(All(join, kOpScratchStore).empty()) << "not at the phi";
  for (IrBlock* in : {left, right}) {
    auto stores = All(in, kOpScratchStore);
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0]->SourceDef(1), in == left ? l : r);
  }
}

// The value to store is itself a phi, in a footer that holds two of them. A store right behind it
// would stand between the phis, so it is placed at the head of the following block instead.
TEST_F(HwSpill, AFooterPhiFeedingASpilledPhiIsStoredAtTheStartOfTheNextBlock) {
  IrBlock* left = Block();
  IrBlock* right = Block();
  // The footer is created without a header, since the test needs just its block kind and its place
  // in the graph.
  IrBlock* footer = IrBlock::New<IfFooterBlock>(*context, static_cast<IfHeaderBlock*>(nullptr));
  g->InsertBlockAfter(right, footer);
  IrBlock* next = Block();
  IrBlock* other = Block();
  IrBlock* join = Block();
  for (auto [from, to] : {std::pair{left, footer}, {right, footer}, {footer, next}, {next, join}, {other, join}})
    IrBlock::AddSuccessor(from, to);
  IrInst* in[4] = {Def(left, 0xF), Def(left, 0xF), Def(right, 0xF), Def(right, 0xF)};
  IrInst* p1 = Make(footer, kIrOpPhi, 0, nextValue++, 0xF);
  IrInst* p2 = Make(footer, kIrOpPhi, 0, nextValue++, 0xF);
  Read(p1, in[0], kSelIdentity);
  Read(p1, in[2], kSelIdentity);
  Read(p2, in[1], kSelIdentity);
  Read(p2, in[3], kSelIdentity);
  // Gives the next block an instruction of its own, so that the check can tell a store at the
  // start from one at the end.
  IrInst* n = Def(next, 0x1, {{p2, kX}});
  IrInst* x = Def(other, 0xF);
  IrInst* phi = Make(join, kIrOpPhi, 0, nextValue++, 0xF);
  Read(phi, p1, kSelIdentity);
  Read(phi, x, kSelIdentity);
  Distance(join);
  IrInst* m = Def(join, 0x1, {{phi, kX}});
  Use(join, {{m, kX}, {n, kX}});
  Spill({phi});
  EXPECT_TRUE(All(footer, kOpScratchStore).empty());
  EXPECT_EQ(p1->NextInst(), p2) << "the footer's phis stay together";
  auto stores = All(next, kOpScratchStore);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0]->SourceDef(1), p1);
  EXPECT_EQ(next->startMarker->NextInst(), stores[0]) << "the store opens the block";
  ASSERT_EQ(All(other, kOpScratchStore).size(), 1u);
  EXPECT_EQ(All(other, kOpScratchStore)[0]->SourceDef(1), x);
}

// A reloadable value can be computed again from base in front of a distant reader, which saves the
// slot. The original stays only if a reader close to it still takes it from its register.
TEST_F(HwSpill, AReloadableDefinitionIsRecomputedAndGoesWhenNothingElseNeedsIt) {
  for (bool nearReader : {false, true}) {
    SCOPED_TRACE(nearReader ? "also read by the next group" : "read only far away");
    g = NewTestGraphWithEntry(*context);
    context->opcodeTable[kTestOpAlu]->SetFlag(kFb0, 0x80);  // the new graph rebuilt the table
    IrBlock* b = Block();
    IrInst* base = Def(b, 0x1);
    IrInst* v = Def(b, 0x1, {{base, kX}});
    v->SetFlag(kInstReloadable);
    // Either way one group stands here, so the distance from v to the far reader is the same in
    // both rounds.
    IrInst* near = nearReader ? Def(b, 0x1, {{v, kX}}) : Def(b, 0x1);
    Def(b, 0x1);
    IrInst* far = Def(b, 0x1, {{v, kX}});
    // Keeps base live to the end, as the clone in front of the far reader reads it again.
    Use(b, {{far, kX}, {near, kX}, {base, kX}});
    Spill({v});
    EXPECT_TRUE(All(b, kOpScratchRead).empty());
    EXPECT_TRUE(All(b, kOpScratchStore).empty()) << "a recomputed value is never stored";
    IrInst* clone = far->SourceDef(1);
    ASSERT_NE(clone, v);
    EXPECT_EQ(clone->Opcode(), v->Opcode());
    EXPECT_EQ(clone->SourceDef(1), base);
    EXPECT_EQ(clone->NextInst(), far);
    EXPECT_FALSE(clone->TestFlag(kInstGroupHead)) << "joins the clause before it";
    EXPECT_TRUE(far->TestFlag(kInstGroupHead)) << "the reading ALU group behind it opens a clause";
    EXPECT_EQ(v->TestFlag(kInstLinked), nearReader);
  }
}

// The reader is in the next group and takes the value straight from its register. A slot or a
// store is set aside only when a reload needs it.
TEST_F(HwSpill, AValueReadOnlyNearItsDefinitionTakesNoSlotAndNoStore) {
  IrBlock* b = Block();
  IrInst* v = Def(b, 0xF);
  IrInst* m = Def(b, 0x1, {{v, kX}});
  Use(b, {{m, kX}});
  Spill({v});
  EXPECT_TRUE(All(b, kOpScratchRead).empty());
  EXPECT_TRUE(All(b, kOpScratchStore).empty());
  EXPECT_EQ(g->spareSlots->FindFirstSet(), 0) << "every slot still free";
  EXPECT_EQ(g->spillSlotCount, 0);
}

// Being read by the next group normally spares a value the reload. That does not hold if the value
// is written by a barrier which itself follows a barrier group, so only the first instruction
// differs between the two rounds.
TEST_F(HwSpill, AValueABarrierWritesBehindAnotherBarrierIsReloadedEvenForTheNextGroup) {
  constexpr uint32_t kTestOpBarrier = 122;
  for (bool behindBarrier : {false, true}) {
    SCOPED_TRACE(behindBarrier ? "behind a barrier group" : "behind an ALU group");
    g = NewTestGraphWithEntry(*context);
    std::memset(context->opcodeTable[kTestOpBarrier]->flags, 0, 8);
    // Repeated in each round, because a new graph rebuilds the opcode table and loses the change.
    context->opcodeTable[kTestOpBarrier]->SetFlag(kFb5, 0x02);
    IrBlock* b = Block();
    IrInst* first = behindBarrier ? Def(b, 0x1, {}, kTestOpBarrier) : Def(b, 0x1);
    IrInst* v = Def(b, 0xF, {}, kTestOpBarrier);
    v->SetFlag(kInstGroupHead);  // a barrier group of its own
    ASSERT_TRUE(v->IsGroupBarrier());
    ASSERT_EQ(first->IsGroupBarrier(), behindBarrier);
    ASSERT_EQ(IrInst::GroupHead(v), v);
    IrInst* m = Def(b, 0x1, {{v, kX}});
    Use(b, {{m, kX}, {first, kX}});
    Spill({v});
    auto reloads = All(b, kOpScratchRead);
    ASSERT_EQ(reloads.size(), behindBarrier ? 1u : 0u);
    EXPECT_EQ(All(b, kOpScratchStore).size(), reloads.size());
    if (behindBarrier) {
      EXPECT_EQ(m->SourceDef(1), reloads[0]);
      EXPECT_EQ(reloads[0]->NextInst(), m);
    } else {
      EXPECT_EQ(m->SourceDef(1), v) << "read straight from its register";
    }
  }
}

// Both values wait in memory at the same time, so sharing a slot would let the second store
// overwrite the first value.
TEST_F(HwSpill, OverlappingSpilledValuesKeepTheirOwnSlots) {
  IrBlock* b = Block();
  IrInst* v = Def(b, 0xF);
  IrInst* w = Def(b, 0xF);
  Distance(b);
  IrInst* m = Def(b, 0x1, {{v, kX}});
  IrInst* n = Def(b, 0x1, {{w, kX}});
  Use(b, {{m, kX}, {n, kX}});
  Spill({v, w});
  auto stores = All(b, kOpScratchStore);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_NE(stores[0]->SourceDef(2)->classData[1], stores[1]->SourceDef(2)->classData[1]);
  EXPECT_NE(m->SourceDef(1)->SourceDef(2), n->SourceDef(1)->SourceDef(2)) << "each reload reads its own slot";
  EXPECT_EQ(g->spillSlotCount, 2);
}

// A per-component interpreter of the test programs: by instruction before allocation, by register
// and scratch slot after it. Each definition adds its own seed to the components it reads.
struct Machine {
  using Vec = std::array<uint32_t, 4>;
  // The graph supplies the register assignment in register mode. Values, registers and slots start
  // empty and read as zero until something is written to them.
  ShaderGraph* g;
  bool byRegister;
  std::map<const IrInst*, Vec> values;
  std::map<int32_t, Vec> regs;
  std::map<uint32_t, Vec> slots;
  std::vector<Vec> outputs;

  Machine(ShaderGraph* graph, bool registers) : g(graph), byRegister(registers) {}
  // The one place where the modes differ for a read: by instruction a definition has storage of
  // its own, by register it shares whatever the allocator gave it, so a wrong assignment shows up
  // as a wrong output.
  Vec& Home(const IrInst* d) { return byRegister ? regs[g->AssignedRegister(d)] : values[d]; }
  uint32_t Read(const IrInst* i, uint32_t s, uint32_t p) {
    // Selectors from 4 upwards name no component, and such a lane reads as 0.
    const uint32_t k = i->Operand(s)->selector[p];
    return k < 4 ? Home(i->SourceDef(s))[k] : 0;
  }
  // One instruction's result, read before any member of its group writes.
  bool Eval(IrInst* i, Vec* r) {
    *r = Vec{};
    // A partial write keeps the components it does not touch. By instruction these come from the
    // trailing source; by register they are what the register held before.
    if (!byRegister) {
      if (const IrInst* t = i->TrailingSourceDef()) *r = values[t];
    } else if (i->defFlag) {
      *r = regs[g->AssignedRegister(i)];
    }
    switch (i->Opcode()) {
      case kTestOpAlu:
        for (uint32_t p = 0; p < 4; ++p)
          if (i->DestWritesComponent(p)) {
            (*r)[p] = i->classData[11];
            for (uint32_t s = 1; s <= i->sourceCount; ++s) (*r)[p] += Read(i, s, p);
          }
        return true;
      case kTestOpMove:
        for (uint32_t p = 0; p < 4; ++p)
          if (i->DestWritesComponent(p)) (*r)[p] = Read(i, 1, p);
        return true;
      case kOpScratchRead:
        for (uint32_t p = 0; p < 4; ++p)
          if (i->DestWritesComponent(p)) (*r)[p] = slots[i->SourceDef(2)->classData[1]][p];
        return true;
      case kOpScratchStore:
        for (uint32_t p = 0; p < 4; ++p) (*r)[p] = i->Operand(1)->selector[p] < 4 ? Read(i, 1, p) : 0;
        return true;
      case kTestOpRead:
        // Outputs are recorded at once and in program order, four lanes per source; there is
        // nothing left to commit.
        for (uint32_t s = 1; s <= i->sourceCount; ++s) outputs.push_back({Read(i, s, 0), Read(i, s, 1), Read(i, s, 2), Read(i, s, 3)});
        return false;
      default:
        return false;
    }
  }
  void Commit(IrInst* i, const Vec& r) {
    if (i->Opcode() == kOpScratchStore) {
      // Writes just the stored components, so that two values kept in different components of one
      // slot do not erase each other.
      for (uint32_t p = 0; p < 4; ++p)
        if (i->Operand(1)->selector[p] < 4) slots[i->SourceDef(2)->classData[1]][p] = r[p];
    } else if (!byRegister) {
      values[i] = r;
    } else {
      regs[g->AssignedRegister(i)] = r;
    }
  }
  // The blocks in list order, or only those of one path through the program.
  void Run(std::vector<IrBlock*> path = {}) {
    if (path.empty())
      for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) path.push_back(static_cast<IrBlock*>(n));
    for (IrBlock* b : path) {
      std::vector<std::pair<IrInst*, Vec>> pending;
      for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
        Vec r;
        if (i->TestFlag(kInstLinked) && Eval(i, &r)) pending.push_back({i, r});
        // Results are held back until the group's last member, or the block's last instruction,
        // has been evaluated. That gives the members the values from before the group.
        if (i->TestFlag(kInstGroupNext) && i->NextInst() != b->endMarker) continue;
        for (auto& [w, v] : pending) Commit(w, v);
        pending.clear();
      }
    }
  }
};

// The first two members need x and y, the third x and z. The chain is made once and extended by z,
// and because its last link carries the earlier components, the first two members may read that
// link as well.
TEST_F(HwSpill, MembersOfAGroupReadingOneSpilledValueShareOneChainOfPicksExtendedByWhatEachReads) {
  IrBlock* b = Block();
  IrInst* v = Def(b, 0xF);
  v->classData[11] = 10;
  Distance(b);
  IrInst* m1 = Def(b, 0x1, {{v, kXY}});
  IrInst* m2 = Def(b, 0x1, {{v, kXY}});
  IrInst* m3 = Def(b, 0x1, {{v, MakeSelector(0, 2, 4, 4)}});
  Group({m1, m2, m3});
  Use(b, {{m1, kX}, {m2, kX}, {m3, kX}});
  // Has to run before the spill code goes in, because the insertion rewrites the program in place.
  Machine before{g, false};
  before.Run();
  Spill({v});
  ASSERT_EQ(All(b, kOpScratchRead).size(), 1u);
  auto picks = All(b, kTestOpMove);
  ASSERT_EQ(picks.size(), 3u) << "x and y once for the first two members, z added for the third";
  for (size_t k = 1; k < picks.size(); ++k) {
    EXPECT_EQ(ValueOf(picks[k]), ValueOf(picks[0]));
    EXPECT_EQ(picks[k]->TrailingSourceDef(), picks[k - 1]);
  }
  EXPECT_EQ(picks[2]->ops[0].Selector(), WriteSel(0x4));
  for (IrInst* m : {m1, m2, m3}) EXPECT_EQ(m->SourceDef(1), picks[2]) << "every member reads the whole chain";
  Machine after{g, false};
  after.Run();
  EXPECT_EQ(after.outputs, before.outputs);
}

// The definition writes four components, but the group of three reads x, z and y, so its
// recomputation is cut down to 0x1 | 0x4 | 0x2 = 0x7. The group after it needs w and gets its own
// with mask 0x8.
TEST_F(HwSpill, ARecomputationComputesOnlyTheComponentsItsGroupReads) {
  target.capabilityFlags |= 0x8000;
  IrBlock* b = Block();
  IrInst* v = Def(b, 0xF);  // reads no register: recomputable wherever it is needed
  v->classData[11] = 10;
  Distance(b);
  IrInst* m1 = Def(b, 0x1, {{v, kX}});
  IrInst* m2 = Def(b, 0x4, {{v, MakeSelector(4, 4, 2, 4)}});
  IrInst* m3 = Def(b, 0x1, {{v, MakeSelector(1, 4, 4, 4)}});
  Group({m1, m2, m3});
  IrInst* n = Def(b, 0x1, {{v, MakeSelector(3, 4, 4, 4)}});
  Use(b, {{m1, kX}, {m2, MakeSelector(2, 2, 2, 2)}, {m3, kX}, {n, kX}});
  // Sets the reloadable flag by the graph's own rule instead of by hand; the definition qualifies
  // because it has no register sources.
  g->MarkReloadableGroups();
  ASSERT_TRUE(v->TestFlag(kInstReloadable));
  Machine before{g, false};
  before.Run();
  Spill({v});
  EXPECT_TRUE(All(b, kOpScratchStore).empty());
  IrInst* clone = m1->SourceDef(1);
  ASSERT_NE(clone, v);
  EXPECT_EQ(m2->SourceDef(1), clone) << "one recomputation for the group";
  EXPECT_EQ(m3->SourceDef(1), clone);
  EXPECT_EQ(clone->ops[0].Selector(), WriteSel(0x7)) << "x, y and z: what the three members read";
  IrInst* late = n->SourceDef(1);
  ASSERT_NE(late, clone);
  ASSERT_NE(late, v);
  EXPECT_EQ(late->ops[0].Selector(), WriteSel(0x8)) << "the next group's own recomputation, of w alone";
  EXPECT_FALSE(v->TestFlag(kInstLinked)) << "no reader needs the definition itself";
  Machine after{g, false};
  after.Run();
  EXPECT_EQ(after.outputs, before.outputs);
}

// Two spilled values written in one group can share a slot if their masks are disjoint: 0x1 and
// 0x2 give a single store of 0x3. Masks 0x3 and 0x2 both hold y, so the two stores and two slots
// remain.
TEST_F(HwSpill, AStoreJoinsTheNextStoreWhenTheirComponentsDoNotMeetAndOtherwiseGoesThroughACopy) {
  struct Row {
    uint32_t first, second;
    bool merged;
  };
  for (const Row& row : {Row{0x1, 0x2, true}, Row{0x3, 0xC, true}, Row{0x3, 0x2, false}}) {
    SCOPED_TRACE(testing::Message() << "masks " << row.first << " and " << row.second);
    g = NewTestGraphWithEntry(*context);
    // Set again after the graph is replaced; the assertion makes sure the option counts before
    // anything is concluded from the stores.
    context->SetOption(124);
    ASSERT_TRUE(context->OptionOn(124));
    IrBlock* b = Block();
    IrInst* v = Def(b, row.first);
    IrInst* w = Def(b, row.second);
    v->classData[11] = 10;
    w->classData[11] = 20;
    Group({v, w});
    Distance(b);
    uint8_t sel[2][4];
    for (uint32_t p = 0; p < 4; ++p) {
      // Readers select just the components the value has, since the others are undefined and would
      // make the comparison of outputs meaningless.
      sel[0][p] = (row.first >> p & 1) ? uint8_t(p) : 4;
      sel[1][p] = (row.second >> p & 1) ? uint8_t(p) : 4;
    }
    IrInst* m = Def(b, 0xF, {{v, MakeSelector(sel[0][0], sel[0][1], sel[0][2], sel[0][3])}});
    IrInst* n = Def(b, 0xF, {{w, MakeSelector(sel[1][0], sel[1][1], sel[1][2], sel[1][3])}});
    Use(b, {{m, kSelIdentity}, {n, kSelIdentity}});
    Machine before{g, false};
    before.Run();
    Spill({v, w});
    auto stores = All(b, kOpScratchStore);
    ASSERT_EQ(stores.size(), row.merged ? 1u : 2u);
    int used = 0;
    // Looks at the first four slots, where a cleared bit is a slot in use.
    for (uint32_t k = 0; k < 4; ++k) used += g->spareSlots->Test(k) ? 0 : 1;
    EXPECT_EQ(used, row.merged ? 1 : 2) << "a merged value gives its own slot back";
    for (IrInst* s : stores) {
      IrInst* source = s->SourceDef(1);
      EXPECT_NE(source, v) << "stores read a copy of their own";
      EXPECT_NE(source, w);
      EXPECT_EQ(source->Opcode(), kTestOpMove);
      EXPECT_EQ(source->NextInst(), s);
    }
    auto reloads = All(b, kOpScratchRead);
    ASSERT_EQ(reloads.size(), 2u);
    if (row.merged) {
      EXPECT_EQ(stores[0]->ops[0].Selector(), WriteSel(row.first | row.second));
      // Any slot would do, so the number is taken from the store and the reloads are compared with
      // it.
      const uint32_t slot = stores[0]->SourceDef(2)->classData[1];
      for (IrInst* r : reloads) EXPECT_EQ(r->SourceDef(2)->classData[1], slot) << "both read the merged slot";
      // The reload table names each value's slot load for the components the value holds.
      for (uint32_t p = 0; p < 4; ++p) {
        IrInst* entry = g->spillReloads[slot * 4 + p];
        if (!((row.first | row.second) >> p & 1)) {
          EXPECT_EQ(entry, nullptr);
          continue;
        }
        EXPECT_TRUE(entry == reloads[0]->SourceDef(2) || entry == reloads[1]->SourceDef(2));
        // Neighbouring components of the same value must have the same entry. For masks 0x3 and
        // 0xC that pairs x with y and z with w, but not y with z.
        if (p && ((row.first >> p & 1) == (row.first >> (p - 1) & 1)) && ((row.first | row.second) >> (p - 1) & 1)) {
          EXPECT_EQ(entry, g->spillReloads[slot * 4 + p - 1]);
        }
      }
      // The slot number is shared, but each value has its own instruction that loads it.
      EXPECT_NE(reloads[0]->SourceDef(2), reloads[1]->SourceDef(2));
    }
    Machine after{g, false};
    after.Run();
    EXPECT_EQ(after.outputs, before.outputs);
  }
}

// Joining another value's store moves the phi into that value's slot. Doing this in the left arm
// settles the slot for good: a second join on the right would send one arm's store to another slot
// than the one the join reads.
TEST_F(HwSpill, ASpilledPhiJoinsAStoreAtOneIncomingDefinitionOnlySoEveryStoreAndReloadKeepsOneSlot) {
  context->SetOption(124);
  IrBlock* left = Block();
  IrBlock* right = Block();
  IrBlock* join = Block();
  IrBlock::AddSuccessor(left, join);
  IrBlock::AddSuccessor(right, join);
  // Each arm writes the phi's x beside another spilled value's y, in one group.
  IrInst* l = Def(left, 0x1);
  IrInst* w = Def(left, 0x2);
  Group({l, w});
  IrInst* r = Def(right, 0x1);
  IrInst* u = Def(right, 0x2);
  Group({r, u});
  IrInst* phi = Make(join, kIrOpPhi, 0, nextValue++, 0x1);
  Read(phi, l, kSelIdentity);
  Read(phi, r, kSelIdentity);
  Distance(join);
  IrInst* m = Def(join, 0x1, {{phi, kX}});
  IrInst* n = Def(join, 0x1, {{w, kY}});
  IrInst* o = Def(join, 0x1, {{u, kY}});
  Use(join, {{m, kX}, {n, kX}, {o, kX}});
  Spill({phi, w, u});
  auto slotOfStore = [](IrInst* s) { return s->SourceDef(2)->classData[1]; };
  // Follows the reader to its reload and from there to the slot, which is the slot that both arms
  // have to fill.
  const uint32_t phiSlot = m->SourceDef(1)->SourceDef(2)->classData[1];
  auto leftStores = All(left, kOpScratchStore);
  auto rightStores = All(right, kOpScratchStore);
  ASSERT_EQ(leftStores.size(), 1u) << "l joined w's store";
  EXPECT_EQ(leftStores[0]->ops[0].Selector(), WriteSel(0x3));
  EXPECT_EQ(slotOfStore(leftStores[0]), phiSlot);
  EXPECT_EQ(n->SourceDef(1)->SourceDef(2)->classData[1], phiSlot) << "w shares the slot, at y";
  ASSERT_EQ(rightStores.size(), 2u) << "r may not move the phi's slot again: a store of its own";
  for (IrInst* s : rightStores) {
    // A store reads a copy of the value, so the way back to the original definition takes two
    // steps.
    const bool ofPhi = s->SourceDef(1)->SourceDef(1) == r;
    EXPECT_EQ(slotOfStore(s) == phiSlot, ofPhi) << "only r's store writes the phi's slot";
    EXPECT_EQ(s->ops[0].Selector(), WriteSel(ofPhi ? 0x1 : 0x2));
  }
  EXPECT_NE(o->SourceDef(1)->SourceDef(2)->classData[1], phiSlot);
}

// The reads at the end ask for 36 components, while eight registers hold 32, so something has to
// go to memory. The check is on the result: the program must give the same outputs when run from
// registers and slots.
TEST_F(HwSpill, AProgramSpilledOnAnEightRegisterTargetComputesWhatItDidBefore) {
  target.temps = 8;
  target.capabilityFlags |= 0x8000;
  context->SetOption(99);
  // Number 99 lies in word 3, bit 3 of the feature bits. The option is set on the context and here
  // on the target.
  target.featureBits[99 / 32] |= 1u << (99 % 32);
  IrBlock* b = Block();
  std::vector<IrInst*> v;
  const uint32_t masks[] = {0xF, 0x3, 0xC, 0x1, 0xF, 0x6};
  // Pairs of values share an ALU group; each reads the first component of the value two before it.
  for (uint32_t k = 0; k < 14; ++k) {
    // Finds the lowest component the source really has. Value 4 reads value 2, whose mask is 0xC,
    // so it takes component 2.
    const uint8_t first = k >= 2 ? uint8_t(__builtin_ctz(masks[(k - 2) % 6])) : 0;
    IrInst* d = k >= 2 ? Def(b, masks[k % 6], {{v[k - 2], MakeSelector(first, first, first, first)}}) : Def(b, 0xF);
    d->classData[11] = 1000 * (k + 1);
    // An odd value is chained to the even one before it. The source two places back is then always
    // in an earlier group, never in the reader's own.
    if (k % 2) v.back()->SetFlag(kInstGroupNext);
    v.push_back(d);
  }
  for (size_t k = 0; k < v.size(); ++k) {
    uint8_t sel[4];
    for (uint32_t p = 0; p < 4; ++p) sel[p] = (masks[k % 6] >> p & 1) ? uint8_t(p) : 4;
    Use(b, {{v[k], MakeSelector(sel[0], sel[1], sel[2], sel[3])}});
  }
  Machine before{g, false};
  before.Run();
  Allocate();
  EXPECT_GT(g->spillIterations, 0);
  EXPECT_FALSE(All(b, kOpScratchStore).empty());
  Machine after{g, true};
  after.Run();
  EXPECT_EQ(after.outputs, before.outputs);
  // The values created by spilling count too: whatever allocatable definition is left must have a
  // register from 0 to 7.
  for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
    if (i->TestFlag(kInstLinked) && i->IsAllocatableDef()) {
      EXPECT_GE(g->AssignedRegister(i), 0);
      EXPECT_LT(g->AssignedRegister(i), 8);
    }
}

// While an arm runs, x and y of six values wait for the join, 12 components, and the arm's five
// full values add 20. That makes 32 against the 24 that six registers hold.
TEST_F(HwSpill, ValuesLiveAcrossBothArmsOfABranchSurviveSpilling) {
  target.temps = 6;
  target.capabilityFlags |= 0x8000;
  context->SetOption(99);
  target.featureBits[99 / 32] |= 1u << (99 % 32);
  IrBlock* top = Block();
  IrBlock* left = Block();
  IrBlock* right = Block();
  IrBlock* join = Block();
  IrBlock::AddSuccessor(top, left);
  IrBlock::AddSuccessor(top, right);
  IrBlock::AddSuccessor(left, join);
  IrBlock::AddSuccessor(right, join);
  uint32_t seed = 1;
  auto def = [&](IrBlock* b, uint32_t mask, std::vector<std::pair<IrInst*, uint32_t>> sources) {
    IrInst* d = Def(b, mask, sources);
    // Consecutive seeds keep all definitions apart: the first arm's first value has seed 700 and
    // adds the 100 of the first value of the top block.
    d->classData[11] = 100 * seed++;
    return d;
  };
  std::vector<IrInst*> across;
  for (int k = 0; k < 6; ++k) across.push_back(def(top, k % 2 ? 0x3 : 0xF, {}));
  // Each arm needs registers of its own while the values of the top block wait for the join.
  for (IrBlock* arm : {left, right}) {
    std::vector<IrInst*> local;
    // All five are defined before the first is read, so they are live together and the pressure in
    // the arm is at its highest.
    for (int k = 0; k < 5; ++k) local.push_back(def(arm, 0xF, {{across[size_t(k)], kX}}));
    for (IrInst* l : local) Use(arm, {{l, kSelIdentity}});
  }
  for (IrInst* a : across) Use(join, {{a, kXY}});
  // A program run takes one arm, so the arms are compared separately; a store or reload missing in
  // one of them would not show in the other.
  const std::vector<std::vector<IrBlock*>> paths = {{top, left, join}, {top, right, join}};
  std::vector<std::vector<Machine::Vec>> reference;
  for (const auto& path : paths) {
    Machine before{g, false};
    before.Run(path);
    reference.push_back(before.outputs);
  }
  Allocate();
  EXPECT_GT(g->spillIterations, 0);
  for (size_t k = 0; k < paths.size(); ++k) {
    Machine after{g, true};
    after.Run(paths[k]);
    EXPECT_EQ(after.outputs, reference[k]) << "path through the " << (k ? "right" : "left") << " arm";
  }
}

// ---- export bursts ----

using HwGrouping = HwAllocFixture;

// Two exports become a burst if they have equal masks, follow each other and start at an even
// register. Two exports to the same register are merged into one if their masks do not overlap.
TEST_F(HwGrouping, NeighbouringExportsPairIntoBurstsOrMergeTheirMasks) {
  struct Case {
    const char* name;
    int32_t first, second;
    uint32_t firstMask, secondMask;
    bool option;
    uint32_t exportsLeft, copyGroups, burst;
    uint32_t keptMask;
  };
  const Case cases[] = {
      {"6 and 7 burst", 6, 7, 0xF, 0xF, true, 1, 1, 1, 0xF},
      {"7 and 8: the lower address must be even", 7, 8, 0xF, 0xF, true, 2, 0, 0, 0},
      {"unequal masks", 6, 7, 0xF, 0x3, true, 2, 0, 0, 0},
      {".xy and .zw merge", 5, 5, 0x3, 0xC, true, 1, 0, 0, 0xF},
      {".xy and .yz stay apart", 5, 5, 0x3, 0x6, true, 2, 0, 0, 0},
      {"option off", 6, 7, 0xF, 0xF, false, 2, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    g->shaderType = 0;
    if (k.option) context->SetOption(122);
    else context->ClearOption(122);
    // The target's feature bit is on in all cases, so the case without the option tests the
    // context's setting alone.
    target.featureBits[122 / 32] |= 1u << (122 % 32);
    IrBlock* b = Block();
    IrInst* d1 = Def(b, 0xF);
    IrInst* d2 = Def(b, 0xF);
    IrInst* e1 = Make(b, kIrOpExport272, kTestOutputType, k.first, k.firstMask);
    Read(e1, d1, kSelIdentity);
    IrInst* e2 = Make(b, kIrOpExport272, kTestOutputType, k.second, k.secondMask);
    // The crossed selector shows whether a rewrite carries the swizzle along: after a merge, z of
    // the export has to come from w of the second value.
    Read(e2, d2, MakeSelector(1, 0, 3, 2));
    e1->SetChannelWordFull(0, 0, 0x21, 0);
    // Different registers get different channels, so a burst must keep two records apart, while
    // exports to one register agree on theirs.
    e2->SetChannelWordFull(0, 0, k.first == k.second ? 0x21 : 0x22, 0);
    GrowArray* groups = GrowArray::Create(context->PassArena(), 2);
    g->RunTargetRegisterHooks(groups);
    std::vector<IrInst*> exports;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst())
      if (i->TestFlag(kInstLinked) && i->Opcode() == kIrOpExport272) exports.push_back(i);
    ASSERT_EQ(exports.size(), k.exportsLeft);
    ASSERT_EQ(groups->size, k.copyGroups);
    if (k.exportsLeft == 2) {
      EXPECT_EQ(e1->SourceDef(1), d1) << "left as it was";
      EXPECT_EQ(e2->Operand(1)->Selector(), MakeSelector(1, 0, 3, 2));
      continue;
    }
    IrInst* e = exports[0];
    EXPECT_EQ(e->ops[0].number, k.first);
    EXPECT_EQ(e->classData[kBurstCountWord], k.burst);
    EXPECT_EQ(e->ops[0].Selector(), WriteSel(k.keptMask));
    // Every exported component still comes from the data it came from.
    IrInst* data = e->SourceDef(1);
    ASSERT_EQ(data->Opcode(), kTestOpMove);
    for (uint32_t p = 0; p < 4; ++p) {
      if (!(k.keptMask >> p & 1)) continue;
      uint32_t at = 0;
      // The export reads through moves that gather the data. This follows one component to the
      // move that wrote it and returns in at the lane to look at.
      IrInst* w = IrInst::FindChannelDef(data, e->Operand(1)->selector[p], &at);
      ASSERT_NE(w, nullptr) << p;
      // In a burst the first source belongs to the first export alone, and the second one's data
      // is checked separately below. In a merge the masks decide, so z and w belong to the second
      // export.
      const bool fromSecond = k.burst ? false : (k.secondMask >> p & 1);
      EXPECT_EQ(w->SourceDef(1), fromSecond ? d2 : d1) << "component " << p;
      EXPECT_EQ(w->Operand(1)->selector[at], fromSecond ? MakeSelector(1, 0, 3, 2) >> (8 * p) & 0xFF : p);
    }
    if (k.burst) {
      auto* group = reinterpret_cast<CopyGroup*>(groups->data[0]);
      EXPECT_EQ(group->count, 2u);
      // The members of a copy group must have consecutive values, as the burst writes consecutive
      // registers.
      EXPECT_EQ(group->values[1], group->values[0] + 1);
      IrInst* high = e->SourceDef(e->sourceCount);
      EXPECT_EQ(high->SourceDef(1), d2) << "the second register holds the second export's data";
      // The group counts its values from behind the register file in use, so that offset lies
      // between its entry and the move's own number.
      EXPECT_EQ(int32_t(group->values[1]), int32_t(g->CountUsedRegsInFile()) + high->ops[0].number);
      // One export record per register, each from its own export.
      ASSERT_NE(e->records, nullptr);
      ASSERT_EQ(e->records->size, 2u);
      auto* low = reinterpret_cast<ExportRecord*>(e->records->data[0]);
      auto* up = reinterpret_cast<ExportRecord*>(e->records->data[1]);
      EXPECT_EQ(low->channel, 0x21u);
      EXPECT_EQ(low->slot, uint32_t(k.first));
      EXPECT_EQ(up->channel, 0x22u);
      EXPECT_EQ(up->slot, uint32_t(k.second));
    }
  }
}

// The exports are sorted by register and cut wherever the number skips, the mask changes or the
// limit is reached. With a limit of 4, registers 0 to 5 give a burst of four at 0 and one of two
// at 4.
TEST_F(HwGrouping, PixelExportRunsBecomeBurstsCutAtTheBurstLimit) {
  struct Case {
    const char* name;
    std::vector<int32_t> regs;
    std::vector<uint32_t> masks;
    bool option;
    std::vector<std::pair<int32_t, uint32_t>> bursts;  // first register, members
    int32_t limit = 4;
  };
  const Case cases[] = {
      {"sorted by register", {2, 0, 1}, {0xF, 0xF, 0xF}, true, {{0, 3}}},
      {"six: four then two", {0, 1, 2, 3, 4, 5}, {0xF, 0xF, 0xF, 0xF, 0xF, 0xF}, true, {{0, 4}, {4, 2}}},
      {"a gap ends the burst", {0, 1, 3}, {0xF, 0xF, 0xF}, true, {{0, 2}}},
      {"another mask ends the burst", {0, 1, 2}, {0xF, 0x3, 0x3}, true, {{1, 2}}},
      {"option off", {0, 1}, {0xF, 0xF}, false, {}},
      {"the context's limit of 2", {0, 1, 2, 3, 4}, {0xF, 0xF, 0xF, 0xF, 0xF}, true, {{0, 2}, {2, 2}}, 2},
      {"a limit of 1 forms no burst", {0, 1}, {0xF, 0xF}, true, {}, 1},
      {"a limit past the copy group is held to it", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
       std::vector<uint32_t>(18, 0xF), true, {{0, 16}, {16, 2}}, 40},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Belongs to the context, which outlives the loop round, so it is set for each case and put
    // back after the loop.
    context->burstLimit = k.limit;
    g = NewTestGraphWithEntry(*context);
    context->graph = g;
    g->shaderType = 1;
    if (k.option) context->SetOption(123);
    else context->ClearOption(123);
    target.featureBits[123 / 32] |= 1u << (123 % 32);
    std::memset(context->opcodeTable[kIrOpPixelExport]->flags, 0, 8);
    IrBlock* b = Block();
    std::map<int32_t, IrInst*> data;
    for (int32_t r : k.regs) data[r] = Def(b, 0xF);
    // The table is part of the target and would otherwise still point at exports of the previous
    // case's graph.
    std::memset(target.exportTable, 0, sizeof target.exportTable);
    for (size_t j = 0; j < k.regs.size(); ++j) {
      IrInst* e = Make(b, kIrOpPixelExport, 10, k.regs[j], k.masks[j]);
      Read(e, data[k.regs[j]], kSelIdentity);
      e->SetChannelWordFull(0, 0, uint8_t(0x30 + k.regs[j]), 0);
      // The table has eight slots, and registers from 8 upwards, which the 18-register case uses,
      // have no entry.
      if (k.regs[j] < 8) target.exportTable[k.regs[j]] = e;
    }
    IrInst* before[8];
    std::memcpy(before, target.exportTable, sizeof before);
    GrowArray* groups = GrowArray::Create(context->PassArena(), 2);
    g->RunTargetRegisterHooks(groups);
    // A burst takes its members' slots in the export table; an export left alone keeps its own.
    IrInst* expected[8];
    std::memcpy(expected, before, sizeof expected);
    std::vector<std::pair<int32_t, uint32_t>> bursts;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
      // A word of 0 is an export outside any burst; otherwise the word holds the number of members
      // less one.
      if (!i->TestFlag(kInstLinked) || i->Opcode() != kIrOpPixelExport || !i->classData[kBurstCountWord]) continue;
      const uint32_t members = i->classData[kBurstCountWord] + 1;
      bursts.push_back({i->ops[0].number, members});
      // A burst replaces each of its members in the table, so later lookups by register must find
      // the burst instead of a removed export.
      for (uint32_t s = 0; s < members; ++s)
        if (i->ops[0].number + int32_t(s) < 8) expected[i->ops[0].number + int32_t(s)] = i;
      ASSERT_EQ(i->sourceCount, members);
      for (uint32_t s = 1; s <= members; ++s) {
        IrInst* move = i->SourceDef(s);
        EXPECT_EQ(move->Opcode(), kTestOpMove);
        EXPECT_EQ(move->SourceDef(1), data[i->ops[0].number + int32_t(s) - 1]) << "member " << s;
        // The burst reads its data from consecutive registers, so the moves in front of it have to
        // define consecutive values in member order.
        EXPECT_EQ(move->ops[0].number, i->SourceDef(1)->ops[0].number + int32_t(s) - 1) << "consecutive values";
      }
      // Every member's export record carries that member's own channel and slot.
      ASSERT_NE(i->records, nullptr);
      ASSERT_EQ(i->records->size, members);
      for (uint32_t s = 0; s < members; ++s) {
        auto* r = reinterpret_cast<ExportRecord*>(i->records->data[s]);
        EXPECT_EQ(r->slot, uint32_t(i->ops[0].number) + s);
        EXPECT_EQ(r->channel, 0x30u + uint32_t(i->ops[0].number) + s);
      }
    }
    EXPECT_EQ(bursts, k.bursts);
    for (uint32_t slot = 0; slot < 8; ++slot) EXPECT_EQ(target.exportTable[slot], expected[slot]) << "slot " << slot;
    ASSERT_EQ(groups->size, k.bursts.size());
    for (size_t j = 0; j < k.bursts.size(); ++j)
      EXPECT_EQ(reinterpret_cast<CopyGroup*>(groups->data[j])->count, k.bursts[j].second);
  }
  context->burstLimit = 4;
}

}  // namespace

namespace {

// Takes its sources in the order data, address, buffer. In a burst the data of the further members
// follows from source 4 on.
constexpr uint32_t kIrOpIndexedWrite = 349;

// Gives the indexed write opcode the descriptor bit these tests need and turns on the target's
// side of option 125; the context's side is left to the cases.
struct HwIndexedGrouping : HwAllocFixture {
  IrInst* buffer = nullptr;
  void SetUp() override {
    HwAllocFixture::SetUp();
    std::memset(context->opcodeTable[kIrOpIndexedWrite]->flags, 0, 8);
    context->opcodeTable[kIrOpIndexedWrite]->SetFlag(kFb3, 0x08);
    target.featureBits[125 / 32] |= 1u << (125 % 32);
  }
  // An integer literal with a known x component, which is what lets the grouping read an address
  // as a constant.
  IrInst* Literal(IrBlock* b, int32_t value) {
    IrInst* lit = Make(b, kHwOpLiteral, 56, nextValue++, 0x1);
    lit->classData[0] = 1;
    auto* words = reinterpret_cast<LiteralWords*>(lit->classData);
    words->pairs[0].kind = kLitInt;
    words->pairs[0].value = uint32_t(value);
    return lit;
  }
  IrInst* Write(IrBlock* b, IrInst* data, IrInst* address, uint32_t mask) {
    IrInst* w = Make(b, kIrOpIndexedWrite, kTestOutputType, 0, mask);
    Read(w, data, kSelIdentity);
    Read(w, address, kX);
    Read(w, buffer, kX);
    return w;
  }
};

// Neighbouring addresses are 4 apart and must be multiples of 4, so 8, 12, 16 and 20 make one
// burst and 6 and 10 none. In the case 8, 12, 16 the partial write in the middle separates the
// outer two, so three writes remain.
TEST_F(HwIndexedGrouping, WritesToConsecutiveRegistersBecomeBurstsOfAtMostTheLimit) {
  struct Case {
    const char* name;
    std::vector<int32_t> addresses;
    std::vector<uint32_t> masks;
    bool option;
    std::vector<std::pair<int32_t, uint32_t>> bursts;  // address, members
    uint32_t writesLeft;
  };
  const Case cases[] = {
      {"8, 12, 16, 20: one burst of four", {8, 12, 16, 20}, {0xF, 0xF, 0xF, 0xF}, true, {{8, 4}}, 1},
      {"a fifth at 24 opens a new burst", {8, 12, 16, 20, 24, 28}, {0xF, 0xF, 0xF, 0xF, 0xF, 0xF}, true, {{8, 4}, {24, 2}}, 2},
      {"sorted by address", {16, 8, 12}, {0xF, 0xF, 0xF}, true, {{8, 3}}, 1},
      {"an address off the four-register grid", {6, 10}, {0xF, 0xF}, true, {}, 2},
      {"a partial write ends the burst", {8, 12, 16}, {0xF, 0x3, 0xF}, true, {}, 3},
      {".xy and .zw of one address merge", {8, 8}, {0x3, 0xC}, true, {}, 1},
      {".xy and .yz stay apart", {8, 8}, {0x3, 0x6}, true, {}, 2},
      {"option off", {8, 12}, {0xF, 0xF}, false, {}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    if (k.option) {
      context->SetOption(125);
    } else {
      context->ClearOption(125);
    }
    IrBlock* b = Block();
    std::map<int32_t, IrInst*> data;
    std::vector<IrInst*> values, addresses;
    // Created again per case, since the reset above throws away the graph that held the old one.
    buffer = Make(b, kTestOpAlu, 81, 0, 0xF);
    for (int32_t address : k.addresses) {
      // Two writes to one address leave just the second value in the map, so the merge check at
      // the end uses the list of values instead.
      values.push_back(data[address] = Def(b, 0xF));
      addresses.push_back(Literal(b, address));
    }
    // The writes come after all the data and address definitions and so form one unbroken run.
    for (size_t j = 0; j < k.addresses.size(); ++j) Write(b, values[j], addresses[j], k.masks[j]);
    IrInst* end = Use(b, {{values[0], kX}});
    GrowArray* groups = GrowArray::Create(context->PassArena(), 2);
    g->RunTargetRegisterHooks(groups);
    std::vector<std::pair<int32_t, uint32_t>> bursts;
    uint32_t writes = 0;
    for (IrInst* i = b->startMarker->NextInst(); i != b->endMarker; i = i->NextInst()) {
      if (!i->TestFlag(kInstLinked) || i->Opcode() != kIrOpIndexedWrite) continue;
      ++writes;
      if (!i->classData[kBurstCountWord]) continue;
      const uint32_t members = i->classData[kBurstCountWord] + 1;
      int32_t address = -1;
      // The address of a burst is that of its lowest member, so member j is expected at address +
      // 4 * j.
      ASSERT_TRUE(i->ConstAddressValue(&address));
      bursts.push_back({address, members});
      EXPECT_TRUE(i->TestFlag(kInstGroupHead)) << "a burst starts a clause";
      // One data source per member, plus the address and the buffer that they share.
      ASSERT_EQ(i->sourceCount, members + 2);
      for (uint32_t j = 0; j < members; ++j) {
        // The first member's data is source 1. Sources 2 and 3 are address and buffer, so member 1
        // is found at source 4 and member 2 at source 5.
        IrInst* move = i->SourceDef(j ? 3 + j : 1);
        EXPECT_EQ(move->Opcode(), kTestOpMove);
        EXPECT_EQ(move->SourceDef(1), data[address + 4 * int32_t(j)]) << "member " << j;
        EXPECT_EQ(move->ops[0].number, i->SourceDef(1)->ops[0].number + int32_t(j)) << "consecutive values";
      }
      EXPECT_EQ(i->SourceDef(3), buffer);
    }
    EXPECT_EQ(bursts, k.bursts);
    EXPECT_EQ(writes, k.writesLeft);
    ASSERT_EQ(groups->size, k.bursts.size());
    for (size_t j = 0; j < k.bursts.size(); ++j)
      EXPECT_EQ(reinterpret_cast<CopyGroup*>(groups->data[j])->count, k.bursts[j].second);
    if (!k.bursts.empty()) {
      EXPECT_EQ(end->PrevInst()->Opcode(), kIrOpIndexedWrite) << "the bursts follow the run";
    }
    // Picks out the case in which .xy and .zw were merged: two writes to one address of which a
    // single one is left.
    if (k.addresses.size() == 2 && k.addresses[0] == k.addresses[1] && writes == 1) {
      // One write of both parts; each component still comes from the value that wrote it.
      IrInst* w = end->PrevInst();
      ASSERT_EQ(w->Opcode(), kIrOpIndexedWrite);
      EXPECT_EQ(w->ops[0].Selector(), WriteSel(k.masks[0] | k.masks[1]));
      for (uint32_t p = 0; p < 4; ++p) {
        uint32_t at = 0;
        IrInst* part = IrInst::FindChannelDef(w->SourceDef(1), w->Operand(1)->selector[p], &at);
        ASSERT_NE(part, nullptr);
        // Masks 0x3 and 0xC do not overlap, so a component missing from the first mask must come
        // from the second value.
        EXPECT_EQ(part->SourceDef(1), values[(k.masks[0] >> p & 1) ? 0 : 1]) << "component " << p;
      }
    }
  }
}

}  // namespace
