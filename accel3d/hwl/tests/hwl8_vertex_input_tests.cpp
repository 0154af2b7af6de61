// Family-8 vertex input and fog: stream fetch descriptors (and offsets outside their buffers),
// instancing by program class, and the fog control, parameters and colour.
#include <cstring>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8/fetch_program.h"
#include "hwl8/vertex_input.h"
#include "hwl8_draw_fixture.h"

// Sets up streams, declarations, fog, constants and wrap state by hand on one device context,
// calls a single fill, validate or emit routine, and compares the decoded packets or state words
// with literal values. Packets() hands back what was emitted since its previous call, so each
// check spends the packets it reads and a bare call discards leftovers. Several tests hang local
// objects on the context or state and set those pointers back to null before returning, because
// the locals die first.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);
void vHwl8ValidateInstancing(D3dContext* context, HwlContextState* state);
void vHwl8EmitFog(D3dContext* context, HwlContextState* state);
void vHwl8ApplyWrapToInterp(D3dContext* context, HwlContextState* state);

namespace {
using namespace hwl8test;

constexpr ULONG RS_FOGENABLE = 28, RS_FOGCOLOR = 34, RS_FOGTABLEMODE = 35, RS_FOGSTART = 36, RS_FOGEND = 37,
                RS_FOGDENSITY = 38;

// Float render states travel as raw dwords. Copying the bytes yields the pattern without an
// aliasing violation: 1.0f becomes 0x3F800000.
ULONG Bits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}

class Hwl8VertexInput : public Hwl8Draws {
 protected:
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx.get(), state, value); }
  // Offset and stride are in dwords, so an offset of 4 means 16 bytes. The flags are overwritten,
  // not merged: extra ones such as STREAM_FLAG_INSTANCED must be added after this call. The
  // divider and ulStreamsUsed are left to the test.
  void Bind(ULONG i, ULONG offsetDwords, ULONG strideDwords) {
    D3dStreamRecord& s = ctx->aStreams[i];
    s.pBuffer = &vb.rec;
    s.ulOffset = offsetDwords;
    s.ulStride = strideDwords;
    s.ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
  }
  // 0x1000 bytes at GPU address 0x5000000. The literal descriptor words in the tests below depend
  // on both numbers.
  HostBuf vb{0x1000, 0x5000000};
};

