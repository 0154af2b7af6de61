// Family-8 GDI operations (slots 109 to 116): the words the layer adds to the device core's requests,
// the encode kind check, the gradient passes and the answers for null records and busy buffers.
#include <vector>

#include "blit/bltlib.h"
#include "core/blt_requests.h"
#include "eng/eng_test.h"
#include "hwl8/gdi.h"
#include "hwl8_surface_fixture.h"

namespace {
using namespace hwl8test;

// Calls the family-8 GDI slots on a simulated device and checks what they leave behind: fields of
// the copy request built in the scratch memory, the dwords used in the command buffer, and the
// result codes. The fixture lends its own scratch buffer when the device has none and takes it
// back before the base teardown. LibClient.bScratchInUse marks that memory as taken; the tests
// read it to see a release and set it to force a failure.
class Hwl8Gdi : public Hwl8Surfaces {
 protected:
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    if (!device->pScratchRequest) device->pScratchRequest = scratch.data();
  }
  void TearDown() override {
    if (device->pScratchRequest == scratch.data()) device->pScratchRequest = nullptr;
    Hwl8Surfaces::TearDown();
  }
  const BltCopyRequest* Copy() const { return static_cast<const BltCopyRequest*>(device->pScratchRequest); }
  ULONG Dwords() const {
    const CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    // Dwords used are the buffer's size less what is left; a buffer not yet begun has a null
    // pulCur and counts as zero.
    return cb && cb->pulCur ? cb->Desc.ulSizeDwords - cb->ulLeft : 0;
  }
  std::vector<ULONGLONG> scratch = std::vector<ULONGLONG>(BLT_SCRATCH_REQUEST_BYTES / 8 + 1);
};

TEST_F(Hwl8Gdi, StretchModeAndRotationWords) {
  device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD] = 3;
  struct Case {
    ULONG mode, option;
  } cases[] = {{102, 2}, {101, 0}};
  for (const Case& c : cases) {
    ULONG g[GDI_STRETCH_WORDS] = {};
    g[27] = c.mode;
    dHwl8GdiStretchBltWA(device.get(), g);
    EXPECT_EQ(Copy()->Desc.Option, c.option) << c.mode;
    EXPECT_EQ(Copy()->Desc.RotationOrSwizzle, 3u) << c.mode;
    EXPECT_EQ(device->LibClient.bScratchInUse, 0u) << "the buffer is released";
  }
}

TEST_F(Hwl8Gdi, EncodeOfAnotherKindAndGradientWithoutPassesDoNothing) {
  ULONG encode[32] = {};
  encode[2] = 9;
  // A mark in the scratch memory; a request built there would overwrite it.
  scratch[0] = 0x5A5A;
  const ULONG before = Dwords();
  EXPECT_EQ(dHwl8GdiTalenEncodeWA(device.get(), encode), S_OK);
  EXPECT_EQ(dHwl8GdiTalenEncodeWA(device.get(), nullptr), S_OK);
  ULONG gradient[GDI_GRADIENT_WORDS] = {};
  // Word 10, the pass count, stays zero, so the fill has nothing to draw.
  gradient[7] = 1, gradient[11] = 1;
  EXPECT_EQ(dHwl8GdiGradientFillWA(device.get(), gradient), S_OK);
  EXPECT_EQ(Dwords(), before) << "no packet written";
  EXPECT_EQ(scratch[0], 0x5A5Au) << "no request built";
}

TEST_F(Hwl8Gdi, NullRecordsAndMissingBuffers) {
  using Slot = HRESULT(APIENTRY*)(DeviceRecord*, const ULONG*);
  struct Case {
    const char* what;
    Slot slot;
    HRESULT noBuffer;
  } cases[] = {
      {"stretch", dHwl8GdiStretchBltWA, kInternalError},  {"alpha", dHwl8GdiAlphaBltWA, kInternalError},
      {"gradient", dHwl8GdiGradientFillWA, E_FAIL},        {"text", dHwl8GdiAATextOutWA, E_FAIL},
      {"solid", dHwl8GdiSolidFillWA, kInternalError},     {"composition", dHwl8GdiDesktopCompositionWA, E_FAIL},
      {"palette", dHwl8GdiTalenTranslatePaletteWA, kInternalError},
  };
  std::vector<ULONG> g(64, 0);
  // One record serves all the slots. With no passes the gradient slot would return S_OK without
  // asking for a buffer, as the test above shows.
  g[2] = 10, g[10] = 1;  // encode kind, gradient passes
  for (const Case& c : cases) {
    EXPECT_EQ(c.slot(device.get(), nullptr), kInternalError) << c.what;
    // The scratch busy and no pool memory: nothing can be had.
    device->LibClient.bScratchInUse = 1;
    EngTestFailAllocation(0, 0);
    EXPECT_EQ(c.slot(device.get(), g.data()), c.noBuffer) << c.what;
    EngTestClearAllocationFailure();
    device->LibClient.bScratchInUse = 0;
  }
}

}  // namespace
