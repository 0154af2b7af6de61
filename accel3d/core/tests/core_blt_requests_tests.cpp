// The request builders: descriptors from surface records, clears, resolves, GDI records and the
// status map.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/blt.h"
#include "core/blt_requests.h"
#include "ddi/ddraw_surface.h"
#include "win/status.h"

namespace {

// Starts from an all-zero record, so flags, caps, format code and plane pointer stay zero unless a
// test sets them. The visible size (width, height) and the allocated size (pitch in pixels, rows)
// are separate, which lets a test tell which pair a builder used.
SurfRecord Record(ULONG width, ULONG height, ULONG pitchPixels, ULONG rows) {
  SurfRecord s = {};
  s.ulWidth = width;
  s.ulHeight = height;
  s.ulPitchPixels = pitchPixels;
  s.ulRows = rows;
  return s;
}

// The requests keep floats as raw 32-bit words. Copying the bytes reinterprets the bits where a
// cast would convert the number: 0x3F800000 reads as 1.0, not as about a billion.
FLOAT F(ULONG w) {
  FLOAT f;
  std::memcpy(&f, &w, 4);
  return f;
}

// A clear that matches the visible 100 by 50 exactly is widened to the allocated 128 by 64. The
// widening needs both conditions: a full rectangle and a surface without SURF_COUNTED.
TEST(BltRequests, FullClearsCoverTheWholeAllocationOfUncountedSurfaces) {
  SurfRecord s = Record(100, 50, 128, 64);
  BltFillRequest r;
  const BltRect full = {0, 0, 100, 50}, part = {0, 0, 99, 50};
  // Clear bits 2 and 4 select depth and stencil, as in Direct3D's clear flags. Bit 1, the colour
  // target, is left out, so no colour fill flag may appear.
  vHwOpDescClear(&r, &full, &s, 2 | 4, 0.5f, 7);
  EXPECT_EQ(r.Rect.right, 128);
  EXPECT_EQ(r.Rect.bottom, 64);
  // The descriptor points at the rectangle inside the same request, so a request that is copied or
  // moved after building would still refer to the old one.
  EXPECT_EQ(r.Desc.Rects, &r.Rect);
  // No colour: with it the library drew into the empty colour descriptor and the clear covered nothing.
  EXPECT_EQ(r.Desc.Flags, BLT_FILL_DEPTH | BLT_FILL_STENCIL);
  EXPECT_EQ(r.Desc.DepthValue, 0.5f);
  EXPECT_EQ(r.Desc.StencilValue, 7u);
  // One column short of the visible width is enough to make the clear partial: right stays 99
  // instead of growing to 128.
  vHwOpDescClear(&r, &part, &s, 0, 0, 0);
  EXPECT_EQ(r.Rect.right, 99) << "a partial clear stays as asked";
  s.ulCountFlags = SURF_COUNTED;
  vHwOpDescClear(&r, &full, &s, 0, 0, 0);
  EXPECT_EQ(r.Rect.right, 100) << "a counted surface keeps its visible size";
}

TEST(BltRequests, DescriptorsResolvesAndStatuses) {
  auto device = std::make_unique<DeviceRecord>();
  SurfRecord s = Record(10, 6, 16, 8);
  s.ulFormatCode = FOURCC_DXT1;
  s.ullSurfGpuAddr = 0x123456789ull;
  // Each packed field gets a different non-zero value, so a swapped pair shows up. Bits 0, 3, 6,
  // 9, 12 and 16 start the fields 5, 3, 2, 4, 9 and 6, which land in parameters 2, 3, 4, 6, 0 and
  // 1. Parameter 5 has no field here and stays 0.
  s.ulTileParams = 0x5 | 0x3 << 3 | 0x2 << 6 | 0x4 << 9 | 0x9 << 12 | 0x6 << 16;
  BltSurfaceDesc d = {};
  vHwFillSurfInfo(device.get(), &d, &s);
  // Sizes count 4 by 4 blocks and round up: 10 pixels need 3 blocks across and 6 rows need 2 down.
  EXPECT_EQ(d.Width, 3u);
  EXPECT_EQ(d.Height, 2u);
  EXPECT_EQ(d.Pitch, 2u) << "16 pixels of 8-byte blocks";
  EXPECT_EQ(d.GpuAddress.High, 1u);
  const ULONG tiling[7] = {9, 6, 5, 3, 2, 0, 4};
  for (ULONG k = 0; k < 7; ++k) EXPECT_EQ(d.TilingParams[k], tiling[k]) << k;
  // The descriptor holds a pointer into the surface record itself, so the record has to outlive
  // the descriptor.
  EXPECT_EQ(d.Allocation, &s.Alloc);

  SurfRecord src = Record(64, 32, 64, 32), dst = Record(32, 16, 32, 16);
  BltCopyRequest c;
  // Only kind 1 leaves bit 5 clear; it is the bit a stretch filter sets on a DirectDraw blit. The
  // same request is reused without clearing, so each call has to write the flag afresh. The
  // rectangles come from each surface's own size, 64 wide for the source and 32 for the
  // destination.
  for (ULONG kind : {1u, 2u, 3u}) {
    vHwOpDescResolve(&c, &dst, kind, &src);
    EXPECT_EQ((c.Desc.Flags >> 5) & 1, kind == 1 ? 0u : 1u) << kind;
    EXPECT_EQ(c.SrcRect.right, 64);
    EXPECT_EQ(c.DstRect.right, 32);
  }

  // Statuses 2 and 5 share one result, and 9, which has no result of its own, falls back to the
  // internal error that 1 also gives.
  const struct {
    ULONG status;
    HRESULT hr;
  } map[] = {{0, S_OK}, {1, D3DERR_DRIVERINTERNALERROR}, {2, DDERR_OUTOFVIDEOMEMORY}, {3, D3DERR_INVALIDCALL},
             {4, D3DERR_NOTAVAILABLE}, {5, DDERR_OUTOFVIDEOMEMORY}, {6, D3DERR_MOREDATA}, {9, D3DERR_DRIVERINTERNALERROR}};
  for (const auto& m : map) EXPECT_EQ(dHwStatusToHresult(m.status), m.hr) << m.status;
}

// A first-form stretch blit record: word 1 the source address, word 2 its format index.
TEST(BltRequests, GdiFirstFormRecordsConvertAsTheSecondForm) {
  // A tile mode of -1 means none, so the tile columns are signed and the unsigned descriptor
  // fields are cast before comparing. In the last two rows an index or code outside its table must
  // be refused with status 3 rather than read past the end.
  const struct {
    ULONG srcIndex, srcCode, dstIndex, dstCode;
    ULONG status, srcFormat, dstFormat;
    LONG srcTile, dstTile;
  } rows[] = {
      {0, 6, 4, 4, 0, 81, 77, -1, 8},         // tiling indices 15 (no tile mode) and 6
      {8, 24, 9, 3, 0, 23, 78, 0, 0x10000002},  // tiling indices 16 and 14
      {1, 5, 2, 8, 0, 0, 56, 1, 0x10000000},  // code 5 has no entry: format 0
      {32, 6, 0, 6, 3, 0, 0, 0, 0},           // an index past the table
      {0, 36, 0, 6, 3, 0, 0, 0, 0},           // a code past the table
  };
  for (const auto& row : rows) {
    ULONG g[GDI_STRETCH_WORDS] = {};
    g[1] = 0x00400000;  // address
    g[2] = row.srcIndex;
    // Words 4 to 7 are the source rectangle as left, top, right, bottom, and words 14 to 17 hold
    // the destination's in the same order.
    g[4] = 1, g[5] = 2, g[6] = 9, g[7] = 8;
    g[8] = 64, g[9] = 32, g[10] = row.srcCode;
    g[11] = 0x00800000;
    g[12] = row.dstIndex;
    g[14] = 0, g[15] = 0, g[16] = 20, g[17] = 10;
    g[18] = 128, g[19] = 64, g[20] = row.dstCode;
    g[26] = 3;
    g[30] = 0xFFFFFFFF;  // read as the packed word in the second form: the converter clears it
    BltCopyRequest r;
    ASSERT_EQ(vGdiOpDescStretchBlt(g, &r), row.status);
    // A refused record promises nothing about the request, which was never initialised here, so
    // only its status is compared.
    if (row.status) continue;
    EXPECT_EQ(r.Desc.Src.GpuAddress.Value(), 0x00400000u);
    EXPECT_EQ(r.Desc.Dst.GpuAddress.Value(), 0x00800000u);
    EXPECT_EQ(r.Desc.Src.Format, row.srcFormat);
    EXPECT_EQ(r.Desc.Dst.Format, row.dstFormat);
    EXPECT_EQ(static_cast<LONG>(r.Desc.Src.TileMode), row.srcTile);
    EXPECT_EQ(static_cast<LONG>(r.Desc.Dst.TileMode), row.dstTile);
    EXPECT_EQ(r.Desc.Src.Pitch, 64u);
    EXPECT_EQ(r.SrcRect.right, 9);
    EXPECT_EQ(r.Desc.SrcRects, &r.SrcRect);
    // These are the bits the DirectDraw path sets for a rotated source (12) and a rotated
    // destination (11). They are the same in every accepted row, so they do not follow from the
    // tile mode.
    EXPECT_EQ(r.Desc.Flags, (1u << 12) | (1u << 11));
    // The request starts uninitialised, so zeros here show that the converter writes the tiling
    // parameters even though this form supplies none.
    for (ULONG k = 0; k < 7; ++k) EXPECT_EQ(r.Desc.Src.TilingParams[k], 0u);
  }
}

// First-form text record: word 10 the destination address, 11 its format index, 13 the left edge.
TEST(BltRequests, GdiTextRecordMovesItsDestinationWordsAndPicksItsSecondSource) {
  // One word shorter than GDI_AATEXT_WORDS, so the converter must not read a first-form record to
  // that full length.
  ULONG g[GDI_AATEXT_WORDS - 1] = {};
  g[1] = 0x2000, g[2] = 8;  // glyph address, format index (tiling index 16: tile mode 0)
  g[4] = 0, g[5] = 0, g[6] = 8, g[7] = 8;
  g[8] = 8, g[9] = 8;
  g[10] = 0x9000, g[11] = 4, g[12] = 0xDEAD, g[13] = 3;  // address, index (tiling 6: mode 8), dropped, left
  g[14] = 4, g[15] = 11, g[16] = 12;
  g[17] = 64, g[18] = 32, g[19] = 6;
  g[20] = 0xFF0000FF;  // blue foreground
  g[23] = 2;
  BltAATextRequest r;
  ASSERT_EQ(vGdiOpDescAATextOut(g, &r), 0u);
  EXPECT_EQ(r.Glyphs.GpuAddress.Value(), 0x2000u);
  EXPECT_EQ(r.Glyphs.Format, 114u);
  EXPECT_EQ(r.Glyphs.TileMode, 0u);
  EXPECT_EQ(r.Dst.GpuAddress.Value(), 0x9000u) << "the dropped word is not the address's high half";
  EXPECT_EQ(r.Dst.TileMode, 8u);
  EXPECT_EQ(r.Dst.Format, 81u);
  EXPECT_EQ(r.Dst.Width, 64u);
  const BltRect dst = {3, 4, 11, 12};
  EXPECT_EQ(std::memcmp(&r.DstRect, &dst, sizeof(dst)), 0);
  EXPECT_EQ(r.SrcRect.right, 8);
  // The packed colour has alpha in its top byte, while the request stores red, green, blue, alpha.
  // 0xFF0000FF therefore becomes 0, 0, 1, 1.
  const FLOAT blue[4] = {0, 0, 1, 1};
  for (ULONG k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r.Colors[k], blue[k]) << k;
  EXPECT_EQ(r.Flags, 1u) << "without a background the destination is read";
  EXPECT_EQ(r.WriteMask, 15u);
  EXPECT_EQ(r.ClipCount, 2u);

  // With word 21 set, the background colour fills the second group of four floats and flag 1 goes
  // away, since the destination no longer has to be read. The alpha byte 0x80 becomes 128/255,
  // slightly more than a half.
  g[21] = 1, g[22] = 0x8000FF00;  // a green background, half alpha
  ASSERT_EQ(vGdiOpDescAATextOut(g, &r), 0u);
  EXPECT_EQ(r.Flags, 0u);
  const FLOAT green[4] = {0, 1, 0, 128.0f / 255.0f};
  for (ULONG k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(r.Colors[4 + k], green[k]) << k;
}

TEST(BltRequests, GdiAlphaBlendTakesListsTilingAndConstantAlpha) {
  ULONG g[GDI_ALPHA_WORDS] = {};
  g[2] = 0x1000, g[8] = 16, g[9] = 16, g[10] = 6;
  g[12] = 0x5000, g[18] = 32, g[19] = 32, g[20] = 6;
  // The contents do not matter: the request must carry these very pointers, not copies of the
  // lists.
  const BltRect clips[2] = {}, srcList[3] = {}, dstList[3] = {};
  // Record words are 32 bits wide, so the pointer is narrowed. It comes back equal only where
  // addresses fit in 32 bits.
  auto word = [](const void* p) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(p)); };
  // Word 22 is the constant alpha as a byte value: 51 / 255 gives the 0.2 expected in
  // ExtraBlock[3].
  g[21] = 1, g[22] = 51;
  // Words 23 and 24 are the clip count and list. Word 25 is a single count shared by the source
  // list in word 26 and the destination list in word 27.
  g[23] = 2, g[24] = word(clips);
  g[25] = 3, g[26] = word(srcList), g[27] = word(dstList);
  g[28] = 2;
  g[29] = 7, g[30] = 9;
  // The low half describes the source and the high half the destination, with the field positions
  // of a surface's tile parameters. Bits 0 and 12 give source parameters 2 and 0. The 4 at bit 9
  // of the high half gives destination parameter 6.
  g[31] = (0x9u << 12 | 0x5u) | (0x4u << 9) << 16;  // source: split 9, bank width 5; destination: 4 banks
  BltCopyRequest r;
  ASSERT_EQ(vGdiOpDescAlphaBltWA(g, &r), 0u);
  EXPECT_EQ(r.Desc.Flags, BLT_COPY_RAW | 1u << 15 | 1u << 11);
  EXPECT_EQ(r.Desc.ExtraWord0, 15u);
  EXPECT_EQ(r.Desc.ExtraWord1, 16u);
  EXPECT_FLOAT_EQ(F(r.Desc.ExtraBlock[3]), 0.2f);
  EXPECT_EQ(r.Desc.RectCount, 3u);
  EXPECT_EQ(r.Desc.SrcRects, srcList);
  EXPECT_EQ(r.Desc.DstRects, dstList);
  EXPECT_EQ(r.Desc.ClipCount, 2u);
  EXPECT_EQ(r.Desc.ClipRects, clips);
  EXPECT_EQ(r.Desc.Src.BaseTileSwizzle, 7u);
  EXPECT_EQ(r.Desc.Dst.BaseTileSwizzle, 9u);
  const ULONG srcTiling[7] = {9, 0, 5, 0, 0, 0, 0}, dstTiling[7] = {0, 0, 0, 0, 0, 0, 4};
  for (ULONG k = 0; k < 7; ++k) {
    EXPECT_EQ(r.Desc.Src.TilingParams[k], srcTiling[k]) << k;
    EXPECT_EQ(r.Desc.Dst.TilingParams[k], dstTiling[k]) << k;
  }
  // Without both lists the inline rectangles serve.
  g[27] = 0;
  // Words 14 to 17 are the inline destination rectangle. Word 25 still says 3, but with one list
  // gone the count must drop to 1, or readers would run past the single rectangle.
  g[14] = 1, g[15] = 2, g[16] = 30, g[17] = 31;
  ASSERT_EQ(vGdiOpDescAlphaBltWA(g, &r), 0u);
  EXPECT_EQ(r.Desc.RectCount, 1u);
  EXPECT_EQ(r.Desc.DstRects, &r.DstRect);
  EXPECT_EQ(r.DstRect.right, 30);
}

