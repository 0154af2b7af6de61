// Family-6 fills, copies and Clear as the blit library receives them: failure codes, the software
// paths, the read-back modes, the extended clear rectangle and the recorded clear values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/blt.h"
#include "core/obj_pool.h"
#include "d3d/d3d_msaa.h"
#include "eng/eng.h"
#include "mgpu/app.h"
#include "hwl/packets.h"
#include "hwl6/hwl6.h"
#include "hwl6_blits_fixture.h"

using namespace hwl6test;

namespace {

// The status expected from dHwl6SurfaceCopy when the library fails, where the other entries in the
// first test return E_FAIL.
constexpr HRESULT kInternalObject = MakeDdHresult(0x827);

// ---- slots 16 to 20 and 61 ----

TEST_F(Hwl6Blits, LibraryFailuresAreEFailOrAFailedObjectNeverAMappedStatus) {
  Surf a(64, 64, DDSCAPS_OFFSCREENPLAIN), b(64, 64, DDSCAPS_OFFSCREENPLAIN);
  for (ULONG status : {0u, 2u, 5u}) {
    rec().status = status;
    DdFillRequest fill = FillRequestOf(a.s(), 0xFF00FF00, nullptr);
    EXPECT_EQ(dHwl6ColorFill(device.get(), &fill), status ? E_FAIL : S_OK) << status;
    DdRectRequest blt = CopyRequestOf(b.s(), RECTL{0, 0, 64, 64}, a.s(), RECTL{0, 0, 64, 64});
    EXPECT_EQ(dHwl6Blt(device.get(), &blt), status ? E_FAIL : S_OK) << status;
    HwSurfaceCopyRequest copy{0, a.s(), b.s()};
    EXPECT_EQ(dHwl6SurfaceCopy(device.get(), &copy), status ? kInternalObject : S_OK) << status;
    AllocRecord block{};
    DdFlushCopyRequest flush{};
    flush.pDst = b.s(), flush.pAlloc = &block, flush.ulOne = 1;
    EXPECT_EQ(dHwl6CopyToSurface(device.get(), &flush), status ? E_FAIL : S_OK) << status;
  }
  // Three rounds of one fill and three copies give 3 and 9, so a failing status does not stop
  // later requests from reaching the library. The scratch word must be back at 0 after failures as
  // well as after successes.
  EXPECT_EQ(rec().fills.size(), 3u);
  EXPECT_EQ(rec().copies.size(), 9u);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  EXPECT_TRUE(Reemitted());
}

TEST_F(Hwl6Blits, RectanglesOutsideTheirSurfacesAreRefusedBeforeTheLibrary) {
  Surf a(64, 64, DDSCAPS_OFFSCREENPLAIN), b(32, 32, DDSCAPS_OFFSCREENPLAIN);
  // In order: right edge one past 64, negative left edge, left beyond right, and bottom edge past
  // 64. Each one is tried as a fill rectangle and as a blit source, with a valid 8 by 8
  // destination.
  const RECTL bad[] = {{0, 0, 65, 64}, {-1, 0, 8, 8}, {8, 8, 4, 16}, {0, 60, 8, 70}};
  for (const RECTL& r : bad) {
    DdFillRequest fill = FillRequestOf(a.s(), 0, &r);
    EXPECT_EQ(dHwl6ColorFill(device.get(), &fill), E_FAIL);
    DdRectRequest src = CopyRequestOf(b.s(), RECTL{0, 0, 8, 8}, a.s(), r);
    EXPECT_EQ(dHwl6Blt(device.get(), &src), E_FAIL);
  }
  // The 33-pixel width fits the 64-wide source but not the 32-wide destination, so this refusal
  // can only come from the destination check.
  DdRectRequest dst = CopyRequestOf(b.s(), RECTL{0, 0, 33, 8}, a.s(), RECTL{0, 0, 33, 8});
  EXPECT_EQ(dHwl6Blt(device.get(), &dst), E_FAIL);
  EXPECT_TRUE(rec().fills.empty());
  EXPECT_TRUE(rec().copies.empty());
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
}

TEST_F(Hwl6Blits, TheFlushCopyWithoutItsFlagDeclinesBeforeTakingABuffer) {
  Surf dst(64, 64, DDSCAPS_OFFSCREENPLAIN);
  AllocRecord block{};
  // The address is a multiple of 64 but not of 256, which makes the later check on the source
  // address meaningful.
  block.ullGpuAddr = 0x10040;
  DdFlushCopyRequest f{};
  f.pDst = dst.s(), f.pAlloc = &block;
  EXPECT_EQ(dHwl6CopyToSurface(device.get(), &f), kDeclined);
  EXPECT_TRUE(rec().copies.empty());
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
  // With the flag the memory block is a linear source at its own address, whatever its alignment.
  f.ulOne = 1;
  ASSERT_EQ(dHwl6CopyToSurface(device.get(), &f), S_OK);
  ASSERT_EQ(rec().copies.size(), 1u);
  // The recorder samples the scratch word during the call. It must read 1 there, although it was 0
  // after the declined attempt.
  EXPECT_EQ(rec().busyAtCall[0], 1u);
  EXPECT_EQ(rec().copies[0].Src.TileMode, 1u);
  EXPECT_EQ(rec().copies[0].Src.GpuAddress.Value(), 0x10040u);
  EXPECT_EQ(rec().copies[0].Src.Allocation, &block);
}

TEST_F(Hwl6Blits, ABlitOntoThePrimaryDoesNothingWhenRenderingIsForcedThere) {
  Surf src(32, 32, DDSCAPS_OFFSCREENPLAIN), primary(32, 32, DDSCAPS_PRIMARYSURFACE);
  device->pSurfCurrentPrimary = primary.s();
  DdRectRequest q = CopyRequestOf(primary.s(), RECTL{0, 0, 32, 32}, src.s(), RECTL{0, 0, 32, 32});
  tail()->ulForceRenderToPrimary = 1;
  // The skipped blit still reports success, and it must not trigger a re-emit, since nothing was
  // drawn. The same request is copied once the setting is cleared.
  EXPECT_EQ(dHwl6Blt(device.get(), &q), S_OK);
  EXPECT_TRUE(rec().copies.empty());
  EXPECT_FALSE(Reemitted());
  tail()->ulForceRenderToPrimary = 0;
  EXPECT_EQ(dHwl6Blt(device.get(), &q), S_OK);
  EXPECT_EQ(rec().copies.size(), 1u);
}

TEST_F(Hwl6Blits, TheBlitsDestinationRectangleLeavesTheRequestAndMetadataIsMarkedRead) {
  Surf src(64, 64, DDSCAPS_OFFSCREENPLAIN), dst(64, 64, DDSCAPS_OFFSCREENPLAIN);
  src.s()->ulCaps |= 0x2000;
  src.s()->ulSurfFlags |= HWL6_SURF_META_DIRTY;
  DdRectRequest q = CopyRequestOf(dst.s(), RECTL{4, 8, 20, 24}, src.s(), RECTL{0, 0, 16, 16});
  ASSERT_EQ(dHwl6Blt(device.get(), &q), S_OK);
  // The recorder saved this rectangle while the library call was running, so the check does not
  // rely on the request's rectangle pointer outliving the blit.
  ASSERT_EQ(rec().copyDstRects.size(), 1u);
  const BltRect r = rec().copyDstRects[0];
  EXPECT_EQ(r.left, 4);
  EXPECT_EQ(r.top, 8);
  EXPECT_EQ(r.right, 20);
  EXPECT_EQ(r.bottom, 24);
  EXPECT_EQ(src.s()->ulSurfFlags & HWL6_SURF_META_DIRTY, 0u);
}

// A surface with a multisample companion is filled and written through the companion's multisample
// surface; that surface itself, which points back at the companion without the flag, is used as it is.
TEST_F(Hwl6Blits, FillsAndBlitDestinationsGoToTheCompanionsMultisampleSurface) {
  Surf single(64, 64, DDSCAPS_3DDEVICE), ms(64, 64, DDSCAPS_3DDEVICE), src(64, 64, DDSCAPS_OFFSCREENPLAIN);
  MsaaCompanion companion{};
  companion.pMsaaSurface = ms.s();
  companion.pSingle = single.s();
  // Both surfaces link to the same companion, but only the single-sample one gets the flag. The
  // loop then expects the multisample allocation for either target, reached through the link in
  // one case and directly in the other.
  single.s()->pMsaaCompanion = ms.s()->pMsaaCompanion = &companion;
  single.s()->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  for (Surf* target : {&single, &ms}) {
    rec().fills.clear(), rec().copies.clear();
    DdFillRequest fill = FillRequestOf(target->s(), 0xFF000000, nullptr);
    ASSERT_EQ(dHwl6ColorFill(device.get(), &fill), S_OK);
    DdRectRequest q = CopyRequestOf(target->s(), RECTL{0, 0, 64, 64}, src.s(), RECTL{0, 0, 64, 64});
    ASSERT_EQ(dHwl6Blt(device.get(), &q), S_OK);
    ASSERT_EQ(rec().fills.size(), 1u);
    ASSERT_EQ(rec().copies.size(), 1u);
    EXPECT_EQ(rec().fills[0].Color.Allocation, &ms.s()->Alloc);
    EXPECT_EQ(rec().copies[0].Dst.Allocation, &ms.s()->Alloc);
  }
  single.s()->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
  rec().fills.clear();
  DdFillRequest fill = FillRequestOf(single.s(), 0xFF000000, nullptr);
  ASSERT_EQ(dHwl6ColorFill(device.get(), &fill), S_OK);
  ASSERT_EQ(rec().fills.size(), 1u);
  EXPECT_EQ(rec().fills[0].Color.Allocation, &single.s()->Alloc) << "without the flag the link is not a companion";
}

TEST_F(Hwl6Blits, TheSoftwareBitsSendFillsAndBlitsToTheCpu) {
  Surf s(8, 8, DDSCAPS_OFFSCREENPLAIN);
  s.Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  Lay(s, 1);
  // The value 0x8 is enough to send the fill to the CPU; no blit is issued in this test.
  tail()->ulSWBlt = 0x8;
  DdFillRequest fill = FillRequestOf(s.s(), 0x11223344, nullptr);
  // With the raw flag the colour must arrive in memory bit for bit, with no conversion to the
  // surface format.
  fill.ulFlags |= FILL_RAW_COLOUR;
  EXPECT_EQ(dHwl6ColorFill(device.get(), &fill), S_OK);
  EXPECT_TRUE(rec().fills.empty());
  ULONG v;
  std::memcpy(&v, s.memory.data(), 4);
  EXPECT_EQ(v, 0x11223344u);
  // Row 7, byte 28 is the last pixel of the 8 by 8 surface (7 * 4 bytes), so the first and last
  // pixels bracket the fill.
  std::memcpy(&v, s.memory.data() + s.s()->ulPitch * 7 + 28, 4);
  EXPECT_EQ(v, 0x11223344u);
}

TEST_F(Hwl6Blits, ReadbackModesFollowTheChipAndTheRectangle) {
  // A nonzero heap base is a precondition for the modes below. The end of the test sets it to 0
  // and gets mode 0 for the same 81/5, 100x100 case that gives 13 here.
  device->ullHeapBase[1] = 0x40000000;
  struct Case {
    ULONG chip, rev, width, height, mode;
  } cases[] = {
      {81, 5, 100, 100, 13}, {81, 5, 16, 100, 8},  {81, 5, 40, 40, 16}, {81, 5, 20, 40, 8},
      {81, 5, 200, 100, 13}, {81, 5, 100, 64, 13}, {81, 5, 256, 256, 8}, {85, 254, 100, 100, 13},
      {81, 0, 100, 100, 8},  {72, 30, 100, 100, 8}, {85, 255, 100, 100, 8}, {75, 0, 100, 100, 0},
  };
  // For chip 81 revision 5 the rectangle decides: 100x100 gives 13, 40x40 gives 16, and 16x100 or
  // 256x256 gives 8. At 100x100 the chip decides: 85/254 also gives 13, 85/255 and 81/0 fall back
  // to 8, and 75/0 gives 0. Note the argument order, with the device between width and height.
  for (const Case& c : cases) {
    device->ulChipFamily = c.chip, device->ulChipRevision = c.rev;
    EXPECT_EQ(ulHwl6ReadbackMode(c.width, device.get(), c.height), c.mode)
        << c.chip << "/" << c.rev << " " << c.width << "x" << c.height;
  }
  device->ulChipFamily = 81, device->ulChipRevision = 5;
  device->ullHeapBase[1] = 0;
  EXPECT_EQ(ulHwl6ReadbackMode(100, device.get(), 100), 0u);
}

TEST_F(Hwl6Blits, AReadbackWithoutAWrappableBlockDeclines) {
  Surf src(16, 16, DDSCAPS_OFFSCREENPLAIN);
  DdReadbackRequest r{};
  r.pSrc = src.s();
  r.ulWidth = r.ulHeight = 16;
  EXPECT_EQ(dHwl6ReadbackToSysMem(device.get(), &r), kDeclined);
  // A null request is declined in the same way as one without a destination, and must not be
  // dereferenced.
  EXPECT_EQ(dHwl6ReadbackToSysMem(device.get(), nullptr), kDeclined);
  // A block is given, but no bits per pixel to lay it out with.
  AllocRecord block{};
  block.ulSize = 4096;
  r.pAlloc = &block;
  r.ulDstPitch = 64, r.ulDstHeight = 16, r.ulBpp = 0;
  EXPECT_EQ(dHwl6ReadbackToSysMem(device.get(), &r), kDeclined);
  EXPECT_TRUE(rec().copies.empty());
}

TEST_F(Hwl6Blits, AWholeDepthCopyMovesMetadataThenMemoryAndTheDepthWords) {
  Surf a(64, 64, DDSCAPS_ZBUFFER), b(64, 64, DDSCAPS_ZBUFFER);
  for (Surf* s : {&a, &b}) {
    s->w()->ulRenderFormat = 2;
    s->s()->ulSize = 64 * 64 * 4;
    s->s()->ulSurfFlags |= HWL6_SURF_META_DIRTY;
    s->hw.Meta.ulSize = 1024;
  }
  a.w()->ulDepthInfo = 0x1234;
  DdRectRequest q = CopyRequestOf(b.s(), RECTL{0, 0, 64, 64}, a.s(), RECTL{0, 0, 64, 64});
  EXPECT_EQ(dHwl6Blt(device.get(), &q), S_OK);
  // The order matters to the check: the 1024 bytes of metadata come first, then the 16384 bytes of
  // the surface itself. No ordinary copy may accompany them.
  ASSERT_EQ(rec().bufferCopies.size(), 2u);
  EXPECT_EQ(rec().bufferCopies[0].Size, 1024u);
  EXPECT_EQ(rec().bufferCopies[1].Size, 64u * 64u * 4u);
  EXPECT_TRUE(rec().copies.empty());
  EXPECT_EQ(b.w()->ulDepthInfo, 0x1234u);
  // A copy of part of the surface is declined and goes through the ordinary blit.
  rec() = BltRecord{};
  // Resetting the recorder also clears its device pointer, which the fill and copy hooks
  // dereference to sample the scratch word. It has to be restored before the next blit.
  rec().device = device.get();
  DdRectRequest part = CopyRequestOf(b.s(), RECTL{0, 0, 32, 32}, a.s(), RECTL{0, 0, 32, 32});
  EXPECT_EQ(dHwl6Blt(device.get(), &part), S_OK);
  EXPECT_TRUE(rec().bufferCopies.empty());
  EXPECT_EQ(rec().copies.size(), 1u);
}

// ---- slot 44 ----

class Hwl6Clears : public Hwl6Blits {
 protected:
  // The base set-up comes first because it installs the recorder and resets it. The settings then
  // permit fast depth and stencil clears, so tests of the plain path have to take away a condition
  // themselves.
  void SetUp() override {
    Hwl6Blits::SetUp();
    tail()->ulAllowDepthClearEnable = 1;
    tail()->ulAllowStencilClearEnable = 1;
    tail()->ulFastStencilClearEnabled = 1;
    word(SET_FastZClearEnabled) = 1;
  }
  // The allocated size is made equal to the visible size, so a whole clear has no padding to grow
  // into. The fixture owns the surface through z, and a second call replaces both the surface and
  // the context's binding.
  Surf* Depth(ULONG w, ULONG h) {
    z = std::make_unique<Surf>(w, h, DDSCAPS_ZBUFFER);
    z->s()->ulSurfFlags |= HWL6_SURF_METADATA;
    z->s()->ulPitchPixels = w, z->s()->ulRows = h;
    currentCtx.pDepth = z->s();
    return z.get();
  }
  std::unique_ptr<Surf> z;
};

TEST_F(Hwl6Clears, AWholeClearReachesTheLibraryOverTheAllocatedSize) {
  Surf t(640, 480, DDSCAPS_3DDEVICE);
  // The allocation is larger than the visible 640 by 480, as with padded tiling, so a grown
  // rectangle can be told from the one passed in.
  t.s()->ulPitchPixels = 704, t.s()->ulRows = 512;
  currentCtx.apTarget[0] = t.s();
  const RECTL whole{0, 0, 640, 480};
  EXPECT_EQ(dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0xFF102030, 0, 0, &whole, 1), S_OK);
  ASSERT_EQ(rec().fillRects.size(), 1u);
  const BltRect r = rec().fillRects[0];
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 704);
  EXPECT_EQ(r.bottom, 512);
  // A rectangle short of an edge keeps that edge.
  const RECTL part{0, 8, 640, 480};
  dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0xFF102030, 0, 0, &part, 1);
  // Each axis is judged on its own. The rectangle spans the full width, so its right edge still
  // grows to 704, but it starts at row 8, so the bottom stays at 480.
  EXPECT_EQ(rec().fillRects[1].right, 704);
  EXPECT_EQ(rec().fillRects[1].bottom, 480);
  EXPECT_TRUE(Reemitted());
}