TEST_F(Hwl8VertexInput, StreamDescriptorsAndOffsetsOutsideTheBuffer) {
  // The high part of the address must turn up in the low byte of descriptor word 2.
  vb.rec.ulGpuHigh = 0x12;
  struct Case {
    const char* what;
    // Signed so that a negative offset can be listed. Bind receives it as a large unsigned value:
    // -4 becomes 0xFFFFFFFC.
    LONG offsetDwords;
    // Word 0 is the start address and word 1 the bytes left, less one. At 16 bytes in, that gives
    // 0x5000010 and 0xFEF. At exactly the size nothing is left, and 0 - 1 wraps to 0xFFFFFFFF.
    // Beyond either end, word 0 falls back to the buffer's start.
    ULONG word0, word1;
  } cases[] = {
      {"offset 16 bytes", 4, 0x5000010, 0x1000 - 16 - 1},
      {"offset = size", 0x400, 0x5001000, 0xFFFFFFFF},
      {"offset past the size: nothing fetched", 0x401, 0x5000000, 0xFFFFFFFF},
      {"negative offset: nothing fetched", -4, 0x5000000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    Bind(0, static_cast<ULONG>(c.offsetDwords), 9);
    ctx->ulStreamsUsed = 1;
    EXPECT_EQ(ulHwl8EmitStreams(ctx.get(), state()), 1u) << c.what;
    const ULONG* w = state()->aulStreamFetch[0];
    EXPECT_EQ(w[0], c.word0) << c.what;
    EXPECT_EQ(w[1], c.word1) << c.what;
    EXPECT_EQ(w[2] & 0xFF, 0x12u) << c.what;
    // The stride field starts at bit 8 and counts bytes, so shifting dwords by 10 multiplies by 4
    // and places the result: 9 dwords are 36 bytes, 0x2400 in the word.
    EXPECT_EQ(w[2] & 0xFFF00, (9u << 10) & 0x7FF00) << c.what;
    EXPECT_EQ(w[3], 0x3440u);
    EXPECT_EQ(w[7], 0xC0000000u);
    const auto all = Packets();
    // The buffer carries no written mark here, so the descriptor goes out without a surface sync
    // after it.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].opcode, PKT3_SET_RESOURCE);
    EXPECT_EQ(all[0].payload[1], c.word0);
  }
}

TEST_F(Hwl8VertexInput, AWrittenBufferIsSyncedOnceBeforeItsFetch) {
  vb.rec.ulGpuBase = 0x5000000, vb.rec.ulGpuHigh = 0;
  Bind(0, 0, 4);
  ctx->ulStreamsUsed = 1;
  struct Case {
    const char* what;
    ULONG force, coherency;
  } cases[] = {{"through the texture cache", 1, 0x2800040}, {"past the texture cache", 0, 0x3000040}};
  for (const Case& c : cases) {
    // This setting chooses which cache the fetch goes through, and with it the coherency bits the
    // sync must carry.
    tail()->ulForceVFetchFrmTCache = c.force;
    // Bit 22 marks the buffer as written. Emitting the streams consumes it, so it has to be set
    // anew for each case.
    vb.rec.ulFlags |= 1u << 22;
    ulHwl8EmitStreams(ctx.get(), state());
    auto all = Packets();
    ASSERT_EQ(all.size(), 2u) << c.what;
    EXPECT_EQ(all[1].opcode, PKT3_SURFACE_SYNC) << c.what;
    EXPECT_EQ(all[1].payload[0] & 0x1FFFFFFF, c.coherency) << c.what;
    // The sync takes size and base in 256-byte units: 0x1000 bytes give 0x10, and address
    // 0x5000000 gives 0x50000.
    EXPECT_EQ(all[1].payload[1], 0x1000u >> 8) << c.what;
    EXPECT_EQ(all[1].payload[2], 0x5000000u >> 8) << c.what;
    EXPECT_EQ(vb.rec.ulFlags & (1u << 22), 0u) << c.what;
    ulHwl8EmitStreams(ctx.get(), state());
    EXPECT_EQ(Packets().size(), 1u) << c.what << ": the mark is spent";
  }
  // A stream that is also a vertex texture with a stale copy syncs and clears the stale mark.
  SurfRecord texture{};
  // The written mark was spent in the loop above, so the sync expected below can come from this
  // stale mark alone.
  texture.ulMgpuNeedsUpdate = 1;
  ctx->aStreams[0].pVertexTexture = &texture;
  ctx->aStreams[0].ulFlags |= STREAM_FLAG_VERTEX_TEXTURE;
  ulHwl8EmitStreams(ctx.get(), state());
  auto all = Packets();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].opcode, PKT3_SURFACE_SYNC);
  EXPECT_EQ(texture.ulMgpuNeedsUpdate & 1, 0u);
  ctx->aStreams[0].pVertexTexture = nullptr;
}

TEST_F(Hwl8VertexInput, StrideFieldIsMaskedByChip) {
  D3dStreamRecord r{};
  r.pBuffer = &vb.rec;
  r.ulStride = 0x3FF;
  // Word 2 starts with all bits set to show what the fill leaves alone: bits 20 and up survive,
  // and the 20 below are rewritten.
  ULONG w[8] = {0, 0, 0xFFFFFFFF};
  vHwl8FillStreamDescriptor(w, r, false);
  // 0x3FF dwords are 0xFFC bytes. The 11-bit field keeps 0x7FC of them, while the 12-bit field
  // chosen by the last argument keeps the whole value.
  EXPECT_EQ(w[2], 0xFFF00000u | ((0x3FFu << 10) & 0x7FF00));
  ULONG v[8] = {0, 0, 0xFFFFFFFF};
  vHwl8FillStreamDescriptor(v, r, true);
  EXPECT_EQ(v[2], 0xFFF00000u | ((0x3FFu << 10) & 0xFFF00));
}

TEST_F(Hwl8VertexInput, OnlyUsedStreamsUpToTheCountAreWritten) {
  Bind(1, 0, 4);
  Bind(5, 0, 4);
  Bind(9, 0, 4);
  // The count is a number of used streams, not a highest index. With 1, 5 and 9 bound, the walk
  // skips the gaps and stops after stream 5.
  ctx->ulStreamsUsed = 2;
  EXPECT_EQ(ulHwl8EmitStreams(ctx.get(), state()), 2u);
  std::vector<ULONG> slots;
  // The first payload dword is the slot times the eight dwords of a descriptor, so stream 1 gives
  // 993 * 8 = 7944.
  for (const sim::Packet3& p : Packets()) slots.push_back(p.payload[0]);
  // Stream i's descriptor sits in resource slot 992 + i, inside the range the resource load restores.
  EXPECT_EQ(slots, (std::vector<ULONG>{(992u + 1) * 8, (992u + 5) * 8}));
  EXPECT_EQ(state()->aulStreamFetch[9][0], 0u) << "past the count in use";
}

