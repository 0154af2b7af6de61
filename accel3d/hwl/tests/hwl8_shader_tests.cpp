// Family-8 program building and shader objects: the compiler bindings, the compile input the layer
// fills and the results it takes, worker compiles, uploads, the known-stream replacement and the
// program choice of validation. The compiler is the fixture's fake behind the layer's entries.
#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "eng/eng_test.h"
#include "core/hash_cache.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "d3d/d3d_surfaces.h"
#include "d3d_shader_scan.h"
#include "hwl8_shader_fixture.h"
#include "hwl_shader_io.h"
#include "shader_asm.h"

namespace {
using namespace hwl8test;
using namespace asmt;

constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);
const DWORD vs11 = VsVersion(1, 1), vs30 = VsVersion(3, 0), ps14 = PsVersion(1, 4), ps20 = PsVersion(2, 0);

std::vector<DWORD> VsMove(DWORD version) {
  if (version >= vs30)
    return Asm(version)(kOpDcl, {Dcl(0), D(v(0))})(kOpDcl, {Dcl(0), D(o(0))})(kOpMov, {D(o(0)), S(v(0))}).End();
  return Asm(version)(kOpDcl, {Dcl(0), D(v(0))})(kOpMov, {D(oPos), S(v(0))}).End();
}
std::vector<DWORD> PsConst(DWORD version, DWORD c0 = 0) {
  return Asm(version)(kOpMov, {D(version >= ps20 ? oC(0) : r(0)), S(c(c0))}).End();
}
bool Bit(const uint32_t* words, ULONG n) { return (words[n / 32] >> (n % 32)) & 1; }

class Hwl8Programs8 : public Hwl8Shaders {
 protected:
  VsObject* NewVs(const std::vector<DWORD>& tokens, ULONG version) {
    vsTokens.push_back(tokens);
    Vs& o = vss.emplace_back();
    o.o()->pulTokens = vsTokens.back().data();
    o.o()->ulTokenBytes = static_cast<ULONG>(tokens.size() * 4);
    o.o()->ulVersion = version;
    o.o()->ulFlags = VS_FLAG_FUNCTION;
    return o.o();
  }
  PsObject* NewPs(const std::vector<DWORD>& tokens) {
    psTokens.push_back(tokens);
    Ps& o = pss.emplace_back();
    o.o()->pulTokens = psTokens.back().data();
    o.o()->ulTokenBytes = static_cast<ULONG>(tokens.size() * 4);
    o.o()->ulVersion = tokens[0];
    o.o()->ulHandle = static_cast<ULONG>(pss.size());
    return o.o();
  }
  void TearDown() override {
    if (ctx->pHwlState) {
      for (Vs& o : vss) dHwl8VertexShaderDestroy(ctx.get(), o.o());
      for (Ps& o : pss) dHwl8PixelShaderDestroy(ctx.get(), o.o());
    }
    Hwl8Shaders::TearDown();
  }
  const Hwl8VsOutput& SeenVsOut(size_t i) { return *reinterpret_cast<const Hwl8VsOutput*>(fake.seen[i].outputIn.data()); }
  const Hwl8PsOutput& SeenPsOut(size_t i) { return *reinterpret_cast<const Hwl8PsOutput*>(fake.seen[i].outputIn.data()); }
  std::list<std::vector<DWORD>> vsTokens, psTokens;
  std::list<Vs> vss;
  std::list<Ps> pss;
};

TEST(Hwl8ChipValues, TargetKindStacksAndThreadsFollowTheChipRules) {
  struct Row {
    ULONG chip, revision, kind, pixelStack, vertexStack;
  } rows[] = {
      {90, 10, 11, 384, 128}, {91, 20, 12, 384, 128}, {90, 40, 12, 192, 64}, {95, 0, 12, 0, 0},
      {95, 5, 12, 192, 64},   {100, 10, 13, 384, 128}, {100, 20, 12, 384, 128}, {100, 79, 12, 192, 64},
      {100, 80, 13, 192, 64}, {70, 1, 0, 0, 0},
  };
  DeviceRecord d{};
  for (const Row& r : rows) {
    d.ulChipFamily = r.chip, d.ulChipRevision = r.revision;
    EXPECT_EQ(ulHwl8CompilerTargetKind(&d), r.kind) << r.chip << "/" << r.revision;
    EXPECT_EQ(ulHwl8PixelStackEntries(&d), r.pixelStack) << r.chip << "/" << r.revision;
    EXPECT_EQ(ulHwl8VertexStackEntries(&d), r.vertexStack) << r.chip << "/" << r.revision;
  }
}

TEST_F(Hwl8Programs8, BindingsAreMadeWithTheChipsTargetAndFreedWithTheContext) {
  fake.requestSize = 96;
  const size_t before = EngTestLiveAllocations(MakePoolTag("DZYN"));
  MakeContext(2);
  EXPECT_EQ(fake.targetKind, 12u);  // chip 100 revision 30
  EXPECT_EQ(fake.creates, 3);       // the main binding and one per worker
  auto* b = static_cast<Hwl8CompilerBinding*>(state()->apWorkerBinding[1]);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->aulFlags[0], 0x1Fu);
  EXPECT_EQ(b->cjScratch, 96u);
  EXPECT_NE(b->pScratch, nullptr);
  EXPECT_EQ(dHwl8ContextDestroy(ctx.get()), S_OK);
  EXPECT_EQ(fake.destroys, 3);
  EXPECT_EQ(EngTestLiveAllocations(MakePoolTag("DZYN")), before);
}

TEST_F(Hwl8Programs8, AFailedCompilerCreationFailsTheContext) {
  fake.refuseCreate = true;
  EXPECT_NE(dHwl8ContextCreate(ctx.get()), S_OK);
}

