// Counted-loop recognition on hand-built SSA loops of the form
//   i = start; acc = 0; loop (65535) { if (compare(i, limit)) {} else break; acc += 1; i += step }
// The trip count of each row is checked against the same loop run in C++, and the graph is run
// before and after by a small SSA interpreter (phis by predecessor, ifs by their condition).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "graph_fixture.h"
#include "ir_block.h"
#include "ir_eval.h"
#include "ir_inst.h"
#include "shader_graph.h"
#include "test_support.h"

namespace {

constexpr uint32_t kOne = 0x3F800000u;
uint32_t Fb(float f) { return ir_eval::B(f); }

struct LoopCase {
  const char* what;
  bool isFloat;
  uint32_t start, step, limit;  // bits
  uint32_t compare;             // IR opcode of the test
  uint32_t inductionSide;       // the compare source that reads i
  uint32_t ifCode;              // relation code of the IR 135 test
  bool breakInElse;
  bool converted = false;       // an integer counter tested as a float through IR 245
};

struct PhiLoopTest : ContextFixture {
  ShaderGraph* g = nullptr;
  IrListNode* last = nullptr;
  LoopHeaderBlock* loop = nullptr;
  IrInst *iPhi = nullptr, *result = nullptr, *test = nullptr;
  IfHeaderBlock* x = nullptr;

