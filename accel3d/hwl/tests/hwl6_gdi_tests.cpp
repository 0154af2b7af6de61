// Family-6 GDI operations (slots 104 to 114 and 116): the rotation word per request form, the stretch
// mode, the gradient passes, the unmapped failures and the palette slot's mapped ones.
#include <vector>

#include "core/blt_requests.h"
#include "eng/eng_test.h"
#include "hwl/gdi_frame.h"
#include "hwl6/blits.h"
#include "hwl6/gdi.h"
#include "hwl6_slots_fixture.h"

namespace {
using namespace hwl6test;

// The recorders are plain functions with no access to the fixture, so what they see is kept at
// namespace scope and SetUp has to clear it before each test.
std::vector<BltCopyDesc> g_copies;
// The failing call is counted from 1. A value of 0 means no failure, because the counter is raised
// before it is compared and so is at least 1.
ULONG g_gradientCalls = 0, g_gradientFailAt = 0;
ULONG g_fills = 0;
ULONG RecordCopy(BltLibHandle, BltCopyDesc* r) {
  // The descriptor is stored by value because the slots give their request buffer back before they
  // return.
  g_copies.push_back(*r);
  return 0;
}
ULONG RecordFill(BltLibHandle, BltFillDesc*) {
  ++g_fills;
  return 0;
}
ULONG RecordGradient(BltLibHandle, BltGradientRequest*) { return ++g_gradientCalls == g_gradientFailAt ? 1 : 0; }

class Hwl6Gdi : public Hwl6Slots {
 protected:
  void SetUp() override {
    Hwl6Slots::SetUp();
    // The tables are process-wide, so both are saved whole here and put back in TearDown;
    // otherwise the recorders would stay installed for later tests.
    saved = g_Hwl6Blt, savedGdi = g_Hwl6Gdi;
    g_Hwl6Blt.pfnCopy = RecordCopy, g_Hwl6Blt.pfnFill = RecordFill;
    g_Hwl6Gdi.pfnGradient = RecordGradient;
    g_copies.clear(), g_fills = g_gradientCalls = g_gradientFailAt = 0;
    // The fixture lends its buffer only to a device that has none. TearDown compares the pointer,
    // so it takes back this buffer and leaves another one alone.
    if (!device->pScratchRequest) device->pScratchRequest = scratch.data();
  }
  void TearDown() override {
    g_Hwl6Blt = saved, g_Hwl6Gdi = savedGdi;
    if (device->pScratchRequest == scratch.data()) device->pScratchRequest = nullptr;
    Hwl6Slots::TearDown();
  }
  Hwl6BltEntries saved{};
  Hwl6GdiEntries savedGdi{};
  // ULONGLONG elements keep the buffer aligned for 8-byte fields. The division rounds down and the
  // extra element covers the remainder: 20 bytes would give 20 / 8 + 1 = 3 elements, or 24 bytes.
  std::vector<ULONGLONG> scratch = std::vector<ULONGLONG>(BLT_SCRATCH_REQUEST_BYTES / 8 + 1);
};

TEST_F(Hwl6Gdi, StretchTakesTheRotationOfItsFormsRecord) {
  // The two rotation words differ, so the value in the copy tells which one the slot read: 1 for
  // the plain slots, 3 for the WA ones.
  device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD] = 1;
  device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD] = 3;
  using Slot = HRESULT(APIENTRY*)(DeviceRecord*, const ULONG*);
  struct Case {
    const char* what;
    Slot slot;
    ULONG mode, option, rotation;
    bool reemit;
  } cases[] = {
      {"form-1 stretch, filtered", dHwl6GdiStretchBlt, 102, 2, 1, true},
      {"form-1 stretch, plain", dHwl6GdiStretchBlt, 101, 0, 1, true},
      {"form-2 stretch, filtered", dHwl6GdiStretchBltWA, 102, 2, 3, true},
      {"form-1 alpha", dHwl6GdiAlphaBlt, 102, 0, 1, false},
      {"form-2 alpha", dHwl6GdiAlphaBltWA, 102, 0, 3, false},
  };
  for (const Case& c : cases) {
    g_copies.clear();
    current.ulReemit = 0;
    std::vector<ULONG> g(GDI_STRETCH_WORDS + 8, 0);
    // The rest of the request is zero, so the mode word alone decides the option. Mode 102 gives
    // option 2 for a stretch but 0 for an alpha blit.
    g[HWL_GDI_STRETCH_MODE_WORD] = c.mode;
    c.slot(device.get(), g.data());
    ASSERT_EQ(g_copies.size(), 1u) << c.what;
    EXPECT_EQ(g_copies[0].Option, c.option) << c.what;
    EXPECT_EQ(g_copies[0].RotationOrSwizzle, c.rotation) << c.what;
    EXPECT_EQ((current.ulReemit & HWL6_EMIT_FULL) != 0, c.reemit) << c.what;
    EXPECT_EQ(device->LibClient.bScratchInUse, 0u) << c.what << ": the buffer is released";
  }
}

