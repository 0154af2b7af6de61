// Demonstration step: the software vertex engine in direct mode on the simulated family-8 board, through
// the loaded image: the main road with "SoftVAPEnable" 2 creates the declaration and the vertex shaders
// from DrawPrimitives2 streams (a shader writing only oPos among them), binds a real vertex buffer
// (CreateSurfaceEx, op 49) and draws an indexed triangle list; the engine runs the shader on the CPU,
// and the chip layer's draws of what it wrote are printed as the command processor consumed them.
// Then the chip layer's entries as recorders on a family-8 device record: a two-triangle list with one
// triangle crossing the near plane (an indexed draw from the engine's output buffer and the clipped
// triangle as a fan), and copy mode as the family-8 layer sets it ("SoftVAPEnable" 0xC, "SoftVAPLbBits"
// 658616): with the GPU held behind (its fence a lag back still pending), an indexed triangle list is
// reduced on the CPU and the chip layer draws the application's own vertices with the triangles kept.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/settings.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_shaders.h"
#include "demo.h"
#include "eng/eng_test.h"
#include "sim/chip_draw_recorder.h"
#include "sim/main_road.h"
#include "sim/registers.h"
#include "core/cmdbuf.h"
#include "swvertex/swv_capture.h"
#include "swvertex/swv_glue.h"

namespace {

// Any value other than kOwn and kInternal prints as instanced, so a table added to the enumeration
// would carry that label until it gets a case here.
const char* TableName(sim::ChipDrawCall::Table t) {
  return t == sim::ChipDrawCall::kOwn ? "draw table" : t == sim::ChipDrawCall::kInternal ? "internal draw" : "instanced";
}

// The GPU is held: every fence query answers pending.
ULONG APIENTRY FenceHeld(HANDLE, ULONG, ULONG, ULONG, ULONG) { return KS_FENCE_PENDING; }

// Copy mode on its own context: 0 when the reduced list kept exactly the triangles inside the view.
int runCopyMode(DeviceRecord* device, HwlSettings* settings) {
  // Four packed floats, 16 bytes; the stream stride below is derived from this size, so a field
  // added here changes what the engine fetches.
  struct Vertex {
    float x, y, z, w;
  };
  constexpr WORD kTriangles = 12;
  std::vector<Vertex> vertices;
  std::vector<WORD> list;
  DWORD inside = 0;
  // Triangles 2, 5, 8 and 11 go outside, which leaves 8 of the 12 for the reduced list.
  for (WORD t = 0; t < kTriangles; ++t) {
    // Every third triangle lies wholly beyond the left plane.
    const bool outside = t % 3 == 2;
    // With w at 1 the view spans x from -1 to 1. An outside triangle covers -3 to -2.7, so all its
    // corners fail the same plane. The last inside one, t = 10, starts at 0 and ends at 0.3, so no
    // triangle straddles an edge and the expected count is exact.
    const float x = outside ? -3.0f : -0.5f + 0.05f * t;
    vertices.insert(vertices.end(), {{x, -0.5f, 0.5f, 1}, {x + 0.3f, -0.5f, 0.5f, 1}, {x, 0.5f, 0.5f, 1}});
    // No vertex is shared between triangles. The first gets indices 0, 2, 1 and the second 3, 5,
    // 4, so the list runs in a different order from the vertices themselves.
    list.insert(list.end(), {static_cast<WORD>(3 * t), static_cast<WORD>(3 * t + 2), static_cast<WORD>(3 * t + 1)});
    // This is the expected result, counted while building, and the recorded draw's primitive count
    // is compared with it at the end.
    inside += outside ? 0 : 1;
  }
  const ULONG tokens[] = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000,
                          0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};
  sim::ChipDrawRecorder rec;
  std::vector<BufRecord*> drawnFrom;
  std::vector<WORD> drawnIndices;
  // The context is inspected during the chip-layer call because the engine gives it back before
  // the draw returns; afterwards the buffers the draw really used could no longer be seen.
  rec.observer = [&](D3dContext* c, sim::ChipDrawCall& call) {
    drawnFrom.push_back(c->aStreams[0].pBuffer);
    if (c->Index.pBuffer && c->Index.pBuffer->pvCpu) {
      // The index offset is in bytes while the pointer steps in 16-bit words, hence the halving:
      // an offset of 12 starts at word 6.
      const auto* w = static_cast<const WORD*>(c->Index.pBuffer->pvCpu) + c->Index.ulOffset / 2;
      call.indexWords.assign(w, w + call.count);
    }
  };
  // These go into the caller's settings record before this function's context is initialised. The
  // direct-mode context has been destroyed by then and never ran with them.
  settings->aulWord[SET_SoftVAPMaxSizeOfVBCopies] = 0x1e00000;
  settings->aulWord[SET_SoftVAPVBChunkCopySize] = 0x10000;
  // A fence ten submissions back (the lag the load-balancing bits give) has not retired.
  device->KernelServices.slot(14) = reinterpret_cast<ULONG_PTR>(&FenceHeld);
  // The low half holds 30, and ten back from that is slot 20, the entry filled below. The 1 in the
  // upper half equals the generation stored in that slot. Changing the counter means moving the
  // slot with it.
  device->ulFenceCounter = 1u << 16 | 30;
  FenceEntry& f = device->aFences[20];
  f = {};
  f.ulGeneration = 1;
  f.ulGpuMask = 1;
  f.aullStamp[0] = 77;

