// The family-6 surface-slot fixtures: a bare surface record of the family's size whose memory is a
// host buffer, laid out by the real address library, on a device with the board's memory manager and
// the real address and blit libraries.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "addrlib/surfaddr_calc.h"
#include "core/device_core.h"
#include "core/library_client.h"
#include "core/surf_record.h"
#include "d3d/d3d_context.h"
#include "hwl6/context_state.h"
#include "hwl6/surface_slots.h"
#include "hwl_model_buffers.h"
#include "memory_fixture.h"

namespace hwl6test {

constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr HRESULT kDeclined = MakeDdHresult(0x28);
constexpr ULONG Fcc(const char (&s)[5]) { return MakeFourcc(s[0], s[1], s[2], s[3]); }

// Where Lay places the surfaces it lays out in host memory for the GPU: above every heap's own range,
// a fresh address for each, so that a surface destroyed within a test is not confused with a later one.
constexpr ULONGLONG kSurfaceGpuBase = 0x40000000, kSurfaceGpuEnd = 0x7F000000;
inline ULONGLONG& NextSurfaceGpu() {
  static ULONGLONG next = kSurfaceGpuBase;
  return next;
}
inline ULONGLONG SurfaceGpu(ULONG bytes, ULONG alignment) {
  ULONGLONG& next = NextSurfaceGpu();
  const ULONGLONG align = std::max<ULONGLONG>(alignment, 0x10000);
  next = (next + align - 1) / align * align;
  if (next + bytes > kSurfaceGpuEnd) next = kSurfaceGpuBase;
  const ULONGLONG at = next;
  next += bytes;
  return at;
}
// The memory of surfaces destroyed before the test's buffers are recorded (a moved vector keeps its
// bytes where they were), held until the recording is done.
inline std::vector<std::pair<ULONGLONG, std::vector<BYTE>>>& RetiredSurfaces() {
  static std::vector<std::pair<ULONGLONG, std::vector<BYTE>>> retired;
  return retired;
}
inline void ForgetRetiredSurfaces() {
  for (auto& [gpu, memory] : RetiredSurfaces()) hwltest::RemoveHostMemory(gpu, memory.data());
  RetiredSurfaces().clear();
}

// A surface record with its hardware sub-record and, once laid out, host memory behind it.
struct Surf {
  Surf(ULONG w, ULONG h, ULONG caps, ULONG bpp = 32) {
    s()->cjRecord = HWL6_SURFACE_BYTES;
    s()->ulWidth = w, s()->ulHeight = h, s()->ulSlices = 1;
    s()->ulCaps = caps;
    s()->ulFormatCode = 21;
    s()->ulBpp = bpp;
    s()->ulKind = PLACEMENT_LOCAL;
    s()->PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    s()->PixelFormat.dwRGBBitCount = bpp;
    s()->pHw = &hw;
    // A depth buffer is of a depth format: 24-bit depth over 8-bit stencil, or 16-bit depth.
    if (caps & DDSCAPS_ZBUFFER) s()->ulFormatCode = bpp == 16 ? 80 : 74;
  }
  // An A8R8G8B8-style pixel format of `bpp` bits with the given masks.
  void Rgb(ULONG r, ULONG g, ULONG b, ULONG a) {
    DDPIXELFORMAT& p = s()->PixelFormat;
    p.dwFlags = DDPF_RGB | (a ? DDPF_ALPHAPIXELS : 0);
    p.dwRBitMask = r, p.dwGBitMask = g, p.dwBBitMask = b, p.dwRGBAlphaBitMask = a;
  }
  void Fourcc(ULONG f) {
    s()->PixelFormat.dwFlags |= DDPF_FOURCC;
    s()->PixelFormat.dwFourCC = f;
    s()->ulFormatCode = f;
  }
  void Msaa(ULONG samples) {
    s()->ulSampleCount = samples;
    s()->ulSurfFlags3 |= HWL6_SURF3_MSAA;
  }
  // A surface the test ends before its buffers are recorded keeps its memory where the GPU saw it.
  // (Memory the test reallocated after Lay is no longer where the GPU saw it: it is forgotten.)
  ~Surf() {
    if (placedAt && memory.data() == placedHost) RetiredSurfaces().push_back({placedAt, std::move(memory)});
    else if (placedAt) hwltest::RemoveHostMemory(placedAt, placedHost);
  }
  Surf(const Surf&) = delete;
  Surf& operator=(const Surf&) = delete;
  SurfRecord* s() { return reinterpret_cast<SurfRecord*>(bytes); }
  Hwl6SurfWords* w() { return pHwl6Words(s()); }
  alignas(8) BYTE bytes[HWL6_SURFACE_BYTES] = {};
  hwl6::SurfHwRecord hw{};
  std::vector<BYTE> memory;
  ULONGLONG placedAt = 0;  // the GPU address Lay gave it
  const BYTE* placedHost = nullptr;
};

class Hwl6Slots : public memtest::MemoryTest {
 protected:
  void SetUp() override { Start(72, 30); }
  void Start(ULONG chip, ULONG revision) {
    MemoryTest::SetUp();
    // The GPU model reads the buffers as this family's processor does.
    processor.SetFamily(6);
    recorder.Attach(&processor, [this](ULONGLONG gpu, ULONG bytes, ULONGLONG* base, ULONGLONG* size) {
      return hwltest::BoardExtent(ks.memory, gpu, bytes, base, size);
    }, device.get());
    device->ulFamilyCode = 6;
    device->ulChipFamily = chip;
    device->ulChipRevision = revision;
    std::memcpy(words.data(), settings->aulWord, SETTINGS_COMMON_BYTES);
    words[SET_cjSize] = HWL6_SETTINGS_BYTES;
    device->pSettings = reinterpret_cast<HwlSettings*>(words.data());
    Hwl6DeviceFacts facts{};
    facts.aulChip[0][0] = facts.aulChip[1][0] = chip;
    facts.aulChip[0][1] = facts.aulChip[1][1] = revision;
    facts.ulGpuCount = 1;
    facts.ulReg263C = 0x14;  // 4 pipes, 8 banks
    vHwl6ReadSettingsFrom(nullptr, device->pSettings, facts, nullptr);
    if (!tail()->ulRenderBackendCount) tail()->ulRenderBackendCount = 1;
    vCmdBufInit(device.get());
    vMgpuStackReset(device.get(), 1);
    ASSERT_EQ(dHwl6FillDispatch(device.get(), &device->Hwl), S_OK);
    ASSERT_EQ(dHwl6Enable(device.get()), S_OK);
    UseCurrentContext();
  }
  // Every packet the layer wrote is one the family's processor understands. Accesses outside the
  // memory the fixture placed (shadow copies, indirect buffers) are counted when the buffers run
  // again at the end, not failed here. Once per test: a fixture whose memory goes before the
  // teardown's (query results) harvests first.
  void HarvestBuffers() {
    if (harvested) return;
    harvested = true;
    processor.Run();
    for (const sim::gpu::Fault& f : processor.Model().Faults())
      if (f.kind != sim::gpu::FaultKind::outOfRange) ADD_FAILURE() << f.text;
    recorder.KeepPending(device.get());
    recorder.Harvest();
  }
  void TearDown() override {
    HarvestBuffers();
    ForgetRetiredSurfaces();
    processor.Run();
    dHwl6Disable(device.get());
    if (device->pSurfPool) vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
    vDevicePoolDestroy(device->pSurfHwPool);
    device->pSurfPool = device->pSurfHwPool = nullptr;
    vCmdBufTeardown(device.get());
    MemoryTest::TearDown();
  }
  Hwl6Settings* tail() { return pHwl6Settings(device->pSettings); }
  // The device core's surface pools, so that the layer can make internal surfaces (staging, temporaries).
  void UseSurfacePools() {
    device->pSurfPool = pPoolCreate((device->Hwl.cjSurface + 3) & ~3u, 0, 16, 0);
    device->pSurfHwPool = pPoolCreate((device->Hwl.cjSurfaceHw + 3) & ~3u, 4064, 16, 0);
    ASSERT_TRUE(device->pSurfPool && device->pSurfHwPool);
  }
  ULONG& word(SettingWord w) { return words[w]; }
  // Lays the record out in the library tile mode and gives it zeroed host memory of its size. A
  // depth buffer's format words come first, as the depth completion makes them.
  void Lay(Surf& surf, ULONG mode) {
    SurfRecord* s = surf.s();
    if (s->ulCaps & DDSCAPS_ZBUFFER) vHwl6TranslateFormat(device.get(), s);
    SurfAddrSurfaceOut out{};
    ASSERT_EQ(dHwl6SurfaceLayout(s, &out, device.get(), mode, s->ulSlices, 0, nullptr), S_OK);
    s->ulPitchPixels = out.pitch;
    s->ulRows = out.height;
    s->ulSize = static_cast<ULONG>(out.surfSize);
    s->ulPitch = out.pitch * out.bitsPerElement / 8;
    s->ulAlignment = out.baseAlign;
    Hwl6SurfWords* w = surf.w();
    w->ulLibPitch = out.pitch;
    w->ulLibHeight = out.height;
    w->ulLibBpp = out.bitsPerElement;
    w->ulLibTileMode = out.tileMode;
    vSurfSetFormatIndex(s, ulHwl6ModeTileCode(out.tileMode));
    surf.memory.assign(s->ulSize, 0);
    s->Alloc.pvDriver = surf.memory.data();
    // A GPU address of its own, on the allocation and the surface alike (the CPU paths add the
    // surface's to what the lock answers, which is the host memory less the allocation's), so that
    // the model draws into the host memory the test reads.
    if (surf.placedAt) hwltest::RemoveHostMemory(surf.placedAt, surf.placedHost);
    s->Alloc.ullGpuAddr = s->ullSurfGpuAddr = surf.placedAt = SurfaceGpu(s->ulSize, s->ulAlignment);
    surf.placedHost = surf.memory.data();
    hwltest::PlaceHostMemory(surf.placedAt, surf.memory.data(), surf.memory.size());
  }
  // An allocation record over zeroed host memory at a GPU address of its own, the memory held and
  // placed for the model until the buffers are recorded.
  void PlacedAlloc(AllocRecord* a, ULONG bytes) {
    const ULONGLONG gpu = SurfaceGpu(bytes, 0);
    RetiredSurfaces().push_back({gpu, std::vector<BYTE>(bytes, 0)});
    a->pvDriver = RetiredSurfaces().back().second.data();
    a->ulSize = bytes;
    a->ullGpuAddr = gpu;
    hwltest::PlaceHostMemory(gpu, a->pvDriver, bytes);
  }
  // The current context's re-emit request: every fill through the blit library sets it.
  bool Reemitted() {
    const bool set = (current.ulReemit & HWL6_EMIT_FULL) != 0;
    current.ulReemit = 0;
    return set;
  }
  void UseCurrentContext() {
    currentCtx.pHwlState = &current;
    currentCtx.pDevice = device.get();
    device->D3d.pCurrentContext = &currentCtx;
  }
  hwltest::ModelRecorder recorder;
  bool harvested = false;
  Hwl6ContextState current{};  // the whole block: the flip and Clear read its own words too
  D3dContext currentCtx{};
  std::vector<ULONG> words = std::vector<ULONG>(HWL6_SETTINGS_BYTES / 4);
};

}  // namespace hwl6test
