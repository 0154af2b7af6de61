// Family-6 surface notify and flips: the chain walk's cap, the mark table's coherency words, query
// events, the heads' flip-control writes and the indirect path with its bounded wait.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/cmdbuf.h"
#include "core/obj_pool.h"
#include "d3d/d3d_msaa.h"
#include "hwl/packets.h"
#include "hwl6/blits.h"
#include "hwl6/flip.h"
#include "hwl6/surface_notify.h"
#include "hwl6_blits_fixture.h"
#include "sim/packets.h"

using namespace hwl6test;

namespace {

// A word of a stream: (register or type-3 opcode, first payload words).
struct Word {
  bool type3;
  ULONG code;
  std::vector<ULONG> payload;
};

class Hwl6Stream : public Hwl6Blits {
 protected:
  void SetUp() override {
    Hwl6Blits::SetUp();
    g_ulHwl6FlipFirstUse = 3;
    g_ulHwl6VRetraceMask = 0;
    g_ulHwl6LastPostedOffset = 0xFFFFFFFF;
    tail()->ulDbWorkArounds = tail()->ulBrillDbWorkArounds = 0;
    Mark();
  }
  void Mark() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    from = cb->pulCur ? cb->pulCur : cb->Desc.pulStorage;
    fence = cb->ulFence;
    stamps[0] = cb->aullLastStamp[0], stamps[1] = cb->aullLastStamp[1];
  }
  // Packets since the mark; type-0 writes as (register, value).
  std::vector<Word> Since() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    std::vector<Word> out;
    // A kick starts the buffer again: what was written before it has gone to the GPU.
    const bool kicked = cb->ulFence != fence || cb->aullLastStamp[0] != stamps[0] || cb->aullLastStamp[1] != stamps[1];
    const ULONG* start = from && from <= cb->pulCur && !kicked ? from : cb->Desc.pulStorage;
    for (const ULONG* p = start; p && p < cb->pulCur;) {
      if ((p[0] >> 30) == 3) {
        const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1;
        out.push_back({true, (p[0] >> 8) & 0xFF, std::vector<ULONG>(p + 1, p + 1 + n)});
        p += n + 1;
      } else {
        out.push_back({false, p[0], {p[1]}});
        p += 2;
      }
    }
    Mark();
    return out;
  }
  // The values written to a config register by SET_CONFIG_REG since the mark.
  static std::vector<ULONG> ConfigWrites(const std::vector<Word>& ws, ULONG reg) {
    std::vector<ULONG> v;
    for (const Word& w : ws)
      if (w.type3 && w.code == PKT3_SET_CONFIG_REG && w.payload[0] == reg - CONFIG_REG_BASE) v.push_back(w.payload[1]);
    return v;
  }
  ULONG* from = nullptr;
  ULONG fence = 0;
  ULONGLONG stamps[2] = {};
};

// ---- surface notify ----

TEST_F(Hwl6Stream, AChainSyncWalksAtMost84Members) {
  std::vector<std::unique_ptr<Surf>> chain;
  for (int i = 0; i < 100; ++i) {
    chain.push_back(std::make_unique<Surf>(8, 8, DDSCAPS_TEXTURE));
    chain.back()->s()->ulSurfFlags |= HWL6_SURF_META_DIRTY;
  }
  for (int i = 0; i + 1 < 100; ++i) chain[i]->s()->pChainNext = chain[i + 1]->s();
  EXPECT_EQ(dHwl6SurfaceNotify(device.get(), chain[0]->s(), 1), S_OK);
  int cleared = 0;
  for (auto& s : chain) cleared += (s->s()->ulSurfFlags & HWL6_SURF_META_DIRTY) == 0;
  EXPECT_EQ(cleared, 84);
  EXPECT_NE(chain[84]->s()->ulSurfFlags & HWL6_SURF_META_DIRTY, 0u);
  EXPECT_EQ(dHwl6SurfaceNotify(device.get(), nullptr, 1), S_OK);
}