TEST_F(Hwl6Clears, LibraryFailuresAndMissingBuffersAreNotReported) {
  Surf t(64, 64, DDSCAPS_3DDEVICE);
  currentCtx.apTarget[0] = t.s();
  rec().status = 3;
  const RECTL r{0, 0, 64, 64};
  EXPECT_EQ(dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0, 0, 0, &r, 1), S_OK);
  EXPECT_EQ(rec().fills.size(), 1u);
  // A null rectangle pointer with a count of 3, and a valid pointer with a count of 0, both
  // succeed without a fill. The count of fills therefore stays at the one from the failed clear.
  EXPECT_EQ(dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0, 0, 0, nullptr, 3), S_OK);
  EXPECT_EQ(dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0, 0, 0, &r, 0), S_OK);
  EXPECT_EQ(rec().fills.size(), 1u);
}

TEST_F(Hwl6Clears, ARepeatedDepthValueIsFastOnlyWhenTheFirstClearRecordedIt) {
  Depth(64, 64);
  const RECTL whole{0, 0, 64, 64}, part{0, 0, 32, 32};
  struct Step {
    const RECTL* rect;
    FLOAT depth;
    bool keepBit5;
    bool fast;
  } steps[] = {
      {&whole, 0.5f, true, true},   // whole: fast, and the value is recorded
      {&part, 0.5f, true, true},    // the same value again
      {&part, 0.25f, true, false},  // another value: a plain fill
      {&part, 0.5f, false, false},  // the value, but bit 5 taken away
  };
  // The steps depend on one another: the first records 0.5 in the surface, and the later ones are
  // judged against that record. They cannot be reordered or run alone.
  for (const Step& s : steps) {
    if (!s.keepBit5) z->w()->ulFormatMarks &= ~(1u << 5);
    rec().fills.clear();
    dHwl6Clear(&currentCtx, HWL6_CLEAR_DEPTH, 0, s.depth, 0, s.rect, 1);
    ASSERT_EQ(rec().fills.size(), 1u);
    EXPECT_EQ((rec().fills[0].Flags & 0x2) != 0, s.fast) << s.depth << " " << s.keepBit5;
    EXPECT_NE(rec().fills[0].Flags & BLT_FILL_DEPTH, 0u);
  }
  // The word holds the bits of a float, hence the copy instead of a conversion. After the plain
  // 0.25 fill and the final step it still holds 0.5.
  FLOAT last;
  std::memcpy(&last, &z->w()->aulLastClear[0], 4);
  EXPECT_EQ(last, 0.5f);
}

