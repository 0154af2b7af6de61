// The family-8 blit descriptor: block sizes and the TC work-around, slices, samples, metadata,
// the stencil plane, GPU validity and the relocated-offset form.
#include "hwl8_surface_fixture.h"

namespace {
using namespace hwl8test;

// Checks how a surface record, the chip codes and the settings turn into the descriptor handed to
// the blit library. A test shapes a Surf and the device, calls Fill and compares single fields;
// since the descriptor is a snapshot, Fill has to run again after each change to its inputs. The
// relocated-offset form is a second pass over a descriptor already filled. The last test needs no
// descriptor and scales a rectangle directly. Tests that switch device-wide modes put them back
// before they end.
class Hwl8BltDesc : public Hwl8Surfaces {
 protected:
  BltSurfaceDesc Fill(Surf& s, ULONG offsetLow = 0, ULONG offsetHigh = 0) {
    BltSurfaceDesc d;
    std::memset(&d, 0xCD, sizeof(d));  // every word the filler leaves must come back 0
    vHwl8FillBltSurfaceDesc(&d, device.get(), s.s(), offsetLow, offsetHigh);
    return d;
  }
  void Chip(ULONG chip, ULONG rev) { device->ulChipFamily = chip, device->ulChipRevision = rev; }
};

// A 6-pixel side tells the two roundings apart: (6 + 3) >> 2 is 2 blocks, 6 >> 2 is 1.
TEST_F(Hwl8BltDesc, BlockSizesRoundUpUnlessTheChipIsExemptFromTheTcWorkaround) {
  struct Row {
    ULONG chip, rev, tcBit, topFlags, want;
  } rows[] = {
      {100, 30, 0, 0, 2},         // rounded up: (6 + 3) >> 2
      {91, 20, 0, 0, 1},          // exempt chip, work-around off: rounded down
      {91, 20, 1, 0, 2},          // the work-around applies: the common rounding stays
      {91, 20, 1, 1u << 24, 1},   // the chain top opts out of the work-around
      {100, 20, 0, 0, 2},         // chip 100 is never exempt
      {91, 30, 0, 0, 2},          // revision outside 1 and 20
  };
  for (const Row& r : rows) {
    Chip(r.chip, r.rev);
    tail()->ulTCworkarounds = r.tcBit;
    Surf s(6, 6, DDSCAPS_TEXTURE, 0, 4);
    s.Fourcc(Fcc("DXT1"));
    s.s()->ulSurfFlags = r.topFlags;
    s.s()->ulPitchPixels = 64;
    const BltSurfaceDesc d = Fill(s);
    EXPECT_EQ(d.Width, r.want) << r.chip << "/" << r.rev << " tc " << r.tcBit;
    EXPECT_EQ(d.Height, r.want);
    EXPECT_EQ(d.Pitch, 8u);  // DXT1: pitch >> 3
    // Tested apart from the size, because a result of 2 does not imply the work-around: chip 100
    // rounds up with the setting off.
    EXPECT_EQ(bHwl8TcWorkaroundApplies(device.get(), s.s()), r.tcBit && !r.topFlags);
  }
}

// NV12 stores a half-height chroma plane below the luma rows, so 1536 rows are 1024 + 512 and the
// descriptor gets the luma height, 1536 * 2 / 3.
TEST_F(Hwl8BltDesc, PlanarVideoCarriesTwoThirdsOfItsRows) {
  Surf s(1024, 1024, DDSCAPS_OFFSCREENPLAIN, 0, 8);
  s.Fourcc(Fcc("NV12"));
  s.s()->ulRows = 1536;
  EXPECT_EQ(Fill(s).PaddedHeight, 1024u);
}

// The index is the 64-bit byte offset divided by the slice size, here 0x30000 / 0x10000 = 3. The
// flat surface has the same slice size but lacks the volume caps bit, so its offset is ignored.
TEST_F(Hwl8BltDesc, VolumeOffsetsBecomeSliceIndexes) {
  Surf vol(64, 64, DDSCAPS_TEXTURE);
  vol.s()->ulCaps2 = 0x200000;
  vol.s()->ulSliceWord = 0x10000;
  EXPECT_EQ(Fill(vol, 0x30000).SliceIndex, 3u);
  EXPECT_EQ(Fill(vol, 0, 1).SliceIndex, 0x10000u);  // the high word counts: 2^32 / 2^16
  vol.s()->ulSliceWord = 0;
  EXPECT_EQ(Fill(vol, 0x30000).SliceIndex, 0u);  // no slice size, no slice
  Surf flat(64, 64, DDSCAPS_TEXTURE);
  flat.s()->ulSliceWord = 0x10000;
  const BltSurfaceDesc d = Fill(flat, 0x30000);
  EXPECT_EQ(d.SliceIndex, 0u);
  EXPECT_EQ(d.GpuAddress.Value(), flat.s()->ullSurfGpuAddr);  // the offset never moves the address
}

TEST_F(Hwl8BltDesc, TileWordFieldsAndTheirReplacements) {
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  // Each field holds a different value, so a swapped pair would show up in the comparison below.
  s.s()->ulTileParams = 0x5 | 0x2 << 3 | 0x3 << 6 | 0x1 << 9 | 0x4 << 12 | 0x6 << 16;
  s.w()->ulAddrMode = 4;
  s.w()->ulHwFormat = 0x1A;
  BltSurfaceDesc d = Fill(s);
  // Entry 0 comes from bit 12, then 16, 0, 3 and 6; entry 5 has no source in this word and stays
  // 0, and entry 6 comes from bit 9.
  const uint32_t want[7] = {4, 6, 5, 2, 3, 0, 1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(d.TilingParams[i], want[i]) << i;
  EXPECT_EQ(d.Format, 0x1Au);
  EXPECT_EQ(d.TileMode, ULONG{Hwl8ArrayModeTable[4][0]});
  s.w()->ulFormatMarks = HWL8_MARK_STENCIL_SPLIT;
  s.w()->ulStencilInfo = 0x2 << 8;
  s.s()->ulSurfFlags = HWL8_SURF_FMASK;
  s.hw.ulFmaskTileWord = 0x7 << 6;
  d = Fill(s);
  // The stencil split, from bit 8 of the stencil word, replaces the 6 taken from the tile word;
  // the FMASK tile word supplies entry 5.
  EXPECT_EQ(d.TilingParams[1], 2u);
  EXPECT_EQ(d.TilingParams[5], 7u);
}

// Revision 50 looks positions up by sample count, with a second pattern when super-sampling;
// revisions 10 and 85 go through the per-pixel types chosen by count and quality level. The sample
// count is reported even where the code is 0.
TEST_F(Hwl8BltDesc, SampleCodesAndPositionsFollowTheChipForm) {
  struct Row {
    ULONG chip, rev, samples, quality, super, code;
    const BltPoint *first, *second;
  } rows[] = {
      {100, 50, 4, 0, 0, 6, pHwl8SamplePositions(0, 4, 0), nullptr},
      {100, 50, 8, 0, 0, 8, pHwl8SamplePositions(0, 8, 0), nullptr},
      {100, 50, 2, 0, 1, 6, pHwl8SamplePositions(1, 2, 0), pHwl8SamplePositions(1, 2, 1)},
      {100, 10, 2, 0, 1, 0, nullptr, nullptr},                            // per-pixel super-sampling
      {100, 10, 4, 1, 0, 8, pHwl8PixelSamplePositions(3), nullptr},       // level 1: type 3
      {100, 85, 2, 0, 0, 4, pHwl8PixelSamplePositions(1), nullptr},       // level 0: type 1
      {100, 10, 8, 2, 0, 0, nullptr, nullptr},                            // the table's (0, 0, 0) entry
  };
  for (const Row& r : rows) {
    Chip(r.chip, r.rev);
    Surf s(64, 64, DDSCAPS_3DDEVICE);
    s.s()->ulSampleCount = r.samples;
    s.s()->ulSampleQuality = r.quality;
    s.s()->ulSurfFlags2 = r.super ? 1u << 4 : 0;
    const BltSurfaceDesc d = Fill(s);
    EXPECT_EQ(d.SampleCount, r.samples);
    EXPECT_EQ(d.SampleCode, r.code) << r.chip << "/" << r.rev << " x" << r.samples;
    // Compares addresses, not coordinates: the descriptor must point into the same tables the
    // lookup functions return.
    EXPECT_EQ(d.SamplePattern[0], r.first);
    EXPECT_EQ(d.SamplePattern[1], r.second);
  }
  EXPECT_EQ(pHwl8SamplePositions(0, 8, 0)[5].x, -8);
  EXPECT_EQ(pHwl8SamplePositions(1, 8, 1)[0].x, 3);
  EXPECT_EQ(pHwl8SamplePositions(0, 3, 0), nullptr);
  // A second pattern exists only for the super-sampled form, as in (1, 8, 1) above; asking for one
  // here gives null.
  EXPECT_EQ(pHwl8SamplePositions(0, 4, 1), nullptr);
}

TEST_F(Hwl8BltDesc, AMultisampledTargetCarriesBothMetadataBuffersAndItsClearWords) {
  Chip(100, 50);
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  s.s()->ulSampleCount = 4;
  s.s()->ulSurfFlags = HWL8_SURF_METADATA | HWL8_SURF_FMASK;
  s.s()->ulTileWord = 0x300;
  s.hw.Meta.Color.Cmask.ullGpuAddr = 0x1'0000'4000ull;
  s.hw.Fmask.ullGpuAddr = 0x8000;
  // All-ones inputs expose the field widths: 14 bits survive as MetaPitch 0x3FFF and 22 bits as
  // Meta2Size 0x3FFFFF.
  s.w()->ulCmaskSlice = 0xFFFFF;
  s.w()->ulFmaskSlice = 0xFFFFFFF;
  for (ULONG k = 0; k < 4; ++k) s.w()->aulLastClear[k] = 10 + k;
  BltSurfaceDesc d = Fill(s);
  EXPECT_TRUE(d.Flags & BLT_DESC_BOTH_META);
  EXPECT_EQ(d.MetaAllocation, &s.hw.Meta.Color.Cmask);
  EXPECT_EQ(d.MetaAddress.Value(), 0x1'0000'4000ull);
  EXPECT_EQ(d.MetaPitch, 0x3FFFu);
  EXPECT_EQ(d.Meta2Allocation, &s.hw.Fmask);
  EXPECT_EQ(d.Meta2Address.Value(), 0x8000u);
  EXPECT_EQ(d.Meta2TileSwizzle, 0x300u);
  EXPECT_EQ(d.Meta2Size, 0x3FFFFFu);
  EXPECT_EQ(d.ClearValue[3], 13u);
  EXPECT_EQ(d.MetaBlockWidth, 0u);
  // The FMASK address is still in the record; clearing the flag alone must keep it out of the
  // descriptor.
  s.s()->ulSurfFlags = HWL8_SURF_METADATA;  // CMASK alone
  d = Fill(s);
  EXPECT_FALSE(d.Flags & BLT_DESC_BOTH_META);
  EXPECT_EQ(d.Meta2Allocation, nullptr);
}

TEST_F(Hwl8BltDesc, DepthMetadataAndTheStencilPlane) {
  Surf s(64, 64, DDSCAPS_ZBUFFER, 0, 32);
  s.s()->ulSurfFlags = HWL8_SURF_METADATA;
  s.s()->ullSurfGpuAddr = 0xFFFF'F000ull;
  s.s()->ulTileWord = 0x11;
  s.w()->ulAddrMode = 4;
  s.w()->ulHtileSurface = 0x4;
  s.w()->ulDepthInfo = 1u << 31;
  s.w()->aulLastClear[0] = 0x80;                 // stencil
  s.w()->aulLastClear[1] = 0x3F800000;           // depth 1.0
  s.hw.Meta.Htile.ullGpuAddr = 0x20000;
  BltSurfaceDesc d = Fill(s);
  EXPECT_EQ(d.MetaFlags, 3u);
  EXPECT_EQ(d.MetaAllocation, &s.hw.Meta.Htile);
  EXPECT_EQ(d.MetaAddress.Value(), 0x20000u);
  EXPECT_EQ(d.MetaTileSwizzle, 0x11u);
  EXPECT_EQ(d.MetaBlockWidth, 8u);
  EXPECT_EQ(d.MetaBlockHeight, 8u);
  // The record keeps stencil before depth and the descriptor wants depth first, so the two words
  // swap; colour clear words keep their order.
  EXPECT_EQ(d.ClearValue[0], 0x3F800000u);
  EXPECT_EQ(d.ClearValue[1], 0x80u);
  EXPECT_EQ(d.IsDepth, 1u);  // a tiled depth surface takes the non-display order
  EXPECT_EQ(d.AuxAllocation, nullptr);
  EXPECT_EQ(d.AuxAddress.Value(), 0u);
  EXPECT_EQ(d.AuxTileSwizzle, 0u);
  EXPECT_FALSE(d.Flags & (1u << 4));

  // Until now the stencil offset was 0, which means no separate plane and empty Aux fields. The
  // plane lives in the surface's own allocation: 0xFFFFF000 + 0x2000 = 0x100001000.
  s.w()->ulStencilOffset = 0x2000;
  s.w()->ulStencilSwizzle = 0x22;
  tail()->ulHiSEnabled = 1;
  d = Fill(s);
  EXPECT_EQ(d.AuxAllocation, &s.s()->Alloc);
  EXPECT_EQ(d.AuxAddress.Value(), 0x1'0000'1000ull);  // the add carries into the high word
  EXPECT_EQ(d.AuxTileSwizzle, 0x22u);
  EXPECT_TRUE(d.Flags & (1u << 4));
}

TEST_F(Hwl8BltDesc, ValidityFollowsTheFrameModeAndTheMaskStack) {
  Surf s(64, 64, DDSCAPS_3DDEVICE);
  s.s()->ulSurfFlags = 1u << 23;
  // Outside the alternate-frame mode the surface flag decides alone and the per-GPU valid mask is
  // not consulted.
  EXPECT_TRUE(Fill(s).Flags & BLT_DESC_COLOR_META);
  device->ulAfrMode = 1;
  s.s()->ulMgpuValid = 0x2;
  EXPECT_FALSE(Fill(s).Flags & BLT_DESC_COLOR_META);  // the stack's top is GPU 0
  // The argument is a GPU mask, so 2 means GPU 1, the one GPU whose bit is set in ulMgpuValid.
  vMgpuStackReset(device.get(), 2);
  EXPECT_TRUE(Fill(s).Flags & BLT_DESC_COLOR_META);
  device->MaskStack.lDepth = -1;  // an empty stack counts as GPU 0
  EXPECT_FALSE(Fill(s).Flags & BLT_DESC_COLOR_META);
  // Also repairs the depth forced to -1 above.
  vMgpuStackReset(device.get(), 1);
  device->ulAfrMode = 0;
}

TEST_F(Hwl8BltDesc, RelocatedPathsTakeAllocationOffsets) {
  Surf s(64, 64, DDSCAPS_ZBUFFER | 0x200);
  s.s()->ullSurfGpuAddr = 0x1'2345'0000ull;
  s.s()->ulAllocOffset = 0x400;
  s.w()->ulStencilOffset = 0x2000;
  s.w()->ulAddrMode = 4;
  BltSurfaceDesc d = Fill(s);
  // Runs after Fill because it overwrites the addresses Fill computed.
  vHwl8UseAllocOffsets(&d, s.s(), device.get());
  EXPECT_EQ(d.GpuAddress.Value(), 0x400u);
  // The stencil offset stands by itself: the surface's 0x400 is not added to it.
  EXPECT_EQ(d.AuxAddress.Value(), 0x2000u);
  EXPECT_EQ(d.TileMode, 1u);
  device->Ks.bEmuActive = 1;
  d = Fill(s);
  vHwl8UseAllocOffsets(&d, s.s(), device.get());
  EXPECT_EQ(d.TileMode, ULONG{Hwl8ArrayModeTable[4][0]});  // emulation keeps the array mode
  device->Ks.bEmuActive = 0;
}

// The count is (width + shift) >> 2, so the shift is an amount added before dividing: 6 + 3 gives
// 2, while 7 + 0 gives 1. Both the 0x4 mark and a block-compressed format are needed, otherwise
// the size stays in pixels.
TEST_F(Hwl8BltDesc, BlockRectanglesBecomeBlockCounts) {
  struct Row {
    ULONG marks, format, shift;
    LONG width, want;
  } rows[] = {
      {0x4, FOURCC_DXT5, 0, 16, 4}, {0x4, FOURCC_DXT5, 3, 6, 2}, {0x4, FOURCC_DXT5, 0, 7, 1},
      {0x4, FOURCC_DXT5, 0, 8, 2},  {0x0, FOURCC_DXT5, 0, 16, 16}, {0x4, 21, 0, 16, 16},
  };
  for (const Row& r : rows) {
    Surf s(64, 64, DDSCAPS_TEXTURE, r.format);
    s.w()->ulFormatMarks = r.marks;
    RECTL rect{4, 8, 4 + r.width, 8 + r.width};
    vHwl8ScaleBlockRect(s.s(), r.shift, &rect);
    EXPECT_EQ(rect.right - rect.left, r.want) << r.width << "+" << r.shift;
    EXPECT_EQ(rect.bottom - rect.top, r.want);
    // Only the extent is scaled; the origin stays where it was and the far edges move.
    EXPECT_EQ(rect.left, 4);
  }
}

}  // namespace
