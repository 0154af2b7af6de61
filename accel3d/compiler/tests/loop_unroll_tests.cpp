// Loop unrolling on hand-built REP loops outside SSA form. Each loop adds 1.0 to r0 per
// iteration; a small interpreter that runs loop headers by their count literal checks that the
// unrolled graph computes what the loop did.
#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

constexpr uint32_t kOne = 0x3F800000u;

struct UnrollTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;
  IrBlock* pre = nullptr;
  IrBlock* exit = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    last = g->entryBlock;
    for (uint32_t n : {3u, 5u, 59u, 60u}) {
      context->SetOption(n);
      context->target->SetFeature(n);
    }
    context->target->freeSlotRegs[0] = 0xFFFFFFFFu;  // the count literals' registers
    context->retry.budget = int32_t(context->target->retryBudget);  // as a first attempt starts
    pre = Add<IrBlock>();
    Edge(g->entryBlock, pre);
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* block = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    Place(block);
    return block;
  }
  void Place(IrBlock* b) {
    g->InsertBlockAfter(last, b);
    last = b;
  }
  static void Edge(IrBlock* from, IrBlock* to) { IrBlock::AddSuccessor(from, to); }

  // r0 += 1.0
  IrInst* Count(IrBlock* b) {
    VirtualReg* r0 = g->regTable->FindOrCreate(0, 0, 0);
    IrInst* i = IrInst::CreateDestSrc2(17, r0, kSelAllWritten, r0, kSelIdentity, nullptr, 0, *context);
    const uint32_t ones[4] = {kOne, kOne, kOne, kOne};
    i->SetSourceLiteralBits(g, 2, ones);
    i->Operand(2)->type = kRegTypeLiteral;  // the evaluator reads literals through their definition
    g->AppendInstrToBlock(i, b);
    return i;
  }

  // front - REP L (body) LF - X - PLF - after; the body callback fills the first body block and
  // answers the body's last block.
  LoopHeaderBlock* Rep(IrBlock* front, uint32_t count, IrBlock** after,
                       const std::function<IrBlock*(IrBlock*)>& body = {}) {
    LoopHeaderBlock* loop = LoopHeaderBlock::ConstructCounted(*context, count);
    Place(loop);
    Edge(front, loop);
    IrBlock* b0 = Add<IrBlock>();
    Edge(loop, b0);
    IrBlock* bodyLast = b0;
    if (body) bodyLast = body(b0);
    else Count(b0);
    for (IrListNode* n = b0; n != bodyLast->next; n = n->next) ++static_cast<IrBlock*>(n)->loopDepth;
    Place(loop->footer);
    Edge(bodyLast, loop->footer);
    Edge(loop->footer, loop);
    IrBlock* x = Add<IrBlock>();
    Edge(loop, x);
    Place(loop->postFooter);
    Edge(x, loop->postFooter);
    *after = Add<IrBlock>();
    Edge(loop->postFooter, *after);
    return loop;
  }
  void Close(IrBlock* after) {
    exit = Add<ExitBlock>();
    Edge(after, exit);
  }

  // Runs the program from the entry; a loop header runs its body count-literal times.
  float Run() {
    ir_eval::Machine m;
    std::map<const IrBlock*, uint32_t> trips;
    IrBlock* b = g->entryBlock;
    for (uint32_t steps = 0; b && steps < 100000; ++steps) {
      for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
        auto* i = static_cast<IrInst*>(n);
        if (i->TestFlag(kInstLinked) && i->Opcode() != kIrOpLoopControl) m.Step(i);
      }
      if (b->IsExit()) break;
      if (b->IsLoopHeader()) {
        uint32_t& t = trips[b];
        const bool again = t < static_cast<LoopHeaderBlock*>(b)->CountValue();
        t = again ? t + 1 : 0;
        b = b->Successor(again ? 0 : 1);
        continue;
      }
      b = b->Successor(0);
    }
    EXPECT_TRUE(b && b->IsExit()) << "the walk did not reach the exit";
    EXPECT_EQ(m.unknown, "");
    return ir_eval::F(m.Get(0, 0)[0]);
  }
  uint32_t LoopHeaders() const {
    uint32_t n = 0;
    for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) n += static_cast<IrBlock*>(b)->IsLoopHeader();
    return n;
  }
  uint32_t Adds() const {
    uint32_t n = 0;
    for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
      auto* b = static_cast<IrBlock*>(bn);
      for (IrListNode* i = b->startMarker->next; i != b->endMarker; i = i->next)
        n += static_cast<IrInst*>(i)->Opcode() == 17 && static_cast<IrInst*>(i)->TestFlag(kInstLinked);
    }
    return n;
  }
  int64_t ProgramCost() const {
    int64_t cost = 0;
    for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) cost += context->target->BlockCost(static_cast<IrBlock*>(b));
    return cost;
  }
  // Every edge is recorded on both of its sides.
  void ExpectEdgesAgree() const {
    for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
      auto* b = static_cast<IrBlock*>(bn);
      for (uint32_t s = 0; s < b->SuccessorCount(); ++s)
        EXPECT_GE(b->Successor(s)->PredecessorIndex(b), 0) << b->KindName();
      for (uint32_t p = 0; p < b->PredecessorCount(); ++p)
        EXPECT_GE(b->Predecessor(p)->SuccessorIndex(b), 0) << b->KindName();
    }
  }
};

