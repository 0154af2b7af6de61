// Blits, system-memory transfers, CPU pixel primitives, flips and the GDI exports, on the fake layer of
// blt_fixture.h and the display driver's memory.
#include "blt_fixture.h"
#include "core/exports.h"
#include "d3d/d3d_context.h"
#include "d3d/d3d_msaa.h"
#include "eng/eng_test.h"
#include "mgpu/sync.h"

namespace memtest {
namespace {

// Returns the driver's handled word and hands back ddRVal through `code`; the two are separate
// answers. A null `src` leaves the source surface pointer null, as fills need.
DWORD Blt(DD_DIRECTDRAW_GLOBAL* dd, DdSurface* dst, RECTL rd, DdSurface* src, RECTL rs, DWORD flags, DWORD rop,
          HRESULT* code) {
  DD_BLTDATA b{};
  b.lpDD = dd, b.lpDDDestSurface = &dst->l, b.rDest = rd;
  b.lpDDSrcSurface = src ? &src->l : nullptr, b.rSrc = rs;
  b.dwFlags = flags, b.bltFX.dwROP = rop;
  const DWORD r = DdBlt(&b);
  *code = b.ddRVal;
  return r;
}

// Each case shows which slot a raster operation and a pair of memory types lead to. 0xCC0020 is
// SRCCOPY: with system memory as the source it becomes an upload, with system memory as the
// destination a read-back, and between two video surfaces a copy. WHITENESS (0xFF0062) and
// BLACKNESS (0x000042) need no source and become fills of all ones or zero. SRCINVERT (0x660046)
// is left to the runtime with no slot called.
TEST_F(BltTest, OperationFollowsRasterOperationAndMemory) {
  UseLayerSlots();
  DdSurface a(Make(16, 16)), b(Make(16, 16)), sys(16, 16, 32, 64);
  const RECTL r{0, 0, 8, 8};
  struct Case {
    DWORD rop;
    DdSurface *dst, *src;
    DWORD handled;
    size_t fills, uploads, readbacks, copies;
    ULONG colour;
  } cases[] = {
      {0x660046, &a, &b, DDHAL_DRIVER_NOTHANDLED, 0, 0, 0, 0, 0},
      {0xFF0062, &a, nullptr, DDHAL_DRIVER_HANDLED, 1, 0, 0, 0, 0xFFFFFFFF},
      {0x000042, &a, nullptr, DDHAL_DRIVER_HANDLED, 1, 0, 0, 0, 0},
      {0xCC0020, &a, &sys, DDHAL_DRIVER_HANDLED, 0, 1, 0, 0, 0},
      {0xCC0020, &sys, &a, DDHAL_DRIVER_HANDLED, 0, 0, 1, 0, 0},
      {0xCC0020, &a, &b, DDHAL_DRIVER_HANDLED, 0, 0, 0, 1, 0},
  };
  for (const Case& c : cases) {
    slots = BltSlots{};
    HRESULT code = E_FAIL;
    EXPECT_EQ(Blt(&dd, c.dst, r, c.src, r, DDBLT_ROP, c.rop, &code), c.handled) << std::hex << c.rop;
    EXPECT_EQ(slots.fills.size(), c.fills);
    EXPECT_EQ(slots.uploads.size(), c.uploads);
    EXPECT_EQ(slots.readbacks.size(), c.readbacks);
    EXPECT_EQ(slots.copies.size(), c.copies);
    if (c.fills) {
      EXPECT_EQ(slots.fills[0].ulColour, c.colour);
    }
    // DDHAL_DRIVER_NOTHANDLED is zero, so the result code is checked just for blits the driver
    // took on.
    if (c.handled) {
      EXPECT_EQ(code, S_OK);
    }
  }
}

// Overlapping copies inside one surface: the request carries the direction, and the CPU copy equals a
// copy through a scratch buffer in every direction.
TEST_F(BltTest, OverlappingCopyInEveryDirection) {
  SurfRecord* s = Make(32, 32);
  DdSurface surf(s);
  // The 16 x 16 source is shifted by at most 4 pixels, so it overlaps its destination in each
  // case, and the destination stays inside the 32 x 32 surface.
  const RECTL from{8, 8, 24, 24};
  struct Case {
    LONG dx, dy;
    // Expected bits of the request: 0x200 is set when the copy moves right and 0x400 when it moves
    // down, while 0x100 is there in each case. Moving by (4, 3) gives 0x700, and by (-4, 3) gives
    // 0x500.
    ULONG flags;
  } cases[] = {{4, 3, 0x700}, {-4, 3, 0x500}, {4, -3, 0x300}, {-4, -3, 0x100}};
  for (const Case& c : cases) {
    const RECTL to{from.left + c.dx, from.top + c.dy, from.right + c.dx, from.bottom + c.dy};
    device->Hwl.pfnBlt = FakeCopy;
    slots = BltSlots{};
    HRESULT code = E_FAIL;
    Blt(&dd, &surf, to, &surf, from, DDBLT_ROP, 0xCC0020, &code);
    ASSERT_EQ(slots.copies.size(), 1u);
    EXPECT_EQ(slots.copies[0].ulFlags & 0x700, c.flags) << c.dx << "," << c.dy;

    // With the slot cleared the same blit runs on the CPU, where a wrong row or pixel order would
    // read source pixels already overwritten.
    device->Hwl.pfnBlt = nullptr;
    std::vector<ULONG> expect(32 * 32);
    Mapped(s, [&](BYTE* p) {
      for (ULONG y = 0; y < 32; ++y) {
        for (ULONG x = 0; x < 32; ++x) {
          // Each pixel holds its own position, so a misplaced value tells where it came from: (9,
          // 8) holds 0x809.
          const ULONG v = y << 8 | x;
          std::memcpy(p + y * s->ulPitch + x * 4, &v, 4);
          expect[y * 32 + x] = v;
        }
      }
    });
    // The expected picture is built from a snapshot, so it cannot suffer from the overlap. For the
    // move by (4, 3), pixel (12, 11) must end up with 0x808, the value from (8, 8).
    std::vector<ULONG> scratch = expect;
    for (LONG y = 0; y < 16; ++y) {
      for (LONG x = 0; x < 16; ++x) expect[(to.top + y) * 32 + to.left + x] = scratch[(from.top + y) * 32 + from.left + x];
    }
    Blt(&dd, &surf, to, &surf, from, DDBLT_ROP, 0xCC0020, &code);
    EXPECT_EQ(code, S_OK);
    Mapped(s, [&](BYTE* p) {
      for (ULONG y = 0; y < 32; ++y) {
        for (ULONG x = 0; x < 32; ++x) {
          ULONG v = 0;
          std::memcpy(&v, p + y * s->ulPitch + x * 4, 4);
          // The whole surface is compared, so a write outside the destination rectangle fails as
          // well. A mismatch ends the check for this direction, and the loop goes on to the next.
          ASSERT_EQ(v, expect[y * 32 + x]) << "at " << x << "," << y << " moving " << c.dx << "," << c.dy;
        }
      }
    });
  }
}

// No layer slots are set, so lBltRect has to do the work itself. It refuses a source colour key
// and a 4 x 4 to 8 x 8 stretch as unsupported, and a destination reaching to 20 on a 16-pixel
// surface as a bad rectangle.
TEST_F(BltTest, CpuCopyRefusesWhatItCannotDo) {
  SurfRecord* a = Make(16, 16);
  SurfRecord* b = Make(16, 16);
  DdRectRequest keyed = CopyRequestOf(b, {0, 0, 8, 8}, a, {0, 0, 8, 8});
  keyed.ulFlags = RECT_SRC_KEY;
  EXPECT_EQ(lBltRect(device.get(), &keyed), DDERR_UNSUPPORTED);
  DdRectRequest stretched = CopyRequestOf(b, {0, 0, 8, 8}, a, {0, 0, 4, 4});
  EXPECT_EQ(lBltRect(device.get(), &stretched), DDERR_UNSUPPORTED);
  DdRectRequest outside = CopyRequestOf(b, {10, 10, 20, 20}, a, {0, 0, 10, 10});
  EXPECT_EQ(lBltRect(device.get(), &outside), DDERR_INVALIDRECT);
  // The CPU path stays away from memory it cannot reach.
  b->ulKind = PLACEMENT_LOCAL_INVISIBLE;
  DdRectRequest plain = CopyRequestOf(b, {0, 0, 8, 8}, a, {0, 0, 8, 8});
  EXPECT_EQ(lBltRect(device.get(), &plain), DDERR_CURRENTLYNOTAVAIL);
  // The real placement is put back so that TearDown destroys the surface as what it was allocated
  // as.
  b->ulKind = PLACEMENT_LOCAL;
}

// Right and bottom edges are exclusive: {2, 1, 4, 3} covers x 2 to 3 and y 1 to 2. The two pixels
// checked inside are opposite corners, and the two outside lie just past the right edge and just
// before the left one.
TEST_F(BltTest, FillWritesOnlyTheRectangle) {
  SurfRecord* s = Make(8, 4);
  DdFillRequest f = FillRequestOf(s, 0x11223344, nullptr);
  f.rect = {2, 1, 4, 3};
  EXPECT_EQ(lBltColorFill(device.get(), &f), S_OK);
  EXPECT_EQ(Pixel(s, 2, 1), 0x11223344u);
  EXPECT_EQ(Pixel(s, 3, 2), 0x11223344u);
  EXPECT_EQ(Pixel(s, 4, 1), 0u);
  EXPECT_EQ(Pixel(s, 1, 2), 0u);
  // 24-bit pixels are three bytes: the byte after the rectangle stays as it was.
  std::vector<BYTE> row(16, 0xEE);
  const RECTL r{0, 0, 2, 1};
  // Two pixels take six bytes, stored low byte first as CC BB AA. Byte 5 is thus the top byte of
  // the second pixel and byte 6 the first one that must survive; writing four bytes per pixel
  // would destroy it.
  vCpuFillRect(24, &r, row.data(), 16, 0xAABBCC);
  EXPECT_EQ(row[0], 0xCC);
  EXPECT_EQ(row[5], 0xAA);
  EXPECT_EQ(row[6], 0xEE);
}

// Numeric format codes such as 116 and 81 travel in the same dwFourCC field as character codes.
// DXT1 is reported as 8 bits although its 8-byte blocks average 4 bits per pixel, so a surface
// size cannot be worked out from this figure alone.
TEST_F(BltTest, FormatsAndBlockRectangles) {
  DDPIXELFORMAT f{};
  f.dwFlags = DDPF_FOURCC;
  struct Case {
    ULONG fourcc, bpp;
  } cases[] = {{MakeFourcc('S', '6', 'X', '4'), 64}, {MakeFourcc('X', 'E', 'N', 'C'), 8},
               {MakeFourcc('Y', 'U', 'Y', '2'), 16}, {FOURCC_DXT1, 8}, {116, 128}, {81, 16}};
  for (const Case& c : cases) {
    f.dwFourCC = c.fourcc;
    EXPECT_EQ(ulFormatBitsPerPixel(&f), c.bpp) << std::hex << c.fourcc;
  }
  const DDPIXELFORMAT rgb = RgbFormat(24);
  EXPECT_EQ(ulFormatBitsPerPixel(&rgb), 24u);
  RECTL out{};
  const RECTL pixels{1, 1, 5, 5};
  // The rectangle is widened to whole 4 x 4 blocks, then given in bytes across and block rows
  // down. Pixels 1 to 5 touch blocks 0 and 1, so right is 2 x 8 = 16 bytes and bottom is 2.
  vBlockRectFromPixels(FOURCC_DXT1, &out, &pixels);
  EXPECT_EQ(out.left, 0);
  EXPECT_EQ(out.top, 0);
  EXPECT_EQ(out.right, 16);
  EXPECT_EQ(out.bottom, 2);
}

// System memory to video memory with no upload slot set: the rows are copied by the CPU. Source
// pixel i holds the value i, so destination (5, 3), which is source (3, 1), must read 1 x 8 + 3 =
// 11. (6, 6) lies just past the exclusive corner and stays zero.
TEST_F(BltTest, UploadCopiesOnTheCpuWithoutTheLayer) {
  SurfRecord* s = Make(8, 8);
  DdSurface dst(s), sys(8, 8, 32, 32);
  for (ULONG i = 0; i < 64; ++i) std::memcpy(sys.bytes() + i * 4, &i, 4);
  HRESULT code = E_FAIL;
  Blt(&dd, &dst, {2, 2, 6, 6}, &sys, {0, 0, 4, 4}, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(code, S_OK);
  EXPECT_EQ(Pixel(s, 2, 2), 0u);
  EXPECT_EQ(Pixel(s, 5, 3), 11u);
  EXPECT_EQ(Pixel(s, 6, 6), 0u);
}

// The staged path and the general upload are tried on the same request. Under the threshold of
// 1000 the 10 x 10 upload is turned down before staging memory is taken, and lBltFromSysMem then
// falls through to the layer's upload slot. With the threshold at 100 the staged path accepts it.
TEST_F(BltTest, SmallStagedUploadIsRefusedAndGoesToTheLayer) {
  UseLayerSlots();
  setting(SET_HostBltViaTempSurf) = 1;
  setting(SET_HostBltViaTempSurfThreshold) = 1000;
  SurfRecord* s = Make(16, 16);
  std::vector<BYTE> src(10 * 40);
  // The request starts with the source position, then the destination position and the size. The
  // pitch of 40 is exactly ten 4-byte pixels, so the source rows have no padding.
  DdUploadRequest u{0, 0, 0, 0, 10, 10, s, 0, src.data(), 40, 32, s->ulFormatCode, 10, 10, 0};
  EXPECT_EQ(lBltFromSysMemStaged(device.get(), &u, FALSE), DDERR_CURRENTLYNOTAVAIL);
  EXPECT_EQ(device->Present.StagingAlloc.pvDriver, nullptr);
  EXPECT_EQ(lBltFromSysMem(&u, device.get()), S_OK);
  EXPECT_EQ(slots.uploads.size(), 1u);
  EXPECT_TRUE(slots.copies.empty());
  // Above the threshold the staging memory carries the rows and the layer copies them on.
  setting(SET_HostBltViaTempSurfThreshold) = 100;
  slots = BltSlots{};
  EXPECT_EQ(lBltFromSysMemStaged(device.get(), &u, FALSE), S_OK);
  ASSERT_EQ(slots.copies.size(), 1u);
  // The copy that carries staged rows is marked by its filter word, which lets a layer tell it
  // from an ordinary copy.
  EXPECT_EQ(slots.copies[0].ulFilter, RECT_FILTER_STAGED);
  EXPECT_EQ(slots.copies[0].pDst, s);
}

// Without a command manager each staged upload takes fresh staging memory: the block it used goes
// back once its copy is done, so nothing stays with the memory manager.
TEST_F(BltTest, StagedUploadGivesItsStagingBack) {
  UseLayerSlots();
  setting(SET_HostBltViaTempSurf) = 1;
  SurfRecord* s = Make(16, 16);
  std::vector<BYTE> src(10 * 40);
  DdUploadRequest u{0, 0, 0, 0, 10, 10, s, 0, src.data(), 40, 32, s->ulFormatCode, 10, 10, 0};
  setting(SET_HostBltViaTempSurfThreshold) = 100;
  // Counted after Make, so the surface's own memory is in both figures and a difference can come
  // just from the staged upload.
  const size_t before = mm().allocations.size();
  ASSERT_EQ(lBltFromSysMemStaged(device.get(), &u, FALSE), S_OK);
  ASSERT_EQ(slots.copies.size(), 1u);
  EXPECT_EQ(device->Present.StagingAlloc.pvDriver, nullptr);
  EXPECT_EQ(mm().allocations.size(), before);
}

// The staging rows the GPU copy of a staged upload reads, taken when the copy is asked for.
std::vector<ULONG> g_stagedRows;
// Reads the source while the copy is being asked for, because the staging memory is handed back
// once the copy is done and a later look would come too late. Pixels are taken as 4 bytes, and
// rows are found by the wrapping surface's own pitch.
HRESULT APIENTRY CaptureStagedCopy(DeviceRecord* device, PVOID r) {
  auto* copy = static_cast<DdRectRequest*>(r);
  g_slots->copies.push_back(*copy);
  SurfRecord* wrap = copy->pSrc;
  const auto* map = static_cast<const BYTE*>(bSurfLockMemory(0, device, wrap, 0, nullptr));
  if (!map) return E_FAIL;
  const ULONG w = ULONG(copy->rSrc.right - copy->rSrc.left);
  for (LONG y = copy->rSrc.top; y < copy->rSrc.bottom; ++y)
    for (ULONG x = 0; x < w; ++x) {
      ULONG v;
      std::memcpy(&v, map + y * wrap->ulPitch + (copy->rSrc.left + x) * 4, 4);
      g_stagedRows.push_back(v);
    }
  bSurfUnlockMemory(device, wrap);
  return S_OK;
}

// A layer passes the planar flag for any source (it only waives the size threshold): an RGB source
// still reaches the staging memory whole, row by row, and is not taken for planes.
TEST_F(BltTest, StagedUploadWithThePlanarFlagCopiesAnRgbSource) {
  UseLayerSlots();
  // Replaces the copy fake installed by UseLayerSlots, so this has to come after that call.
  device->Hwl.pfnBlt = CaptureStagedCopy;
  g_stagedRows.clear();
  SurfRecord* s = Make(16, 16);
  std::vector<ULONG> src(12 * 10);
  // Each source pixel has its own number in the low bits, which makes a shifted or repeated row
  // visible.
  for (ULONG i = 0; i < src.size(); ++i) src[i] = 0xFF000000u | i;
  // A 10 x 10 window at (2, 0) of a 12-pixel-wide picture.
  DdUploadRequest u{2, 0, 0, 0, 10, 10, s, 0, reinterpret_cast<BYTE*>(src.data()), 48, 32, s->ulFormatCode, 12, 10, 0};
  // No threshold is set in this test, since TRUE waives it.
  ASSERT_EQ(lBltFromSysMemStaged(device.get(), &u, TRUE), S_OK);
  ASSERT_EQ(slots.copies.size(), 1u);
  ASSERT_EQ(g_stagedRows.size(), 100u);
  // The window begins two pixels into each 12-pixel row. Staged pixel 10, the start of row 1, must
  // be src[14]; running on through memory without the source pitch would give src[12].
  for (ULONG y = 0; y < 10; ++y)
    for (ULONG x = 0; x < 10; ++x)
      EXPECT_EQ(g_stagedRows[y * 10 + x], src[y * 12 + 2 + x]) << x << ", " << y;
}

// A byte range in a buffer is uploaded as rectangles on the surface behind it. The second argument
// is the byte offset and the last one the byte count.
TEST_F(BltTest, BufferRangeUploadsPartialRows) {
  device->Hwl.pfnUploadFromSysMem = FakeUpload;
  setting(SET_VBHostBltUseSurfHostBlt) = 1;
  // 2048 pixels of 16 bits fill the 4096-byte pitch exactly, so there is no padding and a byte
  // offset turns directly into a row and a pixel.
  SurfRecord* buffer = Make(2048, 4, 16);
  SurfRecord* resource = Make(2048, 4, 16);
  EXPECT_EQ(lBufferUploadRange(0, 4090, 0, device.get(), resource, buffer, 10), S_OK);
  // Offset 4090 is pixel 2045 of row 0, with 6 bytes left in that row: 3 pixels. The other 4 of
  // the 10 bytes go to the start of row 1 as 2 pixels.
  ASSERT_EQ(slots.uploads.size(), 2u);
  EXPECT_EQ(slots.uploads[0].ulDstLeft, 2045u);
  EXPECT_EQ(slots.uploads[0].ulWidth, 3u);
  EXPECT_EQ(slots.uploads[1].ulDstLeft, 0u);
  EXPECT_EQ(slots.uploads[1].ulDstTop, 1u);
  EXPECT_EQ(slots.uploads[1].ulWidth, 2u);
  EXPECT_TRUE(buffer->ulSurfFlags & 0x400000);
  // An odd range goes as bytes: the CPU path writes exactly the three bytes asked for.
  device->Hwl.pfnUploadFromSysMem = nullptr;
  // The pattern covers more than the range, so a copy that rounds to whole pixels would carry 0x5A
  // into byte 0 or byte 4 of the buffer. Both must stay zero.
  Mapped(resource, [](BYTE* p) { std::memset(p, 0x5A, 16); });
  EXPECT_EQ(lBufferUploadRange(0, 1, 0, device.get(), resource, buffer, 3), S_OK);
  Mapped(buffer, [](BYTE* p) {
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0x5A);
    EXPECT_EQ(p[3], 0x5A);
    EXPECT_EQ(p[4], 0);
  });
  // With this setting off, the function declines even a plain aligned range, and its caller has to
  // have another way to do the upload.
  setting(SET_VBHostBltUseSurfHostBlt) = 0;
  EXPECT_EQ(lBufferUploadRange(0, 0, 0, device.get(), resource, buffer, 4), E_NOTIMPL);
}

// Three outcomes of lBltToSysMem: the layer writes directly into the application's memory, it
// writes to a temporary surface, or the request is refused with no slot called.
TEST_F(BltTest, ReadbackPathsAndBadRanges) {
  UseLayerSlots();
  SurfRecord* s = Make(16, 16);
  std::vector<BYTE> out(64 * 16 + 64);
  // Rounded up to a 32-byte boundary; the 64 spare bytes of `out` make room for the shift.
  BYTE* dst = reinterpret_cast<BYTE*>((reinterpret_cast<ULONG_PTR>(out.data()) + 31) & ~ULONG_PTR{31});
  DdReadbackRequest r{0, 0, 0, 0, 8, 8, s, 0, nullptr, nullptr, 64, 16, 16, s->ulFormatCode, 32};
  EXPECT_EQ(lBltToSysMem(device.get(), &r, dst), S_OK);
  ASSERT_EQ(slots.readbacks.size(), 1u);
  EXPECT_NE(slots.readbacks[0].pAlloc, nullptr);  // the application's memory, mapped for the GPU
  EXPECT_EQ(slots.readbacks[0].pDst, nullptr);
  // A pitch the GPU cannot write goes through a temporary surface.
  slots = BltSlots{};
  // 48 bytes still hold a row of eight 4-byte pixels, so the request itself is valid and just the
  // direct path is ruled out.
  r.ulDstPitch = 48;
  EXPECT_EQ(lBltToSysMem(device.get(), &r, dst), S_OK);
  ASSERT_EQ(slots.readbacks.size(), 1u);
  // A destination surface in the request shows the detour; it must be a new one, not the source
  // itself.
  EXPECT_NE(slots.readbacks[0].pDst, nullptr);
  EXPECT_NE(slots.readbacks[0].pDst, s);
  // Refused before anything is mapped.
  slots = BltSlots{};
  r.ulDstPitch = 0;
  EXPECT_EQ(lBltToSysMem(device.get(), &r, dst), DDERR_INVALIDPARAMS);
  r.ulDstPitch = 64;
  // Only 256 bytes lie between this address and the end of the 32-bit address space, while eight
  // rows at pitch 64 need 480 bytes up to the last pixel. The range would wrap round to zero.
  EXPECT_EQ(lBltToSysMem(device.get(), &r, reinterpret_cast<BYTE*>(ULONG_PTR{0xFFFFFF00})), DDERR_INVALIDPARAMS);
  EXPECT_TRUE(slots.readbacks.empty());
}

// Planar layouts are read back only where their plane sizes are known; the others are refused
// before anything is copied.
TEST_F(BltTest, ReadbackOfAnUnknownPlanarLayoutIsRefused) {
  UseLayerSlots();
  // 32 rows at pitch 64 are enough for the 16 luma rows of NV12 and the 8 chroma rows that follow
  // them.
  std::vector<BYTE> out(64 * 32 + 64);
  BYTE* dst = reinterpret_cast<BYTE*>((reinterpret_cast<ULONG_PTR>(out.data()) + 31) & ~ULONG_PTR{31});
  struct Case {
    ULONG fourcc;
    bool refused;
  } cases[] = {{MakeFourcc('I', 'M', 'C', '4'), true}, {MakeFourcc('I', 'Y', 'U', 'V'), true},
               {MakeFourcc('N', 'V', '1', '2'), false}};
  for (const Case& c : cases) {
    DDPIXELFORMAT f{};
    f.dwSize = sizeof(f), f.dwFlags = DDPF_FOURCC, f.dwFourCC = c.fourcc;
    SurfRecord* s = pSurfCreateInternalRect(&f, device.get(), 16, 16);
    ASSERT_NE(s, nullptr);
    // This surface does not come from Make, so it is listed by hand for TearDown to destroy.
    made.push_back(s);
    slots = BltSlots{};
    DdReadbackRequest r{0, 0, 0, 0, 16, 16, s, 0, nullptr, nullptr, 64, 16, 16, s->ulFormatCode, 8};
    const LONG hr = lBltToSysMem(device.get(), &r, dst);
    if (c.refused) {
      EXPECT_EQ(hr, DDERR_UNSUPPORTED) << std::hex << c.fourcc;
      EXPECT_TRUE(slots.readbacks.empty());
    } else {
      // Just the refusal is ruled out for NV12; how the read-back itself ends is not fixed here.
      EXPECT_NE(hr, DDERR_UNSUPPORTED) << std::hex << c.fourcc;
    }
  }
}

// Two blits that move no pixels. One to a surface of the DDES format writes words about the source
// into the destination's memory. One with the extended stretch flag stores scale factors in the
// source's record for later use.
TEST_F(BltTest, SpecialDestinationsAndStretchMapping) {
  SurfRecord* s = Make(8, 8);
  DdSurface src(s);
  DdSurface ddes(Make(8, 1));
  ULONG words[8] = {};
  ddes.g.ddpfSurface.dwFlags = DDPF_FOURCC, ddes.g.ddpfSurface.dwFourCC = FOURCC_DDES;
  // The destination memory is replaced by a plain array, with its size given alongside, so the
  // words can be read directly.
  ddes.g.fpVidMem = reinterpret_cast<ULONG_PTR>(words), ddes.g.dwUserMemSize = sizeof(words);
  HRESULT code = E_FAIL;
  // The destination rectangle has to be a single pixel: a width of 2 is refused, and the same blit
  // at 1 x 1 is accepted.
  Blt(&dd, &ddes, {0, 0, 2, 1}, &src, {0, 0, 1, 1}, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(code, DDERR_UNSUPPORTED);
  Blt(&dd, &ddes, {0, 0, 1, 1}, &src, {0, 0, 1, 1}, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(code, S_OK);
  EXPECT_EQ(words[0], 16u);
  // Word 1 holds the low 32 bits of the source's GPU address, after a first word of 16.
  EXPECT_EQ(words[1], static_cast<ULONG>(s->ullSurfGpuAddr));
  // A stretch mapping onto an empty destination is refused, not divided by.
  DdSurface dst(Make(8, 8));
  Blt(&dd, &dst, {2, 2, 2, 6}, &src, {0, 0, 4, 4}, DDBLT_EXTENDED_FLAGS | DDBLT_EXTENDED_STRETCH_FACTOR, 0, &code);
  EXPECT_EQ(code, DDERR_INVALIDRECT);
  // The refusal has to come before the record is touched, or a later user of the source would find
  // the flag set without valid factors.
  EXPECT_FALSE(s->ulSurfFlags & SURF_FLAG_STRETCH_MAP);
  Blt(&dd, &dst, {2, 2, 4, 6}, &src, {0, 0, 4, 4}, DDBLT_EXTENDED_FLAGS | DDBLT_EXTENDED_STRETCH_FACTOR, 0, &code);
  EXPECT_EQ(code, S_OK);
  EXPECT_TRUE(s->ulSurfFlags & SURF_FLAG_STRETCH_MAP);
  // The factors are source size over destination size: 4 / 2 = 2 across and 4 / 4 = 1 down.
  EXPECT_FLOAT_EQ(s->afStretchScale[0], 2.0f);
  EXPECT_FLOAT_EQ(s->afStretchScale[1], 1.0f);
}

TEST_F(BltTest, BusyBackoffSleepsOnlyWhenAsked) {
  // On the virtual clock a sleep moves time forward without the test having to wait. It is
  // switched off again at the end because later tests share the clock.
  EngTestSetVirtualTime(true);
  auto elapsedUs = [&] {
    LONGLONG a = 0, b = 0;
    EngQueryPerformanceCounter(&a);
    vBusyBackoff(device.get());
    EngQueryPerformanceCounter(&b);
    return b - a;
  };
  setting(SET_SleepInUS) = 5000;
  // Setting 0 does not sleep, whatever SET_SleepInUS says. Setting 1 sleeps when the adapter's
  // power word has bit 0x20, and setting 2 sleeps with that word at zero.
  setting(SET_Dozeplan) = 0;
  EXPECT_LT(elapsedUs(), 1000);
  setting(SET_Dozeplan) = 1;
  EXPECT_LT(elapsedUs(), 1000);
  device->Present.ulAdapterPowerWord = 0x20;
  EXPECT_GE(elapsedUs(), 5000);
  setting(SET_Dozeplan) = 2;
  device->Present.ulAdapterPowerWord = 0;
  EXPECT_GE(elapsedUs(), 5000);
  EngTestSetVirtualTime(false);
}

// The video image takes copies between and fills of surfaces it has objects for; what it declines
// goes on to the layer.
struct VideoBltCall {
  // One call to the image's copy or fill entry. The descriptor words are copied out during the
  // call, so the checks do not depend on the caller's descriptor still existing afterwards.
  PVOID object;
  std::vector<ULONG> descriptor;
};
std::vector<VideoBltCall> videoBlts;
LONG videoBltAnswer = 0;
// The return value says whether the image took the blit: zero for taken, otherwise declined. The
// result of a taken blit travels separately, in the second word of the reply.
LONG CDECLCALL VideoCopy(PVOID object, PVOID descriptor, PVOID reply) {
  const auto* d = static_cast<const ULONG*>(descriptor);
  videoBlts.push_back({object, std::vector<ULONG>(d, d + 5)});
  static_cast<LONG*>(reply)[1] = 0x1234;
  return videoBltAnswer;
}
LONG CDECLCALL VideoFill(PVOID object, PVOID descriptor, PVOID reply) {
  const auto* d = static_cast<const ULONG*>(descriptor);
  videoBlts.push_back({object, std::vector<ULONG>(d, d + 4)});
  static_cast<LONG*>(reply)[1] = 0x5678;
  return videoBltAnswer;
}

// For a blit the image takes, the reply word becomes the driver's result and the layer is not
// called. When the image declines, or one side of a copy has no video object, the layer's slot
// gets the same request.
TEST_F(BltTest, VideoImageTakesCopiesAndFillsOfItsSurfaces) {
  UseLayerSlots();
  // The entry table is shared by the process, so it is cleared here to leave just the two fakes,
  // and cleared again at the end.
  std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
  VideoDllEntries.entry(47) = reinterpret_cast<ULONG_PTR>(VideoCopy);
  VideoDllEntries.entry(48) = reinterpret_cast<ULONG_PTR>(VideoFill);
  int objectB = 0, objSrc = 0, objDst = 0;
  device->pVideoObjB = &objectB;
  SurfRecord* src = Make(16, 16);
  SurfRecord* dst = Make(16, 16);
  src->pVideoObject = &objSrc;
  dst->pVideoObject = &objDst;
  DdRectRequest copy{};
  copy.rSrc = copy.rDst = RECTL{0, 0, 8, 8};
  copy.pSrc = src, copy.pDst = dst;
  videoBlts.clear();
  videoBltAnswer = 0;
  EXPECT_EQ(lBltRect(device.get(), &copy), 0x1234);
  ASSERT_EQ(videoBlts.size(), 1u);
  EXPECT_EQ(videoBlts[0].object, &objectB);
  // Word 0 is the descriptor's size in bytes: 20 for the five words of a copy and 16 for the four
  // words of a fill. The rectangles are passed by address, and the objects are those attached to
  // the records, not the records themselves.
  EXPECT_EQ(videoBlts[0].descriptor[0], 20u);
  EXPECT_EQ(videoBlts[0].descriptor[1], ULONG(reinterpret_cast<ULONG_PTR>(&copy.rSrc)));
  EXPECT_EQ(videoBlts[0].descriptor[2], ULONG(reinterpret_cast<ULONG_PTR>(&copy.rDst)));
  EXPECT_EQ(videoBlts[0].descriptor[3], ULONG(reinterpret_cast<ULONG_PTR>(&objSrc)));
  EXPECT_EQ(videoBlts[0].descriptor[4], ULONG(reinterpret_cast<ULONG_PTR>(&objDst)));
  EXPECT_TRUE(slots.copies.empty()) << "a copy the image took does not reach the layer";

  RECTL rect{0, 0, 4, 4};
  DdFillRequest fill = FillRequestOf(dst, 0xABCD, &rect);
  EXPECT_EQ(lBltColorFill(device.get(), &fill), 0x5678);
  ASSERT_EQ(videoBlts.size(), 2u);
  EXPECT_EQ(videoBlts[1].descriptor[0], 16u);
  // The address is that of the rectangle inside the request, not of the local `rect` it was made
  // from.
  EXPECT_EQ(videoBlts[1].descriptor[1], ULONG(reinterpret_cast<ULONG_PTR>(&fill.rect)));
  EXPECT_EQ(videoBlts[1].descriptor[2], ULONG(reinterpret_cast<ULONG_PTR>(&objDst)));
  EXPECT_EQ(videoBlts[1].descriptor[3], 0xABCDu);
  EXPECT_TRUE(slots.fills.empty());

  // Declined, or without an object on one side: the layer does the work.
  videoBltAnswer = 1;
  EXPECT_EQ(lBltRect(device.get(), &copy), S_OK);
  EXPECT_EQ(lBltColorFill(device.get(), &fill), S_OK);
  EXPECT_EQ(slots.copies.size(), 1u);
  EXPECT_EQ(slots.fills.size(), 1u);
  src->pVideoObject = nullptr;
  videoBlts.clear();
  EXPECT_EQ(lBltRect(device.get(), &copy), S_OK);
  EXPECT_TRUE(videoBlts.empty()) << "a copy needs objects on both sides";
  EXPECT_EQ(slots.copies.size(), 2u);
  // The objects are locals of this test, so the pointers to them are cleared before TearDown
  // destroys the surfaces.
  dst->pVideoObject = nullptr;
  device->pVideoObjB = nullptr;
  std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
}

// The video image's blit and fill services leave their surfaces busy until the buffer that carried
// the work has run.
HRESULT APIENTRY WritingCopy(DeviceRecord* device, PVOID r) {
  g_slots->copies.push_back(*static_cast<DdRectRequest*>(r));
  // The word written here gives the buffer content, so that there is work for the surfaces to wait
  // on.
  if (ULONG* p = pCmdBufReserveDwords(device->CmdBufs.pCmdBufCur, 1)) *p = 0x80000000;
  return S_OK;
}
HRESULT APIENTRY WritingFill(DeviceRecord* device, PVOID r) {
  g_slots->fills.push_back(*static_cast<DdFillRequest*>(r));
  if (ULONG* p = pCmdBufReserveDwords(device->CmdBufs.pCmdBufCur, 1)) *p = 0x80000000;
  return S_OK;
}

TEST_F(BltTest, VideoServiceBlitAndFillLeaveTheirSurfacesBusyUntilTheBufferRuns) {
  device->Hwl.pfnBlt = WritingCopy;
  device->Hwl.pfnColorFill = WritingFill;
  // vVidSurfaceServices fills a table of function addresses. Byte offsets 0x44 and 0x40 are words
  // 17 and 16, the blit and fill services.
  VideoDllServices services{};
  vVidSurfaceServices(&services);
  using PFN_SVC = LONG(FASTCALL*)(DeviceRecord*, const ULONG*);
  auto blt = reinterpret_cast<PFN_SVC>(services.aulWord[0x44 / 4]);
  auto fill = reinterpret_cast<PFN_SVC>(services.aulWord[0x40 / 4]);
  ASSERT_NE(blt, nullptr);
  ASSERT_NE(fill, nullptr);
  SurfRecord* src = Make(16, 16);
  SurfRecord* dst = Make(16, 16);
  // Submitted buffers now stay unprocessed until Run is called, which makes the busy state
  // observable.
  processor.SetAutoRun(false);
  // Words 0 to 7 are the two rectangles; words 11 and 12 carry the source and destination records
  // as 32-bit addresses.
  ULONG copy[26] = {0, 0, 8, 8, 0, 0, 8, 8};
  copy[11] = ULONG(reinterpret_cast<ULONG_PTR>(src));
  copy[12] = ULONG(reinterpret_cast<ULONG_PTR>(dst));
  EXPECT_EQ(blt(device.get(), copy), 1);
  ASSERT_EQ(slots.copies.size(), 1u);
  // With FALSE the call reports the state instead of waiting: 0 while the surface is in use, 1
  // once it is idle. Source and destination both have to be marked, since overwriting the source
  // too early would spoil the copy as well.
  EXPECT_EQ(ulSurfWaitIdle(src, FALSE, device.get()), 0u);
  EXPECT_EQ(ulSurfWaitIdle(dst, FALSE, device.get()), 0u);
  processor.Run();
  EXPECT_EQ(ulSurfWaitIdle(src, FALSE, device.get()), 1u);
  EXPECT_EQ(ulSurfWaitIdle(dst, FALSE, device.get()), 1u);

  // In a fill descriptor the record is word 6 and the colour word 7, unlike the copy's layout.
  ULONG colour[8] = {0, 0, 4, 4, 16, 16, ULONG(reinterpret_cast<ULONG_PTR>(dst)), 0x00FF00FF};
  EXPECT_EQ(fill(device.get(), colour), 1);
  ASSERT_EQ(slots.fills.size(), 1u);
  EXPECT_EQ(ulSurfWaitIdle(dst, FALSE, device.get()), 0u);
  processor.Run();
  EXPECT_EQ(ulSurfWaitIdle(dst, FALSE, device.get()), 1u);
  // Put back so that the work of TearDown is processed without further calls to Run.
  processor.SetAutoRun(true);
}

// A blit of a submission class of its own sends the work before it in a buffer of its own.
TEST_F(BltTest, VideoServiceBlitOfASubmissionClassSendsEarlierWorkFirst) {
  device->Hwl.pfnBlt = WritingCopy;
  VideoDllServices services{};
  vVidSurfaceServices(&services);
  using PFN_SVC = LONG(FASTCALL*)(DeviceRecord*, const ULONG*);
  auto blt = reinterpret_cast<PFN_SVC>(services.aulWord[0x44 / 4]);
  SurfRecord* src = Make(16, 16);
  SurfRecord* dst = Make(16, 16);
  // With no flag the earlier word and the blit leave in one buffer, so the stamp moves by 1. With
  // either class bit the earlier word is sent alone first, and the stamp moves by 2.
  for (const auto& [flags, submissions] : {std::pair<ULONG, ULONGLONG>{0, 1}, {0x1000000, 2}, {0x2000000, 2}}) {
    // Written anew for each case: without earlier work in the buffer there would be nothing to
    // send ahead.
    ULONG* earlier = pCmdBufReserveDwords(device->CmdBufs.pCmdBufCur, 1);
    ASSERT_NE(earlier, nullptr);
    *earlier = 0x80000000;
    const ULONGLONG before = processor.LastStamp();
    ULONG copy[26] = {0, 0, 8, 8, 0, 0, 8, 8};
    copy[11] = ULONG(reinterpret_cast<ULONG_PTR>(src));
    copy[12] = ULONG(reinterpret_cast<ULONG_PTR>(dst));
    copy[13] = flags;
    EXPECT_EQ(blt(device.get(), copy), 1);
    EXPECT_EQ(processor.LastStamp() - before, submissions) << std::hex << flags;
  }
}

// A FourCC the video image claims is blitted by the image (entry 12), whichever side carries it.
std::vector<PVOID> videoBltRecords;
// The surface description that ClaimOneGlobal says yes to; one claim at a time shows that each
// side is asked about.
PVOID claimedGlobal = nullptr;
LONG CDECLCALL ClaimOneGlobal(PVOID, PVOID global) { return global == claimedGlobal ? 1 : 0; }
// The odd return value differs from both DDHAL answers, so it shows that DdBlt passes the image's
// own word back to the runtime.
LONG CDECLCALL VideoBltEntry(PVOID, PVOID data) {
  videoBltRecords.push_back(data);
  return 0x77;
}

TEST_F(BltTest, BlitsOfAFourccTheVideoImageClaimsAreTheImages) {
  UseLayerSlots();
  std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
  VideoDllEntries.entry(11) = reinterpret_cast<ULONG_PTR>(ClaimOneGlobal);
  VideoDllEntries.entry(12) = reinterpret_cast<ULONG_PTR>(VideoBltEntry);
  int objectB = 0;
  device->pVideoObjB = &objectB;
  DdSurface a(Make(16, 16)), b(Make(16, 16));
  // Just the runtime's description of the surfaces changes. The records behind them stay 32-bit
  // RGB, so the format check has to be looking at the description.
  for (DdSurface* s : {&a, &b}) {
    s->g.ddpfSurface.dwFlags = DDPF_FOURCC;
    s->g.ddpfSurface.dwFourCC = MakeFourcc('Y', 'U', 'Y', '2');
  }
  const RECTL r{0, 0, 8, 8};
  HRESULT code = E_FAIL;
  // First the source is claimed, then the destination. Both times the image must get the blit
  // exactly once.
  for (DdSurface* claimed : {&a, &b}) {
    claimedGlobal = &claimed->g;
    videoBltRecords.clear();
    EXPECT_EQ(Blt(&dd, &b, r, &a, r, DDBLT_ROP, 0xCC0020, &code), 0x77u);
    EXPECT_EQ(videoBltRecords.size(), 1u);
  }
  EXPECT_TRUE(slots.copies.empty());
  // A claim on a surface that is no FourCC is never asked for; unclaimed blits are the driver's.
  claimedGlobal = &a.g;
  // The description still equals the claimed one, but the source is now RGB. ClaimOneGlobal would
  // say yes if asked, so a blit that reaches the layer shows it was not asked.
  a.g.ddpfSurface.dwFlags = DDPF_RGB;
  videoBltRecords.clear();
  EXPECT_EQ(Blt(&dd, &b, r, &a, r, DDBLT_ROP, 0xCC0020, &code), DWORD(DDHAL_DRIVER_HANDLED));
  EXPECT_EQ(code, S_OK);
  EXPECT_TRUE(videoBltRecords.empty());
  EXPECT_EQ(slots.copies.size(), 1u);
  device->pVideoObjB = nullptr;
  std::memset(&VideoDllEntries, 0, sizeof(VideoDllEntries));
}

// A blit onto a surface whose multisample image is still to be used: a part of the surface lands on
// the resolved image, the whole surface makes the multisample image obsolete. A fill leaves the
// companion unresolved.
std::vector<std::pair<SurfRecord*, SurfRecord*>> resolves;  // into, from
std::vector<ULONG> resolveModes;                             // the context's resolve word meanwhile
// The context's mode is noted during the call because the driver can change it just around a
// resolve.
HRESULT APIENTRY RecordResolve(D3dContext* ctx, SurfRecord* into, SurfRecord* from) {
  resolves.push_back({into, from});
  resolveModes.push_back(ctx->ulResolveMode);
  return S_OK;
}

TEST_F(BltTest, ABlitOntoAMultisampledSurfaceResolvesItOrDropsItsPendingImage) {
  UseLayerSlots();
  device->Hwl.pfnMsaaResolve = reinterpret_cast<HwlOp>(RecordResolve);
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  SurfRecord* ms = Make(16, 16);
  SurfRecord* single = Make(16, 16);
  // The companion ties the multisampled surface to the single-sample one. The record needs the
  // owner context, the companion pointer and the flag together for the driver to act on them.
  MsaaCompanion companion{};
  companion.pMsaaSurface = ms;
  companion.pSingle = single;
  single->pOwnerContext = ctx.get();
  single->pMsaaCompanion = &companion;
  single->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  DdSurface dst(single);
  struct Case {
    // A part of the surface with a load pending needs one resolve, since the rest of the old
    // picture stays visible. The full 16 x 16 replaces the picture, so the pending load is dropped
    // without a resolve. With the image already resolved there is nothing to bring over, yet the
    // fill still clears that flag.
    RECTL rect;
    ULONG before;
    size_t resolved;
  } cases[] = {
      {{0, 0, 8, 8}, MSAA_COMPANION_LOAD_PENDING, 1},
      {{0, 0, 16, 16}, MSAA_COMPANION_LOAD_PENDING | MSAA_COMPANION_RESOLVED, 0},
      {{0, 0, 8, 8}, MSAA_COMPANION_RESOLVED, 0},
  };
  for (const Case& c : cases) {
    companion.ulFlags = c.before;
    resolves.clear();
    HRESULT code = E_FAIL;
    Blt(&dd, &dst, c.rect, nullptr, {}, DDBLT_COLORFILL, 0, &code);
    EXPECT_EQ(code, S_OK);
    ASSERT_EQ(resolves.size(), c.resolved) << c.rect.right << " " << c.before;
    if (c.resolved) {
      EXPECT_EQ(resolves[0], std::make_pair(single, ms));
    }
    EXPECT_EQ(companion.ulFlags, 0u) << "nothing pending, and the fill is not resolved";
  }
  // The context and the companion end with this function, before TearDown destroys the surface
  // that points at them.
  single->pOwnerContext = nullptr;
  single->pMsaaCompanion = nullptr;
  single->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
}

// A presentation ends the frame of the context that drew its source; one application's
// presentation copies are resolved in the anti-aliasing mode of the settings.
std::vector<ULONG> resolveModeAtCopy;
// Notes the mode in force while the copy is issued. It reads the source's owner context without a
// check, so a source used with this fake must have one.
HRESULT APIENTRY CopySeeingResolveMode(DeviceRecord*, PVOID r) {
  auto* q = static_cast<DdRectRequest*>(r);
  g_slots->copies.push_back(*q);
  resolveModeAtCopy.push_back(static_cast<D3dContext*>(q->pSrc->pOwnerContext)->ulResolveMode);
  return S_OK;
}

TEST_F(BltTest, APresentationEndsItsSourcesFrameAndOneApplicationResolvesInTheSettingsMode) {
  UseLayerSlots();
  device->Hwl.pfnBlt = CopySeeingResolveMode;
  device->pSettings->aulWord[SET_AARM] = 5;
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  SurfRecord* from = Make(16, 16);
  from->pOwnerContext = ctx.get();
  DdSurface src(from), dst(Make(16, 16));
  const RECTL r{0, 0, 16, 16};
  HRESULT code = E_FAIL;
  resolveModeAtCopy.clear();
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP, 0xCC0020, &code);
  // Timing.ulWord counts the context's frames: it stays at 0 for the plain copy and goes to 1 for
  // the one flagged as a presentation.
  EXPECT_EQ(ctx->Timing.ulWord, 0u) << "a plain copy ends no frame";
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP | DDBLT_PRESENTATION, 0xCC0020, &code);
  EXPECT_EQ(ctx->Timing.ulWord, 1u);
  EXPECT_NE(from->ulSurfFlags & 0x8000000, 0u);
  ctx->ulAppId = 166;
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP | DDBLT_PRESENTATION, 0xCC0020, &code);
  // One entry per copy so far: plain, presentation, and presentation for application 166. The last
  // alone sees the 5 from the settings.
  EXPECT_EQ(resolveModeAtCopy, (std::vector<ULONG>{0, 0, 5}));
  // The mode is left at 1 after that presentation instead of returning to 0, which is why the
  // plain copy below sees 1.
  EXPECT_EQ(ctx->ulResolveMode, 1u);
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(resolveModeAtCopy.back(), 1u) << "only presentations";
  from->pOwnerContext = nullptr;
}

// ---- flips ----

// Two GPUs: the inter-GPU waits and transfers the blit paths ask the layer for.
struct GpuWait {
  // Waits and signals share one list, so their order relative to each other is kept.
  ULONG gpu;
  bool wait;  // else a signal
};
std::vector<GpuWait> gpuOrder;
std::vector<MgpuTransferRequest> gpuCopies;
void APIENTRY RecordSignal(DeviceRecord*, MgpuSignalRequest* r) { gpuOrder.push_back({r->ulGpuIndex, false}); }
void APIENTRY RecordWait(DeviceRecord*, MgpuWaitRequest* r) { gpuOrder.push_back({r->ulGpuIndex, true}); }
HRESULT APIENTRY RecordGpuCopy(DeviceRecord*, MgpuTransferRequest* r) {
  gpuCopies.push_back(*r);
  return S_OK;
}
HRESULT APIENTRY FillAfterOrder(DeviceRecord*, PVOID r) {
  g_slots->fills.push_back(*static_cast<DdFillRequest*>(r));
  // 99 is a marker, not a GPU: this fixture has GPUs 0 and 1.
  gpuOrder.push_back({99, false});  // where the fill came among the waits
  return S_OK;
}

// Adds a second GPU, with recording fakes for signals, waits and transfers. Masks hold one bit per
// GPU, so 0x1 is GPU 0, 0x2 is GPU 1 and 0x3 is both.
class TwoGpuBltTest : public BltTest {
 protected:
  void SetUp() override {
    BltTest::SetUp();
    UseLayerSlots();
    device->ulGpuCount = 2;
    device->Hwl.pfnMgpuSignal = reinterpret_cast<HwlOp>(RecordSignal);
    device->Hwl.pfnMgpuWait = reinterpret_cast<HwlOp>(RecordWait);
    device->Hwl.pfnMgpuTransfer = reinterpret_cast<HwlOp>(RecordGpuCopy);
    device->Mgpu.ulP2PFlags = 0x7;
    // The semaphore ring the sync commands write (its memory is never read here).
    MgpuSyncState& sync = device->MgpuSync;
    sync.SemAlloc.pvDriver = &semaphores;
    sync.ulRingSize = 4;
    sync.ulStride = 16;
    gpuOrder.clear();
    gpuCopies.clear();
  }
  void TearDown() override {
    // The semaphore allocation points at an array in this object, not at memory from the memory
    // manager. It is wiped before the base class tears the device down, so nothing tries to
    // release it.
    std::memset(&device->MgpuSync, 0, sizeof(device->MgpuSync));
    BltTest::TearDown();
  }
  // The masks are derived from the two modes, so they are rebuilt after these are set. Assigning
  // the modes directly would leave the masks of the earlier setup in use.
  void Modes(ULONG afr, ULONG mgpu, ULONG frame) {
    device->ulAfrMode = afr;
    device->ulMgpuMode = mgpu;
    vMgpuBuildFrameMasks(device.get(), 2);
    device->ulFrameIndex = frame;
  }
  ULONG semaphores[64] = {};
};

// A fill of a surface shared between the GPUs outside local video memory first has each GPU of the
// frame wait for the others; nothing of the kind for other fills. The fill marks its surface written.
TEST_F(TwoGpuBltTest, ASharedFillOutsideLocalMemoryFirstOrdersTheFramesGpus) {
  device->Hwl.pfnColorFill = FillAfterOrder;
  Modes(0, 2, 3);  // split frames: both GPUs render every frame
  ASSERT_EQ(ulMgpuMask(device.get(), 2), 0x3u);
  struct Case {
    ULONG flags2, kind;
    bool ordered;
  } cases[] = {
      {0x2, PLACEMENT_CACHED, true},
      {0x2, PLACEMENT_NONLOCAL, true},
      {0x2, PLACEMENT_LOCAL, false},
      {0x0, PLACEMENT_CACHED, false},
  };
  for (const Case& c : cases) {
    SurfRecord* d = Make(8, 8);
    ASSERT_NE(d, nullptr);
    // Overwriting the record's placement is enough to steer the decision, since the fake fill does
    // not touch the memory.
    d->ulKind = c.kind;  // where the memory manager placed it
    d->ulSurfFlags2 |= c.flags2;
    gpuOrder.clear();
    DdFillRequest fill = FillRequestOf(d, 0x11, nullptr);
    ASSERT_EQ(lBltColorFill(device.get(), &fill), S_OK);
    ASSERT_FALSE(gpuOrder.empty());
    // The marker in last place means that the waits recorded for this case came before the fill.
    EXPECT_EQ(gpuOrder.back().gpu, 99u) << "the fill comes last";
    std::vector<ULONG> waited;
    for (const GpuWait& w : gpuOrder)
      if (w.wait) waited.push_back(w.gpu);
    if (c.ordered) {
      EXPECT_EQ(waited, (std::vector<ULONG>{0, 1})) << std::hex << c.flags2 << " kind " << c.kind;
    } else {
      EXPECT_TRUE(waited.empty()) << std::hex << c.flags2 << " kind " << c.kind;
    }
    // The number is the frame index set by Modes, not a GPU mask.
    EXPECT_EQ(d->ulMgpuLastWrite, 3u) << "the fill is this frame's write";
  }
}

// Under alternate frames a copy reads its source on the GPU that renders the frame: a source only
// the other GPU holds is brought there first. A flip surface is left to the flip path.
TEST_F(TwoGpuBltTest, ACopyBringsItsSourceToTheFramesGpuAndMarksTheDestinationWritten) {
  Modes(1, 0, 1);  // frame 1 renders on GPU 1
  ASSERT_EQ(ulMgpuMask(device.get(), 2), 0x2u);
  SurfRecord* src = Make(8, 8);
  SurfRecord* dst = Make(8, 8);
  ASSERT_TRUE(src && dst);
  src->ulMgpuValid = 0x1;  // written on GPU 0 during the last frame
  DdRectRequest copy = CopyRequestOf(dst, RECTL{0, 0, 8, 8}, src, RECTL{0, 0, 8, 8});
  ASSERT_EQ(lBltRect(device.get(), &copy), S_OK);
  // The transfer names the same surface as source and target, because each GPU holds its own copy
  // of it. The low byte of the target word is the receiving mask, 0x2 for GPU 1. Afterwards the
  // valid mask is 0x1 | 0x2 = 0x3, so the second copy below asks for no transfer.
  ASSERT_EQ(gpuCopies.size(), 1u);
  EXPECT_EQ(gpuCopies[0].pSource, src);
  EXPECT_EQ(gpuCopies[0].pTarget, src);
  EXPECT_EQ(gpuCopies[0].ulTargetWord & 0xFF, 0x2u);
  EXPECT_EQ(src->ulMgpuValid & 0xFF, 0x3u);
  ASSERT_EQ(slots.copies.size(), 1u) << "then the copy itself";
  EXPECT_EQ(dst->ulMgpuLastWrite, 1u);

  // Held by both GPUs now: nothing more to bring.
  ASSERT_EQ(lBltRect(device.get(), &copy), S_OK);
  EXPECT_EQ(gpuCopies.size(), 1u);

  // Back to GPU 0 alone. Without this the surface would still count as held by both, and the flip
  // flag would not be what prevents the transfer.
  src->ulMgpuValid = 0x1;
  src->ulCaps |= DDSCAPS_FLIP;
  ASSERT_EQ(lBltRect(device.get(), &copy), S_OK);
  EXPECT_EQ(gpuCopies.size(), 1u) << "a flip surface is not brought over by the copy";

  // One GPU: nothing to bring.
  src->ulCaps &= ~DDSCAPS_FLIP;
  // With both modes at zero there is no frame split. The source is still marked as held by GPU 0
  // alone, but the count of transfers must not move.
  Modes(0, 0, 1);
  ASSERT_EQ(lBltRect(device.get(), &copy), S_OK);
  EXPECT_EQ(gpuCopies.size(), 1u);
}

// Under alternate frames a copy runs on the frame's GPU (every GPU for a source that asks for it), an
// upload on every GPU; the buffer's mask is given back afterwards. A presentation copy some
// applications make on each frame's GPU counts as made on the next frame's too.
std::vector<ULONG> masksSeen;
// The mask has to be read inside the slot, as the blit restores the old one before it returns.
HRESULT APIENTRY CopySeeingMask(DeviceRecord* device, PVOID r) {
  g_slots->copies.push_back(*static_cast<DdRectRequest*>(r));
  masksSeen.push_back(device->CmdBufs.pCmdBufCur->ulGpuMask);
  return S_OK;
}
HRESULT APIENTRY UploadSeeingMask(DeviceRecord* device, PVOID r) {
  g_slots->uploads.push_back(*static_cast<DdUploadRequest*>(r));
  masksSeen.push_back(device->CmdBufs.pCmdBufCur->ulGpuMask);
  return S_OK;
}

TEST_F(TwoGpuBltTest, UnderAlternateFramesCopiesRunOnTheFramesGpuAndUploadsOnEvery) {
  device->Hwl.pfnBlt = CopySeeingMask;
  device->Hwl.pfnUploadFromSysMem = UploadSeeingMask;
  Modes(1, 0, 1);
  const ULONG before = device->CmdBufs.pCmdBufCur->ulGpuMask;
  SurfRecord* from = Make(16, 16);
  SurfRecord* to = Make(16, 16);
  DdSurface src(from), dst(to), sys(16, 16, 32, 64);
  const RECTL r{0, 0, 16, 16};
  HRESULT code = E_FAIL;
  masksSeen.clear();
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(device->CmdBufs.pCmdBufCur->ulGpuMask, before);
  from->ulSurfFlags2 |= 0x1;
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(device->CmdBufs.pCmdBufCur->ulGpuMask, before);
  Blt(&dd, &dst, r, &sys, r, DDBLT_ROP, 0xCC0020, &code);
  EXPECT_EQ(code, S_OK);
  // In order: an ordinary source runs on GPU 1 alone, a source with flag 0x1 on both, and an
  // upload on both, since system memory can feed each GPU's copy directly.
  EXPECT_EQ(masksSeen, (std::vector<ULONG>{0x2, 0x3, 0x3}));
  EXPECT_EQ(device->CmdBufs.pCmdBufCur->ulGpuMask, before);

  from->ulSurfFlags2 &= ~0x1u;
  from->ulCaps |= DDSCAPS_FLIP;
  // The destination starts as held by GPU 1, the one that renders frame 1. The presentation copy
  // alone leaves it at 0x2; with ulAfrCopySkip set, GPU 0 is added although no copy ran there.
  to->ulMgpuValid = 0x2;
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP | DDBLT_PRESENTATION, 0xCC0020, &code);
  EXPECT_EQ(to->ulMgpuValid & 0xFF, 0x2u) << "without the application's rule";
  device->Mgpu.ulAfrCopySkip = 1;
  Blt(&dd, &dst, r, &src, r, DDBLT_ROP | DDBLT_PRESENTATION, 0xCC0020, &code);
  EXPECT_EQ(to->ulMgpuValid & 0xFF, 0x3u) << "the next frame's GPU holds the copy too";
}

