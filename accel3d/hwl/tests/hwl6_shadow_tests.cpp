// Family-6 shadowing and re-emit: the kind mask from "TarnShadowEnable", the preamble's loads, the
// re-emit through slot 103 as loads or rewrites, the chip-70 layout, "TarnPreambleOnce" and the
// config-register defaults.
#include <gtest/gtest.h>

#include <algorithm>

#include "hwl6/shadow.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

namespace {

constexpr ULONG kLoadConfig = 0x60, kLoadContext = 0x61, kLoadAlu = 0x62, kLoadSampler = 0x66, kLoadCtl = 0x67;

class Hwl6Shadow : public Hwl6State {
 protected:
  // A further context made with the settings as they are now, current on the device.
  D3dContext* Make() {
    auto c = std::make_unique<D3dContext>();
    c->pDevice = device.get();
    c->pCmdBuf = device->CmdBufs.pCmdBufCur;
    // Creation starts a fresh buffer, so all of it can be read; no current context re-emits into it.
    device->D3d.pCurrentContext = nullptr;
    vCmdBufSubmitCurrent(c->pCmdBuf);
    vCmdBufBegin(c->pCmdBuf, FALSE);
    Mark();
    EXPECT_EQ(dHwl6ContextCreate(c.get()), S_OK);
    Read();
    device->D3d.pCurrentContext = c.get();
    more.push_back(std::move(c));
    return more.back().get();
  }
  void TearDown() override {
    device->D3d.pCurrentContext = nullptr;
    for (auto& c : more) dHwl6ContextDestroy(c.get());
    Hwl6State::TearDown();
  }
  void Reemit() {
    Mark();
    ASSERT_NE(device->Hwl.pfnReemitState, nullptr);
    EXPECT_EQ(device->Hwl.pfnReemitState(device.get()), S_OK);
    Read();
  }
  std::vector<ULONG> Ops() const {
    std::vector<ULONG> ops;
    for (const Packet& p : packets) ops.push_back(p.op);
    return ops;
  }
  ULONG Count(ULONG op) const {
    const std::vector<ULONG> ops = Ops();
    return static_cast<ULONG>(std::count(ops.begin(), ops.end(), op));
  }
  std::vector<std::vector<ULONG>> Bodies(ULONG op) const {
    std::vector<std::vector<ULONG>> out;
    for (const Packet& p : packets)
      if (p.op == op) out.push_back(p.body);
    return out;
  }
  std::vector<std::unique_ptr<D3dContext>> more;
};

TEST_F(Hwl6Shadow, Enable127ShadowsEveryKindButSamplersAndLoadsThemBackThroughControlConstants) {
  tail()->ulShadowEnable = 127;
  D3dContext* c = Make();
  Hwl6ContextState* st = pHwl6Block(c);
  ASSERT_TRUE(st->ulShadowFlags & 1) << "the shadow block was allocated";
  EXPECT_EQ(st->Shadow.ulKindMask, 0x800000BFu);
  EXPECT_EQ(st->Shadow.bFullShadow, 1u);
  EXPECT_EQ(st->Shadow.aulAreaSize[SHADOW6_SAMPLER], 0u);
  EXPECT_EQ(st->Shadow.aulAreaSize[SHADOW6_CTL], 2320u);
  EXPECT_EQ(st->Shadow.ulReemitDwords, 91u + 52 + 20 + 20 + 20 + 30 + 396);
  // The preamble (after the blit library's zero fill of the block): CONTEXT_CONTROL (mask, mask),
  // then one single-pair load per shadowed kind.
  const auto ops = Ops();
  const size_t at = std::find(ops.begin(), ops.end(), kLoadConfig) - ops.begin();
  ASSERT_GT(at, 0u);
  ASSERT_LT(at + 7, ops.size());
  EXPECT_EQ(packets[at - 1].op, PKT3_CONTEXT_CONTROL);
  EXPECT_EQ(packets[at - 1].body, (std::vector<ULONG>{0x800000BF, 0x800000BF}));
  EXPECT_EQ(std::vector<ULONG>(ops.begin() + at, ops.begin() + at + 7),
            (std::vector<ULONG>{0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x67}));
  EXPECT_EQ(std::vector<ULONG>(packets[at].body.begin() + 2, packets[at].body.end()), (std::vector<ULONG>{0, 0}));
  EXPECT_EQ(Count(kLoadSampler), 0u);

  Reemit();
  EXPECT_EQ(Count(kLoadSampler), 0u) << "samplers live in control-constant space";
  const auto ctl = Bodies(kLoadCtl);
  ASSERT_EQ(ctl.size(), 2u);
  EXPECT_EQ(std::vector<ULONG>(ctl[0].begin() + 2, ctl[0].end()), (std::vector<ULONG>{0, 4}));
  EXPECT_EQ(std::vector<ULONG>(ctl[1].begin() + 2, ctl[1].end()), (std::vector<ULONG>{4, 256, 292, 64}));
  const auto alu = Bodies(kLoadAlu);
  ASSERT_EQ(alu.size(), 1u);
  EXPECT_EQ(std::vector<ULONG>(alu[0].begin() + 2, alu[0].end()), (std::vector<ULONG>{0, 1024, 1024, 1024}));
  const auto config = Bodies(kLoadConfig);
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].size(), 2u + 22);
  EXPECT_TRUE(config[0][1] & 0x80000000u) << "the config load marks its address-high word";
  // Only the depth-cache wait at binding writes a config register; no register image is rewritten.
  for (const auto& b : Bodies(PKT3_SET_CONFIG_REG)) EXPECT_EQ(b[0], 0x10u);
  EXPECT_FALSE(Wrote(0x200));
  // The loads are relative to the block: each area at its own offset.
  const ULONG base = static_cast<ULONG>(st->ShadowMemory.ullGpuAddr);
  EXPECT_EQ(alu[0][0], base + 0x2C00 + 4096);
  EXPECT_EQ(st->ulReemit, 0u);
}

