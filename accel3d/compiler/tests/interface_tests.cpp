/*
 * Tests the compiler's public entry points and its record helpers by their visible results. The
 * creation and compile tests pass a counting allocator in the create record, then look at its live
 * set: after a destroy, or a refused create, it must be empty. The later tests call the literal
 * writers, bit helpers and constant accessors directly on records built on the stack, with no
 * compiler created. Input and output records are plain structs whose tables belong to the caller,
 * so each test reads the effects straight from its own arrays.
 */
#include <vector>

#include "chip_holder.h"
#include "ir_inst.h"
#include "sc_compiler_internal.h"
#include "test_support.h"

namespace {

TEST(CompilerCreate, CreatesAndDestroysLeavingNothing) {
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc, 7);
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->callerWord0, 0xFFFFFFFFu);
  EXPECT_EQ(h->callerWord2, info.callerWord2);
  EXPECT_EQ(h->targetKind, 7u);
  ASSERT_NE(h->context, nullptr);
  EXPECT_EQ(h->context->target->targetKind, 7u);
  EXPECT_EQ(ScCompilerDestroy(h), kScOk);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(CompilerCreate, RefusesIncompleteRecordsWithoutCallingBack) {
  CountingAllocator alloc;
  using Field = void (*)(ScCreateInfo&);
  const Field cases[] = {
      [](ScCreateInfo& i) { i.allocate = nullptr; }, [](ScCreateInfo& i) { i.free = nullptr; },
      [](ScCreateInfo& i) { i.service0 = nullptr; }, [](ScCreateInfo& i) { i.service2 = nullptr; },
      [](ScCreateInfo& i) { i.service3 = nullptr; }, [](ScCreateInfo& i) { i.service4 = nullptr; },
      [](ScCreateInfo& i) { i.service5 = nullptr; },
  };
  for (Field clear : cases) {
    ScCreateInfo info = MakeCreateInfo(alloc);
    clear(info);
    EXPECT_EQ(ScCompilerCreate(&info, kRequestRecord, 0x10001), nullptr);
  }
  // A complete record again, so that in the next two calls the null argument alone can cause the
  // refusal.
  ScCreateInfo info = MakeCreateInfo(alloc);
  EXPECT_EQ(ScCompilerCreate(&info, nullptr, 0x10001), nullptr);
  EXPECT_EQ(ScCompilerCreate(nullptr, kRequestRecord, 0x10001), nullptr);
  // One allocator serves all nine refused attempts, so this single zero covers them all: the
  // checks must come before the first allocation.
  EXPECT_EQ(alloc.calls, 0u);

  info.service1 = nullptr;  // the one optional service
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  ASSERT_NE(h, nullptr);
  ScCompilerDestroy(h);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(CompilerCreate, RejectsTargetKindsOutsideTheRange) {
  for (uint32_t kind : {0u, 4u, 15u, 16u, 0xFFFFFFFFu}) {
    CountingAllocator alloc;
    ScCreateInfo info = MakeCreateInfo(alloc, kind);
    EXPECT_EQ(ScCompilerCreate(&info, kRequestRecord, 0x10001), nullptr) << kind;
    // A refused create returns no handle to destroy, so it must itself release whatever it had
    // allocated before it gave up.
    EXPECT_TRUE(alloc.live.empty()) << kind;
  }
}

TEST(CompilerCreate, EveryAllocationFailureGivesNullAndFreesEverything) {
  // Fail each allocation of a successful create in turn, for each class of target.
  for (uint32_t kind : {7u, 11u, 13u, 14u}) {
    CountingAllocator probe;
    ScCreateInfo probeInfo = MakeCreateInfo(probe, kind);
    // The probe run counts how many allocator calls a successful create makes for this kind; that
    // count bounds the loop below.
    ScCompilerDestroy(ScCompilerCreate(&probeInfo, kRequestRecord, 0x10001));
    // Keeps the loop from passing without testing anything: a probe that failed early would leave
    // few calls to fail, or none.
    ASSERT_GT(probe.calls, 4u);
    for (uint32_t n = 0; n < probe.calls; ++n) {
      CountingAllocator alloc;
      // The index counts from zero, so a probe of 9 calls is tried with n from 0 to 8. The later
      // the failure, the more earlier blocks the create has to undo.
      alloc.failAt = n;
      ScCreateInfo info = MakeCreateInfo(alloc, kind);
      EXPECT_EQ(ScCompilerCreate(&info, kRequestRecord, 0x10001), nullptr) << "kind " << kind << " call " << n;
      EXPECT_TRUE(alloc.live.empty()) << "kind " << kind << " call " << n;
    }
  }
}

TEST(CompilerCreate, LimitsOfZeroMeanUnbounded) {
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc);
  info.vertexLimit = 0;
  info.pixelLimit = 77;
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  ASSERT_NE(h, nullptr);
  // Zero is replaced by 0x3FFFFFFF, while the nonzero pixel limit of 77 arrives unchanged; one
  // create shows both.
  EXPECT_EQ(h->context->holder->VertexTarget()->vertexLimit, 0x3FFFFFFFu);
  EXPECT_EQ(h->context->holder->PixelTarget()->pixelLimit, 77u);
  ScCompilerDestroy(h);
}

