// Family-6 compiler bindings and compile requests, against a fake compiler: what each request hands
// the compiler, the chip values, the overrides, the fixed-program mode and what a result becomes.
#include <gtest/gtest.h>

#include <vector>

#include "eng/eng_test.h"
#include "hwl6_shader_fixture.h"
#include "il/il_tokens.h"

using namespace hwl6test;

namespace {

// These tests follow a family-6 compile from chip and settings to the finished program, with a
// fake compiler in the middle. MakeContext creates the bindings; CompilePixel or CompileVertex
// then builds a request, which the fake keeps in fake.seen and answers through fake.fill, and the
// converted result lands in program, pixel or vertex. Chip values, the application id and the
// settings a binding is built from must be in place before MakeContext. The checksum, reserved
// sets, input controls, thread tuning and export mapping are also called directly, without a
// compile.
constexpr ULONG kTag = MakePoolTag("DZYN");

TEST_F(Hwl6Slots, TargetKindAndRegisterBudgetFollowTheChip) {
  // The mixed value goes into ulHybridGemel and changes the target kind: chip 81 revision 10 goes
  // from kind 8 to kind 0 while its budget stays 256. Chip 60 shows the values for a chip outside
  // the listed families, kind 0 and 128 registers.
  struct Case {
    ULONG chip, rev, mixed, kind, budget;
  } cases[] = {
      {70, 0, 0, 5, 128},  {71, 50, 0, 7, 40},  {72, 30, 0, 6, 40},  {75, 0, 0, 9, 40},   {81, 30, 0, 10, 128},
      {81, 10, 0, 8, 256}, {82, 70, 0, 10, 256}, {85, 5, 0, 10, 64}, {85, 0, 0, 10, 128}, {72, 50, 1, 9, 40},
      {81, 10, 1, 0, 256}, {60, 0, 0, 0, 128},
  };
  for (const Case& c : cases) {
    // No context is needed, since both functions work from the device record and take the new chip
    // on the next call.
    device->ulChipFamily = c.chip, device->ulChipRevision = c.rev;
    tail()->ulHybridGemel = c.mixed;
    EXPECT_EQ(ulHwl6CompilerTarget(device.get()), c.kind) << c.chip << "/" << c.rev << "/" << c.mixed;
    EXPECT_EQ(ulHwl6RegisterBudget(device.get()), c.budget) << c.chip << "/" << c.rev;
  }
}

TEST(Hwl6Checksum, WordsAreRotatedByTheirPlaceAndSummed) {
  const DWORD one[] = {0x12345678};
  EXPECT_EQ(ulHwl6ShaderChecksum(one, 1), 0x12345678u);
  const DWORD two[] = {1, 1, 0x80000000};
  // Word i is rotated left by i bits: 1 stays 1, the second 1 becomes 2, and 0x80000000 rotated by
  // 2 wraps round to 2, which makes 5.
  EXPECT_EQ(ulHwl6ShaderChecksum(two, 3), 1u + 2u + 2u);
  std::vector<DWORD> many(33, 1);  // word 32 rotates by 0 again
  // Words 0 to 31 set one different bit each and add up to 0xFFFFFFFF; word 32 adds another 1, so
  // the 32-bit sum wraps to 0.
  EXPECT_EQ(ulHwl6ShaderChecksum(many.data(), 33), 0xFFFFFFFFu + 1u);
  EXPECT_EQ(ulHwl6ShaderChecksum(nullptr, 0), 0u);
}

TEST(Hwl6ReservedSets, PixelRequestsReserveIntegerEntries16To31Only) {
  // The arrays start uninitialised, so the function has to write the zero words as well as the
  // reserved ones.
  ULONG a[8], b[8], c[8];
  vHwl6ReservedSets(TRUE, a, b, c);
  EXPECT_EQ(std::vector<ULONG>(a, a + 8), std::vector<ULONG>(8, 0));
  EXPECT_EQ(std::vector<ULONG>(b, b + 8), std::vector<ULONG>(8, 0));
  EXPECT_EQ(std::vector<ULONG>(c, c + 8), (std::vector<ULONG>{0xFFFF0000, 0, 0, 0, 0, 0, 0, 0}));
  // The arrays are reused on purpose: c[0] still holds 0xFFFF0000, and the call for a vertex
  // request must overwrite it.
  vHwl6ReservedSets(FALSE, a, b, c);
  EXPECT_EQ(std::vector<ULONG>(c, c + 8), std::vector<ULONG>(8, 0));
}

// Holds one set of shader objects and result records for the compile helpers. They stay the same
// across several compiles in a test, so a later compile writes over the results of the earlier
// one.
class Hwl6Compiler : public Hwl6Shaders {
 protected:
  // A stream is the language word, the version word that names the shader type, and then the body.
  std::vector<DWORD> PixelIl(std::initializer_list<DWORD> body = {}) {
    std::vector<DWORD> il = {il::kLanguageDefault, il::kVersionPixel};
    il.insert(il.end(), body);
    return il;
  }
  std::vector<DWORD> VertexIl() { return {il::kLanguageDefault, il::kVersionVertex, 0x77}; }
  BOOL CompilePixel(const std::vector<DWORD>& il, ULONG version = 0xFFFF0200, ULONG fog = 0,
                    const ScIndexedConstRow* rows = nullptr, ULONG rowCount = 0) {
    ps.ulVersion = version;
    // The stream length is passed in bytes, four for a word, while the constants are passed with
    // their entry counts.
    return bHwl6CompilePixelProgram(ctx.get(), binding(), &ps, &program, &pixel, il.data(),
                                    static_cast<ULONG>(il.size() * 4), bools, 16, rows, rowCount, fog, deferred);
  }
  BOOL CompileVertex(const std::vector<DWORD>& il, ULONG version = 0xFFFE0300) {
    // The vertex object keeps only the low half of the version, so 0xFFFE0300 is stored as 0x0300;
    // the pixel object above keeps the whole word.
    vs.ulVersion = version & 0xFFFF;
    return bHwl6CompileVertexProgram(binding(), device.get(), &vs, il.data(), static_cast<ULONG>(il.size() * 4),
                                     &program, &vertex, deferred);
  }
  void TearDown() override {
    // A non-zero ulState is taken as a block still held. It is released before the base class
    // tears down, because the call needs the device.
    if (program.Mem.ulState) vHwFreeMemBlock(&program.Mem, device.get(), 0);
    Hwl6Shaders::TearDown();
  }
  PsObject ps{};
  VsObject vs{};
  Hwl6Program program{};
  Hwl6CompiledPixel pixel{};
  Hwl6CompiledVertex vertex{};
  ULONG bools[16] = {1, 0, 1};
  BOOL deferred = FALSE;  // a worker's compile: the code stays in system memory, readable here
};

TEST_F(Hwl6Compiler, BindingsAreMadeForTheMainThreadWithTheChipsTargetAndFlags) {
  // The chip is set before the context is made, since the target kind is handed over when the
  // compiler is created.
  device->ulChipFamily = 81, device->ulChipRevision = 30;
  // The fake reports this as its request size, and the binding must come back with a scratch area
  // of the same 96 bytes.
  fake.requestSize = 96;
  tail()->ulShaderWorkArounds = 0x70;
  tail()->ulBrillShaderWorkArounds = 1;
  MakeContext();
  EXPECT_EQ(fake.creates, 2);  // the main binding and the one worker slot
  EXPECT_EQ(fake.targetKind, 10u);
  EXPECT_EQ(fake.createVersion, 0x10001u);
  Hwl6CompilerBinding* b = binding();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->cjScratch, 96u);
  EXPECT_NE(b->pScratch, nullptr);
  EXPECT_EQ(b->pContext, ctx.get());
  EXPECT_EQ(b->pFixed, nullptr);
  for (ULONG f : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 8u, 43u, 52u}) EXPECT_TRUE(ScBitTest(b->aulFlags, f)) << f;
  // Flag 7 must stay clear although 0 to 6 and 8 are set, so filling the flags as one run would
  // fail here.
  EXPECT_FALSE(ScBitTest(b->aulFlags, 7));
  dHwl6ContextDestroy(ctx.get());
  EXPECT_EQ(fake.destroys, 2);
}

