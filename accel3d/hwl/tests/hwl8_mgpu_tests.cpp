// Family-8 multi-GPU operations on a two-GPU board: the enable gate, the settings switch of slots 75
// and 76, the semaphore signal and wait packets and the alternate-frame markers of slot 85.
#include <cstring>
#include <vector>

#include "core/blt_requests.h"
#include "hwl/dispatch.h"

#include "hwl/mgpu_ops.h"
#include "hwl8/mgpu.h"
#include "hwl8/writers.h"
#include "hwl8_surface_fixture.h"
#include "mgpu/mgpu.h"

namespace {
using namespace hwl8test;

// Runs the multi-GPU slots on a device set up as a two-GPU board and splits the command buffer
// back into packets of opcode and body. The fixture first writes an event so that there is a
// position to mark; Read() returns what was written since the mark and marks again, so successive
// reads do not overlap. ulGemelEnable gates most of the slots, while the frame index and frame
// masks decide which GPU the alternate-frame ones act for. TearDown puts the mode words and the
// GPU count back before the base teardown.
struct Packet {
  ULONG op;
  std::vector<ULONG> body;
};

class Hwl8Mgpu : public Hwl8Surfaces {
 protected:
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    device->ulGpuCount = 2;
    tail()->ulGemelEnable = 1;
    recorder.StandIn(0x1000, 0x3000);  // the semaphores and marker words the tests name
    vHwl8EmitEvent(HWL8_EVENT_CACHE_FLUSH, FALSE, device->CmdBufs.pCmdBufCur);  // begins the buffer
    Mark();
  }
  void TearDown() override {
    device->ulAfrMode = 0, device->ulMgpuMode = 0, device->ulGpuCount = 1;
    device->Mgpu.ulHwAfrMode = 0;
    Hwl8Surfaces::TearDown();
  }
  void Mark() {
    from = device->CmdBufs.pCmdBufCur->pulCur;
    // The submit count is kept with the position because a submission can begin another buffer,
    // where the old pointer means nothing.
    submits = device->CmdBufs.ulSubmitCount;
  }
  // The packets since the mark, or since the start of a buffer begun after it.
  std::vector<Packet> Read() {
    CmdBuf* cb = device->CmdBufs.pCmdBufCur;
    std::vector<Packet> out;
    if (!cb->pulCur) return out;
    // After a submission, or when the mark lies past the write position, the mark belongs to an
    // earlier buffer, so reading starts at the beginning of the current one.
    if (submits != device->CmdBufs.ulSubmitCount || !from || from > cb->pulCur) from = cb->Desc.pulStorage;
    for (const ULONG* p = from; p < cb->pulCur;) {
      // The header's count field holds the body length less one: a field of 5 means six body
      // words, and the next header is seven words on.
      const ULONG n = ((p[0] >> 16) & 0x3FFF) + 1;
      out.push_back({(p[0] >> 8) & 0xFF, std::vector<ULONG>(p + 1, p + 1 + n)});
      p += n + 1;
    }
    Mark();
    return out;
  }
  // The current frame on GPU `g` of two in alternate-frame mode.
  void AfrFrameOn(ULONG g) {
    device->ulAfrMode = 1;
    device->ulFrameSlots = 2;
    // Frame slot 0 belongs to GPU 0 (mask 1) and slot 1 to GPU 1 (mask 2), so with two slots a
    // frame index of g selects GPU g.
    device->aulFrameMask[0] = 1, device->aulFrameMask[1] = 2;
    device->ulFrameIndex = g;
  }
  const ULONG* from = nullptr;
  ULONG submits = 0;
};