  void SetUp() override {
    ContextFixture::SetUp();
    g = NewTestGraphWithEntry(*context);
    g->flags[0] |= kGraphSsa | kGraphKeepExitEdges;
    last = g->entryBlock;
    context->target->freeSlotRegs[0] = 0xFFu;
  }
  void TearDown() override {
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  template <class T, class... Args>
  T* Add(Args&&... args) {
    T* b = IrBlock::New<T>(*context, std::forward<Args>(args)...);
    Place(b);
    return b;
  }
  void Place(IrBlock* b) {
    g->InsertBlockAfter(last, b);
    last = b;
  }
  static void Edge(IrBlock* a, IrBlock* b) { IrBlock::AddSuccessor(a, b); }
  IrInst* Literal(uint32_t value, uint32_t kind, uint32_t known = 0xF) {
    IrInst* l = IrInst::Create(118, *context);
    l->SetOperandNumberType(0, int32_t(l->id), 13);
    l->classData[0] = known;
    for (uint32_t c = 0; c < 4; ++c) {
      l->classData[1 + 2 * c] = kind;
      l->classData[2 + 2 * c] = value;
    }
    g->entryBlock->AppendInstr(l);
    return l;
  }
  IrInst* Def(IrBlock* b, uint32_t opcode, uint32_t mask = MakeSelector(0, 1, 1, 1)) {
    IrInst* i = IrInst::Create(opcode, *context);
    i->SetOperandNumberType(0, int32_t(i->id), 0);
    i->ops[0].SetSelector(mask);
    b->AppendInstr(i);
    return i;
  }
  static void Read(IrInst* user, uint32_t k, IrInst* def, uint32_t selector = kSelReplicateX) {
    user->SetSourceDef(k, def, true);
    user->SetOperandNumberType(k, def->OperandRegNumber(0), def->OperandRegType(0));
    user->SetOperandSwizzle(k, selector);
    if (user->sourceCount < k) user->sourceCount = k;
  }

  IrInst* limit = nullptr;

  // A run-time limit is a constant register: a literal definition that knows none of its values.
  IrInst* result2 = nullptr;

  // With a head block, p += 1.0 runs before the test in every pass, the last one too.
  void Build(const LoopCase& k, uint32_t count = 65535, bool runTimeLimit = false, bool whileLoop = false,
             bool headBlock = false) {
    const uint32_t kind = k.isFloat ? 2 : 3;
    IrInst* start = Literal(k.start, kind);
    IrInst* step = Literal(k.step, kind);
    limit = Literal(k.limit, k.converted ? 2 : kind, runTimeLimit ? 0 : 0xF);
    IrInst* zero = Literal(0, 2);
    IrInst* one = Literal(kOne, 2);
    IrInst* countLit = Literal(count, 3);
    IrBlock* pre = Add<IrBlock>();
    Edge(g->entryBlock, pre);
    loop = LoopHeaderBlock::Make(*context, false);
    Place(loop);
    IrBlock* head = headBlock ? Add<IrBlock>() : nullptr;
    x = Add<IfHeaderBlock>();
    IrBlock* t = Add<IrBlock>();
    IrBlock* e = Add<IrBlock>();
    auto* brk = Add<BreakBlock>(loop, 0u);
    auto* f = Add<IfFooterBlock>(x);
    IrBlock* body = Add<IrBlock>();
    Place(loop->footer);
    IrBlock* exitPath = Add<IrBlock>();
    Place(loop->postFooter);
    IrBlock* post = Add<IrBlock>();
    IrBlock* exit = Add<ExitBlock>();
    g->exitBlock = exit;
    x->thenArm = t;
    x->elseArm = e;
    x->footer = f;
    IrBlock* breakArm = k.breakInElse ? e : t;
    IrBlock* cont = k.breakInElse ? t : e;
    Edge(pre, loop);
    if (head) {
      Edge(loop, head);
      Edge(head, x);
    } else {
      Edge(loop, x);
    }
    Edge(x, t);
    Edge(x, e);
    Edge(breakArm, brk);
    Edge(brk, loop->postFooter);
    Edge(cont, f);
    Edge(f, body);
    Edge(body, loop->footer);
    Edge(loop->footer, loop);
    Edge(loop, exitPath);
    Edge(exitPath, loop->postFooter);
    Edge(loop->postFooter, post);
    Edge(post, exit);
    loop->breakCount = 1;

    iPhi = Def(loop, kIrOpPhi);
    IrInst* accPhi = Def(loop, kIrOpPhi);
    IrInst* ctl = Def(loop, whileLoop ? 273 : kIrOpLoopControl);
    loop->whileForm = loop->intLiteralControl = whileLoop ? 1 : 0;
    Read(ctl, 1, countLit);
    loop->control = ctl;
    IrInst* asFloat = k.converted ? Def(x, 245) : nullptr;
    test = Def(x, k.compare);
    if (asFloat) {
      Read(asFloat, 1, iPhi);
      Read(test, k.inductionSide, asFloat);
    } else {
      Read(test, k.inductionSide, iPhi);
    }
    Read(test, 3 - k.inductionSide, limit);
    IrInst* cond = IrInst::Create(135, *context);
    cond->ops[0].type = kRegTypeNone;
    cond->classData[0] = k.ifCode;
    x->AppendInstr(cond);
    Read(cond, 1, test);
    x->condition = cond;
    IrInst* inc = Def(body, k.isFloat ? 17 : 199);
    Read(inc, 1, iPhi);
    Read(inc, 2, step);
    IrInst* acc = Def(body, 17);
    Read(acc, 1, accPhi);
    Read(acc, 2, one);
    Read(iPhi, 1, start);
    Read(iPhi, 2, inc);
    Read(accPhi, 1, zero);
    Read(accPhi, 2, acc);
    // Post-loop footer predecessors: the break first, as the translator links them.
    IrInst* out = Def(loop->postFooter, kIrOpPhi);
    Read(out, 1, accPhi);
    Read(out, 2, accPhi);
    result = Def(post, 48);
    Read(result, 1, out);
    g->AddFixedDef(result);
    if (!head) return;
    IrInst* pPhi = Def(loop, kIrOpPhi);
    IrInst* p = Def(head, 17);
    Read(p, 1, pPhi);
    Read(p, 2, one);
    Read(pPhi, 1, zero);
    Read(pPhi, 2, p);
    IrInst* out2 = Def(loop->postFooter, kIrOpPhi);
    Read(out2, 1, p);
    Read(out2, 2, pPhi);
    result2 = Def(post, 48);
    Read(result2, 1, out2);
    g->AddFixedDef(result2);
  }

  // acc at the exit, or NaN when the walk does not end.
  float Run(IrInst* of = nullptr) {
    ir_eval::Machine m;
    m.followDefs = true;
    std::map<const IrBlock*, uint32_t> trips;
    IrBlock* from = nullptr;
    IrBlock* b = g->entryBlock;
    for (uint32_t steps = 0; b && steps < 200000; ++steps) {
      uint32_t phiValues[16][4];
      std::vector<IrInst*> phis;
      for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
        auto* i = static_cast<IrInst*>(n);
        if (!i->TestFlag(kInstLinked) || !i->IsPhi()) continue;
        const int32_t k = b->PredecessorIndex(from);
        EXPECT_GE(k, 0);
        const IrInst* d = i->SourceDef(uint32_t(k) + 1);
        for (uint32_t c = 0; c < 4; ++c) {
          const uint32_t sel = i->Operand(uint32_t(k) + 1)->selector[c] & 3;
          phiValues[phis.size()][c] = d->Opcode() == 118 ? d->classData[2 + 2 * sel] : m.Reg(d->Operand(0))[sel];
        }
        phis.push_back(i);
      }
      for (size_t p = 0; p < phis.size(); ++p) std::memcpy(m.Reg(phis[p]->Operand(0)), phiValues[p], 16);
      for (IrListNode* n = b->startMarker->next; n != b->endMarker; n = n->next) {
        auto* i = static_cast<IrInst*>(n);
        const uint32_t op = i->Opcode();
        if (i->TestFlag(kInstLinked) && !i->IsPhi() && op != 126 && op != 273 && op != 135) m.Step(i);
      }
      from = b;
      if (b->IsExit()) return ir_eval::F(m.Reg((of ? of : result)->Operand(0))[0]);
      if (b->IsLoopHeader()) {
        auto* l = static_cast<LoopHeaderBlock*>(b);
        uint32_t& t = trips[b];
        const bool again = t < l->CountValue();
        t = again ? t + 1 : 0;
        b = b->Successor(again ? 0 : 1);
      } else if (b->IsIfHeader()) {
        auto* h = static_cast<IfHeaderBlock*>(b);
        const IrInst* c = h->condition;
        const uint32_t v = m.Reg(c->SourceDef(1)->Operand(0))[c->Operand(1)->selector[0] & 3];
        const uint32_t code = c->classData[0];
        bool then = code == 7 ? v != 0 : code == 6 ? v == 0 : code == 1 ? !(ir_eval::F(v) == 0.0f) : ir_eval::F(v) == 0.0f;
        b = then ? h->thenArm : h->elseArm;
      } else {
        b = b->Successor(0);
      }
    }
    return NAN;
  }
  uint32_t Count(IrBlock* kind) const {
    uint32_t n = 0;
    (void)kind;
    for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) n += static_cast<IrBlock*>(b)->IsIfHeader();
    return n;
  }
};