TEST_F(Hwl6Stream, ResettingThePendingMembersMarksWalksAtMost84Members) {
  std::vector<std::unique_ptr<Surf>> chain;
  for (int i = 0; i < 100; ++i) {
    chain.push_back(std::make_unique<Surf>(8, 8, DDSCAPS_TEXTURE));
    chain.back()->w()->ulRecordedAddr = 0x100 + i;
    chain.back()->s()->ulSurfFlags3 |= 1;
  }
  for (int i = 0; i + 1 < 100; ++i) chain[i]->s()->pChainNext = chain[i + 1]->s();
  chain[0]->w()->pPendingMember = chain[0]->s();
  vHwl6ResetGpuMarks(device.get(), chain[0]->s());
  EXPECT_EQ(chain[0]->w()->pPendingMember, nullptr);
  EXPECT_EQ(chain[83]->w()->ulRecordedAddr, 0u);
  EXPECT_EQ(chain[83]->s()->ulSurfFlags3 & 1, 0u);
  EXPECT_EQ(chain[84]->w()->ulRecordedAddr, 0x100u + 84);
  EXPECT_EQ(chain[84]->s()->ulSurfFlags3 & 1, 1u);
}

// Under alternate frames binding a chain member as a target makes the frame's GPUs the holders of
// both the member and its chain head.
TEST_F(Hwl6Stream, ABoundChainMemberMarksItselfAndItsHeadForTheFramesGpus) {
  Surf head(64, 64, DDSCAPS_3DDEVICE), member(64, 64, DDSCAPS_3DDEVICE);
  member.s()->pMemOwner = head.s();
  device->ulAfrMode = 1;
  vMgpuPushMask(device.get(), 2);
  currentCtx.apTarget[0] = member.s();
  vHwl6MarkColorTargets(&currentCtx);
  EXPECT_EQ(member.s()->ulMgpuValid >> 8 & 0xFF, 2u);
  EXPECT_EQ(head.s()->ulMgpuValid >> 8 & 0xFF, 2u);
  EXPECT_EQ(head.w()->pPendingMember, member.s());
  ulMgpuPopMask(device.get());
  device->ulAfrMode = 0;
  currentCtx.apTarget[0] = nullptr;
}

TEST_F(Hwl6Stream, ReadingABoundTargetFlushesItsRangeByKind) {
  struct Case {
    ULONG caps, caps4;
    ULONG coherency;
  } cases[] = {
      {DDSCAPS_3DDEVICE, 0, 0x20003C0},
      {DDSCAPS_ZBUFFER, 0, 0x4004000},
      {DDSCAPS_ZBUFFER, 0x100, 0x20003C0},  // a depth surface read as colour
  };
  for (const Case& c : cases) {
    Surf s(64, 64, c.caps);
    s.s()->ulCaps4 = c.caps4;
    s.s()->ullSurfGpuAddr = 0x120000;
    s.s()->ulSize = 64 * 64 * 4;
    currentCtx.apTarget[0] = s.s();
    vHwl6MarkColorTargets(&currentCtx);
    Since();
    dHwl6SurfaceNotify(device.get(), s.s(), 1);
    const std::vector<Word> ws = Since();
    const std::vector<ULONG> coh = ConfigWrites(ws, 0x217C);
    ASSERT_EQ(coh.size(), 2u) << c.caps;
    EXPECT_EQ(coh[0], c.coherency) << c.caps;
    EXPECT_EQ(coh[1], 0x800000u);  // the texture caches, over the surface's own address
    EXPECT_EQ(ConfigWrites(ws, 0x217D)[0], 64u);
    EXPECT_EQ(ConfigWrites(ws, 0x217E)[0], 0x1200u);
    // Each flush is followed by the wait on the coherency status register.
    int waits = 0;
    for (const Word& w : ws) waits += w.type3 && w.code == PKT3_WAIT_REG_MEM && w.payload[1] == 0x217F;
    EXPECT_EQ(waits, 2);
    EXPECT_EQ(pHwl6Words(s.s())->pPendingMember, nullptr);
    currentCtx.apTarget[0] = nullptr;
  }
}

TEST_F(Hwl6Stream, MarkMode3OnAnUnmarkedSurfaceOnlyWaitsForIdle) {
  Surf s(16, 16, DDSCAPS_3DDEVICE);
  vHwl6SurfaceMarkAction(3, device.get(), s.s());
  const std::vector<Word> ws = Since();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ConfigWrites(ws, 0x2010), std::vector<ULONG>{0x8000});
  vHwl6SurfaceMarkAction(1, device.get(), s.s());  // mode 1 does nothing
  EXPECT_TRUE(Since().empty());
}

