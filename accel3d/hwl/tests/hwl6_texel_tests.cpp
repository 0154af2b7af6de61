// Family-6 element access through the address library, the tiled/linear copy of slot 21, the
// linear-copy CPU access and the software texel routines and blits.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "core/blt.h"
#include "core/device_core.h"
#include "core/obj_pool.h"
#include "core/surf_internal.h"
#include "family6/calc6.h"
#include "hwl6_slots_fixture.h"

using namespace hwl6test;

namespace {

// Exercises the CPU side of tiled surfaces, from single elements through rectangle copies and
// uploads to the linear view for callers and software blits. A test lays a surface out in a tile
// mode, runs one operation on its host memory, and reads texels back with Element(), which goes
// through the address library, so that expectations can be given in x and y whatever the layout.
// Context() ties a surface's access record to that memory. Tests that need driver-internal
// surfaces use a derived fixture that adds the pools.
class Hwl6Texels : public Hwl6Slots {
 protected:
  // A context over the record's host memory.
  Hwl6TexelContext Context(Surf& s, Hwl6TexelAccess* a) {
    // The context keeps the pointer `a` and the address of the surface's bytes, so both have to
    // outlive it.
    vHwl6TexelAccessInit(a, s.s(), device.get());
    return Hwl6TexelContext{device.get(), s.memory.data(), a, static_cast<ULONG>(s.memory.size())};
  }
  std::vector<BYTE> Element(Surf& s, ULONG x, ULONG y) {
    Hwl6TexelAccess a;
    Hwl6TexelContext c = Context(s, &a);
    // Sixteen bytes hold the largest element used here, 128 bits. The read returns the element's
    // size in bytes, and trimming to it lets whole vectors be compared.
    std::vector<BYTE> d(16, 0);
    const LONG n = lHwl6ReadTexel(d.data(), x, y, 0, 0, &c);
    d.resize(static_cast<size_t>(n));
    return d;
  }
  // The handle holds a SurfAddrCalc pointer, so it is cast back to exactly that type; a derived
  // class is reached by a second cast, as CountingCalc6 does.
  SurfAddrCalc* Calc() { return static_cast<SurfAddrCalc*>(pHwl6Private(device.get())->hSurfAddr); }
};

// The device's calculator, counting its element-address computations while it stands in.
class CountingCalc6 : public SurfAddrCalc6 {
 public:
  // Delegates so that the private record has a name in the initialisers that copy from its
  // calculator.
  explicit CountingCalc6(DeviceRecord* device) : CountingCalc6(device, pHwl6Private(device)) {}
  // Puts the replaced calculator back into the handle. The copy shares its decoder pointer, which
  // is cleared here because the base destructor runs after this body and must not find it.
  ~CountingCalc6() override {
    private_->hSurfAddr = static_cast<SurfAddrCalc*>(original_);
    pDecoder = nullptr;  // the original's
  }
  // Mutable because the overridden address function is const.
  mutable ULONG elementCalls = 0;

 protected:
  uint32_t ElemAddrFromCoord(const SurfAddrElemAddrIn* in, SurfAddrElemAddrOut* out) const override {
    ++elementCalls;
    // The qualified name calls the base version directly; an unqualified call would come back here
    // without end.
    return SurfAddrCalc6::ElemAddrFromCoord(in, out);
  }

