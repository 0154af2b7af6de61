// The control-flow sub-pipeline: which steps its options run, the use-link walk's source order,
// the compare folding it runs on every link, and the classification of if headers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "chip_gen.h"
#include "rewrite_fixture.h"

namespace {

// Stands in for the chip and counts the calls the pipeline makes on it. The overrides leave the IR
// alone, so a change seen in a test comes from the pipeline's own steps.
struct PipelineTarget : ChipInfoGen1 {
  uint32_t rewrites = 0, links = 0, hook = 0, pixelHook = 0, type3Hook = 0;
  void RewriteInstruction(IrInst*, ShaderGraph*) override { ++rewrites; }
  // Counts a visited link and returns false without touching either instruction.
  bool RewriteUseLink(IrInst*, uint32_t, IrInst*, ShaderGraph*) override {
    ++links;
    return false;
  }
  void ControlFlowHook(CompileContext&) override { ++hook; }
  void ControlFlowHookPixel(ShaderGraph*) override { ++pixelHook; }
  void ControlFlowHookType3(ShaderGraph*) override { ++type3Hook; }
};

// Runs the pipeline with PipelineTarget in place of the fixture's chip. Several tests call
// TearDown and SetUp in mid-body to get a new graph, so SetUp has to reset everything a former
// round left, counters included.
struct ControlFlowSubPipeline : RewriteTest {
  PipelineTarget pipelineTarget;
  ChipInfo* saved = nullptr;