// The body is one block with the add; the program and body costs are the target's. A tight row
// sets the target's size limit (twice it outside SSA form) to what the program takes with four
// copies of the body, so that a full unroll of more breaks it.
TEST_F(UnrollTest, FullByFourOrNothingByCountAndLimits) {
  struct Row {
    uint32_t count;
    bool tight;
    bool changed;
    uint32_t headers, adds, countLiteral;
  } rows[] = {
      {3, false, true, 0, 3, 0},    // fully unrolled
      {16, false, true, 0, 16, 0},  // fully unrolled
      {16, true, true, 1, 4, 4},    // the full size breaks the limit: by 4, count 4
      {18, true, false, 1, 1, 18},  // not a multiple of 4: left alone
      {4, true, true, 0, 4, 0},     // count 4 fits
      {1, false, true, 0, 1, 0},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    context->target->retryBudget = 2048;
    IrBlock* after;
    LoopHeaderBlock* loop = Rep(pre, r.count, &after);
    Close(after);
    if (r.tight) {
      const int64_t program = ProgramCost(), body = std::max<int64_t>(context->target->BlockCost(loop->footer->Predecessor(0)), 1);
      context->target->retryBudget = uint32_t((program + 3 * body + 1) / 2);
      if (r.count > 4) {
        ASSERT_GT(program + int64_t(r.count - 1) * body, 2 * int64_t(context->target->retryBudget)) << r.count;
      }
    }
    const float before = Run();
    EXPECT_EQ(g->UnrollLoops(), r.changed) << r.count;
    EXPECT_EQ(LoopHeaders(), r.headers) << r.count;
    EXPECT_EQ(Adds(), r.adds) << r.count;
    if (r.headers) {
      EXPECT_EQ(loop->CountValue(), r.countLiteral) << r.count;
    }
    EXPECT_EQ(Run(), before) << r.count;
    EXPECT_EQ(before, float(r.count));
    EXPECT_EQ(g->unrolledLoops, r.changed ? 1u : 0u);
    EXPECT_EQ(g->loopCount, 1);
    ExpectEdgesAgree();
  }
}

