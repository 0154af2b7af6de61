// Family-8 DirectDraw fills and copies: the request buffer, the raw-copy and DMA tests, the flush
// copy's declines and skip, and a CPU fill that lands in the surface's memory.
#include "core/blt.h"
#include "eng/eng.h"
#include "eng/eng_test.h"
#include "hwl8/blits.h"
#include "mgpu/app.h"
#include "hwl8_surface_fixture.h"

namespace {
using namespace hwl8test;

class Hwl8Blits : public Hwl8Metadata {};

TEST_F(Hwl8Blits, ANestedRequestTakesItsOwnBlockAndLeavesTheScratchBusy) {
  ASSERT_NE(device->pScratchRequest, nullptr);
  Hwl8RequestBuffer outer, inner;
  ASSERT_TRUE(bHwl8TakeRequest(device.get(), sizeof(BltCopyRequest), &outer));
  EXPECT_TRUE(outer.bScratch);
  EXPECT_EQ(device->LibClient.bScratchInUse, 1u);
  ASSERT_TRUE(bHwl8TakeRequest(device.get(), sizeof(BltFillRequest), &inner));
  EXPECT_FALSE(inner.bScratch);
  EXPECT_NE(inner.pv, device->pScratchRequest);
  vHwl8ReleaseRequest(device.get(), &inner);
  EXPECT_EQ(device->LibClient.bScratchInUse, 1u);
  vHwl8ReleaseRequest(device.get(), &outer);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
}

// Read-backs take the DMA engine unless the calling process's profile says "DRMDMABlt" 0; another
// process's profile does not count.
TEST_F(Hwl8Blits, TheProcesssProfileCanRefuseDmaReadbacks) {
  EXPECT_EQ(ulHwl8ProfileDrmDmaBlt(device.get()), 1u) << "no profile";
  AppProfile profile{};
  profile.ulProcessId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(EngGetCurrentProcessId()));
  device->pAppProfile = &profile;
  EXPECT_EQ(ulHwl8ProfileDrmDmaBlt(device.get()), 0u);
  profile.bDmaBlt = 1;
  EXPECT_EQ(ulHwl8ProfileDrmDmaBlt(device.get()), 1u);
  profile.bDmaBlt = 0;
  profile.ulProcessId += 1;
  EXPECT_EQ(ulHwl8ProfileDrmDmaBlt(device.get()), 1u) << "another process's profile";
  device->pAppProfile = nullptr;
}

TEST_F(Hwl8Blits, RawCopiesNeedEqualFormatsNoConversionAndDisplayOrder) {
  struct Row {
    ULONG src, dst, flags, srcOrder, dstOrder;
    BOOL want;
  } rows[] = {
      {7, 7, 0, 0, 0, TRUE},    {7, 8, 0, 0, 0, FALSE},  {7, 7, 1u << 1, 0, 0, FALSE}, {7, 7, 1u << 7, 0, 0, FALSE},
      {7, 7, 1u << 4, 0, 0, TRUE}, {7, 7, 0, 1, 0, FALSE}, {7, 7, 0, 0, 1, FALSE},
  };
  for (const Row& r : rows)
    EXPECT_EQ(bHwl8RawCopyAllowed(r.src, r.dst, r.flags, r.srcOrder, r.dstOrder), r.want) << r.flags;
}

// A DMA copy that gets no request buffer fails with E_FAIL before it syncs the engines or expands
// anything, and does not try the 3D engine instead.
TEST_F(Hwl8Blits, ADmaCopyWithoutARequestBufferFailsWithoutFallingBack) {
  Surf a(8, 5, DDSCAPS_TEXTURE), b(8, 5, DDSCAPS_TEXTURE);
  device->ulDmaAvailable = 1;
  DdRectRequest q{};
  q.rSrc = q.rDst = {0, 0, 8, 5};
  q.ulSrcWidth = q.ulDstWidth = 8, q.ulSrcHeight = q.ulDstHeight = 5;
  q.pSrc = a.s(), q.pDst = b.s();
  ASSERT_TRUE(bHwl8DmaCopyEligible(&q, device.get()));
  CmdBuf* cb = device->CmdBufs.pCmdBufCur;
  const ULONG* at = cb->pulCur;
  device->LibClient.bScratchInUse = 1;
  EngTestFailAllocation(0, 0);
  ULONG usedGpu = 0;
  EXPECT_EQ(dHwl8DmaSurfaceCopy(device.get(), &q, &usedGpu), E_FAIL);
  EngTestClearAllocationFailure();
  device->LibClient.bScratchInUse = 0;
  EXPECT_EQ(usedGpu, 0u);
  EXPECT_EQ(cb->pulCur, at) << "no engine sync written";
  device->ulDmaAvailable = 0;
}