TEST(BltRequests, GdiGradientAndSolidFills) {
  // Laid out like the Windows TRIVERTEX: two LONGs, then four 16-bit channels whose high byte
  // counts, so 0xFF00 gives 1.0 and 0x8000 gives 128/255. The vertices all have alpha 0, yet the
  // request expects 1.0, so a gradient is made opaque.
  struct V {
    LONG x, y;
    USHORT r, g, b, a;
  } v[3] = {{1, 2, 0xFF00, 0, 0x8000, 0}, {30, 20, 0, 0xFF00, 0, 0}, {5, 9, 0, 0, 0xFF00, 0}};
  ULONG g[GDI_GRADIENT_WORDS] = {};
  g[4] = 64, g[5] = 64, g[6] = 6;
  g[11] = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(v));
  BltGradientRequest r;
  // Modes 0 and 1 are rectangles given by two opposite corners, (1,2) and (30,20). The other two
  // are derived: corner 1 is (30,2) and corner 3 is (1,20). Only the colouring differs by mode.
  // Colors[5] is the green of corner 1, which is 1.0 from the second vertex in mode 0 and 0.0 from
  // the first in mode 1.
  for (ULONG mode : {0u, 1u}) {
    g[7] = mode;
    ASSERT_EQ(lGdiOpDescGradientFillWA(g, &r, 0), 2);
    const BltPoint* p = r.Vertices;
    EXPECT_EQ(p[1].x, 30);
    EXPECT_EQ(p[1].y, 2);
    EXPECT_EQ(p[3].x, 1);
    EXPECT_EQ(p[3].y, 20);
    EXPECT_FLOAT_EQ(F(r.Colors[0]), 1.0f);
    EXPECT_FLOAT_EQ(F(r.Colors[2]), 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(F(r.Colors[3]), 1.0f);
    // Second corner: e1 horizontally, e0 vertically.
    EXPECT_FLOAT_EQ(F(r.Colors[5]), mode == 0 ? 1.0f : 0.0f);
  }
  // Mode 2 is a triangle and takes its three vertices as given, so the third keeps y = 9.
  g[7] = 2;
  ASSERT_EQ(lGdiOpDescGradientFillWA(g, &r, 0), 3);
  EXPECT_EQ(r.IsTriangle, 1u);
  EXPECT_EQ(r.Vertices[2].y, 9);
  // A mode beyond the triangle yields 0, the only result here that means nothing was built.
  g[7] = 3;
  EXPECT_EQ(lGdiOpDescGradientFillWA(g, &r, 0), 0);

  ULONG s[GDI_SOLID_WORDS] = {};
  s[1] = 0x1000;  // first form: address in word 1
  s[4] = 2, s[5] = 3, s[6] = 4, s[7] = 5;
  s[8] = 16, s[9] = 16, s[10] = 6;
  // Split as alpha, red, green, blue: red 0x80 becomes 128/255 and alpha 0xFF becomes 1.0.
  s[11] = 0xFF804020;
  s[16] = 2;
  BltFillRequest f;
  ASSERT_EQ(vGdiOpDescSolidFill(s, &f), 0u);
  EXPECT_EQ(f.Desc.Color.GpuAddress.Value(), 0x1000u);
  EXPECT_EQ(f.Rect.left, 2);
  EXPECT_EQ(f.Desc.Option, 2u);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[0]), 128.0f / 255.0f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[3]), 1.0f);
}