TEST_F(Hwl6Clears, AStencilClearKeepsItsByteAndTheByteSevenBelow) {
  Depth(64, 64);
  const RECTL whole{0, 0, 64, 64};
  // Only the low byte of 0x105 counts, giving 5. Seven below that is -2, which wraps to 0xFE in
  // its byte at bits 16 to 23.
  dHwl6Clear(&currentCtx, HWL6_CLEAR_STENCIL, 0, 0, 0x105, &whole, 1);
  EXPECT_EQ(z->w()->aulLastClear[1] & 0xFF, 0x05u);
  EXPECT_EQ((z->w()->aulLastClear[1] >> 16) & 0xFF, 0xFEu);
  ASSERT_EQ(rec().fills.size(), 1u);
  EXPECT_NE(rec().fills[0].Flags & 0x4, 0u);
  // The depth descriptor carries the recorded values to the library.
  EXPECT_EQ(rec().fills[0].Depth.ClearValue[1], 0x05u);
  EXPECT_EQ(rec().fills[0].Depth.ClearValue[2], 0xFEu);
}

TEST_F(Hwl6Clears, HierarchicalStencilRewritesTheCompareWordsFields) {
  Depth(64, 64);
  tail()->ulHiSEnabled = 1;
  const ULONG old = 0xFFFFFFFF;
  z->w()->aulHiStencilCompare[0] = old;
  z->w()->aulHiStencilCompare[1] = old;
  const RECTL whole{0, 0, 64, 64};
  dHwl6Clear(&currentCtx, HWL6_CLEAR_STENCIL, 0, 0, 3, &whole, 1);
  // Bits 20 to 31 and bit 3 of the old word survive. The low part 0x032 holds the clear value 3
  // from bit 4 up and 2 in the lowest three bits, so an all-ones word becomes 0xFFFFF03A.
  EXPECT_EQ(z->w()->aulHiStencilCompare[0], (old & 0xFFF00008) | 0x010FF032);
  // Without bit 11 of the work-around setting the second word is zeroed. With it, the same clear
  // value 3 yields reference 4; the mask 0xFF7 leaves out bit 3, which lies between the two
  // fields.
  EXPECT_EQ(z->w()->aulHiStencilCompare[1], 0u);
  tail()->ulDbWorkArounds |= 1u << 11;
  dHwl6Clear(&currentCtx, HWL6_CLEAR_STENCIL, 0, 0, 3, &whole, 1);
  EXPECT_EQ(z->w()->aulHiStencilCompare[1] & 0xFF7u, 0x044u);  // reference 4, function 4
}

