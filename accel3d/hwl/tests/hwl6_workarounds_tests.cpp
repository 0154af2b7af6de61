// Family-6 depth-shader control and work-arounds: register 515's depth order by the work-around
// bits, the null-triangle step, the blend flush events, the export size and the preload window.
#include <gtest/gtest.h>

#include "hwl6/surface.h"
#include "hwl6/workarounds.h"
#include "hwl6_state_fixture.h"

using namespace hwl6test;

// Work-around bits in the device settings decide here which extra register writes and events reach
// the command buffer. A test sets the bits through tail(), preloads the shadow registers or render
// states that the code reads, makes the call and reads the result back. Read delivers only what
// was written since the last Mark or Read, and the tests of steps that run once or on a change
// rest on that. The fixture keeps a pixel program bound whose depth word is the starting value of
// register 515.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

constexpr ULONG RS_ZWRITEENABLE = 14, RS_ZFUNC = 23, RS_ALPHABLENDENABLE = 27;

class Hwl6Workarounds : public Hwl6State {
 protected:
  void SetUp() override {
    Hwl6State::SetUp();
    ps.Info.ulDepthShaderWord = 0x200;  // bit 9 and depth order 0
    s->pBoundPixelProgram = &ps;
  }
  void TearDown() override {
    s->pBoundPixelProgram = nullptr;
    Hwl6State::TearDown();
  }
  ULONG Count(ULONG reg) const {
    ULONG n = 0;
    for (const Write& w : writes) n += w.first == reg;
    return n;
  }
  Hwl6Program ps{};
};

TEST_F(Hwl6Workarounds, DepthOrderFollowsTheDepthWorkAroundBits) {
  struct Case {
    const char* name;
    // zfunc takes Direct3D's numbers: 2 LESS, 4 LESSEQUAL, 6 NOTEQUAL. order is what the program
    // asks for, expected what reaches the register: work-around bit 2 takes 2 off the order under
    // NOTEQUAL, and bit 15 clears its low bit under alpha test.
    ULONG db, zfunc, alphaTest, order, expected;
  } cases[] = {
      {"bit 2, NOTEQUAL: 3 -> 1", 1u << 2, 6, 0, 3, 1},
      {"bit 2, NOTEQUAL: 2 -> 0", 1u << 2, 6, 0, 2, 0},
      {"bit 2, LESS keeps 3", 1u << 2, 2, 0, 3, 3},
      {"no bit keeps 3", 0, 6, 0, 3, 3},
      {"bit 15, alpha test: 2 -> 2", 1u << 15, 4, 1, 2, 2},
      {"bit 15, alpha test: 3 -> 2", 1u << 15, 4, 1, 3, 2},
      {"bit 15, alpha test: 1 -> 0", 1u << 15, 4, 1, 1, 0},
      {"bit 15, alpha test: 0 -> 0", 1u << 15, 4, 1, 0, 0},
      {"bit 15 without alpha test keeps 3", 1u << 15, 4, 0, 3, 3},
  };
  for (const Case& c : cases) {
    tail()->ulDbWorkArounds = c.db;
    vSetRenderState(ctx.get(), RS_ZWRITEENABLE, 1);
    vSetRenderState(ctx.get(), RS_ZFUNC, c.zfunc);
    s->aulCtxReg[260] = c.alphaTest ? 8 : 0;
    ps.Info.ulDepthShaderWord = 0x200 | c.order << 4;
    Mark();
    vHwl6EmitDepthShaderControl(s, ctx.get());
    Read();
    ASSERT_TRUE(Wrote(515)) << c.name;
    // The order starts at bit 4: in the first case 0x230 goes in and 0x210 comes out.
    EXPECT_EQ(Last().at(515), 0x200u | c.expected << 4) << c.name;
  }
}

