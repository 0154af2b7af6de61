// The copy module's format tables, tile geometry and sizes.
#include <set>

#include "copymod_fixture.h"

namespace {

constexpr ULONG kDxt1 = BcFourCc('D', 'X', 'T', '1'), kDxt3 = BcFourCc('D', 'X', 'T', '3');

TEST(BcFormatTables, ElementSizesAndTheWordsOfTheTables) {
  const struct {
    ULONG format, bytes;
  } sizes[] = {{66, 0}, {68, 0}, {69, 0}, {70, 2}, {20, 3}, {21, 4}, {36, 8}, {116, 16}, {kDxt1, 2},
               {kDxt3, 1}, {BcFourCc('Y', 'U', 'Y', '2'), 2}, {BcFourCc('G', 'R', 'G', 'B'), 4}, {79, 4}, {0, 0}};
  // A size of 0 marks a format without an element size; the size query and the tile copy refuse
  // such formats. DXT1 counts as 2 bytes, which is why the two-dimensional copy accepts it for
  // square tiles.
  for (const auto& s : sizes) EXPECT_EQ(s.bytes, ulBcFormatBytes(s.format)) << std::hex << s.format;

  ULONG micro = 9, macro = 9;
  EXPECT_EQ(kBcBadTiling, ulBcTilingWords(&micro, &macro, 5));
  EXPECT_EQ(kBcOk, ulBcTilingWords(&micro, &macro, 8));
  EXPECT_EQ(2u, micro);
  EXPECT_EQ(1u, macro);

  BcChipCaps first{}, second{};
  second.secondShaderGen = 1;
  ULONG code = 0;
  // Format 35 has a different colour-buffer code in each shader generation, 6 in the first and 5
  // in the second, so the caps must be those of the chip that runs the commands.
  EXPECT_EQ(kBcOk, ulBcColorFormat(&code, 35, &first));
  EXPECT_EQ(6u, code);
  EXPECT_EQ(kBcOk, ulBcColorFormat(&code, 35, &second));
  EXPECT_EQ(5u, code);
  EXPECT_EQ(kBcOk, ulBcColorFormat(&code, kDxt1, &first));
  EXPECT_EQ(4u, code);
  EXPECT_EQ(kBcUnknownFormat, ulBcColorFormat(&code, 33, &first));

  EXPECT_EQ(0x1B01u, ulBcOutputFormatWord(21));
  EXPECT_EQ(0xA514u, ulBcOutputFormatWord(115));

  ULONG word = 7;
  EXPECT_EQ(kBcOk, ulBcTextureFormatWord(kDxt1, &word));
  EXPECT_EQ(0xAA06u, word);
  EXPECT_EQ(kBcOk, ulBcTextureFormatWord(BcFourCc('R', 'G', 'B', 'G'), &word));
  // The word still holds DXT1's value from the call before, so this check depends on the order of
  // the two calls. A caller cannot take a success as proof that the word was set.
  EXPECT_EQ(0xAA06u, word) << "RGBG answers 0 and writes no word";
  EXPECT_EQ(kBcUnknownFormat, ulBcTextureFormatWord(33, &word));

  ULONG parameter = 0;
  EXPECT_EQ(kBcOk, ulBcBlockParam(kDxt1, &parameter));
  EXPECT_EQ(4u, parameter);
  EXPECT_EQ(kBcUnknownFormat, ulBcBlockParam(21, &parameter));
}

TEST(BcFormatTables, RectanglesThatTouchIntersectAndOffsetsMoveEveryCorner) {
  const BcRect a{0, 0, 10, 10};
  const struct {
    BcRect b;
    bool meets;
  } cases[] = {{{10, 0, 20, 10}, true},  {{11, 0, 20, 10}, false}, {{0, 10, 10, 20}, true},
               {{0, -5, 10, -1}, false}, {{2, 2, 3, 3}, true}};
  // Edges are compared inclusively: a rectangle starting at 10 meets one that ends at 10, and one
  // starting at 11 does not. The copy code's choice of walking direction shows the same rule. Both
  // argument orders must agree.
  for (const auto& c : cases) {
    EXPECT_EQ(c.meets, bBcRectsIntersect(&a, &c.b) != FALSE) << c.b.left << "," << c.b.top;
    EXPECT_EQ(c.meets, bBcRectsIntersect(&c.b, &a) != FALSE);
  }
  BcRect out;
  const BcRect source{5, 6, 25, 36}, destination{100, 200, 120, 230}, clip{110, 210, 115, 220};
  // The clip is moved by source minus destination, here -95 across and -194 down, so 110 becomes
  // 15 and 210 becomes 16. This gives the part of the source that belongs to a clipped
  // destination.
  vBcOffsetRect(&out, &source, &destination, &clip);
  EXPECT_EQ(15, out.left);
  EXPECT_EQ(16, out.top);
  EXPECT_EQ(20, out.right);
  EXPECT_EQ(26, out.bottom);
}

// ---- tiles ----

TEST(BcTiles, LinearAddressesAreRowsOfThePitch) {
  for (ULONG bpp : {1u, 2u, 4u, 8u, 16u}) {
    const ULONG pitchPixels = 256 / bpp * 3;  // a pitch of 768 bytes
    for (ULONG y : {0u, 1u, 7u}) {
      for (ULONG x : {0u, 3u, pitchPixels - 1}) {
        EXPECT_EQ(0x100000 + y * pitchPixels * bpp + x * bpp, ulBcTiledAddress(x, y, pitchPixels, 0x100000, bpp, 0))
            << bpp << " " << x << "," << y;
      }
    }
  }
}

TEST(BcTiles, EveryPixelOfAMacroTileHasItsOwnAddressInsideIt) {
  for (ULONG bpp : {1u, 2u, 4u, 8u}) {
    // A macro tile is 8w by 8h pixels and holds 2048 bytes at each size: 64 by 32 at 1 byte, 64 by
    // 16 at 2, 32 by 16 at 4 and 16 by 16 at 8.
    const ULONG w = bpp == 1 ? 8 : bpp == 2 ? 8 : bpp == 4 ? 4 : 2, h = bpp == 1 ? 4 : 2;
    // The pitch spans four macro tiles and the base is a multiple of 2048, so dividing an address
    // by 2048 gives its tile number.
    const ULONG pitchPixels = 8 * w * 4, base = 0x40000;
    for (ULONG tileX : {0u, 1u}) {
      std::set<ULONG> seen;
      for (ULONG y = 0; y < 8 * h; ++y) {
        for (ULONG x = 0; x < 8 * w; ++x) {
          const ULONG a = ulBcTiledAddress(tileX * 8 * w + x, y, pitchPixels, base, bpp, kBcModeMacro | kBcModeMicro);
          EXPECT_EQ(0u, a % bpp);
          EXPECT_EQ(base / 2048 + tileX, a / 2048) << "stays in its macro tile";
          seen.insert(a);
        }
      }
      // There are 2048 / bpp pixels in the tile. As many distinct, aligned addresses inside it
      // mean that no two pixels share a place and none is left unused.
      EXPECT_EQ(static_cast<size_t>(2048 / bpp), seen.size()) << "bpp " << bpp;
    }
  }
}

TEST(BcTiles, NeighbouringMacroTilesDifferInBitTenAcrossAndBitNineDown) {
  const ULONG bpp = 4, w = 4, h = 2, pitch = 8 * w * 4;
  for (ULONG y : {0u, 5u, 13u}) {
    for (ULONG x : {0u, 9u, 30u}) {
      const ULONG mode = kBcModeMacro | kBcModeMicro;
      const ULONG here = ulBcTiledAddress(x, y, pitch, 0, bpp, mode);
      const ULONG right = ulBcTiledAddress(x + 8 * w, y, pitch, 0, bpp, mode);
      const ULONG below = ulBcTiledAddress(x, y + 8 * h, pitch, 0, bpp, mode);
      // Masking with 0x7FF drops the tile number and leaves the position inside the tile. The same
      // pixel one tile to the right differs only in bit 10, and one tile down only in bit 9.
      EXPECT_EQ(0x400u, (here ^ right) & 0x7FF) << x << "," << y;
      EXPECT_EQ(0x200u, (here ^ below) & 0x7FF) << x << "," << y;
    }
  }
}

TEST(BcTiles, CombinationsWithoutAnAddressAnswerZero) {
  // The base is 0x1000, so a result of 0 cannot be a pixel of this surface. With a base of 0 the
  // first pixel would give the same answer as a refusal.
  EXPECT_EQ(0u, ulBcTiledAddress(1, 1, 64, 0x1000, 16, kBcModeMicro));
  EXPECT_EQ(0u, ulBcTiledAddress(1, 1, 64, 0x1000, 4, kBcModeSquare));
  EXPECT_NE(0u, ulBcTiledAddress(1, 1, 64, 0x1000, 2, kBcModeSquare));
}

TEST(BcTiles, RowsRoundToTheTileHeight) {
  const struct {
    ULONG rows, bits, tiling, expected;
  } cases[] = {{5, 8, 3, 8},  {5, 8, 4, 32}, {5, 128, 3, 5}, {5, 32, 4, 16}, {17, 16, 2, 24},
               {5, 8, 1, 5},  {5, 8, 7, 5},  {5, 24, 4, 5}};
  // The tile height depends on both the element bits and the tiling. With tiling 4, 5 rows become
  // 32 at 8 bits but 16 at 32 bits; where a pair has no tile height, as 24 bits with tiling 4, the
  // rows come back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, ulBcAlignRowsToTile(c.rows, c.bits, c.tiling)) << c.bits << " bits tiling " << c.tiling;
  }
}