TEST_F(Hwl6Stream, APredicatedQueryEventTakesSixDwordsAndAPlainOneFour) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  for (ULONG predicated : {0u, 1u}) {
    vHwl6EmitEvent(21, cb, 0x12, 0x3456, 0, predicated, 1, 1);
    const std::vector<Word> ws = Since();
    size_t dwords = 0;
    for (const Word& w : ws) dwords += w.payload.size() + 1;
    EXPECT_EQ(dwords, predicated ? 6u : 4u);
    const Word& ev = ws.back();
    EXPECT_EQ(ev.code, PKT3_EVENT_WRITE);
    EXPECT_EQ(ev.payload, (std::vector<ULONG>{0x115, 0x3456, 0x12}));
  }
  vHwl6EmitEvent(30, cb, 0, 0, 0, 0, 0, 0);  // not an event type
  EXPECT_TRUE(Since().empty());
}

TEST_F(Hwl6Stream, TheSurfaceSyncWorkAroundsSplitAndPrecedeTheWrite) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  tail()->ulBrillDbWorkArounds = 0x8;
  vHwl6EmitSurfaceSync(cb, 0x100, 16, 0, 0x4004000 | 0x3C0, 10);
  std::vector<Word> ws = Since();
  EXPECT_EQ(ConfigWrites(ws, 0x217C), (std::vector<ULONG>{0x3C0, 0x4004000}));
  EXPECT_EQ(ConfigWrites(ws, 0x217D), (std::vector<ULONG>{16, 15}));
  tail()->ulBrillDbWorkArounds = 0;
  tail()->ulDbWorkArounds = 0x300;
  vHwl6EmitSurfaceSync(cb, 0x100, 16, 0, 0x6000000 | 0x40, 10);
  ws = Since();
  ASSERT_FALSE(ws.empty());
  EXPECT_EQ(ws[0].code, PKT3_EVENT_WRITE);
  EXPECT_EQ(ws[0].payload[0], 22u);
  EXPECT_EQ(ConfigWrites(ws, 0x217C), std::vector<ULONG>{0x40});
}

TEST_F(Hwl6Stream, DmaSemaphoresCarryTheFamilysWordsAndAlignedAddresses) {
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  vHwl6EmitEvent22Wait(cb, TRUE);  // begins the buffer
  Mark();
  for (BOOL signal : {TRUE, FALSE}) {
    ULONG* at = cb->pulCur;
    vHwl6EmitDmaSemaphore(cb, 0, 0x1234567F, 0x1FF, signal);
    ASSERT_EQ(cb->pulCur - at, 3);
    EXPECT_EQ(at[0], signal ? 0x50480000u : 0x50080000u);
    EXPECT_EQ(at[1], 0x12345678u);
    EXPECT_EQ(at[2], 0xFFu);
    // The semaphores are the DMA engine's packets: taken back out of the graphics buffer.
    cb->ulLeft += static_cast<ULONG>(cb->pulCur - at);
    cb->pulCur = at;
  }
}

// ---- flips ----

TEST_F(Hwl6Stream, Head0RewritesFlipControlOnEveryFlipHead1OnlyOnAChange) {
  Surf s(64, 64, DDSCAPS_PRIMARYSURFACE);
  s.s()->ullSurfGpuAddr = 0x200000;
  auto count = [](const std::vector<Word>& ws, ULONG reg) {
    int n = 0;
    for (const Word& w : ws) n += !w.type3 && w.code == reg;
    return n;
  };
  // The first use of a head kicks the buffers; these heads are past it.
  g_ulHwl6FlipFirstUse = 0;
  ASSERT_EQ(dHwl6Flip(device.get(), s.s(), 2, 1), S_OK);
  Since();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dHwl6Flip(device.get(), s.s(), 3, 0), S_OK);
    const std::vector<Word> ws = Since();
    EXPECT_EQ(count(ws, 0x1852), 1) << i;
    EXPECT_EQ(count(ws, 0x1A52), i == 0 ? 1 : 0) << i;  // head 1 was immediate: one change
    EXPECT_EQ(count(ws, 0x1844), 1);
    EXPECT_EQ(count(ws, 0x1A44), 1);
    EXPECT_EQ(count(ws, 0x1A45), 0);  // no high words without the interface-mode word
  }
  ASSERT_EQ(dHwl6Flip(device.get(), s.s(), 2, 1), S_OK);
  EXPECT_EQ(count(Since(), 0x1A52), 1);
  EXPECT_EQ(g_ulHwl6VRetraceMask & 2, 0u);
}