using Decl = ShaderObject<VsDeclObject, HWL8_DECL_OBJECT_BYTES>;

TEST_F(Hwl8VertexInput, InstancingNeedsAShaderProgram) {
  Decl decl;
  ctx->Vs.pCurrentDecl = decl.o();
  // Five instances are asked for in both of the next validations. Only the shader handle differs,
  // so it alone decides between one instance and five.
  ctx->ulInstanceCount = 5;
  ctx->ulVsHandle = 0;  // fixed function
  vHwl8ValidateInstancing(ctx.get(), state());
  EXPECT_EQ(state()->ulDrawInstances, 1u);
  EXPECT_EQ(pHwl8Decl(decl.o())->ulInstancing, 0u);
  ctx->ulVsHandle = 9;
  vHwl8ValidateInstancing(ctx.get(), state());
  EXPECT_EQ(state()->ulDrawInstances, 5u);
  EXPECT_EQ(pHwl8Decl(decl.o())->ulInstancing, 1u);
  // A count of zero still has to draw once, so it validates to one instance.
  ctx->ulInstanceCount = 0;
  vHwl8ValidateInstancing(ctx.get(), state());
  EXPECT_EQ(state()->ulDrawInstances, 1u);
  ctx->Vs.pCurrentDecl = nullptr;
}

TEST_F(Hwl8VertexInput, AnInstancedProgramThatFoundNoMemoryIsBuiltAtTheNextValidation) {
  Decl decl;
  decl.o()->aElements[decl.o()->ulElementCount++] = {0, 0, 2, 0, 0, 0};
  Hwl8DeclHw* hw = pHwl8Decl(decl.o());
  ctx->Vs.pCurrentDecl = decl.o();
  ctx->ulInstanceCount = 4;
  ctx->ulVsHandle = 9;
  Bind(0, 0, 4);
  ctx->aStreams[0].ulFlags |= STREAM_FLAG_INSTANCED;
  ctx->aStreams[0].ulDivider = 2;
  ctx->ulStreamsUsed = 1;
  // Placement and refusal must name the same heap, or the build would find its memory elsewhere
  // and the failure would not occur.
  tail()->ulResourceHeapSelect = PLACEMENT_LOCAL;
  ks.memory.refuseHeap[sim::MemoryManagerAccel3d::kLocal] = true;
  vHwl8ValidateInstancing(ctx.get(), state());
  EXPECT_FALSE(bHwl8FetchProgramBuilt(hw->Instanced));
  ks.memory.refuseHeap[sim::MemoryManagerAccel3d::kLocal] = false;
  // Nothing about the streams has changed since the failed attempt, so validation must look at
  // whether the program exists and not only at whether the words differ.
  vHwl8ValidateInstancing(ctx.get(), state());  // the instancing words stand as they were
  EXPECT_TRUE(bHwl8FetchProgramBuilt(hw->Instanced));
  EXPECT_EQ(hw->Instanced.alStepRate[0], 2);
  EXPECT_EQ(dHwl8VertexDeclDestroy(ctx.get(), decl.o()), S_OK);
  ctx->Vs.pCurrentDecl = nullptr;
}