// The loop as written, run in C++: the iterations before the break.
int32_t ReferenceTrips(const LoopCase& k) {
  uint32_t i = k.start;
  for (int32_t n = 0; n < 100000; ++n) {
    const uint32_t seen = k.converted ? Fb(float(int32_t(i))) : i;
    const uint32_t a = k.inductionSide == 1 ? seen : k.limit, b = k.inductionSide == 1 ? k.limit : seen;
    bool holds;
    if (k.isFloat || k.converted) {
      const float fa = ir_eval::F(a), fb = ir_eval::F(b);
      holds = k.compare == 39 ? fa > fb : k.compare == 40 ? fa >= fb : k.compare == 17 ? !(fa + fb == 0.0f) : fa == fb;
    } else {
      holds = k.compare == 206 ? int32_t(a) > int32_t(b) : k.compare == 207 ? int32_t(a) >= int32_t(b)
            : k.compare == 205 ? a == b : k.compare == 195 ? (a & b) != 0 : k.compare == 199 ? a + b != 0 : a != b;
    }
    const bool then = (k.ifCode == 1 || k.ifCode == 7) ? holds : !holds;
    if (then != k.breakInElse) return n;
    i = k.isFloat ? Fb(ir_eval::F(i) + ir_eval::F(k.step)) : i + k.step;
  }
  return -1;
}

TEST_F(PhiLoopTest, TripCountsMatchTheLoopRunInCpp) {
  const uint32_t minus1 = uint32_t(-1), minus5 = uint32_t(-5), minus3 = uint32_t(-3);
  const LoopCase rows[] = {
      {"i < 10", false, 0, 1, 10, 206, 2, 7, true},
      {"i < 4095", false, 0, 1, 4095, 206, 2, 7, true},
      {"i < 4096: too many", false, 0, 1, 4096, 206, 2, 7, true},
      {"counting down to 0", false, 10, minus1, 0, 206, 1, 7, true},
      {"break once i >= 6 from -5 by 2", false, minus5, 2, 6, 207, 1, 7, false},
      {"i != 10 breaks at once", false, 0, 1, 10, 210, 1, 7, false},
      {"i == 10 never holds by 3s", false, 0, 3, 10, 205, 1, 7, false},
      {"a negative limit", false, 0, 1, minus3, 206, 2, 7, true},
      {"step 0", false, 0, 0, 10, 206, 2, 7, true},
      {"inverted test: break while i < 10 fails", false, 0, 1, 10, 206, 2, 6, false},
      {"float below a fractional limit", true, 0, Fb(0.5f), Fb(2.25f), 39, 2, 1, true},
      {"float down to a negative fractional limit", true, 0, Fb(-1.0f), Fb(-2.5f), 39, 1, 1, true},
      {"float eq a fraction never holds", true, 0, Fb(1.0f), Fb(2.5f), 38, 1, 1, false},
      {"float ge", true, Fb(1.0f), Fb(0.25f), Fb(2.0f), 40, 1, 0, true},
      {"an integer counter below 9.5 as a float", false, 0, 1, Fb(9.5f), 39, 2, 1, true, true},
      {"an integer counter down to -2.5 as a float", false, 0, minus1, Fb(-2.5f), 39, 1, 1, true, true},
      {"an integer counter eq 4.0 as a float by 2s", false, 0, 2, Fb(4.0f), 38, 1, 1, false, true},
      {"an integer counter up to 2^24 + 1 as a float: too many", false, 0, 1, Fb(16777218.0f), 39, 2, 1, true, true},
      {"i & 8 breaks at 8", false, 0, 1, 8, 195, 1, 7, false},
      {"i & 16 from 5 breaks at 16", false, 5, 1, 16, 195, 2, 7, false},
      {"i & 0 never breaks", false, 0, 1, 0, 195, 1, 7, false},
      {"i + -10 reaches zero", false, 0, 1, uint32_t(-10), 199, 1, 6, false},
      {"-7 + i by 2s never reaches zero", false, 0, 2, uint32_t(-7), 199, 2, 6, false},
      {"float i + -2.5 reaches zero by halves", true, 0, Fb(0.5f), Fb(-2.5f), 17, 1, 0, false},
  };
  for (const LoopCase& k : rows) {
    TearDown();
    SetUp();
    Build(k);
    const int32_t expected = ReferenceTrips(k);
    const float before = Run();
    if (expected >= 0) {
      EXPECT_EQ(before, float(expected)) << k.what;
    }
    const bool converts = expected >= 0 && expected < 4096;
    EXPECT_EQ(g->RunPhiLoopRewrite(), converts) << k.what;
    if (!converts) {
      EXPECT_EQ(loop->CountValue(), 65535u) << k.what;
      EXPECT_EQ(Count(nullptr), 1u) << k.what;
      continue;
    }
    EXPECT_EQ(loop->CountValue(), uint32_t(expected)) << k.what;
    EXPECT_EQ(Count(nullptr), 0u) << k.what << ": the exit if is gone";
    EXPECT_EQ(loop->breakCount, 0u) << k.what;
    EXPECT_FALSE(test->TestFlag(kInstLinked)) << k.what << ": the compare is gone";
    EXPECT_FALSE(iPhi->TestFlag(kInstLinked)) << k.what << ": the unused counter is gone";
    EXPECT_EQ(g->convertedLoops, 1u);
    EXPECT_EQ(Run(), float(expected)) << k.what;
  }
}

