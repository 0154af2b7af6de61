// Duplication of declaration trees per declaration class.
#include <set>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

// Builds small graphs by hand and checks how declarations and the instructions feeding them are
// copied from one class to the next. Def appends instructions in call order, and Body walks a
// block between its markers so that a test can count or compare what is there. Declarations reach
// the code under test through the graph's declarationLists, one list per class, where entries at
// the same index belong together. The first two tests call DuplicateDeclarationTrees directly; the
// last goes through the target's AfterSsaEntry.
struct DeclarationTreeTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrBlock* e = nullptr;
  IrBlock* h = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    e = g->entryBlock;
    h = IrBlock::New<IrBlock>(*context);
    g->InsertBlockAfter(e, h);
    g->flags[0] |= kGraphSsa;
    for (GrowArray*& list : g->declarationLists) list = GrowArray::Create(context->ShaderArena(), 2);
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  IrInst* Def(IrBlock* b, uint32_t opcode, std::vector<IrInst*> sources) {
    IrInst* i = IrInst::Create(opcode, *context);
    // Sources are operands 1 and up, since operand 0 is the destination; hence the s - 1 into the
    // vector.
    for (uint32_t s = 1; s <= sources.size(); ++s) i->SetSourceDefRaw(s, sources[s - 1]);
    i->sourceCount = uint32_t(sources.size());
    // Numbering the destination by the instruction's own id keeps definitions distinct, and lets a
    // test see whether a declaration kept its number after taking over copied sources.
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    b->AppendInstr(i);
    return i;
  }
  static std::vector<IrInst*> Body(const IrBlock* b) {
    std::vector<IrInst*> v;
    for (IrInst* i = b->startMarker->NextInst(); i && i != b->endMarker; i = i->NextInst()) v.push_back(i);
    return v;
  }
};

// f (fixed register) and p0 in the entry; a loop phi p = (p0, a) with a = f + p; the declaration
// d0 reads a twice. Class 1 copies a, p and p0 once each and shares f; class 2 has no entry.
TEST_F(DeclarationTreeTest, EachClassCopiesTheFeedingTreeOnce) {
  IrInst* f = Def(e, 199, {});
  f->SetFlag(kInstFixedB);
  IrInst* p0 = Def(e, 199, {});
  // The second source stays null until a exists; setting it below closes the cycle, and
  // sourceCount is already 2.
  IrInst* p = Def(h, kIrOpPhi, {p0, nullptr});
  IrInst* a = Def(h, 199, {f, p});
  p->SetSourceDefRaw(2, a);
  IrInst* d0 = Def(h, 159, {a, a});
  g->AddFixedDef(d0);
  d0->SetFlag(kInstInFixedList);
  IrInst* d1 = Def(e, 159, {});
  g->declarationLists[0]->Append(reinterpret_cast<uintptr_t>(d0));
  g->declarationLists[1]->Append(reinterpret_cast<uintptr_t>(d1));
  g->declarationLists[2]->Append(0);
  // Taken over both blocks because d1 moves from e to h, which must not change the total.
  const size_t before = Body(e).size() + Body(h).size();
  g->DuplicateDeclarationTrees();

  EXPECT_EQ(d1->block, h);
  EXPECT_EQ(d1->NextInst()->PrevInst(), d1);
  EXPECT_EQ(d0->NextInst(), d1) << "right after the declaration it copies";
  EXPECT_EQ(d1->OperandRegNumber(0), int32_t(d1->id));
  IrInst* a1 = d1->SourceDef(1);
  ASSERT_NE(a1, a);
  EXPECT_EQ(d1->SourceDef(2), a1) << "a value read twice is copied once";
  EXPECT_EQ(a1->SourceDef(1), f) << "the fixed-register definition is shared";
  IrInst* p1 = a1->SourceDef(2);
  ASSERT_NE(p1, p);
  EXPECT_TRUE(p1->IsPhi());
  EXPECT_EQ(p1->SourceDef(2), a1) << "the cycle through the phi closes on the copy";
  EXPECT_NE(p1->SourceDef(1), p0);
  EXPECT_EQ(Body(e).size() + Body(h).size(), before + 3) << "copies of a, p and p0; d1 only moved";
  EXPECT_EQ(a->SourceDef(2), p) << "the original tree is unchanged";
  // The copy also takes d0 off the fixed list: both the flag and the array entry set up above must
  // be gone.
  EXPECT_FALSE(d0->TestFlag(kInstInFixedList));
  for (uint32_t i = 0; i < g->fixedRegList->size; ++i) EXPECT_NE(g->fixedRegList->data[i], reinterpret_cast<uintptr_t>(d0));
}

TEST_F(DeclarationTreeTest, MissingEntriesCopyNothing) {
  IrInst* d1 = Def(e, 159, {});
  g->declarationLists[1]->Append(reinterpret_cast<uintptr_t>(d1));  // list 0 has no entry 0
  g->declarationLists[0]->size = 0;
  const std::vector<IrInst*> before = Body(e);
  g->DuplicateDeclarationTrees();
  EXPECT_EQ(Body(e), before);
}

// The hardware target's post-SSA step copies the trees only when the graph asks for it.
TEST_F(DeclarationTreeTest, TheHardwareTargetsPostSsaStepCopiesOnlyWhenTheGraphAsks) {
  IrInst* p0 = Def(e, 199, {});
  IrInst* d0 = Def(e, 159, {p0});
  IrInst* d1 = Def(h, 159, {});
  // d0 is in e and d1 in h, so a copy shows up as d1 changing blocks.
  g->declarationLists[0]->Append(reinterpret_cast<uintptr_t>(d0));
  g->declarationLists[1]->Append(reinterpret_cast<uintptr_t>(d1));
  ASSERT_NE(context->target, nullptr);
  // The run without the flag comes first, while d1 is still where Def put it and has no sources.
  g->flags[0] &= ~kGraphDuplicateDeclarations;
  context->target->AfterSsaEntry(g);
  EXPECT_EQ(d1->block, h) << "left alone without the flag";
  g->flags[0] |= kGraphDuplicateDeclarations;
  context->target->AfterSsaEntry(g);
  EXPECT_EQ(d0->NextInst(), d1);
  ASSERT_NE(d1->SourceDef(1), nullptr);
  EXPECT_NE(d1->SourceDef(1), p0) << "class 1 reads its own copy";
  EXPECT_EQ(d1->SourceDef(1)->Opcode(), 199u);
}

}  // namespace