  void SetUp() override {
    RewriteTest::SetUp();
    // Inputs and roots recorded for the former graph must not reach the new one.
    inputs.clear();
    roots.clear();
    pipelineTarget.rewrites = pipelineTarget.links = pipelineTarget.hook = 0;
    pipelineTarget.pixelHook = pipelineTarget.type3Hook = 0;
    saved = context->target;
    // The replacement target is default-made, so it borrows the real chip's opcode table and
    // context before it is installed.
    pipelineTarget.opcodeHwTable = saved->opcodeHwTable;
    pipelineTarget.context = context;
    context->target = &pipelineTarget;
    // Each test starts with every option but 9 off and turns on what it studies.
    for (uint32_t n = 0; n < kOptionCount; ++n) Off(n);
    On(9);
  }
  void TearDown() override {
    // The original target goes back first, so the base fixture tears down with the chip it set up.
    context->target = saved;
    RewriteTest::TearDown();
  }
  // Two equal additions, each read by a root of its own.
  IrInst* TwoEqualAdds() {
    IrInst* a = Input();
    IrInst* b = Input();
    IrInst* first = Op(kOpAdd, kWriteAll, {{a}, {b}});
    IrInst* second = Op(kOpAdd, kWriteAll, {{a}, {b}});
    Root(Op(kOpMov, kWriteAll, {{first}}, kTypeOutput));
    Root(Op(kOpMov, kWriteAll, {{second}}, kTypeOutput));
    g->ComputeDominators();
    // The later addition is the one that repeats a value, so the callers check whether this one
    // survives.
    return second;
  }
};

// Runs the pipeline twice, with option 25 off and then on. The shader type picks the extra hook:
// type 1 calls the pixel hook, type 3 its own hook and not the pixel one.
TEST_F(ControlFlowSubPipeline, WithOption25OffOnlyTheLaterStepsRun) {
  g->shaderType = 1;
  TwoEqualAdds();
  // Set beforehand so that the KeepsUseLists check shows the pipeline clearing it.
  g->flags[0] |= kGraphUseLists;
  g->ControlFlowPipeline();
  EXPECT_EQ(pipelineTarget.rewrites, 0u) << "the instruction walk belongs to option 25";
  EXPECT_GT(pipelineTarget.links, 0u) << "the use-link walk always runs";
  EXPECT_EQ(pipelineTarget.hook, 1u);
  EXPECT_EQ(pipelineTarget.pixelHook, 1u);
  EXPECT_FALSE(g->KeepsUseLists());
  // Gives the second half a new graph, zeroed counters and options back at their defaults.
  TearDown();
  SetUp();
  On(25);
  g->shaderType = 3;
  TwoEqualAdds();
  g->ControlFlowPipeline();
  EXPECT_GT(pipelineTarget.rewrites, 0u);
  EXPECT_EQ(pipelineTarget.type3Hook, 1u);
  EXPECT_EQ(pipelineTarget.pixelHook, 0u);
}

TEST_F(ControlFlowSubPipeline, TheOption29RunRemovesARepeatedValueOnTheFirstAttemptOnly) {
  On(29);
  IrInst* second = TwoEqualAdds();
  // Any attempt after number 0 counts as a later one; the second half uses 0 and sees the addition
  // go.
  context->retry.attemptCount = 1;
  g->ControlFlowPipeline();
  EXPECT_TRUE(Live(second)) << "a later attempt skips the run";
  TearDown();
  SetUp();
  On(29);
  second = TwoEqualAdds();
  // Taken before the run, so the comparison shows that dropping the repeated addition left the
  // outputs' meaning alone.
  const auto meaning = Meanings();
  context->retry.attemptCount = 0;
  g->ControlFlowPipeline();
  EXPECT_FALSE(Live(second));
  EXPECT_EQ(Meanings(), meaning);
}

// Both walks keep their own stacks: a chain far deeper than a native recursion could take is
// walked, each instruction rewritten once and each link visited once.
TEST_F(ControlFlowSubPipeline, BothWalksTakeADeepChainWithEachInstructionOnce) {
  constexpr uint32_t kDepth = 60000;
  IrInst* v = Input();
  IrInst* a = v;
  // Every addition also reads the input, and the first reads it twice. The input is thus reached
  // over 60,001 links but must be rewritten once: 60,000 additions, the input and the root give
  // 60,002 rewrites, while the links come to 120,001.
  for (uint32_t k = 0; k < kDepth; ++k) v = Op(kOpAdd, kWriteAll, {{v}, {a}});
  Root(Op(kOpMov, kWriteAll, {{v}}, kTypeOutput));
  g->InstructionWalk();
  EXPECT_EQ(pipelineTarget.rewrites, kDepth + 2) << "the chain, its input and the root";
  g->UseLinkWalk();
  EXPECT_EQ(pipelineTarget.links, 2 * kDepth + 1) << "two links per addition and the root's";
}

// The use-link walk visits the sources of a two- to four-source instruction by falling pending
// uses of their definitions, the lower source first among equals; others in source order.
TEST_F(ControlFlowSubPipeline, SourceVisitOrdersRankSourcesByPendingUses) {
  // pending gives the uses added to each source's definition, order the expected visits as source
  // numbers counted from 1.
  struct Row {
    std::vector<uint32_t> pending;
    std::vector<uint32_t> order;
  };
  // For pending uses 1, 5, 3 the order is source 2 (five), source 3 (three), source 1 (one). With
  // five sources the ranking is not applied, so the fifth stays last in spite of its nine uses.
  const Row rows[] = {
      {{1}, {1}},
      {{1, 3}, {2, 1}},
      {{2, 2}, {1, 2}},
      {{1, 5, 3}, {2, 3, 1}},
      {{1, 1, 1, 4}, {4, 1, 2, 3}},
      {{1, 1, 1, 1, 9}, {1, 2, 3, 4, 5}},
  };
  for (const Row& r : rows) {
    std::vector<Src> sources;
    for (uint32_t p : r.pending) {
      IrInst* d = Input();
      // Adds p - 1 uses; linking the source further down adds the last one.
      for (uint32_t k = 1; k < p; ++k) d->AddUse();
      sources.push_back({d});
    }
    IrInst* i = IrInst::Create(kOpAdd, *context);
    // Set by hand, since the rows go up to five sources whatever the opcode normally takes.
    i->sourceCount = uint32_t(sources.size());
    for (uint32_t k = 0; k < sources.size(); ++k) {
      i->SetSourceDefRaw(k + 1, sources[k].def);
      sources[k].def->AddUse();
    }
    uint32_t word = SourceVisitOrder::Build(i);
    // The order and the position in it live in one word that Next advances. The loop's limit of
    // eight keeps a word that never reports done from hanging the test.
    std::vector<uint32_t> got;
    while (!SourceVisitOrder::IsDone(word, i) && got.size() < 8) got.push_back(SourceVisitOrder::Next(&word));
    EXPECT_EQ(got, r.order) << r.pending.size() << " sources";
  }
  // A null instruction has no sources, so its order is done from the start.
  EXPECT_TRUE(SourceVisitOrder::IsDone(SourceVisitOrder::Build(nullptr), nullptr));
}

// X = set_relop(...)(0.0, Y) or set_relop(ne)(Y, 0.0), folded into one compare of Y's operand.
struct FoldRow {
  const char* name;
  // Opcodes of the outer compare X and of the instruction it reads. In the rows, 35 to 37 select
  // between two values by testing a against zero, while 39 compares two sources.
  uint32_t x, y;
  const char* ySources;  // a: an input, 0 and 1: literals
  uint32_t absOnFirst;   // Y's first source read as |a|
  uint32_t result;
};

TEST_F(ControlFlowSubPipeline, ComparesOfSelectsFoldIntoOneCompareWithTheSameMeaning) {
  // The first row traced: eq?(a, 0, 1) gives 0 when a is 0 and 1 otherwise, and 0 >= that holds
  // just for the 0, so the result is a == 0, opcode 38. Swapping the two literals turns it into a
  // != 0, opcode 41.
  const FoldRow rows[] = {
      {"ge(0, eq?(a, 0, 1))", 40, 35, "a01", 0, 38}, {"ge(0, eq?(a, 1, 0))", 40, 35, "a10", 0, 41},
      {"ge(0, gt(|a|, 0))", 40, 39, "a0", 1, 38},    {"ge(0, gt(0, a))", 40, 39, "0a", 0, 40},
      {"ge(0, ge?(a, 0, 1))", 40, 36, "a01", 0, 40}, {"ge(0, gt(a, 0))", 40, 39, "a0", 0, 40},
      {"ge(0, gt?(a, 1, 0))", 40, 37, "a10", 0, 40}, {"ne(ge?(a, 0, 1), 0)", 41, 36, "a01", 0, 39},
  };
  for (const FoldRow& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    IrInst* a = Input();
    std::vector<Src> ys;
    for (const char* s = r.ySources; *s; ++s) ys.push_back({*s == 'a' ? a : Lit(*s == '0' ? 0.0f : 1.0f)});
    IrInst* y = Op(r.y, kWriteAll, {});
    for (uint32_t k = 0; k < ys.size(); ++k) {
      // Linking by hand takes the definition, the operand's register, its swizzle and the use
      // count together. Leaving out the count would upset the later check that Y dies with its
      // last reader.
      y->SetSourceDefRaw(k + 1, ys[k].def);
      y->SetOperandNumberType(k + 1, int32_t(ys[k].def->id), ys[k].def->OperandRegType(0));
      y->SetOperandSwizzle(k + 1, kSelIdentity);
      ys[k].def->AddUse();
    }
    y->sourceCount = uint32_t(ys.size());
    if (r.absOnFirst) y->SetSourceAbs(1, true);
    IrInst* x = r.x == 40 ? Op(40, kWriteAll, {{Lit(0.0f)}, {y}}) : Op(41, kWriteAll, {{y}, {Lit(0.0f)}});
    Root(Op(kOpMov, kWriteAll, {{x}}, kTypeOutput));
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::FoldCompareOfSelect(x, nullptr, 0, g));
    EXPECT_EQ(x->Opcode(), r.result);
    // Either side is accepted because some folds swap the operands: ge(0, gt(a, 0)) becomes 0 >=
    // a.
    EXPECT_TRUE(x->SourceDef(1) == a || x->SourceDef(2) == a);
    EXPECT_FALSE(Live(y)) << "y had no other reader";
    EXPECT_EQ(Meanings(), before);
  }
}