// The hardware weighs a block by its live memory and resource accesses, one each, plus a quarter,
// rounded down over the block, of the components its live ALU instructions write.
TEST_F(UnrollTest, TheHardwareBlockCostCountsAccessesAndAQuarterOfTheAluComponents) {
  IrBlock* b = Add<IrBlock>();
  VirtualReg* r1 = g->regTable->FindOrCreate(0, 1, 0);
  auto scalar = [&]() {
    IrInst* i = IrInst::CreateDestSrc2(17, r1, MakeSelector(0, 1, 1, 1), r1, kSelIdentity, r1, kSelIdentity, *context);
    g->AppendInstrToBlock(i, b);
    return i;
  };
  const ChipInfo& t = *context->target;
  EXPECT_EQ(t.BlockCost(b), 0u) << "the markers weigh nothing";
  Count(b);
  EXPECT_EQ(t.BlockCost(b), 1u) << "four components";
  for (int k = 0; k < 3; ++k) scalar();
  EXPECT_EQ(t.BlockCost(b), 1u) << "seven components";
  IrInst* eighth = scalar();
  EXPECT_EQ(t.BlockCost(b), 2u) << "eight components";
  eighth->ClearFlag(kInstLinked);
  EXPECT_EQ(t.BlockCost(b), 1u) << "a dead instruction weighs nothing";
  IrInst* load = IrInst::Create(176, *context);
  ASSERT_TRUE(load->DescHas(kFb0, 0x20));
  load->SetOperandNumberType(0, 2, 0);
  load->ops[0].SetSelector(kSelAllWritten);
  b->AppendInstr(load);
  load->SetFlag(kInstLinked);
  EXPECT_EQ(t.BlockCost(b), 2u) << "a memory access counts one, whatever it writes";
}

TEST_F(UnrollTest, ACountZeroLoopDisappears) {
  IrBlock* after;
  Rep(pre, 0, &after);
  Close(after);
  ASSERT_TRUE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 0u);
  EXPECT_EQ(Adds(), 0u);
  ASSERT_EQ(pre->SuccessorCount(), 1u);
  EXPECT_EQ(pre->Successor(0), after);
  ASSERT_EQ(after->PredecessorCount(), 1u);
  EXPECT_EQ(after->Predecessor(0), pre);
  EXPECT_EQ(Run(), 0.0f);
  ExpectEdgesAgree();
}

// A count the shader gives near the top of the range: count x cost no longer fits 32 bits, so a
// 32-bit size would wrap below the limits and ask for two billion copies.
TEST_F(UnrollTest, AHugeCountIsNotUnrolledFully) {
  IrBlock* after;
  LoopHeaderBlock* loop = Rep(pre, 0x7FFFFFF0u, &after);
  Close(after);
  EXPECT_TRUE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 1u);
  EXPECT_EQ(Adds(), 4u);
  EXPECT_EQ(loop->CountValue(), 0x7FFFFFF0u / 4);
  ExpectEdgesAgree();
}

TEST_F(UnrollTest, ARetryBelowTheLargestFullUnrollKeepsTheLoop) {
  IrBlock* after;
  LoopHeaderBlock* loop = Rep(pre, 5, &after);
  Close(after);
  const int32_t body = int32_t(context->target->BlockCost(loop->footer->Predecessor(0)));
  ASSERT_GT(body, 0);
  ASSERT_TRUE(g->UnrollLoops());
  const int32_t largest = context->retry.countdown;
  EXPECT_EQ(largest, 5 * body);
  // The retry policy lowers the budget to one below it.
  TearDown();
  SetUp();
  context->retry.attemptCount = 1;
  context->retry.budget = largest - 1;
  Rep(pre, 5, &after);
  Close(after);
  EXPECT_FALSE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 1u);
  context->retry.budget = largest;
  EXPECT_TRUE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 0u);
}