// With the relocation-tag word each head's group writes its high address register, then its low one,
// each address with its relocation.
TEST_F(Hwl6Stream, TheInterfaceModeWordAddsTheHighAddressWrites) {
  Surf s(64, 64, DDSCAPS_PRIMARYSURFACE);
  s.s()->ullSurfGpuAddr = 0x1'2345'6700ull;
  g_ulHwl6FlipFirstUse = 0;
  tail()->ulHighPartRelocs = 1;
  ASSERT_EQ(dHwl6Flip(device.get(), s.s(), 3, 0), S_OK);
  std::vector<std::pair<ULONG, ULONG>> addr;
  for (const Word& w : Since())
    if (!w.type3 && (w.code == 0x1844 || w.code == 0x1A45 || w.code == 0x1A44 || w.code == 0x1845))
      addr.emplace_back(w.code, w.payload[0]);
  const std::vector<std::pair<ULONG, ULONG>> want = {{0x1A45, 1}, {0x1844, 0x23456700}, {0x1845, 1}, {0x1A44, 0x23456700}};
  EXPECT_EQ(addr, want);
  tail()->ulHighPartRelocs = 0;
}

// The device core leaves the escape-only settings word at 1 on every device; it does not switch the
// display registers off.
TEST_F(Hwl6Stream, TheEscapeOnlySettingsWordLeavesRegisterAccessOn) {
  Surf s(64, 64, DDSCAPS_PRIMARYSURFACE);
  s.s()->ullSurfGpuAddr = 0x200000;
  device->ulForceReadRegByEscape = 1;
  g_ulHwl6FlipFirstUse = 0;
  ASSERT_EQ(dHwl6Flip(device.get(), s.s(), 1, 0), S_OK);
  bool low = false;
  for (const Word& w : Since()) low |= !w.type3 && w.code == 0x1844 && w.payload[0] == 0x200000;
  EXPECT_TRUE(low);
  reinterpret_cast<ULONG*>(device->abDisplayEvent160a)[11] = 1;
  dHwl6SurfaceNotify(device.get(), nullptr, 4);
  bool poll = false;
  for (const Word& w : Since()) poll |= !w.type3 && w.code == 0x2011;
  EXPECT_TRUE(poll);
  device->ulForceReadRegByEscape = 0;
}

TEST_F(Hwl6Stream, WithoutRegisterAccessTheIndirectSwitchOffMeansNothingAtAll) {
  Surf s(64, 64, DDSCAPS_PRIMARYSURFACE);
  s.s()->ullSurfGpuAddr = 0x300000;
  ULONG window[0x100] = {};
  device->Regs.pulWindow = window;
  device->Regs.ulWindowWords = 0x100;
  device->Regs.ulNoRegisterAccess = 1;
  word(SET_IFH) = 1;
  EXPECT_EQ(dHwl6Flip(device.get(), s.s(), 1, 1), S_OK);
  EXPECT_TRUE(Since().empty());
  EXPECT_EQ(window[0x224 / 4], 0u);
  EXPECT_EQ(window[0x228 / 4], 0u);
  EXPECT_EQ(g_ulHwl6LastPostedOffset, 0xFFFFFFFFu);
  // With the path on the offset from the frame buffer's base is posted, the immediate bit set.
  word(SET_IFH) = 0;
  device->ullHeapBase[0] = 0x100000;
  EXPECT_EQ(dHwl6Flip(device.get(), s.s(), 1, 1), S_OK);
  EXPECT_EQ(window[0x224 / 4], 0x200000u);
  EXPECT_EQ(window[0x228 / 4], 1u << 16);
  EXPECT_EQ(dHwl6GetScanLine(device.get(), 0), 0u);
  device->Regs.pulWindow = nullptr;
  device->Regs.ulNoRegisterAccess = 0;
}

ULONG g_pollsLeft = 0;
ULONG PolledDisplay(DeviceRecord* device, ULONG index) {
  if (g_pollsLeft && --g_pollsLeft == 0) return device->Regs.pulWindow[index];
  return 0xDEAD0000;  // the display has not taken the offset yet
}

