// Family-6 shader objects: the shader slots, vertex programs built in their slot or on a worker, the
// hand-off and its waits, the upload on the owning thread, and the validation steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <list>
#include <map>

#include "eng/eng_test.h"
#include "core/hash_cache.h"
#include "core/obj_pool.h"
#include "hwl/known_streams.h"
#include "hwl/packets.h"
#include "hwl6/fetch_program.h"
#include "hwl6/shaders.h"
#include "hwl6/validate.h"
#include "d3d_shader_scan.h"
#include "hwl6_shader_fixture.h"
#include "hwl_shader_io.h"
#include "shader_asm.h"

ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {
using namespace hwl6test;
using namespace asmt;

constexpr HRESULT kCompileFailed = MakeDdHresult(0x86C);
const DWORD vs11 = VsVersion(1, 1), ps20 = PsVersion(2, 0);

template <class Object, ULONG Bytes>
struct ShaderObject {
  ShaderObject() : bytes(Bytes / 8 + 1) {}
  Object* o() { return reinterpret_cast<Object*>(bytes.data()); }
  std::vector<ULONGLONG> bytes;
};
using Vs = ShaderObject<VsObject, HWL6_VS_OBJECT_BYTES>;
using Ps = ShaderObject<PsObject, HWL6_PS_OBJECT_BYTES>;

class Hwl6ShaderObjects : public Hwl6Shaders {
 protected:
  VsObject* NewVs(const std::vector<DWORD>& tokens) {
    tokenStore.push_back(tokens);
    VsObject* vs = vss.emplace_back().o();
    vs->pulTokens = tokens.empty() ? nullptr : tokenStore.back().data();
    vs->ulTokenBytes = static_cast<ULONG>(tokens.size() * 4);
    vs->ulVersion = 0x101;
    vs->ulFlags = tokens.empty() ? 0 : VS_FLAG_FUNCTION;
    return vs;
  }
  PsObject* NewPs(const std::vector<DWORD>& tokens) {
    tokenStore.push_back(tokens);
    PsObject* ps = pss.emplace_back().o();
    ps->pulTokens = tokenStore.back().data();
    ps->ulTokenBytes = static_cast<ULONG>(tokens.size() * 4);
    ps->ulVersion = tokens[0];
    return ps;
  }
  void MainIl(std::initializer_list<DWORD> words) {
    IlTokenBuffer& main = ctx->aIlBuffers[0];
    std::copy(words.begin(), words.end(), main.pBegin);
    main.cUsed = static_cast<ULONG>(words.size());
  }
  void TearDown() override {
    if (ctx->pHwlState) {
      for (Vs& o : vss) dHwl6VertexShaderDestroy(ctx.get(), o.o());
      for (Ps& o : pss) dHwl6PixelShaderDestroy(ctx.get(), o.o());
    }
    Hwl6Shaders::TearDown();
  }
  std::vector<DWORD> VsMove() { return Asm(vs11)(kOpDcl, {Dcl(0), D(v(0))})(kOpMov, {D(oPos), S(v(0))}).End(); }
  std::list<std::vector<DWORD>> tokenStore;
  std::list<Vs> vss;
  std::list<Ps> pss;
};

TEST_F(Hwl6Slots, TheShaderSlotsAreFilled) {
  const HwlDispatchTable& t = device->Hwl;
  for (HwlOp op : {t.pfnPixelShaderCreate, t.pfnPixelShaderDestroy, t.pfnFinishShaderPrograms, t.pfnVertexShaderCreate,
                   t.pfnVertexShaderDestroy, t.pfnVertexDeclCreate, t.pfnVertexDeclDestroy})
    EXPECT_NE(op, nullptr);
  EXPECT_EQ(t.cjVertexShaderHw, HWL6_VS_OBJECT_BYTES);
  EXPECT_EQ(t.cjPixelShaderHw, HWL6_PS_OBJECT_BYTES);
}

TEST_F(Hwl6ShaderObjects, WithoutWorkersAShaderCompilesInsideTheSlotAndKeepsItsIl) {
  MakeContext();
  VsObject* vs = NewVs(VsMove());
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].thread, std::this_thread::get_id());
  const Hwl6VsHw* hw = pHwl6Vs(vs);
  EXPECT_NE(hw->Program.Mem.Alloc.pvDriver, nullptr);
  ASSERT_NE(hw->pulIlCopy, nullptr);
  EXPECT_EQ(std::vector<DWORD>(hw->pulIlCopy, hw->pulIlCopy + hw->ulIlWords), fake.seen[0].il);
  EXPECT_EQ(fake.seen[0].input.ilTokens, hw->pulIlCopy);
}

