// Operand legalisation before scheduling: constants beyond what one group reads become register
// copies, dot products take their four-lane form, identical copies are shared, and constant-cache
// reads that one lock line can serve are left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ir_eval.h"
#include "sc_compiler_internal.h"
#include "sched_fixture.h"
#include "sched_internal.h"
#include "shader_graph.h"

namespace {

// Legalisation is tried here on single instructions. Start sets up one block after the entry
// block, Add appends an instruction there and enters it in its sources' use lists, and a test then
// calls the model on that instruction and looks at its rewritten sources and at what Block() now
// holds.
struct SchedLegalise : SchedFixture {
  IrBlock* b = nullptr;
  uint32_t aluOp = 0, constOp = 0, valueOp = 0;
  // Must run before Add, Value or Block, since it creates the block and the three opcodes they
  // rely on. The tests that loop over rows call it once per row and so get a new block and new
  // opcodes each time.
  void Start(uint32_t kind) {
    UseKind(kind);
    g->flags[0] |= kGraphSsa | kGraphUseLists;
    aluOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    constOp = NewOp(0);
    valueOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}});
    b = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(g->entryBlock, b);
    IrBlock::AddSuccessor(g->entryBlock, b);
  }
  void TearDown() override {
    context->graph = nullptr;
    SchedFixture::TearDown();
  }
  // The use list has to exist before readers are registered, and sources should be added before
  // their readers. The lists matter to the result: legalisation decides by them whether a
  // definition has another reader, as the export test shows.
  IrInst* Add(IrInst* i) {
    b->AppendInstr(i);
    i->SetFlag(kInstLinked);
    if (!i->uses) i->uses = GrowArray::Create(context->PassArena(), 2);
    i->AddToSourceUseLists();
    return i;
  }
  IrInst* Value() { return Inst(valueOp, 0xF); }
  // Collects the instructions strictly between the two markers. It is a snapshot, so call it after
  // legalisation to see inserted copies and split pieces.
  std::vector<IrInst*> Block() {
    std::vector<IrInst*> v;
    for (IrListNode* p = b->startMarker->next; p != b->endMarker; p = p->next) v.push_back(static_cast<IrInst*>(p));
    return v;
  }
  // Asks whether u's constants alone fit one group. The counters are zeroed so that earlier reads
  // don't count against u, and the saved read state is put back so that the question leaves the
  // model as it was.
  bool ReadsFit(IrInst* u) {
    AluGroupModelHw* m = Model();
    AluGroupModel::OperandReadState saved = m->reads;
    m->reads.constReadCount = m->reads.literalCount = 0;
    bool fits = m->GatherConstReads(u);
    m->reads = saved;
    return fits;
  }
};

// Opcode 48 is the register move. Only a direct copy counts, with def as source 1; a null copy
// answers false.
bool IsCopyOf(const IrInst* copy, const IrInst* def) { return copy && copy->Opcode() == 48 && copy->SourceDef(1) == def; }

struct PairRow {
  uint32_t kind;
  uint32_t writeMask;
  bool copied[3];  // which of the three constant sources end up read through a copy
  bool split;
};

