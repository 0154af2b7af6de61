// Family-8 Clear: clear-colour packing, the HTILE fill word, the fast-or-drawn choice and the
// recorded clear values, the NULL target and the application's clear rectangle.
#include <algorithm>
#include <cstring>
#include <memory>

#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "hwl8/clear.h"
#include "hwl8/context_state.h"
#include "hwl8/flip.h"
#include "hwl8/settings.h"
#include "hwl8_surface_fixture.h"
#include "mgpu/mgpu.h"

namespace {
using namespace hwl8test;

TEST(Hwl8ClearColour, PackedWordsFollowTheRenderFormat) {
  struct Row {
    ULONG format, colour;
    BOOL packs;
    ULONG w0, w1;
  } rows[] = {
      {21, 0x80FF4020, TRUE, 0x80FF4020, 0},
      {23, 0x00FF8040, TRUE, 0xFC08, 0},            // 31 << 11 | 32 << 5 | 8
      {25, 0x80FF8040, TRUE, 0xFE08, 0},            // 1 << 15 | 31 << 10 | 16 << 5 | 8
      {26, 0xF0E0D0C0, TRUE, 0xFEDC, 0},
      {28, 0x7F000000, TRUE, 0x7F, 0},
      {32, 0x11223344, TRUE, 0x11443322, 0},
      {34, 0x00FF0100, TRUE, 0x0101FFFF, 0},
      {35, 0xC0FF0080, TRUE, 0xFFF00202, 0},        // 3 << 30 | 1023 << 20 | 0 | 0x202
      {36, 0x01020304, TRUE, 0x03030202, 0x01010404},
      {113, 0xFF00FF00, TRUE, 0x3C000000, 0x3C000000},
      {114, 0x00FF0000, TRUE, 0x3F800000, 0},
      {MakeFourcc('F', 'P', '1', '1'), 0x00FF0000, TRUE, 0x3C0, 0},  // red 1.0: exponent 15
      {116, 0xFFFFFFFF, FALSE, 0, 0},
      {41, 0, FALSE, 0, 0},
  };
  for (const Row& r : rows) {
    Surf s(16, 16, DDSCAPS_3DDEVICE, r.format);
    ULONG w[2] = {~0u, ~0u};
    ASSERT_EQ(bHwl8PackClearColor(s.s(), r.colour, w), r.packs) << r.format;
    if (!r.packs) continue;
    EXPECT_EQ(w[0], r.w0) << r.format;
    EXPECT_EQ(w[1], r.w1) << r.format;
  }
}

class Hwl8Clears : public Hwl8Metadata {
 protected:
  void SetUp() override {
    Hwl8Metadata::SetUp();
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pHwlState = &state;
  }
  std::unique_ptr<D3dContext> ctx;
  HwlContextState state{};
};

TEST_F(Hwl8Clears, TheHtileFillWordCarriesTheDepthAndTheStencilPart) {
  tail()->ulGenOpts = 1;
  SurfRecord* z = Target(64, 64, DDSCAPS_ZBUFFER);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(dHwl8SurfaceAllocMetadata(device.get(), z), S_OK);
  ASSERT_NE(z->ulSurfFlags & HWL8_SURF_METADATA, 0u);
  auto first = [&] {
    const std::vector<BYTE> b = Bytes(pHwl8Hw(z)->Meta.Htile);
    return ULONG{b[0]} | ULONG{b[1]} << 8 | ULONG{b[2]} << 16 | ULONG{b[3]} << 24;
  };
  EXPECT_EQ(dHwl8ClearDepthStencil(nullptr, device.get(), z, 2, 1.0f, 0), 0u);
  EXPECT_EQ(first(), 16383u << 18 | 0xF0);
  EXPECT_EQ(pHwl8Words(z)->aulLastClear[1], 0x3F800000u);
  z->PixelFormat.dwFlags |= 0x4000;
  tail()->ulHiSEnabled = 1;
  EXPECT_EQ(dHwl8ClearDepthStencil(nullptr, device.get(), z, 6, 0.5f, 7), 0u);
  EXPECT_EQ(first(), 8192u << 18 | 0xE0);  // 0.5 x 16383 rounds to 8192
  EXPECT_EQ(pHwl8Words(z)->aulLastClear[0], 7u);
  // A stencil-only clear never takes the HTILE path: the word stays.
  tail()->ulSwClear = 4 | 2;
  dHwl8ClearDepthStencil(nullptr, device.get(), z, 4, 0.0f, 9);
  EXPECT_EQ(first(), 8192u << 18 | 0xE0);
}

TEST_F(Hwl8Clears, AWholeTargetIsFastClearedAndAPartialOneDrawn) {
  SurfRecord* t = Target(64, 64, DDSCAPS_3DDEVICE);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dHwl8SurfaceAllocMetadata(device.get(), t), S_OK);
  ASSERT_NE(t->ulSurfFlags & HWL8_SURF_METADATA, 0u);
  ctx->apTarget[0] = t;
  const RECTL whole{0, 0, 64, 64};
  dHwl8Clear(ctx.get(), HWL8_CLEAR_COLOR, 0x11223344, 0, 0, &whole, 1);
  EXPECT_EQ(pHwl8Words(t)->aulLastClear[0], 0x11223344u);
  tail()->ulSwClear = 4 | 1;  // the drawn clear on the CPU, so its pixels can be read
  const RECTL partial{0, 1, 64, 64};
  EXPECT_EQ(dHwl8Clear(ctx.get(), HWL8_CLEAR_COLOR, 0x55667788, 0, 0, &partial, 1), S_OK);
  EXPECT_EQ(pHwl8Words(t)->aulLastClear[0], 0x11223344u);  // drawn: nothing recorded
  const std::vector<BYTE> px = Bytes(t->Alloc);
  ULONG v, drawn = 0;
  for (size_t i = 0; i + 4 <= 64u * 64u * 4u; i += 4) {
    std::memcpy(&v, &px[i], 4);
    drawn += v == 0x55667788;
  }
  EXPECT_EQ(drawn, 64u * 63u);
}

