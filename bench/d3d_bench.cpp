// dDp2Parse over 10,000 small state commands (render states, every tenth a viewport) with recording
// op entries, beside a plain loop that walks the same buffer's headers and sums their words. Then
// 1,000 triangle draws through a created context (the parser, dDrawDispatch and dCtxValidateState
// into a recording draw table), with and without one render-state change between the draws, each
// beside a plain walk of its own buffer. Prints each rate as a ratio to its plain loop's, measured in
// the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/device_record.h"
#include "core/driver_calls.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_dp2.h"
#include "d3d/d3d_frontend.h"
#include "d3d/d3d_hal.h"
#include "eng/eng.h"
#include "win/status.h"
#include "ratio_reporter.h"

namespace {

constexpr ULONG kCommands = 10'000;
constexpr BYTE kOpRenderState = 8, kOpViewport = 28;

// Gives each header a count of 1 and a record of 16 bytes for a viewport or 8 for a render state,
// so a pass holds 1,000 viewports and 9,000 render states. PlainWalk steps by the same two sizes;
// change one side and the other loses its place in the buffer.
std::vector<BYTE> buildStream() {
  std::vector<BYTE> s;
  auto put = [&](const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    s.insert(s.end(), b, b + n);
  };
  for (ULONG i = 0; i < kCommands; ++i) {
    const bool viewport = i % 10 == 9;
    Dp2Command c{viewport ? kOpViewport : kOpRenderState, 0, 1};
    put(&c, sizeof(c));
    const ULONG words[4] = {i % 200, i, 640, 480};
    // A render state takes the first two words, index and value; a viewport takes all four.
    // Command 209 is a viewport and carries 9, 209, 640, 480.
    put(words, viewport ? 16 : 8);
  }
  return s;
}

ULONG g_recorded = 0;
HRESULT recordCommand(D3dContext*, const Dp2Command* command, DrawPrimitives2Data*) {
  g_recorded += command->wCount;
  return S_OK;
}

// Builds the least context the parse benchmark needs: zero-filled storage with the device pointer
// and the op table set, and no HAL behind it. ctx and its pointers refer to this object's own
// members, so an instance must not be copied.
struct Parser {
  std::vector<BYTE> deviceBytes = std::vector<BYTE>(sizeof(DeviceRecord));
  std::vector<BYTE> contextBytes = std::vector<BYTE>(sizeof(D3dContext));
  Dp2OpEntry table[2 * DP2_OP_TABLE_OPS];
  D3dContext* ctx;
  Parser() {
    // Works on a private copy so the shared Dp2OpTable keeps its own handlers. Only pfn is
    // replaced; the other fields of each entry stay as the parser expects them.
    std::memcpy(table, Dp2OpTable, sizeof(table));
    for (Dp2OpEntry& e : table) e.pfn = recordCommand;
    ctx = reinterpret_cast<D3dContext*>(contextBytes.data());
    ctx->pDevice = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
    ctx->StateBlocks.pOpTable = table;
  }
};

// Times whole passes over one prebuilt buffer. The caller picks what counts as an item, so the
// draw benchmarks can count draws rather than commands.
void parseLoop(benchmark::State& state, D3dContext* ctx, std::vector<BYTE>& stream, ULONG items) {
  for (auto _ : state) {
    // The parser receives the address of this pointer, so each pass starts from a fresh copy at
    // the head of the buffer.
    BYTE* current = stream.data();
    HRESULT hr = dDp2Parse(ctx, &current, stream.data() + stream.size(), nullptr);
    benchmark::DoNotOptimize(hr);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

// A plain walk over a buffer's commands; `visit` adds a command's words to the sum and answers its
// record bytes.
template <typename Visit>
void walkLoop(benchmark::State& state, const std::vector<BYTE>& stream, ULONG items, Visit visit) {
  for (auto _ : state) {
    ULONG sum = 0;
    const BYTE* at = stream.data();
    const BYTE* end = at + stream.size();
    while (at < end) {
      Dp2Command c;
      std::memcpy(&c, at, sizeof(c));
      // The visitor sees the record before the step past it. A draw header with count 1 moves on
      // by sizeof(c) + 12 * 1 bytes. The sizes answered must land exactly on the end, as nothing
      // else bounds the reads.
      at += sizeof(c) + visit(c, at + sizeof(c), sum) * c.wCount;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void Dp2Parse(benchmark::State& state) {
  std::vector<BYTE> stream = buildStream();
  Parser p;
  parseLoop(state, p.ctx, stream, kCommands);
}
BENCHMARK(Dp2Parse);

// The same buffer walked by its headers alone: the floor any parser stands on.
void PlainWalk(benchmark::State& state) {
  walkLoop(state, buildStream(), kCommands, [](const Dp2Command& c, const BYTE*, ULONG& sum) {
    sum += c.bCommand + c.wCount;
    return c.bCommand == kOpViewport ? 16 : 8;
  });
}
BENCHMARK(PlainWalk);

// ---- draws through a created context ----

constexpr ULONG kDraws = 1'000;
constexpr BYTE kOpDrawPrimitive = 52, kOpSetVertexShader = 47;
constexpr ULONG kTypeTriangles = 4, kFvfXyzDiffuse = 0x42, kRsAlphaRef = 24;

// Writes a 12-byte record per draw: type, start vertex and a count of one primitive. The start
// cycles through 0, 3, ... 45, so draw 17 starts at vertex 3.
std::vector<BYTE> buildDraws(bool stateChange) {
  std::vector<BYTE> s;
  auto put = [&](const void* p, size_t n) {
    const BYTE* b = static_cast<const BYTE*>(p);
    s.insert(s.end(), b, b + n);
  };
  for (ULONG i = 0; i < kDraws; ++i) {
    if (stateChange) {
      Dp2Command c{kOpRenderState, 0, 1};
      // The value differs from the one before it on every draw, also where it wraps (255, then 0)
      // and between passes (231, then 0), so no command merely repeats the value already set.
      const ULONG words[2] = {kRsAlphaRef, i & 0xFF};
      put(&c, sizeof(c));
      put(words, sizeof(words));
    }
    Dp2Command c{kOpDrawPrimitive, 0, 1};
    const ULONG draw[3] = {kTypeTriangles, 3 * (i % 16), 1};
    put(&c, sizeof(c));
    put(draw, sizeof(draw));
  }
  return s;
}

// Summed over every pass of both draw benchmarks, including those the library runs to settle on an
// iteration count, so the printed total varies from run to run.
ULONG g_drawn = 0;
extern "C" HRESULT APIENTRY benchDraw(D3dContext*, ULONG, ULONG primitives, ULONG) {
  g_drawn += primitives;
  return S_OK;
}
// The same function fills each listed slot, so a draw is counted whichever of them the dispatch
// picks.
const PFN_D3D_DRAW g_drawTable[D3D_DRAW_ENTRIES] = {benchDraw, benchDraw, benchDraw, benchDraw, benchDraw, benchDraw,
                                                    benchDraw, benchDraw, benchDraw, benchDraw, benchDraw, benchDraw};
// The layer's state check: installs its draw table and takes the dirty words it would emit.
extern "C" HRESULT APIENTRY benchValidate(D3dContext* ctx, ULONG) {
  ctx->pDrawTable = g_drawTable;
  // With both words cleared, a following draw finds nothing pending unless something has marked
  // state dirty in between. That is the difference the two draw benchmarks set out to measure.
  ctx->ulDirtyA = ctx->ulDirtyB = 0;
  return S_OK;
}
extern "C" HRESULT APIENTRY benchContextCreate(D3dContext*) { return S_OK; }
extern "C" HRESULT APIENTRY benchGetCaps(DeviceRecord*, HwlD3dCapsRequest*) { return S_OK; }
// Set by DrawContext and answered for whatever handle is passed, which is why the zeroed
// DirectDraw structures need no real one. Being a single global, it serves one DrawContext at a
// time.
DeviceRecord* g_device = nullptr;
extern "C" DeviceRecord* APIENTRY benchDeviceFromHandle(HANDLE) { return g_device; }

// A device with the HAL set up and one context drawing into a 640 x 480 target.
struct DrawContext {
  std::vector<BYTE> deviceBytes = std::vector<BYTE>(sizeof(DeviceRecord));
  std::vector<ULONG> settings = std::vector<ULONG>(SET_CommonWords);
  DeviceLock lock{};
  SurfRecord target{};
  DD_SURFACE_GLOBAL targetGlobal{};
  DD_SURFACE_LOCAL targetLocal{};
  DD_DIRECTDRAW_GLOBAL ddGlobal{};
  DD_DIRECTDRAW_LOCAL ddLocal{};
  DD_HALINFO hal{};
  D3dContext* ctx = nullptr;
  // Runs in dependency order: lock, device, settings and hardware hooks first, then the HAL, then
  // the context that uses them all. On a failed HAL setup ctx stays null, which drawBuffer checks.
  DrawContext() {
    vDxLockInitLocal(&lock);
    DeviceLockPointer = &lock;
    g_device = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
    DriverCalls.pfnDeviceFromHandle = benchDeviceFromHandle;
    SettingsInputs inputs{};
    // Fills the whole table, so single settings can be overridden only after this call.
    vSettingsDefaults(settings.data(), &inputs);
    settings[SET_IntLVB] = 0;  // the draws read video memory: no internal copies
    g_device->pSettings = reinterpret_cast<HwlSettings*>(settings.data());
    g_device->Hwl.pfnGetD3dCaps = reinterpret_cast<HwlOp>(&benchGetCaps);
    g_device->Hwl.pfnContextCreate = reinterpret_cast<HwlOp>(&benchContextCreate);
    g_device->Hwl.pfnValidateState = reinterpret_cast<HwlOp>(&benchValidate);
    if (dD3dHalInit(g_device, &hal) != S_OK) return;
    target.ulHandle = 1;
    target.ulWidth = 640;
    target.ulHeight = 480;
    // ContextCreate is handed only targetLocal; the surface record is reached through lpGbl and
    // then dwReserved1, so both links have to be in place before the call.
    targetGlobal.dwReserved1 = reinterpret_cast<ULONG_PTR>(&target);
    targetLocal.lpGbl = &targetGlobal;
    ddLocal.lpGbl = &ddGlobal;
    ContextCreateData create{&ddLocal, &targetLocal, nullptr, 1, 5, E_FAIL};
    g_device->D3d.Callbacks.ContextCreate(&create);
    ctx = reinterpret_cast<D3dContext*>(create.dwhContext);
    if (!ctx) return;
    // Sends a one-command buffer through the parser itself to select the vertex format. It runs
    // once, outside the timed loop, so the measured buffers hold only draws and their state
    // changes.
    std::vector<BYTE> setup;
    Dp2Command c{kOpSetVertexShader, 0, 1};
    setup.resize(sizeof(c) + 4);
    std::memcpy(setup.data(), &c, sizeof(c));
    std::memcpy(setup.data() + sizeof(c), &kFvfXyzDiffuse, 4);
    BYTE* current = setup.data();
    dDp2Parse(ctx, &current, setup.data() + setup.size(), nullptr);
    // Gives the first draw a table even if benchValidate has not yet run to install it.
    ctx->pDrawTable = g_drawTable;
  }
  // Undoes the setup in reverse: the context goes while the HAL is still up, and the lock goes
  // last. The byte vectors behind the device are freed only after this body ends.
  ~DrawContext() {
    if (ctx) {
      ContextDestroyData destroy{reinterpret_cast<ULONG_PTR>(ctx), E_FAIL};
      g_device->D3d.Callbacks.ContextDestroy(&destroy);
    }
    vD3dHalExit(g_device);
    vDxLockFreeLocal(&lock);
  }
};

void drawBuffer(benchmark::State& state, bool stateChange) {
  std::vector<BYTE> stream = buildDraws(stateChange);
  DrawContext d;
  if (!d.ctx) {
    state.SkipWithError("no context");
    return;
  }
  // Counts 1,000 items for either buffer, although the one with state changes holds 2,000
  // commands, so both results are rates per draw.
  parseLoop(state, d.ctx, stream, kDraws);
}
void DrawsWithStateChange(benchmark::State& state) { drawBuffer(state, true); }
void DrawsWithoutStateChange(benchmark::State& state) { drawBuffer(state, false); }
BENCHMARK(DrawsWithStateChange);
BENCHMARK(DrawsWithoutStateChange);

// The draw buffers walked by their commands, summing each record's words.
void walkDraws(benchmark::State& state, bool stateChange) {
  walkLoop(state, buildDraws(stateChange), kDraws, [](const Dp2Command& c, const BYTE* records, ULONG& sum) {
    const ULONG bytes = c.bCommand == kOpDrawPrimitive ? 12 : 8;
    // A render state fills two words and leaves the third at zero, so one sum serves both record
    // sizes.
    ULONG w[3] = {};
    std::memcpy(w, records, bytes);
    sum += w[0] + w[1] + w[2];
    return bytes;
  });
}
void PlainDrawWalkWithStateChange(benchmark::State& state) { walkDraws(state, true); }
void PlainDrawWalkWithoutStateChange(benchmark::State& state) { walkDraws(state, false); }
BENCHMARK(PlainDrawWalkWithStateChange);
BENCHMARK(PlainDrawWalkWithoutStateChange);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Rates are looked up by the benchmark functions' names, so renaming a function means changing
  // its string here too. If a filter leaves the plain loop out, the ratio prints as 0 instead of
  // dividing by zero.
  const double plain = reporter.rates["PlainWalk"];
  std::printf("\ncommands per second of dDp2Parse / the plain header walk (same buffer, this run): %.3f\n",
              plain > 0 ? reporter.rates["Dp2Parse"] / plain : 0.0);
  auto ratio = [&](const char* run, const char* floor) {
    const double f = reporter.rates[floor];
    return f > 0 ? reporter.rates[run] / f : 0.0;
  };
  std::printf("draws per second, parse + dispatch + state check / plain walk, one state change per draw: %.4f\n",
              ratio("DrawsWithStateChange", "PlainDrawWalkWithStateChange"));
  std::printf("draws per second, parse + dispatch + state check / plain walk, no state change:        %.4f\n",
              ratio("DrawsWithoutStateChange", "PlainDrawWalkWithoutStateChange"));
  std::printf("primitives that reached the draw table: %lu\n", static_cast<unsigned long>(g_drawn));
  benchmark::Shutdown();
  return 0;
}