TEST_F(Hwl6Compiler, AFailedCompilerCreationFailsTheContextAndLeavesNothing) {
  // The count is taken before the context is made, so the comparison at the end covers whatever
  // the failed creation allocated under this tag.
  const size_t before = EngTestLiveAllocations(kTag);
  fake.refuseCreate = true;
  EXPECT_EQ(dHwl6ContextCreate(ctx.get()), static_cast<HRESULT>(0x88760827));
  dHwl6ContextDestroy(ctx.get());
  // The pointer is cleared by hand so that nothing later in the test's life reaches the state that
  // has just been destroyed.
  ctx->pHwlState = nullptr;
  EXPECT_EQ(EngTestLiveAllocations(kTag), before);
}

TEST_F(Hwl6Compiler, VertexRequestsCarryTheInputTableBudgetsAndMemoryRequest) {
  device->ulChipFamily = 81, device->ulChipRevision = 10;
  // Two budgets are packed in this word: bits 16 to 23 hold the vertex registers, 0x24, and the
  // low byte the pixel registers, 0x54. The vertex request below must carry 0x24.
  tail()->ulSQGPRS = 0x40240054;
  tail()->ulShaderWorkArounds = 0x8;
  tail()->ulResourceHeapSelect = 0;
  word(SET_AGPEnable) = 1;
  MakeContext();
  vs.ulInputCount = 3;
  // The word holds the usage in its low byte, the usage index from bit 8 and the register from bit
  // 16, so this is texture coordinate 1 in register 3.
  vs.aInputs[0].ulWord = VS_IO_USED | 3u << 16 | 1u << 8 | VS_USAGE_TEXCOORD;
  vs.aInputs[1].ulWord = 5u << 16 | VS_USAGE_NORMAL;                    // not read
  vs.aInputs[2].ulWord = VS_IO_USED | 40u << 16 | VS_USAGE_COLOR;       // past the table
  // The compiler writes its used rows from the first on (usage, index, the register it reads the
  // input from): the texture coordinate in register 2; the entry after the count is stale.
  fake.fill = [](ScCompileOutput* o) {
    auto* out = reinterpret_cast<Hwl6VsOutput*>(o);
    out->aInputMap[0] = {VS_USAGE_TEXCOORD, 1, 2, {}};
    out->aInputMap[1] = {VS_USAGE_COLOR, 0, 7, {}};
    out->ulInputCount = 1;
    out->ulProgramWord = 0x1234;
    out->ulExportCount = 2;
  };
  ASSERT_TRUE(CompileVertex(VertexIl(), 0xFFFE0300));
  ASSERT_EQ(fake.seen.size(), 1u);
  const SeenCompile6& s = fake.seen[0];
  EXPECT_EQ(s.input.ilByteSize, 12u);
  EXPECT_EQ(s.il, VertexIl());
  EXPECT_TRUE(ScBitTest(s.input.compileFlags, 32));
  // The output style where the compiler does not read it; its budget word holds the vertex registers.
  EXPECT_EQ(ExtWord<ULONG>(s, offsetof(ScShaderState, valueB)), 1u);
  EXPECT_EQ(ExtWord<ULONG>(s, offsetof(ScShaderState, gprBudget)), 0x24u);
  EXPECT_EQ(ExtWord<ULONG>(s, 10408), 256u);
  EXPECT_EQ(ExtWord<ULONG>(s, 10412), 0x24u);
  EXPECT_EQ(ExtWord<ULONG>(s, 10416), 4u);
  EXPECT_EQ(OutWord(s, 0), HWL6_VS_OUTPUT_BYTES);
  EXPECT_EQ(s.input.boolConstCounts[0], 0u);
  // The three words are joined with OR, so one comparison shows that none of the reserved sets has
  // a bit in a vertex request.
  for (ULONG w = 0; w < 8; ++w) EXPECT_EQ(s.input.freeIntSlots[w] | s.input.freeBoolSlots[w] | s.input.freeSlotRegs[w], 0u);
  EXPECT_EQ(OutWord(s, 4) | OutWord(s, 8), 0u);  // vertex requests keep no literals
  // The input table: register 3 only.
  EXPECT_EQ(s.outputIn[1284 + 3 * 8], VS_USAGE_TEXCOORD);
  EXPECT_EQ(s.outputIn[1284 + 3 * 8 + 1], 1);
  EXPECT_EQ(s.outputIn[1284 + 5 * 8], 0xFF);
  // The memory request the output points at.
  EXPECT_EQ(OutWord(s, 1224), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&program.Mem)));
  const auto* req = reinterpret_cast<const ULONG*>(&program.Mem);
  EXPECT_EQ(req[0], 1u);
  EXPECT_EQ(req[1], PLACEMENT_NONLOCAL);
  EXPECT_EQ(req[9], 512u);
  EXPECT_EQ(req[11], 4096u);
  EXPECT_EQ(req[13], 0u);
  // What the result became.
  EXPECT_EQ(vertex.ulProgramWord, 0x1234u);
  ASSERT_EQ(vertex.ulInputCount, 1u);
  // The first word of a pair is the register the compiler chose, 2, not the declared register 3;
  // the second is the usage with its index from bit 8.
  EXPECT_EQ(vertex.aulInputPair[0], 2u);
  EXPECT_EQ(vertex.aulInputPair[1], VS_USAGE_TEXCOORD | 1u << 8);
  // Bits 1 to 5 hold the export count less one, so two exports are stored as 1.
  EXPECT_EQ(vertex.ulExportControl & 0x3F, 1u << 1);  // version 3.0: bit 0 clear, two exports
  EXPECT_EQ(program.ulCodeBytes, 64u);
  EXPECT_NE(program.Mem.Alloc.pvDriver, nullptr);
  // The compile was not deferred, so no upload may be left over; the deferred compiles further
  // down expect this bit set.
  EXPECT_EQ(program.bFlags & HWL6_PROGRAM_UPLOAD_PENDING, 0);
  // Below 3.0 the style word is 2.
  ASSERT_TRUE(CompileVertex(VertexIl(), 0xFFFE0101));
  EXPECT_EQ(ExtWord<ULONG>(fake.seen[1], offsetof(ScShaderState, valueB)), 2u);
}