// With a one-component write on kind 10, source 1 keeps its constant and sources 2 and 3 go
// through copies. With four components only source 3 is copied, and the instruction is also split
// into four. Kind 7 changes nothing, so the model must report false there.
TEST_F(SchedLegalise, ThreeConstantsOnAPairingTargetAreCopiedBeyondTwoHalves) {
  const PairRow rows[] = {
      {10, 0x1, {false, true, true}, false},  // one component: the first constant stays
      {10, 0xF, {false, false, true}, true},  // four components: two stay, then the split
      {7, 0x1, {false, false, false}, false}, // no pairing: three constants fit one group
  };
  for (const PairRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "kind " << row.kind << " mask " << row.writeMask);
    Start(row.kind);
    IrInst* c[3] = {Const(constOp, 0), Const(constOp, 1), Const(constOp, 2)};
    // A one-component write reads x alone, while the identity makes each lane read its own
    // component, which is what brings four different components per constant into play.
    const uint32_t sel = row.writeMask == 1 ? kSelReplicateX : kSelIdentity;
    IrInst* u = Add(Inst(aluOp, row.writeMask, {{c[0], sel}, {c[1], sel}, {c[2], sel}}));
    u->uses->Append(uintptr_t(u));  // a reader, so that the value counts as used
    ASSERT_EQ(Model()->LegalizeInstruction(u), row.copied[1] || row.copied[2] || row.split);
    for (uint32_t s = 0; s < 3; ++s) {
      if (row.copied[s]) EXPECT_TRUE(IsCopyOf(u->SourceDef(s + 1), c[s])) << "source " << s + 1;
      else EXPECT_EQ(u->SourceDef(s + 1), c[s]) << "source " << s + 1;
    }
    std::vector<IrInst*> pieces;
    // Filtering by opcode leaves out the inserted moves, so the count is of pieces of the original
    // instruction.
    for (IrInst* i : Block())
      if (i->Opcode() == aluOp) pieces.push_back(i);
    EXPECT_EQ(pieces.size(), row.split ? 4u : 1u);
    for (size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_TRUE(ReadsFit(pieces[k])) << "every piece's constants now fit one group";
      if (row.split) {
        // In block order the pieces write masks 1, 2, 4 and 8, one component each.
        EXPECT_EQ(SchedWriteBits(pieces[k]), 1u << k);
      }
    }
    if (row.split) {
      // The pieces chain through their trailing sources into the original instruction.
      for (size_t k = 1; k < pieces.size(); ++k) EXPECT_EQ(pieces[k]->TrailingSourceDef(), pieces[k - 1]);
      // The original instruction is the last piece, at the end of the chain, so whoever reads it
      // still gets the complete register.
      EXPECT_EQ(pieces.back(), u);
    }
    context->graph = nullptr;
  }
}

// The spare lane must add -0.0, because that leaves any sum unchanged, including a sum of -0.0;
// adding +0.0 would turn -0.0 into +0.0. The second row checks this: its three products are all
// -0.0.
TEST_F(SchedLegalise, Dp3BecomesFourLanesWhoseLastMultipliesMinusZeroByZero) {
  Start(7);
  using ir_eval::B;
  const uint32_t inf = 0x7F800000u, nan = 0x7FC00000u, negZero = 0x80000000u;
  struct Row {
    uint32_t a[3], b[3];
  };
  const Row rows[] = {
      {{B(1), B(2), B(3)}, {B(4), B(5), B(6)}},
      {{negZero, negZero, negZero}, {B(1), B(2), B(3)}},
      {{negZero, 0, negZero}, {0, negZero, 0}},
      {{inf, B(1), 0}, {0, B(2), B(3)}},
      {{inf, B(-1), B(2)}, {B(1), B(1), inf}},
      {{nan, B(1), B(1)}, {B(1), B(1), B(1)}},
      {{B(3e38f), B(3e38f), B(-3e38f)}, {B(2), B(2), B(2)}},
      {{B(-1.5f), B(0.25f), B(-8)}, {B(-2), B(4), B(0.125f)}},
  };
  IrInst* x = Value();
  IrInst* y = Value();
  // x read as zyx, y negated: each lane must still pair the right components.
  IrInst* dot = Inst(27, 0xF, {{x, MakeSelector(2, 1, 0, 3)}, {y, kSelIdentity}});
  dot->SetSourceNeg(2, true);
  Add(dot);
  // The expansion rewrites dot in place, so the three-lane form must be cloned first to have
  // something to compare against.
  IrInst* before = IrInst::Clone(dot, *context, false);
  Model()->ExpandDotProduct(dot);
  ASSERT_EQ(dot->Opcode(), 268u);
  ASSERT_EQ(dot->sourceCount, 8u);
  // Lane k takes sources 2k+1 and 2k+2: x, y and z use pairs 1-2, 3-4 and 5-6, which leaves 7 and
  // 8 for lane w. The negation of y has to be repeated in every one of the three pairs.
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(dot->SourceDef(2 * k + 1), x);
    EXPECT_EQ(dot->SourceDef(2 * k + 2), y);
    EXPECT_TRUE(dot->SourceNeg(2 * k + 2));
  }
  for (uint32_t s : {7u, 8u}) {
    const IrInst* l = dot->SourceDef(s);
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(l->IsLiteralDef());
    // The w selector picks which entry of the literal the lane reads, so the value is looked up
    // there and not assumed to sit in the first entry.
    const uint32_t e = dot->Operand(s)->selector[3] & 3;
    EXPECT_EQ(reinterpret_cast<const LiteralWords*>(l->classData)->pairs[e].value, s == 7 ? negZero : 0u)
        << "lane w multiplies -0.0 by 0.0";
  }
  for (const Row& r : rows) {
    ir_eval::Machine m;
    m.followDefs = true;
    const uint32_t xa[4] = {r.a[2], r.a[1], r.a[0], B(7)};  // read back as zyx
    // Stored with the sign flipped, because the source negation flips it back; the products are
    // then those of the row's a and b. The 7 and 9 in the w components would show up in the sum if
    // lane w still read the registers.
    const uint32_t yb[4] = {r.b[0] ^ negZero, r.b[1] ^ negZero, r.b[2] ^ negZero, B(9)};
    m.Set(0, x->ops[0].number, xa);
    m.Set(0, y->ops[0].number, yb);
    m.Step(before);
    uint32_t want[4];
    // Copied out because both forms write the same register and the next step overwrites it.
    std::memcpy(want, m.Get(0, dot->ops[0].number), 16);
    m.Step(dot);
    const uint32_t* got = m.Get(0, dot->ops[0].number);
    ASSERT_TRUE(m.unknown.empty()) << m.unknown;
    for (uint32_t c = 0; c < 4; ++c) {
      // NaNs are compared as a class, since their bits may differ; everything else must match bit
      // for bit, which keeps -0.0 and +0.0 apart.
      if (ir_eval::IsNan(want[c])) EXPECT_TRUE(ir_eval::IsNan(got[c]));
      else EXPECT_EQ(got[c], want[c]) << "component " << c << " a0 " << std::hex << r.a[0];
    }
  }
}