TEST_F(Hwl6Gdi, GradientStopsAtTheFirstFailingPass) {
  struct Vertex {
    LONG x, y;
    USHORT r, g, b, a;
  } vertices[9] = {};
  std::vector<ULONG> g(GDI_GRADIENT_WORDS + 2, 0);
  g[7] = 2;  // triangles: three vertices a pass
  // Three passes of three vertices use up the nine in the array.
  g[10] = 3;
  g[11] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(vertices));
  EXPECT_EQ(dHwl6GdiGradientFillWA(device.get(), g.data()), S_OK);
  EXPECT_EQ(g_gradientCalls, 3u);
  // The call count must restart along with the new failure point. Left at 3, it would go on to 4
  // and the second call would not match.
  g_gradientCalls = 0, g_gradientFailAt = 2;
  EXPECT_EQ(dHwl6GdiGradientFillWA(device.get(), g.data()), E_FAIL);
  EXPECT_EQ(g_gradientCalls, 2u) << "no pass after the failing one";
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  EXPECT_EQ(current.ulReemit & HWL6_EMIT_FULL, 0u) << "the gradient does not re-emit";
}

TEST_F(Hwl6Gdi, NoBufferAndNullRequests) {
  using Slot = HRESULT(APIENTRY*)(DeviceRecord*, const ULONG*);
  const Slot slots[] = {dHwl6GdiStretchBlt,     dHwl6GdiAlphaBlt,     dHwl6GdiGradientFill,   dHwl6GdiAATextOut,
                        dHwl6GdiSolidFill,      dHwl6GdiStretchBltWA, dHwl6GdiAlphaBltWA,     dHwl6GdiGradientFillWA,
                        dHwl6GdiAATextOutWA,    dHwl6GdiSolidFillWA,  dHwl6GdiDesktopCompositionWA};
  std::vector<ULONG> g(64, 0);
  g[10] = 1;
  for (Slot slot : slots) {
    EXPECT_EQ(slot(device.get(), nullptr), E_FAIL);
    // With the shared buffer marked taken and the allocation made to fail, the slot has nowhere to
    // build its request.
    device->LibClient.bScratchInUse = 1;
    EngTestFailAllocation(0, 0);
    // A marker in the busy buffer: a slot that wrote there despite the flag would change it.
    scratch[0] = 0x5A5A;
    EXPECT_EQ(slot(device.get(), g.data()), E_FAIL);
    EngTestClearAllocationFailure();
    // The test set this flag, not the slot, so the test must clear it before the next slot runs.
    device->LibClient.bScratchInUse = 0;
    EXPECT_EQ(scratch[0], 0x5A5Au) << "nothing built";
  }
  EXPECT_EQ(g_fills, 0u);
  EXPECT_TRUE(g_copies.empty());
  // The palette slot maps its failures.
  EXPECT_EQ(dHwl6GdiTalenTranslatePaletteWA(device.get(), nullptr), MakeDdHresult(0x827));
  device->LibClient.bScratchInUse = 1;
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(dHwl6GdiTalenTranslatePaletteWA(device.get(), g.data()), MakeDdHresult(0x827));
  EngTestClearAllocationFailure();
  device->LibClient.bScratchInUse = 0;
}

TEST_F(Hwl6Gdi, TableHoldsBothFormsAndLeavesTheEncodeEmpty) {
  const HwlDispatchTable& t = device->Hwl;
  // Both sides are truth values, so this checks two things at once: slot 115 must be empty and its
  // neighbours from 104 to 116 must be filled.
  for (ULONG slot = 104; slot <= 116; ++slot) EXPECT_EQ(t.slot(slot) != 0, slot != 115) << slot;
}

}  // namespace