TEST(CompilerInterface, NullHandles) {
  ScCompileInput in{};
  ScCompileOutput out{};
  EXPECT_EQ(ScCompilerDestroy(nullptr), kScNullHandle);
  EXPECT_EQ(ScCompilerCompile(nullptr, &in, &out), kScNullHandle);
}

TEST(CompilerInterface, CompileWithoutIlIsReportedAndLeavesNothing) {
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc);
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  ASSERT_NE(h, nullptr);
  ScCompileOutput out{};
  ScCompileInput in{};
  // No tokens at all, then too few, then no input record: each gives the translate error, and the
  // handle stays usable for the next attempt.
  EXPECT_EQ(ScCompilerCompile(h, &in, &out), ScMapResult(kIcTranslate));
  uint32_t tokens[2] = {0, 0x00010000};
  in.ilTokens = tokens;
  in.ilTokenCount = 1;  // shorter than the version token
  EXPECT_EQ(ScCompilerCompile(h, &in, &out), ScMapResult(kIcTranslate));
  EXPECT_EQ(ScCompilerCompile(h, nullptr, &out), ScMapResult(kIcTranslate));
  // Handle, context, target holder, target and the target's model, policy and property table: the
  // arenas went with the attempt.
  EXPECT_EQ(alloc.live.size(), 7u);
  ScCompilerDestroy(h);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(CompilerInterface, CompileFillsTypeAndKindAndUsesEveryViewSlot) {
  CountingAllocator alloc;
  ScCreateInfo info = MakeCreateInfo(alloc, 11);
  ScCompiler* h = ScCompilerCreate(&info, kRequestRecord, 0x10001);
  ASSERT_NE(h, nullptr);
  uint32_t tokens[4] = {0, 0x00010000, 0, 0};  // pixel shader version token
  ScCompileInput in{};
  in.ilTokens = tokens;
  in.ilTokenCount = 4;
  ScCompileOutput out{};
  CompileRecordingImages(alloc, h, &in, &out);
  EXPECT_EQ(out.shaderType, 1u);
  EXPECT_EQ(out.targetKind, 11u);
  // The handle keeps the caller's addresses, not copies, and all four slots still hold them once
  // the compile is over.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(h->inputs[i], &in);
    EXPECT_EQ(h->outputs[i], &out);
  }
  ScCompilerDestroy(h);
  EXPECT_TRUE(alloc.live.empty());
}

TEST(CompilerInterface, ResultMapping) {
  // Each row is an internal code and the public code it maps to. The mapping keeps neither order
  // nor uniqueness: 3 becomes 20, 13 becomes 4, and 4, 10, 22 and 23 all become 5, as does the
  // far-off 1000.
  const uint32_t rows[][2] = {
      {0, 0},   {1, 1},   {2, 2},   {3, 20},  {4, 5},   {5, 6},   {6, 7},   {7, 8},   {8, 9},
      {9, 10},  {10, 5},  {11, 11}, {12, 12}, {13, 4},  {14, 13}, {15, 14}, {16, 15}, {17, 16},
      {18, 17}, {19, 18}, {20, 19}, {21, 21}, {22, 5},  {23, 5},  {24, 22}, {25, 23}, {26, 24},
      {27, 25}, {28, 5},  {1000, 5},
  };
  for (const auto& r : rows) EXPECT_EQ(ScMapResult(r[0]), r[1]) << "internal " << r[0];
}

TEST(CompilerInterface, BitTestAndSet) {
  uint32_t words[3] = {};
  ScBitSet(words, 0, true);
  ScBitSet(words, 33, true);
  // Bit 71 is 2 * 32 + 7, so it lands in word 2 as 0x80; bit 33 is bit 1 of word 1.
  ScBitSet(words, 71, true);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(words[1], 2u);
  EXPECT_EQ(words[2], 0x80u);
  // The test yields 0 or 1, not the masked word, which would be 2 here.
  EXPECT_EQ(ScBitTest(words, 33), 1u);
  EXPECT_EQ(ScBitTest(words, 32), 0u);
  ScBitSet(words, 33, false);
  EXPECT_EQ(ScBitTest(words, 33), 0u);
}