TEST_F(Hwl8Clears, NullTargetsAreSkippedAndTheApplicationsRectangleIsKept) {
  tail()->ulSwClear = 4 | 1;
  SurfRecord* t = Target(128, 480, DDSCAPS_3DDEVICE);
  ASSERT_NE(t, nullptr);
  Surf none(128, 480, DDSCAPS_3DDEVICE, MakeFourcc('N', 'U', 'L', 'L'));
  ctx->apTarget[0] = t;
  ctx->apTarget[1] = none.s();
  ctx->ulAppId = 140;
  const RECTL rects[2] = {{10, 20, 100, 200}, {0, 0, 8, 8}};
  EXPECT_EQ(dHwl8Clear(ctx.get(), HWL8_CLEAR_COLOR, 0xFF, 0, 0, rects, 2), S_OK);
  EXPECT_EQ(state.alClearRect[0], 10);
  EXPECT_EQ(state.alClearRect[1], 10);
  EXPECT_EQ(state.alClearRect[2], 50);
  EXPECT_EQ(state.alClearRect[3], 100);
}

TEST_F(Hwl8Clears, AnAlternateFrameClearRunsOnTheCurrentFramesGpuAndLeavesTheCallersMask) {
  tail()->ulSwClear = 4 | 1;
  SurfRecord* t = Target(64, 64, DDSCAPS_3DDEVICE);
  ASSERT_NE(t, nullptr);
  t->ulCaps |= 0x10;  // carries multi-GPU copies
  ctx->apTarget[0] = t;
  device->ulGpuCount = 2, device->ulAfrMode = 1, device->ulFrameSlots = 2;
  device->aulFrameMask[0] = 1, device->aulFrameMask[1] = 2, device->ulFrameIndex = 1;
  vMgpuPushMask(device.get(), 3);  // the caller's all-GPUs mask
  const LONG depth = device->MaskStack.lDepth;
  const RECTL whole{0, 0, 64, 64};
  EXPECT_EQ(dHwl8Clear(ctx.get(), HWL8_CLEAR_COLOR | HWL8_CLEAR_DEPTH, 0x01020304, 1.0f, 0, &whole, 1), S_OK);
  EXPECT_EQ(device->MaskStack.lDepth, depth) << "the clear pops only what it pushed";
  EXPECT_EQ(device->MaskStack.aulEntry[device->MaskStack.lDepth], 3u);
  ulMgpuPopMask(device.get());
  device->ulAfrMode = 0, device->ulGpuCount = 1;
}

