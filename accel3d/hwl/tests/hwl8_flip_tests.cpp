// Family-8 flips: the heads written, the flip-mode switch and its one-time master-update write, the
// vertical-blank toggle and the scan-line waits' sizes.
#include <memory>

#include "hwl8/flip.h"
#include "hwl8_surface_fixture.h"

namespace {
using namespace hwl8test;

class Hwl8Flip : public Hwl8Surfaces {
 protected:
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    g_ulHwl8FlipFirstUse = 3;
    g_ulHwl8VRetraceMask = 0;
    Mark();
  }
  void Mark() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    from = cb->pulCur ? cb->pulCur : cb->Desc.pulStorage;
  }
  // The register numbers of the type-0 writes since the mark (other words skipped by their size).
  std::vector<ULONG> Type0Regs() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    std::vector<ULONG> regs;
    for (const ULONG* p = from ? from : cb->Desc.pulStorage; p && p < cb->pulCur;) {
      if ((p[0] >> 30) == 3) {
        p += ((p[0] >> 16) & 0x3FFF) + 2;
      } else {
        regs.push_back(p[0]);
        p += 2;
      }
    }
    Mark();
    return regs;
  }
  ULONG* from = nullptr;
};

TEST_F(Hwl8Flip, HeadsFlipAloneAndTheModeSwitchesOnlyWhenItChanges) {
  Surf s(64, 64, DDSCAPS_3DDEVICE | DDSCAPS_FLIP);
  s.s()->ullSurfGpuAddr = 0x1'0040'0000ull;
  // Head 1 at vertical retrace: first use rewrites the master-update mode, then the mode, then the address.
  ASSERT_EQ(dHwl8Flip(device.get(), s.s(), 2, 0), S_OK);
  EXPECT_EQ(Type0Regs(), (std::vector<ULONG>{0x1EBE, 0x1D12, 0x1D07, 0x1D04}));
  EXPECT_EQ(g_ulHwl8VRetraceMask, 2u);
  ASSERT_EQ(dHwl8Flip(device.get(), s.s(), 2, 0), S_OK);
  EXPECT_EQ(Type0Regs(), (std::vector<ULONG>{0x1D07, 0x1D04})) << "the same mode is not written again";
  ASSERT_EQ(dHwl8Flip(device.get(), s.s(), 2, 1), S_OK);
  EXPECT_EQ(Type0Regs(), (std::vector<ULONG>{0x1D12, 0x1D07, 0x1D04}));
  EXPECT_EQ(g_ulHwl8VRetraceMask, 0u);
  ASSERT_EQ(dHwl8Flip(device.get(), s.s(), 3, 1), S_OK);
  EXPECT_EQ(Type0Regs(), (std::vector<ULONG>{0x1A07, 0x1A04, 0x1D07, 0x1D04})) << "immediate is the default";
}

TEST_F(Hwl8Flip, WithoutDisplayProgrammingNothingIsWrittenAndVBlankAlternates) {
  words[SET_TCoreDxFlags] = 2;
  Surf s(64, 64, DDSCAPS_3DDEVICE | DDSCAPS_FLIP);
  ASSERT_EQ(dHwl8Flip(device.get(), s.s(), 3, 0), S_OK);
  EXPECT_TRUE(Type0Regs().empty());
  const ULONG a = dHwl8GetVBlankStatus(device.get(), 0), b = dHwl8GetVBlankStatus(device.get(), 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(dHwl8GetScanLine(device.get(), 0), 0u);
  words[SET_TCoreDxFlags] = 0;
  regs[0x1BA3] = 1, regs[0x1EA3] = 0;
  EXPECT_EQ(dHwl8GetVBlankStatus(device.get(), 0), 1u);
  EXPECT_EQ(dHwl8GetVBlankStatus(device.get(), 1), 0u);
}

TEST_F(Hwl8Flip, TheVerticalLineWaitNeedsThirteenLines) {
  auto p = std::make_unique<Surf>(64, 12, DDSCAPS_PRIMARYSURFACE);
  device->pSurfCurrentPrimary = p->s();
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  for (ULONG h : {4u, 12u, 13u}) {
    p->s()->ulHeight = h;
    vHwl8AfrHLineWait(1, device.get());  // gives the buffer its storage
    const ULONG* before = cb->pulCur;
    lHwl8AfrVLineWait(device.get());
    EXPECT_EQ(static_cast<ULONG>(cb->pulCur - before), h >= 13 ? 9u : 0u) << h;
  }
  device->pSurfCurrentPrimary = nullptr;
}

}  // namespace
