// Family-6 vertex streams, pixel booleans, fog and the screen-space override, on a created context
// with the packets read back.
#include <gtest/gtest.h>

#include <cstring>

#include "core/packet_writers.h"
#include "hwl6/program.h"
#include "hwl6/settings.h"
#include "hwl6/vertex_input.h"
#include "hwl_draw_support.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

// The tests put values straight into the context, the family state s or the device settings, call
// an emitter, and check the shadow words in s, the packets that Read parses, or both. A pixel
// program counts as bound once s points at it, so nothing is compiled here. The context and s only
// borrow the local buffers and programs, so a test or TearDown takes those pointers out again.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG RS_FOGENABLE = 28, RS_FOGTABLEMODE = 35, RS_FOGSTART = 36, RS_FOGEND = 37;
// A config register packet names its register as an offset from CONFIG_REG_BASE, so these lookup
// keys have the base taken off.
constexpr ULONG kCohSize = 0x217D - CONFIG_REG_BASE, kCohBase = 0x217E - CONFIG_REG_BASE;

// Render states hold ULONGs, so a float travels as its bit pattern: 50.0f goes in as 0x42480000.
ULONG Bits(FLOAT f) {
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
FLOAT F(ULONG u) {
  FLOAT f;
  std::memcpy(&f, &u, 4);
  return f;
}

class Hwl6VertexInput : public Hwl6State {
 protected:
  void Rs(ULONG state, ULONG value) { vSetRenderState(ctx.get(), state, value); }
  void RsF(ULONG state, FLOAT value) { Rs(state, Bits(value)); }
  // A bound pixel program of the given version.
  void BindPixelProgram(ULONG version) {
    program.Info.ulVersion = version;
    s->pBoundPixelProgram = &program;
  }
  void TearDown() override {
    s->pBoundPixelProgram = nullptr;
    Hwl6State::TearDown();
  }
  // The (config register, value) writes read since the mark.
  std::map<ULONG, ULONG> ConfigWrites() const {
    std::map<ULONG, ULONG> m;
    for (const Packet& p : packets)
      if (p.op == PKT3_SET_CONFIG_REG && p.body.size() >= 2) m[p.body[0]] = p.body[1];
    return m;
  }
  Hwl6Program program{};
};

TEST_F(Hwl6VertexInput, AStreamOffsetAtTheSizeFetchesNothingAndSyncsTheWholeBuffer) {
  hwltest::HostBuf buf(4096, 0x40000000);
  buf.rec.ulFlags |= 1u << 22;  // written since the fetch path last read it
  D3dStreamRecord& r = ctx->aStreams[3];
  r.pBuffer = &buf.rec;
  r.ulFlags = STREAM_FLAG_USED;
  // The offset counts dwords: 1024 of them are 4096 bytes, exactly the buffer's size.
  r.ulOffset = 4096 / 4;
  r.ulStride = 8;
  ctx->ulStreamsUsed = 1;
  vHwl6EmitStreams(ctx.get(), s);
  Read();
  const ULONG* w = s->aulStreamFetch[3];
  // No bytes remain past the offset, and the size goes out less one, so 0 - 1 wraps to 0xFFFFFFFF.
  EXPECT_EQ(w[1], 0xFFFFFFFFu);
  EXPECT_EQ(w[0], 0x40000000u + 4096);
  EXPECT_EQ(w[2] & 0x7FF00, 32u << 8) << "the stride in bytes";
  EXPECT_EQ(w[3], 1u);
  EXPECT_EQ(w[6], 0xC0000000u);
  EXPECT_FALSE(buf.rec.ulFlags & (1u << 22));
  const auto cfg = ConfigWrites();
  ASSERT_TRUE(cfg.count(kCohBase));
  // The sync's base and size are in units of 256 bytes, so 4096 becomes 16.
  EXPECT_EQ(cfg.at(kCohBase), 0x40000000u >> 8) << "from the base, without the offset";
  EXPECT_EQ(cfg.at(kCohSize), 4096u >> 8);
  r = D3dStreamRecord{};
  ctx->ulStreamsUsed = 0;
}

TEST_F(Hwl6VertexInput, LinearFogWithTheStartPastTheEnd) {
  BindPixelProgram(0xFFFF0200);
  Rs(RS_FOGENABLE, 1);
  Rs(RS_FOGTABLEMODE, 3);
  RsF(RS_FOGSTART, 50.0f);
  RsF(RS_FOGEND, 10.0f);
  vHwl6EmitFogControl(ctx.get(), s);
  Read();
  // With the start at 50 and the end at 10, dividing by end minus start would turn the slope
  // round. The expected pair makes scale * d + bias equal 2^24 * (10 - d), a step at the end
  // distance: hugely positive at d = 9, hugely negative at d = 11.
  EXPECT_EQ(F(Last().at(HWL6_REG_FOG_SCALE)), -16777216.0f);
  EXPECT_EQ(F(Last().at(HWL6_REG_FOG_BIAS)), 16777216.0f * 10.0f);
  EXPECT_EQ(Last().at(HWL6_REG_FOG_CONTROL) & 7, 1u | 3u << 1);
  EXPECT_EQ(F(s->aulFogConsts[0]), 10.0f);
  EXPECT_EQ(s->aulFogConsts[3], 0x3FB8AA3Bu);
}

TEST_F(Hwl6VertexInput, TableModeFiveWritesModeZeroAndOnlyTheControl) {
  BindPixelProgram(0xFFFF0200);
  Rs(RS_FOGENABLE, 1);
  Rs(RS_FOGTABLEMODE, 5);
  // Mode 3 is left in bits 1 and 2 beforehand, so the zero checked below has to come from this
  // call.
  s->aulCtxReg[HWL6_REG_FOG_CONTROL] = 6;
  vHwl6EmitFogFunction(ctx.get(), s);
  Read();
  EXPECT_EQ(Regs(), (std::vector<ULONG>{HWL6_REG_FOG_CONTROL}));
  EXPECT_EQ(Last().at(HWL6_REG_FOG_CONTROL) & 6, 0u);
}

TEST_F(Hwl6VertexInput, APixelShaderThreeProgramTurnsTheThreeFogBitsOff) {
  device->ulChipFamily = 72;  // an early chip: the colour-control fog bit follows the fog
  ctx->bUnitDepthRange = 1;
  Rs(RS_FOGENABLE, 1);
  Rs(RS_FOGTABLEMODE, 0);
  BindPixelProgram(0xFFFF0200);
  vHwl6EmitFogControl(ctx.get(), s);
  EXPECT_EQ(s->aulCtxReg[514] & 1, 1u);
  EXPECT_EQ(s->aulCtxReg[HWL6_REG_FOG_CONTROL] & 1, 1u);
  EXPECT_EQ(s->aulCtxReg[HWL6_REG_FOG_INPUT] & 1, 1u);
  // The render states stay as they were and only the version moves from 2.0 to 3.0, so the cleared
  // bits are due to the program alone.
  BindPixelProgram(0xFFFF0300);
  vHwl6EmitFogControl(ctx.get(), s);
  EXPECT_EQ(s->aulCtxReg[514] & 1, 0u);
  EXPECT_EQ(s->aulCtxReg[HWL6_REG_FOG_CONTROL] & 1, 0u);
  EXPECT_EQ(s->aulCtxReg[HWL6_REG_FOG_INPUT] & 1, 0u);
}

TEST_F(Hwl6VertexInput, PixelBooleansGoOutOnlyForDirtyRanges) {
  vHwl6EmitPixelBoolConsts(ctx.get(), s);
  Read();
  EXPECT_TRUE(packets.empty()) << "an empty range list writes nothing";
  // The range takes in the first three booleans, 0, 1 and 7. A non-zero value counts as one set
  // bit, which gives 0b110.
  ctx->aulPixelBool[1] = 1, ctx->aulPixelBool[2] = 7, ctx->aulPixelBool[0] = 0;
  ctx->ausPixelBoolRange[0][0] = 0, ctx->ausPixelBoolRange[0][1] = 3;
  ctx->ulPixelBoolRangeCount = 1;
  vHwl6EmitPixelBoolConsts(ctx.get(), s);
  Read();
  EXPECT_EQ(s->aulBoolConst[0] & 7, 0b110u);
  EXPECT_EQ(ctx->ulPixelBoolRangeCount, 0u);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].op, static_cast<ULONG>(PKT3_SET_BOOL_CONST));
  EXPECT_EQ(packets[0].body, (std::vector<ULONG>{0, s->aulBoolConst[0]}));
}