TEST_F(Hwl8VertexInput, TheFetchProgramRegistersTakeTheProgramTheDrawFetchesWith) {
  Decl decl;
  decl.o()->aElements[decl.o()->ulElementCount++] = {0, 0, 2, 0, 0, 0};
  ASSERT_EQ(dHwl8VertexDeclCreate(ctx.get(), decl.o()), S_OK);
  Hwl8DeclHw* hw = pHwl8Decl(decl.o());
  Bind(0, 0, 4);
  Bind(1, 0, 4);
  // Done after Bind, which overwrites the flags. The different dividers, 2 and 3, let the two step
  // rates be told apart below.
  for (ULONG i : {0u, 1u}) ctx->aStreams[i].ulFlags |= STREAM_FLAG_INSTANCED;
  ctx->aStreams[0].ulDivider = 2, ctx->aStreams[1].ulDivider = 3;
  ctx->ulStreamsUsed = 2;
  // The instancing words are brought up to date before the instanced program is built. The result
  // 1 is required here, since these streams are newly instanced.
  ASSERT_EQ(lHwl8UpdateInstancingWords(ctx.get(), decl.o()), 1);
  ASSERT_EQ(dHwl8BuildFetchProgram(&hw->Instanced, ctx.get(), decl.o()), S_OK);
  // Any code of its own stands for the tessellation program here.
  ASSERT_EQ(dHwl8BuildFetchProgram(&hw->Tess, ctx.get(), decl.o()), S_OK);
  // A value set by hand, so that the register after the program start identifies this program too.
  hw->Tess.ulAluStreams = 7;
  ctx->Vs.pCurrentDecl = state()->pDrawDecl = decl.o();
  // Relocations are recorded into a list of the test's, under handles of its own.
  CmdBuf* cb = ctx->pCmdBuf;
  std::vector<CmdBufReloc> relocList(64);
  // The command buffer's own relocation state is saved because the cursor is about to point into a
  // local vector. It must be put back before that vector dies.
  const ULONG mode = cb->ulRelocMode, count = cb->ulRelocCount;
  CmdBufReloc* cur = cb->pRelocCur;
  cb->ulRelocMode = 1, cb->ulRelocCount = 0, cb->pRelocCur = relocList.data();
  Hwl8FetchProgram* programs[] = {&hw->Plain, &hw->Instanced, &hw->Tess};
  HANDLE kept[3];
  for (ULONG k = 0; k < 3; ++k) {
    kept[k] = programs[k]->Mem.Alloc.hMem;
    programs[k]->Mem.Alloc.hMem = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x61 + k));
  }
  struct Row {
    const char* what;
    // Instancing is the declaration's state, while perDraw is what the draw requests, with 8 as
    // the bit that asks. The instanced program is chosen only when both are set, and that choice
    // outranks tessellation.
    ULONG instancing, perDraw, flags;
    const Hwl8FetchProgram* want;
  } rows[] = {
      {"plain", 0, 0, 0, &hw->Plain},
      {"instanced program in use and asked for", 1, 8, 0, &hw->Instanced},
      {"instanced program in use, the draw does not ask", 1, 0, 0, &hw->Plain},
      {"N-patches", 0, 0, CTX_FLAG_TESSELLATION, &hw->Tess},
      {"instancing before N-patches", 1, 8, CTX_FLAG_TESSELLATION, &hw->Instanced},
  };
  auto handle = [](const Hwl8FetchProgram* f) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(f->Mem.Alloc.hMem)); };
  // Keeps just the register writes that start at 553 or 680. It reads through Packets(), so
  // calling it also spends everything else emitted so far.
  auto regs = [&] {
    std::vector<std::vector<ULONG>> out;
    for (const sim::Packet3& p : Packets())
      if (p.opcode == PKT3_SET_CONTEXT_REG && (p.payload[0] == 553 || p.payload[0] == 680)) out.push_back(p.payload);
    return out;
  };
  for (const Row& r : rows) {
    hw->ulInstancing = r.instancing;
    ctx->ulPerDrawFlags = r.perDraw;
    ctx->ulFlags = r.flags;
    // The register holds the program address in 256-byte units, hence the shift by 8.
    const ULONG start = static_cast<ULONG>(r.want->Mem.Alloc.ullGpuAddr >> 8);
    Packets();
    // The cursor advances as relocations are recorded, so the entries between this position and
    // the later one belong to this row alone.
    CmdBufReloc* relocFrom = cb->pRelocCur;
    // Only the group holding the fetch program registers is marked, which keeps other groups'
    // writes out of the result. Emitting must clear the mark.
    state()->ulGroupDirty = 0x800;
    vHwl8EmitDirtyGroups(ctx.get(), state());
    EXPECT_EQ(regs(), (std::vector<std::vector<ULONG>>{
                          {553, start, r.want->ulAluStreams},
                          {680, static_cast<ULONG>(r.want->alStepRate[0]), static_cast<ULONG>(r.want->alStepRate[1])}}))
        << r.what;
    const std::vector<CmdBufReloc> relocs(relocFrom, cb->pRelocCur);
    ASSERT_EQ(relocs.size(), 1u) << r.what;
    // The relocation's kind sits in the top byte of its control word.
    EXPECT_EQ(relocs[0].ulControl >> 24, ULONG{RELOC_FETCH_PROGRAM}) << r.what;
    EXPECT_EQ(relocs[0].hAlloc, handle(r.want)) << r.what;
    EXPECT_EQ(relocs[0].ulValue, start) << r.what;
    EXPECT_EQ(state()->ulGroupDirty, 0u) << r.what;
  }
  EXPECT_EQ(hw->Instanced.alStepRate[1], 3) << "the instanced program keeps its two hardware rates";
  // A fresh buffer gets the start of the same program again.
  hw->ulInstancing = 0, ctx->ulFlags = 0;
  Packets();
  vHwl8EmitTargetAndProgramBases(ctx.get(), state());
  const std::vector<std::vector<ULONG>> bases = regs();
  ASSERT_EQ(bases.size(), 1u);
  // One value follows the register offset: this path repeats the program start but neither the ALU
  // stream word nor the step rates.
  EXPECT_EQ(bases[0], (std::vector<ULONG>{553, static_cast<ULONG>(hw->Plain.Mem.Alloc.ullGpuAddr >> 8)}));
  cb->ulRelocMode = mode, cb->ulRelocCount = count, cb->pRelocCur = cur;
  // The real handles must return before the tessellation block is freed and the declaration
  // destroyed below.
  for (ULONG k = 0; k < 3; ++k) programs[k]->Mem.Alloc.hMem = kept[k];
  // A program without code writes nothing: the draw path drops such draws.
  vHwFreeMemBlock(&hw->Tess.Mem, device.get(), 0);
  ctx->ulFlags = CTX_FLAG_TESSELLATION;
  state()->ulGroupDirty = 0x800;
  vHwl8EmitDirtyGroups(ctx.get(), state());
  vHwl8EmitTargetAndProgramBases(ctx.get(), state());
  EXPECT_TRUE(regs().empty());
  ctx->ulFlags = 0;
  ctx->Vs.pCurrentDecl = state()->pDrawDecl = nullptr;
  EXPECT_EQ(dHwl8VertexDeclDestroy(ctx.get(), decl.o()), S_OK);
}