// A DirectDraw fill's colour is a value of the surface's format unless it comes raw; the request
// holds the rectangle and the colour as the target format keeps it.
TEST(BltRequests, ColourFillTakesItsColourInTheSurfacesFormatOrRaw) {
  DdFillRequest dd{};
  dd.rect = RECTL{1, 2, 30, 40};
  dd.ulColour = 0xF800;  // R5G6B5 red
  BltFillRequest f;
  // The 0xCD pattern makes a field the builder forgets to write hold a conspicuous value instead
  // of a lucky zero.
  std::memset(&f, 0xCD, sizeof(f));
  // Format 23 is R5G6B5. 0xF800 sets all five red bits, 31 of 31, hence 1.0. The format has no
  // alpha, so alpha must come out as 1.0 rather than 0.
  vHwOpDescColorFill(&dd, 23, &f);
  EXPECT_EQ(f.Rect.left, 1);
  EXPECT_EQ(f.Rect.top, 2);
  EXPECT_EQ(f.Rect.right, 30);
  EXPECT_EQ(f.Rect.bottom, 40);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[0]), 1.0f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[1]), 0.0f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[2]), 0.0f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[3]), 1.0f);
  // Raw: the value is already A8R8G8B8 (here green with no alpha), read in the target format.
  dd.ulFlags = FILL_RAW_COLOUR;
  dd.ulColour = 0x0000FF00;
  // Format 21 has an alpha channel, so the zero alpha byte survives as 0.0, unlike the opaque
  // default of the R5G6B5 case.
  vHwOpDescColorFill(&dd, 21, &f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[0]), 0.0f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[1]), 1.0f);
  EXPECT_FLOAT_EQ(F(f.Desc.FillColor[3]), 0.0f);
}

