// An indexed triangle list on the simulated family-6 board, compiled by the real shader compiler:
// a declaration, a vertex and a pixel shader through their slots, validation, and the draw packets
// the chosen table writes, read back from the command buffer.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "hwl6/compiler.h"
#include "hwl6/draw.h"
#include "hwl6/fetch_program.h"
#include "hwl6/shaders.h"
#include "hwl6/validate.h"
#include "hwl6_slots_fixture.h"
#include "hwl_draw_support.h"
#include "hwl_workers_fixture.h"
#include "il/il_buffer.h"
#include "shader_asm.h"

ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {
using namespace hwl6test;
using namespace asmt;
using hwltest::DrawSeen;
using hwltest::HostBuf;

struct Chip {
  ULONG code, revision, targetKind;
};

class Hwl6Triangle : public Hwl6Slots, public ::testing::WithParamInterface<Chip>, protected hwltest::DrawReader {
 protected:
  void SetUp() override {
    Start(GetParam().code, GetParam().revision);
    vHwl6SetCompilerEntries(nullptr);  // the real compiler
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    for (IlTokenBuffer& b : ctx->aIlBuffers) ASSERT_TRUE(bIlBufferInit(&b));
    CmdBuf* cb = ctx->pCmdBuf;
    if (!cb->pulCur) vCmdBufBegin(cb, FALSE);
  }
  // Workers are attached before the context is made: the bindings follow the worker count.
  void MakeContext(ULONG workerCount = 0) {
    if (workerCount) {
      workers = std::make_unique<hwltest::Workers>(workerCount);
      workers->Attach(ctx.get());
    }
    ASSERT_EQ(dHwl6ContextCreate(ctx.get()), S_OK);
  }
  void TearDown() override {
    if (ctx->pHwlState) {
      dHwl6VertexShaderDestroy(ctx.get(), vs());
      dHwl6PixelShaderDestroy(ctx.get(), ps());
      dHwl6VertexDeclDestroy(ctx.get(), decl());
      dHwl6ContextDestroy(ctx.get());
    }
    workers.reset();
    for (IlTokenBuffer& b : ctx->aIlBuffers)
      if (b.pBegin) EngFreeMem(b.pBegin);
    Hwl6Slots::TearDown();
  }
  VsObject* vs() { return reinterpret_cast<VsObject*>(vsBytes.data()); }
  PsObject* ps() { return reinterpret_cast<PsObject*>(psBytes.data()); }
  VsDeclObject* decl() { return reinterpret_cast<VsDeclObject*>(declBytes.data()); }

  // Position and colour from stream 0, 16 bytes a vertex; vs_1_1 passes both on, ps_2_0 writes the colour.
  void MakeObjects() {
    const VsElement elements[] = {{0, 0, 2, 0, 0, 0}, {0, 12, 4, 0, 10, 0}};
    std::memcpy(decl()->aElements, elements, sizeof(elements));
    decl()->ulElementCount = 2;
    ASSERT_EQ(dHwl6VertexDeclCreate(ctx.get(), decl()), S_OK);
    vsTokens = Asm(VsVersion(1, 1))(kOpDcl, {Dcl(0), D(v(0))})(kOpDcl, {Dcl(10), D(v(1))})(kOpMov, {D(oPos), S(v(0))})(
                   kOpMov, {D(oD(0)), S(v(1))})
                   .End();
    vs()->pulTokens = vsTokens.data();
    vs()->ulTokenBytes = static_cast<ULONG>(vsTokens.size() * 4);
    vs()->ulVersion = 0x101;
    vs()->ulFlags = VS_FLAG_FUNCTION;
    ASSERT_EQ(dHwl6VertexShaderCreate(ctx.get(), vs()), S_OK);
    psTokens = Asm(PsVersion(2, 0))(kOpDcl, {Dcl(0), D(v(0))})(kOpMov, {D(oC(0)), S(v(0))}).End();
    ps()->pulTokens = psTokens.data();
    ps()->ulTokenBytes = static_cast<ULONG>(psTokens.size() * 4);
    ps()->ulVersion = psTokens[0];
    ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), ps()), S_OK);
  }
  // The objects, the vertex buffer on stream 0 and the index buffer bound, as the front end binds them.
  void Bind() {
    ctx->Vs.pCurrentDecl = decl();
    ctx->Vs.pCurrentProgram = vs();
    ctx->pCurrentPixelShader = ps();
    vSetRenderState(ctx.get(), 8, 3);  // solid fill
    hwltest::BindStream0(ctx.get(), &vb.rec, 4);
    ctx->aStreams[0].ulDivider = 1;
    hwltest::BindIndices(ctx.get(), ib, 2, {0, 1, 2});
    ctx->ulDrawSources = DRAW_SOURCE_STREAMS_GPU | DRAW_SOURCE_INDEX_GPU;
    ctx->ulDirtyB |= 0x40000;           // the pixel shader
    ctx->ulDirtyA |= 0x20000 | 0x8000;  // streams and the vertex program
  }
  std::unique_ptr<D3dContext> ctx;
  std::unique_ptr<hwltest::Workers> workers;
  std::vector<ULONGLONG> vsBytes = std::vector<ULONGLONG>(HWL6_VS_OBJECT_BYTES / 8 + 1);
  std::vector<ULONGLONG> psBytes = std::vector<ULONGLONG>(HWL6_PS_OBJECT_BYTES / 8 + 1);
  std::vector<ULONGLONG> declBytes = std::vector<ULONGLONG>(HWL6_DECL_OBJECT_BYTES / 8 + 1);
  std::vector<DWORD> vsTokens, psTokens;
  HostBuf vb{0x1000, 0x2000000};
  HostBuf ib{0x1000, 0x2100000};
};