// An and with a literal that is neither 0 nor a power of two, or a counter stepping by more than
// one, leaves the loop as it is.
TEST_F(PhiLoopTest, AnAndTestNeedsAPowerOfTwoAndStepOne) {
  const LoopCase rows[] = {
      {"i & 6", false, 0, 1, 6, 195, 1, 7, false},
      {"i & 8 by 2s", false, 0, 2, 8, 195, 1, 7, false},
  };
  for (const LoopCase& k : rows) {
    TearDown();
    SetUp();
    Build(k);
    EXPECT_GE(ReferenceTrips(k), 0) << k.what << ": the loop itself ends";
    EXPECT_FALSE(g->RunPhiLoopRewrite()) << k.what;
    EXPECT_EQ(loop->CountValue(), 65535u) << k.what;
  }
}

// A limit read from the indexed constant buffer at a literal index: option 93 lowers the read for
// later passes, and the loop keeps its test either way.
TEST_F(PhiLoopTest, Option93LowersAnIndexedLimitReadAndTheLoopStays) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    TearDown();
    SetUp();
    const LoopCase k{"i < indexed limit", false, 0, 1, 10, 206, 2, 7, true};
    Build(k);
    IrInst* base = Def(g->entryBlock, 327);
    IrInst* index = Literal(2, 3);
    IrInst* read = Def(g->entryBlock, 274, kSelIdentity);
    Read(read, 1, base);
    Read(read, 2, index);
    Read(test, 1, read);
    context->target->SetFeature(93);
    on ? context->SetOption(93) : context->ClearOption(93);
    EXPECT_FALSE(g->RunPhiLoopRewrite());
    EXPECT_EQ(loop->CountValue(), 65535u);
    EXPECT_EQ(read->Opcode(), on ? 48u : 274u);
    if (on) {
      ASSERT_NE(read->SourceDef(1), nullptr);
      EXPECT_EQ(read->SourceDef(1)->Opcode(), 129u) << "the read goes through an index load";
    }
  }
  context->ClearOption(93);
}

// A start computed at run time against a limit of that start plus a literal: a count from 0 to
// the literal. Against any other limit the loop stays.
TEST_F(PhiLoopTest, ALimitOfARunTimeStartPlusALiteralCountsFromZero) {
  for (bool plusLiteral : {true, false}) {
    SCOPED_TRACE(plusLiteral);
    TearDown();
    SetUp();
    const LoopCase k{"i < s + 6", false, 0, 1, 6, 206, 2, 7, true};
    Build(k);
    IrInst* s = Def(g->entryBlock, 199);
    Read(s, 1, Literal(3, 3));
    Read(s, 2, Literal(4, 3));
    IrInst* six = Literal(6, 3);
    IrInst* sum = Def(g->entryBlock, 199);
    Read(sum, 1, s);
    Read(sum, 2, six);
    Read(iPhi, 1, s);
    Read(test, 1, plusLiteral ? sum : six);
    EXPECT_EQ(Run(), plusLiteral ? 6.0f : 0.0f);
    EXPECT_EQ(g->RunPhiLoopRewrite(), plusLiteral);
    EXPECT_EQ(loop->CountValue(), plusLiteral ? 6u : 65535u);
    EXPECT_EQ(Run(), plusLiteral ? 6.0f : 0.0f);
  }
}

// A counter that something after the loop reads stays; the count is still set.
TEST_F(PhiLoopTest, ACounterUsedElsewhereStays) {
  Build({"i < 10", false, 0, 1, 10, 206, 2, 7, true});
  IrInst* keep = Def(loop->postFooter->Successor(0), 48);
  Read(keep, 1, iPhi);
  g->AddFixedDef(keep);
  ASSERT_TRUE(g->RunPhiLoopRewrite());
  EXPECT_EQ(loop->CountValue(), 10u);
  EXPECT_TRUE(iPhi->TestFlag(kInstLinked));
  EXPECT_EQ(Run(), 10.0f);
}

// Loops that are not open-ended, or whose count is already fixed, are left alone; a loop of
// count 255 stops there, so a test that would break later gives no count.
TEST_F(PhiLoopTest, OnlyOpenEndedCountsAreRewritten) {
  Build({"i < 10", false, 0, 1, 10, 206, 2, 7, true}, 12);
  EXPECT_FALSE(g->RunPhiLoopRewrite());
  EXPECT_EQ(loop->CountValue(), 12u);
  EXPECT_EQ(Run(), 10.0f);

  for (uint32_t limit : {255u, 256u}) {
    TearDown();
    SetUp();
    Build({"i < limit", false, 0, 1, limit, 206, 2, 7, true}, 255);
    EXPECT_EQ(Run(), 255.0f);
    EXPECT_EQ(g->RunPhiLoopRewrite(), limit == 255) << limit;
    EXPECT_EQ(Run(), 255.0f) << limit;
  }
}