// Through the compiler itself: whatever order it exports the outputs in, the output ids carry the
// semantics the shader declares and writes, each on its own components.
TEST_F(Hwl6ShaderObjects, TheCompilersOutputRowsGiveTheOutputIdsOfTheShadersSemantics) {
  vHwl6SetCompilerEntries(nullptr);
  MakeContext();
  for (const auto& tokens : {hwlvo::Vs20Outputs(), hwlvo::Vs30Outputs()}) {
    VsObject* vs = NewVs(tokens);
    vs->ulVersion = tokens[0] & 0xFFFF;
    auto scratch = std::make_unique<ShaderDefScratch>();
    ASSERT_EQ(dVsTokenScan(vs, scratch.get()), S_OK);
    ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK) << std::hex << tokens[0];
    EXPECT_EQ(hwlvo::Carried(pHwl6Vs(vs)->Compiled.aulSemantic), hwlvo::Written(tokens)) << std::hex << tokens[0];
    // The export control counts them: exports - 1.
    const Hwl6CompiledVertex& c = pHwl6Vs(vs)->Compiled;
    EXPECT_EQ((c.ulExportControl >> 1) & 0x1F, hwlvo::Exports(c.aulSemantic) - 1) << std::hex << tokens[0];
  }
}

// Through the compiler itself: below 3.0 each colour and texture coordinate the program reads has
// its input control, named by the semantic the vertex program's output ids carry for it.
TEST_F(Hwl6ShaderObjects, TheCompilersInputRecordsBelow30GiveAControlToEachInputRead) {
  vHwl6SetCompilerEntries(nullptr);
  MakeContext();
  for (const auto& tokens : {hwlvo::Ps20Inputs(), hwlvo::Ps11Inputs()}) {
    PsObject* ps = NewPs(tokens);
    ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK) << std::hex << tokens[0];
    const Hwl6ProgramInfo& i = pHwl6Ps(ps)->Base.Program.Info;
    EXPECT_EQ(hwlvo::Controlled(i.ulInputWord, i.aulInputControl), hwlvo::Read(tokens)) << std::hex << tokens[0];
  }
}

// Through the compiler itself: programs with loops and calls need a branch stack, and the words that
// reach registers 538 (vertex) and 532 (pixel) declare the registers and stack units that their
// compile records give (bits 0-7 and 8-15), read here from the records as the compiler wrote them.
TEST_F(Hwl6ShaderObjects, CompiledProgramsDeclareTheRegistersAndStackOfTheirCompileRecords) {
  vHwl6SetCompilerEntries(nullptr);
  MakeContext();
  VsObject* vs = NewVs(hwlvo::Vs20LoopsAndCalls());
  vs->ulVersion = 0x200;
  auto scratch = std::make_unique<ShaderDefScratch>();
  ASSERT_EQ(dVsTokenScan(vs, scratch.get()), S_OK);
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  // The family-6 pixel compile refuses a branch on an interpolated value today, so the pixel program
  // takes the static form, whose flow the compiler folds away: it declares registers but no stack.
  PsObject* ps = NewPs(hwlvo::Ps30StaticLoopsAndCalls());
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
  const auto* b = static_cast<const Hwl6CompilerBinding*>(state()->apWorkerBinding[0]);
  const auto* vertexRecord = reinterpret_cast<const ScVertexInfo1*>(b->abVsOutput);
  const auto* pixelRecord = reinterpret_cast<const ScPixelInfo1*>(b->abPsOutput);
  ASSERT_EQ(vertexRecord->rows.prefix.head.recordSize, sizeof(ScVertexInfo1));
  ASSERT_EQ(pixelRecord->rows.prefix.head.recordSize, sizeof(ScPixelInfo1));
  EXPECT_GT(vertexRecord->stackUnits, 0u);
  EXPECT_GT(pixelRecord->rows.regCount, 0u);

  CmdBuf* cb = ctx->pCmdBuf;
  vHwlEmitCtxReg(cb, 1023, 0);  // begins the buffer
  const ULONG* from = cb->pulCur;
  state()->pCurrentVs = vs;
  vHwl6CollectVertexProgramState(ctx.get(), state());
  state()->pBoundPixelProgram = &pHwl6Ps(ps)->Base.Program;
  for (ULONG special : {0u, 4u}) {  // the depth-writing pass's alternate word too
    state()->ulSpecialPass = special;
    vHwl6EmitPixelProgramRegs(ctx.get(), state());
    std::map<ULONG, ULONG> regs = hwlvo::ContextRegs(from, cb->pulCur, PKT3_SET_CONTEXT_REG);
    ASSERT_TRUE(regs.count(538) && regs.count(532)) << special;
    // Registers 790-791 take the program's thread-resource words, which are never below 4.
    ASSERT_TRUE(regs.count(790) && regs.count(791)) << special;
    EXPECT_EQ(regs[790], pHwl6Vs(vs)->Compiled.aulThreadResource[0]);
    EXPECT_EQ(regs[791], pHwl6Vs(vs)->Compiled.aulThreadResource[1]);
    EXPECT_GE(regs[790], 4u);
    EXPECT_EQ(regs[538] & 0xFFFF, vertexRecord->regCount | ULONG{vertexRecord->stackUnits} << 8) << special;
    EXPECT_EQ(regs[532] & 0xFFFF, pixelRecord->rows.regCount | ULONG{pixelRecord->rows.stackUnits} << 8) << special;
  }
}

TEST_F(Hwl6ShaderObjects, WithTarnMTE0TheWorkersAreNotUsed) {
  tail()->ulMTE = 0;
  MakeContext(2);
  VsObject* vs = NewVs(VsMove());
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(pHwl6Vs(vs)->Program.lPendingCompile, 0);
}