TEST_F(Hwl6Stream, TheIndirectWaitForThePreviousOffsetIsBounded) {
  Surf s(64, 64, DDSCAPS_PRIMARYSURFACE);
  ULONG window[0x100] = {};
  device->Regs.pulWindow = window;
  device->Regs.ulWindowWords = 0x100;
  device->Regs.ulNoRegisterAccess = 1;
  auto* saved = g_pfnHwl6IndirectRead;
  g_pfnHwl6IndirectRead = PolledDisplay;
  g_ulHwl6IndirectTimeouts = 0;
  s.s()->ullSurfGpuAddr = 0x1000;
  lHwl6FlipIndirect(s.s(), device.get(), 1, 0);  // nothing posted before: no wait
  g_pollsLeft = 5;
  s.s()->ullSurfGpuAddr = 0x2000;
  EXPECT_EQ(lHwl6FlipIndirect(s.s(), device.get(), 1, 0), 0);
  EXPECT_EQ(g_pollsLeft, 0u);
  EXPECT_EQ(g_ulHwl6IndirectTimeouts, 0u);
  g_pollsLeft = 0;  // never
  s.s()->ullSurfGpuAddr = 0x3000;
  EXPECT_EQ(lHwl6FlipIndirect(s.s(), device.get(), 1, 0), 0);
  EXPECT_EQ(g_ulHwl6IndirectTimeouts, 1u);
  EXPECT_EQ(window[0x224 / 4], 0x3000u);  // posted all the same
  g_pfnHwl6IndirectRead = saved;
  device->Regs.pulWindow = nullptr;
  device->Regs.ulNoRegisterAccess = 0;
}

TEST_F(Hwl6Stream, TheLineWindowKeepsTheFamilysNarrowerHighField) {
  Surf primary(64, 0x5000, DDSCAPS_PRIMARYSURFACE);
  device->pSurfCurrentPrimary = primary.s();
  lHwl6AfrVLineWait(device.get());
  std::vector<Word> ws = Since();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].code, 0x194Eu);
  EXPECT_EQ(ws[0].payload[0], (0x4FFCu & 0x3FFE) << 16 | 8);
  EXPECT_EQ(ws[1].code, PKT3_WAIT_REG_MEM);
  EXPECT_EQ(ws[1].payload, (std::vector<ULONG>{3, 0x194F, 0, 0x1000, 0x1000, 10}));
  // A primary of four lines or fewer has no window to wait in.
  Surf tiny(64, 4, DDSCAPS_PRIMARYSURFACE);
  device->pSurfCurrentPrimary = tiny.s();
  lHwl6AfrVLineWait(device.get());
  EXPECT_TRUE(Since().empty());
  vHwl6AfrHLineWait(3, device.get());
  ws = Since();
  ASSERT_EQ(ws.size(), 3u);
  EXPECT_EQ(ws[1].payload[1], 0x1828u);
  EXPECT_EQ(ws[1].payload[3], 1u);  // the toggles alternate 0, 1, 0
  device->pSurfCurrentPrimary = nullptr;
}

// The heads the display drives are the ones the display driver reports in its event area.
TEST_F(Hwl6Stream, APendingFlipNoticeWaitsOnEachActiveHeadsUpdateStatus) {
  tail()->ulPFWI = 3;
  ULONG& heads = reinterpret_cast<ULONG*>(device->abDisplayEvent160a)[11];
  auto polls = [&] {
    std::vector<ULONG> out;
    for (const Word& w : Since())
      if (!w.type3 && w.code == 0x2011) out.push_back(w.payload[0]);
    return out;
  };
  heads = 3;
  EXPECT_EQ(dHwl6SurfaceNotify(device.get(), nullptr, 4), S_OK);
  EXPECT_EQ(polls(), (std::vector<ULONG>{3u << 20 | 0x30000 | 0x1851, 3u << 20 | 0x30000 | 0x1A51}));
  heads = 2;
  dHwl6SurfaceNotify(device.get(), nullptr, 4);
  EXPECT_EQ(polls(), (std::vector<ULONG>{3u << 20 | 0x30000 | 0x1A51}));
  heads = 3;
  device->Regs.ulNoRegisterAccess = 1;  // without register access nothing is written
  dHwl6SurfaceNotify(device.get(), nullptr, 4);
  EXPECT_TRUE(Since().empty());
  device->Regs.ulNoRegisterAccess = 0;
}