TEST_F(UnrollTest, RefusedLoopsStayAsTheyAre) {
  struct Row {
    const char* what;
    std::function<void(UnrollTest&, LoopHeaderBlock*)> prepare;
  } rows[] = {
      {"counter indexing past the highest counter value",
       [](UnrollTest& t, LoopHeaderBlock* l) {
         l->counterIndexing = 1;
         t.context->target->highestCounterValue = 299;
       }},
      {"no budget left", [](UnrollTest& t, LoopHeaderBlock*) { t.context->retry.budget = 0; }},
      {"option 3 off", [](UnrollTest& t, LoopHeaderBlock*) { t.context->ClearOption(3); }},
      {"graph flag 0x8000000 without option 5",
       [](UnrollTest& t, LoopHeaderBlock*) {
         t.context->ClearOption(5);
         t.g->flags[0] |= 0x8000000u;
       }},
      {"no partial unroll", [](UnrollTest& t, LoopHeaderBlock* l) {
         l->noPartialUnroll = 1;
         t.context->target->retryBudget = 30;
       }},
      // The copies would all read the index the header made once.
      {"an index register the header derives from the loop's counter",
       [](UnrollTest& t, LoopHeaderBlock* l) {
         IrInst* index = IrInst::Create(127, *t.context);
         index->sourceCount = 1;
         t.g->AppendInstrToBlock(index, l);
       }},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    IrBlock* after;
    LoopHeaderBlock* loop = Rep(pre, 300, &after);
    Close(after);
    r.prepare(*this, loop);
    EXPECT_FALSE(g->UnrollLoops()) << r.what;
    EXPECT_EQ(LoopHeaders(), 1u) << r.what;
    EXPECT_EQ(Adds(), 1u) << r.what;
    EXPECT_EQ(loop->CountValue(), 300u) << r.what;
  }
}

// One break outside SSA form is refused; a count read from a constant register is no count.
TEST_F(UnrollTest, ABreakOrARunTimeCountKeepsTheLoop) {
  IrBlock* after;
  LoopHeaderBlock* loop = Rep(pre, 0, &after, [&](IrBlock* b0) {
    Count(b0);
    auto* brk = Add<BreakBlock>(nullptr, 0u);
    Edge(b0, brk);
    return static_cast<IrBlock*>(brk);
  });
  Close(after);
  auto* brk = static_cast<BreakBlock*>(loop->footer->Predecessor(0));
  brk->target = loop;
  IrBlock::RemoveSuccessor(brk, loop->footer);
  Edge(brk, loop->postFooter);
  ++loop->breakCount;
  EXPECT_FALSE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 1u);

  TearDown();
  SetUp();
  LoopHeaderBlock* counted = LoopHeaderBlock::ConstructWithCounter(*context, 0, 0, 0);
  counted->repByte = 1;
  ASSERT_EQ(counted->CountValue(), 0u) << "a register without a literal reads as 0";
  Place(counted);
  Edge(pre, counted);
  IrBlock* b0 = Add<IrBlock>();
  Count(b0);
  Edge(counted, b0);
  Place(counted->footer);
  Edge(b0, counted->footer);
  Edge(counted->footer, counted);
  IrBlock* x = Add<IrBlock>();
  Edge(counted, x);
  Place(counted->postFooter);
  Edge(x, counted->postFooter);
  after = Add<IrBlock>();
  Edge(counted->postFooter, after);
  Close(after);
  EXPECT_FALSE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 1u);
  EXPECT_EQ(Adds(), 1u);
}

// Unrolling the outer loop of a nest copies the inner loop's region with its own links.
TEST_F(UnrollTest, AnOuterLoopCopiesItsInnerLoop) {
  IrBlock* after;
  LoopHeaderBlock* inner = nullptr;
  LoopHeaderBlock* outer = Rep(pre, 3, &after, [&](IrBlock* b0) {
    Count(b0);
    IrBlock* innerAfter;
    inner = Rep(b0, 2, &innerAfter);
    return innerAfter;
  });
  Close(after);
  inner->enclosingLoop = outer;
  EXPECT_EQ(inner->loopDepth, 1u);
  EXPECT_EQ(Run(), 9.0f);
  ASSERT_TRUE(g->UnrollLoop(outer));
  EXPECT_EQ(LoopHeaders(), 3u);
  EXPECT_EQ(Run(), 9.0f);
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->IsLoopHeader()) continue;
    auto* l = static_cast<LoopHeaderBlock*>(b);
    EXPECT_EQ(l->footer->header, l);
    EXPECT_EQ(l->postFooter->header, l);
    EXPECT_EQ(l->control->block, l);
    EXPECT_EQ(l->enclosingLoop, nullptr);
    EXPECT_EQ(l->loopDepth, 0u);
  }
  ExpectEdgesAgree();
}