TEST_F(Hwl6Clears, ACpuClearOfR5G6B5WritesTheColourInEveryElement) {
  Surf t(8, 8, DDSCAPS_3DDEVICE, 16);
  t.Rgb(0xF800, 0x7E0, 0x1F, 0);
  t.s()->ulFormatCode = 23;
  Lay(t, 1);
  currentCtx.apTarget[0] = t.s();
  tail()->ulSwClear = 1;
  const RECTL r{0, 0, 8, 8};
  EXPECT_EQ(dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0xFF804020, 0, 0, &r, 1), S_OK);
  EXPECT_TRUE(rec().fills.empty());
  ULONG written = 0;
  for (ULONG y = 0; y < 8; ++y) {
    for (ULONG x = 0; x < 8; ++x) {
      USHORT v;
      std::memcpy(&v, t.memory.data() + y * t.s()->ulPitch + x * 2, 2);
      // Red 0x80 >> 3 is 0x10 at bit 11, green 0x40 >> 2 is 0x10 at bit 5, and blue 0x20 >> 3 is
      // 4: 0x8000 + 0x200 + 4 = 0x8204.
      written += v == 0x8204;
    }
  }
  EXPECT_EQ(written, 64u);
  // The CPU clear must leave bit 0x80 set and bit 0x04 clear.
  EXPECT_EQ(t.s()->ulSurfFlags2 & 0x84, 0x80u);
}