TEST_P(Hwl6Triangle, TheCompiledProgramsDrawAnIndexedTriangleListFromTheIndexBuffer) {
  EXPECT_EQ(ulHwl6CompilerTarget(device.get()), GetParam().targetKind);
  MakeContext();
  MakeObjects();
  // Both programs are code in video memory, made by the compiler.
  const Hwl6Program& vp = pHwl6Vs(vs())->Program;
  const Hwl6Program& pp = pHwl6Ps(ps())->Base.Program;
  for (const Hwl6Program* p : {&vp, &pp}) {
    ASSERT_NE(p->Mem.Alloc.pvDriver, nullptr);
    EXPECT_FALSE(p->Mem.ulState & MEMBLOCK_SYSTEM);
    EXPECT_GT(p->Mem.Alloc.ulSize, 0u);
  }
  Bind();
  StartReading(&processor, ctx->pCmdBuf);
  ASSERT_EQ(dHwl6ValidateState(ctx.get(), 0), S_OK);
  ASSERT_EQ(ctx->pDrawTable, kHwl6DrawTables[HWL6_TABLE_SOLID_BUF]) << "a drawing table, the indices read by the GPU";
  EXPECT_EQ(ctx->pSysIndexDrawTable, kHwl6DrawTables[HWL6_TABLE_SOLID_IMM]);
  EXPECT_TRUE(Draws().empty()) << "validation draws nothing";
  ASSERT_EQ(ctx->pDrawTable[0](ctx.get(), 0, 1, 0), S_OK);
  const std::vector<DrawSeen> d = Draws();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].opcode, 0x2Bu);
  EXPECT_EQ(d[0].type, 4u) << "a triangle list";
  EXPECT_EQ(d[0].indexType, 0u) << "16-bit indices";
  EXPECT_EQ(d[0].instances, 1u);
  // The index buffer's address, three indices, the normal initiator.
  EXPECT_EQ(d[0].payload, (std::vector<ULONG>{0x2100000, 0, 3, 0}));
  // The same list from the system-memory table copies the indices into the packet.
  ctx->pSysIndexDrawTable[0](ctx.get(), 0, 1, 0);
  const std::vector<DrawSeen> imm = Draws();
  ASSERT_EQ(imm.size(), 1u);
  EXPECT_EQ(imm[0].opcode, 0x2Eu);
  EXPECT_EQ(imm[0].payload, (std::vector<ULONG>{3, 1, 0x00010000, 2}));
}