// A jump table in the body is copied with its own footer, control instruction and case values.
TEST_F(UnrollTest, AJumpTableInTheBodyIsCopiedWithItsOwnLinks) {
  IrBlock* after;
  Rep(pre, 3, &after, [&](IrBlock* b0) {
    VirtualReg* r0 = g->regTable->FindOrCreate(0, 0, 0);
    VirtualReg* r2 = g->regTable->FindOrCreate(0, 2, 0);
    IrInst* control = IrInst::CreateDestSrc(48, r2, kSelAllWritten, r0, kSelIdentity, *context);
    auto* table = IrBlock::New<JumpTableBlock>(*context, control);
    Place(table);
    g->AppendInstrToBlock(control, table);
    Edge(b0, table);
    IrBlock* first = Add<IrBlock>();
    Count(first);
    IrBlock* second = Add<IrBlock>();
    table->footer = JumpTableFooterBlock::ConstructFor(table, *context);
    Place(table->footer);
    Edge(table, first);
    Edge(table, second);
    table->cases->Append(7);
    table->cases->Append(9);
    Edge(first, table->footer);
    Edge(second, table->footer);
    return static_cast<IrBlock*>(table->footer);
  });
  Close(after);
  const float before = Run();
  ASSERT_TRUE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 0u);
  uint32_t tables = 0;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->IsJumpTable()) continue;
    ++tables;
    auto* t = static_cast<JumpTableBlock*>(b);
    ASSERT_NE(t->footer, nullptr);
    EXPECT_EQ(t->footer->table, t);
    ASSERT_NE(t->control, nullptr);
    EXPECT_EQ(t->control->block, t);
    ASSERT_EQ(t->cases->size, 2u);
    EXPECT_EQ(t->cases->data[0], 7u);
    EXPECT_EQ(t->cases->data[1], 9u);
    for (uint32_t k = 0; k < t->SuccessorCount(); ++k)
      EXPECT_EQ(t->Successor(k)->Successor(0), t->footer) << "a case leads to its own table's footer";
  }
  EXPECT_EQ(tables, 3u);
  EXPECT_EQ(Run(), before);
  ExpectEdgesAgree();
}