TEST(BltRequests, GdiSurfaceRecordOperations) {
  // Each row is a surface record of 11 words; word 6 holds the address and word 8 the format code.
  // The addresses differ, 0x1000 to 0x4000, so the test can tell which surface ended up where.
  ULONG surfaces[4][11] = {};
  for (ULONG i = 0; i < 4; ++i) {
    surfaces[i][0] = 64 + i, surfaces[i][1] = 32, surfaces[i][6] = 0x1000 * (i + 1), surfaces[i][8] = 6;
  }
  auto word = [&](ULONG i) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(surfaces[i])); };
  ULONG g[12] = {};
  g[2] = 4;  // layout type 4
  g[3] = word(0), g[5] = word(1), g[6] = word(2), g[7] = word(3), g[8] = 5, g[9] = 6;
  BltCompositionRequest c;
  ASSERT_EQ(vGdiOpDescDesktopCompositionWA(g, &c), 0u);
  EXPECT_EQ(c.Layout, 7u);
  // The destination is the surface in word 7, index 3, whose address is 0x1000 * 4.
  EXPECT_EQ(c.Dst.GpuAddress.Low, 0x4000u);
  EXPECT_EQ(c.Flags, 0u) << "no alternative source";
  // A zero plane pointer has to be caught before it is followed. Status 3 is the one the status
  // map turns into D3DERR_INVALIDCALL.
  g[5] = 0;
  EXPECT_EQ(vGdiOpDescDesktopCompositionWA(g, &c), 3u) << "a missing plane refuses the record";

  const BltRect src = {0, 0, 4, 4}, dst = {1, 1, 5, 5};
  // Words 2 to 4 point at surface records and words 5 and 6 at the source and destination
  // rectangles.
  ULONG p[7] = {0, 0, word(0), word(1), word(2), static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&src)),
                static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(&dst))};
  BltPaletteRequest pr;
  ASSERT_EQ(vGdiOpDescTalenTranslatePaletteWA(p, &pr), 0u);
  EXPECT_EQ(pr.Src.Flags, BLT_DESC_BUFFER_OPTION);
  EXPECT_EQ(pr.Dst.Flags, 0u);
  EXPECT_EQ(pr.DstRect.left, 1);
  // Changing the first surface's format code is enough to refuse a record that was accepted just
  // before, with the same status 3 as a missing plane.
  surfaces[0][8] = 40;  // a format code past the table
  EXPECT_EQ(vGdiOpDescTalenTranslatePaletteWA(p, &pr), 3u);
}