// Y is 0 when a + 2.5 >= 0 and 1 otherwise, so X holds when a >= -2.5. The fold drops the addition
// from the compare and moves its literal across with the sign changed.
TEST_F(ControlFlowSubPipeline, ACompareThroughAnAddedLiteralComparesWithTheLiteralNegated) {
  IrInst* a = Input();
  IrInst* sum = Op(kOpAdd, kWriteAll, {{a}, {Lit(2.5f)}});
  IrInst* y = Op(36, kWriteAll, {{sum}, {Lit(0.0f)}, {Lit(1.0f)}});
  IrInst* x = Op(40, kWriteAll, {{Lit(0.0f)}, {y}});
  Root(Op(kOpMov, kWriteAll, {{x}}, kTypeOutput));
  const auto before = Meanings();
  ASSERT_TRUE(IrInst::FoldCompareOfSelect(x, nullptr, 0, g));
  EXPECT_EQ(x->SourceDef(1), a);
  EXPECT_TRUE(x->SourceIsFloatConst(2, -2.5f));
  EXPECT_EQ(Meanings(), before);
}

// ge(0, gt(-(a + 2.5), 0)) is a >= -2.5: the negate belongs to the sum, so an order compare does not
// look through it; an equality does, under either modifier.
TEST_F(ControlFlowSubPipeline, AModifiedSumIsLookedThroughOnlyByAnEquality) {
  // neg and abs are the modifiers on Y's read of the sum; lookedThrough says whether the folded
  // compare reads a itself.
  struct Row {
    const char* name;
    uint32_t y;
    bool neg, abs;
    bool lookedThrough;
  };
  // In the second row |a + k| > 0 fails only at a = -k, so the result is an equality on a. In the
  // third, -|a + k| is never above zero and X always holds; the fold succeeds but still does not
  // reach a.
  const Row rows[] = {
      {"ge(0, gt(-(a + k), 0))", 39, true, false, false},
      {"ge(0, gt(|a + k|, 0))", 39, false, true, true},
      {"ge(0, gt(-|a + k|, 0))", 39, true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    IrInst* a = Input();
    IrInst* sum = Op(kOpAdd, kWriteAll, {{a}, {Lit(2.5f)}});
    IrInst* y = Op(r.y, kWriteAll, {{sum}, {Lit(0.0f)}});
    y->SetSourceNeg(1, r.neg);
    y->SetSourceAbs(1, r.abs);
    IrInst* x = Op(40, kWriteAll, {{Lit(0.0f)}, {y}});
    Root(Op(kOpMov, kWriteAll, {{x}}, kTypeOutput));
    const auto before = Meanings();
    ASSERT_TRUE(IrInst::FoldCompareOfSelect(x, nullptr, 0, g));
    EXPECT_EQ(x->SourceDef(1) == a || x->SourceDef(2) == a, r.lookedThrough);
    EXPECT_EQ(Meanings(), before);
    // Besides comparing meanings, the graph is run on real numbers. For the first row, a = -6
    // gives a sum of -3.5, negated 3.5, so Y is 1 and X is 0; at -2.5 and 1.25 Y is 0 and X is 1.
    for (float v : {-6.0f, -2.5f, 1.25f}) {  // either side of -2.5 and on it
      ir_eval::Machine m;
      m.followDefs = true;
      const uint32_t in[4] = {ir_eval::B(v), ir_eval::B(v), ir_eval::B(v), ir_eval::B(v)};
      m.Set(kTypeTemp, int32_t(a->id), in);
      m.Run(*g);
      float out;
      std::memcpy(&out, &m.Get(kTypeOutput, roots[0]->OperandRegNumber(0))[0], 4);
      const float s = v + 2.5f;
      // Repeats the modifiers in the IR's order, absolute value before negation. The plain -s is
      // enough without abs, since the one such row has the negate.
      const float ys = r.abs ? (r.neg ? -std::fabs(s) : std::fabs(s)) : -s;
      EXPECT_EQ(out, 0.0f >= (ys > 0.0f ? 1.0f : 0.0f) ? 1.0f : 0.0f) << "a = " << v;
    }
  }
}

TEST_F(ControlFlowSubPipeline, OnlyTheNegatedSumWithAGreaterThanFolds) {
  // 0 >= 1 + (p > q) never holds; 0 >= 1 - (p > q) is p > q.
  for (bool negated : {false, true}) {
    SCOPED_TRACE(negated ? "1 - gt" : "1 + gt");
    TearDown();
    SetUp();
    IrInst* p = Input();
    IrInst* q = Input();
    IrInst* gt = Op(39, kWriteAll, {{p}, {q}});
    IrInst* sum = Op(kOpAdd, kWriteAll, {{Lit(1.0f)}, {gt}});
    if (negated) sum->SetSourceNeg(2, true);
    IrInst* x = Op(40, kWriteAll, {{Lit(0.0f)}, {sum}});
    Root(Op(kOpMov, kWriteAll, {{x}}, kTypeOutput));
    const auto before = Meanings();
    // The return value must tell whether a fold took place; in the 1 + gt case it is false and the
    // meaning still has to be unchanged.
    EXPECT_EQ(IrInst::FoldCompareOfSelect(x, nullptr, 0, g), negated);
    if (negated) {
      EXPECT_EQ(x->Opcode(), 39u);
    }
    EXPECT_EQ(Meanings(), before);
  }
}

// A condition that reads no fetch gives flag 0x400 and one that does gives 0x800, unless an arm
// fetches as well, which brings it back to 0x400.
TEST_F(ControlFlowSubPipeline, IfHeadersAreClassifiedByWhatTheirConditionReads) {
  uint32_t fetch = 0, declaration = 0;
  // Opcodes are picked by their table bits, not by number, and the two searches exclude each
  // other's bit. Zero means not found, so opcode 0 is never chosen.
  for (uint32_t n = 0; n < 473; ++n)
    if (const OpcodeInfo* d = context->OpcodeInfoOf(n)) {
      if (!fetch && d->Has(kFb0, 0x01) && !d->Has(kFb2, 0x10)) fetch = n;
      if (!declaration && d->Has(kFb2, 0x10) && !d->Has(kFb0, 0x01)) declaration = n;
    }
  ASSERT_TRUE(fetch && declaration);
  struct Row {
    bool fetchInCondition, armFetches;
    uint32_t flag;
  };
  for (const Row& r : {Row{false, false, 0x400u}, Row{true, false, 0x800u}, Row{true, true, 0x400u}}) {
    auto* h = IrBlock::New<IfHeaderBlock>(*context);
    auto* t = IrBlock::New<IrBlock>(*context);
    auto* e = IrBlock::New<IrBlock>(*context);
    auto* f = IrBlock::New<IfFooterBlock>(*context, h);
    // Each block goes in directly after the entry, so the list ends up as footer, else, then,
    // header. The region's shape comes from the successor edges and the arm pointers set below.
    for (IrBlock* b : {static_cast<IrBlock*>(h), t, e, static_cast<IrBlock*>(f)}) g->InsertBlockAfter(g->entryBlock, b);
    IrBlock::AddSuccessor(h, t), IrBlock::AddSuccessor(h, e), IrBlock::AddSuccessor(t, f), IrBlock::AddSuccessor(e, f);
    h->thenArm = t, h->elseArm = e, h->footer = f;
    IrInst* decl = Op(declaration, kWriteAll, {});
    IrInst* read = r.fetchInCondition ? Op(fetch, kWriteAll, {{decl}}) : Op(kOpMov, kWriteAll, {{decl}});
    h->condition = Op(135, kWriteX, {{read}}, kTypeTemp, h);
    if (r.armFetches) Op(fetch, kWriteAll, {{decl}}, kTypeTemp, e);
    // A new stamp for each call keeps marks of an earlier traversal from counting as visits of
    // this one.
    IfHeaderBlock::Classify(h, nullptr, ++g->traversalStamp);
    EXPECT_EQ(h->flags & 0xC00u, r.flag) << r.fetchInCondition << r.armFetches;
  }
}

// Partial declarations of type 41 with one declaration word pack into one IR 123 while their
// written components add up to four at most; each becomes a move of its lanes.
TEST_F(ControlFlowSubPipeline, PartialDeclarationsPackWhileTheirComponentsFitInFour) {
  uint32_t declaration = 0;
  for (uint32_t n = 0; n < 473 && !declaration; ++n)
    if (const OpcodeInfo* d = context->OpcodeInfoOf(n); d && d->Has(kFb2, 0x10)) declaration = n;
  ASSERT_NE(declaration, 0u);
  struct Row {
    std::vector<uint32_t> masks;
    uint32_t packed;  // IR 123 instructions made
    uint32_t lanes;   // components they write
    std::vector<int32_t> types = {};  // 41 when not given
  };
  // Members are taken by rising component count. In the second row X and XY fill three lanes and
  // ZW would make five, so it stays out. XYZ with XY also needs five, which leaves no pair, and a
  // lone declaration is not packed.
  const Row rows[] = {
      {{kWriteX, kWriteY, kWriteZW}, 1, 4},
      {{kWriteXY, kWriteZW, kWriteX}, 1, 3},
      {{kWriteXYZ, kWriteXY}, 0, 0},
      {{kWriteX}, 0, 0},
      // A declaration of the other type between two of one type leaves them a group.
      {{kWriteX, kWriteX, kWriteY}, 1, 2, {41, 24, 41}},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    On(77);
    std::vector<IrInst*> members;
    for (uint32_t m : r.masks) {
      IrInst* d = Op(declaration, m, {}, r.types.empty() ? 41 : r.types[members.size()]);
      // The same word in every member lets them form a group; what separates them is their type.
      d->word = 7;
      // Marks each word with its member and component, so 0x201 is component 1 of the second
      // member and a word in the wrong lane shows.
      for (uint32_t c = 0; c < 4; ++c) d->classData[c] = 0x100u * (members.size() + 1) + c;
      members.push_back(d);
    }
    g->PackPartialDeclarations();
    std::vector<IrInst*> packed;
    // The members are excluded because the declaration opcode found above might itself be 123.
    for (IrListNode* n = body->startMarker->next; n != body->endMarker; n = n->next)
      if (auto* i = static_cast<IrInst*>(n); i->Opcode() == 123 && std::find(members.begin(), members.end(), i) == members.end())
        packed.push_back(i);
    ASSERT_EQ(packed.size(), r.packed) << r.masks.size() << " declarations";
    if (!r.packed) continue;
    // Members read their lanes of the packed declaration, fewest components first, and it carries
    // their words.
    std::vector<uint32_t> order;
    for (uint32_t k = 0; k < members.size(); ++k) order.push_back(k);
    // Rebuilds the packing order on the test's side. It has to be stable: members with equal
    // counts keep their program order, so in the first row X takes lane 0, Y lane 1 and ZW lanes 2
    // and 3.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return members[a]->DestWriteCount() < members[b]->DestWriteCount(); });
    uint32_t lane = 0;
    for (uint32_t k : order) {
      IrInst* d = members[k];
      // A member that was left out of the pack is not a move and takes no lanes.
      if (d->Opcode() != kOpMov) continue;
      ASSERT_EQ(d->SourceDef(1), packed[0]);
      for (uint32_t c = 0; c < 4; ++c) {
        if (!d->DestWritesComponent(c)) continue;
        EXPECT_EQ(d->Operand(1)->selector[c], lane);
        EXPECT_EQ(packed[0]->classData[lane], 0x100u * (k + 1) + c) << "the member's word for its component";
        ++lane;
      }
    }
    EXPECT_EQ(lane, r.lanes);
  }
}

}  // namespace