TEST_F(Hwl8Programs8, VertexShader11IsCompiledWithOutputStyle2AndItsInputMap) {
  MakeContext();
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  // Input words: usage, usage index << 8, register << 16, write mask << 24, read.
  vs->ulInputCount = 3;
  vs->aInputs[0].ulWord = VS_IO_USED | 0xFu << 24;
  vs->aInputs[1].ulWord = VS_IO_USED | 0x3u << 24 | 3 << 16 | 2 << 8 | 5;
  vs->aInputs[2].ulWord = VS_IO_USED | 0xFu << 24 | 40 << 16 | 3;  // past the 32-entry map: skipped
  fake.fill = [](ScCompileOutput* o) {
    auto* out = reinterpret_cast<Hwl8VsOutput*>(o);
    out->ulResourceWord = 0x1234;
    out->ulExportCount = 2;
    // As the compiler returns them: its rows over the map (usage, usage index, the register the
    // program reads), then their count; the map's entry 3 past the count is not a row.
    out->aInputMap[0] = {0, 0, 1, 0, 0};
    out->aInputMap[1] = {5, 2, 2, 3, 1};
    out->ulInputCount = 2;
  };
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  const SeenCompile& s = fake.seen[0];
  EXPECT_EQ(s.ext.ulOutputStyle, 2u);
  EXPECT_EQ(s.ext.ulRegisterBudget, 56u);
  EXPECT_EQ(s.ext.ulClauseTemps, 4u);
  EXPECT_EQ(s.ext.ulStackEntries, 128u);
  EXPECT_EQ(s.sizeWordIn, HWL8_VS_OUTPUT_BYTES);
  EXPECT_EQ(s.input.ilByteSize, s.input.ilTokenCount * 4);
  EXPECT_GT(s.input.ilTokenCount, 2u);
  for (ULONG f : {0u, 1u, 2u, 3u, 4u, 32u}) EXPECT_TRUE(Bit(s.input.compileFlags, f)) << f;
  EXPECT_FALSE(Bit(s.input.compileFlags, 59));
  const Hwl8VsOutput& in = SeenVsOut(0);
  EXPECT_EQ(in.aInputMap[0].bUsage, 0u);
  EXPECT_EQ(in.aInputMap[3].bUsage, 5u);
  EXPECT_EQ(in.aInputMap[3].bUsageIndex, 2u);
  for (ULONG r : {1u, 2u, 4u, 31u}) EXPECT_EQ(in.aInputMap[r].bUsage, 0xFFu) << r;
  EXPECT_EQ(in.pProgram, &pHwl8Vs(vs)->Program);

  const Hwl8VsHw* hw = pHwl8Vs(vs);
  ASSERT_EQ(hw->ulInputCount, 2u);
  EXPECT_EQ(hw->aInput[0].bRegister, 1u);
  EXPECT_EQ(hw->aInput[1].bUsage, 5u);
  EXPECT_EQ(hw->aInput[1].bUsageIndex, 2u);
  EXPECT_EQ(hw->aInput[1].bRegister, 2u);
  EXPECT_EQ(hw->Program.Info.aulStartWords[0], 0x1234u);
  EXPECT_EQ(hw->Program.Info.ul433 & 0x3F, 2u << 1);  // style 2 clears bit 0; 2 x 2 - 2 exports
  EXPECT_EQ(hw->Program.Info.aulExport[0], 14u);
  ASSERT_EQ(fake.images.size(), 1u);
  EXPECT_EQ(hw->Program.ulCodeBytes, fake.images[0].size()) << "the size of the real compiler's image";
  ASSERT_NE(hw->Program.Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(hw->Program.Mem.ulState & MEMBLOCK_SYSTEM, 0u);  // compiled on this thread: video memory
}

ULONG APIENTRY KsInfoWithKmm(HANDLE, PVOID info) {
  static_cast<KsInfoRecord*>(info)->ulFeatures = KS_FEATURE_KMM;
  return 0;
}

// The kernel-feature render state turns a written point size into its own output, not the sprite one.
TEST_F(Hwl8Programs8, TheKernelFeatureStateTranslatesThePointSizeAsItsOwnOutput) {
  device->Ks.Info.ulFeatures = KS_FEATURE_KMM;
  device->KernelServices.slot(5) = reinterpret_cast<ULONG_PTR>(&KsInfoWithKmm);
  tail()->ulKernelFeatureState = 1;
  MakeContext();
  const auto tokens = Asm(vs11)(kOpMov, {D(oPts, "x"), S(c(0), "x")}).End();
  struct Case {
    ULONG state;
    ULONG outputs;
  } cases[] = {{0, IL_VS_PSIZE_SPRITE}, {1, IL_VS_PSIZE_55}};
  std::vector<std::vector<DWORD>> il;
  for (const Case& k : cases) {
    ASSERT_TRUE(bHwl8SetSpecialRenderState(ctx.get(), 4, k.state));
    VsObject* vs = NewVs(tokens, 0x101);
    ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
    EXPECT_EQ(state()->aWork[pHwl8Vs(vs)->Program.ulCompileSlot].Vs.ulPointSizeOutputs, k.outputs) << k.state;
    il.push_back(fake.seen.back().il);
  }
  EXPECT_NE(il[0], il[1]) << "the compiler gets the other output";
  device->KernelServices.slot(5) = 0;
}

TEST_F(Hwl8Programs8, Version30OutputsMapTheirSemanticsByComponent) {
  MakeContext();
  VsObject* vs = NewVs(VsMove(vs30), 0x300);
  vs->ulOutputCount = 1;
  vs->aOutputs[0].ulWord = 5 | 1u << 8 | 0u << 16 | 0xFu << 24;  // o0 declared texture coordinate 1
  fake.fill = [](ScCompileOutput* o) {
    auto* out = reinterpret_cast<Hwl8VsOutput*>(o);
    out->ulExportCount = 1;
    out->ulOutputCount = 3;
    // As the compiler writes them: kind, register, the export's number, a spare byte, the selectors.
    out->aOutput[0] = {0, 0, 0, 0, {0, 1, 2, 3}};  // kind 0: the position, no semantic
    out->aOutput[1] = {6, 0, 1, 0, {0, 1, 8, 8}};  // o0 on export 1, x and y
    out->aOutput[2] = {6, 0, 12, 0, {0, 1, 2, 3}};  // export 12: past the ten words
  };
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  EXPECT_EQ(fake.seen[0].ext.ulOutputStyle, 1u);
  const auto* sem = reinterpret_cast<const BYTE*>(pHwl8Vs(vs)->Program.Info.aulProgram);
  EXPECT_EQ(sem[4], 0x15u);
  EXPECT_EQ(sem[5], 0x15u);
  EXPECT_EQ(sem[6], 0xFFu);
  for (int i = 0; i < 40; ++i) {
    if (i == 4 || i == 5) continue;
    EXPECT_EQ(sem[i], 0xFFu) << i;
  }
  EXPECT_EQ(pHwl8Vs(vs)->Program.Info.ul433 & 1, 1u);
}

// Through the compiler itself: programs with loops and calls need a branch stack, and the words that
// reach registers 536 (vertex) and 529 (pixel) declare the registers and stack units that their
// compile records give (bits 0-7 and 8-15), read here from the records as the compiler wrote them.
TEST_F(Hwl8Programs8, CompiledProgramsDeclareTheRegistersAndStackOfTheirCompileRecords) {
  vHwl8SetCompilerEntries(nullptr);
  MakeContext();
  const auto* output = static_cast<const Hwl8CompilerBinding*>(state()->apWorkerBinding[0])->abOutput;
  VsObject* vs = NewVs(hwlvo::Vs20LoopsAndCalls(), 0x200);
  auto scratch = std::make_unique<ShaderDefScratch>();
  ASSERT_EQ(dVsTokenScan(vs, scratch.get()), S_OK);
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  // One output area serves both compiles: the vertex record's words are taken before the pixel one.
  const auto* vertexRecord = reinterpret_cast<const ScVertexInfo2*>(output);
  ASSERT_EQ(vertexRecord->rows.prefix.head.recordSize, sizeof(ScVertexInfo2));
  const ULONG vertexWord = vertexRecord->regCount | ULONG{vertexRecord->stackUnits} << 8;
  EXPECT_GT(vertexRecord->stackUnits, 0u);
  PsObject* ps = NewPs(hwlvo::Ps30LoopsAndCalls());
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  const auto* pixelRecord = reinterpret_cast<const ScPixelInfo2*>(output);
  ASSERT_EQ(pixelRecord->rows.prefix.head.recordSize, sizeof(ScPixelInfo2));
  const ULONG pixelWord = pixelRecord->rows.regCount | ULONG{pixelRecord->rows.stackUnits} << 8;
  EXPECT_GT(pixelRecord->rows.stackUnits, 0u);

  CmdBuf* cb = ctx->pCmdBuf;
  vHwlEmitCtxReg(cb, 1023, 0);  // begins the buffer
  const ULONG* from = cb->pulCur;
  state()->pBoundVertexProgram = &pHwl8Vs(vs)->Program;
  vHwl8EmitVertexProgramRegs(ctx.get(), state());
  state()->pBoundPixelProgram = &pHwl8Ps(ps)->Default.Program;
  vHwl8EmitPixelProgramRegs(ctx.get(), state(), 0x80);
  std::map<ULONG, ULONG> regs = hwlvo::ContextRegs(from, cb->pulCur, PKT3_SET_CONTEXT_REG);
  ASSERT_TRUE(regs.count(536) && regs.count(529));
  EXPECT_EQ(regs[536] & 0xFFFF, vertexWord);
  EXPECT_EQ(regs[529] & 0xFFFF, pixelWord);
}

// Register 531 declares in bits 1-5 the colour targets up to the highest that the compile record's
// export nibbles name (nibble k: target k), at least colour 0, which every program exports: a
// program writing oC0 and oC2 writes target 2, so a gap still counts. The record's nibbles and
// resource-slot words are not the layer's stage count and sampler masks, which are its own words.
TEST_F(Hwl8Programs8, ThePixelExportWordDeclaresTheTargetsUpToTheHighestTheExportNibblesName) {
  MakeContext();
  const struct {
    ULONG nibbles, word;
  } cases[] = {{0xF, 2},        {0xFF, 4}, {0x7, 2},          {0xF0F, 6}, {0xF00F, 8},
               {0xF0000000, 16}, {0x100, 6}, {0xFFFFFFFF, 16}, {0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nibbles);
    fake.fill = [&c](ScCompileOutput* o) {
      auto* record = reinterpret_cast<ScPixelInfo2*>(o);
      record->exportNibbles = c.nibbles;
      record->resourceSlotWords[0] = record->resourceSlotWords[1] = 0x1FF;
    };
    PsObject* ps = NewPs(PsConst(ps20));
    ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
    const Hwl8PixelVariant& v = pHwl8Ps(ps)->Default;
    EXPECT_EQ(v.Program.Info.aulResources[2], c.word);
    EXPECT_EQ(v.ulStageCount, 0u);
    EXPECT_EQ(v.ulSamplerMask, 0u);
    EXPECT_EQ(v.ulCubeMask, 0u);

    CmdBuf* cb = ctx->pCmdBuf;
    vHwlEmitCtxReg(cb, 1023, 0);  // begins the buffer
    const ULONG* from = cb->pulCur;
    state()->pBoundPixelProgram = &pHwl8Ps(ps)->Default.Program;
    vHwl8EmitPixelProgramRegs(ctx.get(), state(), 0x80);
    std::map<ULONG, ULONG> regs = hwlvo::ContextRegs(from, cb->pulCur, PKT3_SET_CONTEXT_REG);
    ASSERT_TRUE(regs.count(531));
    EXPECT_EQ(regs[531], c.word);
  }
}

// Through the compiler itself: whatever order it exports the outputs in, the output ids carry the
// semantics the shader declares and writes, each on its own components.
TEST_F(Hwl8Programs8, TheCompilersOutputRowsGiveTheOutputIdsOfTheShadersSemantics) {
  vHwl8SetCompilerEntries(nullptr);
  MakeContext();
  for (const auto& tokens : {hwlvo::Vs20Outputs(), hwlvo::Vs30Outputs()}) {
    VsObject* vs = NewVs(tokens, tokens[0] & 0xFFFF);
    auto scratch = std::make_unique<ShaderDefScratch>();
    ASSERT_EQ(dVsTokenScan(vs, scratch.get()), S_OK);
    ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK) << std::hex << tokens[0];
    EXPECT_EQ(hwlvo::Carried(pHwl8Vs(vs)->Program.Info.aulProgram), hwlvo::Written(tokens)) << std::hex << tokens[0];
    // The export control counts them: 2 x exports - 2.
    const Hwl8ProgramInfo& i = pHwl8Vs(vs)->Program.Info;
    EXPECT_EQ((i.ul433 >> 1) & 0x1F, 2 * hwlvo::Exports(i.aulProgram) - 2) << std::hex << tokens[0];
  }
}