// ---- DirectDraw blits ----

struct BlitFlagCase {
  const char* name;
  // srcCaps goes into the source's ulCaps and dstFlags into the destination's ulSurfFlags: the
  // rotation bit 0x200 is looked up in a different field on each side.
  ULONG srcCaps, dstFlags, filter, requestFlags;
  BOOL bPresent;
  ULONG expected;
};

TEST(BltRequests, BlitFlagsFollowTheRequestAndTheSurfaces) {
  // Each row changes one input from the plain case, except the linear content row with sRGB. Bit 1
  // needs both of those together, and the rows around it show that neither alone sets it.
  const BlitFlagCase cases[] = {
      {"plain", 0, 0, RECT_FILTER_NONE, 0, FALSE, 0},
      {"rotated source", 0x200, 0, RECT_FILTER_NONE, 0, FALSE, 1u << 12},
      {"rotated destination", 0, 0x200, RECT_FILTER_NONE, 0, FALSE, 1u << 11},
      {"stretch filter", 0, 0, RECT_FILTER_STRETCH, 0, FALSE, 1u << 5},
      {"staged filter is not filtering", 0, 0, RECT_FILTER_STAGED, 0, FALSE, 0},
      {"source key", 0, 0, RECT_FILTER_NONE, RECT_SRC_KEY, FALSE, 1u << 2},
      {"destination key", 0, 0, RECT_FILTER_NONE, RECT_DST_KEY, FALSE, 1u << 3},
      {"linear content without sRGB", 0, 0, RECT_FILTER_NONE, RECT_LINEAR_CONTENT, FALSE, 0},
      {"linear content into sRGB", 0, 0, RECT_FILTER_NONE, RECT_LINEAR_CONTENT, TRUE, 1u << 1},
      {"sRGB alone", 0, 0, RECT_FILTER_NONE, 0, TRUE, 0},
  };
  for (const BlitFlagCase& k : cases) {
    SurfRecord src = Record(64, 64, 64, 64), dst = Record(64, 64, 64, 64);
    src.ulCaps = k.srcCaps;
    dst.ulSurfFlags = k.dstFlags;
    DdRectRequest q = {};
    q.pSrc = &src, q.pDst = &dst;
    q.ulFilter = k.filter;
    q.ulFlags = k.requestFlags;
    // Both keys are set in every row, so a zero key in the request shows that the builder copies a
    // key only when its flag asks for it.
    q.ulSrcKey = 0x00FF00FF, q.ulDstKey = 0x12345678;
    BltCopyRequest r;
    std::memset(&r, 0xCD, sizeof(r));
    vHwOpDescFromBlt(&q, &r, k.bPresent);
    EXPECT_EQ(r.Desc.Flags, k.expected) << k.name;
    EXPECT_EQ(r.Desc.SrcColorKey, (k.requestFlags & RECT_SRC_KEY) ? 0x00FF00FFu : 0u) << k.name;
    EXPECT_EQ(r.Desc.DstColorKey, (k.requestFlags & RECT_DST_KEY) ? 0x12345678u : 0u) << k.name;
    EXPECT_EQ(r.Desc.RectCount, 1u);
    EXPECT_EQ(r.Desc.SrcRects, &r.SrcRect);
    EXPECT_EQ(r.Desc.DstRects, &r.DstRect);
    EXPECT_EQ(r.Desc.WriteMask, 15u);
    EXPECT_EQ(r.Desc.ClipCount, 0u) << "the record is zero-filled first";
  }
}