// Options 57 and 59 outside SSA form: a while loop with two breaks in ifs is unrolled by four and
// each copied break joins the loop's break list, the models too on the first copy unless listed
// already or an exit flag stands for them.
TEST_F(UnrollTest, CopiedBreaksJoinTheBreakList) {
  const struct {
    const char* what;
    bool modelsListed, exitFlag;
    uint32_t listed;
  } rows[] = {
      {"breaks in ifs, listed by the translator", true, false, 8},
      {"breaks not listed", false, false, 8},
      {"an exit flag stands for the breaks", false, true, 6},
  };
  for (const auto& r : rows) {
    TearDown();
    SetUp();
    context->SetOption(57);
    context->target->SetFeature(57);
    LoopHeaderBlock* loop = LoopHeaderBlock::ConstructWithCounter(*context, 0, 0, 1);
    loop->whileForm = 1;
    ASSERT_NE(loop->pending, nullptr);
    Place(loop);
    Edge(pre, loop);
    IrBlock* from = Add<IrBlock>();
    Count(from);
    Edge(loop, from);
    std::vector<IrBlock*> breaks;
    for (int k = 0; k < 2; ++k) {
      auto* x = Add<IfHeaderBlock>();
      IrBlock* t = Add<IrBlock>();
      auto* brk = Add<BreakBlock>(loop, 1u);
      IrBlock* e = Add<IrBlock>();
      auto* f = Add<IfFooterBlock>(x);
      x->thenArm = t;
      x->elseArm = e;
      x->footer = f;
      Edge(from, x);
      Edge(x, t);
      Edge(x, e);
      Edge(t, brk);
      Edge(e, f);
      breaks.push_back(brk);
      from = f;
    }
    for (IrListNode* n = loop->next; n; n = n->next) {
      ++static_cast<IrBlock*>(n)->loopDepth;
      if (n == from) break;
    }
    Place(loop->footer);
    Edge(from, loop->footer);
    Edge(loop->footer, loop);
    IrBlock* x = Add<IrBlock>();
    Edge(loop, x);
    Place(loop->postFooter);
    Edge(x, loop->postFooter);
    for (IrBlock* brk : breaks) {
      Edge(brk, loop->postFooter);
      if (r.modelsListed) loop->pending->Append(uintptr_t(brk));
    }
    loop->breakCount = 2;
    if (r.exitFlag) loop->exitFlagBreak = breaks[1];
    IrBlock* after = Add<IrBlock>();
    Edge(loop->postFooter, after);
    Close(after);
    ASSERT_TRUE(g->UnrollLoops()) << r.what;
    EXPECT_EQ(LoopHeaders(), 1u) << r.what;
    EXPECT_EQ(loop->breakCount, 8u) << r.what;
    EXPECT_EQ(loop->postFooter->PredecessorCount(), 9u) << r.what;
    EXPECT_EQ(loop->pending->size, r.listed) << r.what;
    for (uint32_t k = 0; k < loop->pending->size; ++k) {
      auto* b = reinterpret_cast<IrBlock*>(loop->pending->data[k]);
      EXPECT_TRUE(b->IsBreak() && b->Successor(0) == loop->postFooter) << r.what;
    }
    ExpectEdgesAgree();
  }
}

// Writes of register type TRI keep their order across the copies: each reads the one before.
TEST_F(UnrollTest, TriWritesAreChainedAcrossCopies) {
  IrBlock* after;
  Rep(pre, 3, &after, [&](IrBlock* b0) {
    Count(b0);
    VirtualReg* r0 = g->regTable->FindOrCreate(0, 0, 0);
    VirtualReg* tri = g->regTable->FindOrCreate(77, 0, 0);
    IrInst* w = IrInst::CreateDestSrc(48, tri, kSelAllWritten, r0, kSelIdentity, *context);
    g->AppendInstrToBlock(w, b0);
    return b0;
  });
  Close(after);
  ASSERT_TRUE(g->UnrollLoops());
  std::vector<IrInst*> writes;
  for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
    auto* b = static_cast<IrBlock*>(bn);
    for (IrListNode* i = b->startMarker->next; i != b->endMarker; i = i->next)
      if (static_cast<IrInst*>(i)->OperandRegType(0) == 77) writes.push_back(static_cast<IrInst*>(i));
  }
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0]->sourceCount, 1u);
  for (size_t k = 1; k < writes.size(); ++k) {
    ASSERT_EQ(writes[k]->sourceCount, 2u) << k;
    EXPECT_EQ(writes[k]->OperandRegType(2), 77) << k;
    EXPECT_EQ(writes[k]->OperandReg(2), writes[k - 1]->OperandReg(0)) << k;
  }
  EXPECT_EQ(Run(), 3.0f);
}

}  // namespace

namespace {

// A counted LOOP (count 3, counter 2, 5, 8) whose body adds c[10 + aL] to r0: the header derives
// the index (IR 127 into address register 45:1, standing for constant 10) and the body reads it
// as register 62:1. Each copy reads its own constant, and the derivation goes with the loop.
struct CounterReadTest : UnrollTest {
  IrBlock* after = nullptr;
  LoopHeaderBlock* loop = nullptr;
  IrInst* index = nullptr;