// A limit read at run time gives a kind-5 count record, for a counter from 0 by 1 only.
TEST_F(PhiLoopTest, ARunTimeLimitGivesAKindFiveCount) {
  struct Row {
    LoopCase loop;
    bool converts;
  } rows[] = {
      {{"limit > i", false, 0, 1, 0, 206, 2, 7, true}, true},
      {{"i >= limit", false, 0, 1, 0, 207, 1, 7, false}, true},
      {{"i >= limit, else arm", false, 0, 1, 0, 207, 1, 6, true}, true},
      {{"start 1", false, 1, 1, 0, 206, 2, 7, true}, false},
      {{"step 2", false, 0, 2, 0, 206, 2, 7, true}, false},
      {{"i != limit", false, 0, 1, 0, 210, 1, 7, false}, false},
      {{"limit >= i runs once more", false, 0, 1, 0, 207, 2, 7, true}, false},
      {{"a float counter", true, 0, Fb(1.0f), 0, 39, 2, 1, true}, false},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    Build(r.loop, 65535, true);
    limit->SetOperandNumberType(0, 7, 2);
    EXPECT_EQ(g->RunPhiLoopRewrite(), r.converts) << r.loop.what;
    IrInst* count = loop->control->SourceDef(1);
    if (!r.converts) {
      EXPECT_EQ(loop->CountValue(), 65535u) << r.loop.what;
      continue;
    }
    ASSERT_TRUE(count && count->IsLiteralDef()) << r.loop.what;
    EXPECT_EQ(count->classData[1], 5u) << r.loop.what;
    EXPECT_EQ(count->OperandRegType(0), 14);
    const auto* record = reinterpret_cast<const int32_t*>(uintptr_t(count->classData[2]));
    const std::vector<int32_t> words(record, record + 9);
    EXPECT_EQ(words, (std::vector<int32_t>{7, -1, 0, 0, 65535, -1, -1, 0, -1})) << r.loop.what;
    EXPECT_EQ(g->runtimeCountLoops, 1u);
    EXPECT_EQ(Count(nullptr), 0u) << r.loop.what;
  }
}

// A start read at run time goes into the record's start words (register, buffer slot, slot byte,
// component) beside a limit read at run time, whatever the step; against a literal limit it gives
// no count. The start is read through component z.
TEST_F(PhiLoopTest, ARunTimeStartFillsTheStartWordsOfTheCountRecord) {
  enum Start { kRegister, kIndexedBuffer, kBufferWithoutItsLoad };
  struct Row {
    const char* what;
    Start start;
    uint32_t step;
    bool runTimeLimit, converts;
    std::vector<int32_t> words;
  } rows[] = {
      {"a constant register", kRegister, 1, true, true, {7, -1, 0, 0, 65535, 9, -1, 0, 2}},
      {"a constant register, step 3", kRegister, 3, true, true, {7, -1, 0, 0, 65535, 9, -1, 0, 2}},
      {"the indexed constant buffer", kIndexedBuffer, 1, true, true, {7, -1, 0, 0, 65535, 3, 5, 1, 2}},
      {"a constant register against a literal limit", kRegister, 1, false, false, {}},
      {"an index load from elsewhere", kBufferWithoutItsLoad, 1, true, false, {}},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    Build({"i >= limit", false, 0, r.step, 10, 207, 1, 7, false}, 65535, r.runTimeLimit);
    limit->SetOperandNumberType(0, 7, 2);
    if (r.start == kRegister) {
      IrInst* start = iPhi->SourceDef(1);
      start->classData[0] = 0;  // no value known
      start->SetOperandNumberType(0, 9, 2);
      Read(iPhi, 1, start, MakeSelector(2, 2, 2, 2));
    } else {
      IrInst* buffer = Def(g->entryBlock, 181, kSelAllWritten);
      buffer->SetOperandNumberType(0, 5, r.start == kIndexedBuffer ? 67 : 66);  // indexed_cb, or cb
      IrInst* load = Def(g->entryBlock, 129, kSelAllWritten);
      load->SetOperandNumberType(0, int32_t(load->id), 74);
      load->allocValue = 3;
      Read(load, 1, buffer, kSelIdentity);
      Read(iPhi, 1, load, MakeSelector(2, 2, 2, 2));
    }
    EXPECT_EQ(g->RunPhiLoopRewrite(), r.converts) << r.what;
    IrInst* count = loop->control->SourceDef(1);
    ASSERT_TRUE(count && count->IsLiteralDef()) << r.what;
    if (!r.converts) {
      EXPECT_EQ(count->classData[1], 3u) << r.what;
      EXPECT_EQ(loop->CountValue(), 65535u) << r.what;
      EXPECT_EQ(Count(nullptr), 1u) << r.what;
      continue;
    }
    ASSERT_EQ(count->classData[1], 5u) << r.what;
    const auto* record = reinterpret_cast<const int32_t*>(uintptr_t(count->classData[2]));
    EXPECT_EQ(std::vector<int32_t>(record, record + 9), r.words) << r.what;
    EXPECT_EQ(Count(nullptr), 0u) << r.what;
  }
}