TEST_F(Hwl6Compiler, ThePlacementKindFollowsTheHeapSelectAndAgpSettings) {
  struct Case {
    // With AGP on, selects 0x3 and 0x7 come back as kinds 3 and 7, while 0x8 and 0xF, which have
    // bit 3 set, both give 2. With AGP off, 0x0 and 0x2 give 1, and 0x13 gives its low bits, 3.
    ULONG select, agp, kind;
  } cases[] = {{0x3, 1, 3}, {0x7, 1, 7}, {0x8, 1, 2}, {0xF, 1, 2}, {0x0, 0, 1}, {0x2, 0, 1}, {0x13, 0, 3}};
  MakeContext();
  for (const Case& c : cases) {
    // The settings change after the context is made, so the placement has to be worked out again
    // for every request.
    tail()->ulResourceHeapSelect = c.select;
    word(SET_AGPEnable) = c.agp;
    ASSERT_TRUE(CompileVertex(VertexIl()));
    EXPECT_EQ(program.Mem.aulKind[0], c.kind) << std::hex << c.select << " agp " << c.agp;
    EXPECT_EQ(program.Mem.ulKindCount, 1u);
  }
}

TEST_F(Hwl6Compiler, PixelRequestsCarryConstantsReservedRangesAndLiteralLists) {
  tail()->ulSQGPRS = 0x40240054;
  MakeContext();
  ScIndexedConstRow rows[10] = {};
  // The rows are numbered so that they can be told apart; ten are offered, two more than a request
  // takes.
  for (ULONG i = 0; i < 10; ++i) rows[i].fieldB = static_cast<uint16_t>(i);
  ASSERT_TRUE(CompilePixel(PixelIl({0x99}), 0xFFFF0200, 1, rows, 10));
  const SeenCompile6& s = fake.seen[0];
  // Bool constants and rows are passed on by address, not copied into the request, so the caller's
  // arrays must outlive the compile.
  EXPECT_EQ(s.input.boolConstRows[0], bools);
  EXPECT_EQ(s.input.boolConstCounts[0], 16u);
  EXPECT_EQ(s.input.indexedConstRows[0], rows);
  EXPECT_EQ(s.input.indexedConstCounts[0], 8u);  // at most eight rows
  EXPECT_EQ(s.input.freeIntSlots[0], 0xFFFF0000u);
  EXPECT_EQ(s.input.freeBoolSlots[7] | s.input.freeSlotRegs[7], 0u);
  EXPECT_EQ(OutWord(s, 0), HWL6_PS_OUTPUT_BYTES);
  EXPECT_EQ(OutWord(s, 4), HWL6_FLOAT_LITERALS);
  EXPECT_EQ(OutWord(s, 8), HWL6_INT_LITERALS);
  // This is the low byte of the register word set above; a vertex request carries 0x24 from the
  // same setting.
  EXPECT_EQ(ExtWord<ULONG>(s, 10412), 0x54u);
  EXPECT_EQ(ExtWord<ULONG>(s, 84), 1u);
  EXPECT_EQ(ExtWord<ULONG>(s, 88), 1u);
  for (ULONG f : {0u, 1u, 2u, 3u, 4u, 8u}) EXPECT_TRUE(ScBitTest(s.input.compileFlags, f)) << f;
  // Fog modes 2 and 3 set word 84 only; mode 0 neither.
  for (ULONG fog : {0u, 2u, 3u}) {
    ASSERT_TRUE(CompilePixel(PixelIl(), 0xFFFF0200, fog));
    EXPECT_EQ(ExtWord<ULONG>(fake.seen.back(), 84), fog ? 1u : 0u) << fog;
    EXPECT_EQ(ExtWord<ULONG>(fake.seen.back(), 88), 0u) << fog;
  }
}