// The widest element, four 32-bit float channels, takes all four from the colour (the fill once
// carried two words and read past them).
TEST_F(Hwl6Clears, ACpuClearOfFourFloatChannelsWritesEachChannel) {
  Surf t(4, 2, DDSCAPS_3DDEVICE, 128);
  t.s()->ulFormatCode = 116;
  t.w()->ulRenderFormat = 35;
  Lay(t, 1);
  ASSERT_EQ(t.w()->ulLibBpp, 128u);
  currentCtx.apTarget[0] = t.s();
  tail()->ulSwClear = 1;
  const RECTL r{0, 0, 4, 2};
  dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0x80FF4020, 0, 0, &r, 1);
  // The colour is packed as alpha, red, green, blue, while memory runs red, green, blue, alpha.
  // The top byte 0x80 is therefore expected in the last channel.
  const FLOAT want[4] = {0xFF / 255.0f, 0x40 / 255.0f, 0x20 / 255.0f, 0x80 / 255.0f};
  for (ULONG y = 0; y < 2; ++y) {
    for (ULONG x = 0; x < 4; ++x) {
      FLOAT got[4];
      std::memcpy(got, t.memory.data() + y * t.s()->ulPitch + x * 16, sizeof(got));
      for (ULONG k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(got[k], want[k]) << x << "," << y << " channel " << k;
    }
  }
}

TEST_F(Hwl6Clears, ACpuFillIsClampedToTheSurface) {
  Surf t(8, 4, DDSCAPS_3DDEVICE);
  t.Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  Lay(t, 1);
  t.memory.resize(t.memory.size() + 64, 0xAB);  // guard bytes past the surface
  // Growing the vector may move its storage, so the surface's CPU pointer has to be taken again
  // before the fill uses it.
  t.s()->Alloc.pvDriver = t.memory.data();
  // The rectangle overshoots on all four sides and has to shrink to 8 by 4. The checks look at the
  // last pixel, row 3 byte 28, and at the first guard byte right after the surface.
  const RECTL r{-4, -4, 100, 100};
  vHwl6SoftClearTarget(&r, t.s(), nullptr, device.get(), 0x01020304);
  ULONG v;
  std::memcpy(&v, t.memory.data() + 3 * t.s()->ulPitch + 28, 4);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(t.memory[t.s()->ulSize], 0xAB);
}

TEST(Hwl6CpuColour, PackingFollowsTheDirect3DFormat) {
  // Two rows worked through: format 25 turns 0x80FF8040 into 0x8000 + 0x7C00 + 0x200 + 8 = 0xFE08.
  // Format 36 widens each byte into the high half of 16 bits, with red and green in the first word
  // and blue and alpha in the second.
  struct Row {
    ULONG format, colour, w0, w1;
  } rows[] = {
      {23, 0xFF804020, 0x8204, 0},     {25, 0x80FF8040, 0xFE08, 0},        {26, 0xF0E0D0C0, 0xFEDC, 0},
      {31, 0xC0FF0080, 0xE00003FC, 0},  // alpha 3 at 30, blue 0x200 at 20, red 0x3FC
      {32, 0x11223344, 0x11443322, 0}, {34, 0x00FF0100, 0x0100FF00, 0},    {36, 0x01020304, 0x03000200, 0x01000400},
      {61, 0x00FC8040, 0xFE08, 0},     {21, 0x12345678, 0x12345678, 0},
  };
  for (const Row& r : rows) {
    // Both words start as all ones, so a format of 32 bits or fewer must write the second word as
    // zero and not merely leave it alone.
    ULONG out[2] = {~0u, ~0u};
    vHwl6PackColorForCpu(out, r.format, r.colour);
    EXPECT_EQ(out[0], r.w0) << r.format;
    EXPECT_EQ(out[1], r.w1) << r.format;
  }
}