// Through the compiler itself: below 3.0 each colour and texture coordinate the program reads has
// its input control, named by the semantic the vertex program's output ids carry for it.
TEST_F(Hwl8Programs8, TheCompilersInputRecordsBelow30GiveAControlToEachInputRead) {
  vHwl8SetCompilerEntries(nullptr);
  MakeContext();
  for (const auto& tokens : {hwlvo::Ps20Inputs(), hwlvo::Ps11Inputs()}) {
    PsObject* ps = NewPs(tokens);
    ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK) << std::hex << tokens[0];
    const Hwl8ProgramInfo& i = pHwl8Ps(ps)->Default.Program.Info;
    EXPECT_EQ(hwlvo::Controlled(i.ulInputWord, i.aulInputControl), hwlvo::Read(tokens)) << std::hex << tokens[0];
  }
  // Vertex fog blended by the program: its fog input too.
  PsObject* ps = NewPs(hwlvo::Ps20Inputs());
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  Hwl8PixelVariant& v = pHwl8Ps(ps)->Default;
  ULONG key[HWL8_PS_KEY_WORDS] = {};
  key[1] = 1;
  ASSERT_EQ(dHwl8BuildPixelProgram(ctx.get(), ps, key, &v, FALSE), S_OK);
  auto expected = hwlvo::Read(hwlvo::Ps20Inputs());
  expected.insert(0x0B);
  EXPECT_EQ(hwlvo::Controlled(v.Program.Info.ulInputWord, v.Program.Info.aulInputControl), expected);
}

TEST_F(Hwl8Programs8, PixelShader14CompilesWithFlag59AndTheLiteralRows) {
  MakeContext();
  fake.fill = [](ScCompileOutput* o) {
    auto* out = reinterpret_cast<Hwl8PsOutput*>(o);
    o->literalCount[kScFloatList] = 3;
    o->literalEntries[kScFloatList][0] = {252, 0, 0, 0, 0, 0, 0x40000000, 0, 0, 0, 0};
    o->literalEntries[kScFloatList][1] = {252, 2, 0, 0, 0, 0, 0x40400000, 0, 0, 0, 0};
    o->literalEntries[kScFloatList][2] = {253, 1, 0, 0, 0, 0, 0x40800000, 0, 0, 0, 0};
    o->literalCount[kScIntList] = 1;
    o->literalEntries[kScIntList][0] = {16, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
    out->ulInputCount = 1;
    out->aInput[0] = {3u | 1u << 8 | 0u << 16 | 2u << 24 | 1u << 26, {}};  // kind 3: texture coordinate 1, register 0
    out->ulStageCount = 1;
    out->ulSamplerMask = 0x3;
    out->ulExportWord = 0x12345;
  };
  PsObject* ps = NewPs(PsConst(ps14));
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  const SeenCompile& s = fake.seen[0];
  EXPECT_TRUE(Bit(s.input.compileFlags, 59));
  EXPECT_EQ(s.ext.ulRegisterBudget, 192u);
  EXPECT_EQ(s.ext.ulStackEntries, 384u);
  EXPECT_EQ(s.sizeWordIn, HWL8_PS_OUTPUT_BYTES);
  EXPECT_EQ(SeenPsOut(0).Head.literalCapacity[kScFloatList], 16u);
  EXPECT_EQ(SeenPsOut(0).Head.literalCapacity[kScIntList], 64u);

  Hwl8PsHw* hw = pHwl8Ps(ps);
  const Hwl8ProgramInfo& i = hw->Default.Program.Info;
  ASSERT_EQ(i.ulAluLiteralCount, 2u);
  EXPECT_EQ(i.aAluLiteral[0].ulIndex, 252u);
  EXPECT_EQ(i.aAluLiteral[0].aulValue[0], 0x40000000u);
  EXPECT_EQ(i.aAluLiteral[0].aulValue[1], 0x3F800000u);  // not reported: 1.0
  EXPECT_EQ(i.aAluLiteral[0].aulValue[2], 0x40400000u);
  EXPECT_EQ(i.aAluLiteral[1].ulIndex, 253u);
  EXPECT_EQ(i.aAluLiteral[1].aulValue[1], 0x40800000u);
  ASSERT_EQ(i.ulLoopLiteralCount, 1u);
  EXPECT_EQ(i.aLoopLiteral[0].ulIndex, 16u);
  EXPECT_EQ(i.aLoopLiteral[0].aulEntry[0], 5u);
  EXPECT_EQ(i.aLoopLiteral[0].aulEntry[1], 0u);
  EXPECT_EQ(i.ulReg08F & 0x80000000, 0x80000000u);  // below 2.0
  EXPECT_EQ(i.aulReg440[0] & 0x200, 0x200u);
  // The coordinate input: semantic byte 5 | 1 << 4, interpolation bits, centroid, point-sprite bit.
  EXPECT_EQ(i.aulInputControl[0], 0x15u | 2u << 8 | 1u << 10 | 1u << 17);
  EXPECT_EQ(hw->ulExportWord, 0x2345u);
  EXPECT_EQ(hw->ulSamplerMask, 0x3u);
  EXPECT_EQ(hw->ulStageCount, 2u);  // the coordinate count passes the stage count

  // The flag stays in the binding's array: a 2.0 shader in the same slot clears it again.
  PsObject* ps2 = NewPs(PsConst(ps20));
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps2), S_OK);
  EXPECT_FALSE(Bit(fake.seen[1].input.compileFlags, 59));
}

// The input records are the compiler's: kind in byte 0, register number or (from 3.0) usage byte in
// byte 1, the register the input lands in in byte 2, interpolation in bits 24-25, centroid in bit 26.
// Each record's control goes to its register, whatever the records' order.
TEST(Hwl8PixelInputs, EachRecordWritesTheControlOfTheRegisterItNames) {
  auto record = [](ULONG kind, ULONG number, ULONG reg, ULONG interp = 0, ULONG centroid = 0) {
    return Hwl8PsInputRecord{kind | number << 8 | reg << 16 | interp << 24 | centroid << 26, {}};
  };
  const struct {
    const char* what;
    ULONG version;
    std::vector<Hwl8PsInputRecord> records;
    std::vector<ULONG> controls;  // registers 0, 1, 2, ...
  } rows[] = {
      {"3.0: usage bytes, registers out of record order", 0x300,
       {record(6, 0x35, 2), record(2, 0x1A, 0), record(6, 0x05, 1, 1, 1)},
       {0x1A, 0x05 | 1u << 8 | 1u << 10 | 1u << 17, 0x35}},
      {"2.0: kinds give the usages, numbers the indices", 0x200,
       {record(2, 1, 1), record(6, 2, 0)}, {0x25, 0x1A}},
      {"1.4: every coordinate is a point-sprite coordinate", 0x104, {record(6, 3, 0, 2)}, {0x35 | 2u << 8 | 1u << 17}},
      {"a register past the controls names none of them", 0x300, {record(6, 0x05, 40), record(2, 0x0A, 0)}, {0x0A, 254}},
  };
  for (const auto& row : rows) {
    auto out = std::make_unique<Hwl8PsOutput>();
    out->ulInputCount = static_cast<ULONG>(row.records.size());
    for (size_t k = 0; k < row.records.size(); ++k) out->aInput[k] = row.records[k];
    Hwl8Program program{};
    vHwl8MapPixelInputs(&program, out.get(), row.version, nullptr);
    ASSERT_EQ(program.Info.ulInputWord & 0x3F, row.records.size()) << row.what;
    for (size_t r = 0; r < row.controls.size(); ++r)
      EXPECT_EQ(program.Info.aulInputControl[r], row.controls[r]) << row.what << ", register " << r;
  }
}