// With the driver's flagB set, a whole-register export reading an IR 179 value through a selector
// reads it through the identity and the selector moves into the definition; not without flagB,
// not for a part of the register, not when the value has another reader.
TEST_F(SchedLegalise, AnExportsSelectorFoldsIntoItsOnlyReadDefinitionUnderFlagB) {
  struct Row {
    const char* what;
    bool flagB;
    uint32_t written;
    bool secondReader;
    bool folds;
  };
  const Row rows[] = {
      {"flagB, all four, one reader", true, 0xF, false, true},
      {"no flagB", false, 0xF, false, false},
      {"three components written", true, 0x7, false, false},
      {"another reader", true, 0xF, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The model reaches the flag through the context's handle, its third input and that input's
    // shader state, so all three are built here. They live on the stack for one row, which is why
    // the handle is cleared before TearDown.
    ScCompiler handle{};
    ScCompileInput input{};
    ScShaderState state{};
    state.flagB = row.flagB ? 4 : 0;
    input.shaderState = &state;
    handle.inputs[2] = &input;
    Start(7);
    context->handle = &handle;
    const uint32_t exportOp = NewOp(kRowGroupInst, 0, {{kFb1, 0x20}});
    IrInst* v = Value();
    // Writes just x and y at first, so a fold also has to widen the write to four components for
    // the export to read them.
    IrInst* d = Add(Inst(179, 0x3, {{v, MakeSelector(1, 0, 3, 2)}}));
    IrInst* u = Add(Inst(exportOp, row.written, {{d, MakeSelector(2, 1, 0, 3)}}));
    if (row.secondReader) Add(Inst(aluOp, 0x1, {{d, kSelXXXX}}));
    const bool changed = Model()->LegalizeInstruction(u);
    EXPECT_EQ(u->SourceDef(1), d);
    if (row.folds) {
      EXPECT_TRUE(changed);
      EXPECT_EQ(u->GetOperandSwizzle(1), kSelIdentity);
      // Component c of the result is the definition's selector taken at the export's selector. The
      // export's (2, 1, 0, 3) looks up entries 2, 1, 0 and 3 of (1, 0, 3, 2), giving (3, 0, 1, 2).
      EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(3, 0, 1, 2)) << "its own selector, then the export's";
      for (uint32_t c = 0; c < 4; ++c) EXPECT_TRUE(d->DestWritesComponent(c));
    } else {
      EXPECT_EQ(u->GetOperandSwizzle(1), MakeSelector(2, 1, 0, 3));
      EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(1, 0, 3, 2));
      EXPECT_FALSE(d->DestWritesComponent(2));
    }
    context->handle = nullptr;
    TearDown();
    SetUp();
  }
}