TEST_F(Hwl8Mgpu, GateOffWritesNothingButTheMarkers) {
  tail()->ulGemelEnable = 0;
  device->ulAfrMode = 1;
  // A copy of the whole settings block, so the comparison below catches a change to any word,
  // including those the start slot sets when the gate is on.
  const Hwl8Settings before = *tail();
  MgpuSignalRequest signal{1, 1, 0x55, 0, {0x1000, 0}, 0};
  MgpuWaitRequest wait{1, 1, 0x55, 0, {0x1000, 0}};
  EXPECT_EQ(dHwl8MgpuStart(device.get()), S_OK);
  EXPECT_EQ(dHwl8MgpuSignal(device.get(), &signal), S_OK);
  EXPECT_EQ(dHwl8MgpuWait(device.get(), &wait), S_OK);
  EXPECT_EQ(dHwl8MgpuStop(device.get()), S_OK);
  Surf surf(64, 64, DDSCAPS_3DDEVICE);
  surf.w()->ulHwFormat = 35;
  // Bits that a transfer to target word 2 would partly clear with the gate on; they have to
  // survive here.
  surf.s()->ulMgpuValid = 0x0300;
  MgpuTransferRequest transfer{};
  transfer.ulTargetWord = 2;
  transfer.pSource = transfer.pTarget = surf.s();
  const HwPresentCopyRequest present{};
  const MgpuSyncSurfaceRequest sync{0, surf.s()};
  EXPECT_EQ(dHwl8MgpuTransfer(device.get(), &transfer), S_OK);
  EXPECT_EQ(dHwl8MgpuPresentCopy(device.get(), &present), S_OK);
  EXPECT_EQ(dHwl8MgpuSyncSurface(device.get(), &sync), S_OK);
  EXPECT_EQ(dHwl8MgpuFillPrimary(device.get(), surf.s()), S_OK);
  EXPECT_EQ(dHwl8MgpuVisualConfirm(device.get(), surf.s()), S_OK);
  EXPECT_EQ(dHwl8MgpuVisualConfirm(device.get(), nullptr), S_OK);
  EXPECT_TRUE(Read().empty());
  EXPECT_EQ(std::memcmp(&before, tail(), sizeof(before)), 0) << "settings unchanged";
  EXPECT_EQ(surf.s()->ulMgpuValid, 0x0300u);
  EXPECT_EQ(surf.s()->ulSurfFlags2, 0u);

  device->MgpuSync.ulMarkerGpuMask = 3;
  device->MgpuSync.ullMarkerBase = 0x2000;
  device->MgpuSync.hMarkerAlloc = 0x66;
  // The gate is still off. The marker slot does not depend on it and writes its one release packet
  // for GPU 1's frame.
  AfrFrameOn(1);
  EXPECT_EQ(dHwl8MgpuFlipMark(device.get()), S_OK);
  const auto p = Read();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].op, PKT3_EVENT_WRITE_EOP);
}

TEST_F(Hwl8Mgpu, StartWithoutAModeSetsOnlyTheHeapSelect) {
  Hwl8Settings& t = *tail();
  t.ulGemelShadowEnable = 1;
  t.ulShadowEnable = 0, t.ulCPworkarounds = 0;
  const ULONG align = device->pSettings->aulWord[SET_Gemel2StepP2PBufAlign];
  ASSERT_EQ(dHwl8MgpuStart(device.get()), S_OK);
  EXPECT_EQ(t.ulHeapSelectCopy, 0x110u);
  EXPECT_EQ(t.ulShadowEnable, 0u);
  EXPECT_EQ(t.ulCPworkarounds, 0u);
  EXPECT_EQ(device->pSettings->aulWord[SET_Gemel2StepP2PBufAlign], align);
  EXPECT_EQ(device->Mgpu.ulHwShadowOn, 0u);

  // Active mode words alone are no configured mode.
  device->ulAfrMode = 1, device->ulMgpuMode = 2;
  ASSERT_EQ(dHwl8MgpuStart(device.get()), S_OK);
  EXPECT_EQ(t.ulShadowEnable, 0u);
  EXPECT_EQ(device->Mgpu.ulHwShadowOn, 0u);

  // With a configured mode (here alternate frames for the hardware while no mode word is active):
  // the shadow, the CP work-around bit, the run-time flag and the buffer alignment.
  device->ulAfrMode = 0, device->ulMgpuMode = 0;
  // This word, not ulAfrMode or ulMgpuMode, makes a configured mode here, so the same call now
  // turns the shadow on.
  device->Mgpu.ulHwAfrMode = 1;
  ULONG* cfg = pHwl8Private(device.get())->aulTilingConfig;
  cfg[0] = 2, cfg[3] = 1, cfg[4] = 1;  // A = 2^3 x 2^1, B = 2^2
  ASSERT_EQ(dHwl8MgpuStart(device.get()), S_OK);
  EXPECT_EQ(t.ulShadowEnable, 1u);
  EXPECT_EQ(t.ulCPworkarounds, 4u);
  EXPECT_EQ(device->Mgpu.ulHwShadowOn, 1u);
  // A * B is 16 * 4 = 64, and 64 * 65536 / 128 gives an alignment of 32768.
  EXPECT_EQ(device->pSettings->aulWord[SET_Gemel2StepP2PBufAlign], 64u * 65536 / 128);
  // Stop copies this setting into ulHeapSelectCopy, replacing the 0x110 that start put there.
  t.ulResourceHeapSelect = 0x22222;
  ASSERT_EQ(dHwl8MgpuStop(device.get()), S_OK);
  EXPECT_EQ(device->Mgpu.ulHwShadowOn, 0u);
  EXPECT_EQ(t.ulHeapSelectCopy, 0x22222u);
}