TEST_F(Hwl6ShaderObjects, AGeneratedShaderCompilesFromTheContextsIlAndKeepsNoCopy) {
  MakeContext();
  // A fixed-function program carries its IL in its tokens but no function flag: the IL is compiled
  // as it stands, never translated as Direct3D tokens.
  VsObject* vs = NewVs({0, 0x200, 0x1234, 0x5678});
  vs->ulFlags = 0;
  MainIl({0, 0x200, 0x1234, 0x5678});
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].il, (std::vector<DWORD>{0, 0x200, 0x1234, 0x5678}));
  EXPECT_EQ(pHwl6Vs(vs)->pulIlCopy, nullptr);
}

TEST_F(Hwl6ShaderObjects, AStreamTheTranslatorRefusesOrAFailedCompileIsAFailedCreate) {
  MakeContext();
  VsObject* bad = NewVs({0xFFFE0101, 0x12345678, 0x0000FFFF});
  EXPECT_EQ(dHwl6VertexShaderCreate(ctx.get(), bad), kCompileFailed);
  EXPECT_TRUE(fake.seen.empty());
  fake.result = kScNoContext;
  VsObject* vs = NewVs(VsMove());
  EXPECT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), kCompileFailed);
  EXPECT_EQ(pHwl6Vs(vs)->Program.Mem.Alloc.pvDriver, nullptr);
}

TEST_F(Hwl6ShaderObjects, WorkerCompilesGoToSlots010AndTheThirdWaitsForTheFirst) {
  MakeContext(2);
  VsObject* a = NewVs(VsMove());
  VsObject* b = NewVs(VsMove());
  VsObject* c = NewVs(VsMove());
  fake.hold = true;
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), a), S_OK);
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), b), S_OK);
  std::atomic<bool> done{false};
  std::thread third([&] {
    EXPECT_EQ(dHwl6VertexShaderCreate(ctx.get(), c), S_OK);
    done = true;
  });
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(done) << "the third creation did not wait for slot 0";
  fake.Release();
  third.join();
  dHwl6FinishShaderPrograms(ctx.get(), a, nullptr);
  dHwl6FinishShaderPrograms(ctx.get(), b, nullptr);
  dHwl6FinishShaderPrograms(ctx.get(), c, nullptr);
  EXPECT_EQ(pHwl6Vs(a)->Program.ulCompileSlot, 0u);
  EXPECT_EQ(pHwl6Vs(b)->Program.ulCompileSlot, 1u);
  EXPECT_EQ(pHwl6Vs(c)->Program.ulCompileSlot, 0u);
  ASSERT_EQ(fake.seen.size(), 3u);
  // The two workers run at once, so the order of their compiles is theirs.
  int onFirst = 0, onSecond = 0;
  for (const SeenCompile6& s : fake.seen) onFirst += s.thread == workers->Id(0), onSecond += s.thread == workers->Id(1);
  EXPECT_EQ(onFirst, 2);
  EXPECT_EQ(onSecond, 1);
  // The worker's compile asked for system memory; finishing put the code into video memory, the
  // image the real compiler wrote (the three compile one shader, so one image serves them all).
  ASSERT_EQ(fake.images.size(), 3u);
  ASSERT_FALSE(fake.images[0].empty());
  EXPECT_EQ(fake.images[1], fake.images[0]);
  EXPECT_EQ(fake.images[2], fake.images[0]);
  for (VsObject* vs : {a, b, c}) {
    const Hwl6Program& p = pHwl6Vs(vs)->Program;
    EXPECT_EQ(p.lPendingCompile, 0);
    EXPECT_EQ(p.bFlags & HWL6_PROGRAM_UPLOAD_PENDING, 0);
    EXPECT_EQ(p.Mem.ulState & MEMBLOCK_SYSTEM, 0u);
    EXPECT_EQ(p.pvCpuCode, nullptr);
    ASSERT_NE(p.Mem.Alloc.pvDriver, nullptr);
    const BYTE* code = static_cast<const BYTE*>(p.Mem.Alloc.pvDriver);
    EXPECT_EQ(std::vector<BYTE>(code, code + fake.images[0].size()), fake.images[0]);
  }
}