TEST_F(Hwl8VertexInput, LinearFogLimitsStartToEnd) {
  // The start lies past the end on purpose. It is limited to the end, 10, which leaves a range of
  // zero, and the scale becomes the finite 2^24 instead of a division by zero.
  Rs(RS_FOGTABLEMODE, 3);
  Rs(RS_FOGSTART, Bits(50.0f));
  Rs(RS_FOGEND, Bits(10.0f));
  Rs(RS_FOGDENSITY, Bits(0.25f));
  vHwl8FillFogParams(ctx.get(), state());
  const FLOAT* f = state()->afFogConsts;
  EXPECT_EQ(f[0], 10.0f);
  EXPECT_EQ(f[1], 16777216.0f);
  EXPECT_EQ(f[2], 0.25f);
  EXPECT_EQ(Bits(f[3]), 0x3FB8AA3Bu);
  Rs(RS_FOGSTART, Bits(6.0f));
  vHwl8FillFogParams(ctx.get(), state());
  // With the start at 6 the range is 10 - 6 = 4, and the scale is its reciprocal, 0.25.
  EXPECT_EQ(f[1], 0.25f);
}

TEST_F(Hwl8VertexInput, FixedFogOnlyBelowPixelShaderThree) {
  Ps ps;
  state()->pCurrentPs = ps.o();
  Rs(RS_FOGENABLE, 1);
  Rs(RS_FOGCOLOR, 0x00FF8000);
  ctx->bUnitDepthRange = 1;
  struct Case {
    // The low half of the version token is the shader model: 0x0200 is 2.0 and 0x0300 is 3.0.
    ULONG version, control, input;
  } cases[] = {{0xFFFF0200, 1, 1}, {0xFFFF0300, 0, 0}};
  for (const Case& c : cases) {
    ps.o()->ulVersion = c.version;
    vHwl8EmitFog(ctx.get(), state());
    const auto all = Packets();
    // Model 3.0 gets the same three packets with zeros in the two registers, so a fog setting left
    // by an earlier draw does not stay in force.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].payload, (std::vector<ULONG>{0x1B7, c.control})) << std::hex << c.version;
    EXPECT_EQ(all[1].payload, (std::vector<ULONG>{0x1B6, c.input})) << std::hex << c.version;
    EXPECT_EQ(all[2].opcode, PKT3_SET_ALU_CONST);
    EXPECT_EQ(all[2].payload[0], 0x380u);
    // After the offset come groups of four floats, so payload 5 to 8 is the second constant, the
    // colour. 0x00FF8000 gives red 255/255 and green 128/255. The fourth component is 1 although
    // the colour's top byte is 0.
    EXPECT_EQ(all[2].payload[5], Bits(1.0f)) << "red";
    EXPECT_EQ(all[2].payload[6], Bits(128.0f / 255.0f)) << "green";
    EXPECT_EQ(all[2].payload[8], Bits(1.0f));
  }
  state()->pCurrentPs = nullptr;
}

}  // namespace