TEST(BltRequests, BlitRectanglesCountBlocksOrTakeTheFloatSource) {
  SurfRecord src = Record(64, 64, 64, 64), dst = Record(64, 64, 64, 64);
  src.ulFormatCode = FOURCC_DXT1;  // 8-byte blocks: x in units of 8
  dst.ulFormatCode = FOURCC_DXT5;  // 16-byte blocks: x in units of 16
  DdRectRequest q = {};
  q.pSrc = &src, q.pDst = &dst;
  // Only x is divided by the block's byte size: 16 and 40 become 2 and 5 with 8-byte blocks, and
  // the destination's 32 and 64 become 2 and 4 with 16-byte blocks.
  q.rSrc = {16, 4, 40, 12};
  q.rDst = {32, 8, 64, 20};
  // Filled in from the start but ignored until RECT_FLOAT_SOURCE is set. The fractions are chosen
  // so that rounding would show: 1.75 must give 1 and 9.99 must give 9.
  q.rSrcFloat = {1.75f, 2.5f, 9.99f, 7.0f};
  BltCopyRequest r;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.SrcRect.left, 2);
  EXPECT_EQ(r.SrcRect.right, 5);
  EXPECT_EQ(r.SrcRect.top, 4) << "rows are not shifted";
  EXPECT_EQ(r.SrcRect.bottom, 12);
  EXPECT_EQ(r.DstRect.left, 2);
  EXPECT_EQ(r.DstRect.right, 4);
  EXPECT_EQ(r.DstRect.bottom, 20);

  q.ulFlags = RECT_FLOAT_SOURCE;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.SrcRect.left, 1) << "float values are truncated, not block-shifted";
  EXPECT_EQ(r.SrcRect.top, 2);
  EXPECT_EQ(r.SrcRect.right, 9);
  EXPECT_EQ(r.SrcRect.bottom, 7);
  EXPECT_EQ(r.DstRect.right, 4) << "the destination keeps its block shift";

  // Format 21 is not block-compressed, so x passes through unchanged. The flags are cleared as
  // well, otherwise the float rectangle would still replace the integer one.
  src.ulFormatCode = dst.ulFormatCode = 21;
  q.ulFlags = 0;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.SrcRect.left, 16);
  EXPECT_EQ(r.DstRect.right, 64);
}