TEST_F(Hwl8Mgpu, SignalAndWaitPackets) {
  tail()->ulSyncWaitInterval = 9;
  MgpuWaitRequest wait{1, 2, 0x55, 0, {0x1238, 0x7}};
  ASSERT_EQ(dHwl8MgpuWait(device.get(), &wait), S_OK);
  auto p = Read();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].op, PKT3_PRED_EXEC);
  // The top byte is the GPU mask, 1 << 2 for GPU number 2, and the low part is the number of
  // dwords it covers: the wait packet's header and six body words make 7.
  EXPECT_EQ(p[0].body[0], 0x04000007u);
  EXPECT_EQ(p[1].op, PKT3_WAIT_REG_MEM);
  // The address 0x1238 comes out as 0x1230, aligned down to 16 bytes, with its high part 7 in the
  // next word. The wait is for the value 1 under a full mask, and the last word is the poll
  // interval set above.
  EXPECT_EQ(p[1].body, (std::vector<ULONG>{0x115, 0x1230, 0x7, 1, 0xFFFFFFFF, 9}));

  struct Case {
    ULONG flags, reset, value;
    // A signal releases the value 1, or 0 when a reset is given, as with 5 here. Flag 1 puts a
    // PRED_EXEC in front, which makes two packets.
    size_t packets;
  } cases[] = {{0, 0, 1, 1}, {0, 5, 0, 1}, {1, 0, 1, 2}};
  for (const Case& c : cases) {
    MgpuSignalRequest signal{c.flags, 1, 0x55, 0, {0x3000, 0}, c.reset};
    ASSERT_EQ(dHwl8MgpuSignal(device.get(), &signal), S_OK);
    p = Read();
    ASSERT_EQ(p.size(), c.packets) << c.flags;
    EXPECT_EQ(p.back().op, PKT3_EVENT_WRITE_EOP);
    EXPECT_EQ(p.back().body[1], 0x3000u);
    EXPECT_EQ(p.back().body[3], c.value) << c.reset;
    if (c.packets == 2) {
      // GPU number 1 gives mask 2, and the release packet it covers is a header and five body
      // words, 6 dwords.
      EXPECT_EQ(p[0].body[0], 0x02000006u);
    }
  }
  // Null requests write nothing.
  EXPECT_EQ(dHwl8MgpuSignal(device.get(), nullptr), S_OK);
  EXPECT_EQ(dHwl8MgpuWait(device.get(), nullptr), S_OK);
  EXPECT_TRUE(Read().empty());
}