// In alternate-frame mode a companion's multisample surface is expanded on the GPUs of the current
// mask that hold a valid resolved copy, since it keeps no expand bits of its own.
TEST_F(Hwl8Clears, AnAlternateFrameExpandOfACompanionsSurfaceRunsWhereTheResolvedCopyIsValid) {
  SurfRecord* ms = Target(64, 64, DDSCAPS_3DDEVICE);
  ASSERT_NE(ms, nullptr);
  ASSERT_EQ(ulHwl8GpuExpand(ms), 0u);
  SurfRecord single{};
  MsaaCompanion companion{};
  companion.pSingle = &single;
  ms->ulSurfFlags3 |= 0x10;
  ms->pMsaaCompanion = &companion;
  device->D3d.pCurrentContext = ctx.get();
  device->ulGpuCount = 2, device->ulAfrMode = 1;
  vMgpuPushMask(device.get(), 2);  // the second GPU draws the current frame
  const LONG depth = device->MaskStack.lDepth;
  const struct {
    ULONG valid;
    bool expands;
  } rows[] = {{0x2, true}, {0x3, true}, {0x1, false}, {0x0, false}};
  for (const auto& row : rows) {
    single.ulMgpuValid = row.valid;
    state.bFullEmitRequest = 0;
    dHwl8ExpandMetadata(device.get(), ms);
    EXPECT_EQ(state.bFullEmitRequest != 0, row.expands) << row.valid;
    EXPECT_EQ(device->MaskStack.lDepth, depth) << row.valid;
  }
  ms->ulSurfFlags3 &= ~0x10u;
  single.ulMgpuValid = 0x2;
  state.bFullEmitRequest = 0;
  dHwl8ExpandMetadata(device.get(), ms);
  EXPECT_EQ(state.bFullEmitRequest, 0u) << "only a companion's multisample surface looks at the resolved copy";
  ulMgpuPopMask(device.get());
  ms->pMsaaCompanion = nullptr;
  device->D3d.pCurrentContext = nullptr;
  device->ulAfrMode = 0, device->ulGpuCount = 1;
}

}  // namespace

namespace {
using namespace hwl8test;

// The Misc work-around around CPU access: tiled depth-ordered surfaces the CPU reads in place get
// the library's depth expand before and its self-copy after, and the context restores its state.
class Hwl8MiscWorkaround : public Hwl8Clears {
 protected:
  void SetUp() override {
    Hwl8Clears::SetUp();
    device->D3d.pCurrentContext = ctx.get();
  }
  void TearDown() override {
    device->D3d.pCurrentContext = nullptr;
    Hwl8Clears::TearDown();
  }
  // Whether a CPU access of `s` (slot 14, then slot 15) asked the context for a full re-emit.
  bool Acts(SurfRecord* s, ULONG setting) {
    tail()->ulMiscworkarounds = setting;
    state.bFullEmitRequest = 0;
    EXPECT_EQ(dHwl8SurfaceBeginCpuAccess(device.get(), s), S_OK);
    const bool begin = state.bFullEmitRequest != 0;
    state.bFullEmitRequest = 0;
    EXPECT_EQ(dHwl8SurfaceEndCpuAccess(device.get(), s), S_OK);
    const bool end = state.bFullEmitRequest != 0;
    EXPECT_EQ(begin, end) << "the expand and the self-copy come in pairs";
    return begin;
  }
};

TEST_F(Hwl8MiscWorkaround, ATiledDepthSurfaceReadInPlaceIsExpandedAndCopiedBack) {
  SurfRecord* z = Target(64, 64, DDSCAPS_ZBUFFER);
  ASSERT_NE(z, nullptr);
  ASSERT_GT(pHwl8Words(z)->ulAddrMode, 1u) << "a tiled depth surface";
  EXPECT_TRUE(Acts(z, 1));
  EXPECT_FALSE(Acts(z, 0)) << "the setting is off";
}

TEST_F(Hwl8MiscWorkaround, ALinearCopyNeedsNoDepthExpand) {
  word(SET_TCoreDxFlags) = 1;  // slot 12 routes CPU access of tiled surfaces through a linear copy
  SurfRecord* z = Target(64, 64, DDSCAPS_ZBUFFER);
  ASSERT_NE(z, nullptr);
  ASSERT_TRUE(pHwl8Words(z)->ulFormatMarks & HWL8_MARK_LINEAR_COPY);
  tail()->ulMiscworkarounds = 1;
  state.bFullEmitRequest = 0;
  vHwl8ApplyMiscWorkaround(z, device.get(), 1);
  EXPECT_EQ(state.bFullEmitRequest, 0u);
}

}  // namespace

