// Format codes and pixel formats: the mapping both ways, the format questions, the depth FourCCs.
#include "d3d_fixture.h"
#include "d3d_private.h"

namespace d3dtest {
namespace {

DDPIXELFORMAT Pf(ULONG flags, ULONG bits, ULONG r, ULONG g, ULONG b, ULONG a = 0, ULONG fourcc = 0) {
  return {32, flags, fourcc, bits, r, g, b, a};
}

TEST(D3dFormats, PixelFormatToCode) {
  struct Case {
    DDPIXELFORMAT pf;
    ULONG code;
  } cases[] = {
      {Pf(0x40, 32, 0x3FC00000, 0xFF000, 0x3FC), 35},  // 10-bit colour in a 32-bit RGB record
      {Pf(0x41, 32, 0x3FF00000, 0, 0), 35},
      {Pf(0x41, 32, 0xFF0000, 0xFF00, 0xFF, 0xFF000000), 21},
      {Pf(0x40, 32, 0xFF0000, 0xFF00, 0xFF), 22},
      {Pf(0x40, 16, 0xF800, 0x7E0, 0x1F), 23},
      {Pf(0x40, 16, 0x7C00, 0x3E0, 0x1F), 24},
      {Pf(0x41, 16, 0xE0, 0x1C, 0x3, 0xFF00), 29},
      {Pf(0x40, 16, 0, 0x123, 0), 0},  // no row for that green mask
      {Pf(0x60, 8, 0, 0, 0), 41},
      {Pf(0x20001, 16, 0xFF, 0, 0, 0xFF00), 51},
      {Pf(0xC0000, 32, 0xFF, 0xFF00, 0xFF0000), 62},
      {Pf(0x400, 16, 0, 0xFFFF, 0), 80},
      {Pf(0x4400, 16, 1, 0x7FFF, 0x8000), 72},
      {Pf(0x4400, 32, 8, 0xFFFFFF, 0xFF000000), 74},
      {Pf(0x4400, 32, 4, 0xFFFFFF00, 0xF), 79},
      {Pf(0x400, 32, 0, 0xFFFFFF00, 0), 77},
      {Pf(0x4, 0, 0, 0, 0, 0, FOURCC_DXT3), FOURCC_DXT3},
      {Pf(0x10, 32, 0, 0, 0), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ulPixelFormatToD3dFormat(&c.pf), c.code) << c.code;
}

// Every code the table writes maps back to itself, except 35 (written but unsupported) and the
// lockable D16, which reads back as the plain one.
TEST(D3dFormats, CodeToPixelFormatRoundTrips) {
  for (ULONG code : {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 41, 50, 51, 52, 60, 61, 62, 71, 72, 73, 74, 75, 76, 77,
                     78, 79, 80}) {
    DDPIXELFORMAT pf{};
    ASSERT_TRUE(bD3dFormatToPixelFormat(&pf, code)) << code;
    EXPECT_EQ(pf.dwSize, 32u);
    EXPECT_EQ(ulPixelFormatToD3dFormat(&pf), code) << code;
  }
  DDPIXELFORMAT pf{};
  EXPECT_FALSE(bD3dFormatToPixelFormat(&pf, 35));
  EXPECT_EQ(ulPixelFormatToD3dFormat(&pf), 35u);
  EXPECT_EQ(pf.dwRBitMask, 0x3FC00000u);
  ASSERT_TRUE(bD3dFormatToPixelFormat(&pf, 70));
  EXPECT_EQ(ulPixelFormatToD3dFormat(&pf), 80u);

  DDPIXELFORMAT depth{};
  depth.dwRGBAlphaBitMask = 0x1234;  // depth formats leave the alpha word alone
  ASSERT_TRUE(bD3dFormatToPixelFormat(&depth, 75));
  EXPECT_EQ(depth.dwRGBAlphaBitMask, 0x1234u);
  DDPIXELFORMAT kept = Pf(0x40, 32, 1, 2, 3);
  EXPECT_FALSE(bD3dFormatToPixelFormat(&kept, 40));
  EXPECT_EQ(kept.dwRBitMask, 1u);
  EXPECT_TRUE(bD3dFormatToPixelFormat(&kept, FOURCC_DXT5));
  EXPECT_EQ(kept.dwFlags, 0x4u);
  EXPECT_FALSE(bD3dFormatToPixelFormat(&kept, 999));
  EXPECT_EQ(kept.dwFourCC, 999u);
}

TEST(D3dFormats, AlphaAndChannels) {
  const DDPIXELFORMAT dxt3 = Pf(0x4, 0, 0, 0, 0, 0, FOURCC_DXT3);
  const DDPIXELFORMAT palette = Pf(0x60, 8, 0, 0, 0);
  const DDPIXELFORMAT float16 = Pf(0, 64, 0, 0, 0, 0, 113);
  const DDPIXELFORMAT dxtNoFlag = Pf(0, 0, 0, 0, 0, 0, FOURCC_DXT3);
  EXPECT_TRUE(bFormatHasAlpha(&dxt3));
  EXPECT_FALSE(bFormatHasAlpha(&palette));
  EXPECT_TRUE(bFormatHasAlpha(&float16));
  EXPECT_FALSE(bFormatHasAlpha(&dxtNoFlag));
  struct Case {
    ULONG code, mask;
  } cases[] = {{22, 7}, {28, 8}, {75, 3}, {FOURCC_ZYN2, 3}, {80, 1}, {FOURCC_DF24, 1}, {52, 9}, {21, 15}};
  for (const Case& c : cases) EXPECT_EQ(ulFormatChannelMask(c.code), c.mask) << c.code;
}

TEST_F(D3dFixture, DepthFourccs) {
  device->D3d.CapsTail.ulDepth24Format = 75;
  DDPIXELFORMAT pf{};
  EXPECT_EQ(ulDepthFourccFormat(FOURCC_DF24, device, &pf), 75u);
  EXPECT_EQ(ulPixelFormatToD3dFormat(&pf), 75u);
  Setting(SET_DTexForceDF16) = 1;
  EXPECT_EQ(ulDepthFourccFormat(FOURCC_DF24, device, &pf), 70u);
  EXPECT_EQ(pf.dwGBitMask, 0xFFFFu);
  EXPECT_EQ(ulDepthFourccFormat(FOURCC_INTZ, device, nullptr), 74u);
  EXPECT_EQ(ulDepthFourccFormat(FOURCC_RESZ, device, nullptr), 21u);
  EXPECT_EQ(ulDepthFourccFormat(22, device, nullptr), 22u);

  // 80 becomes a depth format the layer lists for two applications only; a listed format that is
  // not a depth-stencil format does not count.
  script.formats = {LayerFormat(76, HWL_FORMAT_OP_ZSTENCIL, 32, 0x3), LayerFormat(77, HWL_FORMAT_OP_TEXTURE, 32)};
  ASSERT_EQ(HalInit(), S_OK);
  EXPECT_EQ(ulDepthFourccFormat(80, device, nullptr), 80u);
  device->Alloc.ulDetectedAppId = 45;
  DDPIXELFORMAT untouched = Pf(0x40, 32, 5, 5, 5);
  EXPECT_EQ(ulDepthFourccFormat(80, device, &untouched), 76u);
  EXPECT_EQ(untouched.dwGBitMask, 0xFFFFFFu);
  vD3dHalExit(device);
  script.formats = {LayerFormat(76, HWL_FORMAT_OP_TEXTURE, 32)};
  ASSERT_EQ(HalInit(), S_OK);
  untouched = Pf(0x40, 32, 5, 5, 5);
  EXPECT_EQ(ulDepthFourccFormat(80, device, &untouched), 80u);
  EXPECT_EQ(untouched.dwRBitMask, 5u);
}

// A list that cannot grow for the lockable D16 keeps neither of its two entries.
TEST(D3dFormats, LockableD16AppendsBothEntriesOrNeither) {
  HwlD3dFormatList list{};
  list.ulMarker = HWL_D3D_FORMAT_LIST_MARKER;
  list.ulStride = HWL_D3D_FORMAT_ENTRY_BYTES;
  // Fill the list until one free entry is left: the D16 fits, the entry after it needs a larger array.
  ASSERT_EQ(pFormatListAdd(&list, 21, 1, 32, 0, 0), &list);
  while (list.ulCapacity - list.ulEntryCount > 1) ASSERT_EQ(pFormatListAdd(&list, 21, 1, 32, 0, 0), &list);
  const ULONG before = list.ulEntryCount;
  EngTestFailAllocation(0, 0);
  EXPECT_EQ(pFormatListAdd(&list, 70, 0xC1, 16, 0, 0), nullptr);
  EXPECT_TRUE(EngTestAllocationFailureFired());
  EngTestClearAllocationFailure();
  EXPECT_EQ(list.ulEntryCount, before);
  ASSERT_EQ(pFormatListAdd(&list, 70, 0xC1, 16, 0, 0), &list);
  ASSERT_EQ(list.ulEntryCount, before + 2);
  EXPECT_EQ(list.pEntries[before].dwFormat, 80u);
  EXPECT_EQ(list.pEntries[before + 1].dwFormat, 70u);
  EngFreeMem(list.pEntries);
}

}  // namespace
}  // namespace d3dtest