TEST(BltRequests, BlitCarriesTheSourceColourMatrix) {
  SurfRecord src = Record(8, 8, 8, 8), dst = Record(8, 8, 8, 8);
  FLOAT block[16];
  // Multiples of 51 make the scaling visible. The first four entries are divided by 255 and become
  // 0.2, 0.4, 0.6 and 0.8, while the other twelve are carried over untouched, so entry 4 stays
  // 255.
  for (int i = 0; i < 16; ++i) block[i] = 51.0f * static_cast<FLOAT>(i + 1);
  src.pPlaneBlock = block;
  DdRectRequest q = {};
  q.pSrc = &src, q.pDst = &dst;
  BltCopyRequest r;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.Desc.Flags & (1u << 4), 0u) << "a block without its valid flag is not a matrix";
  EXPECT_EQ(r.Desc.BlendParams[0], 0u);

  // The pointer alone was not enough; this flag marks the block as valid and brings in both the
  // matrix and flag bit 4.
  src.ulSurfFlags = SURF_FLAG_PLANES;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.Desc.Flags, 1u << 4);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(F(r.Desc.BlendParams[i]), 0.2f * static_cast<FLOAT>(i + 1)) << i;
  for (int i = 4; i < 16; ++i) EXPECT_EQ(F(r.Desc.BlendParams[i]), block[i]) << i;
}