TEST_F(SchedLegalise, AnIdenticalEarlierCopyIsReused) {
  Start(7);
  // This opcode's sources can't keep a negation, so a negated source has to be read through a move
  // that carries it.
  uint32_t noModifiers = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb5, 0x08}});
  IrInst* v = Value();
  IrInst* u1 = Add(Inst(noModifiers, 0x1, {{v, kSelReplicateX}, {v, kSelReplicateX}}));
  // Between them the two instructions read -x twice, -y once and plain x once: three negated reads
  // that should cost two copies.
  IrInst* u2 = Add(Inst(noModifiers, 0x1, {{v, kSelReplicateX}, {v, MakeSelector(1, 1, 1, 1)}}));
  u1->SetSourceNeg(1, true);
  u2->SetSourceNeg(1, true);
  u2->SetSourceNeg(2, true);
  const uint32_t copiesBefore = g->copyCount;
  EXPECT_TRUE(Model()->LegalizeInstruction(u1));
  EXPECT_TRUE(Model()->LegalizeInstruction(u2));
  IrInst* first = u1->SourceDef(1);
  ASSERT_TRUE(IsCopyOf(first, v));
  EXPECT_TRUE(first->SourceNeg(1)) << "the negation moves onto the copy";
  EXPECT_FALSE(u1->SourceNeg(1));
  EXPECT_EQ(u1->SourceDef(2), v) << "an unmodified source stays";
  EXPECT_EQ(u2->SourceDef(1), first) << "the same negated x is read through the same copy";
  IrInst* second = u2->SourceDef(2);
  ASSERT_TRUE(IsCopyOf(second, v));
  EXPECT_NE(second, first) << "y is another copy";
  EXPECT_EQ(g->copyCount - copiesBefore, 2u);
  int32_t copies = 0;
  // Counts the moves in the block itself, so that the graph's counter and the actual instructions
  // are checked against each other.
  for (IrInst* i : Block()) copies += IsCopyOf(i, v);
  EXPECT_EQ(copies, 2);
  ASSERT_TRUE(first->uses);
  EXPECT_EQ(first->uses->size, 2u) << "both readers are on the copy's use list";
}

// A lock starts on a multiple of 16 and may cover 32 constants. Constant 24 lies in [16, 32),
// which joins [32, 48) as [16, 48), and 60 joins it as [32, 64). Constant 8 would need [0, 48), 48
// constants, so it takes the second slot and buffer 2 is left without one.
TEST_F(SchedLegalise, KcAlReadsSixteenBelowALockWidenItInsteadOfTakingASlot) {
  struct Row {
    const char* what;
    int32_t second;  // constant of the second buffer-0 read (the first reads 40: line [32, 48))
    bool thirdCopied;
  };
  const Row rows[] = {
      {"24 widens [32, 48) to [16, 48): buffer 2 gets the other slot", 24, false},
      {"8 is too far below: buffer 2 finds no slot", 8, true},
      {"60 widens upwards", 60, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Start(7);  // two lock slots, lines of 32
    context->ClearOption(161);
    // The operand number names the buffer and allocValue the constant within it.
    auto read = [&](int32_t buffer, int32_t constant) {
      IrInst* r = Inst(constOp, 0x1, {}, kRtKcAl);
      r->SetOperandNumberType(0, buffer, kRtKcAl);
      r->allocValue = constant;
      return Add(r);
    };
    IrInst* r1 = read(0, 40);
    IrInst* r2 = read(0, row.second);
    IrInst* r3 = read(2, 0);
    IrInst* u = Add(Inst(aluOp, 0x1, {{r1, kSelReplicateX}, {r2, kSelReplicateX}, {r3, kSelReplicateX}}));
    Model()->LegalizeInstruction(u);
    for (uint32_t s = 1; s <= 2; ++s) {
      IrInst* d = u->SourceDef(s);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->OperandRegType(0), kRtKcAl) << "source " << s << " keeps its constant-cache read";
    }
    EXPECT_EQ(u->SourceDef(1)->allocValue, 40);
    IrInst* third = u->SourceDef(3);
    if (row.thirdCopied) {
      ASSERT_NE(third, nullptr);
      EXPECT_EQ(third->Opcode(), 48u);
      EXPECT_EQ(third->SourceDef(1)->OperandRegType(0), kRtKcAl);
    } else {
      EXPECT_EQ(third->OperandRegType(0), kRtKcAl);
    }
    // The reads (each used by u alone) moved up to their reader rather than being cloned.
    std::vector<IrInst*> order = Block();
    // The three reads and u make four instructions, or five with the copy; a cloned read would
    // raise the count.
    ASSERT_EQ(order.size(), row.thirdCopied ? 5u : 4u);
    EXPECT_EQ(order.back(), u);
    EXPECT_EQ(order[0], r1);
    context->graph = nullptr;
  }
}