TEST_F(Hwl6Compiler, EightFloatLiteralsOfDistinctConstantsKeepSevenRows) {
  MakeContext();
  fake.fill = [](ScCompileOutput* o) {
    // The eight keys run from 249 to 256. The first seven fill rows 0 to 6, and key 256 gets no
    // row.
    for (ULONG i = 0; i < 8; ++i) {
      ScLiteralEntry& e = o->literalEntries[kScFloatList][i];
      e.key = 249 + i;
      e.component = i & 3;
      e.value = 0x3F800000 + i;
    }
    // Two entries of one constant share its row.
    ScLiteralEntry& extra = o->literalEntries[kScFloatList][8];
    // This entry comes after seven rows are already taken, so a full table must still accept
    // another component of a constant it knows. It lands in row 0 as component 3.
    extra.key = 249, extra.component = 3, extra.value = 0x40000000;
    o->literalCount[kScFloatList] = 9;
    // The loop literal is constant 20, component 1, value 7, so the value belongs in aulEntry[1]
    // of its row.
    o->literalEntries[kScIntList][0] = ScLiteralEntry{20, 1, 0, 0, 0, 0, 7, 0, 0, 0, 0};
    o->literalCount[kScIntList] = 1;
  };
  ASSERT_TRUE(CompilePixel(PixelIl()));
  ASSERT_EQ(program.Info.ulAluLiteralCount, 7u);
  EXPECT_EQ(program.Info.aAluLiteral[0].ulIndex, 249u);
  EXPECT_EQ(program.Info.aAluLiteral[0].aulValue[0], 0x3F800000u);
  EXPECT_EQ(program.Info.aAluLiteral[0].aulValue[3], 0x40000000u);
  EXPECT_EQ(program.Info.aAluLiteral[6].ulIndex, 255u);
  // Entry 6 has key 255 and component 6 & 3 = 2, which is why its value is looked for at index 2.
  EXPECT_EQ(program.Info.aAluLiteral[6].aulValue[2], 0x3F800006u);
  ASSERT_EQ(program.Info.ulLoopLiteralCount, 1u);
  EXPECT_EQ(program.Info.aLoopLiteral[0].ulIndex, 20u);
  EXPECT_EQ(program.Info.aLoopLiteral[0].aulEntry[1], 7u);
}