TEST_F(Hwl6ShaderObjects, DestroyingAShaderWhoseCompileRunsWaitsForTheWorker) {
  MakeContext(1);
  VsObject* vs = NewVs(VsMove());
  fake.hold = true;
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  fake.WaitEntered();
  std::atomic<bool> done{false};
  bool compileFinishedFirst = false;
  std::thread destroyer([&] {
    dHwl6VertexShaderDestroy(ctx.get(), vs);
    compileFinishedFirst = fake.finished;
    done = true;
  });
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(done) << "destroy returned while the worker compiled";
  fake.Release();
  destroyer.join();
  EXPECT_TRUE(compileFinishedFirst);
  EXPECT_EQ(pHwl6Vs(vs)->Program.Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(pHwl6Vs(vs)->pulIlCopy, nullptr);
}

TEST_F(Hwl6ShaderObjects, AGeneratedShaderOnAWorkerCompilesACopyOfTheContextsIl) {
  MakeContext(1);
  VsObject* vs = NewVs({});
  MainIl({0, 0x200, 0x1234});
  fake.hold = true;
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  ctx->aIlBuffers[0].pBegin[2] = 0xDEAD;  // the front end reuses its buffer at once
  fake.Release();
  dHwl6FinishShaderPrograms(ctx.get(), vs, nullptr);
  ASSERT_EQ(fake.seen.size(), 1u);
  EXPECT_EQ(fake.seen[0].il, (std::vector<DWORD>{0, 0x200, 0x1234}));
}

TEST_F(Hwl6ShaderObjects, APixelShaderBuildsItsBaseProgramWithAZeroKey) {
  MakeContext();
  PsObject* ps = NewPs(Asm(ps20)(kOpMov, {D(oC(0)), S(c(0))}).End());
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
  ASSERT_EQ(fake.seen.size(), 1u);
  const Hwl6PsHw* hw = pHwl6Ps(ps);
  EXPECT_EQ(hw->pCurrent, &hw->Base);
  EXPECT_EQ(hw->ulVariantLimit, 64u);
  EXPECT_EQ(std::vector<ULONG>(hw->Base.aulKey, hw->Base.aulKey + HWL6_PS_KEY_WORDS),
            std::vector<ULONG>(HWL6_PS_KEY_WORDS, 0));
  EXPECT_NE(hw->Base.Program.Mem.Alloc.pvDriver, nullptr);
  EXPECT_EQ(OutWord(fake.seen[0], 0), HWL6_PS_OUTPUT_BYTES);
  // Validation makes it current and asks for the pixel groups.
  ctx->pCurrentPixelShader = ps;
  state()->ulGroupDirty = 0;
  vHwl6SelectPixelShader(ctx.get(), state());
  EXPECT_EQ(state()->pBoundPixelProgram, &hw->Base.Program);
  EXPECT_EQ(state()->ulGroupDirty & 0x6, 0x6u);
  dHwl6PixelShaderDestroy(ctx.get(), ps);
  EXPECT_EQ(state()->pBoundPixelProgram, nullptr);
  EXPECT_EQ(hw->Base.Program.Mem.Alloc.pvDriver, nullptr);
  // Without a pixel shader the fixed-function path is asked for.
  ctx->pCurrentPixelShader = nullptr;
  vHwl6SelectPixelShader(ctx.get(), state());
  EXPECT_NE(state()->ulValidation & 0x8, 0u);
}

// Selection sets validation bit 10 (the substitute screen scissor) for applications 88 and 140 by
// the object's marks, 88 only while its depth trick keeps the rectangle; others leave it as it is.
TEST_F(Hwl6ShaderObjects, SelectionTakesTheSubstituteScissorForApplications88And140) {
  MakeContext();
  PsObject* ps = NewPs(Asm(ps20)(kOpMov, {D(oC(0)), S(c(0))}).End());
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
  ctx->pCurrentPixelShader = ps;
  Hwl6PsHw* hw = pHwl6Ps(ps);
  struct Case {
    ULONG app, marks, trick;
    bool substitute;
  } cases[] = {{88, 0x8, 1, true}, {88, 0x10, 1, true}, {88, 0x8, 2, false}, {88, 0x80, 1, false},
               {140, 0x80, 0, true}, {140, 0x18, 1, false}, {7, 0x98, 1, false}};
  for (const Case& k : cases) {
    ctx->ulAppId = k.app;
    hw->ulMarks = k.marks;
    state()->ulApp88Trick = k.trick;
    state()->ulValidation = k.substitute ? 0 : 0x400;  // the opposite of what is expected
    vHwl6SelectPixelShader(ctx.get(), state());
    EXPECT_EQ((state()->ulValidation & 0x400) != 0, k.substitute || k.app == 7) << k.app << " marks " << k.marks;
  }
  ctx->ulAppId = 0;
  hw->ulMarks = 0;
  state()->ulApp88Trick = 0;
  dHwl6PixelShaderDestroy(ctx.get(), ps);
}

TEST_F(Hwl6ShaderObjects, VertexShaderSelectionReportsKindChangesAndNewGeneratedShaders) {
  MakeContext();
  VsObject* app = NewVs(VsMove());
  VsObject* app2 = NewVs(VsMove());
  VsObject* gen1 = NewVs({});
  VsObject* gen2 = NewVs({});
  struct Step {
    VsObject* vs;
    ULONG result;
  } steps[] = {{app, 1}, {app2, 0}, {gen1, 1}, {gen1, 0}, {gen2, 2}, {app, 1}};
  for (const Step& s : steps) {
    ctx->Vs.pCurrentProgram = s.vs;
    EXPECT_EQ(ulHwl6SelectVertexShader(ctx.get(), state()), s.result);
    EXPECT_EQ(state()->pCurrentVs, s.vs);
  }
}

// The semantics follow the registers the compiled program reads its inputs from, not the shader's
// own input registers (the program once read colour from a register no semantic register named).
TEST_F(Hwl6ShaderObjects, CollectingTheVertexProgramWritesItsInputSemantics) {
  MakeContext();
  VsObject* vs = NewVs(VsMove());
  vs->ulInputCount = 1;
  vs->aInputs[0].ulWord = VS_IO_USED | 5u << 16 | VS_USAGE_NORMAL;  // the shader's register: not used
  ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs), S_OK);
  Hwl6CompiledVertex& compiled = pHwl6Vs(vs)->Compiled;
  const ULONG pairs[] = {1, VS_USAGE_TEXCOORD | 2u << 8, 0, VS_USAGE_POSITION, 20, VS_USAGE_COLOR};  // 0: outside 1-20
  compiled.ulInputCount = 3;
  std::copy(pairs, pairs + 6, compiled.aulInputPair);
  ctx->Vs.pCurrentProgram = vs;
  ulHwl6SelectVertexShader(ctx.get(), state());
  vHwl6CollectVertexProgramState(ctx.get(), state());
  EXPECT_EQ(state()->ulVsUnusedMask, ~(1u | 1u << 19));
  EXPECT_EQ(state()->abVsSemantic[0], 2u << 4 | VS_USAGE_TEXCOORD);
  EXPECT_EQ(state()->abVsSemantic[19], VS_USAGE_COLOR);
  EXPECT_EQ(state()->aulCtxReg[224], 2u << 4 | VS_USAGE_TEXCOORD);
  EXPECT_EQ(state()->aulCtxReg[243], ULONG{VS_USAGE_COLOR});
  const Hwl6ProgramInfo& info = pHwl6Vs(vs)->Program.Info;
  ASSERT_EQ(info.ulSemanticCount, 2u);
  EXPECT_EQ(info.abSemantic[0], 1u);
  EXPECT_EQ(info.abSemantic[1], 20u);
  const ULONG start = static_cast<ULONG>(pHwl6Vs(vs)->Program.Mem.Alloc.ullGpuAddr >> 8);
  EXPECT_NE(start, 0u);
  EXPECT_EQ(state()->ulVsProgramAddr8, start);
  // The start image the program-register writers send is the program's own (it once stayed 0).
  EXPECT_EQ(state()->ulVertexStart, start);
}