TEST_F(Hwl6Clears, Application140KeepsTheLastPartialRectangleHalved) {
  Surf t(128, 480, DDSCAPS_3DDEVICE);
  currentCtx.apTarget[0] = t.s();
  currentCtx.ulAppId = 140;
  const RECTL rects[3] = {{10, 20, 100, 200}, {0, 0, 128, 480}, {6, 40, 64, 400}};
  dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0, 0, 0, rects, 3);
  // The third rectangle, {6, 40, 64, 400}, is the one kept. Top, right and bottom are halved to
  // 20, 32 and 200, but the left edge stays 6.
  EXPECT_EQ(current.alClearRect[0], 6);
  EXPECT_EQ(current.alClearRect[1], 20);
  EXPECT_EQ(current.alClearRect[2], 32);
  EXPECT_EQ(current.alClearRect[3], 200);
}

}  // namespace

// The declaration stands outside the unnamed namespaces because inside one it would declare a
// separate, internal function and not the one defined elsewhere.
ULONG vSetRenderState(D3dContext* context, ULONG state, ULONG value);

namespace {

// The sRGB write of target 0 needs both the render state and a format with an sRGB form; a fast
// clear then carries the colour in sRGB space.
TEST_F(Hwl6Clears, AnSrgbWriteNeedsTheStateAndAnSrgbFormat) {
  Surf t(64, 64, DDSCAPS_3DDEVICE);
  t.s()->ulSurfFlags |= HWL6_SURF_METADATA;
  currentCtx.apTarget[0] = t.s();
  // Together with the metadata flag on the target, this setting opens the fast clear path, where
  // the fill colour is expected in the space of the write.
  word(SET_FastColorClear) = 1;
  const RECTL r{0, 0, 64, 64};
  struct Case {
    ULONG state, marks;
    bool srgb;
  } cases[] = {{1, HWL6_MARK_COPY_AS_32, true}, {0, HWL6_MARK_COPY_AS_32, false}, {1, 0, false}};
  for (const Case& c : cases) {
    // State 194 is Direct3D 9's sRGB write enable. The three cases pair it with the format mark so
    // that each condition is missing once, and only the first pair may set flag 0x80.
    vSetRenderState(&currentCtx, 194, c.state);
    t.w()->ulFormatMarks = c.marks;
    rec().fills.clear();
    dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0xFF808080, 0, 0, &r, 1);
    ASSERT_EQ(rec().fills.size(), 1u);
    EXPECT_EQ((rec().fills[0].Flags & 0x80) != 0, c.srgb) << c.state << " " << c.marks;
    FLOAT red;
    // The fill colour is kept as float bits. Grey 0x80 is about 0.502 when left linear, far enough
    // from its sRGB value for the tolerance to separate them.
    std::memcpy(&red, &rec().fills[0].FillColor[0], 4);
    EXPECT_NEAR(red, c.srgb ? eHwlLinearToSrgb(128.0f / 255.0f) : 128.0f / 255.0f, 1e-5) << c.state;
  }
  // Only target 0 writes sRGB.
  Surf t1(64, 64, DDSCAPS_3DDEVICE);
  t1.w()->ulFormatMarks = HWL6_MARK_COPY_AS_32;
  currentCtx.apTarget[1] = t1.s();
  t.w()->ulFormatMarks = HWL6_MARK_COPY_AS_32;
  vSetRenderState(&currentCtx, 194, 1);
  rec().fills.clear();
  dHwl6Clear(&currentCtx, HWL6_CLEAR_COLOR, 0xFF808080, 0, 0, &r, 1);
  // A single clear call produces one fill per bound target, in target order. Both formats carry
  // the mark here, so the target number alone makes the difference.
  ASSERT_EQ(rec().fills.size(), 2u);
  EXPECT_NE(rec().fills[0].Flags & 0x80, 0u);
  EXPECT_EQ(rec().fills[1].Flags & 0x80, 0u);
}

}  // namespace

namespace {

// The interface-mode word (the relocation-tag word) picks the second display record's rotation.
TEST_F(Hwl6Blits, ABlitCarriesTheRotationOfTheInterfacesDisplayRecord) {
  Surf src(32, 32, DDSCAPS_OFFSCREENPLAIN), dst(32, 32, DDSCAPS_OFFSCREENPLAIN);
  // The two records hold different values, so the number in the copy shows which one was read.
  device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD] = 3;
  device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD] = 1;  // the second interface's record
  for (ULONG mode : {0u, 1u}) {
    tail()->ulHighPartRelocs = mode;
    rec().copies.clear();
    DdRectRequest q = CopyRequestOf(dst.s(), RECTL{0, 0, 32, 32}, src.s(), RECTL{0, 0, 32, 32});
    ASSERT_EQ(dHwl6Blt(device.get(), &q), S_OK);
    ASSERT_EQ(rec().copies.size(), 1u);
    EXPECT_EQ(rec().copies[0].RotationOrSwizzle, mode ? 1u : 3u) << mode;
  }
  tail()->ulHighPartRelocs = 0;
}

// A split-frame destination keeps its split-copy mark only for copies the library cuts per GPU.
TEST_F(Hwl6Blits, ASplitDestinationKeepsItsMarkOnlyForCutCopies) {
  Surf src(64, 64, DDSCAPS_OFFSCREENPLAIN), dst(64, 64, DDSCAPS_OFFSCREENPLAIN);
  struct Case {
    RECTL rect;
    ULONG flags2, reqFlags, splitBlts;
    bool kept;
  } cases[] = {
      {{0, 0, 64, 64}, 0x6, 0, 1, false},               // whole surface, nothing asks for a cut
      {{0, 0, 32, 64}, 0x6, 0, 1, true},                // part of it
      {{0, 0, 32, 64}, 0x6, 0, 0, false},               // no split blits
      {{0, 0, 64, 64}, 0x46, 0, 1, true},               // the surface's own split copies
      {{0, 0, 64, 64}, 0x6, RECT_PRESENT, 1, true},     // a presentation
      {{0, 0, 32, 64}, 0x4, 0, 1, true},                // not a split surface: untouched
  };
  for (const Case& c : cases) {
    // The flags are written afresh for each case, because an earlier blit may have removed the
    // mark. Bit 0x2 makes the surface a split one, 0x4 is the mark under test, and 0x40 asks for
    // the surface's own split copies.
    dst.s()->ulSurfFlags2 = c.flags2;
    word(SET_GemelSFRSplitBlts) = c.splitBlts;
    DdRectRequest q = CopyRequestOf(dst.s(), c.rect, src.s(), RECTL{0, 0, c.rect.right, c.rect.bottom});
    q.ulFlags |= c.reqFlags;
    ASSERT_EQ(dHwl6Blt(device.get(), &q), S_OK);
    EXPECT_EQ((dst.s()->ulSurfFlags2 & 4) != 0, c.kept) << c.flags2 << " " << c.rect.right << " " << c.reqFlags;
  }
}