std::vector<SurfRecord*> superSampled;
// Keeps the surface that each preparation request names.
HRESULT APIENTRY RecordSuperSample(DeviceRecord*, MgpuSyncSurfaceRequest* r) {
  superSampled.push_back(r->pSurface);
  return S_OK;
}

// A read-back reads its source where the frame rendered it, and a super-sampled source is prepared
// (combined from its GPUs) first.
TEST_F(TwoGpuBltTest, AReadbackBringsItsSourceToTheFramesGpuAndPreparesSuperSampling) {
  Modes(1, 0, 1);
  SurfRecord* s = Make(16, 16);
  ASSERT_NE(s, nullptr);
  // Held by GPU 0 while frame 1 renders on GPU 1, so the read-back must first ask for a transfer
  // to mask 0x2.
  s->ulMgpuValid = 0x1;
  std::vector<BYTE> out(64 * 16 + 64);
  BYTE* dst = reinterpret_cast<BYTE*>((reinterpret_cast<ULONG_PTR>(out.data()) + 31) & ~ULONG_PTR{31});
  DdReadbackRequest r{0, 0, 0, 0, 8, 8, s, 0, nullptr, nullptr, 64, 16, 16, s->ulFormatCode, 32};
  ASSERT_EQ(lBltToSysMem(device.get(), &r, dst), S_OK);
  ASSERT_EQ(gpuCopies.size(), 1u);
  EXPECT_EQ(gpuCopies[0].pSource, s);
  EXPECT_EQ(gpuCopies[0].ulTargetWord & 0xFF, 0x2u);
  EXPECT_EQ(slots.readbacks.size(), 1u);

  superSampled.clear();
  device->Hwl.pfnMgpuSyncSurface = reinterpret_cast<HwlOp>(RecordSuperSample);
  Modes(0, 4, 0);  // super-sampling over both GPUs
  // The request is made through the surface's own flag, and the mode set above has to be
  // super-sampling as well. The same read-back request is used again, so the preparation comes
  // from these two changes.
  s->ulMgpuFlags |= MGPU_SURF_SUPER_AA_ASK;
  ASSERT_EQ(lBltToSysMem(device.get(), &r, dst), S_OK);
  EXPECT_EQ(superSampled, std::vector<SurfRecord*>{s});
}