// Gives each of the three lists (0 float, 1 int, 2 bool) room for two flat entries and two keyed
// rows. The output record only points at these arrays, so tests inspect them directly.
struct OutputFixture : ::testing::Test {
  ScLiteralEntry entries[3][2] = {};
  ScConstRow rows[3][2] = {};
  ScCompileOutput out{};
  void SetUp() override {
    for (uint32_t l = 0; l < 3; ++l) {
      out.literalCapacity[l] = 2;
      out.literalEntries[l] = entries[l];
      out.constRowCapacity[l] = 2;
      out.constRows[l] = rows[l];
    }
  }
};

TEST_F(OutputFixture, FlatWritersAppendUntilFull) {
  EXPECT_TRUE(ScOutputAddFloatLiteral(5, 0x3F800000, 2, &out, true));
  EXPECT_TRUE(ScOutputAddLiteralRef(6, 9, 0xABC, 1, &out));
  // The reference above took the float list's second place, so a third entry is refused and the
  // count stays at 2.
  EXPECT_FALSE(ScOutputAddFloatLiteral(7, 1, 0, &out, true));
  EXPECT_EQ(out.literalCount[kScFloatList], 2u);
  EXPECT_EQ(entries[0][0].key, 5u);
  EXPECT_EQ(entries[0][0].component, 2u);
  EXPECT_EQ(entries[0][0].kind, 1u);
  EXPECT_EQ(entries[0][0].value, 0x3F800000u);
  EXPECT_EQ(entries[0][1].kind, 9u);
  EXPECT_EQ(entries[0][1].word4, 0xABCu);
  // Each list has its own count, so the full float list does not stop the int and bool writers.
  EXPECT_TRUE(ScOutputAddIntLiteral(1, 42, 0, &out, true));
  EXPECT_EQ(entries[1][0].kind, 0u);
  EXPECT_TRUE(ScOutputAddBoolLiteral(1, 0xFF, 3, &out, true));
  EXPECT_EQ(entries[2][0].kind, 2u);
  EXPECT_EQ(entries[2][0].value, 0xFFu);
}

// With the last argument false, the writers fill constant rows instead: a known key reuses its row
// and sets one component, and only a new key takes up capacity.
TEST_F(OutputFixture, KeyedWritersShareOneRowPerKey) {
  EXPECT_TRUE(ScOutputAddFloatLiteral(10, 111, 0, &out, false));
  EXPECT_TRUE(ScOutputAddFloatLiteral(10, 222, 3, &out, false));
  EXPECT_EQ(out.constRowCount[kScFloatList], 1u);
  EXPECT_EQ(rows[0][0].key, 10u);
  EXPECT_EQ(rows[0][0].value[0], 111u);
  EXPECT_EQ(rows[0][0].value[3], 222u);
  EXPECT_TRUE(ScOutputAddFloatLiteral(11, 1, 0, &out, false));
  EXPECT_FALSE(ScOutputAddFloatLiteral(12, 1, 0, &out, false)) << "table full";
  EXPECT_TRUE(ScOutputAddFloatLiteral(11, 5, 1, &out, false)) << "an existing key still fits";
  // A missing table is refused even though its capacity still says 2.
  out.constRows[kScIntList] = nullptr;
  EXPECT_FALSE(ScOutputAddIntLiteral(1, 1, 0, &out, false));
  // Key 11 already has a row, so only the component can be at fault: the valid ones are 0 to 3.
  EXPECT_FALSE(ScOutputAddFloatLiteral(11, 5, 4, &out, false)) << "component out of range";
}