TEST_F(Hwl8Programs8, TheThreeSetsAreWrittenForVertexAndPixelCompiles) {
  MakeContext();
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  PsObject* ps = NewPs(PsConst(ps20));
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  ASSERT_EQ(fake.seen.size(), 2u);
  for (const SeenCompile& s : fake.seen) {
    for (ULONG n = 0; n < 256; ++n) {
      EXPECT_EQ(Bit(s.input.freeBoolSlots, n), n < 16) << n;
      EXPECT_EQ(Bit(s.input.freeSlotRegs, n), n < 16) << n;
    }
  }
  for (ULONG n = 0; n < 256; ++n) {
    EXPECT_FALSE(Bit(fake.seen[0].input.freeIntSlots, n)) << "vertex " << n;
    EXPECT_EQ(Bit(fake.seen[1].input.freeIntSlots, n), n >= 16 && n <= 31) << "pixel " << n;
  }
}

// The compiler takes a slot from a set for a program's literal (set 1), for each integer constant
// it places (set 2) and for an integer literal (set 3); an empty set fails the compile. A program
// needing the first two compiles in both stages; an integer literal finds a slot in a pixel program,
// while a vertex program, which gets no literal slots, fails with the compile's status and no code.
ScResult ulNeeds(const uint32_t* set) {
  for (ULONG w = 0; w < 8; ++w)
    if (set[w]) return kScOk;
  return 5;  // no resource slot
}
TEST_F(Hwl8Programs8, ProgramsNeedingALiteralOrAnIntegerConstantFindTheirSlots) {
  MakeContext();
  fake.check = [](const ScCompileInput* in) {
    return ulNeeds(in->freeBoolSlots) ? 5 : ulNeeds(in->freeSlotRegs);
  };
  EXPECT_EQ(dHwl8PixelShaderCreate(ctx.get(), NewPs(PsConst(ps20))), S_OK);
  EXPECT_EQ(dHwl8VertexShaderCreate(ctx.get(), NewVs(VsMove(vs11), 0x101)), S_OK);
}

TEST_F(Hwl8Programs8, AProgramNeedingAnIntegerLiteralCompilesWhereTheSetOffersOne) {
  MakeContext();
  fake.check = [](const ScCompileInput* in) { return ulNeeds(in->freeIntSlots); };
  PsObject* ps = NewPs(PsConst(ps20));
  EXPECT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  EXPECT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), kCompileFailed);
  EXPECT_EQ(pHwl8Vs(vs)->Program.Mem.Alloc.pvDriver, nullptr);
}

TEST_F(Hwl8Programs8, AnOutputOfTheWrongSizeIsAFailedCompile) {
  MakeContext();
  fake.sizeWordOut = HWL8_PS_OUTPUT_BYTES;
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  EXPECT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), kCompileFailed);
  fake.sizeWordOut = HWL8_VS_OUTPUT_BYTES;
  PsObject* ps = NewPs(PsConst(ps20));
  EXPECT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), kCompileFailed);
  fake.sizeWordOut = 0;
  fake.result = 13;
  PsObject* ps2 = NewPs(PsConst(ps20));
  EXPECT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps2), kCompileFailed);
  // The binding keeps the compiler's answer for diagnostics; a refusal before the compile clears it.
  const auto* binding = static_cast<const Hwl8CompilerBinding*>(pHwl8State(ctx.get())->apWorkerBinding[0]);
  EXPECT_EQ(binding->ulLastResult, 13u);
  VsObject* bad = NewVs(Asm(vs11)(kOpMov, {D(oPos)}).End(), 0x101);
  EXPECT_EQ(dHwl8VertexShaderCreate(ctx.get(), bad), kInternalError);
  EXPECT_EQ(binding->ulLastResult, 0u);
}

TEST_F(Hwl8Programs8, StreamsTheTranslatorRefusesNeverReachTheCompiler) {
  MakeContext();
  std::vector<DWORD> noEnd = Asm(ps20)(kOpMov, {D(oC(0)), S(c(0))}).NoEnd();
  PsObject* ps = NewPs(noEnd);
  EXPECT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), kInternalError);
  VsObject* vs = NewVs(Asm(vs11)(kOpMov, {D(oPos)}).End(), 0x101);  // a move without its source
  EXPECT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), kInternalError);
  EXPECT_TRUE(fake.seen.empty());
}

// ---- known streams ----

TEST_F(Hwl8Programs8, AKnownStreamMatchesOnlyWholeAndForItsApplication) {
  const std::vector<DWORD> known = PsConst(ps20, 1);
  const Hwl8KnownStream table[] = {{140, ps20, static_cast<ULONG>(known.size()), known.data(), nullptr, 0, 0x80, 0, nullptr}};
  vHwl8SetKnownStreams(table, 1);
  const ULONG cj = static_cast<ULONG>(known.size() * 4);
  EXPECT_EQ(pHwl8FindKnownStream(140, known.data(), cj), &table[0]);
  EXPECT_EQ(pHwl8FindKnownStream(141, known.data(), cj), nullptr);
  std::vector<DWORD> longer = known;
  longer.insert(longer.end() - 1, {kOpMov, D(oC(0)), S(c(2))});
  EXPECT_EQ(pHwl8FindKnownStream(140, longer.data(), static_cast<ULONG>(longer.size() * 4)), nullptr);
  // The same first words, cut short: also another shader.
  EXPECT_EQ(pHwl8FindKnownStream(140, known.data(), cj - 4), nullptr);
  std::vector<DWORD> other = known;
  other[3] ^= 1;
  EXPECT_EQ(pHwl8FindKnownStream(140, other.data(), cj), nullptr);
}

TEST_F(Hwl8Programs8, ApplicationStreamsAreReplacedOrMarkedOnlyForApplication140) {
  const std::vector<DWORD> a = PsConst(ps20, 1), b = PsConst(ps20, 2), r = PsConst(ps20, 7);
  const Hwl8KnownStream table[] = {
      {140, ps20, static_cast<ULONG>(a.size()), a.data(), r.data(), static_cast<ULONG>(r.size()), 0, 0, nullptr},
      {140, ps20, static_cast<ULONG>(b.size()), b.data(), nullptr, 0, HWL8_PSV_POST_FILTER, 0, nullptr},
  };
  vHwl8SetKnownStreams(table, 2);
  ctx->ulAppId = 140;
  MakeContext();
  // The IL of the replacement, as the translator makes it.
  IlTokenBuffer buf{};
  ASSERT_TRUE(bIlBufferInit(&buf));
  IlPsState st{};
  ASSERT_EQ(dIlTranslatePixelShader(static_cast<ULONG>(r.size() * 4), r.data(), &st, &buf), IL_PS_OK);
  const std::vector<DWORD> replacementIl(buf.pBegin, buf.pBegin + buf.cUsed);
  EngFreeMem(buf.pBegin);

  PsObject* pa = NewPs(a);
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), pa), S_OK);
  EXPECT_EQ(fake.seen.back().il, replacementIl);
  EXPECT_EQ(pHwl8Ps(pa)->ulVariantFlags & HWL8_PSV_POST_FILTER, 0u);
  PsObject* pb = NewPs(b);
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), pb), S_OK);
  EXPECT_NE(fake.seen.back().il, replacementIl);
  EXPECT_EQ(pHwl8Ps(pb)->ulVariantFlags & HWL8_PSV_POST_FILTER, HWL8_PSV_POST_FILTER);

  ctx->ulAppId = 141;
  PsObject* other = NewPs(a);
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), other), S_OK);
  EXPECT_NE(fake.seen.back().il, replacementIl);
}

