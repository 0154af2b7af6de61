// Opcode property queries: the answers of the current target's working table, and the neutral
// answers beyond it.
#include "chip_info.h"
#include "compile_handle.h"
#include "ir_inst.h"
#include "test_support.h"

namespace {

// A handle of one target kind; its context's target is the generation under test.
struct QueryTarget {
  // Declared before the handle and destroyed after it: the destructor body hands h back while the
  // allocator that served it is still alive.
  CountingAllocator alloc;
  ScCompiler* h = nullptr;
  explicit QueryTarget(uint32_t kind) {
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  }
  ~QueryTarget() { ScCompilerDestroy(h); }
  // Dereferences h, so each test asserts that h is not null before calling this.
  CompileContext& C() { return *h->context; }
};

constexpr uint32_t kGenerationKinds[] = {5, 11};

TEST(OpcodeQueries, BeyondTheTableTheAnswersAreNeutral) {
  for (uint32_t kind : kGenerationKinds) {
    QueryTarget t(kind);
    ASSERT_NE(t.h, nullptr);
    CompileContext& c = t.C();
    // 473 is the first opcode past every table; the others are negative numbers passed unsigned.
    for (uint32_t n : {473u, 0xFFFFFFFFu, 0x80000000u}) {
      // With all 32 mask bits set, a single stray flag read for n would turn this answer true.
      EXPECT_FALSE(c.OpPropHasAny(n, 0xFFFFFFFFu)) << n;
      EXPECT_FALSE(c.OpIsCommutative(n));
      EXPECT_FALSE(c.OpIsTransUnit(n));
      EXPECT_FALSE(c.OpPropBit6(n));
      EXPECT_FALSE(c.OpPropBit7(n));
      EXPECT_FALSE(c.OpHasScalarResult(n));
      EXPECT_FALSE(c.OpIsDoubleFamily(n));
      // The neutral hardware opcode is -1, while the neutral unit class below is 0.
      EXPECT_EQ(c.OpHwOpcode(n), -1);
      EXPECT_EQ(c.OpUnitClass(n), 0u);
    }
  }
}

TEST(OpcodeQueries, AnswersComeFromTheWorkingCopy) {
  QueryTarget t(11);
  ASSERT_NE(t.h, nullptr);
  CompileContext& c = t.C();
  // A reference into the target's table, at its last row. Writing through it changes what the
  // queries see, with no rebuild in between.
  OpcodeHwRow& row = c.target->OpcodeHwTable()[472];
  row = {kHwCommutative | kHwDotFamily | kHwDouble, 0, 472, 77, 5};
  EXPECT_TRUE(c.OpIsCommutative(472));
  EXPECT_TRUE(c.OpPropBit6(472));
  EXPECT_TRUE(c.OpIsDoubleFamily(472));
  EXPECT_FALSE(c.OpPropBit7(472));
  // One shared bit is enough: kHwDouble is in the row and kHwAlu is not. The next mask shares no
  // bit with the row.
  EXPECT_TRUE(c.OpPropHasAny(472, kHwAlu | kHwDouble));
  EXPECT_FALSE(c.OpPropHasAny(472, kHwAlu | kHwReplicated));
  EXPECT_EQ(c.OpHwOpcode(472), 77);
  EXPECT_EQ(c.OpUnitClass(472), 5u);
  // Replaces the flags as a whole, so the commutative bit set above is gone, while 77 and 5 stay
  // in the row.
  row.flags = kHwNotPlainAlu | kHwReplicated | kHwScalarLane;
  EXPECT_TRUE(c.OpPropBit7(472));
  EXPECT_TRUE(c.OpHasScalarResult(472));
  EXPECT_TRUE(c.OpIsTransUnit(472));
  EXPECT_FALSE(c.OpIsCommutative(472));
}

TEST(OpcodeQueries, InstructionQueriesOnEveryGeneration) {
  for (uint32_t kind : kGenerationKinds) {
    QueryTarget t(kind);
    ASSERT_NE(t.h, nullptr);
    CompileContext& c = t.C();
    // Comes before the Create calls, which need a descriptor for their opcode.
    c.BuildOpcodeTable();
    IrInst* rcp = IrInst::Create(62, c);
    IrInst* add = IrInst::Create(17, c);
    IrInst* dp4 = IrInst::Create(28, c);
    ASSERT_TRUE(c.OpIsTransUnit(62)) << "rcp's rows have flag bit 2";
    EXPECT_TRUE(c.InstrNeedsScalarLane(rcp)) << kind << ": every target carries the scalar-lane flag";
    // Moves the same bit from one target word to the other, which shows that the query reads
    // capabilityFlags alone.
    c.target->capabilityFlags &= ~kTargetFlagScalarLane;
    c.target->featureWord |= kTargetFlagScalarLane;  // the other word does not count
    EXPECT_FALSE(c.InstrNeedsScalarLane(rcp)) << kind;
    // Still true with the target flag cleared, because this query does not depend on that flag.
    EXPECT_TRUE(c.InstrOpPropBits(rcp)) << kind;
    c.target->featureWord &= ~kTargetFlagScalarLane;
    c.target->capabilityFlags |= kTargetFlagScalarLane;
    EXPECT_TRUE(c.InstrNeedsScalarLane(rcp)) << kind;
    // The target flag is back on here, so the flag by itself is not enough: the opcode must ask
    // for the lane too.
    EXPECT_FALSE(c.InstrNeedsScalarLane(add)) << kind;
    EXPECT_TRUE(c.InstrIsPlainAluOp(add)) << kind;
    EXPECT_FALSE(c.InstrIsPlainAluOp(dp4)) << kind;
    EXPECT_FALSE(c.InstrIsPlainAluOp(nullptr));
  }
}

}  // namespace