// A chain of three surfaces and queues of two flips for both kinds of flip. The surfaces are held
// by pointer because DdSurface refers to itself and must stay at one address.
class FlipTest : public BltTest {
 protected:
  void SetUp() override {
    BltTest::SetUp();
    device->Hwl.pfnFlip = FakeFlip;
    device->Hwl.pfnGetVBlankStatus = FakeVblank;
    device->Hwl.pfnGetScanLine = FakeScanLine;
    device->Present.ulFlipQueueLenImmediate = device->Present.ulFlipQueueLenVsync = 2;
    for (auto& c : chain) c = std::make_unique<DdSurface>(Make(16, 16));
  }
  // Returns the driver's result. The field starts as E_FAIL, so a flip that left it unwritten
  // would not pass for a success.
  HRESULT Flip(int from, int to, DWORD flags = 0) {
    DD_FLIPDATA f{&dd, &chain[from]->l, &chain[to]->l, flags, E_FAIL, nullptr};
    DdFlip(&f);
    return f.ddRVal;
  }
  // Recovers the record that the DdSurface constructor stored.
  SurfRecord* rec(int i) { return reinterpret_cast<SurfRecord*>(chain[i]->g.dwReserved1); }
  std::unique_ptr<DdSurface> chain[3];
};

// With automatic processing off, no flip fence is reached and the two queue places stay taken. The
// third flip must be turned away without reaching the slot, hence still two recorded flips, and
// succeeds once Run has retired the work.
TEST_F(FlipTest, QueueOfTwoHoldsTheThirdFlipWhileTheGpuRetiresNothing) {
  processor.SetAutoRun(false);
  EXPECT_EQ(Flip(0, 1), S_OK);
  EXPECT_EQ(Flip(1, 2), S_OK);
  EXPECT_EQ(Flip(2, 0), DDERR_WASSTILLDRAWING);
  EXPECT_EQ(slots.flips.size(), 2u);
  processor.Run();
  EXPECT_EQ(Flip(2, 0), S_OK);
}