TEST_P(Hwl6Triangle, AShaderModelMismatchInstallsTheNullTable) {
  MakeContext();
  MakeObjects();
  Bind();
  // ps_3_0 does not run behind vs_1_1.
  ps()->ulVersion = 0xFFFF0300;
  StartReading(&processor, ctx->pCmdBuf);
  ASSERT_EQ(dHwl6ValidateState(ctx.get(), 0), S_OK);
  EXPECT_EQ(ctx->pDrawTable, kHwl6DrawTables[HWL6_TABLE_NULL]);
  ctx->pDrawTable[0](ctx.get(), 0, 1, 0);
  EXPECT_TRUE(Draws().empty());
  ps()->ulVersion = psTokens[0];
}

// A compile on a worker leaves the code in system memory; finishing uploads the size the compiler
// reported, so the video copy holds the same words.
TEST_P(Hwl6Triangle, AWorkerCompileUploadsTheCompiledCode) {
  MakeContext(2);
  MakeObjects();
  Hwl6Program& vp = pHwl6Vs(vs())->Program;
  while (vp.lPendingCompile) std::this_thread::yield();
  ASSERT_GT(vp.ulCodeBytes, 0u) << "the compiler's code size";
  const auto* cpu = static_cast<const ULONG*>(vp.pvCpuCode);
  ASSERT_NE(cpu, nullptr) << "the worker's copy in system memory";
  const std::vector<ULONG> code(cpu, cpu + vp.ulCodeBytes / 4);
  dHwl6FinishShaderPrograms(ctx.get(), vs(), ps());
  ASSERT_NE(vp.Mem.Alloc.pvDriver, nullptr);
  EXPECT_FALSE(vp.Mem.ulState & MEMBLOCK_SYSTEM);
  EXPECT_GE(vp.Mem.Alloc.ulSize, vp.ulCodeBytes);
  const auto* video = static_cast<const ULONG*>(vp.Mem.Alloc.pvDriver);
  EXPECT_EQ(std::vector<ULONG>(video, video + code.size()), code);
  const Hwl6Program& pp = pHwl6Ps(ps())->Base.Program;
  EXPECT_GT(pp.ulCodeBytes, 0u);
  EXPECT_NE(pp.Mem.Alloc.pvDriver, nullptr);
}

// A pixel shader that branches on an interpolated value and loops needs the branch stack: the
// binding's request lets the compiler use one, and the program's resource word declares it.
TEST_P(Hwl6Triangle, APixelShaderThatBranchesOnAnInputAndLoopsCompilesWithABranchStack) {
  MakeContext();
  MakeObjects();
  std::vector<DWORD> tokens =
      Asm(PsVersion(3, 0))(kOpDefi, {D(i(0)), 3, 0, 1, 0})(kOpDcl, {Dcl(kUsageColor, 0), D(v(0))})
          (kOpMov, {D(r(0)), S(c(0))})
          (kOpIfc | kCmpLt << 16, {S(v(0), "x"), S(c(1), "x")})(kOpAdd, {D(r(0)), S(r(0)), S(v(0))})(kOpEndIf)
          (kOpRep, {S(i(0))})(kOpMul, {D(r(0)), S(r(0)), S(c(2))})(kOpEndRep)
          (kOpMov, {D(oC(0)), S(r(0))})
          .End();
  std::vector<ULONGLONG> bytes(HWL6_PS_OBJECT_BYTES / 8 + 1);
  auto* branching = reinterpret_cast<PsObject*>(bytes.data());
  branching->pulTokens = tokens.data();
  branching->ulTokenBytes = static_cast<ULONG>(tokens.size() * 4);
  branching->ulVersion = tokens[0];
  ASSERT_EQ(dHwl6PixelShaderCreate(ctx.get(), branching), S_OK);
  const Hwl6Program& p = pHwl6Ps(branching)->Base.Program;
  EXPECT_GT(p.ulCodeBytes, 0u);
  EXPECT_GT((p.Info.aulResources[0] >> 8) & 0xFF, 0u) << "the stack units the resource word declares";
  dHwl6PixelShaderDestroy(ctx.get(), branching);
}

INSTANTIATE_TEST_SUITE_P(Chips, Hwl6Triangle,
                         ::testing::Values(Chip{72, 30, 6}, Chip{81, 30, 10}),
                         [](const ::testing::TestParamInfo<Chip>& i) { return "Chip" + std::to_string(i.param.code); });

}  // namespace