TEST_F(Hwl6Shadow, WithoutShadowingTheReemitRewritesEverything) {
  tail()->ulShadowEnable = 0;  // what a two-GPU board reads
  D3dContext* c = Make();
  Hwl6ContextState* st = pHwl6Block(c);
  EXPECT_FALSE(st->ulShadowFlags & 1);
  EXPECT_EQ(st->Shadow.ulKindMask, 0x80000000u);
  EXPECT_EQ(st->Shadow.ulReemitDwords, 504u + 816 + 2054 + 6 + 68 + 954);
  Reemit();
  for (ULONG op = 0x60; op <= 0x67; ++op) EXPECT_EQ(Count(op), 0u) << "load opcode " << op;
  EXPECT_GT(Count(PKT3_SET_CONFIG_REG), 0u);
  EXPECT_GE(Count(PKT3_SET_CTL_CONST), 20u + 2) << "sampler blocks and control words";
  EXPECT_GE(Count(PKT3_SET_BOOL_CONST), 2u);
  // The context registers are written from their images.
  EXPECT_TRUE(Wrote(0x200));
  EXPECT_TRUE(Wrote(836));
  // The bracketing CONTEXT_CONTROL words: (0, set-up) first, (set-up, mask) last.
  const auto cc = Bodies(PKT3_CONTEXT_CONTROL);
  ASSERT_GE(cc.size(), 3u);
  EXPECT_EQ(cc.front(), (std::vector<ULONG>{0, 0x80000000}));
  EXPECT_EQ(cc.back(), (std::vector<ULONG>{0x80000000, 0x80000000}));
}

TEST_F(Hwl6Shadow, Chip70StartsWithStreamMarkAndHasNoSecondContextLoad) {
  struct Case {
    ULONG chip, rev;
    bool mark;
    ULONG contextLoads;
  } cases[] = {{70, 0, true, 1}, {72, 30, true, 2}, {81, 30, false, 2}};
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.rev;
    tail()->ulShadowEnable = 127;
    Make();
    Reemit();
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0].op == PKT3_STREAM_MARK, k.mark) << k.chip;
    if (k.mark) {
      EXPECT_EQ(packets[0].body, (std::vector<ULONG>{0}));
    }
    EXPECT_EQ(Count(kLoadContext), k.contextLoads) << k.chip;
  }
}

TEST_F(Hwl6Shadow, PreambleOnceRestoresOnlyTheFirstBuffer) {
  tail()->ulShadowEnable = 127;
  tail()->ulPreambleOnce = 1;
  Make();
  Reemit();
  EXPECT_GT(packets.size(), 5u);
  Reemit();
  EXPECT_TRUE(packets.empty()) << "later buffers start without restored state";
}

TEST_F(Hwl6Shadow, ConfigDefaultsByChip) {
  struct Case {
    ULONG chip, rev, vfetch, r2300, r2304, r2363;
  } cases[] = {
      {81, 10, 0, 0xE400000D, 0x1000100, 0x4000}, {82, 70, 1, 0xE400000C, 0x1000100, 0x4000},
      {81, 30, 0, 0xE400000D, 0x800080, 0x4000},  {81, 50, 0, 0xE400000C, 0x800080, 0x4000},
      {85, 5, 0, 0xE400000C, 0x400040, 0x4000},   {72, 10, 0, 0xE400000C, 0x280028, 0},
      {72, 30, 0, 0xE400000D, 0x280028, 0},       {70, 0, 0, 0xE400000F, 0x800080, 0},
  };
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.rev;
    tail()->ulForceVFetchFrmTCache = k.vfetch;
    tail()->ulSQGPRS = 0x1234, tail()->ulSQTHREADMGMT = 0x5678;
    Hwl6ContextState images{};
    images.aulConfig2300[0] = 0x04000002;
    vHwl6InitConfigImages(&images, device.get());
    EXPECT_EQ(images.aulConfig2300[0], k.r2300) << k.chip << "/" << k.rev;
    EXPECT_EQ(images.aulConfig2300[1], 0x1234u);
    EXPECT_EQ(images.aulConfig2300[3], 0x5678u);
    EXPECT_EQ(images.aulConfig2300[4], k.r2304) << k.chip << "/" << k.rev;
    EXPECT_EQ(images.ulConfig2363, k.r2363) << k.chip << "/" << k.rev;
  }
}

// A fresh buffer begun with state gets it once: through slot 103 alone, not also through the
// Direct3D state check.
TEST_F(Hwl6Shadow, AFreshBufferBegunWithStateGetsItOnce) {
  Make();
  Reemit();
  const std::vector<ULONG> once = Ops();
  ASSERT_FALSE(once.empty());
  vCmdBufSubmitCurrent(ctx->pCmdBuf);
  Mark();
  vCmdBufBegin(ctx->pCmdBuf, TRUE);
  Read();
  EXPECT_EQ(Ops(), once);
}

}  // namespace