TEST_F(Hwl6Workarounds, NullTriangleSequenceRunsOncePerDepthState) {
  tail()->ulDbWorkArounds = 1u << 12;
  s->aulCtxReg[517] = 0xFFFF;
  // Bits 4 to 6 hold the compare code: it is 1 in 0x16, and 2 and 3 in the 0x26 and 0x36 used
  // below.
  s->aulCtxReg[0x200] = 0x16;  // depth on, writes on, LESS
  Mark();
  vHwl6UpdateDepthShaderControl(ctx.get());
  Read();
  // 515 without its depth order, 517 with both polygon types as triangles, 517 again, then 515.
  EXPECT_EQ(Regs(), (std::vector<ULONG>{515, 517, 517, 515}));
  // The mask clears bits 5, 7, 8 and 10 and the OR sets 6 and 9, so both three-bit polygon type
  // fields read 2: 0xFFFF becomes 0xFA5F.
  EXPECT_EQ(writes[1].second, (0xFFFFu & 0xFFFFFA5F) | 0x240);
  EXPECT_EQ(writes[2].second, 0xFFFFu);
  vHwl6UpdateDepthShaderControl(ctx.get());
  Read();
  EXPECT_EQ(Regs(), (std::vector<ULONG>{515})) << "the same depth state: no second null triangle";
  s->aulCtxReg[0x200] = 0x26;
  vHwl6UpdateDepthShaderControl(ctx.get());
  Read();
  EXPECT_EQ(Count(517), 2u) << "a new depth function runs it again";
  // Without bit 12, or without a pixel program, only register 515 (or nothing) is written.
  tail()->ulDbWorkArounds = 0;
  // This depth state has not been seen before, so the missing null triangle is due to the cleared
  // bit 12 and not to a repeat.
  s->aulCtxReg[0x200] = 0x36;
  vHwl6UpdateDepthShaderControl(ctx.get());
  Read();
  EXPECT_EQ(Regs(), (std::vector<ULONG>{515}));
  s->pBoundPixelProgram = nullptr;
  vHwl6UpdateDepthShaderControl(ctx.get());
  Read();
  EXPECT_TRUE(writes.empty());
}

TEST_F(Hwl6Workarounds, BlendFlushWritesFourteenEventsOnlyWhenAllThreeHold) {
  struct Case {
    // The first row meets all the conditions, the second and third drop one each, and the last has
    // bit 16 in place of bit 17 and blending off.
    ULONG cb, validation, blend, events;
  } cases[] = {{1, 1u << 17, 1, 14}, {0, 1u << 17, 1, 0}, {1, 0, 1, 0}, {1, 1u << 16, 0, 0}};
  for (const Case& c : cases) {
    tail()->ulCbWorkArounds = c.cb;
    s->ulValidation = c.validation;
    vSetRenderState(ctx.get(), RS_ALPHABLENDENABLE, c.blend);
    Mark();
    vHwl6EmitBlendFlushEvents(ctx.get());
    Read();
    ULONG events = 0;
    for (const Packet& p : packets) events += p.op == PKT3_EVENT_WRITE && p.body == std::vector<ULONG>{0x26};
    EXPECT_EQ(events, c.events) << c.cb << " " << c.validation << " " << c.blend;
    EXPECT_EQ(packets.size(), c.events);
  }
}

TEST_F(Hwl6Workarounds, ExportSizeIsCappedAt31) {
  struct Case {
    ULONG misc, size;
    bool written;
    // The size is the low byte: 100 is capped to 0x1F, 5 stays 0x05, and the part above it,
    // 0x1F03, is the same in both.
    ULONG value;
  } cases[] = {{0x10, 100, true, 0x1F031F}, {0x10, 5, true, 0x1F0305}, {0, 100, false, 0}};
  for (const Case& c : cases) {
    tail()->ulMiscWorkArounds = c.misc;
    tail()->ulWorkAroundSxExportCBSizes = c.size;
    Mark();
    vHwl6EmitSxExportSize(ctx->pCmdBuf);
    Read();
    ASSERT_EQ(packets.size(), c.written ? 1u : 0u);
    if (c.written) {
      EXPECT_EQ(packets[0].op, PKT3_SET_CONFIG_REG);
      EXPECT_EQ(packets[0].body, (std::vector<ULONG>{0x403, c.value}));
    }
  }
}