  // The zeroed allocation gives every field not set below a null or zero start. No constructor
  // runs, so the context is released with free after the engine has let go of it.
  auto* ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
  static ULONG floats[256][4];
  ctx->pDevice = device;
  ctx->Consts.paulVertexFloat = floats;
  // A zeroed entry is not the wanted start state here: the second member has to be -1.
  for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
  // Both tables lead to the recorder, so a draw passed on through either one is logged instead of
  // reaching a chip.
  ctx->pDrawTable = rec.ownTable();
  ctx->pSysIndexDrawTable = rec.ownTable();
  ctx->Viewport = {0, 0, 640, 480, 0.0f, 1.0f};
  ctx->Settings.ulSoftVapEnable = 0xC;
  ctx->Settings.ulSoftVapLbBits = 658616;
  // Failure is the starting value, so a processor without the engine also returns 1.
  int status = 1;
  // A zero return is not enough on its own, because the pipeline pointer is dereferenced right
  // after; both have to hold.
  if (dSwvContextInit(ctx) == 0 && ctx->pSwvPipeline) {
    auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
    VsDeclObject decl{};
    decl.ulElementCount = 1;
    decl.aElements[0] = {0, 0, 3, 0, 0, 0};
    VsObject vs{};
    // The first token doubles as the shader's version, so the two cannot disagree.
    vs.ulVersion = tokens[0];
    vs.pulTokens = const_cast<ULONG*>(tokens);
    // The length is in bytes, not tokens: 32 for the eight tokens.
    vs.ulTokenBytes = sizeof tokens;
    vs.aInputs[0].ulWord = VS_IO_USED;
    vs.ulInputCount = 1;
    dSwvCreateDeclaration(ctx, &decl);
    dSwvCreateVertexShader(ctx, &vs);
    // Entry 0 stays null and the shader sits in entry 1, matching the effective handle of 1 set
    // below. The array and the objects it points to are locals, so they must outlive every draw
    // made with them.
    PVOID shaders[2] = {nullptr, &vs};
    ctx->Vs.Shaders = {shaders, sizeof(PVOID), 2};
    ctx->Vs.ulEffectiveHandle = 1;
    ctx->Vs.pCurrentDecl = &decl;
    BufRecord vb{};
    vb.ulPlacement = 1;  // the GPU's memory: the CPU sees the front end's shadow
    // pvCpu stays null, so the shadow is the only CPU address this buffer offers. It points into
    // the vector, which must not grow from here on.
    vb.pbShadow = reinterpret_cast<BYTE*>(vertices.data());
    vb.ulFlags = BUF_FLAG_SHADOW_COMPLETE;
    vb.ulSize = static_cast<ULONG>(vertices.size() * sizeof(Vertex));
    ctx->aStreams[0].pBuffer = &vb;
    // Stream strides count 4-byte units, so 16 bytes become 4, whereas the index stride below is
    // given in bytes.
    ctx->aStreams[0].ulStride = sizeof(Vertex) / 4;
    ctx->aStreams[0].ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
    ctx->ulStreamsUsed = 1;
    BufRecord ib{};
    ib.ulPlacement = BUF_PLACEMENT_USER;
    ib.pvCpu = list.data();
    ib.ulSize = static_cast<ULONG>(2 * list.size());
    ctx->Index.pBuffer = &ib;
    ctx->Index.ulStride = 2;
    ctx->ulDrawSources = DRAW_SOURCE_INDEX_GPU;
    // The limit is the vertex count, 36, one past the highest index in the list, 35.
    ctx->ulMaxVertexIndex = static_cast<ULONG>(vertices.size());
    // The viewport was written straight into the context, so its dirty bit has to be raised by
    // hand.
    ctx->ulDirtyA = DIRTY_A_VIEWPORT;
    vSwvContextMakeCurrent(ctx);
    // The lag is sampled before the capture, so the printed answer describes the state in which
    // the draw is decided.
    const bool behind = bSwvGpuBehind(ctx) != FALSE;
    std::printf("   copy mode, SoftVAPEnable 0xC, SoftVAPLbBits 658616: lag limit %lu, GPU held behind: %s\n",
                static_cast<unsigned long>(p->lb.ulLagLimit), behind ? "yes" : "no");
    // Capture, set-up and draw must run in this order, and each is skipped once an earlier one has
    // failed. The 0 is the draw-table entry, used again as the index when the draw is made; 36 is
    // three indices for each of 12 triangles.
    HRESULT hr = dSwvCaptureDraw(ctx, 0, kTriangles, 3 * kTriangles);
    if (hr == 0) hr = dSwvSetupDraw(ctx);
    // This has to be read between set-up and draw, because the draw puts the application's table
    // back.
    const bool hooked = ctx->pDrawTable == SwvDrawTable2;
    // The call goes through the context's table rather than the recorder's, so the hook installed
    // by set-up runs first and then calls the recorder.
    if (hr == 0) hr = ctx->pDrawTable[0](ctx, 0, kTriangles, 3 * kTriangles);
    // Exactly one chip-layer call is expected. None or several leave the pointer null, which fails
    // the step below without reading the log.
    const sim::ChipDrawCall* call = rec.log().size() == 1 ? &rec.log()[0] : nullptr;
    std::printf("   indexed triangle list of %u triangles: copy-mode table %s, the reduced list kept %lu triangles\n",
                static_cast<unsigned>(kTriangles), hooked ? "hooked" : "not hooked",
                static_cast<unsigned long>(p->ulPrimitivesWritten));
    if (call)
      std::printf("     draw table[%lu]: %lu primitives, %lu indices, from %s\n", static_cast<unsigned long>(call->entry),
                  static_cast<unsigned long>(call->primitives), static_cast<unsigned long>(call->count),
                  drawnFrom[0] == &vb ? "the application's vertex buffer" : "another buffer");
    // Copy mode swaps the index buffer for the reduced list, so the index binding is checked here
    // along with the table.
    const bool back = ctx->pDrawTable == rec.ownTable() && ctx->Index.pBuffer == &ib;
    std::printf("   context given back after the draw: %s\n", back ? "yes" : "no");
    // The test for a call stands before the two conditions that read the call and drawnFrom, so an
    // empty log fails without being touched. The draw must show 8 primitives and still come from
    // the application's own vertex buffer.
    status = hr == 0 && behind && hooked && back && call && call->primitives == inside && drawnFrom[0] == &vb ? 0 : 1;
    dSwvDeleteVertexShader(ctx, &vs);
    dSwvDeleteDeclaration(ctx, &decl);
  } else {
    std::printf("   no software vertex engine on this processor\n");
  }
  // Teardown lies outside the branch, so it also runs when initialisation failed, and it must come
  // before the memory is freed.
  vSwvContextDestroy(ctx);
  std::free(ctx);
  // The device record belongs to the caller, so the fence hook is taken out again on both paths.
  device->KernelServices.slot(14) = 0;
  return status;
}