TEST_F(Hwl6VertexInput, TheScreenSpaceBlockBelongsToTheDeviceAndGoesWithIt) {
  vHwl6EmitScreenSpaceOverride(ctx.get(), s);
  Hwl6Private* p = pHwl6Private(device.get());
  EXPECT_EQ(p->ScreenSpaceBlock.pvDriver, nullptr) << "off without the compiler setting's bit 1";
  tail()->ulShaderCompilerEnable |= 2;
  vHwl6EmitScreenSpaceOverride(ctx.get(), s);
  ASSERT_NE(p->ScreenSpaceBlock.pvDriver, nullptr);
  const PVOID first = p->ScreenSpaceBlock.pvDriver;
  FLOAT v[24];
  std::memcpy(v, first, sizeof(v));
  EXPECT_EQ(v[9], 100.0f);
  EXPECT_EQ(v[16], 100.0f);
  // The block holds 24 floats, 96 bytes, and the resource word carries the size less one.
  EXPECT_EQ(p->aulScreenSpaceResource[1], 95u);
  Read();
  EXPECT_EQ(Last().at(518), 0x300u);
  vHwl6EmitScreenSpaceOverride(ctx.get(), s);
  EXPECT_EQ(p->ScreenSpaceBlock.pvDriver, first) << "made once";
  vHwl6FreeScreenSpaceBlock(device.get());
  EXPECT_EQ(p->ScreenSpaceBlock.pvDriver, nullptr);
  tail()->ulShaderCompilerEnable &= ~2u;
}