TEST_F(FlipTest, SurfaceFlippedAwayStaysBusyUntilTheFlipIsDone) {
  EXPECT_EQ(Flip(0, 1), S_OK);
  // Two busy answers are on hand. The first question about rec(0) takes one and the second the
  // other, so the third finds the flip done. If the question about rec(2) used one up, the second
  // answer for rec(0) would already be idle.
  slots.flipDoneAfter = 2;
  EXPECT_EQ(ulSurfBusy(device.get(), rec(0)), ULONG(DDERR_WASSTILLDRAWING));
  // Asking about another surface neither waits nor closes the flip.
  EXPECT_EQ(ulSurfBusy(device.get(), rec(2)), 0u);
  EXPECT_EQ(device->ulFlipPending, 1u);
  EXPECT_EQ(ulSurfBusy(device.get(), rec(0)), ULONG(DDERR_WASSTILLDRAWING));
  EXPECT_EQ(ulSurfBusy(device.get(), rec(0)), 0u);
  // The question that finds the flip done is also what closes it and clears the pending state, so
  // a caller that stops asking leaves the flip open.
  EXPECT_EQ(device->ulFlipPending, 0u);
  EXPECT_NE(device->Present.aulFlipFence[device->Present.ulFlipQueueWrite], 0u);
  EXPECT_TRUE(rec(1)->ulSurfFlags & SURF_FLAG_DISPLAY_MEMORY);
}