TEST(BltRequests, BlitOffsetsCountWithinOneSliceOfAVolume) {
  SurfRecord src = Record(8, 8, 8, 8), dst = Record(8, 8, 8, 8);
  src.ulSlicePitch = dst.ulSlicePitch = 1000;
  dst.ulCaps2 = DDSCAPS2_VOLUME;
  DdRectRequest q = {};
  q.pSrc = &src, q.pDst = &dst;
  // ulReserved1 and ulReserved2 serve as the high halves of the source and destination offsets.
  // Both surfaces have a slice pitch, but only the destination is a volume, so only its offset is
  // reduced: 2500 % 1000 = 500.
  q.ulSrcOffset = 2500, q.ulReserved1 = 1;
  q.ulDstOffset = 2500, q.ulReserved2 = 0;
  BltCopyRequest r;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.Desc.SrcOffset.Value(), (1ull << 32) + 2500) << "a flat surface keeps the whole 64-bit offset";
  EXPECT_EQ(r.Desc.DstOffset.Value(), 500u);
  // The remainder has to be taken over all 64 bits: 4294969796 % 1000 is 796, while the low half
  // alone would give 500 again.
  q.ulReserved2 = 1;
  vHwOpDescFromBlt(&q, &r, FALSE);
  EXPECT_EQ(r.Desc.DstOffset.Value(), ((1ull << 32) + 2500) % 1000);
}

TEST(BltRequests, BlockFixupReadsACompressedSourceAsRawBlocks) {
  SurfRecord src = Record(10, 6, 24, 8), dst = Record(16, 16, 16, 16);
  src.ulFormatCode = FOURCC_DXT1;
  src.ulPitch = 48;  // bytes: six 8-byte blocks a row
  dst.ulFormatCode = 21;
  DdRectRequest q = {};
  q.pSrc = &src, q.pDst = &dst;
  q.rSrc = {8, 0, 16, 4};
  BltCopyRequest r;
  vHwOpDescFromBlt(&q, &r, FALSE);
  // Puts block-counted values in place (10 pixels are 3 blocks), so the checks below pass only if
  // the fixup rewrites them. It corrects what vHwOpDescFromBlt has built and therefore runs after
  // it.
  r.Desc.Src.Width = r.Desc.Src.Pitch = 3;
  r.Desc.Src.Format = 13;
  vHwOpDescBlockFixup(&q, &r);
  EXPECT_EQ(r.SrcRect.left, 8) << "the rectangle is taken unshifted";
  EXPECT_EQ(r.SrcRect.right, 16);
  EXPECT_EQ(r.Desc.Src.Width, 10u);
  EXPECT_EQ(r.Desc.Src.Height, 6u);
  // The pitch is worked out from the byte pitch: 48 / 8 = 6 blocks, times 4 texels = 24.
  EXPECT_EQ(r.Desc.Src.Pitch, 24u) << "six blocks of the row, four texels each";
  EXPECT_EQ(r.Desc.Src.Format, 70u);

  // The left edge stays at the block-shifted 8 / 8 = 1, and the format set by hand is left alone.
  dst.ulFormatCode = FOURCC_DXT1;  // same format: a block copy stays a block copy
  vHwOpDescFromBlt(&q, &r, FALSE);
  r.Desc.Src.Format = 13;
  vHwOpDescBlockFixup(&q, &r);
  EXPECT_EQ(r.SrcRect.left, 1);
  EXPECT_EQ(r.Desc.Src.Format, 13u);

  // The destination is still DXT1, so the formats differ again. The fixup must also require a
  // compressed source, or it would rewrite this one.
  src.ulFormatCode = 21;  // no block format
  vHwOpDescFromBlt(&q, &r, FALSE);
  r.Desc.Src.Format = 81;
  vHwOpDescBlockFixup(&q, &r);
  EXPECT_EQ(r.Desc.Src.Format, 81u);
}

}  // namespace