// The instruction itself turns into the clamping move and a new instruction before it takes over
// the operation. Readers therefore need no update, and the trailing source stays with the move.
TEST_F(SchedLegalise, ANonAluClampMovesOntoAMoveThatKeepsTheReadersAndTheTrailingSource) {
  Start(7);
  const uint32_t nonAlu = NewOp(kRowGroupInst, 0, {{kFb0, 0x20}});
  IrInst* v = Value();
  IrInst* older = Value();
  IrInst* u = Inst(nonAlu, 0x3, {{v, kSelIdentity}});
  u->SetTrailingSource(older, false);
  u->SetOperandNumberType(u->sourceCount, older->ops[0].number, 0);
  u->clamp = 1;
  u->outputScale = 1;
  Add(u);
  IrInst* reader = Add(Inst(aluOp, 0x1, {{u, kSelReplicateX}}));
  EXPECT_TRUE(Model()->LegalizeInstruction(u));
  EXPECT_EQ(u->Opcode(), 48u);
  EXPECT_EQ(u->clamp, 1u);
  EXPECT_EQ(u->outputScale, 0) << "the scale belongs to the operation, before the clamp";
  IrInst* op = u->SourceDef(1);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->Opcode(), nonAlu);
  EXPECT_EQ(op->clamp, 0u);
  EXPECT_EQ(op->outputScale, 1);
  EXPECT_EQ(op->SourceDef(1), v);
  EXPECT_EQ(op->TrailingSourceDef(), nullptr);
  EXPECT_EQ(u->TrailingSourceDef(), older);
  // The operation writes mask 0x3, so x and y are passed through and the two unwritten components
  // get selector 4 instead of a register component.
  EXPECT_EQ(u->GetOperandSwizzle(1), MakeSelector(0, 1, 4, 4)) << "the move reads what the operation writes";
  EXPECT_EQ(reader->SourceDef(1), u) << "readers keep reading the instruction";
  EXPECT_EQ(u->PrevInst(), op);
}

// The source must end up reading x. If x already holds the selected value, changing the selector
// is enough; otherwise a different literal is needed with that value in x.
TEST_F(SchedLegalise, ALiteralSecondSourceReadAtOneComponentBecomesThatValueReplicated) {
  struct Row {
    uint32_t selector;
    uint32_t wantValue;   // x value of source 2's literal afterwards
    bool sameDefinition;  // the literal definition is kept
  };
  const Row rows[] = {
      {MakeSelector(1, 1, 1, 1), 5, false},  // y holds 5, x 3: a literal of 5
      {MakeSelector(2, 2, 2, 2), 3, true},   // z equals x: only the selector changes
      {kSelReplicateX, 3, true},             // already x
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    Start(7);
    const uint32_t shiftOp = NewOp(kRowGroupInst | kRowAlu, 0, {{kFb0, 0x80}, {kFb3, 0x02}});
    const uint32_t litOp = NewOp(0, 0, {{kFb2, 0x08}});
    // Components are x 3, y 5, z 3, w 9. Reading y needs a new literal of 5, while z and x both
    // give 3 and keep this one.
    IrInst* lit = Literal(litOp, 3, 5, 3, 9, kLitInt);
    IrInst* u = Add(Inst(shiftOp, 0x1, {{Value(), kSelReplicateX}, {lit, row.selector}}));
    Model()->LegalizeInstruction(u);
    EXPECT_EQ(u->GetOperandSwizzle(2), kSelReplicateX);
    IrInst* d = u->SourceDef(2);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d == lit, row.sameDefinition);
    EXPECT_EQ(reinterpret_cast<const LiteralWords*>(d->classData)->pairs[0].value, row.wantValue);
    context->graph = nullptr;
  }
}

}  // namespace
