/*
 * Follows a four-value literal request on an instruction's source to the register that holds the
 * constants and the swizzle that reads them back in the requested order. Requests go through the
 * graph's register table, so literals made earlier in a test decide whether a later one is shared,
 * packed or newly created, and the order of calls matters. The context's current target chooses
 * between float literals, packing and the ordinary pool, so tests install it before making a
 * request. Other tests query finished literals through source modifiers, check target limits or
 * call the table directly.
 */
#include <array>
#include <cstring>
#include <vector>

#include "chip_gen.h"
#include "chip_info.h"
#include "ir_block.h"
#include "ir_inst.h"
#include "opcode_info.h"
#include "reg_table.h"
#include "shader_graph.h"
#include "graph_fixture.h"
#include "test_support.h"
#include "virtual_reg.h"

namespace {

// A target that allows packing small constants into free literal components.
struct PackingTarget : ChipInfo {
  // This bit is what the pool consults before adding constants to an existing literal that still
  // has free components.
  PackingTarget() { capabilityFlags = 0x1; }
};

// Copies the representation instead of converting the value, so negative zero and NaN payloads
// reach the pool with their exact bits. A pointer cast would break the aliasing rules.
uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// A target that lets four float values share a float literal.
struct FloatTarget : ChipInfo {
  // Counts the vectors offered to the target, which lets a test prove that integer vectors are not
  // offered at all.
  uint32_t asked = 0;
  bool acceptSelector = true;
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override {
    ++asked;
    return true;
  }
  // A switchable veto: with it off, a lookup must fail even though the values are present.
  bool AcceptsLiteralOperand(uint32_t) const override { return acceptSelector; }
};

// A hardware target that keeps float values out of float literals, as the pool's own paths need.
struct DecliningTarget : ChipInfoGen1 {
  // Returning false sends an all-float vector on to the ordinary pool, where it is sorted and
  // shared like an integer one.
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
};

// Gives each test a new graph and makes the declining target the default. The other targets are
// members, so they outlive any request a test makes through them.
struct LiteralPoolTest : ContextFixture {
  ShaderGraph* graph = nullptr;
  ChipInfo* savedTarget = nullptr;
  PackingTarget packing;
  FloatTarget floats;
  DecliningTarget declining;