TEST_F(Hwl6Stream, APresentationOrFlipStartsTheOwningContextsNextFrame) {
  Surf src(32, 32, DDSCAPS_OFFSCREENPLAIN), dst(32, 32, DDSCAPS_OFFSCREENPLAIN);
  src.s()->pOwnerContext = &currentCtx;
  current.ulFrame = 5;
  DdRectRequest q = CopyRequestOf(dst.s(), RECTL{0, 0, 32, 32}, src.s(), RECTL{0, 0, 32, 32});
  dHwl6Blt(device.get(), &q);
  EXPECT_EQ(current.ulFrame, 5u);  // not a presentation
  q.ulFlags |= RECT_PRESENT;
  dHwl6Blt(device.get(), &q);
  EXPECT_EQ(current.ulPrevFrame, 5u);
  EXPECT_EQ(current.ulFrame, 0u);
  current.ulFrame = 7;
  g_ulHwl6FlipFirstUse = 0;
  dHwl6Flip(device.get(), src.s(), 1, 0);
  EXPECT_EQ(current.ulPrevFrame, 7u);
  EXPECT_EQ(current.ulFrame, 0u);
}

// Alternate-frame flips over the display link wait for the line the settings ask for, then write the
// display driver's register list for the frame's GPUs after the address writes.
TEST_F(Hwl6Stream, AnAlternateFrameFlipOverTheLinkEndsWithTheFramesRegisterList) {
  Surf primary(64, 0x100, DDSCAPS_PRIMARYSURFACE);
  primary.s()->ullSurfGpuAddr = 0x400000;
  device->pSurfCurrentPrimary = primary.s();
  device->ulAfrMode = 1, device->ulGpuCount = 2, device->lLinkWord = 1;
  device->ulFrameSlots = 2, device->aulFrameMask[0] = 1, device->aulFrameMask[1] = 2, device->ulFrameIndex = 1;
  FlipGpuLists& lists = device->Present.FlipGpu;
  lists.aSet[1][1] = {1, {{0x3333, 0xC}}};  // frame 1's set, list for one GPU of two
  tail()->ulGemelAFRVLineWAR = tail()->ulGemelAFRHLineWAR = 1;
  g_ulHwl6FlipFirstUse = 0;
  struct Case {
    ULONG immediate, waitedReg, waits;
  } cases[] = {{0, 0x194F, 1}, {1, 0x1828, 4}};
  for (const Case& c : cases) {
    Since();
    ASSERT_EQ(dHwl6Flip(device.get(), primary.s(), 1, c.immediate), S_OK);
    const std::vector<Word> ws = Since();
    size_t address = ws.size();
    for (size_t i = 0; i < ws.size(); ++i)
      if (!ws[i].type3 && ws[i].code == 0x1844) address = i;
    ASSERT_LT(address, ws.size()) << c.immediate;
    ULONG waits = 0;
    for (size_t i = address; i < ws.size(); ++i)
      waits += ws[i].type3 && ws[i].code == PKT3_WAIT_REG_MEM && ws[i].payload[1] == c.waitedReg;
    EXPECT_EQ(waits, c.waits) << c.immediate;
    ASSERT_GE(ws.size(), 2u);
    const Word& pred = ws[ws.size() - 2];
    EXPECT_TRUE(pred.type3 && pred.code == PKT3_PRED_EXEC) << c.immediate;
    EXPECT_EQ(pred.payload[0], 0x02000002u) << "GPU 2's frame, one register pair";
    EXPECT_FALSE(ws.back().type3);
    EXPECT_EQ(ws.back().code, 0x3333u);
    EXPECT_EQ(ws.back().payload[0], 0xCu);
  }
  // Without the link every head's writes are predicated instead, and no list follows.
  device->lLinkWord = 0;
  Since();
  ASSERT_EQ(dHwl6Flip(device.get(), primary.s(), 1, 0), S_OK);
  for (const Word& w : Since()) EXPECT_FALSE(!w.type3 && w.code == 0x3333);
  lists = {};
  device->ulAfrMode = 0, device->ulGpuCount = 1, device->ulFrameIndex = 0;
  device->pSurfCurrentPrimary = nullptr;
}