// ---- worker compiles ----

TEST_F(Hwl8Programs8, WithoutWorkersOrWithCragMTE0EveryCompileRunsInsideTheSlot) {
  tail()->ulMTE = 0;
  MakeContext(2);
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].thread, std::this_thread::get_id());
  EXPECT_NE(pHwl8Vs(vs)->Program.Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(pHwl8Vs(vs)->Program.lPendingCompile, 0);
}

TEST_F(Hwl8Programs8, WorkerCompilesGoRoundTheSlotsAndUploadWhenFinished) {
  MakeContext(2);
  VsObject* a = NewVs(VsMove(vs11), 0x101);
  VsObject* b = NewVs(VsMove(vs11), 0x101);
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), a), S_OK);
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), b), S_OK);
  dHwl8FinishShaderPrograms(ctx.get(), a, nullptr);
  dHwl8FinishShaderPrograms(ctx.get(), b, nullptr);
  ASSERT_EQ(fake.seen.size(), 2u);
  EXPECT_NE(fake.seen[0].thread, std::this_thread::get_id());
  EXPECT_NE(fake.seen[0].thread, fake.seen[1].thread);
  EXPECT_EQ(pHwl8Vs(a)->Program.ulCompileSlot, 0u);
  EXPECT_EQ(pHwl8Vs(b)->Program.ulCompileSlot, 1u);
  // Both compile one shader: the real compiler's image, which each upload carries whole.
  ASSERT_EQ(fake.images.size(), 2u);
  ASSERT_FALSE(fake.images[0].empty());
  EXPECT_EQ(fake.images[1], fake.images[0]);
  for (VsObject* vs : {a, b}) {
    const Hwl8Program& p = pHwl8Vs(vs)->Program;
    EXPECT_EQ(p.lPendingCompile, 0);
    EXPECT_EQ(p.bFlags & HWL8_PROGRAM_UPLOAD_PENDING, 0);
    EXPECT_EQ(p.Mem.ulState & MEMBLOCK_SYSTEM, 0u);  // the code went to video memory
    ASSERT_NE(p.Mem.Alloc.pvDriver, nullptr);
    EXPECT_EQ(p.ulCodeBytes, fake.images[0].size());
    const auto* code = static_cast<const BYTE*>(p.Mem.Alloc.pvDriver);
    EXPECT_EQ(std::vector<BYTE>(code, code + fake.images[0].size()), fake.images[0]);
  }
}

TEST_F(Hwl8Programs8, DestroyingAShaderWhoseCompileRunsWaitsForTheWorker) {
  MakeContext(1);
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  fake.hold = true;
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  fake.WaitEntered();
  std::atomic<bool> done{false};
  bool compileFinishedFirst = false;
  std::thread destroyer([&] {
    dHwl8VertexShaderDestroy(ctx.get(), vs);
    compileFinishedFirst = fake.finished;
    done = true;
  });
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(done) << "destroy returned while the worker compiled";
  fake.Release();
  destroyer.join();
  EXPECT_TRUE(compileFinishedFirst);
  EXPECT_EQ(pHwl8Vs(vs)->Program.Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(pHwl8Vs(vs)->Program.pvSystemCopy, nullptr);
}

TEST_F(Hwl8Programs8, AFixedFunctionProgramCompilesFromACopyOfTheContextsIl) {
  MakeContext(1);
  VsObject* vs = NewVs({}, 0x101);
  vs->pulTokens = nullptr, vs->ulTokenBytes = 0, vs->ulFlags = 0;
  IlTokenBuffer& main = ctx->aIlBuffers[0];
  const DWORD il[] = {0, 0x200, 0x1234, 0x5678};
  std::memcpy(main.pBegin, il, sizeof(il));
  main.cUsed = 4;
  fake.hold = true;
  ASSERT_EQ(dHwl8VertexShaderCreate(ctx.get(), vs), S_OK);
  main.pBegin[2] = 0xDEAD;  // the front end reuses its buffer at once
  fake.Release();
  dHwl8FinishShaderPrograms(ctx.get(), vs, nullptr);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].il, std::vector<DWORD>(il, il + 4));
  EXPECT_NE(fake.seen[0].input.ilTokens, main.pBegin);
}

// ---- the program choice of validation ----

TEST_F(Hwl8Programs8, VertexProgramSelectionReportsClassChangesAndNewFixedPrograms) {
  MakeContext();
  VsObject* shader = NewVs(VsMove(vs11), 0x101);
  VsObject* ff1 = NewVs({}, 0x101);
  VsObject* ff2 = NewVs({}, 0x101);
  ff1->ulFlags = ff2->ulFlags = 0;
  struct Step {
    VsObject* next;
    ULONG expect;
  } steps[] = {{ff1, 1}, {ff1, 0}, {ff2, 2}, {shader, 1}, {shader, 0}, {ff1, 1}};
  for (const Step& s : steps) {
    ctx->Vs.pCurrentProgram = s.next;
    EXPECT_EQ(ulHwl8SelectVertexProgram(ctx.get(), state()), s.expect);
    EXPECT_EQ(state()->pCurrentVs, s.next);
    EXPECT_EQ(state()->pBoundVertexProgram, &pHwl8Vs(s.next)->Program);
  }
}

TEST_F(Hwl8Programs8, InputMappingWritesTheSemanticsOfRegisters1To32) {
  MakeContext();
  VsObject* vs = NewVs(VsMove(vs11), 0x101);
  Hwl8VsHw* hw = pHwl8Vs(vs);
  hw->ulInputCount = 3;
  hw->aInput[0] = {0, 0, 0, 0, 0xF};   // register 0: not in the table
  hw->aInput[1] = {5, 2, 1, 0, 0x3};
  hw->aInput[2] = {10, 1, 32, 0, 0xF};
  state()->pCurrentVs = vs;
  vHwl8MapVertexProgramInputs(ctx.get(), state());
  EXPECT_EQ(state()->ulUnusedInputs, ~0u & ~1u & ~(1u << 31));
  EXPECT_EQ(state()->aulInputSemantic[0], 0x25u);
  EXPECT_EQ(state()->aulInputSemantic[31], 0x1Au);
  // The fetches by semantic read the same table from registers 223 + r, which the register writer
  // sends for the registers the program's list names.
  EXPECT_EQ(state()->aulCtxReg[224], 0x25u);
  EXPECT_EQ(state()->aulCtxReg[255], 0x1Au);
  const Hwl8ProgramInfo& info = hw->Program.Info;
  ASSERT_EQ(info.ulSemanticCount, 2u);
  EXPECT_EQ(info.abSemantic[0], 1u);
  EXPECT_EQ(info.abSemantic[1], 32u);
  // The new program's registers are a dirty group; the screen scissor keeps its own rectangle.
  EXPECT_NE(state()->ulGroupDirty & 0x400, 0u);
  EXPECT_EQ(state()->ulValidation & 0x400, 0u);
}

TEST_F(Hwl8Programs8, PixelSelectionBindsTheCurrentVariantOrAsksForTheFixedProgram) {
  MakeContext();
  PsObject* ps = NewPs(PsConst(ps20));
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  ctx->bPixelShaderInUse = 0;
  vHwl8SelectPixelProgram(ctx.get(), state());
  EXPECT_EQ(state()->ulValidation & 2, 2u);
  EXPECT_EQ(state()->pBoundPixelProgram, nullptr);
  state()->ulValidation = 0;
  ctx->bPixelShaderInUse = 1;
  ctx->pCurrentPixelShader = ps;
  ctx->ulAppId = 140;
  pHwl8Ps(ps)->ulVariantFlags |= HWL8_PSV_POST_FILTER;
  vHwl8SelectPixelProgram(ctx.get(), state());
  EXPECT_EQ(state()->pCurrentPs, ps);
  EXPECT_EQ(state()->pBoundPixelProgram, &pHwl8Ps(ps)->Default.Program);
  EXPECT_EQ(state()->ulValidation & 0x401, 0x401u);
  EXPECT_EQ(state()->ulGroupDirty & 0xC0, 0xC0u);
  EXPECT_EQ(dHwl8PixelShaderDestroy(ctx.get(), ps), S_OK);
  EXPECT_EQ(state()->pCurrentPs, nullptr);
  EXPECT_EQ(state()->pBoundPixelProgram, nullptr);
}

}  // namespace