// A flip ends the frame of the context that drew the target; the allocation cache ages by those frames.
TEST_F(FlipTest, FlipEndsTheFrameOfTheTargetsContext) {
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  rec(1)->pOwnerContext = ctx.get();
  ASSERT_EQ(Flip(0, 1), S_OK);
  EXPECT_EQ(ctx->Timing.ulWord, 1u);
  // Closes the pending flip, whichever surface it concerns, before the next one starts.
  ulSurfBusy(device.get(), SURF_BUSY_ANY);
  ASSERT_EQ(Flip(1, 2), S_OK);
  EXPECT_EQ(ctx->Timing.ulWord, 1u) << "a target no context drew ends no frame";
  ulSurfBusy(device.get(), SURF_BUSY_ANY);
  ASSERT_EQ(Flip(2, 1), S_OK);
  EXPECT_EQ(ctx->Timing.ulWord, 2u);
  // The context dies with this function, so the record must stop pointing at it before TearDown.
  rec(1)->pOwnerContext = nullptr;
}

// A flip shows the target's single-sample surface: its multisample image is resolved into it first,
// for one application in the anti-aliasing mode of the settings.
TEST_F(FlipTest, AFlipResolvesTheTargetsMultisampleImageFirst) {
  device->Hwl.pfnMsaaResolve = reinterpret_cast<HwlOp>(RecordResolve);
  // Set from the start, yet it must have no effect until the application id matches further down.
  device->pSettings->aulWord[SET_AARM] = 4;
  auto ctx = std::make_unique<D3dContext>();
  ctx->pDevice = device.get();
  SurfRecord* ms = Make(16, 16);
  MsaaCompanion companion{};
  companion.pMsaaSurface = ms;
  companion.pSingle = rec(1);
  rec(1)->pOwnerContext = ctx.get();
  rec(1)->pMsaaCompanion = &companion;
  rec(1)->ulSurfFlags |= SURF_FLAG_MSAA_COMPANION;
  resolves.clear();
  resolveModes.clear();
  ASSERT_EQ(Flip(0, 1), S_OK);
  ASSERT_EQ(resolves.size(), 1u);
  EXPECT_EQ(resolves[0], std::make_pair(rec(1), ms));
  ulSurfBusy(device.get(), SURF_BUSY_ANY);
  ASSERT_EQ(Flip(1, 2), S_OK);
  EXPECT_EQ(resolves.size(), 1u) << "a target without a companion";
  ulSurfBusy(device.get(), SURF_BUSY_ANY);
  // The first flip left the image marked as resolved. Without clearing that, the last flip would
  // find nothing to do and record no second mode.
  companion.ulFlags = 0;  // drawn again since
  ctx->ulAppId = 166;
  ASSERT_EQ(Flip(2, 1), S_OK);
  // The first resolve ran in the context's own mode 0, the second in the 4 taken from the
  // settings. Afterwards the context is left in mode 1, as with presentation copies.
  EXPECT_EQ(resolveModes, (std::vector<ULONG>{0, 4}));
  EXPECT_EQ(ctx->ulResolveMode, 1u);
  rec(1)->pOwnerContext = nullptr;
  rec(1)->pMsaaCompanion = nullptr;
  rec(1)->ulSurfFlags &= ~SURF_FLAG_MSAA_COMPANION;
}