TEST_F(Hwl6Compiler, PixelResultsBecomeTheRecordsWordsWithTheChipsBits) {
  tail()->ulDEE = 1;
  ctx->Settings.ulFloatConstOpt = 1;
  MakeContext();  // chip 72
  fake.fill = [](ScCompileOutput* o) {
    auto* out = reinterpret_cast<Hwl6PsOutput*>(o);
    out->ulResourceWord = 0x80000005;
    out->ulExportWord = 0xABCD1234;
    out->ulModeWord = 0x3;
    out->ulUseCount = 2;
    o->usedMask5[0] = 0x30;
    out->aulWords2236[1] = 0x55;
    out->ulRegisterCount = 9;
  };
  ASSERT_TRUE(CompilePixel(PixelIl(), 0xFFFF0200));
  // 0x80000005 loses bit 31 and gains bit 28, which gives 0x10000005.
  EXPECT_EQ(pixel.ulResourceWord, 0x10000005u);  // version 2.0 clears bit 31; chip 72 sets bit 28
  // Only the low half of the export word 0xABCD1234 becomes the program id.
  EXPECT_EQ(ps.ulProgramId, 0x1234u);
  EXPECT_EQ(pixel.ulModeWord, 0x203u);  // bit 9 from "TarnDEE"; bits 0-1 keep bits 4-5 clear
  EXPECT_EQ(pixel.aulWords2236[1], 0x55u);
  // The mask the compiler wrote to usedMask5[0] arrives unchanged, and with the constant
  // optimisation on it comes together with the specialise mark.
  EXPECT_EQ(pixel.ulSpecMask, 0x30u);
  EXPECT_EQ(pixel.ulMarks & HWL6_PS_MARK_SPECIALISE, HWL6_PS_MARK_SPECIALISE);
  ASSERT_TRUE(CompilePixel(PixelIl(), 0xFFFF0104));
  // Version 1.4 leaves bit 31 as the compiler set it, and the chip's bit 28 is added as before.
  EXPECT_EQ(pixel.ulResourceWord & 0x90000000u, 0x90000000u);
}

// Register 533 declares in bits 1-5 the colour targets up to the highest that the compile record's
// export bits name (bit k: target k), at least colour 0, which every program exports: a program
// writing oC0 and oC2 writes target 2, so a gap still counts; bits past the eight targets name none.
TEST_F(Hwl6Compiler, ThePixelExportWordDeclaresTheTargetsUpToTheHighestTheExportBitsName) {
  MakeContext();
  const struct {
    // The word is the number of declared targets shifted left by one. For 0x5 the highest bit is
    // 2, so three targets give 6; 0x100 names none of the eight, so the floor of one target gives
    // 2.
    ULONG bits, word;
  } cases[] = {{0x1, 2}, {0x3, 4}, {0x5, 6}, {0x9, 8}, {0x80, 16}, {0xFF, 16}, {0x100, 2}, {0x104, 6}, {0, 2}};
  for (const auto& c : cases) {
    fake.fill = [&c](ScCompileOutput* o) {
      auto* record = reinterpret_cast<ScPixelInfo1*>(o);
      record->exportBits = c.bits;
      // The nibbles are filled completely, so a count taken from them would give the same word for
      // every row.
      record->exportNibbles = 0xFFFFFFFF;  // the components: not what the word counts
    };
    ASSERT_TRUE(CompilePixel(PixelIl()));
    EXPECT_EQ(program.Info.aulResources[1], c.word) << c.bits;
    // The block is given back on each turn, because the next compile writes its own into the same
    // record.
    vHwFreeMemBlock(&program.Mem, device.get(), 0);
  }
}

TEST_F(Hwl6Compiler, ARefusedCompileOrAnOutputOfTheWrongSizeFailsTheRequest) {
  MakeContext();
  fake.result = kScNoContext;
  EXPECT_FALSE(CompilePixel(PixelIl()));
  EXPECT_FALSE(CompileVertex(VertexIl()));
  // The result is good again here, so the wrong size word alone has to make the next two requests
  // fail.
  fake.result = kScOk;
  fake.sizeWordOut = 2368;
  EXPECT_FALSE(CompilePixel(PixelIl()));
  EXPECT_FALSE(CompileVertex(VertexIl()));
}

TEST_F(Hwl6Compiler, Application158sShadersTakeTheirOverrideRows) {
  // The id is set before the context is made, because the override table is attached to the state
  // at creation.
  ctx->ulAppId = 158;
  MakeContext();
  ASSERT_NE(state()->pCompileOverrides, nullptr);
  // A one-word stream is its own checksum, since word 0 is not rotated, so this value matches the
  // key of an override row directly.
  ASSERT_TRUE(CompilePixel({0x92A3A0ED}));
  const SeenCompile6& s = fake.seen[0];
  // The row replaces the binding's flags instead of adding to them: 0x1F has bits 0 to 4 only, and
  // flag 8 is gone.
  EXPECT_EQ(s.input.compileFlags[0], 0x1Fu);
  EXPECT_EQ(s.input.compileFlags[1], 0x4u);
  EXPECT_EQ(s.input.compileFlags[2], 0x5u);
  EXPECT_EQ(ExtWord<ULONG>(s, 10428), 40u);
  // A stream whose checksum is no row's keeps the binding's flags.
  ASSERT_TRUE(CompilePixel({0x92A3A0EE}));
  // Flag 8 is the useful one to test, because the binding sets it and the override row does not.
  EXPECT_TRUE(ScBitTest(fake.seen[1].input.compileFlags, 8));
  EXPECT_EQ(ExtWord<ULONG>(fake.seen[1], 10428), 0u);
}

TEST_F(Hwl6Compiler, OtherApplicationsHaveNoOverrides) {
  ctx->ulAppId = 157;
  MakeContext();
  EXPECT_EQ(state()->pCompileOverrides, nullptr);
}