// ---- pixel-program variants ----
namespace {
using namespace hwl8test;
using namespace asmt;

class Hwl8Variants : public Hwl8Programs8 {
 protected:
  void SetUp() override {
    Hwl8Programs8::SetUp();
    MakeContext();
    ps = NewPs(PsConst(PsVersion(2, 0)));
    ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
    hw = pHwl8Ps(ps);
  }
  // A key whose only non-default part is one constant row of value v.
  static std::vector<ULONG> RowKey(ULONG v) {
    std::vector<ULONG> k(HWL8_PS_KEY_WORDS);
    k[15] = 1;
    k[16] = 3 << 16;  // constant 3
    k[17] = v;
    return k;
  }
  // A key that differs in its compare-sampler mask.
  static std::vector<ULONG> MaskKey(ULONG v) {
    std::vector<ULONG> k(HWL8_PS_KEY_WORDS);
    k[10] = v;
    return k;
  }
  Hwl8PixelVariant* Draw(std::vector<ULONG> key) {
    EXPECT_EQ(dHwl8SelectPixelVariant(ctx.get(), ps, key.data()), S_OK);
    return hw->pCurrent;
  }
  ULONG ListLength() const {
    ULONG n = 0;
    for (const Hwl8PixelVariant* v = hw->pListHead; v; v = v->pNext) ++n;
    return n;
  }
  PsObject* ps = nullptr;
  Hwl8PsHw* hw = nullptr;
};

TEST_F(Hwl8Variants, AConstantKeyDrawsWithTheDefaultFirstAndItsVariantFromTheNextDraw) {
  hw->ulVariantFlags |= HWL8_PSV_SPECIALISE;
  ctx->Consts.ulPixelFloatCount = 224;
  const size_t before = fake.seen.size();
  EXPECT_EQ(Draw(RowKey(0x40000000)), &hw->Default);
  ASSERT_EQ(fake.seen.size(), before + 1);  // the specialised variant was made at that draw
  EXPECT_EQ(fake.seen.back().input.indexedConstCounts[0], 1u);
  EXPECT_EQ(fake.seen.back().input.indexedConstRows[0]->fieldB, 3u);
  EXPECT_EQ(fake.seen.back().input.indexedConstRows[0]->value[0], 0x40000000u);
  Hwl8PixelVariant* second = Draw(RowKey(0x40000000));
  EXPECT_NE(second, &hw->Default);
  EXPECT_EQ(second->aulKey[17], 0x40000000u);
  EXPECT_EQ(fake.seen.size(), before + 1);  // a hit compiles nothing
  EXPECT_EQ(hw->ulVariantCount, 1u);
}

TEST_F(Hwl8Variants, The65thKeyRecyclesTheOldestVariant) {
  std::vector<Hwl8PixelVariant*> made;
  for (ULONG k = 1; k <= 64; ++k) made.push_back(Draw(MaskKey(k)));
  EXPECT_EQ(hw->ulVariantCount, 64u);
  EXPECT_EQ(ListLength(), 64u);
  for (Hwl8PixelVariant* v : made) EXPECT_NE(v, &hw->Default);
  Hwl8PixelVariant* v65 = Draw(MaskKey(65));
  EXPECT_EQ(v65->aulKey[10], 65u);
  EXPECT_EQ(ListLength(), 64u);
  // The first key's variant went: drawing with it compiles again.
  std::vector<ULONG> first = MaskKey(1);
  first[0] = ps->ulHandle;
  EXPECT_EQ(pHashCacheFind(first.data(), state()->pPixelVariants, device.get()), nullptr);
  std::vector<ULONG> second = MaskKey(2);
  second[0] = ps->ulHandle;
  EXPECT_NE(pHashCacheFind(second.data(), state()->pPixelVariants, device.get()), nullptr);
  EXPECT_EQ(hw->ulVariantFlags & HWL8_PSV_NO_CONSTS, 0u);
}

TEST_F(Hwl8Variants, The65thConstantKeyDropsEveryVariantAndEndsSpecialisation) {
  hw->ulVariantFlags |= HWL8_PSV_SPECIALISE;
  ctx->Consts.ulPixelFloatCount = 224;
  for (ULONG k = 1; k <= 64; ++k) Draw(RowKey(k));
  EXPECT_EQ(hw->ulVariantCount, 64u);
  Hwl8PixelVariant* v = Draw(RowKey(65));
  EXPECT_EQ(v, &hw->Default);
  EXPECT_EQ(ListLength(), 0u);
  EXPECT_EQ(hw->ulVariantCount, 0u);
  EXPECT_EQ(hw->ulVariantFlags & (HWL8_PSV_SPECIALISE | HWL8_PSV_CONSTS), 0u);
  EXPECT_NE(hw->ulVariantFlags & HWL8_PSV_NO_CONSTS, 0u);
  // Constant rows no longer make variants; other key parts still do.
  Draw(RowKey(66));
  EXPECT_EQ(ListLength(), 0u);
  EXPECT_NE(Draw(MaskKey(3)), &hw->Default);
  EXPECT_EQ(ListLength(), 1u);
}

TEST_F(Hwl8Variants, DestroyingTheShaderFreesEveryVariant) {
  for (ULONG k = 1; k <= 5; ++k) Draw(MaskKey(k));
  EXPECT_EQ(state()->pPixelVariants->ulEntries, 5u);
  EXPECT_EQ(dHwl8PixelShaderDestroy(ctx.get(), ps), S_OK);
  EXPECT_EQ(state()->pPixelVariants->ulEntries, 0u);
  EXPECT_EQ(hw->pListHead, nullptr);
  EXPECT_EQ(hw->pVariantPool, nullptr);
}

}  // namespace

// ---- the tessellation fetch program ----
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
#include "hwl8/fetch_program.h"
#include "sim/fetch_program.h"
namespace {
using namespace hwl8test;

class Hwl8TessFetch : public Hwl8Programs8 {
 protected:
  void SetUp() override {
    Hwl8Programs8::SetUp();
    MakeContext();
    decl.resize(HWL8_DECL_OBJECT_BYTES / 8 + 1);
    VsDeclObject* d = Decl();
    d->aElements[0] = {0, 0, 1, 0, 5, 0};   // texture coordinate 0, two floats
    d->aElements[1] = {0, 8, 2, 0, 3, 0};   // a normal the program does not read
    d->ulElementCount = 2;
    vs = NewVs({}, 0x300);
    Hwl8VsHw* hw = pHwl8Vs(vs);
    hw->ulInputCount = 4;
    hw->aInput[0] = {1, 0, 1, 0, 0xF};  // the patch coordinate
    hw->aInput[1] = {5, 0, 2, 0, 0x3};  // control points 0-2 of the coordinate
    hw->aInput[2] = {5, 4, 3, 0, 0x3};
    hw->aInput[3] = {5, 8, 4, 0, 0x1};
  }
  void TearDown() override {
    vHwFreeMemBlock(&pHwl8Decl(Decl())->Tess.Mem, device.get(), 0);
    Hwl8Programs8::TearDown();
  }
  VsDeclObject* Decl() { return reinterpret_cast<VsDeclObject*>(decl.data()); }
  sim::FetchProgram Build() {
    Hwl8FetchProgram& t = pHwl8Decl(Decl())->Tess;
    EXPECT_EQ(dHwl8BuildTessFetchProgram(ctx.get(), Decl(), vs, &t), S_OK);
    const auto* w = static_cast<const uint32_t*>(t.Mem.Alloc.pvDriver);
    sim::FetchProgram p = sim::DecodeFetchProgram(std::vector<uint32_t>(w, w ? w + t.Mem.Alloc.ulSize / 4 : w));
    EXPECT_EQ(p.error, "");
    return p;
  }
  static ULONG Dst(const sim::FetchProgram& p, size_t slot) { return (p.aluWords[2 * slot + 1] >> 21) & 0x7F; }
  std::vector<ULONGLONG> decl;
  VsObject* vs = nullptr;
};

TEST_F(Hwl8TessFetch, TrianglesFetchEachControlPointIntoItsOffsetRegister) {
  const sim::FetchProgram p = Build();
  ASSERT_EQ(p.cf.size(), 5u);  // the ALU clause, three fetch clauses, the return
  EXPECT_EQ(p.cf[0].kind, sim::CfKind::alu);
  EXPECT_EQ(p.cf[0].firstByte, 512u);
  ASSERT_EQ(p.cf[0].count, 24u);  // two literals, the corner move, R0 and the coordinate copy
  EXPECT_EQ(Dst(p, 23), 2u);       // the patch coordinate goes to its register + e
  const ULONG selects[3][4] = {{0, 1, 7, 7}, {0, 1, 7, 7}, {0, 7, 7, 7}};
  ASSERT_EQ(p.fetches.size(), 3u);
  for (ULONG m = 0; m < 3; ++m) {
    const sim::FetchInstr& f = p.fetches[m];
    EXPECT_EQ(p.cf[1 + m].firstByte, 1152 + 16 * m);
    EXPECT_FALSE(f.bySemantic);
    EXPECT_EQ(f.destination, 3 + m);  // registers 2-4 moved by e = 1
    EXPECT_EQ(f.sourceComponent, m);
    for (ULONG c = 0; c < 4; ++c) EXPECT_EQ(f.selects[c], selects[m][c]) << m << " " << c;
  }
  EXPECT_EQ(pHwl8Decl(Decl())->Tess.ulAluStreams & 0xFF, 7u);
  EXPECT_EQ(pHwl8Decl(Decl())->Tess.pBuiltFor, vs);
}

TEST_F(Hwl8TessFetch, AMissingPatchCoordinateIsNotCopiedOverARealRegister) {
  pHwl8Vs(vs)->aInput[0] = {7, 0, 1, 0, 0xF};  // no usage-1 input: it stands as register 127
  ctx->ulFlags |= 0x8000;                        // and no usage-2 input either
  const sim::FetchProgram p = Build();
  // The code ends with the move into R0: neither copy to (127 + 1) mod 128, register 0, follows.
  ASSERT_EQ(p.cf[0].count, 20u);
  for (size_t k = 16; k < 20; ++k) EXPECT_EQ(Dst(p, k), 0u) << k;
}

TEST_F(Hwl8TessFetch, AdaptiveQuadsPickTheCornerByPredicate) {
  ctx->ulFlags |= 0x4000;
  vSetRenderState(ctx.get(), 184, 1);
  const sim::FetchProgram p = Build();
  EXPECT_EQ(p.cf[0].count, 60u);
  // After both literals and the seven slots of A, A, MUL: SETP on R6.x, then a predicated move.
  const size_t setp = 12 + 1 + 1 + 4 + 4 + 4;
  EXPECT_EQ(p.aluWords[2 * setp], 0x80006006u);
  EXPECT_EQ(p.aluWords[2 * setp + 1], 0x1008u);
  EXPECT_EQ((p.aluWords[2 * (setp + 1)] >> 29) & 3, 3u);
  EXPECT_EQ(p.fetches.size(), 3u);  // three inputs of control points 0-2; the fourth is not read
}

}  // namespace