// Setting 1 follows the application's flag, 3 waits for the blank even when the application asks
// not to, and 0 flips immediately even without the flag.
TEST_F(FlipTest, VsyncSettingDecidesImmediateFlips) {
  struct Case {
    ULONG vsync;
    DWORD flags;
    ULONG immediate;
  } cases[] = {{1, DDFLIP_NOVSYNC, 1}, {3, DDFLIP_NOVSYNC, 0}, {0, 0, 1}, {1, 0, 0}};
  for (const Case& c : cases) {
    setting(SET_VSync) = c.vsync;
    slots.flips.clear();
    ASSERT_EQ(Flip(0, 1, c.flags), S_OK);
    ASSERT_EQ(slots.flips.size(), 1u);
    EXPECT_EQ(slots.flips[0].second, c.immediate) << c.vsync;
    // Closes the flip, so that the next case does not meet one still pending.
    ulSurfBusy(device.get(), SURF_BUSY_ANY);
  }
}

TEST_F(FlipTest, VerticalBlankAndScanLine) {
  // The scan line starts as 5. During the blank the driver reports the state and leaves that field
  // alone; outside it the layer's 77 is stored.
  DD_GETSCANLINEDATA s{&dd, 5, E_FAIL, nullptr};
  slots.vblank = {1};
  DdGetScanLine(&s);
  EXPECT_EQ(s.ddRVal, DDERR_VERTICALBLANKINPROGRESS);
  EXPECT_EQ(s.dwScanLine, 5u);
  slots.vblank = {0};
  DdGetScanLine(&s);
  EXPECT_EQ(s.ddRVal, S_OK);
  EXPECT_EQ(s.dwScanLine, 77u);

  // Flag 2 is DDWAITVB_BLOCKBEGINEVENT, the event form of the wait, which is refused as a bad
  // parameter.
  DD_WAITFORVERTICALBLANKDATA w{&dd, 2, 0, 0, E_FAIL, nullptr};
  DdWaitForVerticalBlank(&w);
  EXPECT_EQ(w.ddRVal, DDERR_INVALIDPARAMS);
  device->aulHeadInfo[ulCurrentHead(device.get())][14] = 60;
  slots = BltSlots{};
  // A wait for the beginning must not accept a blank already under way. It reads past the two 1s,
  // then past the two 0s of the visible part, and ends at the next 1: five questions.
  slots.vblank = {1, 1, 0, 0, 1};
  w.dwFlags = DDWAITVB_BLOCKBEGIN;
  DdWaitForVerticalBlank(&w);
  EXPECT_EQ(w.ddRVal, S_OK);
  EXPECT_EQ(slots.vblankAsked, 5u);
  // A head whose blank status never changes ends the wait by the engine clock.
  EngTestSetVirtualTime(true);
  slots = BltSlots{};
  // The single 0 repeats without end, so the wait has to stop on time; the virtual clock keeps
  // that from taking real time.
  slots.vblank = {0};
  w.dwFlags = DDWAITVB_BLOCKEND;
  DdWaitForVerticalBlank(&w);
  EXPECT_EQ(w.ddRVal, DDERR_GENERIC);
  EngTestSetVirtualTime(false);
}