// A fixed-function program takes the user clip planes through the inverse of view x projection,
// unless the declaration says its positions are already in clip space (flag bit 25).
TEST_F(Hwl6ShaderObjects, FixedFunctionClipPlanesFollowTheDeclarationsClipSpaceFlag) {
  constexpr ULONG RS_CLIPPLANEENABLE = 152;
  MakeContext();
  ctx->Vs.pCurrentProgram = NewVs({});  // generated: the fixed-function class
  vSetRenderState(ctx.get(), RS_CLIPPLANEENABLE, 1);
  ctx->afClipPlanes[0][0] = 1.0f;
  for (Matrix4* m : {&ctx->Transform.View, &ctx->Transform.Projection}) {
    *m = Matrix4{};
    for (ULONG k = 0; k < 4; ++k) m->e[5 * k] = k < 3 ? 2.0f : 1.0f;
  }
  // The layer's part of the declaration follows the front end's record: validation reads it.
  std::vector<ULONGLONG> declBytes(HWL6_DECL_OBJECT_BYTES / 8 + 1);
  auto* decl = reinterpret_cast<VsDeclObject*>(declBytes.data());
  ctx->Vs.pCurrentDecl = decl;
  for (ULONG flags : {0u, 1u << 25}) {
    decl->ulFlags = flags;
    state()->bCurrentVsSeen = 0;  // a new vertex program each round
    state()->aulCtxReg[904] = 0;
    vHwl6ValidateVertexGroups(ctx.get());
    FLOAT x;
    std::memcpy(&x, &state()->aulCtxReg[904], 4);
    if (flags) EXPECT_EQ(x, 1.0f) << "as given";
    else EXPECT_NE(x, 1.0f) << "transformed";
    EXPECT_NE(x, 0.0f);
  }
  ctx->Vs.pCurrentDecl = nullptr;
  ctx->Vs.pCurrentProgram = nullptr;
}

}  // namespace