// Option 60: the counter steps through one of two increments that a select chooses between under a
// condition fixed for the loop. Equal steps give the count; unequal ones leave the loop with its
// test and record the trip count of the larger step (i < 10 by 2: 5) in the header.
TEST_F(PhiLoopTest, ASecondPhiBetweenTwoStepsNeedsEqualSteps) {
  struct Row {
    const char* what;
    bool option60;
    uint32_t otherStep;
    bool converts;
  } rows[] = {
      {"equal steps", true, 1, true},
      {"unequal steps", true, 2, false},
      {"without option 60", false, 1, false},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    if (r.option60) {
      context->SetOption(60);
      context->target->SetFeature(60);
    } else {
      context->ClearOption(60);
    }
    Build({"i < 10", false, 0, 1, 10, 206, 2, 7, true});
    IrInst* inc = iPhi->SourceDef(2);
    IrBlock* body = inc->block;
    IrInst* inc2 = Def(body, 199);
    Read(inc2, 1, iPhi);
    Read(inc2, 2, Literal(r.otherStep, 3));
    IrInst* pick = Def(body, 256);
    Read(pick, 1, Literal(0, 3));  // 0: the first value, step 1
    Read(pick, 2, inc);
    Read(pick, 3, inc2);
    Read(iPhi, 2, pick);
    EXPECT_EQ(Run(), 10.0f) << r.what;
    EXPECT_EQ(g->RunPhiLoopRewrite(), r.converts) << r.what;
    EXPECT_EQ(loop->CountValue(), r.converts ? 10u : 65535u) << r.what;
    EXPECT_EQ(Count(nullptr), r.converts ? 0u : 1u) << r.what;
    EXPECT_EQ(Run(), 10.0f) << r.what;
    if (r.option60 && !r.converts) {
      EXPECT_EQ(loop->ExtraWord(), 5u) << r.what;
      EXPECT_EQ(loop->step, 2u) << r.what;
    }
  }
}

// An integer counter tested as a float against an integer limit converted as well: a literal limit
// counts as its float value; a limit read at run time is counted by the hardware, the record's
// third word telling it the register holds an integer, but only in a loop of its own count (a
// while loop could run past where the converted values stop being exact).
TEST_F(PhiLoopTest, ALimitReadThroughAConversionCountsAsItsInteger) {
  struct Row {
    const char* what;
    bool runTime, whileLoop, converts;
  } rows[] = {
      {"a literal limit", false, false, true},
      {"a limit read at run time", true, false, true},
      {"a limit read at run time in a while loop", true, true, false},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    Build({"float(n) > float(i)", false, 0, 1, 0, 39, 2, 1, true, true}, r.whileLoop ? 0xFFFFFFFFu : 65535, false,
          r.whileLoop);
    IrInst* n = Literal(10, 3, r.runTime ? 0 : 0xF);
    if (r.runTime) n->SetOperandNumberType(0, 7, 2);
    IrInst* asFloat = IrInst::Create(245, *context);
    asFloat->SetOperandNumberType(0, int32_t(asFloat->id), 0);
    asFloat->ops[0].SetSelector(MakeSelector(0, 1, 1, 1));
    x->InsertInstrBefore(test, asFloat);
    Read(asFloat, 1, n);
    Read(test, 1, asFloat);
    if (!r.runTime) {
      EXPECT_EQ(Run(), 10.0f) << r.what;
    }
    EXPECT_EQ(g->RunPhiLoopRewrite(), r.converts) << r.what;
    EXPECT_EQ(Count(nullptr), r.converts ? 0u : 1u) << r.what;
    IrInst* count = loop->control->SourceDef(1);
    ASSERT_TRUE(count && count->IsLiteralDef()) << r.what;
    if (!r.converts) continue;
    if (!r.runTime) {
      EXPECT_EQ(loop->CountValue(), 10u) << r.what;
      EXPECT_EQ(Run(), 10.0f) << r.what;
      continue;
    }
    ASSERT_EQ(count->classData[1], 5u) << r.what;
    const auto* record = reinterpret_cast<const int32_t*>(uintptr_t(count->classData[2]));
    EXPECT_EQ(std::vector<int32_t>(record, record + 9), (std::vector<int32_t>{7, -1, 1, 0, 65535, -1, -1, 0, -1}))
        << r.what;
  }
}

// The control-flow sub-pipeline unrolls in SSA form after the rewrite: a count of 10 unrolls
// fully; 4,000 breaks the limits, and a loop that is not REP is not unrolled by four, while a
// while loop became a REP loop and is.
TEST_F(PhiLoopTest, ACountedLoopUnrollsInSsaForm) {
  struct Row {
    uint32_t limit;
    bool whileLoop;
    uint32_t headers, count;
    bool unrolled;
  } rows[] = {{10, false, 0, 0, true},   {4000, false, 1, 4000, false}, {0, false, 0, 0, true},
              {1, false, 0, 0, true},    {4000, true, 1, 1000, true},   {10, true, 0, 0, true}};
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    for (uint32_t n : {42u, 59u, 60u}) {
      context->SetOption(n);
      context->target->SetFeature(n);
    }
    context->retry.budget = int32_t(context->target->retryBudget);
    context->ssaUnrollLimit = 0x7FFFFFFF;  // the option defaults' value
    Build({"i < limit", false, 0, 1, r.limit, 206, 2, 7, true}, r.whileLoop ? 0xFFFFFFFFu : 65535, false, r.whileLoop);
    ASSERT_TRUE(g->RunPhiLoopRewrite()) << r.limit;
    EXPECT_EQ(loop->repByte, r.whileLoop ? 1 : 0);
    EXPECT_EQ(g->UnrollLoops(), r.unrolled) << r.limit;
    EXPECT_EQ(g->ssaUnrolledLoops, r.unrolled ? 1u : 0u);
    uint32_t headers = 0;
    for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) headers += static_cast<IrBlock*>(b)->IsLoopHeader();
    EXPECT_EQ(headers, r.headers) << r.limit;
    if (r.headers) {
      EXPECT_EQ(loop->CountValue(), r.count);
    }
    EXPECT_EQ(Run(), float(r.limit)) << r.limit;
  }
}

