// The family-8 surface fixtures: a bare surface record of the family's size, a device with the
// board's memory and the real libraries, and one whose targets are made through the device core.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "addrlib/surfaddr_calc.h"
#include "blit/bltlib.h"
#include "core/library_client.h"
#include "core/numeric.h"
#include "core/surf_internal.h"
#include "hwl8/surface.h"
#include "hwl8/writers.h"
#include "hwl_model_buffers.h"
#include "memory_fixture.h"

namespace hwl8test {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr HRESULT kOutOfVideoMemory = MakeDdHresult(0x17C);
constexpr ULONG Fcc(const char (&s)[5]) { return MakeFourcc(s[0], s[1], s[2], s[3]); }

// A surface record of the family's size with its hardware sub-record.
struct Surf {
  Surf(ULONG w, ULONG h, ULONG caps, ULONG format = 21, ULONG bpp = 32) {
    s()->cjRecord = HWL8_SURFACE_BYTES;
    s()->ulWidth = w, s()->ulHeight = h, s()->ulSlices = 1;
    s()->ulCaps = caps;
    s()->ulFormatCode = format;
    s()->ulBpp = bpp;
    s()->PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    s()->PixelFormat.dwRGBBitCount = bpp;
    s()->pHw = &hw;
  }
  void Fourcc(ULONG f) {
    s()->PixelFormat.dwFlags |= DDPF_FOURCC;
    s()->PixelFormat.dwFourCC = f;
    s()->ulFormatCode = f;
  }
  SurfRecord* s() { return reinterpret_cast<SurfRecord*>(bytes); }
  Hwl8SurfWords* w() { return pHwl8Words(s()); }
  alignas(8) BYTE bytes[HWL8_SURFACE_BYTES] = {};
  SurfHwRecord hw{};
};

class Hwl8Surfaces : public memtest::MemoryTest {
 protected:
  void SetUp() override { Start(100, 30); }
  void Start(ULONG chip, ULONG revision) {
    MemoryTest::SetUp();
    recorder.Attach(&processor, [this](ULONGLONG gpu, ULONG bytes, ULONGLONG* base, ULONGLONG* size) {
      return hwltest::BoardExtent(ks.memory, gpu, bytes, base, size);
    }, device.get());
    device->ulFamilyCode = 8;
    device->ulChipFamily = chip;
    device->ulChipRevision = revision;
    std::memcpy(words.data(), settings->aulWord, SETTINGS_COMMON_BYTES);
    words[SET_cjSize] = HWL8_SETTINGS_BYTES;
    device->pSettings = reinterpret_cast<HwlSettings*>(words.data());
    device->Regs.pulWindow = regs.data();
    device->Regs.ulWindowWords = static_cast<ULONG>(regs.size());
    regs[0x9D8] = 1;  // 8 banks
    device->pSurfPool = pPoolCreate(HWL8_SURFACE_BYTES, 0, 0, 0);
    device->pSurfHwPool = pPoolCreate(HWL8_SURFACE_HW_BYTES, 0, 0, 0);
    device->Surf.bWantHwRecords = 1;
    vCmdBufInit(device.get());
    vMgpuStackReset(device.get(), 1);
    ASSERT_EQ(dHwl8FillDispatch(&device->Hwl, device.get()), S_OK);
    pHwl8Private(device.get())->ulRenderBackendCount = 1;
    ASSERT_EQ(dHwl8Enable(device.get()), S_OK);
  }
  // Once per test: a fixture whose memory goes before the teardown's (query results) harvests first.
  void HarvestBuffers() {
    if (harvested) return;
    harvested = true;
    processor.Run();
    recorder.KeepPending(device.get());
    recorder.Harvest();
  }
  void TearDown() override {
    HarvestBuffers();
    processor.Run();
    dHwl8Disable(device.get());
    vCmdBufTeardown(device.get());
    vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
    vDevicePoolDestroy(device->pSurfHwPool);
    device->Regs.pulWindow = nullptr;
    MemoryTest::TearDown();
  }
  Hwl8Settings* tail() { return pHwl8Settings(device->pSettings); }
  Hwl8Private* priv() { return pHwl8Private(device.get()); }
  ULONG& word(SettingWord w) { return words[w]; }
  hwltest::ModelRecorder recorder;
  bool harvested = false;
  // Slot 11 with a one-kind list; the result.
  HRESULT Create(Surf& s, SurfCreateRequest& desc, ULONG kind = PLACEMENT_LOCAL) {
    PlacementList list{1, {kind}};
    return dHwl8SurfaceCreate(device.get(), s.s(), &list, &desc);
  }
  std::vector<ULONG> words = std::vector<ULONG>(HWL8_SETTINGS_BYTES / 4);
  std::vector<ULONG> regs = std::vector<ULONG>(0x2700);
};

class Hwl8Metadata : public Hwl8Surfaces {
 protected:
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    tail()->ulSwClear = 4;  // the blit library's CPU fills: the buffers' bytes can be read
  }
  // A laid-out, allocated target made through the device core.
  SurfRecord* Target(ULONG w, ULONG h, ULONG caps) {
    InternalSurfDesc d{};
    d.ulWidth = w, d.ulHeight = h, d.ulDepth = 1;
    d.PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
    d.PixelFormat.dwFlags = DDPF_RGB | DDPF_ALPHAPIXELS;
    d.PixelFormat.dwRGBBitCount = 32;
    d.PixelFormat.dwRBitMask = 0xFF0000, d.PixelFormat.dwGBitMask = 0xFF00, d.PixelFormat.dwBBitMask = 0xFF;
    if (caps & DDSCAPS_ZBUFFER) {
      // 24-bit depth with the stencil in the top byte (format 74), as a depth surface the runtime
      // creates: an RGB format would leave the depth format unset.
      d.PixelFormat.dwFlags = DDPF_ZBUFFER | HWL8_DDPF_STENCILBUFFER;
      // The depth form's fields: bits, stencil bits, depth mask, stencil mask.
      d.PixelFormat.dwRGBBitCount = 32, d.PixelFormat.dwRBitMask = 8;
      d.PixelFormat.dwGBitMask = 0x00FFFFFF, d.PixelFormat.dwBBitMask = 0xFF000000;
    }
    d.lCaps = static_cast<LONG>(caps);
    d.ulTilingFlags = HWL8_TILE_1D | HWL8_TILE_2D;
    d.ulKindCount = 1;
    d.alKind[0] = PLACEMENT_LOCAL;
    SurfRecord* s = pSurfCreateInternal(device.get(), &d);
    if (s) made.push_back(s);
    return s;
  }
  void TearDown() override {
    // The buffers still unsubmitted draw into these surfaces: they are recorded while the surfaces live.
    HarvestBuffers();
    for (SurfRecord* s : made) {
      dHwl8SurfaceFreeMetadata(device.get(), s);
      vSurfDestroyInternal(s, device.get());
    }
    Hwl8Surfaces::TearDown();
  }
  static std::vector<BYTE> Bytes(const AllocRecord& a) {
    const BYTE* p = static_cast<const BYTE*>(a.pvDriver);
    return p ? std::vector<BYTE>(p, p + a.ulSize) : std::vector<BYTE>{};
  }
  std::vector<SurfRecord*> made;
};

}  // namespace hwl8test