namespace {

const DWORD ps11 = PsVersion(1, 1);

class Hwl6PixelPrograms : public Hwl6ShaderObjects {
 protected:
  void SetUp() override {
    Hwl6ShaderObjects::SetUp();
    for (ULONG i = 0; i < 32; ++i)
      for (ULONG k = 0; k < 4; ++k) consts[i][k] = 0x3F800000;
  }
  PsObject* Bind(const std::vector<DWORD>& tokens) {
    PsObject* ps = NewPs(tokens);
    ps->ulHandle = static_cast<ULONG>(pss.size());
    EXPECT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
    ctx->pCurrentPixelShader = ps;
    ctx->Consts.paulPixelFloat = consts;
    ctx->Consts.ulPixelFloatCount = 32;
    vHwl6SelectPixelShader(ctx.get(), state());
    return ps;
  }
  // One pixel validation's variant step; true when the key matched.
  bool Validate() {
    if (bHwl6PsVariantKeyMatches(ctx.get(), state())) return true;
    dHwl6SelectPsVariant(ctx.get(), state());
    return false;
  }
  std::vector<DWORD> Ps(DWORD version) { return Asm(version)(kOpMov, {D(version >= ps20 ? oC(0) : r(0)), S(c(0))}).End(); }
  ULONG consts[32][4];
};

TEST_F(Hwl6PixelPrograms, AProjectedStageGivesKeyWord0AndRebuildsTheProgramWithoutAVariant) {
  MakeContext();
  PsObject* ps = Bind(Ps(ps11));
  const Hwl6PsHw* hw = pHwl6Ps(ps);
  EXPECT_TRUE(Validate());
  ctx->aulStage[2][TSS_FLAGS] = 0x100;
  EXPECT_FALSE(Validate());
  EXPECT_EQ(state()->aulPsKey[0], 4u);
  EXPECT_EQ(hw->pCurrent, &hw->Base);
  EXPECT_EQ(hw->Base.aulKey[0], 4u);
  EXPECT_EQ(hw->ulVariantCount, 0u);
  EXPECT_EQ(hw->pVariantPool, nullptr);
  EXPECT_EQ(fake.seen.size(), 2u);
  EXPECT_TRUE(Validate());
  ctx->aulStage[2][TSS_FLAGS] = 0;
  EXPECT_FALSE(Validate());
  EXPECT_EQ(hw->Base.aulKey[0], 0u);
  EXPECT_EQ(fake.seen.size(), 3u);
}

TEST_F(Hwl6PixelPrograms, ABooleanConstantVariantIsMadeAndTheBaseServesUntilTheNextValidation) {
  ctx->Settings.ulBoolConstOpt = 1;
  MakeContext();
  std::vector<DWORD> tokens = Ps(ps20);
  PsObject* ps = NewPs(tokens);
  ps->ulFlags = PS_FLAG_BOOL_IF;
  ps->ulAppBoolMask = 1u << 3;
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
  ctx->pCurrentPixelShader = ps;
  vHwl6SelectPixelShader(ctx.get(), state());
  const Hwl6PsHw* hw = pHwl6Ps(ps);
  EXPECT_NE(hw->ulMarks & HWL6_PSM_BOOLS, 0u);
  ctx->aulPixelBool[3] = 1;
  EXPECT_FALSE(Validate());
  EXPECT_EQ(state()->aulPsKey[5], 8u);
  EXPECT_EQ(hw->ulVariantCount, 1u);
  ASSERT_NE(hw->pListHead, nullptr);
  EXPECT_EQ(hw->pListHead->aulKey[5], 8u);
  EXPECT_EQ(hw->pCurrent, &hw->Base);  // the generic program draws until the next validation
  EXPECT_EQ(fake.seen.back().input.boolConstCounts[0], 16u);
  EXPECT_FALSE(Validate());  // the base's key is not this one: the cache now finds the variant
  EXPECT_EQ(hw->pCurrent, hw->pListHead);
  EXPECT_EQ(state()->pBoundPixelProgram, &hw->pListHead->Program);
  const size_t compiles = fake.seen.size();
  EXPECT_TRUE(Validate());
  EXPECT_EQ(fake.seen.size(), compiles);
}

TEST_F(Hwl6PixelPrograms, FloatConstantVariantsAreGivenUpForGoodAtTheLimit) {
  ctx->Settings.ulFloatConstOpt = 1;
  fake.fill = [](ScCompileOutput* o) {
    reinterpret_cast<Hwl6PsOutput*>(o)->ulUseCount = 1;
    o->usedMask5[0] = 0x1;  // c0 is worth specialising
  };
  MakeContext();
  PsObject* ps = Bind(Ps(ps20));
  Hwl6PsHw* hw = pHwl6Ps(ps);
  ASSERT_NE(hw->ulMarks & HWL6_PSM_CONSTS, 0u);
  ULONG built = 0;
  for (ULONG i = 1; i <= 80 && !(hw->ulMarks & HWL6_PSM_NO_CONSTS); ++i) {
    consts[0][0] = 0x40000000 + i;
    EXPECT_FALSE(Validate()) << i;
    if (!(hw->ulMarks & HWL6_PSM_NO_CONSTS)) {
      EXPECT_EQ(state()->aulPsKey[10], 1u);
      EXPECT_EQ(state()->aulPsKey[HWL6_PS_KEY_ROWS], 0u);
      EXPECT_EQ(state()->aulPsKey[HWL6_PS_KEY_ROWS + 1], 0x40000000 + i);
    }
    built = i;
  }
  EXPECT_EQ(built, 65u);  // the base serves as the generic variant: 64 full-key variants, then the give-up
  EXPECT_NE(hw->ulMarks & HWL6_PSM_NO_CONSTS, 0u);
  EXPECT_EQ(hw->ulMarks & HWL6_PSM_CONSTS, 0u);
  EXPECT_EQ(hw->ulVariantCount, 0u);
  EXPECT_EQ(hw->pListHead, nullptr);
  EXPECT_EQ(static_cast<HashCache*>(state()->pPixelVariants)->ulEntries, 0u);
  // From then on the rows are 0 and a constant change builds nothing.
  consts[0][0] = 0x41000000;
  const size_t compiles = fake.seen.size();
  Validate();
  EXPECT_EQ(state()->aulPsKey[10], 0u);
  EXPECT_TRUE(Validate());
  EXPECT_LE(fake.seen.size(), compiles + 1);
}

TEST_F(Hwl6PixelPrograms, DestroyingTheShaderFreesEveryVariant) {
  ctx->Settings.ulBoolConstOpt = 1;
  MakeContext();
  std::vector<DWORD> tokens = Ps(ps20);
  PsObject* ps = NewPs(tokens);
  ps->ulFlags = PS_FLAG_BOOL_IF;
  ps->ulAppBoolMask = 0xF;
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
  ctx->pCurrentPixelShader = ps;
  vHwl6SelectPixelShader(ctx.get(), state());
  for (ULONG i = 0; i < 4; ++i) {
    ctx->aulPixelBool[i] = 1;
    Validate();
  }
  const Hwl6PsHw* hw = pHwl6Ps(ps);
  EXPECT_EQ(hw->ulVariantCount, 4u);
  EXPECT_EQ(static_cast<HashCache*>(state()->pPixelVariants)->ulEntries, 4u);
  dHwl6PixelShaderDestroy(ctx.get(), ps);
  EXPECT_EQ(static_cast<HashCache*>(state()->pPixelVariants)->ulEntries, 0u);
  EXPECT_EQ(hw->pListHead, nullptr);
  EXPECT_EQ(hw->pVariantPool, nullptr);
  EXPECT_EQ(state()->pBoundPixelProgram, nullptr);
}

TEST_F(Hwl6PixelPrograms, AKnownStreamIsReplacedOnlyWhenItMatchesWholly) {
  ctx->ulAppId = 88;
  MakeContext();
  const std::vector<DWORD> stored = Ps(ps20);
  const std::vector<DWORD> replacement = Asm(ps20)(kOpMov, {D(oC(0)), S(c(5))}).End();
  const HwlKnownStream table[] = {{88, ps20, static_cast<ULONG>(stored.size()), stored.data(), replacement.data(),
                                   static_cast<ULONG>(replacement.size()), 0x20, 0, nullptr}};
  vHwl6SetKnownStreams(table, 1);
  PsObject* exact = NewPs(stored);
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), exact), S_OK);
  PsObject* plain = NewPs(replacement);
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), plain), S_OK);
  // The same first words with one more instruction are another shader.
  PsObject* longer = NewPs(Asm(ps20)(kOpMov, {D(oC(0)), S(c(0))})(kOpMov, {D(oC(0)), S(c(1))}).End());
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), longer), S_OK);
  vHwl6SetKnownStreams(nullptr, 0);
  ASSERT_EQ(fake.seen.size(), 3u);
  EXPECT_NE(pHwl6Ps(exact)->ulMarks & 0x20, 0u);
  EXPECT_EQ(fake.seen[0].il, fake.seen[1].il);  // compiled from the replacement
  EXPECT_EQ(pHwl6Ps(longer)->ulMarks & 0x20, 0u);
  EXPECT_NE(fake.seen[2].il, fake.seen[1].il);
}

