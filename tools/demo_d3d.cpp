// Demonstration step: the Direct3D HAL of a device whose layer reports pixel shader 3.0 with vertex
// shader 2.0, a context created through the ContextCreate callback on command buffers of the
// simulated board, a DrawPrimitives2 stream that sets a viewport and render states, clears the target
// and draws one triangle from user-memory vertices, then a malformed stream. Prints the clear's passes
// as they reach the layer's clear slot. Prints what reached the layer's draw
// table, the fixed-function vertex program each draw ran through (its key words, IL length and the
// programs generated so far) and the decoded command buffer (the layer stand-in writes no packets).
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/cmdbuf.h"
#include "core/device_core.h"
#include "core/driver_calls.h"
#include "d3d/d3d_dp2.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_hal.h"
#include "d3d/d3d_shaders.h"
#include "demo.h"
#include "sim/command_processor.h"
#include "sim/kernel_services_accel3d.h"
#include "sim/packets.h"
#include "win/status.h"

namespace {

// DemoDeviceFromHandle hands out this pointer whatever handle it is given, so it has to be set
// before the HAL starts. It points into storage local to runD3d, which sets it back to null at the
// end.
DeviceRecord* g_device = nullptr;
ULONG g_draws = 0;
// Counts only draws made while the generation counter stands at 1. If the second draw generated
// another program, the counter would read 2 and this would stay at 1, so a total of 2 shows that
// the first program was reused.
ULONG g_fixedDraws = 0;
ULONG g_clearPasses = 0;

extern "C" HRESULT APIENTRY DemoGetCaps(DeviceRecord*, HwlD3dCapsRequest* r) {
  r->Caps.PixelShaderVersion = 0xFFFF0300;
  r->Caps.VertexShaderVersion = 0xFFFE0200;
  r->Caps.MaxPixelShader30InstructionSlots = 512;
  r->Caps.MaxTextureWidth = r->Caps.MaxTextureHeight = 2048;
  r->ulQueryCount = 2;
  // The entries filled here must agree with the count of 2 set above.
  r->aulQueryTypes[0] = 8;
  r->aulQueryTypes[1] = 9;
  const HwlD3dFormatEntry formats[] = {{32, 0x200000, 21, 32, 0x1, 0, {}}, {32, 0x200000, 80, 16, 0x40, 0, {}}};
  // The table is copied into pool memory because the local array ends with this function. The
  // counts are set only once the copy exists, so they do not announce entries behind a null
  // pointer.
  r->Formats.pEntries = static_cast<HwlD3dFormatEntry*>(EngAllocMem(FL_ZERO_MEMORY, sizeof(formats), MakePoolTag("DZYN")));
  if (r->Formats.pEntries) {
    std::memcpy(r->Formats.pEntries, formats, sizeof(formats));
    r->Formats.ulEntryCount = r->Formats.ulCapacity = 2;
  }
  return S_OK;
}
extern "C" HRESULT APIENTRY DemoContextCreate(D3dContext*) { return S_OK; }
extern "C" DeviceRecord* APIENTRY DemoDeviceFromHandle(HANDLE) { return g_device; }
extern "C" HRESULT APIENTRY DemoDraw(D3dContext* ctx, ULONG kind, ULONG primitives, ULONG count) {
  // Only stream 0 is reported, the one stream that the demonstration binds.
  const D3dStreamRecord& s = ctx->aStreams[0];
  // The stride is kept in dwords, hence the multiplication: a 16-byte vertex is held as 4. The
  // size word is printed as bytes without scaling.
  std::printf("     draw table[%lu]: %lu primitives, %lu vertices from %lu; stream 0 stride %lu bytes at 0x%08lX,"
              " %lu bytes%s\n",
              static_cast<unsigned long>(kind), static_cast<unsigned long>(primitives),
              static_cast<unsigned long>(count), static_cast<unsigned long>(ctx->ulDrawStartVertex),
              static_cast<unsigned long>(s.ulStride * 4), static_cast<unsigned long>(s.aulFetch[FETCH_GPU_LOW]),
              static_cast<unsigned long>(s.aulFetch[FETCH_SIZE]), (s.ulFlags & STREAM_FLAG_COPY) ? " (internal copy)" : "");
  ++g_draws;
  // Without a vertex shader the draw runs through a generated fixed-function program.
  auto* program = static_cast<FfProgram*>(ctx->Vs.pCurrentProgram);
  // The key and the IL length sit in a tail that is located through the fixed-function state, so
  // that state must exist as well as a program carrying the fixed flag.
  if (program && (program->Base.ulFlags & FF_PROGRAM_FIXED) && ctx->Ff.pState) {
    const FfProgramTail* tail = pFfProgramTail(ctx->Ff.pState, program);
    std::printf("     fixed-function program: key word 0 0x%08lX, word 20 %lu, IL %lu words; programs generated %lu\n",
                static_cast<unsigned long>(tail->aulKey[FFK_FEATURES]),
                static_cast<unsigned long>(tail->aulKey[FFK_STAGES]),
                static_cast<unsigned long>(tail->ulIlWords),
                static_cast<unsigned long>(ctx->Ff.pState->ulGenerations));
    if (ctx->Ff.pState->ulGenerations == 1) ++g_fixedDraws;
  }
  return S_OK;
}
extern "C" HRESULT APIENTRY DemoClear(D3dContext*, ULONG flags, ULONG colour, FLOAT depth, ULONG stencil,
                                      const RECTL* rects, ULONG count) {
  // One pass is counted for each rectangle, not for each call, so a clear split into two
  // rectangles would upset the total checked at the end of runD3d.
  for (ULONG i = 0; i < count; ++i) {
    std::printf("     clear pass: flags 0x%lX, colour 0x%08lX, depth %.2f, stencil %lu, rectangle (%ld, %ld)-(%ld, %ld)\n",
                static_cast<unsigned long>(flags), static_cast<unsigned long>(colour), static_cast<double>(depth),
                static_cast<unsigned long>(stencil), static_cast<long>(rects[i].left), static_cast<long>(rects[i].top),
                static_cast<long>(rects[i].right), static_cast<long>(rects[i].bottom));
    ++g_clearPasses;
  }
  return S_OK;
}
// Every slot holds the same function, so whichever entry the front end picks, the draw is counted,
// and the printed kind tells which one it was.
const PFN_D3D_DRAW g_table[D3D_DRAW_ENTRIES] = {DemoDraw, DemoDraw, DemoDraw, DemoDraw, DemoDraw, DemoDraw,
                                                DemoDraw, DemoDraw, DemoDraw, DemoDraw, DemoDraw, DemoDraw};
// The layer's state check installs its draw table, as the family layer's does.
extern "C" HRESULT APIENTRY DemoValidate(D3dContext* ctx, ULONG full) {
  std::printf("     state check (full %lu): dirty A 0x%08lX, B 0x%08lX\n", static_cast<unsigned long>(full),
              static_cast<unsigned long>(ctx->ulDirtyA), static_cast<unsigned long>(ctx->ulDirtyB));
  // The dirty words are printed before they are cleared below, so each line shows what had changed
  // since the previous check.
  ctx->pDrawTable = g_table;
  ctx->ulDirtyA = ctx->ulDirtyB = 0;
  return S_OK;
}
ULONG APIENTRY DemoKernelServices(HANDLE, PVOID table, ULONG id) { return sim::ulAnswerAccel3dKernelServices(table, id); }

// The used length is the buffer's size minus what is left: 1024 dwords with 1000 left gives 24 to
// decode. Without storage the length is forced to 0, so the decoder gets no dwords to read.
void printCommandBuffer(const CmdBuf* cb) {
  const size_t used = cb->Desc.pulStorage ? cb->Desc.ulSizeDwords - cb->ulLeft : 0;
  sim::DecodedStream decoded = sim::DecodePackets(cb->Desc.pulStorage, used);
  std::printf("   command buffer of fence 0x%05lX: %zu dwords, %zu packets\n", static_cast<unsigned long>(cb->ulFence),
              used, decoded.packets.size());
  for (const sim::Packet3& p : decoded.packets) std::printf("     %s\n", sim::DescribePacket(p).c_str());
}

void put(std::vector<BYTE>& s, const void* p, size_t n) {
  const BYTE* b = static_cast<const BYTE*>(p);
  s.insert(s.end(), b, b + n);
}
// Writes the header that precedes each command's data. The count goes in as given and is not
// checked against the data that follows, which is how the malformed stream can be built.
void command(std::vector<BYTE>& s, BYTE op, WORD count) {
  Dp2Command c{op, 0, count};
  put(s, &c, sizeof(c));
}
// Each argument is appended at the size of its own type, in argument order and without padding.
// The callers therefore spell the types out: ULONG{0} adds four bytes and WORD{0} adds two.
template <typename... W>
void words(std::vector<BYTE>& s, W... w) {
  (put(s, &w, sizeof(w)), ...);
}

// Wraps the bytes in a surface, passes them to dD3dDrawPrimitives2 and returns the result found in
// the data block. The surface and its records live only for this call.
HRESULT runStream(D3dContext* ctx, const char* name, const std::vector<BYTE>& stream, ULONG vertices,
                  PVOID userVertices = nullptr) {
  // The 64 bytes in front must match dwCommandOffset below, since the handler is to find the first
  // command there.
  std::vector<BYTE> surface(64 + stream.size());
  std::memcpy(surface.data() + 64, stream.data(), stream.size());
  DD_SURFACE_GLOBAL global{};
  global.fpVidMem = reinterpret_cast<ULONG_PTR>(surface.data());
  global.lPitch = static_cast<LONG>(surface.size());
  DD_SURFACE_LOCAL local{};
  local.lpGbl = &global;
  DrawPrimitives2Data data{};
  data.dwhContext = reinterpret_cast<ULONG_PTR>(ctx);
  data.lpDDCommands = &local;
  data.dwCommandOffset = 64;
  data.dwCommandLength = static_cast<DWORD>(stream.size());
  data.dwVertexLength = vertices;
  // The flag and the pointer are set together, so a null pointer also means that no user vertices
  // are announced.
  data.dwFlags = userVertices ? DP2_FLAG_USER_VERTICES : 0;
  data.lpVertices = userVertices;
  std::printf("   %s stream: %zu bytes at offset 64, %lu vertices\n", name, stream.size(),
              static_cast<unsigned long>(vertices));
  dD3dDrawPrimitives2(&data);
  std::printf("   -> result 0x%08lX, error offset %lu\n", static_cast<unsigned long>(data.ddrval),
              static_cast<unsigned long>(data.dwErrorOffset));
  return data.ddrval;
}

// Replaces the global call table and device lock with its own, runs a good and a malformed stream
// through one context, and puts the globals back. It returns 0 only if all the checks near the end
// hold.
int runD3d(const demo::Options&) {
  DriverCallsTable savedCalls = DriverCalls;
  DeviceLock* savedLock = DeviceLockPointer;
  DeviceLock lock{};
  // Nothing global has changed yet, so this early return has nothing to restore.
  if (!vDxLockInitLocal(&lock)) return 1;
  DeviceLockPointer = &lock;
  // Clearing the whole table leaves only the two calls set below non-null.
  std::memset(&DriverCalls, 0, sizeof(DriverCalls));
  DriverCalls.pfnDeviceFromHandle = DemoDeviceFromHandle;
  DriverCalls.pfnKernelServices = DemoKernelServices;
  sim::CommandProcessor processor;
  // Declared after the processor it is built on, so it is destroyed first.
  sim::KernelServicesAccel3d services(processor);

  // The vector zero-fills its bytes, so every slot of the record that is not set below stays null.
  std::vector<BYTE> deviceBytes(sizeof(DeviceRecord));
  g_device = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
  std::vector<ULONG> settings(SET_CommonWords);
  SettingsInputs inputs{};
  vSettingsDefaults(settings.data(), &inputs);
  g_device->pSettings = reinterpret_cast<HwlSettings*>(settings.data());
  // The casts to the common slot type switch off signature checking, so these four functions must
  // be kept in step with the slots' real signatures by hand.
  g_device->Hwl.pfnGetD3dCaps = reinterpret_cast<HwlOp>(&DemoGetCaps);
  g_device->Hwl.pfnContextCreate = reinterpret_cast<HwlOp>(&DemoContextCreate);
  g_device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&DemoValidate);
  g_device->Hwl.pfnClear = reinterpret_cast<HwlOp>(&DemoClear);
  g_device->hDev2DServices = reinterpret_cast<HANDLE>(0x2D00);
  g_device->ulGpuCount = 1;
  const bool buffers = bKernelServicesQuery(g_device);
  if (buffers) vCmdBufInit(g_device);
  DD_HALINFO hal{};
  // Stays 1 when HAL start-up or context creation fails, because only the checks after both
  // streams can set it to 0.
  int status = 1;
  if (dD3dHalInit(g_device, &hal) == S_OK) {
    const D3dDeviceData& d = g_device->D3d;
    std::printf("   HAL: pixel shader 0x%08lX, vertex shader 0x%08lX, 3.0 pixel slots %lu\n",
                static_cast<unsigned long>(d.Caps.PixelShaderVersion),
                static_cast<unsigned long>(d.Caps.VertexShaderVersion),
                static_cast<unsigned long>(d.Caps.MaxPixelShader30InstructionSlots));
    std::printf("   HAL: %lu texture formats, %lu depth formats, %lu query types, callbacks record %lu bytes\n",
                static_cast<unsigned long>(d.ulTexFormatCount), static_cast<unsigned long>(d.ulZFormatCount),
                static_cast<unsigned long>(d.ulListCCount), static_cast<unsigned long>(d.Callbacks.dwSize));
    SurfRecord target{};
    target.ulHandle = 1;
    target.ulWidth = 1024;
    target.ulHeight = 768;
    DD_SURFACE_GLOBAL targetGlobal{};
    // The render target is reached from the local surface through its global part and then this
    // reserved field, which carries the address of the driver's own record.
    targetGlobal.dwReserved1 = reinterpret_cast<ULONG_PTR>(&target);
    DD_SURFACE_LOCAL targetLocal{};
    targetLocal.lpGbl = &targetGlobal;
    DD_DIRECTDRAW_GLOBAL ddGlobal{reinterpret_cast<PVOID>(0x2D00), 0, 0};
    DD_DIRECTDRAW_LOCAL ddLocal{&ddGlobal, 0};
    // The result starts as E_FAIL, so a callback that writes none is reported as a failure.
    ContextCreateData create{&ddLocal, &targetLocal, nullptr, 1, 5, E_FAIL};
    d.Callbacks.ContextCreate(&create);
    auto* ctx = reinterpret_cast<D3dContext*>(create.dwhContext);
    std::printf("   ContextCreate -> result 0x%08lX, context %s, viewport %lux%lu\n",
                static_cast<unsigned long>(create.ddrval), ctx ? "made" : "none",
                ctx ? static_cast<unsigned long>(ctx->Viewport.ulWidth) : 0ul,
                ctx ? static_cast<unsigned long>(ctx->Viewport.ulHeight) : 0ul);
    if (ctx) {
      // Three vertices {x, y, z, diffuse} in the application's memory.
      struct Vertex {
        // The layout has to match vertex format 0x42: three floats take 12 bytes and the colour 4,
        // which makes the 16-byte stride given to stream 0.
        FLOAT x, y, z;
        ULONG diffuse;
      };
      static const Vertex triangle[3] = {{0.0f, 0.0f, 0.5f, 0xFFFF0000}, {512.0f, 0.0f, 0.5f, 0xFF00FF00},
                                         {0.0f, 384.0f, 0.5f, 0xFF0000FF}};
      std::vector<BYTE> good;
      command(good, 47, 1);
      words(good, ULONG{0x42});  // vertex format: position and diffuse colour
      command(good, 28, 1);
      // The viewport is smaller than the 1024x768 target, so the size printed after the streams
      // shows that this command took effect.
      words(good, ULONG{0}, ULONG{0}, ULONG{512}, ULONG{384});
      // The count of 2 stands for two pairs of state number and value.
      command(good, 8, 2);
      words(good, ULONG{7}, ULONG{1}, ULONG{14}, ULONG{1});  // z enable, z write
      // Clear colour target 0 within the viewport: one rectangle reaching past it is clamped to it.
      command(good, 42, 1);
      words(good, ULONG{8 | 1}, ULONG{0xFF202040}, 1.0f, ULONG{0});
      // With the viewport at 512x384, clamping turns this rectangle into (256, 192)-(512, 384).
      words(good, LONG{256}, LONG{192}, LONG{1024}, LONG{768});
      command(good, 50, 1);
      words(good, ULONG{0}, ULONG{sizeof(Vertex)});  // stream 0 reads the user-memory vertices
      command(good, 52, 1);
      // The words are the primitive type (4 is a triangle list), the first vertex and the
      // primitive count.
      words(good, ULONG{4}, ULONG{0}, ULONG{1});  // one triangle from vertex 0
      // The copy keeps all the valid commands ahead of the faulty one, so the second stream also
      // clears and draws once before it is refused. That is why the totals expected below are 2.
      std::vector<BYTE> bad = good;
      // Eleven triangles from vertex 0 need 33 vertices, while runStream announces only 3.
      command(bad, 18, 11);
      words(bad, WORD{0});  // 33 vertices of 3
      const HRESULT first = runStream(ctx, "good", good, 3, const_cast<Vertex*>(triangle));
      // Printed before the second stream runs, so the packets shown come from context creation and
      // the good stream alone.
      if (ctx->pCmdBuf) printCommandBuffer(ctx->pCmdBuf);
      const HRESULT second = runStream(ctx, "malformed", bad, 3, const_cast<Vertex*>(triangle));
      std::printf("   viewport now %lux%lu; %lu draws\n", static_cast<unsigned long>(ctx->Viewport.ulWidth),
                  static_cast<unsigned long>(ctx->Viewport.ulHeight), static_cast<unsigned long>(g_draws));
      ContextDestroyData destroy{reinterpret_cast<ULONG_PTR>(ctx), E_FAIL};
      d.Callbacks.ContextDestroy(&destroy);
      std::printf("   ContextDestroy -> result 0x%08lX\n", static_cast<unsigned long>(destroy.ddrval));
      std::printf("   both draws used the program generated by the first: %s\n", g_fixedDraws == 2 ? "yes" : "no");
      std::printf("   clear passes: %lu (one per stream)\n", static_cast<unsigned long>(g_clearPasses));
      // The malformed stream has to fail with exactly this code; success or another error fails
      // the step.
      status = first == S_OK && second == D3DERR_COMMAND_UNPARSED && destroy.ddrval == S_OK && g_draws == 2 &&
                       g_fixedDraws == 2 && g_clearPasses == 2
                   ? 0
                   : 1;
    }
  }
  // Shutdown runs in the reverse order of setup while g_device, the call table and the lock are
  // still in place. The command buffers are torn down only if they were initialised.
  vD3dHalExit(g_device);
  if (buffers) vCmdBufTeardown(g_device);
  DriverCalls = savedCalls;
  // The global pointer is moved off the local lock before that lock is freed.
  DeviceLockPointer = savedLock;
  vDxLockFreeLocal(&lock);
  g_device = nullptr;
  return status;
}

}  // namespace

DEMO_STEP(120, "d3d", runD3d);