TEST(BcTiles, SurfaceSizesRoundPitchRowsAndSize) {
  BcSurfaceSize s{};
  // 100 bytes round up to a pitch of 256 and 10 rows to 12. That makes 3072 bytes, which the 4096
  // alignment raises to 4096.
  ASSERT_TRUE(bBcTiledSurfaceSize(100, 10, 0x2, 8, 3, &s));
  EXPECT_EQ(256u, s.pitch);
  EXPECT_EQ(12u, s.rows);
  EXPECT_EQ(4096u, s.size);
  EXPECT_EQ(4096u, s.alignment);
  ASSERT_TRUE(bBcTiledSurfaceSize(100, 10, 0x4, 16, 1, &s));
  EXPECT_EQ(224u, s.pitch);  // 200 bytes to 32
  EXPECT_EQ(10u, s.rows);
  EXPECT_FALSE(bBcTiledSurfaceSize(100, 10, 0x8, 16, 1, &s));
  // The pitch alone would be 2^30 elements of 16 bytes, far beyond 32 bits, so the function must
  // refuse rather than return a wrapped size.
  EXPECT_FALSE(bBcTiledSurfaceSize(0x40000000, 0x10000, 0x1, 128, 1, &s)) << "larger than the reply's words";
}

struct TileCopyCase {
  ULONG format, tiling;
};