namespace {
using namespace hwl8test;

// After a flip the flipped surface's colour metadata is reset only when the context that drew it
// keeps the flip-clear word; the device's setting alone does not reach other surfaces.
TEST_F(Hwl8Clears, AFlipResetsTheMetadataOfItsOwnersSurfaceOnly) {
  SurfRecord* t = Target(64, 64, DDSCAPS_3DDEVICE);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dHwl8SurfaceAllocMetadata(device.get(), t), S_OK);
  const AllocRecord& cmask = pHwl8Hw(t)->Meta.Color.Cmask;
  ASSERT_NE(cmask.pvDriver, nullptr);
  auto all = [&](BYTE v) {
    const std::vector<BYTE> b = Bytes(cmask);
    return !b.empty() && std::all_of(b.begin(), b.end(), [v](BYTE x) { return x == v; });
  };
  std::memset(cmask.pvDriver, 0, cmask.ulSize);
  tail()->ulFlipClearsCMask = 1;
  EXPECT_EQ(dHwl8FlipClearMetadata(t, device.get()), S_OK);
  EXPECT_FALSE(all(0xFF)) << "no owning context";
  t->pOwnerContext = ctx.get();
  state.ulFlipClearsCMask = 0;
  EXPECT_EQ(dHwl8FlipClearMetadata(t, device.get()), S_OK);
  EXPECT_FALSE(all(0xFF)) << "the owner keeps the word off";
  state.ulFlipClearsCMask = 1;
  EXPECT_EQ(dHwl8FlipClearMetadata(t, device.get()), S_OK);
  EXPECT_TRUE(all(0xFF));
  t->pOwnerContext = nullptr;
}

}  // namespace

namespace {
using namespace hwl8test;

// A depth clear of a companion's multisample surface whose owning context super-samples across
// the GPUs marks the depth descriptor it hands the library (the request stays in the scratch block).
TEST_F(Hwl8Clears, ACompanionDepthSurfaceOfASuperSamplingOwnerMarksItsDescriptor) {
  SurfRecord* z = Target(64, 64, DDSCAPS_ZBUFFER);
  ASSERT_NE(z, nullptr);
  ASSERT_NE(device->pScratchRequest, nullptr);
  z->ulSurfFlags3 |= 0x10;  // a companion's multisample surface
  z->pOwnerContext = ctx.get();
  const RECTL part{0, 0, 32, 32};
  for (ULONG msaaFlags : {0x10u, 0u}) {
    ctx->ulMsaaFlags = msaaFlags;
    ASSERT_EQ(dHwl8ClearDepthStencil(&part, device.get(), z, HWL8_CLEAR_DEPTH, 0.5f, 0), 0u);
    const auto* fill = static_cast<const BltFillRequest*>(device->pScratchRequest);
    EXPECT_EQ(fill->Desc.Depth.Flags & BLT_DESC_PASS_BIT7, msaaFlags ? BLT_DESC_PASS_BIT7 : 0u) << msaaFlags;
  }
  z->pOwnerContext = nullptr;
}

}  // namespace