// With the owner's flip-clear word a flip refills the metadata of those of its companions' multisample
// surfaces that keep metadata and ask for it: the first buffer with 0xCC, the second with 0.
TEST_F(Hwl6Stream, AFlipClearsTheMetadataOfTheOwnersCompanionsThatAskForIt) {
  Surf shown(64, 64, DDSCAPS_PRIMARYSURFACE), asks(64, 64, DDSCAPS_3DDEVICE), plain(64, 64, DDSCAPS_3DDEVICE);
  shown.s()->pOwnerContext = &currentCtx;
  std::vector<BYTE> memory[4];
  size_t k = 0;
  for (Surf* m : {&asks, &plain}) {
    m->s()->ulCaps |= 0x2000;
    for (AllocRecord* a : {&m->hw.Meta, &m->hw.Fmask}) {
      memory[k].assign(4096, 0x55);
      a->pvDriver = memory[k++].data();
      a->ulSize = 4096;
    }
  }
  asks.s()->ulCaps2 |= 0x10000000;
  ObjPool& pool = currentCtx.CompanionPool;
  vPoolInit(FALSE, sizeof(MsaaCompanion), &pool, 0);
  for (Surf* m : {&plain, &asks}) {
    auto* c = static_cast<MsaaCompanion*>(pPoolAlloc(&pool));
    ASSERT_NE(c, nullptr);
    c->pMsaaSurface = m->s();
    vPoolListInsert(&pool, nullptr, c);
  }
  g_ulHwl6FlipFirstUse = 0;
  current.ulFlipClear = 0;
  ASSERT_EQ(dHwl6Flip(device.get(), shown.s(), 1, 0), S_OK);
  EXPECT_TRUE(rec().fills.empty());
  current.ulFlipClear = 1;
  ASSERT_EQ(dHwl6Flip(device.get(), shown.s(), 1, 0), S_OK);
  ASSERT_EQ(rec().fills.size(), 2u);
  EXPECT_EQ(rec().fills[0].Color.Allocation, &asks.hw.Meta);
  EXPECT_EQ(rec().fills[0].FillColor[0], 0xCCCCCCCCu);
  EXPECT_EQ(rec().fills[1].Color.Allocation, &asks.hw.Fmask);
  EXPECT_EQ(rec().fills[1].FillColor[0], 0u);
  // The row-wise fill: the buffer as 64 elements wide, its 16 rows of 256 bytes in one piece.
  EXPECT_EQ(rec().fillRects[0].bottom, 16);
  EXPECT_EQ(rec().fillRects[0].right, 64);
  vPoolDestroy(&pool);
}

TEST_F(Hwl6Stream, VerticalBlankAlternatesWithoutRegisterAccessOrForABadHead) {
  device->Regs.ulNoRegisterAccess = 1;
  const ULONG a = dHwl6GetVBlankStatus(device.get(), 0), b = dHwl6GetVBlankStatus(device.get(), 0);
  EXPECT_NE(a, b);
  device->Regs.ulNoRegisterAccess = 0;
  EXPECT_NE(dHwl6GetVBlankStatus(device.get(), 2), dHwl6GetVBlankStatus(device.get(), 2));
  EXPECT_EQ(dHwl6GetScanLine(device.get(), 5), 0u);
}

}  // namespace

namespace {

// A target whose chain the context also samples sends that context's textures round again.
TEST_F(Hwl6Stream, BindingASampledTargetMarksTheContextsTexturesDirty) {
  Surf t(32, 32, DDSCAPS_3DDEVICE), other(32, 32, DDSCAPS_TEXTURE);
  t.s()->pOwnerContext = &currentCtx;
  currentCtx.apTarget[0] = t.s();
  struct Case {
    ULONG sampler;
    SurfRecord* texture;
    bool dirty;
  } cases[] = {{3, t.s(), true}, {18, t.s(), true}, {16, t.s(), false}, {3, other.s(), false}};
  for (const Case& c : cases) {
    for (auto& block : currentCtx.aulSampler) block[SS_TEXTURE] = 0;
    currentCtx.aulSampler[c.sampler][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(c.texture));
    currentCtx.ulStageDirtyMask = 0;
    vHwl6MarkColorTargets(&currentCtx);
    EXPECT_EQ(currentCtx.ulStageDirtyMask >> 31, c.dirty ? 1u : 0u) << c.sampler;
  }
}

}  // namespace