// A two-step read-back's staging surface takes the pixel format of the request's format code: the
// first copy already converts to the memory side's format.
TEST_F(Hwl8Blits, TheStagingSurfaceTakesTheRequestsFormat) {
  SurfRecord* video = Target(16, 16, DDSCAPS_OFFSCREENPLAIN);
  SurfRecord* mem = Target(16, 16, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_TRUE(video && mem);
  ASSERT_EQ(video->ulFormatCode, 21u);
  word(SET_UseDrmDmaVSBlt) = 0;
  word(SET_TwoStepVSBlt) = 1;
  word(SET_UseDrmDmaVVBlt) = 0;
  DdReadbackRequest r{};
  r.pSrc = video, r.pDst = mem;
  r.ulWidth = r.ulHeight = r.ulDstWidthPixels = r.ulDstHeight = 16;
  r.ulD3dFormat = 22;
  EXPECT_EQ(dHwl8ReadbackToSysMem(device.get(), &r), S_OK);
  const SurfRecord* staging = pHwl8Private(device.get())->pStagingSurf;
  ASSERT_NE(staging, nullptr);
  EXPECT_EQ(staging->ulFormatCode, 22u);
  EXPECT_EQ(staging->ulWidth, 16u);
  word(SET_TwoStepVSBlt) = 0;
}

TEST_F(Hwl8Blits, OnlyWholeLargerPlainCopiesGoToTheDmaEngine) {
  Surf a(8, 5, DDSCAPS_TEXTURE), b(8, 5, DDSCAPS_TEXTURE);
  struct Row {
    ULONG dma, w, h, srcFormat, dstCaps2;
    LONG right;
    BOOL want;
  } rows[] = {
      {1, 8, 5, 21, 0, 8, TRUE},      {1, 8, 4, 21, 0, 8, FALSE},  // 32 pixels stay on the 3D engine
      {0, 8, 5, 21, 0, 8, FALSE},     {1, 8, 5, 23, 0, 8, FALSE},  // no sync block; not 32-bit ARGB
      {1, 8, 5, 22, 0x200, 8, FALSE}, {1, 8, 5, 21, 0, 7, FALSE},  // a cube map; a part of the source
  };
  for (const Row& r : rows) {
    device->ulDmaAvailable = r.dma;
    a.s()->ulFormatCode = r.srcFormat;
    b.s()->ulCaps2 = r.dstCaps2;
    DdRectRequest q{};
    q.rSrc = {0, 0, r.right, static_cast<LONG>(r.h)};
    q.rDst = {0, 0, static_cast<LONG>(r.w), static_cast<LONG>(r.h)};
    q.ulSrcWidth = q.ulDstWidth = r.w, q.ulSrcHeight = q.ulDstHeight = r.h;
    q.pSrc = a.s(), q.pDst = b.s();
    EXPECT_EQ(bHwl8DmaCopyEligible(&q, device.get()), r.want) << r.w << "x" << r.h << " fmt " << r.srcFormat;
  }
  device->ulDmaAvailable = 0;
}

TEST_F(Hwl8Blits, TheFlushCopyDeclinesWithoutItsFlagAndSkipsUnalignedMemoryWhenAsked) {
  SurfRecord* dst = Target(64, 64, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_NE(dst, nullptr);
  AllocRecord block{};
  block.ullGpuAddr = 0x10040;  // not a multiple of 256: linear, general
  DdFlushCopyRequest f{};
  f.pDst = dst;
  f.pAlloc = &block;
  EXPECT_EQ(dHwl8CopyToSurface(device.get(), &f), MakeDdHresult(0x28));
  f.ulOne = 1;
  dst->ulCaps |= 0x20000;
  EXPECT_EQ(dHwl8CopyToSurface(device.get(), &f), S_OK);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
}

TEST_F(Hwl8Blits, ASecondPathFillWritesTheRawColourIntoTheSurface) {
  tail()->ulSWBlt = 0x8;
  SurfRecord* s = Target(64, 64, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_NE(s, nullptr);
  DdFillRequest f = FillRequestOf(s, 0x11223344, nullptr);
  f.ulFlags = FILL_RAW_COLOUR;
  ASSERT_EQ(dHwl8ColorFill(device.get(), &f), S_OK);
  const std::vector<BYTE> bytes = Bytes(s->Alloc);
  ASSERT_GE(bytes.size(), 64u * 64u * 4u);
  ULONG wrong = 0;
  for (size_t i = 0; i < 64u * 64u; ++i) {
    ULONG v;
    std::memcpy(&v, &bytes[4 * i], 4);
    wrong += v != 0x11223344;
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
}

TEST_F(Hwl8Blits, SecondPathCopiesMoveThePixelsAlsoThroughTheOverlapTemporary) {
  tail()->ulSWBlt = 0xA;
  SurfRecord* a = Target(64, 64, DDSCAPS_OFFSCREENPLAIN);
  SurfRecord* b = Target(64, 64, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_TRUE(a && b);
  auto fill = [&](SurfRecord* s, ULONG colour, const RECTL* r) {
    DdFillRequest f = FillRequestOf(s, colour, r);
    f.ulFlags = FILL_RAW_COLOUR;
    ASSERT_EQ(dHwl8ColorFill(device.get(), &f), S_OK);
  };
  auto count = [&](SurfRecord* s, ULONG colour) {
    const std::vector<BYTE> bytes = Bytes(s->Alloc);
    ULONG n = 0;
    for (size_t i = 0; i + 4 <= 64u * 64u * 4u && i + 4 <= bytes.size(); i += 4) {
      ULONG v;
      std::memcpy(&v, &bytes[i], 4);
      n += v == colour;
    }
    return n;
  };
  fill(a, 0xAABBCCDD, nullptr);
  fill(b, 0, nullptr);
  const RECTL whole{0, 0, 64, 64};
  DdRectRequest q = CopyRequestOf(b, whole, a, whole);
  ASSERT_EQ(dHwl8Blt(device.get(), &q), S_OK);
  EXPECT_EQ(count(b, 0xAABBCCDD), 64u * 64u);
  // Within one surface: the left half onto the overlapping middle, through a temporary.
  const RECTL left{0, 0, 32, 64}, right{16, 0, 48, 64}, lefthalf{0, 0, 32, 64};
  fill(b, 0, nullptr);
  fill(b, 0x01010101, &lefthalf);
  q = CopyRequestOf(b, right, b, left);
  q.ulFlags |= RECT_OVERLAP;
  ASSERT_EQ(dHwl8Blt(device.get(), &q), S_OK);
  EXPECT_EQ(count(b, 0x01010101), 48u * 64u);  // columns 0 to 47
  EXPECT_EQ(device->LibClient.bScratchInUse, 0u);
}

// A blit between equal 32-bit formats moves raw 32-bit elements, and its rotation word is that of
// the display record of the interface form in use.
TEST_F(Hwl8Blits, BlitsCopyRawElementsWithTheInterfaceFormsRotation) {
  tail()->ulSWBlt = 0x2;
  device->ChipInfo.aulChipInfo[CHIPINFO_ROTATION_WORD] = 1;
  device->ChipInfo.aulChipInfoExt[CHIPINFO_EXT_ROTATION_WORD] = 3;
  SurfRecord* a = Target(64, 64, DDSCAPS_OFFSCREENPLAIN);
  SurfRecord* b = Target(64, 64, DDSCAPS_OFFSCREENPLAIN);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->ulBpp, 32u);
  const RECTL whole{0, 0, 64, 64};
  for (ULONG relocs : {0u, 1u}) {
    tail()->ulHighPartRelocs = relocs;
    DdRectRequest q = CopyRequestOf(b, whole, a, whole);
    ASSERT_EQ(dHwl8Blt(device.get(), &q), S_OK) << relocs;
    const auto* copy = static_cast<const BltCopyRequest*>(device->pScratchRequest);
    EXPECT_EQ(copy->Desc.RotationOrSwizzle, relocs ? 3u : 1u);
    EXPECT_EQ(copy->Desc.Src.Format, 25u) << "32-bit elements";
    EXPECT_EQ(copy->Desc.Dst.Format, 25u);
  }
}

}  // namespace