// A fetch in an if arm of a pixel shader goes to the program's first block unless option 32 is on.
TEST_F(ControlFlowSubPipeline, Option32KeepsAPixelShadersArmFetchesInTheirArms) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip);
    TearDown();
    SetUp();
    // Options 25 and 31 are on in both runs, which leaves option 32 as the one difference.
    On(25);
    On(31);
    if (skip) On(32);
    g->shaderType = 1;
    IrBlock* first = IrBlock::New<IrBlock>(*context);
    auto* h = IrBlock::New<IfHeaderBlock>(*context);
    auto* t = IrBlock::New<IrBlock>(*context);
    auto* e = IrBlock::New<IrBlock>(*context);
    auto* f = IrBlock::New<IfFooterBlock>(*context, h);
    // Moving the insertion point along keeps the list in program order: entry, first, header,
    // then, else, footer.
    IrListNode* at = g->entryBlock;
    for (IrBlock* b : {first, static_cast<IrBlock*>(h), t, e, static_cast<IrBlock*>(f)}) {
      g->InsertBlockAfter(at, b);
      at = b;
    }
    IrBlock::AddSuccessor(g->entryBlock, first), IrBlock::AddSuccessor(first, h);
    IrBlock::AddSuccessor(h, t), IrBlock::AddSuccessor(h, e), IrBlock::AddSuccessor(t, f), IrBlock::AddSuccessor(e, f);
    h->thenArm = t, h->elseArm = e, h->footer = f;
    IrInst* coordinate = Input();
    IrInst* selector = Input();
    h->condition = Op(135, kWriteX, {{selector}}, kTypeTemp, h);
    IrInst* fetch = Op(102, kWriteAll, {{coordinate, kSelReplicateX}}, kTypeTemp, t);
    // A root that reads the fetch inside its own arm keeps it from being removed as dead code.
    Root(Op(kOpMov, kWriteAll, {{fetch}}, kTypeOutput, t));
    Root(Op(kOpMov, kWriteAll, {{coordinate}}, kTypeOutput, e));
    // The lists are filled before the flag announces them, and the dominators are computed once
    // the edges are in place; the pipeline starts from both.
    ListUses();
    g->flags[0] |= kGraphUseLists;
    g->ComputeDominators();

    g->ControlFlowPipeline();
    // Checked first because the block of a removed fetch would say nothing about hoisting.
    ASSERT_TRUE(Live(fetch));
    EXPECT_EQ(fetch->block, skip ? t : first);
  }
}