// Types without a name here print as other; the caller prints the number beside it, so nothing is
// lost.
const char* PrimitiveName(ULONG type) { return type == 4 ? "triangle list" : type == 17 ? "rectangle list" : "other"; }

// The board's road with the engine on: 0 when the engine drew the triangle and nothing was left held.
int runBoard() {
  sim::MainRoadOptions o;
  o.family = 8;
  o.softwareVertices = true;
  // The count before the road is the baseline, so allocations already alive under this tag are not
  // charged to it.
  const size_t live = EngTestLiveAllocations(MakePoolTag("DZYN"));
  const sim::MainRoadResult r = sim::RunMainRoad(o);
  const sim::RoadSoftwareVertices& v = r.softwareVertices;
  std::printf("   family-8 board, accel3d.so loaded, SoftVAPEnable 2: road steps");
  for (const sim::RoadStepResult& st : r.steps) std::printf(" %d %s", static_cast<int>(st.step), st.ok ? "done" : "FAILED");
  std::printf("\n   Direct3D context with a software vertex engine: %s\n", v.engine ? "yes" : "no");
  // A refused shader is only printed here; of the shaders, the result at the end depends on the
  // one that writes only oPos.
  for (const sim::RoadShader& sh : r.shaders)
    std::printf("   %s from its DrawPrimitives2 stream -> %s\n", sh.what.c_str(), sh.status ? "refused" : "created");
  std::printf("   vertex shader writing only oPos (dcl_position v0; mov oPos, v0) -> 0x%08lx\n",
              static_cast<unsigned long>(v.positionOnlyShader));
  std::printf("   indexed triangle list from the vertex buffer bound by op 49: the engine wrote %lu primitive(s), "
              "output declaration of %lu elements, %lu bytes a vertex\n",
              static_cast<unsigned long>(v.primitivesWritten), static_cast<unsigned long>(v.outputElements),
              static_cast<unsigned long>(v.outputStride));
  for (ULONG i = 0; i < v.outputVertexCount; ++i) {
    float f[4];
    // Output vertices are stored as integer words. Copying the bits of words 0 to 3 reads them as
    // floats without breaking the aliasing rules; word 4 is the colour and stays an integer.
    std::memcpy(f, v.outputVertices[i], sizeof f);
    std::printf("     output vertex %lu: position (%g, %g, %g, %g), colour 0x%08lx\n", static_cast<unsigned long>(i),
                f[0], f[1], f[2], f[3], static_cast<unsigned long>(v.outputVertices[i][4]));
  }
  std::printf("   chip-layer draws of the frame the command processor consumed: %zu\n", r.draws.size());
  bool triangle = false;
  for (const sim::RoadDraw& d : r.draws) {
    std::printf("     %s: %s (type %lu), %s indices", sim::PacketName(d.opcode), PrimitiveName(d.primitiveType),
                static_cast<unsigned long>(d.primitiveType), d.indexType ? "32-bit" : "16-bit");
    // The immediate form carries its count, its initiator, then the indices two to a word.
    if (d.opcode == 0x2E && d.indexType == 0 && d.payload.size() >= 2) {
      const ULONG n = d.payload[0];
      std::printf(":");
      // Even indices sit in the low half of a word and odd ones in the high half: for three
      // indices, 0 and 1 come from payload[2] and 2 from the low half of payload[3]. The second
      // condition stops at the end of the payload when the count claims more.
      for (ULONG k = 0; k < n && 2 + k / 2 < d.payload.size(); ++k)
        std::printf(" %lu", static_cast<unsigned long>((d.payload[2 + k / 2] >> (16 * (k & 1))) & 0xFFFF));
      // The flag stays set once found, so other draws in the same frame, before or after, do not
      // disturb the result.
      triangle |= d.primitiveType == 4 && n == 3;
    }
    std::printf("\n");
  }
  // Both counts become signed before the subtraction; with size_t, one allocation fewer than the
  // baseline would wrap to a huge number instead of giving -1.
  const long held = static_cast<long>(EngTestLiveAllocations(MakePoolTag("DZYN"))) - static_cast<long>(live);
  std::printf("   road torn down: %zu kernel allocations left by it, %ld held under the front end's tag\n",
              r.allocationsLeft, held);
  const bool done = r.Reached(sim::RoadStep::draw) && r.Reached(sim::RoadStep::submit) && r.Reached(sim::RoadStep::teardown);
  return done && v.engine && v.positionOnlyShader == 0 && v.primitivesWritten == 1 && triangle && !r.allocationsLeft &&
                 held == 0
             ? 0
             : 1;
}

