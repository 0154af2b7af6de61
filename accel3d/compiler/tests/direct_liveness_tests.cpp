// Per-element live sets of register strategy 2 on a loop: a phi, a partial write, a read of a
// value its own group defines, and reads that keep nothing live.
#include <set>
#include <vector>

#include "direct_alloc.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "reg_assigner.h"
#include "regalloc_fixture.h"

namespace {

using Elements = std::set<uint32_t>;

// pre -> head <-> body, head -> exit. Elements are 4 x value + component.
//   pre:  a (v0, xyzw: 0-3), k (v1, x: 4), w (v2, xyzw: 8-11)
//   head: p = phi(k, n) (v3, x: 12), p2 = phi(w, w) (v4, x: 16)
//   body: part (v5) writes y (21) from p.x and passes a's x, z, w;
//         one group: n (v6, x: 24) from p.x, q (v7, x: 28) from n.x;
//         a use of part.xy (a.x, part.y), q.x and p2.x
//   exit: a use of a.w and p.x; a use of w.y with flag 0x10000 and a component select of w.z,
//         neither of which keeps anything live
struct DirectLiveness_ : AllocFixture {
  IrBlock *pre = nullptr, *head = nullptr, *body = nullptr, *exit = nullptr;
  IrInst *a = nullptr, *q = nullptr, *exitUse = nullptr;

  void SetUp() override {
    AllocFixture::SetUp();
    std::memset(context->opcodeTable[kIrOpPhi]->flags, 0, 8);
    context->opcodeTable[157]->SetFlag(kFb3, 0x20);
    pre = Block();
    head = Block();
    body = Block();
    exit = Block();
    Edge(g->entryBlock, pre);
    Edge(pre, head);
    Edge(body, head);
    Edge(head, body);
    Edge(head, exit);
    a = Def(pre, 0xF);
    IrInst* k = Def(pre, 0x1);
    IrInst* w = Def(pre, 0xF);
    IrInst* p = Make(head, kIrOpPhi, 0, nextValue++, 0x1);
    Read(p, k, kSelIdentity);
    IrInst* p2 = Make(head, kIrOpPhi, 0, nextValue++, 0x1);
    Read(p2, w, kSelIdentity);
    Read(p2, w, kSelIdentity);
    IrInst* part = Def(body, 0x2, {{p, kSelXXXX}});
    Read(part, a, kSelIdentity);
    part->SetFlag(kInstTrailingSource);
    IrInst* n = Def(body, 0x1, {{p, kSelXXXX}});
    n->SetFlag(kInstGroupNext);
    q = Def(body, 0x1, {{n, kSelXXXX}});
    Use(body, {{part, MakeSelector(0, 1, 0, 1)}, {q, kSelXXXX}, {p2, kSelXXXX}});
    Read(p, n, kSelIdentity);
    exitUse = Use(exit, {{a, kSelWWWW}, {p, kSelXXXX}});
    Use(exit, {{w, kSelYYYY}})->flags[0] |= 0x10000u;
    IrInst* select = Make(exit, 157, kTestOutputType, 0, 0xF);
    Read(select, w, kSelZZZZ);
    g->valueCount = nextValue;
  }

  static Elements Of(void* set) {
    Elements out;
    const auto* v = static_cast<const BitVector*>(set);
    for (uint32_t e = 0; v && e < v->bitCount; ++e)
      if (v->Test(e)) out.insert(e);
    return out;
  }
};

TEST_F(DirectLiveness_, EachBlocksSetsAreTheHandWorkedOnes) {
  struct Row {
    bool skipPhiEdges;
    IrBlock* DirectLiveness_::*block;
    Elements in, out, defined;
  };
  const Row rows[] = {
      {true, &DirectLiveness_::pre, {}, {0, 3}, {0, 1, 2, 3, 4, 8, 9, 10, 11}},
      {true, &DirectLiveness_::head, {0, 3}, {0, 3, 12, 16}, {12, 16}},
      {true, &DirectLiveness_::body, {0, 3, 12, 16}, {0, 3}, {21, 24, 28}},
      {true, &DirectLiveness_::exit, {3, 12}, {}, {}},
      // Phi operands are live out of the predecessor they come from: k and w.x out of pre, n and
      // w.x out of body; w.x, defined before the loop, also around it. Only the component the
      // phi writes counts.
      {false, &DirectLiveness_::pre, {}, {0, 3, 4, 8}, {0, 1, 2, 3, 4, 8, 9, 10, 11}},
      {false, &DirectLiveness_::head, {0, 3, 8}, {0, 3, 8, 12, 16}, {12, 16}},
      {false, &DirectLiveness_::body, {0, 3, 8, 12, 16}, {0, 3, 8, 24}, {21, 24, 28}},
      {false, &DirectLiveness_::exit, {3, 12}, {}, {}},
  };
  for (bool skip : {true, false}) {
    ComputeLivenessDirect(*g, skip);
    EXPECT_TRUE(g->flags[0] & kGraphLiveSets);
    EXPECT_EQ(static_cast<const BitVector*>(pre->liveIn)->bitCount, 4u * uint32_t(nextValue));
    EXPECT_TRUE(Of(g->entryBlock->liveIn).empty() && Of(g->entryBlock->liveOut).empty());
    for (const Row& r : rows) {
      if (r.skipPhiEdges != skip) continue;
      IrBlock* b = this->*r.block;
      SCOPED_TRACE(testing::Message() << "skip " << skip << ", block " << b->id);
      EXPECT_EQ(Of(b->liveIn), r.in);
      EXPECT_EQ(Of(b->liveOut), r.out);
      EXPECT_EQ(Of(b->defined), r.defined);
    }
  }
  g->FreeBlockLiveSets();
  EXPECT_FALSE(g->flags[0] & kGraphLiveSets);
  EXPECT_EQ(pre->liveIn, nullptr);
}

// What the walk held counts as read where it was held: a.y, held at the exit's use, is live
// from pre on; q.x, held at its own definition, is not live into body.
TEST_F(DirectLiveness_, HeldElementsAreReadWhereTheyWereHeld) {
  HeldElement held[] = {{exitUse, 1}, {q, 28}};
  if (std::less<IrInst*>()(held[1].at, held[0].at)) std::swap(held[0], held[1]);
  ComputeLivenessDirect(*g, true, held, 2);
  EXPECT_EQ(Of(exit->liveIn), (Elements{1, 3, 12}));
  EXPECT_EQ(Of(body->liveIn), (Elements{0, 1, 3, 12, 16}));
  EXPECT_EQ(Of(pre->liveOut), (Elements{0, 1, 3}));
  EXPECT_EQ(Of(pre->liveIn), Elements{});
}

TEST_F(DirectLiveness_, AValueOutsideTheNumberingEndsWithCode3) {
  g->valueCount = 7;  // q is value 7
  EXPECT_TRUE(Exits([&] { ComputeLivenessDirect(*g, true); }));
  EXPECT_EQ(context->resultCode, uint32_t(kIcInternalCheck));
  g->valueCount = 8;
  const HeldElement held[] = {{exitUse, 32}};
  EXPECT_TRUE(Exits([&] { ComputeLivenessDirect(*g, true, held, 1); }));
}

}  // namespace