  LoopHeaderBlock* Build(int32_t base) {
    loop = Rep(pre, 3, &after, [&](IrBlock* b0) {
      VirtualReg* r0 = g->regTable->FindOrCreate(0, 0, 0);
      IrInst* i = IrInst::CreateDestSrc2(17, r0, kSelAllWritten, r0, kSelIdentity, g->regTable->FindOrCreate(62, 1, 0),
                                         kSelIdentity, *context);
      g->AppendInstrToBlock(i, b0);
      return b0;
    });
    loop->repByte = 0;
    loop->start = 2;
    loop->step = 3;
    VirtualReg* address = g->regTable->FindOrCreate(45, 1, 0);
    address->recordedNumber = base;
    index = IrInst::CreateDestSrc(127, address, kSelAllWritten, g->regTable->FindOrCreate(44, 0, 0), kSelReplicateX,
                                  *context);
    g->AppendInstrToBlock(index, loop);
    return loop;
  }
  // The constant registers the adds read, in layout order.
  std::vector<int32_t> ConstantsRead() const {
    std::vector<int32_t> out;
    for (IrListNode* bn = g->blocks.head.next; bn && bn->next; bn = bn->next) {
      auto* b = static_cast<IrBlock*>(bn);
      for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
        auto* i = static_cast<IrInst*>(n);
        if (i->TestFlag(kInstLinked) && i->Opcode() == 17) out.push_back(i->OperandRegType(2) == kRegTypeConst ? i->OperandRegNumber(2) : -1);
      }
    }
    return out;
  }
};

TEST_F(CounterReadTest, EachCopyReadsTheConstantItsCounterNames) {
  Build(10);
  Close(after);
  ASSERT_TRUE(g->UnrollLoops());
  EXPECT_EQ(LoopHeaders(), 0u);
  EXPECT_EQ(ConstantsRead(), (std::vector<int32_t>{12, 15, 18}));
  const VirtualReg* address = g->regTable->Find(45, 1, 0);
  EXPECT_TRUE(!address->defs || address->defs->size == 0) << "the derivation goes with the loop";
  ir_eval::Machine m;
  for (int32_t n = 0; n < 32; ++n) m.Set(kRegTypeConst, n, {ir_eval::B(float(n)), 0, 0, 0});
  m.Run(*g);
  EXPECT_EQ(m.unknown, "");
  EXPECT_EQ(ir_eval::F(m.Get(0, 0)[0]), 12.0f + 15.0f + 18.0f);
  ExpectEdgesAgree();
}

// Loops whose counter reads have no replacement keep their loop and their reads.
TEST_F(CounterReadTest, UnreplaceableCounterReadsKeepTheLoop) {
  const struct {
    const char* what;
    int32_t base;
    bool readAfter, unknownCounter;
  } rows[] = {
      {"the last index reaches the highest counter value", 255 - 8, false, false},
      {"a negative base", -3, false, false},
      {"the index is read after the loop too", 10, true, false},
      {"no start or step known", 10, false, true},
  };
  for (const auto& r : rows) {
    TearDown();
    SetUp();
    Build(r.base);
    if (r.unknownCounter) loop->tripKind = 0;
    if (r.readAfter) {
      VirtualReg* r1 = g->regTable->FindOrCreate(0, 1, 0);
      g->AppendInstrToBlock(IrInst::CreateDestSrc(48, r1, kSelAllWritten, g->regTable->FindOrCreate(62, 1, 0),
                                                  kSelIdentity, *context),
                            after);
    }
    Close(after);
    EXPECT_FALSE(g->UnrollLoops()) << r.what;
    EXPECT_EQ(LoopHeaders(), 1u) << r.what;
    EXPECT_EQ(ConstantsRead(), (std::vector<int32_t>{-1})) << r.what;
    EXPECT_EQ(index->block, loop) << r.what;
  }
}

}  // namespace