// The library reads a request's multi-GPU block at its pattern words.
TEST_F(Hwl6Blits, ASplitFrameFillCarriesTheMultiGpuBlock) {
  Surf s(1280, 1024, DDSCAPS_OFFSCREENPLAIN);
  s.Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
  Lay(s, 1);
  // Two rectangles, one per GPU: rows 0 to 511 and rows 512 to 1023, each 1280 wide. All eight
  // numbers must reach the library unchanged and in this order.
  const ULONG split[8] = {0, 0, 1280, 512, 0, 512, 1280, 1024};
  std::memcpy(s.s()->aulMgpuSplit, split, sizeof(split));
  s.s()->ulSurfFlags2 |= 0x2;
  word(SET_GemelSFRSplitBlts) = 1;
  device->ulGpuCount = 2, device->ulGpusPerFrame = 2, device->ulMgpuMode = 2;
  DdFillRequest fill = FillRequestOf(s.s(), 0x11223344, nullptr);
  ASSERT_EQ(dHwl6ColorFill(device.get(), &fill), S_OK);
  // The device goes back to one GPU before the recorded fill is examined, so a failed ASSERT
  // below, which returns at once, still leaves tear-down a single-GPU device.
  device->ulGpuCount = 1, device->ulGpusPerFrame = 0, device->ulMgpuMode = 0;
  ASSERT_EQ(rec().fills.size(), 1u);
  const BltFillDesc& f = rec().fills[0];
  EXPECT_EQ(f.PatternCount, 2u) << "GPUs per frame";
  EXPECT_EQ(f.Pattern.PatternMode, 1u) << "split";
  EXPECT_EQ(std::vector<ULONG>(f.Pattern.PatternData, f.Pattern.PatternData + 8),
            std::vector<ULONG>(split, split + 8));
}

// The memory side of a read-back that is laid out otherwise than the source's format needs is read as
// linear for that copy alone.
TEST_F(Hwl6Blits, AReadbackReadsAMismatchedMemorySideAsLinearForTheCopyOnly) {
  Surf src(64, 64, DDSCAPS_OFFSCREENPLAIN), mem(64, 64, DDSCAPS_SYSTEMMEMORY);
  for (Surf* s : {&src, &mem}) {
    s->Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
    s->w()->ulTexFormat = 26;
    Lay(*s, 1);
  }
  const ULONG laid = mem.w()->ulLibTileMode;
  ASSERT_NE(laid, 0u);
  // With both settings off, the read-back is a single GPU copy that touches the memory surface
  // directly, as the count of one below confirms.
  word(SET_OptimizeVSBlt) = 0, word(SET_TwoStepVSBlt) = 0;
  for (ULONG width : {64u, 128u}) {
    DdReadbackRequest r{};
    r.pSrc = src.s();
    r.pDst = mem.s();
    r.ulWidth = r.ulHeight = 16;
    r.ulDstWidthPixels = width, r.ulDstHeight = 64;
    rec().copies.clear();
    ASSERT_EQ(dHwl6ReadbackToSysMem(device.get(), &r), S_OK);
    ASSERT_EQ(rec().copies.size(), 1u);
    // The memory surface was laid out 64 pixels wide, so a width of 64 matches it and 128 does
    // not. Only the mismatch sets flag 0x200, and the surface's own tile mode must read as before
    // in both rounds.
    EXPECT_EQ((rec().copies[0].Flags & 0x200) != 0, width == 128) << width;
    EXPECT_EQ(mem.w()->ulLibTileMode, laid);
  }
}

// The engine-sync block goes with the second command buffer: enable makes it (its initial words by
// end-of-pipe writes, 1 at offset 16) and switches the DMA path on; disable frees it and switches it off.
TEST_F(Hwl6Blits, TheEngineSyncBlockComesWithTheSecondCommandBuffer) {
  Hwl6Private* priv = pHwl6Private(device.get());
  EXPECT_EQ(priv->bEngineSyncValid, 0u);  // the fixture's device has no second buffer
  EXPECT_EQ(device->ulDmaAvailable, 0u);
  device->CmdBufs.bSecondCmdBuf = 1;
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  vHwl6InitSyncBlock(device.get(), priv);
  ASSERT_EQ(priv->bEngineSyncValid, 1u);
  EXPECT_EQ(device->ulDmaAvailable, 1u);
  const AllocRecord& a = priv->EngineSyncAlloc;
  ASSERT_NE(a.pvDriver, nullptr);
  EXPECT_EQ(a.ullGpuAddr % 16, 0u);
  // Six packets of six dwords were just written, so the first begins 36 dwords before the write
  // position. Any further write to the buffer after the init call would shift this.
  const ULONG* p = cb->pulCur - 36;
  const ULONG offsets[6] = {0, 4, 16, 20, 32, 36}, values[6] = {0, 0, 1, 0, 0, 0};
  for (ULONG i = 0; i < 6; ++i, p += 6) {
    // The opcode sits in bits 8 to 15 of the packet header. Dword 2 is the low address and dword 4
    // the value written there.
    EXPECT_EQ(p[0] >> 8 & 0xFF, PKT3_EVENT_WRITE_EOP) << i;
    EXPECT_EQ(p[2], static_cast<ULONG>(a.ullGpuAddr) + offsets[i]) << i;
    EXPECT_EQ(p[4], values[i]) << i;
  }
  vCmdBufSubmit(cb);  // the writes reach the block before it goes
  vHwl6FreeSyncBlock(device.get(), priv);
  EXPECT_EQ(priv->bEngineSyncValid, 0u);
  EXPECT_EQ(device->ulDmaAvailable, 0u);
  EXPECT_EQ(priv->EngineSyncAlloc.pvDriver, nullptr);
  device->CmdBufs.bSecondCmdBuf = 0;
}