TEST_F(Hwl6Workarounds, PreloadWindowClampsTheExtentAndSizesTheWindowFromTheBudget) {
  auto z = Target(0x200000, 4, DDSCAPS_ZBUFFER);
  Hwl6Settings t = *tail();
  t.aulChipWord[4] = 7680;
  t.ulRenderBackendCount = 16;  // a budget of 16 x 512 K pixels
  t.ulHTPrefetchPreload3D = 1;
  z->w()->ulHtileWord = 0xFFFC0;
  ULONG w = 8192, h = 4096;
  vHwl6ClampHtileExtent(z->s(), &t, &w, &h);
  EXPECT_EQ(w, 7680u);
  EXPECT_EQ(h, 4096u);
  const BYTE* win = z->w()->abPreloadWindow;
  EXPECT_EQ(win[0], 0);
  EXPECT_EQ(win[1], 0);
  // The window bytes count units of 32 pixels: 7680 / 32 = 240 across. The budget of 8388608
  // pixels gives 8388608 / 7680 = 1092 rows, and 1092 / 32 = 34 down.
  EXPECT_EQ(win[2], 7680 >> 5);
  EXPECT_EQ(win[3], (16u << 19) / 7680 >> 5);  // 1092 rows of the budget, fewer than 4096
  EXPECT_EQ(z->w()->ulHtileWord, 0xFFFC0u | 0x13);
  // 0xFFFC0 | 0x13 is 0xFFFD3; the 3D word drops bits 5 to 17 of that and becomes 0xC0013.
  EXPECT_EQ(z->w()->ulHtileWord3d, (0xFFFC0u | 0x13) & 0xFFFC001F);
  // A taller surface: the height is cut and the width comes from the budget; inside the limit
  // nothing changes.
  w = 1024, h = 8192;
  vHwl6ClampHtileExtent(z->s(), &t, &w, &h);
  EXPECT_EQ(h, 7680u);
  // The budget would allow 34 units, but the surface is only 1024 / 32 = 32 units wide, so 32
  // wins.
  EXPECT_EQ(win[2], std::min((16u << 19) / 7680 >> 5, 1024u >> 5));
  EXPECT_EQ(win[3], 7680 >> 5);
  // The late chips' limit of 8192 is 256 units of 32 pixels: the byte keeps 255 rather than wrap to 0.
  t.aulChipWord[4] = 8192;
  w = 9000, h = 2048;
  vHwl6ClampHtileExtent(z->s(), &t, &w, &h);
  EXPECT_EQ(w, 8192u);
  EXPECT_EQ(win[2], 255);
  z->w()->ulHtileWord = 0;
  w = 512, h = 512;
  vHwl6ClampHtileExtent(z->s(), &t, &w, &h);
  EXPECT_EQ(z->w()->ulHtileWord, 0u);
}

TEST_F(Hwl6Workarounds, ProfilingColourExportSetsBit11ForThatWriteOnly) {
  vSetRenderState(ctx.get(), 168, 0xF);  // D3DRS_COLORWRITEENABLE
  Mark();
  vHwl6ProfileDepthShaderExport(ctx.get(), s);
  Read();
  EXPECT_EQ(writes, (std::vector<Write>{{515, 0x200u | 1u << 11}}));
  // Bit 11 goes only into the packet, as 0xA00. The program's own word stays 0x200, so a later
  // write made from it does not carry the bit.
  EXPECT_EQ(ps.Info.ulDepthShaderWord, 0x200u);
  vSetRenderState(ctx.get(), 168, 0);
  vHwl6ProfileDepthShaderExport(ctx.get(), s);
  Read();
  EXPECT_TRUE(writes.empty()) << "no colour writes: 515 is not written again";
}

// The event number of each EVENT_WRITE since the mark.
std::vector<ULONG> Events(const std::vector<Packet>& packets) {
  std::vector<ULONG> e;
  for (const Packet& p : packets)
    if (p.op == PKT3_EVENT_WRITE) e.push_back(p.body[0]);
  return e;
}