// The application-88 entry marks the shader on every chip and replaces it only where the chip rule
// lets it; the replaced mark goes with the replacement.
TEST_F(Hwl6PixelPrograms, AReplacementRefusedByTheChipKeepsTheStreamAndItsMarks) {
  ctx->ulAppId = 88;
  MakeContext();
  const std::vector<DWORD> stored = Ps(ps20);
  const std::vector<DWORD> replacement = Asm(ps20)(kOpMov, {D(oC(0)), S(c(5))}).End();
  const HwlKnownStream table[] = {{88, ps20, static_cast<ULONG>(stored.size()), stored.data(), replacement.data(),
                                   static_cast<ULONG>(replacement.size()), 0x50, 0x20, bHwl6TakesApp88Replacement}};
  vHwl6SetKnownStreams(table, 1);
  struct Case {
    ULONG chip, revision;
    bool replaced;
  } cases[] = {{72, 30, true}, {72, 50, false}, {71, 41, false}, {75, 30, false}, {71, 61, true}, {81, 50, true}};
  const std::vector<DWORD> replacementIl = [&] {
    PsObject* r = NewPs(replacement);
    EXPECT_EQ(dHwl6PixelShaderCreate(ctx.get(), r), S_OK);
    return fake.seen.back().il;
  }();
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.revision;
    PsObject* ps = NewPs(stored);
    ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps), S_OK);
    EXPECT_EQ(pHwl6Ps(ps)->ulMarks & 0x70, k.replaced ? 0x70u : 0x50u) << k.chip << " " << k.revision;
    EXPECT_EQ(fake.seen.back().il == replacementIl, k.replaced) << k.chip << " " << k.revision;
  }
  device->ulChipFamily = 72, device->ulChipRevision = 30;
  vHwl6SetKnownStreams(nullptr, 0);
}

}  // namespace