  void SetUp() override {
    ContextFixture::SetUp();
    graph = NewTestGraphWithEntry(*context);
    context->target = &declining;
    // Read after the assignment above, so this holds the declining target. Tests that switch back
    // through it return to the ordinary pool.
    savedTarget = context->target;
  }
  void TearDown() override {
    context->target = savedTarget;
    // The graph goes before the base teardown, and the context's pointer is cleared so that
    // nothing later reaches the destroyed graph.
    graph->Destroy();
    context->graph = nullptr;
    ContextFixture::TearDown();
  }
  // A user instruction whose source 1 reads the positions of sel.
  IrInst* User(uint32_t sel = kSelIdentity) {
    IrInst* i = IrInst::Create(17, *context);
    i->EnsureOperand(1);
    // The swizzle is set before the literal request because the request takes it as input: it
    // keeps the unused positions and rewrites the others to where the values are stored.
    i->SetOperandSwizzle(1, sel);
    return i;
  }
  static IrInst* Def(const IrInst* user) {
    VirtualReg* r = user->OperandReg(1);
    // Takes the register's first definition and gives null when the source has no register or the
    // register has no definition yet.
    return r && r->defs && r->defs->size ? reinterpret_cast<IrInst*>(r->defs->data[0]) : nullptr;
  }
  // The literal's known components as values, 0xDEAD where unknown.
  static std::vector<uint32_t> Known(const IrInst* l) {
    std::vector<uint32_t> out;
    // Word 0 of the class data is the mask of known components, and component c has its value at 2
    // + 2 * c. Components outside the mask are left out, so a replicated constant gives a vector
    // of length one.
    for (uint32_t c = 0; c < 4; ++c)
      if ((l->classData[0] >> c) & 1u) out.push_back(l->classData[2 + 2 * c]);
    return out;
  }
  IrInst* Ints(std::array<uint32_t, 4> v, uint32_t sel = kSelIdentity) {
    IrInst* u = User(sel);
    u->SetSourceLiteralInt(graph, 1, v.data());
    return u;
  }
  IrInst* Floats(std::array<uint32_t, 4> v, uint32_t sel = kSelIdentity) {
    IrInst* u = User(sel);
    u->SetSourceLiteralBits(graph, 1, v.data());
    return u;
  }
};

// Duplicates are dropped, the rest is stored in descending order, and the swizzle restores the
// requested order. For 0.5, 2.0, 0.5, 1.0 the literal holds 2.0, 1.0, 0.5 and the selector is (2,
// 0, 2, 1). Floats sort by number: as raw unsigned bits, -2.0 would come before both -1.0 and 3.0.
TEST_F(LiteralPoolTest, VectorsAreStoredDescendingAndReadThroughSelectors) {
  struct Case {
    const char* what;
    std::array<uint32_t, 4> values;
    bool floats;
    std::vector<uint32_t> stored;
    uint32_t selector;
  };
  const Case cases[] = {
      {"ints", {1, 2, 3, 4}, false, {4, 3, 2, 1}, MakeSelector(3, 2, 1, 0)},
      {"replicated", {7, 7, 7, 7}, false, {7}, MakeSelector(0, 0, 0, 0)},
      {"floats", {Bits(0.5f), Bits(2.0f), Bits(0.5f), Bits(1.0f)}, true, {Bits(2.0f), Bits(1.0f), Bits(0.5f)},
       MakeSelector(2, 0, 2, 1)},
      {"negative floats as numbers", {Bits(-1.0f), Bits(3.0f), Bits(-2.0f), Bits(-1.0f)}, true,
       {Bits(3.0f), Bits(-1.0f), Bits(-2.0f)}, MakeSelector(1, 0, 2, 1)},
      {"signed zeros are two values", {Bits(0.0f), Bits(-0.0f), Bits(0.0f), Bits(0.0f)}, true,
       {Bits(0.0f), Bits(-0.0f)}, MakeSelector(0, 1, 0, 0)},
      {"NaN keeps its bits and place", {0x7FC01234u, Bits(9.0f), 0x7FC01234u, Bits(1.0f)}, true,
       {0x7FC01234u, Bits(9.0f), Bits(1.0f)}, MakeSelector(0, 1, 0, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the reset, a later case could be answered from a literal an earlier case stored, and
    // the stored order would not be its own.
    graph->regTable->Init(0);  // a fresh pool per case
    IrInst* u = c.floats ? Floats(c.values) : Ints(c.values);
    IrInst* l = Def(u);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Opcode(), 118u);
    EXPECT_EQ(u->OperandRegType(1), kRegTypeLiteral);
    // Literal registers are numbered below zero.
    EXPECT_LT(u->OperandRegNumber(1), 0);
    EXPECT_EQ(Known(l), c.stored);
    EXPECT_EQ(u->GetOperandSwizzle(1), c.selector);
    EXPECT_EQ(l->block, graph->entryBlock);
  }
}

TEST_F(LiteralPoolTest, LaterVectorsReuseStoredComponents) {
  IrInst* a = Ints({1, 2, 3, 4});
  IrInst* b = Ints({3, 1, 1, 1});
  EXPECT_EQ(b->OperandReg(1), a->OperandReg(1));
  EXPECT_EQ(b->GetOperandSwizzle(1), MakeSelector(1, 3, 3, 3));
  // Position z is unused in the incoming selector and stays 4, while 2, 4 and 3 are found at
  // components 2, 0 and 1 of the stored (4, 3, 2, 1).
  IrInst* c = Ints({2, 4, 1, 3}, MakeSelector(0, 1, 4, 3));
  EXPECT_EQ(c->OperandReg(1), a->OperandReg(1));
  EXPECT_EQ(c->GetOperandSwizzle(1), MakeSelector(2, 0, 4, 1)) << "unused positions stay unused";

  // Matching compares bit patterns: a float request finds the integer with the same bits.
  IrInst* d = Floats({2, 2, 2, 2});
  IrInst* dd = Ints({4, 2, 4, 2});
  EXPECT_EQ(dd->OperandReg(1), a->OperandReg(1));
  EXPECT_EQ(d->OperandReg(1) == a->OperandReg(1), false) << "one-component requests only match component x";

  // The register's use list holds every reader once, and the read mask the components they name.
  VirtualReg* r = a->OperandReg(1);
  // The four readers are a, b, c and dd; d was given a register of its own.
  EXPECT_EQ(r->uses->size, 4u);
  EXPECT_EQ(r->readMask, 0xFu);
  EXPECT_EQ(r->defs->size, 1u);
}

TEST_F(LiteralPoolTest, OneComponentRequestsMatchOnlyComponentX) {
  IrInst* a = Ints({1, 2, 3, 4});
  IrInst* four = Ints({4, 4, 4, 4});
  EXPECT_EQ(four->OperandReg(1), a->OperandReg(1)) << "4 is component x of the stored (4 3 2 1)";
  EXPECT_EQ(four->GetOperandSwizzle(1), 0u);
  IrInst* two = Ints({2, 2, 2, 2});
  EXPECT_NE(two->OperandReg(1), a->OperandReg(1));
  EXPECT_EQ(Known(Def(two)), std::vector<uint32_t>{2});
  // Zeros of opposite sign and NaNs with different payloads stay apart, while the same NaN is
  // shared. A floating-point comparison would get this wrong in both directions, since it calls
  // the zeros equal and a NaN unequal to itself.
  IrInst* negZero = Floats({Bits(-0.0f), Bits(-0.0f), Bits(-0.0f), Bits(-0.0f)});
  IrInst* zero = Floats({0, 0, 0, 0});
  EXPECT_NE(negZero->OperandReg(1), zero->OperandReg(1)) << "literal equality is by bit pattern";
  IrInst* nan = Floats({0x7FC01234u, 0x7FC01234u, 0x7FC01234u, 0x7FC01234u});
  IrInst* sameNan = Floats({0x7FC01234u, 0x7FC01234u, 0x7FC01234u, 0x7FC01234u});
  IrInst* otherNan = Floats({0x7FC04321u, 0x7FC04321u, 0x7FC04321u, 0x7FC04321u});
  EXPECT_EQ(sameNan->OperandReg(1), nan->OperandReg(1));
  EXPECT_NE(otherNan->OperandReg(1), nan->OperandReg(1));
}

TEST_F(LiteralPoolTest, ReferencesMatchOnlyReferences) {
  IrInst* i = Ints({5, 5, 5, 5});
  IrInst* ref = User();
  const uint32_t refs[4] = {5, 5, 5, 5};
  // The numbers equal the integer request above, so only the component kind can keep the two
  // literals apart.
  ref->SetSourceLiteralRef(graph, 1, refs);
  EXPECT_NE(ref->OperandReg(1), i->OperandReg(1));
  IrInst* l = Def(ref);
  EXPECT_EQ(l->classData[0], 0u) << "a reference is never a known component";
  EXPECT_EQ(l->classData[1], uint32_t(kLitRef));
  IrInst* again = User();
  again->SetSourceLiteralRef(graph, 1, refs);
  EXPECT_EQ(again->OperandReg(1), ref->OperandReg(1));
}

// Each request adds its missing values behind the stored ones. The pair 7, 8 is sorted by itself
// and appended as 8, 7, so the literal ends as (5, 6, 8, 7) and is no longer descending as a
// whole.
TEST_F(LiteralPoolTest, PackingFillsFreeTrailingComponentsWhenTheTargetAllows) {
  context->target = &packing;
  IrInst* a = Ints({5, 5, 5, 5});
  IrInst* b = Ints({6, 6, 6, 6});
  EXPECT_EQ(b->OperandReg(1), a->OperandReg(1));
  EXPECT_EQ(b->GetOperandSwizzle(1), MakeSelector(1, 1, 1, 1));
  IrInst* c = Ints({7, 8, 7, 8});
  EXPECT_EQ(c->OperandReg(1), a->OperandReg(1));
  EXPECT_EQ(Known(Def(a)), (std::vector<uint32_t>{5, 6, 8, 7}));
  EXPECT_EQ(c->GetOperandSwizzle(1), MakeSelector(3, 2, 3, 2));
  IrInst* d = Ints({6, 8, 6, 8});
  EXPECT_EQ(d->OperandReg(1), a->OperandReg(1)) << "packed components are indexed";
  EXPECT_EQ(d->GetOperandSwizzle(1), MakeSelector(1, 2, 1, 2));
  IrInst* e = Ints({9, 9, 9, 9});
  EXPECT_NE(e->OperandReg(1), a->OperandReg(1)) << "the full literal has no room";

  context->target = savedTarget;
  // The literal holding 9 still has free components, so the separate register shows that the
  // target's permission decides, not the lack of room.
  IrInst* f = Ints({10, 10, 10, 10});
  EXPECT_NE(f->OperandReg(1), e->OperandReg(1)) << "no packing without the target's permission";
}

TEST_F(LiteralPoolTest, ManyLiteralsStayFoundWhenTheTablesGrow) {
  std::vector<VirtualReg*> regs;
  // Steps of 64 keep the value sets disjoint, so a later match can only come from the literal made
  // for the same n. The register pointers must also remain valid while the tables grow.
  for (uint32_t n = 0; n < 300; ++n) regs.push_back(Ints({n * 64, n * 64 + 1, n * 64 + 2, n * 64 + 3})->OperandReg(1));
  for (uint32_t n = 0; n < 300; ++n) {
    IrInst* u = Ints({n * 64 + 2, n * 64 + 1, n * 64 + 2, n * 64 + 2});
    ASSERT_EQ(u->OperandReg(1), regs[n]) << n;
    ASSERT_EQ(u->GetOperandSwizzle(1), MakeSelector(1, 2, 1, 1));
  }
}

TEST_F(LiteralPoolTest, RemovedLiteralsAreNotReused) {
  IrInst* a = Ints({1, 2, 3, 4});
  IrInst* l = Def(a);
  // The pool must notice that the definition has left its block. Handing out its register again
  // would give the new reader a constant that is not defined anywhere in the graph.
  l->RemoveFromBlock(*context);
  IrInst* b = Ints({1, 2, 3, 4});
  EXPECT_NE(Def(b), l);
  EXPECT_EQ(Known(Def(b)), (std::vector<uint32_t>{4, 3, 2, 1}));
}

TEST_F(LiteralPoolTest, SsaFormMakesLiteralInstructionsWithoutRegisters) {
  // The flag has to be set before the first request. The source then leads straight to the literal
  // instruction, and type and number are the same on both ends, while sorting and sharing work as
  // before.
  graph->flags[0] |= 0x4;
  IrInst* a = Ints({1, 2, 3, 4});
  IrInst* l = a->SourceDef(1);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Opcode(), 118u);
  EXPECT_EQ(l->OperandRegType(0), kRegTypeLiteral);
  EXPECT_EQ(a->OperandRegType(1), kRegTypeLiteral);
  EXPECT_EQ(a->OperandRegNumber(1), l->OperandRegNumber(0));
  EXPECT_EQ(Known(l), (std::vector<uint32_t>{4, 3, 2, 1}));
  EXPECT_EQ(a->GetOperandSwizzle(1), MakeSelector(3, 2, 1, 0));
  IrInst* b = Ints({3, 1, 1, 1});
  EXPECT_EQ(b->SourceDef(1), l);
  EXPECT_EQ(b->GetOperandSwizzle(1), MakeSelector(1, 3, 3, 3));
}

// Covers kinds, operand index, component count and register types outside what the calls accept.
// Counts 0 and 5 lie just beyond the one to four components a literal can have.
TEST_F(LiteralPoolTest, BadRequestsLeaveThroughTheErrorExit) {
  IrInst* u = User();
  const uint32_t kinds[4] = {3, 3, 0, 3}, values[4] = {};
  EXPECT_TRUE(Exits([&] { u->SetSourceLiteral(graph, 1, kinds, values); })) << "kind 0 names no component kind";
  const uint32_t kinds5[4] = {5, 3, 3, 3};
  EXPECT_TRUE(Exits([&] { u->SetSourceLiteral(graph, 1, kinds5, values); }));
  EXPECT_TRUE(Exits([&] { u->SetSourceLiteralInt(graph, 0, values); })) << "the destination is no source";
  uint32_t sel = 0;
  LiteralPair pairs[5] = {};
  EXPECT_TRUE(Exits([&] { graph->regTable->FindOrCreateLiteralReg(5, &sel, pairs); }));
  EXPECT_TRUE(Exits([&] { graph->regTable->FindOrCreateLiteralReg(0, &sel, pairs); }));
  EXPECT_TRUE(Exits([&] { graph->regTable->FindOrCreate(54, 0, 0); })) << "PSB has no register class";
  EXPECT_TRUE(Exits([&] { graph->regTable->FindOrCreate(118, 0, 0); }));
  EXPECT_TRUE(Exits([&] { graph->regTable->FindOrCreate(200, 0, 0); }));
  EXPECT_EQ(RegTypeFactory(54), nullptr);
  EXPECT_EQ(RegTypeFactory(118), nullptr);
  EXPECT_EQ(RegTypeFactory(-1), nullptr);
  for (int32_t t = 0; t < kRegTypeCount; ++t)
    if (t != 54 && t != 118) {
      EXPECT_NE(RegTypeFactory(t), nullptr) << t;
    }
}

TEST_F(LiteralPoolTest, FloatLiteralsKeepFourValuesAndGrowTheirMask) {
  context->target = &floats;
  const std::array<uint32_t, 4> v = {Bits(0.5f), Bits(2.0f), Bits(0.5f), Bits(1.0f)};
  IrInst* a = Floats(v, MakeSelector(0, 1, 4, 4));
  IrInst* l = Def(a);
  EXPECT_EQ(a->OperandRegType(1), kRegTypeEnc);
  EXPECT_EQ(Known(l), std::vector<uint32_t>(v.begin(), v.end())) << "stored as given, not sorted";
  EXPECT_EQ(a->GetOperandSwizzle(1), MakeSelector(0, 1, 4, 4));
  // The mask has one byte per component with x lowest, where 0 means written and 1 unwritten. The
  // first reader uses x and y, so only z and w are still marked unwritten.
  EXPECT_EQ(l->DestMask(), 0x01010000u);
  IrInst* b = Floats(v, MakeSelector(4, 4, 2, 4));
  EXPECT_EQ(Def(b), l);
  EXPECT_EQ(b->GetOperandSwizzle(1), MakeSelector(4, 4, 2, 4));
  EXPECT_EQ(l->DestMask(), 0u) << "a lookup with the identity selector marks every component";
  IrInst* c = Floats({Bits(0.5f), Bits(2.0f), Bits(0.5f), Bits(-1.0f)});
  EXPECT_NE(Def(c), l);
  // The requests for a, b and c were each offered once, including b, which ended up reusing the
  // existing literal.
  EXPECT_EQ(floats.asked, 3u);
  const uint32_t ints[4] = {1, 2, 3, 4};
  IrInst* d = User();
  d->SetSourceLiteralInt(graph, 1, ints);
  EXPECT_EQ(floats.asked, 3u) << "only all-float vectors are offered to the target";
  EXPECT_EQ(d->OperandRegType(1), kRegTypeLiteral);
}

TEST_F(LiteralPoolTest, RecordedLiteralsAreFoundByValueWithSignedZerosEqual) {
  context->target = &floats;
  RegTable& t = *graph->regTable;
  IrInst* l = Def(Floats({Bits(0.0f), Bits(1.0f), Bits(2.0f), Bits(1.0f)}));
  const uint32_t first[4] = {Bits(0.0f), Bits(1.0f), Bits(2.0f), Bits(1.0f)};
  // The result tells whether the literal was already recorded with different values; a first
  // record and an identical repeat both give false.
  EXPECT_FALSE(t.RecordLiteral(l, 4, first));
  EXPECT_FALSE(t.RecordLiteral(l, 4, first)) << "recorded again with the same values";
  const uint32_t other[4] = {Bits(0.0f), Bits(1.0f), Bits(3.0f), Bits(1.0f)};
  EXPECT_TRUE(t.RecordLiteral(l, 4, other));
  EXPECT_FALSE(t.RecordLiteral(l, 2, other)) << "only the first two compared";

  const uint32_t want[4] = {Bits(-0.0f), Bits(2.0f), Bits(1.0f), Bits(7.0f)};
  // Wanted values go by position. Position w is unused, so 7.0 does not matter here, and y is
  // moved because component 1 holds 1.0 and not 2.0.
  uint32_t sel = MakeSelector(0, 1, 3, 4);
  EXPECT_EQ(t.FindLiteralWithValues(want, &sel), l);
  EXPECT_EQ(sel, MakeSelector(0, 2, 3, 4)) << "y redirected to the component holding 2.0";
  EXPECT_EQ(l->DestMask(), 0u);
  sel = MakeSelector(0, 1, 2, 3);
  EXPECT_EQ(t.FindLiteralWithValues(want, &sel), nullptr) << "7.0 is nowhere";
  floats.acceptSelector = false;
  // The selector is set again before each lookup because a lookup may rewrite it.
  sel = MakeSelector(0, 1, 4, 4);
  EXPECT_EQ(t.FindLiteralWithValues(want, &sel), nullptr) << "the target has the last word";
}

TEST_F(LiteralPoolTest, SourceQueriesReadTheLiteralThroughSelectorAndModifiers) {
  IrInst* u = Floats({Bits(2.0f), Bits(-0.0f), Bits(2.0f), Bits(0.0f)});
  uint32_t v[4] = {};
  ASSERT_TRUE(u->SourceLiteralValues(1, 0, false, v));
  EXPECT_EQ(v[0], Bits(2.0f));
  EXPECT_EQ(v[1], Bits(-0.0f));
  EXPECT_EQ(v[3], Bits(0.0f));
  u->SetSourceNeg(1, true);
  // A nonzero byte in the mask leaves that component out, so just x is asked for here.
  ASSERT_TRUE(u->SourceLiteralValues(1, 0x01010100u, false, v));
  EXPECT_EQ(v[0], Bits(-2.0f)) << "negate flips the sign";
  u->SetSourceAbs(1, true);
  ASSERT_TRUE(u->SourceLiteralValues(1, 0, true, v));
  EXPECT_EQ(v[3], Bits(-2.0f)) << "first-used mode; absolute first, then negate";
  // The modifiers are part of the value the queries see, so they are cleared before the sign is
  // tested.
  u->SetSourceNeg(1, false);
  u->SetSourceAbs(1, false);
  EXPECT_TRUE(u->SourceIsNonNegativeLiteral(1)) << "negative zero passes";

  uint32_t kind = 0, value = 0;
  EXPECT_FALSE(u->SourceUniformLiteral(1, &kind, &value, 0));
  // The mask skips x and z, leaving -0.0 in y and 0.0 in w. They compare equal as floats, and the
  // reported value is that of the first component used, y.
  EXPECT_TRUE(u->SourceUniformLiteral(1, &kind, &value, 0x00010001u)) << "the zeros of both signs are equal";
  EXPECT_EQ(kind, uint32_t(kLitFloat));
  EXPECT_EQ(value, Bits(-0.0f));

  const uint32_t wanted[4] = {Bits(2.0f), Bits(-0.0f), Bits(2.0f), Bits(0.0f)};
  // Unlike the uniform query, this match goes by bits, so 0.0 does not match the stored -0.0 until
  // the mask leaves y out.
  EXPECT_TRUE(u->SourceIsLiteralMatch(1, 0, wanted, 0));
  const uint32_t other[4] = {Bits(2.0f), Bits(0.0f), Bits(2.0f), Bits(0.0f)};
  EXPECT_FALSE(u->SourceIsLiteralMatch(1, 0, other, 0));
  EXPECT_TRUE(u->SourceIsLiteralMatch(1, 0x00000100u, other, 0));
  EXPECT_FALSE(u->SourceIsLiteralMatch(1, 0, wanted, 0x01010101u)) << "flagged components do not match";

  IrInst* neg = Floats({Bits(-1.0f), Bits(1.0f), Bits(1.0f), Bits(1.0f)});
  EXPECT_FALSE(neg->SourceIsNonNegativeLiteral(1));
  IrInst* ints = Ints({1, 1, 1, 1});
  EXPECT_FALSE(ints->SourceIsNonNegativeLiteral(1)) << "only float components";
  IrInst* plain = User();
  EXPECT_FALSE(plain->SourceLiteralValues(1, 0, false, v)) << "no literal behind the source";
}

// Small integers fit in the operand; add (17) takes inline constants, 18 is marked as not a
// plain vector-lane operation and 19 is no ALU operation.
struct InlineTarget : DecliningTarget {
  OpcodeHwRow rows[kOpcodeHwRows] = {};
  InlineTarget() {
    rows[17].flags = 0x02;
    rows[18].flags = 0x02 | 0x80;
  }
  OpcodeHwRow* OpcodeHwTable() const override { return const_cast<OpcodeHwRow*>(rows); }
  // The comparison is unsigned, so a negated 1 becomes 0xFFFFFFFF and falls outside the range.
  bool LiteralFitsInline(uint32_t v) const override { return v < 64; }
};

// Fitting needs a suitable opcode and an inline value in each written component after modifiers.
// With destination selector 0x01000000, w is not written, so its 100 does not count.
TEST_F(LiteralPoolTest, ALiteralFitsTheTargetOnlyInEveryWrittenComponent) {
  InlineTarget inline_;
  context->target = &inline_;
  struct Row {
    const char* what;
    std::array<uint32_t, 4> values;
    uint32_t opcode;
    uint32_t destSel;  // written components: 0, unwritten 1
    bool negate;
    bool fits;
  };
  const Row rows[] = {
      {"all small", {1, 2, 3, 4}, 17, kSelAllWritten, false, true},
      {"w too large", {1, 2, 3, 100}, 17, kSelAllWritten, false, false},
      {"w too large but not written", {1, 2, 3, 100}, 17, 0x01000000u, false, true},
      {"negated small values leave the range", {1, 2, 3, 4}, 17, kSelAllWritten, true, false},
      {"not a plain vector-lane opcode", {1, 2, 3, 4}, 18, kSelAllWritten, false, false},
      {"no ALU operation", {1, 2, 3, 4}, 19, kSelAllWritten, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    IrInst* u = Ints(r.values);
    u->SetOpcode(r.opcode);
    u->ops[0].SetSelector(r.destSel);
    u->SetSourceNeg(1, r.negate);
    EXPECT_EQ(IrInst::SourceLiteralFitsTarget(1, u, graph), r.fits);
  }
  EXPECT_FALSE(IrInst::SourceLiteralFitsTarget(1, User(), graph)) << "no literal behind the source";
  // Puts the fixture's target back before the local one goes out of scope, and checks that this
  // target takes no inline literals.
  context->target = savedTarget;
  EXPECT_FALSE(IrInst::SourceLiteralFitsTarget(1, Ints({1, 2, 3, 4}), graph)) << "the hardware targets take none";
}

// The second call for the same type and number must return the first definition, and the register
// must still have one definition, not two.
TEST_F(LiteralPoolTest, LiteralDefForMakesOneDefinitionPerConstant) {
  IrInst* d = graph->regTable->LiteralDefFor(2, 7);
  EXPECT_EQ(d->Opcode(), 118u);
  EXPECT_EQ(d->OperandRegType(0), 2);
  EXPECT_EQ(d->OperandRegNumber(0), 7);
  EXPECT_EQ(d->block, graph->entryBlock);
  EXPECT_EQ(graph->regTable->LiteralDefFor(2, 7), d);
  EXPECT_EQ(graph->regTable->Find(2, 7, 0)->defs->size, 1u);
}

}  // namespace