TEST_F(Hwl8Mgpu, AlternateFrameMarkersOnTwoGpus) {
  device->MgpuSync.ulMarkerGpuMask = 0b11;
  device->MgpuSync.ullMarkerBase = 0x2000;
  device->MgpuSync.hMarkerAlloc = 0x66;
  AfrFrameOn(1);
  ASSERT_EQ(dHwl8MgpuFlipMark(device.get()), S_OK);
  auto p = Read();
  ASSERT_EQ(p.size(), 1u);
  // GPU 1's release writes the value 1 to the first marker word, which lies at the base address
  // itself.
  EXPECT_EQ(p[0].body[1], 0x2000u) << "word 0";
  EXPECT_EQ(p[0].body[3], 1u);

  AfrFrameOn(0);
  // GPU 0 takes the other path: its release must reach the hardware, so the slot submits the
  // buffer, and the test counts submissions instead of reading packets.
  const ULONG submits = device->CmdBufs.ulSubmitCount;
  ASSERT_EQ(dHwl8MgpuFlipMark(device.get()), S_OK);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, submits + 1) << "the buffer holding the release is submitted";

  // GPU 0 without GPU 1 in the marker mask writes nothing; nor does a device without a marker block.
  device->MgpuSync.ulMarkerGpuMask = 0b01;
  // The submission above moved the writing on, so the mark is set again before checking that
  // nothing is added.
  Mark();
  ASSERT_EQ(dHwl8MgpuFlipMark(device.get()), S_OK);
  EXPECT_TRUE(Read().empty());
  device->MgpuSync.hMarkerAlloc = 0;
  AfrFrameOn(1);
  ASSERT_EQ(dHwl8MgpuFlipMark(device.get()), S_OK);
  EXPECT_TRUE(Read().empty());
}

TEST_F(Hwl8Mgpu, TransferClearsTheTargetsExpandBitsAndTakesTheOrdinaryCopy) {
  Surf src(64, 64, DDSCAPS_3DDEVICE), dst(64, 64, DDSCAPS_3DDEVICE);
  MgpuTransferRequest q{};
  q.ulFlags = MGPU_TRANSFER_CONDITIONAL;  // "GemelEnableSWAFRCondAbort" off: the ordinary copy
  device->pSettings->aulWord[SET_GemelEnableSWAFRCondAbort] = 0;
  // The target word is a GPU mask and the expand bits lie eight places higher: 2 << 8 is 0x0200,
  // and 0x0300 without it leaves 0x0100. The bits are cleared in the source surface's record.
  q.ulTargetWord = 2;
  q.pSource = src.s(), q.pTarget = dst.s();
  src.s()->ulMgpuValid = 0x0300;
  EXPECT_EQ(dHwl8MgpuTransfer(device.get(), &q), S_OK);
  EXPECT_EQ(src.s()->ulMgpuValid, 0x0100u) << "GPU 1 no longer holds an expanded copy";
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  EXPECT_EQ(dHwl8MgpuTransfer(device.get(), nullptr), MakeDdHresult(0x827));
  tail()->ulGemelEnable = 0;
  src.s()->ulMgpuValid = 0x0300;
  EXPECT_EQ(dHwl8MgpuTransfer(device.get(), &q), S_OK);
  EXPECT_EQ(src.s()->ulMgpuValid, 0x0300u) << "the gate off: nothing done";
}

// Through the blit library: a conditional transfer on GPU 1 draws under a COND_EXEC on marker word 0;
// the same request on GPU 0 has no marker word and draws unconditionally.
TEST_F(Hwl8Mgpu, ConditionalTransferDrawsUnderTheMarkerWordOfGpu1Only) {
  Surf src(64, 64, DDSCAPS_3DDEVICE), dst(64, 64, DDSCAPS_3DDEVICE);
  src.w()->ulHwFormat = dst.w()->ulHwFormat = 35;  // 32-bit elements
  ULONG state = 0;
  device->MgpuSync.ulMarkerGpuMask = 0b11;
  device->MgpuSync.ullMarkerBase = 0x2000;
  device->MgpuSync.hMarkerAlloc = 0x66;
  // The device keeps a pointer to a local variable, so it is set back to null at the end of the
  // test, before that variable goes away.
  device->MgpuSync.pCondTransferState = &state;
  device->pSettings->aulWord[SET_GemelEnableSWAFRCondAbort] = 1;
  MgpuTransferRequest q{};
  q.ulFlags = MGPU_TRANSFER_CONDITIONAL;
  q.pSource = src.s(), q.pTarget = dst.s();
  // Keeps only the COND_EXEC packets, opcode 0x22, and drops the rest of the blit. Read() moves
  // the mark, so the second call sees only the second transfer.
  auto condExecs = [&] {
    std::vector<std::vector<ULONG>> out;
    for (const Packet& p : Read())
      if (p.op == 0x22) out.push_back(p.body);
    return out;
  };
  AfrFrameOn(1);
  ASSERT_EQ(dHwl8MgpuTransfer(device.get(), &q), S_OK);
  const auto onGpu1 = condExecs();
  ASSERT_EQ(onGpu1.size(), 1u);
  // The first two body words are the low and high halves of the marker address; word 0 is at the
  // base, 0x2000.
  EXPECT_EQ(onGpu1[0][0], 0x2000u);
  EXPECT_EQ(onGpu1[0][1], 0u);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  AfrFrameOn(0);
  ASSERT_EQ(dHwl8MgpuTransfer(device.get(), &q), S_OK);
  EXPECT_TRUE(condExecs().empty()) << "GPU 0: the unconditional copy";
  device->MgpuSync.pCondTransferState = nullptr;
}

