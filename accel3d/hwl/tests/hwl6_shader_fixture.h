// The family-6 shader fixtures: a fake compiler behind the layer's three compiler entries, which
// records what the layer hands over and has the real compiler write the program's image into its
// memory request, and a context on the simulated family-6 board.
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
#include "hwl6/compiler.h"
#include "hwl6/context_state.h"
#include "hwl6_slots_fixture.h"
#include "hwl_compiled_image.h"
#include "hwl_workers_fixture.h"
#include "il/il_buffer.h"

namespace hwl6test {

struct SeenCompile6 {
  ScCompileInput input;
  std::vector<BYTE> ext;
  std::vector<DWORD> il;
  std::vector<BYTE> outputIn;  // the output as the layer prepared it
  std::thread::id thread;
};
using hwltest::Workers;

struct FakeCompiler6 {
  DeviceRecord* device = nullptr;
  ULONG targetKind = 0, createVersion = 0;
  ULONG requestSize = 0;
  int creates = 0, destroys = 0;
  bool refuseCreate = false;
  ScResult result = kScOk;
  ULONG sizeWordOut = 0;
  std::vector<std::vector<BYTE>> images;  // each compile's program as the real compiler wrote it
  int fillerCompiles = 0;                 // shaders the real compiler refused
  std::function<void(ScCompileOutput*)> fill;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, entered = false;
  std::atomic<bool> finished{false};
  std::vector<SeenCompile6> seen;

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
inline FakeCompiler6* g_fake6 = nullptr;

using hwltest::CompiledImage;
using hwltest::FillerProgram;
using hwltest::kFillerBytes;

inline ScCompiler* FakeCreate6(const ScCreateInfo* info, const void* request, uint32_t version) {
  ++g_fake6->creates;
  g_fake6->device = static_cast<DeviceRecord*>(info->userData);
  g_fake6->targetKind = info->targetKind;
  g_fake6->createVersion = version;
  if (g_fake6->refuseCreate) return nullptr;
  // Each binding gets a real compiler of its own: one handle serves one thread at a time.
  ScCompiler* real = ScCompilerCreate(info, request, version);
  const_cast<ULONG*>(static_cast<const ULONG*>(request))[1] = g_fake6->requestSize;
  return real ? real : reinterpret_cast<ScCompiler*>(g_fake6);
}
inline ScResult FakeCompile6(ScCompiler* handle, const ScCompileInput* in, ScCompileOutput* out) {
  FakeCompiler6& f = *g_fake6;
  {
    std::unique_lock<std::mutex> g(f.m);
    const BYTE* ext = reinterpret_cast<const BYTE*>(in->shaderState);
    f.seen.push_back({*in, std::vector<BYTE>(ext, ext + HWL6_EXT_BYTES),
                      std::vector<DWORD>(in->ilTokens, in->ilTokens + in->ilTokenCount),
                      std::vector<BYTE>(reinterpret_cast<BYTE*>(out), reinterpret_cast<BYTE*>(out) + out->recordSize),
                      std::this_thread::get_id()});
    f.entered = true;
    f.cv.notify_all();
    f.cv.wait(g, [&] { return !f.hold; });
  }
  struct Done {
    FakeCompiler6& f;
    ~Done() { f.finished = true; }
  } done{f};
  if (f.result != kScOk) return f.result;
  // The real compiler writes the image into the memory request and the program's information.
  const bool real = handle != reinterpret_cast<ScCompiler*>(&f) && ScCompilerCompile(handle, in, out) == kScOk;
  if (!real && !FillerProgram(f.device, out)) return kScNoContext;
  {
    std::lock_guard<std::mutex> g(f.m);
    if (real) f.images.push_back(CompiledImage(out));
    else ++f.fillerCompiles;
  }
  if (f.fill) f.fill(out);
  if (f.sizeWordOut) out->recordSize = f.sizeWordOut;
  return kScOk;
}
inline ScResult FakeDestroy6(ScCompiler* handle) {
  ++g_fake6->destroys;
  return handle == reinterpret_cast<ScCompiler*>(g_fake6) ? kScOk : ScCompilerDestroy(handle);
}
inline const Hwl6CompilerEntries kFakeEntries6 = {FakeCreate6, FakeCompile6, FakeDestroy6};

template <class T>
T ExtWord(const SeenCompile6& s, ULONG offset) {
  T v;
  std::memcpy(&v, s.ext.data() + offset, sizeof(T));
  return v;
}
inline ULONG OutWord(const SeenCompile6& s, ULONG offset) {
  ULONG v;
  std::memcpy(&v, s.outputIn.data() + offset, 4);
  return v;
}

class Hwl6Shaders : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    g_fake6 = &fake;
    vHwl6SetCompilerEntries(&kFakeEntries6);
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
    for (IlTokenBuffer& b : ctx->aIlBuffers) ASSERT_TRUE(bIlBufferInit(&b));
  }
  void TearDown() override {
    if (ctx->pHwlState) dHwl6ContextDestroy(ctx.get());
    workers.reset();
    for (IlTokenBuffer& b : ctx->aIlBuffers)
      if (b.pBegin) EngFreeMem(b.pBegin);
    vHwl6SetCompilerEntries(nullptr);
    g_fake6 = nullptr;
    Hwl6Slots::TearDown();
  }
  // Workers are attached before the context is made: the bindings follow the worker count.
  void MakeContext(ULONG workerCount = 0) {
    if (workerCount) {
      workers = std::make_unique<Workers>(workerCount);
      workers->Attach(ctx.get());
    }
    ASSERT_EQ(dHwl6ContextCreate(ctx.get()), S_OK);
  }
  Hwl6ContextState* state() { return pHwl6Block(ctx.get()); }
  Hwl6CompilerBinding* binding() { return static_cast<Hwl6CompilerBinding*>(state()->pMainBinding); }
  FakeCompiler6 fake;
  std::unique_ptr<D3dContext> ctx;
  std::unique_ptr<Workers> workers;
};

}  // namespace hwl6test