TEST(BcTiles, ACopyIntoTilesAndBackGivesThePictureAndTouchesOnlyTheSurface) {
  const TileCopyCase cases[] = {{50, 1}, {50, 2}, {50, 3}, {50, 4}, {23, 7}, {23, 8}, {21, 4}, {36, 4}, {116, 2}};
  for (const TileCopyCase& c : cases) {
    const ULONG bpp = ulBcFormatBytes(c.format);
    const BcTileRequest request{40, 20, 512, c.format, c.tiling};
    std::vector<BYTE> linear(request.pitch * 32), back(linear.size(), 0);
    // Adding i >> 8 makes successive stretches of 256 bytes differ, so exchanged rows would not
    // compare equal.
    for (size_t i = 0; i < linear.size(); ++i) linear[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    // Tiled storage aligned to a macro tile, with room on both sides.
    std::vector<BYTE> storage(request.pitch * 64 + 3 * 2048, 0xEE);
    // Starting 2048 bytes in and then rounding up leaves at least 2048 filler bytes before the
    // surface, which the last loop checks.
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage.data()) + 2048;
    BYTE* tiled = reinterpret_cast<BYTE*>((start + 2047) & ~uintptr_t{2047});
    // The second argument is the direction: 1 writes the linear picture into the tiles, 0 reads
    // the tiles back into linear memory.
    ASSERT_TRUE(bBcCpuTileCopy(&request, 1, linear.data(), tiled)) << c.format << "/" << c.tiling;
    ASSERT_TRUE(bBcCpuTileCopy(&request, 0, back.data(), tiled));
    for (ULONG y = 0; y < request.height; ++y) {
      for (ULONG x = 0; x < request.width * bpp; ++x) {
        ASSERT_EQ(linear[y * request.pitch + x], back[y * request.pitch + x]) << c.format << "/" << c.tiling;
      }
    }
    for (BYTE* p = storage.data(); p < tiled; ++p) ASSERT_EQ(0xEE, *p) << "written before the surface";
  }
}

TEST(BcTiles, CopiesWithoutAnAddressOrPastTheAddressRangeAreRefusedUntouched) {
  std::vector<BYTE> linear(1 << 16, 1), tiled(1 << 16, 0xEE);
  const BcTileRequest refused[] = {
      {4, 4, 256, 116, 3},      // 16-byte pixels in micro tiles
      {4, 4, 256, 21, 7},       // square tiles at 4 bytes
      {4, 4, 256, 66, 1},       // no element size
      {4, 4, 256, 21, 5},       // no such tiling
      {4097, 1, 4097 * 4, 21, 1},  // columns past 4095 would alias
      {4, 4097, 256, 50, 1},    // rows past 4095
      {4, 2, 16384, 50, 1},     // a pitch of 16384 pixels
  };
  for (const BcTileRequest& r : refused) {
    EXPECT_FALSE(bBcCpuTileCopy(&r, 1, linear.data(), tiled.data())) << r.format << "/" << r.tiling;
  }
  // This must come before the successful copy below, which writes into the same buffer.
  for (BYTE b : tiled) ASSERT_EQ(0xEE, b);
  BYTE* aligned = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(tiled.data()) + 2047) & ~uintptr_t{2047});
  const BcTileRequest macro{4, 4, 256, 21, 2};
  EXPECT_FALSE(bBcCpuTileCopy(&macro, 1, linear.data(), aligned + 32)) << "a base inside a macro tile";
  EXPECT_TRUE(bBcCpuTileCopy(&macro, 1, linear.data(), aligned));
  // 4096 columns are the most allowed, since the last one is 4095. With tiling 1 the stored bytes
  // must equal the source exactly.
  const BcTileRequest widest{4096, 1, 4096 * 4, 21, 1};
  std::vector<BYTE> big(4096 * 4, 3), storage(4096 * 4 + 32, 0);
  BYTE* out = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(storage.data()) + 31) & ~uintptr_t{31});
  EXPECT_TRUE(bBcCpuTileCopy(&widest, 1, big.data(), out));
  EXPECT_EQ(big, std::vector<BYTE>(out, out + big.size()));
}

}  // namespace