TEST_F(Hwl6Compiler, CompilerEnable1GivesPixelProgramsTheStoredProgramAndStillCompilesVertexPrograms) {
  // The mode is set before MakeContext, because the binding gets its fixed-program service there.
  tail()->ulShaderCompilerEnable = 1;
  MakeContext();
  ASSERT_NE(binding()->pFixed, nullptr);
  deferred = TRUE;
  ASSERT_TRUE(CompilePixel(PixelIl()));
  // Nothing reached the fake compiler, so the program below can only come from the stored words.
  EXPECT_TRUE(fake.seen.empty());
  ASSERT_NE(program.Mem.Alloc.pvDriver, nullptr);
  const auto* code = static_cast<const ULONG*>(program.Mem.Alloc.pvDriver);
  EXPECT_EQ(std::vector<ULONG>(code, code + 8),
            (std::vector<ULONG>{0x0, 0x94200688, 0x0, 0x0, 0x10, 0xF00D1000, 0x68800000, 0x0DEADFEC}));
  // Eight words of four bytes make 32.
  EXPECT_EQ(program.ulCodeBytes, 32u);
  EXPECT_EQ(program.pvCpuCode, program.Mem.Alloc.pvDriver);
  EXPECT_NE(program.bFlags & HWL6_PROGRAM_UPLOAD_PENDING, 0);
  EXPECT_EQ(pixel.ulInputCount, 1u);
  EXPECT_EQ(pixel.aInput[0].ulWord & 0xFF, 6u);
  EXPECT_EQ(pixel.ulWord2260, 2u);
  EXPECT_EQ(pixel.aulWords2268[0], 1u);
  EXPECT_EQ(pixel.aulWords2280[0], 15u);
  // The pixel block is released first, since the vertex compile puts its code into the same
  // program record.
  vHwFreeMemBlock(&program.Mem, device.get(), 0);
  ASSERT_TRUE(CompileVertex(VertexIl()));
  // This is the first request the fake has seen, so mode 1 replaces pixel programs and leaves
  // vertex programs to the compiler.
  EXPECT_EQ(fake.seen.size(), 1u);
}

TEST_F(Hwl6Compiler, CompilerEnable2GivesVertexProgramsTheStored16Words) {
  tail()->ulShaderCompilerEnable = 2;
  MakeContext();
  deferred = TRUE;
  ASSERT_TRUE(CompileVertex(VertexIl(), 0xFFFE0200));
  EXPECT_TRUE(fake.seen.empty());
  const auto* code = static_cast<const ULONG*>(program.Mem.Alloc.pvDriver);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code[0], 0x4u);
  // Words 0, 13 and 15 are sampled; the 64 bytes checked below confirm the length of 16 words.
  EXPECT_EQ(code[15], 0x0u);
  EXPECT_EQ(code[13], 0x88D21003u);
  EXPECT_EQ(program.ulCodeBytes, 64u);
  EXPECT_EQ(vertex.ulProgramWord, 4u);
  EXPECT_EQ(vertex.ulOutputCount, 2u);
  EXPECT_EQ(vertex.ulExportCount, 1u);
  // A stream too short to name its type fails the request.
  vHwFreeMemBlock(&program.Mem, device.get(), 0);
  // The shader type is in the second word, and this stream ends after the first.
  EXPECT_FALSE(CompileVertex({0}));
}

TEST_F(Hwl6Compiler, TheFixedModeWithoutItsServiceFailsTheRequest) {
  MakeContext();  // made with the mode off: no service
  // The mode is turned on only after the binding was made. The request must then fail and not fall
  // back to the compiler, which is why the fake has to stay unused.
  tail()->ulShaderCompilerEnable = 1;
  EXPECT_FALSE(CompilePixel(PixelIl()));
  EXPECT_TRUE(fake.seen.empty());
}

TEST(Hwl6PsInputs, ControlsTakeTheMappedSemanticsSlotsAndFlags) {
  Hwl6Program program{};
  Hwl6CompiledPixel c{};
  c.ulInputCount = 3;
  // An entry holds its type in the low byte, its number from bit 8, its slot from bit 16 and flags
  // from bit 24.
  c.aInput[0].ulWord = 1u << 24 | 2u << 16 | 1u << 8 | 3;   // type 3 (texture) number 1, slot 2
  c.aInput[1].ulWord = 1u << 27 | 0u << 16 | 0u << 8 | 1;   // colour 0, slot 0, entry bit 27
  c.aInput[2].ulWord = 1u << 26 | 40u << 16 | 2;            // a slot past the controls
  vHwl6BuildPsInputControls(&program, &c, 0xFFFF0200);
  // All three inputs are counted, including the one whose slot 40 gets no control word.
  EXPECT_EQ(program.Info.ulInputWord & 0x3F, 3u);
  // Texture 1 is semantic 0x15, with kind 5 in the low four bits and the index above them. Entry
  // bit 24 moves down to control bit 8, just as bit 27 of the colour input becomes bit 11.
  EXPECT_EQ(program.Info.aulInputControl[2], (5u | 1u << 4) | 1u << 8);  // texture 1 in 2.0: no bit 17
  EXPECT_EQ(program.Info.aulInputControl[0], 4u | 1u << 11);
  // No input uses slot 1, so its control keeps the filler value 254.
  EXPECT_EQ(program.Info.aulInputControl[1], 254u);
  // This is the highest texture number plus one, not the number of texture inputs: the single
  // texture input has number 1 and gives 2.
  EXPECT_EQ(c.ulTexCoordCount, 2u);
  EXPECT_EQ(c.ulInputWord & (3u << 26), 1u << 26);
  EXPECT_EQ(c.ulInputWordCopy & (3u << 26), 1u << 27);  // some inputs have bit 27
  // Below 2.0 every texture input gets bit 17; from 3.0 byte 1 is the semantic itself.
  vHwl6BuildPsInputControls(&program, &c, 0xFFFF0104);
  EXPECT_NE(program.Info.aulInputControl[2] & 1u << 17, 0u);
  // One input is left and it carries bit 27, which turns the earlier case of some inputs into the
  // case of all of them.
  c.ulInputCount = 1;
  c.aInput[0].ulWord = 0x25u << 8 | 1u << 27;
  vHwl6BuildPsInputControls(&program, &c, 0xFFFF0300);
  EXPECT_EQ(program.Info.aulInputControl[0], 0x25u | 1u << 11);  // kind 5 index 2: no bit 17
  EXPECT_EQ(c.ulTexCoordCount, 3u);
  EXPECT_EQ(c.ulInputWordCopy & (3u << 26), 0u);  // all inputs have bit 27
}