TEST_F(Hwl6Workarounds, StencilWriteUseWaitsWhenAWriteStopsOverHierarchicalStencil) {
  tail()->ulDbWorkArounds = 1u << 13;
  auto z = Target(0x200000, 4, DDSCAPS_ZBUFFER);
  z->w()->aulHiStencilCompare[0] = 0xFF << 12;
  ctx->pDepth = z->s();
  s->aulCtxReg[268] = 0x5A << 16;  // front write mask
  // Front faces: fail operation REPLACE (2), function LESS (1): stencil is written.
  s->aulCtxReg[0x200] = 1 | 1u << 8 | 2u << 11;
  Mark();
  vHwl6TrackStencilWriteUse(ctx.get());
  Read();
  EXPECT_EQ(s->ulStencilWriteUse, 0x5Au);
  EXPECT_TRUE(Events(packets).empty());
  // Every operation KEEP: the mask bits drop out, so the hierarchical stencil needs its wait.
  s->aulCtxReg[0x200] = 1 | 1u << 8;
  vHwl6TrackStencilWriteUse(ctx.get());
  Read();
  EXPECT_EQ(s->ulStencilWriteUse, 0u);
  EXPECT_EQ(Events(packets), (std::vector<ULONG>{22}));
  // Without a compare mask on the depth target nothing waits.
  s->aulCtxReg[0x200] = 1 | 1u << 8 | 2u << 11;
  // This brings the recorded use back to 0x5A, so the next call sees the same drop to 0 as before,
  // now with no compare mask.
  vHwl6TrackStencilWriteUse(ctx.get());
  z->w()->aulHiStencilCompare[0] = 0;
  s->aulCtxReg[0x200] = 1 | 1u << 8;
  Mark();
  vHwl6TrackStencilWriteUse(ctx.get());
  Read();
  EXPECT_TRUE(Events(packets).empty());
  ctx->pDepth = nullptr;
}

TEST_F(Hwl6Workarounds, DepthCachesAtBindingByChipAndSetting) {
  struct Case {
    // An event of 0 means none is expected. Each setting is tried alone: brill brings event 44 on
    // chip 81 and nothing on 72, while experiments brings nothing on 81 and event 22 on 72 and 85.
    ULONG chip, rev, brill, experiments, event;
  } cases[] = {{81, 5, 1, 0, 44}, {81, 5, 0, 1, 0}, {72, 30, 1, 0, 0}, {72, 30, 0, 1, 22}, {85, 255, 0, 1, 22}};
  for (const Case& k : cases) {
    device->ulChipFamily = k.chip, device->ulChipRevision = k.rev;
    tail()->ulBrillDbWorkArounds = k.brill;
    tail()->ulDBWorkaroundExperiments = k.experiments;
    Mark();
    vHwl6FlushDepthCachesAtBind(ctx.get());
    Read();
    EXPECT_EQ(Events(packets), k.event ? std::vector<ULONG>{k.event} : std::vector<ULONG>{}) << k.chip << "/" << k.rev;
  }
  device->ulChipFamily = 72, device->ulChipRevision = 30;
}

TEST_F(Hwl6Workarounds, ShaderWorkAroundBitsSetCompilerOptions) {
  Hwl6Settings t = *tail();
  t.ulShaderWorkArounds = 1u << 4 | 1u << 6;
  uint32_t options[2] = {};
  vHwl6SetCompilerWorkaroundOptions(&t, options);
  EXPECT_EQ(options[0], 1u << 5);
  // The options run on over two words, so option 43 is bit 11 of the second.
  EXPECT_EQ(options[1], 1u << (43 - 32));
}

TEST_F(Hwl6Workarounds, TargetMaskStepRewritesBlendConstantBlendAndMask) {
  // Each register gets its own value, so a mix-up would show. The values are put only in the
  // shadow, which is where the step has to take them from.
  for (ULONG i = 0; i < 4; ++i) s->aulCtxReg[261 + i] = 0x10 + i;
  s->aulCtxReg[480] = 0x480, s->aulCtxReg[142] = 0xF0;
  Mark();
  vHwl6EmitBlendAndTargetMask(ctx.get(), s);
  Read();
  const auto m = Last();
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(m.at(261 + i), 0x10 + i);
  EXPECT_EQ(m.at(480), 0x480u);
  EXPECT_EQ(m.at(142), 0xF0u);
}

}  // namespace