void vHwl8EmitVertexFloatConsts(D3dContext* context, HwlContextState* state);

namespace {
using namespace hwl8test;

TEST_F(Hwl8VertexInput, AClassChangeSendsEveryVertexConstantOnce) {
  std::vector<ULONG> consts(256 * 4);
  // Each dword holds its own index, so a gap, a repeat or a swap anywhere in the upload shows in
  // the comparison.
  for (ULONG i = 0; i < consts.size(); ++i) consts[i] = i;
  ctx->Consts.paulVertexFloat = reinterpret_cast<const ULONG(*)[4]>(consts.data());
  ctx->Consts.ulVertexFloatCount = 256;
  // With no dirty range recorded, the restart flag is the only reason to send anything.
  ctx->Consts.ulVertexRangeCount = 0;
  state()->pBoundVertexProgram = nullptr;
  state()->bConstantsRestart = 1;
  vHwl8EmitVertexFloatConsts(ctx.get(), state());
  std::vector<ULONG> written;
  ULONG first = ~0u;
  for (const sim::Packet3& p : Packets()) {
    ASSERT_EQ(p.opcode, PKT3_SET_ALU_CONST);
    if (first == ~0u) first = p.payload[0];
    // The upload may be split over several packets, so their payloads are joined without the
    // leading offsets and compared as one array.
    written.insert(written.end(), p.payload.begin() + 1, p.payload.end());
  }
  EXPECT_EQ(first, 1024u);
  EXPECT_EQ(written, consts);
  EXPECT_EQ(state()->bConstantsRestart, 0u);
  vHwl8EmitVertexFloatConsts(ctx.get(), state());
  EXPECT_TRUE(Packets().empty()) << "no restart and no dirty range: nothing";
  ctx->Consts.paulVertexFloat = nullptr;
}

}  // namespace

void vHwl8EmitIndexRange(D3dContext* context, HwlContextState* state);
void vHwl8EmitVertexBoolConsts(D3dContext* context, HwlContextState* state);
void vHwl8EmitPixelBoolConsts(D3dContext* context, HwlContextState* state);