TEST_F(Hwl6Compiler, ThreadTuningDividesTheBudgetByTheStatisticsBand) {
  tail()->ulSQGPRS = 0x40240054;
  tail()->ulUDGPRS = 0;
  MakeContext();
  // The mode lives in the context's state, so it can only be set once MakeContext has created
  // that.
  state()->ulShaderResourceMode = 1;
  struct Case {
    FLOAT s;
    ULONG regs, first;
    ULONG tuned;
  } cases[] = {{0.1f, 4, 11, 1}, {0.2f, 4, 12, 1}, {0.3f, 4, 14, 1}, {0.5f, 4, 17, 1},
               {1.5f, 4, 21, 1}, {1.5f, 30, 30, 1}, {0.0f, 4, 4, 0}};  // T = 0x54 = 84
  for (const Case& k : cases) {
    Hwl6CompiledPixel c{};
    c.ulRegisterCount = k.regs;
    vHwl6TunePixelThreads(ctx.get(), &c, k.s);
    EXPECT_EQ(c.aulThread[0] & 0xFF, k.first) << k.s;
    EXPECT_EQ(c.aulThread[1], k.regs);
    EXPECT_EQ(c.bThreadTuned, k.tuned);
  }
  // With "TarnUDGPRS" the budget is the user register total less twice the clause temporaries.
  tail()->ulUDGPRS = 2;
  tail()->aulChipWord[3] = 128;
  Hwl6CompiledPixel c{};
  c.ulRegisterCount = 4;
  vHwl6TunePixelThreads(ctx.get(), &c, 1.5f);
  EXPECT_EQ(c.aulThread[0], 30u);  // ceil((128 - 8) / 4)
}

// Rows as the compiler writes them: kind, register, the export's number, a spare byte, then the
// component selectors (8: not written).
TEST(Hwl6VertexExports, EachRowsWrittenComponentsOfItsExportGetTheSemanticOfItsKindOrDeclaration) {
  Hwl6CompiledVertex c{};
  c.ulExportCount = 3;
  c.ulOutputCount = 4;
  c.aOutput[0] = {0, 0, 0, 0, {0, 1, 2, 3}};  // position: skipped
  c.aOutput[1] = {4, 7, 1, 0, {0, 0, 0, 0}};  // kind 4 below 3.0: the control word, and fog 7 on export 1
  c.aOutput[2] = {2, 1, 2, 0, {8, 1, 8, 8}};  // colour 1 on export 2, y only
  c.aOutput[3] = {6, 3, 0, 0, {0, 1, 8, 8}};  // texture coordinate 3 on export 0, x and y
  vHwl6MapVertexExports(&c, nullptr, 0x200);
  EXPECT_EQ(c.ulExportControl & 1, 1u);
  // Three exports are stored as 2, the count less one.
  EXPECT_EQ((c.ulExportControl >> 1) & 0x1F, 2u);
  EXPECT_EQ(c.ulExportControl & 0x100, 0x100u);
  EXPECT_EQ((c.ulExportControl >> 9) & 0x1F, 7u);
  // Byte 0 stands for x and byte 3 for w. Texture coordinate 3 is 0x35, written to x and y, while
  // the unwritten z and w keep 0xFF.
  EXPECT_EQ(c.aulSemantic[0], 0xFFFF3535u);
  EXPECT_EQ(c.aulSemantic[1], 0x7B7B7B7Bu);
  // Only y is written, so colour 1, 0x1A, is in byte 1 and the other bytes stay 0xFF.
  EXPECT_EQ(c.aulSemantic[2], 0xFFFF1AFFu);

  // From 3.0 the register's declarations name the semantics, component by component.
  VsObject vs{};
  vs.ulOutputCount = 3;
  // A declaration holds the usage in its low byte, the index from bit 8, the register from bit 16
  // and the component mask from bit 24. Mask 0x6 is therefore y and z.
  vs.aOutputs[0].ulWord = 11 | 0u << 8 | 4u << 16 | 0x1u << 24;  // o4.x: fog
  vs.aOutputs[1].ulWord = 5 | 2u << 8 | 4u << 16 | 0x6u << 24;   // o4.yz: texture coordinate 2
  vs.aOutputs[2].ulWord = 10 | 1u << 8 | 5u << 16 | 0xFu << 24;  // o5: colour 1
  Hwl6CompiledVertex d{};
  d.ulExportCount = 1;
  d.ulOutputCount = 3;
  d.aOutput[0] = {6, 4, 3, 0, {0, 1, 2, 8}};
  d.aOutput[1] = {6, 5, 10, 0, {0, 1, 2, 3}};  // export 10: past the ten words
  d.aOutput[2] = {4, 5, 1, 0, {0, 0, 0, 0}};   // kind 4 from 3.0 is an export like any other
  vHwl6MapVertexExports(&d, &vs, 0x300);
  // Nine clear bits cover three things: bit 0 is off from 3.0, one export is stored as 0, and the
  // kind 4 row did not set bit 8.
  EXPECT_EQ(d.ulExportControl & 0x1FF, 0u);
  // Register 4 goes to export 3: x is fog 0, 0x0B, y and z are texture coordinate 2, 0x25, and w
  // is not written.
  EXPECT_EQ(d.aulSemantic[3], 0xFF25250Bu);
  EXPECT_EQ(d.aulSemantic[1], 0x1A1A1A1Au);
  // The remaining words must still hold the filler, which also shows that the row for export 10
  // wrote to none of them.
  for (ULONG i = 0; i < 10; ++i)
    if (i != 1 && i != 3) {
      EXPECT_EQ(d.aulSemantic[i], 0xFFFFFFFFu) << i;
    }
}