TEST_F(OutputFixture, IntLiteralSourceKinds) {
  struct Row {
    int32_t s[9];
    uint32_t kind;
  };
  // With s[1] set, the rows give 30 or 31 by s[2], plus 3 when s[6] is set. With s[1] at -1 they
  // give 26 or 27 by s[4], plus 2 when s[5] is set. The last row has s[4] = 1 and s[5] = 9, hence
  // 29.
  const Row cases[] = {
      {{3, 4, 1, 7, 0, -1, -1, 0, -1}, 30}, {{3, 4, 0, 7, 0, -1, -1, 0, -1}, 31},
      {{3, 4, 1, 7, 0, -1, 6, 0, -1}, 33},  {{3, 4, 0, 7, 0, -1, 6, 0, -1}, 34},
      {{3, -1, 0, 7, 255, -1, -1, 0, 8}, 26}, {{3, -1, 0, 7, 1, -1, -1, 0, 8}, 27},
      {{3, -1, 0, 7, 255, 9, -1, 0, 8}, 28},  {{3, -1, 0, 7, 1, 9, -1, 0, 8}, 29},
  };
  for (const Row& r : cases) {
    ScLiteralEntry e[1] = {};
    ScCompileOutput o{};
    o.literalCapacity[kScIntList] = 1;
    o.literalEntries[kScIntList] = e;
    IrInst inst{};
    inst.ops[0].number = 17;
    inst.classData[0] = uint32_t(reinterpret_cast<uintptr_t>(r.s));
    ASSERT_TRUE(ScOutputAddIntLiteralSource(&inst, 2, &o));
    EXPECT_EQ(e[0].kind, r.kind);
    EXPECT_EQ(e[0].key, 17u);
    EXPECT_EQ(e[0].component, 2u);
    EXPECT_EQ(e[0].word4, 3u);
    // In the source words -1 means absent, and the entry records that as 0.
    EXPECT_EQ(e[0].word8, r.s[8] == -1 ? 0u : uint32_t(r.s[8]));
    EXPECT_EQ(e[0].word9, r.s[5] == -1 ? 0u : uint32_t(r.s[5]));
    bool bit3 = (o.usedMask5[0] >> 3) & 1;
    bool bit9 = (o.usedMask5[0] >> 9) & 1;
    EXPECT_EQ(bit3, r.s[1] == -1);
    EXPECT_EQ(bit9, r.s[5] != -1);
    EXPECT_FALSE(ScOutputAddIntLiteralSource(&inst, 2, &o)) << "list full";
  }
}

TEST(CompilerInterface, InputAccessorsPickTheSetBySelector) {
  ScVecConstRow vec0[1] = {{{1, 2, 3, 4}}};
  ScVecConstRow vec1[2] = {{{5, 6, 7, 8}}, {{9, 10, 11, 12}}};
  uint32_t bools1[1] = {0xAA};
  ScIndexedConstRow idx0[1] = {{0x12, 0x34, {1, 1, 1, 1}}};
  ScCompileInput in{};
  in.vecConstRows[0] = vec0;
  in.vecConstCounts[0] = 1;
  in.vecConstRows[1] = vec1;
  in.vecConstCounts[1] = 2;
  in.boolConstRows[1] = bools1;
  in.boolConstCounts[1] = 1;
  in.indexedConstRows[0] = idx0;
  in.indexedConstCounts[0] = 1;
  ScCompiler h{};
  // All slots share one input, so the result does not depend on which slot an accessor reads.
  for (auto& s : h.inputs) s = &in;
  // True selects set 0 and false set 1; the sets differ in length, so a swapped selector shows up
  // in the counts.
  EXPECT_EQ(ScInputVectorConstCount(&h, true), 1u);
  EXPECT_EQ(ScInputVectorConstCount(&h, false), 2u);
  uint32_t v[4];
  ScInputGetVectorConst(&h, false, 1, v);
  EXPECT_EQ(v[0], 9u);
  EXPECT_EQ(v[3], 12u);
  EXPECT_EQ(ScInputBoolConstCount(&h, false), 1u);
  ScInputGetBoolConst(&h, false, 0, v);
  EXPECT_EQ(v[0], 0xAAu);
  uint32_t a, b;
  EXPECT_EQ(ScInputIndexedConstCount(&h, true), 1u);
  // The two word outputs run opposite to the row's order: b, passed first, receives the second
  // word 0x34, and a receives 0x12.
  ScInputGetIndexedConst(&h, true, 0, v, &b, &a);
  EXPECT_EQ(a, 0x12u);
  EXPECT_EQ(b, 0x34u);
}

TEST(CompilerInterface, MarkSlotUsedPicksTheOutputSlot) {
  ScCompileOutput out0{}, out1{};
  ScCompiler h{};
  h.outputs[0] = &out0;
  h.outputs[1] = &out1;
  // Here true selects index 1, the reverse of the input accessors. Slot 40 is 32 + 8, so it sets
  // bit 8 of mask word 1; slot 1 in the other output gives word 0 the value 2.
  ScOutputMarkSlotUsed(&h, true, 40);
  ScOutputMarkSlotUsed(&h, false, 1);
  EXPECT_EQ(out1.usedSlotCount, 1u);
  EXPECT_EQ(out1.usedMask5[1], 1u << 8);
  EXPECT_EQ(out0.usedMask5[0], 2u);
}

}  // namespace