namespace {
using namespace hwl8test;

TEST_F(Hwl8VertexInput, IndexRangeAddsTheBaseVertex) {
  ctx->ulMinVertexIndex = 3;
  ctx->ulMaxVertexIndex = 40;
  ctx->lBaseVertex = 100;
  vHwl8EmitIndexRange(ctx.get(), state());
  std::vector<std::vector<ULONG>> regs;
  for (const sim::Packet3& p : Packets()) regs.push_back(p.payload);
  // The base shifts both limits, 40 + 100 = 140 and 3 + 100 = 103, and is also written unchanged
  // to the third register.
  EXPECT_EQ(regs, (std::vector<std::vector<ULONG>>{{0x100, 140}, {0x101, 103}, {0x102, 100}}));
  ctx->lBaseVertex = 0;
}

TEST_F(Hwl8VertexInput, BooleanConstantsCarryBothWords) {
  // Word 0 holds the pixel constants and word 1 the vertex constants. This earlier pixel bit must
  // go out unchanged beside the vertex word.
  state()->aulBoolConst[0] = 0x8;
  // A nonzero value of whatever size sets one bit, so the 7 in constant 2 counts as true: bits 0
  // and 2 make 0x5.
  ctx->aulVertexBool[0] = 1, ctx->aulVertexBool[2] = 7, ctx->aulVertexBool[5] = 1;
  ctx->ulVertexBoolCount = 3;  // constant 5 is past the count
  vHwl8EmitVertexBoolConsts(ctx.get(), state());
  auto all = Packets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].opcode, PKT3_SET_BOOL_CONST);
  EXPECT_EQ(std::vector<ULONG>(all[0].payload.begin() + 1, all[0].payload.end()), (std::vector<ULONG>{0x8, 0x5}));

  ctx->ulPixelBoolRangeCount = 0;
  vHwl8EmitPixelBoolConsts(ctx.get(), state());
  EXPECT_TRUE(Packets().empty()) << "an empty range list writes nothing";

  // Constant 3 is now false and must clear the 0x8 already in the word. Constants 4 and 15 add
  // 0x10 and 0x8000, giving 0x8010.
  ctx->aulPixelBool[3] = 0, ctx->aulPixelBool[4] = 1, ctx->aulPixelBool[15] = 1;
  ctx->ausPixelBoolRange[0][0] = 3, ctx->ausPixelBoolRange[0][1] = 2;
  ctx->ausPixelBoolRange[1][0] = 15, ctx->ausPixelBoolRange[1][1] = 9;  // cut at constant 15
  ctx->ulPixelBoolRangeCount = 2;
  vHwl8EmitPixelBoolConsts(ctx.get(), state());
  all = Packets();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::vector<ULONG>(all[0].payload.begin() + 1, all[0].payload.end()),
            (std::vector<ULONG>{0x8010, 0x5}));
  // The ranges are consumed by the emission, so the same constants are not sent again.
  EXPECT_EQ(ctx->ulPixelBoolRangeCount, 0u);
}

TEST_F(Hwl8VertexInput, WrapBitsGoToTextureCoordinateInputsOnly) {
  Hwl8Program program{};
  // In these words the low four bits tell the kind of input, the index starts at bit 4, and the
  // wrap bits occupy 13 to 16.
  ULONG* w = program.Info.aulInputControl;
  w[0] = 0x05 | 0x3u << 4 | 0xFu << 13;  // texcoord 3, stale wrap bits
  w[1] = 0x0A | 0x3u << 4 | 0xFu << 13;  // colour 3: its stale bits are cleared only
  w[2] = 0x05 | 0x1u << 4 | 1u << 17;    // texcoord 1; bit 17 is kept
  w[3] = 254;
  state()->pBoundPixelProgram = &program;
  ctx->aulWrap[3] = 0x15, ctx->aulWrap[1] = 0x2;  // only the low four bits are wrap bits
  // The mask has one bit per texture coordinate: 0xA selects 1 and 3, the two given wrap values
  // above.
  state()->ulWrapMask = 0xA;
  state()->ulGroupDirty = 0;
  vHwl8ApplyWrapToInterp(ctx.get(), state());
  EXPECT_EQ(w[0], 0x35u | 0x5u << 13);
  EXPECT_EQ(w[1], 0x3Au);
  EXPECT_EQ(w[2], 0x15u | 1u << 17 | 0x2u << 13);
  EXPECT_EQ(w[3], 254u);
  EXPECT_EQ(state()->ulGroupDirty, 0x40u) << "the input controls go out again";

  EXPECT_EQ(program.ulWrapWord, 0xAu) << "the program remembers the mask it carries";

  // The state no longer wraps, but the program still carries mask 0xA, so its words must be
  // cleaned and sent again.
  state()->ulWrapMask = 0;
  state()->ulGroupDirty = 0;
  vHwl8ApplyWrapToInterp(ctx.get(), state());
  EXPECT_EQ(w[0], 0x35u) << "no wrap: the bits are cleared";
  EXPECT_EQ(w[2], 0x15u | 1u << 17);
  EXPECT_EQ(program.ulWrapWord, 0u);
  EXPECT_EQ(state()->ulGroupDirty, 0x40u);

  // Neither the program nor the state wraps: nothing to apply, nothing to write again.
  w[0] |= 0x1u << 13;
  state()->ulGroupDirty = 0;
  vHwl8ApplyWrapToInterp(ctx.get(), state());
  // The bit planted by hand survives, which shows that the words were not rewritten when both
  // masks are zero.
  EXPECT_EQ(w[0], 0x35u | 0x1u << 13);
  EXPECT_EQ(state()->ulGroupDirty, 0u);
  state()->pBoundPixelProgram = nullptr;
}

}  // namespace