// ---- fixed-function pixel programs ----
namespace {
using namespace hwl8test;

class Hwl8FfPixel : public Hwl8Programs8 {
 protected:
  void SetUp() override {
    Hwl8Programs8::SetUp();
    MakeContext();
    for (ULONG s = 0; s < D3D_STAGES; ++s) ctx->aulStage[s][TSS_COLOR_OP] = 1;  // every stage disabled
    ctx->fNearW = ctx->fFarW = 1.0f;
  }
  void Stage(ULONG s, ULONG op, ULONG arg1, ULONG alphaOp) {
    ctx->aulStage[s][TSS_COLOR_OP] = op;
    ctx->aulStage[s][TSS_COLOR_ARG1] = arg1;
    ctx->aulStage[s][TSS_ALPHA_OP] = alphaOp;
  }
  Hwl8FfPixelCache* cache() { return state()->pFfPixelCache; }
};

TEST_F(Hwl8FfPixel, TheKeyHoldsTheStagesBeforeTheFirstDisabledOneAndTheFogBits) {
  Stage(0, 4, 2, 2);
  Stage(1, 7, 3, 4);
  Surf surface(16, 16, 0);
  TexRecord tex{};
  tex.ulFlags = TEX_FLAG_CUBE | TEX_FLAG_COLOR_KEY;
  surface.s()->pTexRecord = &tex;
  ctx->aulSampler[1][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surface.s()));
  ctx->aulStage[1][TSS_FLAGS] = 0x100;
  vSetRenderState(ctx.get(), 41, 1);  // colour keys on
  Stage(3, 5, 1, 1);  // after the disabled stage 2: not in the key
  vSetRenderState(ctx.get(), 29, 1);  // specular
  vSetRenderState(ctx.get(), 28, 1);  // fog
  vSetRenderState(ctx.get(), 35, 3);  // table mode
  ctx->fFarW = 2.0f;                  // the w range is not affine
  ULONG key[HWL8_FF_KEY_WORDS];
  vHwl8BuildFfPixelKey(ctx.get(), key);
  EXPECT_EQ(key[0], 4u | 2u << 11 | 1u << 27);
  EXPECT_EQ(key[1], 2u | 1u << 25 | 3u << 26 | 1u << 28);
  EXPECT_EQ(key[2], 7u | 3u << 11 | 1u << 26 | 1u << 28 | 1u << 29 | 1u << 30);
  EXPECT_EQ(key[3], 4u);
  for (ULONG w = 4; w < HWL8_FF_KEY_WORDS; ++w) EXPECT_EQ(key[w], 0u) << w;
}

TEST_F(Hwl8FfPixel, ProgramsAreCachedByKeyAndTheOldestGoesPastAHundred) {
  Stage(0, 4, 2, 2);
  ASSERT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), S_OK);
  const Hwl8Program* first = state()->pBoundPixelProgram;
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(fake.seen.size(), 1u);
  ASSERT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), S_OK);
  EXPECT_EQ(fake.seen.size(), 1u);  // a hit
  EXPECT_EQ(state()->pBoundPixelProgram, first);
  for (ULONG k = 1; k <= HWL8_FF_CACHE_LIMIT; ++k) {
    Stage(0, 4, 2 + k % 32, 2);
    ctx->aulStage[0][TSS_COLOR_ARG2] = k / 32 + 1;  // every key differs
    ASSERT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), S_OK);
  }
  EXPECT_EQ(cache()->pPrograms->ulCount, HWL8_FF_CACHE_LIMIT);
  Stage(0, 4, 2, 2);  // the first key was the oldest: it compiles again
  ctx->aulStage[0][TSS_COLOR_ARG2] = 0;
  const size_t before = fake.seen.size();
  ASSERT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), S_OK);
  EXPECT_EQ(fake.seen.size(), before + 1);
}

// The program the compiler gets carries the stage's sample and the fog the key asked for: vertex fog
// from the fog input, table fog from the window position (z while the w range is affine).
TEST_F(Hwl8FfPixel, TheGeneratedProgramCarriesTheKeysFog) {
  Stage(0, 4, 2, 4);
  Surf surface(16, 16, 0);
  TexRecord tex{};
  surface.s()->pTexRecord = &tex;
  ctx->aulSampler[0][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surface.s()));
  auto has = [](const std::vector<DWORD>& il, DWORD a, DWORD b) {
    for (size_t i = 0; i + 1 < il.size(); ++i) {
      if (il[i] == a && il[i + 1] == b) return true;
    }
    return false;
  };
  const DWORD fogDecl = il::Instr(il::kOpDclPsInput, 0x1AA);
  vSetRenderState(ctx.get(), 28, 1);  // fog, no table mode: vertex fog
  ASSERT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  const std::vector<DWORD>& vertexFog = fake.seen[0].il;
  ASSERT_GE(vertexFog.size(), 2u);
  EXPECT_EQ(vertexFog[1], il::kVersionPixel);
  EXPECT_TRUE(has(vertexFog, fogDecl, il::Operand(il::kRegFog, 0)));
  EXPECT_TRUE(has(vertexFog, il::Instr(il::kOpSample, 0), il::Operand(il::kRegTemp, 12)));
  vSetRenderState(ctx.get(), 35, 3);  // linear table fog
  ASSERT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), S_OK);
  ASSERT_EQ(fake.seen.size(), 2u);
  const std::vector<DWORD>& tableFog = fake.seen[1].il;
  EXPECT_TRUE(has(tableFog, fogDecl, il::Operand(il::kRegWinCoord, 0)));
  EXPECT_TRUE(has(tableFog, il::Operand(il::kRegWinCoord, 0) | il::kOpndModifier, il::SelReplicate(il::kSelZ)));
  EXPECT_TRUE(has(tableFog, il::Operand(il::kRegConstFloat, 224) | il::kOpndModifier, il::SelReplicate(il::kSelX)));
}