 private:
  CountingCalc6(DeviceRecord*, Hwl6Private* p)
      : SurfAddrCalc6(*static_cast<SurfAddrCalc6*>(static_cast<SurfAddrCalc*>(p->hSurfAddr))),
        private_(p),
        original_(static_cast<SurfAddrCalc6*>(static_cast<SurfAddrCalc*>(p->hSurfAddr))) {
    // From here until destruction, address calls made through the device arrive at this object.
    // The pointer is converted to the base type first, since that is what readers of the handle
    // cast to.
    p->hSurfAddr = static_cast<SurfAddrCalc*>(this);
  }
  Hwl6Private* private_;
  SurfAddrCalc6* original_;
};

void Argb(Surf& s) { s.Rgb(0xFF0000, 0xFF00, 0xFF, 0xFF000000); }
// The colour masks match Argb and only the alpha mask is missing, so a blit between the two
// crosses formats without moving a colour bit.
void Xrgb(Surf& s) { s.Rgb(0xFF0000, 0xFF00, 0xFF, 0); }

// ---- element access ----

TEST_F(Hwl6Texels, SubByteElementWritesChangeOnlyTheirBits) {
  Hwl6TexelAccess a{};
  a.bitsPerElement = 4, a.pitch = 64, a.height = 1, a.numSlices = a.numSamples = 1, a.tileMode = 1;
  std::vector<BYTE> memory(64, 0);
  memory[0] = 0x0A;
  const BYTE f = 0x0F;
  // Two 4-bit elements share a byte, with x = 1 in the high half. 0x0A therefore becomes 0xFA
  // here, and writing 3 at x = 0 then gives 0xF3.
  a.x = 1;
  // The result counts whole bytes, and 4 / 8 is 0, so zero does not mean that nothing was written.
  EXPECT_EQ(lHwl6ElementWrite(device.get(), &a, &f, memory.data(), 64), 0);
  EXPECT_EQ(memory[0], 0xFA);
  const BYTE three = 0x3;
  a.x = 0;
  lHwl6ElementWrite(device.get(), &a, &three, memory.data(), 64);
  EXPECT_EQ(memory[0], 0xF3);
  BYTE back = 0;
  a.x = 1;
  lHwl6ElementRead(device.get(), &a, &back, memory.data(), 64);
  // The element arrives shifted down to the low bits, not in the place it has in memory.
  EXPECT_EQ(back, 0xF);
}

TEST_F(Hwl6Texels, OddByteElementsAreNotReadFromATiledLayout) {
  Hwl6TexelAccess a{};
  a.pitch = 64, a.height = 64, a.numSlices = a.numSamples = 1, a.tileMode = 4, a.x = 9, a.y = 3;
  // One value fills the whole memory, so the bytes read do not depend on where the tiling puts the
  // element.
  std::vector<BYTE> memory(64 * 64 * 4, 0x5A);
  BYTE data[8];
  std::memset(data, 0xEE, sizeof(data));
  a.bitsPerElement = 16;
  EXPECT_EQ(lHwl6ElementRead(device.get(), &a, data, memory.data(), memory.size()), 2);
  EXPECT_EQ(data[0], 0x5A);
  EXPECT_EQ(data[1], 0x5A);
  std::memset(data, 0xEE, sizeof(data));
  a.bitsPerElement = 24;
  // The size 3 comes back although the buffer stays at 0xEE, so the return value does not tell a
  // caller whether data was delivered.
  EXPECT_EQ(lHwl6ElementRead(device.get(), &a, data, memory.data(), memory.size()), 3);
  EXPECT_EQ(data[0], 0xEE);
}

TEST_F(Hwl6Texels, ElementsPastTheMappedMemoryAreNeitherReadNorWritten) {
  Hwl6TexelAccess a{};
  a.bitsPerElement = 32, a.pitch = 64, a.height = 4, a.numSlices = a.numSamples = 1, a.tileMode = 1;
  // The surface takes 64 x 4 x 4 = 1024 bytes, which is also the size handed in as mapped. Row 4
  // starts at byte 1024, in the 16 spare bytes, so a write past the bound would be seen there
  // without leaving the vector.
  std::vector<BYTE> memory(64 * 4 * 4 + 16, 0x11);
  const BYTE data[4] = {1, 2, 3, 4};
  a.x = 0, a.y = 4;  // the row past the surface, inside the buffer's slack
  // Here too the element's size is returned, although the write was dropped.
  EXPECT_EQ(lHwl6ElementWrite(device.get(), &a, data, memory.data(), 64 * 4 * 4), 4);
  EXPECT_EQ(memory[64 * 4 * 4], 0x11);
}

TEST_F(Hwl6Texels, RectangleCopyBetweenTiledAndLinearKeepsEveryElement) {
  for (LONG left : {0, 1}) {  // 1: not on a 64-bit boundary, element by element
    Surf src(64, 8, DDSCAPS_TEXTURE), dst(64, 8, DDSCAPS_TEXTURE);
    Lay(src, 1);
    Lay(dst, 4);
    for (size_t i = 0; i < src.memory.size(); ++i) src.memory[i] = static_cast<BYTE>(i * 7 + 1);
    Hwl6TexelAccess sa, da;
    Hwl6TexelContext sc = Context(src, &sa), dc = Context(dst, &da);
    // One row of 32 elements, used for both source and destination.
    const RECTL r = {left, 2, left + 32, 3};
    {
      // Lives in its own block so that the device has its own calculator back before Element() is
      // used below. For left 0 the 32 elements move as 16 pairs, with one source and one
      // destination address each, 32 calls; for left 1 there are 64.
      CountingCalc6 counting(device.get());
      EXPECT_EQ(lHwl6CopyRectElements(&sc, device.get(), &dc, &r, &r), 32) << left;
      // Two elements per pair on the 64-bit path; one per pair element by element.
      EXPECT_EQ(counting.elementCalls, left == 0 ? 2u * 16 : 2u * 32) << left;
    }
    for (ULONG x = 0; x < 64; ++x) {
      const bool inside = static_cast<LONG>(x) >= left && static_cast<LONG>(x) < left + 32;
      // Outside the rectangle the destination still holds zeros, and no source element is all
      // zero, since neighbouring bytes differ by 7. Equality therefore marks exactly the copied
      // columns.
      EXPECT_EQ(Element(dst, x, 2) == Element(src, x, 2), inside) << "x " << x;
    }
  }
}

TEST_F(Hwl6Texels, RectangleCopyIsClippedToBothSurfaces) {
  Surf src(16, 4, DDSCAPS_TEXTURE), dst(64, 8, DDSCAPS_TEXTURE);
  Lay(src, 1);
  Lay(dst, 1);
  std::memset(src.memory.data(), 0x77, src.memory.size());
  const std::vector<BYTE> before = dst.memory;
  Hwl6TexelAccess sa, da;
  Hwl6TexelContext sc = Context(src, &sa), dc = Context(dst, &da);
  const ULONG sp = src.w()->ulLibPitch;
  // The left edge lies two columns before the end of the library pitch, so of the 32 columns asked
  // for only two exist in the source: 2 x 4 rows = 8 elements.
  const RECTL sr = {static_cast<LONG>(sp) - 2, 0, static_cast<LONG>(sp) + 30, 4};
  const RECTL dr = {0, 0, 32, 4};
  EXPECT_EQ(lHwl6CopyRectElements(&sc, device.get(), &dc, &sr, &dr), 2 * 4);
  EXPECT_EQ(Element(dst, 2, 0), std::vector<BYTE>(4, 0)) << "nothing past the source's pitch";
  EXPECT_EQ(Element(dst, 1, 0), std::vector<BYTE>(4, 0x77));
}

// ---- slot 21 ----

TEST_F(Hwl6Texels, Dxt1UploadCountsBytesAsBlocks) {
  Surf s(64, 16, DDSCAPS_TEXTURE, 4);
  s.Fourcc(FOURCC_DXT1);
  s.w()->ulTexFormat = 49;
  Lay(s, 1);
  ASSERT_EQ(s.w()->ulLibBpp, 64u);
  std::vector<BYTE> image(32);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(0x80 + i);
  DdUploadRequest q{};
  // Left and width are byte counts here, at 8 bytes to a DXT1 block: 16 / 8 starts at block 2, and
  // 32 / 8 gives four blocks, columns 2 to 5. The 32 image bytes are used up exactly.
  q.ulDstLeft = 16, q.ulWidth = 32, q.ulHeight = 1;
  q.pDst = s.s();
  q.pbSrc = image.data();
  q.ulSrcPitch = 32;
  q.ulBpp = 4;
  EXPECT_EQ(dHwl6TiledLinearCopy(device.get(), &q), S_OK);
  for (ULONG column = 0; column < 8; ++column) {
    const std::vector<BYTE> block = Element(s, column, 0);
    if (column >= 2 && column <= 5) {
      EXPECT_EQ(block, std::vector<BYTE>(image.begin() + (column - 2) * 8, image.begin() + (column - 1) * 8))
          << column;
    } else {
      EXPECT_EQ(block, std::vector<BYTE>(8, 0)) << column;
    }
  }
}

TEST_F(Hwl6Texels, UploadReadsNothingPastTheImageAndWritesNothingPastTheSurface) {
  Surf s(64, 4, DDSCAPS_TEXTURE);
  Lay(s, 4);
  const ULONG pitch = s.w()->ulLibPitch;
  std::vector<BYTE> image(4 * 4, 0x33);
  DdUploadRequest q{};
  // Both sizes reach far past the surface and the image, so the copy has to find the smaller limit
  // itself.
  q.ulDstLeft = pitch - 8, q.ulWidth = 100, q.ulHeight = 100;
  q.pDst = s.s();
  q.pbSrc = image.data();
  q.ulSrcPitch = 16;
  q.ulBpp = 32;
  q.ulSrcWidth = 4, q.ulSrcHeight = 1;  // the image is four texels of one row
  EXPECT_EQ(dHwl6TiledLinearCopy(device.get(), &q), S_OK);
  // The four image texels land in columns pitch - 8 to pitch - 5. The column after them and the
  // row below must still be zero.
  EXPECT_EQ(Element(s, pitch - 8 + 3, 0), std::vector<BYTE>(4, 0x33));
  EXPECT_EQ(Element(s, pitch - 8 + 4, 0), std::vector<BYTE>(4, 0));
  EXPECT_EQ(Element(s, pitch - 8, 1), std::vector<BYTE>(4, 0));
  // Without the image's extent the surface alone bounds the row: nothing wraps into the next one.
  Surf l(64, 4, DDSCAPS_TEXTURE);
  Lay(l, 1);
  std::vector<BYTE> wide(100 * 4, 0x44);
  // Clearing the request also leaves the source width and height at 0, which counts as no extent
  // given. Eight of the 100 texels still fit in the row.
  q = {};
  q.ulDstLeft = l.w()->ulLibPitch - 8, q.ulWidth = 100, q.ulHeight = 1;
  q.pDst = l.s();
  q.pbSrc = wide.data();
  q.ulSrcPitch = 400;
  q.ulBpp = 32;
  EXPECT_EQ(dHwl6TiledLinearCopy(device.get(), &q), S_OK);
  EXPECT_EQ(Element(l, l.w()->ulLibPitch - 1, 0), std::vector<BYTE>(4, 0x44));
  // In a linear layout the texel after the last column is column 0 of the next row, so a row that
  // was not cut would show here.
  EXPECT_EQ(Element(l, 0, 1), std::vector<BYTE>(4, 0));
}

TEST_F(Hwl6Texels, Slot21LeavesASurfaceThatCannotBeMappedAlone) {
  Surf s(16, 4, DDSCAPS_TEXTURE);
  Lay(s, 4);
  // Takes away the driver's pointer to the memory, so there is nothing the copy could write
  // through.
  s.s()->Alloc.pvDriver = nullptr;
  std::vector<BYTE> image(16 * 4 * 4, 0x55);
  DdUploadRequest q{};
  q.ulWidth = 16, q.ulHeight = 4;
  q.pDst = s.s();
  q.pbSrc = image.data();
  q.ulSrcPitch = 64;
  q.ulBpp = 32;
  // The slot answers S_OK even though it copied nothing, as it also does for the null request at
  // the end.
  EXPECT_EQ(dHwl6TiledLinearCopy(device.get(), &q), S_OK);
  EXPECT_EQ(s.memory, std::vector<BYTE>(s.memory.size(), 0));
  // The way out without a mapping must not leave a lock counted on the surface.
  EXPECT_EQ(s.s()->Alloc.ulLockCount, 0u);
  EXPECT_EQ(dHwl6TiledLinearCopy(device.get(), nullptr), S_OK);
}

TEST_F(Hwl6Texels, UploadThroughSlot21ReadsBackThroughElementReadsForEveryModeAndSize) {
  // A fixed seed, so that a failing size or rectangle comes up again on the next run.
  std::mt19937 rng(77);
  ULONG ran = 0;
  for (ULONG mode = 0; mode < 16; ++mode) {
    for (ULONG bpp : {8u, 16u, 32u, 64u, 128u}) {
      Surf s(24 + rng() % 200, 8 + rng() % 100, DDSCAPS_TEXTURE, bpp);
      // Asks the library for the layout first, because it may answer with another tile mode or
      // element size than the one requested.
      SurfAddrSurfaceOut probe{};
      if (dHwl6SurfaceLayout(s.s(), &probe, device.get(), mode, 1, 0, nullptr) != S_OK || probe.tileMode != mode ||
          probe.bitsPerElement != bpp) {
        continue;  // the library lays this mode out differently: nothing to check for it
      }
      Lay(s, mode);
      // Random contents make a stray write very likely to change a byte, which the comparison with
      // `before` then finds.
      for (BYTE& b : s.memory) b = static_cast<BYTE>(rng());
      const std::vector<BYTE> before = s.memory;
      const ULONG e = bpp / 8, w = s.s()->ulWidth, h = s.s()->ulHeight;
      // The remainder is taken over w - x0, so x0 + rw is at most w and the rectangle is at least
      // one texel wide; the rows work the same way.
      const ULONG x0 = rng() % w, y0 = rng() % h, rw = 1 + rng() % (w - x0), rh = 1 + rng() % (h - y0);
      std::vector<BYTE> image(rw * rh * e);
      for (BYTE& b : image) b = static_cast<BYTE>(rng());
      DdUploadRequest q{};
      q.ulDstLeft = x0, q.ulDstTop = y0, q.ulWidth = rw, q.ulHeight = rh;
      q.pDst = s.s();
      q.pbSrc = image.data();
      q.ulSrcPitch = rw * e;
      q.ulBpp = bpp;
      ASSERT_EQ(dHwl6TiledLinearCopy(device.get(), &q), S_OK);
      // Collects the offset of each byte that the rectangle owns, as given by the address library
      // itself. The bytes not in this set are checked afterwards.
      std::set<ULONGLONG> touched;
      Hwl6TexelAccess a;
      vHwl6TexelAccessInit(&a, s.s(), device.get());
      for (ULONG y = 0; y < rh; ++y) {
        for (ULONG x = 0; x < rw; ++x) {
          const std::vector<BYTE> want(image.begin() + (y * rw + x) * e, image.begin() + (y * rw + x + 1) * e);
          ASSERT_EQ(Element(s, x0 + x, y0 + y), want) << "mode " << mode << " bpp " << bpp;
          a.x = x0 + x, a.y = y0 + y;
          SurfAddrElemAddrOut out{};
          out.size = sizeof(out);
          ASSERT_EQ(Calc()->ElemAddr(&a, &out), SURFADDR_OK);
          for (ULONG k = 0; k < e; ++k) touched.insert(out.addr + k);
        }
      }
      // Second half of the check: reading the rectangle back shows that it arrived, and this shows
      // that nothing else in the surface moved.
      for (size_t i = 0; i < s.memory.size(); ++i) {
        if (!touched.count(i)) {
          ASSERT_EQ(s.memory[i], before[i]) << "byte " << i << " mode " << mode << " bpp " << bpp;
        }
      }
      ++ran;
    }
  }
  // 16 modes by 5 sizes make 80 combinations. Without a lower bound the test would pass even if
  // the probe had skipped them all.
  EXPECT_GE(ran, 20u) << "most modes and sizes were laid out";
}

// ---- linear-copy CPU access ----

// Slots 14 and 15 on the CPU path: the device core's lock hands the caller the surface's user-memory
// view, so that view must be the linear image, and what the caller writes there is tiled back.
TEST_F(Hwl6Texels, CpuPathCopiesTheTiledImageOutAndBack) {
  Surf s(64, 16, DDSCAPS_TEXTURE);
  Lay(s, 4);
  s.w()->ulTexFormat = 26;  // not format 1: the CPU path
  // Marks the surface as one whose CPU access goes through a linear copy.
  s.w()->ulFormatMarks |= HWL6_MARK_LINEAR_COPY;
  for (size_t i = 0; i < s.memory.size(); ++i) s.memory[i] = static_cast<BYTE>(i * 13);
  ASSERT_EQ(dHwl6SurfaceBeginCpuAccess(device.get(), s.s()), S_OK);
  BYTE* image = s.s()->pbShadowUserMem;
  ASSERT_NE(image, nullptr) << "the caller's view is the linear image";
  const ULONG pitch = s.s()->ulPitch;
  // Texel (3, 5) of the linear view begins at 5 rows of the pitch plus 3 x 4 bytes, and must equal
  // what the tiled memory holds for the same coordinates.
  EXPECT_EQ(std::vector<BYTE>(image + 5 * pitch + 3 * 4, image + 5 * pitch + 4 * 4), Element(s, 3, 5));
  std::memset(image + 5 * pitch + 3 * 4, 0xAB, 4);
  // Ending the access tiles the changed image back and then drops the view, so the pointer in
  // `image` must not be used after this.
  ASSERT_EQ(dHwl6SurfaceEndCpuAccess(device.get(), s.s()), S_OK);
  EXPECT_EQ(s.s()->pbShadowUserMem, nullptr);
  EXPECT_EQ(Element(s, 3, 5), std::vector<BYTE>(4, 0xAB));
  EXPECT_FALSE(bHwl6CpuCopyEnd(device.get(), s.s())) << "no image left to write back";
  // Memory of this placement is refused before any copy is made, and the caller learns it from the
  // false result.
  s.s()->ulKind = PLACEMENT_LOCAL_INVISIBLE;
  EXPECT_FALSE(bHwl6CpuCopyBegin(device.get(), s.s()));
}

TEST_F(Hwl6Texels, GpuPathEndWithoutATemporarySurfaceRetilesOnTheCpu) {
  Surf s(64, 16, DDSCAPS_TEXTURE);
  Lay(s, 4);
  s.w()->ulTexFormat = 1;  // the GPU path; the fixture's device has no surface pool, so no temporary
  // The chained assignment clears the tile word and keeps the 0 for the comparison after the call.
  const ULONG mode = s.w()->ulLibTileMode, swizzle = s.s()->ulTileWord = 0;
  // The memory holds the linear image that the GPU begin left there.
  const ULONG pitch = s.s()->ulPitch;
  for (ULONG y = 0; y < 16; ++y) {
    // The largest value is 63 + 3 x 15 = 108, so it fits in a byte and is not cut by memset.
    for (ULONG x = 0; x < 64; ++x) std::memset(&s.memory[y * pitch + x * 4], static_cast<int>(x + 3 * y), 4);
  }
  EXPECT_TRUE(bHwl6CpuCopyEnd(device.get(), s.s()));
  // The retiling must leave the surface described as tiled, just as it was, or later element reads
  // would look in the wrong places.
  EXPECT_EQ(s.w()->ulLibTileMode, mode);
  EXPECT_EQ(s.s()->ulTileWord, swizzle);
  for (ULONG y : {0u, 5u, 15u}) {
    for (ULONG x : {0u, 9u, 63u}) {
      EXPECT_EQ(Element(s, x, y), std::vector<BYTE>(4, static_cast<BYTE>(x + 3 * y))) << x << "," << y;
    }
  }
}

// A device that can make driver-internal surfaces (through the layer's own slot 11).
class Hwl6InternalSurfaces : public Hwl6Texels {
 protected:
  void SetUp() override {
    // The base set-up comes first because it makes the device that the pools are attached to.
    Hwl6Texels::SetUp();
    device->pSurfPool = pPoolCreate(HWL6_SURFACE_BYTES, 0, 0, 0);
    device->pSurfHwPool = pPoolCreate(HWL6_SURFACE_HW_BYTES, 0, 0, 0);
    device->Surf.bWantHwRecords = 1;
  }
  void TearDown() override {
    // The pools go before the base teardown, since emptying the surface pool still needs the
    // device. The pointers are then cleared so that nothing later finds a destroyed pool.
    vSurfPoolDestroy(static_cast<ObjPool*>(device->pSurfPool), device.get());
    vDevicePoolDestroy(device->pSurfHwPool);
    device->pSurfPool = device->pSurfHwPool = nullptr;
    Hwl6Texels::TearDown();
  }
};

TEST_F(Hwl6InternalSurfaces, GpuPathKeepsTheTiledDescriptionAndFreesItsTemporary) {
  Surf s(64, 16, DDSCAPS_TEXTURE);
  Argb(s);
  Lay(s, 4);
  s.w()->ulTexFormat = 1;
  // A tile word other than 0, so that losing it on the way through the copy would show.
  s.s()->ulTileWord = 0x30;
  const ULONG mode = s.w()->ulLibTileMode;
  auto* pool = static_cast<ObjPool*>(device->pSurfPool);
  // Taken before Begin, so a temporary surface that End does not release would show as a higher
  // count.
  const ULONG live = pool->ulCount;
  ASSERT_TRUE(bHwl6CpuCopyBegin(device.get(), s.s()));
  EXPECT_EQ(s.s()->pbShadowUserMem, nullptr) << "the GPU made the linear image in place";
  // The memory holds a linear image between Begin and End, yet the record goes on describing the
  // tiled layout, which End needs to tile it back.
  EXPECT_EQ(s.w()->ulLibTileMode, mode);
  EXPECT_EQ(s.s()->ulTileWord, 0x30u);
  EXPECT_TRUE(bHwl6CpuCopyEnd(device.get(), s.s()));
  EXPECT_EQ(s.w()->ulLibTileMode, mode);
  EXPECT_EQ(s.s()->ulTileWord, 0x30u);
  EXPECT_EQ(pool->ulCount, live) << "the temporary surface records are gone";
}

TEST_F(Hwl6InternalSurfaces, TargetMadeThroughTheDeviceCoreGetsItsLayoutAndCmask) {
  // Switched on before the surface is made, so that the setting is in force for the layout as well
  // as for the metadata call.
  word(SET_CMaskEnable) = 1;
  InternalSurfDesc d{};
  d.ulWidth = 256, d.ulHeight = 128, d.ulDepth = 1;
  d.PixelFormat.dwSize = sizeof(DDPIXELFORMAT);
  d.PixelFormat.dwFlags = DDPF_RGB | DDPF_ALPHAPIXELS;
  d.PixelFormat.dwRGBBitCount = 32;
  d.PixelFormat.dwRBitMask = 0xFF0000, d.PixelFormat.dwGBitMask = 0xFF00, d.PixelFormat.dwBBitMask = 0xFF;
  d.lCaps = DDSCAPS_3DDEVICE;
  d.ulTilingFlags = HWL6_TILE_1D | HWL6_TILE_2D;
  // A list of one placement, so local memory is the only choice offered.
  d.ulKindCount = 1;
  d.alKind[0] = PLACEMENT_LOCAL;
  auto* pool = static_cast<ObjPool*>(device->pSurfPool);
  const ULONG live = pool->ulCount;
  SurfRecord* s = pSurfCreateInternal(device.get(), &d);
  ASSERT_NE(s, nullptr);
  const Hwl6SurfWords* w = pHwl6Words(s);
  // Not an equality, because the library may pad pitch and height beyond the 256 x 128 asked for.
  EXPECT_GE(w->ulLibPitch, 256u);
  EXPECT_GE(w->ulLibHeight, 128u);
  EXPECT_NE(ulHwl6TileCode(s), 0u) << "a tiled target";
  ASSERT_NE(s->pHw, nullptr);
  ASSERT_EQ(dHwl6SurfaceAllocMetadata(device.get(), s), S_OK);
  EXPECT_NE(s->ulSurfFlags & HWL6_SURF_METADATA, 0u);
  EXPECT_NE(pHwl6Hw(s)->Meta.pvDriver, nullptr);
  // The metadata goes first, because its allocation is recorded in the surface's hardware record.
  dHwl6SurfaceFreeMetadata(device.get(), s);
  vSurfDestroyInternal(s, device.get());
  EXPECT_EQ(pool->ulCount, live);
}

// ---- texel routines ----

TEST_F(Hwl6Texels, TexelRoutinesRoundTrip) {
  // `out` differs from `in` where a format rounds or drops a channel. 0.5 x 255 = 127.5 is stored
  // as 0x80 and returns as 128/255. Formats 23 and 34 keep no alpha and read back 1, and 34 also
  // loses blue. In the wrapping row 17/15 becomes 17 = 0x11, of which four bits leave 1.
  struct Case {
    ULONG format, bpp;
    FLOAT in[4];
    ULONG stored;  // first dword
    FLOAT out[4];
  } cases[] = {
      {21, 32, {1, 0.5f, 0, 1}, 0xFFFF8000, {1, 128 / 255.0f, 0, 1}},
      {22, 32, {0, 0, 1, 0}, 0x000000FF, {0, 0, 1, 0}},
      {23, 16, {1, 1, 0, 0}, 0xFFE0, {1, 1, 0, 1}},
      {25, 16, {0, 0, 1, 1}, 0x801F, {0, 0, 1, 1}},
      {26, 16, {1, 0, 0, 1}, 0xFF00, {1, 0, 0, 1}},
      {26, 16, {17 / 15.0f, 0, 0, 0}, 0x0100, {1 / 15.0f, 0, 0, 0}},  // no clamp: the field wraps
      {34, 32, {1, 0, 0.5f, 0}, 0x0000FFFF, {1, 0, 0, 1}},
      {36, 64, {1, 0, 1, 0}, 0x0000FFFF, {1, 0, 1, 0}},
      {116, 128, {2.5f, -1, 0, 1}, 0x40200000, {2.5f, -1, 0, 1}},
  };
  for (const Case& c : cases) {
    Surf s(8, 1, DDSCAPS_TEXTURE, c.bpp);
    Lay(s, 1);
    PFN_HWL6_TEXEL write = nullptr, read = nullptr;
    vHwl6TexelRoutines(c.format, &write, &read);
    ASSERT_NE(write, nullptr) << c.format;
    ASSERT_NE(read, nullptr) << c.format;
    Hwl6TexelAccess a;
    Hwl6TexelContext ctx = Context(s, &a);
    FLOAT in[4] = {c.in[0], c.in[1], c.in[2], c.in[3]}, out[4] = {};
    write(2, 0, &ctx, in);
    ULONG stored = 0;
    const std::vector<BYTE> e = Element(s, 2, 0);
    // A 16-bit format has only two bytes to copy; the upper half of `stored` keeps its zero, so
    // all formats compare against one dword.
    std::memcpy(&stored, e.data(), e.size() < 4 ? e.size() : 4);
    EXPECT_EQ(stored, c.stored) << "format " << c.format;
    read(2, 0, &ctx, out);
    for (ULONG k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[k], c.out[k]) << "format " << c.format << " channel " << k;
  }
}

TEST_F(Hwl6Texels, FormatsWithoutRoutines) {
  PFN_HWL6_TEXEL write = nullptr, read = nullptr;
  vHwl6TexelRoutines(30, &write, &read);
  EXPECT_NE(read, nullptr);
  EXPECT_EQ(write, nullptr) << "X4R4G4B4 is read only";
  // `read` still holds the routine of format 30, so finding null afterwards shows that the call
  // clears it for a format without routines.
  vHwl6TexelRoutines(20, &write, &read);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(write, nullptr);
}

TEST_F(Hwl6Texels, SoftUploadWritesTheRectangleIntoATiledSurface) {
  Surf s(32, 8, DDSCAPS_TEXTURE);
  Lay(s, 4);
  std::vector<BYTE> image(8 * 4 * 2);
  // The values run from 1 to 64, so no source byte is zero and a zero texel in the surface means
  // it was not written.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<BYTE>(i + 1);
  DdUploadRequest q{};
  // Skipping one source texel moves the start by 4 bytes. Columns 5 to 7 of rows 2 and 3 are
  // written, and texel (7, 3) comes from source texel 3 of the second row, at byte 32 + 12.
  q.ulSrcLeft = 1, q.ulDstLeft = 5, q.ulDstTop = 2, q.ulWidth = 3, q.ulHeight = 2;
  q.pDst = s.s();
  q.pbSrc = image.data();
  q.ulSrcPitch = 32;
  q.ulBpp = 32;
  EXPECT_EQ(lHwl6SoftUpload(&q, device.get()), 0);
  EXPECT_EQ(Element(s, 5, 2), std::vector<BYTE>(image.begin() + 4, image.begin() + 8));
  EXPECT_EQ(Element(s, 7, 3), std::vector<BYTE>(image.begin() + 32 + 12, image.begin() + 32 + 16));
  EXPECT_EQ(Element(s, 8, 2), std::vector<BYTE>(4, 0));
  EXPECT_EQ(Element(s, 4, 2), std::vector<BYTE>(4, 0));
}

// ---- software blits ----

DdRectRequest Blit(Surf& src, Surf& dst, ULONG sw, ULONG sh, ULONG dw, ULONG dh, ULONG filter) {
  // Sizes go in twice, as rectangles from the origin and as extents, and the blit stretches when
  // the two sides differ. The tests use filter 1 where a texel is picked and 2 where neighbours
  // are weighed.
  DdRectRequest q{};
  q.rSrc = {0, 0, static_cast<LONG>(sw), static_cast<LONG>(sh)};
  q.rDst = {0, 0, static_cast<LONG>(dw), static_cast<LONG>(dh)};
  q.ulSrcWidth = sw, q.ulSrcHeight = sh, q.ulDstWidth = dw, q.ulDstHeight = dh;
  q.pSrc = src.s(), q.pDst = dst.s();
  q.ulFilter = filter;
  return q;
}

TEST_F(Hwl6Texels, HalvingPicksTheEvenColumns) {
  Surf src(16, 1, DDSCAPS_TEXTURE), dst(8, 1, DDSCAPS_TEXTURE);
  Argb(src), Argb(dst);
  Lay(src, 1), Lay(dst, 1);
  for (ULONG x = 0; x < 16; ++x) {
    // Blue carries the column number times ten, at most 150, so the result names the column it
    // came from.
    const ULONG v = 0xFF000000 | x * 10;
    std::memcpy(&src.memory[x * 4], &v, 4);
  }
  DdRectRequest q = Blit(src, dst, 16, 1, 8, 1, 1);
  EXPECT_EQ(dHwl6SoftBlt(device.get(), &q), S_OK);
  for (ULONG c = 0; c < 8; ++c) {
    ULONG v;
    std::memcpy(&v, &dst.memory[c * 4], 4);
    // Column 3, for instance, must hold 60, the value of source column 6, with no share of column
    // 7.
    EXPECT_EQ(v & 0xFF, 2 * c * 10) << "column " << c;
  }
}

TEST_F(Hwl6Texels, FilteredStretchWeighsTheNextColumnByItsHorizontalFraction) {
  // 4 x 1 to 2 x 16: the first destination texel sits half-way between source columns 0 and 1 and on
  // row 0 exactly (fx 0.5, fy 0).
  Surf src(4, 1, DDSCAPS_TEXTURE), dst(2, 16, DDSCAPS_TEXTURE);
  Argb(src), Argb(dst);
  Lay(src, 1), Lay(dst, 1);
  // Only column 1 has blue, 0xC8 = 200, so half of each column gives 100. Weighing by the vertical
  // fraction 0 instead would give 0.
  const ULONG texels[4] = {0xFF000000, 0xFF0000C8, 0xFF000000, 0xFF000000};
  std::memcpy(src.memory.data(), texels, sizeof(texels));
  DdRectRequest q = Blit(src, dst, 4, 1, 2, 16, 2);
  EXPECT_EQ(dHwl6SoftBlt(device.get(), &q), S_OK);
  ULONG v;
  std::memcpy(&v, dst.memory.data(), 4);
  EXPECT_EQ(v & 0xFF, 100u);
}

TEST_F(Hwl6Texels, FilteredStretchBlendsTheColumnThePositionLiesTowards) {
  // 8 x 1 to 3 x 1: the first destination texel sits at x = 2/3, rounded up to column 1 with a
  // fraction of 10/32; it lies between columns 0 and 1, so column 0 takes that weight, not column 2.
  Surf src(8, 1, DDSCAPS_TEXTURE), dst(3, 1, DDSCAPS_TEXTURE);
  Argb(src), Argb(dst);
  Lay(src, 1), Lay(dst, 1);
  // Blue is 160, 0 and 255. Column 1 adds nothing itself, so the result is the neighbour's share:
  // 160 x 10/32 = 50 from column 0, where column 2 would give about 80.
  const ULONG texels[3] = {0xFF0000A0, 0xFF000000, 0xFF0000FF};
  std::memcpy(src.memory.data(), texels, sizeof(texels));
  DdRectRequest q = Blit(src, dst, 8, 1, 3, 1, 2);
  EXPECT_EQ(dHwl6SoftBlt(device.get(), &q), S_OK);
  ULONG v;
  std::memcpy(&v, dst.memory.data(), 4);
  EXPECT_EQ(v & 0xFF, 50u) << "160 x 10/32";
}

TEST_F(Hwl6Texels, EqualSizeBlitBetweenFormatsConvertsExactly) {
  Surf src(8, 2, DDSCAPS_TEXTURE), dst(8, 2, DDSCAPS_TEXTURE);
  Argb(src), Xrgb(dst);
  Lay(src, 4), Lay(dst, 1);
  // The pattern fills the alpha byte as well, with values other than 0 and 255.
  for (size_t i = 0; i < src.memory.size(); ++i) src.memory[i] = static_cast<BYTE>(i * 29);
  DdRectRequest q = Blit(src, dst, 8, 2, 8, 2, 0);
  EXPECT_EQ(dHwl6SoftBlt(device.get(), &q), S_OK);
  for (ULONG y = 0; y < 2; ++y) {
    // Whole elements are compared, so the top byte has to come across too, although the
    // destination names no alpha. Element() hides that one side is tiled and the other linear.
    for (ULONG x = 0; x < 8; ++x) EXPECT_EQ(Element(dst, x, y), Element(src, x, y)) << x << "," << y;
  }
}

TEST_F(Hwl6Texels, BlitToAReadOnlyFormatIsDeclined) {
  Surf src(8, 1, DDSCAPS_TEXTURE), dst(4, 1, DDSCAPS_TEXTURE, 16);
  Argb(src);
  dst.Rgb(0xF00, 0xF0, 0xF, 0);  // X4R4G4B4
  Lay(src, 1), Lay(dst, 1);
  const std::vector<BYTE> before = dst.memory;
  // The sizes ask for a halving, as in the test that succeeds, so the destination's format is what
  // stands in the way.
  DdRectRequest q = Blit(src, dst, 8, 1, 4, 1, 1);
  EXPECT_EQ(dHwl6SoftBlt(device.get(), &q), kDeclined);
  // The refusal has to come before the first texel is written, so that whoever takes over the blit
  // finds the destination unchanged.
  EXPECT_EQ(dst.memory, before);
}

}  // namespace