// A read-back the DMA engine can take goes through the staging surface and then to the engine (mode
// 13); the process's profile without "DRMDMABlt", or a rectangle the engine cannot take, makes it one
// GPU copy straight into memory.
TEST_F(Hwl6Blits, ReadbacksTheDmaEngineCannotTakeAreDemotedToOneGpuCopy) {
  UseSurfacePools();
  // This chip, revision and heap base, with a 100 by 100 rectangle, are the combination for which
  // the mode test expects 13. The DMA engine must also be marked available.
  device->ulChipFamily = 81, device->ulChipRevision = 5;
  device->ullHeapBase[1] = 0x40000000;
  device->ulDmaAvailable = 1;
  word(SET_OptimizeVSBlt) = 1;
  Surf src(100, 100, DDSCAPS_OFFSCREENPLAIN), mem(100, 100, DDSCAPS_SYSTEMMEMORY);
  for (Surf* s : {&src, &mem}) {
    s->Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000);
    Lay(*s, 1);
  }
  AppProfile profile{};
  // The profile carries the id of the calling process, so that it counts as belonging to the
  // process that makes the read-back.
  profile.ulProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()));
  profile.bDmaBlt = 1;
  device->pAppProfile = &profile;
  struct Case {
    const char* what;
    ULONG dmaBlt, width;
    size_t copies, transfers;
    bool viaStaging;
  } cases[] = {
      {"whole surface", 1, 100, 1, 2, true},  // a transfer and the one-pixel one back
      {"profile without DMA", 0, 100, 1, 0, false},
      {"part of the surface", 1, 99, 1, 0, false},
  };
  for (const Case& c : cases) {
    profile.bDmaBlt = c.dmaBlt;
    rec().copies.clear(), rec().transfers.clear();
    DdReadbackRequest r{};
    r.pSrc = src.s();
    r.pDst = mem.s();
    r.ulWidth = c.width, r.ulHeight = 100;
    r.ulDstWidthPixels = 100, r.ulDstHeight = 100;
    ASSERT_EQ(dHwl6ReadbackToSysMem(device.get(), &r), S_OK) << c.what;
    ASSERT_EQ(rec().copies.size(), c.copies) << c.what;
    EXPECT_EQ(rec().transfers.size(), c.transfers) << c.what;
    SurfRecord* staging = pHwl6Private(device.get())->pStagingSurf;
    const void* copiedTo = rec().copies[0].Dst.Allocation;
    // The copy's target tells the paths apart: the memory surface itself when demoted, or the
    // staging surface, which the first transfer then reads.
    EXPECT_EQ(copiedTo == &mem.s()->Alloc, !c.viaStaging) << c.what;
    if (c.viaStaging) {
      ASSERT_NE(staging, nullptr);
      EXPECT_EQ(copiedTo, &staging->Alloc);
      EXPECT_EQ(rec().transfers[0].Src.Allocation, &staging->Alloc);
      EXPECT_EQ(rec().transfers[0].Dst.Allocation, &mem.s()->Alloc);
    }
  }
  // The settings' two-step form with the DMA engine for both steps: no GPU copy at all.
  profile.bDmaBlt = 1;
  word(SET_OptimizeVSBlt) = 0;
  word(SET_UseDrmDmaVSBlt) = word(SET_TwoStepVSBlt) = word(SET_UseDrmDmaVVBlt) = 1;
  rec().copies.clear(), rec().transfers.clear();
  DdReadbackRequest r{};
  r.pSrc = src.s(), r.pDst = mem.s();
  r.ulWidth = r.ulHeight = r.ulDstWidthPixels = r.ulDstHeight = 100;
  ASSERT_EQ(dHwl6ReadbackToSysMem(device.get(), &r), S_OK);
  EXPECT_TRUE(rec().copies.empty());
  // Each of the two steps issues a pair of transfers. Entries 0 and 2 are the ones that move the
  // picture, from source to staging and from staging to memory.
  ASSERT_EQ(rec().transfers.size(), 4u);
  const void* staging = &pHwl6Private(device.get())->pStagingSurf->Alloc;
  EXPECT_EQ(rec().transfers[0].Src.Allocation, &src.s()->Alloc);
  EXPECT_EQ(rec().transfers[0].Dst.Allocation, staging);
  EXPECT_EQ(rec().transfers[2].Src.Allocation, staging);
  EXPECT_EQ(rec().transfers[2].Dst.Allocation, &mem.s()->Alloc);
  // The profile is a local of this test, so the device must drop its pointer before the local goes
  // out of scope.
  device->pAppProfile = nullptr;
  // Slot 3 releases a staging surface still held.
  const auto* pool = static_cast<const ObjPool*>(device->pSurfPool);
  // The count is taken just before the disable call. One fewer afterwards means that exactly one
  // pooled object, the staging surface, went back.
  const ULONG held = pool->ulCount;
  dHwl6Disable(device.get());
  EXPECT_EQ(pool->ulCount + 1, held);
}

}  // namespace