// Code before the test runs once more on the pass that breaks: after the rewrite a copy of it
// follows the loop, and the value the break carried out comes from that copy.
TEST_F(PhiLoopTest, CodeBeforeTheTestRunsOnceMoreAfterTheLoop) {
  for (uint32_t limit : {10u, 0u, 3u}) {
    TearDown();
    SetUp();
    Build({"i < limit", false, 0, 1, limit, 206, 2, 7, true}, 65535, false, false, true);
    // The interpreter's exit block ends the walk; the copy must lie on the way to it.
    EXPECT_EQ(Run(result2), float(limit + 1)) << limit;
    ASSERT_TRUE(g->RunPhiLoopRewrite()) << limit;
    EXPECT_EQ(loop->CountValue(), limit);
    EXPECT_EQ(Count(nullptr), 0u);
    EXPECT_EQ(Run(result2), float(limit + 1)) << limit;
    EXPECT_EQ(Run(), float(limit)) << limit;
  }
}

}  // namespace

namespace {

// Unrolling in SSA form a loop that keeps its break: each copy's break is one more edge into the
// post-loop footer and carries its own iteration's values, and the induction value read straight
// after the loop (both exits carried the header phi) comes through a new exit phi. The graph is
// run before and after: the sum and the counter at the exit must agree.
TEST_F(PhiLoopTest, ALoopWithABreakUnrollsInSsaFormAndEachBreakCarriesItsIteration) {
  struct Row {
    const char* what;
    bool whileLoop;
    uint32_t count, limit;
    bool tightLimit;  // the target's size limit lets only four copies in
    uint32_t copies, countAfter;
  } rows[] = {
      {"the break is taken in the sixth pass", false, 16, 6, false, 16, 1},
      {"the count runs out first", false, 16, 40, false, 16, 1},
      {"the break is taken at once", false, 16, 0, false, 16, 1},
      {"by four under a tight limit", false, 16, 9, true, 4, 4},
      {"a while loop by its trip word", true, 0xFFFFFFFFu, 10, false, 4, 0xFFFFFFFFu},
      {"a while loop leaving in a later copy", true, 0xFFFFFFFFu, 3, false, 4, 0xFFFFFFFFu},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    for (uint32_t n : {42u, 59u, 60u}) {
      context->SetOption(n);
      context->target->SetFeature(n);
    }
    context->retry.budget = int32_t(context->target->retryBudget);
    context->ssaUnrollLimit = 0x7FFFFFFF;
    Build({"i < limit", false, 0, 1, r.limit, 206, 2, 7, true}, r.count, false, r.whileLoop);
    if (r.whileLoop) loop->extraWord = 4;
    else loop->repByte = 1;
    IrBlock* post = loop->postFooter->Successor(0);
    IrInst* counterOut = Def(post, 48);
    Read(counterOut, 1, iPhi);
    g->AddFixedDef(counterOut);
    if (r.tightLimit) {
      int64_t program = 0, body = 0;
      for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) program += context->target->BlockCost(static_cast<IrBlock*>(n));
      for (IrListNode* n = loop->next; n != loop->footer; n = n->next) body += context->target->BlockCost(static_cast<IrBlock*>(n));
      context->target->retryBudget = uint32_t(program + 4 * std::max<int64_t>(body, 1));  // a body costs at least 1
    }
    const float sum = Run(), counter = Run(counterOut);
    EXPECT_EQ(sum, float(std::min(r.count, r.limit))) << r.what;
    ASSERT_TRUE(g->UnrollLoops()) << r.what;
    EXPECT_EQ(g->ssaUnrolledLoops, 1u) << r.what;
    uint32_t headers = 0, breaks = 0;
    for (IrListNode* b = g->blocks.head.next; b && b->next; b = b->next) {
      headers += static_cast<IrBlock*>(b)->IsLoopHeader();
      breaks += static_cast<IrBlock*>(b)->IsBreak();
    }
    EXPECT_EQ(headers, 1u) << r.what;
    EXPECT_EQ(breaks, r.copies) << r.what;
    EXPECT_EQ(loop->breakCount, r.copies) << r.what;
    EXPECT_EQ(loop->postFooter->PredecessorCount(), r.copies + 1) << r.what;
    EXPECT_EQ(loop->CountValue(), r.countAfter) << r.what;
    EXPECT_EQ(Run(), sum) << r.what;
    EXPECT_EQ(Run(counterOut), counter) << r.what;
    const IrInst* exitValue = counterOut->SourceDef(1);
    ASSERT_NE(exitValue, nullptr);
    EXPECT_TRUE(exitValue->IsPhi() && exitValue->block == loop->postFooter) << r.what;
  }
}

}  // namespace