// ---- GDI exports ----

extern "C" void APIENTRY FakeGdiOp(DeviceRecord* device, PVOID) {
  g_slots->gdiCalls++;
  // Noted during the call, because the export takes its mask entry off the stack again before it
  // returns.
  g_slots->gdiDepth = device->MaskStack.lDepth;
  if (ULONG* p = pCmdBufReserveDwords(device->CmdBufs.pCmdBufCur, 1)) *p = 0x80000000;
}

TEST_F(BltTest, GdiExportsRunOnGpuOneAndSubmit) {
  using Export = void(APIENTRY*)(DeviceRecord*, PVOID);
  // The order matters: entry k is paired with the k-th slot counted from pfnGdiStretchBlt, so the
  // list has to follow the layout of the slot table.
  const Export exports[] = {vGDI3DStretchBlt,        vGDI3DAlphaBlt,         vGDI3DGradientFill,
                            vGDI3DAATextOut,         vGDI3DSolidFill,        vGDI3DStretchBlt_WA,
                            vGDI3DAlphaBlt_WA,       vGDI3DGradientFill_WA,  vGDI3DAATextOut_WA,
                            vGDI3DSolidFill_WA,      vGDI3DDesktopComposition_WA, vGDI3DTalenEncode_WA,
                            vGDI3DTalenTranslatePalette_WA};
  // Taken before the first export, so that a depth or dropped count that slowly drifts would show
  // in later rounds too.
  const GpuMaskStack before = device->MaskStack;
  for (ULONG k = 0; k < 13; ++k) {
    auto** slot = reinterpret_cast<void**>(&device->Hwl.pfnGdiStretchBlt) + k;
    *slot = reinterpret_cast<void*>(&FakeGdiOp);
    slots = BltSlots{};
    const ULONG submits = device->CmdBufs.ulSubmitCount;
    exports[k](device.get(), nullptr);
    EXPECT_EQ(slots.gdiCalls, 1u) << k;
    EXPECT_EQ(slots.gdiDepth, before.lDepth + 1);
    // Exactly one submission each: the operation's commands go out at once instead of waiting for
    // later work to fill the buffer.
    EXPECT_EQ(device->CmdBufs.ulSubmitCount, submits + 1) << k;
    EXPECT_EQ(device->MaskStack.lDepth, before.lDepth);
    EXPECT_EQ(device->MaskStack.ulDropped, before.ulDropped);
    EXPECT_EQ(device->MaskStack.aulEntry[before.lDepth], before.aulEntry[before.lDepth]);
    *slot = nullptr;
  }
  // Without the slot (family 6 has no slot 115) or without a device nothing runs or is submitted.
  const ULONG submits = device->CmdBufs.ulSubmitCount;
  // The loop has emptied each slot again, so this export finds none to call. The submission count
  // must stay where it was, as an empty call has nothing to send.
  slots = BltSlots{};
  vGDI3DTalenEncode_WA(device.get(), nullptr);
  vGDI3DSolidFill(nullptr, nullptr);
  EXPECT_EQ(slots.gdiCalls, 0u);
  EXPECT_EQ(device->CmdBufs.ulSubmitCount, submits);
}

TEST_F(BltTest, GdiQueries) {
  // Word 0 is the caller's size in bytes. At 32 the query fails and leaves word 1 untouched; at
  // 64, the full sixteen words, it adds the bits 0x7FF to the 0x10000 already there.
  ULONG block[16] = {32, 0x10000};
  EXPECT_FALSE(bGDI3DQueryDesktopCompositionSupport(device.get(), block));
  EXPECT_EQ(block[1], 0x10000u);
  block[0] = 64;
  EXPECT_TRUE(bGDI3DQueryDesktopCompositionSupport(device.get(), block));
  EXPECT_EQ(block[1], 0x107FFu);
  ULONG info[16];
  // Filled with a pattern first, so the zero in the last word shows that the query clears the
  // block to its end. Index 1 is refused; index 0 answers.
  std::memset(info, 0xAB, sizeof(info));
  EXPECT_FALSE(bGDI3DQueryInfo(device.get(), 1, info));
  EXPECT_TRUE(bGDI3DQueryInfo(device.get(), 0, info));
  EXPECT_EQ(info[0], 3u);
  EXPECT_EQ(info[15], 0u);
}

}  // namespace
}  // namespace memtest