TEST_F(Hwl8FfPixel, AFailedCompileLeavesNoEntry) {
  fake.result = 13;
  EXPECT_EQ(dHwl8SelectFfPixelProgram(ctx.get()), kInternalError);
  EXPECT_EQ(cache()->pPrograms->ulCount, 0u);
  EXPECT_EQ(cache()->pCache->ulEntries, 0u);
}

}  // namespace

// ---- the key of the current state ----
namespace {
using namespace hwl8test;

class Hwl8PixelKey : public Hwl8Variants {};

TEST_F(Hwl8PixelKey, FogProjectionBooleansAndConstantRowsEnterTheKey) {
  PsObject* ps14 = NewPs(Asm(PsVersion(1, 3))(kOpMov, {D(r(0)), S(c(0))}).End());
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps14), S_OK);
  Hwl8PsHw* h = pHwl8Ps(ps14);
  h->ulStageCount = 2;
  h->ulSamplerCount = 3;
  Surf cube(16, 16, 0);
  TexRecord tex{};
  tex.ulFlags = TEX_FLAG_CUBE;
  cube.s()->pTexRecord = &tex;
  ctx->aulSampler[2][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(cube.s()));
  h->ulVariantFlags |= HWL8_PSV_BOOLS | HWL8_PSV_CONSTS;
  ASSERT_TRUE(bHwl8CreatePixelVariantList(ctx.get(), ps14));
  ps14->ulAppBoolMask = 0x5;
  ctx->aulPixelBool[0] = 1, ctx->aulPixelBool[1] = 1, ctx->aulPixelBool[2] = 0;
  h->Default.ulSpecMask = 0x12;  // constants 1 and 4
  static const ULONG consts[8][4] = {{0}, {1, 2, 3, 4}, {0}, {0}, {5, 6, 7, 8}};
  ctx->Consts.paulPixelFloat = consts;
  ctx->Consts.ulPixelFloatCount = 8;
  vSetRenderState(ctx.get(), 28, 1);
  vSetRenderState(ctx.get(), 35, 2);
  ctx->fNearW = ctx->fFarW = 1.0f;
  ctx->aulStage[1][TSS_FLAGS] = 0x100;
  ULONG key[HWL8_PS_KEY_WORDS];
  EXPECT_FALSE(bHwl8BuildPixelProgramKey(key, ps14, ctx.get()));
  EXPECT_EQ(key[1], 1u);
  EXPECT_EQ(key[3], 2u);
  EXPECT_EQ(key[4], 0u);
  EXPECT_EQ(key[5], 0x2u);
  EXPECT_EQ(key[6], 0x4u);  // sampler 2 holds a cube map
  EXPECT_EQ(key[14], 0x1u);  // used and true: constant 0 only
  EXPECT_EQ(key[15], 2u);
  EXPECT_EQ(key[16], 1u << 16);
  EXPECT_EQ(key[17], 1u);
  EXPECT_EQ(key[21], 4u << 16);
  EXPECT_EQ(key[25], 8u);
  // Once the variant of this key is current, the same state matches it.
  ASSERT_EQ(dHwl8SelectPixelVariant(ctx.get(), ps14, key), S_OK);
  ASSERT_EQ(dHwl8SelectPixelVariant(ctx.get(), ps14, key), S_OK);
  ULONG again[HWL8_PS_KEY_WORDS];
  EXPECT_TRUE(bHwl8BuildPixelProgramKey(again, ps14, ctx.get()));
  ctx->aulPixelBool[2] = 1;
  EXPECT_FALSE(bHwl8BuildPixelProgramKey(again, ps14, ctx.get()));
  dHwl8PixelShaderDestroy(ctx.get(), ps14);
}

// Targets of the R32F and G16R16 kinds (the target-kind masks) get a variant whose program converts
// the packed colour it writes: the first mask unpacks x into four channels, the second splits two
// 16-bit channels into bytes.
TEST_F(Hwl8PixelKey, TargetKindMasksEnterTheKeyAndTheVariantsTranslation) {
  auto holds = [](const std::vector<DWORD>& il, DWORD word) {
    return std::find(il.begin(), il.end(), word) != il.end();
  };
  constexpr DWORD kUnpackLiteral = 0x33808080, kSplitLiteral = 0x477FFF00;
  ASSERT_FALSE(fake.seen.empty());
  EXPECT_FALSE(holds(fake.seen.back().il, kUnpackLiteral)) << "the default variant converts nothing";
  struct Row {
    const char* what;
    ULONG masks[2];
    DWORD literal;
  } rows[] = {{"R32F target 0", {0x1, 0}, kUnpackLiteral}, {"G16R16 target 1", {0, 0x2}, kSplitLiteral}};
  for (const Row& r : rows) {
    state()->aulTargetMask[0] = r.masks[0], state()->aulTargetMask[1] = r.masks[1];
    ULONG key[HWL8_PS_KEY_WORDS];
    EXPECT_FALSE(bHwl8BuildPixelProgramKey(key, ps, ctx.get())) << r.what;
    EXPECT_EQ(key[12], r.masks[0]) << r.what;
    EXPECT_EQ(key[13], r.masks[1]) << r.what;
    ASSERT_EQ(dHwl8SelectPixelVariant(ctx.get(), ps, key), S_OK) << r.what;
    ASSERT_NE(hw->pCurrent, &hw->Default) << r.what;
    EXPECT_TRUE(holds(fake.seen.back().il, r.literal)) << r.what;
    EXPECT_TRUE(bHwl8BuildPixelProgramKey(key, ps, ctx.get())) << r.what << ": the variant now matches";
  }
  state()->aulTargetMask[0] = state()->aulTargetMask[1] = 0;
}

TEST_F(Hwl8PixelKey, ValidationSelectsTheVariantOfTheBoundShader) {
  // A many-variant shader under boolean specialisation: its creation turns the boolean part on and
  // marks the default variant's key so that no built key matches it.
  ctx->Settings.ulBoolConstOpt = 1;
  PsObject* many = NewPs(PsConst(PsVersion(2, 0)));
  many->ulFlags = PS_FLAG_BOOL_IF;
  many->ulAppBoolMask = 1;
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), many), S_OK);
  Hwl8PsHw* h = pHwl8Ps(many);
  EXPECT_NE(h->ulVariantFlags & HWL8_PSV_BOOLS, 0u);
  EXPECT_EQ(h->Default.aulKey[14], 0x80000000u);
  ctx->bPixelShaderInUse = 1;
  ctx->pCurrentPixelShader = many;
  vHwl8SelectPixelProgram(ctx.get(), state());
  ctx->aulPixelBool[0] = 1;
  vHwl8SelectPixelVariant(ctx.get(), state());
  EXPECT_EQ(h->pCurrent, &h->Default);  // the reduced key's choice while the variant is made
  vHwl8SelectPixelVariant(ctx.get(), state());
  ASSERT_NE(h->pCurrent, &h->Default);
  EXPECT_EQ(h->pCurrent->aulKey[14], 1u);
  EXPECT_EQ(state()->pBoundPixelProgram, &h->pCurrent->Program);
  dHwl8PixelShaderDestroy(ctx.get(), many);
}

}  // namespace

namespace {
using namespace hwl8test;

TEST_F(Hwl8Programs8, AWorkerMadeVariantServesTheNextDrawWithItsKey) {
  MakeContext(1);
  PsObject* ps = NewPs(PsConst(PsVersion(2, 0)));
  ASSERT_EQ(dHwl8PixelShaderCreate(ctx.get(), ps), S_OK);
  Hwl8PsHw* hw = pHwl8Ps(ps);
  dHwl8FinishShaderPrograms(ctx.get(), nullptr, ps);
  std::vector<ULONG> key(HWL8_PS_KEY_WORDS);
  key[10] = 4;  // a compare sampler: a non-default part
  ASSERT_EQ(dHwl8SelectPixelVariant(ctx.get(), ps, key.data()), S_OK);
  Hwl8PixelVariant* v = hw->pCurrent;
  ASSERT_NE(v, &hw->Default);
  vHwl8UploadProgramRecord(ctx.get(), &v->Program);
  EXPECT_EQ(v->Program.lPendingCompile, 0);
  EXPECT_NE(v->Program.Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(v->Program.Mem.ulState & MEMBLOCK_SYSTEM, 0u);
  EXPECT_NE(fake.seen.back().thread, std::this_thread::get_id());
  std::vector<ULONG> same(HWL8_PS_KEY_WORDS);
  same[10] = 4;
  ASSERT_EQ(dHwl8SelectPixelVariant(ctx.get(), ps, same.data()), S_OK);
  EXPECT_EQ(hw->pCurrent, v);
}

}  // namespace
