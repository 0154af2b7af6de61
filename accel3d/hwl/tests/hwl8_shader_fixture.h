// The family-8 shader fixtures: a fake compiler behind the layer's three compiler entries, worker
// threads that run compile jobs on real threads, and a context with its IL buffers.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl8/context_state.h"
#include "hwl8/shaders.h"
#include "hwl8_surface_fixture.h"
#include "hwl_compiled_image.h"
#include "hwl_workers_fixture.h"
#include "il/il_buffer.h"

namespace hwl8test {

// What one compile was handed.
struct SeenCompile {
  ScCompileInput input;
  Hwl8CompileExtension ext;
  std::vector<DWORD> il;
  ULONG sizeWordIn;
  std::vector<BYTE> outputIn;  // the output area as the layer prepared it
  std::thread::id thread;
};

// A compiler that records what the layer hands over, has the real compiler write the program's image
// into its memory request, and fills the output further from the test. It can be held inside a
// compile until the test releases it.
struct FakeCompiler {
  DeviceRecord* device = nullptr;
  ULONG targetKind = 0;
  ULONG requestSize = 0;  // answered in the creation's request record
  int creates = 0, destroys = 0;
  bool refuseCreate = false;
  ScResult result = kScOk;
  ULONG sizeWordOut = 0;  // non-zero: the output's size word after the compile
  std::vector<std::vector<BYTE>> images;  // each compile's program as the real compiler wrote it
  int fillerCompiles = 0;                 // shaders the real compiler refused
  std::function<void(ScCompileOutput*)> fill;
  std::function<ScResult(const ScCompileInput*)> check;  // a program's needs; non-zero refuses
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, entered = false;
  std::atomic<bool> finished{false};
  std::vector<SeenCompile> seen;

  void Release() {
    std::lock_guard<std::mutex> g(m);
    hold = false;
    cv.notify_all();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return entered; });
  }
};
inline FakeCompiler* g_fake = nullptr;

using hwltest::CompiledImage;
using hwltest::FillerProgram;
using hwltest::kFillerBytes;

inline ScCompiler* FakeCreate(const ScCreateInfo* info, const void* request, uint32_t version) {
  ++g_fake->creates;
  g_fake->device = static_cast<DeviceRecord*>(info->userData);
  g_fake->targetKind = info->targetKind;
  if (g_fake->refuseCreate) return nullptr;
  // Each slot gets a real compiler of its own: one handle serves one thread at a time.
  ScCompiler* real = ScCompilerCreate(info, request, version);
  const_cast<ULONG*>(static_cast<const ULONG*>(request))[1] = g_fake->requestSize;
  return real ? real : reinterpret_cast<ScCompiler*>(g_fake);
}
inline ScResult FakeCompile(ScCompiler* handle, const ScCompileInput* in, ScCompileOutput* out) {
  FakeCompiler& f = *g_fake;
  {
    std::unique_lock<std::mutex> g(f.m);
    SeenCompile s{*in, *reinterpret_cast<const Hwl8CompileExtension*>(in->shaderState),
                  std::vector<DWORD>(in->ilTokens, in->ilTokens + in->ilTokenCount), out->recordSize,
                  std::vector<BYTE>(reinterpret_cast<BYTE*>(out), reinterpret_cast<BYTE*>(out) + out->recordSize),
                  std::this_thread::get_id()};
    f.seen.push_back(std::move(s));
    f.entered = true;
    f.cv.notify_all();
    f.cv.wait(g, [&] { return !f.hold; });
  }
  ScResult r = f.result;
  if (r == kScOk && f.check) r = f.check(in);
  // The real compiler writes the image into the memory request and the program's information.
  if (r == kScOk) {
    const bool real = handle != reinterpret_cast<ScCompiler*>(&f) && ScCompilerCompile(handle, in, out) == kScOk;
    if (!real && !FillerProgram(f.device, out)) r = kScNoContext;
    std::lock_guard<std::mutex> g(f.m);
    if (r == kScOk && real) f.images.push_back(CompiledImage(out));
    else if (r == kScOk) ++f.fillerCompiles;
  }
  if (r == kScOk) {
    if (f.fill) f.fill(out);
    if (f.sizeWordOut) out->recordSize = f.sizeWordOut;
  }
  f.finished = true;
  return r;
}
inline ScResult FakeDestroy(ScCompiler* handle) {
  ++g_fake->destroys;
  return handle == reinterpret_cast<ScCompiler*>(g_fake) ? kScOk : ScCompilerDestroy(handle);
}
inline const Hwl8CompilerEntries kFakeEntries = {FakeCreate, FakeCompile, FakeDestroy};

using hwltest::Workers;

// An object of the layer's size for a shader of the front end.
template <class Object, ULONG Bytes>
struct ShaderObject {
  ShaderObject() : bytes(Bytes / 8 + 1) {}
  Object* o() { return reinterpret_cast<Object*>(bytes.data()); }
  std::vector<ULONGLONG> bytes;
};
using Vs = ShaderObject<VsObject, HWL8_VS_OBJECT_BYTES>;
using Ps = ShaderObject<PsObject, HWL8_PS_OBJECT_BYTES>;

class Hwl8Shaders : public Hwl8Surfaces {
 protected:
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    tail()->ulGenOpts = 6;
    tail()->ulMTE = 1;
    g_fake = &fake;
    vHwl8SetCompilerEntries(&kFakeEntries);
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    for (IlTokenBuffer& b : ctx->aIlBuffers) ASSERT_TRUE(bIlBufferInit(&b));
  }
  // Workers must be attached before the context is made: the slots follow the worker count.
  void MakeContext(ULONG workerCount = 0) {
    if (workerCount) {
      workers = std::make_unique<Workers>(workerCount);
      workers->Attach(ctx.get());
    }
    ASSERT_EQ(dHwl8ContextCreate(ctx.get()), S_OK);
  }
  void TearDown() override {
    if (ctx->pHwlState) dHwl8ContextDestroy(ctx.get());
    workers.reset();
    for (IlTokenBuffer& b : ctx->aIlBuffers)
      if (b.pBegin) EngFreeMem(b.pBegin);
    vHwl8SetCompilerEntries(nullptr);
    vHwl8SetKnownStreams(nullptr, 0);
    g_fake = nullptr;
    Hwl8Surfaces::TearDown();
  }
  HwlContextState* state() { return pHwl8State(ctx.get()); }
  FakeCompiler fake;
  std::unique_ptr<D3dContext> ctx;
  std::unique_ptr<Workers> workers;
};

}  // namespace hwl8test
