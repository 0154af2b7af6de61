// Family-8 profiling overrides: what the "HwProfiling" modes and bits and the "HwTProfiling" texture
// steps write over the state a validation has just written.
#include <vector>

#include "d3d/d3d_context.h"
#include "hwl/packets.h"
#include "hwl8/context_state.h"
#include "hwl8_draw_fixture.h"

// Declared by hand, so a change to the parameter list must be repeated here. Calling it directly
// lets a test see the override's packets without those of a validation.
void vHwl8ApplyProfilingOverrides(D3dContext* context, ULONG profiling, ULONG tProfiling);

namespace {
using namespace hwl8test;

// Fakes bound textures by writing the state's descriptors directly, then picks the override's
// packets out by opcode.
class Hwl8Profiling : public Hwl8Draws {
 protected:
  // A pixel texture at sampler `slot` with the descriptor the texture unit last wrote for it.
  void Bind(ULONG slot, ULONG width, ULONG height, ULONG levels) {
    ctx->aulSampler[slot][SS_TEXTURE] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(tex.s()));
    ULONG* d = state()->aulResource[slot];
    d[0] = (width - 1) << 18 | 0x15;
    d[1] = (height - 1) | 1u << 28;
    d[5] = (levels - 1) | 0x40000000;
  }
  // Packets() returns what was emitted since its previous call, so a second Of() without new work
  // in between finds nothing.
  std::vector<sim::Packet3> Of(ULONG opcode) {
    std::vector<sim::Packet3> out;
    for (const sim::Packet3& p : Packets())
      if (p.opcode == opcode) out.push_back(p);
    return out;
  }
  // Only its address matters, to make a slot count as bound; Bind supplies the sizes.
  Surf tex{64, 32, DDSCAPS_TEXTURE};
};

TEST_F(Hwl8Profiling, ZeroLeavesTheDrawUntouched) {
  dHwl8ValidateState(ctx.get(), 1);
  std::vector<sim::Packet3> plain = Packets();
  SetSetting(SET_HwProfiling, 7);
  dHwl8ValidateState(ctx.get(), 1);
  std::vector<sim::Packet3> profiled = Packets();
  // Counts writes of 0 to this register, since plain validation may contain some too; the test
  // looks for one more.
  auto reg83 = [](const std::vector<sim::Packet3>& ps) {
    size_t n = 0;
    for (const sim::Packet3& p : ps) n += p.opcode == PKT3_SET_CONTEXT_REG && p.payload[0] == 0x83 && p.payload[1] == 0;
    return n;
  };
  EXPECT_EQ(reg83(profiled), reg83(plain) + 1) << "mode 7 writes register 0x83 last";
  EXPECT_EQ(profiled.size(), plain.size() + 2);
}

TEST_F(Hwl8Profiling, TextureClampTakesEveryBoundTextureToFourByFourAndThreeLevels) {
  Bind(0, 64, 32, 7);
  Bind(5, 2, 128, 1);
  const ULONG kept = state()->aulResource[0][0];
  vHwl8ApplyProfilingOverrides(ctx.get(), 0, 0x0300);
  // Payload word 0 is the slot times 8, and descriptor dword n follows at word n + 1.
  const auto res = Of(PKT3_SET_RESOURCE);
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].payload[0], 0u);
  EXPECT_EQ(res[0].payload[1] >> 18, 3u) << "width - 1";
  EXPECT_EQ(res[0].payload[1] & 0x3FFFF, 0x15u);
  EXPECT_EQ(res[0].payload[2] & 0x3FFF, 3u) << "height - 1";
  EXPECT_EQ(res[0].payload[2] >> 28, 1u);
  // Seven levels become three, so the last level drops from 6 to 2 while the upper bits stay.
  EXPECT_EQ(res[0].payload[6], 0x40000002u) << "last level 2";
  EXPECT_EQ(res[1].payload[0], 5u * 8);
  EXPECT_EQ(res[1].payload[1] >> 18, 1u) << "narrower than the clamp: kept";
  EXPECT_EQ(res[1].payload[6] & 0xF, 0u);
  // The clamp works on a copy; otherwise the reduced size would outlive the profiling run.
  EXPECT_EQ(state()->aulResource[0][0], kept) << "the state keeps the real descriptor";
}

TEST_F(Hwl8Profiling, NullTexturesFromTheLowByteAndSamplerSimplification) {
  Bind(2, 8, 8, 1);
  Bind(9, 8, 8, 1);
  vHwl8ApplyProfilingOverrides(ctx.get(), 0, 4);  // from sampler 3 on
  auto res = Of(PKT3_SET_RESOURCE);
  // Slot 2 lies below the limit and gets no packet; slot 9 is replaced.
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].payload[0], 9u * 8);
  EXPECT_EQ(res[0].payload[5], 0x0B240000u);
  // minification 3, magnification 2, mip 2, anisotropy 4
  state()->aulSampler[2][0] = 3u << 11 | 2u << 9 | 2u << 15 | 4u << 17 | 0x5;
  vHwl8ApplyProfilingOverrides(ctx.get(), 0, 0x300000);
  auto smp = Of(PKT3_SET_SAMPLER);
  ASSERT_EQ(smp.size(), 2u);
  EXPECT_EQ(smp[0].payload[0], 6u);
  // The three filters drop to 1, anisotropy to 0, and the low bits 0x5 survive. Word 0 is 6
  // because samplers are three dwords apart.
  EXPECT_EQ(smp[0].payload[1], 1u << 11 | 1u << 9 | 1u << 15 | 0x5);
}

}  // namespace