TEST_F(Hwl8Mgpu, FlipRegisterBlockByMaskAndFrame) {
  // The heads' scan-out address registers, so the block also runs on the GPU model.
  FlipGpuLists& lists = device->Present.FlipGpu;
  // The first index is the set and the second the list, which is the GPU mask less one. In the
  // rows below frames 1 and 2 use set 1 and frame 3 uses set 0. The PRED_EXEC word holds the mask
  // in its top byte and the dwords that follow: two register writes of two words each make
  // 0x02000004.
  lists.aSet[1][1] = {2, {{0x1A04, 0xA}, {0x1D04, 0xB}}};
  lists.aSet[0][1] = {1, {{0x1A07, 0xC}}};
  lists.aSet[1][2] = {1, {{0x1D07, 0xD}}};
  struct Case {
    const char* what;
    ULONG mask, frame;
    std::vector<ULONG> payload;  // PRED_EXEC's words, then the packets; empty: nothing written
  } cases[] = {
      {"mask 2, frame 1: second set", 2, 1, {0x02000004, 0x1A04, 0xA, 0x1D04, 0xB}},
      {"mask 2, frame 3: first set", 2, 3, {0x02000002, 0x1A07, 0xC}},
      {"mask 3: list 2", 3, 2, {0x03000002, 0x1D07, 0xD}},
      {"mask 0", 0, 1, {}},
      {"list outside the record", 0x80, 1, {}},
      {"empty list", 1, 1, {}},
  };
  for (const Case& c : cases) {
    device->ulFrameIndex = c.frame;
    Mark();
    vHwl8EmitFlipGpuBlock(c.mask, device.get());
    std::vector<ULONG> got;
    const ULONG* end = device->CmdBufs.pCmdBufCur->pulCur;
    // Skips the PRED_EXEC header, so the comparison starts at its body word. When nothing was
    // written the list stays empty, which is what an empty payload expects.
    if (from && end > from) got.assign(from + 1, end);
    EXPECT_EQ(got, c.payload) << c.what;
  }
  lists.aSet[1][1].ulCount = 5;  // a count past the list: refused
  device->ulFrameIndex = 1;
  Mark();
  vHwl8EmitFlipGpuBlock(2, device.get());
  // The count is made valid again so that only bUnusable can be the reason for the second refusal.
  lists.aSet[1][1].ulCount = 2;
  lists.bUnusable = 1;
  vHwl8EmitFlipGpuBlock(2, device.get());
  EXPECT_TRUE(Read().empty());
  lists = {};
}

TEST_F(Hwl8Mgpu, SyncSurfaceAndPrimaryFillWantTheGateAtOne) {
  EXPECT_EQ(dHwl8MgpuSyncSurface(device.get(), nullptr), MakeDdHresult(0x827));
  // A null request tells the two outcomes apart: at 1 the slot looks at the request and reports an
  // error, while at 2 it returns S_OK before doing so.
  tail()->ulGemelEnable = 2;
  EXPECT_EQ(dHwl8MgpuSyncSurface(device.get(), nullptr), S_OK) << "slot 82 runs only at 1";
  EXPECT_EQ(dHwl8MgpuFillPrimary(device.get(), nullptr), S_OK) << "slot 83 runs only at 1";
  tail()->ulGemelEnable = 1;
  EXPECT_EQ(dHwl8MgpuFillPrimary(device.get(), nullptr), E_FAIL);
  EXPECT_TRUE(Read().empty());
}

}  // namespace