TEST_F(Hwl6Slots, VertexResourcesTakeTheChipsMarginAndAFloorOf4) {
  struct Case {
    // The register count is in bits 16 to 23, here 0x24. Control 0x20 is 16 in the export field,
    // so 17 exports; chip 75 then gives 0x20, four less, against 0x22 with an empty field. The
    // last row starts from 5 and ends at the floor of 4.
    ULONG chip, rev, gprs, control, value;
  } cases[] = {{75, 0, 0x240000, 0x20, 0x20}, {75, 0, 0x240000, 0x00, 0x22}, {72, 50, 0x240000, 0x20, 0x22},
               {72, 30, 0x240000, 0x20, 0x20}, {81, 30, 0x050000, 0x00, 4}};
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.rev;
    tail()->ulSQGPRS = k.gprs;
    Hwl6CompiledVertex c{};
    c.ulExportControl = k.control;
    vHwl6AdjustVertexResources(device.get(), &c);
    EXPECT_EQ(c.aulThreadResource[0], k.value) << k.chip << "/" << k.rev;
    EXPECT_EQ(c.aulThreadResource[1], k.value & 0x7F);
  }
  tail()->ulBrillMiscWorkArounds = 2;
  Hwl6CompiledVertex c{};
  c.ulExportControl = 19u << 1;
  vHwl6AdjustVertexResources(device.get(), &c);
  // With this workaround bit set the export field is capped, so the 19 stored above comes back as
  // 16.
  EXPECT_EQ((c.ulExportControl >> 1) & 0x1F, 16u);
}

}  // namespace

namespace {

TEST_F(Hwl6Compiler, TheModeWordsFitBitsFollowTheRegistersTheChipGives) {
  tail()->ulREZT = 2;
  // With this off, bit 9 stays out of the mode word, so the expected values show the fit bits
  // alone.
  tail()->ulDEE = 0;
  tail()->aulChipWord[0] = 2, tail()->aulChipWord[1] = 8, tail()->aulChipWord[2] = 4, tail()->aulChipWord[5] = 16;
  MakeContext();
  struct Case {
    // The failing rows go one past a limit: 3 registers over 2, 9 temporaries over 8, 17 inputs
    // over 16. Bits 4 and 5 are worked out afresh, so a fitting 0x70 drops to 0x40. Bit 6 keeps
    // bit 4 clear, so 0x40 becomes 0x60, and bit 0 keeps both clear, so 0x31 becomes 0x01.
    ULONG mode, regs, temps, inputs, result;
  } cases[] = {
      {0x00, 2, 8, 16, 0x00},  // fits: limits 2, 8 and 16
      {0x00, 3, 0, 0, 0x30},   {0x40, 3, 0, 0, 0x60}, {0x00, 0, 9, 0, 0x30},
      {0x00, 0, 0, 17, 0x30},  {0x70, 1, 1, 1, 0x40}, {0x31, 3, 0, 0, 0x01},
  };
  for (const Case& k : cases) {
    // The row is captured by reference, which holds because the fake calls this during the compile
    // of the same turn.
    fake.fill = [&](ScCompileOutput* o) {
      auto* out = reinterpret_cast<Hwl6PsOutput*>(o);
      out->ulModeWord = k.mode;
      out->ulRegisterCount = k.regs;
      out->ulTempCount = k.temps;
      out->ulInputCount = k.inputs;
    };
    ASSERT_TRUE(CompilePixel(PixelIl()));
    EXPECT_EQ(pixel.ulModeWord, k.result) << std::hex << k.mode << " " << k.regs << "/" << k.temps << "/" << k.inputs;
  }
}

}  // namespace