namespace {

// A loop with a break whose body calls a subroutine that doubles the counter; the sum of the
// doubled counters leaves through the break. Unrolled in SSA form, every copy of the call hands
// the subroutine its own iteration's counter, and the call inside the loop keeps reading the
// header phi rather than the exit phi made for the uses after the loop. Run along the edges, calls
// included, before and after.
TEST_F(PhiLoopTest, ACallInALoopWithABreakPassesEachIterationsCounter) {
  for (uint32_t limit : {6u, 40u}) {
    TearDown();
    SetUp();
    for (uint32_t n : {42u, 59u, 60u}) {
      context->SetOption(n);
      context->target->SetFeature(n);
    }
    context->retry.budget = int32_t(context->target->retryBudget);
    context->ssaUnrollLimit = 0x7FFFFFFF;
    Build({"i < limit", false, 0, 1, limit, 206, 2, 7, true}, 16);
    loop->repByte = 1;
    IrInst* inc = iPhi->SourceDef(2);
    IrBlock* body = inc->block;
    IrBlock* f = body->Predecessor(0);
    auto* call = IrBlock::New<CallBlock>(*context, 1u);
    g->InsertBlockAfter(f, call);
    IrBlock::RemoveSuccessor(f, body);
    Edge(f, call);
    Edge(call, body);
    auto* entry = Add<SubrEntryBlock>(1u);
    entry->callers = GrowArray::Create(context->ShaderArena(), 2);
    entry->callers->Append(uintptr_t(call));
    call->callee = entry;
    IrBlock* sub = Add<IrBlock>();
    Edge(entry, sub);
    auto* subExit = Add<SubrExitBlock>();
    Edge(sub, subExit);
    IrInst* arg = Def(entry, kIrOpPhi);
    Read(arg, 1, iPhi);
    IrInst* twice = Def(sub, 199);
    Read(twice, 1, arg);
    Read(twice, 2, arg);
    IrInst* acc = result->SourceDef(1)->SourceDef(1)->SourceDef(2);  // out <- accPhi <- acc
    ASSERT_EQ(acc->Opcode(), 17u);
    acc->ChangeOpcode(199);
    Read(acc, 2, twice);
    auto run = [&](uint32_t* sum) {
      ir_eval::Machine m;
      m.followDefs = true;
      const bool reached = m.RunCountedFlow(*g, 100000);
      *sum = m.Reg(result->Operand(0))[0];
      return reached;
    };
    uint32_t before = 0, after = 0;
    ASSERT_TRUE(run(&before)) << limit;
    const uint32_t trips = std::min(limit, 16u);
    EXPECT_EQ(before, trips * (trips - 1)) << limit;
    ASSERT_TRUE(g->UnrollLoops()) << limit;
    EXPECT_EQ(entry->callers->size, 16u) << limit;
    EXPECT_EQ(arg->sourceCount, 16u) << limit;
    EXPECT_EQ(arg->SourceDef(1), iPhi) << limit;
    ASSERT_TRUE(run(&after)) << limit;
    EXPECT_EQ(after, before) << limit;
  }
}

// An exit if that compares two sources itself (IR 134) is not counted: the targets read only the
// one-source test (IR 135) as a compare, and any other if answers no. Both shapes stay as they
// are: the counter against the limit, and the counter plus a literal against zero; the same loop
// with an IR 135 test of the compare is counted.
TEST_F(PhiLoopTest, AnIfComparingTwoSourcesKeepsTheLoop) {
  struct Row {
    const char* what;
    bool useIf135, plusLiteral;
  } rows[] = {
      {"if (i >= 10) through a compare and a one-source test", true, false},
      {"if (i >= 10) as one two-source if", false, false},
      {"if (i + -10.0 >= 0.0) as one two-source if", false, true},
  };
  for (const Row& r : rows) {
    TearDown();
    SetUp();
    const LoopCase k = r.plusLiteral ? LoopCase{"float", true, 0, kOne, Fb(10.0f), 40, 1, 1, false}
                                     : LoopCase{"int", false, 0, 1, 10, 207, 1, 7, false};
    Build(k);
    if (!r.useIf135) {
      IrInst* old = x->condition;
      IrInst* two = IrInst::Create(134, *context);
      two->ops[0].type = kRegTypeNone;
      two->classData[0] = 3;  // ge
      if (r.plusLiteral) {
        IrInst* sum = Def(x, 17);
        Read(sum, 1, iPhi);
        Read(sum, 2, Literal(Fb(-10.0f), 2));
        sum->SetBranchRelation(true, 3);
        Read(two, 1, sum);
        Read(two, 2, Literal(0, 2));
      } else {
        Read(two, 1, iPhi);
        Read(two, 2, limit);
      }
      old->Unlink();
      old->ClearFlag(kInstLinked);
      test->Unlink();
      test->ClearFlag(kInstLinked);
      x->AppendInstr(two);
      x->condition = two;
    }
    EXPECT_EQ(g->RunPhiLoopRewrite(), r.useIf135) << r.what;
    EXPECT_EQ(loop->CountValue(), r.useIf135 ? 10u : 65535u) << r.what;
    EXPECT_EQ(Count(nullptr), r.useIf135 ? 0u : 1u) << r.what;
    EXPECT_EQ(loop->breakCount, r.useIf135 ? 0u : 1u) << r.what;
  }
}

}  // namespace