TEST_F(Hwl6VertexInput, TheFixedSplitGivesTheVertexProgramsHalfOrTheirOwnCount) {
  s->ulShaderResourceMode = 1;
  tail()->ulSQGPRS = 0x40000000;  // four clause temporaries: A = the chip's total - 8
  s->pBoundPixelProgram = nullptr;
  s->pBoundVertexProgram = nullptr;
  // The split shares the chip's own register total (chip word c4), which the bands set to 128 or 192.
  const struct {
    ULONG total, vertex, pixel;
  } totals[] = {{128, 60, 60}, {192, 92, 92}, {256, 124, 124}};
  for (const auto& c : totals) {
    tail()->aulChipWord[3] = c.total;
    // An unchanged split is not written again, so the word is cleared before each total.
    s->aulConfig2300[1] = 0;
    vHwl6BalanceShaderResources(ctx.get(), s);
    // The vertex count starts at bit 16, the pixel count is in the low bits and the clause
    // temporaries start at bit 28. For a total of 128, 128 - 8 = 120 and each side gets 60.
    EXPECT_EQ(s->aulConfig2300[1], c.vertex << 16 | c.pixel | 4u << 28) << c.total;
  }
  Hwl6Program vs{};
  vs.Info.aulResources[0] = 199;  // rounded up to 200
  s->pBoundVertexProgram = &vs;
  vHwl6BalanceShaderResources(ctx.get(), s);
  // The total is still 256 from the last row: 256 - 8 = 248, and 248 - 200 leaves 48 for the pixel
  // side.
  EXPECT_EQ(s->aulConfig2300[1], 200u << 16 | 48u | 4u << 28);
  Mark();
  vHwl6BalanceShaderResources(ctx.get(), s);
  Read();
  EXPECT_TRUE(packets.empty()) << "an unchanged split is not written again";
  s->pBoundVertexProgram = nullptr;
}

TEST_F(Hwl6VertexInput, TheAdaptiveSplitIgnoresASmallPixelGain) {
  s->ulShaderResourceMode = 2;
  const ULONG row[8] = {80, 11, 0, 176, 8, 0, 4, 256};  // shares 80 and 176, limits 11 and 8, 4 temporaries
  std::memcpy(s->aulBalance, row, sizeof(row));
  Hwl6Program vs{}, ps{};
  vs.Info.aulResources[0] = 8;
  ps.Info.aulResources[0] = 8;
  s->pBoundVertexProgram = &vs;
  s->pBoundPixelProgram = &ps;
  // A split with 4 temporaries would have 4 in the top four bits, so this pattern survives only if
  // the call leaves the word alone.
  s->aulConfig2300[1] = 0x12345678;
  vHwl6BalanceShaderResources(ctx.get(), s);
  EXPECT_EQ(s->aulConfig2300[1], 0x12345678u) << "10 to 11 pixel threads (1.1 under 1.2), fewer vertex threads";
  // 32 registers at 8 a thread are 4 threads, where the 80 above gave 10. Going from 4 to the
  // limit of 11 is well past the 1.2 ratio.
  s->aulBalance[0] = 32;  // four pixel threads now: any gain applies
  vHwl6BalanceShaderResources(ctx.get(), s);
  EXPECT_EQ(s->aulBalance[0], 200u);
  // 200 + 56 is the whole 256, and 56 / 8 leaves 7 vertex threads, one under their limit of 8.
  EXPECT_EQ(s->aulBalance[3], 56u);
  EXPECT_EQ(s->aulConfig2300[1], 56u << 16 | 200u | 4u << 28);
  s->pBoundVertexProgram = nullptr;
}

}  // namespace