namespace {

class Hwl6FfPixel : public Hwl6ShaderObjects {
 protected:
  // A distinct stage-0 state for each i.
  void State(ULONG i) {
    ctx->aulStage[0][TSS_COLOR_OP] = 2 + i % 20;
    ctx->aulStage[0][TSS_COLOR_ARG1] = i / 20;
    ctx->aulStage[1][TSS_COLOR_OP] = 1;
  }
  HRESULT Select(ULONG i) {
    State(i);
    return dHwl6SelectFfPixelProgram(ctx.get(), state());
  }
};

TEST_F(Hwl6FfPixel, TheKeyHoldsTheStagesBeforeTheFirstDisabledOneAndTheFog) {
  MakeContext();
  ctx->aulStage[0][TSS_COLOR_OP] = 4;
  ctx->aulStage[0][TSS_COLOR_ARG1] = 2, ctx->aulStage[0][TSS_COLOR_ARG2] = 3, ctx->aulStage[0][TSS_COLOR_ARG0] = 1;
  ctx->aulStage[0][TSS_ALPHA_OP] = 2, ctx->aulStage[0][TSS_ALPHA_ARG1] = 2;
  ctx->aulStage[0][TSS_FLAGS] = 0x100;
  ctx->aulStage[1][TSS_COLOR_OP] = 1;
  ctx->aulStage[2][TSS_COLOR_OP] = 5;  // after the disabled stage: not in the key
  tail()->ulForceFogBlendInPS = 1;
  vSetRenderState(ctx.get(), 28, 1);
  ULONG key[HWL6_FF_KEY_WORDS];
  vHwl6FfPixelKey(key, ctx.get());
  EXPECT_EQ(key[0], 4u | 2u << 5 | 3u << 11 | 1u << 17 | 1u << 28);
  EXPECT_EQ(key[1], 2u | 2u << 5 | 2u << 25);
  for (ULONG w = 2; w < HWL6_FF_KEY_WORDS; ++w) EXPECT_EQ(key[w], 0u) << w;
  vSetRenderState(ctx.get(), 28, 0);
}

TEST_F(Hwl6FfPixel, The101stStateEvictsTheLeastRecentlyUsedAndSwitchingBackRecompiles) {
  MakeContext();
  for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(Select(i), S_OK) << i;
  EXPECT_EQ(fake.seen.size(), 100u);
  ASSERT_EQ(Select(0), S_OK);  // a hit: state 0 is now the most recent
  EXPECT_EQ(fake.seen.size(), 100u);
  ASSERT_EQ(Select(100), S_OK);  // evicts state 1
  EXPECT_EQ(fake.seen.size(), 101u);
  auto* cache = static_cast<Hwl6FfCache*>(state()->pFfPixelCache);
  EXPECT_EQ(cache->pPrograms->ulCount, 100u);
  ASSERT_EQ(Select(0), S_OK);
  EXPECT_EQ(fake.seen.size(), 101u);
  ASSERT_EQ(Select(1), S_OK);
  EXPECT_EQ(fake.seen.size(), 102u);
  EXPECT_NE(state()->pBoundPixelProgram, nullptr);
  EXPECT_NE(state()->pBoundPixelProgram->Mem.Alloc.pvDriver, nullptr);
}

TEST_F(Hwl6FfPixel, AFailedCompileLeavesNoEntry) {
  MakeContext();
  fake.result = kScNoContext;
  EXPECT_EQ(Select(3), MakeDdHresult(0x827));
  auto* cache = static_cast<Hwl6FfCache*>(state()->pFfPixelCache);
  EXPECT_EQ(cache->pPrograms->ulCount, 0u);
  fake.result = kScOk;
  EXPECT_EQ(Select(3), S_OK);
  EXPECT_EQ(cache->pPrograms->ulCount, 1u);
}

}  // namespace

namespace {

TEST_F(Hwl6ShaderObjects, DeclarationSlotsBuildAndReleaseTheFetchProgram) {
  MakeContext();
  std::vector<ULONGLONG> bytes(HWL6_DECL_OBJECT_BYTES / 8 + 1);
  auto* decl = reinterpret_cast<VsDeclObject*>(bytes.data());
  decl->aElements[decl->ulElementCount++] = {0, 0, 2, 0, VS_USAGE_POSITION, 0};  // three floats
  ASSERT_EQ(dHwl6VertexDeclCreate(ctx.get(), decl), S_OK);
  EXPECT_NE(decl->ulFlags & VSD_FLAG_TOGGLE, 0u);
  EXPECT_NE(pHwl6Decl(decl)->aVariant[FETCH6_PLAIN].Alloc.pvDriver, nullptr);
  EXPECT_EQ(dHwl6VertexDeclDestroy(ctx.get(), decl), S_OK);
  EXPECT_EQ(pHwl6Decl(decl)->aVariant[FETCH6_PLAIN].Alloc.pvDriver, nullptr);
  // The keep bit holds the toggle where it is.
  decl->ulFlags = VSD_FLAG_KEEP_TOGGLE;
  ASSERT_EQ(dHwl6VertexDeclCreate(ctx.get(), decl), S_OK);
  EXPECT_EQ(decl->ulFlags & VSD_FLAG_TOGGLE, 0u);
  dHwl6VertexDeclDestroy(ctx.get(), decl);
  // A declaration the fetch program cannot hold fails the slot and toggles nothing.
  decl->ulFlags = 0;
  decl->aElements[0].bType = 40;
  EXPECT_EQ(dHwl6VertexDeclCreate(ctx.get(), decl), kCompileFailed);
  EXPECT_EQ(decl->ulFlags, 0u);
}

}  // namespace