// The board's result is the starting status and later parts can only set it to 1, so all parts run
// and print even after one has failed.
int runSwvertex(const demo::Options&) {
  int status = runBoard();
  std::printf("   the chip layer's entries as recorders, on a family-8 device record:\n");
  struct Vertex {
    float x, y, z, w;
  };
  // Clip-space positions: the second triangle's last vertex lies behind the near plane.
  std::vector<Vertex> vertices = {{-0.5f, -0.5f, 0.5f, 1}, {0.5f, -0.5f, 0.5f, 1}, {0, 0.5f, 0.5f, 1},
                                  {-0.5f, 0, 0.5f, 1},     {0.5f, 0, 0.5f, 1},     {0, 0.5f, -0.5f, 1}};
  const ULONG tokens[] = {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000,
                          0x00000001, 0xC00F0000, 0x90E40000, 0x0000FFFF};

  sim::ChipDrawRecorder rec;
  std::vector<BufRecord*> drawnFrom;
  // One entry is pushed for each call, whichever table it used, because the printing loop pairs
  // drawnFrom[i] with log entry i. Index words are copied only for draws from the context's own
  // table.
  rec.observer = [&](D3dContext* c, sim::ChipDrawCall& call) {
    call.indexOffset = c->Index.ulOffset;
    if (call.table == sim::ChipDrawCall::kOwn && c->Index.pBuffer && c->Index.pBuffer->pvCpu) {
      const auto* w = static_cast<const WORD*>(c->Index.pBuffer->pvCpu) + c->Index.ulOffset / 2;
      call.indexWords.assign(w, w + call.count);
    }
    drawnFrom.push_back(c->aStreams[0].pBuffer);
  };

  // The records are zero-filled byte vectors seen through a cast. They live until the function
  // returns, as runCopyMode uses the same device and settings after this context is gone.
  std::vector<BYTE> settingBytes(sizeof(HwlSettings));
  auto* settings = reinterpret_cast<HwlSettings*>(settingBytes.data());
  settings->aulWord[SET_SoftVAPDbgDis] = 32;
  std::vector<BYTE> deviceBytes(sizeof(DeviceRecord));
  auto* device = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
  device->pSettings = settings;
  device->ulFamilyCode = 8;
  device->ulCpuFeatures = 1u << 25 | 1u << 24 | 1u << 1;  // SSE2, SSE, MMX
  device->ulCpuKind = 9;
  device->D3d.Caps.MaxVertexIndex = 0xFFFFFF;
  auto* ctx = static_cast<D3dContext*>(std::calloc(1, sizeof(D3dContext)));
  static ULONG floats[256][4];
  ctx->pDevice = device;
  ctx->Consts.paulVertexFloat = floats;
  for (WorkerSetEntry& w : ctx->aWorkerSet) w = {nullptr, -1, 0};
  ctx->pDrawTable = rec.ownTable();
  ctx->Viewport = {0, 0, 640, 480, 0.0f, 1.0f};
  ctx->Settings.ulSoftVapEnable = 2;  // direct mode for shader draws
  // The chip layer's hook words as its context creation leaves them: the internal draw functions.
  PVOID hooks[SWV_HOOK_WORDS] = {};
  for (DWORD i = 0; i < 3; ++i) hooks[SWV_HOOK_FILL + i] = reinterpret_cast<PVOID>(rec.internalFunctions()[i]);
  std::memcpy(ctx->abSwvDrawWords, hooks, sizeof hooks);
  // Taken after the board's run, this baseline covers both the direct-mode context here and the
  // one in runCopyMode.
  const size_t live = EngTestLiveAllocations(MakePoolTag("DZYN"));
  if (dSwvContextInit(ctx) == 0 && ctx->pSwvPipeline) {
    auto* p = static_cast<SwvPipeline*>(ctx->pSwvPipeline);
    VsDeclObject decl{};
    decl.ulElementCount = 1;
    decl.aElements[0] = {0, 0, 3, 0, 0, 0};
    VsObject vs{};
    vs.ulVersion = tokens[0];
    vs.pulTokens = const_cast<ULONG*>(tokens);
    vs.ulTokenBytes = sizeof tokens;
    vs.aInputs[0].ulWord = VS_IO_USED;
    vs.ulInputCount = 1;
    // The two initialisers run left to right, so the declaration exists before the shader is
    // created.
    const HRESULT declared = dSwvCreateDeclaration(ctx, &decl), shaded = dSwvCreateVertexShader(ctx, &vs);
    std::printf("   family-%lu device, SoftVAPEnable 2: declaration -> %ld, vertex shader -> %ld (program serial %lu)\n",
                static_cast<unsigned long>(device->ulFamilyCode), static_cast<long>(declared),
                static_cast<long>(shaded),
                vs.pvProgramLink ? static_cast<unsigned long>(static_cast<SwvProgramLink*>(vs.pvProgramLink)->ulSerial) : 0ul);
    PVOID shaders[2] = {nullptr, &vs};
    ctx->Vs.Shaders = {shaders, sizeof(PVOID), 2};
    ctx->Vs.ulEffectiveHandle = 1;
    ctx->Vs.pCurrentDecl = &decl;
    BufRecord vb{};
    vb.ulPlacement = BUF_PLACEMENT_USER;
    vb.pvCpu = vertices.data();
    vb.ulSize = static_cast<ULONG>(vertices.size() * sizeof(Vertex));
    ctx->aStreams[0].pBuffer = &vb;
    ctx->aStreams[0].ulStride = sizeof(Vertex) / 4;
    ctx->aStreams[0].ulFlags = STREAM_FLAG_BOUND | STREAM_FLAG_USED;
    ctx->ulStreamsUsed = 1;
    ctx->ulMaxVertexIndex = 6;
    ctx->ulDirtyA = DIRTY_A_VIEWPORT;
    vSwvContextMakeCurrent(ctx);
    HRESULT hr = dSwvCaptureDraw(ctx, 2, 2, 6);
    std::printf("   capture of a triangle list (2 triangles, 6 vertices) -> %ld, taken: %s\n", static_cast<long>(hr),
                (p->flFlags & SWV_PIPE_TAKEN) ? "yes" : "no");
    if (hr == 0) hr = dSwvSetupDraw(ctx);
    std::printf("   set-up -> %ld, hooked table on the context: %s\n", static_cast<long>(hr),
                ctx->pDrawTable == SwvDrawTable1 ? "direct mode" : "none");
    // Entry 2 is the same number the capture was given; the two have to agree.
    if (hr == 0) hr = ctx->pDrawTable[2](ctx, 2, 2, 6);
    std::printf("   draw -> 0x%08lx, primitives written by the engine: %lu; chip-layer calls logged: %zu\n",
                static_cast<unsigned long>(hr), static_cast<unsigned long>(p->ulPrimitivesWritten), rec.log().size());
    for (size_t i = 0; i < rec.log().size(); ++i) {
      const sim::ChipDrawCall& c = rec.log()[i];
      std::printf("     %s[%lu]: kind %lu, %lu primitives, %lu elements, from %s", TableName(c.table),
                  static_cast<unsigned long>(c.entry), static_cast<unsigned long>(c.kind),
                  static_cast<unsigned long>(c.primitives), static_cast<unsigned long>(c.count),
                  drawnFrom[i] == p->output.pOutputVB ? "the output vertex buffer" : "the clipped polygon's vertices");
      if (!c.indexWords.empty()) {
        std::printf(", indices");
        for (WORD w : c.indexWords) std::printf(" %u", static_cast<unsigned>(w));
      }
      std::printf("\n");
    }
    // Direct mode draws from the engine's output, so stream 0 and the declaration are replaced
    // during the draw and must be back along with the table.
    const bool back = ctx->pDrawTable == rec.ownTable() && ctx->aStreams[0].pBuffer == &vb && ctx->Vs.pCurrentDecl == &decl;
    std::printf("   context given back after the draw: %s\n", back ? "yes" : "no");
    // The second triangle has two corners at z 0.5 and one at -0.5. Cutting at z = 0 halves the
    // two edges that lead to the last corner, giving new points at x -0.25 and 0.25; with the two
    // kept corners that makes a fan of four vertices.
    const bool fan = rec.log().size() == 2 && rec.log()[1].table == sim::ChipDrawCall::kInternal && rec.log()[1].count == 4;
    // The log's first entry is read only after fan has proved that there are two.
    if (!(hr == 0 && back && fan && rec.log()[0].entry == 0)) status = 1;
    dSwvDeleteVertexShader(ctx, &vs);
    dSwvDeleteDeclaration(ctx, &decl);
  } else {
    std::printf("   no software vertex engine on this processor\n");
    status = 1;
  }
  vSwvContextDestroy(ctx);
  std::free(ctx);
  if (runCopyMode(device, settings)) status = 1;
  std::printf("   context destroyed; kernel allocations held: %ld\n",
              static_cast<long>(EngTestLiveAllocations(MakePoolTag("DZYN"))) - static_cast<long>(live));
  return status;
}

}  // namespace

DEMO_STEP(125, "swvertex", runSwvertex);
